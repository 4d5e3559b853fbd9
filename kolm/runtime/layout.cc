/*
 * Computes how many metadata blocks a chunk store needs and how large a chunk becomes. The
 * per-block counts take the block's head off first; the sizing functions divide by those counts
 * and round up, so a partly used block counts in full. Block sizes must pass the shift check
 * beforehand, since the counts subtract the head with only an assert in front.
 */
#include "kolm/runtime/layout.h"

#include <cassert>

namespace {

constexpr uint64_t kMinBlockSize = 4096;
constexpr uint64_t kRefCHeadBytes = 48;
constexpr uint64_t kBitmapSumHeadBytes = 48;
constexpr uint64_t kBitmapHeadBits = 512;

// Overflow-free ceil(a / b).
// REQUIRES: b != 0.
uint64_t DivRoundUp(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

uint64_t RoundUp(uint64_t a, uint64_t b) { return DivRoundUp(a, b) * b; }

}  // namespace

// A 4096-byte block holds (4096 - 48) / 8 = 506 entries.
uint64_t KOLMNumEntPerRefCBlk(uint64_t blockSize) {
  assert(blockSize >= kMinBlockSize);
  return (blockSize - kRefCHeadBytes) / 8;
}

uint64_t KOLMNumEntPerBitmapSum(uint64_t blockSize) {
  assert(blockSize >= kMinBlockSize);
  return (blockSize - kBitmapSumHeadBytes) / 8;
}

// One bit per data block: 4096 * 8 - 512 = 32256 for a 4096-byte block.
uint64_t KOLMNumEntPerBitmap(uint64_t blockSize) {
  assert(blockSize >= kMinBlockSize);
  return blockSize * 8 - kBitmapHeadBits;
}

// For 1 GiB in 4096-byte blocks, 262144 entries at 506 per block take 519 blocks, or 2125824
// bytes. Zero bytes take none.
uint64_t KOLMGetRefCountChunkSize(uint32_t blockSize, uint64_t bytes) {
  uint64_t entries = DivRoundUp(bytes, blockSize);
  uint32_t perBlock = static_cast<uint32_t>(KOLMNumEntPerRefCBlk(blockSize));
  return static_cast<uint64_t>(blockSize) * DivRoundUp(entries, perBlock);
}

uint64_t KOLMOneChunkSizeOf(uint64_t metaBlkShift, uint64_t dataBlkShift,
                            uint64_t metaStoreNumBytes, uint64_t dataStoreNumBytes) {
  assert(KOLMValidateBlkSizeShift(dataBlkShift, metaBlkShift));
  const uint32_t m = uint32_t{1} << metaBlkShift;
  const uint32_t d = uint32_t{1} << dataBlkShift;
  // Widened before any product: at shift 19 the chunk map alone is 2^19 * 2^17 = 2^36 bytes.
  const uint64_t metaBlock = m;

  uint64_t ccmapRefC = KOLMGetRefCountChunkSize(m, metaBlock * KOLMDefaultCcmapBlks);
  uint64_t metaRefC = KOLMGetRefCountChunkSize(m, metaStoreNumBytes);
  // The bits count data blocks of d bytes, but the bitmap itself is stored in metadata blocks of m
  // bytes.
  uint64_t bitmapBlocks = DivRoundUp(DivRoundUp(dataStoreNumBytes, d), KOLMNumEntPerBitmap(m));
  uint64_t summaryBlocks = DivRoundUp(bitmapBlocks, KOLMNumEntPerBitmapSum(m));

  uint64_t plog = (KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks) * metaBlock;
  uint64_t ccmapAndLLog =
      (KOLMDefaultCcmapBlks + KOLMLogNumHdrBlks + KOLMDefaultMaxNumLLogBlocks) * metaBlock;
  return ccmapRefC + metaRefC + plog + ccmapAndLLog + metaStoreNumBytes + dataStoreNumBytes +
         2 * metaBlock + bitmapBlocks * metaBlock + summaryBlocks * metaBlock;
}

uint64_t KOLMDataPayloadRoundByteSize(uint64_t metaBlockSize, uint64_t dataBlockSize,
                                      uint64_t bytes) {
  // With 4096-byte blocks a span is 4096 * 32256 = 132120576 bytes; one byte rounds up to that,
  // and zero stays zero.
  uint64_t span = dataBlockSize * KOLMNumEntPerBitmap(metaBlockSize);
  return RoundUp(RoundUp(bytes, span), metaBlockSize);
}

bool KOLMValidateBlkSizeShift(uint64_t dataBlkShift, uint64_t metaBlkShift) {
  // Comparing shifts rather than sizes keeps absurd shifts from overflowing.
  constexpr uint64_t kMinShift = 12;  // 4096 bytes
  // The metadata shift needs no lower bound of its own: it is at least the data shift, which is at
  // least 12.
  return metaBlkShift <= KOLMMaxBlkizeShift && dataBlkShift <= metaBlkShift &&
         dataBlkShift >= kMinShift;
}
