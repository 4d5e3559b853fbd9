// KOLMLogical::Txn and KOLMLogical::Session: a logical transaction and the
// session through which a file-system operation reads and changes the trees.
// A transaction's changes go only to its private tuple cache, which nobody
// else reads; at commit the logical log folds that cache into a group. A
// session is a transaction plus a current volume snapshot, the FS nodes it
// holds locked and the quota it reaches. One fiber owns a session from
// construction to destruction; it is always ended with End(status) by the
// caller that began it, whatever the entry function returned.
//
// Callers:
//   KOLMLogical::Session s;
//   TSK_ReturnStatus st = KOLMInitLogicalTxnAtSnap(server, vol, snap, &s, bytes);
//   if (st == TSK_OK) st = ...operation through s...;
//   st = s.End(st);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kolm/chunkstore/logical_alloc.h"
#include "kolm/logical/data_check.h"
#include "kolm/logical/tuple_cache.h"
#include "kolm/logical/txn_config.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/fs_node_cache.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/vol_snap_tree.h"

class KOLMChunkStore;
class KOLMPhysicalLog;
struct KOLMObjHandleStruct;
class KOLMLogicalContext;

// One stretch of a file's blocks on a data store.
struct KOLMFileSysExt {
  static constexpr uint64_t kLengthMask = (uint64_t{1} << 60) - 1;
  static constexpr uint64_t kFlagShift = 60;

  KOLMChunkStore* store = nullptr;
  uint64_t fileBlk = 0;
  uint64_t blk = 0;
  // Bits 0-59 the length in blocks, bits 60-63 flags.
  uint64_t lenAndFlags = 0;

  uint64_t length() const { return lenAndFlags & kLengthMask; }
};

namespace KOLMLogical {

class LLog;

class Txn {
 public:
  Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() = default;

  // Resets the transaction for reuse: stores the log and configuration,
  // gives the four private caches the physical log, empties them, the
  // deleted roots and both reservation sets, and returns the claimed bytes.
  void Init(LLog* log, KOLMPhysicalLog* plog, TxnConfig config);

  // Range delete [start, end) of start's snapshot in the private FS cache.
  TSK_ReturnStatus Delete(const KOLMFSExtentCache::Key& start, const KOLMFileSysTreeKey& end,
                          const std::shared_ptr<KOLMFileSysTree>& tree);
  // Deletes exactly one key (not a FILE key: TSK_BAD_PARAM).
  TSK_ReturnStatus DeleteItem(const KOLMFSExtentCache::Key& key,
                              const std::shared_ptr<KOLMFileSysTree>& tree);

  // The VolSnap record through the private cache, `shared` and the store's
  // tree. `val` may be null.
  TSK_ReturnStatus VolSnapGet(const KOLMVolSnapTreeKey& key, KOLMVolSnapTreeVal* val,
                              KOLMVolSnapExtentCache::ConcurrentCache* shared,
                              KOLMChunkStore* store);
  // A stacked scan of [from, to) positioned at its first DEFINED record.
  TSK_ReturnStatus VolSnapScan(const KOLMVolSnapTreeKey& from, const KOLMVolSnapTreeKey& to,
                               KOLMVolSnapExtentCache::StackedIterator* it,
                               KOLMVolSnapExtentCache::ConcurrentCache* shared,
                               KOLMChunkStore* store);

  bool CachesEmpty() const;

  // 1. The private tuple cache.
  UnlockedTupleCache cache;
  // 2.
  LLog* log = nullptr;
  // 3.
  TxnConfig config;
  uint32_t unused0 = 0;
  uint32_t unused1 = 1;
  // 4. Data-block reservations taken by LLog::Alloc.
  KOLMLogicalAllocNS::ResSet resSet;
  // 5. Set by the group-commit leader once the changes are in a committed group.
  bool done = false;
  // Set before the commit: the commit may return once the record is written and its changes
  // are in the shared caches, before the record is on stable storage; the caller then waits
  // with LLog::WaitDurable(recordSeq). Reset by Init.
  bool deferSync = false;
  // The number of the record that holds the changes (0 while none), set by the commit.
  uint64_t recordSeq = 0;
  // The transaction's slot among the log's in-flight transactions: given
  // back exactly once, by the group commit that folds it or by Cancel.
  InFlightSlot inFlight;
  // Objects that file data of the transaction went to unsynced (through the page cache): the
  // commit syncs them before the record that refers to the data, once for its whole group.
  std::vector<KOLMObjHandleStruct*> unsyncedData;
  void AddUnsyncedData(KOLMObjHandleStruct* handle) { AddDataObject(&unsyncedData, handle); }
  // File data written unsynced whose hash the commit's record carries instead: the record and
  // the data then reach stable storage in one sync, and a replay keeps the journal's last record
  // only when its data did (LLog::CheckLastRecord).
  std::vector<KOLMDataCheck> dataChecks;
  void AddDataCheck(const KOLMDataCheck& check) { dataChecks.push_back(check); }
  // While a write runs: the file's size once it is done. Bytes of its blocks from there on are
  // no file data (they read as zeros before the file grows over them), so its data checks leave
  // them out, and the next append may write them in place without a record first.
  uint64_t checkedDataEnd = UINT64_MAX;
  // Syncs them (and the objects of the data checks) now and forgets them (a commit that writes
  // no record).
  TSK_ReturnStatus SyncUnsyncedData();
  // Adds `handle` to `handles` once; syncs every one of `handles` and empties it.
  static void AddDataObject(std::vector<KOLMObjHandleStruct*>* handles,
                            KOLMObjHandleStruct* handle);
  static TSK_ReturnStatus SyncDataObjects(std::vector<KOLMObjHandleStruct*>* handles);
};

class Session : public Txn {
 public:
  enum LockType : uint8_t { kWait = 0, kTry = 1 };

  struct LockEntry {
    uint64_t rangeStart = 0;
    uint64_t rangeCount = 0;  // 0: no range lock held
    KOLMFSNodeCache::Entry* entry = nullptr;
    KOLMFileSysTreeVal stat{};
    uint8_t made = 1;
    uint8_t flags = 0;
    static constexpr uint8_t kShared = 1 << 0;
    static constexpr uint8_t kDirty = 1 << 1;
    static constexpr uint8_t kRemoved = 1 << 2;
  };

  struct KeyHash {
    size_t operator()(const KOLMFSNodeCacheKey& k) const;
  };
  struct KeyEq {
    bool operator()(const KOLMFSNodeCacheKey& a, const KOLMFSNodeCacheKey& b) const;
  };
  using LockTable = std::unordered_map<KOLMFSNodeCacheKey, LockEntry, KeyHash, KeyEq>;

  Session();
  // Drops the current tree's share and frees the tables; End must have run.
  ~Session();

  // --- lifecycle and budgets ---
  TSK_ReturnStatus Begin(LLog* log, TxnConfig config);
  // Blocking claim from the manager's tuple-cache admission controller; a
  // claim larger than the pool fails at once with TSK_NO_RESOURCES.
  TSK_ReturnStatus ClaimTupleCache(uint64_t bytes);
  TSK_ReturnStatus FSChangeCurrent(const ZARNUUID& volume, uint64_t snapId);
  // Commits on TSK_OK, cancels otherwise; returns the final status.
  TSK_ReturnStatus End(TSK_ReturnStatus status);
  TSK_ReturnStatus Commit();
  void Cancel();
  const char* String() const { return config.String(); }
  // The server's log name, "" without a log.
  const char* LogName() const;

  // --- tree operations on the current snapshot ---
  TSK_ReturnStatus FSLookup(const KOLMFileSysTreeKey& key, KOLMFileSysTreeVal* val);
  TSK_ReturnStatus FSInsertRange(const KOLMFileSysTreeKey& key, const KOLMFileSysTreeVal& val);
  TSK_ReturnStatus FSDeleteRange(const KOLMFileSysTreeKey& from, const KOLMFileSysTreeKey& to);
  TSK_ReturnStatus FSTreeDelete(const KOLMFileSysTreeKey& key);
  TSK_ReturnStatus FSScan(const KOLMFileSysTreeKey& from, const KOLMFileSysTreeKey& to,
                          KOLMFSExtentCache::StackedIterator* it);
  TSK_ReturnStatus RefAdjustRange(KOLMChunkStore* store, const KOLMLogicalAllocNS::Extent& extent,
                                  int64_t delta);
  TSK_ReturnStatus RefMapSharedOnly(KOLMChunkStore* store, uint64_t fileBlk, uint64_t blk,
                                    uint64_t numBlks, uint64_t maxEntries,
                                    std::vector<KOLMFileSysExt>* out, bool* truncated);

  // --- snapshot counters, state and quota ---
  TSK_ReturnStatus SnapGetCreationTime(const ZARNUUID& volume, uint64_t snapId, uint64_t* t);
  TSK_ReturnStatus SnapCacheGetCounts(const ZARNUUID& volume, uint64_t snapId, uint64_t* objects,
                                      uint64_t* blocks, uint64_t* sharedBlocks);
  // With `allocate` first hands out the snapshot's next object id: from the
  // log's shared record, or, for a snapshot only this session has made, from
  // the session's own record.
  TSK_ReturnStatus SnapCacheUpdateCounts(const ZARNUUID& volume, uint64_t snapId,
                                         int64_t objectDelta, int64_t blockDelta, bool allocate,
                                         uint64_t* objId);
  TSK_ReturnStatus SnapCacheSetState(const ZARNUUID& volume, uint64_t snapId, uint8_t state);
  // Records how far a deletion of the snapshot has come: the file-system key
  // (its two words) below which everything is done.
  TSK_ReturnStatus SnapCacheSetDeleteReached(const ZARNUUID& volume, uint64_t snapId,
                                             uint64_t word0, uint64_t word1);
  TSK_ReturnStatus GetQuota(const ZARNUUID& volume, uint64_t* quota);
  TSK_ReturnStatus SetQuota(const ZARNUUID& volume, uint64_t quota);

  // --- FS-node locks ---
  TSK_ReturnStatus Find(const KOLMFSNodeCacheKey& key, KOLMFSNodeCache::Entry** entry) const;
  TSK_ReturnStatus FindExcl(const KOLMFSNodeCacheKey& key, KOLMFSNodeCache::Entry** entry);
  TSK_ReturnStatus CacheGetShared(const KOLMFSNodeCacheKey& key, LockType type,
                                  KOLMFSNodeCache::Entry** entry);
  TSK_ReturnStatus FSGetSharedInternal(uint64_t objId, LockType type,
                                       KOLMFSNodeCache::Entry** entry);
  TSK_ReturnStatus FSGetShared(uint64_t objId, KOLMFSNodeCache::Entry** entry);
  TSK_ReturnStatus FSTryGetShared(uint64_t objId, KOLMFSNodeCache::Entry** entry);
  TSK_ReturnStatus CacheGetExcl(const KOLMFSNodeCacheKey& key, bool markDirty, LockType type,
                                KOLMFSNodeCache::Entry** entry);
  TSK_ReturnStatus FSGetExclInternal(uint64_t objId, LockType type, bool markDirty,
                                     KOLMFSNodeCache::Entry** entry);
  TSK_ReturnStatus FSGetExcl(uint64_t objId, KOLMFSNodeCache::Entry** entry, bool markDirty);
  TSK_ReturnStatus FSTryGetExcl(uint64_t objId, bool markDirty, KOLMFSNodeCache::Entry** entry);
  TSK_ReturnStatus CacheGetAllExcl(const std::vector<KOLMFSNodeCacheKey>& keys,
                                   std::vector<KOLMFSNodeCache::Entry*>* entries, bool markDirty);
  TSK_ReturnStatus FSGetAllExcl(const std::vector<uint64_t>& objIds,
                                std::vector<KOLMFSNodeCache::Entry*>* entries, bool markDirty);
  TSK_ReturnStatus GetAllExcl(const std::vector<KOLMFSNodeCacheKey>& keys,
                              std::vector<KOLMFSNodeCache::Entry*>* entries, bool markDirty,
                              std::vector<bool>* held);
  TSK_ReturnStatus CacheRemove(const KOLMFSNodeCacheKey& key);
  TSK_ReturnStatus FSCacheRemove(uint64_t objId);
  void FSMarkDirty(KOLMFSNodeCache::Entry* entry);
  TSK_ReturnStatus FSRelease(KOLMFSNodeCache::Entry* entry);
  TSK_ReturnStatus ReleaseAll(const std::vector<KOLMFSNodeCache::Entry*>& entries,
                              const std::vector<bool>& held);
  TSK_ReturnStatus FSReleaseAll(const std::vector<KOLMFSNodeCache::Entry*>& entries);
  TSK_ReturnStatus AddCacheEntryInternal(KOLMFSNodeCache::Entry* entry, bool shared);
  TSK_ReturnStatus AcquireRangeLock(bool exclusive, uint64_t objId, uint64_t blkSize,
                                    uint64_t offset, uint64_t length,
                                    KOLMFSNodeCache::Entry** entry);
  void ReleaseRangeLock();
  // Writes the dirty node's STAT copy into this session's transaction.
  // REQUIRES: the entry's mutex held, the entry dirty.
  TSK_ReturnStatus DoFlushEntry(KOLMFSNodeCache::Entry* entry);

  // --- request tags ---
  // True when the request was answered before: *saved is its status (its results are stored
  // where given only for TSK_OK). A failed look-up also answers true, with the failure as
  // *saved, so that a request whose tag may exist is never carried out again.
  bool LookupTag(const ZARNUUID& client, uint16_t tag, TSK_ReturnStatus* saved, uint64_t* r0,
                 uint64_t* r1);
  // The same with the look-up's own status: TSK_OK with *found set, or the failure.
  TSK_ReturnStatus LookupTagStatus(const ZARNUUID& client, uint16_t tag, bool* found,
                                   TSK_ReturnStatus* saved, uint64_t* r0, uint64_t* r1);
  // False when the outcome could not be recorded: the session then fails at End (it is
  // cancelled with that failure), so that a tagged request never commits without its tag.
  bool SaveTag(const ZARNUUID& client, uint16_t tag, TSK_ReturnStatus status, const uint64_t* r0,
               const uint64_t* r1);
  TSK_ReturnStatus ClaimTags(const ZARNUUID& client, const std::vector<uint16_t>& tags);

  // 6. The block count the current snapshot reaches with this session's growth.
  uint64_t quotaBlocks = 0;
  // 7.
  LockTable lockTable;
  // 8.-10.
  ZARNUUID curVolume{};
  uint64_t curSnapId = kNoSnapshot;
  std::shared_ptr<KOLMFileSysTree> curTree;
  // 11.
  bool ended = true;
  // 12.
  LLog* beganLog = nullptr;
  // 13.
  bool tupleClaimed = false;
  // A failure that makes End cancel the session whatever the operation's status (a tag that
  // could not be saved); TSK_OK while none. Cleared by Begin and End.
  TSK_ReturnStatus forcedFailure = TSK_OK;

  // Volumes this session creates, held from the existence check to the end
  // of the session, so that a second creator waits and then finds the record.
  // Each is named with its catalogue (the shared VolSnap cache).
  void LockVolumeCreation(const void* catalogue, const ZARNUUID& volume);
  void ReleaseVolumeCreations();
  std::vector<std::pair<const void*, ZARNUUID>> creating;

 private:
  // Publishes the session's dirty and removal marks to the FS-node cache.
  void PublishMarks();
  // Releases every node of the lock table (writing dirty ones back when
  // `flush`) and empties the table; the first failure.
  TSK_ReturnStatus ReleaseNodes(bool flush);
  // Throws the transaction's changes, reservations and claim away and gives
  // back its in-flight slot; the nodes are not touched.
  void DropTxn();
};

// Entry functions: begin `session` on a log (waiting for an in-flight
// slot), claim `bytes` of tuple-cache budget (none for 0) and, where a
// snapshot is named, make it current. The session is begun whatever they
// return, and the caller ends it.
TSK_ReturnStatus KOLMInitLogicalTxn(LLog* log, Op op, Session* session, uint64_t bytes);
TSK_ReturnStatus KOLMInitLogicalTxnAtSnapOp(KOLMLogicalContext* server, const ZARNUUID& volume,
                                            uint64_t snapId, Op op, Session* session,
                                            uint64_t bytes);
TSK_ReturnStatus KOLMInitLogicalTxnAtSnap(KOLMLogicalContext* server, const ZARNUUID& volume,
                                          uint64_t snapId, Session* session, uint64_t bytes);
// As above, after a flush of the log; sets the clone flag.
TSK_ReturnStatus KOLMInitLogicalCloneTxn(LLog* log, Op op, Session* session, uint64_t bytes);
TSK_ReturnStatus KOLMInitLogicalCloneTxnAtSnapOp(KOLMLogicalContext* server, const ZARNUUID& volume,
                                                 uint64_t snapId, Op op, Session* session,
                                                 uint64_t bytes);
TSK_ReturnStatus KOLMInitLogicalCloneTxnAtSnap(KOLMLogicalContext* server, const ZARNUUID& volume,
                                               uint64_t snapId, Session* session, uint64_t bytes);

}  // namespace KOLMLogical
