// The text form of expressions: exact round trips both ways for every value
// type at its limits, nesting and operator, the refusals with the offset they
// name, size counting and the piecewise forms.
#include "kolm/policy/expr_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/runtime/runtime_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

TSK_ReturnStatus ToBin(const std::string& text, Bytes* out, ZarnExprConvError* err = nullptr) {
  uint32_t len = 0;
  TSK_ReturnStatus st = ZarnExprConv_TextToBin(text.data(), text.size(), nullptr, &len, err);
  if (st != TSK_BUFFER_TOO_SMALL) {
    return st;
  }
  out->assign(len, 0);
  uint32_t len2 = len;
  st = ZarnExprConv_TextToBin(text.data(), text.size(), out->data(), &len2, err);
  EXPECT_EQ(len2, len);
  return st;
}

std::string Nest(int levels, const std::string& open, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; i++) {
    s += open;
  }
  s += inner;
  s += std::string(levels, ')');
  return s;
}

const char* kUuidA = "{00112233-4455-6677-8899-aabbccddeeff}";
const char* kUuidB = "{ffffffff-ffff-ffff-ffff-ffffffffffff}";
const char* kUuidC = "{00000000-0000-0000-0000-000000000000}";

// Canonical texts: text -> binary -> text is the identity, and the binary
// read back from its own text is byte-identical.
TEST(ZarnExprText, RoundTrips) {
  const std::string uuids = std::string(kUuidA) + " " + kUuidB + " " + kUuidC;
  const std::string texts[] = {
      "0",
      "7",
      "4294967295",
      "0i",
      "-7i",
      "-2147483648i",
      "2147483647i",
      "0ul",
      "7ul",
      "18446744073709551615ul",
      "0l",
      "-7l",
      "-9223372036854775808l",
      "9223372036854775807l",
      "#0",
      "#7",
      "#4294967295",
      "pba:0",
      "pba:7",
      "pba:18446744073709551615",
      kUuidA,
      kUuidC,
      "[]",
      std::string("[") + kUuidA + "]",
      "[" + uuids + "]",
      "\"\"",
      "\"abc\"",
      "\"a\\\"b\\\\c\\nd\\te\"",
      "\"\\x01\\x1f\\x7f\\x80\\xff \\x0d~\"",
      "x\"\"",
      "x\"0a\"",
      "x\"0a1b2c3d4e5f60\"",
      "x\"0a1b2c3d4e5f6071\"",
      "x\"00ff00ff00ff00ff00\"",
      "ip4:0.0.0.0",
      "ip4:192.0.2.1",
      "ip4:255.255.255.255",
      "ip6:::",
      "ip6:::1",
      "ip6:2001:db8::1",
      "ip6:fe80::1:2:3:4",
      "ip6:::ffff:192.0.2.1",
      "ip6:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "()",
      "(())",
      "(() ())",
      "(1)",
      "(1 2)",
      "((7) 8)",
      "(1 (2 3) 4)",
      "(1 2 (3))",
      "((((1))) 2)",
      "(\"a\" x\"01\" " + std::string(kUuidA) + " [] ip4:10.0.0.1 -1l)",
      "@1(5)",
      "@2(1 2)",
      "@3(1 2)",
      "@4(1 2)",
      "@5(1 2)",
      "@6(1 2)",
      "@7(1 2)",
      "@8(1 2)",
      "@9(1 2)",
      "@10(1 2)",
      "@11(1 2)",
      "@12(1 2 3)",
      "@15(7)",
      "@3((1) 2)",
      "@3(1 (2))",
      "(@3(1 2) 5)",
      "(5 @3(1 2))",
      "@1(@1(5))",
      "@12(@2(1 2) \"x\" @15(()))",
      "((\"hostFailuresToTolerate\" 1) (\"proportionalCapacity\" (0 100)))",
      Nest(40, "(", "7"),
      Nest(40, "(", ""),
      Nest(40, "@1(", "7"),
      Nest(39, "(", "@3(1 2)"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Bytes bin;
    ASSERT_EQ(ToBin(text, &bin), TSK_OK);
    EXPECT_TRUE(ZarnExprScanner_IsValidExpr(bin.data(), static_cast<uint32_t>(bin.size())));
    std::string back;
    ASSERT_EQ(ZarnExprConv_BinToText(bin.data(), static_cast<uint32_t>(bin.size()), &back), TSK_OK);
    EXPECT_EQ(back, text);
    Bytes again;
    ASSERT_EQ(ToBin(back, &again), TSK_OK);
    EXPECT_EQ(again, bin);
  }
}

// What the builder writes, read back through the text.
TEST(ZarnExprText, BuilderOutputsRoundTripByteForByte) {
  ZARNUUID uuids[3];
  for (int i = 0; i < 3; i++) {
    KOLMUUIDGen(&uuids[i]);
  }
  uint8_t raw[9] = {0, 1, 0x7f, 0x80, 0xfe, 0xff, 9, 10, 11};
  uint8_t ip6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t ip4[4] = {127, 0, 0, 1};
  std::string chars;
  for (int c = 1; c < 256; c++) {
    chars.push_back(static_cast<char>(c));
  }
  ZarnExprBuilder b;
  auto build = [&](ZarnExprBuilder* b) {
    ZarnExprBuilder_OpenList(b);
    ZarnExprBuilder_OpenList(b);
    ZarnExprBuilder_AddUint64(b, ~0ull);
    ZarnExprBuilder_AddInt64(b, INT64_MIN);
    ZarnExprBuilder_AddUint32(b, 0);
    ZarnExprBuilder_AddInt32(b, INT32_MIN);
    ZarnExprBuilder_AddSymbol(b, ~0u);
    ZarnExprBuilder_CloseList(b);
    for (uint32_t n : {0u, 1u, 3u}) {
      ZarnExprBuilder_AddUUIDArray(b, uuids, n);
    }
    ZarnExprBuilder_AddUUID(b, &uuids[1]);
    for (uint32_t n : {0u, 1u, 7u, 8u, 9u}) {
      ZarnExprBuilder_AddUint8Array(b, raw, n);
    }
    ZarnExprBuilder_AddString(b, chars.data(), static_cast<uint32_t>(chars.size()));
    ZarnExprBuilder_AddString(b, "", 0);
    ZarnExprBuilder_AddIPv4Addr(b, ip4);
    ZarnExprBuilder_AddIPv6Addr(b, ip6);
    ZarnExprBuilder_AddKeshPba(b, 1ull << 63);
    ZarnExprBuilder_AddOperator(b, 12);
    ZarnExprBuilder_AddOperator(b, 9);
    ZarnExprBuilder_AddUint32(b, 1);
    ZarnExprBuilder_OpenList(b);
    ZarnExprBuilder_CloseList(b);
    ZarnExprBuilder_AddInt64(b, -1);
    ZarnExprBuilder_AddOperator(b, 1);
    ZarnExprBuilder_AddUint32(b, 2);
    ZarnExprBuilder_OpenList(b);
    ZarnExprBuilder_CloseList(b);
    ZarnExprBuilder_CloseList(b);
  };
  ZarnExprBuilder_Init(&b, nullptr, 0);
  build(&b);
  uint32_t size = 0;
  ASSERT_EQ(ZarnExprBuilder_Finalize(&b, &size), TSK_BUFFER_TOO_SMALL);
  Bytes bin(size);
  ZarnExprBuilder_Init(&b, bin.data(), size);
  build(&b);
  ASSERT_EQ(ZarnExprBuilder_Finalize(&b, &size), TSK_OK);
  std::string text;
  ASSERT_EQ(ZarnExprConv_BinToText(bin.data(), size, &text), TSK_OK);
  Bytes again;
  ASSERT_EQ(ToBin(text, &again), TSK_OK);
  EXPECT_EQ(again, bin);
  std::string text2;
  ASSERT_EQ(ZarnExprConv_BinToText(again.data(), size, &text2), TSK_OK);
  EXPECT_EQ(text2, text);
}

// Input that is not canonical still reads; it prints canonically.
TEST(ZarnExprText, LenientInputPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  7\n", "7"},
      {"(\t1\r\n2 )", "(1 2)"},
      {"( )", "()"},
      {"007", "7"},
      {"-0i", "0i"},
      {"((1)(2))", "((1) (2))"},
      {"@3( 1  2 )", "@3(1 2)"},
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", "{00112233-4455-6677-8899-aabbccddeeff}"},
      {"[ ]", "[]"},
      {"x\"0A1B\"", "x\"0a1b\""},
      {"\"\\x41\\x0a\\x09\"", "\"A\\n\\t\""},
      {"\"raw\nline\"", "\"raw\\nline\""},
      {"ip6:2001:0db8:0:0:0:0:0:1", "ip6:2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes bin;
    ASSERT_EQ(ToBin(c.in, &bin), TSK_OK);
    std::string text;
    ASSERT_EQ(ZarnExprConv_BinToText(bin.data(), static_cast<uint32_t>(bin.size()), &text), TSK_OK);
    EXPECT_EQ(text, c.out);
  }
}

TEST(ZarnExprText, BadTextNamesTheOffset) {
  struct Case {
    std::string text;
    TSK_ReturnStatus want;
    uint64_t offset;
  };
  const Case cases[] = {
      {"(1 2", TSK_BAD_PARAM, 4},
      {"((1)", TSK_BAD_PARAM, 4},
      {"\"a\\qb\"", TSK_BAD_PARAM, 2},
      {"@16(1)", TSK_BAD_PARAM, 0},
      {"(@16(", TSK_BAD_PARAM, 1},
      {"@13(1)", TSK_BAD_PARAM, 0},
      {"@0(1)", TSK_BAD_PARAM, 0},
      {"@999999(1)", TSK_BAD_PARAM, 1},
      {"@(1)", TSK_BAD_PARAM, 1},
      {"@3 (1 2)", TSK_BAD_PARAM, 2},
      {"@3(1)", TSK_BAD_PARAM, 4},
      {"@3(1 2 3)", TSK_BAD_PARAM, 7},
      {"@1(", TSK_BAD_PARAM, 3},
      {std::string(300, '('), TSK_LIMIT_EXCEEDED, 40},
      {Nest(41, "(", "7"), TSK_LIMIT_EXCEEDED, 40},
      {Nest(41, "@1(", "7"), TSK_LIMIT_EXCEEDED, 120},
      {"", TSK_BAD_PARAM, 0},
      {"   ", TSK_BAD_PARAM, 3},
      {"7 8", TSK_BAD_PARAM, 2},
      {"(1))", TSK_BAD_PARAM, 3},
      {")", TSK_BAD_PARAM, 0},
      {"-7", TSK_BAD_PARAM, 0},
      {"-7ul", TSK_BAD_PARAM, 0},
      {"4294967296", TSK_BAD_PARAM, 0},
      {"2147483648i", TSK_BAD_PARAM, 0},
      {"-2147483649i", TSK_BAD_PARAM, 0},
      {"9223372036854775808l", TSK_BAD_PARAM, 0},
      {"18446744073709551616ul", TSK_BAD_PARAM, 0},
      {"7x", TSK_BAD_PARAM, 1},
      {"7u", TSK_BAD_PARAM, 1},
      {"(1\"a\")", TSK_BAD_PARAM, 2},
      {"#", TSK_BAD_PARAM, 1},
      {"#-1", TSK_BAD_PARAM, 1},
      {"pba:", TSK_BAD_PARAM, 4},
      {"pb:1", TSK_BAD_PARAM, 0},
      {"\"abc", TSK_BAD_PARAM, 4},
      {"\"a\\", TSK_BAD_PARAM, 2},
      {"\"a\\x0\"", TSK_BAD_PARAM, 2},
      {"\"a\\x00\"", TSK_BAD_PARAM, 2},
      {std::string("\"a\0b\"", 5), TSK_BAD_PARAM, 2},
      {"x\"0\"", TSK_BAD_PARAM, 3},
      {"x\"zz\"", TSK_BAD_PARAM, 2},
      {"x\"0a", TSK_BAD_PARAM, 4},
      {"x", TSK_BAD_PARAM, 0},
      {"{0011}", TSK_BAD_PARAM, 0},
      {"{00112233-4455-6677-8899-aabbccddeefg}", TSK_BAD_PARAM, 35},
      {"{00112233+4455-6677-8899-aabbccddeeff}", TSK_BAD_PARAM, 9},
      {"{00112233-4455-6677-8899-aabbccddeeff)", TSK_BAD_PARAM, 37},
      {"[{00112233-4455-6677-8899-aabbccddeeff}", TSK_BAD_PARAM, 39},
      {"[1]", TSK_BAD_PARAM, 1},
      {"ip4:1.2.3", TSK_BAD_PARAM, 4},
      {"ip4:256.0.0.1", TSK_BAD_PARAM, 4},
      {"ip6:1:::2", TSK_BAD_PARAM, 4},
      {"ip5:1", TSK_BAD_PARAM, 0},
      {"?", TSK_BAD_PARAM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    ZarnExprConvError err;
    Bytes bin;
    uint32_t len = 4096;
    bin.resize(len);
    EXPECT_EQ(ZarnExprConv_TextToBin(c.text.data(), c.text.size(), bin.data(), &len, &err), c.want);
    EXPECT_EQ(err.offset, c.offset) << err.message;
    EXPECT_NE(err.message[0], 0);
    EXPECT_TRUE(LogCapture::Contains("at offset " + std::to_string(c.offset)));
    // Counting alone refuses the same text the same way.
    len = 0;
    EXPECT_EQ(ZarnExprConv_TextToBin(c.text.data(), c.text.size(), nullptr, &len, &err), c.want);
    EXPECT_EQ(err.offset, c.offset);
  }
}

TEST(ZarnExprText, BufferTooSmallGivesTheSize) {
  const std::string text = "((\"hostFailuresToTolerate\" 1) (\"stripeWidth\" 2))";
  uint32_t len = 0;
  ASSERT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), nullptr, &len), TSK_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 8u + 32 + 8 + 24 + 8);
  Bytes buf(len - 8);
  uint32_t small = len - 8;
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), buf.data(), &small),
            TSK_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, len);
  buf.resize(len + 16);
  uint32_t big = len + 16;
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), buf.data(), &big), TSK_OK);
  EXPECT_EQ(big, len);
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), buf.data(), nullptr), TSK_BAD_PARAM);
}

TEST(ZarnExprText, BinaryTheTextCannotHoldIsRefused) {
  auto entry = [](uint8_t kind, uint8_t type, uint16_t count, uint32_t field) {
    Bytes e = {kind, type, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0, 0,
               0,    0};
    memcpy(e.data() + 4, &field, 4);
    return e;
  };
  struct Case {
    const char* name;
    Bytes expr;
  };
  Bytes twoValues = entry(13, 3, 1, 1);
  Bytes second = entry(13, 3, 1, 2);
  twoValues.insert(twoValues.end(), second.begin(), second.end());
  Bytes opCount = entry(3, 3, 3, 1);
  for (int i = 0; i < 2; i++) {
    opCount.insert(opCount.end(), second.begin(), second.end());
  }
  Bytes nulInside = entry(13, 7, 1, 4);
  nulInside.insert(nulInside.end(), {'a', 0, 'b', 0, 0, 0, 0, 0});
  const Case cases[] = {
      {"two top-level values", twoValues},
      {"an operator with a count other than its arity", opCount},
      {"a NUL inside a string", nulInside},
      {"a string without its NUL", Bytes{13, 7, 1, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0}},
      {"a short buffer", Bytes{13, 3, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::unique_ptr<uint8_t[]> heap(new uint8_t[c.expr.size()]);
    memcpy(heap.get(), c.expr.data(), c.expr.size());
    std::string text;
    EXPECT_EQ(ZarnExprConv_BinToText(heap.get(), static_cast<uint32_t>(c.expr.size()), &text),
              TSK_BAD_PARAM);
  }
  std::string text;
  EXPECT_EQ(ZarnExprConv_BinToText(nullptr, 8, &text), TSK_BAD_PARAM);
}

struct Pieces {
  std::vector<std::string> in;
  size_t next = 0;
  char scratch[ZARN_EXPR_CONV_PIECE_SIZE];
  std::vector<std::string> out;
  int failWriteAt = -1;
};

TSK_ReturnStatus ReadPiece(void* ctx, const char** piece, uint32_t* len) {
  auto* p = static_cast<Pieces*>(ctx);
  if (p->next == p->in.size()) {
    *len = 0;
    return TSK_OK;
  }
  const std::string& s = p->in[p->next++];
  *piece = s.data();
  *len = static_cast<uint32_t>(s.size());
  return TSK_OK;
}

TSK_ReturnStatus FailRead(void*, const char**, uint32_t*) { return TSK_READ_ERROR; }

char* GetScratch(void* ctx) { return static_cast<Pieces*>(ctx)->scratch; }

TSK_ReturnStatus WritePiece(void* ctx, const char* bytes, uint32_t len) {
  auto* p = static_cast<Pieces*>(ctx);
  if (static_cast<int>(p->out.size()) == p->failWriteAt) {
    return TSK_IO_ERROR;
  }
  EXPECT_EQ(bytes, p->scratch);
  p->out.emplace_back(bytes, len);
  return TSK_OK;
}

TEST(ZarnExprText, PiecewiseForms) {
  // A text of about 5000 bytes, read in pieces of 3 bytes.
  std::string text = "(\"" + std::string(4000, 'a') + "\" x\"" + std::string(1000, 'b') + "\")";
  Pieces p;
  for (size_t i = 0; i < text.size(); i += 3) {
    p.in.push_back(text.substr(i, 3));
  }
  uint32_t len = 0;
  ASSERT_EQ(ZarnExprConv_TextToBinCB(ReadPiece, &p, nullptr, &len), TSK_BUFFER_TOO_SMALL);
  Bytes bin(len);
  p.next = 0;
  ASSERT_EQ(ZarnExprConv_TextToBinCB(ReadPiece, &p, bin.data(), &len), TSK_OK);
  ASSERT_EQ(len, bin.size());
  EXPECT_EQ(ZarnExprConv_TextToBinCB(FailRead, &p, bin.data(), &len), TSK_READ_ERROR);

  ASSERT_EQ(ZarnExprConv_BinToTextCB(bin.data(), len, 1, GetScratch, WritePiece, 0, &p), TSK_OK);
  std::string joined;
  for (const std::string& piece : p.out) {
    EXPECT_LE(piece.size(), ZARN_EXPR_CONV_PIECE_SIZE);
    joined += piece;
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(p.out.size(),
            (text.size() + ZARN_EXPR_CONV_PIECE_SIZE - 1) / ZARN_EXPR_CONV_PIECE_SIZE);

  p.out.clear();
  p.failWriteAt = 1;
  EXPECT_EQ(ZarnExprConv_BinToTextCB(bin.data(), len, 1, GetScratch, WritePiece, 0, &p),
            TSK_IO_ERROR);
  EXPECT_EQ(ZarnExprConv_BinToTextCB(bin.data(), len, 2, GetScratch, WritePiece, 0, &p),
            TSK_BAD_PARAM);
  EXPECT_EQ(ZarnExprConv_BinToTextCB(bin.data(), len, 1, GetScratch, WritePiece, 1, &p),
            TSK_BAD_PARAM);
  EXPECT_EQ(ZarnExprConv_BinToTextCB(
                bin.data(), len, 1, [](void*) -> char* { return nullptr; }, WritePiece, 0, &p),
            TSK_NO_MEMORY);
}

TEST(ZarnExprText, PrintTokenNeedsRoom) {
  Bytes bin;
  ASSERT_EQ(ToBin("\"abcdef\"", &bin), TSK_OK);
  ZarnExprTokenizer t;
  ZarnExprTokenizer_Init(bin.data(), static_cast<uint32_t>(bin.size()), &t);
  ZarnExprToken token;
  ASSERT_EQ(ZarnExprTokenizer_GetNextToken(&t, &token), TSK_OK);
  char out[16];
  EXPECT_EQ(ZarnExprConv_PrintToken(out, 7, TokenUnknown, &token), nullptr);
  EXPECT_EQ(ZarnExprConv_PrintToken(out, 8, TokenValue, &token), nullptr);
  char* end = ZarnExprConv_PrintToken(out, 9, TokenValue, &token);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(std::string(out, end), " \"abcdef\"");
  end = ZarnExprConv_PrintToken(out, 8, TokenUnknown, &token);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(std::string(out, end), "\"abcdef\"");
}

TEST(ZarnExprText, TokenizerErrorsAreLoggedWithTheirContext) {
  // (1 2 "ab without its NUL
  Bytes bin;
  ASSERT_EQ(ToBin("(1 2 \"ab\")", &bin), TSK_OK);
  bin[16 + 8 + 2] = 'c';
  LogCapture log;
  std::string text;
  EXPECT_EQ(ZarnExprConv_BinToText(bin.data(), static_cast<uint32_t>(bin.size()), &text),
            TSK_BAD_PARAM);
  EXPECT_TRUE(LogCapture::Contains(
      "Parse error at token 4. Expected Token type: TokenValue. Message: String not NUL "
      "terminated. Expression up to error: (1 2"));
}

}  // namespace
