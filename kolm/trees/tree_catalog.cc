/*
 * Holds the constant table that describes the typed trees and finds an entry, or just its
 * callbacks, from a block type. A lookup goes by position rather than by search: the block type
 * minus the first one is the row. The callback lookup builds on the entry lookup and adds block
 * type 0, which has callbacks but no entry.
 */
#include "kolm/trees/tree_catalog.h"

#include "kolm/trees/chunk_tree.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/store_index_trees.h"
#include "kolm/trees/tag_tree.h"
#include "kolm/trees/undo_trees.h"
#include "kolm/trees/vol_snap_tree.h"

namespace {

using K = KOLMTreeKind;
using H = KOLMTreeRootHome;

}  // namespace

// Rows must stay in block-type order without gaps, since the lookup does not compare blkType. The
// sizes also set how many records a scan batch holds: 8192 / (20 + 20) = 204 for TagTree, 8192 /
// (16 + 416) = 18 for FileSysTree.
const KOLMTreeInfo KOLMStoreTrees[KOLMNumStoreTrees] = {
    {33, "VolLookupTree", 16, 16, 16, K::kPoint, false, true, H::kSuperblock,
     &KOLMVolLookupTreeOps},
    {34, "MCSTree", 16, 8, 8, K::kPoint, false, true, H::kSuperblock, &KOLMMCSTreeOps},
    {35, "DCSIndexTree", 8, 16, 16, K::kPoint, false, true, H::kSuperblock, &KOLMDCSIndexTreeOps},
    {36, "DCSAttrTree", 16, 16, 16, K::kPoint, false, false, H::kSuperblock, &KOLMDCSAttrTreeOps},
    {37, "VolAttrTree", 16, 8, 8, K::kPoint, false, true, H::kSuperblock, &KOLMVolAttrTreeOps},
    {38, "SnapshotTree", 8, 24, 24, K::kPoint, false, false, H::kSuperblock, &KOLMSnapshotTreeOps},
    {39, "FileSysTree", 16, 4, 416, K::kMixed, true, false, H::kSnapshotRecord,
     &KOLMFileSysTreeOps},
    {40, "ClientLogTree", 16, 8, 8, K::kPoint, false, false, H::kSuperblock, &KOLMClientLogTreeOps},
    {41, "RootUndoTree", 24, 40, 40, K::kPoint, false, true, H::kSuperblock, &KOLMRootUndoTreeOps},
    {42, "VolSnapTree", 24, 636, 636, K::kPoint, false, false, H::kSuperblock, &KOLMVolSnapTreeOps},
    {43, "TagTree", 20, 20, 20, K::kPoint, false, false, H::kSuperblock, &KOLMTagTreeOps},
    {44, "RefCountTree", 8, 16, 16, K::kExtent, false, false, H::kSuperblock, &KOLMRefCountTreeOps},
    {45, "ReserveUndoTree", 24, 16, 16, K::kPoint, false, true, H::kSuperblock,
     &KOLMReserveUndoTreeOps},
    {46, "ChunkTree", 8, 32, 32, K::kExtent, false, false, H::kSuperblock, &KOLMChunkTreeOps},
    {47, "MaxObjIdTree", 16, 8, 8, K::kPoint, false, false, H::kSuperblock, &KOLMMaxObjIdTreeOps},
    {48, "TestTree", 4, 4, 4, K::kPoint, false, false, H::kSelfTest, &KOLMTestTreeOps},
    {49, "ExtTestTree", 4, 16, 16, K::kExtent, false, false, H::kSelfTest, &KOLMExtTestTreeOps},
};

const KOLMTreeInfo* KOLMTreeInfoByBlkType(uint8_t blkType) {
  // The range check comes before the subtraction, which could otherwise index outside the table;
  // 43 gives row 10, TagTree.
  if (blkType < KOLMFirstStoreTree || blkType > KOLMLastStoreTree) {
    return nullptr;
  }
  return &KOLMStoreTrees[blkType - KOLMFirstStoreTree];
}

const KOLMTreeKeyRcrdOps* KOLMTreeOpsByBlkType(uint8_t blkType) {
  // Handled first because 0 lies below the catalogue's range and the entry lookup would answer
  // null.
  if (blkType == 0) {
    return &KOLMExtTestTree0Ops;
  }
  const KOLMTreeInfo* info = KOLMTreeInfoByBlkType(blkType);
  return info != nullptr ? info->ops : nullptr;
}
