// The collector of unlinked objects: the unsafe delay at start (on a test
// clock, through the server's background tasks), open objects skipped and
// reported, directories after their entries, large files truncated first,
// pending attribute values, the skipped report's bound, every volume
// collected, and the count check and delete as one step. Objects reach
// "unlinked" as a client's unlink does: renamed there under their id. The
// fixture's volume serves as the management volume; the collected volumes
// are made through the catalogue, and each is checked at the end.

#include "kolm/volume/garbage_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/clock.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/volume/vol_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

constexpr uint32_t kDirMode = 040755;
constexpr uint32_t kFileMode = 0100644;
constexpr uint16_t kNoTag = 0xffff;
constexpr int64_t kNsPerSec = 1000000000;
const ZARNUUID kNoClient{};

using GC = KOLMGarbageCollector;

class GarbageCollectorTest : public VolRegistryTest {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    steady_ = server()->GetCreationTime();
    wall_ = KOLMGetTimeSec();
    vol_ = NewVolume("gc-a");
    ASSERT_EQ(Open(vol_, &h_), TSK_OK);
  }

  void CloseHandles() override {
    EXPECT_EQ(server()->StopAsyncTasks(false), TSK_OK);
    gc_.reset();
    h_.Close();
    h2_.Close();
  }
  void TearDown() override {
    if (lib_ != nullptr) {
      // The handles closed, the fixture's consistency check covers every volume.
      OnFiber([&] { CloseHandles(); });
    }
    VolRegistryTest::TearDown();
  }

  ZARNUUID NewVolume(const std::string& name) {
    KOLMVolumeConfig c;
    c.name = name;
    ZARNUUID v;
    uint64_t inode = 0;
    EXPECT_EQ(Fiber([&] { return KOLMVolume::CreateVolume(server(), c, &v, &inode); }), TSK_OK);
    volumes_.push_back(v);
    return v;
  }
  TSK_ReturnStatus Open(const ZARNUUID& v, VolHandle* handle) {
    return VolRegistryTest::Open(v, 0, handle);
  }

  // The test clocks: steady from the server's start, wall from now.
  GC::Clock TestClock() {
    GC::Clock c;
    c.steadyNow = [this] { return steady_.load(); };
    c.wallNowSec = [this] { return wall_.load(); };
    return c;
  }
  // A collector that is driven by RunPass, not started.
  GC& Collector() {
    if (gc_ == nullptr) {
      GC::Env env;
      env.clock = TestClock();
      env.startTime = server()->GetCreationTime();
      env.isRunning = [] { return true; };
      gc_ = std::make_unique<GC>(server(), std::move(env));
    }
    return *gc_;
  }
  void Pass() {
    GC& gc = Collector();
    OnFiber([&] { gc.RunPass(); });
  }

  uint64_t MkDir(VolHandle& h, uint64_t parent, const char* name) {
    uint64_t id = 0, ino = 0;
    EXPECT_EQ(Fiber([&] {
                return h.CreateDir(parent, name, 0, 0, kDirMode, kNoClient, false, kNoTag, &id,
                                   &ino);
              }),
              TSK_OK)
        << name;
    return id;
  }
  uint64_t MkFile(VolHandle& h, uint64_t parent, const char* name, uint64_t size = 0) {
    uint64_t id = 0, ino = 0;
    EXPECT_EQ(Fiber([&] {
                return h.CreateFile(parent, name, 0, 0, kFileMode, kNoClient, false, kNoTag, &id,
                                    &ino);
              }),
              TSK_OK)
        << name;
    if (size != 0) {
      // One byte at the end: the size without writing every block.
      char last = 'z';
      KOLMFileIOInfo io;
      io.offset = size - 1;
      io.length = 1;
      io.buffer = &last;
      EXPECT_EQ(Fiber([&] { return h.Write(id, &io, false, false); }), TSK_OK) << name;
    }
    return id;
  }
  // As a client's unlink does: the entry moves into "unlinked" under the id.
  void Unlink(VolHandle& h, uint64_t dir, const char* name, uint64_t id) {
    EXPECT_EQ(Fiber([&] {
                return h.Rename(dir, name, KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(id).c_str(),
                                kNoClient, false, kNoTag);
              }),
              TSK_OK)
        << name;
  }
  // Whether `dir` has an entry `name`.
  bool Has(VolHandle& h, uint64_t dir, const std::string& name) {
    uint64_t id = 0;
    uint32_t type = 0;
    return Fiber([&] {
             return h.Lookup(dir, name.c_str(), kNoClient, false, kNoTag, &id, &type);
           }) == TSK_OK;
  }
  bool InUnlinked(VolHandle& h, uint64_t id) {
    return Has(h, KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(id));
  }
  bool Exists(VolHandle& h, uint64_t id) {
    P9ObjectAttr attr{};
    KOLMObjType type{};
    uint64_t ino = 0;
    return Fiber([&] { return h.GetAttr(id, &attr, &type, &ino); }) == TSK_OK;
  }
  // The names in "unlinked" but "." and "..".
  std::vector<std::string> UnlinkedNames(VolHandle& h) {
    std::vector<std::string> names;
    auto reply = std::make_unique<P9CmdRReaddir>();
    uint64_t cookie = 0;
    for (;;) {
      EXPECT_EQ(Fiber([&] {
                  return h.Readdir(KOLM_UNLINKED_DIR_OBJ_ID, cookie, GC::kReaddirBytes,
                                   reply.get());
                }),
                TSK_OK);
      if (reply->numEntries == 0) {
        return names;
      }
      for (uint32_t i = 0; i < reply->numEntries; i++) {
        const std::string name = reply->entries[i].name;
        cookie = reply->entries[i].offset;
        if (name != "." && name != "..") {
          names.push_back(name);
        }
      }
    }
  }
  static std::string LogWith(const std::string& text) {
    for (const std::string& line : LogCapture::Lines()) {
      if (line.find(text) != std::string::npos) {
        return line;
      }
    }
    return "";
  }

  ZARNUUID vol_;
  VolHandle h_;
  VolHandle h2_;
  std::vector<ZARNUUID> volumes_;
  std::unique_ptr<GC> gc_;
  std::atomic<KOLMClock::time_point> steady_{0};
  std::atomic<uint64_t> wall_{0};
};

TEST_F(GarbageCollectorTest, NothingGoesInTheServersFirstUnsafeDelayThenTheFirstPassCollects) {
  ASSERT_EQ(server()->param_.unsafeDelInterval, 300u);
  const uint64_t f = MkFile(h_, KOLM_ROOT_OBJ_ID, "f");
  Unlink(h_, KOLM_ROOT_OBJ_ID, "f", f);
  ASSERT_TRUE(InUnlinked(h_, f));

  // A started server, whose collector counts from the server's creation.
  OnFiber([&] { h_.Close(); });
  const KOLMClock::time_point before = KOLMGetTimeSteady();
  Restart();
  ASSERT_EQ(server()->GetState(), KOLMServer::RUNNING);
  ASSERT_GE(server()->GetCreationTime(), before);
  ASSERT_LE(server()->GetCreationTime(), KOLMGetTimeSteady());
  lib_ = server()->GetVolLib();
  ASSERT_EQ(Open(vol_, &h_), TSK_OK);
  ASSERT_TRUE(InUnlinked(h_, f));
  steady_ = server()->GetCreationTime();

  // The start's collector, on the steady clock, makes way for one on the
  // test's clock.
  ASSERT_NE(server()->GetGarbageCollector(), nullptr);
  ASSERT_EQ(Fiber([&] { return server()->StopAsyncTasks(false); }), TSK_OK);
  LogCapture log;
  server()->SetGCClock(TestClock());
  ASSERT_EQ(Fiber([&] { return server()->StartAsyncTasks(); }), TSK_OK);
  GC* gc = server()->GetGarbageCollector();
  ASSERT_NE(gc, nullptr);
  // Started twice: still the one collector.
  ASSERT_EQ(Fiber([&] { return server()->StartAsyncTasks(); }), TSK_OK);
  ASSERT_EQ(server()->GetGarbageCollector(), gc);

  // Each wait ends at a pass too, so that an early pass fails rather than hangs.
  uint64_t checks = 0;
  uint64_t passesSeen = 0;
  gc->WaitFor([&](GC::State state, uint64_t passes, uint64_t delayChecks) {
    checks = delayChecks;
    passesSeen = passes;
    return passes != 0 || (state == GC::State::kWaitingForDelay && delayChecks >= 1);
  });
  ASSERT_EQ(passesSeen, 0u) << "a pass at once";
  // Each step of the clock is looked at, and up to 299 s nothing runs.
  for (const int64_t at : {1, 150, 299}) {
    steady_ = server()->GetCreationTime() + at * kNsPerSec;
    gc->Kick();
    const uint64_t before = checks;
    gc->WaitFor([&](GC::State state, uint64_t passes, uint64_t delayChecks) {
      checks = delayChecks;
      passesSeen = passes;
      return passes != 0 || (state == GC::State::kWaitingForDelay && delayChecks > before);
    });
    ASSERT_EQ(passesSeen, 0u) << "a pass at " << at << " s";
    EXPECT_TRUE(InUnlinked(h_, f)) << at << " s";
  }
  steady_ = server()->GetCreationTime() + 300 * kNsPerSec;
  gc->Kick();
  gc->WaitFor([](GC::State, uint64_t passes, uint64_t) { return passes >= 1; });
  EXPECT_FALSE(InUnlinked(h_, f));
  EXPECT_FALSE(Exists(h_, f));

  ASSERT_EQ(Fiber([&] { return server()->StopAsyncTasks(true); }), TSK_OK);
  EXPECT_EQ(server()->GetGarbageCollector(), nullptr);
  EXPECT_EQ(Fiber([&] { return server()->StopAsyncTasks(false); }), TSK_OK);
  EXPECT_NE(LogWith("[GC] Started [interval=120 sec, unsafeDelay=300 sec]"), "");
  EXPECT_NE(LogWith("[GC] ReportStat: reportIntervalSec = 0, numEnqueuedObjs = 1, "
                    "numDeletedObjs = 1, numDeletedBytes = 0, numSkippedObjs = 0, errCount = 0"),
            "");
  EXPECT_NE(LogWith("[GC] Finished"), "");
}

TEST_F(GarbageCollectorTest, StopOfACollectorNeverStartedReturns) {
  GC& gc = Collector();
  OnFiber([&] { gc.Stop(); });
  EXPECT_EQ(gc.ShouldStop(), false);
  gc_.reset();
  EXPECT_EQ(Fiber([&] { return server()->StopAsyncTasks(false); }), TSK_OK);
}

TEST_F(GarbageCollectorTest, AnOpenFileIsSkippedAndReportedThenDeletedAfterItsClose) {
  const uint64_t f = MkFile(h_, KOLM_ROOT_OBJ_ID, "open");
  const uint64_t g = MkFile(h_, KOLM_ROOT_OBJ_ID, "closed", 100);
  // Two fids, one of them with a second object id of its own.
  ASSERT_EQ(h_.IncObjRefCount(f, 0), TSK_OK);
  ASSERT_EQ(h_.IncObjRefCount(f, 9999), TSK_OK);
  Unlink(h_, KOLM_ROOT_OBJ_ID, "open", f);
  Unlink(h_, KOLM_ROOT_OBJ_ID, "closed", g);

  Pass();
  EXPECT_TRUE(InUnlinked(h_, f));
  EXPECT_FALSE(InUnlinked(h_, g));
  ASSERT_EQ(Collector().SkippedObjs().size(), 1u);
  EXPECT_EQ(Collector().SkippedObjs().at(f), 2);
  {
    LogCapture log;
    Collector().ReportStat(600);
    EXPECT_NE(LogWith("reportIntervalSec = 600, numEnqueuedObjs = 1, numDeletedObjs = 1, "
                      "numDeletedBytes = 100, numSkippedObjs = 1, errCount = 0"),
              "");
    EXPECT_EQ(LogWith("[GC] ReportStat: skippedObjs = "),
              "SERVER: " + std::string(server()->GetName()) + ": [GC] ReportStat: skippedObjs = {" +
                  std::to_string(f) + " (2)}\n");
  }
  // Still open after one close.
  h_.DecObjRefCount(f, 9999);
  Pass();
  EXPECT_TRUE(InUnlinked(h_, f));
  EXPECT_EQ(Collector().SkippedObjs().at(f), 1);

  h_.DecObjRefCount(f, 0);
  Pass();
  EXPECT_FALSE(InUnlinked(h_, f));
  EXPECT_FALSE(Exists(h_, f));
  EXPECT_TRUE(Collector().SkippedObjs().empty());
  EXPECT_EQ(Collector().TotalStats().numDeletedObjs, 2u);
  EXPECT_EQ(Collector().TotalStats().errCount, 0u);
  EXPECT_TRUE(UnlinkedNames(h_).empty());
}

TEST_F(GarbageCollectorTest, ADirectoryGoesAfterItsEntriesAndNotWhileOneOfThemStays) {
  // d/{f1, held, e/{f2}}
  const uint64_t d = MkDir(h_, KOLM_ROOT_OBJ_ID, "d");
  const uint64_t f1 = MkFile(h_, d, "f1");
  const uint64_t held = MkFile(h_, d, "held");
  const uint64_t e = MkDir(h_, d, "e");
  const uint64_t f2 = MkFile(h_, e, "f2");
  ASSERT_EQ(h_.IncObjRefCount(held, 0), TSK_OK);
  Unlink(h_, KOLM_ROOT_OBJ_ID, "d", d);

  std::vector<uint64_t> order;
  Collector().SetTestHook([&](GC::HookPoint point, VolHandle*, const KOLMUnlinkObjInfo& entry) {
    if (point == GC::HookPoint::kMarked) {
      order.push_back(entry.objId);
    }
  });
  Pass();
  // f2 before e, f1 in its place in d's order; neither the held file nor d.
  ASSERT_EQ(order.size(), 3u);
  const auto at = [&](uint64_t id) { return std::find(order.begin(), order.end(), id); };
  EXPECT_NE(at(f1), order.end());
  EXPECT_NE(at(e), order.end());
  EXPECT_EQ(at(f2) + 1, at(e));
  EXPECT_TRUE(InUnlinked(h_, d));
  EXPECT_TRUE(Has(h_, d, "held"));
  EXPECT_FALSE(Has(h_, d, "e"));
  EXPECT_FALSE(Has(h_, d, "f1"));
  EXPECT_EQ(Collector().TotalStats().errCount, 0u);

  // Passes while it stays change nothing.
  order.clear();
  Pass();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(InUnlinked(h_, d));

  h_.DecObjRefCount(held, 0);
  order.clear();
  Pass();
  EXPECT_EQ(order, (std::vector<uint64_t>{held, d}));
  EXPECT_FALSE(Exists(h_, d));
  EXPECT_TRUE(UnlinkedNames(h_).empty());
  EXPECT_EQ(Collector().TotalStats().numDeletedObjs, 5u);
  EXPECT_EQ(Collector().TotalStats().errCount, 0u);
}

TEST_F(GarbageCollectorTest, AFullQueueIsDeletedAndTheWalkGoesOnWhereItStopped) {
  server()->param_.gcMaxQueueSize = 2;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 7; i++) {
    const std::string name = "f" + std::to_string(i);
    ids.push_back(MkFile(h_, KOLM_ROOT_OBJ_ID, name.c_str()));
    Unlink(h_, KOLM_ROOT_OBJ_ID, name.c_str(), ids.back());
  }
  const uint64_t d = MkDir(h_, KOLM_ROOT_OBJ_ID, "d");
  for (int i = 0; i < 3; i++) {
    const std::string name = "g" + std::to_string(i);
    ids.push_back(MkFile(h_, d, name.c_str()));
  }
  Unlink(h_, KOLM_ROOT_OBJ_ID, "d", d);
  ids.push_back(d);

  std::vector<uint64_t> order;
  Collector().SetTestHook([&](GC::HookPoint point, VolHandle*, const KOLMUnlinkObjInfo& entry) {
    if (point == GC::HookPoint::kMarked) {
      order.push_back(entry.objId);
    }
  });
  Pass();
  // One pass, in batches of two: each object once, d after its entries.
  EXPECT_EQ(order.size(), ids.size());
  for (const uint64_t id : ids) {
    EXPECT_EQ(std::count(order.begin(), order.end(), id), 1) << id;
    EXPECT_FALSE(Exists(h_, id)) << id;
  }
  const auto at = [&](uint64_t id) { return std::find(order.begin(), order.end(), id); };
  for (size_t i = 7; i < 10; i++) {
    EXPECT_LT(at(ids[i]), at(d));
  }
  EXPECT_TRUE(UnlinkedNames(h_).empty());
  EXPECT_EQ(Collector().TotalStats().numEnqueuedObjs, ids.size());
  EXPECT_EQ(Collector().TotalStats().errCount, 0u);
}

TEST_F(GarbageCollectorTest, FilesAboveFourMiBAreTruncatedBeforeTheirDelete) {
  struct Case {
    uint64_t size;
    uint64_t sizeAtDelete;
  };
  const Case cases[] = {
      {5ull << 20, 0},
      {4ull << 20, 4ull << 20},
      {(4ull << 20) + 1, 0},
      {1, 1},
  };
  std::vector<uint64_t> ids;
  uint64_t bytes = 0;
  uint64_t largest = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(c.size);
    ids.push_back(MkFile(h_, KOLM_ROOT_OBJ_ID, name.c_str(), c.size));
    Unlink(h_, KOLM_ROOT_OBJ_ID, name.c_str(), ids.back());
    bytes += c.size;
    largest = std::max(largest, c.size);
  }
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // id, size just before the delete
  Collector().SetTestHook([&](GC::HookPoint point, VolHandle* h, const KOLMUnlinkObjInfo& entry) {
    if (point == GC::HookPoint::kBeforeDelete) {
      P9ObjectAttr attr{};
      KOLMObjType type{};
      uint64_t ino = 0;
      EXPECT_EQ(h->GetAttr(entry.objId, &attr, &type, &ino), TSK_OK);
      const uint64_t size = attr.size;  // a packed field: copied, not bound
      seen.emplace_back(entry.objId, size);
    }
  });
  Pass();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    bool found = false;
    for (const auto& [id, size] : seen) {
      if (id == ids[i]) {
        found = true;
        EXPECT_EQ(size, cases[i].sizeAtDelete) << "size " << cases[i].size;
      }
    }
    EXPECT_TRUE(found) << "size " << cases[i].size;
    EXPECT_FALSE(Exists(h_, ids[i])) << "size " << cases[i].size;
  }
  // The sizes they had count as deleted.
  EXPECT_EQ(Collector().TotalStats().numDeletedBytes, bytes);
  EXPECT_EQ(Collector().MaxDeletedObjSize(), largest);
}

TEST_F(GarbageCollectorTest, AHeldPendingValueStaysAndAnAbandonedOneGoesAfterTheUnsafeDelay) {
  const uint64_t owner = MkFile(h_, KOLM_ROOT_OBJ_ID, "owner");
  uint64_t held = 0, abandoned = 0, ino = 0;
  char value[] = "value";
  for (uint64_t* data : {&held, &abandoned}) {
    const std::string name = data == &held ? "user.held" : "user.abandoned";
    ASSERT_EQ(Fiber([&] {
                return h_.XattrCreate(owner, name.c_str(), 0, 5, kNoClient, false, kNoTag, data,
                                      &ino);
              }),
              TSK_OK);
    KOLMFileIOInfo io;
    io.length = 5;
    io.buffer = value;
    ASSERT_EQ(Fiber([&] { return h_.XattrWrite(owner, *data, &io); }), TSK_OK);
  }
  // The fid of the first still writes it.
  ASSERT_EQ(h_.IncObjRefCount(held, 0), TSK_OK);
  const std::string heldName = std::to_string(held) + "x";
  const std::string abandonedName = std::to_string(abandoned) + "x";
  ASSERT_TRUE(Has(h_, KOLM_UNLINKED_DIR_OBJ_ID, heldName));
  ASSERT_TRUE(Has(h_, KOLM_UNLINKED_DIR_OBJ_ID, abandonedName));

  // Young: both stay.
  wall_ = KOLMGetTimeSec() + 10;
  Pass();
  EXPECT_TRUE(Has(h_, KOLM_UNLINKED_DIR_OBJ_ID, heldName));
  EXPECT_TRUE(Has(h_, KOLM_UNLINKED_DIR_OBJ_ID, abandonedName));
  EXPECT_EQ(Collector().TotalStats().numEnqueuedObjs, 0u);

  // Past the unsafe delay: only the one no fid holds.
  wall_ = KOLMGetTimeSec() + 301;
  Pass();
  EXPECT_TRUE(Has(h_, KOLM_UNLINKED_DIR_OBJ_ID, heldName));
  EXPECT_FALSE(Has(h_, KOLM_UNLINKED_DIR_OBJ_ID, abandonedName));
  EXPECT_FALSE(Exists(h_, abandoned));
  EXPECT_EQ(Collector().SkippedObjs().count(held), 1u);

  h_.DecObjRefCount(held, 0);
  Pass();
  EXPECT_FALSE(Exists(h_, held));
  EXPECT_TRUE(UnlinkedNames(h_).empty());
  EXPECT_EQ(Collector().TotalStats().errCount, 0u);
}

TEST_F(GarbageCollectorTest, TheSkippedReportIsBoundedAtAThousand) {
  struct Case {
    uint64_t skips;  // objects 20.. skipped with count id % 3 + 1
    const char* count;
    const char* tail;
  };
  const Case cases[] = {
      {2, "numSkippedObjs = 2,", "{20 (3), 21 (1)}\n"},
      {999, "numSkippedObjs = 999,", "1018 (2)}\n"},
      {1000, "numSkippedObjs = 1000+,", "1019 (3), ...}\n"},
      {1500, "numSkippedObjs = 1000+,", "1019 (3), ...}\n"},
  };
  for (const Case& c : cases) {
    GC& gc = Collector();
    for (uint64_t i = 0; i < c.skips; i++) {
      gc.SkipObj(20 + i, static_cast<int32_t>((20 + i) % 3 + 1));
    }
    // An update of one present: its count changes, no entry is added.
    gc.SkipObj(20, 3);
    LogCapture log;
    gc.ReportStat(60);
    EXPECT_NE(LogWith(c.count), "") << c.skips;
    const std::string list = LogWith("skippedObjs = {");
    ASSERT_GE(list.size(), std::string(c.tail).size()) << c.skips;
    EXPECT_EQ(list.substr(list.size() - std::string(c.tail).size()), c.tail) << c.skips;
    EXPECT_EQ(list.find(" 1020 ("), std::string::npos) << "past the bound: " << c.skips;
    // A report starts a new period.
    EXPECT_TRUE(gc.SkippedObjs().empty());
  }
}

TEST_F(GarbageCollectorTest, EveryVolumeIsCollectedWithAHandleOfItsOwn) {
  const ZARNUUID other = NewVolume("gc-b");
  ASSERT_EQ(Open(other, &h2_), TSK_OK);
  const uint64_t a = MkFile(h_, KOLM_ROOT_OBJ_ID, "a");
  const uint64_t b = MkFile(h2_, KOLM_ROOT_OBJ_ID, "b");
  Unlink(h_, KOLM_ROOT_OBJ_ID, "a", a);
  Unlink(h2_, KOLM_ROOT_OBJ_ID, "b", b);
  // A fid on the other volume's b keeps b only, whatever the ids.
  ASSERT_EQ(h2_.IncObjRefCount(b, 0), TSK_OK);

  std::vector<ZARNUUID> seen;
  Collector().SetTestHook([&](GC::HookPoint point, VolHandle* h, const KOLMUnlinkObjInfo&) {
    if (point == GC::HookPoint::kMarked) {
      seen.push_back(h->Volume());
    }
  });
  Pass();
  EXPECT_FALSE(InUnlinked(h_, a));
  EXPECT_TRUE(InUnlinked(h2_, b));
  EXPECT_EQ(seen, std::vector<ZARNUUID>{vol_});
  h2_.DecObjRefCount(b, 0);
  Pass();
  EXPECT_FALSE(InUnlinked(h2_, b));
  EXPECT_FALSE(Exists(h2_, b));
  EXPECT_EQ(seen, (std::vector<ZARNUUID>{vol_, other}));
  // Only the test's own handles stay open.
  EXPECT_EQ(lib_->VolumeRefCount(vol_), 1);
  EXPECT_EQ(lib_->VolumeRefCount(other), 1);
  EXPECT_EQ(lib_->VolumeRefCount(server()->GetMgmtVolUUID()), 0);
}

TEST_F(GarbageCollectorTest, AVolumeThatDoesNotOpenIsLeftForTheNextPass) {
  const ZARNUUID other = NewVolume("gc-b");
  ASSERT_EQ(Open(other, &h2_), TSK_OK);
  const uint64_t a = MkFile(h_, KOLM_ROOT_OBJ_ID, "a");
  const uint64_t b = MkFile(h2_, KOLM_ROOT_OBJ_ID, "b");
  Unlink(h_, KOLM_ROOT_OBJ_ID, "a", a);
  Unlink(h2_, KOLM_ROOT_OBJ_ID, "b", b);
  // Opens of the other volume's live snapshot are refused meanwhile.
  const auto mark = [&](bool on) {
    VolSnapDesc* snap = h2_.GetSnapDesc();
    KOLMMutexGuard guard(snap->GetVolDesc()->Mutex());
    snap->SetMarkedForDelete(on);
  };
  mark(true);
  {
    LogCapture log;
    Pass();
    EXPECT_NE(LogWith("[GC] Failed to open volume or snapshot: "), "");
  }
  EXPECT_FALSE(InUnlinked(h_, a));
  mark(false);
  EXPECT_TRUE(InUnlinked(h2_, b));
  Pass();
  EXPECT_FALSE(InUnlinked(h2_, b));
  EXPECT_FALSE(Exists(h2_, b));
  EXPECT_EQ(Collector().TotalStats().numDeletedObjs, 2u);
}

TEST_F(GarbageCollectorTest, AnOpenBetweenTheCountCheckAndTheDeleteIsNeverDeleted) {
  struct Case {
    GC::HookPoint at;
    TSK_ReturnStatus open;  // the open's answer there
    bool deleted;
  };
  const Case cases[] = {
      // Queued with no fid, opened before the delete: the delete's own check sees it.
      {GC::HookPoint::kBeforeMark, TSK_OK, false},
      // Once marked, an open is refused until the delete has ended.
      {GC::HookPoint::kMarked, TSK_NO_SNAPSHOT, true},
      {GC::HookPoint::kBeforeDelete, TSK_NO_SNAPSHOT, true},
  };
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(static_cast<int>(c.at));
    const uint64_t f = MkFile(h_, KOLM_ROOT_OBJ_ID, name.c_str(), 10);
    Unlink(h_, KOLM_ROOT_OBJ_ID, name.c_str(), f);
    int opens = 0;
    Collector().SetTestHook([&](GC::HookPoint point, VolHandle*, const KOLMUnlinkObjInfo& entry) {
      if (point == c.at && entry.objId == f) {
        opens++;
        // The second object id of a fid is refused as well.
        EXPECT_EQ(h_.IncObjRefCount(20000, f), c.open);
        EXPECT_EQ(h_.GetObjRefCount(20000), c.open == TSK_OK ? 1u : 0u);
        if (c.open == TSK_OK) {
          h_.DecObjRefCount(20000, 0);
        }
      }
    });
    Pass();
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(Exists(h_, f), !c.deleted) << name;
    EXPECT_EQ(InUnlinked(h_, f), !c.deleted) << name;
    // The mark ends with the delete.
    EXPECT_EQ(h_.IncObjRefCount(f, 0), TSK_OK);
    EXPECT_EQ(h_.GetObjRefCount(f), c.open == TSK_OK ? 2u : 1u);
    h_.DecObjRefCount(f, 0);
    if (!c.deleted) {
      EXPECT_EQ(Collector().SkippedObjs().at(f), 1);
      h_.DecObjRefCount(f, 0);
      Collector().SetTestHook(nullptr);
      Pass();
      EXPECT_FALSE(Exists(h_, f)) << name;
    }
    Collector().SetTestHook(nullptr);
  }
  EXPECT_TRUE(UnlinkedNames(h_).empty());
  EXPECT_EQ(Collector().TotalStats().errCount, 0u);
}

}  // namespace
