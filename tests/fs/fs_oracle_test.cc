// The store's file data and extended attributes beside the machine's own file system:
// random operations of fixed seeds on 100 files (data) and on files and directories
// (attributes), every result, errno and the final contents equal; the store check with
// its data and attribute parts clean at the end of each seed. Odd seeds run in the lite
// reference mode, even ones with counted references; one data seed runs with the data
// cache on.
#include "tests/fs/fs_oracle.h"

#include <gtest/gtest.h>

namespace fstest {
namespace {

// Operations per seed. The AddressSanitizer build checks every access and runs each
// operation about nine times slower: it runs half of them, so that all seeds together stay
// within a minute there too.
constexpr uint64_t kDataOps = kOracleSanitized ? 2500 : 5000;
constexpr uint64_t kXattrOps = kOracleSanitized ? 1500 : 3000;

class FSDataOracleTest : public FSOracleTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FSDataOracleTest, RandomDataOperationsMatchTheMachinesFileSystem) {
  if (GetParam() % 2 == 1) {
    OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
  }
  MakeFiles(100);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(RunDataOps(GetParam(), kDataOps));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FSDataOracleTest, ::testing::Range(1u, 9u));

// The same with the data cache on: blocks go through its entries, whose batches are a
// quarter of it at most.
class FSCachedDataOracleTest : public FSDataOracleTest {
 protected:
  uint32_t DataCacheBlocks() const override { return 64; }
};

TEST_P(FSCachedDataOracleTest, RandomDataOperationsMatchTheMachinesFileSystem) {
  MakeFiles(100);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(server()->GetDataCache()->initialised());
  EXPECT_TRUE(RunDataOps(GetParam(), kDataOps));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FSCachedDataOracleTest, ::testing::Values(10u));

class FSXattrOracleTest : public FSOracleTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FSXattrOracleTest, RandomAttributeOperationsMatchTheMachinesFileSystem) {
  if (!PeerHasUserXattrs()) {
    GTEST_SKIP() << "the file system of " << peer_.path() << " takes no user. attributes";
  }
  if (GetParam() % 2 == 1) {
    OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
  }
  MakeFiles(30);
  MakeDirs(10);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(RunXattrOps(GetParam(), kXattrOps));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FSXattrOracleTest, ::testing::Range(1u, 5u));

// A failing operation's report names it with every earlier one on its object.
TEST(FSOracleReportTest, OperationsPrintWhatReproducesThem) {
  DataOp w;
  w.kind = DataOp::kWrite;
  w.file = 7;
  w.offset = 400;
  w.length = 10;
  w.fill = 3;
  EXPECT_EQ(w.Text(), "file 7: pwrite off=400 len=10 fill=3");
  EXPECT_EQ(OracleBytes(3, 10), OracleBytes(3, 10));
  EXPECT_NE(OracleBytes(3, 10), OracleBytes(4, 10));
  EXPECT_EQ(OracleBytes(3, 10).find('\0'), std::string::npos);
  XattrOp x;
  x.kind = XattrOp::kSet;
  x.owner = 2;
  x.name = "user.a";
  x.flags = 1;
  x.length = 5;
  x.fill = 9;
  x.route = 1;
  x.pieces = 2;
  EXPECT_EQ(x.Text(), "owner 2: set \"user.a\" flags=1 len=5 fill=9 pending in 2 writes");
  EXPECT_EQ(OracleErr(ENODATA).Text(), "error 61 (ENODATA)");
}

}  // namespace
}  // namespace fstest
