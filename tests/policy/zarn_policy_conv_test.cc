// Policy text and XML profiles to expressions (directly or through the
// project's policy conversion library), expressions back to text, and the
// per-class default-policy files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/policy/expr_text.h"
#include "kolm/policy/zarn_expr.h"
#include "kolm/policy/zarn_policy.h"
#include "kolm/policy/zarn_policy_edit.h"
#include "kolm/policy/zarn_policy_lib.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/uuid.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Path of the shared library that SetUp names to the loader. XML profiles and the datastore
// default go through it, while policy text converts without it.
const std::string kStandIn = std::string(KOLM_BINARY_DIR) + "/libzarnqolt.so";

// Converts in two passes. The first, with no buffer and a length of 0, must answer
// TSK_BUFFER_TOO_SMALL and leave the needed size in len; the second fills a buffer of that size.
// Since it sizes itself, it has no fixed limit and serves as the reference result for the other
// conversions.
std::vector<uint8_t> TextToBin(const std::string& text) {
  uint32_t len = 0;
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), nullptr, &len), TSK_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buf(len);
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), buf.data(), &len), TSK_OK) << text;
  buf.resize(len);
  return buf;
}

// The inverse of TextToBin. The tests use it to compare policies as readable text where the exact
// spelling and attribute order matter.
std::string BinToText(const std::vector<uint8_t>& e) {
  std::string text;
  EXPECT_EQ(ZarnExprConv_BinToText(e.data(), static_cast<uint32_t>(e.size()), &text), TSK_OK);
  return text;
}

// ZARN_QOLTToZarnExpression into a buffer of its own.
TSK_ReturnStatus Convert(const std::string& text, std::vector<uint8_t>* out) {
  // A zero length together with a null pointer asks the function to allocate the result. A null
  // pointer with a non-zero length is a different request and is refused.
  uint32_t len = 0;
  uint8_t* expr = nullptr;
  const TSK_ReturnStatus status = ZARN_QOLTToZarnExpression(text.data(), text.size(), &len, &expr);
  out->clear();
  if (status == TSK_OK) {
    // The allocated expression belongs to the caller, so it is copied into the vector and then
    // given back through exprDefaultAlloc, the allocator it came from.
    out->assign(expr, expr + len);
    exprDefaultAlloc.free(nullptr, expr);
  } else {
    // A failed conversion must leave nothing to free: the pointer is still null and the length
    // still 0.
    EXPECT_EQ(expr, nullptr);
    EXPECT_EQ(len, 0u);
  }
  return status;
}

// Runs text or a profile through ZARN_QOLTToZarnPolicy, which goes on from the expression to the
// known policy attributes. On entry len is the capacity, 0x10000 bytes, and on success the size
// used. When a failure is expected the result is an empty vector, so callers can ignore it.
std::vector<uint8_t> Policy(const std::string& text, TSK_ReturnStatus want = TSK_OK) {
  std::vector<uint8_t> buf(0x10000);
  uint32_t len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(ZARN_QOLTToZarnPolicy(text.data(), text.size(), &len, buf.data()), want);
  buf.resize(want == TSK_OK ? len : 0);
  return buf;
}

// Starts from a zeroed value and reports a parse failure without ending the test, naming the text
// that did not parse.
ZARNUUID Uuid(const char* text) {
  ZARNUUID u = {};
  EXPECT_TRUE(KOLMUUIDParse(text, &u)) << text;
  return u;
}

// Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the text twice
// still counts once.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const std::string& l : LogCapture::Lines()) {
    n += l.find(text) != std::string::npos;
  }
  return n;
}

// Gives each test a policy directory of its own and the library at kStandIn. The sync hook, the
// library and the directory setting are process-wide, so TearDown resets all three; otherwise a
// test that changes one would affect the next. TearDown runs before dir_ is destroyed, so the
// setting does not outlive the directory object.
class PolicyConvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOLMSettings_Get()->Set(kZarnPolicyDirSetting, dir_.path());
    ZarnPolicyLibrary_UsePath(kStandIn);
  }
  void TearDown() override {
    ZARN_SetPolicyFileSyncHook(nullptr);
    ZarnPolicyLibrary_Install(nullptr);
    KOLMSettings_Get()->Remove(kZarnPolicyDirSetting);
  }
  // Builds the expected name of a class's file, for example zarn-policy-vdisk inside dir_. The
  // tests create and inspect files by this name, so it must match the one the policy code uses.
  std::string PolicyFile(const char* name) const {
    return dir_.File("zarn-policy-" + std::string(name));
  }

  TempDir dir_;
};

// Policy text must be recognised after any leading white space and give the same bytes as the
// direct conversion in TextToBin.
TEST_F(PolicyConvTest, PolicyTextConvertsDirectlyAfterLeadingBlanks) {
  const std::string text = "((\"stripeWidth\" 2) (\"unknownThing\" \"x\"))";
  const std::vector<uint8_t> want = TextToBin(text);
  // Covers the empty prefix and the six ASCII white-space characters. The choice between text and
  // XML depends on the first character after them.
  for (const char* blanks : {"", " ", " \t\r\n\v\f  "}) {
    SCOPED_TRACE(::testing::PrintToString(blanks));
    std::vector<uint8_t> got;
    ASSERT_EQ(Convert(blanks + text, &got), TSK_OK);
    EXPECT_EQ(got, want);
    // Into the caller's buffer: one attempt, exactly as large as needed.
    std::vector<uint8_t> buf(want.size());
    // With a non-null pointer the function writes into the caller's buffer instead of allocating,
    // and len tells it the capacity.
    uint8_t* p = buf.data();
    uint32_t len = static_cast<uint32_t>(buf.size());
    const std::string full = blanks + text;
    ASSERT_EQ(ZARN_QOLTToZarnExpression(full.data(), full.size(), &len, &p), TSK_OK);
    EXPECT_EQ(len, want.size());
    EXPECT_EQ(buf, want);
    // One byte less than needed must be refused, which together with the exact fit above pins down
    // the boundary.
    len = static_cast<uint32_t>(want.size() - 1);
    EXPECT_EQ(ZARN_QOLTToZarnExpression(full.data(), full.size(), &len, &p), TSK_BUFFER_TOO_SMALL);
  }
  // Null arguments and a length without a buffer.
  uint32_t len = 16;
  uint8_t* p = nullptr;
  EXPECT_EQ(ZARN_QOLTToZarnExpression(nullptr, 0, &len, &p), TSK_BAD_PARAM);
  EXPECT_EQ(ZARN_QOLTToZarnExpression(text.data(), text.size(), nullptr, &p), TSK_BAD_PARAM);
  EXPECT_EQ(ZARN_QOLTToZarnExpression(text.data(), text.size(), &len, nullptr), TSK_BAD_PARAM);
  // Here p is null while len is 16. This relies on the refused calls above having left len alone:
  // at 0 it would be a request to allocate, as in Convert, and would succeed.
  EXPECT_EQ(ZARN_QOLTToZarnExpression(text.data(), text.size(), &len, &p), TSK_BAD_PARAM);
}

// The expected bytes come from converting the equivalent policy text, so the test does not depend
// on the text the library produces on the way, only on its meaning.
TEST_F(PolicyConvTest, ProfileGoesThroughTheLibraryAndGivesItsTextsBytes) {
  struct Case {
    const char* profile;
    const char* text;  // the equivalent policy text
  };
  // The second case covers the rule types. The type decides the suffix in the text: u32 and range
  // values are bare, i32 takes i, i64 takes l, u64 and range64 take ul. A bool of true becomes 1,
  // upper-case UUID digits compare equal to lower-case ones, and &quot; is decoded and then
  // escaped again as a policy string. The values -2147483648 and 18446744073709551615 are the ends
  // of their types.
  const Case cases[] = {
      {"<profile/>", "()"},
      {" \n <profile>\n"
       "  <!-- gold tier -->\n"
       "  <rule id=\"stripeWidth\" type=\"u32\"> 2 </rule>\n"
       "  <rule id=\"capacity\" type=\"range64\">0 5000000000</rule>\n"
       "  <rule id=\"proportionalCapacity\" type=\"range\">0\t100</rule>\n"
       "  <rule id=\"replicaPreference\" type=\"string\">a &quot;b&quot; \\ c</rule>\n"
       "  <rule id=\"qoltProfileGenerationNumber\" type=\"i64\">-3</rule>\n"
       "  <rule id=\"iopsLimit\" type=\"i32\">-2147483648</rule>\n"
       "  <rule id=\"CSN\" type=\"u64\">18446744073709551615</rule>\n"
       "  <rule id=\"checksumDisabled\" type=\"bool\">true</rule>\n"
       "  <rule id=\"affinity\" type=\"uuids\">00112233-4455-6677-8899-AABBCCDDEEFF "
       "ffeeddcc-bbaa-9988-7766-554433221100</rule>\n"
       "  <rule id=\"protectionCgUuid\" type=\"uuid\">01010101-0202-0303-0404-050505050505</rule>\n"
       "</profile>",
       "((\"stripeWidth\" 2) (\"capacity\" (0ul 5000000000ul)) (\"proportionalCapacity\" (0 100)) "
       "(\"replicaPreference\" \"a \\\"b\\\" \\\\ c\") (\"qoltProfileGenerationNumber\" -3l) "
       "(\"iopsLimit\" -2147483648i) (\"CSN\" 18446744073709551615ul) (\"checksumDisabled\" 1) "
       "(\"affinity\" [{00112233-4455-6677-8899-aabbccddeeff} "
       "{ffeeddcc-bbaa-9988-7766-554433221100}]) "
       "(\"protectionCgUuid\" {01010101-0202-0303-0404-050505050505}))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    std::vector<uint8_t> got;
    ASSERT_EQ(Convert(c.profile, &got), TSK_OK);
    EXPECT_EQ(got, TextToBin(c.text));
  }
  // Profiles the library refuses: its status, and the start of the profile.
  const char* bad[] = {
      "<profile>",
      "<profile><rule id=\"stripeWidth\">2</rule></profile>",
      "<profile><rule type=\"u32\">2</rule></profile>",
      "<profile><rule id=\"stripeWidth\" type=\"float\">2</rule></profile>",
      "<profile><rule id=\"stripeWidth\" type=\"u32\">4294967296</rule></profile>",
      "<profile><rule id=\"stripeWidth\" type=\"u32\">-1</rule></profile>",
      "<profile><rule id=\"proportionalCapacity\" type=\"range\">1</rule></profile>",
      "<profile><rule id=\"protectionCgUuid\" type=\"uuid\">0101</rule></profile>",
      "<profile><other/></profile>",
      "<profile/><profile/>",
  };
  // The refused profiles cover an unclosed root, a missing id or type, an unknown type, 4294967296
  // as a u32 (one above its maximum), a negative u32, a range with one number, a short UUID, an
  // element that is no rule, and two roots.
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    // Declared inside the loop so that the check below sees the lines of this profile alone.
    LogCapture log;
    std::vector<uint8_t> got;
    EXPECT_EQ(Convert(b, &got), TSK_BAD_PARAM);
    // The message quotes at most 64 characters of the input. The 4294967296 profile is 70
    // characters long and is cut, while "<profile>" appears whole; both are followed by the dots.
    EXPECT_TRUE(LogCapture::Contains(std::string("Buffer was XML but failed QOLT conversion: ") +
                                     TSK_ReturnStatusToString(TSK_BAD_PARAM) +
                                     "; start of buf: " + std::string(b).substr(0, 64) + "..."));
  }
}

// Both ways the library can be unusable are covered: it cannot be opened, or it opens but lacks
// the symbol. Each must end in TSK_FAILURE with its own log lines.
TEST_F(PolicyConvTest, WithoutTheLibraryAProfileFailsWithTheLoadersMessage) {
  {
    // Nothing has been put at this path in the temporary directory, so opening it fails.
    ZarnPolicyLibrary_UsePath(dir_.File("libzarnqolt.so"));
    LogCapture log;
    std::vector<uint8_t> got;
    EXPECT_EQ(Convert("<profile/>", &got), TSK_FAILURE);
    const std::vector<std::string> lines = LogCapture::Lines();
    // Stops the test here if lines are missing, because the checks below index the first three.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "dlopen zarnpbm lib failed: \n");
    // Searching backwards from position 0 is a starts-with test. The rest of the line is the
    // system loader's own wording, so only the prefix and the library's file name are checked.
    EXPECT_EQ(lines[1].rfind("dlerror: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("libzarnqolt.so"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "Failed to call zarn soap library\n");
    // The failed load is kept: the second call fails the same way.
    EXPECT_EQ(Convert("<profile/>", &got), TSK_FAILURE);
    // One line from the first call and one from the second: the kept failure must still be
    // reported every time it is met.
    EXPECT_EQ(CountLines("Failed to call zarn soap library"), 2u);
    // Policy text needs no library.
    EXPECT_EQ(Convert("((\"stripeWidth\" 2))", &got), TSK_OK);
    char buf[64];
    uint32_t len = sizeof(buf);
    // The datastore call looks up its own symbol and ends with the "qolt" message, not the "soap"
    // one that conversion logs.
    EXPECT_EQ(ZARN_GetDatastoreDefaultPolicy(buf, &len, "ds"), TSK_FAILURE);
    EXPECT_TRUE(LogCapture::Contains("ZARN_GetDatastoreDefaultPolicy Symbol lookup failed: "));
    EXPECT_TRUE(LogCapture::Contains("Failed to call zarn qolt library"));
  }
  {
    // A library without the entry points.
    ZarnPolicyLibrary_UsePath(std::string(KOLM_BINARY_DIR) + "/libkolmlibs.so");
    // Naming a new path replaces the kept failure of the block above. This library opens, so the
    // error now comes from the symbol lookup.
    LogCapture log;
    std::vector<uint8_t> got;
    EXPECT_EQ(Convert("<profile/>", &got), TSK_FAILURE);
    // The symbol looked up, ZARN_QOLTToZarnExpressionString, is not the name of the function the
    // test calls; the log names the library's entry point.
    EXPECT_TRUE(LogCapture::Contains("ZARN_QOLTToZarnExpressionString Symbol lookup failed: "));
    EXPECT_TRUE(LogCapture::Contains("Failed to call zarn soap library"));
  }
}

TEST_F(PolicyConvTest, ThreadsConvertingAtOnceShareOneLoad) {
  // The root element here is <p>, which converts just as <profile> does.
  const std::string profile =
      "<p><rule id=\"stripeWidth\" type=\"u32\">3</rule>"
      "<rule id=\"locality\" type=\"string\">rack</rule></p>";
  const std::vector<uint8_t> want = TextToBin("((\"stripeWidth\" 3) (\"locality\" \"rack\"))");
  for (int round = 0; round < 4; round++) {
    // Names the library anew for each round. The same call displaces a kept load result in the
    // test before this one, and that is what lets the threads race for a first load four times
    // instead of once.
    ZarnPolicyLibrary_UsePath(kStandIn);
    std::vector<std::vector<uint8_t>> got(8);
    // Both vectors have their full size before a thread starts, and each thread writes only its
    // own slot, so no lock is needed. A slot that is never written stays TSK_FAILURE and fails the
    // check.
    std::vector<TSK_ReturnStatus> status(got.size(), TSK_FAILURE);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); i++) {
      // The index is captured by value, because the loop changes i while the threads already run.
      threads.emplace_back([&, i] { status[i] = Convert(profile, &got[i]); });
    }
    // The results may be read only after every join, which also makes the threads' writes visible
    // here.
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(status[i], TSK_OK) << i;
      EXPECT_EQ(got[i], want) << i;
    }
  }
}

TEST_F(PolicyConvTest, LargePoliciesUseTheLargerBufferAndThenFail) {
  struct Case {
    size_t stringLength;
    TSK_ReturnStatus status;
  };
  // The string alone fills 65536 bytes in the last case, and its name and list framing come on
  // top, so the expression cannot fit where the 60000-character one still does.
  const Case cases[] = {
      {100, TSK_OK},
      {8192, TSK_OK},
      {60000, TSK_OK},
      {65536, TSK_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stringLength);
    const std::string text = "((\"locality\" \"" + std::string(c.stringLength, 'x') + "\"))";
    LogCapture log;
    std::vector<uint8_t> got;
    ASSERT_EQ(Convert(text, &got), c.status);
    if (c.status == TSK_OK) {
      // TextToBin measures its own buffer and so can supply the expected bytes at every accepted
      // size.
      EXPECT_EQ(got, TextToBin(text));
      EXPECT_GT(got.size(), c.stringLength);
    } else {
      // The line speaks of a profile even though the input was policy text, and quotes its first
      // 64 characters.
      EXPECT_TRUE(LogCapture::Contains(std::string("Marshalling the provided profile failed: ") +
                                       TSK_ReturnStatusToString(c.status) +
                                       "; start of profile: " + text.substr(0, 64) + "..."));
    }
  }
  // The same size limit holds for a profile's text.
  const std::string profile =
      "<p><rule id=\"locality\" type=\"string\">" + std::string(70000, 'y') + "</rule></p>";
  LogCapture log;
  std::vector<uint8_t> got;
  EXPECT_EQ(Convert(profile, &got), TSK_BUFFER_TOO_SMALL);
  // The line quotes the policy text made from the XML, not the XML itself. The profile therefore
  // passed the library and failed afterwards, when its text was turned into an expression.
  EXPECT_TRUE(LogCapture::Contains("; start of profile: ((\"locality\" \"yyy"));
}

// Conversion to a policy drops unknown attributes and writes the known ones in the order of the
// field table, whatever their order in the input. Equal policies therefore give equal bytes.
TEST_F(PolicyConvTest, PolicyKeepsKnownAttributesInTableOrder) {
  const char* profile =
      "<profile>"
      "<rule id=\"replicaPreference\" type=\"string\">Capacity</rule>"
      "<rule id=\"noSuchAttribute\" type=\"u32\">7</rule>"
      "<rule id=\"protectionCgUuid\" type=\"uuid\">01010101-0202-0303-0404-050505050505</rule>"
      "<rule id=\"hostFailuresToTolerate\" type=\"u32\">1</rule>"
      "<rule id=\"proportionalCapacity\" type=\"range\">0 100</rule>"
      "<rule id=\"stripeWidth\" type=\"u32\">2</rule>"
      "</profile>";
  // The expectation, built by hand in table order.
  std::vector<uint8_t> want(512);
  // The expected bytes are built directly, without the policy code, so an error in its ordering
  // cannot hide in the expectation. The 512 bytes are cut to the finished size afterwards.
  ZarnExprBuilder b;
  ZarnExprBuilder_Init(&b, want.data(), static_cast<uint32_t>(want.size()));
  // Opens an attribute's list and writes its name, but leaves the list open. The caller adds the
  // value and then closes it.
  auto name = [&](const char* n) {
    ZarnExprBuilder_OpenList(&b);
    ZarnExprBuilder_AddString(&b, n, static_cast<uint32_t>(strlen(n)));
  };
  ZarnExprBuilder_OpenList(&b);
  name("stripeWidth");
  ZarnExprBuilder_AddUint32(&b, 2);
  ZarnExprBuilder_CloseList(&b);
  name("proportionalCapacity");
  ZarnExprBuilder_OpenList(&b);
  ZarnExprBuilder_AddUint32(&b, 0);
  ZarnExprBuilder_AddUint32(&b, 100);
  ZarnExprBuilder_CloseList(&b);
  // The close before this one ended the (0 100) pair; this one ends the attribute itself.
  ZarnExprBuilder_CloseList(&b);
  name("hostFailuresToTolerate");
  ZarnExprBuilder_AddUint32(&b, 1);
  ZarnExprBuilder_CloseList(&b);
  name("replicaPreference");
  ZarnExprBuilder_AddString(&b, "Capacity", 8);
  ZarnExprBuilder_CloseList(&b);
  name("protectionCgUuid");
  const ZARNUUID cg = Uuid("01010101-0202-0303-0404-050505050505");
  ZarnExprBuilder_AddUUID(&b, &cg);
  ZarnExprBuilder_CloseList(&b);
  ZarnExprBuilder_CloseList(&b);
  uint32_t size = 0;
  // The results of the single builder calls are not looked at; the status of the whole build is
  // taken here.
  ASSERT_EQ(ZarnExprBuilder_Finalize(&b, &size), TSK_OK);
  want.resize(size);

  EXPECT_EQ(Policy(profile), want);
  // The same policy as text, in another order with another unknown attribute.
  EXPECT_EQ(Policy("((\"protectionCgUuid\" {01010101-0202-0303-0404-050505050505}) "
                   "(\"stripeWidth\" 2) (\"other\" (1 2 3)) (\"hostFailuresToTolerate\" 1) "
                   "(\"proportionalCapacity\" (0 100)) (\"replicaPreference\" \"Capacity\"))"),
            want);
  {
    LogCapture log;
    // This and the two blocks that follow fail in successive stages: converting the input, reading
    // its attributes, and writing the policy. The log line tells which stage it was.
    Policy("<profile><rule/></profile>", TSK_BAD_PARAM);
    EXPECT_TRUE(
        LogCapture::Contains(" ZARN_QOLTToZarnPolicy: Failed to convert QOLT string to "
                             "ZarnExpr: "));
  }
  {
    LogCapture log;
    // This is well-formed policy text and passes conversion, but stripeWidth needs a number, so
    // reading the attributes fails.
    Policy("((\"stripeWidth\" \"two\"))", TSK_BAD_PARAM);
    EXPECT_TRUE(LogCapture::Contains(" ZARN_QOLTToZarnPolicy: Unmarshal policy failed: "));
  }
  {
    LogCapture log;
    // One byte below the size of the expected policy, so that only the final write can fail.
    std::vector<uint8_t> small(want.size() - 1);
    uint32_t len = static_cast<uint32_t>(small.size());
    EXPECT_EQ(ZARN_QOLTToZarnPolicy(profile, strlen(profile), &len, small.data()),
              TSK_BUFFER_TOO_SMALL);
    EXPECT_TRUE(LogCapture::Contains(" ZARN_QOLTToZarnPolicy: Marshal policy failed: "));
  }
}

TEST_F(PolicyConvTest, ExpressionToTextConvertsBack) {
  const std::string texts[] = {
      "((\"stripeWidth\" 2) (\"proportionalCapacity\" (0 100)))",
      "()",
      // Text longer than one 2048-byte piece, so the string grows several times.
      "((\"locality\" \"" + std::string(9000, 'z') + "\") (\"CSN\" 5ul) (\"x\" -1l))",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 60));
    // Starts from the binary form. The returned text must equal that of BinToText and convert back
    // to the same bytes.
    const std::vector<uint8_t> e = TextToBin(t);
    char* text = nullptr;
    ASSERT_EQ(ZARN_ZarnExpressionToQOLT(e.data(), static_cast<uint32_t>(e.size()), &text), TSK_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), BinToText(e));
    std::vector<uint8_t> back;
    EXPECT_EQ(Convert(text, &back), TSK_OK);
    EXPECT_EQ(back, e);
    // The text is allocated for the caller, who must return it to exprDefaultAlloc.
    exprDefaultAlloc.free(nullptr, text);
  }
  const std::vector<uint8_t> e = TextToBin("(1 2)");
  // A non-null marker that is never followed or freed. Finding null at the end proves that one of
  // the calls stored it.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(ZARN_ZarnExpressionToQOLT(nullptr, 4, &text), TSK_BAD_PARAM);
  EXPECT_EQ(ZARN_ZarnExpressionToQOLT(e.data(), 0, &text), TSK_BAD_PARAM);
  EXPECT_EQ(ZARN_ZarnExpressionToQOLT(e.data(), static_cast<uint32_t>(e.size()), nullptr),
            TSK_BAD_PARAM);
  // A damaged expression: no text.
  std::vector<uint8_t> cut(e.begin(), e.end() - 1);
  // Losing the last byte must be noticed, but the particular error status is left open.
  EXPECT_NE(ZARN_ZarnExpressionToQOLT(cut.data(), static_cast<uint32_t>(cut.size()), &text),
            TSK_OK);
  EXPECT_EQ(text, nullptr);
}

TEST_F(PolicyConvTest, DatastoreDefaultPolicyComesFromTheLibrary) {
  char buf[256];
  uint32_t len = sizeof(buf);
  ASSERT_EQ(ZARN_GetDatastoreDefaultPolicy(buf, &len, "ds-1"), TSK_OK);
  // The returned length counts the terminating zero.
  EXPECT_EQ(len, strlen(buf) + 1);
  std::vector<uint8_t> e;
  ASSERT_EQ(Convert(buf, &e), TSK_OK);
  EXPECT_EQ(BinToText(e), "((\"proportionalCapacity\" (0 100)) (\"hostFailuresToTolerate\" 1))");
  const uint32_t need = len;
  len = need - 1;
  EXPECT_EQ(ZARN_GetDatastoreDefaultPolicy(buf, &len, "ds-1"), TSK_BUFFER_TOO_SMALL);
  // When the buffer is one byte short, len comes back as the full size needed, so a caller can
  // retry with it.
  EXPECT_EQ(len, need);
  EXPECT_EQ(ZARN_GetDatastoreDefaultPolicy(nullptr, &len, "ds-1"), TSK_BAD_PARAM);
  EXPECT_EQ(ZARN_GetDatastoreDefaultPolicy(buf, nullptr, "ds-1"), TSK_BAD_PARAM);
  EXPECT_EQ(ZARN_GetDatastoreDefaultPolicy(buf, &len, nullptr), TSK_BAD_PARAM);
}

TEST_F(PolicyConvTest, ClassNames) {
  struct Case {
    const char* text;
    uint32_t policyClass;
  };
  // Names must match exactly: a longer or shorter word, other case or a leading blank gives class
  // 0. The words "none" and "unknown" are what the reverse function prints for 0 and for numbers
  // above 5, and they do not name a class either.
  const Case cases[] = {
      {"cluster", 1}, {"vdisk", 2}, {"vmnamespace", 3}, {"vmswap", 4}, {"vmem", 5}, {"vdiskx", 0},
      {"vdis", 0},    {"VDISK", 0}, {" vdisk", 0},      {"", 0},       {"none", 0}, {"unknown", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZARN_StringToPolicyClass(c.text), c.policyClass) << c.text;
    if (c.policyClass != 0) {
      EXPECT_STREQ(ZARN_PolicyClassToString(c.policyClass), c.text);
    }
  }
  EXPECT_EQ(ZARN_StringToPolicyClass(nullptr), 0u);
  EXPECT_STREQ(ZARN_PolicyClassToString(0), "none");
  EXPECT_STREQ(ZARN_PolicyClassToString(6), "unknown");
  EXPECT_STREQ(ZARN_PolicyClassToString(0xffffffffu), "unknown");
}

TEST_F(PolicyConvTest, DefaultPolicySetReadAndClear) {
  const std::vector<uint8_t> policy =
      Policy("((\"stripeWidth\" 3) (\"replicaPreference\" \"Capacity\"))");
  // Each class has a file of its own, so every pass starts with none and goes through the whole
  // life of a default policy: absent, set, cleared.
  for (uint32_t c = ZARN_POLICY_CLASS_CLUSTER; c <= ZARN_POLICY_CLASS_VMEM; c++) {
    const char* name = ZARN_PolicyClassToString(c);
    SCOPED_TRACE(name);
    std::vector<uint8_t> buf(0x10000);
    // The length is capacity on entry and size on return, so it is reset before each call. Mind
    // the argument order: ZARN_PolicyReadConfFile takes the buffer first, ZARN_GetDefaultPolicy
    // the length.
    uint32_t len = static_cast<uint32_t>(buf.size());
    // No file: TSK_NOT_FOUND, and the fake policy.
    EXPECT_EQ(ZARN_PolicyReadConfFile(c, buf.data(), &len), TSK_NOT_FOUND);
    std::vector<uint8_t> fake(0x10000);
    uint32_t fakeLen = static_cast<uint32_t>(fake.size());
    ASSERT_EQ(ZARN_CreateFakePolicy(c, &fakeLen, fake.data()), TSK_OK);
    fake.resize(fakeLen);
    // Only the vmswap and vmem classes get forceProvisioning in their fake policy.
    const std::string force = c == ZARN_POLICY_CLASS_VMSWAP || c == ZARN_POLICY_CLASS_VMEM
                                  ? "((\"hostFailuresToTolerate\" 1) (\"forceProvisioning\" 1))"
                                  : "((\"hostFailuresToTolerate\" 1))";
    EXPECT_EQ(BinToText(fake), force);
    len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(ZARN_GetDefaultPolicy(c, &len, buf.data()), TSK_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), fake);

    // Set: the file holds the text; read and get give the policy back.
    ASSERT_EQ(ZARN_SetDefaultPolicy(c, static_cast<uint32_t>(policy.size()), policy.data()),
              TSK_OK);
    std::ifstream in(PolicyFile(name));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), BinToText(policy));
    // No temporary file may remain once a write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(PolicyFile(name) + ".tmp"));
    len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(ZARN_PolicyReadConfFile(c, buf.data(), &len), TSK_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), policy);
    len = static_cast<uint32_t>(policy.size() - 1);
    EXPECT_EQ(ZARN_PolicyReadConfFile(c, buf.data(), &len), TSK_BUFFER_TOO_SMALL);
    len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(ZARN_GetDefaultPolicy(c, &len, buf.data()), TSK_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), policy);

    // Clear: an empty file, which reads as none, so the fake policy again.
    ASSERT_EQ(ZARN_ClearDefaultPolicy(c), TSK_OK);
    // Clearing keeps the file and empties it, so readers must treat an empty file like a missing
    // one.
    EXPECT_EQ(std::filesystem::file_size(PolicyFile(name)), 0u);
    len = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(ZARN_PolicyReadConfFile(c, buf.data(), &len), TSK_NOT_FOUND);
    len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(ZARN_GetDefaultPolicy(c, &len, buf.data()), TSK_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), fake);
  }
}

TEST_F(PolicyConvTest, DefaultPolicyFileFailures) {
  std::vector<uint8_t> buf(0x10000);
  uint32_t len = static_cast<uint32_t>(buf.size());
  const std::vector<uint8_t> policy = Policy("((\"stripeWidth\" 3))");
  {
    LogCapture log;
    // Classes 0 and 7 have no file name, so reading and writing both stop before a file is
    // touched, each with its own wording.
    EXPECT_EQ(ZARN_PolicyReadConfFile(0, buf.data(), &len), TSK_FAILURE);
    EXPECT_TRUE(LogCapture::Contains(
        "ZARN: Error generating policy conf filename for reading (class: none)"));
    EXPECT_EQ(ZARN_SetDefaultPolicy(7, static_cast<uint32_t>(policy.size()), policy.data()),
              TSK_FAILURE);
    EXPECT_TRUE(LogCapture::Contains(
        "ZARN: Error generating policy conf filename for writing (class: unknown)"));
  }
  {
    // A text that is no policy.
    std::ofstream(PolicyFile("vdisk")) << "((\"stripeWidth\" 3)";
    // The text written above lacks its last closing parenthesis. The file is found and read, so
    // the error comes from the conversion.
    LogCapture log;
    len = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(ZARN_PolicyReadConfFile(ZARN_POLICY_CLASS_VDISK, buf.data(), &len), TSK_BAD_PARAM);
    EXPECT_TRUE(LogCapture::Contains("ZARN: Error converting text policy to binary: "));
  }
  {
    // A text longer than one read.
    const std::string text = "((\"locality\" \"" + std::string(5000, 'q') + "\"))";
    // The unnamed stream is closed at the end of the statement, so the whole text is in the file
    // before it is read.
    std::ofstream(PolicyFile("vmem")) << text;
    len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(ZARN_PolicyReadConfFile(ZARN_POLICY_CLASS_VMEM, buf.data(), &len), TSK_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), TextToBin(text));
  }
  {
    // A directory that does not exist.
    KOLMSettings_Get()->Set(kZarnPolicyDirSetting, dir_.File("missing"));
    LogCapture log;
    EXPECT_EQ(ZARN_SetDefaultPolicy(ZARN_POLICY_CLASS_VDISK, static_cast<uint32_t>(policy.size()),
                                    policy.data()),
              TSK_FAILURE);
    EXPECT_TRUE(
        LogCapture::Contains("ZARN: Error opening or creating policy conf file for writing: "));
    EXPECT_EQ(ZARN_ClearDefaultPolicy(ZARN_POLICY_CLASS_VDISK), TSK_FAILURE);
  }
}

// The hook receives only the name of the stage it is called at, so the stage to die at reaches it
// through this variable. It must be set before the hook is installed, since the hook compares
// against it at once.
const char* gKillStage = nullptr;
void KillAtStage(const char* stage) {
  if (strcmp(stage, gKillStage) == 0) {
    // SIGKILL cannot be caught, so the process ends on the spot, with no destructors and no
    // flushing of buffered output.
    raise(SIGKILL);
  }
}

TEST_F(PolicyConvTest, KilledWhileWritingLeavesTheOldOrTheNewPolicy) {
  const std::vector<uint8_t> oldPolicy = Policy("((\"stripeWidth\" 1))");
  const std::vector<uint8_t> newPolicy =
      Policy("((\"stripeWidth\" 4) (\"locality\" \"" + std::string(3000, 'n') + "\"))");
  struct Case {
    const char* stage;
    bool wantNew;
  };
  // Death at the "file" stage must leave the old policy in force, and death at the "dir" stage the
  // new one. A reader never finds a mixture or a damaged file.
  const Case cases[] = {{"file", false}, {"dir", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // Restores the old policy for each round, because the round before ends with the new one in
    // place.
    ASSERT_EQ(ZARN_SetDefaultPolicy(ZARN_POLICY_CLASS_VDISK,
                                    static_cast<uint32_t>(oldPolicy.size()), oldPolicy.data()),
              TSK_OK);
    // The write runs in a child so that the kill spares the test. The parent then inspects the
    // files the child left behind.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gKillStage = c.stage;
      ZARN_SetPolicyFileSyncHook(KillAtStage);
      ZARN_SetDefaultPolicy(ZARN_POLICY_CLASS_VDISK, static_cast<uint32_t>(newPolicy.size()),
                            newPolicy.data());
      // If the stage never came, the child would leave here and the parent's check for a signal
      // would fail. Using _exit also keeps the child from running TearDown and the remaining
      // tests.
      _exit(0);  // not reached
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus));
    EXPECT_EQ(WTERMSIG(wstatus), SIGKILL);
    std::vector<uint8_t> buf(0x10000);
    uint32_t len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(ZARN_PolicyReadConfFile(ZARN_POLICY_CLASS_VDISK, buf.data(), &len), TSK_OK);
    buf.resize(len);
    EXPECT_EQ(buf, c.wantNew ? newPolicy : oldPolicy);
    // A later write replaces a left-over temporary file.
    ASSERT_EQ(ZARN_SetDefaultPolicy(ZARN_POLICY_CLASS_VDISK,
                                    static_cast<uint32_t>(newPolicy.size()), newPolicy.data()),
              TSK_OK);
    EXPECT_FALSE(std::filesystem::exists(PolicyFile("vdisk") + ".tmp"));
  }
}

}  // namespace
