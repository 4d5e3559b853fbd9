// Block names and the block printer, on blocks laid out byte by byte here.
#include "kolm/fsck/block_print.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kolm/fsck/block_names.h"
#include "kolm/storage/chunk_identity.h"
#include "kolm/trees/file_sys_tree.h"

namespace {

// Checks the name tables and the text printed for blocks by writing each block's bytes by hand and
// comparing the output with literal strings. A test starts from a zeroed block with a bare header,
// stores little-endian fields at fixed offsets, and prints it through a temporary file. Most tests
// leave the checksum unset and cut off the header lines, so only the header test depends on
// sealing. The tree tests add a second layer that works out where slots and cells lie,
// independently of the printer.
constexpr size_t kM = 8192;
constexpr unsigned kShift = 13;

// Stores low byte first whatever the host's byte order. The offset is not checked, so the caller
// must keep off + 1 inside the vector.
void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A block of kM bytes with a bare header: algorithm 1, shift 13, the type,
// version 4; checksum set with zlib.
std::vector<uint8_t> Block(uint8_t type) {
  std::vector<uint8_t> b(kM, 0);
  // The low three bits hold the checksum algorithm and the upper five the size shift: 13 << 3 | 1
  // is 105, printed as cksumAlg=1 and blkSizeShift=13.
  b[28] = static_cast<uint8_t>(kShift << 3 | 1);
  b[29] = type;
  Put16(b, 30, 4);
  return b;
}
// Call this after the last change to the block, since the CRC covers byte 4 to the end. The
// checksum's own four bytes are left out, so sealing again gives the same value.
void Seal(std::vector<uint8_t>& b) {
  Put32(b, 0, static_cast<uint32_t>(crc32(0, b.data() + 4, static_cast<uInt>(b.size() - 4))));
}

// Runs a printer against a temporary file and returns what it wrote. The rewind between writing
// and reading is needed to read from the start, and text beyond 1 MiB would be cut off.
std::string Capture(const std::function<void(FILE*)>& print) {
  FILE* out = tmpfile();
  EXPECT_NE(out, nullptr);
  print(out);
  rewind(out);
  std::string text(1 << 20, '\0');
  text.resize(fread(text.data(), 1, text.size(), out));
  fclose(out);
  return text;
}

// A budget of 0 means no limit on listing lines. The length of the bytes at hand and the block
// size are separate arguments, equal here; the cut-short block at the end of these tests passes
// different ones.
std::string Print(const std::vector<uint8_t>& b, uint32_t budget = 0) {
  return Capture([&](FILE* out) {
    KOLMFormat::PrintBlockContent(out, b.data(), b.size(), kM, budget);
  });
}

// What follows the header's seven lines.
std::string Body(const std::string& text) {
  // Expects at least seven newlines. A failed find gives npos, and npos + 1 wraps to 0, so the
  // search would start over from the front of the text.
  size_t pos = 0;
  for (int i = 0; i < 7; i++) {
    pos = text.find('\n', pos) + 1;
  }
  return text.substr(pos);
}

TEST(BlockNamesTest, TablesAndSets) {
  using namespace KOLMFormat;
  EXPECT_STREQ(KOLMFormatBlkTypeName(0), "unused");
  EXPECT_STREQ(KOLMFormatBlkTypeName(8), "ChunkStoreSB");
  EXPECT_STREQ(KOLMFormatBlkTypeName(32), "DurableMap");
  EXPECT_STREQ(KOLMFormatBlkTypeName(50), "TestTreeBig");
  // 10 lies between named types and 51 just past the last one; both give a null pointer, not a
  // placeholder string.
  EXPECT_EQ(KOLMFormatBlkTypeName(10), nullptr);
  EXPECT_EQ(KOLMFormatBlkTypeName(51), nullptr);
  EXPECT_STREQ(SubChunkType2String(3), "CCMapRefC");
  EXPECT_EQ(SubChunkType2String(5), nullptr);
  EXPECT_STREQ(ConcatChunkType2String(5), "DataPayload");
  EXPECT_EQ(ConcatChunkType2String(6), nullptr);
  EXPECT_STREQ(AllocatorType2String(0), "Generic");
  EXPECT_EQ(AllocatorType2String(1), nullptr);
  EXPECT_STREQ(ChunkType2String({KOLMChunkCategory_Raw, 0}), "LLog");
  EXPECT_STREQ(ChunkType2String({KOLMChunkCategory_Sub, 2}), "PLog");
  EXPECT_STREQ(ChunkType2String({KOLMChunkCategory_Concat, 4}), "MetaPayload");
  // Bit n selects sub-chunk type n. 0x33F sets bits 0 to 5, 8 and 9, yet only bits 1 to 4 yield
  // names; 0x21 sets bits 0 and 5 alone and so gives an empty string.
  EXPECT_EQ(SubChunkFlags2String(0x33F), "Header, PLog, CCMapRefC, CCMap");
  EXPECT_EQ(SubChunkFlags2String(0x318), "CCMapRefC, CCMap");
  EXPECT_EQ(SubChunkFlags2String(0x21), "");
  EXPECT_STREQ(SuperblockSlotName(0), "VolLookupTree");
  EXPECT_STREQ(SuperblockSlotName(16), "ExtTestTree");
  EXPECT_STREQ(SuperblockSlotName(17), "TestTreeBig");
  EXPECT_EQ(SuperblockSlotName(18), nullptr);
  EXPECT_STREQ(KOLMFileSysKeyTypeName(3), "KEY_DIRENT");
  // Unlike the lookups that return null, this one answers out-of-range values on both sides, 0 and
  // 8, with a fixed text.
  EXPECT_STREQ(KOLMFileSysKeyTypeName(0), "unknown KOLMFileSysKeyType");
  EXPECT_STREQ(KOLMFileSysKeyTypeName(8), "unknown KOLMFileSysKeyType");
  EXPECT_STREQ(ChunkStoreTypeName(3), "XXX: UNKNOWN");

  // Starting with leftovers shows that each call replaces the vector's contents. The index matters
  // only for types 2 and 4 here: type 7 with index 9 still gives mcs0 and dcs0, and type 1 with
  // index 3 gives plain rmcs.
  std::vector<std::string> names = {"left", "over"};
  ChunkStoreTypeIndexToUUIDMapStr(7, 9, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"rmcs", "mcs0", "dcs0"}));
  ChunkStoreTypeIndexToUUIDMapStr(2, 12, &names);
  EXPECT_EQ(names, std::vector<std::string>{"mcs12"});
  ChunkStoreTypeIndexToUUIDMapStr(4, 3, &names);
  EXPECT_EQ(names, std::vector<std::string>{"dcs3"});
  ChunkStoreTypeIndexToUUIDMapStr(1, 3, &names);
  EXPECT_EQ(names, std::vector<std::string>{"rmcs"});
  ChunkStoreTypeIndexToUUIDMapStr(3, 0, &names);
  EXPECT_TRUE(names.empty());
}

TEST(BlockPrintTest, HeaderLines) {
  std::vector<uint8_t> b = Block(9);
  // Sixteen different byte values make any reordering within the printed UUID visible.
  for (int i = 0; i < 16; i++) b[4 + i] = static_cast<uint8_t>(0xa0 + i);
  Put64(b, 20, 77);
  Seal(b);
  char cksum[64];
  // The expected line is built from zlib's CRC directly, so it does not rely on the value Seal
  // stored.
  snprintf(cksum, sizeof cksum, "u32 cksum=0X%08X (match)\n",
           static_cast<unsigned>(crc32(0, b.data() + 4, kM - 4)));
  EXPECT_EQ(Print(b), std::string(cksum) +
                          "u3  cksumAlg=1\n"
                          "u5  blkSizeShift=13 (8192)\n"
                          "u8  blkType=9 (PhysicalTest)\n"
                          "u16 version=4\n"
                          "uu  rawChunkUUID=a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\n"
                          "u64 rawBlkNum=77\n"
                          "Unknown block type: 0x9\n");
  // A changed byte, or another algorithm, no longer matches.
  b[100] ^= 1;
  EXPECT_NE(Print(b).find("(unmatch)\n"), std::string::npos);
  b[100] ^= 1;
  // The block is sealed again after the algorithm changes, so its CRC is right for its bytes and
  // the mismatch can come only from algorithm 2.
  b[28] = static_cast<uint8_t>(kShift << 3 | 2);
  Seal(b);
  EXPECT_NE(Print(b).find("(unmatch)\n"), std::string::npos);
}

TEST(BlockPrintTest, UnknownAndUnusedTypes) {
  std::vector<uint8_t> b = Block(20);
  const std::string text = Print(b);
  EXPECT_NE(text.find("u8  blkType=20 (<none>)\n"), std::string::npos) << text;
  EXPECT_EQ(Body(text), "Unknown block type: 0x14\n");
  EXPECT_EQ(Body(Print(Block(200))), "Unknown block type: 0xc8\n");
  EXPECT_EQ(Body(Print(Block(2))), "Unknown block type: 0x2\n");
  EXPECT_EQ(Body(Print(Block(0))), "blk unused type: nothing to print\n");
}

TEST(BlockPrintTest, BitmapLines) {
  std::vector<uint8_t> b = Block(4);
  // The bitmap's bytes start at 64, after the count at 56. Each prints with its highest bit first,
  // eight to a line, and the line label is the index of its first byte.
  for (int i = 0; i < 16; i++) b[64 + i] = static_cast<uint8_t>(i == 0 ? 0x81 : i);
  Put32(b, 56, 16);
  EXPECT_EQ(Body(Print(b)),
            "u32 numBytes=16\n"
            "   0: [10000001] [00000001] [00000010] [00000011] [00000100] [00000101] "
            "[00000110] [00000111] \n"
            "   8: [00001000] [00001001] [00001010] [00001011] [00001100] [00001101] "
            "[00001110] [00001111] \n");
  Put32(b, 56, 10);
  EXPECT_EQ(Body(Print(b)),
            "u32 numBytes=10\n"
            "   0: [10000001] [00000001] [00000010] [00000011] [00000100] [00000101] "
            "[00000110] [00000111] \n"
            "   8: [00001000] [00001001] \n");
  // A count past the block lists only the bytes the block holds.
  Put32(b, 56, 0xFFFFFFFF);
  const std::string text = Print(b);
  EXPECT_NE(text.find("8120: "), std::string::npos);
  EXPECT_EQ(text.find("8128: "), std::string::npos);
}

TEST(BlockPrintTest, SummaryAndRefCountLines) {
  std::vector<uint8_t> s = Block(5);
  Put32(s, 40, 3);
  for (int i = 0; i < 3; i++) {
    // A summary entry is two 32-bit words, 65024 and 65024 << 1 = 130048, and prints as a single
    // number.
    Put32(s, 48 + 8 * i, 65024);
    Put32(s, 52 + 8 * i, 65024u << 1);
  }
  EXPECT_EQ(Body(Print(s)), "u32 numEntries=3\n   0: [65024] [65024] [65024] \n");

  std::vector<uint8_t> r = Block(6);
  Put32(r, 40, 2);
  // The low bit tells allocated from free and the rest is the value: 5 << 1 | 1 = 11 prints as [A,
  // 5], and 7 << 1 = 14 as [F,    7].
  Put64(r, 48, 5 << 1 | 1);
  Put64(r, 56, 7 << 1);
  EXPECT_EQ(Body(Print(r)), "u32 numEntries=2\n   0: [A,    5] [F,    7] \n");
  // The count is printed as a signed number, so all ones show as -1.
  Put32(r, 40, 0xFFFFFFFF);
  EXPECT_NE(Print(r).find("u32 numEntries=-1\n"), std::string::npos);
}

TEST(BlockPrintTest, LineBudgetStopsListings) {
  std::vector<uint8_t> r = Block(6);
  // Twenty entries at eight a line make lines of 8, 8 and 4. The budget counts these listing lines
  // and not the numEntries line, which is why a budget of 1 still leaves two lines of body.
  Put32(r, 40, 20);
  std::string full = Body(Print(r, 0));
  EXPECT_EQ(full,
            "u32 numEntries=20\n"
            "   0: [F,    0] [F,    0] [F,    0] [F,    0] [F,    0] [F,    0] [F,    0] "
            "[F,    0] \n"
            "   8: [F,    0] [F,    0] [F,    0] [F,    0] [F,    0] [F,    0] [F,    0] "
            "[F,    0] \n"
            "  16: [F,    0] [F,    0] [F,    0] [F,    0] \n");
  EXPECT_EQ(Body(Print(r, 1)),
            "u32 numEntries=20\n"
            "   0: [F,    0] [F,    0] [F,    0] [F,    0] [F,    0] [F,    0] [F,    0] "
            "[F,    0] \n");
  std::vector<uint8_t> m = Block(4);
  Put32(m, 56, 100);
  const std::string two = Body(Print(m, 2));
  // 100 bytes would take 13 lines; a budget of 2 leaves two of them plus the numBytes line, three
  // newlines in all.
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 3) << two;
}

TEST(BlockPrintTest, Superblocks) {
  std::vector<uint8_t> root = Block(7);
  Put64(root, 40, 12345);
  EXPECT_EQ(Body(Print(root)), "u64 chunkTreeRootAddr=12345\n");

  std::vector<uint8_t> sb = Block(8);
  for (int i = 0; i < 16; i++) sb[40 + i] = static_cast<uint8_t>(i);
  // The slot for tree type t lies at 72 + 8 * (t - 33), so type 34 is at 80 and type 47 at 184.
  // Slots left at zero are not printed, but a zero parentUUID is.
  Put64(sb, 72 + 8 * (34 - 33), 9);
  Put64(sb, 72 + 8 * (47 - 33), 11);
  // No terminator is copied; the zero bytes already in the block end the name.
  memcpy(sb.data() + 208, "store", 5);
  EXPECT_EQ(Body(Print(sb)),
            "uu  uuid=00010203-0405-0607-0809-0a0b0c0d0e0f\n"
            "uu  parentUUID=00000000-0000-0000-0000-000000000000\n"
            "u64 MCSTree=9\n"
            "u64 MaxObjIdTree=11\n"
            "str name=store\n");
}

TEST(BlockPrintTest, ChunkHeaderFields) {
  std::vector<uint8_t> b = Block(1);
  Put64(b, 48, 0x47444C2E4B4F4C4Dull);
  // Sub-chunk i keeps its offset at 88 + 16 * i and its size at 96 + 16 * i. The printer adds KB
  // and block numbers: 1073152 / 8192 = 131.
  Put64(b, 88 + 16 * 1, 8192);
  Put64(b, 96 + 16 * 1, 8192);
  Put64(b, 88 + 16 * 4, 1073152);
  Put64(b, 96 + 16 * 4, 1073741824);
  Put64(b, 224 + 8 * 4, 16384);
  // This is the end of the CCMap sub-chunk, 1073152 + 1073741824, which is block 131 + 131072 =
  // 131203.
  Put64(b, 304, 1074814976);
  Put64(b, 408, 86400);
  b[420] = 4;
  b[421] = 46;
  // One 16-bit field packs the metadata shift in the low bits, the data shift from bit 7 and the
  // lower-layer flag in bit 14.
  Put16(b, 422, static_cast<uint16_t>(13 | 12 << 7 | 1 << 14));
  Put64(b, 424, 999);
  const std::string text = Body(Print(b));
  // Each string is searched for on its own, so the order of lines is checked only within strings
  // that hold two of them.
  for (const char* line : {
           "u64 signature=0x47444C2E4B4F4C4D\n",
           "u64 subChunk[1 (Header)].byteOff=8192 (8 KB blk=1)\n",
           "u64 subChunk[4 (CCMap)].byteOff=1073152 (1048 KB blk=131)\n",
           "u64 subChunk[4 (CCMap)].numBytes=1073741824 (1048576 KB blk=131072)\n",
           "u8  concatChunkAllocator[5 (DataPayload)]=0\n",
           "u64 concatChunkSize[4 (MetaPayload)]=16384\n",
           "u64 allocator[0].curByteOff=1074814976 (1049624 KB blk=131203)\n",
           "str createTime=1970-01-02 00:00:00\n",
           "u1  isLowerInLayeredBE=1\nu1  isUpperInLayeredBE=0\n",
           "u8  csType=4 (DCS)\n",
           "u8  metaBlkSizeShift=13 (8192)\nu8  dataBlkSizeShift=12 (4096)\n",
           "u8  maxDCSSizeShift=46 (65536GB 64TB)\nu64 freeDataBlkCount=999\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  // 2^35 bytes is 32 GB; whole-number division makes the TB figure 0.
  b[421] = 35;
  EXPECT_NE(Print(b).find("u8  maxDCSSizeShift=35 (32GB 0TB)\n"), std::string::npos);
}

// Leaf and index geometry computed here from the node layout: header 50
// bytes (178 in a root), a u16 slot per cell, then the cells.
struct Node {
  std::vector<uint8_t> b;
  size_t slotsOff;
  size_t cellsOff;
  size_t cellSize;
};
// A non-root leaf with a 16-byte key and 8-byte record holds 8142 / 26 = 313 cells, so its cells
// start at 50 + 2 * 313 = 676. Interior cells hold the key and an 8-byte child address.
Node MakeNode(uint8_t type, bool root, bool leaf, size_t keySize, size_t rcrdSize) {
  Node n{Block(type), root ? 178u : 50u, 0, leaf ? keySize + rcrdSize : keySize + 8};
  n.b[40] = static_cast<uint8_t>((root ? 1 : 0) | (leaf ? 2 : 0));
  const size_t leafFan = (kM - 50) / (keySize + rcrdSize + 2);
  const size_t indexFan = (kM - 50) / (keySize + 8 + 2);
  // A root takes the smaller of the leaf and interior fanouts, so its cells start at the same
  // offset in either role. With an 8-byte key and 16-byte record that is min(308, 445) = 308.
  const size_t rootFan =
      std::min((kM - 178) / (keySize + rcrdSize + 2), (kM - 178) / (keySize + 8 + 2));
  const size_t fanout = root ? rootFan : (leaf ? leafFan : indexFan);
  n.cellsOff = n.slotsOff + 2 * fanout;
  return n;
}
// Points slot pos at a cell and returns that cell's address for the caller to fill. The count
// becomes pos + 1, so entries must be added in rising pos, and neither argument is checked against
// the fanout.
uint8_t* AddEntry(Node& n, unsigned pos, unsigned cell) {
  Put16(n.b, 44, static_cast<uint16_t>(pos + 1));
  Put16(n.b, n.slotsOff + 2 * pos, static_cast<uint16_t>(cell));
  return n.b.data() + n.cellsOff + cell * n.cellSize;
}

TEST(BlockPrintTest, EmptyTreeNode) {
  Node n = MakeNode(34, true, true, 16, 8);
  EXPECT_EQ(Body(Print(n.b)), "<root, leaf>\nFound 0 entries.\nIndex Table: \n");
  // Clearing the flag byte drops both root and leaf. An interior node prints no root or non-root
  // word.
  n.b[40] = 0;
  EXPECT_EQ(Body(Print(n.b)), "<interior>\nFound 0 entries.\nIndex Table: \n");
}

TEST(BlockPrintTest, LeafEntriesByTreeType) {
  // MCSTree leaf: UUID -> u64, slots out of order.
  Node n = MakeNode(34, false, true, 16, 8);
  // Position 0 uses cell 5 and position 1 cell 2, so the expected output proves that entries
  // follow the slots and not the order of cells in memory.
  uint8_t* e = AddEntry(n, 0, 5);
  for (int i = 0; i < 16; i++) e[i] = static_cast<uint8_t>(0x10 + i);
  // Subtracting the block's start turns the cell pointer back into the offset that Put64 takes.
  Put64(n.b, e + 16 - n.b.data(), 42);
  e = AddEntry(n, 1, 2);
  Put64(n.b, e + 16 - n.b.data(), 7);
  EXPECT_EQ(Body(Print(n.b)),
            "<non-root, leaf>\nFound 2 entries.\nIndex Table: \n|  5|  2|\n"
            "10111213-1415-1617-1819-1a1b1c1d1e1f->42\t\n"
            "00000000-0000-0000-0000-000000000000->7\t\n");

  // RefCountTree: u64 -> length, signed count.
  Node r = MakeNode(44, true, true, 8, 16);
  e = AddEntry(r, 0, 0);
  Put64(r.b, e - r.b.data(), 1000);
  Put64(r.b, e + 8 - r.b.data(), 4);
  Put64(r.b, e + 16 - r.b.data(), static_cast<uint64_t>(-2));
  EXPECT_EQ(Body(Print(r.b)), "<root, leaf>\nFound 1 entries.\nIndex Table: \n|  0|\n1000->4,-2\t\n");

  // ChunkTree: concat type and offset -> object, offset, length.
  Node c = MakeNode(46, true, true, 8, 32);
  e = AddEntry(c, 0, 0);
  // The concat type sits in the key's low four bits below the offset: 8192 << 4 | 4 reads back as
  // MetaPayload,8192. The record is a 16-byte UUID, then offset and length.
  Put64(c.b, e - c.b.data(), 8192 << 4 | 4);
  e[8] = 0xff;
  Put64(c.b, e + 24 - c.b.data(), 16384);
  Put64(c.b, e + 32 - c.b.data(), 8192);
  EXPECT_EQ(Body(Print(c.b)),
            "<root, leaf>\nFound 1 entries.\nIndex Table: \n|  0|\n"
            "MetaPayload,8192->ff000000-0000-0000-0000-000000000000,16384,8192\t\n");

  // TagTree and VolSnapTree keys.
  Node t = MakeNode(43, true, true, 20, 20);
  e = AddEntry(t, 0, 0);
  Put32(t.b, e + 16 - t.b.data(), 513);
  EXPECT_NE(Print(t.b).find("00000000-0000-0000-0000-000000000000,513-><none>\t\n"),
            std::string::npos);

  // FileSysTree directory-entry key: hash in hexadecimal, then the index.
  Node f = MakeNode(39, true, true, 16, 4);
  e = AddEntry(f, 0, 0);
  // The key type is in the top four bits of the first word, above the number 20. In the second
  // word the index takes the low eight bits and the hash the rest; they print back to back, 0xabc
  // and 2 as 0xabc2.
  Put64(f.b, e - f.b.data(), uint64_t{3} << 60 | 20);
  Put64(f.b, e + 8 - f.b.data(), uint64_t{0xabc} << 8 | 2);
  const std::string text = Print(f.b);
  EXPECT_NE(text.find("(20,KEY_DIRENT,0xabc2)->"), std::string::npos) << text;
}

TEST(BlockPrintTest, InteriorNodeAndIndexLines) {
  // 33 entries: 32 slots on the first index line, one on the second.
  Node n = MakeNode(35, false, false, 8, 16);
  for (unsigned i = 0; i < 33; i++) {
    uint8_t* e = AddEntry(n, i, i);
    Put64(n.b, e - n.b.data(), i * 10);
    // An interior cell holds a child address right after its 8-byte key, so the last entry, key
    // 320, leads to 100 + 32 = 132.
    Put64(n.b, e + 8 - n.b.data(), 100 + i);
  }
  const std::string text = Body(Print(n.b));
  std::string first = "|";
  for (unsigned i = 0; i < 32; i++) {
    char s[8];
    snprintf(s, sizeof s, "%3u|", i);
    first += s;
  }
  EXPECT_EQ(text.find("<interior>\nFound 33 entries.\nIndex Table: \n" + first + "\n| 32|\n"), 0u)
      << text;
  EXPECT_NE(text.find("0->100\t\n10->101\t\n"), std::string::npos);
  EXPECT_NE(text.find("320->132\t\n"), std::string::npos);
}

TEST(BlockPrintTest, DamagedNodesStayInsideTheBlock) {
  Node n = MakeNode(33, false, true, 16, 16);
  Put16(n.b, 44, 0xFFFF);
  // Offset 50 is the first slot of a non-root node. The damaged count is printed as stored, while
  // the bad slot gets a message in place of an entry.
  Put16(n.b, 50, 0xFFFF);
  const std::string text = Print(n.b);
  EXPECT_NE(text.find("Found 65535 entries.\n"), std::string::npos);
  EXPECT_NE(text.find("<slot 65535 outside the node>"), std::string::npos);
  // A block cut short prints what its bytes hold and nothing more.
  std::vector<uint8_t> tiny(n.b.begin(), n.b.begin() + 100);
  EXPECT_NE(Capture([&](FILE* out) {
              KOLMFormat::PrintBlockContent(out, tiny.data(), tiny.size(), kM, 0);
            }).find("holds no tree node"),
            std::string::npos);
}

}  // namespace
