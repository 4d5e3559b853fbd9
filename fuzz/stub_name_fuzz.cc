// Arbitrary bytes as an object key or a directory entry offered as a stub's
// name: the filter passes exactly the texts that are one entry name (1 to
// 255 bytes, not "." or "..", no "/" and no NUL), and the command-line mask
// keeps every text without "-c=" as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/manager/secret_mask.h"
#include "kolm/volume/backend_gateway.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KOLMFuzzQuietLog(), true);
  (void)quiet;
  const std::string name(reinterpret_cast<const char*>(data), size);
  bool want = !name.empty() && name.size() <= 255 && name != "." && name != "..";
  for (char c : name) {
    want = want && c != '/' && c != '\0';
  }
  Check(KOLMStorageBackendNS::BackendGateway::IsValidStubName(name) == want);

  const std::string masked = KOLMMaskCommandSecrets(name);
  if (name.find("-c=") == std::string::npos) {
    Check(masked == name);
  }
  return 0;
}
