/*
 * Checks the conversion of volume locators between text and binary form: a root UUID, then
 * optionally a volume UUID and a snapshot number, as in root:volume~42. A table of texts drives
 * the parser and compares status, fields and log line, and a random run goes from locator to text
 * and back. Expected values are built with Uuid and Text, so the tests lean on KOLMUUIDParse and
 * KOLM9PVolLocatorFormat as their reference.
 */
#include "kolm9p/locator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/kolm9p/kolm9p_fixture.h"

namespace {

const std::string kRoot = "00112233-4455-6677-8899-aabbccddeeff";
const std::string kVol = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// An empty text gives a default-constructed UUID, which is how the case tables express a part that
// the locator leaves out.
ZARNUUID Uuid(const std::string& text) {
  ZARNUUID uuid;
  if (!text.empty()) {
    EXPECT_TRUE(KOLMUUIDParse(text.c_str(), &uuid)) << text;
  }
  return uuid;
}

std::string Text(const KOLM9PVolLocator& locator) {
  char buffer[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
  // The returned length does not count the terminator, so a value equal to the buffer size would
  // already mean a cut text.
  int n = KOLM9PVolLocatorFormat(locator, buffer, sizeof(buffer));
  EXPECT_GT(n, 0);
  EXPECT_LT(static_cast<size_t>(n), sizeof(buffer));
  return buffer;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

using KOLM9PLocatorTest = KOLM9PModuleTest;

// An omitted snapshot gives -1, with or without the trailing '~', yet an explicit negative number
// such as ~-7 is accepted. 9223372036854775807 still fits the signed 64-bit field, while twenty
// nines overflow it and are refused.
TEST_F(KOLM9PLocatorTest, ParsesTheLocatorTexts) {
  struct Case {
    std::string text;
    TSK_ReturnStatus status;
    std::string root;
    std::string vol;
    int64_t snapshot;
  };
  // One wrong character in an otherwise good UUID: first a letter that is no hex digit, then a
  // wrong separator at index 8, where the first dash belongs.
  std::string badHex = kRoot;
  badHex[0] = 'z';
  std::string badDash = kRoot;
  badDash[8] = '_';
  const Case cases[] = {
      {"", TSK_OK, "", "", -1},
      {kRoot, TSK_OK, kRoot, "", -1},
      {kRoot + ":", TSK_OK, kRoot, "", -1},
      {kRoot + ":" + kVol, TSK_OK, kRoot, kVol, -1},
      {kRoot + ":" + kVol + "~", TSK_OK, kRoot, kVol, -1},
      {kRoot + ":" + kVol + "~42", TSK_OK, kRoot, kVol, 42},
      {kRoot + ":~5", TSK_OK, kRoot, "", 5},
      {kRoot + ":" + kVol + "~-7", TSK_OK, kRoot, kVol, -7},
      {kRoot + ":" + kVol + "~9223372036854775807", TSK_OK, kRoot, kVol, INT64_MAX},
      {":~3", TSK_OK, "", "", 3},
      {":", TSK_OK, "", "", -1},
      {Upper(kRoot) + ":" + Upper(kVol), TSK_OK, kRoot, kVol, -1},
      {"abc", TSK_BAD_PARAM, "", "", -1},
      // More than 35 characters: the root UUID is read from the colon.
      {":" + kVol, TSK_BAD_PARAM, "", "", -1},
      {"~5", TSK_BAD_PARAM, "", "", -1},
      {kRoot.substr(0, 35), TSK_BAD_PARAM, "", "", -1},
      {kRoot + "~5", TSK_BAD_PARAM, "", "", -1},
      {kRoot + ":" + kVol + "5", TSK_BAD_PARAM, "", "", -1},
      {kRoot + ":" + kVol + "~x", TSK_BAD_PARAM, "", "", -1},
      {kRoot + ":" + kVol + "~99999999999999999999", TSK_BAD_PARAM, "", "", -1},
      {kRoot + ":" + kVol.substr(0, 35), TSK_BAD_PARAM, "", "", -1},
      {badHex, TSK_BAD_PARAM, "", "", -1},
      {badDash + ":" + kVol, TSK_BAD_PARAM, "", "", -1},
      {kRoot + ":" + badHex, TSK_BAD_PARAM, "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    KOLM9PLogCapture::Clear();
    KOLM9PVolLocator locator;
    // A preset value that no case expects shows that the parser itself stores -1 when the text has
    // no snapshot.
    locator.snapshotId = 1234;
    ASSERT_EQ(KOLM9PParseVolLocator(c.text.c_str(), &locator), c.status);
    std::string head = "kolm_9p: KOLM9PParseVolLocator:";
    auto lines = KOLM9PLogCapture::Starting(head);
    // A parse logs exactly one line, whether it succeeds or fails.
    ASSERT_EQ(lines.size(), 1u);
    if (c.status != TSK_OK) {
      EXPECT_NE(lines[0].find(": Failed to parse vol locator '" + c.text +
                              "': " + tsk_StatusToString(c.status) + "\n"),
                std::string::npos)
          << lines[0];
      continue;
    }
    EXPECT_EQ(locator.rootUUID, Uuid(c.root));
    EXPECT_EQ(locator.volUUID, Uuid(c.vol));
    EXPECT_EQ(locator.snapshotId, c.snapshot);
    EXPECT_NE(lines[0].find(": Aname '" + c.text + "' => " + Text(locator) + "\n"),
              std::string::npos)
        << lines[0];
  }
}

// Just the first 36 characters count: text after them is ignored, a shorter text fails, and so
// does a dash in the wrong place.
TEST_F(KOLM9PLocatorTest, ParseUUIDNeedsSixteenBytes) {
  struct Case {
    std::string text;
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {kRoot, TSK_OK},
      {kRoot + "trailing text is not read", TSK_OK},
      {kRoot.substr(0, 30), TSK_BAD_PARAM},
      {"", TSK_BAD_PARAM},
      {"00112233:4455-6677-8899-aabbccddeeff", TSK_BAD_PARAM},
      {"0011223-34455-6677-8899-aabbccddeeff", TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KOLM9PLogCapture::Clear();
    ZARNUUID uuid;
    ASSERT_EQ(KOLM9PParseUUID(c.text.c_str(), &uuid), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(uuid, Uuid(kRoot));
    } else {
      // The message quotes at most 36 characters of the input, hence the substr.
      EXPECT_TRUE(
          KOLM9PLogCapture::Contains(": Failed to parse uuid '" + c.text.substr(0, 36) + "'\n"));
    }
  }
}

// Text -> locator -> text gives the text back, and the locator is the same
// 40 bytes, for any locator.
TEST_F(KOLM9PLocatorTest, TextRoundTripIsStable) {
  // The fixed seed gives the same 500 locators in each run, so a failure can be repeated.
  std::mt19937_64 random(76);
  for (int i = 0; i < 500; i++) {
    KOLM9PVolLocator locator;
    locator.rootUUID.words[0] = random();
    locator.rootUUID.words[1] = random();
    // Every third locator keeps its default volume UUID, and every fifth has snapshot -1, so the
    // "not given" values make the round trip too.
    if (i % 3 != 0) {
      locator.volUUID.words[0] = random();
      locator.volUUID.words[1] = random();
    }
    locator.snapshotId = i % 5 == 0 ? -1 : static_cast<int64_t>(random());
    std::string text = Text(locator);
    // The formatter writes all the parts, even unset ones. With snapshot -1 the length is 36 + 1 +
    // 36 + 1 + 2 = 76.
    ASSERT_EQ(text.size(), 36u + 1 + 36 + 1 + std::to_string(locator.snapshotId).size());
    KOLM9PVolLocator parsed;
    ASSERT_EQ(KOLM9PParseVolLocator(text.c_str(), &parsed), TSK_OK) << text;
    EXPECT_EQ(std::memcmp(&parsed, &locator, sizeof(locator)), 0) << text;
    EXPECT_EQ(Text(parsed), text);
  }
}

}  // namespace
