/*
 * Moves 9P messages between descriptors and little-endian wire bytes, mostly with one function per
 * body layout that serves both directions. P9Cmd_Serialize and P9Cmd_Deserialize handle the
 * header, look the type up in a table built at compile time and call the body function with an
 * encode flag. The body functions work through a few primitives that check the room left and
 * advance the buffer's position, and they give up at the first field that does not fit. Decoded
 * byte data points into the buffer instead of being copied, and out-of-line bodies must be in
 * place before a call, since nothing here allocates them.
 */
#include "kolm/p9/wire/p9_codec.h"

#include <array>
#include <bit>
#include <cstring>

#include "kolm/platform/log.h"

namespace {

// Every multi-byte integer is little-endian.
template <typename T>
inline bool SerInt(P9Buff* b, bool encode, T* v) {
  // The first test protects the subtraction: with pos 10 and capacity 8 the difference would count
  // as a huge unsigned number and pass. On failure neither the position nor *v has changed.
  if (b->pos > b->capacity || sizeof(T) > b->capacity - b->pos) {
    return false;
  }
  uint8_t* p = b->data + b->pos;
  // On a little-endian host memory order is already wire order. The copy goes through memcpy
  // because a field can start at any byte of the buffer, aligned or not.
  if constexpr (std::endian::native == std::endian::little) {
    if (encode) {
      std::memcpy(p, v, sizeof(T));
    } else {
      std::memcpy(v, p, sizeof(T));
    }
  } else if (encode) {
    // Big-endian hosts move the lowest byte first, so a 16-bit 0x1234 goes out as 34 12 here as
    // well.
    T x = *v;
    for (size_t i = 0; i < sizeof(T); i++) {
      p[i] = static_cast<uint8_t>(x >> (8 * i));
    }
  } else {
    T x = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
      x = static_cast<T>(x | static_cast<T>(T{p[i]} << (8 * i)));
    }
    *v = x;
  }
  b->pos += sizeof(T);
  return true;
}

}  // namespace

// Records are packed: their members are moved through an aligned local, never
// through a pointer to the member. The primitives are inlined here rather than
// called through the library's exported symbols.
using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
// Makes the enclosing function return false when the field does not fit. The local is loaded from
// the member in both directions but stored back only when decoding, so encoding never writes to
// the record. `lvalue` is evaluated twice when decoding and must have no side effects.
#define P9_MOVE(kind, b, encode, lvalue)    \
  do {                                      \
    kind p9_tmp_ = (lvalue);                \
    if (!SerInt((b), (encode), &p9_tmp_)) { \
      return false;                         \
    }                                       \
    if (!(encode)) {                        \
      (lvalue) = p9_tmp_;                   \
    }                                       \
  } while (0)

// A qid takes 1 + 4 + 8 = 13 bytes. Room for the whole record is checked first, so a short buffer
// fails with the position unmoved and no member half filled.
static inline bool SerQid(P9Buff* b, bool encode, P9Qid* qid) {
  if (b->pos > b->capacity || sizeof(P9Qid) > b->capacity - b->pos) {
    return false;
  }
  P9_MOVE(u8, b, encode, qid->type);
  P9_MOVE(u32, b, encode, qid->version);
  P9_MOVE(u64, b, encode, qid->path);
  return true;
}

// Three 32-bit and fifteen 64-bit members make 12 + 120 = 132 bytes, checked as a whole like a
// qid. The order of these lines is the wire order, so a member cannot be moved without changing
// the protocol.
static inline bool SerAttr(P9Buff* b, bool encode, P9ObjectAttr* a) {
  if (b->pos > b->capacity || sizeof(P9ObjectAttr) > b->capacity - b->pos) {
    return false;
  }
  P9_MOVE(u32, b, encode, a->mode);
  P9_MOVE(u32, b, encode, a->uid);
  P9_MOVE(u32, b, encode, a->gid);
  P9_MOVE(u64, b, encode, a->nlink);
  P9_MOVE(u64, b, encode, a->rdev);
  P9_MOVE(u64, b, encode, a->size);
  P9_MOVE(u64, b, encode, a->blksize);
  P9_MOVE(u64, b, encode, a->blocks);
  P9_MOVE(u64, b, encode, a->atime_sec);
  P9_MOVE(u64, b, encode, a->atime_nsec);
  P9_MOVE(u64, b, encode, a->mtime_sec);
  P9_MOVE(u64, b, encode, a->mtime_nsec);
  P9_MOVE(u64, b, encode, a->ctime_sec);
  P9_MOVE(u64, b, encode, a->ctime_nsec);
  P9_MOVE(u64, b, encode, a->btime_sec);
  P9_MOVE(u64, b, encode, a->btime_nsec);
  P9_MOVE(u64, b, encode, a->gen);
  P9_MOVE(u64, b, encode, a->data_version);
  return true;
}

// A null string counts as empty. A result equal to `maximum` means that no terminator was found,
// which SerStr takes as a reason to refuse the string.
static inline size_t StrLen(const char* str, size_t maximum) {
  if (str == nullptr) {
    return 0;
  }
  const void* nul = std::memchr(str, 0, maximum);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - str) : maximum;
}

// On the wire a string is a 16-bit length and its bytes, without a terminator: "abc" is 03 00 61
// 62 63. In memory it is terminated, so an array of destSize bytes holds at most destSize - 1
// characters.
static inline bool SerStr(P9Buff* b, bool encode, char* str, size_t destSize) {
  if (encode) {
    // A string that does not end inside its array would be cut by the peer
    // (and read past the array here): refuse it.
    size_t len = StrLen(str, destSize);
    if (len >= destSize || len > 0xFFFF) {
      return false;
    }
    // Length and bytes are checked together, so the SerInt below cannot fail and no length is
    // written without its string.
    if (b->pos > b->capacity || 2 + len > b->capacity - b->pos) {
      return false;
    }
    uint16_t len16 = static_cast<uint16_t>(len);
    SerInt(b, true, &len16);
    if (len != 0) {
      std::memcpy(b->data + b->pos, str, len);
    }
    b->pos += len;
    return true;
  }
  uint16_t len = 0;
  if (!SerInt(b, false, &len)) {
    return false;
  }
  // Clearing the whole array terminates the string and removes what an earlier message left behind
  // it. It also leaves an empty string when the length is refused below.
  std::memset(str, 0, destSize);
  if (len >= destSize || len > b->Remaining()) {
    // The flag separates a name that is merely too long from a malformed frame. For an array of 8,
    // a length of 8 with 20 bytes left sets it; with 5 bytes left the string itself is cut short
    // and the flag stays as it was. P9Cmd_Deserialize picks the status from it.
    b->stringTooLong = b->stringTooLong || (len >= destSize && len <= b->Remaining());
    return false;
  }
  if (len != 0) {
    std::memcpy(str, b->data + b->pos, len);
  }
  b->pos += len;
  return true;
}

// Encoding copies the bytes in; decoding only points *data at them, so the result lives no longer
// than the buffer. A count of 0 is valid both ways: encoding then accepts a null pointer, and
// decoding sets *data to null.
static inline bool SerBytes(P9Buff* b, bool encode, const uint8_t** data, uint64_t count) {
  if (b->pos > b->capacity || count > b->capacity - b->pos) {
    return false;
  }
  if (count != 0) {
    if (encode) {
      if (*data == nullptr) {
        return false;
      }
      std::memcpy(b->data + b->pos, *data, count);
    } else {
      *data = b->data + b->pos;
    }
  } else if (!encode) {
    *data = nullptr;
  }
  b->pos += count;
  return true;
}

// The exported primitives.
size_t P9Strlen(const char* str, size_t maximum) { return StrLen(str, maximum); }
bool P9Ser_u8(P9Buff* b, bool encode, uint8_t* v) { return SerInt(b, encode, v); }
bool P9Ser_u16(P9Buff* b, bool encode, uint16_t* v) { return SerInt(b, encode, v); }
bool P9Ser_u32(P9Buff* b, bool encode, uint32_t* v) { return SerInt(b, encode, v); }
bool P9Ser_u64(P9Buff* b, bool encode, uint64_t* v) { return SerInt(b, encode, v); }
bool P9Ser_qid(P9Buff* b, bool encode, P9Qid* qid) { return SerQid(b, encode, qid); }
bool P9Ser_attr(P9Buff* b, bool encode, P9ObjectAttr* a) { return SerAttr(b, encode, a); }
bool P9Ser_str(P9Buff* b, bool encode, char* str, size_t destSize) {
  return SerStr(b, encode, str, destSize);
}
bool P9Ser_bytes(P9Buff* b, bool encode, const uint8_t** data, uint64_t count) {
  return SerBytes(b, encode, data, count);
}

namespace {

// This macro and those below use the names `b` and `enc` from the function they stand in, so every
// body function has to keep those parameter names.
#define MOVE(kind, lvalue) P9_MOVE(kind, b, enc, lvalue)
// The limit comes from sizeof, so the argument must be a real array. A pointer would compile and
// give the size of the pointer as the limit.
#define MOVE_STR(array)                            \
  do {                                             \
    if (!SerStr(b, enc, (array), sizeof(array))) { \
      return false;                                \
    }                                              \
  } while (0)
// Works on a copy because a qid inside a packed record may be unaligned, while SerQid takes a
// plain pointer.
#define MOVE_QID(qid)              \
  do {                             \
    P9Qid p9_q_ = (qid);           \
    if (!SerQid(b, enc, &p9_q_)) { \
      return false;                \
    }                              \
    if (!enc) {                    \
      (qid) = p9_q_;               \
    }                              \
  } while (0)
// The count must have been moved before this is used: when decoding, it is read from the record
// that the previous line has just filled.
#define MOVE_BYTES(dataLvalue, count)         \
  do {                                        \
    const uint8_t* p9_d_ = (dataLvalue);      \
    if (!SerBytes(b, enc, &p9_d_, (count))) { \
      return false;                           \
    }                                         \
    if (!enc) {                               \
      (dataLvalue) = p9_d_;                   \
    }                                         \
  } while (0)
// `n` integers of `array` (their count moved before them): refused above
// `max` or when they cannot fit in what is left of the buffer.
#define MOVE_ARRAY(kind, array, n, max)                                     \
  do {                                                                      \
    const uint32_t p9_n_ = (n);                                             \
    if (p9_n_ > (max) || p9_n_ * uint64_t{sizeof(kind)} > b->Remaining()) { \
      return false;                                                         \
    }                                                                       \
    for (uint32_t p9_i_ = 0; p9_i_ < p9_n_; p9_i_++) {                      \
      MOVE(kind, (array)[p9_i_]);                                           \
    }                                                                       \
  } while (0)
// No length is sent, so the array's size is part of the message layout and both ends must agree on
// it.
#define MOVE_RAW(array)                                      \
  do {                                                       \
    for (size_t p9_i_ = 0; p9_i_ < sizeof(array); p9_i_++) { \
      MOVE(u8, (array)[p9_i_]);                              \
    }                                                        \
  } while (0)

using Serializer = bool (*)(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t type);

// Serves the types that consist of a header alone. They still need a table entry, because a null
// entry means that the type is not handled.
bool P9CmdSerializeNop(P9Buff*, bool, P9CmdDesc*, uint8_t) { return true; }

bool P9CmdSerializeRLError(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.rlerror.ecode);
  return true;
}

bool P9CmdSerializeTStatfs(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.tstatfs.fid);
  return true;
}

bool P9CmdSerializeRStatfs(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9FSAttr& r = d->body.rstatfs;
  MOVE(u32, r.type);
  MOVE(u32, r.bsize);
  MOVE(u64, r.blocks);
  MOVE(u64, r.bfree);
  MOVE(u64, r.bavail);
  MOVE(u64, r.files);
  MOVE(u64, r.ffree);
  MOVE(u64, r.fsid);
  MOVE(u32, r.namelen);
  return true;
}

bool P9CmdSerializeTLOpen(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.tlopen.fid);
  MOVE(u32, d->body.tlopen.flags);
  return true;
}

bool P9CmdSerializeRLOpen(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE_QID(d->body.rlopen.qid);
  MOVE(u32, d->body.rlopen.iounit);
  return true;
}

bool P9CmdSerializeTLCreate(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTLCreate& r = d->body.tlcreate;
  MOVE(u32, r.fid);
  MOVE_STR(r.name);
  MOVE(u32, r.flags);
  MOVE(u32, r.mode);
  MOVE(u32, r.gid);
  return true;
}

// The common start of RLCREATE and RLCREATEX, 13 + 4 = 17 bytes. Callers pass aligned locals and
// copy them back after decoding, as the members of a packed record cannot be pointed to directly.
bool P9CmdSerializeRLCreateInt(P9Buff* b, bool enc, P9Qid* qid, uint32_t* iounit) {
  if (!SerQid(b, enc, qid)) return false;
  return SerInt(b, enc, iounit);
}

bool P9CmdSerializeRLCreate(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9Qid qid = d->body.rlcreate.qid;
  uint32_t iounit = d->body.rlcreate.iounit;
  if (!P9CmdSerializeRLCreateInt(b, enc, &qid, &iounit)) return false;
  if (!enc) {
    d->body.rlcreate.qid = qid;
    d->body.rlcreate.iounit = iounit;
  }
  return true;
}

bool P9CmdSerializeTSymlink(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTSymlink* r = d->body.tsymlink;
  // This record is held out of line, and a null pointer means that none was provided. Every body
  // function that works through such a pointer starts with this test, so the message fails instead
  // of going through null.
  if (r == nullptr) return false;
  MOVE(u32, r->fid);
  MOVE_STR(r->name);
  MOVE_STR(r->symtgt);
  MOVE(u32, r->gid);
  return true;
}

// RSYMLINK, RMKNOD, RMKDIR and RATTACH: one qid, at the same place in each
// record.
bool P9CmdSerializeQidOnly(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  // The code below reaches the qid through rattach for all four types. A member added in front of
  // any of these qids stops the build here.
  static_assert(offsetof(P9CmdRSymlink, qid) == 0 && offsetof(P9CmdRMkNod, qid) == 0 &&
                offsetof(P9CmdRMkdir, qid) == 0 && offsetof(P9CmdRAttach, qid) == 0);
  MOVE_QID(d->body.rattach.qid);
  return true;
}
constexpr Serializer P9CmdSerializeRSymlink = P9CmdSerializeQidOnly;
constexpr Serializer P9CmdSerializeRMkNod = P9CmdSerializeQidOnly;
constexpr Serializer P9CmdSerializeRMkdir = P9CmdSerializeQidOnly;
constexpr Serializer P9CmdSerializeRAttach = P9CmdSerializeQidOnly;

bool P9CmdSerializeTMkNod(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTMkNod& r = d->body.tmknod;
  MOVE(u32, r.dfid);
  MOVE_STR(r.name);
  MOVE(u32, r.mode);
  MOVE(u32, r.major);
  MOVE(u32, r.minor);
  MOVE(u32, r.gid);
  return true;
}

bool P9CmdSerializeTReadlink(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.treadlink.fid);
  return true;
}

bool P9CmdSerializeRReadlink(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdRReadlink* r = d->body.rreadlink;
  if (r == nullptr) return false;
  MOVE_STR(r->target);
  return true;
}

bool P9CmdSerializeTGetAttr(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.tgetattr.fid);
  MOVE(u64, d->body.tgetattr.request_mask);
  return true;
}

// The body is 8 + 13 + 132 = 153 bytes: the mask of valid attributes, the qid and the attributes.
// The attributes pass through a local for alignment and are stored only when all of them were
// read.
bool P9CmdSerializeRGetAttr(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdRGetAttr& r = d->body.rgetattr;
  MOVE(u64, r.valid);
  MOVE_QID(r.qid);
  P9ObjectAttr attr = r.attr;
  if (!SerAttr(b, enc, &attr)) return false;
  if (!enc) r.attr = attr;
  return true;
}

// Only part of the attribute record travels: five 32-bit and five 64-bit fields, 60 bytes in all.
// Decoding leaves the other members of r.attr as they were, so they carry nothing from the
// message.
bool P9CmdSerializeTSetAttr(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTSetAttr& r = d->body.tsetattr;
  MOVE(u32, r.fid);
  MOVE(u32, r.valid);
  MOVE(u32, r.attr.mode);
  MOVE(u32, r.attr.uid);
  MOVE(u32, r.attr.gid);
  MOVE(u64, r.attr.size);
  MOVE(u64, r.attr.atime_sec);
  MOVE(u64, r.attr.atime_nsec);
  MOVE(u64, r.attr.mtime_sec);
  MOVE(u64, r.attr.mtime_nsec);
  return true;
}

bool P9CmdSerializeTXAttrWalk(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTXAttrWalk& r = d->body.txattrwalk;
  MOVE(u32, r.fid);
  MOVE(u32, r.newfid);
  MOVE_STR(r.name);
  return true;
}

bool P9CmdSerializeRXAttrWalk(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u64, d->body.rxattrwalk.size);
  return true;
}

bool P9CmdSerializeTXAttrCreate(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTXAttrCreate& r = d->body.txattrcreate;
  MOVE(u32, r.fid);
  MOVE_STR(r.name);
  MOVE(u64, r.attr_size);
  MOVE(u32, r.flags);
  return true;
}

bool P9CmdSerializeTReaddir(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.treaddir.fid);
  MOVE(u64, d->body.treaddir.offset);
  MOVE(u32, d->body.treaddir.count);
  return true;
}

// An entry takes 13 + 8 + 1 + 2 = 24 bytes plus its name, so "abc" makes 27.
bool P9CmdSerializeDirEntry(P9Buff* b, bool enc, P9DirEntry* e) {
  MOVE_QID(e->qid);
  MOVE(u64, e->offset);
  MOVE(u8, e->type);
  MOVE_STR(e->name);
  return true;
}

// The one body whose two directions differ: encoding computes the byte
// count; decoding takes entries from exactly that many bytes.
bool P9CmdSerializeRReaddir(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdRReaddir* r = d->body.rreaddir;
  if (r == nullptr) return false;
  if (enc) {
    uint32_t n = r->numEntries;
    if (n > P9_MAX_DIR_ENTRIES) return false;
    // The byte count stands in front of the entries, so a first pass measures them: names "a" and
    // "bc" give 25 + 26 = 51. P9_DIR_ENTRY_FIXED_SIZE has to match what P9CmdSerializeDirEntry
    // writes before the name. The record's own count member is neither used nor updated.
    uint64_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
      size_t len = StrLen(r->entries[i].name, P9_NAME_SIZE);
      // A name without a terminator is refused before anything is written.
      if (len >= P9_NAME_SIZE) return false;
      count += P9_DIR_ENTRY_FIXED_SIZE + len;
    }
    uint32_t count32 = static_cast<uint32_t>(count);
    if (!SerInt(b, true, &count32)) return false;
    for (uint32_t i = 0; i < n; i++) {
      if (!P9CmdSerializeDirEntry(b, true, &r->entries[i])) return false;
    }
    return true;
  }
  uint32_t count = 0;
  if (!SerInt(b, false, &count)) return false;
  r->count = count;
  // Reset before the size check, so a refused message does not leave the entry count of an earlier
  // one.
  r->numEntries = 0;
  if (count > b->Remaining()) return false;
  // The entries must use up exactly count bytes: read them from a window.
  // numEntries and the position follow the completed entries only.
  P9Buff w{b->data + b->pos, count, 0};
  uint64_t done = 0;
  bool ok = true;
  // An entry that crosses the window's end fails even if the buffer goes on. With a count of 30
  // and a first entry of 25 bytes, the second finds only 5: the result is false, numEntries is 1
  // and the position moves by 25. A count of 0 skips the loop and succeeds with no entries.
  while (w.pos < w.capacity) {
    if (r->numEntries >= P9_MAX_DIR_ENTRIES ||
        !P9CmdSerializeDirEntry(&w, false, &r->entries[r->numEntries])) {
      ok = false;
      break;
    }
    r->numEntries++;
    done = w.pos;
  }
  // The window counts from 0, so its progress is added to the buffer's position. w.pos itself
  // would not do, since it may stand in the middle of a failed entry.
  b->pos += done;
  return ok;
}

bool P9CmdSerializeTFSync(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.tfsync.fid);
  return true;
}

bool P9CmdSerializeTLock(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTLock& r = d->body.tlock;
  MOVE(u32, r.fid);
  MOVE(u8, r.type);
  MOVE(u32, r.flags);
  MOVE(u64, r.start);
  MOVE(u64, r.length);
  MOVE(u32, r.proc_id);
  MOVE_STR(r.client_id);
  return true;
}

bool P9CmdSerializeRLock(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u8, d->body.rlock.status);
  return true;
}

bool P9CmdSerializeTGetLock(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTGetLock& r = d->body.tgetlock;
  MOVE(u32, r.fid);
  MOVE(u8, r.type);
  MOVE(u64, r.start);
  MOVE(u64, r.length);
  MOVE(u32, r.proc_id);
  MOVE_STR(r.client_id);
  return true;
}

bool P9CmdSerializeRGetLock(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdRGetLock& r = d->body.rgetlock;
  MOVE(u8, r.type);
  MOVE(u64, r.start);
  MOVE(u64, r.length);
  MOVE(u32, r.proc_id);
  MOVE_STR(r.client_id);
  return true;
}

bool P9CmdSerializeTLink(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.tlink.dfid);
  MOVE(u32, d->body.tlink.fid);
  MOVE_STR(d->body.tlink.name);
  return true;
}

bool P9CmdSerializeTMkdir(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTMkdir& r = d->body.tmkdir;
  MOVE(u32, r.dfid);
  MOVE_STR(r.name);
  MOVE(u32, r.mode);
  MOVE(u32, r.gid);
  return true;
}

bool P9CmdSerializeTRenameAt(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTRenameAt& r = d->body.trenameat;
  MOVE(u32, r.olddirfid);
  MOVE_STR(r.oldname);
  MOVE(u32, r.newdirfid);
  MOVE_STR(r.newname);
  return true;
}

bool P9CmdSerializeTUnlinkAt(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTUnlinkAt& r = d->body.tunlinkat;
  MOVE(u32, r.dirfid);
  MOVE_STR(r.name);
  MOVE(u32, r.flags);
  return true;
}

bool P9CmdSerializeTSetVMContextID(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.tsetvmcontextid.wexad);
  return true;
}

bool P9CmdSerializeRSetVMContextID(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u64, d->body.rsetvmcontextid.handle);
  return true;
}

// Requests and replies share this layout: a 32-bit count, then that many bytes. After decoding,
// `data` points into the buffer.
bool P9CmdSerializeRpc(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdRpc& r = d->body.rpc;
  MOVE(u32, r.count);
  MOVE_BYTES(r.data, r.count);
  return true;
}
constexpr Serializer P9CmdSerializeTRpc = P9CmdSerializeRpc;
constexpr Serializer P9CmdSerializeRRpc = P9CmdSerializeRpc;

bool P9CmdSerializeTWalk(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTWalk* r = d->body.twalk;
  if (r == nullptr) return false;
  MOVE(u32, r->fid);
  MOVE(u32, r->newfid);
  MOVE(u16, r->nwname);
  uint16_t n = r->nwname;
  // When decoding, this number comes from the peer, so it is checked before it indexes wnames.
  // Zero names is valid and leaves just the two fids and the count.
  if (n > P9_MAX_WALK_ELEMS) return false;
  for (uint16_t i = 0; i < n; i++) {
    MOVE_STR(r->wnames[i]);
  }
  return true;
}

// Shared by RWALK and RWALKX, whose counts sit in packed records and so arrive here as a pointer
// to a local. The limit applies in both directions and protects wqids from a count larger than the
// array.
bool P9CmdSerializeRWalkInt(P9Buff* b, bool enc, uint16_t* nwqid, P9Qid* wqids) {
  if (!SerInt(b, enc, nwqid)) return false;
  if (*nwqid > P9_MAX_WALK_ELEMS) return false;
  for (uint16_t i = 0; i < *nwqid; i++) {
    MOVE_QID(wqids[i]);
  }
  return true;
}

bool P9CmdSerializeRWalk(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdRWalk& r = d->body.rwalk;
  uint16_t n = r.nwqid;
  bool ok = P9CmdSerializeRWalkInt(b, enc, &n, r.wqids);
  if (!enc) r.nwqid = n;
  return ok;
}

// An RWALK body followed by the global id. The id comes straight after the qids actually sent, not
// after a full array: with 2 qids it starts 2 + 26 = 28 bytes into the body.
bool P9CmdSerializeRWalkX(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdRWalkX& r = d->body.rwalkx;
  uint16_t n = r.nwqid;
  bool ok = P9CmdSerializeRWalkInt(b, enc, &n, r.wqids);
  if (!enc) r.nwqid = n;
  if (!ok) return false;
  MOVE_RAW(r.globalId);
  return true;
}

// An RLCREATE body with the global id after it, 17 bytes in.
bool P9CmdSerializeRLCreateX(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdRLCreateX& r = d->body.rlcreatex;
  P9Qid qid = r.qid;
  uint32_t iounit = r.iounit;
  if (!P9CmdSerializeRLCreateInt(b, enc, &qid, &iounit)) return false;
  if (!enc) {
    r.qid = qid;
    r.iounit = iounit;
  }
  MOVE_RAW(r.globalId);
  return true;
}

bool P9CmdSerializeTSetClientUUID(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE_RAW(d->body.tsetclientuuid.clientUUID);
  return true;
}

bool P9CmdSerializeTSetRootMCSUUID(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE_RAW(d->body.tsetrootmcsuuid.uuid);
  return true;
}

bool P9CmdSerializeTClaimTags(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTClaimTags* r = d->body.tclaimtags;
  if (r == nullptr) return false;
  MOVE(u32, r->numtags);
  // The number of tags was moved just above, so the limit applies to the decoded value before the
  // first tag is stored.
  MOVE_ARRAY(u16, r->tags, r->numtags, P9_MAX_CLAIM_TAGS);
  return true;
}

// The fixed part is 4 + 8 + 4 + 4 + 4 = 24 bytes and each page adds 8, so 3 pages make 48. TWRITEX
// uses the same function and is therefore read and written through the treadx member too.
bool P9CmdSerializeTReadX(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTReadX* r = d->body.treadx;
  if (r == nullptr) return false;
  MOVE(u32, r->fid);
  MOVE(u64, r->off);
  MOVE(u32, r->size);
  MOVE(u32, r->start);
  MOVE(u32, r->npages);
  MOVE_ARRAY(u64, r->pages, r->npages, P9_MAX_PAGES);
  return true;
}
constexpr Serializer P9CmdSerializeTWriteX = P9CmdSerializeTReadX;

// A bare 32-bit count. RREADX belongs here and not with RREAD because its reply carries no data
// bytes.
bool P9CmdSerializeRCount(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.rcount.count);
  return true;
}
constexpr Serializer P9CmdSerializeRReadX = P9CmdSerializeRCount;
constexpr Serializer P9CmdSerializeRWriteX = P9CmdSerializeRCount;
constexpr Serializer P9CmdSerializeRWrite = P9CmdSerializeRCount;

// RVERSION uses this function as well, which is why a client finds the server's answer in
// body.tversion.
bool P9CmdSerializeTVersion(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.tversion.msize);
  MOVE_STR(d->body.tversion.version);
  return true;
}
constexpr Serializer P9CmdSerializeRVersion = P9CmdSerializeTVersion;

bool P9CmdSerializeTAttach(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTAttach& r = d->body.tattach;
  MOVE(u32, r.fid);
  MOVE(u32, r.afid);
  MOVE_STR(r.uname);
  MOVE_STR(r.aname);
  MOVE(u32, r.n_uname);
  return true;
}

bool P9CmdSerializeTFlush(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u16, d->body.tflush.oldtag);
  return true;
}

bool P9CmdSerializeTRead(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.tread.fid);
  MOVE(u64, d->body.tread.offset);
  MOVE(u32, d->body.tread.count);
  return true;
}

// Decoding leaves `data` pointing into the frame's buffer, so a receiver that keeps the bytes has
// to copy them before the frame goes.
bool P9CmdSerializeRRead(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.rread.count);
  MOVE_BYTES(d->body.rread.data, d->body.rread.count);
  return true;
}

bool P9CmdSerializeTWrite(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTWrite& r = d->body.twrite;
  MOVE(u32, r.fid);
  MOVE(u64, r.offset);
  MOVE(u32, r.count);
  MOVE_BYTES(r.data, r.count);
  return true;
}

bool P9CmdSerializeTClunk(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  MOVE(u32, d->body.tclunk.fid);
  return true;
}

// Three 32-bit fields and then 8 bytes per entry, so 2 entries make 12 + 16 = 28 bytes. TSHMUNMAP
// has the same body and uses the same record.
bool P9CmdSerializeTShmMap(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTShmMap* r = d->body.tshmmap;
  if (r == nullptr) return false;
  MOVE(u32, r->flags);
  MOVE(u32, r->entrySize);
  MOVE(u32, r->numEntries);
  MOVE_ARRAY(u64, r->entries, r->numEntries, P9_MAX_SHM_ENTRIES);
  return true;
}
constexpr Serializer P9CmdSerializeTShmUnmap = P9CmdSerializeTShmMap;

// The value comes last, although its size stands ahead of the flags and the reserved byte. The
// size is 64 bits wide and is compared as such with the room left, so a huge one is refused and
// does not wrap.
bool P9CmdSerializeTXAttrSet(P9Buff* b, bool enc, P9CmdDesc* d, uint8_t) {
  P9CmdTXAttrSet& r = d->body.txattrset;
  MOVE(u32, r.fid);
  MOVE_STR(r.name);
  MOVE(u64, r.attr_size);
  MOVE(u32, r.flags);
  MOVE(u8, r.reserved);
  MOVE_BYTES(r.value, r.attr_size);
  return true;
}

// Slots start out null, which means not handled. Types with the same layout share a function, as
// TWALK and TWALKX do, even when their replies differ. A new type needs a line here and a new
// total in the assertion below.
constexpr std::array<Serializer, MAX_CMD_ID> MakeSerializerTable() {
  std::array<Serializer, MAX_CMD_ID> t{};
  for (uint8_t type : {RSETATTR, RXATTRCREATE, RFSYNC, RLINK, RRENAMEAT, RUNLINKAT, TTLSHANDSHAKE,
                       RTLSHANDSHAKE, RSETCLIENTUUID, RCLAIMTAGS, RSETROOTMCSUUID, RFLUSH, RCLUNK,
                       RSHMMAP, RSHMUNMAP, RXATTRSET}) {
    t[type] = P9CmdSerializeNop;
  }
  t[RLERROR] = P9CmdSerializeRLError;
  t[TSTATFS] = P9CmdSerializeTStatfs;
  t[RSTATFS] = P9CmdSerializeRStatfs;
  t[TLOPEN] = P9CmdSerializeTLOpen;
  t[RLOPEN] = P9CmdSerializeRLOpen;
  t[TLCREATE] = P9CmdSerializeTLCreate;
  t[TLCREATEX] = P9CmdSerializeTLCreate;
  t[RLCREATE] = P9CmdSerializeRLCreate;
  t[TSYMLINK] = P9CmdSerializeTSymlink;
  t[RSYMLINK] = P9CmdSerializeRSymlink;
  t[TMKNOD] = P9CmdSerializeTMkNod;
  t[RMKNOD] = P9CmdSerializeRMkNod;
  t[TREADLINK] = P9CmdSerializeTReadlink;
  t[RREADLINK] = P9CmdSerializeRReadlink;
  t[TGETATTR] = P9CmdSerializeTGetAttr;
  t[RGETATTR] = P9CmdSerializeRGetAttr;
  t[TSETATTR] = P9CmdSerializeTSetAttr;
  t[TXATTRWALK] = P9CmdSerializeTXAttrWalk;
  t[RXATTRWALK] = P9CmdSerializeRXAttrWalk;
  t[TXATTRCREATE] = P9CmdSerializeTXAttrCreate;
  t[TREADDIR] = P9CmdSerializeTReaddir;
  t[RREADDIR] = P9CmdSerializeRReaddir;
  t[TFSYNC] = P9CmdSerializeTFSync;
  t[TLOCK] = P9CmdSerializeTLock;
  t[RLOCK] = P9CmdSerializeRLock;
  t[TGETLOCK] = P9CmdSerializeTGetLock;
  t[RGETLOCK] = P9CmdSerializeRGetLock;
  t[TLINK] = P9CmdSerializeTLink;
  t[TMKDIR] = P9CmdSerializeTMkdir;
  t[RMKDIR] = P9CmdSerializeRMkdir;
  t[TRENAMEAT] = P9CmdSerializeTRenameAt;
  t[TUNLINKAT] = P9CmdSerializeTUnlinkAt;
  t[TSETVMCONTEXTID] = P9CmdSerializeTSetVMContextID;
  t[RSETVMCONTEXTID] = P9CmdSerializeRSetVMContextID;
  t[TRPC] = P9CmdSerializeTRpc;
  t[RRPC] = P9CmdSerializeRRpc;
  t[TWALKX] = P9CmdSerializeTWalk;
  t[TWALK] = P9CmdSerializeTWalk;
  t[RWALKX] = P9CmdSerializeRWalkX;
  t[RLCREATEX] = P9CmdSerializeRLCreateX;
  t[TSETCLIENTUUID] = P9CmdSerializeTSetClientUUID;
  t[TSETROOTMCSUUID] = P9CmdSerializeTSetRootMCSUUID;
  t[TCLAIMTAGS] = P9CmdSerializeTClaimTags;
  t[TREADX] = P9CmdSerializeTReadX;
  t[TWRITEX] = P9CmdSerializeTWriteX;
  t[RREADX] = P9CmdSerializeRReadX;
  t[RWRITEX] = P9CmdSerializeRWriteX;
  t[RWRITE] = P9CmdSerializeRWrite;
  t[TVERSION] = P9CmdSerializeTVersion;
  t[RVERSION] = P9CmdSerializeRVersion;
  t[TATTACH] = P9CmdSerializeTAttach;
  t[RATTACH] = P9CmdSerializeRAttach;
  t[TFLUSH] = P9CmdSerializeTFlush;
  t[RWALK] = P9CmdSerializeRWalk;
  t[TREAD] = P9CmdSerializeTRead;
  t[RREAD] = P9CmdSerializeRRead;
  t[TWRITE] = P9CmdSerializeTWrite;
  t[TCLUNK] = P9CmdSerializeTClunk;
  t[TSHMMAP] = P9CmdSerializeTShmMap;
  t[TSHMUNMAP] = P9CmdSerializeTShmUnmap;
  t[TXATTRSET] = P9CmdSerializeTXAttrSet;
  return t;
}

constexpr auto cmdSerializer = MakeSerializerTable();

constexpr size_t CountServed() {
  size_t n = 0;
  for (Serializer s : cmdSerializer) n += s != nullptr;
  return n;
}
// 16 header-only types and 61 assigned one by one make 77. A type that is dropped, or two that
// land in the same slot, changes the total and stops the build.
static_assert(CountServed() == 77);

}  // namespace

// The range test has to come first, as the table ends at MAX_CMD_ID.
bool P9Cmd_IsServed(uint8_t type) { return type < MAX_CMD_ID && cmdSerializer[type] != nullptr; }

// Writes a size of 0, the type and the tag, then the body. The length is known only once the body
// is written, so the caller has to fill the size in afterwards. After a failure the buffer may
// hold the header and some fields, and its position does not mark a complete message.
TSK_ReturnStatus P9Cmd_Serialize(const P9CmdDesc* desc, P9Buff* b) {
  uint32_t size = 0;
  uint8_t type = desc->type;
  uint16_t tag = desc->tag;
  if (!SerInt(b, true, &size) || !SerInt(b, true, &type) || !SerInt(b, true, &tag)) {
    return TSK_BAD_PARAM;
  }
  if (type >= MAX_CMD_ID) {
    return TSK_BAD_PARAM;
  }
  Serializer s = cmdSerializer[type];
  if (s == nullptr) {
    Log("%s: cmd %s (0x%x) not handled\n", "P9Cmd_Serialize", P9Cmd_TypeName(type), type);
    return TSK_BAD_PARAM;
  }
  // Encoding only reads the descriptor.
  if (!s(b, true, const_cast<P9CmdDesc*>(desc), type)) {
    Log("Failed to serialize op %s\n", P9Cmd_TypeName(type));
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

// Starts at the type byte, so the caller must have moved the position past the 4-byte size. Type
// and tag are stored before anything is judged, which lets a caller answer a refused request under
// its own tag. After a failure the body may be partly filled.
TSK_ReturnStatus P9Cmd_Deserialize(P9Buff* b, P9CmdDesc* desc) {
  uint8_t type = 0;
  uint16_t tag = 0;
  if (!SerInt(b, false, &type) || !SerInt(b, false, &tag)) {
    return TSK_BAD_PARAM;
  }
  desc->type = type;
  desc->tag = tag;
  if (type >= MAX_CMD_ID) {
    return TSK_BAD_PARAM;
  }
  Serializer s = cmdSerializer[type];
  if (s == nullptr) {
    Log("%s: Cmd %s (%u) not handled\n", "P9Cmd_Deserialize", P9Cmd_TypeName(type), type);
    return TSK_BAD_PARAM;
  }
  // Cleared for each message, so that a long name in an earlier one on the same buffer cannot turn
  // a plain failure into TSK_NAME_TOO_LONG.
  b->stringTooLong = false;
  if (!s(b, false, desc, type)) {
    Log("%s: Failed to deserialize %s (%u) len=%zu\n", "P9Cmd_Deserialize", P9Cmd_TypeName(type),
        type, static_cast<size_t>(b->capacity));
    return b->stringTooLong ? TSK_NAME_TOO_LONG : TSK_BAD_PARAM;
  }
  return TSK_OK;
}

// An error reply is 7 + 4 = 11 bytes. That room is checked once, so the four moves below cannot
// fail and their results are ignored. The size is left at 0 for the caller to fill in, as in
// P9Cmd_Serialize.
bool P9Cmd_SerializeError(uint16_t tag, P9Buff* b, uint32_t errnoValue) {
  if (b->pos > b->capacity || b->capacity - b->pos < P9_HEADER_SIZE + 4) {
    return false;
  }
  uint32_t size = 0;
  uint8_t type = RLERROR;
  SerInt(b, true, &size);
  SerInt(b, true, &type);
  SerInt(b, true, &tag);
  SerInt(b, true, &errnoValue);
  return true;
}

// Computes the encoded length without encoding. Each constant is the 7-byte header plus the fixed
// fields, with 2 for each string's length, so it has to change together with the body function.
// Types not listed give P9_SIZE_UNKNOWN, which callers must be ready for.
uint64_t P9Cmd_SerializeSize(const P9CmdDesc* desc) {
  const P9CmdDesc::Body& body = desc->body;
  switch (desc->type) {
    case TXATTRWALK:
      // 7 + 4 + 4 + 2 = 17, so the name "user.a" gives 23.
      return 17 + StrLen(body.txattrwalk.name, P9_NAME_SIZE);
    case TXATTRCREATE:
      // 7 + 4 + 2 + 8 + 4 = 25 before the name.
      return 25 + StrLen(body.txattrcreate.name, P9_NAME_SIZE);
    case TSETVMCONTEXTID:
    case TCLUNK:
      return 11;
    case TTLSHANDSHAKE:
      return 7;
    case TRPC:
    case RRPC:
      // Added in 64 bits, so a count close to the 32-bit limit does not wrap to a small size.
      return 11 + uint64_t{body.rpc.count};
    case TWALKX: {
      const P9CmdTWalk* w = body.twalk;
      // The limit keeps the loop inside wnames; the encoder refuses the same records.
      if (w == nullptr || w->nwname > P9_MAX_WALK_ELEMS) {
        return P9_SIZE_UNKNOWN;
      }
      uint64_t size = 17;
      for (uint16_t i = 0; i < w->nwname; i++) {
        // Starting from 17, the names "usr" and "lib" add 5 each, for 27.
        size += 2 + StrLen(w->wnames[i], P9_NAME_SIZE);
      }
      return size;
    }
    case TSETCLIENTUUID:
    case TSETROOTMCSUUID:
      return 23;
    case TVERSION:
      // 7 + 4 + 2 = 13, so "9P2000.L" with its 8 characters gives 21.
      return 13 + StrLen(body.tversion.version, P9_VERSION_SIZE);
    case TATTACH:
      // 23 is the header, two fids, two string lengths and n_uname: 7 + 8 + 4 + 4.
      return 23 + StrLen(body.tattach.uname, P9_NAME_SIZE) +
             StrLen(body.tattach.aname, P9_NAME_SIZE);
    default:
      return P9_SIZE_UNKNOWN;
  }
}
