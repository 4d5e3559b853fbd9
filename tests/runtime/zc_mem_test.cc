// Descriptor copies: plain buffers, and guest-memory elements of 4096 bytes
// reached through a memfd standing in for the cross descriptor.
#include "kolm/runtime/zc_mem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime/guest_memory.h"

namespace {

constexpr uint64_t kElem = KOLM_GUEST_ELEM_SIZE;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
  }
  return v;
}

struct WalkCase {
  uint32_t firstElem;
  uint64_t elemOffset;
  uint64_t length;
};

const WalkCase kWalks[] = {
    {0, 0, kElem},              // one whole element
    {0, 100, 50},               // inside one element
    {1, 4000, 200},             // crossing one boundary
    {0, 1234, 3 * kElem + 17},  // mid-element start, several elements
    {2, kElem - 1, kElem + 2},  // one byte, a whole element, one byte
    {1, 0, 4 * kElem},          // whole elements to the end
};

TEST(ZCMemTest, ElementWalkCopiesBothWaysAndZeroes) {
  for (const WalkCase& c : kWalks) {
    SCOPED_TRACE(testing::Message() << c.firstElem << "+" << c.elemOffset << " len " << c.length);
    KOLMTestGuestMemory guest(5);
    const uint64_t start = c.firstElem * kElem + c.elemOffset;
    std::string model = guest.All();

    // Into the guest.
    std::vector<uint8_t> data = Pattern(c.length, 7);
    KOLMFileIOInfo io = guest.IO(0, c.length, start);
    ASSERT_TRUE(KOLMZCMemCopy(&io, data.data(), data.size(), false));
    std::memcpy(model.data() + start, data.data(), data.size());
    ASSERT_TRUE(guest.All() == model);

    // Out of the guest, through a second descriptor at the same place.
    std::vector<uint8_t> back(c.length);
    ASSERT_TRUE(KOLMZCMemCopy(&io, back.data(), back.size(), true));
    EXPECT_EQ(back, data);

    // Zero the second half of the window: advance past the first half first.
    const uint64_t half = c.length / 2;
    KOLMFileIOInfo rest = io;
    KOLMAdvanceIO(&rest, half);
    EXPECT_EQ(rest.offset, half);
    EXPECT_EQ(rest.length, c.length - half);
    EXPECT_EQ(rest.firstElem * kElem + rest.elemOffset, start + half);
    EXPECT_LT(rest.elemOffset, kElem);
    ASSERT_TRUE(KOLMZCMemZero(&rest, c.length - half));
    std::memset(model.data() + start + half, 0, c.length - half);
    EXPECT_TRUE(guest.All() == model);
  }
}

TEST(ZCMemTest, PlainBufferCopiesZeroesAndAdvances) {
  std::vector<uint8_t> caller = Pattern(10000, 3);
  KOLMFileIOInfo io;
  io.buffer = caller.data();
  io.length = caller.size();
  io.offset = 4096;

  std::vector<uint8_t> mine(300);
  ASSERT_TRUE(KOLMZCMemCopy(&io, mine.data(), mine.size(), true));
  EXPECT_TRUE(std::equal(mine.begin(), mine.end(), caller.begin()));

  KOLMAdvanceIO(&io, 5000);
  EXPECT_EQ(io.buffer, caller.data() + 5000);
  EXPECT_EQ(io.offset, 9096u);
  EXPECT_EQ(io.length, 5000u);
  std::vector<uint8_t> data = Pattern(300, 99);
  ASSERT_TRUE(KOLMZCMemCopy(&io, data.data(), data.size(), false));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), caller.begin() + 5000));
  ASSERT_TRUE(KOLMZCMemZero(&io, 100));
  EXPECT_EQ(caller[5099], 0);
  EXPECT_EQ(caller[5100], data[100]);
  EXPECT_EQ(caller[4999], Pattern(10000, 3)[4999]);
}

TEST(ZCMemTest, UnreachableGuestMemoryIsFalse) {
  KOLMTestGuestMemory guest(2);
  std::vector<uint8_t> buf(kElem);
  // A closed descriptor.
  int dead = dup(guest.fd());
  ASSERT_GE(dead, 0);
  close(dead);
  KOLMFileIOInfo io = guest.IO(0, 100, 10);
  io.crossFd = dead;
  EXPECT_FALSE(KOLMZCMemCopy(&io, buf.data(), 100, true));
  EXPECT_FALSE(KOLMZCMemCopy(&io, buf.data(), 100, false));
  EXPECT_FALSE(KOLMZCMemZero(&io, 100));
  io.crossFd = -1;
  EXPECT_FALSE(KOLMZCMemCopy(&io, buf.data(), 100, true));
  // Reading past the end of the guest memory.
  KOLMGuestMemElem beyond{10 * kElem, kElem};
  io = guest.IO(0, 100, 0);
  io.buffer = &beyond;
  EXPECT_FALSE(KOLMZCMemCopy(&io, buf.data(), 100, true));
}

}  // namespace
