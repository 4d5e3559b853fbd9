#include "kolm/fsck/fsck.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/chunk_store_check.h"
#include "kolm/fsck/fs_tree_check.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/mutex.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/data_bitmap.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"

using KOLMFsckNS::CheckContext;
using KOLMFsckNS::ChunkStoreCheck;
using KOLMFsckNS::ErrorInjectParams;
using KOLMFsckNS::Params;

namespace {

// Tuple-cache budget of the block-count injector.
constexpr uint64_t kRepairTupleBytes = 1488;

using Clock = std::chrono::steady_clock;

// One wait for a snapshot lock: a helper fiber queues for the lock and hands
// it over, or, when the waiter gave up first, releases it again at once.
struct LockWait {
  KOLMMutex mutex;
  KOLMCond cond;
  bool locked = false;     // with mutex
  bool abandoned = false;  // with mutex
};

// Takes the handle's snapshot lock exclusive unless `deadline` passes first.
bool WriteLockUntil(const VolHandle& handle, Clock::time_point deadline) {
  auto wait = std::make_shared<LockWait>();
  VolHandle held = handle;
  KOLMFiber_CreateOn(
      -1,
      [wait, held = std::move(held)]() mutable {
        held.WriteLock();
        bool keep = false;
        {
          KOLMMutexGuard guard(wait->mutex);
          keep = !wait->abandoned;
          wait->locked = keep;
          if (keep) {
            wait->cond.Signal(&wait->mutex);
          }
        }
        if (!keep) {
          held.WriteUnlock();
        }
        held.Close();
      },
      "fsck-lock", true);
  KOLMMutexGuard guard(wait->mutex);
  while (!wait->locked) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      wait->abandoned = true;
      return false;
    }
    wait->cond.WaitForMSec(&wait->mutex, static_cast<int>(left) + 1);
  }
  return true;
}

// The run's exclusion: the registry closed to opens and every open snapshot
// locked exclusive (by volume UUID, then snapshot id), the current volume's
// among them.
class Exclusion {
 public:
  explicit Exclusion(KOLMVolContext* server) : lib_(server->GetVolLib()) {}
  ~Exclusion() { Release(); }
  Exclusion(const Exclusion&) = delete;
  Exclusion& operator=(const Exclusion&) = delete;

  // TSK_BUSY, nothing held, when the locks are not all had in time.
  TSK_ReturnStatus Take() {
    if (lib_ == nullptr) {
      return TSK_OK;
    }
    lib_->BlockOpens();
    blocked_ = true;
    std::vector<VolHandle> handles = lib_->OpenSnapshotHandles();
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(KOLMFsckNS::lockWaitMSec);
    for (VolHandle& h : handles) {
      if (!WriteLockUntil(h, deadline)) {
        Log("FSCK: %s: snapshot %lu of a volume stays busy, giving up\n",
            lib_->GetServer()->GetName(), static_cast<unsigned long>(h.SnapID()));
        Release();
        return TSK_BUSY;
      }
      locked_.push_back(std::move(h));
    }
    return TSK_OK;
  }

  void Release() {
    for (auto it = locked_.rbegin(); it != locked_.rend(); ++it) {
      it->WriteUnlock();
    }
    locked_.clear();
    if (blocked_) {
      lib_->UnblockOpens();
      blocked_ = false;
    }
  }

 private:
  VolLib* const lib_;
  bool blocked_ = false;
  std::vector<VolHandle> locked_;
};

// Data store 0's concat chunk `type` and its block count by the header.
TSK_ReturnStatus ConcatChunkOf(KOLMVolContext* server, uint8_t type, KOLMChunk** chunk,
                               uint64_t* blocks) {
  KOLMChunkStore* store = nullptr;
  TSK_ReturnStatus status = server->FindDataChunkStore(0, &store);
  if (status != TSK_OK) {
    return status;
  }
  KOLMChunkHeaderBlock header;
  status = store->GetChunkHeaderBlock(&header);
  if (status != TSK_OK) {
    return status;
  }
  *chunk = store->GetConcatChunk(type);
  *blocks = header.concatChunkSize[type] >> server->param_.metaBlkShift;
  return *chunk != nullptr ? TSK_OK : TSK_NOT_FOUND;
}

}  // namespace

namespace {

// One pass of the check in a session of its own (steps 4 to 9). A repair
// pass (`fix`) stops after its first repair and commits it alone, whatever
// else it found, and says in *repair how that went. A check-only pass
// commits nothing it did not write.
enum class Repair { kNone, kCommitted, kFailed };
TSK_ReturnStatus RunPass(KOLMVolContext* server, Params* params, bool fix, Repair* repair) {
  // 4. The pass's physical transaction, the fiber's current one.
  KOLMPhysicalTxn txn(server, false, KOLMDefaultPagesPerROTxn, true);
  // 5.
  KOLMLogical::Session session;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxn(
      server->GetLLog(), KOLMLogical::Op::FSCK, &session, fix ? KOLMFsckNS::repairTupleBytes : 0);
  uint64_t made = 0;
  if (status == TSK_OK) {
    // 6. to 8.
    CheckContext context;
    context.params = params;
    context.session = &session;
    context.stopAfterRepair = fix;
    ChunkStoreCheck check(&context, server);
    status = check.Init();
    if (status == TSK_OK) {
      status = check.Run();
    }
    // 9.
    check.ReleaseCursors();
    context.usedBlocks.reset();
    context.blockRefs.reset();
    made = context.repairs;
  }
  if (fix && made > 0) {
    // The session holds the one rewritten record and nothing else. A
    // session at a snapshot keeps no changes: the record commits from the
    // volume's live tree.
    status = session.curSnapId == 0 ? TSK_OK : session.FSChangeCurrent(session.curVolume, 0);
    status = session.End(status);
    if (status != TSK_OK) {
      Log("FSCK: %s: committing a repair failed: %s\n", server->GetName(),
          TSK_ReturnStatusToString(status));
    }
    *repair = status == TSK_OK ? Repair::kCommitted : Repair::kFailed;
    return status;
  }
  return session.End(status);
}

}  // namespace

TSK_ReturnStatus KOLMFsck(Params* params) {
  KOLMVolContext* server = params->server;
  // 1. The background tasks stop first; nothing else writes then but the
  // handles, which the exclusion shuts out.
  server->StopAsyncTasks(true);
  TSK_ReturnStatus status = TSK_OK;
  {
    // 2. The current volume's handle (opened now when it is not) and every
    // open snapshot's lock.
    const VolHandle current = server->CtxVH();
    Exclusion exclusion(server);
    status = exclusion.Take();
    // 3. Everything committed reaches the trees first.
    if (status == TSK_OK) {
      status = server->GetLLog()->Flush(false, true);
      if (status != TSK_OK) {
        Log("FSCK: %s: logical log flush failed: %s\n", server->GetName(),
            TSK_ReturnStatusToString(status));
      }
    }
    // Repair passes: each finds and commits one block-count repair, until a
    // pass finds none to make. Their output is not the run's. A snapshot has
    // one record, so a store of n snapshots needs at most n + 1 of them; a
    // repair that does not hold ends the passes.
    if (status == TSK_OK && params->needsFix) {
      std::vector<std::pair<ZARNUUID, uint64_t>> repaired;
      for (;;) {
        std::ostringstream scratch;
        Params pass;
        pass.server = server;
        pass.volUUID = params->volUUID;
        pass.snap = params->snap;
        pass.needsFix = true;
        pass.out = &scratch;
        Repair repair = Repair::kNone;
        const TSK_ReturnStatus passStatus = RunPass(server, &pass, true, &repair);
        if (repair == Repair::kFailed ||
            (passStatus != TSK_OK && passStatus != TSK_FAILURE && passStatus != TSK_INTERRUPTED)) {
          // A session that did not begin, a check that stopped or a repair
          // that did not commit: the pass's status and output are the run's.
          // The repairs before it stay; the next check reports the rest.
          status = passStatus;
          if (params->out != nullptr) {
            *params->out << scratch.str();
          }
          params->errors = pass.errors;
          params->status = pass.status;
          break;
        }
        if (repair != Repair::kCommitted) {
          break;  // nothing left to repair
        }
        const std::pair<ZARNUUID, uint64_t> which{pass.volUUID, pass.snap >> 1};
        if (std::find(repaired.begin(), repaired.end(), which) != repaired.end()) {
          break;
        }
        repaired.push_back(which);
      }
    }
    // The last pass only checks; its status and findings are the run's.
    if (status == TSK_OK) {
      status = RunPass(server, params, false, nullptr);
    }
    // 10. The locks and the registry.
    exclusion.Release();
  }
  // 12.
  server->StartAsyncTasks();
  return status;
}

TSK_ReturnStatus ErrorInjectMetaData(ErrorInjectParams* params) {
  KOLMVolContext* server = params->server;
  const uint64_t metaBlkSize = uint64_t{1} << server->param_.metaBlkShift;
  uint8_t type = 0;
  if (params->type == 0) {
    type = KOLMConcatChunkType_Bitmap;
    if (params->blockOffset >= KOLMNumEntPerBitmap(metaBlkSize) || params->value > 1) {
      return TSK_BAD_PARAM;
    }
  } else if (params->type == 1) {
    type = KOLMConcatChunkType_BitmapSum;
    if (params->blockOffset >= KOLMNumEntPerBitmapSum(metaBlkSize)) {
      return TSK_BAD_PARAM;
    }
  } else {
    return TSK_BAD_PARAM;
  }
  KOLMChunk* chunk = nullptr;
  uint64_t blocks = 0;
  TSK_ReturnStatus status = ConcatChunkOf(server, type, &chunk, &blocks);
  if (status != TSK_OK) {
    return status;
  }
  if (params->blockIdx >= blocks) {
    return TSK_BAD_PARAM;
  }
  // A write transaction of its own: the change is logged and survives a
  // restart like any other.
  KOLMPhysicalTxn txn;
  status = server->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
  if (status != TSK_OK) {
    return status;
  }
  KOLMBlockCacheEntOpaque* entry = nullptr;
  status = KOLMBlockCacheGet(chunk, params->blockIdx, KOLMCacheFlagExclusive, &entry, &txn);
  if (status == TSK_OK) {
    KOLMBlockCacheMarkDirty(&txn, entry);
    uint8_t* block = static_cast<uint8_t*>(KOLMBlockCacheData(entry));
    if (params->type == 1) {
      KOLMBitmapSumSetFree(block, params->blockOffset, static_cast<uint32_t>(params->value));
    } else {
      uint8_t& byte = block[KOLMDataBitmap::kBitsOffset + params->blockOffset / 8];
      const uint8_t mask = static_cast<uint8_t>(1u << (params->blockOffset % 8));
      if (((byte & mask) != 0) != (params->value != 0)) {
        byte ^= mask;
      }
    }
    status = KOLMBlockCacheRelease(entry, &txn);
  }
  txn.Commit(false);
  return status;
}

TSK_ReturnStatus ErrorInjectVolSnapTreeBlkNum(ErrorInjectParams* params) {
  KOLMVolContext* server = params->server;
  const VolHandle handle = server->CtxVH();
  if (handle.IsOpen()) {
    handle.WriteLock();
  }
  const KOLMVolContext::CurrentVolume current = server->GetCurrentVolume();
  KOLMLogical::Session session;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(
      server, current.volume, current.snapId, &session, kRepairTupleBytes);
  if (status == TSK_OK) {
    KOLMVolSnapTreeNS::VolSnapView view(&session);
    KOLMVolSnapTreeValSnapInfo info;
    status = view.LookupSnapshot(current.volume, current.snapId, &info);
    if (status == TSK_OK) {
      // The stored counters grow by what a rewritten record carries.
      info.numBlks = static_cast<int64_t>(params->value);
      info.numObjs = 0;
      info.sharedBlks = 0;
      status = view.UpdateSnapshot(info, false);
    }
  }
  status = session.End(status);
  if (handle.IsOpen()) {
    handle.WriteUnlock();
  }
  return status;
}

TSK_ReturnStatus KOLMFsckSnapTree(KOLMVolContext* server, KOLMLogical::Session* session,
                                  const ZARNUUID& volume, uint64_t snapId, std::string* findings) {
  findings->clear();
  std::ostringstream out;
  KOLMFsckNS::Params params;
  params.server = server;
  params.volUUID = volume;
  params.snap = snapId << 1 | 1;
  params.out = &out;
  KOLMFsckNS::CheckContext context;
  context.params = &params;
  context.session = session;
  TSK_ReturnStatus status = session->FSChangeCurrent(volume, snapId);
  if (status == TSK_OK) {
    KOLMFsckNS::FSTreeCheck check(&context);
    status = check.Run();
  }
  if (status == TSK_OK && params.status != TSK_OK) {
    *findings = params.errors.empty() ? out.str() : params.errors;
    if (findings->empty()) {
      *findings = "check failed\n";
    }
  }
  return status;
}
