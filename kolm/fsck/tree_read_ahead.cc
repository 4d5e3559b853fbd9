#include "kolm/fsck/tree_read_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kolm/btree/vxt_node.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_store_core.h"
#include "kolm/storage/store_context.h"
#include "kolm/trees/durable_map.h"
#include "kolm/trees/tree_callbacks.h"

namespace KOLMFsckNS {

uint64_t walkedLeavesPerShare = 64;

namespace {

// Leaves a helper takes at a time, in key order.
constexpr uint64_t kLeavesPerShare = 8;
// Index nodes below which a level is read by the caller alone.
constexpr uint64_t kNodesPerSlice = 32;
// At most this many helpers.
constexpr unsigned kMaxHelpers = 8;

// A block image buffer of the back end's alignment.
class Scratch {
 public:
  explicit Scratch(uint32_t size) : bytes_(static_cast<uint8_t*>(KOLMAlignedMalloc(size))) {}
  ~Scratch() { KOLMAlignedFree(bytes_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  uint8_t* bytes() const { return bytes_; }

 private:
  uint8_t* const bytes_;
};

}  // namespace

struct TreeReadAhead::Shared {
  KOLMChunk* chunk = nullptr;
  KOLMChunkStoreCore* store = nullptr;
  const Oc_vxt_cfg* cfg = nullptr;
  const VerifiedBlocks* verified = nullptr;  // not changed while helpers run
  uint32_t blockSize = 0;
  int blockShift = 0;
  std::vector<uint64_t> leaves;
  // Per leaf: read ahead, kFresh when verified by a helper's read (for
  // Finish to add).
  static constexpr uint8_t kRead = 1;
  static constexpr uint8_t kFresh = 2;
  std::unique_ptr<std::atomic<uint8_t>[]> fresh;
  Walker* walker = nullptr;
  uint64_t perShare = kLeavesPerShare;
  uint64_t shares = 0;
  // Per share: handed to the walker whole.
  std::vector<uint8_t> walked;

  // The helpers' units of work: the reads of kLeavesPerShare leaves, then
  // the walks of shares; taken, done, and the count Finish waits for once
  // it stopped the taking.
  uint64_t readUnits = 0;
  uint64_t units = 0;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> target{UINT64_MAX};
  KOLMBaton finished;

  // The chunk-tree extent that held the last block mapped, kept by one reader.
  struct Mapping {
    bool valid = false;
    KOLMConcatExtent extent;
  };

  // Whether block `blk` lies wholly in one extent of the payload.
  bool Mapped(uint64_t blk, Mapping* m) const {
    if (blk > (UINT64_MAX >> blockShift) - 1) {
      return false;
    }
    const uint64_t offset = blk << blockShift;
    auto covers = [&](const KOLMConcatExtent& e) {
      return e.type == KOLMConcatChunkType_MetaPayload && e.start <= offset &&
             offset - e.start < e.length && e.length - (offset - e.start) >= blockSize;
    };
    if (m->valid && covers(m->extent)) {
      return true;
    }
    m->valid = store->LookupConcatExtent(KOLMConcatChunkType_MetaPayload, offset, blockSize,
                                         &m->extent) == TSK_OK;
    return m->valid && covers(m->extent);
  }

  // Reads block `blk` into the cache, held shared in *entry, when its image
  // passes its checksum (*fresh: found so now) or did before in the run;
  // false, nothing held, otherwise.
  bool Load(uint64_t blk, uint8_t* image, Mapping* m, KOLMBlockCacheEntOpaque** entry,
            bool* fresh) const {
    *fresh = false;
    if (verified == nullptr || !verified->Has(blk)) {
      if (!Mapped(blk, m) ||
          chunk->ReadWrite(blk << blockShift, blockSize, false, image) != TSK_OK) {
        return false;
      }
      // The checksum as the cache's read verifies it, without its warnings.
      if ((image[KOLMHeader::kAlgShiftOffset] & 0x7) != KOLMCksumAlgCrc32) {
        return false;
      }
      uint32_t computed = 0;
      if (KOLMHeaderChecksumCalc(image, blockSize, &computed) != TSK_OK ||
          computed != KOLMLoadLE32(image + KOLMHeader::kCksumOffset)) {
        return false;
      }
      *fresh = true;
    }
    return KOLMBlockCacheGet(chunk, blk, KOLMCacheFlagShared, entry) == TSK_OK;
  }

  // Reads the index node `blk` at level `want` (kOcVxtRootLevel: the root)
  // and appends its children to *children; false when it is not read or not
  // followed. *stamp is the node's stamp, *fresh as Load's; *level, when
  // given, the page's level (-1 when not read), *leaf whether it is a leaf.
  bool Follow(uint64_t blk, int want, uint8_t* image, Mapping* m, std::vector<uint64_t>* children,
              uint64_t* stamp, bool* fresh, int* level = nullptr, bool* leaf = nullptr) const {
    KOLMBlockCacheEntOpaque* entry = nullptr;
    if (level != nullptr) {
      *level = -1;
    }
    if (!Load(blk, image, m, &entry, fresh)) {
      return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(KOLMBlockCacheData(entry));
    if (level != nullptr) {
      *level = oc_vxt_pg_level(p);
      *leaf = oc_vxt_pg_is_leaf(p);
    }
    *stamp = cfg->GetNodeStamp != nullptr ? cfg->GetNodeStamp(entry) : 0;
    const bool follow = !oc_vxt_pg_is_leaf(p) && oc_vxt_pg_place_fault(cfg, p, want) == 0 &&
                        oc_vxt_pg_fault(cfg, p, false) == 0;
    if (follow) {
      for (int k = 0, used = oc_vxt_pg_used(p); k < used; k++) {
        children->push_back(oc_vxt_pg_child(cfg, p, k));
      }
    }
    KOLMBlockCacheRelease(entry);
    return follow;
  }

  // Reads leaf i ahead: into the cache, verified.
  void Read(uint64_t i, uint8_t* image, Mapping* m) {
    KOLMBlockCacheEntOpaque* entry = nullptr;
    bool isFresh = false;
    if (Load(leaves[i], image, m, &entry, &isFresh)) {
      KOLMBlockCacheRelease(entry);
      fresh[i].store(isFresh ? kFresh : kRead, std::memory_order_release);
    }
  }

  // The leaves of walked share s, handed to the walker.
  void Walk(uint64_t s, uint8_t* image, Mapping* m) {
    const uint64_t end = std::min<uint64_t>(leaves.size(), (s + 1) * perShare);
    bool whole = true;
    for (uint64_t i = s * perShare; i < end && whole; i++) {
      KOLMBlockCacheEntOpaque* entry = nullptr;
      const uint8_t read = fresh[i].load(std::memory_order_acquire);
      bool isFresh = false;
      if (read != 0 ? KOLMBlockCacheGet(chunk, leaves[i], KOLMCacheFlagShared, &entry) != TSK_OK
                    : !Load(leaves[i], image, m, &entry, &isFresh)) {
        whole = false;
        break;
      }
      if (isFresh) {
        fresh[i].store(kFresh, std::memory_order_release);
      }
      // The walker reads the page unchecked: a leaf, whole.
      const uint8_t* p = static_cast<const uint8_t*>(KOLMBlockCacheData(entry));
      whole = oc_vxt_pg_place_fault(cfg, p, 0) == 0 && oc_vxt_pg_fault(cfg, p, false) == 0;
      KOLMBlockCacheRelease(entry);
      if (whole) {
        whole = walker->Walk(s, leaves[i]);
      }
    }
    walked[s] = whole ? 1 : 0;
  }

  // A helper: takes units of work until none is left or Finish stops the
  // taking: first the leaves to read, a few at a time, then (with a walker)
  // the shares to walk.
  void Help() {
    Scratch image(blockSize);
    Mapping m;
    for (uint64_t u = next.fetch_add(1); u < units; u = next.fetch_add(1)) {
      if (u < readUnits) {
        const uint64_t end = std::min<uint64_t>(leaves.size(), (u + 1) * kLeavesPerShare);
        for (uint64_t i = u * kLeavesPerShare; i < end; i++) {
          Read(i, image.bytes(), &m);
        }
      } else {
        Walk(u - readUnits, image.bytes(), &m);
      }
      if (done.fetch_add(1) + 1 == target.load()) {
        finished.Post();
      }
    }
  }
};

TreeReadAhead::TreeReadAhead(KOLMDurableMapBase* tree, VerifiedBlocks* verified)
    : tree_(tree), verified_(verified) {}

TreeReadAhead::~TreeReadAhead() { Finish(); }

const std::vector<uint64_t>& TreeReadAhead::leaves() const {
  static const std::vector<uint64_t> none;
  return shared_ != nullptr ? shared_->leaves : none;
}

uint64_t TreeReadAhead::leavesPerShare() const {
  return shared_ != nullptr ? shared_->perShare : kLeavesPerShare;
}

bool TreeReadAhead::Walked(uint64_t share) const {
  return shared_ != nullptr && share < shared_->walked.size() && shared_->walked[share] != 0;
}

void TreeReadAhead::Start(Walker* walker) {
  KOLMChunk* chunk = tree_->chunk();
  KOLMChunkStoreCore* store = chunk != nullptr ? chunk->GetStore() : nullptr;
  // Only a tree of its store's metadata payload, whose mapping the chunk
  // tree answers without a warning for a block it does not map.
  if (store == nullptr || store->GetConcatChunk(KOLMConcatChunkType_MetaPayload) != chunk ||
      chunk->GetServer() == nullptr || chunk->GetServer()->GetBlockCache() == nullptr) {
    return;
  }
  KOLMBlockCache* cache = chunk->GetServer()->GetBlockCache();
  auto shared = std::make_shared<Shared>();
  shared->chunk = chunk;
  shared->store = store;
  shared->cfg = tree_->cfg();
  shared->verified = verified_;
  shared->blockSize = cache->blockSize();
  shared->blockShift = chunk->GetServer()->param_.metaBlkShift;
  if (shared->blockSize != (uint32_t{1} << shared->blockShift) ||
      shared->blockSize < KOLMHeader::kSize) {
    return;
  }
  shared_ = shared;
  started_ = true;

  // The index levels, from the root down to the level above the leaves.
  Scratch image(shared->blockSize);
  Shared::Mapping m;
  std::vector<uint64_t> level;
  int rootLevel = -1;
  bool rootLeaf = false;
  bool fresh = false;
  const bool followed = shared->Follow(tree_->rootBlock(), kOcVxtRootLevel, image.bytes(), &m,
                                       &level, &rootStamp_, &fresh, &rootLevel, &rootLeaf);
  if (fresh && verified_ != nullptr) {
    verified_->Add(tree_->rootBlock());
  }
  if (!followed) {
    // A root that is a leaf is the whole tree, read already.
    if (rootLeaf) {
      shared->leaves.push_back(tree_->rootBlock());
      complete_ = true;
    }
    return;
  }
  indexStamps_.push_back(rootStamp_);
  int want = rootLevel - 1;
  bool all = true;
  while (want > 0 && all) {
    // One level on several managers at once, each node's children kept in
    // its own place so that the next level stays in key order.
    std::vector<std::vector<uint64_t>> children(level.size());
    std::vector<uint64_t> stamps(level.size());
    std::vector<uint8_t> read(level.size());
    std::atomic<bool> each{true};
    KOLMFiber_RunSlices(level.size(), kNodesPerSlice, [&](uint64_t begin, uint64_t end) {
      Scratch buffer(shared->blockSize);
      Shared::Mapping mapping;
      for (uint64_t i = begin; i < end; i++) {
        bool isFresh = false;
        if (!shared->Follow(level[i], want, buffer.bytes(), &mapping, &children[i], &stamps[i],
                            &isFresh)) {
          each.store(false, std::memory_order_relaxed);
        }
        read[i] = isFresh ? 1 : 0;
      }
    });
    all = each.load();
    indexStamps_.insert(indexStamps_.end(), stamps.begin(), stamps.end());
    std::vector<uint64_t> below;
    for (size_t i = 0; i < level.size(); i++) {
      if (read[i] != 0 && verified_ != nullptr) {
        verified_->Add(level[i]);
      }
      below.insert(below.end(), children[i].begin(), children[i].end());
    }
    level.swap(below);
    want--;
  }
  shared->leaves.swap(level);
  complete_ = all;

  // The leaves in shares.
  const uint64_t n = shared->leaves.size();
  shared->walker = walker;
  shared->perShare =
      walker != nullptr ? std::max<uint64_t>(1, walkedLeavesPerShare) : kLeavesPerShare;
  shared->shares = (n + shared->perShare - 1) / shared->perShare;
  shared->fresh = std::make_unique<std::atomic<uint8_t>[]>(n);
  for (uint64_t i = 0; i < n; i++) {
    shared->fresh[i].store(0, std::memory_order_relaxed);
  }
  shared->walked.assign(shared->shares, 0);
  shared->readUnits = (n + kLeavesPerShare - 1) / kLeavesPerShare;
  shared->units = shared->readUnits + (walker != nullptr ? shared->shares : 0);
  if (walker != nullptr) {
    walker->Root(rootStamp_);
    walker->Shares(shared->shares);
  }
  // On helpers, unless the leaves would not stay in the cache together.
  const unsigned managers = KOLMFiber_GetIOManagers();
  const unsigned self = KOLMFiber_GetManagerIndex();
  const uint64_t room = cache->cache().maxNumEntries() / 2;
  if (!complete_ || managers < 2 || self >= managers || n > room) {
    shared->units = 0;  // none is taken
    return;
  }
  const unsigned helpers = std::min<unsigned>(managers - 1, kMaxHelpers);
  for (unsigned h = 1; h <= helpers; h++) {
    KOLMFiber_CreateOn(
        static_cast<int>((self + h) % managers), [shared] { shared->Help(); }, "fsck-read-ahead",
        true);
  }
}

void TreeReadAhead::Finish() {
  if (!started_ || shared_ == nullptr) {
    return;
  }
  started_ = false;
  Shared& s = *shared_;
  // No unit is taken from here on; those taken are waited for.
  const uint64_t taken = std::min(s.next.exchange(s.units), s.units);
  s.target.store(taken);
  if (s.done.load() < taken) {
    s.finished.Wait();
  }
  if (verified_ != nullptr && s.fresh != nullptr) {
    for (size_t i = 0; i < s.leaves.size(); i++) {
      if (s.fresh[i].load(std::memory_order_acquire) == Shared::kFresh) {
        verified_->Add(s.leaves[i]);
      }
    }
  }
}

}  // namespace KOLMFsckNS
