// The reference-tree upgrade of a server's store (KOLMServer::FeatureUpgrade
// and its steps, kolm/server/ref_tree_upgrade.cc): the root-undo record that
// names a replaced reference-count tree until its deletion ends, and the
// points where a test may watch, or end, the upgrade.
#pragma once

#include <cstdint>

#include "kolm/runtime/uuid.h"
#include "kolm/trees/undo_trees.h"

class KOLMServer;

// Deletions of a replaced tree's keys per transaction: the first commit
// follows the (kOldRefTreeDeletesPerTxn + 1)-th deletion, the next ones every
// kOldRefTreeDeletesPerTxn more, the last one the tree's end.
constexpr uint64_t kOldRefTreeDeletesPerTxn = 1000;

// The cluster's on-disk format version up to which a store on the
// hypervisor host keeps its old reference tree.
constexpr uint32_t kLastFormatVersionWithoutRefLite = 13;

// The record of a replaced tree in the root store's root-undo tree: key
// {server UUID, 2^64 - 2}, value {old root, 0, 0, 0, kind 2}.
KOLMRootUndoTreeKey KOLMOldRefTreeKey(const ZARNUUID& server);
KOLMRootUndoTreeVal KOLMOldRefTreeVal(uint64_t oldRoot);

// Where the upgrade has got to when it calls the hook; `deleted` counts the
// replaced tree's keys deleted so far in this call.
enum class KOLMRefTreeUpgradeStep {
  kRefTreeReplaced,   // the record and the new tree are in the open transaction
  kUpgradeCommitted,  // that transaction is committed, the log not yet drained
  kOldTreeCommitted,  // a transaction of deletions is committed (force), more follow
  kOldTreeDeleted,    // the last transaction is committed, the log not yet drained
};
using KOLMRefTreeUpgradeHook = void (*)(KOLMServer* server, KOLMRefTreeUpgradeStep step,
                                        uint64_t deleted);
// Process-wide; null (the default) for none. Tests only.
void KOLMSetRefTreeUpgradeHook(KOLMRefTreeUpgradeHook hook);
