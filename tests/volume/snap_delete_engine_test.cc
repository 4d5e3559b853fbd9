// Snapshot deletion through the engine and the per-volume manager. Scenarios run in both
// reference modes against a model of every tree's bytes: after every deletion the store
// check (nothing forgiven) is clean, every remaining tree reads its model, and the data
// store's free count grows by exactly the blocks no remaining tree holds. Then the manager
// (queue order, permits, both shutdowns, the checkpoint, a stopped deletion resumed) and
// failures (a failed batch, refused deletions).

#include "kolm/volume/snap_delete_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/process_context.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/undo_trees.h"
#include "kolm/volume/snap_delete_mgr.h"
#include "tests/fs/fs_check.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/support/capture_stream.h"
#include "tests/volume/vol_fixture.h"

namespace {

using KOLMVolSnapDelete::SnapDeleteMgr;
using KOLMVolSnapDelete::SnapshotDeleteEngine;
using SnapInfo = KOLMVolSnapTreeValSnapInfo;
using Files = std::map<std::string, std::string>;
using UndoKey = KOLMRootUndoTreeKey;
using UndoVal = KOLMRootUndoTreeVal;
using UndoRecords = std::vector<std::pair<UndoKey, UndoVal>>;

constexpr uint16_t kNoTag = 0xffff;
constexpr uint64_t kBlk = 4096;
constexpr uint64_t kCkptSeq = SnapDeleteMgr::kCheckpointSeq;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}
std::string Name(int f) { return "f" + std::to_string(f); }
KOLMFileSysTreeKey FileKey(uint64_t obj, uint64_t blk) {
  return KOLMFileSysTreeKey::Make(obj, KEY_FILE, blk);
}

// ---- the scenario table ----

enum Op {
  kWrite,      // file a: kib KiB at offset b KiB
  kSmall,      // file a: 100 bytes, embedded
  kSnap,       // a snapshot of the live volume
  kDelete,     // snapshot a (in the order taken) through the registry
  kQueue,      // the same through the volume's manager
  kCloneVol,   // a new volume of snapshot a (-1: of the live volume)
  kCloneFile,  // file b a clone of file a
  kRemove,     // file a
  kDeleteVol,  // the volume
};
struct Step {
  Op op;
  int vol, a, b, kib;
};
Step W(int v, int f, int offKiB, int kib) { return {kWrite, v, f, offKiB, kib}; }
Step E(int v, int f) { return {kSmall, v, f, 0, 0}; }
Step S(int v) { return {kSnap, v, 0, 0, 0}; }
Step D(int v, int snap) { return {kDelete, v, snap, 0, 0}; }
Step Q(int v, int snap) { return {kQueue, v, snap, 0, 0}; }
Step CV(int v, int snap) { return {kCloneVol, v, snap, 0, 0}; }
Step CF(int v, int src, int dst) { return {kCloneFile, v, src, dst, 0}; }
Step R(int v, int f) { return {kRemove, v, f, 0, 0}; }
Step X(int v) { return {kDeleteVol, v, 0, 0, 0}; }

struct Row {
  const char* name;
  std::vector<Step> steps;
  bool exactSummary;  // the summary's blksFreed is the bitmap's (no file clones)
  // Two live trees go on sharing blocks after the snapshot between them went: in the lite
  // mode one place holds one count, and when both overwrite or remove a block neither gives
  // it back (kept, never freed while held: the store check's lite forgiveness applies).
  bool liveTreesShare = false;
};

// Five snapshots with writes between, deleted in a random order (fixed seed), every other
// one queued unless it is the newest.
std::vector<Step> RandomOrder() {
  std::vector<Step> steps = {W(0, 0, 0, 256), W(0, 1, 0, 192), W(0, 2, 0, 64)};
  std::mt19937 rng(20240607);
  for (int i = 0; i < 5; i++) {
    steps.push_back(S(0));
    steps.push_back(W(0, static_cast<int>(rng() % 3), static_cast<int>(rng() % 40) * 4, 4 + 3 * i));
  }
  std::vector<int> order = {0, 1, 2, 3, 4};
  std::shuffle(order.begin(), order.end(), rng);
  std::set<int> left(order.begin(), order.end());
  for (size_t i = 0; i < order.size(); i++) {
    const bool newest = order[i] == *left.rbegin();
    steps.push_back(i % 2 == 1 && !newest ? Q(0, order[i]) : D(0, order[i]));
    left.erase(order[i]);
    steps.push_back(W(0, static_cast<int>(rng() % 3), static_cast<int>(rng() % 60), 9));
  }
  return steps;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"MiddleOldestNewest",
       {W(0, 0, 0, 320), W(0, 1, 0, 128), S(0), W(0, 0, 64, 64), S(0), W(0, 1, 10, 30), S(0),
        W(0, 0, 200, 100), D(0, 1), W(0, 1, 0, 8), Q(0, 0), W(0, 0, 0, 16), D(0, 2),
        W(0, 0, 300, 40)},
       true},
      {"RandomOrder", RandomOrder(), true},
      {"CloneVolumes",
       {W(0, 0, 0, 256), W(0, 1, 0, 96), S(0), W(0, 0, 0, 64), CV(0, 0), CV(0, -1), W(0, 1, 32, 32),
        W(1, 0, 100, 20), D(0, 0), W(2, 0, 0, 40), X(0), W(1, 1, 0, 96), W(2, 0, 200, 56), X(1),
        W(2, 1, 0, 8), X(2)},
       true, true},
      // After the snapshot's deletion both live trees hold its blocks; the clone goes first.
      {"ACloneOfASnapshotDeletedBeforeItsOrigin",
       {W(0, 0, 0, 64), S(0), CV(0, 0), D(0, 0), X(1)},
       true},
      {"FileClones",
       {W(0, 0, 0, 256), CF(0, 0, 1), S(0), CF(0, 0, 2), W(0, 0, 0, 64), W(0, 2, 128, 64), S(0),
        R(0, 1), Q(0, 0), CF(0, 2, 3), W(0, 3, 0, 32), D(0, 1), R(0, 0)},
       false},
      {"FileClonesInAClonedSnapshot",
       {W(0, 0, 0, 128), CF(0, 0, 1), S(0), CV(0, 0), D(0, 0), W(0, 0, 0, 128), W(0, 1, 0, 128),
        W(1, 0, 0, 64), R(1, 1)},
       false, true},
      // The middle snapshot's pieces of one extent of the oldest: batches start inside it.
      {"PiecesOfAnOlderExtent",
       {W(0, 0, 0, 400), S(0), W(0, 0, 40, 4), W(0, 0, 80, 4), W(0, 0, 120, 4), W(0, 0, 160, 4),
        W(0, 0, 200, 4), W(0, 0, 240, 4), S(0), W(0, 0, 0, 400), S(0), Q(0, 1), D(0, 2)},
       true},
      // No deletion: both live trees give up the blocks they share.
      {"ALiveCloneAndItsOriginOverwritten",
       {W(0, 0, 0, 64), CV(0, -1), W(0, 0, 0, 64), W(1, 0, 0, 64)},
       true, true},
      {"OnlyEmbeddedFiles",
       {E(0, 0), E(0, 1), S(0), E(0, 0), S(0), E(0, 2), Q(0, 0), D(0, 1)},
       true},
  };
  return rows;
}

// ---- the fixture ----

class SnapDeleteTest : public VolRegistryTest {
 protected:
  struct Vol {
    ZARNUUID uuid;
    VolHandle live;
    Files files;
    std::vector<uint64_t> taken;      // snapshot ids in the order taken
    std::map<uint64_t, Files> snaps;  // those that remain
    bool gone = false;
  };

  void TearDown() override {
    KOLMFaultInjector::GetProcessInjector()->ClearAll();
    KOLMFaultInjector::GetProcessInjector()->SetEnabled(false);
    VolRegistryTest::TearDown();  // its store check in the mode the test ended in
  }
  void CloseHandles() override {
    for (Vol& v : vols_) {
      v.live.Close();
    }
  }
  void SetLite(bool lite) {
    lite_ = lite;
    server()->SetCachedFeatureBits(lite ? KOLMFeatureRefTreeLite : 0);
  }

  // ---- the volumes and their model ----

  int AddVol(const ZARNUUID& uuid, const Files& files) {
    vols_.push_back({uuid, {}, files, {}, {}, false});
    EXPECT_EQ(Open(uuid, 0, &vols_.back().live), TSK_OK);
    return static_cast<int>(vols_.size()) - 1;
  }
  uint64_t Find(VolHandle& h, const std::string& name) {
    uint64_t id = 0;
    uint32_t type = 0;
    (void)Fiber([&] {
      return h.Lookup(KOLM_ROOT_OBJ_ID, name.c_str(), ZARNUUID{}, false, kNoTag, &id, &type);
    });
    return id;
  }
  // The live file `name` of volume v, made when missing.
  uint64_t Obj(int v, const std::string& name) {
    uint64_t id = Find(vols_[v].live, name), ino = 0;
    if (id == 0) {
      EXPECT_EQ(Fiber([&] {
                  return vols_[v].live.CreateFile(KOLM_ROOT_OBJ_ID, name.c_str(), 0, 0, 0100644,
                                                  ZARNUUID{}, false, kNoTag, &id, &ino);
                }),
                TSK_OK);
      vols_[v].files.try_emplace(name);
    }
    return id;
  }
  TSK_ReturnStatus IO(VolHandle& h, uint64_t obj, uint64_t off, std::string* buf, bool write,
                      uint64_t* done = nullptr) {
    return Fiber([&] {
      KOLMFileIOInfo io;
      io.offset = off;
      io.length = buf->size();
      io.buffer = buf->data();
      return write ? h.Write(obj, &io, false, false) : h.Read(obj, &io, done, false, false, false);
    });
  }
  void Write(int v, const std::string& name, uint64_t off, std::string data) {
    ASSERT_EQ(IO(vols_[v].live, Obj(v, name), off, &data, true), TSK_OK);
    std::string& m = vols_[v].files[name];
    m.resize(std::max<size_t>(m.size(), off + data.size()), '\0');
    m.replace(off, data.size(), data);
  }
  // `n` one-block extents, at every other block.
  void WriteHoles(int v, const std::string& name, int n) {
    for (int i = 0; i < n; i++) {
      Write(v, name, 2 * i * kBlk, Pattern(kBlk, seed_++));
    }
  }
  uint64_t Snap(int v) {
    uint64_t id = 0;
    EXPECT_EQ(Fiber([&] { return vols_[v].live.Snapshot("s" + std::to_string(seed_++), &id); }),
              TSK_OK);
    vols_[v].taken.push_back(id);
    vols_[v].snaps[id] = vols_[v].files;
    return id;
  }
  void Remove(int v, const std::string& name) {
    const uint64_t id = Obj(v, name);
    ASSERT_EQ(Fiber([&] { return vols_[v].live.DeleteFile(KOLM_ROOT_OBJ_ID, id, name.c_str()); }),
              TSK_OK);
    vols_[v].files.erase(name);
  }

  // Reads every file of every tree left (through a handle open on the tree) against its
  // model; the data blocks they hold.
  std::set<uint64_t> Survey() {
    std::set<uint64_t> held;
    auto survey = [&](VolHandle& h, const Files& files, const std::string& what) {
      for (const auto& [name, bytes] : files) {
        std::string got(bytes.size() + kBlk, '\0');
        uint64_t n = 0, blocks = 0;
        std::vector<KOLMFileSysExt> exts;
        EXPECT_EQ(IO(h, Find(h, name), 0, &got, false, &n), TSK_OK) << what << name;
        EXPECT_TRUE(got.substr(0, n) == bytes) << what << name << ": " << n << " bytes";
        EXPECT_EQ(
            Fiber([&] { return h.FileExtInfo(KOLM_ROOT_OBJ_ID, name.c_str(), &exts, &blocks); }),
            TSK_OK);
        for (const KOLMFileSysExt& e : exts) {
          for (uint64_t b = e.blk; b < e.blk + e.length(); b++) {
            held.insert(b);
          }
        }
      }
    };
    for (Vol& v : vols_) {
      const std::string what = "volume " + KOLMUUIDToString(v.uuid) + "~";
      for (const auto& [id, files] : v.gone ? std::map<uint64_t, Files>{} : v.snaps) {
        VolHandle h;
        const TSK_ReturnStatus opened = Open(v.uuid, id, &h);
        EXPECT_EQ(opened, TSK_OK) << what << id;
        if (opened == TSK_OK) {
          survey(h, files, what + std::to_string(id) + " ");
          Close(&h);
        }
      }
      survey(v.live, v.gone ? Files{} : v.files, what + "0 ");
    }
    return held;
  }
  // The blocks of `before` no tree left holds.
  int64_t Dropped(const std::set<uint64_t>& before) {
    const std::set<uint64_t> after = Survey();
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
    return std::count_if(before.begin(), before.end(), [&](uint64_t b) { return !after.count(b); });
  }
  // The checks after a deletion: the bitmap gained exactly the blocks of `before` no tree
  // holds any more (`want` of them when given), every tree reads its model (Dropped) and the
  // store is clean.
  int64_t ExpectFreed(const std::set<uint64_t>& before, int64_t free0, int64_t want = -1) {
    const int64_t freed = FreeBlocks() - free0, dropped = Dropped(before);
    if (lenient_) {
      EXPECT_LE(freed, dropped) << "the blocks no tree holds any more";
    } else {
      EXPECT_EQ(freed, dropped) << "the blocks no tree holds any more";
    }
    EXPECT_TRUE(want < 0 || dropped == want) << dropped;
    ExpectStrictlyClean("after the deletion");
    return dropped;
  }
  // The data store's free blocks as its header counts them after a restart, which gives the
  // log's reservations back; the handles are closed around it and opened again.
  int64_t FreeBlocks() {
    CloseHandles();
    lib_ = nullptr;
    Restart();
    if (HasFatalFailure()) {
      return 0;
    }
    lib_ = server()->GetVolLib();
    SetLite(lite_);
    // The start made a volume the working one: its handle would keep it open.
    OnFiber([&] { server()->CloseVolume(); });
    for (Vol& v : vols_) {
      EXPECT_TRUE(v.gone || Open(v.uuid, 0, &v.live) == TSK_OK);
    }
    KOLMChunkHeaderBlock header;
    EXPECT_EQ(Fiber([&] { return dataStore()->GetChunkHeaderBlock(&header); }), TSK_OK);
    return static_cast<int64_t>(header.freeDataBlkCount);
  }
  void ExpectStrictlyClean(const std::string& when) {
    std::vector<std::string> findings;
    OnFiber([&] {
      findings = lenient_ ? fstest::FSCheck(server()) : fstest::FSCheckStrict(server());
    });
    EXPECT_TRUE(findings.empty()) << when << ":\n" << JoinFindings(findings);
  }

  // ---- deletions ----

  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 120000 && !done(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  TSK_ReturnStatus SnapRecord(const ZARNUUID& vol, uint64_t id, SnapInfo* info) {
    return InSession([&](Session* s) {
      return KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(vol, id, info);
    });
  }
  TSK_ReturnStatus Queue(const ZARNUUID& vol, uint64_t id,
                         std::optional<KOLMFileSysTreeKey> resume = std::nullopt) {
    return Fiber([&] {
      return server()->InitiateSnapshotDeleteAsync(vol, id, ZARNUUID{}, std::nullopt, resume);
    });
  }
  // Until the manager holds no task (queued ones are there at once); the snapshot is gone.
  void WaitDeleted(const ZARNUUID& vol, uint64_t id) {
    SnapInfo info;
    EXPECT_TRUE(WaitFor([&] { return server()->GetSnapDeleteTasks(vol).empty(); }));
    EXPECT_EQ(SnapRecord(vol, id, &info), TSK_NOT_FOUND) << "snapshot " << id << " not deleted";
  }
  std::string SummaryOf(const ZARNUUID& vol) {
    return "SNAPDEL: " + std::string(server()->GetName()) + ": " + KOLMUUIDToString(vol) + "~";
  }
  // The summary lines of {vol, id} captured so far.
  std::vector<std::string> Summaries(const ZARNUUID& vol, uint64_t id) {
    std::vector<std::string> out;
    for (const std::string& l : LogCapture::Lines()) {
      if (l.rfind(SummaryOf(vol) + std::to_string(id) + ": took ", 0) == 0) {
        out.push_back(l);
      }
    }
    return out;
  }
  static uint64_t Field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? UINT64_MAX : std::stoull(line.substr(at + name.size() + 2));
  }

  // Deletes snapshot `snap` (in the order taken) of volume v (queued or through the registry),
  // or with -1 the volume, with every check around it.
  void Delete(int v, int snap, bool queued, bool exactSummary) {
    const ZARNUUID vol = vols_[v].uuid;
    const uint64_t id = snap < 0 ? 0 : vols_[v].taken[snap];
    SCOPED_TRACE("volume " + std::to_string(v) + " snapshot " + std::to_string(id));
    const std::set<uint64_t> before = Survey();
    const int64_t free0 = FreeBlocks();
    std::vector<std::string> lines;
    {
      LogCapture log;
      if (snap < 0) {
        Close(&vols_[v].live);
        ASSERT_EQ(Fiber([&] { return lib_->Delete(vol, ZARNUUID{}, false, kNoTag); }), TSK_OK);
        vols_[v].gone = true;
      } else if (queued) {
        ASSERT_EQ(Queue(vol, id), TSK_OK);
        WaitDeleted(vol, id);
      } else {
        ASSERT_EQ(Fiber([&] { return lib_->DeleteSnapshot(vol, id, ZARNUUID{}, false, kNoTag); }),
                  TSK_OK);
      }
      vols_[v].snaps.erase(id);
      lines = Summaries(vol, id);
    }
    const int64_t dropped = ExpectFreed(before, free0);
    ASSERT_EQ(lines.size(), 1u) << "one summary line";
    EXPECT_TRUE(!exactSummary || Field(lines[0], "blksFreed") == static_cast<uint64_t>(dropped))
        << lines[0];
  }

  void Apply(const Step& s, bool exactSummary) {
    Vol& v = vols_[s.vol];
    switch (s.op) {
      case kWrite:
        return Write(s.vol, Name(s.a), s.b * 1024, Pattern(s.kib * 1024, seed_++));
      case kSmall:
        return Write(s.vol, Name(s.a), 0, Pattern(100, seed_++));
      case kSnap:
        (void)Snap(s.vol);
        return;
      case kDelete:
      case kQueue:
        return Delete(s.vol, s.a, s.op == kQueue, exactSummary);
      case kCloneVol: {
        ZARNUUID clone;
        const uint64_t from = s.a < 0 ? 0 : v.taken[s.a];
        const Files files = s.a < 0 ? v.files : v.snaps[from];
        ASSERT_EQ(
            Fiber([&] { return lib_->Clone(v.uuid, from, "c" + std::to_string(seed_++), &clone); }),
            TSK_OK);
        (void)AddVol(clone, files);
        return;
      }
      case kCloneFile: {
        const uint64_t src = Obj(s.vol, Name(s.a)), dst = Obj(s.vol, Name(s.b));
        ASSERT_EQ(Fiber([&] { return v.live.CloneFile(src, dst); }), TSK_OK);
        v.files[Name(s.b)] = v.files[Name(s.a)];
        return;
      }
      case kRemove:
        return Remove(s.vol, Name(s.a));
      case kDeleteVol:
        return Delete(s.vol, -1, false, exactSummary);
    }
  }

  bool lite_ = false;
  bool lenient_ = false;  // lite mode, live trees sharing: kept blocks are no finding
  uint32_t seed_ = 1;
  std::vector<Vol> vols_;
};

// ---- 1. the scenarios ----

class SnapDeleteScenarioTest : public SnapDeleteTest,
                               public ::testing::WithParamInterface<std::tuple<bool, size_t>> {};

TEST_P(SnapDeleteScenarioTest, EveryTreeKeepsItsBytesAndTheBitmapGainsWhatNoTreeHolds) {
  const auto [lite, index] = GetParam();
  const Row& row = Rows()[index];
  SetLite(lite);
  lenient_ = lite && row.liveTreesShare;
  const int64_t free = FreeBlocks();
  (void)AddVol(NewVolume("v0"), {});
  for (size_t i = 0; i < row.steps.size() && !HasFatalFailure(); i++) {
    SCOPED_TRACE("step " + std::to_string(i));
    Apply(row.steps[i], row.exactSummary);
  }
  ASSERT_FALSE(HasFatalFailure());
  // Every live file overwritten, then removed; then whatever is left deleted.
  for (const bool remove : {false, true}) {
    for (size_t v = 0; v < vols_.size(); v++) {
      for (const auto& [name, bytes] : vols_[v].gone ? Files{} : Files(vols_[v].files)) {
        if (remove) {
          Remove(static_cast<int>(v), name);
        } else {
          Write(static_cast<int>(v), name, 0, Pattern(bytes.size(), seed_++));
        }
      }
    }
    ExpectStrictlyClean(remove ? "every live file removed" : "every live file overwritten");
    (void)Survey();
  }
  for (size_t v = 0; v < vols_.size(); v++) {
    for (int i = static_cast<int>(vols_[v].taken.size()) - 1; i >= 0 && !vols_[v].gone; i--) {
      if (vols_[v].snaps.count(vols_[v].taken[i]) != 0) {
        Delete(static_cast<int>(v), i, false, row.exactSummary);
      }
    }
    if (!vols_[v].gone) {
      Delete(static_cast<int>(v), -1, false, row.exactSummary);
    }
  }
  if (lenient_) {
    EXPECT_LE(FreeBlocks(), free);
  } else {
    EXPECT_EQ(FreeBlocks(), free) << "every block the scenario took is free again";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SnapDeleteScenarioTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Range<size_t>(0, Rows().size())),
                         [](const ::testing::TestParamInfo<std::tuple<bool, size_t>>& info) {
                           return std::string(std::get<0>(info.param) ? "Lite_" : "Counted_") +
                                  Rows()[std::get<1>(info.param)].name;
                         });

// ---- 2. the manager ----

class SnapDeleteMgrTest : public SnapDeleteTest {
 protected:
  // A volume whose file f0 changes before each of `snaps` snapshots and after the last.
  int VolWithSnaps(const std::string& name, int snaps) {
    const int v = AddVol(NewVolume(name), {});
    for (int i = 0; i <= snaps; i++) {
      Write(v, Name(0), i * 16 * 1024, Pattern(32 * 1024, seed_++));
      if (i < snaps) {
        (void)Snap(v);
      }
    }
    return v;
  }
  // A volume whose snapshot *id holds `n` one-block extents of f0 that no other tree holds but,
  // when `shared` is given, the next snapshot, *shared.
  int HolesVol(const std::string& name, int n, uint64_t* id, uint64_t* shared = nullptr) {
    const int v = AddVol(NewVolume(name), {});
    WriteHoles(v, Name(0), n);
    *id = Snap(v);
    if (shared != nullptr) {
      *shared = Snap(v);
    }
    Write(v, Name(0), 0, Pattern(2 * n * kBlk, seed_++));
    (void)Snap(v);
    return v;
  }
  std::vector<uint64_t> TaskIds(const ZARNUUID& vol) {
    std::vector<uint64_t> ids;
    for (const auto& t : server()->GetSnapDeleteTasks(vol)) {
      ids.push_back(t.snapId);
    }
    return ids;
  }
  // The snapshot ids after `prefix` in the lines that hold it and `with`, in log order.
  static std::vector<uint64_t> IdsAfter(const std::string& prefix, const std::string& with) {
    std::vector<uint64_t> ids;
    for (const std::string& l : LogCapture::Lines()) {
      const size_t at = l.find(prefix);
      if (at != std::string::npos && l.find(with) != std::string::npos) {
        ids.push_back(std::stoull(l.substr(at + prefix.size())));
      }
    }
    return ids;
  }
  static size_t Count(const std::string& text) {
    const std::vector<std::string> lines = LogCapture::Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  uint32_t FreePermits() { return server()->GetManager()->GetNumOutstandingDelete(); }
  std::unique_lock<KOLMMutex> HoldBatches() {
    return std::unique_lock<KOLMMutex>(server()->SnapDeleteBatchLock());
  }
  bool BatchWaits() { return server()->SnapDeleteBatchLock().HasWaiters(); }
  // Runs fn on a fiber of manager 2 without waiting; the handle to join.
  static KOLMFiber* Start(std::function<void()> fn) {
    return KOLMFiber_CreateOn(
        2, [fn = std::move(fn)] { fn(); }, "snapdel-test");
  }

  // The root-undo records of the UUIDs [from, to] (of one first word), in key order.
  UndoRecords Undo(const ZARNUUID& from, const ZARNUUID& to) {
    UndoRecords out;
    KOLMRootUndoTree* undo = metaStore()->Tree<KOLMRootUndoTree>();
    const UndoKey end = UndoKey::Make(to, UINT64_MAX);
    EXPECT_EQ(Fiber([&] {
                KOLMBTreeIterator<KOLMRootUndoTree> it;
                TSK_ReturnStatus st = undo->InitScan(UndoKey::Make(from, 0), end, it);
                for (; st == TSK_OK && !it.AtEnd(); st = it.Advance()) {
                  out.emplace_back(it.key(), it.rcrd());
                  if (it.key() == end) {
                    break;
                  }
                }
                return st;
              }),
              TSK_OK);
    return out;
  }
  TSK_ReturnStatus InTxn(const std::function<TSK_ReturnStatus(KOLMPhysicalTxn*)>& fn) {
    return Fiber([&] {
      KOLMPhysicalTxn txn;
      TSK_ReturnStatus st = server()->GetPhysicalLog()->Begin(
          &txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
      if (st != TSK_OK) {
        return st;
      }
      if ((st = fn(&txn)) != TSK_OK) {
        txn.MarkFailed(st);
      }
      txn.Commit(false);
      return st;
    });
  }

  // An exclusive range lock on blocks [first, first + n) of a live file, taken by a session of
  // another fiber and held until the gate, locked here, opens (ReleaseRange).
  struct RangeHold {
    KOLMMutex gate;
    std::atomic<bool> held{false};
    TSK_ReturnStatus status = TSK_OK;
    KOLMFiber* fiber = nullptr;
  };
  void HoldRange(RangeHold* r, const ZARNUUID& vol, uint64_t obj, uint64_t first, uint64_t n) {
    r->gate.Lock();
    r->fiber = Start([=, this] {
      Session s;
      r->status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), vol, 0, &s, 0);
      KOLMFSNodeCache::Entry* node = nullptr;
      if (r->status == TSK_OK) {
        r->status = s.AcquireRangeLock(true, obj, kBlk, first * kBlk, n * kBlk, &node);
      }
      r->held = true;
      r->gate.Lock();
      r->gate.Unlock();
      (void)s.End(TSK_OK);
    });
    (void)WaitFor([&] { return r->held.load(); });
  }
  static void ReleaseRange(RangeHold* r) {
    r->gate.Unlock();
    r->fiber->Join();
  }
};

TEST_F(SnapDeleteMgrTest, QueuedDeletionsRunInQueueOrderAndAtMostFiveAtOnce) {
  for (int i = 0; i < 6; i++) {
    (void)VolWithSnaps("v" + std::to_string(i), i == 0 ? 4 : 2);
  }
  const ZARNUUID vol = vols_[0].uuid;
  const std::set<uint64_t> before = Survey();
  const int64_t free0 = FreeBlocks();
  ASSERT_EQ(FreePermits(), KOLMProcessContext::kDeletePermits);
  LogCapture log;
  {
    // A deletion keeps its permit while it waits for the batch lock; the other two of volume
    // 0 wait in its queue.
    std::unique_lock<KOLMMutex> batches = HoldBatches();
    for (uint64_t id : {1, 3, 2}) {
      ASSERT_EQ(Queue(vol, id), TSK_OK);
    }
    for (size_t v = 1; v < vols_.size(); v++) {
      ASSERT_EQ(Queue(vols_[v].uuid, 1), TSK_OK);
    }
    ASSERT_TRUE(WaitFor([&] {
      return FreePermits() == 0 && Count(": Start deleting snapshot ") == 5 &&
             Count(": Check for deletion, snapshot 1 ") == 6;
    }));
    EXPECT_EQ(Count(": Start deleting snapshot "), 5u) << "the sixth waits for a permit";
    EXPECT_EQ(TaskIds(vol), (std::vector<uint64_t>{3, 2, 1})) << "queued, then running";
    // Queued again: counted, not queued twice.
    const uint64_t enqueued = server()->GetSnapDeleteStats().enqueued;
    ASSERT_EQ(Queue(vol, 3), TSK_OK);
    EXPECT_EQ(server()->GetSnapDeleteStats().enqueued, enqueued + 1);
    EXPECT_EQ(TaskIds(vol), (std::vector<uint64_t>{3, 2, 1}));
  }
  for (Vol& v : vols_) {
    for (uint64_t id : v.uuid == vol ? std::vector<uint64_t>{1, 3, 2} : std::vector<uint64_t>{1}) {
      WaitDeleted(v.uuid, id);
      EXPECT_EQ(Summaries(v.uuid, id).size(), 1u) << id;
      v.snaps.erase(id);
    }
  }
  EXPECT_EQ(IdsAfter(SummaryOf(vol), ": took "), (std::vector<uint64_t>{1, 3, 2}));
  EXPECT_EQ(Count(": Start deleting snapshot "), 8u);
  EXPECT_EQ(FreePermits(), KOLMProcessContext::kDeletePermits);
  (void)ExpectFreed(before, free0);
}

// Stopped at once, a deletion keeps the key it reached in its record and (when it freed
// blocks) its checkpoint. A snapshot that shares its blocks and is deleted meanwhile frees those
// below the key. Queued again from the key on a new manager, which is then shut down when idle,
// the deletion ends; every block is freed once.
TEST_F(SnapDeleteMgrTest, AStoppedDeletionKeepsItsKeyAndAResumedOneEndsIt) {
  const struct {
    bool lite, shared;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};  // lite mode last
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lite ? "lite" : "counted") + (c.shared ? ", shared" : ""));
    SetLite(c.lite);
    uint64_t id = 0, shared = 0;
    const int v = HolesVol("stop" + std::to_string(vols_.size()), 300, &id,  // 100 batches
                           c.shared ? &shared : nullptr);
    const ZARNUUID vol = vols_[v].uuid;
    const uint64_t obj = Obj(v, Name(0)), errors = server()->GetSnapDeleteStats().errCount;
    const std::set<uint64_t> before = Survey();
    const int64_t free0 = FreeBlocks();
    // Batch 51 reaches file block 300, locked in the live file: the deletion waits there.
    const KOLMFileSysTreeKey reached = FileKey(obj, 300);
    SnapInfo info;
    {
      LogCapture log;
      RangeHold hold;
      HoldRange(&hold, vol, obj, 300, 300);
      EXPECT_EQ(hold.status, TSK_OK);
      EXPECT_EQ(Queue(vol, id), TSK_OK);
      EXPECT_TRUE(WaitFor(
          [&] { return SnapRecord(vol, id, &info) == TSK_OK && info.deleteReached[1] == 300; }));
      KOLMFiber* stop = Start([this] { server()->StopSnapshotDeletion(false); });
      EXPECT_TRUE(WaitFor([&] { return !server()->SnapDeleteMgrRunning(vol); }));
      ReleaseRange(&hold);
      stop->Join();
      const std::vector<std::string> lines = Summaries(vol, id);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(Field(lines[0], "blksFreed"), c.shared ? 0u : 150u) << lines[0];
      // Again, either way: nothing.
      const size_t stopped = Count(": Stopped: snapshot delete fiber");
      OnFiber([&] { server()->StopSnapshotDeletion(true); });
      OnFiber([&] { server()->StopSnapshotDeletion(false); });
      EXPECT_EQ(Count(": Stopped: snapshot delete fiber"), stopped);
    }
    ASSERT_EQ(SnapRecord(vol, id, &info), TSK_OK);
    EXPECT_EQ(info.state, SnapInfo::kStateDeletePending);
    EXPECT_EQ(info.deleteReached[0], reached.word0());
    EXPECT_EQ(info.deleteReached[1], reached.word1());
    const UndoRecords ckpt = {
        {UndoKey::Make(vol, kCkptSeq), UndoVal::MakeCheckpoint(reached.word0(), id, 300)}};
    EXPECT_EQ(Undo(vol, vol), c.shared ? UndoRecords{} : ckpt) << "a checkpoint when it freed";
    EXPECT_EQ(server()->GetSnapDeleteStats().errCount, errors) << "a stop is no failure";
    EXPECT_TRUE(TaskIds(vol).empty());
    if (c.shared) {
      LogCapture log;
      ASSERT_EQ(Fiber([&] { return lib_->DeleteSnapshot(vol, shared, ZARNUUID{}, false, kNoTag); }),
                TSK_OK);
      vols_[v].snaps.erase(shared);
      const std::vector<std::string> lines = Summaries(vol, shared);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(Field(lines[0], "blksFreed"), 150u) << "below the key: " << lines[0];
    }

    server()->ReplaceShutDownSnapDeleteMgrs();
    {
      LogCapture log;
      std::unique_lock<KOLMMutex> batches = HoldBatches();
      ASSERT_EQ(Queue(vol, id, reached), TSK_OK);
      ASSERT_TRUE(WaitFor([&] { return BatchWaits(); }));
      const auto tasks = server()->GetSnapDeleteTasks(vol);
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_TRUE(tasks[0].hasResumeKey && tasks[0].resumeKey == reached);
      // Shut down when idle: the running deletion goes on to its end.
      KOLMFiber* stop = Start([this] { server()->StopSnapshotDeletion(true); });
      EXPECT_TRUE(WaitFor([&] { return !server()->SnapDeleteMgrRunning(vol); }));
      batches.unlock();
      stop->Join();
      EXPECT_EQ(SnapRecord(vol, id, &info), TSK_NOT_FOUND) << "the running deletion finished";
      const std::vector<std::string> lines = Summaries(vol, id);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(Field(lines[0], "blksFreed"), 150u) << "from the key on: " << lines[0];
    }
    vols_[v].snaps.erase(id);
    (void)ExpectFreed(before, free0, 300);
    EXPECT_TRUE(Undo(vol, vol).empty()) << "the checkpoint outlived its snapshot";
    EXPECT_TRUE(TaskIds(vol).empty());
  }
}

TEST_F(SnapDeleteMgrTest, TheCheckpointIsOneRecordOfItsVolume) {
  const ZARNUUID below = fstest::Uuid(0x5000, 6), vol = fstest::Uuid(0x5000, 7),
                 above = fstest::Uuid(0x5000, 8);
  auto ckpt = [](uint64_t obj, uint64_t snap, uint64_t blk) {
    return UndoVal::MakeCheckpoint(FileKey(obj, blk).word0(), snap, blk);
  };
  const UndoRecords others = {{UndoKey::Make(below, kCkptSeq), ckpt(40, 4, 1)},
                              {UndoKey::Make(above, 0), ckpt(41, 5, 2)},
                              {UndoKey::Make(above, kCkptSeq), ckpt(42, 6, 3)}};
  // The volume's old checkpoint, and a record past its key, which goes too.
  const UndoRecords mine = {{UndoKey::Make(vol, kCkptSeq), ckpt(30, 2, 9)},
                            {UndoKey::Make(vol, UINT64_MAX), ckpt(31, 3, 8)}};
  KOLMRootUndoTree* undo = metaStore()->Tree<KOLMRootUndoTree>();
  auto apply = [&](const UndoRecords& records, bool insert) {
    return InTxn([&](KOLMPhysicalTxn* txn) {
      TSK_ReturnStatus st = TSK_OK;
      for (size_t i = 0; st == TSK_OK && i < records.size(); i++) {
        const UndoKey& k = records[i].first;
        st = insert ? undo->Insert(txn, k, records[i].second) : undo->DeleteRange(txn, k, k.Next());
      }
      return st;
    });
  };
  ASSERT_EQ(apply(others, true), TSK_OK);
  ASSERT_EQ(apply(mine, true), TSK_OK);
  SnapDeleteMgr mgr(vol, server());
  EXPECT_TRUE(mgr.Tasks().empty());
  EXPECT_FALSE(mgr.Running().has_value());
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return mgr.UpdateSnapDeleteCheckpoint(txn, FileKey(33, 12), 7);
            }),
            TSK_OK);
  UndoRecords want = others;
  want.insert(want.begin() + 1, {UndoKey::Make(vol, kCkptSeq), ckpt(33, 7, 12)});
  EXPECT_EQ(Undo(below, above), want);
  ASSERT_EQ(Fiber([&] { return mgr.RemoveSnapDeleteCheckPoint(); }), TSK_OK);
  EXPECT_EQ(Undo(below, above), others);
  EXPECT_EQ(apply(others, false), TSK_OK);
}

// ---- 3. failures ----

// A batch whose commit fails frees nothing; the run fails, counted, and the next run (the
// restart's, here) repeats that batch and frees every block once.
TEST_F(SnapDeleteMgrTest, AFailedBatchFreesNothingAndTheNextRunRepeatsIt) {
  KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
  KOLMProcessContext* process = server()->GetManager();
  for (const bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "counted");
    SetLite(lite);
    uint64_t id = 0;
    const int v = HolesVol(lite ? "fail-lite" : "fail-counted", 12, &id);  // four batches
    const ZARNUUID vol = vols_[v].uuid;
    const uint64_t obj = Obj(v, Name(0));
    const std::set<uint64_t> before = Survey();
    const int64_t free0 = FreeBlocks();
    // Nothing else of the server commits while the site counts.
    ASSERT_EQ(Fiber([&] { return server()->StopAsyncTasks(false); }), TSK_OK);
    ASSERT_EQ(
        Fiber([&] { return lib_->MarkSnapshotForDelete(vol, id, ZARNUUID{}, false, kNoTag); }),
        TSK_OK);
    const uint64_t errors = server()->GetSnapDeleteStats().errCount;
    TSK_ReturnStatus status = TSK_OK;
    std::vector<std::string> lines;
    {
      // The commits: the neighbours' read, then per batch its read, the other trees' read and
      // the batch itself. The second batch fails.
      LogCapture log;
      fi->SetEnabled(true);
      fi->SimulateReturnPattern(LOGICAL_TXN_COMMIT, FAULT_INJECTION_TRANSIENT,
                                {TSK_OK, TSK_OK, TSK_OK, TSK_OK, TSK_OK, TSK_OK, TSK_FAILURE});
      status = Fiber([&] { return KOLMVolSnapDelete::RunSnapshotDeletion(server(), vol, id, {}); });
      fi->ClearAll();
      fi->SetEnabled(false);
      lines = Summaries(vol, id);
    }
    EXPECT_EQ(status, TSK_FAILURE);
    EXPECT_EQ(server()->GetSnapDeleteStats().errCount, errors + 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "errorCount"), errors + 1) << lines[0];
    EXPECT_EQ(Field(lines[0], "blksFreed"), 3u) << lines[0];
    SnapInfo info;
    ASSERT_EQ(SnapRecord(vol, id, &info), TSK_OK);
    EXPECT_EQ(info.deleteReached[0], FileKey(obj, 6).word0());
    EXPECT_EQ(info.deleteReached[1], 6u) << "the first batch is done, the second is not";

    // The restart queues the marked snapshot again; without a permit it waits.
    for (uint32_t i = 0; i < KOLMProcessContext::kDeletePermits; i++) {
      ASSERT_TRUE(process->IncNumOutstandingDelete());
    }
    EXPECT_EQ(FreeBlocks() - free0, 3) << "only the first batch's blocks";
    EXPECT_EQ(TaskIds(vol), std::vector<uint64_t>{id});
    {
      LogCapture log;
      for (uint32_t i = 0; i < KOLMProcessContext::kDeletePermits; i++) {
        process->DecNumOutstandingDelete();
      }
      WaitDeleted(vol, id);
      lines = Summaries(vol, id);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "blksFreed"), 9u) << lines[0];
    vols_[v].snaps.erase(id);
    (void)ExpectFreed(before, free0, 12);
  }
}

// The live snapshot, an unknown one and one with two other handles open are refused, through
// the registry and the text command, and nothing changes.
TEST_F(SnapDeleteMgrTest, RefusedDeletionsChangeNothing) {
  const int v = VolWithSnaps("refused", 2);
  const ZARNUUID vol = vols_[v].uuid;
  const std::set<uint64_t> blocks = Survey();
  const uint64_t errors = server()->GetSnapDeleteStats().errCount;
  VolHandle a, b;
  ASSERT_EQ(Open(vol, 1, &a), TSK_OK);
  ASSERT_EQ(Open(vol, 1, &b), TSK_OK);
  const struct {
    const char* what;
    uint64_t snapId;
    TSK_ReturnStatus lib, text;
  } cases[] = {
      {"the live snapshot", 0, TSK_BAD_PARAM, KOLMWrapErrno(EPERM)},
      {"an unknown snapshot", 9, TSK_NOT_FOUND, TSK_NOT_FOUND},
      {"two other handles open", 1, TSK_BUSY, TSK_BUSY},
  };
  EXPECT_EQ(TSK_BUSY, 0x0bad0004u);
  const std::string aname = KOLMUUIDToString(server()->GetUUID()) + ":" + KOLMUUIDToString(vol);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Fiber([&] { return lib_->DeleteSnapshot(vol, c.snapId, ZARNUUID{}, false, kNoTag); }),
              c.lib);
    TSK_ReturnStatus status = TSK_OK;
    const std::string out = CaptureStream([&](FILE* f) {
      status = Fiber([&] {
        return server()->HandleCmd(f, "deletesnapshot " + aname + "~" + std::to_string(c.snapId));
      });
    });
    EXPECT_EQ(status, c.text) << out;
  }
  EXPECT_EQ(server()->GetSnapDeleteStats().errCount, errors);
  P9ObjectAttr attr{};
  EXPECT_EQ(Fiber([&] { return a.GetAttr(KOLM_ROOT_OBJ_ID, &attr, nullptr, nullptr); }), TSK_OK);
  Close(&a);
  Close(&b);
  SnapInfo info;
  for (uint64_t id : {1, 2}) {
    ASSERT_EQ(SnapRecord(vol, id, &info), TSK_OK);
    EXPECT_EQ(info.state, 0) << id;
  }
  EXPECT_EQ(Survey(), blocks);
  ExpectStrictlyClean("after the refusals");
}

}  // namespace
