// The attach-name parser and printer: every accepted aname and its text form,
// every refusal with its status and log line.
#include "kolm/volume/vol_locator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kolm/platform/log.h"

namespace {

// Collects every log line with its level while alive.
class LocatorLogCapture {
 public:
  // The log output is a plain function without a context argument, so it finds the current capture
  // through a static pointer. Only one capture can be active at a time, and the pointer is set
  // before the output is installed.
  LocatorLogCapture() {
    lines_ = &captured_;
    Log_InitWithCustomInt(&Output);
  }
  // The reverse order of the constructor: logging is shut down first, so that Output is not called
  // with a null pointer.
  ~LocatorLogCapture() {
    Log_Exit();
    lines_ = nullptr;
  }
  const std::vector<std::pair<int, std::string>>& lines() const { return captured_; }
  void Clear() { captured_.clear(); }

 private:
  static void Output(int level, const char* message) { lines_->emplace_back(level, message); }
  static inline std::vector<std::pair<int, std::string>>* lines_ = nullptr;
  std::vector<std::pair<int, std::string>> captured_;
};

const std::string kRoot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kVol = "11223344-5566-7788-99aa-bbccddeeff00";
const std::string kZero = "00000000-0000-0000-0000-000000000000";

// A text that does not parse is reported as a test failure but does not stop the test; the caller
// still gets a UUID back.
ZARNUUID Uuid(const std::string& text) {
  ZARNUUID u;
  EXPECT_EQ(KOLMUUIDFromString(text, &u), TSK_OK) << text;
  return u;
}

enum Vol { kNamedVol, kDefault, kManagement };

// An aname the parser takes: the locator it gives (root kRoot, or all zero
// with zeroRoot) and its text form, empty when that is the aname itself.
struct Accepted {
  std::string aname;
  Vol vol;
  int64_t snapId;
  // Set only where the printed form differs from the input, as for "~0", which is dropped.
  std::string serialised = "";
  bool zeroRoot = false;
};

// An aname the parser refuses with TSK_BAD_PARAM: its last log line and
// whether that is a warning.
struct Refused {
  std::string aname;
  // The complete line with its newline, compared with the last line captured.
  std::string line;
  bool warning;
};

const std::string kRootVol = kRoot + ":" + kVol;
// 128 bytes with its leading zeros, 129 with one more.
const std::string kLong128 = kRootVol + "~" + std::string(53, '0') + "1";
// The prefix is 36 + 1 + 36 = 73 bytes; the tilde, 54 zeros and the final digit bring it to 129,
// one over the accepted length.
const std::string kLong129 = kRootVol + "~" + std::string(54, '0') + "1";

// A missing or all-zero volume part means the management volume. Snapshot id 0 is not printed, so
// "~0" and "~-0" both vanish from the text form, and leading zeros are dropped. Ids cover the full
// signed 64-bit range, and the largest one is the same value as "not given".
const Accepted kAccepted[] = {
    {kRoot, kManagement, 0, kRoot + ":management"},
    {kRoot + ":management", kManagement, 0},
    {kRoot + ":" + kZero, kManagement, 0, kRoot + ":management"},
    {kRoot + ":default", kDefault, 0},
    {kRoot + ":default~3", kDefault, 3},
    {kRoot + "~7", kManagement, 7, kRoot + ":management~7"},
    {kRootVol, kNamedVol, 0},
    {kRootVol + "~0", kNamedVol, 0, kRootVol},
    {kRootVol + "~-0", kNamedVol, 0, kRootVol},
    {kRootVol + "~-1", kNamedVol, -1},
    {kRootVol + "~9223372036854775807", kNamedVol, KOLMVolLocatorSnapIdNotGiven},
    {kRootVol + "~-9223372036854775808", kNamedVol, INT64_MIN},
    {kLong128, kNamedVol, 1, kRootVol + "~1"},
    {kZero, kManagement, 0, kZero + ":management", true},
};

// The argument is the name as the log shows it, with bytes such as newline, zero, backslash and
// non-ASCII ones already written as \x and two hex digits.
std::string Invalid(const std::string& shown) {
  return "KOLMUTL: error: invalid aname '" + shown + "'\n";
}
std::string NotAnId(const std::string& id) {
  return "KOLMUTL: error: snapshot id '" + id + "' is not an id\n";
}
// The same digits as kRoot and kVol in upper case: they pass the pattern, and the UUID parser then
// refuses them.
const std::string kUpperRoot = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const std::string kUpperVol = "11223344-5566-7788-99AA-BBCCDDEEFF00";

// The log level tells the two stages apart: a part that fails to parse is logged at info level, a
// name that does not match at all as a warning. The zero byte is added as a one-character string
// because a literal would end there, and the literal before "fault" is split because the f would
// otherwise extend the hex escape.
const Refused kRefused[] = {
    // The pattern matches, a part does not parse.
    {kUpperRoot + ":default", "KOLMUTL: error: root mcs '" + kUpperRoot + "' is not a uuid\n",
     false},
    {kRoot + ":" + kUpperVol, "KOLMUTL: error: volume '" + kUpperVol + "' is not a uuid\n", false},
    {kRootVol + "~?", NotAnId("?"), false},
    {kRootVol + "~-", NotAnId("-"), false},
    {kRootVol + "~1-", NotAnId("1-"), false},
    {kRootVol + "~1?2", NotAnId("1?2"), false},
    {kRootVol + "~--1", NotAnId("--1"), false},
    {kRootVol + "~99999999999999999999", NotAnId("99999999999999999999"), false},
    {kRootVol + "~9223372036854775808", NotAnId("9223372036854775808"), false},
    {kRootVol + "~-9223372036854775809", NotAnId("-9223372036854775809"), false},
    // No match.
    {kRootVol + " ", Invalid(kRootVol + " "), true},
    {kRootVol + "\n", Invalid(kRootVol + "\\x0a"), true},
    {kRoot + ":default:management", Invalid(kRoot + ":default:management"), true},
    {kRootVol + "~3x", Invalid(kRootVol + "~3x"), true},
    {kRootVol + "~", Invalid(kRootVol + "~"), true},
    {kRoot + ":", Invalid(kRoot + ":"), true},
    {":default", Invalid(":default"), true},
    {"", Invalid(""), true},
    {kRoot + std::string(1, '\0') + ":default", Invalid(kRoot + "\\x00:default"), true},
    {kRoot + ":d\xc3\xa9"
             "fault\\",
     Invalid(kRoot + ":d\\xc3\\xa9fault\\x5c"), true},
    // Refused before the pattern runs; the log shows the first 128 bytes.
    {kLong129, Invalid(kLong129.substr(0, 128) + "..."), true},
};

TEST(VolLocatorTest, ParseAndSerialize) {
  LocatorLogCapture capture;
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE("aname '" + c.aname + "'");
    capture.Clear();
    KOLMVolLocator loc;
    // Starts from values that differ from most results, so a field the parser forgets to set shows
    // up in the comparison.
    loc.snapId = 5;
    loc.isDefault = true;
    ASSERT_EQ(loc.ParseFromAname(c.aname), TSK_OK);
    EXPECT_TRUE(capture.lines().empty());

    KOLMVolLocator want;
    want.rootUUID = c.zeroRoot ? ZARNUUID() : Uuid(kRoot);
    want.volUUID = c.vol == kNamedVol ? Uuid(kVol) : ZARNUUID();
    want.isDefault = c.vol == kDefault;
    want.isManagement = c.vol == kManagement;
    want.snapId = c.snapId;
    EXPECT_EQ(loc, want);

    const std::string text = c.serialised.empty() ? c.aname : c.serialised;
    EXPECT_EQ(loc.SerializeToAname(), text);
    EXPECT_EQ(loc.String(false), text);
    // The coloured form is the same text between the terminal codes for blue and reset.
    EXPECT_EQ(loc.String(true), "\033[34m" + text + "\033[0m");

    // The printed form must parse back to an equal locator, also where it differs from the name
    // first given.
    KOLMVolLocator again;
    EXPECT_EQ(again.ParseFromAnameThrows(text), TSK_OK);
    EXPECT_EQ(again, loc);
  }

  for (const Refused& c : kRefused) {
    SCOPED_TRACE("aname '" + c.aname + "'");
    capture.Clear();
    KOLMVolLocator loc;
    loc.snapId = 5;
    ASSERT_EQ(loc.ParseFromAname(c.aname), TSK_BAD_PARAM);
    // A refused id never leaves "not given" behind.
    EXPECT_EQ(loc.snapId, 0);
    // Fatal on purpose: back() on an empty list is undefined.
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines().back().second, c.line);
    EXPECT_EQ(capture.lines().back().first, c.warning ? KOLM_LOG_WARNING : KOLM_LOG_INFO);
  }
}

// A refusal does not roll back: root and volume are stored before the snapshot id is looked at.
// Callers cannot count on an unchanged locator after TSK_BAD_PARAM.
TEST(VolLocatorTest, FieldsParsedBeforeARefusalStay) {
  LocatorLogCapture capture;
  KOLMVolLocator loc;
  EXPECT_EQ(loc.ParseFromAname(kRoot + ":" + kVol + "~1?2"), TSK_BAD_PARAM);
  EXPECT_EQ(loc.rootUUID, Uuid(kRoot));
  EXPECT_EQ(loc.volUUID, Uuid(kVol));
  EXPECT_EQ(loc.snapId, 0);
}

// The printer checks default first, then management, and writes the volume UUID only when neither
// flag is set, although the UUID is filled in throughout.
TEST(VolLocatorTest, DefaultWinsOverManagementWhenSerialised) {
  KOLMVolLocator loc;
  loc.rootUUID = Uuid(kRoot);
  loc.volUUID = Uuid(kVol);
  loc.isDefault = true;
  loc.isManagement = true;
  loc.snapId = KOLMVolLocatorSnapIdNotGiven;
  // An id that was not given is printed as its number and not left out; only 0 is omitted.
  EXPECT_EQ(loc.SerializeToAname(), kRoot + ":default~9223372036854775807");
  loc.isDefault = false;
  EXPECT_EQ(loc.SerializeToAname(), kRoot + ":management~9223372036854775807");
  loc.isManagement = false;
  loc.snapId = -42;
  EXPECT_EQ(loc.SerializeToAname(), kRoot + ":" + kVol + "~-42");
}

}  // namespace
