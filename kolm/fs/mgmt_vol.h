// KOLMMgmtVol: the generated tree of the store's management volume, which
// shows the store's volumes and snapshots, storage policies and back-end
// objects as directories and files:
//
//   volumes/<volume uuid>/default          the live volume (no attribute)
//   volumes/<volume uuid>/<snapshot name>  attribute "Snapshot_Id" = id
//   backend-objects/{clientlogs,chunkstores/{root,metadata,data}/<object>}
//   policies/<n>.policy                    the text of storage policy n
//   globalid
//
// Directories are 0775, files 0400, owner and group 0. Everything works on
// the live snapshot (0) of the management volume named by the fs context.
// The functions that take a session switch it to the management volume and
// leave it there; the others open sessions of their own. All run on a fiber.
// Thread-safe: the snapshot-name map is read and changed under "snapLock".
//
// Loading the library installs the two snapshot-name resolvers of the
// file-system layer (a name in a volume's snapshot directory, and the name
// form of snapshot-difference files), both through GetSnapshotId;
// InstallResolvers puts them back after a test replaced them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMFSContext;
class KOLMChunkStore;

namespace KOLMLogical {
class Session;
}

class KOLMMgmtVol {
 public:
  enum RootDirType : uint32_t {
    VOLUMES = 0,
    BACKEND_OBJECTS = 1,
    POLICIES = 2,
    GLOBALID = 3,
    NONE = 4,
  };
  static constexpr size_t kNumRootDirs = 4;
  // Indexed by RootDirType.
  static const char* const rootDirName[kNumRootDirs];

  static constexpr const char* DEFAULT_SNAPSHOT = "liveSubvol";
  static constexpr const char* SNAPSHOT_ID_ATTR = "Snapshot_Id";
  // The directory of a volume's live snapshot.
  static constexpr const char* DEFAULT_DIR = "default";
  static constexpr uint32_t kDirMode = 0x41fd;
  static constexpr uint32_t kFileMode = 0x8100;
  // Room of a "Snapshot_Id" value.
  static constexpr uint64_t kSnapshotIdAttrSize = 64;

  using Path = std::vector<std::string>;

  // ---- paths ----
  // True when the first component is a root directory; *type NONE otherwise.
  static bool PathIsInRootDirectories(const Path& path, RootDirType* type);
  // "volumes", <uuid>, ...
  static bool ParsePathVolUUID(const Path& path, ZARNUUID* volume);
  // <any>, <uuid>, "default" (snapshot 0) or a snapshot id, ...
  static bool ParsePathVolUUIDSnap(const Path& path, ZARNUUID* volume, uint64_t* snapId);

  // ---- the generated tree, made once by the format ----
  // The four root directories; their ids go to the fs context.
  static TSK_ReturnStatus CreateDefaultSynDir(KOLMFSContext* server);
  // One file per storage policy of the server parameters.
  static TSK_ReturnStatus CreatePolicyFiles(KOLMFSContext* server);
  // The back-end directories, then one empty file per back-end object of the
  // root, each metadata and each data chunk store.
  static TSK_ReturnStatus CreateBackendObjectEntries(KOLMFSContext* server);
  static TSK_ReturnStatus CreateBackendObjUUIDFiles(KOLMFSContext* server, KOLMChunkStore* store,
                                                    uint64_t parentId);

  // ---- snapshot directories, in the caller's session ----
  // The fs context's snapshot names follow the directories only once the
  // caller's session has committed: after End returned TSK_OK the caller
  // applies SnapshotAdded for each AddVolumeSnapshot and SnapshotDeleted for
  // each DeleteVolumeSnapshot of the session (a cancelled session changes no
  // name). Snapshot 0 has no recorded name.
  //
  // Makes volumes/<uuid> when missing, then the snapshot's directory ("default"
  // for snapshot 0, else `name` with its "Snapshot_Id" attribute).
  // *inode: the new directory's inode. Snapshot ids take 32 bits: a larger
  // one is TSK_BAD_PARAM.
  static TSK_ReturnStatus AddVolumeSnapshot(KOLMFSContext* server, KOLMLogical::Session* session,
                                            const ZARNUUID& volume, uint64_t snapId,
                                            const std::string& name, uint64_t* inode);
  // Removes the directory of the snapshot's recorded name ("default" for
  // snapshot 0). TSK_NOT_FOUND, nothing changed, for a snapshot without a
  // recorded name.
  static TSK_ReturnStatus DeleteVolumeSnapshot(KOLMFSContext* server, KOLMLogical::Session* session,
                                               const ZARNUUID& volume, uint64_t snapId);
  // The after-commit steps of the two above: record or drop the name.
  static void SnapshotAdded(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                            const std::string& name);
  static void SnapshotDeleted(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId);
  // A directory already gone is TSK_OK.
  static TSK_ReturnStatus DeleteSnapshotDirectory(KOLMFSContext* server,
                                                  KOLMLogical::Session* session, uint64_t volDirId,
                                                  const std::string& name);
  static TSK_ReturnStatus DeleteDefaultSnapDirectory(KOLMFSContext* server,
                                                     KOLMLogical::Session* session,
                                                     uint64_t volDirId);
  // volumes/<uuid>, which must be empty by now.
  static TSK_ReturnStatus DeleteVolume(KOLMFSContext* server, KOLMLogical::Session* session,
                                       const ZARNUUID& volume);

  // ---- lookups, in sessions of their own ----
  // The id of the volume's snapshot `name`. DEFAULT_SNAPSHOT leaves *snapId
  // as it is (callers start from 0, the live snapshot) and opens no session.
  // An attribute that is no unsigned 32-bit decimal is TSK_INVALID_STATE.
  static TSK_ReturnStatus GetSnapshotId(KOLMFSContext* server, const ZARNUUID& volume,
                                        const char* name, uint64_t* snapId);
  // Records in the fs context the name of every snapshot directory of the
  // volume. Failures are logged.
  static void ScanSnapshotsDir(KOLMFSContext* server, const ZARNUUID& volume);

  // Installs both snapshot-name resolvers (done once when the library loads).
  static void InstallResolvers();
};
