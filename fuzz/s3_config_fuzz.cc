// Arbitrary text (up to the first NUL) as a volume's S3 configuration: the
// decoder accepts exactly two fields, or three with "true" or "false", sets
// the credentials to the first two and never touches the scheme or the
// time-outs; a refusal leaves the configuration as it was. Accepted
// credentials encode (when both are non-empty and fit) to a text that decodes
// to the same pair, and the masked text keeps only the access key id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/storage/s3_source.h"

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
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  using KOLMS3BackendNS::Backend;
  using KOLMS3BackendNS::Config;

  size_t commas = 0;
  for (char c : text) {
    commas += c == ',';
  }
  Config config;
  config.accessKeyId = "old-id";
  config.secretAccessKey = "old-secret";
  config.scheme = "HTTP";
  config.verifyCertificates = (size & 1) != 0;
  const bool verifyBefore = config.verifyCertificates;
  const TSK_ReturnStatus status = Backend::DecodeConfig(text.c_str(), &config);
  Check(config.scheme == "HTTP" && config.connectTimeoutMs == 40000 &&
        config.requestTimeoutMs == 40000);
  if (status != TSK_OK) {
    Check(status == TSK_BAD_PARAM);
    Check(config.accessKeyId == "old-id" && config.secretAccessKey == "old-secret" &&
          config.verifyCertificates == verifyBefore);
    return 0;
  }
  Check(commas == 1 || commas == 2);
  const std::string pair = config.accessKeyId + "," + config.secretAccessKey;
  Check(text.compare(0, pair.size(), pair) == 0);
  if (commas == 1) {
    Check(text == pair && config.verifyCertificates == verifyBefore);
  } else {
    Check((text == pair + ",true" && config.verifyCertificates) ||
          (text == pair + ",false" && !config.verifyCertificates));
  }
  Check(Backend::MaskConfigText(text.c_str()) == config.accessKeyId + ",****");

  char out[512];
  const TSK_ReturnStatus encoded = Backend::EncodeConfig(config, out);
  if (config.accessKeyId.empty() || config.secretAccessKey.empty()) {
    Check(encoded == TSK_BAD_PARAM);
  } else if (pair.size() > 511) {
    Check(encoded == TSK_LIMIT_EXCEEDED);
  } else {
    Check(encoded == TSK_OK && pair == out);
    Config back;
    Check(Backend::DecodeConfig(out, &back) == TSK_OK && back.accessKeyId == config.accessKeyId &&
          back.secretAccessKey == config.secretAccessKey);
  }
  return 0;
}
