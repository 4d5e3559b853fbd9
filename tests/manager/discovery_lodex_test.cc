// The directory-service client of discovery on a real three-member etcd
// cluster on loopback (etcd_cluster.sh), through a wrapper that can hold the
// service off and start one watch from an old revision.

#include "kolm/manager/discovery_lodex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolm/manager/etcd_directory.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber.h"
#include "tests/manager/process_runner.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

const std::string kScript = KOLM_SOURCE_DIR "/tests/manager/etcd_cluster.sh";

int Sh(const std::string& command) { return system(command.c_str()); }

ZARNUUID Uuid(uint64_t a, uint64_t b) {
  ZARNUUID u;
  u.words[0] = a;
  u.words[1] = b;
  return u;
}

// The etcd client, held off while `gate` is clear; the next watch starts at
// `nextWatchFrom` when set.
class GatedDirectory : public KOLMDirectoryService {
 public:
  explicit GatedDirectory(KOLMEtcdDirectory::Config c) : etcd_(std::move(c)) {}

  std::atomic<bool> gate{true};
  std::atomic<int64_t> nextWatchFrom{0};
  KOLMEtcdDirectory& etcd() { return etcd_; }

  TSK_ReturnStatus GrantLease() override { return etcd_.GrantLease(); }
  TSK_ReturnStatus RevokeLease() override { return etcd_.RevokeLease(); }
  bool IsOn() const override { return gate.load() && etcd_.IsOn(); }
  TSK_ReturnStatus Put(uint8_t kind, const ZARNUUID& uuid, const std::string& value, bool onLease,
                       int64_t* revision) override {
    return etcd_.Put(kind, uuid, value, onLease, revision);
  }
  TSK_ReturnStatus CreateIfAbsent(uint8_t kind, const ZARNUUID& uuid,
                                  const std::string& value) override {
    return etcd_.CreateIfAbsent(kind, uuid, value);
  }
  TSK_ReturnStatus Get(uint8_t kind, const ZARNUUID& uuid, KOLMDirectoryEntry* entry) override {
    return etcd_.Get(kind, uuid, entry);
  }
  TSK_ReturnStatus Delete(uint8_t kind, const ZARNUUID& uuid) override {
    return etcd_.Delete(kind, uuid);
  }
  TSK_ReturnStatus Range(uint8_t kind, std::vector<KOLMDirectoryEntry>* entries,
                         int64_t* revision) override {
    return etcd_.Range(kind, entries, revision);
  }
  TSK_ReturnStatus Watch(uint8_t kind, int64_t fromRevision, KOLMDirectoryWatchCB cb,
                         uint64_t* id) override {
    const int64_t from = nextWatchFrom.exchange(0);
    return etcd_.Watch(kind, from != 0 ? from : fromRevision, std::move(cb), id);
  }
  void CancelWatch(uint64_t id) override { etcd_.CancelWatch(id); }

 private:
  KOLMEtcdDirectory etcd_;
};

// What a registered callback saw.
struct Seen {
  struct Event {
    TSK_ReturnStatus status;
    bool hasEntry;
    LODEXEntryHeader header;
  };
  std::mutex mutex;
  std::vector<Event> events;
  KOLMDiscoveryLODEX* client = nullptr;
  std::string hostnameAtClose;

  static TSK_ReturnStatus CB(void* data, const LODEXEntryHeader* entry, uint32_t,
                             TSK_ReturnStatus status) {
    auto* s = static_cast<Seen*>(data);
    if (status == TSK_CLOSED && s->client != nullptr) {
      s->hostnameAtClose = s->client->GetNodeHostname(s->client->SelfUUID());
    }
    std::lock_guard<std::mutex> g(s->mutex);
    s->events.push_back({status, entry != nullptr, entry != nullptr ? *entry : LODEXEntryHeader()});
    return TSK_OK;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mutex);
    return events.size();
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(mutex);
    return events;
  }
  size_t CountStatus(TSK_ReturnStatus st) {
    size_t n = 0;
    for (const Event& e : Events()) {
      n += e.status == st;
    }
    return n;
  }
};

LODEXQuery AllOf(uint8_t kind) {
  LODEXQuery q;
  q.type = kind;
  q.matchFlags = LODEXQueryMatchAll;
  return q;
}

// A bare entry: header only.
std::string Bare(uint8_t kind, const ZARNUUID& uuid, const ZARNUUID& owner, bool healthy) {
  LODEXEntryHeader h;
  h.uuid = uuid;
  h.owner = owner;
  h.type = kind;
  h.flags = healthy ? LODEXEntryFlagHealthy : 0;
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

class DiscoveryLodexTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    char dir[] = "/tmp/kolm-disco-lodex-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(Sh(kScript + " start " + dir_), 0) << "no etcd cluster; see " << dir_;
    std::ifstream in(dir_ + "/endpoints");
    std::string list;
    std::getline(in, list);
    KOLMEtcdDirectory::Config c;
    size_t start = 0;
    while (start < list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) {
        comma = list.size();
      }
      c.endpoints.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
    c.leaseTtlSec = 10;
    c.requestTimeoutMs = 3000;
    directory_ = std::make_unique<GatedDirectory>(c);
  }
  void TearDown() override {
    directory_.reset();
    if (!dir_.empty()) {
      Sh(kScript + " stop " + dir_);
      Sh("rm -rf " + dir_);
    }
    FiberRuntimeTest::TearDown();
  }

  std::string dir_;
  std::unique_ptr<GatedDirectory> directory_;
};

TEST_F(DiscoveryLodexTest, RegisteredBeforeOnGetsNothingThenEveryEntryThenChanges) {
  LogCapture log;
  KOLMEtcdDirectory& etcd = directory_->etcd();
  for (uint64_t i = 1; i <= 3; i++) {
    ASSERT_EQ(etcd.Put(44, Uuid(7, i), Bare(44, Uuid(7, i), {}, false), false, nullptr), TSK_OK);
  }
  directory_->gate = false;
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    Seen seen;
    ASSERT_EQ(client.RegisterCB(AllOf(44), &Seen::CB, &seen), TSK_OK);
    ZARNUUID self;
    TSK_ReturnStatus initStatus = TSK_FAILURE;
    std::atomic<bool> initDone{false};
    KOLMFiber* init = KOLMFiber_CreateOn(
        -1,
        [&] {
          initStatus = client.Init(&self);
          initDone = true;
        },
        "init");
    ASSERT_TRUE(
        WaitUntil([] { return LogCapture::Contains("DISCO: Waiting for lodex to start."); }));
    EXPECT_FALSE(initDone.load());
    EXPECT_EQ(seen.Count(), 0u);
    directory_->gate = true;
    init->Join();
    ASSERT_EQ(initStatus, TSK_OK);
    EXPECT_FALSE(self.IsNone());
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= 3; }));
    ASSERT_EQ(etcd.Put(44, Uuid(7, 4), Bare(44, Uuid(7, 4), {}, false), false, nullptr), TSK_OK);
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= 4; }));
    const auto events = seen.Events();
    for (uint64_t i = 0; i < 4; i++) {
      EXPECT_EQ(events[i].status, TSK_OK);
      ASSERT_TRUE(events[i].hasEntry);
      EXPECT_EQ(events[i].header.uuid, Uuid(7, i + 1)) << i;
      EXPECT_EQ(events[i].header.Kind(), 44);
      EXPECT_FALSE(events[i].header.IsHealthy());  // nobody owns them
    }
    EXPECT_TRUE(LogCapture::Contains("DISCO: lodex KOLM: subscription enabled"));
    client.Exit();
  });
}

TEST_F(DiscoveryLodexTest, AWatchPastTheCompactedHistoryGivesEveryEntryAgain) {
  LogCapture log;
  KOLMEtcdDirectory& etcd = directory_->etcd();
  int64_t old = 0;
  int64_t last = 0;
  ASSERT_EQ(etcd.Put(48, Uuid(8, 1), Bare(48, Uuid(8, 1), {}, true), false, &old), TSK_OK);
  ASSERT_EQ(etcd.Put(48, Uuid(8, 2), Bare(48, Uuid(8, 2), {}, true), false, nullptr), TSK_OK);
  ASSERT_EQ(etcd.Put(48, Uuid(8, 3), Bare(48, Uuid(8, 3), {}, true), false, &last), TSK_OK);
  ASSERT_EQ(Sh(kScript + " compact " + dir_ + " " + std::to_string(last)), 0);
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    Seen seen;
    directory_->nextWatchFrom = old;  // the subscription's watch misses history
    ASSERT_EQ(client.RegisterCB(AllOf(48), &Seen::CB, &seen), TSK_OK);
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= 6; }));
    ASSERT_TRUE(WaitUntil([] {
      return LogCapture::Contains("DISCO: lodex KOLM_DECOMMISSIONED: subscription overflow");
    }));
    const auto events = seen.Events();
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
      EXPECT_EQ(events[i].status, TSK_OK);
      EXPECT_EQ(events[i].header.uuid, Uuid(8, i % 3 + 1)) << i;
    }
    // The renewed watch goes on.
    ASSERT_EQ(etcd.Delete(48, Uuid(8, 2)), TSK_OK);
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= 7; }));
    EXPECT_EQ(seen.Events()[6].status, TSK_NOT_FOUND);
    EXPECT_EQ(seen.Events()[6].header.uuid, Uuid(8, 2));
    client.Exit();
  });
}

TEST_F(DiscoveryLodexTest, UnregisteredWhileSubscribedIsKeptUntilDisabled) {
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    Seen seen;
    seen.client = &client;
    ASSERT_EQ(client.RegisterCB(AllOf(58), &Seen::CB, &seen), TSK_OK);
    EXPECT_EQ(client.UnregisterCB(AllOf(58), &Seen::CB, &seen), TSK_OK);
    EXPECT_EQ(client.NumRegistrations(), 1u);
    EXPECT_EQ(client.UnregisterCB(AllOf(58), &Seen::CB, &seen), TSK_FAILURE);
    ASSERT_TRUE(WaitUntil([&] { return seen.CountStatus(TSK_CLOSED) == 1; }));
    EXPECT_EQ(client.NumRegistrations(), 0u);
    EXPECT_FALSE(seen.hostnameAtClose.empty());
    client.Exit();
  });
}

TEST_F(DiscoveryLodexTest, ExitDeliversWhatIsQueuedWhileLookupsStillAnswer) {
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    Seen seen;
    seen.client = &client;
    ASSERT_EQ(client.RegisterCB(AllOf(58), &Seen::CB, &seen), TSK_OK);
    ASSERT_EQ(client.UnregisterCB(AllOf(58), &Seen::CB, &seen), TSK_OK);
    client.Exit();
    EXPECT_EQ(seen.CountStatus(TSK_CLOSED), 1u);
    EXPECT_FALSE(seen.hostnameAtClose.empty());
  });
}

TEST_F(DiscoveryLodexTest, OwnershipComesFromAHealthyObjectEntry) {
  KOLMEtcdDirectory& etcd = directory_->etcd();
  const ZARNUUID owner = Uuid(0x55, 1);
  struct Case {
    const char* name;
    bool hasObject;
    bool healthy;
    TSK_ReturnStatus want;
  };
  const Case cases[] = {
      {"healthy owner", true, true, TSK_OK},
      {"unhealthy object entry", true, false, TSK_NOT_FOUND},
      {"no object entry", false, false, TSK_NOT_FOUND},
  };
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    uint64_t n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const ZARNUUID store = Uuid(9, ++n);
      ASSERT_EQ(etcd.Put(44, store, Bare(44, store, {}, false), false, nullptr), TSK_OK);
      if (c.hasObject) {
        ASSERT_EQ(etcd.Put(13, store, Bare(13, store, owner, c.healthy), false, nullptr), TSK_OK);
      }
      ZARNUUID got;
      EXPECT_EQ(client.FindObjectOwner(store, &got), c.want);
      if (c.want == TSK_OK) {
        EXPECT_EQ(got, owner);
      }
      // The store root is as healthy as its owner.
      EXPECT_EQ(client.ObjectExists(store, 44), c.want);
    }
    client.Exit();
  });
}

TEST_F(DiscoveryLodexTest, StoreQueriesAndDecommissionMarkers) {
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    KOLMEtcdDirectory& etcd = directory_->etcd();
    const ZARNUUID mine = Uuid(0x10, 1);
    const ZARNUUID other = Uuid(0x10, 2);
    ZARNUUID root;
    EXPECT_EQ(client.FindRootMCS(&root), TSK_NOT_FOUND);
    ASSERT_EQ(client.PublishRootMCS(mine, true), TSK_OK);
    ASSERT_EQ(client.PublishRootMCS(other, false), TSK_OK);
    // Another host owns `other`; this host's claim left it alone.
    ASSERT_EQ(etcd.Put(13, other, Bare(13, other, Uuid(0x77, 7), true), false, nullptr), TSK_OK);
    EXPECT_EQ(client.ClaimObject(other), TSK_EXISTS);

    ZARNUUID owner;
    ASSERT_EQ(client.FindObjectOwner(mine, &owner), TSK_OK);
    EXPECT_EQ(owner, self);
    bool isRoot = false;
    ASSERT_EQ(client.IsDomainRoot(mine, &isRoot), TSK_OK);
    EXPECT_TRUE(isRoot);
    ASSERT_EQ(client.IsDomainRoot(other, &isRoot), TSK_OK);
    EXPECT_FALSE(isRoot);
    ASSERT_EQ(client.FindRootMCS(&root), TSK_OK);
    EXPECT_EQ(root, mine);
    bool avail = false;
    ASSERT_EQ(client.IsAvailable(mine, &avail), TSK_OK);
    EXPECT_TRUE(avail);
    EXPECT_EQ(client.ListKOLMObjects(true), std::vector<ZARNUUID>{mine});
    EXPECT_EQ(client.ListKOLMObjects(false), (std::vector<ZARNUUID>{mine, other}));
    std::vector<ZARNUUID> walked;
    ASSERT_EQ(
        client.ForAllKOLMObj(false, [&](const LODEXEntryHeader* e) { walked.push_back(e->uuid); }),
        TSK_OK);
    EXPECT_EQ(walked, (std::vector<ZARNUUID>{mine, other}));
    EXPECT_FALSE(client.GetNodeHostname(self).empty());
    EXPECT_EQ(client.GetNodeHostname(Uuid(0x77, 7)), "");

    EXPECT_EQ(client.ObjectExists(mine, 48), TSK_NOT_FOUND);
    ASSERT_EQ(client.RootMCSDecommissionPublish(mine), TSK_OK);
    EXPECT_EQ(client.ObjectExists(mine, 48), TSK_OK);  // a marker counts unhealthy or not
    ASSERT_EQ(client.RootMCSDecommissionUnpublish(mine), TSK_OK);
    EXPECT_EQ(client.ObjectExists(mine, 48), TSK_NOT_FOUND);
    EXPECT_EQ(client.RootMCSDecommissionUnpublish(mine), TSK_NOT_FOUND);
    client.Exit();
  });
}

// A configuration-state entry (kind 23) holding `state`.
std::string ConfigState(const ZARNUUID& uuid, uint32_t state, bool healthy) {
  ZarnConfigurationPolicyState rec{};
  rec.state = state;
  rec.isSet.state = EXPRMSH_PRESENT;
  uint32_t length = 0;
  ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyStateFields, "ZarnConfigurationPolicyState",
                                 &rec, &length, nullptr);
  std::string payload(length, '\0');
  EXPECT_EQ(ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyStateFields,
                                           "ZarnConfigurationPolicyState", &rec, &length,
                                           reinterpret_cast<uint8_t*>(payload.data())),
            TSK_OK);
  payload.resize(length);
  return Bare(23, uuid, {}, healthy) + payload;
}

TEST_F(DiscoveryLodexTest, AvailabilityNeedsDataAndQuorum) {
  struct Case {
    const char* name;
    bool present;
    bool healthy;
    uint32_t state;
    TSK_ReturnStatus wantStatus;
    bool wantAvail;
    const char* line;  // logged, or null
  };
  const Case cases[] = {
      {"data and quorum", true, true, 0x3, TSK_OK, true, nullptr},
      {"data without quorum", true, true, 0x41, TSK_OK, false,
       "unavailable -- configState: dataAvail=1 quorum=0 perfCompl=0 incomplete=0 stale=0 APD=0 "
       "PDL=1"},
      {"unhealthy entry", true, false, 0x3, TSK_OK, false, "CONFIG_STATUS entry is unhealthy."},
      {"no entry", false, true, 0, TSK_NOT_FOUND, false, "Failed to find CONFIG_STATUS entry"},
  };
  LogCapture log;
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    uint64_t n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const ZARNUUID store = Uuid(0x23, ++n);
      if (c.present) {
        ASSERT_EQ(directory_->etcd().Put(23, store, ConfigState(store, c.state, c.healthy), false,
                                         nullptr),
                  TSK_OK);
      }
      bool avail = !c.wantAvail;
      EXPECT_EQ(client.IsAvailable(store, &avail), c.wantStatus);
      EXPECT_EQ(avail, c.wantAvail);
      if (c.line != nullptr) {
        EXPECT_TRUE(LogCapture::Contains(std::string(KOLMUUIDText(store).text) + ": " + c.line));
      }
    }
    client.Exit();
  });
}

TEST_F(DiscoveryLodexTest, AnExitRequestEndsInitsWaitForTheService) {
  LogCapture log;
  directory_->gate = false;
  KOLMManager manager;
  TSK_ReturnStatus status = TSK_OK;
  std::thread signaller([&] {
    WaitUntil([] { return LogCapture::Contains("DISCO: Waiting for lodex to start."); });
    manager.RequestExit();  // what SIGTERM does
  });
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(&manager, directory_.get());
    ZARNUUID self;
    status = client.Init(&self);
  });
  signaller.join();
  EXPECT_EQ(status, TSK_INTERRUPTED);
  EXPECT_TRUE(LogCapture::Contains("DISCO: Deinitializing disco/lodex."));
}

// kolmd with a directory nobody answers waits in discovery's Init, saying
// so, until SIGTERM ends it.
TEST(DiscoveryLodexProcessTest, SigtermEndsTheWaitForTheDirectory) {
  kolm_test::ScratchDir dir;
  {
    std::ofstream settings(dir.path() + "/kolm.settings");
    settings << "directoryEndpoints=http://127.0.0.1:1\n"
             << "directoryRequestTimeoutMs=300\n";
  }
  const std::string log = dir.path() + "/log";
  kolm_test::Daemon daemon(dir.path(), log);
  ASSERT_TRUE(daemon.WaitForLine("DISCO: Waiting for lodex to start."));
  const int code = daemon.Stop();
  const std::string text = kolm_test::ReadWholeFile(log);
  EXPECT_NE(text.find("DISCO: exit requested while waiting for lodex."), std::string::npos) << text;
  EXPECT_NE(text.find("DISCO: Deinitializing disco/lodex."), std::string::npos);
  EXPECT_LT(code, 128) << "killed";
}

}  // namespace
