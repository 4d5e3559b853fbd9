// The controller of the process's servers: request merging in the state
// handlers' slots, their end at Exit, the decommission record, the format
// upgrade, and servers of a formatted store started, found, limited and
// stopped (a fail-stop included) through discovery's file.
#include "kolm/manager/controller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/manager/discovery.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/sip_hash.h"
#include "tests/logical/llog_fixture.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using S = KOLMController::ServerState;

ZARNUUID U(uint64_t a, uint64_t b = 0x5eed) {
  ZARNUUID u;
  u.words[0] = a;
  u.words[1] = b;
  return u;
}

// Runs `fn` on a fiber of I/O manager `mgr` and waits for it; manager 0 is
// the test's own thread, whose loop runs for the call and then runs every
// fiber left on it to its end: a handler fiber there ends only with Exit.
template <typename F>
void OnManager(unsigned mgr, F fn) {
  if (mgr == 0) {
    KOLMFiber_CreateOn(
        0,
        [fn = std::move(fn)]() mutable {
          fn();
          KOLMFiber_RequestExit();
        },
        "controller-test-main", true);
    KOLMFiber_RunLoop();
  } else {
    KOLMFiber_CreateOn(static_cast<int>(mgr), std::move(fn), "controller-test")->Join();
  }
}

// A discovery whose format version the test sets, counting the upgrade
// callback's registrations.
class VersionDiscovery : public KOLMDiscovery {
 public:
  TSK_ReturnStatus GetZARNFormatVersion(int* v) override {
    if (readStatus != TSK_OK) {
      return readStatus;
    }
    *v = version;
    return TSK_OK;
  }
  TSK_ReturnStatus RegisterKOLMUpgradeCB(KOLMDiscoveryCB cb, void* data) override {
    registered++;
    return TSK_OK;
  }
  TSK_ReturnStatus UnregisterKOLMUpgradeCB(KOLMDiscoveryCB cb, void* data) override {
    unregistered++;
    return TSK_OK;
  }
  int version = 0;
  TSK_ReturnStatus readStatus = TSK_OK;
  int registered = 0;
  int unregistered = 0;
};

// A server-role daemon's manager and its controller, without a store.
class ControllerTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    manager_ = std::make_unique<KOLMManager>();
    manager_->mode = KOLMProcessContext::kModeDaemon;
    manager_->serverRole = true;
    manager_->params.dir = dir_.path();
    manager_->discovery->InitLinux(manager_->params);
    controller_ = manager_->controller.get();
  }
  void TearDown() override {
    OnManager(0, [&] { controller_->Exit(); });
    manager_.reset();
    FiberRuntimeTest::TearDown();
  }

  static unsigned ManagerOf(const ZARNUUID& uuid) {
    const size_t slot = SipHash_Calc(uuid.words, sizeof uuid.words) & 0x1f;
    return static_cast<unsigned>(slot % KOLMFiber_GetIOManagers());
  }
  // The n-th store whose handler is not on manager 0 (see OnManager).
  static ZARNUUID Store(uint64_t n) {
    for (uint64_t i = 0;; i++) {
      const ZARNUUID u = U(n, i);
      if (ManagerOf(u) != 0) {
        return u;
      }
    }
  }

  TempDir dir_;
  std::unique_ptr<KOLMManager> manager_;
  KOLMController* controller_ = nullptr;
};

// Requests queued before the handler runs merge into one. The requests are
// made on the handler's own manager, which runs nothing else until they are
// all in.
TEST_F(ControllerTest, RequestsMergeInTheirSlot) {
  struct Case {
    const char* name;
    std::vector<S> requests;
    S pending;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {"start", {S::START}, S::START, nullptr},
      {"start then stop", {S::START, S::STOP}, S::STOP, nullptr},
      {"stop then start", {S::STOP, S::START}, S::RESTART, nullptr},
      {"restart then stop", {S::STOP, S::START, S::STOP}, S::STOP, nullptr},
      {"restart then start", {S::STOP, S::START, S::START}, S::RESTART, nullptr},
      {"start then delete", {S::START, S::DELETE}, S::DELETE, nullptr},
      {"delete then start", {S::DELETE, S::START}, S::DELETE, "pending delete w/ state: START"},
      {"delete then stop",
       {S::STOP, S::DELETE, S::STOP},
       S::DELETE,
       "pending delete w/ state: STOP"},
  };
  uint64_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const ZARNUUID uuid = Store(n++);
    bool found = false;
    S pending = S::STOP;
    OnManager(ManagerOf(uuid), [&] {
      for (S r : c.requests) {
        controller_->RequestServerState(uuid, r);
      }
      found = controller_->PendingState(uuid, &pending);
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(pending, c.pending);
    const std::string text = std::string("CNTRLR: ") + KOLMUUIDText(uuid).text + ": " +
                             (c.warning != nullptr ? c.warning : "pending delete");
    EXPECT_EQ(LogCapture::Contains(text), c.warning != nullptr) << text;
  }
}

// Only a server-role daemon that is not exiting queues requests.
TEST_F(ControllerTest, RequestsOnlyInAServerRoleDaemon) {
  struct Case {
    const char* name;
    int mode;
    bool serverRole;
    bool exiting;
    bool queued;
  };
  const Case cases[] = {
      {"tool", KOLMProcessContext::kModeTool, true, false, false},
      {"proxy-only daemon", KOLMProcessContext::kModeDaemon, false, false, false},
      {"exiting daemon", KOLMProcessContext::kModeDaemon, true, true, false},
      {"server daemon", KOLMProcessContext::kModeDaemon, true, false, true},
  };
  uint64_t n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_unique<KOLMManager>();
    manager->mode = c.mode;
    manager->serverRole = c.serverRole;
    if (c.exiting) {
      manager->RequestExit();
    }
    const ZARNUUID uuid = Store(n++);
    bool found = false;
    S pending;
    OnManager(ManagerOf(uuid), [&] {
      manager->controller->NotifyServerStop(uuid);
      found = manager->controller->PendingState(uuid, &pending);
    });
    EXPECT_EQ(found, c.queued);
    OnManager(0, [&] { manager->controller->Exit(); });
  }
}

// Exit with requests still pending abandons them and joins every handler;
// afterwards no handler is made again.
TEST_F(ControllerTest, ExitJoinsEveryHandler) {
  std::vector<ZARNUUID> uuids;
  std::vector<bool> slots(KOLMController::kNumStateHandlers, false);
  for (uint64_t i = 1; uuids.size() < 400; i++) {
    uuids.push_back(U(i, 77));
    slots[controller_->GetHandlerId(uuids.back())] = true;
  }
  for (bool used : slots) {
    ASSERT_TRUE(used);
  }
  EXPECT_EQ(controller_->NumHandlerFibers(), KOLMController::kNumStateHandlers);
  LogCapture log;
  OnManager(0, [&] {
    // Stop and delete requests of unknown stores keep the handlers busy
    // while Exit comes.
    for (const ZARNUUID& u : uuids) {
      controller_->RequestServerState(u, S::DELETE);
    }
    controller_->Exit();
  });
  EXPECT_EQ(controller_->NumHandlerFibers(), 0u);
  EXPECT_TRUE(LogCapture::Contains("CNTRLR: all state transition handler fibs quiesced."));
  size_t started = 0, done = 0;
  for (const std::string& line : LogCapture::Lines()) {
    started += line.find(": starting\n") != std::string::npos;
    done += line.find(": done\n") != std::string::npos;
  }
  EXPECT_EQ(done, KOLMController::kNumStateHandlers);
  EXPECT_LE(started, done);
  for (const ZARNUUID& u : uuids) {
    S pending;
    EXPECT_FALSE(controller_->PendingState(u, &pending));
  }
  controller_->GetHandlerId(uuids[0]);
  EXPECT_EQ(controller_->NumHandlerFibers(), 0u);
}

// The record keeps the last 100 distinct objects; a decommissioned object is
// not started.
TEST_F(ControllerTest, DecommissionRecordKeepsTheLastHundred) {
  LogCapture log;
  for (uint64_t i = 1; i <= 100; i++) {
    controller_->RecordObjDecommissioned(Store(i));
  }
  // Again: keeps its place, pushes nothing out.
  controller_->RecordObjDecommissioned(Store(1));
  EXPECT_TRUE(controller_->WasObjDecommissioned(Store(1)));
  EXPECT_FALSE(LogCapture::Contains("pruned"));

  controller_->RecordObjDecommissioned(Store(101));
  EXPECT_FALSE(controller_->WasObjDecommissioned(Store(1)));
  for (uint64_t i = 2; i <= 101; i++) {
    EXPECT_TRUE(controller_->WasObjDecommissioned(Store(i))) << i;
  }
  EXPECT_TRUE(LogCapture::Contains(std::string("CNTRLR: ") + KOLMUUIDText(Store(1)).text +
                                   " pruned from decomMap_"));

  // A recorded object is refused a start; the pruned one may start again.
  bool found2 = true, found1 = false;
  S pending;
  OnManager(ManagerOf(Store(2)), [&] {
    controller_->NotifyServerStart(Store(2));
    found2 = controller_->PendingState(Store(2), &pending);
  });
  OnManager(ManagerOf(Store(1)), [&] {
    controller_->NotifyServerStart(Store(1));
    found1 = controller_->PendingState(Store(1), &pending);
  });
  EXPECT_FALSE(found2);
  EXPECT_TRUE(found1);
  EXPECT_TRUE(LogCapture::Contains(std::string("CNTRLR: ") + KOLMUUIDText(Store(2)).text +
                                   ": not starting: was decommissioned."));
}

// The upgrade callback: nothing below version 14 or on a failed read; at
// 14 the servers are upgraded once and the callback is removed.
TEST_F(ControllerTest, UpgradeRunsOnceFromVersionFourteen) {
  auto* disco = new VersionDiscovery();
  manager_->discovery.reset(disco);
  controller_->RegisterKOLMUpgradeCB();
  controller_->RegisterKOLMUpgradeCB();
  EXPECT_EQ(disco->registered, 1);
  struct Step {
    int version;
    TSK_ReturnStatus readStatus;
    TSK_ReturnStatus notifyStatus;
    uint32_t runs;
  };
  const Step steps[] = {
      {13, TSK_OK, TSK_OK, 0}, {14, TSK_FAILURE, TSK_OK, 0}, {14, TSK_OK, TSK_NOT_FOUND, 0},
      {14, TSK_OK, TSK_OK, 1}, {15, TSK_OK, TSK_OK, 1},
  };
  for (const Step& s : steps) {
    disco->version = s.version;
    disco->readStatus = s.readStatus;
    OnManager(1, [&] {
      EXPECT_EQ(KOLMControllerKOLMUpgradeCB(controller_, nullptr, 0, s.notifyStatus), TSK_OK);
    });
    EXPECT_EQ(controller_->UpgradeRuns(), s.runs) << s.version;
  }
  EXPECT_EQ(disco->unregistered, 1);
  EXPECT_EQ(KOLMControllerKOLMUpgradeCB(nullptr, nullptr, 0, TSK_OK), TSK_OK);
}

// A connection for a store without a server stays with the caller.
TEST_F(ControllerTest, HandoffWithoutServerIsRefused) {
  LogCapture log;
  bool handedOver = true;
  TSK_ReturnStatus status = TSK_OK;
  OnManager(1,
            [&] { status = controller_->Handoff9PConnection(U(9), 42, nullptr, 1, &handedOver); });
  EXPECT_EQ(status, TSK_NOT_FOUND);
  EXPECT_FALSE(handedOver);
  EXPECT_TRUE(LogCapture::Contains(std::string("CNTRLR: ") + KOLMUUIDText(U(9)).text +
                                   ": fd=42: server not instantiated"));
}

// ---- with a formatted store ----

// A formatted store listed in the discovery file of a server-role daemon
// whose controller is the process's.
class ControllerStoreTest : public LLogTest {
 protected:
  void SetUp() override {
    LLogTest::SetUp();
    CreateStore();
    if (HasFatalFailure()) {
      return;
    }
    StopServer();
    KOLMParam p = param_;
    p.blockCacheNumBlks = manager_->params.blockCacheNumBlks;
    p.dataCacheNumBlks = manager_->params.dataCacheNumBlks;
    p.useMoreCpus = true;
    manager_->params = p;
    manager_->mode = KOLMProcessContext::kModeDaemon;
    manager_->serverRole = true;
    manager_->discovery->InitLinux(manager_->params);
    ASSERT_EQ(manager_->discovery->RootMCSRegister(uuid_, false), TSK_OK);
    controller_ = manager_->controller.get();
    manager_->SetServerController(controller_);
  }
  void TearDown() override {
    if (!ranOnMain_) {
      LLogTest::TearDown();
      return;
    }
    // RunOnMain ended what lives on manager 0.
    manager_->SetServerController(nullptr);
    KOLMSetManager(nullptr);
    manager_.reset();
    BackendTest::TearDown();
  }

  // Runs `fn` on manager 0, then the controller's Exit and the end of the
  // manager's parts that keep fibers there: the store's handler, and the
  // servers' fibers the scheduler placed, may be on manager 0, whose loop
  // runs only inside this call.
  template <typename F>
  void RunOnMain(F fn) {
    ranOnMain_ = true;
    OnManager(0, [&] {
      fn();
      controller_->Exit();
      manager_->ExitTupleCacheAdmission();
      manager_->cache->Exit();
    });
  }

  void FindServerCases();

  bool ranOnMain_ = false;
  KOLMController* controller_ = nullptr;
};

// Init registers with discovery, which announces the listed store: its
// handler starts the server, under the store's lock; a fail-stop of the
// server makes its handler stop it, and the lock is free again.
TEST_F(ControllerStoreTest, AnnouncedStoreStartsAndAFailStopStopsIt) {
  LogCapture log;
  const std::string text = KOLMUUIDText(uuid_).text;
  KOLMStoreLock other;
  RunOnMain([&] {
    ASSERT_EQ(controller_->Init(manager_.get(), ZARNUUID()), TSK_OK);
    controller_->WaitQuiesced();
    ASSERT_TRUE(controller_->ServerExists(uuid_, false));
    EXPECT_TRUE(LogCapture::Contains("CNTRLR: " + text + ": starting instance  -- 0 running"));
    EXPECT_EQ(manager_->GetRootUUID(), uuid_);

    EXPECT_EQ(other.Acquire(dir_.path(), uuid_), TSK_BUSY);
    EXPECT_TRUE(LogCapture::Contains("CNTRLR: " + text + ": store in use by another process"));

    KOLMServer* server = controller_->FindServer(uuid_, false);
    ASSERT_NE(server, nullptr);
    server->FailStop(TSK_IO_ERROR);
    server->DecRefCount();
    EXPECT_TRUE(WaitUntil([&] { return !controller_->ServerExists(uuid_, false); }));
  });
  EXPECT_TRUE(LogCapture::Contains("CNTRLR: " + text + ": stopping instance  -- 1 running"));
  EXPECT_TRUE(LogCapture::Contains("CNTRLR: Shutting down 0 instance."));
  EXPECT_EQ(other.Acquire(dir_.path(), uuid_), TSK_OK);
}

// FindServer takes a reference only from a running server; any other state
// is warned about and leaves the count alone.
TEST_F(ControllerStoreTest, FindServerOnlyWhileRunning) {
  RunOnMain([&] { FindServerCases(); });
}

void ControllerStoreTest::FindServerCases() {
  ASSERT_EQ(controller_->StartServer(uuid_), TSK_OK);
  KOLMServer* server = controller_->FindServer(uuid_, false);
  ASSERT_NE(server, nullptr);
  server->DecRefCount();
  struct Case {
    KOLMServer::State state;
    bool found;
    const char* name;
  };
  const Case cases[] = {
      {KOLMServer::STOPPING, false, "STOPPING"},
      {KOLMServer::INIT, false, "INIT"},
      {KOLMServer::RUNNING, true, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    server->SetState(c.state);
    KOLMServer* found = controller_->FindServer(uuid_, false);
    EXPECT_EQ(found != nullptr, c.found);
    EXPECT_EQ(server->GetRefCount(), c.found ? 1u : 0u);
    if (found != nullptr) {
      found->DecRefCount();
    }
    if (c.name != nullptr) {
      EXPECT_TRUE(LogCapture::Contains("CNTRLR: " + std::string(KOLMUUIDText(uuid_).text) +
                                       " exists but is in state: " + c.name));
    }
    // Only the exact key is looked up.
    EXPECT_EQ(controller_->FindServer(uuid_, true), nullptr);
  }
}

// An upgrade notification at version 14 runs the feature upgrade of the
// running server (its background tasks stopped and started around it) once;
// the server stays running and reachable.
TEST_F(ControllerStoreTest, UpgradeReachesTheRunningServer) {
  RunOnMain([&] {
    ASSERT_EQ(controller_->StartServer(uuid_), TSK_OK);
    auto* disco = new VersionDiscovery();
    disco->version = 14;
    manager_->discovery.reset(disco);
    controller_->RegisterKOLMUpgradeCB();
    LogCapture log;
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(KOLMControllerKOLMUpgradeCB(controller_, nullptr, 0, TSK_OK), TSK_OK);
    }
    EXPECT_EQ(controller_->UpgradeRuns(), 1u);
    EXPECT_EQ(disco->registered, 1);
    EXPECT_EQ(disco->unregistered, 1);
    EXPECT_TRUE(LogCapture::Contains("CNTRLR: KOLM UnregisterKOLMUpgradeCB status:"));
    KOLMServer* server = controller_->FindServer(uuid_, false);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetState(), KOLMServer::RUNNING);
    // The tuple cache's flush reaches the plain server's logical log: one
    // more write-back.
    const uint64_t writeBacks = server->GetLLog()->writeBackCount();
    manager_->SetTupleCacheFlushFn([this] { controller_->SyncTupleCacheFlush(); });
    manager_->SyncTupleCacheFlush();
    manager_->SetTupleCacheFlushFn(nullptr);
    EXPECT_GT(server->GetLLog()->writeBackCount(), writeBacks);
    server->DecRefCount();
  });
}

// The refusals of StartServer, each logged as "was not started".
TEST_F(ControllerStoreTest, StartServerRefusals) {
  struct Case {
    const char* name;
    ZARNUUID uuid;
    uint32_t maxServers;
    bool decommissioned;
    TSK_ReturnStatus status;
    std::string warning;
  };
  const ZARNUUID unlisted = U(0xabc);
  const std::string text = KOLMUUIDText(uuid_).text;
  const Case cases[] = {
      {"not listed", unlisted, 100, false, TSK_NOT_FOUND,
       std::string("CNTRLR: ") + KOLMUUIDText(unlisted).text + ": was not started, error: "},
      {"limit", uuid_, 0, false, TSK_NO_RESOURCES,
       "SERVER_ERROR: " + text + ": Not instantiating: 0 servers running"},
      {"decommissioned", uuid_, 100, true, TSK_FAILURE, "CNTRLR: " + text + ": was decommissioned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    manager_->params.maxKolmServers = c.maxServers;
    if (c.decommissioned) {
      controller_->RecordObjDecommissioned(c.uuid);
    }
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = controller_->StartServer(c.uuid); });
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(LogCapture::Contains(c.warning)) << c.warning;
    EXPECT_EQ(controller_->NumServers(), 0u);
  }
}

// ---- kolmd ----

// A daemon on a store the tool formatted: discovery's file announces it, the
// controller starts its server, an attach through the proxy reaches it by
// the gateway, and an exit signal stops the handlers and the server.
TEST(ControllerProcessTest, DaemonStartsTheListedStore) {
  TempDir dir;
  const std::string tool = KOLM_BINARY_DIR "/kolmtool";
  const std::string fmt = "'" + tool + "' -d '" + dir.path() + "' --log '" + dir.File("tool.log") +
                          "' -c 'format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m "
                          "-dataStoreNumBytes=64m' </dev/null 2>&1";
  FILE* p = popen(fmt.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  ASSERT_EQ(pclose(p), 0) << out;
  const size_t at = out.find("ROOT_MCS_UUID=");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string uuid = out.substr(at + 14, 36);

  const std::string log = dir.File("kolmd.log");
  kolm_test::Daemon daemon(dir.path(), log);
  ASSERT_TRUE(daemon.WaitForLine("CNTRLR: " + uuid + ": starting instance  -- 0 running"));
  // The proxy opens after the controller's start, at the end of Init; the
  // server enters the table once it has started.
  ASSERT_TRUE(daemon.WaitUntilServed(uuid)) << daemon.Log();
  // An attach through the proxy reaches the server by the gateway's hand-off.
  const uint16_t port = kolm_test::ProxyPort(daemon.Log());
  ASSERT_NE(port, 0);
  P9CmdRGetAttr attr = {};
  const TSK_ReturnStatus p9 = kolm_test::With9PSession(port, [&](KOLM9PClientSession& s) {
    TSK_ReturnStatus st = s.Attach(1, uuid + ":default");
    return st == TSK_OK ? s.GetAttr(1, 0x7ff, &attr) : st;
  });
  EXPECT_EQ(p9, TSK_OK) << TSK_ReturnStatusToString(p9);
  EXPECT_TRUE(S_ISDIR(attr.attr.mode));
  EXPECT_NE(daemon.Log().find("GATEWAY: " + uuid + ": conn-"), std::string::npos);

  EXPECT_EQ(daemon.Stop(), 0);
  const std::string text = daemon.Log();
  for (const char* line :
       {"CNTRLR: all state transition handler fibs quiesced.", "CNTRLR: Shutting down 1 instance.",
        "CNTRLR: All instances shut down."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
