// Name lookups and the working-volume preamble the text command handlers
// share.
#include "kolm/server/cmd_util.h"

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/volume/vol_lib.h"

namespace {

// The value 9P reserves for a request without a tag.
constexpr uint16_t kNoTag = 0xffff;
// The type bits a plain file is told by (a symlink's bits include them).
constexpr uint32_t kModeFileTypeBits = 0xd000;
constexpr uint32_t kModeFile = 0x8000;

}  // namespace

TSK_ReturnStatus KOLMCmdLookupName(VolHandle& vh, uint64_t dir, const std::string& name,
                                   uint64_t* objId) {
  // Lookup also reports the type of what it found; callers here get only the object id.
  uint32_t qidType = 0;
  return vh.Lookup(dir, name.c_str(), ZARNUUID{}, false, kNoTag, objId, &qidType);
}

TSK_ReturnStatus KOLMCmdRequirePlainFile(VolHandle& vh, FILE* out, const std::string& name,
                                         uint64_t objId, P9ObjectAttr* attr, uint64_t* inode) {
  *attr = P9ObjectAttr{};
  KOLMObjType type = KOLM_OBJ_FILE;
  const TSK_ReturnStatus status = vh.GetAttr(objId, attr, &type, inode);
  if (status != TSK_OK) {
    LogWithFile(out, "File %s does not exist\n", name.c_str());
    return status;
  }
  // The mask leaves out bit 0x2000, which tells a symlink from a file: modes 0x81a4 (file) and
  // 0xa1ff (symlink) both give 0x8000 and pass, while a directory's 0x41ed gives 0x4000 and is
  // refused.
  if ((attr->mode & kModeFileTypeBits) != kModeFile) {
    LogWithFile(out, "%s is not a file nor a symlink\n", name.c_str());
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMCmdWorkingHandleNoArgs(KOLMServer* server, FILE* out, KOLMArgs* args,
                                            VolHandle* vh) {
  // Tested first, so a stray argument leaves *vh untouched.
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  return server->CmdWorkingHandle(out, vh);
}

TSK_ReturnStatus KOLMCmdTwoNames(KOLMArgs* args, std::string* first, std::string* second) {
  KOLMGetArgStr(args, 0, "", first);
  KOLMGetArgStr(args, 1, "", second);
  // A missing name reads as empty, so one test covers both cases. Both outputs have been written
  // by then, even when TSK_BAD_PARAM is returned.
  if (KOLMHasExtraArgs(args) || first->empty() || second->empty()) {
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}
