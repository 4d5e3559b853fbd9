// VolLib: the registry of a server's open volumes and snapshots. Every
// in-process access to a volume snapshot opens a VolHandle through it; the
// registry keeps one VolDesc per open volume and under it one VolSnapDesc per
// open snapshot, each counted by the handles on it and freed with the last.
// The snapshot descriptor carries the snapshot lock every operation takes,
// the volume's case-insensitivity flag (probed on the first open from the
// "Gondil CaseInsensitive Volume" attribute of the root directory), the
// marked-for-delete flag, and the in-memory open counts of objects.
//
// Locks, outermost first: the registry's mutex "VolLib.mtx", a volume
// descriptor's "VolDesc", a snapshot's read-write lock "VolSnapDesc"; the
// count mutex "ObjRefCountMap" is a leaf. The mutexes guard only the maps and
// counts: the catalogue session of an open and the attribute probe run with
// none of them held. An opener that finds a descriptor whose first opener is
// still probing waits for it on the volume descriptor, after its own session
// has ended. All calls run on fibers (or plain threads, for the ones that
// open no session).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kolm/fs/readdir.h"
#include "kolm/fs/xattr.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/global_id.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/volume/vol_locator.h"

class KOLMVolContext;
struct KOLMFileSysExt;
struct KOLMSnapshotCacheKey;
struct KOLMVolumeConfig;
class VolDesc;
class VolLib;

namespace KOLMLogical {
class Session;
}

// The attribute of a volume's root directory whose non-empty value makes
// its names compare case-insensitively.
extern const char* const kolmCaseInsensitiveVolumeAttr;  // "Gondil CaseInsensitive Volume"

// Snapshot ids stay below this bound.
constexpr uint64_t KOLMMaxNumSnapshots = 4294967295ull;
// Snapshot names a volume holds at most; a further snapshot is refused.
constexpr size_t KOLMMaxSnapshotNames = 32;
// Longest snapshot name, in bytes.
constexpr size_t KOLMMaxSnapshotNameBytes = 63;

// One open snapshot of a volume.
class VolSnapDesc {
 public:
  VolSnapDesc(VolDesc* volDesc, const ZARNUUID& volume, uint64_t snapId);
  ~VolSnapDesc() = default;
  VolSnapDesc(const VolSnapDesc&) = delete;
  VolSnapDesc& operator=(const VolSnapDesc&) = delete;

  // Drops one reference; the last frees the descriptor (and takes it out of
  // its volume's map when it is still there).
  void Close();

  // The object's open count, 0 without an entry.
  uint32_t GetObjRefCount(uint64_t objId);
  // One open reference more (less) on objId and, when rwObjId is neither 0
  // nor objId, on rwObjId. An entry lives while its count is at least 1.
  // While either object is marked for deletion the increase is refused with
  // TSK_NO_SNAPSHOT and nothing is counted.
  TSK_ReturnStatus IncObjRefCount(uint64_t objId, uint64_t rwObjId);
  void DecObjRefCount(uint64_t objId, uint64_t rwObjId);
  // The single-object steps. REQUIRES: CountMutex() held.
  TSK_ReturnStatus IncObjRefCountWithLock(uint64_t objId);
  void DecObjRefCountWithLock(uint64_t objId);
  KOLMMutex& CountMutex() { return countMutex_; }
  // The count check of a deletion and its mark in one step: true when the
  // object has no open reference, and it is then marked until
  // UnmarkObjForDelete, so that no open slips in before the deletion ends;
  // false with *count its open count otherwise.
  bool MarkObjForDeleteIfUnused(uint64_t objId, uint32_t* count);
  void UnmarkObjForDelete(uint64_t objId);

  // The snapshot lock.
  KOLMRWLock& Lock() { return lock_; }
  VolDesc* GetVolDesc() const { return volDesc_; }
  const ZARNUUID& GetVolume() const { return volume_; }
  uint64_t GetSnapId() const { return snapId_; }

  bool IsCaseInsensitive() const { return caseInsensitive_.load(std::memory_order_acquire); }
  void SetCaseInsensitive(bool on) { caseInsensitive_.store(on, std::memory_order_release); }

  // Whether the volume has a back end (its stubs are filled on first use):
  // -1 until the volume record was first read, then 0 or 1. A volume's back
  // end is fixed at its creation.
  int GetTiered() const { return tiered_.load(std::memory_order_acquire); }
  void SetTiered(bool tiered) { tiered_.store(tiered ? 1 : 0, std::memory_order_release); }

  // The mark of a snapshot being deleted. Set and cleared with the snapshot
  // lock held exclusive, so that a member that holds the lock shared reads
  // it without the volume descriptor's mutex (which comes before the lock).
  bool IsMarkedForDelete() const { return markedForDelete_.load(std::memory_order_acquire); }
  void SetMarkedForDelete(bool marked) {
    markedForDelete_.store(marked, std::memory_order_release);
  }

  // REQUIRES (these two): the volume descriptor's mutex held.
  int64_t GetRefCount() const { return refCount_; }
  // False while the first opener probes the attribute.
  bool IsReady() const { return ready_; }

 private:
  friend class VolLib;
  friend class VolHandle;

  KOLMRWLock lock_;  // "VolSnapDesc"
  VolDesc* const volDesc_;
  const ZARNUUID volume_;
  const uint64_t snapId_;
  // Under the volume descriptor's mutex.
  int64_t refCount_ = 1;
  bool ready_ = false;
  std::atomic<bool> markedForDelete_{false};
  std::atomic<bool> caseInsensitive_{false};
  std::atomic<int> tiered_{-1};
  KOLMMutex countMutex_;  // "ObjRefCountMap"
  std::unordered_map<uint64_t, int32_t> objRefCounts_;
  std::unordered_set<uint64_t> objsBeingDeleted_;  // under countMutex_
};

// One open volume.
class VolDesc {
 public:
  VolDesc(KOLMVolContext* server, const ZARNUUID& volume);
  ~VolDesc() = default;
  VolDesc(const VolDesc&) = delete;
  VolDesc& operator=(const VolDesc&) = delete;

  // The open descriptor of the snapshot, or none (*out null).
  // REQUIRES: Mutex() held.
  bool LookupSnap(uint64_t snapId, VolSnapDesc** out);

  KOLMMutex& Mutex() { return mutex_; }
  const ZARNUUID& GetVolume() const { return volume_; }
  const char* VolumeText() const { return volumeText_; }
  // REQUIRES: the registry's mutex or Mutex() held.
  int64_t GetRefCount() const { return refCount_; }
  // REQUIRES: Mutex() held.
  size_t NumOpenSnapshots() const { return snaps_.size(); }

 private:
  friend class VolLib;
  friend class VolSnapDesc;
  friend class VolHandle;

  KOLMMutex mutex_;  // "VolDesc"
  // Openers waiting for a snapshot descriptor to become ready; with mutex_.
  KOLMCond readyCond_;
  KOLMVolContext* const server_;
  const ZARNUUID volume_;
  // Changes under the registry's mutex and mutex_ together.
  int64_t refCount_ = 1;
  char volumeText_[128];
  // Under mutex_.
  std::unordered_map<uint64_t, std::unique_ptr<VolSnapDesc>> snaps_;
};

// An open volume snapshot, or nothing (closed). Each open copy holds its own
// reference on the snapshot descriptor and on its volume descriptor: copying
// takes references, Close and destruction drop them, a move hands them over.
// A handle value is used by one fiber at a time.
class VolHandle final : public KOLMVolHandleView {
 public:
  VolHandle() = default;
  VolHandle(const VolHandle& other);
  VolHandle& operator=(const VolHandle& other);
  VolHandle(VolHandle&& other) noexcept;
  VolHandle& operator=(VolHandle&& other) noexcept;
  ~VolHandle() { Close(); }

  // Drops both references; a closed handle is left alone.
  void Close();
  bool IsOpen() const { return snapDesc_ != nullptr; }
  // TSK_NO_SNAPSHOT once the snapshot is marked for delete. Members check it
  // before they wait for the snapshot lock and again once they hold it.
  // REQUIRES: open.
  TSK_ReturnStatus CheckNotDeleted() const {
    return snapDesc_->IsMarkedForDelete() ? TSK_NO_SNAPSHOT : TSK_OK;
  }

  // The opened volume (after the default's resolution); zero when closed.
  const ZARNUUID& Volume() const { return volume_; }
  // 0 for the live volume. REQUIRES: open.
  uint64_t SnapID() const { return snapDesc_->GetSnapId(); }
  // REQUIRES: open.
  bool IsVolumeCaseInsensitive() const override { return snapDesc_->IsCaseInsensitive(); }
  VolLib* GetVolLib() const { return lib_; }
  VolSnapDesc* GetSnapDesc() const { return snapDesc_; }

  // The snapshot lock, shared or exclusive. REQUIRES: open.
  void ReadLock() const { snapDesc_->lock_.ReadLock(); }
  void ReadUnlock() const { snapDesc_->lock_.ReadUnlock(); }
  void WriteLock() const { snapDesc_->lock_.WriteLock(); }
  void WriteUnlock() const { snapDesc_->lock_.WriteUnlock(); }

  // Forwards to the snapshot descriptor; the first two REQUIRE an open
  // handle, DecObjRefCount on a closed one does nothing.
  uint32_t GetObjRefCount(uint64_t objId) const { return snapDesc_->GetObjRefCount(objId); }
  TSK_ReturnStatus IncObjRefCount(uint64_t objId, uint64_t rwObjId) const {
    return snapDesc_->IncObjRefCount(objId, rwObjId);
  }
  void DecObjRefCount(uint64_t objId, uint64_t rwObjId) const {
    if (snapDesc_ != nullptr) {
      snapDesc_->DecObjRefCount(objId, rwObjId);
    }
  }

  // --- operations on the snapshot's objects ---
  // Each takes the snapshot lock shared for the call and answers
  // TSK_NO_SNAPSHOT (nothing done) once the snapshot is marked for delete.
  // An untagged request passes the zero client, false and the tag 0xffff.
  // Name-comparing members pass the volume's case-insensitivity flag down.

  // A regular file; *globalId (when given) names it.
  TSK_ReturnStatus CreateFile(uint64_t dir, const char* name, uint32_t uid, uint32_t gid,
                              uint32_t mode, const ZARNUUID& client, bool tagged, uint16_t tag,
                              uint64_t* objId, uint64_t* inode, KOLMGlobalId* globalId = nullptr);
  // A device node with device number rdev.
  TSK_ReturnStatus MakeDevNode(uint64_t dir, const char* name, uint32_t uid, uint32_t gid,
                               uint32_t mode, uint64_t rdev, const ZARNUUID& client, bool tagged,
                               uint16_t tag, uint64_t* objId, uint64_t* inode);
  // A symbolic link to `target`.
  TSK_ReturnStatus SymlinkCreate(uint64_t dir, const char* name, const char* target, uint32_t uid,
                                 uint32_t gid, const ZARNUUID& client, bool tagged, uint16_t tag,
                                 uint64_t* objId, uint64_t* inode);
  // A directory; a tagged repeat gets the first call's id and inode back.
  // A session conflict starts the whole attempt again, a bounded number of
  // times (then TSK_TXN_CONFLICT, logged).
  TSK_ReturnStatus CreateDir(uint64_t dir, const char* name, uint32_t uid, uint32_t gid,
                             uint32_t mode, const ZARNUUID& client, bool tagged, uint16_t tag,
                             uint64_t* objId, uint64_t* inode);
  // A further name of targetObjId.
  TSK_ReturnStatus Link(uint64_t dir, const char* name, uint64_t targetObjId,
                        const ZARNUUID& client, bool tagged, uint16_t tag);
  // Moves a name, retrying session conflicts as CreateDir does.
  TSK_ReturnStatus Rename(uint64_t srcDir, const char* srcName, uint64_t dstDir,
                          const char* dstName, const ZARNUUID& client, bool tagged, uint16_t tag);
  TSK_ReturnStatus DeleteFile(uint64_t dir, uint64_t objId, const char* name);
  TSK_ReturnStatus DeleteDir(uint64_t dir, uint64_t objId, const char* name);
  TSK_ReturnStatus DeleteDirWithTag(uint64_t dir, uint64_t objId, const char* name,
                                    const ZARNUUID& client, uint16_t tag);
  // A tagged repeat gets the first call's status.
  TSK_ReturnStatus DeleteDevNode(uint64_t dir, uint64_t objId, const char* name,
                                 const ZARNUUID& client, bool tagged, uint16_t tag);
  // A new file `name` (mode 0755) in `dir` holding the clone-difference
  // archive of `to` against `from`; removed again when the export fails.
  TSK_ReturnStatus ExportSnapshot(uint64_t dir, const char* name, const KOLMSnapshotCacheKey& from,
                                  const KOLMSnapshotCacheKey& to);
  // Applies the archive file `archiveObjId` of this snapshot to the live
  // volume `target` (KOLMVolume::ImportExoClone); a handle of the target, when
  // it opens, is write-locked while its tree is swapped.
  TSK_ReturnStatus ImportExoClone(uint64_t archiveObjId, const KOLMSnapshotCacheKey& target);
  // One name in a directory. A tagged request whose tag holds a saved
  // success answers the saved id and inode without looking the name up.
  TSK_ReturnStatus Lookup(uint64_t dir, const char* name, const ZARNUUID& client, bool tagged,
                          uint16_t tag, uint64_t* objId, uint32_t* qidType,
                          uint64_t* inode = nullptr, KOLMGlobalId* globalId = nullptr);
  // Walks the '/'-separated path from dir (empty pieces between slashes are
  // skipped; the piece after the last slash is always looked up). *path is
  // left holding that last piece. Paths over 4096 bytes: TSK_NAME_TOO_LONG.
  TSK_ReturnStatus LookupByPath(uint64_t dir, std::string* path, uint64_t* objId);
  // The object's qid type and, when asked for, its inode.
  TSK_ReturnStatus LookupByObjId(uint64_t objId, uint32_t* qidType, uint64_t* inode = nullptr);
  TSK_ReturnStatus LookupParent(uint64_t objId, uint64_t* parentId);
  TSK_ReturnStatus GetInode(uint64_t objId, uint64_t* inode);
  // The names from the root's child down to the object.
  TSK_ReturnStatus GetObjPath(uint64_t objId, std::vector<std::string>* components);

  // Attributes; a snapshot's root reports the snapshot's creation time as
  // its access, modification and change times.
  TSK_ReturnStatus GetAttr(uint64_t objId, P9ObjectAttr* attr, KOLMObjType* type, uint64_t* inode);
  TSK_ReturnStatus SetAttr(uint64_t objId, const P9ObjectAttr& attr, uint32_t mask,
                           bool truncateOnly);
  TSK_ReturnStatus StatFS(bool for9P, P9FSAttr* out);
  // The snapshot's object, block and shared-block counters.
  TSK_ReturnStatus GetNumFilesAndBlocks(uint64_t* objects, uint64_t* blocks,
                                        uint64_t* sharedBlocks);

  // File data. Reads and writes of live objects other than "nextSnapId"
  // count one access (reads only with both flags clear).
  TSK_ReturnStatus Read(uint64_t objId, KOLMFileIOInfo* io, uint64_t* bytesRead, bool flag1,
                        bool flag2, bool scannerRead);
  // `preallocate` as KOLMWrite takes it; with the anti-virus switch on, a
  // write not made by the scanner marks the file NOT SCANNED in its own
  // session.
  TSK_ReturnStatus Write(uint64_t objId, KOLMFileIOInfo* io, bool preallocate, bool scannerWrite);
  TSK_ReturnStatus CloneFile(uint64_t srcObjId, uint64_t dstObjId);
  TSK_ReturnStatus Unmap(uint64_t objId, uint64_t offset, uint64_t length);
  // The mapped extents of dir/name and its stat block count.
  TSK_ReturnStatus FileExtInfo(uint64_t dir, const char* name, std::vector<KOLMFileSysExt>* exts,
                               uint64_t* blocks);

  // Directory reads: one reply buffer from the cookie. `hideDefault` hides
  // the "default" name; `pendingSnaps` as KOLMReadDir takes it.
  TSK_ReturnStatus ReadDirInternal(uint64_t dir, uint64_t offset, KOLMReadDirReply* reply,
                                   bool hideDefault,
                                   const std::set<uint64_t>* pendingSnaps = nullptr);
  // The 9P form: at most `count` bytes into *reply.
  TSK_ReturnStatus Readdir(uint64_t dir, uint64_t offset, uint32_t count, P9CmdRReaddir* reply);

  // Extended attributes. Every member that changes one reports the change
  // to CacheCaseInsensitiveXattr.
  TSK_ReturnStatus XattrGet(uint64_t objId, const char* name, std::string* value);
  TSK_ReturnStatus XattrSet(uint64_t objId, const char* name, const std::string& value);
  // Creates (flags as KOLM_XattrCreate) an attribute of `size` bytes and,
  // when size is not 0, writes io into it in the same session.
  TSK_ReturnStatus XattrSet(uint64_t objId, const char* name, uint32_t flags, uint64_t size,
                            KOLMFileIOInfo* io, uint64_t* dataObjId, uint64_t* inode);
  TSK_ReturnStatus XattrCreate(uint64_t objId, const char* name, uint32_t flags, uint64_t size,
                               const ZARNUUID& client, bool tagged, uint16_t tag,
                               uint64_t* dataObjId, uint64_t* inode);
  TSK_ReturnStatus XattrDelete(uint64_t objId, const char* name);
  // Writes into a pending attribute's data file.
  TSK_ReturnStatus XattrWrite(uint64_t objId, uint64_t dataObjId, KOLMFileIOInfo* io);
  TSK_ReturnStatus XattrSaveOnClunk(uint64_t objId, uint64_t dataObjId, const char* name);
  // *dataObjId is set to 0 before the walk.
  TSK_ReturnStatus XattrWalk(uint64_t objId, const char* name, uint64_t* size, uint64_t* dataObjId,
                             uint64_t* inode, KOLMFidProp* prop);
  TSK_ReturnStatus XattrBuildList(uint64_t objId, uint64_t capacity, uint64_t offset, char* buffer,
                                  uint64_t* length);
  TSK_ReturnStatus XattrGlobalId(uint64_t objId, uint64_t offset, uint64_t count, char* buffer,
                                 uint64_t* length);
  // Bytes [offset, offset + count) of the first entry's name, cut short at
  // its end; an offset past the end is TSK_BAD_PARAM.
  TSK_ReturnStatus XattrDirNameFirst(uint64_t objId, uint64_t count, uint64_t offset, char* buffer,
                                     uint64_t* length);
  // Re-reads the volume's case-insensitivity attribute into the flag.
  void CacheCaseInsensitiveXattr();
  // The change callback: the attribute on the root sets the flag.
  void CacheCaseInsensitiveXattr(uint64_t objId, const char* name, bool state);

  // --- the snapshot as a whole ---
  // Each answers TSK_NO_SNAPSHOT once the snapshot is deleted or marked for
  // delete. Snapshot names are 1 to 63 bytes that KOLMIsSnapNameValid
  // accepts, neither "default" nor "liveSubvol" (else TSK_BAD_PARAM).

  // A snapshot of the volume with the next id (the highest so far plus
  // one, taken under "snapLock", so that concurrent snapshots get distinct
  // ids), untagged; *newId receives it.
  TSK_ReturnStatus Snapshot(const std::string& name, uint64_t* newId);
  // A snapshot with the given id as a tagged request; INT64_MAX is
  // TSK_BAD_PARAM. *result is what the catalogue saves with the tag.
  TSK_ReturnStatus SnapshotWithID(const std::string& name, uint64_t snapId, const ZARNUUID& client,
                                  uint16_t tag, uint64_t* result);
  // The shared body, under the snapshot lock held exclusive (taken once the
  // logical log is written back, with no lock held): wantId must be
  // the highest id plus one (else KOLMWrapErrno(EINVAL)); without it the
  // next id is taken (KOLMFSContext::TakeNextSnapId) and given back when the
  // snapshot is not made. The id must be below KOLMMaxNumSnapshots, the
  // volume must hold fewer than 32 names, and the name must be new in the
  // management volume (else TSK_EXISTS). *newId is INT64_MAX unless the
  // snapshot was taken.
  TSK_ReturnStatus SnapshotInt(const std::string& name, std::optional<uint64_t> wantId,
                               const ZARNUUID& client, bool tagged, uint16_t tag, uint64_t* newId,
                               uint64_t* result);
  // A new volume (*newVolume, a random UUID) that is a writable copy of
  // this snapshot.
  TSK_ReturnStatus Clone(const std::string& name, ZARNUUID* newVolume);
  // Deletes the volume when this handle is the only one open on any of its
  // snapshots and no open of it is under way (else TSK_BUSY). The handle
  // stays open (answering TSK_NO_SNAPSHOT); the caller closes it.
  TSK_ReturnStatus DeleteVolAndRequireClose(const ZARNUUID& client, bool tagged, uint16_t tag);
  // Deletes this snapshot (not 0: TSK_BAD_PARAM) when at most one other
  // handle is open on it (else TSK_BUSY). New opens are refused from the
  // start of the deletion, and kept refused once it succeeded.
  TSK_ReturnStatus DeleteSnapshotAndRequireClose(const ZARNUUID& client, bool tagged, uint16_t tag);
  // Marks this snapshot (not 0: TSK_BAD_PARAM) for background deletion;
  // on success the descriptor, still marked, leaves its volume's map and
  // lives on for the handles that hold it.
  TSK_ReturnStatus MarkSnapshotForDelete(const ZARNUUID& client, bool tagged, uint16_t tag);
  // The volume's quota in bytes; 0 is none.
  TSK_ReturnStatus GetQuota(uint64_t* quota);
  TSK_ReturnStatus SetQuota(uint64_t quota);
  // Adds the ids of the volume's snapshots marked for deletion to *ids.
  TSK_ReturnStatus GetPendingSnapshots(std::set<uint64_t>* ids);
  // The "snapshot" directory (dir 5) from the cookie: "." and "..", then,
  // on the live volume, one entry per snapshot not pending deletion, read
  // from the management volume. Without `reply` a 9P reply of at most
  // `count` bytes is filled; a plus reply gets its end byte.
  TSK_ReturnStatus ReadSnapshotDir(uint64_t dir, uint64_t offset, uint32_t count,
                                   P9CmdRReaddir* p9Reply, KOLMReadDirReply* reply);
  // The volume's snapshot names in the management volume from the cookie,
  // leaving out "default" and the snapshots in `pending`.
  TSK_ReturnStatus ReadSnapshotDirFromMgmt(uint64_t offset, KOLMReadDirReply* reply,
                                           const std::set<uint64_t>& pending);
  // The read-dir-plus attribute's value: a 6-byte header {u32 entries, 1,
  // end of directory} and plus entries, at most readSize (at least 422,
  // else TSK_BUFFER_TOO_SMALL) bytes; *length the bytes used. A non-zero
  // attribute offset reads nothing.
  TSK_ReturnStatus XattrReadDirPlus(uint64_t dir, uint64_t offset, uint64_t readSize,
                                    uint64_t attrOffset, char* buffer, uint64_t* length);
  // "VHndl{<volume>~<snapshot id>}", "VHndl{closed}" for a closed handle.
  std::string String() const;
  // Both open on the same snapshot descriptor.
  bool RefEquals(const VolHandle& other) const;

 private:
  friend class VolLib;

  // Writes the logical log back before a snapshot or clone waits for the
  // snapshot lock; the log's status.
  TSK_ReturnStatus WriteBackBeforeFreeze() const;

  VolLib* lib_ = nullptr;
  VolSnapDesc* snapDesc_ = nullptr;
  ZARNUUID volume_;
};

class VolLib {
 public:
  explicit VolLib(KOLMVolContext* server);
  // REQUIRES: Teardown gave TSK_OK (no volume open).
  ~VolLib() = default;
  VolLib(const VolLib&) = delete;
  VolLib& operator=(const VolLib&) = delete;

  // Opens the snapshot the locator names into *handle (closed first). A
  // snapshot id not given becomes 0 in *locator; a default locator receives
  // the default volume's UUID and snapshot id. On failure the handle is
  // closed and no reference is left: the management flag 0x0bad0020, an
  // unknown volume or snapshot TSK_NOT_FOUND (warned), a snapshot being
  // deleted (marked descriptor or record in state 1) 0x0bad014c, or the
  // catalogue session's failure.
  TSK_ReturnStatus Open(KOLMVolLocator* locator, VolHandle* handle);
  TSK_ReturnStatus OpenSnapshot(KOLMVolLocator* locator, VolHandle* handle);
  // The open's volume step, in `session`: *out (cleared first) receives the
  // volume's descriptor with one reference taken, made when the catalogue
  // knows the volume.
  TSK_ReturnStatus OpenVolume(KOLMLogical::Session* session, KOLMVolLocator locator, VolDesc** out);
  // The open volume's descriptor, or none. REQUIRES: Mutex() held.
  bool LookupVolByUUID(const ZARNUUID& volume, VolDesc** out) const;
  // Drops one reference on the volume; the last frees its descriptor.
  void CloseVolume(VolDesc* volDesc);

  // A volume from a whole configuration; *volume receives its UUID. Does
  // not open it.
  TSK_ReturnStatus Create(const KOLMVolumeConfig& config, ZARNUUID* volume);
  // A volume with the given UUID, as a tagged request of `client`;
  // *rootObjId receives what the catalogue reports for it.
  TSK_ReturnStatus CreateWithUUID(const std::string& name, const ZARNUUID& volume,
                                  const ZARNUUID& client, uint16_t tag, uint64_t* rootObjId);

  // The registry's end: warns once per volume still open; TSK_BUSY (and
  // nothing freed, every descriptor kept for the handles still open) when
  // any is, else TSK_OK and the registry may be destroyed.
  TSK_ReturnStatus Teardown();

  // --- volumes and snapshots as a whole, each through a handle of its own ---
  // A writable copy of {volume, snapId} as a new volume (*newVolume).
  TSK_ReturnStatus Clone(const ZARNUUID& volume, uint64_t snapId, const std::string& name,
                         ZARNUUID* newVolume);
  // Deletes a volume that nobody else has open or is opening (else TSK_BUSY).
  TSK_ReturnStatus Delete(const ZARNUUID& volume, const ZARNUUID& client, bool tagged,
                          uint16_t tag);
  TSK_ReturnStatus DeleteSnapshot(const ZARNUUID& volume, uint64_t snapId, const ZARNUUID& client,
                                  bool tagged, uint16_t tag);
  TSK_ReturnStatus MarkSnapshotForDelete(const ZARNUUID& volume, uint64_t snapId,
                                         const ZARNUUID& client, bool tagged, uint16_t tag);
  // Forgets the client's saved outcomes of `tags`, in a session at the
  // server's current volume; TSK_INVALID_HANDLE when there is none open.
  TSK_ReturnStatus ClaimTags(const ZARNUUID& client, const std::vector<uint16_t>& tags);

  KOLMVolContext* GetServer() const { return server_; }
  KOLMMutex& Mutex() const { return mutex_; }

  // Counts for the statistics words; each takes the mutexes it needs. 0 when the
  // volume (snapshot) is not open.
  size_t NumOpenVolumes() const;
  int64_t VolumeRefCount(const ZARNUUID& volume) const;
  int64_t SnapshotRefCount(const ZARNUUID& volume, uint64_t snapId) const;

  // Test seam: called (with no registry mutex held) inside an open's
  // catalogue session once it has begun, and before the attribute probe of
  // a new snapshot descriptor; (kVolumeDelete) once a volume's deletion
  // has been decided, before the catalogue removes it; and (kSnapshotDelete)
  // when a snapshot's deletion has passed its first check, before it waits
  // for the locks; (kBeforeFreeze) when a snapshot or clone has written the
  // logical log back, before it waits for the snapshot lock; (kAfterFreeze)
  // when a snapshot's record is in the log and the snapshot lock let go,
  // before the snapshot waits for the record's sync. Set while no open runs.
  enum class HookPoint {
    kCatalogueSession,
    kProbe,
    kVolumeDelete,
    kSnapshotDelete,
    kBeforeFreeze,
    kAfterFreeze
  };
  using Hook = std::function<void(HookPoint, const ZARNUUID& volume, uint64_t snapId)>;
  void SetTestHook(Hook hook) { hook_ = std::move(hook); }

  // ---- Closing the registry to opens (the consistency check) ----
  // While closed, an open waits at its start until the registry is opened
  // again; copying a handle is no open and goes on. BlockOpens waits for an
  // earlier close to end, then for the opens already under way to finish, so
  // that afterwards no descriptor appears until UnblockOpens. One closer at a
  // time; the closer may not open through the registry until it reopens it.
  void BlockOpens();
  void UnblockOpens();
  // A handle (its own reference) of every open snapshot, by volume UUID,
  // then snapshot id.
  std::vector<VolHandle> OpenSnapshotHandles();

 private:
  // The gate at the start and end of an open while the registry is closed,
  // and the open it lets through.
  void EnterOpen();
  void LeaveOpen();
  TSK_ReturnStatus OpenSnapshotGated(KOLMVolLocator* locator, VolHandle* handle);
  // Under mutex_.
  bool opensBlocked_ = false;
  uint64_t opensInFlight_ = 0;
  KOLMCond opensCond_;  // with mutex_

  // The snapshot step of an open: *out receives the descriptor with one
  // reference taken; *created when this call made it (not ready yet).
  TSK_ReturnStatus OpenSnapDesc(KOLMLogical::Session* session, VolDesc* volDesc, uint64_t snapId,
                                VolSnapDesc** out, bool* created);
  // Whether the catalogue has the snapshot, and that it is not being deleted.
  TSK_ReturnStatus CheckSnapshot(KOLMLogical::Session* session, const ZARNUUID& volume,
                                 uint64_t snapId);
  // Reads the case-insensitivity attribute under the snapshot lock, then
  // makes the descriptor ready and wakes its waiters.
  void ProbeAndMarkReady(VolSnapDesc* snapDesc);
  static void WaitReady(VolSnapDesc* snapDesc);
  void RunHook(HookPoint point, const ZARNUUID& volume, uint64_t snapId) const {
    if (hook_) {
      hook_(point, volume, snapId);
    }
  }

  // Opens under way and volumes being deleted, so that a deletion never
  // overlaps an open's catalogue check (which runs with no mutex held): a
  // volume with an open under way is busy for Delete, an open of a volume
  // being deleted is refused with TSK_NO_SNAPSHOT. Under mutex_.
  TSK_ReturnStatus BeginOpen(const ZARNUUID& volume);
  void EndOpen(const ZARNUUID& volume);
  friend class VolHandle;
  std::unordered_map<ZARNUUID, int64_t> opening_;
  std::set<ZARNUUID> deleting_;

  KOLMVolContext* const server_;
  mutable KOLMMutex mutex_;  // "VolLib.mtx"
  // Under mutex_.
  std::unordered_map<ZARNUUID, std::unique_ptr<VolDesc>> volumes_;
  Hook hook_;
};
