#include "kolm/storage/physical_log.h"

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "kolm/platform/crc32.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/store_context.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_txn.h"

// Every line that names the log starts "PHYSLOG: <uuid>: ".
#define PLOG_LOG(fmt, ...) Log("PHYSLOG: %s: " fmt, name_, ##__VA_ARGS__)
#define PLOG_WARN(fmt, ...) Warning("PHYSLOG: %s: " fmt, name_, ##__VA_ARGS__)

namespace {

// A group never holds more than this many bytes of block images.
constexpr uint64_t kMaxGroupBytes = 134217728;
// Free block-cache pages below which the last commit flushes, and the largest budget any
// transaction claims: the same 1024.
constexpr uint64_t kMinFreePages = KOLMDefaultPLogMaxPagesPerTxn;
// Pages of durable groups not yet home beyond which the flusher writes them home.
constexpr uint64_t kMaxPendingPages = 4096;


uint64_t KOLMLoadRawBlkNum(const uint8_t* image) {
  KOLMHeader h;
  KOLMHeaderDecode(image, KOLMHeader::kSize, &h);
  return h.rawBlkNum;
}

// The block-size shift an image claims for itself (bits 3-7 of byte 28).
uint32_t ImageShift(const uint8_t* image) { return image[KOLMHeader::kAlgShiftOffset] >> 3; }

std::atomic<KOLMPhysicalLog::BeginWaitHook> gBeginWaitHook{nullptr};

}  // namespace

void KOLMPhysicalLog::SetBeginWaitHook(BeginWaitHook hook) { gBeginWaitHook.store(hook); }

// The replay gathers the images of consecutive records in a window, one image per block (a
// later record's image replaces an earlier one's), and writes a full window home as one batch
// on a fiber of its own while the next window fills. An image stays where the journal's replay
// read it until the journal takes its buffer back; only the images still the latest of their
// block then are copied into the window.
struct KOLMPhysicalLog::ReplayWrite {
  struct Target {
    ZARNUUID uuid;
    KOLMObjHandleStruct* handle;
    bool opened;  // by the replay (no chunk of the store)
  };
  struct Window {
    uint8_t* images = nullptr;
    uint64_t capacity = 0;  // images
    std::vector<std::pair<size_t, uint64_t>> slots;  // (target, block) of each image
    std::vector<const uint8_t*> lent;  // per slot: its image in the journal's buffer, or null
    std::vector<size_t> onLoan;        // the slots whose image is still the journal's
    std::map<std::pair<size_t, uint64_t>, size_t> index;
    std::vector<Target> targets;
  };
  // Images a window gathers before it is written (more for a larger record).
  static constexpr uint64_t kWindowBytes = 16ULL << 20;

  explicit ReplayWrite(KOLMObjStoreBackend::Backend* backend) : be(backend) {}
  ~ReplayWrite() {
    Join();
    for (Window& w : windows) {
      KOLMAlignedFree(w.images);
    }
    for (KOLMObjHandleStruct*& h : opened) {
      be->Close(&h);
    }
  }
  void Join() {
    if (fiber != nullptr) {
      fiber->Join();
      fiber = nullptr;
    }
  }
  // Forgets the window's images.
  static void Discard(Window* w) {
    w->targets.clear();
    w->slots.clear();
    w->lent.clear();
    w->onLoan.clear();
    w->index.clear();
  }
  // Copies the images the journal lent the window into it.
  static void Keep(Window* w, uint64_t bs) {
    for (size_t slot : w->onLoan) {
      memcpy(w->images + slot * bs, w->lent[slot], bs);
      w->lent[slot] = nullptr;
    }
    w->onLoan.clear();
  }

  KOLMObjStoreBackend::Backend* be;
  Window windows[2];
  unsigned filling = 0;
  std::vector<KOLMObjHandleStruct*> opened;  // closed when the replay ends
  KOLMFiber* fiber = nullptr;  // writing the other window
  std::unique_ptr<KOLMFiberAIO> batch;
  TSK_ReturnStatus status = TSK_OK;
};

KOLMPhysicalLog::KOLMPhysicalLog(KOLMStoreContext* server)
    : server_(server), param_(server->param_), uuid_(server->GetUUID()) {
  mutex_.SetName("plog.group.mtx");
  KOLMUUIDUnparse(uuid_, name_);
}

KOLMPhysicalLog::~KOLMPhysicalLog() {
  uint64_t give = 0;
  {
    KOLMMutexGuard guard(mutex_);
    UncloseLocked();
    while (groupHead_ != nullptr) {
      UnlinkLocked(groupHead_);
    }
    numPagesInGroup_ = 0;
    // Groups durable in the journal but not home: a restart replays them; their blocks may
    // leave the cache now.
    for (auto& snap : pending_) {
      give += UnclaimPages(snap->pages);
    }
  }
  for (auto& snap : pending_) {
    ReleaseSnapshotBlocks(*snap);
  }
  for (auto& snap : failed_) {
    ReleaseSnapshotBlocks(*snap);
  }
  GiveBack(give);
}

KOLMResourceManager* KOLMPhysicalLog::GetCachePageMgr() {
  return KOLMGetBlockCachePageMgr(KOLMCacheMgrType_Cache);
}

void KOLMPhysicalLog::GiveBack(uint64_t pages) {
  KOLMResourceManager* mgr = GetCachePageMgr();
  if (mgr != nullptr && pages != 0) {
    mgr->UnclaimMemory(nullptr, pages);
  }
}

KOLMPhysicalLog::State KOLMPhysicalLog::state() {
  KOLMMutexGuard guard(mutex_);
  return state_;
}

uint64_t KOLMPhysicalLog::groupNum() {
  KOLMMutexGuard guard(mutex_);
  return groupNum_;
}

uint64_t KOLMPhysicalLog::numOpenTxns() {
  KOLMMutexGuard guard(mutex_);
  return numOpenTxns_;
}

uint64_t KOLMPhysicalLog::numPagesInGroup() {
  KOLMMutexGuard guard(mutex_);
  return numPagesInGroup_ + unlinkedPages_.load(std::memory_order_relaxed);
}

uint64_t KOLMPhysicalLog::maxTxnsInGroup() {
  KOLMMutexGuard guard(mutex_);
  return maxTxnsInGroup_;
}

uint64_t KOLMPhysicalLog::numFolds() {
  KOLMMutexGuard guard(mutex_);
  return numFolds_;
}

uint32_t KOLMPhysicalLog::overrunCachePages() {
  KOLMMutexGuard guard(mutex_);
  return overrunCachePages_;
}

TSK_ReturnStatus KOLMPhysicalLog::firstError() {
  KOLMMutexGuard guard(mutex_);
  return firstError_;
}

TSK_ReturnStatus KOLMPhysicalLog::Open(KOLMBlockCache* cache, const ZARNUUID& uuid) {
  // Start has taken the block sizes from the store by now.
  param_ = server_->param_;
  uuid_ = uuid;
  KOLMUUIDUnparse(uuid_, name_);
  PLOG_LOG("plog open\n");
  {
    KOLMMutexGuard guard(mutex_);
    cache_ = cache;
    groupNum_ = 1;
    blockSize_ = 1ULL << param_.metaBlkShift;
    imageCrcOp_ =
        crc32_combine_gen(static_cast<z_off_t>(blockSize_ - KOLMHeader::kRawChunkUUIDOffset));
    blockCrcOp_ = crc32_combine_gen(static_cast<z_off_t>(blockSize_));
    const uint64_t perShard = cache != nullptr ? cache->cache().entriesPerShard() : 0;
    groupPageLimit_ = std::min(perShard, kMaxGroupBytes / blockSize_);
    txnPageLimit_ = std::min(groupPageLimit_, KOLMDefaultPLogMaxPagesPerTxn);
    state_ = kIdle;
    shutdownRequested_ = false;
    if (groupPageLimit_ == 0) {
      Log("PHYSLOG: Opening plog with too large a block size: %ld\n",
          static_cast<long>(blockSize_));
      return TSK_BAD_PARAM;
    }
  }
  TSK_ReturnStatus status = journal_.Init(
      server_, uuid_, KOLMPLogIdentity, false,
      [this](const uint8_t* payload, uint64_t length) { return RecoveryFunc(payload, length); });
  // A replay that stopped early may leave a window on its way home: waited for, its failure
  // reported only when the replay itself succeeded.
  const TSK_ReturnStatus written = FinishReplayWrite();
  replayWrite_.reset();
  replayObjects_.clear();
  if (status == TSK_OK && written != TSK_OK) {
    status = written;
  }
  if (status != TSK_OK) {
    PLOG_WARN("Error while opening plog: %s\n", TSK_ReturnStatusToString(status));
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, nullptr);
    return status;
  }
  KOLMMutexGuard guard(mutex_);
  syncedWritesOverlap_ = journal_.SyncedWritesOverlap();
  // The groups not yet home never hold more images than their records fill of the journal.
  imagePool_.SetMaxKeptBytes(journal_.GetUsableSize());
  open_ = true;
  return TSK_OK;
}

TSK_ReturnStatus KOLMPhysicalLog::Create(KOLMBlockCache* cache) {
  param_ = server_->param_;
  KOLMJournalNS::Journal fresh;
  // Formatting replays nothing.
  TSK_ReturnStatus status =
      fresh.Init(server_, server_->GetUUID(), KOLMPLogIdentity, true,
                 [](const uint8_t*, uint64_t) -> TSK_ReturnStatus { return TSK_FAILURE; });
  if (status == TSK_OK) {
    status = fresh.Exit(false);
  }
  if (status != TSK_OK) {
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "Create");
    return status;
  }
  // The store's chunk header lies in its root object: durable before the first commit.
  if (KOLMChunk* root = server_->FindChunk(server_->GetUUID(), KOLMChunkCategory_Raw,
                                           KOLMSubChunkType_Unused)) {
    KOLMObjHandleStruct* handle = static_cast<KOLMRawChunk*>(root)->GetHandle();
    if (handle != nullptr && handle->owner != nullptr) {
      status = handle->owner->Sync(handle);
    }
  }
  if (status == TSK_OK) {
    status = Open(cache, server_->GetUUID());
  }
  if (status != TSK_OK) {
    PLOG_LOG("Failed to open physical log: %s\n", TSK_ReturnStatusToString(status));
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "Create");
  }
  return status;
}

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
      status = be->Sync(objects[i]);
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

bool KOLMPhysicalLog::ForceFlushNeeded() const {
  return (numOpenTxns_ + 1) * KOLMDefaultPLogMaxPagesPerTxn + numPagesInGroup_ + closingPages_ +
             1 >=
         KOLMDefaultMaxNumPLogBlocks;
}

bool KOLMPhysicalLog::JournalFullFor(uint64_t pages) const {
  return numPagesInGroup_ + closingPages_ + openTxnPages_ + pages + 1 >=
         KOLMDefaultMaxNumPLogBlocks;
}

bool KOLMPhysicalLog::CanStartNewTxn() const {
  if (state_ == kShutDown || state_ == kParalyzed || folded_) {
    return false;
  }
  KOLMResourceManager* mgr = GetCachePageMgr();
  return mgr == nullptr || mgr->memSystem().globalAvailable() >= kMinFreePages;
}

uint64_t KOLMPhysicalLog::UnclaimPages(uint64_t count) {
  if (overrunCachePages_ == 0) {
    return count;
  }
  const uint64_t old = count;
  const uint64_t d = std::min<uint64_t>(overrunCachePages_, count);
  count -= d;
  overrunCachePages_ -= static_cast<uint32_t>(d);
  PLOG_WARN("Block cache overrun, reset toUnclaim from %u to %u,overrunCachePages_:%u\n",
            static_cast<uint32_t>(old), static_cast<uint32_t>(count), overrunCachePages_);
  return count;
}

uint64_t KOLMPhysicalLog::TakeOrphanedGroupPages() {
  if (state_ != kParalyzed || flusherActive_) {
    return 0;
  }
  // Durable groups that will never go home hold their pages no longer, or a Begin that waits
  // for cache pages would wait for ever.
  uint64_t held = 0;
  for (auto& snap : pending_) {
    held += snap->pages;
    snap->pages = 0;
  }
  if (numOpenTxns_ == 0) {
    held += groupPagesHeld_ + closingPagesHeld_;
    groupPagesHeld_ = 0;
    closingPagesHeld_ = 0;
  }
  return held == 0 ? 0 : UnclaimPages(held);
}

void KOLMPhysicalLog::AccumulateError(TSK_ReturnStatus status, const char* where) {
  const char* w = where != nullptr ? where : "";
  const char* sep = where != nullptr ? ": " : "";
  if (firstError_ == TSK_OK) {
    firstError_ = status;
    PLOG_LOG("%s%sPLog observed status: %s\n", w, sep, TSK_ReturnStatusToString(status));
  } else {
    PLOG_LOG("%s%sPLog observed status: %s (already: %s)\n", w, sep,
             TSK_ReturnStatusToString(status), TSK_ReturnStatusToString(firstError_));
  }
}

void KOLMPhysicalLog::AppendLocked(Entry* first, Entry* last, uint64_t n, bool closing) {
  Entry*& head = closing ? closingHead_ : groupHead_;
  Entry*& tail = closing ? closingTail_ : groupTail_;
  first->logPrev = tail;
  if (tail != nullptr) {
    tail->logNext = first;
  } else {
    head = first;
  }
  tail = last;
  (closing ? closingPages_ : numPagesInGroup_) += n;
}

void KOLMPhysicalLog::LinkLocked(Entry* entry, bool closing) {
  entry->logNext = nullptr;
  AppendLocked(entry, entry, 1, closing);
}

void KOLMPhysicalLog::LinkTxnLocked(KOLMPhysicalTxn* txn) {
  // A transaction still open in the closing group adds to that group; any other to the open one.
  const bool closing = InClosingLocked(txn->group_);
  const uint64_t n = txn->unlinkedPages_;
  AppendLocked(KOLMBlockCacheEntry(txn->unlinkedHead_), KOLMBlockCacheEntry(txn->unlinkedTail_), n,
               closing);
  (closing ? closingPagesHeld_ : groupPagesHeld_) += n;
  unlinkedPages_.fetch_sub(n, std::memory_order_relaxed);
  txn->unlinkedHead_ = nullptr;
  txn->unlinkedTail_ = nullptr;
  txn->unlinkedPages_ = 0;
}

void KOLMPhysicalLog::JoinListsLocked() {
  if (groupHead_ != nullptr) {
    if (closingTail_ != nullptr) {
      closingTail_->logNext = groupHead_;
      groupHead_->logPrev = closingTail_;
    } else {
      closingHead_ = groupHead_;
    }
    closingTail_ = groupTail_;
  }
  groupHead_ = nullptr;
  groupTail_ = nullptr;
}

void KOLMPhysicalLog::MoveOpenIntoClosingLocked() {
  JoinListsLocked();
  closingPages_ += numPagesInGroup_;
  closingPagesHeld_ += groupPagesHeld_;
  closingTxns_ += numTxnsInGroup_;
  closingOpen_ = numOpenTxns_;  // every open transaction is of the closing group now
  numPagesInGroup_ = 0;
  groupPagesHeld_ = 0;
  numTxnsInGroup_ = 0;
  closingLast_ = groupNum_;
  // The groups moved are done with: nobody may begin in them any more.
  groupNum_++;
}

void KOLMPhysicalLog::FoldLocked() {
  MoveOpenIntoClosingLocked();
  folded_ = true;
  numFolds_++;
}

void KOLMPhysicalLog::UncloseLocked() {
  if (closingFirst_ == 0) {
    return;
  }
  // The closing group's blocks were dirtied first: they stay ahead of the open group's.
  JoinListsLocked();
  groupHead_ = closingHead_;
  groupTail_ = closingTail_;
  numPagesInGroup_ += closingPages_;
  groupPagesHeld_ += closingPagesHeld_;
  numTxnsInGroup_ += closingTxns_;
  closingHead_ = nullptr;
  closingTail_ = nullptr;
  closingPages_ = 0;
  closingPagesHeld_ = 0;
  closingTxns_ = 0;
  closingOpen_ = 0;
  closingFirst_ = 0;
  closingLast_ = 0;
  folded_ = false;
}

void KOLMPhysicalLog::ProtectForWrite(KOLMPhysicalTxn* txn, Entry* e) {
  KOLMPhysicalTxn* top = txn->outermost();
  const uint64_t g = top->group_;
  if (!top->active_ || top->log_ != this || g == 0) {
    return;
  }
  for (;;) {
    const uint64_t l = e->logGroup;
    if ((e->state & KOLMCacheCore::kDirty) == 0 || l == 0 || l == g) {
      return;
    }
    mutex_.Lock();
    if (InClosingLocked(l) && g == groupNum_ && sealing_) {
      // The flusher is copying the closing group's images: this one first.
      e->lock.Unlock();
      while (sealing_ && InClosingLocked(l)) {
        sealCond_.Wait(&mutex_);
      }
      mutex_.Unlock();
      e->lock.Lock();
      continue;
    }
    if ((InClosingLocked(l) && g == groupNum_) || (l == groupNum_ && InClosingLocked(g))) {
      // Both groups change this block before the closing one is sealed: one record must
      // hold both changes, so the closing group takes in the open one.
      FoldLocked();
    }
    mutex_.Unlock();
    return;
  }
}

void KOLMPhysicalLog::UnlinkLocked(Entry* entry) {
  if (entry->logPrev != nullptr) {
    entry->logPrev->logNext = entry->logNext;
  } else {
    groupHead_ = entry->logNext;
  }
  if (entry->logNext != nullptr) {
    entry->logNext->logPrev = entry->logPrev;
  } else {
    groupTail_ = entry->logPrev;
  }
  entry->logPrev = nullptr;
  entry->logNext = nullptr;
  if (numPagesInGroup_ > 0) {
    numPagesInGroup_--;
  }
}

KOLMPhysicalLog::Snapshot::~Snapshot() { pool->Give(imageBytes, &images); }

TSK_ReturnStatus KOLMPhysicalLog::Begin(KOLMPhysicalTxn* txn, uint32_t pages) {
  KOLMResourceManager* mgr = GetCachePageMgr();
  auto claim = [&]() -> TSK_ReturnStatus {
    return mgr != nullptr && pages != 0 ? mgr->Claim(this, pages, true) : TSK_OK;
  };
  auto unclaimed = [&] {
    if (txn != nullptr) {
      txn->usedPages_ = 0;
      txn->claimedPages_ = 0;
    }
  };
  TSK_ReturnStatus status = claim();
  bool holding = status == TSK_OK;  // the pages are claimed
  mutex_.Lock();
  // Every wait below comes right after a look at the state under the same hold of the mutex:
  // whatever happened while the mutex was let go (a paralysis, the end of a flush) is seen.
  while (status == TSK_OK) {
    if (!open_ || state_ == kShutDown || state_ == kParalyzed) {
      status = state_ == kParalyzed ? firstError_ : TSK_BAD_PARAM;
      Warning("PHYSLOG: %s: Failed to start txn: state: 0x%x: %s\n", server_->GetName(),
              static_cast<unsigned>(state_), TSK_ReturnStatusToString(firstError_));
      mutex_.Unlock();
      if (holding) {
        GiveBack(pages);
      }
      unclaimed();
      return status;
    }
    const bool journalFull = JournalFullFor(pages);
    // A closing group does not hold new transactions back, unless it took in the next group.
    if (!folded_ && !shutdownRequested_ && !journalFull) {
      if (holding) {
        break;
      }
      // The log lets transactions in again: claim (without the mutex), then look again.
      mutex_.Unlock();
      status = claim();
      holding = status == TSK_OK;
      mutex_.Lock();
      continue;
    }
    if (holding) {
      // Wait without holding the pages, so that the flush that is due can free them.
      mutex_.Unlock();
      GiveBack(pages);
      holding = false;
      if (BeginWaitHook hook = gBeginWaitHook.load(std::memory_order_relaxed)) {
        hook(this);
      }
      mutex_.Lock();
      continue;
    }
    if (!folded_ && !shutdownRequested_ && journalFull) {
      // The journal could not take a maximal transaction more: the group goes, and home, so
      // that the journal can be emptied. With transactions open, the last commit runs it.
      RaiseWantDurable(groupNum_);
      wantHome_ = std::max(wantHome_, groupNum_);
      PokeFlusherLocked();
      if (numOpenTxns_ == 0 && !flusherActive_) {
        FlushLocked(groupNum_, true);
        continue;
      }
    }
    cond_.Wait(&mutex_);
  }
  if (status != TSK_OK) {
    mutex_.Unlock();
    PLOG_WARN("Failed to claim %u block cache pages: %s\n", pages,
              TSK_ReturnStatusToString(status));
    unclaimed();
    return status;
  }
  numOpenTxns_++;
  openTxnPages_ += pages;
  if (gatherWanted_ != 0 && numTxnsInGroup_ + numOpenTxns_ >= gatherWanted_) {
    gatherBaton_.Post();
  }
  if (txn != nullptr) {
    txn->log_ = this;
    txn->includedPages_ = 0;
    txn->unlinkedHead_ = nullptr;
    txn->unlinkedTail_ = nullptr;
    txn->unlinkedPages_ = 0;
    txn->outermost_ = txn;
    txn->usedPages_ = 0;
    txn->claimedPages_ = pages;
    txn->group_ = groupNum_;
    txn->active_ = true;
    txn->joinable_ = false;
    txn->failure_ = TSK_OK;
  }
  mutex_.Unlock();
  if (txn != nullptr) {
    server_->SetFiberLocalPtxn(txn);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMPhysicalLog::TakeSnapshot(Entry* head, Snapshot* snap) {
  const uint64_t bs = blockSize_;
  if (bs % journal_.BlockSize() != 0) {
    PLOG_WARN("block size %lu is no multiple of the journal's %u\n", bs, journal_.BlockSize());
    return TSK_FAILURE;
  }
  for (Entry* e = head; e != nullptr; e = e->logNext) {
    snap->entries.push_back(e);
  }
  const uint64_t n = snap->entries.size();
  snap->imageBytes = bs;
  imagePool_.Take(bs, n, &snap->images);
  snap->handles.resize(n);
  snap->offsets.resize(n);
  std::vector<KOLMRawChunk*> raws(n);
  for (uint64_t i = 0; i < n; i++) {
    KOLMBlockCacheEntOpaque* opaque = KOLMBlockCacheOpaque(snap->entries[i]);
    KOLMChunk* chunk = KOLMBlockCacheEntryChunk(opaque);
    const uint64_t blk = KOLMBlockCacheEntryNum(opaque);
    uint64_t rawOffset = 0;
    uint64_t rawLength = 0;
    const TSK_ReturnStatus status = chunk->Map(blk * bs, bs, &raws[i], &rawOffset, &rawLength);
    if (status != TSK_OK) {
      PLOG_WARN("block %lu does not map: %s\n", blk, TSK_ReturnStatusToString(status));
      return status;
    }
    if (rawLength != bs || rawOffset % bs != 0) {
      PLOG_WARN("block %lu maps to %lu bytes at raw offset %lu\n", blk, rawLength, rawOffset);
      return TSK_FAILURE;
    }
    snap->handles[i] = raws[i]->GetHandle();
    snap->offsets[i] = rawOffset;
  }
  // Each image is taken under its entry's lock and the block is clean from then on, so that a
  // writer of the next group either finds it copied or waits for the copy (ProtectForWrite).
  // The blocks keep their group number (the cache does not evict them) until they are home.
  // Slices of the group are copied on several managers at once.
  snap->crcs.resize(n);
  std::atomic<TSK_ReturnStatus> result{TSK_OK};
  KOLMFiber_RunSlices(n, kMinBlocksPerSlice, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; i++) {
      Entry* e = snap->entries[i];
      uint8_t* image = static_cast<uint8_t*>(KOLMBlockCacheData(KOLMBlockCacheOpaque(e)));
      uint8_t* copy = snap->images[i];
      e->lock.Lock();
      KOLMHeader header;
      KOLMHeaderDecode(image, bs, &header);
      header.rawChunkUUID = raws[i]->GetUUID();
      header.rawBlkNum = snap->offsets[i] / bs;
      KOLMHeaderEncode(header, image);
      const TSK_ReturnStatus cs = KOLMHeaderChecksumSet(image, static_cast<uint32_t>(bs));
      if (cs != TSK_OK) {
        TSK_ReturnStatus ok = TSK_OK;
        result.compare_exchange_strong(ok, cs);
      }
      memcpy(copy, image, bs);
      e->state &= ~KOLMCacheCore::kDirty;
      e->logPrev = nullptr;
      e->logNext = nullptr;
      e->lock.Unlock();
      snap->crcs[i] = ImageCrc(copy);
    }
  });
  return result.load();
}

uint32_t KOLMPhysicalLog::ImageCrc(const uint8_t* image) const {
  // The header checksum is the CRC of everything after its own 4 bytes: the CRC of the whole
  // image follows from it without reading the image again.
  static_assert(KOLMHeader::kCksumOffset == 0 && KOLMHeader::kRawChunkUUIDOffset == 4);
  const uint8_t* c = image + KOLMHeader::kCksumOffset;
  const uint32_t rest = c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
  const uint32_t head = Crc32_Compute(image, KOLMHeader::kRawChunkUUIDOffset, 0);
  return static_cast<uint32_t>(crc32_combine_op(head, rest, imageCrcOp_));
}

TSK_ReturnStatus KOLMPhysicalLog::LogImages(const Snapshot& snap) {
  const uint64_t bs = blockSize_;
  const uint64_t n = snap.entries.size();
  uint8_t* room = journal_.Reserve(n * bs);
  if (room == nullptr) {
    for (uint64_t i = 0; i < n; i++) {
      uint64_t written = 0;
      const TSK_ReturnStatus status = journal_.Write(snap.images[i], bs, &written);
      if (status != TSK_OK) {
        return status;
      }
      if (written != bs) {
        return TSK_IO_ERROR;
      }
    }
    return TSK_OK;
  }
  // In slices on several managers, as the images were copied from the cache.
  KOLMFiber_RunSlices(n, kMinBlocksPerSlice, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; i++) {
      memcpy(room + i * bs, snap.images[i], bs);
    }
  });
  uint32_t crc = snap.crcs[0];
  for (uint64_t i = 1; i < n; i++) {
    crc = static_cast<uint32_t>(crc32_combine_op(crc, snap.crcs[i], blockCrcOp_));
  }
  journal_.Filled(n * bs, crc);
  return TSK_OK;
}

void KOLMPhysicalLog::ReleaseSnapshotBlocks(const Snapshot& snap) {
  for (Entry* e : snap.entries) {
    e->lock.Lock();
    if (snap.Holds(e->logGroup)) {
      e->logGroup = 0;
    }
    e->lock.Unlock();
  }
}

void KOLMPhysicalLog::RedirtySnapshotBlocks(const Snapshot& snap) {
  // Never written home: the cache holds the only copy of what no newer group took over.
  for (Entry* e : snap.entries) {
    e->lock.Lock();
    if (snap.Holds(e->logGroup)) {
      e->state |= KOLMCacheCore::kDirty;
    }
    e->lock.Unlock();
  }
}

TSK_ReturnStatus KOLMPhysicalLog::WriteHome(const std::vector<Snapshot*>& snaps) {
  const uint64_t bs = blockSize_;
  // The newest image of every block, in object and offset order.
  std::map<std::pair<KOLMObjHandleStruct*, uint64_t>, const uint8_t*> homes;
  for (const Snapshot* snap : snaps) {
    for (size_t i = 0; i < snap->entries.size(); i++) {
      homes[{snap->handles[i], snap->offsets[i]}] = snap->images[i];
    }
  }
  KOLMObjStoreBackend::Backend* be = server_->GetBackend();
  TSK_ReturnStatus status = TSK_OK;
  std::vector<KOLMObjHandleStruct*> objects;
  if (param_.isUpperInLayeredBE) {
    // A layered back end's lower server runs inside these writes: one block at a time.
    for (const auto& [home, image] : homes) {
      const TSK_ReturnStatus s =
          be->Write(home.first, const_cast<uint8_t*>(image), bs, home.second);
      if (s != TSK_OK) {
        status = s;
      }
    }
  } else if (!homes.empty()) {
    KOLMFiberAIO batch(static_cast<unsigned>(homes.size()), IOV_MAX);
    for (const auto& [home, image] : homes) {
      KOLMFileIOInfo io;
      io.offset = home.second;
      io.length = bs;
      io.buffer = const_cast<uint8_t*>(image);
      be->AIODescAddExtent(&batch, home.first, home.second, bs, true, io);
    }
    status = be->AIODescSubmit(&batch, -1);
  }
  for (const auto& [home, image] : homes) {
    if (objects.empty() || objects.back() != home.first) {
      objects.push_back(home.first);
    }
  }
  // The checkpoint never passes a record whose blocks are not home for good.
  for (size_t i = 0; status == TSK_OK && i < objects.size(); i++) {
    if (objects[i] != nullptr && objects[i]->owner != nullptr) {
      status = objects[i]->owner->Sync(objects[i]);
    }
  }
  if (status != TSK_OK) {
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "WriteBackPages");
    return status;
  }
  status = journal_.UpdateCheckpointedRegion(snaps.back()->journalEnd);
  if (status != TSK_OK) {
    return status;
  }
  server_->CheckCrashPoint(14);
  for (const Snapshot* snap : snaps) {
    ReleaseSnapshotBlocks(*snap);
  }
  server_->CheckCrashPoint(15);
  return TSK_OK;
}

void KOLMPhysicalLog::RemovePagesFromGroup() {
  mutex_.Lock();
  UncloseLocked();
  mutex_.Unlock();
  // Entry lock before the group mutex; one entry at a time.
  for (;;) {
    mutex_.Lock();
    Entry* e = groupHead_;
    mutex_.Unlock();
    if (e == nullptr) {
      break;
    }
    e->lock.Lock();
    mutex_.Lock();
    if (e == groupHead_) {
      e->logGroup = 0;
      UnlinkLocked(e);
    }
    mutex_.Unlock();
    e->lock.Unlock();
  }
  std::vector<std::unique_ptr<Snapshot>> left;
  mutex_.Lock();
  for (auto& snap : pending_) {
    left.push_back(std::move(snap));
  }
  for (auto& snap : failed_) {
    left.push_back(std::move(snap));
  }
  pending_.clear();
  failed_.clear();
  mutex_.Unlock();
  for (const auto& snap : left) {
    ReleaseSnapshotBlocks(*snap);
  }
}

void KOLMPhysicalLog::ParalyzeLocked(TSK_ReturnStatus status, const char* where) {
  state_ = kParalyzed;
  AccumulateError(status, where);
  PLOG_LOG("State changed to paralyzed for status: %s\n", TSK_ReturnStatusToString(status));
  cond_.Broadcast(&mutex_);
  drainCond_.Broadcast(&mutex_);
  WakeWaitersLocked();
  PokeFlusherLocked();
}

void KOLMPhysicalLog::PostWaiters(const std::vector<DurableWaiter*>& woken) {
  // A waiter may return (and its record go) as soon as it is posted.
  for (DurableWaiter* w : woken) {
    w->baton.Post();
  }
}

void KOLMPhysicalLog::TakeIncomingLocked() {
  DurableWaiter* w = incomingWaiters_.exchange(nullptr, std::memory_order_seq_cst);
  const size_t first = durableWaiters_.size();
  for (; w != nullptr; w = w->next) {
    durableWaiters_.push_back(w);
  }
  // The stack gives them newest first.
  std::reverse(durableWaiters_.begin() + static_cast<std::ptrdiff_t>(first),
               durableWaiters_.end());
}

size_t KOLMPhysicalLog::WakeWaitersLocked(std::vector<DurableWaiter*>* later) {
  TakeIncomingLocked();
  size_t kept = 0;
  size_t woken = 0;
  for (DurableWaiter* w : durableWaiters_) {
    const bool done = durableGroup_ >= w->group && (!w->home || homeGroup_ >= w->group);
    // With no flusher left, a waiter whose group is not done takes the flush over.
    if (done || state_ == kParalyzed || !flusherActive_) {
      if (done || state_ == kParalyzed) {
        w->settled = true;
        w->status = state_ == kParalyzed ? firstError_ : TSK_OK;
      }
      if (later != nullptr) {
        later->push_back(w);
      } else {
        w->baton.Post();
      }
      woken++;
    } else {
      durableWaiters_[kept++] = w;
    }
  }
  durableWaiters_.resize(kept);
  return woken;
}

bool KOLMPhysicalLog::GatherLocked() {
  // The committers the last flush woke mostly commit again at once, each on its own manager:
  // the next group waits a little for them rather than go with whoever was quickest.
  const uint64_t target = gatherTarget_;
  gatherTarget_ = 0;
  // Not even when others queue for the mutex: closing the group at once would leave the
  // committers just woken to the group after it, and groups would alternate between two
  // halves of the committers.
  if (target == 0 || numTxnsInGroup_ + numOpenTxns_ >= target || state_ != kIdle) {
    return false;
  }
  const uint64_t limit = std::clamp<uint64_t>(lastFlushNs_ / 2, kMinGatherNs, kMaxGatherNs);
  const uint64_t start = KOLMGetTimeSteadyNanoSec();
  gatherWanted_ = target;
  while (numTxnsInGroup_ + numOpenTxns_ < target && state_ == kIdle) {
    const uint64_t spent = KOLMGetTimeElapsedNSec(start);
    if (spent >= limit) {
      break;
    }
    gatherBaton_.Reset();
    mutex_.Unlock();
    gatherBaton_.WaitForNSec(limit - spent);
    mutex_.Lock();
  }
  gatherWanted_ = 0;
  return true;
}

bool KOLMPhysicalLog::WriteBackDueLocked() const {
  if (pending_.empty()) {
    return false;
  }
  if (wantHome_ > homeGroup_ || shutdownRequested_ || pendingPages_ >= kMaxPendingPages) {
    return true;
  }
  // The journal's uncheckpointed records may not crowd out the next groups.
  if (journal_.GetEnd() * 2 >= journal_.GetUsableSize()) {
    return true;
  }
  return pendingPages_ >= kMinPressurePages && !CanStartNewTxn();
}

void KOLMPhysicalLog::CloseAndLogGroupLocked() {
  const uint64_t g = groupNum_;
  const uint64_t closeStart = KOLMGetTimeSteadyNanoSec();
  // The open group becomes the closing one and the next opens at once: only the transactions
  // open in the closing group are waited for; new ones begin in the next.
  closingFirst_ = g;
  MoveOpenIntoClosingLocked();
  state_ = kDrain;
  while (closingOpen_ > 0 && state_ != kParalyzed) {
    drainCond_.Wait(&mutex_);
  }
  if (state_ == kParalyzed) {
    UncloseLocked();
    return;
  }
  // Sealed: nobody can add to it any more. Writers of the next group that want one of its
  // blocks wait until its image is copied.
  const uint64_t last = closingLast_;
  const bool wasFolded = folded_;
  folded_ = false;
  sealing_ = true;
  state_ = kFlushing;
  auto snap = std::make_unique<Snapshot>(&imagePool_);
  snap->firstGroup = g;
  snap->group = last;
  snap->pages = closingPagesHeld_;
  Entry* head = closingHead_;
  const uint64_t n = closingPages_;
  if (n != 0) {
    maxTxnsInGroup_ = std::max(maxTxnsInGroup_, closingTxns_);
  }
  closingHead_ = nullptr;
  closingTail_ = nullptr;
  closingPages_ = 0;
  closingPagesHeld_ = 0;
  closingTxns_ = 0;
  if (wasFolded) {
    cond_.Broadcast(&mutex_);  // the Begins the fold held back
  }
  auto endSeal = [&] {
    sealing_ = false;
    closingFirst_ = 0;
    closingLast_ = 0;
    if (sealCond_.NumWaiters() > 0) {
      sealCond_.Broadcast(&mutex_);
    }
    if (state_ != kParalyzed) {
      state_ = shutdownRequested_ ? kDrain : kIdle;
    }
    if (cond_.NumWaiters() > 0) {
      cond_.Broadcast(&mutex_);
    }
  };
  if (n == 0) {
    // Nothing to log: it counts as durable right after the records before it.
    endSeal();
    auto flight = std::make_unique<InFlight>();
    flight->snap = std::move(snap);
    QueueSettledLocked(std::move(flight));
    return;
  }
  mutex_.Unlock();

  KOLMGetStatCounters(-1)[KOLMStat_PLogFlushCount]++;
  TSK_ReturnStatus status = TakeSnapshot(head, snap.get());
  mutex_.Lock();
  endSeal();
  mutex_.Unlock();

  uint64_t end = 0;
  if (status == TSK_OK) {
    server_->CheckCrashPoint(10);
    status = journal_.AllocRecord(blockSize_ * n);
    if (status == TSK_NO_SPACE) {
      // Every earlier group goes home and is checkpointed first; then the journal empties.
      std::vector<std::unique_ptr<Snapshot>> snaps;
      mutex_.Lock();
      WaitNoneInFlightLocked();
      if (state_ == kParalyzed) {
        status = firstError_;
      }
      snaps.swap(pending_);
      pendingPages_ = 0;
      mutex_.Unlock();
      std::vector<Snapshot*> raw;
      uint64_t pages = 0;
      for (auto& s : snaps) {
        raw.push_back(s.get());
        pages += s->pages;
      }
      if (status == TSK_NO_SPACE) {
        status = raw.empty() ? TSK_OK : WriteHome(raw);
      }
      mutex_.Lock();
      if (status == TSK_OK) {
        if (!raw.empty()) {
          homeGroup_ = std::max(homeGroup_, raw.back()->group);
        }
        const uint64_t give = UnclaimPages(pages);
        mutex_.Unlock();
        GiveBack(give);
      } else {
        const uint64_t give = UnclaimPages(pages);
        for (auto& s : snaps) {
          s->pages = 0;
          failed_.push_back(std::move(s));
        }
        UnlockAndGiveBack(give, raw);
      }
      if (status == TSK_OK) {
        status = journal_.Truncate();
      }
      if (status == TSK_OK) {
        status = journal_.AllocRecord(blockSize_ * n);
      }
    }
  }
  if (status == TSK_OK) {
    server_->CheckCrashPoint(11);
    status = LogImages(*snap);
    if (status != TSK_OK) {
      KOLMMutexGuard guard(mutex_);
      AccumulateError(status, "LogPages");
    }
  }
  if (status == TSK_OK) {
    server_->CheckCrashPoint(12);
    if (journal_.CanSeal() && !param_.prtJnlPlog) {
      // The record goes out on a fiber of its own while the flusher takes the next group, or
      // right here when nobody else is there to gather.
      auto flight = std::make_unique<InFlight>();
      status = journal_.SealRecord(&flight->record);
      if (status == TSK_OK) {
        flight->snap = std::move(snap);
        flight->closeStart = closeStart;
        InFlight* f = flight.get();
        mutex_.Lock();
        const bool inline_ = inflight_.empty() && numOpenTxns_ + numTxnsInGroup_ == 0;
        inflight_.push_back(std::move(flight));
        if (inline_) {
          mutex_.Unlock();
          WriteRecord(f);
          mutex_.Lock();
        } else {
          ioFibers_++;
          const bool withSync = syncedWritesOverlap_;
          KOLMFiber_CreateUrgentOn(
              -1,
              [this, f, withSync] { withSync ? WriteSyncedRecordAsync(f) : WriteRecordAsync(f); },
              "plog-record", true);
        }
        return;
      }
    } else {
      // A record too large for one piece is written while it is built: the ones before it
      // must be durable first.
      mutex_.Lock();
      WaitNoneInFlightLocked();
      if (state_ == kParalyzed) {
        status = firstError_;
      }
      mutex_.Unlock();
      if (status == TSK_OK) {
        status = journal_.CommitRecord(&end);
      }
    }
  }
  if (status == TSK_OK) {
    server_->CheckCrashPoint(13);
    if (param_.prtJnlPlog) {
      journal_.Print(param_.prtJnlMeta, param_.prtJnlVerbose, param_.prtJnlMaxLines,
                     [this](FILE* f, uint64_t txn, const uint8_t* data, uint64_t length) {
                       PrintLogRecord(f, txn, data, length);
                     });
    }
  }

  mutex_.Lock();
  if (status != TSK_OK) {
    // The group is never written home; its blocks keep their group number, so the cache
    // keeps them, and a restart replays every committed group.
    const uint64_t give = UnclaimPages(snap->pages);
    snap->pages = 0;
    Snapshot* kept = snap.get();
    failed_.push_back(std::move(snap));
    ParalyzeLocked(status, "FlushCurrentGroup");
    mutex_.Unlock();
    GiveBack(give);
    RedirtySnapshotBlocks(*kept);
    mutex_.Lock();
    return;
  }
  auto flight = std::make_unique<InFlight>();
  flight->snap = std::move(snap);
  flight->record.end = end;
  flight->closeStart = closeStart;
  QueueSettledLocked(std::move(flight));
}

void KOLMPhysicalLog::QueueSettledLocked(std::unique_ptr<InFlight> flight) {
  flight->done = true;
  inflight_.push_back(std::move(flight));
  // Failed records ahead of it are settled too: their blocks hold the only copy again.
  std::vector<Snapshot*> redirty;
  const uint64_t give = AckLocked(&redirty);
  UnlockAndGiveBack(give, redirty);
  mutex_.Lock();
}

void KOLMPhysicalLog::UnlockAndGiveBack(uint64_t give, const std::vector<Snapshot*>& redirty) {
  std::vector<DurableWaiter*> woken;
  woken.swap(wakeLater_);
  mutex_.Unlock();
  PostWaiters(woken);
  GiveBack(give);
  for (Snapshot* snap : redirty) {
    RedirtySnapshotBlocks(*snap);
  }
}

void KOLMPhysicalLog::WriteRecord(InFlight* flight) {
  // Written here only when no other record is in flight and nobody else commits.
  TSK_ReturnStatus status = journal_.WriteSealed(flight->record, true, true);
  if (status == TSK_OK) {
    server_->CheckCrashPoint(13);
  }
  mutex_.Lock();
  flight->done = true;
  flight->status = status;
  std::vector<Snapshot*> redirty;
  const uint64_t give = AckLocked(&redirty);
  UnlockAndGiveBack(give, redirty);
}

void KOLMPhysicalLog::WriteRecordAsync(InFlight* flight) {
  const TSK_ReturnStatus status = journal_.WriteSealed(flight->record, false);
  mutex_.Lock();
  if (status != TSK_OK) {
    flight->done = true;
    flight->status = status;
  } else {
    flight->written = true;
  }
  EndIOFiberLocked();
}

void KOLMPhysicalLog::WriteSyncedRecordAsync(InFlight* flight) {
  const TSK_ReturnStatus status = journal_.WriteSealed(flight->record);
  mutex_.Lock();
  flight->done = true;
  flight->status = status;
  // Acknowledged only once every record before it is durable too: the crash point comes then.
  if (EndIOFiberLocked()) {
    server_->CheckCrashPoint(13);
  }
}

bool KOLMPhysicalLog::EndIOFiberLocked() {
  const uint64_t before = durableGroup_;
  std::vector<Snapshot*> redirty;
  const uint64_t give = SettleLocked(&redirty);
  const bool acked = durableGroup_ > before;
  ioFibers_--;
  PokeFlusherLocked();
  UnlockAndGiveBack(give, redirty);
  return acked;
}

uint64_t KOLMPhysicalLog::SettleLocked(std::vector<Snapshot*>* redirty) {
  // A sync for what was written; then the acknowledgements. A failure among them paralyses the
  // log, and the next look settles the written records behind it as failed.
  StartSyncLocked();
  uint64_t give = AckLocked(redirty);
  StartSyncLocked();
  give += AckLocked(redirty);
  return give;
}

void KOLMPhysicalLog::StartSyncLocked() {
  if (syncRunning_) {
    return;
  }
  InFlight* first = nullptr;
  InFlight* last = nullptr;
  bool header = false;
  for (const auto& f : inflight_) {
    if (f->done) {
      continue;  // no record of its own
    }
    if (!f->written) {
      break;
    }
    first = first != nullptr ? first : f.get();
    last = f.get();
    header = header || f->record.syncHeader;
  }
  if (last == nullptr) {
    return;
  }
  if (state_ == kParalyzed) {
    // Nothing more reaches the disk: the written records never count.
    for (const auto& f : inflight_) {
      if (!f->done && f->written) {
        f->done = true;
        f->status = firstError_;
      }
    }
    return;
  }
  syncRunning_ = true;
  ioFibers_++;
  KOLMFiber_CreateUrgentOn(
      -1, [this, first, last, header] { SyncRecords(first, last, header); }, "plog-sync", true);
}

void KOLMPhysicalLog::SyncRecords(InFlight* first, InFlight* last, bool header) {
  const TSK_ReturnStatus status = journal_.SyncSealed(first->record, last->record, header);
  if (status == TSK_OK) {
    server_->CheckCrashPoint(13);
  }
  mutex_.Lock();
  for (const auto& f : inflight_) {
    if (!f->done && f->written) {
      f->done = true;
      f->status = status;
    }
    if (f.get() == last) {
      break;
    }
  }
  syncRunning_ = false;
  EndIOFiberLocked();
}

uint64_t KOLMPhysicalLog::AckLocked(std::vector<Snapshot*>* redirty) {
  uint64_t give = 0;
  bool logged = false;
  while (!inflight_.empty() && inflight_.front()->done) {
    std::unique_ptr<InFlight> f = std::move(inflight_.front());
    inflight_.pop_front();
    std::unique_ptr<Snapshot>& snap = f->snap;
    if (f->status != TSK_OK || recordFailed_) {
      // Its record, or one before it, never reached the disk whole: a restart may replay
      // none of it, so none of its commits may count.
      if (!recordFailed_) {
        recordFailed_ = true;
        ParalyzeLocked(f->status, "FlushCurrentGroup");
      }
      give += UnclaimPages(snap->pages);
      snap->pages = 0;
      if (!snap->entries.empty()) {
        redirty->push_back(snap.get());
      }
      failed_.push_back(std::move(snap));
    } else if (snap->entries.empty()) {
      durableGroup_ = snap->group;
      durableSeen_.store(durableGroup_, std::memory_order_seq_cst);
      if (homeGroup_ + 1 == snap->firstGroup && pending_.empty()) {
        homeGroup_ = snap->group;
      }
      give += UnclaimPages(snap->pages);
    } else {
      snap->journalEnd = f->record.end;
      pendingPages_ += snap->entries.size();
      durableGroup_ = snap->group;
      durableSeen_.store(durableGroup_, std::memory_order_seq_cst);
      lastFlushNs_ = KOLMGetTimeElapsedNSec(f->closeStart);
      pending_.push_back(std::move(snap));
      logged = true;
    }
    written_.push_back(std::move(f));
  }
  const size_t woken = WakeWaitersLocked(&wakeLater_);
  if (logged) {
    gatherTarget_ = woken == 0 ? 0 : numTxnsInGroup_ + numOpenTxns_ + woken;
  }
  PokeFlusherLocked();
  return give;
}

void KOLMPhysicalLog::ReapWrittenLocked() {
  if (written_.empty()) {
    return;
  }
  std::vector<std::unique_ptr<InFlight>> done;
  done.swap(written_);
  mutex_.Unlock();
  for (auto& f : done) {
    journal_.ReleaseSealed(&f->record);
  }
  done.clear();
  mutex_.Lock();
}

void KOLMPhysicalLog::WaitFlusherLocked() {
  flusherWaits_ = true;
  flusherCond_.Wait(&mutex_);
  flusherWaits_ = false;
}

void KOLMPhysicalLog::WaitNoneInFlightLocked() {
  while (!inflight_.empty() || ioFibers_ > 0) {
    WaitFlusherLocked();
  }
}

void KOLMPhysicalLog::WriteBackLocked() {
  std::vector<std::unique_ptr<Snapshot>> snaps;
  snaps.swap(pending_);
  pendingPages_ = 0;
  mutex_.Unlock();
  std::vector<Snapshot*> raw;
  uint64_t pages = 0;
  for (auto& s : snaps) {
    raw.push_back(s.get());
    pages += s->pages;
  }
  const TSK_ReturnStatus status = WriteHome(raw);
  // Past half the journal, the records just checkpointed go at once: the journal starts again
  // from its beginning instead of writing home at every later group until it is full.
  TSK_ReturnStatus truncated = TSK_OK;
  if (status == TSK_OK && journal_.GetEnd() * 2 >= journal_.GetUsableSize()) {
    truncated = journal_.Truncate();
    if (truncated == TSK_BUSY) {
      truncated = TSK_OK;  // a record past the checkpoint: the full journal's path truncates
    }
  }
  mutex_.Lock();
  if (status != TSK_OK) {
    const uint64_t give = UnclaimPages(pages);
    for (auto& s : snaps) {
      s->pages = 0;
      failed_.push_back(std::move(s));
    }
    ParalyzeLocked(status, "FlushCurrentGroup");
    mutex_.Unlock();
    GiveBack(give);
    for (Snapshot* snap : raw) {
      RedirtySnapshotBlocks(*snap);
    }
    mutex_.Lock();
    return;
  }
  homeGroup_ = std::max(homeGroup_, raw.back()->group);
  const uint64_t give = UnclaimPages(pages);
  if (truncated != TSK_OK) {
    ParalyzeLocked(truncated, "Truncate");
  } else {
    WakeWaitersLocked();
  }
  mutex_.Unlock();
  GiveBack(give);
  snaps.clear();
  server_->CheckCrashPoint(16);
  mutex_.Lock();
}

void KOLMPhysicalLog::RunFlusherLocked() {
  flusherActive_ = true;
  flusherRuns_.store(true, std::memory_order_seq_cst);
  for (;;) {
    if (!written_.empty()) {
      ReapWrittenLocked();
      continue;
    }
    if (state_ == kParalyzed || state_ == kShutDown) {
      break;
    }
    if (wantDurable_.load(std::memory_order_relaxed) >= groupNum_ &&
        inflight_.size() < kMaxInFlight) {
      if (GatherLocked()) {
        continue;  // the mutex was let go: look again
      }
      CloseAndLogGroupLocked();
      continue;
    }
    if (!inflight_.empty()) {
      // Home writes and checkpoint moves wait until no record is in flight. A committer that
      // registers without the mutex meanwhile either is seen here or sees flusherSleeps_ and
      // wakes the flusher, which takes its group while the records before it are in flight.
      flusherSleeps_.store(true, std::memory_order_seq_cst);
      if (wantDurable_.load(std::memory_order_seq_cst) < groupNum_ ||
          inflight_.size() >= kMaxInFlight) {
        WaitFlusherLocked();
      }
      flusherSleeps_.store(false, std::memory_order_relaxed);
      continue;
    }
    if (WriteBackDueLocked()) {
      WriteBackLocked();
      continue;
    }
    if (wantHome_ > homeGroup_ && pending_.empty()) {
      homeGroup_ = std::max(homeGroup_, std::min(wantHome_, durableGroup_));
    }
    break;
  }
  // No record outlives its flusher.
  WaitNoneInFlightLocked();
  ReapWrittenLocked();
  flusherActive_ = false;
  // A committer that registered without the mutex either sees this, or is taken below.
  flusherRuns_.store(false, std::memory_order_seq_cst);
  cond_.Broadcast(&mutex_);
  WakeWaitersLocked();
  // A paralysed log flushes no more: once no transaction is open, the group's pages go back
  // here, or a Begin waiting for cache pages would wait for ever.
  const uint64_t give = TakeOrphanedGroupPages();
  if (give != 0) {
    mutex_.Unlock();
    GiveBack(give);
    mutex_.Lock();
  }
}

TSK_ReturnStatus KOLMPhysicalLog::FlushLocked(uint64_t target, bool home) {
  RaiseWantDurable(target);
  if (home) {
    wantHome_ = std::max(wantHome_, target);
  }
  PokeFlusherLocked();
  for (;;) {
    if (state_ == kParalyzed) {
      return firstError_;
    }
    if (durableGroup_ >= target && (!home || homeGroup_ >= target)) {
      return TSK_OK;
    }
    if (state_ == kShutDown) {
      return firstError_;
    }
    if (!flusherActive_) {
      RunFlusherLocked();
      continue;
    }
    DurableWaiter w{target, home, {}};
    durableWaiters_.push_back(&w);
    mutex_.Unlock();
    w.baton.Wait();
    mutex_.Lock();
  }
}

TSK_ReturnStatus KOLMPhysicalLog::FlushDrain(bool shutdown) {
  mutex_.Lock();
  // Once asked for, a shutdown stays asked for.
  shutdownRequested_ = shutdownRequested_ || shutdown;
  TSK_ReturnStatus status = TSK_OK;
  switch (state_) {
    case kShutDown:
      // The last group is already home: a repeated shutdown only reports.
      status = firstError_;
      mutex_.Unlock();
      return status;
    case kParalyzed: {
      PLOG_LOG("Cannot shutdown, paralyzed: %s\n", TSK_ReturnStatusToString(firstError_));
      while (flusherActive_) {
        cond_.Wait(&mutex_);
      }
      status = firstError_;
      const uint64_t give = TakeOrphanedGroupPages();
      mutex_.Unlock();
      GiveBack(give);
      RemovePagesFromGroup();
      return status;
    }
    default:
      break;
  }
  status = FlushLocked(groupNum_, true);
  if (state_ == kParalyzed) {
    status = firstError_;
  } else if (shutdown) {
    state_ = kShutDown;
    cond_.Broadcast(&mutex_);
    WakeWaitersLocked();
  }
  mutex_.Unlock();
  return status;
}

TSK_ReturnStatus KOLMPhysicalLog::WaitDurable() { return WaitDurable(0); }

TSK_ReturnStatus KOLMPhysicalLog::WaitDurable(uint64_t group) {
  if (group != 0 && flusherRuns_.load(std::memory_order_seq_cst)) {
    // The usual case under load: the flusher takes the group, and the committer registers
    // without the mutex, which the flusher's wake-up work needs more. The wake-up says how it
    // went; a waiter woken unsettled (no flusher left) goes the way below.
    RaiseWantDurable(group);
    DurableWaiter w{group, false, {}};
    w.next = incomingWaiters_.load(std::memory_order_relaxed);
    while (!incomingWaiters_.compare_exchange_weak(w.next, &w, std::memory_order_seq_cst,
                                                   std::memory_order_relaxed)) {
    }
    if (flusherSleeps_.load(std::memory_order_seq_cst)) {
      mutex_.Lock();
      PokeFlusherLocked();
      mutex_.Unlock();
    }
    if (!flusherRuns_.load(std::memory_order_seq_cst) ||
        durableSeen_.load(std::memory_order_seq_cst) >= group) {
      // The flusher stopped, or the group became durable, and whoever did it may have looked
      // before this registration: take the stack over, so that nobody is left on it.
      mutex_.Lock();
      WakeWaitersLocked();
      mutex_.Unlock();
    }
    w.baton.Wait();
    if (w.settled) {
      return w.status;
    }
  }
  mutex_.Lock();
  TSK_ReturnStatus status = firstError_;
  if (state_ == kShutDown || state_ == kParalyzed || !open_) {
    mutex_.Unlock();
    return status;
  }
  const uint64_t target = group == 0 ? groupNum_ : std::min(group, groupNum_);
  if (durableGroup_ < target && flusherActive_) {
    // The usual case under load: the flusher takes the group. The wake-up says how it went,
    // so that the woken committers do not all queue for the mutex just to return.
    RaiseWantDurable(target);
    PokeFlusherLocked();
    DurableWaiter w{target, false, {}};
    durableWaiters_.push_back(&w);
    mutex_.Unlock();
    w.baton.Wait();
    if (w.settled) {
      return w.status;
    }
    mutex_.Lock();
  }
  status = FlushLocked(target, false);
  if (state_ == kParalyzed) {
    status = firstError_;
  }
  mutex_.Unlock();
  return status;
}

TSK_ReturnStatus KOLMPhysicalLog::Exit() {
  if (!open_) {
    return TSK_OK;
  }
  TSK_ReturnStatus status = FlushDrain(true);
  if (status != TSK_OK) {
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "FlushDrain");
  }
  status = journal_.Exit(false);
  std::vector<std::unique_ptr<Snapshot>> left;
  KOLMMutexGuard guard(mutex_);
  if (status != TSK_OK) {
    AccumulateError(status, "Journal::Exit");
  }
  open_ = false;
  const TSK_ReturnStatus first = firstError_;
  uint64_t give = 0;
  if (first != TSK_OK) {
    UncloseLocked();
    give = TakeOrphanedGroupPages();
    while (groupHead_ != nullptr) {
      UnlinkLocked(groupHead_);
    }
    numPagesInGroup_ = 0;
    for (auto& snap : pending_) {
      for (Entry* e : snap->entries) {
        e->logGroup = 0;
      }
      give += UnclaimPages(snap->pages);
    }
    for (auto& snap : failed_) {
      for (Entry* e : snap->entries) {
        e->logGroup = 0;
      }
    }
    pending_.clear();
    failed_.clear();
    PLOG_LOG("plog exit (%s)\n", TSK_ReturnStatusToString(first));
  }
  groupNum_ = 0;
  numOpenTxns_ = 0;
  openTxnPages_ = 0;
  numTxnsInGroup_ = 0;
  maxTxnsInGroup_ = 0;
  groupPageLimit_ = 0;
  txnPageLimit_ = 0;
  shutdownRequested_ = false;
  durableGroup_ = 0;
  durableSeen_.store(0, std::memory_order_relaxed);
  homeGroup_ = 0;
  wantDurable_.store(0, std::memory_order_relaxed);
  wantHome_ = 0;
  pendingPages_ = 0;
  recordFailed_ = false;
  state_ = kIdle;
  if (give != 0) {
    GiveBack(give);
  }
  return first;
}

void KOLMPhysicalLog::ParalyzePlog(TSK_ReturnStatus status) {
  mutex_.Lock();
  state_ = kParalyzed;
  AccumulateError(status, "ParalyzePlog");
  PLOG_LOG("Freezing Plog with error: %s\n", TSK_ReturnStatusToString(status));
  firstError_ = status;
  const uint64_t give = TakeOrphanedGroupPages();
  cond_.Broadcast(&mutex_);
  drainCond_.Broadcast(&mutex_);
  WakeWaitersLocked();
  PokeFlusherLocked();
  mutex_.Unlock();
  GiveBack(give);
}

namespace {

std::atomic<KOLMBlockPrintFn> gBlockPrinter{nullptr};

}  // namespace

void KOLMSetPhysicalLogBlockPrinter(KOLMBlockPrintFn fn) {
  gBlockPrinter.store(fn, std::memory_order_release);
}

void KOLMPhysicalLog::PrintLogRecord(FILE* file, uint64_t txn, const uint8_t* data,
                                     uint64_t length) {
  const uint64_t bs = blockSize_;
  const KOLMBlockPrintFn print = gBlockPrinter.load(std::memory_order_acquire);
  for (uint64_t i = 0; bs != 0 && (i + 1) * bs <= length; i++) {
    LogWithFile(file, "txn %zd blk %zd:\n", static_cast<ssize_t>(txn), static_cast<ssize_t>(i));
    if (print != nullptr) {
      print(file, data + i * bs, bs, bs, 0);
    }
    LogWithFile(file, "\n");
  }
}
