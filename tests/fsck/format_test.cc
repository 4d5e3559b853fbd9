// The volume-store format and the chunk-creation steps, checked on the object
// files they leave, read here as plain files.
#include "kolm/fsck/format.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kolm/fsck/block_print.h"
#include "kolm/fsck/chunk_create.h"
#include "kolm/runtime/layout.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/chunkstore/superblock.h"
#include "kolm/trees/tree_instances.h"
#include "tests/fsck/format_fixture.h"

namespace {

// Runs the format and its single steps on a server with a file back end, then reads the object
// files directly and compares bytes at fixed offsets. Tests of single steps create a raw object,
// ask for its sub-chunk layout, and write the chunk header from the resulting mask and sizes.
// Those that go on to transactions then set the server's UUID and create the physical log. Changes
// made in transactions are flushed before the files are read. Two further tests run the whole
// format with parameters that must fail, and look at its message and at what is left on disk.
constexpr uint64_t kM = 8192;

// Counts occurrences, overlapping ones included, because the search resumes one character after
// each hit.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    n++;
  }
  return n;
}

// The default root object: its chunk header block as bytes on disk.
TEST_F(FormatTest, RootObjectCarriesTheChunkHeaderOfTheLayout) {
  KOLMParam param;  // defaults: one store of type 7
  param.oneChunkNumBytes = 4ull << 30;
  Start(param);
  ZARNUUID root;
  // The layout call fills the mask and sizes that the header writer takes, so it has to come
  // first; the object must exist before a header can be written to it.
  OnFiber([&] {
    ASSERT_EQ(KOLMFormatCreateRawChunk(server_, server_->param_, false, &root), TSK_OK);
    uint32_t mask = 0;
    uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks];
    KOLMFormatSubChunkLayout(KOLM_CS_TYPE_ONE_GCS, server_->param_, &mask, sizes);
    EXPECT_EQ(mask, 0x33Cu);
    ASSERT_EQ(KOLMFormatWriteChunkHeader(server_, server_->param_, KOLM_CS_TYPE_ONE_GCS, sizes,
                                         mask, root, 0),
              TSK_OK);
  });
  EXPECT_EQ(ObjectFiles().size(), 1u);
  // The header is block 1 of the object, at byte 8192, and is read from the file without going
  // through the block cache.
  const std::vector<uint8_t> b = PreadObject(server_, root, kM, kM);
  EXPECT_TRUE(ChecksumOK(b));
  const uint8_t magic[] = {0x4D, 0x4C, 0x4F, 0x4B, 0x2E, 0x4C, 0x44, 0x47};
  EXPECT_EQ(memcmp(b.data() + 48, magic, 8), 0);
  EXPECT_EQ(b[28], 13 << 3 | 1);
  EXPECT_EQ(b[29], 1);
  EXPECT_EQ(b[30] | b[31] << 8, 4);
  EXPECT_EQ(UUIDAt(b, 56), root);
  EXPECT_EQ(UUIDAt(b, 72), root);
  // Each sub-chunk begins where the one before ends: 16384 + 134225920 = 134242304, then + 1056768
  // = 135299072. The end of the last, 1209040896, is where the allocator checked below starts.
  const uint64_t offs[5] = {0, 8192, 16384, 134242304, 135299072};
  const uint64_t lens[5] = {8192, 8192, 134225920, 1056768, 1073741824};
  for (int t = 0; t < 5; t++) {
    EXPECT_EQ(LE64At(b, 88 + 16 * t), offs[t]) << t;
    EXPECT_EQ(LE64At(b, 96 + 16 * t), lens[t]) << t;
  }
  // A new header has no appended extents, so all six concat chunks have size 0 and allocator 0.
  for (int c = 0; c < 6; c++) {
    EXPECT_EQ(b[216 + c], 0);
    EXPECT_EQ(LE64At(b, 224 + 8 * c), 0u);
  }
  EXPECT_EQ(UUIDAt(b, 288), root);
  EXPECT_EQ(LE64At(b, 304), 1209040896u);
  EXPECT_EQ(b[420], 7);
  EXPECT_EQ(b[421], 46);
  // Only the two block-size shifts are set; the layering flags in the upper bits of this field
  // must stay clear.
  EXPECT_EQ(b[422] | b[423] << 8, 13 | 12 << 7);
  EXPECT_EQ(LE64At(b, 424), param.dataStoreNumBytes / 4096);
  // Everything after the last field must be zero. ASSERT stops at the first stray byte instead of
  // reporting thousands.
  for (size_t i = 432; i < kM; i++) {
    ASSERT_EQ(b[i], 0) << i;
  }
  // A data store's raw chunk has no PLog; its CCMapRefC starts at 16384.
  ZARNUUID dcs;
  OnFiber([&] {
    ASSERT_EQ(KOLMFormatCreateRawChunk(server_, server_->param_, false, &dcs), TSK_OK);
    uint32_t mask = 0;
    uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks];
    KOLMFormatSubChunkLayout(KOLM_CS_TYPE_DCS, server_->param_, &mask, sizes);
    // Compared with 0x33C above, bits 2 and 5 are gone; bit 2 is the PLog.
    EXPECT_EQ(mask, 0x318u);
    ASSERT_EQ(KOLMFormatWriteChunkHeader(server_, server_->param_, KOLM_CS_TYPE_DCS, sizes, mask,
                                         dcs, 0),
              TSK_OK);
  });
  const std::vector<uint8_t> d = PreadObject(server_, dcs, kM, kM);
  EXPECT_TRUE(ChecksumOK(d));
  // An absent sub-chunk keeps its place in the table with offset and size 0, so the later ones
  // keep their indexes while their offsets move down: 16384 + 1056768 = 1073152.
  EXPECT_EQ(LE64At(d, 88 + 16 * 2), 0u);
  EXPECT_EQ(LE64At(d, 96 + 16 * 2), 0u);
  EXPECT_EQ(LE64At(d, 88 + 16 * 3), 16384u);
  EXPECT_EQ(LE64At(d, 88 + 16 * 4), 1073152u);
  EXPECT_EQ(LE64At(d, 304), 1074814976u);
  EXPECT_EQ(d[420], 4);
}

// A format that fails after its first object exists removes every object it
// made and reports once.
TEST_F(FormatTest, LateFailureLeavesNoObjectAndOneErrorLine) {
  KOLMParam param = SmallParam();
  param.oneGcs = false;
  param.dcsMetaStoreNumBytes = kM;  // one block: too few for a free list
  Start(param);
  std::string text;
  EXPECT_NE(Format(&text), TSK_OK);
  EXPECT_EQ(CountOf(text, "ERROR: Failed to format kolm store: "), 1u) << text;
  // Exactly one newline means the error line is the whole output.
  EXPECT_EQ(CountOf(text, "\n"), 1u) << text;
  // The server is still running at this point, so the files were removed by the failed format and
  // not by the fixture's teardown.
  EXPECT_TRUE(ObjectFiles().empty());
}

TEST_F(FormatTest, PolicyWithoutTextIsRefusedBeforeAnyObject) {
  KOLMParam param = SmallParam();
  param.metaPolicy = 3;
  Start(param);
  std::string text;
  // The exact status is checked here, whereas the late failure above accepts any error.
  EXPECT_EQ(Format(&text), TSK_BAD_PARAM);
  EXPECT_EQ(CountOf(text, "ERROR: Failed to format kolm store: "), 1u) << text;
  EXPECT_TRUE(ObjectFiles().empty());
}

// The skeleton every store gets: the CCMap free list, the chunk tree and its
// superblock in CCMap block 1, and appended extents recorded in that tree.
TEST_F(FormatTest, SkeletonChunkTreeRecordsAppendedExtents) {
  Start(SmallParam());
  ZARNUUID root;
  KOLMChunkStore* store = nullptr;
  OnFiber([&] {
    ASSERT_EQ(KOLMFormatCreateRawChunk(server_, server_->param_, false, &root), TSK_OK);
    uint32_t mask = 0;
    uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks];
    KOLMFormatSubChunkLayout(KOLM_CS_TYPE_ONE_GCS, server_->param_, &mask, sizes);
    ASSERT_EQ(KOLMFormatWriteChunkHeader(server_, server_->param_, KOLM_CS_TYPE_ONE_GCS, sizes,
                                         mask, root, 0),
              TSK_OK);
    server_->SetUUID(root);
    // The transactions below begin on this log, so it must be created before the first of them.
    ASSERT_EQ(server_->GetPhysicalLog()->Create(server_->GetBlockCache()), TSK_OK);
    ASSERT_EQ(KOLMFormatCreateChunkStore(server_, server_->param_, KOLM_CS_TYPE_ONE_GCS, 0, 0, 0,
                                         &root, false, &store),
              TSK_OK);
  });
  formatted_ = true;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              // 77 is a value the call must overwrite; starting from 0 would let the check below
              // pass even if nothing were stored.
              uint64_t first = 77;
              uint64_t size = 0;
              TSK_ReturnStatus s = KOLMFormatAppendConcatExtents(
                  store, KOLMConcatChunkType_MetaPayload, txn, 3 * kM, &first, &size);
              EXPECT_EQ(first, 0u);
              EXPECT_EQ(size, 3 * kM);
              if (s == TSK_OK) {
                // Offsets are counted separately for each concat chunk: the bitmap's first extent
                // is at 0 although three blocks of MetaPayload came before it.
                s = KOLMFormatAppendConcatExtents(store, KOLMConcatChunkType_Bitmap, txn, kM,
                                                  &first, &size);
                EXPECT_EQ(first, 0u);
              }
              return s;
            }),
            TSK_OK);
  // The changes so far may be only in the block cache, and the reads below go to the files.
  Flush();

  // Header: the concat sizes and the allocator moved past the two extents.
  const std::vector<uint8_t> h = PreadObject(server_, root, kM, kM);
  EXPECT_TRUE(ChecksumOK(h));
  EXPECT_EQ(LE64At(h, 224 + 8 * 4), 3 * kM);
  EXPECT_EQ(LE64At(h, 224 + 8 * 2), kM);
  // Both extents come from one allocator, so it moves by 3 + 1 blocks, 32768 bytes.
  EXPECT_EQ(LE64At(h, 304), 1209040896u + 4 * kM);

  // CCMap: block 1 the superblock, the free list 1, 3, 4 ... with the tree's
  // root taken next.
  const uint64_t ccmap = 135299072;
  const uint64_t refc = 134242304;
  const std::vector<uint8_t> rc = PreadObject(server_, root, refc, kM);
  EXPECT_TRUE(ChecksumOK(rc));
  EXPECT_EQ(rc[29], 6);
  // A block holds (8192 - 48) / 8 = 1018 entries of eight bytes.
  EXPECT_EQ(LE32At(rc, 40), 1018u);
  EXPECT_EQ(LE64At(rc, 48 + 8 * 1) & 1, 1u);  // block 1: the superblock
  EXPECT_EQ(LE64At(rc, 48 + 8 * 3) & 1, 1u);  // block 3: the tree's root
  // The sub-chunk has 131072 blocks. Blocks 0 and 2 are not on the free list, and the superblock
  // and the tree's root took two more, which leaves 131068, kept in the entry of block 2.
  EXPECT_EQ(LE64At(rc, 48 + 8 * 2) >> 1, 131072u - 2 - 2);
  const std::vector<uint8_t> sb = PreadObject(server_, root, ccmap + kM, kM);
  EXPECT_TRUE(ChecksumOK(sb));
  EXPECT_EQ(sb[29], 7);
  const uint64_t treeRoot = LE64At(sb, 40);
  EXPECT_EQ(treeRoot, 3u);
  // The root address counts blocks from the start of the CCMap, not of the object: 3 means byte
  // 135299072 + 3 * 8192.
  const std::vector<uint8_t> node = PreadObject(server_, root, ccmap + treeRoot * kM, kM);
  EXPECT_TRUE(ChecksumOK(node));
  EXPECT_EQ(node[29], 46);

  // The record dump of the physical log prints the node's entries.
  FILE* out = tmpfile();
  server_->GetPhysicalLog()->PrintLogRecord(out, 9, node.data(), node.size());
  rewind(out);
  std::string text(1 << 16, '\0');
  text.resize(fread(text.data(), 1, text.size(), out));
  fclose(out);
  const std::string id = KOLMUUIDToString(root);
  EXPECT_NE(text.find("txn 9 blk 0:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("u8  blkType=46 (ChunkTree)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<root, leaf>\nFound 2 entries.\nIndex Table: \n"), std::string::npos)
      << text;
  // The bitmap extent follows the three MetaPayload blocks: 1209040896 + 24576 = 1209065472.
  EXPECT_NE(text.find("Bitmap,0->" + id + ",1209065472,8192\t\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MetaPayload,0->" + id + ",1209040896,24576\t\n"), std::string::npos)
      << text;

  // The block command's printers, through the block cache.
  auto printed = [&](const std::function<TSK_ReturnStatus(FILE*)>& print, TSK_ReturnStatus want) {
    FILE* f = tmpfile();
    TSK_ReturnStatus got = TSK_OK;
    OnFiber([&] { got = print(f); });
    EXPECT_EQ(got, want);
    rewind(f);
    std::string t(1 << 16, '\0');
    t.resize(fread(t.data(), 1, t.size(), f));
    fclose(f);
    return t;
  };
  std::string t = printed(
      [&](FILE* f) { return KOLMFormat::PrintRawBlock(server_, f, root, 1, 0); }, TSK_OK);
  EXPECT_EQ(t.find("UUID=" + id + " blkNum=1\nu32 cksum="), 0u) << t;
  EXPECT_NE(t.find("u8  csType=7 (ONE_GCS)\n"), std::string::npos) << t;
  t = printed([&](FILE* f) { return KOLMFormat::PrintRawBlock(server_, f, root, 2, 0); },
              TSK_BAD_PARAM);
  // The whole output is compared, so a refused block must print nothing besides the message.
  EXPECT_EQ(t, "error: can only print super block (blk 1) in rawChunk");
  t = printed(
      [&](FILE* f) {
        return KOLMFormat::PrintSubBlock(server_, f, root, KOLMSubChunkType_Header, 1, 0);
      },
      TSK_BAD_PARAM);
  EXPECT_EQ(t, "error: can only print blk 0 in header subChunk\n");
  t = printed(
      [&](FILE* f) {
        return KOLMFormat::PrintSubBlock(server_, f, root, KOLMSubChunkType_CCMap, 1, 0);
      },
      TSK_OK);
  EXPECT_NE(t.find("u64 chunkTreeRootAddr=3\n"), std::string::npos) << t;
  t = printed(
      [&](FILE* f) {
        return KOLMFormat::PrintSubBlock(server_, f, root, KOLMSubChunkType_CCMapRefC, 0, 1);
      },
      TSK_OK);
  // Block 0's entry holds 4, the next free block, and block 4's holds 5, its successor on the free
  // list. Blocks 1 and 3 are allocated with a value of 1.
  EXPECT_NE(t.find("u32 numEntries=1018\n   0: [A,    4] [A,    1] [A,131068] [A,    1] [F,    5] "),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("   8: "), std::string::npos) << t;  // a budget of one line

  // The log is shut down first, while the stores and chunks it writes to still exist; then the
  // stores go, and the chunks last.
  OnFiber([&] { server_->GetPhysicalLog()->Exit(); });
  formatted_ = false;
  OnFiber([&] {
    server_->RemoveAllChunkStores();
    server_->RemoveAllChunks();
  });
}

// Summary entries fill a block before the next starts; a growth continues
// the last block and raises the header's free data-block count.
TEST_F(FormatTest, BitmapSummariesFillBlocksAndGrowTheFreeCount) {
  Start(SmallParam());
  ZARNUUID root;
  KOLMChunk* sum = nullptr;
  OnFiber([&] {
    ASSERT_EQ(KOLMFormatCreateRawChunk(server_, server_->param_, false, &root), TSK_OK);
    uint32_t mask = 0;
    uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks];
    KOLMFormatSubChunkLayout(KOLM_CS_TYPE_ONE_GCS, server_->param_, &mask, sizes);
    ASSERT_EQ(KOLMFormatWriteChunkHeader(server_, server_->param_, KOLM_CS_TYPE_ONE_GCS, sizes,
                                         mask, root, 0),
              TSK_OK);
    server_->SetUUID(root);
    ASSERT_EQ(server_->GetPhysicalLog()->Create(server_->GetBlockCache()), TSK_OK);
    // Any chunk of metadata blocks serves as the summary chunk here.
    ASSERT_EQ(KOLMFindChunk(nullptr, server_, root, KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap,
                            &sum),
              TSK_OK);
  });
  formatted_ = true;
  // Taken before any transaction, so the final check measures only what the two summary calls add.
  const uint64_t before = LE64At(PreadObject(server_, root, kM, kM), 424);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              // 1019 entries are one more than a block holds, so the first block fills with 1018
              // and the second starts with one.
              return KOLMFormatBitmapSum(server_, txn, sum, 1019, 0);
            }),
            TSK_OK);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              // Starting at entry 1019 means position 1 of the second block, since 1019 - 1018 =
              // 1; two more entries bring that block's count to 3.
              return KOLMFormatBitmapSum(server_, txn, sum, 2, 1019);
            }),
            TSK_OK);
  Flush();
  const uint64_t ccmap = 135299072;
  const std::vector<uint8_t> b0 = PreadObject(server_, root, ccmap, kM);
  const std::vector<uint8_t> b1 = PreadObject(server_, root, ccmap + kM, kM);
  EXPECT_TRUE(ChecksumOK(b0));
  EXPECT_TRUE(ChecksumOK(b1));
  EXPECT_EQ(b0[29], 5);
  EXPECT_EQ(LE32At(b0, 40), 1018u);
  EXPECT_EQ(LE32At(b1, 40), 3u);
  for (size_t i = 0; i < 3; i++) {
    // 65024 is the number of bits in the 8128 bytes of a bitmap block after its 64-byte header.
    // The second word holds the same number shifted left by one.
    EXPECT_EQ(LE32At(b1, 48 + 8 * i), 65024u);
    EXPECT_EQ(LE32At(b1, 52 + 8 * i), 65024u << 1);
  }
  // The entry after the last one counted must still be zero.
  EXPECT_EQ(LE32At(b1, 48 + 8 * 3), 0u);
  const std::vector<uint8_t> h = PreadObject(server_, root, kM, kM);
  EXPECT_TRUE(ChecksumOK(h));
  // Only the growth adds to the free count, 2 * 65024 = 130048 blocks; the first call, which
  // starts at entry 0, leaves it as the header was written.
  EXPECT_EQ(LE64At(h, 424), before + 2 * 65024);
}

}  // namespace
