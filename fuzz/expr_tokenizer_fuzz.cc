// Arbitrary bytes as a binary expression. The tokenizer and the scanner never
// read past the buffer; the tokenizer's verdict is IsValidExpression's; and
// a buffer the tokenizer reads to its end as one element whose headers agree
// with their counts (an operator's count is its arity, a list header says
// empty exactly when its count is 0) is one the scanner measures to the byte.
// A search with rewind puts the token count back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_util.h"
#include "kolm/policy/zarn_expr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) {
    return 0;
  }
  const uint32_t len = static_cast<uint32_t>(size);
  // An exact-length copy, so that ASan sees a read past the end.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) {
    memcpy(buf.get(), data, size);
  }
  const uint8_t* expr = size != 0 ? buf.get() : nullptr;

  ZarnExprTokenizer t;
  ZarnExprTokenizer_Init(expr, len, &t);
  t.reportErrors = 1;  // the error reports re-read the buffer, and print tokens
  bool ok = false;
  bool single = true;    // the first element ends just before Eof
  bool agreeing = true;  // every header's count agrees with its kind and type
  int32_t depth = 0;
  bool done = false;
  for (;;) {
    ZarnExprToken token;
    if (ZarnExprTokenizer_GetNextToken(&t, &token) != TSK_OK) {
      break;
    }
    if (token.type == TokenEof) {
      ok = true;
      break;
    }
    if (done) {
      single = false;
    }
    if (token.type == TokenListBegin) {
      ZarnExprEntryHeader h = ZarnExpr_DecodeHeader(token.entry);
      if (h.kind == ZARN_EXPR_KIND_LIST) {
        agreeing &= (h.count == 0) == (h.type == ZARN_EXPR_TYPE_EMPTY_LIST);
      } else {
        agreeing &=
            h.count == ZarnExpr_OperatorArity(h.kind) && h.type != ZARN_EXPR_TYPE_EMPTY_LIST;
      }
      depth++;
    } else if (token.type == TokenListEnd) {
      done = --depth == 0;
    } else if (token.type == TokenValue) {
      done = depth == 0;
      // A token's payload lies inside the buffer.
      if (token.entry < expr || token.entry + 8 > expr + len) {
        abort();
      }
    }
    uint32_t left;
    if ((ZarnExprTokenizer_GetCurListLen(&t, &left) == TSK_OK) != (t.level >= 0)) {
      abort();
    }
  }
  // An empty buffer tokenizes to Eof but is no expression.
  if (ZarnExprTokenizer_IsValidExpression(expr, len) != (ok && len != 0)) {
    abort();
  }

  uint32_t exprSize = 0;
  bool measured = len != 0 && ZarnExprScanner_GetExprSize(expr, len, &exprSize) == TSK_OK;
  if (measured && exprSize > len) {
    abort();
  }
  if (ZarnExprScanner_IsValidExpr(expr, len) != (measured && exprSize == len)) {
    abort();
  }
  if (ok && single && agreeing && done && !(measured && exprSize == len)) {
    abort();
  }

  // A search with rewind leaves the tokenizer where it was.
  if (len != 0) {
    ZarnExprTokenizer_Init(expr, len, &t);
    ZarnExprToken token;
    for (uint32_t i = 0; i < (data[0] & 7); i++) {
      if (ZarnExprTokenizer_GetNextToken(&t, &token) != TSK_OK) {
        return 0;
      }
    }
    uint32_t before = t.numTokens;
    uint32_t pos = t.pos;
    TSK_ReturnStatus st = ZarnExprTokenizer_FindNextToken(&t, true, data[size - 1] % 16, &token);
    if (st == TSK_OK && (t.numTokens != before || t.pos != pos)) {
      abort();
    }
  }
  return 0;
}
