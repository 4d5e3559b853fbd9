// BackendGateway: the link between a tiered volume's objects and its back
// end. A stubbed object's contents live in the back end until first use; its
// stub state is the extended attribute "user.fscaching.state". For now only
// the marking is real: inflation has nothing to fetch yet and succeeds, which
// is all its callers (the volume handle before reads, directory reads,
// attribute reads and look-ups) rely on. Both run inside the caller's
// session, on a fiber.
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"

namespace KOLMLogical {
class Session;
}

namespace KOLMStorageBackendNS {

class BackendGateway {
 public:
  static constexpr const char* kStubStateAttr = "user.fscaching.state";
  static constexpr const char* kStubStateStubbed = "stubbed";

  // Sets the object's stub state (created or replaced) at the session's
  // current snapshot.
  static TSK_ReturnStatus MarkStub(KOLMLogical::Session* session, uint64_t objId,
                                   const char* state);
  // Brings a stubbed object's contents in before it is used. TSK_OK.
  static TSK_ReturnStatus InflateStubIfNeeded(KOLMLogical::Session* session, uint64_t objId);
};

}  // namespace KOLMStorageBackendNS
