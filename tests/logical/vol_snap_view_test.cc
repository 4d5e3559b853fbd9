// The volume and snapshot view of one session over a shared cache and the
// metadata store's catalogue tree of a formatted store: records written in
// the session are seen by it alone until they are committed, deleting a
// volume never reaches the next UUID's records, snapshot scans stay inside
// their volume, and two creators of one volume do not both succeed.
#include "kolm/logical/vol_snap_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_ranges.h"
#include "kolm/runtime/fiber.h"
#include "tests/fsck/format_fixture.h"

namespace {

using KOLMLogical::Session;
using KOLMVolSnapTreeNS::SnapIterator;
using KOLMVolSnapTreeNS::SnapshotKey;
using KOLMVolSnapTreeNS::VolSnapView;
using KOLMVolSnapTreeNS::VolumeIterator;
using KOLMVolSnapTreeNS::VolumeKey;

ZARNUUID Uuid(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}

// U and the UUID after it in key order (the second word carries into the first).
const ZARNUUID kU = Uuid(0x51, ~uint64_t{0});
const ZARNUUID kNext = Uuid(0x52, 0);

class VolSnapViewTest : public FormatTest {
 protected:
  void SetUp() override {
    FormatTest::SetUp();
    Start(SmallParam());
    ASSERT_EQ(Format(), TSK_OK);
    OnFiber([&] { ASSERT_EQ(server_->FindMetaChunkStore(&mcs_), TSK_OK); });
    ASSERT_NE(mcs_->Tree<KOLMVolSnapTree>(), nullptr);
    shared_.SetPhysicalLog(server_->GetPhysicalLog());
  }
  void TearDown() override {
    OnFiber([&] { shared_.Clear(); });
    FormatTest::TearDown();
  }

  template <typename F>
  TSK_ReturnStatus Run(F fn) {
    TSK_ReturnStatus s = TSK_OK;
    OnFiber([&] { s = fn(); });
    return s;
  }
  VolSnapView View(Session* s) { return VolSnapView(s, &shared_, mcs_); }

  // What a commit of catalogue records does to the shared cache: every
  // private interval replaces the shared one (no counter deltas here).
  void Publish(Session* s) {
    OnFiber([&] {
      for (const auto& [key, entry] : s->cache.volSnap.map()) {
        ASSERT_EQ(shared_.InsertInterval(key, entry.interval, entry.tree), TSK_OK);
      }
      s->cache.volSnap.Clear();
      s->ReleaseVolumeCreations();
    });
  }
  // A volume with snapshot records `snaps`, written in a session of its own
  // and committed into the shared cache, or straight into the tree.
  void MakeVolume(const ZARNUUID& vol, const std::vector<uint64_t>& snaps, bool inTree = false) {
    if (inTree) {
      KOLMVolSnapTreeValVolInfo vi;
      VolSnapView::InitVolume(&vi, vol, "v", 0, "");
      KOLMVolSnapTreeVal rec;
      ASSERT_EQ(vi.Encode(&rec), TSK_OK);
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                  TSK_ReturnStatus st =
                      mcs_->Tree<KOLMVolSnapTree>()->InsertRange(txn, VolumeKey(vol), rec);
                  for (uint64_t s : snaps) {
                    KOLMVolSnapTreeValSnapInfo si;
                    VolSnapView::InitSnapshot(&si, vol, s, 100 + s);
                    KOLMVolSnapTreeVal r;
                    if (st == TSK_OK) st = si.Encode(&r);
                    if (st == TSK_OK) {
                      st = mcs_->Tree<KOLMVolSnapTree>()->InsertRange(txn, SnapshotKey(vol, s), r);
                    }
                  }
                  return st;
                }),
                TSK_OK);
      return;
    }
    Session s;
    VolSnapView v = View(&s);
    ASSERT_EQ(Run([&] {
                KOLMVolSnapTreeValVolInfo vi;
                VolSnapView::InitVolume(&vi, vol, "v", 0, "");
                TSK_ReturnStatus st = v.UpdateVolume(vi, true);
                for (uint64_t id : snaps) {
                  KOLMVolSnapTreeValSnapInfo si;
                  VolSnapView::InitSnapshot(&si, vol, id, 100 + id);
                  if (st == TSK_OK) st = v.UpdateSnapshot(si, true);
                }
                return st;
              }),
              TSK_OK);
    Publish(&s);
  }
  std::vector<uint64_t> Snapshots(Session* s, const ZARNUUID& vol) {
    std::vector<uint64_t> ids;
    OnFiber([&] {
      SnapIterator it;
      ASSERT_EQ(View(s).ScanSnapshots(vol, &it), TSK_OK);
      while (!it.AtEnd()) {
        ASSERT_TRUE(it.Current().start.snapshot());
        ASSERT_EQ(it.Current().start.uuid(), vol);
        ids.push_back(it.Current().start.snapId());
        ASSERT_EQ(it.AdvanceThroughUndefined(), TSK_OK);
      }
    });
    return ids;
  }
  std::vector<ZARNUUID> Volumes(Session* s) {
    std::vector<ZARNUUID> vols;
    OnFiber([&] {
      std::unique_ptr<VolumeIterator> it = KOLMVolSnapTreeNS::MakeUnique<VolumeIterator>();
      ASSERT_EQ(View(s).ScanVolumes(it.get()), TSK_OK);
      while (!it->AtEnd()) {
        if (!it->Current().start.snapshot()) {
          vols.push_back(it->Current().start.uuid());
        }
        ASSERT_EQ(it->Advance(), TSK_OK);
      }
    });
    return vols;
  }

  KOLMChunkStore* mcs_ = nullptr;
  KOLMVolSnapExtentCache::ConcurrentCache shared_;
};

TEST_F(VolSnapViewTest, NewRecordsAndTheirDefaults) {
  Session s;
  VolSnapView v = View(&s);
  KOLMVolSnapTreeValVolInfo vi;
  VolSnapView::InitVolume(&vi, kU, std::string(100, 'n'), 3, "cfg");
  EXPECT_EQ(vi.nextSnapId, 1u);
  EXPECT_EQ(vi.quota, 0u);
  EXPECT_EQ(vi.name.size(), 63u);  // cut to its field
  KOLMVolSnapTreeValSnapInfo si;
  VolSnapView::InitSnapshot(&si, kU, 0, 4242);
  OnFiber([&] {
    bool exists = true;
    EXPECT_EQ(v.VolumeExists(kU, &exists), TSK_OK);
    EXPECT_FALSE(exists);
    EXPECT_EQ(v.UpdateSnapshot(si, true), TSK_NOT_FOUND);  // no volume yet
    EXPECT_EQ(v.UpdateVolume(vi, true), TSK_OK);
    EXPECT_EQ(v.UpdateVolume(vi, true), TSK_EXISTS);
    EXPECT_EQ(v.UpdateSnapshot(si, true), TSK_OK);
    EXPECT_EQ(v.UpdateSnapshot(si, true), TSK_EXISTS);
    EXPECT_EQ(v.VolumeExists(kU, &exists), TSK_OK);
    EXPECT_TRUE(exists);
  });
  Publish(&s);

  Session t;
  KOLMVolSnapTreeValSnapInfo got;
  ASSERT_EQ(Run([&] { return View(&t).LookupSnapshot(kU, 0, &got); }), TSK_OK);
  EXPECT_EQ(got.nextObjId, 5u);
  EXPECT_EQ(got.name, "liveSubvol");
  EXPECT_EQ(got.state, 0u);
  EXPECT_EQ(got.numBlks, 0);
  EXPECT_EQ(got.numObjs, 0);
  EXPECT_EQ(got.sharedBlks, 0u);
  EXPECT_EQ(got.fsTreeAddr, 4242u);
  KOLMVolSnapTreeValVolInfo gv;
  ASSERT_EQ(Run([&] { return View(&t).LookupVolume(kU, &gv); }), TSK_OK);
  EXPECT_EQ(gv.name, std::string(63, 'n'));
  EXPECT_EQ(gv.backendConfig, "cfg");
  EXPECT_EQ(Run([&] { return View(&t).LookupSnapshot(kU, 1, &got); }), TSK_NOT_FOUND);
}

// With U+1 in the shared cache or in the tree, deleting U (after deleting its
// last snapshot in the same session) leaves U+1's records as they were.
TEST_F(VolSnapViewTest, DeleteVolumeLeavesTheNextVolume) {
  for (bool nextInTree : {false, true}) {
    SCOPED_TRACE(nextInTree);
    const ZARNUUID u = nextInTree ? Uuid(0x71, ~uint64_t{0}) : kU;
    const ZARNUUID next = nextInTree ? Uuid(0x72, 0) : kNext;
    MakeVolume(u, {0});
    MakeVolume(next, {0, 2}, nextInTree);

    Session s;
    VolSnapView v = View(&s);
    OnFiber([&] {
      EXPECT_EQ(v.DeleteVolume(u), TSK_NOT_EMPTY);
      bool empty = true;
      EXPECT_EQ(v.IsVolumeEmpty(u, &empty), TSK_OK);
      EXPECT_FALSE(empty);
      EXPECT_EQ(v.DeleteSnapshot(u, 0), TSK_OK);
      EXPECT_EQ(v.IsVolumeEmpty(u, &empty), TSK_OK);
      EXPECT_TRUE(empty);
      EXPECT_EQ(v.DeleteVolume(u), TSK_OK);
      EXPECT_EQ(v.DeleteVolume(u), TSK_NOT_FOUND);
      EXPECT_EQ(v.DeleteSnapshot(u, 0), TSK_NOT_FOUND);
      EXPECT_EQ(v.LookupVolume(next, nullptr), TSK_OK);
    });
    // The deletion ends before the next UUID's volume record.
    bool sawRange = false;
    for (const auto& [key, entry] : s.cache.volSnap.map()) {
      if (entry.interval.state == KOLMVolSnapInterval::UNMAPPED && key.treeKey == VolumeKey(u)) {
        EXPECT_TRUE(entry.interval.end < VolumeKey(next));
        sawRange = true;
      }
    }
    EXPECT_TRUE(sawRange);
    Publish(&s);

    Session t;
    OnFiber([&] {
      bool exists = true;
      EXPECT_EQ(View(&t).VolumeExists(u, &exists), TSK_OK);
      EXPECT_FALSE(exists);
      EXPECT_EQ(View(&t).VolumeExists(next, &exists), TSK_OK);
      EXPECT_TRUE(exists);
      KOLMVolSnapTreeValSnapInfo si;
      EXPECT_EQ(View(&t).LookupSnapshot(next, 2, &si), TSK_OK);
      EXPECT_EQ(si.fsTreeAddr, 102u);
    });
    EXPECT_EQ(Snapshots(&t, next), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(Snapshots(&t, u), std::vector<uint64_t>{});
  }
}

TEST_F(VolSnapViewTest, ScansStayInsideTheirVolume) {
  MakeVolume(kU, {0, 3, 7});
  MakeVolume(kNext, {0}, true);
  MakeVolume(Uuid(0x50, 9), {1});
  Session s;
  EXPECT_EQ(Snapshots(&s, kU), (std::vector<uint64_t>{0, 3, 7}));
  EXPECT_EQ(Snapshots(&s, kNext), (std::vector<uint64_t>{0}));
  // The session's own changes show in its scans only.
  OnFiber([&] { ASSERT_EQ(View(&s).DeleteSnapshot(kU, 3), TSK_OK); });
  EXPECT_EQ(Snapshots(&s, kU), (std::vector<uint64_t>{0, 7}));
  Session other;
  EXPECT_EQ(Snapshots(&other, kU), (std::vector<uint64_t>{0, 3, 7}));

  std::vector<ZARNUUID> vols = Volumes(&s);
  const std::vector<ZARNUUID> want = {Uuid(0x50, 9), kU, kNext};
  std::vector<ZARNUUID> ours;
  for (const ZARNUUID& u : vols) {
    if (u == want[0] || u == want[1] || u == want[2]) ours.push_back(u);
  }
  EXPECT_EQ(ours, want);

  OnFiber([&] {
    SnapIterator it;
    const ZARNUUID ones = Uuid(~uint64_t{0}, ~uint64_t{0});
    EXPECT_EQ(View(&s).ScanSnapshots(ones, &it), TSK_BAD_PARAM);
    EXPECT_EQ(View(&s).DeleteVolume(ones), TSK_BAD_PARAM);
  });
}

// The second creator of a volume waits for the first session's end, then
// finds the record (or, when the first was cancelled, creates it).
TEST_F(VolSnapViewTest, TwoCreatorsOfOneVolume) {
  for (bool firstCommits : {true, false}) {
    SCOPED_TRACE(firstCommits);
    const ZARNUUID vol = Uuid(0x90, firstCommits ? 1 : 2);
    KOLMVolSnapTreeValVolInfo vi;
    VolSnapView::InitVolume(&vi, vol, "dup", 0, "");
    Session a, b;
    ASSERT_EQ(Run([&] { return View(&a).UpdateVolume(vi, true); }), TSK_OK);
    std::atomic<bool> done{false};
    TSK_ReturnStatus second = TSK_OK;
    KOLMFiber* f = KOLMFiber_CreateOn(1, [&] {
      second = View(&b).UpdateVolume(vi, true);
      done = true;
    }, "second-creator");
    KOLMFiber_Usleep(20000);
    EXPECT_FALSE(done.load());
    if (firstCommits) {
      Publish(&a);
    } else {
      OnFiber([&] {
        a.cache.volSnap.Clear();
        a.ReleaseVolumeCreations();
      });
    }
    f->Join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(second, firstCommits ? TSK_EXISTS : TSK_OK);
    OnFiber([&] { b.ReleaseVolumeCreations(); });
  }
}

}  // namespace
