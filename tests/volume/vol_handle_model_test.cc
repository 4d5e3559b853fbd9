// Differential test of the volume handle: random namespace operations carried
// out through VolHandle members on a volume and on a scratch directory of the
// machine's own file system give the same results and leave the same trees
// (the namespace mappings of the file-system model test hold here too). At
// random points a snapshot of a volume is taken and its reference directory
// copied: each snapshot, read through a handle opened on it, equals that copy
// when taken and still at the end. Snapshots are cloned into new volumes that
// take random operations of their own, against a copy of the snapshot's
// reference: each clone ends equal to its own reference and unlike both its
// snapshot and the volume it came from, which its operations never reach.
// Every tree passes the store check. The fixture's volume serves as the
// management volume; the operations run on volumes made through the
// catalogue; halfway the server restarts, and every tree is there again. All
// the while a reader fiber reads the snapshots taken so far through handles
// of its own, and finds each as it was taken. Half
// the seeds run on a case-insensitive volume, whose snapshots and clones are so
// too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/fs/fs_model.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"
#include "tests/volume/fs_model_handle.h"

namespace {

constexpr int kSteps = 3000;
constexpr int kDumpEvery = 500;
// The first volume and its clones.
constexpr size_t kMaxVolumes = 3;
// Per volume; a volume may hold 32 snapshot names.
constexpr unsigned kMaxSnapshots = 8;
// The snapshot reader reads one snapshot per this many steps.
constexpr int kReadEvery = 8;

bool HasLongName(const fsmodel::Op& op) {
  for (const std::string* p : {&op.path, &op.path2}) {
    if (op.kind == fsmodel::OpKind::kSymlink && p == &op.path2) {
      continue;
    }
    for (const std::string& c : fsmodel::Components(*p)) {
      if (c.size() > 255) {
        return true;
      }
    }
  }
  return false;
}

// A name over 255 bytes meeting another fault: only that both fail is compared.
bool Equivalent(const fsmodel::Op& op, const fsmodel::Result& want, const fsmodel::Result& got) {
  if (HasLongName(op)) {
    return (want.err == 0) == (got.err == 0);
  }
  return want == got;
}

std::string DiffText(const std::vector<std::string>& diffs) {
  std::string text;
  for (size_t i = 0; i < diffs.size() && i < 40; i++) {
    text += "  " + diffs[i] + "\n";
  }
  return text;
}

// Bytes [offset, offset + length) of a reference file, cut short at its end.
fsmodel::Result HostRange(const std::string& root, const std::string& path, uint64_t offset,
                          uint64_t length) {
  fsmodel::Result r;
  const int fd = open((root + "/" + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  r.out.assign(length, '\0');
  const ssize_t n = pread(fd, r.out.data(), length, static_cast<off_t>(offset));
  r.err = n < 0 ? errno : 0;
  r.out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(fd);
  return r;
}

// A volume under test: its live handle, its reference directory and the generator
// drawing from that.
struct Vol {
  std::string name;
  ZARNUUID uuid;
  VolHandle h;
  std::string dir;
  std::unique_ptr<fsmodel::HostTarget> host;
  std::unique_ptr<fsmodel::Generator> gen;
  std::unique_ptr<fsmodel::HandleTarget> target;
  fsmodel::Listing listing;
  size_t source = SIZE_MAX;  // a clone: the index of the snapshot it copies
  unsigned snapshots = 0;
  unsigned changes = 0;  // operations that succeeded
};

// A snapshot: a handle on it and the copy of its volume's reference taken with it.
struct Snap {
  size_t vol = 0;
  ZARNUUID volume;
  uint64_t id = 0;
  std::string dir;
  fsmodel::Tree want;
  VolHandle h;
  std::unique_ptr<fsmodel::HandleTarget> target;
};

// A seed, and whether the first volume (and so every clone) compares names
// case-insensitively; the drawn names are all lower case.
struct ModelParam {
  uint64_t seed;
  bool caseInsensitive;

  friend void PrintTo(const ModelParam& p, std::ostream* os) {
    *os << "seed " << p.seed << (p.caseInsensitive ? ", case-insensitive" : "");
  }
};

class VolHandleModelTest : public VolRegistryTest,
                           public ::testing::WithParamInterface<ModelParam> {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    oldUmask_ = umask(0);  // the references' modes are the ones asked for, as the volume's
    umaskSet_ = true;
  }

  void TearDown() override {
    StopReader();
    VolRegistryTest::TearDown();
    if (umaskSet_) {
      umask(oldUmask_);
    }
  }
  void CloseHandles() override {
    for (Snap& s : snaps_) {
      s.h.Close();
    }
    for (Vol& v : vols_) {
      v.h.Close();
    }
  }

  // A volume of the test on `uuid`, its reference in `dir`, opened live.
  void AddVolume(const ZARNUUID& uuid, const std::string& name, const std::string& dir,
                 uint64_t seed, size_t source) {
    Vol& v = vols_.emplace_back();
    v.name = name;
    v.uuid = uuid;
    v.dir = dir;
    v.source = source;
    v.host = std::make_unique<fsmodel::HostTarget>(dir);
    ASSERT_TRUE(v.host->ok()) << dir;
    v.gen = std::make_unique<fsmodel::Generator>(seed);
    v.listing = v.host->List();
    ASSERT_EQ(Open(uuid, 0, &v.h), TSK_OK) << name;
    v.target = std::make_unique<fsmodel::HandleTarget>(&v.h);
  }

  std::string History() const {
    std::ostringstream os;
    os << "seed " << GetParam().seed << (GetParam().caseInsensitive ? ", case-insensitive" : "")
       << ", the last steps:\n";
    for (size_t i = log_.size() > 300 ? log_.size() - 300 : 0; i < log_.size(); i++) {
      os << "  " << log_[i] << "\n";
    }
    return os.str();
  }

  // Whether the tree read through `target` equals `want`; a failure names `what`.
  bool ExpectTree(const std::string& what, const fsmodel::Tree& want, fsmodel::HandleTarget* target,
                  fsmodel::Tree* gotOut = nullptr) {
    fsmodel::Tree got;
    OnFiber([&] { got = target->Dump(); });
    std::vector<std::string> diffs = fsmodel::CompareTrees(want, got);
    for (const std::string& f : target->Findings()) {
      diffs.push_back(f);
    }
    if (gotOut != nullptr) {
      *gotOut = got;
    }
    if (diffs.empty()) {
      return true;
    }
    ADD_FAILURE() << what << ": trees differ (" << diffs.size() << " differences):\n"
                  << DiffText(diffs) << History();
    return false;
  }

  // One operation on volume `vi`, through its handle and on its reference.
  bool ApplyOp(size_t vi, int step) {
    Vol& v = vols_[vi];
    const fsmodel::Op op = v.gen->Next(v.listing);
    const fsmodel::Result want = v.host->Apply(op);
    fsmodel::Result got;
    OnFiber([&] { got = v.target->Apply(op); });
    log_.push_back(std::to_string(step) + " " + v.name + ": " + op.Text() + " => " + want.Text());
    if (!Equivalent(op, want, got)) {
      ADD_FAILURE() << "step " << step << " on " << v.name << ": " << op.Text() << ": machine "
                    << want.Text() << ", handle " << got.Text() << "\n"
                    << History();
      return false;
    }
    if (want.err == 0) {
      v.listing = v.host->List();
      v.changes++;
    }
    return true;
  }

  // A snapshot of volume `vi` and a copy of its reference; the snapshot read through a
  // handle on it equals the copy.
  bool Snapshot(size_t vi, int step) {
    Vol& v = vols_[vi];
    const std::string name = "s" + std::to_string(v.snapshots);
    uint64_t id = 0;
    const TSK_ReturnStatus st = Fiber([&] { return v.h.Snapshot(name, &id); });
    log_.push_back(std::to_string(step) + " " + v.name + ": snapshot " + name + " => " +
                   TSK_ReturnStatusToString(st) + " id " + std::to_string(id));
    EXPECT_EQ(st, TSK_OK) << History();
    if (st != TSK_OK) {
      return false;
    }
    v.snapshots++;
    Snap& s = snaps_.emplace_back();
    s.vol = vi;
    s.volume = v.uuid;
    s.id = id;
    s.dir = scratch_.File("snap" + std::to_string(snaps_.size()));
    const std::string copied = fsmodel::CopyHostTree(v.dir, s.dir);
    EXPECT_EQ(copied, "");
    fsmodel::HostTarget copy(s.dir);
    s.want = copy.Dump();
    // The copy is the reference as it stands.
    const std::vector<std::string> diffs = fsmodel::CompareTrees(v.host->Dump(), s.want);
    EXPECT_TRUE(diffs.empty()) << "the reference's copy differs:\n" << DiffText(diffs);
    EXPECT_EQ(Open(v.uuid, id, &s.h), TSK_OK);
    if (!copied.empty() || !diffs.empty() || !s.h.IsOpen()) {
      return false;
    }
    EXPECT_EQ(s.h.IsVolumeCaseInsensitive(), GetParam().caseInsensitive);
    s.target = std::make_unique<fsmodel::HandleTarget>(&s.h);
    if (!ExpectTree(v.name + " snapshot " + std::to_string(id) + " when taken", s.want,
                    s.target.get())) {
      return false;
    }
    Publish(&s);
    return !HasFatalFailure();
  }

  // A clone of snapshot `si` as a new volume with a copy of the snapshot's reference; the
  // clone equals it.
  bool Clone(size_t si, int step) {
    const Snap& s = snaps_[si];
    const std::string name = "clone" + std::to_string(vols_.size());
    ZARNUUID uuid;
    const TSK_ReturnStatus st =
        Fiber([&] { return lib_->Clone(vols_[s.vol].uuid, s.id, name, &uuid); });
    log_.push_back(std::to_string(step) + " " + name + ": clone of " + vols_[s.vol].name +
                   " snapshot " + std::to_string(s.id) + " => " + TSK_ReturnStatusToString(st));
    EXPECT_EQ(st, TSK_OK) << History();
    if (st != TSK_OK) {
      return false;
    }
    const std::string dir = scratch_.File("vol" + std::to_string(vols_.size()));
    const std::string copied = fsmodel::CopyHostTree(s.dir, dir);
    EXPECT_EQ(copied, "");
    if (!copied.empty()) {
      return false;
    }
    AddVolume(uuid, name, dir, GetParam().seed * 1000 + vols_.size(), si);
    if (HasFatalFailure()) {
      return false;
    }
    EXPECT_EQ(vols_.back().h.IsVolumeCaseInsensitive(), GetParam().caseInsensitive);
    return ExpectTree(name + " when made", s.want, vols_.back().target.get());
  }

  // ---- the snapshot reader ----
  // A fiber beside the operations reading the snapshots taken so far, each through a
  // handle of its own, again and again: a snapshot's tree never changes.

  void StartReader() {
    readerStop_ = false;
    const uint64_t seed = GetParam().seed * 31 + readerStarts_++;
    reader_ = KOLMFiber_CreateOn(
        static_cast<int>(1 + seed % (KOLMFiber_GetIOManagers() - 1)),
        [this, seed] { ReadSnapshots(seed); }, "snap-reader");
  }
  void StopReader() {
    if (reader_ != nullptr) {
      readerStop_ = true;
      reader_->Join();
      reader_ = nullptr;
    }
  }
  // Hands the snapshot to the reader; it stays as it is from now on.
  void Publish(const Snap* s) {
    const size_t n = numPublished_.load();
    ASSERT_LT(n, published_.size());
    published_[n] = s;
    numPublished_.store(n + 1, std::memory_order_release);
  }

  void ReadSnapshots(uint64_t seed) {
    std::mt19937_64 rng(seed);
    struct Reading {
      VolHandle h;
      std::unique_ptr<fsmodel::HandleTarget> target;
    };
    std::map<size_t, Reading> open;
    while (!readerStop_.load()) {
      const size_t n = numPublished_.load(std::memory_order_acquire);
      if (n == 0) {
        KOLMFiber_Usleep(1000);
        continue;
      }
      const size_t i = rng() % n;
      const Snap* s = published_[i];
      Reading& r = open[i];
      if (!r.h.IsOpen()) {
        KOLMVolLocator locator;
        locator.volUUID = s->volume;
        locator.snapId = static_cast<int64_t>(s->id);
        const TSK_ReturnStatus st = lib_->Open(&locator, &r.h);
        if (st != TSK_OK) {
          ADD_FAILURE() << "the reader's open of snapshot " << s->id << ": "
                        << TSK_ReturnStatusToString(st);
          readerFailed_ = true;
          break;
        }
        r.target = std::make_unique<fsmodel::HandleTarget>(&r.h);
      }
      const fsmodel::Tree got = r.target->Dump();
      std::vector<std::string> diffs = fsmodel::CompareTrees(s->want, got);
      for (const std::string& f : r.target->Findings()) {
        diffs.push_back(f);
      }
      if (!diffs.empty()) {
        ADD_FAILURE() << "snapshot " << s->id << " read beside the operations: trees differ ("
                      << diffs.size() << " differences):\n"
                      << DiffText(diffs);
        readerFailed_ = true;
        break;
      }
      readerDumps_++;
      // The next read once the operations have moved on.
      const int from = stepsDone_.load();
      while (!readerStop_.load() && stepsDone_.load() < from + kReadEvery) {
        KOLMFiber_Usleep(200);
      }
    }
    for (auto& [i, r] : open) {
      r.h.Close();
    }
  }

  // A clean restart of the server with every handle closed first and opened again after;
  // every tree is as before.
  bool RestartAndReopen(int step) {
    StopReader();
    OnFiber([&] {
      for (Snap& s : snaps_) {
        s.h.Close();
      }
      for (Vol& v : vols_) {
        v.h.Close();
      }
    });
    EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
    lib_ = nullptr;
    Restart();
    if (HasFatalFailure()) {
      return false;
    }
    lib_ = server()->GetVolLib();
    log_.push_back(std::to_string(step) + " restart");
    const std::string when = " after the restart";
    for (Vol& v : vols_) {
      EXPECT_EQ(Open(v.uuid, 0, &v.h), TSK_OK) << v.name;
      EXPECT_EQ(v.h.IsOpen() && v.h.IsVolumeCaseInsensitive(), GetParam().caseInsensitive);
      if (!v.h.IsOpen() || !ExpectTree(v.name + when, v.host->Dump(), v.target.get())) {
        return false;
      }
    }
    for (Snap& s : snaps_) {
      const std::string what = vols_[s.vol].name + " snapshot " + std::to_string(s.id) + when;
      EXPECT_EQ(Open(vols_[s.vol].uuid, s.id, &s.h), TSK_OK) << what;
      if (!s.h.IsOpen() || !ExpectTree(what, s.want, s.target.get())) {
        return false;
      }
    }
    StartReader();
    return true;
  }

  // Random ranges of the files of `root`'s reference read through `target` give its bytes.
  bool ExpectRanges(const std::string& what, const std::string& root, fsmodel::HandleTarget* target,
                    std::mt19937_64& rng) {
    fsmodel::HostTarget host(root);
    std::vector<std::string> files;
    for (const auto& [path, type] : host.List()) {
      if (type == 'f') {
        files.push_back(path);
      }
    }
    for (int i = 0; i < 12 && !files.empty(); i++) {
      const std::string& path = files[rng() % files.size()];
      struct stat st;
      if (stat((root + "/" + path).c_str(), &st) != 0) {
        ADD_FAILURE() << root << "/" << path;
        return false;
      }
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      const uint64_t offset = rng() % (size + 8192);
      const uint64_t length = 1 + rng() % (rng() % 2 == 0 ? 600 : 3 * 4096 + 100);
      const fsmodel::Result want = HostRange(root, path, offset, length);
      fsmodel::Result got;
      OnFiber([&] { got = target->ReadRange(path, offset, length); });
      if (!(want == got)) {
        ADD_FAILURE() << what << ": reading " << length << " bytes at " << offset << " of '" << path
                      << "' (" << size << " bytes): machine " << want.Text() << ", handle "
                      << got.Text() << "\n"
                      << History();
        return false;
      }
    }
    return true;
  }

  // The consistency check of every live tree and snapshot of the test's volumes.
  void ExpectCleanTrees() {
    const std::vector<std::string> findings = CheckWholeStore();
    EXPECT_TRUE(findings.empty()) << "consistency check:\n" << DiffText(findings);
  }

  bool umaskSet_ = false;
  mode_t oldUmask_ = 0;
  TempDir scratch_;
  // Stable addresses: targets point at the handles.
  std::deque<Vol> vols_;
  std::deque<Snap> snaps_;
  std::vector<std::string> log_;
  // The reader's: snapshots below the count are set and stay.
  std::array<const Snap*, 64> published_{};
  std::atomic<size_t> numPublished_{0};
  KOLMFiber* reader_ = nullptr;
  unsigned readerStarts_ = 0;
  std::atomic<bool> readerStop_{false};
  std::atomic<bool> readerFailed_{false};
  std::atomic<uint64_t> readerDumps_{0};
  std::atomic<int> stepsDone_{0};
};

TEST_P(VolHandleModelTest, SnapshotsKeepTheirTreesAndClonesGoTheirOwnWay) {
  const uint64_t seed = GetParam().seed;
  KOLMVolumeConfig config;
  config.name = "model";
  ZARNUUID first;
  ASSERT_EQ(Fiber([&] { return lib_->Create(config, &first); }), TSK_OK);
  const std::string firstDir = scratch_.File("vol0");
  ASSERT_EQ(mkdir(firstDir.c_str(), 0777), 0);  // as the volume's root
  AddVolume(first, "v0", firstDir, seed, SIZE_MAX);
  ASSERT_FALSE(HasFatalFailure());
  if (GetParam().caseInsensitive) {
    VolHandle& h = vols_[0].h;
    ASSERT_EQ(
        Fiber([&] { return h.XattrSet(KOLM_ROOT_OBJ_ID, kolmCaseInsensitiveVolumeAttr, "1"); }),
        TSK_OK);
    ASSERT_TRUE(h.IsVolumeCaseInsensitive());
  }

  StartReader();
  std::mt19937_64 rng(seed * 7919 + 17);
  for (int step = 0; step < kSteps && !readerFailed_.load(); step++) {
    stepsDone_ = step;
    const uint64_t r = rng() % 1000;
    // A clone by the middle at the latest, so that clones get operations of their own.
    const bool cloneDue = step == kSteps / 2 && vols_.size() == 1;
    if ((r < 12 || cloneDue) && vols_.size() < kMaxVolumes && !snaps_.empty()) {
      if (!Clone(rng() % snaps_.size(), step)) {
        return;
      }
      continue;
    }
    if ((r >= 12 && r < 17) || (cloneDue && snaps_.empty())) {
      const size_t vi = rng() % vols_.size();
      if (vols_[vi].snapshots < kMaxSnapshots) {
        if (!Snapshot(vi, step)) {
          return;
        }
        continue;
      }
    }
    // Halfway, a restart: the snapshots taken later continue the volumes' ids.
    if (step == kSteps / 2 && !RestartAndReopen(step)) {
      return;
    }
    // Half the operations on the first volume, the rest on its clones.
    const size_t vi = vols_.size() == 1 || rng() % 2 == 0 ? 0 : 1 + rng() % (vols_.size() - 1);
    if (!ApplyOp(vi, step)) {
      return;
    }
    if ((step + 1) % kDumpEvery == 0) {
      const std::string when = " after step " + std::to_string(step);
      for (Vol& v : vols_) {
        if (!ExpectTree(v.name + when, v.host->Dump(), v.target.get()) ||
            !ExpectRanges(v.name + when, v.dir, v.target.get(), rng)) {
          return;
        }
      }
      // One snapshot, whole and in ranges, while the volumes go on.
      if (!snaps_.empty()) {
        Snap& s = snaps_[rng() % snaps_.size()];
        const std::string what = vols_[s.vol].name + " snapshot " + std::to_string(s.id) + when;
        if (!ExpectTree(what, s.want, s.target.get()) ||
            !ExpectRanges(what, s.dir, s.target.get(), rng)) {
          return;
        }
      }
    }
  }
  StopReader();
  ASSERT_FALSE(readerFailed_.load());
  EXPECT_GT(readerDumps_.load(), 0u);
  ASSERT_GT(snaps_.size(), 0u);
  ASSERT_GT(vols_.size(), 1u);

  // Every volume equals its reference, every snapshot the copy taken with it.
  std::vector<fsmodel::Tree> live(vols_.size());
  for (size_t i = 0; i < vols_.size(); i++) {
    ExpectTree(vols_[i].name + " at the end", vols_[i].host->Dump(), vols_[i].target.get(),
               &live[i]);
  }
  for (Snap& s : snaps_) {
    fsmodel::HostTarget copy(s.dir);
    EXPECT_TRUE(fsmodel::CompareTrees(s.want, copy.Dump()).empty());
    ExpectTree(vols_[s.vol].name + " snapshot " + std::to_string(s.id) + " at the end", s.want,
               s.target.get());
  }
  // Each clone went its own way: unlike its snapshot and the volume that snapshot is of.
  for (size_t i = 1; i < vols_.size(); i++) {
    const Vol& c = vols_[i];
    const Snap& s = snaps_[c.source];
    SCOPED_TRACE(c.name + ", a clone of " + vols_[s.vol].name + " snapshot " +
                 std::to_string(s.id));
    EXPECT_GT(c.changes, 0u);
    EXPECT_FALSE(fsmodel::CompareTrees(s.want, live[i]).empty()) << "equals its snapshot";
    EXPECT_FALSE(fsmodel::CompareTrees(live[s.vol], live[i]).empty())
        << "equals the volume it came from";
  }
  ExpectCleanTrees();
}

INSTANTIATE_TEST_SUITE_P(Seeds, VolHandleModelTest,
                         ::testing::Values(ModelParam{1, false}, ModelParam{2, false},
                                           ModelParam{3, true}, ModelParam{4, true}),
                         [](const ::testing::TestParamInfo<ModelParam>& info) {
                           return "Seed" + std::to_string(info.param.seed) +
                                  (info.param.caseInsensitive ? "CaseInsensitive" : "");
                         });

}  // namespace
