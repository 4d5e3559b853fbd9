/*
 * Computes a keyed 64-bit SipHash-2-4, either in one call or piece by piece. The caller's state
 * holds four mixing words, the byte count and up to seven leftover bytes. Init loads it, a key is
 * XORed in, Update folds in whole 8-byte words, and Final adds the leftover bytes and the length,
 * then zeroes the state. The steps must run in that order, and a state that has been through Final
 * needs Init again. The self-test runs the same steps over known messages and panics on a
 * mismatch.
 */
#include "kolm/runtime/sip_hash.h"

#include <bit>
#include <cstring>

#include "kolm/platform/log.h"

namespace {

// Name hashes on disk were computed under this key: never change it.
constexpr uint8_t kDefaultKeyBytes[16] = {0x67, 0x4b, 0xd0, 0x91, 0x2e, 0x5c, 0x3f, 0x8a,
                                          0xe4, 0x25, 0x9a, 0x7c, 0xd0, 0x1f, 0x6b, 0x3e};

// SipHash-2-4 of messages 00 01 02 ... of length 0 to 63 under key 00 01 .. 0f.
constexpr uint64_t kTestVectors[64] = {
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

// Copies with memcpy because p may have any alignment. Bytes 00 01 .. 07 load as
// 0x0706050403020100 on either byte order, which keeps hashes equal across hosts.
inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

// Lines here use values changed above them, so reordering them or altering a rotation count
// changes the hashes, stored ones included.
inline void SipRound(SipHashState* s) {
  s->v0 += s->v1;
  s->v1 = std::rotl(s->v1, 13);
  s->v1 ^= s->v0;
  s->v0 = std::rotl(s->v0, 32);
  s->v2 += s->v3;
  s->v3 = std::rotl(s->v3, 16);
  s->v3 ^= s->v2;
  s->v0 += s->v3;
  s->v3 = std::rotl(s->v3, 21);
  s->v3 ^= s->v0;
  s->v2 += s->v1;
  s->v1 = std::rotl(s->v1, 17);
  s->v1 ^= s->v2;
  s->v2 = std::rotl(s->v2, 32);
}

// The word goes into v3 before the two rounds and into v0 after them.
inline void Compress(SipHashState* s, uint64_t m) {
  s->v3 ^= m;
  SipRound(s);
  SipRound(s);
  s->v0 ^= m;
}

}  // namespace

void SipHash_Init(SipHashState* state) {
  state->v0 = 0x736f6d6570736575ull;
  state->v1 = 0x646f72616e646f6dull;
  state->v2 = 0x6c7967656e657261ull;
  state->v3 = 0x7465646279746573ull;
  state->total = 0;
  memset(state->tail, 0, sizeof(state->tail));
  state->tailLength = 0;
}

// The key is XORed over the initial constants, so a second call mixes both keys and repeating the
// same key cancels it out.
void SipHash_SetKey(SipHashState* state, const uint64_t key[2]) {
  state->v0 ^= key[0];
  state->v1 ^= key[1];
  state->v2 ^= key[0];
  state->v3 ^= key[1];
}

void SipHash_SetDefaultKey(SipHashState* state) {
  const uint64_t key[2] = {LoadLE64(kDefaultKeyBytes), LoadLE64(kDefaultKeyBytes + 8)};
  SipHash_SetKey(state, key);
}

// Fed 3 bytes and then 12, the second call takes 5 to complete the first word, compresses it, and
// leaves 7 in the tail.
void SipHash_Update(SipHashState* state, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  state->total += length;
  if (state->tailLength != 0) {
    size_t take = 8 - state->tailLength;
    if (take > length) {
      take = length;
    }
    memcpy(state->tail + state->tailLength, p, take);
    state->tailLength += take;
    p += take;
    length -= take;
    if (state->tailLength < 8) {
      return;
    }
    Compress(state, LoadLE64(state->tail));
    // Cleared so that a shorter remainder copied in later has zeros behind it, which Final relies
    // on.
    memset(state->tail, 0, sizeof(state->tail));
    state->tailLength = 0;
  }
  for (; length >= 8; p += 8, length -= 8) {
    Compress(state, LoadLE64(p));
  }
  if (length != 0) {
    memcpy(state->tail, p, length);
    state->tailLength = length;
  }
}

void SipHash_Final(SipHashState* state, uint64_t* out) {
  // The tail's unused bytes are zero, so the length byte can simply be ORed in.
  uint64_t last = (state->total & 0xff) << 56 | LoadLE64(state->tail);
  // For the 15 bytes 00 01 .. 0e this word is 0x0f0e0d0c0b0a0908: seven tail bytes under the
  // length. At most seven bytes are left over, so the top byte is free. A 256-byte message has
  // length byte 0.
  Compress(state, last);
  state->v2 ^= 0xff;
  SipRound(state);
  SipRound(state);
  SipRound(state);
  SipRound(state);
  *out = state->v0 ^ state->v1 ^ state->v2 ^ state->v3;
  memset(state, 0, sizeof(*state));
}

uint64_t SipHash_Calc(const void* data, size_t length) {
  SipHashState state;
  SipHash_Init(&state);
  SipHash_SetDefaultKey(&state);
  SipHash_Update(&state, data, length);
  uint64_t out;
  SipHash_Final(&state, &out);
  return out;
}

void SipHash_Test() {
  uint8_t bytes[64];
  for (int i = 0; i < 64; i++) {
    bytes[i] = static_cast<uint8_t>(i);
  }
  const uint64_t key[2] = {LoadLE64(bytes), LoadLE64(bytes + 8)};
  // Lengths 0 to 63 cover the empty message and tails of 0 to 7 bytes after zero to seven full
  // words.
  for (int i = 0; i < 64; i++) {
    Warning("testing vector %d\n", i);
    SipHashState state;
    SipHash_Init(&state);
    SipHash_SetKey(&state, key);
    SipHash_Update(&state, bytes, i);
    uint64_t out;
    SipHash_Final(&state, &out);
    if (out != kTestVectors[i]) {
      Panic("test vector failed for %d bytes\n", i);
    }
  }
}
