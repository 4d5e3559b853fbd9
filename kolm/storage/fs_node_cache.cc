/*
 * Formats node keys for messages and releases node entries, writing a dirty one back through a
 * process-wide callback that has to be installed beforehand.
 */
#include "kolm/storage/fs_node_cache.h"

#include <atomic>
#include <cstdio>

namespace {

using Entry = KOLMCacheCore::Entry;
using Traits = KOLMCacheEntryTraits<KOLMFSNodeCacheKey, KOLMFSNodeCacheVal, KOLMLogical::Session*>;

std::atomic<KOLMFSNodeWriteBackFn> gWriteBack{nullptr};

}  // namespace

void Traits::KeyToCStr(const KOLMFSNodeCacheKey& key, char* buf, size_t size) {
  if (size == 0) {
    return;
  }
  // The snapshot id prints signed, so 2^64 - 1 shows as -1.
  snprintf(buf, size, "FSNode { %s~%ld objId=%lu }", KOLMUUIDText(key.volume).text,
           static_cast<long>(key.snapshotId), key.objectId);
}

void KOLMFSNodeCache::SetWriteBack(KOLMFSNodeWriteBackFn fn) {
  gWriteBack.store(fn, std::memory_order_release);
}

TSK_ReturnStatus KOLMFSNodeCache::Release(Entry* e, bool flush, KOLMLogical::Session* session) {
  Shard* shard = GetShard(0);
  TSK_ReturnStatus status = TSK_OK;
  KOLMMutexGuard g(e->lock);
  e->state &= ~kSkipRd;
  if ((e->state & kDirty) != 0) {
    if (!flush) {
      e->state &= ~kDirty;
    } else if ((e->state & kDel) == 0) {
      const KOLMFSNodeWriteBackFn writeBack = gWriteBack.load(std::memory_order_acquire);
      // Dropping the mark here would lose the session's changes without a word.
      status =
          writeBack != nullptr && session != nullptr ? writeBack(session, e) : TSK_INVALID_STATE;
    }
  }
  // Reached whatever the status, so a failed write-back still gives up the hold. The write-back
  // unlocks the entry meanwhile but returns with it locked, as the guard expects.
  shard->PostRelease(e);
  return status;
}
