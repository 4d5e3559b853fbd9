/*
 * Keeps reference counts as runs of blocks: a key is the first block of a run, a record its length
 * and one signed count. The traits decode, step, measure and cut such runs, and MakeOps turns them
 * into the tree's callback table. Nothing in the traits checks ranges; that is left to the
 * separate record check.
 */
#include "kolm/trees/ref_count_tree.h"

#include "kolm/trees/tree_ops_impl.h"

namespace {

struct RefCountTraits : KOLMTreeImpl::PointTraits {
  using Key = KOLMRefCountTreeKey;
  static constexpr uint8_t kBlkType = 44;
  static constexpr uint32_t kKeySize = KOLMRefCountTreeKey::kSize;
  static constexpr uint32_t kRcrdSize = KOLMRefCountTreeVal::kSize;
  static constexpr bool kExtentTree = true;

  static int Cmp(const Key& a, const Key& b) { return KOLMTreeImpl::CmpU64(a.block(), b.block()); }
  static void Inc(Key* k) { *k = Key::Make(k->block() + 1); }
  // No wrap at the bottom.
  static void Dec(Key* k) {
    if (k->block() != 0) {
      *k = Key::Make(k->block() - 1);
    }
  }
  static bool IsExtent(const Key&, const uint8_t*) { return true; }
  static uint64_t Length(const uint8_t* r) {
    return KOLMLoadLE64(r + KOLMRefCountTreeVal::kLengthOffset);
  }
  static Key Advance(const Key& k, uint64_t n) { return Key::Make(k.block() + n); }
  // Unsigned subtraction stays right when an end has wrapped: from block 2^64 - 4 to end 0 is 4
  // blocks.
  static uint64_t Distance(const Key& from, const Key& to) { return to.block() - from.block(); }
  // No value offset: the count is the same in every piece.
  static void SetPiece(uint8_t* r, uint64_t, uint64_t length) {
    // Rewrites the length alone. Blocks 100-107 with count 2, cut at 103, become key 100 length 3
    // and key 103 length 5, both with count 2.
    KOLMStoreLE64(r + KOLMRefCountTreeVal::kLengthOffset, length);
  }
  static bool CanSplit(const void*) { return true; }
  static std::string KeyText(const Key& k) { return std::to_string(k.block()); }
  static std::string RcrdText(const Key&, const uint8_t* r) {
    return std::to_string(KOLMLoadLE64(r + KOLMRefCountTreeVal::kLengthOffset)) + "," +
           std::to_string(
               static_cast<int64_t>(KOLMLoadLE64(r + KOLMRefCountTreeVal::kCountOffset)));
  }
};

}  // namespace

KOLMRefCountTreeKey KOLMRefCountTreeKey::Make(uint64_t block) {
  KOLMRefCountTreeKey k;
  KOLMStoreLE64(k.bytes + kBlockOffset, block);
  return k;
}

KOLMRefCountTreeVal KOLMRefCountTreeVal::Make(uint64_t length, int64_t count) {
  KOLMRefCountTreeVal v;
  KOLMStoreLE64(v.bytes + kLengthOffset, length);
  KOLMStoreLE64(v.bytes + kCountOffset, static_cast<uint64_t>(count));
  return v;
}

TSK_ReturnStatus KOLMRefCountTreeRcrdCheck(const KOLMRefCountTreeKey& key,
                                           const KOLMRefCountTreeVal& rcrd) {
  const uint64_t length = rcrd.length();
  // Zero is ruled out first because length - 1 would wrap and pass for block 0. The rest compares
  // without overflow: at block 2^64 - 1, length 1 passes (0 <= 0) and length 2 fails (1 <= 0).
  return length != 0 && length - 1 <= UINT64_MAX - key.block() ? TSK_OK : TSK_BAD_PARAM;
}

const KOLMTreeKeyRcrdOps KOLMRefCountTreeOps = KOLMTreeImpl::MakeOps<RefCountTraits>();
