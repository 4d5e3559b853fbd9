// The chunk tree (block type 46), which maps byte ranges of a store's concat
// chunks onto raw chunks, and the two test trees (48, 49; the extent test
// layout also under block type 0): keys, records and callbacks. Plain values
// and pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/tree_callbacks.h"

// Chunk tree key, 8 bytes, one little-endian u64:
//
//   bits   field
//   0-3    concat-chunk type (KOLMConcatChunkType)
//   4-63   start offset of the extent in that concat chunk, bytes (60 bits)
//
// Order: type, then offset. The six concat chunks are separate address spaces.
struct KOLMChunkTreeKey {
  static constexpr size_t kSize = 8;
  static constexpr uint64_t kMaxOffset = (uint64_t{1} << 60) - 1;

  uint8_t bytes[kSize] = {};

  static KOLMChunkTreeKey Make(uint8_t type, uint64_t offset);
  uint64_t raw() const { return KOLMLoadLE64(bytes); }
  uint8_t type() const { return static_cast<uint8_t>(raw() & 0xf); }
  uint64_t offset() const { return raw() >> 4; }

  friend bool operator==(const KOLMChunkTreeKey&, const KOLMChunkTreeKey&) = default;
};
static_assert(sizeof(KOLMChunkTreeKey) == KOLMChunkTreeKey::kSize);

// The type's name, ",", the offset; a type without a name fails the stream and
// writes nothing.
std::ostream& operator<<(std::ostream& os, const KOLMChunkTreeKey& key);

// Chunk tree record, 32 bytes:
//
//   offset  width  field
//   0       16     UUID of the raw chunk that holds the bytes
//   16      8      start offset of the extent in the raw chunk, bytes
//   24      8      length of the extent, bytes
struct KOLMChunkTreeVal {
  static constexpr size_t kRawChunkOffset = 0;
  static constexpr size_t kRawOffsetOffset = 16;
  static constexpr size_t kLengthOffset = 24;
  static constexpr size_t kSize = 32;

  uint8_t bytes[kSize] = {};

  static KOLMChunkTreeVal Make(const ZARNUUID& rawChunk, uint64_t rawOffset, uint64_t length);
  ZARNUUID rawChunk() const;
  uint64_t rawOffset() const { return KOLMLoadLE64(bytes + kRawOffsetOffset); }
  uint64_t length() const { return KOLMLoadLE64(bytes + kLengthOffset); }

  friend bool operator==(const KOLMChunkTreeVal&, const KOLMChunkTreeVal&) = default;
};
static_assert(sizeof(KOLMChunkTreeVal) == KOLMChunkTreeVal::kSize);
static_assert(KOLMChunkTreeVal::kRawOffsetOffset == KOLMChunkTreeVal::kRawChunkOffset + 16);
static_assert(KOLMChunkTreeVal::kLengthOffset + 8 == KOLMChunkTreeVal::kSize);

// Extent arithmetic works modulo 2^60 within a type, so a record that would
// run past the last offset of its concat chunk, or that is empty, would wrap
// and break the tree's order: TSK_BAD_PARAM for either, checked before insert.
TSK_ReturnStatus KOLMChunkTreeRcrdCheck(const KOLMChunkTreeKey& key, const KOLMChunkTreeVal& rcrd);

// Test tree key and record: one little-endian u32 each.
struct KOLMTestTreeKey {
  static constexpr size_t kSize = 4;

  uint8_t bytes[kSize] = {};

  static KOLMTestTreeKey Make(uint32_t value);
  uint32_t value() const { return KOLMLoadLE32(bytes); }

  friend bool operator==(const KOLMTestTreeKey&, const KOLMTestTreeKey&) = default;
};
static_assert(sizeof(KOLMTestTreeKey) == KOLMTestTreeKey::kSize);
using KOLMTestTreeVal = KOLMTestTreeKey;
using KOLMExtTestTreeKey = KOLMTestTreeKey;

// Extent test record, 16 bytes: the keys k .. k + length - 1 carry the values
// value .. value + length - 1.
//
//   offset  width  field
//   0       8      value of the first key
//   8       8      length in keys
struct KOLMExtTestTreeVal {
  static constexpr size_t kValueOffset = 0;
  static constexpr size_t kLengthOffset = 8;
  static constexpr size_t kSize = 16;

  uint8_t bytes[kSize] = {};

  static KOLMExtTestTreeVal Make(uint64_t value, uint64_t length);
  uint64_t value() const { return KOLMLoadLE64(bytes + kValueOffset); }
  uint64_t length() const { return KOLMLoadLE64(bytes + kLengthOffset); }

  friend bool operator==(const KOLMExtTestTreeVal&, const KOLMExtTestTreeVal&) = default;
};
static_assert(sizeof(KOLMExtTestTreeVal) == KOLMExtTestTreeVal::kSize);

// As for the chunk tree, in 32-bit keys: TSK_BAD_PARAM for an empty record or
// one whose end would pass 2^32 - 1.
TSK_ReturnStatus KOLMExtTestTreeRcrdCheck(const KOLMExtTestTreeKey& key,
                                          const KOLMExtTestTreeVal& rcrd);

extern const KOLMTreeKeyRcrdOps KOLMChunkTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMTestTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMExtTestTreeOps;
// The extent test layout under block type 0, as the self-tests build it.
extern const KOLMTreeKeyRcrdOps KOLMExtTestTree0Ops;
