// The data requests through a server connection: TREAD's bounds and short
// reads, the sources a fid's properties choose, TWRITE's refusals, a
// mebibyte written and read back with the statistics counted, and TREADX and
// TWRITEX through a memfd standing for a virtual machine's memory.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kolm/p9/p9_file_io.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/runtime/global_id.h"
#include "kolm/volume/snap_differ.h"
#include "tests/p9/p9_file_fixture.h"

namespace p9filetest {
namespace {

// Bytes that differ at every position of a mebibyte.
std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // The seed's product wraps modulo 2^32, and as the multiplier is odd, different seeds always
  // give different start values. The same seed gives the same bytes on every run.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // The byte is taken from bits 16 to 23 because bit k of a generator with a power-of-two
    // modulus repeats after 2^(k+1) steps. The lowest byte would repeat every 256 positions, this
    // one only after 2^24, well beyond a mebibyte, so data that lands at a wrong offset shows up
    // in a comparison.
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

// The helpers build one request each and return the reply unjudged, so the same helper serves
// cases that want data and cases that want an errno.
class P9IOTest : public P9FileTest {
 protected:
  Reply Read(uint32_t fid, uint64_t offset, uint32_t count) {
    P9CmdDescHolder r(TREAD, kTag);
    r->body.tread.fid = fid;
    r->body.tread.offset = offset;
    r->body.tread.count = count;
    return Call(r.get());
  }
  Reply Write(uint32_t fid, uint64_t offset, const std::string& data) {
    P9CmdDescHolder r(TWRITE, kTag);
    r->body.twrite.fid = fid;
    r->body.twrite.offset = offset;
    r->body.twrite.count = static_cast<uint32_t>(data.size());
    // The request points into the caller's string instead of holding a copy, so the string has to
    // outlive Call. The reference parameter ensures that even for a temporary such as "XY".
    r->body.twrite.data = reinterpret_cast<const uint8_t*>(data.data());
    return Call(r.get());
  }
  // TREADX or TWRITEX over the given page numbers.
  Reply ZeroCopy(uint8_t type, uint32_t fid, uint64_t off, uint32_t size, uint32_t start,
                 const std::vector<uint64_t>& pages) {
    P9CmdDescHolder r(type, kTag);
    // The TREADX body is filled for TWRITEX as well, so this helper depends on the two requests
    // having the same layout.
    P9CmdTReadX& x = *r->body.treadx;
    x.fid = fid;
    x.off = off;
    x.size = size;
    x.start = start;
    x.npages = static_cast<uint32_t>(pages.size());
    for (size_t i = 0; i < pages.size(); i++) {
      // These are page numbers, not byte addresses: 7 stands for the guest memory that starts at 7
      // * P9_PAGE_SIZE. Their order is the order in which the data runs through the pages.
      x.pages[i] = pages[i];
    }
    return Call(r.get());
  }
};

TEST_F(P9IOTest, ReadsAreBoundedAndCutToTheReplyFrame) {
  // The file is longer than a 65536-byte frame, so a full read from offset 0 is cut by the frame
  // and not by the end of the file.
  const std::string bytes = Pattern(70000, 1);
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "big", bytes);
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  const uint64_t link = MakeSymlink(KOLM_ROOT_OBJ_ID, "l", "big");
  AddFid(1, file);
  AddFid(2, dir);
  AddFid(3, link);
  struct Case {
    const char* name;
    uint32_t fid;
    uint64_t offset;
    uint32_t count;
    uint32_t wantErrno;
    std::string want;
  } cases[] = {
      // RREAD's count and data fill the 65536-byte frame: 65536 - 7 - 4.
      {"a whole message's worth reads short", 1, 0, 65536, 0, bytes.substr(0, 65525)},
      {"more than a message", 1, 0, 65537, EINVAL, ""},
      {"the end of the file", 1, 69950, 100, 0, bytes.substr(69950)},
      {"past the end", 1, 80000, 100, 0, ""},
      {"a directory", 2, 0, 100, EINVAL, ""},
      {"a symbolic link", 3, 0, 100, EINVAL, ""},
      {"an unknown fid", 9, 0, 100, EBADF, ""},
  };
  // The request's count is limited to 65536 and the reply is cut separately, so 65536 succeeds
  // with fewer bytes while 65537 is refused. At offset 69950 only 50 of the 100 bytes exist and
  // are returned; at 80000 the read succeeds with a count of 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Read(c.fid, c.offset, c.count);
    if (c.wantErrno != 0) {
      EXPECT_EQ(r.ecode(), c.wantErrno);
      continue;
    }
    // This has to be fatal, since the lines below read the RREAD member of the reply body, which
    // means nothing for another reply type.
    ASSERT_EQ(r.type(), RREAD) << r.ecode();
    EXPECT_EQ(Val(r.d()->body.rread.count), c.want.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of up to 65525 bytes.
    EXPECT_TRUE(r.data() == c.want);
  }
}

TEST_F(P9IOTest, TheFidsPropertiesChooseWhatAReadReturns) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f", "file bytes");
  KOLMSnapDiffCtx ctx;
  ctx.snapId1 = 3;
  ctx.snapId2 = 5;
  ctx.startObjid = 0x1234;
  ctx.hash = 0xabcdef;
  const std::string handle = ctx.ToString(vol_);
  // The table's offsets 80 and 91 are chosen against this length, one before the handle's end and
  // one past it, so a change of the length has to be followed there.
  ASSERT_EQ(handle.size(), KOLMSnapDiffCtx::kHandleLength);
  std::string globalId(70, '\0');
  uint64_t n = 0;
  // The expected text is read directly from the volume handle, so the case checks that the
  // protocol path returns the same 70 bytes.
  ASSERT_EQ(Fiber([&] { return h_.XattrGlobalId(file, 0, 70, globalId.data(), &n); }), TSK_OK);
  ASSERT_EQ(n, 70u);
  KOLMGlobalId diffId;
  diffId.volumeId = vol_;
  // Both snapshot ids share one field, the first in the upper 32 bits and the second in the lower:
  // 3 and 5 give 0x300000005. The synthetic bit in the object id keeps this id apart from that of
  // the real object 0x1234.
  diffId.snapId = (uint64_t{3} << 32) | 5;
  diffId.objId = 0x1234 | KOLM_SYNTHETIC_OBJ_BIT;

  struct Case {
    const char* name;
    uint8_t flags;
    uint64_t offset;
    uint32_t count;
    uint32_t wantErrno;
    std::string want;
  } cases[] = {
      {"the file's data", 0, 5, 100, 0, "bytes"},
      {"the global id", KOLMFidProp::kGlobalId, 0, 100, 0, globalId},
      {"a difference pseudo-file's own global id",
       KOLMFidProp::kGlobalId | P9_FID_PROP_SNAPDIFF_CTX, 0, 100, 0, diffId.ToString()},
      {"the handle's last bytes", KOLMFidProp::kSnapDiffHandle, 80, 100, 0, handle.substr(80)},
      {"past the handle", KOLMFidProp::kSnapDiffHandle, 91, 100, EINVAL, ""},
      {"a difference read too small", P9_FID_PROP_SNAPDIFF_CTX, 0, 511,
       static_cast<uint32_t>(KOLMWrapStatus(TSK_BUFFER_TOO_SMALL)), ""},
      // Snapshots 3 and 5 do not exist: a listing read fails as the
      // differ's session does; a read elsewhere is the end of the listing.
      {"a difference listing", P9_FID_PROP_SNAPDIFF_CTX, 0, 512, ENOENT, ""},
      {"a difference stream", KOLMFidProp::kSnapDiffData, 0, 4096, ENOENT, ""},
      {"past a listing's start", P9_FID_PROP_SNAPDIFF_CTX, 100, 512, 0, ""},
  };
  uint32_t fid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMFidProp prop;
    prop.flags = c.flags;
    prop.ctx = ctx;
    // The cases use the same live file and the same context, so the flags alone select the source
    // of the bytes. Properties are given when a fid is added, hence a new fid per case, counting
    // up from 10.
    AddFid(fid, file, 0, prop);
    // The capture is opened before the read, so that a line logged by the read falls into it.
    LogCapture log;
    Reply r = Read(fid++, c.offset, c.count);
    if (c.wantErrno != 0) {
      EXPECT_EQ(r.ecode(), c.wantErrno);
    } else {
      ASSERT_EQ(r.type(), RREAD) << r.ecode();
      EXPECT_EQ(r.data(), c.want);
    }
    // A count of 511 picks out the one case that is a byte short of the required 512. The listing
    // case with exactly 512 passes the size check and fails later, with ENOENT.
    if (c.count == 511) {
      EXPECT_TRUE(LogCapture::Contains(std::string("9PCONN: ") + server()->GetName() +
                                       ": 512 bytes required for snapshot diff vs size 511\n"));
    }
  }
}

TEST_F(P9IOTest, WritesAreRefusedWhereTheyCannotGo) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f", "0123456789");
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  const uint64_t link = MakeSymlink(KOLM_ROOT_OBJ_ID, "l", "f");
  // The snapshot is taken after the file is made, so the file exists in it and fid 4 names a real
  // object. Its refusal then comes from the snapshot and not from a missing file.
  const uint64_t snap = Snapshot("s1");
  KOLMFidProp diff;
  diff.flags = P9_FID_PROP_SNAPDIFF_CTX;
  AddFid(1, file);
  AddFid(2, dir);
  AddFid(3, link);
  AddFid(4, file, snap);
  AddFid(5, KOLM_NEXT_SNAP_ID_OBJ_ID);
  AddFid(6, file, 0, diff);
  struct Case {
    const char* name;
    uint32_t fid;
    uint32_t wantErrno;
  } cases[] = {
      {"a directory", 2, EINVAL},       {"a symbolic link", 3, EINVAL},
      {"a snapshot", 4, EACCES},        {"the next-snapshot-id file", 5, EACCES},
      {"a difference file", 6, EACCES}, {"an unknown fid", 9, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(c.fid, 0, "XY").ecode(), c.wantErrno);
  }
  // Fids 4 and 6 name the same object as fid 1, so a refused write that still reached the data
  // would show here as "XY23456789".
  EXPECT_EQ(FileBytes(file, 100), "0123456789");
  // A write past the end answers the request's count.
  Reply r = Write(1, 1 << 20, "tail");
  ASSERT_EQ(r.type(), RWRITE) << r.ecode();
  EXPECT_EQ(Val(r.d()->body.rcount.count), 4u);
  // The read asks for 100 bytes past the write's offset, so a file longer than 1048576 + 4 bytes
  // would be noticed too.
  EXPECT_EQ(FileBytes(file, (1 << 20) + 100).size(), (1u << 20) + 4);
}

TEST_F(P9IOTest, AMebibyteWrittenReadsBackIdenticalAndIsCounted) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "mib");
  AddFid(1, file);
  const std::string bytes = Pattern(1 << 20, 7);
  // The counters are sampled after the setup, and the checks below use differences, so earlier
  // requests on the server do not matter.
  const std::vector<uint64_t> before = Counters();
  constexpr size_t kPiece = 60000;  // fits a 65536-byte TWRITE frame
  uint64_t writes = 0;
  // 1048576 bytes in pieces of 60000 make 17 full writes and a last one of 28576 bytes, which
  // substr cuts to size.
  for (size_t off = 0; off < bytes.size(); off += kPiece) {
    const std::string piece = bytes.substr(off, kPiece);
    Reply r = Write(1, off, piece);
    ASSERT_EQ(r.type(), RWRITE) << r.ecode();
    ASSERT_EQ(Val(r.d()->body.rcount.count), piece.size());
    writes++;
  }
  std::string back;
  uint64_t reads = 0;
  for (;;) {
    // The next offset is the number of bytes received so far, because a reply may hold less than
    // the 65536 asked for. At 65525 bytes a reply, 16 reads return 1048400 bytes and a seventeenth
    // the remaining 176.
    Reply r = Read(1, back.size(), 65536);
    ASSERT_EQ(r.type(), RREAD) << r.ecode();
    // Counted before the end is tested, since the final empty read is a request the server counts
    // as well. It adds nothing to the byte count.
    reads++;
    if (r.d()->body.rread.count == 0) {
      break;
    }
    back += r.data();
  }
  EXPECT_EQ(back.size(), bytes.size());
  EXPECT_TRUE(back == bytes);
  const std::vector<uint64_t> after = Counters();
  EXPECT_EQ(after[KOLMStat_WriteCount] - before[KOLMStat_WriteCount], writes);
  EXPECT_EQ(after[KOLMStat_WriteByteCount] - before[KOLMStat_WriteByteCount], bytes.size());
  EXPECT_GT(after[KOLMStat_WriteTimeNSec], before[KOLMStat_WriteTimeNSec]);
  EXPECT_EQ(after[KOLMStat_ReadCount] - before[KOLMStat_ReadCount], reads);
  EXPECT_EQ(after[KOLMStat_ReadByteCount] - before[KOLMStat_ReadByteCount], bytes.size());
  EXPECT_GT(after[KOLMStat_ReadTimeNSec], before[KOLMStat_ReadTimeNSec]);
}

// A memfd plays the guest memory. The tests reach it with pread and pwrite, the server through the
// context's duplicate descriptor, and both see the same pages.
class P9ZeroCopyTest : public P9IOTest {
 protected:
  static constexpr uint32_t kContextId = 4601;
  static constexpr uint64_t kGuestPages = 16;

  void SetUp() override {
    P9IOTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check is what
    // stops the setup from going on without a server.
    if (HasFatalFailure()) {
      return;
    }
    memfd_ = memfd_create("guest-memory", 0);
    ASSERT_GE(memfd_, 0);
    // Extending the memfd fills it with zeros, which the check for untouched bytes in page 5
    // relies on.
    ASSERT_EQ(ftruncate(memfd_, kGuestPages * P9_PAGE_SIZE), 0);
    // The test's own table of one context, which owns a duplicate of the memory.
    context_ = std::make_unique<KOLMGuxContext>();
    context_->SetCrossFd(dup(memfd_), kContextId);
    KOLMGuxContext* context = context_.get();
    // The lookup holds a raw pointer, so it must be removed before context_ is destroyed. It is
    // installed before the bind request, which names the context by its id.
    KOLMSetGuxContextLookup(
        [context](uint32_t id) { return id == kContextId ? context : nullptr; });
    P9CmdDescHolder bind(TSETVMCONTEXTID, kTag);
    bind->body.tsetvmcontextid.wexad = kContextId;
    Reply r = Call(bind.get());
    ASSERT_EQ(r.type(), RSETVMCONTEXTID);
    ASSERT_NE(Val(r.d()->body.rsetvmcontextid.handle), 0u);
  }
  void TearDown() override {
    // The base is torn down while the lookup and the context still exist. The lookup is then
    // cleared before the context it points to is freed.
    P9IOTest::TearDown();
    KOLMSetGuxContextLookup(nullptr);
    context_.reset();
    if (memfd_ >= 0) {
      close(memfd_);
    }
  }

  void PutGuest(uint64_t at, const std::string& bytes) {
    ASSERT_EQ(pwrite(memfd_, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string GetGuest(uint64_t at, size_t n) {
    std::string out(n, '\0');
    // EXPECT is needed here because the fatal ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(pread(memfd_, out.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    return out;
  }

  int memfd_ = -1;
  std::unique_ptr<KOLMGuxContext> context_;
};

TEST_F(P9ZeroCopyTest, PagesAreWrittenAndReadInTheRequestsOrder) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "zc");
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  AddFid(1, file);
  AddFid(2, dir);
  const std::string data = Pattern(8092, 3);
  // Pages 7 then 3: the data starts 100 bytes into page 7.
  PutGuest(7 * P9_PAGE_SIZE + 100, data.substr(0, 3996));
  // Page 7 holds 4096 - 100 = 3996 bytes and page 3 the other 4096, together 8092. The page
  // numbers descend, so handling them in sorted order would swap the halves.
  PutGuest(3 * P9_PAGE_SIZE, data.substr(3996));
  const std::vector<uint64_t> before = Counters();

  struct Case {
    const char* name;
    uint8_t type;
    uint32_t fid;
    uint32_t size;
    uint32_t start;
    std::vector<uint64_t> pages;
    uint32_t wantErrno;
  } cases[] = {
      {"two pages from 100 hold 8092 bytes", TWRITEX, 1, 8092, 100, {7, 3}, 0},
      {"but not 8093", TWRITEX, 1, 8093, 100, {7, 3}, EINVAL},
      {"a start past the first page", TWRITEX, 1, 10, 4096, {7, 3}, EINVAL},
      {"a directory", TWRITEX, 2, 10, 0, {7}, EINVAL},
      {"a read that does not fit either", TREADX, 1, 8093, 100, {7, 3}, EINVAL},
      {"a directory read", TREADX, 2, 10, 0, {7}, EINVAL},
  };
  uint64_t writes = 0;
  uint64_t reads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = ZeroCopy(c.type, c.fid, 1000, c.size, c.start, c.pages);
    (c.type == TWRITEX ? writes : reads)++;
    if (c.wantErrno != 0) {
      EXPECT_EQ(r.ecode(), c.wantErrno);
      continue;
    }
    ASSERT_EQ(r.type(), c.type + 1) << r.ecode();
    EXPECT_EQ(Val(r.d()->body.rcount.count), c.size);
  }
  // The write went to offset 1000 of an empty file, so the bytes before it read as zeros.
  EXPECT_TRUE(FileBytes(file, 20000) == std::string(1000, '\0') + data);

  // Back into pages 9 and 5, 50 bytes into page 9.
  Reply r = ZeroCopy(TREADX, 1, 1000, 8092, 50, {9, 5});
  reads++;
  ASSERT_EQ(r.type(), RREADX) << r.ecode();
  EXPECT_EQ(Val(r.d()->body.rcount.count), 8092u);
  EXPECT_TRUE(GetGuest(9 * P9_PAGE_SIZE + 50, 4046) == data.substr(0, 4046));
  EXPECT_TRUE(GetGuest(5 * P9_PAGE_SIZE, 4046) == data.substr(4046));
  // From byte 50, page 9 takes 4046 bytes and page 5 the remaining 4046, which leaves the last 50
  // bytes of page 5 as they were.
  EXPECT_EQ(GetGuest(5 * P9_PAGE_SIZE + 4046, 50), std::string(50, '\0'));

  const std::vector<uint64_t> after = Counters();
  EXPECT_EQ(after[KOLMStat_WriteXCount] - before[KOLMStat_WriteXCount], writes);
  EXPECT_EQ(after[KOLMStat_WriteXByteCount] - before[KOLMStat_WriteXByteCount], 8092u);
  EXPECT_EQ(after[KOLMStat_ReadXCount] - before[KOLMStat_ReadXCount], reads);
  EXPECT_EQ(after[KOLMStat_ReadXByteCount] - before[KOLMStat_ReadXByteCount], 8092u);
  EXPECT_GT(after[KOLMStat_ReadXTimeNSec], before[KOLMStat_ReadXTimeNSec]);
  EXPECT_GT(after[KOLMStat_WriteXTimeNSec], before[KOLMStat_WriteXTimeNSec]);
}

TEST_F(P9ZeroCopyTest, ADifferenceReadFillsTheWholeRequestAndTheHandleHasNoZeroCopyForm) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f", "abc");
  Snapshot("s1");
  // The files are made between the two snapshots, so they are what the difference from snapshot 1
  // to 2 reports.
  for (int i = 0; i < 5; i++) {
    MakeFile(KOLM_ROOT_OBJ_ID, ("new-file-" + std::to_string(i) + std::string(24, 'n')).c_str());
  }
  Snapshot("s2");
  KOLMFidProp diff;
  diff.flags = P9_FID_PROP_SNAPDIFF_CTX;
  diff.ctx.snapId1 = 1;
  diff.ctx.snapId2 = 2;
  KOLMFidProp handle;
  handle.flags = KOLMFidProp::kSnapDiffHandle;
  AddFid(1, file, 0, diff);
  AddFid(2, file, 0, handle);
  std::string page;
  ASSERT_EQ(Fiber([&] {
              // The expected page comes from running the differ directly with the same size as the
              // request below, 8192, as a different size could give a different page.
              KOLMSnapshotDiffer differ(server(), h_, 8192);
              const TSK_ReturnStatus status = differ.ReadSnapDiff(diff.ctx);
              page = differ.page();
              return status;
            }),
            TSK_OK);
  ASSERT_GT(page.size(), 200u);
  ASSERT_LT(page.size(), 4096u);
  ASSERT_EQ(page.substr(page.size() - 10), "513\t0\tEOF\n");

  // 8192 bytes into pages 3, 6 and 4, 100 bytes into page 3: the page,
  // then zeros to the end of the request, which is reported whole; nothing
  // around it is touched.
  for (uint64_t guestPage : {3, 4, 6}) {
    // The fill differs from zero, so bytes the server cleared can be told from bytes it never
    // touched.
    PutGuest(guestPage * P9_PAGE_SIZE, std::string(P9_PAGE_SIZE, '\xee'));
  }
  Reply r = ZeroCopy(TREADX, 1, 0, 8192, 100, {3, 6, 4});
  ASSERT_EQ(r.type(), RREADX) << r.ecode();
  EXPECT_EQ(Val(r.d()->body.rcount.count), 8192u);
  const std::string got = GetGuest(3 * P9_PAGE_SIZE + 100, P9_PAGE_SIZE - 100) +
                          GetGuest(6 * P9_PAGE_SIZE, P9_PAGE_SIZE) +
                          GetGuest(4 * P9_PAGE_SIZE, P9_PAGE_SIZE);
  EXPECT_TRUE(got.substr(0, page.size()) == page);
  EXPECT_EQ(got.substr(page.size(), 8192 - page.size()), std::string(8192 - page.size(), '\0'));
  // The three pieces hold 3996 + 4096 + 4096 = 12188 bytes. The request covers 8192 of them,
  // ending 100 bytes into page 4, so the last 3996 must still have the fill.
  EXPECT_EQ(got.substr(8192), std::string(3 * P9_PAGE_SIZE - 100 - 8192, '\xee'));
  EXPECT_EQ(GetGuest(3 * P9_PAGE_SIZE, 100), std::string(100, '\xee'));

  // Too short a read, a read past offset 0, the handle and a write.
  EXPECT_EQ(ZeroCopy(TREADX, 1, 0, 511, 0, {1}).ecode(),
            static_cast<uint32_t>(KOLMWrapStatus(TSK_BUFFER_TOO_SMALL)));
  // As with TREAD, a listing read at a non-zero offset succeeds with a count of 0, which tells the
  // reader that the listing has ended.
  Reply past = ZeroCopy(TREADX, 1, 100, 8192, 0, {1, 2});
  ASSERT_EQ(past.type(), RREADX) << past.ecode();
  EXPECT_EQ(Val(past.d()->body.rcount.count), 0u);
  EXPECT_EQ(ZeroCopy(TREADX, 2, 0, 90, 0, {1}).ecode(), static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(ZeroCopy(TWRITEX, 1, 0, 10, 0, {1}).ecode(), static_cast<uint32_t>(EACCES));
}

}  // namespace
}  // namespace p9filetest
