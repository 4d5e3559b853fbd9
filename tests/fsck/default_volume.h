// What the format command does after a format, for tests that want a store
// as the command leaves it: the volume "default" and the management
// volume's link "volumes/default" to its live snapshot.
//
//   ZARNUUID volume;
//   OnFiber([&] { ASSERT_EQ(fscktest::CreateDefaultVolume(server(), &volume), TSK_OK); });
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume.h"

namespace fscktest {

// The volume "default" and volumes/default -> "<uuid>/default"; *volume
// its UUID (zero unless the volume was made).
// REQUIRES: called inside a fiber, on a formatted server.
inline TSK_ReturnStatus CreateDefaultVolume(KOLMVolContext* server, ZARNUUID* volume) {
  KOLMVolumeConfig config;
  config.name = "default";
  uint64_t inode = 0;
  TSK_ReturnStatus status = KOLMVolume::CreateVolume(server, config, volume, &inode);
  if (status == TSK_OK) {
    status = KOLMVolume::AddDefaultSymlink(server, *volume);
  }
  return status;
}

}  // namespace fscktest
