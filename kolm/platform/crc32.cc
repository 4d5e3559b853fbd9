#include "kolm/platform/crc32.h"

#include <zlib.h>

uint32_t Crc32_Compute(const void* data, size_t length, uint32_t crc) {
  // zlib answers a null buffer with the initial value, which would drop the
  // seed of an empty piece in a chain.
  if (length == 0) {
    return crc;
  }
  // crc32_z takes a size_t length; plain crc32 would cut it to 32 bits.
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}
