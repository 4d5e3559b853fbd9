// The chunk header: its byte layout against a hand-made table, the header the
// formatter writes for a new store, and the chunk store's reads of it and its
// concat-chunk growth (AllocAppendExt) on a file back end, checked in the
// object files with plain stat and pread.
#include "kolm/storage/chunk_header.h"

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/runtime/layout.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/param.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "tests/storage/store_layout.h"

namespace {

using H = KOLMChunkHeaderBlock;

// Writing through a byte pointer makes the UUID's bytes in memory run upward from first: 0x10
// gives 0x10, 0x11 and so on up to 0x1f. Bytes(first, 16) yields the same run, so the field table
// can state a UUID's disk bytes without the encoder.
ZARNUUID UUIDOfBytes(uint8_t first) {
  ZARNUUID uuid;
  for (int i = 0; i < 16; i++) {
    reinterpret_cast<uint8_t*>(uuid.words)[i] = static_cast<uint8_t>(first + i);
  }
  return uuid;
}

std::vector<uint8_t> Bytes(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(first + i);
  }
  return v;
}

// A header with a distinct value in every field, and the bytes it is on disk.
KOLMChunkHeaderBlock SampleHeader() {
  // Array entries are set at an index above zero and the unset ones must encode as zeros, so a
  // wrong base or stride moves a value to an offset the table does not expect. Values such as
  // 0x0102030405060708 have distinct bytes, which exposes a wrong byte order.
  H h;
  h.header.cksumAlg = 1;
  h.header.blkSizeShift = 13;
  h.header.blkType = KOLM_BLK_TYPE_CHUNK_HEADER;
  h.header.version = 4;
  h.featureCompat = 1;
  h.featureROCompat = 0x0a0b0c0d;
  h.signature = KOLMChunkHeaderSignature;
  h.rootChunkUUID = UUIDOfBytes(0x10);
  h.plogRawChunkUUID = UUIDOfBytes(0x20);
  h.subChunk[2] = {0x4000, 0x8000};
  h.subChunk[4] = {0x0102030405060708ull, 0x1112131415161718ull};
  h.concatChunkAllocator[4] = 3;
  h.concatChunkSize[5] = 0x0102030405060708ull;
  h.allocator[3] = {UUIDOfBytes(0x30), 0x1122};
  h.createTimeSec = 0x65000000;
  h.createTimeNsec = 999999999;
  h.csType = KOLM_CS_TYPE_ONE_GCS;
  h.maxDCSSizeShift = 46;
  h.metaBlkSizeShift = 13;
  h.dataBlkSizeShift = 12;
  h.isLowerInLayeredBE = true;
  h.freeDataBlkCount = 0xdeadbeef;
  return h;
}

struct Field {
  const char* name;
  size_t offset;
  std::vector<uint8_t> bytes;
};

std::vector<Field> SampleFields() {
  // Numbers are little-endian. Sub-chunk extents start at 88 and take 16 bytes each, so index 4 is
  // at 88 + 64 = 152. An allocator takes 24 bytes, 16 of UUID and 8 of offset, so index 3 at 360
  // puts index 0 at 288.
  return {
      {"featureCompat", 40, {0x01, 0x00, 0x00, 0x00}},
      {"featureROCompat", 44, {0x0d, 0x0c, 0x0b, 0x0a}},
      {"signature", 48, {0x4d, 0x4c, 0x4f, 0x4b, 0x2e, 0x4c, 0x44, 0x47}},
      {"rootChunkUUID", 56, Bytes(0x10, 16)},
      {"PLog raw chunk", 72, Bytes(0x20, 16)},
      {"subChunk[2].byteOff", 88 + 32, {0x00, 0x40, 0, 0, 0, 0, 0, 0}},
      {"subChunk[2].numBytes", 96 + 32, {0x00, 0x80, 0, 0, 0, 0, 0, 0}},
      {"subChunk[4].byteOff", 88 + 64, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"subChunk[4].numBytes", 96 + 64, {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}},
      {"concatChunkAllocator[4]", 220, {0x03}},
      {"concatChunkSize[5]", 264, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"allocator[3].objUUID", 360, Bytes(0x30, 16)},
      {"allocator[3].curByteOff", 376, {0x22, 0x11, 0, 0, 0, 0, 0, 0}},
      {"createTime seconds", 408, {0x00, 0x00, 0x00, 0x65, 0, 0, 0, 0}},
      {"createTime nanoseconds", 416, {0xff, 0xc9, 0x9a, 0x3b}},
      {"csType", 420, {0x07}},
      {"maxDCSSizeShift", 421, {0x2e}},
      {"block size shifts, lower layer", 422, {0x0d, 0x46}},
      {"freeDataBlkCount", 424, {0xef, 0xbe, 0xad, 0xde, 0, 0, 0, 0}},
  };
}

std::vector<uint8_t> SampleBytes() {
  // Starting from zeros means that a byte outside the table is expected to be zero. The common
  // header goes in through KOLMHeaderEncode, since the table's first row is at offset 40.
  std::vector<uint8_t> bytes(H::kSize, 0);
  KOLMHeaderEncode(SampleHeader().header, bytes.data());
  for (const Field& f : SampleFields()) {
    memcpy(bytes.data() + f.offset, f.bytes.data(), f.bytes.size());
  }
  return bytes;
}

TEST(ChunkHeaderLayoutTest, EncodeWritesTheTableAndZerosElsewhere) {
  // The buffer is one byte longer than the header and starts non-zero, so a byte the encoder
  // leaves alone shows up as 0x5c, and the byte at kSize tells whether it wrote too far.
  std::vector<uint8_t> out(H::kSize + 1, 0x5c);
  KOLMChunkHeaderEncode(SampleHeader(), out.data());
  const std::vector<uint8_t> want = SampleBytes();
  for (const Field& f : SampleFields()) {
    EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), out.begin() + f.offset)) << f.name;
  }
  for (size_t i = 0; i < H::kSize; i++) {
    ASSERT_EQ(out[i], want[i]) << "byte " << i;
  }
  EXPECT_EQ(out[H::kSize], 0x5c);  // nothing past the header
}

TEST(ChunkHeaderLayoutTest, DecodeReadsTheTableAndSkipsReservedBytes) {
  std::vector<uint8_t> bytes = SampleBytes();
  KOLMChunkHeaderBlock back;
  ASSERT_EQ(KOLMChunkHeaderDecode(bytes.data(), bytes.size(), &back), TSK_OK);
  EXPECT_EQ(back, SampleHeader());

  // Offset and length of the gaps between fields: 168 is where the fifth 16-byte extent ends (88 +
  // 5 * 16), 222 follows the one-byte concat allocators, and 272 follows the concat sizes. The
  // second decode must give the same header although these bytes now hold 0xee.
  const size_t reserved[][2] = {{168, 48}, {222, 2}, {272, 16}};
  for (const auto& r : reserved) {
    memset(bytes.data() + r[0], 0xee, r[1]);
  }
  ASSERT_EQ(KOLMChunkHeaderDecode(bytes.data(), bytes.size(), &back), TSK_OK);
  EXPECT_EQ(back, SampleHeader());

  // An input one byte short is refused with the output left alone; starting from a filled header
  // makes a partial write visible.
  KOLMChunkHeaderBlock untouched = SampleHeader();
  EXPECT_EQ(KOLMChunkHeaderDecode(bytes.data(), H::kSize - 1, &untouched), TSK_BAD_PARAM);
  EXPECT_EQ(untouched, SampleHeader());
}

TEST(ChunkHeaderLayoutTest, StoreTypeNames) {
  const struct {
    uint8_t type;
    const char* name;
  } cases[] = {{1, "ROOT_MCS"}, {2, "MCS"},          {4, "DCS"},
               {7, "ONE_GCS"},  {0, "XXX: UNKNOWN"}, {3, "XXX: UNKNOWN"}};
  // Types 0 and 3 have no name and give a printable placeholder. The unary plus turns the uint8_t
  // into an int, which the stream prints as a number.
  for (const auto& c : cases) {
    EXPECT_STREQ(KOLMChunkStoreTypeName(c.type), c.name) << +c.type;
  }
}

// ---- The formatter's header ----

TEST(ChunkHeaderFormatTest, DefaultSubChunkLayoutOfRootAndOtherStores) {
  // Sub-chunks are packed one after another, and one that a store lacks has the extent {0, 0} and
  // takes no space. The last two types lack the 134225920 bytes at index 2, so index 3 starts at
  // 16384 and the end drops from 1209040896 to 1074814976.
  struct Case {
    uint8_t csType;
    uint32_t mask;
    KOLMSubChunkExtent extents[H::kNumSubChunks];
    uint64_t end;
  };
  const Case cases[] = {
      {KOLM_CS_TYPE_ROOT_MCS,
       0x33c,
       {{0, 8192}, {8192, 8192}, {16384, 134225920}, {134242304, 1056768}, {135299072, 1073741824}},
       1209040896},
      {KOLM_CS_TYPE_ONE_GCS,
       0x33c,
       {{0, 8192}, {8192, 8192}, {16384, 134225920}, {134242304, 1056768}, {135299072, 1073741824}},
       1209040896},
      {KOLM_CS_TYPE_MCS,
       0x318,
       {{0, 8192}, {8192, 8192}, {0, 0}, {16384, 1056768}, {1073152, 1073741824}},
       1074814976},
      {KOLM_CS_TYPE_DCS,
       0x318,
       {{0, 8192}, {8192, 8192}, {0, 0}, {16384, 1056768}, {1073152, 1073741824}},
       1074814976},
  };
  const KOLMParam param;
  for (const Case& c : cases) {
    SCOPED_TRACE(KOLMChunkStoreTypeName(c.csType));
    uint32_t mask = 0;
    uint64_t sizes[H::kNumSubChunks];
    KOLMFormatSubChunkLayout(c.csType, param, &mask, sizes);
    EXPECT_EQ(mask, c.mask);
    KOLMSubChunkExtent extents[H::kNumSubChunks];
    EXPECT_EQ(KOLMFormatSubChunkExtents(mask, sizes, param.metaBlkShift, extents), c.end);
    for (int t = 0; t < H::kNumSubChunks; t++) {
      EXPECT_EQ(extents[t], c.extents[t]) << KOLMSubChunkTypeName(static_cast<uint8_t>(t));
    }
  }
}

TEST(ChunkHeaderFormatTest, BlockSizeShiftsAndLayeredBitsAtByte422) {
  struct Case {
    uint64_t metaShift;
    uint64_t dataShift;
    bool lower;
    bool upper;
    uint8_t byte422;
    uint8_t byte423;
  };
  // The two expected bytes form one little-endian 16-bit value: the metadata shift in the low
  // bits, the data shift from bit 7, the lower flag at bit 14 and the upper flag at bit 15. For
  // shifts 16 and 13 that is 16 + (13 << 7) = 0x690, stored as 0x90 0x06.
  const Case cases[] = {
      {13, 12, false, false, 0x0d, 0x06},  // 8 KiB metadata, 4 KiB data
      {12, 12, false, false, 0x0c, 0x06}, {16, 13, false, false, 0x90, 0x06},
      {13, 12, true, false, 0x0d, 0x46},  {13, 12, false, true, 0x0d, 0x86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.metaShift << "/" << c.dataShift << " " << c.lower << c.upper);
    KOLMParam param;
    param.metaBlkShift = c.metaShift;
    param.dataBlkShift = c.dataShift;
    param.isLowerFileSys = c.lower;
    param.hasLowerFileSys = c.upper;
    KOLMSubChunkExtent extents[H::kNumSubChunks] = {};
    KOLMChunkHeaderBlock header;
    KOLMFormatInitChunkHeader(param, KOLM_CS_TYPE_ONE_GCS, UUIDOfBytes(1), extents, 0, &header);
    std::vector<uint8_t> block(1u << c.metaShift, 0xa5);
    ASSERT_EQ(KOLMFormatChunkHeaderImage(header, static_cast<uint32_t>(c.metaShift), block.data()),
              TSK_OK);
    EXPECT_EQ(block[422], c.byte422);
    EXPECT_EQ(block[423], c.byte423);
    // Byte 28 carries the shift above three low bits that hold 1: for 13 it is 13 * 8 + 1 = 105.
    EXPECT_EQ(block[28], c.metaShift << 3 | 1);
  }
}

// The formatter's writer on a new object of the file back end.
class ChunkHeaderWriterTest : public BackendTest {};

TEST_F(ChunkHeaderWriterTest, NewStoreHeaderHasEmptyConcatChunksAndTheDefaultLayout) {
  KOLMServer* server = MakeServer(false);
  KOLMParam param;
  param.dataStoreNumBytes = 1ull << 32;
  uint32_t mask = 0;
  uint64_t sizes[H::kNumSubChunks];
  KOLMFormatSubChunkLayout(KOLM_CS_TYPE_ROOT_MCS, param, &mask, sizes);
  ZARNUUID uuid;
  LogCapture log;
  // A failed ASSERT in here leaves only the lambda, not the test, so the checks after OnFiber
  // still run.
  OnFiber([&] {
    // Four blocks are far fewer than the 1209040896 bytes the layout describes. The header is
    // block 1 and fits, and the extents are recorded without the object having that size yet.
    ASSERT_EQ(server->GetBackend()->Create(4 * 8192, false, nullptr, &uuid), TSK_OK);
    ASSERT_EQ(KOLMFormatWriteChunkHeader(server, param, KOLM_CS_TYPE_ROOT_MCS, sizes, mask, uuid,
                                         KOLMFeatureRefTreeLite),
              TSK_OK);
  });
  EXPECT_TRUE(log.Contains(std::string("FORMAT: ") + KOLMUUIDText(uuid).text));
  EXPECT_TRUE(log.Contains(": Header, PLog, CCMapRefC, CCMap"));

  const std::vector<uint8_t> block = PreadObject(server, uuid, 8192, 8192);
  ASSERT_EQ(KOLMHeaderChecksumVerify(block.data(), 8192), TSK_OK);
  EXPECT_EQ(KOLMHeaderCheck(block.data(), 8192, KOLM_BLK_TYPE_CHUNK_HEADER), TSK_OK);
  const uint8_t signature[] = {0x4d, 0x4c, 0x4f, 0x4b, 0x2e, 0x4c, 0x44, 0x47};
  EXPECT_EQ(memcmp(block.data() + 48, signature, 8), 0);
  EXPECT_EQ(block[422], 0x0d);
  EXPECT_EQ(block[423], 0x06);
  for (size_t i = H::kSize; i < block.size(); i++) {
    ASSERT_EQ(block[i], 0) << "byte " << i;
  }
  KOLMChunkHeaderBlock h;
  ASSERT_EQ(KOLMChunkHeaderDecode(block.data(), block.size(), &h), TSK_OK);
  EXPECT_TRUE(h.header.rawChunkUUID.IsNone());
  EXPECT_EQ(h.header.rawBlkNum, 0u);
  EXPECT_EQ(h.featureCompat, KOLMFeatureRefTreeLite);
  EXPECT_EQ(h.featureROCompat, 0u);
  EXPECT_EQ(h.rootChunkUUID, uuid);
  EXPECT_EQ(h.plogRawChunkUUID, uuid);
  EXPECT_EQ(h.subChunk[KOLMSubChunkType_PLog], (KOLMSubChunkExtent{16384, 134225920}));
  EXPECT_EQ(h.subChunk[KOLMSubChunkType_CCMap], (KOLMSubChunkExtent{135299072, 1073741824}));
  for (int c = 0; c < H::kNumConcatChunks; c++) {
    EXPECT_EQ(h.concatChunkSize[c], 0u) << KOLMConcatChunkTypeName(static_cast<uint8_t>(c));
    EXPECT_EQ(h.concatChunkAllocator[c], 0u);
  }
  // Only the first allocator is set: it hands out space from this same object, starting where the
  // CCMap sub-chunk ends, at 135299072 + 1073741824 = 1209040896. The empty concat chunks already
  // refer to it by index 0.
  EXPECT_EQ(h.allocator[0], (KOLMConcatAllocator{uuid, 1209040896}));
  for (int i = 1; i < H::kNumAllocators; i++) {
    EXPECT_EQ(h.allocator[i], KOLMConcatAllocator()) << i;
  }
  EXPECT_NEAR(static_cast<double>(h.createTimeSec), static_cast<double>(time(nullptr)), 60);
  EXPECT_LT(h.createTimeNsec, 1000000000u);
  EXPECT_EQ(h.csType, KOLM_CS_TYPE_ROOT_MCS);
  EXPECT_EQ(h.maxDCSSizeShift, 46);
  // 4 GiB of data store in blocks of 4 KiB gives 1048576 free blocks.
  EXPECT_EQ(h.freeDataBlkCount, (1ull << 32) / 4096);
}

// ---- The chunk store's reads and growth of its header ----

class ChunkStoreHeaderTest : public StoreTest {
 protected:
  // The header as the object holds it after a flush, checked first.
  KOLMChunkHeaderBlock HeaderOnDisk() {
    // The flush comes first because PreadObject reads the object file itself and would miss
    // changes still held in the block cache. The header is block 1, hence the offset of one block
    // size.
    EXPECT_EQ(Flush(), TSK_OK);
    const std::vector<uint8_t> block =
        PreadObject(server_, layout_.root, layout_.blockSize, layout_.blockSize);
    EXPECT_EQ(KOLMHeaderChecksumVerify(block.data(), static_cast<uint32_t>(block.size())), TSK_OK);
    KOLMChunkHeaderBlock h;
    EXPECT_EQ(KOLMChunkHeaderDecode(block.data(), block.size(), &h), TSK_OK);
    return h;
  }

  // The outputs of one AllocAppendExt call. appended can be less than the amount asked for;
  // logical is where the piece starts in the concat chunk, and newSize is the chunk's size after
  // it, so newSize = logical + appended. object and objectOffset say where those bytes lie.
  struct Piece {
    uint64_t appended = 0;
    uint64_t logical = 0;
    uint64_t newSize = 0;
    ZARNUUID object;
    uint64_t objectOffset = 0;
  };
  // The type is a plain uint8_t so that a test can pass a value outside the enum.
  TSK_ReturnStatus Append(uint8_t type, uint64_t wanted, Piece* p) {
    return InTxn([&](KOLMPhysicalTxn* txn) {
      return store_->AllocAppendExt(static_cast<KOLMConcatChunkType>(type), txn, wanted,
                                    &p->appended, &p->logical, &p->newSize, &p->object,
                                    &p->objectOffset);
    });
  }
  // Changes the root store's header in a transaction, as a damaged store
  // would have it.
  void ChangeHeader(const std::function<void(KOLMChunkHeaderBlock*)>& change) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                KOLMBlockCacheEntOpaque* e = nullptr;
                TSK_ReturnStatus s = KOLMGetChunkHeader(server_, &e, txn);
                if (s == TSK_OK) {
                  // The whole header is decoded, changed and encoded again, so fields that the
                  // change does not touch go back as they were. The transaction that fetched the
                  // block also marks it dirty and releases it.
                  KOLMChunkHeaderBlock h;
                  EXPECT_EQ(KOLMChunkHeaderDecode(KOLMBlockCacheData(e), layout_.blockSize, &h),
                            TSK_OK);
                  change(&h);
                  KOLMBlockCacheMarkDirty(txn, e);
                  KOLMChunkHeaderEncode(h, KOLMBlockCacheData(e));
                  KOLMBlockCacheRelease(e, txn);
                }
                return s;
              }),
              TSK_OK);
  }
  // The CCMap is the last sub-chunk, so its end is the offset where a new store's first allocator
  // starts.
  uint64_t EndOfSubChunks() const {
    const KOLMExtent ccmap = layout_.subChunks[KOLMSubChunkType_CCMap];
    return ccmap.offset + ccmap.length;
  }
};

TEST_F(ChunkStoreHeaderTest, ReadsTheHeaderThroughTheCache) {
  StoreLayoutOptions options;
  options.dataStoreBytes = 1ull << 30;
  OpenStore(options);
  const KOLMChunkHeaderBlock onDisk = HeaderOnDisk();
  KOLMChunkHeaderBlock h;
  // Starts at 99 so that the zero checked below has to come from the call.
  uint64_t dataPayload = 99;
  LogCapture log;
  OnFiber([&] {
    ASSERT_EQ(store_->GetChunkHeaderBlock(&h), TSK_OK);
    ASSERT_EQ(store_->RetrieveType(), TSK_OK);
    ASSERT_EQ(store_->GetDataPayloadSize(&dataPayload), TSK_OK);
  });
  EXPECT_EQ(h, onDisk);
  for (int c = 0; c < H::kNumConcatChunks; c++) {
    EXPECT_EQ(h.concatChunkSize[c], 0u) << c;
  }
  EXPECT_EQ(h.allocator[0], (KOLMConcatAllocator{server_->GetUUID(), EndOfSubChunks()}));
  EXPECT_EQ(h.freeDataBlkCount, (1ull << 30) / 4096);
  EXPECT_EQ(store_->GetType(), KOLM_CS_TYPE_ONE_GCS);
  EXPECT_EQ(dataPayload, 0u);
  EXPECT_TRUE(log.Contains(std::string("CSTORE: ") + KOLMUUIDText(server_->GetUUID()).text +
                           ": chunk store ONE_GCS, DataPayloadSize 0"));
}

// Space for the MetaPayload from the object's tail, from the object grown by
// the back end's grow size, and, when the object cannot grow, its last bytes
// and then a new object.
TEST_F(ChunkStoreHeaderTest, AllocAppendExtHandsOutObjectSpaceInOrder) {
  constexpr uint64_t kMiB = 1ull << 20;
  struct Step {
    uint64_t wanted;
    uint64_t piece;
    bool inNewObject;
  };
  struct Case {
    const char* name;
    uint64_t oneChunkBytes;  // the file back end grows by a quarter while smaller
    uint64_t tailBlocks;
    std::vector<Step> steps;
    uint64_t rootGrowth;
  };
  // With a full size of 512 MiB the object grows by 128 MiB: the first 1 MiB append causes the
  // growth and the second fits in it, while a request for 200 MiB gets just 128 MiB. In the last
  // case the root is already past 1 MiB and cannot grow. Its tail block of 8192 bytes gives 8092,
  // then the 100 left over for a 1 MiB request, and the third append starts at offset 0 of a new
  // object.
  const Case cases[] = {
      {"room left in the object",
       KOLMDefaultOneChunkNumBytes,
       16,
       {{8192, 8192, false}, {3 * 8192, 3 * 8192, false}},
       0},
      {"the object grows", 512 * kMiB, 0, {{kMiB, kMiB, false}, {kMiB, kMiB, false}}, 128 * kMiB},
      {"the growth is less than asked",
       512 * kMiB,
       0,
       {{200 * kMiB, 128 * kMiB, false}},
       128 * kMiB},
      {"the object cannot grow: 100 bytes left",
       kMiB,
       1,
       {{8192 - 100, 8192 - 100, false}, {kMiB, 100, false}, {4096, 4096, true}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    param_.oneChunkNumBytes = c.oneChunkBytes;
    StoreLayoutOptions options;
    options.tailBlocks = c.tailBlocks;
    OpenStore(options);
    const ZARNUUID root = server_->GetUUID();
    const uint64_t rootSize = ObjectFileSize(server_, root);
    uint64_t total = 0;
    // rootUsed follows the next free byte of the root object and total the size of the concat
    // chunk; they part once a piece comes from a new object.
    uint64_t rootUsed = EndOfSubChunks();
    ZARNUUID fresh;
    for (const Step& s : c.steps) {
      Piece p;
      ASSERT_EQ(Append(KOLMConcatChunkType_MetaPayload, s.wanted, &p), TSK_OK);
      EXPECT_EQ(p.appended, s.piece);
      EXPECT_EQ(p.logical, total);
      EXPECT_EQ(p.newSize, total + s.piece);
      // fresh is the object that allocator 0 named after the step before. A piece in the new
      // object can match it only if the append that gave out the root's last 100 bytes had already
      // switched the allocator.
      if (s.inNewObject) {
        EXPECT_EQ(p.object, fresh);
        EXPECT_EQ(p.objectOffset, 0u);
      } else {
        EXPECT_EQ(p.object, root);
        EXPECT_EQ(p.objectOffset, rootUsed);
        rootUsed += s.piece;
      }
      total += s.piece;
      fresh = HeaderOnDisk().allocator[0].objUUID;
    }
    EXPECT_EQ(ObjectFileSize(server_, root), rootSize + c.rootGrowth);
    const KOLMChunkHeaderBlock h = HeaderOnDisk();
    for (int t = 0; t < H::kNumConcatChunks; t++) {
      EXPECT_EQ(h.concatChunkSize[t], t == KOLMConcatChunkType_MetaPayload ? total : 0) << t;
    }
    if (fresh == root) {
      EXPECT_EQ(h.allocator[0].curByteOff, rootUsed);
    } else {
      EXPECT_EQ(ObjectFileSize(server_, fresh), c.oneChunkBytes);
      // In the last case total is 8092 + 100 + 4096 = 12288; taking off the 8192 bytes that came
      // from the root leaves 4096 used in the new object.
      EXPECT_EQ(h.allocator[0].curByteOff, total - (rootUsed - EndOfSubChunks()));
    }
    CloseStore();
  }
}

TEST_F(ChunkStoreHeaderTest, AllocAppendExtFailureParalysesTheLogAndStopsTheServer) {
  OpenStore();
  Piece p;
  // The number of concat chunks is the first value past the valid types. It is refused as a bad
  // argument and the server stays healthy, unlike after the failed object lookup below.
  EXPECT_EQ(Append(KOLMChunkHeaderBlock::kNumConcatChunks, 8192, &p), TSK_BAD_PARAM);
  EXPECT_TRUE(server_->IsHealthy());

  // No object is created under this generated UUID, so once allocator 0 names it, the next append
  // fails when it looks for its raw chunk.
  ZARNUUID missing;
  KOLMUUIDGen(&missing);
  ChangeHeader([&](KOLMChunkHeaderBlock* h) { h->allocator[0].objUUID = missing; });
  LogCapture log;
  const TSK_ReturnStatus status = Append(KOLMConcatChunkType_MetaPayload, 8192, &p);
  // No particular error code is required here, but the log must keep this same status as its first
  // error and return it from each later check, Begin included.
  EXPECT_NE(status, TSK_OK);
  EXPECT_TRUE(log.Contains(std::string("Failed to find raw chunk: ") + KOLMUUIDText(missing).text +
                           ",  error: "));
  EXPECT_FALSE(server_->IsHealthy());
  KOLMPhysicalLog* plog = server_->GetPhysicalLog();
  EXPECT_EQ(plog->state(), KOLMPhysicalLog::kParalyzed);
  EXPECT_EQ(plog->firstError(), status);
  OnFiber([&] {
    KOLMPhysicalTxn txn;
    EXPECT_EQ(plog->Begin(&txn, 165), status);
  });
}

TEST_F(ChunkStoreHeaderTest, FreeDataBlockCountChangesDurably) {
  StoreLayoutOptions options;
  options.dataStoreBytes = 1ull << 30;
  OpenStore(options);
  const uint64_t start = (1ull << 30) / 4096;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              KOLMBlockCacheEntOpaque* e = nullptr;
              TSK_ReturnStatus s = KOLMGetChunkHeader(server_, &e, txn);
              if (s == TSK_OK) {
                // The deltas are signed and add up on the same cached block: 262144 - 5 + 2 =
                // 262141.
                KOLMUpdateFreeDataBlockCount(txn, -5, e, server_);
                KOLMUpdateFreeDataBlockCount(txn, 2, e, server_);
                KOLMBlockCacheRelease(e, txn);
              }
              return s;
            }),
            TSK_OK);
  EXPECT_EQ(HeaderOnDisk().freeDataBlkCount, start - 3);
  // HeaderOnDisk has flushed by now, and the restart replaces the server, so this second read
  // shows that the count comes back from the object.
  Restart();
  KOLMChunkHeaderBlock h;
  OnFiber([&] { ASSERT_EQ(store_->GetChunkHeaderBlock(&h), TSK_OK); });
  EXPECT_EQ(h.freeDataBlkCount, start - 3);
}

}  // namespace
