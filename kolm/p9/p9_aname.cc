/*
 * Reads the volume locator out of a client's attach name and builds the attach message that is
 * passed on. GenerateTAttachFrame relies on ParseAname to reject a frame that is not a decoded
 * TATTACH before it copies that frame's body.
 */
#include "kolm/p9/p9_aname.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"

namespace KOLM9PUtil {

TSK_ReturnStatus ParseAname(const KOLM9PFrame& frame, KOLMVolLocator* locator) {
  const char* aname = "";
  if (frame.decoded && frame.desc.type == TATTACH) {
    aname = frame.desc.body.tattach.aname;
  }
  // The length is bounded by the field size, so the name need not be terminated. For another kind
  // of frame it is empty, and the warning still has text to print.
  const std::string text(aname, P9Strlen(aname, P9_NAME_SIZE));
  if (frame.decoded && frame.desc.type == TATTACH && locator->ParseFromAname(text) == TSK_OK &&
      !locator->rootUUID.IsNone()) {
    return TSK_OK;
  }
  Warning("PROXY: %s: no root MCS in aname '%s'\n", "ParseAname", text.c_str());
  return TSK_FAILURE;
}

TSK_ReturnStatus GenerateTAttachFrame(const ZARNUUID& root, const KOLM9PFrame& client,
                                      FramePtr* out) {
  KOLMVolLocator locator;
  if (ParseAname(client, &locator) != TSK_OK) {
    return TSK_FAILURE;
  }
  if (locator.rootUUID != root) {
    const KOLMUUIDText got(locator.rootUUID);
    const KOLMUUIDText want(root);
    Warning("PROXY: %s: connect %s but %s\n", "GenerateTAttachFrame", got.text, want.text);
    return TSK_FAILURE;
  }
  locator.rootUUID = ZARNUUID{};
  const std::string aname = locator.SerializeToAname();

  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TATTACH);
  frame->desc.tag = client.desc.tag;
  frame->desc.body.tattach = client.desc.body.tattach;
  P9CmdTAttach& attach = frame->desc.body.tattach;
  std::memset(attach.aname, 0, sizeof attach.aname);
  // At most P9_NAME_SIZE - 1 bytes are copied over the zeroed field, which leaves a terminator.
  std::memcpy(attach.aname, aname.data(), std::min(aname.size(), P9_NAME_SIZE - 1));
  const uint64_t size = P9Cmd_SerializeSize(&frame->desc);
  // The largest of the three wins: sizes 90 and 110 still allocate 128.
  frame->Alloc(static_cast<unsigned>(std::max<uint64_t>({size, client.len, 128})));
  const TSK_ReturnStatus status = frame->Serialize(nullptr);
  if (status != TSK_OK) {
    return status;
  }
  frame->rcvTime = KOLMGetTimeSteady();
  *out = std::move(frame);
  return TSK_OK;
}

}  // namespace KOLM9PUtil
