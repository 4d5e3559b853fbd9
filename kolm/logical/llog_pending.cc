// TEMPORARY: stand-ins for the logical log's replay and free pass until
// their real implementations land (then this file goes). The replay stand-in
// refuses any record, so a store whose journal holds records does not open
// rather than lose them; the free pass frees nothing.
#include "kolm/logical/llog.h"

namespace KOLMLogical {

TSK_ReturnStatus LLog::RecoveryFunc(const uint8_t* payload, uint64_t length) {
  if (payload != nullptr) {
    return TSK_NOT_IMPLEMENTED;
  }
  return TSK_OK;
}

TSK_ReturnStatus LLog::FreeUnmappedExtents() { return TSK_OK; }

TSK_ReturnStatus LLog::RemoveSnapDeleteCheckpoints() { return TSK_OK; }

}  // namespace KOLMLogical
