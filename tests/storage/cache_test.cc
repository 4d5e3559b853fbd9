// The sharded cache engine through a small test instance: shapes and start-up lines,
// replacement, the get/wait/release protocol, write-back ends and statistics.
#include "kolm/storage/cache.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/support/capture_stream.h"

namespace {

using Entry = KOLMCacheCore::Entry;
using Shard = KOLMCacheCore::Shard;
using Stats = KOLMCacheCore::Stats;

// The first word alone picks the shard (see ShardOf) and the second alone picks the statistics
// column (see ItemIndex), so a test can steer the two separately.
struct TestKey {
  uint64_t a;
  uint64_t b;  // the item column of the key's traffic
};
struct TestVal {};

// Steers the miss reads of a test.
struct TestCtl {
  // Counts reads as they start, before the gate and before a forced failure, so failed reads are
  // included.
  std::atomic<int> reads{0};
  std::atomic<int> failuresLeft{0};  // reads to fail with TSK_IO_ERROR
  // Stays posted until reset, so a test that waits for a second read must call Reset in between.
  KOLMBaton entered;                 // posted when a read starts
  // Not owned: the baton must outlive the reads that wait on it.
  KOLMBaton* gate = nullptr;         // a read waits here when set
};

constexpr uint32_t kPayload = 64;
constexpr uint32_t kItems = 3;

// Both key words and the word index go into the value, so a payload from another key or with
// shifted words shows up. Key {0, 0} gives word i = i, which is still not all zero over the 8
// words.
uint64_t PatternWord(const TestKey& k, uint32_t i) {
  return (k.a * 0x9e3779b97f4a7c15ULL) ^ (k.b << 32) ^ i;
}

// Takes the key from the entry itself, so it proves that payload and stored key belong together,
// not that the caller got the key it asked for. It reads without the entry lock, so the caller
// must hold the entry.
bool PayloadMatches(const Entry* e) {
  const TestKey k{e->key[0], e->key[1]};
  const uint64_t* w = static_cast<const uint64_t*>(e->payload);
  for (uint32_t i = 0; i < kPayload / 8; i++) {
    if (w[i] != PatternWord(k, i)) {
      return false;
    }
  }
  return true;
}

bool PayloadIsZero(const Entry* e) {
  const uint8_t* p = static_cast<const uint8_t*>(e->payload);
  return std::all_of(p, p + kPayload, [](uint8_t b) { return b == 0; });
}

// Init calls minus exit calls over both instance types in the process. A test that left an
// instance alive would upset the exact counts in later tests.
std::atomic<int> gValuesLive{0};

struct TestTraits {
  static constexpr uint32_t kNumItems = kItems;
  static void KeyToCStr(const TestKey& k, char* buf, size_t size) {
    snprintf(buf, size, "Test {%lu, %lu}", k.a, k.b);
  }
  // The order is count, post, wait at the gate, decide on failure, fill. A test can therefore wait
  // for `entered`, look at the entry while its read is under way, and then let the read end either
  // way. A null ctl skips all of that and just fills the pattern.
  static TSK_ReturnStatus ReadPayload(KOLMCacheCore& cache, TestCtl* ctl, const TestKey& key,
                                      Entry* e) {
    if (ctl != nullptr) {
      // Counted before the post, so a test that has waited on `entered` already sees this read in
      // `reads`.
      ctl->reads++;
      ctl->entered.Post();
      if (ctl->gate != nullptr) {
        ctl->gate->Wait();
      }
      // The plain load keeps the counter from sinking further below zero with each successful
      // read. The fetch_sub settles races: if two reads both load 1, one takes the 1 and fails,
      // the other takes the 0 and goes on to fill.
      if (ctl->failuresLeft.load() > 0 && ctl->failuresLeft.fetch_sub(1) > 0) {
        return TSK_IO_ERROR;
      }
    }
    uint64_t* w = static_cast<uint64_t*>(e->payload);
    // Uses the instance's own payload size, since StartupLineCarriesTenths runs with sizes other
    // than kPayload.
    for (uint32_t i = 0; i < cache.payloadSize() / 8; i++) {
      w[i] = PatternWord(key, i);
    }
    return TSK_OK;
  }
  // With two shards, even values of `a` go to shard 0 and odd ones to shard 1.
  static uint32_t ShardOf(const TestKey& k, uint32_t numShards) { return k.a % numShards; }
  // Not range checked: ItemisedReport passes 99 on purpose, and ItemName answers null for such an
  // index.
  static uint32_t ItemIndex(const Entry* e) { return static_cast<uint32_t>(e->key[1]); }
  static const char* ItemName(uint32_t index) {
    static const char* const kNames[kItems] = {"Zero", "One", "Two"};
    return index < kItems ? kNames[index] : nullptr;
  }
  static void InitEntryValue(Entry*) { gValuesLive++; }
  static void ExitEntryValue(Entry*) { gValuesLive--; }
};

using TestCache = KOLMCache<TestKey, TestVal, false, TestCtl*, TestTraits>;
using TestBatchedCache = KOLMCache<TestKey, TestVal, true, TestCtl*, TestTraits>;

// The helpers work on KOLMCacheCore, so one test body can run on plain and batched instances
// alike. They do not release entries on their own: what Get hands out must go back through Rel,
// PostRelease or DeallocEntry, except in Touch, which does both halves.
class CacheTest : public FiberRuntimeTest {
 protected:
  // A one-shard cache of n entries.
  static std::unique_ptr<KOLMCacheCore> Make(uint32_t n, bool batched = false) {
    std::unique_ptr<KOLMCacheCore> c;
    if (batched) {
      c = std::make_unique<TestBatchedCache>("TESTCACHE");
    } else {
      c = std::make_unique<TestCache>("TESTCACHE");
    }
    EXPECT_EQ(c->batched(), batched);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return the instance.
    EXPECT_EQ(c->Init(n, kPayload, 1), TSK_OK);
    return c;
  }
  // Goes past the typed Get of the template: turns the key into words, picks the shard from those
  // words and calls GetInternal there. The default type 0 gets no type record of its own (see
  // PerManagerRowsAndTypes).
  static TSK_ReturnStatus Get(KOLMCacheCore& c, TestCtl* ctl, const TestKey& k, uint32_t flags,
                              Entry** out, uint8_t type = 0) {
    uint64_t w[KOLMCacheCore::kMaxKeyWords];
    TestCache::KeyToWords(k, w);
    return c.GetShard(c.ShardOf(w))->GetInternal(ctl, w, flags, out, type);
  }
  // The shard comes from the entry, so callers need not remember the key.
  static void Rel(KOLMCacheCore& c, Entry* e) { c.ShardOfEntry(e)->Release(e); }
  static TestKey K(uint64_t a, uint64_t b = 0) { return TestKey{a, b}; }
  static bool Cached(KOLMCacheCore& c, const TestKey& k) {
    uint64_t w[KOLMCacheCore::kMaxKeyWords];
    TestCache::KeyToWords(k, w);
    return c.GetShard(c.ShardOf(w))->Contains(w);
  }
  // A snapshot: other fibers may change the state as soon as the lock is dropped. Tests compare it
  // only where the other side is parked, finished or polled for.
  static uint64_t StateOf(Entry* e) {
    KOLMMutexGuard g(e->lock);
    return e->state;
  }
  static bool HasWaiters(Entry* e) {
    KOLMMutexGuard g(e->lock);
    return e->waitHead != nullptr;
  }
  // Walks the list under the entry lock. Tests with two waiters need the count to know that the
  // second one has queued too, which HasWaiters could not tell them.
  static size_t NumWaiters(Entry* e) {
    KOLMMutexGuard g(e->lock);
    size_t n = 0;
    for (auto* w = e->waitHead; w != nullptr; w = w->next) {
      n++;
    }
    return n;
  }
  // Gets and releases each key once (shared).
  static void Touch(KOLMCacheCore& c, TestCtl* ctl, std::initializer_list<TestKey> keys) {
    for (const TestKey& k : keys) {
      Entry* e = nullptr;
      // A failed ASSERT leaves only this helper, so the calling test carries on with the remaining
      // keys untouched.
      ASSERT_EQ(Get(c, ctl, k, KOLMCacheFlagShared, &e), TSK_OK);
      Rel(c, e);
    }
  }
  // HOT slots come first in the array, so an index below hotSize() means the entry is in HOT.
  static uint32_t SlotIndex(Shard* s, Entry* e) { return static_cast<uint32_t>(e - s->EntryAt(0)); }
  // Scans the slots of shard 0 instead of doing a get, so it also finds an entry whose read is
  // still running, without waiting for it or taking a reference. It is therefore only for
  // one-shard instances, and the result stays meaningful only while something else keeps the key
  // in place.
  static Entry* Find(KOLMCacheCore& c, const TestKey& k) {
    Shard* s = c.GetShard(0);
    for (uint32_t i = 0; i < s->numEntries(); i++) {
      Entry* e = s->EntryAt(i);
      KOLMMutexGuard g(e->lock);
      // A slot outside the set may still carry an old key, so the key words count only together
      // with kInSet.
      if ((e->state & Entry::kInSet) != 0 && e->key[0] == k.a && e->key[1] == k.b) {
        return e;
      }
    }
    return nullptr;
  }
  // The functions passed in mostly capture locals by reference, so the caller must Join the fiber
  // before those go out of scope.
  static KOLMFiber* Spawn(int mgr, KOLMUniqueFunction fn) {
    return KOLMFiber_CreateOn(mgr, std::move(fn), "cache-test");
  }
};

// Number of captured lines containing `text`.
size_t CountLines(const std::string& text) {
  // Counts lines, not occurrences: a line that holds the text twice adds 1.
  size_t n = 0;
  for (const auto& l : LogCapture::Lines()) {
    n += l.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

// Position of the first captured line containing `text`, or -1.
long LineIndex(const std::string& text) {
  const auto lines = LogCapture::Lines();
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(text) != std::string::npos) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// --- Shapes, start-up and teardown ---

TEST_F(CacheTest, ShardShapesFollowTheEntryCount) {
  // The shapes follow from n = maxEntries / shards, rounded down: cold = n / 4, hot = n - cold,
  // ghost = n / 2, buckets = 4n / 3 and ghost buckets = 4 * ghost / 3. For 17 entries in 2 shards
  // n is 8, which gives cold 2, hot 6, ghost 4, buckets 32 / 3 = 10 and ghost buckets 16 / 3 = 5.
  struct Case {
    uint32_t maxEntries, shards;
    uint32_t perShard, buckets, hot, cold, ghost, ghostBuckets;
  } cases[] = {
      {8, 1, 8, 10, 6, 2, 4, 5},
      {3, 1, 3, 4, 3, 0, 1, 1},
      {2, 1, 2, 2, 2, 0, 1, 1},
      {17, 2, 8, 10, 6, 2, 4, 5},
      {1000, 1, 1000, 1333, 750, 250, 500, 666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxEntries << " entries in " << c.shards);
    LogCapture log;
    TestCache cache("TESTCACHE");
    ASSERT_EQ(cache.Init(c.maxEntries, kPayload, c.shards), TSK_OK);
    EXPECT_TRUE(cache.initialised());
    EXPECT_EQ(cache.entriesPerShard(), c.perShard);
    // The arena covers the requested count, not the count the shards use: 17 entries give 17 * 64
    // = 1088 bytes although the two shards hold 16.
    EXPECT_EQ(cache.totalPayloadBytes(), uint64_t(c.maxEntries) * kPayload);
    for (uint32_t i = 0; i < c.shards; i++) {
      Shard* s = cache.GetShard(i);
      EXPECT_EQ(s->numEntries(), c.perShard);
      EXPECT_EQ(s->numHashBuckets(), c.buckets);
      EXPECT_EQ(s->hotSize(), c.hot);
      EXPECT_EQ(s->coldSize(), c.cold);
      EXPECT_EQ(s->ghostSize(), c.ghost);
      EXPECT_EQ(s->numGhostBuckets(), c.ghostBuckets);
      for (uint32_t j = 0; j < s->numEntries(); j++) {
        // HOT membership belongs to the slot and is set at Init, before any key arrives.
        EXPECT_EQ((s->EntryAt(j)->state & Entry::kHot) != 0, j < c.hot);
      }
    }
    // Values are set up for entries that belong to a shard, so the 17-entry case has 2 * 8 = 16 of
    // them.
    EXPECT_EQ(gValuesLive.load(), int(c.perShard * c.shards));
    char shardLine[160];
    // Looks for the last shard's line; its number is shards - 1 because numbering starts at 0.
    snprintf(shardLine, sizeof(shardLine), "TESTCACHE: Init shard #%u: *this=", c.shards - 1);
    EXPECT_TRUE(LogCapture::Contains(shardLine));
    char hotp[64];
    snprintf(hotp, sizeof(hotp), " hotp=%zu*%u coldp=%zu*%u ", sizeof(KOLMCacheCore::EntryPtr),
             c.hot, sizeof(KOLMCacheCore::EntryPtr), c.cold);
    EXPECT_TRUE(LogCapture::Contains(hotp));
    // The summary line names the requested count, so the 17-entry case prints 17 and not 16.
    EXPECT_TRUE(LogCapture::Contains("TESTCACHE: " + std::to_string(c.maxEntries) +
                                     " entries: entrySize=" + std::to_string(sizeof(Entry)) +
                                     " payloadSize=64 -- "));
    cache.Exit();
    EXPECT_FALSE(cache.initialised());
    EXPECT_EQ(gValuesLive.load(), 0);
    EXPECT_TRUE(LogCapture::Contains("TESTCACHE: exiting\n"));
  }
}

// The start-up line adds the tenths of bookkeeping and payload memory with a carry.
TEST_F(CacheTest, StartupLineCarriesTenths) {
  // Taken from a live instance so that the test need not know the size of a ghost ring element.
  // With 8 entries the ring has 4 elements to divide by.
  uint64_t ghostElem = 0;
  {
    TestCache probe("PROBE");
    ASSERT_EQ(probe.Init(8, kPayload, 1), TSK_OK);
    ghostElem = probe.GetShard(0)->ghostRingBytes() / probe.GetShard(0)->ghostSize();
  }
  // Repeats the cache's own sum so that the test can aim at a given tenth: HOT slots, hash
  // buckets, COLD slots and ghost buckets at 16 bytes, then the ghost ring and the entries. For n
  // = 8 the first part is 16 * (6 + 10 + 2 + 5) = 368 bytes. It must change together with the
  // cache's layout.
  auto bookkeeping = [ghostElem](uint64_t n) {
    const uint64_t cold = n / 4, ghost = n / 2;
    return 16 * ((n - cold) + 4 * n / 3 + cold + 4 * ghost / 3) + ghostElem * ghost +
           n * sizeof(Entry);
  };
  // The tenths digits are chosen around the carry: 5 + 5 = 10 and 7 + 8 = 15 carry into the whole
  // megabytes, 5 + 4 = 9 just does not.
  struct Case {
    uint64_t memTenths, payloadTenths;  // target sizes in tenths of a MiB
    const char* expected;
  } cases[] = {
      {5, 5, "-- 0.5MB + 0.5MB = 1.0MB\n"},
      {5, 14, "-- 0.5MB + 1.4MB = 1.9MB\n"},
      {7, 8, "-- 0.7MB + 0.8MB = 1.5MB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    uint64_t n = 2;
    // Ten times the bytes, shifted right by 20, is the size in tenths of a MiB rounded down. The
    // loop stops at the smallest n that reaches the target.
    while (((10 * bookkeeping(n)) >> 20) < c.memTenths) {
      n++;
    }
    // The loop only promises "at least", so this checks that the last step did not jump over the
    // wanted tenth.
    ASSERT_EQ((10 * bookkeeping(n)) >> 20, c.memTenths);
    // A payload that puts the arena in the middle of its tenth.
    const uint64_t payload = ((2 * c.payloadTenths + 1) << 20) / (20 * n) / 8 * 8;
    // For 5 tenths the arena aims at 11 / 20 = 0.55 MiB. Rounding the payload down to a multiple
    // of 8 loses a little, and starting from the middle leaves room for that.
    ASSERT_EQ((10 * payload * n) >> 20, c.payloadTenths);
    LogCapture log;
    TestCache cache("TESTCACHE");
    ASSERT_EQ(cache.Init(uint32_t(n), uint32_t(payload), 1), TSK_OK);
    EXPECT_EQ(CountLines(c.expected), 1u);
    // Only the first Init of an instance prints it.
    cache.Exit();
    // Init works again after Exit; without the Exit it would answer TSK_INVALID_STATE, as
    // InitRefusesImpossibleShapes shows.
    ASSERT_EQ(cache.Init(uint32_t(n), uint32_t(payload), 1), TSK_OK);
    EXPECT_EQ(CountLines(c.expected), 1u);
  }
}

TEST_F(CacheTest, InitRefusesImpossibleShapes) {
  // A shard needs at least 2 entries: 3 / 2 and 1 / 1 give 1 and are refused, 4 / 2 gives 2 and
  // passes. 200000 / 65536 gives 3, so that row is refused for its shard count alone. Zero entries
  // is no error, but leaves the instance uninitialised. The no-memory row asks for 65536 *
  // 0xfffffff8 bytes, just under 2^48.
  struct Case {
    uint32_t maxEntries, payload, shards;
    TSK_ReturnStatus status;
    bool initialised;
    const char* line;
  } cases[] = {
      {0, kPayload, 1, TSK_OK, false, nullptr},
      {10, kPayload, 0, TSK_BAD_PARAM, false, "maxNumEntries: 10 numShards: 0: "},
      {3, kPayload, 2, TSK_BAD_PARAM, false, "maxNumEntries: 3 numShards: 2: "},
      {1, kPayload, 1, TSK_BAD_PARAM, false, "maxNumEntries: 1 numShards: 1: "},
      {200000, kPayload, 65536, TSK_BAD_PARAM, false, "maxNumEntries: 200000 numShards: 65536: "},
      // No address space holds this arena.
      {1u << 16, 0xfffffff8u, 1, TSK_NO_MEMORY, false, "maxNumEntries: 65536 numShards: 1: "},
      {4, kPayload, 2, TSK_OK, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxEntries << "/" << c.shards);
    LogCapture log;
    TestCache cache("TESTCACHE");
    EXPECT_EQ(cache.Init(c.maxEntries, c.payload, c.shards), c.status);
    EXPECT_EQ(cache.initialised(), c.initialised);
    if (c.line != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(std::string("TESTCACHE: Init failed: ") + c.line));
    }
    if (c.status == TSK_NO_MEMORY) {
      EXPECT_TRUE(LogCapture::Contains("TESTCACHE: Failed to mmap "));
    }
    if (c.initialised) {
      // The refused second Init must leave the running instance as it was; the value count below
      // would show entries set up twice.
      EXPECT_EQ(cache.Init(c.maxEntries, c.payload, c.shards), TSK_INVALID_STATE);
    }
    // A failed Init leaves no values behind. The one row that succeeds divides evenly, so its
    // count equals maxEntries.
    EXPECT_EQ(gValuesLive.load(), c.initialised ? int(c.maxEntries) : 0);
  }
  EXPECT_EQ(gValuesLive.load(), 0);  // the destructor exits
}

// A supplied entry array is used in place, one run of entries per shard.
TEST_F(CacheTest, SuppliedEntriesAreUsedPerShard) {
  // Declared before the cache, so the array is destroyed after it: the cache uses this memory and
  // does not copy it.
  auto entries = std::make_unique<Entry[]>(8);
  TestCache cache("TESTCACHE");
  ASSERT_EQ(cache.Init(8, kPayload, 2, entries.get()), TSK_OK);
  EXPECT_EQ(cache.GetShard(0)->EntryAt(0), &entries[0]);
  // 8 entries over 2 shards make runs of 4, so shard 1 begins at index 4.
  EXPECT_EQ(cache.GetShard(1)->EntryAt(0), &entries[4]);
  Entry* e = nullptr;
  // Key 3 goes to shard 1 (3 % 2), and the first key of an unused shard takes that shard's slot 0,
  // which is entries[4].
  ASSERT_EQ(cache.Get(nullptr, K(3), KOLMCacheFlagShared, &e), TSK_OK);
  EXPECT_EQ(e, &entries[4]);
  EXPECT_TRUE(PayloadMatches(e));
  cache.Release(e);
  cache.Exit();
}

// --- Replacement ---

TEST_F(CacheTest, FirstUseFillsHotThenColdWithoutEviction) {
  auto c = Make(8);
  Shard* s = c->GetShard(0);
  for (uint64_t k = 0; k < 8; k++) {
    Entry* e = nullptr;
    ASSERT_EQ(Get(*c, nullptr, K(k), KOLMCacheFlagShared, &e), TSK_OK);
    // Free slots are handed out in order, HOT slots 0 to 5 and then COLD slots 6 and 7. Other
    // tests rely on this to know which key sits where.
    EXPECT_EQ(SlotIndex(s, e), k);
    EXPECT_TRUE(PayloadMatches(e));
    Rel(*c, e);
  }
  for (uint64_t k = 0; k < 8; k++) {
    EXPECT_TRUE(Cached(*c, K(k))) << k;
  }
  EXPECT_EQ(Stats::Get(s->stats().numReadMiss), 8u);
  // While free slots remain, a miss takes one without starting the clock.
  EXPECT_EQ(Stats::Get(s->stats().hotSweepTries), 0u);
}

// 6 HOT and 2 COLD slots: a new key evicts from COLD into the ghost ring; the ghost's return
// takes a HOT slot (the HOT victim is not remembered); that victim's return lands in COLD.
TEST_F(CacheTest, GhostKeysDecideTheList) {
  auto c = Make(8);
  Shard* s = c->GetShard(0);
  auto keyWords = [](uint64_t a) {
    // One static buffer serves every call, so the pointer is good only until the next call; each
    // check below uses it at once.
    static uint64_t w[KOLMCacheCore::kMaxKeyWords];
    TestCache::KeyToWords(K(a), w);
    return w;
  };
  // Leaves key k in slot k, so keys 6 and 7 are the COLD ones when the steps begin.
  Touch(*c, nullptr, {K(0), K(1), K(2), K(3), K(4), K(5), K(6), K(7)});

  // The steps build on each other. Key 8 is unknown to the ghost ring and takes slot 6, which
  // pushes key 6 into the ring. Key 6 is then found there and takes HOT slot 0 from key 0, which
  // is forgotten. Key 0 comes back as an unknown key and takes COLD slot 7 from key 7.
  struct Step {
    uint64_t key;
    bool lands_hot;
    int64_t evicted;  // -1: none expected to be named
    bool evictedInGhost;
  } steps[] = {
      {8, false, 6, true},  // ghost miss: COLD first, the COLD victim is remembered
      {6, true, 0, false},  // ghost hit: the HOT clock takes slot 0 after one pass
      {0, false, 7, true},  // a HOT victim returns to COLD
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.key);
    Entry* e = nullptr;
    ASSERT_EQ(Get(*c, nullptr, K(st.key), KOLMCacheFlagShared, &e), TSK_OK);
    EXPECT_EQ(SlotIndex(s, e) < s->hotSize(), st.lands_hot);
    EXPECT_TRUE(PayloadMatches(e));
    Rel(*c, e);
    EXPECT_FALSE(Cached(*c, K(st.evicted)));
    EXPECT_EQ(s->GhostContains(keyWords(st.evicted)), st.evictedInGhost);
  }
  EXPECT_FALSE(s->GhostContains(keyWords(1)));
}

// 3 entries: no COLD; the clock gives a referenced entry one more round.
TEST_F(CacheTest, HotClockGivesSecondChance) {
  auto c = Make(3);
  Shard* s = c->GetShard(0);
  EXPECT_EQ(s->coldSize(), 0u);
  Touch(*c, nullptr, {K(0), K(1), K(2)});
  // Step by step: key 3 clears all three ref bits and takes slot 0, leaving the hand at slot 1.
  // Key 1 is touched, so for key 4 the hand clears slot 1 and takes slot 2. For key 5 it clears
  // slot 0 (key 3) and takes slot 1, whose bit has been clear since the step before.
  struct Step {
    uint64_t touch;  // re-referenced first (UINT64_MAX: none)
    uint64_t key;
    uint64_t evicted;
    std::vector<uint64_t> kept;
  } steps[] = {
      {UINT64_MAX, 3, 0, {1, 2}},  // all referenced: one pass clears, slot 0 goes
      {1, 4, 2, {1, 3}},           // key 1 referenced again survives, key 2 goes
      {UINT64_MAX, 5, 1, {3, 4}},  // key 1 not referenced since: goes on the next round
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.key);
    if (st.touch != UINT64_MAX) {
      Touch(*c, nullptr, {K(st.touch)});
    }
    Touch(*c, nullptr, {K(st.key)});
    EXPECT_FALSE(Cached(*c, K(st.evicted)));
    for (uint64_t k : st.kept) {
      EXPECT_TRUE(Cached(*c, K(k))) << k;
    }
  }
  // The hand passed referenced slots on the way to each victim, yet the counter stays at 0;
  // compare the full case in BusyEntriesAreNeverChosen, where it reaches two turns of HOT.
  EXPECT_EQ(Stats::Get(s->stats().hotSweepTries), 0u);
}

// The one idle entry sits where the clock's first turn only clears its ref bit: the second
// turn must still reach it instead of reporting the cache full.
TEST_F(CacheTest, HotClockReachesLastReferencedSlot) {
  auto c = Make(3);
  Touch(*c, nullptr, {K(0), K(1), K(2)});  // slots 0..2, all referenced, hand at 0
  Entry* e0 = nullptr;
  Entry* e1 = nullptr;
  // Holding keys 0 and 1 leaves slot 2 as the one possible victim. The first turn skips two busy
  // slots and clears slot 2, the second skips them again and takes it: 2 * 3 = 6 steps, so the
  // last step of the second turn counts.
  ASSERT_EQ(Get(*c, nullptr, K(0), KOLMCacheFlagShared, &e0), TSK_OK);
  ASSERT_EQ(Get(*c, nullptr, K(1), KOLMCacheFlagShared, &e1), TSK_OK);
  Entry* e3 = nullptr;
  ASSERT_EQ(Get(*c, nullptr, K(3), KOLMCacheFlagShared, &e3), TSK_OK);
  EXPECT_FALSE(Cached(*c, K(2)));
  Rel(*c, e3);
  Rel(*c, e1);
  Rel(*c, e0);
}

// Busy entries are never taken; with all of them busy a get finds the cache full.
TEST_F(CacheTest, BusyEntriesAreNeverChosen) {
  // Each kind is a different reason to keep an entry, set up so that, where possible, it is the
  // sole one: pinned, log-group and dirty entries are released first, so no reader or writer hides
  // the effect of the bit under test. A dirty entry that is also deleted may be taken.
  enum Kind { kShared, kExclusive, kPinned, kInIO, kLogGroup, kDirty, kDirtyDeleted };
  struct Case {
    const char* name;
    Kind kind;
    bool batched;
    bool full;
  } cases[] = {
      {"shared", kShared, false, true},
      {"exclusive", kExclusive, false, true},
      {"pinned", kPinned, false, true},
      {"in I/O", kInIO, false, true},
      {"in a log group", kLogGroup, false, true},
      {"dirty", kDirty, false, true},
      {"dirty batched", kDirty, true, true},
      {"dirty and deleted", kDirtyDeleted, false, false},
      {"dirty and deleted batched", kDirtyDeleted, true, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    LogCapture log;
    auto c = Make(8, cs.batched);
    Shard* s = c->GetShard(0);
    std::vector<Entry*> held;
    for (uint64_t k = 0; k < 8; k++) {
      Entry* e = nullptr;
      // A caller-reads miss hands the read to the caller, so the entry stays in I/O for as long as
      // this test does nothing with it.
      const uint32_t flags = cs.kind == kShared ? KOLMCacheFlagShared
                             : cs.kind == kInIO ? KOLMCacheFlagShared | KOLMCacheFlagCallerReads
                                                : KOLMCacheFlagExclusive;
      ASSERT_EQ(Get(*c, nullptr, K(k), flags, &e), TSK_OK);
      held.push_back(e);
      switch (cs.kind) {
        case kPinned:
          // Pinned before the release, so there is no moment at which the entry is unprotected.
          s->Pin(e);
          Rel(*c, e);
          break;
        case kLogGroup: {
          KOLMMutexGuard g(e->lock);
          e->logGroup = 7;
          // PostRelease expects the caller to hold the entry lock, as MarkDirtyLocked and
          // MarkDeleted do; Release, Pin and MarkDirty are called without it.
          s->PostRelease(e);
          break;
        }
        case kDirty: {
          KOLMMutexGuard g(e->lock);
          s->MarkDirtyLocked(e);
          s->PostRelease(e);
          break;
        }
        case kDirtyDeleted: {
          // Idle, dirty and deleted (a release would have deallocated it).
          KOLMMutexGuard g(e->lock);
          s->MarkDirtyLocked(e);
          s->PostRelease(e);
          e->state |= Entry::kDel;
          break;
        }
        default:
          break;
      }
    }
    Entry* e = nullptr;
    const TSK_ReturnStatus st = Get(*c, nullptr, K(100), KOLMCacheFlagShared, &e);
    if (cs.full) {
      EXPECT_EQ(st, TSK_NO_RESOURCES);
      EXPECT_EQ(CountLines("TESTCACHE: Test {100, 0}: cache is full\n"), 1u);
      // The sweep gives up after two turns of the 6 HOT slots, 12 tries. COLD is tried once per
      // slot, which makes 2.
      EXPECT_EQ(Stats::Get(s->stats().hotSweepTries), 2u * s->hotSize());
      EXPECT_EQ(Stats::Get(s->stats().coldSweepTries), 2u);
      EXPECT_FALSE(Cached(*c, K(100)));
    } else {
      ASSERT_EQ(st, TSK_OK);
      EXPECT_TRUE(PayloadMatches(e));
      Rel(*c, e);
    }
    for (Entry* h : held) {
      KOLMMutexGuard g(h->lock);
      // Gives back what is still held, since the other kinds were released in the loop above. An
      // entry in I/O goes through DeallocEntry because its read never took place.
      if (cs.kind == kShared || cs.kind == kExclusive) {
        s->PostRelease(h);
      } else if (cs.kind == kInIO) {
        s->DeallocEntry(h);
      }
    }
  }
}

// --- Get protocol ---

TEST_F(CacheTest, SecondExclusiveGetWaitsForTheFirst) {
  auto c = Make(8);
  Shard* s = c->GetShard(0);
  Entry* e = nullptr;
  ASSERT_EQ(Get(*c, nullptr, K(1), KOLMCacheFlagExclusive, &e), TSK_OK);
  std::atomic<bool> got{false};
  KOLMFiber* f = Spawn(2, [&] {
    Entry* e2 = nullptr;
    EXPECT_EQ(Get(*c, nullptr, K(1), KOLMCacheFlagExclusive, &e2), TSK_OK);
    EXPECT_EQ(e2, e);
    got = true;
    Rel(*c, e2);
  });
  // Waits until the fiber has queued; before that, `got` being false would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return HasWaiters(e); }));
  EXPECT_FALSE(got.load());
  EXPECT_NE(StateOf(e) & Entry::kWriterWait, 0u);
  Rel(*c, e);
  f->Join();
  EXPECT_TRUE(got.load());
  // The second get had to wait and try again, yet counts once as a write and once as a hit. The
  // first was a miss, so there are 2 writes and 1 write hit.
  EXPECT_EQ(Stats::Get(s->stats().numWriteHit), 1u);
  EXPECT_EQ(Stats::Get(s->stats().numWrite), 2u);
  EXPECT_EQ(StateOf(e) & (Entry::kHasWt | Entry::kWriterWait), 0u);
}

// A waiting writer holds back new readers; the last reader's release lets everyone retry.
TEST_F(CacheTest, WaitingWriterHoldsBackNewReaders) {
  auto c = Make(8);
  Entry* r1 = nullptr;
  Entry* r2 = nullptr;
  ASSERT_EQ(Get(*c, nullptr, K(1), KOLMCacheFlagShared, &r1), TSK_OK);
  ASSERT_EQ(Get(*c, nullptr, K(1), KOLMCacheFlagShared, &r2), TSK_OK);
  EXPECT_EQ(Entry::Readers(StateOf(r1)), 2u);
  KOLMFiber* self = nullptr;
  {
    KOLMMutexGuard g(r1->lock);
    // Remembers who owns the shared hold, to check below that releasing one of the two readers
    // does not clear it.
    self = r1->roOwner;
  }
  std::atomic<int> writerDone{0}, readerDone{0};
  KOLMFiber* w = Spawn(1, [&] {
    Entry* e = nullptr;
    EXPECT_EQ(Get(*c, nullptr, K(1), KOLMCacheFlagExclusive, &e), TSK_OK);
    EXPECT_EQ(Entry::Readers(StateOf(e)), 0u);
    writerDone = 1;
    // Holds the entry for 2 ms so that the reader, when it retries at about the same time, is
    // likely to meet a busy entry.
    KOLMFiber_Usleep(2000);
    Rel(*c, e);
  });
  // The writer must be queued before the reader starts. The entry is held shared at this point, so
  // the reader could join at once if no writer were waiting.
  ASSERT_TRUE(WaitUntil([&] { return NumWaiters(r1) == 1; }));
  KOLMFiber* r = Spawn(2, [&] {
    Entry* e = nullptr;
    EXPECT_EQ(Get(*c, nullptr, K(1), KOLMCacheFlagShared, &e), TSK_OK);
    readerDone = 1;
    Rel(*c, e);
  });
  ASSERT_TRUE(WaitUntil([&] { return NumWaiters(r1) == 2; }));
  // Releasing a reader while another remains wakes nobody and keeps roOwner.
  Rel(*c, r2);
  EXPECT_EQ(NumWaiters(r1), 2u);
  {
    KOLMMutexGuard g(r1->lock);
    EXPECT_EQ(r1->roOwner, self);
  }
  // Both are still parked although only one reader is left.
  EXPECT_EQ(writerDone.load() + readerDone.load(), 0);
  Rel(*c, r1);
  w->Join();
  r->Join();
  EXPECT_EQ(writerDone.load() + readerDone.load(), 2);
  // Declared after `c`, so the guard lets go of the lock before the cache that owns the entry is
  // destroyed.
  KOLMMutexGuard g(r1->lock);
  EXPECT_EQ(r1->roOwner, nullptr);
  EXPECT_EQ(r1->state & (Entry::kReaderMask | Entry::kHasWt | Entry::kWriterWait), 0u);
}

// The asking fiber is also the holder, so a get that blocked here would hang the test instead of
// failing it.
TEST_F(CacheTest, NoWaitAnswersWouldBlock) {
  struct Case {
    const char* name;
    uint32_t holdFlags;  // 0: the key is in I/O (a caller-reads miss)
    uint32_t askFlags;
    TSK_ReturnStatus status;
  } cases[] = {
      {"X on shared", KOLMCacheFlagShared, KOLMCacheFlagExclusive | KOLMCacheFlagNoWait,
       TSK_WOULD_BLOCK},
      {"S on exclusive", KOLMCacheFlagExclusive, KOLMCacheFlagShared | KOLMCacheFlagNoWait,
       TSK_WOULD_BLOCK},
      {"X on exclusive", KOLMCacheFlagExclusive, KOLMCacheFlagExclusive | KOLMCacheFlagNoWait,
       TSK_WOULD_BLOCK},
      {"S on in I/O", 0, KOLMCacheFlagShared | KOLMCacheFlagNoWait, TSK_WOULD_BLOCK},
      {"S on shared", KOLMCacheFlagShared, KOLMCacheFlagShared | KOLMCacheFlagNoWait, TSK_OK},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = Make(8);
    Shard* s = c->GetShard(0);
    Entry* held = nullptr;
    const uint32_t hold =
        cs.holdFlags != 0 ? cs.holdFlags : KOLMCacheFlagShared | KOLMCacheFlagCallerReads;
    ASSERT_EQ(Get(*c, nullptr, K(1), hold, &held), TSK_OK);
    // A refused get must leave no trace. A stray kWriterWait, for example, would hold back later
    // readers for a writer that is not there.
    const uint64_t before = StateOf(held);
    Entry* e = nullptr;
    EXPECT_EQ(Get(*c, nullptr, K(1), cs.askFlags, &e), cs.status);
    if (cs.status == TSK_OK) {
      Rel(*c, e);
    } else {
      EXPECT_EQ(StateOf(held), before);
      EXPECT_EQ(StateOf(held) & Entry::kWriterWait, 0u);
    }
    KOLMMutexGuard g(held->lock);
    if (cs.holdFlags != 0) {
      s->PostRelease(held);
    } else {
      // An entry still in I/O cannot simply be released as a hold; it is given up, which drops the
      // key.
      s->DeallocEntry(held);
    }
  }
}

// A no-read miss zero-fills a reused slot without reading; skipRd lasts until release.
TEST_F(CacheTest, NoReadMissZeroFills) {
  struct Case {
    uint32_t flags;
    uint64_t writeMissSkipRead;
  } cases[] = {
      {KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, 1},
      {KOLMCacheFlagShared | KOLMCacheFlagNoRead, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.flags);
    TestCtl ctl;
    auto c = Make(2);
    Shard* s = c->GetShard(0);
    // Fills both slots with the pattern, so the zeros checked below must come from the miss and
    // not from fresh memory.
    Touch(*c, &ctl, {K(1), K(2)});
    ASSERT_EQ(ctl.reads.load(), 2);
    Entry* e = nullptr;
    ASSERT_EQ(Get(*c, &ctl, K(3), cs.flags, &e), TSK_OK);  // evicts a filled slot
    EXPECT_EQ(ctl.reads.load(), 2);
    EXPECT_TRUE(PayloadIsZero(e));
    EXPECT_NE(StateOf(e) & Entry::kSkipRd, 0u);
    Rel(*c, e);
    EXPECT_EQ(StateOf(e) & Entry::kSkipRd, 0u);
    // Two touches and the no-read miss make 3: this counter also takes misses of exclusive gets.
    // The exclusive no-read case is counted once more in numWriteMissSkipRead.
    EXPECT_EQ(Stats::Get(s->stats().numReadMiss), 3u);
    EXPECT_EQ(Stats::Get(s->stats().numWriteMissSkipRead), cs.writeMissSkipRead);
    EXPECT_EQ(Stats::Get(s->stats().numWriteMiss), 0u);
  }
}

// A second getter of a key being read waits for that read instead of reading again.
TEST_F(CacheTest, RacingMissesShareOneRead) {
  struct Case {
    uint32_t firstFlags, secondFlags;
  } cases[] = {
      {KOLMCacheFlagShared, KOLMCacheFlagShared},
      {KOLMCacheFlagExclusive, KOLMCacheFlagShared},
      {KOLMCacheFlagShared, KOLMCacheFlagExclusive},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.firstFlags << "/" << cs.secondFlags);
    KOLMBaton gate;
    TestCtl ctl;
    ctl.gate = &gate;
    auto c = Make(8);
    std::atomic<int> done{0};
    auto getter = [&](uint32_t flags) {
      // `flags` is captured by value because it is a parameter of the outer call, which has
      // returned by the time the fiber runs.
      return [&, flags] {
        Entry* e = nullptr;
        EXPECT_EQ(Get(*c, &ctl, K(5), flags, &e), TSK_OK);
        EXPECT_TRUE(PayloadMatches(e));
        done++;
        Rel(*c, e);
      };
    };
    KOLMFiber* a = Spawn(1, getter(cs.firstFlags));
    // From here on the first read is parked at the gate, so the entry is in the set and in I/O
    // when Find looks for it.
    ctl.entered.Wait();
    Entry* e = Find(*c, K(5));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(StateOf(e) & Entry::kInIO, 0u);
    KOLMFiber* b = Spawn(2, getter(cs.secondFlags));
    // The gate opens only once the second getter has queued. Opened earlier, that getter could
    // find the finished entry and never take the waiting path.
    ASSERT_TRUE(WaitUntil([&] { return HasWaiters(e); }));
    gate.Post();
    a->Join();
    b->Join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(ctl.reads.load(), 1);
  }
}

// A failed miss read leaves the key uncached; a waiter retries with a read of its own.
TEST_F(CacheTest, ReadFailureLeavesKeyUncached) {
  TestCtl ctl;
  auto c = Make(8);
  Shard* s = c->GetShard(0);
  ctl.failuresLeft = 1;
  Entry* e = nullptr;
  EXPECT_EQ(Get(*c, &ctl, K(4), KOLMCacheFlagShared, &e), TSK_IO_ERROR);
  EXPECT_FALSE(Cached(*c, K(4)));

  KOLMBaton gate;
  // Set only now: the failing read above ran on the test's own fiber and would have waited at a
  // gate that nobody opens.
  ctl.gate = &gate;
  ctl.failuresLeft = 1;
  // The first read has already posted this baton. Without the reset the wait below would return
  // before the fiber's read had begun.
  ctl.entered.Reset();
  std::atomic<int> firstStatus{-1};
  KOLMFiber* a = Spawn(1, [&] {
    Entry* x = nullptr;
    firstStatus = static_cast<int>(Get(*c, &ctl, K(4), KOLMCacheFlagExclusive, &x));
  });
  ctl.entered.Wait();
  // Reset while the first read is parked at the gate, so the next post can only come from the
  // waiter's own read.
  ctl.entered.Reset();
  Entry* inIO = Find(*c, K(4));
  ASSERT_NE(inIO, nullptr);
  KOLMFiber* b = Spawn(2, [&] {
    Entry* x = nullptr;
    EXPECT_EQ(Get(*c, &ctl, K(4), KOLMCacheFlagShared, &x), TSK_OK);
    EXPECT_TRUE(PayloadMatches(x));
    Rel(*c, x);
  });
  ASSERT_TRUE(WaitUntil([&] { return HasWaiters(inIO); }));
  gate.Post();  // the first read fails and wakes the waiter
  a->Join();
  EXPECT_EQ(firstStatus.load(), int(TSK_IO_ERROR));
  ctl.entered.Wait();  // the waiter's own read
  gate.Post();
  b->Join();
  // One failed read on the test's own fiber, one failed read of fiber a and the good read of fiber
  // b.
  EXPECT_EQ(ctl.reads.load(), 3);
  EXPECT_TRUE(Cached(*c, K(4)));
  // Failed reads count as misses, and the waiter's retry counts as a miss as well.
  EXPECT_EQ(Stats::Get(s->stats().numReadMiss), 3u);
}

TEST_F(CacheTest, DeletedEntryAnswersNotFoundUntilFreed) {
  TestCtl ctl;
  auto c = Make(8);
  Shard* s = c->GetShard(0);
  Entry* e = nullptr;
  ASSERT_EQ(Get(*c, &ctl, K(9), KOLMCacheFlagExclusive, &e), TSK_OK);
  const uint64_t gen = e->generation;
  {
    KOLMMutexGuard g(e->lock);
    s->MarkDeleted(e);
  }
  // The entry is still held exclusively and this get may wait, yet it must answer at once: a
  // deleted entry is reported as not found, not waited for.
  std::thread([&] {
    Entry* x = nullptr;
    EXPECT_EQ(Get(*c, &ctl, K(9), KOLMCacheFlagShared, &x), TSK_NOT_FOUND);
  }).join();
  Rel(*c, e);
  EXPECT_FALSE(Cached(*c, K(9)));
  // Deleting and then freeing the entry raise the generation by one in total, not once each.
  EXPECT_EQ(e->generation, gen + 1);
  ASSERT_EQ(Get(*c, &ctl, K(9), KOLMCacheFlagShared, &e), TSK_OK);
  // The key has to be read again, because the release of the deleted entry freed it.
  EXPECT_EQ(ctl.reads.load(), 2);
  Rel(*c, e);
  EXPECT_EQ(Stats::Get(s->stats().numDelete), 1u);
}

TEST_F(CacheTest, MarkDirtyRaisesGenerationEveryTime) {
  auto c = Make(8);
  Shard* s = c->GetShard(0);
  Entry* e = nullptr;
  ASSERT_EQ(Get(*c, nullptr, K(1), KOLMCacheFlagExclusive, &e), TSK_OK);
  const uint64_t gen = e->generation;
  {
    KOLMMutexGuard g(e->lock);
    // The result tells whether this call turned a clean entry dirty: true the first time, false
    // after that.
    EXPECT_TRUE(s->MarkDirtyLocked(e));
    EXPECT_FALSE(s->MarkDirtyLocked(e));
  }
  // Called after the guard's block has ended, unlike the Locked variant, which needs the lock
  // held.
  s->MarkDirty(e);
  EXPECT_EQ(e->generation, gen + 3);
  EXPECT_EQ(Stats::Get(s->stats().numMarkDirty), 3u);
  // Three marks were counted but only the first changed the entry from clean to dirty, so
  // numActual is 1.
  EXPECT_EQ(Stats::Get(s->stats().numActual), 1u);
  KOLMMutexGuard g(e->lock);
  // Ends the dirty state before the release, in the order that FailedWriteBackKeepsEntryDirty uses
  // too.
  s->PostFlush(e, TSK_OK);
  s->PostRelease(e);
}

// A failed write-back keeps the entry dirty, and a dirty entry is not evicted in either kind of
// instance; a successful one cleans it and counts a HOT or COLD flush.
TEST_F(CacheTest, FailedWriteBackKeepsEntryDirty) {
  // The second row shows that a successful write-back also ends a pending deletion, so that key
  // stays cached. With a failed one both bits stay and the release then frees the entry.
  struct Case {
    TSK_ReturnStatus status;
    bool deleted;
    bool batched;
    bool dirtyAfter, delAfter;
  } cases[] = {
      {TSK_OK, false, false, false, false},      {TSK_OK, true, false, false, false},
      {TSK_IO_ERROR, false, false, true, false}, {TSK_IO_ERROR, true, false, true, true},
      {TSK_IO_ERROR, false, true, true, false},  {TSK_OK, false, true, false, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message()
                 << cs.status << " deleted " << cs.deleted << " batched " << cs.batched);
    // Three entries means no COLD slots, so a successful flush has to show up in hotFlushes.
    auto c = Make(3, cs.batched);
    Shard* s = c->GetShard(0);
    Entry* e = nullptr;
    ASSERT_EQ(Get(*c, nullptr, K(1), KOLMCacheFlagExclusive, &e), TSK_OK);
    {
      KOLMMutexGuard g(e->lock);
      s->MarkDirtyLocked(e);
      if (cs.deleted) {
        s->MarkDeleted(e);
      }
      s->PostFlush(e, cs.status);
      EXPECT_EQ((e->state & Entry::kDirty) != 0, cs.dirtyAfter);
      EXPECT_EQ((e->state & Entry::kDel) != 0, cs.delAfter);
      // Release as the deletion now stands.
      s->PostRelease(e);
    }
    EXPECT_EQ(Stats::Get(s->stats().hotFlushes), cs.status == TSK_OK ? 1u : 0u);
    // Decided by the deletion bit alone: the release frees an entry that is still marked deleted,
    // whether or not it is dirty.
    const bool stillCached = !cs.delAfter;
    EXPECT_EQ(Cached(*c, K(1)), stillCached);
    // New keys cycle through the other slots; a dirty key is never their victim.
    Touch(*c, nullptr, {K(2), K(3), K(4), K(5), K(6)});
    // Five new keys over three slots push out a clean key 1. A dirty one stays, and the new keys
    // share the other two slots.
    if (cs.dirtyAfter && stillCached) {
      EXPECT_TRUE(Cached(*c, K(1)));
      EXPECT_NE(StateOf(e) & Entry::kDirty, 0u);
    } else {
      EXPECT_FALSE(Cached(*c, K(1)));
    }
  }
}

// Pins keep an entry cached and count at the entry's item.
TEST_F(CacheTest, PinCountsAndProtects) {
  auto c = Make(3);
  Shard* s = c->GetShard(0);
  Entry* e = nullptr;
  ASSERT_EQ(Get(*c, nullptr, K(1, 2), KOLMCacheFlagShared, &e), TSK_OK);
  s->Pin(e);
  s->Pin(e);
  Rel(*c, e);
  // Pins are counted apart from readers, so both survive the release of the shared hold.
  EXPECT_EQ(Entry::Pins(StateOf(e)), 2u);
  // Three keys compete for the two unpinned slots, so at least one eviction has to pass over the
  // pinned entry.
  Touch(*c, nullptr, {K(2), K(3), K(4)});
  EXPECT_TRUE(Cached(*c, K(1, 2)));
  s->Unpin(e);
  s->Unpin(e);
  Touch(*c, nullptr, {K(5), K(6), K(7)});
  EXPECT_FALSE(Cached(*c, K(1, 2)));
  // Counts calls to Pin; the two Unpin calls do not lower it.
  EXPECT_EQ(Stats::Get(s->stats().numPin), 2u);
  EXPECT_EQ(s->stats().pinsByItem.ColumnSum(2), 2u);
}

TEST_F(CacheTest, RemoveKeysIfDropsMatchingKeys) {
  auto c = std::make_unique<TestCache>("TESTCACHE");
  ASSERT_EQ(c->Init(16, kPayload, 2), TSK_OK);
  // The two keys with item 2 lie in different shards (2 % 2 = 0, 3 % 2 = 1), so the removal must
  // visit both.
  Touch(*c, nullptr, {K(0, 1), K(1, 1), K(2, 2), K(3, 2), K(4, 1)});
  Entry* held = nullptr;
  ASSERT_EQ(Get(*c, nullptr, K(2, 2), KOLMCacheFlagExclusive, &held), TSK_OK);
  const uint64_t gen = held->generation;
  // The callback sees the raw key words, where word 1 is the item column. The second argument is
  // the pointer passed along, unused here.
  c->RemoveKeysIf([](const uint64_t* key, void*) { return key[1] == 2; }, nullptr);
  for (const TestKey& k : {K(0, 1), K(1, 1), K(4, 1)}) {
    EXPECT_TRUE(Cached(*c, k)) << k.a;
  }
  EXPECT_FALSE(Cached(*c, K(2, 2)));
  EXPECT_FALSE(Cached(*c, K(3, 2)));
  // A holder can tell from the generation that its key was removed while it kept the entry.
  EXPECT_EQ(held->generation, gen + 1);
  // The holder keeps its entry and gives it back as usual.
  EXPECT_NE(StateOf(held) & Entry::kHasWt, 0u);
  Rel(*c, held);
  EXPECT_EQ(StateOf(held) & Entry::kHasWt, 0u);
}

// --- The hash under many keys ---

// Keys of one shard's bucket: every key of `keys` lands in the same chain.
std::vector<TestKey> KeysOfOneBucket(uint32_t numBuckets, size_t count) {
  std::vector<TestKey> keys;
  uint64_t bucket = 0;
  for (uint64_t a = 0; keys.size() < count; a++) {
    const uint64_t w[2] = {a, 0};
    const uint64_t b = KOLMCacheCore::Shard::BucketIndex(CityHash_HashQuads(w, 2), numBuckets);
    if (keys.empty()) {
      bucket = b;
    }
    if (b == bucket) {
      keys.push_back(TestKey{a, 0});
    }
  }
  return keys;
}

TEST_F(CacheTest, OneChainKeepsEveryKeyThroughRemovals) {
  auto c = Make(32);
  Shard* s = c->GetShard(0);
  const std::vector<TestKey> keys = KeysOfOneBucket(s->numHashBuckets(), 6);
  for (const TestKey& k : keys) {
    Touch(*c, nullptr, {k});
  }
  for (const TestKey& k : keys) {
    ASSERT_TRUE(Cached(*c, k)) << k.a;
    Entry* e = nullptr;
    ASSERT_EQ(Get(*c, nullptr, k, KOLMCacheFlagShared, &e), TSK_OK);
    EXPECT_TRUE(PayloadMatches(e)) << k.a;
    Rel(*c, e);
  }
  // Unlink the chain's head (the last inserted), a middle element and its tail in turn.
  for (size_t gone : {size_t(5), size_t(2), size_t(0)}) {
    const uint64_t a = keys[gone].a;
    c->RemoveKeysIf(
        [](const uint64_t* key, void* arg) { return key[0] == *static_cast<uint64_t*>(arg); },
        const_cast<uint64_t*>(&a));
    EXPECT_FALSE(Cached(*c, keys[gone])) << a;
  }
  for (size_t i : {size_t(1), size_t(3), size_t(4)}) {
    EXPECT_TRUE(Cached(*c, keys[i])) << keys[i].a;
    Entry* e = nullptr;
    ASSERT_EQ(Get(*c, nullptr, keys[i], KOLMCacheFlagExclusive, &e), TSK_OK);
    EXPECT_TRUE(PayloadMatches(e));
    Rel(*c, e);
  }
  // A removed key comes back through a fresh read and joins the chain again.
  TestCtl ctl;
  Touch(*c, &ctl, {keys[2]});
  EXPECT_EQ(ctl.reads.load(), 1);
  EXPECT_TRUE(Cached(*c, keys[2]));
}

TEST_F(CacheTest, HashHoldsExactlyTheCachedKeysUnderEviction) {
  constexpr uint32_t kEntries = 48;
  constexpr uint64_t kKeys = 400;
  auto c = Make(kEntries);
  Shard* s = c->GetShard(0);
  uint64_t x = 12345;
  for (int step = 0; step < 3000; step++) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Skewed: a quarter of the gets go to 16 keys, so that some stay HOT.
    const uint64_t a = (x >> 60) < 4 ? (x >> 20) % 16 : (x >> 20) % kKeys;
    const uint32_t flags = (x >> 40) % 3 == 0 ? KOLMCacheFlagExclusive : KOLMCacheFlagShared;
    Entry* e = nullptr;
    ASSERT_EQ(Get(*c, nullptr, K(a), flags, &e), TSK_OK) << "step " << step;
    ASSERT_TRUE(PayloadMatches(e)) << "step " << step;
    Rel(*c, e);
    if (step % 250 != 249) {
      continue;
    }
    // The hash holds a key exactly when an entry in the set holds it, each key once.
    std::vector<int> holders(kKeys, 0);
    for (uint32_t i = 0; i < s->numEntries(); i++) {
      Entry* en = s->EntryAt(i);
      if ((StateOf(en) & Entry::kInSet) != 0) {
        ASSERT_LT(en->key[0], kKeys);
        holders[en->key[0]]++;
        EXPECT_TRUE(PayloadMatches(en));
      }
    }
    for (uint64_t k = 0; k < kKeys; k++) {
      ASSERT_LE(holders[k], 1) << k;
      EXPECT_EQ(Cached(*c, K(k)), holders[k] == 1) << "key " << k << " step " << step;
    }
  }
}

TEST_F(CacheTest, ConcurrentGetsOfMoreKeysThanEntriesSeeTheirOwnPayloads) {
  constexpr uint32_t kThreads = 4;
  constexpr int kOps = 20000;
  auto c = std::make_unique<TestCache>("TESTCACHE");
  ASSERT_EQ(c->Init(64, kPayload, 2), TSK_OK);
  std::atomic<int> bad{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      uint64_t x = 99 + t;
      for (int i = 0; i < kOps; i++) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Mostly a small hot set that fits, sometimes one of many keys that evict.
        const uint64_t a = (x >> 61) != 0 ? (x >> 20) % 24 : (x >> 20) % 1000;
        const uint32_t flags = (x >> 40) % 8 == 0 ? KOLMCacheFlagExclusive : KOLMCacheFlagShared;
        Entry* e = nullptr;
        if (Get(*c, nullptr, K(a), flags, &e) != TSK_OK) {
          failed++;
          continue;
        }
        if (e->key[0] != a || !PayloadMatches(e)) {
          bad++;
        }
        Rel(*c, e);
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Every hold is counted; with all released no entry stays held.
  uint64_t holds = 0;
  for (uint32_t i = 0; i < c->numShards(); i++) {
    Shard* s = c->GetShard(i);
    holds += Stats::Get(s->stats().numRead) + Stats::Get(s->stats().numWrite);
    for (uint32_t j = 0; j < s->numEntries(); j++) {
      const uint64_t st = StateOf(s->EntryAt(j));
      EXPECT_EQ(st & (Entry::kHasWt | Entry::kReaderMask | Entry::kInIO), 0u);
    }
  }
  // Counters may lose a rare increment under races; nearly all must be there.
  EXPECT_GE(holds, uint64_t(kThreads) * kOps * 99 / 100);
}

// Hits search a chain without the bucket's lock while other threads evict its entries and
// link them into other chains under other keys: a get never hands out an entry holding
// another key, or a payload read for another key.
TEST_F(CacheTest, GetsRacingEvictionAcrossSharedChainsSeeTheirOwnKeys) {
  constexpr uint32_t kThreads = 4;
  constexpr int kOps = 20000;
  auto c = std::make_unique<TestCache>("TESTCACHE");
  ASSERT_EQ(c->Init(16, kPayload, 1), TSK_OK);
  const uint32_t buckets = c->GetShard(0)->numHashBuckets();
  // Two long chains (more keys each than the cache holds) and keys spread over the rest.
  auto bucketOf = [&](uint64_t a) {
    const uint64_t w[2] = {a, 0};
    return KOLMCacheCore::Shard::BucketIndex(CityHash_HashQuads(w, 2), buckets);
  };
  std::vector<TestKey> keys = KeysOfOneBucket(buckets, 24);
  uint64_t other = 1;
  while (bucketOf(other) == bucketOf(keys[0].a)) {
    other++;
  }
  for (uint64_t a = other, n = 0; n < 24; a++) {
    if (bucketOf(a) == bucketOf(other)) {
      keys.push_back(TestKey{a, 0});
      n++;
    }
  }
  for (uint64_t a = 1000000; keys.size() < 64; a += 7919) {
    keys.push_back(TestKey{a, 0});
  }
  std::atomic<int> bad{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      uint64_t x = 7 + t;
      for (int i = 0; i < kOps; i++) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const TestKey k = keys[(x >> 33) % keys.size()];
        const uint32_t flags = (x >> 40) % 8 == 0 ? KOLMCacheFlagExclusive : KOLMCacheFlagShared;
        Entry* e = nullptr;
        if (Get(*c, nullptr, k, flags, &e) != TSK_OK) {
          failed++;
          continue;
        }
        if (e->key[0] != k.a || e->key[1] != k.b || !PayloadMatches(e)) {
          bad++;
        }
        Rel(*c, e);
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // The hash holds each cached key once and only entries that hold a key.
  Shard* s = c->GetShard(0);
  std::vector<uint64_t> seen;
  for (uint32_t i = 0; i < s->numEntries(); i++) {
    Entry* en = s->EntryAt(i);
    EXPECT_EQ(StateOf(en) & (Entry::kHasWt | Entry::kReaderMask | Entry::kInIO), 0u);
    if ((StateOf(en) & Entry::kInSet) != 0) {
      EXPECT_TRUE(PayloadMatches(en));
      EXPECT_TRUE(Cached(*c, TestKey{en->key[0], en->key[1]}));
      seen.push_back(en->key[0]);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// Shared holds taken without the entry lock, beside exclusive holds and evictions of a cache
// too small for its keys (over-full chains included): while a lock-free reader holds a key, no
// writer holds it and its payload stays the one read for that key; a writer holds alone.
TEST_F(CacheTest, LockFreeSharedHoldsExcludeWritersAndEvictions) {
  constexpr uint32_t kThreads = 4;
  constexpr int kOps = 20000;
  auto c = std::make_unique<TestCache>("TESTCACHE");
  c->AllowLockFreeShared();
  ASSERT_EQ(c->Init(16, kPayload, 1), TSK_OK);
  Shard* s = c->GetShard(0);
  std::vector<TestKey> keys = KeysOfOneBucket(s->numHashBuckets(), 24);
  for (uint64_t a = 1000000; keys.size() < 48; a += 7919) {
    keys.push_back(TestKey{a, 0});
  }
  auto holds = [](const Entry* e, const TestKey& k) {
    const uint64_t* w = static_cast<const uint64_t*>(e->payload);
    if (e->key[0] != k.a || e->key[1] != k.b) {
      return false;
    }
    for (uint32_t i = 0; i < kPayload / 8; i++) {
      if (w[i] != PatternWord(k, i)) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::atomic<int>> readers(keys.size());
  std::vector<std::atomic<int>> writers(keys.size());
  std::atomic<int> bad{0};
  std::atomic<int> failed{0};
  std::atomic<int> lockFree{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      uint64_t x = 11 + t;
      for (int i = 0; i < kOps; i++) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const size_t ki = (x >> 33) % keys.size();
        const TestKey k = keys[ki];
        uint64_t w[KOLMCacheCore::kMaxKeyWords];
        TestCache::KeyToWords(k, w);
        Entry* e = nullptr;
        if ((x >> 40) % 8 == 0) {
          if (Get(*c, nullptr, k, KOLMCacheFlagExclusive, &e) != TSK_OK) {
            failed++;
            continue;
          }
          if (writers[ki].fetch_add(1) != 0 || readers[ki].load() != 0 || !holds(e, k)) {
            bad++;
          }
          // A reader beside this hold would see the payload change.
          uint64_t* p = static_cast<uint64_t*>(e->payload);
          const uint64_t first = p[0];
          p[0] = ~first;
          std::this_thread::yield();
          p[0] = first;
          writers[ki].fetch_sub(1);
          Rel(*c, e);
          continue;
        }
        uint64_t state = 0;
        if (s->TryGetShared(w, &e, &state)) {
          lockFree++;
        } else if (Get(*c, nullptr, k, KOLMCacheFlagShared, &e) != TSK_OK) {
          failed++;
          continue;
        }
        readers[ki].fetch_add(1);
        for (int r = 0; r < 3; r++) {
          if (writers[ki].load() != 0 || !holds(e, k)) {
            bad++;
          }
          std::this_thread::yield();
        }
        readers[ki].fetch_sub(1);
        Rel(*c, e);
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(lockFree.load(), 0);
  // Nothing stays held, through the lock or the gate, and every cached key is whole.
  for (uint32_t i = 0; i < s->numEntries(); i++) {
    Entry* en = s->EntryAt(i);
    KOLMMutexGuard g(en->lock);
    EXPECT_EQ(en->Holders(), 0u);
    if ((en->state & Entry::kInSet) != 0) {
      EXPECT_TRUE(PayloadMatches(en));
    }
  }
}

// A cache that does not allow lock-free holds never takes one; once allowed, the gate opens
// at a locked shared hit and an exclusive get shuts it.
TEST_F(CacheTest, TheGateOpensAtASharedHitAndAnExclusiveGetShutsIt) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    auto c = std::make_unique<TestCache>("TESTCACHE");
    if (allowed) {
      c->AllowLockFreeShared();
    }
    ASSERT_EQ(c->Init(8, kPayload, 1), TSK_OK);
    Shard* s = c->GetShard(0);
    uint64_t w[KOLMCacheCore::kMaxKeyWords];
    TestCache::KeyToWords(K(5), w);
    Entry* e = nullptr;
    uint64_t state = 0;
    EXPECT_FALSE(s->TryGetShared(w, &e, &state));  // not cached
    ASSERT_EQ(Get(*c, nullptr, K(5), KOLMCacheFlagShared, &e), TSK_OK);
    Rel(*c, e);
    const uint64_t reads = Stats::Get(s->stats().numRead);
    const uint64_t itemReads = s->stats().readsByItem.ColumnSum(0);
    ASSERT_EQ(s->TryGetShared(w, &e, &state), allowed);
    if (!allowed) {
      continue;
    }
    // Counted as a read hit; its item column when it is given back.
    EXPECT_EQ(Stats::Get(s->stats().numRead), reads + 1);
    EXPECT_EQ(e->GateHolders(), 1u);
    EXPECT_EQ(Entry::Readers(StateOf(e)), 0u);
    // The exclusive getter waits for the lock-free holder, and the gate stays shut.
    Entry* x = nullptr;
    EXPECT_EQ(Get(*c, nullptr, K(5), KOLMCacheFlagExclusive | KOLMCacheFlagNoWait, &x),
              TSK_WOULD_BLOCK);
    Entry* other = nullptr;
    EXPECT_FALSE(s->TryGetShared(w, &other, &state));
    EXPECT_TRUE(s->TryReleaseShared(e));
    EXPECT_EQ(s->stats().readsByItem.ColumnSum(0), itemReads + 1);
    EXPECT_FALSE(s->TryReleaseShared(e));  // nothing left to give back this way
    ASSERT_EQ(Get(*c, nullptr, K(5), KOLMCacheFlagExclusive, &x), TSK_OK);
    EXPECT_FALSE(s->TryGetShared(w, &other, &state));
    Rel(*c, x);
    // Dropping the key from the hash shuts the gate too; a holder keeps its hold.
    ASSERT_EQ(Get(*c, nullptr, K(5), KOLMCacheFlagShared, &e), TSK_OK);
    Rel(*c, e);
    ASSERT_TRUE(s->TryGetShared(w, &e, &state));
    c->RemoveKeysIf([](const uint64_t* key, void*) { return key[0] == 5; }, nullptr);
    EXPECT_FALSE(Cached(*c, K(5)));
    EXPECT_FALSE(s->TryGetShared(w, &other, &state));
    EXPECT_EQ(e->GateHolders(), 1u);
    Rel(*c, e);
    EXPECT_EQ(e->GateHolders(), 0u);
  }
}

// --- Statistics ---

TEST_F(CacheTest, SummaryLineOfScriptedGets) {
  LogCapture log;
  TestCtl ctl;
  auto c = Make(8);
  Touch(*c, &ctl, {K(1), K(1), K(1), K(1)});
  const std::string out = CaptureStream([&](FILE* stream) { c->LogStats(stream, true, false); });
  const std::string line = "STATS: TESTCACHE: total=4 numRead=4 numWrite=0 numHit=3 hit%=75.00%\n";
  EXPECT_EQ(out, "TESTCACHE: Aggregrated stats:\n" + line);
  EXPECT_EQ(CountLines(line), 1u);
  const auto& st = c->GetShard(0)->stats();
  // The reset zeroed the shard's counters.
  EXPECT_EQ(Stats::Get(st.numRead), 0u);
  EXPECT_EQ(st.readsByItem.ColumnSum(0), 0u);
}

// Pads the label to 34 columns and ends in a newline, so a search for the value 1 does not match a
// row with 14.
std::string Row(const char* label, long value) {
  char buf[128];
  snprintf(buf, sizeof(buf), "TESTCACHE: %-34s%-ld\n", label, value);
  return buf;
}

std::string ItemRow(const char* name, long value) {
  char buf[128];
  snprintf(buf, sizeof(buf), "TESTCACHE:    - %-28s%-ld\n", name, value);
  return buf;
}

// Itemised report: counters of 1 are left out, items sorted by their sums.
TEST_F(CacheTest, ItemisedReport) {
  LogCapture log;
  TestCtl ctl;
  // Large enough for the four keys used here, so no eviction adds misses to the expected numbers.
  auto c = Make(16);
  Shard* s = c->GetShard(0);
  for (int i = 0; i < 5; i++) {
    Touch(*c, &ctl, {K(1, 1)});
  }
  for (int i = 0; i < 7; i++) {
    Touch(*c, &ctl, {K(2, 2)});
  }
  Touch(*c, &ctl, {K(3, 99)});  // an item outside the table counts nowhere in it
  Entry* e = nullptr;
  // An exclusive miss: it adds 1 to the writes and, like the other misses, 1 to numReadMiss. That
  // makes 4 misses for 4 keys.
  ASSERT_EQ(Get(*c, &ctl, K(4), KOLMCacheFlagExclusive, &e), TSK_OK);
  {
    KOLMMutexGuard g(e->lock);
    s->MarkDirtyLocked(e);
    s->MarkDirtyLocked(e);
    s->MarkDeleted(e);
    s->PostRelease(e);
  }
  c->LogStats(nullptr, false, true);

  // 13 reads (4 misses), 1 write (a miss): 10 hits of 14.
  const std::vector<std::string> expected = {
      "TESTCACHE: Aggregrated stats:\n",
      Row("Get", 14),
      Row(" - Read", 13),
      Row(" - ReadMiss", 4),
      Row(" - ReadHit", 10),
      ItemRow("Two", 7),
      ItemRow("One", 5),
      "TESTCACHE: Hit                               10 (71.42%)\n",
      Row("Mark dirty", 2),
  };
  long last = -1;
  for (const std::string& l : expected) {
    const long at = LineIndex(l);
    // Starting from -1 makes one check do two jobs: a missing row gives -1 and fails, and a row
    // found before its predecessor fails too.
    EXPECT_GT(at, last) << l;
    last = at;
  }
  // Labels are padded, so the trailing space matches the whole label. Write, Delete and Actual
  // each reached just 1 here, and a counter of 1 is not printed.
  for (const char* absent : {"Delete", " - Write", " - WriteMiss", " - Actual", "Pin", "Zero"}) {
    EXPECT_EQ(CountLines(std::string("TESTCACHE: ") + absent + " "), 0u) << absent;
  }
  EXPECT_EQ(CountLines("STATS:"), 0u);
  // Key 4 has item 0 but was taken exclusively, so it is missing from the reads table.
  EXPECT_EQ(s->stats().readsByItem.ColumnSum(0), 0u);
}

// With no gets at all the report is itemised even when not verbose.
TEST_F(CacheTest, ReportWithoutGetsIsItemised) {
  LogCapture log;
  TestCtl ctl;
  auto c = Make(8);
  // Two failures rather than one, because a counter of 1 would be left out of the report.
  ctl.failuresLeft = 2;
  Entry* e = nullptr;
  EXPECT_EQ(Get(*c, &ctl, K(1), KOLMCacheFlagShared, &e), TSK_IO_ERROR);
  EXPECT_EQ(Get(*c, &ctl, K(1), KOLMCacheFlagShared, &e), TSK_IO_ERROR);
  c->LogStats(nullptr, false, false);
  EXPECT_EQ(CountLines(Row(" - ReadMiss", 2)), 1u);
  EXPECT_EQ(CountLines("STATS:"), 0u);
  // Failed reads are misses but not gets, so there is no total from which a hit percentage could
  // be worked out.
  EXPECT_EQ(CountLines("TESTCACHE: Hit"), 0u);
  EXPECT_EQ(CountLines("TESTCACHE: Get"), 0u);
}

// Counts go into the row of the caller's manager, or the last row outside the managers; a
// non-zero type also counts in its own record.
TEST_F(CacheTest, PerManagerRowsAndTypes) {
  auto c = Make(8);
  Shard* s = c->GetShard(0);
  const auto& table = s->stats().readsByItem;
  // One row per I/O manager and a last one for callers that run on none of them.
  ASSERT_EQ(table.rows(), KOLMFiber_GetIOManagers() + 1);
  ASSERT_EQ(table.cols(), kItems);
  // Runs on manager 3, so the count lands in row 3; the plain thread on the next line lands in the
  // last row.
  Spawn(3, [&] { Touch(*c, nullptr, {K(1, 1)}); })->Join();
  std::thread([&] { Touch(*c, nullptr, {K(1, 1), K(2, 2)}); }).join();
  EXPECT_EQ(table.Get(3, 1), 1u);
  EXPECT_EQ(table.Get(table.rows() - 1, 1), 1u);
  EXPECT_EQ(table.Get(table.rows() - 1, 2), 1u);

  EXPECT_EQ(s->FindTypeStats(7), nullptr);
  Entry* e = nullptr;
  // Key {1, 1} is cached already, so this is a hit, and the entry takes on the type of the latest
  // get.
  ASSERT_EQ(Get(*c, nullptr, K(1, 1), KOLMCacheFlagExclusive, &e, 7), TSK_OK);
  EXPECT_EQ(e->type, 7);
  Rel(*c, e);
  const Stats* t = s->FindTypeStats(7);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Stats::Get(t->numWrite), 1u);
  EXPECT_EQ(Stats::Get(t->numWriteHit), 1u);
  // The earlier reads used type 0, so they appear in the shard's totals but not in this record.
  EXPECT_EQ(Stats::Get(t->numRead), 0u);
  EXPECT_EQ(Stats::Get(s->stats().numWrite), 1u);
  EXPECT_EQ(s->FindTypeStats(0), nullptr);
}

// A get that waits 7.3 s logs the three slow-wait lines once, with the state it waited behind.
TEST_F(CacheTest, SlowWaitLogsOnce) {
  LogCapture log;
  auto c = Make(8);
  Entry* e = nullptr;
  ASSERT_EQ(Get(*c, nullptr, K(1, 1), KOLMCacheFlagExclusive, &e), TSK_OK);
  std::atomic<uint64_t> start{0};
  std::atomic<KOLMFiber*> waiter{nullptr};
  KOLMFiber* f = Spawn(2, [&] {
    waiter = KOLMFiber::GetSelf();
    Entry* x = nullptr;
    // Taken just before the get and after `waiter` is set, so both hold their final values once
    // the entry has a waiter.
    start = KOLMGetTimeSteadyNanoSec();
    EXPECT_EQ(Get(*c, nullptr, K(1, 1), KOLMCacheFlagExclusive, &x), TSK_OK);
    Rel(*c, x);
  });
  ASSERT_TRUE(WaitUntil([&] { return HasWaiters(e); }));
  // Aims at the middle of the tenth: the log cuts 7.35 s down to 7.3, and the real wait may differ
  // by almost 50 ms either way before the printed digit changes.
  const uint64_t releaseAt = start.load() + 7350000000ULL;
  while (KOLMGetTimeSteadyNanoSec() < releaseAt) {
    KOLMFiber_Usleep(1000);
  }
  Rel(*c, e);
  f->Join();
  EXPECT_EQ(CountLines("TESTCACHE: CACHE_SLOW: X Test {1, 1}, type: One blocked 7.3 sec."), 1u);
  // The state as seen by the waiter: the test's own hold gives ref and hasWt, the queued fiber
  // itself gives WriterWait.
  EXPECT_EQ(CountLines("CACHE_SLOW ent: ref:1, dirty:0, skipRd:0, hasWt:1, inIO:0, inSet:1, "
                       "del:0, WriterWait:1, flush:0"),
            1u);
  char third[256];
  snprintf(third, sizeof(third),
           "CACHE_SLOW ent: #Rder:0, #Pin:0, rwOwner:0, roOwner:0, self:%p, entry:%p",
           static_cast<void*>(waiter.load()), static_cast<void*>(e));
  EXPECT_EQ(CountLines(third), 1u);  // the holder was this plain thread: no fiber
  // Three lines in total, so neither the long wait nor the wake-up at its end logs a second set.
  EXPECT_EQ(CountLines("CACHE_SLOW"), 3u);
}

}  // namespace
