// The interval streams of the extent caches:
//   CacheIterator        one cache's intervals inside a query range, cut to it,
//                        copied out in batches of at most 32 entries;
//   TreeStream           a typed tree's records as DEFINED intervals;
//   FrozenTreeStream     a cache's frozen layer over its tree;
//   ExternalIterator     a cache over its tree, live over frozen over tree,
//                        the upper winning (what the committed state holds);
//   StackedIterator      a transaction's private cache over an external
//                        iterator, deltas aggregated (what a transaction sees);
//   ExternalCacheIterator every entry of one layer of a cache, uncut.
// An iterator is used by one fiber at a time and owns no cache. A locking
// cache iterator and an external iterator hold the cache's read lock only
// inside Init and each step; the copies they buffer stay valid while writers
// change the map between steps.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "kolm/logical/extent_cache.h"
#include "kolm/logical/merge_iterator.h"
#include "kolm/trees/btree_iterator.h"

// A batched walk over a cache's map: copies of at most kMaxBuffered (key,
// entry) pairs, each holding its own reference to the entry's tree.
template <typename Key, typename Entry, typename G>
class KOLMBufferedItor {
 public:
  using Map = std::map<Key, Entry>;
  static constexpr size_t kMaxBuffered = 32;

  // Buffers the entries from `from` up to, not including, `to`.
  void Init(Map* map, typename Map::iterator from, typename Map::iterator to) {
    map_ = map;
    buffer_.clear();
    toMapEnd_ = to == map->end();
    if (!toMapEnd_) {
      endKey_ = to->first;
    }
    if (from != map->end()) {
      group_ = from->first;
      Append(from);
    }
  }

  // Called when one pair is left: appends the entries that follow it. Its key
  // may have been removed or replaced meanwhile, so the walk starts from the
  // first entry that reaches past the end of the buffered interval, even one
  // that starts before it (a join swallowed it): the owner's cut to what it
  // already yielded keeps the front from being yielded twice.
  void Refill() {
    if (buffer_.empty()) {
      return;
    }
    const Key k = buffer_.back().first;
    const auto kEnd = buffer_.back().second.interval.End();
    auto pos = map_->lower_bound(G::WithTreeKey(k, kEnd));
    if (pos != map_->begin()) {
      auto p = std::prev(pos);
      if (G::SameGroup(p->first, k) &&
          G::Interval::TraitsType::Less(kEnd, p->second.interval.End())) {
        pos = p;
      }
    }
    Append(pos);
  }

  bool BufferEmpty() const { return buffer_.empty(); }
  size_t buffered() const { return buffer_.size(); }

 protected:
  void Append(typename Map::iterator pos) {
    for (; pos != map_->end() && buffer_.size() < kMaxBuffered; ++pos) {
      if (!G::SameGroup(pos->first, group_) || !(toMapEnd_ || pos->first < endKey_)) {
        break;
      }
      // Not the dirty flag: a frozen entry's belongs to its flush, which sets
      // it unlocked, and a copy is never written back.
      buffer_.emplace_back(pos->first, Entry{pos->second.interval, false, pos->second.tree});
    }
  }

  Key endKey_{};
  bool toMapEnd_ = true;
  Key group_{};
  Map* map_ = nullptr;
  std::deque<std::pair<Key, Entry>> buffer_;
};

template <typename G>
class KOLMExtentCacheModule<G>::CacheIterator
    : public KOLMBufferedItor<typename G::Key, typename KOLMExtentCacheModule<G>::Entry, G> {
 public:
  using Module = KOLMExtentCacheModule<G>;
  using Interval = typename Module::Interval;

  // Stands on the first interval of `cache`'s `layer` inside [start's tree
  // key, end) of start's group. `unlocked`: the caller holds the read lock.
  TSK_ReturnStatus Init(Cache* cache, const Key& start, const BTreeKey& end, bool unlocked,
                        Layer layer = Layer::kLive) {
    start_ = start;
    query_ = Interval::Range(G::TreeKey(start), end, Interval::UNDEFINED);
    floor_ = query_.start;
    cache_ = cache;
    unlocked_ = unlocked;
    if (!unlocked_) {
      cache_->ReadLock();
    }
    // The frozen map changes only under the write lock, which the read lock keeps out.
    BTreeIntervalSet& map = layer == Layer::kFrozen ? cache->frozen_ : cache->map();
    BTreeIntervalSetItor prev, first, stop;
    Module::PrepareQueryForRanges(map, start, end, &prev, &first, &stop);
    BTreeIntervalSetItor begin = first;
    if (prev != map.end() && Less(query_.start, prev->second.interval.End())) {
      begin = prev;
    }
    this->Init(&map, begin, stop);
    if (!this->buffer_.empty()) {
      Clip();
    }
    cache_->AssertReadLocked();
    if (!unlocked_) {
      cache_->ReadUnlock();
    }
    return TSK_OK;
  }
  using KOLMBufferedItor<typename G::Key, Entry, G>::Init;

  void Advance() {
    if (!unlocked_) {
      cache_->ReadLock();
    }
    if (this->buffer_.size() == 1) {
      this->Refill();
    }
    floor_ = current_.End();
    this->buffer_.pop_front();
    if (!this->buffer_.empty() && query_.IsOverlapping(this->buffer_.front().second.interval)) {
      Clip();
    }
    if (!unlocked_) {
      cache_->ReadUnlock();
    }
  }

  // The front entry cut to the query (and to what was already yielded).
  void Clip() {
    const Interval& f = this->buffer_.front().second.interval;
    BTreeKey s = Less(f.start, query_.start) ? query_.start : f.start;
    if (Less(s, floor_)) {
      s = floor_;
    }
    const BTreeKey fEnd = f.End();
    const BTreeKey e = Less(fEnd, query_.end) ? fEnd : query_.end;
    current_ = Less(e, s) ? Interval::Range(e, e, Interval::UNDEFINED)
                          : Interval::Range(s, e, Interval::UNDEFINED);
    current_.ClipExtent(f);
  }

  bool AtEnd() const { return this->buffer_.empty(); }
  const Interval& Current() const { return current_; }
  TSK_ReturnStatus Step() {
    Advance();
    return TSK_OK;
  }

 private:
  bool unlocked_ = false;
  Cache* cache_ = nullptr;
  Key start_{};
  Interval current_;
  Interval query_;
  BTreeKey floor_{};  // the end of the last interval yielded
};

// A typed tree's records over [start, end) as DEFINED intervals, read in
// batches of 8192 bytes, each in a read-only physical transaction of its own.
template <typename G>
class KOLMExtentCacheModule<G>::TreeStream {
 public:
  using Interval = typename KOLMExtentCacheModule<G>::Interval;
  static constexpr uint32_t kBudget = 8192;

  // A null tree is an empty one.
  TSK_ReturnStatus Init(Tree* tree, const BTreeKey& start, const BTreeKey& end) {
    tree_ = tree;
    end_ = end;
    if (tree_ == nullptr) {
      it_.Clear();  // a scan of an earlier Init must not show through
    }
    return Restart(start);
  }
  // Scans again from `from` to the same end.
  TSK_ReturnStatus Restart(const BTreeKey& from) {
    if (tree_ == nullptr) {
      return TSK_OK;
    }
    const TSK_ReturnStatus status = it_.Init(from, end_, 1, tree_, kBudget);
    Refresh();
    return status;
  }
  bool AtEnd() const { return it_.AtEnd(); }
  const Interval& Current() const { return cur_; }
  TSK_ReturnStatus Step() {
    const TSK_ReturnStatus status = it_.Advance();
    Refresh();
    return status;
  }
  KOLMBTreeIterator<Tree>& iterator() { return it_; }

 private:
  void Refresh() {
    if (!it_.AtEnd()) {
      cur_ = Interval::Defined(it_.key(), it_.rcrd());
    }
  }

  Tree* tree_ = nullptr;
  BTreeKey end_{};
  KOLMBTreeIterator<Tree> it_;
  Interval cur_;
};

// A cache's frozen layer over its tree, the frozen layer winning; UNDEFINED
// pieces between. Without frozen entries it is the tree stream alone (one
// branch a call). The owner holds the cache's read lock and its tree hold
// inside Init and each step.
template <typename G>
class KOLMExtentCacheModule<G>::FrozenTreeStream {
 public:
  using Module = KOLMExtentCacheModule<G>;
  using Interval = typename Module::Interval;

  // `withFrozen` false: the tree alone. A null tree is an empty one.
  TSK_ReturnStatus Init(Cache* cache, Tree* tree, const Key& start, const BTreeKey& end,
                        bool withFrozen) {
    layered_ = withFrozen && !cache->frozen().empty();
    const BTreeKey from = G::TreeKey(start);
    if (layered_) {
      // On the heap: the iterators live on fiber stacks of a few pages, and the frozen
      // layer's stream would more than double what a plain scan takes there.
      if (frozen_ == nullptr) {
        frozen_ = std::make_unique<Frozen>();
      }
      frozen_->it.Init(cache, start, end, true, Layer::kFrozen);
      if (Covers(frozen_->it, from, end)) {
        tree = nullptr;  // one frozen interval says all of the range
      }
    }
    const TSK_ReturnStatus status = tree_.Init(tree, from, end);
    if (status == TSK_OK && layered_) {
      frozen_->merge.Init(&frozen_->it, &tree_, nullptr);
    }
    return status;
  }

  bool AtEnd() const { return layered_ ? frozen_->merge.AtEnd() : tree_.AtEnd(); }
  const Interval& Current() const {
    return layered_ ? frozen_->merge.Current() : tree_.Current();
  }
  TSK_ReturnStatus Step() { return layered_ ? frozen_->merge.Advance(nullptr) : tree_.Step(); }
  TreeStream& treeStream() { return tree_; }

  // Whether the current interval of `it` says all of [from, end).
  static bool Covers(const CacheIterator& it, const BTreeKey& from, const BTreeKey& end) {
    if (it.AtEnd()) {
      return false;
    }
    const Interval& c = it.Current();
    return c.state != Interval::UNDEFINED && !Less(from, c.start) && !Less(c.End(), end);
  }

 private:
  struct Frozen {
    CacheIterator it;
    KOLMMergeIterator<KOLMMergeResolver<CacheIterator, TreeStream>> merge;
  };
  bool layered_ = false;
  TreeStream tree_;
  std::unique_ptr<Frozen> frozen_;
};

// A cache over its tree: live over frozen over tree, the upper winning;
// yields DEFINED intervals only (a cached deletion hides what lies below and
// is skipped). When the layers changed wholesale since the last step (a
// clear, a freeze, a drop) the frozen layer and the tree are read again from
// where the merge goes on, so that what moved is read where it went.
template <typename G>
class KOLMExtentCacheModule<G>::ExternalIterator {
 public:
  using Module = KOLMExtentCacheModule<G>;
  using Interval = typename Module::Interval;

  ExternalIterator() = default;
  ExternalIterator(const ExternalIterator&) = delete;
  ExternalIterator& operator=(const ExternalIterator&) = delete;

  TSK_ReturnStatus Init(const TreeRef& tree, Cache* cache, const Key& start, const BTreeKey& end) {
    tree_ = tree;
    cache_ = cache;
    start_ = start;
    end_ = end;
    cache_->ReadLock();
    const bool held = cache_->TreeReadBegin();
    generation_ = cache_->generation();
    cacheIt_.Init(cache, start, end, true);
    // Where one live interval says all of the range, it wins over everything
    // below it: neither the frozen layer nor the tree is read.
    const bool covered = FrozenTreeStream::Covers(cacheIt_, G::TreeKey(start), end);
    TSK_ReturnStatus status =
        lower_.Init(cache, covered ? nullptr : G::TreeOf(tree_), start, end, !covered);
    if (status == TSK_OK) {
      merge_.Init(&cacheIt_, &lower_, nullptr);
      status = merge_.SkipUndefinedIntervals();
    }
    cache_->TreeReadEnd(held);
    cache_->ReadUnlock();
    return status;
  }

  TSK_ReturnStatus Advance() {
    cache_->ReadLock();
    const bool held = cache_->TreeReadBegin();
    TSK_ReturnStatus status = TSK_OK;
    if (cache_->generation() != generation_) {
      // What the layers held up to here may lie elsewhere now: read what is
      // below the live map again from where the merge goes on.
      status = lower_.Init(cache_, G::TreeOf(tree_), G::WithTreeKey(start_, merge_.Current().End()),
                           end_, true);
      generation_ = cache_->generation();
    }
    if (status == TSK_OK) {
      status = merge_.Advance(nullptr);
    }
    if (status == TSK_OK) {
      status = merge_.SkipUndefinedIntervals();
    }
    cache_->TreeReadEnd(held);
    cache_->ReadUnlock();
    return status;
  }

  bool AtEnd() const { return cacheIt_.AtEnd() && lower_.AtEnd(); }
  const Interval& Current() const { return merge_.Current(); }
  TSK_ReturnStatus Step() { return Advance(); }
  CacheIterator& cacheIterator() { return cacheIt_; }
  TreeStream& treeStream() { return lower_.treeStream(); }

 private:
  uint64_t generation_ = 0;
  Key start_{};
  BTreeKey end_{};
  Cache* cache_ = nullptr;
  KOLMMergeIterator<KOLMMergeResolver<CacheIterator, FrozenTreeStream>> merge_;
  CacheIterator cacheIt_;
  FrozenTreeStream lower_;
  TreeRef tree_{};
};

// What one transaction sees: its private cache over the shared cache and the
// tree, its deltas aggregated; DEFINED intervals only.
template <typename G>
class KOLMExtentCacheModule<G>::StackedIterator {
 public:
  using Module = KOLMExtentCacheModule<G>;
  using Interval = typename Module::Interval;

  StackedIterator() = default;
  StackedIterator(const StackedIterator&) = delete;
  StackedIterator& operator=(const StackedIterator&) = delete;

  TSK_ReturnStatus Init(Cache* txnCache, Cache* sharedCache, const TreeRef& tree, const Key& start,
                        const BTreeKey& end) {
    TSK_ReturnStatus status = ext_.Init(tree, sharedCache, start, end);
    if (status != TSK_OK) {
      return status;
    }
    privIt_.Init(txnCache, start, end, false);
    merge_.Init(&privIt_, &ext_, nullptr);
    return merge_.SkipUndefinedIntervals();
  }
  TSK_ReturnStatus AdvanceThroughUndefined() { return merge_.AdvanceThroughUndefined(); }

  bool AtEnd() const { return privIt_.AtEnd() && ext_.AtEnd(); }
  const Interval& Current() const { return merge_.Current(); }
  TSK_ReturnStatus Step() { return AdvanceThroughUndefined(); }

 private:
  KOLMMergeIterator<KOLMAggResolver<CacheIterator, ExternalIterator, G>> merge_;
  CacheIterator privIt_;
  ExternalIterator ext_;
};

// Every entry of one layer of a cache in map order, uncut: the live map (what
// the callers took before a frozen layer existed) or the frozen one. The owner
// holds the cache's read lock for the whole walk (its write lock to change
// entries through position(); a pass that changes frozen entries with no lock
// held walks a copy, see Cache::CopyFrozenTo).
template <typename G>
class KOLMExtentCacheModule<G>::ExternalCacheIterator {
 public:
  using Interval = typename KOLMExtentCacheModule<G>::Interval;

  explicit ExternalCacheIterator(Cache& cache, Layer layer = Layer::kLive)
      : ExternalCacheIterator(layer == Layer::kFrozen ? cache.frozen_ : cache.map()) {}
  explicit ExternalCacheIterator(BTreeIntervalSet& map) : pos_(map.begin()), end_(map.end()) {}
  bool AtEnd() const { return pos_ == end_; }
  const Interval& Current() const { return pos_->second.interval; }
  TSK_ReturnStatus Step() {
    ++pos_;
    return TSK_OK;
  }
  BTreeIntervalSetItor position() const { return pos_; }

 private:
  BTreeIntervalSetItor pos_;
  BTreeIntervalSetItor end_;
};

template <typename G>
TSK_ReturnStatus KOLMExtentCacheModule<G>::Cache::InitScan(const Key& start, const BTreeKey& end,
                                                           const TreeRef& tree,
                                                           ExternalIterator* it) {
  const TreeRef copy = tree;
  return it->Init(copy, this, start, end);
}
