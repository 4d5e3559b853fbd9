/*
 * Blocks travel from the data chunk's allocator to a transaction in two stages, and back in two
 * more. AllocServer::Reserve takes runs and records each in the undo tree; AllocClient::GetExtent
 * then cuts extents from the runs its ReservationManager holds in memory, adding one user per cut.
 * ReservationManager::Release drops those users, and WriteBack hands runs without users to
 * AllocServer::Release, which settles them against the reference-count tree. Client and manager
 * share one mutex and condition, and the waiting loops rely on broadcasts after each change.
 * Quiesce has to run before an AllocClient is destroyed.
 */
#include "kolm/chunkstore/logical_alloc.h"

#include <algorithm>
#include <atomic>

#include "kolm/platform/log.h"
#include "kolm/chunkstore/chunk_store_context.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/runtime/fiber.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

namespace {

// The 128-bit successor of a UUID (word 0 high, word 1 low); false at the top.
bool NextUUID(const ZARNUUID& uuid, ZARNUUID* next) {
  *next = uuid;
  // Unsigned wrap to 0 is the carry: {4, UINT64_MAX} becomes {5, 0}, while {4, 9} becomes {4, 10}
  // and returns here.
  if (++next->words[1] != 0) {
    return true;
  }
  // Both words are 0 only after the all-ones UUID, so that is the one input that gives false.
  return ++next->words[0] != 0;
}

// Gives the exclusive upper bound for a range that holds just `key`: (u, 7) yields (u, 8). At the
// largest seq the bound is the first key of the next UUID, as seq + 1 would wrap to 0 and end the
// range before it starts.
KOLMUndoTreeKey NextUndoKey(const KOLMUndoTreeKey& key) {
  if (key.seq() != UINT64_MAX) {
    return KOLMUndoTreeKey::Make(key.uuid(), key.seq() + 1);
  }
  ZARNUUID next;
  NextUUID(key.uuid(), &next);
  return KOLMUndoTreeKey::Make(next, 0);
}

// Uses the chunk the store already holds and searches for it only when there is none. The failure
// is logged here, so callers just turn null into TSK_NOT_FOUND.
KOLMChunk* DataPayload(KOLMChunkStore* dcs) {
  KOLMChunk* chunk = dcs->GetConcatChunk(KOLMConcatChunkType_DataPayload);
  if (chunk == nullptr) {
    TSK_ReturnStatus status =
        KOLMFindChunk(dcs, dcs->GetServer(), dcs->GetUUID(), KOLMChunkCategory_Concat,
                      KOLMConcatChunkType_DataPayload, &chunk);
    if (status != TSK_OK) {
      Log("LOGALLOC: Error finding the data payload of %s: %s\n",
          KOLMUUIDText(dcs->GetUUID()).text, TSK_ReturnStatusToString(status));
      return nullptr;
    }
  }
  return chunk;
}

// One hook for all clients of the process. It is atomic because it is set and loaded without a
// common mutex.
std::atomic<KOLMLogicalAllocNS::KOLMLLogFlushFn> gLLogFlush{nullptr};

}  // namespace

// The tree keeps the last number given out, so a stored 7 yields 8. `*lsn` is written only on
// success.
TSK_ReturnStatus KOLMNewLSN(const ZARNUUID& uuid, KOLMChunkStore* store, KOLMPhysicalTxn* txn,
                            uint64_t* lsn) {
  KOLMMaxObjIdTree* tree = store->Tree<KOLMMaxObjIdTree>();
  if (tree == nullptr || !tree->opened()) {
    Warning("LOGALLOC: %s: the store has no max-object-id tree\n",
            KOLMUUIDText(store->GetUUID()).text);
    return TSK_NOT_FOUND;
  }
  // Held over both the look-up and the insert: two callers reading the same stored value would
  // otherwise get the same number.
  KOLMWriteGuard guard(store->GetLock());
  const KOLMMaxObjIdTreeKey key = KOLMMaxObjIdTreeKey::Make(uuid);
  ZARNUUID next;
  uint64_t value = 1;
  if (NextUUID(uuid, &next)) {
    KOLMMaxObjIdTreeKey found;
    KOLMMaxObjIdTreeVal val;
    TSK_ReturnStatus status =
        tree->LookupRange(txn, key, KOLMMaxObjIdTreeKey::Make(next), &found, &val);
    // The range [uuid, next uuid) can hold only this UUID's record. Without one, `value` stays at
    // 1.
    if (status == TSK_OK && found == key) {
      // One more would wrap to 0 and start the numbers over, so the sequence ends here.
      if (val.value() == UINT64_MAX) {
        return TSK_LIMIT_EXCEEDED;
      }
      value = val.value() + 1;
    } else if (status != TSK_OK && status != TSK_NOT_FOUND) {
      return status;
    }
  } else {
    // The all-ones UUID has no successor to bound its look-up.
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = tree->InsertRange(txn, key, KOLMMaxObjIdTreeVal::Make(value));
  if (status == TSK_OK) {
    *lsn = value;
  }
  return status;
}

namespace KOLMLogicalAllocNS {

// Orders by the store's UUID and not by its address, so the order of the lists and of ResSet does
// not depend on where stores lie in memory. Equality, in contrast, compares the pointers.
bool operator<(const ResID& a, const ResID& b) {
  const ZARNUUID ua = a.dcs != nullptr ? a.dcs->GetUUID() : ZARNUUID{};
  const ZARNUUID ub = b.dcs != nullptr ? b.dcs->GetUUID() : ZARNUUID{};
  if (ua != ub) {
    return ua < ub;
  }
  return a.lsn < b.lsn;
}

// A new entry starts at 0, so the first Add makes it 1. Call it once per extent, to match the one
// user GetExtentFromReserve counts for each cut.
TSK_ReturnStatus ResSet::Add(const ResID& id) {
  entries_[id] += 1;
  return TSK_OK;
}

// Sums the counts per reservation: {a:2} with {a:1, b:3} becomes {a:3, b:3}. `other` keeps its own
// counts, so only one of the two sets may then be released.
TSK_ReturnStatus ResSet::Aggregate(const ResSet& other) {
  for (const auto& [id, count] : other.entries_) {
    entries_[id] += count;
  }
  return TSK_OK;
}

// Entries that ReservationManager::Release has matched are 0 and add nothing.
uint64_t ResSet::NumRefs() const {
  uint64_t n = 0;
  for (const auto& [id, count] : entries_) {
    n += count;
  }
  return n;
}

uint64_t KOLMReservationBucket(uint64_t numBlks) {
  if (numBlks <= 1) {
    return 0;
  }
  if (numBlks <= 4) {
    return 1;
  }
  if (numBlks <= 16) {
    return 2;
  }
  return 3;
}

// ---------------------------------------------------------------------------
// ReservationManager

ReservationManager::ReservationManager(KOLMMutex* mutex, KOLMCond* cond)
    : lists_(kNumBuckets + 1), mutex_(mutex), cond_(cond) {}

// Goes in before the first larger id, found by a linear walk. GetExtentFromReserve takes the first
// match of a list, so the smallest id in a bucket is used up first.
void ReservationManager::InsertSorted(size_t list, const Reservation& r) {
  auto& l = lists_[list];
  auto it = std::find_if(l.begin(), l.end(), [&](const Reservation& x) { return r.id < x.id; });
  l.insert(it, r);
}

// The extent may be shorter than asked: with n = 10 and a first match of 6 free blocks, the caller
// gets 6 and has to ask again for the rest.
bool ReservationManager::GetExtentFromReserve(KOLMChunkStore* dcs, uint64_t n, Extent* extent,
                                              uint64_t* lsn) {
  // Larger buckets come before smaller ones, to serve the request in one piece where possible. For
  // n = 3 the start is bucket 1 and the order is 1, 2, 3, 0. The retired list is not searched.
  const uint64_t start = KOLMReservationBucket(n);
  std::vector<uint64_t> order;
  for (uint64_t j = start; j < numBuckets_; j++) {
    order.push_back(j);
  }
  for (uint64_t j = start; j > 0; j--) {
    order.push_back(j - 1);
  }
  for (uint64_t j : order) {
    auto& l = lists_[j];
    for (auto it = l.begin(); it != l.end(); ++it) {
      if (it->id.dcs != dcs || it->free.numBlks == 0) {
        continue;
      }
      const uint64_t k = std::min(n, it->free.numBlks);
      *extent = Extent{it->free.blkAddr, k};
      it->free.blkAddr += k;
      it->free.numBlks -= k;
      *lsn = it->id.lsn;
      // Counts the extent and not its blocks; the reservation cannot be drained until this user is
      // released.
      it->numUsers += 1;
      size_t to = j;
      // Keeps the run in the bucket of what is left: 20 free blocks in bucket 3 less 10 leaves 10,
      // which belongs in bucket 2. A run with nothing left is retired, but stays listed because
      // its users are still counted there.
      if (it->free.numBlks == 0) {
        to = kRetired;
      } else if (KOLMReservationBucket(it->free.numBlks) < j) {
        to = KOLMReservationBucket(it->free.numBlks);
      }
      if (to != j) {
        // The copy has to come before the erase, which ends the life of `*it`. The return below
        // keeps the loop from stepping on from the erased node.
        Reservation moved = *it;
        l.erase(it);
        InsertSorted(to, moved);
      }
      return true;
    }
  }
  return false;
}

void ReservationManager::AddReservations(const std::list<Reservation>& list) {
  for (const Reservation& r : list) {
    InsertSorted(KOLMReservationBucket(r.free.numBlks), r);
  }
}

// Looks through the retired list as well, since a fully cut run still has users. Entries that
// match no reservation keep their counts.
void ReservationManager::Release(ResSet& set) {
  if (set.entries().empty()) {
    return;
  }
  KOLMMutexGuard guard(*mutex_);
  bool dropped = false;
  for (auto& l : lists_) {
    for (Reservation& r : l) {
      auto it = set.entries().find(r.id);
      if (it == set.entries().end() || it->second == 0) {
        continue;
      }
      // The counts are unsigned, so subtracting more than there are would wrap to a huge number
      // and the drain would wait for ever.
      if (it->second > r.numUsers) {
        Warning("LOGALLOC: releasing %lu users of a reservation that has %lu\n", it->second,
                r.numUsers);
        r.numUsers = 0;
      } else {
        r.numUsers -= it->second;
      }
      // Zeroed so that releasing the same set again drops nothing twice.
      it->second = 0;
      dropped = true;
    }
  }
  // A drain waiting for the last users learns of them here.
  if (dropped) {
    cond_->Broadcast(mutex_);
  }
}

bool ReservationManager::AnyUsers() const {
  for (const auto& l : lists_) {
    for (const Reservation& r : l) {
      if (r.numUsers != 0) {
        return true;
      }
    }
  }
  return false;
}

// Skips the retired list, whose runs have no free blocks by definition.
uint64_t ReservationManager::FreeBlocks(const KOLMChunkStore* dcs) const {
  uint64_t n = 0;
  for (size_t i = 0; i < kRetired; i++) {
    for (const Reservation& r : lists_[i]) {
      n += r.id.dcs == dcs ? r.free.numBlks : 0;
    }
  }
  return n;
}

// Includes retired runs, so those still waiting for a WriteBack count against the client's limit
// too.
uint64_t ReservationManager::NumReservations() const {
  uint64_t n = 0;
  for (const auto& l : lists_) {
    n += l.size();
  }
  return n;
}

void ReservationManager::GetDrainedReservations(bool waitForAll, bool all,
                                                std::list<Reservation>* out, bool* drained) {
  out->clear();
  KOLMMutexGuard guard(*mutex_);
  // The plain call never waits. It takes only runs that are both fully cut and without users; one
  // with free blocks stays available, and `*drained` is left alone.
  if (!waitForAll && !all) {
    auto& retired = lists_[kRetired];
    for (auto it = retired.begin(); it != retired.end();) {
      if (it->numUsers == 0) {
        out->push_back(*it);
        it = retired.erase(it);
      } else {
        ++it;
      }
    }
    return;
  }
  if (waitForAll) {
    *drained = true;
  }
  // Wait lets the mutex go, so the users are checked again after each wake-up. With `waitForAll`
  // the flag set above already stops GetExtent from handing out more, so the users can only
  // decrease.
  while (AnyUsers()) {
    cond_->Wait(mutex_);
  }
  for (auto& l : lists_) {
    out->splice(out->end(), l);
  }
}

// ---------------------------------------------------------------------------
// AllocServer

TSK_ReturnStatus AllocServer::Reserve(const ZARNUUID& client, std::list<Reservation>* out) {
  KOLMReserveUndoTree* undo = dcs_->Tree<KOLMReserveUndoTree>();
  KOLMChunk* data = DataPayload(dcs_);
  if (undo == nullptr || !undo->opened() || data == nullptr) {
    return TSK_NOT_FOUND;
  }
  const size_t before = out->size();
  TSK_ReturnStatus status = TSK_OK;
  uint64_t total = 0;
  uint64_t hint = 0;
  // One transaction per run. The allocator may return less than asked: after a run of 1000 blocks,
  // the next pass asks for 3096.
  while (total < kReserveBlocks) {
    KOLMPhysicalTxn txn;
    status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status != TSK_OK) {
      break;
    }
    uint64_t start = 0;
    uint64_t count = 0;
    status = data->AllocDataBlk(&txn, kReserveBlocks - total, hint, &start, &count);
    // Success with no blocks would leave `total` unchanged and repeat the loop without end.
    if (status == TSK_OK && count == 0) {
      status = TSK_NO_SPACE;
    }
    if (status == TSK_OK) {
      uint64_t lsn = 0;
      status = KOLMNewLSN(client, dcs_, &txn, &lsn);
      if (status == TSK_OK) {
        KOLMReserveUndoTreeVal existing;
        status = undo->Insert(&txn, KOLMReserveUndoTreeKey::Make(client, lsn),
                              KOLMReserveUndoTreeVal::Make(start, count), &existing);
      }
      if (status != TSK_OK) {
        // The commit below runs on failure as well, so the blocks are given back inside the same
        // transaction; otherwise they would stay allocated with no record naming them.
        const TSK_ReturnStatus freed = data->FreeDataBlk(&txn, start, count);
        if (freed != TSK_OK) {
          Warning("LOGALLOC: %s: Failed to give back %lu blocks at %lu: %s\n",
                  KOLMUUIDText(client).text, count, start, TSK_ReturnStatusToString(freed));
        }
      } else {
        out->push_back(Reservation{ResID{dcs_, lsn}, 0, Extent{start, count}});
        total += count;
        hint = start;
      }
    }
    txn.Commit(false);
    if (status != TSK_OK) {
      break;
    }
  }
  // Out of data space is the caller's to handle: the runs reserved so far
  // stay, nothing else changed, and the log keeps running.
  if (out->size() != before) {
    // The records are durable before any of their blocks is used.
    const TSK_ReturnStatus drained = plog_->FlushDrain(false);
    // An earlier error, such as TSK_NO_SPACE, takes precedence over the result of the drain.
    if (status == TSK_OK) {
      status = drained;
    }
  }
  return status;
}

TSK_ReturnStatus AllocServer::FreeSpace(KOLMPhysicalTxn* txn, const ZARNUUID& client,
                                        const ResID& id, const Extent& extent) {
  // An empty extent is normal here: ReleaseOne passes one when a reference-count record begins
  // exactly where the rest of the run does.
  if (extent.numBlks == 0) {
    return TSK_OK;
  }
  KOLMChunk* data = DataPayload(dcs_);
  if (data == nullptr) {
    return TSK_NOT_FOUND;
  }
  return data->FreeDataBlk(txn, extent.blkAddr, extent.numBlks);
}

// Stops at the first failure, leaving the later ids untouched. One drain at the end covers the
// whole batch.
TSK_ReturnStatus AllocServer::Release(const ZARNUUID& client, const std::vector<ResID>& ids) {
  for (const ResID& id : ids) {
    TSK_ReturnStatus status = ReleaseOne(client, id.lsn);
    if (status != TSK_OK) {
      return status;
    }
  }
  return plog_->FlushDrain(false);
}

// Walks the reference-count records over the run, frees the gaps between them and shrinks the undo
// record past each one. Take blocks 100 to 109 with records at 103 and 108, each 2 long: the first
// step frees 100-102 and rewrites the undo record to (105, 5), the second frees 105-107 and
// deletes it, as nothing is left.
TSK_ReturnStatus AllocServer::ReleaseOne(const ZARNUUID& client, uint64_t lsn) {
  KOLMReserveUndoTree* undo = dcs_->Tree<KOLMReserveUndoTree>();
  KOLMRefCountTree* refs = dcs_->Tree<KOLMRefCountTree>();
  KOLMChunkStoreContext* server = dcs_->GetContext();
  if (undo == nullptr || !undo->opened() || refs == nullptr || !refs->opened()) {
    return TSK_NOT_FOUND;
  }
  const KOLMReserveUndoTreeKey key = KOLMReserveUndoTreeKey::Make(client, lsn);
  const KOLMReserveUndoTreeKey next = NextUndoKey(key);
  const ResID id{dcs_, lsn};
  KOLMReserveUndoTreeKey found;
  KOLMReserveUndoTreeVal val;
  {
    KOLMPhysicalTxn ro(plog_, false, KOLMDefaultPagesPerROTxn, true);
    TSK_ReturnStatus status = undo->LookupRange(&ro, key, next, &found, &val);
    if (status != TSK_OK) {
      return status;
    }
    if (!(found == key)) {
      return TSK_NOT_FOUND;
    }
  }
  uint64_t s = val.first();
  uint64_t c = val.count();
  // `s` moves forward with each step; the pass over counts of one further down needs the start as
  // it was first read.
  const uint64_t origStart = s;
  const uint64_t end = s + c;
  // The end of the run wrapped past 2^64, so the record cannot describe a real range.
  if (end < s) {
    return TSK_BAD_PARAM;
  }

  TSK_ReturnStatus status = TSK_OK;
  KOLMBTreeIterator<KOLMRefCountTree> it;
  status = refs->InitScan(KOLMRefCountTreeKey::Make(s), KOLMRefCountTreeKey::Make(end), it);
  while (status == TSK_OK && !it.AtEnd() && c > 0) {
    // A record may reach into the run from before it or past its end: only
    // its part inside the run is kept.
    const uint64_t k = it.key().block();
    const uint64_t kEnd = k + it.rcrd().length();
    const uint64_t inStart = std::max(k, s);
    const uint64_t inEnd = std::min(kEnd, end);
    // Lies wholly before what is left of the run, so there is nothing to keep or free for it.
    if (inEnd <= s) {
      status = it.Advance();
      continue;
    }
    if (inStart >= end) {
      break;
    }
    KOLMPhysicalTxn txn;
    status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status != TSK_OK) {
      break;
    }
    // Freeing the gap and moving the undo record past it share a transaction. If the free were
    // durable alone, a repeat after a crash would free the same blocks again, perhaps after they
    // had gone to someone else.
    status = FreeSpace(&txn, client, id, Extent{s, inStart - s});
    if (status == TSK_OK) {
      server->CheckCrashPoint(KOLMCrashPoint_ReleaseFreedGap);
      const uint64_t s2 = inEnd;
      const uint64_t c2 = end - inEnd;
      status = c2 == 0 ? undo->DeleteRange(&txn, key, next)
                       : undo->Insert(&txn, key, KOLMReserveUndoTreeVal::Make(s2, c2));
      if (status == TSK_OK) {
        // Moves on only once the record has been changed, so `s` and `c` match what the undo tree
        // holds.
        s = s2;
        c = c2;
      }
    }
    txn.Commit(false);
    if (status != TSK_OK) {
      break;
    }
    server->CheckCrashPoint(KOLMCrashPoint_ReleaseStepCommitted);
    status = it.Advance();
  }
  if (status == TSK_OK && (server->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0) {
    KOLMPhysicalTxn txn;
    status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    // `status` is reused by the scan and the deletes, so this remembers on its own whether there
    // is a transaction to commit.
    const bool begun = status == TSK_OK;
    // A lone holder needs no record: only the counts of one go. What a clone
    // (or anything else) counted above one stays.
    std::vector<Extent> ones;
    // The ranges are collected first and deleted afterwards, so the tree does not change under the
    // iterator.
    if (status == TSK_OK) {
      KOLMBTreeIterator<KOLMRefCountTree> scan;
      status = refs->InitScan(KOLMRefCountTreeKey::Make(origStart), KOLMRefCountTreeKey::Make(end),
                              scan);
      while (status == TSK_OK && !scan.AtEnd() && scan.key().block() < end) {
        const uint64_t k = scan.key().block();
        const uint64_t from = std::max(k, origStart);
        const uint64_t to = std::min(k + scan.rcrd().length(), end);
        // Only the part inside the run goes: for a run of 100 to 109, a record at 108 of length 4
        // gives the range 108-109.
        if (from < to && scan.rcrd().count() == 1) {
          ones.push_back({from, to - from});
        }
        status = scan.Advance();
      }
    }
    for (size_t i = 0; status == TSK_OK && i < ones.size(); i++) {
      status = refs->DeleteRange(&txn, KOLMRefCountTreeKey::Make(ones[i].blkAddr),
                                 KOLMRefCountTreeKey::Make(ones[i].blkAddr + ones[i].numBlks));
    }
    if (begun) {
      txn.Commit(false);
    }
  }
  // What follows the last record is referenced by nobody. Without any records, this is the whole
  // run.
  if (status == TSK_OK && c > 0) {
    KOLMPhysicalTxn txn;
    status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status == TSK_OK) {
      status = FreeSpace(&txn, client, id, Extent{s, c});
      if (status == TSK_OK) {
        server->CheckCrashPoint(KOLMCrashPoint_ReleaseFreedTail);
        status = undo->DeleteRange(&txn, key, next);
      }
      txn.Commit(false);
      if (status == TSK_OK) {
        server->CheckCrashPoint(KOLMCrashPoint_ReleaseDone);
      }
    }
  }
  return status;
}

// Either the full list or none: a scan that fails midway clears what it had gathered.
TSK_ReturnStatus AllocServer::ListReservations(const ZARNUUID& client,
                                               std::vector<std::pair<uint64_t, Extent>>* out) {
  out->clear();
  KOLMReserveUndoTree* undo = dcs_->Tree<KOLMReserveUndoTree>();
  if (undo == nullptr || !undo->opened()) {
    return TSK_NOT_FOUND;
  }
  const KOLMReserveUndoTreeKey start = KOLMReserveUndoTreeKey::Make(client, 0);
  const KOLMReserveUndoTreeKey end = KOLMReserveUndoTreeKey::Make(client, UINT64_MAX);
  KOLMBTreeIterator<KOLMReserveUndoTree> it;
  TSK_ReturnStatus status = undo->InitScan(start, end, it);
  while (status == TSK_OK && !it.AtEnd()) {
    // UINT64_MAX serves as the end key of the scan and is not taken as a reservation.
    if (it.key().uuid() == client && it.key().seq() != UINT64_MAX) {
      out->emplace_back(it.key().seq(), Extent{it.rcrd().first(), it.rcrd().count()});
    }
    status = it.Advance();
  }
  if (status != TSK_OK) {
    out->clear();
  }
  return status;
}

bool AllocServer::IsReserved(const ZARNUUID& client, const Extent& extent) {
  std::vector<std::pair<uint64_t, Extent>> all;
  if (ListReservations(client, &all) != TSK_OK) {
    return false;
  }
  for (const auto& [lsn, e] : all) {
    // Half-open ranges, so neighbours do not count as overlapping: 10 + 5 blocks ends at 15 and
    // does not touch a run starting at 15.
    if (e.blkAddr < extent.blkAddr + extent.numBlks && extent.blkAddr < e.blkAddr + e.numBlks) {
      return true;
    }
  }
  return false;
}

TSK_ReturnStatus AllocServer::GetAllReservedExtents(const ZARNUUID& client, RefIntervalSet* set) {
  set->clear();
  std::vector<std::pair<uint64_t, Extent>> all;
  TSK_ReturnStatus status = ListReservations(client, &all);
  if (status != TSK_OK) {
    return status;
  }
  for (const auto& [lsn, e] : all) {
    // Reserved blocks count as used: one reference.
    const RefInterval iv = RefInterval::Defined(KOLMRefCountTreeKey::Make(e.blkAddr),
                                                KOLMRefCountTreeVal::Make(e.numBlks, 1));
    // The set is sorted by start and free of overlaps, so only the two neighbours can collide: the
    // first interval starting at or after this one, and the one before it.
    auto after = set->lower_bound(iv);
    bool overlaps = after != set->end() && after->IsOverlapping(iv);
    if (!overlaps && after != set->begin()) {
      overlaps = std::prev(after)->IsOverlapping(iv);
    }
    if (overlaps) {
      Warning("LOGALLOC: %s: Found overlapping Extents blkAddr %lu numBlks %ld\n",
              dcs_->GetServer() != nullptr ? dcs_->GetServer()->GetName() : "",
              e.blkAddr, static_cast<long>(e.numBlks));
      // The overlapping run is left out and the call still succeeds, which keeps the intervals in
      // the set disjoint.
      continue;
    }
    set->insert(iv);
  }
  return TSK_OK;
}

// Works from a list taken beforehand, because each release changes or deletes the records that a
// scan would be walking.
TSK_ReturnStatus AllocServer::SignalRecovered(const ZARNUUID& client) {
  std::vector<std::pair<uint64_t, Extent>> all;
  TSK_ReturnStatus status = ListReservations(client, &all);
  if (status != TSK_OK) {
    return status;
  }
  for (const auto& [lsn, e] : all) {
    status = Release(client, {ResID{dcs_, lsn}});
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// AllocClient

void KOLMSetLLogFlushFn(KOLMLLogFlushFn fn) { gLLogFlush.store(fn); }

// The manager keeps pointers to these two members, which is also why the class cannot be copied.
AllocClient::AllocClient() : manager_(&mutex_, &cond_) { mutex_.SetName("AllocClient.mtx"); }

// A reserve on a fiber uses `this` and `server_`, so Quiesce has to have returned before this
// runs.
AllocClient::~AllocClient() { delete server_; }

// Ends a drained or quiesced state, so Alloc works again. A reserve under way uses `server_`
// without the mutex, so Init must not overlap with one.
TSK_ReturnStatus AllocClient::Init(const ZARNUUID& client, KOLMChunkStore* dcs,
                                   KOLMPhysicalLog* plog) {
  KOLMMutexGuard guard(mutex_);
  drained_ = false;
  client_ = client;
  quiesced_ = false;
  reserveFailed_ = false;
  delete server_;
  server_ = new AllocServer(dcs, plog);
  return TSK_OK;
}

TSK_ReturnStatus AllocClient::Alloc(KOLMChunkStore* dcs, uint64_t n, Allocation* allocation,
                                    bool mayBlock, KOLMLogical::LLog* llog) {
  // Nothing is cut, so no user is counted; `dcs` and `lsn` are not set, and the caller has no
  // reservation to add to its ResSet.
  if (n == 0) {
    *allocation->extent = Extent{0, 0};
    return TSK_OK;
  }
  KOLMMutexGuard guard(mutex_);
  allocation->dcs = dcs;
  return GetExtent(dcs, n, &allocation->lsn, allocation->extent, mayBlock, llog);
}

// The mutex is let go because the flush may end in releasing users, which needs it. Anything may
// have changed on return, so GetExtent starts its loop afresh. The attempt counts even if it fails
// or no hook is set, which bounds the retries.
bool AllocClient::FlushLLog(KOLMLogical::LLog* llog, int* flushes) {
  KOLMLLogFlushFn fn = gLLogFlush.load();
  mutex_.Unlock();
  if (fn != nullptr) {
    const TSK_ReturnStatus status = fn(llog, false, false);
    if (status != TSK_OK) {
      Log("LOGALLOC: %s: logical log flush failed: %s\n", KOLMUUIDText(client_).text,
          TSK_ReturnStatusToString(status));
    }
  }
  mutex_.Lock();
  (*flushes)++;
  return true;
}

TSK_ReturnStatus AllocClient::GetExtent(KOLMChunkStore* dcs, uint64_t n, uint64_t* lsn,
                                        Extent* extent, bool mayBlock, KOLMLogical::LLog* llog) {
  if (server_ == nullptr) {
    return TSK_NOT_CONNECTED;
  }
  // Reservations come from the server's store alone: another store would
  // never be served.
  if (dcs != server_->dcs()) {
    return TSK_BAD_PARAM;
  }
  int flushes = 0;
  // Each pass begins again with the drain check and the buckets, since every wait, flush and
  // reserve below lets the mutex go. `flushes` is kept across passes, so both flush paths share a
  // single budget.
  for (;;) {
    if (drained_) {
      return TSK_DRAINED;
    }
    if (manager_.GetExtentFromReserve(dcs, n, extent, lsn)) {
      MaybeReserveAhead(dcs);
      return TSK_OK;
    }
    // At the limit no new run may be added, so room has to come from old ones: a caller with a
    // logical log flushes it, and one without waits for a broadcast or gives up.
    if (manager_.NumReservations() >= reservationLimit_) {
      if (llog != nullptr) {
        if (flushes < kMaxLLogFlushes) {
          FlushLLog(llog, &flushes);
          continue;
        }
        Log("LOGALLOC: exhausted alloc extent cache RAM limit\n");
        return TSK_WOULD_BLOCK;
      }
      if (mayBlock) {
        cond_.Wait(&mutex_);
        continue;
      }
      Log("LOGALLOC: caller cannot block\n");
      return TSK_WOULD_BLOCK;
    }
    if (reserving_) {
      // The reserve under way (ahead, or another caller's) brings blocks for this one too.
      cond_.Wait(&mutex_);
      continue;
    }
    size_t added = 0;
    TSK_ReturnStatus status = ReserveUnlocked(&added);
    if (drained_) {
      return TSK_DRAINED;
    }
    // Blocks gained count for more than the status: Reserve can return TSK_NO_SPACE along with
    // some runs, and those can serve this request.
    if (added != 0 || status == TSK_OK) {
      if (added == 0) {
        return TSK_NO_SPACE;  // success without blocks would loop for ever
      }
      continue;
    }
    // Runs still held may give blocks back once their users are gone, so it is worth flushing or
    // waiting. With none held, nothing is coming back and the error goes to the caller.
    if (status == TSK_NO_SPACE && manager_.NumReservations() > 0) {
      if (llog == nullptr) {
        if (mayBlock) {
          cond_.Wait(&mutex_);
          continue;
        }
        Log("LOGALLOC: caller cannot block on DCS alloc\n");
        return TSK_WOULD_BLOCK;
      }
      if (flushes < kMaxLLogFlushes) {
        FlushLLog(llog, &flushes);
        continue;
      }
    }
    return status;
  }
}

TSK_ReturnStatus AllocClient::ReserveUnlocked(size_t* added) {
  // Set before the mutex is let go: it makes other callers wait instead of starting a second
  // reserve, and keeps Quiesce from returning.
  reserving_ = true;
  mutex_.Unlock();
  std::list<Reservation> list;
  const TSK_ReturnStatus status = server_->Reserve(client_, &list);
  mutex_.Lock();
  // Runs that came with an error do not count as failure. While this is set, MaybeReserveAhead
  // starts nothing, so a full store is not asked again after every allocation.
  reserveFailed_ = list.empty() && status != TSK_OK;
  if (drained_ && !list.empty()) {
    // The drain took every reservation meanwhile: these go back at once.
    std::vector<ResID> ids;
    for (const Reservation& r : list) {
      ids.push_back(r.id);
    }
    // `reserving_` stays true during this release, so Quiesce waits for it as well.
    mutex_.Unlock();
    const TSK_ReturnStatus released = server_->Release(client_, ids);
    if (released != TSK_OK) {
      Log("LOGALLOC: %s: giving back a reserve after the drain failed: %s\n",
          KOLMUUIDText(client_).text, TSK_ReturnStatusToString(released));
    }
    mutex_.Lock();
    list.clear();
  }
  // Cleared together with adding the runs, under one hold of the mutex, so the callers woken below
  // find the new blocks and do not start another reserve.
  reserving_ = false;
  manager_.AddReservations(list);
  *added = list.size();
  cond_.Broadcast(&mutex_);
  return status;
}

// Called after each successful cut. With 2048 blocks or more left it does nothing; the cheap flags
// are tested before FreeBlocks, which walks the lists.
void AllocClient::MaybeReserveAhead(KOLMChunkStore* dcs) {
  if (reserving_ || quiesced_ || drained_ || reserveFailed_ ||
      manager_.NumReservations() >= reservationLimit_ ||
      manager_.FreeBlocks(dcs) >= kReserveAheadBlocks) {
    return;
  }
  // Set here and not in the fiber, which may start later: until then, another caller would see no
  // reserve under way and begin one.
  reserving_ = true;
  KOLMFiber_CreateOn(
      -1,
      [this] {
        mutex_.Lock();
        size_t added = 0;
        reserving_ = false;  // ReserveUnlocked takes it again
        const TSK_ReturnStatus status = ReserveUnlocked(&added);
        // Running out of space is expected here and not logged; the caller that really needs
        // blocks deals with it in GetExtent.
        if (status != TSK_OK && status != TSK_NO_SPACE) {
          Log("LOGALLOC: %s: reserve ahead failed: %s\n", KOLMUUIDText(client_).text,
              TSK_ReturnStatusToString(status));
        }
        // Quiesce returns once this lets go: nothing of the client is touched after it.
        mutex_.Unlock();
      },
      "alloc-reserve-ahead", true);
}

void AllocClient::Quiesce() {
  KOLMMutexGuard guard(mutex_);
  // Comes before the wait, so that an allocation served while waiting does not start another
  // reserve ahead.
  quiesced_ = true;
  while (reserving_) {
    cond_.Wait(&mutex_);
  }
}

// Call it without the client mutex: the manager takes that itself, and the server's transactions
// below run without it.
TSK_ReturnStatus AllocClient::WriteBack(bool waitForAll, bool all) {
  const KOLMUUIDText text(client_);
  if (waitForAll) {
    Log("LOGALLOC: %s: Waiting for all reservations to drain\n", text.text);
  }
  if (all) {
    Log("LOGALLOC: %s: Retrieving reservations to be released\n", text.text);
  }
  std::list<Reservation> list;
  // The runs leave the lists here, before their blocks are freed, so no extent can be cut from a
  // run being released.
  manager_.GetDrainedReservations(waitForAll, all, &list, &drained_);
  if (waitForAll) {
    Log("LOGALLOC: %s: Done with draining\n", text.text);
  }
  if (all) {
    Log("LOGALLOC: %s: Succeeded Retrieving reservations\n", text.text);
  }
  TSK_ReturnStatus status = TSK_OK;
  // After a failure the runs are not put back in the lists. Those not yet released keep their undo
  // records, which SignalRecovered works from.
  if (!list.empty() && server_ != nullptr) {
    std::vector<ResID> ids;
    for (const Reservation& r : list) {
      ids.push_back(r.id);
    }
    status = server_->Release(client_, ids);
    if (status != TSK_OK) {
      Log("LOGALLOC: %s: Writeback failed: %s\n", text.text, TSK_ReturnStatusToString(status));
    }
  }
  // Wakes callers held up by the limit or by lack of space, now that runs are gone and blocks are
  // free, and lets them notice a drain.
  mutex_.Lock();
  cond_.Broadcast(&mutex_);
  mutex_.Unlock();
  return status;
}

}  // namespace KOLMLogicalAllocNS
