// KOLMFSContext: the logical context with what the file-system operations
// need of the server above them: the pending per-file access counts of each
// volume (stored into that volume in batches), the highest snapshot id taken
// of each volume and the names of each volume's snapshots, the identity of
// the store's management volume, and the volume aliases. The server derives
// from it (the constructor is protected, so Of() holds). Thread-safe: the
// access counts are guarded by their mutex, the snapshot ids by theirs, the
// snapshot names by the read-write lock "snapLock", the volume aliases by
// theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "kolm/logical/logical_context.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/runtime/uuid.h"

// The pending counts of one file.
struct KOLMAccessCount {
  uint32_t reads = 0;
  uint32_t writes = 0;
};
// Files with pending counts of one volume, and accesses of one file, at
// which the volume's counts are stored.
constexpr uint64_t KOLMDefaultMaxAccessCountEntries = 200;
constexpr uint64_t KOLMDefaultMaxAccessCountUpdates = 1024;

class KOLMFSContext : public KOLMLogicalContext {
 public:
  static KOLMFSContext* Of(KOLMStoreContext* context) {
    return static_cast<KOLMFSContext*>(context);
  }

  // Kinds of access counted for a file: a read, a write.
  enum UpdateType : uint8_t { kRead = 0, kWrite = 1 };
  // Object id -> counts not yet stored, of one volume.
  using AccessCountMap = std::unordered_map<uint64_t, KOLMAccessCount>;

  // Counts one access of the object of `volume`: an existing entry counts a
  // read for kRead and a write for any other kind; a new entry starts with
  // one read (kRead), one write (kWrite) or nothing (any other kind). Once the
  // volume has KOLMDefaultMaxAccessCountEntries entries, or the entry has
  // KOLMDefaultMaxAccessCountUpdates accesses, flushes the volume's counts.
  // REQUIRES: called inside a fiber, outside any session (a flush runs
  // transactions of its own).
  void UpdateAccessCount(uint64_t objId, UpdateType kind, const ZARNUUID& volume);
  // Stores the volume's pending counts into the volume (KOLMPersistAccessCount:
  // the table is taken out under its mutex and stored after it is released,
  // so that accesses counted meanwhile do not wait). On a failure the line
  // "Failed to persist access count stats" is logged and the volume's pending
  // counts are dropped. Counts of other volumes stay.
  // REQUIRES: called inside a fiber, outside any session.
  void FlushAccessCountUpdate(const ZARNUUID& volume);
  // Takes the volume's pending counts out into *counts, leaving none. One
  // take of a volume is out at a time: while one is, this takes nothing and
  // is false (the counts wait for the next round). A true take is closed by
  // one RestorePendingAccessCounts, with what was not stored (maybe nothing).
  bool TakePendingAccessCounts(const ZARNUUID& volume, AccessCountMap* counts);
  // Puts back counts a failed store did not keep, adding to what came since;
  // objects deleted since the take are dropped. Closes the take.
  void RestorePendingAccessCounts(const ZARNUUID& volume, const AccessCountMap& counts);
  // Whether the object was deleted since the volume's take (false when no
  // take is out).
  bool DeletedSinceTake(const ZARNUUID& volume, uint64_t objId);
  // Forgets the object's pending counts (its records are being deleted).
  void DropPendingAccessCount(const ZARNUUID& volume, uint64_t objId);
  uint64_t NumPendingAccessCounts(const ZARNUUID& volume);
  // A copy of the volume's pending counts (tests and diagnostics).
  AccessCountMap GetPendingAccessCounts(const ZARNUUID& volume);
  // Run by every successful take, after the mutex is released and before
  // the counts are stored, with the volume (tests hold a store with it);
  // null for none.
  using AccessCountTakeHook = std::function<void(const ZARNUUID& volume)>;
  void SetAccessCountTakeHook(AccessCountTakeHook hook);

  // The highest snapshot id taken of the volume (its newest snapshot); 0 for
  // a volume without one. Read and changed under "snapLock".
  uint64_t GetHighestSnapId(const ZARNUUID& volume);
  void SetHighestSnapId(const ZARNUUID& volume, uint64_t snapId);
  // Whether any volume has a snapshot id above 0.
  bool AnyVolumeHasSnapshots();
  // Raises the volume's highest id to snapId; a higher one stays.
  void RaiseHighestSnapId(const ZARNUUID& volume, uint64_t snapId);
  // The id of the volume's next snapshot, taken: the highest id plus one,
  // which becomes the highest, in one step under "snapLock" written, so that
  // concurrent creations take distinct ids.
  uint64_t TakeNextSnapId(const ZARNUUID& volume);
  // Gives back an id TakeNextSnapId gave when its snapshot was not made: the
  // highest goes back by one while it is still that id.
  void ReturnSnapId(const ZARNUUID& volume, uint64_t snapId);

  // Snapshot id -> name, of one volume.
  using SnapNameMap = std::map<uint64_t, std::string>;
  // Records (or renames) a snapshot of the volume, under "snapLock" written.
  void SetSnapName(const ZARNUUID& volume, uint64_t snapId, const std::string& name);
  // A copy of the volume's names, read under "snapLock"; empty for a volume
  // without any.
  SnapNameMap GetSnapNames(const ZARNUUID& volume);
  // Forgets one name; false when the volume had no name for the id.
  bool RemoveSnapName(const ZARNUUID& volume, uint64_t snapId);
  // The lock of the snapshot names, for holders of more than one step.
  KOLMRWLock& SnapLock() { return snapLock_; }

  // The management volume: its UUID (all zero until known) and the object
  // ids of its four root directories ("volumes", "backend-objects",
  // "policies", "globalid", in this order; 0 until known). Set while the
  // store is formatted or opened, before the file-system operations run.
  static constexpr size_t kNumMgmtRootDirs = 4;
  const ZARNUUID& GetMgmtVolUUID() const { return mgmtVolUUID_; }
  void SetMgmtVolUUID(const ZARNUUID& uuid) { mgmtVolUUID_ = uuid; }
  uint64_t GetMgmtRootDirObjId(size_t index) const {
    return index < kNumMgmtRootDirs ? mgmtRootDirObjIds_[index] : 0;
  }
  void SetMgmtRootDirObjId(size_t index, uint64_t objId) {
    if (index < kNumMgmtRootDirs) {
      mgmtRootDirObjIds_[index] = objId;
    }
  }

  // Volume aliases (text -> volume) with the number the next alias takes.
  using VolAliasMap = std::map<std::string, ZARNUUID>;
  // Runs fn on the map and the number under the aliases' mutex.
  void WithVolAliases(const std::function<void(VolAliasMap& aliases, uint64_t& next)>& fn);
  VolAliasMap GetVolAliases();
  uint64_t GetNextVolAlias();

 protected:
  KOLMFSContext(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid);

 private:
  struct UUIDHash {
    size_t operator()(const ZARNUUID& u) const { return u.words[0] ^ (u.words[1] * 31); }
  };
  struct UUIDEq {
    bool operator()(const ZARNUUID& a, const ZARNUUID& b) const {
      return a.words[0] == b.words[0] && a.words[1] == b.words[1];
    }
  };

  KOLMMutex accessCountMutex_;  // "Acccess Count Mutex"
  // Keyed by volume, then object: each volume's counts are stored into it.
  std::unordered_map<ZARNUUID, AccessCountMap, UUIDHash, UUIDEq> pendingAccessCounts_;
  AccessCountTakeHook accessCountTakeHook_;  // under accessCountMutex_
  // The volumes whose take is out, each with the objects deleted since.
  std::unordered_map<ZARNUUID, std::unordered_map<uint64_t, bool>, UUIDHash, UUIDEq>
      deletedWhileOut_;
  KOLMRWLock snapLock_;  // "snapLock"
  std::unordered_map<ZARNUUID, uint64_t, UUIDHash, UUIDEq> highestSnapIds_;
  std::unordered_map<ZARNUUID, SnapNameMap, UUIDHash, UUIDEq> snapNames_;
  KOLMMutex volAliasMutex_;  // "VolAlias"
  VolAliasMap volAliases_;
  uint64_t nextVolAlias_ = 0;
  ZARNUUID mgmtVolUUID_{};
  uint64_t mgmtRootDirObjIds_[kNumMgmtRootDirs] = {};
};
