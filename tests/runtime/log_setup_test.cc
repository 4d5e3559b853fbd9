/*
 * Starts the process log on files the tests own, sends text through it and compares what lands in
 * the file or on stderr with exact expectations. The fixture makes a temporary directory for each
 * test and shuts both loggers down before removing it, because the log is shared by the whole
 * process. Most checks read the file back through Messages, which verifies the head of each line
 * and returns the bare texts for Contains. What would disturb the test process, such as closing
 * standard output, happens in a forked child. The rotating file test skips KOLMLog_Init, and its
 * lines carry a different head, so it searches the raw text instead.
 */
#include "kolm/runtime/log_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/platform/file_logger.h"
#include "kolm/platform/hostinfo.h"

namespace {

namespace fs = std::filesystem;

// "<UTC time>.<ms>Z|<context>|", the head of every formatted line. Only the head
// goes through std::regex, whose recursion would overflow on long messages.
const char* const kHeadPattern = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\|[^|]{1,31}\|$)";

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about existence ask fs::exists as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The temporary stream is destroyed at the end of the statement,
// which writes the text out and closes the file before the caller goes on.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// getline drops the newline and yields no empty last entry after a final one, so "a\nb" and
// "a\nb\n" both give two lines. A test that cares about the last newline has to look at the raw
// text.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The messages of the formatted lines of a log file, without their newline;
// fails on a line of any other form.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  const std::regex head(kHeadPattern);
  for (const std::string& line : SplitLines(ReadFile(path))) {
    // The message may contain '|' itself, so only the first two bars count. In
    // "2030-01-02T03:04:05.678Z|main|a|b" they are at 24 and 29, the head is the first 30
    // characters and the message is "a|b".
    size_t first = line.find('|');
    size_t second = first == std::string::npos ? first : line.find('|', first + 1);
    // The npos test has to come first: npos + 1 wraps to 0 and would hand an empty head to the
    // regex.
    bool ok = second != std::string::npos && std::regex_match(line.substr(0, second + 1), head);
    EXPECT_TRUE(ok) << "line: " << line.substr(0, 200);
    // A malformed line is kept whole, so the positions of the other messages do not shift and the
    // failure output stays readable.
    out.push_back(ok ? line.substr(second + 1) : line);
  }
  return out;
}

// Compares whole messages, not parts of them; a test that knows only the start of a message has to
// search by itself.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line == text) {
      return true;
    }
  }
  return false;
}

class LogSetupTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable buffer and cannot
    // be a literal.
    std::string tmpl = testing::TempDir() + "logsetup.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    // The loggers are closed before their files are deleted. KOLMLog_Exit may follow one the test
    // already made; ExitRestoresDefaultOutput checks that the second call does nothing.
    KOLMLog_Exit();
    Log_Exit();  // also after a test that installed the rotating file directly
    FileLogger_Exit();
    // With an error_code the removals do not throw, so a file the test never got to create causes
    // no trouble here.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    for (const std::string& path : extraFiles_) {
      fs::remove(path, ec);
    }
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::vector<std::string> extraFiles_;  // files made outside dir_
};

// The message is logged from a new thread so that its context is the "thr-" form with nine hex
// digits. The thread is joined before the file is read.
TEST_F(LogSetupTest, LinesCarryUtcTimeContextAndMessage) {
  const std::string log = Path("kolmtool.log");
  ASSERT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_OK);
  EXPECT_TRUE(KOLMLog_IsInitialised());
  std::thread([] { Log("hello %s\n", "world"); }).join();

  const std::string text = ReadFile(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "the formatter must add no newline";

  std::vector<std::string> messages = Messages(log);
  // Two start-up lines, the build line and the host line, come before the one logged here.
  ASSERT_GE(messages.size(), 3u);
  const KOLMProductInfo& product = KOLMLog_GetProductInfo();
  EXPECT_EQ(messages[0], std::string("LOG: kolmtool: build ") + product.buildNumber +
                             " release -- pid: " + std::to_string(getpid()));
  EXPECT_TRUE(std::regex_match(messages[1], std::regex(R"(LOG: \S+ \S+ \S+ .+ \S+)")))
      << messages[1];

  const std::regex threadLine(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\|thr-[0-9a-f]{9}\|hello world$)");
  int found = 0;
  for (const std::string& line : SplitLines(text)) {
    // Adds one for each match, so a message written twice fails as surely as a lost one.
    found += std::regex_match(line, threadLine);
  }
  EXPECT_EQ(found, 1);
}

// A text without a line end of its own still ends its line in the file.
TEST_F(LogSetupTest, EveryMessageEndsItsLine) {
  const std::string log = Path("kolmtool.log");
  ASSERT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_OK);
  Log("BLOCKCACHE: no line end");
  Log("next line\n");
  const std::vector<std::string> messages = Messages(log);
  EXPECT_TRUE(Contains(messages, "BLOCKCACHE: no line end"));
  EXPECT_TRUE(Contains(messages, "next line"));
  // The second text brought its own newline, so a logger that appended one unconditionally would
  // leave an empty line here.
  EXPECT_EQ(ReadFile(log).find("\n\n"), std::string::npos);
}

// The name is "KOLM " plus the ident, cut to 31 characters: 5 for the prefix leave 26, so the long
// ident ends at "identi".
TEST_F(LogSetupTest, ProductInformation) {
  struct Case {
    const char* ident;
    const char* name;
  } cases[] = {
      {"kolmd", "KOLM kolmd"},
      {"a-very-long-process-identity-of-forty", "KOLM a-very-long-process-identi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ident);
    ASSERT_EQ(KOLMLog_Init(c.ident, Path("product.log"), false), TSK_OK);
    const KOLMProductInfo& product = KOLMLog_GetProductInfo();
    EXPECT_STREQ(product.name, c.name);
    EXPECT_EQ(strlen(product.name), std::min<size_t>(strlen(c.name), 31));
    EXPECT_STREQ(product.version, "7.0");
    EXPECT_NE(product.buildNumber[0], '\0');
    // Ends the log so that the next case starts afresh with its own ident.
    KOLMLog_Exit();
  }
}

// All five levels must reach the file; the table says which also go to stderr. There they appear
// without the time and context, so the expected output is simply the texts joined in order.
TEST_F(LogSetupTest, ErrorLevelsAlsoGoRawToStderr) {
  struct Case {
    int level;
    const char* text;
    bool onStderr;
  } cases[] = {
      {KOLM_LOG_PANIC, "level zero\n", true},    {KOLM_LOG_ERROR, "level two\n", true},
      {KOLM_LOG_WARNING, "level three\n", true}, {KOLM_LOG_INFO, "level five\n", false},
      {KOLM_LOG_VERBOSE, "level six\n", false},
  };
  const std::string log = Path("levels.log");
  ASSERT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_OK);
  // Capturing begins after Init, so only what the LogLevel calls print is compared.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    LogLevel(c.level, "%s", c.text);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  std::string expectedErr;
  for (const Case& c : cases) {
    if (c.onStderr) {
      expectedErr += c.text;
    }
  }
  EXPECT_EQ(err, expectedErr);

  std::vector<std::string> messages = Messages(log);
  for (const Case& c : cases) {
    std::string text(c.text);
    // Messages come back without their newline, so it is cut from the expected text too.
    EXPECT_TRUE(Contains(messages, text.substr(0, text.size() - 1))) << c.text;
  }
}

// With old0 in the log and old1 to old20 in the copies, a start moves each one up by one: copy 1
// gets old0, copy 20 gets old19, and old20 is dropped instead of becoming copy 21.
TEST_F(LogSetupTest, ExistingFileIsRotatedKeepingTwentyCopies) {
  const std::string log = Path("rot.log");
  WriteFile(log, "old0\n");
  for (int i = 1; i <= 20; i++) {
    WriteFile(log + "." + std::to_string(i), "old" + std::to_string(i) + "\n");
  }
  ASSERT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_OK);
  Log("first run\n");
  // The log is ended before reading, so that its closing line is in the file and can be checked as
  // the last one.
  KOLMLog_Exit();

  for (int i = 1; i <= 20; i++) {
    EXPECT_EQ(ReadFile(log + "." + std::to_string(i)), "old" + std::to_string(i - 1) + "\n")
        << "copy " << i;
  }
  EXPECT_FALSE(fs::exists(log + ".21"));
  std::vector<std::string> first = Messages(log);
  EXPECT_TRUE(Contains(first, "first run"));
  EXPECT_EQ(first.back(), "LOG: exiting.");

  // A second start moves our own previous log aside again.
  ASSERT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_OK);
  EXPECT_TRUE(Contains(Messages(log + ".1"), "first run"));
  // Second shift: copy 20 held old19, which now falls off, and old18 moves up from copy 19.
  EXPECT_EQ(ReadFile(log + ".20"), "old18\n");
  EXPECT_FALSE(Contains(Messages(log), "first run"));
  EXPECT_FALSE(fs::exists(log + ".21"));
}

TEST_F(LogSetupTest, DefaultFileIsInTmpNamedAfterIdentAndUser) {
  // The process id keeps the name apart from real logs and from other runs of the test, since /tmp
  // is shared.
  const std::string ident = "kolmlogsetuptest" + std::to_string(getpid());
  const std::string log = "/tmp/" + ident + "-" + Hostinfo_GetUser() + ".log";
  // Registered before anything is created, so TearDown removes both files even when an assertion
  // ends the test early.
  extraFiles_ = {log, log + ".1"};
  WriteFile(log, "previous\n");
  ASSERT_EQ(KOLMLog_Init(ident.c_str(), "", false), TSK_OK);
  Log("default file\n");
  EXPECT_TRUE(Contains(Messages(log), "default file"));
  EXPECT_EQ(ReadFile(log + ".1"), "previous\n");
}

TEST_F(LogSetupTest, NewLogFileIsPrivate) {
  const std::string log = Path("private.log");
  ASSERT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_OK);
  struct stat st;
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// "stdout" is standard output, except with noSyslog where it is a file name.
// Ending the log closes standard output, so each case runs in a child process.
TEST_F(LogSetupTest, StdoutMeansStandardOutputUnlessNoSyslog) {
  struct Case {
    bool noSyslog;
    bool toStandardOutput;
  } cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noSyslog ? "noSyslog" : "syslog allowed");
    const std::string sub = Path(c.noSyslog ? "nosyslog" : "syslog");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string captured = sub + "/fd1.out";
    // Text still in the stdio buffer would be copied into the child by fork and could turn up in
    // the captured output.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, because gtest failures recorded there would not
    // reach the parent: 2 means the redirection failed, 3 that the log did not start. _exit skips
    // the parent's exit handlers.
    if (pid == 0) {
      int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The directory change makes the relative name "stdout" land in this case's own directory,
      // where the parent looks for it.
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(sub.c_str()) != 0) {
        _exit(2);
      }
      if (KOLMLog_Init("kolmtool", "stdout", c.noSyslog) != TSK_OK) {
        _exit(3);
      }
      Log("to stdout\n");
      KOLMLog_Exit();
      _exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    ASSERT_EQ(WEXITSTATUS(wstatus), 0);

    const std::string fileNamedStdout = sub + "/stdout";
    if (c.toStandardOutput) {
      EXPECT_TRUE(Contains(Messages(captured), "to stdout"));
      EXPECT_FALSE(fs::exists(fileNamedStdout));
    } else {
      EXPECT_TRUE(Contains(Messages(fileNamedStdout), "to stdout"));
      // The child created this file before starting the log, so empty here means nothing was
      // written to standard output.
      EXPECT_EQ(ReadFile(captured), "");
    }
  }
}

// After a failed start, Log must still print the plain text to stderr with no head, as it does
// before a start.
TEST_F(LogSetupTest, UnopenablePathLeavesLoggingAsItWas) {
  const std::string log = Path("no-such-dir/x.log");
  EXPECT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_BAD_PARAM);
  EXPECT_FALSE(KOLMLog_IsInitialised());
  testing::internal::CaptureStderr();
  Log("still raw %d\n", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "still raw 1\n");
  EXPECT_FALSE(fs::exists(log));
}

// A predictable name under /tmp may have been taken by someone else first:
// anything but a regular file of our own is refused, untouched and not rotated.
TEST_F(LogSetupTest, RefusesWhatIsNotOurOwnRegularFile) {
  const std::string victim = Path("victim");
  WriteFile(victim, "precious\n");
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& victim);
  } cases[] = {
      {"symlink to a file",
       [](const std::string& p, const std::string& v) {
         ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0);
       }},
      {"dangling symlink",
       [](const std::string& p, const std::string& v) {
         // The link's target does not exist. Opening through the link with creation allowed would
         // make it, which the check for ".absent" below would notice.
         ASSERT_EQ(symlink((v + ".absent").c_str(), p.c_str()), 0);
       }},
      {"fifo",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the table gives each case its own path, taken-0.log to taken-3.log.
    const std::string log = Path(std::string("taken-") + std::to_string(&c - cases) + ".log");
    c.make(log, victim);
    struct stat before;
    // lstat looks at the link itself; stat would follow it, and would fail on the dangling one.
    ASSERT_EQ(lstat(log.c_str(), &before), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_BAD_PARAM);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Refusing log file '" + log + "'"), std::string::npos) << err;
    EXPECT_FALSE(KOLMLog_IsInitialised());

    struct stat after;
    ASSERT_EQ(lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The same inode shows that the entry was not removed and made again under the same name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // symlink_status does not follow links. A plain exists would report a dangling link that had
    // been moved to ".1" as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(log + ".1")));
    EXPECT_FALSE(fs::exists(victim + ".absent"));
    EXPECT_EQ(ReadFile(victim), "precious\n");
  }
}

TEST_F(LogSetupTest, RefusesFileOfAnotherUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another user";
  }
  const std::string log = Path("foreign.log");
  WriteFile(log, "theirs\n");
  // The id only has to differ from the effective user, which is 0 at this point.
  const uid_t other = 65534;
  ASSERT_EQ(chown(log.c_str(), other, other), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_BAD_PARAM);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Refusing log file"), std::string::npos);
  EXPECT_FALSE(KOLMLog_IsInitialised());
  EXPECT_EQ(ReadFile(log), "theirs\n");
  EXPECT_FALSE(fs::exists(log + ".1"));
}

// The stream and the log have different limits: of 20000 characters the stream gets the first
// 16383 and the log the whole line, while the result is the full length of 20000.
TEST_F(LogSetupTest, LogWithFileCopiesToTheStream) {
  const std::string log = Path("lwf.log");
  ASSERT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_OK);

  const std::string longText = std::string(19999, 'x') + "\n";
  FILE* reply = fopen(Path("reply").c_str(), "w+");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(LogWithFile(reply, "%s", longText.c_str()), 20000);
  // Closing flushes the stream, so the file is complete when it is read.
  fclose(reply);
  EXPECT_EQ(ReadFile(Path("reply")), longText.substr(0, 16383));
  EXPECT_NE(ReadFile(log).find("|" + longText), std::string::npos) << "log must get it whole";

  // The result counts the newline: "no stream 2" is 11 characters, so 12.
  EXPECT_EQ(LogWithFile(nullptr, "no stream %d\n", 2), 12);
  EXPECT_TRUE(Contains(Messages(log), "no stream 2"));

  // A stream that cannot be written: warned about, error cleared, result kept.
  WriteFile(Path("readonly"), "");
  // A stream opened with "r" refuses writes whatever the file's permissions are, so the failure
  // also happens for root.
  FILE* readOnly = fopen(Path("readonly").c_str(), "r");
  ASSERT_NE(readOnly, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LogWithFile(readOnly, "reply %s\n", "lost"), 11);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ferror(readOnly), 0);
  const std::string warning =
      "KOLMUTL:LogWithFile: Writing to fd " + std::to_string(fileno(readOnly)) + " failed (";
  fclose(readOnly);
  std::vector<std::string> messages = Messages(log);
  EXPECT_TRUE(Contains(messages, "reply lost"));
  bool warned = false;
  for (const std::string& m : messages) {
    // A match at position 0 makes this a prefix test; the error text after the bracket is left
    // open.
    warned |= m.rfind(warning, 0) == 0;
  }
  EXPECT_TRUE(warned);
}

TEST_F(LogSetupTest, ExitRestoresDefaultOutput) {
  const std::string log = Path("exit.log");
  ASSERT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_OK);
  KOLMLog_Exit();
  EXPECT_FALSE(KOLMLog_IsInitialised());
  EXPECT_EQ(Messages(log).back(), "LOG: exiting.");
  const std::string closed = ReadFile(log);

  testing::internal::CaptureStderr();
  Log("after exit %d\n", 1);
  KOLMLog_Exit();  // not initialised: nothing
  // The capture also spans the second KOLMLog_Exit, so it must print nothing, and the unchanged
  // file below shows it wrote nothing there either.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after exit 1\n");
  EXPECT_EQ(ReadFile(log), closed);
}

TEST_F(LogSetupTest, LinesOfConcurrentThreadsStayWhole) {
  const std::string log = Path("threads.log");
  ASSERT_EQ(KOLMLog_Init("kolmtool", log, false), TSK_OK);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string padding(1500, 'p');  // longer than the formatter's stack buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The number is captured by value because t changes as the loop goes on. The padding can be
    // shared by reference, as the threads are joined before it goes away.
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; i++) {
        Log("worker %d line %d %s\n", t, i, padding.c_str());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines));
  int count = 0;
  for (const std::string& message : Messages(log)) {
    int t = -1;
    int i = -1;
    int used = 0;
    if (sscanf(message.c_str(), "worker %d line %d %n", &t, &i, &used) != 2) {
      continue;
    }
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << message.substr(0, 80);
    EXPECT_EQ(message.substr(used), padding) << "worker " << t << " line " << i;
    seen[t][i] = true;
    count++;
  }
  // The count catches duplicates and the table catches losses: one line written twice and another
  // lost would still add up to 1600.
  EXPECT_EQ(count, kThreads * kLines);
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kLines; i++) {
      EXPECT_TRUE(seen[t][i]) << t << "/" << i;
    }
  }
}

// The relay's rotating file: rotated before a line would pass the size, each
// file headed, at most keepOld older copies.
TEST_F(LogSetupTest, RotatingFileKeepsSizeAndCopyCount) {
  FileLoggerConfig config;
  config.fileName = Path("ferrix.log");
  config.rotateSize = 4096;
  config.keepOld = 3;
  const std::string header = "KOLM ferrix 7.0 build 0\n";
  ASSERT_EQ(Log_InitWithFileInt("ferrix", config, header), 0);
  const std::string payload(100, 'r');
  // Each line has 110 bytes after its head, so 400 of them come to at least 44000, far beyond the
  // 16384 that four files can hold. The oldest copies must therefore have been dropped.
  for (int i = 0; i < 400; i++) {
    Log("line %03d %s\n", i, payload.c_str());
  }
  Log_Exit();
  FileLogger_Exit();

  std::vector<std::string> names = {config.fileName};
  for (unsigned n = 1; n <= config.keepOld; n++) {
    names.push_back(config.fileName + "." + std::to_string(n));
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string text = ReadFile(name);
    EXPECT_LE(text.size(), config.rotateSize);
    // This also proves that the file exists, since a missing one reads as empty and would pass the
    // size check.
    EXPECT_EQ(text.rfind(header, 0), 0u);
  }
  EXPECT_FALSE(fs::exists(config.fileName + "." + std::to_string(config.keepOld + 1)));
  const std::string newest = ReadFile(config.fileName);
  EXPECT_NE(newest.find(" ferrix[" + std::to_string(getpid()) + "]: line 399 " + payload + "\n"),
            std::string::npos);
}

}  // namespace
