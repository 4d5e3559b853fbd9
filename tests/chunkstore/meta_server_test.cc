// File-system root allocation on a formatted store: new and cloned roots with
// their undo records, claims, deletion and the recovery of orphans.
#include <gtest/gtest.h>

#include <vector>

#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/chunkstore/meta_server.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"
#include "tests/fsck/format_fixture.h"

namespace {

using KOLMLogicalAllocNS::MetaServer;

// Runs a physical meta server straight against a freshly formatted store and watches it from
// outside, through the payload's free-block count, the root-undo tree and HasFSRoot. Tests take a
// baseline, issue calls through Run, then compare.
class MetaServerTest : public FormatTest {
 protected:
  void SetUp() override {
    FormatTest::SetUp();
    Start(SmallParam());
    ASSERT_EQ(Format(), TSK_OK);
    // The test's meta server is the store's only one (the management
    // volume's tree root written back and claimed).
    CloseLLog();
    OnFiber([&] {
      ASSERT_EQ(server_->FindMetaChunkStore(&mcs_), TSK_OK);
      ASSERT_EQ(KOLMFindChunk(mcs_, server_, mcs_->GetUUID(), KOLMChunkCategory_Concat,
                              KOLMConcatChunkType_MetaPayload, &payload_),
                TSK_OK);
    });
    // A failed ASSERT inside the lambda returns only from the lambda, so mcs_ is checked here
    // before a server is built on it.
    ASSERT_NE(mcs_, nullptr);
    meta_ = KOLMNewPhysicalMetaServer(server_->GetPhysicalLog(), mcs_, server_->GetUUID());
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped early, so meta_ can still be null here. It goes
    // before the base fixture, whose server_ supplied its log.
    KOLMDestroyMetaServer(meta_);
    FormatTest::TearDown();
  }

  // Free blocks of the metadata payload (its reference-count block 0).
  uint64_t FreeBlocks() {
    uint64_t free = 0;
    OnFiber([&] {
      KOLMChunk* rc = nullptr;
      ASSERT_EQ(payload_->GetRefCountChunk(&rc), TSK_OK);
      KOLMPhysicalTxn ro(server_->GetPhysicalLog(), false, KOLMDefaultPagesPerROTxn, true);
      KOLMBlockCacheEntOpaque* e = nullptr;
      ASSERT_EQ(KOLMBlockCacheGet(rc, 0, KOLMCacheFlagShared, &e, &ro), TSK_OK);
      // The count is the little-endian word at byte 64 without its lowest bit: a stored 0x0b reads
      // as 5. It is copied out before the cache entry is released.
      free = KOLMLoadLE64(static_cast<uint8_t*>(KOLMBlockCacheData(e)) + 48 + 16) >> 1;
      KOLMBlockCacheRelease(e, &ro);
    });
    return free;
  }
  // The root-undo records, in key order.
  std::vector<std::pair<uint64_t, KOLMRootUndoTreeVal>> Records() {
    std::vector<std::pair<uint64_t, KOLMRootUndoTreeVal>> out;
    OnFiber([&] {
      // The bounds run from the zero UUID to all ones, so the scan is not limited to this server's
      // records.
      ZARNUUID top;
      top.words[0] = top.words[1] = UINT64_MAX;
      KOLMBTreeIterator<KOLMRootUndoTree> it;
      TSK_ReturnStatus s = mcs_->Tree<KOLMRootUndoTree>()->InitScan(
          KOLMRootUndoTreeKey::Make(ZARNUUID{}, 0), KOLMRootUndoTreeKey::Make(top, UINT64_MAX), it);
      // An error ends the scan early; the check below then fails the test, and the records read so
      // far are still returned.
      while (s == TSK_OK && !it.AtEnd()) {
        // The key's UUID is dropped, so callers tell records apart by sequence number and value
        // alone.
        out.emplace_back(it.key().seq(), it.rcrd());
        s = it.Advance();
      }
      EXPECT_EQ(s, TSK_OK);
    });
    return out;
  }
  bool Has(uint64_t root) {
    bool has = false;
    OnFiber([&] { has = meta_->HasFSRoot(root); });
    return has;
  }
  // Carries the status out of the fiber, so that an ASSERT on it in a test body ends the test and
  // not just a lambda.
  template <typename F>
  TSK_ReturnStatus Run(F f) {
    TSK_ReturnStatus s = TSK_OK;
    OnFiber([&] { s = f(); });
    return s;
  }

  // Only meta_ is created and destroyed by this fixture; the other two are looked up through
  // server_ and not released here.
  KOLMChunkStore* mcs_ = nullptr;
  KOLMChunk* payload_ = nullptr;
  MetaServer* meta_ = nullptr;
};

TEST_F(MetaServerTest, NewRootsAreClaimedOrDeletedByRecovery) {
  const uint64_t free0 = FreeBlocks();
  const size_t records0 = Records().size();
  uint64_t r1 = 0, n1 = 0, r2 = 0, n2 = 0;
  ASSERT_EQ(Run([&] { return meta_->NewFSRoot(&r1, &n1); }), TSK_OK);
  ASSERT_EQ(Run([&] { return meta_->NewFSRoot(&r2, &n2); }), TSK_OK);
  EXPECT_EQ(n2, n1 + 1);
  EXPECT_NE(r1, r2);
  EXPECT_EQ(Records().size(), records0 + 2);
  EXPECT_TRUE(Has(r1));
  EXPECT_TRUE(Has(r2));
  EXPECT_LT(FreeBlocks(), free0);

  // Claims below n + 1: the first record only.
  ASSERT_EQ(Run([&] { return meta_->ClaimFSRoots(n2); }), TSK_OK);
  // The claim's bound is exclusive: with n1 = 5 and n2 = 6, claiming 6 removes record 5 and keeps
  // record 6.
  auto records = Records();
  ASSERT_EQ(records.size(), records0 + 1);
  EXPECT_EQ(records.back().first, n2);
  EXPECT_EQ(records.back().second.word(0), r2);
  EXPECT_EQ(records.back().second.kind(), 0);
  // HasFSRoot follows the undo record, not the tree: r1 is gone from it once claimed, yet its tree
  // still exists and is deleted below.
  EXPECT_FALSE(Has(r1));
  EXPECT_TRUE(Has(r2));

  // The second is an orphan at recovery; the first belongs to its snapshot.
  ASSERT_EQ(Run([&] { return meta_->SignalRecovered(); }), TSK_OK);
  EXPECT_EQ(Records().size(), records0);
  EXPECT_FALSE(Has(r2));
  // Its snapshot goes: no record, the tree is deleted all the same.
  LogCapture log;
  ASSERT_EQ(Run([&] { return meta_->DeleteFSRoot(r1); }), TSK_OK);
  // The newline ends the number; without it root 12 would also match a line about root 123.
  EXPECT_TRUE(LogCapture::Contains("DeleteFSRoot: deleted root " + std::to_string(r1) + "\n"));
  // This balances only if recovery freed r2's tree as well, since the explicit delete covered r1
  // alone.
  EXPECT_EQ(FreeBlocks(), free0);

  // Sequence numbers keep counting.
  uint64_t r3 = 0, n3 = 0;
  ASSERT_EQ(Run([&] { return meta_->NewFSRoot(&r3, &n3); }), TSK_OK);
  // Numbers are not reused although both earlier records are gone: after 5 and 6 comes 7.
  EXPECT_EQ(n3, n2 + 1);
  ASSERT_EQ(Run([&] { return meta_->DeleteFSRoot(r3); }), TSK_OK);
  // r3 was never claimed, so here the delete had to remove its undo record along with the tree.
  EXPECT_EQ(Records().size(), records0);
  EXPECT_EQ(FreeBlocks(), free0);
}

TEST_F(MetaServerTest, ClaimOfZeroChangesNothing) {
  uint64_t r = 0, n = 0;
  ASSERT_EQ(Run([&] { return meta_->NewFSRoot(&r, &n); }), TSK_OK);
  const auto before = Records();
  ASSERT_EQ(Run([&] { return meta_->ClaimFSRoots(0); }), TSK_OK);
  // Whole records are compared, not their count, so a rewritten value would show too.
  EXPECT_EQ(Records(), before);
  // A claim below the first number finds nothing either.
  ASSERT_EQ(Run([&] { return meta_->ClaimFSRoots(n); }), TSK_OK);
  EXPECT_EQ(Records(), before);
}

TEST_F(MetaServerTest, ClonesGetTheirOwnRootAndRecord) {
  uint64_t src = 0, n = 0;
  ASSERT_EQ(Run([&] { return meta_->NewFSRoot(&src, &n); }), TSK_OK);
  uint64_t clone = 0, m = 0;
  ASSERT_EQ(Run([&] { return meta_->CloneFSRoot(src, &clone, &m); }), TSK_OK);
  // Clones draw from the same sequence as new roots.
  EXPECT_EQ(m, n + 1);
  EXPECT_NE(clone, src);
  EXPECT_TRUE(Has(clone));
  ASSERT_EQ(Run([&] { return meta_->DeleteFSRoot(clone); }), TSK_OK);
  EXPECT_FALSE(Has(clone));
  // The clone goes first, which must leave the source's own record in place.
  EXPECT_TRUE(Has(src));
  // The source is whole: it opens and deletes.
  ASSERT_EQ(Run([&] { return meta_->DeleteFSRoot(src); }), TSK_OK);
  EXPECT_FALSE(Has(src));
}

TEST_F(MetaServerTest, RecoveryLeavesRecordsOfOtherKinds) {
  const KOLMRootUndoTreeVal checkpoint = KOLMRootUndoTreeVal::MakeCheckpoint(12, 34, 56);
  // The record carries this server's own UUID, so its kind, not its owner, has to keep it from
  // being taken for an orphan.
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return mcs_->Tree<KOLMRootUndoTree>()->Insert(
                  txn, KOLMRootUndoTreeKey::Make(server_->GetUUID(), 999), checkpoint);
            }),
            TSK_OK);
  uint64_t r = 0, n = 0;
  ASSERT_EQ(Run([&] { return meta_->NewFSRoot(&r, &n); }), TSK_OK);
  ASSERT_EQ(Run([&] { return meta_->SignalRecovered(); }), TSK_OK);
  bool found = false;
  for (const auto& [seq, val] : Records()) {
    // Kind 0 marks the records NewFSRoot writes; after recovery none may be left, whatever their
    // number.
    EXPECT_NE(val.kind(), 0) << seq;
    found |= seq == 999 && val == checkpoint;
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(Has(r));
  EXPECT_EQ(meta_->GetChunkStore(), mcs_);
  EXPECT_EQ(meta_->Connect(ZARNUUID{}, ZARNUUID{}), TSK_OK);
  KOLMDestroyMetaServer(nullptr);
}

}  // namespace
