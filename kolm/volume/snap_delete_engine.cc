/*
 * Frees the data blocks of a deleted snapshot, or of a volume's live tree when the snapshot id is
 * 0, in batches of file extents. ProcessSnapshotDeletion steps a state machine: InitDelCtx finds
 * the neighbours and the resume point, GetExtents reads a batch, and DiffAndFreeExtents compares
 * it with the other trees and gives counts back. The frees and the progress made go into one
 * session, so they commit together. startKey_ and curKey_ bound the batch, and a batch that is not
 * kept sets curKey_ back. After the batches the snapshot itself may be removed;
 * RunSnapshotDeletion does a whole deletion within one call.
 */
#include "kolm/volume/snap_delete_engine.h"

#include <algorithm>
#include <cinttypes>
#include <initializer_list>
#include <map>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/hostlib/platform.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/util.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/process_context.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/volume/block_diff.h"
#include "kolm/volume/snap_delete_mgr.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"

namespace KOLMVolSnapDelete {

namespace {

using W = KOLMFileSysRcrdWord0;
using KOLMLogical::Session;
using kolmvol::SnapInfo;
using kolmvol::St;
using kolmvol::UUIDBytes;

constexpr uint64_t kFirstObjId = 20;
constexpr uint64_t kReadBytes = 204800;
constexpr int kStepsPerYield = 300;
// The platform trace's class of snapshot deletions: the snapshot id at the
// start, then {block, count} of every freed run.
constexpr uint16_t kSnapDeleteTraceClass = 76;

void Trace(std::initializer_list<uint64_t> words) {
  if (!KOLMPlatform::traceEnabled.load(std::memory_order_relaxed)) {
    return;
  }
  uint8_t rec[16] = {};
  size_t n = 0;
  for (uint64_t w : words) {
    for (size_t i = 0; i < 8 && n < sizeof rec; i++) {
      rec[n++] = static_cast<uint8_t>(w >> (8 * i));
    }
  }
  KOLMPlatform::TraceRecord(kSnapDeleteTraceClass, rec, n);
}

KOLMFileSysTreeKey FileKey(uint64_t objId, uint64_t blk) {
  return KOLMFileSysTreeKey::Make(objId, KEY_FILE, blk);
}

bool Less(const KOLMFileSysTreeKey& a, const KOLMFileSysTreeKey& b) {
  return KOLMFileSysTreeKeyLess(a, b);
}

// The first block past an extent interval, in its object's file blocks.
uint64_t EndBlk(const SnapshotDeleteEngine::Interval& i) {
  return i.start.word1() + W::Nblks(i.value);
}

// `i` cut to the file blocks [from, to) of its object; false when nothing is left.
bool ClipBlocks(SnapshotDeleteEngine::Interval* i, uint64_t from, uint64_t to) {
  // The data block moves along with the start. An extent of 50 blocks at file block 100 and data
  // block 1000, cut to [120, 130), becomes 10 blocks at file block 120 and data block 1020. When
  // nothing is left, `i` is unchanged.
  const uint64_t s = std::max(i->start.word1(), from);
  const uint64_t e = std::min(EndBlk(*i), to);
  if (s >= e) {
    return false;
  }
  W::SetPblk(&i->value, W::Pblk(i->value) + (s - i->start.word1()));
  W::SetNblks(&i->value, e - s);
  i->start.set_word1(s);
  return true;
}

// Whether `t` maps the file blocks it shares with `d` to the same data blocks.
bool Aligned(const SnapshotDeleteEngine::Interval& d, const SnapshotDeleteEngine::Interval& t) {
  // Compares the distance from file block to data block. File block 100 on 1000 and file block 90
  // on 990 both give 900 and align; 100 on 2000 does not. Overlap is not tested here, so callers
  // check the bounds themselves.
  return d.start.objId() == t.start.objId() &&
         W::Pblk(d.value) - d.start.word1() == W::Pblk(t.value) - t.start.word1();
}

// The key a deletion of the snapshot has reached (zero: none).
KOLMFileSysTreeKey DeleteReached(const SnapInfo& info) {
  // The first word packs the key type in its top four bits and the object id below; the second is
  // the file block. DiffAndFreeExtents stores the same two words from curKey_.
  return KOLMFileSysTreeKey::Make(info.deleteReached[0] & KOLMFileSysTreeKey::kMaxObjId,
                                  static_cast<uint8_t>(info.deleteReached[0] >> 60),
                                  info.deleteReached[1]);
}

bool SameExtents(const std::vector<SnapshotDeleteEngine::Interval>& a,
                 const std::vector<SnapshotDeleteEngine::Interval>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (!(a[i].start == b[i].start) || W::Pblk(a[i].value) != W::Pblk(b[i].value) ||
        W::Nblks(a[i].value) != W::Nblks(b[i].value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A batch size below 1 becomes 1: with 0, GetExtentBatch would stop at the first extent with
// nothing counted and report the scan finished. A null resume key, or one with object id 0, leaves
// the start key at its default.
SnapshotDeleteEngine::SnapshotDeleteEngine(const ZARNUUID& volume, uint64_t snapId,
                                           KOLMVolContext* server, SnapDeleteMgr* mgr,
                                           const KOLMFileSysTreeKey* resumeKey, int batchSize)
    : volume_(volume),
      snapId_(snapId),
      batchSize_(static_cast<uint32_t>(std::max(batchSize, 1))),
      server_(server),
      mgr_(mgr) {
  if (resumeKey != nullptr && resumeKey->objId() != 0) {
    startKey_ = *resumeKey;
    curKey_ = *resumeKey;
  }
  lite_ = (server_->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0;
}

SnapshotDeleteEngine::~SnapshotDeleteEngine() {
  const UUIDBytes u(volume_);
  const double msec = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - start_)
                                              .count()) /
                      1000.0;
  const KOLMVolContext::SnapDeleteStats stats = server_->GetSnapDeleteStats();
  Log("SNAPDEL: %s: " KOLM_UUID_FMT "~%" PRIu64 ": took %.1f msec -- blksFreed=%" PRIu64
      " blksSharedWithPrev=%" PRIu64 " blksSharedWithNext=%" PRIu64
      " blksSharedWithPrevNext=%" PRIu64 " maxExtentSize=%" PRIu64 " errorCount=%" PRIu64
      " heapMemory=%.1f MB\n",
      server_->GetName(), KOLM_UUID_ARGS(u), snapId_, msec, blksFreed_, blksSharedWithPrev_,
      blksSharedWithNext_, blksSharedWithPrevNext_, stats.maxVectExtentSize, stats.errCount,
      static_cast<double>(KOLMGetHeapUsage()) / (1024.0 * 1024.0));
}

// With a manager, abort_ is loaded anew from it on each call; without one, it stays set once an
// exit request was seen.
bool SnapshotDeleteEngine::StopCheck() {
  if (mgr_ != nullptr) {
    abort_ = mgr_->AbortRequested();
  }
  KOLMProcessContext* process = server_->GetManager();
  if (!abort_ &&
      ((process != nullptr && process->ExitRequested()) || KOLMFiber_IsExitRequested())) {
    abort_ = true;
  }
  return abort_;
}

void SnapshotDeleteEngine::StateChange(State state, TSK_ReturnStatus status) {
  state_ = status != TSK_OK || abort_ ? StateError : state;
}

// May return TSK_OK although it was stopped early: the state is then something other than
// StateDeleteSnapshot, and the caller has to look at GetState to tell the two apart.
TSK_ReturnStatus SnapshotDeleteEngine::ProcessSnapshotDeletion() {
  start_ = std::chrono::steady_clock::now();
  Trace({snapId_});
  TSK_ReturnStatus status = TSK_OK;
  for (int steps = 1;; steps++) {
    if (StopCheck() || state_ == StateDeleteSnapshot || state_ == StateError) {
      break;
    }
    switch (state_) {
      case StateInitDelCtx:
        status = InitDelCtx();
        StateChange(StateGetExtents, status);
        break;
      case StateGetExtents:
        status = GetExtents();
        // A finished scan with an empty batch has nothing left to free and goes straight to the
        // end; a last batch with extents goes through the diff first.
        StateChange(scanFinished_ && batch_.empty() ? StateDeleteSnapshot : StateDiffAndFreeExtents,
                    status);
        break;
      case StateDiffAndFreeExtents:
        status = DiffAndFreeExtents();
        StateChange(scanFinished_ ? StateDeleteSnapshot : StateGetExtents, status);
        break;
      default:
        break;
    }
    if (steps % kStepsPerYield == 0) {
      KOLMFiber::Yield();
    }
  }
  if (state_ == StateDeleteSnapshot && status == TSK_OK && final_.run) {
    server_->CheckCrashPoint(KOLMCrashPoint_SnapDelBeforeCatalogue);
    {
      // Nobody reads the tree while its nodes go.
      KOLMMutexGuard guard(server_->SnapDeleteBatchLock());
      status = KOLMVolume::DeleteSnapshot(server_, volume_, snapId_, final_.client, final_.tagged,
                                          final_.tag, final_.deleteDirInMgmtVol);
    }
    if (status == TSK_OK) {
      server_->CheckCrashPoint(KOLMCrashPoint_SnapDelAfterCatalogue);
    }
  }
  if (status != TSK_OK) {
    errorCount_++;
    KOLMVolContext::SnapDeleteStats add;
    add.errCount = 1;
    server_->AddSnapDeleteStats(add);
  }
  return status;
}

// Finds the snapshots on either side in the order ForEachSnapshot lists them. With 3, 5 and 9,
// deleting 5 gives previous 3 and next 9; deleting 9 gives previous 5 and no next, so the live
// tree takes that place.
TSK_ReturnStatus SnapshotDeleteEngine::InitDelCtx() {
  Session s;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxn(
      server_->GetLLog(), KOLMLogical::Op::LIST_VOLUMES, &s, kReadBytes);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t last = 0;
  bool found = false;
  status = kolmvol::ForEachSnapshot(&s, volume_, [&](const SnapInfo& info) {
    if (info.snapshotId == 0 || nextSnapId_ != 0) {
      return TSK_OK;
    }
    if (found) {
      nextSnapId_ = info.snapshotId;
    } else if (info.snapshotId == snapId_) {
      found = true;
      prevSnapId_ = last;
      // A deletion cut short goes on where its last batch ended.
      const KOLMFileSysTreeKey reached = DeleteReached(info);
      // The recorded key wins only when it lies beyond the one given to the constructor, so the
      // further of the two is used.
      if (reached.objId() != 0 && Less(curKey_, reached)) {
        startKey_ = reached;
        curKey_ = reached;
      }
    }
    last = info.snapshotId;
    return TSK_OK;
  });
  if (status == TSK_OK && !found && snapId_ != 0) {
    status = TSK_NOT_FOUND;
  }
  // The newest snapshot's next is the live tree.
  nextIsLive_ = snapId_ != 0 && nextSnapId_ == 0;
  if (snapId_ == 0) {
    prevSnapId_ = 0;
    nextSnapId_ = 0;
  }
  return s.End(status);
}

// Scans whichever tree the session was last switched to by FSChangeCurrent; `snapId` does not
// select it. In deleted mode it collects up to a batch of extents and notes their objects and data
// ranges in `context`; in neighbour mode it uses those notes to keep only extents that touch the
// same blocks.
TSK_ReturnStatus SnapshotDeleteEngine::GetExtentBatch(Session* session, uint64_t snapId,
                                                      const KOLMFileSysTreeKey& from,
                                                      const KOLMFileSysTreeKey& to,
                                                      KOLMScanMode mode, KOLMScanContext* context,
                                                      std::vector<KOLMFileSysTreeKeyExt>* out) {
  KOLMFSExtentCache::StackedIterator it;
  TSK_ReturnStatus status = session->FSScan(from, to, &it);
  uint32_t count = 0;
  bool stoppedEarly = false;
  while (status == TSK_OK && !it.AtEnd()) {
    const Interval& cur = it.Current();
    if (cur.defined() && cur.start.objId() >= kFirstObjId && W::IsExtent(cur.start, cur.value) &&
        W::Nblks(cur.value) > 0) {
      // The limit is tested when another extent turns up, not when the batch fills. With a batch
      // size of 3, a fourth extent sets lastKey to its own start, where the next batch begins; if
      // there is no fourth, the scan counts as finished.
      if (mode == KOLMScanModeDeleted && count >= context->batchSize) {
        context->lastKey = cur.start;
        stoppedEarly = true;
        break;
      }
      KOLMFileSysTreeKeyExt e;
      e.pblk = W::Pblk(cur.value);
      e.key = cur.start;
      const uint64_t w = W::Get(cur.value);
      e.lenAndFlags = (W::Nblks(cur.value) & KOLMFileSysTreeKeyExt::kLengthMask) |
                      (w & W::kDirty ? uint64_t{1} << 58 : 0) |
                      (w & W::kShared ? uint64_t{1} << 59 : 0);
      status = server_->DCSBlkNumInfo(e.pblk, &e.store, &e.blkOff);
      if (status != TSK_OK) {
        break;
      }
      if (mode == KOLMScanModeDeleted) {
        context->objIds.insert(e.key.objId());
        context->ranges.emplace_back(e.pblk, e.length());
        out->push_back(e);
        count++;
      } else if (context->objIds.count(e.key.objId()) != 0) {
        // Two ranges overlap unless one ends before the other starts: against blocks [1000, 1050),
        // an extent at 1040 is kept and one at 1050 is not. The break adds an extent once even
        // when it touches several ranges.
        for (const auto& [b, l] : context->ranges) {
          if (!(e.pblk + e.length() <= b || b + l <= e.pblk)) {
            out->push_back(e);
            break;
          }
        }
      }
    }
    status = it.AdvanceThroughUndefined();
  }
  (void)snapId;
  if (status == TSK_OK && mode == KOLMScanModeDeleted) {
    if (count == 0) {
      context->scanFinished = true;
    } else if (!stoppedEarly) {
      context->lastKey = to;
      context->scanFinished = true;
    }
  }
  return status;
}

// Rebuilds plain extents from length and data block; the dirty and shared flags are lost here,
// which is why ClearShared reads the record again.
void SnapshotDeleteEngine::ExtentToInterval(const std::vector<KOLMFileSysTreeKeyExt>& entries,
                                            std::vector<Interval>* out) {
  for (const KOLMFileSysTreeKeyExt& e : entries) {
    out->push_back(Interval::Defined(e.key, W::MakeExtent(e.length(), e.pblk)));
  }
}

// Reads one batch from curKey_ into deleted_ and moves curKey_ to where the next one starts, ahead
// of any commit. startKey_ keeps the old position for the neighbour scans and for a rollback in
// DiffAndFreeExtents.
TSK_ReturnStatus SnapshotDeleteEngine::GetExtents() {
  deleted_.clear();
  prev_.clear();
  next_.clear();
  batch_.clear();
  context_ = KOLMScanContext{};
  context_.batchSize = batchSize_;
  startKey_ = curKey_;
  scanFinished_ = false;

  Session s;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxn(
      server_->GetLLog(), KOLMLogical::Op::LIST_VOLUMES, &s, kReadBytes);
  if (status != TSK_OK) {
    return status;
  }
  status = s.FSChangeCurrent(volume_, snapId_);
  if (status == TSK_OK) {
    status = GetExtentBatch(&s, snapId_, startKey_, KOLMLimits<KOLMFileSysTreeKey>::Max(),
                            KOLMScanModeDeleted, &context_, &batch_);
  }
  scanFinished_ = context_.scanFinished;
  status = s.End(status);
  if (status != TSK_OK || batch_.empty()) {
    return status;
  }
  if (StopCheck()) {
    return TSK_OK;
  }
  ExtentToInterval(batch_, &deleted_);
  KOLMVolContext::SnapDeleteStats add;
  add.maxVectExtentSize = deleted_.size();
  server_->AddSnapDeleteStats(add);
  curKey_ = context_.lastKey;
  return TSK_OK;
}

// Lists the snapshots and live trees of the volumes found, except the tree being deleted and those
// of the volume GetMgmtVolUUID names. A tree whose own deletion is pending also gets the key that
// deletion has reached, which ScanTree uses to ignore what the tree has already given up.
TSK_ReturnStatus SnapshotDeleteEngine::ListTrees(Session* session, std::vector<Tree>* trees) {
  std::vector<kolmvol::VolInfo> volumes;
  TSK_ReturnStatus status = kolmvol::ScanVolumeRecords(session, &volumes);
  const ZARNUUID& mgmt = server_->GetMgmtVolUUID();
  for (size_t i = 0; status == TSK_OK && i < volumes.size(); i++) {
    const ZARNUUID& v = volumes[i].uuid;
    if (!mgmt.IsNone() && v == mgmt) {
      continue;
    }
    status = kolmvol::ForEachSnapshot(session, v, [&](const SnapInfo& info) {
      if (!(v == volume_ && info.snapshotId == snapId_)) {
        Tree t;
        t.volume = v;
        t.snapId = info.snapshotId;
        t.live = info.snapshotId == 0;
        if (info.state == SnapInfo::kStateDeletePending) {
          t.from = DeleteReached(info);
        }
        trees->push_back(std::move(t));
      }
      return TSK_OK;
    });
  }
  return status;
}

// Fills tree->held with the extents between startKey_ and curKey_ that share data blocks with the
// batch. The scan gets a copy of context_, so the batch's notes stay unchanged for the next tree.
TSK_ReturnStatus SnapshotDeleteEngine::ScanTree(Session* session, Tree* tree) {
  TSK_ReturnStatus status = session->FSChangeCurrent(tree->volume, tree->snapId);
  if (status == TSK_NO_SNAPSHOT || status == TSK_NOT_FOUND) {
    return TSK_OK;  // gone meanwhile: it holds nothing
  }
  std::vector<KOLMFileSysTreeKeyExt> found;
  KOLMScanContext ctx = context_;
  if (status == TSK_OK) {
    status = GetExtentBatch(session, tree->snapId, startKey_, curKey_, KOLMScanModeNeighbour, &ctx,
                            &found);
  }
  if (status != TSK_OK) {
    return status;
  }
  std::vector<Interval> held;
  ExtentToInterval(found, &held);
  for (Interval& i : held) {
    // Below where its own deletion has come, a tree holds nothing.
    if (tree->from.objId() != 0 && Less(i.start, tree->from)) {
      // With `from` at object 30, block 500, an extent of object 25 is dropped, and one covering
      // blocks 480 to 519 of object 30 is cut to 500 to 519.
      if (i.start.objId() != tree->from.objId() ||
          !ClipBlocks(&i, tree->from.word1(), UINT64_MAX)) {
        continue;
      }
    }
    tree->held.push_back(i);
  }
  return TSK_OK;
}

// Locks before scanning, so a writer cannot change the records between the read and the decision
// made from them. A live tree that is gone counts as holding nothing.
TSK_ReturnStatus SnapshotDeleteEngine::LockAndScanLive(Session* session, Tree* tree) {
  TSK_ReturnStatus status = session->FSChangeCurrent(tree->volume, 0);
  if (status != TSK_OK) {
    return status == TSK_NO_SNAPSHOT || status == TSK_NOT_FOUND ? TSK_OK : status;
  }
  const uint64_t shift = server_->param_.dataBlkShift;
  // The batch's file blocks of each object, locked in object order.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> spans;
  for (const Interval& d : deleted_) {
    // One span per object, gaps included: extents [100, 110) and [200, 220) are locked together as
    // [100, 220).
    auto [it, fresh] = spans.try_emplace(d.start.objId(), d.start.word1(), EndBlk(d));
    if (!fresh) {
      it->second.first = std::min(it->second.first, d.start.word1());
      it->second.second = std::max(it->second.second, EndBlk(d));
    }
  }
  for (const auto& [objId, span] : spans) {
    KOLMFSNodeCache::Entry* node = nullptr;
    status = session->AcquireRangeLock(true, objId, uint64_t{1} << shift, span.first << shift,
                                       (span.second - span.first) << shift, &node);
    if (status == TSK_NOT_FOUND) {
      status = TSK_OK;  // no such object in this tree
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  return ScanTree(session, tree);
}

// Marks the piece [ps, pe) of `d` unshared in the one live tree that still holds it. Relies on
// LockAndScanLive having locked those blocks in the same session.
TSK_ReturnStatus SnapshotDeleteEngine::ClearShared(Session* session, const Tree& tree,
                                                   const Interval& d, uint64_t ps, uint64_t pe) {
  TSK_ReturnStatus status = session->FSChangeCurrent(tree.volume, 0);
  if (status != TSK_OK) {
    return status;
  }
  // The record as the tree has it (flags included), cut to the piece.
  Interval rec;
  bool have = false;
  KOLMFSExtentCache::StackedIterator it;
  status = session->FSScan(FileKey(d.start.objId(), ps), FileKey(d.start.objId(), pe), &it);
  while (status == TSK_OK && !it.AtEnd()) {
    const Interval& cur = it.Current();
    if (cur.defined() && W::IsExtent(cur.start, cur.value) &&
        cur.start.objId() == d.start.objId()) {
      rec = cur;
      have = true;
      break;
    }
    status = it.AdvanceThroughUndefined();
  }
  // The record has to cover the whole piece. For [120, 140), a record over [110, 160) is cut to
  // fit, while one over [125, 160) is cut to [125, 140), fails the start test and is left alone.
  if (status != TSK_OK || !have || !Aligned(d, rec) || !ClipBlocks(&rec, ps, pe) ||
      rec.start.word1() != ps || EndBlk(rec) != pe) {
    return status;  // not as read under the lock: left as it is (its count stays too)
  }
  W::Set(&rec.value, W::Get(rec.value) & ~W::kShared);
  return session->FSInsertRange(rec.start, rec.value);
}

// Splits each deleted extent into pieces with uniform holders, then picks per piece between giving
// a count back, leaving it, or clearing a live record's shared flag. Frees are only collected
// here; FreeBlks applies them.
TSK_ReturnStatus SnapshotDeleteEngine::Decide(Session* session, std::vector<Tree>* trees,
                                              std::vector<KOLMFreeExtents>* frees) {
  TSK_ReturnStatus status = TSK_OK;
  for (size_t di = 0; status == TSK_OK && di < deleted_.size(); di++) {
    const Interval& d = deleted_[di];
    // Cut the extent at every boundary of an aligned holder.
    const uint64_t ds = d.start.word1();
    const uint64_t de = EndBlk(d);
    // Take blocks [100, 150) with holders over [90, 120) and [130, 200). The cuts are 100, 120,
    // 130 and 150, so the middle piece [120, 130) has no holder and the outer two have one each.
    std::vector<uint64_t> cuts = {ds, de};
    for (const Tree& t : *trees) {
      for (const Interval& h : t.held) {
        if (Aligned(d, h)) {
          cuts.push_back(std::clamp(h.start.word1(), ds, de));
          cuts.push_back(std::clamp(EndBlk(h), ds, de));
        }
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t c = 0; status == TSK_OK && c + 1 < cuts.size(); c++) {
      const uint64_t ps = cuts[c];
      const uint64_t pe = cuts[c + 1];
      const uint64_t n = pe - ps;
      const uint64_t pblk = W::Pblk(d.value) + (ps - ds);
      // Who else holds the piece. Which of them share this tree's count (and
      // which hold their own) the records do not tell: the tree that wrote a
      // node reads it unshared, the trees made from it shared.
      bool anyHolder = false;
      bool snapshotHolds = false;
      std::vector<const Tree*> live;
      for (const Tree& t : *trees) {
        for (size_t k = 0; k < t.held.size(); k++) {
          const Interval& h = t.held[k];
          // After the cuts an aligned holder covers a piece wholly or not at all, so this test
          // misses no partial overlap. One match per tree is enough; a second would enter a live
          // tree twice.
          if (Aligned(d, h) && h.start.word1() <= ps && EndBlk(h) >= pe) {
            anyHolder = true;
            (t.live ? (void)live.push_back(&t) : (void)(snapshotHolds = true));
            break;
          }
        }
      }
      if (!anyHolder) {
        // The last holder at this place: its count goes (a file clone holds
        // a count of its own).
        frees->push_back({pblk, n});
        blksFreed_ += n;
        continue;
      }
      if (!lite_) {
        // Every tree holds its own count: this one gives its one back.
        frees->push_back({pblk, n});
        continue;
      }
      if (snapshotHolds) {
        continue;  // a snapshot goes on sharing it with the rest
      }
      // One place holds one count, whichever trees share it. When a single
      // live record is left holding it, that record holds it alone from now
      // on: unshared, so that its overwrite or removal gives the count back.
      // Several live trees go on sharing it (and its one count).
      if (live.size() == 1) {
        status = ClearShared(session, *live[0], d, ps, pe);
      }
    }
  }
  return status;
}

// Feeds only the shared counters of the summary; no block is freed on its result.
void SnapshotDeleteEngine::CountClasses(const std::vector<Interval>& prev,
                                        const std::vector<Interval>& next) {
  BlockDiff diff;
  diff.Init(&prev, &deleted_, &next);
  int segments = 0;
  while (!diff.Done()) {
    const Interval& seg = diff.Segment();
    if (seg.defined() && W::IsExtent(seg.start, seg.value)) {
      const uint64_t n = W::Nblks(seg.value);
      switch (diff.SegmentClass()) {
        case BlockDiff::kSharedNext:
          blksSharedWithNext_ += n;
          break;
        case BlockDiff::kSharedPrev:
          blksSharedWithPrev_ += n;
          break;
        case BlockDiff::kSharedBoth:
          blksSharedWithPrevNext_ += n;
          break;
        default:
          break;
      }
    }
    (void)diff.Advance();
    if (++segments % 400 == 0) {
      KOLMFiber::Yield();
    }
  }
}

// Handles one batch in a fixed order: read the snapshots, open the changing session, lock and scan
// the live trees, decide, free, record progress, commit. The live trees are read in the changing
// session because they can still be written to, so their locks and the changes belong together.
TSK_ReturnStatus SnapshotDeleteEngine::DiffAndFreeExtents() {
  if (deleted_.empty()) {
    return TSK_OK;
  }
  // Held for the whole batch, and also by ProcessSnapshotDeletion while a snapshot is removed, so
  // that no tree loses its nodes to such a removal during these scans.
  KOLMMutexGuard guard(server_->SnapDeleteBatchLock());
  if (StopCheck()) {
    return TSK_OK;
  }
  // Every other tree, snapshots read in one session of their own.
  std::vector<Tree> trees;
  Session rs;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxn(
      server_->GetLLog(), KOLMLogical::Op::LIST_VOLUMES, &rs, kReadBytes);
  if (status != TSK_OK) {
    return status;
  }
  status = ListTrees(&rs, &trees);
  for (size_t i = 0; status == TSK_OK && i < trees.size(); i++) {
    if (!trees[i].live) {
      status = ScanTree(&rs, &trees[i]);
    }
  }
  status = rs.End(status);
  if (status != TSK_OK) {
    return status;
  }

  // The live trees and every change, in one session.
  Session ws;
  status = KOLMLogical::KOLMInitLogicalTxn(server_->GetLLog(),
                                           KOLMLogical::Op::SNAPSHOT_STATE_UPDATE, &ws, kReadBytes);
  if (status != TSK_OK) {
    return status;
  }
  for (size_t i = 0; status == TSK_OK && i < trees.size(); i++) {
    if (trees[i].live) {
      status = LockAndScanLive(&ws, &trees[i]);
    }
  }
  bool changed = false;
  if (status == TSK_OK && snapId_ == 0) {
    // The live tree being deleted, as it stands under the batch's locks.
    Tree self;
    self.volume = volume_;
    self.live = true;
    status = LockAndScanLive(&ws, &self);
    // deleted_ was read in an earlier session that took no range locks, so the live tree may have
    // been written to since; freeing by the old list could give back counts that a writer has
    // already given up.
    changed = status == TSK_OK && !SameExtents(self.held, deleted_);
  }
  if (status == TSK_OK && changed) {
    status = TSK_ABORTED;  // changed since it was read: the batch is read again
  }
  std::vector<KOLMFreeExtents> frees;
  const uint64_t freedBefore = blksFreed_;
  if (status == TSK_OK && !StopCheck()) {
    status = Decide(&ws, &trees, &frees);
  }
  if (status == TSK_OK && !abort_) {
    status = FreeBlks(&ws, frees);
  }
  if (status == TSK_OK && !abort_) {
    if (snapId_ == 0) {
      // The live tree of a volume being deleted loses what is done.
      status = ws.FSChangeCurrent(volume_, 0);
      // Removing the records plays the part of a progress key: what is done is no longer in the
      // tree to be read.
      for (size_t i = 0; status == TSK_OK && i < deleted_.size(); i++) {
        status = ws.FSDeleteRange(deleted_[i].start, deleted_[i].End());
      }
    } else {
      // Stored in the session that frees the blocks: a restart then finds either both or neither,
      // and does not give the same counts back twice.
      status = ws.SnapCacheSetDeleteReached(volume_, snapId_, curKey_.word0(), curKey_.word1());
    }
  }
  // Without this, a stop seen just before Decide would look like success: curKey_ would stay ahead
  // and the batch would count as done though nothing was freed.
  if (status == TSK_OK && abort_) {
    status = TSK_ABORTED;  // stopped: nothing of the batch is kept
  }
  // A session ends at no snapshot or the live one, so its changes commit.
  if (ws.curSnapId != 0 && ws.curSnapId != KOLMLogical::kNoSnapshot) {
    (void)ws.FSChangeCurrent(volume_, 0);
  }
  status = ws.End(status);
  // The status may come from the checks above or from End itself. The batch was not kept, so the
  // counter and curKey_ go back to where it began.
  if (status == TSK_ABORTED) {
    blksFreed_ = freedBefore;
    curKey_ = startKey_;
    return TSK_OK;
  }
  if (status != TSK_OK) {
    blksFreed_ = freedBefore;
    curKey_ = startKey_;
    return status;
  }
  batches_++;
  server_->CheckCrashPoint(KOLMCrashPoint_SnapDelBatchCommitted);

  // The figures of the summary.
  for (Tree& t : trees) {
    // Picks out the snapshot before and the one after, or the live tree if the deleted snapshot
    // was the newest. When the live tree is being deleted neither test matches and both lists stay
    // empty.
    if (t.volume == volume_ && !t.live && t.snapId == prevSnapId_) {
      prev_ = t.held;
    } else if (t.volume == volume_ &&
               ((nextIsLive_ && t.live) || (!t.live && t.snapId == nextSnapId_ && nextSnapId_))) {
      next_ = t.held;
    }
  }
  CountClasses(prev_, next_);
  KOLMVolContext::SnapDeleteStats add;
  add.blksFreed = blksFreed_ - freedBefore;
  server_->AddSnapDeleteStats(add);
  if (mgr_ != nullptr && blksFreed_ > freedBefore) {
    status = mgr_->WriteSnapDeleteCheckpoint(curKey_, snapId_);
    if (status != TSK_OK) {
      Log("SNAPDEL: %s: checkpoint of snapshot %" PRIu64 " not written: %s\n", server_->GetName(),
          snapId_, St(status));
      status = TSK_OK;  // the snapshot record holds the key reached
    }
  }
  return status;
}

// Lowers the count of each run by one. The first failure ends the loop, and the caller passes it
// to End, so runs already adjusted are not kept.
TSK_ReturnStatus SnapshotDeleteEngine::FreeBlks(Session* session,
                                                const std::vector<KOLMFreeExtents>& extents) {
  for (const KOLMFreeExtents& e : extents) {
    KOLMChunkStore* store = nullptr;
    uint64_t blk = 0;
    TSK_ReturnStatus status = server_->DCSBlkNumInfo(e.pblk, &store, &blk);
    if (status == TSK_OK) {
      status = session->RefAdjustRange(store, {blk, e.count}, -1);
    }
    if (status != TSK_OK) {
      Log("SNAPDEL: %s: error while freeing %" PRIu64 ": %s\n", server_->GetName(), e.pblk,
          St(status));
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus SnapshotDeleteEngine::RemoveSnapDeleteCheckPoint() {
  return mgr_ != nullptr ? mgr_->RemoveSnapDeleteCheckPoint() : TSK_OK;
}

TSK_ReturnStatus RunSnapshotDeletion(KOLMVolContext* server, const ZARNUUID& volume,
                                     uint64_t snapId, const SnapshotDeleteEngine::Final& final) {
  if (final.tagged) {
    // A request answered before gets its outcome again; nothing runs.
    Session s;
    TSK_ReturnStatus status = kolmvol::Begin(server, KOLMVolume::kFindSnapshot, &s);
    bool found = false;
    TSK_ReturnStatus saved = TSK_OK;
    if (status == TSK_OK) {
      status = s.LookupTagStatus(final.client, final.tag, &found, &saved, nullptr, nullptr);
    }
    status = s.End(status);
    if (status == TSK_OK && found) {
      return saved;
    }
  }
  // No manager, so no checkpoints are written and only an exit request stops the run; no resume
  // key, so it begins where the snapshot's record says, if that holds one. Each batch takes up to
  // 3 extents.
  SnapshotDeleteEngine engine(volume, snapId, server, nullptr, nullptr, 3);
  engine.SetFinal(final);
  const TSK_ReturnStatus status = engine.ProcessSnapshotDeletion();
  // Stopped by the process's exit: not done, whatever the last step said.
  return status == TSK_OK && engine.GetState() != SnapshotDeleteEngine::StateDeleteSnapshot
             ? TSK_ABORTED
             : status;
}

}  // namespace KOLMVolSnapDelete
