// The store index trees (block types 33-38, 40 and 47): their keys and records
// and their key and record callbacks. All are point trees of fixed-size
// records. Plain values and pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/uuid.h"
#include "kolm/trees/tree_callbacks.h"

// A key or record that is one UUID, 16 bytes:
//
//   offset  width  field
//   0       8      word 0 (little-endian)
//   8       8      word 1 (little-endian)
//
// As a key it orders by word 0, then word 1, both unsigned: bytes 7..0 and
// then 15..8, which is not the order of the UUID's text.
struct KOLMUUIDTreeKey {
  static constexpr size_t kWord0Offset = 0;
  static constexpr size_t kWord1Offset = 8;
  static constexpr size_t kSize = 16;

  uint8_t bytes[kSize] = {};

  static KOLMUUIDTreeKey Make(const ZARNUUID& uuid);
  ZARNUUID uuid() const;
  uint64_t word0() const { return KOLMLoadLE64(bytes + kWord0Offset); }
  uint64_t word1() const { return KOLMLoadLE64(bytes + kWord1Offset); }

  friend bool operator==(const KOLMUUIDTreeKey&, const KOLMUUIDTreeKey&) = default;
};
static_assert(sizeof(KOLMUUIDTreeKey) == KOLMUUIDTreeKey::kSize);
using KOLMUUIDTreeVal = KOLMUUIDTreeKey;

// A key or record that is one u64, 8 bytes, little-endian.
struct KOLMU64TreeKey {
  static constexpr size_t kValueOffset = 0;
  static constexpr size_t kSize = 8;

  uint8_t bytes[kSize] = {};

  static KOLMU64TreeKey Make(uint64_t value);
  uint64_t value() const { return KOLMLoadLE64(bytes + kValueOffset); }

  friend bool operator==(const KOLMU64TreeKey&, const KOLMU64TreeKey&) = default;
};
static_assert(sizeof(KOLMU64TreeKey) == KOLMU64TreeKey::kSize);
using KOLMU64TreeVal = KOLMU64TreeKey;

// Data-chunk-store attribute record, 16 bytes: 0 8 first value, 8 8 second value.
struct KOLMDCSAttrTreeVal {
  static constexpr size_t kFirstOffset = 0;
  static constexpr size_t kSecondOffset = 8;
  static constexpr size_t kSize = 16;

  uint8_t bytes[kSize] = {};

  static KOLMDCSAttrTreeVal Make(uint64_t first, uint64_t second);
  uint64_t first() const { return KOLMLoadLE64(bytes + kFirstOffset); }
  uint64_t second() const { return KOLMLoadLE64(bytes + kSecondOffset); }

  friend bool operator==(const KOLMDCSAttrTreeVal&, const KOLMDCSAttrTreeVal&) = default;
};
static_assert(sizeof(KOLMDCSAttrTreeVal) == KOLMDCSAttrTreeVal::kSize);

// Snapshot tree record, 24 bytes: three u64 at offsets 0, 8 and 16.
struct KOLMSnapshotTreeVal {
  static constexpr size_t kValueOffset[3] = {0, 8, 16};
  static constexpr size_t kSize = 24;

  uint8_t bytes[kSize] = {};

  static KOLMSnapshotTreeVal Make(uint64_t v0, uint64_t v1, uint64_t v2);
  uint64_t value(int i) const { return KOLMLoadLE64(bytes + kValueOffset[i]); }

  friend bool operator==(const KOLMSnapshotTreeVal&, const KOLMSnapshotTreeVal&) = default;
};
static_assert(sizeof(KOLMSnapshotTreeVal) == KOLMSnapshotTreeVal::kSize);

// 33: volume UUID -> UUID of the meta chunk store that holds the volume.
using KOLMVolLookupTreeKey = KOLMUUIDTreeKey;
using KOLMVolLookupTreeVal = KOLMUUIDTreeVal;
// 34: meta chunk store UUID -> u64 (0 as entered).
using KOLMMCSTreeKey = KOLMUUIDTreeKey;
using KOLMMCSTreeVal = KOLMU64TreeVal;
// 35: data chunk store index -> its UUID.
using KOLMDCSIndexTreeKey = KOLMU64TreeKey;
using KOLMDCSIndexTreeVal = KOLMUUIDTreeVal;
// 36: UUID -> two u64.
using KOLMDCSAttrTreeKey = KOLMUUIDTreeKey;
// 37: UUID -> u64.
using KOLMVolAttrTreeKey = KOLMUUIDTreeKey;
using KOLMVolAttrTreeVal = KOLMU64TreeVal;
// 38: u64 -> three u64.
using KOLMSnapshotTreeKey = KOLMU64TreeKey;
// 40: UUID -> u64.
using KOLMClientLogTreeKey = KOLMUUIDTreeKey;
using KOLMClientLogTreeVal = KOLMU64TreeVal;
// 47: client or volume UUID -> the last sequence number handed out for it.
using KOLMMaxObjIdTreeKey = KOLMUUIDTreeKey;
using KOLMMaxObjIdTreeVal = KOLMU64TreeVal;

extern const KOLMTreeKeyRcrdOps KOLMVolLookupTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMMCSTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMDCSIndexTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMDCSAttrTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMVolAttrTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMSnapshotTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMClientLogTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMMaxObjIdTreeOps;
