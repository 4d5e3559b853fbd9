// Point lookups through an extent cache and the typed tree below it, on a
// laid-out store: cached deletions hide tree records (also from an earlier
// start), file extents at and inside the key, the largest key, successors
// that carry, and stacked lookups of a private cache over a shared one.
#include <gtest/gtest.h>

#include <memory>

#include "kolm/logical/extent_cache.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "tests/logical/cache_samples.h"
#include "tests/storage/store_layout.h"

namespace {

// Keys and intervals the cases are built from.
using namespace cachetest;
using VsC = KOLMVolSnapExtentCache;
using TagC = KOLMTagExtentCache;
using VsI = KOLMVolSnapInterval;
using TagI = KOLMTagInterval;

const ZARNUUID kVol = Uuid(0x11, 0x22);
const ZARNUUID kStore = Uuid(0x33, 0x44);

// File system cases are keyed under kVol, while the snapshot and tag cases use kStore as the first
// field.
FsC::Key FK(const KOLMFileSysTreeKey& k) { return {kVol, 1, k}; }

// Each record type has a tree, a shared ConcurrentCache and a private UnlockedCache. Records
// written through InTxn go straight to the tree and past both caches, so a test can give each
// layer different content for the same key and tell from the answer which layer gave it.
class ExtentCacheLookupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    chunk_ = OpenCCMapStore(1000);
    ASSERT_NE(chunk_, nullptr);
    fs_ = std::make_shared<KOLMFileSysTree>();
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                TSK_ReturnStatus s = fs_->Create(txn, chunk_, 0);
                // The first failure skips the remaining creates and becomes the result of the
                // transaction function.
                if (s == TSK_OK) s = volSnap_.Create(txn, chunk_, 0);
                if (s == TSK_OK) s = tags_.Create(txn, chunk_, 0);
                return s;
              }),
              TSK_OK);
    // The two file system caches are different classes, so the loop reaches them through their
    // common base FsC::Cache.
    for (auto* c : {static_cast<FsC::Cache*>(&fsPriv_), static_cast<FsC::Cache*>(&fsShared_)}) {
      c->SetPhysicalLog(server_->GetPhysicalLog());
    }
    vsPriv_.SetPhysicalLog(server_->GetPhysicalLog());
    vsShared_.SetPhysicalLog(server_->GetPhysicalLog());
    tagPriv_.SetPhysicalLog(server_->GetPhysicalLog());
    tagShared_.SetPhysicalLog(server_->GetPhysicalLog());
  }
  void TearDown() override {
    // The tree was created on a chunk of the store, so the fixture drops its reference before the
    // base class tears the store down.
    fs_.reset();
    StoreTest::TearDown();
  }

  void PutFs(const KOLMFileSysTreeKey& k, const KOLMFileSysTreeVal& v) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return fs_->InsertRange(txn, k, v); }), TSK_OK);
  }
  // Runs fn through OnFiber and hands its status back through s, which is captured by reference.
  // The lambda must therefore have finished by the time OnFiber returns.
  template <typename F>
  TSK_ReturnStatus Run(F fn) {
    TSK_ReturnStatus s = TSK_OK;
    OnFiber([&] { s = fn(); });
    return s;
  }
  TSK_ReturnStatus FsLookup(const KOLMFileSysTreeKey& k, FsI* out) {
    return Run([&] { return fsShared_.Lookup(FK(k), fs_, out); });
  }

  KOLMChunk* chunk_ = nullptr;
  std::shared_ptr<KOLMFileSysTree> fs_;
  KOLMVolSnapTree volSnap_;
  KOLMTagTree tags_;
  FsC::UnlockedCache fsPriv_;
  FsC::ConcurrentCache fsShared_;
  VsC::UnlockedCache vsPriv_;
  VsC::ConcurrentCache vsShared_;
  TagC::UnlockedCache tagPriv_;
  TagC::ConcurrentCache tagShared_;
};

TEST_F(ExtentCacheLookupTest, FileSysLookups) {
  const KOLMFileSysTreeKey stat = KOLMFileSysTreeKey::Make(5, KEY_STAT, 0);
  KOLMFileSysTreeValStat st;
  st.size = 77;
  KOLMFileSysTreeVal sv;
  st.Encode(sv.bytes);
  PutFs(stat, sv);
  // Blocks 0 to 3 map to physical 100 to 103, and blocks 4 to 9 stay unmapped before the one-block
  // extent at 10.
  PutFs(FileKey(5, 0), W::MakeExtent(4, 100));
  PutFs(FileKey(5, 10), W::MakeExtent(1, 300));
  KOLMFileSysTreeValEmbedded emb;
  emb.data = "hello";
  KOLMFileSysTreeVal ev;
  uint32_t size = 0;
  ASSERT_EQ(emb.Encode(ev.bytes, sizeof ev.bytes, &size), TSK_OK);
  PutFs(FileKey(6, 0), ev);

  // Status and state are separate columns because a status other than TSK_OK can still come with a
  // record: the 4-block extent gives TSK_BAD_PARAM and a DEFINED interval.
  struct Case {
    const char* name;
    KOLMFileSysTreeKey key;
    TSK_ReturnStatus status;
    uint32_t state;
  } cases[] = {
      {"stat record", stat, TSK_OK, FsI::DEFINED},
      {"4-block extent at the key", FileKey(5, 0), TSK_BAD_PARAM, FsI::DEFINED},
      {"second block of the extent", FileKey(5, 1), TSK_NOT_FOUND, FsI::UNDEFINED},
      {"one-block extent", FileKey(5, 10), TSK_OK, FsI::DEFINED},
      {"embedded data", FileKey(6, 0), TSK_OK, FsI::DEFINED},
      {"nothing there", FileKey(7, 0), TSK_NOT_FOUND, FsI::UNDEFINED},
      {"largest key", KOLMLimits<KOLMFileSysTreeKey>::Max(), TSK_END_OF_KEYSPACE, FsI::UNDEFINED},
  };
  // This test puts nothing into the shared cache itself, so the expected records come from the
  // tree.
  for (const Case& c : cases) {
    FsI out;
    EXPECT_EQ(FsLookup(c.key, &out), c.status) << c.name;
    EXPECT_EQ(out.state, c.state) << c.name;
    // The start is compared only when a record was found; the UNDEFINED cases make no promise
    // about it.
    if (c.state == FsI::DEFINED) {
      EXPECT_EQ(out.start, c.key) << c.name;
    }
  }
  FsI out;
  ASSERT_EQ(FsLookup(FileKey(5, 0), &out), TSK_BAD_PARAM);
  EXPECT_EQ(W::Nblks(out.value), 4u);  // the whole record
  EXPECT_EQ(W::Pblk(out.value), 100u);
  // A fresh interval keeps the previous answer from satisfying the next check.
  out = FsI();
  ASSERT_EQ(FsLookup(stat, &out), TSK_OK);
  KOLMFileSysTreeValStat got;
  ASSERT_EQ(KOLMFileSysTreeValStat::Decode(out.value.bytes, KOLMFileSysTreeValStat::kSize, &got),
            TSK_OK);
  EXPECT_EQ(got.size, 77u);
}

TEST_F(ExtentCacheLookupTest, CachedDeletionsHideTreeRecords) {
  const KOLMFileSysTreeKey stat = KOLMFileSysTreeKey::Make(5, KEY_STAT, 0);
  KOLMFileSysTreeVal sv;
  KOLMFileSysTreeValStat{}.Encode(sv.bytes);
  PutFs(stat, sv);
  PutFs(FileKey(8, 3), W::MakeExtent(1, 50));

  // A one-key deletion at the key: the tree is not read.
  ASSERT_EQ(fsShared_.Delete(FK(stat), KOLMFileSysTreeKey::Make(5, KEY_STAT, 1), nullptr), TSK_OK);
  FsI out;
  // The stat record is still in the tree, so TSK_NOT_FOUND can only come from the cached deletion.
  EXPECT_EQ(FsLookup(stat, &out), TSK_NOT_FOUND);
  // UNMAPPED reports a deletion that was found, whereas UNDEFINED means that no layer had anything
  // to say about the key.
  EXPECT_EQ(out.state, FsI::UNMAPPED);
  // A key inside a range deletion that starts before it.
  ASSERT_EQ(fsShared_.Delete(FK(FileKey(8, 0)), FileKey(8, 10), nullptr), TSK_OK);
  out = FsI();
  EXPECT_EQ(FsLookup(FileKey(8, 3), &out), TSK_NOT_FOUND);
  EXPECT_EQ(out.state, FsI::UNMAPPED);
  // The interval returned is the whole deletion, so it starts at block 0 although block 3 was
  // asked for.
  EXPECT_EQ(out.start, FileKey(8, 0));
  // A cached extent from an earlier start holds the key inside it: no stale
  // tree record comes back.
  PutFs(FileKey(9, 2), W::MakeExtent(1, 70));
  // The cached extent covers blocks 0 to 3 and so hides the tree's record for block 2, which
  // points to physical 70.
  ASSERT_EQ(fsShared_.Insert(FK(FileKey(9, 0)), W::MakeExtent(4, 900), nullptr), TSK_OK);
  out = FsI();
  EXPECT_EQ(FsLookup(FileKey(9, 2), &out), TSK_NOT_FOUND);
  // The value is that of the whole extent and is not moved to the key: block 2 yields 900, not
  // 902.
  EXPECT_EQ(W::Pblk(out.value), 900u);
  // At the cached extent's start: a key that is an extent.
  out = FsI();
  EXPECT_EQ(FsLookup(FileKey(9, 0), &out), TSK_BAD_PARAM);
  // Here out stays UNDEFINED, unlike the multi-block extent read from the tree in FileSysLookups,
  // which comes back DEFINED with the same status.
  EXPECT_EQ(out.state, FsI::UNDEFINED);
  // Cache-only lookups do not read the tree.
  out = FsI();
  EXPECT_EQ(Run([&] {
              // The caller holds the read lock around the Unlocked lookup, even on the private
              // cache. For this key the tree has an extent and the shared cache a deletion, so
              // UNDEFINED shows that neither was consulted.
              fsPriv_.ReadLock();
              const TSK_ReturnStatus s = fsPriv_.LookupCacheOnlyUnlocked(FK(FileKey(8, 3)), &out);
              fsPriv_.ReadUnlock();
              return s;
            }),
            TSK_NOT_FOUND);
  EXPECT_EQ(out.state, FsI::UNDEFINED);
}

TEST_F(ExtentCacheLookupTest, VolSnapLookupsAndSuccessors) {
  KOLMVolSnapTreeValSnapInfo snap = KOLMVolSnapTreeValSnapInfo::New(kVol, 3, 10, {});
  // The count of 100 is the base that the private delta is added to further down.
  snap.numBlks = 100;
  KOLMVolSnapTreeVal rec;
  ASSERT_EQ(snap.Encode(&rec), TSK_OK);
  // The id is all ones: the successor carries into the UUID.
  const KOLMVolSnapTreeKey top =
      KOLMVolSnapTreeKey::Make(kVol, true, KOLMVolSnapTreeKey::kMaxSnapId);
  // Nothing is cached for id 3, so the stacked lookup below has to fetch its base record from the
  // tree.
  const KOLMVolSnapTreeKey three = KOLMVolSnapTreeKey::Make(kVol, true, 3);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = volSnap_.Insert(txn, top, rec);
              return s == TSK_OK ? volSnap_.Insert(txn, three, rec) : s;
            }),
            TSK_OK);
  VsI out;
  EXPECT_EQ(Run([&] { return vsShared_.Lookup({kStore, top}, &volSnap_, &out); }), TSK_OK);
  EXPECT_TRUE(out.defined());
  // The UUID and the id are all ones, so unlike top there is nothing left to carry into, and the
  // lookup reports TSK_END_OF_KEYSPACE.
  const KOLMVolSnapTreeKey largest =
      KOLMVolSnapTreeKey::Make(Uuid(~0ull, ~0ull), false, KOLMVolSnapTreeKey::kMaxSnapId);
  out = VsI();
  EXPECT_EQ(Run([&] {
              return vsShared_.Lookup({kStore, largest}, &volSnap_, &out);
            }),
            TSK_END_OF_KEYSPACE);

  // Private snapshot record, nothing below: the private interval.
  const KOLMVolSnapTreeKey five = KOLMVolSnapTreeKey::Make(kVol, true, 5);
  ASSERT_EQ(vsPriv_.Insert({kStore, five}, rec, nullptr), TSK_OK);
  out = VsI();
  // The lookup starts at the private cache and is given the shared cache and the tree as the
  // layers below. Id 5 exists only in the private cache, so its record must come back unchanged.
  EXPECT_EQ(Run([&] {
              return vsPriv_.StackedLookup({kStore, five}, &vsShared_, &volSnap_, &out);
            }),
            TSK_OK);
  EXPECT_EQ(out.value, rec);
  // A private delta over the tree's record adds up.
  KOLMVolSnapTreeValSnapInfo delta;
  delta.numBlks = 7;
  KOLMVolSnapTreeVal dv;
  ASSERT_EQ(delta.Encode(&dv), TSK_OK);
  ASSERT_EQ(vsPriv_.Insert({kStore, three}, dv, nullptr), TSK_OK);
  out = VsI();
  EXPECT_EQ(Run([&] {
              return vsPriv_.StackedLookup({kStore, three}, &vsShared_, &volSnap_, &out);
            }),
            TSK_OK);
  KOLMVolSnapTreeValSnapInfo got;
  ASSERT_EQ(KOLMVolSnapTreeValSnapInfo::Decode(out.value, &got), TSK_OK);
  // 100 blocks from the tree plus 7 from the private delta. A result of 7 or 100 would mean that
  // one layer had been ignored.
  EXPECT_EQ(got.numBlks, 107);
  // Nothing in the private cache: the shared cache's deletion answers.
  const KOLMVolSnapTreeKey four = KOLMVolSnapTreeKey::Make(kVol, true, 4);
  // The end key is exclusive, so the deletion from id 4 to id 5 covers id 4 alone.
  ASSERT_EQ(vsShared_.Delete({kStore, four}, five, nullptr), TSK_OK);
  out = VsI();
  EXPECT_EQ(Run([&] {
              return vsPriv_.StackedLookup({kStore, four}, &vsShared_, &volSnap_, &out);
            }),
            TSK_NOT_FOUND);
  // The private cache holds only ids 3 and 5, so the UNMAPPED state has come up from the shared
  // cache.
  EXPECT_EQ(out.state, VsI::UNMAPPED);
}

TEST_F(ExtentCacheLookupTest, TagStackedLookups) {
  const ZARNUUID client = Uuid(0xc1, 0xc2);
  const KOLMTagTreeKey t1 = KOLMTagTreeKey::Make(client, 1), t2 = KOLMTagTreeKey::Make(client, 2);
  const KOLMTagTreeVal v = KOLMTagTreeVal::Make(TSK_OK, 5, 6);
  // The tag is stored in the tree only, so the first stacked lookup has to pass through two empty
  // caches to find it.
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return tags_.Insert(txn, t1, v); }), TSK_OK);
  TagI out;
  EXPECT_EQ(Run([&] {
              return tagPriv_.StackedLookup({kStore, t1}, &tagShared_, &tags_, &out);
            }),
            TSK_OK);
  EXPECT_EQ(out.value, v);
  // A tag held by the private cache and found below is an impossible state.
  ASSERT_EQ(tagPriv_.AggregateInsert({kStore, t1}, TagI::Defined(t1, v), nullptr), TSK_OK);
  out = TagI();
  // Snapshot counts add up across layers, but tags do not merge: even an identical value in the
  // private cache and the tree is refused.
  EXPECT_EQ(Run([&] {
              return tagPriv_.StackedLookup({kStore, t1}, &tagShared_, &tags_, &out);
            }),
            TSK_BAD_PARAM);
  out = TagI();
  // No layer holds the second tag, so the private entry for t1 must not affect the answer for its
  // neighbour.
  EXPECT_EQ(Run([&] {
              return tagPriv_.StackedLookup({kStore, t2}, &tagShared_, &tags_, &out);
            }),
            TSK_NOT_FOUND);
  // Both the client UUID and the tag number are at their maximum, so this key has no successor
  // either.
  const KOLMTagTreeKey last = KOLMTagTreeKey::Make(Uuid(~0ull, ~0ull), ~0u);
  out = TagI();
  EXPECT_EQ(Run([&] {
              return tagShared_.Lookup({kStore, last}, &tags_, &out);
            }),
            TSK_END_OF_KEYSPACE);
}

}  // namespace
