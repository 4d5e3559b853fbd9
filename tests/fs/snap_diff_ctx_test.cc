// Snapshot-difference names: the numeric and name parsers with their log
// lines, the handle text, the context rebuilt from a global id, the
// generated name and the synthetic object it names.
#include "kolm/fs/snap_diff_ctx.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/node.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The fixture exists for its teardown: one test below swaps the snapshot name resolver, which is
// set through a free function and not held by the test object, so it has to be put back whatever
// the test's outcome.
class SnapDiffCtxTest : public FSTest {
 protected:
  void TearDown() override {
    // Reinstalled before the base teardown, so a test that left TestNames or a null resolver in
    // place does not pass it on to the next one.
    KOLMMgmtVol::InstallResolvers();
    FSTest::TearDown();
  }

  std::string Srv() const { return server()->GetName(); }

  // The "SNAPDIFF: " lines of the capture.
  static std::vector<std::string> SnapDiffLines() {
    std::vector<std::string> out;
    for (const std::string& l : LogCapture::Lines()) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      // Lines logged by other parts of the server drop out and the tests can count exactly one
      // line per refusal.
      if (l.rfind("SNAPDIFF: ", 0) == 0) {
        out.push_back(l);
      }
    }
    return out;
  }
};

// A plain aggregate, so table rows can be written in braces. Members left out are zero: {} is the
// all-zero context and {3, 7, 16} would have type and hash 0. The order of the members matters to
// every row below.
struct Ctx {
  uint64_t snapId1, snapId2, startObjid;
  uint8_t type;
  uint64_t hash;
};

// Sets all five fields, so a context made here does not depend on what the default constructor
// leaves in them.
KOLMSnapDiffCtx Make(const Ctx& c) {
  KOLMSnapDiffCtx ctx;
  ctx.snapId1 = c.snapId1;
  ctx.snapId2 = c.snapId2;
  ctx.startObjid = c.startObjid;
  ctx.extraInfoType = c.type;
  ctx.hash = c.hash;
  return ctx;
}

// Uses EXPECT and not ASSERT, so one run reports every field that differs; the text in what tells
// which table row it was.
void ExpectCtx(const KOLMSnapDiffCtx& got, const Ctx& want, const std::string& what) {
  EXPECT_EQ(got.snapId1, want.snapId1) << what;
  EXPECT_EQ(got.snapId2, want.snapId2) << what;
  EXPECT_EQ(got.startObjid, want.startObjid) << what;
  EXPECT_EQ(got.extraInfoType, want.type) << what;
  EXPECT_EQ(got.hash, want.hash) << what;
}

// What follows "SNAPDIFF: <server>: " in the one line a refusal logs.
enum class Line { kNone, kNotADiffFile, kOrder, kType, kInvalidType, kHash, kTypeZeroHash };

// Builds the whole expected line, newline included, since the tests compare for equality. Only
// kOrder reads ctx, for the two ids; the other refusals quote the name as it was given.
std::string LineText(Line line, const std::string& srv, const std::string& name,
                     const KOLMSnapDiffCtx& ctx) {
  const std::string head = "SNAPDIFF: " + srv + ": ";
  switch (line) {
    case Line::kNone:
      return "";
    case Line::kNotADiffFile:
      return head + "'" + name + "' is not a diff file.\n";
    case Line::kOrder:
      // Numeric mode has no snapshot names to show, so a bare colon stands before each id: 5^3^0
      // gives ":5, :3". Name mode prints "s2:2, s1:1" instead, which its own test spells out.
      return head +
             "For snapshot diff, the first snapshot id should be smaller than the second "
             "snapshot id. Input snapshot ids are :" +
             std::to_string(ctx.snapId1) + ", :" + std::to_string(ctx.snapId2) + "\n";
    case Line::kType:
      return head + "Failed to parse snapshot diff param, input: " + name + "'\n";
    case Line::kInvalidType:
      return head + "Invalid type value in snapshot diff param, input: " + name + "'\n";
    case Line::kHash:
      return head + "Failed to parse hash from snapshot diff param, input: " + name + "'\n";
    case Line::kTypeZeroHash:
      return head +
             "Invalid snapshot diff param. Hash value must be 0, when type is 0. input: " + name +
             "'\n";
  }
  return "";
}

// Runs the parser in numeric mode over accepted and refused names. An accepted name must log
// nothing and a refused one exactly one line, so a parser that reports the same failure at two
// levels fails here.
TEST_F(SnapDiffCtxTest, NumericNamesParseStrictlyAndLogEachRefusal) {
  struct Case {
    const char* name;
    Ctx before;  // the context handed in
    bool ok;
    // Rows expecting kOrder use this too: the ids in it go into the expected log line, which is
    // why those refused rows carry {2, 2} and {5, 3} and not {}.
    Ctx after;  // checked when ok
    Line line;
  };
  // Equals 2^60 - 1024, or 0x0ffffffffffffc00, so it lies just below bit 60, the synthetic-object
  // bit. It is written in decimal because the object field of a name is decimal.
  constexpr uint64_t kAccessHolder = 1152921504606845952ULL;
  // A name has three or five fields; two, four or six are refused. Ids and start object are
  // decimal, the hash is hex in either case, so 1f and 1F give 31. The hash limit counts digits,
  // not value: sixteen f's pass, while seventeen digits worth only 31 do not. Since the hash text
  // of type 0 is skipped, a hash of 3 already in the context survives and triggers the
  // kTypeZeroHash refusal.
  const Case kCases[] = {
      // Three fields leave type and hash as they were.
      {"1^2^0", {0, 0, 0, 5, 9}, true, {1, 2, 0, 5, 9}, Line::kNone},
      {"1^2^0^0^0", {0, 0, 0, 5, 0}, true, {1, 2, 0, 0, 0}, Line::kNone},
      {"1^2^7^5^1f", {}, true, {1, 2, 7, 5, 31}, Line::kNone},
      {"1^2^1152921504606845952^6^2a", {}, true, {1, 2, kAccessHolder, 6, 42}, Line::kNone},
      {"1^2^0^5^1F", {}, true, {1, 2, 0, 5, 31}, Line::kNone},
      {"1^2^0^06^ffffffffffffffff", {}, true, {1, 2, 0, 6, UINT64_MAX}, Line::kNone},
      // The hash text of type 0 is not read.
      {"1^2^0^0^zz", {}, true, {1, 2, 0, 0, 0}, Line::kNone},
      {"4294967294^4294967295^18446744073709551615",
       {},
       true,
       {4294967294ULL, 4294967295ULL, UINT64_MAX, 0, 0},
       Line::kNone},
      {"2^2^0", {}, false, {2, 2, 0, 0, 0}, Line::kOrder},
      {"5^3^0", {}, false, {5, 3, 0, 0, 0}, Line::kOrder},
      {"1^2^0^7^0", {}, false, {}, Line::kInvalidType},
      {"1^2^0^105^0", {}, false, {}, Line::kInvalidType},  // not cut to a byte
      {"1^2^0^5^xyz", {}, false, {}, Line::kHash},
      {"1^2^0^5^", {}, false, {}, Line::kHash},
      {"1^2^0^5^00000000000000001f", {}, false, {}, Line::kHash},  // 17 digits
      {"1^2^0^5^0x1f", {}, false, {}, Line::kHash},
      {"1^2^0^5^ 1f", {}, false, {}, Line::kHash},
      {"1^2^0^^0", {}, false, {}, Line::kType},
      {"1^2^0^0x5^1", {}, false, {}, Line::kType},
      {"1^2^0^-5^1", {}, false, {}, Line::kType},
      {"1^2^0^0^0", {0, 0, 0, 0, 3}, false, {}, Line::kTypeZeroHash},
      // Ids too large for a half of the handle's snapshot word.
      {"4294967296^4294967297^0", {}, false, {}, Line::kNotADiffFile},
      {"1^4294967296^0", {}, false, {}, Line::kNotADiffFile},
      {"1^2", {}, false, {}, Line::kNotADiffFile},
      {"1^2^0^5", {}, false, {}, Line::kNotADiffFile},
      {"1^2^0^5^1^2", {}, false, {}, Line::kNotADiffFile},
      {"^2^0", {}, false, {}, Line::kNotADiffFile},
      {"1^^0", {}, false, {}, Line::kNotADiffFile},
      {"1^2^", {}, false, {}, Line::kNotADiffFile},
      {"1^2^x", {}, false, {}, Line::kNotADiffFile},
      {"", {}, false, {}, Line::kNotADiffFile},
      {"-1^2^0", {}, false, {}, Line::kNotADiffFile},
      {"+1^2^0", {}, false, {}, Line::kNotADiffFile},
      {" 1^2^0", {}, false, {}, Line::kNotADiffFile},
      {"1^2^0 ", {}, false, {}, Line::kNotADiffFile},
      {"1^2^-0", {}, false, {}, Line::kNotADiffFile},
      {"1^2^18446744073709551616", {}, false, {}, Line::kNotADiffFile},
      {"a^b^0", {}, false, {}, Line::kNotADiffFile},
  };
  for (const Case& c : kCases) {
    // Made anew for each row, ahead of the parse, so that the lines counted below belong to this
    // name alone.
    LogCapture log;
    KOLMSnapDiffCtx ctx = Make(c.before);
    // The final true selects numeric mode, where the first two fields are snapshot ids and no
    // resolver is needed.
    const bool ok = KOLMParseDiffArgs(server(), volume_, c.name, &ctx, true);
    ASSERT_EQ(ok, c.ok) << c.name;
    if (ok) {
      ExpectCtx(ctx, c.after, c.name);
    }
    const std::vector<std::string> lines = SnapDiffLines();
    if (c.line == Line::kNone) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      // Fatal on purpose: the next statement indexes lines[0], which must exist.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], LineText(c.line, Srv(), c.name, Make(c.after))) << c.name;
    }
  }
}

// Calls the type and hash step directly, which lets it check what the context holds after a
// refusal; the test above compares contexts for accepted names only.
TEST_F(SnapDiffCtxTest, ParseExtraInfoAlone) {
  struct Case {
    const char* type;
    const char* hash;
    uint64_t hashBefore;
    bool ok;
    uint8_t typeAfter;
    uint64_t hashAfter;
  };
  // A refusal can leave the context half changed. With type 5 and hash "g" the type is already
  // stored as 5 when the hash fails, and the hash keeps its old value. Types 1 and "g" are refused
  // before anything is stored. Type 0 ignores the hash text, so "anything" passes with a hash of
  // 0, while an earlier hash of 1 is refused and stays 1. Type 6 with "0" overwrites the earlier
  // 7.
  const Case kCases[] = {
      {"5", "1f", 0, true, 5, 31},      {"6", "0", 7, true, 6, 0},
      {"0", "anything", 0, true, 0, 0}, {"00", "", 0, true, 0, 0},
      {"0", "0", 1, false, 0, 1},       {"1", "0", 0, false, 0, 0},
      {"", "0", 0, false, 0, 0},        {"g", "0", 0, false, 0, 0},
      {"5", "g", 0, false, 5, 0},       {"5", "10000000000000000", 0, false, 5, 0},
  };
  for (const Case& c : kCases) {
    LogCapture log;
    KOLMSnapDiffCtx ctx;
    // Stands in for a hash left by earlier use of the context; without it the rows that start from
    // 7 or 1 would test nothing.
    ctx.hash = c.hashBefore;
    const std::string what = std::string(c.type) + "/" + c.hash;
    EXPECT_EQ(ctx.ParseExtraInfo(server(), "whole", c.type, c.hash), c.ok) << what;
    EXPECT_EQ(ctx.extraInfoType, c.typeAfter) << what;
    EXPECT_EQ(ctx.hash, c.hashAfter) << what;
    EXPECT_EQ(SnapDiffLines().size(), c.ok ? 0u : 1u) << what;
  }
}

// Snapshot names of the test volume.
TSK_ReturnStatus TestNames(KOLMLogicalContext*, const ZARNUUID&, const char* name,
                           uint64_t* snapId) {
  struct Named {
    const char* name;
    uint64_t id;
  };
  // The id of "huge" is 2^32, the first value that no longer fits the 32 bits each id has in the
  // snapshot word. The name resolves, so the refusal must come from the range check that follows.
  static constexpr Named kNames[] = {{"s1", 1}, {"s2", 2}, {"huge", uint64_t{1} << 32}};
  for (const Named& n : kNames) {
    if (strcmp(n.name, name) == 0) {
      *snapId = n.id;
      return TSK_OK;
    }
  }
  // Leaves *snapId unwritten; the parser has to go by the status.
  return TSK_NOT_FOUND;
}

// Runs the same parser with names in the first two fields. It covers a missing resolver, unknown
// names, order and range, and pins the full log line of each refusal.
TEST_F(SnapDiffCtxTest, NameModeResolvesThroughTheInstalledResolver) {
  const std::string head = "SNAPDIFF: " + Srv() + ": ";
  struct Case {
    bool resolver;
    const char* name;
    bool ok;
    Ctx after;
    std::string line;
  };
  // Only the first unknown name is reported: "nope^alsonot^0" logs one line, about nope. With no
  // resolver even s1 counts as missing. The fields after the names follow the numeric rules, so
  // "4^5^a" gives start object 4, type 5 and hash 10.
  const Case kCases[] = {
      {false, "s1^s2^0", false, {}, head + "snapshot 's1' does not exist.\n"},
      {true, "s1^s2^4^5^a", true, {1, 2, 4, 5, 10}, ""},
      {true, "s1^nope^0", false, {}, head + "snapshot 'nope' does not exist.\n"},
      {true, "nope^alsonot^0", false, {}, head + "snapshot 'nope' does not exist.\n"},
      {true,
       "s2^s1^0",
       false,
       {},
       head + "For snapshot diff, the first snapshot id should be smaller than the second "
              "snapshot id. Input snapshot ids are s2:2, s1:1\n"},
      {true, "s1^huge^0", false, {}, head + "'s1^huge^0' is not a diff file.\n"},
      // Numbers are names here.
      {true, "1^2^0", false, {}, head + "snapshot '1' does not exist.\n"},
  };
  for (const Case& c : kCases) {
    // Set for every row, the null case included, so no row depends on the resolver the previous
    // one left behind.
    KOLMSetSnapDiffNameResolver(c.resolver ? &TestNames : nullptr);
    LogCapture log;
    KOLMSnapDiffCtx ctx;
    ASSERT_EQ(KOLMParseDiffArgs(server(), volume_, c.name, &ctx, false), c.ok) << c.name;
    const std::vector<std::string> lines = SnapDiffLines();
    if (c.ok) {
      ExpectCtx(ctx, c.after, c.name);
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], c.line) << c.name;
    }
  }
}

// Pins the handle text character by character. It is 36 characters of volume, then ~ and 16 digits
// for the snapshot word, ~ and 16 for the object, ~ and 2 for the type, ~ and 16 for the hash: 36
// + 17 + 17 + 3 + 17 = 90.
TEST_F(SnapDiffCtxTest, HandleTextIsItsGolden90Characters) {
  // The fixture's volume: words 0x0123456789abcdef and 0xfedcba9876543210.
  const std::string uuid = "efcdab89-6745-2301-1032-547698badcfe";
  // Checked first, so a changed fixture volume shows up here and not as a puzzling mismatch in
  // each row. The text prints each word's lowest byte first: 0x0123456789abcdef begins efcdab89.
  ASSERT_EQ(KOLMUUIDToString(volume_), uuid);
  struct Case {
    Ctx ctx;
    const char* tail;
  };
  // Snapshots 3 and 7 pack into one word as 3 << 32 | 7, printed 0000000300000007, and object 16
  // prints as hex 10. In the first row the type is 0 and the hash 99, yet the hash field comes out
  // as zeros: a hash without a type is not carried in a handle.
  const Case kCases[] = {
      {{3, 7, 16, 0, 99}, "~0000000300000007~0000000000000010~00~0000000000000000"},
      {{3, 7, 16, 5, 31}, "~0000000300000007~0000000000000010~05~000000000000001f"},
      {{1, 2, 1152921504606845952ULL, 6, 42},
       "~0000000100000002~0ffffffffffffc00~06~000000000000002a"},
      {{0xffffffff, 0xfffffffe, UINT64_MAX, 6, UINT64_MAX},
       "~fffffffffffffffe~ffffffffffffffff~06~ffffffffffffffff"},
  };
  for (const Case& c : kCases) {
    const std::string text = Make(c.ctx).ToString(volume_);
    EXPECT_EQ(text, uuid + c.tail);
    EXPECT_EQ(text.size(), KOLMSnapDiffCtx::kHandleLength);
    // The first three fields are the global id of {volume, snapshot word, object}.
    KOLMGlobalId id;
    ASSERT_EQ(id.FromString(text.substr(0, KOLMGlobalId::kTextLength)), TSK_OK) << text;
    EXPECT_EQ(id.volumeId, volume_);
    // Shift binds tighter than |, so the first id takes the upper 32 bits and the second the
    // lower. Larger ids would overlap here, hence the range refusals in the parser tests.
    EXPECT_EQ(id.snapId, c.ctx.snapId1 << 32 | c.ctx.snapId2);
    EXPECT_EQ(id.objId, c.ctx.startObjid);
  }
}

// Splits the snapshot word back into two ids and clears the synthetic bit from the object id, so
// 16 with and without the bit both resume at 16. Type and hash have no place in a global id and
// must survive from the context.
TEST_F(SnapDiffCtxTest, ContextFromGlobalIdDropsTheSyntheticBit) {
  struct Case {
    uint64_t snapWord;
    uint64_t objId;
    Ctx after;  // type and hash as they were
    const char* name;
  };
  const Case kCases[] = {
      {0x0000000300000007ULL, 16, {3, 7, 16, 5, 31}, "3^7^16^5^31"},
      {0x0000000300000007ULL, 16 | KOLM_SYNTHETIC_OBJ_BIT, {3, 7, 16, 5, 31}, "3^7^16^5^31"},
      {0xfffffffffffffffeULL,
       KOLM_SYNTHETIC_OBJ_BIT,
       {0xffffffff, 0xfffffffe, 0, 5, 31},
       "4294967295^4294967294^0^5^31"},
  };
  for (const Case& c : kCases) {
    KOLMGlobalId id;
    id.volumeId = volume_;
    id.snapId = c.snapWord;
    id.objId = c.objId;
    KOLMSnapDiffCtx ctx = Make({0, 0, 0, 5, 31});
    char name[KOLMSnapDiffCtx::kNameBufferSize];
    ctx.ParseDiffInfoFromGlobalId(id, name, sizeof(name));
    ExpectCtx(ctx, c.after, c.name);
    EXPECT_STREQ(name, c.name);
    KOLMSnapDiffCtx noName = Make({0, 0, 0, 5, 31});
    // A null buffer of size 0 asks for no name; the fields must still be filled in as before.
    noName.ParseDiffInfoFromGlobalId(id, nullptr, 0);
    ExpectCtx(noName, c.after, c.name);
  }
}

// The hash prints in decimal here, 31 and not 1f, unlike the handle text and the hex the parser
// reads. Nothing is range checked either: type 255 prints as it is. The longest name is four
// 20-digit numbers, three digits and four carets, 87 characters.
TEST_F(SnapDiffCtxTest, GeneratedNamePrintsEveryFieldInDecimal) {
  struct Case {
    Ctx ctx;
    size_t size;
    const char* name;
  };
  const Case kCases[] = {
      {{1, 2, 0, 5, 31}, 256, "1^2^0^5^31"},
      {{1, 2, 0, 0, 0}, 256, "1^2^0^0^0"},
      {{UINT64_MAX, UINT64_MAX, UINT64_MAX, 255, UINT64_MAX},
       256,
       "18446744073709551615^18446744073709551615^18446744073709551615^255^"
       "18446744073709551615"},
      {{1, 2, 0, 5, 31}, 5, "1^2^"},  // cut to the buffer
      {{1, 2, 0, 5, 31}, 1, ""},
  };
  for (const Case& c : kCases) {
    char buffer[KOLMSnapDiffCtx::kNameBufferSize];
    // Filled with X so that a missing terminator shows: in the row of size 5, four characters and
    // the NUL must fit, and EXPECT_STREQ would otherwise run on into the X's.
    memset(buffer, 'X', sizeof(buffer));
    Make(c.ctx).GenerateDiffFileName(buffer, c.size);
    EXPECT_STREQ(buffer, c.name);
  }
  // A zero-sized buffer is not written.
  char untouched = 'X';
  Make({1, 2, 0, 5, 31}).GenerateDiffFileName(&untouched, 0);
  EXPECT_EQ(untouched, 'X');
}

// Pins how an object id is derived from a generated name, so the same name leads to the same id.
TEST_F(SnapDiffCtxTest, SyntheticObjectIdIsTheNameHashWithBit60) {
  for (const char* name : {"1^2^0^5^31", "1^2^0^0^0", "3^7^16^0^0", "x"}) {
    const uint64_t id = ConstructSyntheticFileObjId(name, strlen(name));
    EXPECT_EQ(id, (KOLM_GetHashForName(name, strlen(name)) >> 4) | KOLM_SYNTHETIC_OBJ_BIT) << name;
    // The shift leaves bits 60 to 63; a result of 1 means bit 60 is set and the three above it are
    // clear.
    EXPECT_EQ(id >> 60, 1u) << name;  // bit 60 only above the 51 hash bits
    EXPECT_LT(id & ~KOLM_SYNTHETIC_OBJ_BIT, uint64_t{1} << 51) << name;
  }
  // Names that differ in the last digit alone must give different ids; 10 is the length of both,
  // without the NUL.
  EXPECT_NE(ConstructSyntheticFileObjId("1^2^0^5^31", 10),
            ConstructSyntheticFileObjId("1^2^0^5^30", 10));
}

}  // namespace
