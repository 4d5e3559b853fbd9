/*
 * The header and its words share one zeroed block, so a single free releases both. Bit n lives in
 * word n / 64 at position n % 64. The two scans work a word at a time: they mask off the bits on
 * the wrong side of the start in the first word, and complement each word when a clear bit is
 * wanted.
 */
#include "kolm/platform/bit_vector.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kolm/platform/log.h"

BitVector* BitVector_SafeAlloc(uint32_t numBits) {
  // Widened to 64 bits so that rounding up cannot wrap for a count near 2^32; 65 bits give 128 /
  // 64 = 2 words.
  uint32_t numWords = static_cast<uint32_t>((uint64_t{numBits} + 63) / 64);
  size_t size = sizeof(BitVector) + size_t{numWords} * sizeof(uint64_t);
  auto* bv = static_cast<BitVector*>(calloc(1, size));
  if (bv == nullptr) {
    Panic("BitVector_SafeAlloc: out of memory for %u bits\n", numBits);
  }
  bv->numBits = numBits;
  bv->numWords = numWords;
  bv->words = reinterpret_cast<uint64_t*>(bv + 1);
  return bv;
}

void BitVector_Free(BitVector* bv) { free(bv); }

void BitVector_Set(BitVector* bv, uint32_t n) {
  assert(n < bv->numBits);
  bv->words[n / 64] |= uint64_t{1} << (n % 64);
}

void BitVector_Clear(BitVector* bv, uint32_t n) {
  assert(n < bv->numBits);
  bv->words[n / 64] &= ~(uint64_t{1} << (n % 64));
}

bool BitVector_Test(const BitVector* bv, uint32_t n) {
  assert(n < bv->numBits);
  return (bv->words[n / 64] >> (n % 64)) & 1;
}

uint32_t BitVector_NextBit(const BitVector* bv, uint32_t start, bool set) {
  if (start >= bv->numBits) {
    return BITVECTOR_NONE;
  }
  uint32_t w = start / 64;
  // Looking for a clear bit is looking for a set bit of the complement.
  uint64_t word = set ? bv->words[w] : ~bv->words[w];
  word &= ~uint64_t{0} << (start % 64);
  for (;;) {
    if (word != 0) {
      uint32_t n = w * 64 + static_cast<uint32_t>(__builtin_ctzll(word));
      // Complementing turns the unused tail of the last word into ones, so a hit can lie past the
      // end: with 70 bits, all set, the search for a clear one stops at 70 and gives none.
      return n < bv->numBits ? n : BITVECTOR_NONE;
    }
    if (++w == bv->numWords) {
      return BITVECTOR_NONE;
    }
    word = set ? bv->words[w] : ~bv->words[w];
  }
}

uint32_t BitVector_PrevBit(const BitVector* bv, uint32_t start, bool set) {
  if (bv->numBits == 0) {
    return BITVECTOR_NONE;
  }
  if (start >= bv->numBits) {
    start = bv->numBits - 1;
  }
  uint32_t w = start / 64;
  uint64_t word = set ? bv->words[w] : ~bv->words[w];
  uint32_t shift = 63 - start % 64;
  // Drops the bits above start: for start 5 the shift is 58, which leaves bits 0 to 5.
  word = (word << shift) >> shift;
  for (;;) {
    if (word != 0) {
      return w * 64 + 63 - static_cast<uint32_t>(__builtin_clzll(word));
    }
    // Tested before the decrement, so word 0 is still searched.
    if (w-- == 0) {
      return BITVECTOR_NONE;
    }
    word = set ? bv->words[w] : ~bv->words[w];
  }
}

uint32_t BitVector_CountSet(const BitVector* bv) {
  uint32_t count = 0;
  for (uint32_t w = 0; w < bv->numWords; w++) {
    count += static_cast<uint32_t>(__builtin_popcountll(bv->words[w]));
  }
  return count;
}
