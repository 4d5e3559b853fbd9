// Key ranges of the volume and snapshot catalogue, half-open [start, end).
// Records of one volume sort by UUID (two little-endian words, bytes 0-7
// first), then the snapshot flag, then the id: the volume record {U, 0} first,
// then {U, s << 1 | 1} by id. Every range of a volume ends at {U, largest id
// << 1 | 1}, exclusive: before the next UUID's volume record, so it never
// reaches another volume's records, and, since the tree turns an end into its
// inclusive last key by stepping the id only (the flag kept), still over every
// snapshot record of U in the tree. The largest id is no snapshot's.
// Pure functions: thread-safe.
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/vol_snap_tree.h"

namespace KOLMVolSnapTreeNS {

// The UUID after `volume` in key order: the second word plus one, carrying
// into the first. TSK_BAD_PARAM for the all-ones UUID.
TSK_ReturnStatus NextVolumeUUID(const ZARNUUID& volume, ZARNUUID* next);

inline KOLMVolSnapTreeKey VolumeKey(const ZARNUUID& volume) {
  return KOLMVolSnapTreeKey::Make(volume, false, 0);
}
inline KOLMVolSnapTreeKey SnapshotKey(const ZARNUUID& volume, uint64_t snapId) {
  return KOLMVolSnapTreeKey::Make(volume, true, snapId);
}

// Every record of the volume: its own record and all its snapshots.
// TSK_BAD_PARAM for the all-ones UUID, as for the two below.
TSK_ReturnStatus VolumeRange(const ZARNUUID& volume, KOLMVolSnapTreeKey* start,
                             KOLMVolSnapTreeKey* end);
// The volume's snapshot records only.
TSK_ReturnStatus SnapshotsRange(const ZARNUUID& volume, KOLMVolSnapTreeKey* start,
                                KOLMVolSnapTreeKey* end);
// Exactly the record of snapshot s. TSK_BAD_PARAM for the largest id.
TSK_ReturnStatus SnapshotRange(const ZARNUUID& volume, uint64_t snapId, KOLMVolSnapTreeKey* start,
                               KOLMVolSnapTreeKey* end);

}  // namespace KOLMVolSnapTreeNS
