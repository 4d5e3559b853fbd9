// The four groupings of the extent caches: for each cached tree the cache key
// (a group part naming the tree, then the interval's start key), the tree an
// entry belongs to, and the per-tree rules of the cache: merging neighbours,
// combining a delta into a cached piece, one-key intervals and key successors.
// Plain values and pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/interval.h"
#include "kolm/trees/tree_instances.h"

// Test hook: when not negative, the number of further cache entries whose
// allocation succeeds; the next one fails as if the heap were exhausted.
void KOLMExtentCacheFailAllocsAfter(int64_t allocs);
// Consumes one allocation of the hook; true when it must fail.
bool KOLMExtentCacheAllocFails();

// Stat records: combines a stat delta whose pending-times bit is set into a
// stored stat record: the later access, change and modification times, the
// larger size, the sum of the block counts; every other byte of `target` stays.
void KOLMFileSysStatAggregate(KOLMFileSysTreeVal* target, const KOLMFileSysTreeVal& delta);
// The aggregation applies: `base` DEFINED or INCOMPLETE, `delta` not UNMAPPED,
// a stat key, and the pending-times bit (bit 0 of byte 13) of the delta set.
bool KOLMFileSysStatDeltaApplies(const KOLMFileSysInterval& base, const KOLMFileSysInterval& delta);

// What the groupings of the trees kept one per chunk store share: the store
// is the group, and entries reach the tree through a plain pointer.
template <typename KeyT, typename BTreeKeyT, typename TreeT>
struct KOLMStoreGrouping {
  static TreeT* TreeOf(TreeT* t) { return t; }
  static const BTreeKeyT& TreeKey(const KeyT& k) { return k.treeKey; }
  static KeyT WithTreeKey(const KeyT& k, const BTreeKeyT& t) {
    KeyT r = k;
    r.treeKey = t;
    return r;
  }
  static bool SameGroup(const KeyT& a, const KeyT& b) { return a.store == b.store; }
};

// The rules of a grouping whose neighbouring intervals never join.
template <typename IntervalT>
struct KOLMUnmergedGrouping {
  static constexpr bool kMerges = false;
  static bool CanJoin(const IntervalT&, const IntervalT&) { return false; }
  static void GrowDefined(IntervalT*, uint64_t) {}
  static void PrependDefined(IntervalT*, const IntervalT&) {}
};

namespace KOLMFSCacheNS {

// 40 bytes: volume, snapshot id, file-system tree key.
struct Key {
  ZARNUUID volume;
  uint64_t snapId = 0;
  KOLMFileSysTreeKey treeKey;
};
static_assert(sizeof(Key) == 40);
bool operator<(const Key& a, const Key& b);
bool operator==(const Key& a, const Key& b);

struct BTreeGrouping {
  using Key = KOLMFSCacheNS::Key;
  using BTreeKey = KOLMFileSysTreeKey;
  using Val = KOLMFileSysTreeVal;
  using Interval = KOLMFileSysInterval;
  using Tree = KOLMFileSysTree;
  // Entries and iterators share the snapshot's tree.
  using TreeRef = std::shared_ptr<KOLMFileSysTree>;
  static constexpr bool kMerges = true;

  static Tree* TreeOf(const TreeRef& t) { return t.get(); }
  static const BTreeKey& TreeKey(const Key& k) { return k.treeKey; }
  static Key WithTreeKey(const Key& k, const BTreeKey& t) {
    Key r = k;
    r.treeKey = t;
    return r;
  }
  static bool SameGroup(const Key& a, const Key& b) {
    return a.volume == b.volume && a.snapId == b.snapId;
  }
  static bool CanJoin(const Interval& l, const Interval& r) { return l.CanMerge(r); }
  // Whether Combine gives `d` whatever the base under it: all but a stat with pending times.
  static bool ReplacesAnyBase(const Interval& d) {
    return d.state == KOLMIntervalStates::UNMAPPED || d.start.type() != KEY_STAT ||
           (d.value.bytes[KOLMFileSysTreeValStat::kStatFlagsOffset] &
            KOLMFileSysTreeValStat::kPendingTimes) == 0;
  }
  // `l` grows by n keys (DEFINED: its block count).
  static void GrowDefined(Interval* l, uint64_t n) {
    KOLMFileSysRcrdWord0::SetNblks(&l->value, KOLMFileSysRcrdWord0::Nblks(l->value) + n);
  }
  // `r` starts earlier, at t.start, taking t's blocks in front of its own.
  static void PrependDefined(Interval* r, const Interval& t) {
    KOLMFileSysRcrdWord0::SetPblk(
        &r->value, KOLMFileSysRcrdWord0::Pblk(r->value) - (r->start.word1() - t.start.word1()));
    GrowDefined(r, t.Len());
  }
  static TSK_ReturnStatus Combine(Interval* piece, const Interval& d);
  static bool IsLargest(const BTreeKey& k);
  static bool Successor(const BTreeKey& k, BTreeKey* next);
  static bool OneKey(const Interval& i) { return i.Len() == 1; }
  // A found record the point lookup cannot stand for: a file extent of more
  // than one block.
  static bool MultiKeyRecord(const BTreeKey& k, const Val& v) {
    return KOLMFileSysRcrdWord0::IsExtent(k, v) && KOLMFileSysRcrdWord0::Nblks(v) != 1;
  }
};

}  // namespace KOLMFSCacheNS

namespace KOLMRefCacheNS {

// 24 bytes: chunk store, block.
struct Key {
  ZARNUUID store;
  KOLMRefCountTreeKey treeKey;
};
static_assert(sizeof(Key) == 24);
bool operator<(const Key& a, const Key& b);
bool operator==(const Key& a, const Key& b);

struct BTreeGrouping : KOLMStoreGrouping<Key, KOLMRefCountTreeKey, KOLMRefCountTree> {
  using Key = KOLMRefCacheNS::Key;
  using BTreeKey = KOLMRefCountTreeKey;
  using Val = KOLMRefCountTreeVal;
  using Interval = KOLMRefCountInterval;
  using Tree = KOLMRefCountTree;
  using TreeRef = KOLMRefCountTree*;
  static constexpr bool kMerges = true;
  // Touching counts (or count changes) that say the same add up the same
  // joined: one entry for a run of blocks however it was reached.
  static constexpr bool kJoinsCombined = true;

  static bool CanJoin(const Interval& l, const Interval& r);
  static void GrowDefined(Interval* l, uint64_t n) {
    l->value = Val::Make(l->value.length() + n, l->value.count());
  }
  static void PrependDefined(Interval* r, const Interval& t) { GrowDefined(r, t.Len()); }
  // A DEFINED delta's count adds up (signed); state and length stay.
  static TSK_ReturnStatus Combine(Interval* piece, const Interval& d);
  // Adds `delta` to the count of `target`, logging a result below -1.
  static void AddCount(Interval* target, int64_t delta);
};

}  // namespace KOLMRefCacheNS

namespace KOLMVolSnapCacheNS {

// 40 bytes: metadata chunk store, volume/snapshot tree key.
struct Key {
  ZARNUUID store;
  KOLMVolSnapTreeKey treeKey;
};
static_assert(sizeof(Key) == 40);
bool operator<(const Key& a, const Key& b);
bool operator==(const Key& a, const Key& b);

struct BTreeGrouping : KOLMStoreGrouping<Key, KOLMVolSnapTreeKey, KOLMVolSnapTree>,
                       KOLMUnmergedGrouping<KOLMVolSnapInterval> {
  using Key = KOLMVolSnapCacheNS::Key;
  using BTreeKey = KOLMVolSnapTreeKey;
  using Val = KOLMVolSnapTreeVal;
  using Interval = KOLMVolSnapInterval;
  using Tree = KOLMVolSnapTree;
  using TreeRef = KOLMVolSnapTree*;

  static TSK_ReturnStatus Combine(Interval* piece, const Interval& d) {
    Aggregate(d, piece);
    return TSK_OK;
  }
  // Combines a delta into a target over the same range: counters of a snapshot
  // add up, a volume record is replaced, a deletion or an empty target takes
  // the delta.
  static void Aggregate(const Interval& delta, Interval* target);
  static bool IsLargest(const BTreeKey& k);
  static bool Successor(const BTreeKey& k, BTreeKey* next);
  static bool OneKey(const Interval& i) {
    return i.defined() ||
           ((i.end.snapId() - i.start.snapId()) & KOLMVolSnapTreeKey::kMaxSnapId) == 1;
  }
  static bool MultiKeyRecord(const BTreeKey&, const Val&) { return false; }
};

}  // namespace KOLMVolSnapCacheNS

namespace KOLMTagCacheNS {

// 36 bytes of key: chunk store, request-tag tree key.
struct Key {
  ZARNUUID store;
  KOLMTagTreeKey treeKey;
};
static_assert(offsetof(Key, treeKey) + sizeof(KOLMTagTreeKey) == 36);
bool operator<(const Key& a, const Key& b);
bool operator==(const Key& a, const Key& b);

struct BTreeGrouping : KOLMStoreGrouping<Key, KOLMTagTreeKey, KOLMTagTree>,
                       KOLMUnmergedGrouping<KOLMTagInterval> {
  using Key = KOLMTagCacheNS::Key;
  using BTreeKey = KOLMTagTreeKey;
  using Val = KOLMTagTreeVal;
  using Interval = KOLMTagInterval;
  using Tree = KOLMTagTree;
  using TreeRef = KOLMTagTree*;

  // A tag is saved once: a delta over a cached entry is refused (TSK_EXISTS).
  static TSK_ReturnStatus Combine(Interval*, const Interval&) { return TSK_EXISTS; }
  static bool IsLargest(const BTreeKey& k);
  static bool Successor(const BTreeKey& k, BTreeKey* next);
  static bool OneKey(const Interval& i) {
    return i.defined() || static_cast<uint32_t>(i.end.tag() - i.start.tag()) == 1;
  }
  static bool MultiKeyRecord(const BTreeKey&, const Val&) { return false; }
};

}  // namespace KOLMTagCacheNS
