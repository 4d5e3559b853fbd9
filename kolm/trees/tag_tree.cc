/*
 * Supplies the key order, key stepping and text of the request-tag tree, and builds its keys and
 * records. The traits give only what is particular to this tree; MakeOps wraps them in the generic
 * callbacks and yields the table that the tree catalogue points to. Tags, statuses and results go
 * through the little-endian helpers, so their stored form does not depend on the host.
 */
#include "kolm/trees/tag_tree.h"

#include <cstring>

#include "kolm/trees/tree_ops_impl.h"

namespace {

struct TagTraits : KOLMTreeImpl::PointTraits {
  using Key = KOLMTagTreeKey;
  static constexpr uint8_t kBlkType = 43;
  static constexpr uint32_t kKeySize = KOLMTagTreeKey::kSize;
  static constexpr uint32_t kRcrdSize = KOLMTagTreeVal::kSize;

  static int Cmp(const Key& a, const Key& b) {
    const int c = KOLMTreeImpl::CmpUUID(a.bytes, b.bytes);
    return c != 0 ? c : KOLMTreeImpl::CmpU64(a.tag(), b.tag());
  }
  static void Inc(Key* k) {
    const uint32_t tag = k->tag() + 1;
    KOLMStoreLE32(k->bytes + KOLMTagTreeKey::kTagOffset, tag);
    // A tag of 0xFFFFFFFF wraps to 0 and carries, so the next key is tag 0 of the next client.
    if (tag == 0) {
      KOLMTreeImpl::IncUUID(k->bytes);
    }
  }
  static void Dec(Key* k) {
    // The old tag is kept to detect the borrow: from tag 0 the previous key is tag 0xFFFFFFFF of
    // the client before.
    const uint32_t tag = k->tag();
    KOLMStoreLE32(k->bytes + KOLMTagTreeKey::kTagOffset, tag - 1);
    if (tag == 0) {
      KOLMTreeImpl::DecUUID(k->bytes);
    }
  }
  // The tag moves on by n, without carry into the client.
  static void PointChop(Key* k, uint64_t n) {
    KOLMStoreLE32(k->bytes + KOLMTagTreeKey::kTagOffset, static_cast<uint32_t>(k->tag() + n));
  }
  static std::string KeyText(const Key& k) {
    return KOLMTreeImpl::UUIDText(k.bytes) + "," + std::to_string(k.tag());
  }
  static std::string RcrdText(const Key&, const uint8_t*) { return "<none>"; }
};

}  // namespace

KOLMTagTreeKey KOLMTagTreeKey::Make(const ZARNUUID& client, uint32_t tag) {
  KOLMTagTreeKey k;
  memcpy(k.bytes + kClientOffset, &client, sizeof client);
  KOLMStoreLE32(k.bytes + kTagOffset, tag);
  return k;
}

ZARNUUID KOLMTagTreeKey::client() const {
  ZARNUUID uuid;
  memcpy(&uuid, bytes + kClientOffset, sizeof uuid);
  return uuid;
}

KOLMTagTreeVal KOLMTagTreeVal::Make(TSK_ReturnStatus status, uint64_t result0, uint64_t result1) {
  KOLMTagTreeVal v;
  KOLMStoreLE32(v.bytes + kStatusOffset, status);
  KOLMStoreLE64(v.bytes + kResult0Offset, result0);
  KOLMStoreLE64(v.bytes + kResult1Offset, result1);
  return v;
}

const KOLMTreeKeyRcrdOps KOLMTagTreeOps = KOLMTreeImpl::MakeOps<TagTraits>();
