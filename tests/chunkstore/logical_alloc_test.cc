// Data-block reservations: the reservation manager's buckets, the allocation
// server on a formatted store (sequence numbers, reserve, release around
// reference counts, running out of space, release after a killed process)
// and the allocation client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "kolm/fsck/payload_growth.h"
#include "kolm/runtime/layout.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/data_bitmap.h"
#include "kolm/chunkstore/logical_alloc.h"
#include "kolm/trees/tree_instances.h"
#include "tests/fsck/format_fixture.h"

namespace {

using namespace KOLMLogicalAllocNS;

ZARNUUID UUIDOf(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}

// ---------------------------------------------------------------------------
// The reservation manager alone.

class ReservationManagerTest : public ::testing::Test {
 protected:
  Reservation Res(KOLMChunkStore* dcs, uint64_t lsn, uint64_t first, uint64_t n) {
    return Reservation{ResID{dcs, lsn}, 0, Extent{first, n}};
  }
  // Bucket (or kRetired) of the reservation with `lsn`; -1 when absent.
  int Where(uint64_t lsn) {
    for (size_t i = 0; i <= ReservationManager::kRetired; i++) {
      for (const Reservation& r : mgr_.list(i)) {
        if (r.id.lsn == lsn) return static_cast<int>(i);
      }
    }
    return -1;
  }
  Extent Take(KOLMChunkStore* dcs, uint64_t n, uint64_t* lsn) {
    Extent e;
    KOLMMutexGuard g(mutex_);
    EXPECT_TRUE(mgr_.GetExtentFromReserve(dcs, n, &e, lsn));
    return e;
  }

  KOLMMutex mutex_;
  KOLMCond cond_;
  ReservationManager mgr_{&mutex_, &cond_};
  KOLMChunkStore a_{UUIDOf(1, 1)};
  KOLMChunkStore b_{UUIDOf(2, 0)};
};

TEST_F(ReservationManagerTest, BucketsByFreeBlocks) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 0}, {2, 1},  {4, 1},
                                                 {5, 2}, {16, 2}, {17, 3}, {UINT64_MAX, 3}};
  for (auto [n, bucket] : cases) {
    EXPECT_EQ(KOLMReservationBucket(n), bucket) << n;
  }
}

TEST_F(ReservationManagerTest, ExtentsComeFromTheAskedBucketThenLargerThenSmaller) {
  mgr_.AddReservations({Res(&a_, 1, 100, 20), Res(&a_, 2, 200, 3), Res(&a_, 3, 300, 1)});
  EXPECT_EQ(Where(1), 3);
  EXPECT_EQ(Where(2), 1);
  EXPECT_EQ(Where(3), 0);
  uint64_t lsn = 0;
  // 2 from the 3-block one; its last block moves to bucket 0.
  EXPECT_EQ(Take(&a_, 2, &lsn), (Extent{200, 2}));
  EXPECT_EQ(lsn, 2u);
  EXPECT_EQ(Where(2), 0);
  // 30: all 20 of the bucket-3 one, which retires.
  EXPECT_EQ(Take(&a_, 30, &lsn), (Extent{100, 20}));
  EXPECT_EQ(lsn, 1u);
  EXPECT_EQ(Where(1), static_cast<int>(ReservationManager::kRetired));
  // Bucket 0 holds lsn 2 and 3 in order: the smaller lsn first.
  EXPECT_EQ(Take(&a_, 1, &lsn), (Extent{202, 1}));
  EXPECT_EQ(lsn, 2u);
  EXPECT_EQ(Take(&a_, 5, &lsn), (Extent{300, 1}));
  EXPECT_EQ(lsn, 3u);
  Extent e;
  KOLMMutexGuard g(mutex_);
  EXPECT_FALSE(mgr_.GetExtentFromReserve(&a_, 1, &e, &lsn));
  EXPECT_EQ(mgr_.NumReservations(), 3u);
}

TEST_F(ReservationManagerTest, FallsBackToSmallerBucketsAndKeepsStoresApart) {
  mgr_.AddReservations({Res(&b_, 9, 900, 10), Res(&a_, 7, 700, 10), Res(&a_, 4, 400, 10)});
  // Sorted by store, then lsn.
  ASSERT_EQ(mgr_.list(2).size(), 3u);
  EXPECT_EQ(mgr_.list(2).front().id.lsn, 4u);
  EXPECT_EQ(mgr_.list(2).back().id.dcs, &b_);
  uint64_t lsn = 0;
  EXPECT_EQ(Take(&a_, 17, &lsn), (Extent{400, 10}));
  EXPECT_EQ(lsn, 4u);
  EXPECT_EQ(Take(&b_, 3, &lsn), (Extent{900, 3}));
  EXPECT_EQ(lsn, 9u);
  EXPECT_EQ(Where(9), 2);  // 7 left: still bucket 2
}

TEST_F(ReservationManagerTest, ReleaseDropsUsersAndDrainsTakeWhatIsDone) {
  mgr_.AddReservations({Res(&a_, 1, 100, 2), Res(&a_, 2, 200, 8)});
  uint64_t lsn = 0;
  Take(&a_, 2, &lsn);  // retires lsn 1 with one user
  Take(&a_, 2, &lsn);  // lsn 2 keeps 6 blocks, one user
  ResSet set;
  set.Add(ResID{&a_, 1});
  ResSet other;
  other.Add(ResID{&a_, 2});
  other.Add(ResID{&b_, 5});  // matches nothing
  set.Aggregate(other);
  EXPECT_EQ(set.NumRefs(), 3u);

  std::list<Reservation> out;
  bool drained = false;
  mgr_.GetDrainedReservations(false, false, &out, &drained);
  EXPECT_TRUE(out.empty());  // the retired one still has its user
  mgr_.Release(set);
  EXPECT_EQ(set.NumRefs(), 1u);  // only the entry that matched nothing keeps its count
  mgr_.GetDrainedReservations(false, false, &out, &drained);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().id.lsn, 1u);
  EXPECT_FALSE(drained);
  mgr_.GetDrainedReservations(true, false, &out, &drained);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().free, (Extent{202, 6}));
  EXPECT_TRUE(drained);
  EXPECT_EQ(mgr_.NumReservations(), 0u);
}

// ---------------------------------------------------------------------------
// The allocation server and client on a formatted single-store volume store.

constexpr const char* kChildEnv = "KOLM_ALLOC_CRASH_CHILD";

class AllocTest : public FormatTest {
 protected:
  void FormatStore() {
    Start(SmallParam());
    ASSERT_EQ(Format(), TSK_OK);
    // The test's allocation server is the store's only one.
    CloseLLog();
    FindStores();
  }
  void FindStores() {
    OnFiber([&] {
      ASSERT_EQ(server_->FindDataChunkStore(0, &dcs_), TSK_OK);
      ASSERT_EQ(KOLMFindChunk(dcs_, server_, dcs_->GetUUID(), KOLMChunkCategory_Concat,
                              KOLMConcatChunkType_DataPayload, &data_),
                TSK_OK);
      ASSERT_EQ(KOLMFindChunk(dcs_, server_, dcs_->GetUUID(), KOLMChunkCategory_Concat,
                              KOLMConcatChunkType_Bitmap, &bitmap_),
                TSK_OK);
    });
    ASSERT_NE(dcs_, nullptr);
    allocServer_ = std::make_unique<AllocServer>(dcs_, server_->GetPhysicalLog());
  }

  // Opens the store a killed child left in `dir`, replaying its log.
  void Adopt(const std::string& dir, const ZARNUUID& uuid) {
    KOLMParam param = SmallParam();
    manager_ = std::make_unique<KOLMManager>();
    manager_->params.blockCacheNumBlks = 32768;
    manager_->params.useMoreCpus = true;
    manager_->params.metaBlkShift = param.metaBlkShift;
    manager_->params.dataBlkShift = param.dataBlkShift;
    KOLMSetManager(manager_.get());
    OnFiber([&] { ASSERT_EQ(manager_->cache->Init(manager_.get()), TSK_OK); });
    param.dir = dir;
    auto server = std::make_unique<KOLMServer>(manager_.get(), param, uuid);
    KOLMObjStoreBackend::Backend* be = nullptr;
    ASSERT_EQ(KOLMObjStoreInit(server.get(), &platform_, false, nullptr, &be), TSK_OK);
    server->SetBackend(be);
    server_ = server.get();
    servers_.push_back(std::move(server));
    OnFiber([&] {
      ASSERT_EQ(server_->GetPhysicalLog()->Open(&manager_->cache->blockCache(), uuid), TSK_OK);
    });
    formatted_ = true;
    FindStores();
  }

  // A reservation of exactly n blocks recorded as Reserve records one.
  void ReserveRun(uint64_t n, uint64_t* lsn, uint64_t* first) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                uint64_t got = 0;
                TSK_ReturnStatus s = data_->AllocDataBlk(txn, n, 0, first, &got);
                if (s == TSK_OK && got != n) s = TSK_FAILURE;
                if (s == TSK_OK) s = KOLMNewLSN(Client(), dcs_, txn, lsn);
                if (s == TSK_OK) {
                  s = dcs_->Tree<KOLMReserveUndoTree>()->Insert(
                      txn, KOLMReserveUndoTreeKey::Make(Client(), *lsn),
                      KOLMReserveUndoTreeVal::Make(*first, n));
                }
                return s;
              }),
              TSK_OK);
  }
  void AddRef(uint64_t first, uint64_t n) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                return dcs_->Tree<KOLMRefCountTree>()->InsertRange(
                    txn, KOLMRefCountTreeKey::Make(first), KOLMRefCountTreeVal::Make(n, 1));
              }),
              TSK_OK);
  }
  // The record of `lsn`; TSK_NOT_FOUND when there is none.
  TSK_ReturnStatus Record(uint64_t lsn, Extent* e) {
    TSK_ReturnStatus s = TSK_OK;
    OnFiber([&] {
      KOLMPhysicalTxn ro(server_->GetPhysicalLog(), false, KOLMDefaultPagesPerROTxn, true);
      KOLMReserveUndoTreeKey k;
      KOLMReserveUndoTreeVal v;
      s = dcs_->Tree<KOLMReserveUndoTree>()->LookupRange(
          &ro, KOLMReserveUndoTreeKey::Make(Client(), lsn),
          KOLMReserveUndoTreeKey::Make(Client(), lsn + 1), &k, &v);
      if (s == TSK_OK) *e = Extent{v.first(), v.count()};
    });
    return s;
  }
  // Allocation bits of [first, first + n) from the bitmap blocks.
  std::vector<bool> Bits(uint64_t first, uint64_t n) {
    std::vector<bool> bits;
    const uint64_t p = KOLMNumEntPerBitmap(uint64_t{1} << server_->param_.metaBlkShift);
    OnFiber([&] {
      KOLMPhysicalTxn ro(server_->GetPhysicalLog(), false, KOLMDefaultPagesPerROTxn, true);
      for (uint64_t v = first; v < first + n; v++) {
        KOLMBlockCacheEntOpaque* e = nullptr;
        ASSERT_EQ(KOLMBlockCacheGet(bitmap_, v / p, KOLMCacheFlagShared, &e, &ro), TSK_OK);
        bits.push_back(KOLMBitmapTestBit(static_cast<uint8_t*>(KOLMBlockCacheData(e)), v % p));
        KOLMBlockCacheRelease(e, &ro);
      }
    });
    return bits;
  }
  // Allocated exactly where [first + a, first + b) ranges of `refs` are.
  static std::vector<bool> Want(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& refs,
                                uint64_t allocatedFrom = UINT64_MAX) {
    std::vector<bool> want(n, false);
    for (auto [a, b] : refs) {
      for (uint64_t i = a; i < b; i++) want[i] = true;
    }
    for (uint64_t i = allocatedFrom; i < n; i++) want[i] = true;
    return want;
  }
  ZARNUUID Client() const { return server_->GetUUID(); }

  KOLMChunkStore* dcs_ = nullptr;
  KOLMChunk* data_ = nullptr;
  KOLMChunk* bitmap_ = nullptr;
  std::unique_ptr<AllocServer> allocServer_;
};

TEST_F(AllocTest, SequenceNumbersStartAtOneAndCountPerUUID) {
  FormatStore();
  const ZARNUUID a = UUIDOf(0x1234, UINT64_MAX);  // its successor carries into word 0
  const ZARNUUID b = UUIDOf(0x1235, 0);
  std::vector<uint64_t> got;
  for (const ZARNUUID* u : {&a, &a, &b, &a}) {
    uint64_t lsn = 0;
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return KOLMNewLSN(*u, dcs_, txn, &lsn); }), TSK_OK);
    got.push_back(lsn);
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 1, 3}));
}

TEST_F(AllocTest, ReleaseFreesWhatNoReferenceHolds) {
  FormatStore();
  uint64_t lsn = 0;
  uint64_t s = 0;
  ReserveRun(100, &lsn, &s);
  AddRef(s + 10, 10);
  AddRef(s + 50, 10);
  EXPECT_EQ(Bits(s, 100), Want(100, {}, 0));
  bool reserved = false;
  OnFiber([&] { reserved = allocServer_->IsReserved(Client(), Extent{s + 99, 5}); });
  EXPECT_TRUE(reserved);
  RefIntervalSet set;
  OnFiber([&] { ASSERT_EQ(allocServer_->GetAllReservedExtents(Client(), &set), TSK_OK); });
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.begin()->start.block(), s);
  EXPECT_EQ(set.begin()->Len(), 100u);

  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = allocServer_->Release(Client(), {ResID{dcs_, lsn}}); });
  ASSERT_EQ(status, TSK_OK);
  EXPECT_EQ(Bits(s, 100), Want(100, {{10, 20}, {50, 60}}));
  Extent e;
  EXPECT_EQ(Record(lsn, &e), TSK_NOT_FOUND);
  OnFiber([&] { reserved = allocServer_->IsReserved(Client(), Extent{s, 100}); });
  EXPECT_FALSE(reserved);
  // Releasing it again finds no record.
  OnFiber([&] { status = allocServer_->Release(Client(), {ResID{dcs_, lsn}}); });
  EXPECT_EQ(status, TSK_NOT_FOUND);
}

TEST_F(AllocTest, OutOfDataSpaceLeavesEverythingAsItWas) {
  FormatStore();
  KOLMFormat::DisableGrow();
  // Take every free block but the last 5.
  uint64_t total = 0;
  for (;;) {
    uint64_t first = 0;
    uint64_t got = 0;
    const uint64_t want = std::min<uint64_t>(4096, 65023 - 5 - total);
    if (want == 0) break;
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                return data_->AllocDataBlk(txn, want, 0, &first, &got);
              }),
              TSK_OK);
    total += got;
  }
  // The last 5 are reserved and made durable; then the space runs out.
  std::list<Reservation> out;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = allocServer_->Reserve(Client(), &out); });
  EXPECT_EQ(status, TSK_NO_SPACE);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().free.numBlks, 5u);
  Extent e;
  const uint64_t reserved = out.front().id.lsn;
  ASSERT_EQ(Record(reserved, &e), TSK_OK);
  EXPECT_EQ(e, out.front().free);
  // Nothing at all left: no reservation, and the log still works.
  out.clear();
  OnFiber([&] { status = allocServer_->Reserve(Client(), &out); });
  EXPECT_EQ(status, TSK_NO_SPACE);
  EXPECT_TRUE(out.empty());
  OnFiber([&] { EXPECT_EQ(server_->GetPhysicalLog()->FlushDrain(false), TSK_OK); });
  EXPECT_TRUE(server_->IsHealthy());
  uint64_t lsn = 0;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return KOLMNewLSN(Client(), dcs_, txn, &lsn); }),
            TSK_OK);
  EXPECT_EQ(lsn, reserved + 1);  // the failed rounds used no sequence number

  // A client sees the same.
  AllocClient client;
  ASSERT_EQ(client.Init(Client(), dcs_, server_->GetPhysicalLog()), TSK_OK);
  Extent got;
  Allocation a{&got};
  OnFiber([&] { status = client.Alloc(dcs_, 3, &a, false, nullptr); });
  EXPECT_EQ(status, TSK_NO_SPACE);
  KOLMFormat::EnableGrow();
}

TEST_F(AllocTest, ClientCutsReservationsAndWriteBackReleasesThem) {
  FormatStore();
  AllocClient client;
  ASSERT_EQ(client.Init(Client(), dcs_, server_->GetPhysicalLog()), TSK_OK);
  Extent e1;
  Extent e2;
  Extent zero{7, 7};
  Allocation a1{&e1};
  Allocation a2{&e2};
  Allocation a0{&zero};
  OnFiber([&] {
    ASSERT_EQ(client.Alloc(dcs_, 0, &a0, false, nullptr), TSK_OK);
    ASSERT_EQ(client.Alloc(dcs_, 10, &a1, false, nullptr), TSK_OK);
    ASSERT_EQ(client.Alloc(dcs_, 30, &a2, false, nullptr), TSK_OK);
  });
  EXPECT_EQ(zero, (Extent{0, 0}));
  EXPECT_EQ(e1.numBlks, 10u);
  EXPECT_EQ(e2.numBlks, 30u);
  EXPECT_EQ(a1.dcs, dcs_);
  EXPECT_EQ(a1.lsn, a2.lsn);  // one 4096-block reservation serves both
  EXPECT_EQ(e2.blkAddr, e1.blkAddr + 10);
  Extent rec;
  ASSERT_EQ(Record(a1.lsn, &rec), TSK_OK);
  EXPECT_EQ(rec.numBlks, kReserveBlocks);
  // The first allocation is referenced; the logical log then drops both users.
  AddRef(e1.blkAddr, 10);
  ResSet set;
  set.Add(ResID{dcs_, a1.lsn});
  set.Add(ResID{dcs_, a2.lsn});
  client.manager().Release(set);
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = client.WriteBack(true, false); });
  ASSERT_EQ(status, TSK_OK);
  EXPECT_TRUE(client.drained());
  EXPECT_EQ(Record(a1.lsn, &rec), TSK_NOT_FOUND);
  EXPECT_EQ(Bits(rec.blkAddr, 40), Want(40, {{0, 10}}));
  // Drained: no more allocations.
  OnFiber([&] { status = client.Alloc(dcs_, 1, &a1, false, nullptr); });
  EXPECT_EQ(status, TSK_DRAINED);
}

// Below kReserveAheadBlocks left the client reserves the next run on its own fiber: the
// allocation that empties the first run is served from the second without a reserve of its
// own. A drain takes the run reserved ahead with the rest, and a quiesced client starts no
// reserve ahead.
TEST_F(AllocTest, ClientReservesAheadOfItsCallers) {
  FormatStore();
  AllocClient client;
  ASSERT_EQ(client.Init(Client(), dcs_, server_->GetPhysicalLog()), TSK_OK);
  auto reservations = [&] {
    KOLMMutexGuard guard(client.mutex());
    return client.manager().NumReservations();
  };
  constexpr uint64_t kLeft = 100;
  Extent first;
  Extent last;
  Allocation a{&first};
  Allocation b{&last};
  OnFiber([&] {
    ASSERT_EQ(client.Alloc(dcs_, kReserveBlocks - kLeft, &a, false, nullptr), TSK_OK);
    ASSERT_EQ(first.numBlks, kReserveBlocks - kLeft);
    EXPECT_TRUE(WaitUntil([&] { return reservations() == 2; }));
    // The rest of the first run, then a block of the second.
    ASSERT_EQ(client.Alloc(dcs_, kLeft, &b, false, nullptr), TSK_OK);
    EXPECT_EQ(b.lsn, a.lsn);
    ASSERT_EQ(client.Alloc(dcs_, 1, &b, false, nullptr), TSK_OK);
    EXPECT_NE(b.lsn, a.lsn);
    EXPECT_EQ(reservations(), 2u);
  });
  Extent rec;
  EXPECT_EQ(Record(b.lsn, &rec), TSK_OK);
  ResSet set;
  set.Add(ResID{dcs_, a.lsn});
  set.Add(ResID{dcs_, a.lsn});
  set.Add(ResID{dcs_, b.lsn});
  client.manager().Release(set);
  TSK_ReturnStatus status = TSK_FAILURE;
  OnFiber([&] {
    status = client.WriteBack(true, false);
    client.Quiesce();
  });
  ASSERT_EQ(status, TSK_OK);
  EXPECT_EQ(Record(a.lsn, &rec), TSK_NOT_FOUND);
  EXPECT_EQ(Record(b.lsn, &rec), TSK_NOT_FOUND);
  EXPECT_EQ(reservations(), 0u);
  // A quiesced client (after a fresh Init) reserves only when its callers need it.
  ASSERT_EQ(client.Init(Client(), dcs_, server_->GetPhysicalLog()), TSK_OK);
  OnFiber([&] {
    client.Quiesce();
    ASSERT_EQ(client.Alloc(dcs_, kReserveBlocks - kLeft, &a, false, nullptr), TSK_OK);
    KOLMFiber_Usleep(20000);
    EXPECT_EQ(reservations(), 1u);
  });
}

TEST_F(AllocTest, ClientAtItsReservationLimitCannotBlockWithoutALog) {
  FormatStore();
  AllocClient client;
  ASSERT_EQ(client.Init(Client(), dcs_, server_->GetPhysicalLog()), TSK_OK);
  client.SetReservationLimit(1);
  Extent e;
  Allocation a{&e};
  TSK_ReturnStatus status = TSK_OK;
  LogCapture log;
  OnFiber([&] {
    ASSERT_EQ(client.Alloc(dcs_, kReserveBlocks, &a, false, nullptr), TSK_OK);
    status = client.Alloc(dcs_, 1, &a, false, nullptr);
  });
  EXPECT_EQ(status, TSK_WOULD_BLOCK);
  EXPECT_TRUE(LogCapture::Contains("LOGALLOC: caller cannot block\n"));
}

// Only ever run by the crash test, in a process of its own: reserves 100
// blocks with references at 10-19 and 50-59, makes that durable and dies at
// the armed crash point of its release.
TEST_F(AllocTest, DISABLED_ReleaseCrashChild) {
  const char* args = getenv(kChildEnv);
  ASSERT_NE(args, nullptr);
  std::istringstream in(args);
  std::string info;
  uint32_t point = 0;
  in >> info >> point;
  FormatStore();
  uint64_t lsn = 0;
  uint64_t s = 0;
  ReserveRun(100, &lsn, &s);
  AddRef(s + 10, 10);
  AddRef(s + 50, 10);
  Flush();
  {
    std::ofstream out(info);
    out << dir_.path() << ' ' << KOLMUUIDToString(Client()) << ' ' << lsn << ' ' << s << '\n';
  }
  server_->SetCrashPoint(point);
  OnFiber([&] { (void)allocServer_->Release(Client(), {ResID{dcs_, lsn}}); });
  ADD_FAILURE() << "crash point " << point << " passed";
}

TEST_F(AllocTest, ReleaseKilledAtACrashPointIsFinishedByRecovery) {
  for (uint32_t point : {KOLMCrashPoint_ReleaseFreedGap, KOLMCrashPoint_ReleaseStepCommitted,
                         KOLMCrashPoint_ReleaseFreedTail, KOLMCrashPoint_ReleaseDone}) {
    SCOPED_TRACE("crash point " + std::to_string(point));
    const std::string info = dir_.File("child.info");
    const std::string env = std::string(kChildEnv) + "=" + info + " " + std::to_string(point);
    ASSERT_EQ(RunTestChild("AllocTest.DISABLED_ReleaseCrashChild", env, dir_.File("child.log")),
              KOLMCrashPointExitStatus);
    std::string childDir;
    std::string uuidText;
    uint64_t lsn = 0;
    uint64_t s = 0;
    {
      std::ifstream in(info);
      in >> childDir >> uuidText >> lsn >> s;
    }
    ASSERT_FALSE(childDir.empty());
    ZARNUUID uuid;
    ASSERT_EQ(KOLMUUIDFromString(uuidText, &uuid), TSK_OK);
    Adopt(childDir, uuid);

    // Whatever survived is consistent: the record covers a tail of the run,
    // all still allocated; before it only the references hold blocks.
    Extent rec;
    const TSK_ReturnStatus found = Record(lsn, &rec);
    uint64_t from = 100;
    if (found == TSK_OK) {
      ASSERT_EQ(rec.blkAddr + rec.numBlks, s + 100);
      ASSERT_GE(rec.blkAddr, s);
      from = rec.blkAddr - s;
    } else {
      ASSERT_EQ(found, TSK_NOT_FOUND);
    }
    EXPECT_EQ(Bits(s, 100), Want(100, {{10, 20}, {50, 60}}, from));

    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = allocServer_->SignalRecovered(uuid); });
    ASSERT_EQ(status, TSK_OK);
    EXPECT_EQ(Record(lsn, &rec), TSK_NOT_FOUND);
    EXPECT_EQ(Bits(s, 100), Want(100, {{10, 20}, {50, 60}}));
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(childDir, ec);
  }
}

}  // namespace
