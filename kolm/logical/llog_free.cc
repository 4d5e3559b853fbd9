// The two write-back steps that act on the shared caches before they reach
// the trees: freeing the blocks whose reference count fell to zero or below,
// and removing the snapshot-delete checkpoints of deleted snapshots.

#include <algorithm>
#include <cinttypes>

#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/merge_iterator.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/logical/logical_context.h"
#include "kolm/storage/chunk.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

namespace KOLMLogical {

namespace {

std::atomic<bool> gNegativeRefCountCheck{false};

// The entries of one chunk store in the shared Ref cache seen as a stream of
// intervals, one per entry, uncut. Block numbers order only within a store,
// so the pass merges each store's run on its own.
class DecorativeIterator {
 public:
  using Interval = KOLMRefCountInterval;

  DecorativeIterator(KOLMRefExtentCache::ExternalCacheIterator* it, const ZARNUUID& store)
      : it_(it), store_(store) {}
  bool AtEnd() const { return it_->AtEnd() || it_->position()->first.store != store_; }
  const Interval& Current() const { return it_->Current(); }
  TSK_ReturnStatus Step() { return it_->Step(); }
  KOLMRefExtentCache::BTreeIntervalSetItor position() const { return it_->position(); }

 private:
  KOLMRefExtentCache::ExternalCacheIterator* it_;
  ZARNUUID store_;
};

using ReservedIterator = STLIterator<KOLMLogicalAllocNS::RefIntervalSet, KOLMRefCountInterval>;
using DiffMerge = KOLMMergeIterator<KOLMDiffResolver<DecorativeIterator, ReservedIterator>>;

// The reference count an interval of the Ref cache stands for.
int64_t RefCountOf(const KOLMRefCountInterval& interval) {
  return interval.defined() ? interval.value.count() : 0;
}

KOLMChunk* DataPayloadOf(KOLMChunkStore* store, KOLMLogicalContext* server) {
  KOLMChunk* chunk = store->GetConcatChunk(KOLMConcatChunkType_DataPayload);
  if (chunk == nullptr) {
    (void)KOLMFindChunk(store, server, store->GetUUID(), KOLMChunkCategory_Concat,
                        KOLMConcatChunkType_DataPayload, &chunk);
  }
  return chunk;
}

}  // namespace

void LLog::SetNegativeRefCountCheck(bool enabled) {
  gNegativeRefCountCheck.store(enabled, std::memory_order_relaxed);
}

bool LLog::NegativeRefCountCheck() { return gNegativeRefCountCheck.load(std::memory_order_relaxed); }

TSK_ReturnStatus LLog::FreeUnmappedPass(KOLMRefExtentCache::ExternalCacheIterator* it,
                                        const KOLMLogicalAllocNS::RefIntervalSet& reserved,
                                        const FreeFn& free, const FreePassEnv& env) {
  const KOLMLogicalAllocNS::RefIntervalSet none;
  FreeRun run{it, free, env};
  while (!it->AtEnd()) {
    const ZARNUUID store = it->position()->first.store;
    const bool ours = !env.haveReservedStore || store == env.reservedStore;
    const TSK_ReturnStatus status = run.Store(store, ours ? reserved : none);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus LLog::FreeRun::Store(const ZARNUUID& store,
                                      const KOLMLogicalAllocNS::RefIntervalSet& reserved) {
  DecorativeIterator cache(it, store);
  ReservedIterator res(reserved);
  KOLMMergeType type = KOLM_MERGE_NONE;
  DiffMerge merge;
  merge.Init(&cache, &res, &type);

  // The entry the pieces come from and its interval as the pass found it:
  // an entry this pass turns UNMAPPED still has its other pieces freed, one
  // that was UNMAPPED before was freed by an earlier pass and is never freed
  // again.
  KOLMRefExtentCache::BTreeIntervalSetItor entry{};
  bool haveEntry = false;
  KOLMRefCountInterval found;
  KOLMChunk* chunk = nullptr;
  bool haveChunk = false;
  const char* name = env.name != nullptr ? env.name : "";

  while (!merge.AtEnd()) {
    if (type == KOLM_MERGE_FIRST || type == KOLM_MERGE_BOTH) {
      const KOLMRefExtentCache::BTreeIntervalSetItor pos = cache.position();
      if (!haveEntry || pos != entry) {
        entry = pos;
        haveEntry = true;
        found = pos->second.interval;
      }
      const int64_t c = RefCountOf(found);
      const KOLMRefCountInterval piece = merge.Current();
      const uint64_t blk = piece.start.block();
      const uint64_t numBlks = piece.Len();
      KOLMRefCountInterval& cached = pos->second.interval;
      const KOLMRefCountInterval unmapped =
          KOLMRefCountInterval::Range(cached.start, cached.End(), KOLMRefCountInterval::UNMAPPED);
      if (c >= 1) {
        // still referenced
      } else if (type == KOLM_MERGE_FIRST) {
        if (c < -1) {
          Log("LOGTXN: %s: found refcount = %" PRId64 " for blkAddr: %" PRIu64
              ", numBlks: %" PRIu64 "\n",
              name, c, blk, numBlks);
          if (env.printJournal) {
            env.printJournal();
          }
          if (env.negativeCheck && !env.recovering) {
            return TSK_INVALID_STATE;
          }
        }
        if (found.state != KOLMRefCountInterval::UNMAPPED) {
          if (!haveChunk) {
            if (env.findChunk) {
              const TSK_ReturnStatus status = env.findChunk(store, &chunk);
              if (status != TSK_OK) {
                return status;
              }
            }
            haveChunk = true;
          }
          const TSK_ReturnStatus status = free(blk, numBlks, chunk);
          if (status == TSK_FAILURE) {
            Warning("LOGTXN: %s: Tried to free freed blocks: intvl=%s\n", name,
                    piece.String().c_str());
            cached = unmapped;  // the blocks are free either way
            if (!env.recovering) {
              return TSK_FAILURE;
            }
          } else if (status != TSK_OK) {
            return status;
          } else {
            cached = unmapped;
          }
        }
      } else if (c == 0) {
        // Reserved: the allocator still holds the blocks.
        cached = unmapped;
      }
    }
    const TSK_ReturnStatus status = merge.Advance(&type);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus LLog::FreeUnmappedExtentsCore(KOLMRefExtentCache::ExternalCacheIterator* it,
                                               const KOLMLogicalAllocNS::RefIntervalSet& reserved,
                                               const FreeFn& free) {
  FreePassEnv env;
  env.name = server_ != nullptr ? server_->GetName() : "";
  env.recovering = recovering_;
  env.negativeCheck = NegativeRefCountCheck();
  KOLMLogicalAllocNS::AllocServer* alloc = dataClient_.server();
  if (alloc != nullptr && alloc->dcs() != nullptr) {
    env.haveReservedStore = true;
    env.reservedStore = alloc->dcs()->GetUUID();
  }
  env.printJournal = [this] { PrintJournalAndCache(); };
  if (server_ != nullptr) {
    env.findChunk = [this](const ZARNUUID& uuid, KOLMChunk** chunk) {
      KOLMChunkStore* store = nullptr;
      const TSK_ReturnStatus status = server_->FindChunkStore(uuid, &store, false);
      if (status != TSK_OK) {
        return status;
      }
      *chunk = DataPayloadOf(store, server_);
      return TSK_OK;
    };
  }
  return FreeUnmappedPass(it, reserved, free, env);
}

TSK_ReturnStatus LLog::FreeUnmappedExtents(bool frozen) {
  KOLMLogicalAllocNS::RefIntervalSet reserved;
  KOLMLogicalAllocNS::AllocServer* alloc = dataClient_.server();
  if (alloc != nullptr) {
    const TSK_ReturnStatus status = alloc->GetAllReservedExtents(server_->GetUUID(), &reserved);
    if (status != TSK_OK) {
      return status;
    }
  }
  const FreeFn free = [this](uint64_t blk, uint64_t numBlks, KOLMChunk* chunk) {
    return chunk == nullptr ? TSK_OK : FreeExtentBlks(blk, numBlks, chunk);
  };
  KOLMRefExtentCache::ConcurrentCache& ref = shared_.ref;
  if (frozen) {
    // Only this pass changes the frozen layer: it runs on a copy of the layer's unreferenced
    // entries, and those it frees turn UNMAPPED in the layer afterwards, so that no reader
    // waits for the frees.
    KOLMRefExtentCache::UnlockedCache copy;
    TSK_ReturnStatus status = ref.CopyFrozenTo(
        &copy, [](const KOLMRefExtentCache::Entry& e) { return RefCountOf(e.interval) < 1; });
    if (status == TSK_OK && copy.size() != 0) {
      KOLMRefExtentCache::ExternalCacheIterator it(copy);
      status = FreeUnmappedExtentsCore(&it, reserved, free);
      // Whatever was freed before a failure is marked so, never freed twice.
      const TSK_ReturnStatus marked = ref.UpdateFrozenIntervals(copy);
      if (status == TSK_OK) {
        status = marked;
      }
    }
    return status;
  }
  // The pass turns entries UNMAPPED: readers must not see them change.
  ref.WriteLock();
  KOLMRefExtentCache::ExternalCacheIterator it(ref);
  const TSK_ReturnStatus status = FreeUnmappedExtentsCore(&it, reserved, free);
  ref.WriteUnlock();
  return status;
}

uint64_t LLog::FreePieceBlocks() const {
  const uint64_t blockSize = uint64_t{1} << server_->param_.metaBlkShift;
  return (KOLMDefaultPLogMaxPagesPerTxn - 16) * KOLMNumEntPerBitmap(blockSize);
}

TSK_ReturnStatus LLog::FreeExtentBlks(uint64_t blk, uint64_t numBlks, KOLMChunk* chunk) {
  if (numBlks == 0) {
    return TSK_OK;
  }
  const uint64_t piece = std::max<uint64_t>(FreePieceBlocks(), 1);
  TSK_ReturnStatus status = TSK_OK;
  while (numBlks > 0) {
    const uint64_t n = std::min(numBlks, piece);
    KOLMPhysicalTxn txn;
    status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogMaxPagesPerTxn));
    if (status != TSK_OK) {
      break;
    }
    status = chunk->FreeDataBlk(&txn, blk, n);
    // A double free is refused before anything changes; any other failure
    // may leave a half-made change, which must never become durable.
    if (status != TSK_OK && !(status == TSK_FAILURE && !server_->InLogRecovery())) {
      txn.MarkFailed(status);
    }
    txn.Commit(false);
    if (status != TSK_OK) {
      break;
    }
    blk += n;
    numBlks -= n;
  }
  return status;
}

TSK_ReturnStatus LLog::RemoveSnapDeleteCheckpoints(bool frozen) {
  KOLMVolSnapExtentCache::ConcurrentCache& volSnap = shared_.volSnap;
  auto remove = [this](const KOLMVolSnapExtentCache::BTreeIntervalSet& map) {
    for (const auto& [key, entry] : map) {
      if (!key.treeKey.snapshot() || entry.interval.state != KOLMVolSnapInterval::UNMAPPED) {
        continue;
      }
      const TSK_ReturnStatus status = RemoveSnapDeleteCheckpoint(key.treeKey);
      if (status != TSK_OK) {
        Warning("LOGTXN: %s: Failed to remove checkpoint.\n", server_->GetName());
        return status;
      }
    }
    return TSK_OK;
  };
  if (frozen) {
    // The layer changes only with the write-back that runs this.
    return remove(volSnap.frozen());
  }
  volSnap.ReadLock();
  const TSK_ReturnStatus status = remove(volSnap.map());
  volSnap.ReadUnlock();
  return status;
}

TSK_ReturnStatus LLog::RemoveSnapDeleteCheckpoint(const KOLMVolSnapTreeKey& key) {
  KOLMPhysicalTxn txn;
  TSK_ReturnStatus status =
      plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
  if (status != TSK_OK) {
    Warning("LOGTXN: %s: Failed to start plog transaction\n", server_->GetName());
    return status;
  }
  status = ScanAndRemoveCheckpoint(
      &txn, KOLMRootUndoTreeKey::Make(key.uuid(), KOLMUndoSingleEntrySeq), key);
  txn.Commit(false);
  return status;
}

TSK_ReturnStatus LLog::ScanAndRemoveCheckpoint(KOLMPhysicalTxn* txn,
                                               const KOLMRootUndoTreeKey& from,
                                               const KOLMVolSnapTreeKey& key) {
  KOLMChunkStore* mcs = metaServer_ != nullptr ? metaServer_->GetChunkStore() : nullptr;
  KOLMRootUndoTree* undo = mcs != nullptr ? mcs->Tree<KOLMRootUndoTree>() : nullptr;
  if (undo == nullptr || !undo->opened()) {
    Warning("LOGTXN: %s: Failed to initialize iterator\n", server_->GetName());
    return TSK_NOT_FOUND;
  }
  ZARNUUID last;
  last.words[0] = UINT64_MAX;
  last.words[1] = UINT64_MAX;
  const KOLMRootUndoTreeKey end = KOLMRootUndoTreeKey::Make(last, UINT64_MAX);
  KOLMBTreeIterator<KOLMRootUndoTree> it;
  TSK_ReturnStatus status = undo->InitScan(from, end, it);
  if (status != TSK_OK) {
    Warning("LOGTXN: %s: Failed to initialize iterator\n", server_->GetName());
    return status;
  }
  const ZARNUUID volume = from.uuid();
  while (!it.AtEnd()) {
    const KOLMRootUndoTreeKey rk = it.key();
    if (rk.uuid() != volume) {
      break;  // keys order by UUID first: no record of the volume follows
    }
    const KOLMRootUndoTreeVal& rv = it.rcrd();
    if (rv.kind() == KOLM_ROOT_UNDO_SNAP_DELETE && rv.word(2) == key.snapId()) {
      status = undo->DeleteRange(txn, rk, rk.Next());
      if (status != TSK_OK) {
        Warning("LOGTXN: %s: Failed to delete checkpoint\n", server_->GetName());
      }
      return status;
    }
    if (rk == end) {
      break;
    }
    status = it.Advance();
    if (status != TSK_OK) {
      Warning("LOGTXN: %s: Failed to advance iterator\n", server_->GetName());
      return status;
    }
  }
  return TSK_OK;
}

}  // namespace KOLMLogical
