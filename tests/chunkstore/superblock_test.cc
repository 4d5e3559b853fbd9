// The two superblocks: their bytes against hand-made tables (little-endian,
// one field per byte), round trips, the type check, and the single-store case
// where the management volume's UUID and the size shift both survive.
#include "kolm/chunkstore/superblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using CS = KOLMChunkStoreSuperBlock;
using RC = KOLMRootChunkSuperBlock;

// Fills the 16 bytes in memory order, so the expected bytes do not depend on how the words are
// laid out: 0xa0 gives a0, a1 up to af.
ZARNUUID UUIDOfBytes(uint8_t first) {
  ZARNUUID uuid;
  for (int i = 0; i < 16; i++) {
    reinterpret_cast<uint8_t*>(uuid.words)[i] = static_cast<uint8_t>(first + i);
  }
  return uuid;
}

// Decodes by hand, from the highest byte down, so that expected values do not lean on the
// project's own helpers: bytes 01 02 followed by zeros give 0x0201. The caller must leave eight
// bytes from off.
uint64_t LE64(const std::vector<uint8_t>& b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = v << 8 | b[off + i];
  }
  return v;
}

// The UUIDs and tree roots all differ, so a swapped or shifted field cannot pass unnoticed.
CS SampleChunkStoreSB() {
  CS sb;
  sb.header.cksumAlg = 1;
  sb.header.blkSizeShift = 13;
  sb.header.blkType = KOLM_BLK_TYPE_CHUNK_STORE_SB;
  sb.header.version = KOLMHeaderVersion;
  sb.uuid = UUIDOfBytes(0x10);
  sb.parentUUID = UUIDOfBytes(0x20);
  for (int i = 0; i < CS::kNumTrees; i++) {
    sb.treeRoot[i] = 0x0102030405060700ull + static_cast<uint64_t>(i);
  }
  strcpy(sb.name, "store-name");
  sb.mgmtVolUUID = UUIDOfBytes(0xa0);
  sb.maxDCSSizeShift = 46;
  return sb;
}

TEST(SuperBlockTest, ChunkStoreBytesFollowTheTable) {
  const CS sb = SampleChunkStoreSB();
  // The 0xee fill exposes any byte the encoder leaves unwritten; the zero checks below depend on
  // it.
  std::vector<uint8_t> b(CS::kSize, 0xee);
  KOLMChunkStoreSBEncode(sb, b.data());
  EXPECT_EQ(b[29], KOLM_BLK_TYPE_CHUNK_STORE_SB);
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(b[40 + i], 0x10 + i);
    EXPECT_EQ(b[56 + i], 0x20 + i);
    EXPECT_EQ(b[273 + i], 0xa0 + i);
  }
  // Block types 33 to 49 map to consecutive 8-byte slots from byte 72. Type 49 sits at 72 + 8 * 16
  // = 200 and ends at 208, where the name starts.
  for (uint8_t t = 33; t <= 49; t++) {
    EXPECT_EQ(LE64(b, 72 + 8 * (t - 33)), 0x0102030405060700ull + (t - 33)) << int(t);
  }
  // 160 is 72 + 8 * 11, so this slot holds the sample value ending in 0x0b.
  EXPECT_EQ(LE64(b, 160), sb.TreeRoot(KOLM_BLK_TYPE_REF_COUNT_TREE));
  // Eleven bytes take in the terminator after the ten characters.
  EXPECT_EQ(memcmp(&b[208], "store-name", 11), 0);
  for (size_t i = 208 + 11; i < 273; i++) {
    EXPECT_EQ(b[i], 0) << i;
  }
  EXPECT_EQ(b[289], 46);
  for (size_t i = 290; i < CS::kSize; i++) {
    EXPECT_EQ(b[i], 0) << i;
  }
}

TEST(SuperBlockTest, ChunkStoreRoundTripKeepsEveryField) {
  const CS sb = SampleChunkStoreSB();
  std::vector<uint8_t> b(8192, 0);
  KOLMChunkStoreSBEncode(sb, b.data());
  CS back;
  ASSERT_EQ(KOLMChunkStoreSBDecode(b.data(), b.size(), &back), TSK_OK);
  EXPECT_EQ(back, sb);
}

// The single store is root and metadata store at once: writing the management
// volume leaves the shift alone, and the other way round.
TEST(SuperBlockTest, SingleStoreKeepsShiftAndManagementVolume) {
  std::vector<uint8_t> b(8192, 0);
  CS sb;
  sb.uuid = UUIDOfBytes(1);
  sb.maxDCSSizeShift = 46;
  KOLMInitChunkStoreSB(b.data(), 13, sb);
  CS read;
  ASSERT_EQ(KOLMChunkStoreSBDecode(b.data(), b.size(), &read), TSK_OK);
  // Encoding writes the whole superblock, so the shift survives only because the full block was
  // decoded before this one field was changed.
  read.mgmtVolUUID = UUIDOfBytes(0x80);
  KOLMChunkStoreSBEncode(read, b.data());
  CS again;
  ASSERT_EQ(KOLMChunkStoreSBDecode(b.data(), b.size(), &again), TSK_OK);
  EXPECT_EQ(again.maxDCSSizeShift, 46);
  EXPECT_EQ(again.mgmtVolUUID, UUIDOfBytes(0x80));
  EXPECT_EQ(again.uuid, UUIDOfBytes(1));
}

TEST(SuperBlockTest, NameWithoutTerminatorIsCut) {
  std::vector<uint8_t> b(8192, 0);
  KOLMInitChunkStoreSB(b.data(), 13, CS{});
  // Fills bytes 208 to 272, the whole field, leaving no room for a terminator.
  memset(&b[208], 'x', 65);
  CS sb;
  ASSERT_EQ(KOLMChunkStoreSBDecode(b.data(), b.size(), &sb), TSK_OK);
  // The last of the 65 bytes is given up for the terminator, leaving 64 characters.
  EXPECT_EQ(strlen(sb.name), 64u);
  // Encoding never writes past the name's 65 bytes.
  memset(sb.name, 'y', sizeof(sb.name));
  std::vector<uint8_t> out(CS::kSize, 0xee);
  KOLMChunkStoreSBEncode(sb, out.data());
  EXPECT_EQ(out[208 + 64], 0);
  // Byte 273 is the first of the management volume's UUID, zero here, so a stray 'y' or a leftover
  // 0xee would show.
  EXPECT_EQ(out[273], 0);
}

TEST(SuperBlockTest, TreeRootSlots) {
  CS sb;
  EXPECT_TRUE(sb.SetTreeRoot(KOLM_BLK_TYPE_CHUNK_TREE, 9));
  EXPECT_EQ(sb.TreeRoot(KOLM_BLK_TYPE_CHUNK_TREE), 9u);
  EXPECT_EQ(CS::TreeRootOffset(KOLM_BLK_TYPE_CHUNK_TREE), 176u);
  // 32 and 50 lie just outside the slots 33 to 49: the setter refuses them and the getter returns
  // 0.
  EXPECT_FALSE(sb.SetTreeRoot(32, 1));
  EXPECT_FALSE(sb.SetTreeRoot(50, 1));
  EXPECT_EQ(sb.TreeRoot(50), 0u);
}

TEST(SuperBlockTest, RootChunkBytesAndRoundTrip) {
  std::vector<uint8_t> b(4096, 0xee);
  RC sb;
  sb.chunkTreeRootAddr = 0x1122334455667788ull;
  KOLMInitRootChunkSB(b.data(), 12, sb);
  EXPECT_EQ(b[29], KOLM_BLK_TYPE_ROOTCHUNK_SB);
  EXPECT_EQ(LE64(b, 40), 0x1122334455667788ull);
  // The root address ends at byte 47; a zero here shows that the 0xee fill behind it was cleared.
  EXPECT_EQ(b[48], 0);
  RC back;
  ASSERT_EQ(KOLMRootChunkSBDecode(b.data(), b.size(), &back), TSK_OK);
  EXPECT_EQ(back.chunkTreeRootAddr, sb.chunkTreeRootAddr);
  // The shift comes from the init call's argument, as sb.header was not set: 1 << 12 is the
  // 4096-byte block.
  EXPECT_EQ(back.header.blkSizeShift, 12);
}

// The type check runs before any field is trusted; *sb stays as it was.
TEST(SuperBlockTest, DecodeRefusesOtherBlocks) {
  struct Case {
    const char* name;
    uint8_t blkType;
    uint16_t version;
    // The length passed to the decoders; the buffer itself stays 8192 bytes, so short cases test
    // the length check alone.
    size_t length;
    TSK_ReturnStatus rc;
    TSK_ReturnStatus cs;
  };
  // The expected statuses fix the order of checks. A length of 39 is one short of the 40-byte
  // header and fails first for both decoders. An old version is reported ahead of a wrong type,
  // and a body one byte short is TSK_BAD_PARAM to the decoder whose type matches.
  const Case cases[] = {
      {"root chunk sb", KOLM_BLK_TYPE_ROOTCHUNK_SB, 4, 8192, TSK_OK, TSK_FAILURE},
      {"chunk store sb", KOLM_BLK_TYPE_CHUNK_STORE_SB, 4, 8192, TSK_FAILURE, TSK_OK},
      {"bitmap", KOLM_BLK_TYPE_BITMAP, 4, 8192, TSK_FAILURE, TSK_FAILURE},
      {"old version", KOLM_BLK_TYPE_CHUNK_STORE_SB, 3, 8192, TSK_INCOMPATIBLE_VERSION,
       TSK_INCOMPATIBLE_VERSION},
      {"short header", KOLM_BLK_TYPE_CHUNK_STORE_SB, 4, 39, TSK_BAD_PARAM, TSK_BAD_PARAM},
      {"short body", KOLM_BLK_TYPE_CHUNK_STORE_SB, 4, CS::kSize - 1, TSK_FAILURE, TSK_BAD_PARAM},
      {"short root body", KOLM_BLK_TYPE_ROOTCHUNK_SB, 4, RC::kSize - 1, TSK_BAD_PARAM,
       TSK_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(8192, 0);
    KOLMHeader h;
    h.cksumAlg = 1;
    h.blkSizeShift = 13;
    h.blkType = c.blkType;
    h.version = c.version;
    KOLMHeaderEncode(h, b.data());
    RC rc;
    // The encoded body is all zero, so a decoder that stored fields before refusing the block
    // would turn 77 into 0.
    rc.chunkTreeRootAddr = 77;
    EXPECT_EQ(KOLMRootChunkSBDecode(b.data(), c.length, &rc), c.rc);
    if (c.rc != TSK_OK) {
      EXPECT_EQ(rc.chunkTreeRootAddr, 77u);
    }
    CS cs;
    cs.maxDCSSizeShift = 7;
    EXPECT_EQ(KOLMChunkStoreSBDecode(b.data(), c.length, &cs), c.cs);
    if (c.cs != TSK_OK) {
      EXPECT_EQ(cs.maxDCSSizeShift, 7);
    }
  }
}

}  // namespace
