// The volume and snapshot tree (block type 42), the catalogue of a store's
// volumes: one volume record per volume and one snapshot record per snapshot,
// with its key and record callbacks. Plain values and pure functions:
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "kolm/runtime/clock.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/tree_callbacks.h"

// Key, 24 bytes, little-endian:
//
//   offset  width  field
//   0       16     volume UUID: word 0 (bytes 0-7), word 1 (bytes 8-15)
//   16      8      word 2: bit 0 snapshot flag (0 volume record, 1 snapshot
//                  record), bits 1-63 snapshot id (0 in the volume record's key)
//
// Order: word 0, word 1, flag, id. The flag is not part of the counter that
// KeyInc and KeyDec step: the id carries into the UUID.
struct KOLMVolSnapTreeKey {
  static constexpr size_t kUUIDOffset = 0;
  static constexpr size_t kWord2Offset = 16;
  static constexpr size_t kSize = 24;
  static constexpr uint64_t kMaxSnapId = (uint64_t{1} << 63) - 1;

  uint8_t bytes[kSize] = {};

  static KOLMVolSnapTreeKey Make(const ZARNUUID& volume, bool snapshot, uint64_t snapId);
  ZARNUUID uuid() const;
  uint64_t word2() const { return KOLMLoadLE64(bytes + kWord2Offset); }
  bool snapshot() const { return (word2() & 1) != 0; }
  uint64_t snapId() const { return word2() >> 1; }

  friend bool operator==(const KOLMVolSnapTreeKey&, const KOLMVolSnapTreeKey&) = default;
};
static_assert(sizeof(KOLMVolSnapTreeKey) == KOLMVolSnapTreeKey::kSize);
static_assert(KOLMVolSnapTreeKey::kWord2Offset + 8 == KOLMVolSnapTreeKey::kSize);
// True when a orders before b (the order of KeyCompare).
bool operator<(const KOLMVolSnapTreeKey& a, const KOLMVolSnapTreeKey& b);

// Record, 636 bytes: bytes 0-631 a volume or a snapshot record, bytes 632-635
// u32 kind (1 snapshot, 2 volume). Bytes a layout does not name are 0.
struct KOLMVolSnapTreeVal {
  static constexpr size_t kBodySize = 632;
  static constexpr size_t kKindOffset = 632;
  static constexpr size_t kSize = 636;
  static constexpr uint32_t kKindSnapshot = 1;
  static constexpr uint32_t kKindVolume = 2;

  uint8_t bytes[kSize] = {};

  uint32_t kind() const { return KOLMLoadLE32(bytes + kKindOffset); }

  friend bool operator==(const KOLMVolSnapTreeVal&, const KOLMVolSnapTreeVal&) = default;
};
static_assert(sizeof(KOLMVolSnapTreeVal) == KOLMVolSnapTreeVal::kSize);
static_assert(KOLMVolSnapTreeVal::kKindOffset + 4 == KOLMVolSnapTreeVal::kSize);

// Name fields hold at most 63 characters and a zero; the back-end
// configuration at most 511 and a zero.
constexpr size_t KOLMVolSnapNameSize = 64;
constexpr size_t KOLMVolSnapBackendConfigSize = 512;

// Volume record (kind 2), 632 bytes:
//
//   offset  width  field
//   0       16     uuid
//   16      12     createTime
//   28      8      quota (0: none)
//   36      8      nextSnapId
//   44      1      bit 0 partDeleted, bit 1 readOnly
//   45      7      reserved, 0
//   52      4      back-end type
//   56      512    back-end configuration text with its zero
//   568     64     name with its zero
struct KOLMVolSnapTreeValVolInfo {
  static constexpr size_t kUUIDOffset = 0;
  static constexpr size_t kCreateTimeOffset = 16;
  static constexpr size_t kQuotaOffset = 28;
  static constexpr size_t kNextSnapIdOffset = 36;
  static constexpr size_t kFlagsOffset = 44;
  static constexpr size_t kBackendTypeOffset = 52;
  static constexpr size_t kBackendConfigOffset = 56;
  static constexpr size_t kNameOffset = 568;

  ZARNUUID uuid;
  KOLMTimeStamp createTime{};
  uint64_t quota = 0;
  uint64_t nextSnapId = 0;
  bool partDeleted = false;
  bool readOnly = false;
  uint32_t backendType = 0;
  std::string backendConfig;
  std::string name;

  // A new volume: quota 0, next snapshot id 1.
  static KOLMVolSnapTreeValVolInfo New(const ZARNUUID& uuid, const KOLMTimeStamp& now,
                                       const std::string& name, uint32_t backendType,
                                       const std::string& backendConfig);
  // Clears the record, then writes the layout and kind 2; TSK_BAD_PARAM (and
  // *out untouched) for a text that does not fit its field or holds a zero.
  TSK_ReturnStatus Encode(KOLMVolSnapTreeVal* out) const;
  // KOLMTreeRcrdCorrupt for another kind or a text field without its zero.
  static TSK_ReturnStatus Decode(const KOLMVolSnapTreeVal& in, KOLMVolSnapTreeValVolInfo* out);
};
static_assert(KOLMVolSnapTreeValVolInfo::kBackendConfigOffset + KOLMVolSnapBackendConfigSize ==
              KOLMVolSnapTreeValVolInfo::kNameOffset);
static_assert(KOLMVolSnapTreeValVolInfo::kNameOffset + KOLMVolSnapNameSize ==
              KOLMVolSnapTreeVal::kBodySize);

// Snapshot record (kind 1), the first 156 of the 632 bytes:
//
//   offset  width  field
//   0       16     volUUID
//   16      8      bit 0 0, bits 1-63 snapshotId
//   24      12     createTime
//   36      8      numBlks (i64)
//   44      8      numObjs (i64)
//   52      8      nextObjId
//   60      8      reserved, 0
//   68      8      fsTreeAddr: root block of the snapshot's file-system tree
//   76      1      bits 0-3 state (1: deletion pending), bits 4-7 0
//   77      7      reserved, 0
//   84      8      sharedBlks
//   92      64     name with its zero
//   156     16     the file-system key a deletion of the snapshot has
//                  reached (word 0, word 1; zero: none): what lies below it
//                  is done
struct KOLMVolSnapTreeValSnapInfo {
  static constexpr size_t kVolUUIDOffset = 0;
  static constexpr size_t kSnapIdOffset = 16;
  static constexpr size_t kCreateTimeOffset = 24;
  static constexpr size_t kNumBlksOffset = 36;
  static constexpr size_t kNumObjsOffset = 44;
  static constexpr size_t kNextObjIdOffset = 52;
  static constexpr size_t kFsTreeAddrOffset = 68;
  static constexpr size_t kStateOffset = 76;
  static constexpr size_t kSharedBlksOffset = 84;
  static constexpr size_t kNameOffset = 92;
  static constexpr size_t kDeleteReachedOffset = 156;
  static constexpr size_t kSize = 172;
  static constexpr uint8_t kStateDeletePending = 1;

  ZARNUUID volUUID;
  uint64_t snapshotId = 0;
  KOLMTimeStamp createTime{};
  int64_t numBlks = 0;
  int64_t numObjs = 0;
  uint64_t nextObjId = 0;
  uint64_t fsTreeAddr = 0;
  uint8_t state = 0;
  uint64_t sharedBlks = 0;
  std::string name;
  uint64_t deleteReached[2] = {0, 0};

  // A new snapshot: next object id 5, name "liveSubvol", counters 0.
  static KOLMVolSnapTreeValSnapInfo New(const ZARNUUID& volUUID, uint64_t snapshotId,
                                        uint64_t fsTreeAddr, const KOLMTimeStamp& now);
  TSK_ReturnStatus Encode(KOLMVolSnapTreeVal* out) const;
  static TSK_ReturnStatus Decode(const KOLMVolSnapTreeVal& in, KOLMVolSnapTreeValSnapInfo* out);
};
static_assert(KOLMVolSnapTreeValSnapInfo::kNameOffset + KOLMVolSnapNameSize ==
              KOLMVolSnapTreeValSnapInfo::kDeleteReachedOffset);
static_assert(KOLMVolSnapTreeValSnapInfo::kDeleteReachedOffset + 16 ==
              KOLMVolSnapTreeValSnapInfo::kSize);

// A key and its record, printed together.
struct KOLMVolSnapTreeValPair {
  KOLMVolSnapTreeKey key;
  KOLMVolSnapTreeVal rcrd;
};
// "(", the record's fields by its kind, ")"; names are cut at their field and
// control bytes escaped.
std::ostream& operator<<(std::ostream& os, const KOLMVolSnapTreeValPair& pair);

extern const KOLMTreeKeyRcrdOps KOLMVolSnapTreeOps;
