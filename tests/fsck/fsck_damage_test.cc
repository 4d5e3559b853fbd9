// The whole check on a populated store, one damage at a time, in both
// reference modes: a check-only run gives exactly the damage's findings and
// TSK_FAILURE; a repair run fixes a snapshot's block count (and then the
// next check is clean) and changes nothing else (the next check gives the
// same findings); every file keeps its bytes, name and attributes. Then a
// repair whose second commit fails keeps the first.
#include "tests/fsck/fsck_damage.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/xattr.h"
#include "kolm/fsck/fsck.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/storage/chunk_header.h"

namespace {

using fsckdamage::DamageBase;
using fsckdamage::EditBlock;
using Session = KOLMLogical::Session;
using fsckdamage::ErrorLines;
using fsckdamage::Join;

// One run's returned status with everything it printed, kept together so a test can compare the
// findings, the status and the closing line separately.
struct FsckRun {
  TSK_ReturnStatus status = TSK_OK;
  std::string out;
  std::vector<std::string> Errors() const { return ErrorLines(out); }
  // True only if the closing line names the same status that the run returned. A run that stopped
  // before its close, or closed with another status, gives false.
  bool Closed() const {
    return out.find("FSCK completed with status: " +
                    std::string(TSK_ReturnStatusToString(status))) != std::string::npos;
  }
};

// Shared by the damage table and the repair tests. A case's functions take a pointer to this
// class, and because they are written inside its member function Cases() they can use its
// protected helpers and n_.
class FsckDamageTest : public DamageBase {
 public:
  // One damage of the table: how it is planted and what a check finds.
  struct Case {
    std::string name;
    // Uses ASSERT macros, which return from this function alone, so the caller has to look at
    // HasFatalFailure() before it goes on.
    std::function<void(FsckDamageTest*)> plant;
    // Called after plant, since it reads what plant left in n_ or tree_. The lines are compared as
    // a vector, so they must be in the order in which the check prints them.
    std::function<std::vector<std::string>(FsckDamageTest*)> findings;
    bool repaired = false;     // a repair run fixes it
    // In the lite mode the damage is still planted, but the test then expects no findings and
    // TSK_OK.
    bool countedOnly = false;  // damage only the counted mode sees
    // Not planted in the lite mode, where the count is the block's only
    // owner record and a count dropped to 0 frees the block.
    bool notLite = false;
  };
  // Static because the suite needs the number of cases and their names while it is being
  // registered, before any fixture or server exists.
  static const std::vector<Case>& Cases();

 protected:
  void SetUp() override {
    DamageBase::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this test the
    // next line could use a server that was not set up.
    if (HasFatalFailure()) {
      return;
    }
    server()->SetCurrentVolume(volume_, 0);
  }

  // A run over every volume.
  FsckRun Fsck(bool needsFix) {
    // The volume and snapshot parameters keep their defaults, which is what makes the run cover
    // the whole store. The output stream lives in this frame and is read once the fiber's work is
    // over.
    FsckRun run;
    std::ostringstream out;
    KOLMFsckNS::Params params;
    params.server = server();
    params.needsFix = needsFix;
    params.out = &out;
    OnFiber([&] { run.status = KOLMFsck(&params); });
    run.out = out.str();
    return run;
  }

  // Each file and directory Populate made, by path: its type, mode, size,
  // bytes and attribute values.
  std::map<std::string, std::string> Dump() {
    static const std::vector<std::tuple<std::string, bool>> kPaths = {
        {"empty", false},  {"one", false},        {"multi", false},      {"edge", false},
        {"large", false},  {"prealloc", false},   {"sparse", false},     {"d", true},
        {"d/f", false},    {"d/one-link", false}, {"multi-link", false}, {"f-clone", false},
        {"victim", false}, {"sym", false},        {"dev", false}};
    std::map<std::string, std::string> dump;
    for (const auto& [path, isDir] : kPaths) {
      // A path has at most one slash, and its first part is taken to be the directory dir_: "d/f"
      // is looked up as "f" in dir_, "large" as itself in the root. A deeper path would need a
      // real walk.
      const size_t slash = path.find('/');
      const uint64_t dir = slash == std::string::npos ? KOLM_ROOT_OBJ_ID : dir_;
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      const uint64_t id = Lookup(dir, name);
      std::ostringstream os;
      // An id of 0 is kept as an entry of its own, so a name that vanished shows up as a
      // difference between two dumps and no stat is tried on it.
      os << "id " << id;
      if (id != 0) {
        // Link, block and subdirectory counts are left out on purpose. Cases such as Nlink damage
        // them and repair leaves them damaged, so with them in the dump the comparison at the end
        // of the test would fail.
        const KOLMFileSysTreeValStat st = StatOf(id);
        os << " type " << static_cast<unsigned>(st.type) << " mode " << st.mode << " size "
           << st.size;
        // Only regular files have their bytes read; the directory, the link and the device are
        // compared by id, type, mode and size. A hash keeps a failed comparison readable, and both
        // dumps come from one process, so equal bytes give equal hashes.
        if (st.type == KOLM_OBJ_FILE) {
          os << " bytes " << std::hash<std::string>{}(ReadAll(id));
        }
      }
      dump[path] = os.str();
    }
    for (const auto& [owner, name] : {std::tuple{one_, "user.small"}, std::tuple{one_, "user.big"},
                                      std::tuple{dir_, "user.dir"}}) {
      std::string value;
      const TSK_ReturnStatus st =
          InSession([&](Session* s) { return KOLM_XattrGet(server(), s, owner, name, &value); });
      // The status is part of the entry, so an attribute that can no longer be read changes the
      // dump. The colon keeps these keys apart from the paths, none of which has one.
      dump[std::to_string(owner) + ":" + name] =
          std::to_string(st) + " " + std::to_string(std::hash<std::string>{}(value));
    }
    return dump;
  }

  // For type 0, offset is a bit of the bitmap block and value its new state, 0 or 1. For type 1,
  // offset is an entry of the summary block and value its new free count.
  TSK_ReturnStatus Inject(uint32_t type, uint32_t blockIdx, uint64_t offset, uint64_t value) {
    KOLMFsckNS::ErrorInjectParams p;
    p.server = server();
    p.type = type;
    p.blockIdx = blockIdx;
    p.blockOffset = offset;
    p.value = value;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = ErrorInjectMetaData(&p); });
    return status;
  }

  // Reads the `width` bytes at `offset` of block `blk` of `chunk` and
  // writes them back plus `delta`; the value that was there.
  uint64_t Bump(KOLMChunk* chunk, uint64_t blk, size_t offset, size_t width, int64_t delta) {
    uint64_t old = 0;
    OnFiber([&] {
      // EditBlock returns the bytes it replaces, so writing 0 first is how the old value is
      // learned; the field holds 0 until the second edit. A negative delta works by unsigned
      // wraparound: 10 with a delta of -1 becomes 9.
      old = EditBlock(server(), chunk, blk, offset, width, 0);
      EditBlock(server(), chunk, blk, offset, width, old + static_cast<uint64_t>(delta));
    });
    return old;
  }
  void Set(KOLMChunk* chunk, uint64_t blk, size_t offset, size_t width, uint64_t value) {
    OnFiber([&] { EditBlock(server(), chunk, blk, offset, width, value); });
  }

  // The free count of the first bitmap summary entry.
  uint64_t SummaryFree() {
    KOLMChunk* sums = dataStore()->GetConcatChunk(KOLMConcatChunkType_BitmapSum);
    // A delta of 0 makes this a read: the field ends with the value it had.
    const uint64_t free = Bump(sums, 0, 48, 4, 0);
    return free;
  }

  std::string RootText() const { return KOLMUUIDToString(server()->GetUUID()); }
  std::string LiveSnap() const { return "snap(" + KOLMUUIDToString(volume_) + ":0)"; }

  // What a planting noted for its findings.
  uint64_t n_ = 0;
  // The expected lines of a tree damage, in printing order: the optional earlier finding, then the
  // damage's own.
  std::vector<std::string> tree_;
};

class FsckDamageTableTest : public FsckDamageTest,
                            public ::testing::WithParamInterface<std::tuple<size_t, bool>> {
 protected:
  // Set in the constructor so that the mode is already chosen when SetUp runs. The table runs each
  // case once with lite true and once with it false.
  FsckDamageTableTest() { mode_ = {std::get<1>(GetParam()), false}; }
};

const std::vector<FsckDamageTest::Case>& FsckDamageTest::Cases() {
  using T = FsckDamageTest;
  // Built once on the first call and kept for the whole process, so the indexes used as test
  // parameters and the references handed out stay valid.
  static const std::vector<Case> cases = [] {
    std::vector<Case> c = {
        {"BitmapBit0Cleared",
         [](T* t) {
           // Read before the injection. Changing a bitmap bit leaves the summary as it was, so
           // this is the "actual" count of the finding.
           t->n_ = t->SummaryFree();
           ASSERT_EQ(t->Inject(0, 0, 0, 0), TSK_OK);
         },
         [](T* t) {
           // The expected count is taken from the damaged bitmap, where one more bit is clear.
           // With 65000 in the summary the finding says actual=65000, expected=65001.
           std::vector<std::string> f = {
               "ERROR: bitmap(0:0) does not match with alloc state of data blk #0, actual=0, "
               "expected=1",
               "ERROR: numFreeBlks of bitmapSum(0:0) does not match with bitmap blk #0, actual=" +
                   std::to_string(t->n_) + ", expected=" + std::to_string(t->n_ + 1)};
           // Only the counted mode has per-block reference counts to hold against the bitmap,
           // hence one finding more than in the lite mode.
           if (!t->mode_.lite) {
             f.push_back(
                 "ERROR: bitmap(0:0) is inconsistent with refCount(1) of data block #0, actual=0, "
                 "expected=1");
           }
           return f;
         }},
        {"LeakedBit",
         [](T* t) {
           t->n_ = t->SummaryFree();
           ASSERT_EQ(t->Inject(0, 0, 60000, 1), TSK_OK);
         },
         [](T* t) {
           // The reverse of a cleared bit: block 60000 is in use by nothing, so its set bit makes
           // the bitmap show one free block fewer than the summary, and the expected count is n_ -
           // 1.
           std::vector<std::string> f = {
               "ERROR: bitmap(0:60000) does not match with alloc state of data blk #60000, "
               "actual=1, expected=0",
               "ERROR: numFreeBlks of bitmapSum(0:0) does not match with bitmap blk #0, actual=" +
                   std::to_string(t->n_) + ", expected=" + std::to_string(t->n_ - 1)};
           if (!t->mode_.lite) {
             f.push_back(
                 "ERROR: bitmap(0:60000) is inconsistent with refCount(0) of data block #60000, "
                 "actual=1, expected=0");
           }
           return f;
         }},
        {"Summary00At0",
         [](T* t) {
           // Has to come before the injection, which overwrites this very field; afterwards the
           // true count could not be read back.
           t->n_ = t->SummaryFree();
           ASSERT_EQ(t->Inject(1, 0, 0, 0), TSK_OK);
         },
         [](T* t) {
           return std::vector<std::string>{
               "ERROR: numFreeBlks of bitmapSum(0:0) does not match with bitmap blk #0, actual=0, "
               "expected=" +
               std::to_string(t->n_)};
         }},
        {"Summary00At65023",
         [](T* t) {
           // The injected count must differ from the true one. A bitmap block covers 8128 * 8 =
           // 65024 blocks, so 65023 means one block in use, and the populated store uses more.
           t->n_ = t->SummaryFree();
           ASSERT_EQ(t->Inject(1, 0, 0, 65023), TSK_OK);
         },
         [](T* t) {
           return std::vector<std::string>{
               "ERROR: numFreeBlks of bitmapSum(0:0) does not match with bitmap blk #0, "
               "actual=65023, expected=" +
               std::to_string(t->n_)};
         }},
        {"SummaryNumEntries",
         [](T* t) {
           t->Set(t->dataStore()->GetConcatChunk(KOLMConcatChunkType_BitmapSum), 0, 40, 4, 5000);
         },
         [](T*) {
           return std::vector<std::string>{
               "ERROR: sumBlk->numEntries not equal to expectedEntries, actual=5000, expected=1"};
         }},
        {"BitmapNumBytes",
         [](T* t) {
           // Larger than the 8128 bytes that the check expects, so the case also shows that a
           // wrong size ends in this one finding and in no others.
           t->Set(t->dataStore()->GetConcatChunk(KOLMConcatChunkType_Bitmap), 0, 56, 4, 60000);
         },
         [](T*) {
           return std::vector<std::string>{
               "ERROR: bmpBlk->numBytes not equal to maxBytePerBmp_, actual=60000, expected=8128"};
         }},
        {"HeaderFreeCount",
         [](T* t) {
           // This free count is kept in the header of the server's root store, while the payload
           // size of the next case is in the data store's own header. Bump returns the old value,
           // which is the expected one.
           t->n_ = t->Bump(t->server()->GetRootChunkStore()->GetRootRawChunk(), 1, 424, 8, 1);
         },
         [](T* t) {
           const std::string type = t->server()->param_.oneGcs ? "ONE_GCS" : "ROOT_MCS";
           return std::vector<std::string>{"ERROR: ChunkHeader.freeDataBlkCount in " + type + "(" +
                                           t->RootText() +
                                           ") is corrupted, actual=" + std::to_string(t->n_ + 1) +
                                           ", expected=" + std::to_string(t->n_)};
         }},
        {"DataPayloadSize",
         [](T* t) { t->n_ = t->Bump(t->dataStore()->GetRootRawChunk(), 1, 224 + 8 * 5, 8, 4096); },
         [](T* t) {
           return std::vector<std::string>{"ERROR: DataPayload chunk size is corrupted, actual=" +
                                           std::to_string(t->n_ + 4096) +
                                           ", expected=" + std::to_string(t->n_)};
         }},
        {"NumObjs",
         [](T* t) {
           // The lookup and the change share one session, so the count noted is the one being
           // raised. The arguments 1 and 0 add one object and no blocks, which keeps numBlks out
           // of the findings.
           ASSERT_EQ(t->InSession([&](Session* s) {
             KOLMVolSnapTreeValSnapInfo info;
             TSK_ReturnStatus st =
                 KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(t->volume_, 0, &info);
             t->n_ = static_cast<uint64_t>(info.numObjs);
             return st == TSK_OK ? s->SnapCacheUpdateCounts(t->volume_, 0, 1, 0, false, nullptr)
                                 : st;
           }),
                     TSK_OK);
         },
         [](T* t) {
           return std::vector<std::string>{
               "ERROR: " + t->LiveSnap() + ".numObjs is corrupted, actual=" +
               std::to_string(t->n_ + 1) + ", expected=" + std::to_string(t->n_)};
         }},
        {"Nlink",
         [](T* t) {
           t->n_ = t->StatOf(t->one_).nlink;
           ASSERT_EQ(
               t->SetStatField(t->one_, KOLMFileSysTreeValStat::kNlinkOffset, uint64_t{t->n_ + 1}),
               TSK_OK);
         },
         [](T* t) {
           return std::vector<std::string>{
               "ERROR: stat(" + std::to_string(t->one_) + ").nlink is corrupted, actual=" +
               std::to_string(t->n_ + 1) + ", expected=" + std::to_string(t->n_)};
         }},
        {"Subdirs",
         [](T* t) {
           // For a directory the subdirectory count is read through the stat's dev member, the
           // value that kSubdirsOffset writes.
           t->n_ = t->StatOf(KOLM_ROOT_OBJ_ID).dev;
           // A stored 0 means that the count was not kept, and then n_ could not serve as the
           // expected value in the finding.
           ASSERT_GT(t->n_, 0u);
           ASSERT_EQ(t->SetStatField(KOLM_ROOT_OBJ_ID, KOLMFileSysTreeValStat::kSubdirsOffset,
                                     uint64_t{t->n_ + 1}),
                     TSK_OK);
         },
         [](T* t) {
           return std::vector<std::string>{
               "ERROR: stat(" + std::to_string(KOLM_ROOT_OBJ_ID) +
               ").subdirs is corrupted, actual=" + std::to_string(t->n_ + 1) +
               ", expected=" + std::to_string(t->n_)};
         }},
        // A directory made before the count was kept holds 0: no finding.
        {"SubdirsNotKept",
         [](T* t) {
           // The root does have a subdirectory, so 0 is not its true count. With no findings
           // wanted, the check and the repair run must both return TSK_OK.
           ASSERT_EQ(t->SetStatField(KOLM_ROOT_OBJ_ID, KOLMFileSysTreeValStat::kSubdirsOffset,
                                     uint64_t{0}),
                     TSK_OK);
         },
         [](T*) { return std::vector<std::string>{}; }},
        {"RefCountOneMore",
         [](T* t) {
           t->n_ = t->Extents(t->one_).at(0).blk;
           ASSERT_EQ(t->InSession([&](Session* s) {
             return s->RefAdjustRange(t->dataStore(), {t->n_, 1}, 1);
           }),
                     TSK_OK);
         },
         [](T* t) {
           return std::vector<std::string>{
               "ERROR: refCount of data block #" + std::to_string(t->n_) +
               " does not match with references of file extents, actual=2, expected=1"};
         },
         false, true},
        {"RefCountOneLess",
         [](T* t) {
           t->n_ = t->Extents(t->inner_).at(0).blk;
           // Lowers the count from 6 to 5, so the block stays allocated, its file still reads the
           // same bytes and only the count disagrees.
           ASSERT_EQ(t->InSession([&](Session* s) {
             return s->RefAdjustRange(t->dataStore(), {t->n_, 1}, -1);
           }),
                     TSK_OK);
         },
         [](T* t) {
           // "d/f"'s first block: snapshots 1 and 2, the live tree, the
           // cloned volume, and "f-clone" in snapshot 2 and the live tree.
           return std::vector<std::string>{
               "ERROR: refCount of data block #" + std::to_string(t->n_) +
               " does not match with references of file extents, actual=5, expected=6"};
         },
         false, true, true},
    };
    // The tree damage planted through a session.
    for (const DamageBase::Damage& d : DamageBase::TreeDamages()) {
      Case tc;
      tc.name = d.name;
      // Holds d by reference and is called long after this loop, so TreeDamages() must return a
      // list that lives as long as the cases do.
      tc.plant = [&d](T* t) {
        ASSERT_EQ(t->InSession([&](Session* s) { return d.apply(t, s); }), TSK_OK);
        // The expected lines are made here, once the session has ended, because they describe the
        // store as the damage left it. The findings function below only hands them back.
        t->tree_.clear();
        if (d.before != nullptr) {
          t->tree_.push_back(d.before(t));
        }
        t->tree_.push_back(d.finding(t));
      };
      tc.findings = [](T* t) { return t->tree_; };
      // A starts-with test: rfind from position 0 can match only there. A tree damage whose name
      // begins with "NumBlks" is expected to be repaired, so the name chosen for a new one decides
      // which half of the test it gets.
      tc.repaired = tc.name.rfind("NumBlks", 0) == 0;
      c.push_back(std::move(tc));
    }
    return c;
  }();
  return cases;
}

TEST_P(FsckDamageTableTest, ExactlyItsFindingsAndRepairKeepsEveryFile) {
  const Case& c = Cases().at(std::get<0>(GetParam()));
  if (c.notLite && mode_.lite) {
    GTEST_SKIP() << "a counted-mode damage";
  }
  // Proves that whatever the next run finds comes from the planted damage and not from the way the
  // store was populated.
  const FsckRun clean = Fsck(false);
  ASSERT_EQ(clean.status, TSK_OK) << "not clean before the damage:\n" << clean.out;
  const std::map<std::string, std::string> before = Dump();

  c.plant(this);
  // A failed ASSERT in plant has returned from plant alone; going on would compare findings for
  // damage that is not there.
  if (HasFatalFailure()) {
    return;
  }
  const std::vector<std::string> want =
      c.countedOnly && mode_.lite ? std::vector<std::string>{} : c.findings(this);
  const TSK_ReturnStatus wantStatus = want.empty() ? TSK_OK : TSK_FAILURE;
  const FsckRun found = Fsck(false);
  EXPECT_EQ(found.status, wantStatus) << found.out;
  EXPECT_TRUE(found.Closed()) << found.out;
  EXPECT_EQ(found.Errors(), want) << Join(found.Errors());

  // The repair and the check after it both run before either is judged, so a failure shows the
  // results of both.
  const FsckRun repair = Fsck(true);
  const FsckRun after = Fsck(false);
  if (c.repaired) {
    // A repairing run reports what is left after its repairs, so a damage that it fixed gives
    // TSK_OK and no findings at all.
    EXPECT_EQ(repair.status, TSK_OK) << repair.out;
    EXPECT_TRUE(repair.Errors().empty()) << Join(repair.Errors());
    EXPECT_EQ(after.status, TSK_OK) << after.out;
    EXPECT_TRUE(after.Errors().empty()) << Join(after.Errors());
  } else {
    EXPECT_EQ(repair.status, wantStatus) << repair.out;
    EXPECT_EQ(repair.Errors(), want) << Join(repair.Errors());
    EXPECT_EQ(after.status, wantStatus) << after.out;
    EXPECT_EQ(after.Errors(), want) << Join(after.Errors());
  }
  EXPECT_EQ(Dump(), before);
}

// Pairs every case index with both modes and names the tests after them, such as "NlinkLite" and
// "NlinkCounted". Case names must therefore be unique and hold only characters that gtest accepts
// in a test name.
INSTANTIATE_TEST_SUITE_P(Cases, FsckDamageTableTest,
                         ::testing::Combine(::testing::Range(size_t{0},
                                                             FsckDamageTest::Cases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
                           return FsckDamageTest::Cases().at(std::get<0>(info.param)).name +
                                  (std::get<1>(info.param) ? "Lite" : "Counted");
                         });

// Block counts wrong in three snapshots of two volumes, next to a damage
// repair leaves alone: each count is repaired and committed on its own, the
// run's status and findings are the last check's (the other damage alone),
// and a repair whose commit fails keeps the repairs before it, the next
// check reporting the rest.
class FsckRepairTest : public FsckDamageTest {
 protected:
  // Adds `delta` to the block count of `volume`'s snapshot `snapId`.
  void Miscount(const ZARNUUID& volume, uint64_t snapId, int64_t delta) {
    // The session is opened for the volume whose record it changes, as the clone is miscounted
    // too. The object count gets 0, so numBlks is the one field that goes wrong.
    ASSERT_EQ(InVolumeSession(volume,
                              [&](Session* s) {
                                return s->SnapCacheUpdateCounts(volume, snapId, 0, delta, false,
                                                                nullptr);
                              }),
              TSK_OK);
  }
  void PlantAll() {
    // Three separate records, with counts both too high and too low: snapshot 1 and the live
    // snapshot of one volume, and the live snapshot of its clone.
    Miscount(volume_, 1, 3);
    Miscount(volume_, 0, -2);
    Miscount(cloneVolume_, 0, 1);
    // The true count has to be noted before the next statement raises it; StatFinding() builds its
    // text from it and so is of use only after PlantAll().
    n_ = StatOf(inner_).blocks;
    ASSERT_EQ(SetStatField(inner_, KOLMFileSysTreeValStat::kBlocksOffset, uint64_t{n_ + 1}),
              TSK_OK);
  }
  std::string StatFinding() const {
    return "ERROR: stat(" + std::to_string(inner_) +
           ").blocks is corrupted, actual=" + std::to_string(n_ + 1) +
           ", expected=" + std::to_string(n_);
  }
  static size_t NumBlksFindings(const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const std::string& l : lines) {
      n += l.find(").numBlks is corrupted, actual=") != std::string::npos ? 1 : 0;
    }
    return n;
  }
};

TEST_F(FsckRepairTest, EachCountIsRepairedAloneBesideDamageLeftAsItWas) {
  ASSERT_EQ(Fsck(false).status, TSK_OK);
  const std::map<std::string, std::string> before = Dump();
  PlantAll();
  const FsckRun found = Fsck(false);
  EXPECT_EQ(found.status, TSK_FAILURE);
  EXPECT_EQ(NumBlksFindings(found.Errors()), 3u) << Join(found.Errors());
  // Three block counts and the one stat damage, with nothing else set off by them.
  EXPECT_EQ(found.Errors().size(), 4u) << Join(found.Errors());

  const FsckRun repair = Fsck(true);
  // Still a failure although all three counts were repaired, because the stat damage remains and
  // decides the status.
  EXPECT_EQ(repair.status, TSK_FAILURE) << repair.out;
  EXPECT_TRUE(repair.Closed()) << repair.out;
  EXPECT_EQ(repair.Errors(), std::vector<std::string>{StatFinding()}) << Join(repair.Errors());
  const FsckRun after = Fsck(false);
  EXPECT_EQ(after.Errors(), std::vector<std::string>{StatFinding()}) << Join(after.Errors());
  EXPECT_EQ(Dump(), before);
}

TEST_F(FsckRepairTest, AFailedRepairCommitKeepsTheRepairsBeforeIt) {
  ASSERT_EQ(Fsck(false).status, TSK_OK);
  PlantAll();
  // The log's group commit fails once, after the run's flush and the first
  // repair's commit went through.
  KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
  // The last argument lets two group commits pass: the run's flush and the first repair's commit
  // succeed and the third commit fails. Armed without it, the first commit would fail and nothing
  // would be repaired.
  ASSERT_EQ(fi->Arm(LLOG_GROUP_AGGREGATION, FAULT_INJECTION_TRANSIENT, TSK_NO_MEMORY, 2), TSK_OK);
  fi->SetEnabled(true);
  const FsckRun repair = Fsck(true);
  // The injector belongs to the whole process, so it is cleared at once, ahead of the restart and
  // the later runs, which commit to the log as well.
  fi->ClearAll();
  fi->SetEnabled(false);
  // The commit's own error comes back in place of TSK_FAILURE, and the run ends without its
  // closing line.
  EXPECT_EQ(repair.status, TSK_NO_MEMORY) << repair.out;
  EXPECT_FALSE(repair.Closed()) << repair.out;
  // The log refuses work after a failed group until a restart; the
  // committed repair is there after it.
  Restart(true);
  server()->SetCurrentVolume(volume_, 0);
  const FsckRun after = Fsck(false);
  EXPECT_EQ(after.status, TSK_FAILURE);
  // Of the three miscounts one was repaired and committed before the failure, which leaves two.
  EXPECT_EQ(NumBlksFindings(after.Errors()), 2u) << Join(after.Errors());
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(after.Errors().empty());
  EXPECT_EQ(after.Errors().back(), StatFinding());
  // A second repair finishes the work.
  EXPECT_EQ(Fsck(true).Errors(), std::vector<std::string>{StatFinding()});
}

}  // namespace
