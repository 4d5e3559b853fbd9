// CRC-32 of the block and journal checksums: the zlib polynomial, seed 0.
// It is on disk: never change it. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of `length` bytes, continued from `crc` (0 starts a new one), so
// Crc32_Compute(b, nb, Crc32_Compute(a, na)) is the CRC of a followed by b.
uint32_t Crc32_Compute(const void* data, size_t length, uint32_t crc = 0);
