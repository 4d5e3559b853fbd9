/*
 * Finds a file-system record by its exact start key, bounds the parent nodes a tree change may
 * copy, and compares two intervals. The three functions share no state. The lookup makes up to
 * three tree reads, and the last overwrites what the first put in *out, so *out counts only on
 * TSK_OK.
 */
#include "kolm/logical/extent_cache.h"

#include <cstring>

#include "kolm/logical/cache_writeback.h"
#include "kolm/logical/merge_iterator.h"

TSK_ReturnStatus KOLMFileSysTreeLookupAt(KOLMFileSysTree* tree, KOLMPhysicalTxn* txn,
                                         const KOLMFileSysTreeKey& key,
                                         const KOLMFileSysTreeKey& next, KOLMFileSysTreeVal* out) {
  KOLMFileSysTreeKey found;
  TSK_ReturnStatus status = tree->LookupRange(txn, key, next, &found, out);
  if (status != TSK_OK || key.type() != KEY_FILE) {
    return status == TSK_OK && !(found == key) ? TSK_NOT_FOUND : status;
  }
  // Block 0 has no block before it, and word1() - 1 would wrap.
  if (key.word1() != 0) {
    // An extent over the block before and the key began before the key.
    const KOLMFileSysTreeKey before =
        KOLMFileSysTreeKey::Make(key.objId(), KEY_FILE, key.word1() - 1);
    KOLMFileSysTreeKey keys[2];
    KOLMFileSysTreeVal rcrds[2];
    int loaded = 0;
    status = tree->LoadBatch(&before, &key, 2, keys, rcrds, &loaded);
    if (status != TSK_OK) {
      return status;
    }
    for (int i = 0; i < loaded; i++) {
      // A one-block extent at `before` ends where key begins; only a longer one reaches over key.
      if (keys[i] == before && KOLMFileSysRcrdWord0::IsExtent(keys[i], rcrds[i]) &&
          KOLMFileSysRcrdWord0::Nblks(rcrds[i]) > 1) {
        return TSK_NOT_FOUND;
      }
    }
  }
  // The whole record: cut only where the object's file blocks end.
  const KOLMFileSysTreeKey top = KOLMFileSysTreeKey::Make(key.objId(), KEY_FILE, ~uint64_t{0});
  status = tree->LookupRange(txn, key, top, &found, out);
  return status == TSK_OK && !(found == key) ? TSK_NOT_FOUND : status;
}

unsigned KOLMExtentCacheMaxParentNodes(uint64_t pages) {
  uint64_t n = pages, sum = 0;
  do {
    // For 1000 pages: 1000 / 164 + 2 = 8, then 8 / 164 + 2 = 2, sum 10. Even 0 pages give 2.
    n = n / 164 + 2;
    sum += n;
  } while (n != 2);
  return static_cast<unsigned>(sum);
}

bool KOLMDiffEqual(const KOLMFileSysInterval& a, const KOLMFileSysInterval& b) {
  using W = KOLMFileSysRcrdWord0;
  if (a.state != b.state) {
    return false;
  }
  if (!a.defined()) {
    return a.start == b.start && a.end == b.end;
  }
  if (!(a.start == b.start)) {
    return false;
  }
  if (a.start.type() == KEY_FILE) {
    // Embedded data never compares equal, not even to itself; of word 0's flags only kDirty is
    // compared directly.
    return !W::Embedded(a.value) && !W::Embedded(b.value) && W::Pblk(a.value) == W::Pblk(b.value) &&
           W::Nblks(a.value) == W::Nblks(b.value) &&
           (W::Get(a.value) & W::kDirty) == (W::Get(b.value) & W::kDirty);
  }
  uint32_t sa = 0, sb = 0;
  if (KOLMFileSysTreeRcrdCheck(a.start, a.value.bytes, sizeof a.value.bytes, &sa) != TSK_OK ||
      KOLMFileSysTreeRcrdCheck(b.start, b.value.bytes, sizeof b.value.bytes, &sb) != TSK_OK) {
    return false;
  }
  // Only the checked record length is compared, so differing bytes past it don't matter.
  return sa == sb && memcmp(a.value.bytes, b.value.bytes, sa) == 0;
}
