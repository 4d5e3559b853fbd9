// CRC-32 against values computed by Python's zlib.crc32, whole and chained.
#include "kolm/platform/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Byte i is i mod 256, so Pattern(4096) is sixteen runs of 0x00 to 0xff. It contains zero bytes,
// so its length must come from size().
std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(static_cast<char>(i & 0xff));
  }
  return s;
}

TEST(Crc32Test, MatchesZlibKnownValues) {
  struct Case {
    std::string data;
    uint32_t crc;  // python3 -c "import zlib; print(hex(zlib.crc32(data)))"
  };
  // A string built from a bare literal ends at its first zero byte, which is why the two 4096-byte
  // inputs use explicit lengths.
  const Case cases[] = {
      {"", 0x00000000},
      {"a", 0xe8b7be43},
      {"123456789", 0xcbf43926},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339},
      {std::string(4096, '\0'), 0xc71c0011},
      {Pattern(4096), 0xa2912082},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32_Compute(c.data.data(), c.data.size()), c.crc) << "size " << c.data.size();
  }
}

TEST(Crc32Test, ChainedPiecesEqualTheWhole) {
  const std::string data = Pattern(4096);
  const uint32_t whole = Crc32_Compute(data.data(), data.size());
  // Split points include empty pieces at either end and a one-byte piece.
  const std::vector<size_t> splits = {0, 1, 4, 1000, 4095, 4096};
  for (size_t split : splits) {
    uint32_t crc = Crc32_Compute(data.data(), split);
    // The first result seeds the second call. At split 4096 the pointer is one past the last byte,
    // which is valid because the length is 0.
    crc = Crc32_Compute(data.data() + split, data.size() - split, crc);
    EXPECT_EQ(crc, whole) << "split at " << split;
  }
}

// Long and unaligned pieces, seeded or not (the folding paths of a fast implementation).
TEST(Crc32Test, LongAndUnalignedPiecesMatchZlib) {
  const std::string mib = Pattern(1 << 20);
  EXPECT_EQ(Crc32_Compute(mib.data(), mib.size()), 0x04d0e435u);
  std::string odd;
  for (size_t i = 0; i < 100003; i++) {
    odd.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  }
  // python3: zlib.crc32(q[5:]) and zlib.crc32(q[5:], 0x12345678)
  EXPECT_EQ(Crc32_Compute(odd.data() + 5, odd.size() - 5), 0x62cce155u);
  EXPECT_EQ(Crc32_Compute(odd.data() + 5, odd.size() - 5, 0x12345678), 0x53d93607u);
  for (size_t split : {1, 7, 63, 64, 65, 4097, 99990}) {
    uint32_t crc = Crc32_Compute(odd.data() + 5, split, 0x12345678);
    crc = Crc32_Compute(odd.data() + 5 + split, odd.size() - 5 - split, crc);
    EXPECT_EQ(crc, 0x53d93607u) << "split at " << split;
  }
}

TEST(Crc32Test, EmptyPieceKeepsTheSeed) {
  const uint32_t seed = Crc32_Compute("123456789", 9);
  // A null pointer is allowed only because the length is 0.
  EXPECT_EQ(Crc32_Compute(nullptr, 0, seed), seed);
  EXPECT_EQ(Crc32_Compute(nullptr, 0), 0u);
}

}  // namespace
