// The open and the closing group: Begin and its waits, the admission checks, the group
// lists a committing transaction links its blocks into, closing, folding and unclosing, and
// the protection of a closing group's block that a writer of the next group takes.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_log_internal.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/store_context.h"

namespace {

// Free block-cache pages below which the last commit flushes, and the largest budget any
// transaction claims: the same 1024.
constexpr uint64_t kMinFreePages = KOLMDefaultPLogMaxPagesPerTxn;

std::atomic<KOLMPhysicalLog::BeginWaitHook> gBeginWaitHook{nullptr};

}  // namespace

void KOLMPhysicalLog::SetBeginWaitHook(BeginWaitHook hook) { gBeginWaitHook.store(hook); }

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
  KOLMResourceManager* mgr = PageMgr();
  return mgr == nullptr || mgr->memSystem().globalAvailable() >= kMinFreePages;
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

TSK_ReturnStatus KOLMPhysicalLog::Begin(KOLMPhysicalTxn* txn, uint32_t pages) {
  KOLMResourceManager* mgr = PageMgr();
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
