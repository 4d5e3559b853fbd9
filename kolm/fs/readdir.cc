// Directory reads into one reply buffer, from a cookie.
//
// Cookies: 0 is ".", 1 is "..", any other value an entry's hash word; each
// entry carries its cookie + 1 as its offset, and entries come in hash-word
// order, so a read from an entry's offset goes on after it.
//
// Fields every entry starts with (little-endian, packed):
//
//   offset  width  field
//   0       8      qid path: the inode number
//   8       4      qid version: low 32 bits of the stat record's gen
//   12      1      qid type: 0x80 dir, 0 file, 2 link, 4 other
//   13      8      offset: cookie + 1
//   21      1      POSIX type of the mode (KOLM_DT_*)
//
// Plain format: an 8-byte header {u32 bytes, u32 entries}, then entry i at
// 8 + 278 i: the 22 bytes, the name NUL-padded to 256 bytes. Each entry adds
// 280 to the header's byte count and to the reply's bytes used; at most 128.
//
// Plus format: entries appended at the reply's bytes used, their count in
// the buffer's first u32, byte 5 set to 1 at the end of the directory. Each:
//
//   0       22     the fields above
//   22      2      name length n
//   24      n      name, no terminator
//   24+n    4      errno of fetching the attributes
//   28+n    132    when it is 0: mode, uid, gid (u32), then nlink, rdev,
//                  size, blksize, blocks, atime, mtime, ctime and btime
//                  (seconds, nanoseconds), gen, data version (u64)
#include "kolm/fs/readdir.h"

#include <cerrno>
#include <cstring>
#include <map>

#include "kolm/fs/attr.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/session.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/trees/tree_callbacks.h"

namespace {

using KOLMLogical::Session;

constexpr size_t kQidPathOffset = 0;
constexpr size_t kQidVersionOffset = 8;
constexpr size_t kQidTypeOffset = 12;
constexpr size_t kNextOffset = 13;
constexpr size_t kPosixOffset = 21;
constexpr size_t kCommonSize = 22;
constexpr size_t kPlainNameSize = KOLM_READDIR_SLOT_SIZE - kCommonSize;  // 256
constexpr size_t kPlusEndByte = 5;
constexpr size_t kAttrSize = 132;
static_assert(kPlainNameSize == P9_NAME_SIZE);
static_assert(KOLM_READDIR_SLOT_SIZE == sizeof(P9DirEntry));
static_assert(kAttrSize == sizeof(P9ObjectAttr));
// The largest plus entry: the fields, the name length, the errno, the
// attributes, besides the name.
static_assert(kCommonSize + 2 + 4 + kAttrSize == KOLM_READDIR_PLUS_ENTRY_ROOM);

constexpr const char* kDefaultName = "default";

// What an entry shows of its object.
struct EntryHead {
  uint64_t inode;
  uint32_t version;
  uint8_t posix;
};

void EncodeHead(const EntryHead& head, uint64_t cookie, uint8_t* out) {
  KOLMStoreLE64(out + kQidPathOffset, head.inode);
  KOLMStoreLE32(out + kQidVersionOffset, head.version);
  out[kQidTypeOffset] = static_cast<uint8_t>(KOLMQidTypeOfPosix(head.posix));
  KOLMStoreLE64(out + kNextOffset, cookie + 1);
  out[kPosixOffset] = head.posix;
}

void EncodeAttr(const P9ObjectAttr& a, uint8_t* out) {
  KOLMStoreLE32(out + 0, a.mode);
  KOLMStoreLE32(out + 4, a.uid);
  KOLMStoreLE32(out + 8, a.gid);
  const uint64_t words[] = {a.nlink,      a.rdev,       a.size,       a.blksize,    a.blocks,
                            a.atime_sec,  a.atime_nsec, a.mtime_sec,  a.mtime_nsec, a.ctime_sec,
                            a.ctime_nsec, a.btime_sec,  a.btime_nsec, a.gen,        a.data_version};
  static_assert(12 + sizeof(words) == kAttrSize);
  for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); i++) {
    KOLMStoreLE64(out + 12 + 8 * i, words[i]);
  }
}

uint32_t PlainCount(const KOLMReadDirReply* reply) { return KOLMLoadLE32(reply->buffer + 4); }

bool Full(const KOLMReadDirReply* reply) {
  return reply->stopped || (!reply->plus && PlainCount(reply) >= KOLM_READDIR_MAX_ENTRIES);
}

std::string EscapeName(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Appends one entry. `entryPosix` is the type the directory entry records,
// shown for an object without a stat record, which is logged and reported
// (plus format: errno ENOENT) instead of failing the read.
TSK_ReturnStatus FillEntry(Session* session, KOLMFSContext* server, uint64_t objId, uint64_t cookie,
                           const std::string& name, uint8_t entryPosix, KOLMReadDirReply* reply) {
  KOLMFileSysTreeValStat stat;
  TSK_ReturnStatus status = KOLMGetStat(session, objId, &stat);
  const bool noStat = status == TSK_NOT_FOUND;
  if (status != TSK_OK && !noStat) {
    return status;
  }
  if (name.size() > KOLMFileSysMaxNameLen) {
    return TSK_NAME_TOO_LONG;
  }
  EntryHead head;
  head.inode = KOLMComputeInode(session, objId);
  head.version = noStat ? 0 : static_cast<uint32_t>(stat.gen);
  head.posix = noStat ? entryPosix : KOLMPosixTypeOfMode(stat.mode);

  if (reply->plus) {
    if (reply->capacity < uint64_t{reply->used} + name.size() + KOLM_READDIR_PLUS_ENTRY_ROOM) {
      reply->stopped = true;
      return TSK_OK;
    }
    if (noStat) {
      Log("FS: %s: readdir: entry '%s' names object %lu, which has no stat record\n",
          session->LogName(), EscapeName(name).c_str(), static_cast<unsigned long>(objId));
    }
    uint8_t* out = reply->buffer + reply->used;
    EncodeHead(head, cookie, out);
    KOLMStoreLE16(out + kCommonSize, static_cast<uint16_t>(name.size()));
    std::memcpy(out + kCommonSize + 2, name.data(), name.size());
    uint8_t* errnoAt = out + kCommonSize + 2 + name.size();
    P9ObjectAttr attr{};
    int err = ENOENT;
    if (!noStat) {
      err = TSK_ReturnStatusToErrno(
          KOLMGetAttr(server, session, objId, &attr, nullptr, nullptr, false));
    }
    KOLMStoreLE32(errnoAt, static_cast<uint32_t>(err));
    size_t size = kCommonSize + 2 + name.size() + 4;
    if (err == 0) {
      EncodeAttr(attr, errnoAt + 4);
      size += kAttrSize;
    }
    reply->used += static_cast<uint32_t>(size);
    KOLMStoreLE32(reply->buffer, KOLMLoadLE32(reply->buffer) + 1);
    return TSK_OK;
  }

  const uint32_t count = PlainCount(reply);
  if (uint64_t{reply->used} + KOLM_READDIR_SLOT_STRIDE > reply->capacity ||
      count >= KOLM_READDIR_MAX_ENTRIES) {
    reply->stopped = true;
    return TSK_OK;
  }
  if (noStat) {
    Log("FS: %s: readdir: entry '%s' names object %lu, which has no stat record\n",
        session->LogName(), EscapeName(name).c_str(), static_cast<unsigned long>(objId));
  }
  uint8_t* out = reply->buffer + KOLM_READDIR_HEADER_SIZE + size_t{KOLM_READDIR_SLOT_SIZE} * count;
  EncodeHead(head, cookie, out);
  std::memset(out + kCommonSize, 0, kPlainNameSize);
  std::memcpy(out + kCommonSize, name.data(), name.size());
  reply->used += KOLM_READDIR_SLOT_STRIDE;
  KOLMStoreLE32(reply->buffer, KOLMLoadLE32(reply->buffer) + KOLM_READDIR_SLOT_STRIDE);
  KOLMStoreLE32(reply->buffer + 4, count + 1);
  return TSK_OK;
}

// The volume whose snapshots a directory of the management volume lists:
// the directory is named by the volume's UUID text. All zero when it is not.
ZARNUUID ListedVolume(Session* session, uint64_t dirId) {
  ZARNUUID volume;
  uint64_t parent = 0;
  KOLMNameHash word = 0;
  if (KOLMLookupParentDir(session, dirId, &parent, &word) != TSK_OK || parent == 0) {
    return volume;
  }
  KOLMFileSysTreeVal val;
  if (session->FSLookup(KOLMFileSysTreeKey::Make(parent, KEY_DIRENT, word), &val) != TSK_OK) {
    return volume;
  }
  KOLMFileSysTreeValDir rec;
  if (KOLMFileSysTreeValDir::Decode(val.bytes, sizeof val.bytes, &rec) != TSK_OK ||
      KOLMUUIDFromString(rec.name, &volume) != TSK_OK) {
    return ZARNUUID();
  }
  return volume;
}

}  // namespace

TSK_ReturnStatus KOLMReadDirFillEntry(KOLMLogical::Session* session, KOLMFSContext* server,
                                      uint64_t objId, uint64_t cookie, const std::string& name,
                                      KOLMReadDirReply* reply) {
  return FillEntry(session, server, objId, cookie, name, KOLM_DT_UNKNOWN, reply);
}

TSK_ReturnStatus KOLMReadDir(KOLMLogical::Session* session, uint64_t dirId, uint64_t cookie,
                             KOLMFSContext* server, KOLMReadDirReply* reply, bool hideDefault,
                             const std::set<uint64_t>* snapIds) {
  KOLMFSNodeCache::Entry* dirNode = nullptr;
  TSK_ReturnStatus status = session->FSGetShared(dirId, &dirNode);
  if (status != TSK_OK) {
    return status;
  }

  // Name -> snapshot id of the listed volume, copied before the scan.
  std::map<std::string, uint64_t> snapByName;
  if (snapIds != nullptr) {
    const ZARNUUID volume = ListedVolume(session, dirId);
    if (volume.IsNone()) {
      Log("FS: %s: readdir of snapshots: directory %lu is not named by a volume\n",
          session->LogName(), static_cast<unsigned long>(dirId));
    } else {
      for (const auto& [id, name] : server->GetSnapNames(volume)) {
        snapByName.emplace(name, id);
      }
    }
  }

  if (cookie == 0) {
    status = FillEntry(session, server, dirId, 0, ".", KOLM_DT_DIR, reply);
    if (status != TSK_OK || Full(reply)) {
      return status;
    }
  }
  if (cookie <= 1) {
    uint64_t parent = 0;
    status = KOLMLookupParentDir(session, dirId, &parent, nullptr);
    if (status == TSK_OK) {
      status = FillEntry(session, server, parent, 1, "..", KOLM_DT_DIR, reply);
    }
    if (status != TSK_OK || Full(reply)) {
      return status;
    }
  }

  KOLMFSExtentCache::StackedIterator it;
  status = session->FSScan(KOLMFileSysTreeKey::Make(dirId, KEY_DIRENT, cookie < 2 ? 2 : cookie),
                           KOLMFileSysTreeKey::Make(dirId, KEY_XATTR_DIR, 0), &it);
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMFileSysInterval& cur = it.Current();
    KOLMFileSysTreeValDir rec;
    status = KOLMFileSysTreeValDir::Decode(cur.value.bytes, sizeof cur.value.bytes, &rec);
    if (status != TSK_OK) {
      return status;
    }
    bool skip = rec.objId == KOLM_KOLM_DIR_OBJ_ID || (hideDefault && rec.name == kDefaultName);
    if (!skip && snapIds != nullptr) {
      const auto named = snapByName.find(rec.name);
      skip = named == snapByName.end() || snapIds->count(named->second) != 0;
    }
    if (!skip) {
      status = FillEntry(session, server, rec.objId, cur.start.word1(), rec.name, rec.posix, reply);
      if (status != TSK_OK || Full(reply)) {
        return status;
      }
    }
    status = it.AdvanceThroughUndefined();
  }
  if (status == TSK_OK && reply->plus && dirId != KOLM_SNAPSHOT_DIR_OBJ_ID && snapIds == nullptr) {
    reply->buffer[kPlusEndByte] = 1;
  }
  return status;
}
