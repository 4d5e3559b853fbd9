// The key and record callbacks through which the B+-tree engine reads the typed
// trees' keys and records, the extent comparison codes, and small helpers shared
// by the trees. Callbacks are plain functions of their arguments: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string_view>

#include "kolm/btree/vxt.h"
#include "kolm/runtime/status.h"

// The extent comparison codes are the engine's Oc_vxt_cmp (0-6). FileRcrdCompare
// alone also answers 7: the two records differ.
constexpr Oc_vxt_cmp OC_VXT_CMP_Invalid = static_cast<Oc_vxt_cmp>(7);

// Keys and records are the engine's byte buffers of the registered sizes (the
// file-system tree's records: their own value size, at most its slot size).
//
// KeyCompare: +1 when a orders before b, -1 after, 0 equal (the reverse of the
// usual sign).
using KOLMKeyCompareFn = int (*)(const void* a, const void* b);
// KeyInc / KeyDec: dst = src +/- 1; dst may be src.
using KOLMKeyStepFn = void (*)(const void* src, void* dst);
// Text of a key, cut to length - 1 characters and terminated; nothing is
// written when length <= 0.
using KOLMKeyToStringFn = void (*)(const void* key, char* buffer, int length);
// Oc_vxt_cmp of extent (ka, ra) relative to (kb, rb); FileRcrdCompare: 2 same
// content, 7 different.
using KOLMRcrdCompareFn = int (*)(const void* ka, const void* ra, const void* kb, const void* rb);
// +1 when p orders before extent (s, r), -1 after its end, 0 inside.
using KOLMRcrdCompare0Fn = int (*)(const void* p, const void* s, const void* r);
// Cuts extent (s, r) at the inclusive bounds [lo, hi]; slot 0 below, 1 within,
// 2 above. Slots not produced get both pointers set to null.
using KOLMRcrdBoundSplitFn = int (*)(const void* s, const void* r, const void* lo, const void* hi,
                                     void* keys[3], void* rcrds[3]);
// RcrdBoundSplit of (s, r) at [s2, end of (s2, r2)].
using KOLMRcrdSplitFn = int (*)(const void* s, const void* r, const void* s2, const void* r2,
                                void* keys[3], void* rcrds[3]);
// dst = end key of (s, r).
using KOLMRcrdEndOffsetFn = void (*)(const void* s, const void* r, void* dst);
// Drops the first n keys of the extent.
using KOLMRcrdChopLengthFn = void (*)(void* s, void* r, uint64_t n);
// Drops the part of the extent at and after top.
using KOLMRcrdChopTopFn = void (*)(const void* s, void* r, const void* top);
// n consecutive pieces that together are the extent, into contiguous arrays of
// n keys and n records; nothing for n <= 0.
using KOLMRcrdSplitIntoSubFn = void (*)(const void* s, const void* r, int n, void* keys,
                                        void* rcrds);
using KOLMRcrdExtLengthFn = uint64_t (*)(const void* s, const void* r);
// Bytes of the record's value; 0 for a record that has none or is corrupt.
using KOLMRcrdValueSizeFn = uint32_t (*)(const void* key, const void* rcrd);
// Text of a record, cut to length - 1 characters and terminated.
using KOLMRcrdToStringFn = void (*)(const void* key, const void* rcrd, char* buffer, int length);
// 1 when an insert under the key may cut a stored record in two.
using KOLMKeyTypeCanSplitFn = int (*)(const void* key);
// Marks the records of a copied leaf shared; stops at the first null key.
using KOLMVxtMarkSharedFn = void (*)(void* const* keys, void* const* rcrds, uint32_t count);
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
  KOLMKeyCompareFn KeyCompare;
  KOLMKeyStepFn KeyDec;
  KOLMKeyStepFn KeyInc;
  KOLMKeyToStringFn KeyToString;
  KOLMRcrdCompareFn RcrdCompare;
  KOLMRcrdCompareFn FileRcrdCompare;
  KOLMRcrdCompare0Fn RcrdCompare0;
  KOLMRcrdBoundSplitFn RcrdBoundSplit;
  KOLMRcrdSplitFn RcrdSplit;
  KOLMRcrdEndOffsetFn RcrdEndOffset;
  KOLMRcrdChopLengthFn RcrdChopLength;
  KOLMRcrdChopTopFn RcrdChopTop;
  KOLMRcrdSplitIntoSubFn RcrdSplitIntoSub;
  KOLMRcrdExtLengthFn RcrdExtLength;
  KOLMRcrdValueSizeFn RcrdValueSize;
  KOLMRcrdToStringFn RcrdToString;
  KOLMKeyTypeCanSplitFn KeyTypeCanSplit;
  KOLMVxtMarkSharedFn VxtMarkShared;
  KOLMCopyExtentFn CopyExtent;
  KOLMCreateRcrdFromStartAndEndOffsetFn CreateRcrdFromStartAndEndOffset;
};

// A stored record whose own length fields are impossible: EUCLEAN, "structure
// needs cleaning".
constexpr TSK_ReturnStatus KOLMTreeRcrdCorrupt = TSK_BAD_MAGIC;

// Turns the half-open range [start, end) into its inclusive last key. False
// when the range is empty (start >= end), so that a caller never hands the
// engine the wrapped KeyDec of the smallest key as a last key.
bool KOLMTreeRangeLast(const KOLMTreeKeyRcrdOps& ops, const void* start, const void* end,
                       void* last);

// Copies at most length - 1 characters of text and a terminator; nothing when
// buffer is null or length <= 0.
void KOLMTreeCopyText(std::string_view text, char* buffer, int length);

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
