// KOLMPhysicalLog: makes every change of metadata blocks atomic across crashes by redo logging
// of whole block images with group commit: the blocks dirtied by transactions join one group,
// which is written to the journal as one record and only then written home. One per server.
// Thread-safe: the group state is guarded by one mutex; one fiber at a time flushes.
//
// Group commit: closing a group swaps in the next group at once; new transactions begin in it
// while the closing group waits for the transactions still open in it. A block of the closing
// group that a writer of the next group takes exclusive is protected: before the closing group
// is sealed, the two groups fold into one (the closing group then waits for the next group's
// transactions too, and new ones wait until it is sealed); while its images are being copied,
// that writer waits for the copy. A transaction links its blocks into its group when it
// commits, and a committer waits for its group without taking the mutex while the flusher
// runs. The one flusher writes the record as one batch with one data sync, wakes the waiters
// of that group's number alone (once it has let the mutex go) and takes the next group, once
// the committers it woke have had a short while (half the last flush's time, at most 0.1 ms) to
// join it. Under load each record is written on a fiber of its own while the flusher gathers,
// drains and copies the next groups; one data sync at a time covers every record written
// before it started, and a group counts as durable only once a sync that started after its
// record and every earlier one were written has returned. Alone, the flusher writes the record
// itself with its data sync in one operation. Home writes and checkpoint moves come later, in
// batches over many groups (each block written once, with its newest image), when memory or
// journal space runs short, when a caller forces them, and at shutdown.
//
// Where the code is (kolm/storage/):
//   physical_log.cc           construction, Open (starting the replay), Create, Exit,
//                             ParalyzePlog, errors, paralysis and page accounting
//   physical_log_group.cc     Begin and its waits, the open and closing groups' lists,
//                             closing, folding, unclosing, ProtectForWrite
//   physical_log_commit.cc    group commit: WaitDurable, waking waiters, gathering the next
//                             group, the flusher's loop, FlushDrain
//   physical_log_seal.cc      sealing a group: draining it, copying its images, building
//                             and handing on its journal record
//   physical_log_record.cc    records in flight: their writes, data syncs, acknowledgement
//   physical_log_home.cc      home writes and checkpoint moves
//   physical_log_replay.cc    the replay of the journal at open (RecoveryFunc)
//   physical_log_dump.cc      the printers of a journal dump
//   physical_log_internal.h   what these files share and nobody else sees
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/param.h"
#include "kolm/storage/cache.h"
#include "kolm/storage/image_pool.h"
#include "kolm/storage/journal.h"

class KOLMBlockCache;
class KOLMFiber;
class KOLMPhysicalTxn;
class KOLMResourceManager;
class KOLMStoreContext;
struct KOLMObjHandleStruct;

// A journal record of the log is the group's block images in group order, B = 2^metaBlkShift
// bytes each, and nothing else:
//
//   offset      width  content
//   0           B      image of the group's first block, its checksum set
//   B           B      image of the second block
//   ...
//   (n-1) * B   B      image of the last block
//
// Each image names its own home in its KOLMHeader, which the replay reads: rawChunkUUID (bytes
// 4-19, the backing object), rawBlkNum (bytes 20-27, byte offset there / B) and blkSizeShift
// (bits 3-7 of byte 28), which must be the store's metadata block shift.
// Prints one block image of a dumped journal record (the block printer above
// the storage layers installs it); without one a dump shows no block bodies.
using KOLMBlockPrintFn = void (*)(FILE* out, const void* block, size_t length,
                                  uint64_t metaBlkSize, uint32_t lineBudget);
void KOLMSetPhysicalLogBlockPrinter(KOLMBlockPrintFn fn);

class KOLMPhysicalLog {
 public:
  enum State : uint32_t {
    kIdle = 0,       // transactions may begin
    kDrain = 1,      // a closing group waits for its open transactions; the last commit flushes
    kFlushing = 2,   // one fiber flushes the current group
    kShutDown = 3,   // the last group was flushed after a shutdown request
    kParalyzed = 4,  // a flush failed or ParalyzePlog ran; nothing more is logged or written
  };

  explicit KOLMPhysicalLog(KOLMStoreContext* server);
  // Unlinks any block still in the group.
  ~KOLMPhysicalLog();
  KOLMPhysicalLog(const KOLMPhysicalLog&) = delete;
  KOLMPhysicalLog& operator=(const KOLMPhysicalLog&) = delete;

  // Formats a new, empty journal in the PLog sub-chunk of the server's store, then opens it.
  // REQUIRES (both): called inside a fiber.
  TSK_ReturnStatus Create(KOLMBlockCache* cache);
  // Opens the journal and replays every complete record after its checkpoint straight
  // through the back end, before any chunk store exists.
  TSK_ReturnStatus Open(KOLMBlockCache* cache, const ZARNUUID& uuid);

  // Claims `pages` block-cache pages (waiting for them), waits while the journal has no room or
  // a folded group drains, and starts a write transaction of the open group in `txn` (may be
  // null: only the counters change). Fails with
  // the first error when paralysed, TSK_BAD_PARAM when shut down or not open.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Begin(KOLMPhysicalTxn* txn, uint32_t pages);
  // Flushes the current group and every earlier one home (durable, written back, checkpointed),
  // or waits for the running flush to, and returns the first error ever observed. With `shutdown`
  // the log ends shut down; a later shutdown drain returns the first error (or TSK_OK) again.
  TSK_ReturnStatus FlushDrain(bool shutdown);
  // Makes every transaction committed so far durable in the journal (its group's record
  // written and synced) and returns the first error; the home writes come later, batched.
  // This is what a commit that waits for durability calls.
  TSK_ReturnStatus WaitDurable();
  // Makes group `group` and every earlier one durable in the journal: what a committer whose
  // transaction was in that group (KOLMPhysicalTxn::group) calls.
  TSK_ReturnStatus WaitDurable(uint64_t group);
  // Final flush, journal truncation (none once paralysed), close; returns the first error.
  TSK_ReturnStatus Exit();
  // Freezes the log: nothing more is logged, written back or truncated, Begin fails with
  // `status`.
  void ParalyzePlog(TSK_ReturnStatus status);

  // Prints each block of a record (the journal dump's printer).
  void PrintLogRecord(FILE* file, uint64_t txn, const uint8_t* data, uint64_t length);

  State state();
  uint64_t groupNum();
  uint64_t numOpenTxns();
  uint64_t numPagesInGroup();
  uint64_t maxTxnsInGroup();
  // How often a closing group took in the next one (a block both touched before the seal).
  uint64_t numFolds();
  uint32_t overrunCachePages();
  TSK_ReturnStatus firstError();
  bool isOpen() const { return open_; }
  uint64_t blockSize() const { return blockSize_; }
  uint64_t groupPageLimit() const { return groupPageLimit_; }
  uint64_t txnPageLimit() const { return txnPageLimit_; }
  KOLMStoreContext* server() const { return server_; }
  KOLMJournalNS::Journal& journal() { return journal_; }

  // The page manager of the metadata block cache, whose units are block-cache pages; null
  // when the process has no block cache.
  static KOLMResourceManager* GetCachePageMgr();
  // The page manager this log's transactions claim from: the lower-layer one
  // for the lower file system of a layered pair (its transactions run inside
  // the upper server's, which hold pages of the other), else GetCachePageMgr.
  KOLMResourceManager* PageMgr() const;

  // Tests only: run by a Begin that must wait, once it has given its pages back and before it
  // takes the mutex again to look at the log once more. Null (nothing runs) by default.
  using BeginWaitHook = void (*)(KOLMPhysicalLog* log);
  static void SetBeginWaitHook(BeginWaitHook hook);

  // The block cache calls this when a write transaction's fiber takes `entry` exclusive, before
  // it can change the payload: a block of the closing group is protected here (see above).
  // REQUIRES: the caller holds the entry's lock; it may be let go and taken again.
  void ProtectForWrite(KOLMPhysicalTxn* txn, KOLMCacheCore::Entry* entry);

  // The journal's replay hands each complete record here, then (null, 0). Public so that
  // records made by hand can be replayed in tests.
  TSK_ReturnStatus RecoveryFunc(const uint8_t* payload, uint64_t length);

 private:
  friend class KOLMPhysicalTxn;
  using Entry = KOLMCacheCore::Entry;
  // Pages the log must hold before short memory makes it write home: writing a handful of
  // blocks home per commit would relieve nothing and double the syncs.
  static constexpr uint64_t kMinPressurePages = 256;

  // A closed group: its block images as they were when it closed, and where they go.
  struct Snapshot {
    explicit Snapshot(KOLMImagePool* pool) : pool(pool) {}
    ~Snapshot();
    KOLMImagePool* pool;
    uint64_t firstGroup = 0;  // the groups it holds: firstGroup..group (more than one once folded)
    uint64_t group = 0;
    bool Holds(uint64_t g) const { return g >= firstGroup && g <= group; }
    std::vector<Entry*> entries;
    std::vector<KOLMObjHandleStruct*> handles;  // per block: its home object
    std::vector<uint64_t> offsets;              // per block: its byte offset there
    std::vector<uint8_t*> images;               // per block: its image, aligned
    uint64_t imageBytes = 0;                    // the size of each
    std::vector<uint32_t> crcs;                 // per block: the CRC of its image
    uint64_t pages = 0;                         // page-manager units the group holds
    uint64_t journalEnd = 0;                    // the journal's end after its record
  };
  // A group whose record is sealed in the journal and being written. It counts as durable once
  // a data sync that started after its write and every earlier record's write returned has
  // returned: a reader after a crash takes no record past one that never reached the disk
  // whole.
  struct InFlight {
    std::unique_ptr<Snapshot> snap;
    KOLMJournalNS::SealedRecord record;
    uint64_t closeStart = 0;
    bool written = false;  // its write returned, its sync has not
    bool done = false;     // synced, failed, or without a record
    TSK_ReturnStatus status = TSK_OK;
  };
  // A caller waiting until a group is durable (and, with `home`, written home).
  struct DurableWaiter {
    uint64_t group;
    bool home;
    KOLMBaton baton;
    DurableWaiter* next = nullptr;  // on incomingWaiters_
    // Set by the waker before the post when the wait is over: the waiter returns `status`
    // without taking the mutex again.
    bool settled = false;
    TSK_ReturnStatus status = TSK_OK;
  };

  // REQUIRES (these): mutex_ held; they may release and retake it.
  // Makes every group up to `target` durable (and home with `home`), as the flusher or by
  // waiting for it; returns the first error.
  TSK_ReturnStatus FlushLocked(uint64_t target, bool home);
  // The flusher's loop: closes and logs each group someone waits for, then writes home when due.
  void RunFlusherLocked();
  void CloseAndLogGroupLocked();
  // Writes a sealed record with its data sync and acknowledges it: the flusher's own write
  // when nothing else is in flight. REQUIRES (both): mutex_ not held.
  void WriteRecord(InFlight* flight);
  // Writes a sealed record without a sync, on a fiber of its own, then starts a sync.
  void WriteRecordAsync(InFlight* flight);
  // Writes a sealed record with its data sync, on a fiber of its own, beside the other records
  // in flight: for back ends whose synced writes each report their own failure.
  void WriteSyncedRecordAsync(InFlight* flight);
  // Starts one data sync, on a fiber of its own, for the written records at the front of the
  // queue, unless one runs: a record counts only once every record before it was written.
  void StartSyncLocked();
  void SyncRecords(InFlight* first, InFlight* last, bool header);
  // StartSyncLocked and AckLocked, twice: records a failure settled are taken off too.
  uint64_t SettleLocked(std::vector<Snapshot*>* redirty);
  // A record writer or syncer ends: settles the queue, wakes the flusher and lets the mutex go,
  // then gives back the acknowledged groups' pages and re-dirties the failed groups' blocks.
  // Returns whether it acknowledged a group as durable.
  bool EndIOFiberLocked();
  // Queues a group that is settled already (nothing to log, or written by the flusher itself)
  // behind the records in flight and acknowledges what it can; lets the mutex go meanwhile.
  void QueueSettledLocked(std::unique_ptr<InFlight> flight);
  // Lets the mutex go, gives back the acknowledged groups' pages and re-dirties the blocks of
  // the failed groups.
  void UnlockAndGiveBack(uint64_t give, const std::vector<Snapshot*>& redirty);
  // Takes the written records off the front of the queue in order: durable groups become
  // pending and their waiters are woken; a failed record paralyses the log and takes every
  // later one with it. Returns the pages to give back; `redirty` receives the failed groups.
  uint64_t AckLocked(std::vector<Snapshot*>* redirty);
  // Joins the fibers of acknowledged records and gives their buffers back to the journal.
  // Lets the mutex go. REQUIRES: run by the flusher.
  void ReapWrittenLocked();
  // The flusher sleeps until a record is acknowledged or someone wants a group durable.
  void WaitFlusherLocked();
  void PokeFlusherLocked() {
    if (flusherWaits_) {
      flusherCond_.Signal(&mutex_);
    }
  }
  // Waits until no record is in flight (or the log is paralysed).
  void WaitNoneInFlightLocked();
  void WriteBackLocked();
  bool WriteBackDueLocked() const;
  // Wakes the waiters whose groups are done; returns how many. With `later`, the wake-ups
  // are only collected there, to be posted once the mutex is let go (PostWaiters): the fibers
  // woken then find the mutex free, and the waker does not hold it through a wake-up each.
  size_t WakeWaitersLocked(std::vector<DurableWaiter*>* later = nullptr);
  static void PostWaiters(const std::vector<DurableWaiter*>& woken);
  // Before a group closes: waits briefly for the committers the last flush woke to join it.
  // Returns whether it let the mutex go.
  bool GatherLocked();
  void ParalyzeLocked(TSK_ReturnStatus status, const char* where);

  // Copies the group's images, fills their headers and clears the blocks' dirty state so that
  // later transactions include them in a new group. REQUIRES: mutex_ not held; the group is
  // closed and none of its transactions open.
  TSK_ReturnStatus TakeSnapshot(Entry* head, Snapshot* snap);
  // The CRC of a copied image whose header checksum is set.
  uint32_t ImageCrc(const uint8_t* image) const;
  // Copies the snapshot's images into the journal's open record, in slices as it copied them
  // from the cache, or through Write when the record cannot take them in memory.
  TSK_ReturnStatus LogImages(const Snapshot& snap);
  // Blocks a manager copies at the least when a group's copying is shared out.
  static constexpr uint64_t kMinBlocksPerSlice = 4;
  // Writes the pending groups' newest images home, syncs them and moves the checkpoint.
  // REQUIRES: mutex_ not held; run by the flusher.
  TSK_ReturnStatus WriteHome(const std::vector<Snapshot*>& snaps);
  // Clears the group number of the snapshot's blocks that no newer group holds.
  void ReleaseSnapshotBlocks(const Snapshot& snap);
  // Marks the snapshot's blocks that no newer group holds dirty again (a failed flush).
  void RedirtySnapshotBlocks(const Snapshot& snap);

  // Unlinks every entry of the open group and releases the blocks of every snapshot never
  // written home, clearing their group numbers under their locks.
  // REQUIRES: mutex_ not held; no flush runs.
  void RemovePagesFromGroup();

  // REQUIRES (the rest): mutex_ held.
  // Deducts the block-cache overrun still owed from a give-back of `count` pages.
  uint64_t UnclaimPages(uint64_t count);
  void AccumulateError(TSK_ReturnStatus status, const char* where);
  bool ForceFlushNeeded() const;
  // Whether the journal could not take the group, the budgets of the open transactions and
  // `pages` more: a new transaction then waits for a flush.
  bool JournalFullFor(uint64_t pages) const;
  bool CanStartNewTxn() const;
  // The pages the group holds and nobody will give back any more: only once no transaction is
  // open and no flush runs on a paralysed log. Returns the count to give to the page manager.
  uint64_t TakeOrphanedGroupPages();
  // Appends to the open group's list, or the closing group's with `closing`.
  void LinkLocked(Entry* entry, bool closing = false);
  // Appends the chain first..last of n entries to the open (or closing) group's list.
  void AppendLocked(Entry* first, Entry* last, uint64_t n, bool closing);
  // Appends the blocks a committing write transaction included to its group's list.
  void LinkTxnLocked(KOLMPhysicalTxn* txn);
  void UnlinkLocked(Entry* entry);
  // Whether group `g` belongs to the closing group (a range once folded).
  bool InClosingLocked(uint64_t g) const {
    return closingFirst_ != 0 && g >= closingFirst_ && g <= closingLast_;
  }
  // The closing group takes in the open one: it then waits for all open transactions.
  void FoldLocked();
  // Appends the open group's block list to the closing group's and leaves the open one empty.
  void JoinListsLocked();
  // The open group joins the closing one (which may be empty), with its counters, and the
  // next group opens: a close with the closing group empty, or a fold.
  void MoveOpenIntoClosingLocked();
  // Gives a closing group that will not be flushed back to the open group (a paralysis).
  void UncloseLocked();

  // Gives pages back to PageMgr() on the calling manager.
  // REQUIRES: called inside a fiber of an I/O manager.
  void GiveBack(uint64_t pages) const;

  KOLMStoreContext* server_;
  uint64_t groupNum_ = 0;
  uint64_t numOpenTxns_ = 0;
  uint64_t openTxnPages_ = 0;    // budgets claimed by the open write transactions
  uint64_t numTxnsInGroup_ = 0;  // transactions of the group that dirtied a block
  uint64_t maxTxnsInGroup_ = 0;  // the largest such count of a flushed group
  uint64_t groupPageLimit_ = 0;
  uint64_t txnPageLimit_ = 0;
  uint64_t numPagesInGroup_ = 0;
  // Pages open write transactions included and have not linked in yet (no mutex).
  std::atomic<uint64_t> unlinkedPages_{0};
  Entry* groupHead_ = nullptr;  // in the order the blocks were first dirtied
  Entry* groupTail_ = nullptr;
  bool shutdownRequested_ = false;
  State state_ = kIdle;
  // Page-manager units the group holds that have not been given back yet. Kept apart from the
  // list length so that a paralysed group's pages go back exactly once, whoever unlinks it.
  uint64_t groupPagesHeld_ = 0;
  // The closing group: groups closingFirst_..closingLast_ (0: none), waiting for closingOpen_
  // transactions, then sealed (its images copied) by the flusher. Its own list and counters.
  uint64_t closingFirst_ = 0;
  uint64_t closingLast_ = 0;
  uint64_t closingOpen_ = 0;
  uint64_t closingTxns_ = 0;
  uint64_t closingPages_ = 0;
  uint64_t closingPagesHeld_ = 0;
  Entry* closingHead_ = nullptr;
  Entry* closingTail_ = nullptr;
  bool folded_ = false;   // the closing group took in the next one: Begin waits for the seal
  bool sealing_ = false;  // the closing group's images are being copied
  uint64_t numFolds_ = 0;
  KOLMCond sealCond_;  // writers of the next group wait here for the copy of their block
  KOLMCond cond_;
  // Every commit takes it twice, for a short while: a waiter spins a little before it sleeps
  // rather than join a queue that passes the mutex on one cross-thread wake-up at a time.
  static constexpr unsigned kMutexSpins = 1000;
  KOLMMutex mutex_{kMutexSpins};    // "plog.group.mtx", guards everything above
  KOLMJournalNS::Journal journal_;  // used only by the flushing fiber
  // Group commit state, guarded by mutex_.
  uint64_t durableGroup_ = 0;  // every group up to it is durable in the journal
  std::atomic<uint64_t> durableSeen_{0};  // durableGroup_ for readers without the mutex
  uint64_t homeGroup_ = 0;     // every group up to it is home and checkpointed
  // The highest group a caller waits for: raised without the mutex by a committer that waits
  // for its group while the flusher runs; read by the flusher at each turn of its loop.
  std::atomic<uint64_t> wantDurable_{0};
  uint64_t wantHome_ = 0;      // the highest group a caller wants home
  bool flusherActive_ = false;
  // flusherActive_ for readers without the mutex.
  std::atomic<bool> flusherRuns_{false};
  // Set while the flusher's loop sleeps until a record in flight is done.
  std::atomic<bool> flusherSleeps_{false};
  // Waiters that registered without the mutex; whoever wakes waiters (under the mutex) takes
  // them over first. A flusher that stops takes them too, after it clears flusherRuns_.
  std::atomic<DurableWaiter*> incomingWaiters_{nullptr};
  void TakeIncomingLocked();
  void RaiseWantDurable(uint64_t group) {
    uint64_t want = wantDurable_.load(std::memory_order_relaxed);
    while (want < group &&
           !wantDurable_.compare_exchange_weak(want, group, std::memory_order_seq_cst)) {
    }
  }
  KOLMImagePool imagePool_;  // before every holder of snapshots: it outlives them
  std::vector<std::unique_ptr<Snapshot>> pending_;  // durable, not yet home; oldest first
  std::vector<std::unique_ptr<Snapshot>> failed_;   // never home: their blocks stay pinned
  uint64_t pendingPages_ = 0;
  std::vector<DurableWaiter*> durableWaiters_;
  // Settled by AckLocked, posted by UnlockAndGiveBack once the mutex is let go.
  std::vector<DurableWaiter*> wakeLater_;
  // Records written and not yet synced at once: the next ones go out while the first ones are
  // being synced, and one data sync covers all that were written before it started. Where
  // synced writes overlap, the records in flight are written and synced each on its own.
  static constexpr size_t kMaxInFlight = 8;
  std::deque<std::unique_ptr<InFlight>> inflight_;  // oldest first
  std::vector<std::unique_ptr<InFlight>> written_;  // acknowledged, not yet reaped
  bool recordFailed_ = false;  // a record's write failed: no later one counts
  bool syncRunning_ = false;
  // Each record goes out with its own sync (WriteSyncedRecordAsync), several at once.
  bool syncedWritesOverlap_ = false;
  uint64_t ioFibers_ = 0;      // running fibers that write or sync records
  bool flusherWaits_ = false;
  KOLMCond flusherCond_;
  // Gathering the next group (guarded by mutex_; the baton is waited on by the flusher alone).
  static constexpr uint64_t kMinGatherNs = 20000;
  static constexpr uint64_t kMaxGatherNs = 100000;
  uint64_t lastFlushNs_ = 0;   // the last group's close, record and sync
  uint64_t gatherTarget_ = 0;  // the group's size once the last flush's woken commit again
  uint64_t gatherWanted_ = 0;  // non-zero while the flusher waits for it
  KOLMBaton gatherBaton_;
  std::vector<KOLMObjHandleStruct*> replayObjects_;  // the store's objects the replay wrote
  // The replay writes a window of records home while the journal reads on; its outcome is
  // reported before the next window is written.
  struct ReplayWrite;
  std::unique_ptr<ReplayWrite> replayWrite_;
  // Starts writing the gathered window home, once the one before it is.
  TSK_ReturnStatus WriteReplayWindow();
  // Waits for the window being written home; its status.
  TSK_ReturnStatus FinishReplayWrite();
  KOLMCond drainCond_;  // the flusher waits here for the open transactions of a closing group
  KOLMParam param_;
  KOLMBlockCache* cache_ = nullptr;  // not owned
  uint64_t blockSize_ = 0;
  // zlib's CRC shift operators for an image less its checksum, and for a whole image.
  unsigned long imageCrcOp_ = 0;
  unsigned long blockCrcOp_ = 0;
  bool open_ = false;
  TSK_ReturnStatus firstError_ = TSK_OK;  // guarded by mutex_
  ZARNUUID uuid_;
  char name_[KOLMUUIDTextBufferSize] = {};
  uint32_t overrunCachePages_ = 0;  // guarded by mutex_
};
