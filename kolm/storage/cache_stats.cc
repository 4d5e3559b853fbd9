// The counters of a shard or of a statistics type: striped sums, per-manager tables, their
// sums and the "STATS:" and itemised reports; and a shard's records per type.
#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/storage/cache.h"

// The stride rounds the columns up to a multiple of 8, so a row starts on a Line of its own and
// two rows never share one. With 10 columns it is (10 + 7) / 8 * 8 = 16, two Lines a row; 5 rows
// then take 10 Lines.
KOLMCacheCore::Stats::Itemized::Itemized(uint32_t rows, uint32_t cols)
    : rows_(rows), cols_(cols), stride_((cols + 7) / 8 * 8) {
  lines_ = std::make_unique<Line[]>(static_cast<size_t>(rows_) * stride_ / 8);
  Reset();
}

// The last row takes the counts of threads that are not managers and of managers whose index has
// no row. With 5 rows, manager 3 gets row 3, manager 4 or 7 row 4. `rows` must be at least 1, or
// `rows - 1` wraps.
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
    // A relaxed load and store, not an atomic add: the sum is exact as long as one thread at a
    // time writes the cell, which the row per manager provides for managers.
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
}

uint64_t KOLMCacheCore::Stats::Itemized::Get(uint32_t row, uint32_t col) const {
  if (row >= rows_ || col >= cols_) {
    return 0;
  }
  return At(static_cast<size_t>(row) * stride_ + col).load(std::memory_order_relaxed);
}

// The rows are read one after another while others may count, so the sum is no snapshot of a
// single moment.
uint64_t KOLMCacheCore::Stats::Itemized::ColumnSum(uint32_t col) const {
  uint64_t sum = 0;
  for (uint32_t r = 0; r < rows_; r++) {
    sum += Get(r, col);
  }
  return sum;
}

// Adds into the same row of this table, not the caller's row, so nobody else should be counting in
// the target meanwhile. Rows or columns that only one of the tables has are passed over.
void KOLMCacheCore::Stats::Itemized::AddFrom(const Itemized& other) {
  for (uint32_t r = 0; r < std::min(rows_, other.rows_); r++) {
    for (uint32_t c = 0; c < std::min(cols_, other.cols_); c++) {
      AddAt(r, c, other.Get(r, c));
    }
  }
}

void KOLMCacheCore::Stats::Itemized::Reset() {
  // Runs over the stride, so the padding cells are cleared too.
  for (size_t i = 0; i < static_cast<size_t>(rows_) * stride_; i++) {
    At(i).store(0, std::memory_order_relaxed);
  }
}

// The tables are sized once, here, so `owner` must already know its final number of items. The
// extra row is the one CallerRow gives to outside threads.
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
    // Stripes go round robin to threads on their first count; later calls read only the thread's
    // own variable. If kStripes were 8, the ninth thread would share stripe 0 with the first.
    stripe = gNextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    tlsStripe = stripe;
  }
  return stripe;
}

void KOLMCacheCore::Stats::Max(MaxCounter& c, uint64_t v) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop ends once another thread has stored something as
  // large. With c = 5 and v = 9, a rival's 12 makes the exchange fail, 9 > 12 is false, and 12
  // stays.
  while (v > cur && !c.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Sums just the counters that SaveToLog prints; times, maxima, sweeps and flushes are not carried
// over.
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
  // With no reads or writes even a brief report takes the itemised path, which also keeps the
  // division below away from zero.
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
    // The column travels with its sum, so the name can still be found after sorting; equal sums
    // stay in column order.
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

KOLMCacheCore::Stats* KOLMCacheCore::Shard::MakeTypeStats(uint8_t type) {
  KOLMMutexGuard g(typeStatsLock_);
  Stats* s = typeStats_[type].load(std::memory_order_relaxed);
  if (s == nullptr) {
    s = new Stats(cache_);
    // Pairs with the acquire load in FindTypeStats: a reader that sees the pointer also sees the
    // constructed Stats. The look under the lock keeps two first callers from creating two.
    typeStats_[type].store(s, std::memory_order_release);
  }
  return s;
}

const KOLMCacheCore::Stats* KOLMCacheCore::Shard::FindTypeStats(uint8_t type) const {
  return type == 0 ? nullptr : typeStats_[type].load(std::memory_order_acquire);
}
