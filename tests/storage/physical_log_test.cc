// The physical log and its transactions on a store laid out in a file back end, with the
// process's block cache: crashes at every step of a group flush followed by a restart, the
// replay's checks, the group state machine, page admission and its repayment, nesting, and
// the failures that paralyse the log. Object files are checked with plain pread.
#include "kolm/storage/physical_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/crc32.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/journal.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_txn.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/store_layout.h"

extern char** environ;

namespace {

constexpr uint32_t kShift = 13;
constexpr uint64_t kTxnBlocks = 50;
constexpr const char* kChildEnv = "KOLM_PLOG_CRASH_CHILD";

std::vector<uint8_t> PreadFile(const std::string& path, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes(length, 0);
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(pread(fd, bytes.data(), length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    close(fd);
  }
  return bytes;
}

void PwriteFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Where the test blocks live: the CCMap sub-chunk of the root object.
struct Place {
  ZARNUUID root;
  std::string path;  // the root object's file
  uint64_t blockSize = 0;
  uint64_t ccmapOffset = 0;  // bytes into the root object
  uint64_t plogOffset = 0;   // the journal's, in the same object (not passed to crash children)

  uint64_t HomeOffset(uint64_t blk) const { return ccmapOffset + blk * blockSize; }

  // The image the test expects at block `blk` of the CCMap: a header naming the block's home,
  // a body made from (blk, seed), and the CRC-32 of bytes 4 to the end in bytes 0-3.
  std::vector<uint8_t> Image(uint64_t blk, uint8_t seed) const {
    std::vector<uint8_t> img(blockSize, 0);
    KOLMHeader h;
    h.rawChunkUUID = root;
    h.rawBlkNum = HomeOffset(blk) / blockSize;
    h.cksumAlg = KOLMCksumAlgCrc32;
    h.blkSizeShift = static_cast<uint8_t>(__builtin_ctzll(blockSize));
    h.blkType = KOLM_BLK_TYPE_PHYSICAL_TEST;
    h.version = KOLMHeaderVersion;
    KOLMHeaderEncode(h, img.data());
    for (uint64_t i = KOLMHeader::kSize; i < blockSize; i++) {
      img[i] = static_cast<uint8_t>(seed * 31 + blk * 7 + i * 13);
    }
    const uint32_t crc = Crc32_Compute(img.data() + 4, blockSize - 4, 0);
    for (int i = 0; i < 4; i++) {
      img[i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    return img;
  }
  std::vector<uint8_t> Home(uint64_t blk) const {
    return PreadFile(path, HomeOffset(blk), blockSize);
  }
};

std::string PlaceToText(const Place& p) {
  std::ostringstream out;
  out << KOLMUUIDToString(p.root) << ' ' << p.path << ' ' << p.blockSize << ' ' << p.ccmapOffset;
  return out.str();
}

// A test store's server; destroying it closes its objects, as a stopped server does.
using ServerPtr = std::unique_ptr<KOLMServer>;

// Runtime, process manager and block cache for the tests and for the crash child.
class PlogEnv : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    KOLMSetManager(&manager_);
  }
  void TearDown() override {
    KOLMSetManager(nullptr);
    FiberRuntimeTest::TearDown();
  }

  // Runs `body` in a fiber of manager 0 with a block cache of `entries` blocks of 2^shift
  // bytes; the cache's page managers must balance when it exits. Log lines are collected
  // meanwhile (LogCapture::Contains).
  template <typename F>
  void WithCache(F body, uint32_t shift = kShift, uint32_t entries = 32768) {
    LogCapture capture;
    RunOnMain([&] {
      KOLMBlockCache& cache = manager_.cache->blockCache();
      ASSERT_EQ(cache.Init(entries, 1u << shift, 1, KOLMDefaultPLogMaxPagesPerTxn, false), TSK_OK);
      body(&cache);
      cache.Exit();
    });
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  }

  ServerPtr NewServer(const std::string& dir, const ZARNUUID& uuid, uint32_t shift,
                      bool readOnly = false) {
    KOLMParam param;
    param.dir = dir;
    param.metaBlkShift = shift;
    param.readOnly = readOnly;
    auto server = std::make_unique<KOLMServer>(nullptr, param, uuid);
    KOLMObjStoreBackend::Backend* be = nullptr;
    EXPECT_EQ(KOLMObjStoreInit(server.get(), &platform_, false, nullptr, &be), TSK_OK);
    server->SetBackend(be);
    return server;
  }

  static KOLMChunk* CCMap(KOLMServer* server) {
    KOLMChunk* chunk = nullptr;
    EXPECT_EQ(KOLMFindChunk(nullptr, server, server->GetUUID(), KOLMChunkCategory_Sub,
                            KOLMSubChunkType_CCMap, &chunk),
              TSK_OK);
    return chunk;
  }

  // Writes Image(blk, seed) into block `blk` of the CCMap through the cache in `txn` (null:
  // the fiber's current transaction).
  static void Dirty(KOLMPhysicalTxn* txn, KOLMChunk* chunk, const Place& place, uint64_t blk,
                    uint8_t seed) {
    KOLMBlockCacheEntOpaque* e = nullptr;
    ASSERT_EQ(KOLMBlockCacheGet(chunk, blk, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e, txn),
              TSK_OK);
    const std::vector<uint8_t> img = place.Image(blk, seed);
    memcpy(KOLMBlockCacheData(e), img.data(), img.size());
    KOLMBlockCacheMarkDirty(txn, e);
    KOLMBlockCacheRelease(e, txn);
  }

  KOLMManager manager_;
  KOLMPlatform platform_;
};

class PhysicalLogTest : public PlogEnv {
 protected:
  // Lays out a store whose CCMap holds `ccmapBlocks` blocks and formats its physical log.
  ServerPtr NewStore(uint32_t shift, uint64_t ccmapBlocks, Place* place, KOLMBlockCache* cache) {
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    ServerPtr server = NewServer(dir_.path(), uuid, shift);
    StoreLayoutOptions options;
    options.plogBlocks = KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks;
    options.ccmapBlocks = ccmapBlocks;
    StoreLayout layout;
    EXPECT_EQ(LayOutStore(server.get(), options, &layout), TSK_OK);
    place->root = uuid;
    place->path = ObjectPath(server.get(), uuid);
    place->blockSize = layout.blockSize;
    place->ccmapOffset = layout.subChunks[KOLMSubChunkType_CCMap].offset;
    place->plogOffset = layout.subChunks[KOLMSubChunkType_PLog].offset;
    EXPECT_EQ(server->GetPhysicalLog()->Create(cache), TSK_OK);
    return server;
  }

  // The server again after a stop or a crash: its log opened, which replays.
  ServerPtr Restart(const Place& place, uint32_t shift, KOLMBlockCache* cache,
                    TSK_ReturnStatus want = TSK_OK) {
    ServerPtr server = NewServer(dir_.path(), place.root, shift);
    EXPECT_EQ(server->GetPhysicalLog()->Open(cache, place.root), want);
    return server;
  }

  static uint64_t FlushCount() {
    uint64_t n = 0;
    for (unsigned i = 0; i < KOLMFiber_GetIOManagers(); i++) {
      n += KOLMGetStatCounters(static_cast<int>(i))[KOLMStat_PLogFlushCount];
    }
    return n;
  }

  // Units of the block cache's page manager that nobody holds.
  static uint64_t FreePages() {
    return KOLMPhysicalLog::GetCachePageMgr()->memSystem().FreeUnits();
  }
  static uint64_t AllPages() { return KOLMPhysicalLog::GetCachePageMgr()->memSystem().numUnits(); }

  // Runs `fn` on a fiber of manager `m` and waits for it.
  template <typename F>
  static void On(int m, F fn) {
    KOLMFiber_CreateOn(m, std::move(fn), "plog-test")->Join();
  }

  // Starts the crash child on the store and returns its exit status (-1: it did not exit).
  int RunCrashChild(const Place& place, uint32_t shift, uint32_t point) {
    std::ostringstream args;
    args << PlaceToText(place) << ' ' << shift << ' ' << point;
    const std::string env = std::string(kChildEnv) + "=" + args.str();
    return RunTestChild("PhysicalLogCrashChild.DISABLED_CommitWithCrashPoint", env,
                        dir_.File("child.log"));
  }

  TempDir dir_;
};

// Only ever run by RunCrashChild, in a process of its own: changes 50 blocks in one forced
// transaction whose flush ends the process at the armed crash point.
class PhysicalLogCrashChild : public PlogEnv {};

TEST_F(PhysicalLogCrashChild, DISABLED_CommitWithCrashPoint) {
  const char* args = getenv(kChildEnv);
  ASSERT_NE(args, nullptr);
  std::istringstream in(args);
  std::string uuidText;
  Place place;
  uint32_t shift = 0;
  uint32_t point = 0;
  in >> uuidText >> place.path >> place.blockSize >> place.ccmapOffset >> shift >> point;
  ASSERT_EQ(KOLMUUIDFromString(uuidText, &place.root), TSK_OK);
  const std::string dir = place.path.substr(0, place.path.rfind('/'));
  WithCache(
      [&](KOLMBlockCache* cache) {
        ServerPtr server = NewServer(dir, place.root, shift);
        KOLMPhysicalLog* log = server->GetPhysicalLog();
        ASSERT_EQ(log->Open(cache, place.root), TSK_OK);
        KOLMChunk* chunk = CCMap(server.get());
        KOLMPhysicalTxn txn;
        ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
        for (uint64_t b = 0; b < kTxnBlocks; b++) {
          Dirty(&txn, chunk, place, b, 2);
        }
        server->SetCrashPoint(point);
        txn.Commit(true);
        ADD_FAILURE() << "crash point " << point << " passed";
      },
      shift);
}

// For each crash point of a group flush: the child commits a new image of 50 blocks and dies
// at the point; after a restart every block shows the new image from the commit of the
// record on (point 13), and the old image before it. The store's block size is not fixed:
// the points around the commit also run with 4 KiB and 16 KiB blocks.
TEST_F(PhysicalLogTest, CrashAtEveryFlushStepLeavesTheGroupWholeOrAbsent) {
  struct Case {
    uint32_t shift;
    uint32_t point;
    bool homeBeforeRestart;  // written back before the crash
    bool durable;            // new images after the restart
  };
  const Case cases[] = {
      {13, 10, false, false}, {13, 11, false, false}, {13, 12, false, false},
      {13, 13, false, true},  {13, 14, true, true},   {13, 15, true, true},
      {13, 16, true, true},   {12, 12, false, false}, {12, 13, false, true},
      {14, 12, false, false}, {14, 13, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("shift " + std::to_string(c.shift) + " point " + std::to_string(c.point));
    Place place;
    WithCache(
        [&](KOLMBlockCache* cache) {
          ServerPtr server = NewStore(c.shift, 64, &place, cache);
          for (uint64_t b = 0; b < kTxnBlocks; b++) {
            PwriteFile(place.path, place.HomeOffset(b), place.Image(b, 1));
          }
          EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
        },
        c.shift);
    ASSERT_EQ(RunCrashChild(place, c.shift, c.point), KOLMCrashPointExitStatus);
    for (uint64_t b = 0; b < kTxnBlocks; b++) {
      ASSERT_EQ(place.Home(b), place.Image(b, c.homeBeforeRestart ? 2 : 1)) << "block " << b;
    }
    WithCache(
        [&](KOLMBlockCache* cache) {
          ServerPtr server = Restart(place, c.shift, cache);
          EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
        },
        c.shift);
    for (uint64_t b = 0; b < kTxnBlocks; b++) {
      ASSERT_EQ(place.Home(b), place.Image(b, c.durable ? 2 : 1)) << "block " << b;
    }
  }
}

// Records handed to the replay as the journal would: every image is checked before any is
// written, each is written at its own raw location, in the store's block size.
TEST_F(PhysicalLogTest, ReplayChecksEveryImageBeforeWritingAny) {
  struct Case {
    const char* name;
    uint32_t shift;
    uint32_t badShiftAt;  // index of an image with another block-size shift; ~0u: none
    uint64_t extraBytes;  // bytes beyond the whole images
    bool inOtherObject;   // the second image's home is an object no chunk holds open
    TSK_ReturnStatus want;
    uint64_t lastBlkNum = 0;  // non-zero: the third image's raw block number
  };
  const Case cases[] = {
      {"three images", 13, ~0u, 0, false, TSK_OK},
      {"second image of 4 KiB", 13, 1, 0, false, TSK_NOT_IMPLEMENTED},
      {"not whole images", 13, ~0u, 100, false, TSK_FAILURE},
      {"4 KiB store", 12, ~0u, 0, false, TSK_OK},
      {"16 KiB store", 14, ~0u, 0, false, TSK_OK},
      {"16 KiB store, an 8 KiB image", 14, 2, 0, false, TSK_NOT_IMPLEMENTED},
      {"image for an unopened object", 13, ~0u, 0, true, TSK_OK},
      // A damaged record may name any block: past the object's end, or one whose byte offset
      // wraps past 2^64 onto the object's first blocks.
      {"block past the object's end", 13, ~0u, 0, false, TSK_BAD_PARAM, 1ull << 40},
      {"block whose offset wraps", 13, ~0u, 0, false, TSK_BAD_PARAM, (1ull << 51) + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithCache(
        [&](KOLMBlockCache* cache) {
          Place place;
          ServerPtr server = NewStore(c.shift, 8, &place, cache);
          const uint64_t bs = place.blockSize;
          // A second object, as a chunk of another store would be.
          ZARNUUID other;
          ASSERT_EQ(server->GetBackend()->Create(8 * bs, false, nullptr, &other), TSK_OK);
          std::vector<uint8_t> record;
          for (uint32_t i = 0; i < 3; i++) {
            std::vector<uint8_t> img = place.Image(i, 5);
            if (i == 1 && c.inOtherObject) {
              KOLMHeader h;
              ASSERT_EQ(KOLMHeaderDecode(img.data(), img.size(), &h), TSK_OK);
              h.rawChunkUUID = other;
              h.rawBlkNum = 3;
              KOLMHeaderEncode(h, img.data());
            }
            if (i == 2 && c.lastBlkNum != 0) {
              KOLMHeader h;
              ASSERT_EQ(KOLMHeaderDecode(img.data(), img.size(), &h), TSK_OK);
              h.rawBlkNum = c.lastBlkNum;
              KOLMHeaderEncode(h, img.data());
            }
            if (i == c.badShiftAt) {
              img[KOLMHeader::kAlgShiftOffset] =
                  static_cast<uint8_t>(KOLMCksumAlgCrc32 | (c.shift == 13 ? 12 : 13) << 3);
            }
            record.insert(record.end(), img.begin(), img.end());
          }
          record.resize(record.size() + c.extraBytes, 0);
          KOLMPhysicalLog* log = server->GetPhysicalLog();
          EXPECT_EQ(log->RecoveryFunc(record.data(), record.size()), c.want);
          EXPECT_EQ(log->RecoveryFunc(nullptr, 0), TSK_OK);
          const std::string otherPath = ObjectPath(server.get(), other);
          EXPECT_EQ(log->Exit(), TSK_OK);
          server.reset();
          for (uint32_t i = 0; i < 3; i++) {
            const bool elsewhere = i == 1 && c.inOtherObject;
            const std::vector<uint8_t> home =
                elsewhere ? PreadFile(otherPath, 3 * bs, bs) : place.Home(i);
            std::vector<uint8_t> want(bs, 0);
            if (c.want == TSK_OK) {
              want.assign(record.begin() + i * bs, record.begin() + (i + 1) * bs);
            }
            EXPECT_EQ(home, want) << "image " << i;
          }
          EXPECT_EQ(LogCapture::Contains("Chunk not found during bootstrap."), c.inOtherObject);
        },
        c.shift);
  }
}

TEST_F(PhysicalLogTest, OpenFailures) {
  WithCache([&](KOLMBlockCache* cache) {
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    ServerPtr server = NewServer(dir_.path(), uuid, kShift);
    StoreLayoutOptions options;
    options.plogBlocks = KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks;
    StoreLayout layout;
    ASSERT_EQ(LayOutStore(server.get(), options, &layout), TSK_OK);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    // A journal that was never formatted.
    EXPECT_NE(log->Open(cache, uuid), TSK_OK);
    EXPECT_TRUE(LogCapture::Contains("Error while opening plog"));
    EXPECT_FALSE(log->isOpen());
    KOLMPhysicalTxn txn;
    EXPECT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_BAD_PARAM);
    // No cache entries to bound a group.
    KOLMBlockCache empty;
    EXPECT_EQ(log->Open(&empty, uuid), TSK_BAD_PARAM);
    EXPECT_TRUE(LogCapture::Contains("Opening plog with too large a block size"));
  });
}

// A crash left a record in the journal; its update header then names a checkpoint off the block
// grid, with a valid checksum. The open fails with TSK_BAD_PARAM and the log stays closed: no
// image goes home and the journal's bytes are as they were. With the checkpoint back on the grid
// at the record, the next open replays it.
TEST_F(PhysicalLogTest, CheckpointOffTheBlockGridKeepsTheLogClosedAndItsJournalAsItWas) {
  constexpr uint64_t kBlocks = 3;
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 8, &place, cache);
    const uint64_t bs = place.blockSize;
    const uint64_t area = (KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks) * bs;
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    const uint32_t seed = log->journal().GetUpdateHeader().checkpointedChecksum;
    ASSERT_EQ(log->journal().GetEnd(), 0u);
    KOLMPhysicalTxn txn;
    ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    KOLMChunk* chunk = CCMap(server.get());
    for (uint64_t b = 0; b < kBlocks; b++) {
      Dirty(&txn, chunk, place, b, 2);
    }
    txn.Commit(true);
    ASSERT_GT(log->journal().GetEnd(), 0u);
    server.reset();  // no Exit: the record stays in the journal
    // Homes the record's replay would overwrite.
    for (uint64_t b = 0; b < kBlocks; b++) {
      PwriteFile(place.path, place.HomeOffset(b), place.Image(b, 1));
    }
    auto rewriteHeader = [&](uint64_t checkpointedLength) {
      std::vector<uint8_t> bytes =
          PreadFile(place.path, place.plogOffset + bs, KOLMJournalNS::UpdateHeader::kSize);
      KOLMJournalNS::UpdateHeader h = KOLMJournalNS::DecodeUpdateHeader(bytes.data());
      EXPECT_EQ(+h.dirty, 1);
      h.checkpointedLength = checkpointedLength;
      h.checkpointedChecksum = seed;
      h.checksum = KOLMJournalNS::UpdateHeaderChecksum(h);
      KOLMJournalNS::EncodeUpdateHeader(h, bytes.data());
      PwriteFile(place.path, place.plogOffset + bs, bytes);
    };
    rewriteHeader(bs / 2);  // a whole number of back-end pages: readable, and no record start
    const std::vector<uint8_t> journal = PreadFile(place.path, place.plogOffset, area);

    server = Restart(place, kShift, cache, TSK_BAD_PARAM);
    log = server->GetPhysicalLog();
    ASSERT_FALSE(log->isOpen());
    EXPECT_TRUE(LogCapture::Contains("plog: init failed: " +
                                     std::string(TSK_ReturnStatusToString(TSK_BAD_PARAM))));
    EXPECT_TRUE(LogCapture::Contains("Error while opening plog: "));
    KOLMPhysicalTxn refused;
    EXPECT_EQ(log->Begin(&refused, KOLMDefaultPLogPagesPerTxn), TSK_BAD_PARAM);
    EXPECT_EQ(log->Exit(), TSK_OK);  // closed already: nothing to write
    server.reset();
    EXPECT_TRUE(PreadFile(place.path, place.plogOffset, area) == journal);
    for (uint64_t b = 0; b < kBlocks; b++) {
      EXPECT_EQ(place.Home(b), place.Image(b, 1)) << "block " << b;
    }

    rewriteHeader(0);
    server = Restart(place, kShift, cache);
    EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
    for (uint64_t b = 0; b < kBlocks; b++) {
      EXPECT_EQ(place.Home(b), place.Image(b, 2)) << "block " << b;
    }
  });
}

TEST_F(PhysicalLogTest, DrainOfAnEmptyGroupWritesNothing) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 8, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    const uint64_t flushes = FlushCount();
    EXPECT_EQ(log->groupNum(), 1u);
    EXPECT_EQ(log->FlushDrain(false), TSK_OK);
    EXPECT_EQ(log->groupNum(), 2u);
    EXPECT_EQ(log->state(), KOLMPhysicalLog::kIdle);
    EXPECT_EQ(FlushCount(), flushes);
    EXPECT_EQ(log->journal().GetEnd(), 0u);
    EXPECT_EQ(log->Exit(), TSK_OK);
  });
}

// Two transactions dirty block 3 (and each one more block): the group holds block 3 once,
// the record has three images, and the second image of block 3 goes home.
TEST_F(PhysicalLogTest, BlockDirtiedByTwoTransactionsIsLoggedOnce) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 8, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    const uint64_t flushes = FlushCount();
    const uint64_t group = log->groupNum();
    for (uint8_t seed : {1, 2}) {
      KOLMPhysicalTxn txn;
      ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
      EXPECT_EQ(server->GetFiberLocalPtxn(), &txn);
      Dirty(&txn, chunk, place, 3, seed);
      Dirty(&txn, chunk, place, seed, seed);
      txn.Commit(false);
      EXPECT_EQ(server->GetFiberLocalPtxn(), nullptr);
    }
    EXPECT_EQ(log->numPagesInGroup(), 3u);
    EXPECT_EQ(log->groupNum(), group);  // no flush yet
    EXPECT_EQ(FlushCount(), flushes);
    ASSERT_EQ(log->FlushDrain(false), TSK_OK);
    EXPECT_EQ(FlushCount(), flushes + 1);
    EXPECT_EQ(log->maxTxnsInGroup(), 2u);
    EXPECT_EQ(log->numPagesInGroup(), 0u);
    const uint64_t bs = place.blockSize;
    const uint64_t recordBytes = 3 * bs + KOLMJournalNS::kRecordOverhead;
    EXPECT_EQ(log->journal().GetEnd(), (recordBytes + bs - 1) / bs * bs);
    EXPECT_EQ(place.Home(3), place.Image(3, 2));
    EXPECT_EQ(place.Home(1), place.Image(1, 1));
    EXPECT_EQ(place.Home(2), place.Image(2, 2));
    EXPECT_EQ(FreePages(), AllPages());
    EXPECT_EQ(log->Exit(), TSK_OK);
  });
}

// A drain with a transaction open waits for its commit; transactions that begin meanwhile
// land in the next group and are not waited for, nor logged with the closing group.
TEST_F(PhysicalLogTest, DrainWaitsForTheOpenTransactionWhileNewOnesBeginInTheNextGroup) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 8, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    const uint64_t flushes = FlushCount();
    KOLMPhysicalTxn txn;
    ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    EXPECT_EQ(txn.group(), 1u);
    Dirty(&txn, chunk, place, 0, 4);

    std::atomic<int> drained{0};
    TSK_ReturnStatus drainStatus = TSK_FAILURE;
    KOLMFiber* drainer = KOLMFiber_CreateOn(
        1,
        [&] {
          drainStatus = log->FlushDrain(false);
          drained = 1;
        },
        "drain");
    ASSERT_TRUE(WaitUntil([&] { return log->state() == KOLMPhysicalLog::kDrain; }));
    uint64_t laterGroup = 0;
    On(2, [&] {
      KOLMPhysicalTxn later;
      EXPECT_EQ(log->Begin(&later, KOLMDefaultPLogPagesPerTxn), TSK_OK);
      laterGroup = later.group();
      Dirty(&later, chunk, place, 1, 5);
      later.Commit(false);
    });
    EXPECT_EQ(laterGroup, 2u);
    for (int i = 0; i < 10; i++) {
      KOLMFiber_Usleep(1000);
    }
    EXPECT_EQ(drained.load(), 0);
    EXPECT_EQ(log->numOpenTxns(), 1u);

    txn.Commit(false);  // the last one out of the closing group lets it go
    drainer->Join();
    EXPECT_EQ(drainStatus, TSK_OK);
    EXPECT_EQ(FlushCount(), flushes + 1);
    EXPECT_EQ(log->numFolds(), 0u);
    EXPECT_EQ(place.Home(0), place.Image(0, 4));
    EXPECT_NE(place.Home(1), place.Image(1, 5));  // the next group's, not flushed yet
    EXPECT_EQ(log->WaitDurable(laterGroup), TSK_OK);
    EXPECT_EQ(log->FlushDrain(false), TSK_OK);
    EXPECT_EQ(place.Home(1), place.Image(1, 5));
    EXPECT_EQ(log->Exit(), TSK_OK);
    EXPECT_EQ(FreePages(), AllPages());
  });
}

// A block that a transaction of the closing group and one of the next group both change
// before the closing group is sealed: the groups fold into one record holding both changes,
// the drain waits for both, and a Begin waits meanwhile. Blocks the two do not share fold
// nothing. Either order of the two writers.
TEST_F(PhysicalLogTest, ABlockBothGroupsChangeBeforeTheSealFoldsThem) {
  struct Case {
    const char* name;
    uint64_t closingBlk;  // what the closing group's transaction writes (seed 4)
    uint64_t nextBlk;     // what the next group's transaction writes (seed 5)
    bool nextFirst;       // the next group's writer changes its block before the closing one
    bool folds;
  };
  const Case cases[] = {
      {"closing group first", 0, 0, false, true},
      {"next group first", 0, 0, true, true},
      {"different blocks", 0, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithCache([&](KOLMBlockCache* cache) {
      Place place;
      ServerPtr server = NewStore(kShift, 8, &place, cache);
      KOLMPhysicalLog* log = server->GetPhysicalLog();
      KOLMChunk* chunk = CCMap(server.get());
      const uint64_t flushes = FlushCount();
      KOLMPhysicalTxn first;
      ASSERT_EQ(log->Begin(&first, KOLMDefaultPLogPagesPerTxn), TSK_OK);
      Dirty(&first, chunk, place, 7, 4);  // keeps the closing group from being empty
      if (!c.nextFirst) {
        Dirty(&first, chunk, place, c.closingBlk, 4);
      }
      TSK_ReturnStatus drainStatus = TSK_FAILURE;
      std::atomic<int> drained{0};
      KOLMFiber* drainer = KOLMFiber_CreateOn(
          1,
          [&] {
            drainStatus = log->FlushDrain(false);
            drained = 1;
          },
          "drain");
      ASSERT_TRUE(WaitUntil([&] { return log->state() == KOLMPhysicalLog::kDrain; }));
      KOLMBaton commitNext;
      std::atomic<int> nextDone{0};
      uint64_t nextGroup = 0;
      KOLMFiber* next = KOLMFiber_CreateOn(
          2,
          [&] {
            KOLMPhysicalTxn txn;
            EXPECT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
            nextGroup = txn.group();
            Dirty(&txn, chunk, place, c.nextBlk, 5);
            nextDone = 1;
            commitNext.Wait();
            txn.Commit(false);
          },
          "next");
      ASSERT_TRUE(WaitUntil([&] { return nextDone.load() == 1; }));
      if (c.nextFirst) {
        Dirty(&first, chunk, place, c.closingBlk, 4);
      }
      EXPECT_EQ(log->numFolds(), c.folds ? 1u : 0u);
      std::atomic<int> begun{0};
      KOLMFiber* later = KOLMFiber_CreateOn(
          3,
          [&] {
            KOLMPhysicalTxn txn;
            EXPECT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
            begun = 1;
            txn.Commit(false);
          },
          "later");
      if (c.folds) {
        for (int i = 0; i < 10; i++) {
          KOLMFiber_Usleep(1000);
        }
        EXPECT_EQ(begun.load(), 0);  // a folded group lets nobody in until it is sealed
      } else {
        EXPECT_TRUE(WaitUntil([&] { return begun.load() == 1; }));
      }
      first.Commit(false);
      if (c.folds) {
        for (int i = 0; i < 10; i++) {
          KOLMFiber_Usleep(1000);
        }
        EXPECT_EQ(drained.load(), 0);  // the drain waits for the next group's writer too
      } else {
        EXPECT_TRUE(WaitUntil([&] { return drained.load() == 1; }));
      }
      commitNext.Post();
      next->Join();
      drainer->Join();
      later->Join();
      EXPECT_EQ(drainStatus, TSK_OK);
      EXPECT_EQ(begun.load(), 1);
      EXPECT_EQ(FlushCount(), flushes + 1);
      if (c.folds) {
        // The one record holds the newest image of the shared block.
        EXPECT_EQ(place.Home(0), place.Image(0, c.nextFirst ? 4 : 5));
        EXPECT_EQ(log->WaitDurable(nextGroup), TSK_OK);
        EXPECT_EQ(FlushCount(), flushes + 1);
      } else {
        EXPECT_EQ(place.Home(0), place.Image(0, 4));
        EXPECT_NE(place.Home(1), place.Image(1, 5));
        EXPECT_EQ(log->FlushDrain(false), TSK_OK);
        EXPECT_EQ(place.Home(1), place.Image(1, 5));
      }
      EXPECT_EQ(place.Home(7), place.Image(7, 4));
      EXPECT_EQ(log->Exit(), TSK_OK);
      EXPECT_EQ(FreePages(), AllPages());
    });
  }
}

// The journal must hold the group plus the budgets of the open transactions: with 15 maximal
// transactions open a 16th waits, also while the log is idle, until one of them commits.
TEST_F(PhysicalLogTest, SixteenthTransactionWaitsForRoomInTheJournal) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 8, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    const uint64_t fit = KOLMDefaultMaxNumPLogBlocks / KOLMDefaultPLogMaxPagesPerTxn;
    ASSERT_EQ(fit, 15u);
    KOLMBaton release[15];
    std::vector<KOLMFiber*> holders;
    for (uint64_t i = 0; i < fit; i++) {
      holders.push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + i % 7),
          [&, i] {
            KOLMPhysicalTxn txn;
            ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogMaxPagesPerTxn), TSK_OK);
            release[i].Wait();
            txn.Commit(false);
          },
          "holder"));
    }
    ASSERT_TRUE(WaitUntil([&] { return log->numOpenTxns() == fit; }));
    std::atomic<int> begun{0};
    KOLMFiber* late = KOLMFiber_CreateOn(
        1,
        [&] {
          KOLMPhysicalTxn txn;
          EXPECT_EQ(log->Begin(&txn, KOLMDefaultPLogMaxPagesPerTxn), TSK_OK);
          begun = 1;
          txn.Commit(false);
        },
        "late");
    for (int i = 0; i < 20; i++) {
      KOLMFiber_Usleep(1000);
    }
    EXPECT_EQ(begun.load(), 0);
    EXPECT_EQ(log->state(), KOLMPhysicalLog::kIdle);
    release[0].Post();
    late->Join();
    EXPECT_EQ(begun.load(), 1);
    for (uint64_t i = 1; i < fit; i++) {
      release[i].Post();
    }
    for (KOLMFiber* fiber : holders) {
      fiber->Join();
    }
    EXPECT_EQ(log->numOpenTxns(), 0u);
    EXPECT_EQ(log->Exit(), TSK_OK);
    EXPECT_EQ(FreePages(), AllPages());
  });
}

// A forced commit flushes only when it is the last open transaction, and is not remembered.
TEST_F(PhysicalLogTest, ForcedCommitWithOthersOpenDoesNotFlush) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 8, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    const uint64_t flushes = FlushCount();
    KOLMPhysicalTxn first;
    ASSERT_EQ(log->Begin(&first, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    Dirty(&first, chunk, place, 0, 1);
    On(1, [&] {
      KOLMPhysicalTxn second;
      ASSERT_EQ(log->Begin(&second, KOLMDefaultPLogPagesPerTxn), TSK_OK);
      Dirty(&second, chunk, place, 1, 1);
      second.Commit(true);
    });
    EXPECT_EQ(FlushCount(), flushes);
    first.Commit(false);
    EXPECT_EQ(FlushCount(), flushes);
    EXPECT_EQ(log->numPagesInGroup(), 2u);
    ASSERT_EQ(log->FlushDrain(false), TSK_OK);
    EXPECT_EQ(FlushCount(), flushes + 1);
    EXPECT_EQ(log->Exit(), TSK_OK);
  });
}

// Shut down and paralysed logs refuse new transactions and report on every later drain.
TEST_F(PhysicalLogTest, ShutDownAndParalysedLogsRefuseTransactions) {
  struct Case {
    const char* name;
    bool paralyse;
    TSK_ReturnStatus begin;  // what Begin returns afterwards
    TSK_ReturnStatus drain;  // what each later drain returns
    const char* line;        // logged by the drain
  };
  const Case cases[] = {
      {"shut down", false, TSK_BAD_PARAM, TSK_OK, nullptr},
      {"paralysed with no space", true, TSK_NO_SPACE, TSK_NO_SPACE, "Cannot shutdown, paralyzed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithCache([&](KOLMBlockCache* cache) {
      Place place;
      ServerPtr server = NewStore(kShift, 8, &place, cache);
      KOLMPhysicalLog* log = server->GetPhysicalLog();
      if (c.paralyse) {
        log->ParalyzePlog(TSK_NO_SPACE);
        EXPECT_EQ(log->state(), KOLMPhysicalLog::kParalyzed);
        EXPECT_TRUE(LogCapture::Contains("Freezing Plog with error: "));
      }
      // Twice: a repeated shutdown drain reports instead of ending the process.
      EXPECT_EQ(log->FlushDrain(true), c.drain);
      EXPECT_EQ(log->FlushDrain(true), c.drain);
      EXPECT_EQ(log->FlushDrain(false), c.drain);
      EXPECT_EQ(log->state(),
                c.paralyse ? KOLMPhysicalLog::kParalyzed : KOLMPhysicalLog::kShutDown);
      if (c.line != nullptr) {
        EXPECT_TRUE(LogCapture::Contains(c.line));
      }
      KOLMPhysicalTxn txn;
      EXPECT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), c.begin);
      EXPECT_FALSE(txn.active());
      txn.Commit(false);  // of a failed Begin: nothing
      EXPECT_TRUE(LogCapture::Contains("Failed to start txn: state: 0x"));
      EXPECT_EQ(log->Exit(), c.drain);
      EXPECT_FALSE(log->isOpen());
      EXPECT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_BAD_PARAM);
      EXPECT_EQ(FreePages(), AllPages());
    });
  }
}

// The log is paralysed while transactions with dirty blocks are open, or by a flush that
// fails: the group is never written, its blocks stay dirty and pinned, and its pages go back
// to the page manager exactly once.
TEST_F(PhysicalLogTest, ParalysedGroupGivesItsPagesBackOnce) {
  struct Case {
    const char* name;
    bool failingFlush;  // the store is reopened read-only, so the flush fails
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {"paralysed with two transactions open", false, TSK_IO_ERROR},
      {"flush fails", true, TSK_READ_ONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithCache([&](KOLMBlockCache* cache) {
      Place place;
      ServerPtr server = NewStore(kShift, 16, &place, cache);
      if (c.failingFlush) {
        EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
        server.reset();
        server = NewServer(dir_.path(), place.root, kShift, true);
        ASSERT_EQ(server->GetPhysicalLog()->Open(cache, place.root), TSK_OK);
      }
      KOLMPhysicalLog* log = server->GetPhysicalLog();
      KOLMChunk* chunk = CCMap(server.get());
      const uint64_t flushes = FlushCount();
      std::vector<KOLMBlockCacheEntOpaque*> entries;
      if (c.failingFlush) {
        KOLMPhysicalTxn txn;
        ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
        for (uint64_t b = 0; b < 6; b++) {
          Dirty(&txn, chunk, place, b, 3);
        }
        txn.Commit(true);
        EXPECT_EQ(FlushCount(), flushes + 1);
        EXPECT_TRUE(LogCapture::Contains("State changed to paralyzed for status: "));
      } else {
        KOLMPhysicalTxn txn;
        ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
        Dirty(&txn, chunk, place, 0, 3);
        KOLMBaton paralysed;
        KOLMBaton committed;
        KOLMFiber* other = KOLMFiber_CreateOn(
            1,
            [&] {
              KOLMPhysicalTxn second;
              ASSERT_EQ(log->Begin(&second, KOLMDefaultPLogPagesPerTxn), TSK_OK);
              for (uint64_t b = 1; b < 6; b++) {
                Dirty(&second, chunk, place, b, 3);
              }
              committed.Post();
              paralysed.Wait();
              Dirty(&second, chunk, place, 6, 3);  // still inside its transaction
              second.Commit(false);
            },
            "second");
        committed.Wait();
        log->ParalyzePlog(c.status);
        paralysed.Post();
        other->Join();
        txn.Commit(true);
        EXPECT_EQ(FlushCount(), flushes);
      }
      EXPECT_EQ(log->state(), KOLMPhysicalLog::kParalyzed);
      EXPECT_EQ(log->firstError(), c.status);
      EXPECT_EQ(FreePages(), AllPages());
      // Nothing went home and the blocks are still dirty in the cache.
      for (uint64_t b = 0; b < 6; b++) {
        EXPECT_EQ(place.Home(b), std::vector<uint8_t>(place.blockSize, 0)) << b;
        KOLMBlockCacheEntOpaque* e = nullptr;
        ASSERT_EQ(KOLMBlockCacheGet(chunk, b, KOLMCacheFlagShared, &e), TSK_OK);
        EXPECT_TRUE(KOLMBlockCacheEntryIsDirty(e)) << b;
        EXPECT_NE(KOLMBlockCacheEntry(e)->logGroup, 0u) << b;
        KOLMBlockCacheRelease(e);
      }
      KOLMPhysicalTxn later;
      EXPECT_EQ(log->Begin(&later, KOLMDefaultPLogPagesPerTxn), c.status);
      EXPECT_EQ(log->FlushDrain(true), c.status);
      EXPECT_EQ(log->numPagesInGroup(), 0u);
      EXPECT_EQ(log->Exit(), c.status);
      EXPECT_TRUE(LogCapture::Contains("plog exit ("));
      EXPECT_EQ(FreePages(), AllPages());
    });
  }
}

// A write transaction told that its change failed half-way paralyses the log and fail-stops
// the server; its commit writes nothing.
TEST_F(PhysicalLogTest, FailedChangeIsNeverCommitted) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 8, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    PwriteFile(place.path, place.HomeOffset(0), place.Image(0, 1));
    const uint64_t flushes = FlushCount();
    KOLMPhysicalTxn txn;
    ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    Dirty(&txn, chunk, place, 0, 2);
    txn.MarkFailed(TSK_IO_ERROR);
    EXPECT_FALSE(server->IsHealthy());
    EXPECT_EQ(log->state(), KOLMPhysicalLog::kParalyzed);
    txn.Commit(true);
    EXPECT_EQ(FlushCount(), flushes);
    EXPECT_EQ(log->journal().GetEnd(), 0u);
    EXPECT_EQ(place.Home(0), place.Image(0, 1));
    EXPECT_EQ(FreePages(), AllPages());
    KOLMPhysicalTxn later;
    EXPECT_EQ(log->Begin(&later, KOLMDefaultPLogPagesPerTxn), TSK_IO_ERROR);
    EXPECT_EQ(log->Exit(), TSK_IO_ERROR);
    server.reset();
    // Nothing of it comes back after a restart either.
    server = Restart(place, kShift, cache);
    EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
    EXPECT_EQ(place.Home(0), place.Image(0, 1));
  });
}

// 165 pages claimed and 170 blocks dirtied: the overrun is logged, recorded, and deducted from
// the next give-backs, so the page manager ends exactly balanced.
TEST_F(PhysicalLogTest, OverrunIsRepaidByLaterGiveBacks) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 176, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    KOLMPhysicalTxn txn;
    ASSERT_EQ(log->Begin(&txn, 165), TSK_OK);
    for (uint64_t b = 0; b < 170; b++) {
      Dirty(&txn, chunk, place, b, 6);
    }
    EXPECT_EQ(txn.usedPages(), 170u);
    txn.Commit(false);
    EXPECT_TRUE(
        LogCapture::Contains("Block cache overrun: used pages: 170, max pages can use: 160"));
    // 10 recorded, 5 of them already deducted from the commit's reserve.
    EXPECT_TRUE(LogCapture::Contains(
        "Block cache overrun, reset toUnclaim from 5 to 0,overrunCachePages_:5"));
    EXPECT_EQ(log->overrunCachePages(), 5u);
    ASSERT_EQ(log->FlushDrain(false), TSK_OK);
    EXPECT_TRUE(LogCapture::Contains(
        "Block cache overrun, reset toUnclaim from 170 to 165,overrunCachePages_:0"));
    EXPECT_EQ(log->overrunCachePages(), 0u);
    EXPECT_EQ(FreePages(), AllPages());
    EXPECT_EQ(place.Home(169), place.Image(169, 6));
    EXPECT_EQ(log->Exit(), TSK_OK);
  });
}

// Read-only transactions join the fiber's transaction; only the outermost claims and gives
// back, and only it clears the fiber's slot.
TEST_F(PhysicalLogTest, NestedTransactionsChargeTheOutermost) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 8, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    {
      KOLMPhysicalTxn txn;
      ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
      Dirty(&txn, chunk, place, 0, 1);
      const uint64_t free = FreePages();
      {
        KOLMPhysicalTxn ro(server.get(), false, KOLMDefaultPagesPerROTxn, true);
        EXPECT_EQ(ro.outermost(), &txn);
        EXPECT_EQ(ro.claimedPages(), 0u);
        KOLMBlockCacheEntOpaque* e = nullptr;
        ASSERT_EQ(KOLMBlockCacheGet(chunk, 0, KOLMCacheFlagShared, &e, &ro), TSK_OK);
        EXPECT_EQ(txn.usedPages(), 2u);  // the dirty block, and the read in the joined one
        KOLMBlockCacheRelease(e, &ro);
        EXPECT_EQ(txn.usedPages(), 1u);
      }
      EXPECT_EQ(server->GetFiberLocalPtxn(), &txn);
      EXPECT_EQ(FreePages(), free);
      txn.Commit(false);
    }
    const uint64_t free = FreePages();
    {
      KOLMPhysicalTxn outer(server.get(), false, KOLMDefaultPagesPerROTxn, true);
      EXPECT_EQ(outer.outermost(), &outer);
      EXPECT_EQ(outer.claimedPages(), KOLMDefaultPagesPerROTxn);
      EXPECT_EQ(FreePages(), free - KOLMDefaultPagesPerROTxn);
      {
        KOLMPhysicalTxn inner(server.get(), false, KOLMDefaultPagesPerROTxn, true);
        EXPECT_EQ(inner.outermost(), &outer);
        EXPECT_EQ(FreePages(), free - KOLMDefaultPagesPerROTxn);
      }
      EXPECT_EQ(server->GetFiberLocalPtxn(), &outer);
    }
    EXPECT_EQ(server->GetFiberLocalPtxn(), nullptr);
    EXPECT_EQ(FreePages(), free);
    EXPECT_EQ(log->Exit(), TSK_OK);
  });
}

// Groups written home one by one: the write-back that takes the journal past half its size
// truncates it, once, and the log carries on from offset 0.
TEST_F(PhysicalLogTest, JournalPastHalfIsTruncatedByItsWriteBack) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 1000, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    const uint64_t bs = place.blockSize;
    const uint64_t groupBlocks = 1000;
    const uint64_t recordBlocks = groupBlocks + 1;  // the images and the record's frame
    const uint64_t fit = KOLMDefaultMaxNumPLogBlocks / recordBlocks;
    // The first group whose record ends past half the journal.
    const uint64_t half = (KOLMDefaultMaxNumPLogBlocks / 2 + recordBlocks - 1) / recordBlocks - 1;
    uint64_t truncations = 0;
    uint64_t lastEnd = 0;
    for (uint64_t g = 0; g <= fit; g++) {
      KOLMPhysicalTxn txn;
      ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogMaxPagesPerTxn), TSK_OK);
      for (uint64_t b = 0; b < groupBlocks; b++) {
        Dirty(&txn, chunk, place, b, static_cast<uint8_t>(g));
      }
      txn.Commit(true);
      ASSERT_EQ(log->state(), KOLMPhysicalLog::kIdle) << g;
      const uint64_t end = log->journal().GetEnd();
      if (end < lastEnd) {
        truncations++;
        EXPECT_EQ(end, 0u);
        EXPECT_EQ(g, half);
      } else {
        EXPECT_EQ(end, lastEnd + recordBlocks * bs) << g;
      }
      lastEnd = end;
    }
    EXPECT_EQ(truncations, 1u);
    EXPECT_EQ(place.Home(999), place.Image(999, static_cast<uint8_t>(fit)));
    EXPECT_EQ(log->Exit(), TSK_OK);
  });
}

// A group that does not fit in the rest of the journal: every earlier group goes home, the
// journal is truncated and the group is logged at offset 0.
TEST_F(PhysicalLogTest, GroupThatDoesNotFitTruncatesTheJournalAndIsLoggedAtOffsetZero) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 12000, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    const uint64_t bs = place.blockSize;
    // Groups of many transactions of 1000 blocks, made durable but not forced home.
    auto group = [&](uint64_t txns, uint8_t seed) {
      for (uint64_t t = 0; t < txns; t++) {
        KOLMPhysicalTxn txn;
        ASSERT_EQ(log->Begin(&txn, KOLMDefaultPLogMaxPagesPerTxn), TSK_OK);
        for (uint64_t b = t * 1000; b < (t + 1) * 1000; b++) {
          Dirty(&txn, chunk, place, b, seed);
        }
        txn.Commit(false);
      }
      ASSERT_EQ(log->WaitDurable(), TSK_OK);
    };
    group(5, 1);  // below half the journal: no truncation
    EXPECT_EQ(log->journal().GetEnd(), 5001 * bs);
    group(12, 2);  // 12001 blocks do not fit after 5001 of 16384
    EXPECT_EQ(place.Home(0), place.Image(0, 2));
    EXPECT_EQ(place.Home(11999), place.Image(11999, 2));
    // The journal's first record is the second group's.
    const std::vector<uint8_t> head =
        PreadFile(place.path, place.plogOffset + KOLMLogNumHdrBlks * bs, 12);
    const KOLMJournalNS::RecordHeader rh = KOLMJournalNS::DecodeRecordHeader(head.data());
    EXPECT_EQ(rh.magicNumber, KOLMJournalNS::kHeaderMagic);
    EXPECT_EQ(rh.payloadSize, 12000 * bs + KOLMJournalNS::kRecordOverhead);
    EXPECT_EQ(log->Exit(), TSK_OK);
  });
}

TEST_F(PhysicalLogTest, PrintLogRecordPrintsEveryBlock) {
  WithCache([&](KOLMBlockCache* cache) {
    Place place;
    ServerPtr server = NewStore(kShift, 8, &place, cache);
    std::vector<uint8_t> record = place.Image(0, 1);
    const std::vector<uint8_t> second = place.Image(1, 1);
    record.insert(record.end(), second.begin(), second.end());
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    server->GetPhysicalLog()->PrintLogRecord(out, 3, record.data(), record.size());
    rewind(out);
    std::string text(1 << 16, '\0');
    text.resize(fread(text.data(), 1, text.size(), out));
    fclose(out);
    EXPECT_NE(text.find("txn 3 blk 0:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("txn 3 blk 1:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PhysicalTest"), std::string::npos) << text;
    EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
  });
}

// Group commit under load: 200 fibers on all managers each commit a change of their own block
// and wait for it to be durable, round after round. Fewer group flushes than commits carry
// them, and every acknowledged commit is on disk after a restart without a clean stop.
TEST_F(PhysicalLogTest, ConcurrentCommitsShareFlushesAndSurviveARestart) {
  constexpr unsigned kFibers = 200;
  constexpr uint32_t kRounds = 20;
  std::vector<std::atomic<uint32_t>> acked(kFibers);
  std::atomic<uint64_t> failures{0};
  uint64_t flushes = 0;
  Place place;
  WithCache([&](KOLMBlockCache* cache) {
    ServerPtr server = NewStore(kShift, kFibers, &place, cache);
    KOLMPhysicalLog* log = server->GetPhysicalLog();
    KOLMChunk* chunk = CCMap(server.get());
    const uint64_t before = FlushCount();
    std::vector<KOLMFiber*> fibers;
    for (unsigned f = 0; f < kFibers; f++) {
      fibers.push_back(KOLMFiber_CreateOn(
          static_cast<int>(f % KOLMFiber_GetIOManagers()),
          [&, f] {
            for (uint32_t round = 1; round <= kRounds; round++) {
              KOLMPhysicalTxn txn;
              if (log->Begin(&txn, KOLMDefaultPLogPagesPerTxn) != TSK_OK) {
                failures++;
                return;
              }
              Dirty(&txn, chunk, place, f, static_cast<uint8_t>(round));
              txn.Commit(false);
              // Durable once the drain returns: only then is the commit acknowledged.
              if (log->FlushDrain(false) != TSK_OK) {
                failures++;
                return;
              }
              acked[f] = round;
            }
          },
          "plog-load"));
    }
    for (KOLMFiber* fiber : fibers) {
      fiber->Join();
    }
    flushes = FlushCount() - before;
    EXPECT_EQ(log->state(), KOLMPhysicalLog::kIdle);
    EXPECT_GT(log->maxTxnsInGroup(), 1u);
    EXPECT_EQ(FreePages(), AllPages());
    server.reset();  // no Exit: the journal stays as the last flush left it
    server = Restart(place, kShift, cache);
    EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
  });
  EXPECT_EQ(failures.load(), 0u);
  const uint64_t commits = uint64_t{kFibers} * kRounds;
  EXPECT_GT(flushes, 0u);
  // Groups were shared; how far depends on the machine's load (the benchmark prints the ratio).
  EXPECT_LT(flushes, commits) << flushes << " flushes for " << commits << " commits";
  for (unsigned f = 0; f < kFibers; f++) {
    ASSERT_EQ(acked[f].load(), kRounds) << "fiber " << f;
    ASSERT_EQ(place.Home(f), place.Image(f, kRounds)) << "block " << f;
  }
}

}  // namespace
