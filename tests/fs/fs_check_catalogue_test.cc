// The catalogue part of the store check: clean in both reference modes on a
// volume whose files were written, snapshotted, cloned and overwritten, with a
// second volume beside it; and each damage of a table found with its line.
#include "tests/fs/fs_check_catalogue.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "tests/fs/file_fixture.h"

namespace {

using Session = KOLMLogical::Session;

std::string Text(const std::vector<std::string>& findings) {
  std::string text;
  for (const std::string& f : findings) {
    text += "  " + f + "\n";
  }
  return text;
}

// A volume with files written, snapshotted (1), cloned, snapshotted again (2) and
// overwritten, and a second volume.
class CatalogueCheckTestBase : public FileTest {
 public:
  void SetUp() override {
    FileTest::SetUp();
    // A fatal failure inside the base SetUp only returns from that function, so without this test
    // the steps below would run on a half-built fixture.
    if (HasFatalFailure()) {
      return;
    }
    // The tests run the check themselves.
    checkCatalogue_ = false;
    a_ = NewFile("a");
    b_ = NewFile("b");
    // Pattern lengths are in bytes: 5 * kBlk covers file blocks 0 to 4, and 3 * kBlk + 100 below
    // reaches into a fourth block.
    ASSERT_EQ(Write(a_, 0, Pattern(5 * kBlk, 1)), TSK_OK);
    ASSERT_EQ(Write(b_, 0, Pattern(3 * kBlk + 100, 2)), TSK_OK);
    ASSERT_EQ(MakeSnapshot(1), TSK_OK);
    ASSERT_EQ(Write(a_, kBlk, Pattern(2 * kBlk, 3)), TSK_OK);
    clone_ = NewFile("a-clone");
    ASSERT_EQ(InSession([&](Session* s) {
                return KOLMCloneFile(server(), volume_, 0, s, a_, clone_);
              }),
              TSK_OK);
    ASSERT_EQ(MakeSnapshot(2), TSK_OK);
    // Has to stay after snapshot 2. The first block of b_ is then a new one that only the live
    // tree names, so its count is 1, while the block it replaced keeps 2, from snapshots 1 and 2.
    // The extra-reference damage relies on that 1.
    ASSERT_EQ(Write(b_, 0, Pattern(kBlk, 4)), TSK_OK);
    MakeVolume(other_, "other");
  }

  // The first extent of `obj` in the live snapshot.
  KOLMFileSysExt FirstExtent(uint64_t obj) {
    const std::vector<KOLMFileSysExt> exts = Extents(obj);
    // EXPECT rather than ASSERT, since ASSERT needs a void function. An empty file therefore
    // records a failure and yields a default extent instead of indexing an empty vector.
    EXPECT_FALSE(exts.empty());
    return exts.empty() ? KOLMFileSysExt{} : exts[0];
  }

  // Public, as the functions in kDamages reach these through a fixture pointer from outside the
  // class.
  uint64_t a_ = 0, b_ = 0, clone_ = 0;
  const ZARNUUID other_{{0x1111, 0x2222}};
  using FSTest::llog;
  using FSTest::server;
  using FSTest::dataStore;
  using FSTest::volume_;
};

class CatalogueCheckTest : public CatalogueCheckTestBase,
                           public ::testing::WithParamInterface<FileMode> {
 protected:
  // Set in the constructor because gtest runs it before SetUp, which already writes the files.
  CatalogueCheckTest() { mode_ = GetParam(); }
};

TEST_P(CatalogueCheckTest, CleanAfterWritesSnapshotsAndClones) {
  const std::vector<std::string> findings = CheckCatalogue();
  EXPECT_TRUE(findings.empty()) << Text(findings);
}

// Each damage, made in one session at the live snapshot, and a text its finding holds.
struct Damage {
  const char* what;
  bool lite;     // runs in the lite mode
  bool counted;  // runs outside it
  std::function<TSK_ReturnStatus(CatalogueCheckTestBase*, Session*)> apply;
  // Matched as a substring of the line Find builds, "what, actual=X, expected=Y". Several texts
  // span those separators, so rewording a finding or the separators in the check breaks the match.
  const char* finding;
};

// The test cases refer to entries by index, which also ends up in the test name, so inserting an
// entry renames those after it.
const Damage kDamages[] = {
    {"an object count one too many", true, true,
     [](CatalogueCheckTestBase* t, Session* s) {
       // The third argument is the change to the object count, the fourth the change to the block
       // count.
       return s->SnapCacheUpdateCounts(t->volume_, 0, 1, 0, false, nullptr);
     },
     "~0 numObjs, actual="},
    {"a block count two too few in a snapshot", true, true,
     [](CatalogueCheckTestBase* t, Session* s) {
       return s->SnapCacheUpdateCounts(t->volume_, 1, 0, -2, false, nullptr);
     },
     "~1 numBlks, actual="},
    {"an extra reference on a file block", false, true,
     [](CatalogueCheckTestBase* t, Session* s) {
       const KOLMFileSysExt e = t->FirstExtent(t->b_);
       // Raises the count to 2 while one extent names the block, giving "actual=2, expected=1 (".
       return s->RefAdjustRange(e.store, {e.blk, 1}, 1);
     },
     ", expected=1 ("},
    {"a block referenced by no extent", false, true,
     [](CatalogueCheckTestBase* t, Session* s) {
       // The block gets a count but no file record, so it turns up only in the check's last pass,
       // over counted blocks that no extent names.
       KOLMLogicalAllocNS::Extent e;
       TSK_ReturnStatus st = t->llog()->Alloc(s, t->dataStore(), 1, &e);
       return st == TSK_OK ? s->RefAdjustRange(t->dataStore(), e, 1) : st;
     },
     "expected=0 (no extent names it)"},
    {"a snapshot naming the live tree", true, true,
     [](CatalogueCheckTestBase* t, Session* s) {
       KOLMVolSnapTreeNS::VolSnapView view(s);
       KOLMVolSnapTreeValSnapInfo live;
       TSK_ReturnStatus st = view.LookupSnapshot(t->volume_, 0, &live);
       // Only the id changes, so the copy keeps the live tree's root address. Records are scanned
       // in key order, so snapshot 0 owns the root and snapshot 9 gets the finding.
       live.snapshotId = 9;
       return st == TSK_OK ? view.UpdateSnapshot(live, true) : st;
     },
     "expected=a root of its own"},
    {"a volume without its live snapshot", true, true,
     [](CatalogueCheckTestBase*, Session* s) {
       // Only the volume record is written. With no snapshot 0 beside it, the volume is missing
       // from the check's set of volumes with a live snapshot.
       KOLMVolSnapTreeValVolInfo vol;
       KOLMVolSnapTreeNS::VolSnapView::InitVolume(&vol, ZARNUUID{{7, 7}}, "bare", 0, "");
       return KOLMVolSnapTreeNS::VolSnapView(s).UpdateVolume(vol, true);
     },
     "live snapshot, actual=no record, expected=snapshot 0"},
    {"an object above the snapshot's next id", true, true,
     [](CatalogueCheckTestBase* t, Session* s) {
       TSK_ReturnStatus st =
           KOLM_InsertFSNode(t->server(), s, t->volume_, 1000000, 0, 0, 0644, 0, 0, KOLM_OBJ_FILE);
       // numObjs is compared with the stat records, so the count is raised along with the new
       // node.
       return st == TSK_OK ? s->SnapCacheUpdateCounts(t->volume_, 0, 1, 0, false, nullptr) : st;
     },
     "object 1000000, actual=at or above nextObjId"},
    {"a second extent on a file's block without the shared bit", true, false,
     [](CatalogueCheckTestBase* t, Session* s) {
       KOLMFileSysTreeVal v;
       TSK_ReturnStatus st = s->FSLookup(KOLMFileSysTreeKey::Make(t->b_, KEY_FILE, 0), &v);
       KOLMFileSysTreeValExtent x;
       if (st == TSK_OK) {
         st = KOLMFileSysTreeValExtent::Decode(v.bytes, sizeof v.bytes, &x);
       }
       if (st != TSK_OK) {
         return st;
       }
       // The copy keeps the block address of b_'s first extent, cut to one block with the shared
       // bit clear. At file block 40 it lies past the five blocks of a_, so it replaces no record
       // there. Two extents of the live tree now name the block, hence "2 extents" in the finding.
       x.nblks = 1;
       x.shared = false;
       x.Encode(v.bytes);
       st = s->FSInsertRange(KOLMFileSysTreeKey::Make(t->a_, KEY_FILE, 40), v);
       // Adds the one new block to numBlks, to match the longer extent list.
       return st == TSK_OK ? s->SnapCacheUpdateCounts(t->volume_, 0, 0, 1, false, nullptr) : st;
     },
     "shared bit, actual=clear with 2 extents"},
};

struct DamageCase {
  FileMode mode;
  size_t damage;
};

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> out;
  for (bool lite : {false, true}) {
    for (size_t i = 0; i < std::size(kDamages); i++) {
      // Entries 0 to 6 run in the counted mode; 0, 1 and 4 to 7 run in the lite mode, which makes
      // 13 cases.
      if (lite ? kDamages[i].lite : kDamages[i].counted) {
        out.push_back({{lite, false}, i});
      }
    }
  }
  return out;
}

class CatalogueDamageTest : public CatalogueCheckTestBase,
                            public ::testing::WithParamInterface<DamageCase> {
 protected:
  CatalogueDamageTest() { mode_ = GetParam().mode; }
};

TEST_P(CatalogueDamageTest, IsFound) {
  const Damage& d = kDamages[GetParam().damage];
  checkStore_ = false;  // damaged on purpose
  // The store must be clean first, or a finding already there could pass for the damage.
  ASSERT_TRUE(CheckCatalogue().empty()) << "not clean before the damage";
  ASSERT_EQ(InSession([&](Session* s) { return d.apply(this, s); }), TSK_OK);
  const std::vector<std::string> findings = CheckCatalogue();
  bool found = false;
  for (const std::string& f : findings) {
    // Other findings may come with the wanted one, as a single damage can upset several tables, so
    // one match is enough.
    found = found || f.find(d.finding) != std::string::npos;
  }
  EXPECT_TRUE(found) << "no finding with \"" << d.finding << "\" among:\n" << Text(findings);
  EXPECT_FALSE(CheckWholeStore().empty()) << "the consistency check misses it";
}

// The first member selects the lite reference mode.
constexpr FileMode kCheckModes[] = {{false, false}, {true, false}};
INSTANTIATE_TEST_SUITE_P(Modes, CatalogueCheckTest, ::testing::ValuesIn(kCheckModes),
                         FileModeName);
INSTANTIATE_TEST_SUITE_P(Damages, CatalogueDamageTest, ::testing::ValuesIn(DamageCases()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           // Gives names such as Counted2 or Lite7, unique because an index occurs
                           // once per mode.
                           return std::string(info.param.mode.lite ? "Lite" : "Counted") +
                                  std::to_string(info.param.damage);
                         });

}  // namespace
