/*
 * Opens, looks up, lists, deletes and dumps a chunk store, whose state on disk is a chunk tree
 * plus a fixed array of further trees. OpenRootChunkTree reads the chunk tree's root address from
 * one superblock, and OpenTrees reads the other roots from a second one in the metadata concat
 * chunk. The chunk tree maps a concat chunk type and offset to an extent in a raw chunk, so
 * GetObjList can walk it to learn which objects a store uses; opening, deletion and dumping build
 * on that tree. An unopened tree stands for an absent one, so code tests opened() rather than a
 * null pointer. Deletion lists the objects before it drops the store, and a dump passes its files
 * and buffer along in a DumpState.
 */
#include "kolm/chunkstore/chunk_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "kolm/platform/log.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/util.h"
#include "kolm/chunkstore/chunk_store_context.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/chunkstore/superblock.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

namespace {

// Builds an unopened tree object for a block type, or null for a type it doesn't know. ResetTree
// stores the result unchecked and CloseTrees calls opened() on each slot, so every type in the
// kNumTrees values from kFirstTree on needs a case here.
std::unique_ptr<KOLMDurableMapBase> MakeTree(uint8_t type) {
  switch (type) {
    case KOLM_BLK_TYPE_VOL_LOOKUP_TREE:
      return std::make_unique<KOLMVolLookupTree>();
    case KOLM_BLK_TYPE_MCS_TREE:
      return std::make_unique<KOLMMCSTree>();
    case KOLM_BLK_TYPE_DCS_INDEX_TREE:
      return std::make_unique<KOLMDCSIndexTree>();
    case KOLM_BLK_TYPE_DCS_ATTR_TREE:
      return std::make_unique<KOLMDCSAttrTree>();
    case KOLM_BLK_TYPE_VOL_ATTR_TREE:
      return std::make_unique<KOLMVolAttrTree>();
    case KOLM_BLK_TYPE_SNAPSHOT_TREE:
      return std::make_unique<KOLMSnapshotTree>();
    case KOLM_BLK_TYPE_FILE_SYS_TREE:
      return std::make_unique<KOLMFileSysTree>();
    case KOLM_BLK_TYPE_CLIENT_LOG_TREE:
      return std::make_unique<KOLMClientLogTree>();
    case KOLM_BLK_TYPE_ROOT_UNDO_TREE:
      return std::make_unique<KOLMRootUndoTree>();
    case KOLM_BLK_TYPE_VOL_SNAP_TREE:
      return std::make_unique<KOLMVolSnapTree>();
    case KOLM_BLK_TYPE_TAG_TREE:
      return std::make_unique<KOLMTagTree>();
    case KOLM_BLK_TYPE_REF_COUNT_TREE:
      return std::make_unique<KOLMRefCountTree>();
    case KOLM_BLK_TYPE_RESERVE_UNDO_TREE:
      return std::make_unique<KOLMReserveUndoTree>();
    case KOLM_BLK_TYPE_CHUNK_TREE:
      return std::make_unique<KOLMChunkTree>();
    case KOLM_BLK_TYPE_MAX_OBJ_ID_TREE:
      return std::make_unique<KOLMMaxObjIdTree>();
    case KOLM_BLK_TYPE_TEST_TREE:
      return std::make_unique<KOLMTestTree>();
    case KOLM_BLK_TYPE_EXT_TEST_TREE:
      return std::make_unique<KOLMExtTestTree>();
    default:
      return nullptr;
  }
}

// Upper bound for scans over the whole chunk tree: with all key bytes 0xff it does not depend on
// which types or offsets are in use.
KOLMChunkTreeKey TopChunkTreeKey() {
  KOLMChunkTreeKey key;
  memset(key.bytes, 0xff, sizeof(key.bytes));
  return key;
}

ZARNUUID MaxUUID() {
  ZARNUUID uuid;
  memset(uuid.words, 0xff, sizeof(uuid.words));
  return uuid;
}

std::string SizeText(uint64_t bytes) {
  char text[64];
  KOLMPrettyPrintSize(bytes, text, sizeof(text));
  return text;
}

// One read buffer is 4 MiB, which is exactly 64 slices of 65536 bytes. The slice is the unit in
// which a dump tests for zeros and writes.
constexpr uint64_t kDumpBufferBytes = 0x400000;
constexpr uint64_t kDumpSliceBytes = 65536;

}  // namespace

// Fills each slot with an unopened tree, so later code can call opened() without a null check.
// Nothing is read from storage here.
KOLMChunkStore::KOLMChunkStore() {
  chunkTree_ = std::make_unique<KOLMChunkTree>();
  for (int i = 0; i < kNumTrees; i++) {
    ResetTree(static_cast<uint8_t>(kFirstTree + i));
  }
}

KOLMChunkStore::KOLMChunkStore(const ZARNUUID& uuid) : KOLMChunkStore() { uuid_ = uuid; }

KOLMChunkStore::~KOLMChunkStore() { Exit(); }

// Assigning the slot destroys the tree that was in it, so pointers obtained earlier from GetTree()
// for this type dangle afterwards. The type isn't range-checked here; callers pass kFirstTree plus
// an index below kNumTrees.
void KOLMChunkStore::ResetTree(uint8_t type) { trees_[type - kFirstTree] = MakeTree(type); }

KOLMChunkStoreContext* KOLMChunkStore::GetContext() const {
  return KOLMChunkStoreContext::Of(server_);
}

TSK_ReturnStatus KOLMChunkStore::LookupConcatExtent(uint8_t type, uint64_t offset, uint64_t length,
                                                    KOLMConcatExtent* found) {
  if (!chunkTree_->opened()) {
    return TSK_INVALID_STATE;
  }
  // An offset equal to kMaxOffset is still accepted. The length is tested for zero and nothing
  // more: it does not limit the search, and the length handed back is that of the record.
  if (length == 0 || offset > KOLMChunkTreeKey::kMaxOffset) {
    return TSK_BAD_PARAM;
  }
  auto* tree = static_cast<KOLMChunkTree*>(chunkTree_.get());
  // Its own transaction, joined to the caller's when there is one.
  KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
  KOLMChunkTreeKey key;
  KOLMChunkTreeVal val;
  // Only the records of this type: the next type's first record is a hole
  // for this one, not its continuation.
  const TSK_ReturnStatus status =
      tree->LookupRange(&txn, KOLMChunkTreeKey::Make(type, offset),
                        KOLMChunkTreeKey::Make(type, KOLMChunkTreeKey::kMaxOffset), &key, &val);
  if (status == TSK_OK) {
    // The start comes from the record's key, not from the requested offset, so a caller has to
    // compare the two before using the raw offset. On failure the output is left untouched.
    found->type = key.type();
    found->start = key.offset();
    found->length = val.length();
    found->rawChunk = val.rawChunk();
    found->rawOffset = val.rawOffset();
  }
  return status;
}

// The pointer is borrowed from the slot and may refer to an unopened tree. A type outside the
// array yields null; with 5 slots starting at type 10, for instance, types 10 to 14 would be
// accepted.
KOLMDurableMapBase* KOLMChunkStore::GetTree(uint8_t type) const {
  if (type < kFirstTree || type >= kFirstTree + kNumTrees) {
    return nullptr;
  }
  return trees_[type - kFirstTree].get();
}

// ---------------------------------------------------------------------------
// Opening and closing

TSK_ReturnStatus KOLMChunkStore::OpenRootChunkTree() {
  // The CCMap chunk has to be set before this call, because the superblock that names the chunk
  // tree's root is read from it.
  if (ccmapChunk_ == nullptr) {
    return TSK_INVALID_STATE;
  }
  // The decoded superblock outlives the inner block, while the read transaction and the cache
  // entry end with it, before the tree is opened.
  KOLMRootChunkSuperBlock sb;
  {
    KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
    KOLMBlockCacheEntOpaque* entry = nullptr;
    TSK_ReturnStatus status =
        KOLMBlockCacheGet(ccmapChunk_, KOLMSuperBlockBlkNum, KOLMCacheFlagShared, &entry, &txn);
    if (status != TSK_OK) {
      return status;
    }
    // The block size is a power of two given by its shift: a shift of 12 would make it 4096 bytes.
    // The entry is released before the status is examined, so both outcomes give it back.
    status = KOLMRootChunkSBDecode(KOLMBlockCacheData(entry), 1ull << server_->param_.metaBlkShift,
                                   &sb);
    KOLMBlockCacheRelease(entry, &txn);
    if (status != TSK_OK) {
      Warning("CSTORE: %s: %s: CCMap block 1 is no root chunk superblock: %s\n",
              server_->GetName(), KOLMUUIDText(uuid_).text, TSK_ReturnStatusToString(status));
      return TSK_FAILURE;
    }
  }
  // An already open tree is dropped only now, after the superblock has decoded. A failed read or
  // decode therefore leaves the previous tree in use.
  CloseRootChunkTree();
  return chunkTree_->Open(ccmapChunk_, sb.chunkTreeRootAddr);
}

TSK_ReturnStatus KOLMChunkStore::OpenTrees() {
  // Needs the metadata concat chunk in place. It holds both the superblock read here and the trees
  // that the superblock points to.
  KOLMChunk* meta = concat_[KOLMConcatChunkType_MetaPayload];
  if (meta == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMChunkStoreSuperBlock sb;
  {
    KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
    KOLMBlockCacheEntOpaque* entry = nullptr;
    TSK_ReturnStatus status =
        KOLMBlockCacheGet(meta, KOLMSuperBlockBlkNum, KOLMCacheFlagShared, &entry, &txn);
    if (status != TSK_OK) {
      return status;
    }
    status = KOLMChunkStoreSBDecode(KOLMBlockCacheData(entry),
                                    1ull << server_->param_.metaBlkShift, &sb);
    // Released before the status check so that a failed decode does not keep the entry; what
    // follows uses just the decoded copy.
    KOLMBlockCacheRelease(entry, &txn);
    if (status != TSK_OK) {
      return status;
    }
  }
  return OpenTreesInSuperBlock(sb);
}

TSK_ReturnStatus KOLMChunkStore::OpenTreesInSuperBlock(const KOLMChunkStoreSuperBlock& sb) {
  KOLMChunk* meta = concat_[KOLMConcatChunkType_MetaPayload];
  if (meta == nullptr) {
    return TSK_INVALID_STATE;
  }
  for (int i = 0; i < kNumTrees; i++) {
    const uint8_t type = static_cast<uint8_t>(kFirstTree + i);
    // Reset comes before the root is looked at, so a tree that was open but has no root in this
    // superblock ends up unopened instead of keeping its old state.
    ResetTree(type);
    const uint64_t root = sb.TreeRoot(type);
    // Root 0 means that the store has no tree of this type. That is not an error: the slot stays
    // unopened, and users such as IndexedStores check for it.
    if (root == 0) {
      continue;
    }
    TSK_ReturnStatus status = trees_[i]->Open(meta, root);
    if (status != TSK_OK) {
      Warning("CSTORE: %s: %s: failed to open tree %s at %lu: %s\n", server_->GetName(),
              KOLMUUIDText(uuid_).text, KOLMBlkTypeName(type), root,
              TSK_ReturnStatusToString(status));
      // Only the failing slot is put back to unopened. Trees opened in earlier rounds stay open
      // and later slots have not been touched yet, so after an error the set may be mixed until
      // CloseTrees runs.
      ResetTree(type);
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunkStore::OpenAllChunks() {
  KOLMUUIDSet objects;
  // The list comes from the chunk tree, so OpenRootChunkTree must have succeeded first; otherwise
  // this returns TSK_INVALID_STATE.
  TSK_ReturnStatus status = GetObjList(&objects);
  if (status != TSK_OK) {
    return status;
  }
  for (const ZARNUUID& object : objects) {
    // The store's own id is in the list too, and only the other objects are logged. The lookup
    // below still runs for both kinds.
    if (object != uuid_) {
      Warning("CSTORE: %s: opening chunk %s\n", server_->GetName(), KOLMUUIDText(object).text);
    }
    KOLMChunk* raw = nullptr;
    status = KOLMFindChunk(this, server_, object, KOLMChunkCategory_Raw, 0, &raw);
    if (status != TSK_OK) {
      Warning("CSTORE: %s: CS %s: chunk %s: failed to open %s\n", server_->GetName(),
              KOLMUUIDText(uuid_).text, KOLMUUIDText(object).text,
              TSK_ReturnStatusToString(status));
      return status;
    }
  }
  return TSK_OK;
}

// Closing means swapping in a fresh, unopened object, which keeps chunkTree_ non-null for the
// opened() checks elsewhere.
void KOLMChunkStore::CloseRootChunkTree() {
  if (chunkTree_->opened()) {
    chunkTree_ = std::make_unique<KOLMChunkTree>();
  }
}

void KOLMChunkStore::CloseTrees() {
  for (int i = 0; i < kNumTrees; i++) {
    if (trees_[i]->opened()) {
      ResetTree(static_cast<uint8_t>(kFirstTree + i));
    }
  }
  CloseRootChunkTree();
}

// The flag makes a repeated call do nothing, so an explicit Exit() followed by the destructor
// closes the trees once.
void KOLMChunkStore::Exit() {
  if (initialized_) {
    CloseTrees();
    initialized_ = false;
  }
}

// ---------------------------------------------------------------------------
// Reference-count tree, object lists

TSK_ReturnStatus KOLMChunkStore::ReplaceRefTree(KOLMPhysicalTxn* txn) {
  // A null transaction selects the current fiber's own. This method does not commit in either
  // case; that is left to whoever runs the transaction.
  if (txn == nullptr) {
    txn = server_->GetFiberLocalPtxn();
  }
  const char* name = server_->GetName();
  KOLMChunk* meta = nullptr;
  TSK_ReturnStatus status =
      KOLMFindChunk(this, server_, uuid_, KOLMChunkCategory_Concat, KOLMConcatChunkType_MetaPayload,
                    &meta);
  if (status != TSK_OK) {
    Warning("CSTORE: %s: Failed at :%d status:%s.\n", name, 408, TSK_ReturnStatusToString(status));
    return status;
  }
  // The new tree is built apart from the one in the slot. If creation fails, neither the
  // superblock nor the slot has changed.
  auto fresh = std::make_unique<KOLMRefCountTree>();
  status = fresh->Create(txn, meta, 0);
  if (status != TSK_OK) {
    Warning("CSTORE: %s: Failed at :%d status:%s.\n", name, 413, TSK_ReturnStatusToString(status));
    return status;
  }
  KOLMBlockCacheEntOpaque* entry = nullptr;
  // Exclusive, because the block is decoded, altered and written back under this one hold; a
  // shared hold would let others read it while it changes.
  status = KOLMBlockCacheGet(meta, KOLMSuperBlockBlkNum, KOLMCacheFlagExclusive, &entry, txn);
  if (status != TSK_OK) {
    Warning("CSTORE: %s: Failed at :%d status:%s.\n", name, 419, TSK_ReturnStatusToString(status));
    // The new tree has already been created under this transaction but no superblock refers to it.
    // Marking the transaction failed records that its work must not stand on its own.
    txn->MarkFailed(status);
    return status;
  }
  const size_t blockSize = size_t{1} << server_->param_.metaBlkShift;
  KOLMChunkStoreSuperBlock sb;
  status = KOLMChunkStoreSBDecode(KOLMBlockCacheData(entry), blockSize, &sb);
  if (status != TSK_OK) {
    KOLMBlockCacheRelease(entry, txn);
    Warning("CSTORE: %s: Failed at :%d status:%s.\n", name, 419, TSK_ReturnStatusToString(status));
    txn->MarkFailed(status);
    return status;
  }
  // Just this root is replaced in the decoded superblock. The whole structure is then encoded
  // again, so the other tree roots carry over.
  sb.SetTreeRoot(KOLM_BLK_TYPE_REF_COUNT_TREE, fresh->rootBlock());
  KOLMBlockCacheMarkDirty(txn, entry);
  KOLMChunkStoreSBEncode(sb, KOLMBlockCacheData(entry));
  KOLMBlockCacheRelease(entry, txn);
  // The slot is switched last, once the superblock names the new root. The old tree object is
  // destroyed here, so earlier pointers to it become invalid.
  trees_[KOLM_BLK_TYPE_REF_COUNT_TREE - kFirstTree] = std::move(fresh);
  Log("CSTORE: %s: New RefCountTree rootblk:%lu.\n", name,
      GetTree(KOLM_BLK_TYPE_REF_COUNT_TREE)->rootBlock());
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunkStore::GetObjList(KOLMUUIDSet* objects) {
  if (!chunkTree_->opened()) {
    return TSK_INVALID_STATE;
  }
  auto* tree = static_cast<KOLMChunkTree*>(chunkTree_.get());
  KOLMBTreeIterator<KOLMChunkTree> it;
  TSK_ReturnStatus status = tree->InitScan(KOLMChunkTreeKey::Make(0, 0), TopChunkTreeKey(), it);
  while (status == TSK_OK && !it.AtEnd()) {
    // Many records can point into the same raw chunk; the set keeps each id once. The output isn't
    // cleared first, so ids already in it stay, and a scan that fails midway leaves a partial
    // list.
    objects->insert(it.rcrd().rawChunk());
    status = it.Advance();
  }
  if (status == TSK_OK) {
    // The store's own object is added even if no chunk tree record refers to it, since it also
    // holds the subchunks listed in the chunk header. A store with an empty chunk tree thus still
    // yields one id.
    objects->insert(uuid_);
  }
  return status;
}

TSK_ReturnStatus KOLMChunkStore::GetObjList(const ZARNUUID& uuid, KOLMChunkStoreContext* server,
                                            KOLMUUIDSet* objects) {
  KOLMChunkStore* store = nullptr;
  TSK_ReturnStatus status = server->FindChunkStore(uuid, &store, false);
  return status != TSK_OK ? status : store->GetObjList(objects);
}

TSK_ReturnStatus KOLMChunkStore::IndexedStores(ZARNUUID* mcs, ZARNUUID* dcs) {
  KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
  KOLMMCSTree* mcsTree = Tree<KOLMMCSTree>();
  KOLMDCSIndexTree* dcsTree = Tree<KOLMDCSIndexTree>();
  // A store that lacks either tree indexes no other stores, which is reported as TSK_NOT_FOUND
  // rather than as a bad state.
  if (!mcsTree->opened() || !dcsTree->opened()) {
    return TSK_NOT_FOUND;
  }
  KOLMMCSTreeKey key;
  // The range spans the whole key space, so one record is taken whatever its key. The MCS id is
  // the key itself, whereas the DCS id below is the record's value.
  TSK_ReturnStatus status = mcsTree->LookupRange(&txn, KOLMUUIDTreeKey::Make(ZARNUUID()),
                                                 KOLMUUIDTreeKey::Make(MaxUUID()), &key, nullptr);
  if (status != TSK_OK) {
    return status;
  }
  *mcs = key.uuid();
  KOLMDCSIndexTreeVal val;
  // If this second lookup fails, the MCS id has already been written, so callers may use the pair
  // only on TSK_OK.
  status = dcsTree->LookupRange(&txn, KOLMU64TreeKey::Make(0), KOLMU64TreeKey::Make(UINT64_MAX),
                                nullptr, &val);
  if (status == TSK_OK) {
    *dcs = val.uuid();
  }
  return status;
}

TSK_ReturnStatus KOLMChunkStore::GetZARNObjList(KOLMChunkStoreContext* server, KOLMUUIDSet* objects) {
  // Cleared here because GetObjList only adds. The result is complete only when TSK_OK is
  // returned; errors can leave part of it behind.
  objects->clear();
  KOLMChunkStore* root = nullptr;
  TSK_ReturnStatus status = server->FindChunkStore(server->GetUUID(), &root, false);
  if (status != TSK_OK) {
    Log("CSTORE: %s: GetZARNObjList: failed to find rootMCS %s: %s\n", server->GetName(),
        KOLMUUIDText(server->GetUUID()).text, TSK_ReturnStatusToString(status));
    return status;
  }
  // In a single-store instance the MCS and DCS live in the root store, so its own list already
  // covers them and no index lookup is needed.
  if (root->GetType() == KOLM_CS_TYPE_ONE_GCS) {
    return root->GetObjList(objects);
  }
  ZARNUUID mcs;
  ZARNUUID dcs;
  status = root->IndexedStores(&mcs, &dcs);
  if (status != TSK_OK) {
    return status;
  }
  for (const ZARNUUID& store : {mcs, dcs}) {
    KOLMUUIDSet part;
    status = GetObjList(store, server, &part);
    if (status != TSK_OK) {
      return status;
    }
    objects->insert(part.begin(), part.end());
  }
  KOLMUUIDSet own;
  status = root->GetObjList(&own);
  objects->insert(own.begin(), own.end());
  return status;
}

// ---------------------------------------------------------------------------
// Deletion

TSK_ReturnStatus KOLMChunkStore::DeleteChunkStore(KOLMChunkStoreContext* server, std::ostream& out,
                                                  const ZARNUUID& uuid, bool skipTrees) {
  const KOLMUUIDText text(uuid);
  auto failed = [&](TSK_ReturnStatus status) {
    out << " " << text.text << ": failed to open: " << TSK_ReturnStatusToString(status) << "\n";
    return status;
  };
  // No log may write into objects that are about to go.
  if (KOLMPhysicalLog* log = server->GetPhysicalLog()) {
    TSK_ReturnStatus status = log->Exit();
    if (status != TSK_OK) {
      return failed(status);
    }
  }
  KOLMChunkStore* store = nullptr;
  TSK_ReturnStatus status = server->FindChunkStore(uuid, &store, skipTrees);
  if (status != TSK_OK) {
    return failed(status);
  }
  // The list has to be taken while the store exists, because it is read from the store's chunk
  // tree. The set is a separate copy and outlasts the store.
  KOLMUUIDSet objects;
  status = store->GetObjList(&objects);
  if (status != TSK_OK) {
    return failed(status);
  }
  // The store's trees sit on its chunks: they go first.
  status = server->RemoveChunkStore(store);
  delete store;
  // All cached chunks are dropped before the first backend delete, so no chunk object remains
  // registered for an object that is gone. An id without a loaded chunk is normal and is only
  // logged.
  for (const ZARNUUID& object : objects) {
    if (server->RemoveChunk(object) == TSK_NOT_FOUND) {
      Log("CSTORE: No chunk w/ uuid %s\n", KOLMUUIDText(object).text);
    }
  }
  Log("CSTORE: Found %lu uuids\n", static_cast<uint64_t>(objects.size()));
  // The loop goes on after an error and keeps the first one. If the third of five deletes fails,
  // the last two are still tried and the third's status is returned.
  TSK_ReturnStatus first = TSK_OK;
  for (const ZARNUUID& object : objects) {
    Log("CSTORE: - %s\n", KOLMUUIDText(object).text);
    const TSK_ReturnStatus deleted = server->GetBackend()->Delete(object);
    if (deleted != TSK_OK) {
      out << "Failed to delete: " << TSK_ReturnStatusToString(deleted) << "\n";
      if (first == TSK_OK) {
        first = deleted;
      }
    }
  }
  if (first != TSK_OK) {
    return failed(first);
  }
  return status;
}

TSK_ReturnStatus KOLMChunkStore::DeleteInstance(KOLMChunkStoreContext* server, std::ostream& out) {
  server->ListAll();
  const ZARNUUID rootUUID = server->GetUUID();
  KOLMChunkStore* root = nullptr;
  TSK_ReturnStatus status = server->FindChunkStore(rootUUID, &root, false);
  ZARNUUID mcs;
  ZARNUUID dcs;
  if (status == TSK_OK) {
    // Both ids are read up front, since they are stored in the root's trees and the root is
    // deleted further down.
    status = root->IndexedStores(&mcs, &dcs);
  }
  if (status != TSK_OK) {
    out << " " << KOLMUUIDText(rootUUID).text << ": failed to open: "
        << TSK_ReturnStatusToString(status) << "\n";
    return status;
  }
  const bool single = root->GetType() == KOLM_CS_TYPE_ONE_GCS;
  out << "rootMCS: " << KOLMUUIDText(rootUUID).text << "\n"
      << "    DCS: " << KOLMUUIDText(dcs).text << "\n"
      << "    MCS: " << KOLMUUIDText(mcs).text << "\n";
  // With one store for everything, deleting the root takes the other two along; separate deletes
  // would target the same objects.
  if (single) {
    out << "MCS/DCS to be deleted with rootMCS in one GCS\n";
  } else {
    // The root goes last because it holds the index to the other two. Stopping at a failed DCS or
    // MCS delete keeps that index in place.
    out << "Deleting DCS: " << KOLMUUIDText(dcs).text << "\n";
    status = DeleteChunkStore(server, out, dcs, false);
    if (status != TSK_OK) {
      out << "Failed to delete DCS: " << TSK_ReturnStatusToString(status) << "\n";
      server->ListAll();
      return status;
    }
    out << "Deleting MCS: " << KOLMUUIDText(mcs).text << "\n";
    status = DeleteChunkStore(server, out, mcs, false);
    if (status != TSK_OK) {
      out << "Failed to delete MCS: " << TSK_ReturnStatusToString(status) << "\n";
      server->ListAll();
      return status;
    }
  }
  out << "Deleting rootMCS: " << KOLMUUIDText(rootUUID).text << "\n";
  status = DeleteChunkStore(server, out, rootUUID, false);
  if (status != TSK_OK) {
    out << "Failed to delete rootMCS: " << TSK_ReturnStatusToString(status) << "\n";
  }
  server->ListAll();
  return status;
}

// ---------------------------------------------------------------------------
// Dump

struct KOLMChunkStore::DumpState {
  std::string dir;
  uint64_t fileSize = 0;
  std::ostream* out = nullptr;
  // A single buffer of kDumpBufferBytes, reused for each read. DumpMetaToDir allocates it and
  // frees it.
  uint8_t* buffer = nullptr;
  // (object, window start) -> its file.
  std::map<std::pair<ZARNUUID, uint64_t>, int, bool (*)(const std::pair<ZARNUUID, uint64_t>&,
                                                         const std::pair<ZARNUUID, uint64_t>&)>
      files{[](const std::pair<ZARNUUID, uint64_t>& a, const std::pair<ZARNUUID, uint64_t>& b) {
        // Orders by the id's raw bytes and then by window start. The order has no meaning beyond
        // being consistent, which the map needs to find an entry again.
        const int c = memcmp(a.first.words, b.first.words, sizeof(a.first.words));
        return c != 0 ? c < 0 : a.second < b.second;
      }};
};

TSK_ReturnStatus KOLMChunkStore::GetChunkFileDesc(DumpState* state, const ZARNUUID& object,
                                                  uint64_t window, int* fd) {
  // Each file is opened once per dump and its descriptor kept in the map. This matters because the
  // open truncates: opening again for a later slice would wipe what was already written.
  // DumpMetaToDir closes the descriptors.
  auto it = state->files.find({object, window});
  if (it != state->files.end()) {
    *fd = it->second;
    return TSK_OK;
  }
  const std::string path =
      state->dir + "/" + KOLMUUIDText(object).text + "-" + std::to_string(window);
  // Metadata may hold names and keys: only the owner reads a dump.
  const int created = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (created < 0) {
    // Saved at once, as the stream output that follows could change errno.
    const int err = errno;
    *state->out << "Failed to create new file '" << path << "', err=" << err << " ("
                << strerror(err) << ")\n";
    return TSK_IO_ERROR;
  }
  state->files.emplace(std::make_pair(object, window), created);
  *fd = created;
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunkStore::DumpOneChunkRange(DumpState* state, KOLMChunk* raw,
                                                   const ZARNUUID& object, uint64_t window,
                                                   uint64_t offset, uint64_t length) {
  // The caller has cut the range so that it lies within one window, so a single file serves the
  // whole call. Reads go in pieces of at most one buffer.
  while (length > 0) {
    const uint64_t piece = length < kDumpBufferBytes ? length : kDumpBufferBytes;
    TSK_ReturnStatus status = raw->ReadWrite(offset, piece, false, state->buffer);
    if (status != TSK_OK) {
      return status;
    }
    for (uint64_t slice = 0; slice < piece; slice += kDumpSliceBytes) {
      // The last slice may be short: a piece of 100000 bytes gives slices of 65536 and 34464.
      const uint64_t n = piece - slice < kDumpSliceBytes ? piece - slice : kDumpSliceBytes;
      const uint8_t* p = state->buffer + slice;
      bool zero = true;
      for (uint64_t i = 0; i < n && zero; i++) {
        zero = p[i] == 0;
      }
      // Zero slices are skipped, which leaves holes that read back as zeros. The file is requested
      // only after this test, so an all-zero window creates no file, and trailing zeros leave a
      // file shorter than its window.
      if (zero) {
        continue;
      }
      int fd = -1;
      status = GetChunkFileDesc(state, object, window, &fd);
      if (status != TSK_OK) {
        return status;
      }
      // Position within the file, counted from the window start: for offset 2500 in the window at
      // 2000, the first slice is written at 500.
      const off_t at = static_cast<off_t>(offset + slice - window);
      if (pwrite(fd, p, n, at) != static_cast<ssize_t>(n)) {
        *state->out << "Failed to write " << n << " bytes to file " << KOLMUUIDText(object).text
                    << "-" << window << ", err: " << strerror(errno) << "\n";
        return TSK_IO_ERROR;
      }
    }
    offset += piece;
    length -= piece;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunkStore::DumpChunkRange(DumpState* state, const ZARNUUID& object,
                                                uint64_t offset, uint64_t length) {
  KOLMChunk* raw = nullptr;
  TSK_ReturnStatus status = KOLMFindChunk(this, server_, object, KOLMChunkCategory_Raw, 0, &raw);
  if (status != TSK_OK) {
    return status;
  }
  while (length > 0) {
    // Rounds down to a multiple of the file size. With 1000-byte files, offset 2500 and length
    // 1000, the first round has window 2000 and 500 bytes left in it; the second starts at 3000
    // and takes the other 500.
    const uint64_t window = offset / state->fileSize * state->fileSize;
    const uint64_t inWindow = window + state->fileSize - offset;
    const uint64_t piece = length < inWindow ? length : inWindow;
    status = DumpOneChunkRange(state, raw, object, window, offset, piece);
    if (status != TSK_OK) {
      return status;
    }
    offset += piece;
    length -= piece;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunkStore::DumpMetaToDir(const std::string& dir, uint64_t fileSize,
                                               std::ostream& out) {
  // A zero file size must be refused here because DumpChunkRange divides by it.
  if (fileSize == 0 || !chunkTree_->opened()) {
    return TSK_BAD_PARAM;
  }
  KOLMChunkHeaderBlock header;
  TSK_ReturnStatus status = GetChunkHeaderBlock(&header);
  if (status != TSK_OK) {
    return status;
  }
  DumpState state;
  state.dir = dir;
  state.fileSize = fileSize;
  state.out = &out;
  state.buffer = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(kDumpBufferBytes)));
  if (state.buffer == nullptr) {
    return TSK_NO_MEMORY;
  }
  for (uint8_t t = 0; t < KOLMChunkHeaderBlock::kNumSubChunks && status == TSK_OK; t++) {
    // The physical log sits in a raw chunk of its own, named by the header; the other subchunks
    // are ranges of the store's own object.
    const ZARNUUID object = t == KOLMSubChunkType_PLog ? header.plogRawChunkUUID : uuid_;
    const KOLMSubChunkExtent& e = header.subChunk[t];
    out << "Dump subchunk " << KOLMSubChunkTypeName(t) << " off=" << SizeText(e.byteOff)
        << " nbytes=" << SizeText(e.numBytes) << " " << KOLMUUIDText(object).text << "\n";
    // Block 0 has no extent of its own in the table.
    status = DumpChunkRange(&state, object, e.byteOff, e.numBytes);
  }
  if (status == TSK_OK) {
    auto* tree = static_cast<KOLMChunkTree*>(chunkTree_.get());
    KOLMBTreeIterator<KOLMChunkTree> it;
    status = tree->InitScan(KOLMChunkTreeKey::Make(0, 0), TopChunkTreeKey(), it);
    while (status == TSK_OK && !it.AtEnd()) {
      const KOLMChunkTreeKey key = it.key();
      const KOLMChunkTreeVal rec = it.rcrd();
      // User data is left out, so the dump covers metadata extents only.
      if (key.type() != KOLMConcatChunkType_DataPayload) {
        const char* typeName = KOLMConcatChunkTypeName(key.type());
        out << "Dump " << (typeName != nullptr ? typeName : "?") << " loff="
            << SizeText(key.offset()) << " off=" << SizeText(rec.rawOffset())
            << " nbytes=" << SizeText(rec.length()) << " " << KOLMUUIDText(rec.rawChunk()).text
            << "\n";
        status = DumpChunkRange(&state, rec.rawChunk(), rec.rawOffset(), rec.length());
      }
      // Advancing after a failed dump would overwrite its status, and the loop would carry on as
      // if nothing had happened.
      if (status == TSK_OK) {
        status = it.Advance();
      }
    }
  }
  // Reached after a failure as well, so each descriptor that was opened gets closed. A failed
  // close turns a good result into TSK_IO_ERROR, since written data may be lost, but it does not
  // hide an earlier error.
  for (auto& [key, fd] : state.files) {
    if (close(fd) != 0) {
      out << "Close file for " << KOLMUUIDText(key.first).text << " " << key.second
          << " failed with " << strerror(errno) << "\n";
      if (status == TSK_OK) {
        status = TSK_IO_ERROR;
      }
    }
  }
  KOLMAlignedFree(state.buffer);
  return status;
}
