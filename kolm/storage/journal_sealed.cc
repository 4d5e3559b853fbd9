// Journal's sealed records: a record ended in memory and handed to the caller, who writes and
// syncs it (possibly on another fiber, several in flight) while the next record is built.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kolm/runtime/memory.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/journal.h"
#include "kolm/storage/journal_internal.h"

namespace KOLMJournalNS {

bool Journal::CanSeal() const {
  return recordOpen_ && bufferStart_ == recordWriteStart_ &&
         RoundUp(bufferLength_ + RecordFooter::kSize, bs_) <= recordBufferSize_;
}

TSK_ReturnStatus Journal::SealRecord(SealedRecord* out) {
  if (!CanSeal()) {
    return TSK_BAD_PARAM;
  }
  RecordFooter footer;
  footer.magicNumber = kFooterMagic;
  footer.checksum = runningChecksum_;
  footer.recordLength = recordLength_ - kRecordOverhead;
  EncodeRecordFooter(footer, recordBuffer_ + bufferLength_);
  bufferLength_ += RecordFooter::kSize;
  const uint64_t length = RoundUp(bufferLength_, bs_);
  memset(recordBuffer_ + bufferLength_, 0, length - bufferLength_);
  const uint64_t rounded = RoundUp(recordLength_, bs_);
  *out = SealedRecord();
  out->buffer = recordBuffer_;
  out->capacity = recordBufferSize_;
  out->position = bufferStart_;
  out->length = length;
  out->recordStart = KOLMLogNumHdrBlks * bs_ + end_;
  // A staged header goes out with the record; block 1 written since the last sync is synced
  // after the record's write.
  out->syncHeader = headerUnsynced_ && !headerStaged_;
  headerUnsynced_ = false;
  headerStaged_ = false;
  chain_ = runningChecksum_;
  end_ += rounded;
  out->end = end_;
  recordBuffer_ = nullptr;
  recordBufferSize_ = 0;
  if (!spareBuffers_.empty()) {
    recordBuffer_ = spareBuffers_.back().first;
    recordBufferSize_ = spareBuffers_.back().second;
    spareBuffers_.pop_back();
  }
  recordOpen_ = false;
  recordLength_ = 0;
  bytesLeft_ = 0;
  writeOffset_ = 0;
  runningChecksum_ = 0;
  bufferLength_ = 0;
  return TSK_OK;
}

TSK_ReturnStatus Journal::WriteSealed(const SealedRecord& record, bool sync, bool lone) {
  bool synced = false;
  TSK_ReturnStatus status =
      WriteArea(record.buffer, record.position, record.length, sync, &synced, lone);
  if (status == TSK_OK && sync && (!synced || record.syncHeader)) {
    // Not synced by its own writes (or block 1 changed apart from it): one sync of the objects.
    status = synced ? SyncObjects(bs_, bs_, false)
                    : SyncObjects(record.recordStart,
                                  record.position + record.length - record.recordStart,
                                  record.syncHeader);
  }
  if (status != TSK_OK) {
    AccumulateError(status, "CommitRecord");
  }
  return status;
}

TSK_ReturnStatus Journal::SyncSealed(const SealedRecord& first, const SealedRecord& last,
                                     bool header) {
  TSK_ReturnStatus status = TSK_OK;
  if (last.position >= first.position) {
    status = SyncObjects(first.position, last.position + last.length - first.position, header);
  } else {
    // The records wrapped to the area's start in between: the objects of both stretches.
    const uint64_t start = std::min(KOLMLogNumHdrBlks * bs_, last.position);
    std::vector<KOLMObjHandleStruct*> handles;
    status = CollectHandles(first.position, totalSize_ - first.position, header, &handles);
    if (status == TSK_OK) {
      status = CollectHandles(start, last.position + last.length - start, false, &handles);
    }
    if (status == TSK_OK) {
      status = SyncHandles(handles, false);
    }
  }
  if (status != TSK_OK) {
    AccumulateError(status, "CommitRecord");
  }
  return status;
}

bool Journal::SyncedWritesOverlap() const {
  KOLMRawChunk* raw = nullptr;
  uint64_t rawOffset = 0;
  uint64_t rawLength = 0;
  if (chunk_ == nullptr ||
      chunk_->Map(KOLMLogNumHdrBlks * bs_, bs_, &raw, &rawOffset, &rawLength) != TSK_OK ||
      raw == nullptr) {
    return false;
  }
  const KOLMObjStoreBackend::Backend* be = raw->GetHandle()->owner;
  return be != nullptr && be->SyncsWrites() && be->SyncedWritesOverlap();
}

void Journal::ReleaseSealed(SealedRecord* record) {
  if (record->buffer == nullptr) {
    return;
  }
  // As many as a log keeps sealed records in flight: a buffer freed and taken again from the
  // allocator faults in page by page while the next record is copied into it.
  constexpr size_t kMaxSpares = 8;
  if (spareBuffers_.size() < kMaxSpares) {
    spareBuffers_.emplace_back(record->buffer, record->capacity);
  } else {
    KOLMAlignedFree(record->buffer);
  }
  record->buffer = nullptr;
  record->capacity = 0;
}

}  // namespace KOLMJournalNS
