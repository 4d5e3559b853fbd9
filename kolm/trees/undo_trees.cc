/*
 * Defines the key arithmetic, record builders and callback tables of the two undo trees. Both
 * trees share one key type and the order and steps in UndoKeyTraits; their own traits add just the
 * block type, record size and record text. MakeOps turns each traits type into a table at the end
 * of the file. Next on the key must step exactly as the traits' Inc does, since both define the
 * successor of a key.
 */
#include "kolm/trees/undo_trees.h"

#include <cstring>

#include "kolm/trees/tree_ops_impl.h"

namespace {

struct UndoKeyTraits : KOLMTreeImpl::PointTraits {
  using Key = KOLMUndoTreeKey;
  static constexpr uint32_t kKeySize = KOLMUndoTreeKey::kSize;

  static int Cmp(const Key& a, const Key& b) {
    const int c = KOLMTreeImpl::CmpUUID(a.bytes, b.bytes);
    return c != 0 ? c : KOLMTreeImpl::CmpU64(a.seq(), b.seq());
  }
  // The sequence is the low word: a maximum sequence becomes 0 and carries into the UUID.
  static void Inc(Key* k) {
    const uint64_t seq = k->seq() + 1;
    KOLMStoreLE64(k->bytes + KOLMUndoTreeKey::kSeqOffset, seq);
    if (seq == 0) {
      KOLMTreeImpl::IncUUID(k->bytes);
    }
  }
  static void Dec(Key* k) {
    const uint64_t seq = k->seq();
    // For sequence 0 this stores the maximum, and the borrow is then taken from the UUID.
    KOLMStoreLE64(k->bytes + KOLMUndoTreeKey::kSeqOffset, seq - 1);
    if (seq == 0) {
      KOLMTreeImpl::DecUUID(k->bytes);
    }
  }
  static std::string KeyText(const Key& k) {
    return KOLMTreeImpl::UUIDText(k.bytes) + "," + std::to_string(k.seq());
  }
};

struct RootUndoTraits : UndoKeyTraits {
  static constexpr uint8_t kBlkType = 41;
  static constexpr uint32_t kRcrdSize = KOLMRootUndoTreeVal::kSize;
  // Prints word 0 alone; the kind and the other words do not appear in the text.
  static std::string RcrdText(const Key&, const uint8_t* r) {
    return std::to_string(KOLMLoadLE64(r));
  }
};

struct ReserveUndoTraits : UndoKeyTraits {
  static constexpr uint8_t kBlkType = 45;
  static constexpr uint32_t kRcrdSize = KOLMReserveUndoTreeVal::kSize;
  static std::string RcrdText(const Key&, const uint8_t* r) {
    return std::to_string(KOLMLoadLE64(r + KOLMReserveUndoTreeVal::kFirstOffset)) + "," +
           std::to_string(KOLMLoadLE64(r + KOLMReserveUndoTreeVal::kCountOffset));
  }
};

}  // namespace

// Just the wrap needs the UUID: (w0, 7, UINT64_MAX) is followed by (w0, 8, 0).
KOLMUndoTreeKey KOLMUndoTreeKey::Next() const {
  if (seq() != UINT64_MAX) {
    return Make(uuid(), seq() + 1);
  }
  ZARNUUID next = uuid();
  if (++next.words[1] == 0) {
    ++next.words[0];
  }
  return Make(next, 0);
}

KOLMUndoTreeKey KOLMUndoTreeKey::Make(const ZARNUUID& uuid, uint64_t seq) {
  KOLMUndoTreeKey k;
  memcpy(k.bytes + kUUIDOffset, &uuid, sizeof uuid);
  KOLMStoreLE64(k.bytes + kSeqOffset, seq);
  return k;
}

ZARNUUID KOLMUndoTreeKey::uuid() const {
  ZARNUUID uuid;
  memcpy(&uuid, bytes + kUUIDOffset, sizeof uuid);
  return uuid;
}

KOLMRootUndoTreeVal KOLMRootUndoTreeVal::Make(uint8_t kind, uint64_t w0, uint64_t w1, uint64_t w2,
                                              uint64_t w3) {
  KOLMRootUndoTreeVal v;
  const uint64_t words[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; i++) {
    KOLMStoreLE64(v.bytes + kWordOffset[i], words[i]);
  }
  // The shift keeps bit 0 clear and matches kind(), which shifts back: kind 2 is stored as 4.
  KOLMStoreLE64(v.bytes + kFlagsOffset, static_cast<uint64_t>(kind) << 1);
  return v;
}

KOLMRootUndoTreeVal KOLMRootUndoTreeVal::MakeCheckpoint(uint64_t keyWord0, uint64_t snapId,
                                                        uint64_t keyWord1) {
  // The two key words are not adjacent: the snapshot id sits between them in word 2, and keyWord1
  // goes to word 3.
  return Make(KOLM_ROOT_UNDO_SNAP_DELETE, keyWord0, 0, snapId, keyWord1);
}

KOLMReserveUndoTreeVal KOLMReserveUndoTreeVal::Make(uint64_t first, uint64_t count) {
  KOLMReserveUndoTreeVal v;
  KOLMStoreLE64(v.bytes + kFirstOffset, first);
  KOLMStoreLE64(v.bytes + kCountOffset, count);
  return v;
}

const KOLMTreeKeyRcrdOps KOLMRootUndoTreeOps = KOLMTreeImpl::MakeOps<RootUndoTraits>();
const KOLMTreeKeyRcrdOps KOLMReserveUndoTreeOps = KOLMTreeImpl::MakeOps<ReserveUndoTraits>();
