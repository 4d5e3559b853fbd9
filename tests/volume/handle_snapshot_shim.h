// Snapshots and clones for the handle-level tests, taken as the handle's own
// members take them: a snapshot under the snapshot lock held exclusive, with
// the id after the server's highest one for the volume; a clone of a snapshot
// through a handle opened on it, under that snapshot's lock held exclusive,
// into a volume with a new random UUID. On fibers.
#pragma once

#include <cstdint>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"

// A snapshot of the handle's volume named `name`; *newId receives its id.
inline TSK_ReturnStatus TakeSnapshot(VolHandle& h, const std::string& name, uint64_t* newId) {
  KOLMVolContext* server = h.GetVolLib()->GetServer();
  h.WriteLock();
  const uint64_t id = server->GetHighestSnapId(h.Volume()) + 1;
  uint64_t inode = 0;
  const TSK_ReturnStatus status = KOLMVolume::SnapshotVolume(server, h.Volume(), h.SnapID(), name,
                                                             id, ZARNUUID{}, false, 0xffff, &inode);
  h.WriteUnlock();
  if (status == TSK_OK) {
    *newId = id;
  }
  return status;
}

// A new volume named `name`, a copy of snapshot `snapId` of `volume`; *newVolume
// receives its UUID.
inline TSK_ReturnStatus CloneSnapshot(VolLib* lib, const ZARNUUID& volume, uint64_t snapId,
                                      const std::string& name, ZARNUUID* newVolume) {
  KOLMVolLocator locator;
  locator.volUUID = volume;
  locator.snapId = static_cast<int64_t>(snapId);
  VolHandle h;
  TSK_ReturnStatus status = lib->Open(&locator, &h);
  if (status != TSK_OK) {
    return status;
  }
  KOLMUUIDGen(newVolume);
  h.WriteLock();
  status = KOLMVolume::CloneVolume(lib->GetServer(), volume, snapId, name, *newVolume);
  h.WriteUnlock();
  h.Close();
  return status;
}
