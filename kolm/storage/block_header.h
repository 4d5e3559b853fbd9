// KOLMHeader, the 40-byte header at the start of every metadata block, the
// block-type codes, and the functions that initialise, checksum and check it.
// Pure functions of the buffer they are given; the caller holds the block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// On-disk layout, little-endian, no padding:
//
//   offset  width  field
//   0       4      cksum         CRC-32 (seed 0) of bytes 4 up to the end of the block
//   4       16     rawChunkUUID  backing object holding the block (UUID bytes in memory order)
//   20      8      rawBlkNum     byte offset of the block in that object / block size
//   28      1      bits 0-2 cksumAlg (1 = CRC-32), bits 3-7 blkSizeShift (size = 2^shift)
//   29      1      blkType       a KOLMBlkType code
//   30      2      version       always KOLMHeaderVersion
//   32      8      nodeStamp     zero after initialisation; tree nodes keep their stamp here
//   40             block body
//
// The struct is the decoded form; only KOLMHeaderEncode and KOLMHeaderDecode
// touch the bytes.
struct KOLMHeader {
  static constexpr size_t kCksumOffset = 0;
  static constexpr size_t kRawChunkUUIDOffset = 4;
  static constexpr size_t kRawBlkNumOffset = 20;
  static constexpr size_t kAlgShiftOffset = 28;
  static constexpr size_t kBlkTypeOffset = 29;
  static constexpr size_t kVersionOffset = 30;
  static constexpr size_t kNodeStampOffset = 32;
  static constexpr size_t kSize = 40;

  uint32_t cksum = 0;
  ZARNUUID rawChunkUUID;
  uint64_t rawBlkNum = 0;
  uint8_t cksumAlg = 0;      // three bits on disk
  uint8_t blkSizeShift = 0;  // five bits on disk
  uint8_t blkType = 0;
  uint16_t version = 0;
  uint64_t nodeStamp = 0;

  friend bool operator==(const KOLMHeader&, const KOLMHeader&) = default;
};
static_assert(KOLMHeader::kRawChunkUUIDOffset == KOLMHeader::kCksumOffset + sizeof(uint32_t));
static_assert(KOLMHeader::kRawBlkNumOffset == KOLMHeader::kRawChunkUUIDOffset + sizeof(ZARNUUID));
static_assert(KOLMHeader::kAlgShiftOffset == KOLMHeader::kRawBlkNumOffset + sizeof(uint64_t));
static_assert(KOLMHeader::kBlkTypeOffset == KOLMHeader::kAlgShiftOffset + 1);
static_assert(KOLMHeader::kVersionOffset == KOLMHeader::kBlkTypeOffset + 1);
static_assert(KOLMHeader::kNodeStampOffset == KOLMHeader::kVersionOffset + sizeof(uint16_t));
static_assert(KOLMHeader::kSize == KOLMHeader::kNodeStampOffset + sizeof(uint64_t));

constexpr uint16_t KOLMHeaderVersion = 4;
constexpr uint8_t KOLMCksumAlgCrc32 = 1;
// The shift has five bits on disk.
constexpr uint32_t KOLMHeaderMaxBlkSizeShift = 31;

// Block-type codes: the on-disk values of byte 29. Codes 33 to 49 double as
// the tree-type numbers of the typed trees.
enum KOLMBlkType : uint8_t {
  KOLM_BLK_TYPE_UNUSED = 0,
  KOLM_BLK_TYPE_CHUNK_HEADER = 1,
  KOLM_BLK_TYPE_LLOG = 2,
  KOLM_BLK_TYPE_PLOG = 3,
  KOLM_BLK_TYPE_BITMAP = 4,
  KOLM_BLK_TYPE_BITMAP_SUM = 5,
  KOLM_BLK_TYPE_REF_COUNT = 6,
  KOLM_BLK_TYPE_ROOTCHUNK_SB = 7,
  KOLM_BLK_TYPE_CHUNK_STORE_SB = 8,
  KOLM_BLK_TYPE_PHYSICAL_TEST = 9,
  KOLM_BLK_TYPE_DURABLE_MAP = 32,
  KOLM_BLK_TYPE_VOL_LOOKUP_TREE = 33,
  KOLM_BLK_TYPE_MCS_TREE = 34,
  KOLM_BLK_TYPE_DCS_INDEX_TREE = 35,
  KOLM_BLK_TYPE_DCS_ATTR_TREE = 36,
  KOLM_BLK_TYPE_VOL_ATTR_TREE = 37,
  KOLM_BLK_TYPE_SNAPSHOT_TREE = 38,
  KOLM_BLK_TYPE_FILE_SYS_TREE = 39,
  KOLM_BLK_TYPE_CLIENT_LOG_TREE = 40,
  KOLM_BLK_TYPE_ROOT_UNDO_TREE = 41,
  KOLM_BLK_TYPE_VOL_SNAP_TREE = 42,
  KOLM_BLK_TYPE_TAG_TREE = 43,
  KOLM_BLK_TYPE_REF_COUNT_TREE = 44,
  KOLM_BLK_TYPE_RESERVE_UNDO_TREE = 45,
  KOLM_BLK_TYPE_CHUNK_TREE = 46,
  KOLM_BLK_TYPE_MAX_OBJ_ID_TREE = 47,
  KOLM_BLK_TYPE_TEST_TREE = 48,
  KOLM_BLK_TYPE_EXT_TEST_TREE = 49,
  KOLM_BLK_TYPE_TEST_TREE_BIG = 50,
};
// Codes 0 to KOLMMaxBlkType; per-type tables (cache statistics) have
// KOLMNumBlkTypes rows.
constexpr uint8_t KOLMMaxBlkType = KOLM_BLK_TYPE_TEST_TREE_BIG;
constexpr size_t KOLMNumBlkTypes = KOLMMaxBlkType + 1;

// The name of a code ("ChunkHeader", "FileSysTree" ...), or null for a code
// that is not assigned (10 to 31, above 50).
const char* KOLMBlkTypeName(uint8_t type);

// Writes the 40 header bytes. cksumAlg and blkSizeShift keep their low three
// and five bits.
// REQUIRES: `out` holds KOLMHeader::kSize bytes.
void KOLMHeaderEncode(const KOLMHeader& header, void* out);
// Reads the header at the start of `length` bytes; TSK_BAD_PARAM (and *header
// untouched) when they cannot hold one.
TSK_ReturnStatus KOLMHeaderDecode(const void* block, size_t length, KOLMHeader* header);

// Zeroes the 40 header bytes, then sets the algorithm (CRC-32), the shift, the
// type and the version. The raw location stays zero until the physical log
// fills it in.
// REQUIRES: `header` holds KOLMHeader::kSize bytes; blkSizeShift <= 31.
void KOLMInitHeader(void* header, uint32_t blkSizeShift, KOLMBlkType type);
// KOLMInitHeader, then zeroes the body up to the end of the block.
// REQUIRES: `block` holds 2^blkSizeShift bytes; blkSizeShift <= 31 and
// 2^blkSizeShift >= KOLMHeader::kSize.
void KOLMInitHeaderBlk(void* block, uint32_t blkSizeShift, KOLMBlkType type);

// CRC-32 (seed 0) of bytes 4 to blockSize - 1 into *result. The header's own
// shift is not consulted. TSK_FAILURE (logged) for an algorithm other than
// CRC-32, TSK_BAD_PARAM (logged) for a block shorter than its header; *result
// is untouched on failure.
TSK_ReturnStatus KOLMHeaderChecksumCalc(const void* block, uint32_t blockSize, uint32_t* result);
// KOLMHeaderChecksumCalc into the block's own cksum field; called just before
// the block is written.
TSK_ReturnStatus KOLMHeaderChecksumSet(void* block, uint32_t blockSize);
// Recomputes the checksum and compares it with the stored one; called just
// after the block is read. A failure of the computation is returned as it is;
// a difference is logged and gives TSK_CHECKSUM_MISMATCH.
TSK_ReturnStatus KOLMHeaderChecksumVerify(const void* block, uint32_t blockSize);

// Checks that a block read back is of the expected kind: TSK_BAD_PARAM for a
// buffer shorter than the header, TSK_INCOMPATIBLE_VERSION for a version other
// than KOLMHeaderVersion, TSK_FAILURE for another block type. Each failure is
// logged. The checksum is not looked at (KOLMHeaderChecksumVerify).
TSK_ReturnStatus KOLMHeaderCheck(const void* block, size_t length, KOLMBlkType expected);
