// The import of a clone difference, all or nothing. The archive is checked
// whole before anything changes; its entries then go, 128 to a session, into
// a staging copy of the target (a hidden volume whose live tree is a clone of
// the target's), which must pass the file-system tree check before one last
// session swaps the two trees. The staging volume, holding the old tree by
// then, is deleted like any volume. A stop anywhere leaves the staging
// volume behind, and the next start deletes it: before the swap that undoes
// the import, after it that finishes it.
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store_context.h"
#include "kolm/fs/attr.h"
#include "kolm/fs/file_data.h"
#include "kolm/fs/file_data_internal.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/stat_copy.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/snap_delete_engine.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/vol_locator.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"

namespace {

using KOLMLogical::Session;
using kolmvol::SnapInfo;
using kolmvol::St;
using kolmvol::UUIDBytes;
using kolmvol::VolInfo;
using KOLMVolSnapTreeNS::VolSnapView;
using Key = KOLMFileSysTreeKey;
using Interval = KOLMFileSysInterval;
using Word0 = KOLMFileSysRcrdWord0;
using Stat = KOLMFileSysTreeValStat;

constexpr KOLMLogical::Op kImportOp = KOLMLogical::Op::IMPORT_SNAPSHOT;
constexpr uint64_t kImportSessionBytes = 204800;
constexpr size_t kBatch = 128;
// A staging volume's name: this prefix and the target's UUID. Its record
// also has the part-deleted flag, which nothing else sets.
constexpr const char kStagingPrefix[] = "exo-clone import into ";

// What must not change about the archive file between the sessions that
// read it.
struct ArchiveStamp {
  uint64_t size = 0;
  uint8_t mtime[KOLMTimeStampSize] = {};
  uint8_t ctime[KOLMTimeStampSize] = {};

  static ArchiveStamp Of(const KOLMFileSysTreeVal& stat) {
    ArchiveStamp a;
    a.size = kolm_fs_data::SizeOf(stat);
    memcpy(a.mtime, stat.bytes + Stat::kMtimeOffset, sizeof a.mtime);
    memcpy(a.ctime, stat.bytes + Stat::kCtimeOffset, sizeof a.ctime);
    return a;
  }
  bool operator==(const ArchiveStamp& o) const {
    return size == o.size && memcmp(mtime, o.mtime, sizeof mtime) == 0 &&
           memcmp(ctime, o.ctime, sizeof ctime) == 0;
  }
};

// One piece of an archive extent: where its blocks are.
struct Piece {
  KOLMChunkStore* store = nullptr;
  uint64_t blk = 0;   // in the store
  uint64_t addr = 0;  // as a record stores it
  uint64_t nblks = 0;
};

// The blocks of archive file blocks [first, first + n), in order; false in
// *whole when a hole or an unwritten extent lies in the range.
TSK_ReturnStatus ArchiveBlocks(KOLMVolContext* server, Session* s, uint64_t objId, uint64_t first,
                               uint64_t n, std::vector<Piece>* out, bool* whole) {
  out->clear();
  *whole = false;
  std::vector<KOLMFileSysExt> exts;
  std::vector<uint64_t> addrs;
  TSK_ReturnStatus status =
      KOLMGetFileMappingAddrs(server, s, objId, first, n, KOLM_MAP_ALL, &exts, &addrs);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t end = first + n;
  uint64_t at = first;
  for (size_t i = 0; i < exts.size(); i++) {
    const KOLMFileSysExt& e = exts[i];
    if ((e.lenAndFlags & (KOLM_FSEXT_HOLE | KOLM_FSEXT_UNWRITTEN)) != 0 || e.store == nullptr) {
      return TSK_OK;
    }
    const uint64_t from = std::max(e.fileBlk, at);
    const uint64_t to = std::min(e.fileBlk + e.length(), end);
    if (from != at || to <= from) {
      return TSK_OK;
    }
    const uint64_t skip = from - e.fileBlk;
    out->push_back({e.store, e.blk + skip, addrs[i] + skip, to - from});
    at = to;
  }
  *whole = at == end;
  return TSK_OK;
}

// The records of file blocks [first, first + n) of `objId` in the staging
// tree go. Counted mode: the staging clone took a count of every block of the
// target's tree, and that count goes with the record. Lite mode: a clone
// takes none, the place's one count stays with the target's old tree, and its
// deletion gives it back where the new tree no longer holds the place.
TSK_ReturnStatus FreeRange(KOLMVolContext* server, Session* s, uint64_t objId, uint64_t first,
                           uint64_t n, bool release) {
  for (;;) {
    std::vector<KOLMFileSysExt> exts;
    bool more = false;
    TSK_ReturnStatus status = KOLM_GetFileExt(server, s, objId, first, n, false, 256, &exts, &more);
    if (status != TSK_OK || exts.empty()) {
      return status;
    }
    int64_t delta = 0;
    status = KOLMDeleteFileExtRecords(objId, exts, s, &delta);
    if (status == TSK_OK && release) {
      status = KOLMReleaseFileExtRefs(objId, exts, s, server);
    }
    if (status != TSK_OK || !more) {
      return status;
    }
  }
}

// What a volume record of a staging copy is named.
std::string StagingName(const ZARNUUID& target) {
  return std::string(kStagingPrefix) + KOLMUUIDToString(target);
}

// The staging volume's live tree and record go: its blocks that no other
// tree holds first, batch by batch, then its nodes and records.
TSK_ReturnStatus DropStaging(KOLMVolContext* server, const ZARNUUID& staging) {
  KOLMVolSnapDelete::SnapshotDeleteEngine::Final final;
  final.run = false;
  TSK_ReturnStatus status = KOLMVolSnapDelete::RunSnapshotDeletion(server, staging, 0, final);
  if (status == TSK_OK) {
    Session s;
    status = kolmvol::Begin(server, {kImportOp, kImportSessionBytes}, &s);
    if (status == TSK_OK) {
      status = KOLMVolumeDeleteSnapTree(server, &s, staging, 0);
    }
    if (status == TSK_OK) {
      status = VolSnapView(&s).DeleteVolume(staging);
    }
    status = s.End(status);
  }
  const UUIDBytes u(staging);
  if (status != TSK_OK) {
    Log("KOLMVOL: %s: Failed to delete exo-clone staging volume " KOLM_UUID_FMT ": %s\n",
        server->GetName(), KOLM_UUID_ARGS(u), St(status));
  } else {
    Log("KOLMVOL: %s: Deleted exo-clone staging volume " KOLM_UUID_FMT ".\n", server->GetName(),
        KOLM_UUID_ARGS(u));
  }
  return status;
}

class Importer {
 public:
  Importer(KOLMVolContext* server, const KOLMSnapshotCacheKey& archiveAt, uint64_t objId,
           const KOLMSnapshotCacheKey& target, KOLMRWLock* targetLock)
      : server_(server),
        archiveAt_(archiveAt),
        objId_(objId),
        target_(target),
        targetLock_(targetLock),
        shift_(static_cast<uint32_t>(server->param_.dataBlkShift)),
        lite_((server->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0) {}

  TSK_ReturnStatus Run() {
    if (target_.snapId != 0) {
      Log("KOLMVOL: %s: An exo-clone is imported into a live volume (snapshot 0), not ~%" PRIu64
          ".\n",
          server_->GetName(), target_.snapId);
      return TSK_BAD_PARAM;
    }
    if (archiveAt_ == target_) {
      Log("KOLMVOL: %s: An exo-clone cannot be imported into the snapshot that holds it.\n",
          server_->GetName());
      return TSK_BAD_PARAM;
    }
    TSK_ReturnStatus status = Check();
    if (status != TSK_OK) {
      return status;
    }
    status = MakeStaging();
    if (status != TSK_OK) {
      return status;
    }
    status = Apply();
    if (status == TSK_OK) {
      status = CheckStaging();
    }
    if (status == TSK_OK) {
      status = Swap();
    }
    if (status != TSK_OK) {
      // Undone: the staging copy goes, the target never changed.
      if (DropStaging(server_, staging_) == TSK_OK) {
        (void)RestoreSharedCount();
      }
      return status;
    }
    server_->CheckCrashPoint(KOLMCrashPoint_ImportSwapped);
    // Done: the old tree goes with the staging volume (or at the next start).
    (void)DropStaging(server_, staging_);
    return TSK_OK;
  }

 private:
  // Takes the archive file exclusively in `s` at archiveAt; *le its stat.
  TSK_ReturnStatus HoldArchive(Session* s, Session::LockEntry** le) {
    TSK_ReturnStatus status = s->FSChangeCurrent(archiveAt_.volume, archiveAt_.snapId);
    KOLMFSNodeCache::Entry* node = nullptr;
    if (status == TSK_OK) {
      status = s->FSGetExcl(objId_, &node, false);
    }
    if (status != TSK_OK) {
      return status;
    }
    *le = kolm_fs_data::HeldNode(s, node);
    return *le == nullptr ? TSK_FAILURE : TSK_OK;
  }

  // The whole archive read and checked; the target's record looked up.
  TSK_ReturnStatus Check() {
    Session s;
    TSK_ReturnStatus status = kolmvol::Begin(server_, {kImportOp, kImportSessionBytes}, &s);
    Session::LockEntry* le = nullptr;
    if (status == TSK_OK) {
      status = HoldArchive(&s, &le);
    }
    if (status == TSK_OK && (kolm_stat::Mode(&le->stat) & 0xf000) != 0x8000) {
      Log("KOLMVOL: Invalid exo-clone file: not a regular file at offset 0\n");
      status = TSK_BAD_PARAM;
    }
    if (status == TSK_OK) {
      stamp_ = ArchiveStamp::Of(le->stat);
      KOLMArchiveReader file;
      file.Init(server_, objId_, &s, 0);
      KOLMArchiveBufferedReader reader(&file, stamp_.size);
      const uint64_t blk = uint64_t{1} << shift_;
      const KOLMArchiveMapped mapped = [&](uint64_t offset, uint64_t length) {
        std::vector<Piece> pieces;
        bool whole = false;
        return ArchiveBlocks(server_, &s, objId_, offset / blk, length / blk, &pieces, &whole) ==
                   TSK_OK &&
               whole;
      };
      status = KOLMArchiveCheck(&reader, stamp_.size, shift_, mapped, &contents_, nullptr, false);
    }
    SnapInfo info;
    if (status == TSK_OK) {
      status = VolSnapView(&s).LookupSnapshot(target_.volume, target_.snapId, &info);
      if (status != TSK_OK) {
        const UUIDBytes u(target_.volume);
        Log("KOLMVOL: %s: Exo-clone import target " KOLM_UUID_FMT "~%" PRIu64 " not found: %s\n",
            server_->GetName(), KOLM_UUID_ARGS(u), target_.snapId, St(status));
      }
    }
    return s.End(status);
  }

  // The hidden volume whose live tree is a clone of the target's.
  TSK_ReturnStatus MakeStaging() {
    KOLMUUIDGen(&staging_);
    KOLMMutexGuard deletions(server_->SnapDeleteBatchLock());
    Session s;
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalCloneTxn(server_->GetLLog(), kImportOp,
                                                                   &s, kImportSessionBytes);
    VolInfo info;
    VolSnapView::InitVolume(&info, staging_, StagingName(target_.volume), KOLM_BACKEND_NONE, "");
    info.partDeleted = true;
    if (status == TSK_OK) {
      status = VolSnapView(&s).LookupSnapshot(target_.volume, target_.snapId, &targetBefore_);
    }
    if (status == TSK_OK) {
      status = VolSnapView(&s).UpdateVolume(info, true);
    }
    if (status == TSK_OK) {
      status = KOLMVolumeCloneSnapshotInt(server_, &s, staging_, 0, target_.volume, target_.snapId,
                                          info.name, nullptr, false, false);
    }
    status = s.End(status);
    const UUIDBytes u(staging_);
    const UUIDBytes t(target_.volume);
    if (status != TSK_OK) {
      Log("KOLMVOL: %s: Failed to make the exo-clone staging copy of " KOLM_UUID_FMT ": %s\n",
          server_->GetName(), KOLM_UUID_ARGS(t), St(status));
    } else {
      Log("KOLMVOL: %s: Importing into staging volume " KOLM_UUID_FMT " for " KOLM_UUID_FMT
          "~%" PRIu64 "\n",
          server_->GetName(), KOLM_UUID_ARGS(u), KOLM_UUID_ARGS(t), target_.snapId);
    }
    return status;
  }

  // The entries, a batch to a session, into the staging copy; the last
  // session also brings its counters to the archive's.
  TSK_ReturnStatus Apply() {
    uint64_t offset = KOLMArchiveHeaderSize;
    std::vector<KOLMArchiveEntry> batch;
    batch.reserve(kBatch);
    for (;;) {
      Session s;
      TSK_ReturnStatus status = kolmvol::Begin(server_, {kImportOp, kImportSessionBytes}, &s);
      Session::LockEntry* le = nullptr;
      if (status == TSK_OK) {
        status = HoldArchive(&s, &le);
      }
      if (status == TSK_OK && !(ArchiveStamp::Of(le->stat) == stamp_)) {
        Log("KOLMVOL: Invalid exo-clone file: changed during the import at offset 0\n");
        status = TSK_BAD_PARAM;
      }
      bool done = false;
      if (status == TSK_OK) {
        KOLMArchiveReader file;
        file.Init(server_, objId_, &s, offset);
        KOLMArchiveBufferedReader reader(&file, stamp_.size - offset);
        status = KOLMArchiveReadFsEntries(&reader, stamp_.size, &offset, kBatch, &batch, &done);
      }
      for (size_t i = 0; status == TSK_OK && i < batch.size(); i++) {
        status = ApplyEntry(&s, batch[i].interval);
      }
      if (status == TSK_OK && done) {
        status = SetCounters(&s);
      }
      status = s.End(status);
      if (status != TSK_OK || done) {
        return status;
      }
      server_->CheckCrashPoint(KOLMCrashPoint_ImportBatchCommitted);
    }
  }

  TSK_ReturnStatus AtStaging(Session* s) { return s->FSChangeCurrent(staging_, 0); }

  TSK_ReturnStatus ApplyEntry(Session* s, const Interval& in) {
    TSK_ReturnStatus status = AtStaging(s);
    if (status != TSK_OK) {
      return status;
    }
    const uint64_t obj = in.start.objId();
    if (!in.defined()) {
      // A removed range: its blocks' counts first, then every record in it.
      if (in.start.type() <= KEY_FILE && in.end.type() >= KEY_FILE) {
        const uint64_t first = in.start.type() == KEY_FILE ? in.start.word1() : 0;
        const uint64_t last = in.end.type() == KEY_FILE ? in.end.word1() : ~uint64_t{0};
        if (last > first) {
          status = FreeRange(server_, s, obj, first, last - first, !lite_);
        }
      }
      // An object removed whole loses the count of its reads too.
      if (status == TSK_OK && in.start.type() <= KEY_STAT &&
          (in.end.type() > KEY_STAT || (in.end.type() == KEY_STAT && in.end.word1() > 0))) {
        status = KOLMDeleteAccessCount(s, obj);
      }
      return status == TSK_OK ? s->FSDeleteRange(in.start, in.end) : status;
    }
    if (in.start.type() != KEY_FILE) {
      return s->FSInsertRange(in.start, in.value);
    }
    // File data replaces what the range held.
    const uint64_t first = in.start.word1();
    const uint64_t n = Word0::Embedded(in.value) ? 1 : Word0::Nblks(in.value);
    status = FreeRange(server_, s, obj, first, n, !lite_);
    if (status != TSK_OK || Word0::Embedded(in.value)) {
      return status == TSK_OK ? s->FSInsertRange(in.start, in.value) : status;
    }
    // The archive's blocks, shared: each piece gets a record of its own and
    // one more count of its blocks.
    status = s->FSChangeCurrent(archiveAt_.volume, archiveAt_.snapId);
    std::vector<Piece> pieces;
    bool whole = false;
    if (status == TSK_OK) {
      status = ArchiveBlocks(server_, s, objId_, Word0::Pblk(in.value), n, &pieces, &whole);
    }
    if (status == TSK_OK && !whole) {
      Log("KOLMVOL: Invalid exo-clone file: extent over a hole of the data region at block %" PRIu64
          "\n",
          Word0::Pblk(in.value));
      status = TSK_BAD_PARAM;
    }
    if (status == TSK_OK) {
      status = AtStaging(s);
    }
    // The entry's flags but the embedded bit; copies are clean.
    const uint64_t keep = Word0::Get(in.value) & (uint64_t{0xf} << 60) & ~Word0::kShared;
    uint64_t at = first;
    for (size_t i = 0; status == TSK_OK && i < pieces.size(); i++) {
      const Piece& p = pieces[i];
      if (lite_) {
        status = KOLMCountUncountedHolder(s, p.store, p.blk, p.nblks);
      }
      if (status == TSK_OK) {
        status = s->RefAdjustRange(p.store, KOLMLogicalAllocNS::Extent{p.blk, p.nblks}, 1);
      }
      if (status == TSK_OK) {
        status = s->FSInsertRange(kolm_fs_data::FileKey(obj, at),
                                  Word0::MakeExtent(p.nblks, p.addr, keep));
      }
      at += p.nblks;
    }
    return status;
  }

  // The archive's counters in the staging record, written as differences
  // (the record adds what it is given). The next object id only grows: ids
  // the target handed out stay taken.
  TSK_ReturnStatus SetCounters(Session* s) {
    VolSnapView view(s);
    SnapInfo cur;
    TSK_ReturnStatus status = view.LookupSnapshot(staging_, 0, &cur);
    if (status != TSK_OK) {
      return status;
    }
    SnapInfo change = cur;
    change.numBlks = contents_.snapshot.numBlks - cur.numBlks;
    change.numObjs = contents_.snapshot.numObjs - cur.numObjs;
    change.sharedBlks = 0;
    change.nextObjId = std::max(cur.nextObjId, contents_.snapshot.nextObjId);
    return view.UpdateSnapshot(change, false);
  }

  // The clone counted every block of the target as shared; with the staging
  // copy gone they are the target's alone again.
  TSK_ReturnStatus RestoreSharedCount() {
    Session s;
    TSK_ReturnStatus status = kolmvol::Begin(server_, {kImportOp, kImportSessionBytes}, &s);
    SnapInfo cur;
    if (status == TSK_OK) {
      status = VolSnapView(&s).LookupSnapshot(target_.volume, target_.snapId, &cur);
    }
    if (status == TSK_OK && cur.sharedBlks != targetBefore_.sharedBlks) {
      SnapInfo change = cur;
      change.numBlks = 0;
      change.numObjs = 0;
      change.sharedBlks = targetBefore_.sharedBlks - cur.sharedBlks;
      status = VolSnapView(&s).UpdateSnapshot(change, false);
    }
    return s.End(status);
  }

  TSK_ReturnStatus CheckStaging() {
    Session s;
    TSK_ReturnStatus status = kolmvol::Begin(server_, {kImportOp, kImportSessionBytes}, &s);
    if (status == TSK_OK) {
      status = AtStaging(&s);
    }
    std::string findings;
    if (status == TSK_OK) {
      status = server_->CheckSnapTree(&s, staging_, 0, &findings);
    }
    if (status == TSK_NOT_SUPPORTED) {
      status = TSK_OK;  // no checker in this context
    } else if (status == TSK_OK && !findings.empty()) {
      Log("KOLMVOL: %s: Exo-clone import undone: the imported tree fails its check:\n%s",
          server_->GetName(), findings.c_str());
      status = TSK_BAD_PARAM;
    }
    return s.End(status);
  }

  // The target takes the staging tree and its counters, the staging volume
  // the target's old ones.
  TSK_ReturnStatus Swap() {
    // The handle's lock first, as a snapshot takes them.
    if (targetLock_ != nullptr) {
      targetLock_->WriteLock();
    }
    TSK_ReturnStatus status = SwapLocked();
    if (targetLock_ != nullptr) {
      targetLock_->WriteUnlock();
    }
    return status;
  }

  TSK_ReturnStatus SwapLocked() {
    KOLMMutexGuard deletions(server_->SnapDeleteBatchLock());
    Session s;
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalCloneTxn(server_->GetLLog(), kImportOp,
                                                                   &s, kImportSessionBytes);
    VolSnapView view(&s);
    SnapInfo t;
    SnapInfo g;
    if (status == TSK_OK) {
      status = view.LookupSnapshot(target_.volume, target_.snapId, &t);
    }
    if (status == TSK_OK) {
      status = view.LookupSnapshot(staging_, 0, &g);
    }
    if (status == TSK_OK) {
      SnapInfo nt = t;
      nt.fsTreeAddr = g.fsTreeAddr;
      nt.numBlks = g.numBlks - t.numBlks;
      nt.numObjs = g.numObjs - t.numObjs;
      nt.sharedBlks = g.sharedBlks - t.sharedBlks;
      nt.nextObjId = std::max(t.nextObjId, g.nextObjId);
      SnapInfo ng = g;
      ng.fsTreeAddr = t.fsTreeAddr;
      ng.numBlks = t.numBlks - g.numBlks;
      ng.numObjs = t.numObjs - g.numObjs;
      ng.sharedBlks = t.sharedBlks - g.sharedBlks;
      status = view.UpdateSnapshot(nt, false);
      if (status == TSK_OK) {
        status = view.UpdateSnapshot(ng, false);
      }
    }
    return s.End(status);
  }

  KOLMVolContext* const server_;
  const KOLMSnapshotCacheKey archiveAt_;
  const uint64_t objId_;
  const KOLMSnapshotCacheKey target_;
  KOLMRWLock* const targetLock_;
  const uint32_t shift_;
  const bool lite_;
  ArchiveStamp stamp_;
  KOLMArchiveContents contents_;
  SnapInfo targetBefore_;  // the target's record before the staging clone
  ZARNUUID staging_;
};

}  // namespace

bool KOLMVolume::IsImportStaging(const KOLMVolSnapTreeValVolInfo& info) {
  return info.partDeleted && info.name.rfind(kStagingPrefix, 0) == 0;
}

TSK_ReturnStatus KOLMVolume::ImportExoClone(KOLMVolContext* server,
                                            const KOLMSnapshotCacheKey& archiveAt,
                                            uint64_t archiveObjId,
                                            const KOLMSnapshotCacheKey& target,
                                            KOLMRWLock* targetLock) {
  Importer importer(server, archiveAt, archiveObjId, target, targetLock);
  return importer.Run();
}

TSK_ReturnStatus KOLMVolume::DropUnfinishedImports(KOLMVolContext* server) {
  std::vector<VolInfo> volumes;
  {
    Session s;
    TSK_ReturnStatus status = kolmvol::Begin(server, KOLMVolume::kListVolumes, &s);
    if (status == TSK_OK) {
      status = kolmvol::ScanVolumeRecords(&s, &volumes);
    }
    status = s.End(status);
    if (status != TSK_OK) {
      return status;
    }
  }
  for (const VolInfo& v : volumes) {
    if (!IsImportStaging(v)) {
      continue;
    }
    const TSK_ReturnStatus status = DropStaging(server, v.uuid);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus VolHandle::ImportExoClone(uint64_t archiveObjId,
                                           const KOLMSnapshotCacheKey& target) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMVolContext* server = GetVolLib()->GetServer();
  KOLMReadGuard lock(GetSnapDesc()->Lock());
  status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  const kolmvol::UUIDBytes u(volume_);
  const kolmvol::UUIDBytes t(target.volume);
  Warning("VOLLIB: %s: Importing exoclone %lu located in " KOLM_UUID_FMT "~%lu to " KOLM_UUID_FMT
          "~%lu\n",
          server->GetName(), static_cast<unsigned long>(archiveObjId), KOLM_UUID_ARGS(u),
          static_cast<unsigned long>(SnapID()), KOLM_UUID_ARGS(t),
          static_cast<unsigned long>(target.snapId));
  // Writers through a handle of the target wait while its tree is swapped.
  VolHandle targetHandle;
  KOLMRWLock* targetLock = nullptr;
  KOLMVolLocator locator;
  locator.volUUID = target.volume;
  locator.snapId = static_cast<int64_t>(target.snapId);
  if (!(target.volume == volume_ && target.snapId == SnapID()) &&
      GetVolLib()->Open(&locator, &targetHandle) == TSK_OK) {
    targetLock = &targetHandle.GetSnapDesc()->Lock();
  }
  return KOLMVolume::ImportExoClone(server, {volume_, SnapID()}, archiveObjId, target, targetLock);
}
