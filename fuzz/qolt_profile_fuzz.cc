// Arbitrary bytes as an XML storage profile for the policy conversion
// library's reader (apps/zarnqolt, linked in). A profile it accepts gives
// NUL-terminated text of the stated length that the expression text reader
// takes, and the same text every time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/policy/expr_text.h"

extern "C" uint32_t ZARN_QOLTToZarnExpressionString(const char* profile, uint64_t length,
                                                    char** text, uint64_t* textLength);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KOLMFuzzQuietLog(), true);
  (void)quiet;
  const char* profile = reinterpret_cast<const char*>(data);
  char* text = nullptr;
  uint64_t textLength = 0;
  if (ZARN_QOLTToZarnExpressionString(profile, size, &text, &textLength) != 0) {
    if (text != nullptr || textLength != 0) abort();
    return 0;
  }
  if (text == nullptr || strlen(text) != textLength) abort();
  uint32_t need = 0;
  if (ZarnExprConv_TextToBin(text, textLength, nullptr, &need) != TSK_BUFFER_TOO_SMALL) abort();
  std::vector<uint8_t> expr(need);
  uint32_t got = need;
  if (ZarnExprConv_TextToBin(text, textLength, expr.data(), &got) != TSK_OK || got != need) {
    abort();
  }
  char* again = nullptr;
  uint64_t againLength = 0;
  if (ZARN_QOLTToZarnExpressionString(profile, size, &again, &againLength) != 0 ||
      againLength != textLength || memcmp(again, text, textLength) != 0) {
    abort();
  }
  free(again);
  free(text);
  return 0;
}
