/*
 * Reads and changes the volume and snapshot catalogue on behalf of one session. Reads go through
 * VolSnapGet or VolSnapScan, which stack the session's private cache, the shared cache and the
 * tree, so a session sees its own uncommitted records. Record changes are written only to the
 * private cache and reach the shared one through the commit. VolSnapView supplies the shared cache
 * and store that belong together, and the counter, state and quota methods of the session work
 * through it. Creating a volume also takes a process-wide lock per catalogue and UUID, held until
 * ReleaseVolumeCreations.
 */
#include "kolm/logical/vol_snap_view.h"

#include <cstring>
#include <set>
#include <utility>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/logical_context.h"
#include "kolm/logical/obj_id.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_ranges.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/mutex.h"

using SnapInfo = KOLMVolSnapTreeValSnapInfo;
using VolInfo = KOLMVolSnapTreeValVolInfo;

namespace {

// Volumes being created, per catalogue (the shared VolSnap cache names it):
// a creator holds its volume from the existence check until its session
// ends, so that a second creator finds the first one's record.
struct CreationLocks {
  KOLMMutex mtx;
  KOLMCond cond;
  // A key is in the set exactly while one session holds that volume; the same UUID in two
  // catalogues gives two independent keys.
  std::set<std::pair<const void*, ZARNUUID>> held;
};

CreationLocks& Creations() {
  // Allocated once and never deleted, so the locks stay usable while other static objects are
  // destroyed at exit.
  static CreationLocks* locks = new CreationLocks();
  return *locks;
}

uint64_t Seconds(const KOLMTimeStamp& t) {
  // The high half is widened before the shift, or its bits would be lost: secHigh 1 and secLow 5
  // give 4294967301.
  return static_cast<uint64_t>(t.secHigh) << 32 | t.secLow;
}

}  // namespace

namespace KOLMLogical {

void Session::LockVolumeCreation(const void* catalogue, const ZARNUUID& volume) {
  const std::pair<const void*, ZARNUUID> key{catalogue, volume};
  // A session that already holds the volume must return here, because the wait below would be for
  // itself and would never end.
  for (const auto& c : creating) {
    if (c == key) {
      return;
    }
  }
  CreationLocks& locks = Creations();
  locks.mtx.Lock();
  while (locks.held.count(key) != 0) {
    locks.cond.Wait(&locks.mtx);
  }
  locks.held.insert(key);
  locks.mtx.Unlock();
  // Recorded so that ReleaseVolumeCreations can find the key; a key missing from this list would
  // stay locked for good.
  creating.push_back(key);
}

void Session::ReleaseVolumeCreations() {
  if (creating.empty()) {
    return;
  }
  CreationLocks& locks = Creations();
  locks.mtx.Lock();
  for (const auto& c : creating) {
    locks.held.erase(c);
  }
  // Waiters share one condition but wait for different keys, so all are woken and each checks its
  // own; waking a single one could pick a fiber whose volume is still held.
  locks.cond.Broadcast(&locks.mtx);
  locks.mtx.Unlock();
  creating.clear();
}

// ---- Transactions -------------------------------------------------------------

TSK_ReturnStatus Txn::VolSnapGet(const KOLMVolSnapTreeKey& key, KOLMVolSnapTreeVal* val,
                                 KOLMVolSnapExtentCache::ConcurrentCache* shared,
                                 KOLMChunkStore* store) {
  // The store's UUID is part of the cache key. VolSnapView::CacheKey builds keys the same way,
  // which is what lets a lookup find what an insert wrote.
  const KOLMVolSnapCacheNS::Key k{store->GetUUID(), key};
  KOLMVolSnapInterval found;
  const TSK_ReturnStatus status =
      cache.volSnap.StackedLookup(k, shared, store->Tree<KOLMVolSnapTree>(), &found);
  if (status != TSK_OK) {
    return status;
  }
  // A successful lookup can still yield an undefined interval, which stands for the absence of a
  // record, for instance after a delete.
  if (!found.defined()) {
    return TSK_NOT_FOUND;
  }
  // A null val makes this a pure existence test, as VolumeExists and the delete methods use it.
  if (val != nullptr) {
    *val = found.value;
  }
  return TSK_OK;
}

TSK_ReturnStatus Txn::VolSnapScan(const KOLMVolSnapTreeKey& from, const KOLMVolSnapTreeKey& to,
                                  KOLMVolSnapExtentCache::StackedIterator* it,
                                  KOLMVolSnapExtentCache::ConcurrentCache* shared,
                                  KOLMChunkStore* store) {
  return it->Init(&cache.volSnap, shared, store->Tree<KOLMVolSnapTree>(), {store->GetUUID(), from},
                  to);
}

// ---- Snapshot counters, state and quota ---------------------------------------

TSK_ReturnStatus Session::SnapGetCreationTime(const ZARNUUID& volume, uint64_t snapId,
                                              uint64_t* t) {
  SnapInfo info;
  const TSK_ReturnStatus status =
      KOLMVolSnapTreeNS::VolSnapView(this).LookupSnapshot(volume, snapId, &info);
  // On failure the output is left untouched, so the caller must look at the status before using
  // it.
  if (status == TSK_OK) {
    *t = Seconds(info.createTime);
  }
  return status;
}

TSK_ReturnStatus Session::SnapCacheGetCounts(const ZARNUUID& volume, uint64_t snapId,
                                             uint64_t* objects, uint64_t* blocks,
                                             uint64_t* sharedBlocks) {
  SnapInfo info;
  const TSK_ReturnStatus status =
      KOLMVolSnapTreeNS::VolSnapView(this).LookupSnapshot(volume, snapId, &info);
  if (status == TSK_OK) {
    *objects = static_cast<uint64_t>(info.numObjs);
    *blocks = static_cast<uint64_t>(info.numBlks);
    *sharedBlocks = info.sharedBlks;
  }
  return status;
}

// Sends changes rather than totals: the record read here is rewritten with the deltas in its
// counter fields and aggregated into the private cache. With 100 blocks stored and a delta of 8,
// the record carries 8 while quotaBlocks becomes 108. A negative delta is stored as its two's
// complement bits. The object id is written only when allocate is set.
TSK_ReturnStatus Session::SnapCacheUpdateCounts(const ZARNUUID& volume, uint64_t snapId,
                                                int64_t objectDelta, int64_t blockDelta,
                                                bool allocate, uint64_t* objId) {
  KOLMVolSnapTreeNS::VolSnapView view(this);
  const KOLMVolSnapTreeKey key = KOLMVolSnapTreeNS::SnapshotKey(volume, snapId);
  KOLMVolSnapTreeVal rec;
  TSK_ReturnStatus status = view.Get(key, &rec);
  if (status != TSK_OK) {
    return status;
  }
  // Checked before any field is touched, because the offsets used below are meaningful only in a
  // snapshot record.
  if (rec.kind() != KOLMVolSnapTreeVal::kKindSnapshot) {
    return KOLMTreeRcrdCorrupt;
  }
  if (allocate) {
    status = log->AllocObjId(volume, snapId, objId);
    if (status == TSK_NOT_FOUND) {
      // A snapshot this session made and has not committed: only its own
      // record exists, and nobody else sees it, so the id comes from there.
      const uint64_t next =
          KOLMLogical::KOLMObjIdFor(KOLMLoadLE64(rec.bytes + SnapInfo::kNextObjIdOffset));
      // Storing next + 1 in the record makes the following allocation in this session return a
      // different id.
      KOLMStoreLE64(rec.bytes + SnapInfo::kNextObjIdOffset, next + 1);
      *objId = next;
      status = TSK_OK;
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  // Has to be read before the block field is overwritten with the delta further down.
  const int64_t numBlks = static_cast<int64_t>(KOLMLoadLE64(rec.bytes + SnapInfo::kNumBlksOffset));
  // Only growth sets the figure for the quota check; freeing blocks leaves an earlier one in
  // place.
  if (blockDelta > 0) {
    quotaBlocks = static_cast<uint64_t>(numBlks) + static_cast<uint64_t>(blockDelta);
  }
  KOLMStoreLE64(rec.bytes + SnapInfo::kNumObjsOffset, static_cast<uint64_t>(objectDelta));
  KOLMStoreLE64(rec.bytes + SnapInfo::kNumBlksOffset, static_cast<uint64_t>(blockDelta));
  KOLMStoreLE64(rec.bytes + SnapInfo::kSharedBlksOffset, 0);
  return cache.volSnap.AggregateInsert(view.CacheKey(key), KOLMVolSnapInterval::Defined(key, rec),
                                       view.tree());
}

namespace {

// Writes the snapshot's record with `change` made to its bytes through the
// session's cache: its counters are sent as 0, so that the session's own
// counter changes and the stored ones stay.
template <typename Change>
TSK_ReturnStatus ChangeSnapRecord(Session* session, const ZARNUUID& volume, uint64_t snapId,
                                  Change&& change) {
  KOLMVolSnapTreeNS::VolSnapView view(session);
  const KOLMVolSnapTreeKey key = KOLMVolSnapTreeNS::SnapshotKey(volume, snapId);
  KOLMVolSnapTreeVal rec;
  const TSK_ReturnStatus status = view.Get(key, &rec);
  if (status != TSK_OK) {
    return status;
  }
  if (rec.kind() != KOLMVolSnapTreeVal::kKindSnapshot) {
    return KOLMTreeRcrdCorrupt;
  }
  // Runs before the counters are zeroed, so whatever a change does to those three fields is
  // discarded.
  change(rec.bytes);
  for (size_t off :
       {SnapInfo::kNumBlksOffset, SnapInfo::kNumObjsOffset, SnapInfo::kSharedBlksOffset}) {
    KOLMStoreLE64(rec.bytes + off, 0);
  }
  return session->cache.volSnap.AggregateInsert(
      view.CacheKey(key), KOLMVolSnapInterval::Defined(key, rec), view.tree());
}

}  // namespace

TSK_ReturnStatus Session::SnapCacheSetState(const ZARNUUID& volume, uint64_t snapId,
                                            uint8_t state) {
  return ChangeSnapRecord(this, volume, snapId, [&](uint8_t* b) {
    uint8_t& s = b[SnapInfo::kStateOffset];
    // Replaces the low four bits and keeps the high four: 0x53 with state 0x12 becomes 0x52.
    s = static_cast<uint8_t>((s & 0xf0) | (state & 0x0f));
  });
}

TSK_ReturnStatus Session::SnapCacheSetDeleteReached(const ZARNUUID& volume, uint64_t snapId,
                                                    uint64_t word0, uint64_t word1) {
  return ChangeSnapRecord(this, volume, snapId, [&](uint8_t* b) {
    // The two words lie next to each other, 16 bytes in all, each stored little-endian.
    KOLMStoreLE64(b + SnapInfo::kDeleteReachedOffset, word0);
    KOLMStoreLE64(b + SnapInfo::kDeleteReachedOffset + 8, word1);
  });
}

TSK_ReturnStatus Session::GetQuota(const ZARNUUID& volume, uint64_t* quota) {
  KOLMVolSnapTreeVal rec;
  const TSK_ReturnStatus status =
      KOLMVolSnapTreeNS::VolSnapView(this).Get(KOLMVolSnapTreeNS::VolumeKey(volume), &rec);
  if (status == TSK_OK) {
    *quota = KOLMLoadLE64(rec.bytes + VolInfo::kQuotaOffset);
  }
  return status;
}

// Works as read, modify and write of the whole volume record, so its other fields keep the values
// this session sees. A volume that does not exist gives TSK_NOT_FOUND and nothing is written.
TSK_ReturnStatus Session::SetQuota(const ZARNUUID& volume, uint64_t quota) {
  KOLMVolSnapTreeNS::VolSnapView view(this);
  const KOLMVolSnapTreeKey key = KOLMVolSnapTreeNS::VolumeKey(volume);
  KOLMVolSnapTreeVal rec;
  const TSK_ReturnStatus status = view.Get(key, &rec);
  if (status != TSK_OK) {
    return status;
  }
  const uint8_t* u = reinterpret_cast<const uint8_t*>(volume.words);
  // Logged before the new value is stored, since the old quota is taken from the same bytes.
  Log("LOGSESSION: %s: setquota for "
      "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%"
      "02hhx%02hhx: %lu -> %lu\n",
      LogName(), u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12],
      u[13], u[14], u[15],
      static_cast<unsigned long>(KOLMLoadLE64(rec.bytes + VolInfo::kQuotaOffset)),
      static_cast<unsigned long>(quota));
  KOLMStoreLE64(rec.bytes + VolInfo::kQuotaOffset, quota);
  // A plain insert and not an aggregate: the quota is an absolute value, not a delta to add up.
  return cache.volSnap.Insert(view.CacheKey(key), rec, view.tree());
}

}  // namespace KOLMLogical

namespace KOLMVolSnapTreeNS {

// ---- Iterators ------------------------------------------------------------------

TSK_ReturnStatus VolumeIterator::Advance() {
  // Always moves at least one step, then passes over snapshot records until it meets a volume
  // record or the end. Reaching the end is TSK_OK with AtEnd() true, so callers have to test both.
  // The cost of one call grows with the number of snapshots of the volume being left.
  TSK_ReturnStatus status = AdvanceThroughUndefined();
  while (status == TSK_OK && !AtEnd()) {
    const KOLMVolSnapInterval& cur = Current();
    if (!cur.defined()) {
      return TSK_NOT_FOUND;
    }
    if (!cur.start.snapshot()) {
      return TSK_OK;
    }
    status = AdvanceThroughUndefined();
  }
  return status;
}

// ---- The view -------------------------------------------------------------------

VolSnapView::VolSnapView(KOLMLogical::Session* session)
    : session_(session),
      shared_(&session->log->shared().volSnap),
      store_(session->log->MetaStore()) {}

// For callers that name the cache and store themselves instead of taking them from the session's
// log. The view keeps bare pointers, so all three objects must outlive it, and the cache and store
// must belong to the same catalogue.
VolSnapView::VolSnapView(KOLMLogical::Session* session,
                         KOLMVolSnapExtentCache::ConcurrentCache* shared, KOLMChunkStore* store)
    : session_(session), shared_(shared), store_(store) {}

KOLMVolSnapTree* VolSnapView::tree() const { return store_->Tree<KOLMVolSnapTree>(); }

KOLMVolSnapCacheNS::Key VolSnapView::CacheKey(const KOLMVolSnapTreeKey& key) const {
  return {store_->GetUUID(), key};
}

TSK_ReturnStatus VolSnapView::Get(const KOLMVolSnapTreeKey& key, KOLMVolSnapTreeVal* val) {
  return session_->VolSnapGet(key, val, shared_, store_);
}

TSK_ReturnStatus VolSnapView::LookupVolume(const ZARNUUID& volume, VolInfo* info) {
  KOLMVolSnapTreeVal rec;
  const TSK_ReturnStatus status = Get(VolumeKey(volume), &rec);
  // With a null info the caller learns only whether the record exists; it is not decoded.
  if (status != TSK_OK || info == nullptr) {
    return status;
  }
  return VolInfo::Decode(rec, info);
}

TSK_ReturnStatus VolSnapView::LookupSnapshot(const ZARNUUID& volume, uint64_t snapId,
                                             SnapInfo* info) {
  KOLMVolSnapTreeVal rec;
  const TSK_ReturnStatus status = Get(SnapshotKey(volume, snapId), &rec);
  if (status != TSK_OK || info == nullptr) {
    return status;
  }
  return SnapInfo::Decode(rec, info);
}

// Turns TSK_NOT_FOUND into a successful answer of false. Any other failure is passed on and leaves
// *exists unset, so it cannot be mistaken for an absent volume.
TSK_ReturnStatus VolSnapView::VolumeExists(const ZARNUUID& volume, bool* exists) {
  const TSK_ReturnStatus status = Get(VolumeKey(volume), nullptr);
  if (status == TSK_OK) {
    *exists = true;
  } else if (status == TSK_NOT_FOUND) {
    *exists = false;
    return TSK_OK;
  }
  return status;
}

TSK_ReturnStatus VolSnapView::IsVolumeEmpty(const ZARNUUID& volume, bool* empty) {
  SnapIterator it;
  // The range starts behind the volume's own record, so that record does not make the volume look
  // occupied.
  const TSK_ReturnStatus status = ScanSnapshots(volume, &it);
  if (status == TSK_OK) {
    *empty = it.AtEnd();
  }
  return status;
}

TSK_ReturnStatus VolSnapView::UpdateVolume(const VolInfo& info, bool mustNotExist) {
  const KOLMVolSnapTreeKey key = VolumeKey(info.uuid);
  if (mustNotExist) {
    // Must come before the existence check: otherwise two sessions could both see no record and
    // both create the volume. The lock stays held on every return from here, TSK_EXISTS included,
    // until the session releases its creations.
    session_->LockVolumeCreation(shared_, info.uuid);
    const TSK_ReturnStatus status = Get(key, nullptr);
    if (status == TSK_OK) {
      return TSK_EXISTS;
    }
    if (status != TSK_NOT_FOUND) {
      return status;
    }
  }
  KOLMVolSnapTreeVal rec;
  const TSK_ReturnStatus status = info.Encode(&rec);
  if (status != TSK_OK) {
    return status;
  }
  // Without mustNotExist the record is written with no lookup first, whether or not the volume
  // exists.
  return session_->cache.volSnap.Insert(CacheKey(key), rec, tree());
}

TSK_ReturnStatus VolSnapView::UpdateSnapshot(const SnapInfo& info, bool mustNotExist) {
  bool exists = false;
  // A snapshot is accepted only under an existing volume; the lookup also sees a volume created
  // earlier in this same session.
  TSK_ReturnStatus status = VolumeExists(info.volUUID, &exists);
  if (status != TSK_OK) {
    return status;
  }
  if (!exists) {
    return TSK_NOT_FOUND;
  }
  if (info.snapshotId > KOLMVolSnapTreeKey::kMaxSnapId) {
    return TSK_BAD_PARAM;
  }
  const KOLMVolSnapTreeKey key = SnapshotKey(info.volUUID, info.snapshotId);
  if (mustNotExist) {
    // Only TSK_NOT_FOUND lets the insert go ahead; a failed lookup proves nothing about the record
    // and is returned.
    status = Get(key, nullptr);
    if (status == TSK_OK) {
      return TSK_EXISTS;
    }
    if (status != TSK_NOT_FOUND) {
      return status;
    }
  }
  KOLMVolSnapTreeVal rec;
  status = info.Encode(&rec);
  if (status != TSK_OK) {
    return status;
  }
  return session_->cache.volSnap.Insert(CacheKey(key), rec, tree());
}

// Only fills in the struct; nothing is stored until UpdateVolume is called with it. Both strings
// are cut at their first zero byte or at one less than their size constant, so a name of exactly
// KOLMVolSnapNameSize characters loses its last one.
void VolSnapView::InitVolume(VolInfo* info, const ZARNUUID& volume, const std::string& name,
                             uint32_t backendType, const std::string& backendConfig) {
  KOLMTimeStamp now;
  KOLMGetTime(&now);
  *info = VolInfo::New(
      volume, now, name.substr(0, strnlen(name.c_str(), KOLMVolSnapNameSize - 1)), backendType,
      backendConfig.substr(0, strnlen(backendConfig.c_str(), KOLMVolSnapBackendConfigSize - 1)));
}

// Stamps the current time and fills the struct only; UpdateSnapshot is what puts the record into
// the session's cache.
void VolSnapView::InitSnapshot(SnapInfo* info, const ZARNUUID& volume, uint64_t snapId,
                               uint64_t fsTreeAddr) {
  KOLMTimeStamp now;
  KOLMGetTime(&now);
  *info = SnapInfo::New(volume, snapId, fsTreeAddr, now);
}

TSK_ReturnStatus VolSnapView::DeleteVolume(const ZARNUUID& volume) {
  KOLMVolSnapTreeKey start, end;
  TSK_ReturnStatus status = VolumeRange(volume, &start, &end);
  if (status != TSK_OK) {
    return status;
  }
  // The start of the range is the volume's own key, so this reports TSK_NOT_FOUND for an absent
  // volume, which would otherwise pass the emptiness check below.
  status = Get(start, nullptr);
  if (status != TSK_OK) {
    return status;
  }
  bool empty = false;
  status = IsVolumeEmpty(volume, &empty);
  if (status != TSK_OK) {
    return status;
  }
  if (!empty) {
    return TSK_NOT_EMPTY;
  }
  // The range also spans the volume's snapshot keys; the check above has just found no snapshot
  // there.
  return session_->cache.volSnap.Delete(CacheKey(start), end, tree());
}

TSK_ReturnStatus VolSnapView::DeleteSnapshot(const ZARNUUID& volume, uint64_t snapId) {
  KOLMVolSnapTreeKey start, end;
  // The range holds a single id: for snapshot 7 it runs from key 7 up to but not including key 8.
  TSK_ReturnStatus status = SnapshotRange(volume, snapId, &start, &end);
  if (status != TSK_OK) {
    return status;
  }
  // Makes deleting an absent snapshot fail with TSK_NOT_FOUND instead of entering a needless
  // deletion in the cache.
  status = Get(start, nullptr);
  if (status != TSK_OK) {
    return status;
  }
  return session_->cache.volSnap.Delete(CacheKey(start), end, tree());
}

TSK_ReturnStatus VolSnapView::ScanVolumes(VolumeIterator* it) {
  KOLMVolSnapTreeKey last;
  // Bytes of 0xff give an upper bound that no single volume limits. Snapshot records lie in the
  // range too and are skipped by VolumeIterator::Advance.
  memset(last.bytes, 0xff, sizeof last.bytes);
  return session_->VolSnapScan(KOLMVolSnapTreeKey{}, last, it, shared_, store_);
}

TSK_ReturnStatus VolSnapView::ScanSnapshots(const ZARNUUID& volume, SnapIterator* it) {
  KOLMVolSnapTreeKey start, end;
  // Limits the scan to one volume, so the iterator needs no check of the UUID as it moves.
  const TSK_ReturnStatus status = SnapshotsRange(volume, &start, &end);
  if (status != TSK_OK) {
    return status;
  }
  return session_->VolSnapScan(start, end, it, shared_, store_);
}

}  // namespace KOLMVolSnapTreeNS
