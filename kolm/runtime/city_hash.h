// CityHash64 (the 1.0.3 algorithm) for in-memory keys of hash maps and cache
// shards, with fixed-length forms for arrays of 64-bit words and 4096-byte
// pages. Pure functions, safe from any thread; never store these hashes.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t CityHash64(const void* data, size_t length);
// The 16-byte mixer of (CityHash64 - k2, seed).
uint64_t CityHash64_WithSeed(const void* data, size_t length, uint64_t seed);
// CityHash64 of the count x 8 bytes of `words` in memory order.
uint64_t CityHash_HashQuads(const uint64_t* words, uint32_t count);
// CityHash64 of the 4096 bytes at `page`.
uint64_t CityHash_HashPage(const void* page);
