/*
 * Builds and maintains a directory tree in the management volume that mirrors the store: a
 * directory per volume with one for each snapshot, files named after chunk-store objects, and
 * policy texts. The root directory ids published by CreateDefaultSynDir are where the other
 * creators and the lookups start. Snapshot calls work in the caller's session and switch it to the
 * management volume, while the name lookup and the scan open their own. A snapshot's id is kept as
 * decimal text in an attribute of its directory, from which the scan refills the server's
 * in-memory name table.
 */
#include "kolm/fs/mgmt_vol.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/fs/readdir.h"
#include "kolm/fs/remove.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/fs/strict_number.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/util.h"
#include "kolm/trees/tree_callbacks.h"

using KOLMLogical::Session;

// The position of a name is also its RootDirType value and its index in the server's table of root
// directory ids, so the order here, in the enum and in that table must stay the same.
const char* const KOLMMgmtVol::rootDirName[KOLMMgmtVol::kNumRootDirs] = {
    "volumes", "backend-objects", "policies", "globalid"};

namespace {

// Tuple-cache reservations of the sessions opened here.
constexpr uint64_t kCreateDirsBytes = 0x1e000;
constexpr uint64_t kGetSnapshotIdBytes = 20480;
constexpr uint64_t kScanBytes = 40960;
// The scan's directory-read reply.
constexpr uint32_t kScanReplyBytes = 0x100000;
// The plain directory-read slot: inode u64, version u32, qid type u8,
// cookie u64, POSIX type u8, then the NUL-padded name.
constexpr size_t kSlotCookieOffset = 13;
// The cookie follows 8 + 4 + 1 = 13 bytes, and its own 8 bytes plus the type byte put the name at
// 22. These offsets hold for plain replies only, which is why the scan asks for one.
constexpr size_t kSlotNameOffset = 22;

const char* St(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// A "Snapshot_Id" value: decimal digits up to the first NUL, below 2^32.
bool ParseSnapshotIdText(const std::string& value, uint64_t* snapId) {
  // strnlen stops at the end of the value when there is no NUL, so a value filled to its last byte
  // is still read within bounds. A value of "12" followed by NULs parses as 12, and 4294967296 is
  // refused as one past the largest id.
  const std::string_view text(value.data(), strnlen(value.data(), value.size()));
  uint64_t v = 0;
  if (!KOLMParseDecimalUint64(text, &v) || v > UINT32_MAX) {
    return false;
  }
  *snapId = v;
  return true;
}

// The text of a "Snapshot_Id" value, for log lines.
std::string AttrText(const std::string& value) {
  return std::string(value.data(), strnlen(value.data(), value.size()));
}

TSK_ReturnStatus ToMgmtVol(KOLMFSContext* server, Session* session) {
  // Nothing in this file switches the session back, so after AddVolumeSnapshot or one of the
  // delete calls the caller's session still stands on the management volume, at its live snapshot
  // 0.
  return session->FSChangeCurrent(server->GetMgmtVolUUID(), 0);
}

TSK_ReturnStatus Lookup(Session* session, uint64_t dirId, const std::string& name,
                        uint64_t* objId) {
  // A name that could not exist in a directory is reported as absent and not as a bad parameter.
  // DeleteDirNamed therefore treats such a name as already deleted.
  if (!KOLMIsValidName(name.data(), name.size())) {
    return TSK_NOT_FOUND;
  }
  return KOLM_LookupInCurDir(session, dirId, name.data(), name.size(), false, objId, nullptr,
                             nullptr);
}

TSK_ReturnStatus MakeDir(KOLMFSContext* server, Session* session, uint64_t parentId,
                         const char* name, uint64_t* objId, uint64_t* inode) {
  // The directory becomes part of the caller's session, so several of them, or a directory and its
  // attribute, can be committed together.
  return KOLMCreateDir(server, server->GetMgmtVolUUID(), 0, session, parentId, name, 0, 0,
                       KOLMMgmtVol::kDirMode, false, objId, inode);
}

TSK_ReturnStatus MakeFile(KOLMFSContext* server, uint64_t parentId, const char* name,
                          uint64_t* objId) {
  // Unlike MakeDir this has no session to pass on, so the file cannot join a transaction that the
  // caller has open. The parent directory must be committed before this is called.
  return KOLMCreateFile(server, server->GetMgmtVolUUID(), 0, parentId, name, 0, 0,
                        KOLMMgmtVol::kFileMode, ZARNUUID{}, false, 0, false, objId, nullptr);
}

// Deletes the directory `name` of `parentId`; one that is not there is TSK_OK.
// The log lines differ by caller.
struct DeleteDirLogs {
  const char* lookupFmt;  // (server, what, name, status) or (server, name, status)
  const char* what;       // null: the lookup line has no caller's name
  const char* deleteFmt;  // (server, name, status) or (server, status)
  // Chooses the argument list for deleteFmt and has to agree with it: true passes server, name and
  // status for three %s, false passes server and status for two.
  bool deleteNamesEntry;
};
// Looks the name up and deletes what it finds, all in the caller's session, which must already
// stand on the management volume. Only a missing entry counts as success; another lookup failure
// is logged and returned before anything is deleted.
TSK_ReturnStatus DeleteDirNamed(KOLMFSContext* server, Session* session, uint64_t parentId,
                                const std::string& name, const DeleteDirLogs& logs) {
  uint64_t objId = 0;
  TSK_ReturnStatus status = Lookup(session, parentId, name, &objId);
  if (status == TSK_NOT_FOUND) {
    return TSK_OK;
  }
  if (status != TSK_OK) {
    if (logs.what != nullptr) {
      Log(logs.lookupFmt, server->GetName(), logs.what, name.c_str(), St(status));
    } else {
      Log(logs.lookupFmt, server->GetName(), name.c_str(), St(status));
    }
    return status;
  }
  status = KOLMDeleteDirWithTxn(server, session, server->GetMgmtVolUUID(), 0, parentId, objId,
                                name.c_str(), false);
  if (status != TSK_OK) {
    if (logs.deleteNamesEntry) {
      Log(logs.deleteFmt, server->GetName(), name.c_str(), St(status));
    } else {
      Log(logs.deleteFmt, server->GetName(), St(status));
    }
  }
  return status;
}

// Reads a "Snapshot_Id" attribute and converts it.
TSK_ReturnStatus ReadSnapshotId(KOLMFSContext* server, Session* session, uint64_t dirId,
                                std::string* value, uint64_t* snapId) {
  TSK_ReturnStatus status =
      KOLM_XattrGet(server, session, dirId, KOLMMgmtVol::SNAPSHOT_ID_ATTR, value);
  // The attribute was read but does not hold an id. *value keeps the text, so that the caller can
  // show it in its log line.
  if (status == TSK_OK && !ParseSnapshotIdText(*value, snapId)) {
    status = TSK_INVALID_STATE;
  }
  return status;
}

// The volume comes from the session the lookup runs in, but the search itself happens in a session
// that GetSnapshotId opens, so the current volume of this one is not moved.
TSK_ReturnStatus ResolveSnapshotDirName(Session* session, const char* name, uint64_t* snapId) {
  return KOLMMgmtVol::GetSnapshotId(KOLMFSContext::Of(session->log->server()), session->curVolume,
                                    name, snapId);
}

TSK_ReturnStatus ResolveSnapDiffName(KOLMLogicalContext* server, const ZARNUUID& volume,
                                     const char* name, uint64_t* snapId) {
  return KOLMMgmtVol::GetSnapshotId(KOLMFSContext::Of(server), volume, name, snapId);
}

// Snapshot names of lookups in a volume's snapshot directory and of
// snapshot-difference files come from the management volume.
const bool gResolversInstalled = [] {
  // The initializer of this constant runs when the program's static objects are set up, so the
  // resolvers are installed without a call from the server's start. The value itself carries no
  // information.
  KOLMMgmtVol::InstallResolvers();
  return true;
}();

}  // namespace

void KOLMMgmtVol::InstallResolvers() {
  KOLMSetSnapshotNameResolver(&ResolveSnapshotDirName);
  KOLMSetSnapDiffNameResolver(&ResolveSnapDiffName);
}

// ---- paths ----

bool KOLMMgmtVol::PathIsInRootDirectories(const Path& path, RootDirType* type) {
  *type = NONE;
  if (path.empty()) {
    return false;
  }
  // Only the first component is compared, and as a whole: "volumes" followed by further components
  // matches, "volumes2" does not. The loop index doubles as the type.
  for (size_t i = 0; i < kNumRootDirs; i++) {
    if (path[0] == rootDirName[i]) {
      *type = static_cast<RootDirType>(i);
      return true;
    }
  }
  return false;
}

// Accepts paths longer than two components, so it also gives the volume of a path to one of its
// snapshots. The root directory is compared first, which keeps a UUID-named file under another
// root from being taken for a volume.
bool KOLMMgmtVol::ParsePathVolUUID(const Path& path, ZARNUUID* volume) {
  return path.size() >= 2 && path[0] == rootDirName[VOLUMES] &&
         KOLMUUIDParse(path[1].c_str(), volume);
}

bool KOLMMgmtVol::ParsePathVolUUIDSnap(const Path& path, ZARNUUID* volume, uint64_t* snapId) {
  if (path.size() < 3 || !KOLMUUIDParse(path[1].c_str(), volume)) {
    return false;
  }
  // The default directory stands for the live snapshot and has no number to parse, so it is mapped
  // to id 0 before the numeric form is tried.
  if (path[2] == DEFAULT_DIR) {
    *snapId = 0;
    return true;
  }
  return KOLMUtilParseSnapId(path[2].c_str(), snapId);
}

// ---- the generated tree ----

TSK_ReturnStatus KOLMMgmtVol::CreateDefaultSynDir(KOLMFSContext* server) {
  Session s;
  // All root directories are made in one session, so they appear together or not at all. A failed
  // start skips the loop, and its status goes through End like that of a failed creation.
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, server->GetMgmtVolUUID(),
                                                                  0, &s, kCreateDirsBytes);
  uint64_t ids[kNumRootDirs] = {};
  for (size_t i = 0; i < kNumRootDirs && status == TSK_OK; i++) {
    status = MakeDir(server, &s, KOLM_ROOT_OBJ_ID, rootDirName[i], &ids[i], nullptr);
    if (status != TSK_OK) {
      Log("SYNVOL: %s: Failed to create directory for %s: %s\n", server->GetName(), rootDirName[i],
          St(status));
    }
  }
  status = s.End(status);
  // Only ids that were committed are handed out.
  if (status == TSK_OK) {
    for (size_t i = 0; i < kNumRootDirs; i++) {
      server->SetMgmtRootDirObjId(i, ids[i]);
    }
  }
  return status;
}

TSK_ReturnStatus KOLMMgmtVol::CreatePolicyFiles(KOLMFSContext* server) {
  const uint64_t policiesDir = server->GetMgmtRootDirObjId(POLICIES);
  // In policy order, so that every store gets its files the same way.
  const std::map<uint64_t, std::string> policies(server->param_.policies.begin(),
                                                 server->param_.policies.end());
  for (const auto& [number, text] : policies) {
    char name[32];
    // Policy 3 becomes "3.policy". The largest 64-bit number has 20 digits, which with the
    // 7-character suffix and the NUL makes 28 bytes, within the 32 of the buffer.
    snprintf(name, sizeof name, "%" PRIu64 ".policy", number);
    uint64_t objId = 0;
    TSK_ReturnStatus status = MakeFile(server, policiesDir, name, &objId);
    if (status != TSK_OK) {
      Log("SYNVOL: %s: Failed to create policy file: %s\n", server->GetName(), St(status));
      return status;
    }
    // An empty policy keeps its file, just without content, so the directory still lists each
    // configured number.
    if (text.empty()) {
      continue;
    }
    // The descriptor needs a writable pointer, and the text in the map is const, so a copy is
    // handed over. It has to live until KOLMWrite returns.
    std::string bytes = text;
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = bytes.size();
    io.buffer = bytes.data();
    status = KOLMWrite(server, server->GetMgmtVolUUID(), 0, objId, &io, 0, false);
    if (status != TSK_OK) {
      Log("SYNVOL: %s: Failed to write policy file: %s\n", server->GetName(), St(status));
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMMgmtVol::CreateBackendObjectEntries(KOLMFSContext* server) {
  struct Dir {
    const char* name;
    int parent;  // index into ids; -1: "backend-objects"
  };
  // A parent must stand before its children, because the loop reads ids[parent] after an earlier
  // round has filled it: "root", at position 2, is placed in ids[1], which is "chunkstores". The
  // positions are also used further down as ids[2], ids[3] and ids[4] for the three kinds of
  // store, so a new entry belongs at the end.
  static constexpr Dir kDirs[] = {
      {"clientlogs", -1}, {"chunkstores", -1}, {"root", 1}, {"metadata", 1}, {"data", 1}};
  uint64_t ids[std::size(kDirs)] = {};
  Session s;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, server->GetMgmtVolUUID(),
                                                                  0, &s, kCreateDirsBytes);
  for (size_t i = 0; i < std::size(kDirs) && status == TSK_OK; i++) {
    const uint64_t parent =
        kDirs[i].parent < 0 ? server->GetMgmtRootDirObjId(BACKEND_OBJECTS) : ids[kDirs[i].parent];
    status = MakeDir(server, &s, parent, kDirs[i].name, &ids[i], nullptr);
    if (status != TSK_OK) {
      Log("SYNVOL: Failed to create %s directory: %s\n", kDirs[i].name, St(status));
    }
  }
  // The directories are committed here because the UUID files below are created outside this
  // session. From this point a failure leaves the directories, and the files made so far, in
  // place.
  status = s.End(status);
  if (status != TSK_OK) {
    return status;
  }

  status = CreateBackendObjUUIDFiles(server, server->GetRootChunkStore(), ids[2]);
  if (status != TSK_OK) {
    Log("SYNVOL: Failed to create root chunks UUID files: %s\n", St(status));
    return status;
  }
  std::vector<KOLMChunkStore*> metaStores;
  status = server->FindAllMetaChunkStore(&metaStores);
  // The status check in the condition covers both the listing and the previous store: a failed
  // listing runs no round, and the first store that fails stops the rest.
  for (size_t i = 0; i < metaStores.size() && status == TSK_OK; i++) {
    status = CreateBackendObjUUIDFiles(server, metaStores[i], ids[3]);
  }
  if (status != TSK_OK) {
    Log("SYNVOL: Failed to create metadata chunks UUID files: %s\n", St(status));
    return status;
  }
  std::unordered_map<KOLMChunkStore*, uint64_t> dataStores;
  status = server->FindAllDataChunkStore(&dataStores);
  // By index, so that a failure is met at the same store every time.
  std::map<uint64_t, KOLMChunkStore*> byIndex;
  for (const auto& [store, index] : dataStores) {
    byIndex[index] = store;
  }
  for (auto it = byIndex.begin(); it != byIndex.end() && status == TSK_OK; ++it) {
    status = CreateBackendObjUUIDFiles(server, it->second, ids[4]);
  }
  if (status != TSK_OK) {
    Log("SYNVOL: Failed to create data chunks UUID files: %s\n", St(status));
  }
  return status;
}

TSK_ReturnStatus KOLMMgmtVol::CreateBackendObjUUIDFiles(KOLMFSContext* server,
                                                        KOLMChunkStore* store, uint64_t parentId) {
  if (store == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMUUIDSet objects;
  // A failed listing skips the loop and is logged with the same line as a failed creation; the
  // status in that line tells them apart. A store without objects gives no files and TSK_OK.
  TSK_ReturnStatus status = store->GetObjList(&objects);
  for (auto it = objects.begin(); it != objects.end() && status == TSK_OK; ++it) {
    uint64_t objId = 0;
    status = MakeFile(server, parentId, KOLMUUIDText(*it).text, &objId);
  }
  if (status != TSK_OK) {
    Log("SYNVOL: %s: Failed to create chunk UUID file: %s\n", server->GetName(), St(status));
  }
  return status;
}

// ---- snapshot directories ----

TSK_ReturnStatus KOLMMgmtVol::AddVolumeSnapshot(KOLMFSContext* server, Session* session,
                                                const ZARNUUID& volume, uint64_t snapId,
                                                const std::string& name, uint64_t* inode) {
  // ParseSnapshotIdText refuses ids above this limit, so a larger one would be stored but could
  // not be read back.
  if (snapId > UINT32_MAX) {
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = ToMgmtVol(server, session);
  if (status != TSK_OK) {
    return status;
  }
  const KOLMUUIDText uuid(volume);
  const uint64_t volumesDir = server->GetMgmtRootDirObjId(VOLUMES);
  uint64_t volDir = 0;
  status = Lookup(session, volumesDir, uuid.text, &volDir);
  // The volume's directory is made together with its first snapshot entry; later snapshots find it
  // here. Any other lookup error ends the call, since creating the directory then could hide the
  // real failure.
  if (status == TSK_NOT_FOUND) {
    status = MakeDir(server, session, volumesDir, uuid.text, &volDir, nullptr);
    if (status != TSK_OK) {
      Log("SYNVOL: %s: Failed to create directory for %s: %s\n", server->GetName(), uuid.text,
          St(status));
      return status;
    }
  } else if (status != TSK_OK) {
    Log("SYNVOL: %s: Failed to look-up '%s': %s\n", server->GetName(), uuid.text, St(status));
    return status;
  }

  // For the live snapshot the given name is ignored, so its entry has the same name in every
  // volume.
  const std::string dirName = snapId != 0 ? name : DEFAULT_DIR;
  uint64_t snapDir = 0;
  status = MakeDir(server, session, volDir, dirName.c_str(), &snapDir, inode);
  if (status != TSK_OK) {
    Log("SYNVOL: %s: Failed to create directory for %s/%s: %s\n", server->GetName(), uuid.text,
        dirName.c_str(), St(status));
    return status;
  }
  // The live snapshot is recognized by its directory name alone, so it gets no id attribute, and
  // the scan skips it for the same reason.
  if (snapId == 0) {
    return TSK_OK;
  }

  uint64_t dataId = 0;
  // The attribute is created first with its fixed size, and dataId then names the object that
  // receives the text. Both steps, like the directory before them, belong to the caller's session,
  // so the caller has to end that session with the status returned here for a partial entry not to
  // be kept.
  status = KOLM_XattrCreateWithTxn(server, session, server->GetMgmtVolUUID(), 0, snapDir,
                                   SNAPSHOT_ID_ATTR, 0, kSnapshotIdAttrSize, {}, false, nullptr,
                                   &dataId, nullptr);
  if (status != TSK_OK) {
    return status;
  }
  char text[32];
  // snprintf's count leaves out the NUL, so id 17 writes the two bytes "17". Readers stop at the
  // first NUL or at the end of the value.
  const int length = snprintf(text, sizeof text, "%" PRIu64, snapId);
  KOLMFileIOInfo io;
  io.offset = 0;
  io.length = static_cast<uint64_t>(length);
  io.buffer = text;
  return KOLM_XattrWriteWithTxn(server, session, snapDir, dataId, &io, 0, false);
}

TSK_ReturnStatus KOLMMgmtVol::DeleteVolumeSnapshot(KOLMFSContext* server, Session* session,
                                                   const ZARNUUID& volume, uint64_t snapId) {
  TSK_ReturnStatus status = ToMgmtVol(server, session);
  if (status != TSK_OK) {
    return status;
  }
  const KOLMUUIDText uuid(volume);
  uint64_t volDir = 0;
  status = Lookup(session, server->GetMgmtRootDirObjId(VOLUMES), uuid.text, &volDir);
  // A missing volume directory is an error here, whereas a missing snapshot directory inside it is
  // accepted further down by DeleteDirNamed.
  if (status != TSK_OK) {
    Log("SYNVOL: %s: %s: failed to look-up '%s': %s\n", server->GetName(), "DeleteVolumeSnapshot",
        uuid.text, St(status));
    return status;
  }
  std::string name = DEFAULT_DIR;
  if (snapId != 0) {
    // Directories are named by snapshot name, so the id is translated through the in-memory table.
    // SnapshotDeleted removes that entry and must therefore run after this call, otherwise the id
    // is no longer found.
    const KOLMFSContext::SnapNameMap names = server->GetSnapNames(volume);
    const auto it = names.find(snapId);
    if (it == names.end()) {
      return TSK_NOT_FOUND;
    }
    name = it->second;
  }
  return DeleteSnapshotDirectory(server, session, volDir, name);
}

void KOLMMgmtVol::SnapshotAdded(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                const std::string& name) {
  // Only memory is changed here, apart from the directory that AddVolumeSnapshot makes in a
  // session, so a caller can wait for that session to commit before recording the name. Id 0 is
  // left out because the live snapshot has no name to translate.
  if (snapId != 0) {
    server->SetSnapName(volume, snapId, name);
  }
}

void KOLMMgmtVol::SnapshotDeleted(KOLMFSContext* server, const ZARNUUID& volume,
                                  uint64_t snapId) {
  if (snapId != 0) {
    server->RemoveSnapName(volume, snapId);
  }
}

TSK_ReturnStatus KOLMMgmtVol::DeleteSnapshotDirectory(KOLMFSContext* server, Session* session,
                                                      uint64_t volDirId, const std::string& name) {
  // DeleteVolumeSnapshot has switched the session already, but this can also be called by itself
  // with a session that stands elsewhere.
  TSK_ReturnStatus status = ToMgmtVol(server, session);
  if (status != TSK_OK) {
    return status;
  }
  return DeleteDirNamed(server, session, volDirId, name,
                        {"SYNVOL: %s: %s: failed to look-up '%s': %s\n", "DeleteSnapshotDirectory",
                         "SYNVOL: %s: Failed to delete snap entry '%s': %s\n", true});
}

TSK_ReturnStatus KOLMMgmtVol::DeleteDefaultSnapDirectory(KOLMFSContext* server, Session* session,
                                                         uint64_t volDirId) {
  TSK_ReturnStatus status = ToMgmtVol(server, session);
  if (status != TSK_OK) {
    return status;
  }
  return DeleteDirNamed(server, session, volDirId, DEFAULT_DIR,
                        {"SYNVOL: %s: failed to look-up '%s': %s\n", nullptr,
                         "SYNVOL: %s: Failed to delete default snap folder: %s\n", false});
}

TSK_ReturnStatus KOLMMgmtVol::DeleteVolume(KOLMFSContext* server, Session* session,
                                           const ZARNUUID& volume) {
  TSK_ReturnStatus status = ToMgmtVol(server, session);
  if (status != TSK_OK) {
    return status;
  }
  // The entry is found by the volume's UUID text, the same form AddVolumeSnapshot uses when it
  // creates it. A volume that never got a directory counts as deleted.
  return DeleteDirNamed(server, session, server->GetMgmtRootDirObjId(VOLUMES),
                        KOLMUUIDText(volume).text,
                        {"SYNVOL: %s: %s: failed to look-up '%s': %s\n", "DeleteVolume",
                         "SYNVOL: %s: Failed to delete snap entry '%s': %s\n", true});
}

// ---- lookups ----

TSK_ReturnStatus KOLMMgmtVol::GetSnapshotId(KOLMFSContext* server, const ZARNUUID& volume,
                                            const char* name, uint64_t* snapId) {
  if (std::strcmp(name, DEFAULT_SNAPSHOT) == 0) {
    return TSK_OK;
  }
  // Until the management volume is known there is no tree to search, and opening a session on an
  // all-zero UUID would make no sense, so the name is simply not found.
  if (server->GetMgmtVolUUID().IsNone()) {
    return TSK_NOT_FOUND;
  }
  Session s;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, server->GetMgmtVolUUID(),
                                                                  0, &s, kGetSnapshotIdBytes);
  uint64_t volDir = 0;
  if (status == TSK_OK) {
    status = Lookup(&s, server->GetMgmtRootDirObjId(VOLUMES), KOLMUUIDText(volume).text, &volDir);
  }
  uint64_t snapDir = 0;
  // Each step runs only if the one before succeeded, and the first failure falls through to End,
  // so the session is ended on a single path whatever went wrong.
  if (status == TSK_OK) {
    status = Lookup(&s, volDir, name, &snapDir);
  }
  uint64_t id = 0;
  std::string value;
  if (status == TSK_OK) {
    status = ReadSnapshotId(server, &s, snapDir, &value, &id);
    if (status == TSK_INVALID_STATE) {
      Log("SYNVOL: %s: snapshot '%s' has snapId '%s', not a snapshot id.\n", server->GetName(),
          name, AttrText(value).c_str());
    }
  }
  status = s.End(status);
  // The result is handed out only after End has succeeded, so on failure *snapId keeps the
  // caller's value.
  if (status == TSK_OK) {
    *snapId = id;
  }
  return status;
}

// Reads the volume's snapshot directories and records each id with its name in the server's table.
// There is no return value: a failure is logged, and names recorded before it stay in the table.
void KOLMMgmtVol::ScanSnapshotsDir(KOLMFSContext* server, const ZARNUUID& volume) {
  Session s;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, server->GetMgmtVolUUID(), 0, &s, kScanBytes);
  uint64_t volDir = 0;
  if (status == TSK_OK) {
    status = Lookup(&s, server->GetMgmtRootDirObjId(VOLUMES), KOLMUUIDText(volume).text, &volDir);
  }
  std::vector<uint8_t> buffer(kScanReplyBytes);
  uint64_t cookie = 0;
  // A reply holds a bounded number of entries: read on from the last one
  // until the directory ends.
  for (bool more = status == TSK_OK; more;) {
    KOLMReadDirReply reply;
    // Clearing the header is enough, because only the slots covered by the entry count are read
    // afterwards; stale slots from the previous reply lie beyond that count.
    std::memset(buffer.data(), 0, KOLM_READDIR_HEADER_SIZE);
    reply.capacity = kScanReplyBytes;
    reply.used = KOLM_READDIR_HEADER_SIZE;
    reply.plus = false;
    reply.buffer = buffer.data();
    status = KOLMReadDir(&s, volDir, cookie, server, &reply, false, nullptr);
    if (status != TSK_OK) {
      break;
    }
    const uint32_t count = KOLMLoadLE32(buffer.data() + 4);
    // Another round is needed when the reply stopped early or reached the entry maximum. An empty
    // reply ends the loop in any case, since its cookie would not advance and the same read would
    // repeat.
    more = count != 0 && (reply.stopped || count >= KOLM_READDIR_MAX_ENTRIES);
    for (uint32_t i = 0; i < count && status == TSK_OK; i++) {
      const uint8_t* slot =
          buffer.data() + KOLM_READDIR_HEADER_SIZE + size_t{KOLM_READDIR_SLOT_SIZE} * i;
      // The cookie moves on before any entry is skipped. If it did not, a reply ending in a
      // skipped entry would make the next read start too early and return that entry again.
      cookie = KOLMLoadLE64(slot + kSlotCookieOffset);
      const char* text = reinterpret_cast<const char*>(slot + kSlotNameOffset);
      const std::string name(text, strnlen(text, KOLM_READDIR_SLOT_SIZE - kSlotNameOffset));
      // The live snapshot's directory carries no id.
      if (name == "." || name == ".." || name == DEFAULT_DIR) {
        continue;
      }
      uint64_t snapDir = 0;
      status = Lookup(&s, volDir, name, &snapDir);
      std::string value;
      if (status == TSK_OK) {
        status = KOLM_XattrGet(server, &s, snapDir, SNAPSHOT_ID_ATTR, &value);
      }
      // This leaves only the loop over the entries; the same status check after that loop then
      // ends the reading as well, so that End receives the failure.
      if (status != TSK_OK) {
        break;
      }
      const std::string attr = AttrText(value);
      Log("SYNVOL: %s: Scan snapshot directory %s: snapId:%s.\n", server->GetName(), name.c_str(),
          attr.c_str());
      uint64_t snapId = 0;
      if (!ParseSnapshotIdText(value, &snapId)) {
        Log("exception caught stoi snapshotId:%s.\n", attr.c_str());
        // Text that is no id costs just this one entry, and the scan goes on. An attribute that
        // cannot be read at all ends the whole scan above.
        continue;
      }
      server->SetSnapName(volume, snapId, name);
    }
    if (status != TSK_OK) {
      break;
    }
  }
  status = s.End(status);
  if (status != TSK_OK) {
    Log("SYNVOL: %s: %s: failed with error: %s\n", server->GetName(), "ScanSnapshotsDir",
        St(status));
  }
}
