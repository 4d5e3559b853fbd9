// KOLMChunkHeaderBlock, the chunk header in block 1 of a store's root raw
// chunk: its layout, the store types, the free data-block count update, the
// server's exclusive get of its root header, and the writer of a new store's
// header. Encode and decode are pure functions; the rest runs on a fiber
// inside the caller's physical transaction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/block_header.h"

class KOLMPhysicalTxn;
class KOLMStoreContext;
struct KOLMBlockCacheEntOpaque;
struct KOLMParam;

// Store types (csType). A type with bit 0 set is a root type: only those have
// a physical log.
enum KOLMChunkStoreType : uint8_t {
  KOLM_CS_TYPE_ROOT_MCS = 1,
  KOLM_CS_TYPE_MCS = 2,
  KOLM_CS_TYPE_DCS = 4,
  KOLM_CS_TYPE_ONE_GCS = 7,
};

// "ROOT_MCS", "MCS", "DCS", "ONE_GCS"; "XXX: UNKNOWN" for any other value.
const char* KOLMChunkStoreTypeName(uint8_t csType);

// "GDL.KOLM" with the first character in the most significant byte; on disk
// (little-endian) the bytes read the text backwards.
constexpr uint64_t KOLMChunkHeaderSignature = 0x47444C2E4B4F4C4Dull;
// featureCompat bit 0: the reference-count tree runs in lite mode.
constexpr uint32_t KOLMFeatureRefTreeLite = 1u << 0;

struct KOLMSubChunkExtent {
  uint64_t byteOff = 0;   // inside the raw chunk; 0 when the sub-chunk is absent
  uint64_t numBytes = 0;  // 0 when the sub-chunk is absent

  friend bool operator==(const KOLMSubChunkExtent&, const KOLMSubChunkExtent&) = default;
};

// The backing object a concat chunk now grows into.
struct KOLMConcatAllocator {
  ZARNUUID objUUID;
  uint64_t curByteOff = 0;  // bytes of the object handed out so far

  friend bool operator==(const KOLMConcatAllocator&, const KOLMConcatAllocator&) = default;
};

// On-disk layout at the start of block 1 of the root raw chunk, little-endian;
// the rest of the block is zero:
//
//   offset  width    field
//   0       40       KOLMHeader, blkType 1 (ChunkHeader), version 4
//   40      4        featureCompat (bit 0 refTreeLite)
//   44      4        featureROCompat, 0
//   48      8        signature, KOLMChunkHeaderSignature
//   56      16       rootChunkUUID: the store, its root raw chunk's own UUID
//   72      16       plogRawChunkUUID: raw chunk holding the PLog sub-chunk
//   88      5 x 16   subChunk[sub-chunk type] = {u64 byteOff, u64 numBytes}
//   168     48       reserved
//   216     6        concatChunkAllocator[concat type]: index into allocator
//   222     2        reserved
//   224     6 x 8    concatChunkSize[concat type]: logical bytes
//   272     16       reserved
//   288     5 x 24   allocator[i] = {16-byte objUUID, u64 curByteOff}
//   408     8        createTime, seconds since the epoch
//   416     4        createTime, nanoseconds
//   420     1        csType (KOLMChunkStoreType)
//   421     1        maxDCSSizeShift
//   422     2        bits 0-6 metaBlkSizeShift, 7-13 dataBlkSizeShift,
//                    14 isLowerInLayeredBE, 15 isUpperInLayeredBE
//   424     8        freeDataBlkCount (kept in the server's root store)
//   432              end
//
// The struct is the decoded form; only KOLMChunkHeaderEncode and
// KOLMChunkHeaderDecode touch the bytes. Reserved bytes decode to nothing and
// encode as zero.
struct KOLMChunkHeaderBlock {
  static constexpr int kNumSubChunks = 5;
  static constexpr int kNumConcatChunks = 6;
  static constexpr int kNumAllocators = 5;

  static constexpr size_t kFeatureCompatOffset = 40;
  static constexpr size_t kFeatureROCompatOffset = 44;
  static constexpr size_t kSignatureOffset = 48;
  static constexpr size_t kRootChunkUUIDOffset = 56;
  static constexpr size_t kPLogRawChunkUUIDOffset = 72;
  static constexpr size_t kSubChunkOffset = 88;
  static constexpr size_t kSubChunkEntrySize = 16;
  static constexpr size_t kReserved1Offset = 168;
  static constexpr size_t kConcatChunkAllocatorOffset = 216;
  static constexpr size_t kReserved2Offset = 222;
  static constexpr size_t kConcatChunkSizeOffset = 224;
  static constexpr size_t kReserved3Offset = 272;
  static constexpr size_t kAllocatorOffset = 288;
  static constexpr size_t kAllocatorEntrySize = 24;
  static constexpr size_t kCreateTimeSecOffset = 408;
  static constexpr size_t kCreateTimeNsecOffset = 416;
  static constexpr size_t kCsTypeOffset = 420;
  static constexpr size_t kMaxDCSSizeShiftOffset = 421;
  static constexpr size_t kShiftsOffset = 422;
  static constexpr size_t kFreeDataBlkCountOffset = 424;
  static constexpr size_t kSize = 432;

  KOLMHeader header;
  uint32_t featureCompat = 0;
  uint32_t featureROCompat = 0;
  uint64_t signature = 0;
  ZARNUUID rootChunkUUID;
  ZARNUUID plogRawChunkUUID;
  KOLMSubChunkExtent subChunk[kNumSubChunks] = {};
  uint8_t concatChunkAllocator[kNumConcatChunks] = {};
  uint64_t concatChunkSize[kNumConcatChunks] = {};
  KOLMConcatAllocator allocator[kNumAllocators] = {};
  uint64_t createTimeSec = 0;
  uint32_t createTimeNsec = 0;
  uint8_t csType = 0;
  uint8_t maxDCSSizeShift = 0;
  uint8_t metaBlkSizeShift = 0;  // seven bits on disk
  uint8_t dataBlkSizeShift = 0;  // seven bits on disk
  bool isLowerInLayeredBE = false;
  bool isUpperInLayeredBE = false;
  uint64_t freeDataBlkCount = 0;

  friend bool operator==(const KOLMChunkHeaderBlock&, const KOLMChunkHeaderBlock&) = default;
};
static_assert(KOLMChunkHeaderBlock::kFeatureCompatOffset == KOLMHeader::kSize);
static_assert(KOLMChunkHeaderBlock::kFeatureROCompatOffset ==
              KOLMChunkHeaderBlock::kFeatureCompatOffset + sizeof(uint32_t));
static_assert(KOLMChunkHeaderBlock::kSignatureOffset ==
              KOLMChunkHeaderBlock::kFeatureROCompatOffset + sizeof(uint32_t));
static_assert(KOLMChunkHeaderBlock::kRootChunkUUIDOffset ==
              KOLMChunkHeaderBlock::kSignatureOffset + sizeof(uint64_t));
static_assert(KOLMChunkHeaderBlock::kPLogRawChunkUUIDOffset ==
              KOLMChunkHeaderBlock::kRootChunkUUIDOffset + sizeof(ZARNUUID));
static_assert(KOLMChunkHeaderBlock::kSubChunkOffset ==
              KOLMChunkHeaderBlock::kPLogRawChunkUUIDOffset + sizeof(ZARNUUID));
static_assert(KOLMChunkHeaderBlock::kReserved1Offset ==
              KOLMChunkHeaderBlock::kSubChunkOffset +
                  KOLMChunkHeaderBlock::kNumSubChunks * KOLMChunkHeaderBlock::kSubChunkEntrySize);
static_assert(KOLMChunkHeaderBlock::kConcatChunkAllocatorOffset ==
              KOLMChunkHeaderBlock::kReserved1Offset + 48);
static_assert(KOLMChunkHeaderBlock::kReserved2Offset ==
              KOLMChunkHeaderBlock::kConcatChunkAllocatorOffset +
                  KOLMChunkHeaderBlock::kNumConcatChunks);
static_assert(KOLMChunkHeaderBlock::kConcatChunkSizeOffset ==
              KOLMChunkHeaderBlock::kReserved2Offset + 2);
static_assert(KOLMChunkHeaderBlock::kReserved3Offset ==
              KOLMChunkHeaderBlock::kConcatChunkSizeOffset +
                  KOLMChunkHeaderBlock::kNumConcatChunks * sizeof(uint64_t));
static_assert(KOLMChunkHeaderBlock::kAllocatorOffset ==
              KOLMChunkHeaderBlock::kReserved3Offset + 16);
static_assert(KOLMChunkHeaderBlock::kAllocatorEntrySize == sizeof(ZARNUUID) + sizeof(uint64_t));
static_assert(KOLMChunkHeaderBlock::kCreateTimeSecOffset ==
              KOLMChunkHeaderBlock::kAllocatorOffset +
                  KOLMChunkHeaderBlock::kNumAllocators * KOLMChunkHeaderBlock::kAllocatorEntrySize);
static_assert(KOLMChunkHeaderBlock::kCreateTimeNsecOffset ==
              KOLMChunkHeaderBlock::kCreateTimeSecOffset + sizeof(uint64_t));
static_assert(KOLMChunkHeaderBlock::kCsTypeOffset ==
              KOLMChunkHeaderBlock::kCreateTimeNsecOffset + sizeof(uint32_t));
static_assert(KOLMChunkHeaderBlock::kMaxDCSSizeShiftOffset ==
              KOLMChunkHeaderBlock::kCsTypeOffset + 1);
static_assert(KOLMChunkHeaderBlock::kShiftsOffset ==
              KOLMChunkHeaderBlock::kMaxDCSSizeShiftOffset + 1);
static_assert(KOLMChunkHeaderBlock::kFreeDataBlkCountOffset ==
              KOLMChunkHeaderBlock::kShiftsOffset + sizeof(uint16_t));
static_assert(KOLMChunkHeaderBlock::kSize ==
              KOLMChunkHeaderBlock::kFreeDataBlkCountOffset + sizeof(uint64_t));

// Writes the 432 header bytes, the block header included. The shifts keep
// their low seven bits.
// REQUIRES: `out` holds KOLMChunkHeaderBlock::kSize bytes.
void KOLMChunkHeaderEncode(const KOLMChunkHeaderBlock& header, void* out);
// Reads the header at the start of `length` bytes; TSK_BAD_PARAM (and *header
// untouched) when they cannot hold one. Nothing is validated.
TSK_ReturnStatus KOLMChunkHeaderDecode(const void* block, size_t length,
                                       KOLMChunkHeaderBlock* header);

// Marks the root store's header in `entry` dirty in `txn` (the fiber's
// current transaction when null) and adds `delta` to its free data-block
// count.
// REQUIRES: `entry` was got exclusively with KOLMGetChunkHeader.
void KOLMUpdateFreeDataBlockCount(KOLMPhysicalTxn* txn, int64_t delta,
                                  KOLMBlockCacheEntOpaque* entry, KOLMStoreContext* server);

// Block 1 of the raw chunk named by the server's UUID (the root store's chunk
// header), got exclusively; the caller releases it with KOLMBlockCacheRelease.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMGetChunkHeader(KOLMStoreContext* server, KOLMBlockCacheEntOpaque** entry,
                                    KOLMPhysicalTxn* txn);

// --- The formatter's chunk header ---

// Which sub-chunks a store of `csType` has (bit 1 << type; 0x33C for a root
// type, 0x318 otherwise) and their sizes in bytes by sub-chunk type: CCMap of
// KOLMDefaultCcmapBlks blocks, and for a root type a PLog of
// KOLMDefaultMaxNumPLogBlocks + KOLMLogNumHdrBlks blocks; the rest 0.
void KOLMFormatSubChunkLayout(uint8_t csType, const KOLMParam& param, uint32_t* mask,
                              uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks]);
// Places the sub-chunks: block 0 (Unused) and block 1 (Header), then in type
// order each present one after the previous, rounded up to whole blocks; the
// CCMapRefC holds the reference counts of the CCMap (its size in `sizes` is
// not read). Absent ones get {0, 0}. Returns the end of the last one.
uint64_t KOLMFormatSubChunkExtents(uint32_t mask,
                                   const uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks],
                                   uint64_t metaBlkShift,
                                   KOLMSubChunkExtent extents[KOLMChunkHeaderBlock::kNumSubChunks]);
// The header of a new store in object `uuid`: the given extents, allocator 0
// on the store's object after the extent that ends last, every concat chunk
// empty and growing through allocator 0, the block shifts, layered bits and
// maxDCSSizeShift of `param`, a free data-block count of the data payload's
// blocks, and now as the creation time.
void KOLMFormatInitChunkHeader(
    const KOLMParam& param, uint8_t csType, const ZARNUUID& uuid,
    const KOLMSubChunkExtent extents[KOLMChunkHeaderBlock::kNumSubChunks], uint32_t featureCompat,
    KOLMChunkHeaderBlock* header);
// The whole block image of `header`: block header of type 1, the header, zeros
// to the end, checksum last.
// REQUIRES: `block` holds 2^metaBlkShift bytes, at least KOLMChunkHeaderBlock::kSize.
TSK_ReturnStatus KOLMFormatChunkHeaderImage(const KOLMChunkHeaderBlock& header,
                                            uint32_t metaBlkShift, void* block);
// Writes the header of a new store straight into block 1 of object `uuid`
// through the server's back end (no physical log exists for it yet): the
// extents of KOLMFormatSubChunkExtents, then KOLMFormatInitChunkHeader. The
// object is opened and closed again here.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMFormatWriteChunkHeader(
    KOLMStoreContext* server, const KOLMParam& param, uint8_t csType,
    const uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks], uint32_t mask, const ZARNUUID& uuid,
    uint32_t featureCompat);
