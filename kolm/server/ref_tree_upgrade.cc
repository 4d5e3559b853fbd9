// The feature bits of a server's store and the reference-tree upgrade: bit 0
// of the root chunk header's featureCompat (the lite reference mode), set
// once together with a new, empty reference-count tree; the replaced tree is
// recorded in the root-undo tree and deleted in the background, resumably.
#include "kolm/server/ref_tree_upgrade.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <utility>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/process_context.h"
#include "kolm/storage/server_controller.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

namespace {

// ---- What the upgrade asks of the process's controller and of discovery ----
//
// The hypervisor-host flag of the manager, the cluster's on-disk format
// version and the registration of the controller's upgrade callback, all
// through the controller the manager installed (by default: off the host,
// the version "not found", no callback kept).

bool OnHost(const KOLMServer* server) {
  const KOLMProcessContext* manager = server->GetManager();
  return manager != nullptr ? manager->onHost : HostType_OSIsTSK();
}

TSK_ReturnStatus GetZARNFormatVersion(const KOLMServer* server, uint32_t* version) {
  *version = 0;
  return server->GetController()->GetZARNFormatVersion(version);
}

// The callback stops the server's background tasks (StopAsyncTasks(false)),
// runs FeatureUpgrade and starts them again, on every running server, once
// the cluster's version rises above kLastFormatVersionWithoutRefLite.
void RegisterKOLMUpgradeCB(const KOLMServer* server) {
  server->GetController()->RegisterKOLMUpgradeCB();
}

// ---- end of the controller's part ----

std::atomic<KOLMRefTreeUpgradeHook> gHook{nullptr};
// Set once any server of the process has answered IsSnapshotEnabled with its
// bit 0 set.
std::atomic<bool> gSnapshotLatch{false};

void Report(KOLMServer* server, KOLMRefTreeUpgradeStep step, uint64_t deleted) {
  if (KOLMRefTreeUpgradeHook hook = gHook.load(std::memory_order_acquire)) {
    hook(server, step, deleted);
  }
}

bool Lite(const KOLMServer* server) {
  return (server->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0;
}

// The snapshot lock of the command working volume, in write mode, while
// alive; nothing when no working volume is open.
class WorkingVolumeWriteLock {
 public:
  explicit WorkingVolumeWriteLock(VolHandle handle) : handle_(std::move(handle)) {
    if (handle_.IsOpen()) {
      handle_.WriteLock();
    }
  }
  ~WorkingVolumeWriteLock() {
    if (handle_.IsOpen()) {
      handle_.WriteUnlock();
    }
  }
  WorkingVolumeWriteLock(const WorkingVolumeWriteLock&) = delete;
  WorkingVolumeWriteLock& operator=(const WorkingVolumeWriteLock&) = delete;

  bool held() const { return handle_.IsOpen(); }

 private:
  VolHandle handle_;
};

// Whether the reference-count tree of data store 0 holds no record (a store
// without that tree holds none).
TSK_ReturnStatus RefTreeIsEmpty(KOLMServer* server, bool* empty) {
  KOLMChunkStore* dcs0 = nullptr;
  TSK_ReturnStatus status = server->FindDataChunkStore(0, &dcs0);
  if (status != TSK_OK) {
    return status;
  }
  KOLMRefCountTree* tree = dcs0->Tree<KOLMRefCountTree>();
  *empty = true;
  if (!tree->opened()) {
    return TSK_OK;
  }
  KOLMPhysicalTxn txn(server, false, KOLMDefaultPagesPerROTxn, true);
  status = tree->LookupRange(&txn, KOLMRefCountTreeKey::Make(0),
                             KOLMRefCountTreeKey::Make(UINT64_MAX), nullptr, nullptr);
  if (status == TSK_NOT_FOUND) {
    return TSK_OK;
  }
  *empty = false;
  return status;
}

// The blocks of data store 0 whose reference count is above one: blocks a
// snapshot, clone or file clone shares. The lite tree keeps no such counts,
// so a store holding any cannot change mode without losing them.
TSK_ReturnStatus SharedRefBlocks(KOLMServer* server, uint64_t* blocks) {
  *blocks = 0;
  KOLMChunkStore* dcs0 = nullptr;
  TSK_ReturnStatus status = server->FindDataChunkStore(0, &dcs0);
  if (status != TSK_OK) {
    return status;
  }
  KOLMRefCountTree* tree = dcs0->Tree<KOLMRefCountTree>();
  if (!tree->opened()) {
    return TSK_OK;
  }
  KOLMBTreeIterator<KOLMRefCountTree> it;
  status = tree->InitScan(KOLMRefCountTreeKey::Make(0), KOLMRefCountTreeKey::Make(UINT64_MAX), it);
  while (status == TSK_OK && !it.AtEnd()) {
    if (it.rcrd().count() > 1) {
      *blocks += it.rcrd().length();
    }
    status = it.Advance();
  }
  return status;
}

}  // namespace

KOLMRootUndoTreeKey KOLMOldRefTreeKey(const ZARNUUID& server) {
  return KOLMRootUndoTreeKey::Make(server, KOLMUndoSingleEntrySeq);
}

KOLMRootUndoTreeVal KOLMOldRefTreeVal(uint64_t oldRoot) {
  return KOLMRootUndoTreeVal::Make(KOLM_ROOT_UNDO_OLD_REF_TREE, oldRoot, 0, 0, 0);
}

void KOLMSetRefTreeUpgradeHook(KOLMRefTreeUpgradeHook hook) {
  gHook.store(hook, std::memory_order_release);
}

TSK_ReturnStatus KOLMServer::FeatureUpgrade() {
  if (!Lite(this)) {
    if (!param_.oneGcs) {
      // The old tree is found through data store 0, replaced on the root
      // store and deleted through the metadata store: one store only here.
      Warning("SERVER: %s: featureCompat: 0x%x not upgraded: not a single chunk store\n", name_,
              GetFeatureBits());
    } else if (OnHost(this)) {
      uint32_t version = 0;
      const TSK_ReturnStatus status = GetZARNFormatVersion(this, &version);
      if (status != TSK_OK) {
        return status;
      }
      if (version <= kLastFormatVersionWithoutRefLite) {
        RegisterKOLMUpgradeCB(this);
      } else {
        (void)SetFeatureBits(KOLMFeatureRefTreeLite);
      }
    } else {
      (void)SetFeatureBits(KOLMFeatureRefTreeLite);
    }
  }
  DeleteOldRefTree();
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::SetFeatureBits(uint32_t /*bits*/) {
  if (Lite(this)) {
    return TSK_OK;
  }
  return EnableFeatureSnapshotRefLite();
}

TSK_ReturnStatus KOLMServer::EnableFeatureSnapshotRefLite() {
  if (Lite(this)) {
    return TSK_OK;
  }
  KOLMChunkStore* root = GetRootChunkStore();
  if (root == nullptr) {
    return TSK_INVALID_STATE;
  }
  // Working volume first, then the root store: no command on the volume and
  // no user of the root store's trees runs until the change is durable.
  WorkingVolumeWriteLock volumeLock(CtxVH());
  KOLMWriteGuard rootLock(root->GetLock());
  if (Lite(this)) {
    return TSK_OK;  // a caller before us finished meanwhile
  }
  TSK_ReturnStatus status = TSK_OK;
  // The reference counts cached in the logical log go into the old tree.
  if (llog_.isOpen() && (status = llog_.Flush(false, true)) != TSK_OK) {
    return status;
  }
  // Snapshots, clones and file clones made in the counted mode (off the
  // host nothing stops them) share blocks through their counts and through
  // shared tree nodes; the lite mode knows neither and would free such a
  // block at its first overwrite.
  uint64_t shared = 0;
  if ((status = SharedRefBlocks(this, &shared)) != TSK_OK) {
    return status;
  }
  if (shared != 0) {
    Warning("SERVER: %s: featureCompat: 0x%x not upgraded: %" PRIu64
            " blocks have more than one reference\n",
            name_, GetFeatureBits(), shared);
    return TSK_NOT_SUPPORTED;
  }
  if (AnyVolumeHasSnapshots()) {
    Warning("SERVER: %s: featureCompat: 0x%x not upgraded: a volume has snapshots\n", name_,
            GetFeatureBits());
    return TSK_NOT_SUPPORTED;
  }
  bool replaceTree = param_.oneGcs;
  if (!replaceTree) {
    bool empty = false;
    if ((status = RefTreeIsEmpty(this, &empty)) != TSK_OK) {
      return status;
    }
    if (!empty) {
      Warning(
          "SERVER: %s: the reference tree of a store that is not a single chunk store "
          "cannot be replaced\n",
          name_);
      return TSK_NOT_SUPPORTED;
    }
  }
  KOLMPhysicalTxn txn;
  status = GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
  if (status != TSK_OK) {
    return status;
  }
  // Nothing of a failed change may become durable: the record naming the
  // live tree would have the next start delete it.
  auto fail = [&](const char* what) {
    Log("SERVER: %s: %s\n", name_, what);
    txn.MarkFailed(status);
    txn.Commit(false);
    return status;
  };
  if (replaceTree) {
    if ((status = CreateNewRefTree(&txn)) != TSK_OK) {
      return fail("Create new RefTree failed.");
    }
    Report(this, KOLMRefTreeUpgradeStep::kRefTreeReplaced, 0);
  }
  KOLMBlockCacheEntOpaque* header = nullptr;
  if ((status = KOLMGetChunkHeader(this, &header, &txn)) != TSK_OK) {
    return fail("ChunkHeader not found.");
  }
  uint8_t* field = static_cast<uint8_t*>(KOLMBlockCacheData(header)) +
                   KOLMChunkHeaderBlock::kFeatureCompatOffset;
  KOLMBlockCacheMarkDirty(&txn, header);
  const uint32_t bits = KOLMLoadLE32(field) | KOLMFeatureRefTreeLite;
  KOLMStoreLE32(field, bits);
  if ((status = KOLMBlockCacheRelease(header, &txn)) != TSK_OK) {
    return fail("ChunkHeader release failed.");
  }
  txn.Commit(false);
  // From the commit on the store runs on the new tree: the cached bits
  // follow the header, whatever the drain gives.
  SetCachedFeatureBits(bits);
  Report(this, KOLMRefTreeUpgradeStep::kUpgradeCommitted, 0);
  if ((status = GetPhysicalLog()->FlushDrain(false)) != TSK_OK) {
    return status;
  }
  Log("%s: RefTreeLiteEnabled: %d\n", name_, static_cast<int>(bits & KOLMFeatureRefTreeLite));
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CreateNewRefTree(KOLMPhysicalTxn* txn) {
  KOLMChunkStore* root = nullptr;
  TSK_ReturnStatus status = FindChunkStore(uuid_, &root, false);
  if (status != TSK_OK) {
    return status;
  }
  KOLMChunkStore* dcs0 = nullptr;
  if ((status = FindDataChunkStore(0, &dcs0)) != TSK_OK) {
    return status;
  }
  KOLMRefCountTree* old = dcs0->Tree<KOLMRefCountTree>();
  if (old->opened()) {
    KOLMRootUndoTree* undo = root->Tree<KOLMRootUndoTree>();
    if (!undo->opened()) {
      return TSK_INVALID_STATE;
    }
    // A record still there names a tree not yet deleted: never lose it.
    KOLMRootUndoTreeVal existing;
    status =
        undo->Insert(txn, KOLMOldRefTreeKey(uuid_), KOLMOldRefTreeVal(old->rootBlock()), &existing);
    if (status != TSK_OK) {
      return status;
    }
  }
  // The old handle goes with the replacement; its blocks stay for the
  // deletion.
  return root->ReplaceRefTree(txn);
}

void KOLMServer::DeleteOldRefTree() {
  KOLMChunkStore* mcs = nullptr;
  TSK_ReturnStatus status = FindMetaChunkStore(&mcs);
  if (status != TSK_OK) {
    Log("SERVER: %s: failed to get metachunkstore: %s\n", name_, TSK_ReturnStatusToString(status));
    return;
  }
  KOLMChunkStore* root = GetRootChunkStore();
  KOLMRootUndoTree* undo = root != nullptr ? root->Tree<KOLMRootUndoTree>() : nullptr;
  if (undo == nullptr || !undo->opened()) {
    return;
  }
  WorkingVolumeWriteLock volumeLock(CtxVH());
  if (volumeLock.held() && llog_.isOpen() && llog_.Flush(false, true) != TSK_OK) {
    return;
  }
  KOLMPhysicalLog* plog = GetPhysicalLog();
  const auto pages = static_cast<uint32_t>(KOLMDefaultPLogMaxPagesPerTxn);
  auto txn = std::make_unique<KOLMPhysicalTxn>();
  if ((status = plog->Begin(txn.get(), pages)) != TSK_OK) {
    Log("SERVER: %s: transaction begin failed: %s\n", name_, TSK_ReturnStatusToString(status));
    return;
  }
  // A failure from here on keeps the record: what was committed stays
  // deleted, the open transaction's part never becomes durable.
  auto fail = [&] {
    Log("SERVER: %s: refCntTree delete failed: %s\n", name_, TSK_ReturnStatusToString(status));
    if (txn != nullptr) {
      txn->MarkFailed(status);
      txn->Commit(false);
    }
  };

  KOLMRootUndoTreeKey recordKey;
  uint64_t oldRoot = 0;
  bool found = false;
  {
    KOLMRootUndoTreeKey top;
    memset(top.bytes, 0xff, sizeof top.bytes);
    KOLMBTreeIterator<KOLMRootUndoTree> it;
    status = undo->InitScan(KOLMRootUndoTreeKey(), top, it);
    while (status == TSK_OK && !it.AtEnd()) {
      if (it.rcrd().kind() == KOLM_ROOT_UNDO_OLD_REF_TREE) {
        recordKey = it.key();
        oldRoot = it.rcrd().word(0);
        found = true;
        break;
      }
      status = it.Advance();
    }
  }
  if (status != TSK_OK) {
    return fail();
  }
  if (!found) {
    txn->Commit(false);
    if ((status = plog->FlushDrain(false)) != TSK_OK) {
      Log("SERVER: %s: plog flush failed: %s\n", name_, TSK_ReturnStatusToString(status));
    }
    return;
  }

  KOLMChunk* payload = nullptr;
  KOLMRefCountTree old;
  status = KOLMFindChunk(mcs, this, mcs->GetUUID(), KOLMChunkCategory_Concat,
                         KOLMConcatChunkType_MetaPayload, &payload);
  if (status == TSK_OK) {
    status = old.Open(payload, oldRoot);
  }
  KOLMBTreeIterator<KOLMRefCountTree> it;
  if (status == TSK_OK) {
    status = old.InitScan(KOLMRefCountTreeKey::Make(0), KOLMRefCountTreeKey::Make(UINT64_MAX), it);
  }
  if (status != TSK_OK) {
    Log("SERVER: %s: refCntTree initialization failed: %s\n", name_,
        TSK_ReturnStatusToString(status));
    return fail();
  }
  uint64_t deleted = 0;
  while (!it.AtEnd()) {
    const uint64_t block = it.key().block();
    status = block == UINT64_MAX ? TSK_END_OF_KEYSPACE
                                 : old.DeleteRange(txn.get(), KOLMRefCountTreeKey::Make(block),
                                                   KOLMRefCountTreeKey::Make(block + 1));
    if (status != TSK_OK) {
      Log("SERVER: %s: refCntTree delete of key failed: %s\n", name_,
          TSK_ReturnStatusToString(status));
      return fail();
    }
    deleted++;
    if (deleted > kOldRefTreeDeletesPerTxn && deleted % kOldRefTreeDeletesPerTxn == 1) {
      txn->Commit(true);
      Report(this, KOLMRefTreeUpgradeStep::kOldTreeCommitted, deleted);
      txn = std::make_unique<KOLMPhysicalTxn>();
      if ((status = plog->Begin(txn.get(), pages)) != TSK_OK) {
        Log("SERVER: %s: transaction begin failed: %s\n", name_, TSK_ReturnStatusToString(status));
        txn.reset();
        return fail();
      }
    }
    if ((status = it.Advance()) != TSK_OK) {
      return fail();
    }
  }
  it.Clear();
  if ((status = old.DeleteTree(txn.get())) != TSK_OK ||
      (status = undo->DeleteRange(txn.get(), recordKey, recordKey.Next())) != TSK_OK) {
    return fail();
  }
  Log("SERVER: %s: rootBlk:%" PRIu64 " for RefCntTree deleted.\n", name_, oldRoot);
  txn->Commit(false);
  Report(this, KOLMRefTreeUpgradeStep::kOldTreeDeleted, deleted);
  if ((status = plog->FlushDrain(false)) != TSK_OK) {
    Log("SERVER: %s: plog flush failed: %s\n", name_, TSK_ReturnStatusToString(status));
  }
}

TSK_ReturnStatus KOLMServer::GetRefliteEnableStatus(bool* enabled) {
  *enabled = true;
  if (!OnHost(this)) {
    return TSK_OK;
  }
  uint32_t version = 0;
  const TSK_ReturnStatus status = GetZARNFormatVersion(this, &version);
  if (status != TSK_OK) {
    return status;
  }
  *enabled = version > kLastFormatVersionWithoutRefLite;
  return TSK_OK;
}

bool KOLMServer::IsSnapshotEnabled() const {
  if (!OnHost(this)) {
    return true;
  }
  if (gSnapshotLatch.load(std::memory_order_relaxed)) {
    return true;
  }
  if (Lite(this)) {
    gSnapshotLatch.store(true, std::memory_order_relaxed);
    return true;
  }
  return !snapshotDisabled_.load(std::memory_order_relaxed);
}
