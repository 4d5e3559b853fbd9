// Replay at open: every complete journal record after the checkpoint is checked whole, then
// its images gathered in windows that go home in batches while the journal reads on.
#include <limits.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_log_internal.h"
#include "kolm/storage/store_context.h"

namespace {

uint64_t KOLMLoadRawBlkNum(const uint8_t* image) {
  KOLMHeader h;
  KOLMHeaderDecode(image, KOLMHeader::kSize, &h);
  return h.rawBlkNum;
}

// The block-size shift an image claims for itself (bits 3-7 of byte 28).
uint32_t ImageShift(const uint8_t* image) { return image[KOLMHeader::kAlgShiftOffset] >> 3; }

}  // namespace

TSK_ReturnStatus KOLMPhysicalLog::RecoveryFunc(const uint8_t* payload, uint64_t length) {
  // The record's images are of the store's block size, whatever size that is.
  const uint64_t bs = blockSize_;
  if (length % bs != 0) {
    PLOG_LOG("Journal record %lu is not aligned with block size %lu\n", length, bs);
    return TSK_FAILURE;
  }
  KOLMObjStoreBackend::Backend* be = server_->GetBackend();
  if (replayWrite_ == nullptr) {
    replayWrite_ = std::make_unique<ReplayWrite>(be);
    // Before the journal reuses a buffer, the filling window copies what it still borrows.
    journal_.SetReplayRelease([this] {
      if (replayWrite_ != nullptr) {
        ReplayWrite::Keep(&replayWrite_->windows[replayWrite_->filling], blockSize_);
      }
    });
  }
  ReplayWrite* rw = replayWrite_.get();
  if (length == 0 || payload == nullptr) {
    // The end: the last window goes home, then everything written is synced.
    TSK_ReturnStatus status = WriteReplayWindow();
    if (status == TSK_OK) {
      status = FinishReplayWrite();
    }
    std::vector<KOLMObjHandleStruct*> objects;
    objects.swap(replayObjects_);
    for (size_t i = 0; status == TSK_OK && i < objects.size(); i++) {
      status = be->SyncsWrites() ? be->Sync(objects[i]) : be->SyncAlways(objects[i]);
    }
    replayWrite_.reset();  // closes the objects the replay opened
    return status;
  }
  const uint64_t n = length / bs;
  ReplayWrite::Window* win = &rw->windows[rw->filling];
  using Target = ReplayWrite::Target;
  std::vector<Target> targets;  // this record's, before they join the window's
  std::vector<size_t> targetOf(n);
  auto closeOpened = [&] {
    for (Target& t : targets) {
      if (t.opened) {
        be->Close(&t.handle);
      }
    }
  };
  auto targetAt = [&](size_t t) -> const Target& {
    return t < win->targets.size() ? win->targets[t] : targets[t - win->targets.size()];
  };

  // Check every image before taking any, so that a bad record changes nothing.
  for (uint64_t i = 0; i < n; i++) {
    const uint8_t* image = payload + i * bs;
    if (ImageShift(image) != param_.metaBlkShift) {
      PLOG_WARN("Journal record block %lu has block size shift %u, the store's is %lu\n", i,
                ImageShift(image), param_.metaBlkShift);
      closeOpened();
      return TSK_NOT_IMPLEMENTED;
    }
    KOLMHeader header;
    KOLMHeaderDecode(image, bs, &header);
    size_t t = 0;
    const size_t all = win->targets.size() + targets.size();
    while (t < all && targetAt(t).uuid != header.rawChunkUUID) {
      t++;
    }
    if (t == all) {
      Target target = {header.rawChunkUUID, nullptr, false};
      KOLMChunk* chunk =
          server_->FindChunk(header.rawChunkUUID, KOLMChunkCategory_Raw, KOLMSubChunkType_Unused);
      if (chunk != nullptr) {
        target.handle = static_cast<KOLMRawChunk*>(chunk)->GetHandle();
      } else {
        const KOLMUUIDText raw(header.rawChunkUUID);
        Warning("PHYSLOG: %s: Chunk not found during bootstrap.\n", raw.text);
        const TSK_ReturnStatus status = be->Open(header.rawChunkUUID, 0, &target.handle);
        if (status != TSK_OK) {
          PLOG_LOG("Failed to open raw chunk for recovery: %s\n", TSK_ReturnStatusToString(status));
          closeOpened();
          return status;
        }
        target.opened = true;
      }
      targets.push_back(target);
    }
    targetOf[i] = t;
  }

  // A record whose block would land outside its object is damaged: refused whole.
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t blk = KOLMLoadRawBlkNum(payload + i * bs);
    const KOLMObjHandleStruct* handle = targetAt(targetOf[i]).handle;
    const uint64_t size = handle != nullptr ? handle->size : 0;
    if (blk >= size / bs) {
      PLOG_WARN("Journal record block %lu names block %lu, beyond its object's %lu bytes\n", i,
                blk, size);
      closeOpened();
      return TSK_BAD_PARAM;
    }
  }

  // The objects the record opened stay open until the replay ends.
  std::vector<Target> all(win->targets);
  all.insert(all.end(), targets.begin(), targets.end());
  for (const Target& t : targets) {
    if (t.opened) {
      rw->opened.push_back(t.handle);
      replayObjects_.push_back(t.handle);
    }
  }
  // A window too full for the record goes home first (after the one before it).
  if (!win->slots.empty() && win->slots.size() + n > win->capacity) {
    const TSK_ReturnStatus status = WriteReplayWindow();
    if (status != TSK_OK) {
      return status;
    }
    win = &rw->windows[rw->filling];
    // The record's targets are numbered anew in the empty window.
    std::map<size_t, size_t> renumber;
    for (size_t& t : targetOf) {
      auto [it, fresh] = renumber.try_emplace(t, win->targets.size());
      if (fresh) {
        win->targets.push_back(all[t]);
      }
      t = it->second;
    }
  } else {
    win->targets.insert(win->targets.end(), targets.begin(), targets.end());
  }
  if (win->slots.empty()) {
    const uint64_t want = std::max(n, ReplayWrite::kWindowBytes / bs);
    if (win->capacity < want) {
      KOLMAlignedFree(win->images);
      win->images = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(want * bs)));
      win->capacity = want;
    }
  }
  std::vector<KOLMUUIDText> texts;
  texts.reserve(win->targets.size());
  for (const Target& t : win->targets) {
    texts.emplace_back(t.uuid);
  }
  for (uint64_t i = 0; i < n; i++) {
    const uint8_t* image = payload + i * bs;
    const uint64_t blk = KOLMLoadRawBlkNum(image);
    Log("PHYSLOG: %s: Replaying block write to block %lu\n", texts[targetOf[i]].text, blk);
    const std::pair<size_t, uint64_t> key(targetOf[i], blk);
    auto [it, fresh] = win->index.try_emplace(key, win->slots.size());
    if (fresh) {
      win->slots.push_back(key);
      win->lent.push_back(nullptr);
    }
    if (win->lent[it->second] == nullptr) {
      win->onLoan.push_back(it->second);
    }
    win->lent[it->second] = image;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMPhysicalLog::WriteReplayWindow() {
  ReplayWrite* rw = replayWrite_.get();
  if (rw == nullptr) {
    return TSK_OK;
  }
  ReplayWrite::Window* win = &rw->windows[rw->filling];
  if (win->slots.empty()) {
    return TSK_OK;
  }
  // The window's images go out of its own buffer; the journal may reuse its buffers meanwhile.
  ReplayWrite::Keep(win, blockSize_);
  // The window before this one must be home first: a block written by both ends with this
  // window's image, and a failed window stops the replay before this one changes anything.
  TSK_ReturnStatus status = FinishReplayWrite();
  if (status != TSK_OK) {
    ReplayWrite::Discard(win);
    return status;
  }
  ReplayWrite::Discard(&rw->windows[1 - rw->filling]);
  rw->filling = 1 - rw->filling;
  const uint64_t bs = blockSize_;
  KOLMObjStoreBackend::Backend* be = rw->be;
  // In object order, so that neighbouring blocks become one vectored write.
  std::vector<size_t> order(win->slots.size());
  for (size_t i = 0; i < order.size(); i++) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(),
            [win](size_t a, size_t b) { return win->slots[a] < win->slots[b]; });
  rw->batch = std::make_unique<KOLMFiberAIO>(static_cast<unsigned>(order.size()), IOV_MAX);
  for (size_t i : order) {
    const auto& [t, blk] = win->slots[i];
    KOLMFileIOInfo io;
    io.offset = blk * bs;
    io.length = bs;
    io.buffer = win->images + i * bs;
    be->AIODescAddExtent(rw->batch.get(), win->targets[t].handle, blk * bs, bs, true, io);
  }
  // The journal's checkpoint moves past the replayed records once the replay ends: their home
  // writes must be on stable storage by then. Every object written is synced once, at the end.
  for (const ReplayWrite::Target& t : win->targets) {
    if (!t.opened && std::find(replayObjects_.begin(), replayObjects_.end(), t.handle) ==
                         replayObjects_.end()) {
      replayObjects_.push_back(t.handle);
    }
  }
  rw->status = TSK_OK;
  const uint64_t first = win->slots[order.front()].second;
  rw->fiber = KOLMFiber_CreateOn(
      static_cast<int>(KOLMFiber_GetManagerIndex()),
      [this, rw, be, first] {
        const TSK_ReturnStatus st = be->AIODescSubmit(rw->batch.get(), -1);
        if (st != TSK_OK) {
          PLOG_LOG("Failed to perform recovery of block %lu,  cancelling: %s\n", first,
                   TSK_ReturnStatusToString(st));
        }
        rw->status = st;
      },
      "plog-replay-write");
  return TSK_OK;
}

TSK_ReturnStatus KOLMPhysicalLog::FinishReplayWrite() {
  if (replayWrite_ == nullptr || replayWrite_->fiber == nullptr) {
    return TSK_OK;
  }
  replayWrite_->Join();
  replayWrite_->batch.reset();
  return replayWrite_->status;
}
