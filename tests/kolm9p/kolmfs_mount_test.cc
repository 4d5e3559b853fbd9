// kolmfs against a kolmd on a scratch store: its argument and mount
// refusals, a mounted round trip with kolmtool, the unmounts (busy, lazy,
// after a kill) and the objects the mount keeps on the server (fids by
// dump-fids). Skipped without /dev/fuse or fusermount3.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/kolm9p/kolmd_fixture.h"
#include "tests/manager/process_runner.h"

namespace {

using kolm_test::ReadWholeFile;
using kolm_test::RunProgram;
using kolm_test::RunShell;
using kolm_test::ScratchDir;

const std::string& KolmfsPath() {
  static const std::string path = KOLM_BINARY_DIR "/kolmfs";
  return path;
}

bool FuseAvailable() {
  std::string out;
  return access("/dev/fuse", R_OK | W_OK) == 0 && RunShell("command -v fusermount3", &out) == 0;
}

bool IsMounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == path) {
      return true;
    }
  }
  return false;
}

int Fusermount(const std::string& args) {
  std::string out;
  return RunShell("fusermount3 " + args, &out);
}

// kolmfs -f in a child process, its output in a log.
class Kolmfs {
 public:
  Kolmfs(const std::vector<std::string>& args, const std::string& mountPoint,
         const std::string& log)
      : mountPoint_(mountPoint), log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<std::string> all = {KolmfsPath()};
      all.insert(all.end(), args.begin(), args.end());
      all.push_back("-f");
      std::vector<char*> argv;
      for (std::string& a : all) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Kolmfs() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (IsMounted(mountPoint_)) {
      Fusermount("-u -z " + kolm_test::ShellQuote(mountPoint_));
    }
  }

  // Waits until mounted (true) or the program ended (false).
  bool WaitMounted() {
    while (!IsMounted(mountPoint_)) {
      if (Exited()) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool Exited() {
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return pid_ <= 0;
  }
  // Waits for the exit; its code.
  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return code_;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }
  void Terminate() { kill(pid_, SIGTERM); }
  std::string Log() const { return ReadWholeFile(log_); }

 private:
  std::string mountPoint_;
  std::string log_;
  pid_t pid_ = -1;
  int code_ = -1;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Spill(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  return out.good();
}

// A relay of one 9P connection to kolmd that can slip bytes of its own
// to the client between the server's frames.
class Relay {
 public:
  explicit Relay(uint16_t serverPort) : serverPort_(serverPort) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    EXPECT_EQ(listen(listenFd_, 1), 0);
    socklen_t len = sizeof(in);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    shutdown(listenFd_, SHUT_RDWR);
    for (int fd : {client_.load(), server_.load()}) {
      if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
      }
    }
    accept_.join();
    for (std::thread& t : pumps_) {
      t.join();
    }
    for (int fd : {listenFd_, client_.load(), server_.load()}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  uint16_t port() const { return port_; }
  // Writes `bytes` to the client as if the server sent them.
  void Inject(const std::string& bytes) {
    std::lock_guard<std::mutex> g(toClient_);
    EXPECT_EQ(send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  void Accept() {
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return;
    }
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(serverPort_);
    EXPECT_EQ(connect(server, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    client_ = client;
    server_ = server;
    pumps_.emplace_back([this, client, server] { Pump(client, server, nullptr); });
    pumps_.emplace_back([this, client, server] { Pump(server, client, &toClient_); });
  }
  void Pump(int from, int to, std::mutex* lock) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(from, buf, sizeof(buf), 0);
      if (n <= 0) {
        shutdown(to, SHUT_WR);
        return;
      }
      std::unique_lock<std::mutex> g;
      if (lock != nullptr) {
        g = std::unique_lock<std::mutex>(*lock);
      }
      if (send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        return;
      }
    }
  }

  uint16_t serverPort_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<int> client_{-1};
  std::atomic<int> server_{-1};
  std::mutex toClient_;
  std::thread accept_;
  std::vector<std::thread> pumps_;
};

class KolmfsMountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (FuseAvailable()) {
      kolmd_.Start();
    }
  }
  static void TearDownTestSuite() { kolmd_.Stop(); }

  void SetUp() override {
    if (!FuseAvailable()) {
      GTEST_SKIP() << "no /dev/fuse or fusermount3: the FUSE mount is not tested";
    }
    ASSERT_NE(kolmd_.port, 0);
    mnt_ = dir_.path() + "/mnt";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (IsMounted(mnt_)) {
      Fusermount("-u -z " + kolm_test::ShellQuote(mnt_));
    }
  }

  std::string Endpoint(uint16_t port = 0) const {
    return "127.0.0.1:" + std::to_string(port == 0 ? kolmd_.port : port);
  }
  std::vector<std::string> MountArgs() const {
    return {Endpoint(), kolmd_.store, mnt_, "--log", dir_.path() + "/kolmfs.log"};
  }
  std::unique_ptr<Kolmfs> Mount(std::vector<std::string> extra = {}, uint16_t port = 0) {
    std::vector<std::string> args = MountArgs();
    if (port != 0) {
      args[0] = Endpoint(port);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    auto fs = std::make_unique<Kolmfs>(args, mnt_, dir_.path() + "/kolmfs.out");
    EXPECT_TRUE(fs->WaitMounted()) << fs->Log();
    return fs;
  }
  // The default volume's directory on the mount ("volumes/default" links to
  // "<volume>/default").
  std::string Volume() const { return mnt_ + "/volumes/default"; }

  int Tool(const std::vector<std::string>& commands, std::string* out) {
    std::vector<std::string> args = {"-s", kolmd_.daemon->socket()};
    for (const std::string& c : commands) {
      args.push_back("-c");
      args.push_back(c);
    }
    return RunProgram(kolm_test::ToolPath(), args, out);
  }
  // The fids the proxy keeps for its 9P connections.
  int ProxyFids() {
    std::string out;
    EXPECT_EQ(Tool({"dump-fids"}, &out), 0) << out;
    int n = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("  globalId:", 0) == 0) {
        n++;
      }
    }
    return n;
  }
  // Polls until the proxy keeps `want` fids (with `atMost`, no more than `want`); false
  // after `seconds`.
  bool ProxyFidsBecome(int want, int seconds, int* last, bool atMost = false) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      *last = ProxyFids();
      if (*last == want || (atMost && *last < want)) {
        return true;
      }
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static KOLM9PSuiteKolmd kolmd_;
  ScratchDir dir_;
  std::string mnt_;
};

KOLM9PSuiteKolmd KolmfsMountTest::kolmd_;

// Every refusal exits with its code and the module's line, and leaves no
// mount and no fid on the server.
TEST_F(KolmfsMountTest, RefusalsExitWithTheirLineAndLeaveNothing) {
  std::string volumeId;
  {
    auto fs = Mount();
    char target[256] = {};
    ASSERT_GT(readlink((mnt_ + "/volumes/default").c_str(), target, sizeof(target) - 1), 0);
    volumeId = std::string(target).substr(0, 36);
    ASSERT_EQ(Fusermount("-u " + mnt_), 0);
    EXPECT_EQ(fs->Wait(), 0) << fs->Log();
  }
  std::string file = dir_.path() + "/plain";
  ASSERT_TRUE(Spill(file, "x"));
  const std::string store = kolmd_.store;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {{}, 2, "usage: kolmfs"},
      {{Endpoint(), store}, 2, "usage: kolmfs"},
      {{Endpoint(), store, mnt_, "extra"}, 2, "usage: kolmfs"},
      {{"127.0.0.1", store, mnt_}, 2, "HOST:PORT expected"},
      {{"127.0.0.1:x1", store, mnt_}, 2, "bad port 'x1'"},
      {{Endpoint(), store, mnt_, "--bogus"}, 2, "unknown option --bogus"},
      {{"localhost:" + std::to_string(kolmd_.port), store, mnt_},
       1,
       "Failed to parse IP address 'localhost'"},
      {{"127.0.0.1:70000", store, mnt_}, 1, "Invalid port number 70000"},
      {{Endpoint(), store + ":" + volumeId, mnt_}, 1, "failed to use globalId."},
      {{Endpoint(), store + ":default", mnt_}, 1, "Failed to parse vol locator"},
      {{Endpoint(), "abc", mnt_}, 1, "Failed to parse vol locator"},
      {{Endpoint(KOLM9PDeadPort()), store, mnt_}, 1, "Failed to connect socket"},
      {{Endpoint(), store, file}, 1, "removing volume"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) {
      joined += a + " ";
    }
    std::string out;
    EXPECT_EQ(RunProgram(KolmfsPath(), c.args, &out), c.code) << joined << "\n" << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << joined << "\n" << out;
    EXPECT_FALSE(IsMounted(mnt_)) << joined;
    EXPECT_FALSE(IsMounted(file)) << joined;
    EXPECT_EQ(ProxyFids(), 0) << joined;
  }
}

// Files, directories, links, renames, attributes and times on the mount,
// and files that kolmtool writes and reads on the other side.
TEST_F(KolmfsMountTest, RoundTripWithTheTool) {
  auto fs = Mount();
  const std::string vol = Volume();
  std::string out;

  ASSERT_EQ(mkdir((vol + "/d").c_str(), 0755), 0) << strerror(errno);
  ASSERT_TRUE(Spill(vol + "/d/f", "written on the mount"));
  EXPECT_EQ(Slurp(vol + "/d/f"), "written on the mount");
  EXPECT_EQ(Tool({"cd d", "read -expectedStr=written\\ on\\ the\\ mount f"}, &out), 0) << out;
  ASSERT_EQ(Tool({"cd ..", "touch t1", "write -inputStr=from-the-tool t1"}, &out), 0) << out;
  EXPECT_EQ(Slurp(vol + "/t1"), "from-the-tool");

  // A link and its long target.
  std::string target(300, 'x');
  ASSERT_EQ(symlink("short-target", (vol + "/d/l").c_str()), 0) << strerror(errno);
  char buf[512] = {};
  EXPECT_EQ(readlink((vol + "/d/l").c_str(), buf, sizeof(buf)), 12);
  EXPECT_STREQ(buf, "short-target");
  EXPECT_EQ(symlink(target.c_str(), (vol + "/d/long").c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // Renames keep the contents; flags are refused; hard links are not made.
  ASSERT_EQ(rename((vol + "/d/f").c_str(), (vol + "/d/g").c_str()), 0) << strerror(errno);
  EXPECT_EQ(Slurp(vol + "/d/g"), "written on the mount");
  struct stat st;
  EXPECT_EQ(stat((vol + "/d/f").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, (vol + "/d/g").c_str(), AT_FDCWD,
                    (vol + "/d/h").c_str(), RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(link((vol + "/d/g").c_str(), (vol + "/d/h").c_str()), -1);
  EXPECT_EQ(errno, EPERM);

  // Extended attributes: size 0 asks the size; no listing or removal.
  const std::string g = vol + "/d/g";
  ASSERT_EQ(setxattr(g.c_str(), "user.k", "value", 5, 0), 0) << strerror(errno);
  EXPECT_EQ(getxattr(g.c_str(), "user.k", nullptr, 0), 5);
  char value[16] = {};
  EXPECT_EQ(getxattr(g.c_str(), "user.k", value, sizeof(value)), 5);
  EXPECT_STREQ(value, "value");
  EXPECT_EQ(getxattr(g.c_str(), "user.k", value, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(getxattr(g.c_str(), "user.none", value, sizeof(value)), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(listxattr(g.c_str(), value, sizeof(value)), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(removexattr(g.c_str(), "user.k"), -1);
  EXPECT_EQ(errno, ENOTSUP);

  // A given time is kept; "now" is the server's present.
  timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, g.c_str(), times, 0), 0) << strerror(errno);
  ASSERT_EQ(stat(g.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, g.c_str(), now, 0), 0) << strerror(errno);
  ASSERT_EQ(stat(g.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1600000000);

  // Directories list their names; removal.
  std::string listing;
  ASSERT_EQ(RunShell("ls " + vol + "/d", &listing), 0) << listing;
  EXPECT_EQ(listing, "g\nl\n");
  EXPECT_EQ(rmdir((vol + "/d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(unlink((vol + "/d/g").c_str()), 0);
  EXPECT_EQ(unlink((vol + "/d/l").c_str()), 0);
  EXPECT_EQ(rmdir((vol + "/d").c_str()), 0);
  EXPECT_EQ(unlink((vol + "/t1").c_str()), 0);
  struct statvfs sv;
  EXPECT_EQ(statvfs(vol.c_str(), &sv), 0);
  EXPECT_GT(sv.f_blocks, 0u);

  ASSERT_EQ(Fusermount("-u " + mnt_), 0);
  EXPECT_EQ(fs->Wait(), 0) << fs->Log();
  EXPECT_NE(ReadWholeFile(dir_.path() + "/kolmfs.log").find("unmounted"), std::string::npos);
}

// An unmount with a file open is refused and the file keeps working; after
// the close it goes through. A lazy one waits for the close.
TEST_F(KolmfsMountTest, UnmountWaitsForOpenFiles) {
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "plain");
    auto fs = Mount();
    const std::string path = Volume() + "/open" + std::to_string(lazy);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    if (!lazy) {
      EXPECT_NE(Fusermount("-u " + mnt_), 0);
      EXPECT_TRUE(IsMounted(mnt_));
    } else {
      EXPECT_EQ(Fusermount("-u -z " + mnt_), 0);
      EXPECT_FALSE(IsMounted(mnt_));
    }
    EXPECT_EQ(pwrite(fd, "still here", 10, 0), 10) << strerror(errno);
    char back[10];
    EXPECT_EQ(pread(fd, back, sizeof(back), 0), 10) << strerror(errno);
    EXPECT_EQ(std::string(back, 10), "still here");
    EXPECT_FALSE(fs->Exited());
    close(fd);
    if (!lazy) {
      ASSERT_EQ(Fusermount("-u " + mnt_), 0);
    }
    EXPECT_EQ(fs->Wait(), 0) << fs->Log();
    EXPECT_FALSE(IsMounted(mnt_));
  }
  int last = -1;
  EXPECT_TRUE(ProxyFidsBecome(0, 5, &last)) << last;
}

// kolmfs killed: the mount answers ENOTCONN until fusermount3 clears it, and
// the server frees the connection's fids.
TEST_F(KolmfsMountTest, KilledMountIsClearedAndItsFidsFreed) {
  auto fs = Mount();
  ASSERT_TRUE(Spill(Volume() + "/k", "k"));
  EXPECT_GT(ProxyFids(), 0);
  fs->Kill();
  struct stat st;
  EXPECT_EQ(stat(Volume().c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(Fusermount("-u " + mnt_), 0);
  EXPECT_FALSE(IsMounted(mnt_));
  int last = -1;
  EXPECT_TRUE(ProxyFidsBecome(0, 5, &last)) << last;
}

// The kernel's lookups are the objects the mount keeps: dropped caches give
// every file's fid back; a missing name keeps none; one fid per file.
TEST_F(KolmfsMountTest, ForgottenNodesGiveTheirFidsBack) {
  if (access("/proc/sys/vm/drop_caches", W_OK) != 0) {
    GTEST_SKIP() << "drop_caches is not writable here";
  }
  auto fs = Mount();
  const std::string dir = Volume() + "/many";
  // ThreadSanitizer's kolmd and kolmfs take many times as long per file.
#if defined(__SANITIZE_THREAD__)
  const int files = 300;
#else
  const int files = 1000;
#endif
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
  for (int i = 0; i < files; i++) {
    ASSERT_TRUE(Spill(dir + "/f" + std::to_string(i), std::to_string(i)));
  }
  auto drop = [] { std::ofstream("/proc/sys/vm/drop_caches") << "2\n"; };
  drop();
  int last = -1;
  // The root and the global-id directory stay.
  EXPECT_TRUE(ProxyFidsBecome(2, 5, &last)) << last;
  for (int i = 0; i < files; i++) {
    ASSERT_EQ(Slurp(dir + "/f" + std::to_string(i)), std::to_string(i));
  }
  EXPECT_GT(ProxyFids(), files);
  drop();
  EXPECT_TRUE(ProxyFidsBecome(2, 5, &last)) << last;

  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  int base = ProxyFids();
  EXPECT_EQ(stat((dir + "/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ProxyFids(), base);
  // Volume(), many and f7: one fid each, however often looked up.
  ASSERT_EQ(stat((dir + "/f7").c_str(), &st), 0);
  int once = ProxyFids();
  drop();
  ASSERT_EQ(stat((dir + "/f7").c_str(), &st), 0);
  ASSERT_EQ(stat((dir + "/f7").c_str(), &st), 0);
  // The forgets of the dropped nodes reach kolmfs after the kernel's own work, and may come
  // after the new lookups: the fids of both are kept until then.
  EXPECT_TRUE(ProxyFidsBecome(once, 5, &last, true)) << last;

  ASSERT_EQ(Fusermount("-u " + mnt_), 0);
  EXPECT_EQ(fs->Wait(), 0) << fs->Log();
}

// The requests kolmfs sent, by type, in the frame log from byte `from` on;
// walks by global id (a name with '~') apart.
std::map<std::string, int> SentTypes(const std::string& log, size_t from) {
  std::map<std::string, int> types;
  std::istringstream lines(log.substr(std::min(from, log.size())));
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find("TX:");
    if (at == std::string::npos) {
      continue;
    }
    std::string type = line.substr(at + 3, line.find(':', at + 3) - at - 3);
    if (type == "TWALKX" && line.find('~') != std::string::npos) {
      type = "TWALKX by global id";
    }
    types[type]++;
  }
  return types;
}

// A lookup's walked fid is the new node's: a stat of names the kernel
// forgot is one TWALKX and one TGETATTR a name, no TCLUNK, no walk by global
// id; and a forgotten node still gives its fid back.
TEST_F(KolmfsMountTest, UncachedStatIsAWalkAndAGetattrAName) {
  if (access("/proc/sys/vm/drop_caches", W_OK) != 0) {
    GTEST_SKIP() << "drop_caches is not writable here";
  }
  auto fs = Mount({"-d"});
  const std::string dir = Volume() + "/stat";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
  ASSERT_TRUE(Spill(dir + "/f", "data"));
  auto drop = [] { std::ofstream("/proc/sys/vm/drop_caches") << "2\n"; };
  drop();
  int last = -1;
  ASSERT_TRUE(ProxyFidsBecome(2, 5, &last)) << last;
  const std::string logPath = dir_.path() + "/kolmfs.log";
  size_t from = ReadWholeFile(logPath).size();
  struct stat st;
  ASSERT_EQ(stat((dir + "/f").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 4);
  std::map<std::string, int> sent = SentTypes(ReadWholeFile(logPath), from);
  EXPECT_GE(sent["TWALKX"], 2);
  EXPECT_EQ(sent["TGETATTR"], sent["TWALKX"]);
  EXPECT_EQ(sent["TCLUNK"], 0);
  EXPECT_EQ(sent["TWALKX by global id"], 0);
  int held = ProxyFids();
  EXPECT_GE(held, 2 + sent["TWALKX"]);
  // A second stat of a cached name walks nothing new and keeps no fid.
  ASSERT_EQ(stat((dir + "/f").c_str(), &st), 0);
  EXPECT_EQ(ProxyFids(), held);
  drop();
  EXPECT_TRUE(ProxyFidsBecome(2, 5, &last)) << last;
  ASSERT_EQ(Slurp(dir + "/f"), "data");
  ASSERT_EQ(Fusermount("-u " + mnt_), 0);
  EXPECT_EQ(fs->Wait(), 0) << fs->Log();
}

// A read or write larger than one request is cut into requests sent
// together: the bytes land where they belong, a short file reads short.
TEST_F(KolmfsMountTest, LargeReadsAndWritesKeepEveryByte) {
  auto fs = Mount();
  const std::string path = Volume() + "/large";
  struct Case {
    size_t size;
    off_t offset;
  };
  const Case cases[] = {{65512, 0}, {65513, 0}, {300000, 1000}, {1 << 20, 65512}, {131024, 7}};
  for (const Case& c : cases) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    // O_TRUNC empties the previous case's longer file.
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    std::string data(c.size, '\0');
    for (size_t i = 0; i < c.size; i++) {
      data[i] = static_cast<char>('a' + (i * 7 + i / 65512) % 26);
    }
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), c.offset), static_cast<ssize_t>(c.size));
    // Past the end: the read stops at the file's size.
    std::string back(c.size + 100000, 'x');
    ASSERT_EQ(pread(fd, back.data(), back.size(), c.offset), static_cast<ssize_t>(c.size))
        << c.size;
    back.resize(c.size);
    EXPECT_TRUE(back == data) << c.size << " at " << c.offset;
    std::string head(static_cast<size_t>(c.offset), 'x');
    ASSERT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(head, std::string(head.size(), '\0'));
    close(fd);
  }
  ASSERT_EQ(Fusermount("-u " + mnt_), 0);
  EXPECT_EQ(fs->Wait(), 0) << fs->Log();
}

// A write larger than one request goes out in pieces cut on file blocks (so that the server
// can take them side by side): every piece but the first starts on a 4 KiB boundary, none
// is larger than one request, and together they are the write.
TEST_F(KolmfsMountTest, ALargeWriteIsCutOnFileBlocks) {
  auto fs = Mount({"-d"});
  const std::string path = Volume() + "/cut";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string data(200000, 'c');
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 1000), static_cast<ssize_t>(data.size()));
  close(fd);
  ASSERT_EQ(Fusermount("-u " + mnt_), 0);
  EXPECT_EQ(fs->Wait(), 0) << fs->Log();
  std::istringstream log(ReadWholeFile(dir_.path() + "/kolmfs.log"));
  std::string line;
  std::map<uint64_t, uint64_t> pieces;  // offset -> size
  while (std::getline(log, line)) {
    unsigned long long off = 0, size = 0;
    const size_t at = line.find("TX:TWRITE:");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + line.find("off=", at), "off=%llu size=%llu", &off, &size) == 2) {
      pieces[off] = size;
    }
  }
  ASSERT_FALSE(pieces.empty());
  uint64_t next = 1000;
  for (const auto& [off, size] : pieces) {
    EXPECT_EQ(off, next);
    EXPECT_LE(size, 65512u);
    if (off != 1000) {
      EXPECT_EQ(off % 4096, 0u) << off;
    }
    next = off + size;
  }
  EXPECT_EQ(next, 1000u + data.size());
}

// fsync and fdatasync of a file and fsync of a directory each ask the server by TFSYNC, so
// that they make the data durable also on a server that answers writes before they are.
TEST_F(KolmfsMountTest, FsyncsAreSentToTheServer) {
  auto fs = Mount({"-d"});
  const std::string path = Volume() + "/synced";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "durable", 7), 7);
  EXPECT_EQ(fsync(fd), 0) << strerror(errno);
  ASSERT_EQ(write(fd, "!", 1), 1);
  EXPECT_EQ(fdatasync(fd), 0) << strerror(errno);
  close(fd);
  int dir = open(Volume().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0) << strerror(errno);
  EXPECT_EQ(fsync(dir), 0) << strerror(errno);
  close(dir);
  ASSERT_EQ(Fusermount("-u " + mnt_), 0);
  EXPECT_EQ(fs->Wait(), 0) << fs->Log();
  const std::string log = ReadWholeFile(dir_.path() + "/kolmfs.log");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
      n++;
    }
    return n;
  };
  EXPECT_EQ(count("TX:TFSYNC:"), 3u) << log;
  EXPECT_EQ(count("RX:RFSYNC:"), 3u) << log;
}

// SIGTERM unmounts like fusermount3; -d writes the frames to the log.
TEST_F(KolmfsMountTest, SigtermUnmountsAndFramesAreLogged) {
  auto fs = Mount({"-d"});
  struct stat st;
  ASSERT_EQ(stat(Volume().c_str(), &st), 0) << strerror(errno);
  fs->Terminate();
  EXPECT_EQ(fs->Wait(), 0) << fs->Log();
  EXPECT_FALSE(IsMounted(mnt_));
  const std::string log = ReadWholeFile(dir_.path() + "/kolmfs.log");
  EXPECT_NE(log.find("TX:"), std::string::npos);
  EXPECT_NE(log.find("RX:"), std::string::npos);
  int last = -1;
  EXPECT_TRUE(ProxyFidsBecome(0, 5, &last)) << last;
}

// With --log every line goes to the file: a good mount, in the foreground
// and in the background, leaves standard error empty; a failed one shows
// there only the lines of its attempt.
TEST_F(KolmfsMountTest, LogFileTakesEveryLine) {
  const std::string log = dir_.path() + "/kolmfs.log";
  const std::string out = dir_.path() + "/kolmfs.out";
  const char* const loaded[] = {"Initializing module.", "mounted on", "unmounted",
                                "Deinitializing module."};
  {
    auto fs = Mount();
    struct stat st;
    ASSERT_EQ(stat(Volume().c_str(), &st), 0) << strerror(errno);
    ASSERT_EQ(Fusermount("-u " + mnt_), 0);
    EXPECT_EQ(fs->Wait(), 0) << fs->Log();
    EXPECT_EQ(ReadWholeFile(out), "");
    for (const char* line : loaded) {
      EXPECT_NE(ReadWholeFile(log).find(line), std::string::npos) << line;
    }
  }
  {
    ASSERT_EQ(unlink(log.c_str()), 0);
    std::string text;
    ASSERT_EQ(RunProgram(KolmfsPath(), MountArgs(), &text), 0) << text;
    EXPECT_EQ(text, "");
    ASSERT_TRUE(IsMounted(mnt_));
    ASSERT_EQ(Fusermount("-u " + mnt_), 0);
    // The background server's last line once it is done.
    for (int i = 0; i < 1500 && ReadWholeFile(log).find(loaded[3]) == std::string::npos; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const char* line : loaded) {
      EXPECT_NE(ReadWholeFile(log).find(line), std::string::npos) << line;
    }
  }
  {
    ASSERT_EQ(unlink(log.c_str()), 0);
    std::vector<std::string> args = MountArgs();
    args[0] = Endpoint(KOLM9PDeadPort());
    std::string text;
    EXPECT_EQ(RunProgram(KolmfsPath(), args, &text), 1) << text;
    EXPECT_NE(text.find("Failed to connect socket"), std::string::npos) << text;
    EXPECT_NE(text.find("kolmfs: mounting"), std::string::npos) << text;
    EXPECT_EQ(text.find("Initializing module."), std::string::npos) << text;
    EXPECT_EQ(text.find("Deinitializing module."), std::string::npos) << text;
    const std::string file = ReadWholeFile(log);
    for (const char* line : {"Initializing module.", "Failed to connect socket", "kolmfs: mounting",
                             "Deinitializing module."}) {
      EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
    }
    EXPECT_FALSE(IsMounted(mnt_));
  }
}

// A bad frame from the server after the set-up: every operation answers
// EIO, and the unmount still ends kolmfs with 0.
TEST_F(KolmfsMountTest, BadFrameFromTheServerFailsOperationsWithEIO) {
  Relay relay(kolmd_.port);
  auto fs = Mount({}, relay.port());
  ASSERT_TRUE(Spill(Volume() + "/before", "b"));
  // A frame shorter than its header.
  relay.Inject(std::string("\x05\x00\x00\x00\x6b", 5));
  struct stat st;
  bool failed = false;
  // The receive world drops the connection on its own time; until then a
  // request may still be answered.
  for (int i = 0; i < 1000 && !failed; i++) {
    failed = stat((Volume() + "/missing" + std::to_string(i)).c_str(), &st) == -1 && errno == EIO;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(open((Volume() + "/after").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(Fusermount("-u " + mnt_), 0);
  EXPECT_EQ(fs->Wait(), 0) << fs->Log();
}

}  // namespace
