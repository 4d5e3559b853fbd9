// The server's life on a formatted file-back-end store: the lines of
// Allocate, Start and Stop in their order, a second Stop, the skip and
// read-only starts, references refused outside RUNNING and waited for by
// Stop, the fail-stop latch, queueing snapshot deletions, and snapshot ids
// taken by concurrent creations.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/logical/vol_snap_view.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/status.h"
#include "kolm/server/server.h"
#include "kolm/storage/server_controller.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using KOLMVolSnapDelete::SnapDeleteTask;

// The index of the first captured line from `from` on that contains `text`;
// -1 when none does.
int IndexOf(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); i++) {
    if (lines[i].find(text) != std::string::npos) {
      return i;
    }
  }
  return -1;
}

int Count(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}

// Each text found in the lines after the one before it.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  int at = 0;
  for (const std::string& text : texts) {
    const int found = IndexOf(lines, text, at);
    ASSERT_GE(found, 0) << "\"" << text << "\" missing after line " << at;
    at = found + 1;
  }
}

// A 9P server that records what the server asks of it and whether the
// anti-virus scanner still exists when its connections end.
struct FakeP9 {
  std::atomic<int> inits{0};
  std::atomic<int> exits{0};
  std::atomic<bool> scannerAtExit{false};
};

class FakeP9Server : public KOLMServer::P9Server {
 public:
  FakeP9Server(KOLMServer* server, FakeP9* record) : server_(server), record_(record) {}
  TSK_ReturnStatus Init() override {
    record_->inits++;
    return TSK_OK;
  }
  TSK_ReturnStatus Exit() override {
    record_->exits++;
    record_->scannerAtExit = server_->GetAVScanner() != nullptr;
    return TSK_OK;
  }
  void PopulateVolStats(std::vector<P9ConnStat>*) override {}

 private:
  KOLMServer* server_;
  FakeP9* record_;
};

// Counts the stop requests the servers send, and answers the domain-root
// query with `domainRootAnswer` (and `domainRoot`).
class CountingController : public KOLMDefaultServerController {
 public:
  void NotifyServerStop(const ZARNUUID& uuid) override {
    stops++;
    last = uuid;
  }
  TSK_ReturnStatus IsDomainRoot(const ZARNUUID& uuid, bool* root) override {
    domainRootQueries++;
    if (domainRootAnswer == TSK_OK) {
      *root = domainRoot;
    }
    return domainRootAnswer;
  }
  std::atomic<int> stops{0};
  ZARNUUID last;
  std::atomic<int> domainRootQueries{0};
  TSK_ReturnStatus domainRootAnswer = TSK_NOT_FOUND;
  bool domainRoot = false;
};

class ServerLifecycleTest : public FSTest {
 protected:
  void SetUp() override {
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    KOLMServer::SetP9ServerFactory([this](KOLMServer* server) {
      return std::make_unique<FakeP9Server>(server, &p9_);
    });
    // The formatted store, started.
    base_ = param_;
    Restart();
  }
  void TearDown() override {
    KOLMServer::SetP9ServerFactory(nullptr);
    FSTest::TearDown();
  }

  std::string Prefix() const { return std::string("SERVER: ") + server()->GetName() + ": "; }
  // Eight fibers snapshot one volume at once: each gets its own id, 1 to 8.
  void SnapshotConcurrently();

  // A new server on the store with `param` (its directory the store's), the
  // old one stopped; the captured lines of both.
  std::vector<std::string> RestartWith(const KOLMParam& param) {
    LogCapture log;
    p9_.inits = 0;
    Restart(false, param);
    // The old server's 9P server ended in the restart; count the new one's.
    p9_.exits = 0;
    return LogCapture::Lines();
  }

  std::vector<std::string> StopOnFiber() {
    LogCapture log;
    OnFiber([&] { server()->Stop(); });
    return LogCapture::Lines();
  }

  // A volume made through the registry, with snapshots 1 to `snapshots`.
  ZARNUUID VolumeWithSnapshots(const std::string& name, uint64_t snapshots) {
    KOLMVolumeConfig config;
    config.name = name;
    ZARNUUID volume;
    EXPECT_EQ(Fiber([&] { return server()->GetVolLib()->Create(config, &volume); }), TSK_OK);
    VolHandle h;
    EXPECT_EQ(Fiber([&] {
                KOLMVolLocator locator;
                locator.volUUID = volume;
                return server()->GetVolLib()->Open(&locator, &h);
              }),
              TSK_OK);
    for (uint64_t i = 1; i <= snapshots; i++) {
      uint64_t id = 0;
      EXPECT_EQ(Fiber([&] { return h.Snapshot(name + "-s" + std::to_string(i), &id); }), TSK_OK);
      EXPECT_EQ(id, i);
    }
    OnFiber([&] { h.Close(); });
    return volume;
  }

  std::vector<uint64_t> TaskIds(const ZARNUUID& volume) {
    std::vector<uint64_t> ids;
    for (const SnapDeleteTask& t : server()->GetSnapDeleteTasks(volume)) {
      ids.push_back(t.snapId);
    }
    // The requeue after a restart runs beside new deletions: order is not kept.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Whether the catalogue has the snapshot marked for deletion.
  bool Marked(const ZARNUUID& volume, uint64_t snapId) {
    std::set<uint64_t> ids;
    EXPECT_EQ(InVolumeSession(volume_,
                              [&](Session* s) {
                                return KOLMVolume::GetPendingSnapshotsForVolume(s, &volume, &ids);
                              }),
              TSK_OK);
    return ids.count(snapId) != 0;
  }

  // Whether the catalogue still has the snapshot record.
  bool Exists(const ZARNUUID& volume, uint64_t snapId) {
    TSK_ReturnStatus found = TSK_OK;
    EXPECT_EQ(InVolumeSession(volume_,
                              [&](Session* s) {
                                KOLMVolSnapTreeValSnapInfo info;
                                found = KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(
                                    volume, snapId, &info);
                                return TSK_OK;
                              }),
              TSK_OK);
    return found == TSK_OK;
  }
  // Waits (a minute at most) for the background deletion of the snapshot.
  bool WaitDeleted(const ZARNUUID& volume, uint64_t snapId) {
    for (int i = 0; i < 6000 && Exists(volume, snapId); i++) {
      usleep(10000);
    }
    return !Exists(volume, snapId) && TaskIds(volume).empty();
  }

  TSK_ReturnStatus Initiate(const ZARNUUID& volume, uint64_t snapId) {
    return Fiber([&] {
      return server()->InitiateSnapshotDeleteAsync(volume, snapId, ZARNUUID{}, std::nullopt,
                                                   std::nullopt);
    });
  }

  FakeP9 p9_;
  // The fixture's parameters (a restart keeps the ones it was given).
  KOLMParam base_;
};

TEST_F(ServerLifecycleTest, AllocateStartAndStopLogTheirStepsInOrderAndASecondStopFailsNothing) {
  const std::vector<std::string> start = RestartWith(base_);
  ASSERT_EQ(server()->GetState(), KOLMServer::RUNNING);
  const uint32_t bits = server()->GetFeatureBits();
  char featureLine[160];
  snprintf(featureLine, sizeof featureLine,
           "Feature bits: 0x%x, refTreeLite: %d, RdOnly: 0, skipPlog: 0, skipLlog: 0\n", bits,
           (bits & KOLMFeatureRefTreeLite) != 0 ? 1 : 0);
  const std::string p = Prefix();
  // Past the old server's stop.
  const int first = IndexOf(start, p + "init starting.\n");
  ASSERT_GE(first, 0);
  ExpectInOrder({start.begin() + first, start.end()},
                {p + "init starting.\n", p + "init done.\n", p + "starting\n", p + featureLine,
                 p + "state is RUNNING (was INIT).\n", p + "started -- free space: "});
  EXPECT_EQ(p9_.inits.load(), 1);
  // The default volume is the working one, at its root.
  EXPECT_EQ(server()->GetCurrentVolume().volume, volume_);
  EXPECT_EQ(server()->GetCurrentVolume().snapId, 0u);
  EXPECT_EQ(server()->GetWorkDir(), 2u);
  EXPECT_EQ(server()->GetWorkPath(), std::vector<std::string>{"/"});
  EXPECT_NE(server()->GetGarbageCollector(), nullptr);
  checkStore_ = false;  // the store closes below

  const std::vector<std::string> steps = {p + "stopping -- RUNNING\n",
                                          p + "state is STOPPING (was RUNNING).\n",
                                          p + "wait-refcount\n",
                                          p + "stop-9p-conns\n",
                                          p + "stop-async-tasks\n",
                                          p + "stop-llog\n",
                                          p + "stop-plog\n"};
  const std::vector<std::string> stop = StopOnFiber();
  ExpectInOrder(stop, steps);
  EXPECT_EQ(Count(stop, "quiescing"), 0);
  EXPECT_EQ(Count(stop, " failed: "), 0);
  EXPECT_EQ(server()->StopStatus(), TSK_OK);
  EXPECT_EQ(p9_.exits.load(), 1);
  EXPECT_EQ(server()->GetGarbageCollector(), nullptr);
  EXPECT_FALSE(server()->CtxVH().IsOpen());
  EXPECT_EQ(server()->GetCurrentVolume().snapId, KOLMVolContext::kNoWorkSnapId);
  EXPECT_EQ(server()->NumChunkStores(), 0u);
  EXPECT_EQ(server()->NumChunks(), 0u);

  // Again: every step once more, nothing fails.
  std::vector<std::string> again = steps;
  again[0] = p + "stopping -- STOPPING\n";
  again[1] = p + "state is STOPPING (was STOPPING).\n";
  const std::vector<std::string> second = StopOnFiber();
  ExpectInOrder(second, again);
  EXPECT_EQ(Count(second, " failed: "), 0);
  EXPECT_EQ(server()->StopStatus(), TSK_OK);
}

TEST_F(ServerLifecycleTest, TheLiteReferenceModeShowsInTheStartLine) {
  OnFiber([&] { ASSERT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
  const std::vector<std::string> start = RestartWith(base_);
  EXPECT_GE(IndexOf(start, Prefix() + "Feature bits: 0x1, refTreeLite: 1, RdOnly: 0, skipPlog: 0, "
                               "skipLlog: 0\n"),
            0);
}

TEST_F(ServerLifecycleTest, TheScannerGoesAfterTheNinePConnections) {
  KOLMParam param = base_;
  param.enableAVScan = true;
  RestartWith(param);
  ASSERT_NE(server()->GetAVScanner(), nullptr);
  EXPECT_EQ(server()->GetAVScanner()->GetConfig().port, 1344);
  // No user file: the full scan sends nothing and leaves its snapshot, which
  // the stop deletes.
  EXPECT_EQ(Fiber([&] { return server()->GetAVScanner()->StartAVScan(true); }), TSK_OK);
  EXPECT_NE(server()->GetAVScanner()->GetPrevSnapId(), 0u);
  checkStore_ = false;
  StopOnFiber();
  EXPECT_EQ(p9_.exits.load(), 1);
  EXPECT_TRUE(p9_.scannerAtExit.load());
  EXPECT_EQ(server()->GetAVScanner(), nullptr);
}

TEST_F(ServerLifecycleTest, SkipLlogAndReadOnlyStartsLeaveTheirStepsOut) {
  struct Case {
    const char* what;
    bool skipLlog;
    bool readOnly;
    bool workingVolume;
    bool managers;
    bool tasks;
  };
  const Case cases[] = {
      {"plain", false, false, true, true, true},
      {"skipLlog", true, false, false, false, true},
      {"readOnly", false, true, true, true, false},
  };
  // A second volume, so that the plain start has a manager to make.
  VolumeWithSnapshots("other", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KOLMParam param = base_;
    param.skipLlog = c.skipLlog;
    param.readOnly = c.readOnly;
    const std::vector<std::string> lines = RestartWith(param);
    ASSERT_EQ(server()->GetState(), KOLMServer::RUNNING);
    // The 9P server starts in every case.
    EXPECT_EQ(p9_.inits.load(), 1);
    EXPECT_EQ(!server()->GetCurrentVolume().volume.IsNone(), c.workingVolume);
    EXPECT_EQ(!server()->GetVolAliases().empty(), c.workingVolume);
    EXPECT_EQ(!server()->GetSnapDeleteMgrVolumes().empty(), c.managers);
    EXPECT_EQ(server()->GetGarbageCollector() != nullptr, c.tasks);
    char line[128];
    snprintf(line, sizeof line, "RdOnly: %d, skipPlog: 0, skipLlog: %d\n", c.readOnly ? 1 : 0,
             c.skipLlog ? 1 : 0);
    EXPECT_GE(IndexOf(lines, line), 0) << line;
  }
  RestartWith(base_);
}

TEST_F(ServerLifecycleTest, ReferencesAreTakenOnlyWhileRunning) {
  // A server allocated and never started: INIT.
  KOLMServer* made = nullptr;
  ZARNUUID other;
  other.words[0] = 0x51;
  other.words[1] = 0x52;
  ASSERT_EQ(KOLMServer::Allocate(manager_.get(), other, base_, &made), TSK_OK);
  std::unique_ptr<KOLMServer> idle(made);
  EXPECT_EQ(idle->GetState(), KOLMServer::INIT);
  EXPECT_FALSE(idle->IncRefCount());
  EXPECT_EQ(idle->GetRefCount(), 0u);
  // Its stop runs every step and fails nothing.
  {
    LogCapture log;
    OnFiber([&] { idle->Stop(); });
    const std::string p = std::string("SERVER: ") + idle->GetName() + ": ";
    ExpectInOrder(LogCapture::Lines(), {p + "stopping -- INIT\n", p + "wait-refcount\n",
                                        p + "stop-9p-conns\n", p + "stop-async-tasks\n",
                                        p + "stop-llog\n", p + "stop-plog\n"});
    EXPECT_EQ(Count(LogCapture::Lines(), " failed: "), 0);
  }
  OnFiber([&] { idle.reset(); });

  // The running server takes one; once stopping, none.
  ASSERT_EQ(server()->GetState(), KOLMServer::RUNNING);
  ASSERT_TRUE(server()->IncRefCount());
  EXPECT_EQ(server()->GetRefCount(), 1u);
  server()->DecRefCount();
  checkStore_ = false;
  StopOnFiber();
  EXPECT_EQ(server()->GetState(), KOLMServer::STOPPING);
  EXPECT_FALSE(server()->IncRefCount());
  EXPECT_EQ(server()->GetRefCount(), 0u);
}

TEST_F(ServerLifecycleTest, StopWaitsForAHeldReference) {
  ASSERT_TRUE(server()->IncRefCount());
  checkStore_ = false;
  LogCapture log;
  const std::string p = Prefix();
  // Released 2 s after the stop began to wait for it.
  std::thread holder([&] {
    while (IndexOf(LogCapture::Lines(), p + "quiescing\n") < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server()->DecRefCount();
  });
  OnFiber([&] { server()->Stop(); });
  holder.join();
  const std::vector<std::string> lines = LogCapture::Lines();
  ExpectInOrder(lines, {p + "stopping -- RUNNING\n", p + "quiescing\n", p + "refCount = 1 (n=1)\n",
                        p + "took ", p + "wait-refcount\n", p + "stop-9p-conns\n"});
  const int took = IndexOf(lines, p + "took ");
  ASSERT_GE(took, 0);
  const std::string& line = lines[took];
  const std::string tail = " sec to quiesce.\n";
  ASSERT_GE(line.size(), p.size() + 5 + tail.size());
  ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  const std::string seconds =
      line.substr(p.size() + 5, line.size() - tail.size() - p.size() - 5);
  ASSERT_EQ(seconds.find('.'), seconds.size() - 2) << line;  // one decimal
  EXPECT_GE(std::strtod(seconds.c_str(), nullptr), 2.0) << line;
  EXPECT_EQ(server()->GetRefCount(), 0u);
}

TEST(ServerFailStopTest, ConcurrentCallsGiveOneWarningAndOneStopRequest) {
  KOLMManager manager;
  CountingController controller;
  manager.SetServerController(&controller);
  ZARNUUID uuid;
  uuid.words[0] = 3;
  uuid.words[1] = 4;
  LogCapture log;
  KOLMServer server(&manager, KOLMParam(), uuid);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      server.FailStop(TSK_IO_ERROR);
    });
  }
  go = true;
  for (std::thread& t : threads) {
    t.join();
  }
  server.FailStop(TSK_FAILURE);
  EXPECT_FALSE(server.IsHealthy());
  EXPECT_EQ(controller.stops.load(), 1);
  EXPECT_EQ(controller.last, uuid);
  const std::vector<std::string> lines = LogCapture::Lines();
  EXPECT_EQ(Count(lines, std::string("SERVER: ") + server.GetName() +
                             ": server unrecoverable error: " +
                             TSK_ReturnStatusToString(TSK_IO_ERROR) + "\n"),
            1);
  EXPECT_EQ(Count(lines, "server unrecoverable error"), 1);
}

// An upper-layer server shares its store's UUID with the lower server: while
// it is still starting, a fail-stop asks for no stop of that UUID (its starter
// ends it); a plain server still starting asks as before.
TEST(ServerFailStopTest, AnUpperLayerServerStillStartingAsksNoStop) {
  for (const bool upper : {true, false}) {
    SCOPED_TRACE(upper ? "upper" : "plain");
    KOLMManager manager;
    CountingController controller;
    manager.SetServerController(&controller);
    ZARNUUID uuid;
    uuid.words[0] = 5;
    KOLMParam param;
    param.hasLowerFileSys = upper;
    LogCapture log;
    KOLMServer server(&manager, param, uuid);
    server.FailStop(TSK_NOT_FOUND);
    EXPECT_FALSE(server.IsHealthy());
    EXPECT_EQ(controller.stops.load(), upper ? 0 : 1);
    EXPECT_EQ(Count(LogCapture::Lines(), "server unrecoverable error"), 1);
  }
}

// Init on its own: the domain-root query and the lower server of a layered
// one decide, and a failure is Allocate's with its warning.
TEST(ServerInitTest, DiscoveryAndTheLowerServerDecideInit) {
  struct Case {
    const char* what;
    bool zeroUUID;
    bool layered;
    TSK_ReturnStatus answer;
    bool answerRoot;
    TSK_ReturnStatus expected;
    int queries;
    const char* line;  // after "SERVER: <name>: "
  };
  const Case cases[] = {
      {"zero UUID asks nothing", true, false, TSK_IO_ERROR, false, TSK_OK, 0, "init done.\n"},
      {"unknown to discovery", false, false, TSK_NOT_FOUND, true, TSK_OK, 1, "init done.\n"},
      {"domain root", false, false, TSK_OK, true, TSK_OK, 1, "init done (domainRoot).\n"},
      {"discovery fails", false, false, TSK_IO_ERROR, false, TSK_IO_ERROR, 1,
       "Failed to initialize server: "},
      {"no running lower server", false, true, TSK_NOT_FOUND, false, TSK_BAD_PARAM, 0,
       "Init: invalid lower FS uuid 00000000-0000-0009-0000-000000000000\n"},
  };
  TempDir dir;
  KOLMPlatform platform;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KOLMManager manager;
    manager.platform = &platform;
    CountingController controller;
    controller.domainRootAnswer = c.answer;
    controller.domainRoot = c.answerRoot;
    manager.SetServerController(&controller);
    KOLMParam param;
    param.dir = dir.path();
    param.hasLowerFileSys = c.layered;
    param.lowerFileSysUuid.words[0] = uint64_t{9} << 56;
    ZARNUUID uuid;
    if (!c.zeroUUID) {
      uuid.words[0] = 0x77;
    }
    LogCapture log;
    KOLMServer* made = nullptr;
    EXPECT_EQ(KOLMServer::Allocate(&manager, uuid, param, &made), c.expected);
    std::unique_ptr<KOLMServer> server(made);
    EXPECT_EQ(made != nullptr, c.expected == TSK_OK);
    EXPECT_EQ(controller.domainRootQueries.load(), c.queries);
    const std::string p = "SERVER: " + KOLMUUIDToString(uuid) + ": ";
    EXPECT_GE(IndexOf(LogCapture::Lines(), p + c.line), 0) << p + c.line;
    if (server != nullptr) {
      EXPECT_EQ(server->param_.domainRoot, c.answer == TSK_OK && c.answerRoot);
      EXPECT_NE(server->GetVolLib(), nullptr);
      EXPECT_NE(server->GetBackend(), nullptr);
      EXPECT_EQ(server->GetBackendGateway().GetServer(), server.get());
      EXPECT_EQ(server->GetAVScanner(), nullptr);  // enableAVScan is off
      server.reset();
      EXPECT_GE(IndexOf(LogCapture::Lines(), p + "exit done.\n"), 0);
    }
  }
}

TEST_F(ServerLifecycleTest, QueuedDeletionsAreRefusedForTheLiveAndNewestAndRunOtherwise) {
  const ZARNUUID vol = VolumeWithSnapshots("older", 3);
  // Made after the start: no manager until the first deletion.
  EXPECT_FALSE(server()->SnapDeleteMgrRunning(vol));
  const std::string p = Prefix();
  const TSK_ReturnStatus eperm = KOLMWrapErrno(EPERM);
  ASSERT_EQ(eperm, 0x0bad005bu);
  for (uint64_t refused : {uint64_t{0}, uint64_t{3}}) {
    SCOPED_TRACE(refused);
    LogCapture log;
    EXPECT_EQ(Initiate(vol, refused), eperm);
    const std::vector<std::string> lines = LogCapture::Lines();
    EXPECT_EQ(Count(lines, p + KOLMUUIDToString(vol) + "~" + std::to_string(refused) +
                               " InitiateSnapshotDeleteAsync failed: " +
                               TSK_ReturnStatusToString(eperm) + "\n"),
              1);
    // Refused before the registry is asked.
    EXPECT_EQ(Count(lines, "Marking snapshot for delete"), 0);
    EXPECT_FALSE(Marked(vol, refused));
  }
  EXPECT_TRUE(TaskIds(vol).empty());

  // An older one is marked and queued on a manager made for it, which
  // deletes it.
  const uint64_t enqueued = server()->GetSnapDeleteStats().enqueued;
  {
    LogCapture log;
    ASSERT_EQ(Initiate(vol, 1), TSK_OK);
    EXPECT_TRUE(server()->SnapDeleteMgrRunning(vol));
    EXPECT_EQ(server()->GetSnapDeleteStats().enqueued, enqueued + 1);
    EXPECT_TRUE(WaitDeleted(vol, 1));
    EXPECT_EQ(Count(LogCapture::Lines(), "SNAPDEL: " + std::string(server()->GetName()) + ": " +
                                             KOLMUUIDToString(vol) + "~1: took "),
              1);
  }

  // A task restart: the shut-down managers are replaced, and a new deletion
  // runs on the new one.
  ASSERT_EQ(Fiber([&] { return server()->StopAsyncTasks(false); }), TSK_OK);
  EXPECT_FALSE(server()->SnapDeleteMgrRunning(vol));
  EXPECT_FALSE(server()->SnapDeleteMgrRunning(volume_));
  ASSERT_EQ(Fiber([&] { return server()->StartAsyncTasks(); }), TSK_OK);
  EXPECT_TRUE(server()->SnapDeleteMgrRunning(vol));
  EXPECT_TRUE(server()->SnapDeleteMgrRunning(volume_));
  ASSERT_EQ(Initiate(vol, 2), TSK_OK);
  EXPECT_TRUE(WaitDeleted(vol, 2));
  EXPECT_TRUE(Exists(vol, 3));
  // A deleted snapshot is not queued again.
  EXPECT_NE(Initiate(vol, 2), TSK_OK);
  EXPECT_TRUE(TaskIds(vol).empty());

  // Stopping when idle ends the fiber.
  ASSERT_EQ(Fiber([&] { return server()->StopAsyncTasks(true); }), TSK_OK);
  EXPECT_FALSE(server()->SnapDeleteMgrRunning(vol));
  ASSERT_EQ(Fiber([&] { return server()->StartAsyncTasks(); }), TSK_OK);
}

void ServerLifecycleTest::SnapshotConcurrently() {
  const ZARNUUID vol = VolumeWithSnapshots("busy", 0);
  constexpr int kCreators = 8;
  std::vector<VolHandle> handles(kCreators);
  for (VolHandle& h : handles) {
    ASSERT_EQ(Fiber([&] {
                KOLMVolLocator locator;
                locator.volUUID = vol;
                return server()->GetVolLib()->Open(&locator, &h);
              }),
              TSK_OK);
  }
  std::vector<uint64_t> ids(kCreators, 0);
  std::vector<TSK_ReturnStatus> statuses(kCreators, TSK_FAILURE);
  std::atomic<int> ready{0};
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < kCreators; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1 + i % 7,
        [&, i] {
          ready++;
          while (ready.load() < kCreators) {
            KOLMFiber::Yield();
          }
          statuses[i] = handles[i].Snapshot("c" + std::to_string(i), &ids[i]);
        },
        "creator"));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  std::set<uint64_t> distinct;
  for (int i = 0; i < kCreators; i++) {
    EXPECT_EQ(statuses[i], TSK_OK) << i;
    distinct.insert(ids[i]);
  }
  std::set<uint64_t> expected;
  for (uint64_t id = 1; id <= kCreators; id++) {
    expected.insert(id);
  }
  EXPECT_EQ(distinct, expected);
  EXPECT_EQ(server()->GetHighestSnapId(vol), static_cast<uint64_t>(kCreators));
  OnFiber([&] {
    for (VolHandle& h : handles) {
      h.Close();
    }
  });
}

TEST_F(ServerLifecycleTest, ConcurrentSnapshotsOfAVolumeGetDistinctIds) { SnapshotConcurrently(); }

// With the write-back beside the group commits: each snapshot's flush in the leader's place
// waits for a background write-back that the write-back fiber runs without the place.
class ServerLifecycleBackgroundTest : public ServerLifecycleTest {
 protected:
  KOLMParam StoreParam() const override {
    KOLMParam p = ServerLifecycleTest::StoreParam();
    p.backgroundWriteBack = true;
    return p;
  }
};

TEST_F(ServerLifecycleBackgroundTest, ConcurrentSnapshotsOfAVolumeGetDistinctIds) {
  SnapshotConcurrently();
}

}  // namespace
