// The logical log's primitives on a formatted store: lookups through a
// transaction's own cache, the shared cache and the tree; file-system roots;
// data blocks; object ids; the server's fields the log reads.
#include <gtest/gtest.h>

#include "kolm/logical/obj_id.h"
#include "kolm/logical/vol_snap_ranges.h"
#include "tests/logical/llog_fixture.h"

namespace {

using KOLMLogical::Txn;

class LLogPrimsTest : public LLogTest {};

TEST_F(LLogPrimsTest, LookupSeesTheTransactionOverTheSharedCacheOverTheTree) {
  CreateStore();
  std::shared_ptr<KOLMFileSysTree> tree;
  NewFSTree(&tree);
  OnFiber([&] {
    // 70 goes to the tree, 71 stays in the shared cache.
    ASSERT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 70, 1); }), TSK_OK);
    ASSERT_EQ(llog()->Flush(false, false), TSK_OK);
    ASSERT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 71, 2); }), TSK_OK);

    Txn txn;
    llog()->Begin(&txn, KOLMLogical::TxnConfig());
    KOLMFileSysTreeVal v;
    const ZARNUUID vol = TestVolume();
    EXPECT_EQ(llog()->Lookup(&txn, {vol, 0, StatKey(70)}, tree, &v), TSK_OK);
    EXPECT_EQ(StatSize(v), 1u);
    EXPECT_EQ(llog()->Lookup(&txn, {vol, 0, StatKey(71)}, tree, &v), TSK_OK);
    EXPECT_EQ(StatSize(v), 2u);
    EXPECT_EQ(llog()->Lookup(&txn, {vol, 0, StatKey(72)}, tree, &v), TSK_NOT_FOUND);
    // The transaction's own deletion hides both levels below; its insert wins.
    const KOLMFSExtentCache::Key from{vol, 0, StatKey(70)};
    ASSERT_EQ(txn.cache.fs.Delete(from, StatKey(72), tree), TSK_OK);
    EXPECT_EQ(llog()->Lookup(&txn, {vol, 0, StatKey(70)}, tree, &v), TSK_NOT_FOUND);
    EXPECT_EQ(llog()->Lookup(&txn, {vol, 0, StatKey(71)}, tree, &v), TSK_NOT_FOUND);
    ASSERT_EQ(InsertStat(&txn, tree, 71, 9), TSK_OK);
    EXPECT_EQ(llog()->Lookup(&txn, {vol, 0, StatKey(71)}, tree, &v), TSK_OK);
    EXPECT_EQ(StatSize(v), 9u);
    EXPECT_FALSE(txn.CachesEmpty());
    llog()->EndInFlight(&txn);
    txn.Init(nullptr, nullptr, KOLMLogical::TxnConfig());
    EXPECT_TRUE(txn.CachesEmpty());
  });
}

TEST_F(LLogPrimsTest, RootsAreMadeOpenedAndDeletedThroughTheTransaction) {
  CreateStore();
  OnFiber([&] {
    Txn txn;
    llog()->Begin(&txn, KOLMLogical::TxnConfig());
    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_EQ(llog()->TreeCreate(&txn, &a), TSK_OK);
    const uint64_t lsn = txn.cache.maxRootLSN;
    EXPECT_GT(lsn, 0u);
    ASSERT_EQ(llog()->TreeClone(&txn, a, &b), TSK_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(txn.cache.maxRootLSN, lsn + 1);
    EXPECT_TRUE(llog()->metaServer()->HasFSRoot(b));
    std::shared_ptr<KOLMFileSysTree> handle;
    // Opening reads nothing: any root opens.
    EXPECT_EQ(llog()->TreeOpen(123456789, &handle), TSK_OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->rootBlock(), 123456789u);
    EXPECT_EQ(llog()->TreeDelete(&txn, b), TSK_OK);
    EXPECT_EQ(txn.cache.deletedRoots, std::vector<uint64_t>{b});
    EXPECT_FALSE(txn.CachesEmpty());
    EXPECT_TRUE(llog()->metaServer()->HasFSRoot(a));
    // Committed and written back: b is deleted, and a (the newest root made,
    // too) is claimed: no undo record is left that recovery would take for
    // an orphan.
    ASSERT_EQ(llog()->GroupCommit(&txn, KOLMLogical::LogCommitFlags::FromBits(2)), TSK_OK);
    EXPECT_FALSE(llog()->metaServer()->HasFSRoot(b));
    EXPECT_FALSE(llog()->metaServer()->HasFSRoot(a));
  });
}

TEST_F(LLogPrimsTest, AllocatedBlocksAreCountedInTheTransactionsReservations) {
  CreateStore();
  OnFiber([&] {
    Txn txn;
    llog()->Begin(&txn, KOLMLogical::TxnConfig());
    KOLMLogicalAllocNS::Extent e;
    ASSERT_EQ(llog()->Alloc(&txn, dataStore(), 8, &e), TSK_OK);
    EXPECT_GT(e.numBlks, 0u);
    EXPECT_EQ(txn.resSet.NumRefs(), 1u);
    KOLMLogicalAllocNS::Extent none;
    ASSERT_EQ(llog()->Alloc(&txn, dataStore(), 0, &none), TSK_OK);
    EXPECT_EQ(none.numBlks, 0u);
    EXPECT_EQ(txn.resSet.NumRefs(), 1u);
    ASSERT_EQ(AddRef(&txn, e.blkAddr, e.numBlks, 1), TSK_OK);
    ASSERT_EQ(llog()->GroupCommit(&txn, {}), TSK_OK);
    // The group gave the reservation's user back.
    EXPECT_EQ(txn.resSet.entries().begin()->second, 0u);
  });
}

TEST_F(LLogPrimsTest, ObjectIdsComeFromTheSharedSnapshotRecord) {
  CreateStore();
  const ZARNUUID vol = TestVolume();
  OnFiber([&] {
    uint64_t id = 0;
    // No snapshot record: nothing is handed out and no record appears.
    EXPECT_EQ(llog()->AllocObjId(vol, 0, &id), TSK_NOT_FOUND);
    EXPECT_EQ(llog()->shared().volSnap.size(), 0u);
    // A snapshot record whose nextObjId is 7, committed.
    ASSERT_EQ(Commit([&](Txn* t) {
                KOLMVolSnapTreeVal v;
                KOLMStoreLE32(v.bytes + KOLMVolSnapTreeVal::kKindOffset,
                              KOLMVolSnapTreeVal::kKindSnapshot);
                KOLMStoreLE64(v.bytes + KOLMVolSnapTreeValSnapInfo::kNextObjIdOffset, 7);
                return t->cache.volSnap.Insert(
                    {metaStore()->GetUUID(), KOLMVolSnapTreeNS::SnapshotKey(vol, 0)}, v,
                    metaStore()->Tree<KOLMVolSnapTree>());
              }),
              TSK_OK);
    ASSERT_EQ(llog()->AllocObjId(vol, 0, &id), TSK_OK);
    EXPECT_EQ(id, 20u);
    ASSERT_EQ(llog()->AllocObjId(vol, 0, &id), TSK_OK);
    EXPECT_EQ(id, 21u);
  });
}

TEST_F(LLogPrimsTest, TheLogReadsTheServersFields) {
  CreateStore();
  EXPECT_EQ(llog()->DataBlkSize(), uint32_t{1} << server()->param_.dataBlkShift);
  EXPECT_EQ(llog()->GetFSNodes(), manager_->cache->fsNodeCache());
  EXPECT_EQ(llog()->MetaStore(), metaStore());
  EXPECT_EQ(llog()->admission(), manager_->admCtrlTupleCache.get());
  EXPECT_EQ(server()->GetLatestSnapId(), 0u);
  server()->SetLatestSnapId(9);
  EXPECT_EQ(server()->GetLatestSnapId(), 9u);
}

}  // namespace
