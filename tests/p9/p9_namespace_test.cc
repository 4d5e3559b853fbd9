// The namespace handlers through a server connection's P9Conn: snapshots
// made and deleted through the snapshot directory (ids, "nextSnapId",
// concurrent mkdirs), the refusal table, a repeated TUNLINKAT under its tag,
// released by TCLAIMTAGS, the management volume's volume creation and
// "@delete" with stale fids on another connection, TLCREATEX's fid, and the
// locks a clunk clears.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kolm/p9/p9_lock_table.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/volume.h"
#include "tests/p9/p9_handler_fixture.h"

namespace p9handlertest {
namespace {

// Fid numbers belong to one connection, so the tests reuse 1 and 2 on c1_ and c2_ for different
// objects. The request helpers answer the reply's errno, 0 for success. Setup steps are ASSERTed
// because later steps walk from the fids and count from the ids they leave behind.
class P9NamespaceTest : public P9HandlerTest {
 protected:
  // The volume handle lives inside the lambda and so is opened and dropped on the fiber. A failed
  // open or query is recorded with EXPECT and does not stop the caller, who then gets whatever the
  // set holds, empty if nothing was filled in.
  std::set<uint64_t> PendingSnapshots(const ZARNUUID& volume) {
    std::set<uint64_t> ids;
    EXPECT_EQ(Fiber([&] {
                KOLMVolLocator locator;
                locator.volUUID = volume;
                VolHandle h;
                TSK_ReturnStatus st = lib_->Open(&locator, &h);
                return st == TSK_OK ? h.GetPendingSnapshots(&ids) : st;
              }),
              TSK_OK);
    return ids;
  }
  // "nextSnapId"'s 64 bytes as they should hold `next`.
  static std::string NextSnapIdText(uint64_t next) {
    // For 5 this gives "5" and 63 NULs. A 64-bit number has at most 20 digits, so the resize pads
    // and does not cut. Since std::string compares through NULs, digits left over from an earlier,
    // longer value would show as a difference.
    std::string text = std::to_string(next);
    text.resize(64, '\0');
    return text;
  }
};

TEST_F(P9NamespaceTest, SnapshotMkdirTakesTheNextIdAndWritesNextSnapId) {
  for (const char* n : {"s1", "s2", "s3"}) {
    TakeSnapshot(vol_, n);
  }
  // The ids below are counted from this 3: "s4" takes 4 and leaves 5 in the file, then the two
  // concurrent mkdirs take 5 and 6 and leave 7.
  ASSERT_EQ(server()->GetHighestSnapId(vol_), 3u);
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);
  ASSERT_EQ(Walk(c1_, 1, 2, {".kolm", "snapshot"}).err, 0u);
  P9Qid qid{};
  ASSERT_EQ(Mkdir(c1_, 2, "s4", 11, &qid), 0u);
  EXPECT_EQ(Val(qid.type), static_cast<uint8_t>(P9QidType::DIR));
  EXPECT_EQ(server()->GetHighestSnapId(vol_), 4u);
  EXPECT_EQ(NextSnapIdFile(vol_), NextSnapIdText(5));
  WalkResult w = Walk(c1_, 2, 3, {"s4"});
  ASSERT_EQ(w.err, 0u);
  // The fields are volume, snapshot id and object id. The walk by name must land in snapshot 4
  // itself and not in the live volume, whose snapshot id is 0.
  EXPECT_EQ(w.globalId, (KOLMGlobalId{vol_, 4, 2}));
  // A name that is no snapshot name; a name taken: the file stays right.
  EXPECT_EQ(Mkdir(c1_, 2, "a:b"), static_cast<uint32_t>(EINVAL));
  // The tag is 12 and not the 11 of the mkdir that made "s4", so this is a second request for a
  // taken name and not the first one sent again. Neither refusal may use up an id, which the next
  // two lines check.
  EXPECT_EQ(Mkdir(c1_, 2, "s4", 12), static_cast<uint32_t>(EEXIST));
  EXPECT_EQ(server()->GetHighestSnapId(vol_), 4u);
  EXPECT_EQ(NextSnapIdFile(vol_), NextSnapIdText(5));

  // Two at once take two ids, and the file follows the later.
  uint32_t errs[2] = {1, 1};
  // The errnos start at 1, so a fiber that did not get as far as storing its result fails the
  // checks below.
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < 2; i++) {
    // Both on the connection's manager, as its handler fibers run; they
    // interleave wherever one blocks.
    fibers.push_back(KOLMFiber_CreateOn(
        c1_->managerIdx,
        [&, i] {
          // Tags 20 and 21 and the names "c0" and "c1" keep the two requests apart. The index is
          // captured by value because the loop moves on before the fiber need have run; the rest
          // is captured by reference and must outlive both fibers.
          P9CmdDescHolder req(TMKDIR, static_cast<uint16_t>(20 + i));
          req->body.tmkdir.dfid = 2;
          std::snprintf(req->body.tmkdir.name, P9_NAME_SIZE, "c%d", i);
          P9CmdDesc reply;
          c1_->ProcessCmd(req.get(), kMaxReplyBody, &reply);
          errs[i] = reply.type == RLERROR ? reply.body.rlerror.ecode : 0;
          P9Cmd_FreeBody(&reply);
        },
        "p9-mkdir"));
  }
  // The fibers write into locals of this test, so both must have ended before errs is read and
  // before the function can return.
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  EXPECT_EQ(errs[0], 0u);
  EXPECT_EQ(errs[1], 0u);
  // Starting from 4, two mkdirs must end at 6 with 7 in the file. If both took the same id the
  // highest would be 5, and if the write for id 5 landed after the one for id 6 the file would
  // hold 6.
  EXPECT_EQ(server()->GetHighestSnapId(vol_), 6u);
  EXPECT_EQ(NextSnapIdFile(vol_), NextSnapIdText(7));
  // Which of the two gets 5 depends on how the fibers interleave, so the ids are compared as a
  // set. A shared id would leave the set with one element.
  std::set<uint64_t> ids;
  for (const char* n : {"c0", "c1"}) {
    w = Walk(c1_, 2, 4, {n});
    ASSERT_EQ(w.err, 0u) << n;
    ids.insert(w.globalId.snapId);
    // Gives fid 4 back for the walk of the next pass.
    EXPECT_EQ(Clunk(c1_, 4), 0u);
  }
  EXPECT_EQ(ids, (std::set<uint64_t>{5, 6}));
}

// The two snapshots get ids 1 and 2. Changes inside a snapshot are refused through the fid on
// "s1", while deletion goes by name through the fid on the snapshot directory.
TEST_F(P9NamespaceTest, SnapshotFidsRefuseChangesAndUnlinkMarksForDeletion) {
  TakeSnapshot(vol_, "s1");
  TakeSnapshot(vol_, "s2");
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);
  ASSERT_EQ(Walk(c1_, 1, 2, {".kolm", "snapshot"}).err, 0u);
  ASSERT_EQ(Walk(c1_, 2, 3, {"s1"}).err, 0u);
  EXPECT_EQ(Create(c1_, 3, "f"), static_cast<uint32_t>(EACCES));
  EXPECT_EQ(Mkdir(c1_, 3, "d"), static_cast<uint32_t>(EACCES));
  EXPECT_EQ(Clunk(c1_, 3), 0u);

  // Flag 0 is accepted here although a snapshot walks as a directory; for an ordinary directory
  // the refusal table expects EISDIR. Success means that id 1 is now listed as pending.
  EXPECT_EQ(Unlink(c1_, 2, "s1", 0), 0u);
  EXPECT_EQ(PendingSnapshots(vol_), (std::set<uint64_t>{1}));
  // The newest snapshot stays.
  EXPECT_EQ(Unlink(c1_, 2, "s2", 0), static_cast<uint32_t>(EPERM));
  EXPECT_EQ(Unlink(c1_, 2, "nosuch", 0), static_cast<uint32_t>(ENOENT));
}

// The fids set up first cover the kinds of place a request can name: live file and directory,
// snapshot, reserved directories and management volume. The rows share them, and later rows rely
// on the earlier ones having changed nothing.
TEST_F(P9NamespaceTest, RefusalTable) {
  TakeSnapshot(vol_, "s1");
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);  // the root
  ASSERT_EQ(Walk(c1_, 1, 2, {}).err, 0u);           // a file, below
  // A create moves its fid to the new file, so it is given fid 2, a clone of the root. Fid 1 stays
  // on the root for the rest of the test.
  ASSERT_EQ(Create(c1_, 2, "f"), 0u);
  ASSERT_EQ(Mkdir(c1_, 1, "d"), 0u);
  ASSERT_EQ(Walk(c1_, 1, 3, {"d"}).err, 0u);                        // a directory
  ASSERT_EQ(Walk(c1_, 1, 4, {".kolm", "snapshot", "s1"}).err, 0u);  // a snapshot's root
  ASSERT_EQ(Walk(c1_, 1, 5, {".kolm"}).err, 0u);                    // reserved
  ASSERT_EQ(Walk(c1_, 1, 6, {".kolm", "snapshot"}).err, 0u);
  ASSERT_EQ(Walk(c1_, 1, 7, {".kolm", "nextSnapId"}).err, 0u);
  ASSERT_EQ(Attach(c1_, 8, Aname("management")), 0u);
  ASSERT_EQ(Walk(c1_, 8, 9, {"policies"}).err, 0u);
  ASSERT_EQ(Walk(c1_, 1, 10, {".kolm", "unlinked"}).err, 0u);

  auto mknod = [&](uint32_t dfid, const char* name) {
    P9CmdDescHolder req(TMKNOD, 30);
    req->body.tmknod.dfid = dfid;
    std::strcpy(req->body.tmknod.name, name);
    // The mode 0x21A4 is S_IFCHR | 0644, a character device, so the major and minor numbers below
    // have a meaning.
    req->body.tmknod.mode = 0x21A4;
    req->body.tmknod.major = 8;
    req->body.tmknod.minor = 1;
    return Run(c1_, req).err;
  };
  auto symlink = [&](uint32_t fid, const char* name) {
    P9CmdDescHolder req(TSYMLINK, 31);
    req->body.tsymlink->fid = fid;
    std::strcpy(req->body.tsymlink->name, name);
    std::strcpy(req->body.tsymlink->symtgt, "target");
    return Run(c1_, req).err;
  };
  auto link = [&](uint32_t dfid, uint32_t fid, const char* name) {
    P9CmdDescHolder req(TLINK, 32);
    req->body.tlink.dfid = dfid;
    req->body.tlink.fid = fid;
    std::strcpy(req->body.tlink.name, name);
    return Run(c1_, req).err;
  };
  // The request is a function so that it is built and sent when the loop reaches its row, under
  // that row's trace, and not while the table is being filled.
  struct Case {
    const char* label;
    std::function<uint32_t()> request;
    uint32_t err;
  };
  // Some rows also fix the order of checks. Unlinking "x" in a snapshot answers EACCES and not
  // ENOENT, so the place is refused before the name is looked up. The "across volumes" rows pair
  // the live root with fid 4, the root of snapshot "s1", and expect EINVAL where a plain create
  // through fid 4 gets EACCES.
  const std::vector<Case> cases = {
      {"create on a file", [&] { return Create(c1_, 2, "x"); }, ENOTDIR},
      {"mkdir on a file", [&] { return Mkdir(c1_, 2, "x"); }, ENOTDIR},
      {"unlink flag 1 on a file", [&] { return Unlink(c1_, 1, "f", 1); }, EINVAL},
      {"link across volumes", [&] { return link(1, 4, "x"); }, EINVAL},
      {"rename across volumes", [&] { return Rename(c1_, 1, "f", 4, "x"); }, EINVAL},
      {"management rename, other name", [&] { return Rename(c1_, 8, "volumes", 8, "x"); }, EINVAL},
      {"management delete, other parent", [&] { return Rename(c1_, 9, "0.policy", 9, "@delete"); },
       EINVAL},
      {"bad snapshot name", [&] { return Mkdir(c1_, 6, "a^b"); }, EINVAL},
      {"create in a snapshot", [&] { return Create(c1_, 4, "x"); }, EACCES},
      {"mknod in a snapshot", [&] { return mknod(4, "x"); }, EACCES},
      {"symlink in a snapshot", [&] { return symlink(4, "x"); }, EACCES},
      {"mkdir in a snapshot", [&] { return Mkdir(c1_, 4, "x"); }, EACCES},
      {"unlink in a snapshot", [&] { return Unlink(c1_, 4, "x", 0); }, EACCES},
      {"mkdir in a reserved directory", [&] { return Mkdir(c1_, 5, "x"); }, EACCES},
      {"create in the management volume", [&] { return Create(c1_, 8, "x"); }, EACCES},
      {"mknod in the management volume", [&] { return mknod(8, "x"); }, EACCES},
      {"symlink in the management volume", [&] { return symlink(8, "x"); }, EACCES},
      {"unlink in the management volume", [&] { return Unlink(c1_, 8, "volumes", 0x200); }, EACCES},
      {"mkdir below a volume's directory's sibling", [&] { return Mkdir(c1_, 9, "x"); }, EACCES},
      {"mknod in a reserved directory", [&] { return mknod(5, "x"); }, EPERM},
      {"symlink in a reserved directory", [&] { return symlink(5, "x"); }, EPERM},
      {"link in a reserved directory", [&] { return link(5, 2, "x"); }, EPERM},
      {"unlink in a reserved directory", [&] { return Unlink(c1_, 5, "unlinked", 0x200); }, EPERM},
      {"unlink of .kolm", [&] { return Unlink(c1_, 1, ".kolm", 0x200); }, EPERM},
      {"rename out of a reserved directory", [&] { return Rename(c1_, 5, "unlinked", 1, "x"); },
       EPERM},
      {"rename into a reserved directory", [&] { return Rename(c1_, 1, "f", 5, "x"); }, EPERM},
      {"rmdir of a file", [&] { return Unlink(c1_, 1, "f", 0x200); }, ENOTDIR},
      {"unlink of a directory", [&] { return Unlink(c1_, 1, "d", 0); }, EISDIR},
      {"unknown snapshot", [&] { return Unlink(c1_, 6, "nosuch", 0); }, ENOENT},
      {"unknown name", [&] { return Unlink(c1_, 1, "nosuch", 0); }, ENOENT},
      {"unknown fid", [&] { return Mkdir(c1_, 99, "x"); }, EBADF},
      {"clunk of an unknown fid", [&] { return Clunk(c1_, 99); }, EBADF},
  };
  // Taken after the ten fids above are in place. A refused request must neither leave a new fid
  // behind nor drop the one it named.
  const size_t fids = NumFids(c1_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.request(), c.err);
    EXPECT_EQ(NumFids(c1_), fids);
  }
  // Nothing of the refused requests was made; the accepted forms work.
  EXPECT_NE(Walk(c1_, 1, 20, {"x"}).err, 0u);
  // The same lambdas succeed in the ordinary directory "d", which shows that the refusals came
  // from the place named and not from badly built requests.
  EXPECT_EQ(mknod(3, "dev"), 0u);
  EXPECT_EQ(symlink(3, "sym"), 0u);
  // Fid 2 is still on "f", so "hard" is a second name for that file. It is moved to the root as
  // "moved" and deleted from there through "unlinked".
  EXPECT_EQ(link(3, 2, "hard"), 0u);
  EXPECT_EQ(Unlink(c1_, 3, "dev", 0), 0u);
  EXPECT_EQ(Unlink(c1_, 3, "sym", 0), 0u);
  EXPECT_EQ(Rename(c1_, 3, "hard", 1, "moved"), 0u);
  // A rename into "unlinked" deletes whatever the new name.
  EXPECT_EQ(Rename(c1_, 1, "moved", 10, "anything"), 0u);
  EXPECT_EQ(Walk(c1_, 1, 20, {"moved"}).err, static_cast<uint32_t>(ENOENT));

  // An attribute commit at clunk that finds nothing: ENODATA, the fid goes.
  ASSERT_EQ(Walk(c1_, 1, 21, {"d"}).err, 0u);
  P9FidDesc desc;
  ASSERT_TRUE(Desc(c1_, 21, &desc));
  desc.xattrName = "user.never.created";
  // Writes the changed descriptor back under fid 21, so that its clunk finds an attribute name to
  // commit although no attribute was written.
  ASSERT_EQ(Fiber([&] { return c1_->SetDescForFid(21, desc); }), TSK_OK);
  EXPECT_EQ(Clunk(c1_, 21), static_cast<uint32_t>(ENODATA));
  // The clunk answered an error and still ended the fid, so a client must not clunk it again.
  EXPECT_FALSE(Desc(c1_, 21, &desc));
}

TEST_F(P9NamespaceTest, CreateXMovesTheFidToTheNewFile) {
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);
  // A walk with no names clones the fid. The create takes the clone over and leaves fid 1 on the
  // root for the later walk.
  ASSERT_EQ(Walk(c1_, 1, 2, {}).err, 0u);
  P9CmdDescHolder req(TLCREATEX, 40);
  req->body.tlcreate.fid = 2;
  std::strcpy(req->body.tlcreate.name, "new");
  req->body.tlcreate.mode = 0x81A4;
  Reply r = Run(c1_, req);
  ASSERT_EQ(r.err, 0u);
  P9FidDesc desc;
  ASSERT_TRUE(Desc(c1_, 2, &desc));
  EXPECT_EQ(Val(r.desc.body.rlcreatex.qid.type), static_cast<uint8_t>(P9QidType::FILE));
  // The reply and the descriptor now stored under fid 2 must name the same object. A fid left on
  // the directory would show the root's qid here.
  EXPECT_EQ(Val(r.desc.body.rlcreatex.qid.path), Val(desc.qid.path));
  EXPECT_EQ(Val(r.desc.body.rlcreatex.iounit), 0u);
  EXPECT_EQ(Val(P9GetGlobalId(r.desc.body.rlcreatex.globalId)),
            (KOLMGlobalId{vol_, 0, desc.objId}));
  // A separate walk by name reaches the same object. If that walk returned no qids, at() throws
  // and the test fails here.
  EXPECT_EQ(Walk(c1_, 1, 3, {"new"}).qids.at(0).path, Val(desc.qid.path));
  // The fid is a file now.
  EXPECT_EQ(Create(c1_, 2, "again"), static_cast<uint32_t>(ENOTDIR));
  // Fids 1, 2 and 3 are the ones c1_ holds on the volume. The refused create just above must not
  // change the count.
  EXPECT_EQ(Count(c1_, vol_), 3);
}

TEST_F(P9NamespaceTest, RepeatedUnlinkUnderItsTagChangesNothingUntilClaimed) {
  // The client id is what ties a tag to its earlier use. The connection made after the restart
  // sets the same 0x5a and is answered as this client again.
  ASSERT_EQ(SetClient(c1_, 0x5a), 0u);
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);
  ASSERT_EQ(Walk(c1_, 1, 2, {}).err, 0u);
  ASSERT_EQ(Create(c1_, 2, "g", 50), 0u);
  ASSERT_EQ(Clunk(c1_, 2), 0u);
  // The unlink that does the work. Its tag, 77, is the one sent again three times below: as a
  // repeat, after the restart, and once it is released.
  ASSERT_EQ(Unlink(c1_, 1, "g", 0, 77), 0u);
  ASSERT_EQ(Walk(c1_, 1, 2, {"g"}).err, static_cast<uint32_t>(ENOENT));
  // A new "g", then the first unlink again, as after a lost reply.
  ASSERT_EQ(Walk(c1_, 1, 2, {}).err, 0u);
  ASSERT_EQ(Create(c1_, 2, "g", 51), 0u);
  ASSERT_EQ(Clunk(c1_, 2), 0u);
  EXPECT_EQ(Unlink(c1_, 1, "g", 0, 77), 0u);
  // The new "g" is still there, so the 0 just received was the first unlink's answer given again.
  // Had the request been carried out, this walk would get ENOENT.
  EXPECT_EQ(Walk(c1_, 1, 2, {"g"}).err, 0u);
  ASSERT_EQ(Clunk(c1_, 2), 0u);
  // The same tag from another client is its own request.
  ASSERT_EQ(SetClient(c2_, 0x5b), 0u);
  ASSERT_EQ(Attach(c2_, 1, Aname("default")), 0u);
  // There is no "nosuch", so ENOENT proves that the request was carried out for this client. An
  // answer taken over from the other client's tag 77 would have been 0.
  EXPECT_EQ(Unlink(c2_, 1, "nosuch", 0, 77), static_cast<uint32_t>(ENOENT));

  // Also once the server went down as in a crash (its log not flushed) and
  // started again.
  c1_ = c2_ = nullptr;
  // Restarting replaces the server, so the pointers taken from the old one are set again below:
  // p9_ and lib_ from the new server, and a fresh connection in place of c1_ and c2_.
  Restart(true);
  p9_ = KOLM9PServerNS::GetP9Server(server());
  ASSERT_NE(p9_, nullptr);
  lib_ = server()->GetVolLib();
  p9srvtest::Peer peer;
  ASSERT_EQ(Accept(&peer, 3), TSK_OK);
  P9Conn* c = &peer.conn->conn;
  ASSERT_EQ(SetClient(c, 0x5a), 0u);
  ASSERT_EQ(Attach(c, 1, Aname("default")), 0u);
  EXPECT_EQ(Unlink(c, 1, "g", 0, 77), 0u);
  EXPECT_EQ(Walk(c, 1, 2, {"g"}).err, 0u);
  ASSERT_EQ(Clunk(c, 2), 0u);

  // Released, the tag is a new request.
  EXPECT_EQ(ClaimTags(c, {77}), 0u);
  // The same request as before now runs, as the missing "g" on the next line shows.
  EXPECT_EQ(Unlink(c, 1, "g", 0, 77), 0u);
  EXPECT_EQ(Walk(c, 1, 2, {"g"}).err, static_cast<uint32_t>(ENOENT));
}

TEST_F(P9NamespaceTest, ManagementVolumeMakesAndDeletesVolumes) {
  const std::string uuid = "a1b2c3d4-0000-4000-8000-00000000abcd";
  ZARNUUID created;
  ASSERT_TRUE(KOLMUUIDParse(uuid.c_str(), &created));
  ASSERT_EQ(Attach(c1_, 1, Aname("management")), 0u);
  ASSERT_EQ(Walk(c1_, 1, 2, {"volumes"}).err, 0u);
  EXPECT_EQ(Mkdir(c1_, 2, "not-a-uuid"), static_cast<uint32_t>(EINVAL));
  ASSERT_EQ(Mkdir(c1_, 2, uuid, 60), 0u);
  ZARNUUID found;
  // The name given to mkdir becomes the volume's UUID and not its name. The volume is found under
  // "new volume" and must carry the UUID that was asked for.
  ASSERT_EQ(Fiber([&] { return KOLMVolume::FindVolume(server(), "new volume", &found); }), TSK_OK);
  EXPECT_EQ(found, created);

  // A snapshot of it through its directory: the volume's own "nextSnapId".
  ASSERT_EQ(Walk(c1_, 2, 3, {uuid}).err, 0u);
  // Inside a volume's directory a mkdir takes a snapshot. It is this volume's first, so it gets id
  // 1 and the file holds 2, whatever ids other volumes have reached.
  ASSERT_EQ(Mkdir(c1_, 3, "m1", 61), 0u);
  EXPECT_EQ(server()->GetHighestSnapId(created), 1u);
  EXPECT_EQ(NextSnapIdFile(created), std::string("2") + std::string(63, '\0'));
  EXPECT_EQ(Clunk(c1_, 3), 0u);

  // The other connection has the volume open, live and as a snapshot.
  ASSERT_EQ(Attach(c2_, 10, Aname(uuid)), 0u);
  ASSERT_EQ(Walk(c2_, 10, 11, {".kolm"}).err, 0u);
  // The "~1" after the UUID attaches to snapshot 1 instead of the live volume.
  ASSERT_EQ(Attach(c2_, 12, Aname(uuid + "~1")), 0u);
  // Three fids are open but two are counted: 10 and 11 are on the live volume, 12 is on its
  // snapshot.
  EXPECT_EQ(Count(c2_, created), 2);

  // A snapshot by its id first, then the volume.
  ASSERT_EQ(Walk(c1_, 2, 3, {uuid}).err, 0u);
  // The old name is the snapshot's id, "1", not its name "m1". Deleting it makes fid 12 stale and
  // leaves fid 10 on the live volume usable.
  EXPECT_EQ(Rename(c1_, 3, "1", 3, "@delete", 62), 0u);
  int err = 0;
  P9FidDesc desc;
  EXPECT_FALSE(Desc(c2_, 12, &desc, &err));
  EXPECT_EQ(err, ESTALE);
  EXPECT_TRUE(Desc(c2_, 10, &desc));
  OnFiber([&] { desc = P9FidDesc{}; });  // its handle would keep the volume open
  EXPECT_EQ(Rename(c1_, 2, uuid, 2, "@delete", 63), 0u);
  // Both fids belong to a connection that took no part in the delete. They keep their numbers but
  // answer ESTALE, for a lookup of the descriptor and for a walk alike.
  for (uint32_t fid : {10u, 11u}) {
    EXPECT_FALSE(Desc(c2_, fid, &desc, &err));
    EXPECT_EQ(err, ESTALE);
    EXPECT_EQ(Walk(c2_, fid, 20, {}).err, static_cast<uint32_t>(ESTALE));
  }
  EXPECT_EQ(Count(c2_, created), 0);
  EXPECT_EQ(Fiber([&] { return KOLMVolume::FindVolume(server(), "new volume", &found); }),
            TSK_NOT_FOUND);
  // Stale fids clunk without error and free their numbers.
  for (uint32_t fid : {10u, 11u, 12u}) {
    // The first clunk succeeds and frees the number, so the second finds no such fid.
    EXPECT_EQ(Clunk(c2_, fid), 0u);
    EXPECT_EQ(Clunk(c2_, fid), static_cast<uint32_t>(EBADF));
  }
  EXPECT_EQ(NumFids(c2_), 0u);
}

TEST_F(P9NamespaceTest, ClunkOfAFileClearsEveryOwnersLocksOnIt) {
  ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);
  ASSERT_EQ(Walk(c1_, 1, 2, {}).err, 0u);
  ASSERT_EQ(Create(c1_, 2, "f"), 0u);
  ASSERT_EQ(Mkdir(c1_, 1, "d"), 0u);
  ASSERT_EQ(Walk(c1_, 1, 3, {"d"}).err, 0u);
  ASSERT_EQ(Attach(c2_, 1, Aname("default")), 0u);
  ASSERT_EQ(Walk(c2_, 1, 2, {"f"}).err, 0u);
  P9FidDesc file;
  P9FidDesc dir;
  ASSERT_TRUE(Desc(c1_, 2, &file));
  ASSERT_TRUE(Desc(c1_, 3, &dir));
  const P9LockObject fileKey{vol_, 0, file.objId};
  const P9LockObject dirKey{vol_, 0, dir.objId};
  // The object ids are already copied into the keys. The descriptors are cleared on a fiber
  // because they hold volume handles, as in the volume test above.
  OnFiber([&] { file = P9FidDesc{}, dir = P9FidDesc{}; });
  // Locks of both connections on the file, one on the directory.
  for (const auto& [key, conn, start] : {std::tuple{fileKey, static_cast<const void*>(c1_), 0ul},
                                         std::tuple{fileKey, static_cast<const void*>(c2_), 100ul},
                                         std::tuple{dirKey, static_cast<const void*>(c1_), 0ul}}) {
    // The ranges on the file are 0 to 9 and 100 to 109, so the two write locks do not conflict and
    // neither blocks. The flag starts as true so that the call has to clear it.
    P9LockEntry entry;
    entry.clientId = "client";
    entry.start = start;
    entry.end = start + 9;
    entry.type = P9_LOCK_TYPE_WRLCK;
    entry.conn = conn;
    bool blocked = true;
    ASSERT_EQ(p9_->HandlePosixLock(key, entry, &blocked), TSK_OK);
    ASSERT_FALSE(blocked);
  }
  // Clunking a directory's fid leaves the lock recorded under the directory's key, and does not
  // touch those of the file.
  EXPECT_EQ(Clunk(c1_, 3), 0u);
  EXPECT_EQ(p9_->lockTable.GetLockEntries(dirKey).size(), 1u);
  EXPECT_EQ(p9_->lockTable.GetLockEntries(fileKey).size(), 2u);
  // One clunk on c1_ also removes the lock that c2_ holds, although c2_ still has its own fid on
  // the file. The directory's lock stays, since the clearing goes by object.
  EXPECT_EQ(Clunk(c1_, 2), 0u);
  EXPECT_TRUE(p9_->lockTable.GetLockEntries(fileKey).empty());
  EXPECT_EQ(p9_->lockTable.GetLockEntries(dirKey).size(), 1u);
}

}  // namespace
}  // namespace p9handlertest
