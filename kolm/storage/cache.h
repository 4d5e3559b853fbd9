// KOLMCacheCore and KOLMCache: the sharded cache engine (fixed entries and payloads, shared and
// exclusive holds, HOT clock / COLD FIFO / ghost-key replacement) under the block, data and
// file-system node caches. Thread-safe from any fiber or thread; Init and Exit run alone.
//
// Where the code is (all in kolm/storage/):
// - cache.cc: the cache as a whole: Init and Exit of the shards, LogStats, RemoveKeysIf.
// - cache_shard.cc: a shard's structure (entries, payload arena, hash buckets, HOT and COLD
//   slots, ghost ring) made and freed, Contains, SlotOf, and RemoveEntryPtrFromHash.
// - cache_replace.cc: replacement: AllocEntry with first use, the HOT clock and the COLD FIFO,
//   the victim's reset, and the ghost ring.
// - cache_get.cc: GetInternal (hit and miss), UseEntry and the wait of a queued getter.
// - cache_gate.cc: the share gate: its opening, TryGetShared, TryReleaseShared and the count of
//   lock-free holds.
// - cache_release.cc: PostRelease and Release, WakeWaiters, DeallocEntry, PostFlush, marking
//   dirty, pins and deletion.
// - cache_stats.cc: Stats (striped counters, per-manager tables, the reports) and the records
//   per type.
// The bucket search, the hit's prefetch and the gate's closing are inline below.
//
// Locking rules of an entry:
// - Its lock guards every field but the key's place in the hash (the bucket's lock) and the
//   share gate. The state word changes only under the lock.
// - Holders are counted in two places: shared holds taken under the lock in the state word
//   (Readers), shared holds taken without it in the share gate (GateHolders). An entry is free
//   when neither counts anything and it is not held exclusive. Holds are anonymous: a release
//   may take back either count, as long as it takes one.
// - Lock-free shared holds (TryGetShared, only in a cache built with lockFreeShared) take one
//   atomic on the gate and succeed only while the gate is open. The gate is open only while
//   the entry is in the hash under its key, not held exclusive, not in I/O, not deleted, not
//   read with skipRd and no exclusive getter waits; only a locked shared hold that finds the
//   entry so opens it.
// - So whoever is about to break one of those conditions closes the gate first, under the
//   lock, and counts the gate's holders in the same atomic: an exclusive getter (and waits
//   while any are left), a sweep taking a victim (and leaves a held entry alone), and the
//   removal from the hash. Once closed, no new lock-free hold can start; the last one released
//   of a closed gate takes the lock and wakes the waiters.
// - A lock-free hold reads the key once more after its atomic: the gate may have opened for
//   another key since the chain was searched, and then the hold is given back.
// - The HOT clock's ref bit of a lock-free hold is in the gate; a sweep clears both.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/spin_lock.h"
#include "kolm/runtime/status.h"

class KOLMFiber;

// Get flags, combined by or. A get without KOLMCacheFlagExclusive is shared.
constexpr uint32_t KOLMCacheFlagShared = 1;
constexpr uint32_t KOLMCacheFlagExclusive = 2;
// A conflict returns TSK_WOULD_BLOCK instead of waiting.
constexpr uint32_t KOLMCacheFlagNoWait = 4;
// A miss zero-fills the payload instead of reading it; the entry is skipRd while held.
constexpr uint32_t KOLMCacheFlagNoRead = 8;
// A miss comes back in I/O state, unheld and unlocked; the caller completes it (batched gets).
constexpr uint32_t KOLMCacheFlagCallerReads = 0x10;

class KOLMCacheCore {
 public:
  static constexpr uint32_t kMaxKeyWords = 4;
  static constexpr uint32_t kMaxTypes = 256;

  // One waiting getter; lives on the waiter's stack.
  struct Waiter {
    Waiter* next = nullptr;
    KOLMBaton baton;
  };

  // An entry's state word: changed only under the entry's lock, read without it by
  // lock-free shared gets. Every access is a relaxed atomic one, so those reads see a
  // value some writer stored; the writers' read-modify-writes are a load and a store,
  // not atomic ones, since the lock orders them.
  class StateWord {
   public:
    operator uint64_t() const { return __atomic_load_n(&v_, __ATOMIC_RELAXED); }
    StateWord& operator=(uint64_t v) {
      __atomic_store_n(&v_, v, __ATOMIC_RELAXED);
      return *this;
    }
    StateWord& operator|=(uint64_t bits) { return *this = *this | bits; }
    StateWord& operator&=(uint64_t bits) { return *this = *this & bits; }
    StateWord& operator+=(uint64_t n) { return *this = *this + n; }
    StateWord& operator-=(uint64_t n) { return *this = *this - n; }

   private:
    uint64_t v_ = 0;
  };

  struct alignas(64) Entry {
    // State word bits (names as the slow-wait lines print them).
    static constexpr uint64_t kRef = 1ULL << 0;         // referenced; the HOT clock clears it
    static constexpr uint64_t kDirty = 1ULL << 1;       // payload differs from storage
    static constexpr uint64_t kSkipRd = 1ULL << 2;      // got with KOLMCacheFlagNoRead
    static constexpr uint64_t kHasWt = 1ULL << 3;       // held exclusive
    static constexpr uint64_t kInIO = 1ULL << 4;        // payload being read
    static constexpr uint64_t kInSet = 1ULL << 5;       // linked into the hash
    static constexpr uint64_t kHot = 1ULL << 6;         // belongs to a HOT slot (fixed at Init)
    static constexpr uint64_t kDel = 1ULL << 7;         // deleted: gets answer TSK_NOT_FOUND
    static constexpr uint64_t kWriterWait = 1ULL << 8;  // an exclusive getter waits
    // Busy for the sweeps. Set only on slots that first use has not handed out yet, so that
    // a sweep cannot take a slot between its hand-out and its first lock.
    static constexpr uint64_t kFlush = 1ULL << 9;
    static constexpr unsigned kReaderShift = 10;  // 28 bits of shared holders
    static constexpr uint64_t kReaderOne = 1ULL << kReaderShift;
    static constexpr uint64_t kReaderMask = ((1ULL << 28) - 1) << kReaderShift;
    static constexpr unsigned kPinShift = 38;  // 26 bits of pins
    static constexpr uint64_t kPinOne = 1ULL << kPinShift;
    static constexpr uint64_t kPinMask = ((1ULL << 26) - 1) << kPinShift;

    static uint64_t Readers(uint64_t state) { return (state & kReaderMask) >> kReaderShift; }
    static uint64_t Pins(uint64_t state) { return (state & kPinMask) >> kPinShift; }

    // Share gate bits: open, referenced by a lock-free hold, and the count of those holds.
    static constexpr uint64_t kGateOpen = 1ULL << 63;
    static constexpr uint64_t kGateRef = 1ULL << 62;
    static constexpr uint64_t kGateCountMask = (1ULL << 32) - 1;
    static uint64_t GateCount(uint64_t gate) { return gate & kGateCountMask; }
    // Shared holds taken without the lock.
    uint64_t GateHolders() const { return GateCount(gate.load(std::memory_order_acquire)); }
    // Every holder: exclusive, shared under the lock and shared without it. REQUIRES: lock.
    uint64_t Holders() const {
      return ((state & kHasWt) != 0 ? 1 : 0) + Readers(state) + GateHolders();
    }

    // Laid out for the hit path: the first line holds what a bucket search and the hit test
    // read (key, chain link, payload, state), the second the lock and the owners.
    uint64_t key[kMaxKeyWords] = {};  // words beyond the cache's keyWords() stay 0
    // Next entry in the bucket chain; changed under the bucket's lock.
    Entry* hashNext = nullptr;
    void* payload = nullptr;
    StateWord state;
    // Lock-free shared holds (see the locking rules at the top of the file).
    std::atomic<uint64_t> gate{0};
    // Guards every field except the key's place in the hash and the gate.
    KOLMMutex lock{64};
    // Raised at every marking dirty and every removal from the hash.
    uint64_t generation = 0;
    KOLMFiber* rwOwner = nullptr;  // last exclusive holder (kept after release)
    KOLMFiber* roOwner = nullptr;  // first reader while any reader holds it
    uint8_t type = 0;              // statistics type of the last getter
    // Set by the owner of the payload once it checked the bytes (the tree
    // engine its node pages); cleared whenever the entry takes a key, so a
    // payload read from storage is always checked again.
    std::atomic<uint8_t> contentChecked{0};
    Waiter* waitHead = nullptr;
    Waiter* waitTail = nullptr;
    // The physical log's group list and group number; changed by the log under `lock`.
    Entry* logPrev = nullptr;
    Entry* logNext = nullptr;
    uint64_t logGroup = 0;
  };

  static constexpr uint64_t kRef = Entry::kRef;
  static constexpr uint64_t kDirty = Entry::kDirty;
  static constexpr uint64_t kSkipRd = Entry::kSkipRd;
  static constexpr uint64_t kHasWt = Entry::kHasWt;
  static constexpr uint64_t kInIO = Entry::kInIO;
  static constexpr uint64_t kInSet = Entry::kInSet;
  static constexpr uint64_t kHot = Entry::kHot;
  static constexpr uint64_t kDel = Entry::kDel;
  static constexpr uint64_t kWriterWait = Entry::kWriterWait;
  static constexpr uint64_t kFlush = Entry::kFlush;

  // A HOT or COLD slot. Its entry is in the hash exactly while linked into a bucket chain; the
  // chain runs through the entries themselves (Entry::hashNext), so that a search reads only
  // the bucket and the entries, and `next` stays null.
  struct EntryPtr {
    EntryPtr* next = nullptr;
    Entry* entry = nullptr;
  };

  // Counters of one shard or one statistics type. Relaxed atomics: concurrent updates are safe
  // (one may be lost) and readers get a snapshot without consistency between counters.
  struct Stats {
    using Cell = std::atomic<uint64_t>;
    // Maxima: rarely written (misses and sweeps), one cell.
    using MaxCounter = Cell;

    // A sum spread over per-thread stripes, each on its own cache line, so that managers
    // counting hits at once do not fight over one line; a read adds the stripes up.
    class Counter {
     public:
      Counter(uint64_t v = 0) { stripes_[0].v.store(v, std::memory_order_relaxed); }
      Counter(const Counter&) = delete;
      Counter& operator=(const Counter&) = delete;
      // Load and store, not a locked add: a rare lost count is cheaper than a bus lock.
      void Add(uint64_t n) {
        Cell& c = stripes_[StripeIndex()].v;
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
      }
      uint64_t Get() const {
        uint64_t sum = 0;
        for (const Stripe& st : stripes_) {
          sum += st.v.load(std::memory_order_relaxed);
        }
        return sum;
      }
      void Reset() {
        for (Stripe& st : stripes_) {
          st.v.store(0, std::memory_order_relaxed);
        }
      }

     private:
      static constexpr unsigned kStripes = 16;
      struct alignas(64) Stripe {
        Cell v{0};
      };
      // The calling thread's stripe, handed out round-robin on its first count.
      static unsigned StripeIndex();

      Stripe stripes_[kStripes];
    };

    // Per-manager table: one row per I/O fiber manager plus a last row for callers outside
    // them; one column per item index. A row sits on its own cache lines.
    class Itemized {
     public:
      Itemized(uint32_t rows, uint32_t cols);
      // Counts in the calling thread's row; a column outside the table is not counted.
      void Add(uint32_t col, uint64_t n = 1);
      void AddAt(uint32_t row, uint32_t col, uint64_t n);
      uint64_t Get(uint32_t row, uint32_t col) const;
      uint64_t ColumnSum(uint32_t col) const;
      void AddFrom(const Itemized& other);
      void Reset();
      uint32_t rows() const { return rows_; }
      uint32_t cols() const { return cols_; }
      // The calling thread's row in a table of `rows` rows.
      static uint32_t CallerRow(uint32_t rows);

     private:
      uint32_t rows_;
      uint32_t cols_;
      uint32_t stride_;
      // Rows of whole cache lines: stride_ cells (a multiple of 8) from a 64-byte boundary.
      struct alignas(64) Line {
        Cell cells[8];
      };
      Cell& At(size_t i) const { return lines_[i / 8].cells[i % 8]; }
      std::unique_ptr<Line[]> lines_;
    };

    // Tables sized to the running I/O managers and the cache's item count.
    explicit Stats(const KOLMCacheCore* cache);
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    static void Add(Counter& c, uint64_t n = 1) { c.Add(n); }
    static void Max(MaxCounter& c, uint64_t v);
    static uint64_t Get(const Counter& c) { return c.Get(); }
    static uint64_t Get(const MaxCounter& c) { return c.load(std::memory_order_relaxed); }

    // Adds the counters LogStats aggregates (not the timing, sweep and flush ones).
    void AddFrom(const Stats& other);
    void Reset();

    // One "STATS:" line to the log and `stream`, or (verbose, or no gets) the itemised report
    // to the log only.
    void SaveToLog(FILE* stream, const char* text, bool verbose) const;

    const KOLMCacheCore* cache;
    Itemized readsByItem;
    Itemized writesByItem;
    Itemized pinsByItem;
    Counter numRead{0};
    Counter numWrite{0};
    Counter numPin{0};
    Counter numHit{0};
    Counter numMarkDirty{0};
    Counter numActual{0};
    Counter numDelete{0};
    Counter numReadMiss{0};
    Counter numReadHit{0};
    Counter numWriteMiss{0};
    Counter numWriteHit{0};
    Counter numWriteMissSkipRead{0};
    Counter getTimeNs{0};
    MaxCounter getTimeMaxNs{0};
    Counter allocTimeNs{0};
    MaxCounter allocTimeMaxNs{0};
    Counter hotSweepTries{0};
    Counter coldSweepTries{0};
    Counter coldTryLockNs{0};
    Counter coldTryLockCount{0};
    Counter coldTryLockSuccess{0};
    MaxCounter coldTryLockMaxNs{0};
    Counter coldCheckNs{0};
    Counter coldCheckCount{0};
    MaxCounter coldCheckMaxNs{0};
    Counter hotFlushes{0};
    Counter coldFlushes{0};
  };

  class Shard {
   public:
    Shard(KOLMCacheCore* cache, uint32_t index);
    ~Shard();
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    // `entries` null: the shard allocates its own n records.
    TSK_ReturnStatus Init(uint32_t n, uint64_t payloadSize, Entry* entries);
    // Drops every key; dirty entries are not written (their owners flush first).
    void Exit();

    // Gets `key` (cache()->keyWords() words) held as `flags` ask, or with
    // KOLMCacheFlagCallerReads on a miss in I/O state and unheld. The entry lock is not held
    // on return. TSK_NOT_FOUND: deleted; TSK_WOULD_BLOCK: busy with KOLMCacheFlagNoWait;
    // TSK_NO_RESOURCES: no victim; else the status of a failed miss read.
    // `stateOut`, when given, receives the entry's state word as the get left it.
    TSK_ReturnStatus GetInternal(void* ctx, const uint64_t* key, uint32_t flags, Entry** out,
                                 uint8_t type, uint64_t* stateOut = nullptr);
    // A shared hit taken without the entry's lock, counted as a get of type 0: true with *out
    // held shared and *stateOut a snapshot of its state word; false when this way cannot take
    // it (not found, or the gate closed), and the caller gets it through GetInternal.
    // Nothing is held on false.
    bool TryGetShared(const uint64_t* key, Entry** out, uint64_t* stateOut);
    // Gives back one lock-free shared hold without the lock; false (nothing done) when the
    // entry has none, and the caller releases through the lock. `counted`: the hold was a get
    // (a hold dropped because the key changed under it counts nothing). REQUIRES: entry held
    // shared.
    bool TryReleaseShared(Entry* entry, bool counted = true);

    // REQUIRES: entry->lock held (all functions below that take an entry, unless noted).
    // Takes the hold `flags` ask for on an entry that is neither held exclusive nor in I/O.
    void UseEntry(uint32_t flags, Entry* entry);
    // The same with the statistics record of the entry's type (null for type 0) at hand.
    void UseEntry(uint32_t flags, Entry* entry, Stats* typeStats);
    // The common release: drops the exclusive hold or one reader, wakes the waiters when the
    // entry became free, and deallocates it when it is deleted and free. The lock stays held.
    void PostRelease(Entry* entry) { PostRelease(entry, (entry->state & kDel) != 0); }
    // The same with the deletion noted before a PostFlush cleared kDel.
    void PostRelease(Entry* entry, bool deleted);
    // Locks, clears skipRd, PostRelease, unlocks. No lock held by the caller; null is ignored.
    void Release(Entry* entry);
    // Ends a write-back: on success clears dirty and del and counts the flush; on failure the
    // entry stays dirty (and del as it was), so that it is neither evicted nor read stale.
    void PostFlush(Entry* entry, TSK_ReturnStatus status);
    // Raises the generation and counts; true when it turned a clean entry dirty.
    bool MarkDirtyLocked(Entry* entry);
    // MarkDirtyLocked under the entry's lock. REQUIRES: lock not held.
    void MarkDirty(Entry* entry);
    // Add or remove one pin under the entry's lock. REQUIRES: lock not held; entry held.
    void Pin(Entry* entry);
    void Unpin(Entry* entry);
    // REQUIRES: entry held exclusive by the caller.
    void MarkDeleted(Entry* entry);
    // Wakes every waiter, resets the state and drops the entry from the hash. The physical
    // log's group number and links stay: only the log clears them.
    void DeallocEntry(Entry* entry);
    // Posts every waiter and clears WriterWait.
    void WakeWaiters(Entry* entry);
    // Closes the gate; the lock-free holders it still counted. REQUIRES: entry->lock held.
    static uint64_t CloseGate(Entry* entry) {
      return Entry::GateCount(entry->gate.fetch_and(~Entry::kGateOpen, std::memory_order_acq_rel));
    }

    // Replacement. No lock held by the caller; the slot comes back with its entry locked, free
    // and out of the hash (ref set unless it came from COLD), or null when the shard is full.
    EntryPtr* AllocEntry(const uint64_t* key, uint8_t type);
    EntryPtr* AllocHotEntry(uint8_t type);
    EntryPtr* AllocColdEntry(uint8_t type);
    void AddKeyToGhost(const uint64_t* key);
    // REQUIRES: slot->entry->lock held. Nothing when the entry is not in the hash.
    void RemoveEntryPtrFromHash(EntryPtr* slot);

    Stats& stats() { return stats_; }
    const Stats& stats() const { return stats_; }
    // The record of a non-zero type, made on first use; null for type 0.
    Stats* TypeStats(uint8_t type) {
      if (type == 0) {
        return nullptr;
      }
      Stats* s = typeStats_[type].load(std::memory_order_acquire);
      return s != nullptr ? s : MakeTypeStats(type);
    }
    // The record of `type` if it exists.
    const Stats* FindTypeStats(uint8_t type) const;
    uint32_t index() const { return index_; }
    KOLMCacheCore* cache() const { return cache_; }
    bool initialised() const { return initialised_; }

    uint32_t numEntries() const { return numEntries_; }
    uint32_t numHashBuckets() const { return numBuckets_; }
    uint32_t hotSize() const { return hotSize_; }
    uint32_t coldSize() const { return coldSize_; }
    uint32_t ghostSize() const { return ghostSize_; }
    uint32_t numGhostBuckets() const { return numGhostBuckets_; }
    uint64_t memoryTotal() const { return memoryTotal_; }
    // Bytes of the ghost ring's elements.
    uint64_t ghostRingBytes() const;
    // Entry i of the shard: HOT slots are 0 .. hotSize()-1, COLD slots follow.
    Entry* EntryAt(uint32_t i) const { return &entries_[i]; }
    EntryPtr* SlotOf(const Entry* entry);
    // Whether `key` is remembered in the ghost ring.
    bool GhostContains(const uint64_t* key);
    // Whether `key` is in the hash (takes the bucket lock only).
    bool Contains(const uint64_t* key);
    // The bucket of a key's hash among n: the hash scaled to [0, n) by a multiplication, which
    // costs a few cycles where a division costs dozens.
    static uint32_t BucketIndex(uint64_t hash, uint32_t n) {
      return static_cast<uint32_t>((static_cast<unsigned __int128>(hash) * n) >> 64);
    }

   private:
    // 16 bytes, four to a cache line: the bucket array of a large shard stays in the
    // processor's caches. The lock is held for a few instructions (a search, a link or an
    // unlink) and never while waiting, so it spins.
    struct HashEntryBucket {
      KOLMSpinLock lock;
      Entry* head = nullptr;
    };
    struct GhostKey {
      GhostKey* next = nullptr;
      uint64_t key[kMaxKeyWords] = {};
      bool linked = false;
      KOLMMutex lock;
    };
    struct GhostHashBucket {
      KOLMMutex lock;
      GhostKey* head = nullptr;
    };

    bool KeyEqual(const uint64_t* a, const uint64_t* b) const {
      for (uint32_t i = 0; i < cache_->keyWords(); i++) {
        if (a[i] != b[i]) {
          return false;
        }
      }
      return true;
    }
    HashEntryBucket& BucketOf(const uint64_t* key) {
      return hash_[BucketIndex(CityHash_HashQuads(key, cache_->keyWords()), numBuckets_)];
    }
    GhostHashBucket& GhostBucketOf(const uint64_t* key);
    // The entry of `key` in `bucket`'s chain. REQUIRES: bucket.lock held.
    Entry* FindInChain(const HashEntryBucket& bucket, const uint64_t* key) const {
      // Keys of chained entries change only after their unlinking, under this bucket's lock.
      for (Entry* e = bucket.head; e != nullptr; e = e->hashNext) {
        if (KeyEqual(e->key, key)) {
          return e;
        }
      }
      return nullptr;
    }
    // FindInChain without the bucket's lock, for a hit: the entry found held the key while it
    // was read and must be checked under its own lock. Entries unlinked or relinked meanwhile
    // may hide the key (nullptr), never show a wrong one as found: the caller checks. A walk
    // longer than the shard (chains changing under it) gives up.
    Entry* FindInChainRacy(const HashEntryBucket& bucket, const uint64_t* key) const {
      const uint32_t words = cache_->keyWords();
      uint32_t steps = 0;
      for (Entry* e = __atomic_load_n(&bucket.head, __ATOMIC_ACQUIRE); e != nullptr;
           e = __atomic_load_n(&e->hashNext, __ATOMIC_ACQUIRE)) {
        PrefetchHit(e);
        bool equal = true;
        for (uint32_t i = 0; i < words && equal; i++) {
          equal = __atomic_load_n(&e->key[i], __ATOMIC_RELAXED) == key[i];
        }
        if (equal) {
          return e;
        }
        if (++steps > numEntries_) {
          return nullptr;
        }
      }
      return nullptr;
    }
    Stats* MakeTypeStats(uint8_t type);
    // Opens the gate of an entry a locked shared get just took, if the cache allows lock-free
    // holds and the entry meets the gate's conditions. REQUIRES: entry->lock held.
    void MaybeOpenGate(Entry* entry);
    // Takes one lock-free hold back under the lock; false when there is none.
    // REQUIRES: entry->lock held.
    bool TakeGateHolder(Entry* entry);
    // The item column of a lock-free hold, counted when it is given back.
    void CountGateRelease(uint32_t item);
    // Clears an evicted entry's marks; `ref` is the new ref bit.
    void ResetVictim(Entry* entry, bool ref);
    // Waits on the entry's waiter list; the entry lock is dropped. Logs the slow-wait lines
    // when the get has taken 5 s or more.
    void WaitForEntry(Entry* entry, bool exclusive, const uint64_t* key, uint64_t t0);
    void CountUse(Entry* entry, bool exclusive, Stats* typeStats);
    // Bytes from a payload's start that a hit fetches at once (a block's header and slots).
    static constexpr size_t kPayloadPrefetchBytes = 256;
    // Starts the loads a hit on `entry` makes: its lock's line and the first bytes of its
    // payload, found from the entry's place in the arena, so without waiting for the entry's
    // own line. Only prefetches: a payload the instance placed elsewhere is fetched later.
    // Always inlined, as g++ drops the calls of a function that only prefetches.
    [[gnu::always_inline]] void PrefetchHit(const Entry* entry) const {
      __builtin_prefetch(&entry->lock, 1);
      if (arena_ != nullptr) {
        const char* payload = static_cast<const char*>(arena_) +
                              static_cast<size_t>(entry - entries_) * payloadSize_;
        for (size_t off = 0; off < kPayloadPrefetchBytes && off < payloadSize_; off += 64) {
          __builtin_prefetch(payload + off);
        }
      }
    }

    KOLMCacheCore* cache_;
    uint32_t index_;
    bool initialised_ = false;
    uint64_t payloadSize_ = 0;
    uint32_t numEntries_ = 0;
    uint32_t numBuckets_ = 0;
    uint32_t hotSize_ = 0;
    uint32_t coldSize_ = 0;
    uint32_t ghostSize_ = 0;
    uint32_t numGhostBuckets_ = 0;
    uint64_t memoryTotal_ = 0;
    Entry* entries_ = nullptr;
    std::unique_ptr<Entry[]> ownedEntries_;
    void* arena_ = nullptr;
    size_t arenaBytes_ = 0;
    std::unique_ptr<HashEntryBucket[]> hash_;
    std::unique_ptr<EntryPtr[]> hot_;
    std::unique_ptr<EntryPtr[]> cold_;
    std::unique_ptr<GhostKey[]> ghost_;
    std::unique_ptr<GhostHashBucket[]> ghostHash_;
    std::atomic<uint64_t> hotHand_{0};
    std::atomic<uint64_t> coldHand_{0};
    std::atomic<uint64_t> ghostHand_{0};
    std::atomic<uint64_t> hotFirstUse_{0};
    std::atomic<uint64_t> coldFirstUse_{0};
    Stats stats_;
    KOLMMutex typeStatsLock_;
    std::atomic<Stats*> typeStats_[kMaxTypes] = {};
  };

  // `keyWords`: the key words hashed and compared (1 to 4); `numItems`: the item columns of
  // the per-manager statistics tables.
  KOLMCacheCore(const char* logName, uint32_t keyWords, uint32_t numItems, bool batched);
  // Lets shared gets hit without the entry lock (TryGetShared). Only for an instance none of
  // whose users change the state word of an entry it holds shared, nor count its readers
  // themselves. REQUIRES: before Init.
  void AllowLockFreeShared() { lockFreeShared_ = true; }
  bool lockFreeShared() const { return lockFreeShared_; }
  // Exits if still initialised. A class that overrides the entry value hooks must call Exit in
  // its own destructor, while they still dispatch to it.
  virtual ~KOLMCacheCore();
  KOLMCacheCore(const KOLMCacheCore&) = delete;
  KOLMCacheCore& operator=(const KOLMCacheCore&) = delete;

  // maxNumEntries 0 leaves the cache disabled (not initialised) and returns TSK_OK.
  // TSK_BAD_PARAM: numShards 0 or above 65535, fewer than 2 entries per shard;
  // TSK_NO_MEMORY: the payload arena cannot be mapped; TSK_INVALID_STATE: initialised.
  // A supplied `entries` array holds maxNumEntries records, numShards runs of
  // entriesPerShard().
  TSK_ReturnStatus Init(uint32_t maxNumEntries, uint32_t payloadSize, uint32_t numShards,
                        Entry* entries = nullptr);
  // Logs "<name>: exiting", the statistics, and frees every shard. Nothing when not initialised.
  void Exit();
  // Adds up the shards' counters and prints them (`stream` may be null).
  void LogStats(FILE* stream, bool reset, bool verbose);

  bool initialised() const { return initialised_; }
  const char* logName() const { return logName_; }
  uint32_t keyWords() const { return keyWords_; }
  uint32_t numItems() const { return numItems_; }
  bool batched() const { return batched_; }
  uint32_t numShards() const { return numShards_; }
  uint32_t maxNumEntries() const { return maxNumEntries_; }
  uint32_t entriesPerShard() const { return entriesPerShard_; }
  uint64_t payloadSize() const { return payloadSize_; }
  uint64_t totalPayloadBytes() const { return totalPayloadBytes_; }
  // REQUIRES: index < numShards().
  Shard* GetShard(uint32_t index) { return shards_[index].get(); }
  Shard* ShardOfEntry(const Entry* entry) { return GetShard(ShardOf(entry->key)); }

  // Removes every hashed entry whose key matches `pred` from the hash, under its lock (a
  // chunk's entries when the chunk goes away). Holders keep their entries.
  void RemoveKeysIf(bool (*pred)(const uint64_t* key, void* arg), void* arg);

  // --- Instance hooks ---
  // The shard of `key`; less than numShards().
  virtual uint32_t ShardOf(const uint64_t* key) const { return 0; }
  // The key's text: at most size - 1 characters, always terminated.
  virtual void KeyToCStr(const uint64_t* key, char* buf, size_t size) const = 0;
  // The miss read into entry->payload (payloadSize() bytes). The entry is in the hash, in I/O
  // state and unlocked; other getters of the key wait meanwhile.
  virtual TSK_ReturnStatus ReadPayload(void* ctx, Entry* entry) = 0;
  // Item column of the per-manager tables for the entry's traffic.
  virtual uint32_t ItemIndex(const Entry* entry) const { return 0; }
  // Name of an item column in the itemised report (may be null).
  virtual const char* ItemName(uint32_t index) const { return "KEY_STAT"; }
  // Type named in the slow-wait line.
  virtual const char* TypeName(const Entry* entry) const { return ItemName(ItemIndex(entry)); }
  // Called for every entry at shard Init after its payload pointer is set, and at shard Exit
  // before the pointer is cleared; an instance without payload keeps its value here.
  virtual void InitEntryValue(Entry* entry) {}
  virtual void ExitEntryValue(Entry* entry) {}

 private:
  const char* logName_;
  uint32_t keyWords_;
  uint32_t numItems_;
  bool batched_;
  bool initialised_ = false;
  bool startupLogged_ = false;
  bool lockFreeShared_ = false;
  uint32_t numShards_ = 0;
  uint32_t maxNumEntries_ = 0;
  uint32_t entriesPerShard_ = 0;
  uint64_t payloadSize_ = 0;
  uint64_t totalPayloadBytes_ = 0;
  std::unique_ptr<std::unique_ptr<Shard>[]> shards_;
};

// Per-instance traits; only specialisations are defined. A specialisation provides
//   static void KeyToCStr(const Key& key, char* buf, size_t size);
//   static TSK_ReturnStatus ReadPayload(KOLMCacheCore& cache, Ctx ctx, const Key& key,
//                                       KOLMCacheCore::Entry* entry);
// and may provide (default in brackets)
//   static constexpr uint32_t kNumItems;                                        [1]
//   static uint32_t ShardOf(const Key& key, uint32_t numShards);                [0]
//   static uint32_t ItemIndex(const KOLMCacheCore::Entry* entry);               [0]
//   static const char* ItemName(uint32_t index);                                ["KEY_STAT"]
//   static const char* TypeName(const KOLMCacheCore::Entry* entry);  [ItemName(ItemIndex(e))]
//   static void InitEntryValue(KOLMCacheCore::Entry* entry);                    [nothing]
//   static void ExitEntryValue(KOLMCacheCore::Entry* entry);                    [nothing]
template <typename Key, typename Val, typename Ctx>
struct KOLMCacheEntryTraits;

// The typed face of the core: keys as words, the hooks through Traits.
template <typename Key, typename Val, bool isBatched, typename Ctx,
          typename Traits = KOLMCacheEntryTraits<Key, Val, Ctx>>
class KOLMCache : public KOLMCacheCore {
 public:
  static_assert(std::is_trivially_copyable_v<Key>, "cache keys are copied as words");
  static_assert(sizeof(Key) % 8 == 0 && sizeof(Key) >= 8 && sizeof(Key) <= 8 * kMaxKeyWords,
                "cache keys are 1 to 4 64-bit words");
  static_assert(std::is_pointer_v<Ctx>, "the context travels as a pointer");

  static constexpr uint32_t kKeyWords = sizeof(Key) / 8;
  static constexpr bool kBatched = isBatched;

  explicit KOLMCache(const char* logName, uint32_t numItems = DefaultNumItems())
      : KOLMCacheCore(logName, kKeyWords, numItems, isBatched) {}
  ~KOLMCache() override { Exit(); }

  static void KeyToWords(const Key& key, uint64_t* words) {
    std::memset(words, 0, 8 * kMaxKeyWords);
    std::memcpy(words, static_cast<const void*>(&key), sizeof(Key));
  }
  static Key KeyOf(const Entry* entry) {
    Key key;
    std::memcpy(static_cast<void*>(&key), entry->key, sizeof(Key));
    return key;
  }
  std::string KeyToString(const Key& key) const {
    char buf[256];
    Traits::KeyToCStr(key, buf, sizeof(buf));
    return buf;
  }

  Shard* ShardOfKey(const Key& key) {
    uint64_t words[kMaxKeyWords];
    KeyToWords(key, words);
    return GetShard(ShardOf(words));
  }
  // GetInternal on the key's shard.
  TSK_ReturnStatus Get(Ctx ctx, const Key& key, uint32_t flags, Entry** out, uint8_t type = 0,
                       uint64_t* stateOut = nullptr) {
    uint64_t words[kMaxKeyWords];
    KeyToWords(key, words);
    return GetShard(ShardOf(words))->GetInternal(ctx, words, flags, out, type, stateOut);
  }
  // The common release through the entry's shard; null is ignored.
  void Release(Entry* entry) {
    if (entry != nullptr) {
      ShardOfEntry(entry)->Release(entry);
    }
  }

  uint32_t ShardOf(const uint64_t* key) const override {
    if constexpr (requires(const Key& k) { Traits::ShardOf(k, 1u); }) {
      Key k;
      std::memcpy(static_cast<void*>(&k), key, sizeof(Key));
      return Traits::ShardOf(k, numShards());
    } else {
      return 0;
    }
  }
  void KeyToCStr(const uint64_t* key, char* buf, size_t size) const override {
    Key k;
    std::memcpy(static_cast<void*>(&k), key, sizeof(Key));
    Traits::KeyToCStr(k, buf, size);
  }
  TSK_ReturnStatus ReadPayload(void* ctx, Entry* entry) override {
    return Traits::ReadPayload(*this, static_cast<Ctx>(ctx), KeyOf(entry), entry);
  }
  uint32_t ItemIndex(const Entry* entry) const override {
    if constexpr (requires(const Entry* e) { Traits::ItemIndex(e); }) {
      return Traits::ItemIndex(entry);
    } else {
      return 0;
    }
  }
  const char* ItemName(uint32_t index) const override {
    if constexpr (requires(uint32_t i) { Traits::ItemName(i); }) {
      return Traits::ItemName(index);
    } else {
      return KOLMCacheCore::ItemName(index);
    }
  }
  const char* TypeName(const Entry* entry) const override {
    if constexpr (requires(const Entry* e) { Traits::TypeName(e); }) {
      return Traits::TypeName(entry);
    } else {
      return ItemName(ItemIndex(entry));
    }
  }
  void InitEntryValue(Entry* entry) override {
    if constexpr (requires(Entry * e) { Traits::InitEntryValue(e); }) {
      Traits::InitEntryValue(entry);
    }
  }
  void ExitEntryValue(Entry* entry) override {
    if constexpr (requires(Entry * e) { Traits::ExitEntryValue(e); }) {
      Traits::ExitEntryValue(entry);
    }
  }

 private:
  static constexpr uint32_t DefaultNumItems() {
    if constexpr (requires { Traits::kNumItems; }) {
      return Traits::kNumItems;
    } else {
      return 1;
    }
  }
};
