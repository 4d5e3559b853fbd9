// The typed trees of a volume store, one KOLMVarExtDurableMap instance per block type 33 to
// 49, named after their block-type names. Thread-safety is that of KOLMVarExtDurableMap.
#pragma once

#include "kolm/storage/block_header.h"
#include "kolm/trees/chunk_tree.h"
#include "kolm/trees/durable_map.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/store_index_trees.h"
#include "kolm/trees/tag_tree.h"
#include "kolm/trees/undo_trees.h"
#include "kolm/trees/vol_snap_tree.h"

using KOLMVolLookupTree =
    KOLMVarExtDurableMap<KOLMVolLookupTreeKey, KOLMVolLookupTreeVal, KOLM_BLK_TYPE_VOL_LOOKUP_TREE>;
using KOLMMCSTree = KOLMVarExtDurableMap<KOLMMCSTreeKey, KOLMMCSTreeVal, KOLM_BLK_TYPE_MCS_TREE>;
using KOLMDCSIndexTree =
    KOLMVarExtDurableMap<KOLMDCSIndexTreeKey, KOLMDCSIndexTreeVal, KOLM_BLK_TYPE_DCS_INDEX_TREE>;
using KOLMDCSAttrTree =
    KOLMVarExtDurableMap<KOLMDCSAttrTreeKey, KOLMDCSAttrTreeVal, KOLM_BLK_TYPE_DCS_ATTR_TREE>;
using KOLMVolAttrTree =
    KOLMVarExtDurableMap<KOLMVolAttrTreeKey, KOLMVolAttrTreeVal, KOLM_BLK_TYPE_VOL_ATTR_TREE>;
using KOLMSnapshotTree =
    KOLMVarExtDurableMap<KOLMSnapshotTreeKey, KOLMSnapshotTreeVal, KOLM_BLK_TYPE_SNAPSHOT_TREE>;
using KOLMFileSysTree =
    KOLMVarExtDurableMap<KOLMFileSysTreeKey, KOLMFileSysTreeVal, KOLM_BLK_TYPE_FILE_SYS_TREE>;
using KOLMClientLogTree =
    KOLMVarExtDurableMap<KOLMClientLogTreeKey, KOLMClientLogTreeVal, KOLM_BLK_TYPE_CLIENT_LOG_TREE>;
using KOLMRootUndoTree =
    KOLMVarExtDurableMap<KOLMRootUndoTreeKey, KOLMRootUndoTreeVal, KOLM_BLK_TYPE_ROOT_UNDO_TREE>;
using KOLMVolSnapTree =
    KOLMVarExtDurableMap<KOLMVolSnapTreeKey, KOLMVolSnapTreeVal, KOLM_BLK_TYPE_VOL_SNAP_TREE>;
using KOLMTagTree = KOLMVarExtDurableMap<KOLMTagTreeKey, KOLMTagTreeVal, KOLM_BLK_TYPE_TAG_TREE>;
using KOLMRefCountTree =
    KOLMVarExtDurableMap<KOLMRefCountTreeKey, KOLMRefCountTreeVal, KOLM_BLK_TYPE_REF_COUNT_TREE>;
using KOLMReserveUndoTree = KOLMVarExtDurableMap<KOLMReserveUndoTreeKey, KOLMReserveUndoTreeVal,
                                                 KOLM_BLK_TYPE_RESERVE_UNDO_TREE>;
using KOLMChunkTree =
    KOLMVarExtDurableMap<KOLMChunkTreeKey, KOLMChunkTreeVal, KOLM_BLK_TYPE_CHUNK_TREE>;
using KOLMMaxObjIdTree =
    KOLMVarExtDurableMap<KOLMMaxObjIdTreeKey, KOLMMaxObjIdTreeVal, KOLM_BLK_TYPE_MAX_OBJ_ID_TREE>;
using KOLMTestTree =
    KOLMVarExtDurableMap<KOLMTestTreeKey, KOLMTestTreeVal, KOLM_BLK_TYPE_TEST_TREE>;
using KOLMExtTestTree =
    KOLMVarExtDurableMap<KOLMExtTestTreeKey, KOLMExtTestTreeVal, KOLM_BLK_TYPE_EXT_TEST_TREE>;
