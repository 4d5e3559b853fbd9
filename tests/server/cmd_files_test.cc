// The file and file data commands beyond the golden scripts: hostile lines
// that must fail and change nothing, the local files a daemon may name, the
// size assertion of the test suites, and writes acknowledged before a
// kill -9 that read back after the restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/server/cmd_util.h"
#include "kolm/server/server.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/server/cmd_fixture.h"
#include "tests/storage/store_layout.h"
#include "tests/support/crash_child.h"

namespace {

// A fresh store with the volume v1 as the working volume and "f" holding
// "abc".
class CmdFilesTest : public CmdStoreTest {
 protected:
  void SetUp() override {
    CmdStoreTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    for (const char* line : {"createvolume -n=v1", "pwd", "touch f", "write -inputStr=abc f"}) {
      ASSERT_EQ(Run(line).status, TSK_OK) << line;
    }
  }

  // What a hostile line must leave alone: the quota, the listing with its
  // sizes and f's bytes.
  std::string State() {
    std::string state = Run("getquota").output + Run("ls -l").output;
    state += Run("read -output=" + Local("state") + " f").output;
    std::stringstream bytes;
    bytes << std::ifstream(Local("state"), std::ios::binary).rdbuf();
    return state + "f=" + bytes.str();
  }

  std::string Local(const std::string& name) { return server()->param_.dir + "/" + name; }
};

TEST_F(CmdFilesTest, HostileLinesFailAndChangeNothing) {
  struct Case {
    const char* line;
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {"truncate f -5", TSK_BAD_PARAM},
      {"truncate f 12abc", TSK_BAD_PARAM},
      {"truncate f 99999999999999999999", TSK_BAD_PARAM},
      {"truncate f 1t2", TSK_BAD_PARAM},
      {"setquota abc", TSK_BAD_PARAM},
      {"setquota -5", TSK_BAD_PARAM},
      {"setquota 4kb", TSK_BAD_PARAM},
      {"write -off=-5 -inputStr=x f", TSK_BAD_PARAM},
      {"write -inputZero -nbytes=5q f", TSK_BAD_PARAM},
      {"write -inputZero -nbytes=99999999999t f", TSK_BAD_PARAM},
      {"write -inputStr=x", TSK_BAD_PARAM},
      {"write -inputStr=x -q=1 f", TSK_BAD_PARAM},
      {"unmap -nbytes=abc f", TSK_BAD_PARAM},
      {"read -nbytes=1t f", TSK_OK},
      {"read -off=1t -nbytes=1t -expectedZero f", TSK_OK},
      {"read -nbytes=1t -expectedStr=abc f", TSK_FAILURE},
      {"clonefile f", TSK_BAD_PARAM},
      {"clonefile f f", TSK_EXISTS},
      {"mv f", TSK_BAD_PARAM},
      {"ln -s f", TSK_BAD_PARAM},
      {"getobjid f g", TSK_BAD_PARAM},
      {"setxattr -val=x f", TSK_BAD_PARAM},
      {"getxattr -name=user.none f", TSK_NOT_FOUND},
      {"fileextinfo f -x", TSK_BAD_PARAM},
      {"ls -x", TSK_BAD_PARAM},
      {"statfs now", TSK_BAD_PARAM},
      {"rmdir f", TSK_NOT_A_DIRECTORY},
  };
  const std::string before = State();
  for (const Case& c : cases) {
    const Result r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.output;
    EXPECT_EQ(State(), before) << c.line;
  }
}

// The local files of read -output and -expectedFile and write -inputFile:
// in a daemon only under the work directory (links and ".." resolved); a
// tool takes any path.
TEST_F(CmdFilesTest, ADaemonNamesLocalFilesUnderItsWorkDirectoryOnly) {
  TempDir outside;
  const std::string inside = Local("local");
  std::filesystem::create_directories(inside);
  std::filesystem::create_directory_symlink(outside.path(), inside + "/out-link");
  std::ofstream(outside.File("in"), std::ios::binary) << "abc";
  std::ofstream(inside + "/in", std::ios::binary) << "abc";
  struct Case {
    std::string line;
    bool daemon;
    TSK_ReturnStatus status;
    std::string created;  // a file the line leaves; empty: none
  };
  const std::vector<Case> cases = {
      {"read -output=" + inside + "/o1 f", true, TSK_OK, inside + "/o1"},
      {"read -output=" + outside.File("o2") + " f", true, TSK_BAD_PARAM, ""},
      {"read -output=" + inside + "/out-link/o3 f", true, TSK_BAD_PARAM, ""},
      {"read -output=" + inside + "/../../o4 f", true, TSK_BAD_PARAM, ""},
      {"read -output=" + server()->param_.dir + " f", true, TSK_BAD_PARAM, ""},
      {"read -output=" + inside + "/no/such/dir/o5 f", true, KOLMWrapErrno(ENOENT), ""},
      {"read -expectedFile=" + inside + "/in f", true, TSK_OK, ""},
      {"read -expectedFile=" + outside.File("in") + " f", true, TSK_BAD_PARAM, ""},
      {"read -expectedFile=" + inside + "/out-link/in f", true, TSK_BAD_PARAM, ""},
      {"write -inputFile=" + inside + "/in -off=8 f", true, TSK_OK, ""},
      {"write -inputFile=" + outside.File("in") + " f", true, TSK_BAD_PARAM, ""},
      {"write -inputFile=" + inside + "/out-link/in f", true, TSK_BAD_PARAM, ""},
      {"read -output=" + outside.File("o6") + " f", false, TSK_OK, outside.File("o6")},
      {"read -output=" + inside + "/out-link/o7 f", false, TSK_OK, outside.File("o7")},
      {"write -inputFile=" + outside.File("in") + " -off=16 f", false, TSK_OK, ""},
  };
  for (const Case& c : cases) {
    manager_->mode = c.daemon ? KOLMProcessContext::kModeDaemon : KOLMProcessContext::kModeTool;
    const Result r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.output;
    if (!c.created.empty()) {
      EXPECT_TRUE(std::filesystem::exists(c.created)) << c.line;
    }
  }
  for (const char* name : {"o2", "o3", "o4"}) {
    EXPECT_FALSE(std::filesystem::exists(outside.File(name))) << name;
  }
  manager_->mode = KOLMProcessContext::kModeDaemon;
  std::string expected(19, '\0');
  expected.replace(0, 3, "abc");
  expected.replace(8, 3, "abc");
  expected.replace(16, 3, "abc");
  ASSERT_EQ(Run("read -output=" + inside + "/all f").status, TSK_OK);
  std::stringstream bytes;
  bytes << std::ifstream(inside + "/all", std::ios::binary).rdbuf();
  EXPECT_EQ(bytes.str(), expected);
}

TEST_F(CmdFilesTest, AssertFileSizeEndsTheProcessOnAnotherSizeOrAMissingFile) {
  OnFiber([&] { EXPECT_EQ(server()->AssertFileSize(3, "f"), TSK_OK); });
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(OnFiber([&] { server()->AssertFileSize(4, "f"); }),
               "KOLM TEST FAILURE: AssertFileSize:[0-9]+ -- 'size == attr.size' is false.");
  EXPECT_DEATH(OnFiber([&] { server()->AssertFileSize(0, "nosuch"); }),
               "KOLM TEST FAILURE: AssertFileSize:[0-9]+ -- 'status' returned Not found");
}

// The extent table follows what the writes did: data, pre-allocation and
// a clone that maps its source's blocks.
TEST_F(CmdFilesTest, TheExtentTableShowsDataPreAllocationAndACloneSharingBlocks) {
  std::ofstream(Local("in8k"), std::ios::binary) << std::string(8192, 'x');
  for (const std::string& line :
       std::vector<std::string>{"touch d p", "write -q -inputFile=" + Local("in8k") + " d",
                                "write -preAlloc -nbytes=8k p", "clonefile d c"}) {
    ASSERT_EQ(Run(line).status, TSK_OK) << line;
  }
  uint64_t blocks = 0;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  OnFiber([&] { EXPECT_EQ(KOLMPrintFileExtInfo(server(), out, "d", &blocks), TSK_OK); });
  fclose(out);
  const std::string d(text, size);
  free(text);
  EXPECT_EQ(blocks, 2u);
  // One row per extent after the header; the totals line last.
  auto rows = [](const std::string& table) {
    std::vector<std::vector<uint64_t>> out;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::vector<uint64_t> row;
      for (uint64_t v; fields >> v;) {
        row.push_back(v);
      }
      if (row.size() == 6) {
        out.push_back(row);
      }
    }
    return out;
  };
  const auto dRows = rows(d);
  ASSERT_EQ(dRows.size(), 1u) << d;
  EXPECT_EQ(dRows[0][0], 0u);
  EXPECT_EQ(dRows[0][2], 2u);
  EXPECT_EQ(dRows[0][5], 0u) << "written data is not pre-allocated";
  // The clone holds the blocks through their count (the lite reference mode
  // too): neither record is marked shared.
  EXPECT_NE(d.find("stat.blocks=2  actual blocks=2, preAllocBlocks=0, sharedExtents=0, "
                   "totalExtents=1\n"),
            std::string::npos)
      << d;
  const Result pc = Run("fileextinfo p c");
  ASSERT_EQ(pc.status, TSK_OK);
  const auto pcRows = rows(pc.output);
  ASSERT_EQ(pcRows.size(), 2u) << pc.output;
  EXPECT_EQ(pcRows[0][5], 1u) << "p is pre-allocated\n" << pc.output;
  EXPECT_NE(pc.output.find("preAllocBlocks=2"), std::string::npos) << pc.output;
  EXPECT_NE(pc.output.find("\n\nc\n"), std::string::npos) << "a blank line between the tables";
  // The clone maps the source's blocks.
  EXPECT_EQ(pcRows[1][1], dRows[0][1]) << pc.output;
  EXPECT_EQ(pcRows[1][2], 2u);
}

constexpr size_t kRecordBytes = 16;

// Write i puts its 16-byte record at offset 16 * i of "w".
std::string Record(int i) {
  // Room for any int; the records written are 16 bytes.
  char text[32];
  snprintf(text, sizeof text, "rec%05d-%07d", i, i * 7919 % 10000000);
  return std::string(text, kRecordBytes);
}

// Two scripts at once on one server: one moves between the volumes a and
// b, the other writes records into "w" (which both volumes have) and reads
// them back. Each reply holds only its own command's lines, and every
// record lands whole in the volume that was the working one when it ran.
TEST_F(CmdFilesTest, TwoScriptsAtOnceAMoverAndAWriterEachGetTheirOwnResults) {
  for (const char* line : {"createvolume -n=a", "createvolume -n=b", "setvolume -n=a", "touch w",
                           "setvolume -n=b", "touch w"}) {
    ASSERT_EQ(Run(line).status, TSK_OK) << line;
  }
  std::atomic<int> failures{0};
  auto run = [&](const std::string& line, std::string* output) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    const TSK_ReturnStatus status = manager_->HandleCmd(line, false, out);
    fclose(out);
    output->assign(text, size);
    free(text);
    return status;
  };
  auto mover = [&] {
    for (int i = 0; i < 60; i++) {
      for (const char* name : {"a", "b"}) {
        std::string output;
        if (run(std::string("setvolume -n=") + name, &output) != TSK_OK ||
            output != "Server command status: 0x0 -- Success\n") {
          failures++;
        }
        if (run("pwd", &output) != TSK_OK ||
            output.find("Current working directory:") == std::string::npos ||
            output.find("Writing") != std::string::npos) {
          failures++;
        }
      }
    }
  };
  constexpr int kRecords = 150;
  auto writer = [&] {
    for (int i = 0; i < kRecords; i++) {
      const std::string off = std::to_string(i * kRecordBytes);
      std::string output;
      if (run("write -off=" + off + " -inputStr=" + Record(i) + " w", &output) != TSK_OK ||
          output != "Writing: offset=" + off +
                        " numBytes=16 (snap: 0)\n"
                        "Server command status: 0x0 -- Success\n") {
        ADD_FAILURE() << output;
        failures++;
      }
      if (run("read -off=" + off + " -nbytes=16 w", &output) != TSK_OK ||
          output != "Reading: offset=" + off +
                        " numBytes=16 (snap: 0)\n"
                        "Server command status: 0x0 -- Success\n") {
        ADD_FAILURE() << output;
        failures++;
      }
    }
  };
  KOLMFiber* f1 = KOLMFiber_CreateOn(1, mover, "cmd-mover");
  KOLMFiber* f2 = KOLMFiber_CreateOn(2, writer, "cmd-writer");
  f1->Join();
  f2->Join();
  EXPECT_EQ(failures.load(), 0);
  std::string bytes[2];
  for (int v = 0; v < 2; v++) {
    const std::string name = v == 0 ? "a" : "b";
    ASSERT_EQ(Run("setvolume -n=" + name).status, TSK_OK);
    ASSERT_EQ(Run("read -nbytes=" + std::to_string(kRecords * kRecordBytes) +
                  " -output=" + Local("w-" + name) + " w")
                  .status,
              TSK_OK);
    std::stringstream in;
    in << std::ifstream(Local("w-" + name), std::ios::binary).rdbuf();
    bytes[v] = in.str();
  }
  const std::string zeros(kRecordBytes, '\0');
  for (int i = 0; i < kRecords; i++) {
    const std::string inA = bytes[0].substr(i * kRecordBytes, kRecordBytes);
    const std::string inB = bytes[1].substr(i * kRecordBytes, kRecordBytes);
    EXPECT_TRUE((inA == Record(i) && inB == zeros) || (inA == zeros && inB == Record(i)))
        << "record " << i;
  }
}

constexpr const char* kKillEnv = "KOLM_CMD_WRITE_KILL_CHILD";
constexpr int kWrites = 1000;

class CmdWriteKillTest : public ReopenFixture<CmdStoreTest> {
 protected:
  void SetUp() override {
    if (crashchild::IsChild(kKillEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    CmdStoreTest::SetUp();
  }
  void TearDown() override {
    if (started_) {
      manager_->RemoveServer(server());
      EXPECT_EQ(CloseExisting(), TSK_OK);
    }
    CmdStoreTest::TearDown();
  }
  // The store reopened from its files, its server in the daemon-mode
  // manager.
  TSK_ReturnStatus Reopen(const std::string& dir, const ZARNUUID& uuid) {
    const TSK_ReturnStatus status = OpenExisting(dir, uuid);
    if (status == TSK_OK) {
      manager_->mode = KOLMProcessContext::kModeDaemon;
      manager_->AddServer(server());
    }
    return status;
  }
};

// The child: the writes one after the other, each acknowledged in `acks`
// once its reply ended with the success status line; a thread kills the
// process once `killAt` writes are acknowledged, while the next ones run.
TEST_F(CmdWriteKillTest, DISABLED_WriteChild) {
  std::string dir;
  std::string acks;
  ZARNUUID uuid;
  int killAt = 0;
  crashchild::Fields(kKillEnv) >> dir >> uuid >> acks >> killAt;
  ASSERT_EQ(Reopen(dir, uuid), TSK_OK);
  ASSERT_EQ(Run("pwd").status, TSK_OK);
  const int fd = open(acks.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  std::atomic<int> acked{0};
  std::thread killer([&] {
    while (acked.load() < killAt) {
      std::this_thread::yield();
    }
    kill(getpid(), SIGKILL);
  });
  for (int i = 0; i < kWrites; i++) {
    const Result r =
        Run("write -q -off=" + std::to_string(i * kRecordBytes) + " -inputStr=" + Record(i) + " w");
    if (r.output.find("Server command status: 0x0 -- Success\n") == std::string::npos) {
      fprintf(stderr, "write %d: %s\n", i, r.output.c_str());
      break;
    }
    const std::string ack = std::to_string(i) + "\n";
    ASSERT_EQ(write(fd, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
    acked.fetch_add(1);
  }
  fprintf(stderr, "all writes ran\n");
  killer.join();  // never returns: the process is killed
}

TEST_F(CmdWriteKillTest, EveryAcknowledgedWriteReadsBackAfterAKill) {
  ASSERT_EQ(Run("createvolume -n=v1").status, TSK_OK);
  ASSERT_EQ(Run("pwd").status, TSK_OK);
  ASSERT_EQ(Run("touch w").status, TSK_OK);
  const std::string storeDir = dir_.path();
  const ZARNUUID uuid = server()->GetUUID();
  manager_->RemoveServer(server());
  Shutdown();
  const std::string acks = storeDir + "/acks";
  const std::string expected = storeDir + "/expected";
  std::ofstream(acks).close();
  // A kill somewhere in the middle of the run, the same for every run.
  const int killAt = 347;
  EXPECT_EQ(RunTestChild("CmdWriteKillTest.DISABLED_WriteChild",
                         crashchild::Env(kKillEnv, storeDir, uuid, acks, killAt),
                         storeDir + "/child.log"),
            -1);  // killed, not exited
  std::vector<int> done;
  std::ifstream in(acks);
  for (int i; in >> i;) {
    done.push_back(i);
  }
  ASSERT_GE(done.size(), static_cast<size_t>(killAt));
  for (size_t k = 0; k < done.size(); k++) {
    ASSERT_EQ(done[k], static_cast<int>(k)) << "acknowledgements in order";
  }
  std::string bytes;
  for (const int i : done) {
    bytes += Record(i);
  }
  std::ofstream(expected, std::ios::binary) << bytes;

  ASSERT_EQ(Reopen(storeDir, uuid), TSK_OK);
  ASSERT_EQ(Run("pwd").status, TSK_OK);
  const Result check =
      Run("read -nbytes=" + std::to_string(bytes.size()) + " -expectedFile=" + expected + " w");
  EXPECT_EQ(check.status, TSK_OK) << done.size() << " writes acknowledged\n" << check.output;
}

}  // namespace
