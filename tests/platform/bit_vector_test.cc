// The base library's bit vector: set, clear, test, the next set or clear bit
// across word boundaries, counts, and sizes that end inside a word.
#include "kolm/platform/bit_vector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BitVectorTest, NextBitAndCountAcrossWords) {
  struct Case {
    uint32_t numBits;
    std::vector<uint32_t> set;
    uint32_t start;
    uint32_t nextSet;
    uint32_t nextClear;
  };
  const Case cases[] = {
      {1, {}, 0, BITVECTOR_NONE, 0},
      {1, {0}, 0, 0, BITVECTOR_NONE},
      {64, {63}, 1, 63, 1},
      {65, {0, 1, 2}, 0, 0, 3},
      // A full first word: the clear bit is found in the second.
      {130, {}, 0, BITVECTOR_NONE, 0},
      {130, {64, 129}, 65, 129, 65},
      {130, {129}, 129, 129, BITVECTOR_NONE},
      {130, {5}, 130, BITVECTOR_NONE, BITVECTOR_NONE},
      {512, {0, 511}, 1, 511, 1},
  };
  for (const Case& c : cases) {
    BitVector* bv = BitVector_SafeAlloc(c.numBits);
    EXPECT_EQ(bv->numBits, c.numBits);
    for (uint32_t n : c.set) BitVector_Set(bv, n);
    EXPECT_EQ(BitVector_CountSet(bv), c.set.size()) << c.numBits;
    EXPECT_EQ(BitVector_NextBit(bv, c.start, true), c.nextSet) << c.numBits << "/" << c.start;
    EXPECT_EQ(BitVector_NextBit(bv, c.start, false), c.nextClear) << c.numBits << "/" << c.start;
    for (uint32_t n : c.set) {
      EXPECT_TRUE(BitVector_Test(bv, n));
      BitVector_Clear(bv, n);
      EXPECT_FALSE(BitVector_Test(bv, n));
    }
    EXPECT_EQ(BitVector_CountSet(bv), 0u);
    BitVector_Free(bv);
  }
}

TEST(BitVectorTest, AFullVectorHasNoClearBitPastItsEnd) {
  // 70 bits: the second word's unused bits must not read as clear bits.
  BitVector* bv = BitVector_SafeAlloc(70);
  for (uint32_t n = 0; n < 70; n++) BitVector_Set(bv, n);
  EXPECT_EQ(BitVector_NextBit(bv, 0, false), BITVECTOR_NONE);
  EXPECT_EQ(BitVector_CountSet(bv), 70u);
  BitVector_Clear(bv, 69);
  EXPECT_EQ(BitVector_NextBit(bv, 0, false), 69u);
  BitVector_Free(bv);
  BitVector_Free(nullptr);
}

TEST(BitVectorTest, PrevBitSearchesDownAcrossWords) {
  // 130 bits: three words, the last one mostly unused.
  BitVector* bv = BitVector_SafeAlloc(130);
  EXPECT_EQ(BitVector_PrevBit(bv, 129, true), BITVECTOR_NONE);
  EXPECT_EQ(BitVector_PrevBit(bv, 500, false), 129u);
  BitVector_Set(bv, 3);
  BitVector_Set(bv, 64);
  BitVector_Set(bv, 127);
  struct Case {
    uint32_t start;
    bool set;
    uint32_t want;
  };
  const Case cases[] = {
      {129, true, 127},          {127, true, 127},  {126, true, 64}, {64, true, 64}, {63, true, 3},
      {2, true, BITVECTOR_NONE}, {127, false, 126}, {64, false, 63}, {3, false, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BitVector_PrevBit(bv, c.start, c.set), c.want) << c.start << " " << c.set;
  }
  for (uint32_t n = 0; n < 130; n++) BitVector_Set(bv, n);
  EXPECT_EQ(BitVector_PrevBit(bv, 129, false), BITVECTOR_NONE);
  BitVector_Clear(bv, 0);
  EXPECT_EQ(BitVector_PrevBit(bv, 129, false), 0u);
  BitVector_Free(bv);
}

}  // namespace
