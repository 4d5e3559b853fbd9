// Journal's life: opening (formatting, or replaying a dirty journal and truncating it), the
// update header's checkpoint and truncation, closing, and the first error observed.
#include "kolm/storage/journal.h"

#include <string>

#include "kolm/platform/log.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/journal_internal.h"
#include "kolm/storage/store_context.h"

namespace KOLMJournalNS {

TSK_ReturnStatus Journal::Init(KOLMStoreContext* server, const ZARNUUID& storeUUID,
                               KOLMChunkIdentity identity, bool format, const RecoveryFn& recover) {
  storeUUID_ = storeUUID;
  const std::string uuid = KOLMUUIDToString(storeUUID);
  KOLMChunk* chunk = nullptr;
  TSK_ReturnStatus status;
  if (identity == KOLMPLogIdentity) {
    physical_ = true;
    status = KOLMFindChunkInBootstrap(server, storeUUID, identity, &chunk);
  } else {
    // The logical log lives in a concat chunk of the root store.
    physical_ = false;
    status = KOLMFindChunk(server->RootStore(), server, storeUUID, identity.category,
                           identity.type, &chunk);
  }
  if (status != TSK_OK) {
    return status;
  }
  chunk_ = chunk;
  bs_ = MetaBlockSize(server);
  const uint64_t maxBlocks = physical_ ? KOLMDefaultMaxNumPLogBlocks : KOLMDefaultMaxNumLLogBlocks;
  totalSize_ = (KOLMLogNumHdrBlks + maxBlocks) * bs_;
  usableSize_ =
      physical_ ? maxBlocks * bs_ : KOLMDefaultLLogUsableNumBytes - KOLMLogNumHdrBlks * bs_;
  reader_.Init(chunk_, totalSize_);
  header_.Init(server, identity, chunk_);
  end_ = 0;
  chain_ = 0;
  headerStaged_ = false;
  headerRewrite_ = false;

  if (format) {
    Log("JOURNAL: %s: Formatting first-time-opened journal: size: %lu, usable: %lu\n", uuid.c_str(),
        totalSize_, usableSize_);
    status = header_.Format();
    if (status == TSK_OK) {
      // A store is not used before its journal would survive a power loss.
      status = SyncArea(0, totalSize_);
    }
  } else {
    status = header_.Read();
    if (status == TSK_OK && !header_.IsUpdateHeaderValid()) {
      status = TSK_FAILURE;
    }
    if (status == TSK_OK) {
      const UpdateHeader& h = header_.GetUpdateHeader();
      end_ = h.checkpointedLength;
      chain_ = h.checkpointedChecksum;
      if (h.dirty != 0) {
        Log("JOURNAL: %s: %s: recovering journal -- off=%lu v=%lu/%lu\n", uuid.c_str(), Name(),
            h.checkpointedLength, h.logVersion, h.recVersion);
        status = ReplayRecords(Name(), recover);
        if (status == TSK_OK) {
          Log("JOURNAL: %s: %s: truncating journal\n", uuid.c_str(), Name());
          status = Truncate();
        }
      } else if (h.checkpointedLength != 0) {
        Log("JOURNAL: %s: Journal is marked clean but the length is non-zero\n", uuid.c_str());
        status = TSK_FAILURE;
      }
    }
  }
  if (status != TSK_OK) {
    chunk_ = nullptr;
    AccumulateError(status);
    Log("JOURNAL: %s: %s: init failed: %s\n", uuid.c_str(), Name(),
        TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus Journal::UpdateHeaderWith(uint64_t logVersion, uint64_t checkpointedLength,
                                           uint32_t checkpointedChecksum, uint8_t dirty) {
  const UpdateHeader& h = header_.GetUpdateHeader();
  headerUnsynced_ = true;
  return header_.Update(
      {logVersion, h.recVersion, checkpointedLength, checkpointedChecksum, dirty});
}

Journal::~Journal() {
  KOLMAlignedFree(recordBuffer_);
  for (auto& spare : spareBuffers_) {
    KOLMAlignedFree(spare.first);
  }
}

TSK_ReturnStatus Journal::UpdateCheckpointedRegion(uint64_t offset) {
  if (wrap_) {
    // Offsets repeat lap after lap, and only the end's chain value is known here.
    return offset == end_ ? UpdateCheckpointedRegion(Mark()) : TSK_BAD_PARAM;
  }
  if (offset > end_) {
    return TSK_BAD_PARAM;
  }
  const UpdateHeader& h = header_.GetUpdateHeader();
  if (offset < h.checkpointedLength) {
    return TSK_OK;
  }
  const TSK_ReturnStatus status = UpdateHeaderWith(h.logVersion, offset, chain_, h.dirty);
  if (status != TSK_OK) {
    AccumulateError(status, "UpdateCheckpointedRegion");
  }
  return status;
}

TSK_ReturnStatus Journal::UpdateCheckpointedRegion(const JournalMark& mark) {
  const UpdateHeader& h = header_.GetUpdateHeader();
  const uint64_t checkpoint = h.checkpointedLength;
  bool live = false;
  if (checkpoint <= end_) {
    live = checkpoint <= mark.end && mark.end <= end_;
  } else {
    // Wrapped: the tail of the area from the checkpoint on, then its start up to the end.
    live = (checkpoint <= mark.end && mark.end <= AreaSize()) || mark.end <= end_;
  }
  // At either edge the chain value is known: a mark of another lap differs there.
  if (!live || mark.end % bs_ != 0 || (mark.end == end_ && mark.chain != chain_) ||
      (mark.end == checkpoint && mark.chain != h.checkpointedChecksum)) {
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = UpdateHeaderWith(h.logVersion, mark.end, mark.chain, h.dirty);
  // A ring writes its next records over what the checkpoint passed: a header that still named
  // the old place after a power cut would replay from there over them and stop at once,
  // losing every record after the new one. So the header is durable before any record can
  // take that room, even where commits are not synced.
  if (status == TSK_OK && wrap_) {
    status = SyncObjects(bs_, bs_, false, true);
    if (status == TSK_OK) {
      headerUnsynced_ = false;
    }
  }
  if (status != TSK_OK) {
    AccumulateError(status, "UpdateCheckpointedRegion");
  }
  return status;
}

TSK_ReturnStatus Journal::Truncate() {
  const UpdateHeader& h = header_.GetUpdateHeader();
  if (end_ != h.checkpointedLength) {
    return TSK_BUSY;
  }
  const uint64_t logVersion = h.logVersion + 1;
  end_ = 0;
  chain_ = static_cast<uint32_t>(logVersion);
  TSK_ReturnStatus status = UpdateHeaderWith(logVersion, 0, chain_, 0);
  // Records of the new cycle are chained on its version and overwrite the old one's: the
  // header must be durable first, even where commits are not synced.
  if (status == TSK_OK) {
    status = SyncObjects(bs_, bs_, false, true);
    if (status == TSK_OK) {
      headerUnsynced_ = false;
    }
  }
  return status;
}

// With `keep` the stored log is left for the next Init. Otherwise it is truncated, and records not
// yet checkpointed make that fail with TSK_BUSY. The state is cleared either way, and the result
// is the first error the journal has met, which may date from an earlier call.
TSK_ReturnStatus Journal::Exit(bool keep) {
  if (!keep && chunk_ != nullptr) {
    const TSK_ReturnStatus status = Truncate();
    if (status != TSK_OK) {
      AccumulateError(status, "Exit");
    }
  }
  end_ = 0;
  chain_ = 0;
  header_.Reset();
  chunk_ = nullptr;
  recordOpen_ = false;
  recordLength_ = 0;
  bytesLeft_ = 0;
  writeOffset_ = 0;
  if (firstError_ != TSK_OK) {
    Log("JOURNAL: %s: %slog journal closed: %s\n", KOLMUUIDToString(storeUUID_).c_str(), Letter(),
        TSK_ReturnStatusToString(firstError_));
    return firstError_;
  }
  return TSK_OK;
}

// Keeps the first error, which Exit returns at the end; later ones are logged next to it and do
// not replace it.
void Journal::AccumulateError(TSK_ReturnStatus status, const char* where) {
  const char* w = where != nullptr ? where : "";
  const char* sep = where != nullptr ? ": " : "";
  if (firstError_ == TSK_OK) {
    firstError_ = status;
    Log("JOURNAL: %s: %s%s%slog journal observed status: %s\n",
        KOLMUUIDToString(storeUUID_).c_str(), w, sep, Letter(), TSK_ReturnStatusToString(status));
  } else {
    Log("JOURNAL: %s: %s%s%slog journal observed status: %s (already: %s)\n",
        KOLMUUIDToString(storeUUID_).c_str(), w, sep, Letter(), TSK_ReturnStatusToString(status),
        TSK_ReturnStatusToString(firstError_));
  }
}

}  // namespace KOLMJournalNS
