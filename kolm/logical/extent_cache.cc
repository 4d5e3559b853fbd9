#include "kolm/logical/extent_cache.h"

TSK_ReturnStatus KOLMFileSysTreeLookupAt(KOLMFileSysTree* tree, KOLMPhysicalTxn* txn,
                                         const KOLMFileSysTreeKey& key,
                                         const KOLMFileSysTreeKey& next, KOLMFileSysTreeVal* out) {
  KOLMFileSysTreeKey found;
  TSK_ReturnStatus status = tree->LookupRange(txn, key, next, &found, out);
  if (status != TSK_OK || key.type() != KEY_FILE) {
    return status == TSK_OK && !(found == key) ? TSK_NOT_FOUND : status;
  }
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
