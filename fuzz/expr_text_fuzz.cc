// Arbitrary bytes as the text of an expression, and as a binary expression.
// Text the reader accepts prints as text that reads back to the same bytes
// and prints the same again (the printed form is a fixed point); a binary the
// printer accepts prints as text that reads back and prints identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/policy/expr_text.h"
#include "kolm/policy/zarn_expr.h"

namespace {

// Two passes: the size, then the bytes.
TSK_ReturnStatus ToBin(const char* text, size_t len, std::vector<uint8_t>* out) {
  uint32_t size = 0;
  TSK_ReturnStatus st = ZarnExprConv_TextToBin(text, len, nullptr, &size);
  if (st != TSK_BUFFER_TOO_SMALL) {
    return st == TSK_OK ? TSK_FAILURE : st;  // nothing fits no buffer
  }
  out->assign(size, 0);
  uint32_t size2 = size;
  st = ZarnExprConv_TextToBin(text, len, out->data(), &size2);
  if (st == TSK_OK && size2 != size) {
    abort();
  }
  return st;
}

// text2 = print(bin); bin == read(text2); text2 == print(read(text2)).
void CheckFixedPoint(const std::vector<uint8_t>& bin, std::string* text2) {
  if (!ZarnExprScanner_IsValidExpr(bin.data(), static_cast<uint32_t>(bin.size())) ||
      !ZarnExprTokenizer_IsValidExpression(bin.data(), static_cast<uint32_t>(bin.size()))) {
    abort();
  }
  if (ZarnExprConv_BinToText(bin.data(), static_cast<uint32_t>(bin.size()), text2) != TSK_OK) {
    abort();
  }
  std::vector<uint8_t> bin2;
  if (ToBin(text2->data(), text2->size(), &bin2) != TSK_OK || bin2 != bin) {
    abort();
  }
  std::string text3;
  if (ZarnExprConv_BinToText(bin2.data(), static_cast<uint32_t>(bin2.size()), &text3) != TSK_OK ||
      text3 != *text2) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) {
    return 0;
  }
  // Exact-length copies, so that ASan sees a read past the end.
  std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
  if (size != 0) {
    memcpy(text.get(), data, size);
  }

  std::vector<uint8_t> bin;
  TSK_ReturnStatus st = ToBin(text.get(), size, &bin);
  if (st == TSK_OK) {
    std::string printed;
    CheckFixedPoint(bin, &printed);
  } else if (st != TSK_BAD_PARAM && st != TSK_LIMIT_EXCEEDED) {
    abort();
  }

  // The same bytes as a binary expression.
  if (size != 0) {
    std::unique_ptr<uint8_t[]> expr(new uint8_t[size]);
    memcpy(expr.get(), data, size);
    std::string printed;
    if (ZarnExprConv_BinToText(expr.get(), static_cast<uint32_t>(size), &printed) == TSK_OK) {
      std::vector<uint8_t> back;
      if (ToBin(printed.data(), printed.size(), &back) != TSK_OK) {
        abort();
      }
      std::string again;
      CheckFixedPoint(back, &again);
      if (again != printed) {
        abort();
      }
    }
  }
  return 0;
}
