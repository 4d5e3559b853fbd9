// Process-level tests of the relay program: the built ferrix between socat
// peers (or small peers of the test's own), through real TCP and Unix sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/runtime_fixture.h"

// POSIX leaves it to the program to declare this. Process passes it to posix_spawnp, so children
// run with the test's own environment.
extern char** environ;

namespace {

// The macro must expand to a string literal, because it is joined to "/ferrix" at compile time.
const char kFerrix[] = KOLM_BINARY_DIR "/ferrix";
constexpr size_t kTenMiB = 10u << 20;

// Reads to end of stream without asking for the size first, which also suits the /proc tables read
// below. A file that cannot be opened comes back as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a child started
// afterwards sees the full contents.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The same seed gives the same bytes on every run. Only whole 8-byte words are filled: for n = 20
// the loop writes 16 bytes and the last 4 stay zero. The sizes used here are multiples of 8.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

// A child process with its standard output and error in files; killed and
// reaped on destruction, so no test leaves one behind.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& outPath,
          const std::string& errPath)
      : outPath_(outPath), errPath_(errPath) {
    // The pointers borrow the strings in `argv`, which outlive the spawn call. The null added
    // below marks the end of the list.
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a child cannot wait for input from the terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncating lets a name be used again: after a retry, Out and Err show only the latest
    // process.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The error is the return value, not errno, so strerror gets `err`.
    int err = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      ADD_FAILURE() << "spawn " << argv[0] << ": " << strerror(err);
      // With -1 here, Running, WaitFor and Kill all skip their system calls. That matters because
      // kill with pid -1 signals every process the caller may signal.
      pid_ = -1;
    }
  }
  ~Process() { Kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // status_ is tested before Reap because a child can be waited for only once. After that the
  // kernel may give its pid to another process.
  bool Running() { return pid_ > 0 && !status_ && !Reap(false); }
  // The wait status once the process has ended within `ms`.
  std::optional<int> WaitFor(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls every 5 ms. Reap is tried before the clock is looked at, so WaitFor(0) still picks up
    // a process that has already ended. On a timeout the result is empty and the process keeps
    // running.
    while (pid_ > 0 && !status_ && !Reap(false) && std::chrono::steady_clock::now() < deadline) {
      usleep(5000);
    }
    return status_;
  }
  void Kill() {
    // Once a status is stored the pid may belong to another process, so no signal may be sent to
    // it.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Reap(true);
    }
  }
  std::string Out() const { return ReadFile(outPath_); }
  std::string Err() const { return ReadFile(errPath_); }

 private:
  // Collects the child if it has ended and stores its wait status. Without `block`, waitpid
  // returns 0 for a running child and nothing changes.
  bool Reap(bool block) {
    int st = 0;
    if (waitpid(pid_, &st, block ? 0 : WNOHANG) == pid_) {
      status_ = st;
      return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

bool ExitedWith(std::optional<int> status, int code) {
  // A process killed by a signal has no exit code, so WIFEXITED is tested before WEXITSTATUS is
  // used. An empty status counts as not exited.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string Describe(std::optional<int> status) {
  if (!status) {
    return "still running";
  }
  if (WIFSIGNALED(*status)) {
    return "killed by signal " + std::to_string(WTERMSIG(*status));
  }
  return "exit status " + std::to_string(WEXITSTATUS(*status));
}

// What ferrix writes to standard error once a TCP source given port 0 listens:
// the port the system picked follows.
const char kAnyPortMark[] = "FERRIX: tcp source port 0 bound to port ";

// The number after `mark` in `text` once its line is complete; 0 before.
uint16_t NumberAfter(const std::string& text, const std::string& mark) {
  const size_t at = text.find(mark);
  if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
    return 0;
  }
  return static_cast<uint16_t>(atoi(text.c_str() + at + mark.size()));
}

// Whether process `pid` listens on TCP `port` (IPv4 or IPv6): a listener on the
// port need not be the process's own, so the listening socket's inode must be
// among the process's descriptors.
bool TcpListening(pid_t pid, uint16_t port) {
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFile(table));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) {
        inodes.push_back("socket:[" + inode + "]");
      }
    }
  }
  if (inodes.empty()) {
    return false;
  }
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fdDir, ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (!linkError && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
      return true;
    }
  }
  return false;
}

// Whether some socket listens on the Unix path.
bool UnixListening(const std::string& path) {
  std::istringstream lines(ReadFile("/proc/net/unix"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, st, inode, p;
    fields >> num >> refs >> proto >> flags >> type >> st >> inode >> p;
    // The flag marks a socket that accepts connections. The path alone is not enough, because
    // connections accepted from a listener are listed under the same path. As fields are split at
    // spaces, the path must not contain one.
    if (p == path && flags == "00010000") {
      return true;
    }
  }
  return false;
}

int ConnectTcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is recorded without stopping the test, and the descriptor is returned all the
  // same, so the caller closes it either way.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << strerror(errno);
  }
  return fd;
}

// Reads until end of stream, a reset, or 30 s without data (a hang).
std::string ReadToEof(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    // The limit applies to each wait, not to the whole transfer: a slow stream that keeps
    // delivering can take longer than 30 s.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) {
      ADD_FAILURE() << "no data for 30 s";
      return out;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    // End of stream (0) and a reset (-1) are treated alike; the caller gets whatever arrived
    // before.
    if (n <= 0) {
      return out;
    }
    out.append(buf, n);
  }
}

// Sends one byte and expects it back from an echoing destination.
bool Echoes(int fd) {
  // Without MSG_NOSIGNAL, sending to a closed connection could kill the test program by SIGPIPE.
  // Here it gives false, which callers can use to try again.
  if (send(fd, "e", 1, MSG_NOSIGNAL) != 1) {
    return false;
  }
  struct pollfd p = {fd, POLLIN, 0};
  char ch = 0;
  return poll(&p, 1, 10000) == 1 && read(fd, &ch, 1) == 1 && ch == 'e';
}

class FerrixProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT that fails in SetUp also skips the test body, so a missing program gives one clear
    // message.
    ASSERT_EQ(access(kFerrix, X_OK), 0) << kFerrix << " is not built";
    ASSERT_EQ(system("command -v socat >/dev/null"), 0)
        << "socat is missing: bash scripts/install-deps.sh";
  }

  std::unique_ptr<Process> Spawn(const std::vector<std::string>& argv, const std::string& name) {
    // The name selects the output files, so processes alive at the same time need different names.
    return std::make_unique<Process>(argv, dir_.File(name + ".out"), dir_.File(name + ".err"));
  }

  // Starts a socat peer and waits until it listens on `unixPath`.
  std::unique_ptr<Process> StartUnixServer(const std::vector<std::string>& socatArgs,
                                           const std::string& unixPath, const std::string& name) {
    std::vector<std::string> argv = {"socat"};
    argv.insert(argv.end(), socatArgs.begin(), socatArgs.end());
    auto p = Spawn(argv, name);
    // Also stops waiting when the process ends, so a bad argument shows up at once with its error
    // output instead of after the full wait.
    EXPECT_TRUE(WaitUntil([&] { return UnixListening(unixPath) || !p->Running(); }));
    EXPECT_TRUE(p->Running()) << name << ": " << p->Err();
    return p;
  }

  // Starts ferrix with `args`, whose last mapping is "-s tcp:0 -d ...": it
  // listens there on a port the system picks (its other mappings' listeners
  // are open by then) and names the port, which goes to `*port`.
  std::unique_ptr<Process> StartFerrix(const std::vector<std::string>& args, uint16_t* port) {
    std::vector<std::string> argv = {kFerrix};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Spawn(argv, "ferrix");
    EXPECT_TRUE(
        WaitUntil([&] { return NumberAfter(p->Err(), kAnyPortMark) != 0 || !p->Running(); }));
    *port = NumberAfter(p->Err(), kAnyPortMark);
    if (*port == 0 || !p->Running()) {
      ADD_FAILURE() << "ferrix did not start: " << Describe(p->WaitFor(0)) << "\n" << p->Err();
      return nullptr;
    }
    EXPECT_TRUE(TcpListening(p->pid(), *port)) << p->Err();
    return p;
  }

  TempDir dir_;
};

TEST_F(FerrixProcessTest, RelaysTcpAndUnixSourcesBothWaysOnSeveralMappingsAtOnce) {
  // Three mappings, two from Unix sources given with -m and one from a TCP
  // source given with -s/-d (a listener on any port, which a -m mapping
  // refuses), each carrying 10 MiB each way at the same time, socat on both
  // ends.
  constexpr int kConns = 3;
  std::vector<std::unique_ptr<Process>> servers;
  for (int i = 0; i < kConns; i++) {
    std::string n = std::to_string(i);
    WriteFile(dir_.File("cli_send" + n), RandomBytes(kTenMiB, 10 + i));
    WriteFile(dir_.File("srv_send" + n), RandomBytes(kTenMiB, 20 + i));
    servers.push_back(StartUnixServer(
        {"-t", "60", "UNIX-LISTEN:" + dir_.File("s" + n),
         "OPEN:" + dir_.File("srv_send" + n) + "!!CREATE:" + dir_.File("srv_recv" + n)},
        dir_.File("s" + n), "server" + n));
  }
  uint16_t port = 0;
  auto ferrix = StartFerrix({"-m",
                             "unix:" + dir_.File("c0") + ",unix:" + dir_.File("s0") +
                                 ";unix:" + dir_.File("c1") + ",unix:" + dir_.File("s1"),
                             "-s", "tcp:0", "-d", "unix:" + dir_.File("s2")},
                            &port);
  ASSERT_NE(ferrix, nullptr);

  const std::string sources[kConns] = {"UNIX-CONNECT:" + dir_.File("c0"),
                                       "UNIX-CONNECT:" + dir_.File("c1"),
                                       "TCP:127.0.0.1:" + std::to_string(port)};
  std::vector<std::unique_ptr<Process>> clients;
  for (int i = 0; i < kConns; i++) {
    std::string n = std::to_string(i);
    clients.push_back(
        Spawn({"socat", "-t", "60", sources[i],
               "OPEN:" + dir_.File("cli_send" + n) + "!!CREATE:" + dir_.File("cli_recv" + n)},
              "client" + n));
  }
  for (int i = 0; i < kConns; i++) {
    SCOPED_TRACE(i);
    std::string n = std::to_string(i);
    auto c = clients[i]->WaitFor(120000);
    auto s = servers[i]->WaitFor(120000);
    EXPECT_TRUE(ExitedWith(c, 0)) << Describe(c) << clients[i]->Err();
    EXPECT_TRUE(ExitedWith(s, 0)) << Describe(s) << servers[i]->Err();
    EXPECT_TRUE(ReadFile(dir_.File("cli_send" + n)) == ReadFile(dir_.File("srv_recv" + n)))
        << "client to server differs";
    EXPECT_TRUE(ReadFile(dir_.File("srv_send" + n)) == ReadFile(dir_.File("cli_recv" + n)))
        << "server to client differs";
  }
  EXPECT_TRUE(ferrix->Running()) << ferrix->Err();
}

TEST_F(FerrixProcessTest, EchoesSeveralConnectionsOnOnePortAtOnce) {
  constexpr int kConns = 4;
  auto echo =
      StartUnixServer({"-t", "60", "UNIX-LISTEN:" + dir_.File("echo") + ",fork", "EXEC:cat"},
                      dir_.File("echo"), "echo");
  uint16_t port = 0;
  auto ferrix = StartFerrix({"-s", "tcp:0", "-d", "unix:" + dir_.File("echo")}, &port);
  ASSERT_NE(ferrix, nullptr);
  std::vector<std::unique_ptr<Process>> clients;
  for (int i = 0; i < kConns; i++) {
    std::string n = std::to_string(i);
    WriteFile(dir_.File("in" + n), RandomBytes(kTenMiB, 30 + i));
    clients.push_back(Spawn({"socat", "-t", "60", "TCP:127.0.0.1:" + std::to_string(port),
                             "OPEN:" + dir_.File("in" + n) + "!!CREATE:" + dir_.File("out" + n)},
                            "client" + n));
  }
  for (int i = 0; i < kConns; i++) {
    SCOPED_TRACE(i);
    std::string n = std::to_string(i);
    auto c = clients[i]->WaitFor(120000);
    EXPECT_TRUE(ExitedWith(c, 0)) << Describe(c) << clients[i]->Err();
    EXPECT_TRUE(ReadFile(dir_.File("in" + n)) == ReadFile(dir_.File("out" + n))) << "echo differs";
  }
}

TEST_F(FerrixProcessTest, ReplyThatStartsAfterTheRequestEndsArrives) {
  // The server side reads the whole request, then answers: only a relay that
  // passes the client's half-close on lets it start.
  WriteFile(dir_.File("request"), RandomBytes(kTenMiB, 40));
  WriteFile(dir_.File("reply"), RandomBytes(kTenMiB, 41));
  auto server =
      StartUnixServer({"-t", "60", "UNIX-LISTEN:" + dir_.File("s"),
                       "SYSTEM:cat > " + dir_.File("got") + "; cat " + dir_.File("reply")},
                      dir_.File("s"), "server");
  uint16_t port = 0;
  auto ferrix = StartFerrix({"-s", "tcp:0", "-d", "unix:" + dir_.File("s")}, &port);
  ASSERT_NE(ferrix, nullptr);
  auto client = Spawn({"socat", "-t", "60", "TCP:127.0.0.1:" + std::to_string(port),
                       "OPEN:" + dir_.File("request") + "!!CREATE:" + dir_.File("answer")},
                      "client");
  auto c = client->WaitFor(120000);
  auto s = server->WaitFor(120000);
  EXPECT_TRUE(ExitedWith(c, 0)) << Describe(c) << client->Err();
  EXPECT_TRUE(ExitedWith(s, 0)) << Describe(s) << server->Err();
  EXPECT_TRUE(ReadFile(dir_.File("request")) == ReadFile(dir_.File("got")));
  EXPECT_TRUE(ReadFile(dir_.File("reply")) == ReadFile(dir_.File("answer")));
}

TEST_F(FerrixProcessTest, SigtermStopsItWithinAboutASecond) {
  auto echo = StartUnixServer({"UNIX-LISTEN:" + dir_.File("echo") + ",fork", "EXEC:cat"},
                              dir_.File("echo"), "echo");
  uint16_t port = 0;
  auto ferrix = StartFerrix({"-s", "tcp:0", "-d", "unix:" + dir_.File("echo")}, &port);
  ASSERT_NE(ferrix, nullptr);
  int client = ConnectTcp(port);
  ASSERT_TRUE(Echoes(client));  // a connection thread is relaying
  ASSERT_EQ(kill(ferrix->pid(), SIGTERM), 0);
  auto status = ferrix->WaitFor(3000);  // one poll period and some slack
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << ferrix->Err();
  EXPECT_EQ(ReadToEof(client), "");
  close(client);
}

TEST_F(FerrixProcessTest, SelfTestPasses) {
  // Both ports picked by the system: the relay's listener and the self-test's
  // receiver each bind port 0 and name the port they got.
  auto p = Spawn({kFerrix, "--unittest", "-s", "tcp:0", "-d", "tcp:0"}, "selftest");
  auto status = p->WaitFor(60000);
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << p->Err();
  const std::string err = p->Err();
  EXPECT_NE(err.find("Quiescing test threads done."), std::string::npos) << err;
  const uint16_t src = NumberAfter(err, kAnyPortMark);
  const uint16_t dst = NumberAfter(err, "Test receiver listening on port ");
  EXPECT_NE(src, 0) << err;
  EXPECT_NE(dst, 0) << err;
  EXPECT_NE(err.find("Connecting to 127.0.0.1:" + std::to_string(src) + "\n"), std::string::npos)
      << err;
}

TEST_F(FerrixProcessTest, BadCommandLineGivesAMessageAndFails) {
  WriteFile(dir_.File("plain"), "not a socket");
  // One command line, the exit status it must give and a text that must appear in the chosen
  // output. Among the rows, port 70000 is above the 16-bit limit of 65535, "9x" has a character
  // after the number, and an unknown option prints the usage text and exits with 0.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool onStdout;  // else on standard error
    std::string message;
  } cases[] = {
      {{}, 1, false, "No valid mapping found in cmd line args."},
      {{"-s", "udp:1", "-d", "tcp:2"}, 1, true, "Failed to parse src port descriptor."},
      {{"-s", "tcp:1", "-d", "tcp:abc"}, 1, true, "Failed to parse dst port descriptor."},
      {{"-s", "tcp:70000", "-d", "tcp:1"}, 1, true, "Failed to parse src port descriptor."},
      {{"-s", "tcp:5000"}, 1, false, "The options -s and -d must be both specified."},
      {{"-m", "tcp:5000,tcp:6000;"},
       1,
       true,
       "Failed to parse port map descriptors: tcp:5000,tcp:6000;"},
      {{"-m", "tcp:0,tcp:80"}, 1, false, "Need to set both src & dst port"},
      {{"-m", "tcp:1"}, 1, false, "Failed to identify dest start: tcp:1"},
      {{"--maxconns", "0", "-s", "tcp:1", "-d", "tcp:2"}, 1, true, "Invalid --maxconns value '0'"},
      {{"--maxconns", "9x", "-s", "tcp:1", "-d", "tcp:2"},
       1,
       true,
       "Invalid --maxconns value '9x'"},
      {{"-s", "tcp:1:localhost", "-d", "tcp:2"},
       1,
       false,
       "'localhost' is not a numeric address to listen on"},
      // A file that is not a socket is left alone, and the relay does not start.
      {{"-s", "unix:" + dir_.File("plain"), "-d", "tcp:2"},
       1,
       false,
       "Failed to open server socket on unix:" + dir_.File("plain")},
      {{"--bogus"}, 0, true, "Ferrix: vsock/tcp relay.\nOptions:\n"},
      {{"-h"}, 0, true, "    --unittest                                         run unit test\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) {
      joined += a + " ";
    }
    // Puts the arguments into every failure message of this round, as the loop itself does not say
    // which case it is at.
    SCOPED_TRACE(joined);
    std::vector<std::string> argv = {kFerrix};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Every round uses the same output files. That works because the previous process is gone by
    // the end of its round and the files are truncated on opening.
    auto p = Spawn(argv, "bad");
    // A command line that is wrongly accepted leaves the relay running; the time limit turns that
    // into "still running" instead of a hang.
    auto status = p->WaitFor(10000);
    EXPECT_TRUE(ExitedWith(status, c.exitCode)) << Describe(status);
    std::string text = c.onStdout ? p->Out() : p->Err();
    EXPECT_NE(text.find(c.message), std::string::npos) << "got:\n" << text;
  }
  // A relay that removed whatever was at the path before binding would leave nothing here, and the
  // missing file would read as empty.
  EXPECT_EQ(ReadFile(dir_.File("plain")), "not a socket");
}

TEST_F(FerrixProcessTest, ConnectionsBeyondMaxconnsAreRefused) {
  auto echo = StartUnixServer({"UNIX-LISTEN:" + dir_.File("echo") + ",fork", "EXEC:cat"},
                              dir_.File("echo"), "echo");
  uint16_t port = 0;
  auto ferrix =
      StartFerrix({"--maxconns", "1", "-s", "tcp:0", "-d", "unix:" + dir_.File("echo")}, &port);
  ASSERT_NE(ferrix, nullptr);
  int first = ConnectTcp(port);
  ASSERT_TRUE(Echoes(first)) << ferrix->Err();
  int second = ConnectTcp(port);
  EXPECT_EQ(ReadToEof(second), "");  // accepted, logged and closed
  close(second);
  EXPECT_TRUE(WaitUntil([&] {
    return ferrix->Err().find("FERRIX: Refusing connection") != std::string::npos;
  })) << ferrix->Err();

  // With the first one gone there is room again.
  close(first);
  EXPECT_TRUE(WaitUntil([&] {
    int fd = ConnectTcp(port);
    bool ok = Echoes(fd);
    close(fd);
    return ok;
  }));
  EXPECT_TRUE(ferrix->Running());
}

TEST_F(FerrixProcessTest, SurvivesADestinationThatIsGone) {
  // The destination accepts and closes at once. The relay passes that end
  // on to the client, which only then sends: the relay's sends to the closed
  // destination fail with EPIPE, which must end the connection, not the
  // process (by SIGPIPE).
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", dir_.File("gone").c_str());
  ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listenFd, 16), 0);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop.load()) {
      struct pollfd p = {listenFd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        close(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
      }
    }
  });
  uint16_t port = 0;
  auto ferrix = StartFerrix({"-s", "tcp:0", "-d", "unix:" + dir_.File("gone")}, &port);
  if (ferrix != nullptr) {
    const std::string chunk = RandomBytes(64u << 10, 50);
    for (int i = 0; i < 3; i++) {
      int fd = ConnectTcp(port);
      EXPECT_EQ(ReadToEof(fd), "");    // the destination's end, passed on
      struct timeval limit = {30, 0};  // a relay that neither reads nor closes fails, not hangs
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      // Sends until the relay has dropped the connection.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the relay kept the connection";
          break;
        }
      }
      close(fd);
    }
    EXPECT_TRUE(ferrix->Running()) << Describe(ferrix->WaitFor(0)) << ferrix->Err();
    kill(ferrix->pid(), SIGTERM);
    auto status = ferrix->WaitFor(3000);
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
  }
  stop.store(true);
  closer.join();
  close(listenFd);
}

}  // namespace
