// The export of a clone difference: the intervals where the file-system trees
// of two snapshots differ, walked twice in key order through the stacked scans
// of one session and a difference merge. The first walk only sizes the
// metadata; the second writes the entries and lends the exported extents'
// blocks to the archive's data region. Neither walk keeps more than one batch
// of intervals: each batch ends the scans, and the next one starts them again
// at the next object.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kolm/chunkstore/chunk_store_context.h"
#include "kolm/fs/create.h"
#include "kolm/fs/file_data_internal.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/remove.h"
#include "kolm/fs/stat_copy.h"
#include "kolm/logical/merge_iterator.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"

namespace {

using KOLMLogical::Session;
using Key = KOLMFileSysTreeKey;
using Interval = KOLMFileSysInterval;
using Word0 = KOLMFileSysRcrdWord0;
using Stat = KOLMFileSysTreeValStat;
using Scan = KOLMFSExtentCache::StackedIterator;
using DiffMerge = KOLMMergeIterator<KOLMDiffResolver<Scan, Scan>>;

constexpr uint64_t kExportSessionBytes = 204800;
// Intervals of one batch of a walk, and the rest of its last object.
constexpr size_t kBatch = 512;

Key LastKey() { return Key::Make(Key::kMaxObjId, 0xf, ~uint64_t{0}); }

// Embedded data always differs to the merge; the same bytes at the same
// key in `from` are no change.
bool SameEmbedded(const Interval& cur, const Scan& from) {
  if (!cur.defined() || cur.start.type() != KEY_FILE || !Word0::Embedded(cur.value) ||
      from.AtEnd()) {
    return false;
  }
  const Interval& old = from.Current();
  if (!old.defined() || !(old.start == cur.start) || !Word0::Embedded(old.value)) {
    return false;
  }
  const uint32_t n = KOLMArchiveValueLength(cur.start, cur.value);
  return n == KOLMArchiveValueLength(old.start, old.value) &&
         memcmp(cur.value.bytes, old.value.bytes, n) == 0;
}

// The next differing intervals from `start` (`to` first): kBatch and the
// rest of the last one's object; *resume where the next batch starts, *done
// when the trees have nothing after them. The archive's own records
// are left out when it lives in one of the two snapshots. Leaves the session
// at `to`.
TSK_ReturnStatus NextBatch(Session* s, const KOLMSnapshotCacheKey& from,
                           const KOLMSnapshotCacheKey& to, uint64_t skipObjId, const Key& start,
                           std::vector<Interval>* out, bool* done, Key* resume) {
  out->clear();
  *done = false;
  Scan fromScan;
  Scan toScan;
  TSK_ReturnStatus status = s->FSChangeCurrent(from.volume, from.snapId);
  if (status == TSK_OK) {
    status = s->FSScan(start, LastKey(), &fromScan);
  }
  if (status == TSK_OK) {
    status = s->FSChangeCurrent(to.volume, to.snapId);
  }
  if (status == TSK_OK) {
    status = s->FSScan(start, LastKey(), &toScan);
  }
  if (status != TSK_OK) {
    return status;
  }
  DiffMerge merge;
  KOLMMergeType type = KOLM_MERGE_NONE;
  merge.Init(&toScan, &fromScan, &type);
  while (!merge.AtEnd()) {
    const Interval& cur = merge.Current();
    // A gap of both trees comes out UNMAPPED with no stream behind it.
    if (cur.state != Interval::UNDEFINED && type != KOLM_MERGE_NONE &&
        cur.start.objId() != skipObjId && !SameEmbedded(cur, fromScan)) {
      // A batch ends between objects only: a scan started inside an object
      // could miss a record that begins before its start.
      if (out->size() >= kBatch && cur.start.objId() != out->back().start.objId()) {
        *resume = Key::Make(cur.start.objId(), 0, 0);
        return TSK_OK;
      }
      out->push_back(cur);
    }
    type = KOLM_MERGE_NONE;
    status = merge.Advance(&type);
    if (status != TSK_OK) {
      return status;
    }
  }
  *done = true;
  return TSK_OK;
}

// Calls fn on every differing interval in key order.
template <typename Fn>
TSK_ReturnStatus WalkDifference(Session* s, const KOLMSnapshotCacheKey& from,
                                const KOLMSnapshotCacheKey& to, uint64_t skipObjId, Fn fn) {
  std::vector<Interval> batch;
  batch.reserve(kBatch);
  Key start = Key::Make(0, 0, 0);
  for (;;) {
    bool done = false;
    Key resume = start;
    TSK_ReturnStatus status = NextBatch(s, from, to, skipObjId, start, &batch, &done, &resume);
    for (size_t i = 0; status == TSK_OK && i < batch.size(); i++) {
      status = fn(batch[i]);
    }
    if (status != TSK_OK || done || batch.empty()) {
      return status;
    }
    start = resume;
  }
}

class Exporter {
 public:
  Exporter(KOLMVolContext* server, const KOLMSnapshotCacheKey& archiveAt, uint64_t archiveObjId,
           const KOLMSnapshotCacheKey& from, const KOLMSnapshotCacheKey& to)
      : server_(server),
        archiveAt_(archiveAt),
        objId_(archiveObjId),
        from_(from),
        to_(to),
        shift_(static_cast<uint32_t>(server->param_.dataBlkShift)),
        blk_(uint64_t{1} << shift_),
        skip_(archiveAt == from || archiveAt == to ? archiveObjId : 0),
        lite_((server->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0) {}

  TSK_ReturnStatus Run() {
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(
        server_, archiveAt_.volume, archiveAt_.snapId, &s_, kExportSessionBytes);
    if (status != TSK_OK) {
      return status;
    }
    status = Body();
    return s_.End(status);
  }

 private:
  TSK_ReturnStatus Body() {
    TSK_ReturnStatus status = s_.FSGetExcl(objId_, &node_, true);
    if (status != TSK_OK) {
      return status;
    }
    KOLMLogical::Session::LockEntry* le = kolm_fs_data::HeldNode(&s_, node_);
    if (le == nullptr) {
      return TSK_FAILURE;
    }
    if (kolm_fs_data::SizeOf(le->stat) != 0) {
      return TSK_NOT_EMPTY;
    }
    kolm_stat::SetMtimeCtime(&le->stat, kolm_stat::Now());
    s_.FSMarkDirty(node_);
    writer_.Init(server_, node_, &s_, 0, objId_);

    // Sizes first.
    KOLMArchiveHeader header;
    header.metadataSize = KOLMArchiveHeaderSize;
    status = WalkDifference(&s_, from_, to_, skip_, [&](const Interval& in) {
      header.metadataSize += KOLMArchiveFsEntrySize(in);
      return TSK_OK;
    });
    if (status != TSK_OK) {
      return status;
    }
    header.metadataSize += KOLMArchiveTrailerSize;
    header.dataOffset = KOLMArchiveDataOffset(header.metadataSize, shift_);
    status = AtArchive();
    if (status == TSK_OK) {
      status = KOLMArchiveEncodeHeader(&out_, header);
    }
    if (status != TSK_OK) {
      return status;
    }

    // Then the entries, the same walk again.
    status = WalkDifference(&s_, from_, to_, skip_,
                            [&](const Interval& in) { return WriteEntry(in, &header); });
    KOLMVolSnapTreeValSnapInfo info;
    if (status == TSK_OK) {
      status = KOLMVolSnapTreeNS::VolSnapView(&s_).LookupSnapshot(to_.volume, to_.snapId, &info);
    }
    if (status == TSK_OK) {
      status = AtArchive();
    }
    if (status == TSK_OK) {
      status = KOLMArchiveEncodeSnapEntry(&out_, info);
    }
    if (status == TSK_OK) {
      status = KOLMArchiveEncodeEnd(&out_);
    }
    if (status == TSK_OK) {
      status = out_.Flush();
    }
    // Both walks must have seen the same difference.
    if (status == TSK_OK && writer_.offset() != header.metadataSize) {
      return TSK_FAILURE;
    }
    if (status != TSK_OK) {
      return status;
    }
    uint8_t words[24];
    KOLMArchiveHeaderWords(header, words);
    writer_.set_offset(1);
    status = writer_.Write(words, sizeof words, nullptr);
    if (status != TSK_OK) {
      return status;
    }
    le = kolm_fs_data::HeldNode(&s_, node_);
    if (le == nullptr) {
      return TSK_FAILURE;
    }
    const uint64_t size = header.dataOffset + header.dataLength;
    // The file and the snapshot count the blocks its extents name: the
    // written ones and the ones lent to the data region. The gap before the
    // data region can leave a whole block unwritten: a hole, not counted.
    const int64_t blks =
        writer_.allocatedBlks() + static_cast<int64_t>(header.dataLength >> shift_);
    kolm_fs_data::SetSize(&le->stat, size);
    kolm_fs_data::Set64(&le->stat, Stat::kBlocksOffset, static_cast<uint64_t>(blks));
    s_.FSMarkDirty(node_);
    if (blks != 0) {
      status = KOLMUpdateSuperBlock(server_, archiveAt_.volume, archiveAt_.snapId, &s_, 0, blks);
    }
    return status;
  }

  TSK_ReturnStatus AtArchive() { return s_.FSChangeCurrent(archiveAt_.volume, archiveAt_.snapId); }

  TSK_ReturnStatus WriteEntry(Interval in, KOLMArchiveHeader* header) {
    TSK_ReturnStatus status = AtArchive();
    if (status != TSK_OK) {
      return status;
    }
    if (in.defined() && Word0::IsExtent(in.start, in.value)) {
      const uint64_t nblks = Word0::Nblks(in.value);
      KOLMChunkStore* store = nullptr;
      uint64_t blk = 0;
      status = server_->DCSBlkNumInfo(Word0::Pblk(in.value), &store, &blk);
      // Lite mode counts the blocks' first holder too, so that both count as
      // sharers: a write on either side copies.
      if (status == TSK_OK && lite_) {
        status = KOLMCountUncountedHolder(&s_, store, blk, nblks);
      }
      if (status == TSK_OK) {
        status = s_.RefAdjustRange(store, KOLMLogicalAllocNS::Extent{blk, nblks}, 1);
      }
      const uint64_t fileBlk = (header->dataOffset + header->dataLength) >> shift_;
      if (status == TSK_OK) {
        // The archive holds the blocks by its count, not by the shared bit.
        KOLMFileSysTreeVal lent = in.value;
        Word0::Set(&lent, Word0::Get(lent) & ~(Word0::kDirty | Word0::kShared));
        status = s_.FSInsertRange(Key::Make(objId_, KEY_FILE, fileBlk), lent);
      }
      if (status != TSK_OK) {
        return status;
      }
      in.value = KOLMArchiveExtentValue(nblks, fileBlk);
      header->dataLength += nblks << shift_;
    }
    return KOLMArchiveEncodeFsEntry(&out_, to_, in);
  }

  KOLMVolContext* server_;
  const KOLMSnapshotCacheKey archiveAt_;
  const uint64_t objId_;
  const KOLMSnapshotCacheKey from_;
  const KOLMSnapshotCacheKey to_;
  const uint32_t shift_;
  const uint64_t blk_;
  const uint64_t skip_;
  const bool lite_;
  Session s_;
  KOLMFSNodeCache::Entry* node_ = nullptr;
  KOLMArchiveWriter writer_;
  // The entries go through it: small writes gathered into large ones.
  KOLMArchiveBufferedWriter out_{&writer_};
};

}  // namespace

TSK_ReturnStatus KOLMVolume::ExportSnapshot(KOLMVolContext* server,
                                            const KOLMSnapshotCacheKey& archiveAt,
                                            uint64_t archiveObjId, const KOLMSnapshotCacheKey& from,
                                            const KOLMSnapshotCacheKey& to) {
  Exporter exporter(server, archiveAt, archiveObjId, from, to);
  return exporter.Run();
}

TSK_ReturnStatus VolHandle::ExportSnapshot(uint64_t dir, const char* name,
                                           const KOLMSnapshotCacheKey& from,
                                           const KOLMSnapshotCacheKey& to) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMVolContext* server = GetVolLib()->GetServer();
  // One hold for the create, the export and a clean-up.
  KOLMReadGuard lock(GetSnapDesc()->Lock());
  status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  uint64_t objId = 0;
  uint64_t inode = 0;
  status = KOLMCreateFile(server, volume_, SnapID(), dir, name, 0, 0, 0755, ZARNUUID{}, false,
                          0xffff, IsVolumeCaseInsensitive(), &objId, &inode);
  if (status != TSK_OK) {
    return status;
  }
  const kolmvol::UUIDBytes uf(from.volume);
  const kolmvol::UUIDBytes ut(to.volume);
  Warning("VOLLIB: %s: Exporting delta " KOLM_UUID_FMT "~%ld - " KOLM_UUID_FMT "~%ld to '%s'.\n",
          server->GetName(), KOLM_UUID_ARGS(uf), static_cast<long>(from.snapId), KOLM_UUID_ARGS(ut),
          static_cast<long>(to.snapId), name);
  status = KOLMVolume::ExportSnapshot(server, {volume_, SnapID()}, objId, from, to);
  if (status != TSK_OK) {
    const TSK_ReturnStatus removed =
        KOLMDeleteFile(server, volume_, SnapID(), dir, objId, name, IsVolumeCaseInsensitive());
    if (removed != TSK_OK) {
      Log("VOLLIB: error: cannot delete file '%s' after error: %s: %s\n", name,
          TSK_ReturnStatusToString(status), TSK_ReturnStatusToString(removed));
    }
  }
  return status;
}
