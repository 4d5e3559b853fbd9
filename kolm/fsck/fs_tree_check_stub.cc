// TEMPORARY link-time stand-in for the file-system tree checker, so that the
// chunk store check links and runs before the real checker lands; it checks
// nothing. Delete this file when kolm/fsck/fs_tree_check.cc arrives.
#include "kolm/fsck/fs_tree_check.h"

namespace KOLMFsckNS {

FSTreeCheck::FSTreeCheck(CheckContext* context)
    : context_(context), params_(context->params), session_(context->session) {}

TSK_ReturnStatus FSTreeCheck::Run() { return TSK_OK; }

TSK_ReturnStatus FSTreeCheck::PopulateMaps() { return TSK_OK; }

void FSTreeCheck::AdjustNumBlkMap() {}

TSK_ReturnStatus FSTreeCheck::ValidateAndInsertDirEnt(const KOLMFileSysTreeValDir&) {
  return TSK_OK;
}

bool FSTreeCheck::VerifyType(uint8_t, uint8_t) { return true; }

void FSTreeCheck::HandleErrMsg(std::ostringstream& stream) { stream.str(""); }

}  // namespace KOLMFsckNS
