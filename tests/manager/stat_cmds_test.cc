// getstat: options, the menu, the counter tables, the -o file; and passes
// of the statistics loop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/hostlib/platform.h"
#include "kolm/manager/controller.h"
#include "kolm/manager/manager.h"
#include "kolm/p9/p9_server.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/stats_manager.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

const char kMenu[] =
    "Available Stats:\n -t     : Show the Menu\n -c     : Show the Cache Stats\n -o     : "
    "Specify output file name\n -a     : Show all stats\n -s     : Server/Daemon stats "
    "(-server)\n -vol   : volume stats (-volume)\n -log   : on/off to enable/disable\n "
    "Subcommands for -s and -vol\n\t -l     : List of all available Stats\n\t -view  : "
    "Aggregate(default)/EachFiberManager/EachConnection\n\t -filter: Filter By Stat Name\n\t "
    "Example: -filter=ReadCount,WriteCount\n\t -uuid  : Stats for Given UUID (-vol)\n";

std::string Drain(FILE* f) {
  fflush(f);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Padded(const std::string& s) { return s + std::string(32 - s.size(), ' '); }

class StatCmdsTest : public FiberRuntimeTest {
 protected:
  // Runs one getstat line; its output and status.
  TSK_ReturnStatus Run(const std::string& line, std::string* output) {
    KOLMArgs args;
    EXPECT_EQ(KOLMPrepareArgs(line, &args), TSK_OK);
    FILE* out = tmpfile();
    EXPECT_NE(out, nullptr);
    const TSK_ReturnStatus status = manager_.CmdGetStat(out, &args);
    *output = Drain(out);
    fclose(out);
    return status;
  }

  KOLMManager manager_;
};

TEST_F(StatCmdsTest, Options) {
  RunOnMain([&] {
    KOLMGetStatCounters(1)[KOLMStat_ReadCount] = 4;
    KOLMGetStatCounters(2)[KOLMStat_ReadCount] = 5;
    KOLMGetStatCounters(3)[KOLMStat_WriteCount] = 2;
    std::string names;
    for (unsigned n = 0; n < KOLMNumStatCounters; n++) {
      char cell[40];
      snprintf(cell, sizeof cell, "%32s", KOLMStatsManager::GetStatName(n));
      names += cell;
      if (n % 3 == 2) {
        names += "\n";
      }
    }
    names += "\n";
    struct Case {
      const char* line;
      TSK_ReturnStatus status;
      std::string exact;                 // empty: not checked
      std::vector<std::string> present;  // substrings
      std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"getstat -t", TSK_OK, kMenu, {}, {}},
        {"getstat -t -s -vol", TSK_OK, kMenu, {}, {}},
        {"getstat -s -filter=ReadCount,WriteCount",
         TSK_OK,
         "STATS:" + Padded("ReadCount") + Padded("WriteCount") + "\nSTATS:" + Padded("9") +
             Padded("2") + "\n",
         {},
         {}},
        {"getstat -server -filter=WriteCount,ReadCount,ReadCount",
         TSK_OK,
         "STATS:" + Padded("WriteCount") + " " + Padded("ReadCount") + " " + Padded("ReadCount") +
             "\nSTATS:" + Padded("2") + " " + Padded("9") + " " + Padded("9") +
             "\nSTATS:\nSTATS:\n",
         {},
         {}},
        {"getstat -s -vol -l", TSK_OK, "Server Stats:\n" + names, {}, {}},
        {"getstat -vol -l",
         TSK_OK,
         "",
         {"Volume Stats: \n", "TVERSION", "TREAD", "TWALK"},
         {"RVERSION", "unknown P9 cmd", "ReadCount"}},
        {"getstat -s -view=EachFiberManager -filter=ReadCount",
         TSK_OK,
         "",
         {"STATS:Operation", "NumConn|", "ReadCount|"},
         {"STATS:ReadCount "}},
        {"getstat -s -view=EachConnection -filter=ReadCount",
         TSK_OK,
         "",
         {"STATS:Operation", "STATS:" + Padded("ReadCount") + "\n"},
         {}},
        // A message name is a -vol name: -s then has nothing to print.
        {"getstat -s -filter=TREAD", TSK_OK, "STATS:\nSTATS:\n", {}, {}},
        {"getstat -vol", TSK_OK, "", {}, {"STATS:uuid:"}},
        {"getstat -s -filter=ReadCount,NoSuchStat", TSK_BAD_PARAM, "", {"NoSuchStat"}, {"STATS:"}},
        {"getstat -log=maybe", TSK_BAD_PARAM, "", {}, {}},
        {"getstat -s extra", TSK_BAD_PARAM, "", {}, {"STATS:"}},
        {"getstat -x", TSK_BAD_PARAM, "", {}, {}},
        {"getstat -vol -uuid=zz", TSK_BAD_PARAM, "", {}, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      std::string out;
      EXPECT_EQ(Run(c.line, &out), c.status) << out;
      if (!c.exact.empty()) {
        EXPECT_EQ(out, c.exact);
      }
      for (const std::string& s : c.present) {
        EXPECT_NE(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
      }
      for (const std::string& s : c.absent) {
        EXPECT_EQ(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
      }
    }
  });
}

TEST_F(StatCmdsTest, LogSwitch) {
  RunOnMain([&] {
    struct Case {
      const char* line;
      TSK_ReturnStatus status;
      bool periodic;
    };
    const Case cases[] = {
        {"getstat -log=on", TSK_OK, true},         {"getstat -log=maybe", TSK_BAD_PARAM, true},
        {"getstat -log=", TSK_BAD_PARAM, true},    {"getstat -log=off", TSK_OK, false},
        {"getstat -log=ON", TSK_BAD_PARAM, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      std::string out;
      EXPECT_EQ(Run(c.line, &out), c.status);
      EXPECT_EQ(manager_.periodicStats.load(), c.periodic);
    }
    // -log does nothing else.
    std::string out;
    EXPECT_EQ(Run("getstat -log=on -t", &out), TSK_OK);
    EXPECT_EQ(out, "");
  });
}

TEST_F(StatCmdsTest, OutputFile) {
  TempDir dir;
  const std::string target = dir.File("target");
  { std::ofstream(target) << "keep me"; }
  ASSERT_EQ(symlink(target.c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  { std::ofstream(dir.File("old")) << std::string(10000, 'x'); }
  RunOnMain([&] {
    struct Case {
      const char* name;
      std::string path;
      TSK_ReturnStatus status;
      std::string reply;  // the start of the command's own output
    };
    const Case cases[] = {
        {"missing directory", dir.File("no/such/file"), TSK_FAILURE,
         "File could not be created with errno : No such file or directory\n"},
        {"symlink", dir.File("link"), TSK_FAILURE,
         "File could not be created with errno : Too many levels of symbolic links\n"},
        {"device", "/dev/null", TSK_FAILURE,
         "File could not be created: '/dev/null' is not a regular file\n"},
        // No reader: refused at once, never waited for.
        {"fifo", dir.File("fifo"), TSK_FAILURE, "File could not be created"},
        {"directory", dir.path(), TSK_FAILURE,
         "File could not be created with errno : Is a directory\n"},
        {"new file", dir.File("new"), TSK_OK, ""},
        {"existing file", dir.File("old"), TSK_OK, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string out;
      EXPECT_EQ(Run("getstat -t -o=" + c.path, &out), c.status);
      EXPECT_EQ(out.substr(0, c.reply.size()), c.reply);
      if (c.status == TSK_OK) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(ReadFile(c.path), kMenu);
      }
    }
  });
  EXPECT_EQ(ReadFile(target), "keep me");
  struct stat st;
  ASSERT_EQ(stat(dir.File("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A refused filter creates no file.
TEST_F(StatCmdsTest, RefusedFilterWritesNoFile) {
  TempDir dir;
  RunOnMain([&] {
    std::string out;
    EXPECT_EQ(Run("getstat -s -filter=Nope -o=" + dir.File("f"), &out), TSK_BAD_PARAM);
  });
  struct stat st;
  EXPECT_NE(stat(dir.File("f").c_str(), &st), 0);
}

// Through the daemon's interpreter: the word is in the table, the status line follows.
TEST_F(StatCmdsTest, DaemonStatusLine) {
  manager_.mode = KOLMManager::kModeDaemon;
  RunOnMain([&] {
    FILE* out = tmpfile();
    EXPECT_EQ(manager_.HandleCmd("getstat -log=maybe", false, out), TSK_BAD_PARAM);
    EXPECT_NE(Drain(out).find("Server command status: 0xbad0007 -- "), std::string::npos);
    fclose(out);
  });
}

TEST_F(StatCmdsTest, LoopPasses) {
  RunOnMain([&] {
    std::optional<LogCapture> capture;
    capture.emplace();
    uint64_t* counters = KOLMGetStatCounters(1);
    // The first pass reports what has grown since start-up.
    counters[KOLMStat_AdmCtrlBlocked9PReqCount] = 1;
    EXPECT_EQ(manager_.StatLogPass(0), 1u);
    EXPECT_TRUE(LogCapture::Contains("STATS: AdmCtrlBlocked9PReqCount 1\n"));

    struct Pass {
      const char* name;
      unsigned counter;
      uint64_t add;
      std::vector<std::string> lines;
    };
    const Pass passes[] = {
        {"unchanged", KOLMStat_AdmCtrlBlocked9PReqCount, 0, {}},
        {"2.5 s",
         KOLMStat_AdmCtrlBlocked9PReqTime,
         2500000000ull,
         {"STATS: AdmCtrlBlocked9PReqTime 2 sec\n"}},
        {"unchanged again", KOLMStat_AdmCtrlBlocked9PReqTime, 0, {}},
        {"count",
         KOLMStat_AdmCtrlBlockedLowerLayerReqCount,
         3,
         {"STATS: AdmCtrlBlockedLowerLayerReqCount 3\n"}},
        {"under a second",
         KOLMStat_AdmCtrlBlockedTupleCacheReqTime,
         999999999ull,
         {"STATS: AdmCtrlBlockedTupleCacheReqTime 0 sec\n"}},
        {"not watched", KOLMStat_AdmCtrlBlockedTestReqTime, 5000000000ull, {}},
    };
    uint32_t pass = 1;
    for (const Pass& p : passes) {
      SCOPED_TRACE(p.name);
      capture.reset();
      capture.emplace();
      counters[p.counter] += p.add;
      pass = manager_.StatLogPass(pass);
      std::vector<std::string> stats;
      for (const std::string& l : LogCapture::Lines()) {
        if (l.find("STATS:") != std::string::npos) {
          stats.push_back(l.substr(l.find("STATS:")));
        }
      }
      EXPECT_EQ(stats, p.lines);
    }
  });
}

// Every sixth pass runs the periodic getstat into the log while it is on.
TEST_F(StatCmdsTest, PeriodicGetStat) {
  RunOnMain([&] {
    struct Case {
      uint32_t pass;
      bool periodic;
      uint32_t next;
      bool report;
    };
    const Case cases[] = {
        {0, true, 1, true},    {5, true, 6, false}, {6, true, 1, true},
        {12, false, 1, false}, {3, true, 4, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pass);
      LogCapture capture;
      manager_.periodicStats = c.periodic;
      EXPECT_EQ(manager_.StatLogPass(c.pass), c.next);
      EXPECT_EQ(LogCapture::Contains("STATS:Operation"), c.report);
    }
  });
}

// -vol in a tool that formatted a store and handed its server one 9P
// connection: the store's line, for every store or the one of -uuid.
class StatVolumeTest : public FiberRuntimeTest {};

TEST_F(StatVolumeTest, StoresWithAConnection) {
  TempDir dir;
  KOLMPlatform platform;
  KOLM9PServerNS::InstallP9ServerFactory();
  KOLMManager m;
  m.params.dir = dir.path();
  m.params.blockCacheNumBlks = 32768;
  m.params.skipLLogDeadlineFiber = true;
  m.params.useMoreCpus = true;
  m.interactive = false;
  m.platform = &platform;
  int sv[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RunOnMain([&] {
    auto run = [&](const std::string& line, std::string* output) {
      FILE* out = tmpfile();
      const TSK_ReturnStatus status = m.HandleCmd(line, false, out);
      *output = Drain(out);
      fclose(out);
      return status;
    };
    if (m.Init() != TSK_OK) {
      ADD_FAILURE() << "Init failed";
      m.Exit();
      return;
    }
    std::string made;
    EXPECT_EQ(
        run("format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m -dataStoreNumBytes=64m", &made),
        TSK_OK);
    std::smatch match;
    const std::regex re("ROOT_MCS_UUID=([0-9a-f-]{36})\n");
    ZARNUUID store;
    if (std::regex_search(made, match, re)) {
      KOLMUUIDParse(match[1].str().c_str(), &store);
    }
    EXPECT_FALSE(store.IsNone()) << made;
    const std::string text = KOLMUUIDText(store).text;
    std::string out;
    // Served, but without a connection: nothing.
    EXPECT_EQ(run("getstat -vol", &out), TSK_OK);
    EXPECT_EQ(out, "");
    bool handed = false;
    EXPECT_EQ(m.controller->Handoff9PConnection(store, sv[0], nullptr, 1, &handed), TSK_OK);
    EXPECT_TRUE(handed);
    const std::string line = "STATS:uuid:" + text + "  NumberOfConnections:1\n";
    struct Case {
      std::string cmd;
      std::string output;
    };
    const Case cases[] = {
        {"getstat -vol", line},
        {"getstat -volume -uuid=" + text, line},
        {"getstat -vol -uuid=00000000-0000-0000-0000-000000000001", ""},
        {"getstat -vol -filter=TREAD", line},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.cmd);
      EXPECT_EQ(run(c.cmd, &out), TSK_OK);
      EXPECT_EQ(out, c.output);
    }
    // The scheduler counts the connection on its fiber manager.
    EXPECT_EQ(run("getstat -s -view=EachFiberManager -filter=ReadCount", &out), TSK_OK);
    const size_t row = out.find("NumConn|");
    EXPECT_NE(row, std::string::npos) << out;
    if (row != std::string::npos) {
      const std::string conns = out.substr(row, out.find('\n', row) - row);
      EXPECT_NE(conns.find("               1|"), std::string::npos) << conns;
    }
    close(sv[1]);
    sv[1] = -1;
    m.Exit();
  });
  if (sv[1] >= 0) {
    close(sv[1]);
  }
}

}  // namespace
