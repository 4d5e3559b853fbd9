// The FS-node locks of a session: its lock table over the process's FS-node
// cache, multi-node exclusive locking without deadlock, the byte-range lock of
// a node held shared, and the write-back of one dirty node's STAT record
// through the session that holds it.
#include <cstring>
#include <utility>

#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/storage/fs_node_cache.h"

namespace KOLMLogical {

namespace {

using Entry = KOLMFSNodeCache::Entry;
using LockEntry = Session::LockEntry;

KOLMFileSysTreeKey StatKey(uint64_t objId) {
  return KOLMFileSysTreeKey::Make(objId, KEY_STAT, 0);
}

bool PendingTimes(const KOLMFileSysTreeVal& stat) {
  return (stat.bytes[KOLMFileSysTreeValStat::kStatFlagsOffset] &
          KOLMFileSysTreeValStat::kPendingTimes) != 0;
}

KOLMFSNodeCache* NodeCache(const Session* s) {
  return s->log != nullptr ? s->log->GetFSNodes() : nullptr;
}

// RangeLock lengths are 32 bits: a longer block range is taken and given back
// as consecutive pieces in ascending order. Every taker goes up, so pieces of
// one range never wait for a taker that waits for them.
constexpr uint64_t kMaxRangePiece = UINT32_MAX;

TSK_ReturnStatus ReleaseBlocks(RangeLock* lock, uint64_t first, uint64_t count) {
  TSK_ReturnStatus result = TSK_OK;
  while (count != 0) {
    const uint64_t n = count < kMaxRangePiece ? count : kMaxRangePiece;
    const TSK_ReturnStatus s = lock->Release(first, static_cast<uint32_t>(n));
    if (s != TSK_OK && result == TSK_OK) {
      result = s;
    }
    first += n;
    count -= n;
  }
  return result;
}

TSK_ReturnStatus AcquireBlocks(RangeLock* lock, bool exclusive, uint64_t first, uint64_t count) {
  uint64_t done = 0;
  while (done < count) {
    const uint64_t n = count - done < kMaxRangePiece ? count - done : kMaxRangePiece;
    const TSK_ReturnStatus s =
        exclusive ? lock->AcquireExclusive(first + done, static_cast<uint32_t>(n))
                  : lock->AcquireShared(first + done, static_cast<uint32_t>(n));
    if (s != TSK_OK) {
      ReleaseBlocks(lock, first, done);
      return s;
    }
    done += n;
  }
  return TSK_OK;
}

// Gives back the range a lock-table value records, if any.
void ReleaseRecordedRange(LockEntry* le) {
  if (le->rangeCount == 0) {
    return;
  }
  const TSK_ReturnStatus s =
      ReleaseBlocks(KOLMFSNodeCache::RangeLockOf(le->entry), le->rangeStart, le->rangeCount);
  if (s != TSK_OK) {
    Warning("LOGSESSION: range lock release of %lu+%lu failed: %s\n", le->rangeStart,
            le->rangeCount, TSK_ReturnStatusToString(s));
  }
  le->rangeCount = 0;
}

}  // namespace

size_t Session::KeyHash::operator()(const KOLMFSNodeCacheKey& k) const {
  uint64_t words[4];
  static_assert(sizeof(words) == sizeof(KOLMFSNodeCacheKey));
  std::memcpy(words, &k, sizeof(words));
  return static_cast<size_t>(CityHash_HashQuads(words, 4));
}

bool Session::KeyEq::operator()(const KOLMFSNodeCacheKey& a, const KOLMFSNodeCacheKey& b) const {
  return a.volume == b.volume && a.snapshotId == b.snapshotId && a.objectId == b.objectId;
}

// --- Finding held nodes ---

TSK_ReturnStatus Session::Find(const KOLMFSNodeCacheKey& key, Entry** entry) const {
  auto it = lockTable.find(key);
  if (it == lockTable.end() || (it->second.flags & LockEntry::kRemoved) != 0) {
    return TSK_NOT_FOUND;
  }
  *entry = it->second.entry;
  return TSK_OK;
}

TSK_ReturnStatus Session::FindExcl(const KOLMFSNodeCacheKey& key, Entry** entry) {
  return Find(key, entry);
}

TSK_ReturnStatus Session::AddCacheEntryInternal(Entry* entry, bool shared) {
  const KOLMFSNodeCacheKey key = KOLMFSNodeCache::KeyOf(entry);
  LockEntry value;
  value.entry = entry;
  value.flags = shared ? LockEntry::kShared : 0;
  auto [it, inserted] = lockTable.emplace(key, value);
  if (!inserted) {
    // The session holds the node already: a second hold of it would never be given back.
    Warning("LOGSESSION: %s: node objId=%lu held twice\n", String(), key.objectId);
    return TSK_EXISTS;
  }
  const TSK_ReturnStatus status = FSLookup(StatKey(key.objectId), &it->second.stat);
  if (status != TSK_OK) {
    lockTable.erase(it);
  }
  return status;
}

// --- Shared ---

TSK_ReturnStatus Session::CacheGetShared(const KOLMFSNodeCacheKey& key, LockType type,
                                         Entry** entry) {
  auto it = lockTable.find(key);
  if (it != lockTable.end()) {
    // Held in either mode; a node this session removed is gone for it, as it is for others.
    if ((it->second.flags & LockEntry::kRemoved) != 0) {
      return TSK_NOT_FOUND;
    }
    *entry = it->second.entry;
    return TSK_OK;
  }
  KOLMFSNodeCache* cache = NodeCache(this);
  if (cache == nullptr) {
    return TSK_INVALID_STATE;
  }
  Entry* e = nullptr;
  const uint32_t flags = KOLMCacheFlagShared | (type == kTry ? KOLMCacheFlagNoWait : 0);
  TSK_ReturnStatus status = cache->Get(this, key, flags, &e);
  if (status != TSK_OK) {
    return status;
  }
  status = AddCacheEntryInternal(e, true);
  if (status != TSK_OK) {
    cache->Release(e, false, this);
    return status;
  }
  *entry = e;
  return TSK_OK;
}

TSK_ReturnStatus Session::FSGetSharedInternal(uint64_t objId, LockType type, Entry** entry) {
  if (curSnapId == kNoSnapshot) {
    return TSK_NOT_BOUND;
  }
  return CacheGetShared(KOLMFSNodeCacheKey{curVolume, curSnapId, objId}, type, entry);
}

TSK_ReturnStatus Session::FSGetShared(uint64_t objId, Entry** entry) {
  return FSGetSharedInternal(objId, kWait, entry);
}

TSK_ReturnStatus Session::FSTryGetShared(uint64_t objId, Entry** entry) {
  return FSGetSharedInternal(objId, kTry, entry);
}

// --- Exclusive ---

TSK_ReturnStatus Session::CacheGetExcl(const KOLMFSNodeCacheKey& key, bool markDirty,
                                       LockType type, Entry** entry) {
  KOLMFSNodeCache* cache = NodeCache(this);
  if (cache == nullptr) {
    return TSK_INVALID_STATE;
  }
  auto it = lockTable.find(key);
  if (it != lockTable.end() && (it->second.flags & LockEntry::kRemoved) != 0) {
    return TSK_NOT_FOUND;
  }
  if (it != lockTable.end() && (it->second.flags & LockEntry::kShared) != 0) {
    // Held shared: the node must not change under the other readers. The only holder takes
    // it over in place; otherwise a try fails, and a wait lets go and comes back exclusive
    // with the record read again, since others may have changed the node meanwhile.
    LockEntry& held = it->second;
    if (cache->TryUpgrade(held.entry)) {
      held.flags &= ~LockEntry::kShared;
    } else if (type == kTry) {
      return TSK_WOULD_BLOCK;
    } else if (held.rangeCount != 0) {
      // The caller is inside an I/O on this node: letting go would drop its range.
      return TSK_INVALID_STATE;
    } else {
      if (PendingTimes(held.stat)) {
        // The times a reader updated go into the transaction before the copy is dropped.
        const TSK_ReturnStatus s = FSInsertRange(StatKey(key.objectId), held.stat);
        if (s != TSK_OK) {
          return s;
        }
      }
      Entry* old = held.entry;
      lockTable.erase(it);
      cache->Release(old, false, this);
      it = lockTable.end();
    }
  }
  if (it == lockTable.end()) {
    Entry* e = nullptr;
    const uint32_t flags = KOLMCacheFlagExclusive | (type == kTry ? KOLMCacheFlagNoWait : 0);
    TSK_ReturnStatus status = cache->Get(this, key, flags, &e);
    if (status != TSK_OK) {
      return status;
    }
    status = AddCacheEntryInternal(e, false);
    if (status != TSK_OK) {
      cache->Release(e, false, this);
      return status;
    }
    it = lockTable.find(key);
  }
  if (markDirty && curSnapId == 0) {
    it->second.flags |= LockEntry::kDirty;
  }
  *entry = it->second.entry;
  return TSK_OK;
}

TSK_ReturnStatus Session::FSGetExclInternal(uint64_t objId, LockType type, bool markDirty,
                                            Entry** entry) {
  if (curSnapId == kNoSnapshot) {
    return TSK_NOT_BOUND;
  }
  return CacheGetExcl(KOLMFSNodeCacheKey{curVolume, curSnapId, objId}, markDirty, type, entry);
}

TSK_ReturnStatus Session::FSGetExcl(uint64_t objId, Entry** entry, bool markDirty) {
  return FSGetExclInternal(objId, kWait, markDirty, entry);
}

TSK_ReturnStatus Session::FSTryGetExcl(uint64_t objId, bool markDirty, Entry** entry) {
  return FSGetExclInternal(objId, kTry, markDirty, entry);
}

// --- Several nodes ---

TSK_ReturnStatus Session::CacheGetAllExcl(const std::vector<KOLMFSNodeCacheKey>& keys,
                                          std::vector<Entry*>* entries, bool markDirty) {
  entries->assign(keys.size(), nullptr);
  std::vector<bool> held(keys.size(), false);
  for (size_t i = 0; i < keys.size(); i++) {
    Entry* e = nullptr;
    const TSK_ReturnStatus s = FindExcl(keys[i], &e);
    if (s == TSK_OK) {
      (*entries)[i] = e;
      held[i] = true;
    } else if (s != TSK_NOT_FOUND) {
      return s;
    }
  }
  return GetAllExcl(keys, entries, markDirty, &held);
}

TSK_ReturnStatus Session::FSGetAllExcl(const std::vector<uint64_t>& objIds,
                                       std::vector<Entry*>* entries, bool markDirty) {
  if (curSnapId == kNoSnapshot) {
    return TSK_NOT_BOUND;
  }
  std::vector<KOLMFSNodeCacheKey> keys;
  keys.reserve(objIds.size());
  for (uint64_t id : objIds) {
    keys.push_back(KOLMFSNodeCacheKey{curVolume, curSnapId, id});
  }
  return CacheGetAllExcl(keys, entries, markDirty);
}

TSK_ReturnStatus Session::GetAllExcl(const std::vector<KOLMFSNodeCacheKey>& keys,
                                     std::vector<Entry*>* entries, bool markDirty,
                                     std::vector<bool>* held) {
  entries->resize(keys.size(), nullptr);
  held->resize(keys.size(), false);
  auto releaseAcquired = [&] {
    const TSK_ReturnStatus s = ReleaseAll(*entries, *held);
    for (size_t i = 0; i < keys.size(); i++) {
      if (!(*held)[i]) {
        (*entries)[i] = nullptr;
      }
    }
    return s;
  };
  // The key taken by waiting in the previous pass: it is held already.
  size_t waited = keys.size();
  for (;;) {
    size_t busy = keys.size();
    TSK_ReturnStatus failure = TSK_OK;
    // Tries key i exclusive; false when the pass must stop (busy or failed).
    auto tryExcl = [&](size_t i) {
      Entry* e = nullptr;
      const TSK_ReturnStatus s = CacheGetExcl(keys[i], markDirty, kTry, &e);
      if (s == TSK_WOULD_BLOCK) {
        busy = i;
        return false;
      }
      if (s != TSK_OK) {
        failure = s;
        return false;
      }
      (*entries)[i] = e;
      return true;
    };
    for (size_t i = 0; i < keys.size(); i++) {
      if ((*held)[i]) {
        // Held before the call. A shared hold still has to become exclusive.
        auto it = lockTable.find(keys[i]);
        if (it != lockTable.end() && (it->second.flags & LockEntry::kShared) != 0) {
          if (!tryExcl(i)) {
            break;
          }
        } else if (markDirty) {
          FSMarkDirty((*entries)[i]);
        }
        continue;
      }
      if (i != waited && !tryExcl(i)) {
        break;
      }
    }
    if (failure != TSK_OK) {
      releaseAcquired();
      return failure;
    }
    if (busy == keys.size()) {
      return TSK_OK;
    }
    // Wait for the busy node holding nothing this call took, then start over.
    releaseAcquired();
    Entry* e = nullptr;
    const TSK_ReturnStatus s = CacheGetExcl(keys[busy], markDirty, kWait, &e);
    if (s != TSK_OK) {
      if (!(*held)[busy]) {
        (*entries)[busy] = nullptr;
      }
      releaseAcquired();
      return s;
    }
    (*entries)[busy] = e;
    waited = (*held)[busy] ? keys.size() : busy;
  }
}

// --- Removal, marks, release ---

TSK_ReturnStatus Session::CacheRemove(const KOLMFSNodeCacheKey& key) {
  Entry* e = nullptr;
  const TSK_ReturnStatus status = CacheGetExcl(key, true, kWait, &e);
  if (status != TSK_OK) {
    return status;
  }
  lockTable.find(key)->second.flags |= LockEntry::kRemoved;
  return TSK_OK;
}

TSK_ReturnStatus Session::FSCacheRemove(uint64_t objId) {
  if (curSnapId == kNoSnapshot) {
    return TSK_NOT_BOUND;
  }
  return CacheRemove(KOLMFSNodeCacheKey{curVolume, curSnapId, objId});
}

void Session::FSMarkDirty(Entry* entry) {
  if (curSnapId != 0 || entry == nullptr) {
    return;
  }
  const KOLMFSNodeCacheKey key = KOLMFSNodeCache::KeyOf(entry);
  auto it = lockTable.find(key);
  if (it == lockTable.end() || it->second.entry != entry) {
    Warning("LOGSESSION: %s: objId=%lu marked dirty but not held\n", String(), key.objectId);
    return;
  }
  if ((it->second.flags & LockEntry::kShared) != 0) {
    // Other readers may hold it too: a write under a shared hold could lose their changes.
    Warning("LOGSESSION: %s: objId=%lu marked dirty but held shared\n", String(), key.objectId);
    return;
  }
  it->second.flags |= LockEntry::kDirty;
}

TSK_ReturnStatus Session::FSRelease(Entry* entry) {
  if (entry == nullptr) {
    return TSK_NOT_FOUND;
  }
  auto it = lockTable.find(KOLMFSNodeCache::KeyOf(entry));
  if (it == lockTable.end() || it->second.entry != entry) {
    return TSK_NOT_FOUND;
  }
  KOLMFSNodeCache* cache = NodeCache(this);
  if (cache == nullptr) {
    return TSK_INVALID_STATE;
  }
  ReleaseRecordedRange(&it->second);
  const TSK_ReturnStatus status = cache->Release(entry, false, this);
  if (status == TSK_OK) {
    lockTable.erase(it);
  }
  return status;
}

TSK_ReturnStatus Session::ReleaseAll(const std::vector<Entry*>& entries,
                                     const std::vector<bool>& held) {
  TSK_ReturnStatus result = TSK_OK;
  for (size_t i = 0; i < entries.size(); i++) {
    if ((i < held.size() && held[i]) || entries[i] == nullptr) {
      continue;
    }
    // A key named twice stands for one hold.
    bool seen = false;
    for (size_t j = 0; j < i && !seen; j++) {
      seen = entries[j] == entries[i] && !(j < held.size() && held[j]);
    }
    if (seen) {
      continue;
    }
    const TSK_ReturnStatus s = FSRelease(entries[i]);
    if (s != TSK_OK) {
      Warning("Cache: ReleaseAll failed: %s\n", TSK_ReturnStatusToString(s));
      result = s;
    }
  }
  return result;
}

TSK_ReturnStatus Session::FSReleaseAll(const std::vector<Entry*>& entries) {
  return ReleaseAll(entries, {});
}

// --- Byte-range lock ---

TSK_ReturnStatus Session::AcquireRangeLock(bool exclusive, uint64_t objId, uint64_t blkSize,
                                           uint64_t offset, uint64_t length, Entry** entry) {
  if (blkSize == 0 || length > UINT64_MAX - offset) {
    return TSK_BAD_PARAM;
  }
  const uint64_t first = offset / blkSize;
  const uint64_t touched = offset % blkSize + length;  // <= offset + length: no overflow
  const uint64_t count = touched / blkSize + (touched % blkSize != 0 ? 1 : 0);

  Entry* e = nullptr;
  TSK_ReturnStatus status = FSGetShared(objId, &e);
  if (status != TSK_OK) {
    return status;
  }
  *entry = e;
  LockEntry& le = lockTable.find(KOLMFSNodeCache::KeyOf(e))->second;
  if ((le.flags & LockEntry::kShared) == 0) {
    return TSK_OK;  // the node lock already keeps everyone out
  }
  // One range per node: the new one replaces what the session held.
  ReleaseRecordedRange(&le);
  if (count == 0) {
    le.rangeStart = first;
    return TSK_OK;
  }
  status = AcquireBlocks(KOLMFSNodeCache::RangeLockOf(e), exclusive, first, count);
  if (status != TSK_OK) {
    return status;
  }
  le.rangeStart = first;
  le.rangeCount = count;
  return TSK_OK;
}

void Session::ReleaseRangeLock() {
  // Counts go to 0 once given back, so that a Cancel after a failed Commit cannot give a range
  // back twice (which would drop another holder's share).
  for (auto& [key, le] : lockTable) {
    ReleaseRecordedRange(&le);
  }
}

// --- Write-back of one node ---

TSK_ReturnStatus Session::DoFlushEntry(Entry* entry) {
  using Stats = KOLMCacheCore::Stats;
  TSK_ReturnStatus result = TSK_OK;
  if ((entry->state & KOLMCacheCore::kDel) == 0) {
    entry->lock.Unlock();
    const KOLMFSNodeCacheKey key = KOLMFSNodeCache::KeyOf(entry);
    // A node of another snapshot is written at its own snapshot, then the current one is back.
    const bool other = !(key.volume == curVolume) || key.snapshotId != curSnapId;
    const ZARNUUID savedVolume = curVolume;
    const uint64_t savedSnap = curSnapId;
    std::shared_ptr<KOLMFileSysTree> savedTree = curTree;
    if (other) {
      result = FSChangeCurrent(key.volume, key.snapshotId);
    }
    if (result == TSK_OK) {
      auto it = lockTable.find(key);
      if (it == lockTable.end() || it->second.entry != entry) {
        Warning("LOGSESSION: %s: objId=%lu written back but not held\n", String(), key.objectId);
        result = TSK_INVALID_STATE;
      } else {
        result = FSInsertRange(StatKey(key.objectId), it->second.stat);
      }
    }
    if (other) {
      curVolume = savedVolume;
      curSnapId = savedSnap;
      curTree = std::move(savedTree);
    }
    entry->lock.Lock();
  }
  // Clean afterwards either way: a failure cancels the session, which drops the changes.
  KOLMFSNodeCache* cache = NodeCache(this);
  if (cache != nullptr) {
    cache->ClearDirtyLocked(entry);
    KOLMCacheCore::Shard* shard = cache->GetShard(0);
    // Counted per type and in total, by the kind of slot (the 0x40 flag).
    for (Stats* s : {&shard->stats(), KOLMFSNodeCacheStatsInsert(shard, entry->type)}) {
      if (s != nullptr) {
        Stats::Add((entry->state & KOLMCacheCore::kHot) != 0 ? s->hotFlushes : s->coldFlushes);
      }
    }
  } else {
    entry->state &= ~(KOLMCacheCore::kDirty | KOLMCacheCore::kDel);
  }
  return result;
}

namespace {

TSK_ReturnStatus WriteBackThroughSession(Session* session, Entry* entry) {
  return session->DoFlushEntry(entry);
}

// The session layer installs the node write-back as the library loads, so that every
// release with write-back of a dirty node reaches the session that holds it.
const bool gWriteBackInstalled = [] {
  KOLMFSNodeCache::SetWriteBack(&WriteBackThroughSession);
  return true;
}();

}  // namespace

}  // namespace KOLMLogical
