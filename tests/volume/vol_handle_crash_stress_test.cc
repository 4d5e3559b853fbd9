// Crashes under the handle-level model load: one stream of steps, each a
// namespace operation through a volume's VolHandle (carried out on the
// volume's reference directory on the machine's file system too), a snapshot
// of a volume, or a clone of a snapshot into a new volume. The stream is drawn
// from a seed and the references alone, so that it replays the same. A child
// process is killed with SIGKILL at a random moment while it notes each
// acknowledged step; a power cut (a back end that loses every unsynced write)
// strikes in-process. After reopening, every volume equals its reference after
// the acknowledged steps, every snapshot the copy taken with it; the step in
// flight is there whole or not at all (a snapshot or clone with all of its
// tree, an operation's effect; a write or a truncation may be there in part,
// as their blocks are written in place ahead of the commit, and is done
// again); and the store check of every tree and of the catalogue is clean.
// The fixture's volume serves as the management volume.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/fs/mgmt_vol.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/fs/fs_model.h"
#include "tests/fs/fs_model_partial.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/power_loss_be.h"
#include "tests/storage/store_layout.h"
#include "tests/support/crash_child.h"
#include "tests/volume/fs_model_handle.h"

namespace {

constexpr const char* kChildEnv = "KOLM_HANDLE_CRASH_CHILD";
constexpr uint64_t kSeed = 4343;
// The first volume and its clones.
constexpr size_t kMaxVolumes = 4;
// Per volume; a volume may hold 32 snapshot names.
constexpr unsigned kMaxSnapshots = 6;
// Set in the acknowledged count when a step's result differed from the reference's.
constexpr uint64_t kMismatchBit = uint64_t{1} << 63;

std::string LaneName(size_t i) { return "lane" + std::to_string(i); }

// One step of the stream.
struct Step {
  enum Kind { kOp, kSnapshot, kClone } kind = kOp;
  size_t lane = 0;   // an operation's or snapshot's volume
  size_t snap = 0;   // a clone's snapshot
  std::string name;  // the snapshot's, or the clone's volume's
  fsmodel::Op op;

  std::string Text() const {
    switch (kind) {
      case kSnapshot:
        return LaneName(lane) + ": snapshot " + name;
      case kClone:
        return name + ": clone of snapshot copy " + std::to_string(snap);
      default:
        return LaneName(lane) + ": " + op.Text();
    }
  }
};

// The reference side of the stream under `root`: a directory per volume with the
// generator drawing its operations, and a copy of a volume's directory per snapshot.
class Plan {
 public:
  struct Lane {
    std::string dir;
    std::unique_ptr<fsmodel::HostTarget> host;
    std::unique_ptr<fsmodel::Generator> gen;
    fsmodel::Listing listing;
    unsigned snapshots = 0;
  };
  struct SnapCopy {
    size_t lane = 0;
    std::string name;
    std::string dir;
  };

  Plan(std::string root, uint64_t seed) : root_(std::move(root)), seed_(seed), rng_(seed) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    const std::string first = root_ + "/" + LaneName(0);
    mkdir(first.c_str(), 0777);  // as a volume's root
    AddLane(first);
  }

  // The next step, drawn from the references as they stand.
  Step Next() {
    Step s;
    const uint64_t r = rng_() % 1000;
    if (r < 3 && lanes_.size() < kMaxVolumes && !snaps_.empty()) {
      s.kind = Step::kClone;
      s.snap = rng_() % snaps_.size();
      s.name = LaneName(lanes_.size());
      return s;
    }
    if (r < 9) {
      const size_t l = rng_() % lanes_.size();
      if (lanes_[l].snapshots < kMaxSnapshots) {
        s.kind = Step::kSnapshot;
        s.lane = l;
        s.name = "s" + std::to_string(lanes_[l].snapshots);
        return s;
      }
    }
    s.lane = lanes_.size() == 1 || rng_() % 2 == 0 ? 0 : 1 + rng_() % (lanes_.size() - 1);
    Lane& lane = lanes_[s.lane];
    s.op = lane.gen->Next(lane.listing);
    return s;
  }

  // Carries the step out on the references; an operation's result.
  fsmodel::Result Apply(const Step& s) {
    fsmodel::Result r;
    switch (s.kind) {
      case Step::kOp: {
        Lane& lane = lanes_[s.lane];
        r = lane.host->Apply(s.op);
        if (r.err == 0) {
          lane.listing = lane.host->List();
        }
        break;
      }
      case Step::kSnapshot: {
        SnapCopy& c = snaps_.emplace_back();
        c.lane = s.lane;
        c.name = s.name;
        c.dir = root_ + "/snap" + std::to_string(snaps_.size() - 1);
        r.out = fsmodel::CopyHostTree(lanes_[s.lane].dir, c.dir);
        lanes_[s.lane].snapshots++;
        break;
      }
      case Step::kClone: {
        const std::string dir = root_ + "/" + s.name;
        r.out = fsmodel::CopyHostTree(snaps_[s.snap].dir, dir);
        AddLane(dir);
        break;
      }
    }
    return r;
  }

  // The first `count` steps, on the references only.
  void Replay(uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
      const Step s = Next();
      const fsmodel::Result r = Apply(s);
      if (s.kind != Step::kOp) {
        EXPECT_EQ(r.out, "") << "the references of " << s.Text();
      }
    }
  }

  const std::deque<Lane>& Lanes() const { return lanes_; }
  const std::vector<SnapCopy>& Snaps() const { return snaps_; }
  fsmodel::Tree LaneTree(size_t l) { return lanes_[l].host->Dump(); }
  static fsmodel::Tree DirTree(const std::string& dir) {
    fsmodel::HostTarget host(dir);
    return host.Dump();
  }

 private:
  void AddLane(const std::string& dir) {
    Lane& lane = lanes_.emplace_back();
    lane.dir = dir;
    lane.host = std::make_unique<fsmodel::HostTarget>(dir);
    lane.gen = std::make_unique<fsmodel::Generator>(seed_ * 100 + lanes_.size());
    lane.listing = lane.host->List();
  }

  std::string root_;
  uint64_t seed_;
  std::mt19937_64 rng_;
  std::deque<Lane> lanes_;
  std::vector<SnapCopy> snaps_;
};

// The live volumes of a plan, opened by name, each with a target on its handle. On fibers.
struct Handles {
  std::deque<VolHandle> lanes;
  std::deque<fsmodel::HandleTarget> laneTargets;
  std::vector<ZARNUUID> uuids;

  void Close() {
    laneTargets.clear();
    for (VolHandle& h : lanes) {
      h.Close();
    }
    lanes.clear();
    uuids.clear();
  }
};

TSK_ReturnStatus OpenVolume(VolLib* lib, const std::string& name, uint64_t snapId, VolHandle* h,
                            ZARNUUID* uuid) {
  TSK_ReturnStatus status = KOLMVolume::FindVolume(lib->GetServer(), name, uuid);
  if (status != TSK_OK) {
    return status;
  }
  KOLMVolLocator locator;
  locator.volUUID = *uuid;
  locator.snapId = static_cast<int64_t>(snapId);
  return lib->Open(&locator, h);
}

class HandleCrashTest : public ReopenFixture<FSTest> {
 protected:
  // The fixture volume is the store's management volume.
  HandleCrashTest() { useMgmtVolume_ = true; }

  void SetUp() override {
    oldUmask_ = umask(0);  // the references' modes are the ones asked for, as the volumes'
    if (crashchild::IsChild(kChildEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    KOLMVolumeConfig config;
    config.name = LaneName(0);
    ZARNUUID made;
    uint64_t inode = 0;
    ASSERT_EQ(Fiber([&] { return KOLMVolume::CreateVolume(server(), config, &made, &inode); }),
              TSK_OK);
    storeDir_ = dir_.path();
    storeUUID_ = uuid_;
    Shutdown();  // written back; nothing of the store stays open here
  }

  void TearDown() override {
    if (started_) {
      CloseStore();
    }
    FSTest::TearDown();
    umask(oldUmask_);
  }

  // The store opened again, with its registry.
  TSK_ReturnStatus Open(KOLMObjStoreBackend::FileBE* be = nullptr) {
    ReopenOptions options;
    options.be = be;
    TSK_ReturnStatus status = OpenExisting(storeDir_, storeUUID_, options);
    if (status != TSK_OK) {
      return status;
    }
    volume_ = server()->GetMgmtVolUUID();
    lib_ = server()->GetVolLib();
    ResumeCollector();
    return lib_ != nullptr ? TSK_OK : TSK_FAILURE;
  }

  // A reopened store resumes its background tasks (the garbage collector, the
  // unmapper, pending snapshot deletions), so that the load and the checks after a
  // crash run with them beside them.
  void ResumeCollector() {
    EXPECT_EQ(Fiber([&] { return server()->StartAsyncTasks(); }), TSK_OK);
  }

  TSK_ReturnStatus CloseStore() {
    OnFiber([&] { (void)server()->StopAsyncTasks(false); });
    lib_ = nullptr;
    return CloseExisting();
  }

  // Opens the plan's volumes by name. On a fiber.
  TSK_ReturnStatus OpenLanes(const Plan& plan, Handles* hs) {
    for (size_t l = 0; l < plan.Lanes().size(); l++) {
      ZARNUUID uuid;
      VolHandle& h = hs->lanes.emplace_back();
      const TSK_ReturnStatus st = OpenVolume(lib_, LaneName(l), 0, &h, &uuid);
      if (st != TSK_OK) {
        Log("handle crash test: opening %s: %s\n", LaneName(l).c_str(),
            TSK_ReturnStatusToString(st));
        return st;
      }
      hs->uuids.push_back(uuid);
      hs->laneTargets.emplace_back(&h);
    }
    return TSK_OK;
  }

  // Carries one step out on KOLM through the handles; an operation's result. On a fiber.
  fsmodel::Result RunStep(const Plan& plan, const Step& s, Handles* hs) {
    fsmodel::Result r;
    TSK_ReturnStatus st = TSK_OK;
    switch (s.kind) {
      case Step::kOp:
        return hs->laneTargets[s.lane].Apply(s.op);
      case Step::kSnapshot: {
        uint64_t id = 0;
        st = hs->lanes[s.lane].Snapshot(s.name, &id);
        break;
      }
      case Step::kClone: {
        const Plan::SnapCopy& c = plan.Snaps().at(s.snap);
        uint64_t snapId = 0;
        st = KOLMMgmtVol::GetSnapshotId(lib_->GetServer(), hs->uuids[c.lane], c.name.c_str(),
                                        &snapId);
        ZARNUUID made;
        if (st == TSK_OK) {
          st = lib_->Clone(hs->uuids[c.lane], snapId, s.name, &made);
        }
        if (st == TSK_OK) {
          KOLMVolLocator locator;
          locator.volUUID = made;
          VolHandle& h = hs->lanes.emplace_back();
          st = lib_->Open(&locator, &h);
          hs->uuids.push_back(made);
          hs->laneTargets.emplace_back(&h);
        }
        break;
      }
    }
    if (st != TSK_OK) {
      r.err = EIO;
      r.out = fsmodel::StatusWhy(st);
    }
    return r;
  }

  // What the load shares with whoever stops it.
  struct LoadState {
    std::atomic<uint64_t> acked{0};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> mismatches{0};
    std::atomic<uint64_t> bigSteps{0};  // snapshot and clone steps begun
    std::atomic<bool> started{false};   // replayed, the volumes open
    int acksFd = -1;                    // the acknowledged count is written here too
  };

  // The stream from step `applied` + 1 until `stop` (or, in a child, until it is killed),
  // each acknowledged step counted in `acked` and in `acksFd`. A result unlike the
  // reference's before `stop` is counted in `mismatches` and marked in the file. On a
  // fiber.
  void RunLoad(const std::string& hostDir, uint64_t applied, LoadState* load) {
    Plan plan(hostDir, kSeed);
    plan.Replay(applied);
    Handles hs;
    if (OpenLanes(plan, &hs) != TSK_OK) {
      load->mismatches++;
      hs.Close();
      return;
    }
    load->started = true;
    for (uint64_t n = applied + 1; !load->stop.load(); n++) {
      const Step s = plan.Next();
      if (s.kind != Step::kOp) {
        load->bigSteps++;
      }
      const fsmodel::Result got = RunStep(plan, s, &hs);
      const fsmodel::Result want = plan.Apply(s);
      const bool same = s.kind == Step::kOp ? want == got : got.err == 0 && want.out.empty();
      if (!same) {
        if (!load->stop.load()) {
          load->mismatches++;
          Log("handle crash test: step %lu %s: reference %s, KOLM %s\n",
              static_cast<unsigned long>(n), s.Text().c_str(), want.Text().c_str(),
              got.Text().c_str());
          if (load->acksFd >= 0) {
            const uint64_t marked = (n - 1) | kMismatchBit;
            EXPECT_EQ(pwrite(load->acksFd, &marked, sizeof marked, 0), 8);
          }
        }
        break;
      }
      load->acked = n;
      if (load->acksFd >= 0) {
        EXPECT_EQ(pwrite(load->acksFd, &n, sizeof n, 0), 8);
      }
    }
    hs.Close();
  }

  // After a restart: the store against the plan after `acked` steps and the one in
  // flight; *applied becomes the count the store holds (the one in flight included when
  // it is there, done again when it is there in part).
  void CheckAfterCrash(const std::string& hostDir, uint64_t acked, uint64_t* applied) {
    Plan plan(hostDir, kSeed);
    plan.Replay(acked);
    Handles hs;
    ASSERT_EQ(Fiber([&] { return OpenLanes(plan, &hs); }), TSK_OK)
        << "the acknowledged volumes, by name";
    const Step next = plan.Next();
    SCOPED_TRACE("after " + std::to_string(acked) +
                 " acknowledged steps, in flight: " + next.Text());
    *applied = acked;
    switch (next.kind) {
      case Step::kOp: {
        const fsmodel::Tree before = plan.LaneTree(next.lane);
        fsmodel::Tree got;
        OnFiber([&] { got = hs.laneTargets[next.lane].Dump(); });
        if (fsmodel::CompareTrees(before, got).empty()) {
          break;  // not done (or done without a trace): drawn again
        }
        plan.Apply(next);
        *applied = acked + 1;
        const fsmodel::Tree after = plan.LaneTree(next.lane);
        if (fsmodel::CompareTrees(after, got).empty()) {
          break;
        }
        if (fsmodel::DoneInPart(next.op, before, after, got)) {
          // The client does again what it was not told was done.
          fsmodel::Result r;
          OnFiber([&] { r = hs.laneTargets[next.lane].Apply(next.op); });
          EXPECT_EQ(r.err, 0) << "doing again " << next.Text() << ": " << r.Text();
          break;
        }
        ADD_FAILURE() << LaneName(next.lane) << " is neither before nor after the step:\n"
                      << DiffText(fsmodel::CompareTrees(before, got)) << "against after:\n"
                      << DiffText(fsmodel::CompareTrees(after, got));
        break;
      }
      case Step::kSnapshot: {
        // Whole or not at all: the record and the name together.
        uint64_t id = 0;
        const TSK_ReturnStatus named = Fiber([&] {
          return KOLMMgmtVol::GetSnapshotId(server(), hs.uuids[next.lane], next.name.c_str(), &id);
        });
        const std::set<uint64_t> records = SnapshotRecords(hs.uuids[next.lane]);
        const size_t known = plan.Lanes()[next.lane].snapshots;
        if (named == TSK_OK) {
          EXPECT_EQ(records.size(), known + 1) << "snapshot records";
          EXPECT_EQ(records.count(id), 1u) << "the record of snapshot " << id;
          plan.Apply(next);  // its tree is checked with the others below
          *applied = acked + 1;
        } else {
          EXPECT_EQ(named, TSK_NOT_FOUND);
          EXPECT_EQ(records.size(), known) << "snapshot records";
        }
        break;
      }
      case Step::kClone: {
        ZARNUUID uuid;
        const TSK_ReturnStatus found =
            Fiber([&] { return KOLMVolume::FindVolume(server(), next.name, &uuid); });
        if (found == TSK_OK) {
          plan.Apply(next);  // opened and checked with the others below
          *applied = acked + 1;
          VolHandle& h = hs.lanes.emplace_back();
          ASSERT_EQ(Fiber([&] { return OpenVolume(lib_, next.name, 0, &h, &uuid); }), TSK_OK);
          hs.uuids.push_back(uuid);
          hs.laneTargets.emplace_back(&h);
        } else {
          EXPECT_EQ(found, TSK_NOT_FOUND);
        }
        break;
      }
    }

    // Every volume equals its reference, every snapshot its copy.
    for (size_t l = 0; l < plan.Lanes().size(); l++) {
      ExpectTree(LaneName(l), plan.LaneTree(l), &hs.laneTargets[l]);
    }
    for (size_t l = 0; l < plan.Lanes().size(); l++) {
      EXPECT_EQ(SnapshotRecords(hs.uuids[l]).size(), plan.Lanes()[l].snapshots)
          << "snapshot records of " << LaneName(l);
    }
    for (const Plan::SnapCopy& c : plan.Snaps()) {
      uint64_t id = 0;
      EXPECT_EQ(Fiber([&] {
                  return KOLMMgmtVol::GetSnapshotId(server(), hs.uuids[c.lane], c.name.c_str(),
                                                    &id);
                }),
                TSK_OK)
          << "snapshot " << c.name << " of " << LaneName(c.lane);
      VolHandle h;
      KOLMVolLocator locator;
      locator.volUUID = hs.uuids[c.lane];
      locator.snapId = static_cast<int64_t>(id);
      const TSK_ReturnStatus opened = Fiber([&] { return lib_->Open(&locator, &h); });
      EXPECT_EQ(opened, TSK_OK);
      if (opened == TSK_OK) {
        fsmodel::HandleTarget target(&h);
        ExpectTree(LaneName(c.lane) + " snapshot " + c.name, Plan::DirTree(c.dir), &target);
      }
      OnFiber([&] { h.Close(); });
    }

    OnFiber([&] { hs.Close(); });
    Log("handle crash test: %lu steps acknowledged, %lu held, in flight %s; %zu volumes, %zu "
        "snapshots\n",
        static_cast<unsigned long>(acked), static_cast<unsigned long>(*applied),
        next.Text().c_str(), plan.Lanes().size(), plan.Snaps().size());
    // The consistency check of every tree, the handles closed.
    const std::vector<std::string> findings = CheckWholeStore();
    EXPECT_TRUE(findings.empty()) << "consistency check:\n" << DiffText(findings);
  }

  // The ids of the volume's snapshot records but the live one.
  std::set<uint64_t> SnapshotRecords(const ZARNUUID& vol) {
    std::set<uint64_t> ids;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMVolSnapTreeNS::SnapIterator it;
                TSK_ReturnStatus st = KOLMVolSnapTreeNS::VolSnapView(s).ScanSnapshots(vol, &it);
                while (st == TSK_OK && !it.AtEnd()) {
                  const KOLMVolSnapInterval& cur = it.Current();
                  if (cur.defined()) {
                    KOLMVolSnapTreeValSnapInfo info;
                    st = KOLMVolSnapTreeValSnapInfo::Decode(cur.value, &info);
                    if (st == TSK_OK && info.snapshotId != 0) {
                      ids.insert(info.snapshotId);
                    }
                  }
                  if (st == TSK_OK) {
                    st = it.AdvanceThroughUndefined();
                  }
                }
                return st;
              }),
              TSK_OK);
    return ids;
  }

  void ExpectTree(const std::string& what, const fsmodel::Tree& want,
                  fsmodel::HandleTarget* target) {
    fsmodel::Tree got;
    OnFiber([&] { got = target->Dump(); });
    std::vector<std::string> diffs = fsmodel::CompareTrees(want, got);
    for (const std::string& f : target->Findings()) {
      diffs.push_back(f);
    }
    EXPECT_TRUE(diffs.empty()) << what << ": trees differ (" << diffs.size() << " differences):\n"
                               << DiffText(diffs);
  }

  static std::string DiffText(const std::vector<std::string>& diffs) {
    std::string text;
    for (size_t i = 0; i < diffs.size() && i < 30; i++) {
      text += "  " + diffs[i] + "\n";
    }
    return text;
  }

  static void WriteCount(const std::string& path, uint64_t count) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &count, sizeof count, 0), 8);
    close(fd);
  }
  static uint64_t ReadCount(const std::string& path) {
    uint64_t count = 0;
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &count, sizeof count, 0), 8);
    close(fd);
    return count;
  }

  std::string storeDir_;
  ZARNUUID storeUUID_;
  VolLib* lib_ = nullptr;
  mode_t oldUmask_ = 0;
  TempDir scratch_;
};

// The child: the stream on the parent's store, from the steps applied before, until it is
// killed: `delayUs` after the load starts, or (`atBigStep`) that long after the next
// snapshot or clone step begins (a second and a half at the most).
TEST_F(HandleCrashTest, DISABLED_LoadChild) {
  std::string dir, hostDir, acksPath;
  ZARNUUID uuid;
  uint64_t applied = 0, delayUs = 0;
  int atBigStep = 0;
  crashchild::Fields(kChildEnv) >> dir >> uuid >> hostDir >> acksPath >> applied >> delayUs >>
      atBigStep;
  // Killed, the child never removes its fixture's directories: they go now, unused.
  rmdir(dir_.path().c_str());
  rmdir(scratch_.path().c_str());
  storeDir_ = dir;
  storeUUID_ = uuid;
  ASSERT_EQ(Open(), TSK_OK);
  LoadState load;
  load.acked = applied;
  load.acksFd = open(acksPath.c_str(), O_RDWR);
  ASSERT_GE(load.acksFd, 0);
  std::thread killer([&] {
    while (!load.started.load() && load.mismatches.load() == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (atBigStep != 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      while (load.bigSteps.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    kill(getpid(), SIGKILL);
  });
  OnFiber([&] { RunLoad(hostDir, applied, &load); });
  killer.join();  // never returns: the process is killed
}

TEST_F(HandleCrashTest, KillNineKeepsEveryAcknowledgedStepAndNoHalfOne) {
  constexpr unsigned kRounds = 6;
  const std::string acksPath = scratch_.File("acks");
  uint64_t applied = 0;
  std::mt19937 rng(std::random_device{}());
  for (unsigned r = 0; r < kRounds; r++) {
    // Every other round dies inside a snapshot or a clone.
    const int atBigStep = r % 2;
    const uint64_t delay = atBigStep != 0 ? rng() % 12000 : 100000 + rng() % 700000;
    SCOPED_TRACE("round " + std::to_string(r) + ", killed " + std::to_string(delay) + " us after " +
                 (atBigStep != 0 ? "a snapshot or clone began" : "the load began"));
    WriteCount(acksPath, applied);
    EXPECT_EQ(RunTestChild("HandleCrashTest.DISABLED_LoadChild",
                           crashchild::Env(kChildEnv, storeDir_, storeUUID_, scratch_.File("child"),
                                           acksPath, applied, delay, atBigStep),
                           scratch_.File("child-" + std::to_string(r) + ".log")),
              -1);  // killed, not exited
    uint64_t acked = ReadCount(acksPath);
    if ((acked & kMismatchBit) != 0) {
      acked &= ~kMismatchBit;
      ADD_FAILURE() << "results differed at step " << acked + 1 << " (the child's log names it)";
    }
    ASSERT_EQ(Open(), TSK_OK);
    CheckAfterCrash(scratch_.File("check"), acked, &applied);
    ASSERT_EQ(CloseStore(), TSK_OK);
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_GT(applied, 0u);
}

TEST_F(HandleCrashTest, APowerCutKeepsEveryAcknowledgedStepAndNoHalfOne) {
  constexpr unsigned kRounds = 4;
  uint64_t applied = 0;
  std::mt19937 rng(2727);
  for (unsigned r = 0; r < kRounds; r++) {
    // Every other cut strikes inside a snapshot or a clone.
    const bool atBigStep = r % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(r) + (atBigStep ? ", in a snapshot or clone" : ""));
    auto* be = new KOLMTestPowerLossBE();
    ASSERT_EQ(Open(be), TSK_OK);
    LoadState load;
    load.acked = applied;
    KOLMFiber* fiber = KOLMFiber_CreateOn(
        1, [&] { RunLoad(scratch_.File("load"), applied, &load); }, "handle-load");
    const uint64_t cutAfter = applied + 100 + rng() % 300;
    OnFiber([&] {
      EXPECT_TRUE(WaitUntil([&] {
        const bool due = atBigStep ? load.bigSteps.load() > 0 : load.acked.load() >= cutAfter;
        return due || load.mismatches.load() != 0;
      })) << load.acked.load()
          << " steps acknowledged";
      KOLMFiber_Usleep(rng() % (atBigStep ? 12000 : 3000));
      load.stop = true;
      be->Cut();
    });
    fiber->Join();
    EXPECT_EQ(load.mismatches.load(), 0u) << "results differed before the cut (see the log)";
    OnFiber([&] { server_->SoftCrashStop(); });  // fails: no power
    started_ = false;
    be->Restore();  // the server owns the back end: before it goes
    CloseStore();
    ASSERT_EQ(Open(), TSK_OK);
    CheckAfterCrash(scratch_.File("check"), load.acked.load(), &applied);
    ASSERT_EQ(CloseStore(), TSK_OK);
    if (HasFailure()) {
      return;
    }
  }
}

}  // namespace
