/*
 * Translates the records of a tree keyed by object id, kind and a 64-bit word between structs and
 * little-endian bytes, and checks, compares and prints them. SizeOf works out a record's length
 * from its own bytes, and the variable-length decoders, the printer and the tree hooks build on
 * that answer. KOLMFileSysTreeRcrdCheck adds the content rules of ContentValid, while printing
 * relies on the size alone. FileSysTraits supplies key order, key stepping and extent arithmetic
 * to the generic tree code, which is exposed through KOLMFileSysTreeOps and two forwarding
 * functions. There is no mutable global state, so a call depends on its arguments only.
 */
#include "kolm/trees/file_sys_tree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kolm/trees/tree_ops_impl.h"

namespace {

// Bit 0 of a KEY_FILE record's first word picks its form. With the bit set, everything from bit 2
// up is a byte count, so 0x15 means 5 embedded bytes. With it clear, the word holds a block count
// among flags, so 0x0E is a dirty extent of 3 blocks.
constexpr uint64_t kEmbeddedBit = 0x1;
constexpr uint64_t kDirtyBit = 0x2;
// The block count mask in its stored position: apply it first and shift right by 2 afterwards, or
// the flags above the count leak into it.
constexpr uint64_t kNblksField = KOLMFileSysTreeValExtent::kMaxNblks << 2;
// The flags from here up exist in the extent form only, because in an embedded record the same
// bits belong to the byte count.
constexpr uint64_t kSharedBit = uint64_t{1} << 60;
constexpr uint64_t kOpFlagBit = uint64_t{1} << 61;
constexpr uint8_t kXattrSharedByteBit = 0x04;  // bit 2 of byte 8
constexpr uint32_t kDirNameLenMin = 2;         // one byte and the zero
constexpr uint32_t kDirNameLenMax = KOLMFileSysMaxNameLen + 1;

// Relies on the kinds being consecutive values. A kind inside this range that has no case in
// SizeOf gets size 0 and is therefore reported as corrupt, not as unknown.
bool KnownType(uint8_t type) { return type >= KEY_STAT && type <= KEY_AV_METADATA; }

// The record's size from its length fields, 0 when a field is beyond its limit
// or the record would not fit `avail` bytes (nor the largest record). Reads a
// length field only once the bytes before it are known to be there.
uint32_t SizeOf(uint8_t type, const uint8_t* r, size_t avail) {
  // Clamping first lets the single comparison at the end enforce both the caller's limit and the
  // largest record size.
  avail = std::min<size_t>(avail, KOLMFileSysTreeMaxRcrdSize);
  uint64_t size = 0;
  switch (type) {
    case KEY_STAT:
      size = KOLMFileSysTreeValStat::kSize;
      break;
    case KEY_FILE: {
      if (avail < KOLMFileSysTreeValEmbedded::kHeaderSize) {
        return 0;
      }
      const uint64_t w0 = KOLMLoadLE64(r);
      if ((w0 & kEmbeddedBit) == 0) {
        size = KOLMFileSysTreeValExtent::kSize;
      } else if ((w0 >> 2) <= KOLMDefaultEmbeddingThreshold) {
        size = KOLMFileSysTreeValEmbedded::kHeaderSize + (w0 >> 2);
      } else {
        return 0;
      }
      break;
    }
    case KEY_DIRENT: {
      if (avail < KOLMFileSysTreeValDir::kNameOffset) {
        return 0;
      }
      // Bits outside the mask are ignored here, so they never affect the size. The length counts
      // the terminating zero, which makes 2 the least for a one-byte name.
      const uint32_t len = KOLMLoadLE16(r + KOLMFileSysTreeValDir::kNameLenOffset) &
                           KOLMFileSysTreeValDir::kNameLenMask;
      if (len < kDirNameLenMin || len > kDirNameLenMax) {
        return 0;
      }
      size = KOLMFileSysTreeValDir::kNameOffset + len;
      break;
    }
    case KEY_XATTR_DIR: {
      if (avail < KOLMFileSysTreeValExtAttr::kNameOffset) {
        return 0;
      }
      // No upper limit is needed here: the 16-bit length is added in 64 bits, so it cannot wrap,
      // and the final comparison turns away what does not fit.
      const uint32_t len = KOLMLoadLE16(r + KOLMFileSysTreeValExtAttr::kLengthOffset);
      if (len == 0) {
        return 0;
      }
      size = KOLMFileSysTreeValExtAttr::kNameOffset + len;
      break;
    }
    case KEY_DIR_PTR:
      size = KOLMFileSysTreeValDirPtr::kSize;
      break;
    case KEY_ACCESS_COUNT:
      size = KOLMFileSysTreeValAccessCount::kSize;
      break;
    case KEY_AV_METADATA:
      size = KOLMFileSysTreeValAV::kSize;
      break;
    default:
      return 0;
  }
  // Covers the fixed-size kinds too, which have not looked at `avail` until now. An attribute with
  // length 4 and only 3 name bytes available ends here with 0.
  return size <= avail ? static_cast<uint32_t>(size) : 0;
}

// The checks beyond the sizes; `size` is SizeOf's nonzero answer.
bool ContentValid(const KOLMFileSysTreeKey& key, const uint8_t* r, uint32_t size) {
  switch (key.type()) {
    case KEY_FILE: {
      const uint64_t w0 = KOLMLoadLE64(r);
      if (w0 & kEmbeddedBit) {
        return true;
      }
      const uint64_t nblks = (w0 & kNblksField) >> 2;
      // The end block word 1 + nblks - 1 must not wrap past the last block.
      return nblks != 0 && nblks - 1 <= UINT64_MAX - key.word1();
    }
    case KEY_DIRENT: {
      const uint8_t* name = r + KOLMFileSysTreeValDir::kNameOffset;
      const size_t len = size - KOLMFileSysTreeValDir::kNameOffset;
      // The first zero has to be the very last byte, which rules out both a missing terminator and
      // a zero inside the name. Decode depends on this when it drops exactly one byte.
      return memchr(name, 0, len) == name + len - 1;
    }
    case KEY_XATTR_DIR:
      // Looser than for directory entries: a zero anywhere will do, and the name then ends at the
      // first one.
      return memchr(r + KOLMFileSysTreeValExtAttr::kNameOffset, 0,
                    size - KOLMFileSysTreeValExtAttr::kNameOffset) != nullptr;
    default:
      return true;
  }
}

TSK_ReturnStatus CheckKind(uint8_t type, const uint8_t* in, size_t avail, uint32_t* size) {
  // Decoders have no key at hand, so one with word 1 = 0 stands in. No block count can wrap from
  // block 0, which leaves the nonzero count as the only extent rule applied on this path.
  return KOLMFileSysTreeRcrdCheck(KOLMFileSysTreeKey::Make(0, type, 0), in, avail, size);
}

// Writes a field's name bytes with their terminating zero; the record is
// refused when the name is empty, too long or holds a zero of its own.
bool NameStorable(const std::string& name, size_t max) {
  // This only tests; the Encode callers copy the bytes and append the zero. A zero inside the name
  // would make ContentValid refuse a directory entry and would cut an attribute's name short on
  // decoding.
  return !name.empty() && name.size() <= max && name.find('\0') == std::string::npos;
}

const char* ObjTypeName(uint8_t type) {
  static const char* const kNames[] = {"FILE", "DIR", "SYMLINK", "DEVNODE", "XATTR"};
  // The type value is the array index, so the names must stay in the order of the enumerators,
  // with KOLM_OBJ_XATTR as the last. Stat decoding does not check the type, so out-of-range values
  // do arrive here.
  return type <= KOLM_OBJ_XATTR ? kNames[type] : "XXX: invalid type";
}

const char* PosixName(uint8_t type) {
  switch (type) {
    case KOLM_DT_UNKNOWN:
      return "UNKNOWN";
    case KOLM_DT_FIFO:
      return "FIFO";
    case KOLM_DT_CHR:
      return "CHR";
    case KOLM_DT_DIR:
      return "DIR";
    case KOLM_DT_BLK:
      return "BLK";
    case KOLM_DT_REG:
      return "REG";
    case KOLM_DT_LNK:
      return "LNK";
    case KOLM_DT_SOCK:
      return "SOCK";
    case KOLM_DT_WHT:
      return "WHT";
    default:
      // Distinct from UNKNOWN, which is a defined value of its own; this is for values that match
      // no listed constant.
      return "ERROR";
  }
}

const char* AVStatusName(uint8_t status) {
  static const char* const kNames[] = {"INIT", "NOT SCANNED", "SCAN IN PROGRESS", "INFECTED",
                                       "NOT INFECTED"};
  return status <= KOLM_AV_NOT_INFECTED ? kNames[status] : "XXX: invalid status";
}

// Terminal escape sequences for green text and for reset. They are written whatever the stream
// leads to, so text captured from these printers contains them, and each green must be followed by
// a reset or the colour runs on.
constexpr const char* kGreen = "\033[32m";
constexpr const char* kReset = "\033[0m";

std::ostream& Hex(std::ostream& os, uint64_t v) {
  // Holds "0x", up to 16 digits and the zero, 19 bytes in all. Formatting here instead of with
  // std::hex leaves the stream's number base alone for the decimal fields that follow.
  char text[20];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return os << text;
}

// The kind text of a record that SizeOf accepted within `size` bytes.
void WriteKind(std::ostream& os, const KOLMFileSysTreeKey& key, const uint8_t* r, uint32_t size) {
  switch (key.type()) {
    case KEY_STAT: {
      KOLMFileSysTreeValStat s;
      // The status can be ignored because SizeOf has already established that kSize bytes are
      // present, the only thing Decode refuses.
      KOLMFileSysTreeValStat::Decode(r, size, &s);
      os << "dev=" << s.dev << ",";
      Hex(os << "mode=", s.mode) << ",";
      os << "type=" << kGreen << ObjTypeName(s.type) << kReset << ","
         << "nlink=" << s.nlink << ",uid=" << s.uid << ",gid=" << s.gid << ",rdev=" << s.rdev
         << ",atime=" << s.atime << ",mtime=" << s.mtime << ",ctime=" << s.ctime
         << ",size=" << s.size << ",xattr=" << s.xattr << ",blocks=" << s.blocks
         << ",blksize=" << s.blksize << ",flags=" << s.flags << ",gen=" << s.gen
         << ",hashSalt=" << s.hashSalt << ",xattrgen=" << s.xattrgen;
      break;
    }
    case KEY_FILE: {
      const uint64_t w0 = KOLMLoadLE64(r);
      if ((w0 & kEmbeddedBit) == 0) {
        os << "pblkoff=" << KOLMLoadLE64(r + KOLMFileSysTreeValExtent::kPblkoffOffset)
           << ",nblks=" << ((w0 & kNblksField) >> 2) << ",dirty=" << ((w0 & kDirtyBit) ? 1 : 0)
           << ",shared=" << ((w0 & kSharedBit) ? 1 : 0);
        break;
      }
      const uint64_t n = w0 >> 2;
      const uint8_t* data = r + KOLMFileSysTreeValEmbedded::kHeaderSize;
      // One byte outside printable ASCII switches the whole value to escapes. Empty data counts as
      // text, since all_of holds for an empty range.
      const bool text =
          std::all_of(data, data + n, [](uint8_t c) { return c >= 0x20 && c <= 0x7e; });
      os << "embeddedFile,numBytes=" << n << (text ? ", data:txt=" : ", data:bin=");
      for (uint64_t i = 0; i < n; i++) {
        if (text) {
          os << static_cast<char>(data[i]);
        } else {
          // Room for a backslash, an x, two digits and the zero: a byte of 10 comes out as \x0A.
          char escaped[5];
          snprintf(escaped, sizeof escaped, "\\x%02X", data[i]);
          os << escaped;
        }
      }
      break;
    }
    case KEY_DIRENT:
      os << "objId=" << KOLMLoadLE64(r + KOLMFileSysTreeValDir::kObjIdOffset) << ",name='"
         << kGreen;
      KOLMTreeWriteName(os, r + KOLMFileSysTreeValDir::kNameOffset,
                        size - KOLMFileSysTreeValDir::kNameOffset);
      os << kReset << "',posix=" << PosixName(r[KOLMFileSysTreeValDir::kPosixOffset]);
      break;
    case KEY_XATTR_DIR: {
      const bool embedded = r[KOLMFileSysTreeValExtAttr::kFlagsOffset] & 1;
      // One word with two meanings: the embedded flag decides whether it is a byte count or the id
      // of the object holding the data, and each has its own mask.
      const uint64_t id = KOLMLoadLE64(r + KOLMFileSysTreeValExtAttr::kIdOffset);
      os << "embedded=" << (embedded ? "true" : "false") << ",name='";
      KOLMTreeWriteName(os, r + KOLMFileSysTreeValExtAttr::kNameOffset,
                        size - KOLMFileSysTreeValExtAttr::kNameOffset);
      os << "',";
      if (embedded) {
        os << "numBytes=" << (id & KOLMFileSysTreeValExtAttr::kNumBytesMask);
      } else {
        os << "dataId=" << (id & KOLMFileSysTreeValExtAttr::kDataIdMask);
      }
      break;
    }
    case KEY_DIR_PTR: {
      const uint64_t word = KOLMLoadLE64(r + KOLMFileSysTreeValDirPtr::kHashWordOffset);
      os << "dirId=" << KOLMLoadLE64(r + KOLMFileSysTreeValDirPtr::kDirIdOffset) << ",";
      Hex(os << "nameHash=", KOLMNameHashOf(word)) << ",";
      os << "index=" << static_cast<unsigned>(KOLMNameIndexOf(word));
      break;
    }
    case KEY_ACCESS_COUNT:
      os << "readcount=" << KOLMLoadLE64(r + KOLMFileSysTreeValAccessCount::kReadOffset)
         << ",writecount=" << KOLMLoadLE64(r + KOLMFileSysTreeValAccessCount::kWriteOffset);
      break;
    case KEY_AV_METADATA:
      os << "fileAVStatus=" << kGreen << AVStatusName(r[KOLMFileSysTreeValAV::kStatusOffset])
         << kReset;
      break;
  }
}

// Prints a record of which `avail` bytes are held.
void WriteRecord(std::ostream& os, const KOLMFileSysTreeKey& key, const uint8_t* r, size_t avail) {
  const uint8_t type = key.type();
  os << "(";
  // Unknown kinds are sorted out first because SizeOf answers 0 for them as well, which would
  // otherwise read as corruption. ContentValid is not consulted, so an extent of 0 blocks is still
  // printed.
  if (!KnownType(type)) {
    os << "Unknown key type:" << static_cast<unsigned>(type);
  } else if (const uint32_t size = SizeOf(type, r, avail); size == 0) {
    os << "corrupt " << KOLMFileSysKeyTypeName(type) << " record";
  } else {
    WriteKind(os, key, r, size);
  }
  os << ")";
}

// The hooks that KOLMTreeImpl::Callbacks and MakeOps are instantiated with. Except for SetPiece
// and MarkShared, which change records in place, and Inc and Dec, which step a key, they only read
// their arguments.
struct FileSysTraits : KOLMTreeImpl::PointTraits {
  using Key = KOLMFileSysTreeKey;
  static constexpr uint8_t kBlkType = 39;
  static constexpr uint32_t kKeySize = KOLMFileSysTreeKey::kSize;
  static constexpr uint32_t kRcrdSize = KOLMFileSysTreeMinRcrdSize;
  static constexpr uint32_t kSlotSize = KOLMFileSysTreeMaxRcrdSize;
  static constexpr bool kExtentTree = true;

  static int Cmp(const Key& a, const Key& b) {
    using KOLMTreeImpl::CmpU64;
    // Word 0 cannot be compared directly: the type sits in its top 4 bits and would outrank the
    // object id. Comparing the parts keeps all records of one object together, ordered by kind and
    // then by word 1.
    int c = CmpU64(a.objId(), b.objId());
    if (c == 0) {
      c = CmpU64(a.type(), b.type());
    }
    return c != 0 ? c : CmpU64(a.word1(), b.word1());
  }
  // One 128-bit number: object id (60 bits), type (4 bits), word 1 (64 bits).
  static void Inc(Key* k) {
    const uint64_t w1 = k->word1() + 1;
    k->set_word1(w1);
    if (w1 == 0) {
      // Object id and type together are word 0 rotated; step them as one.
      const uint64_t high = (k->objId() << 4 | k->type()) + 1;
      k->set_word0((high >> 4 & KOLMFileSysTreeKey::kMaxObjId) | (high & 0xf) << 60);
    }
  }
  static void Dec(Key* k) {
    // The old value is kept because a borrow is due exactly when word 1 was 0. Id 6, type 0, word
    // 1 = 0 steps back to id 5, type 15, word 1 = UINT64_MAX.
    const uint64_t w1 = k->word1();
    k->set_word1(w1 - 1);
    if (w1 == 0) {
      const uint64_t high = (k->objId() << 4 | k->type()) - 1;
      k->set_word0((high >> 4 & KOLMFileSysTreeKey::kMaxObjId) | (high & 0xf) << 60);
    }
  }

  // The kind is tested first, as bit 0 of the first word has this meaning in KEY_FILE records
  // only. Length and SetPiece do not repeat the test and are meaningful only for records that pass
  // it.
  static bool IsExtent(const Key& k, const uint8_t* r) {
    return k.type() == KEY_FILE && (KOLMLoadLE64(r) & kEmbeddedBit) == 0;
  }
  static uint64_t Length(const uint8_t* r) { return (KOLMLoadLE64(r) & kNblksField) >> 2; }
  // Adds to word 1 alone, without the carry Inc performs. ContentValid's wrap rule is what keeps
  // the last block of a checked extent within word 1.
  static Key Advance(Key k, uint64_t n) {
    k.set_word1(k.word1() + n);
    return k;
  }
  // A block count only if both keys share object and kind and `to` is not before `from`; the
  // subtraction is unsigned and would otherwise wrap.
  static uint64_t Distance(const Key& from, const Key& to) { return to.word1() - from.word1(); }
  // Cuts an extent down to a piece of itself: for 10 blocks at physical block 100, shift 4 and
  // length 3 leave 3 blocks at 104. The flag bits survive. The key is not touched, so it has to be
  // advanced by the same shift separately.
  static void SetPiece(uint8_t* r, uint64_t shift, uint64_t length) {
    const uint64_t w0 = KOLMLoadLE64(r);
    KOLMStoreLE64(r, (w0 & ~kNblksField) | (length << 2 & kNblksField));
    uint8_t* pblk = r + KOLMFileSysTreeValExtent::kPblkoffOffset;
    KOLMStoreLE64(pblk, KOLMLoadLE64(pblk) + shift);
  }
  static uint32_t ValueSize(const Key& k, const uint8_t* r) {
    // Passes the largest record size as available, so the caller must make sure that the bytes the
    // length fields announce can be read at `r`.
    return SizeOf(k.type(), r, KOLMFileSysTreeMaxRcrdSize);
  }
  static bool CanSplit(const void* key) {
    KOLMFileSysTreeKey k;
    // Copied out because a void pointer promises no alignment.
    memcpy(&k, key, sizeof k);
    // Decided from the key alone: an embedded file's key passes too, while a file key at block 0
    // never does.
    return k.type() == KEY_FILE && k.word1() != 0;
  }
  static void MarkShared(void* const* keys, void* const* rcrds, uint32_t count) {
    // A null key ends the list early, whereas a null record only skips its own entry.
    for (uint32_t i = 0; i < count && keys[i] != nullptr; i++) {
      KOLMFileSysTreeKey k;
      memcpy(&k, keys[i], sizeof k);
      uint8_t* r = static_cast<uint8_t*>(rcrds[i]);
      if (r == nullptr) {
        continue;
      }
      // An embedded file falls through unchanged, as setting bit 60 there would corrupt its byte
      // count.
      if (IsExtent(k, r)) {
        KOLMStoreLE64(r, KOLMLoadLE64(r) | kSharedBit);
      } else if (k.type() == KEY_XATTR_DIR && ValueSize(k, r) != 0) {
        r[KOLMFileSysTreeValExtAttr::kIdOffset + 7] |= kXattrSharedByteBit;
      }
    }
  }
  static Oc_vxt_cmp FileRcrdCompare(const void* ka, const void* ra, const void* kb,
                                    const void* rb) {
    Key a, b;
    memcpy(&a, ka, sizeof a);
    memcpy(&b, kb, sizeof b);
    const uint32_t sa = ValueSize(a, static_cast<const uint8_t*>(ra));
    const uint32_t sb = ValueSize(b, static_cast<const uint8_t*>(rb));
    // A record whose lengths are impossible equals nothing.
    if ((KnownType(a.type()) && sa == 0) || (KnownType(b.type()) && sb == 0)) {
      return OC_VXT_CMP_Invalid;
    }
    return KOLMFileRcrdCompareSized(ka, ra, sa, kb, rb, sb, kKeySize);
  }

  static std::string KeyText(const Key& k) {
    return KOLMFileSysKeyText(k);
  }
  // Printed through a pair of the largest size, holding the record's value.
  static std::string RcrdText(const Key& k, const uint8_t* r) {
    const uint32_t size = ValueSize(k, r);
    if (KnownType(k.type()) && size == 0) {
      return std::string("(corrupt ") + KOLMFileSysKeyTypeName(k.type()) + " record)";
    }
    KOLMFileSysTreeValPair pair;
    pair.key = k;
    // Copies only the record's own bytes, so nothing beyond it in the source is read. Printing
    // works out the size again from the copy and gets the same answer, as the length fields are
    // among the copied bytes. For an unknown kind nothing is copied and the kind's number is
    // printed.
    memcpy(pair.rcrd.bytes, r, size);
    return KOLMTreeImpl::Text([&](std::ostream& os) { os << pair; });
  }
};

using FileSysCallbacks = KOLMTreeImpl::Callbacks<FileSysTraits>;

}  // namespace

KOLMFileSysTreeKey KOLMFileSysTreeKey::Make(uint64_t objId, uint8_t type, uint64_t word1) {
  KOLMFileSysTreeKey k;
  // Values that are too wide are cut, not refused: the id to 60 bits and the type to 4. Id 5 with
  // type 3 gives 0x3000000000000005.
  k.set_word0((objId & kMaxObjId) | static_cast<uint64_t>(type & 0xf) << 60);
  k.set_word1(word1);
  return k;
}

KOLMTimeStamp KOLMMakeTimeStamp(uint64_t seconds, uint32_t nsec) {
  KOLMTimeStamp t;
  // The struct holds the seconds as two 32-bit halves: 0x100000002 becomes low 2 and high 1.
  // KOLMTimeStampSeconds joins them again.
  t.secLow = static_cast<uint32_t>(seconds);
  t.secHigh = static_cast<uint32_t>(seconds >> 32);
  t.nsec = nsec;
  return t;
}

uint64_t KOLMTimeStampSeconds(const KOLMTimeStamp& stamp) {
  return static_cast<uint64_t>(stamp.secHigh) << 32 | stamp.secLow;
}

// Writes 12 bytes, 8 of seconds and 4 of nanoseconds, so `out` needs that much room.
void KOLMEncodeTimeStamp(const KOLMTimeStamp& stamp, uint8_t* out) {
  KOLMStoreLE64(out, KOLMTimeStampSeconds(stamp));
  KOLMStoreLE32(out + 8, stamp.nsec);
}

KOLMTimeStamp KOLMDecodeTimeStamp(const uint8_t* in) {
  return KOLMMakeTimeStamp(KOLMLoadLE64(in), KOLMLoadLE32(in + 8));
}

std::ostream& operator<<(std::ostream& os, const KOLMTimeStamp& stamp) {
  return os << KOLMTimeStampSeconds(stamp) << "." << stamp.nsec;
}

void KOLMFileSysTreeValStat::Encode(uint8_t* out) const {
  // Comparison runs memcmp over the whole stat record, so a byte that no field covers must have a
  // fixed value or equal stats would differ.
  memset(out, 0, kSize);
  KOLMStoreLE64(out + kDevOffset, dev);
  KOLMStoreLE32(out + kModeOffset, mode);
  out[kTypeOffset] = type;
  out[kStatFlagsOffset] = statFlags;
  KOLMEncodeTimeStamp(atime, out + kAtimeOffset);
  KOLMEncodeTimeStamp(mtime, out + kMtimeOffset);
  KOLMEncodeTimeStamp(ctime, out + kCtimeOffset);
  KOLMEncodeTimeStamp(btime, out + kBtimeOffset);
  KOLMStoreLE64(out + kNlinkOffset, nlink);
  KOLMStoreLE32(out + kUidOffset, uid);
  KOLMStoreLE32(out + kGidOffset, gid);
  KOLMStoreLE64(out + kRdevOffset, rdev);
  KOLMStoreLE64(out + kSizeOffset, size);
  KOLMStoreLE64(out + kBlocksOffset, blocks);
  KOLMStoreLE64(out + kBlksizeOffset, blksize);
  KOLMStoreLE64(out + kFlagsOffset, flags);
  KOLMStoreLE64(out + kGenOffset, gen);
  KOLMStoreLE64(out + kHashSaltOffset, hashSalt);
  KOLMStoreLE32(out + kXattrOffset, xattr);
  KOLMStoreLE32(out + kXattrgenOffset, xattrgen);
}

TSK_ReturnStatus KOLMFileSysTreeValStat::Decode(const uint8_t* in, size_t avail,
                                                KOLMFileSysTreeValStat* out) {
  // Only the length is checked; field values are taken as stored. On failure `out` is left
  // untouched.
  if (avail < kSize) {
    return KOLMTreeRcrdCorrupt;
  }
  out->dev = KOLMLoadLE64(in + kDevOffset);
  out->mode = KOLMLoadLE32(in + kModeOffset);
  out->type = in[kTypeOffset];
  out->statFlags = in[kStatFlagsOffset];
  out->atime = KOLMDecodeTimeStamp(in + kAtimeOffset);
  out->mtime = KOLMDecodeTimeStamp(in + kMtimeOffset);
  out->ctime = KOLMDecodeTimeStamp(in + kCtimeOffset);
  out->btime = KOLMDecodeTimeStamp(in + kBtimeOffset);
  out->nlink = KOLMLoadLE64(in + kNlinkOffset);
  out->uid = KOLMLoadLE32(in + kUidOffset);
  out->gid = KOLMLoadLE32(in + kGidOffset);
  out->rdev = KOLMLoadLE64(in + kRdevOffset);
  out->size = KOLMLoadLE64(in + kSizeOffset);
  out->blocks = KOLMLoadLE64(in + kBlocksOffset);
  out->blksize = KOLMLoadLE64(in + kBlksizeOffset);
  out->flags = KOLMLoadLE64(in + kFlagsOffset);
  out->gen = KOLMLoadLE64(in + kGenOffset);
  out->hashSalt = KOLMLoadLE64(in + kHashSaltOffset);
  out->xattr = KOLMLoadLE32(in + kXattrOffset);
  out->xattrgen = KOLMLoadLE32(in + kXattrgenOffset);
  return TSK_OK;
}

void KOLMFileSysTreeValExtent::Encode(uint8_t* out) const {
  // The embedded bit stays clear, which is what marks the record as an extent. A block count above
  // kMaxNblks loses its high bits here instead of spilling into the flags. Dirty with 3 blocks
  // gives 0x2 | 0xC = 0xE.
  const uint64_t w0 = (dirty ? kDirtyBit : 0) | (nblks & kMaxNblks) << 2 |
                      (shared ? kSharedBit : 0) | (opFlag ? kOpFlagBit : 0) |
                      static_cast<uint64_t>(topBits & 0x3) << 62;
  KOLMStoreLE64(out + kWord0Offset, w0);
  KOLMStoreLE64(out + kPblkoffOffset, pblkoff);
}

TSK_ReturnStatus KOLMFileSysTreeValExtent::Decode(const uint8_t* in, size_t avail,
                                                  KOLMFileSysTreeValExtent* out) {
  // The length test has to come first so that the load stays within `avail`. A block count of 0 is
  // accepted here; KOLMFileSysTreeRcrdCheck is the one to refuse it.
  if (avail < kSize || (KOLMLoadLE64(in) & kEmbeddedBit) != 0) {
    return KOLMTreeRcrdCorrupt;
  }
  const uint64_t w0 = KOLMLoadLE64(in + kWord0Offset);
  out->dirty = (w0 & kDirtyBit) != 0;
  out->nblks = (w0 & kNblksField) >> 2;
  out->shared = (w0 & kSharedBit) != 0;
  out->opFlag = (w0 & kOpFlagBit) != 0;
  out->topBits = static_cast<uint8_t>(w0 >> 62);
  out->pblkoff = KOLMLoadLE64(in + kPblkoffOffset);
  return TSK_OK;
}

TSK_ReturnStatus KOLMFileSysTreeValEmbedded::Encode(uint8_t* out, size_t avail,
                                                    uint32_t* size) const {
  // Both limits are tested before the first write, so a refusal leaves `out` and `size` as they
  // were. Empty data is allowed and gives a bare header.
  if (data.size() > KOLMDefaultEmbeddingThreshold || kHeaderSize + data.size() > avail) {
    return TSK_BAD_PARAM;
  }
  KOLMStoreLE64(out, kEmbeddedBit | static_cast<uint64_t>(data.size()) << 2);
  memcpy(out + kHeaderSize, data.data(), data.size());
  *size = static_cast<uint32_t>(kHeaderSize + data.size());
  return TSK_OK;
}

TSK_ReturnStatus KOLMFileSysTreeValEmbedded::Decode(const uint8_t* in, size_t avail,
                                                    KOLMFileSysTreeValEmbedded* out) {
  uint32_t size = 0;
  TSK_ReturnStatus status = CheckKind(KEY_FILE, in, avail, &size);
  if (status != TSK_OK) {
    return status;
  }
  // CheckKind accepts either form of a KEY_FILE record, so an extent has to be turned away here.
  // The load is within bounds because the check has passed.
  if ((KOLMLoadLE64(in) & kEmbeddedBit) == 0) {
    return KOLMTreeRcrdCorrupt;
  }
  out->data.assign(reinterpret_cast<const char*>(in + kHeaderSize), size - kHeaderSize);
  return TSK_OK;
}

TSK_ReturnStatus KOLMFileSysTreeValDir::Encode(uint8_t* out, size_t avail, uint32_t* size) const {
  const size_t total = kNameOffset + name.size() + 1;
  if (!NameStorable(name, KOLMFileSysMaxNameLen) || total > avail) {
    return TSK_BAD_PARAM;
  }
  memset(out, 0, kNameOffset);
  KOLMStoreLE64(out + kObjIdOffset, objId);
  // The stored length includes the zero: "abc" is stored as 4, and the record takes kNameOffset +
  // 4 bytes. SizeOf counts the same way.
  KOLMStoreLE16(out + kNameLenOffset, static_cast<uint16_t>(name.size() + 1));
  out[kPosixOffset] = posix;
  out[kInsertedOffset] = inserted;
  memcpy(out + kNameOffset, name.data(), name.size());
  out[kNameOffset + name.size()] = 0;
  *size = static_cast<uint32_t>(total);
  return TSK_OK;
}

TSK_ReturnStatus KOLMFileSysTreeValDir::Decode(const uint8_t* in, size_t avail,
                                               KOLMFileSysTreeValDir* out) {
  uint32_t size = 0;
  TSK_ReturnStatus status = CheckKind(KEY_DIRENT, in, avail, &size);
  if (status != TSK_OK) {
    return status;
  }
  out->objId = KOLMLoadLE64(in + kObjIdOffset);
  out->posix = in[kPosixOffset];
  out->inserted = in[kInsertedOffset];
  // The final 1 removes the terminating zero, which CheckKind has confirmed to be the last byte
  // and the only zero.
  out->name.assign(reinterpret_cast<const char*>(in + kNameOffset), size - kNameOffset - 1);
  return TSK_OK;
}

TSK_ReturnStatus KOLMFileSysTreeValExtAttr::Encode(uint8_t* out, size_t avail,
                                                   uint32_t* size) const {
  const size_t total = kNameOffset + name.size() + 1;
  // This limit makes header, name and zero fit the largest record exactly, so whatever is accepted
  // here also passes the clamp in SizeOf.
  if (!NameStorable(name, KOLMFileSysTreeMaxRcrdSize - kNameOffset - 1) || total > avail) {
    return TSK_BAD_PARAM;
  }
  out[kFlagsOffset] = embedded ? 1 : 0;
  // An embedded attribute stores its byte count only; dataId and shared are dropped and come back
  // as 0 and false.
  const uint64_t id =
      embedded ? (numBytes & kNumBytesMask) : (dataId & kDataIdMask) | (shared ? kSharedBit : 0);
  KOLMStoreLE64(out + kIdOffset, id);
  KOLMStoreLE16(out + kLengthOffset, static_cast<uint16_t>(name.size() + 1));
  memcpy(out + kNameOffset, name.data(), name.size());
  out[kNameOffset + name.size()] = 0;
  *size = static_cast<uint32_t>(total);
  return TSK_OK;
}

TSK_ReturnStatus KOLMFileSysTreeValExtAttr::Decode(const uint8_t* in, size_t avail,
                                                   KOLMFileSysTreeValExtAttr* out) {
  uint32_t size = 0;
  TSK_ReturnStatus status = CheckKind(KEY_XATTR_DIR, in, avail, &size);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t id = KOLMLoadLE64(in + kIdOffset);
  out->embedded = (in[kFlagsOffset] & 1) != 0;
  out->numBytes = out->embedded ? id & kNumBytesMask : 0;
  out->dataId = out->embedded ? 0 : id & kDataIdMask;
  out->shared = !out->embedded && (id & kSharedBit) != 0;
  // The name ends at its first zero, which the check found inside the record.
  out->name.assign(reinterpret_cast<const char*>(in + kNameOffset));
  return TSK_OK;
}

void KOLMFileSysTreeValDirPtr::Encode(uint8_t* out) const {
  KOLMStoreLE64(out + kDirIdOffset, dirId);
  // Hash and index share one word, built and taken apart by the same helpers that read word 1 of
  // the name-keyed records in KOLMFileSysKeyText.
  KOLMStoreLE64(out + kHashWordOffset, KOLMNameHashWord(nameHash, index));
}

TSK_ReturnStatus KOLMFileSysTreeValDirPtr::Decode(const uint8_t* in, size_t avail,
                                                  KOLMFileSysTreeValDirPtr* out) {
  if (avail < kSize) {
    return KOLMTreeRcrdCorrupt;
  }
  const uint64_t word = KOLMLoadLE64(in + kHashWordOffset);
  out->dirId = KOLMLoadLE64(in + kDirIdOffset);
  out->index = KOLMNameIndexOf(word);
  out->nameHash = KOLMNameHashOf(word);
  return TSK_OK;
}

void KOLMFileSysTreeValAccessCount::Encode(uint8_t* out) const {
  KOLMStoreLE64(out + kReadOffset, readcount);
  KOLMStoreLE64(out + kWriteOffset, writecount);
}

TSK_ReturnStatus KOLMFileSysTreeValAccessCount::Decode(const uint8_t* in, size_t avail,
                                                       KOLMFileSysTreeValAccessCount* out) {
  if (avail < kSize) {
    return KOLMTreeRcrdCorrupt;
  }
  out->readcount = KOLMLoadLE64(in + kReadOffset);
  out->writecount = KOLMLoadLE64(in + kWriteOffset);
  return TSK_OK;
}

void KOLMFileSysTreeValAV::Encode(uint8_t* out) const {
  // Clears the whole record first, as the status is the only field written.
  memset(out, 0, kSize);
  out[kStatusOffset] = fileAVStatus;
}

TSK_ReturnStatus KOLMFileSysTreeValAV::Decode(const uint8_t* in, size_t avail,
                                              KOLMFileSysTreeValAV* out) {
  if (avail < kSize) {
    return KOLMTreeRcrdCorrupt;
  }
  out->fileAVStatus = in[kStatusOffset];
  return TSK_OK;
}

TSK_ReturnStatus KOLMFileSysTreeRcrdCheck(const KOLMFileSysTreeKey& key, const void* rcrd,
                                          size_t avail, uint32_t* size) {
  const uint8_t* r = static_cast<const uint8_t*>(rcrd);
  const uint32_t s = SizeOf(key.type(), r, avail);
  // SizeOf has to go first: ContentValid reads as far as the size it returns. Unknown kinds are
  // refused here through their size of 0. `size` is written on success only.
  if (s == 0 || !ContentValid(key, r, s)) {
    return KOLMTreeRcrdCorrupt;
  }
  *size = s;
  return TSK_OK;
}

std::ostream& operator<<(std::ostream& os, const KOLMFileSysTreeValPair& pair) {
  WriteRecord(os, pair.key, pair.rcrd.bytes, sizeof pair.rcrd.bytes);
  return os;
}

void KOLMFileSysTreeCopyExtent(const void* key, const void* rcrd, void* dstKey, void* dstRcrd) {
  FileSysCallbacks::CopyExtentCb(key, rcrd, dstKey, dstRcrd);
}

void KOLMFileSysTreeCreateRcrdFromStartAndEndOffset(const void* start, const void* end,
                                                    const void* key, const void* rcrd, void* dstKey,
                                                    void* dstRcrd) {
  FileSysCallbacks::CreateRcrdFromStartAndEndOffset(start, end, key, rcrd, dstKey, dstRcrd);
}

Oc_vxt_cmp KOLMFileRcrdCompareSized(const void* ka, const void* ra, uint32_t raSize, const void* kb,
                                    const void* rb, uint32_t rbSize, uint32_t keySize) {
  // Zero-padded images, so that no rule reads past what the tree holds.
  uint8_t keyA[KOLMFileSysTreeKey::kSize] = {}, keyB[KOLMFileSysTreeKey::kSize] = {};
  uint8_t recA[KOLMFileSysTreeMaxRcrdSize] = {}, recB[KOLMFileSysTreeMaxRcrdSize] = {};
  // Copies no more than each side holds, and a missing tail compares as zeros. A short record can
  // thus equal a full one whose remaining bytes are zero.
  memcpy(keyA, ka, std::min<size_t>(keySize, sizeof keyA));
  memcpy(keyB, kb, std::min<size_t>(keySize, sizeof keyB));
  memcpy(recA, ra, std::min<size_t>(raSize, sizeof recA));
  memcpy(recB, rb, std::min<size_t>(rbSize, sizeof recB));
  // The type is the top 4 bits of word 0, found in byte 7 of the little-endian key. Nothing else
  // of the keys is compared, so records at different blocks or in different objects can be equal.
  const uint8_t typeA = keyA[7] >> 4, typeB = keyB[7] >> 4;
  auto same = [](bool equal) { return equal ? OC_VXT_CMP_EQUAL : OC_VXT_CMP_Invalid; };
  if (typeA != typeB) {
    return OC_VXT_CMP_Invalid;
  }
  switch (typeA) {
    case KEY_FILE: {
      const uint64_t a = KOLMLoadLE64(recA), b = KOLMLoadLE64(recB);
      if ((a & kEmbeddedBit) != (b & kEmbeddedBit)) {
        return OC_VXT_CMP_Invalid;
      }
      if (a & kEmbeddedBit) {
        const uint64_t n = a >> 2;
        // The order matters: the limit on n is tested before memcmp uses it as a length.
        return same(n == (b >> 2) && n <= KOLMDefaultEmbeddingThreshold &&
                    memcmp(recA + 8, recB + 8, n) == 0);
      }
      // Extents are equal when physical start and block count agree. The flags are left out, so
      // marking one of two equal extents as shared does not make them differ.
      return same(KOLMLoadLE64(recA + 8) == KOLMLoadLE64(recB + 8) &&
                  (a & kNblksField) == (b & kNblksField));
    }
    case KEY_ACCESS_COUNT:
      return same(memcmp(recA, recB, KOLMFileSysTreeValAccessCount::kSize) == 0);
    case KEY_STAT:
      return same(memcmp(recA, recB, KOLMFileSysTreeValStat::kSize) == 0);
    default:
      // For the remaining kinds matching types are enough; their contents are not looked at.
      return OC_VXT_CMP_EQUAL;
  }
}

// Built entirely from FileSysTraits, so changing a hook there changes what users of this table
// get.
const KOLMTreeKeyRcrdOps KOLMFileSysTreeOps = KOLMTreeImpl::MakeOps<FileSysTraits>();

const char* KOLMFileSysKeyTypeName(uint8_t type) {
  static const char* const kNames[] = {
      nullptr,         "KEY_STAT",    "KEY_FILE",         "KEY_DIRENT",
      "KEY_XATTR_DIR", "KEY_DIR_PTR", "KEY_ACCESS_COUNT", "KEY_AV_METADATA",
  };
  return type >= KEY_STAT && type <= KEY_AV_METADATA ? kNames[type] : "unknown KOLMFileSysKeyType";
}

std::string KOLMFileSysKeyText(const KOLMFileSysTreeKey& key) {
  const uint8_t type = key.type();
  const uint64_t word1 = key.word1();
  // The longest text is "0x", 16 hash digits, 10 index digits and the zero, 29 bytes in all.
  char second[48];
  if (type == KEY_DIRENT || type == KEY_XATTR_DIR || type == KEY_DIR_PTR) {
    snprintf(second, sizeof second, "0x%" PRIx64 "%u", KOLMNameHashOf(word1),
             static_cast<unsigned>(KOLMNameIndexOf(word1)));
  } else {
    // For the other kinds word 1 is a plain number: file block 100 of object 5 reads
    // (5,KEY_FILE,100).
    snprintf(second, sizeof second, "%" PRIu64, word1);
  }
  return "(" + std::to_string(key.objId()) + "," + KOLMFileSysKeyTypeName(type) + "," + second +
         ")";
}
