// The file-system tree (block type 39) of one snapshot: its 16-byte key, its
// record kinds with their explicit encoders and checking decoders, and its key
// and record callbacks. Plain values and pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "kolm/runtime/clock.h"
#include "kolm/runtime/status.h"
#include "kolm/trees/tree_callbacks.h"

// Key types: the top four bits of key word 0. 0 and 8-15 are unused.
enum KOLMFileSysKeyType : uint8_t {
  KEY_STAT = 1,
  KEY_FILE = 2,
  KEY_DIRENT = 3,
  KEY_XATTR_DIR = 4,
  KEY_DIR_PTR = 5,
  KEY_ACCESS_COUNT = 6,
  KEY_AV_METADATA = 7,
};

// Key, 16 bytes, little-endian:
//
//   offset  width  field
//   0       8      word 0: bits 0-59 object id, bits 60-63 key type
//   8       8      word 1: KEY_FILE: file block of the extent's first block;
//                  KEY_DIRENT, KEY_XATTR_DIR, KEY_DIR_PTR: a name hash word
//                  (bits 0-7 collision index, bits 8-62 55-bit hash, bit 63 0);
//                  other types: 0
//
// Order: object id, then key type, then word 1, all unsigned. The image is
// the on-disk bytes; only the accessors read them.
struct KOLMFileSysTreeKey {
  static constexpr size_t kWord0Offset = 0;
  static constexpr size_t kWord1Offset = 8;
  static constexpr size_t kSize = 16;
  static constexpr uint64_t kMaxObjId = (uint64_t{1} << 60) - 1;

  uint8_t bytes[kSize] = {};

  static KOLMFileSysTreeKey Make(uint64_t objId, uint8_t type, uint64_t word1);
  uint64_t word0() const { return KOLMLoadLE64(bytes + kWord0Offset); }
  uint64_t word1() const { return KOLMLoadLE64(bytes + kWord1Offset); }
  uint64_t objId() const { return word0() & kMaxObjId; }
  uint8_t type() const { return static_cast<uint8_t>(word0() >> 60); }
  void set_word0(uint64_t v) { KOLMStoreLE64(bytes + kWord0Offset, v); }
  void set_word1(uint64_t v) { KOLMStoreLE64(bytes + kWord1Offset, v); }

  friend bool operator==(const KOLMFileSysTreeKey&, const KOLMFileSysTreeKey&) = default;
};
static_assert(sizeof(KOLMFileSysTreeKey) == KOLMFileSysTreeKey::kSize);
static_assert(KOLMFileSysTreeKey::kWord1Offset == KOLMFileSysTreeKey::kWord0Offset + 8);

constexpr uint64_t KOLMNameHashMask = (uint64_t{1} << 55) - 1;
// The name hash word of a directory-entry, attribute or back-pointer key.
constexpr uint64_t KOLMNameHashWord(uint64_t hash, uint8_t index) {
  return (hash & KOLMNameHashMask) << 8 | index;
}
constexpr uint64_t KOLMNameHashOf(uint64_t word) { return word >> 8 & KOLMNameHashMask; }
constexpr uint8_t KOLMNameIndexOf(uint64_t word) { return static_cast<uint8_t>(word); }

// "KEY_STAT" .. "KEY_AV_METADATA" for key types 1 to 7, else
// "unknown KOLMFileSysKeyType".
const char* KOLMFileSysKeyTypeName(uint8_t type);
// "(<object id>,<type name>,<word 1>)", word 1 of a directory-entry,
// attribute or back-pointer key as "0x" and the name hash in lower-case hex
// immediately followed by the collision index in decimal, else in decimal.
std::string KOLMFileSysKeyText(const KOLMFileSysTreeKey& key);

// Largest record (a directory entry with a 255-byte name), the slot size of
// lookups and scans; the engine is registered with the smallest, 4.
constexpr uint32_t KOLMFileSysTreeMaxRcrdSize = 416;
constexpr uint32_t KOLMFileSysTreeMinRcrdSize = 4;
// Largest embedded file, so that 8 + n fits the largest record.
constexpr uint32_t KOLMDefaultEmbeddingThreshold = 408;
// Longest entry name, without its terminating zero.
constexpr uint32_t KOLMFileSysMaxNameLen = 255;

// A record of the largest size; the record buffer of lookups and scans.
struct KOLMFileSysTreeVal {
  uint8_t bytes[KOLMFileSysTreeMaxRcrdSize] = {};
};
static_assert(sizeof(KOLMFileSysTreeVal) == KOLMFileSysTreeMaxRcrdSize);

// Time stamp, 12 bytes: u64 seconds, u32 nanoseconds.
constexpr size_t KOLMTimeStampSize = 12;
KOLMTimeStamp KOLMMakeTimeStamp(uint64_t seconds, uint32_t nsec);
uint64_t KOLMTimeStampSeconds(const KOLMTimeStamp& stamp);
void KOLMEncodeTimeStamp(const KOLMTimeStamp& stamp, uint8_t* out);
KOLMTimeStamp KOLMDecodeTimeStamp(const uint8_t* in);
// Seconds, ".", nanoseconds without padding: 5 s and 70 ns print as 5.70.
std::ostream& operator<<(std::ostream& os, const KOLMTimeStamp& stamp);

// Object types of the stat record.
enum KOLMObjType : uint8_t {
  KOLM_OBJ_FILE = 0,
  KOLM_OBJ_DIR = 1,
  KOLM_OBJ_SYMLINK = 2,
  KOLM_OBJ_DEVNODE = 3,
  KOLM_OBJ_XATTR = 4,
};

// Stat record (KEY_STAT), 144 bytes:
//
//   offset  width  field
//   0       8      dev; a directory's: the number of its entries that are directories
//   8       4      mode (POSIX mode with file-type bits)
//   12      1      type (KOLMObjType)
//   13      1      statFlags: bit 0 pending times, bit 1 in the unlinked-objects directory
//   14      2      reserved, 0
//   16      12     atime
//   28      12     mtime
//   40      12     ctime
//   52      12     btime
//   64      8      nlink (a directory's: 1 + its entries)
//   72      4      uid
//   76      4      gid
//   80      8      rdev
//   88      8      size
//   96      8      blocks
//   104     8      blksize
//   112     8      flags
//   120     8      gen
//   128     8      hashSalt
//   136     4      xattr (total length of the attribute names with their zeros)
//   140     4      xattrgen
struct KOLMFileSysTreeValStat {
  static constexpr size_t kDevOffset = 0;
  static constexpr size_t kSubdirsOffset = kDevOffset;
  static constexpr size_t kModeOffset = 8;
  static constexpr size_t kTypeOffset = 12;
  static constexpr size_t kStatFlagsOffset = 13;
  static constexpr size_t kAtimeOffset = 16;
  static constexpr size_t kMtimeOffset = 28;
  static constexpr size_t kCtimeOffset = 40;
  static constexpr size_t kBtimeOffset = 52;
  static constexpr size_t kNlinkOffset = 64;
  static constexpr size_t kUidOffset = 72;
  static constexpr size_t kGidOffset = 76;
  static constexpr size_t kRdevOffset = 80;
  static constexpr size_t kSizeOffset = 88;
  static constexpr size_t kBlocksOffset = 96;
  static constexpr size_t kBlksizeOffset = 104;
  static constexpr size_t kFlagsOffset = 112;
  static constexpr size_t kGenOffset = 120;
  static constexpr size_t kHashSaltOffset = 128;
  static constexpr size_t kXattrOffset = 136;
  static constexpr size_t kXattrgenOffset = 140;
  static constexpr size_t kSize = 144;
  static constexpr uint8_t kPendingTimes = 0x1;
  static constexpr uint8_t kUnlinked = 0x2;

  uint64_t dev = 0;  // a directory's: its subdirectories
  uint32_t mode = 0;
  uint8_t type = 0;
  uint8_t statFlags = 0;
  KOLMTimeStamp atime{}, mtime{}, ctime{}, btime{};
  uint64_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t rdev = 0;
  uint64_t size = 0;
  uint64_t blocks = 0;
  uint64_t blksize = 0;
  uint64_t flags = 0;
  uint64_t gen = 0;
  uint64_t hashSalt = 0;
  uint32_t xattr = 0;
  uint32_t xattrgen = 0;

  // Writes kSize bytes.
  void Encode(uint8_t* out) const;
  // KOLMTreeRcrdCorrupt when fewer than kSize bytes are available.
  static TSK_ReturnStatus Decode(const uint8_t* in, size_t avail, KOLMFileSysTreeValStat* out);
};
static_assert(KOLMFileSysTreeValStat::kStatFlagsOffset == KOLMFileSysTreeValStat::kTypeOffset + 1);
static_assert(KOLMFileSysTreeValStat::kAtimeOffset == 16 &&
              KOLMFileSysTreeValStat::kBtimeOffset + KOLMTimeStampSize ==
                  KOLMFileSysTreeValStat::kNlinkOffset);
static_assert(KOLMFileSysTreeValStat::kXattrgenOffset + 4 == KOLMFileSysTreeValStat::kSize);

// File extent (KEY_FILE, bit 0 of byte 0 clear), 16 bytes:
//
//   offset  width  field
//   0       8      word 0: bit 0 embedded (0), bit 1 dirty, bits 2-59 nblks,
//                  bit 60 shared, bit 61 a flag of the file-system operations,
//                  bits 62-63 kept as found
//   8       8      pblkoff: physical block of the first block
struct KOLMFileSysTreeValExtent {
  static constexpr size_t kWord0Offset = 0;
  static constexpr size_t kPblkoffOffset = 8;
  static constexpr size_t kSize = 16;
  static constexpr uint64_t kMaxNblks = (uint64_t{1} << 58) - 1;

  uint64_t nblks = 0;
  uint64_t pblkoff = 0;
  bool dirty = false;
  bool shared = false;
  bool opFlag = false;  // bit 61
  uint8_t topBits = 0;  // bits 62-63

  // Writes kSize bytes; nblks keeps its low 58 bits.
  void Encode(uint8_t* out) const;
  // KOLMTreeRcrdCorrupt for fewer than kSize bytes or an embedded record.
  static TSK_ReturnStatus Decode(const uint8_t* in, size_t avail, KOLMFileSysTreeValExtent* out);
};
static_assert(KOLMFileSysTreeValExtent::kPblkoffOffset + 8 == KOLMFileSysTreeValExtent::kSize);

// Embedded file data (KEY_FILE under block 0, bit 0 of byte 0 set), 8 + n bytes:
//
//   offset  width  field
//   0       8      bit 0 embedded (1), bit 1 0, bits 2-63 n
//   8       n      the file's bytes, n <= KOLMDefaultEmbeddingThreshold
struct KOLMFileSysTreeValEmbedded {
  static constexpr size_t kHeaderSize = 8;

  std::string data;

  // TSK_BAD_PARAM (nothing written) when the data exceeds the threshold;
  // *size is the record size.
  TSK_ReturnStatus Encode(uint8_t* out, size_t avail, uint32_t* size) const;
  static TSK_ReturnStatus Decode(const uint8_t* in, size_t avail, KOLMFileSysTreeValEmbedded* out);
};

// POSIX entry types of a directory entry.
enum KOLMPosixEntryType : uint8_t {
  KOLM_DT_UNKNOWN = 0,
  KOLM_DT_FIFO = 1,
  KOLM_DT_CHR = 2,
  KOLM_DT_DIR = 4,
  KOLM_DT_BLK = 6,
  KOLM_DT_REG = 8,
  KOLM_DT_LNK = 10,
  KOLM_DT_SOCK = 12,
  KOLM_DT_WHT = 14,
};

// Directory entry (KEY_DIRENT), 160 + name length bytes:
//
//   offset  width  field
//   0       8      objId: the object the entry names
//   8       2      bits 0-14 name length with its terminating zero (2 to 256), bit 15 0
//   10      1      posix entry type
//   11      1      1 as inserted
//   12      148    reserved, 0
//   160     len    name, 1 to 255 non-zero bytes, then a zero
struct KOLMFileSysTreeValDir {
  static constexpr size_t kObjIdOffset = 0;
  static constexpr size_t kNameLenOffset = 8;
  static constexpr size_t kPosixOffset = 10;
  static constexpr size_t kInsertedOffset = 11;
  static constexpr size_t kNameOffset = 160;
  static constexpr uint16_t kNameLenMask = 0x7fff;

  uint64_t objId = 0;
  uint8_t posix = 0;
  uint8_t inserted = 1;
  std::string name;  // without the terminating zero

  TSK_ReturnStatus Encode(uint8_t* out, size_t avail, uint32_t* size) const;
  static TSK_ReturnStatus Decode(const uint8_t* in, size_t avail, KOLMFileSysTreeValDir* out);
};
static_assert(KOLMFileSysTreeValDir::kNameOffset + KOLMFileSysMaxNameLen + 1 ==
              KOLMFileSysTreeMaxRcrdSize);

// Extended attribute (KEY_XATTR_DIR), 11 + length bytes:
//
//   offset  width  field
//   0       1      bit 0 embedded, bits 1-7 0
//   1       8      embedded: numBytes (63 bits); not embedded: dataId (58 bits),
//                  then bit 58 (bit 2 of byte 8) shared
//   9       2      length of the bytes from offset 11 on
//   11      length name with its terminating zero
struct KOLMFileSysTreeValExtAttr {
  static constexpr size_t kFlagsOffset = 0;
  static constexpr size_t kIdOffset = 1;
  static constexpr size_t kLengthOffset = 9;
  static constexpr size_t kNameOffset = 11;
  static constexpr uint64_t kNumBytesMask = (uint64_t{1} << 63) - 1;
  static constexpr uint64_t kDataIdMask = (uint64_t{1} << 58) - 1;
  static constexpr uint64_t kSharedBit = uint64_t{1} << 58;

  bool embedded = false;
  uint64_t numBytes = 0;  // embedded
  uint64_t dataId = 0;    // not embedded
  bool shared = false;    // not embedded
  std::string name;       // without the terminating zero

  TSK_ReturnStatus Encode(uint8_t* out, size_t avail, uint32_t* size) const;
  static TSK_ReturnStatus Decode(const uint8_t* in, size_t avail, KOLMFileSysTreeValExtAttr* out);
};

// Back pointer (KEY_DIR_PTR), 16 bytes:
//
//   offset  width  field
//   0       8      dirId: the directory holding the entry
//   8       1      index: the entry's collision index
//   9       7      nameHash: the entry's 55-bit hash (bit 7 of byte 15 is 0)
struct KOLMFileSysTreeValDirPtr {
  static constexpr size_t kDirIdOffset = 0;
  static constexpr size_t kHashWordOffset = 8;
  static constexpr size_t kSize = 16;

  uint64_t dirId = 0;
  uint8_t index = 0;
  uint64_t nameHash = 0;

  void Encode(uint8_t* out) const;
  static TSK_ReturnStatus Decode(const uint8_t* in, size_t avail, KOLMFileSysTreeValDirPtr* out);
};

// Access counters (KEY_ACCESS_COUNT), 16 bytes: u64 readcount, u64 writecount.
struct KOLMFileSysTreeValAccessCount {
  static constexpr size_t kReadOffset = 0;
  static constexpr size_t kWriteOffset = 8;
  static constexpr size_t kSize = 16;

  uint64_t readcount = 0;
  uint64_t writecount = 0;

  void Encode(uint8_t* out) const;
  static TSK_ReturnStatus Decode(const uint8_t* in, size_t avail,
                                 KOLMFileSysTreeValAccessCount* out);
};

enum KOLMFileAVStatus : uint8_t {
  KOLM_AV_INIT = 0,
  KOLM_AV_NOT_SCANNED = 1,
  KOLM_AV_SCAN_IN_PROGRESS = 2,
  KOLM_AV_INFECTED = 3,
  KOLM_AV_NOT_INFECTED = 4,
};

// Anti-virus status (KEY_AV_METADATA), 129 bytes: byte 0 fileAVStatus, bytes
// 1-128 reserved, 0.
struct KOLMFileSysTreeValAV {
  static constexpr size_t kStatusOffset = 0;
  static constexpr size_t kSize = 129;

  uint8_t fileAVStatus = 0;

  void Encode(uint8_t* out) const;
  static TSK_ReturnStatus Decode(const uint8_t* in, size_t avail, KOLMFileSysTreeValAV* out);
};

// The record's size from its own fields, with every length field checked
// against the limits above and against `avail`, the bytes the caller holds:
// KOLMTreeRcrdCorrupt for an unused key type, a length beyond a limit or the
// buffer, an entry name or attribute name without its terminating zero, a
// file extent of no blocks or one that runs past the last file block. No byte
// past `avail` (nor past the size) is read. The insert path and every decoder
// call it.
TSK_ReturnStatus KOLMFileSysTreeRcrdCheck(const KOLMFileSysTreeKey& key, const void* rcrd,
                                          size_t avail, uint32_t* size);

// A key and a record of the largest size, to print them together.
struct KOLMFileSysTreeValPair {
  KOLMFileSysTreeKey key;
  KOLMFileSysTreeVal rcrd;
};
// "(", the record's text by key type, ")"; a record whose length fields are
// impossible prints as "(corrupt <type name> record)".
std::ostream& operator<<(std::ostream& os, const KOLMFileSysTreeValPair& pair);

// Copies the key and the record's value into the destinations that are not null.
void KOLMFileSysTreeCopyExtent(const void* key, const void* rcrd, void* dstKey, void* dstRcrd);
// The piece [start, end] of the extent (key, rcrd): pblkoff moved by the
// blocks cut from the front, nblks = end - start + 1; a point record as it is.
void KOLMFileSysTreeCreateRcrdFromStartAndEndOffset(const void* start, const void* end,
                                                    const void* key, const void* rcrd, void* dstKey,
                                                    void* dstRcrd);

// The shared comparison of FileRcrdCompare, reading both keys and records in
// this tree's layout. Only the given sizes are read: bytes beyond them count
// as zero, so trees of smaller keys and records may use it too.
Oc_vxt_cmp KOLMFileRcrdCompareSized(const void* ka, const void* ra, uint32_t raSize, const void* kb,
                                    const void* rb, uint32_t rbSize, uint32_t keySize);

extern const KOLMTreeKeyRcrdOps KOLMFileSysTreeOps;
