// Readers and a writer of a shared extent cache go on while its frozen layer
// is written into the tree, over three freeze-flush-drop rounds: between any
// two entries of a flush a scan through the tree, a lookup and a live write
// complete (so none waits for the whole flush), and every reader sees each
// block once with the physical block every layer agrees on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kolm/logical/cache_writeback.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/physical_log.h"
#include "tests/logical/cache_samples.h"
#include "tests/storage/store_layout.h"

namespace {

using namespace cachetest;

const ZARNUUID kVol = Uuid(0x71, 0x72);
constexpr uint64_t kObj = 3;
// Blocks [0, kKept) only ever gain extents; [kKept, kSpan) are also deleted.
constexpr uint64_t kKept = 512;
constexpr uint64_t kSpan = 1024;
// Block b is at physical block P(b) in every layer: runs of 16 blocks apart,
// so that extents join within a run only and each layer keeps many entries.
constexpr uint64_t kRun = 16;
uint64_t P(uint64_t b) { return 100000 + b + 1000 * (b / kRun); }
constexpr int kReaders = 12;
constexpr int kRounds = 3;
// How many yields a flush's pause waits for the others before it counts a stall.
constexpr int kPatience = 5000000;

FsC::Key FK(uint64_t block) { return {kVol, 1, FileKey(kObj, block)}; }

class CacheFrozenStressTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    daemonSizedCache_ = true;
    KOLMChunk* chunk = OpenCCMapStore(2000);
    ASSERT_NE(chunk, nullptr);
    fs_ = std::make_shared<KOLMFileSysTree>();
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return fs_->Create(txn, chunk, 0); }), TSK_OK);
    for (uint64_t from = 1; from < kSpan; from += 200) {
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                  TSK_ReturnStatus s = TSK_OK;
                  for (uint64_t b = from; b < std::min(from + 200, kSpan) && s == TSK_OK; b += 2) {
                    s = fs_->InsertRange(txn, FileKey(kObj, b), W::MakeExtent(1, P(b)));
                  }
                  return s;
                }),
                TSK_OK);
    }
    shared_.SetPhysicalLog(server_->GetPhysicalLog());
  }
  void TearDown() override {
    shared_.Clear();
    fs_.reset();
    StoreTest::TearDown();
  }

  std::shared_ptr<KOLMFileSysTree> fs_;
  FsC::ConcurrentCache shared_;
};

TEST_F(CacheFrozenStressTest, ReadersAndAWriterGoOnWhileTheFrozenLayerIsFlushed) {
  for (uint64_t b = 0; b < kSpan; b += 2) {
    ASSERT_EQ(shared_.InsertInterval(FK(b), Ext(kObj, b, 1, P(b)), fs_), TSK_OK);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> scans{0}, lookups{0}, writes{0}, bad{0};
  std::atomic<int> faultCount{0};
  auto fault = [&](const std::string& what) {
    if (faultCount.fetch_add(1) < 5) {
      ADD_FAILURE() << what;
    }
    bad++;
  };

  KOLMFiber* writer = KOLMFiber_CreateOn(
      2,
      [&] {
        std::mt19937_64 rng(7);
        while (!stop.load()) {
          const uint64_t s = rng() % kSpan, n = 1 + rng() % 8;
          const uint64_t e = std::min(s + n, (s / kRun + 1) * kRun);
          TSK_ReturnStatus st;
          if (s >= kKept && rng() % 3 == 0) {
            st = shared_.Delete(FK(s), FileKey(kObj, e), fs_);
          } else {
            const uint64_t to = s < kKept ? std::min(e, kKept) : e;
            st = shared_.InsertInterval(FK(s), Ext(kObj, s, to - s, P(s)), fs_);
          }
          if (st != TSK_OK) {
            fault("write: " + std::string(TSK_ReturnStatusToString(st)));
          }
          writes++;
          KOLMFiber::Yield();
        }
      },
      "frozen-writer");

  std::vector<KOLMFiber*> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.push_back(KOLMFiber_CreateOn(
        3 + r % 5,
        [&, r] {
          std::mt19937_64 rng(100 + r);
          while (!stop.load()) {
            if (r % 2 == 0) {
              // A whole scan: each block once at its physical block, none of
              // the kept ones missing.
              std::vector<int> seen(kSpan, 0);
              FsC::ExternalIterator it;
              TSK_ReturnStatus s = shared_.InitScan(FK(0), FileKey(kObj, kSpan), fs_, &it);
              while (s == TSK_OK && !it.AtEnd()) {
                const FsI& i = it.Current();
                for (uint64_t k = 0; k < i.Len(); k++) {
                  const uint64_t b = i.start.word1() + k;
                  if (b >= kSpan || seen[b]++ != 0 || W::Pblk(i.value) + k != P(b)) {
                    fault("scan: block " + std::to_string(b) + " in " + i.String());
                  }
                }
                s = it.Advance();
              }
              if (s != TSK_OK) {
                fault("scan: " + std::string(TSK_ReturnStatusToString(s)));
              }
              for (uint64_t b = 0; b < kKept; b++) {
                if (seen[b] != 1) {
                  fault("scan: kept block " + std::to_string(b) + " missing");
                }
              }
              scans++;
            } else {
              const uint64_t b = rng() % kSpan;
              FsI out;
              const TSK_ReturnStatus s = shared_.Lookup(FK(b), fs_, &out);
              if (out.defined() && W::Pblk(out.value) + (b - out.start.word1()) != P(b)) {
                fault("lookup: block " + std::to_string(b) + " in " + out.String());
              }
              if (s != TSK_OK && s != TSK_NOT_FOUND && s != TSK_BAD_PARAM) {
                fault("lookup: " + std::string(TSK_ReturnStatusToString(s)));
              }
              lookups++;
            }
            KOLMFiber::Yield();
          }
        },
        "frozen-reader"));
  }

  // Between two entries of a flush (no lock held) the others must get on: the
  // pause waits for a scan, a lookup and a write to complete.
  uint64_t gaps = 0, stalls = 0;
  auto pause = [&] {
    gaps++;
    if (stalls > 0) {
      return;  // one stall says it; the rest of the flush need not wait
    }
    const uint64_t s0 = scans.load(), l0 = lookups.load(), w0 = writes.load();
    int waited = 0;
    while ((scans.load() == s0 || lookups.load() == l0 || writes.load() == w0) &&
           waited < kPatience) {
      KOLMFiber::Yield();
      waited++;
    }
    if (waited == kPatience) {
      stalls++;
    }
  };
  KOLMFiber* flusher = KOLMFiber_CreateOn(
      1,
      [&] {
        for (int round = 0; round < kRounds; round++) {
          const uint64_t w0 = writes.load();
          while (writes.load() < w0 + 300 && bad.load() == 0) {
            KOLMFiber::Yield();
          }
          shared_.WriteLock();
          EXPECT_EQ(shared_.FreezeLocked(), TSK_OK);
          shared_.WriteUnlock();
          EXPECT_GT(shared_.frozenSize(), 16u);
          EXPECT_EQ(shared_.FlushFrozen(pause), TSK_OK);
          shared_.DropFrozen();
        }
      },
      "frozen-flusher");
  flusher->Join();
  stop = true;
  writer->Join();
  for (KOLMFiber* f : readers) {
    f->Join();
  }
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(stalls, 0u) << "a flush's entries held the others out";
  EXPECT_GT(gaps, 3u * 16);
  EXPECT_GT(scans.load(), gaps);
  EXPECT_GT(lookups.load(), gaps);
}

}  // namespace
