// Snapshots and clones of the catalogue: snapshot ids, the trees and counters
// of the snapshot and the live volume, file data across snapshots and
// clones (in both reference modes, with the reference count of every data
// block checked outside lite mode), tagged replays, the reference walk's
// bound, failures that leave the server's snapshot state alone, and the
// "@clone" rename of a management-volume snapshot directory. The fixture's
// volume serves as the management volume.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/create.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/obj_path.h"
#include "kolm/fs/rename.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/trees/interval.h"
#include "kolm/volume/backend_gateway.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using W = KOLMFileSysRcrdWord0;
using SnapInfo = KOLMVolSnapTreeValSnapInfo;
using VolInfo = KOLMVolSnapTreeValVolInfo;

constexpr uint64_t kBlk = 4096;

using fstest::Uuid;

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>(seed + i * 7 % 61);
  }
  return s;
}

// A snapshot of a volume: {volume, id}.
struct Tree {
  ZARNUUID volume;
  uint64_t snapId = 0;
};

class VolumeSnapBase : public FSTest {
 protected:
  // The fixture volume is the store's management volume.
  VolumeSnapBase() { useMgmtVolume_ = true; }

  ZARNUUID NewVolume(const std::string& name) {
    KOLMVolumeConfig c;
    c.name = name;
    ZARNUUID v;
    uint64_t inode = 0;
    EXPECT_EQ(Fiber([&] { return KOLMVolume::CreateVolume(server(), c, &v, &inode); }), TSK_OK);
    trees_.push_back({v, 0});
    return v;
  }

  TSK_ReturnStatus Snapshot(const ZARNUUID& v, uint64_t id, const std::string& name,
                            bool tagged = false, uint16_t tag = 0, uint64_t* inode = nullptr) {
    uint64_t ino = 0;
    const TSK_ReturnStatus st = Fiber([&] {
      return KOLMVolume::SnapshotVolume(server(), v, 0, name, id, client_, tagged, tag, &ino);
    });
    if (st == TSK_OK) {
      AddTree({v, id});
    }
    if (inode != nullptr) {
      *inode = ino;
    }
    return st;
  }
  TSK_ReturnStatus Clone(const ZARNUUID& v, uint64_t snap, const ZARNUUID& to) {
    const TSK_ReturnStatus st =
        Fiber([&] { return KOLMVolume::CloneVolume(server(), v, snap, "copy", to); });
    if (st == TSK_OK) {
      AddTree({to, 0});
    }
    return st;
  }
  void AddTree(const Tree& t) {
    for (const Tree& have : trees_) {
      if (have.volume == t.volume && have.snapId == t.snapId) {
        return;
      }
    }
    trees_.push_back(t);
  }

  VolInfo VolumeRecord(const ZARNUUID& v) {
    VolInfo info;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLMVolSnapTreeNS::VolSnapView(s).LookupVolume(v, &info);
              }),
              TSK_OK);
    return info;
  }
  TSK_ReturnStatus SnapRecord(const ZARNUUID& v, uint64_t id, SnapInfo* info) {
    return InSession(
        [&](Session* s) { return KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(v, id, info); });
  }
  void SetNextSnapId(const ZARNUUID& v, uint64_t next) {
    VolInfo info = VolumeRecord(v);
    info.nextSnapId = next;
    ASSERT_EQ(InSession([&](Session* s) {
                return KOLMVolSnapTreeNS::VolSnapView(s).UpdateVolume(info, false);
              }),
              TSK_OK);
  }

  // A new file `name` in the root of the volume's live snapshot, holding `data`.
  uint64_t NewFile(const ZARNUUID& v, const std::string& name, const std::string& data) {
    uint64_t id = 0;
    EXPECT_EQ(InVolumeSession(v,
                              [&](Session* s) {
                                uint64_t inode = 0;
                                TSK_ReturnStatus st = KOLMCreateFileWithTxn(
                                    server(), s, v, 0, KOLM_ROOT_OBJ_ID, name.c_str(), 0, 0,
                                    0644, false, &id, &inode);
                                return st;
                              }),
              TSK_OK);
    Write(v, id, 0, data);
    return id;
  }
  void Write(const ZARNUUID& v, uint64_t id, uint64_t offset, const std::string& data) {
    EXPECT_EQ(InVolumeSession(v,
                              [&](Session* s) {
                                KOLMFileIOInfo io;
                                io.offset = offset;
                                io.length = data.size();
                                io.buffer = const_cast<char*>(data.data());
                                return KOLMWriteWithTxn(server(), s, id, &io, 0, false, nullptr);
                              }),
              TSK_OK);
  }
  std::string Read(const ZARNUUID& v, uint64_t snap, uint64_t id, size_t n) {
    std::string out(n, '\0');
    uint64_t got = 0;
    EXPECT_EQ(InVolumeSession(
                  v,
                  [&](Session* s) {
                    KOLMFileIOInfo io;
                    io.offset = 0;
                    io.length = n;
                    io.buffer = out.data();
                    return KOLMReadWithTxn(server(), s, id, &io, &got);
                  },
                  snap),
              TSK_OK);
    out.resize(got);
    return out;
  }

  bool Lite() const { return (server()->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0; }

  // Data block -> the number of the given trees whose extents hold it.
  std::map<uint64_t, int64_t> Holders(const std::vector<Tree>& trees) {
    std::map<uint64_t, int64_t> holders;
    for (const Tree& t : trees) {
      EXPECT_EQ(InVolumeSession(
                    t.volume,
                    [&](Session* s) {
                      KOLMFSExtentCache::StackedIterator it;
                      TSK_ReturnStatus st = s->FSScan(
                          KOLMFileSysTreeKey{}, KOLMLimits<KOLMFileSysTreeKey>::Max(), &it);
                      while (st == TSK_OK && !it.AtEnd()) {
                        const KOLMFileSysInterval& cur = it.Current();
                        if (cur.defined() && W::IsExtent(cur.start, cur.value)) {
                          KOLMChunkStore* store = nullptr;
                          uint64_t blk = 0;
                          st = server()->DCSBlkNumInfo(W::Pblk(cur.value), &store, &blk);
                          for (uint64_t b = 0; st == TSK_OK && b < W::Nblks(cur.value); b++) {
                            holders[blk + b]++;
                          }
                        }
                        if (st == TSK_OK) {
                          st = it.AdvanceThroughUndefined();
                        }
                      }
                      return st;
                    },
                    t.snapId),
                TSK_OK);
    }
    return holders;
  }
  // Outside lite mode every data block of the trees counts one reference per tree holding
  // it (after a write-back of the committed counts).
  void ExpectOneReferencePerTree() {
    if (Lite()) {
      return;
    }
    const std::map<uint64_t, int64_t> holders = Holders(trees_);
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] { st = llog()->Flush(false, false); });
    ASSERT_EQ(st, TSK_OK);
    OnFiber([&] {
      for (const auto& [blk, n] : holders) {
        int64_t count = 0;
        EXPECT_EQ(TreeRefCount(blk, &count), TSK_OK);
        EXPECT_EQ(count, n) << "block " << blk;
      }
    });
  }
  std::vector<int64_t> Counts(const std::vector<uint64_t>& blocks) {
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] { st = llog()->Flush(false, false); });
    EXPECT_EQ(st, TSK_OK);
    std::vector<int64_t> counts;
    OnFiber([&] {
      for (uint64_t b : blocks) {
        int64_t c = 0;
        EXPECT_EQ(TreeRefCount(b, &c), TSK_OK);
        counts.push_back(c);
      }
    });
    return counts;
  }
  // The file's bytes in the snapshot equal `want` (a failure names the first difference).
  void ExpectData(const ZARNUUID& v, uint64_t snap, uint64_t id, const std::string& want) {
    const std::string got = Read(v, snap, id, want.size());
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
      at++;
    }
    EXPECT_TRUE(got == want) << KOLMUUIDToString(v) << "~" << snap << ": " << got.size()
                             << " bytes read, first difference at byte " << at;
  }
  // The references of every tree made so far, and the consistency check of the whole store.
  void ExpectAllClean() {
    ExpectOneReferencePerTree();
    ExpectConsistent();
  }

  // The directory of the volume's snapshots in the management volume.
  uint64_t VolDir(const ZARNUUID& v) {
    uint64_t id = 0;
    const std::string name = KOLMUUIDToString(v);
    InSession([&](Session* s) {
      return KOLM_LookupInCurDir(s, server()->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES),
                                 name.data(), name.size(), false, &id, nullptr, nullptr);
    });
    return id;
  }
  uint64_t LookupIn(uint64_t dir, const std::string& name) {
    uint64_t id = 0;
    InSession([&](Session* s) {
      return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), false, &id, nullptr, nullptr);
    });
    return id;
  }

  ZARNUUID client_ = Uuid(0xc1, 0xc2);
  std::vector<Tree> trees_;
};

class VolumeSnapTest : public VolumeSnapBase {};

// Both reference modes: false counts references per snapshot, true is lite mode.
class VolumeSnapModeTest : public VolumeSnapBase, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VolumeSnapBase::SetUp();
    if (GetParam()) {
      OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
    }
  }
};

INSTANTIATE_TEST_SUITE_P(RefModes, VolumeSnapModeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Lite") : std::string("Full");
                         });

TEST_P(VolumeSnapModeTest, SnapshotIdsFollowTheVolumesNextIdAndTheSnapshotKeepsTheOldTree) {
  const ZARNUUID v = NewVolume("vol");
  NewFile(v, "f", Bytes(3 * kBlk, 'a'));
  SetNextSnapId(v, 7);
  SnapInfo before;
  ASSERT_EQ(SnapRecord(v, 0, &before), TSK_OK);
  ASSERT_GT(before.numBlks, 0);

  LogCapture log;
  ASSERT_EQ(Snapshot(v, 7, "seven"), TSK_OK);
  SnapInfo snap, live;
  ASSERT_EQ(SnapRecord(v, 7, &snap), TSK_OK);
  ASSERT_EQ(SnapRecord(v, 0, &live), TSK_OK);
  EXPECT_EQ(snap.fsTreeAddr, before.fsTreeAddr);
  EXPECT_EQ(snap.numBlks, before.numBlks);
  EXPECT_EQ(snap.numObjs, before.numObjs);
  EXPECT_EQ(snap.name, before.name);  // the record keeps the source's name
  EXPECT_NE(live.fsTreeAddr, before.fsTreeAddr);
  EXPECT_EQ(live.numBlks, before.numBlks);
  EXPECT_EQ(live.sharedBlks, static_cast<uint64_t>(live.numBlks));
  EXPECT_EQ(VolumeRecord(v).nextSnapId, 8u);
  EXPECT_EQ(server()->GetHighestSnapId(v), 7u);
  EXPECT_EQ(server()->GetLatestStamp(), 7u);
  EXPECT_EQ(server()->GetSnapNames(v), (KOLMFSContext::SnapNameMap{{7, "seven"}}));
  EXPECT_NE(LookupIn(VolDir(v), "seven"), 0u);
  EXPECT_TRUE(LogCapture::Contains("successfully snapshotted. New stamp updated to: 7"));
  ExpectAllClean();

  // An id below the next one is refused and changes nothing.
  for (uint64_t id : {uint64_t{0}, uint64_t{6}, uint64_t{7}}) {
    EXPECT_EQ(Snapshot(v, id, "again"), KOLMWrapErrno(EINVAL)) << id;
  }
  EXPECT_EQ(KOLMWrapErrno(EINVAL), static_cast<TSK_ReturnStatus>(0x2bad0016));
  EXPECT_EQ(VolumeRecord(v).nextSnapId, 8u);
  SnapInfo liveAgain;
  ASSERT_EQ(SnapRecord(v, 0, &liveAgain), TSK_OK);
  EXPECT_EQ(liveAgain.fsTreeAddr, live.fsTreeAddr);
  EXPECT_EQ(server()->GetHighestSnapId(v), 7u);
  EXPECT_EQ(LookupIn(VolDir(v), "again"), 0u);

  ASSERT_EQ(Snapshot(v, 8, "eight"), TSK_OK);
  EXPECT_EQ(VolumeRecord(v).nextSnapId, 9u);
  EXPECT_EQ(server()->GetHighestSnapId(v), 8u);
  EXPECT_EQ(server()->GetLatestStamp(), 8u);
  SnapInfo eight;
  ASSERT_EQ(SnapRecord(v, 8, &eight), TSK_OK);
  EXPECT_EQ(eight.fsTreeAddr, live.fsTreeAddr);
  ExpectAllClean();
}

TEST_P(VolumeSnapModeTest, SnapshotAndCloneKeepTheirDataWhileEachSideDiverges) {
  const ZARNUUID v = NewVolume("vol");
  const size_t n = 3 * kBlk;
  const std::string a = Bytes(n, 'a'), b = Bytes(n, 'b'), c = Bytes(n, 'c');
  const uint64_t f = NewFile(v, "f", a);
  ExpectAllClean();

  ASSERT_EQ(Snapshot(v, 1, "one"), TSK_OK);
  ExpectAllClean();
  Write(v, f, 0, b);
  ExpectData(v, 1, f, a);
  ExpectData(v, 0, f, b);
  ExpectAllClean();

  const ZARNUUID copy = Uuid(0x77, 0x88);
  ASSERT_EQ(Clone(v, 1, copy), TSK_OK);
  EXPECT_EQ(VolumeRecord(copy).name, "copy");
  EXPECT_NE(VolDir(copy), 0u);
  ExpectData(copy, 0, f, a);
  ExpectAllClean();
  Write(copy, f, kBlk, c.substr(0, kBlk));
  const std::string diverged = a.substr(0, kBlk) + c.substr(0, kBlk) + a.substr(2 * kBlk);
  ExpectData(copy, 0, f, diverged);
  ExpectData(v, 1, f, a);
  ExpectData(v, 0, f, b);
  ExpectAllClean();

  // A second clone of the same snapshot, and a clone onto an existing volume refused.
  const ZARNUUID second = Uuid(0x99, 0xaa);
  ASSERT_EQ(Clone(v, 1, second), TSK_OK);
  ExpectData(second, 0, f, a);
  EXPECT_EQ(Clone(v, 0, second), TSK_EXISTS);
  ExpectData(second, 0, f, a);
  ExpectAllClean();
}

// Snapshots of one volume must not change how another volume's tree tells its
// own nodes from shared ones, also across a restart.
TEST_P(VolumeSnapModeTest, SnapshotsOfTwoVolumesAndARestartKeepEveryTreeApart) {
  const ZARNUUID a = NewVolume("a");
  const ZARNUUID b = NewVolume("b");
  const size_t n = 3 * kBlk;
  const std::string x = Bytes(n, 'x'), y = Bytes(n, 'y'), z = Bytes(n, 'z'), w = Bytes(n, 'w');
  std::vector<uint64_t> fa, fb;
  for (int i = 0; i < 40; i++) {
    fa.push_back(NewFile(a, "a" + std::to_string(i), x));
    fb.push_back(NewFile(b, "b" + std::to_string(i), x));
  }
  ASSERT_EQ(Snapshot(a, 1, "a1"), TSK_OK);
  SetNextSnapId(b, 5);
  ASSERT_EQ(Snapshot(b, 5, "b5"), TSK_OK);
  for (uint64_t f : fa) {
    Write(a, f, 0, y);
  }
  ExpectAllClean();
  Restart(true);
  // The reference mode is the store's: it comes back with it.
  EXPECT_EQ(Lite(), GetParam());
  for (uint64_t f : fb) {
    Write(b, f, 0, y);
  }
  ASSERT_EQ(Snapshot(a, 2, "a2"), TSK_OK);
  for (uint64_t f : fa) {
    Write(a, f, 0, z);
  }
  ASSERT_EQ(Snapshot(b, 6, "b6"), TSK_OK);
  for (uint64_t f : fb) {
    Write(b, f, 0, w);
  }
  for (uint64_t f : fa) {
    ExpectData(a, 1, f, x);
    ExpectData(a, 2, f, y);
    ExpectData(a, 0, f, z);
  }
  for (uint64_t f : fb) {
    ExpectData(b, 5, f, x);
    ExpectData(b, 6, f, y);
    ExpectData(b, 0, f, w);
  }
  ExpectAllClean();
}

// A counted store turns lite at its next start, before any snapshot; then
// three snapshots with writes between them, and a clone of one snapshot into
// a volume whose key comes before the source's. The live volume and the clone
// then change their files: every tree keeps its bytes, and the check of the
// whole store is clean, whichever volume it walks first (the clone reaches
// the source's own nodes through extents it reads as shared).
class VolumeSnapUpgradeTest : public VolumeSnapBase,
                              public testing::WithParamInterface<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(ClonedSnapshot, VolumeSnapUpgradeTest, testing::Values(1, 2, 3));

TEST_P(VolumeSnapUpgradeTest, SnapshotsAndACloneAfterTheUpgradeKeepTheirBytesAndCheckClean) {
  ASSERT_FALSE(Lite());
  const ZARNUUID v = NewVolume("vol");
  constexpr size_t kFiles = 40;
  const size_t n = 3 * kBlk;
  // Each tree's expected file contents.
  std::map<uint64_t, std::vector<std::string>> want;
  std::vector<uint64_t> files;
  for (size_t i = 0; i < kFiles; i++) {
    want[0].push_back(Bytes(n, static_cast<char>('a' + i % 20)));
    files.push_back(NewFile(v, "f" + std::to_string(i), want[0][i]));
  }
  auto write = [&](const ZARNUUID& vol, std::vector<std::string>* model, size_t i, uint64_t at,
                   const std::string& data) {
    Write(vol, files[i], at, data);
    (*model)[i].replace(at, data.size(), data);
  };
  Restart(true);
  ASSERT_TRUE(Lite());

  for (uint64_t id = 1; id <= 3; id++) {
    ASSERT_EQ(Snapshot(v, id, "s" + std::to_string(id)), TSK_OK);
    want[id] = want[0];
    for (size_t i = id - 1; i < kFiles; i += id + 1) {
      write(v, &want[0], i, (id - 1) * kBlk, Bytes(kBlk, static_cast<char>('A' + id)));
    }
  }
  const ZARNUUID copy = Uuid(0, 1);
  ASSERT_EQ(Clone(v, GetParam(), copy), TSK_OK);
  std::vector<std::string> copied = want[GetParam()];
  for (size_t i = 0; i < kFiles; i += 3) {
    write(copy, &copied, i, kBlk, Bytes(kBlk, 'x'));
    write(v, &want[0], (i + 1) % kFiles, 2 * kBlk, Bytes(kBlk, 'y'));
  }
  for (size_t i = 0; i < kFiles; i++) {
    for (const auto& [id, contents] : want) {
      ExpectData(v, id, files[i], contents[i]);
    }
    ExpectData(copy, 0, files[i], copied[i]);
  }
  ExpectAllClean();
}

TEST_F(VolumeSnapTest, ARepeatedTaggedSnapshotReplaysWithoutASecondOne) {
  const ZARNUUID v = NewVolume("vol");
  uint64_t first = 0, second = 0;
  ASSERT_EQ(Snapshot(v, 1, "daily", true, 9, &first), TSK_OK);
  ASSERT_NE(first, 0u);
  SnapInfo live;
  ASSERT_EQ(SnapRecord(v, 0, &live), TSK_OK);
  // The same request again (its id is below the next one now): the saved answer.
  ASSERT_EQ(Snapshot(v, 1, "daily", true, 9, &second), TSK_OK);
  EXPECT_EQ(second, first);
  EXPECT_EQ(VolumeRecord(v).nextSnapId, 2u);
  SnapInfo liveAfter;
  ASSERT_EQ(SnapRecord(v, 0, &liveAfter), TSK_OK);
  EXPECT_EQ(liveAfter.fsTreeAddr, live.fsTreeAddr);
  SnapInfo none;
  EXPECT_EQ(SnapRecord(v, 2, &none), TSK_NOT_FOUND);
  // Another tag is a new request.
  EXPECT_EQ(Snapshot(v, 1, "daily", true, 10), KOLMWrapErrno(EINVAL));
}

TEST_F(VolumeSnapTest, AFailedSnapshotLeavesTheServersSnapshotStateAlone) {
  const ZARNUUID v = NewVolume("vol");
  NewFile(v, "f", Bytes(2 * kBlk, 'x'));
  ASSERT_EQ(Snapshot(v, 1, "dup"), TSK_OK);
  SnapInfo live;
  ASSERT_EQ(SnapRecord(v, 0, &live), TSK_OK);
  const std::vector<int64_t> counts = [&] {
    std::vector<uint64_t> blocks;
    for (const auto& [blk, n] : Holders({{v, 0}})) {
      blocks.push_back(blk);
    }
    return Counts(blocks);
  }();

  // The name is taken in the management volume: the session fails after the clone.
  EXPECT_EQ(Snapshot(v, 2, "dup"), TSK_EXISTS);
  EXPECT_EQ(server()->GetHighestSnapId(v), 1u);
  EXPECT_EQ(server()->GetLatestStamp(), 1u);
  EXPECT_EQ(server()->GetSnapNames(v), (KOLMFSContext::SnapNameMap{{1, "dup"}}));
  EXPECT_EQ(VolumeRecord(v).nextSnapId, 2u);
  SnapInfo none, liveAfter;
  EXPECT_EQ(SnapRecord(v, 2, &none), TSK_NOT_FOUND);
  ASSERT_EQ(SnapRecord(v, 0, &liveAfter), TSK_OK);
  EXPECT_EQ(liveAfter.fsTreeAddr, live.fsTreeAddr);
  EXPECT_EQ(liveAfter.sharedBlks, live.sharedBlks);
  std::vector<uint64_t> blocks;
  for (const auto& [blk, n] : Holders({{v, 0}})) {
    blocks.push_back(blk);
  }
  EXPECT_EQ(Counts(blocks), counts);
  ExpectAllClean();
}

TEST_F(VolumeSnapTest, ASnapshotWhoseCommitFailsLeavesTheServersSnapshotStateAlone) {
  const ZARNUUID v = NewVolume("vol");
  const uint64_t f = NewFile(v, "f", Bytes(2 * kBlk, 'x'));
  ASSERT_EQ(Snapshot(v, 1, "first"), TSK_OK);
  SnapInfo live;
  ASSERT_EQ(SnapRecord(v, 0, &live), TSK_OK);

  // Everything of the session succeeds, its directory and name included; its group then
  // fails before any of it is kept (the log refuses work until a restart).
  KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
  ASSERT_EQ(fi->Arm(LLOG_GROUP_AGGREGATION, FAULT_INJECTION_TRANSIENT, TSK_NO_MEMORY), TSK_OK);
  fi->SetEnabled(true);
  EXPECT_EQ(Snapshot(v, 2, "second"), TSK_NO_MEMORY);
  fi->ClearAll();
  fi->SetEnabled(false);
  EXPECT_EQ(server()->GetHighestSnapId(v), 1u);
  EXPECT_EQ(server()->GetLatestStamp(), 1u);
  EXPECT_EQ(server()->GetSnapNames(v), (KOLMFSContext::SnapNameMap{{1, "first"}}));

  Restart(true);
  ASSERT_FALSE(HasFatalFailure());
  server()->SetMgmtVolUUID(volume_);
  ASSERT_EQ(Fiber([&] { return KOLMVolume::FillMgmtVolDirObjIds(server()); }), TSK_OK);
  EXPECT_EQ(VolumeRecord(v).nextSnapId, 2u);
  SnapInfo none, liveAfter;
  EXPECT_EQ(SnapRecord(v, 2, &none), TSK_NOT_FOUND);
  ASSERT_EQ(SnapRecord(v, 0, &liveAfter), TSK_OK);
  EXPECT_EQ(liveAfter.fsTreeAddr, live.fsTreeAddr);
  EXPECT_EQ(LookupIn(VolDir(v), "second"), 0u);
  EXPECT_NE(LookupIn(VolDir(v), "first"), 0u);

  // The same request goes through now; the start read the kept name back.
  ASSERT_EQ(Snapshot(v, 2, "second"), TSK_OK);
  EXPECT_EQ(server()->GetHighestSnapId(v), 2u);
  EXPECT_EQ(server()->GetSnapNames(v),
            (KOLMFSContext::SnapNameMap{{1, "first"}, {2, "second"}}));
  ExpectData(v, 2, f, Bytes(2 * kBlk, 'x'));
  ExpectAllClean();
}

TEST_F(VolumeSnapTest, AReferenceWalkPastTheLogRecordLimitChangesNothing) {
  const ZARNUUID v = NewVolume("vol");
  const uint64_t f = NewFile(v, "f", Bytes(kBlk, 'a'));
  // Blocks apart, so that each extent has reference entries of its own.
  for (uint64_t i = 1; i < 8; i++) {
    Write(v, f, 2 * i * kBlk, Bytes(kBlk, static_cast<char>('a' + i)));
  }
  std::vector<uint64_t> blocks;
  for (const auto& [blk, n] : Holders({{v, 0}})) {
    blocks.push_back(blk);
  }
  ASSERT_GE(blocks.size(), 8u);
  const std::vector<int64_t> counts = Counts(blocks);

  struct Case {
    const char* what;
    uint64_t limit;  // 0: the log's own
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {"a bound the first extents pass", 400, TSK_NO_RESOURCES},
      {"the log's own bound", 0, TSK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    TSK_ReturnStatus walked = TSK_OK;
    TSK_ReturnStatus ended = InSession([&](Session* s) {
      const uint64_t limit = c.limit != 0 ? c.limit : KOLMLogicalMaxRecordBytes(s);
      EXPECT_LT(KOLMLogicalMaxRecordBytes(s), s->log->journal().GetTotalSize());
      walked = KOLMFileSysTreeAdjustRefCountWithin(server(), s, v, 0, 1, limit);
      // Either way the session is not kept.
      return walked == TSK_OK ? TSK_ABORTED : walked;
    });
    EXPECT_EQ(walked, c.status);
    EXPECT_NE(ended, TSK_OK);
    if (c.status == TSK_NO_RESOURCES) {
      EXPECT_TRUE(LogCapture::Contains("pass the log record limit of 400"));
      EXPECT_TRUE(LogCapture::Contains("FS: Failed to bump ref-count: "));
    }
    EXPECT_EQ(Counts(blocks), counts);
  }
}

TEST_P(VolumeSnapModeTest, CloneRenameOfASnapshotDirectoryMakesTheVolume) {
  server()->param_.enableFileClone = true;
  const ZARNUUID v = NewVolume("vol");
  const std::string a = Bytes(2 * kBlk, 'q');
  const uint64_t f = NewFile(v, "f", a);
  ASSERT_EQ(Snapshot(v, 5, "5"), TSK_OK);
  ASSERT_EQ(Snapshot(v, 6, "weekly"), TSK_OK);
  Write(v, f, 0, Bytes(2 * kBlk, 'r'));
  const uint64_t volDir = VolDir(v);
  ASSERT_NE(volDir, 0u);

  struct Case {
    const char* dir;
    ZARNUUID target;
    TSK_ReturnStatus status;
    std::string data;  // what the new volume's file holds
  };
  const Case cases[] = {
      {"5", Uuid(0x51, 0x52), TSK_OK, a},
      {"default", Uuid(0x53, 0x54), TSK_OK, Bytes(2 * kBlk, 'r')},
      {"weekly", Uuid(0x55, 0x56), TSK_FAILURE, ""},  // a name that is no id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    LogCapture log;
    const std::string text = KOLMUUIDToString(c.target);
    const std::string dst = text + "@clone";
    EXPECT_EQ(Fiber([&] {
                return KOLMRename(server(), volume_, 0, volDir, c.dir, volDir, dst.c_str(),
                                  ZARNUUID{}, false, false, 0);
              }),
              c.status);
    if (c.status != TSK_OK) {
      EXPECT_EQ(VolDir(c.target), 0u);
      EXPECT_EQ(InSession([&](Session* s) {
                  return KOLMVolSnapTreeNS::VolSnapView(s).LookupVolume(c.target, nullptr);
                }),
                TSK_NOT_FOUND);
      continue;
    }
    AddTree({c.target, 0});
    EXPECT_TRUE(LogCapture::Contains("FS: Cloning " + KOLMUUIDToString(v) + "~" +
                                     (std::string(c.dir) == "default" ? "0" : c.dir) + " to " +
                                     text));
    EXPECT_EQ(VolumeRecord(c.target).name, "blah");
    EXPECT_NE(LookupIn(VolDir(c.target), "default"), 0u);
    ExpectData(c.target, 0, f, c.data);
    EXPECT_NE(LookupIn(volDir, c.dir), 0u);  // the source directory stays
    EXPECT_EQ(LookupIn(volDir, text), 0u);
  }
  ExpectAllClean();

  // The clone of the live volume and the live volume go their own ways.
  const ZARNUUID fromLive = cases[1].target;
  Write(v, f, 0, Bytes(kBlk, 's'));
  Write(fromLive, f, kBlk, Bytes(kBlk, 't'));
  ExpectData(v, 0, f, Bytes(kBlk, 's') + Bytes(2 * kBlk, 'r').substr(kBlk));
  ExpectData(fromLive, 0, f, Bytes(2 * kBlk, 'r').substr(0, kBlk) + Bytes(kBlk, 't'));
  ExpectData(v, 5, f, a);
  ExpectData(cases[0].target, 0, f, a);
  ExpectAllClean();
}

TEST_F(VolumeSnapTest, TheStubMarkOfATieredVolumesRoot) {
  KOLMVolumeConfig c;
  c.name = "tiered";
  c.backendType = "mock";
  ZARNUUID v;
  uint64_t inode = 0;
  ASSERT_EQ(Fiber([&] { return KOLMVolume::CreateVolume(server(), c, &v, &inode); }), TSK_OK);
  trees_.push_back({v, 0});
  std::string value;
  EXPECT_EQ(InVolumeSession(v,
                            [&](Session* s) {
                              return KOLM_XattrGet(
                                  server(), s, KOLM_ROOT_OBJ_ID,
                                  KOLMStorageBackendNS::BackendGateway::kStubStateAttr, &value);
                            }),
            TSK_OK);
  EXPECT_EQ(value, "stubbed");
  EXPECT_EQ(InVolumeSession(v,
                            [&](Session* s) {
                              return KOLMStorageBackendNS::BackendGateway::InflateStubIfNeeded(
                                  s, KOLM_ROOT_OBJ_ID);
                            }),
            TSK_OK);
}

}  // namespace
