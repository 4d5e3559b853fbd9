/*
 * Pins down the 40-byte header at the front of an on-disk block: its byte layout, its CRC-32 and
 * the status returned for bad input. Many tests build a block in an exactly sized heap buffer,
 * initialise the header, fill the body and set the checksum last, then damage or shorten the
 * result before calling decode, verify or check. Expected checksums come from a separate
 * table-driven CRC, itself tested against a known value. Expected bytes, type codes and log lines
 * are literals, so a format change fails here even if encoder and decoder still agree with each
 * other.
 */
#include "kolm/storage/block_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/runtime/runtime_fixture.h"

namespace {

// Gives 8192-byte blocks. Some expectations spell out values that follow from it, such as 0x69 for
// byte 28 and "(8192)" in a log line, so they have to change along with it.
constexpr uint32_t kShift = 13;
constexpr uint32_t kBlockSize = 1u << kShift;

// A CRC-32 of our own (reflected, polynomial 0xedb88320, as zlib), so the
// checksum is checked against something other than the code under test.
uint32_t ReferenceCrc32(const uint8_t* data, size_t length) {
  // Built by the static initialiser on the first call; later calls only read it.
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) {
        // One bit per step: the polynomial is folded in only when the bit shifted out is 1. Eight
        // steps turn n = 1 into 0x77073096.
        c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  // Starting from all ones makes leading zero bytes count; a register of zero would stay zero
  // through them. The inversion on return belongs to the same convention.
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < length; i++) {
    crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  }
  return crc ^ 0xffffffffu;
}

uint32_t StoredCksum(const uint8_t* block) {
  // The bytes are promoted to int, so the top one is cast first: shifting a value of 0x80 or more
  // left by 24 would not fit a signed int.
  return block[0] | block[1] << 8 | block[2] << 16 | static_cast<uint32_t>(block[3]) << 24;
}

// Exactly `size` bytes on the heap, so AddressSanitizer sees any over-read.
std::unique_ptr<uint8_t[]> Buffer(size_t size, uint8_t fill) {
  // A size of 0 still yields a non-null pointer, so the zero-length case further down is refused
  // for its length and not for a null block.
  std::unique_ptr<uint8_t[]> b(new uint8_t[size]);
  memset(b.get(), fill, size);
  return b;
}

// An initialised block with a random body and its checksum set.
std::unique_ptr<uint8_t[]> SealedBlock(uint32_t shift, KOLMBlkType type, uint32_t seed) {
  const size_t size = size_t{1} << shift;
  auto block = Buffer(size, 0);
  KOLMInitHeaderBlk(block.get(), shift, type);
  std::mt19937 rng(seed);
  for (size_t i = KOLMHeader::kSize; i < size; i++) {
    block[i] = static_cast<uint8_t>(rng());
  }
  // Has to come after the body is filled, since the checksum covers the body too. EXPECT is used
  // because ASSERT cannot return from a function with a result.
  EXPECT_EQ(KOLMHeaderChecksumSet(block.get(), static_cast<uint32_t>(size)), TSK_OK);
  return block;
}

TEST(BlockHeaderTest, ReferenceCrcMatchesTheStandardCheckValue) {
  const char text[] = "123456789";
  // The length 9 leaves out the string's terminating zero. Other tests trust ReferenceCrc32 as
  // their yardstick, so if this one fails, look here before suspecting the header code.
  EXPECT_EQ(ReferenceCrc32(reinterpret_cast<const uint8_t*>(text), 9), 0xcbf43926u);
}

// ---- Initialisation ----

TEST(BlockHeaderTest, InitHeaderBlkLeavesOnlyTheFixedBytes) {
  // Byte 28 packs the algorithm into its low three bits and the block size shift into the upper
  // five: shift 13 with algorithm 1 is 13 << 3 | 1 = 0x69, and shift 19 gives 0x98 | 1 = 0x99.
  struct Case {
    uint32_t shift;
    KOLMBlkType type;
    uint8_t byte28;
  } cases[] = {
      {13, KOLM_BLK_TYPE_BITMAP, 0x69},
      {12, KOLM_BLK_TYPE_FILE_SYS_TREE, 0x61},
      {19, KOLM_BLK_TYPE_TEST_TREE_BIG, 0x99},
      {6, KOLM_BLK_TYPE_UNUSED, 0x31},  // the smallest block that holds a header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift << " type " << int(c.type));
    const size_t size = size_t{1} << c.shift;
    // The 0xa5 filling shows that the whole block is cleared, not just the header: any byte left
    // alone would fail the loop below.
    auto block = Buffer(size, 0xa5);
    KOLMInitHeaderBlk(block.get(), c.shift, c.type);
    for (size_t i = 0; i < size; i++) {
      // Zero is also expected in bytes 0 to 3, so initialising does not set the checksum; that
      // takes a separate KOLMHeaderChecksumSet call.
      uint8_t want = 0;
      if (i == 28) want = c.byte28;
      if (i == 29) want = c.type;
      if (i == 30) want = 4;
      ASSERT_EQ(block[i], want) << "byte " << i;
    }
    KOLMHeader h;
    ASSERT_EQ(KOLMHeaderDecode(block.get(), size, &h), TSK_OK);
    EXPECT_EQ(h.cksumAlg, KOLMCksumAlgCrc32);
    EXPECT_EQ(h.blkSizeShift, c.shift);
    EXPECT_TRUE(h.rawChunkUUID.IsNone());
    EXPECT_EQ(h.rawBlkNum, 0u);
    EXPECT_EQ(h.nodeStamp, 0u);
  }
}

TEST(BlockHeaderTest, InitHeaderTouchesOnlyTheHeader) {
  auto block = Buffer(kBlockSize, 0xa5);
  // The shift passed here claims a block of 2 GiB while the buffer has 8 KiB, so KOLMInitHeader
  // may only record the shift and must not use it as a length to clear.
  KOLMInitHeader(block.get(), KOLMHeaderMaxBlkSizeShift, KOLM_BLK_TYPE_PLOG);
  EXPECT_EQ(block[28], 0xf9);  // shift 31 fills all five bits
  EXPECT_EQ(block[29], KOLM_BLK_TYPE_PLOG);
  for (size_t i = KOLMHeader::kSize; i < kBlockSize; i++) {
    ASSERT_EQ(block[i], 0xa5) << "byte " << i;
  }
}

// ---- Byte layout ----

TEST(BlockHeaderTest, EncodeWritesTheLittleEndianLayout) {
  KOLMHeader h;
  h.cksum = 0x11223344;
  for (int i = 0; i < 16; i++) {
    // Filled through a byte pointer so that the expected output is the same byte sequence: the
    // UUID is stored in memory order, while the numbers around it are stored low byte first.
    reinterpret_cast<uint8_t*>(h.rawChunkUUID.words)[i] = static_cast<uint8_t>(0xa0 + i);
  }
  h.rawBlkNum = 0x0102030405060708ull;
  h.cksumAlg = 1;
  h.blkSizeShift = 13;
  h.blkType = KOLM_BLK_TYPE_CHUNK_TREE;
  h.version = 0xbeef;
  h.nodeStamp = 0x8877665544332211ull;
  // Every multi-byte number has distinct bytes, so a swapped or shifted field cannot match by
  // chance. The rows add up to 4 + 16 + 8 + 4 + 8 = 40 bytes.
  const uint8_t want[KOLMHeader::kSize] = {
      0x44, 0x33, 0x22, 0x11,                          // cksum
      0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,  // rawChunkUUID
      0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,  //
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // rawBlkNum
      0x69, 46,   0xef, 0xbe,                          // alg/shift, type, version
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // node stamp
  };
  // The extra byte is a guard: it must still be 0x5c after encoding, which shows that nothing is
  // written past the header.
  uint8_t out[KOLMHeader::kSize + 1];
  out[KOLMHeader::kSize] = 0x5c;
  KOLMHeaderEncode(h, out);
  EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);
  EXPECT_EQ(out[KOLMHeader::kSize], 0x5c);

  KOLMHeader back;
  ASSERT_EQ(KOLMHeaderDecode(out, KOLMHeader::kSize, &back), TSK_OK);
  // The round trip catches a field that the decoder drops or misplaces, which the byte comparison
  // alone would not show.
  EXPECT_EQ(back, h);
}

// ---- Checksum ----

TEST(BlockHeaderTest, ChecksumIsCrc32OfByteFourToTheEnd) {
  struct Case {
    uint32_t shift;
    KOLMBlkType type;
    uint32_t seed;
  } cases[] = {
      {13, KOLM_BLK_TYPE_BITMAP, 1},       {13, KOLM_BLK_TYPE_FILE_SYS_TREE, 2},
      {12, KOLM_BLK_TYPE_REF_COUNT, 3},    {16, KOLM_BLK_TYPE_CHUNK_HEADER, 4},
      {6, KOLM_BLK_TYPE_PHYSICAL_TEST, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift);
    const uint32_t size = 1u << c.shift;
    auto block = SealedBlock(c.shift, c.type, c.seed);
    // The first four bytes hold the checksum itself and are left out, so storing the result does
    // not alter what was summed. For shift 6 that leaves 60 bytes.
    EXPECT_EQ(StoredCksum(block.get()), ReferenceCrc32(block.get() + 4, size - 4));
    uint32_t calc = 0;
    ASSERT_EQ(KOLMHeaderChecksumCalc(block.get(), size, &calc), TSK_OK);
    EXPECT_EQ(calc, StoredCksum(block.get()));
    EXPECT_EQ(KOLMHeaderChecksumVerify(block.get(), size), TSK_OK);
  }
  // A freshly initialised block of zeroes, checked the same way.
  auto fresh = Buffer(kBlockSize, 0x77);
  KOLMInitHeaderBlk(fresh.get(), kShift, KOLM_BLK_TYPE_BITMAP);
  ASSERT_EQ(KOLMHeaderChecksumSet(fresh.get(), kBlockSize), TSK_OK);
  EXPECT_EQ(fresh[28], 0x69);
  EXPECT_EQ(StoredCksum(fresh.get()), ReferenceCrc32(fresh.get() + 4, kBlockSize - 4));
}

TEST(BlockHeaderTest, ChecksumCoversTheLengthPassedNotTheHeaderShift) {
  auto block = SealedBlock(kShift, KOLM_BLK_TYPE_BITMAP, 7);
  uint32_t full = 0;
  uint32_t half = 0;
  ASSERT_EQ(KOLMHeaderChecksumCalc(block.get(), kBlockSize, &full), TSK_OK);
  // The header still says shift 13, but only bytes 4 to 4095 are summed here. A caller must
  // therefore pass the same length when setting and when verifying, or a good block is reported as
  // a mismatch, as the last line shows.
  ASSERT_EQ(KOLMHeaderChecksumCalc(block.get(), kBlockSize / 2, &half), TSK_OK);
  EXPECT_NE(full, half);
  EXPECT_EQ(half, ReferenceCrc32(block.get() + 4, kBlockSize / 2 - 4));
  EXPECT_EQ(KOLMHeaderChecksumVerify(block.get(), kBlockSize / 2), TSK_CHECKSUM_MISMATCH);
}

// Flipping bits of any one byte is caught. Only byte 28 can also change the
// algorithm bits, and an unknown algorithm fails before any comparison.
TEST(BlockHeaderTest, AnyChangedByteFailsVerification) {
  struct Case {
    uint32_t shift;
    size_t stride;  // positions tried: every stride-th byte, plus the header and the last byte
  } cases[] = {
      {6, 1},
      {9, 1},
      {13, 61},
  };
  // On byte 28 the masks cover both outcomes. For 0x69, mask 0x01 gives 0x68 (algorithm 0) and
  // 0xff gives 0x96 (algorithm 6), both unknown; 0x80 gives 0xe9, which changes only the shift and
  // so ends as a plain mismatch.
  const uint8_t masks[] = {0x01, 0x80, 0xff};
  LogCapture quiet;  // one warning per try
  for (const Case& c : cases) {
    const uint32_t size = 1u << c.shift;
    auto block = SealedBlock(c.shift, KOLM_BLK_TYPE_BITMAP, c.shift);
    // A set, because the three sources overlap. For 8192 bytes the stride gives 135 positions, the
    // header adds 39 and the last byte one more, 175 in all.
    std::set<size_t> positions;
    for (size_t i = 0; i < size; i += c.stride) positions.insert(i);
    for (size_t i = 0; i < KOLMHeader::kSize; i++) positions.insert(i);
    positions.insert(size - 1);
    for (size_t pos : positions) {
      for (uint8_t mask : masks) {
        SCOPED_TRACE(testing::Message()
                     << "size " << size << " byte " << pos << " mask " << int(mask));
        block[pos] ^= mask;
        const bool algChanged = pos == 28 && (block[pos] & 7) != KOLMCksumAlgCrc32;
        EXPECT_EQ(KOLMHeaderChecksumVerify(block.get(), size),
                  algChanged ? TSK_FAILURE : TSK_CHECKSUM_MISMATCH);
        // Bytes 0 to 3 are skipped because setting the checksum would overwrite the very byte that
        // was changed. With an unknown algorithm there is no checksum to set.
        if (pos >= 4 && !algChanged) {
          // The same bytes under their own checksum pass again.
          ASSERT_EQ(KOLMHeaderChecksumSet(block.get(), size), TSK_OK);
          EXPECT_EQ(KOLMHeaderChecksumVerify(block.get(), size), TSK_OK);
        }
        block[pos] ^= mask;
        // Flipping the byte back is not enough, since the stored checksum may by now belong to the
        // changed contents. Setting it again gives the next try a valid block to start from.
        ASSERT_EQ(KOLMHeaderChecksumSet(block.get(), size), TSK_OK);
      }
    }
  }
}

TEST(BlockHeaderTest, VerifyFailureLogLines) {
  LogCapture capture;
  auto block = SealedBlock(kShift, KOLM_BLK_TYPE_BITMAP, 9);
  // Read before the flip, because the log line shows the stored value first and the recalculated
  // one second. Byte 100 lies outside the checksum field, so the stored value stays the same.
  const uint32_t good = StoredCksum(block.get());
  block[100] ^= 0x10;
  const uint32_t bad = ReferenceCrc32(block.get() + 4, kBlockSize - 4);
  EXPECT_EQ(KOLMHeaderChecksumVerify(block.get(), kBlockSize), TSK_CHECKSUM_MISMATCH);
  char want[128];
  // Built with the same unpadded 0x%x as the log line, so a checksum with leading zeroes still
  // matches.
  snprintf(want, sizeof(want), "KOLMHeaderChecksumVerify: 0x%x vs 0x%x (8192)\n", good, bad);
  EXPECT_TRUE(LogCapture::Contains(want)) << want;

  // A hole reads as zeroes: algorithm 0, not a mismatch; *result untouched.
  auto hole = Buffer(kBlockSize, 0);
  EXPECT_EQ(KOLMHeaderChecksumVerify(hole.get(), kBlockSize), TSK_FAILURE);
  // A marker value: on failure KOLMHeaderChecksumCalc must leave the output as it was.
  uint32_t result = 0x12345678;
  hole[28] = 0x6e;  // algorithm 6
  EXPECT_EQ(KOLMHeaderChecksumCalc(hole.get(), kBlockSize, &result), TSK_FAILURE);
  EXPECT_EQ(result, 0x12345678u);
  EXPECT_TRUE(LogCapture::Contains("KOLMUTL: unknown cksum algorithm: 0x0\n"));
  EXPECT_TRUE(LogCapture::Contains("KOLMUTL: unknown cksum algorithm: 0x6\n"));
}

// ---- Bad input ----

TEST(BlockHeaderTest, BadInputGivesItsStatus) {
  // Shapes tell the switch below how to build the block. The three expected statuses differ
  // because decoding needs only enough bytes, verifying also needs a known algorithm and a
  // matching checksum, and checking looks at version and type.
  enum Shape { kZeroLength, kTruncated, kOtherType, kOtherVersion, kHole, kGood };
  struct Case {
    const char* what;
    Shape shape;
    size_t length;
    TSK_ReturnStatus decode;
    TSK_ReturnStatus verify;
    TSK_ReturnStatus check;  // expecting a bitmap block
    const char* logged;      // part of the line logged by the failing check
  } cases[] = {
      {"zero length", kZeroLength, 0, TSK_BAD_PARAM, TSK_BAD_PARAM, TSK_BAD_PARAM,
       "KOLMUTL: KOLMHeaderCheck: block of 0 bytes is shorter than its 40-byte header\n"},
      {"truncated in the checksum", kTruncated, 3, TSK_BAD_PARAM, TSK_BAD_PARAM, TSK_BAD_PARAM,
       "block of 3 bytes"},
      {"truncated before byte 28", kTruncated, 28, TSK_BAD_PARAM, TSK_BAD_PARAM, TSK_BAD_PARAM,
       "block of 28 bytes"},
      {"truncated in the stamp", kTruncated, 39, TSK_BAD_PARAM, TSK_BAD_PARAM, TSK_BAD_PARAM,
       "block of 39 bytes"},
      {"another block type", kOtherType, kBlockSize, TSK_OK, TSK_OK, TSK_FAILURE,
       "KOLMUTL: KOLMHeaderCheck: block type 6 (RefCount) vs expected 4 (Bitmap)\n"},
      {"another version", kOtherVersion, kBlockSize, TSK_OK, TSK_OK, TSK_INCOMPATIBLE_VERSION,
       "KOLMUTL: KOLMHeaderCheck: incompatible on-disk format: 3 vs expected 4\n"},
      {"hole", kHole, kBlockSize, TSK_OK, TSK_FAILURE, TSK_INCOMPATIBLE_VERSION,
       "incompatible on-disk format: 0 vs expected 4"},
      {"good", kGood, kBlockSize, TSK_OK, TSK_OK, TSK_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    std::unique_ptr<uint8_t[]> block;
    switch (c.shape) {
      case kZeroLength:
      case kHole:
        block = Buffer(c.length, 0);
        break;
      case kTruncated: {
        // The first bytes of a good block, nothing after them.
        auto whole = SealedBlock(kShift, KOLM_BLK_TYPE_BITMAP, 11);
        // Copied into a buffer of exactly c.length bytes instead of passing a short length with
        // the whole block, so that a read beyond the length is also a read beyond the allocation.
        block = Buffer(c.length, 0);
        memcpy(block.get(), whole.get(), c.length);
        break;
      }
      case kOtherType:
        block = SealedBlock(kShift, KOLM_BLK_TYPE_REF_COUNT, 12);
        break;
      case kOtherVersion:
        block = Buffer(kBlockSize, 0);
        KOLMInitHeaderBlk(block.get(), kShift, KOLM_BLK_TYPE_BITMAP);
        // Changed between initialising and setting the checksum, so the block verifies and only
        // the version is off. SealedBlock cannot be used, as it sets the checksum before
        // returning.
        block[30] = 3;
        ASSERT_EQ(KOLMHeaderChecksumSet(block.get(), kBlockSize), TSK_OK);
        break;
      case kGood:
        block = SealedBlock(kShift, KOLM_BLK_TYPE_BITMAP, 13);
        break;
    }
    const uint32_t length = static_cast<uint32_t>(c.length);
    KOLMHeader h;
    // A marker that decoding must not touch when it fails. On success it is overwritten and no
    // longer looked at.
    h.rawBlkNum = 77;
    const TSK_ReturnStatus decode = KOLMHeaderDecode(block.get(), c.length, &h);
    EXPECT_EQ(decode, c.decode);
    if (decode != TSK_OK) {
      EXPECT_EQ(h.rawBlkNum, 77u);  // untouched
    }
    EXPECT_EQ(KOLMHeaderChecksumVerify(block.get(), length), c.verify);
    uint32_t result = 5;
    // The calculating and setting calls are tried only for lengths under 40 bytes; there, both
    // must refuse just as verifying does.
    if (c.verify == TSK_BAD_PARAM) {
      EXPECT_EQ(KOLMHeaderChecksumCalc(block.get(), length, &result), TSK_BAD_PARAM);
      EXPECT_EQ(result, 5u);
      EXPECT_EQ(KOLMHeaderChecksumSet(block.get(), length), TSK_BAD_PARAM);
    }
    // The hole shows the order of the comparisons: its version 0 and its type 0 are both wrong,
    // and the version is what gets reported.
    EXPECT_EQ(KOLMHeaderCheck(block.get(), c.length, KOLM_BLK_TYPE_BITMAP), c.check);
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(c.logged)) << c.logged;
    }
  }
  LogCapture quiet;
  // The length is sufficient here, so it is the null pointers that must be refused.
  EXPECT_EQ(KOLMHeaderDecode(nullptr, KOLMHeader::kSize, nullptr), TSK_BAD_PARAM);
  EXPECT_EQ(KOLMHeaderCheck(nullptr, 0, KOLM_BLK_TYPE_UNUSED), TSK_BAD_PARAM);
}

// ---- Block types ----

TEST(BlockHeaderTest, BlockTypeNamesAndCodes) {
  struct Case {
    KOLMBlkType type;
    // The codes are repeated as plain numbers because byte 29 of the header stores them.
    // Renumbering the enum would make existing blocks read as another type, and fails here.
    uint8_t code;
    const char* name;
  } cases[] = {
      {KOLM_BLK_TYPE_UNUSED, 0, "unused"},
      {KOLM_BLK_TYPE_CHUNK_HEADER, 1, "ChunkHeader"},
      {KOLM_BLK_TYPE_LLOG, 2, "LLog"},
      {KOLM_BLK_TYPE_PLOG, 3, "PLog"},
      {KOLM_BLK_TYPE_BITMAP, 4, "Bitmap"},
      {KOLM_BLK_TYPE_BITMAP_SUM, 5, "BitmapSum"},
      {KOLM_BLK_TYPE_REF_COUNT, 6, "RefCount"},
      {KOLM_BLK_TYPE_ROOTCHUNK_SB, 7, "RootchunkSB"},
      {KOLM_BLK_TYPE_CHUNK_STORE_SB, 8, "ChunkStoreSB"},
      {KOLM_BLK_TYPE_PHYSICAL_TEST, 9, "PhysicalTest"},
      {KOLM_BLK_TYPE_DURABLE_MAP, 32, "DurableMap"},
      {KOLM_BLK_TYPE_VOL_LOOKUP_TREE, 33, "VolLookupTree"},
      {KOLM_BLK_TYPE_MCS_TREE, 34, "MCSTree"},
      {KOLM_BLK_TYPE_DCS_INDEX_TREE, 35, "DCSIndexTree"},
      {KOLM_BLK_TYPE_DCS_ATTR_TREE, 36, "DCSAttrTree"},
      {KOLM_BLK_TYPE_VOL_ATTR_TREE, 37, "VolAttrTree"},
      {KOLM_BLK_TYPE_SNAPSHOT_TREE, 38, "SnapshotTree"},
      {KOLM_BLK_TYPE_FILE_SYS_TREE, 39, "FileSysTree"},
      {KOLM_BLK_TYPE_CLIENT_LOG_TREE, 40, "ClientLogTree"},
      {KOLM_BLK_TYPE_ROOT_UNDO_TREE, 41, "RootUndoTree"},
      {KOLM_BLK_TYPE_VOL_SNAP_TREE, 42, "VolSnapTree"},
      {KOLM_BLK_TYPE_TAG_TREE, 43, "TagTree"},
      {KOLM_BLK_TYPE_REF_COUNT_TREE, 44, "RefCountTree"},
      {KOLM_BLK_TYPE_RESERVE_UNDO_TREE, 45, "ReserveUndoTree"},
      {KOLM_BLK_TYPE_CHUNK_TREE, 46, "ChunkTree"},
      {KOLM_BLK_TYPE_MAX_OBJ_ID_TREE, 47, "MaxObjIdTree"},
      {KOLM_BLK_TYPE_TEST_TREE, 48, "TestTree"},
      {KOLM_BLK_TYPE_EXT_TEST_TREE, 49, "ExtTestTree"},
      {KOLM_BLK_TYPE_TEST_TREE_BIG, 50, "TestTreeBig"},
  };
  std::set<int> assigned;
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint8_t>(c.type), c.code);
    const char* name = KOLMBlkTypeName(c.code);
    ASSERT_NE(name, nullptr) << int(c.code);
    EXPECT_STREQ(name, c.name);
    assigned.insert(c.code);
  }
  // An int counter, since a uint8_t would wrap from 255 to 0 and the loop would not end. Codes 10
  // to 31 and 51 to 255 are unassigned and must give no name.
  for (int code = 0; code < 256; code++) {
    if (assigned.count(code) == 0) {
      EXPECT_EQ(KOLMBlkTypeName(static_cast<uint8_t>(code)), nullptr) << code;
    }
  }
  // One past the highest code, 50, and not the number of names, which is 29 because of the gap
  // between 9 and 32.
  EXPECT_EQ(KOLMNumBlkTypes, 51u);
}

}  // namespace
