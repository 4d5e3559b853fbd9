// The physical log's replay on a store laid out in a file back end: records written straight
// into the journal, as a crash right after their commits leaves them, are replayed by Open.
// The journal is read in large pieces while earlier records are written home, so these cases
// check the order of the outcome and that a failure stops the replay.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/platform/crc32.h"
#include "kolm/hostlib/platform.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/journal.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_log.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/store_layout.h"

namespace {

constexpr uint32_t kShift = 13;
constexpr uint64_t kBs = 1ULL << kShift;
constexpr uint64_t kCCMapBlocks = 4096;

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

class PlogReplayTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    KOLMSetManager(&manager_);
  }
  void TearDown() override {
    KOLMSetManager(nullptr);
    FiberRuntimeTest::TearDown();
  }

  template <typename F>
  void WithCache(F body) {
    RunOnMain([&] {
      KOLMBlockCache& cache = manager_.cache->blockCache();
      ASSERT_EQ(cache.Init(4096, 1u << kShift, 1, KOLMDefaultPLogMaxPagesPerTxn, false), TSK_OK);
      body(&cache);
      cache.Exit();
    });
  }

  std::unique_ptr<KOLMServer> NewServer() {
    KOLMParam param;
    param.dir = dir_.path();
    param.metaBlkShift = kShift;
    auto server = std::make_unique<KOLMServer>(nullptr, param, uuid_);
    KOLMObjStoreBackend::Backend* be = nullptr;
    EXPECT_EQ(KOLMObjStoreInit(server.get(), &platform_, false, nullptr, &be), TSK_OK);
    server->SetBackend(be);
    return server;
  }

  // Lays out and formats the store, then closes it.
  void NewStore(KOLMBlockCache* cache, bool plogInOwnObject = false) {
    KOLMUUIDGen(&uuid_);
    std::unique_ptr<KOLMServer> server = NewServer();
    StoreLayoutOptions options;
    options.plogBlocks = KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks;
    options.ccmapBlocks = kCCMapBlocks;
    options.plogInOwnObject = plogInOwnObject;
    StoreLayout layout;
    ASSERT_EQ(LayOutStore(server.get(), options, &layout), TSK_OK);
    path_ = ObjectPath(server.get(), uuid_);
    plogPath_ = ObjectPath(server.get(), layout.plogObject);
    plogOffset_ = layout.subChunks[KOLMSubChunkType_PLog].offset;
    ccmapOffset_ = layout.subChunks[KOLMSubChunkType_CCMap].offset;
    ASSERT_EQ(server->GetPhysicalLog()->Create(cache), TSK_OK);
    ASSERT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
  }

  // The image of CCMap block `blk` from record `seed`, naming its home (`rawBlk` overrides it).
  std::vector<uint8_t> Image(uint64_t blk, uint32_t seed, uint64_t rawBlk = 0) const {
    std::vector<uint8_t> img(kBs, 0);
    KOLMHeader h;
    h.rawChunkUUID = uuid_;
    h.rawBlkNum = rawBlk != 0 ? rawBlk : (ccmapOffset_ / kBs + blk);
    h.cksumAlg = KOLMCksumAlgCrc32;
    h.blkSizeShift = kShift;
    h.blkType = KOLM_BLK_TYPE_PHYSICAL_TEST;
    h.version = KOLMHeaderVersion;
    KOLMHeaderEncode(h, img.data());
    for (uint64_t i = KOLMHeader::kSize; i < kBs; i++) {
      img[i] = static_cast<uint8_t>(seed * 31 + blk * 7 + i * 13);
    }
    const uint32_t crc = Crc32_Compute(img.data() + 4, kBs - 4, 0);
    memcpy(img.data(), &crc, 4);
    return img;
  }
  std::vector<uint8_t> Home(uint64_t blk) const {
    return PreadFile(path_, ccmapOffset_ + blk * kBs, kBs);
  }

  // Commits each record (a list of images) into the closed store's journal, unapplied.
  void WriteRecords(const std::vector<std::vector<std::vector<uint8_t>>>& records) {
    std::unique_ptr<KOLMServer> server = NewServer();
    KOLMJournalNS::Journal journal;
    ASSERT_EQ(journal.Init(server.get(), uuid_, KOLMPLogIdentity, false,
                           [](const uint8_t*, uint64_t) { return TSK_OK; }),
              TSK_OK);
    for (const auto& record : records) {
      ASSERT_EQ(journal.AllocRecord(record.size() * kBs), TSK_OK);
      for (const auto& img : record) {
        ASSERT_EQ(journal.Write(img.data(), kBs, nullptr), TSK_OK);
      }
      ASSERT_EQ(journal.CommitRecord(nullptr), TSK_OK);
    }
    ASSERT_EQ(journal.Exit(true), TSK_OK);
  }

  TSK_ReturnStatus Open(KOLMBlockCache* cache) {
    std::unique_ptr<KOLMServer> server = NewServer();
    const TSK_ReturnStatus status = server->GetPhysicalLog()->Open(cache, uuid_);
    if (status == TSK_OK) {
      EXPECT_EQ(server->GetPhysicalLog()->Exit(), TSK_OK);
    }
    return status;
  }

  KOLMManager manager_;
  KOLMPlatform platform_;
  TempDir dir_;
  ZARNUUID uuid_;
  std::string path_;
  uint64_t ccmapOffset_ = 0;
  std::string plogPath_;  // the journal's object file
  uint64_t plogOffset_ = 0;
};

// Records that overlap the ones before them: several read pieces, records that straddle them,
// and blocks written by many records, gathered in one window of images (256 blocks in all) or
// in several (the images of 3500 blocks, more than a window holds), and records larger than a
// read piece (1100 blocks) among small ones. Each block must end with the image of the last
// record that wrote it.
TEST_F(PlogReplayTest, BlockWrittenByManyRecordsEndsWithTheLastImage) {
  struct Case {
    uint32_t records;
    uint64_t perRecord;
    uint64_t step;    // first block of record r: r * step
    uint64_t blocks;  // blocks of the CCMap used
  };
  for (const Case& c : {Case{20, 96, 48, 256}, Case{14, 500, 250, 3500}, Case{9, 1100, 700, 3500},
                        Case{60, 12, 5, 40}}) {
  SCOPED_TRACE(c.blocks);
  WithCache([&](KOLMBlockCache* cache) {
    NewStore(cache);
    const uint32_t kRecords = c.records;
    const uint64_t kPerRecord = c.perRecord;
    std::vector<std::vector<std::vector<uint8_t>>> records;
    std::map<uint64_t, uint32_t> last;  // block -> last record
    for (uint32_t r = 0; r < kRecords; r++) {
      std::vector<std::vector<uint8_t>> images;
      for (uint64_t i = 0; i < kPerRecord; i++) {
        const uint64_t blk = (r * c.step + i) % c.blocks;
        images.push_back(Image(blk, r + 1));
        last[blk] = r + 1;
      }
      records.push_back(std::move(images));
    }
    WriteRecords(records);
    ASSERT_EQ(Open(cache), TSK_OK);
    for (const auto& [blk, seed] : last) {
      EXPECT_EQ(Home(blk), Image(blk, seed)) << "block " << blk;
    }
    // Replayed once: the journal is empty now and a second open changes nothing.
    ASSERT_EQ(Open(cache), TSK_OK);
    for (const auto& [blk, seed] : last) {
      EXPECT_EQ(Home(blk), Image(blk, seed)) << "block " << blk;
    }
  });
  }
}

// A record whose bytes were changed after its commit (a torn write) ends the replay: the
// records before it reach home, none from it on, and the open succeeds.
TEST_F(PlogReplayTest, BrokenChecksumChainEndsTheReplayAfterTheRecordsBeforeIt) {
  for (const uint32_t torn : {1u, 4u, 7u}) {
  SCOPED_TRACE(torn);
  WithCache([&](KOLMBlockCache* cache) {
    NewStore(cache);
    constexpr uint64_t kPerRecord = 64;
    std::vector<std::vector<std::vector<uint8_t>>> records;
    for (uint32_t r = 0; r < 8; r++) {
      std::vector<std::vector<uint8_t>> images;
      for (uint64_t blk = 0; blk < kPerRecord; blk++) {
        images.push_back(Image(blk + (r % 2) * 8, r + 1));
      }
      records.push_back(std::move(images));
    }
    WriteRecords(records);
    // Record `torn` starts (kPerRecord + 1) blocks after the one before it; one byte of its
    // tenth image changes.
    const uint64_t at = plogOffset_ + KOLMLogNumHdrBlks * kBs + torn * (kPerRecord + 1) * kBs +
                        12 + 10 * kBs + 100;
    const int fd = open(plogPath_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
    byte ^= 0x5a;
    ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
    close(fd);
    ASSERT_EQ(Open(cache), TSK_OK);
    for (uint64_t blk = 0; blk < kPerRecord + 8; blk++) {
      // The last record before the torn one that wrote the block, if any.
      uint32_t seed = 0;
      for (uint32_t r = 0; r < torn; r++) {
        if (blk >= (r % 2) * 8 && blk < (r % 2) * 8 + kPerRecord) {
          seed = r + 1;
        }
      }
      const std::vector<uint8_t> want = seed != 0 ? Image(blk, seed) : std::vector<uint8_t>(kBs, 0);
      EXPECT_EQ(Home(blk), want) << "block " << blk;
    }
  });
  }
}

// A damaged record in the middle (its block would land past its object's end) fails the
// open with a status; no record after it reaches its home, and the journal keeps them all.
TEST_F(PlogReplayTest, DamagedRecordStopsTheReplayBeforeAnyLaterRecord) {
  WithCache([&](KOLMBlockCache* cache) {
    NewStore(cache);
    std::vector<std::vector<std::vector<uint8_t>>> records;
    for (uint32_t r = 0; r < 8; r++) {
      std::vector<std::vector<uint8_t>> images;
      for (uint64_t blk = 0; blk < 64; blk++) {
        images.push_back(Image(blk + 64 * (r % 2), r + 1));
      }
      if (r == 4) {
        images[10] = Image(0, r + 1, 1ULL << 40);
      }
      records.push_back(std::move(images));
    }
    WriteRecords(records);
    const std::vector<uint8_t> zeros(kBs, 0);
    EXPECT_EQ(Open(cache), TSK_BAD_PARAM);
    for (uint64_t blk = 0; blk < 128; blk++) {
      const std::vector<uint8_t> home = Home(blk);
      // Blocks 0-63 were last written by record 3 (seed 3), 64-127 by record 4 (seed 4) at
      // most: records 5 to 8 never.
      EXPECT_TRUE(home == zeros || home == Image(blk, blk < 64 ? 1 : 2) ||
                  home == Image(blk, blk < 64 ? 3 : 4))
          << "block " << blk;
      EXPECT_NE(home, Image(blk, blk < 64 ? 7 : 8)) << "block " << blk;
      EXPECT_NE(home, Image(blk, blk < 64 ? 5 : 6)) << "block " << blk;
    }
    // Still refused on the next open: nothing was checkpointed past the damage.
    EXPECT_EQ(Open(cache), TSK_BAD_PARAM);
  });
}

// The journal's object ends in the middle of its records (the read ahead of the second piece
// of the area fails): the open fails with a status and no record from there on reaches home.
TEST_F(PlogReplayTest, FailedReadMidReplayFailsTheOpen) {
  WithCache([&](KOLMBlockCache* cache) {
    NewStore(cache, true);
    constexpr uint64_t kPerRecord = 96;
    const uint64_t recordBytes = (kPerRecord + 1) * kBs;  // images, header and footer
    std::vector<std::vector<std::vector<uint8_t>>> records;
    for (uint32_t r = 0; r < 8; r++) {
      std::vector<std::vector<uint8_t>> images;
      for (uint64_t blk = 0; blk < kPerRecord; blk++) {
        images.push_back(Image(blk, r + 1));
      }
      records.push_back(std::move(images));
    }
    WriteRecords(records);
    ASSERT_EQ(truncate(plogPath_.c_str(),
                       static_cast<off_t>(plogOffset_ + KOLMLogNumHdrBlks * kBs +
                                          6 * recordBytes + 10 * kBs)),
              0);
    EXPECT_NE(Open(cache), TSK_OK);
    for (uint64_t blk = 0; blk < kPerRecord; blk++) {
      const std::vector<uint8_t> home = Home(blk);
      for (uint32_t seed = 6; seed <= 8; seed++) {
        EXPECT_NE(home, Image(blk, seed)) << "block " << blk;
      }
    }
  });
}

}  // namespace
