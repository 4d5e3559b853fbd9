/*
 * Chooses, builds and initialises the storage back end of a server: layered when its parameters
 * ask for a lower file system, otherwise by the kind of host. Attach comes last, after
 * initialisation succeeds, so a back end that failed has no server or platform pointer. The
 * layered kind is built through a factory function installed at run time.
 */
#include "kolm/storage/backend_select.h"

#include <atomic>

#include "kolm/hostlib/platform.h"
#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/storage/file_backend.h"
#include "kolm/storage/object_backend.h"
#include "kolm/storage/store_context.h"

namespace {

std::atomic<KOLMLayeredBackendFactory> gLayeredFactory{nullptr};

}  // namespace

void KOLMSetLayeredBackendFactory(KOLMLayeredBackendFactory factory) {
  // Pairs with the acquire load in KOLMObjStoreInit, so a thread that sees the factory also sees
  // what was written before it was installed.
  gLayeredFactory.store(factory, std::memory_order_release);
}

TSK_ReturnStatus KOLMObjStoreInit(KOLMStoreContext* server, KOLMPlatform* platform, bool flag,
                                  KOLMStoreContext* lower, KOLMObjStoreBackend::Backend** backend) {
  *backend = nullptr;
  const KOLMParam& param = server->param_;
  // The layered check comes first: a layered server on the hypervisor host
  // still gets the layered back end.
  if (param.hasLowerFileSys) {
    const KOLMLayeredBackendFactory factory = gLayeredFactory.load(std::memory_order_acquire);
    // There is no fallback to another kind: *backend stays null.
    if (factory == nullptr || lower == nullptr) {
      Warning("BE: %s: the layered back end is not available here\n", server->GetName());
      return TSK_NOT_SUPPORTED;
    }
    const TSK_ReturnStatus status = factory(server, lower, backend);
    if (status != TSK_OK) {
      return status;
    }
    (*backend)->Attach(flag, platform, server);
    return TSK_OK;
  }
  if (HostType_OSIsTSK()) {
    auto* zarnBE = new KOLMObjStoreBackend::ZarnBE(param.readOnly);
    *backend = zarnBE;
    TSK_ReturnStatus status = zarnBE->BackendInit();
    if (status != TSK_OK) {
      return status;
    }
    zarnBE->Attach(flag, platform, server);
    return TSK_OK;
  }
  auto* fileBE = new KOLMObjStoreBackend::FileBE(param.readOnly);
  *backend = fileBE;
  // Unlike ZarnBE, this kind needs a directory and the platform's direct-I/O choice.
  TSK_ReturnStatus status = fileBE->BackendInit(param.StoreDir(), platform->useODirect);
  if (status != TSK_OK) {
    return status;
  }
  fileBE->Attach(flag, platform, server);
  return TSK_OK;
}
