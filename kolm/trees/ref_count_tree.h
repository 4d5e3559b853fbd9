// The reference-count tree (block type 44): reference counts of a store's data
// blocks as extents of blocks that share one count, with its key and record
// callbacks. Plain values and pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/trees/tree_callbacks.h"

// Key, 8 bytes: u64 first data block of the extent, little-endian. Unsigned
// order; KeyDec of block 0 stays 0.
struct KOLMRefCountTreeKey {
  static constexpr size_t kBlockOffset = 0;
  static constexpr size_t kSize = 8;

  uint8_t bytes[kSize] = {};

  static KOLMRefCountTreeKey Make(uint64_t block);
  uint64_t block() const { return KOLMLoadLE64(bytes + kBlockOffset); }

  friend bool operator==(const KOLMRefCountTreeKey&, const KOLMRefCountTreeKey&) = default;
};
static_assert(sizeof(KOLMRefCountTreeKey) == KOLMRefCountTreeKey::kSize);

// Record, 16 bytes; every piece of a cut extent keeps the count:
//
//   offset  width  field
//   0       8      u64 length in blocks
//   8       8      i64 reference count of every block of the extent
struct KOLMRefCountTreeVal {
  static constexpr size_t kLengthOffset = 0;
  static constexpr size_t kCountOffset = 8;
  static constexpr size_t kSize = 16;

  uint8_t bytes[kSize] = {};

  static KOLMRefCountTreeVal Make(uint64_t length, int64_t count);
  uint64_t length() const { return KOLMLoadLE64(bytes + kLengthOffset); }
  int64_t count() const { return static_cast<int64_t>(KOLMLoadLE64(bytes + kCountOffset)); }

  friend bool operator==(const KOLMRefCountTreeVal&, const KOLMRefCountTreeVal&) = default;
};
static_assert(sizeof(KOLMRefCountTreeVal) == KOLMRefCountTreeVal::kSize);
static_assert(KOLMRefCountTreeVal::kCountOffset == KOLMRefCountTreeVal::kLengthOffset + 8);

// End blocks are taken modulo 2^64, so an empty record or one that would run
// past block 2^64 - 1 breaks the order: TSK_BAD_PARAM, checked before insert.
TSK_ReturnStatus KOLMRefCountTreeRcrdCheck(const KOLMRefCountTreeKey& key,
                                           const KOLMRefCountTreeVal& rcrd);

extern const KOLMTreeKeyRcrdOps KOLMRefCountTreeOps;
