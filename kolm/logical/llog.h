// KOLMLogical::LLog: the logical redo log of one server. Transactions collect
// their changes in private tuple caches; the group commit folds the caches
// of waiting transactions into one staging cache, resolves it against the
// shared caches (through which every session reads before it reaches the
// trees), appends one journal record per group and copies the group into the
// shared caches. A write-back (when the journal is full, when forced, or
// after 5000 ms without one) freezes the shared caches (readers see the frozen
// layer below fresh live ones), writes the frozen layer into the trees inside
// physical transactions, frees what reached a reference count of 0, advances
// the journal's checkpointed region and drops the layer; with
// backgroundWriteBack it runs beside the group commits (llog_writeback.cc).
// After a crash Open replays the journal into the shared caches.
//
// Lock order: "llog.objId", then the unmapper's mutex or a shared cache's
// lock, then "llog.deadline.mtx". "llog.group.mtx" is never held together
// with any of them; "llog.wb.mtx" is held with nothing taken after it.
//
// The first failure is sticky: once the shared caches may no longer match
// the journal, the log is paralysed (no write-back, no checkpoint advance)
// and every later commit returns the failure until a restart replays the
// journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "kolm/chunkstore/logical_alloc.h"
#include "kolm/chunkstore/meta_server.h"
#include "kolm/logical/data_check.h"
#include "kolm/logical/follow_wait.h"
#include "kolm/logical/tuple_cache.h"
#include "kolm/logical/txn_config.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/journal.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/tag_tree.h"
#include "kolm/trees/undo_trees.h"
#include "kolm/trees/vol_snap_tree.h"

class KOLMChunk;
class KOLMChunkStore;
class KOLMFiber;
class KOLMFSNodeCache;
class KOLMPhysicalLog;
class KOLMPhysicalTxn;
class KOLMResourceManager;
class KOLMLogicalContext;

namespace KOLMLogical {

class Txn;

// Bits of a group commit.
struct LogCommitFlags {
  uint8_t waitForDrain : 1 = 0;   // AllocClient::WriteBack's first flag
  uint8_t forceWriteBack : 1 = 0;  // write back after this group's record
  uint8_t releaseRes : 1 = 0;      // AllocClient::WriteBack's second flag
  // The leader does not wait for transactions in flight: set by a commit
  // made from inside a session, which itself counts as in flight.
  uint8_t noLeaderWait : 1 = 0;
  static LogCommitFlags FromBits(uint8_t bits) {
    LogCommitFlags f;
    f.waitForDrain = bits & 1;
    f.forceWriteBack = (bits >> 1) & 1;
    f.releaseRes = (bits >> 2) & 1;
    f.noLeaderWait = (bits >> 3) & 1;
    return f;
  }
  uint8_t bits() const {
    return static_cast<uint8_t>(waitForDrain | forceWriteBack << 1 | releaseRes << 2 |
                                noLeaderWait << 3);
  }
};

constexpr uint64_t KOLMCheckpointDeadlineMSec = 5000;

class LLog {
 public:
  LLog();
  ~LLog();
  LLog(const LLog&) = delete;
  LLog& operator=(const LLog&) = delete;

  // --- lifecycle ---
  static TSK_ReturnStatus Format(KOLMLogicalContext* server);
  TSK_ReturnStatus Open(KOLMLogicalContext* server);
  TSK_ReturnStatus Exit(bool softCrash);

  // --- transactions ---
  // Resets `txn` for `config` and waits for an in-flight slot.
  void Begin(Txn* txn, TxnConfig config);
  // Gives back the slot of a transaction that leaves without a group commit.
  void EndInFlight(Txn* txn);
  TSK_ReturnStatus GroupCommit(Txn* txn, LogCommitFlags flags);
  // Everything committed before is in the trees when it returns. Without either flag and
  // with backgroundWriteBack, groups go on committing meanwhile (FlushInBackground).
  TSK_ReturnStatus Flush(bool waitForDrain, bool releaseRes);
  // A group that writes the shared caches back after its record: the data reservations
  // without users are released too.
  TSK_ReturnStatus FlushInGroup(bool waitForDrain, bool releaseRes);
  // Returns once the record numbered `recordSeq` (a Txn's, 0 for none) is on stable storage:
  // at once when a group since synced it, after that group when one is being committed, else
  // after a sync of its own in the place of a group.
  TSK_ReturnStatus WaitDurable(uint64_t recordSeq);
  // A client's fsync: everything committed and written so far is on stable storage when it
  // returns. Costs nothing while syncWrites is on (each commit and write is durable when it
  // returns); otherwise the store's objects are synced (those with nothing new skipped), the
  // logical journal's last, so that no record reaches stable storage before the data it names.
  TSK_ReturnStatus MakeDurable();
  // The sticky status; TSK_OK while none.
  TSK_ReturnStatus Status() const { return accStatus_.load(std::memory_order_acquire); }
  void AccumulateError(TSK_ReturnStatus status, const char* text);
  void PrintJournalAndCache();

  // --- faulted operations ---
  // The kinds of operation a test asks to fault (kFaultedOpCreateDirEnt);
  // set whole by the command, kept only in memory, read by no operation.
  static constexpr uint8_t kFaultedOpCreateDirEnt = 1;
  void SetFaultedOps(std::vector<uint8_t> ops) { faultedOps_ = std::move(ops); }
  const std::vector<uint8_t>& FaultedOps() const { return faultedOps_; }

  // --- primitives for sessions and the volume code ---
  TSK_ReturnStatus Lookup(Txn* txn, const KOLMFSExtentCache::Key& key,
                          const std::shared_ptr<KOLMFileSysTree>& tree, KOLMFileSysTreeVal* val);
  TSK_ReturnStatus TreeCreate(Txn* txn, uint64_t* root);
  TSK_ReturnStatus TreeClone(Txn* txn, uint64_t source, uint64_t* root);
  TSK_ReturnStatus TreeDelete(Txn* txn, uint64_t root);
  TSK_ReturnStatus TreeOpen(uint64_t root, std::shared_ptr<KOLMFileSysTree>* handle);
  TSK_ReturnStatus Alloc(Txn* txn, KOLMChunkStore* store, uint64_t numBlks,
                         KOLMLogicalAllocNS::Extent* extent);
  TSK_ReturnStatus AllocObjId(const ZARNUUID& volume, uint64_t snapId, uint64_t* id);
  // 0x0bad0005 when the tag exists (its record copied when `val` is set).
  TSK_ReturnStatus LookupTag(Txn* txn, const ZARNUUID& client, uint16_t tag, KOLMTagTreeVal* val);
  TSK_ReturnStatus SaveTag(Txn* txn, const ZARNUUID& client, uint16_t tag,
                           const KOLMTagTreeVal& val);
  TSK_ReturnStatus RmTag(Txn* txn, const ZARNUUID& client, uint16_t tag);

  KOLMFSNodeCache* GetFSNodes() const;
  uint32_t DataBlkSize() const;
  KOLMLogicalContext* server() const { return server_; }
  KOLMPhysicalLog* physicalLog() const { return plog_; }
  // The metadata store: the meta server's chunk store.
  KOLMChunkStore* MetaStore() const;
  SharedTupleCache& shared() { return shared_; }
  KOLMLogicalAllocNS::AllocClient& dataClient() { return dataClient_; }
  KOLMLogicalAllocNS::MetaServer* metaServer() const { return metaServer_; }
  KOLMJournalNS::Journal& journal() { return journal_; }
  // The manager's tuple-cache admission controller; null without one.
  KOLMResourceManager* admission() const { return admission_; }
  uint64_t writeBackCount();
  uint32_t inFlightCount();
  // Groups committed (records logged) and transactions folded since construction.
  uint64_t groupCount() const { return groupCount_.load(std::memory_order_relaxed); }
  uint64_t foldedCount() const { return foldedCount_.load(std::memory_order_relaxed); }
  // Records written since construction, and how many of the first of them are on stable
  // storage.
  uint64_t recordsLogged() const { return recordsLogged_.load(std::memory_order_acquire); }
  uint64_t recordsDurable() const { return recordsDurable_.load(std::memory_order_acquire); }
  // True once a failure left the shared caches or the journal unsure: no
  // write-back and no checkpoint advance until a restart.
  bool paralysed() const { return paralysed_.load(std::memory_order_acquire); }
  bool isOpen() const { return open_; }

  // --- internals, public for the tests ---
  // With `deferSync` the record is written without its sync (see Txn::deferSync).
  TSK_ReturnStatus CommitGroup(LogCommitFlags flags, bool deferSync = false);
  TSK_ReturnStatus LogRecord(bool deferSync = false);
  // Before file data is written over [offset, offset + length) of an object in place: when the
  // journal's last record names data there by hash, a record after it first (an overwrite would
  // make a replay drop it). Data the record names that lies wholly in the range and that
  // `data` (the new bytes, when given) holds unchanged needs none.
  TSK_ReturnStatus BeforeInPlaceWrite(KOLMObjHandleStruct* handle, uint64_t offset, uint64_t length,
                                      const void* data = nullptr);
  // Moves the group's data checks that overlap another of them to `syncFirst` (their objects).
  void DropOverlappingChecks(std::vector<KOLMObjHandleStruct*>* syncFirst);
  // The replay's question about the journal's last record: whether the data its checks name is
  // on stable storage (a record without checks always is).
  bool CheckLastRecord(const uint8_t* payload, uint64_t length);
  TSK_ReturnStatus AllocRecord(uint64_t payloadSize);
  // Writes the shared caches back in the caller's fiber: a background write-back first, then
  // every entry frozen and written into the trees, the checkpoint moved past the last record.
  // REQUIRES: the leader's place (or the replay).
  TSK_ReturnStatus WriteBack(bool waitForDrain, bool releaseRes);
  // With backgroundWriteBack: freezes the shared caches and waits until the write-back fiber
  // has them in the trees (groups go on committing meanwhile); its checkpoint moves with the
  // next group. Without it: Flush(false, false).
  TSK_ReturnStatus FlushInBackground();
  // The record the last frozen layer ends with, and write-backs that finished (tests).
  uint64_t backgroundWriteBacks();
  // Called by every write-back once the file-system, volume and tag trees hold the frozen
  // layer and its unreferenced blocks are free, before the counts go in (tests hold a
  // write-back there).
  void SetWriteBackHook(std::function<void()> hook) { writeBackHook_ = std::move(hook); }
  void CheckpointDeadlineLoop();
  void WriteBackLoop();

  // Recovery.
  TSK_ReturnStatus RecoveryFunc(const uint8_t* payload, uint64_t length);
  TSK_ReturnStatus RecoverOneRecord(const uint8_t* payload, uint64_t length);
  TSK_ReturnStatus RecoverRecordEntries(const uint8_t* payload, uint64_t length);
  TSK_ReturnStatus RecoverFSTrees();
  TSK_ReturnStatus RecoveryWriteBack();
  // The write-back's deletion of the shared cache's deleted roots, each at
  // most once per journal span: a replay that meets a deletion made before
  // the crash leaves the root alone. Drops the tombstones the checkpoint
  // has passed first.
  // `roots` were deleted by records up to the log offset `end` (by default the last one's).
  static constexpr uint64_t kLastRecordEnd = UINT64_MAX;
  TSK_ReturnStatus DeleteFSRoots(const std::vector<uint64_t>& roots, uint64_t end);
  TSK_ReturnStatus DeleteFSRootOnce(uint64_t root, uint64_t end = kLastRecordEnd);
  TSK_ReturnStatus DropStaleRootTombstones();

  // Freeing unmapped extents and snapshot-delete checkpoints.
  using FreeFn = std::function<TSK_ReturnStatus(uint64_t blk, uint64_t numBlks, KOLMChunk* chunk)>;
  // The live layer's entries, or (`frozen`) those of the layer being written back.
  TSK_ReturnStatus FreeUnmappedExtents(bool frozen = false);
  TSK_ReturnStatus FreeUnmappedExtentsCore(KOLMRefExtentCache::ExternalCacheIterator* it,
                                           const KOLMLogicalAllocNS::RefIntervalSet& reserved,
                                           const FreeFn& free);
  TSK_ReturnStatus FreeExtentBlks(uint64_t blk, uint64_t numBlks, KOLMChunk* chunk);
  // What the free pass needs of its log; the log fills it from itself, tests
  // from fakes (a null findChunk hands the callback a null chunk).
  struct FreePassEnv {
    const char* name = "";
    bool recovering = false;
    bool negativeCheck = false;
    std::function<TSK_ReturnStatus(const ZARNUUID& store, KOLMChunk** chunk)> findChunk;
    std::function<void()> printJournal;
    // The store the reserved extents belong to; without it they apply to
    // every store.
    bool haveReservedStore = false;
    ZARNUUID reservedStore{};
  };
  // One pass over the entries of one store.
  struct FreeRun {
    KOLMRefExtentCache::ExternalCacheIterator* it;
    const FreeFn& free;
    const FreePassEnv& env;
    TSK_ReturnStatus Store(const ZARNUUID& store,
                           const KOLMLogicalAllocNS::RefIntervalSet& reserved);
  };
  // The pass of FreeUnmappedExtentsCore. REQUIRES: the Ref cache's write lock.
  static TSK_ReturnStatus FreeUnmappedPass(KOLMRefExtentCache::ExternalCacheIterator* it,
                                           const KOLMLogicalAllocNS::RefIntervalSet& reserved,
                                           const FreeFn& free, const FreePassEnv& env);
  // The process's instrumentation for negative reference counts: when set, a
  // count below -1 outside recovery stops the free pass (TSK_INVALID_STATE).
  static void SetNegativeRefCountCheck(bool enabled);
  static bool NegativeRefCountCheck();
  TSK_ReturnStatus RemoveSnapDeleteCheckpoints(bool frozen = false);
  TSK_ReturnStatus RemoveSnapDeleteCheckpoint(const KOLMVolSnapTreeKey& key);
  TSK_ReturnStatus ScanAndRemoveCheckpoint(KOLMPhysicalTxn* txn, const KOLMRootUndoTreeKey& from,
                                           const KOLMVolSnapTreeKey& key);

 private:
  // 1.-3.
  KOLMJournalNS::Journal journal_;
  KOLMPhysicalLog* plog_ = nullptr;
  KOLMLogicalContext* server_ = nullptr;
  // 4.-6.
  SharedTupleCache shared_;
  KOLMMutex objIdMtx_;  // "llog.objId"
  // The data checks of the group being committed, and those of the journal's last record.
  std::vector<KOLMDataCheck> groupChecks_;
  KOLMMutex lastChecksMtx_;
  std::vector<KOLMDataCheck> lastChecks_;
  uint64_t committedEnd_ = 0;
  // 7.-8.
  bool open_ = false;
  bool recovering_ = false;
  // 9.-12.
  KOLMMutex deadlineMtx_;  // "llog.deadline.mtx"
  uint64_t writeBackCount_ = 0;
  bool deadlineRunning_ = false;
  KOLMFiber* deadlineFiber_ = nullptr;
  KOLMCond deadlineCond_;
  // A transaction waiting in GroupCommit; lives on its fiber's stack.
  struct Waiter {
    Txn* txn = nullptr;
    uint8_t flags = 0;
    // Set by the leader that takes the waiter into its group: the group's
    // follower condition.
    KOLMCond* groupCond = nullptr;
    TSK_ReturnStatus result = TSK_OK;
  };
  // REQUIRES: group_.mtx held; released while the group commits. The
  // group's followers go to `woken`, for the caller to wake once it has let
  // go of the mutex.
  void LeadGroup(Waiter* self, KOLMWaitList* woken);
  // REQUIRES: group_.mtx held.
  void EndInFlightLocked(Txn* txn);
  // Marks the log unsure after `status`. REQUIRES: objIdMtx_ held.
  void Paralyse(TSK_ReturnStatus status, const char* step);
  // The byte bound of one group's fold.
  uint64_t FoldLimit() const;

  // 13. The group-commit block.
  struct Group {
    uint64_t inFlightLimit = kInFlightLimit;
    std::atomic<uint64_t> inFlight{0};  // changed under mtx
    bool commitInProgress = false;
    // When the group being committed (or the last one) took its transactions.
    uint64_t leadStartNs = 0;
    // How long a leader alone waits for a follower.
    FollowWait followWait;
    KOLMMutex mtx;  // "llog.group.mtx"
    KOLMCond followers[2];
    KOLMCond* current = &followers[0];
    KOLMCond* other = &followers[1];
    KOLMCond commitDone;
    KOLMCond inFlightCond;
    // In arrival order; transactions a group could not take go back to the
    // front and lead the next group.
    std::deque<Waiter*> pending;
    UnlockedTupleCache staging;
  } group_;
  // 14.-15.
  KOLMLogicalAllocNS::AllocClient dataClient_;
  KOLMLogicalAllocNS::MetaServer* metaServer_ = nullptr;
  // 16.-18.
  std::atomic<TSK_ReturnStatus> accStatus_{TSK_OK};
  bool journalOpen_ = false;
  bool overSize_ = false;
  // Blocks freed per physical transaction, from this server's metadata
  // block size.
  uint64_t FreePieceBlocks() const;
  // The journal version, its checkpointed length and the offset a root deleted by records up
  // to `recordsEnd` is deleted for.
  TSK_ReturnStatus RootTombstoneSpan(uint64_t recordsEnd, uint64_t* version, uint64_t* checkpointed,
                                     uint64_t* end);
  // Whether a record ending at log offset `offset` lies past the journal's checkpoint.
  bool AfterCheckpoint(uint64_t offset) const;
  // --- the write-back of a frozen layer (llog_writeback.cc) ---
  // Freezes the shared caches at the journal's end (every record before it on stable storage
  // first). REQUIRES: the leader's place or the replay, objIdMtx_, no frozen layer.
  TSK_ReturnStatus FreezeShared();
  // Writes the frozen layer into the trees, frees what it counts as unreferenced and drains the
  // physical log; `end` is the log offset of the freeze. `background`: beside the group
  // commits, so the data reservations stay (their release reads the counts from the trees).
  TSK_ReturnStatus WriteBackFrozen(bool waitForDrain, bool releaseRes, uint64_t end,
                                   bool background);
  // After a write-back: the frozen layer dropped, the counts moved on.
  void EndWriteBack();
  // Moves the checkpoint to a finished background write-back's record. REQUIRES: the leader's
  // place.
  TSK_ReturnStatus ApplyDueCheckpoint();
  // Waits until no background write-back is flushing, and applies its checkpoint. REQUIRES:
  // the leader's place.
  TSK_ReturnStatus WaitBackgroundWriteBack();
  // Starts a background write-back once the journal's live records pass the usable size.
  // REQUIRES: the leader's place, objIdMtx_.
  void MaybeStartBackgroundWriteBack();
  // Runs `f` in the leader's place, waiting for a group being committed.
  template <typename F>
  TSK_ReturnStatus InLeaderPlace(F f);
  // Runs `f` in the leader's place if no one holds it; otherwise nothing.
  template <typename F>
  void TryInLeaderPlace(F f);
  struct WriteBackState {
    KOLMMutex mtx;  // "llog.wb.mtx": after group_.mtx and objIdMtx_
    KOLMCond cond;
    bool enabled = false;                    // backgroundWriteBack
    bool running = false;                    // the fiber's loop goes on
    bool active = false;                     // a frozen layer exists
    bool flushing = false;                   // the fiber writes it back
    std::atomic<bool> checkpointDue{false};  // written back: the checkpoint may move to `mark`
    KOLMJournalNS::JournalMark mark;
    uint64_t frozenCount = 0;          // layers frozen
    uint64_t doneCount = 0;            // layers written into the trees
    TSK_ReturnStatus status = TSK_OK;  // a failed write-back's; the log is paralysed then
    KOLMFiber* fiber = nullptr;
  } wb_;
  std::function<void()> writeBackHook_;

  // Set once the shared caches may no longer match the journal: write-backs
  // and checkpoint advances stop until a restart.
  std::atomic<bool> paralysed_{false};
  KOLMResourceManager* admission_ = nullptr;
  std::atomic<uint64_t> groupCount_{0};
  // Records written since construction, and how many of the first of them are known to be on
  // stable storage; changed by the group-commit leader (or WaitDurable in its place).
  std::atomic<uint64_t> recordsLogged_{0};
  std::atomic<uint64_t> recordsDurable_{0};
  // The last record, written without its sync (sealed, its buffer given back), while
  // pendingSync_; the leader's.
  bool pendingSync_ = false;
  KOLMJournalNS::SealedRecord pending_;
  // Syncs the pending record, if any. REQUIRES: the leader's place (commitInProgress).
  TSK_ReturnStatus SyncPendingRecord();
  std::atomic<uint64_t> foldedCount_{0};
  // groupCount_ at the last write-back: the deadline fiber leaves a log
  // alone that has committed nothing since.
  std::atomic<uint64_t> groupsAtWriteBack_{0};
  std::vector<uint8_t> faultedOps_;
};

}  // namespace KOLMLogical
