// Journal's writes and syncs of the area's bytes: a range written as one batch of
// asynchronous writes (each completing on stable storage when the back end syncs), and data
// syncs of the objects that hold a range.
#include <limits.h>

#include <algorithm>
#include <vector>

#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/journal.h"

namespace KOLMJournalNS {

// Passes headerUnsynced_ down so that a pending update header in block 1 is synced together with
// the range. The mark is cleared only when every sync succeeded; after a failure it stays set, and
// the next call covers the header again.
TSK_ReturnStatus Journal::SyncArea(uint64_t position, uint64_t length) {
  const TSK_ReturnStatus status = SyncObjects(position, length, headerUnsynced_);
  if (status == TSK_OK) {
    headerUnsynced_ = false;
  }
  return status;
}

TSK_ReturnStatus Journal::SyncAlways() {
  // Changes none of the journal's state: other fibers may append meanwhile (the header's
  // unsynced mark stays for the next record's sync).
  return SyncObjects(0, totalSize_, false, true);
}

TSK_ReturnStatus Journal::CollectHandles(uint64_t position, uint64_t length, bool header,
                                         std::vector<KOLMObjHandleStruct*>* handles) {
  // One Map call may cover only the front of the range, so the loop advances by what was mapped
  // until nothing is left.
  auto collect = [&](uint64_t pos, uint64_t len) -> TSK_ReturnStatus {
    while (len > 0) {
      KOLMRawChunk* raw = nullptr;
      uint64_t rawOffset = 0;
      uint64_t rawLength = 0;
      TSK_ReturnStatus status = chunk_->Map(pos, len, &raw, &rawOffset, &rawLength);
      // A successful Map with no chunk or a zero length counts as failure: the first would be
      // dereferenced below, the second would keep the loop from ever advancing.
      if (status == TSK_OK && (raw == nullptr || rawLength == 0)) {
        status = TSK_FAILURE;
      }
      if (status != TSK_OK) {
        return status;
      }
      KOLMObjHandleStruct* h = raw->GetHandle();
      // Several pieces can lie in one object; keeping each handle once means that object is synced
      // once per call.
      if (std::find(handles->begin(), handles->end(), h) == handles->end()) {
        handles->push_back(h);
      }
      // The mapped run may be longer than the request, and the minimum keeps len from wrapping
      // below zero: with 4096 bytes left and a run of 65536, the piece is 4096 and the loop ends.
      const uint64_t piece = std::min(rawLength, len);
      pos += piece;
      len -= piece;
    }
    return TSK_OK;
  };
  TSK_ReturnStatus status = collect(position, length);
  if (status == TSK_OK && header) {
    // Block 1, at offset bs_, holds the update header; if its object is already in the list, no
    // handle is added.
    status = collect(bs_, bs_);
  }
  return status;
}

// With no chunk attached this succeeds and leaves the list as it was.
TSK_ReturnStatus Journal::ObjectHandles(std::vector<KOLMObjHandleStruct*>* handles) {
  return chunk_ == nullptr ? TSK_OK : CollectHandles(0, totalSize_, false, handles);
}

TSK_ReturnStatus Journal::SyncObjects(uint64_t position, uint64_t length, bool header,
                                      bool always) {
  std::vector<KOLMObjHandleStruct*> handles;
  const TSK_ReturnStatus status = CollectHandles(position, length, header, &handles);
  return status == TSK_OK ? SyncHandles(handles, always) : status;
}

TSK_ReturnStatus Journal::SyncHandles(const std::vector<KOLMObjHandleStruct*>& handles,
                                      bool always) {
  TSK_ReturnStatus status = TSK_OK;
  // Stops at the first failure, so objects later in the list are then not synced by this call.
  for (size_t i = 0; status == TSK_OK && i < handles.size(); i++) {
    if (handles[i] != nullptr && handles[i]->owner != nullptr) {
      // Counts attempts, before the result is known; WriteArea instead counts a batch only after
      // it succeeded. Relaxed order is enough for a bare count that orders no other data.
      numSyncs_.fetch_add(1, std::memory_order_relaxed);
      status =
          always ? handles[i]->owner->SyncAlways(handles[i]) : handles[i]->owner->Sync(handles[i]);
    }
  }
  return status;
}

// Maps the whole range before building the batch, so a mapping failure returns with nothing
// submitted. The length must be above zero, because the first piece selects the back end for the
// entire batch. When *synced comes back false, durability is left to a separate sync.
TSK_ReturnStatus Journal::WriteArea(uint8_t* buffer, uint64_t position, uint64_t length, bool dsync,
                                    bool* synced, bool lone) {
  *synced = false;
  std::vector<std::pair<KOLMRawChunk*, std::pair<uint64_t, uint64_t>>> pieces;
  uint64_t pos = position;
  uint64_t left = length;
  while (left > 0) {
    KOLMRawChunk* raw = nullptr;
    uint64_t rawOffset = 0;
    uint64_t rawLength = 0;
    TSK_ReturnStatus status = chunk_->Map(pos, left, &raw, &rawOffset, &rawLength);
    if (status == TSK_OK && (raw == nullptr || rawLength == 0)) {
      status = TSK_FAILURE;
    }
    if (status != TSK_OK) {
      return status;
    }
    const uint64_t piece = std::min(rawLength, left);
    pieces.push_back({raw, {rawOffset, piece}});
    pos += piece;
    left -= piece;
  }
  KOLMObjStoreBackend::Backend* be = pieces.front().first->GetHandle()->owner;
  // A data sync is requested only if the back end can complete writes on stable storage; otherwise
  // the flag drops and *synced stays false.
  dsync = dsync && be->SyncsWrites();
  KOLMFiberAIO batch(static_cast<unsigned>(pieces.size()), IOV_MAX);
  uint64_t done = 0;
  for (const auto& [raw, range] : pieces) {
    KOLMFileIOInfo io;
    io.offset = range.first;
    io.length = range.second;
    // Pieces take the buffer in order: after a first piece of 8192 bytes, the second reads from
    // buffer + 8192.
    io.buffer = buffer + done;
    const TSK_ReturnStatus status =
        raw->AIOAddExtent(&batch, range.first, range.second, true, io);
    if (status != TSK_OK) {
      return status;
    }
    done += range.second;
  }
  batch.SetDataSync(dsync);
  batch.SetLone(lone);
  const TSK_ReturnStatus status = be->AIODescSubmit(&batch, -1);
  if (status == TSK_OK && dsync) {
    numSyncs_.fetch_add(1, std::memory_order_relaxed);
    *synced = true;
  }
  return status;
}

}  // namespace KOLMJournalNS
