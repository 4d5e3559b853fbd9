// Fault injector: site names, transient, permanent and countdown faults, the
// off switch, arming from text and the process setting, and exact counts
// under concurrent asks from fibers of every manager and plain threads.
#include "kolm/runtime/fault_injection.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Statuses = std::vector<TSK_ReturnStatus>;

// Asks `site` n times with `own` as the site's own status.
Statuses Ask(KOLMFaultInjector& fi, FaultInjectionSite site, TSK_ReturnStatus own, int n) {
  // Results are kept in call order. Each call is a real ask that uses up countdown or pattern
  // entries, so the number of asks made here affects what a later one gets.
  Statuses out;
  for (int i = 0; i < n; i++) {
    out.push_back(fi.GetSimulatedReturnStatus(site, own));
  }
  return out;
}

TEST(FaultInjectionNames, NamesAndSitesMapBothWays) {
  struct Case {
    const char* name;
    FaultInjectionSite site;
  };
  // Lookup is exact: case, a trailing blank and the empty text all matter. An unknown name yields
  // INVALID_SITE, the same answer as that site's own name, so the result alone cannot tell the two
  // apart.
  const Case cases[] = {
      {"BE_READ", BE_READ},         {"INVALID_SITE", INVALID_SITE},
      {"GC_READ_DIR", GC_READ_DIR}, {"BTREE_CACHE_GET", BTREE_CACHE_GET},
      {"be_read", INVALID_SITE},    {"", INVALID_SITE},
      {"BE_READ ", INVALID_SITE},   {"NOT_A_SITE", INVALID_SITE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMFaultInjector::GetSiteEnumFromStr(c.name), c.site) << c.name;
  }
  // These numbers are pinned, so inserting a site in front of them fails here even if the names
  // still map correctly.
  EXPECT_EQ(BE_READ, 4);
  EXPECT_EQ(CLEANUP_RELEASE, 10);
  EXPECT_STREQ(KOLMFaultInjector::GetSiteStrFromEnum(static_cast<FaultInjectionSite>(51)),
               "GC_READ_DIR");
  // The round trip shows that each name leads back to its site, and the set's size shows that the
  // 52 names are distinct.
  std::set<std::string> names;
  for (int i = 0; i < kFaultInjectionNumSites; i++) {
    auto site = static_cast<FaultInjectionSite>(i);
    const char* name = KOLMFaultInjector::GetSiteStrFromEnum(site);
    names.insert(name);
    EXPECT_EQ(KOLMFaultInjector::GetSiteEnumFromStr(name), site) << name;
  }
  EXPECT_EQ(names.size(), 52u);
  // Sites run from 0 to 51, so -1 and 52 are the nearest values outside; they get a name rather
  // than a null pointer.
  for (int bad : {-1, 52, 1000}) {
    EXPECT_STREQ(KOLMFaultInjector::GetSiteStrFromEnum(static_cast<FaultInjectionSite>(bad)),
                 "INVALID_SITE");
  }
}

TEST(FaultInjector, TransientPermanentAndCountdownFaults) {
  struct Case {
    const char* what;
    FaultInjectionPolicy policy;
    TSK_ReturnStatus armed;
    uint64_t countdown;
    TSK_ReturnStatus own;  // the site's own status
    // One entry per ask, so its length also sets how many asks the case makes.
    Statuses expected;
  };
  const TSK_ReturnStatus kNoSpace = TSK_NO_SPACE, kIo = TSK_IO_ERROR, kBusy = TSK_BUSY;
  // A 0 in the expected lists is the site's own TSK_OK coming back. In "transient after 2", asks 0
  // and 1 use up the countdown, ask 2 gets the fault and ask 3 finds it spent.
  const Case cases[] = {
      {"transient", FAULT_INJECTION_TRANSIENT, kNoSpace, 0, TSK_OK, {kNoSpace, 0, 0, 0}},
      {"permanent", FAULT_INJECTION_PERMANENT, kIo, 0, TSK_OK, {kIo, kIo, kIo, kIo}},
      {"permanent after 2", FAULT_INJECTION_PERMANENT, kIo, 2, TSK_OK, {0, 0, kIo, kIo}},
      {"transient after 2", FAULT_INJECTION_TRANSIENT, kNoSpace, 2, TSK_OK, {0, 0, kNoSpace, 0}},
      // Let-through asks and a spent transient keep a real failure.
      {"countdown keeps own", FAULT_INJECTION_PERMANENT, kIo, 1, kBusy, {kBusy, kIo, kIo}},
      {"spent keeps own", FAULT_INJECTION_TRANSIENT, kNoSpace, 0, kBusy, {kNoSpace, kBusy, kBusy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KOLMFaultInjector fi;
    fi.SetEnabled(true);
    ASSERT_EQ(fi.Arm(BE_WRITE, c.policy, c.armed, c.countdown), TSK_OK);
    Statuses got;
    // The mark is checked after each ask because it must stay set once a transient fault is spent,
    // not just at the ask that fired.
    for (size_t i = 0; i < c.expected.size(); i++) {
      got.push_back(fi.GetSimulatedReturnStatus(BE_WRITE, c.own));
      // The mark comes with the first ask past the countdown.
      EXPECT_EQ(fi.CheckFaultHit(BE_WRITE), i >= c.countdown) << "ask " << i;
    }
    EXPECT_EQ(got, c.expected);
    // Other sites are not touched.
    EXPECT_EQ(fi.GetSimulatedReturnStatus(BE_READ, TSK_OK), TSK_OK);
    EXPECT_FALSE(fi.CheckFaultHit(BE_READ));
  }
}

TEST(FaultInjector, ConfigCountdownOnAnArmedSite) {
  KOLMFaultInjector fi;
  fi.SetEnabled(true);
  ASSERT_EQ(fi.InjectFaultFromString("BE_READ", "permanent", TSK_NO_SPACE), TSK_OK);
  EXPECT_EQ(fi.GetSimulatedReturnStatus(BE_READ, TSK_OK), TSK_NO_SPACE);
  EXPECT_TRUE(fi.CheckFaultHit(BE_READ));
  // Setting a countdown on a site that has already fired clears its mark but keeps the armed
  // status, so after two let-through asks TSK_NO_SPACE comes back.
  fi.ConfigCountdown(BE_READ, 2);
  EXPECT_FALSE(fi.CheckFaultHit(BE_READ));
  EXPECT_EQ(Ask(fi, BE_READ, TSK_OK, 3), (Statuses{TSK_OK, TSK_OK, TSK_NO_SPACE}));
  // A site that is not armed gets no configuration.
  fi.ConfigCountdown(BE_WRITE, 2);
  // The size is tested first, so element 0 is read only when it exists. A single entry means the
  // call for BE_WRITE did not arm that site.
  EXPECT_TRUE(fi.ListArmed().size() == 1 && fi.ListArmed()[0].site == BE_READ);
}

TEST(FaultInjector, OffInjectorLeavesSitesAlone) {
  KOLMFaultInjector fi;
  EXPECT_FALSE(fi.IsEnabled());
  // Arming works while the injector is off; the fault waits until it is switched on.
  ASSERT_EQ(fi.Arm(BE_READ, FAULT_INJECTION_PERMANENT, TSK_IO_ERROR), TSK_OK);
  fi.ConfigCountdown(BE_READ, 5);  // ignored while off
  EXPECT_EQ(Ask(fi, BE_READ, TSK_BUSY, 3), (Statuses{TSK_BUSY, TSK_BUSY, TSK_BUSY}));
  // Asks made while off leave no mark.
  EXPECT_FALSE(fi.CheckFaultHit(BE_READ));
  fi.SetEnabled(true);
  // Had the countdown of 5 been accepted above, this first ask after switching on would be let
  // through with TSK_OK.
  EXPECT_EQ(fi.GetSimulatedReturnStatus(BE_READ, TSK_OK), TSK_IO_ERROR);  // no countdown
  fi.SetEnabled(false);
  EXPECT_EQ(fi.GetSimulatedReturnStatus(BE_READ, TSK_OK), TSK_OK);
  ASSERT_EQ(fi.ListArmed().size(), 1u);
  // Five asks were made but one fault was counted, the one while on. Switching off again kept both
  // the arming and the count.
  EXPECT_EQ(fi.ListArmed()[0].config.numInjected, 1u);
}

TEST(FaultInjector, ArmingFromText) {
  struct Case {
    const char* site;
    const char* frequency;
    TSK_ReturnStatus result;
    bool armedAfter;  // BE_READ was armed permanent beforehand
  };
  const Case cases[] = {
      {"BE_READ", "transient", TSK_OK, true},
      {"BE_READ", "permanent", TSK_OK, true},
      {"BE_READ", "noinjection", TSK_OK, false},
      {"BE_WRITE", "noinjection", TSK_OK, true},  // never armed: nothing to do
      {"BE_READ", "sometimes", TSK_BAD_PARAM, true},
      {"BE_READ", "", TSK_BAD_PARAM, true},
      {"NO_SUCH_SITE", "permanent", TSK_NOT_FOUND, true},
      {"be_read", "noinjection", TSK_NOT_FOUND, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.site << " " << c.frequency);
    KOLMFaultInjector fi;
    fi.SetEnabled(true);
    // Status and countdown differ from what the call below would set, TSK_NO_SPACE and no
    // countdown, so any partial change by a refused call is visible.
    ASSERT_EQ(fi.Arm(BE_READ, FAULT_INJECTION_PERMANENT, TSK_BUSY, 7), TSK_OK);
    EXPECT_EQ(fi.InjectFaultFromString(c.site, c.frequency, TSK_NO_SPACE), c.result);
    auto list = fi.ListArmed();
    // BE_READ is the one site armed beforehand, so the list is empty only when that call disarmed
    // it.
    ASSERT_EQ(list.size(), c.armedAfter ? 1u : 0u);
    if (c.armedAfter && c.result != TSK_OK) {
      EXPECT_EQ(list[0].config.countdown, 7u);  // a refused call changed nothing
      EXPECT_EQ(list[0].pattern, (std::deque<TSK_ReturnStatus>{TSK_BUSY}));
    }
  }

  // The form is site:frequency, then optionally a status and after it a countdown. For refused
  // texts the policy, pattern and countdown columns are not looked at.
  struct TextCase {
    const char* text;
    TSK_ReturnStatus result;
    FaultInjectionPolicy policy;
    std::deque<TSK_ReturnStatus> pattern;
    uint64_t countdown;
  };
  const auto kT = FAULT_INJECTION_TRANSIENT, kP = FAULT_INJECTION_PERMANENT;
  // Without a status TSK_FAILURE is used, and without a countdown 0. The status may be hexadecimal
  // or decimal: 195887114 is 0x0bad000a. The countdown is decimal, so 0x10 is refused there, and a
  // status must fit in 32 bits, which 0x1ffffffff does not. A transient fault is stored as its
  // status followed by TSK_OK, while a permanent one holds just its status.
  const TextCase texts[] = {
      {"BE_SUBMIT:permanent", TSK_OK, kP, {TSK_FAILURE}, 0},
      {"BE_SUBMIT:transient:0x0bad00d7", TSK_OK, kT, {TSK_NO_SPACE, TSK_OK}, 0},
      {"BE_SUBMIT:permanent:195887114:3", TSK_OK, kP, {TSK_IO_ERROR}, 3},
      {"BE_SUBMIT", TSK_BAD_PARAM, kT, {}, 0},
      {"BE_SUBMIT:permanent:0x0bad000a:3:4", TSK_BAD_PARAM, kT, {}, 0},
      {"BE_SUBMIT:permanent:", TSK_BAD_PARAM, kT, {}, 0},
      {"BE_SUBMIT:permanent:-1", TSK_BAD_PARAM, kT, {}, 0},
      {"BE_SUBMIT:permanent:0x1ffffffff", TSK_BAD_PARAM, kT, {}, 0},
      {"BE_SUBMIT:permanent:12abc", TSK_BAD_PARAM, kT, {}, 0},
      {"BE_SUBMIT:permanent:1:-2", TSK_BAD_PARAM, kT, {}, 0},
      {"BE_SUBMIT:permanent:1:0x10", TSK_BAD_PARAM, kT, {}, 0},
      {"BE_SUBMIT:often", TSK_BAD_PARAM, kT, {}, 0},
      {"NOPE:permanent", TSK_NOT_FOUND, kT, {}, 0},
  };
  for (const TextCase& c : texts) {
    SCOPED_TRACE(c.text);
    KOLMFaultInjector fi;
    EXPECT_EQ(fi.ArmFromText(c.text), c.result);
    auto list = fi.ListArmed();
    // A refused text must leave nothing armed, even when its site and frequency were valid and a
    // later field was wrong.
    ASSERT_EQ(list.size(), c.result == TSK_OK ? 1u : 0u);
    if (c.result == TSK_OK) {
      EXPECT_EQ(list[0].site, BE_SUBMIT);
      EXPECT_EQ(list[0].config.policy, c.policy);
      EXPECT_EQ(list[0].pattern, c.pattern);
      EXPECT_EQ(list[0].config.countdown, c.countdown);
    }
  }
  KOLMFaultInjector fi;
  // 52 is the first number past the last site. Unlike the text calls, which report an unknown name
  // as TSK_NOT_FOUND, a bad number is TSK_BAD_PARAM.
  EXPECT_EQ(fi.Arm(static_cast<FaultInjectionSite>(52), kP, TSK_FAILURE), TSK_BAD_PARAM);
  EXPECT_EQ(fi.Arm(BE_READ, static_cast<FaultInjectionPolicy>(3), TSK_FAILURE), TSK_BAD_PARAM);
  EXPECT_TRUE(fi.ListArmed().empty());
  ASSERT_EQ(fi.ArmFromText("BE_SUBMIT:permanent"), TSK_OK);
  // Taking a site out through text counts as success and removes its entry, rather than leaving it
  // armed without a fault.
  EXPECT_EQ(fi.ArmFromText("BE_SUBMIT:noinjection"), TSK_OK);
  EXPECT_TRUE(fi.ListArmed().empty());
}

TEST(FaultInjector, PatternsCycleOrRunOut) {
  KOLMFaultInjector fi;
  fi.SetEnabled(true);
  // The pattern of the tree engine's exception-path runs.
  fi.SimulateReturnPattern(BTREE_CACHE_GET, FAULT_INJECTION_PERMANENT,
                           {TSK_OK, TSK_OK, TSK_FAILURE});
  // A permanent pattern starts again after its last entry, so asks 3 and 6 of the six get
  // TSK_FAILURE.
  EXPECT_EQ(Ask(fi, BTREE_CACHE_GET, TSK_OK, 6),
            (Statuses{TSK_OK, TSK_OK, TSK_FAILURE, TSK_OK, TSK_OK, TSK_FAILURE}));
  // The result is false here, where a pattern that was still answering is taken away, and true
  // further down for an empty pattern and for a site that is not armed.
  EXPECT_FALSE(fi.ClearPattern(BTREE_CACHE_GET));
  EXPECT_FALSE(fi.CheckFaultHit(BTREE_CACHE_GET));  // gone with its configuration

  fi.SimulateReturnPattern(RELEASE_CACHE, FAULT_INJECTION_TRANSIENT, {TSK_BUSY, TSK_IO_ERROR});
  // A transient pattern is answered once from front to back; the third and fourth asks get the
  // site's own status.
  EXPECT_EQ(Ask(fi, RELEASE_CACHE, TSK_OK, 4), (Statuses{TSK_BUSY, TSK_IO_ERROR, TSK_OK, TSK_OK}));

  // An empty pattern arms the site without ever answering.
  fi.SimulateReturnPattern(CLEANUP_RELEASE, FAULT_INJECTION_PERMANENT, {});
  EXPECT_EQ(fi.GetSimulatedReturnStatus(CLEANUP_RELEASE, TSK_BUSY), TSK_BUSY);
  EXPECT_FALSE(fi.CheckFaultHit(CLEANUP_RELEASE));
  // The spent transient RELEASE_CACHE still counts as armed beside CLEANUP_RELEASE.
  // BTREE_CACHE_GET left the list when its pattern was cleared.
  EXPECT_EQ(fi.ListArmed().size(), 2u);
  EXPECT_TRUE(fi.ClearPattern(CLEANUP_RELEASE));
  EXPECT_TRUE(fi.ClearPattern(CLEANUP_RELEASE));  // not armed any more
  fi.ClearAll();
  EXPECT_TRUE(fi.ListArmed().empty());
  EXPECT_EQ(fi.GetSimulatedReturnStatus(RELEASE_CACHE, TSK_OK), TSK_OK);
}

TEST(FaultInjector, RearmingStartsAfresh) {
  KOLMFaultInjector fi;
  fi.SetEnabled(true);
  ASSERT_EQ(fi.Arm(BE_READ, FAULT_INJECTION_TRANSIENT, TSK_NO_SPACE), TSK_OK);
  // The second ask shows the fault is spent, so a later one can come only from arming again.
  EXPECT_EQ(Ask(fi, BE_READ, TSK_OK, 2), (Statuses{TSK_NO_SPACE, TSK_OK}));
  // Re-armed after firing: it fires again, with the new countdown.
  ASSERT_EQ(fi.Arm(BE_READ, FAULT_INJECTION_TRANSIENT, TSK_NO_SPACE, 1), TSK_OK);
  // Arming again also clears the mark left by the first fault.
  EXPECT_FALSE(fi.CheckFaultHit(BE_READ));
  EXPECT_EQ(Ask(fi, BE_READ, TSK_OK, 3), (Statuses{TSK_OK, TSK_NO_SPACE, TSK_OK}));
  // Re-armed mid-countdown with another kind: the old countdown is gone.
  ASSERT_EQ(fi.Arm(BE_READ, FAULT_INJECTION_PERMANENT, TSK_IO_ERROR, 5), TSK_OK);
  // Uses one of the five let-through asks, leaving the countdown part way when the site is armed
  // again.
  ASSERT_EQ(fi.GetSimulatedReturnStatus(BE_READ, TSK_OK), TSK_OK);
  ASSERT_EQ(fi.InjectFaultFromString("BE_READ", "permanent", TSK_BUSY), TSK_OK);
  // Both asks fail at once with the new status; with a leftover countdown of 4 they would have
  // been let through.
  EXPECT_EQ(Ask(fi, BE_READ, TSK_OK, 2), (Statuses{TSK_BUSY, TSK_BUSY}));
  auto list = fi.ListArmed();
  ASSERT_EQ(list.size(), 1u);
  // Counts the two TSK_BUSY faults alone. The two TSK_NO_SPACE faults from the earlier armings are
  // gone, so the count starts over with each arming.
  EXPECT_EQ(list[0].config.numInjected, 2u);
  EXPECT_EQ(list[0].config.countdown, 0u);
}

TEST(FaultInjector, ListsArmedSitesInSiteOrder) {
  KOLMFaultInjector fi;
  fi.SetEnabled(true);
  // The sites are armed in the order GC_READ_DIR, GETPWD, BE_READ, so a list in arming order would
  // fail the checks below.
  ASSERT_EQ(fi.ArmFromText("GC_READ_DIR:permanent:0x0bad000a:1"), TSK_OK);
  ASSERT_EQ(fi.ArmFromText("GETPWD:transient"), TSK_OK);
  ASSERT_EQ(fi.ArmFromText("BE_READ:permanent"), TSK_OK);
  // One ask at BE_READ sets its mark and count, while the other two entries must stay as armed.
  fi.GetSimulatedReturnStatus(BE_READ, TSK_OK);
  auto list = fi.ListArmed();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].site, GETPWD);
  EXPECT_EQ(list[0].config.policy, FAULT_INJECTION_TRANSIENT);
  EXPECT_EQ(list[1].site, BE_READ);
  EXPECT_TRUE(list[1].config.hit);
  EXPECT_EQ(list[1].config.numInjected, 1u);
  EXPECT_EQ(list[2].site, GC_READ_DIR);
  // The countdown is still whole because this site was never asked.
  EXPECT_EQ(list[2].config.countdown, 1u);
  EXPECT_FALSE(list[2].config.hit);
}

TEST(FaultInjector, WarnsEveryInjectedFaultOnly) {
  LogCapture capture;
  KOLMFaultInjector fi;
  fi.SetEnabled(true);
  ASSERT_EQ(fi.Arm(BE_READ, FAULT_INJECTION_TRANSIENT, TSK_NO_SPACE, 1), TSK_OK);
  // Of the four asks the first is let through, the second gets the fault and the last two find it
  // spent, so a single warning is due.
  Ask(fi, BE_READ, TSK_OK, 4);
  const std::string expected = std::string("An injected fault returned to site BE_READ with ") +
                               TSK_ReturnStatusToString(TSK_NO_SPACE) + "\n";
  // The whole list is compared, so an extra line for a let-through or spent ask fails as well.
  EXPECT_EQ(LogCapture::Lines(), std::vector<std::string>{expected});
}

// The process's injector is process-wide state: each case leaves it off and
// empty.
class ProcessFaultInjector : public ::testing::Test {
 protected:
  void TearDown() override {
    // Clearing and switching off are separate steps: either one alone would leave state behind for
    // the next case.
    KOLMFaultInjector::GetProcessInjector()->ClearAll();
    KOLMFaultInjector::GetProcessInjector()->SetEnabled(false);
  }
};

TEST_F(ProcessFaultInjector, OffUnlessTheSettingSwitchesItOn) {
  // While the injector is off, callers get a null instance, and AtSite hands back the status it
  // was given.
  EXPECT_EQ(KOLMFaultInjector::GetInstance(), nullptr);
  EXPECT_EQ(KOLMFaultInjector::AtSite(BE_READ, TSK_BUSY), TSK_BUSY);

  struct Case {
    const char* setting;
    TSK_ReturnStatus result;
    bool on;
    size_t armed;
  };
  // Entries are split at blanks, tabs and commas and take effect from left to right, so "on ...
  // off" ends up off with its site still armed. One bad entry cancels the whole setting: the valid
  // "on" and BE_READ entries before BE_WRITE:sometimes leave nothing behind. The words are
  // case-sensitive, so "On" is refused.
  const Case cases[] = {
      {"", TSK_OK, false, 0},
      {"  \t, ", TSK_OK, false, 0},
      {"on", TSK_OK, true, 0},
      {"BE_READ:permanent", TSK_OK, false, 1},  // armed, still off
      {"on BE_READ:permanent:0x0bad000a,BE_WRITE:transient", TSK_OK, true, 2},
      {"on\tBE_READ:permanent off", TSK_OK, false, 1},
      {"on BE_READ:permanent BE_WRITE:sometimes", TSK_BAD_PARAM, false, 0},
      {"on NO_SUCH_SITE:permanent", TSK_NOT_FOUND, false, 0},
      {"On", TSK_BAD_PARAM, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(KOLMFaultInjector::ConfigureProcess(c.setting), c.result);
    EXPECT_EQ(KOLMFaultInjector::GetInstance() != nullptr, c.on);
    EXPECT_EQ(KOLMFaultInjector::GetProcessInjector()->IsEnabled(), c.on);
    EXPECT_EQ(KOLMFaultInjector::GetProcessInjector()->ListArmed().size(), c.armed);
    // Called by hand so that each setting starts from an injector that is off and empty; otherwise
    // armed counts would carry over between rows.
    TearDown();
  }

  ASSERT_EQ(KOLMFaultInjector::ConfigureProcess("on BE_READ:transient:0x0bad00d7"), TSK_OK);
  EXPECT_EQ(KOLMFaultInjector::GetInstance(), KOLMFaultInjector::GetProcessInjector());
  EXPECT_EQ(KOLMFaultInjector::AtSite(BE_READ, TSK_OK), TSK_NO_SPACE);
  EXPECT_EQ(KOLMFaultInjector::AtSite(BE_READ, TSK_OK), TSK_OK);
  // The injector was on, so this shows that "off" in a later setting switches it off again while
  // the new fault is still armed.
  ASSERT_EQ(KOLMFaultInjector::ConfigureProcess("BE_READ:permanent:0x0bad00d7 off"), TSK_OK);
  EXPECT_EQ(KOLMFaultInjector::AtSite(BE_READ, TSK_OK), TSK_OK);
  KOLMFaultInjector::GetProcessInjector()->SetEnabled(true);
  // The permanent fault armed by the previous setting takes effect once the injector is on; the
  // earlier transient was already spent.
  EXPECT_EQ(KOLMFaultInjector::AtSite(BE_READ, TSK_OK), TSK_NO_SPACE);
}

class FaultInjectorConcurrency : public FiberRuntimeTest {};

TEST_F(FaultInjectorConcurrency, HitsFromEveryManagerAndThreadsCountExactly) {
  constexpr int kFibersPerManager = 4;
  constexpr int kThreads = 4;
  constexpr int kAsksEach = 200;
  // Not a multiple of the 200 asks each asker makes, so even if the askers ran one after another,
  // the change from passing to failing would fall inside one asker's loop.
  constexpr uint64_t kCountdown = 1201;
  LogCapture capture;  // one warning per fault
  KOLMFaultInjector fi;
  fi.SetEnabled(true);
  ASSERT_EQ(fi.Arm(BE_WRITE, FAULT_INJECTION_PERMANENT, TSK_IO_ERROR, kCountdown), TSK_OK);
  ASSERT_EQ(fi.Arm(BE_READ, FAULT_INJECTION_TRANSIENT, TSK_NO_SPACE), TSK_OK);
  // Atomic because fibers on different managers and plain threads add to the same four counters.
  std::atomic<uint64_t> writeFaults{0}, writePassed{0}, readFaults{0}, readPassed{0};
  // Each round asks both sites, so the countdown and the single transient fault are contended
  // together. Yielding every 16 rounds mixes the fibers of one manager; plain threads pass false
  // because they are not fibers.
  auto asker = [&](bool yield) {
    for (int i = 0; i < kAsksEach; i++) {
      (fi.GetSimulatedReturnStatus(BE_WRITE, TSK_OK) == TSK_IO_ERROR ? writeFaults : writePassed)++;
      (fi.GetSimulatedReturnStatus(BE_READ, TSK_OK) == TSK_NO_SPACE ? readFaults : readPassed)++;
      if (yield && i % 16 == 0) {
        KOLMFiber::Yield();
      }
    }
  };
  const unsigned managers = KOLMFiber_GetIOManagers();
  // The expected totals are worked out from this number, so the test stops here if the fixture
  // started a different one.
  ASSERT_EQ(managers, 8u);
  RunOnMain([&] {
    std::vector<KOLMFiber*> fibers;
    for (unsigned m = 0; m < managers; m++) {
      for (int f = 0; f < kFibersPerManager; f++) {
        // The lambdas refer to locals by reference, which holds because all fibers and threads are
        // joined before the function given to RunOnMain returns.
        fibers.push_back(KOLMFiber_CreateOn(
            static_cast<int>(m), [&] { asker(true); }, "asker"));
      }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] { asker(false); });
    }
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    for (auto& t : threads) {
      t.join();
    }
  });
  // (8 * 4 + 4) * 200 = 7200 asks per site, so 1201 pass and 5999 fail at BE_WRITE.
  const uint64_t total = (managers * kFibersPerManager + kThreads) * kAsksEach;
  // An exact match is required: a lost countdown step would let more asks pass, and a doubled one
  // fewer.
  EXPECT_EQ(writePassed.load(), kCountdown);
  EXPECT_EQ(writeFaults.load(), total - kCountdown);
  // However many askers race for the transient fault, exactly one of them may receive it.
  EXPECT_EQ(readFaults.load(), 1u);
  EXPECT_EQ(readPassed.load(), total - 1);
  auto list = fi.ListArmed();
  ASSERT_EQ(list.size(), 2u);
  // The list is in site order, so BE_READ comes first although BE_WRITE was armed before it.
  EXPECT_EQ(list[0].config.numInjected, 1u);  // BE_READ
  EXPECT_EQ(list[1].config.numInjected, total - kCountdown);
  // The countdown stops at 0; thousands of further asks must not wrap the unsigned value.
  EXPECT_EQ(list[1].config.countdown, 0u);
}

}  // namespace
