/*
 * Creates a volume's records and starting tree in one logical session, and answers questions about
 * the catalogue by scanning the store's records. Finding a volume by name, choosing the default
 * and numbering aliases rest on ScanVolumeRecords, which decodes the catalogue into a vector, with
 * SortByAge where age decides. A status is carried from step to step, later steps are skipped once
 * it is not TSK_OK, and Session::End takes it last and returns the final one. The server holds the
 * management volume's directory ids: FillMgmtVolDirObjIds stores them and AddDefaultSymlink reads
 * one, so the ids must be there before the link is made.
 */
#include "kolm/volume/volume.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/node.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/volume/backend_gateway.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume_internal.h"

using KOLMLogical::Session;
using KOLMVolSnapTreeNS::VolSnapView;
using namespace kolmvol;

namespace kolmvol {

// Every volume record of the store, in UUID order.
TSK_ReturnStatus ScanVolumeRecords(Session* session, std::vector<VolInfo>* volumes) {
  VolSnapView view(session);
  std::unique_ptr<KOLMVolSnapTreeNS::VolumeIterator> it =
      KOLMVolSnapTreeNS::MakeUnique<KOLMVolSnapTreeNS::VolumeIterator>();
  TSK_ReturnStatus status = view.ScanVolumes(it.get());
  while (status == TSK_OK && !it->AtEnd()) {
    const KOLMVolSnapInterval& cur = it->Current();
    // The scan also meets undefined intervals and ones that start at a snapshot other than 0;
    // neither is a volume record, so both are passed over without decoding.
    if (cur.defined() && !cur.start.snapshot()) {
      VolInfo info;
      status = VolInfo::Decode(cur.value, &info);
      if (status != TSK_OK) {
        // Leaves before Advance, whose result would overwrite the decoding error. The volumes
        // decoded so far stay in *volumes, so callers use it only on TSK_OK.
        break;
      }
      volumes->push_back(std::move(info));
    }
    status = it->Advance();
  }
  return status;
}

// Oldest first: creation time, then UUID (the scan's order kept for ties).
void SortByAge(std::vector<VolInfo>* volumes) {
  // The UUID breaks ties, so the order does not depend on how the store was scanned: (time 100,
  // B), (100, A), (50, C) becomes C, A, B.
  std::stable_sort(volumes->begin(), volumes->end(), [](const VolInfo& a, const VolInfo& b) {
    return std::make_tuple(CreateTimeNs(a.createTime), a.uuid) <
           std::make_tuple(CreateTimeNs(b.createTime), b.uuid);
  });
}

}  // namespace kolmvol

namespace {

// The objects every new volume has below its root, in the order they are made.
struct ReservedObject {
  // Must be the root or a directory from an earlier entry, because the parent has to exist when
  // the object is made.
  uint64_t parent;
  const char* name;
  bool dir;
  uint32_t mode;
  // The id the object is expected to get. It is not passed to the create call, only compared with
  // the id that comes back.
  uint64_t id;
};
// The order is part of the layout: ids are handed out by counting up from 3, so moving or
// inserting an entry shifts the ids after it and trips the check in MakeVolume. "nextSnapId" stays
// last because its inode is the one MakeVolume reports.
constexpr ReservedObject kReservedObjects[] = {
    {KOLM_ROOT_OBJ_ID, ".kolm", true, 0755, KOLM_KOLM_DIR_OBJ_ID},
    {KOLM_KOLM_DIR_OBJ_ID, "unlinked", true, 0755, KOLM_UNLINKED_DIR_OBJ_ID},
    {KOLM_KOLM_DIR_OBJ_ID, "snapshot", true, 0755, KOLM_SNAPSHOT_DIR_OBJ_ID},
    {KOLM_KOLM_DIR_OBJ_ID, "nextSnapId", false, 0444, KOLM_NEXT_SNAP_ID_OBJ_ID},
};

// The records and the tree of a new volume, in the session; *inode the
// inode of its last object.
TSK_ReturnStatus MakeVolume(KOLMVolContext* server, Session* s, const KOLMVolumeConfig& config,
                            KOLMBackendType backendType, const ZARNUUID& volume, uint64_t* inode) {
  // The tree comes first because the live snapshot's record, written below, has to name its root.
  uint64_t root = 0;
  TSK_ReturnStatus status = server->GetLLog()->TreeCreate(s, &root);
  if (status != TSK_OK) {
    return status;
  }
  VolSnapView view(s);
  VolInfo vol;
  VolSnapView::InitVolume(&vol, volume, config.name, backendType, config.backendConfig);
  status = view.UpdateVolume(vol, true);
  if (status != TSK_OK) {
    return status;
  }
  SnapInfo live;
  VolSnapView::InitSnapshot(&live, volume, 0, root);
  // The reserved objects take the first ids handed out: ".kolm" is 3.
  live.nextObjId = KOLM_KOLM_DIR_OBJ_ID;
  status = view.UpdateSnapshot(live, true);
  if (status == TSK_OK) {
    // The session moves to the new volume's live snapshot once both records are written and before
    // the first file-system object goes in.
    status = s->FSChangeCurrent(volume, 0);
  }
  if (status == TSK_OK) {
    // The root has no parent directory to be created in, so its node is inserted directly, under a
    // fixed id below the counter's starting value.
    status = KOLM_InsertFSNode(server, s, volume, KOLM_ROOT_OBJ_ID, 0, 0, 0777, 0, 0, KOLM_OBJ_DIR);
  }
  for (const ReservedObject& r : kReservedObjects) {
    // Tested at the top so that a failure in the steps before the loop is caught here too. A
    // failure on the last entry falls through to the conditions below, which skip the remaining
    // work.
    if (status != TSK_OK) {
      return status;
    }
    uint64_t id = 0;
    status = r.dir ? KOLMCreateDirInternal(server, volume, 0, s, r.parent, r.name, 0, 0, r.mode,
                                           false, &id, inode)
                   : KOLMCreateFileWithTxn(server, s, volume, 0, r.parent, r.name, 0, 0, r.mode,
                                           false, &id, inode);
    if (status == TSK_OK) {
      KOLM_VOL_VERIFY(id == r.id);
    }
  }
  if (status == TSK_OK && backendType != KOLM_BACKEND_NONE) {
    // Its contents come from the back end on first use.
    status = KOLMStorageBackendNS::BackendGateway::MarkStub(s, KOLM_ROOT_OBJ_ID,
                                                            KOLMVolume::kStubStateStubbed);
  }
  if (status == TSK_OK && !server->GetMgmtVolUUID().IsNone()) {
    status =
        KOLMMgmtVol::AddVolumeSnapshot(server, s, volume, 0, KOLMMgmtVol::DEFAULT_DIR, nullptr);
  }
  return status;
}

}  // namespace

// The comparison is exact and case-sensitive: "s3" is accepted, "S3" is not.
TSK_ReturnStatus KOLMBackendTypeFromString(const std::string& text, KOLMBackendType* type) {
  static constexpr struct {
    const char* text;
    KOLMBackendType type;
  } kTypes[] = {{"", KOLM_BACKEND_NONE},
                {"mock", KOLM_BACKEND_MOCK},
                {"s3", KOLM_BACKEND_S3},
                {"dir", KOLM_BACKEND_DIR}};
  for (const auto& t : kTypes) {
    if (text == t.text) {
      *type = t.type;
      return TSK_OK;
    }
  }
  return TSK_NOT_SUPPORTED;
}

// ---- creating a volume ------------------------------------------------------------

TSK_ReturnStatus KOLMVolume::CreateVolume(KOLMVolContext* server, const KOLMVolumeConfig& config,
                                          ZARNUUID* outVolume, uint64_t* outInode) {
  *outVolume = ZARNUUID{};
  Session s;
  TSK_ReturnStatus status = Begin(server, kCreateVolume, &s);
  if (status != TSK_OK) {
    // End is called even when Begin failed, so that every path out of the function closes the
    // session.
    return s.End(status);
  }
  // A repeated tagged request replays what the first one committed, whether
  // or not it named its UUID.
  TSK_ReturnStatus saved = TSK_OK;
  if (config.tagged && s.LookupTag(config.client, config.tag, &saved, outInode, nullptr)) {
    status = s.End(saved);
    if (status != TSK_OK) {
      Log("KOLMVOL: %s: Failed to create volume: %s\n", server->GetName(), St(status));
    }
    return status;
  }
  ZARNUUID volume = config.volume;
  // Only a UUID chosen by the caller is checked against the store; a generated one is random and
  // taken as new.
  if (!volume.IsNone()) {
    if (Exists(&s, volume)) {
      status = TSK_EXISTS;
    }
  } else {
    KOLMUUIDGen(&volume);
  }
  const UUIDBytes u(volume);
  KOLMBackendType backendType = KOLM_BACKEND_NONE;
  if (status == TSK_OK) {
    Log("KOLMVOL: %s: Creating volume " KOLM_UUID_FMT "\n", server->GetName(), KOLM_UUID_ARGS(u));
    // Translated before MakeVolume runs, so an unsupported back-end text fails before any record
    // of the volume is written.
    status = KOLMBackendTypeFromString(config.backendType, &backendType);
  }
  // Kept local until End has succeeded, so a creation that fails to commit does not hand out an
  // inode.
  uint64_t inode = 0;
  if (status == TSK_OK) {
    status = MakeVolume(server, &s, config, backendType, volume, &inode);
  }
  // The tag is saved in the session that makes the volume, so the two commit together or not at
  // all. Otherwise a repeat could make a second volume or replay one that does not exist.
  if (status == TSK_OK && config.tagged &&
      !s.SaveTag(config.client, config.tag, TSK_OK, &inode, nullptr)) {
    // SaveTag reports only success or failure; the reason, if there is one, is in the session's
    // forcedFailure.
    status = s.forcedFailure != TSK_OK ? s.forcedFailure : TSK_FAILURE;
  }
  if (status == TSK_OK) {
    Log("KOLMVOL: %s: volume " KOLM_UUID_FMT " created.\n", server->GetName(), KOLM_UUID_ARGS(u));
  }
  // Committing can fail although all steps succeeded, so the status returned by End decides
  // whether the results are set.
  status = s.End(status);
  if (status != TSK_OK) {
    Log("KOLMVOL: %s: Failed to create volume: %s\n", server->GetName(), St(status));
    return status;
  }
  *outVolume = volume;
  *outInode = inode;
  return TSK_OK;
}

// ---- look-ups ----------------------------------------------------------------------

bool KOLMVolume::Exists(Session* session, const ZARNUUID& volume) {
  return Exists(session, volume, 0);
}

bool KOLMVolume::Exists(Session* session, const ZARNUUID& volume, uint64_t snapId) {
  VolSnapView view(session);
  // Live data is looked up through the volume record, so for id 0 no snapshot record is consulted.
  if (snapId == 0) {
    return view.LookupVolume(volume, nullptr) == TSK_OK;
  }
  return view.LookupSnapshot(volume, snapId, nullptr) == TSK_OK;
}

TSK_ReturnStatus KOLMVolume::GetDefaultInTxn(Session* session, KOLMVolContext* server,
                                             ZARNUUID* outVolume, uint64_t* outSnapId) {
  *outVolume = ZARNUUID{};
  *outSnapId = static_cast<uint64_t>(INT64_MAX);
  std::vector<VolInfo> volumes;
  const TSK_ReturnStatus status = ScanVolumeRecords(session, &volumes);
  if (status != TSK_OK) {
    return status;
  }
  const ZARNUUID& mgmt = server->GetMgmtVolUUID();
  // The management volume is often among the oldest, so it has to go before sorting or it could be
  // picked as the default.
  volumes.erase(std::remove_if(volumes.begin(), volumes.end(),
                               [&](const VolInfo& v) { return v.uuid == mgmt; }),
                volumes.end());
  if (volumes.empty()) {
    return TSK_NOT_FOUND;
  }
  SortByAge(&volumes);
  *outVolume = volumes.front().uuid;
  *outSnapId = 0;
  return TSK_OK;
}

TSK_ReturnStatus KOLMVolume::GetDefault(KOLMVolContext* server, ZARNUUID* outVolume,
                                        uint64_t* outSnapId) {
  Session s;
  TSK_ReturnStatus status = Begin(server, kFindDefaultVolume, &s);
  if (status == TSK_OK) {
    status = GetDefaultInTxn(&s, server, outVolume, outSnapId);
  }
  return s.End(status);
}

TSK_ReturnStatus KOLMVolume::FindVolume(KOLMVolContext* server, const std::string& name,
                                        ZARNUUID* outVolume) {
  *outVolume = ZARNUUID{};
  // Refused before a session is opened. Names are not checked for uniqueness on creation, so a
  // search can have several matches and takes the first.
  if (name.empty()) {
    return TSK_BAD_PARAM;
  }
  Session s;
  TSK_ReturnStatus status = Begin(server, kFindVolume, &s);
  std::vector<VolInfo> volumes;
  if (status == TSK_OK) {
    // The whole catalogue is decoded before names are compared, so one record that does not decode
    // fails the search even if a match precedes it.
    status = ScanVolumeRecords(&s, &volumes);
  }
  if (status == TSK_OK) {
    status = TSK_NOT_FOUND;
    for (const VolInfo& v : volumes) {
      if (v.name == name) {
        *outVolume = v.uuid;
        status = TSK_OK;
        break;
      }
    }
  }
  return s.End(status);
}

TSK_ReturnStatus KOLMVolume::FindSnapshot(KOLMVolContext* server, const ZARNUUID& volume,
                                          const std::string& name, uint64_t* outSnapId) {
  *outSnapId = 1;
  Session s;
  TSK_ReturnStatus status = Begin(server, kFindSnapshot, &s);
  KOLMVolSnapTreeNS::SnapIterator it;
  if (status == TSK_OK) {
    // Unlike FindVolume, this walks the records one at a time and stops at the first match, so
    // later records are never decoded. An empty name is searched for like any other.
    status = VolSnapView(&s).ScanSnapshots(volume, &it);
  }
  bool found = false;
  while (status == TSK_OK && !found && !it.AtEnd()) {
    const KOLMVolSnapInterval& cur = it.Current();
    if (cur.defined()) {
      SnapInfo info;
      status = SnapInfo::Decode(cur.value, &info);
      if (status == TSK_OK && info.name == name) {
        *outSnapId = info.snapshotId;
        found = true;
        break;
      }
    }
    // A decoding error must survive to End, so the iterator moves on only while the status is
    // good.
    if (status == TSK_OK) {
      status = it.AdvanceThroughUndefined();
    }
  }
  if (status == TSK_OK && !found) {
    status = TSK_NOT_FOUND;
  }
  return s.End(status);
}

// ---- aliases -----------------------------------------------------------------------

void KOLMVolume::AddUUIDMap(const ZARNUUID& volume, AliasMap& aliases, uint64_t& next) {
  // The longest alias is "vol" plus the 20 digits of the largest uint64_t plus the terminator, 24
  // bytes, so 32 cannot truncate.
  char alias[32];
  snprintf(alias, sizeof alias, "vol%" PRIu64, next);
  aliases[alias] = volume;
  next++;
}

TSK_ReturnStatus KOLMVolume::PopulateUUIDMap(KOLMVolContext* server) {
  Session s;
  TSK_ReturnStatus status = Begin(server, kListVolumes, &s);
  std::vector<VolInfo> volumes;
  if (status == TSK_OK) {
    status = ScanVolumeRecords(&s, &volumes);
  }
  // The session ends before the alias map is touched, so a failed scan adds no aliases.
  status = s.End(status);
  if (status != TSK_OK) {
    return status;
  }
  SortByAge(&volumes);
  // One callback covers the whole list, with the counter carried along: if next is 1, three
  // volumes become vol1, vol2 and vol3 and next ends at 4. A second run would give the same
  // volumes further aliases rather than replace the first ones.
  server->WithVolAliases([&](AliasMap& aliases, uint64_t& next) {
    for (const VolInfo& v : volumes) {
      AddUUIDMap(v.uuid, aliases, next);
    }
  });
  return TSK_OK;
}

// ---- the management volume ------------------------------------------------------------

TSK_ReturnStatus KOLMVolume::AddDefaultSymlink(KOLMVolContext* server, const ZARNUUID& volume) {
  // The target is relative to the directory holding the link, so it leads to the volume's own
  // directory beside it.
  const std::string target = KOLMUUIDToString(volume) + "/" + KOLMMgmtVol::DEFAULT_DIR;
  const UUIDBytes m(server->GetMgmtVolUUID());
  Log("KOLMVOL: " KOLM_UUID_FMT ": default vol symlink: '%s' -> 'default'.\n", KOLM_UUID_ARGS(m),
      target.c_str());
  const TSK_ReturnStatus status = KOLM_SymlinkCreate(
      server, server->GetMgmtVolUUID(), 0, server->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES),
      KOLMMgmtVol::DEFAULT_DIR, target.c_str(), 0, 0, ZARNUUID{}, false, 0, false, nullptr,
      nullptr);
  if (status != TSK_OK) {
    Warning("KOLMVOL: Failed to create symlink: 'default' -> '%s': %s\n", target.c_str(),
            St(status));
  }
  return status;
}

TSK_ReturnStatus KOLMVolume::FillMgmtVolDirObjIds(KOLMVolContext* server) {
  Session s;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, server->GetMgmtVolUUID(), 0, &s, 0);
  // Collected locally first; the server's ids are replaced only after all look-ups and End have
  // succeeded, so it never holds a mix of old and new ones.
  uint64_t ids[KOLMMgmtVol::kNumRootDirs] = {};
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs && status == TSK_OK; i++) {
    const char* name = KOLMMgmtVol::rootDirName[i];
    status = KOLM_LookupInCurDir(&s, KOLM_ROOT_OBJ_ID, name, strlen(name), false, &ids[i], nullptr,
                                 nullptr);
    if (status != TSK_OK) {
      Log("KOLMVOL: Lookup failed for /%s in mgmt volume: %s\n", name, St(status));
    }
  }
  status = s.End(status);
  if (status == TSK_OK) {
    for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
      server->SetMgmtRootDirObjId(i, ids[i]);
    }
  }
  return status;
}
