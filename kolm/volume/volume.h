// KOLMVolume: the volume catalogue of one volume store, as static operations
// over the store's volume/snapshot records and the file-system trees they
// name: creating volumes, finding them and their snapshots by name, the
// default volume, the volume aliases, and the management volume's "default"
// link and root-directory ids. Every operation runs in one logical session,
// the caller's for the forms that take one, otherwise its own, ended with the
// operation's status, so that a failure leaves nothing behind. The catalogue
// holds no lock of its own; the volume handles serialise changes of a volume
// snapshot. Operations that open sessions run on a fiber.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "kolm/logical/txn_config.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMVolContext;
class KOLMRWLock;
struct KOLMVolSnapTreeValVolInfo;
struct KOLMSnapshotCacheKey;

namespace KOLMLogical {
class Session;
}

// What CreateVolume makes: the volume's name, its back-end type and
// configuration texts (both empty for a volume without a back end), its UUID
// (all zero: a new random one), and the request tag of a tagged creation.
struct KOLMVolumeConfig {
  std::string name;
  std::string backendType;
  std::string backendConfig;
  ZARNUUID volume;
  ZARNUUID client;
  bool tagged = false;
  uint16_t tag = 0;
};

// The state of a snapshot record (4 bits): 0 in use, 1 marked for deletion.
using SnapState = uint8_t;

// The back end of a volume, as its record stores it.
enum KOLMBackendType : uint32_t {
  KOLM_BACKEND_NONE = 0,
  KOLM_BACKEND_MOCK = 1,
  KOLM_BACKEND_S3 = 2,
  KOLM_BACKEND_DIR = 3,
};

// "" none, "mock", "s3", "dir"; any other text is TSK_NOT_SUPPORTED (*type
// untouched).
TSK_ReturnStatus KOLMBackendTypeFromString(const std::string& text, KOLMBackendType* type);

// Test crash points of an import: after a batch's commit into the staging
// copy, and after the last session swapped the trees.
constexpr uint32_t KOLMCrashPoint_ImportBatchCommitted = 24;
constexpr uint32_t KOLMCrashPoint_ImportSwapped = 25;

class KOLMVolume {
 public:
  // Sessions of the catalogue: operation and tuple-cache reservation.
  struct SessionKind {
    KOLMLogical::Op op;
    uint64_t bytes;
  };
  static constexpr SessionKind kCreateVolume{KOLMLogical::Op::CREATE_VOLUME, 81920};
  static constexpr SessionKind kCloneVolume{KOLMLogical::Op::CLONE_VOLUME, 40960};
  static constexpr SessionKind kSnapshotVolume{KOLMLogical::Op::SNAPSHOT_VOLUME, 20480};
  static constexpr SessionKind kDeleteSnapshot{KOLMLogical::Op::DELETE_SNAPSHOT, 40960};
  static constexpr SessionKind kDeleteVolume{KOLMLogical::Op::DELETE_VOLUME, 409600};
  static constexpr SessionKind kSnapshotStateUpdate{KOLMLogical::Op::SNAPSHOT_STATE_UPDATE, 204800};
  static constexpr SessionKind kFindVolume{KOLMLogical::Op::FIND_VOLUME, 0};
  static constexpr SessionKind kFindDefaultVolume{KOLMLogical::Op::FIND_DEFAULT_VOLUME, 0};
  static constexpr SessionKind kFindSnapshot{KOLMLogical::Op::FIND_SNAPSHOT, 0};
  static constexpr SessionKind kListVolumes{KOLMLogical::Op::LIST_VOLUMES, 0};
  // The start-up scans of every volume's snapshots.
  static constexpr SessionKind kStartupScan{KOLMLogical::Op::LIST_VOLUMES, 204800};

  // The stub state a tiered volume's root directory starts with.
  static constexpr const char* kStubStateAttr = "user.fscaching.state";
  static constexpr const char* kStubStateStubbed = "stubbed";

  // Volume alias -> volume.
  using AliasMap = std::map<std::string, ZARNUUID>;

  // A volume with its live snapshot 0: root 2, ".kolm" 3, "unlinked" 4,
  // "snapshot" 5, "nextSnapId" 6; with a back end, the root marked as a stub;
  // with a management volume, its volumes/<uuid>/default. *outVolume is zero
  // unless the creation committed; *outInode is the inode of "nextSnapId",
  // which a tagged creation saves with its status and a repeat replays (the
  // replay comes before the check of an existing UUID, TSK_EXISTS).
  static TSK_ReturnStatus CreateVolume(KOLMVolContext* server, const KOLMVolumeConfig& config,
                                       ZARNUUID* outVolume, uint64_t* outInode);

  // Snapshot 0: whether the volume record exists; else whether the snapshot
  // record does. A failed look-up is false.
  static bool Exists(KOLMLogical::Session* session, const ZARNUUID& volume);
  static bool Exists(KOLMLogical::Session* session, const ZARNUUID& volume, uint64_t snapId);

  // The store's default volume: the oldest but the management volume, by
  // creation time, then UUID; *outSnapId 0. None: TSK_NOT_FOUND with
  // *outVolume zero and *outSnapId INT64_MAX.
  static TSK_ReturnStatus GetDefaultInTxn(KOLMLogical::Session* session, KOLMVolContext* server,
                                          ZARNUUID* outVolume, uint64_t* outSnapId);
  static TSK_ReturnStatus GetDefault(KOLMVolContext* server, ZARNUUID* outVolume,
                                     uint64_t* outSnapId);

  // The first volume (in UUID order) named `name`: an empty name is
  // TSK_BAD_PARAM, none TSK_NOT_FOUND with *outVolume zero.
  static TSK_ReturnStatus FindVolume(KOLMVolContext* server, const std::string& name,
                                     ZARNUUID* outVolume);
  // The lowest id of the volume's snapshots named `name` ("liveSubvol": the
  // live one); none TSK_NOT_FOUND with *outSnapId 1.
  static TSK_ReturnStatus FindSnapshot(KOLMVolContext* server, const ZARNUUID& volume,
                                       const std::string& name, uint64_t* outSnapId);

  // Stores `volume` under "vol<next>" and counts `next` up.
  static void AddUUIDMap(const ZARNUUID& volume, AliasMap& aliases, uint64_t& next);
  // Gives every volume of the store an alias, the oldest first (creation
  // time, then UUID), in the server's alias map.
  static TSK_ReturnStatus PopulateUUIDMap(KOLMVolContext* server);

  // The management volume's link volumes/default -> "<uuid>/default".
  static TSK_ReturnStatus AddDefaultSymlink(KOLMVolContext* server, const ZARNUUID& volume);
  // Looks the management volume's four root directories up and stores their
  // ids in the server (all of them, or none on a failure).
  static TSK_ReturnStatus FillMgmtVolDirObjIds(KOLMVolContext* server);

  // ---- snapshots and clones ----

  // Snapshot `sourceSnapId` (normally 0) of the volume as the id `snapId`,
  // which the volume handle checked: an id below the volume's nextSnapId is
  // refused (KOLMWrapErrno(EINVAL)), nextSnapId becomes snapId + 1. The snapshot
  // keeps the source's tree, the source continues on a clone of it; `name`
  // goes to the management volume. The server's highest id, latest stamp and
  // snapshot names change once the session's record is written and its
  // changes are in the shared caches; then `frozen` runs (the caller lets the
  // snapshot lock go there), and only then does the call wait for the record
  // to reach stable storage. Later commits come after the record in the log.
  static TSK_ReturnStatus SnapshotVolume(KOLMVolContext* server, const ZARNUUID& volume,
                                         uint64_t sourceSnapId, const std::string& name,
                                         uint64_t snapId, const ZARNUUID& client, bool tagged,
                                         uint16_t tag, uint64_t* outInode,
                                         const std::function<void()>& frozen = nullptr);
  // `newVolume`, a writable copy of snapshot `snapId` of `volume`, named `name`.
  static TSK_ReturnStatus CloneVolume(KOLMVolContext* server, const ZARNUUID& volume,
                                      uint64_t snapId, const std::string& name,
                                      const ZARNUUID& newVolume);
  static TSK_ReturnStatus CloneVolumeWithTxn(KOLMVolContext* server, KOLMLogical::Session* session,
                                             const ZARNUUID& volume, uint64_t snapId,
                                             const ZARNUUID& newVolume, const std::string& name);

  // ---- deletion and snapshot state ----

  // Removes a snapshot's record and tree (the last step of its deletion);
  // with deleteDirInMgmtVol also its management-volume directory.
  static TSK_ReturnStatus DeleteSnapshot(KOLMVolContext* server, const ZARNUUID& volume,
                                         uint64_t snapId, const ZARNUUID& client, bool tagged,
                                         uint16_t tag, bool deleteDirInMgmtVol);
  // Removes a volume that has no snapshot but its live one (else
  // TSK_NOT_EMPTY, nothing changed).
  static TSK_ReturnStatus DeleteVolume(KOLMVolContext* server, const ZARNUUID& volume,
                                       const ZARNUUID& client, bool tagged, uint16_t tag);
  // Sets the snapshot's state (1: marked for deletion, which also removes its
  // management-volume directory).
  static TSK_ReturnStatus UpdateSnapshotState(KOLMVolContext* server, const ZARNUUID& volume,
                                              const ZARNUUID& client, uint64_t snapId,
                                              bool tagged, uint16_t tag, SnapState state);
  // Start-up: each volume's highest snapshot id, max(nextSnapId - 1, largest
  // id), into the server, and a deletion manager for every volume but the
  // management one.
  static TSK_ReturnStatus GetSubvolMaxSnapId(KOLMVolContext* server);
  // Start-up: queues the checkpointed deletions of the root undo tree, then
  // every other snapshot marked for deletion (each snapshot once).
  static TSK_ReturnStatus ResumePendingSnapshotDeletion(KOLMVolContext* server);
  // Adds the ids of the volume's snapshots marked for deletion to *ids.
  static TSK_ReturnStatus GetPendingSnapshotsForVolume(KOLMLogical::Session* session,
                                                       const ZARNUUID* volume,
                                                       std::set<uint64_t>* ids);

  // ---- listings, dumps and tree statistics ----

  // One line per volume (only `volume` unless it is zero), with
  // withSnapshots one more per snapshot.
  static TSK_ReturnStatus ListVolumes(KOLMVolContext* server, FILE* out, const ZARNUUID& volume,
                                      bool showTime, bool withSnapshots);
  static TSK_ReturnStatus ListSnapshotsForVolume(KOLMLogical::Session* session, FILE* out,
                                                 const ZARNUUID* volume);
  // The volume's snapshot records; its file-system tree and the tree's
  // statistics at the snapshot of the server's current volume. A zero UUID
  // is TSK_BAD_PARAM.
  static TSK_ReturnStatus DumpVolSnapTree(KOLMVolContext* server, std::ostream& out,
                                          const ZARNUUID& volume);
  static TSK_ReturnStatus DumpFSTree(KOLMVolContext* server, std::ostream& out,
                                     const ZARNUUID& volume);
  static TSK_ReturnStatus StatFSTree(KOLMVolContext* server, std::ostream& out,
                                     const ZARNUUID& volume);

  // Writes the difference of `to` against `from` into the empty file
  // `archiveObjId` of snapshot `archiveAt` as a clone-difference archive,
  // in one session: a file that is not empty is 0x0bad0056; the exported
  // extents' blocks are shared with the archive's data region, not copied.
  static TSK_ReturnStatus ExportSnapshot(KOLMVolContext* server,
                                         const KOLMSnapshotCacheKey& archiveAt,
                                         uint64_t archiveObjId, const KOLMSnapshotCacheKey& from,
                                         const KOLMSnapshotCacheKey& to);
  // Applies the archive `archiveObjId` of snapshot `archiveAt` to the live
  // tree `target` (snapshot 0 of a volume), all or nothing: the archive is
  // checked whole first (a malformed one is TSK_BAD_PARAM, nothing changed),
  // its entries go into a staging copy of the target in batches, the copy
  // must pass the file-system tree check, and one last session makes it the
  // target's tree. `targetLock`, when given, is held in write mode around
  // that last session.
  static TSK_ReturnStatus ImportExoClone(KOLMVolContext* server,
                                         const KOLMSnapshotCacheKey& archiveAt,
                                         uint64_t archiveObjId, const KOLMSnapshotCacheKey& target,
                                         KOLMRWLock* targetLock = nullptr);
  // Start-up: removes the staging copies of imports that did not finish,
  // whichever side of their last session a stop left them on.
  static TSK_ReturnStatus DropUnfinishedImports(KOLMVolContext* server);
  // Whether a volume record is an import's staging copy.
  static bool IsImportStaging(const KOLMVolSnapTreeValVolInfo& info);
};

// Shared by snapshots and clones: a record {dstVolume, dstSnapId} that
// keeps the source snapshot's tree and counters, while the source continues
// on a clone of its tree with every block counted as shared; outside lite
// mode each data block of the tree gains a reference. `name` becomes the
// record's name when copyName is set, and the management volume's directory
// name with mgmtDir.
TSK_ReturnStatus KOLMVolumeCloneSnapshotInt(KOLMVolContext* server, KOLMLogical::Session* session,
                                            const ZARNUUID& dstVolume, uint64_t dstSnapId,
                                            const ZARNUUID& srcVolume, uint64_t srcSnapId,
                                            const std::string& name, uint64_t* outInode,
                                            bool copyName, bool mgmtDir = true);
// Shared by both deletions: the snapshot's references (outside lite mode),
// its tree and its record.
TSK_ReturnStatus KOLMVolumeDeleteSnapTree(KOLMVolContext* server, KOLMLogical::Session* session,
                                          const ZARNUUID& volume, uint64_t snapId);
