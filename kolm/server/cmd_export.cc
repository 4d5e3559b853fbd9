// export: writes the clone-difference archive of a child volume~snapshot
// against its parent into a new file of the working directory; import:
// applies such a file of the working directory to a volume~snapshot.
#include <cstdio>
#include <string>

#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_util.h"
#include "kolm/server/server.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/vol_lib.h"

namespace {

// Prints the closing failure line of an export and hands the same status back, so that a caller
// can report and return in one statement. A usage error therefore prints two lines: its own
// explanation, then this one.
TSK_ReturnStatus ExportFailed(FILE* out, TSK_ReturnStatus status) {
  LogWithFile(out, "Failed to export snapshot: %s\n", TSK_ReturnStatusToString(status));
  return status;
}

// The counterpart for import, which also names the file. The name is still empty when the command
// was given the wrong number of arguments.
TSK_ReturnStatus ImportFailed(FILE* out, const std::string& name, TSK_ReturnStatus status) {
  LogWithFile(out, "Failed to import file %s into snapshot: %s\n", name.c_str(),
              TSK_ReturnStatusToString(status));
  return status;
}

}  // namespace

// Runs as a chain in which a step is taken only while the status is still TSK_OK, so the first
// failure is the one reported and nothing is written unless all the arguments were good.
TSK_ReturnStatus KOLMServer::CmdExportSnapshot(FILE* out, KOLMArgs* args) {
  if (KOLMGetArgNonOptCount(args) != 1) {
    LogWithFile(out, "export takes the exo-clone filename as an argument.\n");
    return ExportFailed(out, TSK_BAD_PARAM);
  }
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
  // The archive is created by name in the working directory, so a path such as "a/b" is refused
  // instead of being taken as a name.
  if (name.find('/') != std::string::npos) {
    LogWithFile(out, "Can only export to a file at current directory\n");
    return ExportFailed(out, TSK_BAD_PARAM);
  }
  KOLMSnapshotCacheKey parent;
  KOLMSnapshotCacheKey child;
  TSK_ReturnStatus status = KOLMGetOptVolSnap(this, args, out, "parent", &parent);
  if (status == TSK_OK) {
    status = KOLMGetOptVolSnap(this, args, out, "child", &child);
  }
  // Leftover arguments can be judged only once both snapshots have been read. A misspelt option
  // stops the command here, before a file is made.
  if (status == TSK_OK && KOLMHasExtraArgs(args)) {
    status = TSK_BAD_PARAM;
  }
  VolHandle vh;
  if (status == TSK_OK) {
    status = CmdWorkingHandle(out, &vh);
  }
  if (status == TSK_OK) {
    status = vh.ExportSnapshot(GetWorkDir(), name.c_str(), parent, child);
  }
  if (status != TSK_OK) {
    return ExportFailed(out, status);
  }
  const KOLMCmdUUIDBytes u(child.volume);
  // The two escape sequences are the ANSI codes for green text and for resetting the colour; they
  // frame the volume and snapshot number.
  LogWithFile(out, "Snapshot %s" KOLM_CMD_UUID_FMT "~%ld%s exported successfully.\n", "\033[32m",
              KOLM_CMD_UUID_ARGS(u), static_cast<long>(child.snapId), "\033[0m");
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CmdImportExoClone(FILE* out, KOLMArgs* args) {
  // Declared ahead of the argument check because the failure report needs a name even then.
  std::string name;
  if (KOLMGetArgNonOptCount(args) != 1) {
    LogWithFile(out, "import takes the exo-clone filename as an argument.\n");
    return ImportFailed(out, name, TSK_BAD_PARAM);
  }
  KOLMGetArgStr(args, 0, "", &name);
  KOLMSnapshotCacheKey target;
  TSK_ReturnStatus status = KOLMGetOptVolSnap(this, args, out, "", &target);
  if (status == TSK_OK && KOLMHasExtraArgs(args)) {
    status = TSK_BAD_PARAM;
  }
  VolHandle vh;
  if (status == TSK_OK) {
    status = CmdWorkingHandle(out, &vh);
  }
  uint64_t objId = 0;
  if (status == TSK_OK) {
    uint32_t qidType = 0;
    // The import call takes an object id, not a name, so the file is looked up in the working
    // directory first. The qid type is filled in by the lookup but not used.
    status = vh.Lookup(GetWorkDir(), name.c_str(), ZARNUUID{}, false, 0xffff, &objId, &qidType);
    if (status != TSK_OK) {
      LogWithFile(out, "Invalid file '%s'\n", name.c_str());
    }
  }
  if (status == TSK_OK) {
    status = vh.ImportExoClone(objId, target);
  }
  if (status != TSK_OK) {
    return ImportFailed(out, name, status);
  }
  const KOLMCmdUUIDBytes u(target.volume);
  LogWithFile(out, "Imported %s into Snapshot %s" KOLM_CMD_UUID_FMT "~%ld%s successfully.\n",
              name.c_str(), "\033[32m", KOLM_CMD_UUID_ARGS(u), static_cast<long>(target.snapId),
              "\033[0m");
  return TSK_OK;
}
