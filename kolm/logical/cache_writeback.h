// Intervals leave an extent cache two ways. Write-back: each DEFINED interval
// becomes one tree record in a physical transaction of its own, each UNMAPPED
// interval deletes its range from the tree in batches sized to the
// transaction's page budget; entries stay in the cache (the logical log clears
// it once the whole checkpoint has succeeded); the frozen layer's flush is the
// same walk, each entry under the tree lock alone. Aggregation: the deltas of a
// staging cache are resolved against the level below (the shared cache over
// the tree, or the tree), so that the staging cache holds what that level
// must take over each range; the level below is only read.
#pragma once

#include <cstdint>
#include <functional>

#include "kolm/logical/cache_iterators.h"
#include "kolm/platform/log.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"

// The parent nodes a change may have to copy, for a transaction of `pages`
// pages: the levels of a tree of that many nodes of fanout 164, two each.
unsigned KOLMExtentCacheMaxParentNodes(uint64_t pages);

template <typename G>
unsigned KOLMExtentCacheModule<G>::Cache::MaxNumEntriesInTxn(KOLMPhysicalTxn& txn, unsigned) const {
  static const unsigned maxParentNodes =
      KOLMExtentCacheMaxParentNodes(KOLMDefaultPLogMaxPagesPerTxn);
  const uint32_t pages = txn.claimedPages();
  const uint32_t reserved = static_cast<uint32_t>(KOLMDefaultPagesPerROTxn) + 2 * maxParentNodes;
  return pages > reserved ? 2 * (pages - reserved) : 0;
}

template <typename G>
TSK_ReturnStatus KOLMExtentCacheModule<G>::Cache::FlushIntervals(BTreeIntervalSetItor first,
                                                                 BTreeIntervalSetItor last) {
  WriteLock();
  TSK_ReturnStatus result = TSK_OK;
  for (BTreeIntervalSetItor it = first; it != last; ++it) {
    const TSK_ReturnStatus s = FlushEntry(it);
    if (s != TSK_OK) {
      result = s;
    }
  }
  WriteUnlock();
  return result;
}

template <typename G>
TSK_ReturnStatus KOLMExtentCacheModule<G>::Cache::FlushFrozen(
    const std::function<void()>& betweenEntries) {
  // Nothing inserts into or erases from the frozen map until DropFrozen, so
  // the walk needs no lock; each entry's transactions keep the tree readers out.
  TSK_ReturnStatus result = TSK_OK;
  for (BTreeIntervalSetItor it = frozen_.begin(); it != frozen_.end(); ++it) {
    TreeWriteLock();
    const TSK_ReturnStatus s = FlushEntry(it);
    TreeWriteUnlock();
    if (s != TSK_OK) {
      result = s;
    }
    if (betweenEntries) {
      betweenEntries();
    }
  }
  return result;
}

template <typename G>
TSK_ReturnStatus KOLMExtentCacheModule<G>::Cache::FlushEntry(BTreeIntervalSetItor it) {
  Entry& entry = it->second;
  const Interval& i = entry.interval;
  if (i.state == Interval::UNMAPPED) {
    return DeleteRange(it);
  }
  if (!i.defined()) {
    Panic("EXTCACHE: %s is badly defined, cannot write-back\n", i.String().c_str());
  }
  KOLMPhysicalTxn txn;
  TSK_ReturnStatus s =
      plog_ != nullptr ? plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogMaxPagesPerTxn))
                       : TSK_INVALID_STATE;
  if (s != TSK_OK) {
    Warning("EXTCACHE: when flushing %s failed to begin pTxn: %s\n", i.String().c_str(),
            TSK_ReturnStatusToString(s));
    return s;
  }
  Tree* tree = G::TreeOf(entry.tree);
  s = tree != nullptr ? tree->InsertRange(&txn, i.start, i.value) : TSK_BAD_PARAM;
  if (s == TSK_OK) {
    entry.dirty = false;
  } else {
    Warning("EXTCACHE: %s could not be inserted: %s\n", i.String().c_str(),
            TSK_ReturnStatusToString(s));
    // A change that got as far as the blocks must never become durable;
    // the tree marks such a transaction failed, and so does this.
    if (txn.includedPages() > 0) {
      txn.MarkFailed(s);
    }
  }
  txn.Commit(false);
  return s;
}

template <typename G>
TSK_ReturnStatus KOLMExtentCacheModule<G>::Cache::DeleteRange(BTreeIntervalSetItor entry) {
  Entry& e = entry->second;
  const Interval& i = e.interval;
  const BTreeKey end = i.End();
  Tree* tree = G::TreeOf(e.tree);
  if (tree == nullptr) {
    return TSK_BAD_PARAM;
  }
  TreeStream scan;
  TSK_ReturnStatus status = scan.Init(tree, i.start, end);
  if (status != TSK_OK || scan.AtEnd()) {
    if (status == TSK_OK) {
      e.dirty = false;
    }
    return status;
  }
  BTreeKey cur = scan.Current().start;
  uint32_t budget = static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn);
  for (;;) {
    KOLMPhysicalTxn txn;
    status = plog_ != nullptr ? plog_->Begin(&txn, budget) : TSK_INVALID_STATE;
    if (status != TSK_OK) {
      Warning("EXTCACHE: when flushing %s failed to begin pTxn: %s\n", i.String().c_str(),
              TSK_ReturnStatusToString(status));
      return status;
    }
    const unsigned n = MaxNumEntriesInTxn(txn);
    for (unsigned k = 0; k < n && status == TSK_OK && !scan.AtEnd(); k++) {
      status = scan.Step();
    }
    if (status == TSK_OK) {
      // The records passed over: up to the next one, or to the range's end.
      status = tree->DeleteRange(&txn, cur, scan.AtEnd() ? end : scan.Current().start);
    }
    const uint32_t used = txn.usedPages();
    if (status != TSK_OK && txn.includedPages() > 0) {
      txn.MarkFailed(status);
    }
    txn.Commit(false);
    if (status != TSK_OK) {
      Warning("EXTCACHE: %s: failed to flush: %s\n", i.String().c_str(),
              TSK_ReturnStatusToString(status));
      return status;
    }
    if (scan.AtEnd()) {
      e.dirty = false;
      return TSK_OK;
    }
    cur = scan.Current().start;
    Log("EXTCACHE: when flushing %s used %u pages. Now restart physical txn to get new "
        "reservations.\n",
        i.String().c_str(), used);
    budget = static_cast<uint32_t>(KOLMDefaultPLogMaxPagesPerTxn);
  }
}

template <typename G>
TSK_ReturnStatus KOLMExtentCacheModule<G>::Cache::FlushRange(const Key& start,
                                                             const BTreeKey& end) {
  if (!Less(G::TreeKey(start), end)) {
    return TSK_BAD_PARAM;
  }
  const BTreeIntervalSetItor first = map_.lower_bound(start);
  const BTreeIntervalSetItor last = map_.lower_bound(G::WithTreeKey(start, end));
  return FlushIntervals(first, last);
}

template <typename G>
template <typename Base, typename Open>
TSK_ReturnStatus KOLMExtentCacheModule<G>::Cache::AggregateWork(Open open) {
  WriteLock();
  TSK_ReturnStatus status = TSK_OK;
  for (BTreeIntervalSetItor it = map_.begin(); it != map_.end() && status == TSK_OK;) {
    const Key key = it->first;
    const Entry delta = it->second;
    const BTreeIntervalSetItor next = map_.erase(it);
    it = next;
    const Interval& d = delta.interval;
    if constexpr (requires { G::ReplacesAnyBase(d); }) {
      // No base changes the outcome: the delta goes in whole, unread.
      if (G::ReplacesAnyBase(d)) {
        if (Reserve(1) != TSK_OK) {
          status = TSK_NO_MEMORY;
          break;
        }
        InsertEntry(next, G::WithTreeKey(key, d.start), Entry{d, delta.dirty, delta.tree});
        continue;
      }
    }
    const BTreeKey dEnd = d.End();
    Base base;
    status = open(key, delta, &base);
    if (status != TSK_OK) {
      break;
    }
    auto put = [&](const BTreeKey& from, const Interval& piece) {
      if (Reserve(1) != TSK_OK) {
        return TSK_NO_MEMORY;
      }
      InsertEntry(next, G::WithTreeKey(key, from), Entry{piece, delta.dirty, delta.tree});
      return TSK_OK;
    };
    BTreeKey cursor = d.start;
    while (!base.AtEnd() && status == TSK_OK) {
      // The base cut to the delta's range: a base record that crosses either
      // end of the delta must not leave a piece that says less than the delta.
      const Interval& whole = base.Current();
      BTreeKey qs = Less(whole.start, d.start) ? d.start : whole.start;
      if (Less(qs, cursor)) {
        qs = cursor;
      }
      const BTreeKey wEnd = whole.End();
      const BTreeKey qe = Less(dEnd, wEnd) ? dEnd : wEnd;
      if (Less(qs, qe)) {
        const Interval q = KOLMCutTo(whole, qs, qe);
        if (Less(cursor, qs)) {
          status = put(cursor, KOLMCutTo(d, cursor, qs));
        }
        if (status == TSK_OK) {
          Interval r = q;
          G::Combine(&r, KOLMCutTo(d, qs, qe));
          status = put(qs, r);
          cursor = qe;
        }
      }
      if (status == TSK_OK) {
        status = base.Step();
      }
    }
    if (status == TSK_OK && Less(cursor, dEnd)) {
      status = put(cursor, KOLMCutTo(d, cursor, dEnd));
    }
  }
  if constexpr (requires { G::kJoinsCombined; }) {
    // The combined counts of touching deltas join where they say the same.
    for (BTreeIntervalSetItor l = map_.begin(); status == TSK_OK && l != map_.end();) {
      const BTreeIntervalSetItor r = std::next(l);
      if (r == map_.end()) {
        break;
      }
      if (!JoinNext(l, r)) {
        l = r;
      }
    }
  }
  TrimSpare();
  WriteUnlock();
  return status;
}

template <typename G>
TSK_ReturnStatus KOLMExtentCacheModule<G>::Cache::AggregateStacked(Cache& source) {
  return AggregateWork<ExternalIterator>(
      [&source](const Key& key, const Entry& delta, ExternalIterator* base) {
        return base->Init(delta.tree, &source, key, delta.interval.End());
      });
}

template <typename G>
TSK_ReturnStatus KOLMExtentCacheModule<G>::Cache::Aggregate() {
  return AggregateWork<TreeStream>([](const Key& key, const Entry& delta, TreeStream* base) {
    return base->Init(G::TreeOf(delta.tree), G::TreeKey(key), delta.interval.End());
  });
}
