// Tests of the virtual machine's memory context: the cross descriptor's
// receipt and replacement, the mapped regions, the copies through guest
// pages and the buffers of shared-memory commands.

#include "kolm/p9/p9_gux_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kolm/platform/guest_map.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/zc_mem.h"
#include "tests/runtime/fd_passing.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Page numbers in these tests become memfd offsets by multiplying with this: page 5 starts at byte
// 20480.
constexpr uint64_t kPage = 4096;

// A memfd of `pages` pages whose name is unique to the test, so that its
// mappings can be told in /proc/self/maps.
class Memfd {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function, so failures here
  // are recorded and the test runs on. The size set by ftruncate reads as zeros until something is
  // written, which the replacement test relies on to tell untouched bytes.
  explicit Memfd(uint64_t pages, const std::string& name) : name_(name) {
    fd_ = memfd_create(name.c_str(), MFD_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(pages * kPage)), 0);
  }
  // Closes the object's own descriptor and nothing else. Duplicates given to a context and live
  // mappings keep the memory alive on their own.
  ~Memfd() { close(fd_); }
  int fd() const { return fd_; }
  // The caller owns the result. The tests hand it to SetCrossFd, after which the context closes
  // it, so fd() stays valid for the test throughout.
  int Dup() const { return fcntl(fd_, F_DUPFD_CLOEXEC, 0); }
  // Bytes of this process's mappings of the memfd.
  uint64_t MappedBytes() const {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uint64_t bytes = 0;
    while (std::getline(maps, line)) {
      // The kernel shows the path as "/memfd:name (deleted)", so the space after the name keeps
      // "gux-recv-1" from also matching a name such as "gux-recv-10".
      if (line.find("/memfd:" + name_ + " ") != std::string::npos) {
        unsigned long from = 0;
        unsigned long to = 0;
        // The second address is exclusive, so the difference is the mapping's length. Summing
        // lengths gives the same total whether the kernel lists neighbouring mappings as one line
        // or as several.
        sscanf(line.c_str(), "%lx-%lx", &from, &to);
        bytes += to - from;
      }
    }
    return bytes;
  }
  // Descriptors of this process open on the memfd.
  int OpenDescriptors() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // The overload with an error code does not throw, so an entry whose descriptor closed after
      // it was listed is skipped instead of ending the test.
      const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (!ec && target.rfind("/memfd:" + name_ + " ", 0) == 0) {
        n++;
      }
    }
    return n;
  }
  // Writes through the file, not through a mapping, so a byte that then shows up in a mapped
  // region proves that the region is shared with the memfd. A failed ASSERT here leaves Put but
  // not the calling test.
  void Put(uint64_t at, const std::string& bytes) const {
    ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
  }
  // Uses EXPECT because ASSERT needs a void function. After a short read the rest of the string
  // stays zero.
  std::string Get(uint64_t at, size_t n) const {
    std::string out(n, '\0');
    EXPECT_EQ(pread(fd_, out.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    return out;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Yields letters only, never '\0' or '.', so copied bytes differ from fresh memfd pages and from
// the dotted background. With seed 1 it begins "bip" (1, 8, 15). As 7 and 26 share no factor it
// repeats after 26 bytes, and seeds 0 to 25 give different strings.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  }
  return s;
}

// F_GETFD fails on a closed number. The answer holds only until another open takes that number, so
// ask before opening anything else.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Sends one byte with `fd` (or none when -1) as SCM_RIGHTS.
void SendWithDescriptor(int socket, int fd) { ASSERT_TRUE(kolm_test::SendDescriptor(socket, fd)); }

TEST(GuxContextTest, ANewContextIsEmpty) {
  KOLMGuxContext context;
  EXPECT_EQ(context.users, 0u);
  EXPECT_EQ(context.common, nullptr);
  EXPECT_EQ(context.commonPages, 0u);
  // No descriptor is -1, not 0, because 0 is a valid descriptor number.
  EXPECT_EQ(context.GetCrossFd(), -1);
  EXPECT_EQ(context.wexad, 0u);
  EXPECT_EQ(context.HoldCrossFd().fd(), -1);
  EXPECT_FALSE(context.HoldCommon());
}

TEST(GuxContextTest, ReceivingReplacesTheDescriptorAndRefusesMessagesWithoutOne) {
  Memfd first(1, "gux-recv-1");
  Memfd second(1, "gux-recv-2");
  KOLMGuxContext context;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);

  // The first descriptor, then a second one in its place: the old one is
  // closed and logged.
  SendWithDescriptor(sv[1], first.fd());
  // Passing a descriptor gives the receiver its own number for the same memfd, so first.fd() and
  // the context's descriptor are open side by side until the context closes its own.
  ASSERT_EQ(context.KOLMZCCrossFdRecv(sv[0], 77), TSK_OK);
  const int old = context.GetCrossFd();
  ASSERT_GE(old, 0);
  EXPECT_EQ(context.wexad, 77u);
  {
    LogCapture log;
    SendWithDescriptor(sv[1], second.fd());
    ASSERT_EQ(context.KOLMZCCrossFdRecv(sv[0], 78), TSK_OK);
    EXPECT_EQ(first.OpenDescriptors(), 1);  // the test's own
    // The message names the number held before this receive, which is why it was saved in old. The
    // next one carries the new id 78 and the receiving end of the socket pair.
    EXPECT_TRUE(LogCapture::Contains("GUX: crossFd_(" + std::to_string(old) +
                                     ") is not reset, receiving new crossfd from gux\n"));
    EXPECT_TRUE(LogCapture::Contains("GUX: wexad=78 recvmsg for crossfd on '" +
                                     std::to_string(sv[0]) + "'\n"));
  }
  const int current = context.GetCrossFd();
  ASSERT_GE(current, 0);
  EXPECT_EQ(context.wexad, 78u);
  // The kept descriptor is the second memfd.
  second.Put(0, "second");
  char got[6] = {};
  ASSERT_EQ(pread(current, got, 6, 0), 6);
  EXPECT_EQ(std::string(got, 6), "second");

  // Data without a descriptor: refused, and the context has none.
  SendWithDescriptor(sv[1], -1);
  // The byte itself arrives, so it is the missing descriptor that is refused. The failed receive
  // still gives up the descriptor held so far, and the count of 1 below shows that it was closed
  // and not just forgotten.
  EXPECT_EQ(context.KOLMZCCrossFdRecv(sv[0], 78), TSK_BAD_PARAM);
  EXPECT_EQ(context.GetCrossFd(), -1);
  EXPECT_EQ(second.OpenDescriptors(), 1);

  // Nothing in time, and a closed peer: the errno's status, logged.
  {
    LogCapture log;
    // This has to run while sv[1] is open: the socket is then merely idle and the wait runs out.
    // Once the peer is closed the same call ends with ECONNRESET instead.
    EXPECT_EQ(context.KOLMZCCrossFdRecv(sv[0], 78, 20), KOLMWrapErrno(ETIMEDOUT));
    EXPECT_TRUE(LogCapture::Contains("GUX: Failed to recvmsg for cross fd: "));
  }
  close(sv[1]);
  EXPECT_EQ(context.KOLMZCCrossFdRecv(sv[0], 78), KOLMWrapErrno(ECONNRESET));
  EXPECT_EQ(context.GetCrossFd(), -1);
  close(sv[0]);

  // Exit closes the descriptor once.
  context.SetCrossFd(first.Dup(), 79);
  // Saved before Exit, because afterwards the context answers -1 and there would be no number left
  // to check.
  const int last = context.GetCrossFd();
  {
    LogCapture log;
    context.Exit();
    EXPECT_TRUE(LogCapture::Contains("GUX: Exit\n"));
  }
  EXPECT_EQ(context.GetCrossFd(), -1);
  EXPECT_FALSE(IsOpen(last));
  EXPECT_EQ(first.OpenDescriptors(), 1);
}

TEST(GuxContextTest, HostileRegionsAreRefusedAndMapNothing) {
  // Pages 0 to 15 exist, so kPages itself is the first page number outside the memfd.
  constexpr uint64_t kPages = 16;
  Memfd guest(kPages, "gux-hostile");
  KOLMGuxContext context;
  context.SetCrossFd(guest.Dup(), 5);
  // With entries of 8192 bytes these cover pages 1 and 2, then pages 3 and 4.
  const uint64_t inside[2] = {1, 3};
  struct Case {
    const char* name;
    std::vector<uint64_t> pages;
    uint32_t numEntries;
    uint32_t entrySize;
    uint32_t flags;
  };
  // Page 0 is a good page, so the rows using this list are refused for their entry count or entry
  // size and not for a page number.
  const std::vector<uint64_t> many(1025, 0);
  // The context has a valid descriptor, so each refusal comes from the row's own values. Page 15
  // with 8192 bytes would also need page 16. Page 2^60 times 4096 is 2^72, which wraps to 0 in 64
  // bits, and UINT64_MAX times 4096 plus 8192 wraps to 4096, so both would look in range if the
  // arithmetic were not checked. In the last row the good first entry must not stay mapped.
  const Case cases[] = {
      {"entry size 1000", {1}, 1, 1000, KOLM_SHM_FLAG_RINGS},
      {"entry size 0", {1}, 1, 0, KOLM_SHM_FLAG_COMMON},
      {"entry size 4097", {1}, 1, 4097, KOLM_SHM_FLAG_RINGS},
      {"0 entries", {1}, 0, 4096, KOLM_SHM_FLAG_RINGS},
      {"1025 entries", many, 1025, 4096, KOLM_SHM_FLAG_COMMON},
      {"1024 entries of 4 GiB less a page", many, 1024, 0xfffff000u, KOLM_SHM_FLAG_RINGS},
      {"a page past the memfd", {kPages}, 1, 4096, KOLM_SHM_FLAG_RINGS},
      {"an entry running past the memfd", {kPages - 1}, 1, 8192, KOLM_SHM_FLAG_COMMON},
      {"page 2^60", {uint64_t{1} << 60}, 1, 4096, KOLM_SHM_FLAG_RINGS},
      {"a page number that wraps", {UINT64_MAX}, 1, 8192, KOLM_SHM_FLAG_RINGS},
      {"the last good entry, then a bad one", {1, kPages}, 2, 4096, KOLM_SHM_FLAG_RINGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null marker, so that an output left alone can be told from one set to null.
    void* address = &context;
    EXPECT_EQ(context.SetupSharedMem(c.pages.data(), c.numEntries, c.entrySize, c.flags, &address),
              TSK_BAD_PARAM);
    EXPECT_EQ(address, &context);
    EXPECT_EQ(guest.MappedBytes(), 0u);
    EXPECT_EQ(context.users, 0u);
    EXPECT_EQ(context.common, nullptr);
  }

  // A context without a descriptor maps nothing either.
  KOLMGuxContext bare;
  void* address = nullptr;
  EXPECT_NE(bare.SetupSharedMem(inside, 1, 4096, KOLM_SHM_FLAG_RINGS, &address), TSK_OK);
  EXPECT_EQ(bare.users, 0u);

  // Then a good one: entry i from page pages[i], in order, shared with the memfd.
  ASSERT_EQ(context.SetupSharedMem(inside, 2, 8192, KOLM_SHM_FLAG_RINGS, &address), TSK_OK);
  ASSERT_NE(address, nullptr);
  // users counts ring regions: it rises here, while mapping a common region leaves it at 0.
  EXPECT_EQ(context.users, 1u);
  EXPECT_EQ(guest.MappedBytes(), 4 * kPage);
  auto* bytes = static_cast<char*>(address);
  // The region's second page is the second half of entry 0, which is guest page 1 + 1 = 2.
  guest.Put(2 * kPage + 10, "page two");
  EXPECT_EQ(std::string(bytes + kPage + 10, 8), "page two");
  // Two pages in, entry 1 begins, which is guest page 3. This checks the other direction: a write
  // through the mapping is read back from the file.
  memcpy(bytes + 2 * kPage + 5, "entry one", 9);
  EXPECT_EQ(guest.Get(3 * kPage + 5, 9), "entry one");

  // Unmapping takes the region's own address and sizes only.
  struct Unmap {
    const char* name;
    void* address;
    uint32_t numEntries;
    uint32_t entrySize;
    uint32_t flags;
  };
  // Each row differs from the mapped region in a single argument, so each argument is shown to be
  // compared. A refusal leaves all four pages mapped, with no partial unmapping.
  const Unmap wrong[] = {
      {"another address", bytes + kPage, 2, 8192, KOLM_SHM_FLAG_RINGS},
      {"another size", bytes, 1, 8192, KOLM_SHM_FLAG_RINGS},
      {"entry size 1000", bytes, 2, 1000, KOLM_SHM_FLAG_RINGS},
      {"as the common region", bytes, 2, 8192, KOLM_SHM_FLAG_COMMON},
  };
  for (const Unmap& u : wrong) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(context.UnmapSharedMem(inside, u.numEntries, u.entrySize, u.flags, u.address),
              TSK_BAD_PARAM);
    EXPECT_EQ(guest.MappedBytes(), 4 * kPage);
  }
  EXPECT_EQ(context.UnmapSharedMem(inside, 2, 8192, KOLM_SHM_FLAG_RINGS, address), TSK_OK);
  EXPECT_EQ(context.users, 0u);
  EXPECT_EQ(guest.MappedBytes(), 0u);
}

TEST(GuxContextTest, TheCommonRegionIsMappedOnceAndGoesWithTheLastRingRegion) {
  Memfd guest(32, "gux-common");
  KOLMGuxContext context;
  context.SetCrossFd(guest.Dup(), 6);
  // The regions do not overlap: 4 pages from page 4, 8 pages from page 12 and one page at 20, all
  // within the 32 pages.
  const uint64_t slots[1] = {4};
  const uint64_t otherSlots[1] = {12};
  const uint64_t rings[1] = {20};
  void* common = nullptr;
  ASSERT_EQ(context.SetupSharedMem(slots, 1, 4 * 4096, KOLM_SHM_FLAG_COMMON, &common), TSK_OK);
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(context.common, common);
  EXPECT_EQ(context.commonPages, 4u);
  EXPECT_EQ(context.users, 0u);

  // A second common region maps nothing and leaves the address alone.
  void* second = &context;
  // The call succeeds without writing the address, so a caller cannot take TSK_OK to mean that its
  // output was set. The region in use is the one in context.common, still 4 pages although 8 were
  // asked for here.
  ASSERT_EQ(context.SetupSharedMem(otherSlots, 1, 8 * 4096, KOLM_SHM_FLAG_COMMON, &second), TSK_OK);
  EXPECT_EQ(second, &context);
  EXPECT_EQ(context.common, common);
  EXPECT_EQ(context.commonPages, 4u);
  EXPECT_EQ(guest.MappedBytes(), 4 * kPage);

  void* ring = nullptr;
  ASSERT_EQ(context.SetupSharedMem(rings, 1, 4096, KOLM_SHM_FLAG_RINGS, &ring), TSK_OK);
  EXPECT_EQ(context.users, 1u);
  EXPECT_EQ(guest.MappedBytes(), 5 * kPage);

  // A command holds the slots while the last ring region goes: they stay
  // readable until it lets go, and the context no longer has them.
  {
    // The hold keeps the mapping alive apart from the context. Unmapping the last ring region
    // clears common and commonPages at once, but the 4 pages are unmapped only when hold leaves
    // this block, so the check for 0 mapped bytes has to follow the closing brace.
    KOLMGuxCommonHold hold = context.HoldCommon();
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold.address(), common);
    EXPECT_EQ(hold.pages(), 4u);
    ASSERT_EQ(context.UnmapSharedMem(rings, 1, 4096, KOLM_SHM_FLAG_RINGS, ring), TSK_OK);
    EXPECT_EQ(context.users, 0u);
    EXPECT_EQ(context.common, nullptr);
    EXPECT_EQ(context.commonPages, 0u);
    EXPECT_FALSE(context.HoldCommon());
    EXPECT_EQ(guest.MappedBytes(), 4 * kPage);
    guest.Put(4 * kPage + 100, "still here");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hold.address()) + 100, 10), "still here");
  }
  EXPECT_EQ(guest.MappedBytes(), 0u);

  // Mapped again, and unmapped as the common region itself.
  ASSERT_EQ(context.SetupSharedMem(otherSlots, 1, 8 * 4096, KOLM_SHM_FLAG_COMMON, &common), TSK_OK);
  EXPECT_EQ(context.commonPages, 8u);
  // No ring region exists at this point, so the common region can also go by its own unmap call,
  // with the same address and sizes it was mapped with.
  EXPECT_EQ(context.UnmapSharedMem(otherSlots, 1, 8 * 4096, KOLM_SHM_FLAG_COMMON, common), TSK_OK);
  EXPECT_EQ(context.common, nullptr);
  EXPECT_EQ(guest.MappedBytes(), 0u);

  // Exit lets whatever is mapped go.
  ASSERT_EQ(context.SetupSharedMem(slots, 1, 4096, KOLM_SHM_FLAG_COMMON, &common), TSK_OK);
  ASSERT_EQ(context.SetupSharedMem(rings, 1, 4096, KOLM_SHM_FLAG_RINGS, &ring), TSK_OK);
  // Neither region was unmapped first: Exit releases the ring region and the common one together
  // and brings users back to 0.
  context.Exit();
  EXPECT_EQ(guest.MappedBytes(), 0u);
  EXPECT_EQ(context.common, nullptr);
  EXPECT_EQ(context.users, 0u);
}

TEST(GuxContextTest, ACopyOverThreeElementsMovesTheRightBytes) {
  Memfd guest(12, "gux-copy");
  const std::string background(12 * kPage, '.');
  guest.Put(0, background);
  // Pages 5, 2, 9: 3996 bytes land 100 bytes into page 5, 1004 at the start
  // of page 2, and page 9 is not touched.
  KOLMGuestMemElem elems[3] = {{5 * kPage, kPage}, {2 * kPage, kPage}, {9 * kPage, kPage}};
  KOLMFileIOInfo io;
  io.mode = KOLMFileIOInfo::kZeroCopy;
  io.length = 5000;
  // The offset applies to the first element only; the second is filled from its own start.
  io.elemOffset = 100;
  // Borrowed, not duplicated: guest still owns the descriptor and closes it. The element addresses
  // are byte offsets into this memfd.
  io.crossFd = guest.fd();
  io.buffer = elems;
  std::string data = Pattern(5000, 1);
  // The last argument gives the direction: false copies from data into the guest pages, true
  // copies from the guest pages out.
  ASSERT_TRUE(KOLMZCMemCopy(&io, data.data(), data.size(), false));
  EXPECT_EQ(guest.Get(5 * kPage, 100), std::string(100, '.'));
  EXPECT_EQ(guest.Get(5 * kPage + 100, 3996), data.substr(0, 3996));
  EXPECT_EQ(guest.Get(2 * kPage, 1004), data.substr(3996));
  EXPECT_EQ(guest.Get(2 * kPage + 1004, kPage - 1004), std::string(kPage - 1004, '.'));
  EXPECT_EQ(guest.Get(9 * kPage, kPage), std::string(kPage, '.'));
  std::string back(5000, '\0');
  // The same io is used again without a reset and still describes the whole range, so a copy does
  // not advance it; KOLMAdvanceIO does that separately.
  ASSERT_TRUE(KOLMZCMemCopy(&io, back.data(), back.size(), true));
  EXPECT_EQ(back, data);
  ASSERT_TRUE(KOLMZCMemZero(&io, 5000));
  EXPECT_EQ(guest.Get(5 * kPage + 100, 3996), std::string(3996, '\0'));
  EXPECT_EQ(guest.Get(2 * kPage, 1004), std::string(1004, '\0'));
  // The first byte after the range is still background, so zeroing stopped after 1004 bytes of the
  // second element.
  EXPECT_EQ(guest.Get(2 * kPage + 1004, 1), ".");
}

// A command of `bytes` bytes with op `op`.
std::vector<uint8_t> Command(uint8_t op, size_t bytes) {
  // Everything but the op at byte 2 starts as zero, so a field that a case does not set reads as
  // 0.
  std::vector<uint8_t> c(bytes, 0);
  c[2] = op;
  return c;
}
// Copies bytes because the fields lie at odd offsets such as 23 and 31, where a typed store would
// be misaligned. Nothing checks the bounds, so the command must be at least at + sizeof v long.
template <typename T>
void PutField(std::vector<uint8_t>* c, size_t at, T v) {
  memcpy(c->data() + at, &v, sizeof v);
}

// The length, start, page count and page numbers sit at different bytes for each op. Ops 96, 98
// and 140 have them at 31, 35, 39 and 43; op 134 at 283, 287, 291 and 295; op 142 at 23, 27, 31
// and 35. Ops 136 and 138 carry a 64-bit length, at 283 and 279, with the other three following
// it. Only 96 and 98 yield a file offset, read at 23.
TEST(GuxContextTest, CommandBuffersFollowTheirOp) {
  struct Case {
    const char* name;
    std::vector<uint8_t> command;
    uint64_t offset;
    uint64_t length;
    uint64_t start;
    std::vector<uint64_t> pages;  // empty: the empty descriptor
  };
  std::vector<Case> cases;
  cases.push_back({"TSTATFS has no buffer", Command(8, 83), 0, 0, 0, {}});
  cases.push_back({"an unknown op", Command(9, 8239), 0, 0, 0, {}});
  // 20 bytes end before the first field of this op, at byte 23.
  cases.push_back({"a command too short for its op", Command(96, 20), 0, 0, 0, {}});
  {
    // push_back copies c, so each case keeps the bytes as they were at that moment, while later
    // cases inherit every field that is not set again. Reordering these lines changes what the
    // cases test.
    auto c = Command(96, 8239);
    PutField<uint64_t>(&c, 23, 0x10000);
    PutField<uint32_t>(&c, 31, 5000);
    PutField<uint32_t>(&c, 35, 100);
    PutField<uint32_t>(&c, 39, 2);
    PutField<uint64_t>(&c, 43, 7);
    PutField<uint64_t>(&c, 51, 3);
    cases.push_back({"TREADX", c, 0x10000, 5000, 100, {7, 3}});
    c[2] = 98;
    cases.push_back({"TWRITEX", c, 0x10000, 5000, 100, {7, 3}});
    // Two pages less the start of 100 hold 8192 - 100 = 8092 bytes, so this is one too many.
    PutField<uint32_t>(&c, 31, 8093);
    cases.push_back({"more than the pages hold", c, 0, 0, 0, {}});
    PutField<uint32_t>(&c, 31, 10);
    // Valid starts are 0 to 4095. The length is cut to 10 so that the start alone is at fault.
    PutField<uint32_t>(&c, 35, 4096);
    cases.push_back({"a start past the first page", c, 0, 0, 0, {}});
    PutField<uint32_t>(&c, 35, 0);
    PutField<uint32_t>(&c, 39, 1025);
    cases.push_back({"1025 pages", c, 0, 0, 0, {}});
    PutField<uint32_t>(&c, 39, 1);
    // Times 4096 this is 2^72, which no 64-bit address can hold.
    PutField<uint64_t>(&c, 43, uint64_t{1} << 60);
    cases.push_back({"page 2^60", c, 0, 0, 0, {}});
    // A good page number again, so the zero count is what gets refused.
    PutField<uint64_t>(&c, 43, 1);
    PutField<uint32_t>(&c, 39, 0);
    cases.push_back({"no pages", c, 0, 0, 0, {}});
  }
  {
    // Two numbers would take bytes 43 to 58, but the last byte of this command is 57.
    auto c = Command(98, 43 + 8 * 2 - 1);  // the second page number cut short
    PutField<uint32_t>(&c, 31, 10);
    PutField<uint32_t>(&c, 39, 2);
    cases.push_back({"page numbers past the command", c, 0, 0, 0, {}});
  }
  {
    auto c = Command(134, 8500);
    PutField<uint32_t>(&c, 283, 12);
    PutField<uint32_t>(&c, 287, 4);
    PutField<uint32_t>(&c, 291, 1);
    PutField<uint64_t>(&c, 295, 11);
    cases.push_back({"TSYMLINKX", c, 0, 12, 4, {11}});
  }
  {
    auto c = Command(136, 8491);
    // One byte more than a page, so both pages are needed.
    PutField<uint64_t>(&c, 283, 4097);
    PutField<uint32_t>(&c, 291, 0);
    PutField<uint32_t>(&c, 295, 2);
    PutField<uint64_t>(&c, 299, 1);
    PutField<uint64_t>(&c, 307, 2);
    cases.push_back({"TXATTRSETX", c, 0, 4097, 0, {1, 2}});
    // Cut to 32 bits this length would be 1 and would fit, so it has to be compared at its full
    // width.
    PutField<uint64_t>(&c, 283, (uint64_t{1} << 32) + 1);
    cases.push_back({"a 64-bit length past the pages", c, 0, 0, 0, {}});
  }
  {
    auto c = Command(138, 8495);
    PutField<uint64_t>(&c, 279, 30);
    PutField<uint32_t>(&c, 287, 8);
    PutField<uint32_t>(&c, 291, 1);
    PutField<uint64_t>(&c, 295, 6);
    cases.push_back({"TXATTRGETX", c, 0, 30, 8, {6}});
  }
  {
    auto c = Command(140, 2099);
    PutField<uint64_t>(&c, 23, 99);  // a directory offset, not a file offset
    PutField<uint32_t>(&c, 31, 600);
    PutField<uint32_t>(&c, 35, 0);
    PutField<uint32_t>(&c, 39, 1);
    PutField<uint64_t>(&c, 43, 4);
    cases.push_back({"TREADDIRX", c, 0, 600, 0, {4}});
    // 43 + 8 * 257 is 2099, the size of this command, so all the numbers fit and it is the count
    // itself that is refused.
    PutField<uint32_t>(&c, 39, 257);
    cases.push_back({"TREADDIRX with 257 pages", c, 0, 0, 0, {}});
  }
  {
    // Just long enough for one page number: 35 + 8 = 43.
    auto c = Command(142, 43);
    PutField<uint32_t>(&c, 23, 9);
    PutField<uint32_t>(&c, 27, 1);
    PutField<uint32_t>(&c, 31, 1);
    PutField<uint64_t>(&c, 35, 8);
    cases.push_back({"TREADLINKX", c, 0, 9, 1, {8}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMFileIOInfo info;
    // A leftover value, so that the 0 expected of a refused command shows the call wrote the
    // field.
    info.length = 77;
    KOLMGuestMemElem* elems =
        KOLMInitFileIOInfoShmCmd(&info, c.command.data(), c.command.size(), 33);
    // The mode and descriptor are filled in for refused commands too; a null buffer and zero
    // length mark those. The 33 is only stored here, so it need not be an open descriptor.
    EXPECT_EQ(info.mode, KOLMFileIOInfo::kZeroCopy);
    EXPECT_EQ(info.crossFd, 33);
    EXPECT_EQ(info.firstElem, 0u);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.length, c.length);
    EXPECT_EQ(info.elemOffset, c.start);
    EXPECT_EQ(info.buffer, elems);
    if (c.pages.empty()) {
      EXPECT_EQ(elems, nullptr);
    } else {
      ASSERT_NE(elems, nullptr);
      for (size_t i = 0; i < c.pages.size(); i++) {
        // Each element is a whole page. The start within the first one is kept apart in elemOffset
        // and is not added to the address.
        EXPECT_EQ(elems[i].addr, c.pages[i] * kPage);
        EXPECT_EQ(elems[i].length, kPage);
      }
    }
    // The caller owns the array that the call returned. The refused cases pass null here.
    KOLMFree(elems);
  }
}

class GuxContextFiberTest : public FiberRuntimeTest {};

// A second descriptor replaces the first while transfers run: each keeps the
// descriptor it began with, so every byte lands in one of the two memfds and
// none in a file opened meanwhile (which may take a closed descriptor's number).
TEST_F(GuxContextFiberTest, AReplacedDescriptorServesTheTransfersThatBeganWithIt) {
  constexpr int kFibers = 16;
  constexpr int kRounds = 200;
  // One page for each fiber in either memfd: fiber f writes page f only, so any foreign byte found
  // there is an error.
  Memfd oldGuest(kFibers, "gux-race-old");
  Memfd newGuest(kFibers, "gux-race-new");
  TempDir dir;
  KOLMGuxContext context;
  context.SetCrossFd(oldGuest.Dup(), 9);
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::vector<int> opened;
  RunOnMain([&] {
    std::vector<KOLMFiber*> fibers;
    const unsigned managers = KOLMFiber_GetIOManagers();
    for (int f = 0; f < kFibers; f++) {
      // f is captured by value because the loop goes on changing it. The rest is captured by
      // reference, so the fibers have to be joined before this lambda returns. The modulo spreads
      // them over the IO managers, which is why the counters are atomic.
      fibers.push_back(KOLMFiber_CreateOn(
          static_cast<int>(f % managers),
          [&, f] {
            std::string data = Pattern(kPage, f);
            KOLMGuestMemElem elem = {static_cast<uint64_t>(f) * kPage, kPage};
            for (int r = 0; r < kRounds; r++) {
              // Taken anew each round, so later rounds pick up a replacement, and kept to the end
              // of the round, so both halves go to the same descriptor even if SetCrossFd runs
              // between them. Reading the number without a hold would let it be closed during the
              // pause.
              const KOLMCrossFdHold hold = context.HoldCrossFd();
              KOLMFileIOInfo io;
              io.mode = KOLMFileIOInfo::kZeroCopy;
              io.length = kPage;
              io.crossFd = hold.fd();
              io.buffer = &elem;
              // Half a page, a pause, then the rest: the replacement falls
              // inside transfers.
              KOLMFileIOInfo rest = io;
              // Works on a copy, so io still describes the first half and rest begins 2048 bytes
              // into the same element.
              KOLMAdvanceIO(&rest, kPage / 2);
              if (!KOLMZCMemCopy(&io, data.data(), kPage / 2, false)) {
                failures++;
              }
              KOLMFiber_Usleep(50);
              if (!KOLMZCMemCopy(&rest, data.data() + kPage / 2, kPage / 2, false)) {
                failures++;
              }
            }
            done++;
          },
          "gux-transfer"));
    }
    // Replace the descriptor twice while they run, opening files after each.
    for (int i = 0; i < 2; i++) {
      // Lets transfers get under way before the replacement.
      KOLMFiber_Usleep(2000);
      context.SetCrossFd((i == 0 ? newGuest : oldGuest).Dup(), 9);
      // open returns the lowest free number, so these files are likely to take the number of a
      // descriptor that was just closed. A transfer still using that number would then write into
      // one of them.
      for (int k = 0; k < 8; k++) {
        const int fd = open(dir.File("f" + std::to_string(i * 8 + k)).c_str(),
                            O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
          opened.push_back(fd);
        }
      }
    }
    context.SetCrossFd(newGuest.Dup(), 9);
    // Joined inside the lambda, since the fibers vector and the objects they use must outlive
    // them.
    for (KOLMFiber* fiber : fibers) {
      fiber->Join();
    }
  });
  EXPECT_EQ(done.load(), kFibers);
  EXPECT_EQ(failures.load(), 0);
  for (int fd : opened) {
    struct stat st;
    // This fails if something else closed the descriptor, and a write at a guest offset would have
    // made the empty file grow.
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "guest bytes in a file opened meanwhile";
    close(fd);
  }
  // Each fiber's page holds its pattern in one memfd or the other, and
  // nothing else but zeros.
  for (int f = 0; f < kFibers; f++) {
    SCOPED_TRACE(f);
    const std::string want = Pattern(kPage, f);
    const std::string a = oldGuest.Get(f * kPage, kPage);
    const std::string b = newGuest.Get(f * kPage, kPage);
    EXPECT_TRUE(a == want || b == want);
    for (const std::string* page : {&a, &b}) {
      for (size_t i = 0; i < kPage; i++) {
        // A zero is accepted because a memfd that received no transfer for this page still holds
        // its initial zeros, and the pattern itself contains none.
        if ((*page)[i] != want[i] && (*page)[i] != '\0') {
          ADD_FAILURE() << "stray byte at " << i;
          // One report for a page is enough; otherwise a wrong page could add 4096 failures.
          break;
        }
      }
    }
  }
}

// The look-up that TSETVMCONTEXTID uses is the one installed, and none
// after it is cleared.
TEST(GuxContextTest, TheInstalledLookUpFindsContexts) {
  KOLMGuxContext context;
  EXPECT_EQ(KOLMFindGuxContext(3), nullptr);
  // The function installed here is shared by the whole process and refers to the local context, so
  // it must be cleared before this test returns, or a later look-up would reach a destroyed
  // object.
  KOLMSetGuxContextLookup([&](uint32_t id) { return id == 3 ? &context : nullptr; });
  EXPECT_EQ(KOLMFindGuxContext(3), &context);
  EXPECT_EQ(KOLMFindGuxContext(4), nullptr);
  KOLMSetGuxContextLookup(nullptr);
  EXPECT_EQ(KOLMFindGuxContext(3), nullptr);
}

}  // namespace
