/*
 * Defines how the chunk tree and two test trees order, step, cut and print their keys and records.
 * Each traits struct gives these rules as static functions over keys and raw record bytes, and
 * MakeOps turns it into the operations table exported at the end. The chunk tree and the extent
 * test tree hold extents, where a record covers a run of keys starting at its own key. The record
 * checks reject extents that would run past the last key, which the wrapping key arithmetic does
 * not detect itself.
 */
#include "kolm/trees/chunk_tree.h"

#include <cstring>
#include <ios>

#include "kolm/storage/chunk_identity.h"
#include "kolm/trees/tree_ops_impl.h"

namespace {

using KOLMTreeImpl::CmpU64;
using KOLMTreeImpl::Text;

struct ChunkTraits : KOLMTreeImpl::PointTraits {
  using Key = KOLMChunkTreeKey;
  static constexpr uint8_t kBlkType = 46;
  static constexpr uint32_t kKeySize = KOLMChunkTreeKey::kSize;
  static constexpr uint32_t kRcrdSize = KOLMChunkTreeVal::kSize;
  static constexpr bool kExtentTree = true;

  static int Cmp(const Key& a, const Key& b) {
    // Type decides before offset, so a type's extents lie together. The packed key word cannot be
    // compared directly, as it holds the offset in the higher bits: type 2 at offset 0 packs to 2,
    // type 1 at offset 1000 to 16001.
    const int c = CmpU64(a.type(), b.type());
    return c != 0 ? c : CmpU64(a.offset(), b.offset());
  }
  static void Inc(Key* k) {
    // The key after a type's last offset is offset 0 of the next type. Type 15 wraps to type 0, so
    // the highest key steps to the lowest.
    if (k->offset() == KOLMChunkTreeKey::kMaxOffset) {
      *k = Key::Make(static_cast<uint8_t>((k->type() + 1) & 0xf), 0);
    } else {
      *k = Key::Make(k->type(), k->offset() + 1);
    }
  }
  // The smallest type does not borrow: type 0 at offset 0 goes to the top of type 0.
  static void Dec(Key* k) {
    if (k->offset() == 0) {
      const uint8_t type = k->type() == 0 ? 0 : k->type() - 1;
      *k = Key::Make(type, KOLMChunkTreeKey::kMaxOffset);
    } else {
      *k = Key::Make(k->type(), k->offset() - 1);
    }
  }
  static bool IsExtent(const Key&, const uint8_t*) { return true; }
  static uint64_t Length(const uint8_t* r) {
    return KOLMLoadLE64(r + KOLMChunkTreeVal::kLengthOffset);
  }
  // Stays within the type, unlike Inc: an offset pushed past kMaxOffset is masked by Make and
  // wraps to the start of the same type.
  static Key Advance(const Key& k, uint64_t n) { return Key::Make(k.type(), k.offset() + n); }
  // Types are ignored, so the result has meaning only for two keys of one type with `from` not
  // after `to`.
  static uint64_t Distance(const Key& from, const Key& to) { return to.offset() - from.offset(); }
  // Cuts a record down to part of its extent. Raw offset 1000 with length 100, given shift 30 and
  // length 50, becomes raw offset 1030 with length 50. The shift adds to the stored offset, so
  // applying it twice moves the piece twice; the key is left to the caller.
  static void SetPiece(uint8_t* r, uint64_t shift, uint64_t length) {
    uint8_t* raw = r + KOLMChunkTreeVal::kRawOffsetOffset;
    KOLMStoreLE64(raw, KOLMLoadLE64(raw) + shift);
    KOLMStoreLE64(r + KOLMChunkTreeVal::kLengthOffset, length);
  }
  static bool CanSplit(const void*) { return true; }
  static std::string KeyText(const Key& k) {
    // A type without a name fails the stream before anything is written.
    return Text([&](std::ostream& os) { os << k; });
  }
  static std::string RcrdText(const Key&, const uint8_t* r) {
    return Text([&](std::ostream& os) {
      os << KOLMTreeImpl::UUIDText(r + KOLMChunkTreeVal::kRawChunkOffset) << ","
         << KOLMLoadLE64(r + KOLMChunkTreeVal::kRawOffsetOffset) << ","
         << KOLMLoadLE64(r + KOLMChunkTreeVal::kLengthOffset);
    });
  }
};

struct TestKeyTraits : KOLMTreeImpl::PointTraits {
  using Key = KOLMTestTreeKey;
  static constexpr uint32_t kKeySize = KOLMTestTreeKey::kSize;

  static int Cmp(const Key& a, const Key& b) { return CmpU64(a.value(), b.value()); }
  // Wraps in 32 bits: the successor of 4294967295 is 0, and Dec takes 0 back to 4294967295.
  static void Inc(Key* k) { *k = Key::Make(k->value() + 1); }
  static void Dec(Key* k) { *k = Key::Make(k->value() - 1); }
  static std::string KeyText(const Key& k) { return std::to_string(k.value()); }
};

struct TestTraits : TestKeyTraits {
  static constexpr uint8_t kBlkType = 48;
  static constexpr uint32_t kRcrdSize = KOLMTestTreeVal::kSize;
  static std::string RcrdText(const Key&, const uint8_t* r) {
    return std::to_string(KOLMLoadLE32(r));
  }
};

// Every key sum is taken in 32 bits, the end key k + length - 1 included.
struct ExtTestTraits : TestKeyTraits {
  static constexpr uint8_t kBlkType = 49;
  static constexpr uint32_t kRcrdSize = KOLMExtTestTreeVal::kSize;
  static constexpr bool kExtentTree = true;

  static bool IsExtent(const Key&, const uint8_t*) { return true; }
  static uint64_t Length(const uint8_t* r) {
    return KOLMLoadLE64(r + KOLMExtTestTreeVal::kLengthOffset);
  }
  static Key Advance(const Key& k, uint64_t n) {
    return Key::Make(static_cast<uint32_t>(k.value() + n));
  }
  static uint64_t Distance(const Key& from, const Key& to) {
    // The cast undoes a wrap made by Advance: from 4294967280 to 0 the distance is 16.
    return static_cast<uint32_t>(to.value() - from.value());
  }
  static void SetPiece(uint8_t* r, uint64_t shift, uint64_t length) {
    uint8_t* value = r + KOLMExtTestTreeVal::kValueOffset;
    KOLMStoreLE64(value, KOLMLoadLE64(value) + shift);
    KOLMStoreLE64(r + KOLMExtTestTreeVal::kLengthOffset, length);
  }
  static std::string RcrdText(const Key&, const uint8_t* r) {
    return Text([&](std::ostream& os) {
      os << KOLMLoadLE64(r + KOLMExtTestTreeVal::kValueOffset) << ","
         << KOLMLoadLE64(r + KOLMExtTestTreeVal::kLengthOffset);
    });
  }
};

}  // namespace

KOLMChunkTreeKey KOLMChunkTreeKey::Make(uint8_t type, uint64_t offset) {
  KOLMChunkTreeKey k;
  // The type takes the low four bits and the offset the bits above, so type 3 at offset 5 is
  // stored as 83. Larger values are masked, not rejected.
  KOLMStoreLE64(k.bytes, (offset & kMaxOffset) << 4 | (type & 0xf));
  return k;
}

std::ostream& operator<<(std::ostream& os, const KOLMChunkTreeKey& key) {
  const char* name = KOLMConcatChunkTypeName(key.type());
  if (name == nullptr) {
    // The failed state also suppresses whatever is streamed after the key, until the caller clears
    // it.
    os.setstate(std::ios::failbit);
    return os;
  }
  return os << name << "," << key.offset();
}

KOLMChunkTreeVal KOLMChunkTreeVal::Make(const ZARNUUID& rawChunk, uint64_t rawOffset,
                                        uint64_t length) {
  KOLMChunkTreeVal v;
  memcpy(v.bytes + kRawChunkOffset, &rawChunk, sizeof rawChunk);
  KOLMStoreLE64(v.bytes + kRawOffsetOffset, rawOffset);
  KOLMStoreLE64(v.bytes + kLengthOffset, length);
  return v;
}

ZARNUUID KOLMChunkTreeVal::rawChunk() const {
  ZARNUUID uuid;
  memcpy(&uuid, bytes + kRawChunkOffset, sizeof uuid);
  return uuid;
}

TSK_ReturnStatus KOLMChunkTreeRcrdCheck(const KOLMChunkTreeKey& key, const KOLMChunkTreeVal& rcrd) {
  const uint64_t length = rcrd.length();
  // Compares length - 1 with the room left after the key, because offset + length could overflow.
  // At kMaxOffset - 15 a length of 16 passes and 17 fails.
  return length != 0 && length - 1 <= KOLMChunkTreeKey::kMaxOffset - key.offset() ? TSK_OK
                                                                                  : TSK_BAD_PARAM;
}

KOLMTestTreeKey KOLMTestTreeKey::Make(uint32_t value) {
  KOLMTestTreeKey k;
  KOLMStoreLE32(k.bytes, value);
  return k;
}

KOLMExtTestTreeVal KOLMExtTestTreeVal::Make(uint64_t value, uint64_t length) {
  KOLMExtTestTreeVal v;
  KOLMStoreLE64(v.bytes + kValueOffset, value);
  KOLMStoreLE64(v.bytes + kLengthOffset, length);
  return v;
}

TSK_ReturnStatus KOLMExtTestTreeRcrdCheck(const KOLMExtTestTreeKey& key,
                                          const KOLMExtTestTreeVal& rcrd) {
  const uint64_t length = rcrd.length();
  // Keeps k + length - 1 within 32 bits, so an extent never wraps round to low keys: at key
  // 4294967280 the longest allowed length is 16.
  return length != 0 && length - 1 <= UINT32_MAX - key.value() ? TSK_OK : TSK_BAD_PARAM;
}

const KOLMTreeKeyRcrdOps KOLMChunkTreeOps = KOLMTreeImpl::MakeOps<ChunkTraits>();
const KOLMTreeKeyRcrdOps KOLMTestTreeOps = KOLMTreeImpl::MakeOps<TestTraits>();
const KOLMTreeKeyRcrdOps KOLMExtTestTreeOps = KOLMTreeImpl::MakeOps<ExtTestTraits>();
// Shares its key and record rules with KOLMExtTestTreeOps; only the argument to MakeOps differs.
const KOLMTreeKeyRcrdOps KOLMExtTestTree0Ops = KOLMTreeImpl::MakeOps<ExtTestTraits>(0);
