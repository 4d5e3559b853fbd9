// Journal's record writing: a record opened (marking the journal dirty, the header block staged
// with the first piece when it can; in wrap mode perhaps wrapped to offset 0 after a marker),
// filled by Write or by Reserve/Filled, and committed with its footer, padding and data sync.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "kolm/platform/crc32.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/journal.h"
#include "kolm/storage/journal_internal.h"

namespace KOLMJournalNS {

namespace {

// A record's bytes are gathered in memory and written in pieces of at most this many
// blocks (one piece, with its data sync, for every record up to 8 MiB of 8 KiB blocks).
constexpr uint64_t kRecordBufferBlocks = 1024;

}  // namespace

TSK_ReturnStatus Journal::WriteRecordBuffer(bool last) {
  uint64_t length = bufferLength_;
  if (last) {
    length = RoundUp(bufferLength_, bs_);
    memset(recordBuffer_ + bufferLength_, 0, length - bufferLength_);
  }
  if (length == 0) {
    return TSK_OK;
  }
  // The record's last piece goes out as one batch of writes that complete only once on stable
  // storage (when the back end syncs at all): the write and its data sync in one operation.
  bool dsync = false;
  const TSK_ReturnStatus status =
      WriteArea(recordBuffer_, bufferStart_, length, last && syncWith_.empty(), &dsync);
  if (status == TSK_OK) {
    if (dsync && headerStaged_) {
      headerUnsynced_ = false;  // it went out in this piece
    }
    headerStaged_ = false;
    recordSynced_ = dsync;
    bufferStart_ += length;
    bufferLength_ = 0;
  }
  return status;
}

TSK_ReturnStatus Journal::AllocRecord(uint64_t payloadLength) {
  if (recordOpen_) {
    return TSK_BUSY;
  }
  const uint64_t length = payloadLength + kRecordOverhead;
  const uint64_t rounded = RoundUp(length, bs_);
  bool wraps = false;
  if (wrap_) {
    const TSK_ReturnStatus status = PlaceInRing(rounded, &wraps);
    if (status != TSK_OK) {
      return status;
    }
  } else if (rounded > usableSize_) {
    if (!physical_ && rounded < totalSize_) {
      // The caller empties the log right after this record.
      overSize_ = true;
    } else {
      Warning("JOURNAL: %s: %sLog: Failed to allocate record: recordLen %lu > journalSize %lu\n",
              KOLMUUIDToString(storeUUID_).c_str(), physical_ ? "P" : "L", rounded, totalSize_);
      return TSK_BAD_PARAM;
    }
  } else if (end_ + rounded > usableSize_) {
    return TSK_NO_SPACE;
  }
  const UpdateHeader& h = header_.GetUpdateHeader();
  // The first record of a clean journal marks it dirty. Its header block lies right before the
  // record's first block: it goes out with the record's first piece (and that piece's sync)
  // instead of as a write of its own. A record wrapped to offset 0 is not a cycle's first.
  const bool markDirty = h.dirty == 0 || headerRewrite_;
  const bool stageHeader =
      markDirty && !wraps && end_ == 0 && KOLMLogNumHdrBlks == 2 && header_.BlockSize() == bs_;
  if (markDirty && !stageHeader) {
    const TSK_ReturnStatus status =
        UpdateHeaderWith(h.logVersion, h.checkpointedLength, h.checkpointedChecksum, 1);
    if (status != TSK_OK) {
      AccumulateError(status, "AllocRecord");
      return status;
    }
    headerRewrite_ = false;
  }
  const uint64_t want = std::min(rounded, kRecordBufferBlocks * bs_) + (stageHeader ? bs_ : 0);
  if (recordBufferSize_ < want) {
    KOLMAlignedFree(recordBuffer_);
    recordBuffer_ = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(want)));
    recordBufferSize_ = want;
  }
  if (wraps) {
    // Once per lap, on its own: the record after it is then one batch at offset 0 as usual.
    if (!PastArea(end_)) {
      const TSK_ReturnStatus status = WriteWrapMarker();
      if (status != TSK_OK) {
        AccumulateError(status, "AllocRecord");
        return status;
      }
    }
    end_ = 0;
  }
  bufferStart_ = KOLMLogNumHdrBlks * bs_ + end_;
  bufferLength_ = 0;
  if (stageHeader) {
    const TSK_ReturnStatus status = header_.Stage(
        {h.logVersion, h.recVersion, h.checkpointedLength, h.checkpointedChecksum, 1},
        recordBuffer_);
    if (status != TSK_OK) {
      AccumulateError(status, "AllocRecord");
      return status;
    }
    headerUnsynced_ = true;
    headerStaged_ = true;
    headerRewrite_ = false;
    bufferStart_ -= bs_;
    bufferLength_ = bs_;
  }
  recordOpen_ = true;
  recordLength_ = length;
  bytesLeft_ = length;
  writeOffset_ = end_;
  runningChecksum_ = chain_;
  recordWriteStart_ = bufferStart_;
  RecordHeader rh;
  rh.magicNumber = kHeaderMagic;
  rh.payloadSize = length;
  EncodeRecordHeader(rh, recordBuffer_ + bufferLength_);
  bufferLength_ += RecordHeader::kSize;
  writeOffset_ += RecordHeader::kSize;
  bytesLeft_ -= RecordHeader::kSize;
  return TSK_OK;
}

TSK_ReturnStatus Journal::AppendToRecord(const void* data, uint64_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (bufferLength_ == recordBufferSize_) {
      const TSK_ReturnStatus status = WriteRecordBuffer(false);
      if (status != TSK_OK) {
        return status;
      }
    }
    const uint64_t piece = std::min(length, recordBufferSize_ - bufferLength_);
    memcpy(recordBuffer_ + bufferLength_, in, piece);
    bufferLength_ += piece;
    in += piece;
    length -= piece;
  }
  return TSK_OK;
}

TSK_ReturnStatus Journal::Write(const void* data, uint64_t length, uint64_t* bytesWritten) {
  if (bytesWritten != nullptr) {
    *bytesWritten = 0;
  }
  // The footer's bytes stay reserved.
  if (!recordOpen_ || length > bytesLeft_ - RecordFooter::kSize) {
    return TSK_NO_SPACE;
  }
  const TSK_ReturnStatus status = AppendToRecord(data, length);
  if (status != TSK_OK) {
    AccumulateError(status, "Write");
    return status;
  }
  writeOffset_ += length;
  bytesLeft_ -= length;
  runningChecksum_ = Crc32_Compute(data, length, runningChecksum_);
  if (bytesWritten != nullptr) {
    *bytesWritten = length;
  }
  return TSK_OK;
}

uint8_t* Journal::Reserve(uint64_t length) {
  if (!recordOpen_ || length > bytesLeft_ - RecordFooter::kSize ||
      bufferStart_ != recordWriteStart_ ||
      RoundUp(bufferLength_ + length + RecordFooter::kSize, bs_) > recordBufferSize_) {
    return nullptr;
  }
  uint8_t* room = recordBuffer_ + bufferLength_;
  bufferLength_ += length;
  writeOffset_ += length;
  bytesLeft_ -= length;
  return room;
}

void Journal::Filled(uint64_t length, uint32_t crc) {
  runningChecksum_ = static_cast<uint32_t>(
      crc32_combine_op(runningChecksum_, crc, crc32_combine_gen(static_cast<z_off_t>(length))));
}

TSK_ReturnStatus Journal::CommitRecord(uint64_t* endOffset) {
  if (!recordOpen_) {
    return TSK_BAD_PARAM;
  }
  RecordFooter footer;
  footer.magicNumber = kFooterMagic;
  footer.checksum = runningChecksum_;
  footer.recordLength = recordLength_ - kRecordOverhead;
  uint8_t bytes[RecordFooter::kSize];
  EncodeRecordFooter(footer, bytes);
  const uint64_t recordStart = KOLMLogNumHdrBlks * bs_ + end_;
  const uint64_t rounded = RoundUp(recordLength_, bs_);
  // The record's last piece goes out as one batch; then one data sync of its objects (and of
  // the header block when it changed since the last sync), before the commit counts.
  TSK_ReturnStatus status = AppendToRecord(bytes, sizeof(bytes));
  const bool onePiece = bufferStart_ == recordWriteStart_;
  if (status == TSK_OK) {
    status = WriteRecordBuffer(true);
  }
  if (status == TSK_OK && !syncWith_.empty()) {
    // One sync of each object for the record and the data it names.
    std::vector<KOLMObjHandleStruct*> handles = syncWith_;
    status = CollectHandles(recordStart, rounded, headerUnsynced_, &handles);
    for (size_t i = 0; status == TSK_OK && i < handles.size(); i++) {
      if (handles[i] != nullptr && handles[i]->owner != nullptr) {
        numSyncs_.fetch_add(1, std::memory_order_relaxed);
        status = handles[i]->owner->Sync(handles[i]);
      }
    }
    if (status == TSK_OK) {
      headerUnsynced_ = false;
    }
  } else if (status == TSK_OK) {
    // A record written in one synced piece needs a sync only for a changed header block.
    if (!onePiece || !recordSynced_) {
      status = SyncArea(recordStart, rounded);
    } else if (headerUnsynced_) {
      status = SyncArea(bs_, bs_);
    }
  }
  if (status == TSK_OK) {
    chain_ = runningChecksum_;
    end_ += rounded;
    if (endOffset != nullptr) {
      *endOffset = end_;
    }
  }
  recordOpen_ = false;
  syncWith_.clear();
  if (headerStaged_) {
    // The piece that held the dirty header never went out: the next record writes it.
    headerRewrite_ = true;
    headerStaged_ = false;
  }
  recordLength_ = 0;
  bytesLeft_ = 0;
  writeOffset_ = 0;
  runningChecksum_ = 0;
  bufferLength_ = 0;
  if (status != TSK_OK) {
    AccumulateError(status, "CommitRecord");
  }
  return status;
}

}  // namespace KOLMJournalNS
