// The sharded cache under load: fibers on every manager and two plain threads get random keys
// shared and exclusive over twice the capacity, with some miss reads failing. Holds are checked
// with per-key counters, payloads against their keys.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/storage/cache.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Entry = KOLMCacheCore::Entry;

constexpr uint32_t kShards = 4;
constexpr uint32_t kCapacity = 512;
// 1024 keys compete for room for 512, so entries keep being evicted and read again. With four
// shards, 256 keys fall to each.
constexpr uint32_t kKeys = 2 * kCapacity;
constexpr uint32_t kPayload = 256;
constexpr unsigned kFibersPerManager = 64;
constexpr unsigned kThreads = 2;
constexpr unsigned kOps = 1000;
constexpr uint64_t kSeed = 20240611;

// Only id varies; the workers pass 0 as salt. The checks read the id back as key[0], so it has to
// stay the first field.
struct StressKey {
  uint64_t id;
  uint64_t salt;
};
struct StressVal {};

// The multiplier is odd, so different ids give different words at the same index. Adding 1 keeps
// key 0 from producing 0, 1, 2 and so on, which a cleared payload could partly match.
uint64_t Word(uint64_t id, uint32_t i) { return (id + 1) * 0x9e3779b97f4a7c15ULL + i; }

// xorshift64*: a fixed seed per worker, so a failing run can be repeated.
struct Rng {
  // Must not start at 0, because the shifts and xors would then leave it at 0 for good.
  uint64_t s;
  uint64_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545f4914f6cdd1dULL;
  }
};

std::atomic<uint64_t> gReads{0};

struct StressTraits {
  static void KeyToCStr(const StressKey& k, char* buf, size_t size) {
    snprintf(buf, size, "Stress {%lu}", k.id);
  }
  static TSK_ReturnStatus ReadPayload(KOLMCacheCore& cache, void* ctx, const StressKey& key,
                                      Entry* e) {
    // One count over all workers. Read 0 fails, then 97, 194 and so on; on a fiber every third
    // read yields first, which leaves the entry in the middle of its read for longer.
    const uint64_t n = gReads.fetch_add(1);
    if (KOLMFiber_OnFiber() && n % 3 == 0) {
      KOLMFiber::Yield();  // other getters of the key queue meanwhile
    }
    if (n % 97 == 0) {
      // Returns before the payload is written. If such an entry stayed cached, the payload checks
      // would count it as a mismatch.
      return TSK_IO_ERROR;
    }
    uint64_t* w = static_cast<uint64_t*>(e->payload);
    for (uint32_t i = 0; i < kPayload / 8; i++) {
      w[i] = Word(key.id, i);
    }
    return TSK_OK;
  }
  static uint32_t ShardOf(const StressKey& k, uint32_t numShards) { return k.id % numShards; }
};

using StressCache = KOLMCache<StressKey, StressVal, false, void*, StressTraits>;

struct Shared {
  StressCache cache{"STRESSCACHE"};
  // Kept by the workers, independently of the cache's own state. Each side raises its own counter
  // and then loads the other's; the default sequentially consistent order ensures that at least
  // one of two overlapping holders sees the other.
  std::atomic<int> exclusive[kKeys] = {};
  std::atomic<int> readers[kKeys] = {};
  std::atomic<uint64_t> violations{0};
  std::atomic<uint64_t> mismatches{0};
  std::atomic<uint64_t> unexpected{0};
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> busy{0};  // would-block, full or failed reads
  std::atomic<uint64_t> finished{0};
};

bool Matches(const Entry* e, uint64_t id) {
  const uint64_t* w = static_cast<const uint64_t*>(e->payload);
  for (uint32_t i = 0; i < kPayload / 8; i++) {
    if (w[i] != Word(id, i)) {
      return false;
    }
  }
  return e->key[0] == id;
}

void Pause(Rng& rng) {
  // Plain threads cannot yield as a fiber does, so they go straight on. Yielding happens with the
  // entry held, which lets other fibers run into the hold.
  if (KOLMFiber_OnFiber() && rng.Next() % 2 == 0) {
    KOLMFiber::Yield();
  }
}

void Worker(Shared& sh, uint64_t seed) {
  Rng rng{seed};
  for (unsigned op = 0; op < kOps; op++) {
    const uint64_t id = rng.Next() % kKeys;
    const uint64_t kind = rng.Next() % 10;
    // Kinds 0 to 5 are shared and 6 to 9 exclusive; 5 and 9 do not wait, so about a fifth of the
    // gets may return TSK_WOULD_BLOCK.
    const bool exclusive = kind >= 6;
    uint32_t flags = exclusive ? KOLMCacheFlagExclusive : KOLMCacheFlagShared;
    if (kind == 5 || kind == 9) {
      flags |= KOLMCacheFlagNoWait;
    }
    Entry* e = nullptr;
    const TSK_ReturnStatus st = sh.cache.Get(nullptr, StressKey{id, 0}, flags, &e);
    // Expected under this load. No entry is held after these, so the loop goes on without a
    // Release.
    if (st == TSK_WOULD_BLOCK || st == TSK_NO_RESOURCES || st == TSK_IO_ERROR) {
      sh.busy++;
      continue;
    }
    if (st != TSK_OK) {
      sh.unexpected++;
      continue;
    }
    sh.held++;
    if (!Matches(e, id)) {
      sh.mismatches++;
    }
    uint64_t* w = static_cast<uint64_t*>(e->payload);
    if (exclusive) {
      if (sh.exclusive[id].fetch_add(1) != 0 || sh.readers[id].load() != 0) {
        sh.violations++;
      }
      // Scribble while alone: a reader or second writer beside us would see it.
      for (uint32_t i = 0; i < kPayload / 8; i++) {
        // The complement differs from the proper word in every bit, so even a single word seen too
        // early counts as a mismatch.
        w[i] = ~Word(id, i);
      }
      Pause(rng);
      for (uint32_t i = 0; i < kPayload / 8; i++) {
        if (w[i] != ~Word(id, i)) {
          sh.mismatches++;
          break;
        }
        w[i] = Word(id, i);
      }
      // Lowered before Release: afterwards another worker may already hold the key, and a late
      // decrement would look like a violation. The reader branch keeps the same order.
      sh.exclusive[id].fetch_sub(1);
    } else {
      sh.readers[id].fetch_add(1);
      if (sh.exclusive[id].load() != 0) {
        sh.violations++;
      }
      Pause(rng);
      if (!Matches(e, id)) {
        sh.mismatches++;
      }
      sh.readers[id].fetch_sub(1);
    }
    sh.cache.Release(e);
  }
  sh.finished++;
}

using CacheStressTest = FiberRuntimeTest;

TEST_F(CacheStressTest, RandomHoldsOverTwiceTheCapacity) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  auto sh = std::make_unique<Shared>();
  ASSERT_EQ(sh->cache.Init(kCapacity, kPayload, kShards), TSK_OK);
  const unsigned managers = KOLMFiber_GetIOManagers();
  // Checked before any thread starts, because a failing ASSERT returns at once and destroying a
  // joinable std::thread ends the process.
  ASSERT_EQ(managers, 8u);

  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; t++) {
    threads.emplace_back([&sh, t] { Worker(*sh, kSeed + 1000003 * (t + 1)); });
  }
  RunOnMain([&] {
    std::vector<KOLMFiber*> fibers;
    for (unsigned m = 0; m < managers; m++) {
      for (unsigned f = 0; f < kFibersPerManager; f++) {
        // Distinct for all 512 fibers and different from the seeds of the two threads, so no two
        // workers follow the same sequence.
        const uint64_t seed = kSeed + 7919 * (m * kFibersPerManager + f) + 1;
        fibers.push_back(KOLMFiber_CreateOn(
            m, [&sh, seed] { Worker(*sh, seed); }, "cache-stress"));
      }
    }
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
  });
  // With the fibers joined above, this leaves no worker running, so the counters are final and the
  // entries can be walked.
  for (auto& t : threads) {
    t.join();
  }

  EXPECT_EQ(sh->finished.load(), managers * kFibersPerManager + kThreads);
  EXPECT_EQ(sh->violations.load(), 0u);
  EXPECT_EQ(sh->mismatches.load(), 0u);
  EXPECT_EQ(sh->unexpected.load(), 0u);
  // Guards against an empty success: if most gets were refused, the other counters would be zero
  // without much having been tested.
  EXPECT_GT(sh->held.load(), sh->busy.load());

  // At rest: nothing held, nobody waiting, every cached key once and with its own payload.
  std::vector<int> seen(kKeys, 0);
  for (uint32_t s = 0; s < kShards; s++) {
    KOLMCacheCore::Shard* shard = sh->cache.GetShard(s);
    for (uint32_t i = 0; i < shard->numEntries(); i++) {
      Entry* e = shard->EntryAt(i);
      KOLMMutexGuard g(e->lock);
      EXPECT_EQ(e->state & (Entry::kHasWt | Entry::kInIO | Entry::kReaderMask), 0u);
      EXPECT_EQ(e->waitHead, nullptr);
      // Entries outside the set are skipped, as they stand for no cached key.
      if ((e->state & Entry::kInSet) != 0) {
        // ASSERT, because the key is used as an index into seen just below.
        ASSERT_LT(e->key[0], kKeys);
        EXPECT_EQ(e->key[0] % kShards, s);
        EXPECT_EQ(++seen[e->key[0]], 1) << e->key[0];
        EXPECT_TRUE(Matches(e, e->key[0])) << e->key[0];
      }
    }
  }
  sh->cache.Exit();
}

}  // namespace
