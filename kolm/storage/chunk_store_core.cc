/*
 * Finds a store's chunks, reads its header and hands out backing-object space to the concat chunks
 * that grow over it. Init comes first, since the other calls work with the server and UUID it
 * records. The header sits in block 1 of the root raw chunk and is decoded from the block cache
 * for each use, so fibers share one current state. AllocAppendExt is the one writer here: it holds
 * that block exclusively from reading the allocator to encoding the result, and its failures past
 * the type check go through Stop.
 */
#include "kolm/storage/chunk_store_core.h"

#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/store_context.h"

// Compares raw memory, so the order is that of the stored bytes and not of the words as numbers.
// On a little-endian host a word of 256 sorts before a word of 1, because its first byte is 0.
bool KOLMUUIDLess::operator()(const ZARNUUID& a, const ZARNUUID& b) const {
  return memcmp(a.words, b.words, sizeof(a.words)) < 0;
}

KOLMChunkStoreCore::KOLMChunkStoreCore() { lock_.SetName("CkStoreRWLck"); }

KOLMChunkStoreCore::KOLMChunkStoreCore(const ZARNUUID& uuid) : KOLMChunkStoreCore() {
  uuid_ = uuid;
}

KOLMChunkStoreCore::~KOLMChunkStoreCore() = default;

// The two arrays run in parallel: chunks[i] is looked up into slots[i]. The initialised flag is
// set only after all three lookups succeed; after a failure the server and UUID stay recorded
// although the chunk pointers are cleared.
TSK_ReturnStatus KOLMChunkStoreCore::Init(KOLMStoreContext* server, const ZARNUUID& uuid) {
  server_ = server;
  uuid_ = uuid;
  const KOLMChunkIdentity chunks[] = {{KOLMChunkCategory_Raw, 0},
                                      {KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap},
                                      {KOLMChunkCategory_Sub, KOLMSubChunkType_CCMapRefC}};
  KOLMChunk** slots[] = {&rootRawChunk_, &ccmapChunk_, &ccmapRefCChunk_};
  for (int i = 0; i < 3; i++) {
    TSK_ReturnStatus status =
        KOLMFindChunk(this, server_, uuid_, chunks[i].category, chunks[i].type, slots[i]);
    if (status != TSK_OK) {
      rootRawChunk_ = ccmapChunk_ = ccmapRefCChunk_ = nullptr;
      return status;
    }
  }
  initialized_ = true;
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunkStoreCore::GetChunkHeaderBlock(KOLMChunkHeaderBlock* header) {
  // Declared before the cache entry is got, so the transaction is still alive when the entry is
  // released against it.
  KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
  KOLMChunk* raw = nullptr;
  TSK_ReturnStatus status = KOLMFindChunk(this, server_, uuid_, KOLMChunkCategory_Raw, 0, &raw);
  if (status != TSK_OK) {
    return status;
  }
  KOLMBlockCacheEntOpaque* entry = nullptr;
  status = KOLMBlockCacheGet(raw, 1, KOLMCacheFlagShared, &entry, &txn);
  if (status != TSK_OK) {
    return status;
  }
  status = KOLMChunkHeaderDecode(KOLMBlockCacheData(entry), 1ull << server_->param_.metaBlkShift,
                                 header);
  KOLMBlockCacheRelease(entry, &txn);
  return status;
}

// On failure the cached type keeps its previous value.
TSK_ReturnStatus KOLMChunkStoreCore::RetrieveType() {
  KOLMChunkHeaderBlock header;
  TSK_ReturnStatus status = GetChunkHeaderBlock(&header);
  if (status == TSK_OK) {
    csType_ = header.csType;
  }
  return status;
}

TSK_ReturnStatus KOLMChunkStoreCore::GetDataPayloadSize(uint64_t* bytes) {
  KOLMChunkHeaderBlock header;
  TSK_ReturnStatus status = GetChunkHeaderBlock(&header);
  if (status != TSK_OK) {
    return status;
  }
  *bytes = header.concatChunkSize[KOLMConcatChunkType_DataPayload];
  Log("CSTORE: %s: chunk store %s, DataPayloadSize %lu\n", KOLMUUIDText(uuid_).text,
      KOLMChunkStoreTypeName(header.csType), *bytes);
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunkStoreCore::Stop(KOLMPhysicalTxn* txn, TSK_ReturnStatus status) {
  // Prefers the log the transaction writes to and falls back to the server's; with neither, only
  // the fail-stop happens. Handing the status back lets callers release their entry and end with
  // one return statement.
  KOLMPhysicalLog* log =
      txn != nullptr && txn->log() != nullptr ? txn->log() : server_->GetPhysicalLog();
  if (log != nullptr) {
    log->ParalyzePlog(status);
  }
  server_->FailStop(status);
  return status;
}

TSK_ReturnStatus KOLMChunkStoreCore::AllocAppendExt(KOLMConcatChunkType type, KOLMPhysicalTxn* txn,
                                                    uint64_t wanted, uint64_t* appended,
                                                    uint64_t* logicalOffset, uint64_t* newSize,
                                                    ZARNUUID* object, uint64_t* objectOffset) {
  if (type >= KOLMChunkHeaderBlock::kNumConcatChunks) {
    return TSK_BAD_PARAM;
  }
  // The header must change inside a transaction, or the log would never see it.
  if (txn == nullptr) {
    txn = server_->GetFiberLocalPtxn();
  }
  const char* name = server_->GetName();
  KOLMChunk* root = nullptr;
  TSK_ReturnStatus status = KOLMFindChunk(this, server_, uuid_, KOLMChunkCategory_Raw, 0, &root);
  if (status != TSK_OK) {
    Warning("CSTORE: %s: Failed to find root mcs raw chunk: %s,  error: %s\n", name,
            KOLMUUIDText(uuid_).text, TSK_ReturnStatusToString(status));
    return Stop(txn, status);
  }
  KOLMBlockCacheEntOpaque* entry = nullptr;
  // The exclusive hold lasts through the backend calls below. Two fibers growing the same store
  // would otherwise read the same allocator offset and hand out the same bytes twice.
  status = KOLMBlockCacheGet(root, 1, KOLMCacheFlagExclusive, &entry, txn);
  if (status != TSK_OK) {
    Warning("CSTORE: %s: Failed to get root mcs raw superblock, error: %s\n", name,
            TSK_ReturnStatusToString(status));
    return Stop(txn, status);
  }
  void* block = KOLMBlockCacheData(entry);
  const uint64_t blockSize = 1ull << server_->param_.metaBlkShift;
  KOLMChunkHeaderBlock header;
  status = KOLMChunkHeaderDecode(block, blockSize, &header);
  const uint8_t k = header.concatChunkAllocator[type];
  // An index past the table is a damaged header, not a piece of space.
  if (status == TSK_OK && k >= KOLMChunkHeaderBlock::kNumAllocators) {
    Warning("CSTORE: %s: concat chunk %s grows through allocator %u of %d\n", name,
            KOLMConcatChunkTypeName(type), static_cast<unsigned>(k),
            KOLMChunkHeaderBlock::kNumAllocators);
    status = TSK_FAILURE;
  }
  if (status != TSK_OK) {
    KOLMBlockCacheRelease(entry, txn);
    return Stop(txn, status);
  }
  // A reference into the local header copy, so changes reach the block only through the encode at
  // the end. Concat types with the same allocator index fill the same object. The old UUID and
  // offset are copied out first because the allocator may be replaced below, while the caller
  // needs the place where this piece lies.
  KOLMConcatAllocator& alloc = header.allocator[k];
  const ZARNUUID fillUUID = alloc.objUUID;
  const uint64_t fillOffset = alloc.curByteOff;
  const uint64_t logical = header.concatChunkSize[type];
  const KOLMUUIDText fillText(fillUUID);

  KOLMChunk* raw = root;
  if (fillUUID != uuid_) {
    status = KOLMFindChunk(this, server_, fillUUID, KOLMChunkCategory_Raw, 0, &raw);
    if (status != TSK_OK) {
      Warning("CSTORE: %s: Failed to find raw chunk: %s,  error: %s\n", name, fillText.text,
              TSK_ReturnStatusToString(status));
      KOLMBlockCacheRelease(entry, txn);
      return Stop(txn, status);
    }
  }
  KOLMObjHandleStruct* handle = static_cast<KOLMRawChunk*>(raw)->GetHandle();
  KOLMObjStoreBackend::Backend* be = server_->GetBackend();
  uint64_t size = 0;
  status = be->GetSize(handle, &size);
  if (status != TSK_OK) {
    Warning("CSTORE: %s: Failed to get object %s size, error: %s\n", name, fillText.text,
            TSK_ReturnStatusToString(status));
    KOLMBlockCacheRelease(entry, txn);
    return Stop(txn, status);
  }
  // What the object still has beyond the allocator; none for an object that
  // is shorter than what was handed out of it.
  const uint64_t left = size > fillOffset ? size - fillOffset : 0;
  uint64_t piece = 0;
  // The object already has room, so only the offset moves. With size 1000, offset 900 and 60 bytes
  // wanted, 100 are left; the piece is bytes 900 to 959 and the offset becomes 960.
  if (left >= wanted) {
    piece = wanted;
    alloc.curByteOff += piece;
  } else {
    bool canGrow = false;
    uint64_t growBytes = 0;
    std::string policy;
    status = be->GetObjGrowProp(handle, server_, &canGrow, &growBytes, &policy);
    if (status != TSK_OK) {
      Warning("CSTORE: %s: Failed to get object %s grow property, error: %s\n", name, fillText.text,
              TSK_ReturnStatusToString(status));
    } else if (canGrow) {
      status = be->Grow(handle, growBytes);
      if (status != TSK_OK) {
        Warning("CSTORE: %s: Failed to truncate object %s for growth: %s\n", name, fillText.text,
                TSK_ReturnStatusToString(status));
      } else if ((status = be->GetSize(handle, &size)) != TSK_OK) {
        Warning("CSTORE: %s: Failed to get object %s new size, error: %s\n", name, fillText.text,
                TSK_ReturnStatusToString(status));
      } else {
        // The size is read again after the growth, and the piece starts at the old offset, so it
        // takes in the old tail as well. If the growth was smaller than the request, the piece is
        // short and the caller asks again.
        const uint64_t grown = size > fillOffset ? size - fillOffset : 0;
        piece = grown < wanted ? grown : wanted;
        alloc.curByteOff += piece;
      }
    } else {
      ZARNUUID fresh;
      // With 40 bytes left and 100 wanted, this call reports the 40 in the old object, and the
      // next one starts at offset 0 of the new object for the other 60.
      status = be->Create(growBytes, false, policy.empty() ? nullptr : policy.c_str(), &fresh);
      if (status != TSK_OK) {
        Warning("CSTORE: %s: Failed to create new object for growth: %s\n", name,
                TSK_ReturnStatusToString(status));
      } else {
        // The old object's tail goes out under its own UUID and offset; the
        // next call starts on the new object.
        piece = left;
        alloc = {fresh, 0};
      }
    }
    // Nothing was encoded yet, so the cached header block is still as it was read, even if an
    // object has already grown or been created.
    if (status != TSK_OK) {
      KOLMBlockCacheRelease(entry, txn);
      return Stop(txn, status);
    }
  }
  // An empty piece leaves the size alone, but the header must still be written, because the
  // allocator may have moved to a new object.
  header.concatChunkSize[type] += piece;
  KOLMBlockCacheMarkDirty(txn, entry);
  KOLMChunkHeaderEncode(header, block);
  KOLMBlockCacheRelease(entry, txn);

  *appended = piece;
  *logicalOffset = logical;
  if (newSize != nullptr) {
    *newSize = header.concatChunkSize[type];
  }
  *object = fillUUID;
  *objectOffset = fillOffset;
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Opening

TSK_ReturnStatus KOLMChunkStoreCore::OpenConcatChunks() {
  // Slots are filled as the lookups succeed, so a failure at type 3 leaves types 0 to 2 set and
  // returns at once.
  for (uint8_t t = 0; t < kNumConcat; t++) {
    KOLMChunk* chunk = nullptr;
    TSK_ReturnStatus status =
        KOLMFindChunk(this, server_, uuid_, KOLMChunkCategory_Concat, t, &chunk);
    if (status != TSK_OK) {
      return status;
    }
    concat_[t] = static_cast<KOLMConcatChunk*>(chunk);
  }
  return TSK_OK;
}
