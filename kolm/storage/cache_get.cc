// Gets: the hit through the bucket's chain and the entry's lock, the miss through a victim and
// the payload read, the hold a get takes, and the wait of a getter that must queue.
#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/cache.h"

namespace {

using Entry = KOLMCacheCore::Entry;

constexpr uint64_t kNsPerTenth = 100000000;
// A get that has waited this long (in tenths of a second) logs the slow-wait lines.
constexpr uint64_t kSlowWaitTenths = 50;
// Key texts in log lines are cut to 63 characters.
constexpr size_t kKeyTextSize = 64;

KOLMFiber* CurrentFiber() { return KOLMFiber_OnFiber() ? KOLMFiber::GetSelf() : nullptr; }

uint64_t Bit(uint64_t state, uint64_t bit) { return (state & bit) != 0 ? 1 : 0; }

}  // namespace

void KOLMCacheCore::Shard::CountUse(Entry* e, bool exclusive, Stats* ts) {
  const uint32_t item = cache_->ItemIndex(e);
  // Both tables have the same rows: the caller's row is found once.
  const uint32_t row = Stats::Itemized::CallerRow(stats_.readsByItem.rows());
  for (Stats* s : {&stats_, ts}) {
    if (s != nullptr) {
      Stats::Add(exclusive ? s->numWrite : s->numRead);
      (exclusive ? s->writesByItem : s->readsByItem).AddAt(row, item, 1);
    }
  }
}

void KOLMCacheCore::Shard::UseEntry(uint32_t flags, Entry* e) {
  UseEntry(flags, e, TypeStats(e->type));
}

void KOLMCacheCore::Shard::UseEntry(uint32_t flags, Entry* e, Stats* ts) {
  if ((flags & KOLMCacheFlagExclusive) != 0) {
    e->state |= kHasWt;
    CountUse(e, true, ts);
    e->rwOwner = CurrentFiber();
  } else {
    e->state += Entry::kReaderOne;
    CountUse(e, false, ts);
    if (Entry::Readers(e->state) == 1) {
      e->roOwner = CurrentFiber();
    }
  }
  e->state |= kRef;
  if ((flags & KOLMCacheFlagNoRead) != 0) {
    e->state |= kSkipRd;
  } else {
    e->state &= ~kSkipRd;
  }
  if ((flags & KOLMCacheFlagExclusive) == 0) {
    MaybeOpenGate(e);
  }
}

void KOLMCacheCore::Shard::WaitForEntry(Entry* e, bool exclusive, const uint64_t* key,
                                        uint64_t t0) {
  if (exclusive) {
    e->state |= kWriterWait;
  }
  const uint64_t state = e->state;
  const uint64_t gateHolders = e->GateHolders();
  const uint64_t rwOwner = reinterpret_cast<uint64_t>(e->rwOwner);
  const uint64_t roOwner = reinterpret_cast<uint64_t>(e->roOwner);
  Waiter w;
  if (e->waitTail != nullptr) {
    e->waitTail->next = &w;
  } else {
    e->waitHead = &w;
  }
  e->waitTail = &w;
  e->lock.Unlock();
  w.baton.Wait();

  const uint64_t elapsed = KOLMGetTimeElapsedNSec(t0);
  if (elapsed / kNsPerTenth < kSlowWaitTenths) {
    return;
  }
  // The payload names the type; it is read only while no writer or read-in
  // can change it, under the entry's lock.
  const char* typeName = "(busy)";
  e->lock.Lock();
  if ((e->state & (kHasWt | kInIO)) == 0) {
    typeName = cache_->TypeName(e);
  }
  e->lock.Unlock();
  char keyText[kKeyTextSize];
  cache_->KeyToCStr(key, keyText, sizeof(keyText));
  Warning("%s: CACHE_SLOW: %s %s, type: %s blocked %ld.%ld sec.", cache_->logName(),
          exclusive ? "X" : "S", keyText, typeName != nullptr ? typeName : "(null)",
          static_cast<long>(elapsed / 1000000000), static_cast<long>(elapsed / kNsPerTenth % 10));
  Warning(
      "CACHE_SLOW ent: ref:%lu, dirty:%lu, skipRd:%lu, hasWt:%lu, inIO:%lu, inSet:%lu, del:%lu, "
      "WriterWait:%lu, flush:%lu",
      Bit(state, kRef), Bit(state, kDirty), Bit(state, kSkipRd), Bit(state, kHasWt),
      Bit(state, kInIO), Bit(state, kInSet), Bit(state, kDel), Bit(state, kWriterWait),
      Bit(state, kFlush));
  Warning("CACHE_SLOW ent: #Rder:%lu, #Pin:%lu, rwOwner:%lu, roOwner:%lu, self:%p, entry:%p",
          Entry::Readers(state) + gateHolders, Entry::Pins(state), rwOwner, roOwner,
          static_cast<void*>(CurrentFiber()), static_cast<void*>(e));
}

TSK_ReturnStatus KOLMCacheCore::Shard::GetInternal(void* ctx, const uint64_t* key, uint32_t flags,
                                                   Entry** out, uint8_t type, uint64_t* stateOut) {
  // Taken at the first wait: before it a get only reads the clock to time its miss.
  uint64_t t0 = 0;
  const bool exclusive = (flags & KOLMCacheFlagExclusive) != 0;
  Stats* ts = TypeStats(type);
  auto count = [this, ts](Stats::Counter Stats::*counter) {
    Stats::Add(stats_.*counter);
    if (ts != nullptr) {
      Stats::Add(ts->*counter);
    }
  };
  auto addTime = [this, ts](Stats::Counter Stats::*total, Stats::MaxCounter Stats::*max,
                            uint64_t ns) {
    for (Stats* s : {&stats_, ts}) {
      if (s != nullptr) {
        Stats::Add(s->*total, ns);
        Stats::Max(s->*max, ns);
      }
    }
  };

  for (;;) {
    HashEntryBucket& bucket = BucketOf(key);
    // A hit searches the chain without the bucket's lock: entries are never freed, and the
    // entry's own lock below checks that it still holds the key. A search that found nothing
    // may have been misled by an entry moving to another chain, so the miss is confirmed
    // under the lock before any victim is taken.
    Entry* e = FindInChainRacy(bucket, key);
    if (e == nullptr) {
      bucket.lock.Lock();
      e = FindInChain(bucket, key);
      if (e != nullptr) {
        PrefetchHit(e);
      }
      bucket.lock.Unlock();
    }
    if (e != nullptr) {
      e->lock.Lock();
      e->type = type;
      if ((e->state & kInSet) == 0 || !KeyEqual(e->key, key)) {
        // Evicted since the bucket was searched.
        e->lock.Unlock();
        continue;
      }
      if ((e->state & kDel) != 0) {
        e->lock.Unlock();
        return TSK_NOT_FOUND;
      }
      // An exclusive getter shuts the gate first: no lock-free hold starts after it counts.
      const uint64_t readers =
          Entry::Readers(e->state) + (exclusive ? CloseGate(e) : e->GateHolders());
      const bool hit = (e->state & (kHasWt | kInIO)) == 0 &&
                       (exclusive ? readers == 0 : (readers == 0 || (e->state & kWriterWait) == 0));
      if (hit) {
        count(&Stats::numHit);
        count(exclusive ? &Stats::numWriteHit : &Stats::numReadHit);
        UseEntry(flags, e, ts);
        *out = e;
        if (stateOut != nullptr) {
          *stateOut = e->state;
        }
        e->lock.Unlock();
        return TSK_OK;
      }
      if ((flags & KOLMCacheFlagNoWait) != 0) {
        e->lock.Unlock();
        return TSK_WOULD_BLOCK;
      }
      if (t0 == 0) {
        t0 = KOLMGetTimeSteadyNanoSec();
      }
      WaitForEntry(e, exclusive, key, t0);
      continue;
    }

    const uint64_t ta = KOLMGetTimeSteadyNanoSec();
    EntryPtr* slot = AllocEntry(key, type);
    addTime(&Stats::allocTimeNs, &Stats::allocTimeMaxNs, KOLMGetTimeElapsedNSec(ta));
    if (slot == nullptr) {
      char keyText[kKeyTextSize];
      cache_->KeyToCStr(key, keyText, sizeof(keyText));
      Warning("%s: %s: cache is full\n", cache_->logName(), keyText);
      return TSK_NO_RESOURCES;
    }
    // The slot comes locked, free and out of the hash.
    e = slot->entry;
    e->type = type;
    // Word by word: a search without the bucket's lock may still be reading the old key.
    for (uint32_t i = 0; i < kMaxKeyWords; i++) {
      __atomic_store_n(&e->key[i], i < cache_->keyWords() ? key[i] : 0, __ATOMIC_RELAXED);
    }
    e->contentChecked.store(0, std::memory_order_relaxed);
    bucket.lock.Lock();
    if (FindInChain(bucket, key) != nullptr) {
      // Another getter inserted the key meanwhile; the slot stays free for the sweeps.
      bucket.lock.Unlock();
      e->lock.Unlock();
      continue;
    }
    e->state |= kInSet;
    // Released: a search that sees the entry at the head sees its key and link too.
    __atomic_store_n(&e->hashNext, bucket.head, __ATOMIC_RELAXED);
    __atomic_store_n(&bucket.head, e, __ATOMIC_RELEASE);
    bucket.lock.Unlock();

    count(&Stats::numReadMiss);
    if (exclusive) {
      count((flags & KOLMCacheFlagNoRead) != 0 ? &Stats::numWriteMissSkipRead
                                               : &Stats::numWriteMiss);
    }
    if ((flags & KOLMCacheFlagNoRead) != 0) {
      if (e->payload != nullptr && payloadSize_ != 0) {
        std::memset(e->payload, 0, payloadSize_);
      }
      addTime(&Stats::getTimeNs, &Stats::getTimeMaxNs, KOLMGetTimeElapsedNSec(ta));
    } else {
      e->state |= kInIO;
      if ((flags & KOLMCacheFlagCallerReads) != 0) {
        *out = e;
        if (stateOut != nullptr) {
          *stateOut = e->state;
        }
        e->lock.Unlock();
        return TSK_OK;
      }
      e->lock.Unlock();
      const TSK_ReturnStatus status = cache_->ReadPayload(ctx, e);
      e->lock.Lock();
      e->state &= ~kInIO;
      // A reader lets the queued getters in; a writer keeps them until its release.
      if (!exclusive) {
        WakeWaiters(e);
      }
      addTime(&Stats::getTimeNs, &Stats::getTimeMaxNs, KOLMGetTimeElapsedNSec(ta));
      if (status != TSK_OK) {
        DeallocEntry(e);
        e->lock.Unlock();
        return status;
      }
    }
    UseEntry(flags, e, ts);
    *out = e;
    if (stateOut != nullptr) {
      *stateOut = e->state;
    }
    e->lock.Unlock();
    return TSK_OK;
  }
}
