// The store printing words beyond what the golden scripts show: where
// their text goes (the stream, the log or both), a listing that cannot read
// one store's tree, the refused block numbers, and UUIDs that name no store.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/format.h"
#include "kolm/platform/log.h"
#include "tests/server/cmd_fixture.h"

namespace {

std::mutex logMutex;
std::string* logText = nullptr;

void CaptureLog(int /*level*/, const char* message) {
  std::lock_guard<std::mutex> guard(logMutex);
  if (logText != nullptr) {
    *logText += message;
  }
}

class CmdStorePrintTest : public CmdStoreTest {
 protected:
  void SetUp() override {
    CmdStoreTest::SetUp();
    std::lock_guard<std::mutex> guard(logMutex);
    logText = &log_;
  }
  void TearDown() override {
    StopLogCapture();
    {
      std::lock_guard<std::mutex> guard(logMutex);
      logText = nullptr;
    }
    CmdStoreTest::TearDown();
  }
  void StartLogCapture() {
    {
      std::lock_guard<std::mutex> guard(logMutex);
      log_.clear();
    }
    Log_InitWithCustomInt(CaptureLog);
  }
  void StopLogCapture() { Log_Exit(); }
  std::string Logged() {
    std::lock_guard<std::mutex> guard(logMutex);
    return log_;
  }

  std::string log_;
};

// Listings are streamed: their lines reach the command's output and not the
// log; the chunk printers write theirs to both.
TEST_F(CmdStorePrintTest, ListingsAreStreamedAndPrintersWritten) {
  StartLogCapture();
  const Result list = Run("lsdcs");
  const Result gcs = Run("prt-gcs");
  StopLogCapture();
  ASSERT_EQ(list.status, TSK_OK);
  ASSERT_EQ(gcs.status, TSK_OK);
  const std::string root = KOLMUUIDToString(server()->GetUUID());
  EXPECT_NE(list.output.find("0 -> " + root + "\nnumEntries: 1\n"), std::string::npos)
      << list.output;
  const std::string logged = Logged();
  EXPECT_EQ(logged.find("numEntries:"), std::string::npos) << logged;
  EXPECT_NE(gcs.output.find("GenChunkStore Root UUID="), std::string::npos) << gcs.output;
  EXPECT_NE(logged.find("GenChunkStore Root UUID="), std::string::npos) << logged;
  EXPECT_NE(logged.find("All concat chunks (unit of size is block):"), std::string::npos);
}

// A store whose superblock is not one (a test chunk store holds only its
// metadata payload) fails its listing with a warning; the other stores of
// the type are listed all the same and the failure is the command's status.
TEST_F(CmdStorePrintTest, ListingFailureListsTheOthersAndIsReturned) {
  ZARNUUID testStore;
  OnFiber([&] {
    KOLMChunk* chunk = nullptr;
    KOLMChunkStore* store = nullptr;
    ASSERT_EQ(KOLMFormat::CreateTestChunk(server(), &testStore, &chunk), TSK_OK);
    ASSERT_EQ(server()->FindChunkStore(testStore, &store, true), TSK_OK);
  });
  ASSERT_FALSE(HasFatalFailure());
  StartLogCapture();
  const Result all = Run("lsvolsnap");
  const Result one = Run("lsvolsnap -uuid=" + KOLMUUIDToString(testStore));
  const Result good = Run("lsvolsnap -uuid=rmcs");
  StopLogCapture();
  // The one-store layout's own tree: the management volume and its snapshot.
  const std::string mgmt = KOLMUUIDToString(server()->GetMgmtVolUUID());
  const std::string lines = mgmt + ",0,0 -> \n" + mgmt + ",1,0 -> \nnumEntries: 2\n";
  EXPECT_NE(all.status, TSK_OK) << all.output;
  EXPECT_NE(all.output.find(lines), std::string::npos) << all.output;
  EXPECT_NE(one.status, TSK_OK) << one.output;
  EXPECT_EQ(one.output.find("numEntries:"), std::string::npos) << one.output;
  EXPECT_EQ(good.status, TSK_OK);
  EXPECT_NE(good.output.find(lines), std::string::npos) << good.output;
  EXPECT_NE(Logged().find("KOLMToolListChunkStoreTree failed: "), std::string::npos);
}

// UUIDs that are no chunk store nor object of the store are answered with
// their status and open nothing: the server stays healthy and goes on
// answering.
TEST_F(CmdStorePrintTest, UnknownUUIDsOpenNothing) {
  const Result created = Run("createvolume -n=v1");
  ASSERT_EQ(created.status, TSK_OK);
  const size_t at = created.output.find("\033[32m");
  ASSERT_NE(at, std::string::npos);
  const std::string volume = created.output.substr(at + 5, 36);
  const std::string stranger = "0123abcd-0000-4000-8000-00000000beef";
  struct Case {
    std::string line;
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {"prt-gcs -uuid=" + volume, TSK_NOT_FOUND},
      {"prt-gcs -uuid=" + stranger, TSK_NOT_FOUND},
      {"prt-chunk -uuid=" + stranger, TSK_NOT_FOUND},
      {"prt-chunk -rootuuid=" + volume, TSK_NOT_FOUND},
      {"prt-raw -uuid=" + volume + " 1", TSK_NOT_FOUND},
      {"prt-sub -uuid=" + stranger + " -type=header 0", TSK_NOT_FOUND},
      {"prt-concat -uuid=" + volume + " -type=bitmap 0", TSK_NOT_FOUND},
      {"lsvolsnap -uuid=" + volume, TSK_NOT_FOUND},
      {"lsrefcnt -uuid=" + stranger, TSK_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run(c.line).status, c.status);
    EXPECT_TRUE(server()->IsHealthy());
  }
  EXPECT_EQ(Run("lsdcs").status, TSK_OK);
  EXPECT_EQ(Run("prt-raw 1").status, TSK_OK);
}

// Block numbers past their chunk and line budgets beyond 32 bits are
// refused before anything is printed; the last block of a chunk prints.
TEST_F(CmdStorePrintTest, BlockBoundsAndLineBudget) {
  struct Case {
    const char* line;
    TSK_ReturnStatus status;
    const char* first;  // the output's first line starts so
  };
  const Case cases[] = {
      {"prt-concat -type=bitmap 1", TSK_BAD_PARAM, "error: block 1 is past the end"},
      {"prt-concat -type=refcount 3", TSK_BAD_PARAM, "error: block 3 is past the end"},
      {"prt-concat -type=refcount -lines=1 2", TSK_OK, "UUID="},
      {"prt-concat -type=bitmap 0 1099511627776", TSK_BAD_PARAM, "UUID="},
      {"prt-sub -type=ccmaprefc 129", TSK_BAD_PARAM, "error: block 129 is past the end"},
      {"prt-sub -type=ccmaprefc -lines=1 128", TSK_OK, "UUID="},
      {"prt-concat -type=bitmap -lines=4294967296 0", TSK_BAD_PARAM, "error: -lines="},
      {"prt-concat -type=bitmap -lines=4294967295 0", TSK_OK, "UUID="},
      {"prt-raw -lines=18446744073709551615 1", TSK_BAD_PARAM, "error: -lines="},
      {"prt-concat -type=LLog 0", TSK_BAD_PARAM, "chunkType -- LLog is not supported. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Result r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output.rfind(c.first, 0), 0u) << r.output;
  }
  // The refused second block leaves the first one printed, once.
  const Result two = Run("prt-concat -type=bitmap -lines=1 0 1");
  EXPECT_EQ(two.status, TSK_BAD_PARAM);
  EXPECT_EQ(two.output.find("blkNum=0\n"), two.output.rfind("blkNum=0\n"));
  EXPECT_EQ(two.output.find("blkNum=1"), std::string::npos);
  EXPECT_NE(two.output.find("error: block 1 is past the end of the chunk (1 blocks)"),
            std::string::npos)
      << two.output;
}

// The fuzzer's seeds of these words, each line on one server in turn: every
// command ends with its status line, none is a stand-in, and the server
// stays healthy throughout.
TEST_F(CmdStorePrintTest, FuzzSeedsEndWithAStatusAndKeepTheServer) {
  const std::filesystem::path seeds =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
      "fuzz/corpus/cmd_handle_fuzz/storeprint.txt";
  std::ifstream in(seeds);
  ASSERT_TRUE(in.good()) << seeds;
  ASSERT_EQ(Run("createvolume -n=v1").status, TSK_OK);
  ASSERT_EQ(Run("pwd").status, TSK_OK);
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    lines++;
    const Result r = Run(line);
    const size_t last = r.output.rfind("Server command status: 0x");
    ASSERT_NE(last, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\n', last), r.output.size() - 1) << r.output;
    EXPECT_NE(r.status, TSK_NOT_IMPLEMENTED) << r.output;
    ASSERT_TRUE(server()->IsHealthy());
  }
  EXPECT_GT(lines, 30);
}

}  // namespace
