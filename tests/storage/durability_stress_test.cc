// Durability of commits on the file back end: a durable commit syncs its journal record
// through the asynchronous queue (never on a manager thread), syncing can be switched off,
// new objects are synced with their directory, and a power cut that drops every write not
// yet synced leaves a store that opens and holds every commit that returned.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/platform/crc32.h"
#include "kolm/runtime/async_io.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/hostlib/platform.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/file_backend.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/power_loss_be.h"
#include "tests/storage/store_layout.h"

namespace {

constexpr uint32_t kShift = 13;
constexpr uint64_t kBlockSize = 1ull << kShift;

using PowerLossBE = KOLMTestPowerLossBE;

// The image a committer writes into its block `blk` in round `round`: the block's home in its
// header and a body made from both numbers.
std::vector<uint8_t> Image(const ZARNUUID& root, uint64_t homeBlk, uint64_t blk, uint32_t round) {
  std::vector<uint8_t> img(kBlockSize, 0);
  KOLMHeader h;
  h.rawChunkUUID = root;
  h.rawBlkNum = homeBlk;
  h.cksumAlg = KOLMCksumAlgCrc32;
  h.blkSizeShift = kShift;
  h.blkType = KOLM_BLK_TYPE_PHYSICAL_TEST;
  h.version = KOLMHeaderVersion;
  KOLMHeaderEncode(h, img.data());
  for (uint64_t i = KOLMHeader::kSize; i < kBlockSize; i++) {
    img[i] = static_cast<uint8_t>(round * 31 + blk * 7 + i * 13);
  }
  const uint32_t crc = Crc32_Compute(img.data() + 4, kBlockSize - 4, 0);
  for (int i = 0; i < 4; i++) {
    img[i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  return img;
}

// The queue's engine, and whether the object files use O_DIRECT: then every record goes out
// with its own sync, several at once.
struct DurabilitySetup {
  bool fallback;
  bool direct;
  const char* name;
};
void PrintTo(const DurabilitySetup& s, std::ostream* os) { *os << s.name; }

class DurabilityTest : public ::testing::TestWithParam<DurabilitySetup> {
 protected:
  void SetUp() override {
    KOLMAsyncIO_ForceFallback(GetParam().fallback);
    platform_.useODirect = GetParam().direct;
    ASSERT_TRUE(KOLMFiber_Init(8, false, true, false));
    KOLMSetManager(&manager_);
  }
  void TearDown() override {
    KOLMSetManager(nullptr);
    KOLMFiber_Exit();
    KOLMAsyncIO_ForceFallback(false);
  }

  // Runs `fn` in a fiber of manager 0 (this thread runs its loop meanwhile) with the block
  // cache up.
  template <typename F>
  void WithCache(F fn) {
    KOLMFiber_CreateOn(
        0,
        [&] {
          KOLMBlockCache& cache = manager_.cache->blockCache();
          EXPECT_EQ(cache.Init(32768, kBlockSize, 1, KOLMDefaultPLogMaxPagesPerTxn, false), TSK_OK);
          fn(&cache);
          cache.Exit();
          KOLMFiber_RequestExit();
        },
        "durability", true);
    KOLMFiber_RunLoop();
  }

  // A server on `dir` with a file back end (or `be`, which it then owns).
  std::unique_ptr<KOLMServer> NewServer(const ZARNUUID& uuid, bool sync,
                                        KOLMObjStoreBackend::FileBE* be = nullptr) {
    KOLMParam param;
    param.dir = dir_.path();
    param.metaBlkShift = kShift;
    param.syncWrites = sync;
    auto server = std::make_unique<KOLMServer>(nullptr, param, uuid);
    if (be == nullptr) {
      KOLMObjStoreBackend::Backend* made = nullptr;
      EXPECT_EQ(KOLMObjStoreInit(server.get(), &platform_, false, nullptr, &made), TSK_OK);
      server->SetBackend(made);
    } else {
      EXPECT_EQ(be->BackendInit(dir_.path(), GetParam().direct), TSK_OK);
      be->Attach(false, &platform_, server.get());
      server->SetBackend(be);
    }
    return server;
  }

  // Lays out a store with a CCMap of `blocks` blocks and creates its log.
  void Format(KOLMServer* server, KOLMBlockCache* cache, uint64_t blocks) {
    StoreLayoutOptions options;
    options.plogBlocks = KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks;
    options.ccmapBlocks = blocks;
    ASSERT_EQ(LayOutStore(server, options, &layout_), TSK_OK);
    ASSERT_EQ(server->GetPhysicalLog()->Create(cache), TSK_OK);
  }

  static KOLMChunk* CCMap(KOLMServer* server) {
    KOLMChunk* chunk = nullptr;
    EXPECT_EQ(KOLMFindChunk(nullptr, server, server->GetUUID(), KOLMChunkCategory_Sub,
                            KOLMSubChunkType_CCMap, &chunk),
              TSK_OK);
    return chunk;
  }

  uint64_t HomeBlock(uint64_t blk) const {
    return layout_.subChunks[KOLMSubChunkType_CCMap].offset / kBlockSize + blk;
  }

  // One transaction that writes Image(blk, round) into block `blk`, committed and made
  // durable as the logical log does it (Commit, then FlushDrain).
  TSK_ReturnStatus DurableCommit(KOLMServer* server, KOLMChunk* chunk, uint64_t blk,
                                 uint32_t round) {
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMPhysicalTxn txn;
    TSK_ReturnStatus status = log->Begin(&txn, KOLMDefaultPLogPagesPerTxn);
    if (status != TSK_OK) {
      return status;
    }
    KOLMBlockCacheEntOpaque* e = nullptr;
    status = KOLMBlockCacheGet(chunk, blk, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e, &txn);
    if (status == TSK_OK) {
      const std::vector<uint8_t> img = Image(server->GetUUID(), HomeBlock(blk), blk, round);
      memcpy(KOLMBlockCacheData(e), img.data(), img.size());
      KOLMBlockCacheMarkDirty(&txn, e);
      KOLMBlockCacheRelease(e, &txn);
    }
    txn.Commit(false);
    return status == TSK_OK ? log->FlushDrain(false) : status;
  }

  std::vector<uint8_t> Home(const ZARNUUID& root, uint64_t blk) {
    std::vector<uint8_t> bytes(kBlockSize, 0);
    const std::string path = dir_.path() + "/" + KOLMUUIDToString(root);
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), kBlockSize, static_cast<off_t>(HomeBlock(blk) * kBlockSize)),
              static_cast<ssize_t>(kBlockSize));
    close(fd);
    return bytes;
  }

  KOLMManager manager_;
  KOLMPlatform platform_;
  TempDir dir_;
  StoreLayout layout_;
};

// Each durable commit syncs the journal's object before it returns, through the queue: the
// ring's fsync or a helper thread's fdatasync, never a manager's own thread.
TEST_P(DurabilityTest, DurableCommitSyncsTheJournalThroughTheQueue) {
  WithCache([&](KOLMBlockCache* cache) {
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    auto server = NewServer(uuid, true);
    Format(server.get(), cache, 8);
    KOLMChunk* chunk = CCMap(server.get());
    KOLMJournalNS::Journal& journal = server->GetPhysicalLog()->journal();
    // Only direct writes report their own failure: only then do records overlap.
    EXPECT_EQ(journal.SyncedWritesOverlap(), GetParam().direct);
    for (uint32_t round = 1; round <= 3; round++) {
      const uint64_t queued = KOLMAsyncIO_DataSyncCount();
      const uint64_t journalSyncs = journal.GetNumSyncs();
      ASSERT_EQ(DurableCommit(server.get(), chunk, 0, round), TSK_OK);
      EXPECT_GE(journal.GetNumSyncs(), journalSyncs + 1) << "round " << round;
      // The journal record, then the home object before the checkpoint.
      EXPECT_GE(KOLMAsyncIO_DataSyncCount(), queued + 1) << "round " << round;
    }
    EXPECT_EQ(KOLMAsyncIO_DataSyncsOnManagerThreads(), 0u);
    EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
  });
}

// With syncing off a commit syncs nothing; the checkpoint at the exit still orders the journal
// before the home blocks and those before the journal's truncation.
TEST_P(DurabilityTest, SyncingSwitchedOffSyncsOnlyCheckpoints) {
  WithCache([&](KOLMBlockCache* cache) {
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    const uint64_t before = KOLMAsyncIO_DataSyncCount();
    auto server = NewServer(uuid, false);
    Format(server.get(), cache, 8);
    EXPECT_FALSE(server->GetPhysicalLog()->journal().SyncedWritesOverlap());
    (void)before;
    const uint64_t formatted = KOLMAsyncIO_DataSyncCount();
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMPhysicalTxn txn;
    ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    KOLMBlockCacheEntOpaque* e = nullptr;
    ASSERT_EQ(KOLMBlockCacheGet(CCMap(server.get()), 0,
                                KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e, &txn),
              TSK_OK);
    const std::vector<uint8_t> img = Image(server->GetUUID(), HomeBlock(0), 0, 1);
    memcpy(KOLMBlockCacheData(e), img.data(), img.size());
    KOLMBlockCacheMarkDirty(&txn, e);
    KOLMBlockCacheRelease(e, &txn);
    txn.Commit(false);
    EXPECT_EQ(KOLMAsyncIO_DataSyncCount(), formatted);
    ASSERT_EQ(log->FlushDrain(false), TSK_OK);
    EXPECT_GT(KOLMAsyncIO_DataSyncCount(), formatted);
    EXPECT_EQ(log->Exit(), TSK_OK);
  });
}

// A new object's file and its directory entry are synced before Create returns; growing an
// object syncs its new length.
TEST_P(DurabilityTest, NewAndGrownObjectsAreSynced) {
  WithCache([&](KOLMBlockCache*) {
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    auto server = NewServer(uuid, true);
    KOLMObjStoreBackend::Backend* be = server->GetBackend();
    uint64_t before = KOLMAsyncIO_DataSyncCount();
    ZARNUUID object;
    ASSERT_EQ(be->Create(16 * kBlockSize, false, nullptr, &object), TSK_OK);
    EXPECT_GE(KOLMAsyncIO_DataSyncCount(), before + 2);  // the file and the directory
    KOLMObjHandleStruct* handle = nullptr;
    ASSERT_EQ(be->Open(object, 0, &handle), TSK_OK);
    before = KOLMAsyncIO_DataSyncCount();
    ASSERT_EQ(be->Grow(handle, 16 * kBlockSize), TSK_OK);
    EXPECT_GE(KOLMAsyncIO_DataSyncCount(), before + 1);
    ASSERT_EQ(be->Close(&handle), TSK_OK);
    EXPECT_EQ(KOLMAsyncIO_DataSyncsOnManagerThreads(), 0u);
  });
}

// 64 fibers commit durably, each into a block of its own, until the power is cut at a random
// moment. The store then opens on what was synced alone and holds, for every fiber, the
// image of its last commit that returned (or of the one after it, which may have become
// durable without returning), never a torn or older one.
TEST_P(DurabilityTest, EveryReturnedCommitSurvivesAPowerCut) {
  constexpr unsigned kFibers = 64;
  constexpr unsigned kRounds = 3;
  std::mt19937 rng(2212);
  for (unsigned round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    std::vector<std::atomic<uint32_t>> acked(kFibers);
    // The cut comes after a random number of returned commits, at no particular step.
    const uint64_t cutAfter = 16 + rng() % 400;
    WithCache([&](KOLMBlockCache* cache) {
      auto* be = new PowerLossBE();
      auto server = NewServer(uuid, true, be);
      Format(server.get(), cache, kFibers);
      KOLMChunk* chunk = CCMap(server.get());
      std::atomic<bool> stop{false};
      std::vector<KOLMFiber*> fibers;
      for (unsigned f = 0; f < kFibers; f++) {
        fibers.push_back(KOLMFiber_CreateOn(
            static_cast<int>(1 + f % (KOLMFiber_GetIOManagers() - 1)),
            [&, f] {
              for (uint32_t r = 1; !stop.load(); r++) {
                if (DurableCommit(server.get(), chunk, f, r) != TSK_OK) {
                  return;
                }
                acked[f] = r;
              }
            },
            "committer"));
      }
      auto total = [&] {
        uint64_t n = 0;
        for (unsigned f = 0; f < kFibers; f++) {
          n += acked[f].load();
        }
        return n;
      };
      // Commits that stop before the cut (a failed write) fail the test; they never hang it.
      EXPECT_TRUE(WaitUntil([&] { return total() >= cutAfter; }))
          << total() << " commits returned before the cut, " << cutAfter << " expected";
      KOLMFiber_Usleep(rng() % 2000);
      be->Cut();
      stop = true;
      for (KOLMFiber* fiber : fibers) {
        fiber->Join();
      }
      server->GetPhysicalLog()->Exit();
      be->Restore();  // the server owns the back end: before it goes
      server.reset();
    });
    uint64_t total = 0;
    for (unsigned f = 0; f < kFibers; f++) {
      total += acked[f].load();
    }
    EXPECT_GE(total, cutAfter);
    WithCache([&](KOLMBlockCache* cache) {
      auto server = NewServer(uuid, true);
      ASSERT_EQ(server->GetPhysicalLog()->Open(cache, uuid), TSK_OK);
      EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
    });
    for (unsigned f = 0; f < kFibers; f++) {
      const uint32_t a = acked[f].load();
      const std::vector<uint8_t> home = Home(uuid, f);
      const bool last = a > 0 && home == Image(uuid, HomeBlock(f), f, a);
      const bool next = home == Image(uuid, HomeBlock(f), f, a + 1);
      const bool never = a == 0 && home == std::vector<uint8_t>(kBlockSize, 0);
      ASSERT_TRUE(last || next || never) << "fiber " << f << " acknowledged round " << a;
    }
  }
}

// What the wait hook of the next test reaches: it runs on a Begin's fiber, without the log's
// mutex, after the Begin gave its pages back to wait.
struct CutInTheWait {
  PowerLossBE* be = nullptr;
  KOLMBaton* release = nullptr;  // lets the open transaction commit, which flushes
  unsigned cutAt = 0;            // the hook call that cuts the power
  std::atomic<unsigned> calls{0};
};
CutInTheWait* gCutInTheWait = nullptr;

// The cut comes while every waiting Begin is between giving back its pages and looking at the
// log again: each waits in the hook until the failed flush has paralysed the log.
void CutPowerInTheWait(KOLMPhysicalLog* log) {
  CutInTheWait& c = *gCutInTheWait;
  if (c.calls.fetch_add(1) + 1 == c.cutAt) {
    c.be->Cut();
    c.release->Post();
  }
  EXPECT_TRUE(WaitUntil([&] { return log->state() == KOLMPhysicalLog::kParalyzed; }));
}

// A group closes while one transaction is open: fibers wait for its durability; a writer of
// the next group changes the open transaction's block, so the two groups fold and further
// Begins wait for the folded group to be sealed. The power is cut and the open transaction's
// commit makes the flush fail. Every waiter returns the failure; none waits on for a wake-up
// that came while it was not yet listening.
TEST_P(DurabilityTest, WaitersOfAClosingGroupFailWhenThePowerIsCut) {
  constexpr unsigned kWaiters = 8;
  ZARNUUID uuid;
  KOLMUUIDGen(&uuid);
  WithCache([&](KOLMBlockCache* cache) {
    auto* be = new PowerLossBE();
    auto server = NewServer(uuid, true, be);
    Format(server.get(), cache, 8);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    ASSERT_EQ(DurableCommit(server.get(), chunk, 1, 1), TSK_OK);

    KOLMBaton release;
    KOLMFiber* holder = KOLMFiber_CreateOn(
        1,
        [&] {
          KOLMPhysicalTxn txn;
          ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
          KOLMBlockCacheEntOpaque* e = nullptr;
          ASSERT_EQ(
              KOLMBlockCacheGet(chunk, 0, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e, &txn),
              TSK_OK);
          const std::vector<uint8_t> img = Image(uuid, HomeBlock(0), 0, 1);
          memcpy(KOLMBlockCacheData(e), img.data(), img.size());
          KOLMBlockCacheMarkDirty(&txn, e);
          KOLMBlockCacheRelease(e, &txn);
          release.Wait();
          txn.Commit(false);
        },
        "holder");
    ASSERT_TRUE(WaitUntil([&] { return log->numOpenTxns() == 1; }));

    std::atomic<unsigned> returned{0};
    std::vector<TSK_ReturnStatus> durable(kWaiters, TSK_OK);
    std::vector<TSK_ReturnStatus> begun(kWaiters, TSK_OK);
    std::vector<KOLMFiber*> fibers;
    for (unsigned i = 0; i < kWaiters; i++) {
      fibers.push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + i % (KOLMFiber_GetIOManagers() - 1)),
          [&, i] {
            durable[i] = log->WaitDurable();
            returned++;
          },
          "durable"));
    }
    ASSERT_TRUE(WaitUntil([&] { return log->state() == KOLMPhysicalLog::kDrain; }));
    KOLMFiber_CreateOn(
        2,
        [&] {
          KOLMPhysicalTxn txn;
          ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
          KOLMBlockCacheEntOpaque* e = nullptr;
          ASSERT_EQ(KOLMBlockCacheGet(chunk, 0, KOLMCacheFlagExclusive, &e, &txn), TSK_OK);
          const std::vector<uint8_t> img = Image(uuid, HomeBlock(0), 0, 2);
          memcpy(KOLMBlockCacheData(e), img.data(), img.size());
          KOLMBlockCacheMarkDirty(&txn, e);
          KOLMBlockCacheRelease(e, &txn);
          txn.Commit(false);
        },
        "folder")
        ->Join();
    ASSERT_EQ(log->numFolds(), 1u);

    CutInTheWait cut;
    cut.be = be;
    cut.release = &release;
    cut.cutAt = kWaiters;
    gCutInTheWait = &cut;
    KOLMPhysicalLog::SetBeginWaitHook(&CutPowerInTheWait);
    for (unsigned i = 0; i < kWaiters; i++) {
      fibers.push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + i % (KOLMFiber_GetIOManagers() - 1)),
          [&, i] {
            KOLMPhysicalTxn txn;
            begun[i] = log->Begin(&txn, KOLMDefaultPLogPagesPerTxn);
            txn.Commit(false);
            returned++;
          },
          "begin"));
    }
    EXPECT_TRUE(WaitUntil([&] { return returned.load() == 2 * kWaiters; }))
        << returned.load() << " of " << 2 * kWaiters << " waiters returned";
    KOLMPhysicalLog::SetBeginWaitHook(nullptr);
    if (returned.load() != 2 * kWaiters) {
      log->ParalyzePlog(TSK_IO_ERROR);  // wakes the stuck ones, so that the test can end
    }
    holder->Join();
    for (KOLMFiber* fiber : fibers) {
      fiber->Join();
    }
    gCutInTheWait = nullptr;
    EXPECT_EQ(cut.calls.load(), kWaiters);
    for (unsigned i = 0; i < kWaiters; i++) {
      EXPECT_EQ(durable[i], TSK_IO_ERROR) << "durability waiter " << i;
      EXPECT_EQ(begun[i], TSK_IO_ERROR) << "Begin " << i;
    }
    EXPECT_EQ(log->Exit(), TSK_IO_ERROR);
    be->Restore();
    server.reset();
  });
  // The commit before the cut is there; the one cut off is not.
  WithCache([&](KOLMBlockCache* cache) {
    auto server = NewServer(uuid, true);
    ASSERT_EQ(server->GetPhysicalLog()->Open(cache, uuid), TSK_OK);
    EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
  });
  EXPECT_EQ(Home(uuid, 1), Image(uuid, HomeBlock(1), 1, 1));
  EXPECT_EQ(Home(uuid, 0), std::vector<uint8_t>(kBlockSize, 0));
}

// Two groups split at a drain and a block that both change: group A (blocks 0 and 1, round 2)
// drains while B's first transaction (block 2, round 3) begins beside it; once A is sealed a
// second transaction of B changes block 0 again (round 3). The power is cut before each batch
// or sync of the run in turn. After the restart every group is whole or absent, in order, and
// every group whose wait returned is there: block 0 holds A's image only with B absent.
TEST_P(DurabilityTest, SplitGroupsSharingABlockReplayRightAfterAPowerCutAtEachStep) {
  // Runs the scenario on a fresh store, cut before op `cutAt` of it (none: UINT64_MAX); gives
  // back how many ops it made and which waits returned.
  struct Outcome {
    uint64_t ops = 0;
    bool aDurable = false;
    bool bDurable = false;
    ZARNUUID uuid;
  };
  auto run = [&](uint64_t cutAt) {
    Outcome out;
    KOLMUUIDGen(&out.uuid);
    const ZARNUUID uuid = out.uuid;
    WithCache([&](KOLMBlockCache* cache) {
      auto* be = new PowerLossBE();
      auto server = NewServer(uuid, true, be);
      Format(server.get(), cache, 8);
      KOLMPhysicalLog* log = server->GetPhysicalLog();
      KOLMChunk* chunk = CCMap(server.get());
      for (uint64_t b = 0; b < 3; b++) {
        ASSERT_EQ(DurableCommit(server.get(), chunk, b, 1), TSK_OK);
      }
      auto write = [&](KOLMPhysicalTxn* txn, uint64_t blk, uint32_t round) {
        KOLMBlockCacheEntOpaque* e = nullptr;
        if (KOLMBlockCacheGet(chunk, blk, KOLMCacheFlagExclusive, &e, txn) != TSK_OK) {
          return;
        }
        const std::vector<uint8_t> img = Image(uuid, HomeBlock(blk), blk, round);
        memcpy(KOLMBlockCacheData(e), img.data(), img.size());
        KOLMBlockCacheMarkDirty(txn, e);
        KOLMBlockCacheRelease(e, txn);
      };
      const uint64_t start = be->Ops();
      if (cutAt != UINT64_MAX) {
        be->CutBeforeOp(cutAt);
      }
      KOLMPhysicalTxn a;
      ASSERT_EQ(log->Begin(&a, KOLMDefaultPLogPagesPerTxn), TSK_OK);
      write(&a, 0, 2);
      write(&a, 1, 2);
      const uint64_t groupA = a.group();
      TSK_ReturnStatus aStatus = TSK_FAILURE;
      KOLMFiber* waiter = KOLMFiber_CreateOn(
          1, [&] { aStatus = log->WaitDurable(groupA); }, "wait-a");
      ASSERT_TRUE(WaitUntil([&] { return log->state() == KOLMPhysicalLog::kDrain; }));
      uint64_t groupB = 0;
      KOLMFiber_CreateOn(
          2,
          [&] {
            KOLMPhysicalTxn b;
            ASSERT_EQ(log->Begin(&b, KOLMDefaultPLogPagesPerTxn), TSK_OK);
            groupB = b.group();
            write(&b, 2, 3);
            b.Commit(false);
          },
          "b1")
          ->Join();
      EXPECT_EQ(groupB, groupA + 1);  // began while A drained: the next group
      a.Commit(false);
      waiter->Join();
      TSK_ReturnStatus bStatus = TSK_FAILURE;
      KOLMPhysicalTxn b2;
      if (log->Begin(&b2, KOLMDefaultPLogPagesPerTxn) == TSK_OK) {
        EXPECT_EQ(b2.group(), groupB);
        write(&b2, 0, 3);
        b2.Commit(false);
        bStatus = log->WaitDurable(groupB);
      }
      EXPECT_EQ(log->numFolds(), 0u);
      out.ops = be->Ops() - start;
      out.aDurable = aStatus == TSK_OK;
      out.bDurable = bStatus == TSK_OK;
      log->Exit();
      be->Restore();
      server.reset();
    });
    return out;
  };
  const Outcome whole = run(UINT64_MAX);
  ASSERT_TRUE(whole.aDurable && whole.bDurable);
  ASSERT_GT(whole.ops, 2u);
  for (uint64_t cut = 0; cut <= whole.ops; cut++) {
    SCOPED_TRACE("cut before op " + std::to_string(cut));
    const Outcome o = run(cut);
    WithCache([&](KOLMBlockCache* cache) {
      auto server = NewServer(o.uuid, true);
      ASSERT_EQ(server->GetPhysicalLog()->Open(cache, o.uuid), TSK_OK);
      EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
    });
    const ZARNUUID& u = o.uuid;
    const bool aThere = Home(u, 1) == Image(u, HomeBlock(1), 1, 2);
    const bool bThere = Home(u, 2) == Image(u, HomeBlock(2), 2, 3);
    EXPECT_TRUE(aThere || Home(u, 1) == Image(u, HomeBlock(1), 1, 1));
    EXPECT_TRUE(bThere || Home(u, 2) == Image(u, HomeBlock(2), 2, 1));
    EXPECT_TRUE(aThere || !bThere);  // B never without A
    EXPECT_TRUE(aThere || !o.aDurable);
    EXPECT_TRUE(bThere || !o.bDurable);
    const uint32_t want0 = bThere ? 3 : aThere ? 2 : 1;
    EXPECT_EQ(Home(u, 0), Image(u, HomeBlock(0), 0, want0));
  }
}

// Two records in flight: group A's record is held on its way to the disk while group B's is
// written behind it, and the journal's object is synced then (as the kernel's write-back may
// put B on the disk at any time); the power is cut before A's write gets through. B's wait
// must not return success, and after the restart neither group is there: a restart never
// replays a record past one that is not there.
TEST_P(DurabilityTest, ARecordSyncedPastAnUnwrittenOneNeverCounts) {
  ZARNUUID uuid;
  KOLMUUIDGen(&uuid);
  WithCache([&](KOLMBlockCache* cache) {
    auto* be = new PowerLossBE();
    auto server = NewServer(uuid, true, be);
    Format(server.get(), cache, 8);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    for (uint64_t b = 0; b < 3; b++) {
      ASSERT_EQ(DurableCommit(server.get(), chunk, b, 1), TSK_OK);
    }
    auto write = [&](KOLMPhysicalTxn* txn, uint64_t blk, uint32_t round) {
      KOLMBlockCacheEntOpaque* e = nullptr;
      ASSERT_EQ(KOLMBlockCacheGet(chunk, blk, KOLMCacheFlagExclusive, &e, txn), TSK_OK);
      const std::vector<uint8_t> img = Image(uuid, HomeBlock(blk), blk, round);
      memcpy(KOLMBlockCacheData(e), img.data(), img.size());
      KOLMBlockCacheMarkDirty(txn, e);
      KOLMBlockCacheRelease(e, txn);
    };
    KOLMBaton release;
    be->HoldNextWriteBatch(&release);
    const uint64_t written = be->WrittenBatches();
    // A: block 0, and a transaction on block 2 that holds A's drain until B has begun.
    KOLMPhysicalTxn a;
    ASSERT_EQ(log->Begin(&a, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    write(&a, 0, 2);
    KOLMPhysicalTxn late;
    ASSERT_EQ(log->Begin(&late, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    write(&late, 2, 2);
    const uint64_t groupA = a.group();
    a.Commit(false);
    std::atomic<int> aStatus{-1};
    KOLMFiber* waitA = KOLMFiber_CreateOn(
        1, [&] { aStatus = static_cast<int>(log->WaitDurable(groupA)); }, "wait-a");
    ASSERT_TRUE(WaitUntil([&] { return log->state() == KOLMPhysicalLog::kDrain; }));
    KOLMPhysicalTxn b;
    ASSERT_EQ(log->Begin(&b, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    const uint64_t groupB = b.group();
    EXPECT_EQ(groupB, groupA + 1);
    late.Commit(false);  // A is sealed; its record goes out and is held
    write(&b, 1, 3);
    b.Commit(false);
    std::atomic<int> bStatus{-1};
    KOLMFiber* waitB = KOLMFiber_CreateOn(
        2, [&] { bStatus = static_cast<int>(log->WaitDurable(groupB)); }, "wait-b");
    // B's record is written, and synced, while A's is still held.
    ASSERT_TRUE(WaitUntil([&] { return be->WrittenBatches() == written + 1; }));
    KOLMChunk* root =
        server->FindChunk(uuid, KOLMChunkCategory_Raw, KOLMSubChunkType_Unused);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(be->Sync(static_cast<KOLMRawChunk*>(root)->GetHandle()), TSK_OK);
    KOLMFiber_Usleep(20000);
    EXPECT_EQ(bStatus.load(), -1) << "B counted as durable before A";
    EXPECT_EQ(aStatus.load(), -1);
    be->Cut();
    release.Post();
    waitA->Join();
    waitB->Join();
    EXPECT_NE(aStatus.load(), static_cast<int>(TSK_OK));
    EXPECT_NE(bStatus.load(), static_cast<int>(TSK_OK));
    log->Exit();
    be->Restore();
    server.reset();
  });
  WithCache([&](KOLMBlockCache* cache) {
    auto server = NewServer(uuid, true);
    ASSERT_EQ(server->GetPhysicalLog()->Open(cache, uuid), TSK_OK);
    EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
  });
  for (uint64_t blk = 0; blk < 3; blk++) {
    EXPECT_EQ(Home(uuid, blk), Image(uuid, HomeBlock(blk), blk, 1)) << "block " << blk;
  }
}

constexpr const char* kKillChildEnv = "KOLM_DURABLE_KILL_CHILD";
constexpr unsigned kKillFibers = 64;

// Only ever run by KilledProcessKeepsEveryReturnedCommit, in a process of its own: 64 fibers
// commit durably into blocks of their own on the store named by the environment, noting each
// returned round in a file, until the process ends abruptly after a given number of them.
TEST_P(DurabilityTest, DISABLED_KillChild) {
  const char* args = getenv(kKillChildEnv);
  ASSERT_NE(args, nullptr);
  std::istringstream in(args);
  std::string uuidText;
  std::string acksPath;
  uint64_t ccmapOffset = 0;
  uint64_t killAfter = 0;
  in >> uuidText >> ccmapOffset >> acksPath >> killAfter;
  ZARNUUID uuid;
  ASSERT_EQ(KOLMUUIDFromString(uuidText, &uuid), TSK_OK);
  layout_.subChunks[KOLMSubChunkType_CCMap].offset = ccmapOffset;
  const std::string dir = acksPath.substr(0, acksPath.rfind('/'));
  const int acks = open(acksPath.c_str(), O_RDWR);
  ASSERT_GE(acks, 0);
  WithCache([&](KOLMBlockCache* cache) {
    KOLMParam param;
    param.dir = dir;
    param.metaBlkShift = kShift;
    auto server = std::make_unique<KOLMServer>(nullptr, param, uuid);
    KOLMObjStoreBackend::Backend* be = nullptr;
    ASSERT_EQ(KOLMObjStoreInit(server.get(), &platform_, false, nullptr, &be), TSK_OK);
    server->SetBackend(be);
    ASSERT_EQ(server->GetPhysicalLog()->Open(cache, uuid), TSK_OK);
    KOLMChunk* chunk = CCMap(server.get());
    std::atomic<uint64_t> total{0};
    for (unsigned f = 0; f < kKillFibers; f++) {
      KOLMFiber_CreateOn(
          static_cast<int>(1 + f % (KOLMFiber_GetIOManagers() - 1)),
          [&, f] {
            for (uint32_t r = 1;; r++) {
              if (DurableCommit(server.get(), chunk, f, r) != TSK_OK) {
                return;
              }
              pwrite(acks, &r, sizeof(r), static_cast<off_t>(f * sizeof(r)));
              if (total.fetch_add(1) + 1 >= killAfter) {
                _exit(KOLMCrashPointExitStatus);  // no flush, no close: as a kill
              }
            }
          },
          "committer", true);
    }
    ASSERT_TRUE(WaitUntil([] { return false; }));
  });
}

// A process killed while 64 fibers commit: after a restart every commit that returned is
// there, whole (the page cache survives a killed process; the journal's replay does the rest).
TEST_P(DurabilityTest, KilledProcessKeepsEveryReturnedCommit) {
  ZARNUUID uuid;
  KOLMUUIDGen(&uuid);
  WithCache([&](KOLMBlockCache* cache) {
    auto server = NewServer(uuid, true);
    Format(server.get(), cache, kKillFibers);
    EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
  });
  const std::string acksPath = dir_.File("acks");
  {
    std::vector<uint32_t> zeros(kKillFibers, 0);
    const int fd = open(acksPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size() * 4, 0),
              static_cast<ssize_t>(zeros.size() * 4));
    close(fd);
  }
  std::ostringstream env;
  env << kKillChildEnv << "=" << KOLMUUIDToString(uuid) << ' '
      << layout_.subChunks[KOLMSubChunkType_CCMap].offset << ' ' << acksPath << ' '
      << (200 + std::random_device()() % 800);
  const std::string test =
      std::string("Engines/DurabilityTest.DISABLED_KillChild/") + GetParam().name;
  ASSERT_EQ(RunTestChild(test, env.str(), dir_.File("child.log")), KOLMCrashPointExitStatus);
  std::vector<uint32_t> acked(kKillFibers, 0);
  {
    const int fd = open(acksPath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, acked.data(), acked.size() * 4, 0), static_cast<ssize_t>(acked.size() * 4));
    close(fd);
  }
  WithCache([&](KOLMBlockCache* cache) {
    auto server = NewServer(uuid, true);
    ASSERT_EQ(server->GetPhysicalLog()->Open(cache, uuid), TSK_OK);
    EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
  });
  uint64_t total = 0;
  for (unsigned f = 0; f < kKillFibers; f++) {
    const uint32_t a = acked[f];
    total += a;
    const std::vector<uint8_t> home = Home(uuid, f);
    const bool last = a > 0 && home == Image(uuid, HomeBlock(f), f, a);
    const bool next = home == Image(uuid, HomeBlock(f), f, a + 1);
    const bool never = a == 0 && home == std::vector<uint8_t>(kBlockSize, 0);
    ASSERT_TRUE(last || next || never) << "fiber " << f << " acknowledged round " << a;
  }
  EXPECT_GT(total, 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, DurabilityTest,
                         ::testing::Values(DurabilitySetup{false, false, "Ring"},
                                           DurabilitySetup{true, false, "Fallback"},
                                           DurabilitySetup{false, true, "RingDirect"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
