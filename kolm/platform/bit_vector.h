// BitVector: a fixed number of bits, all clear at allocation, in 64-bit
// words. Not synchronised: its owner locks around it.
#pragma once

#include <cstdint>

struct BitVector {
  uint32_t numBits;
  uint32_t numWords;
  uint64_t* words;  // numWords words, in the same allocation; bits past numBits stay clear
};

// Returned by BitVector_NextBit when no bit qualifies.
constexpr uint32_t BITVECTOR_NONE = 0xFFFFFFFF;

// A vector of `numBits` clear bits; ends the process when memory is short,
// so the result is never null. Freed with BitVector_Free.
BitVector* BitVector_SafeAlloc(uint32_t numBits);
// Null is ignored.
void BitVector_Free(BitVector* bv);

// REQUIRES: n < bv->numBits for the three below.
void BitVector_Set(BitVector* bv, uint32_t n);
void BitVector_Clear(BitVector* bv, uint32_t n);
bool BitVector_Test(const BitVector* bv, uint32_t n);

// The lowest bit at or above `start` whose value is `set`; BITVECTOR_NONE
// when there is none (also for start >= numBits).
uint32_t BitVector_NextBit(const BitVector* bv, uint32_t start, bool set);
// The highest bit at or below `start` (numBits - 1 when start is past the
// end) whose value is `set`; BITVECTOR_NONE when there is none.
uint32_t BitVector_PrevBit(const BitVector* bv, uint32_t start, bool set);
// Number of set bits.
uint32_t BitVector_CountSet(const BitVector* bv);
