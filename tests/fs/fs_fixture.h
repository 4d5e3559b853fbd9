// Fixture of the file-system tests: a formatted store with one volume whose
// live snapshot (0) holds the objects every new volume has (2 the root, 3
// ".kolm", 4 "unlinked" and 5 "snapshot" in ".kolm", 6 "nextSnapId"), made
// through the node and entry operations; helpers that run work in sessions
// and make, link and unlink objects as the create and remove operations do;
// and the store check after every test (one all-volume consistency check of
// the store, every snapshot with it), which fails the test on any finding.
//
//   class MyTest : public FSTest {};
//   TEST_F(MyTest, X) {
//     uint64_t id = 0;
//     ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE, 0644, &id), TSK_OK);
//     EXPECT_EQ(InSession([&](Session* s) { return KOLMLookupObjId(s, 2, "a", ...); }), TSK_OK);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/obj_id.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/runtime/clock.h"
#include "tests/fs/fs_check.h"
#include "tests/fs/tree_records.h"
#include "tests/logical/llog_fixture.h"

namespace fstest {

// The UUID of the two words.
inline ZARNUUID Uuid(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}

}  // namespace fstest

class FSTest : public LLogTest {
 protected:
  using Session = KOLMLogical::Session;
  using Entry = KOLMFSNodeCache::Entry;
  using SessionFn = std::function<TSK_ReturnStatus(Session*)>;

  // The store's parameters; a test class may change them.
  virtual KOLMParam StoreParam() const { return SmallParam(); }

  void SetUp() override {
    LLogTest::SetUp();
    dataCacheBlocks_ = DataCacheBlocks();
    CreateStore(StoreParam());
    if (HasFatalFailure()) {
      return;
    }
    if (useMgmtVolume_) {
      volume_ = server()->GetMgmtVolUUID();
      return;
    }
    MakeVolume();
  }

  void TearDown() override {
    if (checkStore_ && server_ != nullptr && !HasFatalFailure()) {
      const std::vector<std::string> findings = CheckWholeStore();
      EXPECT_TRUE(findings.empty()) << "consistency check:\n" << JoinFindings(findings);
    }
    // The hooks are the process's: the next test starts with the ones the
    // library installs (no name-hash override, the management volume's
    // snapshot-name resolvers).
    KOLMSetNameHashOverride(nullptr);
    KOLMMgmtVol::InstallResolvers();
    LLogTest::TearDown();
  }

  // Blocks of the data cache of every manager the test starts, read before each starts;
  // 0, the default, runs without the cache.
  virtual uint32_t DataCacheBlocks() const { return 0; }

  // ---- sessions ----

  // Runs fn on a fiber and waits; fn's status.
  TSK_ReturnStatus Fiber(const std::function<TSK_ReturnStatus()>& fn) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = fn(); });
    return status;
  }

  // Runs fn(session) on a fiber inside one session at `snap` of the volume and ends the
  // session with fn's status; the end's result.
  TSK_ReturnStatus InSession(const SessionFn& fn, uint64_t snap = 0) {
    return InVolumeSession(volume_, fn, snap);
  }
  // The same at `snap` of another volume.
  TSK_ReturnStatus InVolumeSession(const ZARNUUID& volume, const SessionFn& fn, uint64_t snap = 0) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      Session s;
      status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume, snap, &s, 0);
      if (status == TSK_OK) {
        status = fn(&s);
      }
      status = s.End(status);
    });
    return status;
  }

  // The consistency check of every volume and snapshot.
  std::vector<std::string> CheckStore() { return CheckWholeStore(); }
  void ExpectConsistent() {
    const std::vector<std::string> findings = CheckWholeStore();
    EXPECT_TRUE(findings.empty()) << "consistency check:\n" << JoinFindings(findings);
  }

  // The file tests' own assertion once every truncation they made has finished (one
  // broken off between its passes leaves blocks past the size for the next): no extent
  // of the live snapshot but one at block 0 starts at or past its file's size.
  void ExpectNoExtentPastTheSize() {
    fstest::TreeRecords tree;
    std::vector<std::string> undecodable;
    ASSERT_EQ(InSession([&](Session* s) { return fstest::ScanTree(s, &tree, &undecodable); }),
              TSK_OK);
    const uint64_t blk = uint64_t{1} << server()->param_.dataBlkShift;
    for (const auto& [key, val] : tree.others) {
      if (key.type() != KEY_FILE || (val.bytes[0] & 1) != 0 || key.word1() == 0) {
        continue;
      }
      auto st = tree.stats.find(key.objId());
      if (st != tree.stats.end() && key.word1() * blk >= st->second.size) {
        ADD_FAILURE() << "extent at file block " << key.word1() << " of object " << key.objId()
                      << ", past its size " << st->second.size;
      }
    }
  }

  // The consistency check of every volume, check only, on a fiber of its own.
  std::vector<std::string> CheckWholeStore() {
    std::vector<std::string> findings;
    OnFiber([&] { findings = fstest::FSCheck(server()); });
    return findings;
  }

  static std::string JoinFindings(const std::vector<std::string>& findings) {
    std::string text;
    for (const std::string& f : findings) {
      text += "  " + f + "\n";
    }
    return text;
  }

  // ---- objects, as the create, link and remove operations make and drop them ----

  // The mode a new object of `type` is stored with.
  static uint32_t StoredMode(KOLMObjType type, uint32_t mode) {
    switch (type) {
      case KOLM_OBJ_FILE:
        return (mode & ~0xf000u) | 0x8000;
      case KOLM_OBJ_DIR:
        return (mode & ~0xf000u) | 0x4000;
      case KOLM_OBJ_SYMLINK:
        return 0xa1ff;
      default:
        return mode;
    }
  }

  static uint64_t Nlink(const KOLMFileSysTreeVal* stat) {
    return KOLMLoadLE64(stat->bytes + KOLMFileSysTreeValStat::kNlinkOffset);
  }
  static void AddNlink(KOLMFileSysTreeVal* stat, int64_t delta) {
    KOLMStoreLE64(stat->bytes + KOLMFileSysTreeValStat::kNlinkOffset,
                  Nlink(stat) + static_cast<uint64_t>(delta));
  }
  static uint32_t Mode(const KOLMFileSysTreeVal* stat) {
    return KOLMLoadLE32(stat->bytes + KOLMFileSysTreeValStat::kModeOffset);
  }
  // A directory's count of the entries that are directories (its dev field).
  static uint64_t Subdirs(const KOLMFileSysTreeVal* stat) {
    return KOLMLoadLE64(stat->bytes + KOLMFileSysTreeValStat::kSubdirsOffset);
  }
  static void AddSubdirs(KOLMFileSysTreeVal* stat, int64_t delta) {
    KOLMStoreLE64(stat->bytes + KOLMFileSysTreeValStat::kSubdirsOffset,
                  Subdirs(stat) + static_cast<uint64_t>(delta));
  }
  // Stores `value` (4 or 8 bytes) over the field at `offset` of objId's stat copy, the node
  // held exclusive and written at commit: a field as damage or a cut-short operation
  // leaves it.
  template <typename T>
  static TSK_ReturnStatus SetStatField(Session* s, uint64_t objId, size_t offset, T value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    Entry* node = nullptr;
    KOLMFileSysTreeVal* stat = nullptr;
    const TSK_ReturnStatus status = KOLMHoldNode(s, objId, true, &node, &stat);
    if (status == TSK_OK && sizeof(T) == 8) {
      KOLMStoreLE64(stat->bytes + offset, static_cast<uint64_t>(value));
    } else if (status == TSK_OK) {
      KOLMStoreLE32(stat->bytes + offset, static_cast<uint32_t>(value));
    }
    return status;
  }
  template <typename T>
  TSK_ReturnStatus SetStatField(uint64_t objId, size_t offset, T value) {
    return InSession([&](Session* s) { return SetStatField(s, objId, offset, value); });
  }

  static void Touch(KOLMFileSysTreeVal* stat, bool mtime, bool ctime) {
    KOLMTimeStamp now;
    KOLMGetTime(&now);
    if (mtime) {
      KOLMEncodeTimeStamp(now, stat->bytes + KOLMFileSysTreeValStat::kMtimeOffset);
    }
    if (ctime) {
      KOLMEncodeTimeStamp(now, stat->bytes + KOLMFileSysTreeValStat::kCtimeOffset);
    }
  }

  // A new object `name` in `dir` of the session's snapshot: a new id, the directory locked
  // exclusive, its entry, stat record and back pointer, the directory's nlink + 1 (and its
  // subdirectories + 1 for a directory).
  TSK_ReturnStatus MakeObject(Session* s, uint64_t dir, const std::string& name, KOLMObjType type,
                              uint32_t mode, uint64_t* objId, bool caseInsensitive = false,
                              uint64_t rdev = 0) {
    if (!KOLMIsValidName(name.data(), name.size())) {
      return TSK_BAD_PARAM;
    }
    uint64_t id = 0;
    TSK_ReturnStatus status = KOLM_GetObjectId(server(), s->curVolume, s->curSnapId, s, &id);
    Entry* dirNode = nullptr;
    if (status == TSK_OK) {
      status = s->FSGetExcl(dir, &dirNode, true);
    }
    const uint32_t stored = StoredMode(type, mode);
    KOLMFileSysTreeKey key;
    if (status == TSK_OK) {
      status = KOLMInsertDirEntry(server(), s, stored, dir, id, name.data(), name.size(),
                                  caseInsensitive, &key);
    }
    if (status == TSK_OK) {
      status = KOLM_InsertFSNode(server(), s, s->curVolume, id, 0, 0, stored, rdev, 0, type);
    }
    if (status == TSK_OK) {
      status = KOLMInsertDirPtrEntry(s, dir, key.word1(), id);
    }
    if (status == TSK_OK) {
      KOLMFileSysTreeVal* dirStat = KOLMNodeStat(s, dirNode);
      AddNlink(dirStat, 1);
      if (type == KOLM_OBJ_DIR) {
        AddSubdirs(dirStat, 1);
      }
      Touch(dirStat, true, true);
      *objId = id;
    }
    return status;
  }
  TSK_ReturnStatus MakeObject(uint64_t dir, const std::string& name, KOLMObjType type,
                              uint32_t mode, uint64_t* objId, bool caseInsensitive = false) {
    return InSession(
        [&](Session* s) { return MakeObject(s, dir, name, type, mode, objId, caseInsensitive); });
  }

  // A further entry `name` in `dir` for the existing object (a hard link).
  TSK_ReturnStatus Link(Session* s, uint64_t dir, const std::string& name, uint64_t objId,
                        bool caseInsensitive = false) {
    Entry* dirNode = nullptr;
    Entry* objNode = nullptr;
    TSK_ReturnStatus status = KOLMLockNodePair(s, dir, objId, &dirNode, &objNode);
    if (status != TSK_OK) {
      return status;
    }
    KOLMFileSysTreeVal* objStat = KOLMNodeStat(s, objNode);
    KOLMFileSysTreeKey key;
    status = KOLMInsertDirEntry(server(), s, Mode(objStat), dir, objId, name.data(), name.size(),
                                caseInsensitive, &key);
    if (status == TSK_OK) {
      AddNlink(objStat, 1);
      Touch(objStat, false, true);
      status = KOLMInsertDirPtrEntry(s, dir, key.word1(), objId);
    }
    if (status == TSK_OK) {
      KOLMFileSysTreeVal* dirStat = KOLMNodeStat(s, dirNode);
      AddNlink(dirStat, 1);
      if ((Mode(objStat) & 0xf000) == 0x4000) {
        AddSubdirs(dirStat, 1);
      }
      Touch(dirStat, true, true);
    }
    return status;
  }
  TSK_ReturnStatus Link(uint64_t dir, const std::string& name, uint64_t objId,
                        bool caseInsensitive = false) {
    return InSession([&](Session* s) { return Link(s, dir, name, objId, caseInsensitive); });
  }

  // Removes the entry `name` of `dir`; an object left without links (a directory: only
  // when empty) loses its stat record and the snapshot's count of it.
  TSK_ReturnStatus Unlink(Session* s, uint64_t dir, const std::string& name,
                          bool caseInsensitive = false) {
    Entry* dirNode = nullptr;
    TSK_ReturnStatus status = s->FSGetExcl(dir, &dirNode, true);
    uint64_t objId = 0;
    KOLMNameHash word = 0;
    if (status == TSK_OK) {
      status = KOLM_LookupInCurDir(s, dir, name.data(), name.size(), caseInsensitive, &objId, &word,
                                   nullptr);
    }
    Entry* objNode = nullptr;
    if (status == TSK_OK) {
      status = KOLMLockNodePair(s, dir, objId, &dirNode, &objNode);
    }
    if (status != TSK_OK) {
      return status;
    }
    KOLMFileSysTreeVal* objStat = KOLMNodeStat(s, objNode);
    const bool isDir = (Mode(objStat) & 0xf000) == 0x4000;
    if (isDir && Nlink(objStat) > 1) {
      return TSK_NOT_EMPTY;
    }
    status = KOLMRemoveDirEnt(s, dirNode, objNode, word);
    if (status != TSK_OK || Nlink(objStat) != 0) {
      return status;
    }
    uint64_t removed = 0;
    status = KOLM_DeleteFSNode(server(), s, objId, KOLM_OBJ_FILE, &removed);
    if (status == TSK_OK) {
      status = KOLMUpdateSuperBlock(server(), s->curVolume, s->curSnapId, s,
                                    -static_cast<int64_t>(removed), 0);
    }
    return status;
  }
  TSK_ReturnStatus Unlink(uint64_t dir, const std::string& name, bool caseInsensitive = false) {
    return InSession([&](Session* s) { return Unlink(s, dir, name, caseInsensitive); });
  }

  // ---- reading ----

  // The object `name` names in `dir` (0 when none).
  uint64_t Lookup(uint64_t dir, const std::string& name, bool caseInsensitive = false,
                  uint64_t snap = 0) {
    uint64_t id = 0;
    InSession(
        [&](Session* s) {
          return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), caseInsensitive, &id,
                                     nullptr, nullptr);
        },
        snap);
    return id;
  }
  // The object's stat record as a new session sees it; TSK_NOT_FOUND without one.
  TSK_ReturnStatus GetStat(uint64_t objId, KOLMFileSysTreeValStat* stat, uint64_t snap = 0) {
    return InSession([&](Session* s) { return KOLMGetStat(s, objId, stat); }, snap);
  }
  // The snapshot's object count and the id the next object gets (without handing it out).
  void SnapCounters(uint64_t snap, uint64_t* numObjs, uint64_t* nextObjId) {
    TSK_ReturnStatus status = InSession(
        [&](Session* s) {
          KOLMVolSnapTreeValSnapInfo info;
          const TSK_ReturnStatus st =
              KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(volume_, snap, &info);
          *numObjs = static_cast<uint64_t>(info.numObjs);
          *nextObjId = KOLMLogical::KOLMObjIdFor(info.nextObjId);
          return st;
        },
        snap);
    EXPECT_EQ(status, TSK_OK);
  }

  // ---- snapshots ----

  // Snapshot `snapId` of the live one, as taking a snapshot does: after a flush with
  // write-back the new record keeps the live tree, and the live snapshot continues on a
  // copy-on-write clone of it with every block counted as shared; outside the lite
  // reference mode each data block of the tree gains a reference.
  TSK_ReturnStatus MakeSnapshot(uint64_t snapId) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      Session s;
      status =
          KOLMLogical::KOLMInitLogicalCloneTxn(llog(), KOLMLogical::Op::SNAPSHOT_VOLUME, &s, 0);
      KOLMVolSnapTreeNS::VolSnapView view(&s);
      KOLMVolSnapTreeValSnapInfo live;
      if (status == TSK_OK) {
        status = view.LookupSnapshot(volume_, 0, &live);
      }
      if (status == TSK_OK) {
        server()->SetLatestSnapId(snapId);
        KOLMVolSnapTreeValSnapInfo snap = live;
        snap.snapshotId = snapId;
        KOLMGetTime(&snap.createTime);
        status = view.UpdateSnapshot(snap, true);
      }
      if (status == TSK_OK && (server()->GetFeatureBits() & KOLMFeatureRefTreeLite) == 0) {
        status = KOLMFileSysTreeAdjustRefCount(server(), &s, volume_, 0, +1);
      }
      uint64_t clone = 0;
      if (status == TSK_OK) {
        status = llog()->TreeClone(&s, live.fsTreeAddr, &clone);
      }
      if (status == TSK_OK) {
        // Counters written as 0 leave the stored ones as they are, others are added.
        KOLMVolSnapTreeValSnapInfo moved = live;
        moved.fsTreeAddr = clone;
        moved.numBlks = moved.numObjs = 0;
        moved.sharedBlks = static_cast<uint64_t>(live.numBlks) - live.sharedBlks;
        status = view.UpdateSnapshot(moved, false);
      }
      status = s.End(status);
    });
    return status;
  }

  // ---- the volume ----

  // The volume record, its live snapshot with an empty tree, then objects 2 to 6.
  void MakeVolume() { MakeVolume(volume_, "fs-test"); }
  void MakeVolume(const ZARNUUID& volume, const char* name) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      Session s;
      status = KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::CREATE_VOLUME, &s, 0);
      uint64_t root = 0;
      if (status == TSK_OK) {
        status = llog()->TreeCreate(&s, &root);
      }
      KOLMVolSnapTreeNS::VolSnapView view(&s);
      if (status == TSK_OK) {
        KOLMVolSnapTreeValVolInfo vol;
        KOLMVolSnapTreeNS::VolSnapView::InitVolume(&vol, volume, name, 0, "");
        status = view.UpdateVolume(vol, true);
      }
      if (status == TSK_OK) {
        KOLMVolSnapTreeValSnapInfo live;
        KOLMVolSnapTreeNS::VolSnapView::InitSnapshot(&live, volume, 0, root);
        // The reserved objects take the first ids: ".kolm" is 3.
        live.nextObjId = KOLM_KOLM_DIR_OBJ_ID;
        status = view.UpdateSnapshot(live, true);
      }
      status = s.End(status);
    });
    ASSERT_EQ(status, TSK_OK);

    struct Reserved {
      uint64_t dir;
      const char* name;
      KOLMObjType type;
      uint32_t mode;
      uint64_t id;
    };
    static constexpr Reserved kReserved[] = {
        {KOLM_ROOT_OBJ_ID, ".kolm", KOLM_OBJ_DIR, 0755, KOLM_KOLM_DIR_OBJ_ID},
        {KOLM_KOLM_DIR_OBJ_ID, "unlinked", KOLM_OBJ_DIR, 0755, KOLM_UNLINKED_DIR_OBJ_ID},
        {KOLM_KOLM_DIR_OBJ_ID, "snapshot", KOLM_OBJ_DIR, 0755, KOLM_SNAPSHOT_DIR_OBJ_ID},
        {KOLM_KOLM_DIR_OBJ_ID, "nextSnapId", KOLM_OBJ_FILE, 0444, KOLM_NEXT_SNAP_ID_OBJ_ID},
    };
    status = InVolumeSession(volume, [&](Session* s) {
      TSK_ReturnStatus st =
          KOLM_InsertFSNode(server(), s, volume, KOLM_ROOT_OBJ_ID, 0, 0, 0777, 0, 0, KOLM_OBJ_DIR);
      for (const Reserved& r : kReserved) {
        uint64_t id = 0;
        if (st == TSK_OK) {
          st = MakeObject(s, r.dir, r.name, r.type, r.mode, &id);
        }
        if (st == TSK_OK && id != r.id) {
          ADD_FAILURE() << r.name << " got object id " << id << ", not " << r.id;
          st = TSK_INVALID_STATE;
        }
      }
      return st;
    });
    ASSERT_EQ(status, TSK_OK);
  }

  ZARNUUID volume_ = [] {
    ZARNUUID v;
    v.words[0] = 0x0123456789abcdefULL;
    v.words[1] = 0xfedcba9876543210ULL;
    return v;
  }();
  // Set by a fixture's constructor: the test's volume is the store's
  // management volume, which the format made, instead of one made here.
  bool useMgmtVolume_ = false;
  // Off for tests that damage the store on purpose, or make what no operation makes.
  bool checkStore_ = true;
};
