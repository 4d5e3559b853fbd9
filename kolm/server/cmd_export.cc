// export: writes the clone-difference archive of a child volume~snapshot
// against its parent into a new file of the working directory.
#include <cstdio>
#include <string>

#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_util.h"
#include "kolm/server/server.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/vol_lib.h"

namespace {

TSK_ReturnStatus ExportFailed(FILE* out, TSK_ReturnStatus status) {
  LogWithFile(out, "Failed to export snapshot: %s\n", TSK_ReturnStatusToString(status));
  return status;
}

}  // namespace

TSK_ReturnStatus KOLMServer::CmdExportSnapshot(FILE* out, KOLMArgs* args) {
  if (KOLMGetArgNonOptCount(args) != 1) {
    LogWithFile(out, "export takes the exo-clone filename as an argument.\n");
    return ExportFailed(out, TSK_BAD_PARAM);
  }
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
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
  LogWithFile(out, "Snapshot %s" KOLM_CMD_UUID_FMT "~%ld%s exported successfully.\n", "\033[32m",
              KOLM_CMD_UUID_ARGS(u), static_cast<long>(child.snapId), "\033[0m");
  return TSK_OK;
}
