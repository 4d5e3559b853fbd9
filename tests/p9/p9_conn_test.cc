// P9Conn on a formatted store: the management volume counted from Init to
// Exit, the fid table, volume counts over attaches, walks and clunks, stale
// fids after invalidation, a walk onto its own fid racing a clunk, pending
// attribute names across write-backs, the exit's release of references and
// of the connection's own locks, the dispatcher's replies and log lines, and
// the fid dump. The request handlers are simulated by the steps they take
// through the fid table.

#include "kolm/p9/p9_conn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kolm/p9/p9_lock_table.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/sip_hash.h"
#include "kolm/server/server.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

// Drives P9Conn through the steps its request handlers take and checks its bookkeeping after them.
// A fid in the table stands for one count on its volume snapshot and for references on its
// objects. A caller takes the volume count before it adds or switches a fid, and gives it back
// itself when the table refuses. The fixture's Attach, Clone and Clunk follow that protocol, while
// Count, Open and ObjRefs read the results from the connection, the registry and the volume. Calls
// into the connection that take or drop references run on fibers.
constexpr uint16_t kTag = 0x2a;

class P9ConnTest : public VolRegistryTest {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    // A fatal failure in the base SetUp ends that function but not this one, so it has to be asked
    // for before the server is used.
    if (HasFatalFailure()) {
      return;
    }
    mgmt_ = server()->GetMgmtVolUUID();
    conn_ = std::make_unique<P9Conn>();
    ASSERT_EQ(Fiber([&] { return conn_->Init(server(), "conn-1", 1, &locks_); }), TSK_OK);
  }

  void CloseHandles() override {
    // Covers tests that stopped early as well as those that called Exit themselves, since a second
    // Exit does nothing. Either pointer may be null.
    for (std::unique_ptr<P9Conn>* c : {&conn_, &conn2_}) {
      if (*c != nullptr) {
        (*c)->Exit();
        c->reset();
      }
    }
  }

  // The connection's count of a volume snapshot; 0 without an entry.
  int32_t Count(const ZARNUUID& volume, uint64_t snapId = 0, P9Conn* conn = nullptr) {
    conn = conn != nullptr ? conn : conn_.get();
    // The volume table is shared with the connection's fibers, so it is read under the
    // connection's mutex. Live volume and snapshots are separate entries, told apart by the
    // snapshot id in the key.
    KOLMMutexGuard guard(conn->mutex);
    auto it = conn->volumes.find(P9VolumeKey{volume, snapId});
    return it == conn->volumes.end() ? 0 : it->second.refCount;
  }
  // Handles open on the snapshot in the whole registry.
  int64_t Open(const ZARNUUID& volume, uint64_t snapId = 0) {
    return lib_->SnapshotRefCount(volume, snapId);
  }
  // Open-object references on objId in the volume's live snapshot.
  uint32_t ObjRefs(const ZARNUUID& volume, uint64_t objId) {
    uint32_t refs = 0;
    VolHandle h;
    // The base class's Open is named explicitly because this fixture's own Open, which counts
    // handles, hides it. A volume that cannot be opened yields 0, the same as one without
    // references.
    if (VolRegistryTest::Open(volume, 0, &h) != TSK_OK) {
      return 0;
    }
    // Uses a handle of its own, so the count can be read after the connection has exited. It is
    // closed at once to keep it out of later checks on open handles.
    OnFiber([&] {
      refs = h.GetObjRefCount(objId);
      h.Close();
    });
    return refs;
  }

  // The steps of an attach: count the volume, add the fid on its root.
  TSK_ReturnStatus Attach(uint32_t fid, const ZARNUUID& volume, int64_t snapId = 0,
                          P9Conn* conn = nullptr) {
    conn = conn != nullptr ? conn : conn_.get();
    return Fiber([&] {
      VolHandle h;
      TSK_ReturnStatus status = conn->RefVolume(Locator(volume, snapId), &h);
      if (status != TSK_OK) {
        return status;
      }
      // Passes 0 as the second object, which the table replaces with the object itself. On success
      // the volume count taken above belongs to the fid; on failure it is still the caller's and
      // goes back.
      status = conn->AddFid(fid, 2, P9Qid{2, 1, 0x80}, 0, h, KOLMFidProp{}, nullptr, 0);
      if (status != TSK_OK) {
        conn->UnrefVolume(h);
      }
      return status;
    });
  }
  // A walk of no names to a new fid.
  TSK_ReturnStatus Clone(uint32_t fid, uint32_t newfid) {
    return Fiber([&] {
      P9FidDesc desc;
      int err = 0;
      if (!conn_->GetFidDesc(fid, &desc, &err, false)) {
        return KOLMWrapErrno(err);
      }
      // The count for the new fid is taken before the fid is added, so no fid is ever in the table
      // without one. The source descriptor goes along as the parent, from which properties are
      // inherited.
      conn_->RefVolume(desc.volHandle);
      TSK_ReturnStatus status = conn_->AddFid(newfid, desc.objId, desc.qid, desc.uid,
                                              desc.volHandle, desc.prop, &desc, 0);
      if (status != TSK_OK) {
        conn_->UnrefVolume(desc.volHandle);
      }
      return status;
    });
  }
  // The fid-table steps of a clunk.
  TSK_ReturnStatus Clunk(uint32_t fid, P9FidDesc* removed = nullptr) {
    return Fiber([&] {
      P9FidDesc desc;
      const TSK_ReturnStatus status = conn_->RemoveFid(fid, &desc);
      if (status == TSK_OK) {
        // RemoveFid only takes the fid out of the table; its volume count and object references
        // are dropped here. A caller that asked for the descriptor gets a copy to look at and must
        // close it with Drop.
        conn_->ReleaseFidDesc(desc);
        if (removed != nullptr) {
          *removed = desc;
        }
      }
      return status;
    });
  }
  bool Has(uint32_t fid, P9FidDesc* desc = nullptr, int* err = nullptr, bool allowStale = false) {
    P9FidDesc d;
    int e = 0;
    bool ok = false;
    // Looks the fid up and closes its own copy in any case. A caller that passes desc receives a
    // second copy with a handle, which it has to close with Drop. With allowStale an invalidated
    // fid is found too, as a clunk needs it.
    OnFiber([&] { ok = conn_->GetFidDesc(fid, &d, &e, allowStale); });
    if (err != nullptr) {
      *err = e;
    }
    if (desc != nullptr) {
      OnFiber([&] { *desc = d; });
    }
    OnFiber([&] { d.volHandle.Close(); });
    return ok;
  }
  // A descriptor copy closed on a fiber.
  void Drop(P9FidDesc* desc) {
    OnFiber([&] { desc->volHandle.Close(); });
  }

  ZARNUUID mgmt_;
  // Declared before the connections, which were given its address, so that it is destroyed after
  // them.
  P9LockTable locks_;
  std::unique_ptr<P9Conn> conn_;
  std::unique_ptr<P9Conn> conn2_;
};

TEST_F(P9ConnTest, InitCountsTheManagementVolumeUntilExit) {
  EXPECT_TRUE(conn_->initialized);
  EXPECT_STREQ(conn_->name, "conn-1");
  EXPECT_EQ(conn_->managerIdx, 1u);
  EXPECT_TRUE(conn_->mgmtVolHandle.IsOpen());
  EXPECT_EQ(conn_->mgmtVolHandle.Volume(), mgmt_);
  EXPECT_EQ(conn_->volumes.size(), 1u);
  EXPECT_EQ(Count(mgmt_), 1);
  EXPECT_STREQ(conn_->stats.logPfx, "server: conn-1");
  // A second Init on a running connection is refused before it changes anything: the name stays
  // "conn-1".
  EXPECT_EQ(Fiber([&] { return conn_->Init(server(), "again", 2, &locks_); }), TSK_INVALID_STATE);
  EXPECT_STREQ(conn_->name, "conn-1");

  // A management-volume attach shares the entry.
  ASSERT_EQ(Attach(1, mgmt_), TSK_OK);
  EXPECT_EQ(Count(mgmt_), 2);

  // Fid 1 was never clunked, so this also shows that Exit itself drops the fid's count and object
  // references along with the connection's own count on the management volume.
  OnFiber([&] { conn_->Exit(); });
  EXPECT_FALSE(conn_->initialized);
  EXPECT_FALSE(conn_->mgmtVolHandle.IsOpen());
  EXPECT_TRUE(conn_->volumes.empty());
  EXPECT_TRUE(conn_->fids.empty());
  // Checked before ObjRefs, which opens the volume for a moment itself.
  EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
  EXPECT_EQ(ObjRefs(mgmt_, 2), 0u);
  OnFiber([&] { conn_->Exit(); });  // again: nothing
}

TEST_F(P9ConnTest, InitFailsWhenTheManagementVolumeDoesNotOpen) {
  ZARNUUID missing;
  KOLMUUIDGen(&missing);
  server()->SetMgmtVolUUID(missing);
  conn2_ = std::make_unique<P9Conn>();
  EXPECT_EQ(Fiber([&] { return conn2_->Init(server(), "conn-2", 1, &locks_); }), TSK_NOT_FOUND);
  // The real id is put back before the checks, so that a failing check cannot leave the server
  // with a volume that does not exist.
  server()->SetMgmtVolUUID(mgmt_);
  EXPECT_FALSE(conn2_->initialized);
  EXPECT_TRUE(conn2_->volumes.empty());
  EXPECT_FALSE(conn2_->mgmtVolHandle.IsOpen());
}

TEST_F(P9ConnTest, FidsAreAddedReadReplacedAndRefusedTwice) {
  const ZARNUUID vol = NewVolume("v");
  ASSERT_EQ(Attach(1, vol), TSK_OK);
  P9FidDesc desc;
  ASSERT_TRUE(Has(1, &desc));
  EXPECT_EQ(desc.objId, 2u);
  EXPECT_EQ(desc.rwObjId, 2u);  // 0 given: the object itself
  EXPECT_EQ(desc.volHandle.Volume(), vol);
  EXPECT_EQ(desc.qid.type, 0x80);
  EXPECT_TRUE(desc.xattrName.empty());
  // Object and second object are both 2 here, yet the fid holds one reference and not two.
  EXPECT_EQ(ObjRefs(vol, 2), 1u);

  {
    // A fid number in use: refused, nothing changes, the caller's count
    // goes back.
    LogCapture log;
    EXPECT_EQ(Attach(1, vol), TSK_BAD_PARAM);
    EXPECT_TRUE(LogCapture::Contains("9PCONN: conn-1: trying to reuse fid=1\n"));
  }
  EXPECT_EQ(Count(vol), 1);
  EXPECT_EQ(ObjRefs(vol, 2), 1u);

  {
    LogCapture log;
    int err = 0;
    EXPECT_FALSE(Has(99, nullptr, &err));
    EXPECT_EQ(err, EBADF);
    EXPECT_TRUE(LogCapture::Contains("9PCONN: conn-1: GetFidDesc: fid: 99 is unknown.\n"));
  }

  // Replace: the fid moves to object 3 with a second object 9.
  desc.objId = 3;
  desc.rwObjId = 9;
  desc.uid = 1000;
  // Replacing a descriptor moves its object references: object 2 falls from 1 to 0, and objects 3
  // and 9 rise to 1. The volume stays the same, so its count stays at 1. For a fid that is not in
  // the table, such as 77, nothing is created.
  EXPECT_EQ(Fiber([&] { return conn_->SetDescForFid(1, desc); }), TSK_OK);
  EXPECT_EQ(Fiber([&] { return conn_->SetDescForFid(77, desc); }), TSK_BAD_PARAM);
  P9FidDesc now;
  ASSERT_TRUE(Has(1, &now));
  EXPECT_EQ(now.objId, 3u);
  EXPECT_EQ(now.rwObjId, 9u);
  EXPECT_EQ(now.uid, 1000u);
  EXPECT_EQ(ObjRefs(vol, 2), 0u);
  EXPECT_EQ(ObjRefs(vol, 3), 1u);
  EXPECT_EQ(ObjRefs(vol, 9), 1u);
  EXPECT_EQ(Count(vol), 1);

  ASSERT_EQ(Clone(1, 2), TSK_OK);
  ASSERT_EQ(Clone(1, 3), TSK_OK);
  ASSERT_TRUE(Has(2, &now));
  EXPECT_EQ(now.rwObjId, 3u);  // a walked fid starts on its object alone
  // Fid 1 and its two clones are on object 3, which makes three references. Object 9 has the one
  // of fid 1, because the clones did not take over its second object.
  EXPECT_EQ(ObjRefs(vol, 3), 3u);
  EXPECT_EQ(ObjRefs(vol, 9), 1u);
  // The count is cast to the status type because that is what the Fiber helper passes back from
  // its lambda.
  EXPECT_EQ(Fiber([&] { return TSK_ReturnStatus(conn_->GetCountForObjId(desc.volHandle, 3)); }),
            3u);
  EXPECT_EQ(Fiber([&] { return TSK_ReturnStatus(conn_->GetCountForObjId(desc.volHandle, 2)); }),
            0u);
  EXPECT_EQ(
      Fiber([&] { return TSK_ReturnStatus(conn_->GetCountForObjId(conn_->mgmtVolHandle, 3)); }),
      0u);
  Drop(&desc);
  Drop(&now);
  OnFiber([&] {
    conn_->MarkQidUnlinked(conn_->mgmtVolHandle, 3);
    conn_->SanitizeVolRefs();
  });
}

TEST_F(P9ConnTest, WalkedFidsInheritTheSnapshotDifferenceContext) {
  const ZARNUUID vol = NewVolume("v");
  ASSERT_EQ(Attach(1, vol), TSK_OK);
  P9FidDesc parent;
  ASSERT_TRUE(Has(1, &parent));
  // Changes the test's copy alone. AddFid reads the context from the parent descriptor it is
  // given, so the table's fid 1 need not be touched.
  parent.prop.flags = P9_FID_PROP_SNAPDIFF_CTX;
  parent.prop.ctx.snapId1 = 3;
  parent.prop.ctx.snapId2 = 4;
  KOLMFidProp stream;
  stream.flags = KOLMFidProp::kSnapDiffData;
  stream.ctx.snapId1 = 7;
  // Without properties of its own, fid 2 takes the parent's flag and first snapshot id 3. Fid 3
  // brings its own context, so its id 7 stands and just the parent's flag is added. Fid 4 has no
  // parent and stays plain.
  struct Case {
    uint32_t fid;
    KOLMFidProp prop;
    const P9FidDesc* parent;
    uint8_t wantFlags;
    uint64_t wantFirst;
  } cases[] = {
      {2, KOLMFidProp{}, &parent, P9_FID_PROP_SNAPDIFF_CTX, 3},
      {3, stream, &parent, P9_FID_PROP_SNAPDIFF_CTX | KOLMFidProp::kSnapDiffData, 7},
      {4, KOLMFidProp{}, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fid);
    ASSERT_EQ(Fiber([&] {
                conn_->RefVolume(parent.volHandle);
                return conn_->AddFid(c.fid, 2, parent.qid, 0, parent.volHandle, c.prop, c.parent,
                                     0);
              }),
              TSK_OK);
    P9FidDesc got;
    ASSERT_TRUE(Has(c.fid, &got));
    EXPECT_EQ(got.prop.flags, c.wantFlags);
    EXPECT_EQ(got.prop.ctx.snapId1, c.wantFirst);
    Drop(&got);
  }
  // One count from the attach and one from each of the three rows.
  EXPECT_EQ(Count(vol), 4);
  Drop(&parent);
}

TEST_F(P9ConnTest, VolumeCountsFollowAttachesWalksAndClunks) {
  const ZARNUUID vol = NewVolume("v");
  // Two attaches to one snapshot share one entry, also when one names no
  // snapshot.
  ASSERT_EQ(Attach(1, vol, 0), TSK_OK);
  ASSERT_EQ(Attach(2, vol, KOLMVolLocatorSnapIdNotGiven), TSK_OK);
  EXPECT_EQ(Count(vol), 2);
  // One entry is the management volume's from Init, the other is shared by both attaches.
  EXPECT_EQ(conn_->volumes.size(), 2u);
  ASSERT_EQ(Clone(1, 3), TSK_OK);
  ASSERT_EQ(Clone(3, 4), TSK_OK);
  EXPECT_EQ(Count(vol), 4);
  EXPECT_EQ(ObjRefs(vol, 2), 4u);
  // A clone onto a fid in use takes nothing.
  EXPECT_EQ(Clone(1, 2), TSK_BAD_PARAM);
  EXPECT_EQ(Count(vol), 4);
  EXPECT_EQ(ObjRefs(vol, 2), 4u);

  // Volumes that do not open count nothing.
  ZARNUUID missing;
  KOLMUUIDGen(&missing);
  EXPECT_EQ(Attach(9, missing), TSK_NOT_FOUND);
  EXPECT_EQ(conn_->volumes.size(), 2u);

  // Fids 1 and 3 go while fids walked from them are still in use, which shows that a clone holds
  // its own count and does not lean on its source. The counts run 3, 2, 1, 0, and the object
  // references follow them.
  struct Case {
    uint32_t fid;
    int32_t wantCount;
  } clunks[] = {{3, 3}, {1, 2}, {4, 1}, {2, 0}};
  for (const Case& c : clunks) {
    SCOPED_TRACE(c.fid);
    EXPECT_EQ(Clunk(c.fid), TSK_OK);
    EXPECT_EQ(Count(vol), c.wantCount);
    EXPECT_EQ(ObjRefs(vol, 2), static_cast<uint32_t>(c.wantCount));
  }
  // Clunking the fid again finds nothing to remove, so no count can be dropped twice.
  EXPECT_EQ(Clunk(2), TSK_BAD_PARAM);
  // The last clunk closed the connection's handle, and nobody else has one.
  EXPECT_EQ(Open(vol), 0);
  EXPECT_EQ(conn_->volumes.size(), 1u);
  EXPECT_EQ(Count(mgmt_), 1);
}

TEST_F(P9ConnTest, InvalidatedFidsAreStaleUntilClunked) {
  const ZARNUUID vol = NewVolume("v");
  uint64_t snap = 0;
  {
    VolHandle h;
    ASSERT_EQ(VolRegistryTest::Open(vol, 0, &h), TSK_OK);
    ASSERT_EQ(Fiber([&] { return h.Snapshot("s1", &snap); }), TSK_OK);
    // Closed before the attaches, so that the later checks for zero open handles see what the
    // connection holds and nothing of the test's.
    Close(&h);
  }
  ASSERT_EQ(Attach(1, vol), TSK_OK);
  ASSERT_EQ(Clone(1, 2), TSK_OK);
  ASSERT_EQ(Attach(3, vol, static_cast<int64_t>(snap)), TSK_OK);
  ASSERT_EQ(Attach(4, mgmt_), TSK_OK);
  EXPECT_EQ(Count(vol, 0), 2);
  EXPECT_EQ(Count(vol, snap), 1);

  P9FidDesc walk;  // a handler's copy from before the invalidation
  ASSERT_TRUE(Has(2, &walk));
  // Snapshot id 0 is the live volume, so fids 1 and 2 become stale while fid 3, on the snapshot,
  // stays valid. The counts are given back here and not at the clunk.
  OnFiber([&] { conn_->InvalidateFids(vol, 0); });
  // Its write-back cannot revive the fid.
  EXPECT_EQ(Fiber([&] { return conn_->SetDescForFid(2, walk); }), TSK_NO_SNAPSHOT);
  Drop(&walk);
  int err = 0;
  EXPECT_FALSE(Has(1, nullptr, &err));
  EXPECT_EQ(err, ESTALE);
  EXPECT_FALSE(Has(2, nullptr, &err));
  EXPECT_EQ(err, ESTALE);
  P9FidDesc stale;
  EXPECT_TRUE(Has(1, &stale, &err, true));  // clunk's read
  EXPECT_EQ(err, 0);
  // The stale entry keeps the fid number occupied but no longer has an open handle.
  EXPECT_FALSE(stale.volHandle.IsOpen());
  EXPECT_TRUE(Has(3));
  EXPECT_EQ(Count(vol, 0), 0);
  EXPECT_EQ(Open(vol, 0), 0);
  EXPECT_EQ(Count(vol, snap), 1);

  // Every snapshot of the volume.
  OnFiber([&] { conn_->InvalidateFids(vol, P9_ALL_SNAPSHOTS); });
  // Stale fids answer ESTALE until they are clunked; afterwards the number is simply unknown and
  // gives EBADF, as fid 1 shows below.
  EXPECT_FALSE(Has(3, nullptr, &err));
  EXPECT_EQ(err, ESTALE);
  EXPECT_EQ(Count(vol, snap), 0);
  EXPECT_EQ(Open(vol, snap), 0);
  EXPECT_TRUE(Has(4));
  EXPECT_EQ(Count(mgmt_), 2);

  // Nothing of the connection holds the volume any more: it can go.
  EXPECT_EQ(Fiber([&] { return lib_->DeleteSnapshot(vol, snap, ZARNUUID{}, false, P9_NOTAG); }),
            TSK_OK);
  EXPECT_EQ(Fiber([&] { return lib_->Delete(vol, ZARNUUID{}, false, P9_NOTAG); }), TSK_OK);
  // The volume is already deleted at this point. A stale fid has no counts left to return, so its
  // clunk works without the volume.
  EXPECT_EQ(Clunk(1), TSK_OK);
  EXPECT_EQ(Clunk(3), TSK_OK);
  EXPECT_FALSE(Has(1, nullptr, &err, true));
  EXPECT_EQ(err, EBADF);
  // Fid 2 stays stale until the exit, which skips it.
  EXPECT_EQ(conn_->fids.size(), 2u);
}

// A walk onto its own fid (newfid = fid) copies the descriptor, may switch it
// into another volume with a count of its own, and writes it back; a clunk
// or another walk of the fid may come between. Each case is one order of
// these steps; counts must end as the fids in the table say, with fid 2 on
// volume 0 as the witness that no count was dropped twice.
TEST_F(P9ConnTest, AWalkOntoItsOwnFidRacingAClunkKeepsTheCounts) {
  // A walk is split into two operations so that others can fall between them. The start copies fid
  // 1 and either moves the copy to another volume, taking a count there, or stays in the volume
  // and goes to object 3. The finish writes the copy back.
  enum Op { kStartSwitch, kStartStay, kFinish, kClunk };
  struct Action {
    Op op;
    int walk;    // which walk
    int volume;  // kStartSwitch: the volume switched to
  };
  // In the row where a staying walk finishes after a switching one, fid 1 is on volume 1 when a
  // copy without a count of its own puts it back on volume 0. The table must drop volume 1's count
  // and take a new one on volume 0, which gives {2, 0, 0}. In the row with two switching walks the
  // second write-back replaces volume 1 by volume 2 and gives {1, 0, 1}.
  struct Case {
    const char* name;
    std::vector<Action> actions;
    int fid1Volume;  // -1: fid 1 gone
    int32_t wantCounts[3];
    bool finishFails[2];
  } cases[] = {
      {"clunk before the switching walk writes back",
       {{kStartSwitch, 0, 1}, {kClunk, 0, 0}, {kFinish, 0, 0}},
       -1,
       {1, 0, 0},
       {true, false}},
      {"clunk after the switching walk wrote back",
       {{kStartSwitch, 0, 1}, {kFinish, 0, 0}, {kClunk, 0, 0}},
       -1,
       {1, 0, 0},
       {false, false}},
      {"the clunk's copy is older than the walk's write-back",
       {{kStartSwitch, 0, 1}, {kFinish, 0, 0}},
       1,
       {1, 1, 0},
       {false, false}},
      {"two switching walks from one copy each",
       {{kStartSwitch, 0, 1}, {kStartSwitch, 1, 2}, {kFinish, 0, 0}, {kFinish, 1, 0}},
       2,
       {1, 0, 1},
       {false, false}},
      {"a walk within the volume after a switching walk",
       {{kStartSwitch, 0, 1}, {kStartStay, 1, 0}, {kFinish, 0, 0}, {kFinish, 1, 0}},
       0,
       {2, 0, 0},
       {false, false}},
      {"a switching walk after a walk within the volume",
       {{kStartStay, 1, 0}, {kStartSwitch, 0, 1}, {kFinish, 1, 0}, {kFinish, 0, 0}},
       1,
       {1, 1, 0},
       {false, false}},
  };
  const ZARNUUID vols[3] = {NewVolume("v0"), NewVolume("v1"), NewVolume("v2")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Attach(1, vols[0]), TSK_OK);
    ASSERT_EQ(Attach(2, vols[0]), TSK_OK);
    P9FidDesc walks[2];
    bool switched[2] = {false, false};
    for (const Action& a : c.actions) {
      switch (a.op) {
        case kStartSwitch:
        case kStartStay: {
          ASSERT_TRUE(Has(1, &walks[a.walk]));
          if (a.op == kStartSwitch) {
            ASSERT_EQ(Fiber([&] {
                        return conn_->RefVolume(Locator(vols[a.volume]), &walks[a.walk].volHandle);
                      }),
                      TSK_OK);
            // Remembers that this copy carries a volume count, which the finishing step must
            // either hand over to the table or give back.
            switched[a.walk] = true;
          } else {
            walks[a.walk].objId = 3;
          }
          walks[a.walk].rwObjId = walks[a.walk].objId;
          break;
        }
        case kFinish: {
          const TSK_ReturnStatus status = Fiber([&] {
            // The third argument tells the table that the copy brings its own count. When the fid
            // is gone the write-back fails and that count is still the walk's, so it is returned
            // below; a staying walk has none to return.
            const TSK_ReturnStatus s = conn_->SetDescForFid(1, walks[a.walk], switched[a.walk]);
            if (s != TSK_OK && switched[a.walk]) {
              conn_->UnrefVolume(walks[a.walk].volHandle);
            }
            return s;
          });
          EXPECT_EQ(status != TSK_OK, c.finishFails[a.walk]);
          break;
        }
        case kClunk:
          ASSERT_EQ(Clunk(1), TSK_OK);
          break;
      }
    }
    Drop(&walks[0]);
    Drop(&walks[1]);
    P9FidDesc fid1;
    if (c.fid1Volume < 0) {
      // Stale entries are allowed in this lookup, so it shows that the fid is absent and not
      // merely invalid.
      EXPECT_FALSE(Has(1, nullptr, nullptr, true));
    } else {
      ASSERT_TRUE(Has(1, &fid1));
      EXPECT_EQ(fid1.volHandle.Volume(), vols[c.fid1Volume]);
      Drop(&fid1);
    }
    for (int v = 0; v < 3; v++) {
      EXPECT_EQ(Count(vols[v]), c.wantCounts[v]) << "volume " << v;
      // A count of 0 must also mean that the connection closed its handle, which the registry's
      // number confirms.
      if (c.wantCounts[v] == 0) {
        EXPECT_EQ(Open(vols[v]), 0) << "volume " << v;
      }
    }
    // Object references: fid 2 on the root of volume 0, fid 1 where it is.
    const uint64_t fid1Obj = c.fid1Volume == 0 ? 3 : 2;
    // Object 2 has one reference on volume 0 from fid 2, and one more on the volume where fid 1
    // ended, unless fid 1 moved to object 3. With fid 1 on volume 1 the expected values are 1, 1
    // and 0.
    for (int v = 0; v < 3; v++) {
      uint32_t want2 = (v == 0 ? 1 : 0) + (c.fid1Volume == v && fid1Obj == 2 ? 1 : 0);
      EXPECT_EQ(ObjRefs(vols[v], 2), want2) << "volume " << v;
    }
    if (c.fid1Volume == 0) {
      EXPECT_EQ(ObjRefs(vols[0], 3), 1u);
    }
    // The next case starts afresh.
    if (c.fid1Volume >= 0) {
      // The next row attaches fids 1 and 2 again, which is refused while the numbers are in use.
      ASSERT_EQ(Clunk(1), TSK_OK);
    }
    ASSERT_EQ(Clunk(2), TSK_OK);
    for (int v = 0; v < 3; v++) {
      ASSERT_EQ(Count(vols[v]), 0);
      ASSERT_EQ(Open(vols[v]), 0);
    }
  }
}

// Walks and clunks of a few fids from fibers on several managers: whatever
// the interleaving, every count matches the table afterwards.
TEST_F(P9ConnTest, ConcurrentWalksAndClunksLeaveBalancedCounts) {
  const ZARNUUID vols[2] = {NewVolume("v0"), NewVolume("v1")};
  constexpr int kFibers = 4;
  constexpr int kRounds = 150;
  std::vector<KOLMFiber*> fibers;
  for (int f = 0; f < kFibers; f++) {
    // The index is captured by value because the loop changes it while fibers run. The other
    // captures are references to locals, which stay valid because the fibers are joined before the
    // test leaves.
    fibers.push_back(KOLMFiber_CreateOn(
        1 + f % 4,
        [&, f] {
          const uint32_t fid = 10 + f % 2;  // two fibers share each fid
          for (int round = 0; round < kRounds; round++) {
            // Two fibers that share a fid differ by 2 in f, so in the same round number they pick
            // different operations: in round 0 fiber 0 attaches fid 10 while fiber 2 clunks it.
            const int which = (f + round) % 3;
            if (which == 0) {
              VolHandle h;
              // If the volume cannot be counted, the condition stops at its first half and nothing
              // is returned. The count goes back only when it was taken and the fid number turned
              // out to be in use.
              if (conn_->RefVolume(Locator(vols[round % 2]), &h) == TSK_OK &&
                  conn_->AddFid(fid, 2, P9Qid{2, 1, 0x80}, 0, h, KOLMFidProp{}, nullptr, 0) !=
                      TSK_OK) {
                conn_->UnrefVolume(h);
              }
            } else if (which == 1) {
              P9FidDesc desc;
              int err = 0;
              if (!conn_->GetFidDesc(fid, &desc, &err, false)) {
                continue;
              }
              // Yields between copy, switch and write-back let another fiber clunk or replace the
              // fid in the meantime, which is the interleaving the counts have to survive.
              KOLMFiber::Yield();
              const bool sw =
                  conn_->RefVolume(Locator(vols[(round + 1) % 2]), &desc.volHandle) == TSK_OK;
              KOLMFiber::Yield();
              if (conn_->SetDescForFid(fid, desc, sw) != TSK_OK && sw) {
                conn_->UnrefVolume(desc.volHandle);
              }
            } else {
              P9FidDesc desc;
              if (conn_->RemoveFid(fid, &desc) == TSK_OK) {
                KOLMFiber::Yield();
                conn_->ReleaseFidDesc(desc);
              }
            }
          }
        },
        "p9conn-race"));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  int32_t fidsOn[2] = {0, 0};
  {
    // After the joins the table itself gives the expected values: fids 10 and 11 may each be on
    // either volume or absent, depending on the schedule, so no fixed numbers can be used.
    KOLMMutexGuard guard(conn_->mutex);
    for (const auto& [fid, desc] : conn_->fids) {
      for (int v = 0; v < 2; v++) {
        fidsOn[v] += desc.volHandle.Volume() == vols[v];
      }
    }
  }
  for (int v = 0; v < 2; v++) {
    EXPECT_EQ(Count(vols[v]), fidsOn[v]) << "volume " << v;
    EXPECT_EQ(ObjRefs(vols[v], 2), static_cast<uint32_t>(fidsOn[v])) << "volume " << v;
  }
  for (uint32_t fid : {10u, 11u}) {
    // The result is ignored because the race may have left the fid out of the table.
    Clunk(fid);
  }
  for (int v = 0; v < 2; v++) {
    EXPECT_EQ(Count(vols[v]), 0);
    EXPECT_EQ(Open(vols[v]), 0);
  }
}

TEST_F(P9ConnTest, AWriteBackKeepsAPendingAttributeNameUnlessItSetsOne) {
  const ZARNUUID vol = NewVolume("v");
  ASSERT_EQ(Attach(1, vol), TSK_OK);
  // A walk of no names copies the fid ...
  P9FidDesc walk;
  ASSERT_TRUE(Has(1, &walk));
  // ... an attribute create names a pending attribute with its value object ...
  P9FidDesc create;
  ASSERT_TRUE(Has(1, &create));
  create.xattrName = "user.pending";
  create.rwObjId = 77;
  ASSERT_EQ(Fiber([&] { return conn_->SetDescForFid(1, create); }), TSK_OK);
  // ... and the walk writes its older copy back.
  ASSERT_EQ(Fiber([&] { return conn_->SetDescForFid(1, walk); }), TSK_OK);
  P9FidDesc now;
  ASSERT_TRUE(Has(1, &now));
  // The walk's copy has no name, so the table keeps the pending name and value object 77 that were
  // set after the copy was made. Losing them would leave the later clunk without anything to
  // commit.
  EXPECT_EQ(now.xattrName, "user.pending");
  EXPECT_EQ(now.rwObjId, 77u);
  EXPECT_EQ(ObjRefs(vol, 2), 1u);
  EXPECT_EQ(ObjRefs(vol, 77), 1u);
  EXPECT_EQ(Count(vol), 1);

  // A write-back that names an attribute of its own wins.
  now.xattrName = "user.other";
  // Now the descriptor carries a name itself, so it replaces the stored one. The copy was read
  // after the create and therefore still has object 77.
  ASSERT_EQ(Fiber([&] { return conn_->SetDescForFid(1, now); }), TSK_OK);
  P9FidDesc removed;
  ASSERT_EQ(Clunk(1, &removed), TSK_OK);
  EXPECT_EQ(removed.xattrName, "user.other");  // what the clunk commits
  EXPECT_EQ(removed.rwObjId, 77u);
  EXPECT_EQ(ObjRefs(vol, 2), 0u);
  EXPECT_EQ(ObjRefs(vol, 77), 0u);
  for (P9FidDesc* d : {&walk, &create, &now, &removed}) {
    Drop(d);
  }
  EXPECT_EQ(Count(vol), 0);
  EXPECT_EQ(Open(vol), 0);
}

TEST_F(P9ConnTest, ExitReleasesTheFidsAndOnlyThisConnectionsLocks) {
  const ZARNUUID vol = NewVolume("v");
  const ZARNUUID gone = NewVolume("gone");
  conn2_ = std::make_unique<P9Conn>();
  ASSERT_EQ(Fiber([&] { return conn2_->Init(server(), "conn-2", 2, &locks_); }), TSK_OK);
  ASSERT_EQ(Attach(1, vol), TSK_OK);
  ASSERT_EQ(Clone(1, 2), TSK_OK);
  ASSERT_EQ(Attach(3, gone), TSK_OK);
  OnFiber([&] { conn_->InvalidateFids(gone, 0); });  // fid 3 stale
  // Fid numbers belong to a connection, so fid 1 can exist on both. Together with fids 1 and 2 of
  // the first connection this makes three references on the root.
  ASSERT_EQ(Attach(1, vol, 0, conn2_.get()), TSK_OK);
  EXPECT_EQ(ObjRefs(vol, 2), 3u);

  // Both connections lock the same file; connection 1 also another one.
  const P9LockObject file{vol, 0, 2};
  const P9LockObject other{vol, 0, 5};
  bool blocked = true;
  // The entries have the same client id and process id, so the connection pointer alone tells the
  // owners apart. They are read locks on [0, 9] and [10, 19], so none of them blocks another.
  for (auto [conn, key, start] :
       {std::tuple{conn_.get(), file, 0}, std::tuple{conn2_.get(), file, 10},
        std::tuple{conn_.get(), other, 0}}) {
    P9LockEntry e;
    e.conn = conn;
    e.clientId = "client";
    e.procId = 1;
    e.type = P9_LOCK_TYPE_RDLCK;
    e.start = static_cast<uint64_t>(start);
    e.end = e.start + 9;
    ASSERT_EQ(locks_.HandlePosixLock(key, e, &blocked), TSK_OK);
    ASSERT_FALSE(blocked);
  }

  OnFiber([&] { conn_->Exit(); });
  EXPECT_FALSE(conn_->initialized);
  EXPECT_TRUE(conn_->fids.empty());
  EXPECT_TRUE(conn_->volumes.empty());
  EXPECT_EQ(ObjRefs(vol, 2), 1u);  // connection 2's fid
  // Fid 3 gave its count back when it was invalidated; Exit must skip it and not return the count
  // a second time.
  EXPECT_EQ(Open(gone), 0);
  const std::vector<P9LockEntry> left = locks_.GetLockEntries(file);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].conn, conn2_.get());
  // The object locked by the first connection alone has left the table, while the shared file
  // stays because of the second connection's entry.
  EXPECT_EQ(locks_.NumLockedObjects(), 1u);
  EXPECT_EQ(Count(vol, 0, conn2_.get()), 1);

  OnFiber([&] { conn2_->Exit(); });
  EXPECT_EQ(locks_.NumLockedObjects(), 0u);
  EXPECT_EQ(ObjRefs(vol, 2), 0u);
  EXPECT_EQ(lib_->NumOpenVolumes(), 0u);
}

TEST_F(P9ConnTest, UnhandledRequestsAreAnsweredEinvalWithTwoWarnings) {
  // Besides requests without a handler, the list has reply types and bare numbers, up to the
  // largest value a byte can hold, so a lookup by type must cope with the whole range.
  const uint8_t types[] = {
      TWALK,  TLCREATE,        TRENAME,   TAUTH,    TOPEN,   TCREATE, TREMOVE, TSTAT,
      TWSTAT, TSETROOTMCSUUID, TSHMMAP,  TSHMUNMAP, RVERSION, RLERROR, 0,       1,       200,
      255};
  uint64_t received = conn_->stats.numRcvd;
  for (uint8_t type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_EQ(P9Conn::GetHandler(type), nullptr);
    P9CmdDescHolder request(type, kTag);
    P9CmdDesc reply;
    // A fresh capture per type keeps the lines of an earlier round from satisfying the checks of
    // this one.
    LogCapture log;
    OnFiber([&] { conn_->ProcessCmd(request.get(), 8192, &reply); });
    EXPECT_EQ(reply.type, RLERROR);
    EXPECT_EQ(reply.tag, kTag);
    EXPECT_EQ(reply.body.rlerror.ecode, static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(reply.maxReplyBody, 8192u);
    const std::string typeName = P9Cmd_TypeName(type);
    const std::string unhandled =
        "9PCONN: conn-1: Unhandled cmd " + typeName + " (" + std::to_string(type) + ")\n";
    const std::string einval = "9PCONN: conn-1: " + typeName +
                               ": reporting EINVAL: " + TSK_ReturnStatusToString(TSK_BAD_PARAM) +
                               "\n";
    EXPECT_TRUE(LogCapture::Contains(unhandled)) << unhandled;
    EXPECT_TRUE(LogCapture::Contains(einval)) << einval;
    // Unhandled requests count as received too, so the expected number rises by one in each round.
    EXPECT_EQ(conn_->stats.numRcvd, ++received);
    P9Cmd_FreeBody(&reply);
  }
  // The two lines of a TWALK sent straight to the server, as they stand.
  P9CmdDescHolder walk(TWALK, kTag);
  P9CmdDesc reply;
  LogCapture log;
  OnFiber([&] { conn_->ProcessCmd(walk.get(), 8192, &reply); });
  EXPECT_TRUE(LogCapture::Contains("9PCONN: conn-1: Unhandled cmd TWALK (110)\n"));
  EXPECT_TRUE(LogCapture::Contains("9PCONN: conn-1: TWALK: reporting EINVAL: "));
  P9Cmd_FreeBody(&reply);
}

TEST_F(P9ConnTest, HandlerOutcomesGiveTheirRepliesAndLines) {
  // A handler finds type, tag and maximum body size already set in its reply. An error it answers
  // itself and returns as TSK_OK passes without a warning, except ECONNRESET, which has a line of
  // its own. A status it returns becomes EINVAL for the client whatever its value, and the log
  // line keeps the real status: TSK_NOT_FOUND is sent as EINVAL.
  struct Case {
    const char* name;
    uint8_t type;
    std::function<TSK_ReturnStatus(P9Conn*, const P9CmdDesc*, P9CmdDesc*)> handler;
    uint8_t wantType;
    uint32_t wantEcode;  // for RLERROR
    std::vector<std::string> wantLines;
    std::vector<std::string> noLines;
  } cases[] = {
      {"success",
       TGETATTR,
       [](P9Conn*, const P9CmdDesc* rq, P9CmdDesc* rp) {
         EXPECT_EQ(rp->type, RGETATTR);
         EXPECT_EQ(rp->tag, rq->tag);
         EXPECT_EQ(rp->maxReplyBody, 8192u);
         rp->body.rgetattr.valid = 0x7ff;
         return TSK_OK;
       },
       RGETATTR,
       0,
       {},
       {"9PCONN", "SERVER_SLOW"}},
      {"a failure the handler answers",
       TGETATTR,
       [](P9Conn*, const P9CmdDesc* rq, P9CmdDesc* rp) {
         P9Conn::FailCmdErrno(rq, ENOENT, rp);
         return TSK_OK;
       },
       RLERROR,
       ENOENT,
       {},
       {"9PCONN"}},
      {"a status the handler returns",
       TGETATTR,
       [](P9Conn*, const P9CmdDesc*, P9CmdDesc*) { return TSK_NOT_FOUND; },
       RLERROR,
       EINVAL,
       {std::string("9PCONN: conn-1: TGETATTR: reporting EINVAL: ") +
        TSK_ReturnStatusToString(TSK_NOT_FOUND) + "\n"},
       {"Unhandled"}},
      {"a connection reset",
       TGETATTR,
       [](P9Conn*, const P9CmdDesc* rq, P9CmdDesc* rp) {
         P9Conn::FailCmdErrno(rq, ECONNRESET, rp);
         return TSK_OK;
       },
       RLERROR,
       ECONNRESET,
       {"9PCONN: conn-1: TGETATTR w/ tag 0x2a: got ECONNRESET\n"},
       {"reporting EINVAL"}},
      {"an out-of-line reply body stays allocated under RLERROR",
       TREADLINK,
       [](P9Conn*, const P9CmdDesc*, P9CmdDesc* rp) {
         EXPECT_NE(rp->bodyAlloc, nullptr);
         EXPECT_EQ(rp->body.rreadlink, rp->bodyAlloc);
         rp->body.rreadlink->target[0] = 'x';
         return TSK_BAD_PARAM;
       },
       RLERROR,
       EINVAL,
       {"9PCONN: conn-1: TREADLINK: reporting EINVAL: "},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn_->SetTestHandler(c.type, c.handler);
    P9CmdDescHolder request(c.type, kTag);
    P9CmdDesc reply;
    const uint64_t done = conn_->stats.ops[c.type].count;
    LogCapture log;
    OnFiber([&] { conn_->ProcessCmd(request.get(), 8192, &reply); });
    EXPECT_EQ(reply.type, c.wantType);
    EXPECT_EQ(reply.tag, kTag);
    if (c.wantType == RLERROR) {
      EXPECT_EQ(reply.body.rlerror.ecode, c.wantEcode);
    }
    // The body now holds the error code, so the allocation is reached through bodyAlloc. It must
    // survive the switch to RLERROR because P9Cmd_FreeBody still has to release it; the 'x' shows
    // that it is the block the handler wrote to.
    if (c.type == TREADLINK) {
      ASSERT_NE(reply.bodyAlloc, nullptr);
      EXPECT_EQ(reply.bodyAllocSize, sizeof(P9CmdRReadlink));
      EXPECT_EQ(static_cast<P9CmdRReadlink*>(reply.bodyAlloc)->target[0], 'x');
    }
    for (const std::string& line : c.wantLines) {
      EXPECT_TRUE(LogCapture::Contains(line)) << line;
    }
    for (const std::string& line : c.noLines) {
      EXPECT_FALSE(LogCapture::Contains(line)) << line;
    }
    // The operation is counted once whether the handler succeeded or failed.
    EXPECT_EQ(conn_->stats.ops[c.type].count, done + 1);
    P9Cmd_FreeBody(&reply);
    // Removes the override, so that the next row and the rest of the test start without it.
    conn_->SetTestHandler(c.type, nullptr);
  }
  // Past the slow-request limit (shortened to nothing here) the request gets
  // the slow line.
  conn_->SetSlowCmdUSec(0);
  conn_->SetTestHandler(TSTATFS, [](P9Conn*, const P9CmdDesc*, P9CmdDesc*) { return TSK_OK; });
  P9CmdDescHolder request(TSTATFS, kTag);
  P9CmdDesc reply;
  LogCapture log;
  OnFiber([&] { conn_->ProcessCmd(request.get(), 8192, &reply); });
  // Matches the line up to the duration, which differs from run to run. The 0x2a in it is kTag.
  EXPECT_TRUE(LogCapture::Contains("SERVER_SLOW: conn-1: TSTATFS w/ tag 0x2a took "));
  EXPECT_EQ(reply.type, RSTATFS);
}

TEST_F(P9ConnTest, DumpFidInfoListsTheClientAndEveryFidWithEscapedNames) {
  const ZARNUUID vol = NewVolume("v");
  ZARNUUID client;
  // On a little-endian machine the two words lie in memory as the bytes 00 to 0f in ascending
  // order, which is how the client id must be printed.
  client.words[0] = 0x0706050403020100ull;
  client.words[1] = 0x0f0e0d0c0b0a0908ull;
  conn_->clientUUID = client;
  ASSERT_EQ(Attach(5, vol), TSK_OK);
  P9FidDesc desc;
  ASSERT_TRUE(Has(5, &desc));
  // Holds a newline and a backslash. The dump has one line per fid, so the newline must appear as
  // \x0a instead of breaking the line, and the backslash as \x5c so that escapes stay unambiguous.
  desc.xattrName = "user.a\nb\\";
  desc.uid = 42;
  ASSERT_EQ(Fiber([&] { return conn_->SetDescForFid(5, desc); }), TSK_OK);
  Drop(&desc);

  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  OnFiber([&] { conn_->DumpFidInfo(out); });
  std::string text(4096, '\0');
  rewind(out);
  // The string is made larger than the dump needs and then cut to the number of bytes read.
  text.resize(fread(text.data(), 1, text.size(), out));
  fclose(out);

  EXPECT_NE(text.find(std::string("P9Conn -- Server:") + server()->GetName() +
                      " Client:00010203-0405-0607-0809-0a0b0c0d0e0f\n"),
            std::string::npos)
      << text;
  // Formats the volume id byte by byte in memory order. The text has 32 digits and 4 hyphens,
  // which with the terminator fits the 40 characters below.
  uint8_t v[16];
  std::memcpy(v, &vol, 16);
  char uuid[40];
  snprintf(
      uuid, sizeof uuid,
      "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%"
      "02hhx%02hhx",
      v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14],
      v[15]);
  const std::string line =
      std::string("  ") + uuid +
      " fid=5 objId=2 rwObjId=2 uid=42 qid.path=2 xattrName=user.a\\x0ab\\x5c\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST_F(P9ConnTest, VolumeKeysHashTheirUUIDThenTheirSnapshotId) {
  P9VolumeKey key{fstest::Uuid(0x1122334455667788ull, 0x99aabbccddeeff00ull),
                  0x0102030405060708ull};
  SipHashState s;
  SipHash_Init(&s);
  SipHash_SetDefaultKey(&s);
  SipHash_Update(&s, &key.volumeUUID, 16);
  // The snapshot id enters the hash as eight bytes with the lowest first, so 0x0102030405060708 is
  // fed as 8, 7 and so on down to 1. Writing the bytes out pins that order independently of how
  // the key lies in memory.
  const uint8_t snap[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  SipHash_Update(&s, snap, 8);
  uint64_t want = 0;
  SipHash_Final(&s, &want);
  EXPECT_EQ(P9VolumeKeyHash{}(key), want);
  // A key that differs in the snapshot id alone must hash differently here, which shows that the
  // id really takes part.
  P9VolumeKey other = key;
  other.snapId++;
  EXPECT_NE(P9VolumeKeyHash{}(other), want);
}

TEST_F(P9ConnTest, ScopedTimeAddsItsScopeToTheManagersCounter) {
  uint64_t before = 0;
  uint64_t after = 0;
  OnFiber([&] {
    before = KOLMGetStatCounters(-1)[KOLMStat_ReadTimeNSec];
    {
      // The time is added when the object is destroyed, so the inner block has to end before the
      // counter is read again. Both readings are made on the same fiber as the sleep.
      ScopedTime t(KOLMStat_ReadTimeNSec);
      KOLMFiber_Usleep(1000);
    }
    after = KOLMGetStatCounters(-1)[KOLMStat_ReadTimeNSec];
  });
  // A sleep of 1000 microseconds is 1000000 nanoseconds. The check is a lower bound because a
  // sleeping fiber may be resumed later than asked.
  EXPECT_GE(after - before, 1000000u);
}

}  // namespace
