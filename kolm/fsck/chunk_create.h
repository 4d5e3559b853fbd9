// The on-disk skeleton of a chunk store: its backing object with the chunk
// header, the CCMap free list and the chunk tree with its root-chunk
// superblock, the concat chunks' extents recorded in that tree, the free lists
// of metadata blocks and the bitmap summaries of the data payload. The store
// format and payload growth are built from these steps. Each runs on the
// calling fiber, inside the caller's physical transaction where it takes one,
// and takes no lock of its own.
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/chunk_identity.h"

class KOLMChunk;
class KOLMChunkStore;
class KOLMPhysicalTxn;
class KOLMLogicalContext;
struct KOLMParam;

// Concat groups of KOLMFormatCreateChunkStore.
constexpr uint32_t KOLMFormatGroupMeta = 1;  // metadata payload and its reference counts
constexpr uint32_t KOLMFormatGroupData = 2;  // data payload, bitmap and bitmap summary
constexpr uint32_t KOLMFormatGroupLLog = 4;  // logical log

// The backing object of a new chunk store: `oneChunkNumBytes` bytes, under
// *uuid when `useGivenUUID`, else under a new UUID returned in *uuid. A
// policy (`metaPolicy` other than 10) must name one of the parameters' policy
// texts (TSK_BAD_PARAM otherwise); with the default size the back end's
// QueryInfo for it gives the size.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMFormatCreateRawChunk(KOLMLogicalContext* server, const KOLMParam& param,
                                          bool useGivenUUID, ZARNUUID* uuid);

// Appends `bytes` to concat chunk `type` of `store` in `txn`, piece by piece
// as the store's allocator hands out object space, and records each piece in
// the store's chunk tree. The start of the first piece goes to *firstStart and
// the concat chunk's new size to *newSize (either may be null). 0 bytes do
// nothing.
// REQUIRES: called inside a fiber, in a begun write transaction.
TSK_ReturnStatus KOLMFormatAppendConcatExtents(KOLMChunkStore* store, uint8_t type,
                                               KOLMPhysicalTxn* txn, uint64_t bytes,
                                               uint64_t* firstStart, uint64_t* newSize);

// Writes summary entries for `n` new bitmap blocks after `start` summarised
// ones into the BitmapSum chunk: each a free count of one bitmap block's data
// blocks and a second word with the count shifted left and bit 0 (initialised)
// clear. A growth (start > 0) also adds n times that count to the root chunk
// header's free data-block count.
// REQUIRES: called inside a fiber, in a begun write transaction.
TSK_ReturnStatus KOLMFormatBitmapSum(KOLMLogicalContext* server, KOLMPhysicalTxn* txn,
                                     KOLMChunk* bitmapSum, uint64_t n, uint64_t start);

// Bitmap and summary sizes of a data payload of `dataBytes`: bitmap blocks
// and summary blocks.
void KOLMFormatBitmapBlocks(uint64_t metaBlkShift, uint64_t dataBlkShift, uint64_t dataBytes,
                            uint64_t* bitmapBlocks, uint64_t* summaryBlocks);

// Creates one chunk store of `csType` with the concat `groups`: with
// `createObject` a new object (KOLMFormatCreateRawChunk and its chunk header)
// whose UUID is returned in *uuid, else the existing object *uuid that already
// carries its header. The store is registered with the server, then in one
// transaction of 1024 pages: the CCMap free list, the chunk tree and its
// superblock (CCMap block 1), the concat chunks of the groups, the metadata
// payload's free list and the bitmap summaries; its chunk tree and concat
// chunks are open afterwards. *store (may be null) is the registered store.
// A failure is never committed: the transaction is marked failed, which
// paralyses the log. An object created here is then deleted again, its store
// and chunks unregistered first; without `createObject` the store stays
// registered (the caller removes it with its object).
// REQUIRES: called inside a fiber; the server has a back end and a created
// physical log.
TSK_ReturnStatus KOLMFormatCreateChunkStore(KOLMLogicalContext* server, const KOLMParam& param,
                                            uint8_t csType, uint32_t groups, uint64_t metaBytes,
                                            uint64_t dataBytes, ZARNUUID* uuid, bool createObject,
                                            KOLMChunkStore** store);
