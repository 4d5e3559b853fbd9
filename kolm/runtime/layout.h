// Sizing arithmetic of a chunk store's metadata: entries per reference-count,
// bitmap and bitmap-summary block, reference-count and chunk sizes, payload
// rounding and the block-size shift check. Pure functions, any thread.
#pragma once

#include <cstdint>

constexpr uint64_t KOLMLogNumHdrBlks = 2;
constexpr uint64_t KOLMDefaultMaxNumPLogBlocks = 16383;
constexpr uint64_t KOLMDefaultMaxNumLLogBlocks = 16383;
constexpr uint64_t KOLMDefaultCcmapBlks = 131072;
// The largest block-size shift.
constexpr uint64_t KOLMMaxBlkizeShift = 19;

// Every per-block count below assumes a block of at least 4096 bytes, as
// KOLMValidateBlkSizeShift guarantees.

// u64 entries after the 48-byte head of a reference-count block.
uint64_t KOLMNumEntPerRefCBlk(uint64_t blockSize);
// u64 entries after the 48-byte head of a bitmap-summary block.
uint64_t KOLMNumEntPerBitmapSum(uint64_t blockSize);
// Data blocks tracked by the bits after the 64-byte head of a bitmap block.
uint64_t KOLMNumEntPerBitmap(uint64_t blockSize);
// Bytes of reference-count blocks for `bytes` of space, one entry per block.
uint64_t KOLMGetRefCountChunkSize(uint32_t blockSize, uint64_t bytes);
// Bytes of one chunk: both logs with their header blocks, the chunk map, two
// further metadata blocks, the two payloads, the reference-count areas of the
// chunk map and of the metadata payload, and the data payload's bitmap and
// bitmap-summary blocks. All products are 64-bit, so the largest shifts do
// not wrap.
// REQUIRES: KOLMValidateBlkSizeShift(dataBlkShift, metaBlkShift).
uint64_t KOLMOneChunkSizeOf(uint64_t metaBlkShift, uint64_t dataBlkShift,
                            uint64_t metaStoreNumBytes, uint64_t dataStoreNumBytes);
// KOLMOneChunkSizeOf of a parameter record with the fields metaBlkShift,
// dataBlkShift, metaStoreNumBytes and dataStoreNumBytes (the server's
// KOLMParam); a template so the runtime needs no server header.
template <typename Param>
uint64_t KOLMOneChunkSize(const Param& param) {
  return KOLMOneChunkSizeOf(param.metaBlkShift, param.dataBlkShift, param.metaStoreNumBytes,
                            param.dataStoreNumBytes);
}
// `bytes` rounded up to whole bitmap spans (the data one bitmap block
// tracks), then to whole metadata blocks.
uint64_t KOLMDataPayloadRoundByteSize(uint64_t metaBlockSize, uint64_t dataBlockSize,
                                      uint64_t bytes);
// Both blocks at least 4096 bytes, the data block no larger than the metadata
// block, and the metadata shift at most KOLMMaxBlkizeShift.
bool KOLMValidateBlkSizeShift(uint64_t dataBlkShift, uint64_t metaBlkShift);
