// The commands that move and show the working volume~snapshot and directory
// (cd, pwd, setvolume, setsnapshot), and the volume~snapshot option trio.
#include <string>
#include <vector>

#include "kolm/fs/mgmt_vol.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_util.h"
#include "kolm/server/server.h"
#include "kolm/volume/volume.h"

namespace {

// The largest signed 64-bit value, used as the default that shows a snapshot option was not given.
// An id equal to it can therefore not be told from a missing one.
constexpr uint64_t kNoSnapId = 0x7fffffffffffffffull;

// No separator is added because each element carries its own trailing slash: "/", "a/" and "b/"
// give "/a/b/".
std::string JoinPath(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& element : path) {
    text += element;
  }
  return text;
}

}  // namespace

// The prefix selects one family of options: "src" reads srcVol, srcSnap and srcVolSnap. The key
// may be partly written when the call fails, since snapId is filled in before anything is checked,
// so use it only after TSK_OK.
TSK_ReturnStatus KOLMGetOptVolSnap(KOLMServer* server, KOLMArgs* args, FILE* out,
                                   const std::string& prefix, KOLMSnapshotCacheKey* key) {
  const std::string volName = prefix + "Vol";
  const std::string snapName = prefix + "Snap";
  const std::string volSnapName = prefix + "VolSnap";
  std::string vol;
  std::string volSnap;
  KOLMGetOptStr(args, volName, "", &vol);
  KOLMGetOptUInt64(args, snapName, kNoSnapId, &key->snapId);
  KOLMGetOptStr(args, volSnapName, "", &volSnap);
  // The combined form wins: when it is present, a separate volume is ignored and the snapId read
  // above is overwritten.
  if (!volSnap.empty()) {
    KOLMVolLocator locator;
    const TSK_ReturnStatus status = locator.ParseFromAname(volSnap);
    if (status != TSK_OK) {
      LogWithFile(out, "Failed to parse vol~snap: '%s': %s\n", volSnap.c_str(),
                  TSK_ReturnStatusToString(status));
      return TSK_BAD_PARAM;
    }
    // The default and management locators are both stored as an empty UUID; just the other kinds
    // pass on the UUID that was parsed.
    key->volume = locator.isDefault || locator.isManagement ? ZARNUUID{} : locator.volUUID;
    key->snapId = static_cast<uint64_t>(locator.snapId);
    return TSK_OK;
  }
  // The snapshot is compared with the marker and not with 0, so an explicit 0 counts as given. A
  // volume without a snapshot, or the reverse, ends in the usage message below.
  if (!vol.empty() && key->snapId != kNoSnapId) {
    const TSK_ReturnStatus status = KOLMVolume::FindVolume(server, vol, &key->volume);
    if (status != TSK_OK) {
      LogWithFile(out, "Couldn't find volume '%s': %s\n", vol.c_str(),
                  TSK_ReturnStatusToString(status));
    }
    return status;
  }
  LogWithFile(out,
              "Either -%s (vol~snap) or both -%s (volume) and -%s (snapshot) need to be set.\n",
              volSnapName.c_str(), volName.c_str(), snapName.c_str());
  return TSK_BAD_PARAM;
}

// Looks the name up in the working directory and checks that it is a directory before anything is
// stored. A failure at any of these steps leaves the working directory as it was.
TSK_ReturnStatus KOLMServer::CmdChangeDir(FILE* out, KOLMArgs* args) {
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
  VolHandle vh;
  TSK_ReturnStatus status = KOLMCmdWorkingHandleNoArgs(this, out, args, &vh);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t objId = 0;
  status = KOLMCmdLookupName(vh, GetWorkDir(), name, &objId);
  if (status != TSK_OK) {
    return status;
  }
  P9ObjectAttr attr{};
  KOLMObjType type = KOLM_OBJ_FILE;
  uint64_t inode = 0;
  status = vh.GetAttr(objId, &attr, &type, &inode);
  if (status != TSK_OK) {
    return status;
  }
  if (type != KOLM_OBJ_DIR) {
    return TSK_BAD_PARAM;
  }
  // A copy is edited, then stored together with the object id, so the printed path and the
  // directory in use change as a pair. From "/a/b/", ".." gives "/a/", "." leaves the path alone
  // and "c" gives "/a/b/c/".
  std::vector<std::string> path = GetWorkPath();
  if (name == "..") {
    // The root is its own parent and keeps its "/".
    if (path.size() > 1) {
      path.pop_back();
    }
  } else if (name != ".") {
    path.push_back(name + "/");
  }
  SetWorkDir(objId, path);
  LogWithFile(out, "%s\n", JoinPath(path).c_str());
  return TSK_OK;
}

// Not a pure query: with no working volume yet, it first selects the default one, and that choice
// stays in force for later commands.
TSK_ReturnStatus KOLMServer::CmdCurWorkDir(FILE* out, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  if (GetCurrentVolume().volume.IsNone()) {
    LogWithFile(out, "No pwd yet.  Set to the default snapshot of the first volume\n");
    const TSK_ReturnStatus status = SetDefaultWorkDir(out);
    if (status != TSK_OK) {
      return status;
    }
  }
  // Read again because the default may just have been set. That call can succeed and still leave
  // no volume, hence the second test.
  const CurrentVolume current = GetCurrentVolume();
  if (current.volume.IsNone()) {
    LogWithFile(out, "No working volume.\n");
    return TSK_NOT_FOUND;
  }
  const KOLMCmdUUIDBytes u(current.volume);
  LogWithFile(out, "Current working directory:\n");
  LogWithFile(out, "  - volume~snap: %s" KOLM_CMD_UUID_FMT "~%ld%s\n", kKOLMCmdGreen,
              KOLM_CMD_UUID_ARGS(u), static_cast<long>(current.snapId), kKOLMCmdNormal);
  LogWithFile(out, "  - objId: %lu\n", static_cast<unsigned long>(GetWorkDir()));
  LogWithFile(out, "  - path: \"%s\"\n", JoinPath(GetWorkPath()).c_str());
  return TSK_OK;
}

// Either form only fills in the locator; the switch itself is left to ChangeVolume, so a bad name
// or argument leaves the working volume alone.
TSK_ReturnStatus KOLMServer::CmdSetVolumeUUID(FILE* out, KOLMArgs* args) {
  const uint64_t positional = KOLMGetArgNonOptCount(args);
  std::string name;
  KOLMGetOptStr(args, "n", "", &name);
  KOLMVolLocator locator;
  if (!name.empty()) {
    if (KOLMHasExtraArgs(args)) {
      return TSK_BAD_PARAM;
    }
    const TSK_ReturnStatus status = KOLMVolume::FindVolume(this, name, &locator.volUUID);
    if (status != TSK_OK) {
      return status;
    }
    // A volume chosen by name is entered at its live state; a particular snapshot needs the
    // vol~snap form.
    locator.snapId = 0;
  } else {
    if (positional != 1) {
      LogWithFile(out, "setvolume takes 1 argument.\n");
      return TSK_BAD_PARAM;
    }
    std::string aname;
    KOLMGetArgStr(args, 0, "", &aname);
    if (KOLMHasExtraArgs(args)) {
      return TSK_BAD_PARAM;
    }
    const TSK_ReturnStatus status = locator.ParseFromAname(aname);
    if (status != TSK_OK) {
      LogWithFile(out, "Failed to parse aname '%s': %s\n", aname.c_str(),
                  TSK_ReturnStatusToString(status));
      return TSK_BAD_PARAM;
    }
  }
  return ChangeVolume(out, locator);
}

TSK_ReturnStatus KOLMServer::CmdSetSnapshotID(FILE* out, KOLMArgs* args) {
  if (KOLMGetArgSize(args) != 2) {
    LogWithFile(out, "setsnapshot only takes 1 argument: either \"-n\" or \"-id\".\n");
    return TSK_BAD_PARAM;
  }
  const CurrentVolume current = GetCurrentVolume();
  if (current.volume.IsNone()) {
    LogWithFile(out, "No working volume.\n");
    return TSK_NOT_FOUND;
  }
  KOLMVolLocator locator;
  // The volume stays the current one, so only the snapshot part of the locator differs between the
  // two options.
  locator.volUUID = current.volume;
  std::string name;
  KOLMGetOptStr(args, "n", "", &name);
  uint64_t snapId = 0;
  if (!name.empty()) {
    const TSK_ReturnStatus status =
        KOLMMgmtVol::GetSnapshotId(this, current.volume, name.c_str(), &snapId);
    if (status != TSK_OK) {
      const KOLMCmdUUIDBytes u(current.volume);
      LogWithFile(out, "Couldn't find snapshot '%s' of volume: " KOLM_CMD_UUID_FMT ": %s\n",
                  name.c_str(), KOLM_CMD_UUID_ARGS(u), TSK_ReturnStatusToString(status));
      return status;
    }
    locator.snapId = static_cast<int64_t>(snapId);
    LogWithFile(out, "Snapshot %s is '%s'.\n", locator.String(false).c_str(), name.c_str());
  } else {
    KOLMGetOptUInt64(args, "id", kNoSnapId, &snapId);
    // The marker is still there when -id was not given, so this catches the case where neither
    // option supplied a value.
    if (snapId == kNoSnapId) {
      LogWithFile(out, "Invalid snapshot Id\n.");
      return TSK_BAD_PARAM;
    }
    locator.snapId = static_cast<int64_t>(snapId);
    LogWithFile(out, "Set snapshot %s.\n", locator.String(false).c_str());
  }
  // Applies to ids found by name as well. It also stops values with the top bit set, such as
  // 0x8000000000000000, which turn negative in the locator's signed field.
  if (snapId >= kNoSnapId) {
    LogWithFile(out, "Invalid snapshot Id\n.");
    return TSK_BAD_PARAM;
  }
  return ChangeVolume(out, locator);
}
