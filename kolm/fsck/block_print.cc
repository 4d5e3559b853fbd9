/*
 * Turns raw metadata bytes into labelled text lines and can fetch the block from the cache first.
 * PrintBlock resolves the store and chunk, holds the cache entry and passes its bytes to
 * PrintBlockContent. That prints the header, checks that the type's fixed fields fit and hands the
 * bytes to a body printer or to KOLMFormatPrintTreeNode. Entry counts and slot numbers stored in a
 * block are treated as claims and checked against the given length before they are used. The body
 * printers rely on PrintBlockContent's length check, so a new caller must not skip it.
 */
#include "kolm/fsck/block_print.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <sstream>
#include <string>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_node.h"
#include "kolm/fsck/block_names.h"
#include "kolm/fsck/format.h"
#include "kolm/fsck/payload_growth.h"
#include "kolm/platform/crc32.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/logical/logical_context.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/chunkstore/superblock.h"
#include "kolm/trees/chunk_tree.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/tree_catalog.h"
#include "kolm/trees/vol_snap_tree.h"

namespace KOLMFormat {

namespace {

using H = KOLMChunkHeaderBlock;

// Prints the sixteen bytes in stored order, grouped 4-2-2-2-6, which reads as 8-4-4-4-12 hex
// digits.
#define UUID_FMT "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx"
// The argument is expanded sixteen times, so it must be a pointer expression without side effects.
// The count and order match the conversions in UUID_FMT.
#define UUID_ARGS(p)                                                                          \
  (p)[0], (p)[1], (p)[2], (p)[3], (p)[4], (p)[5], (p)[6], (p)[7], (p)[8], (p)[9], (p)[10], \
      (p)[11], (p)[12], (p)[13], (p)[14], (p)[15]

// The three loaders read little-endian fields byte by byte, so the result depends neither on the
// host's byte order nor on the alignment of p. The bytes 34 12 give 0x1234.
uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Load32(const uint8_t* p) {
  // The bytes are widened to unsigned before the shift. Otherwise p[3] would be promoted to int,
  // and a value of 0x80 or more moved up by 24 would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  // Runs from the most significant byte down, so p[0] is shifted in last: 01 02 followed by six
  // zero bytes gives 0x0201.
  for (int i = 7; i >= 0; i--) {
    v = v << 8 | p[i];
  }
  return v;
}

// The name tables return null for a value they do not know, and a null must not reach a %s
// conversion.
const char* OrNone(const char* name) { return name != nullptr ? name : "<none>"; }

std::string UUIDText(const uint8_t* p) {
  ZARNUUID uuid;
  // Copied rather than cast, because p points into a block and need not be aligned for the words.
  memcpy(uuid.words, p, sizeof(uuid.words));
  return KOLMUUIDToString(uuid);
}

// Lines of a listing: prefixes every group of eight items with its index,
// emits a line after eight items and stops once the budget is used up.
class Listing {
 public:
  // A budget of 0 means no limit; any other value counts complete lines, not items.
  Listing(FILE* out, uint32_t budget) : out_(out), budget_(budget) {}

  // False once the budget stopped the listing.
  bool Add(uint64_t i, const char* item) {
    // The prefix and the line end both depend on i, so callers must pass 0, 1, 2 and so on without
    // gaps. Item 7 closes the first line and item 8 opens the next one with its own index.
    if (i % 8 == 0) {
      char prefix[32];
      snprintf(prefix, sizeof prefix, "%4d: ", static_cast<int>(i));
      line_ += prefix;
    }
    line_ += item;
    if (i % 8 == 7) {
      LogWithFile(out_, "%s\n", line_.c_str());
      line_.clear();
      lines_++;
      // Tested after the line has gone out, so the item that uses up the budget is still printed:
      // with a budget of 2, items 0 to 15 appear and the call for item 15 returns false. It does
      // so even if that was the last item.
      if (budget_ != 0 && lines_ >= budget_) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }
  // The open line, unless the listing ended on a line's end or was stopped.
  void End() {
    if (!stopped_ && !line_.empty()) {
      LogWithFile(out_, "%s\n", line_.c_str());
    }
    line_.clear();
  }

 private:
  FILE* out_;
  uint32_t budget_;
  uint32_t lines_ = 0;
  bool stopped_ = false;
  std::string line_;
};

// Needs H::kSize readable bytes at p, which PrintBlockContent has checked. The block size m is
// just the divisor for the printed block numbers, so a caller's 0 becomes 1 to avoid a division by
// zero.
void PrintChunkHeader(FILE* out, const uint8_t* p, uint64_t m) {
  if (m == 0) {
    m = 1;
  }
  LogWithFile(out, "u64 signature=0x%lX\n", Load64(p + H::kSignatureOffset));
  LogWithFile(out, "uu  rootChunkUUID=" UUID_FMT "\n", UUID_ARGS(p + H::kRootChunkUUIDOffset));
  LogWithFile(out, "uu  rawChunkUUID=" UUID_FMT "\n", UUID_ARGS(p + KOLMHeader::kRawChunkUUIDOffset));
  LogWithFile(out, "u32 featureCompat=0x%x\n", Load32(p + H::kFeatureCompatOffset));
  LogWithFile(out, "u32 featureROCompat=0x%x\n", Load32(p + H::kFeatureROCompatOffset));
  for (unsigned t = 0; t < H::kNumSubChunks; t++) {
    const char* name = OrNone(SubChunkType2String(static_cast<uint8_t>(t)));
    // A table entry is a byte offset followed, 8 bytes later, by a byte length. The KB and block
    // figures round down: with m = 4096, an offset of 12288 prints as 12 KB and blk=3.
    const uint64_t off = Load64(p + H::kSubChunkOffset + t * H::kSubChunkEntrySize);
    const uint64_t len = Load64(p + H::kSubChunkOffset + t * H::kSubChunkEntrySize + 8);
    LogWithFile(out, "u64 subChunk[%u (%s)].byteOff=%lu (%lu KB blk=%lu)\n", t, name, off,
                off >> 10, off / m);
    LogWithFile(out, "u64 subChunk[%u (%s)].numBytes=%lu (%lu KB blk=%lu)\n", t, name, len,
                len >> 10, len / m);
  }
  for (unsigned c = 0; c < H::kNumConcatChunks; c++) {
    LogWithFile(out, "u8  concatChunkAllocator[%u (%s)]=%d\n", c,
                OrNone(ConcatChunkType2String(static_cast<uint8_t>(c))),
                p[H::kConcatChunkAllocatorOffset + c]);
  }
  for (unsigned c = 0; c < H::kNumConcatChunks; c++) {
    LogWithFile(out, "u64 concatChunkSize[%u (%s)]=%lu\n", c,
                OrNone(ConcatChunkType2String(static_cast<uint8_t>(c))),
                Load64(p + H::kConcatChunkSizeOffset + 8 * c));
  }
  LogWithFile(out, "uu  allocator[%u].objUUID=" UUID_FMT "\n", 0u,
              UUID_ARGS(p + H::kAllocatorOffset));
  // The offset is stored directly behind the allocator's object UUID, hence the step of one UUID
  // size.
  const uint64_t cur = Load64(p + H::kAllocatorOffset + sizeof(ZARNUUID));
  LogWithFile(out, "u64 allocator[%u].curByteOff=%lu (%lu KB blk=%lu)\n", 0u, cur, cur >> 10,
              cur / m);
  // Wraps like the stored nanosecond count would; any value formats.
  const uint64_t ns = Load64(p + H::kCreateTimeSecOffset) * 1000000000ull +
                      Load32(p + H::kCreateTimeNsecOffset);
  char when[64];
  KOLMTimeToStr(ns, when, sizeof when);
  LogWithFile(out, "str createTime=%s\n", when);
  // Two bytes pack two 7-bit shifts and two flags. The metadata shift is the low 7 bits of lo; the
  // data shift takes its lowest bit from the top of lo and the other six from hi; the flags are
  // bits 6 and 7 of hi. With lo = 0x8C and hi = 0x4A, the metadata shift is 12, the data shift is
  // (0x0A << 1 | 1) = 21 and isLowerInLayeredBE is 1.
  const uint8_t lo = p[H::kShiftsOffset];
  const uint8_t hi = p[H::kShiftsOffset + 1];
  LogWithFile(out, "u1  isLowerInLayeredBE=%d\n", hi >> 6 & 1);
  LogWithFile(out, "u1  isUpperInLayeredBE=%d\n", hi >> 7 & 1);
  const uint8_t csType = p[H::kCsTypeOffset];
  LogWithFile(out, "u8  csType=%u (%s)\n", csType, ChunkStoreTypeName(csType));
  const unsigned metaShift = lo & 0x7F;
  const unsigned dataShift = static_cast<unsigned>((hi & 0x3F) << 1 | lo >> 7);
  // Shifts past 31 do not fit the printed u32; they show as 0.
  LogWithFile(out, "u8  metaBlkSizeShift=%u (%u)\n", metaShift,
              metaShift < 32 ? 1u << metaShift : 0u);
  LogWithFile(out, "u8  dataBlkSizeShift=%u (%u)\n", dataShift,
              dataShift < 32 ? 1u << dataShift : 0u);
  const unsigned s = p[H::kMaxDCSSizeShiftOffset];
  // The stored shift can be any byte value, so both ends are tested before shifting: a shift below
  // the unit or 64 and more above it would be undefined, and shows as 0. A value of 46 prints
  // 65536GB and 64TB; 35 prints 32GB and 0TB.
  const uint64_t gb = s >= 30 && s - 30 < 64 ? uint64_t{1} << (s - 30) : 0;
  const uint64_t tb = s >= 40 && s - 40 < 64 ? uint64_t{1} << (s - 40) : 0;
  LogWithFile(out, "u8  maxDCSSizeShift=%u (%luGB %luTB)\n", s, gb, tb);
  LogWithFile(out, "u64 freeDataBlkCount=%lu\n", Load64(p + H::kFreeDataBlkCountOffset));
}

// A bitmap has its count at 56 and its bytes from 64; summary and reference-count blocks have the
// count at 40 and 8-byte entries from 48. KOLMFormatBitmapSum in chunk_create.cc writes summary
// blocks with its own constants for 40 and 48, so both places must change together.
constexpr size_t kBitmapCountOffset = 56;
constexpr size_t kBitmapBytesOffset = 64;
constexpr size_t kEntryCountOffset = 40;
constexpr size_t kEntriesOffset = 48;

void PrintBitmap(FILE* out, const uint8_t* p, size_t length, uint32_t budget) {
  const uint32_t n = Load32(p + kBitmapCountOffset);
  LogWithFile(out, "u32 numBytes=%u\n", n);
  // The stored count may exceed the block, so the loop is limited to the bytes present. The
  // subtraction is unsigned and needs a length of at least kBitmapBytesOffset, or it would wrap to
  // a huge limit.
  const uint64_t count = std::min<uint64_t>(n, length - kBitmapBytesOffset);
  Listing listing(out, budget);
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t b = p[kBitmapBytesOffset + i];
    char item[16] = "[";
    for (int bit = 7; bit >= 0; bit--) {
      // Bit 7 lands in item[1] and bit 0 in item[8], so the byte reads as a binary number: 0x05
      // gives [00000101].
      item[8 - bit] = (b >> bit & 1) ? '1' : '0';
    }
    item[9] = ']';
    item[10] = ' ';
    item[11] = '\0';
    if (!listing.Add(i, item)) {
      return;
    }
  }
  listing.End();
}

void PrintBitmapSum(FILE* out, const uint8_t* p, size_t length, uint32_t budget) {
  const uint32_t n = Load32(p + kEntryCountOffset);
  LogWithFile(out, "u32 numEntries=%u\n", n);
  // The division drops a partial entry at the end of the block. A block of 4096 bytes allows (4096
  // - 48) / 8 = 506 entries, whatever numEntries says.
  const uint64_t count = std::min<uint64_t>(n, (length - kEntriesOffset) / 8);
  Listing listing(out, budget);
  for (uint64_t i = 0; i < count; i++) {
    char item[32];
    // Shows the first four bytes of the 8-byte entry. The second word, which KOLMFormatBitmapSum
    // sets to twice the first, is not printed.
    snprintf(item, sizeof item, "[%5u] ", Load32(p + kEntriesOffset + 8 * i));
    if (!listing.Add(i, item)) {
      return;
    }
  }
  listing.End();
}

void PrintRefCounts(FILE* out, const uint8_t* p, size_t length, uint32_t budget) {
  const uint32_t n = Load32(p + kEntryCountOffset);
  // Printed as signed, but the limit below uses the unsigned value: a stored 0xFFFFFFFF shows as
  // -1 and still lists entries up to the end of the block.
  LogWithFile(out, "u32 numEntries=%d\n", static_cast<int32_t>(n));
  const uint64_t count = std::min<uint64_t>(n, (length - kEntriesOffset) / 8);
  Listing listing(out, budget);
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t e = Load64(p + kEntriesOffset + 8 * i);
    char item[48];
    // The lowest bit selects the letter and the remaining 63 bits are the number, so an entry of 7
    // prints A with 3 and an entry of 6 prints F with 3.
    snprintf(item, sizeof item, "[%c,%5lu] ", (e & 1) != 0 ? 'A' : 'F', e >> 1);
    if (!listing.Add(i, item)) {
      return;
    }
  }
  listing.End();
}

using SB = KOLMChunkStoreSuperBlock;
constexpr size_t kSbUUIDOffset = SB::kUUIDOffset;
constexpr size_t kSbParentUUIDOffset = SB::kParentUUIDOffset;
constexpr size_t kSbSlotsOffset = SB::kTreeRootOffset;
constexpr uint32_t kSbSlots = SB::kNumTrees;
constexpr size_t kSbNameOffset = SB::kNameOffset;
constexpr size_t kSbNameSize = SB::kNameSize;
// The name must start right behind the last tree slot, and the slot count must equal the number of
// store trees. A layout change that breaks either one stops the build instead of shifting the
// printed fields.
static_assert(kSbSlotsOffset + 8 * kSbSlots == kSbNameOffset);
static_assert(kSbSlots == KOLMNumStoreTrees);

void PrintChunkStoreSB(FILE* out, const uint8_t* p) {
  LogWithFile(out, "uu  uuid=" UUID_FMT "\n", UUID_ARGS(p + kSbUUIDOffset));
  LogWithFile(out, "uu  parentUUID=" UUID_FMT "\n", UUID_ARGS(p + kSbParentUUIDOffset));
  for (uint32_t i = 0; i < kSbSlots; i++) {
    const uint64_t root = Load64(p + kSbSlotsOffset + 8 * i);
    // A slot holding 0 is left out of the dump, so a missing line means a zero root and not a read
    // problem.
    if (root != 0) {
      LogWithFile(out, "u64 %s=%lu\n", OrNone(SuperblockSlotName(i)), root);
    }
  }
  // The field need not be terminated; bytes that would garble the line show
  // as '?'.
  std::string name;
  // The index is tested before the byte is read, so a name that fills the whole field without a
  // terminator ends at the field's edge.
  for (size_t i = 0; i < kSbNameSize && p[kSbNameOffset + i] != 0; i++) {
    const uint8_t c = p[kSbNameOffset + i];
    name += (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
  }
  LogWithFile(out, "str name=%s\n", name.c_str());
}

// ---- Tree nodes ----

constexpr uint32_t kTestTreeBigKeySize = 8;
constexpr uint32_t kTestTreeBigRcrdSize = 144;

// Gives the key and record sizes that KOLMFormatPrintTreeNode needs to locate cells. On false both
// outputs keep their old values, and the caller prints the slot table without decoding entries.
bool TreeSizes(uint8_t type, uint32_t* keySize, uint32_t* rcrdSize) {
  // Answered from the constants above before the table is asked, so the result does not depend on
  // an entry for this type there.
  if (type == KOLM_BLK_TYPE_TEST_TREE_BIG) {
    *keySize = kTestTreeBigKeySize;
    *rcrdSize = kTestTreeBigRcrdSize;
    return true;
  }
  const KOLMTreeInfo* info = KOLMTreeInfoByBlkType(type);
  if (info == nullptr) {
    return false;
  }
  *keySize = info->keySize;
  *rcrdSize = info->rcrdSize;
  return true;
}

std::string U64(const uint8_t* p) { return std::to_string(Load64(p)); }

std::string FileSysKeyText(const uint8_t* k) {
  KOLMFileSysTreeKey key;
  std::memcpy(key.bytes, k, sizeof key.bytes);
  return KOLMFileSysKeyText(key);
}

// Needs the tree's whole key at k; the caller has checked that it lies inside the block. A tree
// type added to the tree table needs a case here and in LeafValueText, otherwise its entries print
// as a bare arrow.
std::string KeyText(uint8_t type, const uint8_t* k) {
  switch (type) {
    case KOLM_BLK_TYPE_VOL_LOOKUP_TREE:
    case KOLM_BLK_TYPE_MCS_TREE:
    case KOLM_BLK_TYPE_DCS_ATTR_TREE:
    case KOLM_BLK_TYPE_VOL_ATTR_TREE:
    case KOLM_BLK_TYPE_CLIENT_LOG_TREE:
    case KOLM_BLK_TYPE_MAX_OBJ_ID_TREE:
      return UUIDText(k);
    case KOLM_BLK_TYPE_DCS_INDEX_TREE:
    case KOLM_BLK_TYPE_SNAPSHOT_TREE:
    case KOLM_BLK_TYPE_REF_COUNT_TREE:
    case KOLM_BLK_TYPE_TEST_TREE_BIG:
      return U64(k);
    case KOLM_BLK_TYPE_FILE_SYS_TREE:
      return FileSysKeyText(k);
    case KOLM_BLK_TYPE_ROOT_UNDO_TREE:
    case KOLM_BLK_TYPE_RESERVE_UNDO_TREE:
      return UUIDText(k) + "," + U64(k + 16);
    case KOLM_BLK_TYPE_VOL_SNAP_TREE: {
      // The word behind the UUID packs a flag in bit 0 and a number above it: a value of 7 prints
      // as 1,3.
      const uint64_t w2 = Load64(k + 16);
      return UUIDText(k) + "," + std::to_string(w2 & 1) + "," + std::to_string(w2 >> 1);
    }
    case KOLM_BLK_TYPE_TAG_TREE:
      return UUIDText(k) + "," + std::to_string(Load32(k + 16));
    case KOLM_BLK_TYPE_CHUNK_TREE: {
      KOLMChunkTreeKey key;
      memcpy(key.bytes, k, sizeof key.bytes);
      std::ostringstream os;
      os << key;
      if (os.fail()) {
        // A concat type without a name: its number.
        return std::to_string(key.type()) + "," + std::to_string(key.offset());
      }
      return os.str();
    }
    case KOLM_BLK_TYPE_TEST_TREE:
    case KOLM_BLK_TYPE_EXT_TEST_TREE:
      return std::to_string(Load32(k));
    default:
      return "";
  }
}

// `avail` bytes of the record lie inside the block.
std::string LeafValueText(uint8_t type, const uint8_t* k, const uint8_t* r, size_t avail) {
  switch (type) {
    case KOLM_BLK_TYPE_VOL_LOOKUP_TREE:
    case KOLM_BLK_TYPE_DCS_INDEX_TREE:
      return UUIDText(r);
    case KOLM_BLK_TYPE_MCS_TREE:
    case KOLM_BLK_TYPE_VOL_ATTR_TREE:
    case KOLM_BLK_TYPE_CLIENT_LOG_TREE:
    case KOLM_BLK_TYPE_MAX_OBJ_ID_TREE:
    case KOLM_BLK_TYPE_ROOT_UNDO_TREE:
      return U64(r);
    case KOLM_BLK_TYPE_DCS_ATTR_TREE:
    case KOLM_BLK_TYPE_RESERVE_UNDO_TREE:
    case KOLM_BLK_TYPE_TEST_TREE_BIG:
      return U64(r) + "," + U64(r + 8);
    case KOLM_BLK_TYPE_SNAPSHOT_TREE:
      return U64(r) + "," + U64(r + 8) + "," + U64(r + 16);
    case KOLM_BLK_TYPE_FILE_SYS_TREE: {
      KOLMFileSysTreeValPair pair;
      memcpy(pair.key.bytes, k, sizeof pair.key.bytes);
      uint32_t size = 0;
      // These records vary in size, so the check gets the bytes left in the block and reports the
      // real size. That size must also fit the pair's buffer before the copy below; a record
      // failing either test is reported as corrupt and the dump goes on.
      if (KOLMFileSysTreeRcrdCheck(pair.key, r, avail, &size) != TSK_OK ||
          size > sizeof pair.rcrd.bytes) {
        return std::string("(corrupt ") + KOLMFileSysKeyTypeName(pair.key.type()) + " record)";
      }
      memcpy(pair.rcrd.bytes, r, size);
      std::ostringstream os;
      os << pair;
      return os.str();
    }
    case KOLM_BLK_TYPE_VOL_SNAP_TREE: {
      KOLMVolSnapTreeValPair pair;
      memcpy(pair.key.bytes, k, sizeof pair.key.bytes);
      memcpy(pair.rcrd.bytes, r, sizeof pair.rcrd.bytes);
      std::ostringstream os;
      os << pair;
      return os.str();
    }
    case KOLM_BLK_TYPE_TAG_TREE:
      return "<none>";
    case KOLM_BLK_TYPE_REF_COUNT_TREE:
      // The second word is shown as signed, so a word with all bits set prints as -1.
      return U64(r) + "," + std::to_string(static_cast<int64_t>(Load64(r + 8)));
    case KOLM_BLK_TYPE_CHUNK_TREE:
      return UUIDText(r) + "," + U64(r + 16) + "," + U64(r + 24);
    case KOLM_BLK_TYPE_TEST_TREE:
      return std::to_string(Load32(r));
    case KOLM_BLK_TYPE_EXT_TEST_TREE:
      return U64(r) + "," + U64(r + 8);
    default:
      return "";
  }
}

}  // namespace

void PrintHeader(FILE* out, const void* block, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  if (p == nullptr || length < KOLMHeader::kSize) {
    LogWithFile(out, "block of %zu bytes holds no header\n", length);
    return;
  }
  // One byte holds the algorithm in its low 3 bits and the size shift in its upper 5: 0x61 means
  // algorithm 1 and shift 12, a block of 4096 bytes. Five bits give at most 31, so the 32-bit
  // shift printed below stays defined.
  const uint8_t algShift = p[KOLMHeader::kAlgShiftOffset];
  const unsigned alg = algShift & 7;
  const unsigned shift = algShift >> 3;
  const uint64_t size = uint64_t{1} << shift;
  const uint32_t stored = Load32(p + KOLMHeader::kCksumOffset);
  bool match = false;
  // The size comes from the block itself, so it is checked both ways: large enough that size - 4
  // cannot wrap, and no larger than the bytes supplied. The sum skips the first four bytes. If any
  // condition fails, including another algorithm, no sum is computed and the line says unmatch.
  if (alg == KOLMCksumAlgCrc32 && size >= KOLMHeader::kSize && size <= length) {
    match = Crc32_Compute(p + 4, size - 4) == stored;
  }
  LogWithFile(out, "u32 cksum=0X%08X (%smatch)\n", stored, match ? "" : "un");
  LogWithFile(out, "u3  cksumAlg=%u\n", alg);
  LogWithFile(out, "u5  blkSizeShift=%u (%u)\n", shift, 1u << shift);
  const uint8_t type = p[KOLMHeader::kBlkTypeOffset];
  LogWithFile(out, "u8  blkType=%u (%s)\n", type, OrNone(KOLMFormatBlkTypeName(type)));
  LogWithFile(out, "u16 version=%u\n", Load16(p + KOLMHeader::kVersionOffset));
  LogWithFile(out, "uu  rawChunkUUID=" UUID_FMT "\n", UUID_ARGS(p + KOLMHeader::kRawChunkUUIDOffset));
  LogWithFile(out, "u64 rawBlkNum=%lu\n", Load64(p + KOLMHeader::kRawBlkNumOffset));
}

void PrintBlockContent(FILE* out, const void* block, size_t length, uint64_t metaBlkSize,
                       uint32_t lineBudget) {
  PrintHeader(out, block, length);
  const uint8_t* p = static_cast<const uint8_t*>(block);
  // PrintHeader has already reported this case but returns nothing, so the test is repeated before
  // the type byte is read.
  if (p == nullptr || length < KOLMHeader::kSize) {
    return;
  }
  const uint8_t type = p[KOLMHeader::kBlkTypeOffset];
  // The fixed bodies a block must hold before its type's fields are read.
  size_t need = 0;
  // Types not listed keep a need of 0: the unused and unknown ones read no body, and
  // KOLMFormatPrintTreeNode makes its own length check. A new body printer with fixed fields needs
  // its minimum here, because the printers do not test for it.
  switch (type) {
    case KOLM_BLK_TYPE_CHUNK_HEADER:
      need = H::kSize;
      break;
    case KOLM_BLK_TYPE_BITMAP:
      need = kBitmapBytesOffset;
      break;
    case KOLM_BLK_TYPE_BITMAP_SUM:
    case KOLM_BLK_TYPE_REF_COUNT:
    case KOLM_BLK_TYPE_ROOTCHUNK_SB:
      need = kEntriesOffset;
      break;
    case KOLM_BLK_TYPE_CHUNK_STORE_SB:
      need = kSbNameOffset + kSbNameSize;
      break;
    default:
      break;
  }
  if (length < need) {
    LogWithFile(out, "block of %zu bytes is too short for block type %u\n", length, type);
    return;
  }
  switch (type) {
    case KOLM_BLK_TYPE_UNUSED:
      LogWithFile(out, "blk unused type: nothing to print\n");
      break;
    case KOLM_BLK_TYPE_CHUNK_HEADER:
      PrintChunkHeader(out, p, metaBlkSize);
      break;
    case KOLM_BLK_TYPE_BITMAP:
      PrintBitmap(out, p, length, lineBudget);
      break;
    case KOLM_BLK_TYPE_BITMAP_SUM:
      PrintBitmapSum(out, p, length, lineBudget);
      break;
    case KOLM_BLK_TYPE_REF_COUNT:
      PrintRefCounts(out, p, length, lineBudget);
      break;
    case KOLM_BLK_TYPE_ROOTCHUNK_SB:
      LogWithFile(out, "u64 chunkTreeRootAddr=%lu\n",
                  Load64(p + KOLMRootChunkSuperBlock::kChunkTreeRootAddrOffset));
      break;
    case KOLM_BLK_TYPE_CHUNK_STORE_SB:
      PrintChunkStoreSB(out, p);
      break;
    default:
      // The tree types form one contiguous range, so a single test covers them; a tree type
      // numbered outside it would be reported as unknown.
      if (type >= KOLM_BLK_TYPE_VOL_LOOKUP_TREE && type <= KOLM_BLK_TYPE_TEST_TREE_BIG) {
        KOLMFormatPrintTreeNode(out, p, length);
      } else {
        LogWithFile(out, "Unknown block type: 0x%x\n", type);
      }
      break;
  }
}

namespace {

// The physical log's journal dumps print their blocks with this printer.
const bool gPrinterInstalled = [] {
  // Runs during static initialization, so the log has the printer without a call from elsewhere.
  // PrintBlockContent is overloaded, and the cast selects the version that takes a length and a
  // block size rather than a server.
  KOLMSetPhysicalLogBlockPrinter(
      static_cast<void (*)(FILE*, const void*, size_t, uint64_t, uint32_t)>(&PrintBlockContent));
  return true;
}();

}  // namespace

void PrintBlockContent(KOLMLogicalContext* server, FILE* out, const void* block, uint32_t lineBudget) {
  // The block must hold a full metadata block, since m is passed both as its length and as the
  // unit for block numbers. A shift of 12 gives 4096 for each.
  const uint64_t m = uint64_t{1} << server->param_.metaBlkShift;
  PrintBlockContent(out, block, m, m, lineBudget);
}

void KOLMFormatPrintTreeNode(FILE* out, const void* block, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  if (p == nullptr || length < kOcVxtNdHdrRootSize) {
    LogWithFile(out, "block of %zu bytes holds no tree node\n", length);
    return;
  }
  const uint8_t type = p[KOLMHeader::kBlkTypeOffset];
  const uint8_t flags = p[kOcVxtFlagsOff];
  const bool root = (flags & kOcVxtFlagRoot) != 0;
  const bool leaf = (flags & kOcVxtFlagLeaf) != 0;
  LogWithFile(out, "%s\n", root ? (leaf ? "<root, leaf>" : "<root, non-leaf>")
                                : (leaf ? "<non-root, leaf>" : "<interior>"));
  const unsigned used = Load16(p + kOcVxtUsedOff);
  LogWithFile(out, "Found %u entries.\n", used);
  LogWithFile(out, "Index Table: \n");

  uint32_t keySize = 0;
  uint32_t rcrdSize = 0;
  Oc_vxt_cfg cfg = {};
  // Cell positions follow from the key size, the record size and the node size. If the type has no
  // sizes or the configuration is refused, geometry is false: the slot table is still printed, but
  // each entry becomes a placeholder line.
  bool geometry = TreeSizes(type, &keySize, &rcrdSize);
  if (geometry) {
    cfg.key_size = static_cast<int32_t>(keySize);
    cfg.rcrd_size = static_cast<int32_t>(rcrdSize);
    cfg.node_size = length;
    geometry = oc_vxt_init_config(&cfg) == TSK_OK;
  }
  // No more slots than the node's table holds, and none past the block.
  const size_t slotsOff = root ? kOcVxtNdHdrRootSize : kOcVxtNdHdrSize;
  // Without a layout, the rest of the block counts as slots of 2 bytes each, which keeps the loop
  // inside the block. With a layout, the fanout for this kind of node replaces it, and a negative
  // one becomes 0.
  unsigned fanout = static_cast<unsigned>((length - slotsOff) / 2);
  if (geometry) {
    fanout = static_cast<unsigned>(
        std::max(0, root ? cfg.root_fanout : (leaf ? cfg.leaf_fanout : cfg.index_fanout)));
  }
  const unsigned n = std::min(used, fanout);
  const size_t cellSize = geometry ? static_cast<size_t>(leaf ? cfg.leaf_cell_size
                                                              : cfg.index_entry_size)
                                   : 0;
  // Cells start behind the full slot table, sized by the fanout and not by the entries in use.
  // Using the used count here would shift every key in a partly filled node.
  const size_t cellsOff = slotsOff + 2 * static_cast<size_t>(fanout);

  std::string line;
  std::string entries;
  for (unsigned i = 0; i < n; i++) {
    const unsigned slot = Load16(p + slotsOff + 2 * i);
    char item[16];
    snprintf(item, sizeof item, "|%3u", slot);
    line += item;
    // Breaks the slot table after 32 slots and at the last one. Entry text is collected
    // separately, so the whole table comes out before the first entry.
    if ((i & 31) == 31 || i == n - 1) {
      LogWithFile(out, "%s|\n", line.c_str());
      line.clear();
    }
    if (!geometry) {
      entries += "<no layout for block type " + std::to_string(type) + ">\t\n";
      continue;
    }
    // The slot table gives the order and the slot number gives the place: with cells of 24 bytes
    // starting at 256, slot 3 is at 256 + 3 * 24 = 328.
    const size_t keyOff = cellsOff + static_cast<size_t>(slot) * cellSize;
    // An interior entry is a key and an 8-byte child block number. File system records vary in
    // size, so no record bytes are demanded here and LeafValueText checks them against what is
    // left of the block.
    const size_t fixed = keySize + (leaf ? (type == KOLM_BLK_TYPE_FILE_SYS_TREE ? 0 : rcrdSize) : 8);
    // Slot numbers come from the block and may be damaged. A bad one costs its own entry, and the
    // remaining entries are still decoded.
    if (slot >= fanout || keyOff + keySize > length || keyOff + fixed > length) {
      entries += "<slot " + std::to_string(slot) + " outside the node>\t\n";
      continue;
    }
    const uint8_t* k = p + keyOff;
    const uint8_t* r = k + keySize;
    const std::string value =
        leaf ? LeafValueText(type, k, r, length - keyOff - keySize) : U64(r);
    entries += KeyText(type, k) + "->" + value + "\t\n";
  }
  // Entry by entry, so a full node is not cut at the log's line limit.
  size_t start = 0;
  while (start < entries.size()) {
    // Each entry was appended with a closing newline, so the search finds one while text remains.
    const size_t end = entries.find('\n', start);
    LogWithFile(out, "%s", entries.substr(start, end - start + 1).c_str());
    start = end + 1;
  }
}

}  // namespace KOLMFormat


namespace KOLMFormat {

TSK_ReturnStatus PrintBlock(KOLMLogicalContext* server, FILE* out, const ZARNUUID& uuid,
                            KOLMChunkCategory category, uint8_t type, uint64_t blk,
                            uint32_t lineBudget) {
  KOLMPhysicalTxn txn(server, false, KOLMDefaultPagesPerROTxn, true);
  ZARNUUID storeUUID = uuid;
  TSK_ReturnStatus status = TSK_OK;
  // For a concat chunk, uuid already names the store. For raw and sub-chunks it names a raw
  // object, and the store has to be looked up from it before the chunk can be found.
  if (category != KOLMChunkCategory_Concat &&
      (status = KOLMGetRootChunkUUID(server, uuid, &storeUUID)) != TSK_OK) {
    return status;
  }
  if (category == KOLMChunkCategory_Sub && type == KOLMSubChunkType_Header && blk != 0) {
    LogWithFile(out, "error: can only print blk 0 in header subChunk\n");
    return TSK_BAD_PARAM;
  }
  KOLMChunkStore* store = nullptr;
  if ((status = KOLMFormatFindStore(server, storeUUID, &store)) != TSK_OK) {
    LogWithFile(out, "GCS UUID not found: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  // A differing UUID means that the object is not the store's root object. This can be judged only
  // after the lookup above has filled storeUUID.
  if (category == KOLMChunkCategory_Sub && storeUUID != uuid &&
      (type == KOLMSubChunkType_Unused || type == KOLMSubChunkType_CCMap || type == 5)) {
    LogWithFile(out, "error: should print concatChunk instead of subChunk\n");
    return TSK_BAD_PARAM;
  }
  KOLMChunk* chunk = nullptr;
  if ((status = KOLMFindChunk(store, server, uuid, category, type, &chunk)) != TSK_OK) {
    return status;
  }
  if (category == KOLMChunkCategory_Raw && blk > 1) {
    LogWithFile(out, "error: can only print super block (blk 1) in rawChunk");
    return TSK_BAD_PARAM;
  }
  KOLMBlockCacheEntOpaque* entry = nullptr;
  // Taken in shared mode and held while printing, because the printers read the cached bytes in
  // place. The heading line follows the successful get, so a failed read leaves no heading without
  // a block.
  if ((status = KOLMBlockCacheGet(chunk, blk, KOLMCacheFlagShared, &entry, &txn)) != TSK_OK) {
    return status;
  }
  LogWithFile(out, "UUID=" UUID_FMT " blkNum=%lu\n", UUID_ARGS(reinterpret_cast<const uint8_t*>(uuid.words)), blk);
  PrintBlockContent(server, out, KOLMBlockCacheData(entry), lineBudget);
  // The printers return nothing and have no failure path, so this one release matches the get
  // above. An early return added in between would have to release the entry too.
  KOLMBlockCacheRelease(entry, &txn);
  return TSK_OK;
}

TSK_ReturnStatus PrintConcatBlock(KOLMLogicalContext* server, FILE* out, const ZARNUUID& store,
                                  uint8_t type, uint64_t blk, uint32_t lineBudget) {
  return PrintBlock(server, out, store, KOLMChunkCategory_Concat, type, blk, lineBudget);
}

TSK_ReturnStatus PrintSubBlock(KOLMLogicalContext* server, FILE* out, const ZARNUUID& raw,
                               KOLMSubChunkType type, uint64_t blk, uint32_t lineBudget) {
  return PrintBlock(server, out, raw, KOLMChunkCategory_Sub, type, blk, lineBudget);
}

TSK_ReturnStatus PrintRawBlock(KOLMLogicalContext* server, FILE* out, const ZARNUUID& raw, uint64_t blk,
                               uint32_t lineBudget) {
  // A raw chunk has no sub-type, so the type is passed as 0.
  return PrintBlock(server, out, raw, KOLMChunkCategory_Raw, 0, blk, lineBudget);
}

}  // namespace KOLMFormat
