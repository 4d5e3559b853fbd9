// TATTACH and TWALKX through a server connection's P9Conn: the attach
// names (default, management in its three spellings, a volume snapshot) and
// afid refusal; walks of 16 names served and 17 refused; a failed walk
// leaves no fid behind and no volume count; clones and the global ids of
// the four forms (an object, a snapshot root through the snapshot
// directory, the management volume's volume directories, "globalid").

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/snap_diff_ctx.h"
#include "tests/p9/p9_handler_fixture.h"

namespace p9handlertest {
namespace {

class P9WalkTest : public P9HandlerTest {};

TEST_F(P9WalkTest, AttachNamesAndAfid) {
  const ZARNUUID mgmt = server()->GetMgmtVolUUID();
  TakeSnapshot(vol_, "s1");
  TakeSnapshot(vol_, "s2");
  TakeSnapshot(vol_, "s3");
  struct Case {
    std::string aname;
    uint32_t afid;
    uint32_t err;
    ZARNUUID volume;
    uint64_t snapId;
  };
  const std::vector<Case> cases = {
      {Aname("default"), 0xFFFFFFFF, 0, vol_, 0},
      {Aname(""), 0xFFFFFFFF, 0, mgmt, 0},
      {Aname("management"), 0xFFFFFFFF, 0, mgmt, 0},
      {Aname("00000000-0000-0000-0000-000000000000"), 0xFFFFFFFF, 0, mgmt, 0},
      {Aname(VolText(vol_) + "~3"), 0xFFFFFFFF, 0, vol_, 3},
      {Aname(VolText(vol_)), 0xFFFFFFFF, 0, vol_, 0},
      {Aname("default"), 7, EINVAL, {}, 0},
      {"not an aname", 0xFFFFFFFF, EINVAL, {}, 0},
      {Aname("11223344-5566-7788-99aa-bbccddeeff00"), 0xFFFFFFFF, ENOENT, {}, 0},
  };
  uint32_t fid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aname + " afid " + std::to_string(c.afid));
    P9Qid qid{};
    ASSERT_EQ(Attach(c1_, fid, c.aname, c.afid, &qid), c.err);
    P9FidDesc desc;
    if (c.err != 0) {
      // Nothing was made: the fid number is free.
      EXPECT_FALSE(Desc(c1_, fid, &desc));
      continue;
    }
    ASSERT_TRUE(Desc(c1_, fid, &desc));
    EXPECT_EQ(Val(qid.type), static_cast<uint8_t>(P9QidType::DIR));
    EXPECT_EQ(Val(qid.version), 1u);
    EXPECT_EQ(desc.objId, 2u);
    EXPECT_EQ(desc.uid, 1000u);
    EXPECT_EQ(desc.volHandle.Volume(), c.volume);
    EXPECT_EQ(desc.volHandle.SnapID(), c.snapId);
    fid++;
  }
  // A fid number in use is refused and the fid stays as it was.
  EXPECT_EQ(Attach(c1_, 100, Aname("management")), static_cast<uint32_t>(EINVAL));
  P9FidDesc desc;
  ASSERT_TRUE(Desc(c1_, 100, &desc));
  EXPECT_EQ(desc.volHandle.Volume(), vol_);
  // Two attaches of the live volume share one entry; every clunk gives its
  // count back, and only the connection's own management count stays.
  EXPECT_EQ(Count(c1_, vol_), 2);
  EXPECT_EQ(Count(c1_, mgmt), 4);
  for (uint32_t f = 100; f < fid; f++) {
    EXPECT_EQ(Clunk(c1_, f), 0u);
  }
  EXPECT_EQ(Count(c1_, vol_), 0);
  EXPECT_EQ(Count(c1_, vol_, 3), 0);
  EXPECT_EQ(Count(c1_, mgmt), 1);
  EXPECT_EQ(NumFids(c1_), 0u);
}

TEST_F(P9WalkTest, AttachUserIsNUnameOrWithMinusOneTheUname) {
  // A client that shares one attach among its local users (v9fs access=any)
  // sends n_uname -1 and names the user in uname.
  struct Case {
    const char* uname;
    uint32_t nUname;
    uint32_t err;
    uint32_t uid;
  } cases[] = {
      {"", 1000, 0, 1000},
      {"root", 4242, 0, 4242},
      {"root", 0xFFFFFFFF, 0, 0},
      {"nobody", 0xFFFFFFFF, 0, 65534},
      {"1234", 0xFFFFFFFF, 0, 1234},
      {"4294967295", 0xFFFFFFFF, EPERM, 0},
      {"no-such-user-here", 0xFFFFFFFF, EPERM, 0},
      {"", 0xFFFFFFFF, EPERM, 0},
  };
  uint32_t fid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uname) + " " + std::to_string(c.nUname));
    P9CmdDescHolder req(TATTACH, 1);
    req->body.tattach.fid = fid;
    req->body.tattach.afid = 0xFFFFFFFF;
    std::strncpy(req->body.tattach.aname, Aname("default").c_str(), P9_NAME_SIZE - 1);
    std::strncpy(req->body.tattach.uname, c.uname, P9_NAME_SIZE - 1);
    req->body.tattach.n_uname = c.nUname;
    EXPECT_EQ(Run(c1_, req).err, c.err);
    P9FidDesc desc;
    if (c.err != 0) {
      EXPECT_FALSE(Desc(c1_, fid, &desc));
      continue;
    }
    ASSERT_TRUE(Desc(c1_, fid, &desc));
    EXPECT_EQ(desc.uid, c.uid);
    EXPECT_EQ(Clunk(c1_, fid), 0u);
    fid++;
  }
  EXPECT_EQ(Count(c1_, vol_), 0);
}

TEST_F(P9WalkTest, SixteenNamesServedSeventeenRefused) {
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);
  // d/d/.../d, 16 deep, made and walked one level at a time.
  ASSERT_EQ(Walk(c1_, 1, 2, {}).err, 0u);
  for (int depth = 0; depth < 16; depth++) {
    ASSERT_EQ(Mkdir(c1_, 2, "d"), 0u);
    ASSERT_EQ(Walk(c1_, 2, 2, {"d"}).err, 0u);
  }
  P9FidDesc deepest;
  ASSERT_TRUE(Desc(c1_, 2, &deepest));
  const std::vector<std::string> sixteen(16, "d");
  WalkResult w = Walk(c1_, 1, 3, sixteen);
  ASSERT_EQ(w.err, 0u);
  ASSERT_EQ(w.nwqid, 16);
  EXPECT_EQ(Val(w.qids.back().path), Val(deepest.qid.path));
  for (const P9Qid& q : w.qids) {
    EXPECT_EQ(q.type, static_cast<uint8_t>(P9QidType::DIR));
  }
  EXPECT_EQ(w.globalId.volumeId, vol_);
  EXPECT_EQ(w.globalId.snapId, 0u);
  EXPECT_EQ(w.globalId.objId, deepest.objId);

  EXPECT_EQ(Walk(c1_, 1, 4, sixteen, 17).err, static_cast<uint32_t>(EINVAL));
  P9FidDesc desc;
  EXPECT_FALSE(Desc(c1_, 4, &desc));
}

TEST_F(P9WalkTest, FailedWalkLeavesNoFidAndNoCount) {
  TakeSnapshot(vol_, "s1");
  TakeSnapshot(vol_, "s2");
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);
  ASSERT_EQ(Mkdir(c1_, 1, "a"), 0u);
  const size_t fids = NumFids(c1_);
  const int32_t live = Count(c1_, vol_);
  struct Case {
    std::vector<std::string> names;
    uint32_t newfid;
  };
  const std::vector<Case> cases = {
      {{"a", "missing", "x"}, 9},
      {{"missing"}, 9},
      // Crosses into snapshot 1, then fails: the snapshot's count goes too.
      {{".kolm", "snapshot", "s1", "missing"}, 9},
      {{"a", "missing", "x"}, 1},
      {{".kolm", "snapshot", "s1", "missing"}, 1},
      {{".kolm", "snapshot", "nosuch"}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.back() + " newfid " + std::to_string(c.newfid));
    EXPECT_EQ(Walk(c1_, 1, c.newfid, c.names).err, static_cast<uint32_t>(ENOENT));
    P9FidDesc desc;
    EXPECT_FALSE(Desc(c1_, 9, &desc));
    ASSERT_TRUE(Desc(c1_, 1, &desc));
    EXPECT_EQ(desc.objId, 2u);
    EXPECT_EQ(desc.volHandle.SnapID(), 0u);
    EXPECT_EQ(NumFids(c1_), fids);
    EXPECT_EQ(Count(c1_, vol_), live);
    EXPECT_EQ(Count(c1_, vol_, 1), 0);
  }
  // The number stays usable.
  EXPECT_EQ(Walk(c1_, 1, 9, {"a"}).err, 0u);
  // A newfid in use: refused, both fids as they were.
  EXPECT_EQ(Walk(c1_, 1, 9, {".kolm", "snapshot", "s1"}).err, static_cast<uint32_t>(EINVAL));
  P9FidDesc desc;
  ASSERT_TRUE(Desc(c1_, 9, &desc));
  EXPECT_EQ(desc.volHandle.SnapID(), 0u);
  EXPECT_EQ(Count(c1_, vol_), live + 1);
  EXPECT_EQ(Count(c1_, vol_, 1), 0);
}

TEST_F(P9WalkTest, SnapshotDifferenceFiles) {
  TakeSnapshot(vol_, "s1");
  TakeSnapshot(vol_, "s2");
  TakeSnapshot(vol_, "s3");
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);
  ASSERT_EQ(Walk(c1_, 1, 2, {".kolm", "snapshot"}).err, 0u);
  // Off until the process's manager switches it on.
  {
    LogCapture log;
    EXPECT_EQ(Walk(c1_, 2, 3, {"s1^s2^0"}).err, static_cast<uint32_t>(ENOENT));
    EXPECT_TRUE(LogCapture::Contains("9PCONN: Snapshot diff file interface is disabled\n"));
  }
  manager_->EnableDiffFile();
  EXPECT_TRUE(manager_->diffFileEnabled.load());
  EXPECT_EQ(Walk(c1_, 2, 3, {"a^b"}).err, static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(Walk(c1_, 2, 3, {"s2^s1^0"}).err, static_cast<uint32_t>(ENOENT));

  WalkResult w = Walk(c1_, 2, 3, {"s1^s3^0"});
  ASSERT_EQ(w.err, 0u);
  ASSERT_EQ(w.nwqid, 1);
  EXPECT_EQ(Val(w.qids[0].type), static_cast<uint8_t>(P9QidType::FILE));
  const KOLMGlobalId diffId{vol_, (uint64_t{1} << 32) | 3, KOLM_SYNTHETIC_OBJ_BIT};
  EXPECT_EQ(w.globalId, diffId);
  P9FidDesc desc;
  ASSERT_TRUE(Desc(c1_, 3, &desc));
  EXPECT_NE(desc.prop.flags & P9_FID_PROP_SNAPDIFF_CTX, 0);
  EXPECT_EQ(desc.objId, ConstructSyntheticFileObjId("s1^s3^0", 7));
  EXPECT_EQ(desc.prop.ctx.snapId1, 1u);
  EXPECT_EQ(desc.prop.ctx.snapId2, 3u);
  // A clone keeps the context and reports the file's global id.
  w = Walk(c1_, 3, 4, {});
  ASSERT_EQ(w.err, 0u);
  EXPECT_EQ(w.globalId, diffId);
  ASSERT_TRUE(Desc(c1_, 4, &desc));
  EXPECT_EQ(desc.prop.ctx.snapId2, 3u);

  // The same file through its global id below "globalid".
  ASSERT_EQ(Attach(c1_, 10, Aname("management")), 0u);
  w = Walk(c1_, 10, 11, {"globalid", diffId.ToString()});
  ASSERT_EQ(w.err, 0u);
  EXPECT_EQ(w.globalId, diffId);
  ASSERT_TRUE(Desc(c1_, 11, &desc));
  EXPECT_EQ(desc.volHandle.Volume(), vol_);
  EXPECT_EQ(desc.volHandle.SnapID(), 0u);
  EXPECT_NE(desc.prop.flags & P9_FID_PROP_SNAPDIFF_CTX, 0);
  EXPECT_EQ(desc.prop.ctx.snapId1, 1u);
  EXPECT_EQ(desc.prop.ctx.snapId2, 3u);
  // Named by its numeric form here.
  EXPECT_EQ(desc.objId, ConstructSyntheticFileObjId("1^3^0^0^0", 9));
  EXPECT_EQ(Val(desc.qid.path), Val(w.qids.back().path));
}

TEST_F(P9WalkTest, ClonesAndGlobalIds) {
  const uint64_t snap = TakeSnapshot(vol_, "s1");
  TakeSnapshot(vol_, "s2");
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);

  // A clone: no qids, the fid's own global id.
  WalkResult w = Walk(c1_, 1, 2, {});
  ASSERT_EQ(w.err, 0u);
  EXPECT_EQ(w.nwqid, 0);
  EXPECT_EQ(w.globalId, (KOLMGlobalId{vol_, 0, 2}));
  EXPECT_EQ(Count(c1_, vol_), 2);

  // Into a snapshot through the snapshot directory, and moving the fid.
  w = Walk(c1_, 2, 2, {".kolm", "snapshot", "s1"});
  ASSERT_EQ(w.err, 0u);
  EXPECT_EQ(w.nwqid, 3);
  EXPECT_EQ(w.globalId, (KOLMGlobalId{vol_, snap, 2}));
  P9FidDesc desc;
  ASSERT_TRUE(Desc(c1_, 2, &desc));
  EXPECT_EQ(desc.volHandle.SnapID(), snap);
  EXPECT_EQ(desc.objId, 2u);
  EXPECT_EQ(Count(c1_, vol_), 1);
  EXPECT_EQ(Count(c1_, vol_, snap), 1);

  // "." and ".." in the snapshot directory are what they are anywhere.
  w = Walk(c1_, 1, 3, {".kolm", "snapshot", ".."});
  ASSERT_EQ(w.err, 0u);
  ASSERT_TRUE(Desc(c1_, 3, &desc));
  EXPECT_EQ(desc.objId, 3u);
  w = Walk(c1_, 1, 4, {".kolm", "snapshot", "."});
  ASSERT_EQ(w.err, 0u);
  ASSERT_TRUE(Desc(c1_, 4, &desc));
  EXPECT_EQ(desc.objId, 5u);

  // The management volume: volumes/<uuid>/default is the live root.
  ASSERT_EQ(Attach(c1_, 10, Aname("management")), 0u);
  w = Walk(c1_, 10, 11, {"volumes", VolText(vol_), "default"});
  ASSERT_EQ(w.err, 0u);
  EXPECT_EQ(w.globalId, (KOLMGlobalId{vol_, 0, 2}));
  ASSERT_TRUE(Desc(c1_, 11, &desc));
  EXPECT_EQ(desc.volHandle.Volume(), vol_);
  EXPECT_EQ(desc.objId, 2u);

  // "globalid" and a global id text: the object it names.
  const std::string text = KOLMGlobalId{vol_, 0, 2}.ToString();
  w = Walk(c1_, 10, 12, {"globalid", text});
  ASSERT_EQ(w.err, 0u);
  EXPECT_EQ(w.nwqid, 2);
  EXPECT_EQ(w.globalId, (KOLMGlobalId{vol_, 0, 2}));
  ASSERT_TRUE(Desc(c1_, 12, &desc));
  EXPECT_EQ(desc.volHandle.Volume(), vol_);
  EXPECT_EQ(desc.volHandle.SnapID(), 0u);
  EXPECT_EQ((desc.prop.flags2 & P9_FID_PROP2_GLOBALID_DIR), 0);
  // On from there by name.
  ASSERT_EQ(Walk(c1_, 10, 13, {"globalid", text, ".kolm"}).err, 0u);
  ASSERT_TRUE(Desc(c1_, 13, &desc));
  EXPECT_EQ(desc.objId, 3u);
  // A global id of a snapshot's object.
  w = Walk(c1_, 10, 14, {"globalid", KOLMGlobalId{vol_, snap, 2}.ToString()});
  ASSERT_EQ(w.err, 0u);
  ASSERT_TRUE(Desc(c1_, 14, &desc));
  EXPECT_EQ(desc.volHandle.SnapID(), snap);
  EXPECT_EQ(Walk(c1_, 10, 15, {"globalid", "not a global id"}).err, static_cast<uint32_t>(ENOENT));

  // Unknown fids.
  EXPECT_EQ(Walk(c1_, 77, 78, {}).err, static_cast<uint32_t>(EBADF));
}

}  // namespace
}  // namespace p9handlertest
