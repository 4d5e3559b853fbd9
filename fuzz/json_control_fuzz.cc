// Arbitrary bytes as a JSON control request, handled on a fiber's stack as
// the control connections do: every input gets one reply that ends with
// 0x1E, reads back as a JSON object and carries "status". Requests that
// would delete a store are left out (they act on the process's stores).
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/json_util.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

KOLMManager* gManager = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  Check(KOLMFiber_Init(2, false, true, false));
  gManager = new KOLMManager();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string request(reinterpret_cast<const char*>(data), size);
  boost::property_tree::ptree tree;
  std::string name;
  if (KOLMParseRequest(request, &tree, nullptr) == TSK_OK &&
      KOLMExtractParam(tree, "request", &name, nullptr) == TSK_OK && name == "deleteinstance") {
    return 0;
  }
  std::string reply;
  KOLMFiber_CreateOn(
      1, [&] { gManager->HandleJsonControlCmd(request, &reply); }, "json-fuzz")
      ->Join();
  Check(!reply.empty() && reply.back() == '\x1e');
  reply.pop_back();
  boost::property_tree::ptree back;
  Check(KOLMParseRequest(reply, &back, nullptr) == TSK_OK);
  std::string status;
  Check(KOLMExtractParam(back, "status", &status, nullptr) == TSK_OK && !status.empty());
  return 0;
}
