// Journal's wrap mode: the data area as a ring from the checkpoint to the end, the room a
// record finds there, and the wrap marker that sends a reader back to log offset 0.
#include "kolm/platform/log.h"
#include "kolm/storage/journal.h"
#include "kolm/storage/journal_internal.h"

namespace KOLMJournalNS {

uint64_t Journal::LiveBytes() const {
  const uint64_t checkpoint = header_.GetUpdateHeader().checkpointedLength;
  return end_ >= checkpoint ? end_ - checkpoint : AreaSize() - checkpoint + end_;
}

TSK_ReturnStatus Journal::PlaceInRing(uint64_t rounded, bool* wraps) const {
  *wraps = false;
  const uint64_t area = AreaSize();
  // The owner bounds its records (and how much of the ring they take); one block always stays
  // free, so that an end at the checkpoint means an empty ring.
  if (rounded + bs_ > area) {
    Warning("JOURNAL: %s: %sLog: Failed to allocate record: recordLen %lu > ring %lu\n",
            KOLMUUIDToString(storeUUID_).c_str(), physical_ ? "P" : "L", rounded, area);
    return TSK_BAD_PARAM;
  }
  const uint64_t checkpoint = header_.GetUpdateHeader().checkpointedLength;
  if (end_ < checkpoint) {
    // Wrapped: the free room lies between the end and the checkpoint.
    return end_ + rounded < checkpoint ? TSK_OK : TSK_NO_SPACE;
  }
  // The area's end is offset 0 of the next lap: with the checkpoint there it is taken.
  if (end_ + rounded < area || (end_ + rounded == area && checkpoint != 0)) {
    return TSK_OK;
  }
  if (rounded < checkpoint) {
    *wraps = true;
    return TSK_OK;
  }
  return TSK_NO_SPACE;
}

TSK_ReturnStatus Journal::WriteWrapMarker() {
  uint32_t checksum = 0;
  EncodeWrapMarker(end_, chain_, bs_, recordBuffer_, &checksum);
  const uint64_t position = KOLMLogNumHdrBlks * bs_ + end_;
  // Durable before any record at offset 0 can count: a replay that finds no marker here ends
  // here, and would lose that record.
  bool synced = false;
  TSK_ReturnStatus status = WriteArea(recordBuffer_, position, bs_, true, &synced);
  if (status == TSK_OK && !synced) {
    status = SyncObjects(position, bs_, false);
  }
  if (status == TSK_OK) {
    chain_ = checksum;
  }
  return status;
}

}  // namespace KOLMJournalNS
