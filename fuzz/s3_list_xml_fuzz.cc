// Arbitrary bytes as an S3 reply: the bucket-listing, object-listing and
// error parsers return a status, never throw or read past the text, and
// leave their results alone when they refuse it. Every key or name accepted
// percent-encodes to the canonical form (unreserved bytes, "/" and %XX only)
// and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/storage/s3_reply.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

void CheckEncoding(const std::string& text) {
  for (const bool keepSlash : {true, false}) {
    const std::string enc = KOLMS3BackendNS::EncodeUriPart(text, keepSlash);
    std::string back;
    for (size_t i = 0; i < enc.size(); ++i) {
      const char c = enc[i];
      if (c == '%') {
        Check(i + 2 < enc.size() && HexValue(enc[i + 1]) >= 0 && HexValue(enc[i + 2]) >= 0);
        back.push_back(static_cast<char>(HexValue(enc[i + 1]) * 16 + HexValue(enc[i + 2])));
        i += 2;
        continue;
      }
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                         (keepSlash && c == '/');
      Check(plain);
      back.push_back(c);
    }
    Check(back == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KOLMFuzzQuietLog(), true);
  (void)quiet;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> names = {"sentinel"};
  if (KOLMS3BackendNS::ParseBucketList(xml, &names) == TSK_OK) {
    for (const auto& name : names) {
      CheckEncoding(name);
    }
  } else {
    Check(names.size() == 1 && names[0] == "sentinel");
  }

  KOLMS3BackendNS::ObjectPage page;
  page.keys = {"sentinel"};
  page.nextToken = "token";
  if (KOLMS3BackendNS::ParseObjectPage(xml, &page) == TSK_OK) {
    for (const auto& key : page.keys) {
      CheckEncoding(key);
    }
    CheckEncoding(page.nextToken);
    CheckEncoding(page.nextMarker);
  } else {
    Check(page.keys.size() == 1 && page.keys[0] == "sentinel" && page.nextToken == "token" &&
          !page.truncated);
  }

  std::string code = "c";
  std::string message = "m";
  if (!KOLMS3BackendNS::ParseErrorReply(xml, &code, &message)) {
    Check(code == "c" && message == "m");
  }
  return 0;
}
