// KOLMFSNodeCache: the process-wide table of the file-system objects that logical sessions
// work on. Its shared and exclusive holds are the objects' node locks; each entry's value is
// the object's byte-range lock. Nothing is read from storage; a dirty node is written back by
// the logical layer when its session commits. Thread-safe; Init and Exit run alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "kolm/runtime/range_lock.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/cache.h"

namespace KOLMLogical {
class Session;
}

// One object of one volume snapshot; all four words are hashed and compared.
struct KOLMFSNodeCacheKey {
  ZARNUUID volume;
  uint64_t snapshotId;
  uint64_t objectId;
};

// The value: the object's byte-range lock, one per entry, reused by whatever key the entry
// holds next. The cache has no payload mapping.
using KOLMFSNodeCacheVal = RangeLock;

template <>
struct KOLMCacheEntryTraits<KOLMFSNodeCacheKey, KOLMFSNodeCacheVal, KOLMLogical::Session*> {
  // "FSNode { <volume UUID>~<snapshot id> objId=<object id> }".
  static void KeyToCStr(const KOLMFSNodeCacheKey& key, char* buf, size_t size);
  // A new node: nothing to read; the session fills in its own state.
  static TSK_ReturnStatus ReadPayload(KOLMCacheCore& cache, KOLMLogical::Session* session,
                                      const KOLMFSNodeCacheKey& key, KOLMCacheCore::Entry* entry) {
    return TSK_OK;
  }
  static const char* ItemName(uint32_t index) { return "KEY_STAT"; }
  static void InitEntryValue(KOLMCacheCore::Entry* entry) { entry->payload = new RangeLock(); }
  static void ExitEntryValue(KOLMCacheCore::Entry* entry) {
    delete static_cast<RangeLock*>(entry->payload);
    entry->payload = nullptr;
  }
};

// The logical layer's node write-back: called with the entry locked and dirty. Unless the
// entry is deleted it unlocks it, writes the node's record through `session`, locks it again
// and leaves it clean; returns the write's status.
using KOLMFSNodeWriteBackFn = TSK_ReturnStatus (*)(KOLMLogical::Session* session,
                                                   KOLMCacheCore::Entry* entry);

class KOLMFSNodeCache
    : public KOLMCache<KOLMFSNodeCacheKey, KOLMFSNodeCacheVal, true, KOLMLogical::Session*> {
 public:
  KOLMFSNodeCache() : KOLMCache("FSNODECACHE") {}

  using KOLMCache::Release;

  // Installed by the logical layer when the library loads (the session's DoFlushEntry); null
  // uninstalls.
  static void SetWriteBack(KOLMFSNodeWriteBackFn fn);

  // Releases a node held by `session`. A dirty node is written back through the session with
  // `flush` (its status is returned; the node is released all the same) or has its changes
  // dropped without. A dirty, not deleted node released with `flush` but without a session or
  // an installed write-back cannot be written: it is released dirty and TSK_INVALID_STATE
  // returned.
  TSK_ReturnStatus Release(Entry* entry, bool flush, KOLMLogical::Session* session);

  static RangeLock* RangeLockOf(Entry* entry) { return static_cast<RangeLock*>(entry->payload); }

  // --- Marks of the holding session. REQUIRES: entry->lock held. ---
  // Raises the change counter and counts the dirtying; a clean entry turns dirty and joins
  // the dirty count. True when it turned dirty.
  bool MarkDirtyLocked(Entry* entry);
  // Sets the delete flag and counts the deletion.
  void MarkDeletedLocked(Entry* entry);
  // Clears the dirty and delete flags, leaving the dirty count when the entry was dirty.
  void ClearDirtyLocked(Entry* entry);
  // Turns the caller's shared hold into an exclusive one when it is the only holder; false
  // (nothing changed) when others hold the entry too. REQUIRES: the caller holds it shared.
  bool TryUpgradeLocked(Entry* entry);
  // TryUpgradeLocked under the entry's lock. REQUIRES: lock not held.
  bool TryUpgrade(Entry* entry);

  // Entries marked dirty and not yet written back or dropped.
  int64_t dirtyCount() const { return dirtyCount_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> dirtyCount_{0};
};

// The statistics record of `type` in `shard`, made with every counter zero (its per-manager
// tables sized to the I/O fiber managers) the first time the shard counts something for it;
// when two callers make one at once, one record wins and both get it. Null for type 0.
KOLMCacheCore::Stats* KOLMFSNodeCacheStatsInsert(KOLMCacheCore::Shard* shard, uint8_t type);
