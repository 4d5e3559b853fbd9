// KOLMInterval: a half-open key range [start, end) of one typed tree with a
// state and, when DEFINED, the tree record that holds over the range; the unit
// in which the logical layer caches, logs and merges tree changes. The traits
// (KOLMExtentTraits) give each of the four cached trees its order, key
// arithmetic, range lengths, record clipping and text. Plain values: an
// interval is safe to copy between threads; nothing here locks.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/tag_tree.h"
#include "kolm/trees/vol_snap_tree.h"

// The all-ones key of a tree key type, made once per process; the start of the
// empty interval and the key without a successor.
template <typename Key>
struct KOLMLimits {
  static const Key& Max() {
    static const Key max = [] {
      Key k;
      memset(static_cast<void*>(&k), 0xff, sizeof k);
      return k;
    }();
    return max;
  }
};

// What an interval says about its range.
struct KOLMIntervalStates {
  enum State : uint32_t {
    UNDEFINED = 0,   // nothing known at this level: look further down
    DEFINED = 1,     // the range holds `value`
    INCOMPLETE = 2,  // only part of the range is known at this level
    UNMAPPED = 3,    // the range holds no records (a deletion)
  };
};
const char* KOLMIntervalStateName(uint32_t state);

// ---- File-system tree keys --------------------------------------------------

// Three-way order with the engine's sign: +1 when a orders before b, -1 after.
int KOLMFileSysTreeKeyCompare(const KOLMFileSysTreeKey& a, const KOLMFileSysTreeKey& b);
inline bool KOLMFileSysTreeKeyLess(const KOLMFileSysTreeKey& a, const KOLMFileSysTreeKey& b) {
  return KOLMFileSysTreeKeyCompare(a, b) > 0;
}
// "(" object id "," key type name "," second part ")", as the tree prints it.
std::ostream& operator<<(std::ostream& os, const KOLMFileSysTreeKey& key);

// File-system record word 0 of a file extent: bit 0 embedded, bit 1 dirty,
// bits 2-59 block count, bit 60 shared, bit 61 a flag of the file operations.
struct KOLMFileSysRcrdWord0 {
  static constexpr uint64_t kEmbedded = uint64_t{1} << 0;
  static constexpr uint64_t kDirty = uint64_t{1} << 1;
  static constexpr uint64_t kShared = uint64_t{1} << 60;
  static constexpr uint64_t kOpFlag = uint64_t{1} << 61;
  static constexpr int kNblksShift = 2;
  static constexpr uint64_t kNblksMask = (uint64_t{1} << 58) - 1;

  static uint64_t Get(const KOLMFileSysTreeVal& v) { return KOLMLoadLE64(v.bytes); }
  static void Set(KOLMFileSysTreeVal* v, uint64_t w) { KOLMStoreLE64(v->bytes, w); }
  static uint64_t Pblk(const KOLMFileSysTreeVal& v) { return KOLMLoadLE64(v.bytes + 8); }
  static void SetPblk(KOLMFileSysTreeVal* v, uint64_t p) { KOLMStoreLE64(v->bytes + 8, p); }
  static bool Embedded(const KOLMFileSysTreeVal& v) { return (Get(v) & kEmbedded) != 0; }
  static uint64_t Nblks(const KOLMFileSysTreeVal& v) { return Get(v) >> kNblksShift & kNblksMask; }
  // Keeps bits 0, 1 and 60-63; the count is taken modulo 2^58.
  static void SetNblks(KOLMFileSysTreeVal* v, uint64_t n) {
    const uint64_t w = Get(*v) & ~(kNblksMask << kNblksShift);
    Set(v, w | (n & kNblksMask) << kNblksShift);
  }
  // A file-extent record (not embedded data) under a FILE key.
  static bool IsExtent(const KOLMFileSysTreeKey& k, const KOLMFileSysTreeVal& v) {
    return k.type() == KEY_FILE && !Embedded(v);
  }
  // A file-extent record of `nblks` blocks at `pblk`, with the given flags.
  static KOLMFileSysTreeVal MakeExtent(uint64_t nblks, uint64_t pblk, uint64_t flags = 0) {
    KOLMFileSysTreeVal v;
    Set(&v, flags & ~(kNblksMask << kNblksShift) & ~kEmbedded);
    SetNblks(&v, nblks);
    SetPblk(&v, pblk);
    return v;
  }
};

// ---- Traits -----------------------------------------------------------------

template <typename Key, typename Val>
struct KOLMExtentTraits;

// File-system tree: Len is a file extent's block count, 1 for other records.
template <>
struct KOLMExtentTraits<KOLMFileSysTreeKey, KOLMFileSysTreeVal> {
  using Key = KOLMFileSysTreeKey;
  using Val = KOLMFileSysTreeVal;
  static bool Less(const Key& a, const Key& b) { return KOLMFileSysTreeKeyLess(a, b); }
  static uint64_t Len(const Key& s, const Val& v, const Key& e, bool defined) {
    if (defined) {
      return KOLMFileSysRcrdWord0::IsExtent(s, v) ? KOLMFileSysRcrdWord0::Nblks(v) : 1;
    }
    return e.word1() - s.word1();
  }
  static Key End(const Key& s, const Val& v, const Key& e, bool defined) {
    if (!defined) {
      return e;
    }
    Key k = s;
    k.set_word1(s.word1() + Len(s, v, e, true));
    return k;
  }
  // `t` (start ts, old length tLen) takes record `ov` of the interval that starts at os
  // with length oLen, moved to t's range.
  static void MoveRecord(const Key& ts, uint64_t tLen, Val* tv, const Key& os, uint64_t oLen,
                         const Val& ov) {
    *tv = ov;
    KOLMFileSysRcrdWord0::SetPblk(tv, KOLMFileSysRcrdWord0::Pblk(ov) + (ts.word1() - os.word1()));
    KOLMFileSysRcrdWord0::SetNblks(tv, KOLMFileSysRcrdWord0::Nblks(ov) + tLen - oLen);
  }
  static void WriteKey(std::ostream& os, const Key& k) { os << k; }
  static void WriteDefinedTail(std::ostream& os, const Key& s, const Val& v);
};

// Reference counts: Len is the record's length; a cached count is signed.
template <>
struct KOLMExtentTraits<KOLMRefCountTreeKey, KOLMRefCountTreeVal> {
  using Key = KOLMRefCountTreeKey;
  using Val = KOLMRefCountTreeVal;
  static bool Less(const Key& a, const Key& b) { return a.block() < b.block(); }
  static uint64_t Len(const Key& s, const Val& v, const Key& e, bool defined) {
    return defined ? v.length() : e.block() - s.block();
  }
  static Key End(const Key& s, const Val& v, const Key& e, bool defined) {
    return defined ? Key::Make(s.block() + v.length()) : e;
  }
  static void MoveRecord(const Key&, uint64_t tLen, Val* tv, const Key&, uint64_t, const Val& ov) {
    *tv = Val::Make(tLen, ov.count());
  }
  static void WriteKey(std::ostream& os, const Key& k) { os << k.block(); }
  static void WriteDefinedTail(std::ostream& os, const Key&, const Val& v) {
    os << v.length() << "," << v.count();
  }
};

// Volumes and snapshots: a DEFINED interval is one key; the 63-bit id counts.
template <>
struct KOLMExtentTraits<KOLMVolSnapTreeKey, KOLMVolSnapTreeVal> {
  using Key = KOLMVolSnapTreeKey;
  using Val = KOLMVolSnapTreeVal;
  static constexpr uint64_t kIdMask = KOLMVolSnapTreeKey::kMaxSnapId;
  static bool Less(const Key& a, const Key& b) { return a < b; }
  static uint64_t Len(const Key& s, const Val&, const Key& e, bool defined) {
    return defined ? 1 : ((e.snapId() - s.snapId()) & kIdMask);
  }
  // The id steps by one inside its 63 bits; UUID and flag stay.
  static Key WithIdPlusOne(const Key& s) {
    Key k = s;
    KOLMStoreLE64(k.bytes + Key::kWord2Offset, ((s.snapId() + 1) & kIdMask) << 1 | (s.word2() & 1));
    return k;
  }
  static Key End(const Key& s, const Val&, const Key& e, bool defined) {
    return defined ? WithIdPlusOne(s) : e;
  }
  static void MoveRecord(const Key&, uint64_t, Val* tv, const Key&, uint64_t, const Val& ov) {
    *tv = ov;
  }
  static void WriteKey(std::ostream& os, const Key& k);
  static void WriteDefinedTail(std::ostream&, const Key&, const Val&) {}
};

// Request tags: a DEFINED interval is one tag.
template <>
struct KOLMExtentTraits<KOLMTagTreeKey, KOLMTagTreeVal> {
  using Key = KOLMTagTreeKey;
  using Val = KOLMTagTreeVal;
  static bool Less(const Key& a, const Key& b) {
    const ZARNUUID ua = a.client(), ub = b.client();
    if (ua != ub) {
      return ua < ub;
    }
    return a.tag() < b.tag();
  }
  static uint64_t Len(const Key& s, const Val&, const Key& e, bool defined) {
    return defined ? 1 : static_cast<uint32_t>(e.tag() - s.tag());
  }
  static Key WithTag(const Key& s, uint32_t tag) {
    Key k = s;
    KOLMStoreLE32(k.bytes + Key::kTagOffset, tag);
    return k;
  }
  static Key End(const Key& s, const Val&, const Key& e, bool defined) {
    return defined ? WithTag(s, s.tag() + 1) : e;
  }
  static void MoveRecord(const Key&, uint64_t, Val* tv, const Key&, uint64_t, const Val& ov) {
    *tv = ov;
  }
  static void WriteKey(std::ostream& os, const Key& k);
  static void WriteDefinedTail(std::ostream& os, const Key&, const Val&) { os << "<none>"; }
};

// ---- The interval -------------------------------------------------------------

template <typename Key, typename Val, typename Traits = KOLMExtentTraits<Key, Val>>
struct KOLMInterval : KOLMIntervalStates {
  using KeyType = Key;
  using ValType = Val;
  using TraitsType = Traits;

  Key start;
  Val value;
  Key end;
  uint32_t state;

  KOLMInterval() : start(KOLMLimits<Key>::Max()), value{}, end{}, state(UNDEFINED) {}
  KOLMInterval(const Key& s, const Val& v, const Key& e, uint32_t st)
      : start(s), value(v), end(e), state(st) {}
  // A DEFINED interval of `v` from `s`.
  static KOLMInterval Defined(const Key& s, const Val& v) { return {s, v, Key{}, DEFINED}; }
  // An interval over [s, e) in a state other than DEFINED.
  static KOLMInterval Range(const Key& s, const Key& e, uint32_t st) { return {s, Val{}, e, st}; }

  bool defined() const { return state == DEFINED; }
  uint64_t Len() const { return Traits::Len(start, value, end, defined()); }
  Key End() const { return Traits::End(start, value, end, defined()); }
  bool Empty() const { return !Traits::Less(start, End()); }

  // Becomes the UNDEFINED hole [min(start, key), key).
  void SetEnd(const Key& key) {
    if (Traits::Less(key, start)) {
      start = key;
    }
    end = key;
    state = UNDEFINED;
  }

  bool IsOverlapping(const KOLMInterval& other) const {
    return Traits::Less(other.start, End()) && Traits::Less(start, other.End());
  }

  // Says, over this interval's own range, what `other` says there.
  void ClipExtent(const KOLMInterval& other) {
    const Key myEnd = End();
    const uint64_t myLen = Len();
    const Key otherEnd = other.End();
    if (!Traits::Less(other.start, myEnd) || !Traits::Less(start, otherEnd)) {
      state = UNDEFINED;
      end = myEnd;
      return;
    }
    if (Traits::Less(start, other.start) || Traits::Less(otherEnd, myEnd)) {
      state = INCOMPLETE;
      end = myEnd;
      return;
    }
    switch (other.state) {
      case UNDEFINED:
      case INCOMPLETE:
      case UNMAPPED:
        state = other.state;
        end = myEnd;
        break;
      case DEFINED:
        Traits::MoveRecord(start, myLen, &value, other.start, other.Len(), other.value);
        state = DEFINED;
        break;
      default:
        break;
    }
  }

  // FS: `other`, which follows this interval, joins it into one saying the same.
  bool CanMerge(const KOLMInterval& other) const requires std::is_same_v<Key, KOLMFileSysTreeKey>;

  // "<" start "," state name "," tail ">".
  std::string String() const {
    std::ostringstream os;
    Traits::WriteKey(os << "<", start);
    os << "," << KOLMIntervalStateName(state) << ",";
    if (defined()) {
      Traits::WriteDefinedTail(os, start, value);
    } else {
      Traits::WriteKey(os, end);
    }
    os << ">";
    return os.str();
  }
};

using KOLMFileSysInterval = KOLMInterval<KOLMFileSysTreeKey, KOLMFileSysTreeVal>;
using KOLMRefCountInterval = KOLMInterval<KOLMRefCountTreeKey, KOLMRefCountTreeVal>;
using KOLMVolSnapInterval = KOLMInterval<KOLMVolSnapTreeKey, KOLMVolSnapTreeVal>;
using KOLMTagInterval = KOLMInterval<KOLMTagTreeKey, KOLMTagTreeVal>;

// `start` with word 1 increased by Len(), whatever the state.
KOLMFileSysTreeKey KOLMFileSysIntervalEnd(const KOLMFileSysInterval& interval);
// Whether `next`, which follows `prev`, joins it into one interval saying the same.
bool KOLMFileSysCanMerge(const KOLMFileSysInterval& prev, const KOLMFileSysInterval& next);
template <typename Key, typename Val, typename Traits>
bool KOLMInterval<Key, Val, Traits>::CanMerge(
    const KOLMInterval& other) const requires std::is_same_v<Key, KOLMFileSysTreeKey> {
  return KOLMFileSysCanMerge(*this, other);
}
// Equal states and starts; DEFINED: equal length and count; otherwise equal ends.
bool operator==(const KOLMRefCountInterval& a, const KOLMRefCountInterval& b);
// Equal states and starts; not DEFINED: equal stored ends; DEFINED under a FILE
// key: both block-backed with the same data block, length and dirty bit; DEFINED
// under another key: the same bytes over the record's size (over the whole
// buffer when neither record has a size of its own).
bool operator==(const KOLMFileSysInterval& a, const KOLMFileSysInterval& b);
inline bool operator!=(const KOLMFileSysInterval& a, const KOLMFileSysInterval& b) {
  return !(a == b);
}
