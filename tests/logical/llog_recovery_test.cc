// Replay of logical-log records into a log's shared caches, without a store:
// the entries a record holds land in the shared caches, later records
// overwrite earlier ones, deleted roots are kept once, and a record that
// names no known store, stops short or carries a generic entry fails.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kolm/logical/llog.h"
#include "kolm/logical/log_record.h"
#include "kolm/storage/physical_log.h"
#include "tests/logical/cache_samples.h"
#include "tests/logical/llog_recovery_fixture.h"
#include "tests/logical/vec_writer.h"

namespace {

using namespace cachetest;
using namespace KOLMLogical;

const ZARNUUID kVol = Uuid(7, 1);

std::vector<uint8_t> Encode(const UnlockedTupleCache& c) {
  VecWriter w;
  Encoder e(&w);
  EXPECT_EQ(e.EncodeCache(c), TSK_OK);
  return w.bytes;
}

KOLMFileSysTreeVal StatVal(uint8_t fill) {
  KOLMFileSysTreeVal v;
  memset(v.bytes, fill, KOLMFileSysTreeValStat::kSize);
  v.bytes[13] = 0;
  return v;
}

FsI Stat(uint64_t obj, uint8_t fill) {
  return FsI::Defined(KOLMFileSysTreeKey::Make(obj, KEY_STAT, 0), StatVal(fill));
}

void PutStat(UnlockedTupleCache& c, uint64_t snap, uint64_t obj, uint8_t fill) {
  const FsI i = Stat(obj, fill);
  ASSERT_EQ(c.fs.InsertInterval({kVol, snap, i.start}, i, nullptr), TSK_OK);
}

// The stat bytes the shared cache holds for (snap, obj); -1 when none.
int SharedStat(LLog& log, uint64_t snap, uint64_t obj) {
  const auto& map = log.shared().fs.map();
  auto it = map.find({kVol, snap, KOLMFileSysTreeKey::Make(obj, KEY_STAT, 0)});
  if (it == map.end() || !it->second.interval.defined()) {
    return -1;
  }
  return it->second.interval.value.bytes[0];
}

TEST(LLogRecovery, EntriesOfARecordReachTheSharedCaches) {
  LLog log;
  UnlockedTupleCache c;
  PutStat(c, 1, 10, 0x11);
  PutStat(c, 2, 10, 0x22);
  c.deletedRoots = {40, 9};
  c.maxRootLSN = 17;
  const std::vector<uint8_t> rec = Encode(c);
  ASSERT_EQ(log.RecoverRecordEntries(rec.data(), rec.size()), TSK_OK);
  EXPECT_EQ(SharedStat(log, 1, 10), 0x11);
  EXPECT_EQ(SharedStat(log, 2, 10), 0x22);
  EXPECT_EQ(log.shared().deletedRoots, (std::vector<uint64_t>{40, 9}));
  EXPECT_EQ(log.shared().maxRootLSN, 17u);
  // No tree yet: the trees come from the snapshots' records.
  for (const auto& [key, entry] : log.shared().fs.map()) {
    EXPECT_EQ(entry.tree, nullptr);
  }
}

TEST(LLogRecovery, LaterRecordsOverwriteAndRootsKeepTheLargestLSN) {
  LLog log;
  UnlockedTupleCache a;
  PutStat(a, 1, 10, 0x11);
  PutStat(a, 1, 11, 0x33);
  a.deletedRoots = {5, 9};
  a.maxRootLSN = 7;
  UnlockedTupleCache b;
  PutStat(b, 1, 10, 0x44);
  b.deletedRoots = {3, 5};
  b.maxRootLSN = 4;
  for (const UnlockedTupleCache* c : {&a, &b}) {
    const std::vector<uint8_t> rec = Encode(*c);
    ASSERT_EQ(log.RecoverRecordEntries(rec.data(), rec.size()), TSK_OK);
  }
  EXPECT_EQ(SharedStat(log, 1, 10), 0x44);
  EXPECT_EQ(SharedStat(log, 1, 11), 0x33);
  EXPECT_EQ(log.shared().maxRootLSN, 7u);
  EXPECT_EQ(log.shared().deletedRoots, (std::vector<uint64_t>{5, 9, 3, 5}));
  // The FS-tree pass sorts the list and keeps each root once (no entries of
  // a known snapshot are left to attach without a store: drop them first).
  log.shared().fs.Clear();
  EXPECT_EQ(log.RecoverFSTrees(), TSK_OK);
  EXPECT_EQ(log.shared().deletedRoots, (std::vector<uint64_t>{3, 5, 9}));
}

TEST(LLogRecovery, EntriesOfAnUnknownSnapshotAreDropped) {
  LLog log;
  UnlockedTupleCache c;
  PutStat(c, 1, 10, 0x11);
  const std::vector<uint8_t> rec = Encode(c);
  ASSERT_EQ(log.RecoverRecordEntries(rec.data(), rec.size()), TSK_OK);
  EXPECT_EQ(log.RecoverFSTrees(), TSK_OK);
  EXPECT_EQ(log.shared().fs.size(), 0u);
}

TEST(LLogRecovery, FailingRecordsEmptyTheSharedCache) {
  UnlockedTupleCache good;
  PutStat(good, 1, 10, 0x11);
  const std::vector<uint8_t> goodRec = Encode(good);

  UnlockedTupleCache withRef;
  PutStat(withRef, 1, 10, 0x11);
  ASSERT_EQ(withRef.ref.InsertInterval({Uuid(3, 3), KOLMRefCountTreeKey::Make(5)},
                                       RefDefined(5, 6, 1), nullptr),
            TSK_OK);
  const std::vector<uint8_t> refRec = Encode(withRef);

  std::vector<uint8_t> generic = {ENTRY_GENERIC};
  generic.resize(1 + kGenericEntryBytes, 0);
  generic.push_back(ENTRY_END);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TSK_ReturnStatus status;
  };
  const std::vector<Case> cases = {
      {"a store that cannot be found", refRec, TSK_NOT_FOUND},
      {"stops before its End entry",
       std::vector<uint8_t>(goodRec.begin(), goodRec.end() - 1), TSK_INCOMPLETE},
      {"a generic entry", generic, KOLMLogRecordUnknownType},
      {"an unknown type", {9}, KOLMLogRecordUnknownType},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LLog log;
    ASSERT_EQ(log.RecoverRecordEntries(goodRec.data(), goodRec.size()), TSK_OK);
    EXPECT_EQ(log.RecoverOneRecord(k.bytes.data(), k.bytes.size()), k.status);
    EXPECT_EQ(log.shared().fs.size(), 0u);
    EXPECT_EQ(log.shared().ref.size(), 0u);
    EXPECT_TRUE(log.shared().deletedRoots.empty());
    EXPECT_EQ(log.shared().maxRootLSN, 0u);
  }
}

}  // namespace

// ---- Root deletions on a store ----


namespace {

class RootDeletionTest : public RecoveryTest {
 protected:
  // The tombstones in the root-undo tree.
  size_t Tombstones() {
    size_t n = 0;
    OnFiber([&] {
      KOLMRootUndoTree* undo = Mcs()->Tree<KOLMRootUndoTree>();
      ZARNUUID last;
      last.words[0] = last.words[1] = UINT64_MAX;
      KOLMBTreeIterator<KOLMRootUndoTree> it;
      TSK_ReturnStatus s = undo->InitScan(KOLMRootUndoTreeKey::Make(ZARNUUID{}, 0),
                                          KOLMRootUndoTreeKey::Make(last, UINT64_MAX), it);
      while (s == TSK_OK && !it.AtEnd()) {
        n += it.rcrd().kind() == KOLM_ROOT_UNDO_DELETED_ROOT;
        if (it.key() == KOLMRootUndoTreeKey::Make(last, UINT64_MAX)) {
          break;
        }
        s = it.Advance();
      }
      EXPECT_EQ(s, TSK_OK);
    });
    return n;
  }
};

// A deletion met again before the journal was checkpointed past it (a replay
// after a crash) leaves the root alone: its blocks may be another tree's.
TEST_F(RootDeletionTest, ARootDeletionMetTwiceDeletesOnce) {
  CreateStore();
  const uint64_t first = NewFSTree();
  OnFiber([&] { ASSERT_EQ(llog()->DeleteFSRootOnce(first), TSK_OK); });
  EXPECT_EQ(Tombstones(), 1u);
  std::shared_ptr<KOLMFileSysTree> second;
  const uint64_t root2 = NewFSTree(&second);
  OnFiber([&] {
    ASSERT_EQ(llog()->DeleteFSRootOnce(first), TSK_OK);
    // The new tree is whole: it takes records and gives them back.
    ASSERT_EQ(Commit([&](KOLMLogical::Txn* t) { return InsertStat(t, second, 9, 99); },
                     KOLMLogical::LogCommitFlags::FromBits(2)),
              TSK_OK);
    uint64_t size = 0;
    EXPECT_EQ(ReadStat(second, 9, &size), TSK_OK);
    EXPECT_EQ(size, 99u);
  });
  EXPECT_TRUE(llog()->metaServer() != nullptr);
  // The write-back moved the checkpoint past the deletion: its tombstone is
  // stale and goes, and a deletion of the same root is a new one.
  OnFiber([&] { ASSERT_EQ(llog()->DropStaleRootTombstones(), TSK_OK); });
  EXPECT_EQ(Tombstones(), 0u);
  (void)root2;
}

// A write-back of thousands of intervals, in a running log and in a replay,
// is done in a handful of physical groups (each a journal record and a sync),
// not in a round trip per interval, and every change reaches its tree.
TEST_F(RecoveryTest, AWriteBackOfManyIntervalsClosesFewPhysicalGroups) {
  constexpr uint64_t kSessions = 3000;  // each a stat and a reference interval
  constexpr uint64_t kPerGroup = 500;
  constexpr uint64_t kMaxGroups = 16;
  uint64_t root = 0;
  PrepareStore(&root);
  ASSERT_EQ(OpenExisting(dir_path_, uuid_), TSK_OK);
  {
    const std::shared_ptr<KOLMFileSysTree> tree = OpenFSTree(root);
    ASSERT_NE(tree, nullptr);
    auto commit = [&](uint64_t from, uint64_t to) {
      for (uint64_t first = from; first < to; first += kPerGroup) {
        ASSERT_EQ(Commit([&](KOLMLogical::Txn* t) {
                    TSK_ReturnStatus s = TSK_OK;
                    for (uint64_t id = first; s == TSK_OK && id < first + kPerGroup; id++) {
                      s = InsertStat(t, tree, id, id, kSnapId);
                      if (s == TSK_OK) {
                        s = AddDataRef(t, 2 * id, 1, 1);
                      }
                    }
                    return s;
                  }),
                  TSK_OK);
      }
    };
    OnFiber([&] {
      commit(1, kSessions / 2 + 1);
      const uint64_t before = server_->GetPhysicalLog()->groupNum();
      ASSERT_EQ(llog()->Flush(false, false), TSK_OK);
      EXPECT_LE(server_->GetPhysicalLog()->groupNum() - before, kMaxGroups);
      commit(kSessions / 2 + 1, kSessions + 1);
    });
  }
  ASSERT_EQ(CloseExisting(true), TSK_OK);  // the journal stays, nothing written back

  // The replay writes back the second half.
  ASSERT_EQ(OpenExisting(dir_path_, uuid_), TSK_OK);
  EXPECT_LE(server_->GetPhysicalLog()->groupNum(), kMaxGroups);
  EXPECT_GE(llog()->writeBackCount(), 1u);
  const std::shared_ptr<KOLMFileSysTree> tree = OpenFSTree(root);
  ASSERT_NE(tree, nullptr);
  OnFiber([&] {
    for (uint64_t id = 1; id <= kSessions; id++) {
      uint64_t size = 0;
      ASSERT_EQ(ReadStat(tree, id, &size, kSnapId), TSK_OK) << "session " << id;
      ASSERT_EQ(size, id);
      int64_t count = 0;
      ASSERT_EQ(RefCountOf(2 * id, &count), TSK_OK);
      ASSERT_EQ(count, 1) << "block " << 2 * id;
    }
  });
  ASSERT_EQ(CloseExisting(), TSK_OK);
}

}  // namespace
