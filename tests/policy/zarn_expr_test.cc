// Binary expressions: the builder's bytes and failures, the tokenizer's token
// streams and checks, and the scanner's sizes, getters and format reads. Bad
// input is copied into heap buffers of its exact length, so that the
// AddressSanitizer build catches any read past the end.
#include "kolm/policy/zarn_expr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/runtime/runtime_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using BuildFn = std::function<void(ZarnExprBuilder*)>;

// One entry header and its payload (zero-padded to 8) in wire order.
Bytes Entry(uint8_t kind, uint8_t type, uint16_t count, uint32_t field, Bytes payload = {}) {
  // The count and the field are split into bytes, low byte first, whatever the host's byte order.
  // Entry(13, 3, 1, 7) gives 0d 03 01 00 07 00 00 00, which is what the builder must write for the
  // u32 7.
  Bytes e = {kind,
             type,
             static_cast<uint8_t>(count),
             static_cast<uint8_t>(count >> 8),
             static_cast<uint8_t>(field),
             static_cast<uint8_t>(field >> 8),
             static_cast<uint8_t>(field >> 16),
             static_cast<uint8_t>(field >> 24)};
  // Appended a byte at a time: g++ 12 warns wrongly on a range insert here.
  for (uint8_t b : payload) {
    e.push_back(b);
  }
  // The size is rounded up to a multiple of 8 and the gap filled with zeros. A 3-byte payload
  // makes 8 + 3 = 11 bytes, and (11 + 7) / 8 * 8 = 16; an entry without payload stays at 8. The
  // field is not adjusted, so a test can give one that disagrees with the payload.
  e.resize((e.size() + 7) / 8 * 8, 0);
  return e;
}

// Joins the parts without padding of its own. Parts made by Entry are multiples of 8 long, so the
// next one starts aligned; a raw part such as Bytes(3, 0) leaves an odd tail, which the bad-input
// cases use.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Copies the value as it lies in memory, so the bytes come out low byte first on a little-endian
// host only. The expected bytes of the 64-bit cases depend on that.
Bytes Le64(uint64_t v) {
  Bytes b(8);
  memcpy(b.data(), &v, 8);
  return b;
}

// Fills the UUID with 16 consecutive byte values: Uuid(1) holds 01 to 10 hex. Two different seeds
// differ already in the first byte, so a mixed-up element in an array shows in a comparison. The
// memcpy relies on ZARNUUID having room for 16 bytes.
ZARNUUID Uuid(uint8_t seed) {
  ZARNUUID u;
  uint8_t bytes[16];
  for (int i = 0; i < 16; i++) {
    bytes[i] = static_cast<uint8_t>(seed + i);
  }
  memcpy(&u, bytes, 16);
  return u;
}

Bytes UuidBytes(uint8_t seed) {
  ZARNUUID u = Uuid(seed);
  Bytes b(16);
  memcpy(b.data(), &u, 16);
  return b;
}

// An exact-length heap copy, so ASan sees a read past the end.
struct HeapCopy {
  // An empty input still gets a one-byte allocation, so data is not null while size stays 0. The
  // copy is skipped in that case because an empty vector may return a null data pointer, which
  // memcpy must not be given.
  explicit HeapCopy(const Bytes& b) : size(static_cast<uint32_t>(b.size())) {
    data.reset(new uint8_t[b.empty() ? 1 : b.size()]);
    if (!b.empty()) {
      memcpy(data.get(), b.data(), b.size());
    }
  }
  std::unique_ptr<uint8_t[]> data;
  uint32_t size;
};

// Two passes: counting without a buffer, then into a buffer of that size.
TSK_ReturnStatus BuildTwoPass(const BuildFn& fn, Bytes* out) {
  ZarnExprBuilder b;
  // With no buffer the builder only adds up sizes. The callback runs once here and once more
  // below, so it has to make the same calls both times and must not use up anything it captured.
  ZarnExprBuilder_Init(&b, nullptr, 0);
  fn(&b);
  uint32_t size = 0;
  TSK_ReturnStatus st = ZarnExprBuilder_Finalize(&b, &size);
  // For the counting pass TSK_BUFFER_TOO_SMALL is the good outcome: the expression is complete and
  // its size is known. Another status is handed back at once, with *out untouched.
  if (st != TSK_BUFFER_TOO_SMALL) {
    return st;
  }
  // The buffer starts out as 0xee instead of zero, so a padding byte that the builder fails to
  // write shows up when the result is compared with the expected bytes.
  out->assign(size, 0xee);
  ZarnExprBuilder_Init(&b, out->data(), size);
  fn(&b);
  uint32_t size2 = 0;
  st = ZarnExprBuilder_Finalize(&b, &size2);
  // Counting and writing must agree on the size. If they differed, a caller that allocates by the
  // first pass would get a buffer that does not fit the second.
  EXPECT_EQ(size, size2);
  return st;
}

// Wraps the value 7 in the given number of lists. The value shares the entry of the innermost
// list, so the result takes 8 bytes a level: 3 levels give two entries that announce a nested list
// and one that holds the 7, 24 bytes in all.
void Nested(ZarnExprBuilder* b, int levels) {
  for (int i = 0; i < levels; i++) {
    ZarnExprBuilder_OpenList(b);
  }
  ZarnExprBuilder_AddUint32(b, 7);
  for (int i = 0; i < levels; i++) {
    ZarnExprBuilder_CloseList(b);
  }
}

// ---------------------------------------------------------------------------
// Builder.

TEST(ZarnExprBuilder, GoldenBytes) {
  // The lambdas below capture these locals by reference, and each one runs several times in the
  // loop, so the locals must live until the end of the test and keep their values.
  ZARNUUID u1 = Uuid(1), u2 = Uuid(0x40);
  ZARNUUID arr[3] = {Uuid(1), Uuid(0x20), Uuid(0x40)};
  uint8_t ip4[4] = {192, 0, 2, 1};
  uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t raw[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* name;
    BuildFn build;
    Bytes want;
  };
  // In the expected bytes kind 13 is a plain value, 14 a list, and an operator's id is its own
  // kind. A list or operator has no separate header: its entry carries the element count together
  // with the first element. Operator 3 over 1, 2 is therefore Entry(3, 3, 2, 1), which holds count
  // 2 and the operand 1, followed by a plain entry for the 2.
  const Case cases[] = {
      {"u32 7", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddUint32(b, 7); },
       {0x0d, 0x03, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00}},
      {"string abc", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddString(b, "abc", 3); },
       {0x0d, 0x07, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0, 0, 0, 0, 0}},
      {"empty string", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddString(b, "", 0); },
       Entry(13, 7, 1, 1, {0})},
      {"operator 3 over 1, 2",
       [](ZarnExprBuilder* b) {
         // An operator has no closing call. The builder knows how many operands each id takes and
         // ends the operator after the last one, here after two, so Finalize finds nothing open.
         ZarnExprBuilder_AddOperator(b, 3);
         ZarnExprBuilder_AddUint32(b, 1);
         ZarnExprBuilder_AddUint32(b, 2);
       },
       Cat({Entry(3, 3, 2, 1), Entry(13, 3, 1, 2)})},
      {"((7) 8)",
       [](ZarnExprBuilder* b) {
         // The outer list's first element is itself a list and cannot share the outer entry. That
         // entry gets type 10 instead, and its field holds the nested element's size in bytes: 8,
         // the single entry of (7). The count 2 covers (7) and 8.
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUint32(b, 7);
         ZarnExprBuilder_CloseList(b);
         ZarnExprBuilder_AddUint32(b, 8);
         ZarnExprBuilder_CloseList(b);
       },
       Cat({Entry(14, 10, 2, 8), Entry(14, 3, 1, 7), Entry(13, 3, 1, 8)})},
      {"()",
       [](ZarnExprBuilder* b) {
         // A list without elements has no first value to carry, so its entry takes type 11 with
         // count 0 and field 0. It still occupies 8 bytes.
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_CloseList(b);
       },
       Entry(14, 11, 0, 0)},
      {"(() 5)",
       [](ZarnExprBuilder* b) {
         // An empty list in first place is announced in the same way as a filled one: type 10 with
         // field 8, then the entry of the empty list itself.
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_CloseList(b);
         ZarnExprBuilder_AddUint32(b, 5);
         ZarnExprBuilder_CloseList(b);
       },
       Cat({Entry(14, 10, 2, 8), Entry(14, 11, 0, 0), Entry(13, 3, 1, 5)})},
      {"(1 (2 3) 4): a middle element is written in place",
       [](ZarnExprBuilder* b) {
         // Only a first element needs the type-10 marker. The inner list comes second, so its
         // entry, count 2 with the 2 folded in, simply stands where a plain value would. The outer
         // count is 3, not 4, because the inner list is one element.
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUint32(b, 1);
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUint32(b, 2);
         ZarnExprBuilder_AddUint32(b, 3);
         ZarnExprBuilder_CloseList(b);
         ZarnExprBuilder_AddUint32(b, 4);
         ZarnExprBuilder_CloseList(b);
       },
       Cat({Entry(14, 3, 3, 1), Entry(14, 3, 2, 2), Entry(13, 3, 1, 3), Entry(13, 3, 1, 4)})},
      {"@1(@12(1 2 3)): a nested first operand",
       [](ZarnExprBuilder* b) {
         // The marker's field covers the whole nested operand. Operator 12 and its folded 1 take 8
         // bytes and the values 2 and 3 take 8 each, which gives 24. The third value completes
         // operator 12 and with it the single operand of operator 1.
         ZarnExprBuilder_AddOperator(b, 1);
         ZarnExprBuilder_AddOperator(b, 12);
         ZarnExprBuilder_AddUint32(b, 1);
         ZarnExprBuilder_AddUint32(b, 2);
         ZarnExprBuilder_AddUint32(b, 3);
       },
       Cat({Entry(1, 10, 1, 24), Entry(12, 3, 3, 1), Entry(13, 3, 1, 2), Entry(13, 3, 1, 3)})},
      {"@15(-7i)", [](ZarnExprBuilder* b) {
         // A signed 32-bit value is stored by its bit pattern: -7 becomes 0xfffffff9. Type 4 in
         // place of 3 is what marks it as signed.
         ZarnExprBuilder_AddOperator(b, 15);
         ZarnExprBuilder_AddInt32(b, -7);
       },
       Entry(15, 4, 1, 0xfffffff9)},
      {"u64", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddUint64(b, 0x0102030405060708ull); },
       Entry(13, 1, 1, 0, Le64(0x0102030405060708ull))},
      {"i64", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddInt64(b, -2); },
       Entry(13, 2, 1, 0, Le64(static_cast<uint64_t>(-2)))},
      {"symbol", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddSymbol(b, 0xabcdef01); },
       Entry(13, 5, 1, 0xabcdef01)},
      {"uuid", [&](ZarnExprBuilder* b) { ZarnExprBuilder_AddUUID(b, &u1); },
       Entry(13, 6, 1, 0, UuidBytes(1))},
      {"uuid array of 3", [&](ZarnExprBuilder* b) { ZarnExprBuilder_AddUUIDArray(b, arr, 3); },
       Entry(13, 9, 1, 48, Cat({UuidBytes(1), UuidBytes(0x20), UuidBytes(0x40)}))},
      {"uuid array of 0", [&](ZarnExprBuilder* b) { ZarnExprBuilder_AddUUIDArray(b, arr, 0); },
       Entry(13, 9, 1, 0)},
      {"bytes of 9", [&](ZarnExprBuilder* b) { ZarnExprBuilder_AddUint8Array(b, raw, 9); },
       Entry(13, 8, 1, 9, Bytes(raw, raw + 9))},
      {"bytes of 8", [&](ZarnExprBuilder* b) { ZarnExprBuilder_AddUint8Array(b, raw, 8); },
       Entry(13, 8, 1, 8, Bytes(raw, raw + 8))},
      {"ip4", [&](ZarnExprBuilder* b) { ZarnExprBuilder_AddIPv4Addr(b, ip4); },
       Entry(13, 12, 1, 0x010200c0)},
      {"ip6", [&](ZarnExprBuilder* b) { ZarnExprBuilder_AddIPv6Addr(b, ip6); },
       Entry(13, 13, 1, 0, Bytes(ip6, ip6 + 16))},
      {"kesh pba", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddKeshPba(b, 77); },
       Entry(13, 14, 1, 0, Le64(77))},
      {"(uuid uuid) folds the first uuid",
       [&](ZarnExprBuilder* b) {
         // A first element with a payload folds as well. The list's entry takes the UUID's type 6
         // with count 2, and the 16 payload bytes follow it directly; the second UUID has an entry
         // of kind 13.
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUUID(b, &u1);
         ZarnExprBuilder_AddUUID(b, &u2);
         ZarnExprBuilder_CloseList(b);
       },
       Cat({Entry(14, 6, 2, 0, UuidBytes(1)), Entry(13, 6, 1, 0, UuidBytes(0x40))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got;
    ASSERT_EQ(BuildTwoPass(c.build, &got), TSK_OK);
    EXPECT_EQ(got, c.want);
    // One byte short still counts the full size.
    if (c.want.size() > 8) {
      // With a buffer one byte too short the builder must go on counting, so that the reported
      // size is enough for a retry. For the string abc the buffer has 15 bytes and the size must
      // still come back as 16.
      Bytes small(c.want.size() - 1);
      ZarnExprBuilder b;
      ZarnExprBuilder_Init(&b, small.data(), static_cast<uint32_t>(small.size()));
      c.build(&b);
      uint32_t size = 0;
      EXPECT_EQ(ZarnExprBuilder_Finalize(&b, &size), TSK_BUFFER_TOO_SMALL);
      EXPECT_EQ(size, c.want.size());
    }
    uint32_t size = 0;
    // The bytes go back through both readers: the scanner must measure the same length and the
    // tokenizer must accept them. A change to the builder's layout therefore fails here unless the
    // readers change with it.
    EXPECT_EQ(ZarnExprScanner_GetExprSize(got.data(), static_cast<uint32_t>(got.size()), &size),
              TSK_OK);
    EXPECT_EQ(size, got.size());
    EXPECT_TRUE(ZarnExprTokenizer_IsValidExpression(got.data(), static_cast<uint32_t>(got.size())));
  }
}

TEST(ZarnExprBuilder, Failures) {
  struct Case {
    const char* name;
    BuildFn build;
    TSK_ReturnStatus want;
  };
  const Case cases[] = {
      {"a second top-level value",
       [](ZarnExprBuilder* b) {
         // The first value completes the expression, since nothing is open around it. An
         // expression is a single value, list or operator, so another value at the top level is
         // refused.
         ZarnExprBuilder_AddUint32(b, 1);
         ZarnExprBuilder_AddUint32(b, 2);
       },
       TSK_INCOMPLETE},
      {"a second top-level list",
       [](ZarnExprBuilder* b) {
         ZarnExprBuilder_AddUint32(b, 1);
         ZarnExprBuilder_OpenList(b);
       },
       TSK_INCOMPLETE},
      {"an operand too many goes to the top level",
       [](ZarnExprBuilder* b) {
         // Operator 1 takes one operand, so the value 1 already ends it. The 2 is then not a
         // surplus operand but a second top-level value, and it fails with the same status as one.
         ZarnExprBuilder_AddOperator(b, 1);
         ZarnExprBuilder_AddUint32(b, 1);
         ZarnExprBuilder_AddUint32(b, 2);
       },
       TSK_INCOMPLETE},
      {"Finalize with a list open",
       [](ZarnExprBuilder* b) {
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUint32(b, 1);
       },
       TSK_INCOMPLETE},
      {"Finalize with an operator open",
       [](ZarnExprBuilder* b) {
         // Operator 2 takes two operands. With one given it is still open when Finalize is called,
         // which counts as incomplete just like an open list.
         ZarnExprBuilder_AddOperator(b, 2);
         ZarnExprBuilder_AddUint32(b, 1);
       },
       TSK_INCOMPLETE},
      {"Finalize on nothing", [](ZarnExprBuilder*) {}, TSK_INCOMPLETE},
      {"41 levels", [](ZarnExprBuilder* b) { Nested(b, 41); }, TSK_LIMIT_EXCEEDED},
      {"41 operator levels",
       [](ZarnExprBuilder* b) {
         // Open operators use up the same nesting levels as lists. Operator 1 takes a single
         // operand, so each call makes the next operator its operand and goes one level deeper, up
         // to the 41st, which is refused.
         for (int i = 0; i < 41; i++) {
           ZarnExprBuilder_AddOperator(b, 1);
         }
         ZarnExprBuilder_AddUint32(b, 1);
       },
       TSK_LIMIT_EXCEEDED},
      {"CloseList right after an operator",
       [](ZarnExprBuilder* b) {
         // The innermost open item is the operator, still waiting for its operands. CloseList
         // looks at that item only and does not reach past it to the list outside.
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddOperator(b, 2);
         ZarnExprBuilder_CloseList(b);
       },
       TSK_LIST_NOT_OPEN},
      {"CloseList at the top level", [](ZarnExprBuilder* b) { ZarnExprBuilder_CloseList(b); },
       TSK_LIST_NOT_OPEN},
      {"operator 13", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddOperator(b, 13); },
       TSK_UNKNOWN_OPERATOR},
      {"operator 14", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddOperator(b, 14); },
       TSK_UNKNOWN_OPERATOR},
      {"operator 0", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddOperator(b, 0); },
       TSK_UNKNOWN_OPERATOR},
      {"operator 16", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddOperator(b, 16); },
       TSK_UNKNOWN_OPERATOR},
      // Entries and expressions past 2^32 - 8 bytes; only counted, so the
      // payload pointers are never read.
      {"a string of 2^32 - 8 bytes",
       [](ZarnExprBuilder* b) { ZarnExprBuilder_AddString(b, "", 0xfffffff8u); }, TSK_BAD_PARAM},
      {"a string of 2^32 - 1 bytes (its u32 field would wrap)",
       [](ZarnExprBuilder* b) { ZarnExprBuilder_AddString(b, "", 0xffffffffu); }, TSK_BAD_PARAM},
      {"bytes of 2^32 - 15",
       [](ZarnExprBuilder* b) { ZarnExprBuilder_AddUint8Array(b, nullptr, 0xfffffff1u); },
       TSK_BAD_PARAM},
      {"2^28 UUIDs", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddUUIDArray(b, nullptr, 1u << 28); },
       TSK_BAD_PARAM},
      {"two halves of 2^31 bytes",
       [](ZarnExprBuilder* b) {
         // Each array alone is allowed: 8 + 0x7ffffff8 = 2^31 bytes, the first of them in the
         // list's own entry. Together they make 2^32, over the limit of 2^32 - 8 and a total that
         // would wrap to 0 in 32 bits.
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUint8Array(b, nullptr, 0x7ffffff8u);
         ZarnExprBuilder_AddUint8Array(b, nullptr, 0x7ffffff8u);
         ZarnExprBuilder_CloseList(b);
       },
       TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool withBuffer : {false, true}) {
      Bytes buf(64, 0);
      ZarnExprBuilder b;
      // Without a buffer, and for the 41-level cases with 64 bytes too, the output does not fit
      // either. The specific status must win over TSK_BUFFER_TOO_SMALL, or the counting pass would
      // hide the failure from the caller.
      ZarnExprBuilder_Init(&b, withBuffer ? buf.data() : nullptr, withBuffer ? 64 : 0);
      c.build(&b);
      // An arbitrary start value, which shows that a failed Finalize leaves the caller's size
      // alone.
      uint32_t size = 12345;
      EXPECT_EQ(ZarnExprBuilder_Finalize(&b, &size), c.want);
      EXPECT_EQ(size, 12345u);
      // Sticky: later calls change nothing.
      Bytes before = buf;
      uint32_t written = b.written;
      // The first failure decides what all later calls return. This also holds where Finalize was
      // the call that failed: after an early Finalize on an open list, the list can no longer be
      // closed and finished. Only a new Init makes the builder usable again.
      EXPECT_EQ(ZarnExprBuilder_AddUint32(&b, 9), c.want);
      EXPECT_EQ(ZarnExprBuilder_OpenList(&b), c.want);
      EXPECT_EQ(ZarnExprBuilder_CloseList(&b), c.want);
      EXPECT_EQ(ZarnExprBuilder_AddOperator(&b, 2), c.want);
      EXPECT_EQ(b.written, written);
      // Neither the byte count nor the buffer may move after a failure, so the refused calls have
      // no effect that a caller could see.
      EXPECT_EQ(buf, before);
    }
  }
}

TEST(ZarnExprBuilder, LargestEntryIsCountedAndNothingWrittenPastIt) {
  // Exactly 2^32 - 8 bytes of entry is still a size; counted only.
  ZarnExprBuilder b;
  ZarnExprBuilder_Init(&b, nullptr, 0);
  // The entry needs 8 + 0xfffffff0 = 0xfffffff8 bytes, which is a multiple of 8 already. One byte
  // more would be padded up to 2^32 and no longer fit a 32-bit size; the case of 2^32 - 15 bytes
  // above checks that side. The null payload is allowed because nothing is copied while counting.
  EXPECT_EQ(ZarnExprBuilder_AddUint8Array(&b, nullptr, 0xfffffff0u), TSK_BUFFER_TOO_SMALL);
  uint32_t size = 0;
  EXPECT_EQ(ZarnExprBuilder_Finalize(&b, &size), TSK_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 0xfffffff8u);

  // With a buffer: the refused entry writes nothing after the first one.
  Bytes buf(64, 0);
  ZarnExprBuilder_Init(&b, buf.data(), 64);
  ZarnExprBuilder_OpenList(&b);
  // The value folds into the list's entry, so the list and its first element together take 8
  // bytes.
  ZarnExprBuilder_AddUint32(&b, 5);
  // The length given is far larger than the one-character string behind it. The builder has to
  // refuse by the length alone, before it reads from the pointer.
  EXPECT_EQ(ZarnExprBuilder_AddString(&b, "x", 0xfffffff8u), TSK_BAD_PARAM);
  EXPECT_EQ(b.written, 8u);
  // The refused string must not have raised the list's element count either: the entry still says
  // 1.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), Entry(14, 3, 1, 5));
  EXPECT_EQ(Bytes(buf.begin() + 8, buf.end()), Bytes(56, 0));
}

TEST(ZarnExprBuilder, FortyLevelsFit) {
  // 40 is the deepest nesting allowed and 39 lies just below it; the failure cases above cover 41.
  // A change of the limit in the builder has to be matched in the tokenizer, which must accept
  // what was built.
  for (int levels : {39, 40}) {
    Bytes got;
    ASSERT_EQ(BuildTwoPass([&](ZarnExprBuilder* b) { Nested(b, levels); }, &got), TSK_OK);
    EXPECT_EQ(got.size(), 8u * levels);
    EXPECT_TRUE(ZarnExprTokenizer_IsValidExpression(got.data(), static_cast<uint32_t>(got.size())));
    EXPECT_TRUE(ZarnExprScanner_IsValidExpr(got.data(), static_cast<uint32_t>(got.size())));
  }
}

// ---------------------------------------------------------------------------
// Tokenizer.

std::vector<uint32_t> TokenTypes(const Bytes& expr, TSK_ReturnStatus* st) {
  // Only the token types leave this function. The tokens themselves may point into the copy, which
  // is freed on return.
  HeapCopy copy(expr);
  ZarnExprTokenizer t;
  ZarnExprTokenizer_Init(copy.data.get(), copy.size, &t);
  std::vector<uint32_t> types;
  // The cap ends the loop if the tokenizer neither fails nor reaches the end. The longest sequence
  // expected here has 82 tokens, well below 1000.
  for (int i = 0; i < 1000; i++) {
    ZarnExprToken token;
    *st = ZarnExprTokenizer_GetNextToken(&t, &token);
    // On a failure the types read so far are returned and the status is left in *st, so a caller
    // must look at both. The failing token itself adds no type.
    if (*st != TSK_OK) {
      break;
    }
    types.push_back(token.type);
    if (token.type == TokenEof) {
      break;
    }
  }
  return types;
}

TEST(ZarnExprTokenizer, TokenSequences) {
  constexpr uint32_t B = TokenListBegin, E = TokenListEnd, O = TokenOperator, V = TokenValue,
                     F = TokenEof;
  struct Case {
    const char* name;
    BuildFn build;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"a value", [](ZarnExprBuilder* b) { ZarnExprBuilder_AddUint32(b, 7); }, {V, F}},
      {"an operator over two values",
       [](ZarnExprBuilder* b) {
         // The tokenizer presents an operator as a list whose first token is the operator. The
         // stream contains a begin and an end although the builder was never told to open or close
         // anything; the end follows the last operand.
         ZarnExprBuilder_AddOperator(b, 3);
         ZarnExprBuilder_AddUint32(b, 1);
         ZarnExprBuilder_AddUint32(b, 2);
       },
       {B, O, V, V, E, F}},
      {"((7) 8)",
       [](ZarnExprBuilder* b) {
         // The type-10 entry gives only the outer begin. The second begin comes from the nested
         // list's own entry, so the marker adds no token of its own.
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUint32(b, 7);
         ZarnExprBuilder_CloseList(b);
         ZarnExprBuilder_AddUint32(b, 8);
         ZarnExprBuilder_CloseList(b);
       },
       {B, B, V, E, V, E, F}},
      {"()",
       [](ZarnExprBuilder* b) {
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_CloseList(b);
       },
       {B, E, F}},
      {"(1 (2 (3)) ())",
       [](ZarnExprBuilder* b) {
         // After the 3 two lists end at the same place, so two end tokens follow each other
         // without another entry being read. The empty list at the end still gives a begin and an
         // end, and only then does the outer list close.
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUint32(b, 1);
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUint32(b, 2);
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_AddUint32(b, 3);
         ZarnExprBuilder_CloseList(b);
         ZarnExprBuilder_CloseList(b);
         ZarnExprBuilder_OpenList(b);
         ZarnExprBuilder_CloseList(b);
         ZarnExprBuilder_CloseList(b);
       },
       {B, V, B, V, B, V, E, E, B, E, E, F}},
      {"@1(@2(1 2))",
       [](ZarnExprBuilder* b) {
         ZarnExprBuilder_AddOperator(b, 1);
         ZarnExprBuilder_AddOperator(b, 2);
         ZarnExprBuilder_AddUint32(b, 1);
         ZarnExprBuilder_AddUint32(b, 2);
       },
       {B, O, B, O, V, V, E, E, F}},
      {"40 levels", [](ZarnExprBuilder* b) { Nested(b, 40); },
       [=] {
         // Built in a lambda that is called on the spot: 40 begins, the value, 40 ends and the end
         // of the expression, 82 tokens.
         std::vector<uint32_t> v(40, B);
         v.push_back(V);
         v.insert(v.end(), 40, E);
         v.push_back(F);
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expr;
    ASSERT_EQ(BuildTwoPass(c.build, &expr), TSK_OK);
    TSK_ReturnStatus st;
    EXPECT_EQ(TokenTypes(expr, &st), c.want);
    EXPECT_EQ(st, TSK_OK);
  }
}

TEST(ZarnExprTokenizer, ValueTokens) {
  ZARNUUID u = Uuid(3);
  ZARNUUID arr[2] = {Uuid(1), Uuid(2)};
  uint8_t ip4[4] = {10, 1, 2, 3};
  uint8_t ip6[16] = {0xfe, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  uint8_t raw[3] = {7, 8, 9};
  struct Case {
    BuildFn build;
    uint32_t type;
    uint32_t length;
    uint64_t value;  // or the payload offset's first 8 bytes
  };
  // The token's length depends on the type. A string counts its NUL, so hello gives 6; an array
  // gives its bytes, 32 for two UUIDs. A single UUID reports 0, whereas an IPv6 address reports
  // 16, so code that needs a UUID's size cannot take it from the token.
  const Case cases[] = {
      {[](ZarnExprBuilder* b) { ZarnExprBuilder_AddUint64(b, ~0ull); }, 1, 8, ~0ull},
      {[](ZarnExprBuilder* b) { ZarnExprBuilder_AddInt64(b, -5); }, 2, 8,
       static_cast<uint64_t>(-5)},
      {[](ZarnExprBuilder* b) { ZarnExprBuilder_AddUint32(b, 0xffffffff); }, 3, 4, 0xffffffff},
      {[](ZarnExprBuilder* b) { ZarnExprBuilder_AddInt32(b, -1); }, 4, 4, 0xffffffff},
      {[](ZarnExprBuilder* b) { ZarnExprBuilder_AddSymbol(b, 42); }, 5, 4, 42},
      {[&](ZarnExprBuilder* b) { ZarnExprBuilder_AddIPv4Addr(b, ip4); }, 12, 4, 0x0302010a},
      {[&](ZarnExprBuilder* b) { ZarnExprBuilder_AddUUID(b, &u); }, 6, 0, 0},
      {[](ZarnExprBuilder* b) { ZarnExprBuilder_AddString(b, "hello", 5); }, 7, 6, 0},
      {[&](ZarnExprBuilder* b) { ZarnExprBuilder_AddUint8Array(b, raw, 3); }, 8, 3, 0},
      {[&](ZarnExprBuilder* b) { ZarnExprBuilder_AddUUIDArray(b, arr, 2); }, 9, 32, 0},
      {[&](ZarnExprBuilder* b) { ZarnExprBuilder_AddIPv6Addr(b, ip6); }, 13, 16, 0},
      {[](ZarnExprBuilder* b) { ZarnExprBuilder_AddKeshPba(b, 99); }, 14, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes expr;
    ASSERT_EQ(BuildTwoPass(c.build, &expr), TSK_OK);
    ZarnExprTokenizer t;
    ZarnExprTokenizer_Init(expr.data(), static_cast<uint32_t>(expr.size()), &t);
    ZarnExprToken token;
    ASSERT_EQ(ZarnExprTokenizer_GetNextToken(&t, &token), TSK_OK);
    EXPECT_EQ(token.type, TokenValue);
    EXPECT_EQ(token.valueType, c.type);
    EXPECT_EQ(token.length, c.length);
    EXPECT_EQ(token.entry, expr.data());
    // Types 1 to 5 and 12 are delivered by value. The whole 64 bits are compared, so the upper
    // half must be zero for a 32-bit value: an i32 of -1 reads as 0xffffffff without sign
    // extension.
    if (c.type <= 5 || c.type == 12) {
      EXPECT_EQ(token.value.u64, c.value);
    } else {
      // The other types are delivered as a pointer to the payload, 8 bytes after the entry's
      // start. It points into the expression and not to a copy, so the expression has to outlive
      // the token.
      EXPECT_EQ(token.value.ptr, expr.data() + 8);
    }
    ASSERT_EQ(ZarnExprTokenizer_GetNextToken(&t, &token), TSK_OK);
    EXPECT_EQ(token.type, TokenEof);
    // The end token belongs to no entry and must not keep the pointer of the value before it. It
    // does count as a token, which makes two for a single value.
    EXPECT_EQ(token.entry, nullptr);
    EXPECT_EQ(t.numTokens, 2u);
  }
  // An operator's token carries its id, a value token the i32 it holds.
  Bytes expr;
  ASSERT_EQ(BuildTwoPass(
                [](ZarnExprBuilder* b) {
                  ZarnExprBuilder_AddOperator(b, 12);
                  ZarnExprBuilder_AddInt32(b, -9);
                  ZarnExprBuilder_AddUint32(b, 1);
                  ZarnExprBuilder_AddUint32(b, 2);
                },
                &expr),
            TSK_OK);
  ZarnExprTokenizer t;
  ZarnExprTokenizer_Init(expr.data(), static_cast<uint32_t>(expr.size()), &t);
  ZarnExprToken token;
  ASSERT_EQ(ZarnExprTokenizer_GetNextToken(&t, &token), TSK_OK);
  EXPECT_EQ(token.type, TokenListBegin);
  uint32_t left = 0;
  // The length is the number of elements still to be read in the innermost open list. It is 3
  // after the begin token, the operator token does not use one up, and it is 2 after the first
  // operand.
  EXPECT_EQ(ZarnExprTokenizer_GetCurListLen(&t, &left), TSK_OK);
  EXPECT_EQ(left, 3u);
  ASSERT_EQ(ZarnExprTokenizer_GetNextToken(&t, &token), TSK_OK);
  EXPECT_EQ(token.type, TokenOperator);
  EXPECT_EQ(token.opId, 12u);
  // An operator's entry also holds the type of its first operand. That type must not show up in
  // the operator token; it belongs to the value token that comes next from the same entry.
  EXPECT_EQ(token.valueType, 0u);
  ASSERT_EQ(ZarnExprTokenizer_GetNextToken(&t, &token), TSK_OK);
  EXPECT_EQ(token.value.i32, -9);
  EXPECT_EQ(ZarnExprTokenizer_GetCurListLen(&t, &left), TSK_OK);
  EXPECT_EQ(left, 2u);
}

TEST(ZarnExprTokenizer, CurListLenWithNothingOpen) {
  Bytes expr = Entry(13, 3, 1, 7);
  ZarnExprTokenizer t;
  ZarnExprTokenizer_Init(expr.data(), 8, &t);
  uint32_t left = 77;
  // No token has been read and the expression is a bare value, so there is no open list whose rest
  // could be counted. The call fails instead of reporting 0.
  EXPECT_EQ(ZarnExprTokenizer_GetCurListLen(&t, &left), TSK_BAD_PARAM);
}

TEST(ZarnExprTokenizer, LegacyIpv6EntryIsReadWithAWarning) {
  LogCapture log;
  Bytes payload(16, 0xab);
  // The builder writes an IPv6 entry with field 0. An entry that states its size as 16 is accepted
  // as an exception; field 8 is refused below, and so is a UUID that states 16.
  Bytes expr = Entry(13, 13, 1, 16, payload);
  TSK_ReturnStatus st;
  EXPECT_EQ(TokenTypes(expr, &st), (std::vector<uint32_t>{TokenValue, TokenEof}));
  EXPECT_EQ(st, TSK_OK);
  EXPECT_TRUE(LogCapture::Contains("Handling legacy IPv6 entry"));
}

TEST(ZarnExprTokenizer, ZeroLengthExpression) {
  LogCapture log;
  uint8_t byte = 0;
  EXPECT_FALSE(ZarnExprTokenizer_IsValidExpression(nullptr, 8));
  // A null pointer with a length and a valid pointer with length 0 are both refused. The log is
  // looked at once after both calls, so the check does not tell which of them wrote the message.
  EXPECT_FALSE(ZarnExprTokenizer_IsValidExpression(&byte, 0));
  EXPECT_TRUE(LogCapture::Contains("Zero length expression."));
}

TEST(ZarnExprTokenizer, FindNextTokenWithAndWithoutRewind) {
  Bytes expr;
  ASSERT_EQ(BuildTwoPass(
                [](ZarnExprBuilder* b) {
                  ZarnExprBuilder_OpenList(b);
                  ZarnExprBuilder_AddUint32(b, 1);
                  ZarnExprBuilder_AddString(b, "name", 4);
                  ZarnExprBuilder_AddUint64(b, 3);
                  ZarnExprBuilder_CloseList(b);
                },
                &expr),
            TSK_OK);
  ZarnExprTokenizer t;
  ZarnExprTokenizer_Init(expr.data(), static_cast<uint32_t>(expr.size()), &t);
  ZarnExprToken token;
  // Reading the begin token first puts the tokenizer inside the list. This is the position that
  // the search with rewind has to restore.
  ASSERT_EQ(ZarnExprTokenizer_GetNextToken(&t, &token), TSK_OK);  // ListBegin
  // With rewind the search moves the position back but keeps the token it found. The caller gets
  // the string while the tokenizer still stands before the first value, and numTokens is 1 again.
  ASSERT_EQ(ZarnExprTokenizer_FindNextToken(&t, true, ZARN_EXPR_TYPE_STRING, &token), TSK_OK);
  EXPECT_EQ(token.valueType, ZARN_EXPR_TYPE_STRING);
  EXPECT_STREQ(reinterpret_cast<const char*>(token.value.ptr), "name");
  // Rewound: the next token is the first value again.
  EXPECT_EQ(t.numTokens, 1u);
  ASSERT_EQ(ZarnExprTokenizer_GetNextToken(&t, &token), TSK_OK);
  EXPECT_EQ(token.valueType, ZARN_EXPR_TYPE_UINT32);
  // Without rewind the search goes on from there; a type not present ends at Eof.
  ASSERT_EQ(ZarnExprTokenizer_FindNextToken(&t, false, ZARN_EXPR_TYPE_UINT64, &token), TSK_OK);
  EXPECT_EQ(token.value.u64, 3u);
  // A type that does not occur is not an error: the call returns TSK_OK with an end token. A
  // caller has to check token.type before it uses the value.
  ASSERT_EQ(ZarnExprTokenizer_FindNextToken(&t, false, ZARN_EXPR_TYPE_UUID, &token), TSK_OK);
  EXPECT_EQ(token.type, TokenEof);
}

TEST(ZarnExprTokenizer, LogErrorReport) {
  // A list of twelve values whose last string has no NUL.
  Bytes expr = Entry(14, 3, 12, 0);
  // The value 0 is folded into the list's entry, these ten follow, and the string below is the
  // twelfth element, which matches the count of 12.
  for (uint32_t i = 1; i < 11; i++) {
    expr = Cat({expr, Entry(13, 3, 1, i)});
  }
  // The field says 3 bytes, so the string ends after the c. The zeros that pad the payload lie
  // outside the stated length and do not count as its NUL.
  expr = Cat({expr, Entry(13, 7, 1, 3, {'a', 'b', 'c'})});
  HeapCopy copy(expr);
  ZarnExprTokenizer t;
  auto runToFailure = [&] {
    ZarnExprTokenizer_Init(copy.data.get(), copy.size, &t);
    ZarnExprToken token;
    TSK_ReturnStatus st;
    // The loop has no body because only the final status matters.
    while ((st = ZarnExprTokenizer_GetNextToken(&t, &token)) == TSK_OK) {
    }
    EXPECT_EQ(st, TSK_BAD_PARAM);
    // One begin token and the eleven values 0 to 10 are read well; the failing string is counted
    // too, which makes it token 13.
    EXPECT_EQ(t.numTokens, 13u);
  };
  runToFailure();
  char text[512];
  // The first argument after the tokenizer is the token type that was expected, and it appears by
  // name in the report. The text is compared in full, so a change in wording or spacing fails
  // here.
  ASSERT_EQ(
      ZarnExprTokenizer_LogError(&t, TokenValue, "String not NUL terminated.", text, sizeof text),
      TSK_OK);
  // The ten tokens before the failing one: the values 1 to 10.
  EXPECT_STREQ(text,
               "Parse error at token 13. Expected Token type: TokenValue. Message: String not "
               "NUL terminated. Expression up to error: ... 1 2 3 4 5 6 7 8 9 10");
  // The tokenizer is set up and run into the failure once more, so the second report does not
  // depend on what the first one did to its state.
  runToFailure();
  // Expected type 0 leaves that part of the report out, and a null message becomes empty text.
  // That is why the string below has two spaces after the word Message and its colon.
  ASSERT_EQ(ZarnExprTokenizer_LogError(&t, 0, nullptr, text, sizeof text), TSK_OK);
  EXPECT_EQ(std::string(text).find("Parse error at token 13. Message:  Expression up to error: "),
            0u);
  // A buffer of 20 bytes cannot hold the report, and the call fails instead of returning part of
  // it as a success.
  EXPECT_EQ(ZarnExprTokenizer_LogError(&t, TokenValue, "message", text, 20), TSK_BAD_PARAM);
}

// ---------------------------------------------------------------------------
// Bad input: the tokenizer's status and message, the scanner's verdict.

TEST(ZarnExprReaders, BadInput) {
  // The builder refuses 41 levels, so this expression is put together by hand. Each of the 40
  // outer entries gives the number of bytes behind it: the first says 8 * 40 = 320, for 39 more
  // markers and the innermost list, and the last says 8.
  Bytes fortyOne;
  for (int i = 0; i < 40; i++) {
    fortyOne = Cat({fortyOne, Entry(14, 10, 1, 8 * (40 - i))});
  }
  fortyOne = Cat({fortyOne, Entry(14, 3, 1, 7)});
  struct Case {
    const char* name;
    Bytes expr;
    TSK_ReturnStatus tokenizer;
    const char* message;  // null: none is reported
    bool scannerValid;
  };
  // The tokenizer refuses all of these; scannerValid marks the ones the scanner lets pass. The
  // scanner measures sizes and accepts, for example, a fixed-size value with a stated size, a
  // 20-byte UUID array or 41 levels, so its yes does not mean that the tokenizer can read the
  // expression.
  const Case cases[] = {
      {"1 byte", Bytes(1, 13), TSK_BAD_PARAM, nullptr, false},
      {"2 bytes", Bytes(2, 13), TSK_BAD_PARAM, nullptr, false},
      {"3 bytes", Bytes(3, 13), TSK_BAD_PARAM, nullptr, false},
      {"4 bytes", Bytes(4, 13), TSK_BAD_PARAM, nullptr, false},
      {"5 bytes", Bytes(5, 13), TSK_BAD_PARAM, nullptr, false},
      {"6 bytes", Bytes(6, 13), TSK_BAD_PARAM, nullptr, false},
      {"7 bytes", Bytes(7, 13), TSK_BAD_PARAM, nullptr, false},
      {"kind 0", Entry(0, 3, 1, 7), TSK_BAD_PARAM, "Invalid token type", false},
      {"kind 16", Entry(16, 3, 1, 7), TSK_BAD_PARAM, "Invalid token type", false},
      {"kind 255", Entry(255, 3, 1, 7), TSK_BAD_PARAM, "Invalid token type", false},
      {"type 0", Entry(13, 0, 1, 0), TSK_BAD_PARAM, "Invalid token type", false},
      {"type 15", Entry(13, 15, 1, 0), TSK_BAD_PARAM, "Invalid token type", false},
      {"type 0 in a list", Entry(14, 0, 1, 0), TSK_BAD_PARAM, "Invalid token type", false},
      {"type 10 where a value is due", Cat({Entry(13, 10, 1, 8), Entry(13, 3, 1, 1)}),
       TSK_BAD_PARAM, "Invalid token type", true},
      {"type 11 where a value is due", Entry(13, 11, 1, 0), TSK_BAD_PARAM, "Invalid token type",
       true},
      {"type 1 with field 8", Entry(13, 1, 1, 8, Le64(1)), TSK_BAD_PARAM,
       "Size specified for fixed-size entry.", true},
      {"type 14 with field 8", Entry(13, 14, 1, 8, Le64(1)), TSK_BAD_PARAM,
       "Size specified for fixed-size entry.", true},
      {"a UUID with field 16", Entry(13, 6, 1, 16, UuidBytes(0)), TSK_BAD_PARAM,
       "Size specified for fixed-size entry.", true},
      {"IPv6 with field 8", Entry(13, 13, 1, 8, Bytes(16, 1)), TSK_BAD_PARAM,
       "Size specified for fixed-size entry.", true},
      {"a u64 without its payload", Entry(13, 1, 1, 0), TSK_BAD_PARAM,
       "Value extends past expression buffer.", false},
      {"a UUID cut short", Cat({Entry(13, 6, 1, 0), Bytes(8, 1)}), TSK_BAD_PARAM,
       "Value extends past expression buffer.", false},
      {"a string past the end", Entry(13, 7, 1, 9, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}),
       TSK_BAD_PARAM, "Value extends past expression buffer.", false},
      {"a string not NUL-ended", Entry(13, 7, 1, 3, {'a', 'b', 'c'}), TSK_BAD_PARAM,
       "String not NUL terminated.", false},
      {"an empty string", Entry(13, 7, 1, 0), TSK_BAD_PARAM, "String not NUL terminated.", false},
      {"a 20-byte UUID array", Entry(13, 9, 1, 20, Bytes(20, 5)), TSK_BAD_PARAM,
       "UUID array size not a multiple of single UUID size.", true},
      {"a count above the elements", Cat({Entry(14, 3, 3, 1), Entry(13, 3, 1, 2)}), TSK_BAD_PARAM,
       "Unterminated nesting expression(s)", false},
      {"a type-10 field past the end", Cat({Entry(14, 10, 1, 16), Entry(14, 3, 1, 1)}),
       TSK_BAD_PARAM, "Value extends past expression buffer.", false},
      {"a type-10 marker with nothing after it", Entry(14, 10, 1, 0), TSK_BAD_PARAM,
       "Unterminated nesting expression(s)", false},
      {"an entry past the end", Bytes{13, 8, 1, 0, 4, 0, 0, 0, 1, 2, 3, 4}, TSK_BAD_PARAM,
       "Token extends pasts end of ZarnExpression", false},
      {"41 levels", fortyOne, TSK_LIMIT_EXCEEDED, "Max. expression nesting depth exceeded", true},
      {"trailing bytes", Cat({Entry(13, 3, 1, 1), Bytes(3, 0)}), TSK_BAD_PARAM, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeapCopy copy(c.expr);
    LogCapture log;
    ZarnExprTokenizer t;
    ZarnExprTokenizer_Init(copy.data.get(), copy.size, &t);
    // Set after Init, so that Init cannot clear it again. Most cases check the message as well as
    // the status, because TSK_BAD_PARAM stands for many different faults.
    t.reportErrors = 1;
    TSK_ReturnStatus st;
    for (int i = 0; i < 200; i++) {
      ZarnExprToken token;
      st = ZarnExprTokenizer_GetNextToken(&t, &token);
      if (st != TSK_OK || token.type == TokenEof) {
        break;
      }
    }
    EXPECT_EQ(st, c.tokenizer);
    if (c.message != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(c.message));
    } else {
      // Input shorter than one entry header, or with a partial entry after a complete expression,
      // fails with the status alone. The log is looked at before the calls below read the same
      // bytes, so only this walk can have written to it.
      EXPECT_TRUE(LogCapture::Lines().empty());
    }
    EXPECT_FALSE(ZarnExprTokenizer_IsValidExpression(copy.data.get(), copy.size));
    EXPECT_EQ(ZarnExprScanner_IsValidExpr(copy.data.get(), copy.size), c.scannerValid);
    uint32_t size = 0;
    // Whether a size can be given differs from case to case and is not checked here. When there is
    // one, it must stay within the bytes that were handed in.
    if (ZarnExprScanner_GetExprSize(copy.data.get(), copy.size, &size) == TSK_OK) {
      EXPECT_LE(size, copy.size);
    }
  }
}

TEST(ZarnExprScanner, TrailingEntryIsNotOneExpression) {
  Bytes expr = Cat({Entry(13, 3, 1, 1), Entry(13, 3, 1, 2)});
  uint32_t size = 0;
  // The scanner stops after the first complete expression and reports 8 of the 16 bytes as a
  // success. IsValidExpr is stricter: the expression has to fill the whole length, so the second
  // entry makes it fail.
  EXPECT_EQ(ZarnExprScanner_GetExprSize(expr.data(), 16, &size), TSK_OK);
  EXPECT_EQ(size, 8u);
  EXPECT_FALSE(ZarnExprScanner_IsValidExpr(expr.data(), 16));
  // Length 0 means something different to the two functions. IsValidExpr refuses it, while
  // GetExprSize below takes it as an unknown length and reads on without a limit.
  EXPECT_FALSE(ZarnExprScanner_IsValidExpr(expr.data(), 0));
  EXPECT_FALSE(ZarnExprScanner_IsValidExpr(nullptr, 8));
  // Unknown length: the expression's own size.
  EXPECT_EQ(ZarnExprScanner_GetExprSize(expr.data(), 0, &size), TSK_OK);
  EXPECT_EQ(size, 8u);
}

// ---------------------------------------------------------------------------
// Scanner getters.

TEST(ZarnExprScanner, BasicSizes) {
  struct Case {
    Bytes entry;
    uint64_t want;
  };
  // Fixed-size types ignore the field: 16 bytes for an 8-byte payload, 24 for a 16-byte one. Types
  // 7 to 10 add the field, rounded up to 8, so 9 becomes 16 and the entry 24. The remaining types
  // here, unknown ones included, count as a bare header of 8. The largest field rounds up to 2^32,
  // which is why sizes are 64-bit.
  const Case cases[] = {
      {Entry(13, 1, 1, 0), 16},
      {Entry(13, 2, 1, 0), 16},
      {Entry(13, 14, 1, 0), 16},
      {Entry(13, 6, 1, 0), 24},
      {Entry(13, 13, 1, 0), 24},
      {Entry(13, 7, 1, 9), 24},
      {Entry(13, 8, 1, 8), 16},
      {Entry(13, 9, 1, 48), 56},
      {Entry(14, 10, 2, 24), 32},
      {Entry(13, 3, 1, 0xffff), 8},
      {Entry(13, 0, 1, 99), 8},
      {Entry(13, 200, 1, 99), 8},
      {Entry(13, 8, 1, 0xffffffff), 8 + 0x100000000ull},
  };
  for (const Case& c : cases) {
    uint64_t size = 0;
    // The entries consist of the header alone, even where a payload is announced. The size has to
    // come from the header, without a look at what follows.
    EXPECT_EQ(ZarnExprScanner_GetBasicSize(c.entry.data(), &size), TSK_OK);
    EXPECT_EQ(size, c.want) << "type " << int{c.entry[1]};
  }
}

TEST(ZarnExprScanner, SingleValueGetters) {
  Bytes u32 = Entry(13, 3, 1, 0x11223344);
  Bytes ip4 = Entry(13, 12, 1, 0x0100007f);
  Bytes i64 = Entry(13, 2, 1, 0, Le64(0x8000000000000001ull));
  Bytes pba = Entry(13, 14, 1, 0, Le64(5));
  Bytes str = Entry(13, 7, 1, 3, {'h', 'i', 0});
  Bytes arr = Entry(13, 9, 1, 32, Cat({UuidBytes(1), UuidBytes(2)}));
  struct Case {
    const char* name;
    std::function<TSK_ReturnStatus()> call;
    TSK_ReturnStatus want;
  };
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  const uint32_t* p32 = nullptr;
  const uint64_t* p64 = nullptr;
  const uint8_t* p8 = nullptr;
  uint32_t count = 0;
  // Two different refusals are told apart. A requested type that the getter does not serve gives
  // TSK_BAD_PARAM; an entry of the wrong type gives TSK_NOT_FOUND. The integer getters accept any
  // type of their width, so an i64 can be read as type 1, while GetUint8Ptr wants the exact type:
  // a string is not found when asked for as bytes.
  const Case cases[] = {
      {"u32 as 3", [&] { return ZarnExprScanner_GetInt32Value(u32.data(), 3, &v32); }, TSK_OK},
      {"ip4 as 5", [&] { return ZarnExprScanner_GetInt32Value(ip4.data(), 5, &v32); }, TSK_OK},
      {"u32 asked as 12", [&] { return ZarnExprScanner_GetInt32Value(u32.data(), 12, &v32); },
       TSK_BAD_PARAM},
      {"i64 as a u32", [&] { return ZarnExprScanner_GetInt32Value(i64.data(), 4, &v32); },
       TSK_NOT_FOUND},
      {"u32 ptr", [&] { return ZarnExprScanner_GetInt32Ptr(u32.data(), 4, &p32); }, TSK_OK},
      {"i64 as a u32 ptr", [&] { return ZarnExprScanner_GetInt32Ptr(i64.data(), 3, &p32); },
       TSK_NOT_FOUND},
      {"i64 as 1", [&] { return ZarnExprScanner_GetInt64Value(i64.data(), 1, &v64); }, TSK_OK},
      {"i64 asked as 3", [&] { return ZarnExprScanner_GetInt64Value(i64.data(), 3, &v64); },
       TSK_BAD_PARAM},
      {"pba as a u64", [&] { return ZarnExprScanner_GetInt64Value(pba.data(), 2, &v64); },
       TSK_NOT_FOUND},
      {"i64 ptr", [&] { return ZarnExprScanner_GetInt64Ptr(i64.data(), 2, &p64); }, TSK_OK},
      {"u32 as a u64 ptr", [&] { return ZarnExprScanner_GetInt64Ptr(u32.data(), 2, &p64); },
       TSK_NOT_FOUND},
      {"pba", [&] { return ZarnExprScanner_GetKeshPbaValue(pba.data(), 14, &v64); }, TSK_OK},
      {"pba asked as 1", [&] { return ZarnExprScanner_GetKeshPbaValue(pba.data(), 1, &v64); },
       TSK_BAD_PARAM},
      {"i64 as a pba", [&] { return ZarnExprScanner_GetKeshPbaValue(i64.data(), 14, &v64); },
       TSK_NOT_FOUND},
      {"string", [&] { return ZarnExprScanner_GetUint8Ptr(str.data(), 7, &count, &p8); }, TSK_OK},
      {"uuid array", [&] { return ZarnExprScanner_GetUint8Ptr(arr.data(), 9, &count, &p8); },
       TSK_OK},
      {"uuid array asked as 3",
       [&] { return ZarnExprScanner_GetUint8Ptr(arr.data(), 3, &count, &p8); }, TSK_BAD_PARAM},
      {"u32 asked as a string",
       [&] { return ZarnExprScanner_GetUint8Ptr(u32.data(), 7, &count, &p8); }, TSK_NOT_FOUND},
      {"string asked as bytes",
       [&] { return ZarnExprScanner_GetUint8Ptr(str.data(), 8, &count, &p8); }, TSK_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address 1 is only a marker and is never read through. It tells a pointer that a getter
    // set to null from one that the case did not touch, and both are accepted after a mismatch.
    p32 = reinterpret_cast<const uint32_t*>(1);
    p64 = reinterpret_cast<const uint64_t*>(1);
    p8 = reinterpret_cast<const uint8_t*>(1);
    EXPECT_EQ(c.call(), c.want);
    if (c.want == TSK_NOT_FOUND) {
      // The pointer forms leave no pointer behind.
      EXPECT_TRUE(p32 == nullptr || p32 == reinterpret_cast<const uint32_t*>(1));
      EXPECT_TRUE(p64 == nullptr || p64 == reinterpret_cast<const uint64_t*>(1));
      EXPECT_TRUE(p8 == nullptr || p8 == reinterpret_cast<const uint8_t*>(1));
    }
  }
  // The values themselves.
  ASSERT_EQ(ZarnExprScanner_GetInt32Value(ip4.data(), 3, &v32), TSK_OK);
  EXPECT_EQ(v32, 0x0100007fu);
  ASSERT_EQ(ZarnExprScanner_GetInt32Ptr(u32.data(), 3, &p32), TSK_OK);
  // A 32-bit value lies in the entry's own field, at offset 4. A 64-bit value lies in the payload,
  // at offset 8, as the check further down shows.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(p32), u32.data() + 4);
  ASSERT_EQ(ZarnExprScanner_GetInt64Value(i64.data(), 2, &v64), TSK_OK);
  EXPECT_EQ(v64, 0x8000000000000001ull);
  ASSERT_EQ(ZarnExprScanner_GetInt64Ptr(i64.data(), 1, &p64), TSK_OK);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(p64), i64.data() + 8);
  ASSERT_EQ(ZarnExprScanner_GetKeshPbaValue(pba.data(), 14, &v64), TSK_OK);
  EXPECT_EQ(v64, 5u);
  ASSERT_EQ(ZarnExprScanner_GetUint8Ptr(str.data(), 7, &count, &p8), TSK_OK);
  // For a string the count is its bytes with the NUL, 3 for hi. For a UUID array it is the number
  // of UUIDs, 2 here, and not the 32 bytes that the entry states.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(p8, str.data() + 8);
  ASSERT_EQ(ZarnExprScanner_GetUint8Ptr(arr.data(), 9, &count, &p8), TSK_OK);
  EXPECT_EQ(count, 2u);
  // A type mismatch gives no pointer and no count from an unrelated field.
  count = 99;
  EXPECT_EQ(ZarnExprScanner_GetUint8Ptr(u32.data(), 8, &count, &p8), TSK_NOT_FOUND);
  EXPECT_EQ(p8, nullptr);
  // The entry's field holds 0x11223344, the value itself. Taken as a length it would send the
  // caller far past the entry, so a mismatch must give 0 and overwrite the earlier 99.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ZarnExprScanner_GetInt64Ptr(u32.data(), 1, &p64), TSK_NOT_FOUND);
  EXPECT_EQ(p64, nullptr);
}

TEST(ZarnExprScanner, ElementAccessIsNotOffered) {
  Bytes e = Entry(14, 3, 1, 1);
  uint32_t n = 5;
  const uint8_t* p = nullptr;
  EXPECT_EQ(ZarnExprScanner_NumElems(e.data(), &n), TSK_NOT_SUPPORTED);
  EXPECT_EQ(ZarnExprScanner_ElemAt(e.data(), 0, &p), TSK_NOT_SUPPORTED);
  EXPECT_EQ(ZarnExprScanner_ElemAtAsType(e.data(), 0, 3, &p), TSK_NOT_SUPPORTED);
  // The refused call leaves the count as it was, so a caller that ignores the status gets no
  // number from the entry.
  EXPECT_EQ(n, 5u);
}

// ---------------------------------------------------------------------------
// Scanner format reads.

TEST(ZarnExprScanner, GetArgsUuidsAndArray) {
  ZARNUUID a = Uuid(1), b = Uuid(0x21);
  ZARNUUID arr[3] = {Uuid(0x31), Uuid(0x41), Uuid(0x51)};
  Bytes expr;
  ASSERT_EQ(BuildTwoPass(
                [&](ZarnExprBuilder* bl) {
                  ZarnExprBuilder_OpenList(bl);
                  ZarnExprBuilder_AddUUID(bl, &a);
                  ZarnExprBuilder_AddUUID(bl, &b);
                  ZarnExprBuilder_AddUUIDArray(bl, arr, 3);
                  ZarnExprBuilder_CloseList(bl);
                },
                &expr),
            TSK_OK);
  for (bool bounded : {false, true}) {
    ZARNUUID ga, gb;
    uint32_t n = 0;
    const ZARNUUID* list = nullptr;
    // Reading starts at the list's own entry, because the first element is folded into it. No step
    // into the list is needed: from offset 0 each conversion reads one element and moves on to the
    // next.
    uint32_t off = 0;
    TSK_ReturnStatus st =
        bounded ? ZarnExprScanner_GetArgsBounded(expr.data(), static_cast<uint32_t>(expr.size()),
                                                 &off, "%u%u%U", &ga, &gb, &n, &list)
                : ZarnExprScanner_GetArgs(expr.data(), &off, "%u%u%U", &ga, &gb, &n, &list);
    ASSERT_EQ(st, TSK_OK);
    // The offset ends behind the last element read: 8 + 16 for each UUID and 8 + 48 for the array,
    // 104 bytes, the whole expression.
    EXPECT_EQ(off, 24u + 24u + 56u);
    EXPECT_EQ(ga, a);
    EXPECT_EQ(gb, b);
    EXPECT_EQ(n, 3u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[2], arr[2]);
  }
}

TEST(ZarnExprScanner, GetArgsEmptyList) {
  HeapCopy copy(Entry(14, 11, 0, 0));
  for (bool bounded : {false, true}) {
    // The count and the pointer start with other values, so the test sees that an empty list
    // really stores 0 and null instead of leaving them alone.
    uint32_t n = 9, off = 0;
    const uint8_t* first = copy.data.get();
    ASSERT_EQ(bounded ? ZarnExprScanner_GetArgsBounded(copy.data.get(), 8, &off, "%E", &n, &first)
                      : ZarnExprScanner_GetArgs(copy.data.get(), &off, "%E", &n, &first),
              TSK_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(off, 8u);
  }
}

TEST(ZarnExprScanner, GetArgsConversions) {
  uint8_t ip6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes expr;
  ASSERT_EQ(BuildTwoPass(
                [&](ZarnExprBuilder* b) {
                  ZarnExprBuilder_OpenList(b);
                  // The offsets noted here follow from the entry sizes: 8 for a 32-bit value, 16
                  // for a 64-bit one, 24 for an IPv6 address. The string takes 8 + 4 bytes, padded
                  // to 16, so the byte array after it starts at 160. An element added in the
                  // middle shifts all offsets behind it.
                  ZarnExprBuilder_AddUint32(b, 1);         // 0   %b
                  ZarnExprBuilder_AddInt32(b, -2);         // 8   %d
                  ZarnExprBuilder_AddSymbol(b, 3);         // 16  %B
                  ZarnExprBuilder_AddUint32(b, 4);         // 24  %D
                  ZarnExprBuilder_AddUint32(b, 5);         // 32  %a4
                  ZarnExprBuilder_AddUint32(b, 6);         // 40  %A4
                  ZarnExprBuilder_AddUint64(b, 7);         // 48  %l
                  ZarnExprBuilder_AddInt64(b, -8);         // 64  %L
                  ZarnExprBuilder_AddKeshPba(b, 9);        // 80  %P
                  ZarnExprBuilder_AddIPv6Addr(b, ip6);     // 96  %a6
                  ZarnExprBuilder_AddIPv6Addr(b, ip6);     // 120 %A6
                  ZarnExprBuilder_AddString(b, "str", 3);  // 144 %s
                  uint8_t raw[2] = {0xaa, 0xbb};
                  ZarnExprBuilder_AddUint8Array(b, raw, 2);  // 160 %p
                  ZarnExprBuilder_OpenList(b);               // 176 %E (2 elements)
                  ZarnExprBuilder_AddUint32(b, 10);
                  ZarnExprBuilder_AddUint32(b, 11);
                  ZarnExprBuilder_CloseList(b);
                  ZarnExprBuilder_OpenList(b);  // 192 %E (())
                  ZarnExprBuilder_CloseList(b);
                  ZarnExprBuilder_AddOperator(b, 3);  // 200 %o2
                  ZarnExprBuilder_AddUint32(b, 12);
                  ZarnExprBuilder_AddUint64(b, 13);
                  ZarnExprBuilder_CloseList(b);
                },
                &expr),
            TSK_OK);
  // For b, d, l, a4 and a6 the lower-case letter stores a copy of the value and the upper-case one
  // a pointer into the expression. The pointers are valid only as long as expr is.
  uint32_t vb = 0, vd = 0, va4 = 0;
  const uint32_t *pB = nullptr, *pD = nullptr, *pA4 = nullptr;
  uint64_t vl = 0, vP = 0;
  const uint64_t* pL = nullptr;
  uint8_t va6[16] = {};
  const uint8_t* pA6 = nullptr;
  uint32_t slen = 0, plen = 0, e1 = 0, e2 = 9, op = 0;
  const char* s = nullptr;
  const uint8_t *p = nullptr, *first1 = nullptr, *first2 = expr.data(), *o1 = nullptr,
                *o2 = nullptr;
  uint8_t t1 = 0, t2 = 0;
  uint32_t off = 0;
  // Blanks, tabs, line breaks, commas and dashes between conversions are skipped. The arguments
  // are variadic and must follow the format in number, order and type: %s, %p and %E take two
  // each, and %o2 takes the operator's id and then a type and a pointer for each operand.
  ASSERT_EQ(ZarnExprScanner_GetArgsBounded(expr.data(), static_cast<uint32_t>(expr.size()), &off,
                                           "%b %d\t%B\n%D, %a4 -- %A4 %l%L%P%a6%A6%s%p%E%E%o2", &vb,
                                           &vd, &pB, &pD, &va4, &pA4, &vl, &pL, &vP, va6, &pA6,
                                           &slen, &s, &plen, &p, &e1, &first1, &e2, &first2, &op,
                                           &t1, &o1, &t2, &o2),
            TSK_OK);
  EXPECT_EQ(off, expr.size());
  EXPECT_EQ(vb, 1u);
  EXPECT_EQ(static_cast<int32_t>(vd), -2);
  EXPECT_EQ(*pB, 3u);
  EXPECT_EQ(*pD, 4u);
  EXPECT_EQ(va4, 5u);
  EXPECT_EQ(*pA4, 6u);
  EXPECT_EQ(vl, 7u);
  EXPECT_EQ(static_cast<int64_t>(*pL), -8);
  EXPECT_EQ(vP, 9u);
  EXPECT_EQ(memcmp(va6, ip6, 16), 0);
  // The IPv6 entry starts at 120, and the pointer skips its 8-byte header.
  EXPECT_EQ(pA6, expr.data() + 128);
  EXPECT_EQ(slen, 4u);
  EXPECT_STREQ(s, "str");
  EXPECT_EQ(plen, 2u);
  EXPECT_EQ(p[1], 0xbb);
  EXPECT_EQ(e1, 2u);
  // The first element shares the list's entry, so the pointer is that of the list itself. The
  // conversion still steps over the whole list, otherwise the next %E would not find the empty
  // list at 192.
  EXPECT_EQ(first1, expr.data() + 176);
  EXPECT_EQ(e2, 0u);
  EXPECT_EQ(first2, nullptr);
  EXPECT_EQ(op, 3u);
  EXPECT_EQ(t1, ZARN_EXPR_TYPE_UINT32);
  // The first operand lies in the operator's own entry at 200, and the second has an entry of its
  // own at 208.
  EXPECT_EQ(o1, expr.data() + 200);
  EXPECT_EQ(t2, ZARN_EXPR_TYPE_UINT64);
  EXPECT_EQ(o2, expr.data() + 208);
}

TEST(ZarnExprScanner, GetArgsNestedListAndOperator) {
  Bytes expr;
  ASSERT_EQ(BuildTwoPass(
                [](ZarnExprBuilder* b) {
                  // The layout is: outer list at 0, inner list at 8, operator 12 at 16, operator 1
                  // with its folded 2 at 24, the value 3 at 32 and the string at 40, ending at 56.
                  // The entries at 0 and 16 are type-10 markers, since their first elements are
                  // nested.
                  ZarnExprBuilder_OpenList(b);
                  ZarnExprBuilder_OpenList(b);  // a nested first element
                  ZarnExprBuilder_AddUint32(b, 1);
                  ZarnExprBuilder_CloseList(b);
                  ZarnExprBuilder_AddOperator(b, 12);  // nested first operand
                  ZarnExprBuilder_AddOperator(b, 1);
                  ZarnExprBuilder_AddUint32(b, 2);
                  ZarnExprBuilder_AddUint32(b, 3);
                  ZarnExprBuilder_AddString(b, "x", 1);
                  ZarnExprBuilder_CloseList(b);
                },
                &expr),
            TSK_OK);
  uint32_t n = 0, op = 0, off = 0;
  const uint8_t* first = nullptr;
  const uint8_t* ops[3];
  uint8_t types[3];
  ASSERT_EQ(ZarnExprScanner_GetArgs(expr.data(), &off, "%E", &n, &first), TSK_OK);
  EXPECT_EQ(n, 2u);
  // A nested first element has its own entry behind the list's marker, so the pointer is 8 past
  // the list. For a folded first element it would be the list's entry itself.
  EXPECT_EQ(first, expr.data() + 8);
  EXPECT_EQ(off, expr.size());
  off = 16;  // the operator
  ASSERT_EQ(ZarnExprScanner_GetArgsBounded(expr.data(), static_cast<uint32_t>(expr.size()), &off,
                                           "%o3", &op, &types[0], &ops[0], &types[1], &ops[1],
                                           &types[2], &ops[2]),
            TSK_OK);
  EXPECT_EQ(op, 12u);
  // A nested operand is reported with the nested type, and its pointer leads to the inner operator
  // at 24. The next operand follows at 32, behind all of the nested one.
  EXPECT_EQ(types[0], ZARN_EXPR_TYPE_NESTED);
  EXPECT_EQ(ops[0], expr.data() + 24);
  EXPECT_EQ(types[1], ZARN_EXPR_TYPE_UINT32);
  EXPECT_EQ(ops[1], expr.data() + 32);
  EXPECT_EQ(types[2], ZARN_EXPR_TYPE_STRING);
  EXPECT_EQ(ops[2], expr.data() + 40);
  EXPECT_EQ(off, expr.size());
}

TEST(ZarnExprScanner, GetArgsFailuresKeepTheOffset) {
  ZARNUUID u = Uuid(9);
  Bytes expr;
  ASSERT_EQ(BuildTwoPass(
                [&](ZarnExprBuilder* b) {
                  // The elements start at 0 (the value 1), 8 (UUID), 32 (string, 8 + 11 bytes
                  // padded to 24), 56 (operator 3 with the 12) and 64 (the 13), and the end is 72.
                  // The offsets and lengths in the cases below refer to these places.
                  ZarnExprBuilder_OpenList(b);
                  ZarnExprBuilder_AddUint32(b, 1);
                  ZarnExprBuilder_AddUUID(b, &u);
                  ZarnExprBuilder_AddString(b, "abcdefghij", 10);
                  ZarnExprBuilder_AddOperator(b, 3);
                  ZarnExprBuilder_AddUint32(b, 12);
                  ZarnExprBuilder_AddUint32(b, 13);
                  ZarnExprBuilder_CloseList(b);
                },
                &expr),
            TSK_OK);
  const uint32_t len = static_cast<uint32_t>(expr.size());  // 72
  struct Case {
    const char* name;
    uint32_t start;
    uint32_t length;  // 0: the unbounded form
    const char* format;
    uint32_t wantOffset;
    uint32_t wantFirst;  // what the first %d stored (0 when none)
  };
  // The offset stops in front of the conversion that failed, and results stored before it remain:
  // in %d %d the first stores 1 and moves to 8, then the second meets the UUID. The short lengths
  // each cut one item, as with %u at 8, which needs the bytes up to 32 and fails when only 24 are
  // allowed.
  const Case cases[] = {
      {"d over a UUID", 8, 0, "%d", 8, 0},
      {"d over a UUID, bounded", 8, len, "%d", 8, 0},
      {"the second conversion fails", 0, len, "%d %d", 8, 1},
      {"a conversion letter outside a conversion", 0, len, "d", 0, 0},
      {"white space after %", 0, len, "% d", 0, 0},
      {"an unknown conversion", 0, len, "%q", 0, 0},
      {"the format ends inside a conversion", 0, len, "%d%", 8, 1},
      {"%a without its digit", 0, len, "%a", 0, 0},
      {"%a5", 0, len, "%a5", 0, 0},
      {"%o with the wrong arity", 56, len, "%o1", 56, 0},
      {"%E over a value", 0, len, "%d%E", 8, 1},
      {"an entry past the length", 0, 4, "%d", 0, 0},
      {"a header just past the length", 8, 15, "%u", 8, 0},
      {"a UUID payload past the length", 8, 24, "%u", 8, 0},
      {"a string payload past the length", 32, 40, "%s", 32, 0},
      {"an operand past the length", 56, 64, "%o2", 56, 0},
      {"an offset past the length", 80, len, "%d", 80, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeapCopy copy(expr);
    uint32_t off = c.start;
    uint32_t d1 = 0, d2 = 0, n = 0, op = 0;
    ZARNUUID got;
    const char* s = nullptr;
    const uint8_t *p = nullptr, *q = nullptr;
    uint8_t t = 0, t2 = 0;
    TSK_ReturnStatus st;
    // A variadic argument list cannot be put together at run time, so the format text selects a
    // call with fitting arguments. A new case needs a branch that passes what its format stores.
    std::string f = c.format;
    // Each format's arguments in order, by its first conversion.
    if (f == "%u") {
      st = c.length
               ? ZarnExprScanner_GetArgsBounded(copy.data.get(), c.length, &off, c.format, &got)
               : ZarnExprScanner_GetArgs(copy.data.get(), &off, c.format, &got);
    } else if (f == "%s") {
      st = ZarnExprScanner_GetArgsBounded(copy.data.get(), c.length, &off, c.format, &n, &s);
    } else if (f.rfind("%o", 0) == 0) {
      // The arguments for two operands are passed for %o1 as well. That format asks for one
      // operand where operator 3 has two, and the mismatch must be refused.
      st = ZarnExprScanner_GetArgsBounded(copy.data.get(), c.length, &off, c.format, &op, &t, &p,
                                          &t2, &q);
    } else if (f == "%d%E") {
      st = ZarnExprScanner_GetArgsBounded(copy.data.get(), c.length, &off, c.format, &d1, &n, &p);
    } else {
      // The formats that end up here store at most two 32-bit values; arguments that a format does
      // not use are ignored. The malformed ones have to fail at the bad conversion, before a
      // result is written for it.
      st = c.length
               ? ZarnExprScanner_GetArgsBounded(copy.data.get(), c.length, &off, c.format, &d1, &d2)
               : ZarnExprScanner_GetArgs(copy.data.get(), &off, c.format, &d1, &d2);
    }
    EXPECT_EQ(st, TSK_BAD_PARAM);
    EXPECT_EQ(off, c.wantOffset);
    // Shows whether the conversion before the failing one had stored its result. For the other
    // formats d1 is not passed or not written and stays 0.
    EXPECT_EQ(d1, c.wantFirst);
  }
}

TEST(ZarnExprScanner, GetArgsRefusesStringsWithoutTheirNul) {
  struct Case {
    const char* name;
    Bytes expr;
  };
  // An empty string is written with field 1, for its NUL, so field 0 leaves no room for one. In
  // the second case zeros follow as padding, but the stated length of 3 ends before them.
  const Case cases[] = {
      {"an empty string", Entry(13, 7, 1, 0)},
      {"a string not NUL-ended", Entry(13, 7, 1, 3, {'a', 'b', 'c'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeapCopy copy(c.expr);
    uint32_t off = 0, n = 7;
    const char* s = nullptr;
    EXPECT_EQ(ZarnExprScanner_GetArgsBounded(copy.data.get(), copy.size, &off, "%s", &n, &s),
              TSK_BAD_PARAM);
    // The unbounded form makes the same check. It starts from the same offset, since the failed
    // call before it left off at 0.
    EXPECT_EQ(ZarnExprScanner_GetArgs(copy.data.get(), &off, "%s", &n, &s), TSK_BAD_PARAM);
    EXPECT_EQ(off, 0u);
    // The length and the pointer are stored only after the string has passed the check, so the 7
    // and the null must still be there.
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(s, nullptr);
  }
}

}  // namespace
