/*
 * Builds the callback tables of the store index trees from a few shared parts. One of two key
 * traits, UUID or u64, supplies order, stepping and key text; IndexTraits adds a block type, a
 * record size and a record printer; MakeOps makes the table from the result. The Make functions
 * encode the keys and records that these callbacks later read as raw bytes.
 */
#include "kolm/trees/store_index_trees.h"

#include <cstring>

#include "kolm/trees/tree_ops_impl.h"

namespace {

using KOLMTreeImpl::Text;

struct UUIDKeyTraits : KOLMTreeImpl::PointTraits {
  using Key = KOLMUUIDTreeKey;
  static constexpr uint32_t kKeySize = KOLMUUIDTreeKey::kSize;

  static int Cmp(const Key& a, const Key& b) { return KOLMTreeImpl::CmpUUID(a.bytes, b.bytes); }
  static void Inc(Key* k) { KOLMTreeImpl::IncUUID(k->bytes); }
  static void Dec(Key* k) { KOLMTreeImpl::DecUUID(k->bytes); }
  static std::string KeyText(const Key& k) { return KOLMTreeImpl::UUIDText(k.bytes); }
};

struct U64KeyTraits : KOLMTreeImpl::PointTraits {
  using Key = KOLMU64TreeKey;
  static constexpr uint32_t kKeySize = KOLMU64TreeKey::kSize;

  // Compares decoded values, not bytes: little-endian 256 is stored as 00 01 and would sort below
  // 1, stored as 01 00, in a bytewise compare.
  static int Cmp(const Key& a, const Key& b) { return KOLMTreeImpl::CmpU64(a.value(), b.value()); }
  static void Inc(Key* k) { *k = Key::Make(k->value() + 1); }
  // Wraps at zero: the key before 0 is 2^64 - 1, unlike the reference-count tree, whose keys stop
  // at 0.
  static void Dec(Key* k) { *k = Key::Make(k->value() - 1); }
  static std::string KeyText(const Key& k) { return std::to_string(k.value()); }
};

// Records that print as one UUID or one u64.
std::string UUIDRcrd(const uint8_t* r) { return KOLMTreeImpl::UUIDText(r); }
std::string U64Rcrd(const uint8_t* r) { return std::to_string(KOLMLoadLE64(r)); }

// RcrdSize must cover all the bytes Print reads, and the compiler doesn't check it. A u64 printer
// given a 16-byte record would compile and show only the first half.
template <typename KeyTraits, uint8_t N, uint32_t RcrdSize, std::string (*Print)(const uint8_t*)>
struct IndexTraits : KeyTraits {
  static constexpr uint8_t kBlkType = N;
  static constexpr uint32_t kRcrdSize = RcrdSize;
  static std::string RcrdText(const typename KeyTraits::Key&, const uint8_t* r) { return Print(r); }
};

std::string DCSAttrRcrd(const uint8_t* r) {
  return Text([&](std::ostream& os) {
    os << KOLMLoadLE64(r + KOLMDCSAttrTreeVal::kFirstOffset) << ","
       << KOLMLoadLE64(r + KOLMDCSAttrTreeVal::kSecondOffset);
  });
}

std::string SnapshotRcrd(const uint8_t* r) {
  return Text([&](std::ostream& os) {
    for (int i = 0; i < 3; i++) {
      os << (i ? "," : "") << KOLMLoadLE64(r + KOLMSnapshotTreeVal::kValueOffset[i]);
    }
  });
}

}  // namespace

KOLMUUIDTreeKey KOLMUUIDTreeKey::Make(const ZARNUUID& uuid) {
  KOLMUUIDTreeKey k;
  // The bytes are copied unchanged, so uuid() gives back exactly what went in; word order matters
  // only when keys are compared or stepped.
  memcpy(k.bytes, &uuid, kSize);
  return k;
}

ZARNUUID KOLMUUIDTreeKey::uuid() const {
  ZARNUUID uuid;
  memcpy(&uuid, bytes, kSize);
  return uuid;
}

KOLMU64TreeKey KOLMU64TreeKey::Make(uint64_t value) {
  KOLMU64TreeKey k;
  KOLMStoreLE64(k.bytes + kValueOffset, value);
  return k;
}

KOLMDCSAttrTreeVal KOLMDCSAttrTreeVal::Make(uint64_t first, uint64_t second) {
  // Both arguments are u64, so a swapped pair would compile; their order here fixes which offset
  // each one lands at.
  KOLMDCSAttrTreeVal v;
  KOLMStoreLE64(v.bytes + kFirstOffset, first);
  KOLMStoreLE64(v.bytes + kSecondOffset, second);
  return v;
}

KOLMSnapshotTreeVal KOLMSnapshotTreeVal::Make(uint64_t v0, uint64_t v1, uint64_t v2) {
  KOLMSnapshotTreeVal v;
  KOLMStoreLE64(v.bytes + kValueOffset[0], v0);
  KOLMStoreLE64(v.bytes + kValueOffset[1], v1);
  KOLMStoreLE64(v.bytes + kValueOffset[2], v2);
  return v;
}

using KOLMTreeImpl::MakeOps;

// Type number, key traits and record size here have to agree with the key and record aliases in
// the header, since the table works on untyped bytes.
const KOLMTreeKeyRcrdOps KOLMVolLookupTreeOps =
    MakeOps<IndexTraits<UUIDKeyTraits, 33, KOLMUUIDTreeVal::kSize, UUIDRcrd>>();
const KOLMTreeKeyRcrdOps KOLMMCSTreeOps =
    MakeOps<IndexTraits<UUIDKeyTraits, 34, KOLMU64TreeVal::kSize, U64Rcrd>>();
const KOLMTreeKeyRcrdOps KOLMDCSIndexTreeOps =
    MakeOps<IndexTraits<U64KeyTraits, 35, KOLMUUIDTreeVal::kSize, UUIDRcrd>>();
const KOLMTreeKeyRcrdOps KOLMDCSAttrTreeOps =
    MakeOps<IndexTraits<UUIDKeyTraits, 36, KOLMDCSAttrTreeVal::kSize, DCSAttrRcrd>>();
const KOLMTreeKeyRcrdOps KOLMVolAttrTreeOps =
    MakeOps<IndexTraits<UUIDKeyTraits, 37, KOLMU64TreeVal::kSize, U64Rcrd>>();
const KOLMTreeKeyRcrdOps KOLMSnapshotTreeOps =
    MakeOps<IndexTraits<U64KeyTraits, 38, KOLMSnapshotTreeVal::kSize, SnapshotRcrd>>();
const KOLMTreeKeyRcrdOps KOLMClientLogTreeOps =
    MakeOps<IndexTraits<UUIDKeyTraits, 40, KOLMU64TreeVal::kSize, U64Rcrd>>();
// Trees 34, 37, 40 and 47 share key form, record size and printer, so the block type is all that
// sets their traits apart.
const KOLMTreeKeyRcrdOps KOLMMaxObjIdTreeOps =
    MakeOps<IndexTraits<UUIDKeyTraits, 47, KOLMU64TreeVal::kSize, U64Rcrd>>();
