// KOLMChunk and its kinds: the addressable byte spaces of a volume store (a
// whole backing object, a fixed extent of one) and the look-ups that create
// them on first use. The server's registry owns every chunk; once registered
// a chunk is shared by all fibers of its server: Map and ReadWrite keep no
// state between calls, and the fields are set while the chunk opens.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/chunk_identity.h"

class KOLMChunkStoreCore;
class KOLMFiberAIO;
class KOLMPhysicalTxn;
class KOLMRawChunk;
class KOLMStoreContext;
struct KOLMFileIOInfo;
struct KOLMObjHandleStruct;

// One piece of a chunk range as it lies in a raw chunk.
struct KOLMFileRawExt {
  KOLMRawChunk* chunk;
  uint64_t rawOffset;
  uint64_t length;
  void* buffer;  // where the piece sits in the caller's buffer; null without one
  uint8_t flags;
};

// Every consumer of storage addresses (chunk, byte offset) and lets the chunk
// map that onto (raw chunk, byte offset). Ranges are checked against the
// chunk's space: a range that does not lie wholly inside it is refused with
// TSK_BAD_PARAM and nothing is transferred.
//
// Metadata blocks of a chunk are handed out and counted through its
// reference-count chunk (the CCMapRefC sub-chunk for a sub-chunk, the
// RefCount concat chunk for any other): one u64 entry per counted block, bit
// 0 set when allocated, bits 1-63 the reference count, or for a free block the
// next free block (0 ends the list). Entries 0 and 2 of reference-count block
// 0 hold the free list's head and the number of free blocks instead, so
// blocks 0 and 2 are never handed out. These operations change blocks only
// through the block cache, inside the caller's physical transaction (the
// fiber's current one when `txn` is null), and change nothing when they fail.
class KOLMChunk {
 public:
  KOLMChunk() = default;
  // Drops the chunk's blocks from the data and block caches, so that no later
  // look-up reaches a block of a destroyed chunk.
  virtual ~KOLMChunk();
  KOLMChunk(const KOLMChunk&) = delete;
  KOLMChunk& operator=(const KOLMChunk&) = delete;

  virtual TSK_ReturnStatus Close() { return TSK_OK; }
  // The first piece of [offset, offset + length) that lies contiguously in
  // one raw chunk: that chunk, the piece's offset there and its length.
  virtual TSK_ReturnStatus Map(uint64_t offset, uint64_t length, KOLMRawChunk** raw,
                               uint64_t* rawOffset, uint64_t* rawLength) = 0;
  // Transfers the range piece by piece as Map lays it out. On failure the
  // pieces before the failing one stay transferred.
  // REQUIRES: called inside a fiber; offsets, lengths and the buffer meet the
  // back end's alignment.
  virtual TSK_ReturnStatus ReadWrite(uint64_t offset, uint64_t length, bool write, void* buffer);

  // Takes the free list's head with reference count 1, under the store's
  // "CkStoreRWLck" unless the caller holds it exclusively. When no block is
  // free the installed payload growth (KOLMSetGrowConcatPayloadFn) runs
  // first; without one, or when it found no block either, TSK_NO_SPACE.
  // REQUIRES: called inside a fiber (so for all five).
  virtual TSK_ReturnStatus AllocMetaBlk(KOLMPhysicalTxn* txn, uint64_t* blk);
  // Puts an allocated block at the head of the free list; a block that is
  // free already is refused with TSK_INVALID_STATE (logged).
  virtual TSK_ReturnStatus FreeMetaBlk(KOLMPhysicalTxn* txn, uint64_t blk);
  // One more reference; TSK_INVALID_STATE (logged) for a free block,
  // TSK_LIMIT_EXCEEDED (logged) at the largest count.
  virtual TSK_ReturnStatus IncRefCount(KOLMPhysicalTxn* txn, uint64_t blk);
  // One reference less; the last one frees the block. TSK_INVALID_STATE
  // (logged) for a free block or an allocated one without references.
  virtual TSK_ReturnStatus DecRefCount(KOLMPhysicalTxn* txn, uint64_t blk);
  // *count is 0 unless the block is allocated; TSK_INVALID_STATE (logged)
  // for a free block.
  virtual TSK_ReturnStatus GetRefCount(uint64_t blk, uint64_t* count, KOLMPhysicalTxn* txn);

  // Data-block operations: only a concat chunk's DataPayload has them; every
  // other chunk answers TSK_FAILURE.
  virtual TSK_ReturnStatus AllocDataBlk(KOLMPhysicalTxn* txn, uint64_t count, uint64_t hint,
                                        uint64_t* start, uint64_t* got);
  virtual TSK_ReturnStatus GetBmpSumAndBitmaps(KOLMPhysicalTxn* txn, uint64_t sumIdx,
                                               uint64_t firstEntry, uint32_t maxBitmaps,
                                               void* sumCopy, void* const* bitmapCopies,
                                               uint64_t* bitmapIdx, bool* copied, uint32_t* used,
                                               bool* endOfSum, bool* lastSum);
  virtual TSK_ReturnStatus UnmapExtents(KOLMPhysicalTxn* txn, uint64_t sumIdx, uint64_t entry,
                                        uint64_t bitmapIdx, const void* sumCopy,
                                        const void* bitmapCopy, uint64_t* bytes);
  virtual TSK_ReturnStatus FreeDataBlk(KOLMPhysicalTxn* txn, uint64_t start, uint64_t count);

  // Records the identity. `server` is the store's server when a store is
  // given (the chunk never owns either); a null server is refused.
  virtual TSK_ReturnStatus Open(KOLMChunkStoreCore* store, const ZARNUUID& uuid,
                                KOLMChunkIdentity identity, KOLMStoreContext* server);

  // Appends one extent per mapped piece; `buffer` may be null. On failure the
  // pieces appended so far stay in `extents`.
  TSK_ReturnStatus GetRawMapping(uint64_t offset, uint64_t length, void* buffer,
                                 std::vector<KOLMFileRawExt>* extents);

  // The chunk that counts this chunk's metadata blocks.
  TSK_ReturnStatus GetRefCountChunk(KOLMChunk** refCountChunk);
  // Where the entry of block `blk` lies: entry `entry` of reference-count
  // block `refCountBlk`.
  void CalcRefCountBlkInfo(uint64_t blk, uint64_t* refCountBlk, uint32_t* entry) const;
  // The count change behind IncRefCount and DecRefCount.
  TSK_ReturnStatus IncDecRefCountWorker(KOLMPhysicalTxn* txn, uint64_t blk, bool increment);

  // Unhook every cached block of this chunk; nothing for a chunk without a
  // server.
  void ClearDataCache();
  void ClearBlockCache();

  const ZARNUUID& GetUUID() const { return uuid_; }
  KOLMChunkIdentity GetIdentity() const { return identity_; }
  // Null while a log sub-chunk and its raw chunk are opened before their
  // store exists.
  KOLMChunkStoreCore* GetStore() const { return store_; }
  // Only for the hand-over after the log's bootstrap.
  void SetStore(KOLMChunkStoreCore* store) { store_ = store; }
  KOLMStoreContext* GetServer() const { return server_; }

 protected:
  ZARNUUID uuid_;  // the root UUID of the store; a raw chunk's own object
  KOLMChunkIdentity identity_ = {0, 0};
  KOLMChunkStoreCore* store_ = nullptr;  // not owned
  KOLMStoreContext* server_ = nullptr;     // not owned
};

// One whole backing object, open for the chunk's whole life. Its space is
// the object's current size (raised when the object grows through this
// handle).
class KOLMRawChunk : public KOLMChunk {
 public:
  ~KOLMRawChunk() override;

  // Closes the object through the back end that opened it; nothing when
  // already closed.
  TSK_ReturnStatus Close() override;
  TSK_ReturnStatus Map(uint64_t offset, uint64_t length, KOLMRawChunk** raw, uint64_t* rawOffset,
                       uint64_t* rawLength) override;
  // Direct object I/O.
  TSK_ReturnStatus ReadWrite(uint64_t offset, uint64_t length, bool write, void* buffer) override;
  // Opens the object named by `uuid`; a back-end failure fail-stops the
  // server and is returned.
  TSK_ReturnStatus Open(KOLMChunkStoreCore* store, const ZARNUUID& uuid, KOLMChunkIdentity identity,
                        KOLMStoreContext* server) override;

  // Adds the object extent to `batch`; an extent outside the object is
  // refused and not added.
  TSK_ReturnStatus AIOAddExtent(KOLMFiberAIO* batch, uint64_t offset, uint64_t length, bool write,
                                const KOLMFileIOInfo& io);

  KOLMObjHandleStruct* GetHandle() const { return handle_; }

 private:
  TSK_ReturnStatus CheckRange(uint64_t offset, uint64_t length) const;

  KOLMObjHandleStruct* handle_ = nullptr;
};

// A fixed extent of a raw chunk, listed in the sub-chunk table of that raw
// chunk's chunk header (block 1). The PLog sub-chunk may lie in another raw
// chunk, which the header names.
class KOLMSubChunk : public KOLMChunk {
 public:
  // Adds the extent's offset; refuses ranges that leave the extent.
  TSK_ReturnStatus Map(uint64_t offset, uint64_t length, KOLMRawChunk** raw, uint64_t* rawOffset,
                       uint64_t* rawLength) override;
  // Looks up (or opens) the raw chunk of the same UUID, then loads the
  // extent.
  TSK_ReturnStatus Open(KOLMChunkStoreCore* store, const ZARNUUID& uuid, KOLMChunkIdentity identity,
                        KOLMStoreContext* server) override;

  // Open without a store, on the given raw chunk, for the log that is
  // replayed before any store exists.
  TSK_ReturnStatus BootstrapOpen(KOLMRawChunk* raw, KOLMStoreContext* server, KOLMChunkIdentity identity,
                                 const ZARNUUID& uuid);
  // Reads the sub-chunk table entry of this chunk's type from the chunk
  // header: TSK_BAD_PARAM (logged) for a sub-chunk the table does not hold,
  // TSK_INCOMPATIBLE_FEATURES for the PLog of a header of another version,
  // the read's or the checksum's status for a header that cannot be read.
  TSK_ReturnStatus LoadSubChunkExtentInfo();
  // Sets the store on this chunk and on its raw chunks.
  void FillChunkStorePtrAfterBootstrap(KOLMChunkStoreCore* store);

  // The raw chunk of the same UUID, and the one the extent lies in.
  KOLMRawChunk* GetRawChunk() const { return rawChunk_; }
  KOLMRawChunk* GetExtentRawChunk() const { return extentRawChunk_; }
  uint64_t GetExtentOffset() const { return extentOffset_; }
  uint64_t GetExtentLength() const { return extentLength_; }

 private:
  KOLMRawChunk* rawChunk_ = nullptr;        // not owned
  KOLMRawChunk* extentRawChunk_ = nullptr;  // not owned
  uint64_t extentOffset_ = 0;
  uint64_t extentLength_ = 0;
};

// One run of data blocks the unmap path hands to the back end.
struct KOLMUnmapExtent {
  uint64_t first;  // data block
  uint64_t count;  // data blocks
};

// A logical space concatenated from extents of backing objects: the store's
// chunk tree (type 46) records which object range holds which logical range.
// The DataPayload (type 5) also allocates, frees and unmaps data blocks
// through the store's Bitmap and BitmapSum concat chunks.
class KOLMConcatChunk : public KOLMChunk {
 public:
  ~KOLMConcatChunk() override;

  // The chunk-tree record under `offset`, clipped to start there: its raw
  // chunk, the object offset and min(length, what the record still covers).
  // A range that starts in a gap of the tree logs "found hole in chunk tree"
  // and is TSK_FAILURE; nothing is ever mapped past the records.
  // REQUIRES: called inside a fiber; the store's chunk tree is open.
  TSK_ReturnStatus Map(uint64_t offset, uint64_t length, KOLMRawChunk** raw, uint64_t* rawOffset,
                       uint64_t* rawLength) override;
  // Needs a store: its chunk tree maps the chunk.
  TSK_ReturnStatus Open(KOLMChunkStoreCore* store, const ZARNUUID& uuid, KOLMChunkIdentity identity,
                        KOLMStoreContext* server) override;

  // A contiguous run of up to `count` free data blocks, tried at `hint` first
  // (when it lies in the payload and outside the unmapper's window), else
  // from the first bitmap block with enough free blocks (or the most).
  // TSK_NO_SPACE (logged) when none is free, after the installed payload
  // growth when there is one. *got may be below `count`.
  // REQUIRES: called inside a fiber, in a begun write transaction.
  TSK_ReturnStatus AllocDataBlk(KOLMPhysicalTxn* txn, uint64_t count, uint64_t hint,
                                uint64_t* start, uint64_t* got) override;
  // Frees [start, start + count). A block in it that is free already is a
  // double free: refused with TSK_FAILURE (logged) before anything changes;
  // while the server replays its logs the allocated blocks of the range are
  // freed and the free ones passed over. Bits, summary counts and the root
  // store's freeDataBlkCount change together or not at all.
  TSK_ReturnStatus FreeDataBlk(KOLMPhysicalTxn* txn, uint64_t start, uint64_t count) override;
  // For the unmapper, under the store's shared lock: a copy of summary block
  // `sumIdx` and of up to `maxBitmaps` bitmap blocks from its entry
  // `firstEntry` on (slots of entries never initialised stay uncopied).
  // *endOfSum once every entry of the summary block was visited, *lastSum as
  // well when it is the last summary block.
  // REQUIRES: buffers of one metadata block each.
  TSK_ReturnStatus GetBmpSumAndBitmaps(KOLMPhysicalTxn* txn, uint64_t sumIdx, uint64_t firstEntry,
                                       uint32_t maxBitmaps, void* sumCopy,
                                       void* const* bitmapCopies, uint64_t* bitmapIdx,
                                       bool* copied, uint32_t* used, bool* endOfSum,
                                       bool* lastSum) override;
  // Unmaps the wholly free 512-block groups of the copied bitmap block
  // `bitmapIdx` that are not unmapped yet and sets their unmapped bits; adds
  // the free groups' bytes to *bytes. A back end that cannot unmap is no
  // error (the bits stay clear).
  TSK_ReturnStatus UnmapExtents(KOLMPhysicalTxn* txn, uint64_t sumIdx, uint64_t entry,
                                uint64_t bitmapIdx, const void* sumCopy, const void* bitmapCopy,
                                uint64_t* bytes) override;
  // Maps the extents onto their objects and unmaps them per object on a
  // helper thread; sets the unmapper's interval and statistics.
  TSK_ReturnStatus DoUnmapExtents(const std::deque<KOLMUnmapExtent>& extents);
  // Sets the unmapped bits of the groups the extents cover in bitmap block
  // `bitmapIdx`, under the store's exclusive lock.
  TSK_ReturnStatus UpdateUnmapRec(KOLMPhysicalTxn* txn, uint64_t bitmapIdx,
                                  const std::deque<KOLMUnmapExtent>& extents);

  // The server's log name.
  const char* GetLogStr() const;

 private:
  TSK_ReturnStatus AllocDataBlkInt(KOLMPhysicalTxn* txn, uint64_t count, uint64_t hint, bool grow,
                                   uint64_t* start, uint64_t* got);
  TSK_ReturnStatus AllocDataBlkFromOff(KOLMPhysicalTxn* txn, uint64_t count, uint64_t blk,
                                       uint64_t* start, uint64_t* got);
  TSK_ReturnStatus CheckDataOp() const;
};

// The registered chunk (UUID, category, type), created, opened and
// registered on the first look-up. `server` is the store's server; `store`
// is null for chunks opened before their store exists (a concat chunk needs
// one). TSK_BAD_PARAM for a category that is not one of KOLMChunkCategory; a
// failed open is returned and nothing is registered. Concurrent first
// look-ups get the same chunk.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMFindChunk(KOLMChunkStoreCore* store, KOLMStoreContext* server, const ZARNUUID& uuid,
                               uint32_t category, uint8_t type, KOLMChunk** chunk);

// Opens (or finds) a log sub-chunk and its raw chunk before any store exists;
// both stay without a store until KOLMFillChunkStorePtrAfterBootstrap.
// TSK_BAD_PARAM for an identity that is not a sub-chunk's.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMFindChunkInBootstrap(KOLMStoreContext* server, const ZARNUUID& uuid,
                                          KOLMChunkIdentity identity, KOLMChunk** chunk);

// Entry points of the tree glue, the server's commands and the self-tests:
// the chunk's operations above. A failed allocation is logged.
TSK_ReturnStatus KOLMAllocMetaBlk(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint64_t* blk);
TSK_ReturnStatus KOLMFreeMetaBlk(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint64_t blk);
TSK_ReturnStatus KOLMIncRefCountMetaBlk(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint64_t blk);
TSK_ReturnStatus KOLMDecRefCountMetaBlk(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint64_t blk);
TSK_ReturnStatus KOLMGetRefCountMetaBlk(KOLMChunk* chunk, uint64_t blk, uint64_t* count,
                                        KOLMPhysicalTxn* txn);

// Online growth of a store's MetaPayload (`metadata`) or DataPayload inside
// the caller's transaction, installed by the formatter; a process without
// one does not grow payloads. Null uninstalls.
using KOLMGrowConcatPayloadFn = TSK_ReturnStatus (*)(KOLMStoreContext* server, KOLMPhysicalTxn* txn,
                                                     const ZARNUUID& store, bool metadata);
void KOLMSetGrowConcatPayloadFn(KOLMGrowConcatPayloadFn fn);
KOLMGrowConcatPayloadFn KOLMGetGrowConcatPayloadFn();

// Links `n` new blocks, start .. start + n - 1, of the chunk counted by
// `refCountChunk` into its free list. A fresh space (start 0, n >= 3) gets
// the list 1, 3, 4 .. n - 1 with n - 2 free blocks; a grown one gets the new
// blocks in ascending order ahead of the old list. Reference-count blocks that
// hold no earlier entry are written from scratch, without reading them.
// Nothing happens for n = 0; a fresh space of fewer than 3 blocks is
// TSK_BAD_PARAM.
// REQUIRES: called inside a fiber; 2^metaBlkShift is the server's metadata
// block size, and `refCountChunk` counts a chunk of metadata blocks.
TSK_ReturnStatus KOLMFormatRefCountBlocks(uint64_t metaBlkShift, KOLMPhysicalTxn* txn,
                                          KOLMChunk* refCountChunk, uint64_t n, uint64_t start);

// Gives the bootstrapped PLog sub-chunk of `uuid` and its raw chunks their
// store; TSK_NOT_FOUND when no such sub-chunk is registered.
TSK_ReturnStatus KOLMFillChunkStorePtrAfterBootstrap(KOLMStoreContext* server, const ZARNUUID& uuid,
                                                     KOLMChunkStoreCore* store);
