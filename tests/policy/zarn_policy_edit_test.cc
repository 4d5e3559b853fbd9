// Synthetic policies, in-place edits, data-protection queries, the optimal
// object size and the core-dump policy, over a fake information tree.
#include "kolm/policy/zarn_policy_edit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kolm/policy/expr_text.h"
#include "kolm/policy/zarn_info_tree.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Host options and local disks; nothing else of the tree is used.
class FakeTree : public ZarnInfoTree {
 public:
  // The defaults describe a disk that the core-dump policy accepts, so a test changes just the
  // property it is about. Disks are brace-initialised by position, so the order of the fields
  // matters.
  struct Disk {
    std::string name;
    std::string tier = "capacity";
    uint8_t format = 5;
    uint32_t dataFlag = 1;
    uint8_t busy = 0;
  };
  // Integer options by name. A test that erases one makes Get answer TSK_NOT_FOUND for it.
  std::map<std::string, int32_t> options = {{"TolpMaxComponentSizeGB", 255},
                                            {"TolpRaid5ConfigNumData", 3},
                                            {"TolpRaid6ConfigNumData", 4},
                                            {"HftOverride", 1}};
  std::vector<Disk> disks;

  TSK_ReturnStatus NodeInfoLookup(uint32_t, uint32_t, ZarnJekNodeInfo**) override {
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus ChildNodeLookup(const ZarnJekNodeInfo*, uint32_t, const char*,
                                   ZarnJekNodeInfo**) override {
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus GetModuleIDForModule(const char*, uint32_t*) override { return TSK_NOT_FOUND; }
  TSK_ReturnStatus LookupOutputTypeOfGet(uint32_t, uint32_t,
                                         std::shared_ptr<const ZarnJekType>*) override {
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus GetInstanceListAlloc(uint32_t node, const ZarnJekParamList* params,
                                        ZarnJekParamList** instances) override {
    // Answers for one node and one parameter value only; any other request looks as if the node
    // were absent. With no disks the call still succeeds and gives an empty list.
    if (node != 5015 || params->params.size() != 1 || params->params[0].stringValue != "mulk") {
      return TSK_NOT_FOUND;
    }
    *instances = new ZarnJekParamList;
    // The list keeps the order of disks, which is what gives an index into the local disks a fixed
    // meaning in the tests.
    for (const Disk& d : disks) {
      ZarnJekParam p;
      p.kind = ZarnJekParam::kString;
      p.stringValue = d.name;
      (*instances)->params.push_back(p);
    }
    return TSK_OK;
  }
  TSK_ReturnStatus LookupChildren(uint32_t, uint32_t, std::vector<ZarnJekChild>*) override {
    return TSK_NOT_FOUND;
  }
  // Serves two kinds of record, told apart by node and by the exact size of the buffer: an integer
  // option and the properties of a disk.
  TSK_ReturnStatus Get(uint32_t node, const ZarnJekParamList* params, void* buffer,
                       uint32_t size) override {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (node == kJekNodeConfigIntOpts && size == kJekIntOptRecordSize &&
        params->params.size() == 2 && params->params[0].stringValue == "ZARN") {
      auto it = options.find(params->params[1].stringValue);
      if (it == options.end()) return TSK_NOT_FOUND;
      // Writes just the four bytes of the value; the rest of the caller's record stays as it was.
      memcpy(out + kJekIntOptValueOffset, &it->second, sizeof(int32_t));
      return TSK_OK;
    }
    if (node == 5016 && size == 6376 && params->params.size() == 2) {
      for (const Disk& d : disks) {
        // The disk is chosen by the second parameter. A name that is not in the list falls through
        // to TSK_NOT_FOUND.
        if (d.name != params->params[1].stringValue) continue;
        // The record is cleared first, so the fields not set below read as zero. The offsets have
        // to agree with those the policy code reads.
        memset(out, 0, size);
        memcpy(out + 384, d.tier.c_str(), d.tier.size() + 1);
        out[512] = d.format;
        // Offset 515 is not a multiple of four, so the value is copied byte by byte instead of
        // stored through a pointer.
        memcpy(out + 515, &d.dataFlag, sizeof(d.dataFlag));
        out[5550] = d.busy;
        return TSK_OK;
      }
    }
    return TSK_NOT_FOUND;
  }
  // Answers TSK_OK every time, so a signature check lets callers go on to the tree. The
  // kernelBuildDate buffer is left as the caller had it.
  TSK_ReturnStatus CheckSig(char kernelBuildDate[kJekBuildDateSize],
                            const char** ownBuildDate) override {
    *ownBuildDate = ZarnInfoTree_BuildDate();
    return TSK_OK;
  }
};

// Installs tree_ for the whole process. The tree is installed by pointer, so a test may change its
// options or disks at any time and the next call sees it. It is uninstalled before tree_ is
// destroyed.
class PolicyEditTest : public ::testing::Test {
 protected:
  void SetUp() override { ZarnInfoTree_Install(&tree_); }
  void TearDown() override { ZarnInfoTree_Install(nullptr); }

  FakeTree tree_;
};

// The expression of a policy text, in a buffer of the in-place size.
std::vector<uint8_t> Expr(const std::string& text, uint32_t* length) {
  // The buffer keeps its full size and the used length is returned apart from it, because an
  // in-place edit may make the policy longer.
  std::vector<uint8_t> buf(kZarnPolicyEditBufferSize);
  *length = kZarnPolicyEditBufferSize;
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), buf.data(), length), TSK_OK) << text;
  return buf;
}

std::string Text(const uint8_t* expr, uint32_t length) {
  std::string text;
  EXPECT_EQ(ZarnExprConv_BinToText(expr, length, &text), TSK_OK);
  return text;
}

// Holds a decoded policy and frees it with the allocator and field table that decoded it. The
// value starts zeroed, so destroying one that was never filled is fine.
struct Policy {
  ZarnConfigurationPolicy p = {};
  ~Policy() { ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &p); }
  // Goes from text to an expression and on to the structure. The returned status is that of the
  // last step; a text that does not convert is reported by Expr.
  TSK_ReturnStatus From(const std::string& text) {
    uint32_t length = 0;
    std::vector<uint8_t> e = Expr(text, &length);
    return ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyFields,
                                           e.data(), length, "ZarnConfigurationPolicy", &p);
  }
};

// Written with braces, as policy text needs. The two values differ in every byte, so a mix-up of
// the attributes that hold them shows.
constexpr const char* kUuidA = "{00112233-4455-6677-8899-aabbccddeeff}";
constexpr const char* kUuidB = "{ffeeddcc-bbaa-9988-7766-554433221100}";

// Skips the opening brace. The closing one is still in the string passed on, and the parser must
// accept it.
ZARNUUID Uuid(const char* braced) {
  ZARNUUID u;
  EXPECT_TRUE(KOLMUUIDParse(braced + 1, &u));
  return u;
}

// Whether every expected line was logged (as the start of a line) and no
// other line of the helpers (the marshalling layer's own lines aside).
void ExpectLines(const std::vector<std::string>& expected, const std::string& context) {
  std::vector<std::string> got;
  std::string all;
  for (const std::string& l : LogCapture::Lines()) {
    all += l + "|";
    // Keeps lines that contain "ZARN" anywhere or begin with "Marshal". Other lines are not
    // counted, but they still appear in the failure message through all.
    if (l.find("ZARN") != std::string::npos || l.rfind("Marshal", 0) == 0) got.push_back(l);
  }
  for (const std::string& e : expected) {
    bool found = false;
    // An expected line needs to match only the beginning, so a caller can stop before a status
    // text or other detail that it does not want to fix.
    for (const std::string& l : got) found = found || l.rfind(e, 0) == 0;
    EXPECT_TRUE(found) << context << ": missing line \"" << e << "\" in " << all;
  }
  // Comparing the counts catches unexpected lines, and an empty list demands silence. The order of
  // the lines is not checked.
  EXPECT_EQ(got.size(), expected.size()) << context << ": " << all;
}

// Runs each edit over a full-size buffer and checks its status, the resulting policy and the log
// lines. The lambdas give functions with different parameters one common signature.
TEST_F(PolicyEditTest, InPlaceEditsGiveTheExpectedPolicyAndLines) {
  using Edit = std::function<TSK_ReturnStatus(uint8_t*, uint32_t*)>;
  const ZARNUUID a = Uuid(kUuidA);
  const Edit spaceEff = ZARN_HandleSpaceEfficiency;
  const Edit hft = [](uint8_t* b, uint32_t* l) { return ZARN_ReadSetHftInPolicy(false, b, l); };
  const Edit hftForce = [](uint8_t* b, uint32_t* l) { return ZARN_ReadSetHftInPolicy(true, b, l); };
  const Edit removeDp = ZARN_RemoveDpPolicy;
  const Edit setCg = [a](uint8_t* b, uint32_t* l) { return ZARN_SetCgIdInZarnPolicy(b, l, &a); };
  const Edit setTarget = [a](uint8_t* b, uint32_t* l) {
    return ZARN_SetTargetSourceCgIdInZarnPolicy(b, l, &a);
  };
  const Edit setLeader = [](uint8_t* b, uint32_t* l) {
    return ZARN_SetCgLeaderInZarnPolicy(b, l, 0);
  };
  // The value is 1099511627776, too large for 32 bits, so losing the upper half would show in the
  // text.
  const Edit setPaused = [](uint8_t* b, uint32_t* l) {
    return ZARN_SetProtectionPausedInZarnPolicy(b, l, 1ull << 40);
  };
  // Adapts a function with separate input and output to the in-place signature. The output starts
  // as 0xee bytes, so the zero fill after the result has to come from the function.
  const Edit nsForce = [](uint8_t* b, uint32_t* l) {
    std::vector<uint8_t> out(kZarnPolicyEditBufferSize, 0xee);
    uint32_t outLength = kZarnPolicyEditBufferSize;
    TSK_ReturnStatus s = ZARN_ForceNamespacePolicyAttributes(b, *l, out.data(), &outLength);
    if (s == TSK_OK) {
      // The rest of the output is zero-filled.
      for (uint32_t i = outLength; i < out.size(); i++) {
        // A byte that is not zero turns into TSK_FAILURE, which then differs from the status the
        // case expects.
        if (out[i] != 0) return TSK_FAILURE;
      }
      memcpy(b, out.data(), outLength);
      *l = outLength;
    }
    return s;
  };
  // A mixture of data-protection and image attributes; removing the data-protection policy must
  // take out both kinds.
  const std::string dp = std::string("(\"localSnapshotFrequency\" 60) (\"protectionCgUuid\" ") +
                         kUuidB + ") (\"remotePolicyTag\" \"gold\") (\"targetSourceCgUuid\" " +
                         kUuidB + ") (\"imageUuid\" " + kUuidA +
                         ") (\"protectionPausedState\" 5ul)";

  struct Case {
    const char* name;
    std::string input;
    Edit edit;
    TSK_ReturnStatus status;
    std::string output;  // empty: the buffer is left as it was
    std::vector<std::string> lines;
  };
  // Thin becomes a proportionalCapacity of (0 100) and thick becomes 100. Case does not matter and
  // the given spelling is kept, but "th" and "thinner" are refused. A given capacity wins over
  // spaceEfficiency, and fullyProvisioned wins over both: (0 50) turns into 100. Namespace forcing
  // corrects attributes that are present and does not add a missing cacheReservation. An existing
  // hostFailuresToTolerate of 0 is kept, even when forceProvisioning is added.
  const Case cases[] = {
      {"thin alone",
       "((\"spaceEfficiency\" \"thin\"))",
       spaceEff,
       TSK_OK,
       "((\"proportionalCapacity\" (0 100)) (\"spaceEfficiency\" \"thin\"))",
       {}},
      {"THICK",
       "((\"spaceEfficiency\" \"THICK\"))",
       spaceEff,
       TSK_OK,
       "((\"proportionalCapacity\" 100) (\"spaceEfficiency\" \"THICK\"))",
       {}},
      {"fully provisioned",
       "((\"proportionalCapacity\" (0 50)) (\"fullyProvisioned\" 1) "
       "(\"spaceEfficiency\" \"thin\"))",
       spaceEff,
       TSK_OK,
       "((\"proportionalCapacity\" 100) (\"fullyProvisioned\" 1) "
       "(\"spaceEfficiency\" \"thin\"))",
       {" ZARN_HandleSpaceEfficiency: Ignoring proportionalCapacity in policy\n",
        " ZARN_HandleSpaceEfficiency: Ignoring spaceEfficiency in policy\n"}},
      {"th",
       "((\"spaceEfficiency\" \"th\"))",
       spaceEff,
       TSK_BAD_PARAM,
       "",
       {" ZARN_HandleSpaceEfficiency: Invalid spaceEfficiency value: th\n"}},
      {"thinner",
       "((\"spaceEfficiency\" \"thinner\"))",
       spaceEff,
       TSK_BAD_PARAM,
       "",
       {" ZARN_HandleSpaceEfficiency: Invalid spaceEfficiency value: thinner\n"}},
      {"empty value",
       "((\"spaceEfficiency\" \"\"))",
       spaceEff,
       TSK_BAD_PARAM,
       "",
       {" ZARN_HandleSpaceEfficiency: Invalid spaceEfficiency value: \n"}},
      {"capacity given",
       "((\"proportionalCapacity\" (0 50)) (\"spaceEfficiency\" \"thick\"))",
       spaceEff,
       TSK_OK,
       "",
       {" ZARN_HandleSpaceEfficiency: Ignoring spaceEfficiency in policy\n"}},
      {"no space efficiency", "((\"stripeWidth\" 2))", spaceEff, TSK_OK, "", {}},
      {"namespace forcing",
       "((\"stripeWidth\" 4) (\"cacheReservation\" 7) (\"proportionalCapacity\" (10 50)))",
       nsForce,
       TSK_OK,
       "((\"stripeWidth\" 1) (\"cacheReservation\" 0) (\"proportionalCapacity\" (0 100)))",
       {" ZARN_ForceNamespacePolicyAttributes: overriding specified proportional capacity "
        "reservation to zero ",
        " ZARN_ForceNamespacePolicyAttributes: overriding specified proportional capacity "
        "maximum to 100%",
        " ZARN_ForceNamespacePolicyAttributes: overriding specified cache reservation to zero ",
        " ZARN_ForceNamespacePolicyAttributes: overriding specified stripe width to 1"}},
      {"namespace already",
       "((\"stripeWidth\" 1) (\"proportionalCapacity\" (0 100)))",
       nsForce,
       TSK_OK,
       "((\"stripeWidth\" 1) (\"proportionalCapacity\" (0 100)))",
       {}},
      {"hft added",
       "((\"stripeWidth\" 2))",
       hft,
       TSK_OK,
       "((\"stripeWidth\" 2) (\"hostFailuresToTolerate\" 1))",
       {" ZARN_ReadSetHftInPolicy: Adding hostFailuresToTolerate = 1 to policy\n"}},
      {"hft kept",
       "((\"hostFailuresToTolerate\" 0))",
       hftForce,
       TSK_OK,
       "((\"hostFailuresToTolerate\" 0) (\"forceProvisioning\" 1))",
       {}},
      {"remove dp",
       "((\"stripeWidth\" 2) (\"lowerFailureDomainScope\" \"rack\") " + dp + ")",
       removeDp,
       TSK_OK,
       "((\"stripeWidth\" 2) (\"lowerFailureDomainScope\" \"rack\"))",
       {}},
      {"set cg",
       "((\"stripeWidth\" 2))",
       setCg,
       TSK_OK,
       std::string("((\"stripeWidth\" 2) (\"protectionCgUuid\" ") + kUuidA + "))",
       {}},
      {"set target",
       "((\"protectionCgUuid\" " + std::string(kUuidB) + "))",
       setTarget,
       TSK_OK,
       std::string("((\"protectionCgUuid\" ") + kUuidB + ") (\"targetSourceCgUuid\" " + kUuidA +
           "))",
       {}},
      {"set leader 0", "()", setLeader, TSK_OK, "((\"isProtectionCgLeader\" 0))", {}},
      {"set paused",
       "((\"imageUuid\" " + std::string(kUuidA) + "))",
       setPaused,
       TSK_OK,
       std::string("((\"imageUuid\" ") + kUuidA + ") (\"protectionPausedState\" 1099511627776ul))",
       {}},
      {"not a policy",
       "(1 2)",
       spaceEff,
       TSK_BAD_PARAM,
       "",
       {" ZARN_HandleSpaceEfficiency: Failed to unmarshal policy: "}},
  };
  for (const Case& c : cases) {
    uint32_t length = 0;
    std::vector<uint8_t> buf = Expr(c.input, &length);
    // Copies the whole buffer, so an edit that should change nothing is also checked for stray
    // writes beyond the used length.
    const std::vector<uint8_t> before = buf;
    const uint32_t lengthBefore = length;
    {
      // The capture ends before the result is turned into text, so it holds the lines of the edit
      // alone.
      LogCapture log;
      EXPECT_EQ(c.edit(buf.data(), &length), c.status) << c.name;
      ExpectLines(c.lines, c.name);
    }
    if (c.output.empty()) {
      EXPECT_EQ(length, lengthBefore) << c.name;
      EXPECT_EQ(buf, before) << c.name;
    } else {
      EXPECT_EQ(Text(buf.data(), length), c.output) << c.name;
    }
  }
}

TEST_F(PolicyEditTest, RemoveDpPolicyKeepsTheFirst42AttributesOfAFullPolicy) {
  // Every attribute present (zero values, written because flagged).
  ZarnConfigurationPolicy full = {};
  // Each presence flag is a single byte, so filling the whole block marks every attribute as
  // present.
  memset(&full.isSet, EXPRMSH_PRESENT, sizeof full.isSet);
  std::vector<uint8_t> buf(kZarnPolicyEditBufferSize);
  uint32_t length = kZarnPolicyEditBufferSize;
  ASSERT_EQ(ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields, "ZarnConfigurationPolicy",
                                           &full, &length, buf.data()),
            TSK_OK);
  ASSERT_EQ(ZARN_RemoveDpPolicy(buf.data(), &length), TSK_OK);
  ZarnConfigurationPolicy p = {};
  ASSERT_EQ(ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyFields,
                                            buf.data(), length, "ZarnConfigurationPolicy", &p),
            TSK_OK);
  for (uint32_t i = 0; i < ZARN_CONFIG_POLICY_NUM_FIELDS; i++) {
    const ExprMshFieldDesc& d = zarnConfigurationPolicyFields[i];
    // Finds the flag through the field table, so the loop covers all attributes without naming
    // them.
    const uint8_t present = reinterpret_cast<const uint8_t*>(&p)[d.presenceOffset];
    // Fields 0 to 41 must survive and those from 42 on must be gone. The rule rests on table
    // position, so an attribute inserted before that point moves the boundary.
    EXPECT_EQ(present != 0, i < 42) << d.name;
  }
  ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &p);
}

// An override of 0 is logged as added, yet the policy stays "()". A missing option is different:
// it falls back to 1, which is written, and logs a line for the fallback as well.
TEST_F(PolicyEditTest, HftOverrideZeroStaysAbsentAndAMissingOptionDefaultsToOne) {
  struct Case {
    bool present;
    int32_t value;
    const char* output;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {true, 0, "()", {" ZARN_ReadSetHftInPolicy: Adding hostFailuresToTolerate = 0 to policy\n"}},
      {true,
       2,
       "((\"hostFailuresToTolerate\" 2))",
       {" ZARN_ReadSetHftInPolicy: Adding hostFailuresToTolerate = 2 to policy\n"}},
      {false,
       0,
       "((\"hostFailuresToTolerate\" 1))",
       {" ZARN_ReadSetHftInPolicy: Error getting HftOverride value, defaulting to 1",
        " ZARN_ReadSetHftInPolicy: Adding hostFailuresToTolerate = 1 to policy\n"}},
  };
  for (const Case& c : cases) {
    if (c.present) {
      // Changes the installed tree directly, and the next call reads the new value.
      tree_.options["HftOverride"] = c.value;
    } else {
      tree_.options.erase("HftOverride");
    }
    uint32_t length = 0;
    std::vector<uint8_t> buf = Expr("()", &length);
    {
      LogCapture log;
      ASSERT_EQ(ZARN_ReadSetHftInPolicy(false, buf.data(), &length), TSK_OK);
      ExpectLines(c.lines, c.output);
    }
    EXPECT_EQ(Text(buf.data(), length), c.output);
  }
}

TEST_F(PolicyEditTest, DataProtectionSetCompareAndGet) {
  const ZARNUUID a = Uuid(kUuidA);
  const ZARNUUID b = Uuid(kUuidB);
  // A value in this record counts only when its flag is set. The remoteRpo of 0 is flagged and
  // must be written, while the remoteInstancesRetained of 9 has no flag and must not appear.
  ZarnDpPolicy dp = {};
  dp.localSnapshotFrequency = 30;
  dp.isSet.localSnapshotFrequency = EXPRMSH_PRESENT;
  dp.protectionCgUuid = a;
  dp.isSet.protectionCgUuid = EXPRMSH_PRESENT;
  dp.remoteRpo = 0;
  dp.isSet.remoteRpo = EXPRMSH_PRESENT;
  // The tag is a local array and not allocated memory, so this record must not be passed to
  // ZARN_FreeDpPolicy.
  char tag[] = "silver";
  dp.sourcePolicyTag = tag;
  dp.isSet.sourcePolicyTag = EXPRMSH_PRESENT;
  // Not present: not set.
  dp.remoteInstancesRetained = 9;

  uint32_t length = 0;
  // The edit has to replace the frequency of 5 with 30 and leave stripeWidth, which is no
  // data-protection attribute, untouched.
  std::vector<uint8_t> buf = Expr("((\"stripeWidth\" 2) (\"localSnapshotFrequency\" 5))", &length);
  ASSERT_EQ(ZARN_SetDpPolicyInZarnPolicy(buf.data(), &length, &dp), TSK_OK);
  EXPECT_EQ(Text(buf.data(), length),
            std::string("((\"stripeWidth\" 2) (\"localSnapshotFrequency\" 30) "
                        "(\"protectionCgUuid\" ") +
                kUuidA + ") (\"remoteRpo\" 0) (\"sourcePolicyTag\" \"silver\"))");
  EXPECT_EQ(ZARN_SetDpPolicyInZarnPolicy(buf.data(), &length, nullptr), TSK_BAD_PARAM);

  bool has = false;
  ASSERT_EQ(ZARN_HasDpPolicy(buf.data(), length, &has), TSK_OK);
  EXPECT_TRUE(has);
  uint32_t plainLength = 0;
  // An imageUuid does not make a policy a data-protection policy; it belongs to the image
  // attributes.
  std::vector<uint8_t> plain =
      Expr("((\"stripeWidth\" 2) (\"imageUuid\" " + std::string(kUuidA) + "))", &plainLength);
  ASSERT_EQ(ZARN_HasDpPolicy(plain.data(), plainLength, &has), TSK_OK);
  EXPECT_FALSE(has);
  EXPECT_FALSE(ZARN_PolicyHasDpPolicy(nullptr));

  // Compare: the same, a value differing, an attribute only on one side, an
  // attribute left out of the comparison (the tags and the leader flag).
  bool same = false;
  struct Cmp {
    std::string other;
    TSK_ReturnStatus status;
    bool same;
  };
  const std::string base = std::string("(\"localSnapshotFrequency\" 30) (\"protectionCgUuid\" ") +
                           kUuidA + ") (\"remoteRpo\" 0)";
  // The policy in buf also holds stripeWidth and the tag "silver". The first case has neither and
  // still counts as the same, since only the compared attributes matter. A policy with no
  // data-protection attributes at all is an error, not a difference.
  const Cmp cmps[] = {
      {"(" + base + ")", TSK_OK, true},
      {"(" + base + " (\"remotePolicyTag\" \"x\") (\"isProtectionCgLeader\" 1))", TSK_OK, true},
      {"((\"localSnapshotFrequency\" 31) (\"protectionCgUuid\" " + std::string(kUuidA) +
           ") (\"remoteRpo\" 0))",
       TSK_OK, false},
      {"(" + base + " (\"imageCgUuid\" " + kUuidB + "))", TSK_OK, false},
      {"((\"localSnapshotFrequency\" 30) (\"protectionCgUuid\" " + std::string(kUuidA) + "))",
       TSK_OK, false},
      {"((\"stripeWidth\" 2))", TSK_BAD_PARAM, false},
  };
  for (const Cmp& c : cmps) {
    uint32_t otherLength = 0;
    std::vector<uint8_t> other = Expr(c.other, &otherLength);
    // Starts from the opposite answer, so a call that succeeds without writing its result is
    // caught.
    same = !c.same;
    EXPECT_EQ(ZARN_AreDpPoliciesSame(buf.data(), length, other.data(), otherLength, &same),
              c.status)
        << c.other;
    if (c.status == TSK_OK) {
      EXPECT_EQ(same, c.same) << c.other;
    }
  }
  EXPECT_EQ(ZARN_AreDpPoliciesSame(buf.data(), length, buf.data(), length, nullptr), TSK_BAD_PARAM);

  // Check and get: data-protection and image attributes into the records.
  uint32_t fullLength = 0;
  std::vector<uint8_t> full = Expr(
      std::string("((\"localQuiesceEveryMth\" 4) (\"remotePolicyTag\" \"gold\") "
                  "(\"targetSourceCgUuid\" ") +
          kUuidB + ") (\"recoveredFromCgUuid\" " + kUuidA + ") (\"protectionPausedState\" 7ul))",
      &fullLength);
  ZarnDpPolicy got = {};
  ZarnImagePolicy image = {};
  // The records start zeroed, and the flags tell which values were found. Attributes missing from
  // the policy keep a flag of 0.
  ASSERT_EQ(ZARN_CheckAndGetDpPolicy(full.data(), fullLength, &has, &got, &image), TSK_OK);
  EXPECT_TRUE(has);
  EXPECT_EQ(got.localQuiesceEveryMth, 4u);
  EXPECT_TRUE(got.isSet.localQuiesceEveryMth);
  ASSERT_NE(got.remotePolicyTag, nullptr);
  EXPECT_STREQ(got.remotePolicyTag, "gold");
  EXPECT_EQ(got.targetSourceCgUuid, b);
  EXPECT_FALSE(got.isSet.localSnapshotFrequency);
  EXPECT_FALSE(got.isSet.sourcePolicyTag);
  EXPECT_EQ(image.recoveredFromCgUuid, a);
  EXPECT_TRUE(image.isSet.recoveredFromCgUuid);
  EXPECT_EQ(image.protectionPausedState, 7u);
  EXPECT_FALSE(image.isSet.imageUuid);
  // The strings in the record belong to the caller. Freeing releases them and sets the pointers to
  // null.
  ZARN_FreeDpPolicy(&got);
  EXPECT_EQ(got.remotePolicyTag, nullptr);

  ZarnDpPolicy none = {};
  ZarnImagePolicy noImage = {};
  ASSERT_EQ(ZARN_CheckAndGetDpPolicy(plain.data(), plainLength, &has, &none, &noImage), TSK_OK);
  EXPECT_FALSE(has);
  // The policy does hold an imageUuid, but without data-protection attributes the image record is
  // not filled either.
  EXPECT_FALSE(noImage.isSet.imageUuid);
  EXPECT_EQ(ZARN_CheckAndGetDpPolicy(plain.data(), plainLength, &has, nullptr, &noImage),
            TSK_BAD_PARAM);
}

// A getter must tell an absent attribute from one that is present with the value 0.
TEST_F(PolicyEditTest, CgGettersGiveTheAttributeOrNotFoundWithTheirLine) {
  const ZARNUUID a = Uuid(kUuidA);
  uint32_t fullLength = 0;
  std::vector<uint8_t> full = Expr(std::string("((\"protectionCgUuid\" ") + kUuidA +
                                       ") (\"isProtectionCgLeader\" 0) "
                                       "(\"targetSourceCgUuid\" " +
                                       kUuidA + ") (\"recoveredFromCgUuid\" " + kUuidA + "))",
                                   &fullLength);
  uint32_t emptyLength = 0;
  std::vector<uint8_t> empty = Expr("((\"stripeWidth\" 3))", &emptyLength);
  using Getter = TSK_ReturnStatus (*)(const uint8_t*, uint32_t, ZARNUUID*);
  struct Case {
    Getter get;
    const char* line;
  };
  const Case cases[] = {
      {ZARN_GetCgIdInZarnPolicy, " ZARN_GetCgIdInZarnPolicy: CgId not present in given policy.\n"},
      {ZARN_GetTargetSourceCgIdInZarnPolicy,
       " ZARN_GetTargetSourceCgIdInZarnPolicy: SourceCgUuid not present in given policy.\n"},
      {ZARN_GetRecoveredFromCgIdInZarnPolicy,
       " ZARN_GetRecoveredFromCgIdInZarnPolicy: recoveredFromCgUuid not present in given "
       "policy.\n"},
  };
  for (const Case& c : cases) {
    ZARNUUID u;
    EXPECT_EQ(c.get(full.data(), fullLength, &u), TSK_OK) << c.line;
    EXPECT_EQ(u, a);
    // Starts after the successful call, so the expected line is the one from the policy without
    // the attribute.
    LogCapture log;
    EXPECT_EQ(c.get(empty.data(), emptyLength, &u), TSK_NOT_FOUND) << c.line;
    ExpectLines({c.line}, c.line);
  }
  // Starts at 7 so that reading the stored 0 proves the value was written.
  uint32_t leader = 7;
  EXPECT_EQ(ZARN_GetCgLeaderInZarnPolicy(full.data(), fullLength, &leader), TSK_OK);
  EXPECT_EQ(leader, 0u);
  LogCapture log;
  EXPECT_EQ(ZARN_GetCgLeaderInZarnPolicy(empty.data(), emptyLength, &leader), TSK_NOT_FOUND);
  ExpectLines({" ZARN_GetCgLeaderInZarnPolicy: isProtectionCgLeader not present in given "
               "policy.\n"},
              "leader");
}

TEST_F(PolicyEditTest, CopySourcePolicyTagNeedsBothCgUuids) {
  const std::string withCg = std::string("(\"targetSourceCgUuid\" ") + kUuidA + ")";
  struct Case {
    std::string source;
    std::string target;
    TSK_ReturnStatus status;
    std::string output;
  };
  // Both policies need a targetSourceCgUuid, and one that is all zeros counts as none. In the
  // first output the tag stands before the UUID because attributes are written in table order, not
  // in the order they were added.
  const Case cases[] = {
      {"((\"sourcePolicyTag\" \"gold\") " + withCg + ")", "((\"stripeWidth\" 2) " + withCg + ")",
       TSK_OK, "((\"stripeWidth\" 2) (\"sourcePolicyTag\" \"gold\") " + withCg + ")"},
      // Absent in the source: written, empty.
      {"(" + withCg + ")", "((\"sourcePolicyTag\" \"old\") " + withCg + ")", TSK_OK,
       "((\"sourcePolicyTag\" \"\") " + withCg + ")"},
      {"((\"sourcePolicyTag\" \"gold\"))", "(" + withCg + ")", TSK_BAD_PARAM, ""},
      {"((\"sourcePolicyTag\" \"gold\") " + withCg + ")", "((\"stripeWidth\" 2))", TSK_BAD_PARAM,
       ""},
      {"((\"sourcePolicyTag\" \"gold\") (\"targetSourceCgUuid\" "
       "{00000000-0000-0000-0000-000000000000}))",
       "(" + withCg + ")", TSK_BAD_PARAM, ""},
  };
  for (const Case& c : cases) {
    uint32_t sourceLength = 0;
    std::vector<uint8_t> source = Expr(c.source, &sourceLength);
    uint32_t targetLength = 0;
    std::vector<uint8_t> target = Expr(c.target, &targetLength);
    const std::vector<uint8_t> before = target;
    LogCapture log;
    EXPECT_EQ(ZARN_CopySourcePolicyTagInZarnPolicy(source.data(), sourceLength, target.data(),
                                                   &targetLength),
              c.status)
        << c.source << " " << c.target;
    if (c.status == TSK_OK) {
      EXPECT_EQ(Text(target.data(), targetLength), c.output);
      ExpectLines({}, c.source);
    } else {
      // A refused copy must leave the target exactly as it was, bytes past its length included.
      EXPECT_EQ(target, before);
      ExpectLines({" ZARN_CopySourcePolicyTagInZarnPolicy: Invalid input replica policy : "},
                  c.source);
    }
  }
  uint32_t targetLength = 0;
  std::vector<uint8_t> target = Expr("(" + withCg + ")", &targetLength);
  const uint8_t junk[] = {0xff, 0x00, 0x13};
  LogCapture log;
  // Bytes that are no expression fail earlier, while the source is being read, and log a different
  // line from the check for the UUIDs.
  EXPECT_NE(ZARN_CopySourcePolicyTagInZarnPolicy(junk, sizeof(junk), target.data(), &targetLength),
            TSK_OK);
  ExpectLines({" ZARN_CopySourcePolicyTagInZarnPolicy: Failed to unmarshal source policy: "},
              "junk");
}

TEST_F(PolicyEditTest, SyntheticPolicies) {
  struct Case {
    uint32_t policyClass;
    const char* text;
  };
  // Classes 4 and 5 also get forceProvisioning; class 0, which names no class, still gets the
  // plain policy.
  const Case cases[] = {
      {0, "((\"hostFailuresToTolerate\" 1))"},
      {2, "((\"hostFailuresToTolerate\" 1))"},
      {4, "((\"hostFailuresToTolerate\" 1) (\"forceProvisioning\" 1))"},
      {5, "((\"hostFailuresToTolerate\" 1) (\"forceProvisioning\" 1))"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(1024);
    uint32_t length = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(ZARN_CreateFakePolicy(c.policyClass, &length, buf.data()), TSK_OK);
    EXPECT_EQ(Text(buf.data(), length), c.text) << c.policyClass;
  }
  std::vector<uint8_t> buf(1024);
  uint32_t length = static_cast<uint32_t>(buf.size());
  // This variant leaves out hostFailuresToTolerate, which the plain fake policies contain.
  ASSERT_EQ(ZARN_CreateFakePolicyForcingRaidConfig(0, 0, 1, 1, &length, buf.data()), TSK_OK);
  EXPECT_EQ(Text(buf.data(), length),
            "((\"replicaPreference\" \"Capacity\") (\"checksumDisabled\" 1) (\"ylexObject\" 1))");
  // Too small: the size needed and the line.
  uint32_t small = 4;
  {
    LogCapture log;
    EXPECT_EQ(ZARN_CreateFakePolicy(1, &small, buf.data()), TSK_BUFFER_TOO_SMALL);
    ExpectLines({"Marshal policy failed: "}, "small");
  }
  length = static_cast<uint32_t>(buf.size());
  // The size is 8589934592, above the 32-bit range. It must arrive whole both as the upper end of
  // capacity and as addressSpace.
  ASSERT_EQ(ZARN_CreateFakeComponentPolicy(1ull << 33, &length, buf.data()), TSK_OK);
  EXPECT_EQ(Text(buf.data(), length),
            "((\"readOPS\" (1 100)) (\"capacity\" (0ul 8589934592ul)) "
            "(\"addressSpace\" 8589934592ul))");
}

TEST_F(PolicyEditTest, OptimalSize) {
  const uint64_t gib = 1ull << 30;
  struct Case {
    const char* policy;
    TSK_ReturnStatus status;
    uint64_t bytes;
  };
  // The size is 255 GiB, times the stripe width, times a data count when replicaPreference starts
  // with "capacity" in any case. That count is 3 for one failure to tolerate and 4 for two, so the
  // first case is 255 * 3 * 2 = 1530 GiB. A subFailuresToTolerate of 2 gives 4 even with one host
  // failure. Three failures add no factor, and a stripe width of 0 counts as 1. The last product
  // is about 255 times 2^64; it does not fit and is refused.
  const Case cases[] = {
      {"((\"hostFailuresToTolerate\" 1) (\"replicaPreference\" \"capacity\") "
       "(\"stripeWidth\" 2))",
       TSK_OK, 255 * gib * 3 * 2},
      {"((\"hostFailuresToTolerate\" 1) (\"stripeWidth\" 2))", TSK_OK, 255 * gib * 2},
      {"((\"hostFailuresToTolerate\" 1) (\"subFailuresToTolerate\" 2) "
       "(\"replicaPreference\" \"Capacity\"))",
       TSK_OK, 255 * gib * 4},
      // The preference is a prefix rule: the first 8 characters.
      {"((\"hostFailuresToTolerate\" 2) (\"replicaPreference\" \"CAPACITY - RAID-6\"))", TSK_OK,
       255 * gib * 4},
      {"((\"hostFailuresToTolerate\" 1) (\"replicaPreference\" \"RAID-5/6 (Erasure Coding) - "
       "Capacity\"))",
       TSK_OK, 255 * gib},
      {"((\"hostFailuresToTolerate\" 1) (\"replicaPreference\" \"Capacit\"))", TSK_OK, 255 * gib},
      {"((\"hostFailuresToTolerate\" 3) (\"replicaPreference\" \"Capacity\"))", TSK_OK, 255 * gib},
      {"((\"stripeWidth\" 0))", TSK_OK, 255 * gib},
      {"()", TSK_OK, 255 * gib},
      {"((\"hostFailuresToTolerate\" 2) (\"replicaPreference\" \"Capacity\") "
       "(\"stripeWidth\" 4294967295))",
       TSK_BAD_PARAM, 0},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, so attributes of one policy cannot carry over into the next.
    Policy p;
    ASSERT_EQ(p.From(c.policy), TSK_OK) << c.policy;
    uint64_t bytes = 0;
    EXPECT_EQ(ZARN_GetOptimalSizeForZarnPolicy(&p.p, &bytes), c.status) << c.policy;
    if (c.status == TSK_OK) {
      EXPECT_EQ(bytes, c.bytes) << c.policy;
    }
  }
}

TEST_F(PolicyEditTest, OptimalSizeFailsOnAMissingOrNonPositiveOption) {
  struct Case {
    const char* option;
    bool erase;
    int32_t value;
  };
  // The policy used below has no replicaPreference and needs neither RAID count, yet a bad one
  // still fails the call: all three options are read and must be above zero.
  const Case cases[] = {
      {"TolpMaxComponentSizeGB", true, 0},
      {"TolpRaid5ConfigNumData", false, 0},
      {"TolpRaid6ConfigNumData", false, -1},
  };
  for (const Case& c : cases) {
    FakeTree tree;
    if (c.erase) {
      tree.options.erase(c.option);
    } else {
      tree.options[c.option] = c.value;
    }
    ZarnInfoTree_Install(&tree);
    Policy p;
    ASSERT_EQ(p.From("((\"hostFailuresToTolerate\" 1))"), TSK_OK);
    uint64_t bytes = 7;
    LogCapture log;
    EXPECT_EQ(ZARN_GetOptimalSizeForZarnPolicy(&p.p, &bytes), TSK_NOT_FOUND) << c.option;
    // The result must stay untouched on failure.
    EXPECT_EQ(bytes, 7u);
    // Exactly one line is expected, naming the option at fault.
    ExpectLines({std::string("ZARN: option ") + c.option + " unavailable\n"}, c.option);
    // Puts the fixture's tree back before the local one goes out of scope, so the installed
    // pointer never refers to a destroyed tree.
    ZarnInfoTree_Install(&tree_);
  }
  // No tree at all.
  ZarnInfoTree_Install(nullptr);
  Policy p;
  uint64_t bytes = 0;
  EXPECT_EQ(ZARN_GetOptimalSizeForZarnPolicy(&p.p, &bytes), TSK_NOT_FOUND);
}

TEST_F(PolicyEditTest, CoredumpPolicyTakesTheIndexedLocalDataDisk) {
  const char* first = "00112233-4455-6677-8899-aabbccddeeff";
  const char* second = "ffeeddcc-bbaa-9988-7766-554433221100";
  FakeTree::Disk cache{"11111111-1111-1111-1111-111111111111", "cache-tier"};
  FakeTree::Disk oldFormat{"22222222-2222-2222-2222-222222222222", "capacity", 3};
  FakeTree::Disk notData{"33333333-3333-3333-3333-333333333333", "capacity", 5, 0};
  // Only two disks qualify. The others fail on tier, format and data flag in turn and are not
  // counted, so index 0 is the second entry, index 1 the fifth, and index 2 is past the end.
  tree_.disks = {cache, {first}, oldFormat, notData, {second}};
  struct Case {
    uint32_t index;
    const char* disk;  // null: no policy
  };
  const Case cases[] = {{0, first}, {1, second}, {2, nullptr}};
  for (const Case& c : cases) {
    // Starts as a non-null marker, so the null expected for index 2 must have been stored by the
    // call.
    char* text = reinterpret_cast<char*>(1);
    ZARN_BuildCoredumpPolicy(c.index, &text);
    if (c.disk == nullptr) {
      EXPECT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr);
    // The chosen disk shows up as the single UUID in affinity; the other attributes are the same
    // for every disk.
    EXPECT_EQ(std::string(text),
              std::string("((\"proportionalCapacity\" 100) (\"hostFailuresToTolerate\" 0) "
                          "(\"affinity\" [{") +
                  c.disk +
                  "}]) (\"fullyProvisioned\" 1) (\"disableReadCache\" 1) "
                  "(\"affinityMandatory\" 1) (\"migrateForDecom\" 1))");
    exprDefaultAlloc.free(exprDefaultAlloc.context, text);
  }

  struct Failure {
    std::vector<FakeTree::Disk> disks;
    TSK_ReturnStatus status;
  };
  FakeTree::Disk busy{second};
  busy.busy = 1;
  // Each entry spoils the search in another way: no disks, a busy disk, and a name that is no
  // UUID. In the busy case index 0 would pick the other, idle disk, yet one busy disk fails the
  // whole search.
  const Failure failures[] = {
      {{}, TSK_LIST_NOT_OPEN},
      {{{first}, busy}, TSK_NOT_SUPPORTED},
      {{{"not-a-uuid"}}, TSK_BAD_PARAM},
  };
  for (const Failure& f : failures) {
    tree_.disks = f.disks;
    char* text = nullptr;
    LogCapture log;
    ZARN_BuildCoredumpPolicy(0, &text);
    EXPECT_EQ(text, nullptr);
    // The status is checked through the log line, which is where the call reports why there is no
    // policy.
    ExpectLines({std::string(" ZARN_BuildCoredumpPolicy: Failed to get local data disks: ") +
                 TSK_ReturnStatusToString(f.status) + "\n"},
                TSK_ReturnStatusToString(f.status));
  }
}

}  // namespace
