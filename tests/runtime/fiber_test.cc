/*
 * Checks the fiber runtime from its start-up to its exit: how many managers it starts, the order
 * in which fibers run, what suspends a fiber and what blocks its thread, and how signals, events
 * and exceptions are handled. The first two tests start and stop the runtime themselves; the
 * others take a running one with eight managers from their fixture. The test's own thread is
 * manager 0, whose fibers run while its loop does, so work for it goes through RunOnMain or
 * KOLMFiber_RunLoop. Fibers of the other managers run on threads of their own and can be joined
 * directly. Results that leave no other trace are read from the captured log.
 */
#include "kolm/runtime/fiber.h"

#include <glog/logging.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kolm/platform/hostinfo.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber_manager.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Returns the first captured line that begins with the prefix, or an empty string. The callers
// open a LogCapture before the start-up whose line they want.
std::string StartLine() {
  for (const auto& l : LogCapture::Lines()) {
    if (l.rfind("FIBER: numCpus=", 0) == 0) {
      return l;
    }
  }
  return "";
}

// The I/O managers number the CPUs, capped at 2, or at 8 with `moreCpus`, and the poll manager
// comes on top. So 16 CPUs give 8 with `moreCpus`, and 2 + 1 = 3 with `poll` alone. `proxyOnly`
// selects the smaller stack.
TEST(FiberInit, ManagerCountsFollowCpusAndFlags) {
  struct Case {
    unsigned cpus;
    bool proxyOnly, moreCpus, poll;
    unsigned numManagers, numPoll;
    size_t stack;
  };
  const Case cases[] = {
      {1, false, false, false, 1, 0, 36864}, {1, false, true, false, 1, 0, 36864},
      {1, true, true, true, 2, 1, 24576},    {3, false, false, false, 2, 0, 36864},
      {3, false, true, false, 3, 0, 36864},  {16, false, true, false, 8, 0, 36864},
      {16, false, false, true, 3, 1, 36864}, {16, true, true, false, 8, 0, 24576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cpus=" << c.cpus << " proxyOnly=" << c.proxyOnly
                                    << " more=" << c.moreCpus << " poll=" << c.poll);
    LogCapture capture;
    ASSERT_TRUE(KOLMFiber_Init(c.cpus, c.proxyOnly, c.moreCpus, c.poll));
    EXPECT_EQ(KOLMFiber_GetNumManagers(), c.numManagers);
    EXPECT_EQ(KOLMFiber_GetIOManagers(), c.numManagers - c.numPoll);
    char expected[200];
    snprintf(expected, sizeof expected,
             "FIBER: numCpus=%u numManagers=%u numPollManagers=%u stackSize=%zu "
             "numMaxIOsPerMgr=4096 guardPagesPerStack=1\n",
             c.cpus, c.numManagers, c.numPoll, c.stack);
    EXPECT_EQ(StartLine(), expected);
    if (c.numPoll == 1) {
      // The poll manager has the last index, right after the I/O managers.
      KOLMFiber* f = KOLMFiber_CreateOn(
          static_cast<int>(KOLMFiber_GetIOManagers()),
          [&] { EXPECT_EQ(KOLMFiber_GetManagerIndex(), KOLMFiber_GetIOManagers()); }, "poll");
      f->Join();
    }
    // Ends this case's runtime, so that the next pass starts one with its own settings.
    KOLMFiber_Exit();
  }
}

// Options must match exactly: "--daemonx" and "-daemon" change nothing. Order counts too:
// --pollManager gives a poll manager ahead of --proxyonly, but none after it.
TEST(FiberInit, EarlyInitScansTheCommandLine) {
  struct Case {
    std::vector<const char*> argv;
    unsigned numPoll;
    size_t stack;
    bool more;
  };
  const Case cases[] = {
      {{"kolmd", "--daemon"}, 0, 36864, true},
      {{"kolmd", "--serveronly"}, 0, 36864, true},
      {{"kolmtool"}, 0, 36864, false},
      {{"kolmtool", "--useMoreCpus"}, 0, 36864, true},
      {{"kolmd", "--pollManager", "--proxyonly"}, 1, 24576, true},
      {{"kolmd", "--proxyonly", "--pollManager"}, 0, 24576, true},
      {{"kolmd", "--daemonx", "-daemon"}, 0, 36864, false},
  };
  // Early init takes no CPU count from its caller, so the expected line is worked out from the
  // machine's own.
  const unsigned cpus = Hostinfo_NumCPUs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "none");
    LogCapture capture;
    // The vector has no null pointer after its last argument, so the count has to bound the scan.
    ASSERT_EQ(KOLMBackendEarlyInit(static_cast<int>(c.argv.size()), c.argv.data()), TSK_OK);
    // For 16 CPUs this is 8 or 2; a machine with one CPU gets 1 either way.
    unsigned io = std::min(cpus, c.more ? 8u : 2u);
    char expected[200];
    snprintf(expected, sizeof expected,
             "FIBER: numCpus=%u numManagers=%u numPollManagers=%u stackSize=%zu "
             "numMaxIOsPerMgr=4096 guardPagesPerStack=1\n",
             cpus, io + c.numPoll, c.numPoll, c.stack);
    EXPECT_EQ(StartLine(), expected);
    EXPECT_EQ(KOLMFiber_GetStackSize(), c.stack);
    KOLMBackendLateExit();
    EXPECT_TRUE(LogCapture::Contains("FIBER: follib exit done.\n"));
  }
}

using FiberTest = FiberRuntimeTest;

// A manager index of -1 puts the fiber on the creator's own manager. Both then share one thread
// and take turns, so a plain bool is enough and the new fiber has to wait until its creator gives
// way, by Join or by Yield.
TEST_F(FiberTest, LocalFiberRunsOnlyWhenTheCreatorWaits) {
  RunOnMain([] {
    bool ran = false;
    KOLMFiber* f = KOLMFiber_CreateOn(
        -1, [&] { ran = true; }, "local");
    EXPECT_FALSE(ran);
    f->Join();
    EXPECT_TRUE(ran);

    ran = false;
    f = KOLMFiber_CreateOn(
        -1, [&] { ran = true; }, "local");
    KOLMFiber::Yield();
    EXPECT_TRUE(ran);
    // The fiber has already ended here, so this Join has nothing to wait for.
    f->Join();
  });
}

// The urgent fiber is created last but runs first. It then blocks on the baton, and once posted it
// overtakes "c", which was ready before it.
TEST_F(FiberTest, UrgentFiberRunsAheadOfFibersReadyBeforeIt) {
  RunOnMain([] {
    std::vector<std::string> order;
    std::vector<KOLMFiber*> fibers;
    for (const char* name : {"a", "b"}) {
      fibers.push_back(KOLMFiber_CreateOn(
          -1, [&order, name] { order.push_back(name); }, name));
    }
    // Woken too: a blocked urgent fiber jumps the queue again when it is made ready.
    KOLMBaton baton;
    fibers.push_back(KOLMFiber_CreateUrgentOn(
        -1,
        [&] {
          order.push_back("urgent");
          baton.Wait();
          order.push_back("urgent woken");
        },
        "urgent"));
    KOLMFiber::Yield();  // runs everything ready once
    ASSERT_EQ(order, (std::vector<std::string>{"urgent", "a", "b"}));
    // Made ready before the post, so plain queue order would run "c" ahead of the woken fiber.
    fibers.push_back(KOLMFiber_CreateOn(
        -1, [&order] { order.push_back("c"); }, "c"));
    baton.Post();
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"urgent", "a", "b", "urgent woken", "c"}));
  });
}

// The expected number of slices is n / minPerSlice, at least 1 for a nonzero n and at most one per
// I/O manager: 7 / 4 gives 1, 35 / 4 gives 8, and 1000 / 4 = 250 is cut to 8. A minimum of 0 acts
// as 1, so 5 items make 5 slices.
TEST_F(FiberTest, RunSlicesCoversEveryItemOnce) {
  struct Case {
    uint64_t n;
    uint64_t minPerSlice;
    size_t slices;  // expected
  };
  const unsigned managers = KOLMFiber_GetIOManagers();
  // The expected slice counts in the table hold for eight managers.
  ASSERT_EQ(managers, 8u);
  const Case cases[] = {
      {0, 4, 0}, {3, 4, 1}, {7, 4, 1}, {8, 4, 2}, {35, 4, 8}, {1000, 4, 8}, {5, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " min=" << c.minPerSlice);
    RunOnMain([&] {
      // Atomic because slices may run on several managers' threads at the same time.
      std::vector<std::atomic<int>> seen(c.n);
      std::mutex mu;
      std::set<std::pair<uint64_t, uint64_t>> slices;
      KOLMFiber_RunSlices(c.n, c.minPerSlice, [&](uint64_t begin, uint64_t end) {
        EXPECT_LT(begin, end) << "no empty slice";
        for (uint64_t i = begin; i < end; i++) {
          seen[i]++;
        }
        // The set is shared by the slices and needs the lock. The checks after RunSlices read it
        // without one, relying on all slices having ended by then.
        std::lock_guard<std::mutex> g(mu);
        slices.emplace(begin, end);
      });
      for (uint64_t i = 0; i < c.n; i++) {
        EXPECT_EQ(seen[i].load(), 1) << "item " << i;
      }
      ASSERT_EQ(slices.size(), c.slices);
      for (const auto& [begin, end] : slices) {
        // Sizes differ by one at most: 35 items in 8 slices make five of 4 and three of 5.
        EXPECT_GE(end - begin, c.n / std::max<size_t>(c.slices, 1)) << "even slices";
        EXPECT_LE(end - begin, c.n / std::max<size_t>(c.slices, 1) + 1) << "even slices";
      }
    });
  }
}

// A manager whose thread is held up (here: blocked outright) takes no slice, and the caller
// does not wait for it.
TEST_F(FiberTest, RunSlicesNeverWaitsForABlockedManager) {
  std::atomic<bool> release{false};
  std::atomic<unsigned> blocked{0};
  std::vector<KOLMFiber*> blockers;
  // Holds up each manager except 0, which is left to run the slices.
  for (int m = 1; m < 8; m++) {
    blockers.push_back(KOLMFiber_CreateOn(
        m,
        [&] {
          blocked++;
          while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // blocks the thread
          }
        },
        "blocker"));
  }
  // Slices may not go out until all seven threads are held, or a manager still free could take one
  // and hide a wait.
  while (blocked.load() < 7) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RunOnMain([&] {
    std::atomic<uint64_t> items{0};
    KOLMFiber_RunSlices(64, 4, [&](uint64_t begin, uint64_t end) { items += end - begin; });
    EXPECT_EQ(items.load(), 64u);
    // The blockers are released after RunSlices has returned. Had it waited for one of them, the
    // test would hang above.
    release = true;
    for (KOLMFiber* f : blockers) {
      f->Join();
    }
  });
}

// Relies on a runtime in which managers 1 and 2 have had no fibers yet. Each fiber is joined
// before the next is made, so `ids` has one writer at a time.
TEST_F(FiberTest, FiberIdsCountPerManager) {
  // Each manager thread numbers its fibers from 0.
  for (int m = 1; m < 3; m++) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; i++) {
      KOLMFiber* f = KOLMFiber_CreateOn(
          m, [&ids] { ids.push_back(KOLMFiber::GetSelf()->id()); }, "id");
      f->Join();
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2})) << "manager " << m;
  }
}

// Covers the three contexts a caller can be in: a plain thread, a manager's thread outside a
// fiber, and a fiber. The last field of a fiber's string is its id, 0 here as the first one on
// manager 5.
TEST_F(FiberTest, ContextIdentifiersAndStrings) {
  char buf[32];
  // A plain thread.
  std::thread([&] {
    KOLMFiber_GetCtxStr(buf, sizeof buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex("thr-[0-9a-f]{9}"))) << buf;
    EXPECT_EQ(KOLMFiber::RetrieveFiberPtr(), ~0ULL);
    EXPECT_FALSE(KOLMFiber_OnFiber());
  }).join();
  // Manager 0's thread outside a fiber.
  KOLMFiber_GetCtxStr(buf, sizeof buf);
  EXPECT_STREQ(buf, "m-0----------");
  EXPECT_EQ(KOLMFiber_GetCtxID(), 0x11111100ULL);
  // A fiber of manager 5.
  KOLMFiber* f = KOLMFiber_CreateOn(
      5,
      [] {
        char b[32];
        KOLMFiber_GetCtxStr(b, sizeof b);
        EXPECT_STREQ(b, "f-5-000000000");
        // On a fiber the context id is the address of the fiber object; outside one, as above, it
        // is a fixed pattern.
        EXPECT_EQ(KOLMFiber_GetCtxID(), reinterpret_cast<uint64_t>(KOLMFiber::GetSelf()));
        EXPECT_NE(KOLMFiber::RetrieveFiberPtr(), ~0ULL);
        EXPECT_TRUE(KOLMFiber_OnFiber());
        // Short buffers are cut, never overrun.
        char small[4];
        // Four bytes hold three characters and the terminator, so "f-5-000000000" is cut to "f-5".
        KOLMFiber_GetCtxStr(small, sizeof small);
        EXPECT_STREQ(small, "f-5");
      },
      "ctx");
  f->Join();
}

// Both fibers run on manager 1's thread, and the first is parked with its slots set while the
// second looks. Slots kept per thread would show the second fiber `a`.
TEST_F(FiberTest, TransactionSlotsBelongToEachFiber) {
  // Made-up addresses, which the test compares and never dereferences.
  auto* a = reinterpret_cast<KOLMPhysicalTxn*>(0x1000);
  auto* b = reinterpret_cast<KOLMPhysicalTxn*>(0x2000);
  KOLMBaton set;
  KOLMFiber* f1 = KOLMFiber_CreateOn(
      1,
      [&] {
        EXPECT_EQ(KOLMFiber::GetPtxn(), nullptr);
        EXPECT_EQ(KOLMFiber::GetLowFsPtxn(), nullptr);
        KOLMFiber::SetPtxn(a);
        KOLMFiber::SetLowFsPtxn(b);
        set.Wait();
        EXPECT_EQ(KOLMFiber::GetPtxn(), a);
        EXPECT_EQ(KOLMFiber::GetLowFsPtxn(), b);
      },
      "slots");
  KOLMFiber* f2 = KOLMFiber_CreateOn(
      1, [&] { EXPECT_EQ(KOLMFiber::GetPtxn(), nullptr); }, "other");
  // Joined before the post, so the first fiber still holds its slots when the second reads its
  // own.
  f2->Join();
  set.Post();
  f1->Join();
}

// A detached fiber has no handle to join, so creation returns null and the batons tell the test
// how far it has got.
TEST_F(FiberTest, DetachedFiberFreesItself) {
  KOLMBaton done;
  KOLMBaton go;
  EXPECT_EQ(KOLMFiber_CreateOn(
                2,
                [&] {
                  go.Wait();
                  done.Post();
                },
                "detached", true),
            nullptr);
  go.Post();
  done.Wait();
  // The fiber is gone from its manager's table once it has ended.
  KOLMFiber* probe = KOLMFiber_CreateOn(
      2,
      [] {
        auto* m = KOLMFiber_CurrentManager();
        // The one fiber left in the table is the probe itself.
        EXPECT_EQ(m->fibers().size(), 1u);
      },
      "probe");
  probe->Join();
}

TEST_F(FiberTest, ManyFibersAcrossManagersFromThreads) {
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::vector<KOLMFiber*> fibers;
      for (int i = 0; i < 500; i++) {
        // The targets are managers 1 to 7. Manager 0's loop is not running in this test, so a Join
        // on one of its fibers would not return.
        fibers.push_back(KOLMFiber_CreateOn(
            1 + (i + t) % 7, [&] { count++; }, "many"));
      }
      for (KOLMFiber* f : fibers) {
        f->Join();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(count.load(), 2000);
}

// The ticker shares the sleeper's manager, so it advances during the sleep only if the thread
// stays free. A sleep that blocked the thread would leave `ticks` at 0.
TEST_F(FiberTest, UsleepSuspendsOnlyTheFiber) {
  RunOnMain([] {
    int ticks = 0;
    bool stop = false;
    KOLMFiber* ticker = KOLMFiber_CreateOn(
        -1,
        [&] {
          while (!stop) {
            ticks++;
            KOLMFiber::Yield();
          }
        },
        "ticker");
    auto start = std::chrono::steady_clock::now();
    KOLMFiber_Usleep(30000);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Set before the Join, since the ticker yields for ever until it sees this.
    stop = true;
    ticker->Join();
    EXPECT_GE(elapsed, std::chrono::milliseconds(30));
    EXPECT_GT(ticks, 10);
  });
}

// The straggler is still in its 20 ms sleep when exit is requested, so RunLoop must carry on until
// it ends. The straggler writes to this test's stack, which is sound only because of that.
TEST_F(FiberTest, RunLoopFinishesFibersLeftAfterExitRequest) {
  bool finished = false;
  KOLMFiber_CreateOn(
      0,
      [&] {
        KOLMFiber_CreateOn(
            -1,
            [&] {
              KOLMFiber_Usleep(20000);
              finished = true;
            },
            "straggler", true);
        KOLMFiber_RequestExit();
      },
      "requester", true);
  KOLMFiber_RunLoop();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(KOLMFiber_IsExitRequested());
}

TEST_F(FiberTest, WaitForExitReturnsAfterRequest) {
  LogCapture capture;
  std::atomic<bool> returned{false};
  KOLMFiber* waiter = KOLMFiber_CreateOn(
      3,
      [&] {
        KOLMFiber_WaitForExit();
        returned = true;
      },
      "waiter");
  // Gives the waiter time to reach its wait, so that the check below would catch an early return.
  usleep(20000);
  EXPECT_FALSE(returned);
  // The body is empty: the exit request that RunOnMain makes on manager 0 is what wakes the
  // waiter.
  RunOnMain([] {});
  waiter->Join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(LogCapture::Contains("FIBER: thread 0: requesting exit.\n"));
  EXPECT_TRUE(LogCapture::Contains("FIBER: thread 3: waiting for exit.\n"));
  EXPECT_TRUE(LogCapture::Contains("Exit requested.\n"));
}

TEST_F(FiberTest, ListAllSkipsItsOwnFibers) {
  LogCapture capture;
  KOLMBaton release[5];
  KOLMBaton started[5];
  std::vector<KOLMFiber*> parked;
  for (int i = 0; i < 5; i++) {
    // Spread over managers 1, 2, 3, 1 and 2, so the listing has to gather from several threads.
    parked.push_back(KOLMFiber_CreateOn(
        1 + i % 3,
        [&, i] {
          started[i].Post();
          release[i].Wait();
        },
        "parked"));
  }
  for (auto& b : started) {
    b.Wait();
  }
  // Manager 0's own lister runs only while its loop does.
  RunOnMain([] { KOLMFiber_ListAll(); });
  // The five parked fibers and the one that asked.
  EXPECT_TRUE(LogCapture::Contains("Found 6 fibers.\n"));
  EXPECT_TRUE(LogCapture::Contains(": parked\n"));
  // The listing does its work in fibers of this name, and they must stay out of both the lines and
  // the count.
  EXPECT_FALSE(LogCapture::Contains(": KOLMFiber_ListAll\n"));
  for (int i = 0; i < 5; i++) {
    release[i].Post();
    parked[i]->Join();
  }
}

// The flags start at the opposite of what is expected, so a callback that did not run could not
// pass the checks.
TEST_F(FiberTest, EventCallbackRunsOnTheLoopOutsideFibers) {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<int> calls{0};
  std::atomic<bool> onFiber{true};
  std::atomic<bool> onManager{false};
  KOLMBaton registered;
  KOLMFiber_CreateOn(
      4,
      [&] {
        KOLMFiber_RegisterEventCB(fd, [&] {
          uint64_t v;
          // Reading resets the eventfd's counter to 0. The descriptor is non-blocking, so a read
          // with nothing there fails and does not hold up the manager's loop.
          if (read(fd, &v, sizeof v) == sizeof v) {
            onFiber = KOLMFiber_OnFiber();
            onManager = KOLMFiber_OnManagerThread();
            calls++;
          }
        });
        registered.Post();
      },
      "register")
      ->Join();
  registered.Wait();
  for (int i = 0; i < 3; i++) {
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // Waits up to about two seconds for this write's call before the next write. Two writes ahead
    // of one read would add up in the counter and give a single call.
    for (int spin = 0; spin < 2000 && calls.load() <= i; spin++) {
      usleep(1000);
    }
  }
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(onFiber);
  EXPECT_TRUE(onManager);
  // Done on the manager that registered it, and joined, so the callback is gone before the
  // descriptor is closed and the locals it captured end.
  KOLMFiber_CreateOn(
      4, [fd] { KOLMFiber_UnregisterEventCB(fd); }, "unregister")
      ->Join();
  close(fd);
}

TEST_F(FiberTest, SigintOnManagerZeroIsOnlyLogged) {
  LogCapture capture;
  RunOnMain([] {
    kill(getpid(), SIGINT);
    // Polls for about a second at most, and sleeps as a fiber so that manager 0's loop can run and
    // log the signal.
    for (int i = 0; i < 200 && !LogCapture::Contains("got signal"); i++) {
      KOLMFiber_Usleep(5000);
    }
  });
  EXPECT_TRUE(LogCapture::Contains("FIBER: signalReceived:84 -- got signal 2\n"));
}

// Global because a signal handler is a plain function and cannot capture a test's locals.
std::atomic<int> gUsr2Handled{0};

// A signal that lands while fibers are made, run, switched and ended is
// handled while the last of them waits (under ThreadSanitizer a signal
// landing in running code is held for the fiber context it landed in).
TEST_F(FiberTest, ASignalLandingInAFiberIsHandledWhileTheFiberWaits) {
  gUsr2Handled = 0;
  struct sigaction sa = {};
  struct sigaction old = {};
  sa.sa_handler = [](int) { gUsr2Handled.fetch_add(1); };
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  constexpr int kRounds = 2000;
  // The thread of manager 0, so each signal is aimed at the thread that runs the fibers.
  const pthread_t self = pthread_self();
  std::atomic<int> round{-1};
  // One baton per round, all made up front, so the sender can post a round whose fiber does not
  // exist yet.
  std::vector<KOLMBaton> holds(kRounds);
  int unhandledAt = -1;
  // The first signal goes once the fibers run: not while this thread is
  // still in the thread checker's start of `sender`, which this test is not
  // about.
  std::atomic<bool> started{false};
  std::thread sender([&] {
    while (!started.load()) {
    }
    for (int i = 0; i < kRounds; i++) {
      // Round i's fiber leaves its spin for its wait as the signal comes.
      round = i;
      pthread_kill(self, SIGUSR2);
      // Allows about two seconds for the handler. The next signal waits for this one to be
      // counted, since a second SIGUSR2 sent while one is pending would be merged with it.
      for (int waited = 0; gUsr2Handled.load() <= i && waited < 2000; waited++) {
        usleep(1000);
      }
      if (gUsr2Handled.load() <= i) {
        unhandledAt = i;
        // On a failure this ends every later spin, and the posts below end every later wait, so
        // the fibers run out and the test reports the round and does not hang.
        round = kRounds;
        for (int j = i; j < kRounds; j++) {
          holds[j].Post();
        }
        return;
      }
      holds[i].Post();
    }
  });
  RunOnMain([&] {
    started = true;
    for (int i = 0; i < kRounds; i++) {
      KOLMFiber* f = KOLMFiber_CreateOn(
          0,
          [&, i] {
            // Spins without yielding, to keep the thread in running fiber code until the sender
            // starts this round.
            while (round.load() < i) {
            }
            holds[i].Wait();
          },
          "signalled");
      f->Join();
    }
  });
  // Joined before the old handler returns, since a SIGUSR2 under the default action would end the
  // process. It also makes the plain `unhandledAt` readable here.
  sender.join();
  EXPECT_EQ(unhandledAt, -1) << "round whose signal was not handled while its fiber waited";
  sigaction(SIGUSR2, &old, nullptr);
}

TEST_F(FiberTest, GlogLinesReachTheLog) {
  LogCapture capture;
  LOG(WARNING) << "from the library";
  bool found = false;
  for (const auto& l : LogCapture::Lines()) {
    // The source line is matched as any number, so edits above do not break the test.
    found |= std::regex_match(l, std::regex("FOLLY: fiber_test\\.cc:[0-9]+: from the library\n"));
  }
  EXPECT_TRUE(found);
}

using FiberDeathTest = FiberRuntimeTest;

TEST_F(FiberDeathTest, ExceptionLeavingAFiberEndsTheProcess) {
  // This style runs the program afresh for the child, which therefore has manager threads of its
  // own. A plain fork would carry over just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KOLMFiber* f = KOLMFiber_CreateOn(
            2, [] { throw std::runtime_error("disk on fire"); }, "thrower");
        f->Join();
      },
      "Unhandled exception: disk on fire during ");
  // An int has no message to print, so the fixed part of the line is all that is expected.
  EXPECT_DEATH(
      {
        KOLMFiber* f = KOLMFiber_CreateOn(
            2, [] { throw 42; }, "thrower");
        f->Join();
      },
      "Unhandled exception: ");
}

}  // namespace
