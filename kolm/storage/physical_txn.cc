#include "kolm/storage/physical_txn.h"

#include <algorithm>

#include "kolm/platform/log.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/store_context.h"

uint64_t KOLMDefaultPLogPagesPerTxn = 165;

KOLMPhysicalTxn::KOLMPhysicalTxn(KOLMPhysicalLog* log, bool active, uint32_t pages, bool joinable)
    : log_(log), active_(active), joinable_(joinable) {
  if (!joinable) {
    // Begin claimed the budget.
    outermost_ = this;
    claimedPages_ = pages;
    return;
  }
  outermost_ = this;
  if (log == nullptr) {
    return;
  }
  KOLMStoreContext* server = log->server();
  KOLMPhysicalTxn* current = server->GetFiberLocalPtxn();
  if (current != nullptr) {
    outermost_ = current->outermost();
    return;
  }
  KOLMResourceManager* mgr = log->PageMgr();
  if (mgr != nullptr && pages != 0) {
    const TSK_ReturnStatus status = mgr->Claim(this, pages, true);
    if (status == TSK_OK) {
      claimedPages_ = pages;
    } else {
      Warning("PHYSLOG: %s: read-only txn failed to claim %u block cache pages: %s\n",
              server->GetName(), pages, TSK_ReturnStatusToString(status));
    }
  }
  server->SetFiberLocalPtxn(this);
}

KOLMPhysicalTxn::KOLMPhysicalTxn(KOLMStoreContext* server, bool active, uint32_t pages,
                                 bool joinable)
    : KOLMPhysicalTxn(server->GetPhysicalLog(), active, pages, joinable) {}

KOLMPhysicalTxn::~KOLMPhysicalTxn() {
  if (active_) {
    Commit(false);
  }
  if (joinable_ && outermost_ == this) {
    if (log_ != nullptr) {
      log_->GiveBack(claimedPages_);
    }
    claimedPages_ = 0;
    if (log_ != nullptr) {
      log_->server()->SetFiberLocalPtxn(nullptr);
    }
  }
}

uint64_t KOLMPhysicalTxn::Include(KOLMBlockCacheEntOpaque* entry) {
  KOLMPhysicalTxn* top = outermost();
  KOLMPhysicalLog* log = log_ != nullptr ? log_ : top->log_;
  if (top->active_ && top->log_ == log && top->group_ != 0) {
    // An open write transaction's group is the open one it began in, or the closing group
    // that took it in: either way top->group_, until its Commit links the blocks in.
    KOLMCacheCore::Entry* e = KOLMBlockCacheEntry(entry);
    e->logNext = nullptr;
    if (top->unlinkedTail_ != nullptr) {
      KOLMCacheCore::Entry* tail = KOLMBlockCacheEntry(top->unlinkedTail_);
      e->logPrev = tail;
      tail->logNext = e;
    } else {
      e->logPrev = nullptr;
      top->unlinkedHead_ = entry;
    }
    top->unlinkedTail_ = entry;
    top->unlinkedPages_++;
    top->includedPages_++;
    log->unlinkedPages_.fetch_add(1, std::memory_order_relaxed);
    return top->group_;
  }
  KOLMMutexGuard guard(log->mutex_);
  // A transaction still open in the closing group adds to that group; any other to the open one.
  const bool closing = top->group_ != 0 && log->InClosingLocked(top->group_);
  log->LinkLocked(KOLMBlockCacheEntry(entry), closing);
  (closing ? log->closingPagesHeld_ : log->groupPagesHeld_)++;
  top->includedPages_++;
  return closing ? top->group_ : log->groupNum_;
}

void KOLMPhysicalTxn::MarkFailed(TSK_ReturnStatus status) {
  KOLMPhysicalTxn* top = outermost();
  if (status == TSK_OK || !top->active_ || top->log_ == nullptr || top->failure_ != TSK_OK) {
    return;
  }
  top->failure_ = status;
  KOLMPhysicalLog* log = top->log_;
  Warning("PHYSLOG: %s: transaction failed half-way: %s\n", log->name_,
          TSK_ReturnStatusToString(status));
  // What the transaction dirtied is a half change: it must never reach the journal.
  log->ParalyzePlog(status);
  log->server()->FailStop(status);
}

void KOLMPhysicalTxn::Commit(bool force) {
  if (!active_) {
    return;
  }
  active_ = false;
  KOLMPhysicalLog* log = log_;
  const uint64_t reserve = KOLMDefaultPagesPerROTxn;
  uint64_t giveBack = 0;

  log->mutex_.Lock();
  log->openTxnPages_ -= std::min<uint64_t>(log->openTxnPages_, claimedPages_);
  if (claimedPages_ < usedPages_ + reserve) {
    Warning("PHYSLOG: %s: Block cache overrun: used pages: %u, max pages can use: %lu", log->name_,
            usedPages_, static_cast<uint64_t>(claimedPages_) - reserve);
    log->overrunCachePages_ += static_cast<uint32_t>(usedPages_ + reserve - claimedPages_);
  } else {
    giveBack = log->UnclaimPages(claimedPages_ - usedPages_ - reserve);
  }
  claimedPages_ = static_cast<uint32_t>(reserve);
  usedPages_ = 0;
  if (log->numOpenTxns_ > 0) {
    log->numOpenTxns_--;
  }
  if (unlinkedHead_ != nullptr) {
    log->LinkTxnLocked(this);
  }
  if (log->InClosingLocked(group_)) {
    // The closing group waits for its last transaction.
    if (includedPages_ > 0) {
      log->closingTxns_++;
    }
    if (log->closingOpen_ > 0 && --log->closingOpen_ == 0) {
      log->drainCond_.Signal(&log->mutex_);
    }
  } else if (includedPages_ > 0) {
    log->numTxnsInGroup_++;
  }
  includedPages_ = 0;
  if (log->gatherWanted_ != 0 && log->numTxnsInGroup_ + log->numOpenTxns_ >= log->gatherWanted_) {
    log->gatherBaton_.Post();
  }
  // The last transaction out lets a closing group go, and makes it go when it must: forced,
  // too few free cache pages, or a journal that could not take a maximal transaction more.
  bool flush = false;
  // A Begin that waits for room in the journal looks again at every commit.
  if (log->cond_.NumWaiters() > 0) {
    log->cond_.Broadcast(&log->mutex_);
  }
  if (log->numOpenTxns_ == 0) {
    const KOLMPhysicalLog::State state = log->state_;
    if ((state == KOLMPhysicalLog::kIdle || state == KOLMPhysicalLog::kDrain) &&
        (force || log->ForceFlushNeeded() ||
         (!log->CanStartNewTxn() &&
          log->pendingPages_ + log->numPagesInGroup_ >= KOLMPhysicalLog::kMinPressurePages) ||
         (!log->flusherActive_ &&
          (log->wantDurable_.load(std::memory_order_relaxed) >= log->groupNum_ ||
           log->wantHome_ > log->homeGroup_)))) {
      flush = true;
    }
  }
  const uint64_t target = log->groupNum_;
  if (!flush) {
    // Nothing to flush: the reserve goes back now, without taking the mutex again.
    giveBack += log->UnclaimPages(reserve) + log->TakeOrphanedGroupPages();
    claimedPages_ = 0;
    log->mutex_.Unlock();
    log->GiveBack(giveBack);
    log->server()->SetFiberLocalPtxn(nullptr);
    return;
  }
  log->mutex_.Unlock();
  log->GiveBack(giveBack);

  {
    log->mutex_.Lock();
    const TSK_ReturnStatus status = log->FlushLocked(target, true);
    const KOLMPhysicalLog::State state = log->state_;
    log->mutex_.Unlock();
    if (status != TSK_OK) {
      Log("PHYSLOG: %s: Failed to flush plog: state is %d: %s\n", log->name_,
          static_cast<int>(state), TSK_ReturnStatusToString(status));
    }
  }

  log->mutex_.Lock();
  // A paralysed group is never flushed: the last transaction out gives its pages back, once.
  giveBack = log->UnclaimPages(reserve) + log->TakeOrphanedGroupPages();
  claimedPages_ = 0;
  log->mutex_.Unlock();
  log->GiveBack(giveBack);
  log->server()->SetFiberLocalPtxn(nullptr);
}
