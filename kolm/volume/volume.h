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
#include <map>
#include <string>

#include "kolm/logical/txn_config.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMFSContext;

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
  static TSK_ReturnStatus CreateVolume(KOLMFSContext* server, const KOLMVolumeConfig& config,
                                       ZARNUUID* outVolume, uint64_t* outInode);

  // Snapshot 0: whether the volume record exists; else whether the snapshot
  // record does. A failed look-up is false.
  static bool Exists(KOLMLogical::Session* session, const ZARNUUID& volume);
  static bool Exists(KOLMLogical::Session* session, const ZARNUUID& volume, uint64_t snapId);

  // The store's default volume: the oldest but the management volume, by
  // creation time, then UUID; *outSnapId 0. None: TSK_NOT_FOUND with
  // *outVolume zero and *outSnapId INT64_MAX.
  static TSK_ReturnStatus GetDefaultInTxn(KOLMLogical::Session* session, KOLMFSContext* server,
                                          ZARNUUID* outVolume, uint64_t* outSnapId);
  static TSK_ReturnStatus GetDefault(KOLMFSContext* server, ZARNUUID* outVolume,
                                     uint64_t* outSnapId);

  // The first volume (in UUID order) named `name`: an empty name is
  // TSK_BAD_PARAM, none TSK_NOT_FOUND with *outVolume zero.
  static TSK_ReturnStatus FindVolume(KOLMFSContext* server, const std::string& name,
                                     ZARNUUID* outVolume);
  // The lowest id of the volume's snapshots named `name` ("liveSubvol": the
  // live one); none TSK_NOT_FOUND with *outSnapId 1.
  static TSK_ReturnStatus FindSnapshot(KOLMFSContext* server, const ZARNUUID& volume,
                                       const std::string& name, uint64_t* outSnapId);

  // Stores `volume` under "vol<next>" and counts `next` up.
  static void AddUUIDMap(const ZARNUUID& volume, AliasMap& aliases, uint64_t& next);
  // Gives every volume of the store an alias, the oldest first (creation
  // time, then UUID), in the server's alias map.
  static TSK_ReturnStatus PopulateUUIDMap(KOLMFSContext* server);

  // The management volume's link volumes/default -> "<uuid>/default".
  static TSK_ReturnStatus AddDefaultSymlink(KOLMFSContext* server, const ZARNUUID& volume);
  // Looks the management volume's four root directories up and stores their
  // ids in the server (all of them, or none on a failure).
  static TSK_ReturnStatus FillMgmtVolDirObjIds(KOLMFSContext* server);
};
