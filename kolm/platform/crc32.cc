#include "kolm/platform/crc32.h"

#include <isa-l/crc.h>

// ISA-L's folding CRC (carry-less multiplication where the processor has it) gives zlib's
// values, seeds included, at several times zlib's speed: the journal's replay checks every
// byte it reads.
uint32_t Crc32_Compute(const void* data, size_t length, uint32_t crc) {
  // An empty piece keeps the seed of a chain.
  if (length == 0) {
    return crc;
  }
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), length);
}
