// The requests that move no file data, through a server connection: open
// and its truncation, attributes got and set with their refusals and
// counters, statfs and readlink, a directory of 200 names read in pieces,
// extended attributes walked, created and set, and the lock statuses.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/p9/p9_file_io.h"
#include "kolm/p9/p9_lock_table.h"
#include "tests/p9/p9_file_fixture.h"

namespace p9filetest {
namespace {

// Sends single 9P requests through a server connection and checks the reply together with what it
// left behind. The helpers fill one request descriptor, hand it to Call and return the Reply,
// whose body the tests read in place. A test first creates files through the volume, then
// registers fids with AddFid, some of them on a snapshot, and leaves fid 9 unregistered as the
// unknown one. Rows of a case table run in order against the same fids and files, so a later row
// can depend on what an earlier one did.
class P9AttrTest : public P9FileTest {
 protected:
  Reply GetAttr(uint32_t fid, uint64_t mask) {
    P9CmdDescHolder r(TGETATTR, kTag);
    r->body.tgetattr.fid = fid;
    r->body.tgetattr.request_mask = mask;
    return Call(r.get());
  }
  // Marks the size as the one valid attribute, so the other fields of attr carry no meaning in
  // this request.
  Reply SetSize(uint32_t fid, uint64_t size) {
    P9CmdDescHolder r(TSETATTR, kTag);
    r->body.tsetattr.fid = fid;
    r->body.tsetattr.valid = KOLM_SETATTR_SIZE;
    r->body.tsetattr.attr.size = size;
    return Call(r.get());
  }
  Reply Open(uint32_t fid, uint32_t flags) {
    P9CmdDescHolder r(TLOPEN, kTag);
    r->body.tlopen.fid = fid;
    r->body.tlopen.flags = flags;
    return Call(r.get());
  }
  // The name is copied with its terminator into the request's own buffer by strcpy, which checks
  // no length, so callers must keep names short enough for it. XattrCreate and XattrSet copy
  // theirs the same way.
  Reply XattrWalk(uint32_t fid, uint32_t newfid, const char* name) {
    P9CmdDescHolder r(TXATTRWALK, kTag);
    r->body.txattrwalk.fid = fid;
    r->body.txattrwalk.newfid = newfid;
    std::strcpy(r->body.txattrwalk.name, name);
    return Call(r.get());
  }
  Reply XattrCreate(uint32_t fid, const char* name, uint64_t size) {
    P9CmdDescHolder r(TXATTRCREATE, kTag);
    r->body.txattrcreate.fid = fid;
    std::strcpy(r->body.txattrcreate.name, name);
    r->body.txattrcreate.attr_size = size;
    r->body.txattrcreate.flags = 0;
    return Call(r.get());
  }
  // Unlike the name, the value is not copied: the request points into the caller's string, which
  // has to stay alive and unchanged until Call returns. Write passes its data the same way.
  Reply XattrSet(uint32_t fid, const char* name, const std::string& value) {
    P9CmdDescHolder r(TXATTRSET, kTag);
    r->body.txattrset.fid = fid;
    std::strcpy(r->body.txattrset.name, name);
    r->body.txattrset.attr_size = value.size();
    r->body.txattrset.flags = 0;
    r->body.txattrset.value = reinterpret_cast<const uint8_t*>(value.data());
    return Call(r.get());
  }
  Reply Read(uint32_t fid, uint64_t offset, uint32_t count) {
    P9CmdDescHolder r(TREAD, kTag);
    r->body.tread.fid = fid;
    r->body.tread.offset = offset;
    r->body.tread.count = count;
    return Call(r.get());
  }
  Reply Write(uint32_t fid, const std::string& data) {
    P9CmdDescHolder r(TWRITE, kTag);
    r->body.twrite.fid = fid;
    r->body.twrite.offset = 0;
    r->body.twrite.count = static_cast<uint32_t>(data.size());
    r->body.twrite.data = reinterpret_cast<const uint8_t*>(data.data());
    return Call(r.get());
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT; after a wrong reply
  // type the failure is recorded and the body is still read. Every successful call also raises the
  // get-attribute counter, which matters to a test that compares counters.
  uint64_t SizeOf(uint32_t fid) {
    Reply r = GetAttr(fid, 0x3fff);
    EXPECT_EQ(r.type(), RGETATTR) << r.ecode();
    return r.d()->body.rgetattr.attr.size;
  }
};

TEST_F(P9AttrTest, OpenAnswersTheQidAndTruncatesAPlainFileOnlyWithOTrunc) {
  const uint64_t kept = MakeFile(KOLM_ROOT_OBJ_ID, "kept", "old bytes");
  const uint64_t cut = MakeFile(KOLM_ROOT_OBJ_ID, "cut", "old bytes");
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  // The snapshot is taken before any open, so fid 4 sees the nine bytes of "old bytes" whatever
  // happens to the live files later.
  const uint64_t snap = Snapshot("s1");
  AddFid(1, kept);
  AddFid(2, cut);
  AddFid(3, dir);
  AddFid(4, kept, snap);
  // The truncating row works on a file of its own, so that the sizes expected of fids 1 and 4 stay
  // at 9. The same write flags give EISDIR on a directory and EACCES on a snapshot.
  struct Case {
    const char* name;
    uint32_t fid;
    uint32_t flags;
    uint32_t wantErrno;
    uint64_t wantSize;
  } cases[] = {
      {"read and write", 1, O_RDWR, 0, 9},
      {"truncating", 2, O_WRONLY | O_TRUNC, 0, 0},
      {"a directory with write flags", 3, O_WRONLY | O_TRUNC, EISDIR, 0},
      {"a snapshot's file, reading", 4, O_RDONLY, 0, 9},
      {"a snapshot's file, truncating", 4, O_RDWR | O_TRUNC, EACCES, 9},
      {"an unknown fid", 9, O_RDONLY, EBADF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Open(c.fid, c.flags);
    if (c.wantErrno != 0) {
      EXPECT_EQ(r.ecode(), c.wantErrno);
    } else {
      ASSERT_EQ(r.type(), RLOPEN) << r.ecode();
      P9FidDesc desc;
      ASSERT_TRUE(GetFid(c.fid, &desc));
      // The open must answer with the qid stored in the fid table, so path and type are compared
      // with the descriptor and not with fixed numbers.
      const P9Qid qid = r.d()->body.rlopen.qid;
      EXPECT_EQ(Val(qid.path), Val(desc.qid.path));
      EXPECT_EQ(Val(qid.type), Val(desc.qid.type));
      EXPECT_EQ(Val(r.d()->body.rlopen.iounit), 0u);
    }
    // The size is checked after refusals too: fid 4 must still show 9 after its O_TRUNC was
    // answered EACCES. Fid 3 is a directory, whose size is not predicted here, and fid 9 has no
    // object to ask about.
    if (c.fid != 3 && c.fid != 9) {
      EXPECT_EQ(SizeOf(c.fid), c.wantSize);
    }
  }
  // Read through the live file, this shows that neither the plain open nor the truncation refused
  // on the snapshot's fid touched the live bytes.
  EXPECT_EQ(FileBytes(kept, 100), "old bytes");
}

TEST_F(P9AttrTest, AttributesReportTheFilledFieldsAndChangeWhereWritesGo) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "a.txt", "hello\n");
  const uint64_t snap = Snapshot("s1");
  // Fid 4 names the same object as fid 1 and differs in this property flag, so the flag is what
  // turns its attributes into those of the pseudo-file and makes its set-attribute fail.
  KOLMFidProp diff;
  diff.flags = P9_FID_PROP_SNAPDIFF_CTX;
  AddFid(1, file);
  AddFid(2, file, snap);
  AddFid(3, KOLM_NEXT_SNAP_ID_OBJ_ID);
  AddFid(4, file, 0, diff);
  const std::vector<uint64_t> before = Counters();

  Reply all = GetAttr(1, 0x3fff);
  ASSERT_EQ(all.type(), RGETATTR) << all.ecode();
  const P9CmdRGetAttr got = all.d()->body.rgetattr;
  // The reply's valid mask tells what was filled in, not what was asked for: the request's 0x3fff
  // comes back as P9_GETATTR_FILLED, while the narrower 0x200 below comes back unchanged.
  EXPECT_EQ(Val(got.valid), P9_GETATTR_FILLED);  // no data_version
  EXPECT_EQ(Val(got.attr.size), 6u);
  EXPECT_EQ(Val(got.attr.mode), kFileMode);
  P9FidDesc desc;
  ASSERT_TRUE(GetFid(1, &desc));
  EXPECT_EQ(Val(got.qid.path), Val(desc.qid.path));
  Reply sizeOnly = GetAttr(1, 0x200);
  EXPECT_EQ(Val(sizeOnly.d()->body.rgetattr.valid), 0x200u);

  // The difference pseudo-file: the snapshot directory's times.
  P9ObjectAttr snapDir{};
  // Reads the directory's attributes straight from the volume handle as the reference for the
  // pseudo-file's time. This bypasses the connection, so it does not count among the get-attribute
  // requests at the end.
  ASSERT_EQ(Fiber([&] {
              return h_.GetAttr(KOLM_SNAPSHOT_DIR_OBJ_ID, &snapDir, nullptr, nullptr);
            }),
            TSK_OK);
  Reply d = GetAttr(4, 0x3fff);
  ASSERT_EQ(d.type(), RGETATTR) << d.ecode();
  const P9ObjectAttr pseudo = d.d()->body.rgetattr.attr;
  EXPECT_EQ(Val(pseudo.size), 65536u);
  EXPECT_EQ(Val(pseudo.mode), 33060u);
  EXPECT_EQ(Val(pseudo.nlink), 1u);
  EXPECT_EQ(Val(pseudo.mtime_sec), Val(snapDir.mtime_sec));

  // An unknown fid is answered EBADFD when attributes are set but EBADF when they are read, as the
  // check after the loop shows. The two codes must not be merged.
  struct Case {
    const char* name;
    uint32_t fid;
    uint32_t wantErrno;
  } refusals[] = {
      {"a snapshot", 2, EACCES},
      {"the next-snapshot-id file", 3, EACCES},
      {"a difference file", 4, EACCES},
      {"an unknown fid", 9, EBADFD},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetSize(c.fid, 1).ecode(), c.wantErrno);
  }
  EXPECT_EQ(GetAttr(9, 0x3fff).ecode(), static_cast<uint32_t>(EBADF));
  Reply set = SetSize(1, 3);
  EXPECT_EQ(set.type(), RSETATTR) << set.ecode();
  EXPECT_EQ(SizeOf(1), 3u);
  // The live file shrank to 3 bytes while the snapshot keeps the 6 bytes of "hello\n", so the
  // write went to the live object alone.
  EXPECT_EQ(SizeOf(2), 6u);
  const std::vector<uint64_t> after = Counters();
  // Five requests succeeded: two on fid 1 at the start, one on fid 4 and the two inside SizeOf.
  // The one refused for fid 9 is not counted. In the same way the four refused size changes leave
  // the set counter at 1.
  EXPECT_EQ(after[KOLMStat_GetAttrCount] - before[KOLMStat_GetAttrCount], 5u);
  EXPECT_EQ(after[KOLMStat_SetAttrCount] - before[KOLMStat_SetAttrCount], 1u);
}

TEST_F(P9AttrTest, StatfsAndReadlinkAnswerFromTheVolume) {
  const uint64_t link = MakeSymlink(KOLM_ROOT_OBJ_ID, "l", "some/where/else");
  AddFid(1, KOLM_ROOT_OBJ_ID);
  AddFid(2, link);
  P9CmdDescHolder statfs(TSTATFS, kTag);
  statfs->body.tstatfs.fid = 1;
  Reply s = Call(statfs.get());
  ASSERT_EQ(s.type(), RSTATFS) << s.ecode();
  EXPECT_EQ(Val(s.d()->body.rstatfs.type), KOLM_STATFS_TYPE_9P);
  EXPECT_EQ(Val(s.d()->body.rstatfs.namelen), KOLM_STATFS_NAMELEN);
  P9CmdDescHolder readlink(TREADLINK, kTag);
  readlink->body.treadlink.fid = 2;
  Reply l = Call(readlink.get());
  ASSERT_EQ(l.type(), RREADLINK) << l.ecode();
  EXPECT_STREQ(l.d()->body.rreadlink->target, "some/where/else");
  // The request descriptor is still owned by its holder after the first Call, so it can be sent
  // again with another fid.
  statfs->body.tstatfs.fid = 9;
  EXPECT_EQ(Call(statfs.get()).ecode(), static_cast<uint32_t>(EBADF));
}

TEST_F(P9AttrTest, ADirectoryOfTwoHundredNamesIsReadInPiecesFromEachOffset) {
  const uint64_t sub = MakeDir(KOLM_ROOT_OBJ_ID, "sub");
  std::set<std::string> want = {".", ".."};
  for (int i = 0; i < 200; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "name-%03d", i);
    MakeFile(sub, name);
    want.insert(name);
  }
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f");
  AddFid(1, sub);
  AddFid(2, file);
  // Passes the directory type explicitly for the snapshot directory. The fid is added before the
  // snapshot "first" exists, so finding that name later shows that the listing is made when it is
  // read.
  AddFid(3, KOLM_SNAPSHOT_DIR_OBJ_ID, 0, {}, static_cast<int>(P9QidType::DIR));
  Snapshot("first");

  // Every read's entries until an empty one.
  auto list = [&](uint32_t fid, uint32_t count, int* replies) {
    std::vector<std::string> names;
    uint64_t offset = 0;
    *replies = 0;
    for (;;) {
      P9CmdDescHolder r(TREADDIR, kTag);
      r->body.treaddir.fid = fid;
      r->body.treaddir.offset = offset;
      r->body.treaddir.count = count;
      Reply rep = Call(r.get());
      EXPECT_EQ(rep.type(), RREADDIR) << rep.ecode();
      // An empty reply is the normal end of the listing. A non-empty reply brings at least one of
      // the 202 names, so the bound of 1000 replies is reached only when offsets fail to move on;
      // it turns an endless loop into a failed comparison.
      if (rep.type() != RREADDIR || rep.d()->body.rreaddir->numEntries == 0 || *replies > 1000) {
        break;
      }
      (*replies)++;
      const P9CmdRReaddir& dir = *rep.d()->body.rreaddir;
      // The entries must leave four bytes of the requested count free: with a count of 300,
      // dir.count may be at most 296.
      EXPECT_LE(Val(dir.count) + 4, count);
      for (uint32_t i = 0; i < dir.numEntries; i++) {
        names.emplace_back(dir.entries[i].name);
        // The offset stored with an entry is where the listing resumes behind it, so after the
        // loop it holds the last entry's value and the next request neither repeats nor skips a
        // name.
        offset = dir.entries[i].offset;
      }
    }
    return names;
  };
  for (uint32_t count : {8192u, 300u}) {
    SCOPED_TRACE(count);
    int replies = 0;
    const std::vector<std::string> names = list(1, count, &replies);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
    // The set comparison alone would miss a name delivered twice at the border of two pieces. With
    // 200 files, "." and "..", the list must have exactly 202 elements.
    EXPECT_EQ(names.size(), want.size());
    // More than one reply is needed even for 8192 bytes, so both counts do test the resumption at
    // an offset.
    EXPECT_GT(replies, 1);
  }
  int replies = 0;
  const std::vector<std::string> snaps = list(3, 8192, &replies);
  EXPECT_NE(std::find(snaps.begin(), snaps.end(), "first"), snaps.end());

  P9CmdDescHolder r(TREADDIR, kTag);
  r->body.treaddir.fid = 2;
  r->body.treaddir.count = 8192;
  EXPECT_EQ(Call(r.get()).ecode(), static_cast<uint32_t>(EINVAL));
}

TEST_F(P9AttrTest, ExtendedAttributesWalkCreateAndSetRoundTrip) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f");
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  const uint64_t snap = Snapshot("s1");
  P9CmdDescHolder client(TSETCLIENTUUID, kTag);
  client->body.tsetclientuuid.clientUUID[0] = 0x46;
  ASSERT_EQ(Call(client.get()).type(), RSETCLIENTUUID);
  AddFid(1, file);
  AddFid(2, dir);
  AddFid(3, file, snap);
  AddFid(4, file);

  // A whole value in one request, counted as a write.
  const std::vector<uint64_t> before = Counters();
  ASSERT_EQ(XattrSet(1, "user.color", "blue").type(), RXATTRSET);
  const std::vector<uint64_t> after = Counters();
  EXPECT_EQ(after[KOLMStat_WriteCount] - before[KOLMStat_WriteCount], 1u);
  EXPECT_EQ(after[KOLMStat_WriteByteCount] - before[KOLMStat_WriteByteCount], 4u);

  // A walk to a new fid reads the value; one to the fid itself turns it.
  Reply w = XattrWalk(1, 10, "user.color");
  ASSERT_EQ(w.type(), RXATTRWALK) << w.ecode();
  EXPECT_EQ(Val(w.d()->body.rxattrwalk.size), 4u);
  // Asks for 100 bytes of a 4-byte value; the read ends at the end of the value and does not pad.
  EXPECT_EQ(Read(10, 0, 100).data(), "blue");
  P9FidDesc walked;
  ASSERT_TRUE(GetFid(10, &walked));
  EXPECT_TRUE(P9FidIsXattr(walked));
  EXPECT_EQ(Val(walked.qid.type), 0);
  // The walked fid keeps the file as its object, while its data requests go to a second object
  // that holds the value.
  EXPECT_EQ(walked.objId, file);
  EXPECT_NE(walked.rwObjId, file);
  // Here the new fid equals the old one, so the fid itself becomes an attribute fid. It uses fid 4
  // because fid 1 must stay on the file for the walks that follow.
  ASSERT_EQ(XattrWalk(4, 4, "user.color").type(), RXATTRWALK);
  EXPECT_EQ(Read(4, 0, 100).data(), "blue");
  Reply names = XattrWalk(1, 11, "");
  ASSERT_EQ(names.type(), RXATTRWALK) << names.ecode();
  // The listing holds each name with its terminating NUL: ten characters and the NUL make 11
  // bytes, and the explicit length keeps that NUL in the expected string.
  EXPECT_EQ(Read(11, 0, 100).data(), std::string("user.color", 11));

  // Fid 10 is in use because the first walk above created it. The rows share the numbering of new
  // fids with those walks, so a new row needs a number that is not taken.
  struct Case {
    const char* name;
    uint32_t fid;
    uint32_t newfid;
    const char* attr;
    uint32_t wantErrno;
  } refusals[] = {
      {"an absent name", 1, 12, "user.none", ENODATA},
      {"a new fid in use", 1, 10, "user.color", EINVAL},
      {"an unknown fid", 9, 13, "user.color", EBADF},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XattrWalk(c.fid, c.newfid, c.attr).ecode(), c.wantErrno);
  }
  P9FidDesc none;
  // A refused walk must not leave its new fid in the table.
  EXPECT_FALSE(GetFid(12, &none));
  EXPECT_EQ(XattrCreate(3, "user.x", 3).ecode(), static_cast<uint32_t>(EACCES));
  EXPECT_EQ(XattrSet(3, "user.x", "abc").ecode(), static_cast<uint32_t>(EACCES));

  // A create on a directory's fid: the fid takes the value's writes, and its
  // clunk commits the name.
  ASSERT_EQ(XattrCreate(2, "user.note", 5).type(), RXATTRCREATE);
  P9FidDesc pending;
  ASSERT_TRUE(GetFid(2, &pending));
  EXPECT_EQ(pending.xattrName, "user.note");
  EXPECT_TRUE(P9FidIsXattr(pending));
  Reply wrote = Write(2, "hello");
  ASSERT_EQ(wrote.type(), RWRITE) << wrote.ecode();
  EXPECT_EQ(Val(wrote.d()->body.rcount.count), 5u);
  // Performs a clunk by its steps. RemoveFid hands over the descriptor with the pending name and
  // the value object; the save needs both and the volume handle, so it has to come before
  // ReleaseFidDesc gives the references back.
  ASSERT_EQ(Fiber([&] {
              P9FidDesc removed;
              TSK_ReturnStatus status = conn().RemoveFid(2, &removed);
              if (status == TSK_OK) {
                status = removed.volHandle.XattrSaveOnClunk(removed.objId, removed.rwObjId,
                                                            removed.xattrName.c_str());
                conn().ReleaseFidDesc(removed);
              }
              return status;
            }),
            TSK_OK);
  std::string value;
  ASSERT_EQ(Fiber([&] { return h_.XattrGet(dir, "user.note", &value); }), TSK_OK);
  EXPECT_EQ(value, "hello");
  // The clunk took fid 2 out of the table, so it is registered again before the next create.
  AddFid(2, dir);
  ASSERT_EQ(XattrCreate(2, "user.empty", 0).type(), RXATTRCREATE);
  ASSERT_TRUE(GetFid(2, &pending));
  EXPECT_EQ(pending.xattrName, "");
}

TEST_F(P9AttrTest, LocksAnswerTheirStatusesAndOnlyABadFidAnError) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f");
  const uint64_t other = MakeFile(KOLM_ROOT_OBJ_ID, "g");
  AddFid(1, file);
  AddFid(2, other);
  constexpr uint64_t kTop = ~uint64_t{0};
  // The rows build on each other: process 2 is blocked at [50, 59] because process 1 holds [0, 99]
  // from the first row. At the top, start kTop - 9 with length 10 ends exactly on kTop, while
  // length 100 would run past it and is refused. The reclaim names the unknown fid 9 and still
  // gets a lock status, so the flag is judged before the fid.
  struct Case {
    const char* name;
    uint32_t fid;
    uint8_t type;
    uint32_t flags;
    uint64_t start;
    uint64_t length;
    uint32_t procId;
    int wantStatus;  // -1: RLERROR wantErrno
    uint32_t wantErrno;
  } cases[] = {
      {"a write lock", 1, P9_LOCK_TYPE_WRLCK, 0, 0, 100, 1, P9_LOCK_SUCCESS, 0},
      {"another owner's conflicting lock", 1, P9_LOCK_TYPE_WRLCK, 0, 50, 10, 2, P9_LOCK_BLOCKED,
       0},
      {"its unlock while blocked", 1, P9_LOCK_TYPE_UNLCK, 0, 50, 10, 2, P9_LOCK_SUCCESS, 0},
      {"a reclaim, fid unseen", 9, P9_LOCK_TYPE_RDLCK, P9_LOCK_FLAG_RECLAIM, 0, 1, 1,
       P9_LOCK_ERROR, 0},
      {"an unknown type", 1, 3, 0, 0, 1, 1, P9_LOCK_ERROR, 0},
      {"a negative length", 1, P9_LOCK_TYPE_RDLCK, 0, 0, uint64_t{1} << 63, 1, P9_LOCK_ERROR, 0},
      {"a range past the last byte", 1, P9_LOCK_TYPE_WRLCK, 0, kTop - 9, 100, 1, P9_LOCK_ERROR,
       0},
      {"a range to the last byte", 1, P9_LOCK_TYPE_WRLCK, 0, kTop - 9, 10, 1, P9_LOCK_SUCCESS, 0},
      {"length 0 to the end of the file", 2, P9_LOCK_TYPE_RDLCK, 0, 1000, 0, 3, P9_LOCK_SUCCESS,
       0},
      {"an unknown fid", 9, P9_LOCK_TYPE_RDLCK, 0, 0, 1, 1, -1, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P9CmdDescHolder r(TLOCK, kTag);
    P9CmdTLock& lock = r->body.tlock;
    lock.fid = c.fid;
    lock.type = c.type;
    lock.flags = c.flags;
    lock.start = c.start;
    lock.length = c.length;
    lock.proc_id = c.procId;
    std::strcpy(lock.client_id, "host-a");
    Reply rep = Call(r.get());
    // An RLERROR reply has no lock status to read, so the row ends here.
    if (c.wantStatus < 0) {
      EXPECT_EQ(rep.ecode(), c.wantErrno);
      continue;
    }
    ASSERT_EQ(rep.type(), RLOCK) << rep.ecode();
    EXPECT_EQ(Val(rep.d()->body.rlock.status), c.wantStatus);
  }
  P9LockObject key;
  key.volume = vol_;
  key.snapId = 0;
  key.objId = file;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const P9LockEntry& e : p9_->lockTable.GetLockEntries(key)) {
    ranges.emplace_back(e.start, e.end);
    EXPECT_EQ(e.procId, 1u);
    EXPECT_EQ(e.clientId, "host-a");
  }
  // Of the rows on this file two locks remain, [0, 99] and the last ten bytes. The blocked,
  // refused and unlocking rows added nothing and cut nothing out.
  EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 99}, {kTop - 9, kTop}}));
  key.objId = other;
  const std::vector<P9LockEntry> toEnd = p9_->lockTable.GetLockEntries(key);
  ASSERT_EQ(toEnd.size(), 1u);
  EXPECT_EQ(toEnd[0].start, 1000u);
  EXPECT_EQ(toEnd[0].end, P9_LOCK_END_OF_FILE);
}

TEST_F(P9AttrTest, GetLockNamesTheLockThatWouldBlockOrAnswersUnlocked) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f");
  AddFid(1, file);
  // Returns nothing so that ASSERT can be used inside the lambda; a failure leaves the lambda but
  // not the test around it.
  auto lock = [&](uint8_t type, uint64_t start, uint64_t length, uint32_t procId) {
    P9CmdDescHolder r(TLOCK, kTag);
    P9CmdTLock& l = r->body.tlock;
    l.fid = 1;
    l.type = type;
    l.start = start;
    l.length = length;
    l.proc_id = procId;
    std::strcpy(l.client_id, "host-a");
    Reply rep = Call(r.get());
    ASSERT_EQ(rep.type(), RLOCK);
    ASSERT_EQ(Val(rep.d()->body.rlock.status), P9_LOCK_SUCCESS);
  };
  lock(P9_LOCK_TYPE_WRLCK, 0, 100, 7);  // [0, 99] written by 7
  lock(P9_LOCK_TYPE_RDLCK, 200, 0, 8);  // [200, end] read by 8
  // The answer describes the holder's whole lock and not the overlap: asking for [50, 59] reports
  // start 0 and length 100. A lock to the end of the file is reported with length 0. Without a
  // conflict the type is P9_LOCK_TYPE_UNLCK and the request's own range and process come back, as
  // for [100, 199], which fits exactly between the two locks.
  struct Case {
    const char* name;
    uint32_t fid;
    uint8_t type;
    uint64_t start;
    uint64_t length;
    uint32_t procId;
    int wantType;  // -1: RLERROR wantErrno
    uint64_t wantStart;
    uint64_t wantLength;
    uint32_t wantProc;
    uint32_t wantErrno;
  } cases[] = {
      {"a read over another's write lock", 1, P9_LOCK_TYPE_RDLCK, 50, 10, 9, P9_LOCK_TYPE_WRLCK, 0,
       100, 7, 0},
      {"a write over another's read lock to the end", 1, P9_LOCK_TYPE_WRLCK, 300, 1, 9,
       P9_LOCK_TYPE_RDLCK, 200, 0, 8, 0},
      {"a read beside a read lock", 1, P9_LOCK_TYPE_RDLCK, 250, 0, 9, P9_LOCK_TYPE_UNLCK, 250, 0, 9,
       0},
      {"the owner's own lock", 1, P9_LOCK_TYPE_WRLCK, 0, 10, 7, P9_LOCK_TYPE_UNLCK, 0, 10, 7, 0},
      {"a free range", 1, P9_LOCK_TYPE_WRLCK, 100, 100, 9, P9_LOCK_TYPE_UNLCK, 100, 100, 9, 0},
      {"an unknown type", 1, 3, 0, 1, 9, -1, 0, 0, 0, EINVAL},
      {"a negative length", 1, P9_LOCK_TYPE_RDLCK, 0, uint64_t{1} << 63, 9, -1, 0, 0, 0, EINVAL},
      {"an unknown fid", 9, P9_LOCK_TYPE_RDLCK, 0, 1, 9, -1, 0, 0, 0, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P9CmdDescHolder r(TGETLOCK, kTag);
    P9CmdTGetLock& q = r->body.tgetlock;
    q.fid = c.fid;
    q.type = c.type;
    q.start = c.start;
    q.length = c.length;
    q.proc_id = c.procId;
    std::strcpy(q.client_id, "host-a");
    Reply rep = Call(r.get());
    if (c.wantType < 0) {
      EXPECT_EQ(rep.ecode(), c.wantErrno);
      continue;
    }
    ASSERT_EQ(rep.type(), RGETLOCK) << rep.ecode();
    const P9CmdRGetLock& a = rep.d()->body.rgetlock;
    EXPECT_EQ(Val(a.type), c.wantType);
    EXPECT_EQ(Val(a.start), c.wantStart);
    EXPECT_EQ(Val(a.length), c.wantLength);
    EXPECT_EQ(Val(a.proc_id), c.wantProc);
    EXPECT_STREQ(a.client_id, "host-a");
  }
  // The query took no lock.
  P9LockObject key;
  key.volume = vol_;
  key.snapId = 0;
  key.objId = file;
  EXPECT_EQ(p9_->lockTable.GetLockEntries(key).size(), 2u);
}

}  // namespace
}  // namespace p9filetest
