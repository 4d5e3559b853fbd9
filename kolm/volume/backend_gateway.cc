#include "kolm/volume/backend_gateway.h"

#include <string>

#include "kolm/fs/fs_context.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"

namespace KOLMStorageBackendNS {

TSK_ReturnStatus BackendGateway::Init(KOLMStoreContext* server) {
  server_ = server;
  return TSK_OK;
}

void BackendGateway::Exit() { server_ = nullptr; }

TSK_ReturnStatus BackendGateway::MarkStub(KOLMLogical::Session* session, uint64_t objId,
                                          const char* state) {
  if (session == nullptr || session->log == nullptr || session->log->server() == nullptr ||
      state == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMFSContext* server = KOLMFSContext::Of(session->log->server());
  return KOLM_XattrSet(server, session, objId, kStubStateAttr, std::string(state), nullptr, {});
}

TSK_ReturnStatus BackendGateway::InflateStubIfNeeded(KOLMLogical::Session* session,
                                                     uint64_t objId) {
  (void)session;
  (void)objId;
  return TSK_OK;
}

}  // namespace KOLMStorageBackendNS
