/*
 * Checks the SipHash functions against fixed results and against each other. The vector and split
 * cases share a helper that runs the incremental calls in their order (init, set key, updates,
 * final) on prefixes of a message whose bytes count up from 0. The default-key cases hold that
 * same sequence against the one-shot SipHash_Calc and stored values. The self-test case reads its
 * results from captured log lines instead. No case here starts the fiber runtime.
 */
#include "kolm/runtime/sip_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/runtime/runtime_fixture.h"

namespace {

// The published SipHash-2-4 vectors: key 00 01 .. 0f, message 00 01 .. of
// length i at index i.
constexpr uint64_t kVectors[64] = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
    0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull, 0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull,
    0xbed65cf21aa2ee98ull, 0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull, 0x2f2e6163076bcfadull,
    0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull, 0xad87a3535c49ef28ull, 0x32d892fad841c342ull,
    0x7127512f72f27cceull, 0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull, 0x9abfd8766a33735cull,
    0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull, 0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull,
    0xf935451de4f21df2ull, 0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull, 0xa192d576b245165aull,
    0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full, 0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull,
    0xb78dbfaf3a8d83bdull, 0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull, 0x958a324ceb064572ull,
};

// Key words of the bytes 00 01 .. 0f.
constexpr uint64_t kVectorKey[2] = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

// Byte i holds i, so the first n bytes are the input that belongs to kVectors[n].
struct Message {
  uint8_t bytes[64];
  Message() {
    for (int i = 0; i < 64; i++) {
      bytes[i] = static_cast<uint8_t>(i);
    }
  }
};

// Feeds `bytes` in slices of the given sizes, the rest in one last call.
uint64_t HashInSlices(const uint64_t key[2], const uint8_t* bytes, size_t length,
                      const std::vector<size_t>& slices) {
  SipHashState state;
  SipHash_Init(&state);
  SipHash_SetKey(&state, key);
  size_t done = 0;
  for (size_t slice : slices) {
    // Clamped to what is left, so done never passes length and the subtraction cannot wrap. Slices
    // 3, 5, 8 with length 6 give updates of 3, 3 and 0 bytes.
    size_t n = std::min(slice, length - done);
    SipHash_Update(&state, bytes + done, n);
    done += n;
  }
  // With no slices this single call carries the whole message. When the slices have used it up, it
  // is an update of 0 bytes, which must not change the hash.
  SipHash_Update(&state, bytes + done, length - done);
  uint64_t out;
  SipHash_Final(&state, &out);
  return out;
}

TEST(SipHashTest, PublishedVectors) {
  Message m;
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(HashInSlices(kVectorKey, m.bytes, i, {}), kVectors[i]) << "length " << i;
  }
}

TEST(SipHashTest, AnySplitGivesTheSameHash) {
  // A SipHash word is 8 bytes, and the splits end on and beside that boundary: 3 + 5 fills a word
  // exactly, 9 leaves one byte over, and 5, 0, 3 puts an empty update inside a half-filled word.
  const std::vector<std::vector<size_t>> splits = {
      {3, 5, 8},
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {7, 1, 7, 1, 7},
      {0, 0, 16},
      {8, 8, 8, 8, 8, 8},
      {9, 15, 2},
      {63},
      {5, 0, 3, 0, 11},
  };
  Message m;
  for (size_t length = 0; length < 64; length++) {
    for (const auto& split : splits) {
      EXPECT_EQ(HashInSlices(kVectorKey, m.bytes, length, split), kVectors[length])
          << "length " << length << ", first slice " << split[0];
    }
  }
  // Whole words fed from an odd offset of the caller's buffer.
  uint8_t shifted[65];
  memcpy(shifted + 1, m.bytes, 64);
  EXPECT_EQ(HashInSlices(kVectorKey, shifted + 1, 63, {}), kVectors[63]);
}

TEST(SipHashTest, FinalClearsTheState) {
  Message m;
  SipHashState state;
  SipHash_Init(&state);
  SipHash_SetDefaultKey(&state);
  // 13 bytes are one whole word and a tail of 5, so both kinds of input have gone in before the
  // state is compared with zero.
  SipHash_Update(&state, m.bytes, 13);
  uint64_t out = 0;
  SipHash_Final(&state, &out);
  EXPECT_EQ(out, SipHash_Calc(m.bytes, 13));
  SipHashState zero;
  // memset also zeroes any padding, which the memcmp over the whole struct would otherwise read as
  // unset bytes.
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&state, &zero, sizeof(state)), 0);
}

// The default key belongs to the on-disk format: stored name hashes were
// computed with it, so these values must never change.
TEST(SipHashTest, DefaultKeyIsFixed) {
  Message m;
  struct Case {
    size_t length;
    uint64_t hash;
  } cases[] = {
      {0, 0x31aee89466353c35ull},
      {16, 0x02199a0888ca873cull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SipHash_Calc(m.bytes, c.length), c.hash) << "length " << c.length;
  }
  // A caller's typical sequence: a UUID's 16 bytes, then an 8-byte snapshot id.
  SipHashState state;
  SipHash_Init(&state);
  SipHash_SetDefaultKey(&state);
  SipHash_Update(&state, m.bytes, 16);
  SipHash_Update(&state, m.bytes + 16, 8);
  uint64_t out;
  SipHash_Final(&state, &out);
  EXPECT_EQ(out, SipHash_Calc(m.bytes, 24));
  EXPECT_NE(out, HashInSlices(kVectorKey, m.bytes, 24, {}));
}

TEST(SipHashTest, SelfTestPassesAndLogsEachVector) {
  LogCapture capture;
  SipHash_Test();
  std::vector<std::string> lines = LogCapture::Lines();
  // Stops the test on a wrong count, since lines[63] could otherwise be read past the end. The
  // capture emptied the shared list when it was built.
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_NE(lines[0].find("testing vector 0"), std::string::npos);
  EXPECT_NE(lines[63].find("testing vector 63"), std::string::npos);
}

}  // namespace
