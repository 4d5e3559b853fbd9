// The volume registry: opening and closing handles and the descriptors they
// share, refused opens, per-object open counts, the case-insensitivity
// probe, locators that are resolved on open, teardown with handles open,
// handle copies, many fibers at once while another session holds a node the
// probe needs, and the inode text of a snapshot-difference file. The
// fixture's volume serves as the management volume.

#include "kolm/volume/vol_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

// Builds on the registry fixture with a way to force a snapshot record into a chosen state and an
// exact-match count of captured log lines, so that a test can check a status, the reference counts
// and the message together.
class VolLibTest : public VolRegistryTest {
 protected:
  // Sets the state of a snapshot record.
  TSK_ReturnStatus SetSnapshotState(uint64_t snapId, uint8_t state) {
    return InSession([&](Session* s) {
      KOLMVolSnapTreeNS::VolSnapView view(s);
      KOLMVolSnapTreeValSnapInfo info;
      // The record is read first because UpdateSnapshot takes a whole record: only the state is
      // meant to change, and the other fields go back as they were found. A failed lookup skips
      // the update and its status is returned.
      TSK_ReturnStatus st = view.LookupSnapshot(volume_, snapId, &info);
      if (st == TSK_OK) {
        info.state = state;
        // Counters written as 0 leave the stored ones as they are.
        info.numBlks = info.numObjs = 0;
        info.sharedBlks = 0;
        st = view.UpdateSnapshot(info, false);
      }
      return st;
    });
  }

  // Compares whole lines, so the text passed in must carry its trailing newline. Callers keep a
  // LogCapture in scope while they count.
  static int CountLines(const std::string& text) {
    int n = 0;
    for (const std::string& line : LogCapture::Lines()) {
      n += line == text;
    }
    return n;
  }
  std::string Srv() const { return server()->GetName(); }
};

// Two handles on the same volume and snapshot share one snapshot descriptor, and each open adds
// one to both the volume count and the snapshot count.
TEST_F(VolLibTest, TwoOpensShareBothDescriptorsAndTheSecondCloseFreesThem) {
  const ZARNUUID v = NewVolume("a");
  VolHandle h1;
  VolHandle h2;
  ASSERT_EQ(Open(v, 0, &h1), TSK_OK);
  ASSERT_EQ(Open(v, 0, &h2), TSK_OK);
  EXPECT_EQ(h1.GetSnapDesc(), h2.GetSnapDesc());
  EXPECT_EQ(h1.Volume(), v);
  EXPECT_EQ(h1.SnapID(), 0u);
  EXPECT_EQ(lib_->VolumeRefCount(v), 2);
  EXPECT_EQ(lib_->SnapshotRefCount(v, 0), 2);

  Close(&h1);
  EXPECT_FALSE(h1.IsOpen());
  EXPECT_TRUE(h1.Volume().IsNone());
  EXPECT_EQ(lib_->VolumeRefCount(v), 1);
  EXPECT_EQ(lib_->SnapshotRefCount(v, 0), 1);
  Close(&h1);  // a closed handle is left alone
  EXPECT_EQ(lib_->VolumeRefCount(v), 1);

  Close(&h2);
  EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
  // Once the last handle is gone the count query still answers, with 0, for a snapshot that has no
  // descriptor.
  EXPECT_EQ(lib_->SnapshotRefCount(v, 0), 0);
}

// The volume count is the total over all its open snapshots: one handle on the live view and one
// on snapshot 3 give a volume count of 2 but a snapshot count of 1 each. Closing one leaves the
// volume descriptor to the other.
TEST_F(VolLibTest, SnapshotsOfOneVolumeShareItsDescriptor) {
  ASSERT_EQ(MakeSnapshot(3), TSK_OK);
  VolHandle live;
  VolHandle snap;
  ASSERT_EQ(Open(volume_, 0, &live), TSK_OK);
  ASSERT_EQ(Open(volume_, 3, &snap), TSK_OK);
  EXPECT_EQ(snap.SnapID(), 3u);
  EXPECT_NE(live.GetSnapDesc(), snap.GetSnapDesc());
  EXPECT_EQ(live.GetSnapDesc()->GetVolDesc(), snap.GetSnapDesc()->GetVolDesc());
  EXPECT_EQ(lib_->NumOpenVolumes(), 1u);
  EXPECT_EQ(lib_->VolumeRefCount(volume_), 2);
  EXPECT_EQ(lib_->SnapshotRefCount(volume_, 0), 1);
  EXPECT_EQ(lib_->SnapshotRefCount(volume_, 3), 1);
  Close(&live);
  EXPECT_EQ(lib_->VolumeRefCount(volume_), 1);
  EXPECT_EQ(lib_->SnapshotRefCount(volume_, 0), 0);
  Close(&snap);
  EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
}

// A refused open must give back whatever it took on the way. This is checked both when the open
// would have been the first of its volume and when another handle already keeps the volume
// descriptor alive.
TEST_F(VolLibTest, RefusedOpensLeaveNoReference) {
  ASSERT_EQ(MakeSnapshot(4), TSK_OK);
  ASSERT_EQ(SetSnapshotState(4, KOLMVolSnapTreeValSnapInfo::kStateDeletePending), TSK_OK);
  const ZARNUUID v = NewVolume("a");
  ZARNUUID unknown;
  unknown.words[0] = 0x77;
  const std::string mgmtLine = "VOLLIB: error: cannot open the mgmt subvolume through vollib\n";
  struct Case {
    const char* what;
    KOLMVolLocator locator;
    bool otherHandleOpen;  // another handle keeps the volume open meanwhile
    TSK_ReturnStatus status;
    // Left empty where no particular log line is required; the check is then skipped.
    std::string line;
  };
  KOLMVolLocator management = Locator(v);
  // The locator still names an ordinary, existing volume, so the flag alone is what gets the open
  // refused.
  management.isManagement = true;
  const std::vector<Case> cases = {
      {"unknown snapshot", Locator(v, 9), false, TSK_NOT_FOUND,
       "VOLLIB: " + Srv() + ": vol~snap " + KOLMUUIDToString(v) + "~9 does not exist.\n"},
      {"unknown snapshot of an open volume", Locator(v, 9), true, TSK_NOT_FOUND,
       "VOLLIB: " + Srv() + ": vol~snap " + KOLMUUIDToString(v) + "~9 does not exist.\n"},
      {"unknown volume", Locator(unknown), false, TSK_NOT_FOUND,
       "VOLLIB: " + Srv() + ": volume " + KOLMUUIDToString(unknown) + " does not exist.\n"},
      {"management flag", management, false, TSK_NOT_SUPPORTED, mgmtLine},
      {"snapshot being deleted", Locator(volume_, 4), false, TSK_NO_SNAPSHOT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VolHandle other;
    if (c.otherHandleOpen) {
      // The other handle takes the live view, snapshot 0. After the refusal the volume count must
      // be 1, this handle's own, and the count of the refused snapshot 9 must be 0.
      ASSERT_EQ(Open(c.locator.volUUID, 0, &other), TSK_OK);
    }
    LogCapture capture;
    // Open takes a pointer and may rewrite the locator it is given, so it gets a copy and the
    // table entry keeps the values used for the checks below.
    KOLMVolLocator locator = c.locator;
    VolHandle handle;
    EXPECT_EQ(Open(&locator, &handle), c.status);
    EXPECT_FALSE(handle.IsOpen());
    if (!c.line.empty()) {
      EXPECT_EQ(CountLines(c.line), 1);
    }
    if (c.otherHandleOpen) {
      EXPECT_EQ(lib_->VolumeRefCount(c.locator.volUUID), 1);
      EXPECT_EQ(lib_->SnapshotRefCount(c.locator.volUUID, c.locator.snapId), 0);
      Close(&other);
    }
    // Checked after the other handle is closed, so a volume descriptor kept by the refused open
    // would show up here in either kind of case.
    EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
  }
  // The state-1 snapshot is refused with its volume open too, and the
  // management volume opens by its UUID without the flag.
  VolHandle live;
  ASSERT_EQ(Open(volume_, 0, &live), TSK_OK);
  VolHandle deleting;
  EXPECT_EQ(Open(volume_, 4, &deleting), TSK_NO_SNAPSHOT);
  EXPECT_EQ(lib_->VolumeRefCount(volume_), 1);
  Close(&live);
}

// Here only the descriptor in memory is marked while the catalogue record is left alone, so the
// refusal has to come from the descriptor's own flag.
TEST_F(VolLibTest, AMarkedDescriptorRefusesNewOpens) {
  ASSERT_EQ(MakeSnapshot(3), TSK_OK);
  VolHandle first;
  ASSERT_EQ(Open(volume_, 3, &first), TSK_OK);
  {
    // The delete mark is changed under the volume descriptor's mutex. The block ends before the
    // next Open so that the mutex is not held across it.
    KOLMMutexGuard guard(first.GetSnapDesc()->GetVolDesc()->Mutex());
    first.GetSnapDesc()->SetMarkedForDelete(true);
  }
  VolHandle second;
  EXPECT_EQ(Open(volume_, 3, &second), TSK_NO_SNAPSHOT);
  EXPECT_FALSE(second.IsOpen());
  // Both counts are those of the first handle, which stays valid although its snapshot no longer
  // accepts new opens.
  EXPECT_EQ(lib_->VolumeRefCount(volume_), 1);
  EXPECT_EQ(lib_->SnapshotRefCount(volume_, 3), 1);
  Close(&first);
  EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
}

// The reverse of the previous test: the catalogue record changes while the open descriptor carries
// no mark. An open that finds a descriptor must therefore still consult the catalogue and not rely
// on the descriptor alone.
TEST_F(VolLibTest, ASnapshotMarkedInTheCatalogueIsRefusedWhileItsDescriptorIsOpen) {
  ASSERT_EQ(MakeSnapshot(3), TSK_OK);
  VolHandle first;
  ASSERT_EQ(Open(volume_, 3, &first), TSK_OK);
  ASSERT_EQ(SetSnapshotState(3, KOLMVolSnapTreeValSnapInfo::kStateDeletePending), TSK_OK);
  VolHandle second;
  EXPECT_EQ(Open(volume_, 3, &second), TSK_NO_SNAPSHOT);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(lib_->SnapshotRefCount(volume_, 3), 1);
  EXPECT_EQ(lib_->VolumeRefCount(volume_), 1);
  Close(&first);
  EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
  ASSERT_EQ(SetSnapshotState(3, 0), TSK_OK);
}

// A call counts its first object, and also the second one when that is neither 0 nor equal to the
// first. The counts live in the snapshot descriptor and are read back through the handle.
TEST_F(VolLibTest, ObjectOpenCounts) {
  VolHandle h;
  ASSERT_EQ(Open(volume_, 0, &h), TSK_OK);
  struct Step {
    bool inc;
    uint64_t objId;
    uint64_t rwObjId;
    uint32_t count7, count9;  // afterwards
  };
  // The steps run on one handle and build on each other, so their order matters. For example, step
  // three raises object 7 from 2 to 3 and object 9 from 0 to 1, and step five takes both back down
  // by one.
  const Step steps[] = {
      {true, 7, 7, 1, 0},   // the same object counts once
      {true, 7, 0, 2, 0},   // no second object
      {true, 7, 9, 3, 1},   // both
      {false, 8, 0, 3, 1},  // no entry: nothing changes
      {false, 9, 7, 2, 0},  // both, 9's entry goes
      {false, 9, 0, 2, 0},  // gone already
      {false, 7, 7, 1, 0}, {false, 7, 0, 0, 0},
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    const Step& s = steps[i];
    if (s.inc) {
      h.IncObjRefCount(s.objId, s.rwObjId);
    } else {
      h.DecObjRefCount(s.objId, s.rwObjId);
    }
    EXPECT_EQ(h.GetObjRefCount(7), s.count7) << "step " << i;
    EXPECT_EQ(h.GetObjRefCount(9), s.count9) << "step " << i;
    // Object 8 is never incremented, so its decrement in step four must leave it at 0 and not wrap
    // below zero.
    EXPECT_EQ(h.GetObjRefCount(8), 0u) << "step " << i;
  }
  // The single-object steps under the count mutex.
  VolSnapDesc* desc = h.GetSnapDesc();
  {
    // The WithLock variants leave the locking to the caller, so the count mutex is held around all
    // three calls. Two increments and one decrement leave object 30 at 1.
    KOLMMutexGuard guard(desc->CountMutex());
    desc->IncObjRefCountWithLock(30);
    desc->IncObjRefCountWithLock(30);
    desc->DecObjRefCountWithLock(30);
  }
  EXPECT_EQ(h.GetObjRefCount(30), 1u);
  Close(&h);
  h.DecObjRefCount(30, 0);  // closed: nothing
}

// The flag is true only when the attribute exists on the root object with a non-empty value; an
// attribute that is present but empty counts the same as a missing one.
TEST_F(VolLibTest, TheProbeFollowsTheCaseInsensitivityAttribute) {
  struct Case {
    const char* what;
    bool set;
    std::string value;
    bool expected;
  };
  const Case cases[] = {
      {"absent", false, "", false},
      {"non-empty", true, "1", true},
      {"empty", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh volume, so no attribute or descriptor carries over from the case
    // before.
    const ZARNUUID v = NewVolume(c.what);
    if (c.set) {
      // The attribute has to be in place before the first open, because that open is what probes
      // the volume and stores the flag in the descriptor.
      ASSERT_EQ(InVolumeSession(v,
                                [&](Session* s) {
                                  return KOLM_XattrSet(server(), s, KOLM_ROOT_OBJ_ID,
                                                       kolmCaseInsensitiveVolumeAttr, c.value,
                                                       nullptr, nullptr);
                                }),
                TSK_OK);
    }
    VolHandle h;
    ASSERT_EQ(Open(v, 0, &h), TSK_OK);
    EXPECT_EQ(h.IsVolumeCaseInsensitive(), c.expected);
    // A second open shares the probed flag.
    VolHandle again;
    ASSERT_EQ(Open(v, 0, &again), TSK_OK);
    EXPECT_EQ(again.IsVolumeCaseInsensitive(), c.expected);
    Close(&again);
    Close(&h);
  }
}

// Open writes the resolved volume and snapshot back into the caller's locator, so the caller can
// see afterwards what was really opened.
TEST_F(VolLibTest, LocatorsAreResolvedOnOpen) {
  // The creation order matters: the default locator further down must resolve to this volume and
  // not to the one created after it.
  const ZARNUUID oldest = NewVolume("oldest");
  const ZARNUUID newer = NewVolume("newer");
  ASSERT_NE(oldest, newer);

  // A snapshot id that was not given is replaced by 0, the live view, while the named volume is
  // kept.
  KOLMVolLocator notGiven = Locator(newer, KOLMVolLocatorSnapIdNotGiven);
  VolHandle h1;
  ASSERT_EQ(Open(&notGiven, &h1), TSK_OK);
  EXPECT_EQ(notGiven.snapId, 0);
  EXPECT_EQ(h1.SnapID(), 0u);
  EXPECT_EQ(h1.Volume(), newer);

  // No volume UUID is set here; the default flag alone makes Open pick the volume and fill in the
  // UUID.
  KOLMVolLocator def;
  def.isDefault = true;
  def.snapId = KOLMVolLocatorSnapIdNotGiven;
  VolHandle h2;
  ASSERT_EQ(Open(&def, &h2), TSK_OK);
  EXPECT_EQ(def.volUUID, oldest);
  EXPECT_EQ(def.snapId, 0);
  EXPECT_EQ(h2.Volume(), oldest);
  EXPECT_EQ(lib_->VolumeRefCount(oldest), 1);
  Close(&h1);
  Close(&h2);
}

// Teardown refuses with TSK_BUSY while a handle is open, and a refused teardown must change
// nothing: the server keeps its registry and the handles go on working. It can be called again
// once they are closed.
TEST_F(VolLibTest, TeardownWithAHandleOpenIsBusyAndKeepsItUsable) {
  const ZARNUUID a = NewVolume("a");
  const ZARNUUID b = NewVolume("b");
  VolHandle ha1, ha2, hb;
  ASSERT_EQ(Open(a, 0, &ha1), TSK_OK);
  ASSERT_EQ(Open(a, 0, &ha2), TSK_OK);
  ASSERT_EQ(Open(b, 0, &hb), TSK_OK);
  LogCapture capture;
  EXPECT_EQ(lib_->Teardown(), TSK_BUSY);
  EXPECT_EQ(server()->GetVolLib(), lib_);
  // One line is expected for each open volume, not for each handle: a has two handles and reports
  // refCount=2, b has one and reports 1.
  for (const auto& [v, refs] : {std::pair{a, 2}, std::pair{b, 1}}) {
    EXPECT_EQ(
        CountLines("VOLLIB: " + Srv() + ": subvolume " + KOLMUUIDToString(v) + " '" +
                   KOLMUUIDToString(v) + "' still open: refCount=" + std::to_string(refs) + "\n"),
        1);
  }
  // The loop above finds the two expected lines; this count over all captured lines proves that no
  // other volume was reported as still open.
  int stillOpen = 0;
  for (const std::string& line : LogCapture::Lines()) {
    stillOpen += line.find("still open") != std::string::npos;
  }
  EXPECT_EQ(stillOpen, 2);
  // The handles still work.
  OnFiber([&] {
    ha1.WriteLock();
    ha1.WriteUnlock();
    ha2.IncObjRefCount(20, 0);
  });
  EXPECT_EQ(ha1.GetObjRefCount(20), 1u);
  Close(&ha1);
  Close(&ha2);
  // Volume a is fully closed by now, so the single handle on b is enough to keep the registry
  // busy.
  EXPECT_EQ(lib_->Teardown(), TSK_BUSY);
  Close(&hb);
  EXPECT_EQ(lib_->Teardown(), TSK_OK);
}

// A copied handle owns a reference of its own on both descriptors, so the handles can be closed in
// any order and the last one frees the descriptors.
TEST_F(VolLibTest, EachCopyHoldsItsOwnReference) {
  const ZARNUUID a = NewVolume("a");
  const ZARNUUID b = NewVolume("b");
  VolHandle original;
  ASSERT_EQ(Open(a, 0, &original), TSK_OK);
  VolHandle copy;
  OnFiber([&] {
    VolHandle constructed(original);
    copy = constructed;  // a third reference, then the constructed one's goes
  });
  // The original holds 1, the constructed copy makes 2, the assignment makes 3, and the end of the
  // constructed handle's scope brings it back to 2.
  EXPECT_EQ(lib_->VolumeRefCount(a), 2);
  EXPECT_EQ(lib_->SnapshotRefCount(a, 0), 2);

  Close(&original);
  EXPECT_EQ(lib_->SnapshotRefCount(a, 0), 1);
  ASSERT_TRUE(copy.IsOpen());
  OnFiber([&] {
    copy.ReadLock();
    copy.ReadUnlock();
    copy.IncObjRefCount(21, 22);
  });
  EXPECT_EQ(copy.GetObjRefCount(22), 1u);
  EXPECT_FALSE(copy.IsVolumeCaseInsensitive());
  EXPECT_EQ(copy.Volume(), a);

  // Assigning over an open handle drops what it held; a move hands over.
  VolHandle other;
  ASSERT_EQ(Open(b, 0, &other), TSK_OK);
  OnFiber([&] { other = copy; });
  // The assignment gave up the only reference on b, which falls from 1 to 0, and took a new one on
  // a, which rises from 1 to 2.
  EXPECT_EQ(lib_->VolumeRefCount(b), 0);
  EXPECT_EQ(lib_->VolumeRefCount(a), 2);
  VolHandle moved(std::move(other));
  EXPECT_FALSE(other.IsOpen());
  // A move transfers the reference, so the count stays at 2 and the source is left closed.
  EXPECT_EQ(lib_->VolumeRefCount(a), 2);
  Close(&copy);
  // The count was raised through the copy, which is closed by now. It survives because it belongs
  // to the shared descriptor and not to the handle that raised it.
  EXPECT_EQ(moved.GetObjRefCount(21), 1u);
  Close(&moved);
  EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
}

// 64 fibers open and close handles on 8 volumes while another session holds
// the root directory of the first exclusively and opens handles itself: the
// first open of that volume is probing against the held node while the
// holder goes through the registry.
TEST_F(VolLibTest, ManyFibersWhileASessionHoldsTheProbedNode) {
  constexpr int kVolumes = 8;
  constexpr int kFibers = 64;
  constexpr int kRounds = 4;
  std::vector<ZARNUUID> volumes;
  for (int i = 0; i < kVolumes; i++) {
    volumes.push_back(NewVolume("v" + std::to_string(i)));
  }
  // Two batons fix the order: held tells the test that the root node is taken, and probing tells
  // the holder that an opener has reached the probe of volume 0.
  KOLMBaton held;
  KOLMBaton probing;
  std::atomic<bool> posted{false};
  std::atomic<int> catalogueSessions{0};
  // Installed after the volumes are created, so the session count covers just the opens below. The
  // exchange lets only the first probe of volume 0 post the baton, however many fibers get there.
  lib_->SetTestHook([&](VolLib::HookPoint point, const ZARNUUID& volume, uint64_t) {
    if (point == VolLib::HookPoint::kCatalogueSession) {
      catalogueSessions++;
    } else if (volume == volumes[0] && !posted.exchange(true)) {
      probing.Post();
    }
  });

  std::atomic<int> failures{0};
  // A plain bool is enough: only the holder writes it, and the test reads it after joining the
  // holder.
  bool probeWasBlocked = false;
  KOLMFiber* holder = KOLMFiber_CreateOn(
      1,
      [&] {
        Session s;
        TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volumes[0], 0, &s, 0);
        KOLMFSNodeCache::Entry* node = nullptr;
        if (st == TSK_OK) {
          st = s.FSGetExcl(KOLM_ROOT_OBJ_ID, &node, false);
        }
        // Posted in any case, so that the test's thread never waits forever.
        held.Post();
        if (st == TSK_OK) {
          // Waiting here makes sure that a probe of volume 0 has begun before the holder uses the
          // registry. A registry lock kept across that probe would then leave both sides waiting
          // for each other.
          probing.Wait();
          // Volume 0 is left out because its probe needs the node this session holds, so opening
          // it here would wait on itself.
          for (int i = 1; i < kVolumes; i++) {
            VolHandle h;
            KOLMVolLocator locator = Locator(volumes[i]);
            if (lib_->Open(&locator, &h) != TSK_OK) {
              failures++;
            }
          }
          VolDesc* volDesc = nullptr;
          {
            // The registry mutex covers only the lookup and is released before the volume's own
            // mutex is taken, so the two are not nested here.
            KOLMMutexGuard registry(lib_->Mutex());
            lib_->LookupVolByUUID(volumes[0], &volDesc);
          }
          if (volDesc != nullptr) {
            KOLMMutexGuard guard(volDesc->Mutex());
            VolSnapDesc* snapDesc = nullptr;
            // The snapshot descriptor is already registered but not ready yet, which shows that
            // the first open is still in its probe while the node is held.
            probeWasBlocked = volDesc->LookupSnap(0, &snapDesc) && !snapDesc->IsReady();
          }
        }
        // Openers waiting for the root node can go on only once this session has ended, so it ends
        // on the failure path as well.
        if (s.End(st) != TSK_OK) {
          failures++;
        }
      },
      "holder");
  // The openers start once the node is held: the first probe of the volume
  // waits for it.
  held.Wait();

  std::vector<KOLMFiber*> fibers;
  for (int f = 0; f < kFibers; f++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1 + f % 7,
        [&, f] {
          for (int r = 0; r < kRounds; r++) {
            VolHandle h;
            // Each fiber starts at its own offset and moves on by one volume a round, so fiber 5
            // opens volumes 5, 6, 7 and 0. Over all fibers each volume is opened 256 / 8 = 32
            // times.
            KOLMVolLocator locator = Locator(volumes[(f + r) % kVolumes]);
            if (lib_->Open(&locator, &h) != TSK_OK) {
              failures++;
              continue;
            }
            // The object id is unique to the fiber, 100 to 163, so fibers sharing a descriptor do
            // not touch each other's counts.
            h.IncObjRefCount(100 + f, 0);
            VolHandle copy = h;
            // The original is closed before the copy is used, so the decrement relies on the
            // copy's own reference. The copy is released at the end of the round.
            h.Close();
            copy.DecObjRefCount(100 + f, 0);
          }
        },
        "opener"));
  }
  for (KOLMFiber* fiber : fibers) {
    fiber->Join();
  }
  holder->Join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(probeWasBlocked);
  // One catalogue session per open, even when the descriptor already exists: 64 * 4 = 256 from the
  // openers plus 7 from the holder, which skips volume 0, makes 263.
  EXPECT_EQ(catalogueSessions.load(), kFibers * kRounds + kVolumes - 1);
  EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
  for (const ZARNUUID& v : volumes) {
    EXPECT_EQ(lib_->VolumeRefCount(v), 0);
  }
}

// Creation makes a volume without opening it. With a UUID chosen by the caller, the client and tag
// identify the request, so repeating it gives the first result again instead of an error.
TEST_F(VolLibTest, CreationThroughTheRegistry) {
  LogCapture capture;
  KOLMVolumeConfig config;
  config.name = "plain";
  ZARNUUID plain;
  ASSERT_EQ(Fiber([&] { return lib_->Create(config, &plain); }), TSK_OK);
  EXPECT_FALSE(plain.IsNone());
  EXPECT_EQ(CountLines("VOLLIB: " + Srv() + ": Creating volume 'plain'.\n"), 1);
  EXPECT_EQ(lib_->NumOpenVolumes(), 0u);  // not opened

  ZARNUUID wanted;
  wanted.words[0] = 0x5151;
  ZARNUUID client;
  client.words[1] = 0xc1;
  const std::string creating =
      "VOLLIB: " + Srv() + ": Creating volume " + KOLMUUIDToString(wanted) + ": 'tagged'.\n";
  const std::string failed = "VOLLIB: " + Srv() + ": Failed to create volume 'tagged': ";
  struct Case {
    const char* what;
    uint16_t tag;
    TSK_ReturnStatus status;
  };
  // The cases run in order against the same UUID: the first creates the volume, the second repeats
  // the request, and the third is a new request for a UUID already in use.
  const Case cases[] = {
      {"first", 7, TSK_OK},
      {"the same tag replays", 7, TSK_OK},
      {"another tag finds the UUID taken", 8, TSK_EXISTS},
  };
  uint64_t firstId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture lines;
    uint64_t rootObjId = 0;
    EXPECT_EQ(
        Fiber([&] { return lib_->CreateWithUUID("tagged", wanted, client, c.tag, &rootObjId); }),
        c.status);
    // The creating line is logged on every call, also for a replay and for a refused request; the
    // failure line comes in addition to it.
    EXPECT_EQ(CountLines(creating), 1);
    EXPECT_EQ(CountLines(failed + TSK_ReturnStatusToString(c.status) + "\n"),
              c.status == TSK_OK ? 0 : 1);
    if (c.status == TSK_OK) {
      // The first success records the root object id, and the replay must then return the same
      // one. Zero means that nothing has been recorded yet.
      if (firstId == 0) {
        firstId = rootObjId;
      }
      EXPECT_EQ(rootObjId, firstId);
    }
  }
  VolHandle h;
  ASSERT_EQ(Open(wanted, 0, &h), TSK_OK);
  Close(&h);
}

// The expected text is worked out by hand from the same steps: the context gives a file name, the
// name gives a synthetic object id, and volume, snapshot and object id give the inode.
TEST_F(VolLibTest, TheInodeTextOfADiffFile) {
  VolHandle h;
  ASSERT_EQ(Open(volume_, 0, &h), TSK_OK);
  KOLMSnapDiffCtx ctx;
  ctx.snapId1 = 0;
  ctx.snapId2 = 3;
  ctx.startObjid = 20;
  char name[KOLMSnapDiffCtx::kNameBufferSize];
  ctx.GenerateDiffFileName(name, sizeof name);
  const uint64_t objId = ConstructSyntheticFileObjId(name, strlen(name));
  // Sixteen hex digits and the terminating zero. A 64-bit value never needs more, and zero padding
  // keeps shorter ones at full width: 0x2a would read 000000000000002a.
  char expected[17];
  snprintf(expected, sizeof expected, "%016" PRIx64, KOLMComputeInode(volume_, 0, objId));

  std::string text;
  ASSERT_EQ(Fiber([&] { return ctx.InodeString(server(), h, &text); }), TSK_OK);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.size(), 16u);

  // A snapshot that does not exist: the session's failure, the text kept.
  ctx.snapId1 = 77;
  text = "kept";
  EXPECT_NE(Fiber([&] { return ctx.InodeString(server(), h, &text); }), TSK_OK);
  EXPECT_EQ(text, "kept");
  // The snapshot lock was given back.
  OnFiber([&] {
    // A write lock conflicts with shared holders too, so a lock of either kind left behind by the
    // failed call would block here.
    h.WriteLock();
    h.WriteUnlock();
  });
  Close(&h);
}

}  // namespace
