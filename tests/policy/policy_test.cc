// Policy text to its binary expression, the unmarshalling of an expression by
// a field table, and the optimal object size of a policy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kolm/policy/zarn_policy.h"

namespace {

std::vector<uint8_t> ToExpr(const std::string& text, TSK_ReturnStatus want = TSK_OK) {
  std::vector<uint8_t> buf(0x10000);
  uint32_t len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(ZARN_QOLTToZarnPolicy(text.data(), text.size(), &len, buf.data()), want) << text;
  buf.resize(want == TSK_OK ? len : 0);
  return buf;
}

struct Policy {
  ZarnConfigurationPolicy p = {};
  ~Policy() { ExprMsh_DeallocStructure(&exprDefaultAlloc, &zarnConfigurationPolicyFields, &p); }
  TSK_ReturnStatus From(const std::vector<uint8_t>& e) {
    return ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, &zarnConfigurationPolicyFields,
                                           e.data(), static_cast<uint32_t>(e.size()),
                                           "ZarnConfigurationPolicy", &p);
  }
};

TEST(PolicyExprTest, TextBecomesAnExpressionThatUnmarshals) {
  const std::string text =
      " ( (\"hostFailuresToTolerate\" i2)\n(\"stripeWidth\" i-0) (\"unknownThing\" i7)"
      " (\"spbmProfileName\" \"gold \\\"A\\\" \\\\ tier\") (\"iopsLimit\" i-5) ) ";
  std::vector<uint8_t> e = ToExpr(text);
  ASSERT_GE(e.size(), kExprHeaderSize);
  uint32_t magic = 0;
  uint32_t total = 0;
  memcpy(&magic, e.data(), 4);
  memcpy(&total, e.data() + 4, 4);
  EXPECT_EQ(magic, kExprMagic);
  EXPECT_EQ(total, e.size());
  EXPECT_EQ(e[8] | e[9] << 8, 5);
  Policy pol;
  ASSERT_EQ(pol.From(e), TSK_OK);
  EXPECT_EQ(pol.p.hostFailuresToTolerate, 2);
  EXPECT_EQ(pol.p.stripeWidth, 0);
  EXPECT_EQ(pol.p.iopsLimit, -5);
  ASSERT_NE(pol.p.spbmProfileName, nullptr);
  EXPECT_STREQ(pol.p.spbmProfileName, "gold \"A\" \\ tier");
  EXPECT_EQ(pol.p.replicaPreference, nullptr);
}

TEST(PolicyExprTest, BadTextIsRefused) {
  const char* cases[] = {
      "",
      "(",
      "((\"a\" i1)",
      "((\"a\" i1)) trailing",
      "((\"\" i1))",
      "((a i1))",
      "((\"a\" 1))",
      "((\"a\" i))",
      "((\"a\" i99999999999999999999))",
      "((\"a\" \"unterminated))",
      "((\"a\" \"bad \\n escape\"))",
      "((\"a\" i1 i2))",
  };
  for (const char* c : cases) {
    ToExpr(c, TSK_BAD_PARAM);
  }
  std::string big = "((\"a\" \"" + std::string(100, 'x') + "\"))";
  std::vector<uint8_t> small(16);
  uint32_t len = static_cast<uint32_t>(small.size());
  EXPECT_EQ(ZARN_QOLTToZarnPolicy(big.data(), big.size(), &len, small.data()),
            TSK_BUFFER_TOO_SMALL);
}

TEST(PolicyExprTest, DamagedExpressionsAreRefusedWithNothingAllocated) {
  std::vector<uint8_t> good =
      ToExpr("((\"spbmProfileId\" \"abc\") (\"stripeWidth\" i3) (\"replicaPreference\" \"x\"))");
  // Every truncation fails (the total length no longer matches).
  for (size_t n = 0; n < good.size(); n++) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    Policy pol;
    EXPECT_EQ(pol.From(cut), TSK_BAD_PARAM) << n;
    EXPECT_EQ(pol.p.spbmProfileId, nullptr);
  }
  struct Damage {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Damage damages[] = {
      {"magic", 0, 0},
      {"count too high", 8, 9},
      {"unknown kind", 10, 7},
      {"zero name length", 11, 0},
      {"string length past the end", 10 + 1 + 2 + 13, 0xff},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> bad = good;
    bad[d.offset] = d.value;
    Policy pol;
    EXPECT_EQ(pol.From(bad), TSK_BAD_PARAM);
    EXPECT_EQ(pol.p.spbmProfileId, nullptr);
    EXPECT_EQ(pol.p.replicaPreference, nullptr);
  }
  // A string where the table has an integer.
  Policy pol;
  EXPECT_EQ(pol.From(ToExpr("((\"spbmProfileId\" \"abc\") (\"stripeWidth\" \"3\"))")),
            TSK_BAD_PARAM);
  EXPECT_EQ(pol.p.spbmProfileId, nullptr);
}

TEST(PolicyExprTest, OptimalSize) {
  struct Case {
    int64_t ftt;
    int64_t width;
    int64_t component;
    const char* pref;
    TSK_ReturnStatus status;
    uint64_t bytes;
  };
  const uint64_t d = kZarnDefaultMaxComponentSize;
  const Case cases[] = {
      {0, 0, 0, nullptr, TSK_OK, d},
      {1, 0, 0, kZarnReplicaPrefCapacity, TSK_OK, 3 * d},
      {2, 3, 0, kZarnReplicaPrefCapacity, TSK_OK, 12 * d},
      {3, 1, 0, kZarnReplicaPrefCapacity, TSK_OK, d},
      {1, 2, 1 << 20, "RAID-1 (Mirroring) - Performance", TSK_OK, 2 << 20},
      {0, -1, 0, nullptr, TSK_BAD_PARAM, 0},
      {0, 0, -1, nullptr, TSK_BAD_PARAM, 0},
      {2, INT64_MAX, INT64_MAX, kZarnReplicaPrefCapacity, TSK_BAD_PARAM, 0},
  };
  for (const Case& c : cases) {
    ZarnConfigurationPolicy p = {};
    p.hostFailuresToTolerate = c.ftt;
    p.stripeWidth = c.width;
    p.maxComponentSize = c.component;
    p.replicaPreference = const_cast<char*>(c.pref);
    uint64_t bytes = 0;
    EXPECT_EQ(ZARN_GetOptimalSizeForZarnPolicy(&p, &bytes), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

}  // namespace
