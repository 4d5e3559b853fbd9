// Snapshot-difference files through a server connection: the snapshot
// directory's difference names walked (off until the process's switch is
// on), the pages TREAD returns against the differ's own, the refusals of a
// short read, a read past offset 0 and a write, pages of the smallest read
// size followed to the end by the names their last lines give, the stream
// attribute of the snapshot directory, and the names that are refused with
// their lines.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/fs/xattr_names.h"
#include "kolm/storage/process_context.h"
#include "kolm/volume/snap_differ.h"
#include "tests/p9/p9_file_fixture.h"
#include "tests/server/snap_diff_pages.h"

namespace p9filetest {
namespace {

using snapdiffpages::ParsePage;

// Fixture for a volume with two snapshots whose differences are known. The message helpers each
// send one request under the same tag and hand back its Reply, so a test checks the type or error
// itself. Tests call AttachSnapDir first, which takes fids 1 and 2, and then open their own fids
// from 3 upwards.
class P9SnapDiffTest : public P9FileTest {
 protected:
  void SetUp() override {
    P9FileTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for here before anything is made on the volume.
    if (HasFatalFailure()) {
      return;
    }
    // s1: a file and a directory; s2: the file rewritten, names added in
    // both places, one of them long.
    a_ = MakeFile(KOLM_ROOT_OBJ_ID, "a", "first");
    d_ = MakeDir(KOLM_ROOT_OBJ_ID, "d");
    s1_ = Snapshot("s1");
    // This must come after the first snapshot: only then does the file differ between the two.
    WriteFile(a_, "second version of a");
    // Even numbers go to the root and odd ones to the directory, six each. Names grow with i, from
    // 27 bytes (i = 0: 7 + 20) to 39 bytes (i = 11: 8 + 31), so lines differ in length and small
    // pages break at varying places.
    for (int i = 0; i < 12; i++) {
      const std::string name = "file-" + std::to_string(i) + "-" + std::string(20 + i, 'x');
      MakeFile(i % 2 == 0 ? KOLM_ROOT_OBJ_ID : d_, name.c_str(), "data");
    }
    MakeDir(d_, "e");
    s2_ = Snapshot("s2");
    // The tests pass the ids 1 and 2 as literals and expect them in log lines such as "s2:2,
    // s1:1", so other ids would make later checks meaningless.
    ASSERT_EQ(s1_, 1u);
    ASSERT_EQ(s2_, 2u);
  }

  // Overwrites from offset 0 and does not shorten the file. The 19 bytes written in SetUp cover
  // all 5 bytes of the old text, so no old tail is left.
  void WriteFile(uint64_t objId, const std::string& data) {
    ASSERT_EQ(Fiber([&] {
                KOLMFileIOInfo io;
                io.offset = 0;
                io.length = data.size();
                io.buffer = const_cast<char*>(data.data());
                return h_.Write(objId, &io, false, false);
              }),
              TSK_OK);
  }

  Reply Attach(uint32_t fid) {
    P9CmdDescHolder r(TATTACH, kTag);
    r->body.tattach.fid = fid;
    // In 9P this value means no authentication fid.
    r->body.tattach.afid = 0xFFFFFFFF;
    // The volume is chosen by server UUID and volume UUID, joined by a colon.
    const std::string aname = KOLMUUIDToString(server()->GetUUID()) + ":" + KOLMUUIDToString(vol_);
    std::strncpy(r->body.tattach.aname, aname.c_str(), P9_NAME_SIZE - 1);
    r->body.tattach.n_uname = 0;
    return Call(r.get());
  }
  // Sends all names in one message, so newfid stands at the last of them. The loop does not check
  // the count against the wnames array; callers here pass one or two names.
  Reply Walk(uint32_t fid, uint32_t newfid, const std::vector<std::string>& names) {
    P9CmdDescHolder r(TWALKX, kTag);
    r->body.twalk->fid = fid;
    r->body.twalk->newfid = newfid;
    r->body.twalk->nwname = static_cast<uint16_t>(names.size());
    for (size_t i = 0; i < names.size(); i++) {
      std::strncpy(r->body.twalk->wnames[i], names[i].c_str(), P9_NAME_SIZE - 1);
    }
    return Call(r.get());
  }
  Reply Clunk(uint32_t fid) {
    P9CmdDescHolder r(TCLUNK, kTag);
    r->body.tclunk.fid = fid;
    return Call(r.get());
  }
  Reply Read(uint32_t fid, uint64_t offset, uint32_t count) {
    P9CmdDescHolder r(TREAD, kTag);
    r->body.tread.fid = fid;
    r->body.tread.offset = offset;
    r->body.tread.count = count;
    return Call(r.get());
  }
  // The request only points at the bytes of data, which stay valid because the caller's string
  // outlives the call.
  Reply Write(uint32_t fid, const std::string& data) {
    P9CmdDescHolder r(TWRITE, kTag);
    r->body.twrite.fid = fid;
    r->body.twrite.offset = 0;
    r->body.twrite.count = static_cast<uint32_t>(data.size());
    r->body.twrite.data = reinterpret_cast<const uint8_t*>(data.data());
    return Call(r.get());
  }
  // On success newfid stands for the attribute's value, which is then fetched with Read like a
  // file's content.
  Reply XattrWalk(uint32_t fid, uint32_t newfid, const std::string& name) {
    P9CmdDescHolder r(TXATTRWALK, kTag);
    r->body.txattrwalk.fid = fid;
    r->body.txattrwalk.newfid = newfid;
    std::strncpy(r->body.txattrwalk.name, name.c_str(), P9_NAME_SIZE - 1);
    return Call(r.get());
  }

  // The page the differ itself gives for `ctx` and `readSize`.
  std::string DifferPage(const KOLMSnapDiffCtx& ctx, uint64_t readSize) {
    // Declared outside the fiber so that the text outlives the differ, which is destroyed when the
    // lambda returns.
    std::string page;
    EXPECT_EQ(Fiber([&] {
                KOLMSnapshotDiffer differ(server(), h_, readSize);
                const TSK_ReturnStatus status = differ.ReadSnapDiff(ctx);
                page = differ.page();
                return status;
              }),
              TSK_OK);
    return page;
  }
  // Sets the two ids alone and leaves the other fields at their defaults. The tests compare the
  // result with names ending in "^0", the start of the difference.
  static KOLMSnapDiffCtx Ctx(uint64_t id1, uint64_t id2) {
    KOLMSnapDiffCtx ctx;
    ctx.snapId1 = id1;
    ctx.snapId2 = id2;
    return ctx;
  }

  // Fid 1 at the volume's root, fid 2 at its snapshot directory.
  void AttachSnapDir() {
    ASSERT_EQ(Attach(1).type(), RATTACH);
    Reply w = Walk(1, 2, {".kolm", "snapshot"});
    ASSERT_EQ(w.type(), RWALKX) << w.ecode();
  }

  uint64_t a_ = 0;
  uint64_t d_ = 0;
  uint64_t s1_ = 0;
  uint64_t s2_ = 0;
};

// The refused walk has to come before EnableDiffFile, since the switch belongs to the process and
// not to the connection. As that walk fails, fid 3 is still free for the second one.
TEST_F(P9SnapDiffTest, AWalkedDifferenceFileReadsTheDiffersPages) {
  AttachSnapDir();
  {
    LogCapture log;
    EXPECT_EQ(Walk(2, 3, {"s1^s2^0"}).ecode(), static_cast<uint32_t>(ENOENT));
    EXPECT_TRUE(LogCapture::Contains("9PCONN: Snapshot diff file interface is disabled\n"));
  }
  KOLMGetProcessContext()->EnableDiffFile();
  Reply w = Walk(2, 3, {"s1^s2^0"});
  ASSERT_EQ(w.type(), RWALKX) << w.ecode();

  // 8192 bytes must hold the entire difference, because this page is the reference for the small
  // pages below; the kEof trailer confirms that it does.
  const std::string whole = DifferPage(Ctx(1, 2), 8192);
  const snapdiffpages::Page p = ParsePage(whole);
  ASSERT_TRUE(p.wholeLines);
  EXPECT_EQ(p.trailer, snapdiffpages::kEof);
  // Two lines for .kolm/, then at least one for each of 14 changes: the rewritten file, twelve new
  // files and the new directory. It is a lower bound, so further lines are allowed.
  ASSERT_GE(p.entries.size(), 2u + 14u) << whole;
  EXPECT_EQ(p.entries[0], "-513\t0\tDIR_C\t.kolm/");
  EXPECT_EQ(p.entries[1], "513\t0\tDIR_DELETE\t.kolm/");

  // A wantErrno of 0 means the read succeeds and its data must equal want; otherwise want is
  // ignored.
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t count;
    uint32_t wantErrno;
    std::string want;
  } cases[] = {
      {"a page", 0, 8192, 0, whole},
      {"the same page again: each read stands alone", 0, 8192, 0, whole},
      {"the smallest read", 0, 512, 0, DifferPage(Ctx(1, 2), 512)},
      {"one byte too few", 0, 511, static_cast<uint32_t>(KOLMWrapStatus(TSK_BUFFER_TOO_SMALL)), ""},
      {"past offset 0: the end of the file", 100, 8192, 0, ""},
      {"past offset 0, however short", 100, 10, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Reply r = Read(3, c.offset, c.count);
    if (c.wantErrno != 0) {
      EXPECT_EQ(r.ecode(), c.wantErrno);
      // The expected line has the size 511 written into it, so another failing case with a
      // different count would need its own text.
      EXPECT_TRUE(LogCapture::Contains(std::string("9PCONN: ") + server()->GetName() +
                                       ": 512 bytes required for snapshot diff vs size 511\n"));
      continue;
    }
    ASSERT_EQ(r.type(), RREAD) << r.ecode();
    EXPECT_EQ(r.data(), c.want);
  }
  EXPECT_EQ(Write(3, "x").ecode(), static_cast<uint32_t>(EACCES));

  // The smallest pages, each from the name its predecessor's last line
  // gives, hold whole lines and together the whole difference.
  std::vector<std::string> lines;
  std::string name = "s1^s2^0";
  for (int page = 0;; page++) {
    // Stops the test if the resume names never reach the end, for example by leading back to the
    // same page.
    ASSERT_LT(page, 100) << "no end";
    SCOPED_TRACE(name);
    ASSERT_EQ(Walk(2, 4, {name}).type(), RWALKX);
    Reply r = Read(4, 0, 512);
    ASSERT_EQ(r.type(), RREAD) << r.ecode();
    // Fid 4 is given up in each round so that the next walk can use the number again. The text is
    // still available from the reply.
    ASSERT_EQ(Clunk(4).type(), RCLUNK);
    const std::string text = r.data();
    EXPECT_LE(text.size(), 512u);
    const snapdiffpages::Page q = ParsePage(text);
    ASSERT_TRUE(q.wholeLines) << text;
    // A page without entries would bring the walk no further.
    ASSERT_FALSE(q.entries.empty()) << text;
    lines.insert(lines.end(), q.entries.begin(), q.entries.end());
    if (q.trailer == snapdiffpages::kEof) {
      break;
    }
    ASSERT_EQ(q.trailer, snapdiffpages::kEob);
    name = "s1^s2^" + q.resume;
  }
  // Equality in order shows that no line is lost or repeated where one page ends and the next
  // begins.
  EXPECT_EQ(lines, p.entries);
}

// Unlike the file tests, this one does not turn on the process's switch itself.
TEST_F(P9SnapDiffTest, TheStreamAttributeOfTheSnapshotDirectoryGivesTheSamePage) {
  AttachSnapDir();
  const std::string attr = std::string(KOLM_XATTR_SNAPDIFF_STREAM_PREFIX) + "s1^s2^0";
  Reply x = XattrWalk(2, 5, attr);
  ASSERT_EQ(x.type(), RXATTRWALK) << x.ecode();
  Reply r = Read(5, 0, 4096);
  ASSERT_EQ(r.type(), RREAD) << r.ecode();
  EXPECT_EQ(r.data(), DifferPage(Ctx(1, 2), 4096));
  EXPECT_EQ(ParsePage(r.data()).trailer, snapdiffpages::kEof);
  // The resume field of a line continues the stream as it does a file.
  const snapdiffpages::Page first = ParsePage(DifferPage(Ctx(1, 2), 512));
  // The 512-byte page must stop early, or there would be no resume field to continue from.
  ASSERT_EQ(first.trailer, snapdiffpages::kEob);
  Reply y =
      XattrWalk(2, 6, std::string(KOLM_XATTR_SNAPDIFF_STREAM_PREFIX) + "s1^s2^" + first.resume);
  ASSERT_EQ(y.type(), RXATTRWALK) << y.ecode();
  Reply rest = Read(6, 0, 8192);
  ASSERT_EQ(rest.type(), RREAD) << rest.ecode();
  // The first part comes straight from the differ and the rest through the server, so the joined
  // list also shows that both agree on where to resume.
  std::vector<std::string> lines = first.entries;
  const snapdiffpages::Page tail = ParsePage(rest.data());
  lines.insert(lines.end(), tail.entries.begin(), tail.entries.end());
  EXPECT_EQ(lines, ParsePage(DifferPage(Ctx(1, 2), 8192)).entries);
}

TEST_F(P9SnapDiffTest, NamesThatAreNoDifferenceAreRefusedWithTheirLines) {
  AttachSnapDir();
  KOLMGetProcessContext()->EnableDiffFile();
  const std::string srv = server()->GetName();
  // 6 + 250 = 256 bytes, one more than a name on the wire may have.
  const std::string longName = "s1^s2^" + std::string(250, '0');
  const std::string longJunk(256, 'q');
  ASSERT_EQ(longName.size(), 256u);
  // An empty line means that the log is not checked for that case.
  struct Case {
    std::string name;
    int wantErrno;
    std::string line;
  } cases[] = {
      {"s1^s2", ENOENT, "SNAPDIFF: " + srv + ": 's1^s2' is not a diff file.\n"},
      {"s1^s2^0^5", ENOENT, "SNAPDIFF: " + srv + ": 's1^s2^0^5' is not a diff file.\n"},
      {"s1^s2^x", ENOENT, "SNAPDIFF: " + srv + ": 's1^s2^x' is not a diff file.\n"},
      {"s2^s1^0", ENOENT,
       "SNAPDIFF: " + srv +
           ": For snapshot diff, the first snapshot id should be smaller than the second snapshot "
           "id. Input snapshot ids are s2:2, s1:1\n"},
      {"s1^s1^0", ENOENT,
       "SNAPDIFF: " + srv +
           ": For snapshot diff, the first snapshot id should be smaller than the second snapshot "
           "id. Input snapshot ids are s1:1, s1:1\n"},
      {"s1^nosuch^0", ENOENT, "SNAPDIFF: " + srv + ": snapshot 'nosuch' does not exist.\n"},
      {"s1^s2^0^5^zz", ENOENT,
       "SNAPDIFF: " + srv +
           ": Failed to parse hash from snapshot diff param, input: s1^s2^0^5^zz'\n"},
      // 256 bytes: a difference the name cannot carry, or no difference.
      {longName, EINVAL, ""},
      {longJunk, ENOENT, "SNAPDIFF: " + srv + ": '" + longJunk + "' is not a diff file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    LogCapture log;
    int err = 0;
    TSK_ReturnStatus status = TSK_OK;
    // The handler is called directly so that its status and errno can be seen apart, and so that
    // the 256-byte names can be tried at all.
    OnFiber([&] {
      int e = 0;
      P9FidDesc walked;
      // A failure here leaves only the lambda. As err then stays 0 and every case wants a nonzero
      // errno, the check below fails too.
      ASSERT_TRUE(conn().GetFidDesc(2, &walked, &e, false));
      bool switched = false;
      KOLMGlobalId id;
      status = conn().HandleSnapshotWalk(&walked, c.name.c_str(), &switched, &err, &id);
      EXPECT_FALSE(switched);
      walked.volHandle.Close();
    });
    // A refused name is reported through err alone; the status remains TSK_OK.
    EXPECT_EQ(status, TSK_OK);
    EXPECT_EQ(err, c.wantErrno);
    if (!c.line.empty()) {
      EXPECT_TRUE(LogCapture::Contains(c.line)) << c.line;
    }
    // Through the wire, where a name has at most 255 bytes.
    if (c.name.size() <= 255) {
      // Every case can ask for fid 7 because none of the walks succeeds in creating it.
      EXPECT_EQ(Walk(2, 7, {c.name}).ecode(), static_cast<uint32_t>(c.wantErrno));
    }
  }
  // None of them left a fid.
  P9FidDesc desc;
  EXPECT_FALSE(GetFid(7, &desc));
}

}  // namespace
}  // namespace p9filetest
