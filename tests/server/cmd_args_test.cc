// The text command arguments: the splitting rules against a table and
// against Boost's escaped-list tokenizer (with a reference of the rules
// written out here) on seeded random lines, and the getters and converters
// against a table of lines and what each call reads and leaves.
#include "kolm/server/cmd_args.h"

#include <gtest/gtest.h>

#include <boost/tokenizer.hpp>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kolm/storage/param.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

std::vector<uint64_t> Unconsumed(const KOLMArgs& args) {
  return {args.unconsumed.begin(), args.unconsumed.end()};
}

// Boost's split with the blank-dropping rule; nullopt on a tokenizer error.
std::optional<std::vector<std::string>> BoostSplit(const std::string& line) {
  std::vector<std::string> out;
  try {
    boost::escaped_list_separator<char> sep('\\', ' ', '"');
    boost::tokenizer<boost::escaped_list_separator<char>> tok(line, sep);
    for (const std::string& t : tok) {
      const size_t first = t.find_first_not_of(" \n\r\t");
      if (first == std::string::npos) {
        continue;
      }
      out.push_back(t.substr(first, t.find_last_not_of(" \n\r\t") - first + 1));
    }
  } catch (const boost::escaped_list_error&) {
    return std::nullopt;
  }
  return out;
}

// The splitting rules as written down, independent of Boost.
std::optional<std::vector<std::string>> ReferenceSplit(const std::string& line) {
  std::vector<std::string> raw;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 == line.size()) {
        return std::nullopt;
      }
      const char n = line[++i];
      if (n == '"' || n == ' ' || n == '\\') {
        cur += n;
      } else if (n == 'n') {
        cur += '\n';
      } else {
        return std::nullopt;
      }
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      raw.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  raw.push_back(cur);
  std::vector<std::string> out;
  for (const std::string& t : raw) {
    const size_t first = t.find_first_not_of(" \n\r\t");
    if (first != std::string::npos) {
      out.push_back(t.substr(first, t.find_last_not_of(" \n\r\t") - first + 1));
    }
  }
  return out;
}

TEST(CmdArgsTest, SplittingFollowsTheEscapedListRules) {
  struct Case {
    std::string line;
    TSK_ReturnStatus status;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"ls", TSK_OK, {"ls"}},
      {"  ls   -l  ", TSK_OK, {"ls", "-l"}},
      {"write -inputStr=\"a b\" f", TSK_OK, {"write", "-inputStr=a b", "f"}},
      {"touch \"\"", TSK_OK, {"touch"}},
      {"a\"b c\"d", TSK_OK, {"ab cd"}},
      {"x \"open quote runs on", TSK_OK, {"x", "open quote runs on"}},
      {"ls dir\\", TSK_BAD_PARAM, {}},
      {"ls \\x", TSK_BAD_PARAM, {}},
      {"ls a\\nb", TSK_OK, {"ls", "a\nb"}},
      {"ls a\\ b \\\"q\\\" \\\\", TSK_OK, {"ls", "a b", "\"q\"", "\\"}},
      {"ls \t a\tb \r\n", TSK_OK, {"ls", "a\tb"}},
      {"ls \"  padded  \"", TSK_OK, {"ls", "padded"}},
      {"", TSK_OK, {}},
      {" \t \n", TSK_OK, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    KOLMArgs args;
    args.tokens = {"stale"};
    args.unconsumed = {7};
    std::string error;
    EXPECT_EQ(KOLMPrepareArgs(c.line, &args, &error), c.status);
    EXPECT_EQ(args.tokens, c.tokens);
    std::vector<uint64_t> expected;
    for (uint64_t i = 1; i < c.tokens.size(); i++) {
      expected.push_back(i);
    }
    EXPECT_EQ(Unconsumed(args), expected);
    EXPECT_EQ(error.empty(), c.status == TSK_OK);
  }
}

TEST(CmdArgsTest, RandomLinesSplitAsBoostAndTheRulesDo) {
  // Characters that matter to the rules, and a few that do not.
  const std::string alphabet = "ab-=5 \"\\nx\t\r\n";
  std::mt19937_64 rng(47);
  std::uniform_int_distribution<size_t> lenDist(0, 24);
  std::uniform_int_distribution<size_t> charDist(0, alphabet.size() - 1);
  int errors = 0;
  for (int i = 0; i < 100000; i++) {
    std::string line;
    const size_t len = lenDist(rng);
    for (size_t j = 0; j < len; j++) {
      line += alphabet[charDist(rng)];
    }
    const auto boost = BoostSplit(line);
    const auto reference = ReferenceSplit(line);
    ASSERT_EQ(boost, reference) << "line '" << line << "'";
    KOLMArgs args;
    const TSK_ReturnStatus status = KOLMPrepareArgs(line, &args);
    ASSERT_EQ(status, boost ? TSK_OK : TSK_BAD_PARAM) << "line '" << line << "'";
    ASSERT_EQ(args.tokens, boost.value_or(std::vector<std::string>{})) << "line '" << line << "'";
    ASSERT_EQ(args.unconsumed.size(), args.tokens.empty() ? 0 : args.tokens.size() - 1);
    errors += boost ? 0 : 1;
  }
  // Both outcomes were exercised often.
  EXPECT_GT(errors, 10000);
  EXPECT_LT(errors, 90000);
}

TEST(CmdArgsTest, NumbersAndOptionTokens) {
  struct Case {
    std::string text;
    bool number;
  };
  const Case cases[] = {{"-5", true},     {"-12", true},    {"0", true},
                        {"+7", true},     {"-", false},     {"-x", false},
                        {"-5k", false},   {"-0x10", false}, {"", false},
                        {"12abc", false}, {"5 ", false},    {std::string("1\0", 2), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMArgIsNumber(c.text), c.number) << "'" << c.text << "'";
  }
}

// One call on a split line: what it gives and which indices it leaves.
struct GetterCase {
  const char* what;
  std::string line;
  std::function<std::string(KOLMArgs*)> call;
  std::string result;
  std::vector<uint64_t> left;
};

std::string U64(uint64_t v) { return std::to_string(v); }

TEST(CmdArgsTest, GettersReadAndConsume) {
  KOLMParam param;
  ASSERT_EQ(param.dataBlkShift, 12u);
  auto optStr = [](const char* name) {
    return [name](KOLMArgs* a) {
      std::string v;
      KOLMGetOptStr(a, name, "<def>", &v);
      return v;
    };
  };
  auto optU64 = [](const char* name) {
    return [name](KOLMArgs* a) {
      uint64_t v = 0;
      KOLMGetOptUInt64(a, name, 99, &v);
      return U64(v);
    };
  };
  auto optUnit = [&param](const char* name) {
    return [&param, name](KOLMArgs* a) {
      uint64_t v = 0;
      KOLMGetOptUInt64WithUnit(param, a, name, 99, &v);
      return U64(v);
    };
  };
  auto argU64 = [](uint64_t n) {
    return [n](KOLMArgs* a) {
      uint64_t v = 0;
      KOLMGetArgUInt64(a, n, 99, &v);
      return U64(v);
    };
  };
  auto argUnit = [&param](uint64_t n) {
    return [&param, n](KOLMArgs* a) {
      uint64_t v = 0;
      KOLMGetArgUInt64WithUnit(param, a, n, 99, &v);
      return U64(v);
    };
  };
  auto argStr = [](uint64_t n) {
    return [n](KOLMArgs* a) {
      std::string v;
      KOLMGetArgStr(a, n, "<def>", &v);
      return v;
    };
  };
  auto flag = [](const char* name) {
    return [name](KOLMArgs* a) { return std::string(KOLMGetOpt(a, name) ? "yes" : "no"); };
  };
  const GetterCase cases[] = {
      {"command word only", "ls", argStr(0), "<def>", {}},
      {"negative numbers are positional", "rm -5 x", argStr(1), "x", {1}},
      {"first positional", "rm -5 x", argStr(0), "-5", {2}},
      {"-5x is an option", "rm -5x", argStr(0), "<def>", {1}},
      {"flag does not take a value", "c -s=1", flag("s"), "no", {1}},
      {"valued does not take a flag", "c -s", optStr("s"), "<def>", {1}},
      {"flag", "c a -s b", flag("s"), "yes", {1, 3}},
      {"flag names are case-sensitive", "c -S", flag("s"), "no", {1}},
      {"two '=' match nothing", "c -n=a=b", optStr("n"), "<def>", {1}},
      {"empty value", "c -n=", optStr("n"), "", {}},
      {"first of two values", "c -n=a -n=b", optStr("n"), "a", {2}},
      {"empty value and a unit getter", "c -n=", optUnit("n"), "99", {1}},
      {"4K", "c -n=4K", optUnit("n"), "4096", {}},
      {"1s", "c 1s", argUnit(0), "512", {}},
      {"2blk", "c -n=2blk", optUnit("n"), "8192", {}},
      {"3m", "c 3m", argUnit(0), U64(3ull << 20), {}},
      {"1G", "c 1G", argUnit(0), U64(1ull << 30), {}},
      {"16777215t fits", "c 16777215t", argUnit(0), U64(16777215ull << 40), {}},
      {"16777216t overflows", "c 16777216t", argUnit(0), "99", {1}},
      {"4kb", "c 4kb", argUnit(0), "99", {1}},
      {"unit alone", "c k", argUnit(0), "99", {1}},
      {"plain", "c 12", argU64(0), "12", {}},
      {"largest", "c 18446744073709551615", argU64(0), "18446744073709551615", {}},
      {"beyond 64 bits", "c 18446744073709551616", argU64(0), "99", {1}},
      {"abc", "c abc", argU64(0), "99", {1}},
      {"12abc", "c 12abc", argU64(0), "99", {1}},
      {"-5 is no unsigned number", "c -5", argU64(0), "99", {1}},
      {"sign", "c -n=+5", optU64("n"), "99", {1}},
      {"option number", "c -n=7", optU64("n"), "7", {}},
      {"option abc", "c -n=abc", optU64("n"), "99", {1}},
      {"empty option number", "c -n=", optU64("n"), "99", {}},
      {"-5 unit", "c -n=-5", optUnit("n"), "99", {1}},
      {"absent number", "c", argU64(0), "99", {}},
  };
  for (const GetterCase& c : cases) {
    SCOPED_TRACE(c.what);
    KOLMArgs args;
    ASSERT_EQ(KOLMPrepareArgs(c.line, &args), TSK_OK);
    EXPECT_EQ(c.call(&args), c.result);
    EXPECT_EQ(Unconsumed(args), c.left);
    EXPECT_EQ(KOLMHasExtraArgs(&args), !c.left.empty());
  }
}

TEST(CmdArgsTest, RepeatedReadsAndCounts) {
  KOLMArgs args;
  ASSERT_EQ(KOLMPrepareArgs("cmd -f a -f b -n=1 c -f", &args), TSK_OK);
  EXPECT_EQ(KOLMGetArgSize(&args), 8u);
  EXPECT_EQ(KOLMGetArgNonOptCount(&args), 3u);
  std::string s;
  KOLMCopyArgStr(&args, 2, "", &s);
  EXPECT_EQ(s, "c");
  EXPECT_EQ(args.unconsumed.size(), 7u);
  KOLMGetArgStr(&args, 0, "", &s);
  EXPECT_EQ(s, "a");
  KOLMGetArgStr(&args, 0, "", &s);
  EXPECT_EQ(s, "a");
  EXPECT_TRUE(KOLMGetOpt(&args, "f"));
  EXPECT_TRUE(KOLMGetOpt(&args, "f"));
  EXPECT_TRUE(KOLMGetOpt(&args, "f"));
  EXPECT_FALSE(KOLMGetOpt(&args, "f"));
  // Consumed tokens still count for the positions.
  KOLMGetArgStr(&args, 1, "", &s);
  EXPECT_EQ(s, "b");
  EXPECT_EQ(KOLMGetArgNonOptCount(&args), 3u);
  EXPECT_EQ(Unconsumed(args), (std::vector<uint64_t>{5, 6}));
}

TEST(CmdArgsTest, ExtraArgumentsAreLoggedOnePerToken) {
  LogCapture capture;
  KOLMArgs args;
  ASSERT_EQ(KOLMPrepareArgs("cmd a b", &args), TSK_OK);
  std::string s;
  KOLMGetArgStr(&args, 0, "", &s);
  EXPECT_TRUE(KOLMHasExtraArgs(&args));
  EXPECT_EQ(Unconsumed(args), (std::vector<uint64_t>{2}));
  int warnings = 0;
  for (const std::string& line : LogCapture::Lines()) {
    if (line.find("Extra argument:") != std::string::npos) {
      warnings++;
      EXPECT_NE(line.find("Extra argument: [2] = 'b'"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST(CmdArgsTest, UUIDsAndAliases) {
  const std::string text = "00112233-4455-6677-8899-aabbccddeeff";
  ZARNUUID expected;
  ASSERT_EQ(KOLMUUIDFromString(text, &expected), TSK_OK);
  ZARNUUID other;
  KOLMUUIDGen(&other);
  const std::map<std::string, ZARNUUID> aliases = {{"rmcs", expected}, {"dcs0.root", other}};
  struct Case {
    std::string text;
    bool withAliases;
    TSK_ReturnStatus status;
    ZARNUUID uuid;
  };
  const Case cases[] = {
      {"rmcs", true, TSK_OK, expected},
      {"dcs0.root", true, TSK_OK, other},
      {"dcs0", true, TSK_OK, other},
      {text, true, TSK_OK, expected},
      {text, false, TSK_OK, expected},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", false, TSK_OK, expected},
      {"rmcs", false, TSK_BAD_PARAM, {}},
      {"xyz", true, TSK_BAD_PARAM, {}},
      {text + "junk", true, TSK_BAD_PARAM, {}},
      {text.substr(0, 35), true, TSK_BAD_PARAM, {}},
      {"00112233-4455-6677-8899+aabbccddeeff", true, TSK_BAD_PARAM, {}},
      {"0011223g-4455-6677-8899-aabbccddeeff", true, TSK_BAD_PARAM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZARNUUID out;
    out.words[0] = 0x55;
    EXPECT_EQ(KOLMParseUUIDOrAlias(c.withAliases ? &aliases : nullptr, c.text, &out), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(out, c.uuid);
    } else {
      EXPECT_EQ(out.words[0], 0x55u);
    }
  }
  // The getters: a bad text is consumed and refused; absent or empty give
  // the default.
  KOLMArgs args;
  ASSERT_EQ(KOLMPrepareArgs("c -uuid=" + text + " xyz -other=", &args), TSK_OK);
  ZARNUUID out;
  EXPECT_EQ(KOLMGetOptUUID(&args, "uuid", other, &out), TSK_OK);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(KOLMGetOptUUID(&args, "other", other, &out), TSK_OK);
  EXPECT_EQ(out, other);
  EXPECT_EQ(KOLMGetOptUUID(&args, "absent", expected, &out), TSK_OK);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(KOLMGetArgUUID(nullptr, &args, 0, other, &out), TSK_BAD_PARAM);
  EXPECT_EQ(KOLMGetArgUUID(nullptr, &args, 1, other, &out), TSK_OK);
  EXPECT_EQ(out, other);
  EXPECT_FALSE(KOLMHasExtraArgs(&args));
}

}  // namespace
