// The generic key and record callbacks, written once over a tree's traits
// (its key order, key steps and extent fields). Included by the trees' own .cc files
// and by benchmark trees of their own. Stateless: thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>

#include "kolm/btree/vxt_node.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/tree_callbacks.h"

namespace KOLMTreeImpl {

// Subtracting would not do here: the difference of two u64 values wraps, and it loses its sign
// when cut down to int.
inline int CmpU64(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// A UUID inside a key as a 128-bit number, word 0 high; wraps at both ends.
inline void UUIDInc(uint64_t* w0, uint64_t* w1) {
  // Word 1 reads 0 after the increment just when it held the maximum before, which is when word 0
  // needs the carry.
  if (++*w1 == 0) {
    ++*w0;
  }
}
inline void UUIDDec(uint64_t* w0, uint64_t* w1) {
  // The old value is tested: a borrow is due when word 1 was 0, and the decrement then leaves it
  // at the maximum.
  if ((*w1)-- == 0) {
    --*w0;
  }
}
// Ranks the words as numbers, word 0 first. A memcmp would rank stored bytes instead: 256 is
// stored as 00 01 and would sort before 1, stored as 01 00.
inline int CmpUUID(const uint8_t* a, const uint8_t* b) {
  int c = CmpU64(KOLMLoadLE64(a), KOLMLoadLE64(b));
  return c != 0 ? c : CmpU64(KOLMLoadLE64(a + 8), KOLMLoadLE64(b + 8));
}
inline void IncUUID(uint8_t* p) {
  uint64_t w0 = KOLMLoadLE64(p), w1 = KOLMLoadLE64(p + 8);
  UUIDInc(&w0, &w1);
  KOLMStoreLE64(p, w0);
  KOLMStoreLE64(p + 8, w1);
}
inline void DecUUID(uint8_t* p) {
  uint64_t w0 = KOLMLoadLE64(p), w1 = KOLMLoadLE64(p + 8);
  UUIDDec(&w0, &w1);
  KOLMStoreLE64(p, w0);
  KOLMStoreLE64(p + 8, w1);
}
// Canonical text of the 16 bytes at p, in byte order.
inline std::string UUIDText(const uint8_t* p) {
  ZARNUUID uuid;
  memcpy(&uuid, p, sizeof uuid);
  return KOLMUUIDToString(uuid);
}

// Defaults of a tree of fixed-size point records; a tree's traits derive from
// it and hide what differs. Traits provide:
//   Key (trivially copyable, key-size bytes), kBlkType, kKeySize, kRcrdSize,
//   Cmp(a, b) (<0, 0, >0), Inc(&k), Dec(&k), KeyText(k), RcrdText(k, r).
// Extent trees set kExtentTree and provide IsExtent(k, r), Length(r),
// Advance(k, n) (offset component + n), Distance(from, to) (offset of to -
// offset of from) and SetPiece(r, shift, length) (value offset += shift,
// length = length, every other field kept).
struct PointTraits {
  // Hiding is resolved by name at compile time, with no virtual call: the callbacks ask T, so an
  // extent tree has to declare its own kExtentTree for the extent branches to be compiled in.
  static constexpr bool kExtentTree = false;
  static bool CanSplit(const void*) { return false; }
  static void MarkShared(void* const*, void* const*, uint32_t) {}
};

// Adapts one traits type to the untyped callback table. The void* entry points copy the key out
// with LoadKey, work through typed helpers such as End, Piece and BoundSplit, and store the
// result. Optional traits members (kSlotSize, ValueSize, FileRcrdCompare, PointChop) are detected
// with requires, so one with a wrong name or signature still compiles and the default is silently
// used.
template <typename T>
struct Callbacks {
  using Key = typename T::Key;
  static_assert(std::is_trivially_copyable_v<Key> && sizeof(Key) == T::kKeySize);
  // Bytes of a local record buffer. Piece and RcrdSplitIntoSub copy ValueSize bytes into a buffer
  // of this size, so a tree whose records vary in size must declare a kSlotSize no smaller than
  // its largest record.
  static constexpr uint32_t kSlotSize = [] {
    if constexpr (requires { T::kSlotSize; }) {
      return T::kSlotSize;
    } else {
      return T::kRcrdSize;
    }
  }();

  // Goes through memcpy, so p needs no alignment for Key.
  static Key LoadKey(const void* p) {
    Key k;
    memcpy(&k, p, sizeof k);
    return k;
  }
  static void StoreKey(const Key& k, void* p) { memcpy(p, &k, sizeof k); }
  static const uint8_t* R(const void* p) { return static_cast<const uint8_t*>(p); }

  static uint32_t ValueSize(const Key& k, const uint8_t* r) {
    if constexpr (requires { T::ValueSize(k, r); }) {
      return T::ValueSize(k, r);
    } else {
      return T::kRcrdSize;
    }
  }
  static bool IsExtent(const Key& k, const uint8_t* r) {
    if constexpr (T::kExtentTree) {
      return T::IsExtent(k, r);
    } else {
      return false;
    }
  }
  // Counts keys: a point record covers one, also when it sits in an extent tree.
  static uint64_t Length(const Key& k, const uint8_t* r) {
    if constexpr (T::kExtentTree) {
      if (T::IsExtent(k, r)) {
        return T::Length(r);
      }
    }
    return 1;
  }
  // Length 0 gives the key one before the start: the arithmetic's answer.
  static Key End(const Key& k, const uint8_t* r) {
    if constexpr (T::kExtentTree) {
      if (T::IsExtent(k, r)) {
        return T::Advance(k, T::Length(r) - 1);
      }
    }
    return k;
  }
  static Key Inc(Key k) {
    T::Inc(&k);
    return k;
  }
  static Key Dec(Key k) {
    T::Dec(&k);
    return k;
  }
  // Either output may be null and is then skipped. memmove lets dr overlap r, so a record may be
  // copied onto itself.
  static void CopyExtent(const Key& k, const uint8_t* r, void* dk, void* dr) {
    if (dk != nullptr) {
      StoreKey(k, dk);
    }
    if (dr != nullptr) {
      memmove(dr, r, ValueSize(k, r));
    }
  }
  // The piece [start, end] of extent (k, r); a point record is copied as it is.
  static void Piece(const Key& start, const Key& end, const Key& k, const uint8_t* r, void* dk,
                    void* dr) {
    // The cut is made in a local copy, so BoundSplit can take several pieces from the same r.
    // Example: for an extent at offset 100 with length 50, the piece 110 to 119 gets shift 10 and
    // length 119 - 110 + 1 = 10.
    uint8_t work[kSlotSize];
    const uint32_t size = ValueSize(k, r);
    memcpy(work, r, size);
    if constexpr (T::kExtentTree) {
      if (T::IsExtent(k, r)) {
        T::SetPiece(work, T::Distance(k, start), T::Distance(start, end) + 1);
      }
    }
    CopyExtent(start, work, dk, dr);
  }

  // The sign is the reverse of T::Cmp: 1 when a sorts before b, -1 when it sorts after. The two
  // are not interchangeable.
  static int KeyCompare(const void* a, const void* b) {
    const int c = T::Cmp(LoadKey(a), LoadKey(b));
    return c < 0 ? 1 : (c > 0 ? -1 : 0);
  }
  static void KeyDec(const void* src, void* dst) { StoreKey(Dec(LoadKey(src)), dst); }
  static void KeyInc(const void* src, void* dst) { StoreKey(Inc(LoadKey(src)), dst); }
  static void KeyToString(const void* key, char* buffer, size_t size) {
    KOLMTreeCopyText(T::KeyText(LoadKey(key)), buffer, size);
  }

  // Compares the closed ranges [a, ea] and [b, eb] and describes the first against the second.
  // Disjoint ranges leave first, so the later tests can take an overlap as given. 100-149 against
  // 120-199 has both start and end smaller, PART_OVERLAP_SML; against 110-119 it falls through to
  // FULLY_COVERS.
  static Oc_vxt_cmp RcrdCompare(const void* ka, const void* ra, const void* kb, const void* rb) {
    const Key a = LoadKey(ka), b = LoadKey(kb);
    const Key ea = End(a, R(ra)), eb = End(b, R(rb));
    if (T::Cmp(ea, b) < 0) {
      return OC_VXT_CMP_SML;
    }
    if (T::Cmp(eb, a) < 0) {
      return OC_VXT_CMP_GRT;
    }
    const int starts = T::Cmp(a, b), ends = T::Cmp(ea, eb);
    if (starts == 0 && ends == 0) {
      return OC_VXT_CMP_EQUAL;
    }
    // Equal ranges have returned by now, so sharing just one edge still counts as covered.
    if (starts >= 0 && ends <= 0) {
      return OC_VXT_CMP_COVERED;
    }
    if (starts > 0) {
      return OC_VXT_CMP_PART_OVERLAP_GRT;
    }
    if (ends < 0) {
      return OC_VXT_CMP_PART_OVERLAP_SML;
    }
    return OC_VXT_CMP_FULLY_COVERS;
  }

  static Oc_vxt_cmp FileRcrdCompare(const void* ka, const void* ra, const void* kb,
                                    const void* rb) {
    if constexpr (requires { T::FileRcrdCompare(ka, ra, kb, rb); }) {
      return T::FileRcrdCompare(ka, ra, kb, rb);
    } else {
      return KOLMFileRcrdCompareSized(ka, ra, T::kRcrdSize, kb, rb, T::kRcrdSize, T::kKeySize);
    }
  }

  // Places key p against the closed range of (s, r): 1 before its start, 0 inside, -1 past its
  // end. For an extent 100-149, key 149 gives 0 and key 150 gives -1.
  static int Compare0(const Key& p, const Key& s, const uint8_t* r) {
    if (T::Cmp(p, s) < 0) {
      return 1;
    }
    return T::Cmp(p, End(s, r)) > 0 ? -1 : 0;
  }
  static int RcrdCompare0(const void* p, const void* s, const void* r) {
    return Compare0(LoadKey(p), LoadKey(s), R(r));
  }

  // Cuts (a, r) at the closed bounds [lo, hi]: slot 0 takes what lies below, slot 1 what lies
  // inside, slot 2 what lies above. The caller supplies the output buffers, and slots without a
  // piece have their pointers set to null. Extent 100-149 with bounds 110-119 gives 100-109,
  // 110-119 and 120-149, FULLY_COVERS. r is read again for each piece, so an earlier slot's record
  // buffer must not overlap it.
  static Oc_vxt_cmp BoundSplit(const Key& a, const uint8_t* r, const Key& lo, const Key& hi,
                               void* keys[3], void* rcrds[3]) {
    const Key e = End(a, r);
    auto only = [&](int slot) {
      for (int i = 0; i < 3; i++) {
        if (i != slot) {
          keys[i] = nullptr;
          rcrds[i] = nullptr;
        }
      }
    };
    auto whole = [&](int slot) {
      only(slot);
      CopyExtent(a, r, keys[slot], rcrds[slot]);
    };
    if (T::Cmp(e, lo) < 0) {
      whole(0);
      return OC_VXT_CMP_SML;
    }
    if (T::Cmp(a, hi) > 0) {
      whole(2);
      return OC_VXT_CMP_GRT;
    }
    const int alo = T::Cmp(a, lo), ehi = T::Cmp(e, hi);
    if (alo == 0 && ehi == 0) {
      whole(1);
      return OC_VXT_CMP_EQUAL;
    }
    if (alo >= 0 && ehi <= 0) {
      whole(1);
      return OC_VXT_CMP_COVERED;
    }
    if (alo <= 0 && ehi >= 0) {
      if (alo < 0) {
        // a sorts before lo here, so lo has a predecessor and Dec cannot wrap; the same holds for
        // Inc(hi) when e lies past hi.
        Piece(a, Dec(lo), a, r, keys[0], rcrds[0]);
      } else {
        keys[0] = rcrds[0] = nullptr;
      }
      Piece(lo, hi, a, r, keys[1], rcrds[1]);
      if (ehi > 0) {
        Piece(Inc(hi), e, a, r, keys[2], rcrds[2]);
      } else {
        keys[2] = rcrds[2] = nullptr;
      }
      return OC_VXT_CMP_FULLY_COVERS;
    }
    if (alo < 0) {
      Piece(a, Dec(lo), a, r, keys[0], rcrds[0]);
      Piece(lo, e, a, r, keys[1], rcrds[1]);
      keys[2] = rcrds[2] = nullptr;
      return OC_VXT_CMP_PART_OVERLAP_SML;
    }
    keys[0] = rcrds[0] = nullptr;
    Piece(a, hi, a, r, keys[1], rcrds[1]);
    Piece(Inc(hi), e, a, r, keys[2], rcrds[2]);
    return OC_VXT_CMP_PART_OVERLAP_GRT;
  }
  static Oc_vxt_cmp RcrdBoundSplit(const void* s, const void* r, const void* lo, const void* hi,
                                   void* keys[3], void* rcrds[3]) {
    return BoundSplit(LoadKey(s), R(r), LoadKey(lo), LoadKey(hi), keys, rcrds);
  }
  // Stores the last key covered, not the one after it: start 100 and length 50 give 149.
  static void RcrdEndOffset(const void* s, const void* r, void* dst) {
    StoreKey(End(LoadKey(s), R(r)), dst);
  }

  // Drops the first n keys in place. An extent at 100 with length 50 and n = 10 becomes start 110,
  // length 40, its value offset moved by 10. For an extent n must not exceed the length, since the
  // unsigned length - n would wrap. A point record only has its key moved.
  static void RcrdChopLength(void* s, void* r, uint64_t n) {
    Key k = LoadKey(s);
    uint8_t* rec = static_cast<uint8_t*>(r);
    if constexpr (T::kExtentTree) {
      if (T::IsExtent(k, rec)) {
        const uint64_t length = T::Length(rec);
        StoreKey(T::Advance(k, n), s);
        T::SetPiece(rec, n, length - n);
        return;
      }
    }
    // A traits type with PointChop decides itself how far a point key moves; otherwise a nonzero
    // n, however large, moves it by one.
    if constexpr (requires { T::PointChop(&k, n); }) {
      T::PointChop(&k, n);
    } else if (n != 0) {
      // A point has only one key to drop.
      T::Inc(&k);
    }
    StoreKey(k, s);
  }
  // Shortens an extent to end just before top, which is exclusive: start 100, length 50 and top
  // 120 leave length 20. A top past the last key changes nothing, and point records are left
  // alone.
  static void RcrdChopTop(const void* s, void* r, const void* top) {
    if constexpr (T::kExtentTree) {
      const Key k = LoadKey(s);
      uint8_t* rec = static_cast<uint8_t*>(r);
      const Key t = LoadKey(top);
      if (T::IsExtent(k, rec) && Compare0(t, k, rec) != -1) {
        T::SetPiece(rec, 0, T::Distance(k, t));
      }
    }
  }
  // Cuts an extent into n pieces of length / n keys, the last one taking the remainder: length 10
  // and n = 3 give lengths 3, 3 and 4 at offsets 0, 3 and 6. Keep n at or below the length, or the
  // quotient is 0. A point record yields n equal copies.
  static void RcrdSplitIntoSub(const void* s, const void* r, int n, void** keys, void** rcrds) {
    if (n <= 0) {
      return;
    }
    const Key k = LoadKey(s);
    uint8_t src[kSlotSize];
    const uint32_t size = ValueSize(k, R(r));
    // Key and record are copied out before the loop, so an output buffer may be the input record
    // itself.
    memcpy(src, r, size);
    const bool extent = IsExtent(k, src);
    const uint64_t length = Length(k, src);
    const uint64_t q = length / static_cast<uint64_t>(n);
    for (int i = 0; i < n; i++) {
      uint8_t* dr = static_cast<uint8_t*>(rcrds[i]);
      memcpy(dr, src, size);
      Key piece = k;
      if constexpr (T::kExtentTree) {
        if (extent) {
          const uint64_t offset = static_cast<uint64_t>(i) * q;
          piece = T::Advance(k, offset);
          T::SetPiece(dr, offset, i < n - 1 ? q : length - offset);
        }
      }
      StoreKey(piece, keys[i]);
    }
  }
  static uint64_t RcrdExtLength(const void* s, const void* r) { return Length(LoadKey(s), R(r)); }
  static uint64_t RcrdValueSize(const void* key, const void* rcrd) {
    return ValueSize(LoadKey(key), R(rcrd));
  }
  static void RcrdToString(const void* key, const void* rcrd, char* buffer, size_t size) {
    KOLMTreeCopyText(T::RcrdText(LoadKey(key), R(rcrd)), buffer, size);
  }
  static bool KeyTypeCanSplit(const void* key) { return T::CanSplit(key); }
  static void VxtMarkShared(void* const* keys, void* const* rcrds, uint32_t count) {
    T::MarkShared(keys, rcrds, count);
  }
  static void CopyExtentCb(const void* key, const void* rcrd, void* dk, void* dr) {
    CopyExtent(LoadKey(key), R(rcrd), dk, dr);
  }
  static void CreateRcrdFromStartAndEndOffset(const void* start, const void* end, const void* key,
                                              const void* rcrd, void* dk, void* dr) {
    Piece(LoadKey(start), LoadKey(end), LoadKey(key), R(rcrd), dk, dr);
  }
  static int SearchIndexLe(const Oc_vxt_cfg* c, const uint8_t* p, const void* key) {
    return OcVxtSearchIndexLe(c, p, key, [](const void* a, const void* b) {
      return KeyCompare(a, b);
    });
  }
  // Matching goes through RcrdCompare0, so a key anywhere inside an extent compares as 0, not just
  // its start key.
  static int SearchLeafGe(const Oc_vxt_cfg* c, const uint8_t* p, const void* key) {
    return OcVxtSearchLeafGe(c, p, key, [](const void* k, const void* s, const void* r) {
      return RcrdCompare0(k, s, r);
    });
  }
  static int SearchLeafLe(const Oc_vxt_cfg* c, const uint8_t* p, const void* key) {
    return OcVxtSearchLeafLe(c, p, key, [](const void* k, const void* s, const void* r) {
      return RcrdCompare0(k, s, r);
    });
  }
};

// Builds the callback table of one tree; passing blkType lets the same traits serve another block
// type. The initialisers are positional and must follow the field order of KOLMTreeKeyRcrdOps:
// KeyDec and KeyInc, or the two leaf searches, have the same signature, so swapping them would
// still compile.
template <typename T>
constexpr KOLMTreeKeyRcrdOps MakeOps(uint8_t blkType = T::kBlkType) {
  using C = Callbacks<T>;
  static_assert(T::kKeySize <= KOLMTreeMaxKeySize);
  return KOLMTreeKeyRcrdOps{
      blkType,
      T::kKeySize,
      T::kRcrdSize,
      C::kSlotSize,
      &C::KeyCompare,
      &C::KeyDec,
      &C::KeyInc,
      &C::KeyToString,
      &C::RcrdCompare,
      &C::FileRcrdCompare,
      &C::RcrdCompare0,
      &C::RcrdBoundSplit,
      &C::RcrdEndOffset,
      &C::RcrdChopLength,
      &C::RcrdChopTop,
      &C::RcrdSplitIntoSub,
      &C::RcrdExtLength,
      &C::RcrdValueSize,
      &C::RcrdToString,
      &C::KeyTypeCanSplit,
      &C::VxtMarkShared,
      &C::CopyExtentCb,
      &C::CreateRcrdFromStartAndEndOffset,
      &C::SearchIndexLe,
      &C::SearchLeafGe,
      &C::SearchLeafLe,
  };
}

// Text through a string stream, as every printer builds it.
template <typename F>
std::string Text(F&& write) {
  std::ostringstream os;
  write(os);
  return os.str();
}

}  // namespace KOLMTreeImpl
