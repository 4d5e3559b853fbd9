#include "kolm/fs/attr.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_data.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/sip_hash.h"
#include "kolm/storage/backend.h"

namespace {

using S = KOLMFileSysTreeValStat;

std::atomic<KOLMSetAttrPassHook> gPassHook{nullptr};

// A device number as stored (major << 20 | minor, as TMKNOD makes it) in
// the form 9P2000.L clients decode: the C library's makedev(), 12 bits of
// major and 20 of minor split around each other.
uint64_t KOLMWireDevice(uint64_t stored) {
  const uint64_t major = stored >> 20;
  const uint64_t minor = stored & 0xfffff;
  return (minor & 0xff) | ((major & 0xfff) << 8) | ((minor & ~uint64_t{0xff}) << 12) |
         ((major & ~uint64_t{0xfff}) << 32);
}

// Sizes and offsets a file may have.
constexpr uint64_t kMaxFileSize = uint64_t{INT64_MAX};
// A session's reservation for one access-count record.
constexpr uint64_t kBytesPerAccessCount = 1024;
// Bytes of zeros an embedded file grows by at most.
const uint8_t kZeros[KOLMDefaultEmbeddingThreshold] = {};

uint64_t Load64(const KOLMFileSysTreeVal* v, size_t off) { return KOLMLoadLE64(v->bytes + off); }
void Store64(KOLMFileSysTreeVal* v, size_t off, uint64_t x) { KOLMStoreLE64(v->bytes + off, x); }
uint32_t Load32(const KOLMFileSysTreeVal* v, size_t off) { return KOLMLoadLE32(v->bytes + off); }
void Store32(KOLMFileSysTreeVal* v, size_t off, uint32_t x) { KOLMStoreLE32(v->bytes + off, x); }
void StoreTime(KOLMFileSysTreeVal* v, size_t off, const KOLMTimeStamp& t) {
  KOLMEncodeTimeStamp(t, v->bytes + off);
}

uint32_t BlkShift(const KOLMFSContext* server) {
  return static_cast<uint32_t>(server->param_.dataBlkShift);
}
uint64_t MaxExtentsPerCall(const KOLMFSContext* server) {
  return std::max<uint64_t>(1, server->param_.maxNumExtentsToUnmap);
}

KOLMFileSysTreeKey AccessCountKey(uint64_t objId) {
  return KOLMFileSysTreeKey::Make(KOLM_ACCESS_COUNT_OBJ_ID, KEY_ACCESS_COUNT, objId);
}

// The fs context of the server a session was begun on; null without one.
KOLMFSContext* ContextOf(KOLMLogical::Session* session) {
  if (session->beganLog == nullptr || session->beganLog->server() == nullptr) {
    return nullptr;
  }
  return KOLMFSContext::Of(session->beganLog->server());
}

void WarnGetAttr(KOLMLogical::Session* session, uint64_t objId, TSK_ReturnStatus status) {
  uint8_t u[16];
  std::memcpy(u, session->curVolume.words, sizeof u);
  Warning(
      "FS: %s:%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%"
      "02hhx%02hhx%02hhx~%lu: GetAttr: objId: 0x%lx: %s\n",
      session->LogName(), u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11],
      u[12], u[13], u[14], u[15], session->curSnapId, objId, TSK_ReturnStatusToString(status));
}

// Frees at most the per-call limit of the extents wholly past the size in
// `copy`; *more when others remain. *freed grows by the blocks freed.
TSK_ReturnStatus FreePastSize(KOLMFSContext* server, KOLMLogical::Session* session,
                              uint64_t objId, KOLMFileSysTreeVal* copy, int64_t* freed,
                              bool* more) {
  int64_t delta = 0;
  const TSK_ReturnStatus status = KOLMFreeExtentsPastSize(server, session, objId, copy,
                                                          MaxExtentsPerCall(server), &delta, more);
  *freed -= delta;
  return status;
}

// The new size of one pass. *more when blocks past the size are left for
// another pass; *freed counts the blocks freed less those allocated.
//
// No pass writes a byte that the committed size covers: a cut commits
// the new size with as many whole blocks past it as the limit lets go, later
// passes free the rest, and the old bytes of the last block from the size on
// stay until a growth zeroes them, before its new size commits.
TSK_ReturnStatus ResizePass(KOLMFSContext* server, KOLMLogical::Session* session,
                            KOLMFSNodeCache::Entry* node, KOLMFileSysTreeVal* copy, uint64_t objId,
                            uint64_t newSize, int64_t* freed, bool* more) {
  const uint64_t curSize = Load64(copy, S::kSizeOffset);
  KOLMFileValWrapper wrapper;
  TSK_ReturnStatus status = TSK_OK;
  if (newSize < curSize) {
    status = wrapper.Init(objId, session, curSize, true);
    if (status == TSK_OK && wrapper.embedded) {
      uint8_t kept[KOLMDefaultEmbeddingThreshold] = {};
      const uint64_t n = std::min(newSize, wrapper.length);
      if (n > 0) {
        std::memcpy(kept, wrapper.data, n);
      }
      status = KOLMInsertEmbeddedData(objId, session, kept, newSize);
    }
    if (status != TSK_OK) {
      return status;
    }
    Store64(copy, S::kSizeOffset, newSize);
    return FreePastSize(server, session, objId, copy, freed, more);
  }
  // Blocks a truncation broken off between its passes left past the end go
  // first: a growth must never show them.
  status = FreePastSize(server, session, objId, copy, freed, more);
  if (status != TSK_OK || *more || newSize == curSize) {
    return status;
  }
  status = wrapper.Init(objId, session, curSize, true);
  if (status != TSK_OK) {
    return status;
  }
  int64_t delta = 0;
  if (wrapper.embedded && newSize < KOLMDefaultEmbeddingThreshold) {
    KOLMFileIOInfo io;
    io.offset = curSize;
    io.length = newSize - curSize;
    io.buffer = const_cast<uint8_t*>(kZeros);
    status = KOLMWriteEmbeddedData(objId, session, &wrapper, &io);
  } else if (wrapper.embedded) {
    // The embedded bytes move to blocks; the rest is a hole.
    uint8_t none = 0;
    KOLMFileIOInfo io;
    io.offset = curSize;
    io.length = 0;
    io.buffer = &none;
    status = KOLMUnembedAndWrite(server, objId, &wrapper, session, &io, 0, false, &delta);
    Store64(copy, S::kBlocksOffset, Load64(copy, S::kBlocksOffset) + static_cast<uint64_t>(delta));
  } else {
    // The new part is a hole, but for the rest of the last block, which may
    // hold what a cut left there.
    status = KOLMZeroPastSize(server, session, node, newSize, &delta);
  }
  *freed -= delta;
  if (status == TSK_OK) {
    Store64(copy, S::kSizeOffset, newSize);
  }
  return status;
}

// One work session of KOLMSetAttr. *more when another pass is needed.
TSK_ReturnStatus SetAttrPass(KOLMFSContext* server, KOLMLogical::Session* session,
                             const ZARNUUID& volume, uint64_t objId, const P9ObjectAttr& attr,
                             uint32_t mask, bool truncateOnly, bool firstPass, bool* more) {
  KOLMFSNodeCache::Entry* node = nullptr;
  KOLMFileSysTreeVal* copy = nullptr;
  TSK_ReturnStatus status = KOLMHoldNode(session, objId, true, &node, &copy);
  if (status != TSK_OK) {
    return status;
  }
  if (truncateOnly && Load64(copy, S::kNlinkOffset) >= 2) {
    return TSK_BUSY;
  }
  P9ObjectAttr cur{};
  KOLMObjType type = KOLM_OBJ_FILE;
  status = KOLMGetAttr(server, session, objId, &cur, &type, nullptr, true);
  if (status != TSK_OK) {
    Log("FS: %s: failed to get attribute: %s\n", server->GetName(),
        TSK_ReturnStatusToString(status));
    return status;
  }
  const bool sizing = (mask & KOLM_SETATTR_SIZE) != 0;
  if (sizing && type == KOLM_OBJ_DIR) {
    return TSK_IS_A_DIRECTORY;
  }
  if (sizing && (type == KOLM_OBJ_SYMLINK || type == KOLM_OBJ_DEVNODE)) {
    return TSK_BAD_PARAM;
  }

  int64_t freed = 0;
  const uint64_t sizeBefore = Load64(copy, S::kSizeOffset);
  if (sizing) {
    status = ResizePass(server, session, node, copy, objId, attr.size, &freed, more);
    if (status != TSK_OK) {
      return status;
    }
  }

  KOLMTimeStamp now;
  KOLMGetTime(&now);
  // As truncate(2): a size that changes (in whichever pass it does) is a
  // change of the data and of the status; one that stays is none.
  if (!truncateOnly && Load64(copy, S::kSizeOffset) != sizeBefore) {
    if ((mask & KOLM_SETATTR_MTIME) == 0) {
      StoreTime(copy, S::kMtimeOffset, now);
    }
    StoreTime(copy, S::kCtimeOffset, now);
  }
  if (!truncateOnly && firstPass) {
    // As chmod(2) and chown(2): a new mode or owner is a change of the status.
    if ((mask & (KOLM_SETATTR_MODE | KOLM_SETATTR_UID | KOLM_SETATTR_GID)) != 0) {
      StoreTime(copy, S::kCtimeOffset, now);
    }
    if ((mask & KOLM_SETATTR_MODE) != 0) {
      Store32(copy, S::kModeOffset, (Load32(copy, S::kModeOffset) & 0xf000) | (attr.mode & 0x0fff));
    }
    if ((mask & KOLM_SETATTR_UID) != 0) {
      Store32(copy, S::kUidOffset, attr.uid);
    }
    if ((mask & KOLM_SETATTR_GID) != 0) {
      Store32(copy, S::kGidOffset, attr.gid);
    }
    if ((mask & KOLM_SETATTR_ATIME) != 0) {
      StoreTime(copy, S::kAtimeOffset,
                (mask & KOLM_SETATTR_ATIME_SET) != 0
                    ? KOLMMakeTimeStamp(attr.atime_sec, static_cast<uint32_t>(attr.atime_nsec))
                    : now);
    }
    if ((mask & KOLM_SETATTR_MTIME) != 0) {
      StoreTime(copy, S::kMtimeOffset,
                (mask & KOLM_SETATTR_MTIME_SET) != 0
                    ? KOLMMakeTimeStamp(attr.mtime_sec, static_cast<uint32_t>(attr.mtime_nsec))
                    : now);
    }
    if ((mask & KOLM_SETATTR_CTIME) != 0) {
      StoreTime(copy, S::kCtimeOffset, now);
    }
  }
  if (freed != 0) {
    status = KOLMUpdateSuperBlock(server, volume, 0, session, 0, -freed);
  }
  return status;
}

// Adds the counts to the file's stored ones in the session.
TSK_ReturnStatus StoreAccessCount(KOLMLogical::Session* session, uint64_t objId,
                                  const KOLMAccessCount& count) {
  KOLMFileSysTreeValAccessCount stored;
  KOLMFileSysTreeVal val;
  TSK_ReturnStatus status = session->FSLookup(AccessCountKey(objId), &val);
  if (status == TSK_OK) {
    status = KOLMFileSysTreeValAccessCount::Decode(val.bytes, KOLMFileSysTreeValAccessCount::kSize,
                                                   &stored);
  } else if (status == TSK_NOT_FOUND) {
    status = TSK_OK;
  }
  if (status != TSK_OK) {
    return status;
  }
  stored.readcount += count.reads;
  stored.writecount += count.writes;
  KOLMFileSysTreeVal out;
  stored.Encode(out.bytes);
  return session->FSInsertRange(AccessCountKey(objId), out);
}

void AddTo(KOLMFSContext::AccessCountMap* map, uint64_t objId, const KOLMAccessCount& count) {
  KOLMAccessCount& into = (*map)[objId];
  into.reads += count.reads;
  into.writes += count.writes;
}

}  // namespace

void KOLMSetSetAttrPassHook(KOLMSetAttrPassHook fn) {
  gPassHook.store(fn, std::memory_order_release);
}

TSK_ReturnStatus KOLMGetAttr(KOLMFSContext* server, KOLMLogical::Session* session, uint64_t objId,
                             P9ObjectAttr* attr, KOLMObjType* type, uint64_t* inode,
                             bool exclusive) {
  KOLMFSNodeCache::Entry* node = nullptr;
  KOLMFileSysTreeVal* copy = nullptr;
  TSK_ReturnStatus status = KOLMHoldNode(session, objId, exclusive, &node, &copy);
  S stat;
  if (status == TSK_OK) {
    status = S::Decode(copy->bytes, S::kSize, &stat);
  }
  if (status != TSK_OK) {
    WarnGetAttr(session, objId, status);
    return status;
  }
  if (attr != nullptr) {
    *attr = P9ObjectAttr{};
    attr->mode = stat.mode;
    attr->uid = stat.uid;
    attr->gid = stat.gid;
    attr->nlink = stat.nlink;
    if (stat.type == KOLM_OBJ_DIR) {
      // POSIX counts a directory's own entry, its "." and each subdirectory's
      // ".." (dev holds the subdirectories). The snapshot directory lists
      // snapshots that are no entries of it: 1 tells tools its count is
      // unknown.
      attr->nlink = objId == KOLM_SNAPSHOT_DIR_OBJ_ID ? 1 : 2 + stat.dev;
    } else if (stat.nlink > 0 && (stat.statFlags & S::kUnlinked) != 0) {
      // The entry in "unlinked" is no name: a file open after its last
      // unlink has none.
      attr->nlink = stat.nlink - 1;
    }
    attr->rdev = KOLMWireDevice(stat.rdev);
    attr->size = objId == KOLM_NEXT_SNAP_ID_OBJ_ID ? KOLM_NEXT_SNAP_ID_SIZE : stat.size;
    attr->blksize = stat.blksize;
    // 512-byte units.
    attr->blocks = stat.blocks << (BlkShift(server) - 9);
    attr->atime_sec = KOLMTimeStampSeconds(stat.atime);
    attr->atime_nsec = stat.atime.nsec;
    attr->mtime_sec = KOLMTimeStampSeconds(stat.mtime);
    attr->mtime_nsec = stat.mtime.nsec;
    attr->ctime_sec = KOLMTimeStampSeconds(stat.ctime);
    attr->ctime_nsec = stat.ctime.nsec;
    attr->btime_sec = KOLMTimeStampSeconds(stat.btime);
    attr->btime_nsec = stat.btime.nsec;
    attr->gen = stat.gen;
  }
  if (type != nullptr) {
    *type = static_cast<KOLMObjType>(stat.type);
  }
  if (inode != nullptr) {
    *inode = KOLMComputeInode(session, objId);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMSetAttr(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                             uint64_t objId, const P9ObjectAttr& attr, uint32_t mask,
                             bool truncateOnly) {
  if (snapId != 0) {
    return TSK_NO_PERMISSION;
  }
  const bool sizing = (mask & KOLM_SETATTR_SIZE) != 0;
  if (sizing && attr.size > kMaxFileSize) {
    return TSK_BAD_PARAM;
  }

  // Sizing session: the reservation of the work sessions.
  uint64_t reservation = KOLMLogical::KOLMCalcTupleCacheForBlocks(1, server);
  {
    KOLMLogical::Session session;
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, 0, &session, 0);
    KOLMFSNodeCache::Entry* node = nullptr;
    KOLMFileSysTreeVal* copy = nullptr;
    if (status == TSK_OK) {
      status = KOLMHoldNode(&session, objId, false, &node, &copy);
    }
    if (status == TSK_OK && sizing) {
      const uint64_t curSize = Load64(copy, S::kSizeOffset);
      const uint64_t blkSize = uint64_t{1} << BlkShift(server);
      if (attr.size < curSize) {
        const uint64_t gap = curSize - attr.size;
        reservation = KOLMLogical::KOLMCalcTupleCacheForBlocks(
            (gap + blkSize - 1) / blkSize * blkSize + 1, server);
      }
      // Blocks a broken-off truncation left past the end are freed first.
      bool left = false;
      status = KOLMHasExtentsPastSize(server, &session, objId, curSize, &left);
      if (status == TSK_OK && left) {
        reservation = KOLMLogical::KOLMCalcTupleCacheForBlocks(MaxExtentsPerCall(server), server);
      }
    }
    status = session.End(status);
    if (status != TSK_OK) {
      return status;
    }
  }

  for (uint32_t pass = 1;; pass++) {
    bool more = false;
    KOLMLogical::Session session;
    TSK_ReturnStatus status =
        KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, 0, &session, reservation);
    if (status == TSK_OK) {
      status =
          SetAttrPass(server, &session, volume, objId, attr, mask, truncateOnly, pass == 1, &more);
    }
    status = session.End(status);
    if (status != TSK_OK || !more) {
      return status;
    }
    const KOLMSetAttrPassHook hook = gPassHook.load(std::memory_order_acquire);
    if (hook != nullptr && !hook(pass)) {
      return TSK_LIMIT_EXCEEDED;
    }
  }
}

TSK_ReturnStatus KOLMStatFS(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                            bool for9P, P9FSAttr* out) {
  *out = P9FSAttr{};
  const uint64_t bsize = uint64_t{1} << BlkShift(server);
  out->type = for9P ? KOLM_STATFS_TYPE_9P : KOLM_STATFS_TYPE_INTERNAL;
  out->bsize = static_cast<uint32_t>(bsize);

  KOLMLogical::Session session;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &session, 0);
  uint64_t objects = 0;
  uint64_t used = 0;
  uint64_t sharedBlks = 0;
  uint64_t freeBytes = 0;
  uint64_t quota = 0;
  if (status == TSK_OK) {
    status = session.SnapCacheGetCounts(volume, snapId, &objects, &used, &sharedBlks);
  }
  if (status == TSK_OK) {
    status = server->GetBackend() == nullptr ? TSK_INVALID_STATE
                                             : server->GetBackend()->GetFreeSpaceBytes(&freeBytes);
  }
  if (status == TSK_OK) {
    status = session.GetQuota(volume, &quota);
  }
  if (status != TSK_OK) {
    return session.End(status);
  }
  if (static_cast<int64_t>(used) < 0) {
    Warning("FS: %s: StatFS: negative used block count %ld, free bytes %lu, quota %lu\n",
            server->GetName(), static_cast<int64_t>(used), freeBytes, quota);
    used = 0;
  }

  const unsigned __int128 usedBytes = static_cast<unsigned __int128>(used) * bsize;
  if (quota != 0 && usedBytes >= quota) {
    out->bfree = 0;
    out->bavail = 0;
    out->blocks = used;
    out->ffree = 0;
  } else {
    uint64_t free = freeBytes;
    if (quota != 0) {
      free = std::min<uint64_t>(free, quota - static_cast<uint64_t>(usedBytes));
    }
    out->ffree = free / KOLM_STATFS_BYTES_PER_FILE;
    out->bfree = free / bsize;
    out->blocks = used + out->bfree;
    const uint64_t reserve = server->param_.reservedSpaceForPrivUser / bsize;
    out->bavail = reserve < out->bfree ? out->bfree - reserve : 0;
  }
  out->files = out->ffree + objects;
  const ZARNUUID uuid = server->GetUUID();
  out->fsid = SipHash_Calc(uuid.words, sizeof uuid.words);
  out->namelen = KOLM_STATFS_NAMELEN;
  return session.End(TSK_OK);
}

TSK_ReturnStatus KOLMPersistAccessCount(KOLMFSContext* server, const ZARNUUID& volume) {
  KOLMFSContext::AccessCountMap taken;
  if (!server->TakePendingAccessCounts(volume, &taken)) {
    return TSK_OK;  // another call is storing them; the counts wait for the next
  }
  // Counts to put back: not stored, or stored by a session that failed.
  KOLMFSContext::AccessCountMap back;
  TSK_ReturnStatus result = TSK_OK;
  auto it = taken.begin();
  while (it != taken.end() && result == TSK_OK) {
    std::vector<std::pair<uint64_t, KOLMAccessCount>> batch;
    while (it != taken.end() && batch.size() < KOLM_ACCESS_COUNTS_PER_SESSION) {
      batch.emplace_back(*it++);
    }
    KOLMLogical::Session session;
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(
        server, volume, 0, &session, kBytesPerAccessCount * batch.size());
    std::vector<size_t> stored;
    for (size_t i = 0; i < batch.size(); i++) {
      const auto& [objId, count] = batch[i];
      if (status != TSK_OK) {
        AddTo(&back, objId, count);
        continue;
      }
      if (server->DeletedSinceTake(volume, objId)) {
        continue;
      }
      // Held shared to the commit: a deleter holds the node exclusive from
      // before its records go to its commit, so it either ran first (the
      // file is gone) or waits for this session.
      KOLMFSNodeCache::Entry* node = nullptr;
      TSK_ReturnStatus s = session.FSTryGetShared(objId, &node);
      if (s == TSK_NOT_FOUND) {
        continue;
      }
      if (s == TSK_WOULD_BLOCK) {
        AddTo(&back, objId, count);
        continue;
      }
      if (s == TSK_OK) {
        s = StoreAccessCount(&session, objId, count);
      }
      if (s != TSK_OK) {
        status = s;
        AddTo(&back, objId, count);
        continue;
      }
      stored.push_back(i);
    }
    status = session.End(status);
    if (status != TSK_OK) {
      for (size_t i : stored) {
        AddTo(&back, batch[i].first, batch[i].second);
      }
      result = status;
    }
  }
  for (; it != taken.end(); ++it) {
    AddTo(&back, it->first, it->second);
  }
  server->RestorePendingAccessCounts(volume, back);
  return result;
}

TSK_ReturnStatus KOLMDeleteAccessCount(KOLMLogical::Session* session, uint64_t objId) {
  KOLMFSContext* server = ContextOf(session);
  if (server != nullptr) {
    server->DropPendingAccessCount(session->curVolume, objId);
  }
  return session->FSDeleteRange(AccessCountKey(objId), AccessCountKey(objId + 1));
}

TSK_ReturnStatus KOLMGetAccessCount(KOLMLogical::Session* session, uint64_t objId, uint64_t* reads,
                                    uint64_t* writes) {
  KOLMFileSysTreeVal val;
  TSK_ReturnStatus status = session->FSLookup(AccessCountKey(objId), &val);
  KOLMFileSysTreeValAccessCount count;
  if (status == TSK_OK) {
    status = KOLMFileSysTreeValAccessCount::Decode(val.bytes, KOLMFileSysTreeValAccessCount::kSize,
                                                   &count);
  }
  if (status == TSK_OK) {
    *reads = count.readcount;
    *writes = count.writecount;
  }
  return status;
}

TSK_ReturnStatus KOLMUpdateFileAVStatus(KOLMLogical::Session* session, uint64_t objId,
                                        KOLMFileAVStatus status) {
  KOLMFileSysTreeValAV av;
  av.fileAVStatus = status;
  KOLMFileSysTreeVal val;
  av.Encode(val.bytes);
  return session->FSInsertRange(KOLMFileSysTreeKey::Make(objId, KEY_AV_METADATA, 0), val);
}

TSK_ReturnStatus KOLMUpdateFileAVStatus(KOLMFSContext* server, const ZARNUUID& volume,
                                        uint64_t snapId, uint64_t objId, KOLMFileAVStatus status) {
  KOLMLogical::Session session;
  TSK_ReturnStatus st =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &session, kBytesPerAccessCount);
  if (st == TSK_OK) {
    st = KOLMUpdateFileAVStatus(&session, objId, status);
  }
  st = session.End(st);
  if (st != TSK_OK) {
    Log("FS: %s: Failed to set anti-virus status of objId: %lu: %s\n", server->GetName(), objId,
        TSK_ReturnStatusToString(st));
  }
  return st;
}

TSK_ReturnStatus KOLMGetFileAVStatus(KOLMLogical::Session* session, uint64_t objId,
                                     KOLMFileAVStatus* status) {
  KOLMFileSysTreeVal val;
  TSK_ReturnStatus st =
      session->FSLookup(KOLMFileSysTreeKey::Make(objId, KEY_AV_METADATA, 0), &val);
  KOLMFileSysTreeValAV av;
  if (st == TSK_OK) {
    st = KOLMFileSysTreeValAV::Decode(val.bytes, KOLMFileSysTreeValAV::kSize, &av);
  }
  if (st == TSK_OK) {
    *status = static_cast<KOLMFileAVStatus>(av.fileAVStatus);
  }
  return st;
}

TSK_ReturnStatus KOLMDeleteFileAVStatus(KOLMLogical::Session* session, uint64_t objId) {
  return session->FSDeleteRange(KOLMFileSysTreeKey::Make(objId, KEY_AV_METADATA, 0),
                                KOLMFileSysTreeKey::Make(objId, KEY_AV_METADATA + 1, 0));
}
