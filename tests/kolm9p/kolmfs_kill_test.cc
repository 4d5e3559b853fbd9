// kill -9 of the server under a kolmfs mount. With the server and the proxy
// in two daemons the mount's programs see no error across the server's
// restart; with one daemon every operation fails with EIO, kolmfs lives on
// and unmounts, and a new mount finds every record that was synced. kolmfs
// killed leaves ENOTCONN until unmounted, and the server frees its fids.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kolm9p/posix_table_mount.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

namespace {

using kolm_test::Daemon;
using kolm_test::ReadWholeFile;
using kolm_test::RunProgram;
using kolm_test::ScratchDir;

// Record i sits at byte i * 4096 of the file, so record 3 starts at 12288. The writer and the
// checker both depend on this layout.
constexpr size_t kRecord = 4096;

// The content depends on the index alone, so CheckRecords can rebuild it knowing nothing else of
// the writer. The index fills the first 8 bytes; after that, byte 8 of record 1 is 131 + 56 = 187.
// `rec` must have room for kRecord bytes.
void FillRecord(uint64_t index, char* rec) {
  memcpy(rec, &index, sizeof index);
  for (size_t j = sizeof index; j < kRecord; j++) {
    rec[j] = static_cast<char>((index * 131 + j * 7) & 0xff);
  }
}

// A child that writes records 0, 1, … to `file`, each synced, and after
// each sync appends its index to `printed` (a local file); it stops once
// `stop` exists and at least `least` records are written. Exit 0, or the
// errno of the first failed call.
pid_t StartRecordWriter(const std::string& file, const std::string& printed,
                        const std::string& stop, uint64_t least) {
  // The parent returns here, with -1 if the fork failed. The child leaves only through _exit, so
  // it never runs the test program's exit handlers or goes on with the parent's tests.
  const pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  const int out = open(printed.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  if (out < 0 || fd < 0) {
    _exit(errno);
  }
  char rec[kRecord];
  for (uint64_t i = 0;; i++) {
    // `stop` is not looked at before `least` records are done: with 200, records 0 to 199 are
    // written even if the file exists from the start.
    if (i >= least && access(stop.c_str(), F_OK) == 0) {
      _exit(0);
    }
    FillRecord(i, rec);
    // A short write sets no errno, so 255 stands in where errno is 0 and the exit code cannot pass
    // for success.
    if (pwrite(fd, rec, kRecord, static_cast<off_t>(i * kRecord)) != kRecord) {
      _exit(errno != 0 ? errno : 255);
    }
    // The sync must come before the index is printed. A printed index then promises a synced
    // record; in the other order a kill between the two steps would make CheckRecords report a
    // loss that broke no promise.
    if (fsync(fd) != 0) {
      _exit(errno);
    }
    const std::string line = std::to_string(i) + "\n";
    // 254 marks a failure of the local list, apart from the errno of a call on the mount.
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      _exit(254);
    }
    // This holds the writer below 500 records, about 2 MB, a second.
    usleep(2000);
  }
}

// The printed records that `file` lacks or holds otherwise ("" when every
// one is intact); their count in `count`.
std::string CheckRecords(const std::string& file, const std::string& printed, size_t* count) {
  // Only printed indexes are checked. A record that was in flight when the writer ended may be
  // missing or incomplete without counting as bad. If `file` cannot be opened, `count` keeps the
  // caller's value.
  std::istringstream lines(ReadWholeFile(printed));
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) {
    return "open " + file + ": " + strerror(errno);
  }
  std::string bad;
  *count = 0;
  char want[kRecord];
  char got[kRecord];
  for (uint64_t i; lines >> i;) {
    (*count)++;
    FillRecord(i, want);
    const ssize_t n = pread(fd, got, kRecord, static_cast<off_t>(i * kRecord));
    // A failed read or one cut short by the end of the file counts as bad, just as differing bytes
    // do.
    if (n != kRecord || memcmp(want, got, kRecord) != 0) {
      bad += " " + std::to_string(i);
    }
  }
  close(fd);
  return bad.empty() ? "" : "bad records:" + bad;
}

// Returns the exit code, 128 plus the signal number (137 for SIGKILL), or -1 when the child
// outlasted `seconds` and was killed here. The child is reaped in each case, so a pid may be
// passed only once.
int WaitExit(pid_t pid, int seconds) {
  int status = 0;
  if (!kolm_test::WaitForExitWithin(pid, seconds, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// fio's verified random writes in a loop on `dir` until `stop` exists; its
// output in `log`. The loop's exit is fio's first failure.
pid_t StartFioLoop(const std::string& dir, const std::string& stop, const std::string& log) {
  // The paths reach the script through the environment, so they need no quoting of their own.
  // `stop` is tested only between runs, so a run under way first finishes its writes and
  // verification. Whatever code fio fails with, the loop exits 1.
  const std::string script =
      "while [ ! -e \"$STOP\" ]; do\n"
      "  fio --name=kill --directory=\"$D\" --rw=randwrite --bs=4k --size=2m --numjobs=2 "
      "--ioengine=psync --verify=crc32c --verify_state_save=0 --do_verify=1 --verify_fatal=1 "
      "--group_reporting "
      "--output-format=terse >> \"$LOG\" 2>&1 || exit 1\n"
      "done\n";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("D", dir.c_str(), 1);
    setenv("STOP", stop.c_str(), 1);
    setenv("LOG", log.c_str(), 1);
    execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::string FormatStore(const std::string& dir) {
  std::string out;
  EXPECT_EQ(RunProgram(kolm_test::ToolPath(),
                       {"-d", dir, "--log", dir + "/format.log", "-c",
                        "format -metaStoreNumBytes=16m -dcsMetaStoreNumBytes=16m "
                        "-dataStoreNumBytes=256m"},
                       &out),
            0)
      << out;
  // The marker is 14 characters long and the UUID's text form 36. Without the marker the result is
  // empty, which the caller has to check, as the EXPECTs here do not end the test.
  const size_t at = out.find("ROOT_MCS_UUID=");
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? std::string() : out.substr(at + 14, 36);
}

bool Skip() {
  const std::string why = kolm_test::KolmfsSkipReason();
  if (!why.empty() || getenv("KOLM_TEST_FUSE_DIR") != nullptr) {
    return true;
  }
  return !kolm_test::HaveProgram("fio");
}

// The proxy and the mount stay up while the server is killed and replaced. The writer and fio each
// stop at their first error, so exit 0 from both shows that no call failed across the restart.
TEST(KolmfsKillTest, ServerRestartUnderTheProxyLosesNothing) {
  if (Skip()) {
    GTEST_SKIP() << "no kolmfs mount here, or no fio";
  }
  ScratchDir dir;
  const std::string store = FormatStore(dir.path());
  ASSERT_FALSE(store.empty());
  auto server = std::make_unique<Daemon>(dir.path(), dir.path() + "/server1.log",
                                         std::vector<std::string>{"--serveronly"});
  ASSERT_TRUE(server->WaitUntilServed(store)) << server->Log();
  // The proxy is given this port once, at its start, so the second server has to listen on the
  // same one.
  const std::string gateway = std::to_string(kolm_test::GatewayPort(server->Log()));
  Daemon proxy(dir.path(), dir.path() + "/proxy.log", {"--proxyonly", "--port9pint", gateway},
               "psock");
  ASSERT_TRUE(proxy.WaitForLine("MNGR: module init done.")) << proxy.Log();
  // Declared after the daemons, so when an ASSERT leaves the test early the mount is destroyed
  // before the proxy and the server.
  kolm_test::KolmfsMount mount;
  std::string why;
  ASSERT_TRUE(mount.Mount(kolm_test::ProxyPort(proxy.Log()), store, dir.path() + "/mnt",
                          dir.path() + "/kolmfs.log", &why))
      << why;
  const std::string work = mount.volume() + "/kill";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  const std::string stop = dir.path() + "/stop";
  const std::string printed = dir.path() + "/printed";
  const pid_t writer = StartRecordWriter(work + "/records", printed, stop, 200);
  const pid_t fio = StartFioLoop(work, stop, dir.path() + "/fio.log");

  std::mt19937 rng(std::random_device{}());
  // The kill falls 0.3 to 1.8 s into the load, at a different point of the writes in each run.
  usleep(300000 + rng() % 1500000);
  // The old server must be dead before the assignment below, which constructs the new Daemon on
  // the same directory and port before it destroys the old object.
  server->Kill();
  server =
      std::make_unique<Daemon>(dir.path(), dir.path() + "/server2.log",
                               std::vector<std::string>{"--serveronly", "--port9pint", gateway});
  ASSERT_TRUE(server->WaitUntilServed(store)) << server->Log();
  sleep(1);
  // Measured once the new server serves the store, so any growth from here on comes from records
  // synced after the restart. The wait is at most about 30 s; if it runs out, the EXPECT_GT on the
  // size can fail.
  const size_t before = ReadWholeFile(printed).size();
  // Records go on after the restart.
  for (int i = 0; i < 1500 && ReadWholeFile(printed).size() == before; i++) {
    usleep(20000);
  }
  // Created only after that wait: a writer already past 200 records would otherwise stop without
  // having written through the new server.
  close(open(stop.c_str(), O_CREAT | O_WRONLY, 0644));
  EXPECT_EQ(WaitExit(writer, 120), 0) << proxy.Log();
  EXPECT_EQ(WaitExit(fio, 120), 0) << ReadWholeFile(dir.path() + "/fio.log");
  size_t count = 0;
  EXPECT_EQ(CheckRecords(work + "/records", printed, &count), "");
  EXPECT_GE(count, 200u);
  EXPECT_GT(ReadWholeFile(printed).size(), before);
  // Taken down from the client end: the mount, then the proxy it talks to, then the server behind
  // that.
  EXPECT_EQ(mount.Unmount(), 0) << ReadWholeFile(dir.path() + "/kolmfs.log");
  EXPECT_EQ(proxy.Stop(), 0) << proxy.Log();
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

TEST(KolmfsKillTest, OneDaemonKilledFailsOperationsAndANewMountHasTheRecords) {
  if (Skip()) {
    GTEST_SKIP() << "no kolmfs mount here, or no fio";
  }
  ScratchDir dir;
  auto daemon =
      std::make_unique<Daemon>(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd1.log");
  ASSERT_TRUE(daemon->WaitForLine("MNGR: module init done.")) << daemon->Log();
  std::string store = ReadWholeFile(dir.path() + "/store-uuid");
  store = store.substr(0, 36);
  ASSERT_TRUE(daemon->WaitUntilServed(store)) << daemon->Log();
  std::string why;
  std::string printed = dir.path() + "/printed";
  std::string file;
  {
    // The inner scope ends this mount before another one is made on the same directory.
    kolm_test::KolmfsMount mount;
    ASSERT_TRUE(mount.Mount(kolm_test::ProxyPort(daemon->Log()), store, dir.path() + "/mnt",
                            dir.path() + "/kolmfs.log", &why))
        << why;
    file = mount.volume() + "/records";
    const std::string stop = dir.path() + "/stop";
    // 2^30 records would be 4 TiB, so `stop` never ends this writer; it runs until a call fails,
    // and its exit code is that call's errno.
    const pid_t writer = StartRecordWriter(file, printed, stop, 1u << 30);
    const pid_t fio = StartFioLoop(mount.volume(), stop, dir.path() + "/fio.log");
    std::mt19937 rng(std::random_device{}());
    usleep(500000 + rng() % 1500000);
    // Without a printed record before the kill, the check after the restart would have nothing to
    // compare.
    ASSERT_FALSE(ReadWholeFile(printed).empty());
    daemon->Kill();
    // The writer's waiting or next call fails with EIO (bounded here: it
    // must not hang).
    EXPECT_EQ(WaitExit(writer, 5), EIO);
    // The 1 is the loop's own `exit 1`, not fio's code.
    EXPECT_EQ(WaitExit(fio, 5), 1) << ReadWholeFile(dir.path() + "/fio.log");
    // Later calls fail with EIO too, those that need a new fid included;
    // kolmfs still runs.
    struct stat st;
    errno = 0;
    EXPECT_EQ(stat(file.c_str(), &st), -1);
    EXPECT_EQ(errno, EIO) << strerror(errno);
    errno = 0;
    EXPECT_EQ(open((mount.volume() + "/new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EIO) << strerror(errno);
    EXPECT_EQ(kill(mount.pid(), 0), 0);
    // Signal 0 also succeeds on a process that has exited but is not yet reaped; waitpid answering
    // 0 shows that kolmfs is really running.
    EXPECT_EQ(waitpid(mount.pid(), nullptr, WNOHANG), 0);
    std::string out;
    int fusermountRc = -1;
    EXPECT_EQ(mount.Unmount(&out, &fusermountRc), 0) << ReadWholeFile(dir.path() + "/kolmfs.log");
    EXPECT_EQ(fusermountRc, 0) << out;
    close(open(stop.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  // The same directory is used again, so this daemon serves the store the killed one wrote.
  daemon = std::make_unique<Daemon>(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd2.log");
  ASSERT_TRUE(daemon->WaitUntilServed(store)) << daemon->Log();
  kolm_test::KolmfsMount again;
  ASSERT_TRUE(again.Mount(kolm_test::ProxyPort(daemon->Log()), store, dir.path() + "/mnt",
                          dir.path() + "/kolmfs2.log", &why))
      << why;
  size_t count = 0;
  EXPECT_EQ(CheckRecords(again.volume() + "/records", printed, &count), "");
  EXPECT_GT(count, 0u);
  EXPECT_EQ(again.Unmount(), 0) << ReadWholeFile(dir.path() + "/kolmfs2.log");
  EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
}

// The proxy's connections in kolmtool's dump-fids.
int ProxyConns(const Daemon& daemon, std::string* text) {
  RunProgram(kolm_test::ToolPath(), {"-s", daemon.socket(), "-c", "dump-fids"}, text);
  int n = 0;
  // Each search resumes one character past the last hit. `text` keeps the whole dump for the
  // caller's failure messages.
  for (size_t at = text->find("ProxyConn: "); at != std::string::npos;
       at = text->find("ProxyConn: ", at + 1)) {
    n++;
  }
  return n;
}

TEST(KolmfsKillTest, KolmfsKilledLeavesENOTCONNAndTheServerFreesItsFids) {
  if (Skip()) {
    GTEST_SKIP() << "no kolmfs mount here, or no fio";
  }
  ScratchDir dir;
  Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd.log");
  ASSERT_TRUE(daemon.WaitForLine("MNGR: module init done.")) << daemon.Log();
  const std::string store = ReadWholeFile(dir.path() + "/store-uuid").substr(0, 36);
  ASSERT_TRUE(daemon.WaitUntilServed(store)) << daemon.Log();
  std::string text;
  // Taken before the mount exists; later counts are compared with this number, not with zero.
  const int before = ProxyConns(daemon, &text);
  kolm_test::KolmfsMount mount;
  std::string why;
  ASSERT_TRUE(mount.Mount(kolm_test::ProxyPort(daemon.Log()), store, dir.path() + "/mnt",
                          dir.path() + "/kolmfs.log", &why))
      << why;
  const std::string file = mount.volume() + "/held";
  // The descriptor stays open across the kill, so the test covers a handle opened earlier as well
  // as a fresh path lookup.
  const int fd = open(file.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "held", 4), 4);
  EXPECT_GT(ProxyConns(daemon, &text), before) << text;
  EXPECT_EQ(mount.Kill(), 128 + SIGKILL);
  struct stat st;
  errno = 0;
  EXPECT_EQ(stat(mount.volume().c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);
  errno = 0;
  EXPECT_EQ(write(fd, "more", 4), -1);
  EXPECT_EQ(errno, ENOTCONN);
  // An open descriptor keeps the mount busy, and the plain `fusermount3 -u` below would then be
  // refused.
  close(fd);
  std::string out;
  EXPECT_EQ(RunProgram("fusermount3", {"-u", mount.mountPoint()}, &out), 0) << out;
  EXPECT_FALSE(kolm_test::Mounted(mount.mountPoint()));
  // The connection and its fids go once the server sees it closed.
  int left = 0;
  // Polls up to 500 times, 20 ms apart, so at least 10 s pass before it gives up. `left` is set
  // within the condition and holds the last count when the loop ends.
  for (int i = 0; i < 500 && (left = ProxyConns(daemon, &text)) > before; i++) {
    usleep(20000);
  }
  EXPECT_EQ(left, before) << text;
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

}  // namespace
