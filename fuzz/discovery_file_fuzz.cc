// Arbitrary bytes as the text of a discovery file. The reader answers 0 or
// TSK_FAILURE and never reads past the text; what it lists on a failure is
// kept; every decommissioned root is a listed one; and a file it accepts,
// written out again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/manager/discovery.h"
#include "kolm/platform/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed lines are warned about; keep the run's output to the fuzzer's own.
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KOLMDatastoreConfig config;
  const TSK_ReturnStatus status = KOLMDiscovery::ParseDatastoreConfig(text, &config);
  if (status != TSK_OK && status != TSK_FAILURE) {
    abort();
  }
  for (const ZARNUUID& root : config.decommissioned) {
    if (!config.IsListed(root)) {
      abort();
    }
  }
  if (status != TSK_OK) {
    return 0;
  }
  KOLMDatastoreConfig again;
  if (KOLMDiscovery::ParseDatastoreConfig(KOLMDiscovery::FormatDatastoreConfig(config), &again) !=
          TSK_OK ||
      !(again == config)) {
    abort();
  }
  return 0;
}
