// The cache as a whole: its shards made and freed, the statistics added up over them, and
// the removal of keys across every shard.
#include "kolm/storage/cache.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"

namespace {

// Whole MiB and tenths of `bytes`.
std::pair<size_t, size_t> MiBTenths(uint64_t bytes) {
  // For 1572864 bytes the whole part is 1 and the tenths are (15728640 >> 20) % 10 = 5, giving
  // 1.5.
  return {static_cast<size_t>(bytes >> 20), static_cast<size_t>(((10 * bytes) >> 20) % 10)};
}

}  // namespace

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
  // A cache of zero entries succeeds without shards and stays uninitialised, so Exit and
  // RemoveKeysIf do nothing for it.
  if (maxNumEntries == 0) {
    return TSK_OK;
  }
  // At least two entries per shard keep the hot ring, the ghost ring and both hash tables from
  // being empty; their sizes are used as divisors.
  if (numShards == 0 || numShards > UINT16_MAX || maxNumEntries / numShards < 2) {
    Warning("%s: Init failed: maxNumEntries: %u numShards: %u: %s\n", logName_, maxNumEntries,
            numShards, TSK_ReturnStatusToString(TSK_BAD_PARAM));
    return TSK_BAD_PARAM;
  }
  maxNumEntries_ = maxNumEntries;
  payloadSize_ = payloadSize;
  numShards_ = numShards;
  // The remainder is not used: 10 entries over 3 shards give 3 each, and the tenth belongs to no
  // shard.
  entriesPerShard_ = maxNumEntries / numShards;
  totalPayloadBytes_ = static_cast<uint64_t>(maxNumEntries) * payloadSize;

  shards_ = std::make_unique<std::unique_ptr<Shard>[]>(numShards);
  for (uint32_t i = 0; i < numShards; i++) {
    shards_[i] = std::make_unique<Shard>(this, i);
    const TSK_ReturnStatus status =
        shards_[i]->Init(entriesPerShard_, payloadSize,
                         entries != nullptr ? entries + i * entriesPerShard_ : nullptr);
    // The failing shard is dropped, the earlier ones are shut down, and the sizes go back to zero,
    // so a later Init can start afresh.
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

  // Logged once per cache object, even if it is shut down and initialised again.
  if (!startupLogged_) {
    startupLogged_ = true;
    const Shard& s = *shards_[0];
    const uint64_t mem =
        static_cast<uint64_t>(numShards) *
        (16ULL * (s.hotSize() + s.numHashBuckets() + s.coldSize() + s.numGhostBuckets()) +
         s.ghostRingBytes() + sizeof(Entry) * s.numEntries());
    const auto [mWhole, mTenth] = MiBTenths(mem);
    const auto [pWhole, pTenth] = MiBTenths(totalPayloadBytes_);
    // The tenths are added separately and carry over: 1.7 and 2.6 give 13 tenths, so 1 is carried
    // and the total reads 4.3.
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
  // The totals are logged first, because the counters go away with their shards.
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
    // The reset also clears the shard's timing and sweep counters, which the sum does not contain.
    // A count made between the two steps is lost from the report.
    if (reset) {
      shards_[i]->stats().Reset();
    }
  }
  LogWithFile(stream, "%s: Aggregrated stats:\n", logName_);
  sum->SaveToLog(stream, logName_, verbose);
}

// Walks every slot instead of the hash chains, so that the entry lock can be taken before the
// bucket lock; the cost grows with the size of the cache, not with the number of matches. The
// predicate runs under the entry's lock and must not take it again. A dirty entry that is removed
// stays dirty, and its slot cannot be reused until it has been written back.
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
