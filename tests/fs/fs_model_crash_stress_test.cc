// Crashes under the mixed namespace load: 16 fibers, each drawing operations
// in a directory of its own and carrying each out on a replica on the
// machine's file system and then on KOLM. A child process is killed with
// SIGKILL at a random moment while it notes each acknowledged operation in a
// file; a power cut (a back end that loses every unsynced write) strikes
// in-process. After reopening, each fiber's directory equals its replica after
// every acknowledged operation (the one in flight may be there or not; a write or a
// truncation in flight may be there in part, as their blocks are written in place ahead
// of the commit, and is done again), and the store check is clean. Attribute values stay
// within the embedded record here, whose updates are the session's alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "tests/fs/fs_fixture.h"
#include "tests/fs/fs_model.h"
#include "tests/fs/fs_model_kolm.h"
#include "tests/fs/fs_model_partial.h"
#include "tests/fs/fs_oracle.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/power_loss_be.h"
#include "tests/storage/store_layout.h"
#include "tests/support/crash_child.h"

namespace {

constexpr unsigned kFibers = 16;
constexpr const char* kChildEnv = "KOLM_FS_CRASH_CHILD";
constexpr uint64_t kSeed = 4242;
// Set in a fiber's count in the acks file when its results differed from the replica's.
constexpr uint64_t kMismatchBit = uint64_t{1} << 63;

std::string WorkDir(unsigned f) { return "w" + std::to_string(f); }
uint64_t SeedOf(unsigned f) { return kSeed * 100 + f; }

// The paths of `tree` under `base` (base included), hard-link groups numbered anew.
fsmodel::Tree SubTree(const fsmodel::Tree& tree, const std::string& base) {
  fsmodel::Tree out;
  std::map<uint64_t, uint64_t> renumber;
  uint64_t index = 0;
  for (const auto& [path, node] : tree) {
    if (path != base && path.rfind(base + "/", 0) != 0) {
      continue;
    }
    fsmodel::Node n = node;
    auto [it, inserted] = renumber.emplace(node.group, index);
    n.group = it->second;
    index++;
    out[path] = std::move(n);
  }
  return out;
}

// One fiber's replica: a root holding its work directory, and the generator drawing from
// it. Applies the first `count` operations of the fiber's stream.
struct Replica {
  Replica(const std::string& dir, unsigned f) : root(dir), gen(SeedOf(f), WorkDir(f)) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/" + WorkDir(f));
    chmod((root + "/" + WorkDir(f)).c_str(), 0755);  // as the volume's work directory
    host = std::make_unique<fsmodel::HostTarget>(root);
  }
  fsmodel::Op Next() { return gen.Next(host->List()); }
  void Replay(uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
      host->Apply(Next());
    }
  }

  std::string root;
  fsmodel::Generator gen;
  std::unique_ptr<fsmodel::HostTarget> host;
};

class NamespaceCrashTest : public ReopenFixture<FSTest> {
 protected:
  void SetUp() override {
    oldUmask_ = umask(0);  // the replicas' modes are the ones asked for, as the volume's
    if (crashchild::IsChild(kChildEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    fsmodel::KolmTarget kolm(server(), volume_);
    for (unsigned f = 0; f < kFibers; f++) {
      fsmodel::Op op;
      op.kind = fsmodel::OpKind::kMkdir;
      op.path = WorkDir(f);
      op.mode = 0755;
      fsmodel::Result r;
      OnFiber([&] { r = kolm.Apply(op); });
      ASSERT_EQ(r.err, 0) << r.Text();
    }
    storeDir_ = dir_.path();
    storeUUID_ = uuid_;
    Shutdown();  // written back; nothing of the store stays open here
  }

  void TearDown() override {
    if (server_ != nullptr && started_) {
      CloseExisting();
    }
    FSTest::TearDown();
    umask(oldUmask_);
  }

  // Runs the fibers' load until `stop` (or, in a child, until it is killed): each fiber
  // replays its `applied` operations on a fresh replica, then draws the next ones and
  // carries each out on the replica and on KOLM, counting it in acked[f] (and in `acksFd`)
  // when both gave the same result. A differing result before `stop` is a failure.
  void RunLoad(const std::string& hostDir, const std::vector<uint64_t>& applied,
               std::vector<std::atomic<uint64_t>>* acked, std::atomic<bool>* stop, int acksFd,
               std::vector<KOLMFiber*>* fibers, std::atomic<unsigned>* mismatches) {
    for (unsigned f = 0; f < kFibers; f++) {
      fibers->push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + f % (KOLMFiber_GetIOManagers() - 1)),
          [=, this] {
            Replica replica(hostDir + "/f" + std::to_string(f), f);
            replica.Replay(applied[f]);
            fsmodel::KolmTarget kolm(server(), volume_);
            for (uint64_t n = applied[f] + 1; !stop->load(); n++) {
              const fsmodel::Op op = replica.Next();
              const fsmodel::Result want = replica.host->Apply(op);
              const fsmodel::Result got = kolm.Apply(op);
              if (!(want == got)) {
                if (!stop->load()) {
                  (*mismatches)++;
                  Log("fs crash test: fiber %u operation %lu %s: machine %s, KOLM %s\n", f,
                      static_cast<unsigned long>(n), op.Text().c_str(), want.Text().c_str(),
                      got.Text().c_str());
                  if (acksFd >= 0) {
                    const uint64_t marked = (n - 1) | kMismatchBit;
                    pwrite(acksFd, &marked, sizeof marked, static_cast<off_t>(f * sizeof n));
                  }
                }
                return;
              }
              (*acked)[f] = n;
              if (acksFd >= 0) {
                pwrite(acksFd, &n, sizeof n, static_cast<off_t>(f * sizeof n));
              }
            }
          },
          "fs-load"));
    }
  }

  // After a restart: each work directory equals its replica after the acknowledged
  // operations or after one more (a write in part is written again); `applied` becomes
  // the count that matched.
  void CheckAgainstReplicas(const std::vector<uint64_t>& acked, std::vector<uint64_t>* applied) {
    fsmodel::KolmTarget kolm(server(), volume_);
    fsmodel::Tree tree;
    OnFiber([&] { tree = kolm.Dump(); });
    for (const std::string& finding : kolm.DirLinkFindings()) {
      ADD_FAILURE() << finding;
    }
    for (unsigned f = 0; f < kFibers; f++) {
      const fsmodel::Tree got = SubTree(tree, WorkDir(f));
      Replica replica(scratch_.path() + "/check", f);
      replica.Replay(acked[f]);
      std::vector<std::string> diffs = fsmodel::CompareTrees(replica.host->Dump(), got);
      if (diffs.empty()) {
        (*applied)[f] = acked[f];
        continue;
      }
      const fsmodel::Tree before = replica.host->Dump();
      const fsmodel::Op next = replica.Next();
      replica.host->Apply(next);
      const fsmodel::Tree after = replica.host->Dump();
      if (fsmodel::CompareTrees(after, got).empty()) {
        (*applied)[f] = acked[f] + 1;
        continue;
      }
      if (fsmodel::DoneInPart(next, before, after, got)) {
        // The client does again what it was not told was done.
        fsmodel::Result r;
        OnFiber([&] { r = kolm.Apply(next); });
        EXPECT_EQ(r.err, 0) << "fiber " << f << ": rewriting " << next.Text();
        (*applied)[f] = acked[f] + 1;
        continue;
      }
      std::string text;
      for (size_t i = 0; i < diffs.size() && i < 20; i++) {
        text += "  " + diffs[i] + "\n";
      }
      // Attribute values that differ, against both states.
      for (const auto& [path, n] : got) {
        auto b = before.find(path);
        auto a = after.find(path);
        for (const auto& [name, value] : n.xattrs) {
          const bool isOld = b != before.end() && b->second.xattrs.count(name) != 0 &&
                             b->second.xattrs.at(name) == value;
          const bool isNew = a != after.end() && a->second.xattrs.count(name) != 0 &&
                             a->second.xattrs.at(name) == value;
          if (!isOld && !isNew) {
            auto firstDiff = [&](const fsmodel::Tree::const_iterator& it, const fsmodel::Tree& t) {
              if (it == t.end() || it->second.xattrs.count(name) == 0) {
                return std::string("none");
              }
              return fstest::OracleFirstDiff(it->second.xattrs.at(name), value);
            };
            text += "  attribute " + name + " of '" + path + "' is neither the old value (" +
                    firstDiff(b, before) + ") nor the new one (" + firstDiff(a, after) + ")\n";
          }
        }
      }
      ADD_FAILURE() << "fiber " << f << " after " << acked[f]
                    << " acknowledged operations (the next: " << next.Text() << "):\n"
                    << text;
    }
  }

  void ExpectCleanStore() {
    const std::vector<std::string> findings = CheckStore();
    std::string text;
    for (const std::string& f : findings) {
      text += "  " + f + "\n";
    }
    EXPECT_TRUE(findings.empty()) << "store check:\n" << text;
  }

  struct ChildArgs {
    std::string storeDir, hostDir, acksPath, appliedPath;
    ZARNUUID uuid;
    uint64_t delayUs = 0;
  };
  static std::string Encode(const ChildArgs& a) {
    return crashchild::Env(kChildEnv, a.storeDir, a.uuid, a.hostDir, a.acksPath, a.appliedPath,
                           a.delayUs);
  }
  static ChildArgs Decode() {
    ChildArgs a;
    crashchild::Fields(kChildEnv) >> a.storeDir >> a.uuid >> a.hostDir >> a.acksPath >>
        a.appliedPath >> a.delayUs;
    return a;
  }
  static void WriteCounts(const std::string& path, const std::vector<uint64_t>& counts) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, counts.data(), counts.size() * sizeof(uint64_t), 0),
              static_cast<ssize_t>(counts.size() * sizeof(uint64_t)));
    close(fd);
  }
  static std::vector<uint64_t> ReadCounts(const std::string& path) {
    std::vector<uint64_t> counts(kFibers, 0);
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, counts.data(), counts.size() * sizeof(uint64_t), 0),
              static_cast<ssize_t>(counts.size() * sizeof(uint64_t)));
    close(fd);
    return counts;
  }

  std::string storeDir_;
  ZARNUUID storeUUID_;
  mode_t oldUmask_ = 0;
  TempDir scratch_;
};

// The child: the load on the parent's store until it is killed.
TEST_F(NamespaceCrashTest, DISABLED_LoadChild) {
  const ChildArgs a = Decode();
  ASSERT_EQ(OpenExisting(a.storeDir, a.uuid), TSK_OK);
  const std::vector<uint64_t> applied = ReadCounts(a.appliedPath);
  const int acks = open(a.acksPath.c_str(), O_RDWR);
  ASSERT_GE(acks, 0);
  std::vector<std::atomic<uint64_t>> acked(kFibers);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> mismatches{0};
  std::vector<KOLMFiber*> fibers;
  std::thread killer = crashchild::KillAfter(a.delayUs);
  RunLoad(a.hostDir, applied, &acked, &stop, acks, &fibers, &mismatches);
  killer.join();  // never returns: the process is killed
}

TEST_F(NamespaceCrashTest, KillNineKeepsEveryAcknowledgedOperation) {
  constexpr unsigned kRounds = 3;
  const std::string acksPath = scratch_.File("acks");
  const std::string appliedPath = scratch_.File("applied");
  std::vector<uint64_t> applied(kFibers, 0);
  std::mt19937 rng(std::random_device{}());
  uint64_t total = 0;
  for (unsigned r = 0; r < kRounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    WriteCounts(acksPath, applied);
    WriteCounts(appliedPath, applied);
    const ChildArgs args{storeDir_,  scratch_.File("child"),  acksPath, appliedPath,
                         storeUUID_, 500000 + rng() % 1500000};
    EXPECT_EQ(RunTestChild("NamespaceCrashTest.DISABLED_LoadChild", Encode(args),
                           scratch_.File("child-" + std::to_string(r) + ".log")),
              -1);  // killed, not exited
    std::vector<uint64_t> acked = ReadCounts(acksPath);
    for (unsigned f = 0; f < kFibers; f++) {
      if ((acked[f] & kMismatchBit) != 0) {
        acked[f] &= ~kMismatchBit;
        ADD_FAILURE() << "fiber " << f << ": results differed at operation " << acked[f] + 1
                      << " (the child's log names it)";
      }
      total += acked[f] - applied[f];
    }
    ASSERT_EQ(OpenExisting(storeDir_, storeUUID_), TSK_OK);
    CheckAgainstReplicas(acked, &applied);
    ExpectCleanStore();
    ASSERT_EQ(CloseExisting(), TSK_OK);
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_GT(total, 0u);
}

TEST_F(NamespaceCrashTest, APowerCutKeepsEveryAcknowledgedOperation) {
  constexpr unsigned kRounds = 2;
  std::vector<uint64_t> applied(kFibers, 0);
  std::mt19937 rng(977);
  for (unsigned r = 0; r < kRounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    auto* be = new KOLMTestPowerLossBE();
    ReopenOptions options;
    options.be = be;
    ASSERT_EQ(OpenExisting(storeDir_, storeUUID_, options), TSK_OK);
    std::vector<std::atomic<uint64_t>> acked(kFibers);
    for (unsigned f = 0; f < kFibers; f++) {
      acked[f] = applied[f];
    }
    std::atomic<bool> stop{false};
    std::atomic<unsigned> mismatches{0};
    std::vector<KOLMFiber*> fibers;
    RunLoad(scratch_.File("load"), applied, &acked, &stop, -1, &fibers, &mismatches);
    const uint64_t before = [&] {
      uint64_t n = 0;
      for (uint64_t a : applied) {
        n += a;
      }
      return n;
    }();
    const uint64_t cutAfter = before + 300 + rng() % 600;
    auto sum = [&] {
      uint64_t n = 0;
      for (auto& a : acked) {
        n += a.load();
      }
      return n;
    };
    OnFiber([&] {
      EXPECT_TRUE(WaitUntil([&] { return sum() >= cutAfter || mismatches.load() != 0; }))
          << sum() << " operations acknowledged";
      KOLMFiber_Usleep(rng() % 5000);
      be->Cut();
      stop = true;
    });
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    EXPECT_EQ(mismatches.load(), 0u) << "results differed before the cut (see the log)";
    std::vector<uint64_t> got(kFibers);
    for (unsigned f = 0; f < kFibers; f++) {
      got[f] = acked[f].load();
    }
    OnFiber([&] { server_->SoftCrashStop(); });  // fails: no power
    started_ = false;
    be->Restore();  // the server owns the back end: before it goes
    CloseExisting();
    ASSERT_EQ(OpenExisting(storeDir_, storeUUID_), TSK_OK);
    CheckAgainstReplicas(got, &applied);
    ExpectCleanStore();
    ASSERT_EQ(CloseExisting(), TSK_OK);
    if (HasFailure()) {
      return;
    }
  }
}

}  // namespace
