// Attributes, statistics, access counts and anti-virus states over a test
// store: setattr field by field and size by size (embedded and extents, in
// passes, with a crash between passes), getattr, statfs against quota and
// reserve, access counts stored while other fibers count and delete, and
// anti-virus records of a second volume.
#include "kolm/fs/attr.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/file_data.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/sip_hash.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The block size that the sizes and counts in these tests are worked out in; getattr and statfs
// are also checked to report it.
constexpr uint64_t kBlk = 4096;

// No byte is zero, so a zero read back can only be a hole or a part that was cut off. The i / 4093
// term makes blocks differ: i * 7 alone repeats every 256 bytes, and so in every block. With seed
// 1, offset 0 holds 1 and offset 4096 holds 2.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(seed + i * 7 + i / 4093);
    if (v[i] == 0) {
      v[i] = 1;
    }
  }
  return v;
}

// Wraps the file system calls so that the tests, which run on a plain thread, can make them.
// OnFiber runs a call on a fiber, and InSession gives it a session and returns the resulting
// status. All helpers work on the fixture's volume_, which OnVolume swaps for a time.
class AttrTest : public FSTest {
 protected:
  void SetUp() override {
    FSTest::SetUp();
  }
  // The extent check needs a running server and a test that got through, so it is left out after a
  // fatal failure. The pass hook is cleared here because it would otherwise stay set for the tests
  // that follow.
  void TearDown() override {
    if (checkStore_ && server_ != nullptr && !HasFatalFailure()) {
      ExpectNoExtentPastTheSize();
    }
    KOLMSetSetAttrPassHook(nullptr);
    FSTest::TearDown();
  }

  KOLMFSContext* fs() { return server(); }

  // Creates the object in the root directory. A failure is reported but does not end the test, and
  // the id returned is then the initial 0 unless MakeObject set it.
  uint64_t NewFile(const std::string& name, uint32_t mode = 0644,
                   KOLMObjType type = KOLM_OBJ_FILE) {
    uint64_t id = 0;
    EXPECT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, name, type, mode, &id), TSK_OK);
    return id;
  }

  // The write goes through KOLMWrite, which takes the volume and no session of the caller's. The
  // const_cast is needed because the same io record also serves reads, whose buffer is written to.
  TSK_ReturnStatus Write(uint64_t obj, uint64_t offset, const std::vector<uint8_t>& bytes) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      KOLMFileIOInfo io;
      io.offset = offset;
      io.length = bytes.size();
      io.buffer = const_cast<uint8_t*>(bytes.data());
      status = KOLMWrite(fs(), volume_, 0, obj, &io, 0, false);
    });
    return status;
  }

  // The buffer starts as 0xee, so a byte that the read counts but does not fill is not mistaken
  // for a zero of a hole. The result is cut to the count returned, so a read across the end of the
  // file gives a shorter vector.
  std::vector<uint8_t> Read(uint64_t obj, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> out(length, 0xee);
    uint64_t got = 0;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMFileIOInfo io;
                io.offset = offset;
                io.length = length;
                io.buffer = out.data();
                return KOLMReadWithTxn(fs(), s, obj, &io, &got);
              }),
              TSK_OK);
    out.resize(got);
    return out;
  }

  // The wire records are packed; the checks read aligned copies.
  struct Attrs {
    uint32_t mode, uid, gid;
    uint64_t nlink, size, blksize, blocks;
    uint64_t atime_sec, atime_nsec, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
  };
  struct FSAttrs {
    uint32_t type, bsize, namelen;
    uint64_t blocks, bfree, bavail, files, ffree, fsid;
  };
  // The members are copied by value here because EXPECT_EQ takes its arguments by reference, and a
  // reference cannot be bound to a packed field.
  static FSAttrs Aligned(const P9FSAttr& a) {
    return {a.type, a.bsize, a.namelen, a.blocks, a.bfree, a.bavail, a.files, a.ffree, a.fsid};
  }

  // `type` and `inode` may be null when a test does not ask for them.
  Attrs Attr(uint64_t obj, KOLMObjType* type = nullptr, uint64_t* inode = nullptr) {
    P9ObjectAttr a{};
    EXPECT_EQ(
        InSession([&](Session* s) { return KOLMGetAttr(fs(), s, obj, &a, type, inode, false); }),
        TSK_OK);
    return {a.mode,       a.uid,       a.gid,       a.nlink,      a.size,
            a.blksize,    a.blocks,    a.atime_sec, a.atime_nsec, a.mtime_sec,
            a.mtime_nsec, a.ctime_sec, a.ctime_nsec};
  }

  // Snapshot 0 stands for the live volume; other values name a snapshot.
  TSK_ReturnStatus SetAttr(uint64_t obj, const P9ObjectAttr& attr, uint32_t mask,
                           bool truncateOnly = false, uint64_t snap = 0) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = KOLMSetAttr(fs(), volume_, snap, obj, attr, mask, truncateOnly); });
    return status;
  }
  // Only the size bit is in the mask, so the zeros in the other fields of `attr` are not applied.
  TSK_ReturnStatus SetSize(uint64_t obj, uint64_t size) {
    P9ObjectAttr attr{};
    attr.size = size;
    return SetAttr(obj, attr, KOLM_SETATTR_SIZE);
  }

  bool Embedded(uint64_t obj) {
    bool embedded = false;
    EXPECT_EQ(InSession([&](Session* s) { return KOLMIsFileEmbedded(obj, s, &embedded); }), TSK_OK);
    return embedded;
  }

  // An ASSERT in a helper returns from the helper only. After a failure the caller goes on with
  // the values it passed in, so callers set them to 0 first.
  void SnapCounts(uint64_t* objs, uint64_t* blocks, uint64_t snap = 0) {
    uint64_t shared = 0;
    ASSERT_EQ(InSession([&](Session* s) {
                return s->SnapCacheGetCounts(volume_, snap, objs, blocks, &shared);
              }),
              TSK_OK);
  }

  // A file of `n` one-block extents, at every other block, block 2i filled
  // with the byte i % 250 + 1, written `perSession` blocks to a session.
  void WriteSparse(uint64_t obj, uint64_t n, uint64_t perSession = 500) {
    std::vector<uint8_t> block(kBlk);
    // Writes in batches, each in a session of its own: 10000 blocks at 500 each make 20 sessions.
    // The last block written is number 2(n - 1), so the file ends up 2n - 1 blocks long.
    for (uint64_t first = 0; first < n; first += perSession) {
      ASSERT_EQ(InSession([&](Session* s) {
                  TSK_ReturnStatus st = TSK_OK;
                  for (uint64_t i = first; i < std::min(n, first + perSession) && st == TSK_OK;
                       i++) {
                    // The fill byte runs from 1 to 250 and is never 0, which keeps written blocks
                    // apart from the holes between them.
                    std::memset(block.data(), static_cast<int>(i % 250 + 1), kBlk);
                    KOLMFileIOInfo io;
                    io.offset = 2 * i * kBlk;
                    io.length = kBlk;
                    io.buffer = block.data();
                    st = KOLMWriteWithTxn(fs(), s, obj, &io, 0, false, nullptr);
                  }
                  return st;
                }),
                TSK_OK);
    }
  }
  // The bytes WriteSparse leaves in [0, size).
  static std::vector<uint8_t> SparseModel(uint64_t size) {
    std::vector<uint8_t> m(size, 0);
    for (uint64_t off = 0; off < size; off++) {
      const uint64_t blk = off / kBlk;
      // Even blocks hold data and odd ones are holes. Block 4 is the write with i = 2, so its
      // bytes are 2 % 250 + 1 = 3.
      if (blk % 2 == 0) {
        m[off] = static_cast<uint8_t>(blk / 2 % 250 + 1);
      }
    }
    return m;
  }

  // A second volume with its own reserved objects (ids as in the first).
  ZARNUUID MakeSecondVolume() {
    ZARNUUID b;
    b.words[0] = 0xb0b0b0b0;
    b.words[1] = 0x0b0b0b0b;
    OnVolume(b, [&] { MakeVolume(); });
    return b;
  }
  // Runs fn with the fixture's helpers working on volume `v`.
  template <typename F>
  void OnVolume(const ZARNUUID& v, F fn) {
    // An ASSERT inside fn leaves fn only, so volume_ is put back even when a check in it fails.
    const ZARNUUID mine = volume_;
    volume_ = v;
    fn();
    volume_ = mine;
  }
  // Holds a session on this volume with `objId`'s node shared (`exclusive`:
  // exclusive) on manager 2 while fn runs.
  template <typename F>
  void WhileHeld(uint64_t objId, bool exclusive, F fn) {
    // Set by the holder once it has tried to take the node; the calling thread waits for it so
    // that fn never starts too early.
    std::atomic<bool> holding{false};
    KOLMBaton release;
    KOLMFiber* holder = KOLMFiber_CreateOn(
        2,
        [&] {
          Session s;
          TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume_, 0, &s, 0);
          Entry* node = nullptr;
          if (st == TSK_OK) {
            st = exclusive ? s.FSGetExcl(objId, &node, false) : s.FSGetShared(objId, &node);
          }
          EXPECT_EQ(st, TSK_OK);
          // Set even when the session or the node could not be had. The EXPECT above has reported
          // that, and the caller would otherwise wait forever.
          holding = true;
          release.Wait();
          s.End(TSK_OK);
        },
        "holder");
    while (!holding) {
      usleep(1000);
    }
    fn();
    release.Post();
    // The fiber refers to `release`, `holding` and the arguments on this stack, so it must have
    // ended before this function returns.
    holder->Join();
  }
};

// ---- getattr ----

TEST_F(AttrTest, GetAttrReportsBlocksSizeLinksTypeAndInode) {
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 0, Pattern(3 * kBlk, 1)), TSK_OK);
  // Starts as the wrong type, so the check below proves that the call filled it in.
  KOLMObjType type = KOLM_OBJ_DIR;
  uint64_t inode = 0;
  Attrs a = Attr(f, &type, &inode);
  EXPECT_EQ(a.size, 3 * kBlk);
  // The count is in units of 512 bytes: three blocks of 4096 give 24.
  EXPECT_EQ(a.blocks, 3u * 8);
  EXPECT_EQ(a.blksize, kBlk);
  // 0x8000 marks a regular file and 0x1a4 is octal 0644, the mode NewFile was given.
  EXPECT_EQ(a.mode, 0x81a4u);
  EXPECT_EQ(a.nlink, 1u);
  EXPECT_EQ(type, KOLM_OBJ_FILE);
  EXPECT_EQ(inode, KOLMComputeInode(volume_, 0, f));

  // Object 6 reads as 64 bytes whatever its record says.
  EXPECT_EQ(Attr(KOLM_NEXT_SNAP_ID_OBJ_ID).size, KOLM_NEXT_SNAP_ID_SIZE);
  Attr(KOLM_ROOT_OBJ_ID, &type);
  EXPECT_EQ(type, KOLM_OBJ_DIR);

  // Under the unlinked flag a non-directory reports one link less: its entry
  // in "unlinked" is no name, so a file open after its last unlink has none.
  struct Case {
    const char* what;
    uint64_t obj;
    uint64_t wantNlink;
  };
  // Link counts before the flag is set: 2 for "linked", 1 for "single" and 3 for the directory.
  // The flag takes one from each of the files and leaves the directory alone.
  const uint64_t linked = NewFile("linked");
  ASSERT_EQ(Link(KOLM_ROOT_OBJ_ID, "linked2", linked), TSK_OK);
  const uint64_t single = NewFile("single");
  uint64_t dir = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0755, &dir), TSK_OK);
  uint64_t sub = 0;
  ASSERT_EQ(MakeObject(dir, "sub", KOLM_OBJ_DIR, 0755, &sub), TSK_OK);
  const Case cases[] = {
      {"file with two links", linked, 1},
      {"file with one link", single, 0},
      {"directory (2 + its one subdirectory)", dir, 3},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(InSession([&](Session* s) {
                Entry* node = nullptr;
                TSK_ReturnStatus st = s->FSGetExcl(c.obj, &node, true);
                if (st == TSK_OK) {
                  // Sets the flag directly in the stat record, so the objects keep their names and
                  // their stored link counts. Only the way getattr reports them changes.
                  KOLMNodeStat(s, node)->bytes[KOLMFileSysTreeValStat::kStatFlagsOffset] |=
                      KOLMFileSysTreeValStat::kUnlinked;
                }
                return st;
              }),
              TSK_OK);
    EXPECT_EQ(Attr(c.obj).nlink, c.wantNlink) << c.what;
  }
}

TEST_F(AttrTest, GetAttrOfAMissingObjectWarnsAndFails) {
  // The capture has to exist before the call whose message it is to see. The message prints the
  // object id in hex, and 999 is 0x3e7.
  LogCapture log;
  P9ObjectAttr a{};
  EXPECT_EQ(
      InSession([&](Session* s) { return KOLMGetAttr(fs(), s, 999, &a, nullptr, nullptr, false); }),
      TSK_NOT_FOUND);
  // The volume's bytes as stored, then the snapshot and the object.
  EXPECT_TRUE(
      LogCapture::Contains(":efcdab89-6745-2301-1032-547698badcfe~0: GetAttr: objId: 0x3e7: "));
}

// ---- setattr: fields ----

TEST_F(AttrTest, SetAttrAppliesTheMaskedFieldsOnly) {
  struct Case {
    const char* what;
    uint32_t mask;
    P9ObjectAttr in;
    // Receives the attributes from before and after the call, and the time in seconds taken just
    // before it.
    std::function<void(const Attrs& before, const Attrs& after, uint64_t t0)> check;
  };
  // All cases share this input with every field filled in, so a field applied without its mask bit
  // shows up as a change.
  P9ObjectAttr in{};
  in.mode = 0x41ff;  // a directory's type bits with 0777: only 0777 is taken
  in.uid = 77;
  in.gid = 88;
  in.atime_sec = 1000;
  in.atime_nsec = 5;
  in.mtime_sec = 2000;
  in.mtime_nsec = 6;
  const Case cases[] = {
      {"mode keeps the file type", KOLM_SETATTR_MODE, in,
       [](const Attrs& b, const Attrs& a, uint64_t) {
         // 0x8000 from the file's own type joined with 0777 (0x1ff). The directory type in the
         // input, 0x4000, is dropped.
         EXPECT_EQ(a.mode, 0x81ffu);
         EXPECT_EQ(a.uid, b.uid);
       }},
      {"uid alone", KOLM_SETATTR_UID, in,
       [](const Attrs& b, const Attrs& a, uint64_t) {
         EXPECT_EQ(a.uid, 77u);
         EXPECT_EQ(a.gid, b.gid);
         EXPECT_EQ(a.mode, b.mode);
       }},
      {"gid alone", KOLM_SETATTR_GID, in,
       [](const Attrs& b, const Attrs& a, uint64_t) {
         EXPECT_EQ(a.gid, 88u);
         EXPECT_EQ(a.uid, b.uid);
       }},
      {"given atime and mtime",
       KOLM_SETATTR_ATIME | KOLM_SETATTR_ATIME_SET | KOLM_SETATTR_MTIME | KOLM_SETATTR_MTIME_SET,
       in,
       [](const Attrs& b, const Attrs& a, uint64_t) {
         EXPECT_EQ(a.atime_sec, 1000u);
         EXPECT_EQ(a.atime_nsec, 5u);
         EXPECT_EQ(a.mtime_sec, 2000u);
         EXPECT_EQ(a.mtime_nsec, 6u);
         // Setting the other two times does not move ctime; it changes only under its own mask
         // bit.
         EXPECT_EQ(a.ctime_sec, b.ctime_sec);
         EXPECT_EQ(a.ctime_nsec, b.ctime_nsec);
       }},
      {"now for atime, mtime and ctime",
       KOLM_SETATTR_ATIME | KOLM_SETATTR_MTIME | KOLM_SETATTR_CTIME, in,
       [](const Attrs&, const Attrs& a, uint64_t t0) {
         // Without the set bits the given 1000 and 2000 are ignored and the present time is used.
         // Equal nanoseconds show that a single reading of the clock serves all three fields.
         EXPECT_GE(a.atime_sec, t0);
         EXPECT_EQ(a.atime_sec, a.mtime_sec);
         EXPECT_EQ(a.atime_nsec, a.mtime_nsec);
         EXPECT_EQ(a.ctime_sec, a.mtime_sec);
         EXPECT_EQ(a.ctime_nsec, a.mtime_nsec);
       }},
      {"the set bits without their time bits change nothing",
       KOLM_SETATTR_ATIME_SET | KOLM_SETATTR_MTIME_SET, in,
       [](const Attrs& b, const Attrs& a, uint64_t) {
         EXPECT_EQ(a.atime_sec, b.atime_sec);
         EXPECT_EQ(a.mtime_sec, b.mtime_sec);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on a new file, so changes made by one cannot hide or cause a difference in
    // the next.
    const uint64_t f = NewFile("f" + std::to_string(n++));
    const Attrs before = Attr(f);
    const uint64_t t0 = KOLMGetTimeSec();
    ASSERT_EQ(SetAttr(f, c.in, c.mask), TSK_OK);
    const Attrs after = Attr(f);
    c.check(before, after, t0);
    EXPECT_EQ(after.size, before.size);
  }
}

TEST_F(AttrTest, SetAttrRefusals) {
  const uint64_t file = NewFile("file");
  ASSERT_EQ(Write(file, 0, Pattern(5000, 3)), TSK_OK);
  const uint64_t linked = NewFile("linked");
  ASSERT_EQ(Write(linked, 0, Pattern(5000, 4)), TSK_OK);
  ASSERT_EQ(Link(KOLM_ROOT_OBJ_ID, "linked2", linked), TSK_OK);
  uint64_t dir = 0, link = 0, dev = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "dir", KOLM_OBJ_DIR, 0755, &dir), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "link", KOLM_OBJ_SYMLINK, 0777, &link), TSK_OK);
  // 0x2000 is the type of a character device and 0x180 is octal 0600.
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "dev", KOLM_OBJ_DEVNODE, 0x2180, &dev), TSK_OK);
  struct Case {
    const char* what;
    uint64_t obj;
    uint64_t snap;
    uint64_t size;
    bool truncateOnly;
    TSK_ReturnStatus want;
  };
  // 2^63 is the smallest size refused for its value alone. The truncate-only case uses a size that
  // is fine in itself, so it is the second link that makes the call fail.
  const Case cases[] = {
      {"a snapshot is read-only", file, 1, 10, false, TSK_NO_PERMISSION},
      {"size above 2^63 - 1", file, 0, uint64_t{1} << 63, false, TSK_BAD_PARAM},
      {"size of ~0", file, 0, ~uint64_t{0}, false, TSK_BAD_PARAM},
      {"size on a directory", dir, 0, 10, false, TSK_IS_A_DIRECTORY},
      {"size on a symbolic link", link, 0, 10, false, TSK_BAD_PARAM},
      {"size on a device node", dev, 0, 10, false, TSK_BAD_PARAM},
      {"truncate only with two links", linked, 0, 10, true, TSK_BUSY},
      {"a missing object", 999, 0, 10, false, TSK_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KOLMFileSysTreeValStat before{};
    // The lookup of object 999 fails both before and after. Comparing the two statuses also shows
    // that a refused call does not create a record.
    const TSK_ReturnStatus had = GetStat(c.obj, &before);
    P9ObjectAttr attr{};
    attr.size = c.size;
    attr.mode = 0777;
    // Size, mode and ctime are asked for together. A refusal because of the size must leave the
    // other two as they were, which the comparisons below check.
    EXPECT_EQ(SetAttr(c.obj, attr, KOLM_SETATTR_SIZE | KOLM_SETATTR_MODE | KOLM_SETATTR_CTIME,
                      c.truncateOnly, c.snap),
              c.want);
    KOLMFileSysTreeValStat after{};
    EXPECT_EQ(GetStat(c.obj, &after), had);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.mode, before.mode);
    // The braces copy the packed field into a plain integer that EXPECT_EQ can refer to.
    EXPECT_EQ(uint32_t{after.ctime.nsec}, uint32_t{before.ctime.nsec});
  }
  EXPECT_EQ(Read(linked, 0, 5000), Pattern(5000, 4));

  // Truncate only with one link sets the size and nothing else.
  P9ObjectAttr attr{};
  attr.size = 100;
  attr.mode = 0777;
  // The mode bit is set as well, but truncate-only ignores it: the mode stays 0x81a4 and does not
  // become 0x81ff.
  ASSERT_EQ(SetAttr(file, attr, KOLM_SETATTR_SIZE | KOLM_SETATTR_MODE, true), TSK_OK);
  const Attrs a = Attr(file);
  EXPECT_EQ(a.size, 100u);
  EXPECT_EQ(a.mode, 0x81a4u);
  std::vector<uint8_t> want = Pattern(5000, 3);
  want.resize(100);
  EXPECT_EQ(Read(file, 0, 5000), want);
}

// ---- setattr: sizes of small files ----

TEST_F(AttrTest, SizesOfAnEmbeddedFile) {
  struct Case {
    uint64_t size;
    bool embedded;
    uint64_t blocks;
  };
  // 407 bytes is the largest size here that stays embedded, and 408 moves the data to a block.
  // 5000 bytes still take one block, since only the first 100 bytes were written and the second
  // block is a hole.
  const Case cases[] = {
      {50, true, 0}, {100, true, 0},  {300, true, 0},  {407, true, 0},
      {0, true, 0},  {408, false, 1}, {500, false, 1}, {5000, false, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "100 bytes to " << c.size);
    const uint64_t f = NewFile("e" + std::to_string(n++));
    const std::vector<uint8_t> data = Pattern(100, 9);
    ASSERT_EQ(Write(f, 0, data), TSK_OK);
    // Makes sure the case starts from an embedded file; without this the table would not test the
    // change of form.
    ASSERT_TRUE(Embedded(f));
    ASSERT_EQ(SetSize(f, c.size), TSK_OK);
    std::vector<uint8_t> want = data;
    want.resize(c.size, 0);
    // Asks for 100 bytes more than the size, so the comparison also shows that a read stops at the
    // end of the file.
    EXPECT_EQ(Read(f, 0, c.size + 100), want);
    EXPECT_EQ(Embedded(f), c.embedded);
    const Attrs a = Attr(f);
    EXPECT_EQ(a.size, c.size);
    EXPECT_EQ(a.blocks, c.blocks * 8);
  }
}

TEST_F(AttrTest, SizesOfAFileOfBlocks) {
  struct Case {
    uint64_t size;
    uint64_t blocks;  // of the 3-block file afterwards
  };
  // A block stays as long as one byte of it lies inside the size: 2 * 4096 + 1 keeps all three, 2
  // * 4096 keeps two. Growing adds no block, even to 2^40 + 7 bytes, because the new part is a
  // hole. At 100 bytes the data stays in its block.
  const Case cases[] = {
      {3 * kBlk, 3},  {2 * kBlk + 1, 3},
      {2 * kBlk, 2},  {kBlk + 100, 2},
      {100, 1},       {0, 0},
      {10 * kBlk, 3}, {(uint64_t{1} << 40) + 7, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "3 blocks to " << c.size);
    const uint64_t f = NewFile("b" + std::to_string(n++));
    const std::vector<uint8_t> data = Pattern(3 * kBlk, 5);
    ASSERT_EQ(Write(f, 0, data), TSK_OK);
    ASSERT_EQ(SetSize(f, c.size), TSK_OK);
    const Attrs a = Attr(f);
    EXPECT_EQ(a.size, c.size);
    EXPECT_EQ(a.blocks, c.blocks * 8);
    // Caps the comparison at 12 blocks, so the case of 2^40 + 7 bytes does not read a terabyte.
    const uint64_t readLen = std::min<uint64_t>(c.size, 12 * kBlk);
    std::vector<uint8_t> want = data;
    want.resize(readLen, 0);
    EXPECT_EQ(Read(f, 0, readLen), want);
    // What was cut off reads as zeros when the file grows again.
    if (c.size < 3 * kBlk) {
      // The block holding the cut is the delicate one. After a cut to 100 bytes, block 0 remains
      // and its bytes from 100 to 4095 held old data, which must not come back when the file
      // grows.
      ASSERT_EQ(SetSize(f, 3 * kBlk), TSK_OK);
      want.resize(3 * kBlk, 0);
      EXPECT_EQ(Read(f, 0, 3 * kBlk), want);
    }
  }
}

// ---- setattr: truncation in passes, in both reference modes ----

class AttrPassTest : public AttrTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AttrTest::SetUp();
    if (GetParam()) {
      OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
    }
    // These are static and keep the values of the previous test, so each test starts them afresh.
    passes_ = 0;
    stopAfter_ = 0;
    // The hook is called between passes with the number of the pass just done, and returning false
    // breaks the truncation off. With stopAfter_ = 1 the first call gets pass 1, and 1 < 1 is
    // false. With stopAfter_ = 0 it never stops. The lambda captures nothing, which is why both
    // counters are static.
    KOLMSetSetAttrPassHook([](uint32_t pass) {
      passes_++;
      return stopAfter_ == 0 || pass < stopAfter_;
    });
  }
  // The feature is switched on again after the restart, so the rest of the test runs in the same
  // reference mode as before.
  void CrashRestart() {
    Restart(true);
    if (GetParam()) {
      OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
    }
  }

  // Atomic because the hook runs on the fiber doing the truncation while the test's own thread
  // sets and reads the counters.
  static std::atomic<uint32_t> passes_;
  static std::atomic<uint32_t> stopAfter_;
};
std::atomic<uint32_t> AttrPassTest::passes_{0};
std::atomic<uint32_t> AttrPassTest::stopAfter_{0};

constexpr uint64_t kManyExtents = 10000;
// Blocks 0, 2 and 4 (a part) are kept: 9997 extents go.
constexpr uint64_t kCutSize = 4 * kBlk + 100;

TEST_P(AttrPassTest, TenThousandExtentsGoInThreePasses) {
  const uint64_t f = NewFile("sparse");
  WriteSparse(f, kManyExtents);
  // The last extent is block 19998, so the file is 19999 blocks or 81915904 bytes long, although
  // only 10000 blocks are in use.
  const uint64_t fullSize = (2 * kManyExtents - 1) * kBlk;
  ASSERT_EQ(Attr(f).size, fullSize);
  ASSERT_EQ(Attr(f).blocks, kManyExtents * 8);

  ASSERT_EQ(SetSize(f, kCutSize), TSK_OK);
  // The hook runs between passes, so it is not called after the last one.
  EXPECT_EQ(passes_.load(), 2u) << "three passes call the hook twice";
  const Attrs a = Attr(f);
  EXPECT_EQ(a.size, kCutSize);
  EXPECT_EQ(a.blocks, 3u * 8);
  uint64_t objs = 0, blocks = 0;
  SnapCounts(&objs, &blocks);
  // The volume's own count must agree with the file's: the only blocks left in it are 0, 2 and 4
  // of this file.
  EXPECT_EQ(blocks, 3u);
  // Asks for the old length; the read ends at the new size of 16484 bytes.
  EXPECT_EQ(Read(f, 0, fullSize), SparseModel(kCutSize));

  // Growing again shows zeros past the cut.
  ASSERT_EQ(SetSize(f, 8 * kBlk), TSK_OK);
  std::vector<uint8_t> want = SparseModel(kCutSize);
  // The zeros start at byte 16484, in the middle of block 4, so the rest of that kept block is
  // checked as well as the blocks after it.
  want.resize(8 * kBlk, 0);
  EXPECT_EQ(Read(f, 0, 8 * kBlk), want);
}

TEST_P(AttrPassTest, ACrashBetweenPassesShowsTheNewSizeWithItsOwnBytes) {
  const uint64_t f = NewFile("sparse");
  WriteSparse(f, kManyExtents);
  stopAfter_ = 1;
  // The hook stops the work after the first pass, and the call reports that as TSK_LIMIT_EXCEEDED.
  ASSERT_EQ(SetSize(f, kCutSize), TSK_LIMIT_EXCEEDED);
  EXPECT_EQ(passes_.load(), 1u);
  CrashRestart();
  // A failed ASSERT inside CrashRestart returns only from there, and the steps below need a
  // running server.
  if (HasFatalFailure()) {
    return;
  }
  stopAfter_ = 0;

  // The new size is in place although extents past it remain, so the size must be committed no
  // later than the first pass. Reads are bounded by it and do not show the leftovers.
  EXPECT_EQ(Attr(f).size, kCutSize);
  EXPECT_EQ(Read(f, 0, 2 * kManyExtents * kBlk), SparseModel(kCutSize));

  // Growing first frees what the broken-off truncation left past the size;
  // the new part reads as zeros, never as the old bytes.
  const uint64_t grown = 2 * kManyExtents * kBlk;
  ASSERT_EQ(SetSize(f, grown), TSK_OK);
  const Attrs a = Attr(f);
  EXPECT_EQ(a.size, grown);
  // Blocks 0, 2 and 4 are all that is left; the extents that the broken-off run did not reach are
  // gone.
  EXPECT_EQ(a.blocks, 3u * 8);
  std::vector<uint8_t> want = SparseModel(kCutSize);
  want.resize(grown, 0);
  EXPECT_EQ(Read(f, 0, grown), want);
  uint64_t objs = 0, blocks = 0;
  SnapCounts(&objs, &blocks);
  EXPECT_EQ(blocks, 3u);
}

// Runs each test twice, with the reference feature left alone ("Counted") and enabled ("Lite").
// The blocks freed and the bytes read must be the same in both.
INSTANTIATE_TEST_SUITE_P(RefModes, AttrPassTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Lite" : "Counted";
                         });

// ---- statfs ----

TEST_F(AttrTest, StatFSAgainstQuotaAndReserve) {
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 0, Pattern(10 * kBlk, 2)), TSK_OK);
  uint64_t objs = 0, used = 0;
  SnapCounts(&objs, &used);
  ASSERT_EQ(used, 10u);
  // The reserve in blocks. The available count is the free count less this, and never below 0.
  const uint64_t reserve = server()->param_.reservedSpaceForPrivUser / kBlk;
  ASSERT_GT(reserve, 0u);

  struct Case {
    const char* what;
    uint64_t quota;
    uint64_t wantBfree;   // ~0: not fixed (the disk's free space)
    uint64_t wantBavail;  // ~0: bfree - reserve
    uint64_t wantBlocks;  // ~0: used + bfree
  };
  const uint64_t any = ~uint64_t{0};
  const uint64_t bigQuota = 256ull << 20;
  // 256 MiB are 65536 blocks; less the 10 in use that leaves 65526 free.
  const uint64_t bigFree = (bigQuota - used * kBlk) / kBlk;
  const uint64_t smallQuota = 50ull << 20;
  // 50 MiB are 12800 blocks, which leaves 12790 free. The case below expects 0 available, so it
  // relies on a reserve of at least that many blocks.
  const uint64_t smallFree = (smallQuota - used * kBlk) / kBlk;
  // In the last case the quota of 4 blocks is below the 10 in use. The free count must then be 0
  // and not the huge number an unsigned subtraction would give.
  const Case cases[] = {
      {"no quota", 0, any, any, any},
      {"quota above the use", bigQuota, bigFree, bigFree - reserve, used + bigFree},
      {"quota free below the reserve", smallQuota, smallFree, 0, used + smallFree},
      {"quota reached", used * kBlk, 0, 0, used},
      {"quota passed", 4 * kBlk, 0, 0, used},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(InSession([&](Session* s) { return s->SetQuota(volume_, c.quota); }), TSK_OK);
    P9FSAttr wire{};
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = KOLMStatFS(fs(), volume_, 0, true, &wire); });
    ASSERT_EQ(status, TSK_OK);
    const FSAttrs st = Aligned(wire);
    EXPECT_EQ(st.type, KOLM_STATFS_TYPE_9P);
    EXPECT_EQ(st.bsize, kBlk);
    EXPECT_EQ(st.namelen, 255u);
    // The file system id is a hash of the server's 16-byte UUID.
    const ZARNUUID uuid = server()->GetUUID();
    EXPECT_EQ(st.fsid, SipHash_Calc(&uuid, 16));
    if (c.wantBfree != any) {
      EXPECT_EQ(st.bfree, c.wantBfree);
      // The subtraction is made only when free space is expected, as it would wrap for a quota
      // that is passed. For 256 MiB the result is 268394496 / 1728 = 155320, rounded down.
      EXPECT_EQ(st.ffree, c.wantBfree == 0 ? 0 : (c.quota - used * kBlk) / 1728);
    } else {
      EXPECT_GT(st.bfree, 0u);
    }
    EXPECT_EQ(st.bavail,
              c.wantBavail != any ? c.wantBavail : (st.bfree > reserve ? st.bfree - reserve : 0));
    EXPECT_EQ(st.blocks, c.wantBlocks != any ? c.wantBlocks : used + st.bfree);
    // `objs` was counted before the loop and still holds, because the loop creates no object.
    EXPECT_EQ(st.files, st.ffree + objs);
  }

  // The internal type; a snapshot's own counts.
  ASSERT_EQ(InSession([&](Session* s) { return s->SetQuota(volume_, 0); }), TSK_OK);
  ASSERT_EQ(MakeSnapshot(1), TSK_OK);
  // Written after the snapshot was taken: the live volume then uses 15 blocks, while the snapshot
  // keeps its 10.
  ASSERT_EQ(Write(f, 10 * kBlk, Pattern(5 * kBlk, 3)), TSK_OK);
  P9FSAttr liveWire{}, snapWire{};
  OnFiber([&] {
    EXPECT_EQ(KOLMStatFS(fs(), volume_, 0, false, &liveWire), TSK_OK);
    EXPECT_EQ(KOLMStatFS(fs(), volume_, 1, false, &snapWire), TSK_OK);
  });
  const FSAttrs live = Aligned(liveWire), snap = Aligned(snapWire);
  EXPECT_EQ(live.type, KOLM_STATFS_TYPE_INTERNAL);
  // Total less free is the number of used blocks, which does not depend on how much space the disk
  // has left.
  EXPECT_EQ(live.blocks - live.bfree, 15u);
  EXPECT_EQ(snap.blocks - snap.bfree, 10u);
}

TEST_F(AttrTest, StatFSTakesANegativeUseAsNoneAndWarns) {
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 0, Pattern(2 * kBlk, 2)), TSK_OK);
  const int64_t cut = 7;
  auto adjust = [&](int64_t delta) {
    ASSERT_EQ(InSession([&](Session* s) {
                return s->SnapCacheUpdateCounts(volume_, 0, 0, delta, false, nullptr);
              }),
              TSK_OK);
  };
  // The file accounts for 2 blocks, so taking off 9 leaves the count at -7, the number the warning
  // has to show.
  adjust(-(2 + cut));
  ASSERT_EQ(InSession([&](Session* s) { return s->SetQuota(volume_, 64ull << 20); }), TSK_OK);
  LogCapture log;
  P9FSAttr wire{};
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = KOLMStatFS(fs(), volume_, 0, true, &wire); });
  EXPECT_EQ(status, TSK_OK);
  const FSAttrs st = Aligned(wire);
  EXPECT_TRUE(LogCapture::Contains("negative used block count -7")) << "no warning";
  // With the use taken as 0 the whole quota is free: 64 MiB are 16384 blocks. The total is the
  // same number, as nothing is added for use.
  EXPECT_EQ(st.bfree, (64ull << 20) / kBlk);
  EXPECT_EQ(st.blocks, st.bfree);
  // Gives the volume back its true count of 2 before the test ends.
  adjust(2 + cut);
}

// ---- access counts ----

TEST_F(AttrTest, AccessCountsAddUpPerVolume) {
  const ZARNUUID b = MakeSecondVolume();
  const uint64_t f = NewFile("f");
  uint64_t fb = 0;
  OnVolume(b, [&] { fb = NewFile("fb"); });
  // Equal ids are the point here: counts kept by object id alone would mix up the two volumes.
  ASSERT_EQ(fb, f);  // the same id in both volumes
  for (int i = 0; i < 3; i++) {
    fs()->UpdateAccessCount(f, KOLMFSContext::kRead, volume_);
  }
  fs()->UpdateAccessCount(f, KOLMFSContext::kWrite, volume_);
  fs()->UpdateAccessCount(fb, KOLMFSContext::kWrite, b);
  // Four updates, but one pending entry, as reads and writes of the same file are gathered
  // together.
  EXPECT_EQ(fs()->NumPendingAccessCounts(volume_), 1u);

  TSK_ReturnStatus status = TSK_OK;
  // Stores the entries of this volume only; the one of `b` is still pending afterwards.
  OnFiber([&] { status = KOLMPersistAccessCount(fs(), volume_); });
  ASSERT_EQ(status, TSK_OK);
  EXPECT_EQ(fs()->NumPendingAccessCounts(volume_), 0u);
  EXPECT_EQ(fs()->NumPendingAccessCounts(b), 1u);
  uint64_t reads = 0, writes = 0;
  ASSERT_EQ(InSession([&](Session* s) { return KOLMGetAccessCount(s, f, &reads, &writes); }),
            TSK_OK);
  EXPECT_EQ(reads, 3u);
  EXPECT_EQ(writes, 1u);

  // A second store adds to the stored record and does not replace it: 3 reads and 1 more make 4.
  fs()->UpdateAccessCount(f, KOLMFSContext::kRead, volume_);
  OnFiber([&] { status = KOLMPersistAccessCount(fs(), volume_); });
  ASSERT_EQ(status, TSK_OK);
  ASSERT_EQ(InSession([&](Session* s) { return KOLMGetAccessCount(s, f, &reads, &writes); }),
            TSK_OK);
  EXPECT_EQ(reads, 4u);
  EXPECT_EQ(writes, 1u);

  // Counts of an object without a stat record are not stored.
  fs()->UpdateAccessCount(4242, KOLMFSContext::kRead, volume_);
  OnFiber([&] { status = KOLMPersistAccessCount(fs(), volume_); });
  EXPECT_EQ(status, TSK_OK);
  // The entry is dropped even though nothing was stored for it, so it does not come up again at
  // every later store.
  EXPECT_EQ(fs()->NumPendingAccessCounts(volume_), 0u);
  EXPECT_EQ(InSession([&](Session* s) { return KOLMGetAccessCount(s, 4242, &reads, &writes); }),
            TSK_NOT_FOUND);

  OnFiber([&] { status = KOLMPersistAccessCount(fs(), b); });
  EXPECT_EQ(status, TSK_OK);
  OnVolume(b, [&] {
    ASSERT_EQ(InSession([&](Session* s) { return KOLMGetAccessCount(s, fb, &reads, &writes); }),
              TSK_OK);
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(writes, 1u);
    EXPECT_TRUE(CheckStore().empty());
  });
}

TEST_F(AttrTest, ManyFilesAndAHeldNodeWaitForTheirTurn) {
  std::vector<uint64_t> files;
  for (int i = 0; i < 600; i++) {
    files.push_back(NewFile("m" + std::to_string(i)));
  }
  // The counts store themselves every KOLMDefaultMaxAccessCountEntries
  // files; one file's node is held exclusive meanwhile: its counts stay
  // pending through every store.
  TSK_ReturnStatus status = TSK_OK;
  WhileHeld(files[17], true, [&] {
    OnFiber([&] {
      for (size_t i = 0; i < files.size(); i++) {
        // File i is counted i % 3 + 1 times, so neighbouring files have different totals. File 17,
        // the held one, gets 3.
        for (size_t k = 0; k <= i % 3; k++) {
          fs()->UpdateAccessCount(files[i], KOLMFSContext::kWrite, volume_);
        }
      }
    });
    // 600 files were counted, so a number below the limit shows that stores took place on the way.
    EXPECT_LT(fs()->NumPendingAccessCounts(volume_), KOLMDefaultMaxAccessCountEntries);
    // This must return while the node is still held: the holder lets go only after this lambda
    // ends, so a store that waited for the node would never finish.
    OnFiber([&] { status = KOLMPersistAccessCount(fs(), volume_); });
    EXPECT_EQ(status, TSK_OK);
    EXPECT_EQ(fs()->NumPendingAccessCounts(volume_), 1u);
  });
  // The node is free now, and the entry left over from the earlier stores can be written.
  OnFiber([&] { status = KOLMPersistAccessCount(fs(), volume_); });
  EXPECT_EQ(status, TSK_OK);
  EXPECT_EQ(fs()->NumPendingAccessCounts(volume_), 0u);
  for (size_t i = 0; i < files.size(); i++) {
    // `reads` starts at 9, so the expected 0 must have come from the record.
    uint64_t reads = 9, writes = 0;
    ASSERT_EQ(
        InSession([&](Session* s) { return KOLMGetAccessCount(s, files[i], &reads, &writes); }),
        TSK_OK);
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(writes, i % 3 + 1) << "file " << i;
  }
}

// Counting, deleting and storing on fibers of several managers at once: every
// count of a surviving file is stored exactly once, and no deleted file gets
// a record back.
TEST_F(AttrTest, CountsUpdatedDeletedAndPersistedConcurrently) {
  constexpr int kFiles = 48;
  constexpr int kUpdaters = 4;
  constexpr int kUpdatesEach = 3000;
  std::vector<uint64_t> files;
  for (int i = 0; i < kFiles; i++) {
    files.push_back(NewFile("c" + std::to_string(i)));
  }
  // Every third file is deleted while the others count on.
  auto deleted = [](int i) { return i % 3 == 1; };
  // The expected totals, counted by the updaters alongside the real calls. They are atomic because
  // several updaters may hit the same file at once.
  std::vector<std::atomic<uint64_t>> reads(kFiles), writes(kFiles);
  std::atomic<int> updatersLeft{kUpdaters};
  std::atomic<bool> persistFailed{false};
  std::atomic<int> deletesDone{0};

  std::vector<KOLMFiber*> fibers;
  for (int u = 0; u < kUpdaters; u++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1 + u,
        [&, u] {
          // Each updater has its own generator with a fixed seed, so none is shared between
          // fibers.
          std::mt19937 rng(1234 + u);
          // On until every delete is done, so that counts, deletes and stores overlap.
          for (int n = 0; n < kUpdatesEach || deletesDone < kFiles / 3; n++) {
            const int i = static_cast<int>(rng() % kFiles);
            const bool write = rng() % 2 == 0;
            // Files already deleted are still picked and counted. A later store must drop those
            // counts and not create a record for them.
            fs()->UpdateAccessCount(files[i], write ? KOLMFSContext::kWrite : KOLMFSContext::kRead,
                                    volume_);
            (write ? writes : reads)[i]++;
            if (n % 64 == 0) {
              KOLMFiber_Usleep(50);
            }
          }
          updatersLeft--;
        },
        "updater"));
  }
  for (int p = 0; p < 2; p++) {
    fibers.push_back(KOLMFiber_CreateOn(
        5 + p,
        [&] {
          // Goes on until the updaters and the deletes are finished, so stores overlap with both.
          while (updatersLeft > 0 || deletesDone < kFiles / 3) {
            if (KOLMPersistAccessCount(fs(), volume_) != TSK_OK) {
              persistFailed = true;
            }
            KOLMFiber_Usleep(200);
          }
        },
        "persister"));
  }
  fibers.push_back(KOLMFiber_CreateOn(
      7,
      [&] {
        for (int i = 0; i < kFiles; i++) {
          if (!deleted(i)) {
            continue;
          }
          Session s;
          TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume_, 0, &s, 0);
          // The removal holds the file's node exclusive to its commit.
          if (st == TSK_OK) {
            st = Unlink(&s, KOLM_ROOT_OBJ_ID, "c" + std::to_string(i));
          }
          // The name and the counts are removed in one session, so both go with the same commit.
          if (st == TSK_OK) {
            st = KOLMDeleteAccessCount(&s, files[i]);
          }
          EXPECT_EQ(s.End(st), TSK_OK) << "delete of file " << i;
          // Counted even if the delete failed; the other fibers wait for this number and would
          // otherwise not end.
          deletesDone++;
          KOLMFiber_Usleep(500);
        }
      },
      "deleter"));
  // The fibers use the vectors and counters on this stack, so all of them must have ended before
  // these are read or go away.
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  EXPECT_FALSE(persistFailed);

  TSK_ReturnStatus status = TSK_OK;
  // Stores what was counted after the persisters' last round; only then can the totals be
  // compared.
  OnFiber([&] { status = KOLMPersistAccessCount(fs(), volume_); });
  ASSERT_EQ(status, TSK_OK);
  EXPECT_EQ(fs()->NumPendingAccessCounts(volume_), 0u);
  for (int i = 0; i < kFiles; i++) {
    uint64_t r = 0, w = 0;
    const TSK_ReturnStatus st =
        InSession([&](Session* s) { return KOLMGetAccessCount(s, files[i], &r, &w); });
    if (deleted(i)) {
      EXPECT_EQ(st, TSK_NOT_FOUND) << "deleted file " << i << " has counts " << r << "/" << w;
    } else {
      ASSERT_EQ(st, TSK_OK) << "file " << i;
      // A store that lost counts would give less than the total here, and one that applied them
      // twice would give more.
      EXPECT_EQ(r, reads[i].load()) << "reads of file " << i;
      EXPECT_EQ(w, writes[i].load()) << "writes of file " << i;
    }
  }
}

// ---- anti-virus states ----

TEST_F(AttrTest, AntiVirusRecordsLandInTheFilesVolume) {
  const ZARNUUID b = MakeSecondVolume();
  const uint64_t f = NewFile("f");
  uint64_t fb = 0;
  OnVolume(b, [&] { fb = NewFile("fb"); });
  ASSERT_EQ(fb, f);  // object 20 of each volume
  TSK_ReturnStatus status = TSK_OK;
  // Volume B's record, written while a session works on this volume.
  WhileHeld(f, false, [&] {
    // This form takes the volume as an argument and needs no session from the caller. The record
    // has to go to `b` even though a session on volume_ is open.
    OnFiber([&] { status = KOLMUpdateFileAVStatus(fs(), b, 0, fb, KOLM_AV_INFECTED); });
  });
  ASSERT_EQ(status, TSK_OK);
  KOLMFileAVStatus av = KOLM_AV_INIT;
  // The object has the same id in this volume, so a record written to the wrong volume would be
  // found here.
  EXPECT_EQ(InSession([&](Session* s) { return KOLMGetFileAVStatus(s, f, &av); }), TSK_NOT_FOUND);
  OnVolume(b, [&] {
    EXPECT_EQ(InSession([&](Session* s) { return KOLMGetFileAVStatus(s, fb, &av); }), TSK_OK);
    EXPECT_EQ(av, KOLM_AV_INFECTED);
    EXPECT_TRUE(CheckStore().empty());
  });

  // In the caller's session: it commits with the caller's changes, or not at all.
  ASSERT_EQ(
      InSession([&](Session* s) { return KOLMUpdateFileAVStatus(s, f, KOLM_AV_NOT_SCANNED); }),
      TSK_OK);
  EXPECT_EQ(InSession([&](Session* s) { return KOLMGetFileAVStatus(s, f, &av); }), TSK_OK);
  EXPECT_EQ(av, KOLM_AV_NOT_SCANNED);
  // The update succeeds, but the lambda returns an error, which ends the session without a commit.
  // The state must still be the earlier KOLM_AV_NOT_SCANNED.
  EXPECT_EQ(InSession([&](Session* s) {
              const TSK_ReturnStatus st = KOLMUpdateFileAVStatus(s, f, KOLM_AV_INFECTED);
              return st == TSK_OK ? TSK_IO_ERROR : st;
            }),
            TSK_IO_ERROR);
  EXPECT_EQ(InSession([&](Session* s) { return KOLMGetFileAVStatus(s, f, &av); }), TSK_OK);
  EXPECT_EQ(av, KOLM_AV_NOT_SCANNED);
  ASSERT_EQ(InSession([&](Session* s) { return KOLMDeleteFileAVStatus(s, f); }), TSK_OK);
  EXPECT_EQ(InSession([&](Session* s) { return KOLMGetFileAVStatus(s, f, &av); }), TSK_NOT_FOUND);

  // A snapshot takes no record: the failure is logged.
  ASSERT_EQ(MakeSnapshot(1), TSK_OK);
  LogCapture log;
  // The file exists in snapshot 1, so the call fails because of the snapshot and not because of a
  // missing object.
  OnFiber([&] { status = KOLMUpdateFileAVStatus(fs(), volume_, 1, f, KOLM_AV_NOT_INFECTED); });
  EXPECT_NE(status, TSK_OK);
  EXPECT_TRUE(LogCapture::Contains("Failed to set anti-virus status of objId: 20: "));
}

}  // namespace
