// The file-system tree check, run directly on a session made current at each
// snapshot as a check run walks them: clean over a volume holding every kind
// of object, snapshots, a file clone and a volume clone, in both reference
// modes, with and without the all-volume block maps; then a table of damages
// planted through a session's tree calls, each found with exactly its
// finding; the repair of a snapshot's block count; and the damage the walk
// must survive: records the decoders refuse, an extent past the payload, a
// second unshared extent on a block, a node stamped above its root.
#include "kolm/fsck/fs_tree_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kolm/btree/vxt_node.h"
#include "kolm/fs/attr.h"
#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/remove.h"
#include "kolm/fs/rename.h"
#include "kolm/fs/xattr.h"
#include "kolm/fsck/fsck.h"
#include "kolm/fsck/tree_read_ahead.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/cache.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/trees/node_callbacks.h"
#include "kolm/volume/volume.h"
#include "tests/fs/file_fixture.h"
#include "tests/fsck/fsck_damage.h"

namespace {

using Session = KOLMLogical::Session;
using fsckdamage::ErrorLines;
using fsckdamage::HashWordText;
using fsckdamage::Join;
using fsckdamage::kGhost;
using KOLMFsckNS::CheckContext;
using KOLMFsckNS::FSTreeCheck;
using KOLMFsckNS::Params;

// The "FSTreeCheck: " log lines while a capture is installed.
std::atomic_flag gLogLock = ATOMIC_FLAG_INIT;
std::string gLogLines;

void CaptureTreeCheckLines(int, const char* message) {
  if (std::strstr(message, "FSTreeCheck: ") == nullptr) {
    return;
  }
  while (gLogLock.test_and_set(std::memory_order_acquire)) {
  }
  gLogLines += message;
  gLogLock.clear(std::memory_order_release);
}

std::string TakeLogLines() {
  while (gLogLock.test_and_set(std::memory_order_acquire)) {
  }
  std::string lines;
  lines.swap(gLogLines);
  gLogLock.clear(std::memory_order_release);
  return lines;
}

struct Tree {
  ZARNUUID volume;
  uint64_t snapId;
};

// What one run of the checker over some trees left.
struct CheckRun {
  TSK_ReturnStatus result = TSK_OK;  // the first non-OK Run, else TSK_OK
  TSK_ReturnStatus status = TSK_OK;  // the parameters' status
  TSK_ReturnStatus ended = TSK_OK;   // the session's end
  std::string out;
  std::string errors;
  std::shared_ptr<KOLMFsckNS::UsedBlockMap> used;
  std::shared_ptr<KOLMFsckNS::BlockRefCounts> refs;
  std::vector<std::string> Errors() const { return ErrorLines(out); }
};

class TreeCheckBase : public fsckdamage::DamageBase {
 protected:
  // Every tree of the store in the order an all-volume run walks them:
  // volumes in key order, each volume's snapshots by id, its live one last.
  std::vector<Tree> AllTrees() {
    std::map<ZARNUUID, std::vector<uint64_t>> snaps;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMVolSnapTreeNS::VolSnapView view(s);
                auto it = KOLMVolSnapTreeNS::MakeUnique<KOLMVolSnapTreeNS::VolumeIterator>();
                TSK_ReturnStatus st = view.ScanVolumes(it.get());
                while (st == TSK_OK && !it->AtEnd()) {
                  const KOLMVolSnapInterval& cur = it->Current();
                  if (cur.defined() && cur.start.snapshot()) {
                    snaps[cur.start.uuid()].push_back(cur.start.snapId());
                  }
                  st = it->AdvanceThroughUndefined();
                }
                return st;
              }),
              TSK_OK);
    std::vector<Tree> trees;
    for (auto& [volume, ids] : snaps) {
      std::sort(ids.begin(), ids.end());
      for (uint64_t id : ids) {
        if (id != 0) {
          trees.push_back({volume, id});
        }
      }
      trees.push_back({volume, 0});
    }
    return trees;
  }

  // Checks `trees` in order in one session of operation FSCK, as a run does;
  // with `maps` the run holds the in-use map (and outside the lite mode the
  // reference counts) of an all-volume run. The session commits only a run
  // without findings. With `throughView` the session's own cache holds a
  // record of each tree, rewritten as it is, when the tree is checked (and
  // the session commits nothing).
  CheckRun Check(const std::vector<Tree>& trees, bool maps, bool needsFix = false,
                 bool throughView = false) {
    CheckRun run;
    OnFiber([&] {
      EXPECT_EQ(llog()->Flush(false, false), TSK_OK);
      Session s;
      run.result =
          KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::FSCK, &s, needsFix ? 1488 : 0);
      if (run.result == TSK_OK) {
        run = CheckIn(&s, trees, maps, needsFix, throughView);
      }
      run.ended = s.End(run.result == TSK_OK && run.status == TSK_OK && !throughView ? TSK_OK
                                                                                     : TSK_FAILURE);
    });
    return run;
  }
  // Writes the first record of the current tree that is not a stat into the
  // session's own cache as it is. REQUIRES: on a fiber.
  static TSK_ReturnStatus RewriteOneRecord(Session* s) {
    KOLMFileSysTreeKey first, last;
    std::memset(last.bytes, 0xff, sizeof last.bytes);
    KOLMFSExtentCache::StackedIterator it;
    TSK_ReturnStatus st = s->FSScan(first, last, &it);
    while (st == TSK_OK && !it.AtEnd() && it.Current().start.type() == KEY_STAT) {
      st = it.AdvanceThroughUndefined();
    }
    if (st != TSK_OK || it.AtEnd()) {
      return st;
    }
    const KOLMFileSysInterval record = it.Current();
    return s->FSInsertRange(record.start, record.value);
  }
  // The same in the caller's session, which the caller ends. REQUIRES: on a fiber.
  CheckRun CheckIn(Session* s, const std::vector<Tree>& trees, bool maps, bool needsFix = false,
                   bool throughView = false) {
    CheckRun run;
    std::ostringstream out;
    Params params;
    params.server = server();
    params.needsFix = needsFix;
    params.out = &out;
    CheckContext context;
    context.params = &params;
    context.session = s;
    if (maps) {
      const uint64_t blocks = PayloadBlocks();
      context.usedBlocks = std::make_shared<KOLMFsckNS::UsedBlockMap>(blocks, false);
      (*context.usedBlocks)[0] = true;
      if (!mode_.lite) {
        context.blockRefs = std::make_shared<KOLMFsckNS::BlockRefCounts>(blocks);
      }
    }
    for (const Tree& t : trees) {
      run.result = s->FSChangeCurrent(t.volume, t.snapId);
      if (run.result == TSK_OK && throughView) {
        run.result = RewriteOneRecord(s);
      }
      if (run.result == TSK_OK) {
        params.volUUID = t.volume;
        params.snap = t.snapId << 1 | 1;
        FSTreeCheck check(&context);
        run.result = check.Run();
      }
      if (run.result != TSK_OK) {
        break;
      }
    }
    run.status = params.status;
    run.out = out.str();
    run.errors = params.errors;
    run.used = context.usedBlocks;
    run.refs = context.blockRefs;
    return run;
  }
  // The data payload's blocks, as the data store's chunk header counts them.
  // REQUIRES: on a fiber.
  uint64_t PayloadBlocks() {
    KOLMChunkHeaderBlock header;
    EXPECT_EQ(dataStore()->GetChunkHeaderBlock(&header), TSK_OK);
    return header.concatChunkSize[KOLMConcatChunkType_DataPayload] >> server()->param_.dataBlkShift;
  }
  CheckRun CheckLive(bool needsFix = false) { return Check({{volume_, 0}}, false, needsFix); }

  // The first data block of the object's first extent in the live snapshot.
  uint64_t FirstBlock(uint64_t obj) {
    const std::vector<KOLMFileSysExt> exts = Extents(obj);
    EXPECT_FALSE(exts.empty());
    return exts.empty() ? 0 : exts[0].blk;
  }
};

// ---- clean ----

class TreeCheckCleanTest : public TreeCheckBase, public ::testing::WithParamInterface<bool> {
 protected:
  TreeCheckCleanTest() { mode_ = {GetParam(), false}; }
};

TEST_P(TreeCheckCleanTest, EveryTreeIsCleanWithAndWithoutTheBlockMaps) {
  const std::vector<Tree> trees = AllTrees();
  // Both volumes' snapshots 0, 1 and 2, the clone's live one, the management volume.
  ASSERT_GE(trees.size(), 5u);
  Log_InitWithCustomInt(&CaptureTreeCheckLines);
  for (bool maps : {false, true}) {
    SCOPED_TRACE(maps ? "all-volume run" : "one tree at a time");
    std::vector<CheckRun> runs;
    TakeLogLines();
    if (maps) {
      runs.push_back(Check(trees, true));
    } else {
      for (const Tree& t : trees) {
        runs.push_back(Check({t}, false));
      }
    }
    for (const CheckRun& run : runs) {
      EXPECT_EQ(run.result, TSK_OK);
      EXPECT_EQ(run.status, TSK_OK);
      EXPECT_EQ(run.ended, TSK_OK);
      EXPECT_EQ(run.errors, "");
      EXPECT_TRUE(run.Errors().empty()) << Join(run.Errors());
    }
    if (maps) {
      const CheckRun& run = runs[0];
      // Each tree announced, and each tree's passes logged.
      for (const Tree& t : trees) {
        const std::string name = KOLMUUIDToString(t.volume) + "~" + std::to_string(t.snapId);
        EXPECT_NE(run.out.find("Verifying snap   " + name + " ...\n"), std::string::npos) << name;
      }
      const std::string log = TakeLogLines();
      for (const char* line : {"FSTreeCheck: Verifying FS Tree for volUUID~snapId: ",
                               "FSTreeCheck: Block owned by volUUID~snapId: ",
                               "FSTreeCheck: Done with verifying FS Tree for volUUID~snapId: "}) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
          n++;
        }
        EXPECT_EQ(n, trees.size()) << line;
      }
      EXPECT_NE(log.find("FSTreeCheck: Btree Snap stats for volUUID~snapId: "), std::string::npos);
      // The block of "d/f" written before snapshot 1 is reached from snapshots 1 and 2, the
      // live tree and the cloned volume's, and through "f-clone" from snapshot 2 and the live
      // tree again; the payload's last block from none.
      const uint64_t b = FirstBlock(inner_);
      ASSERT_NE(run.used, nullptr);
      ASSERT_LT(b, run.used->size());
      EXPECT_TRUE((*run.used)[b]);
      EXPECT_FALSE(run.used->back());
      if (mode_.lite) {
        EXPECT_EQ(run.refs, nullptr);
      } else {
        ASSERT_NE(run.refs, nullptr);
        EXPECT_EQ(run.refs->Get(b), 6u);
        EXPECT_EQ(run.refs->Get(run.refs->Size() - 1), 0u);
      }
    }
  }
  Log_InitWithCustomInt(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, TreeCheckCleanTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Lite" : "Counted");
                         });

// ---- damage ----

class TreeCheckDamageTest : public TreeCheckBase, public ::testing::WithParamInterface<size_t> {
 public:
  static const std::vector<Damage>& Damages() { return TreeDamages(); }
};

constexpr size_t kNumDamages = 27;

TEST_P(TreeCheckDamageTest, GivesExactlyItsFinding) {
  const Damage& d = Damages().at(GetParam());
  ASSERT_EQ(Damages().size(), kNumDamages);
  {
    const CheckRun before = CheckLive();
    ASSERT_EQ(before.status, TSK_OK) << "not clean before the damage:\n" << before.out;
  }
  ASSERT_EQ(InSession([&](Session* s) { return d.apply(this, s); }), TSK_OK);
  const std::string want = d.finding(this);
  const CheckRun run = CheckLive();
  EXPECT_EQ(run.result, TSK_OK);
  EXPECT_EQ(run.status, TSK_FAILURE);
  EXPECT_EQ(run.ended, TSK_FAILURE);
  std::vector<std::string> lines{want};
  if (d.before != nullptr) {
    lines.insert(lines.begin(), d.before(this));
  }
  EXPECT_EQ(run.Errors(), lines) << Join(run.Errors());
  // Every finding here is of the replace style: the errors are the last one's text alone.
  EXPECT_EQ(run.errors, want);
}

INSTANTIATE_TEST_SUITE_P(Damages, TreeCheckDamageTest, ::testing::Range(size_t{0}, kNumDamages),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(TreeCheckDamageTest::Damages().at(info.param).name);
                         });

// The walk reads the committed tree directly when no cache holds anything of
// the snapshot, in shares of leaves that the read-ahead's helpers walk while
// the validator runs and the check walks after it (here also one leaf a
// share, so that every tree has several), and the session's view otherwise
// (here made so by a record of each tree rewritten as it is in the session's
// own cache). With each damage of the table planted, and with none, every
// way gives the same output, findings, log lines and block maps over every
// tree of an all-volume run.
class TreeCheckWalkTest : public TreeCheckBase, public ::testing::WithParamInterface<size_t> {
 protected:
  void TearDown() override {
    KOLMFsckNS::walkedLeavesPerShare = 64;
    TreeCheckBase::TearDown();
  }
  struct Way {
    CheckRun run;
    std::string log;
  };
  Way Run(const std::vector<Tree>& trees, uint64_t leavesPerShare, bool throughView) {
    KOLMFsckNS::walkedLeavesPerShare = leavesPerShare;
    TakeLogLines();
    Way way;
    way.run = Check(trees, true, false, throughView);
    way.log = TakeLogLines();
    return way;
  }
};

TEST_P(TreeCheckWalkTest, EveryWayOfTheWalkFindsTheSame) {
  if (GetParam() < kNumDamages) {
    const Damage& d = TreeDamages().at(GetParam());
    SCOPED_TRACE(d.name);
    ASSERT_EQ(InSession([&](Session* s) { return d.apply(this, s); }), TSK_OK);
  }
  const std::vector<Tree> trees = AllTrees();
  Log_InitWithCustomInt(&CaptureTreeCheckLines);
  const Way direct = Run(trees, 64, false);
  const Way shares = Run(trees, 1, false);
  const Way view = Run(trees, 64, true);
  Log_InitWithCustomInt(nullptr);
  EXPECT_EQ(direct.run.result, TSK_OK);
  EXPECT_EQ(direct.run.status, GetParam() < kNumDamages ? TSK_FAILURE : TSK_OK) << direct.run.out;
  for (const Way* other : {&shares, &view}) {
    SCOPED_TRACE(other == &view ? "the session's view" : "a leaf a share");
    EXPECT_EQ(other->run.result, direct.run.result);
    EXPECT_EQ(other->run.status, direct.run.status);
    EXPECT_EQ(other->run.out, direct.run.out);
    EXPECT_EQ(other->run.errors, direct.run.errors);
    EXPECT_EQ(other->log, direct.log);
    ASSERT_NE(other->run.used, nullptr);
    EXPECT_TRUE(*other->run.used == *direct.run.used);
    ASSERT_EQ(other->run.refs == nullptr, direct.run.refs == nullptr);
    if (direct.run.refs != nullptr) {
      ASSERT_EQ(other->run.refs->Size(), direct.run.refs->Size());
      for (uint64_t b = 0; b < direct.run.refs->Size(); b++) {
        ASSERT_EQ(other->run.refs->Get(b), direct.run.refs->Get(b)) << b;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, TreeCheckWalkTest, ::testing::Range(size_t{0}, kNumDamages + 1),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param < kNumDamages
                                      ? std::string(
                                            TreeCheckDamageTest::Damages().at(info.param).name)
                                      : std::string("Clean");
                         });

// The block count, wrong by one either way, is repaired by a needsFix run that
// finds nothing else; the repair is committed and the next run is clean.
class TreeCheckRepairTest : public TreeCheckBase, public ::testing::WithParamInterface<int> {};

TEST_P(TreeCheckRepairTest, NumBlksIsFixed) {
  const int64_t delta = GetParam();
  int64_t good = 0;
  ASSERT_EQ(
      InSession([&](Session* s) {
        KOLMVolSnapTreeValSnapInfo info;
        TSK_ReturnStatus st = KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(volume_, 0, &info);
        good = info.numBlks;
        return st == TSK_OK ? s->SnapCacheUpdateCounts(volume_, 0, 0, delta, false, nullptr) : st;
      }),
      TSK_OK);
  Log_InitWithCustomInt(&CaptureTreeCheckLines);
  TakeLogLines();
  const CheckRun fix = CheckLive(true);
  const std::string log = TakeLogLines();
  Log_InitWithCustomInt(nullptr);
  EXPECT_EQ(fix.result, TSK_OK);
  EXPECT_EQ(fix.status, TSK_OK);
  EXPECT_EQ(fix.ended, TSK_OK);
  EXPECT_TRUE(fix.Errors().empty()) << Join(fix.Errors());
  const std::string line =
      std::string("FSTreeCheck: ") + server()->GetName() +
      ": snap(0).numBlks is corrupted, actual=" + std::to_string(good + delta) +
      ", expected=" + std::to_string(good) + ", fixing\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;

  const CheckRun after = CheckLive();
  EXPECT_EQ(after.status, TSK_OK);
  EXPECT_TRUE(after.Errors().empty()) << Join(after.Errors());
  EXPECT_EQ(SnapBlocks(), good);
  // Every other tree is untouched by the repair.
  const CheckRun all = Check(AllTrees(), true);
  EXPECT_EQ(all.status, TSK_OK) << all.out;
}

INSTANTIATE_TEST_SUITE_P(Deltas, TreeCheckRepairTest, ::testing::Values(1, -1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param > 0 ? "OneMore" : "OneLess");
                         });

// An extent running past the data payload (here by 2^57 blocks, its counts
// kept in step) is one finding of a run with the block maps, which mark it only
// as far as they go; a run without them has nothing to mark.
class TreeCheckExtentTest : public TreeCheckBase {};

TEST_F(TreeCheckExtentTest, PastThePayloadIsOneClippedFinding) {
  constexpr uint64_t kHuge = uint64_t{1} << 57;
  constexpr uint64_t kFileBlk = 1000;
  uint64_t payload = 0;
  OnFiber([&] { payload = PayloadBlocks(); });
  ASSERT_GT(payload, 2u);
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMFileSysTreeValExtent x;
              x.nblks = kHuge;
              x.pblkoff = payload - 2;
              KOLMFileSysTreeVal val;
              x.Encode(val.bytes);
              TSK_ReturnStatus st =
                  s->FSInsertRange(KOLMFileSysTreeKey::Make(inner_, KEY_FILE, kFileBlk), val);
              KOLMFileSysTreeValStat stat;
              if (st == TSK_OK) {
                st = KOLMGetStat(s, inner_, &stat);
              }
              if (st == TSK_OK) {
                st = SetStatField(s, inner_, KOLMFileSysTreeValStat::kBlocksOffset,
                                  stat.blocks + kHuge);
              }
              return st == TSK_OK ? s->SnapCacheUpdateCounts(
                                        volume_, 0, 0, static_cast<int64_t>(kHuge), false, nullptr)
                                  : st;
            }),
            TSK_OK);
  const CheckRun alone = CheckLive();
  EXPECT_EQ(alone.status, TSK_OK);
  EXPECT_TRUE(alone.Errors().empty()) << Join(alone.Errors());

  const CheckRun all = Check(AllTrees(), true);
  EXPECT_EQ(all.result, TSK_OK);
  EXPECT_EQ(all.status, TSK_FAILURE);
  const std::string want =
      "ERROR: extent(" + std::to_string(inner_) + ",KEY_FILE," + std::to_string(kFileBlk) +
      ") of blocks " + std::to_string(payload - 2) + "+" + std::to_string(kHuge) +
      " reaches past the data payload, actual=" + std::to_string(payload - 2 + kHuge) +
      ", expected=at most " + std::to_string(payload);
  EXPECT_EQ(all.Errors(), std::vector<std::string>{want}) << Join(all.Errors());
  ASSERT_NE(all.refs, nullptr);
  EXPECT_EQ(all.refs->Get(payload - 2), 1u);
  EXPECT_EQ(all.refs->Get(payload - 1), 1u);
  EXPECT_EQ(all.used->size(), payload);
  EXPECT_TRUE(all.used->back());
}

// Records the decoders refuse, each planted in a session whose own check
// then finds it (the session is cancelled: the tree never holds them): one
// finding each, the walk going on.
class TreeCheckRecordTest : public TreeCheckBase {};

TEST_F(TreeCheckRecordTest, UndecodableRecordsAreOneFindingEach) {
  struct Case {
    const char* what;
    KOLMFileSysTreeKey key;
    std::function<void(KOLMFileSysTreeVal*)> fill;
  };
  const Case cases[] = {
      {"an embedded file longer than the threshold", KOLMFileSysTreeKey::Make(empty_, KEY_FILE, 0),
       [](KOLMFileSysTreeVal* v) { KOLMStoreLE64(v->bytes, uint64_t{1000} << 2 | 1); }},
      {"an entry whose name length leaves the record",
       KOLMFileSysTreeKey::Make(dir_, KEY_DIRENT, KOLMNameHashWord(0x777, 0)),
       [this](KOLMFileSysTreeVal* v) {
         KOLMStoreLE64(v->bytes, one_);
         KOLMStoreLE16(v->bytes + KOLMFileSysTreeValDir::kNameLenOffset, 0x7000);
         v->bytes[KOLMFileSysTreeValDir::kPosixOffset] = KOLM_DT_REG;
       }},
      {"an attribute whose name has no zero",
       KOLMFileSysTreeKey::Make(one_, KEY_XATTR_DIR, KOLMNameHashWord(0x778, 0)),
       [](KOLMFileSysTreeVal* v) {
         KOLMStoreLE16(v->bytes + KOLMFileSysTreeValExtAttr::kLengthOffset, 4);
         std::memcpy(v->bytes + KOLMFileSysTreeValExtAttr::kNameOffset, "abcd", 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KOLMFileSysTreeVal val;
    c.fill(&val);
    uint32_t size = 0;
    ASSERT_NE(KOLMFileSysTreeRcrdCheck(c.key, val.bytes, sizeof val.bytes, &size), TSK_OK);
    CheckRun run;
    ASSERT_EQ(InSession([&](Session* s) {
                TSK_ReturnStatus st = s->FSInsertRange(c.key, val);
                if (st == TSK_OK) {
                  run = CheckIn(s, {{volume_, 0}}, false);
                }
                return st == TSK_OK ? TSK_INTERRUPTED : st;
              }),
              TSK_INTERRUPTED);
    std::ostringstream want;
    want << "ERROR: record(" << c.key.objId() << ","
         << (c.key.type() == KEY_FILE
                 ? "KEY_FILE," + std::to_string(c.key.word1())
                 : std::string(c.key.type() == KEY_DIRENT ? "KEY_DIRENT," : "KEY_XATTR_DIR,") +
                       HashWordText(c.key.word1()))
         << ") does not decode, actual=" << TSK_ReturnStatusToString(KOLMTreeRcrdCorrupt)
         << ", expected=TSK_OK";
    EXPECT_EQ(run.result, TSK_OK);
    EXPECT_EQ(run.status, TSK_FAILURE);
    EXPECT_EQ(run.Errors(), std::vector<std::string>{want.str()}) << Join(run.Errors());
  }
  // Nothing was kept.
  EXPECT_EQ(CheckLive().status, TSK_OK);
}

// A second extent naming a block the run has already reached: in the lite
// mode only its shared bit tells it from a leak, and without the bit it is
// one append-style finding per block; outside the lite mode the reference
// counts take it (a finding of the reference-count check, not of this one).
struct SharedCase {
  bool lite;
  bool sharedBit;
  bool found;
};

class TreeCheckSharedBitTest : public TreeCheckBase,
                               public ::testing::WithParamInterface<SharedCase> {
 protected:
  TreeCheckSharedBitTest() { mode_ = {GetParam().lite, false}; }
};

TEST_P(TreeCheckSharedBitTest, SecondExtentOnABlock) {
  const SharedCase& c = GetParam();
  // "one" was rewritten after the last snapshot: its block is the live tree's alone.
  const uint64_t block = FirstBlock(one_);
  constexpr uint64_t kFileBlk = 50;
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMFileSysTreeValExtent x;
              x.nblks = 1;
              x.pblkoff = block;
              x.shared = c.sharedBit;
              KOLMFileSysTreeVal val;
              x.Encode(val.bytes);
              TSK_ReturnStatus st =
                  s->FSInsertRange(KOLMFileSysTreeKey::Make(inner_, KEY_FILE, kFileBlk), val);
              KOLMFileSysTreeValStat stat;
              if (st == TSK_OK) {
                st = KOLMGetStat(s, inner_, &stat);
              }
              if (st == TSK_OK) {
                st =
                    SetStatField(s, inner_, KOLMFileSysTreeValStat::kBlocksOffset, stat.blocks + 1);
              }
              return st == TSK_OK ? s->SnapCacheUpdateCounts(volume_, 0, 0, 1, false, nullptr) : st;
            }),
            TSK_OK);
  EXPECT_EQ(CheckLive().status, TSK_OK);  // one tree alone has no block maps
  const CheckRun run = Check(AllTrees(), true);
  EXPECT_EQ(run.result, TSK_OK);
  const std::string want = "ERROR: shared bit 1 objId:" + std::to_string(inner_) +
                           " volUUID:" + KOLMUUIDToString(volume_) +
                           " snapshotId:0 blknum:" + std::to_string(block) +
                           ", actual=0, expected=1";
  if (c.found) {
    EXPECT_EQ(run.status, TSK_FAILURE);
    EXPECT_EQ(run.Errors(), std::vector<std::string>{want}) << Join(run.Errors());
    EXPECT_EQ(run.errors, want + "\n");  // appended with its newline
  } else {
    EXPECT_EQ(run.status, TSK_OK);
    EXPECT_TRUE(run.Errors().empty()) << Join(run.Errors());
  }
  if (!c.lite) {
    ASSERT_NE(run.refs, nullptr);
    EXPECT_EQ(run.refs->Get(block), 2u);
  }
}

constexpr SharedCase kSharedCases[] = {
    {true, false, true}, {true, true, false}, {false, false, false}};
INSTANTIATE_TEST_SUITE_P(Cases, TreeCheckSharedBitTest, ::testing::ValuesIn(kSharedCases),
                         [](const ::testing::TestParamInfo<SharedCase>& info) {
                           return std::string(info.param.lite ? "Lite" : "Counted") +
                                  (info.param.sharedBit ? "Shared" : "Unshared");
                         });

// A node stamped above its tree's root: the engine's structure check refuses
// the tree (one finding), the stamp is an append-style finding, and the
// tree's records are not walked.
class TreeCheckStampTest : public TreeCheckBase {};

TEST_F(TreeCheckStampTest, NodeAboveItsRoot) {
  // Enough objects for a tree of more than one level; the last child of the
  // root holds the newest of them, the live tree's own.
  ASSERT_EQ(InSession([&](Session* s) {
              TSK_ReturnStatus st = TSK_OK;
              for (int i = 0; i < 400 && st == TSK_OK; i++) {
                uint64_t id = 0;
                st = MakeObject(s, dir_, "n" + std::to_string(i), KOLM_OBJ_FILE, 0644, &id);
              }
              return st;
            }),
            TSK_OK);
  uint64_t root = 0, rootStamp = 0, stamp = 0;
  bool leaf = false;
  OnFiber([&] {
    ASSERT_EQ(llog()->Flush(false, false), TSK_OK);
    Session s;
    ASSERT_EQ(KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume_, 0, &s, 0), TSK_OK);
    KOLMFileSysTree* tree = s.curTree.get();
    root = tree->rootBlock();
    KOLMPhysicalTxn txn;
    ASSERT_EQ(server()->GetPhysicalLog()->Begin(&txn, 16), TSK_OK);
    KOLMBlockCacheEntOpaque* r = nullptr;
    ASSERT_EQ(KOLMBlockCacheGet(tree->chunk(), root, KOLMCacheFlagShared, &r, &txn), TSK_OK);
    const uint8_t* p = tree->cfg()->page_hdr(r);
    ASSERT_FALSE(oc_vxt_pg_is_leaf(p));
    rootStamp = KOLMFileSysTreeGetNodeStamp(r);
    const uint64_t child = oc_vxt_pg_child(tree->cfg(), p, oc_vxt_pg_used(p) - 1);
    KOLMBlockCacheRelease(r, &txn);
    KOLMBlockCacheEntOpaque* c = nullptr;
    ASSERT_EQ(KOLMBlockCacheGet(tree->chunk(), child, KOLMCacheFlagExclusive, &c, &txn), TSK_OK);
    leaf = oc_vxt_pg_is_leaf(tree->cfg()->page_hdr(c));
    stamp = rootStamp + 5;
    KOLMFileSysTreeSetNodeStamp(c, stamp);
    KOLMBlockCacheMarkDirty(&txn, c);
    KOLMBlockCacheRelease(c, &txn);
    txn.Commit(false);
    s.End(TSK_OK);
  });
  if (HasFatalFailure()) {
    return;
  }
  const CheckRun run = CheckLive();
  EXPECT_EQ(run.result, TSK_OK);
  EXPECT_EQ(run.status, TSK_FAILURE);
  const std::string prefix = "ERROR: fs tree of snap(" + KOLMUUIDToString(volume_) +
                             ":0) at block " + std::to_string(root) + " is not valid, actual=";
  const std::string stampLine =
      std::string("ERROR: snapshot Id of ") + (leaf ? "leafPage:" : "intPage:") +
      std::to_string(stamp) + "  does not match largest snapId:" + std::to_string(rootStamp) +
      ", actual=" + std::to_string(stamp) + ", expected=" + std::to_string(rootStamp);
  const std::vector<std::string> lines = run.Errors();
  ASSERT_EQ(lines.size(), 2u) << Join(lines);
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("expected=TSK_OK"), lines[0].size() - 15) << lines[0];
  EXPECT_EQ(lines[1], stampLine);
  // The replace-style finding, then the appended one with its newline.
  EXPECT_EQ(run.errors, lines[0] + stampLine + "\n");
}

}  // namespace
