/*
 * Names, marks, upgrades and releases the entries of the node table, which uses a single shard. An
 * entry's state word packs its reader count with the writer, dirty and delete bits, and it is
 * changed here under the entry's lock. Marking and clearing keep dirtyCount_ in step with the
 * dirty bit, and Release hands a dirty node to the installed write-back before giving up the hold.
 */
#include "kolm/storage/fs_node_cache.h"

#include <atomic>
#include <cstdio>

#include "kolm/runtime/fiber.h"

namespace {

using Entry = KOLMCacheCore::Entry;
using Traits = KOLMCacheEntryTraits<KOLMFSNodeCacheKey, KOLMFSNodeCacheVal, KOLMLogical::Session*>;

std::atomic<KOLMFSNodeWriteBackFn> gWriteBack{nullptr};

}  // namespace

void Traits::KeyToCStr(const KOLMFSNodeCacheKey& key, char* buf, size_t size) {
  if (size == 0) {
    return;
  }
  snprintf(buf, size, "FSNode { %s~%ld objId=%lu }", KOLMUUIDText(key.volume).text,
           static_cast<long>(key.snapshotId), key.objectId);
}

void KOLMFSNodeCache::SetWriteBack(KOLMFSNodeWriteBackFn fn) {
  gWriteBack.store(fn, std::memory_order_release);
}

TSK_ReturnStatus KOLMFSNodeCache::Release(Entry* e, bool flush, KOLMLogical::Session* session) {
  Shard* shard = GetShard(0);
  TSK_ReturnStatus status = TSK_OK;
  // Held through PostRelease, except while the write-back unlocks the entry to write; a failed
  // write does not stop the release.
  KOLMMutexGuard g(e->lock);
  e->state &= ~kSkipRd;
  if ((e->state & kDirty) != 0) {
    if (!flush || (e->state & kDel) != 0) {
      // Dropped, or removed: a removed node is never written.
      ClearDirtyLocked(e);
    } else {
      const KOLMFSNodeWriteBackFn writeBack = gWriteBack.load(std::memory_order_acquire);
      // Dropping the mark here would lose the session's changes without a word.
      status =
          writeBack != nullptr && session != nullptr ? writeBack(session, e) : TSK_INVALID_STATE;
    }
  }
  shard->PostRelease(e);
  return status;
}

bool KOLMFSNodeCache::MarkDirtyLocked(Entry* e) {
  const bool turned = GetShard(0)->MarkDirtyLocked(e);
  // Only the clean-to-dirty turn counts, so two marks followed by one clear bring the count back
  // to where it was.
  if (turned) {
    dirtyCount_.fetch_add(1, std::memory_order_relaxed);
  }
  return turned;
}

void KOLMFSNodeCache::MarkDeletedLocked(Entry* e) { GetShard(0)->MarkDeleted(e); }

void KOLMFSNodeCache::ClearDirtyLocked(Entry* e) {
  if ((e->state & kDirty) != 0) {
    dirtyCount_.fetch_sub(1, std::memory_order_relaxed);
  }
  e->state &= ~(kDirty | kDel);
}

bool KOLMFSNodeCache::TryUpgradeLocked(Entry* e) {
  // Exactly one reader, the caller, may remain, with no writer and no I/O under way.
  if ((e->state & (kHasWt | kInIO)) != 0 || Entry::Readers(e->state) != 1) {
    return false;
  }
  // The shared hold is swapped for the exclusive one under the same lock, so nobody can get in
  // between.
  e->state -= Entry::kReaderOne;
  e->roOwner = nullptr;
  e->state |= kHasWt;
  e->rwOwner = KOLMFiber_OnFiber() ? KOLMFiber::GetSelf() : nullptr;
  return true;
}

bool KOLMFSNodeCache::TryUpgrade(Entry* e) {
  KOLMMutexGuard g(e->lock);
  return TryUpgradeLocked(e);
}

KOLMCacheCore::Stats* KOLMFSNodeCacheStatsInsert(KOLMCacheCore::Shard* shard, uint8_t type) {
  // The shard keeps one record per type byte, made under its lock on first use.
  return shard->TypeStats(type);
}
