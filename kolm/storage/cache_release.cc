// The end of a hold and the marks a holder sets: release, waking the waiters, deallocation,
// the end of a write-back, dirty, pins and deletion.
#include "kolm/storage/cache.h"

// Hands the entry to nobody: each woken getter searches for its key again and may queue anew, when
// a writer sets kWriterWait again.
void KOLMCacheCore::Shard::WakeWaiters(Entry* e) {
  while (Waiter* w = e->waitHead) {
    e->waitHead = w->next;
    // The waiter's node lives on its stack: nothing of it is touched after the post.
    w->baton.Post();
  }
  e->waitTail = nullptr;
  e->state &= ~kWriterWait;
}

void KOLMCacheCore::Shard::DeallocEntry(Entry* e) {
  WakeWaiters(e);
  // kInSet must survive until the removal below, which returns early without it and would leave
  // the entry linked in its chain.
  e->state &= kInSet | kHot;
  e->rwOwner = e->roOwner = nullptr;
  RemoveEntryPtrFromHash(SlotOf(e));
}

// Ends one hold, tried in the order writer, counted reader, gate holder. With two counted readers
// the first release only lowers the count to 1; the second wakes the waiters, provided the gate
// has no holders. `deleted` takes effect only on the release that frees the entry.
void KOLMCacheCore::Shard::PostRelease(Entry* e, bool deleted) {
  e->state &= ~kSkipRd;
  bool becameFree = false;
  if ((e->state & kHasWt) != 0) {
    e->state &= ~kHasWt;
    becameFree = Entry::Readers(e->state) == 0;
  } else if (Entry::Readers(e->state) != 0) {
    e->state -= Entry::kReaderOne;
    if (Entry::Readers(e->state) == 0) {
      e->roOwner = nullptr;
      becameFree = e->GateHolders() == 0;
    }
  } else if (TakeGateHolder(e)) {
    becameFree = e->GateHolders() == 0;
  }
  if (becameFree) {
    WakeWaiters(e);
    if (deleted) {
      DeallocEntry(e);
    }
  }
}

void KOLMCacheCore::Shard::Release(Entry* e) {
  if (e == nullptr || TryReleaseShared(e)) {
    return;
  }
  KOLMMutexGuard g(e->lock);
  e->state &= ~kSkipRd;
  PostRelease(e);
}

void KOLMCacheCore::Shard::PostFlush(Entry* e, TSK_ReturnStatus status) {
  // After a failed write kDirty stays set, so the sweeps keep refusing an entry that is not
  // deleted.
  if (status != TSK_OK) {
    return;
  }
  e->state &= ~(kDirty | kDel);
  Stats::Add((e->state & kHot) != 0 ? stats_.hotFlushes : stats_.coldFlushes);
}

bool KOLMCacheCore::Shard::MarkDirtyLocked(Entry* e) {
  // The generation moves on every call, even on a dirty entry. Three calls on a clean entry add 3
  // to numMarkDirty but 1 to numActual, and only the first returns true.
  e->generation++;
  Stats* ts = TypeStats(e->type);
  for (Stats* s : {&stats_, ts}) {
    if (s != nullptr) {
      Stats::Add(s->numMarkDirty);
    }
  }
  if ((e->state & kDirty) != 0) {
    return false;
  }
  e->state |= kDirty;
  for (Stats* s : {&stats_, ts}) {
    if (s != nullptr) {
      Stats::Add(s->numActual);
    }
  }
  return true;
}

void KOLMCacheCore::Shard::MarkDirty(Entry* e) {
  KOLMMutexGuard g(e->lock);
  MarkDirtyLocked(e);
}

void KOLMCacheCore::Shard::Pin(Entry* e) {
  KOLMMutexGuard g(e->lock);
  e->state += Entry::kPinOne;
  const uint32_t item = cache_->ItemIndex(e);
  for (Stats* s : {&stats_, TypeStats(e->type)}) {
    if (s != nullptr) {
      Stats::Add(s->numPin);
      s->pinsByItem.Add(item);
    }
  }
}

void KOLMCacheCore::Shard::Unpin(Entry* e) {
  KOLMMutexGuard g(e->lock);
  // An unpin at zero is ignored: the subtraction would borrow from other bits of the state word.
  if (Entry::Pins(e->state) != 0) {
    e->state -= Entry::kPinOne;
  }
}

// Takes no lock itself, unlike Pin. The entry stays in the hash, where a get finds kDel and
// returns TSK_NOT_FOUND.
void KOLMCacheCore::Shard::MarkDeleted(Entry* e) {
  e->state |= kDel;
  for (Stats* s : {&stats_, TypeStats(e->type)}) {
    if (s != nullptr) {
      Stats::Add(s->numDelete);
    }
  }
}
