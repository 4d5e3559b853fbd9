#include "kolm/logical/vol_snap_ranges.h"

namespace KOLMVolSnapTreeNS {

namespace {

// The end of a volume's records for the caches and the tree alike: in key
// order it lies before the next UUID's volume record, and the tree's
// inclusive last key (one id less, the flag kept) is still a snapshot record
// of this volume. The id it leaves out means "no snapshot" and is never a
// snapshot's.
KOLMVolSnapTreeKey LastSnapshotBound(const ZARNUUID& volume) {
  return SnapshotKey(volume, KOLMVolSnapTreeKey::kMaxSnapId);
}

}  // namespace

TSK_ReturnStatus NextVolumeUUID(const ZARNUUID& volume, ZARNUUID* next) {
  if (volume.words[0] == UINT64_MAX && volume.words[1] == UINT64_MAX) {
    return TSK_BAD_PARAM;
  }
  *next = volume;
  if (++next->words[1] == 0) {
    next->words[0]++;
  }
  return TSK_OK;
}

namespace {

// [first, the volume's last snapshot bound). The all-ones UUID, whose range
// has no successor volume to stop before, is refused.
TSK_ReturnStatus RangeFrom(const ZARNUUID& volume, const KOLMVolSnapTreeKey& first,
                           KOLMVolSnapTreeKey* start, KOLMVolSnapTreeKey* end) {
  ZARNUUID next;
  const TSK_ReturnStatus status = NextVolumeUUID(volume, &next);
  if (status != TSK_OK) {
    return status;
  }
  *start = first;
  *end = LastSnapshotBound(volume);
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus VolumeRange(const ZARNUUID& volume, KOLMVolSnapTreeKey* start,
                             KOLMVolSnapTreeKey* end) {
  return RangeFrom(volume, VolumeKey(volume), start, end);
}

TSK_ReturnStatus SnapshotsRange(const ZARNUUID& volume, KOLMVolSnapTreeKey* start,
                                KOLMVolSnapTreeKey* end) {
  return RangeFrom(volume, SnapshotKey(volume, 0), start, end);
}

TSK_ReturnStatus SnapshotRange(const ZARNUUID& volume, uint64_t snapId, KOLMVolSnapTreeKey* start,
                               KOLMVolSnapTreeKey* end) {
  if (snapId >= KOLMVolSnapTreeKey::kMaxSnapId) {
    return TSK_BAD_PARAM;
  }
  *start = SnapshotKey(volume, snapId);
  *end = SnapshotKey(volume, snapId + 1);
  return TSK_OK;
}

}  // namespace KOLMVolSnapTreeNS
