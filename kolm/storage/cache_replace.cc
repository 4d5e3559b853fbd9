// Replacement: a free slot for a miss from first use, the HOT clock or the COLD FIFO, and the
// ghost ring of keys evicted from COLD that sends their next miss to HOT.
#include <cstring>

#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/clock.h"
#include "kolm/storage/cache.h"

namespace {

using Entry = KOLMCacheCore::Entry;

// Bits a sweep may find on a victim: anything else (held, in I/O, fresh, readers, pins) is busy.
constexpr uint64_t kIdleBits = Entry::kRef | Entry::kDirty | Entry::kSkipRd | Entry::kInSet |
                               Entry::kHot | Entry::kDel | Entry::kWriterWait;

// A dirty entry holds the only copy of its data, and one in a physical-log group waits for its
// write-back: neither may be taken, whichever instance it is in, unless it is deleted.
bool Evictable(const Entry* e) {
  if ((e->state & ~(kIdleBits | Entry::kReaderMask | Entry::kPinMask)) != 0 ||
      Entry::Readers(e->state) != 0 || Entry::Pins(e->state) != 0 || e->GateHolders() != 0) {
    return false;
  }
  if ((e->state & Entry::kDirty) != 0 && (e->state & Entry::kDel) == 0) {
    return false;
  }
  return e->logGroup == 0;
}

// Closes the gate of a victim the sweep found evictable: true when no lock-free holder slipped
// in before the close. Else the gate is reopened if it was open, and the victim stays.
// REQUIRES: e->lock held.
bool CloseVictimGate(Entry* e) {
  const uint64_t g = e->gate.fetch_and(~Entry::kGateOpen, std::memory_order_acq_rel);
  if (Entry::GateCount(g) == 0) {
    return true;
  }
  if ((g & Entry::kGateOpen) != 0) {
    e->gate.fetch_or(Entry::kGateOpen, std::memory_order_acq_rel);
  }
  return false;
}

}  // namespace

KOLMCacheCore::Shard::GhostHashBucket& KOLMCacheCore::Shard::GhostBucketOf(const uint64_t* key) {
  return ghostHash_[CityHash_HashQuads(key, cache_->keyWords()) % numGhostBuckets_];
}

bool KOLMCacheCore::Shard::GhostContains(const uint64_t* key) {
  GhostHashBucket& b = GhostBucketOf(key);
  KOLMMutexGuard g(b.lock);
  for (GhostKey* k = b.head; k != nullptr; k = k->next) {
    if (KeyEqual(k->key, key)) {
      return true;
    }
  }
  return false;
}

void KOLMCacheCore::Shard::ResetVictim(Entry* e, bool ref) {
  RemoveEntryPtrFromHash(SlotOf(e));
  e->gate.fetch_and(~Entry::kGateRef, std::memory_order_relaxed);
  e->state &= kHot;
  if (ref) {
    e->state |= kRef;
  }
  e->rwOwner = e->roOwner = nullptr;
  e->logGroup = 0;
}

KOLMCacheCore::EntryPtr* KOLMCacheCore::Shard::AllocEntry(const uint64_t* key, uint8_t type) {
  // First use hands every slot out once, HOT before COLD, before anything is evicted.
  struct FirstUse {
    std::atomic<uint64_t>* counter;
    EntryPtr* slots;
    uint32_t size;
  };
  for (const FirstUse& f : {FirstUse{&hotFirstUse_, hot_.get(), hotSize_},
                            FirstUse{&coldFirstUse_, cold_.get(), coldSize_}}) {
    if (f.counter->load(std::memory_order_relaxed) < f.size) {
      const uint64_t i = f.counter->fetch_add(1, std::memory_order_relaxed);
      if (i < f.size) {
        Entry* e = f.slots[i].entry;
        e->lock.Lock();
        e->state = (e->state & ~kFlush) | kRef;
        return &f.slots[i];
      }
    }
  }

  bool ghostHit = GhostContains(key);
  EntryPtr* slot = ghostHit ? AllocHotEntry(type) : AllocColdEntry(type);
  if (slot == nullptr) {
    slot = ghostHit ? AllocColdEntry(type) : AllocHotEntry(type);
  }
  return slot;
}

KOLMCacheCore::EntryPtr* KOLMCacheCore::Shard::AllocHotEntry(uint8_t type) {
  // Two full turns: a referenced idle entry loses its ref bit on the first visit and is taken
  // on the second, wherever the hand starts.
  const uint64_t tries = 2 * static_cast<uint64_t>(hotSize_);
  for (uint64_t t = 0; t < tries; t++) {
    EntryPtr* slot = &hot_[hotHand_.fetch_add(1, std::memory_order_relaxed) % hotSize_];
    Entry* e = slot->entry;
    if (!e->lock.TryLock()) {
      continue;
    }
    // Referenced through the lock or through the gate; the visit clears both.
    const bool referenced = (e->state & kRef) != 0 ||
                            (e->gate.load(std::memory_order_relaxed) & Entry::kGateRef) != 0;
    if (!referenced && Evictable(e) && CloseVictimGate(e)) {
      ResetVictim(e, true);
      return slot;
    }
    e->state &= ~kRef;
    if (referenced) {
      e->gate.fetch_and(~Entry::kGateRef, std::memory_order_relaxed);
    }
    e->lock.Unlock();
  }
  Stats::Add(stats_.hotSweepTries, tries);
  if (Stats* ts = TypeStats(type)) {
    Stats::Add(ts->hotSweepTries, tries);
  }
  return nullptr;
}

KOLMCacheCore::EntryPtr* KOLMCacheCore::Shard::AllocColdEntry(uint8_t type) {
  if (coldSize_ == 0) {
    return nullptr;
  }
  for (uint32_t t = 0; t < coldSize_; t++) {
    EntryPtr* slot = &cold_[coldHand_.fetch_add(1, std::memory_order_relaxed) % coldSize_];
    Entry* e = slot->entry;
    const uint64_t t1 = KOLMGetTimeSteadyNanoSec();
    const bool locked = e->lock.TryLock();
    const uint64_t lockNs = KOLMGetTimeElapsedNSec(t1);
    Stats::Add(stats_.coldTryLockNs, lockNs);
    Stats::Add(stats_.coldTryLockCount);
    Stats::Max(stats_.coldTryLockMaxNs, lockNs);
    if (!locked) {
      continue;
    }
    Stats::Add(stats_.coldTryLockSuccess);
    const uint64_t t2 = KOLMGetTimeSteadyNanoSec();
    const bool eligible = Evictable(e) && CloseVictimGate(e);
    const uint64_t checkNs = KOLMGetTimeElapsedNSec(t2);
    Stats::Add(stats_.coldCheckNs, checkNs);
    Stats::Add(stats_.coldCheckCount);
    Stats::Max(stats_.coldCheckMaxNs, checkNs);
    if (eligible) {
      if ((e->state & kInSet) != 0) {
        AddKeyToGhost(e->key);
      }
      ResetVictim(e, false);
      return slot;
    }
    e->lock.Unlock();
  }
  Stats::Add(stats_.coldSweepTries, coldSize_);
  if (Stats* ts = TypeStats(type)) {
    Stats::Add(ts->coldSweepTries, coldSize_);
  }
  return nullptr;
}

void KOLMCacheCore::Shard::AddKeyToGhost(const uint64_t* key) {
  GhostKey* g = &ghost_[ghostHand_.fetch_add(1, std::memory_order_relaxed) % ghostSize_];
  KOLMMutexGuard eg(g->lock);
  if (g->linked) {
    GhostHashBucket& old = GhostBucketOf(g->key);
    KOLMMutexGuard bg(old.lock);
    for (GhostKey** pp = &old.head; *pp != nullptr; pp = &(*pp)->next) {
      if (*pp == g) {
        *pp = g->next;
        break;
      }
    }
    g->next = nullptr;
    g->linked = false;
  }
  std::memset(g->key, 0, sizeof(g->key));
  std::memcpy(g->key, key, 8 * cache_->keyWords());
  GhostHashBucket& b = GhostBucketOf(g->key);
  KOLMMutexGuard bg(b.lock);
  for (GhostKey* k = b.head; k != nullptr; k = k->next) {
    if (KeyEqual(k->key, g->key)) {
      return;
    }
  }
  g->next = b.head;
  b.head = g;
  g->linked = true;
}
