// The fault-injection, verification and repair words and the volume and log
// listing words through the manager's HandleCmd in daemon mode: the
// faulted-operation list replaced whole, refused injections that change
// nothing, a bitmap damage found by the check, left alone by fsckfix, undone
// and found again after a crash restart, the snapshot block count that
// fsckfix repairs, reference-count verification, runretry's fresh volumes,
// and the dumps with their refusals. One test starts a tool-mode manager
// with two stores to see that fsckfix checks the store it was sent to; one
// damages a store served by kolmd, kills the daemon at once and checks,
// repairs and undoes through kolmtool after the restart.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/fsck.h"
#include "kolm/hostlib/platform.h"
#include "kolm/logical/llog.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/layout.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk_header.h"
#include "tests/manager/process_runner.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/server/cmd_fixture.h"

namespace {

// What the manager adds after a command.
std::string Tail(const std::string& line, TSK_ReturnStatus status) {
  std::string tail;
  if (status != TSK_OK) {
    tail = "Failed to handle command '" + line + "': " + TSK_ReturnStatusToString(status) + "\n";
  }
  char text[128];
  snprintf(text, sizeof(text), "Server command status: 0x%x -- %s\n", status,
           TSK_ReturnStatusToString(status));
  return tail + text;
}

// The line createvolume writes for `uuid`.
std::string Made(const std::string& uuid) {
  return "New volume \x1b[32m" + uuid + "\x1b[0m created.\n";
}

// Every UUID after "New volume" in the order the lines come.
std::vector<std::string> NewVolumes(const std::string& text) {
  std::vector<std::string> found;
  const std::regex re("New volume \x1b\\[32m([0-9a-f-]{36})\x1b\\[0m created\\.");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

class CmdFaultTest : public CmdStoreTest {
 protected:
  void SetUp() override {
    CmdStoreTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // What the manager's Init installs; this manager is not initialised.
    KOLMServer::SetManagerCmdFn([this](const std::string& line, bool expectFailure, FILE* out) {
      return manager_->HandleCmd(line, expectFailure, out);
    });
  }
  void TearDown() override {
    KOLMServer::SetManagerCmdFn(nullptr);
    CmdStoreTest::TearDown();
  }

  // The line's whole reply: `body`, then the manager's lines for `status`.
  void Expect(const std::string& line, TSK_ReturnStatus status, const std::string& body) {
    SCOPED_TRACE(line);
    const Result r = Run(line);
    EXPECT_EQ(r.status, status) << r.output;
    EXPECT_EQ(r.output, body + Tail(line, status));
  }

  Result MustRun(const std::string& line) {
    const Result r = Run(line);
    EXPECT_EQ(r.status, TSK_OK) << line << "\n" << r.output;
    return r;
  }

  // A working volume v1 with the 64 KiB file f of a known pattern.
  void MakeFile() {
    MustRun("createvolume -n=v1");
    MustRun("setvolume -n=v1");
    const std::filesystem::path local = std::filesystem::path(server()->param_.dir) / "local";
    std::filesystem::create_directories(local);
    pattern_.assign(64 * 1024, '\0');
    for (size_t i = 0; i < pattern_.size(); i++) {
      pattern_[i] = static_cast<char>('a' + (i * 13 + i / 4096) % 26);
    }
    input_ = (local / "in64k").string();
    std::ofstream(input_, std::ios::binary) << pattern_;
    MustRun("touch f");
    MustRun("write -q -inputFile=" + input_ + " f");
    // The blocks reach the trees and the bitmaps.
    MustRun("flushLlog");
  }

  // The first physical block of f, from its extent table.
  uint64_t FirstBlock() {
    const Result r = MustRun("fileextinfo f");
    std::smatch m;
    const std::regex row("\n *[0-9]+ +([0-9]+) +[0-9]+ ");
    EXPECT_TRUE(std::regex_search(r.output, m, row)) << r.output;
    return m.empty() ? 0 : std::stoull(m[1].str());
  }

  void ExpectReadsBack() { MustRun("read -expectedFile=" + input_ + " f"); }

  // The check of the store: its status and text.
  Result Fsck() { return Run("fsck"); }

  uint64_t MetaBlockSize() const { return uint64_t{1} << server()->param_.metaBlkShift; }

  std::string pattern_;
  std::string input_;
};

TEST_F(CmdFaultTest, FaultLogOpReplacesTheListWhole) {
  const std::vector<uint8_t> two = {KOLMLogical::LLog::kFaultedOpCreateDirEnt,
                                    KOLMLogical::LLog::kFaultedOpCreateDirEnt};
  struct Case {
    std::string line;
    TSK_ReturnStatus status;
    std::string body;
    std::vector<uint8_t> list;  // after the line
  };
  const Case cases[] = {
      {"faultlogop -op=CREATE_DIR_ENT,CREATE_DIR_ENT", TSK_OK, "", two},
      {"faultlogop -op=CREATE_DIR_ENT,BOGUS", TSK_BAD_PARAM, "'BOGUS' is not a recognized op\n",
       two},
      {"faultlogop -op=,CREATE_DIR_ENT", TSK_BAD_PARAM, "'' is not a recognized op\n", two},
      {"faultlogop -op=CREATE_DIR_ENT extra", TSK_BAD_PARAM, "", two},
      {"faultlogop -op=create_dir_ent", TSK_BAD_PARAM, "'create_dir_ent' is not a recognized op\n",
       two},
      {"faultlogop -op=CREATE_DIR_ENT,NONE", TSK_OK, "", {}},
      {"faultlogop -op=NONE,CREATE_DIR_ENT", TSK_OK, "", {1}},
      {"faultlogop", TSK_OK, "", {}},
  };
  for (const Case& c : cases) {
    Expect(c.line, c.status, c.body);
    EXPECT_EQ(llog()->FaultedOps(), c.list) << c.line;
  }
}

TEST_F(CmdFaultTest, RefusedInjectionsChangeNothing) {
  MakeFile();
  const uint64_t bits = KOLMNumEntPerBitmap(MetaBlockSize());
  const uint64_t sums = KOLMNumEntPerBitmapSum(MetaBlockSize());
  const char* lines[] = {
      "ondisk-error-inject",
      "ondisk-error-inject -type=nosuch -blockoffset=5",
      // A misspelt option would damage block 0.
      "ondisk-error-inject -type=bitmap -blockidx=3 -value=0",
      "ondisk-error-inject -type=bitmap -blockIdx=4294967296 -value=0",
      "ondisk-error-inject -type=bitmap -blockIdx=1 -value=0",
      "ondisk-error-inject -type=bitmap -blockIdx=x -value=0",
      "ondisk-error-inject -type=bitmap -value=2",
      "ondisk-error-inject -type=bitmap -value=0 more",
  };
  for (const char* line : lines) {
    Expect(line, TSK_BAD_PARAM, "");
  }
  Expect("ondisk-error-inject -type=bitmap -value=0 -blockoffset=" + std::to_string(bits),
         TSK_BAD_PARAM, "");
  Expect("ondisk-error-inject -type=bitmapsum -value=0 -blockoffset=" + std::to_string(sums),
         TSK_BAD_PARAM, "");
  // The first data block is always in use: setting its bit changes nothing.
  Expect("ondisk-error-inject -type=bitmap -blockoffset=0 -value=1", TSK_OK, "");
  const Result checked = Fsck();
  EXPECT_EQ(checked.status, TSK_OK) << checked.output;
  ExpectReadsBack();
}

TEST_F(CmdFaultTest, BitmapDamageIsFoundKeptByFsckFixAndUndone) {
  MakeFile();
  const uint64_t b = FirstBlock();
  ASSERT_NE(b, 0u);
  const std::string at = " -blockIdx=0 -blockoffset=" + std::to_string(b);
  Expect("ondisk-error-inject -type=bitmap" + at + " -value=0", TSK_OK, "");
  const Result found = Fsck();
  EXPECT_EQ(found.status, TSK_FAILURE) << found.output;
  EXPECT_NE(found.output.find("#" + std::to_string(b)), std::string::npos) << found.output;
  // fsckfix does not repair bitmaps: the same findings, and again after it.
  const Result fix = Run("fsckfix");
  EXPECT_EQ(fix.status, TSK_FAILURE) << fix.output;
  EXPECT_NE(fix.output.find("#" + std::to_string(b)), std::string::npos) << fix.output;
  // The damage was committed: a crash and a restart keep it.
  Reboot(true);
  const Result again = Fsck();
  EXPECT_EQ(again.status, TSK_FAILURE) << again.output;
  EXPECT_EQ(again.output, found.output);
  MustRun("setvolume -n=v1");
  Expect("ondisk-error-inject -type=bitmap" + at + " -value=1", TSK_OK, "");
  const Result clean = Fsck();
  EXPECT_EQ(clean.status, TSK_OK) << clean.output;
  ExpectReadsBack();
}

TEST_F(CmdFaultTest, BitmapSummaryDamageIsFoundAndUndone) {
  MakeFile();
  const Result before = Fsck();
  ASSERT_EQ(before.status, TSK_OK) << before.output;
  Expect("ondisk-error-inject -type=bitmapsum -blockoffset=0 -value=7", TSK_OK, "");
  const Result found = Fsck();
  EXPECT_EQ(found.status, TSK_FAILURE) << found.output;
  EXPECT_NE(found.output.find("numFreeBlks of bitmapSum("), std::string::npos) << found.output;
  const Result fix = Run("fsckfix");
  EXPECT_EQ(fix.status, TSK_FAILURE) << fix.output;
  // The check's finding names the count the bitmap gives.
  std::smatch m;
  const std::regex expected("expected[^0-9]*([0-9]+)");
  ASSERT_TRUE(std::regex_search(found.output, m, expected)) << found.output;
  Expect("ondisk-error-inject -type=bitmapsum -blockoffset=0 -value=" + m[1].str(), TSK_OK, "");
  const Result clean = Fsck();
  EXPECT_EQ(clean.status, TSK_OK) << clean.output;
  ExpectReadsBack();
}

TEST_F(CmdFaultTest, FsckFixRepairsTheSnapshotBlockCount) {
  MakeFile();
  Expect("fsckfix now", TSK_BAD_PARAM, "fsckfix does not accept any arguments.\n");
  KOLMFsckNS::ErrorInjectParams params;
  params.server = server();
  params.value = 12345;
  TSK_ReturnStatus status = TSK_FAILURE;
  OnFiber([&] { status = ErrorInjectVolSnapTreeBlkNum(&params); });
  ASSERT_EQ(status, TSK_OK);
  const Result found = Fsck();
  EXPECT_EQ(found.status, TSK_FAILURE) << found.output;
  const Result fix = Run("fsckfix");
  EXPECT_EQ(fix.status, TSK_OK) << fix.output;
  const Result clean = Fsck();
  EXPECT_EQ(clean.status, TSK_OK) << clean.output;
  ExpectReadsBack();
}

TEST_F(CmdFaultTest, VerifyRawRefCount) {
  const uint64_t metaBlocks = [&] {
    KOLMChunkHeaderBlock header;
    OnFiber(
        [&] { EXPECT_EQ(server()->GetRootChunkStore()->GetChunkHeaderBlock(&header), TSK_OK); });
    return header.concatChunkSize[KOLMConcatChunkType_MetaPayload] >> server()->param_.metaBlkShift;
  }();
  ASSERT_GT(metaBlocks, 8u);
  // The store superblock is a node of count 1; the payload's last block is
  // still free on a fresh store.
  const std::string used = "1";
  const std::string free = std::to_string(metaBlocks - 1);
  const std::string pass = "PASS: Refcount verified\n";
  struct Case {
    std::string line;
    TSK_ReturnStatus status;
    std::string body;
  };
  const Case cases[] = {
      {"verify-raw-rc -rc=1 " + used, TSK_OK, "RefCount matches as expected\n" + pass},
      {"verify-raw-rc -uuid=rmcs -rc=1 " + used, TSK_OK, "RefCount matches as expected\n" + pass},
      {"verify-raw-rc -rc=0 " + free, TSK_OK, pass},
      {"verify-raw-rc " + free, TSK_OK, pass},
      {"verify-raw-rc -rc=0 " + used, TSK_FAILURE, "Error: expected free got allocated\n"},
      {"verify-raw-rc -rc=2 " + used, TSK_FAILURE, "Error: expected refCount 2 got 1\n"},
      {"verify-raw-rc -rc=1 " + free, TSK_FAILURE,
       "Error: blkNum " + free + " is not allocated!\n"},
      {"verify-raw-rc -uuid=nosuch 3", TSK_BAD_PARAM, ""},
      // Well formed but no store of this server: refused before any open.
      {"verify-raw-rc -uuid=12345678-1234-1234-1234-123456789abc 3", TSK_NOT_FOUND, ""},
      {"verify-raw-rc 1099511627776", TSK_BAD_PARAM, ""},
      {"verify-raw-rc " + std::to_string(metaBlocks), TSK_BAD_PARAM, ""},
      {"verify-raw-rc -rc=1 " + used + " extra", TSK_BAD_PARAM, ""},
      {"verify-raw-rc -rc=x " + used, TSK_BAD_PARAM, ""},
  };
  for (const Case& c : cases) {
    Expect(c.line, c.status, c.body);
  }
}

TEST_F(CmdFaultTest, RunRetryMovesToFreshVolumes) {
  const struct {
    const char* line;
  } refused[] = {{"runretry"}, {"runretry 3"}, {"runretry x ls"}, {"runretry 2 runretry 2 ls"}};
  for (const auto& c : refused) {
    const Result r = Run(c.line);
    EXPECT_EQ(r.status, TSK_BAD_PARAM) << c.line << "\n" << r.output;
    EXPECT_EQ(r.output.find("@@@"), std::string::npos) << r.output;
  }
  Expect("runretry 0 ls", TSK_OK, "");
  EXPECT_TRUE(server()->GetCurrentVolume().volume.IsNone());

  const Result r = Run("runretry 2 read -expectedStr=x nofile");
  EXPECT_EQ(r.status, TSK_NOT_FOUND) << r.output;
  // Two runs, each followed by a fresh volume that becomes the working one.
  const std::vector<std::string> made = NewVolumes(r.output);
  ASSERT_EQ(made.size(), 2u) << r.output;
  const std::string announced = "@@@ running createvolume -n=testVol2\n" + Made(made[0]) +
                                "@@@ status: Success\n"
                                "@@@ running setvolume    -n=testVol2\n"
                                "@@@ status: Success\n";
  EXPECT_NE(r.output.find(announced), std::string::npos) << r.output;
  const std::string second = "@@@ running createvolume -n=testVol1\n" + Made(made[1]) +
                             "@@@ status: Success\n"
                             "@@@ running setvolume    -n=testVol1\n"
                             "@@@ status: Success\n";
  EXPECT_NE(r.output.find(second), std::string::npos) << r.output;
  EXPECT_LT(r.output.find(announced), r.output.find(second));
  // The retried line ran twice, on this store.
  const std::string failed = "Failed to handle command 'read -expectedStr=x nofile -rootMCSUUID=" +
                             KOLMUUIDToString(server()->GetUUID()) + "': Not found\n";
  const size_t first = r.output.find(failed);
  ASSERT_NE(first, std::string::npos) << r.output;
  EXPECT_NE(r.output.find(failed, first + 1), std::string::npos) << r.output;
  EXPECT_EQ(KOLMUUIDToString(server()->GetCurrentVolume().volume), made[1]);

  // A command that succeeds runs once.
  const Result once = Run("runretry 2 ls");
  EXPECT_EQ(once.status, TSK_OK) << once.output;
  EXPECT_EQ(once.output.find("@@@"), std::string::npos) << once.output;
}

TEST_F(CmdFaultTest, RunRetryEndsOnAFailedPreparation) {
  MustRun("createvolume -n=v1");
  MustRun("setvolume -n=v1");
  const ZARNUUID working = server()->GetCurrentVolume().volume;
  // Every logical commit fails: the read fails without one, createvolume on
  // its commit.
  KOLMFaultInjector* injector = KOLMFaultInjector::GetProcessInjector();
  struct Disarm {
    KOLMFaultInjector* injector;
    ~Disarm() {
      injector->ClearAll();
      injector->SetEnabled(false);
    }
  } disarm{injector};
  injector->SetEnabled(true);
  ASSERT_EQ(injector->Arm(LOGICAL_TXN_COMMIT, FAULT_INJECTION_PERMANENT, TSK_NO_SPACE), TSK_OK);
  const Result r = Run("runretry 3 read -expectedStr=x nofile");
  injector->ClearAll();
  EXPECT_EQ(r.status, TSK_NO_SPACE) << r.output;
  EXPECT_NE(r.output.find("@@@ running createvolume -n=testVol3\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(std::string("@@@ status: ") + TSK_ReturnStatusToString(TSK_NO_SPACE)),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("@@@ running setvolume"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("testVol2"), std::string::npos) << r.output;
  EXPECT_EQ(server()->GetCurrentVolume().volume, working);
}

TEST_F(CmdFaultTest, VolumeDumpsAndTheirRefusals) {
  const char* words[] = {"dumpvolsnaptree", "dumpvolfstree", "statvolfstree"};
  // No working volume yet.
  for (const char* word : words) {
    Expect(word, TSK_BAD_PARAM, "");
  }
  MakeFile();
  MustRun("mkdir d");
  MustRun("snapshotvolume -n=s1");
  for (const char* word : words) {
    const std::string w = word;
    SCOPED_TRACE(w);
    const Result working = MustRun(w);
    EXPECT_GT(working.output.size(), Tail(w, TSK_OK).size());
    const Result mgmt = MustRun(w + " -voluuid=vol0");
    EXPECT_GT(mgmt.output.size(), Tail(w + " -voluuid=vol0", TSK_OK).size());
    EXPECT_NE(mgmt.output, working.output);
    Expect(w + " extra", TSK_BAD_PARAM, "");
    Expect(w + " -voluuid=nosuch", TSK_BAD_PARAM, "");
  }
}

TEST_F(CmdFaultTest, CacheAndJournalWordsWriteNothingToTheStream) {
  MakeFile();
  for (const char* word : {"dumpfscache", "printJournalCache", "flushLlog"}) {
    Expect(word, TSK_OK, "");
    Expect(std::string(word) + " x", TSK_BAD_PARAM, "");
  }
  // A refused flushLlog flushes nothing.
  MustRun("touch g");
  const uint64_t writeBacks = llog()->writeBackCount();
  Expect("flushLlog x", TSK_BAD_PARAM, "");
  EXPECT_EQ(llog()->writeBackCount(), writeBacks);
  Expect("flushLlog", TSK_OK, "");
  EXPECT_GT(llog()->writeBackCount(), writeBacks);
}

// A manager started as kolmtool starts it, with two stores: fsckfix sent to
// the first checks that one, not the manager's default (the last started).
class CmdFaultToolTest : public FiberRuntimeTest {
 protected:
  static std::string Run(KOLMManager& m, const std::string& line, TSK_ReturnStatus* status) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    *status = m.HandleCmd(line, false, out);
    fclose(out);
    std::string output(text, size);
    free(text);
    return output;
  }
  TempDir dir_;
  KOLMPlatform platform_;
};

TEST_F(CmdFaultToolTest, FsckFixChecksTheStoreItWasSentTo) {
  KOLMManager m;
  m.params.dir = dir_.path();
  m.params.blockCacheNumBlks = 32768;
  m.params.skipLLogDeadlineFiber = true;
  m.params.useMoreCpus = true;
  m.interactive = false;
  m.platform = &platform_;
  RunOnMain([&] {
    const TSK_ReturnStatus init = m.Init();
    EXPECT_EQ(init, TSK_OK);
    const char format[] =
        "format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m -dataStoreNumBytes=64m";
    TSK_ReturnStatus status = TSK_FAILURE;
    const std::string first = init == TSK_OK ? Run(m, format, &status) : "";
    EXPECT_EQ(status, TSK_OK) << first;
    std::smatch match;
    const bool named = std::regex_search(first, match, std::regex("ROOT_MCS_UUID=([0-9a-f-]{36})"));
    EXPECT_TRUE(named) << first;
    const std::string a = named ? match[1].str() : "";
    const std::string second = Run(m, format, &status);
    EXPECT_EQ(status, TSK_OK) << second;
    if (named && status == TSK_OK) {
      // The first data block's bit of store a cleared: only a is damaged.
      const std::string inject =
          "ondisk-error-inject -rootMCSUUID=" + a + " -type=bitmap -blockoffset=0 -value=0";
      std::string out = Run(m, inject, &status);
      EXPECT_EQ(status, TSK_OK) << out;
      out = Run(m, "fsckfix", &status);
      EXPECT_EQ(status, TSK_OK) << out;
      out = Run(m, "fsckfix -rootMCSUUID=" + a, &status);
      EXPECT_EQ(status, TSK_FAILURE) << out;
      Run(m, inject.substr(0, inject.size() - 1) + "1", &status);
      EXPECT_EQ(status, TSK_OK);
      out = Run(m, "fsckfix -rootMCSUUID=" + a, &status);
      EXPECT_EQ(status, TSK_OK) << out;
    }
    m.Exit();
  });
}

// kolmd started by the start script: a bitmap bit of a file's block cleared
// through kolmtool, the daemon killed at once, and after the restart the
// check finds exactly that block, fsckfix leaves it, the undo makes the check
// clean and the file reads back.
TEST(CmdFaultProcessTest, BitmapDamageSurvivesAKillAndIsUndone) {
  using kolm_test::Daemon;
  using kolm_test::RunProgram;
  using kolm_test::ScratchDir;
  using kolm_test::ToolPath;
  ScratchDir dir;
  std::string pattern(64 * 1024, '\0');
  for (size_t i = 0; i < pattern.size(); i++) {
    pattern[i] = static_cast<char>('a' + (i * 11 + i / 4096) % 26);
  }
  const std::string input = dir.path() + "/in64k";
  std::ofstream(input, std::ios::binary) << pattern;
  std::string store;
  std::string block;
  std::string found;
  {
    Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd1.log");
    store = daemon.WaitUntilFormattedStoreServed(dir.path());
    ASSERT_FALSE(store.empty());
    std::string out;
    for (const std::string& line : {std::string("touch f"), "write -q -inputFile=" + input + " f",
                                    std::string("flushLlog")}) {
      ASSERT_EQ(RunProgram(ToolPath(), {"-s", daemon.socket(), "-c", line}, &out), 0)
          << line << "\n"
          << out;
    }
    ASSERT_EQ(RunProgram(ToolPath(), {"-s", daemon.socket(), "-c", "fileextinfo f"}, &out), 0)
        << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\n *[0-9]+ +([0-9]+) +[0-9]+ "))) << out;
    block = m[1].str();
    ASSERT_EQ(RunProgram(ToolPath(),
                         {"-s", daemon.socket(), "-c",
                          "ondisk-error-inject -type=bitmap -blockIdx=0 -blockoffset=" + block +
                              " -value=0"},
                         &out),
              0)
        << out;
    EXPECT_EQ(daemon.Kill(), 128 + 9);
  }
  Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd2.log");
  ASSERT_TRUE(daemon.WaitForLine("CNTRLR: " + store + ": starting instance")) << daemon.Log();
  ASSERT_TRUE(daemon.WaitUntilServed(store)) << daemon.Log();
  const std::string finding = "data blk #" + block + ",";
  std::string out;
  EXPECT_NE(RunProgram(ToolPath(), {"-s", daemon.socket(), "-c", "fsck"}, &out), 0) << out;
  EXPECT_NE(out.find(finding), std::string::npos) << out;
  EXPECT_NE(out.find("Server command status: 0xbad0001"), std::string::npos) << out;
  EXPECT_NE(RunProgram(ToolPath(), {"-s", daemon.socket(), "-c", "fsckfix"}, &out), 0) << out;
  EXPECT_NE(out.find(finding), std::string::npos) << out;
  EXPECT_NE(RunProgram(ToolPath(), {"-s", daemon.socket(), "-c", "fsck"}, &out), 0) << out;
  EXPECT_NE(out.find(finding), std::string::npos) << out;
  EXPECT_EQ(RunProgram(ToolPath(),
                       {"-s", daemon.socket(), "-c",
                        "ondisk-error-inject -type=bitmap -blockIdx=0 -blockoffset=" + block +
                            " -value=1"},
                       &out),
            0)
      << out;
  EXPECT_EQ(RunProgram(ToolPath(), {"-s", daemon.socket(), "-c", "fsck"}, &out), 0) << out;
  EXPECT_EQ(RunProgram(ToolPath(),
                       {"-s", daemon.socket(), "-c", "read -expectedFile=" + input + " f"}, &out),
            0)
      << out;
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

// The other damage rows through kolmd: ten data blocks taken by payload
// alloc, the daemon killed as soon as the command answered, are ten leaked
// blocks after the restart until they are freed; a changed bitmap-summary
// count is found, left by fsckfix and put back from its finding.
TEST(CmdFaultProcessTest, AllocSurvivesAKillAndSummaryDamageIsUndone) {
  using kolm_test::Daemon;
  using kolm_test::RunProgram;
  using kolm_test::ScratchDir;
  using kolm_test::ToolPath;
  ScratchDir dir;
  std::string store;
  auto tool = [](Daemon& d, const std::string& line, std::string* out) {
    return RunProgram(ToolPath(), {"-s", d.socket(), "-c", line}, out);
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
    }
    return n;
  };
  const std::string leak = "does not match with alloc state of data blk #";
  std::string out;
  {
    Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd1.log");
    store = daemon.WaitUntilFormattedStoreServed(dir.path());
    ASSERT_FALSE(store.empty());
    ASSERT_EQ(tool(daemon, "fsck", &out), 0) << out;
    ASSERT_EQ(tool(daemon, "payload -cstype=data check 1000 -to=1010 -isFree", &out), 0) << out;
    ASSERT_EQ(tool(daemon, "payload -cstype=data alloc 10 -at=1000", &out), 0) << out;
    EXPECT_NE(out.find("OK, allocated 10 blocks"), std::string::npos) << out;
    EXPECT_EQ(daemon.Kill(), 128 + 9);
  }
  Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd2.log");
  ASSERT_TRUE(daemon.WaitForLine("CNTRLR: " + store + ": starting instance")) << daemon.Log();
  ASSERT_TRUE(daemon.WaitUntilServed(store)) << daemon.Log();
  EXPECT_EQ(tool(daemon, "payload -cstype=data check 1000 -to=1010", &out), 0) << out;
  EXPECT_NE(out.find("OK, verified alloc'd in [1000, 1010)"), std::string::npos) << out;
  EXPECT_NE(tool(daemon, "fsck", &out), 0) << out;
  EXPECT_EQ(count(out, leak), 10u) << out;
  EXPECT_NE(out.find(leak + "1000,"), std::string::npos) << out;
  EXPECT_NE(out.find("Server command status: 0xbad0001"), std::string::npos) << out;
  EXPECT_NE(tool(daemon, "fsckfix", &out), 0) << out;
  EXPECT_EQ(count(out, leak), 10u) << out;
  ASSERT_EQ(tool(daemon, "payload -cstype=data free 1000 -to=1010", &out), 0) << out;
  EXPECT_EQ(tool(daemon, "fsck", &out), 0) << out;

  ASSERT_EQ(tool(daemon, "ondisk-error-inject -type=bitmapsum -blockoffset=0 -value=7", &out), 0)
      << out;
  EXPECT_NE(tool(daemon, "fsck", &out), 0) << out;
  EXPECT_NE(out.find("numFreeBlks of bitmapSum("), std::string::npos) << out;
  std::smatch m;
  const std::string found = out;
  ASSERT_TRUE(std::regex_search(found, m, std::regex("expected[^0-9]*([0-9]+)"))) << found;
  EXPECT_NE(tool(daemon, "fsckfix", &out), 0) << out;
  EXPECT_NE(out.find("numFreeBlks of bitmapSum("), std::string::npos) << out;
  ASSERT_EQ(
      tool(daemon, "ondisk-error-inject -type=bitmapsum -blockoffset=0 -value=" + m[1].str(), &out),
      0)
      << out;
  EXPECT_EQ(tool(daemon, "fsck", &out), 0) << out;
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

}  // namespace
