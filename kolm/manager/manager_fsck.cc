// The manager's "fsck": the consistency check of one store's server, of all
// its volumes, one volume, or one snapshot, with repairs on -needsFix.
#include <sstream>
#include <string>

#include "kolm/fsck/fsck.h"
#include "kolm/manager/controller.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/trees/vol_snap_tree.h"

// Finds the server of the store given by -vol, or of the default store, and runs the check on it.
// The lookup comes with a reference, so once it has succeeded, bad options set `status` instead of
// returning, and all paths meet at the DecRefCount at the end.
TSK_ReturnStatus KOLMManager::CmdFsck(FILE* out, KOLMArgs* args) {
  const bool lowerLayeredBE = KOLMGetOpt(args, "lowerLayeredBE");
  const bool needsFix = KOLMGetOpt(args, "needsFix");
  ZARNUUID store;
  if (KOLMGetOptUUID(args, "vol", ZARNUUID(), &store) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  if (store.IsNone()) {
    const TSK_ReturnStatus found = DefaultStore(out, &store);
    if (found != TSK_OK) {
      return found;
    }
  }
  const KOLMUUIDText storeText(store);
  Log("MNGR: Fsck UUID: %s\n", storeText.text);
  KOLMServer* server = controller->FindServer(store, lowerLayeredBE);
  if (server == nullptr) {
    LogWithFile(out, "RootMCS %s not found\n", storeText.text);
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus status = TSK_OK;
  ZARNUUID volume;
  // The largest id doubles as "no snapshot chosen", which is why the test below can tell whether
  // -snap named one.
  uint64_t snapId = KOLMVolSnapTreeKey::kMaxSnapId;
  if (KOLMGetOptUUID(args, "subvol", ZARNUUID(), &volume) != TSK_OK) {
    status = TSK_BAD_PARAM;
  } else {
    KOLMGetOptUInt64(args, "snap", KOLMVolSnapTreeKey::kMaxSnapId, &snapId);
    // A snapshot id means something only within a volume, so it is refused without -subvol. With
    // both given, -snap 5 is passed to the check as 5 << 1 | 1 = 11.
    if (snapId != KOLMVolSnapTreeKey::kMaxSnapId && volume.IsNone()) {
      LogWithFile(out, "Need to specify volume UUID along with snapshot id\n");
      status = TSK_BAD_PARAM;
    } else if (snapId > KOLMVolSnapTreeKey::kMaxSnapId || KOLMHasExtraArgs(args)) {
      status = TSK_BAD_PARAM;
    }
  }
  if (status == TSK_OK) {
    std::ostringstream text;
    KOLMFsckNS::Params params;
    params.server = server;
    params.volUUID = volume;
    // Bit 0 names a snapshot; the largest id with it is every snapshot.
    params.snap = snapId << 1 | 1;
    params.needsFix = needsFix;
    params.out = &text;
    status = KOLMFsck(&params);
    // Printed whatever the check returned, so findings gathered before a failure are shown too.
    LogWithFile(out, "%s\n", text.str().c_str());
  }
  server->DecRefCount();
  return status;
}
