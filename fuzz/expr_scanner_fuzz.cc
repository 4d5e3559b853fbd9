// A format string (the bytes up to the first NUL, at most 24 of them), a start
// offset (the next byte times 8) and a binary expression (the rest), read by
// the bounded GetArgs. It never reads past the expression, stops with 0 or
// TSK_BAD_PARAM, and leaves the offset on an 8-byte step within the bytes (or
// where it started); on success every string it hands out ends in its NUL
// inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/policy/zarn_expr.h"

namespace {

// Room for any one stored value (a UUID or IPv6 address is the largest).
struct alignas(16) Slot {
  uint8_t bytes[32];
};
constexpr int kSlots = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size < 25 ? size : 25));
  if (nul == nullptr || nul + 1 >= data + size) {
    return 0;
  }
  std::string format(reinterpret_cast<const char*>(data), nul - data);
  // Each conversion takes at most 7 arguments (%o3).
  int conversions = 0;
  for (char c : format) {
    conversions += c == '%';
  }
  if (conversions * 7 > kSlots) {
    return 0;
  }
  const uint32_t start = nul[1] * 8u;
  const uint8_t* body = nul + 2;
  const size_t len = data + size - body;
  std::unique_ptr<uint8_t[]> expr(new uint8_t[len == 0 ? 1 : len]);
  if (len != 0) {
    memcpy(expr.get(), body, len);
  }

  Slot slots[kSlots];
  memset(slots, 0, sizeof slots);
  void* a[kSlots];
  for (int i = 0; i < kSlots; i++) {
    a[i] = &slots[i];
  }
  uint32_t offset = start;
  TSK_ReturnStatus st = ZarnExprScanner_GetArgsBounded(
      expr.get(), static_cast<uint32_t>(len), &offset, format.c_str(), a[0], a[1], a[2], a[3], a[4],
      a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18],
      a[19], a[20], a[21], a[22], a[23], a[24], a[25], a[26], a[27], a[28], a[29], a[30], a[31],
      a[32], a[33], a[34], a[35], a[36], a[37], a[38], a[39], a[40], a[41], a[42], a[43], a[44],
      a[45], a[46], a[47], a[48], a[49], a[50], a[51], a[52], a[53], a[54], a[55], a[56], a[57],
      a[58], a[59], a[60], a[61], a[62], a[63]);
  if (st != TSK_OK && st != TSK_BAD_PARAM) {
    abort();
  }
  if (offset != start && (offset > len || offset % 8 != 0 || offset < start)) {
    abort();
  }
  // A format of only %s conversions: each string lies inside and ends in NUL.
  if (st == TSK_OK && conversions > 0 && format.find_first_not_of("%s") == std::string::npos &&
      format.size() == 2u * conversions) {
    for (int i = 0; i < conversions; i++) {
      uint32_t n;
      const char* s;
      memcpy(&n, &slots[2 * i], sizeof n);
      memcpy(&s, &slots[2 * i + 1], sizeof s);
      const char* base = reinterpret_cast<const char*>(expr.get());
      if (n == 0 || s < base || s + n > base + len || s[n - 1] != 0) {
        abort();
      }
    }
  }
  return 0;
}
