// The data-block bitmaps of a data store: the layouts of the bitmap and the
// bitmap-summary blocks and the pure functions that read and change them.
// The allocation, free and unmapper copy operations are members of
// KOLMConcatChunk (kolm/storage/chunk.h). Pure functions of the buffers they
// are given: the caller holds the blocks. Allocation keeps out of the bitmaps
// the unmapper works on through KOLMAllocationGate, which the unmapper
// implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The bitmaps the unmapper works on: allocation keeps out of bitmaps
// [blockIdx, blockIdx + kBitmaps) of summary block sumBlockIdx while `working`.
struct KOLMUnmapWindow {
  static constexpr uint32_t kBitmaps = 4;
  bool working = false;
  uint64_t sumBlockIdx = 0;
  uint64_t blockIdx = 0;
};

// What data-block allocation needs of the unmapper: each allocation runs
// between BeginAllocation, which counts it in flight and hands out the window
// to keep out of, and EndAllocation, which may wake a pass waiting for quiet.
class KOLMAllocationGate {
 public:
  virtual KOLMUnmapWindow BeginAllocation() = 0;
  virtual void EndAllocation() = 0;

 protected:
  ~KOLMAllocationGate() = default;
};

// Bitmap block (block type 4), block v / P of the Bitmap concat chunk,
// little-endian:
//
//   offset  width   field
//   0       40      KOLMHeader, blkType 4
//   40      16      unmapped bits: bit g covers entries [512 g, 512 g + 512)
//   56      4       numBytes: bitmap bytes in use
//   60      4       reserved, zero
//   64      B - 64  bitmap: bit e (byte e / 8, bit e % 8) set = data block
//                   P x index + e allocated
//
// Bitmap-summary block (block type 5), block k of the BitmapSum concat chunk:
//
//   offset  width   field
//   0       40      KOLMHeader, blkType 5
//   40      4       numEntries: bitmap blocks described
//   44      4       reserved, zero
//   48 + 8j 4       free data blocks of bitmap block S x k + j
//   52 + 8j 4       bit 0 initialised, bits 1-31 entries covered
//
// P = 8 B - 512 entries per bitmap block, S = (B - 48) / 8 entries per
// summary block, B the metadata block size.
struct KOLMDataBitmap {
  static constexpr size_t kUnmappedOffset = 40;
  static constexpr size_t kUnmappedBytes = 16;
  static constexpr size_t kNumBytesOffset = 56;
  static constexpr size_t kBitsOffset = 64;
  static constexpr uint64_t kGroupEntries = 512;
  // The unmapped bits cover this many entries.
  static constexpr uint64_t kMaxEntries = kUnmappedBytes * 8 * kGroupEntries;

  static constexpr size_t kSumNumEntriesOffset = 40;
  static constexpr size_t kSumEntriesOffset = 48;
  static constexpr size_t kSumEntrySize = 8;
  static constexpr uint32_t kSumInitialised = 1;
};
static_assert(KOLMDataBitmap::kNumBytesOffset ==
              KOLMDataBitmap::kUnmappedOffset + KOLMDataBitmap::kUnmappedBytes);
static_assert(KOLMDataBitmap::kBitsOffset == KOLMDataBitmap::kNumBytesOffset + 8);
static_assert(KOLMDataBitmap::kMaxEntries == 65536);

// Whether a bitmap block of 2^metaBlkShift bytes fits its layout: its P
// entries must be covered by the 128 unmapped bits (so blocks of 4 and 8 KiB
// only); a larger block would need more unmapped bits than the 16 bytes
// before numBytes hold.
bool KOLMDataBitmapShiftFits(uint64_t metaBlkShift);

// Field access of a bitmap block.
uint32_t KOLMBitmapNumBytes(const uint8_t* block);
// numBytes as far as a block of `blockSize` bytes can hold it: never past the
// block's P entries, whatever the bytes on disk say.
uint64_t KOLMBitmapBytesInUse(const uint8_t* block, uint64_t blockSize);
void KOLMBitmapSetNumBytes(uint8_t* block, uint32_t numBytes);
bool KOLMBitmapTestBit(const uint8_t* block, uint64_t entry);
bool KOLMBitmapGroupUnmapped(const uint8_t* block, uint64_t group);
void KOLMBitmapSetGroupUnmapped(uint8_t* block, uint64_t group, bool unmapped);

// Field access of a summary block.
uint32_t KOLMBitmapSumNumEntries(const uint8_t* block);
void KOLMBitmapSumSetNumEntries(uint8_t* block, uint32_t n);
uint32_t KOLMBitmapSumFree(const uint8_t* block, uint64_t j);
void KOLMBitmapSumSetFree(uint8_t* block, uint64_t j, uint32_t free);
bool KOLMBitmapSumInitialised(const uint8_t* block, uint64_t j);
uint32_t KOLMBitmapSumCovered(const uint8_t* block, uint64_t j);
void KOLMBitmapSumSetEntry(uint8_t* block, uint64_t j, uint32_t free, bool initialised,
                           uint32_t covered);

// Sets or clears up to `count` bits from entry (8 byte + bit), whole bytes
// at a time where it can; stops at the end of the bytes in use
// (KOLMBitmapBytesInUse of the block's `blockSize`) and, when
// setting, at the first bit already set. *changed counts the bits changed,
// *handled the positions walked. When clearing, a clear bit is passed over
// (handled, not changed) and the first one's entry is put in *firstClear
// (UINT64_MAX when none); the unmapped bit of every group cleared in is
// cleared.
void KOLMBitmapBlkSetBits(uint8_t* block, uint64_t blockSize, uint64_t byte, uint32_t bit,
                          uint64_t count, bool set, uint64_t* changed, uint64_t* handled,
                          uint64_t* firstClear);

// The groups of a bitmap block the unmapper may unmap: wholly free (every
// entry of [512 g, 512 g + 512) clear), not marked unmapped, and wholly
// inside the bytes in use; ascending.
std::vector<uint64_t> KOLMBitmapFreeGroups(const uint8_t* block, uint64_t blockSize);
