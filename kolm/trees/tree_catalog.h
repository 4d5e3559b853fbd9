// The catalogue of a volume store's 17 typed trees (block types 33 to 49):
// names, key and record sizes, point or extent kind, scans and where each
// root lives. Constant tables: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/trees/tree_callbacks.h"

enum class KOLMTreeKind : uint8_t {
  kPoint,   // every record covers one key
  kExtent,  // every record covers the run of keys its length gives
  kMixed,   // file-system tree: extents for non-embedded file data, points otherwise
};

enum class KOLMTreeRootHome : uint8_t {
  kSuperblock,      // a slot of the chunk store's superblock
  kRootChunkMap,    // the root chunk store's chunk tree: block 1 of the chunk-map sub-chunk
  kSnapshotRecord,  // per snapshot, in its volume/snapshot record (and root-undo until committed)
  kSelfTest,        // built by the tree self-tests only
};

struct KOLMTreeInfo {
  uint8_t blkType;
  const char* name;  // block-type name in dumps
  uint32_t keySize;
  uint32_t rcrdSize;      // registered with the engine (the smallest record for tree 39)
  uint32_t rcrdSlotSize;  // largest record: lookup and scan buffers
  KOLMTreeKind kind;
  bool keepsNodeStamps;
  bool scanEndInclusive;  // InitScan takes its end key as inclusive (false without a scan)
  KOLMTreeRootHome root;
  const KOLMTreeKeyRcrdOps* ops;
};

constexpr uint8_t KOLMFirstStoreTree = 33;
constexpr uint8_t KOLMLastStoreTree = 49;
constexpr size_t KOLMNumStoreTrees = KOLMLastStoreTree - KOLMFirstStoreTree + 1;

// Tree N's root block number, 8 bytes, in the chunk store's superblock block;
// 0 means the store has no such tree.
constexpr size_t KOLMSuperblockTreeRootOffset(uint8_t blkType) {
  return 72 + 8 * static_cast<size_t>(blkType - KOLMFirstStoreTree);
}
// The root chunk store's chunk tree root: byte 40 of block 1 of the root
// chunk's chunk-map sub-chunk (a root-chunk superblock block).
constexpr uint64_t KOLMRootChunkTreeRootBlock = 1;
constexpr size_t KOLMRootChunkTreeRootOffset = 40;

// Records that one batch of a scan holds: an 8192-byte budget over the key and
// the record slot.
constexpr uint32_t KOLMTreeScanBudget = 8192;
constexpr uint32_t KOLMTreeScanCapacity(const KOLMTreeInfo& info) {
  return KOLMTreeScanBudget / (info.keySize + info.rcrdSlotSize);
}

// The 17 trees in block-type order.
extern const KOLMTreeInfo KOLMStoreTrees[KOLMNumStoreTrees];

// The entry of tree N (33 to 49); null for any other block type.
const KOLMTreeInfo* KOLMTreeInfoByBlkType(uint8_t blkType);

// The callbacks of tree N (33 to 49, and 0 for the self-tests' extent test
// layout); null for any other block type.
const KOLMTreeKeyRcrdOps* KOLMTreeOpsByBlkType(uint8_t blkType);
