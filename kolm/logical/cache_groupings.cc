/*
 * Supplies the out-of-line rules by which the extent caches order, combine and step through
 * entries of four trees: file-system records, reference counts, volumes and snapshots, and request
 * tags. Keys sort by group first, so the entries of one tree lie side by side in a cache. Combine
 * folds a newer delta into a cached piece in place and relies on both covering the same range.
 * Successor and IsLargest agree on where a key space ends. Apart from the allocation countdown,
 * which all threads share, no state is kept here.
 */
#include "kolm/logical/cache_groupings.h"

#include <atomic>
#include <cstring>

#include "kolm/platform/log.h"

namespace {

// Negative means the hook is off, so by default no allocation is made to fail.
std::atomic<int64_t> gAllocsLeft{-1};

bool UUIDLess(const ZARNUUID& a, const ZARNUUID& b) { return a < b; }

bool UUIDAllOnes(const ZARNUUID& u) {
  return u.words[0] == ~uint64_t{0} && u.words[1] == ~uint64_t{0};
}

// The UUID plus one as a 128-bit number; false when it wraps.
bool UUIDInc(ZARNUUID* u) {
  // words[1] is the low half, and its wrap to zero carries into words[0]: {3, all ones} becomes
  // {4, 0}.
  if (++u->words[1] != 0) {
    return true;
  }
  return ++u->words[0] != 0;
}

// Later of two stamps of a stat record, seconds first, then nanoseconds.
void LaterStamp(uint8_t* target, const uint8_t* delta) {
  // A stamp is 8 bytes of seconds, then 4 of nanoseconds, little-endian. Equal stamps leave the
  // target alone.
  const uint64_t ts = KOLMLoadLE64(target), ds = KOLMLoadLE64(delta);
  const uint32_t tn = KOLMLoadLE32(target + 8), dn = KOLMLoadLE32(delta + 8);
  if (ds > ts || (ds == ts && dn > tn)) {
    memcpy(target, delta, KOLMTimeStampSize);
  }
}

}  // namespace

void KOLMExtentCacheFailAllocsAfter(int64_t allocs) { gAllocsLeft.store(allocs); }

bool KOLMExtentCacheAllocFails() {
  int64_t left = gAllocsLeft.load(std::memory_order_relaxed);
  // Zero is never decremented, so failure lasts until the hook is set again: after a setting of 2,
  // two calls return false and later ones true. When another thread changes the counter first, the
  // exchange reloads `left` and the loop decides afresh, so no allocation is counted twice.
  while (left >= 0) {
    if (left == 0) {
      return true;
    }
    if (gAllocsLeft.compare_exchange_weak(left, left - 1)) {
      return false;
    }
  }
  return false;
}

void KOLMFileSysStatAggregate(KOLMFileSysTreeVal* target, const KOLMFileSysTreeVal& delta) {
  using S = KOLMFileSysTreeValStat;
  for (size_t off : {S::kAtimeOffset, S::kMtimeOffset, S::kCtimeOffset}) {
    LaterStamp(target->bytes + off, delta.bytes + off);
  }
  const uint64_t size = KOLMLoadLE64(target->bytes + S::kSizeOffset);
  const uint64_t dsize = KOLMLoadLE64(delta.bytes + S::kSizeOffset);
  // A smaller size in the delta is ignored, so this path can only grow a file; a truncation has to
  // arrive as a replacing record.
  if (dsize > size) {
    KOLMStoreLE64(target->bytes + S::kSizeOffset, dsize);
  }
  // The sum makes this step unrepeatable: applying one delta twice counts its blocks twice, while
  // the times and the size would not change.
  KOLMStoreLE64(target->bytes + S::kBlocksOffset, KOLMLoadLE64(target->bytes + S::kBlocksOffset) +
                                                      KOLMLoadLE64(delta.bytes + S::kBlocksOffset));
}

bool KOLMFileSysStatDeltaApplies(const KOLMFileSysInterval& base,
                                 const KOLMFileSysInterval& delta) {
  // Only the base's key type is tested, so the caller must pass a delta for the same key.
  // ReplacesAnyBase states the delta's side of this test and has to change with it.
  return (base.state == KOLMIntervalStates::DEFINED ||
          base.state == KOLMIntervalStates::INCOMPLETE) &&
         delta.state != KOLMIntervalStates::UNMAPPED && base.start.type() == KEY_STAT &&
         (delta.value.bytes[KOLMFileSysTreeValStat::kStatFlagsOffset] &
          KOLMFileSysTreeValStat::kPendingTimes) != 0;
}

// ---- File system --------------------------------------------------------------

namespace KOLMFSCacheNS {

bool operator<(const Key& a, const Key& b) {
  if (a.volume != b.volume) {
    return UUIDLess(a.volume, b.volume);
  }
  if (a.snapId != b.snapId) {
    return a.snapId < b.snapId;
  }
  return KOLMFileSysTreeKeyLess(a.treeKey, b.treeKey);
}

bool operator==(const Key& a, const Key& b) {
  return a.volume == b.volume && a.snapId == b.snapId && a.treeKey == b.treeKey;
}

TSK_ReturnStatus BTreeGrouping::Combine(Interval* piece, const Interval& d) {
  // Aggregation leaves the piece's state and range alone, so an INCOMPLETE piece stays INCOMPLETE.
  // Otherwise the delta's range and state are taken too, which is why it must already be cut to
  // the piece.
  if (KOLMFileSysStatDeltaApplies(*piece, d)) {
    KOLMFileSysStatAggregate(&piece->value, d.value);
  } else {
    *piece = d;
  }
  return TSK_OK;
}

bool BTreeGrouping::IsLargest(const BTreeKey& k) {
  return k.objId() == KOLMFileSysTreeKey::kMaxObjId && k.type() == 0xf && k.word1() == ~uint64_t{0};
}

bool BTreeGrouping::Successor(const BTreeKey& k, BTreeKey* next) {
  uint64_t objId = k.objId();
  uint8_t type = k.type();
  // word1 is the lowest part of the key, then the 4-bit type, then the object id. Object 5, type
  // 0xf, word1 all ones is followed by object 6, type 0, word1 0. When the object id wraps as
  // well, `next` is left unwritten.
  const uint64_t word1 = k.word1() + 1;
  if (word1 == 0) {
    type = static_cast<uint8_t>((type + 1) & 0xf);
    if (type == 0) {
      objId = (objId + 1) & KOLMFileSysTreeKey::kMaxObjId;
      if (objId == 0) {
        return false;
      }
    }
  }
  *next = KOLMFileSysTreeKey::Make(objId, type, word1);
  return true;
}

}  // namespace KOLMFSCacheNS

// ---- Reference counts ---------------------------------------------------------

namespace KOLMRefCacheNS {

bool operator<(const Key& a, const Key& b) {
  if (a.store != b.store) {
    return UUIDLess(a.store, b.store);
  }
  return a.treeKey.block() < b.treeKey.block();
}

bool operator==(const Key& a, const Key& b) { return a.store == b.store && a.treeKey == b.treeKey; }

// Looks at state and count only; that the two intervals touch and share a store is for the caller
// to establish.
bool BTreeGrouping::CanJoin(const Interval& l, const Interval& r) {
  if (l.state != r.state) {
    return false;
  }
  switch (l.state) {
    case KOLMIntervalStates::DEFINED:
      // Lengths may differ, since GrowDefined adds them: runs of 4 and 3 blocks with count 2
      // become one run of 7 with count 2.
      return l.value.count() == r.value.count();
    case KOLMIntervalStates::UNMAPPED:
      return true;
    default:
      return false;
  }
}

void BTreeGrouping::AddCount(Interval* target, int64_t delta) {
  // Added as unsigned because signed overflow is undefined in C++; a negative delta still
  // subtracts.
  const int64_t count = static_cast<int64_t>(static_cast<uint64_t>(target->value.count()) +
                                             static_cast<uint64_t>(delta));
  target->value = Val::Make(target->value.length(), count);
  // The result is kept even when it is logged. From a count of 1, adding -2 gives -1 silently,
  // while adding -3 gives -2 and a log line.
  if (count < -1) {
    Log("EXTCACHE: reference count of %s fell to %ld after adding %ld\n", target->String().c_str(),
        static_cast<long>(count), static_cast<long>(delta));
  }
}

TSK_ReturnStatus BTreeGrouping::Combine(Interval* piece, const Interval& d) {
  // Only a DEFINED delta carries a count: the value of any other is whatever
  // the cut piece held, and adding that would count the piece twice.
  AddCount(piece, d.defined() ? d.value.count() : 0);
  return TSK_OK;
}

}  // namespace KOLMRefCacheNS

// ---- Volumes and snapshots ----------------------------------------------------

namespace KOLMVolSnapCacheNS {

bool operator<(const Key& a, const Key& b) {
  if (a.store != b.store) {
    return UUIDLess(a.store, b.store);
  }
  return a.treeKey < b.treeKey;
}

bool operator==(const Key& a, const Key& b) { return a.store == b.store && a.treeKey == b.treeKey; }

void BTreeGrouping::Aggregate(const Interval& delta, Interval* target) {
  using S = KOLMVolSnapTreeValSnapInfo;
  // With no record on one side there is nothing to add up, so the delta is taken whole, its state
  // and range included.
  if (target->state == KOLMIntervalStates::UNDEFINED ||
      target->state == KOLMIntervalStates::UNMAPPED ||
      delta.state == KOLMIntervalStates::UNMAPPED) {
    *target = delta;
    return;
  }
  if (target->value.kind() != KOLMVolSnapTreeVal::kKindSnapshot) {
    // Only the value changes here; the target keeps its own state and range.
    target->value = delta.value;
    return;
  }
  uint8_t* t = target->value.bytes;
  const uint8_t* d = delta.value.bytes;
  for (size_t off : {S::kNumBlksOffset, S::kSharedBlksOffset, S::kNumObjsOffset}) {
    // Unsigned addition wraps, so a decrease stored in two's complement subtracts: 10 plus the
    // encoding of -3 gives 7.
    KOLMStoreLE64(t + off, KOLMLoadLE64(t + off) + KOLMLoadLE64(d + off));
  }
  if (KOLMLoadLE64(d + S::kNextObjIdOffset) > KOLMLoadLE64(t + S::kNextObjIdOffset)) {
    KOLMStoreLE64(t + S::kNextObjIdOffset, KOLMLoadLE64(d + S::kNextObjIdOffset));
  }
  static const uint8_t kZero[16] = {};
  // A delta with a zero volume UUID carries only counters and the next object id. Going on would
  // overwrite the snapshot's name, creation time and tree address with fields it never filled.
  if (memcmp(d + S::kVolUUIDOffset, kZero, sizeof kZero) == 0) {
    return;
  }
  memcpy(t + S::kVolUUIDOffset, d + S::kVolUUIDOffset, 16);
  // Bit 0 stays the target's, the rest comes from the delta: target 0x7 with delta 0x10 gives
  // 0x11.
  KOLMStoreLE64(t + S::kSnapIdOffset, (KOLMLoadLE64(d + S::kSnapIdOffset) & ~uint64_t{1}) |
                                          (KOLMLoadLE64(t + S::kSnapIdOffset) & 1));
  memcpy(t + S::kCreateTimeOffset, d + S::kCreateTimeOffset, KOLMTimeStampSize);
  // The low four bits come from the delta and the high four stay: 0xa3 with 0x15 gives 0xa5.
  t[S::kStateOffset] =
      static_cast<uint8_t>((t[S::kStateOffset] & 0xf0) | (d[S::kStateOffset] & 0x0f));
  memcpy(t + S::kFsTreeAddrOffset, d + S::kFsTreeAddrOffset, 8);
  memcpy(t + S::kDeleteReachedOffset, d + S::kDeleteReachedOffset, 16);
  // At most 63 characters and a zero, never reading past the delta's field.
  const void* nul = memchr(d + S::kNameOffset, 0, KOLMVolSnapNameSize - 1);
  const size_t len = nul != nullptr ? static_cast<const uint8_t*>(nul) - (d + S::kNameOffset)
                                    : KOLMVolSnapNameSize - 1;
  // Clearing the whole field first removes the tail of a longer old name and supplies the ending
  // zero, which the copy of `len` bytes leaves out.
  memset(t + S::kNameOffset, 0, KOLMVolSnapNameSize);
  memcpy(t + S::kNameOffset, d + S::kNameOffset, len);
}

bool BTreeGrouping::IsLargest(const BTreeKey& k) {
  // snapshot() plays no part here, and Successor passes it on unchanged.
  return UUIDAllOnes(k.uuid()) && k.snapId() == KOLMVolSnapTreeKey::kMaxSnapId;
}

bool BTreeGrouping::Successor(const BTreeKey& k, BTreeKey* next) {
  ZARNUUID uuid = k.uuid();
  // The mask makes the id after kMaxSnapId zero, which carries into the UUID: the last id under
  // {0, 7} is followed by id 0 under {0, 8}.
  const uint64_t id = (k.snapId() + 1) & KOLMVolSnapTreeKey::kMaxSnapId;
  if (id == 0 && !UUIDInc(&uuid)) {
    return false;
  }
  *next = KOLMVolSnapTreeKey::Make(uuid, k.snapshot(), id);
  return true;
}

}  // namespace KOLMVolSnapCacheNS

// ---- Request tags -------------------------------------------------------------

namespace KOLMTagCacheNS {

bool operator<(const Key& a, const Key& b) {
  if (a.store != b.store) {
    return UUIDLess(a.store, b.store);
  }
  return KOLMExtentTraits<KOLMTagTreeKey, KOLMTagTreeVal>::Less(a.treeKey, b.treeKey);
}

bool operator==(const Key& a, const Key& b) { return a.store == b.store && a.treeKey == b.treeKey; }

bool BTreeGrouping::IsLargest(const BTreeKey& k) {
  return UUIDAllOnes(k.client()) && k.tag() == ~uint32_t{0};
}

bool BTreeGrouping::Successor(const BTreeKey& k, BTreeKey* next) {
  ZARNUUID client = k.client();
  // The 32-bit tag wraps to zero after 0xffffffff and moves on to the next client UUID; false
  // comes back just for the key that IsLargest accepts.
  const uint32_t tag = k.tag() + 1;
  if (tag == 0 && !UUIDInc(&client)) {
    return false;
  }
  *next = KOLMTagTreeKey::Make(client, tag);
  return true;
}

}  // namespace KOLMTagCacheNS
