/*
 * Resets a transaction for reuse and keeps the list of data objects that must be synced for it,
 * each object listed once however often it was written.
 */
#include <algorithm>

#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/backend.h"

namespace KOLMLogical {

void Txn::Init(LLog* l, KOLMPhysicalLog* plog, TxnConfig c) {
  log = l;
  config = c;
  done = false;
  deferSync = false;
  recordSeq = 0;
  // Whatever this transaction still claims goes back where it came from.
  cache.Clear();
  cache.fs.SetPhysicalLog(plog);
  cache.ref.SetPhysicalLog(plog);
  cache.volSnap.SetPhysicalLog(plog);
  cache.tag.SetPhysicalLog(plog);
  resSet.entries().clear();
  unsyncedData.clear();
  dataChecks.clear();
  checkedDataEnd = UINT64_MAX;
  // Set only after Clear above, which returns the old claim through the previous controller.
  cache.admission = l != nullptr ? l->admission() : nullptr;
}

void Txn::AddDataObject(std::vector<KOLMObjHandleStruct*>* handles, KOLMObjHandleStruct* handle) {
  if (handle != nullptr && std::find(handles->begin(), handles->end(), handle) == handles->end()) {
    handles->push_back(handle);
  }
}

TSK_ReturnStatus Txn::SyncDataObjects(std::vector<KOLMObjHandleStruct*>* handles) {
  TSK_ReturnStatus status = TSK_OK;
  for (KOLMObjHandleStruct* h : *handles) {
    if (status == TSK_OK && h->owner != nullptr) {
      status = h->owner->Sync(h);
    }
  }
  // Emptied on failure too: the first error stops further syncs, and a second call would find
  // nothing left to do.
  handles->clear();
  return status;
}

TSK_ReturnStatus Txn::SyncUnsyncedData() {
  // Merging the checked objects into the same list first means an object in both is synced once.
  for (const KOLMDataCheck& c : dataChecks) {
    AddDataObject(&unsyncedData, c.handle);
  }
  dataChecks.clear();
  return SyncDataObjects(&unsyncedData);
}

// Reservations do not count, unlike in TupleCache::Empty.
bool Txn::CachesEmpty() const {
  return cache.fs.size() == 0 && cache.ref.size() == 0 && cache.volSnap.size() == 0 &&
         cache.tag.size() == 0 && cache.deletedRoots.empty();
}

}  // namespace KOLMLogical
