// The request-tag tree (block type 43): the saved outcome of every tagged
// request of a client, with its key and record callbacks. Plain values and
// pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/tree_callbacks.h"

// Key, 20 bytes, packed, little-endian:
//
//   offset  width  field
//   0       16     client UUID: word 0 (bytes 0-7), word 1 (bytes 8-15)
//   16      4      u32 holding the 16-bit request tag
//
// One 160-bit number: word 0, word 1, tag.
struct KOLMTagTreeKey {
  static constexpr size_t kClientOffset = 0;
  static constexpr size_t kTagOffset = 16;
  static constexpr size_t kSize = 20;

  uint8_t bytes[kSize] = {};

  static KOLMTagTreeKey Make(const ZARNUUID& client, uint32_t tag);
  ZARNUUID client() const;
  uint32_t tag() const { return KOLMLoadLE32(bytes + kTagOffset); }

  friend bool operator==(const KOLMTagTreeKey&, const KOLMTagTreeKey&) = default;
};
static_assert(sizeof(KOLMTagTreeKey) == KOLMTagTreeKey::kSize);
static_assert(KOLMTagTreeKey::kTagOffset + 4 == KOLMTagTreeKey::kSize);

// Record, 20 bytes, packed, little-endian:
//
//   offset  width  field
//   0       4      u32 status of the request (TSK_ReturnStatus)
//   4       8      u64 first result
//   12      8      u64 second result
struct KOLMTagTreeVal {
  static constexpr size_t kStatusOffset = 0;
  static constexpr size_t kResult0Offset = 4;
  static constexpr size_t kResult1Offset = 12;
  static constexpr size_t kSize = 20;

  uint8_t bytes[kSize] = {};

  static KOLMTagTreeVal Make(TSK_ReturnStatus status, uint64_t result0, uint64_t result1);
  TSK_ReturnStatus status() const { return KOLMLoadLE32(bytes + kStatusOffset); }
  uint64_t result0() const { return KOLMLoadLE64(bytes + kResult0Offset); }
  uint64_t result1() const { return KOLMLoadLE64(bytes + kResult1Offset); }

  friend bool operator==(const KOLMTagTreeVal&, const KOLMTagTreeVal&) = default;
};
static_assert(sizeof(KOLMTagTreeVal) == KOLMTagTreeVal::kSize);
static_assert(KOLMTagTreeVal::kResult1Offset + 8 == KOLMTagTreeVal::kSize);

extern const KOLMTreeKeyRcrdOps KOLMTagTreeOps;
