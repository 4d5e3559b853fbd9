// A shard's structure: its entries, payload arena, hash buckets, HOT and COLD slots and ghost
// ring made at Init and freed at Exit; an entry's slot, the key test of the hash, and the
// unlinking of an entry from its bucket's chain.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/storage/cache.h"

KOLMCacheCore::Shard::Shard(KOLMCacheCore* cache, uint32_t index)
    : cache_(cache), index_(index), stats_(cache) {}

KOLMCacheCore::Shard::~Shard() {
  Exit();
  if (arena_ != nullptr) {
    munmap(arena_, arenaBytes_);
  }
  for (auto& s : typeStats_) {
    delete s.load(std::memory_order_relaxed);
  }
}

TSK_ReturnStatus KOLMCacheCore::Shard::Init(uint32_t n, uint64_t payloadSize, Entry* entries) {
  hotHand_ = 0;
  coldHand_ = 0;
  ghostHand_ = 0;
  hotFirstUse_ = 0;
  coldFirstUse_ = 0;
  payloadSize_ = payloadSize;
  numEntries_ = n;
  numBuckets_ = 4 * static_cast<uint64_t>(n) / 3;
  hash_ = std::make_unique<HashEntryBucket[]>(numBuckets_);

  if (entries != nullptr) {
    entries_ = entries;
  } else {
    ownedEntries_ = std::make_unique<Entry[]>(n);
    entries_ = ownedEntries_.get();
  }
  for (uint32_t i = 0; i < n; i++) {
    Entry* e = &entries_[i];
    std::memset(e->key, 0, sizeof(e->key));
    e->hashNext = nullptr;
    e->payload = nullptr;
    e->state = 0;
    e->type = 0;
    e->rwOwner = e->roOwner = nullptr;
    e->waitHead = e->waitTail = nullptr;
    e->logPrev = e->logNext = nullptr;
    e->logGroup = 0;
    e->generation = 0;
    e->gate.store(0, std::memory_order_relaxed);
  }

  coldSize_ = n / 4;
  hotSize_ = n - coldSize_;
  cold_ = std::make_unique<EntryPtr[]>(coldSize_);
  hot_ = std::make_unique<EntryPtr[]>(hotSize_);
  ghostSize_ = n / 2;
  numGhostBuckets_ = 4 * ghostSize_ / 3;
  ghost_ = std::make_unique<GhostKey[]>(ghostSize_);
  ghostHash_ = std::make_unique<GhostHashBucket[]>(numGhostBuckets_);

  if (payloadSize != 0) {
    arenaBytes_ = static_cast<size_t>(n) * payloadSize;
    // A large arena goes on huge pages where the kernel allows them: a get that lands on a
    // random block then costs no walk of the page tables. Mapped with room to start at a huge
    // page boundary; the spare ends are unmapped again.
    constexpr size_t kHugePage = 2u << 20;
    const bool huge = arenaBytes_ >= kHugePage;
    const size_t mapBytes = huge ? arenaBytes_ + kHugePage : arenaBytes_;
    void* p = mmap(nullptr, mapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      Warning("%s: Failed to mmap %lu bytes: %s\n", cache_->logName(),
              static_cast<unsigned long>(arenaBytes_), Err_Errno2String(err));
      return TSK_NO_MEMORY;
    }
    if (huge) {
      char* base = static_cast<char*>(p);
      char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) &
                                            ~(kHugePage - 1));
      if (start > base) {
        munmap(base, static_cast<size_t>(start - base));
      }
      char* end = start + arenaBytes_;
      char* mapEnd = base + mapBytes;
      if (mapEnd > end) {
        munmap(end, static_cast<size_t>(mapEnd - end));
      }
      // Only a hint: without huge pages the arena works the same.
      (void)madvise(start, arenaBytes_, MADV_HUGEPAGE);
      p = start;
    }
    arena_ = p;
  }
  for (uint32_t i = 0; i < n; i++) {
    Entry* e = &entries_[i];
    // Fresh slots are busy to the sweeps until first use hands them out.
    e->state = (i < hotSize_ ? kHot : 0) | kFlush;
    e->payload = arena_ != nullptr ? static_cast<char*>(arena_) + i * payloadSize : nullptr;
    cache_->InitEntryValue(e);
  }
  for (uint32_t i = 0; i < hotSize_; i++) {
    hot_[i].entry = &entries_[i];
  }
  for (uint32_t i = 0; i < coldSize_; i++) {
    cold_[i].entry = &entries_[hotSize_ + i];
  }

  const size_t entBytes = sizeof(Entry) * n;
  const size_t hashBytes = sizeof(HashEntryBucket) * numBuckets_;
  const size_t hotBytes = sizeof(EntryPtr) * hotSize_;
  const size_t coldBytes = sizeof(EntryPtr) * coldSize_;
  const size_t ghostBytes = sizeof(GhostKey) * ghostSize_;
  const size_t ghostHashBytes = sizeof(GhostHashBucket) * numGhostBuckets_;
  memoryTotal_ =
      sizeof(Shard) + entBytes + hashBytes + hotBytes + coldBytes + ghostBytes + ghostHashBytes;
  initialised_ = true;
  Log("%s: Init shard #%d: *this=%zd ent=%zd*%u entHash=%zd*%lu hotp=%zd*%u coldp=%zd*%u "
      "ghost=%zd*%lu ghostHash=%zd*%lu total=%lu\n",
      cache_->logName(), static_cast<int>(index_), sizeof(Shard), sizeof(Entry), n,
      sizeof(HashEntryBucket), static_cast<unsigned long>(numBuckets_), sizeof(EntryPtr), hotSize_,
      sizeof(EntryPtr), coldSize_, sizeof(GhostKey), static_cast<unsigned long>(ghostSize_),
      sizeof(GhostHashBucket), static_cast<unsigned long>(numGhostBuckets_),
      static_cast<unsigned long>(memoryTotal_));
  return TSK_OK;
}

void KOLMCacheCore::Shard::Exit() {
  if (!initialised_) {
    return;
  }
  for (uint32_t i = 0; i < hotSize_; i++) {
    KOLMMutexGuard g(hot_[i].entry->lock);
    RemoveEntryPtrFromHash(&hot_[i]);
  }
  for (uint32_t i = 0; i < coldSize_; i++) {
    KOLMMutexGuard g(cold_[i].entry->lock);
    RemoveEntryPtrFromHash(&cold_[i]);
  }
  for (uint32_t i = 0; i < numEntries_; i++) {
    Entry* e = &entries_[i];
    e->state &= ~kRef;
    cache_->ExitEntryValue(e);
    e->payload = nullptr;
  }
  ghostHash_.reset();
  ghost_.reset();
  hot_.reset();
  cold_.reset();
  hash_.reset();
  ownedEntries_.reset();
  entries_ = nullptr;
  if (arena_ != nullptr) {
    munmap(arena_, arenaBytes_);
    arena_ = nullptr;
  }
  initialised_ = false;
}

KOLMCacheCore::EntryPtr* KOLMCacheCore::Shard::SlotOf(const Entry* entry) {
  const uint32_t i = static_cast<uint32_t>(entry - entries_);
  return i < hotSize_ ? &hot_[i] : &cold_[i - hotSize_];
}

uint64_t KOLMCacheCore::Shard::ghostRingBytes() const {
  return static_cast<uint64_t>(sizeof(GhostKey)) * ghostSize_;
}

bool KOLMCacheCore::Shard::Contains(const uint64_t* key) {
  HashEntryBucket& b = BucketOf(key);
  KOLMSpinGuard g(b.lock);
  return FindInChain(b, key) != nullptr;
}

void KOLMCacheCore::Shard::RemoveEntryPtrFromHash(EntryPtr* slot) {
  Entry* e = slot->entry;
  // No lock-free hold may start on an entry leaving the hash; those taken stay.
  CloseGate(e);
  if ((e->state & kInSet) == 0) {
    return;
  }
  e->generation++;
  e->state &= ~kInSet;
  HashEntryBucket& b = BucketOf(e->key);
  KOLMSpinGuard g(b.lock);
  for (Entry** pp = &b.head; *pp != nullptr; pp = &(*pp)->hashNext) {
    if (*pp == e) {
      __atomic_store_n(pp, e->hashNext, __ATOMIC_RELEASE);
      break;
    }
  }
  // A search standing on the entry now ends there (a miss it confirms under the lock).
  __atomic_store_n(&e->hashNext, static_cast<Entry*>(nullptr), __ATOMIC_RELEASE);
}
