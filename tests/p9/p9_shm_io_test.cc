// The shared-memory operations that move data through the client's pages:
// TREADX, TWRITEX, TSYMLINKX, TXATTRSETX, TXATTRGETX, TREADDIRX and
// TREADLINKX, called directly on a command filled as a slot carries it, and
// a few through HandleShmCmd. Guest memory is a sealed memfd (it cannot
// grow), so a transfer past its end fails instead of extending it.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_shm_cmd.h"
#include "kolm/runtime/memory.h"
#include "tests/p9/p9_shm_fixture.h"

namespace p9shmtest {
namespace {

// Drives the shared-memory data commands with hand-laid command bytes and checks both the reply
// fields and each guest byte around the transfer. A builder lays out a command at fixed offsets,
// Serve runs the chosen handler on c1_'s fiber, and the test then reads the errno and reply from
// the command and the data from a GuestMemory. Reply fields and guest pages are filled with marker
// values first, so a refused command can be shown to have written nothing. The guest memory here
// replaces the base fixture's memfd as the context's cross descriptor; the last test puts the
// memfd back to go through real slots.
constexpr uint8_t kUntouched = 0xEE;
// Preset in the 32-bit reply fields, so that a field the handler left alone differs from a reply
// of 0.
constexpr uint32_t kCountSentinel = 0xDEADBEEF;
constexpr uint64_t kSizeSentinel = 0x5A5A5A5A5A5A5A5Aull;

// Bytes that differ at every position.
std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // The low byte of this generator repeats every 256 steps, which would make all pages alike.
    // Bits 16 to 23 repeat only after 2^24 steps, more than the mebibyte used here, so data that
    // lands on the wrong page is noticed.
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

// A guest memory of `pages` pages that cannot grow or shrink, filled with
// kUntouched, and the test's own mapping of it.
class GuestMemory {
 public:
  explicit GuestMemory(uint64_t pages) : pages_(pages) {
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
    fd_ = memfd_create("p9-shm-io-guest", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(pages * 4096)), 0);
    // The seals come after ftruncate, since they also forbid this code to resize the file. Writes
    // inside the size stay allowed, which the shared mapping and the handlers need.
    EXPECT_EQ(fcntl(fd_, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK), 0);
    void* m = mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(m, MAP_FAILED);
    map_ = static_cast<uint8_t*>(m);
    std::memset(map_, kUntouched, pages * 4096);
  }
  ~GuestMemory() {
    munmap(map_, pages_ * 4096);
    // Closes only this object's descriptor; one made by Dup stays open for its owner and keeps the
    // memory alive.
    close(fd_);
  }
  // A copy would unmap and close the same mapping and descriptor a second time.
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // A descriptor of its own for the context, which closes it.
  int Dup() const { return fcntl(fd_, F_DUPFD_CLOEXEC, 0); }
  // No range check. The mapping is linear, so a copy started near a page's end runs on into the
  // next page: At(30, 4080) is byte 126960, and 16 bytes later page 31 begins.
  uint8_t* At(uint64_t page, uint32_t start = 0) { return map_ + page * 4096 + start; }
  std::string Bytes(uint64_t page, uint32_t start, size_t n) {
    return std::string(reinterpret_cast<const char*>(At(page, start)), n);
  }
  // Bytes of the whole memory other than kUntouched, outside [from, to).
  size_t TouchedOutside(uint64_t from, uint64_t to) const {
    size_t n = 0;
    for (uint64_t i = 0; i < pages_ * 4096; i++) {
      // With from equal to to, the excluded range is empty and the whole memory is checked, as in
      // TouchedOutside(0, 0). A byte overwritten with kUntouched itself is not counted.
      if ((i < from || i >= to) && map_[i] != kUntouched) {
        n++;
      }
    }
    return n;
  }
  uint64_t Size() const {
    // Asks the file rather than pages_, so a transfer that extended the memory would show.
    struct stat st {};
    fstat(fd_, &st);
    return static_cast<uint64_t>(st.st_size);
  }
  uint64_t pages() const { return pages_; }

 private:
  uint64_t pages_;
  int fd_ = -1;
  uint8_t* map_ = nullptr;
};

// Consecutive guest pages from `first`.
std::vector<uint64_t> Pages(uint64_t first, uint32_t n) {
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < n; i++) {
    out.push_back(first + i);
  }
  return out;
}

using ShmHandler = void (P9Conn::*)(P9ShmCmd*);

// A command as its slot carries it: the server's copy of it.
class Cmd {
 public:
  Cmd(uint8_t op, uint32_t extent, uint16_t tag = 0x41) : cmd_(std::make_unique<P9ShmCmd>()) {
    cmd_->op = op;
    cmd_->tag = tag;
    cmd_->extent = extent;
    // Op and tag are stored twice, in the decoded fields and in the raw bytes, so the two views of
    // the command agree.
    cmd_->bytes[P9_SHM_OP_AT] = op;
    std::memcpy(cmd_->bytes + P9_SHM_TAG_AT, &tag, 2);
  }
  // Copied with memcpy because the packed layout leaves fields unaligned: a 64-bit value sits at
  // offset 23, for example.
  void Put32(uint32_t at, uint32_t v) { std::memcpy(cmd_->bytes + at, &v, 4); }
  void Put64(uint32_t at, uint64_t v) { std::memcpy(cmd_->bytes + at, &v, 8); }
  void PutName(uint32_t at, const std::string& s) {
    std::memset(cmd_->bytes + at, 0, P9_NAME_SIZE);
    // Up to the full P9_NAME_SIZE is copied, without room kept for a NUL, unlike the fixture's
    // PutName. A name of exactly that size thus gives a field with no terminator, which the tests
    // below rely on.
    std::memcpy(cmd_->bytes + at, s.data(), std::min(s.size(), P9_NAME_SIZE));
  }
  void PutPages(uint32_t at, const std::vector<uint64_t>& pages) {
    for (size_t i = 0; i < pages.size(); i++) {
      Put64(static_cast<uint32_t>(at + 8 * i), pages[i]);
    }
  }
  uint32_t Get32(uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, cmd_->bytes + at, 4);
    return v;
  }
  uint64_t Get64(uint32_t at) const {
    uint64_t v;
    std::memcpy(&v, cmd_->bytes + at, 8);
    return v;
  }
  P9ShmCmd* get() { return cmd_.get(); }
  P9ShmCmd* operator->() { return cmd_.get(); }

 private:
  // Held by pointer so that a Cmd can be returned and moved into a vector while the command itself
  // keeps its address.
  std::unique_ptr<P9ShmCmd> cmd_;
};

// Command builders, by the slot layout.
Cmd ReadWrite(uint8_t op, uint32_t fid, uint64_t off, uint32_t size, uint32_t start,
              const std::vector<uint64_t>& pages, uint32_t npages = UINT32_MAX) {
  // The page list starts at 43 and has room for 1024 entries of 8 bytes, so it ends at 43 + 8192 =
  // 8235. The 32-bit reply count follows there, which gives the extent of 8239.
  Cmd c(op, 8239);
  c.Put32(19, fid);
  c.Put64(23, off);
  c.Put32(31, size);
  c.Put32(35, start);
  // An explicit npages goes into the field as it is, even when it disagrees with the list;
  // UINT32_MAX stands for the list's own length.
  c.Put32(39, npages != UINT32_MAX ? npages : static_cast<uint32_t>(pages.size()));
  // Cut to the 1024 entries that fit, or a longer list would run over the reply count at 8235.
  c.PutPages(43, std::vector<uint64_t>(pages.begin(),
                                       pages.begin() + std::min<size_t>(pages.size(), 1024)));
  c.Put32(8235, kCountSentinel);
  return c;
}

Cmd Symlink(uint32_t dirFid, const std::string& name, uint32_t length, uint32_t start,
            const std::vector<uint64_t>& pages) {
  // The list's room ends at 295 + 1024 * 8 = 8487, where the 13-byte qid of the reply goes, up to
  // 8500. The list is not cut here, so callers must keep it within 1024 pages.
  Cmd c(TSYMLINKX, 8500);
  c.Put32(19, dirFid);
  c.PutName(23, name);
  c.Put32(279, 0);
  c.Put32(283, length);
  c.Put32(287, start);
  c.Put32(291, static_cast<uint32_t>(pages.size()));
  c.PutPages(295, pages);
  return c;
}

Cmd XattrSet(uint32_t fid, const std::string& name, uint64_t length, uint32_t start,
             const std::vector<uint64_t>& pages) {
  // The length takes 8 bytes here, not 4 as for the symlink, so the list starts at 299. It ends at
  // 299 + 8192 = 8491, the extent, with no reply field behind it.
  Cmd c(TXATTRSETX, 8491);
  c.Put32(19, fid);
  c.PutName(23, name);
  c.Put32(279, 0);
  c.Put64(283, length);
  c.Put32(291, start);
  c.Put32(295, static_cast<uint32_t>(pages.size()));
  c.PutPages(299, pages);
  return c;
}

Cmd XattrGet(uint32_t fid, const std::string& name, uint64_t length, uint32_t start,
             const std::vector<uint64_t>& pages) {
  // No 32-bit field lies between name and length here, so the list starts at 295, four bytes
  // earlier than in XattrSet. Its room ends at 8487, where the 64-bit reply size goes.
  Cmd c(TXATTRGETX, 8495);
  c.Put32(19, fid);
  c.PutName(23, name);
  c.Put64(279, length);
  c.Put32(287, start);
  c.Put32(291, static_cast<uint32_t>(pages.size()));
  c.PutPages(295, pages);
  c.Put64(8487, kSizeSentinel);
  return c;
}

Cmd Readdir(uint32_t fid, uint64_t offset, uint32_t count, uint32_t start,
            const std::vector<uint64_t>& pages, uint32_t npages = UINT32_MAX) {
  // The list has room for 256 pages only: 43 + 256 * 8 = 2091. Two 32-bit reply fields follow, the
  // bytes copied at 2091 and the number of records at 2095.
  Cmd c(TREADDIRX, 2099);
  c.Put32(19, fid);
  c.Put64(23, offset);
  c.Put32(31, count);
  c.Put32(35, start);
  c.Put32(39, npages != UINT32_MAX ? npages : static_cast<uint32_t>(pages.size()));
  c.PutPages(43, std::vector<uint64_t>(pages.begin(),
                                       pages.begin() + std::min<size_t>(pages.size(), 256)));
  c.Put32(2091, kCountSentinel);
  c.Put32(2095, kCountSentinel);
  return c;
}

Cmd Readlink(uint32_t fid, uint32_t length, uint32_t start, const std::vector<uint64_t>& pages) {
  // The extent follows the list, as nothing comes after it: 43 bytes for one page, 51 for two.
  Cmd c(TREADLINKX, static_cast<uint32_t>(35 + 8 * pages.size()));
  c.Put32(19, fid);
  c.Put32(23, length);
  c.Put32(27, start);
  c.Put32(31, static_cast<uint32_t>(pages.size()));
  c.PutPages(35, pages);
  return c;
}

// Adds a sealed guest memory of its own to the slot fixture, and the helpers that prepare files,
// fids and attributes on c1_ for the handlers under test.
class P9ShmIOTest : public P9ShmTest {
 protected:
  // Room for the largest read below, which fills 256 pages from page 10, with pages on both sides
  // left to catch stray writes.
  static constexpr uint64_t kGuestMemPages = 320;

  void SetUp() override {
    P9ShmTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be checked
    // for here.
    if (HasFatalFailure()) {
      return;
    }
    mem_ = std::make_unique<GuestMemory>(kGuestMemPages);
    // Done after the base SetUp, which maps the ring and common regions through its own memfd.
    // Those mappings stay valid when the descriptor is replaced, so slots still work.
    context_.SetCrossFd(mem_->Dup(), kWexad);
  }
  void TearDown() override {
    P9ShmTest::TearDown();
    // Does nothing when SetUp stopped before making the memory.
    mem_.reset();
  }

  // Runs a handler on the connection's manager, with the cross descriptor
  // held as the dispatcher holds it; the command's errno.
  int Serve(Cmd& cmd, ShmHandler handler) {
    P9Conn* conn = c1_;
    P9ShmCmd* raw = cmd.get();
    KOLMGuxContext* context = &context_;
    OnConnFiber(conn, [conn, raw, context, handler] {
      raw->crossFd = context->HoldCrossFd();
      (conn->*handler)(raw);
      // Ends the hold with the call, so a finished command does not keep a descriptor that the
      // context has since replaced.
      raw->crossFd = KOLMCrossFdHold();
    });
    return raw->err;
  }

  // A new file `name` below the root as fid `fid`, holding `data`.
  void MakeFile(uint32_t fid, const std::string& name, const std::string& data) {
    // Walking no names clones the root fid. Create then turns the clone into the new file's fid,
    // while kRootFid stays on the root.
    ASSERT_EQ(Walk(c1_, kRootFid, fid, {}).err, 0u);
    ASSERT_EQ(Create(c1_, fid, name), 0u);
    for (size_t at = 0; at < data.size(); at += 65536) {
      // The command only points at these bytes, so part has to live until Run returns.
      const std::string part = data.substr(at, 65536);
      P9CmdDescHolder w(TWRITE, 11);
      w->body.twrite.fid = fid;
      w->body.twrite.offset = at;
      w->body.twrite.count = static_cast<uint32_t>(part.size());
      w->body.twrite.data = reinterpret_cast<const uint8_t*>(part.data());
      ASSERT_EQ(Run(c1_, w).err, 0u);
    }
  }

  // The file's bytes over frame TREADs.
  std::string FrameRead(uint32_t fid, uint64_t size) {
    std::string out;
    // Stops at the end of the file too, so the result can be shorter than size. It can also be
    // longer, since each read asks for 32768 bytes; a result of the exact size therefore shows
    // that the file ends there.
    while (out.size() < size) {
      P9CmdDescHolder r(TREAD, 12);
      r->body.tread.fid = fid;
      r->body.tread.offset = out.size();
      r->body.tread.count = 32768;
      uint32_t err = 0;
      std::string part;
      OnConnFiber(c1_, [&] {
        P9CmdDesc reply;
        c1_->ProcessCmd(r.get(), p9handlertest::kMaxReplyBody, &reply);
        if (reply.type == RLERROR) {
          err = reply.body.rlerror.ecode;
        } else {
          // The read's bytes come in a buffer that is released by hand on the next line, so they
          // are copied out first.
          part.assign(reinterpret_cast<const char*>(reply.body.rread.data), reply.body.rread.count);
          KOLMFree(const_cast<uint8_t*>(reply.body.rread.data));
        }
        P9Cmd_FreeBody(&reply);
      });
      EXPECT_EQ(err, 0u);
      if (err != 0 || part.empty()) {
        break;
      }
      out += part;
    }
    return out;
  }

  // A fid of the same object as `from`, with the given property flags.
  void AddPropFid(uint32_t from, uint32_t fid, uint8_t flags) {
    P9FidDesc d;
    ASSERT_TRUE(Desc(c1_, from, &d));
    KOLMFidProp prop;
    prop.flags = flags;
    // Kept outside the lambda because an ASSERT inside it would leave only the lambda, not this
    // function.
    TSK_ReturnStatus st = TSK_OK;
    OnConnFiber(c1_, [&] {
      // The new fid needs a volume reference of its own. It is taken before AddFid and given back
      // only if AddFid fails; on success it stays with the fid.
      c1_->RefVolume(d.volHandle);
      st = c1_->AddFid(fid, d.objId, d.qid, d.uid, d.volHandle, prop, nullptr, 0);
      if (st != TSK_OK) {
        c1_->UnrefVolume(d.volHandle);
      }
    });
    ASSERT_EQ(st, TSK_OK);
  }

  // TXATTRWALK of `name` from fid to newfid: an attribute fid.
  uint32_t XattrWalk(uint32_t fid, uint32_t newfid, const std::string& name) {
    P9CmdDescHolder w(TXATTRWALK, 13);
    w->body.txattrwalk.fid = fid;
    w->body.txattrwalk.newfid = newfid;
    std::strncpy(w->body.txattrwalk.name, name.c_str(), P9_NAME_SIZE - 1);
    return Run(c1_, w).err;
  }

  // Sets `value` as attribute `name` of fid through the data pages from 0.
  int SetXattr(uint32_t fid, const std::string& name, const std::string& value) {
    // Rounded up to whole pages: 10 bytes take one page, 5000 take two, and an empty value lists
    // none.
    const uint32_t pages = static_cast<uint32_t>((value.size() + 4095) / 4096);
    std::memcpy(mem_->At(0), value.data(), value.size());
    Cmd set = XattrSet(fid, name, value.size(), 0, Pages(0, pages));
    const int err = Serve(set, &P9Conn::HandleShmXattrSetX);
    // Restores the marker bytes, so later checks of the whole memory do not count the value.
    std::memset(mem_->At(0), kUntouched, pages * 4096);
    return err;
  }

  std::unique_ptr<GuestMemory> mem_;
};

TEST_F(P9ShmIOTest, ReadXFillsTheGuestPagesWithTheFilesBytes) {
  const std::string bytes = Pattern(1 << 20, 1);
  MakeFile(2, "f", bytes);
  // The third case fills its buffer exactly: start 100 plus 8092 bytes is 8192, so the first page
  // takes 3996 bytes and the second 4096. The fourth begins 300 bytes before the file's end and
  // asks for 4096, so only 300 arrive.
  struct Case {
    const char* name;
    uint64_t off;
    uint32_t size;
    uint32_t start;
    uint32_t npages;
    uint32_t want;
  } cases[] = {
      {"one page", 0, 4096, 0, 1, 4096},
      {"a mebibyte over 256 pages", 0, 1 << 20, 0, 256, 1 << 20},
      {"from inside the first page, to the last byte", 5000, 8092, 100, 2, 8092},
      {"the end of the file reads short", (1 << 20) - 300, 4096, 0, 1, 300},
      {"past the end", 2 << 20, 4096, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(mem_->At(0), kUntouched, kGuestMemPages * 4096);
    Cmd cmd = ReadWrite(TREADX, 2, c.off, c.size, c.start, Pages(10, c.npages));
    ASSERT_EQ(Serve(cmd, &P9Conn::HandleShmReadX), 0);
    EXPECT_EQ(cmd.Get32(8235), c.want);
    // The position is clamped because substr throws when it lies beyond the string. For the read
    // at 2 MiB it becomes the file's size, which gives an empty string to match a count of 0.
    EXPECT_TRUE(mem_->Bytes(10, c.start, c.want) ==
                bytes.substr(std::min<uint64_t>(c.off, bytes.size()), c.want));
    EXPECT_EQ(mem_->TouchedOutside(10 * 4096 + c.start, 10 * 4096 + c.start + c.want), 0u);
  }
}

TEST_F(P9ShmIOTest, WriteXStoresTheGuestBytes) {
  MakeFile(2, "f", "");
  const std::string bytes = Pattern(8192, 2);
  // From 200 bytes into the first of three pages.
  std::memcpy(mem_->At(20, 200), bytes.data(), bytes.size());
  // Start 200 plus 8192 bytes is 8392, which two pages cannot hold, so three are listed. The write
  // begins at file offset 3 of an empty file, and the three bytes before it must read back as
  // zeros.
  Cmd cmd = ReadWrite(TWRITEX, 2, 3, 8192, 200, Pages(20, 3));
  ASSERT_EQ(Serve(cmd, &P9Conn::HandleShmWriteX), 0);
  EXPECT_EQ(cmd.Get32(8235), 8192u);
  const std::string back = FrameRead(2, 3 + 8192);
  EXPECT_EQ(back.size(), 3u + 8192);
  EXPECT_TRUE(back.substr(0, 3) == std::string(3, '\0'));
  EXPECT_TRUE(back.substr(3) == bytes);
}

TEST_F(P9ShmIOTest, OperationsRefuseFidsTheyDoNotServe) {
  MakeFile(2, "f", "snapshot bytes");
  ASSERT_EQ(Mkdir(c1_, kRootFid, "d"), 0u);
  ASSERT_EQ(Walk(c1_, kRootFid, 3, {"d"}).err, 0u);
  ASSERT_EQ(SetXattr(2, "user.a", "value of a"), 0);
  ASSERT_EQ(XattrWalk(2, 4, "user.a"), 0u);
  // Taken after the file is written, so that the walk below finds "f" with its bytes in the
  // snapshot.
  TakeSnapshot(vol_, "s1");
  ASSERT_EQ(Walk(c1_, kRootFid, 5, {".kolm", "snapshot", "s1", "f"}).err, 0u);
  ASSERT_EQ(Walk(c1_, kRootFid, 6, {".kolm", "nextSnapId"}).err, 0u);
  // Fids 8 and 9 name the same ordinary file as fid 2 and differ from it only in their property
  // flags, so a refusal of them comes from the flags.
  AddPropFid(2, 8, P9_FID_PROP_SNAPDIFF_CTX);
  AddPropFid(2, 9, KOLMFidProp::kNameList);
  struct Case {
    const char* name;
    uint8_t op;
    uint32_t fid;
    int want;
  } cases[] = {
      {"TREADX of a directory", TREADX, 3, EINVAL},
      {"TREADX of an attribute fid", TREADX, 4, EINVAL},
      {"TREADX of a difference pseudo-file", TREADX, 8, EINVAL},
      {"TREADX of a name list", TREADX, 9, EINVAL},
      {"TREADX of an unknown fid", TREADX, 99, EBADF},
      {"TREADX of a snapshot's file is served", TREADX, 5, 0},
      {"TWRITEX into a snapshot", TWRITEX, 5, EACCES},
      {"TWRITEX into nextSnapId", TWRITEX, 6, EACCES},
      {"TWRITEX into a difference pseudo-file", TWRITEX, 8, EACCES},
      {"TWRITEX into a directory", TWRITEX, 3, EINVAL},
      {"TREADDIRX of a file", TREADDIRX, 2, EINVAL},
      {"TREADLINKX of a file", TREADLINKX, 2, EINVAL},
  };
  // Read after TakeSnapshot, so the comparison at the end covers only the commands in the table.
  const std::string nextSnapId = NextSnapIdFile(vol_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(mem_->At(0), kUntouched, 4 * 4096);
    if (c.op == TREADDIRX) {
      Cmd cmd = Readdir(c.fid, 0, 4096, 0, Pages(0, 1));
      EXPECT_EQ(Serve(cmd, &P9Conn::HandleShmReaddirX), c.want);
      EXPECT_EQ(cmd.Get32(2091), kCountSentinel);
    } else if (c.op == TREADLINKX) {
      Cmd cmd = Readlink(c.fid, 4096, 0, Pages(0, 1));
      EXPECT_EQ(Serve(cmd, &P9Conn::HandleShmReadlinkX), c.want);
    } else {
      Cmd cmd = ReadWrite(c.op, c.fid, 0, 4096, 0, Pages(0, 1));
      const ShmHandler h = c.op == TREADX ? &P9Conn::HandleShmReadX : &P9Conn::HandleShmWriteX;
      EXPECT_EQ(Serve(cmd, h), c.want);
      if (c.want != 0) {
        EXPECT_EQ(cmd.Get32(8235), kCountSentinel);
      } else {
        // The length of "snapshot bytes". This read does fill guest memory, so the check that
        // nothing was touched is skipped; the next round resets the page.
        EXPECT_EQ(cmd.Get32(8235), 14u);
        continue;
      }
    }
    EXPECT_EQ(mem_->TouchedOutside(0, 0), 0u);
  }
  // The refused writes carried marker bytes from the guest page, so one that got through would
  // change this content.
  EXPECT_TRUE(FrameRead(5, 100) == "snapshot bytes");
  EXPECT_TRUE(NextSnapIdFile(vol_) == nextSnapId);
}

TEST_F(P9ShmIOTest, SymlinkTargetRoundTripsThroughTheGuestPages) {
  const std::string target = "../some dir/the target of the link";
  // Across the boundary of two pages.
  std::memcpy(mem_->At(30, 4080), target.data(), target.size());
  // The target has 34 bytes: 16 go at the end of page 30 and 18 at the start of page 31.
  Cmd make = Symlink(kRootFid, "l", static_cast<uint32_t>(target.size()), 4080, Pages(30, 2));
  ASSERT_EQ(Serve(make, &P9Conn::HandleShmSymlinkX), 0);
  P9Qid qid;
  // The reply's qid lies right behind the room for 1024 pages, whatever number of pages was
  // listed.
  std::memcpy(&qid, make->bytes + 8487, sizeof qid);
  EXPECT_EQ(Val(qid.type), static_cast<uint8_t>(P9QidType::SYMLINK));

  ASSERT_EQ(Walk(c1_, kRootFid, 7, {"l"}).err, 0u);
  // Zeroed instead of marked, so that reading the result as a C string ends after the target.
  std::memset(mem_->At(40), 0, 2 * 4096);
  Cmd read = Readlink(7, 8000, 10, Pages(40, 2));
  ASSERT_EQ(Serve(read, &P9Conn::HandleShmReadlinkX), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem_->At(40, 10))), target);

  // A target as long as the record, or longer, has no room for its end.
  for (uint32_t length : {4096u, 5000u}) {
    SCOPED_TRACE(length);
    Cmd tooLong = Symlink(kRootFid, "m", length, 0, Pages(30, 2));
    EXPECT_EQ(Serve(tooLong, &P9Conn::HandleShmSymlinkX), EINVAL);
  }
  // Longer than the pages listed.
  Cmd past = Symlink(kRootFid, "m", 100, 4090, Pages(30, 1));
  EXPECT_EQ(Serve(past, &P9Conn::HandleShmSymlinkX), EINVAL);
  // A name that fills its field without an end.
  Cmd longName = Symlink(kRootFid, std::string(P9_NAME_SIZE, 'n'), 10, 0, Pages(30, 1));
  EXPECT_EQ(Serve(longName, &P9Conn::HandleShmSymlinkX), ENAMETOOLONG);
  // No refused command may have left a link named "m" behind.
  EXPECT_NE(Walk(c1_, kRootFid, 8, {"m"}).err, 0u);
}

TEST_F(P9ShmIOTest, XattrValuesGoThroughTheGuestPages) {
  MakeFile(2, "f", "");
  const std::string value = Pattern(5000, 3);
  // Start 3000 plus 5000 bytes is 8000, so the value spans both pages.
  std::memcpy(mem_->At(50, 3000), value.data(), value.size());
  Cmd set = XattrSet(2, "user.big", value.size(), 3000, Pages(50, 2));
  ASSERT_EQ(Serve(set, &P9Conn::HandleShmXattrSetX), 0);

  // A buffer shorter than the value is no error here: the reply gives the full 5000 while only 100
  // bytes are copied. A caller can thus learn the size with length 0 and no pages. For an absent
  // attribute the size field keeps its marker.
  struct Case {
    const char* name;
    std::string attr;
    uint64_t length;
    uint32_t npages;
    int want;
    uint64_t wantSize;
    size_t copied;
  } cases[] = {
      {"a buffer that takes it all", "user.big", 8000, 2, 0, 5000, 5000},
      {"a short buffer: the whole size, a cut copy", "user.big", 100, 1, 0, 5000, 100},
      {"no buffer: the size alone", "user.big", 0, 0, 0, 5000, 0},
      {"an absent attribute", "user.none", 8000, 2, ENODATA, kSizeSentinel, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(mem_->At(0), kUntouched, kGuestMemPages * 4096);
    Cmd get = XattrGet(2, c.attr, c.length, 7, Pages(60, c.npages));
    // A handler that set err only on failure would return 77 from the successful cases.
    get->err = 77;  // cleared first
    EXPECT_EQ(Serve(get, &P9Conn::HandleShmXattrGetX), c.want);
    EXPECT_EQ(get.Get64(8487), c.wantSize);
    EXPECT_TRUE(mem_->Bytes(60, 7, c.copied) == value.substr(0, c.copied));
    EXPECT_EQ(mem_->TouchedOutside(60 * 4096 + 7, 60 * 4096 + 7 + c.copied), 0u);
  }

  // An empty value, and one over the largest the volume stores.
  EXPECT_EQ(SetXattr(2, "user.empty", ""), 0);
  Cmd empty = XattrGet(2, "user.empty", 16, 0, Pages(60, 1));
  EXPECT_EQ(Serve(empty, &P9Conn::HandleShmXattrGetX), 0);
  // An empty value reports size 0, which differs from both the marker and the ENODATA of an absent
  // attribute.
  EXPECT_EQ(empty.Get64(8487), 0u);
  Cmd huge = XattrSet(2, "user.huge", KOLM_XATTR_MAX_VALUE_SIZE + 1, 0, Pages(0, 17));
  EXPECT_EQ(Serve(huge, &P9Conn::HandleShmXattrSetX), E2BIG);
  // The refused set must not have left an attribute behind, not even an empty or cut one.
  Cmd after = XattrGet(2, "user.huge", 16, 0, Pages(60, 1));
  EXPECT_EQ(Serve(after, &P9Conn::HandleShmXattrGetX), ENODATA);
  // Names that fill their field without an end.
  const std::string unended(P9_NAME_SIZE, 'x');
  // An unterminated attribute name gives ERANGE, where an unterminated link name gives
  // ENAMETOOLONG.
  Cmd setLong = XattrSet(2, unended, 4, 0, Pages(0, 1));
  EXPECT_EQ(Serve(setLong, &P9Conn::HandleShmXattrSetX), ERANGE);
  Cmd getLong = XattrGet(2, unended, 16, 0, Pages(60, 1));
  EXPECT_EQ(Serve(getLong, &P9Conn::HandleShmXattrGetX), ERANGE);
}

TEST_F(P9ShmIOTest, ReaddirXCopiesWholeRecordsThatFitTheBuffer) {
  ASSERT_EQ(Mkdir(c1_, kRootFid, "d"), 0u);
  std::set<std::string> made;
  for (int i = 0; i < 12; i++) {
    const std::string n = "entry" + std::to_string(i);
    // Fid 20 is used again for each entry: the walk puts it on the directory, Create turns it into
    // the new file, and the clunk frees the number for the next round.
    ASSERT_EQ(Walk(c1_, kRootFid, 20, {"d"}).err, 0u);
    ASSERT_EQ(Create(c1_, 20, n), 0u);
    ASSERT_EQ(Clunk(c1_, 20), 0u);
    made.insert(n);
  }
  ASSERT_EQ(Walk(c1_, kRootFid, 3, {"d"}).err, 0u);

  // A buffer with room for every record.
  Cmd all = Readdir(3, 0, 64 * 278, 0, Pages(0, 5));
  ASSERT_EQ(Serve(all, &P9Conn::HandleShmReaddirX), 0);
  const uint32_t entries = all.Get32(2095);
  // At least 12, since the listing may hold entries that the test did not make.
  EXPECT_GE(entries, 12u);
  EXPECT_EQ(all.Get32(2091), entries * 278);
  std::set<std::string> names;
  for (uint32_t i = 0; i < entries; i++) {
    P9DirEntry e;
    // Records follow each other every 278 bytes with no padding between them, so they are copied
    // out rather than read in place.
    std::memcpy(&e, mem_->At(0, 0) + i * 278, sizeof e);
    names.insert(e.name);
  }
  for (const std::string& n : made) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }

  // Three records and a part of one: three are copied, and the listing goes
  // on from the last one's offset without losing or repeating a name.
  std::set<std::string> seen;
  uint64_t offset = 0;
  // The bound keeps the test from running forever if the offset stops advancing. At three records
  // a round, a dozen entries need only a few rounds and an empty one.
  for (int round = 0; round < 64; round++) {
    std::memset(mem_->At(0), kUntouched, kGuestMemPages * 4096);
    // The count is 3 * 278 + 100 = 934 bytes, and from start 50 it stays within one page.
    Cmd part = Readdir(3, offset, 3 * 278 + 100, 50, Pages(100, 1));
    ASSERT_EQ(Serve(part, &P9Conn::HandleShmReaddirX), 0);
    const uint32_t n = part.Get32(2095);
    EXPECT_LE(n, 3u);
    EXPECT_EQ(part.Get32(2091), n * 278);
    // The range ends after the last whole record, so a partial one written into the spare 100
    // bytes would be counted.
    EXPECT_EQ(mem_->TouchedOutside(100 * 4096 + 50, 100 * 4096 + 50 + n * 278), 0u);
    if (n == 0) {
      break;
    }
    for (uint32_t i = 0; i < n; i++) {
      P9DirEntry e;
      std::memcpy(&e, mem_->At(100, 50) + i * 278, sizeof e);
      // insert reports false for a name already seen, which catches a record repeated between
      // rounds.
      EXPECT_TRUE(seen.insert(e.name).second) << e.name;
      // After the loop this is the last copied record's offset, where the next round goes on.
      offset = e.offset;
    }
  }
  EXPECT_EQ(seen, names);
}

TEST_F(P9ShmIOTest, HostileBuffersTouchNothing) {
  // As long as the largest read below needs, so that no case ends early at the end of the file.
  MakeFile(2, "f", Pattern(65536, 4));
  const uint64_t end = kGuestMemPages;
  // Pages 0 and 1 hold 8192 bytes, so start 100 plus 8093 is one byte too many. Page 2^60 times
  // 4096 is 2^72, whose low 64 bits are 0, so an unchecked product would land on page 0. Page 2^40
  // gives address 2^52, which fits; it passes the argument checks and fails in the transfer with
  // EIO.
  struct Case {
    const char* name;
    uint8_t op;
    uint32_t size;
    uint32_t start;
    std::vector<uint64_t> pages;
    uint32_t npages;  // UINT32_MAX: the list's
    int want;
  } cases[] = {
      {"npages over the room", TREADX, 4096, 0, Pages(0, 1024), 1025, EINVAL},
      {"start a page in", TREADX, 10, 4096, Pages(0, 2), UINT32_MAX, EINVAL},
      {"size past the pages less start", TREADX, 8093, 100, Pages(0, 2), UINT32_MAX, EINVAL},
      {"no pages for a size", TREADX, 1, 0, {}, UINT32_MAX, EINVAL},
      {"a page whose address wraps", TREADX, 4096, 0, {uint64_t{1} << 60}, UINT32_MAX, EINVAL},
      {"a page far past the memory", TREADX, 4096, 0, {uint64_t{1} << 40}, UINT32_MAX, EIO},
      {"the page after the memory", TREADX, 8192, 0, {end - 1, end}, UINT32_MAX, EIO},
      {"writing from past the memory", TWRITEX, 8192, 0, {end - 1, end}, UINT32_MAX, EIO},
      {"writing from a page far away", TWRITEX, 4096, 0, {uint64_t{1} << 40}, UINT32_MAX, EIO},
  };
  const std::string before = FrameRead(2, 65536);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(mem_->At(0), kUntouched, kGuestMemPages * 4096);
    Cmd cmd = ReadWrite(c.op, 2, 0, c.size, c.start, c.pages, c.npages);
    const ShmHandler h = c.op == TREADX ? &P9Conn::HandleShmReadX : &P9Conn::HandleShmWriteX;
    EXPECT_EQ(Serve(cmd, h), c.want);
    EXPECT_EQ(cmd.Get32(8235), kCountSentinel);
    // A transfer past the end must fail and not enlarge the memory.
    EXPECT_EQ(mem_->Size(), kGuestMemPages * 4096);
    // EINVAL is given before any data moves, so the memory must be whole. EIO comes from the
    // transfer itself, which may already have filled page 319, the last one that exists.
    if (c.want == EINVAL) {
      EXPECT_EQ(mem_->TouchedOutside(0, 0), 0u);
    } else {
      // Only the last page before the end can take a part of the data.
      EXPECT_EQ(mem_->TouchedOutside((end - 1) * 4096, end * 4096), 0u);
    }
  }
  // The failed writes must have left no part of their data in the file.
  EXPECT_TRUE(FrameRead(2, 65536) == before);

  // The other operations' buffers, each over its room or its pages.
  Cmd dir = Readdir(kRootFid, 0, 4096, 0, Pages(0, 256), 257);
  EXPECT_EQ(Serve(dir, &P9Conn::HandleShmReaddirX), EINVAL);
  // Start 200 plus 8000 bytes is 8200, eight more than two pages hold.
  Cmd dirPast = Readdir(kRootFid, 0, 8000, 200, Pages(0, 2));
  EXPECT_EQ(Serve(dirPast, &P9Conn::HandleShmReaddirX), EINVAL);
  Cmd get = XattrGet(2, "user.a", 4097, 0, Pages(0, 1));
  EXPECT_EQ(Serve(get, &P9Conn::HandleShmXattrGetX), EINVAL);
  EXPECT_EQ(get.Get64(8487), kSizeSentinel);
  // The page number is well formed but lies just past the memory, so reading the value from it
  // fails and no attribute is set.
  Cmd set = XattrSet(2, "user.a", 100, 0, {end});
  EXPECT_EQ(Serve(set, &P9Conn::HandleShmXattrSetX), EPERM);
  Cmd link = Readlink(kRootFid, 4096, 4096, Pages(0, 1));
  EXPECT_EQ(Serve(link, &P9Conn::HandleShmReadlinkX), EINVAL);
  EXPECT_EQ(mem_->TouchedOutside(0, 0), 0u);
  EXPECT_EQ(mem_->Size(), kGuestMemPages * 4096);
}

// The context's descriptor is replaced while reads run: each read's bytes
// land in the memory it began with or in the new one, never in a file that
// takes a closed descriptor's number meanwhile.
TEST_F(P9ShmIOTest, ReplacedCrossDescriptorKeepsRunningReadsOnTheirMemory) {
  constexpr uint32_t kReads = 64;
  constexpr uint32_t kPagesEach = 4;
  const std::string bytes = Pattern(kPagesEach * 4096, 5);
  MakeFile(2, "f", bytes);
  GuestMemory first(kReads * kPagesEach);
  GuestMemory second(kReads * kPagesEach);
  context_.SetCrossFd(first.Dup(), kWexad);
  // Kept to tell later, by number, which memory each read was holding.
  const int firstFd = context_.GetCrossFd();

  std::vector<Cmd> cmds;
  for (uint32_t i = 0; i < kReads; i++) {
    // Each read has four pages of its own: read 5 uses pages 20 to 23. No two reads share a byte,
    // so each can be checked alone.
    cmds.push_back(
        ReadWrite(TREADX, 2, 0, kPagesEach * 4096, 0, Pages(i * kPagesEach, kPagesEach)));
  }
  std::vector<int> held(kReads, -1);
  std::unique_ptr<GuestMemory> unrelated;
  // Fibers of one manager start in the order made: the first half takes
  // its hold and starts its transfers, then the descriptor is replaced and
  // an unrelated memory opened (were the first descriptor closed early, it
  // would take its number), then the second half starts.
  std::vector<KOLMFiber*> fibers;
  for (uint32_t i = 0; i < kReads; i++) {
    if (i == kReads / 2) {
      fibers.push_back(KOLMFiber_CreateOn(
          c1_->managerIdx,
          [&] {
            context_.SetCrossFd(second.Dup(), kWexad);
            unrelated = std::make_unique<GuestMemory>(kReads * kPagesEach);
          },
          "shm-io-switch"));
    }
    // The index is captured by value because the loop has moved on when the fiber runs. The rest
    // is captured by reference and must live until the joins below.
    fibers.push_back(KOLMFiber_CreateOn(
        c1_->managerIdx,
        [&, i] {
          cmds[i]->crossFd = context_.HoldCrossFd();
          held[i] = cmds[i]->crossFd.fd();
          c1_->HandleShmReadX(cmds[i].get());
          // The hold covers the whole transfer and ends here, rather than when cmds is destroyed
          // at the end of the test.
          cmds[i]->crossFd = KOLMCrossFdHold();
        },
        "shm-io-race"));
  }
  // All fibers are joined before the first check that can return early, since they use this
  // function's locals.
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  const int secondFd = context_.GetCrossFd();
  // The checks below tell the two memories apart by descriptor number alone, so the numbers have
  // to differ.
  EXPECT_NE(secondFd, firstFd);
  for (uint32_t i = 0; i < kReads; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(cmds[i]->err, 0);
    EXPECT_EQ(cmds[i].Get32(8235), kPagesEach * 4096);
    ASSERT_TRUE(held[i] == firstFd || held[i] == secondFd) << held[i];
    // The bytes must arrive whole in the memory that was held, and the same pages of the other
    // must keep their marker, so a read split between the two fails.
    GuestMemory& landed = held[i] == firstFd ? first : second;
    GuestMemory& other = held[i] == firstFd ? second : first;
    EXPECT_TRUE(landed.Bytes(i * kPagesEach, 0, bytes.size()) == bytes);
    EXPECT_EQ(other.Bytes(i * kPagesEach, 0, bytes.size()),
              std::string(bytes.size(), static_cast<char>(kUntouched)));
  }
  // Both counts must be above zero, or the descriptor was not replaced between the reads and the
  // test showed nothing.
  EXPECT_GT(std::count(held.begin(), held.end(), firstFd), 0);
  EXPECT_GT(std::count(held.begin(), held.end(), secondFd), 0);
  ASSERT_NE(unrelated, nullptr);
  EXPECT_EQ(unrelated->TouchedOutside(0, 0), 0u);
}

// Through the dispatcher: the slot in the common region, the data in the
// fixture's guest pages.
TEST_F(P9ShmIOTest, SlotCommandsMoveDataThroughTheDispatcher) {
  const std::string bytes = Pattern(3 * 4096, 6);
  MakeFile(2, "f", bytes);
  ASSERT_EQ(SetXattr(2, "user.s", "slot value"), 0);
  // SetXattr passes its value through mem_, so it has to run before the descriptor goes back to
  // the fixture's memfd, which backs the Data pages.
  context_.SetCrossFd(fcntl(memfd_, F_DUPFD_CLOEXEC, 0), kWexad);
  std::memset(Data(0), 0, 4 * 4096);
  // The command is 8239 bytes long and so spans three slots of 4096. NewCmd clears slots 0 to 2,
  // and the second command starts at slot 4, clear of them.
  NewCmd(0, TREADX);
  Put32(0, 19, 2);
  Put64(0, 23, 4096);
  Put32(0, 31, 8192);
  Put32(0, 35, 0);
  Put32(0, 39, 2);
  PutPages(0, 43, 0, 2);
  ASSERT_EQ(RunAndCheck(0), 0u);
  EXPECT_EQ(Get32(0, 8235), 8192u);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(Data(0)), 8192) == bytes.substr(4096));

  NewCmd(4, TXATTRGETX);
  Put32(4, 19, 2);
  PutName(4, 23, "user.s");
  // Four bytes of room for the ten of "slot value": the reply still gives 10, and only "slot" is
  // copied.
  Put64(4, 279, 4);
  Put32(4, 287, 0);
  Put32(4, 291, 1);
  PutPages(4, 295, 3, 1);
  std::memset(Data(3), 0, 4096);
  ASSERT_EQ(RunAndCheck(4), 0u);
  EXPECT_EQ(Get64(4, 8487), 10u);
  // The fifth byte, zeroed beforehand, must still be zero, which shows that the copy stopped at
  // the given length.
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(Data(3)), 5) == std::string("slot\0", 5));
}

}  // namespace
}  // namespace p9shmtest
