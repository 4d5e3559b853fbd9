// The key and record callbacks through which the B+-tree engine reads the typed
// trees' keys and records, and small helpers shared by the trees. Callbacks are
// plain functions of their arguments: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string_view>

#include "kolm/btree/vxt.h"
#include "kolm/runtime/status.h"

// Keys and records are the engine's byte buffers of the registered sizes (the
// file-system tree's records: their own value size, at most its slot size).
// The callbacks of a table have exactly the types of the engine's slots, so a
// table copies into an Oc_vxt_cfg member by member. What the trees add to the
// engine's meanings:
//   KeyCompare: +1 when a orders before b, -1 after, 0 equal (the reverse of
//     the usual sign). KeyInc / KeyDec: dst = src +/- 1; dst may be src.
//   KeyToString / RcrdToString: text cut to size - 1 characters and
//     terminated; nothing is written when size is 0.
//   FileRcrdCompare: OC_VXT_CMP_EQUAL same content, OC_VXT_CMP_Invalid not.
//   RcrdCompare0: +1 when the key orders before the extent, -1 after its end,
//     0 inside.
//   RcrdBoundSplit: slot 0 below the bounds, 1 within, 2 above; slots not
//     produced get both pointers set to null.
//   RcrdChopLength drops the first n keys of the extent, RcrdChopTop the part
//     at and after the given key.
//   RcrdSplitIntoSub: n consecutive pieces that together are the extent, piece
//     i into keys[i] and rcrds[i]; nothing for n <= 0.
//   RcrdValueSize: bytes of the record's value; 0 for a record that has none
//     or is corrupt.
//   KeyTypeCanSplit: whether an insert under the key may cut a stored record
//     in two.
//   VxtMarkShared: marks the records of a copied leaf shared; stops at the
//     first null key.
//
// Not registered with the engine; the template's own helpers of the splits.
// CopyExtent copies the key and the record's value into the destinations that
// are not null; CreateRcrdFromStartAndEndOffset writes the piece [start, end]
// of extent (key, rcrd) with its value offset moved along.
using KOLMCopyExtentFn = void (*)(const void* key, const void* rcrd, void* dstKey, void* dstRcrd);
using KOLMCreateRcrdFromStartAndEndOffsetFn = void (*)(const void* start, const void* end,
                                                       const void* key, const void* rcrd,
                                                       void* dstKey, void* dstRcrd);

// The key and record callbacks of one tree, in registration order (RcrdRelease
// does nothing in any tree and is left to the template), then the tree's
// VxtMarkShared and the two split helpers, with its sizes. rcrdSize is the
// size registered with the engine (4 for the file-system tree); rcrdSlotSize
// the largest record (416 there).
struct KOLMTreeKeyRcrdOps {
  uint8_t blkType;
  uint32_t keySize;
  uint32_t rcrdSize;
  uint32_t rcrdSlotSize;
  decltype(Oc_vxt_cfg::KeyCompare) KeyCompare;
  decltype(Oc_vxt_cfg::KeyDec) KeyDec;
  decltype(Oc_vxt_cfg::KeyInc) KeyInc;
  decltype(Oc_vxt_cfg::KeyToString) KeyToString;
  decltype(Oc_vxt_cfg::RcrdCompare) RcrdCompare;
  decltype(Oc_vxt_cfg::FileRcrdCompare) FileRcrdCompare;
  decltype(Oc_vxt_cfg::RcrdCompare0) RcrdCompare0;
  decltype(Oc_vxt_cfg::RcrdBoundSplit) RcrdBoundSplit;
  decltype(Oc_vxt_cfg::RcrdEndOffset) RcrdEndOffset;
  decltype(Oc_vxt_cfg::RcrdChopLength) RcrdChopLength;
  decltype(Oc_vxt_cfg::RcrdChopTop) RcrdChopTop;
  decltype(Oc_vxt_cfg::RcrdSplitIntoSub) RcrdSplitIntoSub;
  decltype(Oc_vxt_cfg::RcrdExtLength) RcrdExtLength;
  decltype(Oc_vxt_cfg::RcrdValueSize) RcrdValueSize;
  decltype(Oc_vxt_cfg::RcrdToString) RcrdToString;
  decltype(Oc_vxt_cfg::KeyTypeCanSplit) KeyTypeCanSplit;
  decltype(Oc_vxt_cfg::VxtMarkShared) VxtMarkShared;
  KOLMCopyExtentFn CopyExtent;
  KOLMCreateRcrdFromStartAndEndOffsetFn CreateRcrdFromStartAndEndOffset;
  // Optional: the page searches with KeyCompare and RcrdCompare0 compiled in.
  decltype(Oc_vxt_cfg::search_index_le) SearchIndexLe;
  decltype(Oc_vxt_cfg::search_leaf_ge) SearchLeafGe;
  decltype(Oc_vxt_cfg::search_leaf_le) SearchLeafLe;
};

// The largest key of any tree; RcrdSplit works on a key of this size.
constexpr uint32_t KOLMTreeMaxKeySize = 64;

// RcrdSplit: RcrdBoundSplit of extent (key, rcrd) by the range that extent
// (key2, rcrd2) covers, [key2, RcrdEndOffset(key2, rcrd2)]. Tells an insertion
// whether a stored extent already holds the new one.
// REQUIRES: ops.keySize <= KOLMTreeMaxKeySize.
Oc_vxt_cmp KOLMTreeRcrdSplit(const KOLMTreeKeyRcrdOps& ops, const Oc_vxt_key* key,
                             const Oc_vxt_rcrd* rcrd, const Oc_vxt_key* key2,
                             const Oc_vxt_rcrd* rcrd2, Oc_vxt_key* keys[3], Oc_vxt_rcrd* rcrds[3]);

// A stored record whose own length fields are impossible: EUCLEAN, "structure
// needs cleaning".
constexpr TSK_ReturnStatus KOLMTreeRcrdCorrupt = TSK_BAD_MAGIC;

// Turns the half-open range [start, end) into its inclusive last key. False
// when the range is empty (start >= end), so that a caller never hands the
// engine the wrapped KeyDec of the smallest key as a last key.
bool KOLMTreeRangeLast(const KOLMTreeKeyRcrdOps& ops, const void* start, const void* end,
                       void* last);

// Copies at most size - 1 characters of text and a terminator; nothing when
// buffer is null or size is 0.
void KOLMTreeCopyText(std::string_view text, char* buffer, size_t size);

// Writes the bytes of a name field up to its first zero or `max` bytes,
// whichever comes first; control bytes (below 0x20, and 0x7F) as \xHH.
void KOLMTreeWriteName(std::ostream& os, const uint8_t* name, size_t max);

// Little-endian fields of keys and records.
inline uint16_t KOLMLoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t KOLMLoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t KOLMLoadLE64(const uint8_t* p) {
  return static_cast<uint64_t>(KOLMLoadLE32(p)) | static_cast<uint64_t>(KOLMLoadLE32(p + 4)) << 32;
}
inline void KOLMStoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void KOLMStoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
inline void KOLMStoreLE64(uint8_t* p, uint64_t v) {
  KOLMStoreLE32(p, static_cast<uint32_t>(v));
  KOLMStoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}
