// kolmtool and kolmd as processes: the interpreter's words, the exit codes,
// the memory budget, and the daemon's start-up and shutdown.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/manager/process_runner.h"

namespace {

// Each test runs the built programs in a fresh directory under /tmp and judges them from outside,
// by exit code and by the text they print or log. Runs that end by themselves mostly go through
// RunProgram, which builds a shell command line and collects its output. Daemons go through
// StartDaemon, which forks and hands back a pid that the test must reap; WaitForLine polls the
// daemon's log to learn how far it has come. The tests share nothing but these two paths, so their
// order does not matter.
const std::string kTool = KOLM_BINARY_DIR "/kolmtool";
const std::string kDaemon = KOLM_BINARY_DIR "/kolmd";

std::string TempDir() {
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/kolm-manager-test-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

// Makes one shell word of any argument. Inside single quotes only the quote itself is special, so
// it is written as close, escaped quote, reopen: it's becomes 'it'\''s'. An empty string becomes
// '', which keeps it an argument of its own; the "empty command" case needs that.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Runs the program with `args`, standard input from /dev/null unless
// `input` is given; returns the exit code and the output (both streams).
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* output,
        const std::string& input = "") {
  // The program path goes in unquoted, so the build directory must hold no spaces or shell
  // characters.
  std::string cmd = program;
  for (const std::string& a : args) {
    cmd += " " + Quote(a);
  }
  // printf %s passes the input on byte for byte, without reading escapes or percent signs in it.
  // The status of a pipeline is that of its last command, so the exit code is the program's in
  // both forms.
  cmd = input.empty() ? cmd + " </dev/null 2>&1" : "printf %s " + Quote(input) + " | " + cmd + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  output->clear();
  char buf[4096];
  size_t n;
  // Reads to the end of the output before pclose, so the program cannot block on a full pipe while
  // it is being waited for.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    output->append(buf, n);
  }
  const int status = pclose(p);
  // The status is the shell's. A shell reports a program killed by signal 11 as exit code 139, and
  // the second branch gives the same 128 + 11 if the shell process itself was killed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One run of kolmtool: each string in `present` must occur in the output and none in `absent` may.
// Rows that leave out `input` get an empty one, which means /dev/null.
struct ToolCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> present;
  std::vector<std::string> absent;
  std::string input;
};

TEST(ManagerProcessTest, ToolWords) {
  const std::string dir = TempDir();
  const std::string log = dir + "/log";
  const std::vector<std::string> base = {"-d", dir, "--log", log};
  // Each row is a process of its own, so a level set in one row is not seen by the next. In the -x
  // rows a failing command lets the run go on to mallinfo and exit 0, while a succeeding one ends
  // it with 1 before the next command is echoed. The prompt row has no -c and feeds standard input
  // instead: it expects exit 0 although the line after q, `mallinfo x`, is a command that fails in
  // its own row.
  const std::vector<ToolCase> cases = {
      {"setloglevel", {"-c", "setloglevel all 5"}, 0, {"Loglevel of module 'all' is now 5.\n"},
       {"Server command status:"}},
      {"setloglevel unknown module", {"-c", "setloglevel nosuch 5"}, 1,
       {"Failed to set loglevel 'nosuch' at 5\n"}, {}},
      {"setloglevel one argument", {"-c", "setloglevel all"}, 1,
       {"setloglevel requires 2 arguments.\n"}, {}},
      {"settracelevel 7", {"-c", "settracelevel 7"}, 1,
       {"Invalid trace level. 0 <= valid trace level <= 4.\n", "Trace level is now 2.\n",
        "Failed to handle command 'settracelevel 7': "},
       {}},
      {"settracelevel 3", {"-c", "settracelevel 3"}, 0, {"Trace level is now 3.\n"}, {}},
      {"-x inverts a failure", {"-x", "settracelevel 7", "-c", "mallinfo"}, 0,
       {"kolm> mallinfo\n", "KOLM Malloc Status:\n"}, {}},
      {"-x stops on a success", {"-x", "mallinfo", "-c", "setloglevel all 1"}, 1, {},
       {"kolm> setloglevel all 1"}},
      {"setmtimeinterval alone", {"-c", "setmtimeinterval"}, 1,
       {"setmtimeinterval requires 1 argument, current mtime interval is 1 second(s)\n"}, {}},
      {"setmtimeinterval", {"-c", "setmtimeinterval 7"}, 0,
       {"The interval of mtime is now 7 second(s).\n"}, {}},
      {"mallinfo with a token", {"-c", "mallinfo x"}, 1,
       {"This command does not accept any arguments:\n"}, {}},
      {"enable-debug refcount", {"-c", "enable-debug -item=refcount"}, 0, {}, {"Failed"}},
      {"enable-debug without item", {"-c", "enable-debug"}, 1,
       {"Failed to handle command 'enable-debug': "}, {}},
      {"faultinj refused", {"-c", "faultinj crashpoint x"}, 1, {"Failed to handle command"}, {}},
      {"unknown word without a server", {"-c", "nosuchword"}, 1,
       {"Failed to handle command 'nosuchword': "}, {}},
      {"empty command", {"-c", ""}, 1, {"Failed to handle command '': "}, {}},
      {"bad rootMCSUUID", {"-c", "mallinfo -rootMCSUUID=zz"}, 1, {"Failed to handle command"}, {}},
      {"stop!", {"-c", "stop!"}, 0, {"kolm> stop!\n"}, {"Failed"}},
      {"help exits before Init", {"--help"}, 0, {"Usage:\n"}, {"kolm> "}},
      {"port out of range", {"--port9pext", "70000"}, 1,
       {"Invalid value '70000' for --port9pext\n"}, {}},
      {"abbreviation", {"--dae"}, 1, {"Unknown option used: c=? (63) index=-1\n"}, {}},
      {"budget too small", {"--log", "stdout", "--numBytesReserved", "1000", "-c", "mallinfo"}, 1,
       {"MNGR: init failed: ", "MNGR: module exit done."}, {"KOLM Malloc Status"}},
      {"fault injection words", {"--log", "stdout", "--faultinj", "crashpoint", "-c", "mallinfo"},
       1, {"MNGR: init failed: "}, {"KOLM Malloc Status"}},
      {"fault injection crash point",
       {"--faultinj", "crashpoint createDirEnt", "-c", "mallinfo"}, 0, {"KOLM Malloc Status"}, {}},
      {"no daemon", {"-s", dir + "/nosuchsocket", "-c", "mallinfo"}, 1,
       {"Error: kolm control disconnected: "}, {"KOLM Malloc Status"}},
      {"prompt runs one command", {}, 0, {"KOLM Malloc Status:\n"}, {"Failed"},
       "mallinfo\n \n q \nmallinfo x\n"},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's arguments follow the common ones, so rows with `--log stdout` count on the later
    // --log to win; their MNGR lines would otherwise be missing from the output.
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(RunProgram(kTool, args, &out, c.input), c.exitCode) << out;
    for (const std::string& s : c.present) {
      EXPECT_NE(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
    }
  }
  // The checks above are EXPECTs, which let the test run on, so the directory is removed after a
  // failed row too.
  system(("rm -rf " + Quote(dir)).c_str());
}

// --help prints the program's own banner, usage and options, exit 0, and
// starts nothing.
TEST(ManagerProcessTest, EachProgramPrintsItsOwnUsage) {
  const std::string dir = TempDir();
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The leading newline and indent tie each option to the start of a line in the option list; a
  // mention elsewhere in the text does not match.
  const std::vector<std::string> daemonOptions = {"\n      --serveronly ", "\n      --proxyonly ",
                                                  "\n      --port9pext ",  "\n      --port9pint ",
                                                  "\n  -s, --socket ",     "\n  -d, --dir ",
                                                  "\n      --enableTLS ",  "\n Also:\n"};
  const std::vector<std::string> toolOptions = {
      "\n  -c, --command ", "\n  -x, --xfailcom ", "\n  -t ",   "\n  -r, --root ",
      "\n  -s, --socket ",  "\n  -d, --dir ",      "\n Also:\n"};
  // Takes `a` by value and returns the extended copy, so the shared option lists stay unchanged.
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The first entry of `present` must be the banner: the loop below uses rfind with position 0,
  // which matches only at the very start of the output.
  const std::vector<Case> cases = {
      {"kolmd",
       kDaemon,
       {"--help"},
       plus({"kolmd: KOLM daemon -- version ", "Usage:\n   # kolmd "}, daemonOptions),
       {"kolmtool", "\n  -c, --command ", "\n  -t ", "clien "}},
      {"kolmd with a role after --help",
       kDaemon,
       {"--help", "--serveronly"},
       {"kolmd: KOLM daemon -- version "},
       {"kolmtool"}},
      {"kolmtool",
       kTool,
       {"--help"},
       plus({"kolmtool: KOLM mgmt tool -- version ", "Usage:\n   # kolmtool ",
             "start as control client using"},
            toolOptions),
       {"kolmd: ", "# kolmd", "\n      --port9pext ", "\n      --serveronly ", "clien "}},
      {"kolmtool -h", kTool, {"-h"}, {"kolmtool: KOLM mgmt tool -- version "}, {"kolmd: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-d", dir, "--log", dir + "/log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(RunProgram(c.program, args, &out), 0) << out;
    // The banner comes first.
    EXPECT_EQ(out.rfind(c.present[0], 0), 0u) << out;
    for (const std::string& s : c.present) {
      EXPECT_NE(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
    }
    // A log that was never created reads as empty text and passes as well.
    EXPECT_EQ(kolm_test::ReadWholeFile(dir + "/log").find("MNGR: module init done."),
              std::string::npos);
  }
  system(("rm -rf " + Quote(dir)).c_str());
}

TEST(ManagerProcessTest, ToolMemoryBudget) {
  const std::string dir = TempDir();
  std::string out;
  EXPECT_EQ(RunProgram(kTool, {"-d", dir, "--log", "stdout", "-c", "mallinfo"}, &out), 0);
  // 770 * 1024 * 1024 = 807403520, so MB means 2^20 bytes here. The log goes to stdout to make
  // this line part of the captured output.
  EXPECT_NE(out.find("MNGR: memory available: 770.0 MB (807403520)"), std::string::npos) << out;
  EXPECT_NE(out.find("MNGR: module init done."), std::string::npos);
  EXPECT_NE(out.find("MNGR: module exit done."), std::string::npos);
  system(("rm -rf " + Quote(dir)).c_str());
}

// A file that does not exist yet gives an empty string, which lets WaitForLine poll a log before
// the daemon has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The socket is named after `dir` alone, so two daemons started on one directory compete for the
// same socket; give each its own log.
pid_t StartDaemon(const std::string& dir, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(kDaemon.c_str(), kDaemon.c_str(), "-d", dir.c_str(), "-s", (dir + "/sock").c_str(),
          "--port9pext", "0", "--port9pint", "0", "--log", log.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers the child inherited from the test process.
    _exit(127);
  }
  return pid;
}

// Waits (without a time limit of its own; ctest's bounds the test) until the
// log holds `line` or the process ended.
bool WaitForLine(pid_t pid, const std::string& log, const std::string& line) {
  for (;;) {
    if (ReadFile(log).find(line) != std::string::npos) {
      return true;
    }
    int status;
    // Returns 0 while the process runs. Once it returns the pid, the process has been reaped and
    // the caller must not wait for or signal that pid again.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Reads the log once more, since the line may have been written between the check above and
      // the exit.
      return ReadFile(log).find(line) != std::string::npos;
    }
    usleep(20000);
  }
}

TEST(ManagerProcessTest, DaemonStartAndShutdownOrder) {
  const std::string dir = TempDir();
  const std::string log = dir + "/kolmd.log";
  const pid_t pid = StartDaemon(dir, log);
  ASSERT_TRUE(WaitForLine(pid, log, "MNGR: module init done."));
  // The 9P path opens at the end of Init: the gateway, then the proxy, each
  // on a free port; no other 9P listener.
  {
    const std::string text = ReadFile(log);
    const size_t gateway = text.find("GATEWAY: internal 9P server up on port ");
    const size_t proxy = text.find("PROXY: external 9P server up on tcp port ");
    ASSERT_NE(gateway, std::string::npos) << text;
    ASSERT_NE(proxy, std::string::npos) << text;
    EXPECT_LT(gateway, proxy);
    EXPECT_LT(proxy, text.find("MNGR: module init done."));
    // 41 is the length of the proxy prefix searched for above, so atoi starts at the port's first
    // digit; the two must change together.
    EXPECT_NE(atoi(text.c_str() + proxy + 41), 0);
  }
  struct stat st;
  EXPECT_NE(stat((dir + "/sock-9p").c_str(), &st), 0);

  // A second daemon on the same socket bails out.
  const std::string log2 = dir + "/second.log";
  const pid_t second = StartDaemon(dir, log2);
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadFile(log2).find("SOCK: socket '" + dir + "/sock' is active, bailing out."),
            std::string::npos);

  // The tool through the daemon's text socket: the reply is copied and the
  // status line judges the command.
  struct ViaCase {
    std::vector<std::string> args;
    int exitCode;
    const char* present;
  };
  // Unlike the rows of ToolWords, these all talk to the one running daemon, in order. The rejected
  // level 7 leaves its trace level at 2, and -x turns the failed status into exit code 0.
  const ViaCase via[] = {
      {{"-c", "setloglevel all 5"}, 0, "Loglevel of module 'all' is now 5.\n"},
      {{"-c", "setloglevel all 5"}, 0, "Server command status: 0x0 -- "},
      {{"-c", "settracelevel 7"}, 1, "Server command status: 0xbad0007 -- "},
      {{"-x", "settracelevel 7"}, 0, "Trace level is now 2.\n"},
      {{"-x", "mallinfo"}, 1, "KOLM Malloc Status:\n"},
  };
  for (const ViaCase& c : via) {
    std::vector<std::string> args = {"-s", dir + "/sock", "--log", dir + "/tool.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(RunProgram(kTool, args, &out), c.exitCode) << out;
    EXPECT_NE(out.find(c.present), std::string::npos) << c.present << "\n--- output:\n" << out;
  }

  // With the one StopProcess sends this makes twenty requests. The pid stays valid throughout, as
  // an ended child keeps it until it is reaped.
  for (int i = 0; i < 19; i++) {
    kill(pid, SIGTERM);
  }
  ASSERT_EQ(kolm_test::StopProcess(pid, log), 0);
  const std::string text = ReadFile(log);
  const std::vector<std::string> order = {
      "MNGR: proxy: shutting down",    "MNGR: proxy: stopped",
      "MNGR: 9p gateway: shutting down", "MNGR: 9p gateway: stopped",
      "MNGR: control server: shutting down", "MNGR: controller: shutting down",
      "MNGR: discovery: shutting down", "MNGR: cache: shutting down",
      "MNGR: cache: stopped",           "MNGR: module exit done.",
  };
  // Each search starts where the previous line was found, so the lines must come in this order,
  // with other log text allowed between them.
  size_t at = 0;
  for (const std::string& line : order) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n--- log:\n" << text;
    at = found;
  }
  system(("rm -rf " + Quote(dir)).c_str());
}

}  // namespace

namespace {

// Exit signals that arrive during start-up wait for the handler; many of them
// end the daemon once, cleanly.
TEST(ManagerProcessTest, ManySignalsInStartUpExitOnce) {
  const std::string dir = TempDir();
  const std::string log = dir + "/kolmd.log";
  const pid_t pid = StartDaemon(dir, log);
  // The log exists once the mains have masked the exit signals.
  struct stat st;
  while (stat(log.c_str(), &st) != 0) {
    int status;
    // Fails the test if the daemon ends before creating its log; the loop would otherwise never
    // finish.
    ASSERT_NE(waitpid(pid, &status, WNOHANG), pid);
    usleep(1000);
  }
  for (int i = 0; i < 100; i++) {
    kill(pid, SIGTERM);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A SIGTERM with its default action would end the process by signal, not by exit, and fail here.
  ASSERT_TRUE(WIFEXITED(status)) << ReadFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = ReadFile(log);
  const size_t first = text.find("MNGR: module exit done.");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from one past the first match finds only a second exit line, which would mean the
  // shutdown ran twice.
  EXPECT_EQ(text.find("MNGR: module exit done.", first + 1), std::string::npos);
  system(("rm -rf " + Quote(dir)).c_str());
}

}  // namespace
