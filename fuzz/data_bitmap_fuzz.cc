// Arbitrary bytes as a bitmap block read from disk: the unmapper's scan for
// free groups and the bit walks of allocation and free must stay inside the
// block whatever numBytes and the unmapped bits say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kolm/storage/data_bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (uint64_t blockSize : {uint64_t{4096}, uint64_t{8192}}) {
    std::vector<uint8_t> block(blockSize, 0);
    memcpy(block.data(), data, size < blockSize ? size : blockSize);
    for (uint64_t g : KOLMBitmapFreeGroups(block.data(), blockSize)) {
      if (g >= KOLMDataBitmap::kUnmappedBytes * 8) {
        __builtin_trap();
      }
    }
    // A start and a count from the input's last bytes.
    uint64_t start = size >= 2 ? (data[size - 2] | data[size - 1] << 8) : 0;
    uint64_t count = size >= 3 ? data[size - 3] * 97u : 1;
    uint64_t changed = 0;
    uint64_t handled = 0;
    uint64_t firstClear = 0;
    const bool set = size > 0 && (data[0] & 1);
    KOLMBitmapBlkSetBits(block.data(), blockSize, start / 8, static_cast<uint32_t>(start % 8),
                         count, set, &changed, &handled, &firstClear);
    if (changed > handled || handled > count) {
      __builtin_trap();
    }
  }
  return 0;
}
