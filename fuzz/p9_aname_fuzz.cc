// Arbitrary bytes as the aname of a client's TATTACH and as a name below the
// management volume's "globalid". ParseAname accepts only what the locator
// parser accepts with a root UUID; the rebuilt TATTACH always fits its
// buffer, decodes, keeps the client's fids, tag and uname, and names the same
// volume and snapshot under a zero root. A global-id name that parses prints
// back to a text that parses to the same id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/p9/p9_aname.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/global_id.h"

namespace {

// A decoded TATTACH frame as a client sends it.
std::unique_ptr<KOLM9PFrame> ClientAttach(const std::string& aname) {
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TATTACH);
  frame->desc.tag = 0x1234;
  P9CmdTAttach& attach = frame->desc.body.tattach;
  std::memset(&attach, 0, sizeof attach);
  attach.fid = 7;
  attach.afid = 0xFFFFFFFF;
  std::memcpy(attach.uname, "u", 1);
  std::memcpy(attach.aname, aname.data(), aname.size());
  attach.n_uname = 42;
  frame->Alloc(1024);
  if (frame->Serialize(nullptr) != TSK_OK) {
    abort();
  }
  return frame;
}

void CheckAname(const std::string& text) {
  // The aname field holds 255 bytes and no NUL inside.
  std::string aname = text.substr(0, P9_NAME_SIZE - 1);
  aname = aname.substr(0, strnlen(aname.c_str(), aname.size()));
  std::unique_ptr<KOLM9PFrame> client = ClientAttach(aname);
  KOLMVolLocator locator;
  const TSK_ReturnStatus status = KOLM9PUtil::ParseAname(*client, &locator);
  KOLMVolLocator direct;
  const bool parses = direct.ParseFromAname(aname) == TSK_OK && !direct.rootUUID.IsNone();
  if ((status == TSK_OK) != parses || (status != TSK_OK && status != TSK_FAILURE)) {
    abort();
  }
  KOLM9PUtil::FramePtr out;
  const ZARNUUID root = parses ? direct.rootUUID : ZARNUUID{};
  const TSK_ReturnStatus rebuilt = KOLM9PUtil::GenerateTAttachFrame(root, *client, &out);
  if (!parses) {
    if (rebuilt != TSK_FAILURE || out != nullptr) {
      abort();
    }
    return;
  }
  if (rebuilt != TSK_OK || out == nullptr || out->len > out->capacity) {
    abort();
  }
  KOLM9PFrame copy;
  copy.Alloc(out->len);
  std::memcpy(copy.buf, out->buf, out->len);
  copy.len = out->len;
  if (copy.Deserialize() != TSK_OK || copy.desc.type != TATTACH || copy.desc.tag != 0x1234) {
    abort();
  }
  const P9CmdTAttach& attach = copy.desc.body.tattach;
  if (attach.fid != 7 || attach.afid != 0xFFFFFFFF || std::strcmp(attach.uname, "u") != 0 ||
      attach.n_uname != 42) {
    abort();
  }
  KOLMVolLocator again;
  if (again.ParseFromAname(attach.aname) != TSK_OK || !again.rootUUID.IsNone() ||
      again.isDefault != direct.isDefault || again.isManagement != direct.isManagement ||
      again.volUUID != direct.volUUID) {
    abort();
  }
}

void CheckGlobalId(const std::string& text) {
  KOLMGlobalId id;
  if (id.FromString(text) != TSK_OK) {
    return;
  }
  KOLMGlobalId again;
  if (again.FromString(id.ToString()) != TSK_OK || !(again == id)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckAname(text);
  CheckGlobalId(text);
  return 0;
}
