// The undo trees of the metadata chunk store: the root-undo tree (block type
// 41) of uncommitted file-system roots, snapshot-deletion checkpoints and
// replaced reference-count trees, and the reserve-undo tree (45) of reserved
// block extents. Plain values and pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/uuid.h"
#include "kolm/trees/tree_callbacks.h"

// Key of both trees, 24 bytes, little-endian:
//
//   offset  width  field
//   0       16     UUID: word 0 (bytes 0-7), word 1 (bytes 8-15)
//   16      8      u64 sequence number
//
// One 192-bit number: word 0, word 1, sequence; wraps at both ends.
struct KOLMUndoTreeKey {
  static constexpr size_t kUUIDOffset = 0;
  static constexpr size_t kSeqOffset = 16;
  static constexpr size_t kSize = 24;

  uint8_t bytes[kSize] = {};

  static KOLMUndoTreeKey Make(const ZARNUUID& uuid, uint64_t seq);
  // The key after this one in the trees' key order: the sequence word, then
  // the UUID's second and first word, each carrying into the next.
  KOLMUndoTreeKey Next() const;
  ZARNUUID uuid() const;
  uint64_t seq() const { return KOLMLoadLE64(bytes + kSeqOffset); }

  friend bool operator==(const KOLMUndoTreeKey&, const KOLMUndoTreeKey&) = default;
};
static_assert(sizeof(KOLMUndoTreeKey) == KOLMUndoTreeKey::kSize);
static_assert(KOLMUndoTreeKey::kSeqOffset + 8 == KOLMUndoTreeKey::kSize);
using KOLMRootUndoTreeKey = KOLMUndoTreeKey;
using KOLMReserveUndoTreeKey = KOLMUndoTreeKey;

// Sequence number of the entries that exist at most once per UUID.
constexpr uint64_t KOLMUndoSingleEntrySeq = UINT64_MAX - 1;

// Kinds of a root-undo entry.
enum KOLMRootUndoKind : uint8_t {
  KOLM_ROOT_UNDO_FS_ROOT = 0,       // uncommitted file-system tree root
  KOLM_ROOT_UNDO_SNAP_DELETE = 1,   // snapshot-deletion checkpoint
  KOLM_ROOT_UNDO_OLD_REF_TREE = 2,  // replaced reference-count tree
  KOLM_ROOT_UNDO_DELETED_ROOT = 3,  // tombstone of a deleted file-system root
};

// Root-undo record, 40 bytes: four u64 words and a flags word whose bits 1-8
// hold the kind (bit 0 and bits 9-63 are 0).
//
//   offset  width  field
//   0       8      word 0: the root block (kinds 0, 2); key word 0 reached (kind 1)
//   8       8      word 1: 0
//   16      8      word 2: kind 1: the id of the snapshot being deleted
//   24      8      word 3: kind 1: key word 1 reached
// Kind 3 (key: the owner's UUID inverted, the root): word 0 the root, word 1
// the logical journal's version and word 2 the journal offset up to which
// the deletion was made; it stands while the journal is not checkpointed
// past that offset.
//   32      8      flags
struct KOLMRootUndoTreeVal {
  static constexpr size_t kWordOffset[4] = {0, 8, 16, 24};
  static constexpr size_t kFlagsOffset = 32;
  static constexpr size_t kSize = 40;

  uint8_t bytes[kSize] = {};

  static KOLMRootUndoTreeVal Make(uint8_t kind, uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
  // The checkpoint of a snapshot deletion that reached file-system key
  // (keyWord0, keyWord1).
  static KOLMRootUndoTreeVal MakeCheckpoint(uint64_t keyWord0, uint64_t snapId, uint64_t keyWord1);
  uint64_t word(int i) const { return KOLMLoadLE64(bytes + kWordOffset[i]); }
  uint64_t flags() const { return KOLMLoadLE64(bytes + kFlagsOffset); }
  uint8_t kind() const { return static_cast<uint8_t>(flags() >> 1); }

  friend bool operator==(const KOLMRootUndoTreeVal&, const KOLMRootUndoTreeVal&) = default;
};
static_assert(sizeof(KOLMRootUndoTreeVal) == KOLMRootUndoTreeVal::kSize);
static_assert(KOLMRootUndoTreeVal::kFlagsOffset + 8 == KOLMRootUndoTreeVal::kSize);

// Reserve-undo record, 16 bytes: 0 8 u64 first reserved block, 8 8 u64 blocks.
struct KOLMReserveUndoTreeVal {
  static constexpr size_t kFirstOffset = 0;
  static constexpr size_t kCountOffset = 8;
  static constexpr size_t kSize = 16;

  uint8_t bytes[kSize] = {};

  static KOLMReserveUndoTreeVal Make(uint64_t first, uint64_t count);
  uint64_t first() const { return KOLMLoadLE64(bytes + kFirstOffset); }
  uint64_t count() const { return KOLMLoadLE64(bytes + kCountOffset); }

  friend bool operator==(const KOLMReserveUndoTreeVal&, const KOLMReserveUndoTreeVal&) = default;
};
static_assert(sizeof(KOLMReserveUndoTreeVal) == KOLMReserveUndoTreeVal::kSize);

extern const KOLMTreeKeyRcrdOps KOLMRootUndoTreeOps;
extern const KOLMTreeKeyRcrdOps KOLMReserveUndoTreeOps;
