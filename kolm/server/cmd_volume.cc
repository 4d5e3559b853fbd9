// The volume and snapshot commands: create, delete, clone and snapshot
// volumes, delete snapshots, list volumes and aliases, delete a chunk store,
// quotas, and the check that the working volume is empty.
#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_util.h"
#include "kolm/server/server.h"
#include "kolm/volume/volume.h"

namespace {

// All sixteen bits set. Volume creation, volume deletion and snapshot deletion pass this same
// value as their tag.
constexpr uint16_t kNoTag = 0xffff;
// The limit is exclusive and applies to the joined configuration: 511 bytes pass and 512 are
// refused.
constexpr size_t kMaxBackendConfigBytes = 512;
// What "nextSnapId" holds: the next id in decimal, zero-padded to 64 bytes.
constexpr size_t kNextSnapIdBytes = 64;
// The object CmdSnapshotVolume writes the next id to, through the handle of the volume it has just
// snapshotted.
constexpr uint64_t kNextSnapIdObjId = 6;
// The emptiness check uses this id twice: as the directory it reads, and as the place where its
// climb with "cd .." stops.
constexpr uint64_t kRootDirObjId = 2;
// One mebibyte, the size asked of the single Readdir call in the emptiness check.
constexpr uint32_t kEmptyDirReadBytes = 0x100000;

// The result can be null. Each command that uses it tests for that and reports TSK_INVALID_STATE,
// so a new caller needs the same test before it dereferences the pointer.
VolLib* LibOf(KOLMServer* server) { return server->GetVolLib(); }

}  // namespace

// The new volume is described by options alone, so a positional argument is refused before
// anything is read. The alias is added only after Create has succeeded, which keeps a failed
// creation out of the alias map.
TSK_ReturnStatus KOLMServer::CmdCreateVolume(FILE* out, KOLMArgs* args) {
  if (KOLMGetArgNonOptCount(args) > 0) {
    LogWithFile(out, "createvolume only takes option parameters\n");
    return TSK_BAD_PARAM;
  }
  KOLMVolumeConfig config;
  std::string verify;
  KOLMGetOptStr(args, "n", "", &config.name);
  KOLMGetOptStr(args, "b", "", &config.backendType);
  KOLMGetOptStr(args, "c", "", &config.backendConfig);
  KOLMGetOptStr(args, "v", "", &verify);
  // The -v text becomes one more comma-separated part of the backend configuration: "x" from -c
  // and "y" from -v give "x,y". The join has to come before the length check so that the limit
  // covers both parts.
  if (!verify.empty()) {
    config.backendConfig += "," + verify;
  }
  if (config.backendConfig.size() >= kMaxBackendConfigBytes) {
    Log("KOLMTOOL: ERROR: Backend configuration too long, %s\n",
        TSK_ReturnStatusToString(TSK_LIMIT_EXCEEDED));
    return TSK_LIMIT_EXCEEDED;
  }
  // Tested before Create, so a command line with leftover arguments is refused while there is
  // still nothing to undo.
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  config.tag = kNoTag;
  ZARNUUID volume;
  VolLib* lib = LibOf(this);
  const TSK_ReturnStatus status = lib != nullptr ? lib->Create(config, &volume) : TSK_INVALID_STATE;
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to create volume: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  // The callback receives the map and its counter together, so AddUUIDMap can add the alias and
  // move the counter on in one step.
  WithVolAliases(
      [&](VolAliasMap& aliases, uint64_t& next) { KOLMVolume::AddUUIDMap(volume, aliases, next); });
  const KOLMCmdUUIDBytes u(volume);
  LogWithFile(out, "New volume %s" KOLM_CMD_UUID_FMT "%s created.\n", kKOLMCmdGreen,
              KOLM_CMD_UUID_ARGS(u), kKOLMCmdNormal);
  return TSK_OK;
}

// The target is either the volume named by -n, when there is no positional argument, or the one
// positional UUID. Both forms end in the same variable, and the steps that follow have a fixed
// order: let go of the volume if it is the working one, delete it, then drop its aliases.
TSK_ReturnStatus KOLMServer::CmdDeleteVolume(FILE* out, KOLMArgs* args) {
  const uint64_t positional = KOLMGetArgNonOptCount(args);
  ZARNUUID volume;
  TSK_ReturnStatus status = TSK_OK;
  if (positional == 0) {
    std::string name;
    KOLMGetOptStr(args, "n", "", &name);
    status = KOLMVolume::FindVolume(this, name, &volume);
  } else if (positional == 1) {
    status = KOLMGetArgUUID(this, args, 0, ZARNUUID{}, &volume);
  } else {
    LogWithFile(out, "deletevolume takes 1 parameter.\n");
    return TSK_BAD_PARAM;
  }
  if (status != TSK_OK) {
    return status;
  }
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  // The server's own hold on the volume is given up before the delete is tried. The result of the
  // close is ignored, so the delete is attempted either way, and a delete that then fails does not
  // open the volume again here.
  if (volume == GetCurrentVolume().volume) {
    (void)CloseVolume();
  }
  VolLib* lib = LibOf(this);
  status = lib != nullptr ? lib->Delete(volume, ZARNUUID{}, false, kNoTag) : TSK_INVALID_STATE;
  const KOLMCmdUUIDBytes u(volume);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to delete volume " KOLM_CMD_UUID_FMT ": %s\n", KOLM_CMD_UUID_ARGS(u),
                TSK_ReturnStatusToString(status));
    return status;
  }
  // The volume's aliases name nothing any more.
  WithVolAliases([&](VolAliasMap& aliases, uint64_t&) {
    // Several aliases may point to the same volume, so the loop goes through the whole map. The
    // iterator comes from erase when an entry is removed, because the erased one is no longer
    // valid and could not be advanced.
    for (auto it = aliases.begin(); it != aliases.end();) {
      it = it->second == volume ? aliases.erase(it) : std::next(it);
    }
  });
  LogWithFile(out, "Volume %s" KOLM_CMD_UUID_FMT "%s deleted.\n", kKOLMCmdGreen,
              KOLM_CMD_UUID_ARGS(u), kKOLMCmdNormal);
  return TSK_OK;
}

// The source is an explicit vol~snap argument or, without one, the working volume at its working
// snapshot. The -n name is handed to Clone as read, even when it is empty.
TSK_ReturnStatus KOLMServer::CmdCloneVolume(FILE* out, KOLMArgs* args) {
  const uint64_t positional = KOLMGetArgNonOptCount(args);
  std::string name;
  KOLMGetOptStr(args, "n", "", &name);
  ZARNUUID volume;
  uint64_t snapId = 0;
  if (positional == 1) {
    std::string aname;
    KOLMGetArgStr(args, 0, "", &aname);
    KOLMVolLocator locator;
    const TSK_ReturnStatus status = locator.ParseFromAname(aname);
    if (status != TSK_OK) {
      LogWithFile(out, "Failed to parse vol~snap: '%s': %s\n", aname.c_str(),
                  TSK_ReturnStatusToString(status));
      return status;
    }
    volume = locator.volUUID;
    // A locator without a snapshot holds a marker value instead of an id. It is turned into 0, the
    // live volume, because the cast would otherwise pass the marker on as if it were a snapshot
    // number. So "vol~5" clones snapshot 5 and "vol" clones the live state.
    snapId =
        locator.snapId == KOLMVolLocatorSnapIdNotGiven ? 0 : static_cast<uint64_t>(locator.snapId);
  } else if (positional == 0) {
    // Read once into a local, so the volume and the snapshot id come from the same answer even if
    // the working volume changes later.
    const CurrentVolume current = GetCurrentVolume();
    if (current.volume.IsNone()) {
      LogWithFile(out, "No working volume.\n");
      return TSK_NOT_FOUND;
    }
    volume = current.volume;
    snapId = current.snapId;
  } else {
    LogWithFile(out, "clonevolume takes 0 or 1 argument.\n");
    return TSK_BAD_PARAM;
  }
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  const KOLMCmdUUIDBytes u(volume);
  // Printed before the work starts, so the output names the source even when the clone fails.
  LogWithFile(out, "Cloning volume: %s" KOLM_CMD_UUID_FMT "~%ld%s\n", kKOLMCmdGreen,
              KOLM_CMD_UUID_ARGS(u), static_cast<long>(snapId), kKOLMCmdNormal);
  ZARNUUID clone;
  VolLib* lib = LibOf(this);
  const TSK_ReturnStatus status =
      lib != nullptr ? lib->Clone(volume, snapId, name, &clone) : TSK_INVALID_STATE;
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to clone volume: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  const KOLMCmdUUIDBytes c(clone);
  LogWithFile(out, "New volume is:  %s" KOLM_CMD_UUID_FMT "%s\n", kKOLMCmdGreen,
              KOLM_CMD_UUID_ARGS(c), kKOLMCmdNormal);
  // Reached only when the clone exists; the source volume's aliases are left as they are.
  WithVolAliases(
      [&](VolAliasMap& aliases, uint64_t& next) { KOLMVolume::AddUUIDMap(clone, aliases, next); });
  return TSK_OK;
}

// There are two ways to get a handle: the working one, or one opened here for the volume given as
// argument. Both lead to the same Snapshot call, after which the id to use next is stored in the
// volume. The -n name may be empty and is passed on as it is.
TSK_ReturnStatus KOLMServer::CmdSnapshotVolume(FILE* out, KOLMArgs* args) {
  std::string name;
  KOLMGetOptStr(args, "n", "", &name);
  const uint64_t positional = KOLMGetArgNonOptCount(args);
  if (positional > 1) {
    LogWithFile(out, "snapshotclone takes 0 or 1 argument.\n");
    return TSK_BAD_PARAM;
  }
  ZARNUUID volume;
  if (positional == 1) {
    const TSK_ReturnStatus status = KOLMGetArgUUID(this, args, 0, ZARNUUID{}, &volume);
    if (status != TSK_OK) {
      return status;
    }
  }
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  VolHandle vh;
  if (positional == 0) {
    const TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
    if (status != TSK_OK) {
      return status;
    }
    // Snapshots are taken of the live volume only.
    if (GetCurrentVolume().snapId != 0) {
      return TSK_BAD_PARAM;
    }
    // Taken from the handle rather than from the server's current volume, so the messages below
    // name the volume the snapshot is really taken of.
    volume = vh.Volume();
  } else {
    // The argument getter can succeed and still leave the none UUID, which names no volume to
    // open.
    if (volume.IsNone()) {
      return TSK_BAD_PARAM;
    }
    // The named volume's live snapshot, through a handle of its own.
    KOLMVolLocator locator;
    locator.volUUID = volume;
    VolLib* lib = LibOf(this);
    const TSK_ReturnStatus status = lib != nullptr ? lib->Open(&locator, &vh) : TSK_INVALID_STATE;
    if (status != TSK_OK) {
      LogWithFile(out, "Failed to snapshot volume: %s\n", TSK_ReturnStatusToString(status));
      return status;
    }
  }
  const KOLMCmdUUIDBytes u(volume);
  LogWithFile(out, "Snapshotting volume: %s" KOLM_CMD_UUID_FMT "~%ld%s\n", kKOLMCmdGreen,
              KOLM_CMD_UUID_ARGS(u), 0L, kKOLMCmdNormal);
  uint64_t newId = 0;
  TSK_ReturnStatus status = vh.Snapshot(name, &newId);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to snapshot volume: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  // The buffer starts as zeros and is written in full, so no digits of an earlier, longer number
  // can remain behind the new one. After snapshot 7 it holds "8" and 63 zero bytes. A 64-bit
  // number has at most 20 digits, so the text fits with its terminator.
  char text[kNextSnapIdBytes] = {};
  snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(newId + 1));
  KOLMFileIOInfo io;
  io.offset = 0;
  io.length = sizeof text;
  io.buffer = text;
  status = vh.Write(kNextSnapIdObjId, &io, false, false);
  // By now the snapshot exists, so a failed write is only reported: the new id is still printed
  // and the command still returns TSK_OK.
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to set mtime on nextSnapId file: %s\n",
                TSK_ReturnStatusToString(status));
  }
  LogWithFile(out, "New snapshot is:     %s" KOLM_CMD_UUID_FMT "~%ld%s\n", kKOLMCmdGreen,
              KOLM_CMD_UUID_ARGS(u), static_cast<long>(newId), kKOLMCmdNormal);
  return TSK_OK;
}

// The snapshot is given by name, with -v and -s, or as one vol~snap argument. Each branch works
// out the volume and snapshot id and announces them; the refusal of id 0 and the deletion itself
// are shared below, so both forms obey the same rules.
TSK_ReturnStatus KOLMServer::CmdDeleteSnapshot(FILE* out, KOLMArgs* args) {
  const uint64_t positional = KOLMGetArgNonOptCount(args);
  std::string volName;
  std::string snapName;
  KOLMGetOptStr(args, "v", "", &volName);
  KOLMGetOptStr(args, "s", "", &snapName);
  // Comparing the two tests works as an exclusive or. With only -v given it reads false != true
  // and the command is refused; with both or neither it goes on.
  if (volName.empty() != snapName.empty()) {
    LogWithFile(out, "Both volName and snapName need to be set.\n");
    return TSK_BAD_PARAM;
  }
  ZARNUUID volume;
  uint64_t snapId = 0;
  TSK_ReturnStatus status = TSK_OK;
  if (!volName.empty()) {
    // Each branch makes this check itself, after reading what belongs to its form and before
    // looking anything up.
    if (KOLMHasExtraArgs(args)) {
      return TSK_BAD_PARAM;
    }
    status = KOLMVolume::FindVolume(this, volName, &volume);
    if (status != TSK_OK) {
      LogWithFile(out, "Couldn't find volume '%s': %s\n", volName.c_str(),
                  TSK_ReturnStatusToString(status));
      return status;
    }
    const KOLMCmdUUIDBytes u(volume);
    // A snapshot name is looked up within one volume, so the volume name has to be resolved to its
    // UUID first.
    status = KOLMMgmtVol::GetSnapshotId(this, volume, snapName.c_str(), &snapId);
    if (status != TSK_OK) {
      LogWithFile(out, "Failed to find snapshot '%s' of volume '%s': " KOLM_CMD_UUID_FMT ": %s\n",
                  snapName.c_str(), volName.c_str(), KOLM_CMD_UUID_ARGS(u),
                  TSK_ReturnStatusToString(status));
      return status;
    }
    LogWithFile(out,
                "Deleting snapshot %s'%s'%s of volume %s'%s'%s: %s" KOLM_CMD_UUID_FMT "~%ld%s\n",
                kKOLMCmdGreen, snapName.c_str(), kKOLMCmdNormal, kKOLMCmdGreen, volName.c_str(),
                kKOLMCmdNormal, kKOLMCmdGreen, KOLM_CMD_UUID_ARGS(u), static_cast<long>(snapId),
                kKOLMCmdNormal);
  } else {
    if (positional != 1) {
      LogWithFile(out, "deletesnapshot takes 1 argument.\n");
      return TSK_BAD_PARAM;
    }
    std::string aname;
    KOLMGetArgStr(args, 0, "", &aname);
    if (KOLMHasExtraArgs(args)) {
      return TSK_BAD_PARAM;
    }
    KOLMVolLocator locator;
    status = locator.ParseFromAname(aname);
    if (status != TSK_OK) {
      LogWithFile(out, "Failed to parse vol~snap: '%s': %s\n", aname.c_str(),
                  TSK_ReturnStatusToString(status));
      return status;
    }
    volume = locator.volUUID;
    // A volume given without a snapshot becomes id 0, which the test further down refuses. "vol~3"
    // therefore deletes snapshot 3, while "vol" alone deletes nothing.
    snapId =
        locator.snapId == KOLMVolLocatorSnapIdNotGiven ? 0 : static_cast<uint64_t>(locator.snapId);
    const KOLMCmdUUIDBytes u(volume);
    LogWithFile(out, "Deleting snapshot %s" KOLM_CMD_UUID_FMT "~%ld%s\n", kKOLMCmdGreen,
                KOLM_CMD_UUID_ARGS(u), static_cast<long>(snapId), kKOLMCmdNormal);
  }
  // The live volume stays. The snapshot is marked first (its name goes with
  // the mark), then its blocks are freed here, on the command's fiber; a
  // deletion cut short is found marked at the next start and goes on.
  if (snapId == 0) {
    // This covers both forms, including a snapshot name that resolved to 0. The refusal comes
    // before the volume library is touched.
    return KOLMWrapErrno(EPERM);
  }
  VolLib* lib = LibOf(this);
  status = lib != nullptr ? lib->DeleteSnapshot(volume, snapId, ZARNUUID{}, false, kNoTag)
                          : TSK_INVALID_STATE;
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to delete snapshot: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  const KOLMCmdUUIDBytes u(volume);
  LogWithFile(out, "Snapshot %s" KOLM_CMD_UUID_FMT "~%ld%s deleted successfully.\n", kKOLMCmdGreen,
              KOLM_CMD_UUID_ARGS(u), static_cast<long>(snapId), kKOLMCmdNormal);
  return TSK_OK;
}

// Without an argument the UUID stays default-constructed and is passed to ListVolumes like that,
// in place of one particular volume. The -s option is passed through as the flag for snapshots.
TSK_ReturnStatus KOLMServer::CmdListVolumes(FILE* out, KOLMArgs* args) {
  const bool withSnapshots = KOLMGetOpt(args, "s");
  const uint64_t positional = KOLMGetArgNonOptCount(args);
  ZARNUUID volume;
  if (positional == 1) {
    const TSK_ReturnStatus status = KOLMGetArgUUID(this, args, 0, ZARNUUID{}, &volume);
    if (status != TSK_OK) {
      return status;
    }
  } else if (positional > 1) {
    LogWithFile(out, "lsvol takes 0 or 1 argument.\n");
    return TSK_BAD_PARAM;
  }
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  return KOLMVolume::ListVolumes(this, out, volume, true, withSnapshots);
}

TSK_ReturnStatus KOLMServer::CmdListUUID(FILE* out, KOLMArgs* args) {
  // The loop runs over a local copy, so printing to a slow output does not hold up changes to the
  // server's map.
  const VolAliasMap aliases = GetVolAliases();  // ordered by alias text
  for (const auto& [alias, uuid] : aliases) {
    const KOLMCmdUUIDBytes u(uuid);
    LogWithFile(out, "%s => " KOLM_CMD_UUID_FMT "\n", alias.c_str(), KOLM_CMD_UUID_ARGS(u));
  }
  // Decided after the listing, so leftover arguments change the status but not what has been
  // printed.
  return KOLMHasExtraArgs(args) ? TSK_BAD_PARAM : TSK_OK;
}

// The store to delete comes from -uuid and must be a real UUID. It is compared with the server's
// own UUID, its metadata stores and its data stores; a match with one of them ends the command
// with TSK_BUSY before DeleteChunkStore is called.
TSK_ReturnStatus KOLMServer::CmdDeleteChunkStore(FILE* out, KOLMArgs* args) {
  ZARNUUID store;
  TSK_ReturnStatus status = KOLMGetOptUUID(this, args, "uuid", ZARNUUID{}, &store);
  if (status != TSK_OK) {
    return status;
  }
  if (KOLMHasExtraArgs(args) || store.IsNone()) {
    return TSK_BAD_PARAM;
  }
  // The stores of this server's own volume store hold live data.
  bool live = store == GetUUID();
  std::vector<KOLMChunkStore*> metas;
  // The search stops widening once a match is known: a hit on the server's own UUID skips both
  // scans, and a hit among the metadata stores skips the data stores.
  if (!live && FindAllMetaChunkStore(&metas) == TSK_OK) {
    for (const KOLMChunkStore* s : metas) {
      live = live || s->GetUUID() == store;
    }
  }
  std::unordered_map<KOLMChunkStore*, uint64_t> datas;
  if (!live && FindAllDataChunkStore(&datas) == TSK_OK) {
    for (const auto& [s, index] : datas) {
      live = live || s->GetUUID() == store;
    }
  }
  if (live) {
    const KOLMCmdUUIDBytes u(store);
    LogWithFile(out, "Chunk store " KOLM_CMD_UUID_FMT " is in use by this server.\n",
                KOLM_CMD_UUID_ARGS(u));
    return TSK_BUSY;
  }
  // DeleteChunkStore reports into a stream, while the command writes to a FILE. The text is
  // collected first and forwarded whether or not the deletion succeeded, so details of a failure
  // reach the user too.
  std::ostringstream report;
  status = KOLMChunkStore::DeleteChunkStore(this, report, store, false);
  if (!report.str().empty()) {
    // Passed as an argument to "%s", so a percent sign inside the report is printed and not taken
    // as a format.
    LogWithFile(out, "%s", report.str().c_str());
  }
  return status;
}

TSK_ReturnStatus KOLMServer::CmdSetQuota(FILE* out, KOLMArgs* args) {
  // Zero is both the starting value and the default given to the getter. It is passed to SetQuota
  // like any other number, with no special treatment here.
  uint64_t quota = 0;
  KOLMGetArgUInt64(args, 0, 0, &quota);
  VolHandle vh;
  TSK_ReturnStatus status = KOLMCmdWorkingHandleNoArgs(this, out, args, &vh);
  if (status != TSK_OK) {
    return status;
  }
  status = vh.SetQuota(quota);
  if (status != TSK_OK) {
    LogWithFile(out, "ERROR: %s (0x%x)\n", TSK_ReturnStatusToString(status), status);
  }
  return status;
}

// On success the output is the bare decimal number and a newline. On failure it is the status text
// with its code in hex, and that status is returned.
TSK_ReturnStatus KOLMServer::CmdGetQuota(FILE* out, KOLMArgs* args) {
  VolHandle vh;
  TSK_ReturnStatus status = KOLMCmdWorkingHandleNoArgs(this, out, args, &vh);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t quota = 0;
  status = vh.GetQuota(&quota);
  if (status != TSK_OK) {
    LogWithFile(out, "ERROR: %s (0x%x)\n", TSK_ReturnStatusToString(status), status);
    return status;
  }
  LogWithFile(out, "%ld\n", static_cast<long>(quota));
  return TSK_OK;
}

// Success is silent. When the root holds something, the command also changes state: it moves the
// working directory up to the root so that "ls -l" lists the right place, and it does not move
// back afterwards.
TSK_ReturnStatus KOLMServer::CmdVerifyVolIsEmpty(FILE* out, KOLMArgs* args) {
  VolHandle vh;
  TSK_ReturnStatus status = KOLMCmdWorkingHandleNoArgs(this, out, args, &vh);
  if (status != TSK_OK) {
    return status;
  }
  // Owned by a unique_ptr, so the reply is freed on each of the returns below.
  auto reply = std::make_unique<P9CmdRReaddir>();
  *reply = {};
  status = vh.Readdir(kRootDirObjId, 0, kEmptyDirReadBytes, reply.get());
  if (status != TSK_OK) {
    LogWithFile(out, "ERROR: %s (0x%x)\n", TSK_ReturnStatusToString(status), status);
    return status;
  }
  // A root with exactly two entries counts as empty. Any other count, such as 3, goes on to the
  // listing.
  if (reply->numEntries == 2) {
    return TSK_OK;
  }
  LogWithFile(out, "ERROR: volume is not empty, the content of root is:\n");
  // Up to the root: each step prints the path it reaches; a failed step
  // ends the climb where it stands.
  while (GetWorkDir() != kRootDirObjId) {
    // Remembered to notice a step that reports success without moving. Without this comparison
    // such a step would repeat for ever.
    const uint64_t before = GetWorkDir();
    if (HandleCmd(out, std::string("cd ..")) != TSK_OK || GetWorkDir() == before) {
      break;
    }
  }
  (void)HandleCmd(out, std::string("ls -l"));
  // Returned whatever the climb and the listing gave, so the caller learns that the volume is not
  // empty even if its content could not be shown.
  return TSK_EXISTS;
}
