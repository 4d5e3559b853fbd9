#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/resource_manager.h"

namespace KOLMLogical {

void Txn::Init(LLog* l, KOLMPhysicalLog* plog, TxnConfig c) {
  log = l;
  config = c;
  done = false;
  // Whatever this transaction still claims goes back where it came from.
  cache.Clear();
  cache.fs.SetPhysicalLog(plog);
  cache.ref.SetPhysicalLog(plog);
  cache.volSnap.SetPhysicalLog(plog);
  cache.tag.SetPhysicalLog(plog);
  resSet.entries().clear();
  cache.admission = l != nullptr ? l->admission() : nullptr;
}

bool Txn::CachesEmpty() const {
  return cache.fs.size() == 0 && cache.ref.size() == 0 && cache.volSnap.size() == 0 &&
         cache.tag.size() == 0 && cache.deletedRoots.empty();
}

}  // namespace KOLMLogical
