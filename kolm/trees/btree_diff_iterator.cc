/*
 * Compares two trees and hands out their differences in batches, resuming by key and not by an
 * open cursor. Init and GetNextDiff empty the batch and call Walk, which opens both cursors at
 * next_, lets the engine's differ report through ProcessDiff, saves the key to resume from and
 * closes the cursors. The batch owns the record copies until FreeBatch releases them.
 */
#include "kolm/trees/btree_diff_iterator.h"

#include <algorithm>
#include <cstring>

#include "kolm/btree/btree_glue.h"
#include "kolm/btree/vxt.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/tree_instances.h"

template <typename Map>
KOLMBTreeDiffIterator<Map>::~KOLMBTreeDiffIterator() {
  FreeBatch();
}

template <typename Map>
void KOLMBTreeDiffIterator<Map>::FreeBatch() {
  for (DiffEntry& e : batch) {
    KOLMFree(e.rcrd1);
    KOLMFree(e.rcrd2);
    // The entries stay in the batch, so without the nulls a later call or the destructor would
    // free the copies again.
    e.rcrd1 = nullptr;
    e.rcrd2 = nullptr;
  }
}

template <typename Map>
TSK_ReturnStatus KOLMBTreeDiffIterator<Map>::Init(Map* first, Map* second, const Key& start) {
  // Releases the copies of an earlier use, so an iterator can be started again.
  FreeBatch();
  batch.clear();
  index = 0;
  first_ = first;
  second_ = second;
  next_ = start;
  done_ = false;
  batch.reserve(KOLMDiffBatchSize);
  return Walk();
}

template <typename Map>
TSK_ReturnStatus KOLMBTreeDiffIterator<Map>::GetNextDiff() {
  FreeBatch();
  batch.clear();
  index = 0;
  return Walk();
}

template <typename Map>
typename KOLMBTreeDiffIterator<Map>::Val* KOLMBTreeDiffIterator<Map>::CopyRcrd(Map* map,
                                                                               const void* key,
                                                                               const void* rcrd) {
  // A record longer than Val is cut off, and a shorter one is padded: 40 bytes in a 64-byte Val
  // leave 24 zeros.
  const uint64_t size = std::min<uint64_t>(map->ops()->RcrdValueSize(key, rcrd), sizeof(Val));
  auto* copy = static_cast<Val*>(KOLMAlloc(sizeof(Val)));
  memcpy(copy, rcrd, size);
  memset(reinterpret_cast<uint8_t*>(copy) + size, 0, sizeof(Val) - size);
  return copy;
}

template <typename Map>
void KOLMBTreeDiffIterator<Map>::ProcessDiff(void* self, Oc_vxt_cursor*, Oc_vxt_cursor*,
                                             const Oc_vxt_diff_report* r) {
  auto* it = static_cast<KOLMBTreeDiffIterator*>(self);
  DiffEntry e{static_cast<uint32_t>(r->kind), Key{}, nullptr, nullptr};
  // A key found in one tree only comes from that side.
  memcpy(&e.key, r->key1 != nullptr ? r->key1 : r->key2, sizeof e.key);
  if (r->kind != OC_VXT_DIFF_ONLY_SECOND) {
    e.rcrd1 = CopyRcrd(it->first_, r->key1, r->rcrd1);
  }
  if (r->kind != OC_VXT_DIFF_ONLY_FIRST) {
    e.rcrd2 = CopyRcrd(it->second_, r->key2, r->rcrd2);
  }
  it->batch.push_back(e);
}

template <typename Map>
TSK_ReturnStatus KOLMBTreeDiffIterator<Map>::Walk() {
  // Success with an empty batch is the end signal.
  if (done_) {
    return TSK_OK;
  }
  // Read-only and never committed: it only bounds the pages the walk holds.
  KOLMPhysicalTxn txn(first_->chunk()->GetServer(), false, KOLMDefaultPagesForDiffer, true);
  KOLMBtreeAccessCtx ctx1(first_->chunk(), &txn, first_->blkType());
  KOLMBtreeAccessCtx ctx2(second_->chunk(), &txn, second_->blkType());
  Oc_vxt_differ differ = {};
  differ.arg = this;
  differ.report = &ProcessDiff;
  differ.budget = static_cast<int>(KOLMDiffBatchSize);
  TSK_ReturnStatus status = TSK_OK;
  try {
    status = init_vxt_tree_cursor(ctx1.wu(), first_->state(), first_->rootBlock(), &next_,
                                  &differ.cursor1);
    if (status == TSK_OK) {
      status = init_vxt_tree_cursor(ctx2.wu(), second_->state(), second_->rootBlock(), &next_,
                                    &differ.cursor2);
    }
    if (status == TSK_OK) {
      status = oc_vxt_tree_differ(&differ);
    }
    if (status == TSK_OK) {
      // The next batch starts where the nearer cursor stands: neither tree
      // holds a key between the last one reported and it.
      const Oc_vxt_key* k1 = oc_vxt_cursor_key(differ.cursor1);
      const Oc_vxt_key* k2 = oc_vxt_cursor_key(differ.cursor2);
      const Oc_vxt_key* k = k1;
      // A cursor without a key has run out, so the other decides. With cursors at 40 and 25 the
      // next batch starts at 25; starting at 40 would miss differences in between.
      if (k == nullptr || (k2 != nullptr && first_->ops()->KeyCompare(k2, k1) == 1)) {
        k = k2;
      }
      if (k == nullptr) {
        done_ = true;
      } else {
        memcpy(&next_, k, sizeof next_);
      }
    }
  } catch (const KOLMBackendException& e) {
    status = e.status();
  }
  for (Oc_vxt_cursor* cu : {differ.cursor1, differ.cursor2}) {
    // Each close has its own try, so a failure on the first cursor does not leave the second open.
    try {
      exit_vxt_tree_cursor(cu);
    } catch (const KOLMBackendException&) {
      // Closing releases what is left; HandleError below takes the rest.
    }
  }
  if (status == TSK_OK) {
    // A context may have noted a failure that no call returned.
    status = ctx1.failure() != TSK_OK ? ctx1.failure() : ctx2.failure();
  }
  if (status != TSK_OK) {
    status = ctx1.HandleError(status);
    status = ctx2.HandleError(status);
    // The error is reported once. Later GetNextDiff calls return TSK_OK with an empty batch until
    // Init is called again.
    done_ = true;
  }
  return status;
}

// The member definitions are visible only here, so another Map type needs its own line to link.
template class KOLMBTreeDiffIterator<KOLMFileSysTree>;
