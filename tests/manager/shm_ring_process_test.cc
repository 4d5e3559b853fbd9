// The shared-memory command ring of kolmd end to end: a fake machine
// (kolm_fake_vm) hands its memory over by crossfd, maps its rings and slots
// with TSHMMAP on the machines' Unix socket and attaches with "9P2000.XRS";
// its slot commands then run on the store's 9P connection in the daemon, and
// their effects are checked over plain 9P through the proxy. Last, the
// manager's operations for the proxy on their own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/manager/manager_shm_ops.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_shm_cmd.h"
#include "kolm/p9/p9_shm_ring.h"
#include "kolm/p9/wire/p9_client_session.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/status.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"
#include "tests/runtime/fd_passing.h"

namespace {

using kolm_test::Daemon;
using kolm_test::ProxyPort;
using kolm_test::ReadWholeFile;
using kolm_test::RunProgram;
using kolm_test::ScratchDir;
using kolm_test::ToolPath;
using kolm_test::With9PSession;

const std::string& FakeVmPath() {
  static const std::string path = KOLM_BINARY_DIR "/tests/kolm_fake_vm";
  return path;
}

// One answer of the machine: "cmd <line> <verb> done=.. errno=.. key=value...".
struct Reply {
  std::string text;
  std::map<std::string, std::string> fields;
  std::string Get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "<none>" : it->second;
  }
  uint64_t Num(const std::string& key) const { return strtoull(Get(key).c_str(), nullptr, 10); }
};

Reply Parse(const std::string& line) {
  Reply r;
  r.text = line;
  std::istringstream words(line);
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) {
      r.fields[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  return r;
}

// kolm_fake_vm as a child fed its script line by line.
class FakeVm {
 public:
  explicit FakeVm(std::vector<std::string> args) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    args.insert(args.begin(), FakeVmPath());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (std::string& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~FakeVm() {
    CloseInput();
    if (pid_ > 0) {
      int status;
      if (!kolm_test::WaitForExitWithin(pid_, 60, &status)) {
        ADD_FAILURE() << "kolm_fake_vm did not end";
        Kill();
      }
    }
    close(out_);
  }
  FakeVm(const FakeVm&) = delete;
  FakeVm& operator=(const FakeVm&) = delete;

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line of its output; false at its end or after `seconds`.
  bool ReadLine(std::string* line, int seconds = 120) {
    for (;;) {
      const size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        *line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return true;
      }
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, seconds * 1000) <= 0) {
        return false;
      }
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        return false;
      }
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  // The set-up lines, up to the attach's (or the end).
  std::string Setup() {
    std::string all;
    std::string line;
    while (ReadLine(&line)) {
      all += line + "\n";
      if (line.rfind("setup attach", 0) == 0) {
        break;
      }
    }
    return all;
  }
  // Runs one command and waits for its answer.
  Reply Run(const std::string& cmd) {
    Send(cmd);
    return Next();
  }
  Reply Next() {
    std::string line;
    while (ReadLine(&line)) {
      if (line.rfind("cmd ", 0) == 0) {
        return Parse(line);
      }
    }
    ADD_FAILURE() << "no answer from kolm_fake_vm";
    return Reply();
  }
  void CloseInput() {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) {
    c = static_cast<char>(gen());
  }
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Lines of the daemon's own log format (a time stamp, then "|") holding
// `what`, from byte `from` on.
size_t CountLogLines(const std::string& text, const std::string& what, size_t from = 0) {
  size_t n = 0;
  std::istringstream lines(text.substr(std::min(from, text.size())));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Z|") != std::string::npos && line.find(what) != std::string::npos) {
      n++;
    }
  }
  return n;
}

constexpr uint32_t kRootFid = 1;

class ShmRingProcessTest : public ::testing::Test {
 protected:
  static constexpr size_t kFileBytes = 1 << 20;

  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(Daemon::ByScript{}, dir_.path(), dir_.path() + "/kolmd.log");
    ASSERT_TRUE(daemon_->WaitForLine("MNGR: module init done.")) << daemon_->Log();
    store_ = ReadWholeFile(dir_.path() + "/store-uuid");
    while (!store_.empty() && store_.back() == '\n') {
      store_.pop_back();
    }
    ASSERT_EQ(store_.size(), 36u) << daemon_->Log();
    ASSERT_TRUE(daemon_->WaitUntilServed(store_)) << daemon_->Log();
    port_ = ProxyPort(daemon_->Log());
    ASSERT_NE(port_, 0) << daemon_->Log();
    // f1: 1 MiB written over plain 9P.
    f1_ = RandomBytes(kFileBytes, 11);
    ASSERT_EQ(Over9P([&](KOLM9PClientSession& s) {
                TSK_ReturnStatus st = s.Walk(kRootFid, 2, {});
                if (st == TSK_OK) {
                  st = s.Create(2, "f1", 0644, O_RDWR);
                }
                for (size_t off = 0; st == TSK_OK && off < f1_.size(); off += 32768) {
                  uint32_t written = 0;
                  st = s.Write(2, off, f1_.data() + off, 32768, &written);
                  if (st == TSK_OK && written != 32768) {
                    st = TSK_FAILURE;
                  }
                }
                return st == TSK_OK ? s.Clunk(2) : st;
              }),
              TSK_OK);
  }
  void TearDown() override {
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->Stop(), 0) << daemon_->Log();
    }
  }

  std::string Aname() const { return store_ + ":default"; }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::vector<std::string> VmArgs(uint32_t id) const {
    return {"--socket", daemon_->socket(), "--aname", Aname(), "--id", std::to_string(id)};
  }

  // `body` on a 9P2000.L session through the proxy's TCP port, the root
  // attached as fid 1.
  TSK_ReturnStatus Over9P(const std::function<TSK_ReturnStatus(KOLM9PClientSession&)>& body) {
    return With9PSession(port_, [&](KOLM9PClientSession& s) {
      TSK_ReturnStatus st = s.Attach(kRootFid, Aname());
      return st == TSK_OK ? body(s) : st;
    });
  }
  // The file's first `n` bytes over 9P.
  std::string ReadOver9P(const std::string& name, size_t n) {
    std::string data;
    const TSK_ReturnStatus st = Over9P([&](KOLM9PClientSession& s) {
      TSK_ReturnStatus r = s.Walk(kRootFid, 2, {name});
      if (r == TSK_OK) {
        r = s.Open(2, O_RDONLY);
      }
      while (r == TSK_OK && data.size() < n) {
        std::string part;
        r = s.Read(2, data.size(), 32768, &part);
        if (part.empty()) {
          break;
        }
        data += part;
      }
      return r;
    });
    EXPECT_EQ(st, TSK_OK) << name;
    return data;
  }
  // Whether the walk to `names` from the root succeeds over 9P; the qid
  // type of the last one.
  bool ExistsOver9P(const std::vector<std::string>& names, P9CmdRGetAttr* attr = nullptr) {
    P9CmdRGetAttr a = {};
    const TSK_ReturnStatus st = Over9P([&](KOLM9PClientSession& s) {
      TSK_ReturnStatus r = s.Walk(kRootFid, 2, names);
      return r == TSK_OK ? s.GetAttr(2, 0x3fff, &a) : r;
    });
    if (attr != nullptr) {
      *attr = a;
    }
    return st == TSK_OK;
  }
  // The fibers named `name` that list-fibers logs.
  size_t FibersNamed(const std::string& name) {
    const size_t from = daemon_->Log().size();
    std::string out;
    EXPECT_EQ(RunProgram(ToolPath(), {"-s", daemon_->socket(), "-c", "list-fibers"}, &out), 0)
        << out;
    EXPECT_TRUE(daemon_->WaitForLine("MNGR: cmd 'list-fibers' completed")) << daemon_->Log();
    return CountLogLines(daemon_->Log(), ": " + name, from);
  }
  // A machine set up and attached.
  std::unique_ptr<FakeVm> StartVm(uint32_t id, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = VmArgs(id);
    args.insert(args.end(), extra.begin(), extra.end());
    auto vm = std::make_unique<FakeVm>(args);
    const std::string setup = vm->Setup();
    EXPECT_NE(setup.find("setup version ok 9P2000.XRS"), std::string::npos) << setup;
    EXPECT_NE(setup.find("setup shmmap-rings ok"), std::string::npos) << setup;
    EXPECT_NE(setup.find("setup shmmap-slots ok"), std::string::npos) << setup;
    EXPECT_NE(setup.find("setup attach ok qtype=128"), std::string::npos)
        << setup << daemon_->Log();
    return vm;
  }

  ScratchDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string store_;
  uint16_t port_ = 0;
  std::string f1_;
};

// A command's answer: done, published, and the errno and fields wanted.
struct Case {
  std::string cmd;
  uint32_t err;
  std::map<std::string, std::string> want;
};

void ExpectAnswers(FakeVm* vm, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const Reply r = vm->Run(c.cmd);
    EXPECT_EQ(r.Get("done"), "1") << r.text;
    EXPECT_EQ(r.Get("published"), "1") << r.text;
    EXPECT_EQ(r.Num("errno"), c.err) << r.text;
    for (const auto& [key, value] : c.want) {
      EXPECT_EQ(r.Get(key), value) << r.text;
    }
  }
}

TEST_F(ShmRingProcessTest, FilesAreReadAndWrittenInGuestPages) {
  std::unique_ptr<FakeVm> vm = StartVm(4801);
  // The machine's connection is polled by one fiber.
  EXPECT_EQ(FibersNamed("poll_fib"), 1u) << daemon_->Log();
  const std::string g1 = RandomBytes(8192, 12);
  WriteFile(Path("w8k"), g1);
  const std::vector<Case> cases = {
      {"getattr 1", 0, {{"qtype", "128"}}},
      {"walk 1 2 f1", 0, {{"nwqid", "1"}, {"qtype", "0"}}},
      {"open 2 0", 0, {{"qtype", "0"}}},
      {"read 2 0 4096 out=" + Path("r4k"), 0, {{"count", "4096"}}},
      {"read 2 0 1048576 out=" + Path("r1m"), 0, {{"count", "1048576"}}},
      // Neither the file offset nor the data's start on a page boundary.
      {"read 2 4000 10000 start=3000 out=" + Path("r10k"), 0, {{"count", "10000"}}},
      {"walk 1 3", 0, {{"nwqid", "0"}}},
      {"create 3 g1 2 420", 0, {{"qtype", "0"}}},
      {"write 3 0 8192 in=" + Path("w8k"), 0, {{"count", "8192"}}},
      {"clunk 3", 0, {}},
  };
  ExpectAnswers(vm.get(), cases);
  EXPECT_TRUE(ReadWholeFile(Path("r4k")) == f1_.substr(0, 4096));
  EXPECT_TRUE(ReadWholeFile(Path("r1m")) == f1_);
  EXPECT_TRUE(ReadWholeFile(Path("r10k")) == f1_.substr(4000, 10000));
  EXPECT_TRUE(ReadOver9P("g1", g1.size()) == g1);
  vm.reset();
  const std::string log = daemon_->Log();
  EXPECT_EQ(log.find("Failed to find gux context"), std::string::npos) << log;
  EXPECT_EQ(CountLogLines(log, "bound to gux context of wexad 4801"), 1u) << log;
}

TEST_F(ShmRingProcessTest, NamespaceChangesAreThoseOfTheFramePath) {
  std::unique_ptr<FakeVm> vm = StartVm(4802);
  const std::vector<Case> cases = {
      {"mkdir 1 d1 493", 0, {{"qtype", "128"}}},
      {"renameat 1 d1 1 d2", 0, {}},
      {"walk 1 4 f1", 0, {{"nwqid", "1"}}},
      {"setattr-size 4 12345", 0, {}},
      {"getattr 4", 0, {{"size", "12345"}}},
      {"mkdir 1 d3 493", 0, {}},
      {"unlinkat 1 d3 512", 0, {}},
  };
  ExpectAnswers(vm.get(), cases);
  P9CmdRGetAttr attr = {};
  EXPECT_FALSE(ExistsOver9P({"d1"}));
  ASSERT_TRUE(ExistsOver9P({"d2"}, &attr));
  EXPECT_EQ(attr.qid.type, static_cast<uint8_t>(P9QidType::DIR));
  EXPECT_FALSE(ExistsOver9P({"d3"}));
  ASSERT_TRUE(ExistsOver9P({"f1"}, &attr));
  const uint64_t size = attr.attr.size;
  EXPECT_EQ(size, 12345u);

  // The same unlink and statfs as frames.
  uint32_t frameUnlinkErr = 0;
  P9FSAttr frameStat = {};
  ASSERT_EQ(Over9P([&](KOLM9PClientSession& s) {
              TSK_ReturnStatus st = s.Walk(kRootFid, 4, {"f1"});
              if (st == TSK_OK) {
                const TSK_ReturnStatus u = s.Unlink(4, "x", 0);
                frameUnlinkErr = static_cast<uint32_t>(TSK_ReturnStatusToErrno(u));
              }
              P9CmdDescHolder req(TSTATFS, 9);
              req->body.tstatfs.fid = kRootFid;
              P9CmdDesc reply = {};
              if (st == TSK_OK && (st = s.Call(*req, &reply, nullptr)) == TSK_OK) {
                EXPECT_EQ(reply.type, RSTATFS);
                frameStat = reply.body.rstatfs;
                P9Cmd_FreeBody(&reply);
              }
              return st;
            }),
            TSK_OK);
  // Not a directory: the unlink worker's refusal, as the frame got it.
  EXPECT_NE(frameUnlinkErr, 0u);
  const Reply unlinked = vm->Run("unlinkat 4 x 0");
  EXPECT_EQ(unlinked.Get("done"), "1") << unlinked.text;
  EXPECT_EQ(unlinked.Num("errno"), frameUnlinkErr) << unlinked.text;
  const Reply stat = vm->Run("statfs 1");
  EXPECT_EQ(stat.Num("errno"), 0u) << stat.text;
  const uint32_t bsize = frameStat.bsize;
  const uint32_t namelen = frameStat.namelen;
  const uint64_t blocks = frameStat.blocks;
  EXPECT_EQ(stat.Num("bsize"), bsize) << stat.text;
  // The store's size follows the host file system's free space, which moves.
  EXPECT_GT(stat.Num("blocks"), 0u) << stat.text;
  EXPECT_NEAR(static_cast<double>(stat.Num("blocks")), static_cast<double>(blocks), blocks / 100.0)
      << stat.text;
  EXPECT_EQ(stat.Num("namelen"), namelen) << stat.text;
}

TEST_F(ShmRingProcessTest, LinksAttributesAndDirectoryEntriesGoThroughGuestPages) {
  std::unique_ptr<FakeVm> vm = StartVm(4803);
  const std::vector<Case> cases = {
      {"symlink 1 l1 f1-target", 0, {{"qtype", "2"}}},
      {"walk 1 6 l1", 0, {{"nwqid", "1"}}},
      {"readlink 6", 0, {{"target", "f1-target"}}},
      {"walk 1 2 f1", 0, {}},
      {"xattrset 2 user.colour blue", 0, {}},
      {"xattrget 2 user.colour", 0, {{"size", "4"}, {"value", "blue"}}},
  };
  ExpectAnswers(vm.get(), cases);
  const Reply dir = vm->Run("readdir 1 0 16384");
  EXPECT_EQ(dir.Num("errno"), 0u) << dir.text;
  EXPECT_GE(dir.Num("entries"), 2u) << dir.text;
  EXPECT_EQ(dir.Num("bytes"), dir.Num("entries") * sizeof(P9DirEntry)) << dir.text;
  const std::string names = "," + dir.Get("names") + ",";
  EXPECT_NE(names.find(",f1,"), std::string::npos) << dir.text;
  EXPECT_NE(names.find(",l1,"), std::string::npos) << dir.text;
  P9CmdRGetAttr attr = {};
  ASSERT_TRUE(ExistsOver9P({"l1"}, &attr));
  EXPECT_EQ(attr.qid.type, static_cast<uint8_t>(P9QidType::SYMLINK));
}

TEST_F(ShmRingProcessTest, RefusedCommandsCompleteWithTheirErrno) {
  std::string out;
  ASSERT_EQ(RunProgram(ToolPath(), {"-s", daemon_->socket(), "-c", "snapshotvolume -n=s1"}, &out),
            0)
      << out;
  WriteFile(Path("w4k"), RandomBytes(4096, 13));
  std::unique_ptr<FakeVm> vm = StartVm(4804);
  const std::vector<Case> cases = {
      {"claimtags 3", 0, {}},
      {"claimtags 1025", EINVAL, {}},
      // An R-type is no command.
      {"raw 9", EINVAL, {}},
      // The root is a directory.
      {"read 1 0 4096", EINVAL, {{"count", "0"}}},
      {"walk 1 7 .kolm snapshot s1 f1", 0, {{"nwqid", "4"}, {"qtype", "0"}}},
      {"write 7 0 4096 in=" + Path("w4k"), EACCES, {}},
      {"walk 1 2 f1", 0, {}},
      // The value size stays as the machine left it.
      {"xattrget 2 user.absent", ENODATA, {{"size", "3735928559"}}},
  };
  ExpectAnswers(vm.get(), cases);
  EXPECT_TRUE(ReadOver9P("f1", kFileBytes) == f1_);
}

// kolmd killed while the machine's writes go through the ring, and started
// again on the same directory: every write the machine saw published with
// errno 0 reads back over 9P.
TEST_F(ShmRingProcessTest, PublishedWritesSurviveAKill) {
  constexpr int kBatchesBeforeKill = 2;
  constexpr int kPerBatch = 32;
  constexpr size_t kChunk = 32768;
  constexpr int kWrites = (kBatchesBeforeKill + 1) * kPerBatch;
  std::vector<std::string> chunks;
  for (int i = 0; i < kWrites; i++) {
    chunks.push_back(RandomBytes(kChunk, 100 + i));
    WriteFile(Path("c" + std::to_string(i)), chunks.back());
  }
  // Commands the daemon no longer answers give up after 5 s.
  std::unique_ptr<FakeVm> vm = StartVm(4805, {"--timeout", "5"});
  ExpectAnswers(vm.get(), {{"walk 1 3", 0, {}}, {"create 3 k1 2 420", 0, {}}});
  auto sendBatch = [&](int b) {
    for (int j = 0; j < kPerBatch; j++) {
      const int i = b * kPerBatch + j;
      vm->Send("write 3 " + std::to_string(i * kChunk) + " " + std::to_string(kChunk) +
               " in=" + Path("c" + std::to_string(i)) + " &");
    }
    vm->Send("wait");
  };
  std::vector<int> published;
  auto readBatch = [&](int b) {
    for (int j = 0; j < kPerBatch; j++) {
      const Reply r = vm->Next();
      if (r.Get("done") == "1" && r.Get("published") == "1" && r.Get("errno") == "0") {
        EXPECT_EQ(r.Num("count"), kChunk) << r.text;
        published.push_back(b * kPerBatch + j);
      }
    }
  };
  for (int b = 0; b < kBatchesBeforeKill; b++) {
    sendBatch(b);
    readBatch(b);
  }
  ASSERT_EQ(published.size(), static_cast<size_t>(kBatchesBeforeKill * kPerBatch));
  // The last batch is on its way when the daemon goes.
  sendBatch(kBatchesBeforeKill);
  EXPECT_EQ(daemon_->Kill(), 128 + SIGKILL);
  readBatch(kBatchesBeforeKill);
  vm.reset();

  daemon_ = std::make_unique<Daemon>(Daemon::ByScript{}, dir_.path(), Path("kolmd2.log"));
  ASSERT_TRUE(daemon_->WaitForLine("MNGR: module init done.")) << daemon_->Log();
  ASSERT_TRUE(daemon_->WaitUntilServed(store_)) << daemon_->Log();
  port_ = ProxyPort(daemon_->Log());
  ASSERT_NE(port_, 0) << daemon_->Log();
  const std::string k1 = ReadOver9P("k1", kWrites * kChunk);
  for (int i : published) {
    SCOPED_TRACE(i);
    ASSERT_GE(k1.size(), (i + 1) * kChunk);
    EXPECT_TRUE(k1.compare(i * kChunk, kChunk, chunks[i]) == 0);
  }
}

// The machine killed with commands in flight: its poll fiber ends and the
// daemon goes on serving.
TEST_F(ShmRingProcessTest, AMachineKilledWithCommandsInFlightLeavesNoPollFiber) {
  std::unique_ptr<FakeVm> vm = StartVm(4806);
  ExpectAnswers(vm.get(), {{"walk 1 2 f1", 0, {}}, {"open 2 0", 0, {}}});
  EXPECT_EQ(FibersNamed("poll_fib"), 1u) << daemon_->Log();
  for (int i = 0; i < 64; i++) {
    vm->Send("read 2 " + std::to_string(i * 4096) + " 65536 &");
  }
  vm->Send("note submitted");
  std::string line;
  while (vm->ReadLine(&line) && line != "submitted") {
  }
  ASSERT_EQ(line, "submitted");
  vm->Kill();
  // Its connection ends with the socket; list-fibers until the fiber is gone.
  size_t left = 1;
  for (int i = 0; i < 200 && left != 0; i++) {
    usleep(50000);
    left = FibersNamed("poll_fib");
  }
  EXPECT_EQ(left, 0u) << daemon_->Log();
  EXPECT_TRUE(daemon_->Running());
  EXPECT_TRUE(ReadOver9P("f1", kFileBytes) == f1_);
}

// Only a machine's own Unix socket, after its crossfd, has a context: a
// TSHMMAP anywhere else is ENXIO, and the machine stops there.
TEST_F(ShmRingProcessTest, NoContextNoSharedMemory) {
  struct NoContext {
    const char* what;
    std::vector<std::string> extra;
  };
  const NoContext cases[] = {
      {"no crossfd, the machines' socket", {"--no-crossfd"}},
      {"no crossfd, TCP", {"--no-crossfd", "--tcp", std::to_string(port_)}},
      {"crossfd, TCP", {"--tcp", std::to_string(port_)}},
  };
  uint32_t id = 4810;
  for (const NoContext& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = VmArgs(id++);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string out;
    EXPECT_EQ(RunProgram(FakeVmPath(), args, &out, false), 3) << out;
    EXPECT_NE(out.find("setup shmmap-rings rlerror 6\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("setup attach"), std::string::npos) << out;
  }
  EXPECT_EQ(CountLogLines(daemon_->Log(), "Failed to find gux context for wexad:0"), 3u)
      << daemon_->Log();
}

// ---- the manager's operations on their own ----

uint32_t SlotErrno(const uint8_t* slot) {
  uint32_t err;
  memcpy(&err, slot + P9_SHM_ERRNO_AT, 4);
  return err;
}

// A context registered by crossfd, its rings and slots mapped through the
// operations the proxy calls; a command for a connection that has gone
// completes with EIO and is published.
TEST(ManagerShmOpsTest, ContextsMappingsAndCommandsOfAGoneConnection) {
  constexpr uint32_t kWexad = 4901;
  constexpr uint32_t kSlotsFirst = 8;
  constexpr uint32_t kNumSlots = 32;
  const int memfd = memfd_create("machine-memory", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(ftruncate(memfd, 64 * 4096), 0);
  auto* vm =
      static_cast<uint8_t*>(mmap(nullptr, 64 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
  ASSERT_NE(vm, MAP_FAILED);
  const auto put32 = [](uint8_t* at, uint32_t v) { memcpy(at, &v, 4); };
  // Rings of 16 entries, the completion ring at byte 4096.
  put32(vm + KOLMShmRingCapacity, 16);
  put32(vm + KOLMShmRingMask, 15);
  put32(vm + KOLMShmRingCompletionOffset, 4096);
  put32(vm + 4096 + KOLMShmRingCapacity, 16);
  put32(vm + 4096 + KOLMShmRingMask, 15);

  KOLMManager m;
  m.mode = KOLMManager::kModeDaemon;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "4901       ", 11), 11);
  ASSERT_TRUE(kolm_test::SendDescriptor(sv[1], memfd));
  FILE* out = fdopen(sv[0], "r+");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(m.HandleCmd("crossfd", false, out), TSK_OK);
  fclose(out);
  close(sv[1]);

  KOLMManagerShmOps ops(&m);
  KOLMGuxContext* context = ops.FindContext(kWexad);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context, m.FindGuxContext(kWexad));
  EXPECT_EQ(ops.FindContext(kWexad + 1), nullptr);
  EXPECT_EQ(ops.NumSlots(context), 0u);

  const uint64_t ringPages[] = {0, 1};
  void* ringBase = nullptr;
  size_t bytes = 0;
  ASSERT_EQ(ops.SetupSharedMem(context, ringPages, 2, 4096, KOLM_SHM_FLAG_RINGS, &ringBase, &bytes),
            TSK_OK);
  ASSERT_NE(ringBase, nullptr);
  EXPECT_EQ(bytes, 8192u);
  std::vector<uint64_t> slotPages;
  for (uint32_t i = 0; i < kNumSlots; i++) {
    slotPages.push_back(kSlotsFirst + i);
  }
  void* slotsBase = nullptr;
  ASSERT_EQ(ops.SetupSharedMem(context, slotPages.data(), kNumSlots, 4096, KOLM_SHM_FLAG_COMMON,
                               &slotsBase, &bytes),
            TSK_OK);
  EXPECT_EQ(bytes, kNumSlots * 4096u);
  EXPECT_EQ(ops.NumSlots(context), kNumSlots);
  // The common region is mapped once: nothing more, and no bytes.
  void* again = nullptr;
  ASSERT_EQ(ops.SetupSharedMem(context, slotPages.data(), kNumSlots, 4096, KOLM_SHM_FLAG_COMMON,
                               &again, &bytes),
            TSK_OK);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(bytes, 0u);

  KOLMShmPublish publish;
  KOLMShmRing ring;
  ring.publish = &publish;
  ASSERT_EQ(KOLMShmRingCheck(ringBase, 8192, &ring), TSK_OK);
  // No connection has this handle (any more): a valid manager, and the
  // command completes unserved.
  constexpr uint64_t kGone = 0x7fff0000;
  EXPECT_EQ(ops.ServerConnManager(kGone), 0);
  ops.RecordProxyConn(kGone, nullptr);
  uint8_t* slot = vm + (kSlotsFirst + 4) * 4096;
  slot[P9_SHM_OP_AT] = TGETATTR;
  ops.HandleShmCmd(context, kGone, ring, 4);
  EXPECT_EQ(slot[P9_SHM_DONE_AT], 1);
  EXPECT_EQ(SlotErrno(slot), static_cast<uint32_t>(EIO));
  uint32_t commit;
  uint32_t entry;
  memcpy(&commit, vm + 4096 + KOLMShmRingProducerCommit, 4);
  memcpy(&entry, vm + 4096 + KOLMShmRingEntries, 4);
  EXPECT_EQ(commit, 1u);
  EXPECT_EQ(entry, 4u);

  // The last ring region takes the common region with it.
  EXPECT_EQ(ops.UnmapSharedMem(context, ringPages, 2, 4096, KOLM_SHM_FLAG_RINGS, ringBase), TSK_OK);
  EXPECT_EQ(ops.NumSlots(context), 0u);
  EXPECT_EQ(ops.SetupSharedMem(nullptr, ringPages, 2, 4096, KOLM_SHM_FLAG_RINGS, &ringBase, &bytes),
            TSK_BAD_PARAM);
  munmap(vm, 64 * 4096);
  close(memfd);
}

}  // namespace
