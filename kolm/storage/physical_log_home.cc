// Home writes and checkpoints: the durable groups' newest images written to their objects in
// batches, synced, and the journal's checkpoint moved past their records.
#include <limits.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_log_internal.h"
#include "kolm/storage/store_context.h"

namespace {

// Pages of durable groups not yet home beyond which the flusher writes them home.
constexpr uint64_t kMaxPendingPages = 4096;

}  // namespace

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
  // Where commits are not synced, their records still reach stable storage before a home
  // write could tear a block they repair.
  TSK_ReturnStatus status = be->SyncsWrites() ? TSK_OK : journal_.SyncAlways();
  std::vector<KOLMObjHandleStruct*> objects;
  if (status != TSK_OK) {
    homes.clear();
  } else if (param_.isUpperInLayeredBE) {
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
      status = be->SyncsWrites() ? objects[i]->owner->Sync(objects[i])
                                 : objects[i]->owner->SyncAlways(objects[i]);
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
