/*
 * Checks how request text becomes a property tree, how parameters are read out of it, and how
 * replies are built, written and trimmed. The parsing and extraction tests are tables of cases
 * that feed literal JSON to the parser and then look at three results: the status, the output
 * value and the reply tree. Failures share one reply shape, which a common helper checks, while
 * successes must leave the reply as it was. The writer tests go the other way, from a tree to
 * text, and compare that text with a second parse or with Boost's own writer.
 */
#include "kolm/server/json_util.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/runtime_fixture.h"

using boost::property_tree::ptree;

namespace {

const char kUuid[] = "0123abcd-4567-89ef-0123-456789abcdef";

// All opening brackets come first, then all closing ones, so the depth reached equals the
// argument: 2 gives "[[]]" and 0 gives an empty string.
std::string Nested(unsigned depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The error reply holds "status" then "reason", nothing else.
void ExpectError(const ptree& reply, const std::string& status, const std::string& reason) {
  // The size check guards the iterator steps below. A failed ASSERT leaves only this helper, so
  // the calling test carries on.
  ASSERT_EQ(reply.size(), 2u);
  auto it = reply.begin();
  EXPECT_EQ(it->first, "status");
  EXPECT_EQ(it->second.data(), status);
  ++it;
  EXPECT_EQ(it->first, "reason");
  EXPECT_EQ(it->second.data(), reason);
}

TEST(JsonUtilTest, ParseRequest) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The limit lies between 32 and 33 levels, and objects count like arrays: 31 arrays around one
  // object are 32 levels and pass. In the string case an escaped quote stands between the two runs
  // of 100 brackets, so a scan that took it for the end of the string would count the braces after
  // it.
  const Case cases[] = {
      {"request with a uuid",
       std::string("{\"request\": \"getquota\", \"rootmcs_uuid\": \"") + kUuid + "\"}", true},
      {"numbers and booleans", "{\"a\": 5, \"b\": true, \"c\": null, \"d\": [1, 2]}", true},
      {"32 levels", Nested(32), true},
      {"32 levels of objects", std::string(31, '[') + "{\"k\": 1}" + std::string(31, ']'), true},
      {"brackets inside strings do not nest",
       "{\"s\": \"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"}", true},
      {"trailing comma", "{\"request\": \"getstat\",}", false},
      {"two objects", "{\"a\": 1}{\"b\": 2}", false},
      {"empty text", "", false},
      {"unterminated", "{\"request\": \"getst", false},
      {"33 levels", Nested(33), false},
      {"100000 levels, unclosed", std::string(100000, '['), false},
      {"100000 levels", Nested(100000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ptree request;
    ptree reply;
    // An entry put in beforehand tells the two outcomes apart: it must survive a successful parse,
    // and a failed one must replace it, since ExpectError accepts exactly two entries.
    reply.put("leftover", "x");
    const TSK_ReturnStatus status = KOLMParseRequest(c.text, &request, &reply);
    if (c.ok) {
      EXPECT_EQ(status, TSK_OK);
      EXPECT_EQ(reply.get<std::string>("leftover"), "x");
    } else {
      EXPECT_EQ(status, TSK_BAD_PARAM);
      ExpectError(reply, TSK_ReturnStatusToString(TSK_BAD_PARAM), "Malformed json request");
      // Without a reply tree only the status comes back.
      ptree other;
      EXPECT_EQ(KOLMParseRequest(c.text, &other, nullptr), TSK_BAD_PARAM);
    }
  }
}

TEST(JsonUtilTest, NestingDepthSkipsStrings) {
  struct Case {
    std::string text;
    unsigned depth;
  };
  // The result is the deepest level reached, not the number of brackets: "[{\"a\": [1]}, {}]" goes
  // array, object, array and gives 3. In "]]]{" the unmatched closers must not take the count
  // below zero, or the brace after them would not give 1.
  const Case cases[] = {
      {"", 0},
      {"{}", 1},
      {"[{\"a\": [1]}, {}]", 3},
      {"{\"a\": \"[[[\"}", 1},
      {"{\"a\": \"\\\\\", \"b\": [[]]}", 3},  // an escaped backslash ends before the quote
      {"{\"a\": \"\\\"[[\"}", 1},
      {"]]]{", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMJsonNestingDepth(c.text), c.depth) << c.text;
  }
}

TEST(JsonUtilTest, ValuesAreStringsAndPathsUseDots) {
  ptree request;
  ASSERT_EQ(KOLMParseRequest("{\"n\": 195887111, \"t\": true, \"a\": {\"b\": \"deep\"}, "
                             "\"list\": [\"x\", \"y\"]}",
                             &request, nullptr),
            TSK_OK);
  struct Case {
    const char* path;
    TSK_ReturnStatus status;
    const char* value;
  };
  // "a" and "list" hold only children, so they are found with an empty value, which is not the
  // same as missing. "b" exists only beneath "a", and a lookup from the root must not find it
  // there.
  const Case cases[] = {
      {"n", TSK_OK, "195887111"},
      {"t", TSK_OK, "true"},
      {"a.b", TSK_OK, "deep"},
      {"a", TSK_OK, ""},
      {"list", TSK_OK, ""},
      {"b", TSK_BAD_PARAM, nullptr},
      {"a.c", TSK_BAD_PARAM, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "unchanged";
    ptree reply;
    EXPECT_EQ(KOLMExtractParam(request, c.path, &out, &reply), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(out, c.value);
      EXPECT_TRUE(reply.empty());
    } else {
      // A failed lookup must leave the caller's string untouched.
      EXPECT_EQ(out, "unchanged");
      ExpectError(reply, TSK_ReturnStatusToString(TSK_BAD_PARAM),
                  std::string("Missing required param '") + c.path + "'");
    }
  }
  // The array's entries have empty keys.
  const ptree& list = request.get_child("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.begin()->first, "");
  EXPECT_EQ(list.begin()->second.data(), "x");
}

TEST(JsonUtilTest, ReasonsAreCutAt255) {
  ptree request;
  ptree reply;
  // The path has no dot, so it is a single key. The whole message would be 24 characters before
  // the path, 400 of path and a closing quote, 425 in all, of which 255 remain.
  const std::string path(400, 'p');
  std::string out;
  EXPECT_EQ(KOLMExtractParam(request, path, &out, &reply), TSK_BAD_PARAM);
  EXPECT_EQ(reply.get<std::string>("reason").size(), 255u);
}

TEST(JsonUtilTest, ExtractRootMcs) {
  struct Case {
    const char* name;
    std::string json;
    TSK_ReturnStatus status;
    const char* reason;
  };
  const std::string upper = "0123ABCD-4567-89EF-0123-456789ABCDEF";
  // The number parses to the text "12345" and is refused as a UUID, not for its JSON type. The
  // case with a trailing "x" fails only if the whole value is checked, not just its first 36
  // characters.
  const Case cases[] = {
      {"lower case", std::string("{\"rootmcs_uuid\": \"") + kUuid + "\"}", TSK_OK, nullptr},
      {"a number", "{\"rootmcs_uuid\": 12345}", TSK_BAD_PARAM,
       "Invalid UUID value for rootmcs_uuid 12345"},
      {"upper case", "{\"rootmcs_uuid\": \"" + upper + "\"}", TSK_BAD_PARAM,
       "Invalid UUID value for rootmcs_uuid 0123ABCD-4567-89EF-0123-456789ABCDEF"},
      {"text after it", std::string("{\"rootmcs_uuid\": \"") + kUuid + "x\"}", TSK_BAD_PARAM,
       "Invalid UUID value for rootmcs_uuid 0123abcd-4567-89ef-0123-456789abcdefx"},
      {"missing", "{\"request\": \"getquota\"}", TSK_BAD_PARAM,
       "Missing required param 'rootmcs_uuid'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ptree request;
    ASSERT_EQ(KOLMParseRequest(c.json, &request, nullptr), TSK_OK);
    ptree reply;
    ZARNUUID uuid;
    EXPECT_EQ(KOLMExtractRootMcs(request, &uuid, &reply), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(std::string(KOLMUUIDText(uuid).text), kUuid);
      EXPECT_TRUE(reply.empty());
    } else {
      EXPECT_TRUE(uuid.IsNone());
      ExpectError(reply, TSK_ReturnStatusToString(TSK_BAD_PARAM), c.reason);
    }
  }
}

TEST(JsonUtilTest, ErrorResponse) {
  LogCapture capture;
  const TSK_ReturnStatus status = 195887111;  // 0x0bad0007
  // The cast gives both list elements one type; a bare nullptr beside "" would leave the loop's
  // list type undeducible.
  for (const char* reason : {static_cast<const char*>(nullptr), ""}) {
    const ptree reply = KOLMJsonErrorResponse(reason, status);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply.begin()->first, "status");
    EXPECT_EQ(reply.begin()->second.data(), TSK_ReturnStatusToString(status));
  }
  // This has to come before the next call, whose reason is logged with this same prefix.
  EXPECT_FALSE(LogCapture::Contains("KOLMUTL: JSON:"));
  // The dots belong to a value, not a path, so they must not create nested nodes.
  ExpectError(KOLMJsonErrorResponse("a.b has dots", TSK_FAILURE),
              TSK_ReturnStatusToString(TSK_FAILURE), "a.b has dots");
  EXPECT_TRUE(LogCapture::Contains("KOLMUTL: JSON: a.b has dots"));
}

TEST(JsonUtilTest, WriterQuotesEverything) {
  ptree reply;
  reply.put("status_code", 0);
  ptree list;
  // Entries with empty keys are how a property tree represents a JSON array.
  list.push_back(ptree::value_type("", ptree("ReadCount")));
  list.push_back(ptree::value_type("", ptree("WriteCount")));
  reply.add_child("stats", list);
  reply.add_child("empty", ptree());
  struct Case {
    bool separator;
    const char* ending;
  };
  for (const Case& c : {Case{false, "}\n"}, Case{true, "}\n\x1e"}}) {
    std::string text;
    ASSERT_TRUE(KOLMGetJSONStr(reply, c.separator, &text));
    EXPECT_NE(text.find("\"status_code\": \"0\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"empty\": \"\""), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - strlen(c.ending)), c.ending);
    // Read back, the array keeps its order and the value is a string.
    ptree back;
    // The separator byte follows the JSON text and is not part of it, so it is dropped before
    // parsing.
    const std::string body = c.separator ? text.substr(0, text.size() - 1) : text;
    ASSERT_EQ(KOLMParseRequest(body, &back, nullptr), TSK_OK);
    std::vector<std::string> names;
    for (const auto& e : back.get_child("stats")) {
      EXPECT_EQ(e.first, "");
      names.push_back(e.second.data());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ReadCount", "WriteCount"}));
  }
}

// The writer's text is Boost's pretty writer's, byte for byte: every byte
// in keys and values, arrays, nested and empty objects, a key-less top level.
TEST(JsonUtilTest, WriterMatchesBoostsWriterByteForByte) {
  std::string every;
  for (int c = 0; c < 256; c++) {
    every.push_back(static_cast<char>(c));
  }
  ptree all;
  // With the default separator the dot among these bytes would split the path. NUL as separator
  // splits it at the leading NUL instead, giving an empty key above a key made of the other 255
  // bytes.
  all.put_child(ptree::path_type(every, '\0'), ptree(every));
  ptree array;
  for (const char* v : {"", "a/b", "\xc3\xa9\"x\\"}) {
    array.push_back(ptree::value_type("", ptree(v)));
  }
  ptree objects;
  objects.push_back(ptree::value_type("", all));
  objects.push_back(ptree::value_type("", ptree()));
  // One empty key beside a named one: a node is written as an array only when all its keys are
  // empty, so this one is an object.
  ptree mixed;
  mixed.push_back(ptree::value_type("", ptree("1")));
  mixed.push_back(ptree::value_type("k", ptree("2")));
  ptree nested;
  nested.put_child("a.b.c", array);
  nested.add_child("objects", objects);
  nested.add_child("mixed", mixed);
  nested.add_child("empty", ptree());
  ptree keyless;
  keyless.push_back(ptree::value_type("", ptree("x")));
  keyless.push_back(ptree::value_type("", ptree("y")));
  for (const ptree* tree : {&all, &nested, &keyless, &array, &objects}) {
    std::ostringstream boost;
    // The stream named boost does not hide the namespace, because lookup of a name before "::"
    // ignores variables.
    boost::property_tree::write_json(boost, *tree, true);
    std::string text;
    ASSERT_TRUE(KOLMGetJSONStr(*tree, false, &text));
    EXPECT_EQ(text, boost.str());
  }
  std::string empty;
  ASSERT_TRUE(KOLMGetJSONStr(ptree(), false, &empty));
  std::ostringstream boostEmpty;
  boost::property_tree::write_json(boostEmpty, ptree(), true);
  EXPECT_EQ(empty, boostEmpty.str());
}

TEST(JsonUtilTest, WriterFailureLeavesOutAlone) {
  LogCapture capture;
  // A node with both a value and children has no JSON form, which makes the writer fail.
  ptree bad("value");
  bad.put("child", "x");
  ptree reply;
  reply.add_child("node", bad);
  std::string out = "unchanged";
  EXPECT_FALSE(KOLMGetJSONStr(reply, true, &out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(LogCapture::Contains("KOLMUTL:Exception occurred while creating json object: "));
}

TEST(JsonUtilTest, EraseFromResponse) {
  ptree reply;
  for (const char* key :
       {"rootmcs_uuid", "status", "keep", "volume_uuid", "status", "rootmcs_uuid", "tail"}) {
    // push_back keeps repeated keys, whereas put would overwrite the first one and leave no
    // duplicates to erase.
    reply.push_back(ptree::value_type(key, ptree("v")));
  }
  reply.put("nested.status", "stays");
  KOLMEraseFromResponse(&reply);
  std::vector<std::string> keys;
  for (const auto& e : reply) {
    keys.push_back(e.first);
  }
  // Five of the eight top-level entries go, both copies of the repeated keys included, and the
  // rest keep their order. The "status" under "nested" stays because only the top level is
  // searched.
  EXPECT_EQ(keys, (std::vector<std::string>{"keep", "tail", "nested"}));
  EXPECT_EQ(reply.get<std::string>("nested.status"), "stays");
}

}  // namespace
