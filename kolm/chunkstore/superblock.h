// The two superblocks of a chunk store: the root chunk tree's superblock
// (block 1 of the CCMap sub-chunk) and the chunk-store superblock (block 1 of
// the MetaPayload concat chunk). Their byte layouts, explicit little-endian
// encode and decode, and the type check a reader runs before it trusts the
// bytes. Pure functions of the buffers they are given: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/block_header.h"

// Both superblocks are block 1 of their chunk: the first block the metadata
// allocator hands out.
constexpr uint64_t KOLMSuperBlockBlkNum = 1;

// Root chunk tree superblock, block type 7 ("RootchunkSB"):
//
//   offset  width  field
//   0       40     KOLMHeader, blkType 7
//   40      8      chunkTreeRootAddr: CCMap block of the chunk tree's root node
//   48             end
struct KOLMRootChunkSuperBlock {
  static constexpr size_t kChunkTreeRootAddrOffset = 40;
  static constexpr size_t kSize = 48;

  KOLMHeader header;
  uint64_t chunkTreeRootAddr = 0;

  friend bool operator==(const KOLMRootChunkSuperBlock&, const KOLMRootChunkSuperBlock&) = default;
};
static_assert(KOLMRootChunkSuperBlock::kChunkTreeRootAddrOffset == KOLMHeader::kSize);
static_assert(KOLMRootChunkSuperBlock::kSize ==
              KOLMRootChunkSuperBlock::kChunkTreeRootAddrOffset + sizeof(uint64_t));

// Chunk-store superblock, block type 8 ("ChunkStoreSB"):
//
//   offset  width   field
//   0       40      KOLMHeader, blkType 8
//   40      16      uuid: the store
//   56      16      parentUUID: the parent store, zero for none
//   72      17 x 8  treeRoot[t - 33]: MetaPayload block of the root of tree
//                   type t (33 to 49); 0 = no such tree
//   208     65      name: NUL-terminated text
//   273     16      mgmtVolUUID: the management volume (metadata store)
//   289     1       maxDCSSizeShift (root store)
//   290     14      reserved, zero
//   304             end
//
// No two fields share a byte: a single store that is both the root and the
// metadata store keeps both the management volume's UUID and the shift.
// The struct is the decoded form; only the functions below touch the bytes.
struct KOLMChunkStoreSuperBlock {
  static constexpr uint8_t kFirstTreeType = 33;
  static constexpr uint8_t kLastTreeType = 49;
  static constexpr int kNumTrees = kLastTreeType - kFirstTreeType + 1;
  static constexpr size_t kNameSize = 65;

  static constexpr size_t kUUIDOffset = 40;
  static constexpr size_t kParentUUIDOffset = 56;
  static constexpr size_t kTreeRootOffset = 72;
  static constexpr size_t kNameOffset = 208;
  static constexpr size_t kMgmtVolUUIDOffset = 273;
  static constexpr size_t kMaxDCSSizeShiftOffset = 289;
  static constexpr size_t kReservedOffset = 290;
  static constexpr size_t kSize = 304;

  // Byte offset of tree type `t`'s root slot.
  static constexpr size_t TreeRootOffset(uint8_t t) {
    return kTreeRootOffset + 8 * static_cast<size_t>(t - kFirstTreeType);
  }
  static constexpr bool IsTreeType(uint8_t t) { return t >= kFirstTreeType && t <= kLastTreeType; }
  // 0 for a type that has no slot.
  uint64_t TreeRoot(uint8_t t) const { return IsTreeType(t) ? treeRoot[t - kFirstTreeType] : 0; }
  // False, nothing changed, for a type that has no slot.
  bool SetTreeRoot(uint8_t t, uint64_t root) {
    if (!IsTreeType(t)) {
      return false;
    }
    treeRoot[t - kFirstTreeType] = root;
    return true;
  }

  KOLMHeader header;
  ZARNUUID uuid;
  ZARNUUID parentUUID;
  uint64_t treeRoot[kNumTrees] = {};
  char name[kNameSize] = {};  // always NUL-terminated once decoded
  ZARNUUID mgmtVolUUID;
  uint8_t maxDCSSizeShift = 0;

  friend bool operator==(const KOLMChunkStoreSuperBlock&, const KOLMChunkStoreSuperBlock&) =
      default;
};
static_assert(KOLMChunkStoreSuperBlock::kUUIDOffset == KOLMHeader::kSize);
static_assert(KOLMChunkStoreSuperBlock::kParentUUIDOffset ==
              KOLMChunkStoreSuperBlock::kUUIDOffset + sizeof(ZARNUUID));
static_assert(KOLMChunkStoreSuperBlock::kTreeRootOffset ==
              KOLMChunkStoreSuperBlock::kParentUUIDOffset + sizeof(ZARNUUID));
static_assert(KOLMChunkStoreSuperBlock::kNameOffset ==
              KOLMChunkStoreSuperBlock::kTreeRootOffset +
                  KOLMChunkStoreSuperBlock::kNumTrees * sizeof(uint64_t));
static_assert(KOLMChunkStoreSuperBlock::kMgmtVolUUIDOffset ==
              KOLMChunkStoreSuperBlock::kNameOffset + KOLMChunkStoreSuperBlock::kNameSize);
static_assert(KOLMChunkStoreSuperBlock::kMaxDCSSizeShiftOffset ==
              KOLMChunkStoreSuperBlock::kMgmtVolUUIDOffset + sizeof(ZARNUUID));
static_assert(KOLMChunkStoreSuperBlock::kReservedOffset ==
              KOLMChunkStoreSuperBlock::kMaxDCSSizeShiftOffset + 1);
static_assert(KOLMChunkStoreSuperBlock::kSize == KOLMChunkStoreSuperBlock::kReservedOffset + 14);
static_assert(KOLMChunkStoreSuperBlock::TreeRootOffset(44) == 160);
static_assert(KOLMChunkStoreSuperBlock::TreeRootOffset(49) == 200);
static_assert(sizeof(ZARNUUID) == 16);

// Writes the header and the body (reserved bytes zero). The name keeps at
// most kNameSize - 1 characters and is NUL-terminated on disk.
// REQUIRES: `out` holds kSize bytes of the struct.
void KOLMRootChunkSBEncode(const KOLMRootChunkSuperBlock& sb, void* out);
void KOLMChunkStoreSBEncode(const KOLMChunkStoreSuperBlock& sb, void* out);

// Type check, then decode: TSK_BAD_PARAM for fewer than kSize bytes,
// TSK_INCOMPATIBLE_VERSION for a block header of another version, TSK_FAILURE
// for another block type (each logged; *sb untouched). Nothing else is
// validated; the name is the text before its NUL, cut at kNameSize - 1
// characters when it has none.
TSK_ReturnStatus KOLMRootChunkSBDecode(const void* block, size_t length,
                                       KOLMRootChunkSuperBlock* sb);
TSK_ReturnStatus KOLMChunkStoreSBDecode(const void* block, size_t length,
                                        KOLMChunkStoreSuperBlock* sb);

// A new superblock in a block-cache page: header of the block's type
// (KOLMInitHeaderBlk, body zeroed), then the body of `sb` (its header fields
// are not used).
// REQUIRES: `block` holds 2^metaBlkShift bytes, at least the kSize of `sb`;
// metaBlkShift <= 31.
void KOLMInitRootChunkSB(void* block, uint32_t metaBlkShift, const KOLMRootChunkSuperBlock& sb);
void KOLMInitChunkStoreSB(void* block, uint32_t metaBlkShift, const KOLMChunkStoreSuperBlock& sb);
