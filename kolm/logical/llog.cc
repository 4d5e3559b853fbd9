#include "kolm/logical/llog.h"

#include <algorithm>
#include <utility>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/logical/cache_writeback.h"
#include "kolm/logical/log_record.h"
#include "kolm/logical/logical_context.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/process_context.h"
#include "kolm/storage/unmapper.h"

namespace KOLMLogical {

namespace {

// The allocation client's way into the log when its reservations run out: in the group
// commit, which releases the reservations without users.
TSK_ReturnStatus FlushForAllocClient(LLog* llog, bool wait, bool force) {
  return llog->FlushInGroup(wait, force);
}

void AddStat(int counter, uint64_t value) {
  if (KOLMFiber_OnFiber()) {
    KOLMGetStatCounters(-1)[counter] += value;
  }
}

}  // namespace

LLog::LLog() {
  objIdMtx_.SetName("llog.objId");
  wb_.mtx.SetName("llog.wb.mtx");
  deadlineMtx_.SetName("llog.deadline.mtx");
  group_.mtx.SetName("llog.group.mtx");
}

LLog::~LLog() {
  if (server_ != nullptr) {
    // The deadline fiber and the caches still point at this object.
    Panic("LOGTXN: %s: llog destroyed while open\n", server_->GetName());
  }
}

uint64_t LLog::FoldLimit() const {
  const uint64_t usable = journal_.GetUsableSize();
  if (usable != 0) {
    return usable;
  }
  const uint64_t bs = server_ != nullptr ? uint64_t{1} << server_->param_.metaBlkShift : 8192;
  return KOLMDefaultLLogUsableNumBytes - KOLMLogNumHdrBlks * bs;
}

// ---- lifecycle ----

TSK_ReturnStatus LLog::Format(KOLMLogicalContext* server) {
  KOLMJournalNS::Journal journal;
  TSK_ReturnStatus status =
      journal.Init(server, server->GetUUID(), KOLMLLogIdentity, true,
                   [](const uint8_t*, uint64_t) -> TSK_ReturnStatus { return TSK_FAILURE; });
  if (status == TSK_OK) {
    status = journal.Exit(false);
  }
  return status;
}

TSK_ReturnStatus LLog::Open(KOLMLogicalContext* server) {
  if (server_ != nullptr) {
    return TSK_BUSY;
  }
  // A new start: whatever the last run observed stays in its journal.
  accStatus_.store(TSK_OK, std::memory_order_release);
  paralysed_.store(false, std::memory_order_release);
  overSize_ = false;
  committedEnd_ = 0;

  server_ = server;
  plog_ = server->GetPhysicalLog();
  group_.current = &group_.followers[0];
  group_.other = &group_.followers[1];
  KOLMProcessContext* manager = server->GetManager();
  admission_ = manager != nullptr ? manager->admCtrlTupleCache.get() : nullptr;
  shared_.admission = admission_;
  group_.staging.admission = admission_;
  KOLMLogicalAllocNS::KOLMSetLLogFlushFn(&FlushForAllocClient);

  auto fail = [&](TSK_ReturnStatus status) {
    AccumulateError(status, "llog open");
    return Status();
  };
  KOLMChunkStore* dcs = nullptr;
  TSK_ReturnStatus status = server->FindDataChunkStore(0, &dcs);
  if (status != TSK_OK) {
    return fail(status);
  }
  if ((status = dataClient_.Init(server->GetUUID(), dcs, plog_)) != TSK_OK) {
    return fail(status);
  }
  KOLMChunkStore* mcs = nullptr;
  if ((status = server->FindMetaChunkStore(&mcs)) != TSK_OK) {
    return fail(status);
  }
  metaServer_ = KOLMNewPhysicalMetaServer(plog_, mcs, server->GetUUID());
  if (metaServer_ == nullptr) {
    return fail(TSK_NO_MEMORY);
  }

  recovering_ = true;
  shared_.fs.SetPhysicalLog(plog_);
  shared_.ref.SetPhysicalLog(plog_);
  shared_.volSnap.SetPhysicalLog(plog_);
  shared_.tag.SetPhysicalLog(plog_);
  group_.staging.fs.SetPhysicalLog(plog_);
  group_.staging.ref.SetPhysicalLog(plog_);
  group_.staging.volSnap.SetPhysicalLog(plog_);
  group_.staging.tag.SetPhysicalLog(plog_);
  server->SetInLogRecovery(true);
  journal_.SetLastRecordCheck(
      [this](const uint8_t* payload, uint64_t length) { return CheckLastRecord(payload, length); });
  status = journal_.Init(server, server->GetUUID(), KOLMLLogIdentity, false,
                         [this](const uint8_t* payload, uint64_t length) {
                           return RecoveryFunc(payload, length);
                         });
  server->SetInLogRecovery(false);
  recovering_ = false;
  if (status != TSK_OK) {
    return fail(status);
  }
  journalOpen_ = true;
  wb_.enabled = server->param_.backgroundWriteBack;
  journal_.SetWrap(wb_.enabled);

  if ((status = dataClient_.server()->SignalRecovered(server->GetUUID())) != TSK_OK) {
    return fail(status);
  }
  if ((status = metaServer_->SignalRecovered()) != TSK_OK) {
    return fail(status);
  }

  if (wb_.enabled) {
    KOLMMutexGuard guard(wb_.mtx);
    wb_.running = true;
    wb_.status = TSK_OK;
    wb_.fiber = KOLMFiber_CreateOn(
        -1, [this] { WriteBackLoop(); }, std::string(server->GetName()) + "-llog-wb");
  }
  if (!server->param_.skipLLogDeadlineFiber) {
    KOLMMutexGuard guard(deadlineMtx_);
    deadlineRunning_ = true;
    deadlineFiber_ = KOLMFiber_CreateOn(
        -1, [this] { CheckpointDeadlineLoop(); }, std::string(server->GetName()) + "-llog");
  }
  open_ = true;
  return Status();
}

TSK_ReturnStatus LLog::Exit(bool softCrash) {
  if (server_ == nullptr) {
    return TSK_OK;
  }
  const char* name = server_->GetName();
  Log("LOGTXN: %s: llog exit starting %s\n", name, softCrash ? "SOFTCRASH" : "");
  if (!softCrash && open_) {
    Flush(true, true);
  }
  KOLMFiber* fiber = nullptr;
  {
    KOLMMutexGuard guard(deadlineMtx_);
    if (deadlineRunning_) {
      deadlineRunning_ = false;
      deadlineCond_.Signal(&deadlineMtx_);
      fiber = deadlineFiber_;
      deadlineFiber_ = nullptr;
    }
  }
  if (fiber != nullptr) {
    fiber->Join();
  }
  // A write-back under way ends first (after a soft crash too: its trees stay consistent).
  {
    KOLMMutexGuard guard(wb_.mtx);
    wb_.running = false;
    fiber = wb_.fiber;
    wb_.fiber = nullptr;
    wb_.cond.Broadcast(&wb_.mtx);
  }
  if (fiber != nullptr) {
    fiber->Join();
  }
  // No reserve ahead outlives the log.
  dataClient_.Quiesce();
  if (metaServer_ != nullptr) {
    KOLMDestroyMetaServer(metaServer_);
    metaServer_ = nullptr;
  }
  if (journalOpen_) {
    // A journal whose records were not all written back stays dirty, so that
    // the next start replays it.
    const bool keep = softCrash || Status() != TSK_OK;
    const TSK_ReturnStatus status = journal_.Exit(keep);
    journalOpen_ = false;
    if (status != TSK_OK) {
      AccumulateError(status, "Journal::Exit");
    }
  }
  committedEnd_ = 0;
  open_ = false;
  // Waits until no writer is inside a shared cache.
  shared_.fs.ReadLock();
  shared_.fs.ReadUnlock();
  shared_.ref.ReadLock();
  shared_.ref.ReadUnlock();
  shared_.volSnap.ReadLock();
  shared_.volSnap.ReadUnlock();
  shared_.tag.ReadLock();
  shared_.tag.ReadUnlock();
  group_.staging.Clear();
  shared_.DropFrozenAll();
  shared_.Clear();
  wb_.active = false;
  wb_.checkpointDue.store(false, std::memory_order_release);
  const TSK_ReturnStatus status = Status();
  if (status != TSK_OK) {
    Log("LOGTXN: %s: exit: %s.\n", name, TSK_ReturnStatusToString(status));
  }
  server_ = nullptr;
  return status;
}

// ---- transactions ----

void LLog::Begin(Txn* txn, TxnConfig config) {
  config.Set(TxnConfig::kInFlight);
  txn->Init(this, plog_, config);
  KOLMMutexGuard guard(group_.mtx);
  if (txn->inFlight.held) {
    return;
  }
  while (group_.inFlight >= group_.inFlightLimit) {
    group_.inFlightCond.Wait(&group_.mtx);
  }
  group_.inFlight++;
  txn->inFlight.held = true;
}

void LLog::EndInFlightLocked(Txn* txn) {
  if (!txn->inFlight.held) {
    return;
  }
  txn->inFlight.held = false;
  group_.inFlight--;
  group_.inFlightCond.Signal(&group_.mtx);
}

void LLog::EndInFlight(Txn* txn) {
  KOLMMutexGuard guard(group_.mtx);
  EndInFlightLocked(txn);
}

uint32_t LLog::inFlightCount() {
  KOLMMutexGuard guard(group_.mtx);
  return static_cast<uint32_t>(group_.inFlight);
}

uint64_t LLog::writeBackCount() {
  KOLMMutexGuard guard(deadlineMtx_);
  return writeBackCount_;
}

namespace {

// How long a leader waits for transactions in flight to join its group.
constexpr uint64_t kLeaderWaitNSec = 50000;

}  // namespace

TSK_ReturnStatus LLog::GroupCommit(Txn* txn, LogCommitFlags flags) {
  Waiter self;
  self.txn = txn;
  self.flags = flags.bits();
  txn->done = false;
  txn->recordSeq = 0;
  // The followers of the group this transaction leads, woken once the
  // mutex is let go.
  KOLMWaitList woken;
  bool waited = flags.noLeaderWait != 0;
  bool followWaited = waited;
  // The leader's moment for others to join: yields with the mutex let go while `more`
  // holds, `ns` at most (no other leader can start meanwhile).
  auto waitWhile = [this](uint64_t ns, auto more) {
    const uint64_t until = KOLMGetTimeSteadyNanoSec() + ns;
    while (more() && KOLMGetTimeSteadyNanoSec() < until) {
      group_.mtx.Unlock();
      KOLMFiber::Yield();
      group_.mtx.Lock();
    }
  };
  group_.mtx.Lock();
  group_.pending.push_back(&self);
  if (group_.commitInProgress) {
    group_.followWait.Missed(KOLMGetTimeSteadyNanoSec() - group_.leadStartNs);
  }
  for (;;) {
    if (txn->done) {
      break;
    }
    if (self.groupCond != nullptr) {
      // Taken into a group that is being committed.
      self.groupCond->Wait(&group_.mtx);
      continue;
    }
    if (group_.pending.front() == &self) {
      if (!group_.commitInProgress) {
        if (!waited && group_.inFlight > group_.pending.size()) {
          // Transactions begun and not queued yet may share this group's sync.
          waited = true;
          waitWhile(kLeaderWaitNSec, [this] { return group_.inFlight > group_.pending.size(); });
          continue;
        }
        if (!followWaited && group_.pending.size() == 1 && group_.followWait.Ns() > 0) {
          // Alone, after late arrivals: wait a moment for the next one.
          followWaited = true;
          waitWhile(group_.followWait.Ns(), [this] { return group_.pending.size() == 1; });
          if (group_.pending.size() == 1) {
            group_.followWait.Unjoined();
          }
          continue;
        }
        LeadGroup(&self, &woken);
        continue;
      }
      const uint64_t start = KOLMGetTimeSteadyNanoSec();
      group_.commitDone.Wait(&group_.mtx);
      AddStat(KOLMStat_GroupCommitWaitTimeNSec, KOLMGetTimeSteadyNanoSec() - start);
      continue;
    }
    KOLMCond* cond = group_.current;
    cond->Wait(&group_.mtx);
  }
  EndInFlightLocked(txn);
  group_.mtx.Unlock();
  KOLMCond::Wake(&woken);
  dataClient_.manager().Release(txn->resSet);
  return self.result;
}

void LLog::LeadGroup(Waiter* self, KOLMWaitList* woken) {
  const uint64_t start = KOLMGetTimeSteadyNanoSec();
  std::deque<Waiter*> taken;
  taken.swap(group_.pending);
  group_.commitInProgress = true;
  group_.leadStartNs = start;
  KOLMCond* groupCond = group_.current;
  std::swap(group_.current, group_.other);
  for (Waiter* w : taken) {
    w->groupCond = groupCond;
  }
  // A record that could never fit failed its own group only.
  if (overSize_) {
    overSize_ = false;
    TSK_ReturnStatus expected = TSK_BAD_PARAM;
    accStatus_.compare_exchange_strong(expected, TSK_OK, std::memory_order_acq_rel);
  }
  group_.mtx.Unlock();

  // Fold in arrival order, the leader's own transaction first, while the
  // record stays within the journal's usable length.
  UnlockedTupleCache& staging = group_.staging;
  const uint64_t limit = FoldLimit();
  uint64_t claimed = 0;
  LogCommitFlags groupFlags;
  TSK_ReturnStatus foldStatus = TSK_OK;
  size_t folded = 0;
  bool deferSync = true;                        // while every folded transaction asks for it
  std::vector<KOLMObjHandleStruct*> groupData;  // the group's unsynced data objects
  groupChecks_.clear();
  for (; folded < taken.size(); folded++) {
    Txn* t = taken[folded]->txn;
    const uint64_t weight = t->cache.WeightedSize();
    if (folded > 0 && staging.WeightedSize() + weight >= limit) {
      break;
    }
    deferSync = deferSync && t->deferSync;
    for (KOLMObjHandleStruct* h : t->unsyncedData) {
      Txn::AddDataObject(&groupData, h);
    }
    t->unsyncedData.clear();
    groupChecks_.insert(groupChecks_.end(), t->dataChecks.begin(), t->dataChecks.end());
    t->dataChecks.clear();
    groupFlags = LogCommitFlags::FromBits(groupFlags.bits() | taken[folded]->flags);
    claimed += t->cache.claimedBytes;
    t->cache.claimedBytes = 0;
    const TSK_ReturnStatus status = TupleCacheAggregate(staging, t->cache);
    t->cache.fs.Clear();
    t->cache.ref.Clear();
    t->cache.volSnap.Clear();
    t->cache.tag.Clear();
    t->cache.deletedRoots.clear();
    t->cache.resSet.entries().clear();
    t->cache.maxRootLSN = 0;
    if (status != TSK_OK) {
      AccumulateError(status, "CacheAggregate");
      if (foldStatus == TSK_OK) {
        foldStatus = status;
      }
    }
  }
  foldedCount_.fetch_add(folded, std::memory_order_relaxed);
  staging.claimedBytes = claimed;
  DropOverlappingChecks(&groupData);

  TSK_ReturnStatus result = foldStatus;
  if (result == TSK_OK) {
    result = Status();
  }
  if (result == TSK_OK && !journalOpen_) {
    result = TSK_INVALID_STATE;
  }
  if (result == TSK_OK) {
    // The group's file data is on stable storage before a record refers to it.
    result = Txn::SyncDataObjects(&groupData);
    if (result != TSK_OK) {
      AccumulateError(result, "data sync");
    }
  }
  // A group with file data or a write-back syncs as always.
  deferSync = deferSync && groupData.empty() && groupChecks_.empty() && !groupFlags.forceWriteBack;
  if (result == TSK_OK) {
    result = CommitGroup(groupFlags, deferSync);
    if (result != TSK_OK) {
      AccumulateError(result, "CommitGroup");
    }
  }
  // On failure the group's changes are dropped here, with whatever of its
  // claim did not move into the shared cache.

  group_.mtx.Lock();
  staging.Clear();
  group_.commitInProgress = false;
  const uint64_t recordSeq = result == TSK_OK ? recordsLogged_.load(std::memory_order_acquire) : 0;
  for (size_t i = 0; i < folded; i++) {
    taken[i]->result = result;
    taken[i]->txn->recordSeq = recordSeq;
    taken[i]->txn->done = true;
  }
  // The rest lead the next group, in their order, ahead of later arrivals.
  for (size_t i = taken.size(); i-- > folded;) {
    Waiter* w = taken[i];
    w->groupCond = nullptr;
    static unsigned retries = 0;
    LogThrottled(&retries, "LOGTXN: %s: retrying txn: %p with size: %lu\n",
                 server_ != nullptr ? server_->GetName() : "",
                 static_cast<void*>(w->txn), w->txn->cache.WeightedSize());
    group_.pending.push_front(w);
  }
  AddStat(KOLMStat_GroupCommitTimeNSec, KOLMGetTimeSteadyNanoSec() - start);
  AddStat(KOLMStat_GroupCommitCount, 1);
  // Woken by the caller once it has let go of the mutex: the next group's
  // leader need not wait for the wake-ups (one cross-manager post each).
  groupCond->TakeAll(&group_.mtx, woken);
  group_.commitDone.Broadcast(&group_.mtx);
  (void)self;
}

TSK_ReturnStatus LLog::MakeDurable() {
  if (server_ == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMObjStoreBackend::Backend* be = server_->GetBackend();
  if (be == nullptr || be->SyncsWrites()) {
    return Status();
  }
  std::vector<KOLMObjHandleStruct*> journal;
  std::vector<KOLMObjHandleStruct*> all;
  TSK_ReturnStatus status = journalOpen_ ? journal_.ObjectHandles(&journal) : TSK_OK;
  server_->ObjectHandles(&all);
  for (size_t i = 0; status == TSK_OK && i < all.size(); i++) {
    if (std::find(journal.begin(), journal.end(), all[i]) == journal.end()) {
      status = be->SyncAlways(all[i]);
    }
  }
  if (status == TSK_OK && journalOpen_) {
    status = journal_.SyncAlways();
  }
  if (status != TSK_OK) {
    AccumulateError(status, "fsync");
    return status;
  }
  return Status();
}

void LLog::Paralyse(TSK_ReturnStatus status, const char* step) {
  if (!paralysed_.exchange(true, std::memory_order_acq_rel)) {
    Warning("LOGTXN: %s: log paralysed after a failure while %s: %s; no write-back until restart\n",
            server_->GetName(), step, TSK_ReturnStatusToString(status));
  }
}

TSK_ReturnStatus LLog::SyncPendingRecord() {
  if (!pendingSync_) {
    return TSK_OK;
  }
  const uint64_t logged = recordsLogged_.load(std::memory_order_acquire);
  const TSK_ReturnStatus status = journal_.SyncSealed(pending_, pending_, pending_.syncHeader);
  if (status == TSK_OK) {
    pendingSync_ = false;
    recordsDurable_.store(logged, std::memory_order_release);
  }
  return status;
}

TSK_ReturnStatus LLog::WaitDurable(uint64_t recordSeq) {
  TSK_ReturnStatus status = TSK_OK;
  group_.mtx.Lock();
  while (status == TSK_OK && recordsDurable_.load(std::memory_order_acquire) < recordSeq) {
    status = Status();
    if (status != TSK_OK) {
      break;
    }
    if (group_.commitInProgress) {
      // A group's record syncs those written before it.
      group_.commitDone.Wait(&group_.mtx);
      continue;
    }
    group_.commitInProgress = true;
    group_.mtx.Unlock();
    status = journalOpen_ ? SyncPendingRecord() : TSK_INVALID_STATE;
    if (status != TSK_OK) {
      // The shared caches hold what may never reach the journal.
      AccumulateError(status, "record sync");
      objIdMtx_.Lock();
      Paralyse(status, "syncing the log");
      objIdMtx_.Unlock();
    }
    group_.mtx.Lock();
    group_.commitInProgress = false;
    group_.commitDone.Broadcast(&group_.mtx);
  }
  group_.mtx.Unlock();
  return status;
}

TSK_ReturnStatus LLog::CommitGroup(LogCommitFlags flags, bool deferSync) {
  UnlockedTupleCache& staging = group_.staging;
  objIdMtx_.Lock();
  const char* step = "updating the shared ref cache";
  TSK_ReturnStatus status = KOLMFaultInjector::AtSite(LLOG_GROUP_AGGREGATION, TSK_OK);
  if (status == TSK_OK) {
    status = staging.ref.AggregateStacked(shared_.ref);
  }
  if (status == TSK_OK) {
    step = "updating the shared fs cache";
    status = staging.fs.AggregateStacked(shared_.fs);
  }
  if (status == TSK_OK) {
    step = "updating the shared vol snap cache";
    status = staging.volSnap.AggregateStacked(shared_.volSnap);
  }
  // Up to here only the staging cache changed.
  bool unsure = false;
  KOLMUnmapper& unmapper = server_->GetUnmapper();
  bool logging = false;
  if (status == TSK_OK) {
    // A finished background write-back's checkpoint moves before the journal changes again.
    step = "checkpointing";
    status = ApplyDueCheckpoint();
  }
  if (status == TSK_OK) {
    unmapper.BeginLogging();
    logging = true;
    step = "logging";
    status = LogRecord(deferSync);
    // A record refused for its size was never written.
    unsure = status != TSK_OK && status != TSK_BAD_PARAM;
  }
  if (status == TSK_OK && server_->param_.prtJnlLlog) {
    journal_.Print(server_->param_.prtJnlMeta, server_->param_.prtJnlVerbose,
                   server_->param_.prtJnlMaxLines, PrintLogRecord);
  }
  if (status == TSK_OK) {
    step = "updating shared cache";
    unsure = true;
    status = TupleCacheOverwrite(shared_, staging);
    if (status == TSK_OK) {
      unsure = false;
      // Half the group's claim goes back when the group ends, the rest when
      // the shared caches are written back.
      const uint64_t half = staging.claimedBytes / 2;
      shared_.claimedBytes += half;
      staging.claimedBytes -= half;
      groupCount_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (status == TSK_OK && !flags.forceWriteBack && !journal_.IsOverSize()) {
    MaybeStartBackgroundWriteBack();
  }
  if (status == TSK_OK && (flags.forceWriteBack || journal_.IsOverSize())) {
    step = "forcing write back";
    status = WriteBack(flags.waitForDrain, flags.releaseRes);
    if (status == TSK_OK && journal_.IsOverSize()) {
      step = " Failed to truncate";
      status = journal_.Truncate();
      if (status == TSK_OK) {
        committedEnd_ = 0;
        journal_.ClearOverSize();
      }
    }
    unsure = status != TSK_OK;
  }
  if (logging) {
    unmapper.EndLogging();
  }
  if (status != TSK_OK) {
    Log("LOGTXN: %s: CommitGroup failed while %s: %s. Inflight: %lu\n", server_->GetName(), step,
        TSK_ReturnStatusToString(status), static_cast<unsigned long>(group_.inFlight.load(std::memory_order_relaxed)));
    if (status == TSK_BAD_PARAM && overSize_) {
      // Nothing was written: the next group starts clean.
    } else if (unsure) {
      Paralyse(status, step);
    }
  }
  objIdMtx_.Unlock();
  return status;
}

TSK_ReturnStatus LLog::LogRecord(bool deferSync) {
  UnlockedTupleCache& staging = group_.staging;
  uint64_t size = 0;
  TSK_ReturnStatus status = Encoder::CacheEncSize(staging, &size);
  size += groupChecks_.size() * kDataCheckEntrySize;
  if (status == TSK_OK) {
    status = KOLMFaultInjector::AtSite(LLOG_LOGGING, TSK_OK);
  }
  if (status == TSK_OK) {
    status = AllocRecord(size);
  }
  if (status == TSK_OK) {
    Encoder encoder(&journal_);
    status = encoder.EncodeCache(staging, &groupChecks_);
  }
  // A record that waits for its sync is written whole, sealed; one at a time.
  const bool seal =
      status == TSK_OK && deferSync && !pendingSync_ && groupChecks_.empty() && journal_.CanSeal();
  if (seal) {
    KOLMJournalNS::SealedRecord record;
    status = journal_.SealRecord(&record);
    if (status == TSK_OK) {
      status = journal_.WriteSealed(record, false);
    }
    if (status == TSK_OK) {
      pending_ = record;
      pending_.buffer = nullptr;
      pendingSync_ = true;
      committedEnd_ = record.end;
    }
    journal_.ReleaseSealed(&record);
  } else if (status == TSK_OK) {
    std::vector<KOLMObjHandleStruct*> objects;
    for (const KOLMDataCheck& c : groupChecks_) {
      Txn::AddDataObject(&objects, c.handle);
    }
    // The record's sync covers the pending one's objects too.
    if (pendingSync_) {
      status = journal_.ObjectHandles(&objects);
    }
    journal_.SyncWithNextRecord(std::move(objects));
    if (status == TSK_OK) {
      status = journal_.CommitRecord(&committedEnd_);
    }
    if (status == TSK_OK) {
      pendingSync_ = false;
    }
  }
  if (status == TSK_OK) {
    // A synced record syncs every one before it too.
    const uint64_t seq = recordsLogged_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (!seal) {
      recordsDurable_.store(seq, std::memory_order_release);
    }
    // A newer record: what the older one named may now be overwritten in place.
    KOLMMutexGuard guard(lastChecksMtx_);
    lastChecks_ = groupChecks_;
  }
  groupChecks_.clear();
  return status;
}

void LLog::DropOverlappingChecks(std::vector<KOLMObjHandleStruct*>* syncFirst) {
  // Bytes written twice in one group (a block zeroed and then written, a block freed and taken
  // again) hold only the last write: the earlier hash would fail the record at a replay. Such
  // data is synced before the record instead, as data it holds no hash of.
  std::vector<KOLMDataCheck>& checks = groupChecks_;
  if (checks.size() < 2) {
    return;
  }
  std::vector<size_t> order(checks.size());
  for (size_t i = 0; i < order.size(); i++) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const KOLMDataCheck& x = checks[a];
    const KOLMDataCheck& y = checks[b];
    return x.handle != y.handle ? x.handle < y.handle : x.offset < y.offset;
  });
  std::vector<bool> drop(checks.size(), false);
  size_t reach = 0;  // the running cluster's furthest end, in order[reach]'s object
  for (size_t k = 1; k < order.size(); k++) {
    const KOLMDataCheck& prev = checks[order[reach]];
    const KOLMDataCheck& cur = checks[order[k]];
    if (cur.handle == prev.handle && cur.offset < prev.offset + prev.length) {
      drop[order[reach]] = true;
      drop[order[k]] = true;
      Txn::AddDataObject(syncFirst, cur.handle);
      if (cur.offset + cur.length > prev.offset + prev.length) {
        reach = k;
      }
    } else {
      reach = k;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < checks.size(); i++) {
    if (!drop[i]) {
      checks[kept++] = checks[i];
    }
  }
  checks.resize(kept);
}

TSK_ReturnStatus LLog::BeforeInPlaceWrite(KOLMObjHandleStruct* handle, uint64_t offset,
                                          uint64_t length, const void* data) {
  {
    KOLMMutexGuard guard(lastChecksMtx_);
    bool named = false;
    for (const KOLMDataCheck& c : lastChecks_) {
      if (c.handle != handle || offset >= c.offset + c.length || c.offset >= offset + length) {
        continue;
      }
      // A block patched around the bytes the record names writes them again as they are.
      const bool kept =
          data != nullptr && c.offset >= offset && c.offset + c.length <= offset + length &&
          CityHash64(static_cast<const char*>(data) + (c.offset - offset), c.length) == c.hash;
      if (!kept) {
        named = true;
        break;
      }
    }
    if (!named) {
      return TSK_OK;
    }
  }
  Txn txn;
  Begin(&txn, TxnConfig::ForOp(Op::FLUSH));
  // The writer's own session is in flight and cannot join this group.
  LogCommitFlags flags;
  flags.noLeaderWait = 1;
  return GroupCommit(&txn, flags);
}

bool LLog::CheckLastRecord(const uint8_t* payload, uint64_t length) {
  KOLMSequentialReaderWriterNS::BufReader reader(payload, length);
  Decoder decoder(&reader);
  std::vector<KOLMObjHandleStruct*> handles;
  std::vector<KOLMDataCheck> checks;
  KOLMObjStoreBackend::Backend* be = server_ != nullptr ? server_->GetBackend() : nullptr;
  for (;;) {
    EntryType type;
    if (decoder.Decode(&type) != TSK_OK || type == ENTRY_END) {
      break;  // the recovery reports a corrupt record
    }
    if (type != ENTRY_DATA_CHECK || be == nullptr) {
      continue;
    }
    ZARNUUID object;
    KOLMDataCheck c = decoder.DataCheck(&object);
    if (handles.empty()) {
      server_->ObjectHandles(&handles);
    }
    for (KOLMObjHandleStruct* h : handles) {
      if (h->object == object) {
        c.handle = h;
      }
    }
    if (c.handle == nullptr || c.length == 0 || c.length > (64ULL << 20)) {
      Warning("LOGTXN: %s: last record names data of %s it cannot check\n", server_->GetName(),
              KOLMUUIDText(object).text);
      return false;
    }
    // The named bytes need not start or end on a block; the read does (direct I/O).
    const uint64_t from = c.offset & ~(KOLMObjStoreBackend::kIOAlignment - 1);
    const uint64_t to = (c.offset + c.length + KOLMObjStoreBackend::kIOAlignment - 1) &
                        ~(KOLMObjStoreBackend::kIOAlignment - 1);
    void* buffer = KOLMAlignedMalloc(static_cast<unsigned>(to - from));
    const TSK_ReturnStatus status = be->Read(c.handle, buffer, to - from, from);
    const bool same =
        status == TSK_OK &&
        CityHash64(static_cast<const char*>(buffer) + (c.offset - from), c.length) == c.hash;
    KOLMAlignedFree(buffer);
    if (status != TSK_OK) {
      // Not the record's fault: the open fails on the same device soon enough.
      Warning("LOGTXN: %s: last record's data unreadable: %s\n", server_->GetName(),
              TSK_ReturnStatusToString(status));
    } else if (!same) {
      Log("LOGTXN: %s: last record's data at %lu+%lu of %s is not on stable storage\n",
          server_->GetName(), c.offset, c.length, KOLMUUIDText(object).text);
      return false;
    }
    checks.push_back(c);
  }
  KOLMMutexGuard guard(lastChecksMtx_);
  lastChecks_ = std::move(checks);
  return true;
}

TSK_ReturnStatus LLog::AllocRecord(uint64_t payloadSize) {
  // A ring's live records stay within half of it, so that a tombstone's offset tells a record
  // past the checkpoint from one before it (AfterCheckpoint).
  const bool halfFull =
      wb_.enabled &&
      journal_.LiveBytes() + payloadSize + KOLMJournalNS::kRecordOverhead > journal_.AreaSize() / 2;
  TSK_ReturnStatus status = halfFull ? TSK_NO_SPACE : journal_.AllocRecord(payloadSize);
  if (status == TSK_NO_SPACE) {
    const char* name = server_->GetName();
    const uint64_t start = KOLMGetTimeSteadyNanoSec();
    status = WriteBack(false, false);
    if (status != TSK_OK) {
      return status;
    }
    // A ring is empty once the checkpoint has reached its end; a plain journal starts again.
    status = wb_.enabled ? TSK_OK : journal_.Truncate();
    if (status != TSK_OK) {
      Warning("LOGTXN: %s: Failed to truncate: %s\n", name, TSK_ReturnStatusToString(status));
      return status;
    }
    if (!wb_.enabled) {
      committedEnd_ = 0;
    }
    const uint64_t elapsed = KOLMGetTimeSteadyNanoSec() - start;
    AddStat(KOLMStat_WriteBackAndTruncateTimeNSec, elapsed);
    AddStat(KOLMStat_WriteBackAndTruncateCount, 1);
    const double seconds = static_cast<double>(elapsed) / 1e9;
    if (seconds >= 5.0) {
      Warning("TRUNC_SLOW: %s: truncate took %.1f sec\n", name, seconds);
    }
    status = journal_.AllocRecord(payloadSize);
    if (status != TSK_OK) {
      Warning("LOGTXN: %s: Failed to AllocRecord: %s\n", name, TSK_ReturnStatusToString(status));
    }
    return status;
  }
  if (status == TSK_BAD_PARAM) {
    overSize_ = true;
  }
  return status;
}

TSK_ReturnStatus LLog::Flush(bool waitForDrain, bool releaseRes) {
  if (!waitForDrain && !releaseRes && wb_.enabled) {
    return FlushInBackground();
  }
  return FlushInGroup(waitForDrain, releaseRes);
}

TSK_ReturnStatus LLog::FlushInGroup(bool waitForDrain, bool releaseRes) {
  Txn txn;
  Begin(&txn, TxnConfig::ForOp(Op::FLUSH));
  const TSK_ReturnStatus status = GroupCommit(
      &txn, LogCommitFlags::FromBits((waitForDrain ? 1 : 0) | 2 | (releaseRes ? 4 : 0)));
  if (status != TSK_OK) {
    AccumulateError(status, "flush");
  }
  return status;
}

void LLog::CheckpointDeadlineLoop() {
  deadlineMtx_.Lock();
  uint64_t last = writeBackCount_;
  deadlineMtx_.Unlock();
  for (;;) {
    deadlineMtx_.Lock();
    if (!deadlineRunning_) {
      deadlineMtx_.Unlock();
      return;
    }
    deadlineCond_.WaitForMSec(&deadlineMtx_, static_cast<int>(KOLMCheckpointDeadlineMSec));
    const uint64_t count = writeBackCount_;
    // Exit flushes itself (or, in a soft crash, must not): no flush after it.
    const bool running = deadlineRunning_;
    deadlineMtx_.Unlock();
    // A log with nothing committed and nothing cached since its last
    // write-back has nothing to write back.
    const bool idle = groupCount_.load(std::memory_order_relaxed) ==
                          groupsAtWriteBack_.load(std::memory_order_relaxed) &&
                      shared_.WeightedSize() == 0;
    if (count == last && running && !paralysed() && !idle) {
      Flush(false, false);
    }
    deadlineMtx_.Lock();
    last = writeBackCount_;
    deadlineMtx_.Unlock();
  }
}

void LLog::AccumulateError(TSK_ReturnStatus status, const char* text) {
  if (status == TSK_OK) {
    return;
  }
  const char* name = server_ != nullptr ? server_->GetName() : "";
  const char* t = text != nullptr ? text : "";
  const char* sep = text != nullptr ? ": " : "";
  TSK_ReturnStatus expected = TSK_OK;
  if (accStatus_.compare_exchange_strong(expected, status, std::memory_order_acq_rel)) {
    Log("LOGTXN: %s: %s%sLLog observed status: %s\n", name, t, sep,
        TSK_ReturnStatusToString(status));
  } else {
    Log("LOGTXN: %s: %s%sLLog observed status: %s (already: %s)\n", name, t, sep,
        TSK_ReturnStatusToString(status), TSK_ReturnStatusToString(expected));
  }
}

void LLog::PrintJournalAndCache() {
  if (server_ == nullptr) {
    return;
  }
  const KOLMParam& p = server_->param_;
  journal_.Print(p.prtJnlMeta, p.prtJnlVerbose, p.prtJnlMaxLines, PrintLogRecord);
}

}  // namespace KOLMLogical
