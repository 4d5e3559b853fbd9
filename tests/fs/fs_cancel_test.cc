// What a crash before a commit leaves, without the crash: a session that ends with a
// failure changes nothing another session sees. A set of an attribute whose value lives in
// blocks, cancelled after its create and write, leaves the old value, byte for byte, in
// this process and after a restart; so does a 9P create with its writes and clunk. And
// values set over embedded ones past the embedded record's sizes.
#include <gtest/gtest.h>

#include <string>

#include "tests/fs/fs_oracle.h"

namespace fstest {
namespace {

struct CancelCase {
  const char* name;
  uint64_t oldLength;
  uint64_t newLength;
  uint8_t route;  // XattrOp::route
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class FSCancelTest : public FSOracleTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(FSCancelTest, CancelledSetLeavesTheValue) {
  const CancelCase& c = GetParam();
  MakeFiles(1);
  ASSERT_FALSE(HasFatalFailure());
  const Twin& t = twins_[0];
  XattrOp op;
  op.kind = XattrOp::kSet;
  op.name = "user.v";
  op.length = c.oldLength;
  op.fill = 1;
  const std::string old = OracleBytes(1, c.oldLength);
  ASSERT_EQ(StoreXattrSet(t, op, old), OracleOK());

  const KOLMXattrChangeFn none = [](uint64_t, const char*, bool) {};
  std::string value = OracleBytes(2, c.newLength);
  KOLMFileIOInfo io;
  io.length = value.size();
  io.buffer = value.data();
  TSK_ReturnStatus inside = TSK_OK;
  const TSK_ReturnStatus status = InClaimedSession(
      [&](Session* s) {
        uint64_t data = 0;
        inside = KOLM_XattrCreateWithTxn(server(), s, volume_, 0, t.objId, op.name.c_str(), 0,
                                         value.size(), none, c.route == 1, nullptr, &data, nullptr);
        if (inside == TSK_OK) {
          inside = KOLM_XattrWriteWithTxn(server(), s, t.objId, data, &io, 0, c.route == 1);
        }
        if (inside == TSK_OK && c.route == 1) {
          inside = KOLM_XAttrSaveOnClunk(server(), s, t.objId, data, none, nullptr, false,
                                         op.name.c_str());
        }
        return TSK_FAILURE;  // a later step of the request fails: nothing may stay
      },
      1 << 20);
  ASSERT_EQ(inside, TSK_OK);
  ASSERT_EQ(status, TSK_FAILURE);
  for (const char* when : {"", " after a restart"}) {
    if (*when != '\0') {
      ReopenStore();
      ASSERT_FALSE(HasFatalFailure());
    }
    const OracleOutcome got = StoreXattrGet(t, op.name);
    EXPECT_EQ(got.result, static_cast<int64_t>(old.size())) << when;
    EXPECT_TRUE(got.data == old) << "the value" << when << ": " << OracleFirstDiff(old, got.data)
                                 << "\n"
                                 << DumpObject(t.objId);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, FSCancelTest,
    ::testing::Values(CancelCase{"SmallerInOneSession", 5000, 100, 0},
                      CancelCase{"SmallerStillInBlocksInOneSession", 5000, 1000, 0},
                      CancelCase{"LargerInOneSession", 5000, 9000, 0},
                      CancelCase{"SmallValueInOneSession", 57, 30, 0},
                      CancelCase{"PendingAndClunked", 5000, 100, 1}),
    [](const ::testing::TestParamInfo<CancelCase>& i) { return i.param.name; });

// A value set over an embedded one grows past the sizes the embedded record serves: the new
// value reads back whole, in this process and after a restart, and deleting it leaves no
// record of its data object behind (the store check at the end).
class FSValueGrowthTest : public FSOracleTest,
                          public ::testing::WithParamInterface<std::pair<uint64_t, uint64_t>> {};

TEST_P(FSValueGrowthTest, ValueReadsBackAndItsDeleteLeavesNothing) {
  const auto [from, to] = GetParam();
  MakeFiles(1);
  ASSERT_FALSE(HasFatalFailure());
  const Twin& t = twins_[0];
  XattrOp op;
  op.kind = XattrOp::kSet;
  op.name = "user.v";
  for (uint64_t len : {from, to}) {
    op.length = len;
    op.fill = static_cast<uint32_t>(len);
    ASSERT_EQ(StoreXattrSet(t, op, OracleBytes(op.fill, len)), OracleOK()) << len;
  }
  const std::string want = OracleBytes(static_cast<uint32_t>(to), to);
  for (const char* when : {"", " after a restart"}) {
    if (*when != '\0') {
      ReopenStore();
      ASSERT_FALSE(HasFatalFailure());
    }
    const OracleOutcome got = StoreXattrGet(t, op.name);
    EXPECT_TRUE(got == OracleOK(static_cast<int64_t>(to), want))
        << "the value" << when << ": " << got.Text() << ", " << OracleFirstDiff(want, got.data)
        << "\n"
        << DumpObject(t.objId);
  }
  op.kind = XattrOp::kRemove;
  EXPECT_EQ(StoreXattrRemove(t, op), OracleOK());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FSValueGrowthTest,
                         ::testing::Values(std::make_pair(342, 4096), std::make_pair(342, 12090),
                                           std::make_pair(100, 5000), std::make_pair(5000, 342)));

}  // namespace
}  // namespace fstest
