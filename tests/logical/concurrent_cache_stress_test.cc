// 64 fibers read a shared extent cache while one fiber changes it for 10 s:
// every reader sees whole operations only (no overlap within the group, cut
// extents that keep their physical blocks), and nobody hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "kolm/logical/extent_cache.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using FsC = KOLMFSExtentCache;
using FsI = KOLMFileSysInterval;
using W = KOLMFileSysRcrdWord0;

// Creation passes 1 + r % 7 for reader r, so the first argument runs from 1 to 7, and readers 0,
// 7, 14 and so on get the same value as the writer.
constexpr int kReaders = 64;
constexpr uint64_t kRunNSec = 10ull * 1000 * 1000 * 1000;
// Start blocks are 0 to 511. An extent of up to 16 blocks can reach block 526, past the range of
// the point lookups; only the map walk sees that tail.
constexpr uint64_t kBlocks = 512;
// Every extent maps file block b of object o to physical block kBase * o + b.
constexpr uint64_t kBase = 100000;

class ConcurrentCacheStressTest : public FiberRuntimeTest {};

TEST_F(ConcurrentCacheStressTest, ReadersAndOneWriter) {
  FsC::ConcurrentCache cache;
  ZARNUUID vol;
  vol.words[0] = 42;
  std::atomic<bool> stop{false};
  // Fibers only count violations in bad; the single check comes after every fiber has been joined.
  std::atomic<uint64_t> reads{0}, writes{0}, bad{0};
  const uint64_t startNs = KOLMGetTimeSteadyNanoSec();

  // The volume and the second field are fixed, so all entries fall into one group. The walk below
  // relies on this, as it compares neighbours by tree key alone.
  auto key = [&](uint64_t obj, uint64_t block) {
    return FsC::Key{vol, 1, KOLMFileSysTreeKey::Make(obj, KEY_FILE, block)};
  };
  KOLMFiber* writer = KOLMFiber_CreateOn(
      1,
      [&] {
        std::mt19937_64 rng(16);
        while (KOLMGetTimeSteadyNanoSec() - startNs < kRunNSec) {
          // With obj = 2, s = 10 and n = 4, an insert maps blocks 10 to 13 to physical 200010 to
          // 200013. If a later operation cuts the front off so that the extent starts at block 12,
          // it must then start at 200012.
          const uint64_t obj = 1 + rng() % 2, s = rng() % kBlocks, n = 1 + rng() % 16;
          const FsC::Key k = key(obj, s);
          TSK_ReturnStatus st = TSK_OK;
          // Five of eight draws insert. Case 2 clears the cache for one in 64 of its draws, about
          // one in 512 overall, and otherwise leaves st at TSK_OK.
          switch (rng() % 8) {
            case 0:
              st = cache.Delete(k, KOLMFileSysTreeKey::Make(obj, KEY_FILE, s + n), nullptr);
              break;
            case 1:
              st = cache.AggregateInsert(
                  k, FsI::Defined(k.treeKey, W::MakeExtent(n, kBase * obj + s)), nullptr);
              break;
            case 2:
              if (rng() % 64 == 0) {
                cache.Clear();
              }
              break;
            default:
              st = cache.InsertInterval(
                  k, FsI::Defined(k.treeKey, W::MakeExtent(n, kBase * obj + s)), nullptr);
          }
          if (st != TSK_OK) {
            bad++;
          }
          writes++;
          KOLMFiber::Yield();
        }
        stop = true;
      },
      "cache-writer");

  std::vector<KOLMFiber*> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.push_back(KOLMFiber_CreateOn(
        1 + r % 7,
        [&, r] {
          std::mt19937_64 rng(1000 + r);
          while (!stop.load()) {
            if (rng() % 4 == 0) {
              // A walk of the whole group under one read hold.
              cache.ReadLock();
              const FsI* prev = nullptr;
              for (const auto& [k, e] : cache.map()) {
                cache.AssertReadLocked();
                const FsI& i = e.interval;
                // Only a start below the previous end counts as overlap. After an extent of blocks
                // 10 to 13, a start at 14 passes and a start at 13 is bad.
                if (prev != nullptr && KOLMFileSysTreeKeyLess(i.start, prev->End())) {
                  bad++;
                }
                if (i.defined() && W::Pblk(i.value) != kBase * i.start.objId() + i.start.word1()) {
                  bad++;
                }
                prev = &i;
              }
              cache.ReadUnlock();
            } else {
              FsI out;
              const uint64_t obj = 1 + rng() % 2, b = rng() % kBlocks;
              cache.ReadLock();
              const TSK_ReturnStatus s = cache.LookupCacheOnlyUnlocked(key(obj, b), &out);
              cache.ReadUnlock();
              // The block is compared only for a defined TSK_OK answer; the statuses tolerated
              // below carry no mapping to check here.
              if (s == TSK_OK && out.defined() && W::Pblk(out.value) != kBase * obj + b) {
                bad++;
              }
              if (s != TSK_OK && s != TSK_NOT_FOUND && s != TSK_BAD_PARAM) {
                bad++;
              }
            }
            reads++;
            // The read hold is already released here, so a yielding reader does not keep the
            // writer out.
            KOLMFiber::Yield();
          }
        },
        "cache-reader"));
  }
  // The writer is joined first because it alone sets stop, and the readers loop until they see it.
  writer->Join();
  for (KOLMFiber* f : readers) {
    f->Join();
  }
  EXPECT_EQ(bad.load(), 0u);
  // These floors keep an idle run from passing with bad at zero. The read floor is a total of
  // 64000 over all readers, not a minimum for each.
  EXPECT_GT(writes.load(), 1000u);
  EXPECT_GT(reads.load(), 1000u * kReaders);
}

}  // namespace
