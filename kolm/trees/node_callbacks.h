// The node callbacks through which the tree engine allocates, dirties, copies
// and stamps the metadata blocks of a typed tree, with the generic forms every
// tree uses and the file-system tree's own. They keep no state: any number of
// trees and fibers may run them at once.
#pragma once

#include <cstdint>

#include "kolm/btree/vxt.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/block_header.h"

class KOLMStoreContext;

// Node stamps. Only the file-system tree keeps them (page bytes 32-39); every
// other tree reads 0 and stores nothing.
uint64_t KOLMVxtGetNodeStampNone(Oc_vxt_ent* node);
void KOLMVxtSetNodeStampNone(Oc_vxt_ent* node, uint64_t stamp);
uint64_t KOLMFileSysTreeGetNodeStamp(Oc_vxt_ent* node);
void KOLMFileSysTreeSetNodeStamp(Oc_vxt_ent* node, uint64_t stamp);

// The stamp a new file-system tree node gets: the server's latest snapshot
// id (0 without a server, the id a server starts with).
uint64_t KOLMLatestSnapId(KOLMStoreContext* server);

// The entry's modification count: raised at every marking dirty.
uint64_t KOLMVxtGetGenerationNum(const Oc_vxt_ent* node);
// Marks the node dirty in the work unit's physical transaction.
void KOLMVxtNodeMarkDirty(Oc_wu* wu, Oc_vxt_ent** node, bool copied, Oc_vxt_state* state);
// Records shared: nothing to mark in the trees without shared bits.
void KOLMVxtMarkSharedNone(Oc_vxt_key* const* keys, Oc_vxt_rcrd* const* rcrds, uint32_t count);
// Records leaving the tree: no tree keeps anything outside its nodes.
void KOLMVxtRcrdRelease(Oc_wu* wu, const Oc_vxt_key* key, const Oc_vxt_rcrd* rec);

// A new node of `type`: a metadata block of the work unit's chunk allocated in
// its transaction, got exclusive without a read, its block header written for
// `type` and the rest zeroed, stamped (file-system tree only), marked dirty and
// recorded as held by the operation's context. On failure nothing is held.
TSK_ReturnStatus KOLMVxtNodeAllocOfType(Oc_wu* wu, KOLMBlkType type, Oc_vxt_ent** out);

// VxtNodeAlloc of tree N, as the engine's slot takes it.
template <KOLMBlkType N>
TSK_ReturnStatus KOLMVxtNodeAlloc(Oc_wu* wu, uint8_t height, uint8_t level, Oc_vxt_ent** out) {
  return KOLMVxtNodeAllocOfType(wu, N, out);
}

// Replaces the held shared node *node by a private copy: a node from the
// tree's VxtNodeAlloc that keeps its own block header and stamp and takes the
// old node's flags and entries; a copied leaf's records are marked shared;
// then one reference of the old block is dropped and the old entry released.
// On failure *node still names the one node the engine holds.
TSK_ReturnStatus KOLMVxtPerformCOW(Oc_wu* wu, Oc_vxt_ent** node, bool copied, Oc_vxt_state* state);
