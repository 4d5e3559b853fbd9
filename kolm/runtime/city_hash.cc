/*
 * Turns a byte string into a 64-bit hash by picking a routine for its length: 1 to 3 bytes, 4 to
 * 8, 9 to 16, 17 to 32, 33 to 64 or longer. The routines up to 64 bytes read head and tail words
 * that may overlap, so leftover bytes need no loop; the longest runs rounds of 64 bytes. The
 * word-array and page entries go directly to the routine that the general entry picks for that
 * length, so a change of the length limits must be made in both places.
 */
#include "kolm/runtime/city_hash.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ull;
constexpr uint64_t k1 = 0xb492b66fbe98f273ull;
constexpr uint64_t k2 = 0x9ae16a3b2f90404full;
constexpr uint64_t k3 = 0xc949d7c7509e6557ull;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ull;

constexpr size_t kPageSize = 4096;

struct WordPair {
  uint64_t first;
  uint64_t second;
};

// Words are little-endian whatever the host, so hashes agree between hosts.
inline uint64_t Fetch64(const uint8_t* p) {
  uint64_t v;
  // A copy instead of a cast keeps the load defined when p is unaligned, as s + n - 8 often is.
  memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

inline uint32_t Fetch32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}

// A product carries differences upward only; this folds the top 17 bits back into the low ones.
inline uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// Mixes 128 bits down to 64.
inline uint64_t HashLen16(uint64_t u, uint64_t v) {
  uint64_t a = (u ^ v) * kMul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * kMul;
  b ^= b >> 47;
  return b * kMul;
}

// REQUIRES: 1 <= n <= 3.
inline uint64_t HashLen1to3(const uint8_t* s, size_t n) {
  // The three picks cover every byte: n = 1 reads byte 0 three times, n = 2 reads 0, 1, 1 and n =
  // 3 reads 0, 1, 2.
  uint32_t y = static_cast<uint32_t>(s[0]) + (static_cast<uint32_t>(s[n >> 1]) << 8);
  uint32_t z = static_cast<uint32_t>(n) + (static_cast<uint32_t>(s[n - 1]) << 2);
  return ShiftMix(y * k2 ^ z * k3) * k2;
}

// REQUIRES: 4 <= n <= 8.
inline uint64_t HashLen4to8(const uint8_t* s, size_t n) {
  uint64_t a = Fetch32(s);
  // For n = 5 the two words are bytes 0 to 3 and 1 to 4; n is added so that the length counts as
  // well as the bytes.
  return HashLen16(n + (a << 3), Fetch32(s + n - 4));
}

// REQUIRES: 9 <= n <= 16.
inline uint64_t HashLen9to16(const uint8_t* s, size_t n) {
  uint64_t a = Fetch64(s);
  uint64_t b = Fetch64(s + n - 8);
  return HashLen16(a, std::rotr(b + n, static_cast<int>(n))) ^ b;
}

// REQUIRES: 17 <= n <= 32.
inline uint64_t HashLen17to32(const uint8_t* s, size_t n) {
  uint64_t a = Fetch64(s) * k1;
  uint64_t b = Fetch64(s + 8);
  uint64_t c = Fetch64(s + n - 8) * k2;
  uint64_t d = Fetch64(s + n - 16) * k0;
  return HashLen16(std::rotr(a - b, 43) + std::rotr(c, 30) + d, a + std::rotr(b ^ k3, 20) - c + n);
}

// REQUIRES: 33 <= n <= 64.
inline uint64_t HashLen33to64(const uint8_t* s, size_t n) {
  // Two passes of the same shape: the first is built on bytes 0 to 31, the second on the last 32,
  // which for n = 33 start at byte 1.
  uint64_t z = Fetch64(s + 24);
  uint64_t a = Fetch64(s) + (n + Fetch64(s + n - 16)) * k0;
  uint64_t b = std::rotr(a + z, 52);
  uint64_t c = std::rotr(a, 37);
  a += Fetch64(s + 8);
  c += std::rotr(a, 7);
  a += Fetch64(s + 16);
  uint64_t vf = a + z;
  uint64_t vs = b + std::rotr(a, 31) + c;
  a = Fetch64(s + 16) + Fetch64(s + n - 32);
  z = Fetch64(s + n - 8);
  b = std::rotr(a + z, 52);
  c = std::rotr(a, 37);
  a += Fetch64(s + n - 24);
  c += std::rotr(a, 7);
  a += Fetch64(s + n - 16);
  uint64_t wf = a + z;
  uint64_t ws = b + std::rotr(a, 31) + c;
  uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return ShiftMix(r * k0 + vs) * k2;
}

// A weak hash of 32 bytes with two seeds, the state step of the long loop.
inline WordPair WeakHashLen32WithSeeds(const uint8_t* s, uint64_t a, uint64_t b) {
  uint64_t w = Fetch64(s);
  uint64_t x = Fetch64(s + 8);
  uint64_t y = Fetch64(s + 16);
  uint64_t z = Fetch64(s + 24);
  a += w;
  b = std::rotr(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += std::rotr(a, 44);
  return {a + z, b + c};
}

// Hashes the last 64 bytes first, then every 64-byte block from the start
// (the last one again when n is a multiple of 64) with 56 bytes of state.
// REQUIRES: n > 64.
inline uint64_t HashLong(const uint8_t* s, size_t n) {
  uint64_t x = Fetch64(s + n - 40);
  uint64_t y = Fetch64(s + n - 16) + Fetch64(s + n - 56);
  uint64_t z = HashLen16(Fetch64(s + n - 48) + n, Fetch64(s + n - 24));
  WordPair v = WeakHashLen32WithSeeds(s + n - 64, n, z);
  WordPair w = WeakHashLen32WithSeeds(s + n - 32, y + k1, x);
  x = x * k1 + Fetch64(s);

  // At least 1 since n > 64, as the do-while needs. n = 65 and n = 128 give one round, n = 129
  // gives two; when n is a multiple of 64 the last block enters through the set-up alone.
  size_t blocks = (n - 1) / 64;
  do {
    x = std::rotr(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = std::rotr(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = std::rotr(z + w.first, 33) * k1;
    // v is renewed first because it takes w.first from before this round's update; s moves on only
    // after both have read the block.
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
    uint64_t t = z;
    z = x;
    x = t;
    s += 64;
  } while (--blocks != 0);
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                   HashLen16(v.second, w.second) + x);
}

}  // namespace

uint64_t CityHash64(const void* data, size_t length) {
  const uint8_t* s = static_cast<const uint8_t*>(data);
  if (length <= 32) {
    if (length > 16) {
      return HashLen17to32(s, length);
    }
    if (length > 8) {
      return HashLen9to16(s, length);
    }
    if (length >= 4) {
      return HashLen4to8(s, length);
    }
    // An empty input is answered without reading data, so data may then be null.
    return length == 0 ? k2 : HashLen1to3(s, length);
  }
  if (length <= 64) {
    return HashLen33to64(s, length);
  }
  return HashLong(s, length);
}

uint64_t CityHash64_WithSeed(const void* data, size_t length, uint64_t seed) {
  // Subtracting k2 turns the hash of an empty input into 0, so that input mixes as (0, seed).
  return HashLen16(CityHash64(data, length) - k2, seed);
}

uint64_t CityHash_HashQuads(const uint64_t* words, uint32_t count) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(words);
  // Widened before the multiplication: in 32 bits a count of 2^29 would wrap to 0 bytes.
  size_t n = static_cast<size_t>(count) * 8;
  switch (count) {
    case 0:
      return k2;
    case 1:
      return HashLen4to8(s, 8);
    case 2:
      return HashLen9to16(s, 16);
    case 3:
    case 4:
      return HashLen17to32(s, n);
    case 5:
    case 6:
    case 7:
    case 8:
      return HashLen33to64(s, n);
    default:
      return HashLong(s, n);
  }
}

uint64_t CityHash_HashPage(const void* page) {
  // A constant length: the set-up and the 63 block rounds compile straight.
  return HashLong(static_cast<const uint8_t*>(page), kPageSize);
}
