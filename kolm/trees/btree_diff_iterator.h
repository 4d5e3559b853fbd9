// KOLMBTreeDiffIterator<Map>: the keys in which two trees of one type differ,
// in key order, in batches. It walks both trees with the engine's tree differ
// and copies each differing record, so a batch stays valid after the walk
// moves on. Each batch is one walk in a read-only physical transaction of its
// own; between batches the iterator holds no tree block and no transaction,
// so the caller may read the trees through other paths meanwhile (and a
// write-back that waits for a block the walk holds never waits on the
// caller). Used by one fiber at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/trees/durable_map.h"

// Cache pages the walk's transaction claims.
constexpr uint32_t KOLMDefaultPagesForDiffer = 12;
// Differences per batch.
constexpr uint32_t KOLMDiffBatchSize = 1024;

template <typename Map>
class KOLMBTreeDiffIterator {
 public:
  using Key = typename Map::KeyType;
  using Val = typename Map::ValType;

  struct DiffEntry {
    uint32_t kind;  // Oc_vxt_diff_kind: 0 only in the second tree, 1 only in the first, 2 changed
    Key key;
    // Copies from KOLMAlloc, each a whole Val: the record's bytes, zeros after.
    Val* rcrd1;  // copy of the first tree's record (kinds 1 and 2), else null
    Val* rcrd2;  // copy of the second tree's record (kinds 0 and 2), else null
  };

  KOLMBTreeDiffIterator() = default;
  ~KOLMBTreeDiffIterator();
  KOLMBTreeDiffIterator(const KOLMBTreeDiffIterator&) = delete;
  KOLMBTreeDiffIterator& operator=(const KOLMBTreeDiffIterator&) = delete;

  // Positions both cursors at the first key not below `start` and fetches
  // the first batch. Both maps must stay open while the iterator is used.
  TSK_ReturnStatus Init(Map* first, Map* second, const Key& start);
  // Frees the record copies of the current batch and replaces it with the
  // next one; an empty batch means the walk is finished.
  TSK_ReturnStatus GetNextDiff();
  // Frees the record copies of the current batch (it stays, with null
  // copies); GetNextDiff does this itself.
  void FreeBatch();

  // The current batch and the index of the next entry to hand out; callers
  // step `index` themselves.
  std::vector<DiffEntry> batch;
  size_t index = 0;

 private:
  // The walk's report of one differing key: appends its entry.
  static void ProcessDiff(void* self, Oc_vxt_cursor* c1, Oc_vxt_cursor* c2,
                          const Oc_vxt_diff_report* report);
  // A copy of `rcrd` (the record of `key` in `map`).
  static Val* CopyRcrd(Map* map, const void* key, const void* rcrd);
  // One batch from next_: both cursors opened there, walked, closed.
  TSK_ReturnStatus Walk();

  Map* first_ = nullptr;
  Map* second_ = nullptr;
  // Where the next batch starts: the lower of the two cursors' keys after
  // the last batch.
  Key next_{};
  bool done_ = true;
};
