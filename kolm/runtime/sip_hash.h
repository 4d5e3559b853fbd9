// SipHash-2-4: the keyed 64-bit hash of values whose hash is stored or must
// agree across processes and hosts (name hashes, derived object numbers).
// Stateless functions; a state belongs to one caller and is not shared.
#pragma once

#include <cstddef>
#include <cstdint>

// One incremental computation, kept on the caller's stack.
struct SipHashState {
  uint64_t v0, v1, v2, v3;
  uint64_t total;      // bytes fed so far
  uint8_t tail[8];     // partial word; bytes past tailLength are zero
  uint8_t tailLength;  // 0 to 7
};

// Loads the published initial constants and clears the counters.
void SipHash_Init(SipHashState* state);
// REQUIRES: SipHash_Init just ran on `state`.
void SipHash_SetKey(SipHashState* state, const uint64_t key[2]);
// The process-wide fixed key. Stored hashes depend on it, so it never changes.
// REQUIRES: SipHash_Init just ran on `state`.
void SipHash_SetDefaultKey(SipHashState* state);
// Any split of the input over several calls gives the same hash.
void SipHash_Update(SipHashState* state, const void* data, size_t length);
// Stores the hash in *out and clears the whole state.
void SipHash_Final(SipHashState* state, uint64_t* out);
// Hash of one buffer under the default key.
uint64_t SipHash_Calc(const void* data, size_t length);
// Checks the published 64 test vectors (key 00..0f, messages 00 01 .. of
// length 0 to 63); a mismatch ends the process.
void SipHash_Test();
