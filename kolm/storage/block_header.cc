/*
 * Converts metadata-block headers between the struct form and their 40 stored bytes, and computes,
 * stores and compares block checksums. A new block gets its header from KOLMInitHeader or
 * KOLMInitHeaderBlk, which leave the checksum zero. KOLMHeaderChecksumSet has to run after the
 * last change to the block, because the sum covers everything behind the checksum field. After a
 * read, KOLMHeaderChecksumVerify tells whether the bytes are intact and KOLMHeaderCheck whether
 * they are of the expected version and type; neither makes the other's test.
 */
#include "kolm/storage/block_header.h"

#include <array>
#include <cassert>
#include <cstring>

#include "kolm/platform/crc32.h"
#include "kolm/platform/log.h"

namespace {

// Byte by byte, so the layout does not depend on the host's byte order.
template <typename T>
void StoreLE(T v, uint8_t* p) {
  // The low byte goes first: the 16-bit version 4 is stored as 04 00.
  for (size_t i = 0; i < sizeof(T); i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// The inverse of StoreLE. Each byte is widened to T before its shift; left as a uint8_t it would
// be promoted only to int, too narrow for the upper bytes of the 64-bit fields.
template <typename T>
T LoadLE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); i++) {
    v = static_cast<T>(v | static_cast<T>(p[i]) << (8 * i));
  }
  return v;
}

constexpr uint8_t kCksumAlgMask = 0x7;
constexpr uint8_t kBlkSizeShiftMask = 0x1f;

// Unassigned codes stay null.
constexpr std::array<const char*, KOLMNumBlkTypes> kBlkTypeNames = [] {
  // The table has KOLMNumBlkTypes slots, so a code above KOLMMaxBlkType added here does not
  // compile until that constant is raised.
  std::array<const char*, KOLMNumBlkTypes> t{};
  t[KOLM_BLK_TYPE_UNUSED] = "unused";
  t[KOLM_BLK_TYPE_CHUNK_HEADER] = "ChunkHeader";
  t[KOLM_BLK_TYPE_LLOG] = "LLog";
  t[KOLM_BLK_TYPE_PLOG] = "PLog";
  t[KOLM_BLK_TYPE_BITMAP] = "Bitmap";
  t[KOLM_BLK_TYPE_BITMAP_SUM] = "BitmapSum";
  t[KOLM_BLK_TYPE_REF_COUNT] = "RefCount";
  t[KOLM_BLK_TYPE_ROOTCHUNK_SB] = "RootchunkSB";
  t[KOLM_BLK_TYPE_CHUNK_STORE_SB] = "ChunkStoreSB";
  t[KOLM_BLK_TYPE_PHYSICAL_TEST] = "PhysicalTest";
  t[KOLM_BLK_TYPE_DURABLE_MAP] = "DurableMap";
  t[KOLM_BLK_TYPE_VOL_LOOKUP_TREE] = "VolLookupTree";
  t[KOLM_BLK_TYPE_MCS_TREE] = "MCSTree";
  t[KOLM_BLK_TYPE_DCS_INDEX_TREE] = "DCSIndexTree";
  t[KOLM_BLK_TYPE_DCS_ATTR_TREE] = "DCSAttrTree";
  t[KOLM_BLK_TYPE_VOL_ATTR_TREE] = "VolAttrTree";
  t[KOLM_BLK_TYPE_SNAPSHOT_TREE] = "SnapshotTree";
  t[KOLM_BLK_TYPE_FILE_SYS_TREE] = "FileSysTree";
  t[KOLM_BLK_TYPE_CLIENT_LOG_TREE] = "ClientLogTree";
  t[KOLM_BLK_TYPE_ROOT_UNDO_TREE] = "RootUndoTree";
  t[KOLM_BLK_TYPE_VOL_SNAP_TREE] = "VolSnapTree";
  t[KOLM_BLK_TYPE_TAG_TREE] = "TagTree";
  t[KOLM_BLK_TYPE_REF_COUNT_TREE] = "RefCountTree";
  t[KOLM_BLK_TYPE_RESERVE_UNDO_TREE] = "ReserveUndoTree";
  t[KOLM_BLK_TYPE_CHUNK_TREE] = "ChunkTree";
  t[KOLM_BLK_TYPE_MAX_OBJ_ID_TREE] = "MaxObjIdTree";
  t[KOLM_BLK_TYPE_TEST_TREE] = "TestTree";
  t[KOLM_BLK_TYPE_EXT_TEST_TREE] = "ExtTestTree";
  t[KOLM_BLK_TYPE_TEST_TREE_BIG] = "TestTreeBig";
  return t;
}();

// For log lines, where a null name must not reach a %s.
const char* NameOrUnassigned(uint8_t type) {
  const char* name = KOLMBlkTypeName(type);
  return name != nullptr ? name : "unassigned";
}

}  // namespace

// The type may be any byte read from a block, so it is bounded before it indexes the table; 200
// gives null.
const char* KOLMBlkTypeName(uint8_t type) {
  return type < KOLMNumBlkTypes ? kBlkTypeNames[type] : nullptr;
}

void KOLMHeaderEncode(const KOLMHeader& header, void* out) {
  uint8_t* p = static_cast<uint8_t*>(out);
  StoreLE(header.cksum, p + KOLMHeader::kCksumOffset);
  memcpy(p + KOLMHeader::kRawChunkUUIDOffset, header.rawChunkUUID.words, sizeof(ZARNUUID));
  StoreLE(header.rawBlkNum, p + KOLMHeader::kRawBlkNumOffset);
  // Both fields share one byte. CRC-32 (1) with shift 12 gives 1 | 12 << 3 = 0x61, which decodes
  // as 0x61 & 7 = 1 and 0x61 >> 3 = 12.
  p[KOLMHeader::kAlgShiftOffset] = static_cast<uint8_t>(
      (header.cksumAlg & kCksumAlgMask) | ((header.blkSizeShift & kBlkSizeShiftMask) << 3));
  p[KOLMHeader::kBlkTypeOffset] = header.blkType;
  StoreLE(header.version, p + KOLMHeader::kVersionOffset);
  StoreLE(header.nodeStamp, p + KOLMHeader::kNodeStampOffset);
}

TSK_ReturnStatus KOLMHeaderDecode(const void* block, size_t length, KOLMHeader* header) {
  if (block == nullptr || length < KOLMHeader::kSize) {
    return TSK_BAD_PARAM;
  }
  const uint8_t* p = static_cast<const uint8_t*>(block);
  header->cksum = LoadLE<uint32_t>(p + KOLMHeader::kCksumOffset);
  memcpy(header->rawChunkUUID.words, p + KOLMHeader::kRawChunkUUIDOffset, sizeof(ZARNUUID));
  header->rawBlkNum = LoadLE<uint64_t>(p + KOLMHeader::kRawBlkNumOffset);
  header->cksumAlg = p[KOLMHeader::kAlgShiftOffset] & kCksumAlgMask;
  header->blkSizeShift = p[KOLMHeader::kAlgShiftOffset] >> 3;
  header->blkType = p[KOLMHeader::kBlkTypeOffset];
  header->version = LoadLE<uint16_t>(p + KOLMHeader::kVersionOffset);
  header->nodeStamp = LoadLE<uint64_t>(p + KOLMHeader::kNodeStampOffset);
  return TSK_OK;
}

void KOLMInitHeader(void* header, uint32_t blkSizeShift, KOLMBlkType type) {
  assert(blkSizeShift <= KOLMHeaderMaxBlkSizeShift);
  // The checksum, location and stamp keep their zero defaults and are encoded as such, so nothing
  // of the buffer's earlier header survives.
  KOLMHeader h;
  h.cksumAlg = KOLMCksumAlgCrc32;
  h.blkSizeShift = static_cast<uint8_t>(blkSizeShift);
  h.blkType = type;
  h.version = KOLMHeaderVersion;
  KOLMHeaderEncode(h, header);
}

void KOLMInitHeaderBlk(void* block, uint32_t blkSizeShift, KOLMBlkType type) {
  assert(blkSizeShift <= KOLMHeaderMaxBlkSizeShift);
  // The one is a size_t because shift 31 would overflow an int.
  const size_t blockSize = size_t{1} << blkSizeShift;
  // A smaller block would make the body length below wrap: shift 5 gives 32 bytes, less than the
  // 40 of the header.
  assert(blockSize >= KOLMHeader::kSize);
  KOLMInitHeader(block, blkSizeShift, type);
  memset(static_cast<uint8_t*>(block) + KOLMHeader::kSize, 0, blockSize - KOLMHeader::kSize);
}

TSK_ReturnStatus KOLMHeaderChecksumCalc(const void* block, uint32_t blockSize, uint32_t* result) {
  // A size below the header would read byte 28 out of bounds, and one below 4
  // would hand the CRC a wrapped length.
  if (block == nullptr || blockSize < KOLMHeader::kSize) {
    Warning("KOLMUTL: %s: block of %u bytes is shorter than its %zu-byte header\n", __func__,
            blockSize, KOLMHeader::kSize);
    return TSK_BAD_PARAM;
  }
  const uint8_t* p = static_cast<const uint8_t*>(block);
  // The algorithm comes from the block itself, so an all-zero block has algorithm 0 and fails here
  // with TSK_FAILURE instead of reaching a checksum comparison.
  const uint8_t alg = p[KOLMHeader::kAlgShiftOffset] & kCksumAlgMask;
  if (alg != KOLMCksumAlgCrc32) {
    Log("KOLMUTL: unknown cksum algorithm: 0x%x\n", alg);
    return TSK_FAILURE;
  }
  *result = Crc32_Compute(p + KOLMHeader::kRawChunkUUIDOffset,
                          blockSize - KOLMHeader::kRawChunkUUIDOffset, 0);
  return TSK_OK;
}

TSK_ReturnStatus KOLMHeaderChecksumSet(void* block, uint32_t blockSize) {
  uint32_t cksum = 0;
  TSK_ReturnStatus status = KOLMHeaderChecksumCalc(block, blockSize, &cksum);
  // The block is changed only on success. The stored field lies outside the summed range, so
  // setting the checksum twice gives the same value.
  if (status == TSK_OK) {
    StoreLE(cksum, static_cast<uint8_t*>(block) + KOLMHeader::kCksumOffset);
  }
  return status;
}

TSK_ReturnStatus KOLMHeaderChecksumVerify(const void* block, uint32_t blockSize) {
  uint32_t computed = 0;
  TSK_ReturnStatus status = KOLMHeaderChecksumCalc(block, blockSize, &computed);
  if (status != TSK_OK) {
    return status;
  }
  const uint32_t stored =
      LoadLE<uint32_t>(static_cast<const uint8_t*>(block) + KOLMHeader::kCksumOffset);
  if (stored != computed) {
    Warning("%s: 0x%x vs 0x%x (%u)\n", __func__, stored, computed, blockSize);
    return TSK_CHECKSUM_MISMATCH;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMHeaderCheck(const void* block, size_t length, KOLMBlkType expected) {
  KOLMHeader h;
  if (KOLMHeaderDecode(block, length, &h) != TSK_OK) {
    Warning("KOLMUTL: %s: block of %zu bytes is shorter than its %zu-byte header\n", __func__,
            length, KOLMHeader::kSize);
    return TSK_BAD_PARAM;
  }
  // The version decides what the rest of the header means, so it goes first.
  if (h.version != KOLMHeaderVersion) {
    Warning("KOLMUTL: %s: incompatible on-disk format: %u vs expected %u\n", __func__, h.version,
            KOLMHeaderVersion);
    return TSK_INCOMPATIBLE_VERSION;
  }
  if (h.blkType != expected) {
    Warning("KOLMUTL: %s: block type %u (%s) vs expected %u (%s)\n", __func__, h.blkType,
            NameOrUnassigned(h.blkType), expected, NameOrUnassigned(expected));
    return TSK_FAILURE;
  }
  return TSK_OK;
}
