// Whole formats and payload growth, checked on the object files through plain
// reads and zlib's CRC-32, and through the chunk layer's allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kolm/fs/mgmt_vol.h"
#include "kolm/fsck/block_print.h"
#include "kolm/fsck/chunk_create.h"
#include "kolm/fsck/format.h"
#include "kolm/fsck/payload_growth.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/layout.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/chunkstore/superblock.h"
#include "tests/fsck/format_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Bytes in a metadata block. The readers below turn block numbers into byte offsets with it.
constexpr uint64_t kM = 8192;
// With data blocks of 4096 bytes one bitmap block spans 65024 * 4096 = 266338304 bytes, the
// payload size the tests expect.
constexpr uint64_t kB = 65024;  // data blocks of one bitmap block
// Entries are 8 bytes and start at byte 48, as RefEntry reads them: (8192 - 48) / 8 = 1018.
constexpr uint64_t kE = 1018;   // entries of one reference-count block

// Where a concat chunk's bytes lie: the chunk-tree records read from the
// object files (the root of the tree from CCMap block 1, a single leaf).
struct Extent {
  ZARNUUID object;
  // Byte offset in the object of the extent's first byte; the matching offset within the concat
  // chunk is in the map key of ChunkTree.
  uint64_t objectOffset;
  uint64_t length;
};

// The printer writes to a FILE, so its text goes through a temporary file. At most 256 KiB are
// read back; anything longer is cut off.
std::string Capture(const std::vector<uint8_t>& block) {
  FILE* out = tmpfile();
  KOLMFormat::PrintBlockContent(out, block.data(), block.size(), kM, 0);
  rewind(out);
  std::string text(1 << 18, '\0');
  text.resize(fread(text.data(), 1, text.size(), out));
  fclose(out);
  return text;
}

// The helpers parse raw object bytes with fixed offsets instead of asking the server, so a test
// must flush before it reads what it changed. ChunkTree maps concat offsets to extents,
// ConcatBlock reads one block through that map, and RefEntry picks one entry out of such a block.
class StoreFormatTest : public FormatTest {
 protected:
  // This is 16516 blocks. The other stores' CCMap lies at 1073152, or 131 blocks; the difference
  // of 16385 blocks is the size expected of concat chunk 0, which only the root store fills.
  static constexpr uint64_t kCCMap = 135299072;  // root store's CCMap offset

  // The chunk tree's records of `store` (root object `obj`, CCMap at `ccmap`).
  std::map<std::pair<uint8_t, uint64_t>, Extent> ChunkTree(const ZARNUUID& obj, uint64_t ccmap) {
    // Keyed by concat type and then by byte offset within that concat chunk.
    std::map<std::pair<uint8_t, uint64_t>, Extent> out;
    const std::vector<uint8_t> sb = PreadObject(server_, obj, ccmap + kM, kM);
    EXPECT_EQ(sb[29], 7);
    // The word at byte 40 is a block number relative to the CCMap, not a byte offset.
    const std::vector<uint8_t> node = PreadObject(server_, obj, ccmap + LE64At(sb, 40) * kM, kM);
    EXPECT_EQ(node[29], 46);
    EXPECT_EQ(node[40] & 3, 3) << "the test reads a single root leaf";
    const unsigned used = node[44] | node[45] << 8;
    // The leaf's capacity is the smaller of two layouts: 8014 / 42 = 190 and 8014 / 18 = 445, so
    // 190. The slot array is sized for that capacity and not for the entries in use, which puts
    // the first record at 178 + 380 = 558.
    const size_t fanout = std::min((kM - 178) / (8 + 32 + 2), (kM - 178) / (8 + 8 + 2));
    for (unsigned i = 0; i < used; i++) {
      // Slot i holds the number of the 40-byte cell with record i, as a little-endian 16-bit
      // value; the cells themselves need not be in key order.
      const unsigned cell = node[178 + 2 * i] | node[179 + 2 * i] << 8;
      const size_t e = 178 + 2 * fanout + cell * 40;
      const uint64_t key = LE64At(node, e);
      // The low four bits of the key are the concat type and the rest is the byte offset: key
      // 0x20004 is type 4 at offset 0x2000, or block 1.
      out[{static_cast<uint8_t>(key & 0xf), key >> 4}] =
          Extent{UUIDAt(node, e + 8), LE64At(node, e + 24), LE64At(node, e + 32)};
    }
    return out;
  }
  // Block `blk` of concat chunk `type`, through the records.
  std::vector<uint8_t> ConcatBlock(const std::map<std::pair<uint8_t, uint64_t>, Extent>& tree,
                                   uint8_t type, uint64_t blk) {
    const uint64_t off = blk * kM;
    for (const auto& [k, e] : tree) {
      // The whole block must lie inside one extent. With a record starting at 4194304, block 513
      // is read 8192 bytes into that extent.
      if (k.first == type && off >= k.second && off + kM <= k.second + e.length) {
        return PreadObject(server_, e.object, e.objectOffset + off - k.second, kM);
      }
    }
    ADD_FAILURE() << "no record for concat " << int(type) << " block " << blk;
    // The failure is already recorded; a block of full size lets callers go on indexing without
    // running past the end.
    return std::vector<uint8_t>(kM, 0);
  }
  static bool AllZero(const std::vector<uint8_t>& b) {
    for (uint8_t c : b) {
      if (c != 0) return false;
    }
    return true;
  }
  // Every block of [offset, offset + bytes) of `obj` that holds anything is a
  // metadata block whose checksum zlib confirms; returns how many there were.
  uint64_t CheckBlocks(const ZARNUUID& obj, uint64_t offset, uint64_t bytes) {
    uint64_t n = 0;
    for (uint64_t o = offset; o < offset + bytes; o += kM) {
      const std::vector<uint8_t> b = PreadObject(server_, obj, o, kM);
      // A block never written has no checksum to confirm, so zero blocks are passed over and not
      // counted.
      if (AllZero(b)) continue;
      EXPECT_TRUE(ChecksumOK(b)) << "block at " << o;
      n++;
    }
    return n;
  }
  uint64_t ConcatSize(const ZARNUUID& obj, uint8_t type) {
    // The sizes are 8-byte counts of bytes in block 1 of the object: type 4 at byte 256, type 5 at
    // byte 264.
    return LE64At(PreadObject(server_, obj, kM, kM), 224 + 8 * type);
  }
  // Entry `k` of reference-count block `rb` of the RefCount concat chunk.
  uint64_t RefEntry(const ZARNUUID& obj, uint64_t ccmap, uint64_t blk) {
    // The chunk tree is read afresh on each call because growth may have added records. Block
    // 2011, for example, has its entry in reference-count block 1 at byte 48 + 8 * 993 = 7992.
    const std::vector<uint8_t> b =
        ConcatBlock(ChunkTree(obj, ccmap), KOLMConcatChunkType_RefCount, blk / kE);
    return LE64At(b, 48 + 8 * (blk % kE));
  }
};

TEST_F(StoreFormatTest, DefaultFormatMakesOneCheckedObject) {
  Start(SmallParam());
  std::string text;
  std::vector<std::string> lines;
  {
    LogCapture log;
    ASSERT_EQ(Format(&text), TSK_OK) << text;
    // The lines are copied out while the capture is still alive.
    lines = LogCapture::Lines();
  }
  EXPECT_TRUE(text.empty()) << text;
  // The volume steps' lines, in order, after the stores'.
  {
    const std::string name = server_->GetName();
    const std::string mgmt = KOLMUUIDToString(server_->GetMgmtVolUUID());
    const std::vector<std::string> want = {
        "FORMAT: " + name + ": creating RootMCS except root chunk.\n",
        "FORMAT: " + name + ": Logical Log Size: 128.0 MB\n",
        "KOLMVOL: " + name + ": Creating volume " + mgmt + "\n",
        "FORMAT: " + name + ": mgmtVolUUID: " + mgmt + "\n",
        "FORMAT: " + name + ": " + name + ": Format completed successfully.\n",
    };
    auto at = lines.begin();
    for (const std::string& line : want) {
      // Each search resumes at the previous match, so other lines may come between but the order
      // must hold. After a miss the position is the end, and the lines that follow are reported
      // too.
      at = std::find(at, lines.end(), line);
      EXPECT_NE(at, lines.end()) << "missing or out of order: " << line;
    }
  }
  Flush();
  ASSERT_EQ(ObjectFiles().size(), 1u);
  const ZARNUUID root = server_->GetUUID();
  const std::vector<uint8_t> h = PreadObject(server_, root, kM, kM);
  EXPECT_TRUE(ChecksumOK(h));
  const uint8_t magic[] = {0x4D, 0x4C, 0x4F, 0x4B, 0x2E, 0x4C, 0x44, 0x47};
  EXPECT_EQ(memcmp(h.data() + 48, magic, 8), 0);
  // The three-store test expects 1, 2 and 4 for root, metadata and data; one store in all three
  // roles has 1 + 2 + 4 = 7.
  EXPECT_EQ(h[420], 7);
  // The header must itself name the offset that the tests use to find the chunk tree.
  EXPECT_EQ(LE64At(h, 88 + 16 * 4), kCCMap);
  EXPECT_EQ(ConcatSize(root, 0), (16383 + 2) * kM);
  EXPECT_EQ(ConcatSize(root, 4), 4ull << 20);
  EXPECT_EQ(ConcatSize(root, 3), kM);
  EXPECT_EQ(ConcatSize(root, 5), 266338304u);
  EXPECT_EQ(ConcatSize(root, 2), kM);
  EXPECT_EQ(ConcatSize(root, 1), kM);
  EXPECT_EQ(LE64At(h, 424), kB - 1);  // one data block stays allocated

  const auto tree = ChunkTree(root, kCCMap);
  // Block 1 of the metadata payload is the store's superblock. It is reached through the chunk
  // tree, so this also checks the extent records.
  const std::vector<uint8_t> sb = ConcatBlock(tree, KOLMConcatChunkType_MetaPayload, 1);
  EXPECT_TRUE(ChecksumOK(sb));
  EXPECT_EQ(sb[29], 8);
  EXPECT_EQ(UUIDAt(sb, 40), root);
  std::set<int> withRoot;
  for (int t = 33; t <= 49; t++) {
    // One 8-byte root block number per tree type from 33 on, so type 34 is at byte 80. Zero means
    // that the store has no such tree.
    if (LE64At(sb, 72 + 8 * (t - 33)) != 0) withRoot.insert(t);
  }
  // The union of the three sets that ThreeStoresGetTheirTypesAndTrees expects of its separate
  // stores.
  EXPECT_EQ(withRoot, (std::set<int>{33, 34, 35, 36, 37, 40, 41, 42, 43, 44, 45, 47}));
  // The store is the metadata store too: the management volume's UUID, and
  // the root store's shift after it.
  EXPECT_FALSE(server_->GetMgmtVolUUID().IsNone());
  // The UUID takes bytes 273 to 288, which is why the shift is read from byte 289.
  EXPECT_EQ(UUIDAt(sb, 273), server_->GetMgmtVolUUID());
  EXPECT_EQ(sb[289], 46);

  // The MCS and DCS-index records name the store itself.
  const std::string id = KOLMUUIDToString(root);
  auto nodeText = [&](int type) {
    // The superblock's root number counts blocks of the metadata payload, so it can be passed to
    // ConcatBlock as it is.
    const std::vector<uint8_t> node =
        ConcatBlock(tree, KOLMConcatChunkType_MetaPayload, LE64At(sb, 72 + 8 * (type - 33)));
    EXPECT_TRUE(ChecksumOK(node));
    return Capture(node);
  };
  EXPECT_NE(nodeText(34).find(id + "->0\t\n"), std::string::npos);
  EXPECT_NE(nodeText(35).find("0->" + id + "\t\n"), std::string::npos);

  // Every written metadata block of the object checks out.
  EXPECT_GT(CheckBlocks(root, 0, 2 * kM), 0u);
  // 134242304 is block 2 + 16385, just past the two leading blocks and concat chunk 0. The range
  // runs over the 129 blocks up to the CCMap and 16 blocks of the map itself.
  EXPECT_GT(CheckBlocks(root, 134242304, kCCMap - 134242304 + 16 * kM), 2u);
  for (const auto& [k, e] : tree) {
    // CheckBlocks demands a metadata checksum of each block that is not zero, which file data and
    // log contents need not carry.
    if (k.first != KOLMConcatChunkType_DataPayload && k.first != KOLMConcatChunkType_LLog) {
      CheckBlocks(e.object, e.objectOffset, e.length);
    }
  }
}

TEST_F(StoreFormatTest, ThreeStoresGetTheirTypesAndTrees) {
  KOLMParam param = SmallParam();
  param.oneGcs = false;
  Start(param);
  std::string text;
  ASSERT_EQ(Format(&text), TSK_OK) << text;
  Flush();
  ASSERT_EQ(ObjectFiles().size(), 3u);
  const ZARNUUID root = server_->GetUUID();
  ZARNUUID meta;
  ZARNUUID data;
  // A failed ASSERT in the lambda leaves only the lambda. If both UUIDs then stay unset, the check
  // that they differ fails the test.
  OnFiber([&] {
    KOLMChunkStore* m = nullptr;
    KOLMChunkStore* d = nullptr;
    ASSERT_EQ(server_->FindMetaChunkStore(&m), TSK_OK);
    ASSERT_EQ(server_->FindDataChunkStore(0, &d), TSK_OK);
    meta = m->GetUUID();
    data = d->GetUUID();
  });
  EXPECT_NE(meta, root);
  EXPECT_NE(data, root);
  EXPECT_NE(meta, data);
  struct Want {
    ZARNUUID uuid;
    uint8_t type;
    uint64_t ccmap;
    std::set<int> trees;
  };
  // Each store has only the trees of its own role; type 47 is the one they share. The two stores
  // without a log have their CCMap 16385 blocks earlier.
  const Want wants[] = {
      {root, 1, kCCMap, {33, 34, 35, 36, 47}},
      {data, 4, 1073152, {44, 45, 47}},
      {meta, 2, 1073152, {37, 40, 41, 42, 43, 47}},
  };
  for (const Want& w : wants) {
    const std::vector<uint8_t> h = PreadObject(server_, w.uuid, kM, kM);
    EXPECT_TRUE(ChecksumOK(h));
    EXPECT_EQ(h[420], w.type);
    const auto tree = ChunkTree(w.uuid, w.ccmap);
    const std::vector<uint8_t> sb = ConcatBlock(tree, KOLMConcatChunkType_MetaPayload, 1);
    EXPECT_TRUE(ChecksumOK(sb));
    EXPECT_EQ(UUIDAt(sb, 40), w.uuid);
    std::set<int> withRoot;
    for (int t = 33; t <= 49; t++) {
      if (LE64At(sb, 72 + 8 * (t - 33)) != 0) withRoot.insert(t);
    }
    EXPECT_EQ(withRoot, w.trees) << int(w.type);
    // The index trees live in the root store alone. They must name the other two stores by UUID,
    // as a server finds them through the root.
    if (w.type == 1) {
      const std::vector<uint8_t> mcs =
          ConcatBlock(tree, KOLMConcatChunkType_MetaPayload, LE64At(sb, 72 + 8 * (34 - 33)));
      EXPECT_NE(Capture(mcs).find(KOLMUUIDToString(meta) + "->0\t\n"), std::string::npos);
      const std::vector<uint8_t> dcs =
          ConcatBlock(tree, KOLMConcatChunkType_MetaPayload, LE64At(sb, 72 + 8 * (35 - 33)));
      EXPECT_NE(Capture(dcs).find("0->" + KOLMUUIDToString(data) + "\t\n"), std::string::npos);
    }
    // Only the metadata store names the management volume; only the root
    // store keeps the shift.
    EXPECT_EQ(UUIDAt(sb, 273), w.type == 2 ? server_->GetMgmtVolUUID() : ZARNUUID{}) << int(w.type);
    EXPECT_EQ(sb[289], w.type == 1 ? 46 : 0) << int(w.type);
  }
  // Only the data store has a data payload, and the metadata store has no log of its own.
  EXPECT_EQ(ConcatSize(root, 5), 0u);
  EXPECT_EQ(ConcatSize(data, 5), 266338304u);
  EXPECT_EQ(ConcatSize(meta, 5), 0u);
  EXPECT_EQ(ConcatSize(meta, 0), 0u);
}

TEST_F(StoreFormatTest, GivenRootUUIDIsTheServerUUID) {
  // The UUID is chosen before the server starts, and both the server and the root lookup must
  // return that very one.
  KOLMParam param = SmallParam();
  KOLMUUIDGen(&param.rootMcsUuid);
  Start(param);
  ASSERT_EQ(Format(), TSK_OK);
  EXPECT_EQ(server_->GetUUID(), param.rootMcsUuid);
  ZARNUUID found;
  OnFiber([&] {
    EXPECT_EQ(KOLMFormat::KOLMGetRootChunkUUID(server_, param.rootMcsUuid, &found), TSK_OK);
  });
  EXPECT_EQ(found, param.rootMcsUuid);
}

TEST_F(StoreFormatTest, FreshChunkAllocatesOneThenThreeOn) {
  Start(SmallParam());
  ASSERT_EQ(Format(), TSK_OK);
  ZARNUUID uuid;
  KOLMChunk* chunk = nullptr;
  OnFiber([&] { ASSERT_EQ(KOLMFormat::CreateTestChunk(server_, &uuid, &chunk), TSK_OK); });
  std::vector<uint64_t> got;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              for (int i = 0; i < 5; i++) {
                uint64_t blk = 0;
                TSK_ReturnStatus s = KOLMAllocMetaBlk(chunk, txn, &blk);
                if (s != TSK_OK) return s;
                got.push_back(blk);
              }
              return TSK_OK;
            }),
            TSK_OK);
  // Block 2 is not handed out; its reference-count entry is where the growth tests read the free
  // count.
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 3, 4, 5, 6}));
}

TEST_F(StoreFormatTest, MetaGrowthLinksNewBlocksAheadOfTheOldHead) {
  Start(SmallParam());
  ASSERT_EQ(Format(), TSK_OK);
  const ZARNUUID root = server_->GetUUID();
  Flush();
  const uint64_t n = (4ull << 20) / kM;  // 512 blocks
  // Entry 0 holds the first free block and entry 2 the number of free blocks, both shifted left by
  // one.
  const uint64_t oldHead = RefEntry(root, kCCMap, 0) >> 1;
  const uint64_t oldFree = RefEntry(root, kCCMap, 2) >> 1;
  const uint64_t k = 1500;  // runs into a second and a third reference-count block
  OnFiber([&] {
    EXPECT_EQ(KOLMFormat::GrowConcatPayload(server_, root, k, KOLMConcatChunkType_MetaPayload),
              TSK_OK);
  });
  Flush();
  EXPECT_EQ(ConcatSize(root, 4), (n + k) * kM);
  // 512 + 1500 = 2012 entries fit in two blocks of 1018, which hold 2036.
  EXPECT_EQ(ConcatSize(root, 3), 2 * kM);
  EXPECT_EQ(RefEntry(root, kCCMap, 0) >> 1, n);
  EXPECT_EQ(RefEntry(root, kCCMap, 2) >> 1, oldFree + k);
  // Each new block links to the next, 512 to 513 and so on; the last one is left out because it
  // leads elsewhere.
  for (uint64_t b = n; b < n + k - 1; b++) {
    ASSERT_EQ(RefEntry(root, kCCMap, b), (b + 1) << 1) << b;
  }
  // Block 2011 points to the old head. Without this link the blocks that were free before the
  // growth would be lost to the allocator.
  EXPECT_EQ(RefEntry(root, kCCMap, n + k - 1), oldHead << 1);

  // Concat types other than the two payloads are refused and change nothing.
  for (uint8_t type : {0, 1, 2, 3}) {
    OnFiber([&] {
      EXPECT_EQ(KOLMFormat::GrowConcatPayload(server_, root, 8, type), TSK_BAD_PARAM);
    });
  }
  EXPECT_EQ(ConcatSize(root, 4), (n + k) * kM);
}

TEST_F(StoreFormatTest, DataGrowthByOneSpanAddsOneBitmapBlock) {
  Start(SmallParam());
  ASSERT_EQ(Format(), TSK_OK);
  const ZARNUUID root = server_->GetUUID();
  Flush();
  const uint64_t freeBefore = LE64At(PreadObject(server_, root, kM, kM), 424);
  OnFiber([&] {
    EXPECT_EQ(KOLMFormat::GrowConcatPayload(server_, root, kB, KOLMConcatChunkType_DataPayload),
              TSK_OK);
  });
  Flush();
  EXPECT_EQ(ConcatSize(root, 5), 2 * 266338304ull);
  EXPECT_EQ(ConcatSize(root, 2), 2 * kM);
  EXPECT_EQ(ConcatSize(root, 1), kM);  // the summary block still had room
  // All 65024 new blocks are free, so the count in the header rises by exactly one span.
  EXPECT_EQ(LE64At(PreadObject(server_, root, kM, kM), 424), freeBefore + kB);
  const std::vector<uint8_t> sum =
      ConcatBlock(ChunkTree(root, kCCMap), KOLMConcatChunkType_BitmapSum, 0);
  EXPECT_TRUE(ChecksumOK(sum));
  // The summary block counts the bitmap blocks, which are now two.
  EXPECT_EQ(LE32At(sum, 40), 2u);
  EXPECT_EQ(LE32At(sum, 56), kB);
  EXPECT_EQ(LE32At(sum, 60), kB << 1);
}

TEST_F(StoreFormatTest, AllocationPastThePayloadGrowsItOnline) {
  KOLMParam param = SmallParam();
  // A payload of only 64 blocks runs out after few allocations.
  param.metaStoreNumBytes = 64 * kM;
  Start(param);
  ASSERT_EQ(Format(), TSK_OK);
  const ZARNUUID root = server_->GetUUID();
  KOLMChunk* meta = nullptr;
  OnFiber([&] {
    ASSERT_EQ(KOLMFindChunk(server_->GetRootChunkStore(), server_, root, KOLMChunkCategory_Concat,
                            KOLMConcatChunkType_MetaPayload, &meta),
              TSK_OK);
  });
  auto alloc = [&](uint64_t* blk) {
    return InTxn([&](KOLMPhysicalTxn* txn) { return KOLMAllocMetaBlk(meta, txn, blk); });
  };
  // With the switch off the first payload runs out and refuses.
  KOLMFormat::DisableGrow();
  uint64_t blk = 0;
  uint64_t count = 0;
  TSK_ReturnStatus status;
  // The bound of 100 ends the loop even if allocation never refuses, since 64 blocks cannot serve
  // that many.
  while ((status = alloc(&blk)) == TSK_OK && count < 100) {
    EXPECT_LT(blk, 64u);
    count++;
  }
  // Growth is switched on again before the checks, because the switch belongs to no single server
  // and PayloadGrowthSizesTest expects to find it on.
  KOLMFormat::EnableGrow();
  EXPECT_EQ(status, TSK_NO_SPACE);
  EXPECT_GT(count, 0u);
  Flush();
  EXPECT_EQ(ConcatSize(root, 4), 64 * kM);
  // With it on the next allocation grows the payload by the online step and
  // takes the first new block.
  ASSERT_EQ(alloc(&blk), TSK_OK);
  // New blocks are linked ahead of the old list, so the first one added comes out first.
  EXPECT_EQ(blk, 64u);
  ASSERT_EQ(alloc(&blk), TSK_OK);
  EXPECT_EQ(blk, 65u);
  Flush();
  // The online step is 98 * 1018 = 99764 blocks. With the first 64 that makes 99828 entries, a
  // little more than 98 reference-count blocks hold, hence 99.
  EXPECT_EQ(ConcatSize(root, 4), (64 + 98 * kE) * kM);
  EXPECT_EQ(ConcatSize(root, 3), 99 * kM);
}

TEST_F(StoreFormatTest, DataAllocationPastThePayloadGrowsItOnline) {
  Start(SmallParam());
  ASSERT_EQ(Format(), TSK_OK);
  const ZARNUUID root = server_->GetUUID();
  KOLMChunk* data = nullptr;
  OnFiber([&] {
    ASSERT_EQ(KOLMFindChunk(server_->GetRootChunkStore(), server_, root, KOLMChunkCategory_Concat,
                            KOLMConcatChunkType_DataPayload, &data),
              TSK_OK);
  });
  auto alloc = [&](uint64_t count, uint64_t* first, uint64_t* got) {
    return InTxn([&](KOLMPhysicalTxn* txn) {
      return data->AllocDataBlk(txn, count, 0, first, got);
    });
  };
  // The first span, all but the format's own block, then nothing more while
  // growth is off.
  KOLMFormat::DisableGrow();
  uint64_t total = 0;
  uint64_t first = 0;
  uint64_t got = 0;
  TSK_ReturnStatus status;
  // A call may serve fewer blocks than asked for, so the total adds up what was got. The other two
  // conditions stop the loop if a call yields nothing or the total passes what the span can give.
  while ((status = alloc(4096, &first, &got)) == TSK_OK && got != 0 && total < kB) {
    EXPECT_LT(first + got, kB + 1);
    total += got;
  }
  KOLMFormat::EnableGrow();
  EXPECT_EQ(status, TSK_NO_SPACE);
  EXPECT_EQ(total, kB - 1);
  // With growth on the payload grows by the online step and serves the block.
  ASSERT_EQ(alloc(1, &first, &got), TSK_OK);
  EXPECT_EQ(got, 1u);
  // The first span is used up, so the block must come from the new ones, which start at 65024.
  EXPECT_GE(first, kB);
  Flush();
  // One span from the format and 515 from the online step.
  EXPECT_EQ(ConcatSize(root, 5), 516 * 266338304ull);
  EXPECT_EQ(ConcatSize(root, 2), 516 * kM);
  EXPECT_EQ(server_->GetDataPayloadSize(), 516 * 266338304ull);
  // The first span has nothing free, and one block of the 515 new spans was just taken.
  EXPECT_EQ(LE64At(PreadObject(server_, root, kM, kM), 424), 515 * kB - 1);
}

TEST(PayloadGrowthSizesTest, BatchAndOnlineSteps) {
  EXPECT_EQ(KOLMFormat::KOLMMetaPayloadSizeLimit(8192), 8247721984ull);
  // 1006802 is 989 * 1018, so a full batch fills whole reference-count blocks.
  EXPECT_EQ(KOLMFormat::KOLMMetaPayloadSizeLimit(8192) / 8192, 1006802ull);
  KOLMParam param;
  // Both steps are numbers of blocks: 99764 is 98 * 1018, and the data step times 4096 bytes is
  // 515 * 266338304.
  EXPECT_EQ(param.NumBytesMetaGrowOnline(), 99764u);
  EXPECT_EQ(param.NumBytesDataGrowOnline() * 4096, 137164226560ull);
  EXPECT_TRUE(KOLMFormat::ShouldGrow());
}

// Arms one fault-injection site of the process for the scope.
class ArmedSite {
 public:
  ArmedSite(const char* site, TSK_ReturnStatus status) : site_(site) {
    // The injector is switched on before the site is armed; the destructor undoes the two in
    // reverse order, so later tests meet no fault.
    EXPECT_EQ(KOLMFaultInjector::ConfigureProcess("on"), TSK_OK);
    EXPECT_EQ(KOLMFaultInjector::GetProcessInjector()->InjectFaultFromString(site, "transient",
                                                                           status),
              TSK_OK);
  }
  ~ArmedSite() {
    KOLMFaultInjector::GetProcessInjector()->InjectFaultFromString(site_, "noinjection", TSK_OK);
    KOLMFaultInjector::ConfigureProcess("off");
  }

 private:
  std::string site_;
};

// The last step comes after the management volume and its UUID in the
// superblock: all of it goes with the objects, in both layouts.
TEST_F(StoreFormatTest, FailureAtTheLastStepRemovesEveryObject) {
  for (bool oneGcs : {true, false}) {
    SCOPED_TRACE(oneGcs ? "one store" : "three stores");
    KOLMParam param = SmallParam();
    param.oneGcs = oneGcs;
    Start(param);
    std::string text;
    // Declared outside the armed scope, so the lines can still be searched once the fault is
    // disarmed.
    LogCapture log;
    {
      ArmedSite armed("FORMAT_FAILURE_LAST_STEP", TSK_IO_ERROR);
      EXPECT_EQ(Format(&text), TSK_IO_ERROR);
    }
    // These two lines prove that the format got as far as the log and the volume before it failed,
    // so there was something to remove.
    EXPECT_TRUE(LogCapture::Contains("FORMAT: " + std::string(server_->GetName()) +
                                     ": Logical Log Size: "));
    EXPECT_TRUE(LogCapture::Contains("Creating volume "));
    EXPECT_EQ(text, std::string("ERROR: Failed to format kolm store: ") +
                        TSK_ReturnStatusToString(TSK_IO_ERROR) + "\n");
    EXPECT_TRUE(ObjectFiles().empty());
    OnFiber([&] { EXPECT_EQ(server_->NumChunkStores(), 0u); });
    EXPECT_FALSE(server_->GetLLog()->isOpen());
    EXPECT_TRUE(server_->GetMgmtVolUUID().IsNone());
    // The directory ids learned for the management volume must be forgotten along with its UUID.
    EXPECT_EQ(server_->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES), 0u);
    // The next pass starts a new server in the other layout.
    Stop();
  }
}

// A data growth that fails after its extents were appended commits nothing:
// the store on disk is as it was, and the failure is returned.
TEST_F(StoreFormatTest, DataGrowthFailingHalfWayLeavesTheStoreAsItWas) {
  Start(SmallParam());
  ASSERT_EQ(Format(), TSK_OK);
  const ZARNUUID root = server_->GetUUID();
  Flush();
  // This block holds the concat sizes and the count of free data blocks, so equal bytes later mean
  // that neither moved on disk.
  const std::vector<uint8_t> before = PreadObject(server_, root, kM, kM);
  TSK_ReturnStatus status = TSK_OK;
  {
    ArmedSite armed("GROW_DATA_PAYLOAD", TSK_IO_ERROR);
    OnFiber([&] {
      status = KOLMFormat::GrowConcatPayload(server_, root, kB, KOLMConcatChunkType_DataPayload);
    });
  }
  EXPECT_EQ(status, TSK_IO_ERROR);
  OnFiber([&] { server_->GetPhysicalLog()->FlushDrain(false); });
  EXPECT_TRUE(PreadObject(server_, root, kM, kM) == before);
  // The failed growth also marks the running server unhealthy, even though the disk is unchanged.
  EXPECT_FALSE(server_->IsHealthy());
}

// A growth beyond one batch links it in several transactions; a failure in a
// later one leaves the earlier batches linked and usable.
TEST_F(StoreFormatTest, LargeMetaGrowthCommitsBatchByBatch) {
  Start(SmallParam());
  ASSERT_EQ(Format(), TSK_OK);
  const ZARNUUID root = server_->GetUUID();
  Flush();
  const uint64_t n = (4ull << 20) / kM;
  const uint64_t batch = 1006802;
  const uint64_t oldHead = RefEntry(root, kCCMap, 0) >> 1;
  const uint64_t oldFree = RefEntry(root, kCCMap, 2) >> 1;
  TSK_ReturnStatus status = TSK_OK;
  {
    EXPECT_EQ(KOLMFaultInjector::ConfigureProcess("on"), TSK_OK);
    // The checks below need the first transaction to commit and the second to fail.
    EXPECT_EQ(KOLMFaultInjector::GetProcessInjector()->Arm(
                  GROW_REF_TXN_START_FORMAT, FAULT_INJECTION_TRANSIENT, TSK_IO_ERROR, 1),
              TSK_OK);
    OnFiber([&] {
      // 2036 blocks more than one batch, so linking them takes a second transaction.
      status = KOLMFormat::GrowConcatPayload(server_, root, batch + 2 * kE,
                                             KOLMConcatChunkType_MetaPayload);
    });
    KOLMFaultInjector::GetProcessInjector()->ClearAll();
    KOLMFaultInjector::ConfigureProcess("off");
  }
  EXPECT_EQ(status, TSK_IO_ERROR);
  Flush();
  // The payload has its full new size although linking stopped early: 512 + 1006802 + 2036 blocks.
  EXPECT_EQ(ConcatSize(root, 4), (n + batch + 2 * kE) * kM);
  EXPECT_EQ(RefEntry(root, kCCMap, 0) >> 1, n);
  // Only the first batch counts as free; the 2036 blocks after it are in the payload but not on
  // the list.
  EXPECT_EQ(RefEntry(root, kCCMap, 2) >> 1, oldFree + batch);
  EXPECT_EQ(RefEntry(root, kCCMap, n + batch / 2), (n + batch / 2 + 1) << 1);
  // The first batch is a complete chain by itself: its last block leads to the old head, so
  // allocation can use all of it.
  EXPECT_EQ(RefEntry(root, kCCMap, n + batch - 1), oldHead << 1);
}

// A formatted store opens again from its objects alone: the log replays,
// the registry opens the store with its chunk tree, concat chunks and trees,
// and the index records are there.
TEST_F(StoreFormatTest, FormattedStoreReopensFromDisk) {
  KOLMParam param = SmallParam();
  param.oneGcs = false;
  Start(param);
  ASSERT_EQ(Format(), TSK_OK);
  const ZARNUUID root = server_->GetUUID();
  ZARNUUID meta;
  OnFiber([&] {
    KOLMChunkStore* m = nullptr;
    ASSERT_EQ(server_->FindMetaChunkStore(&m), TSK_OK);
    meta = m->GetUUID();
  });
  OnFiber([&] { server_->Stop(); });
  ASSERT_EQ(server_->StopStatus(), TSK_OK);
  // False for as long as no formatted server is running; set again at the end, once the new one is
  // open. Clearing the list destroys the old server, so server_ must not be used until it is
  // assigned below.
  formatted_ = false;
  servers_.clear();

  // The new server is told nothing about the stores but the root UUID; the rest has to come from
  // disk.
  auto again = std::make_unique<KOLMServer>(manager_.get(), server_param_, root);
  KOLMObjStoreBackend::Backend* be = nullptr;
  ASSERT_EQ(KOLMObjStoreInit(again.get(), &platform_, false, nullptr, &be), TSK_OK);
  again->SetBackend(be);
  server_ = again.get();
  servers_.push_back(std::move(again));
  OnFiber([&] {
    // The log is opened first, so that replayed changes are in place before the registry reads the
    // store's blocks.
    ASSERT_EQ(server_->GetPhysicalLog()->Open(server_->GetBlockCache(), root), TSK_OK);
    KOLMChunkStore* store = nullptr;
    ASSERT_EQ(server_->FindChunkStore(root, &store, false), TSK_OK);
    // Opening the store by the root UUID must also make it the server's root store.
    EXPECT_EQ(server_->GetRootChunkStore(), store);
    EXPECT_EQ(store->GetType(), KOLM_CS_TYPE_ROOT_MCS);
    KOLMChunkStore* m = nullptr;
    ASSERT_EQ(server_->FindMetaChunkStore(&m), TSK_OK);
    // The same metadata store as before the stop, found this time through the index records on
    // disk.
    EXPECT_EQ(m->GetUUID(), meta);
    EXPECT_EQ(m->GetType(), KOLM_CS_TYPE_MCS);
    KOLMChunkStore* d = nullptr;
    ASSERT_EQ(server_->FindDataChunkStore(0, &d), TSK_OK);
    EXPECT_EQ(d->GetType(), KOLM_CS_TYPE_DCS);
  });
  formatted_ = true;
}

}  // namespace
