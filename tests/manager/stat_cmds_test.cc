// getstat: options, the menu, the counter tables, the -o file; passes of
// the statistics loop; and the volume statistics of a running kolmd.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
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
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The exact text of the getstat menu, compared whole with the command's output and with the -o
// file, so a changed word, tab or newline in the menu has to be repeated here.
const char kMenu[] =
    "Available Stats:\n -t     : Show the Menu\n -c     : Show the Cache Stats\n -o     : "
    "Specify output file name\n -a     : Show all stats\n -s     : Server/Daemon stats "
    "(-server)\n -vol   : volume stats (-volume)\n -log   : on/off to enable/disable\n "
    "Subcommands for -s and -vol\n\t -l     : List of all available Stats\n\t -view  : "
    "Aggregate(default)/EachFiberManager/EachConnection\n\t -filter: Filter By Stat Name\n\t "
    "Example: -filter=ReadCount,WriteCount\n\t -uuid  : Stats for Given UUID (-vol)\n";

// Returns everything written to f so far. The flush pushes out buffered text and the rewind goes
// back to the start, so f must be open for reading as well as writing, which tmpfile() gives. The
// caller still owns f and closes it.
std::string Drain(FILE* f) {
  fflush(f);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    // Appends by length, so a short last read or a zero byte in the output is kept as it is.
    text.append(buf, n);
  }
  return text;
}

// A file that cannot be opened reads as an empty string, so a missing output file shows up as a
// failed comparison with the expected text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fills a name or number up to the 32 columns of a table cell: "ReadCount" has 9 characters and
// gets 23 blanks. The text must not be longer than 32, since the subtraction is unsigned and would
// wrap to a huge count.
std::string Padded(const std::string& s) { return s + std::string(32 - s.size(), ' '); }

class StatCmdsTest : public FiberRuntimeTest {
 protected:
  // Runs one getstat line; its output and status.
  TSK_ReturnStatus Run(const std::string& line, std::string* output) {
    KOLMArgs args;
    // The line itself has to parse, so a TSK_BAD_PARAM expected by a test is the answer of
    // CmdGetStat and not of the parser. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    EXPECT_EQ(KOLMPrepareArgs(line, &args), TSK_OK);
    FILE* out = tmpfile();
    EXPECT_NE(out, nullptr);
    const TSK_ReturnStatus status = manager_.CmdGetStat(out, &args);
    *output = Drain(out);
    fclose(out);
    return status;
  }

  // GoogleTest builds a new fixture for each test, so the mode and the periodicStats switch do not
  // carry over between tests. Within one test all lines share this manager.
  KOLMManager manager_;
};

TEST_F(StatCmdsTest, Options) {
  RunOnMain([&] {
    // The same counter is set in two tables to show that getstat adds them up: 4 + 5 gives the 9
    // expected for ReadCount below, while WriteCount is set in one table and stays 2.
    KOLMGetStatCounters(1)[KOLMStat_ReadCount] = 4;
    KOLMGetStatCounters(2)[KOLMStat_ReadCount] = 5;
    KOLMGetStatCounters(3)[KOLMStat_WriteCount] = 2;
    // Builds the expected -l listing: names right-aligned in 32 columns, three to a line. The
    // closing newline is added in any case, so a count divisible by three ends with a blank line.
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
    // The menu wins over -s and -vol, and -s wins over -vol for the list. Filtered columns follow
    // the order of the filter and repeat a name given twice: WriteCount,ReadCount,ReadCount prints
    // 2, 9, 9. One unknown name refuses the whole line, so ReadCount is not printed beside
    // NoSuchStat.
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
      // A case with an empty exact text and no substrings checks the status alone; it does not
      // claim that the output is empty.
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
    // The order of the rows matters, because the switch keeps its state from one to the next. The
    // refused values after "on" must leave it true, and "ON" after "off" must leave it false,
    // which also shows that the value is case-sensitive.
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
  // The link points to an existing regular file, so a command that followed it would succeed and
  // overwrite "keep me". The content is checked again after the cases.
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
    // One link is far from a real loop; "Too many levels of symbolic links" is the ELOOP text that
    // open also gives when told not to follow a link. For the fifo just the start of the reply is
    // compared, so the reason after it is left open.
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
      // Compares a prefix as long as the expected reply. An empty reply therefore matches any
      // output, which is why the successful cases check for empty output separately.
      EXPECT_EQ(out.substr(0, c.reply.size()), c.reply);
      if (c.status == TSK_OK) {
        EXPECT_EQ(out, "");
        // The old file held 10000 characters, more than the menu, so this equality also proves
        // that it was truncated and has no leftover tail.
        EXPECT_EQ(ReadFile(c.path), kMenu);
      }
    }
  });
  EXPECT_EQ(ReadFile(target), "keep me");
  struct stat st;
  ASSERT_EQ(stat(dir.File("new").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: a newly created output file is
  // readable and writable by its owner and nobody else.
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
  // stat has to fail here, which shows that the refused command left nothing behind under that
  // name.
  EXPECT_NE(stat(dir.File("f").c_str(), &st), 0);
}

// Through the daemon's interpreter: the word is in the table, the status line follows.
TEST_F(StatCmdsTest, DaemonStatusLine) {
  manager_.mode = KOLMManager::kModeDaemon;
  RunOnMain([&] {
    FILE* out = tmpfile();
    EXPECT_EQ(manager_.HandleCmd("getstat -log=maybe", false, out), TSK_BAD_PARAM);
    // Matches up to the dashes, so the wording of the message after the status code can change
    // without breaking the test.
    EXPECT_NE(Drain(out).find("Server command status: 0xbad0007 -- "), std::string::npos);
    fclose(out);
  });
}

TEST_F(StatCmdsTest, LoopPasses) {
  RunOnMain([&] {
    // Held in an optional so that each pass can end the old capture and start a new one; lines
    // logged by an earlier pass then cannot satisfy or spoil a later check.
    std::optional<LogCapture> capture;
    capture.emplace();
    uint64_t* counters = KOLMGetStatCounters(1);
    // The first pass reports what has grown since start-up.
    counters[KOLMStat_AdmCtrlBlocked9PReqCount] = 1;
    EXPECT_EQ(manager_.StatLogPass(0), 1u);
    EXPECT_TRUE(LogCapture::Contains("STATS: AdmCtrlBlocked9PReqCount 1\n"));

    // One step of the loop: add is put on the counter just before the pass, and lines is the
    // complete list of STATS lines that pass may log.
    struct Pass {
      const char* name;
      unsigned counter;
      uint64_t add;
      std::vector<std::string> lines;
    };
    // Times are counted in nanoseconds and logged in whole seconds, rounded down: 2500000000 gives
    // 2 sec, and 999999999 gives 0 sec but is still logged because the counter grew. Counts are
    // logged as they are. A counter that has not grown since the last pass logs nothing, nor does
    // one that is not watched, however much it grows.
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
    // Continues from the 1 returned by the first pass, so the six entries run as passes 1 to 6.
    // Pass 6 is one that runs the periodic getstat when periodicStats is on, so the last, empty
    // expectation relies on the switch being off.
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
          // Cuts off whatever the log puts before the text, so the comparison does not depend on a
          // line prefix. The trailing newline stays and is part of the expected lines.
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
    // Passes 0, 6 and 12 are the multiples of six and return 1, with or without a report; the
    // others return their number plus one. After the initial 0 the loop therefore cycles through 1
    // to 6. Pass 12 shows that the switch suppresses the report but not the restart of the count.
    const Case cases[] = {
        {0, true, 1, true},    {5, true, 6, false}, {6, true, 1, true},
        {12, false, 1, false}, {3, true, 4, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pass);
      // Created anew for each case, so the report of one case is not found by the next.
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
  // Declared before the manager, which is given its address below. Locals are destroyed in reverse
  // order, so the platform outlives the manager.
  KOLMPlatform platform;
  KOLM9PServerNS::InstallP9ServerFactory();
  KOLMManager m;
  m.params.dir = dir.path();
  m.params.blockCacheNumBlks = 32768;
  m.params.skipLLogDeadlineFiber = true;
  m.params.useMoreCpus = true;
  m.interactive = false;
  m.platform = &platform;
  // A connected pair stands in for a client: sv[0] goes to the server and sv[1] stays here to keep
  // the connection up. No request is sent on it. The value -1 marks an end that needs no closing.
  int sv[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RunOnMain([&] {
    // Sends a command line through the manager's own interpreter and collects its output, so
    // format and getstat are run in the same way.
    auto run = [&](const std::string& line, std::string* output) {
      FILE* out = tmpfile();
      const TSK_ReturnStatus status = m.HandleCmd(line, false, out);
      *output = Drain(out);
      fclose(out);
      return status;
    };
    // Not an ASSERT, because that would leave the lambda at once and skip Exit.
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
    // The 36 characters are the text form of a UUID, 32 hex digits and 4 hyphens. Without a match
    // the store is not filled in, and the IsNone check below reports it together with the output
    // of format.
    const std::regex re("ROOT_MCS_UUID=([0-9a-f-]{36})\n");
    ZARNUUID store;
    if (std::regex_search(made, match, re)) {
      KOLMUUIDParse(match[1].str().c_str(), &store);
    }
    EXPECT_FALSE(store.IsNone()) << made;
    // Copied into a string because the object holding the text is a temporary that ends with this
    // statement.
    const std::string text = KOLMUUIDText(store).text;
    std::string out;
    // Served, but without a connection: only the unmapper's block (it runs).
    const std::string unmap = "STATS:UnmapStats | TotalUnmappedSizeMB-";
    EXPECT_EQ(run("getstat -vol", &out), TSK_OK);
    // Searching backwards from position 0 can match at the very start alone, so this is a "starts
    // with" test: nothing may come before the unmapper's block.
    EXPECT_EQ(out.rfind(unmap, 0), 0u) << out;
    EXPECT_EQ(out.find("STATS:uuid:"), std::string::npos) << out;
    EXPECT_EQ(out.find("STATS:AIOStats"), std::string::npos) << out;
    bool handed = false;
    // The call reports through handed whether the descriptor was passed on. The test does not
    // close sv[0] after this point.
    EXPECT_EQ(m.controller->Handoff9PConnection(store, sv[0], nullptr, 1, &handed), TSK_OK);
    EXPECT_TRUE(handed);
    const std::string line = "STATS:uuid:" + text + "  NumberOfConnections:1\n";
    const std::string header = "STATS:Operation        | Count            | Avg Latency(usec)";
    struct Case {
      std::string cmd;
      std::vector<std::string> present;  // in this order; none: the output is empty
      std::vector<std::string> absent;
    };
    // A UUID that is well formed but belongs to no store is not an error: the status is TSK_OK and
    // the output is empty, without even the unmapper's block. The table header appears although
    // the connection has carried no request, also with a filter.
    const Case cases[] = {
        {"getstat -vol",
         {line, "STATS:AIOStats   | ReadCount-", "STATS:AIOStats   | WriteCount-", "STATS:LatDist",
          header, unmap},
         {"STATS:ConnectionId:", "STATS:SnapDelStats"}},
        {"getstat -volume -uuid=" + text, {line, header, unmap}, {}},
        {"getstat -vol -uuid=00000000-0000-0000-0000-000000000001", {}, {}},
        {"getstat -vol -filter=TREAD", {line, header, unmap}, {}},
        {"getstat -vol -view=EachConnection",
         {line, "STATS:ConnectionId: 1         ManagerIndex: ", header, unmap},
         {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.cmd);
      EXPECT_EQ(run(c.cmd, &out), TSK_OK);
      if (c.present.empty()) {
        EXPECT_EQ(out, "");
      }
      // Each search starts behind the previous match, which enforces the order of the blocks.
      // After a miss the position stays, so the remaining strings are still looked for.
      size_t at = 0;
      for (const std::string& s : c.present) {
        const size_t found = out.find(s, at);
        EXPECT_NE(found, std::string::npos) << s << "\n--- output:\n" << out;
        at = found == std::string::npos ? at : found + s.size();
      }
      for (const std::string& s : c.absent) {
        EXPECT_EQ(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
      }
    }
    // The scheduler counts the connection on its fiber manager.
    EXPECT_EQ(run("getstat -s -view=EachFiberManager -filter=ReadCount", &out), TSK_OK);
    const size_t row = out.find("NumConn|");
    EXPECT_NE(row, std::string::npos) << out;
    if (row != std::string::npos) {
      // Cuts out the one row, so a 1 in another row does not count. The blanks before the 1 in the
      // pattern below keep values such as 11 from matching.
      const std::string conns = out.substr(row, out.find('\n', row) - row);
      EXPECT_NE(conns.find("               1|"), std::string::npos) << conns;
    }
    // Closes the client end before the manager shuts down. Setting it to -1 keeps the close after
    // RunOnMain from closing the descriptor twice; that one is for the early return when Init
    // fails.
    close(sv[1]);
    sv[1] = -1;
    m.Exit();
  });
  if (sv[1] >= 0) {
    close(sv[1]);
  }
}

// The operation rows of a -vol output: name to count.
std::map<std::string, uint64_t> OperationRows(const std::string& out) {
  std::map<std::string, uint64_t> rows;
  // Takes upper-case names starting with T, so the "STATS:Operation" header and the AIOStats lines
  // are skipped. The regex needs a name of its own because the iterators keep a pointer to it.
  const std::regex row("STATS:(T[A-Z]+) +\\| ([0-9]+) +\\|");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator();
       ++it) {
    // Adds instead of assigning, so an operation listed in the tables of several connections gives
    // the sum over them.
    rows[(*it)[1].str()] += std::stoull((*it)[2].str());
  }
  return rows;
}

size_t Occurrences(const std::string& text, const std::string& s) {
  size_t n = 0;
  for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
    n++;
  }
  return n;
}

// kolmd from its start script: a 9P2000.L client kept connected through the
// proxy makes 5 TGETATTR, 10 TREAD and 10 TWRITE, and getstat -vol on the
// text socket shows them while the connection stands.
TEST(StatVolumeProcessTest, ConnectedClientsOperations) {
  kolm_test::ScratchDir dir;
  kolm_test::Daemon daemon(kolm_test::Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd.log");
  // Module start-up and serving the store are separate steps, so the test waits for this line
  // first and for the store itself further down.
  ASSERT_TRUE(daemon.WaitForLine("MNGR: module init done.")) << daemon.Log();
  std::string store = kolm_test::ReadWholeFile(dir.path() + "/store-uuid");
  // The UUID is pasted into commands and attach names below, where a trailing newline would break
  // it; afterwards exactly 36 characters must be left.
  while (!store.empty() && store.back() == '\n') {
    store.pop_back();
  }
  ASSERT_EQ(store.size(), 36u);
  ASSERT_TRUE(daemon.WaitUntilServed(store)) << daemon.Log();
  const uint16_t port = kolm_test::ProxyPort(daemon.Log());
  ASSERT_NE(port, 0) << daemon.Log();
  // Runs one command in a separate tool process against the daemon's socket. A failed command is
  // recorded, but its output is still returned so that later checks can print it.
  auto tool = [&](const std::string& command) {
    std::string out;
    EXPECT_EQ(
        kolm_test::RunProgram(kolm_test::ToolPath(), {"-s", daemon.socket(), "-c", command}, &out),
        0)
        << command << "\n"
        << out;
    return out;
  };
  // The file is made over the text socket before the 9P client connects. This write must not show
  // up in the client's rows, where TWRITE is expected to be exactly 10.
  tool("touch f1");
  tool("write -inputStr=statistics f1");

  // Collected inside the session and checked after it, because the figures exist just while the
  // connection stands.
  std::string plain, each, filtered, two;
  const TSK_ReturnStatus status = kolm_test::With9PSession(port, [&](KOLM9PClientSession& s) {
    constexpr uint32_t kRoot = 1;
    constexpr uint32_t kFile = 2;
    TSK_ReturnStatus st = s.Attach(kRoot, store + ":default");
    if (st == TSK_OK) {
      st = s.Walk(kRoot, kFile, {"f1"});
    }
    if (st == TSK_OK) {
      st = s.Open(kFile, O_RDWR);
    }
    // Writes ten blocks of 4096 bytes at offsets 0 to 36864, one request each. The reads below
    // cover the same range, so they stay within the file.
    for (int i = 0; i < 10 && st == TSK_OK; i++) {
      uint32_t written = 0;
      st = s.Write(kFile, i * 4096, std::string(4096, 'a' + i).data(), 4096, &written);
    }
    for (int i = 0; i < 10 && st == TSK_OK; i++) {
      std::string data;
      st = s.Read(kFile, i * 4096, 4096, &data);
    }
    for (int i = 0; i < 5 && st == TSK_OK; i++) {
      P9CmdRGetAttr attr;
      st = s.GetAttr(kFile, 0x7ff, &attr);
    }
    if (st != TSK_OK) {
      return st;
    }
    // These three must run before the callback returns, since the store's line disappears together
    // with the connection.
    plain = tool("getstat -vol");
    each = tool("getstat -vol -view=EachConnection");
    filtered = tool("getstat -vol -filter=TREAD -uuid=" + store);
    // A second client: its connection is listed beside the first.
    int fd = -1;
    st = KOLMSockPosixConnect("127.0.0.1", port, &fd);
    if (st == TSK_OK) {
      // Its fids are its own: 9P numbers them per connection, so kRoot can be used again without
      // clashing with the first client.
      KOLM9PClientSession second(fd, true);
      st = second.Start(65536);
      if (st == TSK_OK) {
        st = second.Attach(kRoot, store + ":default");
      }
      if (st == TSK_OK) {
        // Asked while both clients are connected; after the Close below the second block would be
        // gone.
        two = tool("getstat -vol -view=EachConnection");
      }
      second.Close();
    }
    return st;
  });
  ASSERT_EQ(status, TSK_OK) << TSK_ReturnStatusToString(status);

  const std::string header = "STATS:Operation        | Count            | Avg Latency(usec)";
  size_t at = 0;
  // The literals are wrapped in std::string because all elements of the braced list must have one
  // type for the loop to deduce it.
  for (const std::string& line :
       {"STATS:uuid:" + store + "  NumberOfConnections:1\n",
        std::string("STATS:AIOStats   | ReadCount-"), std::string("STATS:AIOStats   | WriteCount-"),
        std::string("STATS:LatDist"), header, std::string("STATS:UnmapStats | ")}) {
    const size_t found = plain.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n--- output:\n" << plain;
    at = found + line.size();
  }
  const std::map<std::string, uint64_t> rows = OperationRows(plain);
  // TVERSION and TATTACH are expected once each: the first comes from setting up the session, the
  // second from the Attach above. A missing row counts as 0 and so fails with its name.
  for (const auto& [name, count] : std::map<std::string, uint64_t>{
           {"TGETATTR", 5}, {"TREAD", 10}, {"TWRITE", 10}, {"TVERSION", 1}, {"TATTACH", 1}}) {
    EXPECT_EQ(rows.count(name) ? rows.at(name) : 0, count) << name << "\n" << plain;
  }
  EXPECT_EQ(plain.find("STATS:ConnectionId:"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("STATS:SnapDelStats"), std::string::npos) << plain;

  // Each connection's own table: the same rows under its one block.
  EXPECT_EQ(Occurrences(each, "STATS:ConnectionId: "), 1u) << each;
  // With a single client the per-connection table must equal the aggregate. It also shows that the
  // getstat run in between added no operations, as it uses the text socket.
  EXPECT_EQ(OperationRows(each), rows) << each;

  // Compares the whole map, so the filter must both keep TREAD with its 10 and drop every other
  // operation.
  EXPECT_EQ(OperationRows(filtered), (std::map<std::string, uint64_t>{{"TREAD", 10}})) << filtered;
  EXPECT_EQ(Occurrences(filtered, header), 1u) << filtered;

  // Two clients, two blocks, as many as the store's line counts.
  EXPECT_NE(two.find("NumberOfConnections:2\n"), std::string::npos) << two;
  EXPECT_EQ(Occurrences(two, "STATS:ConnectionId: "), 2u) << two;
  EXPECT_EQ(Occurrences(two, header), 2u) << two;

  // Without a connection only the unmapper's block; once a snapshot deletion
  // is queued, the deletion block too (its latency line only once done).
  const std::string idle = tool("getstat -vol");
  EXPECT_EQ(idle.find("STATS:uuid:"), std::string::npos) << idle;
  EXPECT_NE(idle.find("STATS:UnmapStats | "), std::string::npos) << idle;
  EXPECT_EQ(idle.find("STATS:SnapDelStats"), std::string::npos) << idle;
  // Two snapshots made in the volume's snapshot directory, the older removed.
  std::string deleting;
  const TSK_ReturnStatus snapStatus = kolm_test::With9PSession(port, [&](KOLM9PClientSession& s) {
    constexpr uint32_t kRoot = 1;
    constexpr uint32_t kSnapDir = 2;
    constexpr uint32_t kRemoveDir = 0x200;
    TSK_ReturnStatus st = s.Attach(kRoot, store + ":default");
    if (st == TSK_OK) {
      st = s.Walk(kRoot, kSnapDir, {".kolm", "snapshot"});
    }
    // The order makes s1 the older snapshot, the one removed next. Each step runs only if the one
    // before succeeded, so st keeps the first error.
    for (const char* name : {"s1", "s2"}) {
      if (st == TSK_OK) {
        st = s.Mkdir(kSnapDir, name, 0755);
      }
    }
    if (st == TSK_OK) {
      st = s.Unlink(kSnapDir, "s1", kRemoveDir);
    }
    if (st == TSK_OK) {
      deleting = tool("getstat -vol");
    }
    return st;
  });
  ASSERT_EQ(snapStatus, TSK_OK) << TSK_ReturnStatusToString(snapStatus);
  EXPECT_NE(deleting.find("STATS:SnapDelStats | maxVectorSize="), std::string::npos) << deleting;
  // One snapshot was removed, so exactly one deletion has been queued.
  EXPECT_NE(deleting.find(" | Enqueued=1 | "), std::string::npos) << deleting;
  EXPECT_NE(deleting.find("STATS:SnapDelStats|< 1 s "), std::string::npos) << deleting;
}

}  // namespace
