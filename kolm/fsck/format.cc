/*
 * Builds a new store on the backend and reads back a few identifiers from it. CreateInstance makes
 * the root chunk, then the physical log, then the chunk stores, whose superblocks and empty trees
 * are written under transactions of that log. The logical log, the management volume and a
 * reserved data block follow. The created objects are collected in a list as the format goes, and
 * a failure hands that list to Undo, so a failed format takes its objects away again. The UUID
 * that RecordMgmtVol puts into the metadata store's superblock is what ReadMgmtVolUUID returns.
 */
#include "kolm/fsck/format.h"

#include <cstring>
#include <functional>
#include <string>

#include "kolm/fs/mgmt_vol.h"
#include "kolm/fsck/chunk_create.h"
#include "kolm/fsck/payload_growth.h"
#include "kolm/logical/llog.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/util.h"
#include "kolm/storage/param.h"
#include "kolm/logical/logical_context.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/chunkstore/superblock.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume.h"

namespace {

// The trees of each store role, in creation order.
constexpr uint8_t kRootTrees[] = {33, 34, 35, 36, 47};
// These are added to kRootTrees when one store plays all roles. They are the union of the metadata
// and data lists without 47, which kRootTrees already has: a type listed twice would be created
// twice, and the second root would replace the first in the superblock.
constexpr uint8_t kSingleStoreTrees[] = {42, 43, 41, 37, 40, 44, 45};
constexpr uint8_t kMetaStoreTrees[] = {42, 47, 43, 41, 37, 40};
constexpr uint8_t kDataStoreTrees[] = {44, 45, 47};

// The tree object is only a tool for the creation and dies on return; what survives is the root
// block number. *root stays as it was when the creation fails.
template <typename Tree>
TSK_ReturnStatus CreateTyped(KOLMPhysicalTxn* txn, KOLMChunk* chunk, uint64_t* root) {
  Tree tree;
  TSK_ReturnStatus status = tree.Create(txn, chunk, 0);
  if (status == TSK_OK) {
    *root = tree.rootBlock();
  }
  return status;
}

// One transaction that writes a store's superblock (block 1 of its
// MetaPayload) with the trees of `trees`; `fill` adds the role's own fields
// and records before the block is released.
TSK_ReturnStatus WriteSuperBlock(KOLMLogicalContext* server, KOLMChunkStore* store,
                                 const std::vector<uint8_t>& trees, uint8_t maxDCSSizeShift,
                                 const std::function<TSK_ReturnStatus(KOLMPhysicalTxn*,
                                                                      KOLMChunkStoreSuperBlock*)>&
                                     records) {
  KOLMPhysicalTxn txn;
  TSK_ReturnStatus status =
      server->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
  // Without a begun transaction there is nothing to finish, so this is the only early return. From
  // here on a failure skips the later steps and still reaches the release and the commit at the
  // end.
  if (status != TSK_OK) {
    Log("FORMAT: Failed to begin physical transaction: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  KOLMChunk* meta = nullptr;
  status = KOLMFindChunk(store, server, store->GetUUID(), KOLMChunkCategory_Concat,
                         KOLMConcatChunkType_MetaPayload, &meta);
  uint64_t blk = 0;
  // The superblock's block is taken before the trees are created, because they allocate from the
  // same payload chunk and could otherwise get its number.
  if (status == TSK_OK) {
    status = KOLMAllocMetaBlk(meta, &txn, &blk);
  }
  // The number is fixed: RecordMgmtVol and ReadMgmtVolUUID fetch KOLMSuperBlockBlkNum without
  // looking it up, so a superblock in another block would not be found.
  if (status == TSK_OK && blk != KOLMSuperBlockBlkNum) {
    Warning("FORMAT: %s: superblock got block %lu\n", server->GetName(), blk);
    status = TSK_FAILURE;
  }
  KOLMChunkStoreSuperBlock sb;
  sb.uuid = store->GetUUID();
  sb.maxDCSSizeShift = maxDCSSizeShift;
  for (uint8_t t : trees) {
    if (status != TSK_OK) {
      break;
    }
    uint64_t root = 0;
    status = KOLMFormatCreateTree(t, &txn, meta, &root);
    // After a failed creation this stores root 0, which does no harm: the loop stops at the next
    // turn and sb is not written, since the steps below need an OK status.
    sb.SetTreeRoot(t, root);
  }
  KOLMBlockCacheEntOpaque* entry = nullptr;
  // The block was just allocated and its whole image is built here, hence NoRead: there is no
  // earlier content to keep.
  if (status == TSK_OK) {
    status = KOLMBlockCacheGet(meta, KOLMSuperBlockBlkNum,
                               KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &entry, &txn);
  }
  if (status == TSK_OK) {
    KOLMBlockCacheMarkDirty(&txn, entry);
    KOLMInitChunkStoreSB(KOLMBlockCacheData(entry),
                         static_cast<uint32_t>(server->param_.metaBlkShift), sb);
    // The store's tree objects learn their roots from sb here. The records callback depends on it,
    // as InsertRecord refuses a tree that is not open.
    status = store->OpenTreesInSuperBlock(sb);
  }
  // An empty callback means that the role has no records, as for the separate data and metadata
  // stores. The block's image is already built at this point, so what the callback changes in sb
  // itself does not reach the block.
  if (status == TSK_OK && records) {
    status = records(&txn, &sb);
  }
  KOLMBlockCacheRelease(entry, &txn);
  // The status has to be handed over before Commit, which ends the transaction on the failing path
  // as well as on the good one.
  txn.MarkFailed(status);
  txn.Commit(false);
  return status;
}

// Inserts through the store's own open tree, so OpenTreesInSuperBlock must have run. The
// superblock's image was built before the insert; were the insert to move the root, say by a
// split, the image would still name the old one, so a changed root counts as failure even though
// the insert went well.
template <typename Tree, typename Key, typename Val>
TSK_ReturnStatus InsertRecord(KOLMPhysicalTxn* txn, KOLMChunkStore* store,
                              KOLMChunkStoreSuperBlock* sb, const Key& key, const Val& val) {
  Tree* tree = store->Tree<Tree>();
  if (tree == nullptr || !tree->opened()) {
    return TSK_INVALID_STATE;
  }
  TSK_ReturnStatus status = tree->Insert(txn, key, val);
  if (status == TSK_OK && tree->rootBlock() != sb->TreeRoot(Tree::kBlkType)) {
    status = TSK_FAILURE;  // the superblock would name a stale root
  }
  return status;
}

constexpr const char* kMgmtVolName = "Management volume";

// The management volume's UUID into bytes 273 to 288 of the metadata store's
// superblock, and into the server.
TSK_ReturnStatus RecordMgmtVol(KOLMVolContext* server, const ZARNUUID& mgmt) {
  KOLMChunkStore* meta = nullptr;
  TSK_ReturnStatus status = server->FindMetaChunkStore(&meta);
  if (status != TSK_OK) {
    return status;
  }
  KOLMPhysicalTxn txn;
  status =
      server->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
  if (status != TSK_OK) {
    Log("FORMAT: %s: Failed to start physical transaction: %s\n", server->GetName(),
        TSK_ReturnStatusToString(status));
    return status;
  }
  KOLMChunk* payload = nullptr;
  status = KOLMFindChunk(meta, server, meta->GetUUID(), KOLMChunkCategory_Concat,
                         KOLMConcatChunkType_MetaPayload, &payload);
  KOLMBlockCacheEntOpaque* entry = nullptr;
  if (status == TSK_OK) {
    // This time the block is read, unlike in WriteSuperBlock: the tree roots and other fields in
    // it must survive. The superblock is decoded, one field is changed and the whole is encoded
    // back under the same exclusive hold.
    status = KOLMBlockCacheGet(payload, KOLMSuperBlockBlkNum, KOLMCacheFlagExclusive, &entry, &txn);
  }
  KOLMChunkStoreSuperBlock sb;
  if (status == TSK_OK) {
    status = KOLMChunkStoreSBDecode(KOLMBlockCacheData(entry),
                                    size_t{1} << server->param_.metaBlkShift, &sb);
  }
  if (status == TSK_OK) {
    KOLMBlockCacheMarkDirty(&txn, entry);
    sb.mgmtVolUUID = mgmt;
    KOLMChunkStoreSBEncode(sb, KOLMBlockCacheData(entry));
  }
  if (entry != nullptr) {
    KOLMBlockCacheRelease(entry, &txn);
  }
  // The server learns the UUID only once the block's image carries it. If a later step of the
  // format fails, CreateInstance sets the server's copy back to an empty UUID.
  if (status == TSK_OK) {
    server->SetMgmtVolUUID(mgmt);
  }
  txn.MarkFailed(status);
  txn.Commit(false);
  return status;
}

// One data block of the data store of index 0 stays allocated for good.
TSK_ReturnStatus ReserveDataBlock(KOLMLogicalContext* server) {
  KOLMPhysicalTxn txn;
  TSK_ReturnStatus status =
      server->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
  if (status != TSK_OK) {
    return status;
  }
  KOLMChunkStore* dcs = nullptr;
  status = server->FindDataChunkStore(0, &dcs);
  KOLMChunk* payload = nullptr;
  if (status == TSK_OK) {
    status = KOLMFindChunk(dcs, server, dcs->GetUUID(), KOLMChunkCategory_Concat,
                           KOLMConcatChunkType_DataPayload, &payload);
  }
  uint64_t first = 0;
  uint64_t got = 0;
  if (status == TSK_OK) {
    status = payload->AllocDataBlk(&txn, 1, 0, &first, &got);
  }
  // The allocation reports how many blocks it gave apart from its status, so an OK status with a
  // count other than the one block asked for is turned into an error.
  if (status == TSK_OK && got != 1) {
    status = TSK_NO_SPACE;
  }
  txn.MarkFailed(status);
  txn.Commit(false);
  return status;
}

// Removes what the format made: the log first (it writes into the root
// object), then the stores and every registered chunk of the objects, then
// the objects.
void Undo(KOLMLogicalContext* server, const std::vector<ZARNUUID>& objects, bool logCreated,
          TSK_ReturnStatus status) {
  if (logCreated) {
    server->GetPhysicalLog()->ParalyzePlog(status);
    server->GetPhysicalLog()->Exit();
  }
  for (const ZARNUUID& uuid : objects) {
    KOLMChunk* raw = server->FindChunk(uuid, KOLMChunkCategory_Raw, 0);
    KOLMChunkStore* store = raw != nullptr ? KOLMChunkStore::Of(raw->GetStore()) : nullptr;
    // An object may have a raw chunk but no store yet, for instance when the format failed right
    // after the root chunk was made. The store is freed only after the server has let go of it; if
    // the removal fails, the server may still refer to it and the memory is kept.
    if (store != nullptr && store->GetUUID() == uuid && server->RemoveChunkStore(store) == TSK_OK) {
      delete store;
    }
  }
  for (const ZARNUUID& uuid : objects) {
    server->RemoveChunk(uuid);
  }
  for (const ZARNUUID& uuid : objects) {
    // A failed deletion is logged and the loop goes on, so one stubborn object does not keep the
    // others from being deleted. The caller still returns the error that started the undo, not
    // this one.
    TSK_ReturnStatus deleted = server->GetBackend()->Delete(uuid);
    if (deleted != TSK_OK) {
      Log("FORMAT: Failed to delete chunk %s: %s\n", KOLMUUIDText(uuid).text,
          TSK_ReturnStatusToString(deleted));
    }
  }
}

}  // namespace

// Turns a tree's block type number into its class and creates an empty tree of it in the chunk. A
// type without a case gives TSK_BAD_PARAM and leaves *root alone, so a new type needs its case
// here before it can join one of the creation lists at the top.
TSK_ReturnStatus KOLMFormatCreateTree(uint8_t type, KOLMPhysicalTxn* txn, KOLMChunk* chunk,
                                      uint64_t* root) {
  switch (type) {
    case KOLM_BLK_TYPE_VOL_LOOKUP_TREE:
      return CreateTyped<KOLMVolLookupTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_MCS_TREE:
      return CreateTyped<KOLMMCSTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_DCS_INDEX_TREE:
      return CreateTyped<KOLMDCSIndexTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_DCS_ATTR_TREE:
      return CreateTyped<KOLMDCSAttrTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_VOL_ATTR_TREE:
      return CreateTyped<KOLMVolAttrTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_SNAPSHOT_TREE:
      return CreateTyped<KOLMSnapshotTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_FILE_SYS_TREE:
      return CreateTyped<KOLMFileSysTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_CLIENT_LOG_TREE:
      return CreateTyped<KOLMClientLogTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_ROOT_UNDO_TREE:
      return CreateTyped<KOLMRootUndoTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_VOL_SNAP_TREE:
      return CreateTyped<KOLMVolSnapTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_TAG_TREE:
      return CreateTyped<KOLMTagTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_REF_COUNT_TREE:
      return CreateTyped<KOLMRefCountTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_RESERVE_UNDO_TREE:
      return CreateTyped<KOLMReserveUndoTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_CHUNK_TREE:
      return CreateTyped<KOLMChunkTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_MAX_OBJ_ID_TREE:
      return CreateTyped<KOLMMaxObjIdTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_TEST_TREE:
      return CreateTyped<KOLMTestTree>(txn, chunk, root);
    case KOLM_BLK_TYPE_EXT_TEST_TREE:
      return CreateTyped<KOLMExtTestTree>(txn, chunk, root);
    default:
      return TSK_BAD_PARAM;
  }
}

namespace KOLMFormat {

// With oneGcs a single store holds metadata, data and logical log. Otherwise three objects are
// made: a data store, a metadata store and the root store, which keeps the logical log and the
// records that name the other two. On success the logs stay open and the stores stay registered
// with the server.
TSK_ReturnStatus CreateInstance(KOLMVolContext* server, FILE* out) {
  InstallPayloadGrowth();
  const KOLMParam& param = server->param_;
  const bool single = param.oneGcs;
  const uint8_t rootType = single ? KOLM_CS_TYPE_ONE_GCS : KOLM_CS_TYPE_ROOT_MCS;
  uint32_t mask = 0;
  uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks];
  KOLMFormatSubChunkLayout(rootType, param, &mask, sizes);
  Log("FORMAT: Creating RootMCS's root chunk w/ physical log.\n");

  std::vector<ZARNUUID> objects;
  bool logCreated = false;
  bool llogOpened = false;
  // Common exit for a failure at any stage; the two flags tell it how far the format got. The
  // logical log goes first, while the stores and the physical log still exist, then the server
  // forgets the management volume and its root directories, and Undo removes the rest.
  auto fail = [&](TSK_ReturnStatus status) {
    LogWithFile(out, "ERROR: Failed to format kolm store: %s\n", TSK_ReturnStatusToString(status));
    if (llogOpened) {
      // Nothing of the abandoned store is to be written back.
      server->GetLLog()->Exit(true);
    }
    server->SetMgmtVolUUID(ZARNUUID{});
    for (size_t i = 0; i < KOLMFSContext::kNumMgmtRootDirs; i++) {
      server->SetMgmtRootDirObjId(i, 0);
    }
    Undo(server, objects, logCreated, status);
    return status;
  };

  ZARNUUID root = param.rootMcsUuid;
  // The third argument says whether the parameters name a root UUID. The variable is passed by
  // address, and its value after the call is the one used from here on.
  TSK_ReturnStatus status = KOLMFormatCreateRawChunk(server, param, !root.IsNone(), &root);
  if (status != TSK_OK) {
    return fail(status);
  }
  // Listed before the header is written, so that a failing header write still gets the raw chunk
  // deleted.
  objects.push_back(root);
  if ((status = KOLMFormatWriteChunkHeader(server, param, rootType, sizes, mask, root, 0)) !=
      TSK_OK) {
    return fail(status);
  }
  server->SetUUID(root);
  const char* name = server->GetName();

  // The log has to exist before the stores are filled, since WriteSuperBlock begins its
  // transactions on it.
  if ((status = server->GetPhysicalLog()->Create(server->GetBlockCache())) != TSK_OK) {
    Log("FORMAT: Failed to initialize new physical log: %s\n", TSK_ReturnStatusToString(status));
    return fail(status);
  }
  // Set only after a successful creation, so Undo does not shut down a log that never came up.
  logCreated = true;
  char size[32];
  KOLMPrettyPrintSize(sizes[KOLMSubChunkType_PLog], size, sizeof size);
  Log("FORMAT: %s: Physical Log Size: %s\n", name, size);

  ZARNUUID metaUUID;
  ZARNUUID dataUUID;
  KOLMChunkStore* store = nullptr;
  // The separate stores come before the root store because its records name them: both UUIDs must
  // be known when its superblock is written.
  if (!single) {
    Log("FORMAT: %s: Creating DCS.\n", name);
    status = KOLMFormatCreateChunkStore(server, param, KOLM_CS_TYPE_DCS,
                                        KOLMFormatGroupMeta | KOLMFormatGroupData,
                                        param.dcsMetaStoreNumBytes, param.dataStoreNumBytes,
                                        &dataUUID, true, &store);
    if (status == TSK_OK) {
      // The store is listed as soon as it exists and before its superblock is written, so a
      // failure in WriteSuperBlock removes it too.
      objects.push_back(dataUUID);
      status = WriteSuperBlock(
          server, store, std::vector<uint8_t>(std::begin(kDataStoreTrees), std::end(kDataStoreTrees)),
          0, nullptr);
    }
    if (status != TSK_OK) {
      Log("FORMAT: Failed to create DCS: %s\n", TSK_ReturnStatusToString(status));
      return fail(status);
    }
    Log("FORMAT: %s: DCS: %s\n", name, KOLMUUIDText(dataUUID).text);

    Log("FORMAT: %s: Creating MCS.\n", name);
    status = KOLMFormatCreateChunkStore(server, param, KOLM_CS_TYPE_MCS, KOLMFormatGroupMeta,
                                        param.metaStoreNumBytes, 0, &metaUUID, true, &store);
    if (status == TSK_OK) {
      objects.push_back(metaUUID);
      status = WriteSuperBlock(
          server, store, std::vector<uint8_t>(std::begin(kMetaStoreTrees), std::end(kMetaStoreTrees)),
          0, nullptr);
    }
    if (status != TSK_OK) {
      Log("FORMAT: Failed to create MCS: %s\n", TSK_ReturnStatusToString(status));
      return fail(status);
    }
    Log("FORMAT: %s: MCS: %s\n", name, KOLMUUIDText(metaUUID).text);
  }

  Log("FORMAT: %s: creating RootMCS except root chunk.\n", name);
  // The root chunk was made above, because the physical log needed it, so this call passes false
  // where the other stores pass true and adds only the remaining chunks. The data group and its
  // size are asked for only when one store holds everything.
  status = KOLMFormatCreateChunkStore(
      server, param, rootType,
      single ? KOLMFormatGroupMeta | KOLMFormatGroupData | KOLMFormatGroupLLog
             : KOLMFormatGroupMeta | KOLMFormatGroupLLog,
      param.metaStoreNumBytes, single ? param.dataStoreNumBytes : 0, &root, false, &store);
  if (status == TSK_OK) {
    std::vector<uint8_t> trees(std::begin(kRootTrees), std::end(kRootTrees));
    // With one store the list grows from 5 to 12 trees, and both UUIDs become the root's own, so
    // the records below point back at this very store. With separate stores they keep the values
    // set above.
    if (single) {
      trees.insert(trees.end(), std::begin(kSingleStoreTrees), std::end(kSingleStoreTrees));
      metaUUID = root;
      dataUUID = root;
    }
    status = WriteSuperBlock(
        server, store, trees, param.maxDCSShift,
        [&](KOLMPhysicalTxn* txn, KOLMChunkStoreSuperBlock* sb) -> TSK_ReturnStatus {
          // The metadata store is entered by its UUID and the data store under index 0, the index
          // ReserveDataBlock asks for later. The second insert runs only if the first went well.
          TSK_ReturnStatus s = InsertRecord<KOLMMCSTree>(txn, store, sb,
                                                         KOLMMCSTreeKey::Make(metaUUID),
                                                         KOLMMCSTreeVal::Make(0));
          if (s == TSK_OK) {
            s = InsertRecord<KOLMDCSIndexTree>(txn, store, sb, KOLMDCSIndexTreeKey::Make(0),
                                               KOLMDCSIndexTreeVal::Make(dataUUID));
          }
          return s;
        });
  }
  if (status != TSK_OK) {
    Log("FORMAT: Failed to create Root MCS: %s\n", TSK_ReturnStatusToString(status));
    return fail(status);
  }
  KOLMChunkStore* found = nullptr;
  // The lookup by UUID must lead to the same store object that the server holds as its root store.
  // If the lookup succeeds but the two differ, status is still TSK_OK, so TSK_FAILURE takes its
  // place; otherwise the failed format would report success.
  if ((status = server->FindChunkStore(root, &found, false)) != TSK_OK ||
      server->GetRootChunkStore() != found) {
    return fail(status != TSK_OK ? status : TSK_FAILURE);
  }

  KOLMLogical::LLog* llog = server->GetLLog();
  if ((status = KOLMLogical::LLog::Format(server)) != TSK_OK) {
    Log("FORMAT: Failed to create new logical log: %s\n", TSK_ReturnStatusToString(status));
    return fail(status);
  }
  status = llog->Open(server);
  // Whatever the open got to, its exit undoes it.
  llogOpened = true;
  if (status != TSK_OK) {
    Log("FORMAT: Failed to open logical log: %s\n", TSK_ReturnStatusToString(status));
    return fail(status);
  }
  KOLMPrettyPrintSize(llog->journal().GetTotalSize(), size, sizeof size);
  Log("FORMAT: %s: Logical Log Size: %s\n", name, size);

  KOLMVolumeConfig config;
  config.name = kMgmtVolName;
  config.tag = UINT16_MAX;
  ZARNUUID mgmt;
  uint64_t inode = 0;
  if ((status = KOLMVolume::CreateVolume(server, config, &mgmt, &inode)) != TSK_OK) {
    return fail(status);
  }
  // The steps that follow are given only the server, so the new volume's UUID is recorded there
  // and on disk before they run.
  if ((status = RecordMgmtVol(server, mgmt)) != TSK_OK) {
    return fail(status);
  }
  // The chain stops at the first step that fails, and status then holds that step's code.
  if ((status = KOLMMgmtVol::CreateDefaultSynDir(server)) != TSK_OK ||
      (status = KOLMMgmtVol::CreatePolicyFiles(server)) != TSK_OK ||
      (status = KOLMMgmtVol::CreateBackendObjectEntries(server)) != TSK_OK) {
    return fail(status);
  }
  if ((status = ReserveDataBlock(server)) != TSK_OK) {
    return fail(status);
  }

  // By now everything has been built, so a status injected here sends the failure path through all
  // its stages: open logical log, physical log, stores and objects.
  if ((status = KOLMFaultInjector::AtSite(FORMAT_FAILURE_LAST_STEP, TSK_OK)) != TSK_OK) {
    return fail(status);
  }
  Log("FORMAT: %s: mgmtVolUUID: %s\n", name, KOLMUUIDText(mgmt).text);
  Log("FORMAT: %s: %s: Format completed successfully.\n", name, KOLMUUIDText(root).text);
  return TSK_OK;
}

// Takes the UUID from the superblock and not from the server's copy, so it shows what
// RecordMgmtVol stored. *uuid is written only on success.
TSK_ReturnStatus ReadMgmtVolUUID(KOLMLogicalContext* server, ZARNUUID* uuid) {
  KOLMChunkStore* meta = nullptr;
  TSK_ReturnStatus status = server->FindMetaChunkStore(&meta);
  KOLMChunk* payload = nullptr;
  if (status == TSK_OK) {
    status = KOLMFindChunk(meta, server, meta->GetUUID(), KOLMChunkCategory_Concat,
                           KOLMConcatChunkType_MetaPayload, &payload);
  }
  if (status != TSK_OK) {
    return status;
  }
  KOLMPhysicalTxn txn(server, false, KOLMDefaultPagesPerROTxn, true);
  KOLMBlockCacheEntOpaque* entry = nullptr;
  status = KOLMBlockCacheGet(payload, KOLMSuperBlockBlkNum, KOLMCacheFlagShared, &entry, &txn);
  if (status != TSK_OK) {
    return status;
  }
  KOLMChunkStoreSuperBlock sb;
  status = KOLMChunkStoreSBDecode(KOLMBlockCacheData(entry),
                                  size_t{1} << server->param_.metaBlkShift, &sb);
  // Released before the decode status is looked at, so a superblock that does not decode leaves no
  // block held. sb is a separate object and can be used after the release.
  KOLMBlockCacheRelease(entry, &txn);
  if (status == TSK_OK) {
    *uuid = sb.mgmtVolUUID;
  }
  return status;
}

// Reads the root chunk's UUID from the header in block 1 of any raw chunk, so one member object is
// enough to find the root of its instance. *root is changed only when the block could be read.
TSK_ReturnStatus KOLMGetRootChunkUUID(KOLMLogicalContext* server, const ZARNUUID& raw, ZARNUUID* root) {
  KOLMPhysicalTxn txn(server, false, KOLMDefaultPagesPerROTxn, true);
  // No store: a chunk registered here must not point at a store that is gone.
  KOLMChunk* chunk = nullptr;
  TSK_ReturnStatus status = KOLMFindChunk(nullptr, server, raw, KOLMChunkCategory_Raw, 0, &chunk);
  if (status != TSK_OK) {
    return status;
  }
  KOLMBlockCacheEntOpaque* entry = nullptr;
  status = KOLMBlockCacheGet(chunk, 1, KOLMCacheFlagShared, &entry, &txn);
  if (status != TSK_OK) {
    return status;
  }
  // The bytes are copied out while the block is held, as the cache's data pointer must not be used
  // after the release.
  memcpy(root->words,
         static_cast<const uint8_t*>(KOLMBlockCacheData(entry)) +
             KOLMChunkHeaderBlock::kRootChunkUUIDOffset,
         sizeof(root->words));
  KOLMBlockCacheRelease(entry, &txn);
  return TSK_OK;
}

// Makes a metadata-only store and hands back its MetaPayload chunk. WriteSuperBlock is not called,
// so the store has no superblock and no trees, and the caller gets the bare payload to work on.
TSK_ReturnStatus CreateTestChunk(KOLMLogicalContext* server, ZARNUUID* uuid, KOLMChunk** chunk) {
  KOLMChunkStore* store = nullptr;
  TSK_ReturnStatus status =
      KOLMFormatCreateChunkStore(server, server->param_, KOLM_CS_TYPE_MCS, KOLMFormatGroupMeta,
                                 server->param_.metaStoreNumBytes, 0, uuid, true, &store);
  if (status != TSK_OK) {
    return status;
  }
  // The store is looked up again through the server by its new UUID, and the result replaces the
  // pointer that the creation returned.
  if ((status = server->FindChunkStore(*uuid, &store, true)) != TSK_OK) {
    return status;
  }
  return KOLMFindChunk(store, server, *uuid, KOLMChunkCategory_Concat,
                       KOLMConcatChunkType_MetaPayload, chunk);
}

}  // namespace KOLMFormat
