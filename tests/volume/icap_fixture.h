// A real ICAP server for the tests: clamd with a signature database of our
// own (a body signature of a test marker, a digest of the EICAR file) and
// c-icap with its virus-scan service (alias "avscan") and its echo service,
// on a free loopback port, in a scratch directory. Both are started and
// stopped by their process ids; a missing program fails the start. Plain
// POSIX, no fiber runtime, so scanner and process-level tests can use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kolm_test {

// A child process started from an argument list and stopped by its id: TERM,
// then KILL when it has not gone within 5 s. With `pipeOut` its standard
// output is readable through OutFd(); otherwise both outputs go to `logPath`.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::string& logPath, bool pipeOut) {
    Stop();
    int fds[2] = {-1, -1};
    if (pipeOut && pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    // Nothing allocates after the fork: other threads may hold the heap's lock.
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      return false;
    }
    if (pid == 0) {
      // Gone with the test, even when it is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) {
        _exit(127);
      }
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(pipeOut ? fds[1] : log, 1);
      dup2(log, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    pid_ = pid;
    if (pipeOut) {
      close(fds[1]);
      outFd_ = fds[0];
    }
    return true;
  }

  // Signals `sig` and waits for the end; false when it was not running.
  bool Stop(int sig = SIGTERM) {
    if (outFd_ >= 0) {
      close(outFd_);
      outFd_ = -1;
    }
    if (pid_ <= 0) {
      return false;
    }
    kill(pid_, sig);
    for (int i = 0; i < 500; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return true;
  }

  // True while it has not ended.
  bool Running() {
    if (pid_ <= 0) {
      return false;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // One line of its standard output, waiting up to 10 s; empty at the end.
  std::string ReadLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c;
    while (outFd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = read(outFd_, &c, 1);
      if (n == 1) {
        if (c == '\n') {
          break;
        }
        line += c;
      } else if (n == 0 || (n < 0 && errno != EINTR)) {
        break;
      }
    }
    return line;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
};

// A loopback TCP port that nothing listens on right now.
inline uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Whether process `pid` holds the loopback TCP socket that listens on
// `port`: a port picked before the listener binds it may have gone to
// another process, which must not pass for ours.
inline bool ListensOn(pid_t pid, uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  std::set<std::string> inodes;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    const size_t colon = local.find(':');
    if (state == "0A" && colon != std::string::npos &&
        std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
      inodes.insert("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (inodes.count(std::filesystem::read_symlink(fd.path(), lec).string()) != 0) {
      return true;
    }
  }
  return false;
}

// Sends `request` on a fresh stream connection and returns what arrives
// within 2 s (until the peer closes or `until` has arrived).
inline std::string AskSocket(const sockaddr* addr, socklen_t addrLen, int family,
                             const std::string& request, const std::string& until) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string reply;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, addr, addrLen) == 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                             static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while (reply.find(until) == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

class ICAPFixture {
 public:
  // The body signature's text; a file holding it anywhere is infected.
  static constexpr const char* kMarker = "KOLM-AV-TEST-MARKER-7f3a9c";
  static constexpr const char* kClamd = "/usr/sbin/clamd";
  static constexpr const char* kCIcap = "/usr/bin/c-icap";
  static constexpr const char* kModules = "/usr/lib/x86_64-linux-gnu/c_icap";

  // The standard anti-virus test file (68 bytes).
  static std::string Eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
           "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  }

  ICAPFixture() = default;
  ~ICAPFixture() { Stop(); }
  ICAPFixture(const ICAPFixture&) = delete;
  ICAPFixture& operator=(const ICAPFixture&) = delete;

  // Writes the database and the configurations, starts clamd and c-icap and
  // waits until both answer. False with `error` set otherwise (both stopped).
  bool Start(std::string* error) {
    for (const char* path : {kClamd, kCIcap}) {
      if (access(path, X_OK) != 0) {
        *error = std::string(path) + " is missing: run scripts/install-deps.sh";
        return false;
      }
    }
    for (const char* mod : {"clamd_mod.so", "virus_scan.so", "srv_echo.so"}) {
      if (access((std::string(kModules) + "/" + mod).c_str(), R_OK) != 0) {
        *error = std::string(kModules) + "/" + mod + " is missing: run scripts/install-deps.sh";
        return false;
      }
    }
    // Short: the clamd socket's path must fit a Unix address.
    char tmpl[] = "/tmp/kolm-icap-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      *error = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/db");
    std::filesystem::create_directories(dir_ + "/tmp");
    WriteDatabase();
    WriteFile(dir_ + "/clamd.conf", "Foreground yes\nLocalSocket " + ClamdSocket() +
                                        "\nDatabaseDirectory " + dir_ + "/db\nLogFile " + dir_ +
                                        "/clamd.log\nTemporaryDirectory " + dir_ + "/tmp\n");
    if (!StartClamd(error)) {
      Stop();
      return false;
    }
    // Another test may take the port first; then try another.
    for (int attempt = 0; attempt < 5; attempt++) {
      port_ = FreeLoopbackPort();
      WriteICAPConf();
      if (StartICAP(error)) {
        return true;
      }
    }
    Stop();
    return false;
  }

  bool StartClamd(std::string* error) {
    if (!clamd_.Start({kClamd, "--config-file=" + dir_ + "/clamd.conf"}, dir_ + "/clamd.out",
                      false)) {
      *error = "cannot start clamd";
      return false;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", ClamdSocket().c_str());
    for (int i = 0; i < 400; i++) {
      if (AskSocket(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_UNIX, std::string("zPING", 6),
                    "PONG")
              .find("PONG") != std::string::npos) {
        return true;
      }
      if (!clamd_.Running()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "clamd does not answer: " + ReadFile(dir_ + "/clamd.out");
    clamd_.Stop();
    return false;
  }

  bool StartICAP(std::string* error) {
    if (!icap_.Start({kCIcap, "-N", "-D", "-f", dir_ + "/c-icap.conf"}, dir_ + "/c-icap.out",
                     false)) {
      *error = "cannot start c-icap";
      return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string options = "OPTIONS icap://127.0.0.1:" + std::to_string(port_) +
                                "/echo ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 400; i++) {
      if (AskSocket(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET, options, "\r\n\r\n")
                  .rfind("ICAP/1.0 200", 0) == 0 &&
          ListensOn(icap_.pid(), port_)) {
        return true;
      }
      if (!icap_.Running()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "c-icap does not answer on port " + std::to_string(port_) + ": " +
             ReadFile(dir_ + "/c-icap.out") + ReadFile(dir_ + "/server.log");
    icap_.Stop();
    return false;
  }

  void StopClamd() { clamd_.Stop(); }
  void StopICAP() { icap_.Stop(); }

  void Stop() {
    icap_.Stop();
    clamd_.Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string AccessLog() const { return ReadFile(dir_ + "/access.log"); }
  std::string ServerLog() const { return ReadFile(dir_ + "/server.log"); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string ClamdSocket() const { return dir_ + "/clamd.sock"; }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A body signature of the marker (hex of its bytes, any offset) and the
  // EICAR file's md5 and size.
  void WriteDatabase() {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : std::string(kMarker)) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    WriteFile(dir_ + "/db/kolm.ndb", "KOLM.Test.Marker:0:*:" + hex + "\n");
    // md5 of Eicar(), computed once with md5sum.
    WriteFile(dir_ + "/db/kolm.hdb", "44d88612fea8a8f36de82e1278abb02f:68:KOLM.Test.EICAR\n");
  }

  void WriteICAPConf() {
    WriteFile(dir_ + "/c-icap.conf",
              "PidFile " + dir_ +
                  "/c-icap.pid\n"
                  "CommandsSocket " +
                  dir_ +
                  "/c-icap.ctl\n"
                  "Timeout 60\n"
                  "StartServers 1\nMaxServers 1\n"
                  "MinSpareThreads 2\nMaxSpareThreads 8\nThreadsPerChild 8\n"
                  "Port 127.0.0.1:" +
                  std::to_string(port_) +
                  "\n"
                  "TmpDir " +
                  dir_ +
                  "/tmp\n"
                  "ServerLog " +
                  dir_ +
                  "/server.log\n"
                  // The access log shows each request's file name header.
                  "LogFormat kolmFormat \"%tl, %la %a %im %iu %is %{X-Scan-File-Name}>ih\"\n"
                  "AccessLog " +
                  dir_ +
                  "/access.log kolmFormat\n"
                  "DebugLevel 1\n"
                  "ModulesDir " +
                  kModules +
                  "\n"
                  "ServicesDir " +
                  kModules +
                  "\n"
                  "TemplateDir /usr/share/c_icap/templates/\n"
                  "LoadMagicFile /etc/c-icap/c-icap.magic\n"
                  "Module common clamd_mod.so\n"
                  "clamd_mod.ClamdSocket " +
                  ClamdSocket() +
                  "\n"
                  "Service antivirus_module virus_scan.so\n"
                  "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple\n"
                  "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n"
                  "virus_scan.DefaultEngine clamd\n"
                  "Service echo srv_echo.so\n");
  }

  std::string dir_;
  uint16_t port_ = 0;
  ChildProcess clamd_;
  ChildProcess icap_;
};

// One fixture for all the tests of a suite: its SetUpTestSuite calls
// StartSuite and its TearDownTestSuite StopSuite; a test asserts that
// startError_ is null before it uses fixture_.
class ICAPSuite {
 protected:
  static void StartSuite() {
    fixture_ = new ICAPFixture();
    std::string error;
    if (!fixture_->Start(&error)) {
      startError_ = new std::string(error);
    }
  }
  static void StopSuite() {
    delete fixture_;
    fixture_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }

  static inline ICAPFixture* fixture_ = nullptr;
  static inline std::string* startError_ = nullptr;
};

}  // namespace kolm_test
