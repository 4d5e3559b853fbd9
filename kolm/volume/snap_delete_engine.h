// KOLMVolSnapDelete::SnapshotDeleteEngine: deletes one snapshot of a volume
// (or, as snapshot 0, the live tree of a volume being deleted) and gives back
// the data blocks no remaining tree holds.
//
// The engine walks the snapshot's block-backed FILE extents of objects 20 and
// up in batches of `batchSize` records. For each batch it reads, under the
// store's deletion lock, what every other tree of the store holds of the
// same objects' blocks at the same file blocks: the snapshot's previous and
// next neighbours (the live tree is the newest snapshot's next), every other
// snapshot and live tree of every volume (clones share blocks across
// volumes). A tree itself being deleted counts only from where its own
// deletion has come. Live trees are read under exclusive range locks on the
// batch's blocks that hold until the batch commits. Then, in one logical
// session:
//   - a block no other tree holds loses one reference count; at zero the
//     log frees it. A block a file clone also holds counts above one, so it
//     stays;
//   - outside the lite reference mode every block of the batch loses the
//     one count the snapshot holds, whoever else holds it;
//   - lite mode: one place (object, file block) of a block holds one count,
//     however many trees share it through copy-on-write; a block that, with
//     the snapshot gone, a single live record holds loses that record's
//     shared bit, so that its overwrite or removal gives the count back;
//   - the snapshot record notes the key reached (a live tree being deleted
//     loses the batch's records instead), so a batch is done exactly once
//     whatever happens after.
// With a manager the checkpoint in the root undo tree follows each batch
// that freed blocks. When the walk is done the catalogue deletes the
// snapshot record and the tree's nodes (KOLMVolume::DeleteSnapshot).
//
// The three-way classification of BlockDiff over the previous, deleted and
// next snapshot gives the summary's figures.
//
// Runs on one fiber (a manager's or the caller's); one engine per volume at
// a time per volume; the batches of all engines of a store, and the taking of
// snapshots and clones, go one at a time (the store's SnapDeleteBatchLock).
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/param.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/interval.h"

class KOLMChunkStore;
class KOLMVolContext;
namespace KOLMLogical {
class Session;
}

// Test crash points of a deletion: after a batch's commit, before and after
// the catalogue's delete of the snapshot.
constexpr KOLMCrashPoint KOLMCrashPoint_SnapDelBatchCommitted = 18;
constexpr KOLMCrashPoint KOLMCrashPoint_SnapDelBeforeCatalogue = 19;
constexpr KOLMCrashPoint KOLMCrashPoint_SnapDelAfterCatalogue = 20;

namespace KOLMVolSnapDelete {

class SnapDeleteMgr;

// 0: scan the deleted snapshot and collect up to the batch size; 1: scan
// another tree and keep only what overlaps the batch.
enum KOLMScanMode : int { KOLMScanModeDeleted = 0, KOLMScanModeNeighbour = 1 };

// One FILE extent found by a scan.
struct KOLMFileSysTreeKeyExt {
  KOLMChunkStore* store = nullptr;  // the data chunk store of the blocks
  uint64_t pblk = 0;                // data block number as stored in the record
  uint64_t blkOff = 0;              // block offset inside `store`
  uint64_t lenAndFlags = 0;         // length (58 bits) and the record's two flag bits
  KOLMFileSysTreeKey key;           // object, FILE, file block

  static constexpr uint64_t kLengthMask = (uint64_t{1} << 58) - 1;
  uint64_t length() const { return lenAndFlags & kLengthMask; }
};

// What one batch collects; rebuilt for every batch.
struct KOLMScanContext {
  bool scanFinished = false;
  uint32_t batchSize = 3;
  std::set<uint64_t> objIds;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // {data block number, length}
  KOLMFileSysTreeKey lastKey;                         // where the deleted scan stopped
};

// A run of blocks to free.
struct KOLMFreeExtents {
  uint64_t pblk = 0;
  uint64_t count = 0;
};

class SnapshotDeleteEngine {
 public:
  using Interval = KOLMFileSysInterval;

  enum State : int32_t {
    StateInitDelCtx = 0,
    StateGetExtents = 1,
    StateDiffAndFreeExtents = 2,
    StateDeleteSnapshot = 3,
    StateError = 4,
  };

  // The catalogue step at the end: the request it answers (tagged ones save
  // their outcome there) and whether the snapshot's management-volume
  // directory goes with it. `run` false leaves the catalogue to the caller
  // (a volume deletion).
  struct Final {
    ZARNUUID client;
    bool tagged = false;
    uint16_t tag = 0xffff;
    bool deleteDirInMgmtVol = false;
    bool run = true;
  };

  // Starts at resumeKey when one with a non-zero object id is given, else at
  // the smallest key; a key the snapshot record notes as reached wins when
  // it is further.
  SnapshotDeleteEngine(const ZARNUUID& volume, uint64_t snapId, KOLMVolContext* server,
                       SnapDeleteMgr* mgr, const KOLMFileSysTreeKey* resumeKey, int batchSize);
  // Logs the summary line.
  ~SnapshotDeleteEngine();
  SnapshotDeleteEngine(const SnapshotDeleteEngine&) = delete;
  SnapshotDeleteEngine& operator=(const SnapshotDeleteEngine&) = delete;

  void SetFinal(const Final& final) { final_ = final; }
  // Runs the state machine to its end (or a stop) on the calling fiber.
  TSK_ReturnStatus ProcessSnapshotDeletion();

  TSK_ReturnStatus InitDelCtx();
  TSK_ReturnStatus GetExtents();
  TSK_ReturnStatus GetExtentBatch(KOLMLogical::Session* session, uint64_t snapId,
                                  const KOLMFileSysTreeKey& from, const KOLMFileSysTreeKey& to,
                                  KOLMScanMode mode, KOLMScanContext* context,
                                  std::vector<KOLMFileSysTreeKeyExt>* out);
  static void ExtentToInterval(const std::vector<KOLMFileSysTreeKeyExt>& entries,
                               std::vector<Interval>* out);
  TSK_ReturnStatus DiffAndFreeExtents();
  // Drops the counts of `extents` in the batch's session.
  TSK_ReturnStatus FreeBlks(KOLMLogical::Session* session,
                            const std::vector<KOLMFreeExtents>& extents);
  void StateChange(State state, TSK_ReturnStatus status);
  // Without a manager: TSK_OK.
  TSK_ReturnStatus RemoveSnapDeleteCheckPoint();

  // Stops a run without a manager at its next check.
  void Abort() { abort_ = true; }
  State GetState() const { return state_; }
  const KOLMFileSysTreeKey& CurrentKey() const { return curKey_; }
  uint64_t BlksFreed() const { return blksFreed_; }
  uint64_t BlksSharedWithPrev() const { return blksSharedWithPrev_; }
  uint64_t BlksSharedWithNext() const { return blksSharedWithNext_; }
  uint64_t BlksSharedWithPrevNext() const { return blksSharedWithPrevNext_; }
  uint64_t PrevSnapId() const { return prevSnapId_; }
  uint64_t NextSnapId() const { return nextSnapId_; }

 private:
  // Another tree of the store, as a batch sees it.
  struct Tree {
    ZARNUUID volume;
    uint64_t snapId = 0;
    bool live = false;
    // A tree being deleted holds nothing below this key.
    KOLMFileSysTreeKey from;
    std::vector<Interval> held;  // what it holds of the batch, in key order
  };

  bool StopCheck();
  TSK_ReturnStatus ListTrees(KOLMLogical::Session* session, std::vector<Tree>* trees);
  TSK_ReturnStatus ScanTree(KOLMLogical::Session* session, Tree* tree);
  TSK_ReturnStatus LockAndScanLive(KOLMLogical::Session* session, Tree* tree);
  TSK_ReturnStatus Decide(KOLMLogical::Session* session, std::vector<Tree>* trees,
                          std::vector<KOLMFreeExtents>* frees);
  // Clears the shared bit of the tree's live record over file blocks [ps, pe)
  // of d's object, when it is as read.
  TSK_ReturnStatus ClearShared(KOLMLogical::Session* session, const Tree& tree, const Interval& d,
                               uint64_t ps, uint64_t pe);
  void CountClasses(const std::vector<Interval>& prev, const std::vector<Interval>& next);

  const ZARNUUID volume_;
  const uint64_t snapId_;
  uint64_t prevSnapId_ = 0;
  uint64_t nextSnapId_ = 0;
  bool nextIsLive_ = false;
  const uint32_t batchSize_;
  State state_ = StateInitDelCtx;
  bool abort_ = false;
  bool scanFinished_ = false;
  std::chrono::steady_clock::time_point start_;
  KOLMVolContext* const server_;
  SnapDeleteMgr* const mgr_;
  Final final_;
  bool lite_ = true;

  std::vector<Interval> deleted_;
  std::vector<Interval> prev_;
  std::vector<Interval> next_;
  std::vector<KOLMFileSysTreeKeyExt> batch_;
  KOLMScanContext context_;
  KOLMFileSysTreeKey startKey_;
  KOLMFileSysTreeKey curKey_;

  uint64_t blksFreed_ = 0;
  uint64_t blksSharedWithPrev_ = 0;
  uint64_t blksSharedWithNext_ = 0;
  uint64_t blksSharedWithPrevNext_ = 0;
  uint64_t errorCount_ = 0;
  uint64_t batches_ = 0;
};

// Runs a deletion of {volume, snapId} to its end on the calling fiber: no
// manager, no checkpoint, batches of 3; the snapshot is marked for deletion
// already. Returns the engine's status.
TSK_ReturnStatus RunSnapshotDeletion(KOLMVolContext* server, const ZARNUUID& volume,
                                     uint64_t snapId, const SnapshotDeleteEngine::Final& final);

}  // namespace KOLMVolSnapDelete
