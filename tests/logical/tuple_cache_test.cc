// Tuple caches: folding transactions into the staging cache, copying it into
// the shared cache (all four caches changed as one), the deleted-root union,
// the maximum root LSN, weighted sizes, clears and failures part-way.
#include "kolm/logical/tuple_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/runtime/runtime_fixture.h"

namespace {

using namespace KOLMLogical;
using RefI = KOLMRefCountInterval;
using TagI = KOLMTagInterval;
using VsI = KOLMVolSnapInterval;
using FsI = KOLMFileSysInterval;

// Fills both 64-bit words by hand, so the ids are the same on each run.
ZARNUUID Uuid(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}
const ZARNUUID kStore = Uuid(5, 5);
const ZARNUUID kVol = Uuid(7, 1);
const ZARNUUID kClient = Uuid(9, 2);

// ASSERT_EQ returns only from this helper, so after a failed insertion the calling test is marked
// as failed but runs on.
template <typename Tuple>
void PutRef(Tuple& t, uint64_t from, uint64_t len, int64_t count) {
  RefI i = RefI::Defined(KOLMRefCountTreeKey::Make(from), KOLMRefCountTreeVal::Make(len, count));
  ASSERT_EQ(t.ref.InsertInterval({kStore, i.start}, i, nullptr), TSK_OK);
}
// Returns the status instead of asserting on it, so the caller's own ASSERT_EQ can stop the whole
// test.
template <typename Tuple>
TSK_ReturnStatus PutTag(Tuple& t, uint32_t tag, uint64_t result) {
  TagI i = TagI::Defined(KOLMTagTreeKey::Make(kClient, tag), KOLMTagTreeVal::Make(TSK_OK, result, 0));
  return t.tag.InsertInterval({kStore, i.start}, i, nullptr);
}
template <typename Tuple>
void PutStat(Tuple& t, uint64_t objId, uint8_t fill) {
  KOLMFileSysTreeVal v;
  v.bytes[0] = fill;
  FsI i = FsI::Defined(KOLMFileSysTreeKey::Make(objId, KEY_STAT, 0), v);
  ASSERT_EQ(t.fs.InsertInterval({kVol, 3, i.start}, i, nullptr), TSK_OK);
}
template <typename Tuple>
void PutSnap(Tuple& t, uint64_t snapId) {
  VsI i = VsI::Defined(KOLMVolSnapTreeKey::Make(kVol, true, snapId), KOLMVolSnapTreeVal{});
  ASSERT_EQ(t.volSnap.InsertInterval({kStore, i.start}, i, nullptr), TSK_OK);
}

// Renders the entries in map order, so one check can compare a whole cache, split intervals
// included. It walks map() directly, so no other thread may be changing the cache meanwhile.
template <typename Cache>
std::vector<std::string> Texts(const Cache& c) {
  std::vector<std::string> out;
  for (const auto& [key, entry] : c.map()) {
    out.push_back(entry.interval.String());
  }
  return out;
}

// Staging starts with an entry, a root and an LSN, so a fold that replaced instead of merging
// would show: the transaction's LSN of 0 must not lower 3.
TEST(TupleCacheTest, AggregatingAnEmptyTransactionChangesNothing) {
  UnlockedTupleCache staging, txn;
  PutRef(staging, 10, 2, 1);
  staging.deletedRoots = {4};
  staging.maxRootLSN = 3;
  const auto before = Texts(staging.ref);
  ASSERT_EQ(TupleCacheAggregate(staging, txn), TSK_OK);
  EXPECT_EQ(Texts(staging.ref), before);
  EXPECT_EQ(staging.deletedRoots, std::vector<uint64_t>{4});
  EXPECT_EQ(staging.maxRootLSN, 3u);
  EXPECT_EQ(staging.fs.size() + staging.volSnap.size() + staging.tag.size(), 0u);
}

// Ref counts are deltas here, so 1 + 1 at key 10 gives one entry with count 2. Roots {9, 5} and
// {5, 3, 3} become the sorted, duplicate-free {3, 5, 9}. The LSN is the larger of 7 and 4, so
// folding the lower one second does not bring it down.
TEST(TupleCacheTest, AggregateCombinesDeltasRootsAndLSN) {
  UnlockedTupleCache staging, a, b;
  PutRef(a, 10, 2, 1);
  PutRef(b, 10, 2, 1);
  a.deletedRoots = {9, 5};
  b.deletedRoots = {5, 3, 3};
  a.maxRootLSN = 7;
  b.maxRootLSN = 4;
  KOLMLogicalAllocNS::ResID id;
  id.lsn = 11;
  ASSERT_EQ(a.resSet.Add(id), TSK_OK);
  ASSERT_EQ(b.resSet.Add(id), TSK_OK);
  ASSERT_EQ(TupleCacheAggregate(staging, a), TSK_OK);
  ASSERT_EQ(TupleCacheAggregate(staging, b), TSK_OK);
  EXPECT_EQ(staging.deletedRoots, (std::vector<uint64_t>{3, 5, 9}));
  EXPECT_EQ(staging.maxRootLSN, 7u);
  // Both transactions added the same id, and each addition counts as a reference.
  EXPECT_EQ(staging.resSet.NumRefs(), 2u);
  ASSERT_EQ(staging.ref.size(), 1u);
  EXPECT_EQ(staging.ref.map().begin()->second.interval.value.count(), 2);
  EXPECT_EQ(staging.claimedBytes, 0u);
}

// Both sides hold tag 1, so the fold fails at the tag cache. Earlier insertions are not rolled
// back, while roots and LSN stay untouched, so a caller that gets an error is left with a partly
// changed staging cache.
TEST(TupleCacheTest, AFailingInsertionStopsTheAggregate) {
  UnlockedTupleCache staging, txn;
  ASSERT_EQ(PutTag(staging, 1, 100), TSK_OK);
  PutRef(txn, 10, 2, 1);
  PutStat(txn, 8, 1);
  ASSERT_EQ(PutTag(txn, 1, 200), TSK_OK);  // a tag is saved once
  txn.deletedRoots = {6};
  txn.maxRootLSN = 9;
  EXPECT_EQ(TupleCacheAggregate(staging, txn), TSK_EXISTS);
  EXPECT_EQ(staging.ref.size(), 1u);  // Ref and FS went in before the tag
  EXPECT_EQ(staging.fs.size(), 1u);
  EXPECT_TRUE(staging.deletedRoots.empty());
  EXPECT_EQ(staging.maxRootLSN, 0u);
}

// Staged counts replace here, where an aggregate adds them. The shared interval covers keys 10 to
// 13 with count 3, and key 11 cuts it: 10 keeps 3, 11 takes 7, 12 and 13 keep 3. Roots are still
// united and the larger LSN still wins.
TEST(TupleCacheTest, OverwriteReplacesWhatTheSharedCacheHolds) {
  auto shared = std::make_unique<SharedTupleCache>();
  UnlockedTupleCache staging;
  PutRef(*shared, 10, 4, 3);
  PutRef(staging, 11, 1, 7);
  PutStat(staging, 8, 2);
  PutSnap(staging, 4);
  ASSERT_EQ(PutTag(staging, 2, 5), TSK_OK);
  shared->deletedRoots = {2, 8};
  staging.deletedRoots = {5, 8};
  shared->maxRootLSN = 4;
  staging.maxRootLSN = 6;
  ASSERT_EQ(TupleCacheOverwrite(*shared, staging), TSK_OK);
  EXPECT_EQ(Texts(shared->ref),
            (std::vector<std::string>{"<10,DEFINED,1,3>", "<11,DEFINED,1,7>", "<12,DEFINED,2,3>"}));
  EXPECT_EQ(shared->fs.size(), 1u);
  EXPECT_EQ(shared->volSnap.size(), 1u);
  EXPECT_EQ(shared->tag.size(), 1u);
  EXPECT_EQ(shared->deletedRoots, (std::vector<uint64_t>{2, 5, 8}));
  EXPECT_EQ(shared->maxRootLSN, 6u);
  // The weight goes by entries, not by keys covered: the cut left three Ref entries, so the Ref
  // weight counts three times.
  EXPECT_EQ(shared->WeightedSize(), 3 * kTupleWeightRef + kTupleWeightFS + kTupleWeightVolSnap +
                                        kTupleWeightTag);
  // Overwriting again with the same group changes nothing.
  const auto before = Texts(shared->ref);
  // Count 7 replaces 7; added as a delta it would become 14.
  ASSERT_EQ(TupleCacheOverwrite(*shared, staging), TSK_OK);
  EXPECT_EQ(Texts(shared->ref), before);
}

TEST(TupleCacheTest, OverwriteAppliesNothingUntilItHoldsEveryCache) {
  auto shared = std::make_unique<SharedTupleCache>();
  UnlockedTupleCache staging;
  PutRef(staging, 1, 1, 1);
  PutStat(staging, 8, 1);
  ASSERT_EQ(PutTag(staging, 3, 1), TSK_OK);
  shared->tag.ReadLock();  // a reader of the last cache
  std::atomic<bool> done{false};
  std::thread w([&] {
    EXPECT_EQ(TupleCacheOverwrite(*shared, staging), TSK_OK);
    done = true;
  });
  // Gives the writer 20 ms to reach the held lock. If it has not started by then, the checks below
  // still pass, so a slow machine causes no false failure.
  KOLMFiber_Usleep(20000);
  EXPECT_FALSE(done.load());
  // The writer waits for the tag cache before changing any cache.
  EXPECT_EQ(shared->ref.map().size(), 0u);
  EXPECT_EQ(shared->fs.map().size(), 0u);
  // Has to come before join(): the writer is waiting for this read lock, so joining first would
  // never return.
  shared->tag.ReadUnlock();
  w.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(shared->ref.size(), 1u);
  EXPECT_EQ(shared->fs.size(), 1u);
  EXPECT_EQ(shared->tag.size(), 1u);
}

TEST(TupleCacheTest, AFailingOverwriteReleasesEveryLock) {
  auto shared = std::make_unique<SharedTupleCache>();
  UnlockedTupleCache staging;
  // Staging is filled before allocations are made to fail, since its own insertion has to succeed.
  PutRef(staging, 1, 1, 1);
  staging.deletedRoots = {4};
  KOLMExtentCacheFailAllocsAfter(0);
  EXPECT_EQ(TupleCacheOverwrite(*shared, staging), TSK_NO_MEMORY);
  // Turned off again before the insertions below, which have to succeed.
  KOLMExtentCacheFailAllocsAfter(-1);
  EXPECT_TRUE(shared->deletedRoots.empty());
  // Every cache can be locked again.
  PutRef(*shared, 1, 1, 1);
  // A lock left held would make an insertion wait forever, so it would show as a hang, not as a
  // failed check.
  PutStat(*shared, 1, 1);
  PutSnap(*shared, 1);
  EXPECT_EQ(PutTag(*shared, 1, 1), TSK_OK);
}

TEST(TupleCacheTest, ClearEmptiesEverything) {
  auto shared = std::make_unique<SharedTupleCache>();
  shared->Clear();
  EXPECT_TRUE(shared->Empty());
  EXPECT_EQ(shared->claimedBytes, 0u);
  PutRef(*shared, 1, 1, 1);
  PutStat(*shared, 1, 1);
  PutSnap(*shared, 1);
  ASSERT_EQ(PutTag(*shared, 1, 1), TSK_OK);
  shared->deletedRoots = {1};
  shared->maxRootLSN = 5;
  shared->claimedBytes = 0;  // no admission controller here
  KOLMLogicalAllocNS::ResID id;
  ASSERT_EQ(shared->resSet.Add(id), TSK_OK);
  EXPECT_FALSE(shared->Empty());
  shared->Clear();
  EXPECT_TRUE(shared->Empty());
  EXPECT_EQ(shared->maxRootLSN, 0u);
  EXPECT_EQ(shared->WeightedSize(), 0u);
  // Destroyed with entries and no holder.
  PutRef(*shared, 1, 1, 1);
  // No Clear() comes first, so destruction itself has to cope with the remaining entry.
  shared.reset();
}

}  // namespace
