#include "kolm/storage/cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/log_setup.h"

namespace {

using Entry = KOLMCacheCore::Entry;

// Bits a sweep may find on a victim: anything else (held, in I/O, fresh, readers, pins) is busy.
constexpr uint64_t kIdleBits = Entry::kRef | Entry::kDirty | Entry::kSkipRd | Entry::kInSet |
                               Entry::kHot | Entry::kDel | Entry::kWriterWait;

constexpr uint64_t kNsPerTenth = 100000000;
// A get that has waited this long (in tenths of a second) logs the slow-wait lines.
constexpr uint64_t kSlowWaitTenths = 50;
// Key texts in log lines are cut to 63 characters.
constexpr size_t kKeyTextSize = 64;

KOLMFiber* CurrentFiber() { return KOLMFiber_OnFiber() ? KOLMFiber::GetSelf() : nullptr; }

uint64_t Bit(uint64_t state, uint64_t bit) { return (state & bit) != 0 ? 1 : 0; }

// A dirty entry holds the only copy of its data, and one in a physical-log group waits for its
// write-back: neither may be taken, whichever instance it is in, unless it is deleted.
bool Evictable(const Entry* e) {
  if ((e->state & ~(kIdleBits | Entry::kReaderMask | Entry::kPinMask)) != 0 ||
      Entry::Readers(e->state) != 0 || Entry::Pins(e->state) != 0 || e->GateHolders() != 0) {
    return false;
  }
  if ((e->state & Entry::kDirty) != 0 && (e->state & Entry::kDel) == 0) {
    return false;
  }
  return e->logGroup == 0;
}

// Closes the gate of a victim the sweep found evictable: true when no lock-free holder slipped
// in before the close. Else the gate is reopened if it was open, and the victim stays.
// REQUIRES: e->lock held.
bool CloseVictimGate(Entry* e) {
  const uint64_t g = e->gate.fetch_and(~Entry::kGateOpen, std::memory_order_acq_rel);
  if (Entry::GateCount(g) == 0) {
    return true;
  }
  if ((g & Entry::kGateOpen) != 0) {
    e->gate.fetch_or(Entry::kGateOpen, std::memory_order_acq_rel);
  }
  return false;
}

// Whole MiB and tenths of `bytes`.
std::pair<size_t, size_t> MiBTenths(uint64_t bytes) {
  return {static_cast<size_t>(bytes >> 20), static_cast<size_t>(((10 * bytes) >> 20) % 10)};
}

}  // namespace

// --- Stats ---

KOLMCacheCore::Stats::Itemized::Itemized(uint32_t rows, uint32_t cols)
    : rows_(rows), cols_(cols), stride_((cols + 7) / 8 * 8) {
  lines_ = std::make_unique<Line[]>(static_cast<size_t>(rows_) * stride_ / 8);
  Reset();
}

uint32_t KOLMCacheCore::Stats::Itemized::CallerRow(uint32_t rows) {
  const uint32_t outside = rows - 1;
  if (!KOLMFiber_OnManagerThread()) {
    return outside;
  }
  const uint32_t index = KOLMFiber_GetManagerIndex();
  return index < outside ? index : outside;
}

void KOLMCacheCore::Stats::Itemized::Add(uint32_t col, uint64_t n) {
  AddAt(CallerRow(rows_), col, n);
}

void KOLMCacheCore::Stats::Itemized::AddAt(uint32_t row, uint32_t col, uint64_t n) {
  if (row < rows_ && col < cols_) {
    Cell& c = At(static_cast<size_t>(row) * stride_ + col);
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
}

uint64_t KOLMCacheCore::Stats::Itemized::Get(uint32_t row, uint32_t col) const {
  if (row >= rows_ || col >= cols_) {
    return 0;
  }
  return At(static_cast<size_t>(row) * stride_ + col).load(std::memory_order_relaxed);
}

uint64_t KOLMCacheCore::Stats::Itemized::ColumnSum(uint32_t col) const {
  uint64_t sum = 0;
  for (uint32_t r = 0; r < rows_; r++) {
    sum += Get(r, col);
  }
  return sum;
}

void KOLMCacheCore::Stats::Itemized::AddFrom(const Itemized& other) {
  for (uint32_t r = 0; r < std::min(rows_, other.rows_); r++) {
    for (uint32_t c = 0; c < std::min(cols_, other.cols_); c++) {
      AddAt(r, c, other.Get(r, c));
    }
  }
}

void KOLMCacheCore::Stats::Itemized::Reset() {
  for (size_t i = 0; i < static_cast<size_t>(rows_) * stride_; i++) {
    At(i).store(0, std::memory_order_relaxed);
  }
}

KOLMCacheCore::Stats::Stats(const KOLMCacheCore* owner)
    : cache(owner),
      readsByItem(KOLMFiber_GetIOManagers() + 1, owner->numItems()),
      writesByItem(KOLMFiber_GetIOManagers() + 1, owner->numItems()),
      pinsByItem(KOLMFiber_GetIOManagers() + 1, owner->numItems()) {}

namespace {
std::atomic<unsigned> gNextStripe{0};
// Initial-exec: the library is loaded with the program, and a counter must not pay for a
// general TLS look-up on every count.
__attribute__((tls_model("initial-exec"))) thread_local unsigned tlsStripe = ~0u;
}  // namespace

unsigned KOLMCacheCore::Stats::Counter::StripeIndex() {
  unsigned stripe = tlsStripe;
  if (stripe == ~0u) {
    stripe = gNextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    tlsStripe = stripe;
  }
  return stripe;
}

void KOLMCacheCore::Stats::Max(MaxCounter& c, uint64_t v) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  while (v > cur && !c.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void KOLMCacheCore::Stats::AddFrom(const Stats& o) {
  Add(numRead, Get(o.numRead));
  Add(numWrite, Get(o.numWrite));
  Add(numPin, Get(o.numPin));
  Add(numHit, Get(o.numHit));
  Add(numMarkDirty, Get(o.numMarkDirty));
  Add(numActual, Get(o.numActual));
  Add(numDelete, Get(o.numDelete));
  Add(numReadMiss, Get(o.numReadMiss));
  Add(numReadHit, Get(o.numReadHit));
  Add(numWriteMiss, Get(o.numWriteMiss));
  Add(numWriteHit, Get(o.numWriteHit));
  Add(numWriteMissSkipRead, Get(o.numWriteMissSkipRead));
  readsByItem.AddFrom(o.readsByItem);
  writesByItem.AddFrom(o.writesByItem);
  pinsByItem.AddFrom(o.pinsByItem);
}

void KOLMCacheCore::Stats::Reset() {
  for (Counter* c : {&numRead, &numWrite, &numPin, &numHit, &numMarkDirty, &numActual,
                     &numDelete, &numReadMiss, &numReadHit, &numWriteMiss, &numWriteHit,
                     &numWriteMissSkipRead, &getTimeNs, &allocTimeNs, &hotSweepTries,
                     &coldSweepTries, &coldTryLockNs, &coldTryLockCount, &coldTryLockSuccess,
                     &coldCheckNs, &coldCheckCount, &hotFlushes, &coldFlushes}) {
    c->Reset();
  }
  for (MaxCounter* c : {&getTimeMaxNs, &allocTimeMaxNs, &coldTryLockMaxNs, &coldCheckMaxNs}) {
    c->store(0, std::memory_order_relaxed);
  }
  readsByItem.Reset();
  writesByItem.Reset();
  pinsByItem.Reset();
}

void KOLMCacheCore::Stats::SaveToLog(FILE* stream, const char* text, bool verbose) const {
  const uint64_t reads = Get(numRead);
  const uint64_t writes = Get(numWrite);
  const uint64_t total = reads + writes;
  const uint64_t hits = Get(numHit);
  if (!verbose && total > 0) {
    LogWithFile(stream, "STATS: %s: total=%lu numRead=%lu numWrite=%lu numHit=%lu hit%%=%2.2f%%\n",
                text, total, reads, writes, hits, 100.0 * hits / total);
    return;
  }
  auto line = [text](const char* label, uint64_t value) {
    if (value > 1) {
      Log("%s: %-34s%-ld\n", text, label, static_cast<long>(value));
    }
  };
  auto items = [this, text](const Itemized& table) {
    std::vector<std::pair<uint32_t, uint64_t>> sums;
    for (uint32_t c = 0; c < table.cols(); c++) {
      sums.emplace_back(c, table.ColumnSum(c));
    }
    std::stable_sort(sums.begin(), sums.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [index, sum] : sums) {
      if (sum > 1) {
        const char* name = cache->ItemName(index);
        Log("%s:    - %-28s%-ld\n", text, name != nullptr ? name : "(null)",
            static_cast<long>(sum));
      }
    }
  };
  line("Delete", Get(numDelete));
  line("Get", total);
  line(" - Read", reads);
  line(" - ReadMiss", Get(numReadMiss));
  line(" - ReadHit", Get(numReadHit));
  items(readsByItem);
  line(" - Write", writes);
  line(" - WriteMiss", Get(numWriteMiss));
  line(" - WriteHit", Get(numWriteHit));
  line(" - WriteMissSkipRead", Get(numWriteMissSkipRead));
  items(writesByItem);
  if (total > 0) {
    Log("%s: %-34s%-ld (%-ld.%ld%%)\n", text, "Hit", static_cast<long>(hits),
        static_cast<long>(100 * hits / total), static_cast<long>(10000 * hits / total % 100));
  }
  line("Mark dirty", Get(numMarkDirty));
  line(" - Actual", Get(numActual));
  line("Pin", Get(numPin));
  items(pinsByItem);
}

// --- Shard: structure ---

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

KOLMCacheCore::Shard::GhostHashBucket& KOLMCacheCore::Shard::GhostBucketOf(const uint64_t* key) {
  return ghostHash_[CityHash_HashQuads(key, cache_->keyWords()) % numGhostBuckets_];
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

bool KOLMCacheCore::Shard::GhostContains(const uint64_t* key) {
  GhostHashBucket& b = GhostBucketOf(key);
  KOLMMutexGuard g(b.lock);
  for (GhostKey* k = b.head; k != nullptr; k = k->next) {
    if (KeyEqual(k->key, key)) {
      return true;
    }
  }
  return false;
}

KOLMCacheCore::Stats* KOLMCacheCore::Shard::MakeTypeStats(uint8_t type) {
  KOLMMutexGuard g(typeStatsLock_);
  Stats* s = typeStats_[type].load(std::memory_order_relaxed);
  if (s == nullptr) {
    s = new Stats(cache_);
    typeStats_[type].store(s, std::memory_order_release);
  }
  return s;
}

const KOLMCacheCore::Stats* KOLMCacheCore::Shard::FindTypeStats(uint8_t type) const {
  return type == 0 ? nullptr : typeStats_[type].load(std::memory_order_acquire);
}

// --- Shard: replacement ---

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

void KOLMCacheCore::Shard::ResetVictim(Entry* e, bool ref) {
  RemoveEntryPtrFromHash(SlotOf(e));
  e->gate.fetch_and(~Entry::kGateRef, std::memory_order_relaxed);
  e->state &= kHot;
  if (ref) {
    e->state |= kRef;
  }
  e->rwOwner = e->roOwner = nullptr;
  e->logGroup = 0;
}

KOLMCacheCore::EntryPtr* KOLMCacheCore::Shard::AllocEntry(const uint64_t* key, uint8_t type) {
  // First use hands every slot out once, HOT before COLD, before anything is evicted.
  struct FirstUse {
    std::atomic<uint64_t>* counter;
    EntryPtr* slots;
    uint32_t size;
  };
  for (const FirstUse& f : {FirstUse{&hotFirstUse_, hot_.get(), hotSize_},
                            FirstUse{&coldFirstUse_, cold_.get(), coldSize_}}) {
    if (f.counter->load(std::memory_order_relaxed) < f.size) {
      const uint64_t i = f.counter->fetch_add(1, std::memory_order_relaxed);
      if (i < f.size) {
        Entry* e = f.slots[i].entry;
        e->lock.Lock();
        e->state = (e->state & ~kFlush) | kRef;
        return &f.slots[i];
      }
    }
  }

  bool ghostHit = GhostContains(key);
  EntryPtr* slot = ghostHit ? AllocHotEntry(type) : AllocColdEntry(type);
  if (slot == nullptr) {
    slot = ghostHit ? AllocColdEntry(type) : AllocHotEntry(type);
  }
  return slot;
}

KOLMCacheCore::EntryPtr* KOLMCacheCore::Shard::AllocHotEntry(uint8_t type) {
  // Two full turns: a referenced idle entry loses its ref bit on the first visit and is taken
  // on the second, wherever the hand starts.
  const uint64_t tries = 2 * static_cast<uint64_t>(hotSize_);
  for (uint64_t t = 0; t < tries; t++) {
    EntryPtr* slot = &hot_[hotHand_.fetch_add(1, std::memory_order_relaxed) % hotSize_];
    Entry* e = slot->entry;
    if (!e->lock.TryLock()) {
      continue;
    }
    // Referenced through the lock or through the gate; the visit clears both.
    const bool referenced = (e->state & kRef) != 0 ||
                            (e->gate.load(std::memory_order_relaxed) & Entry::kGateRef) != 0;
    if (!referenced && Evictable(e) && CloseVictimGate(e)) {
      ResetVictim(e, true);
      return slot;
    }
    e->state &= ~kRef;
    if (referenced) {
      e->gate.fetch_and(~Entry::kGateRef, std::memory_order_relaxed);
    }
    e->lock.Unlock();
  }
  Stats::Add(stats_.hotSweepTries, tries);
  if (Stats* ts = TypeStats(type)) {
    Stats::Add(ts->hotSweepTries, tries);
  }
  return nullptr;
}

KOLMCacheCore::EntryPtr* KOLMCacheCore::Shard::AllocColdEntry(uint8_t type) {
  if (coldSize_ == 0) {
    return nullptr;
  }
  for (uint32_t t = 0; t < coldSize_; t++) {
    EntryPtr* slot = &cold_[coldHand_.fetch_add(1, std::memory_order_relaxed) % coldSize_];
    Entry* e = slot->entry;
    const uint64_t t1 = KOLMGetTimeSteadyNanoSec();
    const bool locked = e->lock.TryLock();
    const uint64_t lockNs = KOLMGetTimeElapsedNSec(t1);
    Stats::Add(stats_.coldTryLockNs, lockNs);
    Stats::Add(stats_.coldTryLockCount);
    Stats::Max(stats_.coldTryLockMaxNs, lockNs);
    if (!locked) {
      continue;
    }
    Stats::Add(stats_.coldTryLockSuccess);
    const uint64_t t2 = KOLMGetTimeSteadyNanoSec();
    const bool eligible = Evictable(e) && CloseVictimGate(e);
    const uint64_t checkNs = KOLMGetTimeElapsedNSec(t2);
    Stats::Add(stats_.coldCheckNs, checkNs);
    Stats::Add(stats_.coldCheckCount);
    Stats::Max(stats_.coldCheckMaxNs, checkNs);
    if (eligible) {
      if ((e->state & kInSet) != 0) {
        AddKeyToGhost(e->key);
      }
      ResetVictim(e, false);
      return slot;
    }
    e->lock.Unlock();
  }
  Stats::Add(stats_.coldSweepTries, coldSize_);
  if (Stats* ts = TypeStats(type)) {
    Stats::Add(ts->coldSweepTries, coldSize_);
  }
  return nullptr;
}

void KOLMCacheCore::Shard::AddKeyToGhost(const uint64_t* key) {
  GhostKey* g = &ghost_[ghostHand_.fetch_add(1, std::memory_order_relaxed) % ghostSize_];
  KOLMMutexGuard eg(g->lock);
  if (g->linked) {
    GhostHashBucket& old = GhostBucketOf(g->key);
    KOLMMutexGuard bg(old.lock);
    for (GhostKey** pp = &old.head; *pp != nullptr; pp = &(*pp)->next) {
      if (*pp == g) {
        *pp = g->next;
        break;
      }
    }
    g->next = nullptr;
    g->linked = false;
  }
  std::memset(g->key, 0, sizeof(g->key));
  std::memcpy(g->key, key, 8 * cache_->keyWords());
  GhostHashBucket& b = GhostBucketOf(g->key);
  KOLMMutexGuard bg(b.lock);
  for (GhostKey* k = b.head; k != nullptr; k = k->next) {
    if (KeyEqual(k->key, g->key)) {
      return;
    }
  }
  g->next = b.head;
  b.head = g;
  g->linked = true;
}

void KOLMCacheCore::Shard::WakeWaiters(Entry* e) {
  while (Waiter* w = e->waitHead) {
    e->waitHead = w->next;
    // The waiter's node lives on its stack: nothing of it is touched after the post.
    w->baton.Post();
  }
  e->waitTail = nullptr;
  e->state &= ~kWriterWait;
}

void KOLMCacheCore::Shard::DeallocEntry(Entry* e) {
  WakeWaiters(e);
  e->state &= kInSet | kHot;
  e->rwOwner = e->roOwner = nullptr;
  RemoveEntryPtrFromHash(SlotOf(e));
}

// --- Shard: get, wait and release ---

void KOLMCacheCore::Shard::CountUse(Entry* e, bool exclusive, Stats* ts) {
  const uint32_t item = cache_->ItemIndex(e);
  // Both tables have the same rows: the caller's row is found once.
  const uint32_t row = Stats::Itemized::CallerRow(stats_.readsByItem.rows());
  for (Stats* s : {&stats_, ts}) {
    if (s != nullptr) {
      Stats::Add(exclusive ? s->numWrite : s->numRead);
      (exclusive ? s->writesByItem : s->readsByItem).AddAt(row, item, 1);
    }
  }
}

void KOLMCacheCore::Shard::UseEntry(uint32_t flags, Entry* e) {
  UseEntry(flags, e, TypeStats(e->type));
}

void KOLMCacheCore::Shard::UseEntry(uint32_t flags, Entry* e, Stats* ts) {
  if ((flags & KOLMCacheFlagExclusive) != 0) {
    e->state |= kHasWt;
    CountUse(e, true, ts);
    e->rwOwner = CurrentFiber();
  } else {
    e->state += Entry::kReaderOne;
    CountUse(e, false, ts);
    if (Entry::Readers(e->state) == 1) {
      e->roOwner = CurrentFiber();
    }
  }
  e->state |= kRef;
  if ((flags & KOLMCacheFlagNoRead) != 0) {
    e->state |= kSkipRd;
  } else {
    e->state &= ~kSkipRd;
  }
  if ((flags & KOLMCacheFlagExclusive) == 0) {
    MaybeOpenGate(e);
  }
}

void KOLMCacheCore::Shard::MaybeOpenGate(Entry* e) {
  constexpr uint64_t kShut = kHasWt | kInIO | kWriterWait | kDel | kSkipRd;
  if (cache_->lockFreeShared() && (e->state & (kShut | kInSet)) == kInSet) {
    e->gate.fetch_or(Entry::kGateOpen, std::memory_order_acq_rel);
  }
}

bool KOLMCacheCore::Shard::TakeGateHolder(Entry* e) {
  uint64_t g = e->gate.load(std::memory_order_relaxed);
  do {
    if (Entry::GateCount(g) == 0) {
      return false;
    }
  } while (!e->gate.compare_exchange_weak(g, g - 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
  CountGateRelease(cache_->ItemIndex(e));
  return true;
}

void KOLMCacheCore::Shard::CountGateRelease(uint32_t item) {
  stats_.readsByItem.AddAt(Stats::Itemized::CallerRow(stats_.readsByItem.rows()), item, 1);
}

bool KOLMCacheCore::Shard::TryGetShared(const uint64_t* key, Entry** out, uint64_t* stateOut) {
  if (!cache_->lockFreeShared()) {
    return false;
  }
  Entry* e = FindInChainRacy(BucketOf(key), key);
  if (e == nullptr) {
    return false;
  }
  uint64_t g = e->gate.load(std::memory_order_relaxed);
  do {
    if ((g & Entry::kGateOpen) == 0) {
      return false;
    }
  } while (!e->gate.compare_exchange_weak(g, (g + 1) | Entry::kGateRef,
                                          std::memory_order_acq_rel, std::memory_order_relaxed));
  // The key cannot change while the hold counts; it may have changed before.
  for (uint32_t i = 0; i < cache_->keyWords(); i++) {
    if (__atomic_load_n(&e->key[i], __ATOMIC_RELAXED) != key[i]) {
      TryReleaseShared(e, false);
      return false;
    }
  }
  // The item column is counted when the hold is given back: it is read from the payload,
  // whose first line may still be on its way now.
  Stats::Add(stats_.numHit);
  Stats::Add(stats_.numReadHit);
  Stats::Add(stats_.numRead);
  *out = e;
  // A snapshot: the word changes only under the lock, and a shared hold keeps it from
  // turning exclusive, deleted or out of the hash.
  *stateOut = __atomic_load_n(&e->state, __ATOMIC_RELAXED);
  return true;
}

bool KOLMCacheCore::Shard::TryReleaseShared(Entry* e, bool counted) {
  uint64_t g = e->gate.load(std::memory_order_relaxed);
  if (Entry::GateCount(g) == 0) {
    return false;
  }
  // Read while still held: the payload cannot change meanwhile.
  const uint32_t item = counted ? cache_->ItemIndex(e) : 0;
  do {
    if (Entry::GateCount(g) == 0) {
      return false;
    }
  } while (!e->gate.compare_exchange_weak(g, g - 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
  if (counted) {
    CountGateRelease(item);
  }
  if ((g & Entry::kGateOpen) == 0 && Entry::GateCount(g) == 1) {
    // The last lock-free holder of a closed gate: whoever closed it may wait for this.
    KOLMMutexGuard l(e->lock);
    if ((e->state & kHasWt) == 0 && Entry::Readers(e->state) == 0 && e->GateHolders() == 0) {
      WakeWaiters(e);
      if ((e->state & kDel) != 0) {
        DeallocEntry(e);
      }
    }
  }
  return true;
}

void KOLMCacheCore::Shard::WaitForEntry(Entry* e, bool exclusive, const uint64_t* key,
                                        uint64_t t0) {
  if (exclusive) {
    e->state |= kWriterWait;
  }
  const uint64_t state = e->state;
  const uint64_t gateHolders = e->GateHolders();
  const uint64_t rwOwner = reinterpret_cast<uint64_t>(e->rwOwner);
  const uint64_t roOwner = reinterpret_cast<uint64_t>(e->roOwner);
  const char* typeName = cache_->TypeName(e);
  Waiter w;
  if (e->waitTail != nullptr) {
    e->waitTail->next = &w;
  } else {
    e->waitHead = &w;
  }
  e->waitTail = &w;
  e->lock.Unlock();
  w.baton.Wait();

  const uint64_t elapsed = KOLMGetTimeElapsedNSec(t0);
  if (elapsed / kNsPerTenth < kSlowWaitTenths) {
    return;
  }
  char keyText[kKeyTextSize];
  cache_->KeyToCStr(key, keyText, sizeof(keyText));
  Warning("%s: CACHE_SLOW: %s %s, type: %s blocked %ld.%ld sec.", cache_->logName(),
          exclusive ? "X" : "S", keyText, typeName != nullptr ? typeName : "(null)",
          static_cast<long>(elapsed / 1000000000), static_cast<long>(elapsed / kNsPerTenth % 10));
  Warning(
      "CACHE_SLOW ent: ref:%lu, dirty:%lu, skipRd:%lu, hasWt:%lu, inIO:%lu, inSet:%lu, del:%lu, "
      "WriterWait:%lu, flush:%lu",
      Bit(state, kRef), Bit(state, kDirty), Bit(state, kSkipRd), Bit(state, kHasWt),
      Bit(state, kInIO), Bit(state, kInSet), Bit(state, kDel), Bit(state, kWriterWait),
      Bit(state, kFlush));
  Warning("CACHE_SLOW ent: #Rder:%lu, #Pin:%lu, rwOwner:%lu, roOwner:%lu, self:%p, entry:%p",
          Entry::Readers(state) + gateHolders, Entry::Pins(state), rwOwner, roOwner,
          static_cast<void*>(CurrentFiber()), static_cast<void*>(e));
}

TSK_ReturnStatus KOLMCacheCore::Shard::GetInternal(void* ctx, const uint64_t* key, uint32_t flags,
                                                   Entry** out, uint8_t type, uint64_t* stateOut) {
  // Taken at the first wait: before it a get only reads the clock to time its miss.
  uint64_t t0 = 0;
  const bool exclusive = (flags & KOLMCacheFlagExclusive) != 0;
  Stats* ts = TypeStats(type);
  auto count = [this, ts](Stats::Counter Stats::*counter) {
    Stats::Add(stats_.*counter);
    if (ts != nullptr) {
      Stats::Add(ts->*counter);
    }
  };
  auto addTime = [this, ts](Stats::Counter Stats::*total, Stats::MaxCounter Stats::*max,
                            uint64_t ns) {
    for (Stats* s : {&stats_, ts}) {
      if (s != nullptr) {
        Stats::Add(s->*total, ns);
        Stats::Max(s->*max, ns);
      }
    }
  };

  for (;;) {
    HashEntryBucket& bucket = BucketOf(key);
    // A hit searches the chain without the bucket's lock: entries are never freed, and the
    // entry's own lock below checks that it still holds the key. A search that found nothing
    // may have been misled by an entry moving to another chain, so the miss is confirmed
    // under the lock before any victim is taken.
    Entry* e = FindInChainRacy(bucket, key);
    if (e == nullptr) {
      bucket.lock.Lock();
      e = FindInChain(bucket, key);
      if (e != nullptr) {
        PrefetchHit(e);
      }
      bucket.lock.Unlock();
    }
    if (e != nullptr) {
      e->lock.Lock();
      e->type = type;
      if ((e->state & kInSet) == 0 || !KeyEqual(e->key, key)) {
        // Evicted since the bucket was searched.
        e->lock.Unlock();
        continue;
      }
      if ((e->state & kDel) != 0) {
        e->lock.Unlock();
        return TSK_NOT_FOUND;
      }
      // An exclusive getter shuts the gate first: no lock-free hold starts after it counts.
      const uint64_t readers =
          Entry::Readers(e->state) + (exclusive ? CloseGate(e) : e->GateHolders());
      const bool hit = (e->state & (kHasWt | kInIO)) == 0 &&
                       (exclusive ? readers == 0 : (readers == 0 || (e->state & kWriterWait) == 0));
      if (hit) {
        count(&Stats::numHit);
        count(exclusive ? &Stats::numWriteHit : &Stats::numReadHit);
        UseEntry(flags, e, ts);
        *out = e;
        if (stateOut != nullptr) {
          *stateOut = e->state;
        }
        e->lock.Unlock();
        return TSK_OK;
      }
      if ((flags & KOLMCacheFlagNoWait) != 0) {
        e->lock.Unlock();
        return TSK_WOULD_BLOCK;
      }
      if (t0 == 0) {
        t0 = KOLMGetTimeSteadyNanoSec();
      }
      WaitForEntry(e, exclusive, key, t0);
      continue;
    }

    const uint64_t ta = KOLMGetTimeSteadyNanoSec();
    EntryPtr* slot = AllocEntry(key, type);
    addTime(&Stats::allocTimeNs, &Stats::allocTimeMaxNs, KOLMGetTimeElapsedNSec(ta));
    if (slot == nullptr) {
      char keyText[kKeyTextSize];
      cache_->KeyToCStr(key, keyText, sizeof(keyText));
      Warning("%s: %s: cache is full\n", cache_->logName(), keyText);
      return TSK_NO_RESOURCES;
    }
    // The slot comes locked, free and out of the hash.
    e = slot->entry;
    e->type = type;
    // Word by word: a search without the bucket's lock may still be reading the old key.
    for (uint32_t i = 0; i < kMaxKeyWords; i++) {
      __atomic_store_n(&e->key[i], i < cache_->keyWords() ? key[i] : 0, __ATOMIC_RELAXED);
    }
    e->contentChecked.store(0, std::memory_order_relaxed);
    bucket.lock.Lock();
    if (FindInChain(bucket, key) != nullptr) {
      // Another getter inserted the key meanwhile; the slot stays free for the sweeps.
      bucket.lock.Unlock();
      e->lock.Unlock();
      continue;
    }
    e->state |= kInSet;
    // Released: a search that sees the entry at the head sees its key and link too.
    __atomic_store_n(&e->hashNext, bucket.head, __ATOMIC_RELAXED);
    __atomic_store_n(&bucket.head, e, __ATOMIC_RELEASE);
    bucket.lock.Unlock();

    count(&Stats::numReadMiss);
    if (exclusive) {
      count((flags & KOLMCacheFlagNoRead) != 0 ? &Stats::numWriteMissSkipRead
                                               : &Stats::numWriteMiss);
    }
    if ((flags & KOLMCacheFlagNoRead) != 0) {
      if (e->payload != nullptr && payloadSize_ != 0) {
        std::memset(e->payload, 0, payloadSize_);
      }
      addTime(&Stats::getTimeNs, &Stats::getTimeMaxNs, KOLMGetTimeElapsedNSec(ta));
    } else {
      e->state |= kInIO;
      if ((flags & KOLMCacheFlagCallerReads) != 0) {
        *out = e;
        if (stateOut != nullptr) {
          *stateOut = e->state;
        }
        e->lock.Unlock();
        return TSK_OK;
      }
      e->lock.Unlock();
      const TSK_ReturnStatus status = cache_->ReadPayload(ctx, e);
      e->lock.Lock();
      e->state &= ~kInIO;
      // A reader lets the queued getters in; a writer keeps them until its release.
      if (!exclusive) {
        WakeWaiters(e);
      }
      addTime(&Stats::getTimeNs, &Stats::getTimeMaxNs, KOLMGetTimeElapsedNSec(ta));
      if (status != TSK_OK) {
        DeallocEntry(e);
        e->lock.Unlock();
        return status;
      }
    }
    UseEntry(flags, e, ts);
    *out = e;
    if (stateOut != nullptr) {
      *stateOut = e->state;
    }
    e->lock.Unlock();
    return TSK_OK;
  }
}

void KOLMCacheCore::Shard::PostRelease(Entry* e, bool deleted) {
  e->state &= ~kSkipRd;
  bool becameFree = false;
  if ((e->state & kHasWt) != 0) {
    e->state &= ~kHasWt;
    becameFree = Entry::Readers(e->state) == 0;
  } else if (Entry::Readers(e->state) != 0) {
    e->state -= Entry::kReaderOne;
    if (Entry::Readers(e->state) == 0) {
      e->roOwner = nullptr;
      becameFree = e->GateHolders() == 0;
    }
  } else if (TakeGateHolder(e)) {
    becameFree = e->GateHolders() == 0;
  }
  if (becameFree) {
    WakeWaiters(e);
    if (deleted) {
      DeallocEntry(e);
    }
  }
}

void KOLMCacheCore::Shard::Release(Entry* e) {
  if (e == nullptr || TryReleaseShared(e)) {
    return;
  }
  KOLMMutexGuard g(e->lock);
  e->state &= ~kSkipRd;
  PostRelease(e);
}

void KOLMCacheCore::Shard::PostFlush(Entry* e, TSK_ReturnStatus status) {
  if (status != TSK_OK) {
    return;
  }
  e->state &= ~(kDirty | kDel);
  Stats::Add((e->state & kHot) != 0 ? stats_.hotFlushes : stats_.coldFlushes);
}

bool KOLMCacheCore::Shard::MarkDirtyLocked(Entry* e) {
  e->generation++;
  Stats* ts = TypeStats(e->type);
  for (Stats* s : {&stats_, ts}) {
    if (s != nullptr) {
      Stats::Add(s->numMarkDirty);
    }
  }
  if ((e->state & kDirty) != 0) {
    return false;
  }
  e->state |= kDirty;
  for (Stats* s : {&stats_, ts}) {
    if (s != nullptr) {
      Stats::Add(s->numActual);
    }
  }
  return true;
}

void KOLMCacheCore::Shard::MarkDirty(Entry* e) {
  KOLMMutexGuard g(e->lock);
  MarkDirtyLocked(e);
}

void KOLMCacheCore::Shard::Pin(Entry* e) {
  KOLMMutexGuard g(e->lock);
  e->state += Entry::kPinOne;
  const uint32_t item = cache_->ItemIndex(e);
  for (Stats* s : {&stats_, TypeStats(e->type)}) {
    if (s != nullptr) {
      Stats::Add(s->numPin);
      s->pinsByItem.Add(item);
    }
  }
}

void KOLMCacheCore::Shard::Unpin(Entry* e) {
  KOLMMutexGuard g(e->lock);
  if (Entry::Pins(e->state) != 0) {
    e->state -= Entry::kPinOne;
  }
}

void KOLMCacheCore::Shard::MarkDeleted(Entry* e) {
  e->state |= kDel;
  for (Stats* s : {&stats_, TypeStats(e->type)}) {
    if (s != nullptr) {
      Stats::Add(s->numDelete);
    }
  }
}

// --- The cache ---

KOLMCacheCore::KOLMCacheCore(const char* logName, uint32_t keyWords, uint32_t numItems,
                             bool batched)
    : logName_(logName),
      keyWords_(std::clamp<uint32_t>(keyWords, 1, kMaxKeyWords)),
      numItems_(numItems),
      batched_(batched) {}

KOLMCacheCore::~KOLMCacheCore() { Exit(); }

TSK_ReturnStatus KOLMCacheCore::Init(uint32_t maxNumEntries, uint32_t payloadSize,
                                     uint32_t numShards, Entry* entries) {
  if (initialised_) {
    return TSK_INVALID_STATE;
  }
  if (maxNumEntries == 0) {
    return TSK_OK;
  }
  if (numShards == 0 || numShards > UINT16_MAX || maxNumEntries / numShards < 2) {
    Warning("%s: Init failed: maxNumEntries: %u numShards: %u: %s\n", logName_, maxNumEntries,
            numShards, TSK_ReturnStatusToString(TSK_BAD_PARAM));
    return TSK_BAD_PARAM;
  }
  maxNumEntries_ = maxNumEntries;
  payloadSize_ = payloadSize;
  numShards_ = numShards;
  entriesPerShard_ = maxNumEntries / numShards;
  totalPayloadBytes_ = static_cast<uint64_t>(maxNumEntries) * payloadSize;

  shards_ = std::make_unique<std::unique_ptr<Shard>[]>(numShards);
  for (uint32_t i = 0; i < numShards; i++) {
    shards_[i] = std::make_unique<Shard>(this, i);
    const TSK_ReturnStatus status =
        shards_[i]->Init(entriesPerShard_, payloadSize,
                         entries != nullptr ? entries + i * entriesPerShard_ : nullptr);
    if (status != TSK_OK) {
      shards_[i].reset();
      Warning("%s: Init failed: maxNumEntries: %u numShards: %u: %s\n", logName_, maxNumEntries,
              numShards, TSK_ReturnStatusToString(status));
      for (uint32_t j = 0; j < i; j++) {
        shards_[j]->Exit();
        shards_[j].reset();
      }
      shards_.reset();
      maxNumEntries_ = entriesPerShard_ = numShards_ = 0;
      payloadSize_ = totalPayloadBytes_ = 0;
      return status;
    }
  }
  initialised_ = true;

  if (!startupLogged_) {
    startupLogged_ = true;
    const Shard& s = *shards_[0];
    const uint64_t mem =
        static_cast<uint64_t>(numShards) *
        (16ULL * (s.hotSize() + s.numHashBuckets() + s.coldSize() + s.numGhostBuckets()) +
         s.ghostRingBytes() + sizeof(Entry) * s.numEntries());
    const auto [mWhole, mTenth] = MiBTenths(mem);
    const auto [pWhole, pTenth] = MiBTenths(totalPayloadBytes_);
    const size_t carry = mTenth + pTenth >= 10 ? 1 : 0;
    Log("%s: %u entries: entrySize=%zu payloadSize=%zu -- %zu.%zuMB + %zu.%zuMB = %zu.%zuMB\n",
        logName_, maxNumEntries, sizeof(Entry), static_cast<size_t>(payloadSize), mWhole, mTenth,
        pWhole, pTenth, mWhole + pWhole + carry, (mTenth + pTenth) % 10);
  }
  return TSK_OK;
}

void KOLMCacheCore::Exit() {
  if (!initialised_) {
    return;
  }
  Log("%s: exiting\n", logName_);
  LogStats(nullptr, false, false);
  for (uint32_t i = 0; i < numShards_; i++) {
    shards_[i]->Exit();
    shards_[i].reset();
  }
  shards_.reset();
  initialised_ = false;
}

void KOLMCacheCore::LogStats(FILE* stream, bool reset, bool verbose) {
  // On the heap: the striped counters make a record too large for a fiber's stack.
  auto sum = std::make_unique<Stats>(this);
  for (uint32_t i = 0; i < numShards_ && shards_ != nullptr; i++) {
    sum->AddFrom(shards_[i]->stats());
    if (reset) {
      shards_[i]->stats().Reset();
    }
  }
  LogWithFile(stream, "%s: Aggregrated stats:\n", logName_);
  sum->SaveToLog(stream, logName_, verbose);
}

void KOLMCacheCore::RemoveKeysIf(bool (*pred)(const uint64_t* key, void* arg), void* arg) {
  if (!initialised_) {
    return;
  }
  for (uint32_t i = 0; i < numShards_; i++) {
    Shard* s = shards_[i].get();
    for (uint32_t j = 0; j < s->numEntries(); j++) {
      Entry* e = s->EntryAt(j);
      KOLMMutexGuard g(e->lock);
      if ((e->state & kInSet) != 0 && pred(e->key, arg)) {
        s->RemoveEntryPtrFromHash(s->SlotOf(e));
      }
    }
  }
}
