#include "kolm/storage/chunk_header.h"

#include <cstring>
#include <memory>
#include <string>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/util.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/param.h"
#include "kolm/storage/store_context.h"

namespace {

using H = KOLMChunkHeaderBlock;

// Byte by byte, so the layout does not depend on the host's byte order.
template <typename T>
void StoreLE(T v, uint8_t* p) {
  for (size_t i = 0; i < sizeof(T); i++) {
    // Widening to 64 bits first keeps shifts of up to 56 bits defined for narrow types too. The
    // uint16_t 0x460D is stored as 0D 46.
    p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  }
}

template <typename T>
T LoadLE(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); i++) {
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return static_cast<T>(v);
}

// Unlike the integers, a UUID is copied just as it lies in memory, without going through StoreLE.
void StoreUUID(const ZARNUUID& uuid, uint8_t* p) { memcpy(p, uuid.words, sizeof(uuid.words)); }
ZARNUUID LoadUUID(const uint8_t* p) {
  ZARNUUID uuid;
  memcpy(uuid.words, p, sizeof(uuid.words));
  return uuid;
}

// The two block shifts and two flags share one 16-bit field: bits 0-6, bits 7-13, bit 14 and bit
// 15. Metadata shift 13 and data shift 12 give 13 | 12 << 7 = 0x060D, and the lower-layer flag
// makes that 0x460D.
constexpr uint16_t kShiftMask = 0x7f;
constexpr int kDataShiftBit = 7;
constexpr uint16_t kLowerInLayeredBEBit = 1u << 14;
constexpr uint16_t kUpperInLayeredBEBit = 1u << 15;

// Layout mask bits of the formatter: bit 1 << t for sub-chunk type t; bits
// 5, 8 and 9 are carried along and mean nothing.
constexpr uint32_t kLayoutMaskAlways = 0x318;
constexpr uint32_t kLayoutMaskRoot = 0x24;

// Lets unique_ptr release memory from KOLMAlignedMalloc with its matching free function; the
// default deleter would use delete.
struct AlignedFree {
  void operator()(void* p) const { KOLMAlignedFree(p); }
};

// Zero stays zero, and a whole multiple is unchanged: with 4096-byte blocks, 4096 stays 4096 and
// 4097 becomes 8192. The sum must not exceed 64 bits.
uint64_t RoundUp(uint64_t bytes, uint64_t blockSize) {
  return (bytes + blockSize - 1) / blockSize * blockSize;
}

}  // namespace

const char* KOLMChunkStoreTypeName(uint8_t csType) {
  switch (csType) {
    case KOLM_CS_TYPE_ROOT_MCS:
      return "ROOT_MCS";
    case KOLM_CS_TYPE_MCS:
      return "MCS";
    case KOLM_CS_TYPE_DCS:
      return "DCS";
    case KOLM_CS_TYPE_ONE_GCS:
      return "ONE_GCS";
    // Values are matched whole, not bit by bit, so 3 ends here although it has the root bit set.
    default:
      return "XXX: UNKNOWN";
  }
}

void KOLMChunkHeaderEncode(const KOLMChunkHeaderBlock& h, void* out) {
  uint8_t* p = static_cast<uint8_t*>(out);
  // Clearing first is what makes the reserved ranges zero, since no store below touches them. Only
  // the header's own bytes are cleared; the rest of the block is the caller's concern.
  memset(p, 0, H::kSize);
  KOLMHeaderEncode(h.header, p);
  StoreLE(h.featureCompat, p + H::kFeatureCompatOffset);
  StoreLE(h.featureROCompat, p + H::kFeatureROCompatOffset);
  StoreLE(h.signature, p + H::kSignatureOffset);
  StoreUUID(h.rootChunkUUID, p + H::kRootChunkUUIDOffset);
  StoreUUID(h.plogRawChunkUUID, p + H::kPLogRawChunkUUIDOffset);
  for (int t = 0; t < H::kNumSubChunks; t++) {
    uint8_t* e = p + H::kSubChunkOffset + t * H::kSubChunkEntrySize;
    StoreLE(h.subChunk[t].byteOff, e);
    StoreLE(h.subChunk[t].numBytes, e + 8);
  }
  for (int c = 0; c < H::kNumConcatChunks; c++) {
    p[H::kConcatChunkAllocatorOffset + c] = h.concatChunkAllocator[c];
    StoreLE(h.concatChunkSize[c], p + H::kConcatChunkSizeOffset + 8 * c);
  }
  for (int i = 0; i < H::kNumAllocators; i++) {
    uint8_t* e = p + H::kAllocatorOffset + i * H::kAllocatorEntrySize;
    StoreUUID(h.allocator[i].objUUID, e);
    StoreLE(h.allocator[i].curByteOff, e + sizeof(ZARNUUID));
  }
  StoreLE(h.createTimeSec, p + H::kCreateTimeSecOffset);
  StoreLE(h.createTimeNsec, p + H::kCreateTimeNsecOffset);
  p[H::kCsTypeOffset] = h.csType;
  p[H::kMaxDCSSizeShiftOffset] = h.maxDCSSizeShift;
  uint16_t shifts = static_cast<uint16_t>((h.metaBlkSizeShift & kShiftMask) |
                                          (h.dataBlkSizeShift & kShiftMask) << kDataShiftBit);
  if (h.isLowerInLayeredBE) {
    shifts |= kLowerInLayeredBEBit;
  }
  if (h.isUpperInLayeredBE) {
    shifts |= kUpperInLayeredBEBit;
  }
  StoreLE(shifts, p + H::kShiftsOffset);
  StoreLE(h.freeDataBlkCount, p + H::kFreeDataBlkCountOffset);
}

TSK_ReturnStatus KOLMChunkHeaderDecode(const void* block, size_t length,
                                       KOLMChunkHeaderBlock* out) {
  if (block == nullptr || length < H::kSize) {
    return TSK_BAD_PARAM;
  }
  const uint8_t* p = static_cast<const uint8_t*>(block);
  // Decoding goes into a local copy that is assigned at the end, so a block header that fails to
  // decode also leaves *out untouched.
  KOLMChunkHeaderBlock h;
  TSK_ReturnStatus status = KOLMHeaderDecode(p, length, &h.header);
  if (status != TSK_OK) {
    return status;
  }
  h.featureCompat = LoadLE<uint32_t>(p + H::kFeatureCompatOffset);
  h.featureROCompat = LoadLE<uint32_t>(p + H::kFeatureROCompatOffset);
  h.signature = LoadLE<uint64_t>(p + H::kSignatureOffset);
  h.rootChunkUUID = LoadUUID(p + H::kRootChunkUUIDOffset);
  h.plogRawChunkUUID = LoadUUID(p + H::kPLogRawChunkUUIDOffset);
  for (int t = 0; t < H::kNumSubChunks; t++) {
    const uint8_t* e = p + H::kSubChunkOffset + t * H::kSubChunkEntrySize;
    h.subChunk[t] = {LoadLE<uint64_t>(e), LoadLE<uint64_t>(e + 8)};
  }
  for (int c = 0; c < H::kNumConcatChunks; c++) {
    h.concatChunkAllocator[c] = p[H::kConcatChunkAllocatorOffset + c];
    h.concatChunkSize[c] = LoadLE<uint64_t>(p + H::kConcatChunkSizeOffset + 8 * c);
  }
  for (int i = 0; i < H::kNumAllocators; i++) {
    const uint8_t* e = p + H::kAllocatorOffset + i * H::kAllocatorEntrySize;
    h.allocator[i] = {LoadUUID(e), LoadLE<uint64_t>(e + sizeof(ZARNUUID))};
  }
  h.createTimeSec = LoadLE<uint64_t>(p + H::kCreateTimeSecOffset);
  h.createTimeNsec = LoadLE<uint32_t>(p + H::kCreateTimeNsecOffset);
  h.csType = p[H::kCsTypeOffset];
  h.maxDCSSizeShift = p[H::kMaxDCSSizeShiftOffset];
  const uint16_t shifts = LoadLE<uint16_t>(p + H::kShiftsOffset);
  h.metaBlkSizeShift = static_cast<uint8_t>(shifts & kShiftMask);
  // The mask is needed after the shift because the two layered flags would otherwise land in bits
  // 7 and 8 of the result.
  h.dataBlkSizeShift = static_cast<uint8_t>(shifts >> kDataShiftBit & kShiftMask);
  h.isLowerInLayeredBE = (shifts & kLowerInLayeredBEBit) != 0;
  h.isUpperInLayeredBE = (shifts & kUpperInLayeredBEBit) != 0;
  h.freeDataBlkCount = LoadLE<uint64_t>(p + H::kFreeDataBlkCountOffset);
  *out = h;
  return TSK_OK;
}

void KOLMUpdateFreeDataBlockCount(KOLMPhysicalTxn* txn, int64_t delta,
                                  KOLMBlockCacheEntOpaque* entry, KOLMStoreContext* server) {
  uint8_t* field = static_cast<uint8_t*>(KOLMBlockCacheData(entry)) + H::kFreeDataBlkCountOffset;
  KOLMBlockCacheMarkDirty(txn != nullptr ? txn : server->GetFiberLocalPtxn(), entry);
  // Two's complement: adding the delta's bits subtracts a negative one.
  StoreLE(LoadLE<uint64_t>(field) + static_cast<uint64_t>(delta), field);
}

TSK_ReturnStatus KOLMGetChunkHeader(KOLMStoreContext* server, KOLMBlockCacheEntOpaque** entry,
                                    KOLMPhysicalTxn* txn) {
  *entry = nullptr;
  KOLMChunk* raw = nullptr;
  TSK_ReturnStatus status =
      KOLMFindChunk(server->RootStore(), server, server->GetUUID(), KOLMChunkCategory_Raw, 0, &raw);
  if (status != TSK_OK) {
    return status;
  }
  return KOLMBlockCacheGet(raw, 1, KOLMCacheFlagExclusive, entry, txn);
}

void KOLMFormatSubChunkLayout(uint8_t csType, const KOLMParam& param, uint32_t* mask,
                              uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks]) {
  const uint64_t blockSize = 1ull << param.metaBlkShift;
  // A bit test rather than a comparison, so ONE_GCS (7) counts as a root type along with ROOT_MCS
  // (1).
  const bool root = (csType & KOLM_CS_TYPE_ROOT_MCS) != 0;
  *mask = kLayoutMaskAlways | (root ? kLayoutMaskRoot : 0);
  // The CCMapRefC size stays 0 even though its mask bit is set, as KOLMFormatSubChunkExtents
  // derives it from the CCMap size.
  for (int t = 0; t < H::kNumSubChunks; t++) {
    sizes[t] = 0;
  }
  sizes[KOLMSubChunkType_CCMap] = KOLMDefaultCcmapBlks * blockSize;
  if (root) {
    sizes[KOLMSubChunkType_PLog] = (KOLMDefaultMaxNumPLogBlocks + KOLMLogNumHdrBlks) * blockSize;
  }
}

uint64_t KOLMFormatSubChunkExtents(
    uint32_t mask, const uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks], uint64_t metaBlkShift,
    KOLMSubChunkExtent extents[KOLMChunkHeaderBlock::kNumSubChunks]) {
  const uint64_t bs = 1ull << metaBlkShift;
  const uint64_t ccmapBytes = RoundUp(sizes[KOLMSubChunkType_CCMap], bs);
  uint64_t bytes[H::kNumSubChunks] = {};
  // These two get a block each whatever the mask says. This puts the header at byte offset bs, the
  // place KOLMFormatWriteChunkHeader writes to.
  bytes[KOLMSubChunkType_Unused] = bs;
  bytes[KOLMSubChunkType_Header] = bs;
  if ((mask & 1u << KOLMSubChunkType_PLog) != 0) {
    bytes[KOLMSubChunkType_PLog] = RoundUp(sizes[KOLMSubChunkType_PLog], bs);
  }
  if ((mask & 1u << KOLMSubChunkType_CCMapRefC) != 0) {
    // Sized from the rounded CCMap, so that blocks added by rounding are counted too. The result
    // is not rounded here, so it has to be whole blocks for later extents to stay aligned.
    bytes[KOLMSubChunkType_CCMapRefC] =
        KOLMGetRefCountChunkSize(static_cast<uint32_t>(bs), ccmapBytes);
  }
  if ((mask & 1u << KOLMSubChunkType_CCMap) != 0) {
    bytes[KOLMSubChunkType_CCMap] = ccmapBytes;
  }
  // Running end of the extents placed so far. An absent type does not advance it and so leaves no
  // gap: with 4096-byte blocks, Unused is {0, 4096}, Header is {4096, 4096}, and the next present
  // type starts at 8192.
  uint64_t next = 0;
  for (int t = 0; t < H::kNumSubChunks; t++) {
    extents[t] = {};
    if (bytes[t] != 0) {
      extents[t] = {next, bytes[t]};
      next += bytes[t];
    }
  }
  return next;
}

void KOLMFormatInitChunkHeader(
    const KOLMParam& param, uint8_t csType, const ZARNUUID& uuid,
    const KOLMSubChunkExtent extents[KOLMChunkHeaderBlock::kNumSubChunks], uint32_t featureCompat,
    KOLMChunkHeaderBlock* h) {
  *h = KOLMChunkHeaderBlock();
  // The reset above already leaves every concat chunk at size 0 with allocator index 0, so only
  // allocator 0 needs filling in below.
  h->header.cksumAlg = KOLMCksumAlgCrc32;
  h->header.blkSizeShift = static_cast<uint8_t>(param.metaBlkShift);
  h->header.blkType = KOLM_BLK_TYPE_CHUNK_HEADER;
  h->header.version = KOLMHeaderVersion;
  h->featureCompat = featureCompat;
  h->signature = KOLMChunkHeaderSignature;
  h->rootChunkUUID = uuid;
  h->plogRawChunkUUID = uuid;
  // Takes the largest end instead of relying on the order of the extents; absent ones are {0, 0}
  // and cannot raise it. Space handed out by allocator 0 starts here, so a smaller value would let
  // concat chunks overlap the sub-chunks.
  uint64_t end = 0;
  for (int t = 0; t < H::kNumSubChunks; t++) {
    h->subChunk[t] = extents[t];
    if (extents[t].byteOff + extents[t].numBytes > end) {
      end = extents[t].byteOff + extents[t].numBytes;
    }
  }
  h->allocator[0] = {uuid, end};
  KOLMTimeStamp now;
  KOLMGetTime(&now);
  // The high half is widened before the shift so that its bits are kept: secHigh 1 and secLow 5
  // give 4294967301.
  h->createTimeSec = static_cast<uint64_t>(now.secHigh) << 32 | now.secLow;
  h->createTimeNsec = now.nsec;
  h->csType = csType;
  h->maxDCSSizeShift = param.maxDCSShift;
  h->metaBlkSizeShift = static_cast<uint8_t>(param.metaBlkShift);
  h->dataBlkSizeShift = static_cast<uint8_t>(param.dataBlkShift);
  h->isLowerInLayeredBE = param.isLowerFileSys;
  h->isUpperInLayeredBE = param.hasLowerFileSys;
  // The shift rounds down, so a partial block at the end is not counted: 20000 bytes with shift 12
  // give 4 blocks.
  h->freeDataBlkCount = param.dataStoreNumBytes >> param.dataBlkShift;
}

TSK_ReturnStatus KOLMFormatChunkHeaderImage(const KOLMChunkHeaderBlock& header,
                                            uint32_t metaBlkShift, void* block) {
  // The order matters. Encoding overwrites the start of the initialized block, block header
  // included, with the values from `header`, and the checksum must come after the last change to
  // the bytes.
  KOLMInitHeaderBlk(block, metaBlkShift, KOLM_BLK_TYPE_CHUNK_HEADER);
  KOLMChunkHeaderEncode(header, block);
  return KOLMHeaderChecksumSet(block, 1u << metaBlkShift);
}

TSK_ReturnStatus KOLMFormatWriteChunkHeader(
    KOLMStoreContext* server, const KOLMParam& param, uint8_t csType,
    const uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks], uint32_t mask, const ZARNUUID& uuid,
    uint32_t featureCompat) {
  const KOLMUUIDText uuidText(uuid);
  KOLMObjStoreBackend::Backend* be = server->GetBackend();
  if (be == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMObjHandleStruct* handle = nullptr;
  TSK_ReturnStatus status = be->Open(uuid, 0, &handle);
  if (status != TSK_OK) {
    Log("FORMAT: Failed to open chunk %s: %s\n", uuidText.text, TSK_ReturnStatusToString(status));
    return status;
  }
  KOLMSubChunkExtent extents[H::kNumSubChunks];
  KOLMFormatSubChunkExtents(mask, sizes, param.metaBlkShift, extents);
  KOLMChunkHeaderBlock header;
  KOLMFormatInitChunkHeader(param, csType, uuid, extents, featureCompat, &header);

  const uint64_t bs = 1ull << param.metaBlkShift;
  std::unique_ptr<uint8_t, AlignedFree> block(
      static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(bs))));
  if (block == nullptr) {
    status = TSK_NO_MEMORY;
  } else {
    status =
        KOLMFormatChunkHeaderImage(header, static_cast<uint32_t>(param.metaBlkShift), block.get());
    if (status == TSK_OK) {
      status = be->Write(handle, block.get(), bs, bs);
    }
  }
  if (status == TSK_OK) {
    char size[32];
    KOLMPrettyPrintSize(param.oneChunkNumBytes, size, sizeof(size));
    std::string names;
    for (int t = KOLMSubChunkType_Header; t < H::kNumSubChunks; t++) {
      if (((mask | 3u) & 1u << t) != 0) {
        names += names.empty() ? "" : ", ";
        names += KOLMSubChunkTypeName(static_cast<uint8_t>(t));
      }
    }
    Log("FORMAT: %s %s : %s\n", uuidText.text, size, names.c_str());
  }
  TSK_ReturnStatus closed = be->Close(&handle);
  return status != TSK_OK ? status : closed;
}
