// Policy text to its configuration-policy expression, the unmarshalling of
// that expression, and the optimal object size of a policy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kolm/policy/expr_text.h"
#include "kolm/policy/zarn_policy.h"

namespace {

// Takes policy text through three stages: the packed expression, that expression printed back as
// text, and the unmarshalled policy structure. ToExpr starts nearly every check by offering a 64
// KiB buffer, comparing the status with the wanted one and cutting the buffer to the bytes
// written, or to nothing when a failure is wanted. Text and Policy then read those bytes
// independently, so a mistake in the packed form shows up in one or the other. Refused input is
// checked by status alone, and damaged bytes also by what they leave allocated.
std::vector<uint8_t> ToExpr(const std::string& text, TSK_ReturnStatus want = TSK_OK) {
  std::vector<uint8_t> buf(0x10000);
  // In and out: the capacity goes in, the size of the expression comes back.
  uint32_t len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(ZARN_QOLTToZarnPolicy(text.data(), text.size(), &len, buf.data()), want) << text;
  buf.resize(want == TSK_OK ? len : 0);
  return buf;
}

std::string Text(const std::vector<uint8_t>& e) {
  std::string text;
  EXPECT_EQ(ZarnExprConv_BinToText(e.data(), static_cast<uint32_t>(e.size()), &text), TSK_OK);
  return text;
}

// Owns whatever From allocates. The structure starts zeroed, so the destructor can run after a
// failed From or none at all; it must walk the same field table that From used.
struct Policy {
  ZarnConfigurationPolicy p = {};
  ~Policy() { ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &p); }
  TSK_ReturnStatus From(const std::vector<uint8_t>& e) {
    return ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyFields,
                                           e.data(), static_cast<uint32_t>(e.size()),
                                           "ZarnConfigurationPolicy", &p);
  }
};

TEST(PolicyExprTest, TextBecomesThePolicyInTableOrderWithoutUnknownAttributes) {
  const std::string text =
      " ( (\"hostFailuresToTolerate\" 2)\n(\"stripeWidth\" 0) (\"unknownThing\" 7)"
      " (\"qoltProfileName\" \"gold \\\"A\\\" \\\\ tier\") (\"iopsLimit\" 5)"
      " (\"proportionalCapacity\" (0 100)) ) ";
  std::vector<uint8_t> e = ToExpr(text);
  // The input gives hostFailuresToTolerate first, yet stripeWidth leads here. Comparing the whole
  // text also shows that unknownThing is gone and the quotes and backslash are escaped again.
  EXPECT_EQ(Text(e),
            "((\"stripeWidth\" 0) (\"proportionalCapacity\" (0 100)) "
            "(\"hostFailuresToTolerate\" 2) (\"iopsLimit\" 5) "
            "(\"qoltProfileName\" \"gold \\\"A\\\" \\\\ tier\"))");
  Policy pol;
  ASSERT_EQ(pol.From(e), TSK_OK);
  EXPECT_EQ(pol.p.hostFailuresToTolerate, 2u);
  EXPECT_EQ(pol.p.stripeWidth, 0u);
  // A value of 0 looks like a field that was never given; only the isSet flag tells them apart.
  EXPECT_EQ(pol.p.isSet.stripeWidth, EXPRMSH_PRESENT);
  EXPECT_EQ(pol.p.iopsLimit, 5u);
  EXPECT_EQ(pol.p.proportionalCapacity.high, 100u);
  ASSERT_NE(pol.p.qoltProfileName, nullptr);
  EXPECT_STREQ(pol.p.qoltProfileName, "gold \"A\" \\ tier");
  EXPECT_EQ(pol.p.replicaPreference, nullptr);
  EXPECT_EQ(pol.p.isSet.replicaPreference, 0);
}

TEST(PolicyExprTest, BadTextIsRefused) {
  const char* cases[] = {
      "",
      "(",
      "((\"a\" 1)",
      "((\"a\" 1)) trailing",
      "((a 1))",
      "7",
      "(7)",
      "((\"stripeWidth\" \"two\"))",
      "((\"stripeWidth\" -1i))",
      "((\"stripeWidth\" 1 2))",
      "((\"readOPS\" (9 5)))",
      "((\"qoltProfileName\" \"unterminated))",
      "((\"qoltProfileName\" \"bad \\q escape\"))",
  };
  // The cases cover broken brackets, text after the list, an unquoted name, values of the wrong
  // type or number, a negative width, a range whose low end 9 is above its high end 5, and bad
  // strings.
  for (const char* c : cases) {
    ToExpr(c, TSK_BAD_PARAM);
  }
  std::string big = "((\"locality\" \"" + std::string(100, 'x') + "\"))";
  std::vector<uint8_t> small(64);
  uint32_t len = static_cast<uint32_t>(small.size());
  EXPECT_EQ(ZARN_QOLTToZarnPolicy(big.data(), big.size(), &len, small.data()),
            TSK_BUFFER_TOO_SMALL);
  // The text's own expression may be larger than the buffer when the policy
  // is not: unknown attributes are dropped.
  std::string unknowns = "((\"stripeWidth\" 3)";
  for (int i = 0; i < 20; i++) {
    unknowns += " (\"unknownAttribute" + std::to_string(i) + "\" \"" + std::string(40, 'y') + "\")";
  }
  unknowns += ")";
  // The refused call above had len as its output, so the capacity is set again.
  len = static_cast<uint32_t>(small.size());
  ASSERT_EQ(ZARN_QOLTToZarnPolicy(unknowns.data(), unknowns.size(), &len, small.data()), TSK_OK);
  EXPECT_EQ(Text(std::vector<uint8_t>(small.begin(), small.begin() + len)),
            "((\"stripeWidth\" 3))");
}

TEST(PolicyExprTest, OldTextFormGivesTheSamePolicyAsTheCurrentForm) {
  struct Case {
    const char* old;
    const char* current;
  };
  const Case cases[] = {
      {"((\"hostFailuresToTolerate\" i0))", "((\"hostFailuresToTolerate\" 0))"},
      {"((\"hostFailuresToTolerate\" i1) (\"stripeWidth\" i2))",
       "((\"hostFailuresToTolerate\" 1) (\"stripeWidth\" 2))"},
      {" (\n(\"stripeWidth\"  i007)(\"replicaPreference\" \"a \\\"b\\\"\") (\"unknownThing\" i-5) "
       ") ",
       "((\"stripeWidth\" 7) (\"replicaPreference\" \"a \\\"b\\\"\"))"},
      {"((\"proportionalCapacity\" i40) (\"forceProvisioning\" i1))",
       "((\"proportionalCapacity\" 40) (\"forceProvisioning\" 1))"},
      {"((\"addressSpace\" i5000000000) (\"qoltProfileGenerationNumber\" i-3) (\"CSN\" i0))",
       "((\"addressSpace\" 5000000000ul) (\"qoltProfileGenerationNumber\" -3l) (\"CSN\" 0ul))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old);
    const std::vector<uint8_t> fromOld = ToExpr(c.old);
    const std::vector<uint8_t> fromCurrent = ToExpr(c.current);
    // Two empty results would compare equal, so emptiness is ruled out first.
    ASSERT_FALSE(fromOld.empty());
    // Byte equality covers the number's type as well as its value: i5000000000 has to pack exactly
    // like 5000000000ul.
    EXPECT_EQ(fromOld, fromCurrent);
    Policy a;
    Policy b;
    ASSERT_EQ(a.From(fromOld), TSK_OK);
    ASSERT_EQ(b.From(fromCurrent), TSK_OK);
    EXPECT_EQ(a.p.hostFailuresToTolerate, b.p.hostFailuresToTolerate);
    EXPECT_EQ(a.p.stripeWidth, b.p.stripeWidth);
    EXPECT_EQ(a.p.isSet.hostFailuresToTolerate, b.p.isSet.hostFailuresToTolerate);
    EXPECT_EQ(a.p.isSet.stripeWidth, b.p.isSet.stripeWidth);
  }
  // Fixed values, because the comparisons above would also pass if both forms were wrong in the
  // same way.
  Policy pol;
  ASSERT_EQ(pol.From(ToExpr("((\"hostFailuresToTolerate\" i1) (\"stripeWidth\" i2))")), TSK_OK);
  EXPECT_EQ(pol.p.hostFailuresToTolerate, 1u);
  EXPECT_EQ(pol.p.stripeWidth, 2u);
  // Texts in neither form, or old integers the field cannot hold, still fail.
  const char* bad[] = {
      "((\"stripeWidth\" i))", "((\"stripeWidth\" i-1))",   "((\"stripeWidth\" i4294967296))",
      "((\"stripeWidth\" i2)", "((\"stripeWidth\" i2 i3))", "((\"stripeWidth\" x2))",
      "((stripeWidth i2))",    "((\"stripeWidth\" i2)) i3", "((\"replicaPreference\" i2))",
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit field holds.
  for (const char* c : bad) {
    ToExpr(c, TSK_BAD_PARAM);
  }
}

TEST(PolicyExprTest, DamagedExpressionsAreRefusedWithNothingAllocated) {
  const std::vector<uint8_t> good =
      ToExpr("((\"qoltProfileId\" \"abc\") (\"stripeWidth\" 3) (\"replicaPreference\" \"x\"))");
  // Every truncation fails.
  for (size_t n = 0; n < good.size(); n++) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    Policy pol;
    EXPECT_EQ(pol.From(cut), TSK_BAD_PARAM) << n;
    // Checked while pol is still alive. A cut near the end comes after strings that could already
    // have been unmarshalled, so null here means a failure leaves none of them behind.
    EXPECT_EQ(pol.p.qoltProfileId, nullptr);
    EXPECT_EQ(pol.p.replicaPreference, nullptr);
  }
  struct Damage {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Damage damages[] = {
      {"outer kind 0", 0, 0},
      {"outer count above its elements", 2, 9},
      {"first name's type", 9, 3},
      {"first name's length past the end", 12, 0xff},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> bad = good;
    // One byte changes per case and the length stays right, so the refusal comes from the content
    // and not from a short buffer.
    bad[d.offset] = d.value;
    Policy pol;
    EXPECT_EQ(pol.From(bad), TSK_BAD_PARAM);
    EXPECT_EQ(pol.p.qoltProfileId, nullptr);
    EXPECT_EQ(pol.p.replicaPreference, nullptr);
  }
}

}  // namespace
