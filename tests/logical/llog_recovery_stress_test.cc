// Crashes around the logical log: a process killed at a random moment while
// fibers commit sessions, a power cut that drops every write not yet synced,
// and a crash inside the write-back of the replay itself. After a restart the
// trees hold every session that returned success, whole, and none that never
// began; replaying a journal twice leaves the same trees as replaying it once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "kolm/runtime/fiber.h"
#include "tests/logical/llog_recovery_fixture.h"
#include "tests/storage/power_loss_be.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/store_layout.h"

namespace {

constexpr unsigned kCommitters = 16;
// Session ids: round * kRoundIds + committer * kCommitterIds + number (from 1).
constexpr uint64_t kRoundIds = 10000000;
constexpr uint64_t kCommitterIds = 100000;
constexpr const char* kChildEnv = "KOLM_RECOVERY_CHILD";

uint64_t SessionId(unsigned round, unsigned committer, uint64_t n) {
  return 1000 + round * kRoundIds + committer * kCommitterIds + n;
}

// Copies the files of directory `from` into the directory `to`, keeping their
// holes: a store's chunk files are mostly holes, which a plain copy would
// write out as gigabytes of zeros. False on a failure.
bool CopyStoreSparse(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(from, ec)) {
    const std::filesystem::path target = to / e.path().filename();
    if (e.is_directory()) {
      if (!std::filesystem::create_directory(target, ec) || !CopyStoreSparse(e.path(), target)) {
        return false;
      }
      continue;
    }
    const int in = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const off_t size = in >= 0 ? lseek(in, 0, SEEK_END) : -1;
    bool ok = out >= 0 && size >= 0 && ftruncate(out, size) == 0;
    for (off_t pos = 0; ok && pos < size;) {
      off_t src = lseek(in, pos, SEEK_DATA);
      if (src < 0) {
        break;  // only a hole is left
      }
      const off_t hole = lseek(in, src, SEEK_HOLE);
      off_t dst = src;
      ok = hole > src;
      while (ok && src < hole) {
        ok = copy_file_range(in, &src, out, &dst, static_cast<size_t>(hole - src), 0) > 0;
      }
      pos = hole;
    }
    if (in >= 0) {
      close(in);
    }
    if (out >= 0) {
      close(out);
    }
    if (!ok) {
      return false;
    }
  }
  return !ec;
}

class RecoveryCrashTest : public RecoveryTest {
 protected:
  // Each committer commits sessions until `stop` or a failure, noting the
  // number of its last returned one in acked[committer] (and in `acksFd`).
  void RunCommitters(const std::shared_ptr<KOLMFileSysTree>& tree, unsigned round,
                     std::vector<std::atomic<uint64_t>>* acked, std::atomic<bool>* stop,
                     int acksFd, std::vector<KOLMFiber*>* fibers) {
    for (unsigned c = 0; c < kCommitters; c++) {
      fibers->push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + c % (KOLMFiber_GetIOManagers() - 1)),
          [=, this] {
            for (uint64_t n = 1; !stop->load(); n++) {
              if (CommitSession(tree, SessionId(round, c, n)) != TSK_OK) {
                return;
              }
              (*acked)[c] = n;
              if (acksFd >= 0) {
                pwrite(acksFd, &n, sizeof n, static_cast<off_t>(c * sizeof n));
              }
            }
          },
          "committer"));
    }
  }

  // Every session up to the acknowledged one is there, whole; the one after
  // it may be there (it may have committed without returning); none later.
  void CheckSessions(uint64_t root, unsigned rounds, const std::vector<std::vector<uint64_t>>& acked) {
    const std::shared_ptr<KOLMFileSysTree> tree = OpenFSTree(root);
    ASSERT_NE(tree, nullptr);
    OnFiber([&] {
      for (unsigned r = 0; r < rounds; r++) {
        for (unsigned c = 0; c < kCommitters; c++) {
          const uint64_t a = acked[r][c];
          for (uint64_t n = 1; n <= a + 3; n++) {
            const uint64_t id = SessionId(r, c, n);
            bool whole = false;
            const bool present = SessionPresent(tree, id, &whole);
            ASSERT_TRUE(whole) << "session " << id << " is there in part";
            if (n <= a) {
              ASSERT_TRUE(present) << "returned session " << id << " is missing (round " << r
                                   << ", committer " << c << ", acked " << a << ")";
            } else if (n > a + 1) {
              ASSERT_FALSE(present) << "session " << id << " never began but is there";
            }
          }
        }
      }
    });
  }

  static std::vector<uint64_t> ReadAcks(const std::string& path) {
    std::vector<uint64_t> acked(kCommitters, 0);
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, acked.data(), acked.size() * sizeof(uint64_t), 0),
              static_cast<ssize_t>(acked.size() * sizeof(uint64_t)));
    close(fd);
    return acked;
  }
  static void ZeroAcks(const std::string& path) {
    std::vector<uint64_t> zeros(kCommitters, 0);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size() * sizeof(uint64_t), 0),
              static_cast<ssize_t>(zeros.size() * sizeof(uint64_t)));
    close(fd);
  }

  struct ChildArgs {
    std::string mode;
    std::string dir;
    ZARNUUID uuid;
    uint64_t root = 0;
    unsigned round = 0;
    std::string file;
    uint64_t delayUs = 0;
  };
  static std::string Encode(const ChildArgs& a) {
    std::ostringstream s;
    s << kChildEnv << "=" << a.mode << ' ' << a.dir << ' ' << KOLMUUIDToString(a.uuid) << ' '
      << a.root << ' ' << a.round << ' ' << a.file << ' ' << a.delayUs;
    return s.str();
  }
  static ChildArgs Decode() {
    ChildArgs a;
    const char* env = getenv(kChildEnv);
    EXPECT_NE(env, nullptr);
    if (env == nullptr) {
      return a;
    }
    std::istringstream in(env);
    std::string uuid;
    in >> a.mode >> a.dir >> uuid >> a.root >> a.round >> a.file >> a.delayUs;
    EXPECT_EQ(KOLMUUIDFromString(uuid, &a.uuid), TSK_OK);
    return a;
  }
  int RunChild(const char* test, const ChildArgs& args) {
    return RunTestChild(std::string("RecoveryCrashTest.DISABLED_") + test, Encode(args),
                        dir_.File(std::string(test) + "-" + args.mode + ".log"));
  }
};

// The store of the parent, killed at a random moment while kCommitters
// fibers commit sessions: each returned one is noted in the acks file.
TEST_F(RecoveryCrashTest, DISABLED_KillChild) {
  const ChildArgs a = Decode();
  ASSERT_EQ(OpenExisting(a.dir, a.uuid), TSK_OK);
  const std::shared_ptr<KOLMFileSysTree> tree = OpenFSTree(a.root);
  ASSERT_NE(tree, nullptr);
  const int acks = open(a.file.c_str(), O_RDWR);
  ASSERT_GE(acks, 0);
  std::vector<std::atomic<uint64_t>> acked(kCommitters);
  std::atomic<bool> stop{false};
  std::vector<KOLMFiber*> fibers;
  std::thread killer([delay = a.delayUs] {
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    kill(getpid(), SIGKILL);
  });
  RunCommitters(tree, a.round, &acked, &stop, acks, &fibers);
  killer.join();  // never returns: the process is killed
}

// kill -9 at random moments: after each restart the trees hold exactly the
// sessions that returned success (and at most the one each committer had in
// flight).
TEST_F(RecoveryCrashTest, KilledProcessKeepsExactlyTheReturnedSessions) {
  constexpr unsigned kRounds = 4;
  uint64_t root = 0;
  PrepareStore(&root);
  const std::string acksPath = dir_.File("acks");
  std::mt19937 rng(std::random_device{}());
  std::vector<std::vector<uint64_t>> acked;
  uint64_t total = 0;
  for (unsigned r = 0; r < kRounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    ZeroAcks(acksPath);
    ChildArgs args{"kill", dir_path_, uuid_, root, r, acksPath, 300000 + rng() % 1500000};
    EXPECT_EQ(RunChild("KillChild", args), -1);  // killed, not exited
    acked.push_back(ReadAcks(acksPath));
    for (uint64_t a : acked.back()) {
      total += a;
    }
    ASSERT_EQ(OpenExisting(dir_path_, uuid_), TSK_OK);
    CheckSessions(root, r + 1, acked);
    ASSERT_EQ(CloseExisting(), TSK_OK);
  }
  EXPECT_GT(total, 0u);
}

// A power cut while sessions commit: every session that returned success is
// there after a restart, whole.
TEST_F(RecoveryCrashTest, EveryReturnedSessionSurvivesAPowerCut) {
  constexpr unsigned kRounds = 3;
  uint64_t root = 0;
  PrepareStore(&root);
  std::mt19937 rng(4711);
  std::vector<std::vector<uint64_t>> acked;
  for (unsigned r = 0; r < kRounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    auto* be = new KOLMTestPowerLossBE();
    ASSERT_EQ(OpenExisting(dir_path_, uuid_, be), TSK_OK);
    const std::shared_ptr<KOLMFileSysTree> tree = OpenFSTree(root);
    ASSERT_NE(tree, nullptr);
    std::vector<std::atomic<uint64_t>> now(kCommitters);
    std::atomic<bool> stop{false};
    std::vector<KOLMFiber*> fibers;
    RunCommitters(tree, r, &now, &stop, -1, &fibers);
    const uint64_t cutAfter = 50 + rng() % 400;
    auto sum = [&] {
      uint64_t n = 0;
      for (auto& a : now) {
        n += a.load();
      }
      return n;
    };
    OnFiber([&] {
      EXPECT_TRUE(WaitUntil([&] { return sum() >= cutAfter; })) << sum() << " sessions returned";
      KOLMFiber_Usleep(rng() % 3000);
      be->Cut();
      stop = true;
    });
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    std::vector<uint64_t> got(kCommitters);
    for (unsigned c = 0; c < kCommitters; c++) {
      got[c] = now[c].load();
    }
    acked.push_back(got);
    OnFiber([&] { server_->SoftCrashStop(); });  // fails: no power
    started_ = false;
    be->Restore();  // the server owns the back end: before it goes
    CloseExisting();
    ASSERT_EQ(OpenExisting(dir_path_, uuid_), TSK_OK);
    CheckSessions(root, r + 1, acked);
    ASSERT_EQ(CloseExisting(), TSK_OK);
  }
}

// The child of ReplayingTwiceGivesTheSameTrees: "commit" commits sessions, a
// tree it creates and deletes again, and crashes at the write-back's crash
// point; "replay" starts with that crash point armed and so crashes in the
// replay's own write-back; "dump" replays and writes the trees to the file.
TEST_F(RecoveryCrashTest, DISABLED_CrashPointChild) {
  const ChildArgs a = Decode();
  if (a.mode == "commit") {
    ASSERT_EQ(OpenExisting(a.dir, a.uuid), TSK_OK);
    const std::shared_ptr<KOLMFileSysTree> tree = OpenFSTree(a.root);
    ASSERT_NE(tree, nullptr);
    OnFiber([&] {
      for (uint64_t n = 1; n <= 300; n++) {
        ASSERT_EQ(CommitSession(tree, SessionId(0, 0, n)), TSK_OK);
      }
      uint64_t doomed = 0;
      ASSERT_EQ(Commit([&](KOLMLogical::Txn* t) { return llog()->TreeCreate(t, &doomed); }),
                TSK_OK);
      ASSERT_EQ(Commit([&](KOLMLogical::Txn* t) { return llog()->TreeDelete(t, doomed); }), TSK_OK);
      for (uint64_t n = 301; n <= 400; n++) {
        ASSERT_EQ(CommitSession(tree, SessionId(0, 0, n)), TSK_OK);
      }
      server_->SetCrashPoint(8);
      llog()->Flush(false, false);
    });
    FAIL() << "the write-back did not reach its crash point";
  } else if (a.mode == "replay") {
    OpenExisting(a.dir, a.uuid, nullptr, 8);
    FAIL() << "the replay did not reach the write-back's crash point";
  } else {
    ASSERT_EQ(OpenExisting(a.dir, a.uuid), TSK_OK);
    std::string dump;
    OnFiber([&] { dump = DumpTrees(a.root); });
    WriteFile(a.file, dump);
    ASSERT_EQ(CloseExisting(), TSK_OK);
    _exit(KOLMCrashPointExitStatus);  // the status the parent waits for
  }
}

// With the write-back's crash point armed, a crash after the trees were
// written and before the journal was checkpointed, then a crash in the
// replay's own write-back: replaying twice gives the trees one replay gives.
TEST_F(RecoveryCrashTest, ReplayingTwiceGivesTheSameTrees) {
  uint64_t root = 0;
  PrepareStore(&root);
  ChildArgs args{"commit", dir_path_, uuid_, root, 0, "", 0};
  ASSERT_EQ(RunChild("CrashPointChild", args), KOLMCrashPointExitStatus);
  // A copy replayed once.
  TempDir once;
  ASSERT_TRUE(CopyStoreSparse(dir_path_, once.path()));
  args.mode = "replay";
  ASSERT_EQ(RunChild("CrashPointChild", args), KOLMCrashPointExitStatus);
  // The root deleted before the first crash is not deleted again.
  const std::string replayLog = ReadFile(dir_.File("CrashPointChild-replay.log"));
  EXPECT_NE(replayLog.find("was deleted before the crash; not deleting it again"),
            std::string::npos);
  args.mode = "dump";
  args.file = dir_.File("twice.dump");
  ASSERT_EQ(RunChild("CrashPointChild", args), KOLMCrashPointExitStatus);
  args.dir = once.path();
  args.file = dir_.File("once.dump");
  ASSERT_EQ(RunChild("CrashPointChild", args), KOLMCrashPointExitStatus);
  const std::string twice = ReadFile(dir_.File("twice.dump"));
  const std::string onceDump = ReadFile(dir_.File("once.dump"));
  EXPECT_NE(twice.find("ref "), std::string::npos);
  EXPECT_EQ(twice, onceDump);
  // Every committed session is there.
  size_t stats = 0;
  for (size_t p = twice.find("fs "); p != std::string::npos; p = twice.find("fs ", p + 1)) {
    stats++;
  }
  EXPECT_EQ(stats, 400u);
}

}  // namespace
