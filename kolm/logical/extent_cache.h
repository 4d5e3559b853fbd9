// KOLMExtentCacheModule<G>: the write-back interval caches of the logical
// layer. A cache is an ordered map from a grouping's key (group part, interval
// start) to an entry (interval, dirty flag, tree); within one group the
// intervals never overlap. Changes are inserted as intervals (replacing or
// combining what the group holds), lookups read one key through a cache and
// the tree below it.
//
// Locking goes through six virtual operations: UnlockedCache (a transaction's
// private cache, the staging cache: one fiber at a time, no locks) does
// nothing in them; ConcurrentCache (the logical log's shared caches) maps them
// onto a fiber-aware reader-writer lock. Writers hold the write lock for a
// whole operation, readers the read lock.
//
// Memory for new entries is reserved before an operation changes the map, so
// an exhausted heap fails the operation with TSK_NO_MEMORY and changes nothing.
//
// A cache may hold one frozen layer beneath its live map: FreezeLocked moves
// every live entry there, reads see live over frozen over tree, and
// FlushFrozen writes the frozen entries into their trees while readers and
// writers go on. The frozen map does not change until DropFrozen (only the
// write-back's dirty flags and UpdateFrozenIntervals' values), so the flush
// walks it unlocked; the trees, which have no lock of their own, are held
// against the flush by a second lock that a reader takes shared around each
// tree read while a frozen layer exists, and the flush exclusively per entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "kolm/logical/cache_groupings.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/interval.h"

class KOLMPhysicalLog;

// The record of the file-system tree that starts exactly at `key` (`next` its
// successor), whole: the engine hands out extents cut to the asked range, so
// a file extent is looked at around the key to tell one that starts there
// from one that began before it (TSK_NOT_FOUND).
TSK_ReturnStatus KOLMFileSysTreeLookupAt(KOLMFileSysTree* tree, KOLMPhysicalTxn* txn,
                                         const KOLMFileSysTreeKey& key,
                                         const KOLMFileSysTreeKey& next, KOLMFileSysTreeVal* out);

template <typename G>
struct KOLMExtentCacheModule {
  using Key = typename G::Key;
  using BTreeKey = typename G::BTreeKey;
  using Val = typename G::Val;
  using Interval = typename G::Interval;
  using Traits = typename Interval::TraitsType;
  using Tree = typename G::Tree;
  using TreeRef = typename G::TreeRef;

  struct Entry {
    Interval interval;
    bool dirty = false;
    TreeRef tree{};
  };

  using BTreeIntervalSet = std::map<Key, Entry>;
  using BTreeIntervalSetItor = typename BTreeIntervalSet::iterator;

  // The map an iterator walks.
  enum class Layer { kLive, kFrozen };

  static bool Less(const BTreeKey& a, const BTreeKey& b) { return Traits::Less(a, b); }

  // Streams over a cache, its tree and both (kolm/logical/cache_iterators.h).
  class CacheIterator;
  class TreeStream;
  class ExternalIterator;
  class StackedIterator;
  class ExternalCacheIterator;
  class FrozenTreeStream;

  // Where [start, end) of start's group lies in `set`: *first the lower bound
  // of start, *prev the entry before it when in the same group (else the
  // map's end), *stop (when given) the first entry at or after (group, end).
  static void PrepareQueryForRanges(BTreeIntervalSet& set, const Key& start, const BTreeKey& end,
                                    BTreeIntervalSetItor* prev, BTreeIntervalSetItor* first,
                                    BTreeIntervalSetItor* stop) {
    *first = set.lower_bound(start);
    *prev = set.end();
    if (*first != set.begin() && !set.empty()) {
      BTreeIntervalSetItor p = std::prev(*first);
      if (G::SameGroup(p->first, start)) {
        *prev = p;
      }
    }
    if (stop != nullptr) {
      *stop = set.lower_bound(G::WithTreeKey(start, end));
    }
  }

  class Cache {
    // The iterators read the frozen map directly.
    friend class CacheIterator;
    friend class ExternalCacheIterator;

   public:
    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The lock interface.
    virtual void ReadLock() const = 0;
    virtual void ReadUnlock() const = 0;
    virtual void WriteLock() const = 0;
    virtual void WriteUnlock() const = 0;
    virtual void AssertReadLocked() const = 0;
    virtual void AssertWriteLocked() const = 0;
    // The trees' lock against the frozen layer's write-back.
    virtual void TreeReadLock() const = 0;
    virtual void TreeReadUnlock() const = 0;
    virtual void TreeWriteLock() const = 0;
    virtual void TreeWriteUnlock() const = 0;

    // `t` replaces whatever the group of `key` holds over t's range; touching
    // neighbours that say the same are joined. TSK_BAD_PARAM (nothing changed)
    // unless key's tree key is t.start.
    TSK_ReturnStatus InsertInterval(const Key& key, const Interval& t, const TreeRef& tree) {
      WriteLock();
      const TSK_ReturnStatus status = InsertIntervalLocked(key, t, tree);
      WriteUnlock();
      return status;
    }

    // InsertInterval for a caller that already holds the write lock (a
    // change applied to several caches at once). REQUIRES: the write lock.
    TSK_ReturnStatus InsertIntervalLocked(const Key& key, const Interval& t, const TreeRef& tree) {
      AssertWriteLocked();
      TSK_ReturnStatus status = TSK_OK;
      if (!t.Empty()) {
        BTreeIntervalSetItor stop;
        status = ReplaceInterval(
            key, t, tree, &stop,
            [this](bool isNew, Interval&, BTreeIntervalSetItor pos, BTreeIntervalSetItor) {
              if (!isNew) {
                map_.erase(pos);
              }
            });
        if (status == TSK_OK && !MergeInterval(key, t, stop)) {
          InsertEntry(stop, key, Entry{t, true, tree});
        }
        TrimSpare();
      }
      return status;
    }

    // `t` is combined with what the group holds over its range (the
    // grouping's rule); uncached stretches take t itself. Only a grouping
    // whose combined values join (kJoinsCombined) joins the touching
    // neighbours that say the same. A piece the grouping refuses stays as it
    // was and its status is returned after the walk.
    TSK_ReturnStatus AggregateInsert(const Key& key, const Interval& t, const TreeRef& tree) {
      WriteLock();
      TSK_ReturnStatus status = TSK_OK;
      TSK_ReturnStatus refused = TSK_OK;
      if (!t.Empty()) {
        BTreeIntervalSetItor stop;
        status = ReplaceInterval(
            key, t, tree, &stop,
            [&](bool isNew, Interval& piece, BTreeIntervalSetItor pos, BTreeIntervalSetItor next) {
              Interval d = piece;
              d.ClipExtent(t);
              if (isNew) {
                InsertEntry(next, G::WithTreeKey(key, piece.start), Entry{d, true, tree});
                return;
              }
              const TSK_ReturnStatus s = G::Combine(&pos->second.interval, d);
              if (s != TSK_OK) {
                refused = s;
              }
            });
        if (status == TSK_OK) {
          JoinAround(key, t.End());
        }
        TrimSpare();
      }
      WriteUnlock();
      return status != TSK_OK ? status : refused;
    }

    // A DEFINED interval of `value` from key's tree key.
    TSK_ReturnStatus Insert(const Key& key, const Val& value, const TreeRef& tree) {
      return InsertInterval(key, Interval::Defined(G::TreeKey(key), value), tree);
    }
    // Deletes [key's tree key, end): an UNMAPPED interval.
    TSK_ReturnStatus Delete(const Key& key, const BTreeKey& end, const TreeRef& tree) {
      return InsertInterval(key, Interval::Range(G::TreeKey(key), end, Interval::UNMAPPED), tree);
    }

    // The walk of both inserts. Cuts the entries that reach over t's ends, then
    // calls cb(isNew, piece, position, next) for every part of t's range in
    // key order: each cached piece inside it (isNew false, its map position
    // and the one after) and each uncached stretch (isNew true, an UNDEFINED
    // gap, the map's end and the entry after the gap). *stop is then the
    // first entry at or after t's end. Reserves the entries a callback may add
    // (one per gap) and one more for the caller; TSK_NO_MEMORY (nothing
    // changed) when they cannot be had; TSK_BAD_PARAM when key's tree key is
    // not t.start. REQUIRES: the write lock.
    template <typename Callback>
    TSK_ReturnStatus ReplaceInterval(const Key& key, const Interval& t, const TreeRef& tree,
                                     BTreeIntervalSetItor* stop, Callback&& cb) {
      AssertWriteLocked();
      if (!(G::TreeKey(key) == t.start)) {
        *stop = map_.end();
        return TSK_BAD_PARAM;  // the walk would run past the range
      }
      const BTreeKey e = t.End();
      BTreeIntervalSetItor p, f, s;
      PrepareQueryForRanges(map_, key, e, &p, &f, &s);
      size_t inside = 0;
      for (BTreeIntervalSetItor q = f; q != s; ++q) {
        inside++;
      }
      // Two cuts of P, one of the last entry, a gap before every entry and
      // after the last, the caller's own entry.
      if (Reserve(3 + inside + 1 + 1) != TSK_OK) {
        *stop = s;
        return TSK_NO_MEMORY;
      }
      const BTreeIntervalSetItor end = s;
      BTreeKey c = t.start;
      if (p != map_.end() && Less(t.start, p->second.interval.End()) &&
          Less(p->second.interval.start, e)) {
        const Entry old = p->second;
        const BTreeKey pEnd = old.interval.End();
        const BTreeKey m = Less(pEnd, e) ? pEnd : e;
        p->second.interval = Cut(old.interval, old.interval.start, t.start);
        p->second.dirty = true;
        BTreeIntervalSetItor mid = InsertEntry(
            f, G::WithTreeKey(key, t.start), Entry{Cut(old.interval, t.start, m), true, old.tree});
        if (Less(e, pEnd)) {
          s = InsertEntry(f, G::WithTreeKey(key, e),
                          Entry{Cut(old.interval, e, pEnd), true, old.tree});
        }
        cb(false, mid->second.interval, mid, std::next(mid));
        c = m;
      }
      for (BTreeIntervalSetItor q = f; q != end;) {
        const BTreeIntervalSetItor next = std::next(q);
        const BTreeKey qStart = q->second.interval.start;
        if (!(c == qStart)) {
          Interval gap = Interval::Range(c, qStart, Interval::UNDEFINED);
          cb(true, gap, map_.end(), q);
        }
        const BTreeKey qEnd = q->second.interval.End();
        if (!Less(e, qEnd)) {
          c = qEnd;
          cb(false, q->second.interval, q, next);
        } else {
          const Interval old = q->second.interval;
          q->second.interval = Cut(old, qStart, e);
          q->second.dirty = true;
          s = InsertEntry(next, G::WithTreeKey(key, e),
                          Entry{Cut(old, e, qEnd), true, q->second.tree});
          c = e;
          cb(false, q->second.interval, q, s);
        }
        q = next;
      }
      if (!(c == e)) {
        Interval gap = Interval::Range(c, e, Interval::UNDEFINED);
        cb(true, gap, map_.end(), s);
      }
      *stop = s;
      return TSK_OK;
    }

    // For a grouping whose combined values join: joins the entries of key's
    // group from the one before key up to the one at `end` wherever one
    // touches the next, both on the same tree, and the grouping's rule
    // allows it. REQUIRES: the write lock.
    void JoinAround(const Key& key, const BTreeKey& end) {
      AssertWriteLocked();
      if constexpr (requires { G::kJoinsCombined; }) {
        BTreeIntervalSetItor l = map_.lower_bound(key);
        if (l != map_.begin()) {
          l = std::prev(l);
        }
        while (l != map_.end()) {
          const BTreeIntervalSetItor r = std::next(l);
          if (r == map_.end() || !G::SameGroup(r->first, key) ||
              Less(end, r->second.interval.start)) {
            break;
          }
          if (!JoinNext(l, r)) {
            l = r;
          }
        }
      }
    }

    // Joins r into l, its predecessor, when they touch and may join; true
    // when it did (r is gone). REQUIRES: the write lock.
    bool JoinNext(BTreeIntervalSetItor l, BTreeIntervalSetItor r) {
      Interval& li = l->second.interval;
      const Interval& ri = r->second.interval;
      if (!G::SameGroup(l->first, r->first) || !(li.End() == ri.start) ||
          !(l->second.tree == r->second.tree) || !G::CanJoin(li, ri)) {
        return false;
      }
      if (li.defined()) {
        G::GrowDefined(&li, ri.Len());
      } else {
        li.end = ri.End();
      }
      l->second.dirty = true;
      map_.erase(r);
      return true;
    }

    // Joins `t` (of key's group) to the entry before `stop` and/or `stop`
    // itself when they touch it and the grouping's rule allows it; true when
    // it did (t must then not be inserted). REQUIRES: the write lock.
    bool MergeInterval(const Key& key, const Interval& t, BTreeIntervalSetItor stop) {
      AssertWriteLocked();
      if constexpr (!G::kMerges) {
        return false;
      } else {
        BTreeIntervalSetItor l = map_.end(), r = map_.end();
        if (stop != map_.begin()) {
          BTreeIntervalSetItor before = std::prev(stop);
          if (G::SameGroup(before->first, key) && before->second.interval.End() == t.start &&
              G::CanJoin(before->second.interval, t)) {
            l = before;
          }
        }
        if (stop != map_.end() && G::SameGroup(stop->first, key) &&
            t.End() == stop->second.interval.start && G::CanJoin(t, stop->second.interval)) {
          r = stop;
        }
        if (l != map_.end()) {
          Interval& li = l->second.interval;
          if (li.defined()) {
            G::GrowDefined(&li, t.Len() + (r != map_.end() ? r->second.interval.Len() : 0));
          } else {
            li.end = r != map_.end() ? r->second.interval.End() : t.End();
          }
          l->second.dirty = true;
          if (r != map_.end()) {
            map_.erase(r);
          }
          return true;
        }
        if (r != map_.end()) {
          const BTreeIntervalSetItor after = std::next(r);
          auto node = map_.extract(r);
          node.key() = key;
          Interval& ri = node.mapped().interval;
          if (ri.defined()) {
            G::PrependDefined(&ri, t);
          }
          ri.start = t.start;
          node.mapped().dirty = true;
          map_.insert(after, std::move(node));
          return true;
        }
        return false;
      }
    }

    // Drops every live entry and advances the generation; a frozen layer stays.
    void Clear() {
      WriteLock();
      DropAll();
      WriteUnlock();
    }

    // The frozen layer's answer at a key the live map does not cover, as one
    // map holding both would give it: the frozen interval cut where live
    // entries cut it, so that a key where a live entry ends starts a record.
    // (A live interval never joins a frozen neighbour: at such a seam the key
    // starts a record, as in the trees after both write-backs.)
    TSK_ReturnStatus LookupFrozen(const Key& key, Interval* out) const {
      const BTreeKey& tk = G::TreeKey(key);
      auto it = frozen_.upper_bound(key);
      if (it == frozen_.begin()) {
        return TSK_NOT_FOUND;
      }
      --it;
      const Interval& f = it->second.interval;
      if (!G::SameGroup(it->first, key) || !Less(tk, f.End()) || f.state == Interval::UNDEFINED) {
        return TSK_NOT_FOUND;
      }
      BTreeKey lo = f.start;
      BTreeKey hi = f.End();
      const auto next = map_.upper_bound(key);
      if (next != map_.end() && G::SameGroup(next->first, key) &&
          Less(next->second.interval.start, hi)) {
        hi = next->second.interval.start;
      }
      if (next != map_.begin()) {
        const auto p = std::prev(next);
        const BTreeKey pEnd = p->second.interval.End();
        if (G::SameGroup(p->first, key) && Less(lo, pEnd) && !Less(tk, pEnd)) {
          lo = pEnd;
        }
      }
      const Interval piece = lo == f.start && hi == f.End() ? f : Cut(f, lo, hi);
      if (piece.state == Interval::UNMAPPED || !(lo == tk)) {
        *out = piece;
        return TSK_NOT_FOUND;
      }
      if (!G::OneKey(piece)) {
        return TSK_BAD_PARAM;
      }
      *out = piece;
      return TSK_OK;
    }

    // A reader's hold of the trees around one tree read (the iterators' and
    // Lookup's; any other reader of the cache's trees that may meet a
    // FlushFrozen takes it too): only while a frozen layer exists, since no
    // flush of one can run otherwise. True when taken.
    // REQUIRES: the read lock (so that no freeze or drop comes between).
    bool TreeReadBegin() const {
      if (!hasFrozen_.load(std::memory_order_relaxed)) {
        return false;
      }
      TreeReadLock();
      return true;
    }
    void TreeReadEnd(bool held) const {
      if (held) {
        TreeReadUnlock();
      }
    }

    // ---- Lookups (FS, VolSnap, Tag) ----

    // The interval of the cache (live over frozen) at `key`. TSK_OK: a
    // one-key interval starts there (copied into *out). TSK_NOT_FOUND: nothing
    // covers the key (*out untouched), or the covering interval answers for
    // the key at this level and is copied into *out: a deletion, or an
    // interval from an earlier start that holds the key inside a longer range
    // (so no level below may be read for it). TSK_BAD_PARAM: the interval at
    // the key covers more keys. TSK_END_OF_KEYSPACE: the largest key.
    // REQUIRES: the read lock.
    TSK_ReturnStatus LookupCacheOnlyUnlocked(const Key& key, Interval* out) const {
      AssertReadLocked();
      if (G::IsLargest(G::TreeKey(key))) {
        return TSK_END_OF_KEYSPACE;
      }
      TSK_ReturnStatus status = LookupIn(map_, key, out);
      if (status == TSK_NOT_FOUND && out->state == Interval::UNDEFINED && !frozen_.empty()) {
        status = LookupFrozen(key, out);
      }
      return status;
    }

    // The key through this cache and `tree` below it. A plain miss of the
    // cache reads the tree in a read-only physical transaction; only a record
    // that starts at the key is returned (TSK_BAD_PARAM, *out filled, for a
    // file extent of more than one block). REQUIRES: *out constructed empty.
    TSK_ReturnStatus Lookup(const Key& key, const TreeRef& tree, Interval* out) const {
      ReadLock();
      TSK_ReturnStatus status = LookupCacheOnlyUnlocked(key, out);
      if (status == TSK_NOT_FOUND && out->state == Interval::UNDEFINED) {
        const bool held = TreeReadBegin();
        status = LookupTree(key, tree, out);
        TreeReadEnd(held);
      }
      ReadUnlock();
      return status;
    }

    // `this` (a private cache) over `lower` (the shared cache) over `tree`.
    TSK_ReturnStatus StackedLookup(const Key& key, const Cache* lower, const TreeRef& tree,
                                   Interval* out) const {
      ReadLock();
      TSK_ReturnStatus r = LookupCacheOnlyUnlocked(key, out);
      if (r == TSK_OK) {
        Interval below;
        const TSK_ReturnStatus s = lower->Lookup(key, tree, &below);
        if (s == TSK_NOT_FOUND) {
          r = TSK_OK;
        } else if (s != TSK_OK) {
          r = s;
        } else if (!below.defined() && !G::OneKey(below)) {
          r = TSK_BAD_PARAM;
        } else if constexpr (std::is_same_v<G, KOLMVolSnapCacheNS::BTreeGrouping>) {
          G::Aggregate(*out, &below);
          *out = below;
        } else {
          r = TSK_BAD_PARAM;  // a tag in both caches cannot be
        }
      } else if (r == TSK_NOT_FOUND && out->state == Interval::UNDEFINED) {
        r = lower->Lookup(key, tree, out);
        if (r == TSK_OK && !out->defined() && !G::OneKey(*out)) {
          r = TSK_BAD_PARAM;
        }
      }
      ReadUnlock();
      return r;
    }

    // ---- Scans (kolm/logical/cache_iterators.h) ----

    // FS: `it` yields this cache's intervals over the tree's records in
    // [start's tree key, end).
    TSK_ReturnStatus InitScan(const Key& start, const BTreeKey& end, const TreeRef& tree,
                              ExternalIterator* it);

    // ---- Write-back and aggregation (kolm/logical/cache_writeback.h) ----

    // Writes the entries [first, last) into their trees: a DEFINED interval as
    // one record in a transaction of its own, an UNMAPPED one by deleting its
    // range in batches. Goes on after a failure; the last failure is returned
    // and a failed entry stays dirty. Takes the write lock.
    TSK_ReturnStatus FlushIntervals(BTreeIntervalSetItor first, BTreeIntervalSetItor last);
    // FlushIntervals over the frozen layer, holding no lock for the walk: each
    // entry's transactions hold the tree lock exclusively, so a reader waits
    // for one entry at most and writers of the live map not at all.
    // `betweenEntries` (tests) runs after each entry, no lock held.
    // REQUIRES: one flush at a time; no DropFrozen or UpdateFrozenIntervals
    // meanwhile.
    TSK_ReturnStatus FlushFrozen(const std::function<void()>& betweenEntries = nullptr);
    // One entry of FlushIntervals. REQUIRES: the write lock, or (a frozen
    // entry) the tree lock exclusively.
    TSK_ReturnStatus FlushEntry(BTreeIntervalSetItor it);
    // Deletes the range of one UNMAPPED entry from its tree. REQUIRES: as FlushEntry.
    TSK_ReturnStatus DeleteRange(BTreeIntervalSetItor entry);
    // The tree records one range-delete batch may cover in `txn`.
    unsigned MaxNumEntriesInTxn(KOLMPhysicalTxn& txn, unsigned unused = 0) const;
    // FS: writes back the entries of start's group that start in [start, end).
    // REQUIRES: no other fiber changes the cache meanwhile.
    TSK_ReturnStatus FlushRange(const Key& start, const BTreeKey& end);
    // Resolves every entry (a delta) against the base that `open` presents
    // through a Base iterator: afterwards the cache holds over each delta's
    // range what the level below must take.
    template <typename Base, typename Open>
    TSK_ReturnStatus AggregateWork(Open open);
    // FS, Ref, VolSnap: the base is `source` (the shared cache, live over
    // frozen) over the tree.
    TSK_ReturnStatus AggregateStacked(Cache& source);
    // Ref: the base is the tree alone.
    TSK_ReturnStatus Aggregate();

    // ---- The frozen layer ----

    // Moves every live entry to the frozen layer; the live map starts empty.
    // TSK_BUSY (nothing changed) while a frozen layer exists.
    // REQUIRES: the write lock.
    TSK_ReturnStatus FreezeLocked() {
      AssertWriteLocked();
      if (hasFrozen_.load(std::memory_order_relaxed)) {
        return TSK_BUSY;
      }
      frozen_.swap(map_);
      hasFrozen_.store(true, std::memory_order_relaxed);
      generation_++;
      return TSK_OK;
    }
    // Drops the frozen layer (takes the write lock); reads go live over tree
    // again. REQUIRES: no FlushFrozen of it running.
    void DropFrozen() {
      WriteLock();
      DropFrozenLocked();
      WriteUnlock();
    }
    // REQUIRES: the write lock; no FlushFrozen running.
    void DropFrozenLocked() {
      AssertWriteLocked();
      frozen_.clear();
      hasFrozen_.store(false, std::memory_order_relaxed);
      generation_++;
    }
    // Between FreezeLocked and DropFrozen, even when the frozen layer is empty.
    bool HasFrozen() const { return hasFrozen_.load(std::memory_order_relaxed); }

    // The frozen entries `keep(entry)` selects, copied into `out` (a private
    // cache, emptied first) for a pass that changes their intervals with no
    // lock held (the log's free pass); UpdateFrozenIntervals puts the changes
    // back. REQUIRES: no FlushFrozen, DropFrozen or UpdateFrozenIntervals
    // meanwhile (the frozen map is then read only).
    template <typename Keep>
    TSK_ReturnStatus CopyFrozenTo(Cache* out, Keep keep) const {
      out->WriteLock();
      out->DropAll();
      TSK_ReturnStatus status = TSK_OK;
      for (const auto& [key, entry] : frozen_) {
        if (keep(entry)) {
          if (out->Reserve(1) != TSK_OK) {
            status = TSK_NO_MEMORY;
            break;
          }
          out->InsertEntry(out->map_.end(), key, Entry{entry.interval, entry.dirty, entry.tree});
        }
      }
      out->TrimSpare();
      out->WriteUnlock();
      return status;
    }
    // Each interval of `changed` replaces that of the frozen entry at its key,
    // which must cover the same range (else it is left, and TSK_BAD_PARAM
    // returned after the others); one whose state changes is dirty again.
    // Takes the write lock. REQUIRES: no FlushFrozen meanwhile.
    TSK_ReturnStatus UpdateFrozenIntervals(const Cache& changed) {
      WriteLock();
      TSK_ReturnStatus status = TSK_OK;
      for (const auto& [key, entry] : changed.map_) {
        const BTreeIntervalSetItor pos = frozen_.find(key);
        if (pos == frozen_.end() || !(pos->second.interval.start == entry.interval.start) ||
            !(pos->second.interval.End() == entry.interval.End())) {
          status = TSK_BAD_PARAM;
          continue;
        }
        if (pos->second.interval.state != entry.interval.state) {
          pos->second.dirty = true;
        }
        pos->second.interval = entry.interval;
      }
      WriteUnlock();
      return status;
    }

    // Calls fn(map) for the live map and, when it holds any, the frozen one:
    // for walks that need every cached entry (which may then cover one key
    // twice, the live one winning). REQUIRES: the read lock.
    template <typename Fn>
    void ForEachLayer(Fn&& fn) const {
      AssertReadLocked();
      fn(static_cast<const BTreeIntervalSet&>(map_));
      if (!frozen_.empty()) {
        fn(static_cast<const BTreeIntervalSet&>(frozen_));
      }
    }
    // Whether either layer holds an entry of key's group at or after key.
    // Takes the read lock.
    bool HoldsGroup(const Key& key) const {
      ReadLock();
      bool any = false;
      ForEachLayer([&](const BTreeIntervalSet& m) {
        const auto it = m.lower_bound(key);
        any = any || (it != m.end() && G::SameGroup(it->first, key));
      });
      ReadUnlock();
      return any;
    }

    // The live map, as before any freeze. A frozen entry's dirty flag belongs
    // to the write-back: read it only while no FlushFrozen runs.
    BTreeIntervalSet& map() { return map_; }
    const BTreeIntervalSet& map() const { return map_; }
    // REQUIRES: the read lock, or no FreezeLocked / DropFrozen meanwhile.
    const BTreeIntervalSet& frozen() const { return frozen_; }
    // The live entries (the log's triggers and admission).
    size_t size() const { return map_.size(); }
    // REQUIRES: as frozen().
    size_t frozenSize() const { return frozen_.size(); }
    // Advances whenever the layers change wholesale (a clear, a freeze, a
    // drop), so that iterators read again what moved.
    uint64_t generation() const { return generation_; }
    KOLMPhysicalLog* physicalLog() const { return plog_; }
    void SetPhysicalLog(KOLMPhysicalLog* plog) { plog_ = plog; }
    // Drops every entry and advances the generation, the caller holding the
    // write lock (the inline clears of the logical log).
    void DropAll() {
      AssertWriteLocked();
      map_.clear();
      generation_++;
    }

   protected:
    // Always destroyed as its concrete class.
    ~Cache() = default;

    // The lookup of one map; see LookupCacheOnlyUnlocked.
    static TSK_ReturnStatus LookupIn(const BTreeIntervalSet& set, const Key& key, Interval* out) {
      const BTreeKey& tk = G::TreeKey(key);
      auto it = set.lower_bound(key);
      bool atKey = it != set.end() && it->first == key;
      if (!atKey) {
        if (it == set.begin()) {
          return TSK_NOT_FOUND;
        }
        --it;
        if (!G::SameGroup(it->first, key) || !Less(tk, it->second.interval.End())) {
          return TSK_NOT_FOUND;
        }
      }
      const Interval& found = it->second.interval;
      if (found.state == Interval::UNDEFINED) {
        return TSK_NOT_FOUND;
      }
      if (found.state == Interval::UNMAPPED || !atKey) {
        *out = found;
        return TSK_NOT_FOUND;
      }
      if (!G::OneKey(found)) {
        return TSK_BAD_PARAM;
      }
      *out = found;
      return TSK_OK;
    }

    // The tree part of Lookup.
    TSK_ReturnStatus LookupTree(const Key& key, const TreeRef& tree, Interval* out) const {
      Tree* t = G::TreeOf(tree);
      if (t == nullptr) {
        return TSK_BAD_PARAM;
      }
      const BTreeKey& tk = G::TreeKey(key);
      BTreeKey next;
      if (!G::Successor(tk, &next)) {
        return TSK_END_OF_KEYSPACE;
      }
      KOLMPhysicalTxn txn(plog_, false, static_cast<uint32_t>(KOLMDefaultPagesPerROTxn), true);
      Val foundVal;
      TSK_ReturnStatus status;
      if constexpr (std::is_same_v<Tree, KOLMFileSysTree>) {
        status = KOLMFileSysTreeLookupAt(t, &txn, tk, next, &foundVal);
      } else {
        BTreeKey foundKey;
        status = t->LookupRange(&txn, tk, next, &foundKey, &foundVal);
        if (status == TSK_OK && !(foundKey == tk)) {
          status = TSK_NOT_FOUND;
        }
      }
      if (status != TSK_OK) {
        return status;
      }
      out->start = tk;
      out->value = foundVal;
      out->state = Interval::DEFINED;
      return G::MultiKeyRecord(tk, foundVal) ? TSK_BAD_PARAM : TSK_OK;
    }

    // The piece [from, to) of `whole`, saying what `whole` says there.
    static Interval Cut(const Interval& whole, const BTreeKey& from, const BTreeKey& to) {
      Interval piece = Interval::Range(from, to, Interval::UNDEFINED);
      piece.ClipExtent(whole);
      return piece;
    }

    // Keeps at least n free map nodes, so that inserting up to n entries
    // cannot fail. TSK_NO_MEMORY when the heap refuses.
    TSK_ReturnStatus Reserve(size_t n) {
      try {
        if (spare_.capacity() < n) {
          spare_.reserve(n);
        }
        while (spare_.size() < n) {
          if (KOLMExtentCacheAllocFails()) {
            throw std::bad_alloc();
          }
          BTreeIntervalSet one;
          one.emplace(Key{}, Entry{});
          spare_.push_back(one.extract(one.begin()));
        }
      } catch (const std::bad_alloc&) {
        return TSK_NO_MEMORY;
      }
      return TSK_OK;
    }

    // Keeps a few free nodes for the next operation and frees the rest, so
    // that one wide operation does not pin its reserve.
    void TrimSpare() {
      constexpr size_t kKeep = 16;
      if (spare_.size() > kKeep) {
        spare_.resize(kKeep);
      }
    }

    // Inserts from the reserve; never allocates. REQUIRES: Reserve covered it.
    BTreeIntervalSetItor InsertEntry(BTreeIntervalSetItor hint, const Key& key,
                                     const Entry& entry) {
      auto node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = key;
      node.mapped() = entry;
      return map_.insert(hint, std::move(node));
    }

    BTreeIntervalSet map_;
    // The frozen layer; changes only under the write lock (and the flush's
    // dirty flags under the tree lock).
    BTreeIntervalSet frozen_;
    std::atomic<bool> hasFrozen_{false};
    KOLMPhysicalLog* plog_ = nullptr;
    uint64_t generation_ = 0;

   private:
    std::vector<typename BTreeIntervalSet::node_type> spare_;
  };

  // A cache only one fiber uses at a time: the lock operations do nothing.
  class UnlockedCache final : public Cache {
   public:
    UnlockedCache() = default;
    ~UnlockedCache() = default;
    void ReadLock() const override {}
    void ReadUnlock() const override {}
    void WriteLock() const override {}
    void WriteUnlock() const override {}
    void AssertReadLocked() const override {}
    void AssertWriteLocked() const override {}
    void TreeReadLock() const override {}
    void TreeReadUnlock() const override {}
    void TreeWriteLock() const override {}
    void TreeWriteUnlock() const override {}
  };

  // A cache shared by the sessions of a store, behind a reader-writer lock.
  class ConcurrentCache final : public Cache {
   public:
    ConcurrentCache() {
      lock_.SetName("ConcurrentCache");
      treeLock_.SetName("ConcurrentCache.trees");
    }
    ~ConcurrentCache() {
      lock_.WriteLock();
      this->map_.clear();
      this->frozen_.clear();
      this->generation_++;
      lock_.WriteUnlock();
    }
    void ReadLock() const override { lock_.ReadLock(); }
    void ReadUnlock() const override { lock_.ReadUnlock(); }
    void WriteLock() const override { lock_.WriteLock(); }
    void WriteUnlock() const override { lock_.WriteUnlock(); }
    void AssertReadLocked() const override {}
    void AssertWriteLocked() const override {}
    void TreeReadLock() const override { treeLock_.ReadLock(); }
    void TreeReadUnlock() const override { treeLock_.ReadUnlock(); }
    void TreeWriteLock() const override { treeLock_.WriteLock(); }
    void TreeWriteUnlock() const override { treeLock_.WriteUnlock(); }

   private:
    mutable KOLMRWLock lock_;
    // Taken after lock_ by readers, alone by the frozen layer's flush.
    mutable KOLMRWLock treeLock_;
  };
};

using KOLMFSExtentCache = KOLMExtentCacheModule<KOLMFSCacheNS::BTreeGrouping>;
using KOLMRefExtentCache = KOLMExtentCacheModule<KOLMRefCacheNS::BTreeGrouping>;
using KOLMVolSnapExtentCache = KOLMExtentCacheModule<KOLMVolSnapCacheNS::BTreeGrouping>;
using KOLMTagExtentCache = KOLMExtentCacheModule<KOLMTagCacheNS::BTreeGrouping>;
