/*
 * Builds, orders, encodes, decodes and prints the keys and records of the volume and snapshot
 * tree. VolSnapTraits supplies the key order and steps, which MakeOps turns into the callback
 * table and operator< reuses. Volume and snapshot records share one fixed-size buffer and are told
 * apart by the kind at its end, which Encode writes and Decode checks before reading fields. Text
 * fields rely on a pairing: Encode checks the length and clears the record before copying, and
 * Decode insists on a terminating zero within the field.
 */
#include "kolm/trees/vol_snap_tree.h"

#include <cstring>

#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/tree_ops_impl.h"

namespace {

using KOLMTreeImpl::CmpU64;

// Point records only, so the extent branches of the callbacks drop out. PointChop is picked up by
// RcrdChopLength in place of its single step.
struct VolSnapTraits : KOLMTreeImpl::PointTraits {
  using Key = KOLMVolSnapTreeKey;
  static constexpr uint8_t kBlkType = 42;
  static constexpr uint32_t kKeySize = KOLMVolSnapTreeKey::kSize;
  static constexpr uint32_t kRcrdSize = KOLMVolSnapTreeVal::kSize;

  // The flag ranks above the id, although it is the lowest bit of word 2. A volume record
  // therefore sorts before the snapshots of its UUID: (U, 0, 0), (U, 1, 1), (U, 1, 2). Comparing
  // word 2 as one number would mix the two groups.
  static int Cmp(const Key& a, const Key& b) {
    int c = KOLMTreeImpl::CmpUUID(a.bytes, b.bytes);
    if (c == 0) {
      c = CmpU64(a.snapshot(), b.snapshot());
    }
    return c != 0 ? c : CmpU64(a.snapId(), b.snapId());
  }
  // Replaces the id and keeps the flag already in the key: id 5 in a snapshot key is stored as 5 *
  // 2 + 1 = 11. The mask drops bit 63, which the shift has no room for.
  static void SetId(Key* k, uint64_t id) {
    KOLMStoreLE64(k->bytes + KOLMVolSnapTreeKey::kWord2Offset,
                  (id & KOLMVolSnapTreeKey::kMaxSnapId) << 1 | (k->snapshot() ? 1 : 0));
  }
  static void Inc(Key* k) {
    // The mask makes the largest id wrap to 0, and that 0 is what triggers the carry into the
    // UUID.
    const uint64_t id = (k->snapId() + 1) & KOLMVolSnapTreeKey::kMaxSnapId;
    SetId(k, id);
    if (id == 0) {
      KOLMTreeImpl::IncUUID(k->bytes);
    }
  }
  static void Dec(Key* k) {
    const uint64_t id = k->snapId();
    // For id 0 the subtraction gives all ones, which SetId masks to kMaxSnapId; the borrow then
    // comes from the UUID.
    SetId(k, id - 1);
    if (id == 0) {
      KOLMTreeImpl::DecUUID(k->bytes);
    }
  }
  // The id moves on by n, keeping the flag, without carry into the UUID.
  static void PointChop(Key* k, uint64_t n) { SetId(k, k->snapId() + n); }
  static std::string KeyText(const Key& k) {
    return KOLMTreeImpl::UUIDText(k.bytes) + "," + (k.snapshot() ? "1" : "0") + "," +
           std::to_string(k.snapId());
  }
  // The record text is empty for this tree; the fields are printed by operator<< below.
  static std::string RcrdText(const Key&, const uint8_t*) { return std::string(); }
};

// A text field read back: up to its zero, which must lie inside the field.
bool ReadText(const uint8_t* field, size_t size, std::string* out) {
  const void* zero = memchr(field, 0, size);
  if (zero == nullptr) {
    return false;
  }
  out->assign(reinterpret_cast<const char*>(field), static_cast<const uint8_t*>(zero) - field);
  return true;
}

// Strictly less leaves a byte for the zero: 63 characters fit a field of 64, 64 do not. A zero
// inside the text is refused because ReadText would stop there and return a shorter string.
bool TextFits(const std::string& text, size_t size) {
  return text.size() < size && text.find('\0') == std::string::npos;
}

// Copies no terminating zero: the field must already be cleared and the text must have passed
// TextFits.
void WriteText(uint8_t* field, const std::string& text) { memcpy(field, text.data(), text.size()); }

ZARNUUID LoadUUID(const uint8_t* p) {
  ZARNUUID uuid;
  memcpy(&uuid, p, sizeof uuid);
  return uuid;
}

}  // namespace

// An id above kMaxSnapId loses its top bit here without an error.
KOLMVolSnapTreeKey KOLMVolSnapTreeKey::Make(const ZARNUUID& volume, bool snapshot,
                                            uint64_t snapId) {
  KOLMVolSnapTreeKey k;
  memcpy(k.bytes + kUUIDOffset, &volume, sizeof volume);
  KOLMStoreLE64(k.bytes + kWord2Offset, (snapId & kMaxSnapId) << 1 | (snapshot ? 1 : 0));
  return k;
}

ZARNUUID KOLMVolSnapTreeKey::uuid() const { return LoadUUID(bytes + kUUIDOffset); }

// Goes through the traits' Cmp, so sorted containers of keys agree with the tree. The sign is the
// usual one, unlike that of KeyCompare.
bool operator<(const KOLMVolSnapTreeKey& a, const KOLMVolSnapTreeKey& b) {
  return VolSnapTraits::Cmp(a, b) < 0;
}

KOLMVolSnapTreeValVolInfo KOLMVolSnapTreeValVolInfo::New(const ZARNUUID& uuid,
                                                         const KOLMTimeStamp& now,
                                                         const std::string& name,
                                                         uint32_t backendType,
                                                         const std::string& backendConfig) {
  KOLMVolSnapTreeValVolInfo v;
  v.uuid = uuid;
  v.createTime = now;
  v.quota = 0;
  v.nextSnapId = 1;
  v.name = name;
  v.backendType = backendType;
  v.backendConfig = backendConfig;
  return v;
}

// Both texts are checked before the first write, so a failure leaves the record as it was.
TSK_ReturnStatus KOLMVolSnapTreeValVolInfo::Encode(KOLMVolSnapTreeVal* out) const {
  if (!TextFits(name, KOLMVolSnapNameSize) ||
      !TextFits(backendConfig, KOLMVolSnapBackendConfigSize)) {
    return TSK_BAD_PARAM;
  }
  uint8_t* b = out->bytes;
  // Clearing does two jobs: it zeroes the reserved bytes and supplies the zeros that end the texts
  // WriteText copies.
  memset(b, 0, KOLMVolSnapTreeVal::kSize);
  memcpy(b + kUUIDOffset, &uuid, sizeof uuid);
  KOLMEncodeTimeStamp(createTime, b + kCreateTimeOffset);
  KOLMStoreLE64(b + kQuotaOffset, quota);
  KOLMStoreLE64(b + kNextSnapIdOffset, nextSnapId);
  // A volume that is both partly deleted and read-only is stored as 3.
  b[kFlagsOffset] = (partDeleted ? 1 : 0) | (readOnly ? 2 : 0);
  KOLMStoreLE32(b + kBackendTypeOffset, backendType);
  WriteText(b + kBackendConfigOffset, backendConfig);
  WriteText(b + kNameOffset, name);
  KOLMStoreLE32(b + KOLMVolSnapTreeVal::kKindOffset, KOLMVolSnapTreeVal::kKindVolume);
  return TSK_OK;
}

// Fills a local value and moves it to *out at the end, so a corrupt record leaves *out unchanged.
// Flag bits other than 0 and 1 are ignored.
TSK_ReturnStatus KOLMVolSnapTreeValVolInfo::Decode(const KOLMVolSnapTreeVal& in,
                                                   KOLMVolSnapTreeValVolInfo* out) {
  const uint8_t* b = in.bytes;
  KOLMVolSnapTreeValVolInfo v;
  if (in.kind() != KOLMVolSnapTreeVal::kKindVolume ||
      !ReadText(b + kBackendConfigOffset, KOLMVolSnapBackendConfigSize, &v.backendConfig) ||
      !ReadText(b + kNameOffset, KOLMVolSnapNameSize, &v.name)) {
    return KOLMTreeRcrdCorrupt;
  }
  v.uuid = LoadUUID(b + kUUIDOffset);
  v.createTime = KOLMDecodeTimeStamp(b + kCreateTimeOffset);
  v.quota = KOLMLoadLE64(b + kQuotaOffset);
  v.nextSnapId = KOLMLoadLE64(b + kNextSnapIdOffset);
  v.partDeleted = (b[kFlagsOffset] & 1) != 0;
  v.readOnly = (b[kFlagsOffset] & 2) != 0;
  v.backendType = KOLMLoadLE32(b + kBackendTypeOffset);
  *out = std::move(v);
  return TSK_OK;
}

// Fields not set here keep their defaults from the struct: the counters, the state and the reached
// deletion key start at 0.
KOLMVolSnapTreeValSnapInfo KOLMVolSnapTreeValSnapInfo::New(const ZARNUUID& volUUID,
                                                           uint64_t snapshotId, uint64_t fsTreeAddr,
                                                           const KOLMTimeStamp& now) {
  KOLMVolSnapTreeValSnapInfo v;
  v.volUUID = volUUID;
  v.snapshotId = snapshotId;
  v.fsTreeAddr = fsTreeAddr;
  v.createTime = now;
  v.nextObjId = 5;
  v.name = "liveSubvol";
  return v;
}

// Follows the volume encoder: check the name, clear the record, write the fields, then the kind. A
// name that does not fit returns TSK_BAD_PARAM with *out untouched.
TSK_ReturnStatus KOLMVolSnapTreeValSnapInfo::Encode(KOLMVolSnapTreeVal* out) const {
  if (!TextFits(name, KOLMVolSnapNameSize)) {
    return TSK_BAD_PARAM;
  }
  uint8_t* b = out->bytes;
  memset(b, 0, KOLMVolSnapTreeVal::kSize);
  memcpy(b + kVolUUIDOffset, &volUUID, sizeof volUUID);
  // Holds the id shifted as in the key's word 2, but with bit 0 left 0: id 3 is stored as 6, where
  // the snapshot key holds 7.
  KOLMStoreLE64(b + kSnapIdOffset, (snapshotId & KOLMVolSnapTreeKey::kMaxSnapId) << 1);
  KOLMEncodeTimeStamp(createTime, b + kCreateTimeOffset);
  KOLMStoreLE64(b + kNumBlksOffset, static_cast<uint64_t>(numBlks));
  KOLMStoreLE64(b + kNumObjsOffset, static_cast<uint64_t>(numObjs));
  KOLMStoreLE64(b + kNextObjIdOffset, nextObjId);
  KOLMStoreLE64(b + kFsTreeAddrOffset, fsTreeAddr);
  // Values above 15 are cut to their low four bits.
  b[kStateOffset] = state & 0xf;
  KOLMStoreLE64(b + kSharedBlksOffset, sharedBlks);
  WriteText(b + kNameOffset, name);
  KOLMStoreLE64(b + kDeleteReachedOffset, deleteReached[0]);
  KOLMStoreLE64(b + kDeleteReachedOffset + 8, deleteReached[1]);
  KOLMStoreLE32(b + KOLMVolSnapTreeVal::kKindOffset, KOLMVolSnapTreeVal::kKindSnapshot);
  return TSK_OK;
}

// Checks the kind and the name's zero first; if either fails, KOLMTreeRcrdCorrupt is returned and
// *out is not written. The counters go back to signed, undoing the casts in Encode.
TSK_ReturnStatus KOLMVolSnapTreeValSnapInfo::Decode(const KOLMVolSnapTreeVal& in,
                                                    KOLMVolSnapTreeValSnapInfo* out) {
  const uint8_t* b = in.bytes;
  KOLMVolSnapTreeValSnapInfo v;
  if (in.kind() != KOLMVolSnapTreeVal::kKindSnapshot ||
      !ReadText(b + kNameOffset, KOLMVolSnapNameSize, &v.name)) {
    return KOLMTreeRcrdCorrupt;
  }
  v.volUUID = LoadUUID(b + kVolUUIDOffset);
  v.snapshotId = KOLMLoadLE64(b + kSnapIdOffset) >> 1;
  v.createTime = KOLMDecodeTimeStamp(b + kCreateTimeOffset);
  v.numBlks = static_cast<int64_t>(KOLMLoadLE64(b + kNumBlksOffset));
  v.numObjs = static_cast<int64_t>(KOLMLoadLE64(b + kNumObjsOffset));
  v.nextObjId = KOLMLoadLE64(b + kNextObjIdOffset);
  v.fsTreeAddr = KOLMLoadLE64(b + kFsTreeAddrOffset);
  v.state = b[kStateOffset] & 0xf;
  v.sharedBlks = KOLMLoadLE64(b + kSharedBlksOffset);
  v.deleteReached[0] = KOLMLoadLE64(b + kDeleteReachedOffset);
  v.deleteReached[1] = KOLMLoadLE64(b + kDeleteReachedOffset + 8);
  *out = std::move(v);
  return TSK_OK;
}

// Reads the record bytes directly instead of calling Decode, so a record that Decode would refuse,
// such as one with an unterminated name, can still be printed. Offsets come from the two info
// structs, so a layout change there reaches this text too.
std::ostream& operator<<(std::ostream& os, const KOLMVolSnapTreeValPair& pair) {
  const uint8_t* b = pair.rcrd.bytes;
  os << "(";
  switch (pair.rcrd.kind()) {
    case KOLMVolSnapTreeVal::kKindSnapshot: {
      using S = KOLMVolSnapTreeValSnapInfo;
      os << "volUUID=" << KOLMTreeImpl::UUIDText(b + S::kVolUUIDOffset)
         << ",snapshotId=" << (KOLMLoadLE64(b + S::kSnapIdOffset) >> 1)
         << ",createTime=" << KOLMDecodeTimeStamp(b + S::kCreateTimeOffset)
         << ",numBlks=" << static_cast<int64_t>(KOLMLoadLE64(b + S::kNumBlksOffset))
         << ",numObjs=" << static_cast<int64_t>(KOLMLoadLE64(b + S::kNumObjsOffset))
         << ",nextObjId=" << KOLMLoadLE64(b + S::kNextObjIdOffset)
         << ",fsTreeAddr=" << KOLMLoadLE64(b + S::kFsTreeAddrOffset) << ",name='";
      // The field size is passed because the name may lack its zero.
      KOLMTreeWriteName(os, b + S::kNameOffset, KOLMVolSnapNameSize);
      os << "',";
      break;
    }
    case KOLMVolSnapTreeVal::kKindVolume: {
      using V = KOLMVolSnapTreeValVolInfo;
      os << "uuid=" << KOLMTreeImpl::UUIDText(b + V::kUUIDOffset)
         << ",createTime=" << KOLMDecodeTimeStamp(b + V::kCreateTimeOffset)
         << ",quota=" << KOLMLoadLE64(b + V::kQuotaOffset)
         << ",nextSnapId=" << KOLMLoadLE64(b + V::kNextSnapIdOffset)
         << ",readOnly=" << ((b[V::kFlagsOffset] & 2) ? 1 : 0)
         << ",partDeleted=" << (b[V::kFlagsOffset] & 1) << ",name='";
      KOLMTreeWriteName(os, b + V::kNameOffset, KOLMVolSnapNameSize);
      os << "',";
      break;
    }
    // An unknown kind is printed as its number, and the closing bracket still follows.
    default:
      os << "Unknown key type:" << pair.rcrd.kind();
  }
  return os << ")";
}

const KOLMTreeKeyRcrdOps KOLMVolSnapTreeOps = KOLMTreeImpl::MakeOps<VolSnapTraits>();
