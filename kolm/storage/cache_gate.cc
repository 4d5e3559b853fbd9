// The share gate of an entry: opened by a locked shared get, lock-free shared holds taken and
// given back with one atomic on it, and the count of those holds.
#include "kolm/storage/cache.h"

void KOLMCacheCore::Shard::MaybeOpenGate(Entry* e) {
  constexpr uint64_t kShut = kHasWt | kInIO | kWriterWait | kDel | kSkipRd;
  if (cache_->lockFreeShared() && (e->state & (kShut | kInSet)) == kInSet) {
    e->gate.fetch_or(Entry::kGateOpen, std::memory_order_acq_rel);
  }
}

bool KOLMCacheCore::Shard::TakeGateHolder(Entry* e) {
  uint64_t g = e->gate.load(std::memory_order_relaxed);
  do {
    if (Entry::GateCount(g) == 0) {
      return false;
    }
  } while (!e->gate.compare_exchange_weak(g, g - 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
  CountGateRelease(cache_->ItemIndex(e));
  return true;
}

void KOLMCacheCore::Shard::CountGateRelease(uint32_t item) {
  stats_.readsByItem.AddAt(Stats::Itemized::CallerRow(stats_.readsByItem.rows()), item, 1);
}

bool KOLMCacheCore::Shard::TryGetShared(const uint64_t* key, Entry** out, uint64_t* stateOut) {
  if (!cache_->lockFreeShared()) {
    return false;
  }
  Entry* e = FindInChainRacy(BucketOf(key), key);
  if (e == nullptr) {
    return false;
  }
  uint64_t g = e->gate.load(std::memory_order_relaxed);
  do {
    if ((g & Entry::kGateOpen) == 0) {
      return false;
    }
  } while (!e->gate.compare_exchange_weak(g, (g + 1) | Entry::kGateRef,
                                          std::memory_order_acq_rel, std::memory_order_relaxed));
  // The key cannot change while the hold counts; it may have changed before.
  for (uint32_t i = 0; i < cache_->keyWords(); i++) {
    if (__atomic_load_n(&e->key[i], __ATOMIC_RELAXED) != key[i]) {
      TryReleaseShared(e, false);
      return false;
    }
  }
  // The item column is counted when the hold is given back: it is read from the payload,
  // whose first line may still be on its way now.
  Stats::Add(stats_.numHit);
  Stats::Add(stats_.numReadHit);
  Stats::Add(stats_.numRead);
  *out = e;
  // A snapshot: the word changes only under the lock, and a shared hold keeps it from
  // turning exclusive, deleted or out of the hash.
  *stateOut = e->state;
  return true;
}

bool KOLMCacheCore::Shard::TryReleaseShared(Entry* e, bool counted) {
  uint64_t g = e->gate.load(std::memory_order_relaxed);
  if (Entry::GateCount(g) == 0) {
    return false;
  }
  // Read while still held: the payload cannot change meanwhile.
  const uint32_t item = counted ? cache_->ItemIndex(e) : 0;
  do {
    if (Entry::GateCount(g) == 0) {
      return false;
    }
  } while (!e->gate.compare_exchange_weak(g, g - 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
  if (counted) {
    CountGateRelease(item);
  }
  if ((g & Entry::kGateOpen) == 0 && Entry::GateCount(g) == 1) {
    // The last lock-free holder of a closed gate: whoever closed it may wait for this.
    KOLMMutexGuard l(e->lock);
    if ((e->state & kHasWt) == 0 && Entry::Readers(e->state) == 0 && e->GateHolders() == 0) {
      WakeWaiters(e);
      if ((e->state & kDel) != 0) {
        DeallocEntry(e);
      }
    }
  }
  return true;
}
