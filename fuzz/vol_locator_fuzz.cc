// Arbitrary bytes as a 9P attach name: the parser returns a status, never
// throws or reads past the text, and every accepted aname's text form parses
// back to the same locator and prints the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/platform/log.h"
#include "kolm/volume/vol_locator.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser logs every refusal; keep the run's output to the fuzzer's own.
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string aname(reinterpret_cast<const char*>(data), size);
  KOLMVolLocator loc;
  TSK_ReturnStatus status = loc.ParseFromAname(aname);
  if (status != TSK_OK) {
    if (status != TSK_BAD_PARAM) {
      abort();
    }
    return 0;
  }
  if (loc.isDefault && loc.isManagement) {
    abort();
  }
  if ((loc.isDefault || loc.isManagement) && !loc.volUUID.IsNone()) {
    abort();
  }
  const std::string text = loc.SerializeToAname();
  KOLMVolLocator again;
  if (again.ParseFromAname(text) != TSK_OK || !(again == loc) || again.SerializeToAname() != text) {
    abort();
  }
  return 0;
}
