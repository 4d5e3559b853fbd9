/*
 * Holds per-volume state in memory behind three separate locks: pending access counts, snapshot
 * ids with their names, and volume aliases. Accesses gather in a table until a limit triggers a
 * flush, in which TakePendingAccessCounts moves the volume's table out and
 * RestorePendingAccessCounts closes the take. Between those two calls deletions are noted in
 * deletedWhileOut_, so that a restore cannot bring back the counts of a deleted object. Snapshot
 * ids are taken, raised and given back under the write side of snapLock_, and 0 means that the
 * volume has none.
 */
#include "kolm/fs/fs_context.h"

#include <utility>

#include "kolm/fs/attr.h"
#include "kolm/platform/log.h"

KOLMFSContext::KOLMFSContext(KOLMProcessContext* manager, const KOLMParam& param,
                             const ZARNUUID& uuid)
    : KOLMLogicalContext(manager, param, uuid) {
  accessCountMutex_.SetName("Acccess Count Mutex");
  snapLock_.SetName("snapLock");
  volAliasMutex_.SetName("VolAlias");
}

void KOLMFSContext::WithVolAliases(
    const std::function<void(VolAliasMap& aliases, uint64_t& next)>& fn) {
  KOLMMutexGuard guard(volAliasMutex_);
  // Both members go by reference with the mutex held, so fn can add an alias and advance the
  // number as one step. Calling GetVolAliases or GetNextVolAlias from fn would ask for the same
  // mutex again.
  fn(volAliases_, nextVolAlias_);
}

KOLMFSContext::VolAliasMap KOLMFSContext::GetVolAliases() {
  KOLMMutexGuard guard(volAliasMutex_);
  return volAliases_;
}

uint64_t KOLMFSContext::GetNextVolAlias() {
  KOLMMutexGuard guard(volAliasMutex_);
  return nextVolAlias_;
}

void KOLMFSContext::UpdateAccessCount(uint64_t objId, UpdateType kind, const ZARNUUID& volume) {
  bool flush = false;
  {
    KOLMMutexGuard guard(accessCountMutex_);
    AccessCountMap& counts = pendingAccessCounts_[volume];
    auto [it, inserted] = counts.try_emplace(objId);
    KOLMAccessCount& count = it->second;
    if (!inserted) {
      if (kind == kRead) {
        count.reads++;
      } else {
        count.writes++;
      }
    } else if (kind == kRead) {
      count.reads = 1;
    } else if (kind == kWrite) {
      count.writes = 1;
    }
    // Either limit is enough: the 200th file of the volume, or one file whose reads and writes add
    // up to 1024, such as 1000 and 24. The cast makes the sum 64 bits wide, so two 32-bit counts
    // cannot wrap.
    flush = counts.size() >= KOLMDefaultMaxAccessCountEntries ||
            static_cast<uint64_t>(count.reads) + count.writes >= KOLMDefaultMaxAccessCountUpdates;
  }
  // The flush waits until the guard's scope has closed, because after a failure it locks
  // accessCountMutex_ itself.
  if (flush) {
    FlushAccessCountUpdate(volume);
  }
}

void KOLMFSContext::FlushAccessCountUpdate(const ZARNUUID& volume) {
  const TSK_ReturnStatus status = KOLMPersistAccessCount(this, volume);
  if (status == TSK_OK) {
    return;
  }
  Log("SERVER: %s: Failed to persist access count stats: %s\n", GetName(),
      TSK_ReturnStatusToString(status));
  // What was not stored is not retried: a volume whose store keeps failing
  // would otherwise run a transaction at every access.
  KOLMMutexGuard guard(accessCountMutex_);
  pendingAccessCounts_.erase(volume);
}

bool KOLMFSContext::TakePendingAccessCounts(const ZARNUUID& volume, AccessCountMap* counts) {
  counts->clear();
  AccessCountTakeHook hook;
  {
    KOLMMutexGuard guard(accessCountMutex_);
    if (deletedWhileOut_.count(volume) != 0) {
      return false;
    }
    // operator[] inserts an empty set of deletions, and that entry alone marks the take as out,
    // even when the volume has nothing pending.
    deletedWhileOut_[volume];
    auto it = pendingAccessCounts_.find(volume);
    if (it != pendingAccessCounts_.end()) {
      counts->swap(it->second);
      pendingAccessCounts_.erase(it);
    }
    // The hook is copied under the mutex and run after it, so it may call back into this class,
    // and replacing it meanwhile does not disturb the running copy.
    hook = accessCountTakeHook_;
  }
  if (hook) {
    hook(volume);
  }
  return true;
}

void KOLMFSContext::SetAccessCountTakeHook(AccessCountTakeHook hook) {
  KOLMMutexGuard guard(accessCountMutex_);
  accessCountTakeHook_ = std::move(hook);
}

KOLMFSContext::AccessCountMap KOLMFSContext::GetPendingAccessCounts(const ZARNUUID& volume) {
  KOLMMutexGuard guard(accessCountMutex_);
  auto it = pendingAccessCounts_.find(volume);
  return it == pendingAccessCounts_.end() ? AccessCountMap() : it->second;
}

void KOLMFSContext::RestorePendingAccessCounts(const ZARNUUID& volume,
                                               const AccessCountMap& counts) {
  KOLMMutexGuard guard(accessCountMutex_);
  auto out = deletedWhileOut_.find(volume);
  const std::unordered_map<uint64_t, bool> none;
  const auto& deleted = out != deletedWhileOut_.end() ? out->second : none;
  if (!counts.empty()) {
    AccessCountMap& pending = pendingAccessCounts_[volume];
    for (const auto& [objId, count] : counts) {
      if (deleted.count(objId) != 0) {
        continue;
      }
      KOLMAccessCount& into = pending[objId];
      // With 3 reads put back and 2 counted since the take, the file ends at 5; an object without
      // new accesses starts from zero.
      into.reads += count.reads;
      into.writes += count.writes;
    }
    // operator[] above may have created this entry; if each returned object was deleted meanwhile,
    // an empty table would stay behind.
    if (pending.empty()) {
      pendingAccessCounts_.erase(volume);
    }
  }
  if (out != deletedWhileOut_.end()) {
    deletedWhileOut_.erase(out);
  }
}

bool KOLMFSContext::DeletedSinceTake(const ZARNUUID& volume, uint64_t objId) {
  KOLMMutexGuard guard(accessCountMutex_);
  auto out = deletedWhileOut_.find(volume);
  return out != deletedWhileOut_.end() && out->second.count(objId) != 0;
}

void KOLMFSContext::DropPendingAccessCount(const ZARNUUID& volume, uint64_t objId) {
  KOLMMutexGuard guard(accessCountMutex_);
  auto it = pendingAccessCounts_.find(volume);
  if (it != pendingAccessCounts_.end()) {
    it->second.erase(objId);
    if (it->second.empty()) {
      pendingAccessCounts_.erase(it);
    }
  }
  auto out = deletedWhileOut_.find(volume);
  // This object's counts may be in the table that was taken out, beyond the reach of the erase
  // above, so the deletion is noted for the restore to filter on.
  if (out != deletedWhileOut_.end()) {
    out->second[objId] = true;
  }
}

uint64_t KOLMFSContext::NumPendingAccessCounts(const ZARNUUID& volume) {
  KOLMMutexGuard guard(accessCountMutex_);
  auto it = pendingAccessCounts_.find(volume);
  return it == pendingAccessCounts_.end() ? 0 : it->second.size();
}

uint64_t KOLMFSContext::GetHighestSnapId(const ZARNUUID& volume) {
  KOLMReadGuard guard(snapLock_);
  auto it = highestSnapIds_.find(volume);
  return it == highestSnapIds_.end() ? 0 : it->second;
}

void KOLMFSContext::SetHighestSnapId(const ZARNUUID& volume, uint64_t snapId) {
  KOLMWriteGuard guard(snapLock_);
  highestSnapIds_[volume] = snapId;
}

bool KOLMFSContext::AnyVolumeHasSnapshots() {
  KOLMReadGuard guard(snapLock_);
  for (const auto& [volume, highest] : highestSnapIds_) {
    if (highest != 0) {
      return true;
    }
  }
  return false;
}

void KOLMFSContext::RaiseHighestSnapId(const ZARNUUID& volume, uint64_t snapId) {
  KOLMWriteGuard guard(snapLock_);
  uint64_t& highest = highestSnapIds_[volume];
  if (snapId > highest) {
    highest = snapId;
  }
}

uint64_t KOLMFSContext::TakeNextSnapId(const ZARNUUID& volume) {
  KOLMWriteGuard guard(snapLock_);
  // operator[] starts an unknown volume at 0, so its first snapshot gets id 1.
  return ++highestSnapIds_[volume];
}

void KOLMFSContext::ReturnSnapId(const ZARNUUID& volume, uint64_t snapId) {
  KOLMWriteGuard guard(snapLock_);
  auto it = highestSnapIds_.find(volume);
  // With 7 and 8 both taken, giving back 7 changes nothing, while giving back 8 moves the highest
  // to 7. Without the comparison, returning 7 would lower the highest to 6 and a later take would
  // hand out 8 a second time.
  if (it != highestSnapIds_.end() && it->second == snapId && snapId != 0) {
    it->second = snapId - 1;
  }
}

void KOLMFSContext::SetSnapName(const ZARNUUID& volume, uint64_t snapId, const std::string& name) {
  KOLMWriteGuard guard(snapLock_);
  snapNames_[volume][snapId] = name;
}

KOLMFSContext::SnapNameMap KOLMFSContext::GetSnapNames(const ZARNUUID& volume) {
  KOLMReadGuard guard(snapLock_);
  auto it = snapNames_.find(volume);
  return it == snapNames_.end() ? SnapNameMap() : it->second;
}

bool KOLMFSContext::RemoveSnapName(const ZARNUUID& volume, uint64_t snapId) {
  KOLMWriteGuard guard(snapLock_);
  auto it = snapNames_.find(volume);
  if (it == snapNames_.end() || it->second.erase(snapId) == 0) {
    return false;
  }
  if (it->second.empty()) {
    snapNames_.erase(it);
  }
  return true;
}
