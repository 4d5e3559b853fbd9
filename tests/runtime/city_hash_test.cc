/*
 * Pins the 64-bit hash to known numbers first and then ties the faster-path entry points to it.
 * The byte hash and its seeded form are compared with fixed values, while the quad and page
 * functions are compared with the byte hash over the same memory. A wrong constant therefore shows
 * in the value tables, and a mismatch confined to a variant points at that variant. Inputs come
 * from a formula, literals or fixed-seed generators, so runs repeat exactly and the tests share no
 * state.
 */
#include "kolm/runtime/city_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

namespace {

// The same number as the decimal 11160318154034397263 that PublishedValues expects for the empty
// text.
constexpr uint64_t kEmptyHash = 0x9ae16a3b2f90404full;

// The test input: byte i is ((i * 131 + 7) ^ (i >> 8)) mod 256.
std::vector<uint8_t> Pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; i++) {
    // Byte 0 is 7 and byte 1 is 138. The xor with i >> 8 keeps the pattern from repeating every
    // 256 bytes: byte 256 is 7 ^ 1 = 6, not 7 again, so mixed-up blocks of a long input change the
    // hash.
    bytes[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8));
  }
  return bytes;
}

TEST(CityHashTest, EmptyInput) {
  uint64_t word = 0;
  // The pointer is valid although the length is zero, so the result depends on the length alone.
  EXPECT_EQ(CityHash64(&word, 0), kEmptyHash);
  EXPECT_EQ(CityHash_HashQuads(&word, 0), kEmptyHash);
}

// Values of an independent implementation, for lengths at both edges of every
// length class (0, 1-3, 4-8, 9-16, 17-32, 33-64, longer) and a whole page;
// the seeded ones use the seed 0x0123456789abcdef.
TEST(CityHashTest, FixedValuesOfEveryLengthClass) {
  struct Case {
    size_t length;
    uint64_t hash;
    uint64_t seeded;
  } cases[] = {
      {0, 0x9ae16a3b2f90404full, 0x9f48347ecc763bbaull},
      {1, 0xe05a867168f54a05ull, 0x1fbbe28e8a7a05e0ull},
      {2, 0x078e39c5d64c62e3ull, 0xf0e02ae72015fd93ull},
      {3, 0x5854b77fad854ed7ull, 0xee71883fa3387380ull},
      {4, 0x389f06ac6005504eull, 0x4936b80b553fffa9ull},
      {5, 0x76d1b3d680127fb7ull, 0x2a77d91f5e7b7230ull},
      {7, 0xaf32d0d54393b0e1ull, 0x2e82bafba939819bull},
      {8, 0x8830c527e18fc339ull, 0xd67a7a90e7a148b4ull},
      {9, 0xc3b757655fcf6399ull, 0x20c96450693f49b5ull},
      {15, 0xa6d50def980a6ce8ull, 0xfeb2b98127d0e42cull},
      {16, 0x2794063321e135f4ull, 0x31291b181bdecc8eull},
      {17, 0xe775bb9faf73ccb3ull, 0x51b467fc6ed73b61ull},
      {31, 0x53899a3e811484e1ull, 0x1bd96834c4eccc09ull},
      {32, 0x1c66297a403e679cull, 0x015d48ee01caf08eull},
      {33, 0xb3ddccc491f2fecbull, 0xb0cf409867977809ull},
      {63, 0xc20326629ae9f773ull, 0xd23595e853b450faull},
      {64, 0x07a984fc2354f48aull, 0x1ed80b5498386a63ull},
      {65, 0xa85db1d278c7ac66ull, 0x686a6de397f25c05ull},
      {127, 0x92754ecffe772377ull, 0x78a954b3009c4c52ull},
      {128, 0xaad7cf44dc004b0cull, 0x4b1422fb3a9a31bfull},
      {129, 0x9e58deaaa50a6a1aull, 0x3b20cd99e5a538d8ull},
      {1000, 0xe3fbb7ac8273530aull, 0xed9a00d5658d3da7ull},
      {4096, 0x837c702afb562ef8ull, 0xb2f4ecd924ef9393ull},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Pattern(c.length);
    EXPECT_EQ(CityHash64(bytes.data(), c.length), c.hash) << "length " << c.length;
    // The seeded form runs on the same bytes, so a failure here with the line before passing
    // points at the seed mixing.
    EXPECT_EQ(CityHash64_WithSeed(bytes.data(), c.length, 0x0123456789abcdefull), c.seeded)
        << "length " << c.length;
    // Words are read byte-wise, so an odd address gives the same hash.
    std::vector<uint8_t> shifted(c.length + 1);
    // The copy starts at index 1 of a buffer one byte longer. For length 0 the pointer passed
    // below is one past the end, which may be formed but not read.
    std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
    EXPECT_EQ(CityHash64(shifted.data() + 1, c.length), c.hash) << "length " << c.length;
  }
}

// Values published elsewhere for these inputs; the seeded ones use the seed
// 112358.
TEST(CityHashTest, PublishedValues) {
  struct Case {
    std::string_view text;
    uint64_t hash;
  } cases[] = {
      {"", 11160318154034397263ull},
      {"0", 10408321403207385874ull},
      {"11", 6402675039859784247ull},
      {"test", 17703940110308125106ull},
      {"Moscow", 12507901496292878638ull},
      {"0123456789", 12631666426400459317ull},
      {"hello world", 12386028635079221413ull},
      {"lilei7_30709", 10448144543165062476ull},
      {"AMR-WB/16000-6.60", 12987950667314430627ull},
      {"How can you write a big system without C++?  -Paul Glick", 6237945311650045625ull},
  };
  for (const Case& c : cases) {
    // The view's size leaves out the terminating zero, so "hello world" is hashed as 11 bytes.
    EXPECT_EQ(CityHash64(c.text.data(), c.text.size()), c.hash) << "'" << c.text << "'";
  }
  struct SeedCase {
    std::string_view text;
    uint64_t hash;
  } seeded[] = {
      {"", 14404538258149959151ull},
      {"0123456789", 12757304017804637665ull},
      {"hello world", 4144044770257928618ull},
  };
  for (const SeedCase& c : seeded) {
    EXPECT_EQ(CityHash64_WithSeed(c.text.data(), c.text.size(), 112358), c.hash)
        << "'" << c.text << "'";
  }
}

TEST(CityHashTest, QuadsEqualTheByteHash) {
  std::mt19937_64 rng(20240611);
  // One buffer serves all counts, each hashing a prefix of it, so its size must be at least the
  // largest count below, 600.
  std::vector<uint64_t> words(600);
  for (uint64_t& w : words) {
    w = rng();
  }
  std::vector<uint32_t> counts;
  for (uint32_t n = 0; n <= 40; n++) {
    counts.push_back(n);
  }
  // Counts are in 8-byte words: 63, 64 and 65 surround 512 bytes, and 511, 512 and 513 surround a
  // 4096-byte page.
  counts.insert(counts.end(), {63, 64, 65, 511, 512, 513, 600});
  for (uint32_t n : counts) {
    // The byte length is eight times the count, so 1, 2 and 3 words are 8, 16 and 24 bytes and
    // fall into three different length classes.
    EXPECT_EQ(CityHash_HashQuads(words.data(), n), CityHash64(words.data(), n * 8ul))
        << "count " << n;
  }
}

TEST(CityHashTest, PageEqualsQuadsAndByteHash) {
  std::mt19937_64 rng(4096);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the generator is
    // handed in by reference so that successive random words differ.
    uint64_t (*word)(std::mt19937_64&, size_t);
  } cases[] = {
      {"zero", [](std::mt19937_64&, size_t) -> uint64_t { return 0; }},
      {"ones", [](std::mt19937_64&, size_t) -> uint64_t { return ~0ull; }},
      {"index", [](std::mt19937_64&, size_t i) -> uint64_t { return i; }},
      {"random", [](std::mt19937_64& r, size_t) -> uint64_t { return r(); }},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> page(512);
    for (size_t i = 0; i < page.size(); i++) {
      page[i] = c.word(rng, i);
    }
    // 512 words of 8 bytes make the 4096 bytes that the page function takes without a length.
    uint64_t plain = CityHash64(page.data(), 4096);
    EXPECT_EQ(CityHash_HashPage(page.data()), plain) << c.name;
    EXPECT_EQ(CityHash_HashQuads(page.data(), 512), plain) << c.name;
  }
  std::vector<uint8_t> bytes = Pattern(4096);
  // This is the 4096 entry of the fixed-value table, so the page hash is also held to a known
  // number and not just to agreement with the other functions.
  EXPECT_EQ(CityHash_HashPage(bytes.data()), 0x837c702afb562ef8ull);
}

}  // namespace
