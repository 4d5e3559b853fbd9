/*
 * Translates the two superblocks between their structs and their fixed byte layouts. Encode and
 * Init share the same body writers and differ in the header: Encode writes the one in the struct,
 * Init builds a fresh one in the page. Decode checks the block type and then the length before it
 * reads a field, and fills *sb only at the end.
 */
#include "kolm/chunkstore/superblock.h"

#include <cstring>

namespace {

using CS = KOLMChunkStoreSuperBlock;
using RC = KOLMRootChunkSuperBlock;

// Byte by byte, so the layout does not depend on the host's byte order.
void StoreLE64(uint64_t v, uint8_t* p) {
  for (size_t i = 0; i < 8; i++) {
    // Lowest byte first: 0x0102 is stored as 02 01 followed by six zero bytes.
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) {
    // The cast must come before the shift: a uint8_t would be promoted to int, too narrow for
    // shifts up to 56.
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

void StoreUUID(const ZARNUUID& uuid, uint8_t* p) { memcpy(p, uuid.words, sizeof(uuid.words)); }

// Copied with memcpy because a UUID may sit at an unaligned address: mgmtVolUUID starts at byte
// 273.
ZARNUUID LoadUUID(const uint8_t* p) {
  ZARNUUID uuid;
  memcpy(uuid.words, p, sizeof(uuid.words));
  return uuid;
}

void EncodeRootChunkBody(const RC& sb, uint8_t* p) {
  StoreLE64(sb.chunkTreeRootAddr, p + RC::kChunkTreeRootAddrOffset);
}

void EncodeChunkStoreBody(const CS& sb, uint8_t* p) {
  StoreUUID(sb.uuid, p + CS::kUUIDOffset);
  StoreUUID(sb.parentUUID, p + CS::kParentUUIDOffset);
  for (int i = 0; i < CS::kNumTrees; i++) {
    // Index 11, tree type 44, lands at 72 + 88 = 160.
    StoreLE64(sb.treeRoot[i], p + CS::kTreeRootOffset + 8 * static_cast<size_t>(i));
  }
  // The whole field is cleared before the copy, so no bytes of a longer earlier name survive
  // behind a shorter one.
  memset(p + CS::kNameOffset, 0, CS::kNameSize);
  // At most 64 characters are taken, which leaves byte 65 as the NUL: an 80-character name is cut
  // to its first 64.
  const size_t len = strnlen(sb.name, CS::kNameSize - 1);
  memcpy(p + CS::kNameOffset, sb.name, len);
  StoreUUID(sb.mgmtVolUUID, p + CS::kMgmtVolUUIDOffset);
  p[CS::kMaxDCSSizeShiftOffset] = sb.maxDCSSizeShift;
  memset(p + CS::kReservedOffset, 0, CS::kSize - CS::kReservedOffset);
}

}  // namespace

void KOLMRootChunkSBEncode(const RC& sb, void* out) {
  uint8_t* p = static_cast<uint8_t*>(out);
  // The header is written as the caller filled it in; with another block type in it, the decoder
  // will refuse the block.
  KOLMHeaderEncode(sb.header, p);
  EncodeRootChunkBody(sb, p);
}

void KOLMChunkStoreSBEncode(const CS& sb, void* out) {
  uint8_t* p = static_cast<uint8_t*>(out);
  KOLMHeaderEncode(sb.header, p);
  EncodeChunkStoreBody(sb, p);
}

TSK_ReturnStatus KOLMRootChunkSBDecode(const void* block, size_t length, RC* sb) {
  TSK_ReturnStatus status = KOLMHeaderCheck(block, length, KOLM_BLK_TYPE_ROOTCHUNK_SB);
  if (status == TSK_OK && length < RC::kSize) {
    status = TSK_BAD_PARAM;
  }
  if (status != TSK_OK) {
    return status;
  }
  const uint8_t* p = static_cast<const uint8_t*>(block);
  RC out;
  KOLMHeaderDecode(p, length, &out.header);
  out.chunkTreeRootAddr = LoadLE64(p + RC::kChunkTreeRootAddrOffset);
  *sb = out;
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunkStoreSBDecode(const void* block, size_t length, CS* sb) {
  TSK_ReturnStatus status = KOLMHeaderCheck(block, length, KOLM_BLK_TYPE_CHUNK_STORE_SB);
  // A block can carry a valid header and still end before the last field.
  if (status == TSK_OK && length < CS::kSize) {
    status = TSK_BAD_PARAM;
  }
  if (status != TSK_OK) {
    return status;
  }
  const uint8_t* p = static_cast<const uint8_t*>(block);
  CS out;
  KOLMHeaderDecode(p, length, &out.header);
  out.uuid = LoadUUID(p + CS::kUUIDOffset);
  out.parentUUID = LoadUUID(p + CS::kParentUUIDOffset);
  for (int i = 0; i < CS::kNumTrees; i++) {
    out.treeRoot[i] = LoadLE64(p + CS::kTreeRootOffset + 8 * static_cast<size_t>(i));
  }
  // The text up to its NUL; what follows it is not part of the name.
  const char* name = reinterpret_cast<const char*>(p + CS::kNameOffset);
  // `out.name` starts zeroed, so the copy of at most 64 bytes stays terminated, and operator==,
  // which compares all 65 bytes, is not affected by what followed the NUL on disk.
  memcpy(out.name, name, strnlen(name, CS::kNameSize - 1));
  out.mgmtVolUUID = LoadUUID(p + CS::kMgmtVolUUIDOffset);
  out.maxDCSSizeShift = p[CS::kMaxDCSSizeShiftOffset];
  *sb = out;
  return TSK_OK;
}

void KOLMInitRootChunkSB(void* block, uint32_t metaBlkShift, const RC& sb) {
  // Must come before the body is encoded, since it zeroes the body.
  KOLMInitHeaderBlk(block, metaBlkShift, KOLM_BLK_TYPE_ROOTCHUNK_SB);
  EncodeRootChunkBody(sb, static_cast<uint8_t*>(block));
}

void KOLMInitChunkStoreSB(void* block, uint32_t metaBlkShift, const CS& sb) {
  // The same order is needed here; page bytes past the 304 of the superblock stay zero.
  KOLMInitHeaderBlk(block, metaBlkShift, KOLM_BLK_TYPE_CHUNK_STORE_SB);
  EncodeChunkStoreBody(sb, static_cast<uint8_t*>(block));
}
