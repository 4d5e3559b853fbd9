// Data-block reservations. The allocation server reserves runs of data
// blocks in a data chunk store (bitmaps plus a durable reserve-undo record
// per run, under a fresh sequence number of the client) and releases them
// (every reserved block without a reference-count record is freed again and
// the record deleted), also after a crash. The allocation client keeps the
// reservations in memory and cuts extents from them for transactions; a
// transaction's ResSet counts what it took, and the logical log drops those
// users once their reference counts are durable.
//
// Lock order: the client mutex "AllocClient.mtx" is held across an allocation, but not across
// the server's physical transactions of a reserve (one at a time, others wait for it);
// KOLMNewLSN takes the chunk store's lock inside it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/interval.h"
#include "kolm/trees/ref_count_tree.h"

class KOLMChunkStore;
class KOLMPhysicalLog;
class KOLMPhysicalTxn;

namespace KOLMLogical {
class LLog;
}

// Crash points of a reservation release.
constexpr uint32_t KOLMCrashPoint_ReleaseFreedGap = 4;
constexpr uint32_t KOLMCrashPoint_ReleaseStepCommitted = 5;
constexpr uint32_t KOLMCrashPoint_ReleaseFreedTail = 6;
constexpr uint32_t KOLMCrashPoint_ReleaseDone = 7;

// The next sequence number of `uuid` in the store's max-object-id tree, stored
// in `txn`: 1 for a UUID without a record, then one more per call, across
// restarts. Serialises on the store's lock.
// REQUIRES: called inside a fiber, in a begun write transaction.
TSK_ReturnStatus KOLMNewLSN(const ZARNUUID& uuid, KOLMChunkStore* store, KOLMPhysicalTxn* txn,
                            uint64_t* lsn);

namespace KOLMLogicalAllocNS {

// Blocks one Reserve call asks for, and the reservations a client may hold.
constexpr uint64_t kReserveBlocks = 4096;
// Below this many blocks not yet handed out, a client reserves the next run on a fiber of its
// own, so that its callers rarely wait for a reserve's physical transactions and drain.
constexpr uint64_t kReserveAheadBlocks = kReserveBlocks / 2;
constexpr uint64_t kReservationLimit = 1048576;
constexpr uint64_t kNumBuckets = 4;
constexpr int kMaxLLogFlushes = 3;

struct Extent {
  uint64_t blkAddr = 0;
  uint64_t numBlks = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

struct ResID {
  KOLMChunkStore* dcs = nullptr;
  uint64_t lsn = 0;
  friend bool operator==(const ResID&, const ResID&) = default;
};
// The store's UUID (first word, then second), then the sequence number.
bool operator<(const ResID& a, const ResID& b);

struct Reservation {
  ResID id;
  uint64_t numUsers = 0;  // allocations not yet released by the logical log
  Extent free;            // not yet handed out
};

struct Allocation {
  Extent* extent = nullptr;
  KOLMChunkStore* dcs = nullptr;
  uint64_t lsn = 0;
};

class ResSet {
 public:
  TSK_ReturnStatus Add(const ResID& id);
  TSK_ReturnStatus Aggregate(const ResSet& other);
  uint64_t NumRefs() const;
  void Print() const {}
  std::map<ResID, uint64_t>& entries() { return entries_; }
  const std::map<ResID, uint64_t>& entries() const { return entries_; }

 private:
  std::map<ResID, uint64_t> entries_;
};

// The bucket of a reservation with b free blocks (also where a request of b
// blocks starts looking): 0 for b <= 1, 1 up to 4, 2 up to 16, else 3.
uint64_t KOLMReservationBucket(uint64_t numBlks);

// Uses its owner's mutex and condition; every list is sorted by ResID.
class ReservationManager {
 public:
  static constexpr size_t kRetired = kNumBuckets;

  ReservationManager(KOLMMutex* mutex, KOLMCond* cond);

  // Cuts up to n blocks for `dcs` from the buckets (the asked bucket and up,
  // then down): true with the extent and its reservation's lsn.
  // REQUIRES: the owner's mutex is held.
  bool GetExtentFromReserve(KOLMChunkStore* dcs, uint64_t n, Extent* extent, uint64_t* lsn);
  // REQUIRES: the owner's mutex is held.
  void AddReservations(const std::list<Reservation>& list);
  // Drops the users the set counts; matched entries are set to 0. Takes the
  // owner's mutex.
  void Release(ResSet& set);
  // Without either flag: the retired reservations without users. With
  // `waitForAll` (which also sets *drained) or `all`: waits until no
  // reservation has users, then takes every one. Takes the owner's mutex.
  void GetDrainedReservations(bool waitForAll, bool all, std::list<Reservation>* out,
                              bool* drained);
  // REQUIRES: the owner's mutex is held.
  uint64_t NumReservations() const;
  // The blocks of `dcs` not yet handed out. REQUIRES: the owner's mutex is held.
  uint64_t FreeBlocks(const KOLMChunkStore* dcs) const;
  void Print() const {}

  const std::list<Reservation>& list(size_t i) const { return lists_[i]; }

 private:
  void InsertSorted(size_t list, const Reservation& r);
  bool AnyUsers() const;

  uint64_t numBuckets_ = kNumBuckets;
  std::vector<std::list<Reservation>> lists_;  // buckets 0-3, then retired
  KOLMMutex* mutex_;
  KOLMCond* cond_;
};

using RefInterval = KOLMInterval<KOLMRefCountTreeKey, KOLMRefCountTreeVal>;
struct RefIntervalLess {
  bool operator()(const RefInterval& a, const RefInterval& b) const {
    return a.start.block() < b.start.block();
  }
};
using RefIntervalSet = std::set<RefInterval, RefIntervalLess>;

class AllocServer {
 public:
  AllocServer(KOLMChunkStore* dcs, KOLMPhysicalLog* plog) : dcs_(dcs), plog_(plog) {}

  // Reserves up to kReserveBlocks blocks in runs, each recorded durably
  // before it is returned. Out of data space: TSK_NO_SPACE, with the runs
  // reserved before it kept (and durable) and nothing else changed.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Reserve(const ZARNUUID& client, std::list<Reservation>* out);
  // Frees the unreferenced blocks of each reservation and deletes its record,
  // step by step so that a crash leaves a record of exactly what is left.
  TSK_ReturnStatus Release(const ZARNUUID& client, const std::vector<ResID>& ids);
  TSK_ReturnStatus FreeSpace(KOLMPhysicalTxn* txn, const ZARNUUID& client, const ResID& id,
                             const Extent& extent);
  bool IsReserved(const ZARNUUID& client, const Extent& extent);
  TSK_ReturnStatus GetAllReservedExtents(const ZARNUUID& client, RefIntervalSet* set);
  // Releases every reservation still recorded for the client.
  TSK_ReturnStatus SignalRecovered(const ZARNUUID& client);

  KOLMChunkStore* dcs() const { return dcs_; }

 private:
  TSK_ReturnStatus ReleaseOne(const ZARNUUID& client, uint64_t lsn);
  // The client's records in key order.
  TSK_ReturnStatus ListReservations(const ZARNUUID& client,
                                    std::vector<std::pair<uint64_t, Extent>>* out);

  KOLMChunkStore* dcs_;
  KOLMPhysicalLog* plog_;
};

// The logical log's flush, installed by the logical log (none by default:
// a client with a logical log then cannot flush and gives up).
using KOLMLLogFlushFn = TSK_ReturnStatus (*)(KOLMLogical::LLog* llog, bool wait, bool force);
void KOLMSetLLogFlushFn(KOLMLLogFlushFn fn);

class AllocClient {
 public:
  AllocClient();
  ~AllocClient();
  AllocClient(const AllocClient&) = delete;
  AllocClient& operator=(const AllocClient&) = delete;

  TSK_ReturnStatus Init(const ZARNUUID& client, KOLMChunkStore* dcs, KOLMPhysicalLog* plog);
  // An extent of at most n blocks (n = 0: the empty extent).
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Alloc(KOLMChunkStore* dcs, uint64_t n, Allocation* allocation, bool mayBlock,
                         KOLMLogical::LLog* llog);
  // Releases the drained reservations (with `waitForAll` every one, after
  // waiting for their users; the client is drained from then on, and a reserve under way
  // gives its runs back).
  TSK_ReturnStatus WriteBack(bool waitForAll, bool all);
  // Waits until no reserve is under way, and starts none after; before the client goes.
  // REQUIRES: called inside a fiber.
  void Quiesce();

  ReservationManager& manager() { return manager_; }
  AllocServer* server() { return server_; }
  bool drained() const { return drained_; }
  void SetReservationLimit(uint64_t limit) { reservationLimit_ = limit; }
  KOLMMutex& mutex() { return mutex_; }

 private:
  TSK_ReturnStatus GetExtent(KOLMChunkStore* dcs, uint64_t n, uint64_t* lsn, Extent* extent,
                             bool mayBlock, KOLMLogical::LLog* llog);
  bool FlushLLog(KOLMLogical::LLog* llog, int* flushes);
  // One reserve, the mutex let go meanwhile; its runs join the buckets, or go back if the
  // client drained meanwhile. REQUIRES: the mutex is held, no reserve under way.
  TSK_ReturnStatus ReserveUnlocked(size_t* added);
  // Starts a reserve on a fiber when few blocks are left. REQUIRES: the mutex is held.
  void MaybeReserveAhead(KOLMChunkStore* dcs);

  KOLMMutex mutex_;
  KOLMCond cond_;
  ReservationManager manager_;
  ZARNUUID client_;
  AllocServer* server_ = nullptr;  // owned
  bool drained_ = false;
  bool reserving_ = false;    // a reserve is under way (the mutex let go)
  bool quiesced_ = false;     // no reserve ahead from now on
  bool reserveFailed_ = false;  // the last reserve found no space: none ahead until one does
  uint64_t reservationLimit_ = kReservationLimit;
};

}  // namespace KOLMLogicalAllocNS
