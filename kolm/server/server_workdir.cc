// The working volume of the server's text commands: changing it, making the
// default volume the working one, and closing it.

#include <string>
#include <utility>

#include "kolm/runtime/log_setup.h"
#include "kolm/server/server.h"
#include "kolm/volume/volume.h"

TSK_ReturnStatus KOLMServer::CloseVolume() {
  ReplaceWorkingState({}, {ZARNUUID{}, kNoWorkSnapId}, kWorkRootDir, {});
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::ChangeVolume(FILE* out, KOLMVolLocator locator) {
  VolLib* lib = GetVolLib();
  VolHandle handle;
  const TSK_ReturnStatus status = lib != nullptr ? lib->Open(&locator, &handle) : TSK_INVALID_STATE;
  if (status != TSK_OK) {
    LogWithFile(out, "error: Failed to open volume '%s': %s\n", locator.String(false).c_str(),
                TSK_ReturnStatusToString(status));
    return status;
  }
  // The open resolved the locator: "default" named its volume, a snapshot
  // not given became the live one.
  (void)CloseVolume();
  ReplaceWorkingState(std::move(handle),
                      {locator.volUUID, static_cast<uint64_t>(locator.snapId)}, kWorkRootDir,
                      {"/"});
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::SetDefaultWorkDir(FILE* out) {
  ZARNUUID volume;
  uint64_t snapId = 0;
  const TSK_ReturnStatus status = KOLMVolume::GetDefault(this, &volume, &snapId);
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    return status;
  }
  if (volume.IsNone()) {
    LogWithFile(out, "No volume found.\n");
    return TSK_OK;
  }
  KOLMVolLocator locator;
  locator.rootUUID = uuid_;
  locator.volUUID = volume;
  locator.snapId = 0;
  return ChangeVolume(out, locator);
}
