// Deleting snapshots and volumes, marking snapshots for deletion, and the
// start-up scans (highest snapshot ids and deletion managers, resumed
// deletions). The fixture's volume serves as the management volume; after
// every step each snapshot of every volume a test made passes the store
// check.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/logical/vol_snap_ranges.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/trees/undo_trees.h"
#include "kolm/volume/snap_delete_engine.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using SnapInfo = KOLMVolSnapTreeValSnapInfo;
using VolInfo = KOLMVolSnapTreeValVolInfo;

using fstest::Uuid;

// Fixture for the deletion tests, which drive the volume calls on fibers and then read the outcome
// back from the catalogue, the management volume's directories, the captured log and the block
// reference counts. A typical test creates a volume, writes a file, takes snapshots, saves
// RefCounts as a baseline, deletes or marks something and compares. DeleteSnapshot goes through
// the deletion engine and then the catalogue, while CatalogueDeleteSnapshot runs the catalogue
// step alone. MarkDeleted changes the snapshot's state and leaves its blocks to a later resumed
// deletion. Check comes last wherever marked snapshots must still be looked at, because it
// restarts the background tasks.
class VolDeleteTest : public FSTest {
 protected:
  // The fixture volume is the store's management volume.
  VolDeleteTest() { useMgmtVolume_ = true; }

  void TearDown() override {
    if (server_ != nullptr && !HasFatalFailure()) {
      // The feature bits belong to the server and outlive the loop that sets them: the two-round
      // test ends with the lite bit on. They go back to 0 before the closing check. After a fatal
      // failure or without a server the check is skipped, but the base teardown still runs.
      server()->SetCachedFeatureBits(0);
      Check();
    }
    FSTest::TearDown();
  }

  // Creates a volume and returns its UUID; a test that needs a known UUID passes it as `want`. A
  // failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value, so the caller may go on with an empty UUID.
  ZARNUUID Create(const std::string& name, const ZARNUUID& want = {}) {
    KOLMVolumeConfig config;
    config.name = name;
    config.volume = want;
    ZARNUUID vol;
    uint64_t inode = 0;
    EXPECT_EQ(Fiber([&] { return KOLMVolume::CreateVolume(server(), config, &vol, &inode); }),
              TSK_OK);
    if (!vol.IsNone()) {
      made_.push_back(vol);
    }
    return vol;
  }


  // Snapshot `snapId` of the live one, named `name` in the management volume.
  TSK_ReturnStatus Snapshot(const ZARNUUID& vol, uint64_t snapId, const std::string& name) {
    uint64_t inode = 0;
    return Fiber([&] {
      return KOLMVolume::SnapshotVolume(server(), vol, 0, name, snapId, client_, false, 0, &inode);
    });
  }

  // Overwrites nextSnapId in the volume record so that it can disagree with the snapshots that
  // exist. The record is looked up first and written back whole, which keeps its other fields;
  // when the look-up fails nothing is written and its status is returned.
  void SetNextSnapId(const ZARNUUID& vol, uint64_t next) {
    ASSERT_EQ(InSession([&](Session* s) {
                KOLMVolSnapTreeNS::VolSnapView view(s);
                VolInfo vi;
                TSK_ReturnStatus st = view.LookupVolume(vol, &vi);
                vi.nextSnapId = next;
                return st == TSK_OK ? view.UpdateVolume(vi, false) : st;
              }),
              TSK_OK);
  }

  // A file of `blocks` data blocks in the root of the volume's live snapshot.
  void WriteFile(const ZARNUUID& vol, const std::string& name, uint64_t blocks) {
    uint64_t obj = 0;
    ASSERT_EQ(InVolumeSession(vol,
                              [&](Session* s) {
                                return MakeObject(s, KOLM_ROOT_OBJ_ID, name, KOLM_OBJ_FILE, 0644,
                                                  &obj);
                              }),
              TSK_OK);
    std::string data(blocks * llog()->DataBlkSize(), 'x');
    // The bytes run through 'a' to 'w' and start over after 23, so byte 23 is 'a' again. With a
    // block size that is no multiple of 23, neighbouring blocks start at different letters and do
    // not hold equal data.
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<char>('a' + i % 23);
    }
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = data.size();
    io.buffer = data.data();
    ASSERT_EQ(Fiber([&] { return KOLMWrite(server(), vol, 0, obj, &io, 0, false); }), TSK_OK);
  }

  // ---- reading the catalogue ----

  TSK_ReturnStatus VolumeRecord(const ZARNUUID& vol, VolInfo* info = nullptr) {
    // Stands in as the target when the caller passes no `info` and wants just the status, for
    // example to see that a record is gone.
    VolInfo v;
    return InSession(
        [&](Session* s) {
          return KOLMVolSnapTreeNS::VolSnapView(s).LookupVolume(vol, info != nullptr ? info : &v);
        });
  }
  TSK_ReturnStatus SnapRecord(const ZARNUUID& vol, uint64_t snapId, SnapInfo* info = nullptr) {
    SnapInfo v;
    return InSession([&](Session* s) {
      return KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(vol, snapId,
                                                             info != nullptr ? info : &v);
    });
  }
  // The ids of the volume's snapshot records.
  std::vector<uint64_t> SnapIds(const ZARNUUID& vol) {
    std::vector<uint64_t> ids;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMVolSnapTreeNS::SnapIterator it;
                TSK_ReturnStatus st = KOLMVolSnapTreeNS::VolSnapView(s).ScanSnapshots(vol, &it);
                while (st == TSK_OK && !it.AtEnd()) {
                  // The iterator can also stand on a stretch without a record, which has nothing
                  // to decode. The ids come out in scan order, and the tests compare them with
                  // ascending lists such as {0, 2}.
                  if (it.Current().defined()) {
                    SnapInfo info;
                    st = SnapInfo::Decode(it.Current().value, &info);
                    ids.push_back(info.snapshotId);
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
  std::set<uint64_t> Pending(const ZARNUUID& vol) {
    std::set<uint64_t> ids;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLMVolume::GetPendingSnapshotsForVolume(s, &vol, &ids);
              }),
              TSK_OK);
    return ids;
  }

  // The object `name` of `dir` in the live snapshot of `vol`; 0 when none.
  uint64_t LookupIn(const ZARNUUID& vol, uint64_t dir, const std::string& name) {
    uint64_t id = 0;
    // The session's status is dropped on purpose: a missing name and a volume that cannot be
    // opened both leave `id` at 0. A caller that sees 0 therefore learns that the object was not
    // reached, not why.
    InVolumeSession(vol, [&](Session* s) {
      return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), false, &id, nullptr, nullptr);
    });
    return id;
  }
  // volumes/<uuid> of the management volume; 0 when missing.
  uint64_t VolumeDir(const ZARNUUID& vol) {
    // The search runs in the management volume, not in `vol` itself, so it still works after `vol`
    // has been deleted. The entry's name is the volume's UUID as text.
    return LookupIn(volume_, server()->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES),
                    KOLMUUIDToString(vol));
  }
  // volumes/<uuid>/<name>; 0 when missing.
  uint64_t MgmtDir(const ZARNUUID& vol, const std::string& name) {
    const uint64_t dir = VolumeDir(vol);
    // Without this guard a missing volume directory would lead to a look-up below object 0. With
    // it, each name below a deleted volume reports as missing.
    return dir == 0 ? 0 : LookupIn(volume_, dir, name);
  }

  // Block -> reference count of every counted block of the data store.
  std::map<uint64_t, int64_t> RefCounts() {
    // Intervals are spread into one entry per block so that two states compare equal even when the
    // tree has split or joined its intervals differently in between.
    std::map<uint64_t, int64_t> counts;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMChunkStore* store = dataStore();
                KOLMRefExtentCache::ExternalIterator it;
                TSK_ReturnStatus st =
                    it.Init(store->Tree<KOLMRefCountTree>(), &s->log->shared().ref,
                            {store->GetUUID(), KOLMRefCountTreeKey::Make(0)},
                            KOLMRefCountTreeKey::Make(UINT64_MAX));
                while (st == TSK_OK && !it.AtEnd()) {
                  const KOLMRefCountInterval cur = it.Current();
                  // A count of zero is left out, so a block that was freed looks the same as one
                  // that was never counted. The comparisons with an earlier baseline depend on
                  // this.
                  if (cur.value.count() != 0) {
                    // The end of an interval is exclusive: one that starts at block 10 and ends at
                    // 13 with count 2 gives entries for 10, 11 and 12, each with 2.
                    for (uint64_t b = cur.start.block(); b < cur.End().block(); b++) {
                      counts[b] = cur.value.count();
                    }
                  }
                  st = it.Advance();
                }
                return st;
              }),
              TSK_OK);
    return counts;
  }

  // The consistency check of every volume, with every snapshot that still stands (unless
  // the test turned the store check off).
  void Check() {
    if (checkStore_) {
      ExpectConsistent();
    }
  }

  TSK_ReturnStatus DeleteSnapshot(const ZARNUUID& vol, uint64_t snapId, bool withDir = true,
                                  bool tagged = false, uint16_t tag = 0) {
    // Its blocks through the deletion engine, then the catalogue's step.
    return Fiber([&] {
      // The engine carries these settings through to its last step, where the snapshot's record
      // goes. With `withDir` set, the snapshot's directory in the management volume is removed as
      // well, which needs the snapshot's name to be known to the server.
      KOLMVolSnapDelete::SnapshotDeleteEngine::Final final;
      final.client = client_;
      final.tagged = tagged;
      final.tag = tag;
      final.deleteDirInMgmtVol = withDir;
      return KOLMVolSnapDelete::RunSnapshotDeletion(server(), vol, snapId, final);
    });
  }
  // The catalogue's step alone.
  TSK_ReturnStatus CatalogueDeleteSnapshot(const ZARNUUID& vol, uint64_t snapId, bool withDir) {
    return Fiber([&] {
      return KOLMVolume::DeleteSnapshot(server(), vol, snapId, client_, false, 0, withDir);
    });
  }
  TSK_ReturnStatus DeleteVolume(const ZARNUUID& vol, bool tagged = false, uint16_t tag = 0) {
    const TSK_ReturnStatus st =
        Fiber([&] { return KOLMVolume::DeleteVolume(server(), vol, client_, tagged, tag); });
    if (st == TSK_OK) {
      made_.erase(std::remove(made_.begin(), made_.end(), vol), made_.end());
    }
    return st;
  }
  // Sets the delete-pending state without deleting any blocks. The record stays visible in SnapIds
  // and turns up in Pending until a resumed deletion takes it away.
  TSK_ReturnStatus MarkDeleted(const ZARNUUID& vol, uint64_t snapId) {
    return Fiber([&] {
      return KOLMVolume::UpdateSnapshotState(server(), vol, client_, snapId, false, 0,
                                             SnapInfo::kStateDeletePending);
    });
  }

  // Compares a whole captured line, its newline included, so a message with extra or missing text
  // does not match. The tests keep a LogCapture alive around the calls they look at, and use
  // Contains with a fragment where a message must be absent.
  static bool HasLine(const std::string& line) {
    const std::vector<std::string> lines = LogCapture::Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string Srv() const { return server()->GetName(); }
  static std::string St(TSK_ReturnStatus s) { return TSK_ReturnStatusToString(s); }

  std::vector<ZARNUUID> made_;
  // The same client is sent with all requests of a test, so that a repeated tag denotes the same
  // request and a new tag a new one.
  const ZARNUUID client_ = Uuid(0xc1, 0xc2);
};

TEST_F(VolDeleteTest, AVolumeWithASnapshotIsNotDeletedAndNothingChanges) {
  const ZARNUUID vol = Create("alpha");
  WriteFile(vol, "f", 3);
  ASSERT_EQ(Snapshot(vol, 1, "daily"), TSK_OK);
  Check();
  SnapInfo live;
  ASSERT_EQ(SnapRecord(vol, 0, &live), TSK_OK);
  // Taken after the snapshot, so the refused deletion is measured against counts that already
  // include the snapshot's references.
  const std::map<uint64_t, int64_t> counts = RefCounts();

  LogCapture log;
  EXPECT_EQ(DeleteVolume(vol), TSK_NOT_EMPTY);
  // Pins the numeric value of the status as well as its name, so renumbering it fails here.
  EXPECT_EQ(TSK_NOT_EMPTY, 0x0bad0056u);
  const std::string u = KOLMUUIDToString(vol);
  EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Deleting volume " + u + ".\n"));
  EXPECT_TRUE(
      HasLine("KOLMVOL: " + Srv() + ": Failed to delete volume " + u + ": " + St(TSK_NOT_EMPTY) +
              "\n"));
  EXPECT_FALSE(LogCapture::Contains("successfully deleted"));

  EXPECT_EQ(VolumeRecord(vol), TSK_OK);
  SnapInfo after;
  ASSERT_EQ(SnapRecord(vol, 0, &after), TSK_OK);
  // An unchanged tree address shows that the refusal came before the live snapshot's tree was
  // touched.
  EXPECT_EQ(after.fsTreeAddr, live.fsTreeAddr);
  EXPECT_EQ(SnapIds(vol), (std::vector<uint64_t>{0, 1}));
  EXPECT_NE(LookupIn(vol, KOLM_ROOT_OBJ_ID, "f"), 0u);
  EXPECT_NE(MgmtDir(vol, "default"), 0u);
  EXPECT_NE(MgmtDir(vol, "daily"), 0u);
  EXPECT_EQ(RefCounts(), counts);
  Check();
}

TEST_F(VolDeleteTest, DeletingTheSnapshotThenTheVolumeLeavesNothing) {
  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "counted");
    // The scenario runs once per reference-count mode. The bits are set before the volume is
    // created, so its whole life falls in one mode. Exact counts are compared in the counted round
    // alone; the lite round relies on the catalogue, the log and the store check.
    server()->SetCachedFeatureBits(lite ? KOLMFeatureRefTreeLite : 0);
    const std::map<uint64_t, int64_t> before = RefCounts();
    const uint64_t processed = server()->GetNumProcessedSnap();

    const ZARNUUID vol = Create(lite ? "lite" : "counted");
    WriteFile(vol, "f", 4);
    const std::map<uint64_t, int64_t> written = RefCounts();
    ASSERT_EQ(Snapshot(vol, 1, "daily"), TSK_OK);
    Check();
    if (!lite) {
      // Each block of the file gains the snapshot's reference.
      const std::map<uint64_t, int64_t> snapped = RefCounts();
      // Equal sizes mean that taking the snapshot neither added nor dropped a counted block; it
      // may just change counts.
      ASSERT_EQ(snapped.size(), written.size());
      size_t raised = 0;
      for (const auto& [b, c] : snapped) {
        // Counts the blocks that this round wrote, meaning in `written` but not in `before`, and
        // whose count is now exactly one higher. A block at 1 after the write has to be at 2 here.
        // The total must cover all new blocks, and a file of four blocks supplies at least four of
        // them.
        raised += written.count(b) != 0 && before.count(b) == 0 && c == written.at(b) + 1;
      }
      EXPECT_EQ(raised, written.size() - before.size());
      EXPECT_GE(raised, 4u);
    }
    EXPECT_EQ(server()->GetSnapNames(vol), (KOLMFSContext::SnapNameMap{{1, "daily"}}));

    {
      LogCapture log;
      ASSERT_EQ(DeleteSnapshot(vol, 1), TSK_OK);
      const std::string u = KOLMUUIDToString(vol);
      EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Deleting snapshot " + u + "~1.\n"));
      EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Deleting FS tree for snapshot " + u + "~1.\n"));
      EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Snapshot " + u +
                          "~1 successfully deleted. deleteDirInMgmtVol:1\n"));
    }
    // A snapshot deletion raises the processed count by one. The volume deletion further down also
    // deletes a tree, that of ~0, yet the count is expected to stay at this same value.
    EXPECT_EQ(server()->GetNumProcessedSnap(), processed + 1);
    EXPECT_EQ(SnapRecord(vol, 1), TSK_NOT_FOUND);
    EXPECT_EQ(SnapIds(vol), std::vector<uint64_t>{0});
    EXPECT_EQ(MgmtDir(vol, "daily"), 0u);
    EXPECT_NE(MgmtDir(vol, "default"), 0u);
    EXPECT_TRUE(server()->GetSnapNames(vol).empty());
    EXPECT_NE(LookupIn(vol, KOLM_ROOT_OBJ_ID, "f"), 0u);
    if (!lite) {
      // The counts return to what they were before the snapshot, not to `before`: the live file
      // still holds its blocks until the volume goes.
      EXPECT_EQ(RefCounts(), written);
    }
    Check();

    {
      LogCapture log;
      ASSERT_EQ(DeleteVolume(vol), TSK_OK);
      const std::string u = KOLMUUIDToString(vol);
      EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Deleting FS tree for snapshot " + u + "~0.\n"));
      EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Volume " + u + " successfully deleted.\n"));
    }
    EXPECT_EQ(server()->GetNumProcessedSnap(), processed + 1);
    EXPECT_EQ(VolumeRecord(vol), TSK_NOT_FOUND);
    EXPECT_EQ(SnapRecord(vol, 0), TSK_NOT_FOUND);
    EXPECT_TRUE(SnapIds(vol).empty());
    EXPECT_EQ(VolumeDir(vol), 0u);
    if (!lite) {
      EXPECT_EQ(RefCounts(), before);
    }
    Check();
  }
}

TEST_F(VolDeleteTest, FailedDeletionsCountNothing) {
  const ZARNUUID vol = Create("alpha");
  ASSERT_EQ(Snapshot(vol, 1, "daily"), TSK_OK);
  struct Case {
    const char* what;
    ZARNUUID volume;
    uint64_t snapId;
    bool withDir;
  };
  // All three cases must end in TSK_NOT_FOUND, by different ways. The first two leave the
  // directory out, so the missing record alone makes them fail; the third has a record and fails
  // on the directory.
  const Case cases[] = {
      {"a snapshot without a record", vol, 4, false},
      {"a volume without a record", Uuid(9, 9), 1, false},
      // The snapshot has no recorded name: the directory removal fails and
      // takes the record's deletion with it.
      {"a snapshot whose directory is unknown", vol, 1, true},
  };
  // Makes the server forget the name while the directory "daily" stays. It is done ahead of the
  // loop and does not disturb the first two cases, which do not ask for the directory.
  server()->RemoveSnapName(vol, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const uint64_t processed = server()->GetNumProcessedSnap();
    // The catalogue step is called directly because the engine would first work through the blocks
    // of snapshot 1, which has to stay intact for the checks after each case.
    EXPECT_EQ(CatalogueDeleteSnapshot(c.volume, c.snapId, c.withDir), TSK_NOT_FOUND);
    EXPECT_EQ(server()->GetNumProcessedSnap(), processed);
    EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Failed to delete snapshot " +
                        KOLMUUIDToString(c.volume) + "~" + std::to_string(c.snapId) + ": " +
                        St(TSK_NOT_FOUND) + "\n"));
    EXPECT_EQ(SnapIds(vol), (std::vector<uint64_t>{0, 1}));
    EXPECT_NE(MgmtDir(vol, "daily"), 0u);
  }
  Check();
}

TEST_F(VolDeleteTest, ATaggedDeletionReplaysItsOutcome) {
  const ZARNUUID vol = Create("alpha");
  WriteFile(vol, "f", 2);
  ASSERT_EQ(Snapshot(vol, 1, "daily"), TSK_OK);
  ASSERT_EQ(Snapshot(vol, 2, "weekly"), TSK_OK);
  const uint64_t processed = server()->GetNumProcessedSnap();
  // The second snapshot is left in place so that the volume deletion later in this test has
  // something to be refused for.
  ASSERT_EQ(DeleteSnapshot(vol, 1, true, true, 7), TSK_OK);
  EXPECT_EQ(server()->GetNumProcessedSnap(), processed + 1);
  Check();
  const std::map<uint64_t, int64_t> counts = RefCounts();
  {
    // The same request again: answered from its tag, nothing deleted.
    LogCapture log;
    EXPECT_EQ(DeleteSnapshot(vol, 1, true, true, 7), TSK_OK);
    EXPECT_FALSE(LogCapture::Contains("Deleting FS tree"));
    EXPECT_FALSE(LogCapture::Contains("successfully deleted"));
  }
  EXPECT_EQ(server()->GetNumProcessedSnap(), processed + 1);
  EXPECT_EQ(SnapIds(vol), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(RefCounts(), counts);
  // Another tag is another request: snapshot 1 is gone.
  EXPECT_EQ(DeleteSnapshot(vol, 1, true, true, 8), TSK_NOT_FOUND);

  // A refused volume deletion saves no tag: once the snapshot is gone the
  // same request deletes the volume, and then replays.
  EXPECT_EQ(DeleteVolume(vol, true, 9), TSK_NOT_EMPTY);
  ASSERT_EQ(DeleteSnapshot(vol, 2, true, true, 10), TSK_OK);
  ASSERT_EQ(DeleteVolume(vol, true, 9), TSK_OK);
  Check();
  {
    LogCapture log;
    EXPECT_EQ(DeleteVolume(vol, true, 9), TSK_OK);
    EXPECT_FALSE(LogCapture::Contains("Deleting FS tree"));
    EXPECT_FALSE(LogCapture::Contains("successfully deleted"));
  }
  // Tag 11 has no saved outcome, so the request reaches the catalogue and finds no volume, whereas
  // tag 9 just above still answers TSK_OK.
  EXPECT_EQ(DeleteVolume(vol, true, 11), TSK_NOT_FOUND);
  EXPECT_EQ(VolumeRecord(vol), TSK_NOT_FOUND);
}

TEST_F(VolDeleteTest, MarkingASnapshotForDeletion) {
  const ZARNUUID vol = Create("alpha");
  WriteFile(vol, "f", 2);
  ASSERT_EQ(Snapshot(vol, 1, "daily"), TSK_OK);
  ASSERT_EQ(Snapshot(vol, 2, "weekly"), TSK_OK);
  ASSERT_EQ(Snapshot(vol, 3, "unnamed"), TSK_OK);
  // A snapshot whose name the server does not know: no directory to remove.
  server()->RemoveSnapName(vol, 3);
  EXPECT_TRUE(Pending(vol).empty());
  SnapInfo before;
  ASSERT_EQ(SnapRecord(vol, 1, &before), TSK_OK);

  {
    LogCapture log;
    ASSERT_EQ(MarkDeleted(vol, 1), TSK_OK);
    EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Volume " + KOLMUUIDToString(vol) +
                        " set deleted state: " + St(TSK_OK) + "\n"));
  }
  SnapInfo marked;
  ASSERT_EQ(SnapRecord(vol, 1, &marked), TSK_OK);
  EXPECT_EQ(marked.state, SnapInfo::kStateDeletePending);
  // Only the state changed.
  EXPECT_EQ(marked.fsTreeAddr, before.fsTreeAddr);
  EXPECT_EQ(marked.numBlks, before.numBlks);
  EXPECT_EQ(marked.numObjs, before.numObjs);
  EXPECT_EQ(marked.sharedBlks, before.sharedBlks);
  // Marking removes the directory and the server's name entry at once, long before the blocks go.
  // The neighbour "weekly" has to keep both.
  EXPECT_EQ(MgmtDir(vol, "daily"), 0u);
  EXPECT_NE(MgmtDir(vol, "weekly"), 0u);
  EXPECT_EQ(server()->GetSnapNames(vol), (KOLMFSContext::SnapNameMap{{2, "weekly"}}));
  EXPECT_EQ(Pending(vol), std::set<uint64_t>{1});
  // (The store check restarts the background tasks, which delete what is
  // marked: it runs last.)

  // The unknown name is no failure.
  ASSERT_EQ(MarkDeleted(vol, 3), TSK_OK);
  EXPECT_EQ(Pending(vol), (std::set<uint64_t>{1, 3}));
  // Marking again changes nothing.
  ASSERT_EQ(MarkDeleted(vol, 1), TSK_OK);
  EXPECT_EQ(Pending(vol), (std::set<uint64_t>{1, 3}));
  // An unknown snapshot: its failure, nothing marked.
  EXPECT_EQ(MarkDeleted(vol, 9), TSK_NOT_FOUND);
  EXPECT_EQ(Pending(vol), (std::set<uint64_t>{1, 3}));
  EXPECT_TRUE(Pending(volume_).empty());
  EXPECT_NE(MgmtDir(vol, "weekly"), 0u);
  Check();
}

TEST_F(VolDeleteTest, HighestSnapshotIdsAndDeletionManagers) {
  struct Case {
    const char* what;
    ZARNUUID volume;
    std::vector<uint64_t> snapshots;
    uint64_t nextSnapId;  // 0: as the snapshots left it
    uint64_t highest;
  };
  // The expected value is the larger of nextSnapId - 1 and the highest snapshot id. In the first
  // case 10 - 1 = 9 beats 3; in the second 5 - 1 = 4 loses to 12. The last case leaves nextSnapId
  // alone and gets 2 from snapshots 1 and 2, and a volume without snapshots gives 0.
  const Case cases[] = {
      {"nextSnapId past every id", Uuid(0x10, 1), {3}, 10, 9},
      {"an id past nextSnapId - 1", Uuid(0x20, 2), {4, 12}, 5, 12},
      {"no snapshot", Uuid(0x30, 3), {}, 0, 0},
      {"snapshots as taken", Uuid(0x40, 4), {1, 2}, 0, 2},
  };
  std::set<ZARNUUID> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Create(c.what, c.volume), c.volume);
    for (uint64_t id : c.snapshots) {
      ASSERT_EQ(Snapshot(c.volume, id, "s" + std::to_string(id)), TSK_OK);
    }
    if (c.nextSnapId != 0) {
      SetNextSnapId(c.volume, c.nextSnapId);
    }
    // Replaced by the scan.
    server()->SetHighestSnapId(c.volume, 77);
    want.insert(c.volume);
  }
  // The scan has to replace the stored value, not raise it. The preset 77 is above all the
  // expected results, so a scan that kept the larger of old and new would fail in all four cases.
  ASSERT_EQ(Fiber([&] { return KOLMVolume::GetSubvolMaxSnapId(server()); }), TSK_OK);
  for (const Case& c : cases) {
    EXPECT_EQ(server()->GetHighestSnapId(c.volume), c.highest) << c.what;
  }
  EXPECT_EQ(server()->GetHighestSnapId(volume_), 0u);
  // One manager for each volume but the management one.
  const std::vector<ZARNUUID> managers = server()->GetSnapDeleteMgrVolumes();
  // The sizes are compared first because the set below would swallow a volume that was listed
  // twice.
  EXPECT_EQ(managers.size(), want.size());
  EXPECT_EQ(std::set<ZARNUUID>(managers.begin(), managers.end()), want);
  Check();
}

TEST_F(VolDeleteTest, WithoutAnOpenRootUndoTreeNothingIsResumed) {
  const ZARNUUID vol = Create("alpha");
  ASSERT_EQ(Snapshot(vol, 1, "daily"), TSK_OK);
  ASSERT_EQ(Snapshot(vol, 2, "weekly"), TSK_OK);
  ASSERT_EQ(MarkDeleted(vol, 1), TSK_OK);
  // The manager stopped: what is queued stays queued, to be looked at.
  server()->CreateSnapDeleteMgr(vol);
  server()->StopSnapshotDeletion(false);
  KOLMRootUndoTree unopened;
  // Covers a null tree and one that was never opened. Both must return TSK_OK and queue nothing,
  // not even the marked snapshot. The cast gives both list elements the same pointer type, without
  // which the loop's list has no deducible type.
  for (KOLMRootUndoTree* undo : {static_cast<KOLMRootUndoTree*>(nullptr), &unopened}) {
    EXPECT_EQ(Fiber([&] { return kolmvol::ResumeSnapshotDeletions(server(), undo); }), TSK_OK);
    EXPECT_TRUE(server()->GetSnapDeleteTasks(vol).empty());
  }
  // With the store's tree the marked snapshot is queued.
  ASSERT_EQ(Fiber([&] { return KOLMVolume::ResumePendingSnapshotDeletion(server()); }), TSK_OK);
  const std::vector<KOLMVolSnapDelete::SnapDeleteTask> tasks = server()->GetSnapDeleteTasks(vol);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].snapId, 1u);
  Check();
}

TEST_F(VolDeleteTest, ResumingDeletionsQueuesEachSnapshotOnce) {
  const ZARNUUID a = Create("a", Uuid(0x10, 1));
  const ZARNUUID b = Create("b", Uuid(0x20, 2));
  // The managers stopped: what is queued stays queued, to be looked at.
  server()->CreateSnapDeleteMgr(a);
  server()->CreateSnapDeleteMgr(b);
  server()->StopSnapshotDeletion(false);
  // Nothing checkpointed or marked: nothing queued.
  ASSERT_EQ(Fiber([&] { return KOLMVolume::ResumePendingSnapshotDeletion(server()); }), TSK_OK);
  EXPECT_TRUE(server()->GetSnapDeleteTasks(a).empty());
  EXPECT_TRUE(server()->GetSnapDeleteTasks(b).empty());

  // The newest snapshot of each volume (a~4, b~2) stays.
  for (uint64_t id : {1, 2, 3, 4}) {
    ASSERT_EQ(Snapshot(a, id, "a" + std::to_string(id)), TSK_OK);
  }
  ASSERT_EQ(Snapshot(b, 1, "b1"), TSK_OK);
  ASSERT_EQ(Snapshot(b, 2, "b2"), TSK_OK);
  ASSERT_EQ(MarkDeleted(a, 1), TSK_OK);
  ASSERT_EQ(MarkDeleted(a, 3), TSK_OK);
  ASSERT_EQ(MarkDeleted(b, 1), TSK_OK);

  // The running deletion of a~3 reached file block 40 of object 7.
  const KOLMFileSysTreeKey reached = KOLMFileSysTreeKey::Make(7, KEY_FILE, 40);
  KOLMRootUndoTree* undo = metaStore()->Tree<KOLMRootUndoTree>();
  ASSERT_NE(undo, nullptr);
  ASSERT_TRUE(undo->opened());
  // Writes the checkpoint by hand, in its own physical transaction, in place of interrupting a
  // real deletion at a known point. If the transaction cannot begin, nothing is inserted.
  ASSERT_EQ(Fiber([&] {
              KOLMPhysicalTxn txn;
              TSK_ReturnStatus st = server()->GetPhysicalLog()->Begin(
                  &txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
              if (st != TSK_OK) {
                return st;
              }
              KOLMRootUndoTreeVal existing;
              // The entry is filed under volume `a`. Its value holds the two words of the reached
              // key with snapshot id 3 between them, from which the resume step must rebuild
              // exactly `reached`.
              st = undo->Insert(&txn, KOLMRootUndoTreeKey::Make(a, KOLMUndoSingleEntrySeq),
                                KOLMRootUndoTreeVal::MakeCheckpoint(reached.word0(), 3,
                                                                    reached.word1()),
                                &existing);
              txn.Commit(false);
              return st;
            }),
            TSK_OK);

  // Snapshot a~3 is both checkpointed and marked, and the second round meets queues that are
  // already filled. In either round `a` must have two tasks, not three or four.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    LogCapture log;
    ASSERT_EQ(Fiber([&] { return KOLMVolume::ResumePendingSnapshotDeletion(server()); }), TSK_OK);
    EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": snapDelCkpt objId=7 type=" +
                        std::to_string(KEY_FILE) + " snapId=3 blkOff=40\n"));
    // The checkpointed deletion first, from its key; then the marked ones,
    // from the start. A second requeue adds nothing.
    const std::vector<KOLMVolSnapDelete::SnapDeleteTask> ta = server()->GetSnapDeleteTasks(a);
    ASSERT_EQ(ta.size(), 2u);
    EXPECT_EQ(ta[0].snapId, 3u);
    ASSERT_TRUE(ta[0].hasResumeKey);
    EXPECT_EQ(ta[0].resumeKey, reached);
    EXPECT_EQ(ta[1].snapId, 1u);
    EXPECT_FALSE(ta[1].hasResumeKey);
    const std::vector<KOLMVolSnapDelete::SnapDeleteTask> tb = server()->GetSnapDeleteTasks(b);
    ASSERT_EQ(tb.size(), 1u);
    EXPECT_EQ(tb[0].snapId, 1u);
    EXPECT_FALSE(tb[0].hasResumeKey);
  }

  // The checkpoint is made up: no deletion has worked through the records before its key. It has
  // to go before Check restarts the background tasks, or the deletion of a~3 would start from that
  // key and pass over what lies before it.
  ASSERT_EQ(Fiber([&] {
              return llog()->RemoveSnapDeleteCheckpoint(KOLMVolSnapTreeNS::SnapshotKey(a, 3));
            }),
            TSK_OK);
  Check();
}

// What a restarted server reads back of committed deletions and marks: from
// the replayed log.
TEST_F(VolDeleteTest, DeletionsAndMarksAreFoundAgainAfterARestart) {
  const ZARNUUID kept = Create("kept", Uuid(0x10, 1));
  const ZARNUUID gone = Create("gone", Uuid(0x20, 2));
  WriteFile(kept, "f", 3);
  WriteFile(gone, "g", 2);
  ASSERT_EQ(Snapshot(kept, 1, "daily"), TSK_OK);
  ASSERT_EQ(Snapshot(kept, 2, "weekly"), TSK_OK);
  ASSERT_EQ(Snapshot(kept, 3, "monthly"), TSK_OK);
  ASSERT_EQ(DeleteSnapshot(kept, 1), TSK_OK);
  ASSERT_EQ(MarkDeleted(kept, 2), TSK_OK);
  ASSERT_EQ(DeleteVolume(gone), TSK_OK);
  // Taken with ~1 and the volume `gone` already deleted but ~2 merely marked, so the references of
  // ~2 are still included.
  const std::map<uint64_t, int64_t> counts = RefCounts();

  // The start scans the catalogue and requeues the marked snapshot, whose
  // deletion then runs.
  Restart(true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(server()->GetMgmtVolUUID(), volume_);
  // The resumed deletion runs in the background, so the test polls until two records, ~0 and ~3,
  // are left. It waits at most 6000 times 10 ms, about a minute. Running out of time does not fail
  // here; the comparison that follows reports it.
  for (int i = 0; i < 6000 && SnapIds(kept).size() != 2; i++) {
    usleep(10000);
  }
  EXPECT_EQ(SnapIds(kept), (std::vector<uint64_t>{0, 3}));
  EXPECT_TRUE(Pending(kept).empty());
  EXPECT_EQ(VolumeRecord(gone), TSK_NOT_FOUND);
  EXPECT_TRUE(SnapIds(gone).empty());
  EXPECT_EQ(VolumeDir(gone), 0u);
  EXPECT_NE(MgmtDir(kept, "default"), 0u);
  EXPECT_EQ(MgmtDir(kept, "daily"), 0u);
  EXPECT_EQ(MgmtDir(kept, "weekly"), 0u);
  EXPECT_NE(MgmtDir(kept, "monthly"), 0u);
  // Each of the file's blocks lost the reference of ~2.
  std::map<uint64_t, int64_t> less = counts;
  // This holds for the whole map because the blocks of `gone` have already left it. The live
  // snapshot and ~3 still refer to the file's blocks, so no count reaches 0; a zero kept in `less`
  // would not match RefCounts, which leaves zeros out.
  for (auto& [b, c] : less) {
    c--;
  }
  EXPECT_EQ(RefCounts(), less);
  EXPECT_EQ(server()->GetHighestSnapId(kept), 3u);
  // The deleted volume must not get a manager back from the start-up scan, and the management
  // volume has none either.
  EXPECT_EQ(server()->GetSnapDeleteMgrVolumes(), std::vector<ZARNUUID>{kept});
  EXPECT_TRUE(server()->GetSnapDeleteTasks(kept).empty());
  Check();
}

}  // namespace
