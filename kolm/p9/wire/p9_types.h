// The 9P2000.X message catalogue: frame header, message type numbers and
// names, the body record of every message layout and the decoded message
// descriptor P9CmdDesc. Plain data and pure functions, shared by the server,
// the proxy and the clients; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kolm/runtime/global_id.h"
#include "kolm/runtime/uuid.h"

// Frame header, first in every frame, little-endian, no padding:
//
//   offset  width  field
//   0       4      size   length of the whole frame, this field included
//   4       1      type   a P9CmdType
//   5       2      tag    chosen by the client, echoed by the reply; NOTAG 0xFFFF
//   7              body
//
// Strings travel as a u16 count and that many bytes (no NUL); a qid as type
// u8, version u32, path u64; every integer is unsigned little-endian.
constexpr uint32_t P9_HEADER_SIZE = 7;
constexpr uint32_t P9_SIZE_OFFSET = 0;
constexpr uint32_t P9_TYPE_OFFSET = 4;
constexpr uint32_t P9_TAG_OFFSET = 5;
constexpr uint16_t P9_NOTAG = 0xFFFF;

// Destination sizes of strings (a received string must be shorter).
constexpr size_t P9_NAME_SIZE = 256;
constexpr size_t P9_SYMTGT_SIZE = 4096;
constexpr size_t P9_VERSION_SIZE = 64;

// Limits of the counted lists, fixed by the records.
constexpr uint32_t P9_MAX_WALK_ELEMS = 16;
constexpr uint32_t P9_MAX_DIR_ENTRIES = 128;
constexpr uint32_t P9_MAX_CLAIM_TAGS = 1024;
constexpr uint32_t P9_MAX_PAGES = 1024;
constexpr uint32_t P9_MAX_SHM_ENTRIES = 1024;
constexpr uint32_t P9_PAGE_SIZE = 4096;

constexpr size_t P9_UUID_SIZE = 16;
constexpr size_t P9_GLOBAL_ID_SIZE = KOLMGlobalId::kBinarySize;

// Requests are even, each reply is its request plus one; RLERROR answers any
// request. Numbers without a name here are "unknown P9 cmd".
enum P9CmdType : uint8_t {
  TLERROR = 6,
  RLERROR = 7,
  TSTATFS = 8,
  RSTATFS = 9,
  TLOPEN = 12,
  RLOPEN = 13,
  TLCREATE = 14,
  RLCREATE = 15,
  TSYMLINK = 16,
  RSYMLINK = 17,
  TMKNOD = 18,
  RMKNOD = 19,
  TRENAME = 20,
  RRENAME = 21,
  TREADLINK = 22,
  RREADLINK = 23,
  TGETATTR = 24,
  RGETATTR = 25,
  TSETATTR = 26,
  RSETATTR = 27,
  TXATTRWALK = 30,
  RXATTRWALK = 31,
  TXATTRCREATE = 32,
  RXATTRCREATE = 33,
  TREADDIR = 40,
  RREADDIR = 41,
  TFSYNC = 50,
  RFSYNC = 51,
  TLOCK = 52,
  RLOCK = 53,
  TGETLOCK = 54,
  RGETLOCK = 55,
  TLINK = 70,
  RLINK = 71,
  TMKDIR = 72,
  RMKDIR = 73,
  TRENAMEAT = 74,
  RRENAMEAT = 75,
  TUNLINKAT = 76,
  RUNLINKAT = 77,
  // Dialect messages.
  TSETVMCONTEXTID = 80,
  RSETVMCONTEXTID = 81,
  TTLSHANDSHAKE = 82,
  RTLSHANDSHAKE = 83,
  TRPC = 84,
  RRPC = 85,
  TWALKX = 86,
  RWALKX = 87,
  TLCREATEX = 88,
  RLCREATEX = 89,
  TSETCLIENTUUID = 90,
  RSETCLIENTUUID = 91,
  TCLAIMTAGS = 92,
  RCLAIMTAGS = 93,
  TSETROOTMCSUUID = 94,
  RSETROOTMCSUUID = 95,
  TREADX = 96,
  RREADX = 97,
  TWRITEX = 98,
  RWRITEX = 99,
  // Classic messages.
  TVERSION = 100,
  RVERSION = 101,
  TAUTH = 102,
  RAUTH = 103,
  TATTACH = 104,
  RATTACH = 105,
  TERROR = 106,
  RERROR = 107,
  TFLUSH = 108,
  RFLUSH = 109,
  TWALK = 110,
  RWALK = 111,
  TOPEN = 112,
  ROPEN = 113,
  TCREATE = 114,
  RCREATE = 115,
  TREAD = 116,
  RREAD = 117,
  TWRITE = 118,
  RWRITE = 119,
  TCLUNK = 120,
  RCLUNK = 121,
  TREMOVE = 122,
  RREMOVE = 123,
  TSTAT = 124,
  RSTAT = 125,
  TWSTAT = 126,
  RWSTAT = 127,
  // Dialect messages.
  TSHMMAP = 128,
  RSHMMAP = 129,
  TSHMUNMAP = 130,
  RSHMUNMAP = 131,
  TXATTRSET = 132,
  RXATTRSET = 133,
  // Shared-memory slot operations: never in a frame.
  TSYMLINKX = 134,
  RSYMLINKX = 135,
  TXATTRSETX = 136,
  RXATTRSETX = 137,
  TXATTRGETX = 138,
  RXATTRGETX = 139,
  TREADDIRX = 140,
  RREADDIRX = 141,
  TREADLINKX = 142,
  RREADLINKX = 143,
  TSHMCMD = 144,
  RSHMCMD = 145,
  // Number of type slots; the size of every table indexed by type.
  MAX_CMD_ID = 146,
};

// Qid type byte.
enum class P9QidType : uint8_t {
  FILE = 0,
  LINK = 1,
  SYMLINK = 2,
  TMP = 4,
  AUTH = 8,
  MOUNT = 0x10,
  EXCL = 0x20,
  APPEND = 0x40,
  DIR = 0x80,
};

// Negotiated dialect of a connection; the version string carries the text.
enum class P9Protocol : uint8_t {
  L = 0,    // "9P2000.L"
  X = 1,    // "9P2000.X"
  XR = 2,   // "9P2000.XR"
  XRS = 3,  // "9P2000.XRS"
  UNKNOWN = 4,
};
// Version text of a dialect; null for UNKNOWN.
const char* P9ProtocolName(P9Protocol protocol);

// Lock type byte of TLOCK and TGETLOCK, status byte of RLOCK.
enum P9LockType : uint8_t {
  P9_LOCK_TYPE_RDLCK = 0,
  P9_LOCK_TYPE_WRLCK = 1,
  P9_LOCK_TYPE_UNLCK = 2
};
enum P9LockStatus : uint8_t {
  P9_LOCK_SUCCESS = 0,
  P9_LOCK_BLOCKED = 1,
  P9_LOCK_ERROR = 2,
  P9_LOCK_GRACE = 3,
};

// Flag bit of TSHMMAP: the region holds the completion ring.
constexpr uint32_t P9_SHMMAP_FLAG_COMPLETION_RING = 1;

// The body records. Members are in wire order unless noted; strings are
// NUL-terminated arrays of their destination size. The records are packed so
// that arrays of qids and directory entries lie back to back and the
// out-of-line sizes are those of the members end to end. Read and write
// members by value (never take the address of a wider-than-byte member).
#pragma pack(push, 1)

// In memory path first; on the wire type, version, path.
struct P9Qid {
  uint64_t path;
  uint32_t version;
  uint8_t type;
};
static_assert(sizeof(P9Qid) == 13);

// The 132-byte attribute block of RGETATTR, in wire order.
struct P9ObjectAttr {
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint64_t nlink;
  uint64_t rdev;
  uint64_t size;
  uint64_t blksize;
  uint64_t blocks;
  uint64_t atime_sec;
  uint64_t atime_nsec;
  uint64_t mtime_sec;
  uint64_t mtime_nsec;
  uint64_t ctime_sec;
  uint64_t ctime_nsec;
  uint64_t btime_sec;
  uint64_t btime_nsec;
  uint64_t gen;
  uint64_t data_version;
};
static_assert(sizeof(P9ObjectAttr) == 132);

// The RSTATFS body.
struct P9FSAttr {
  uint32_t type;
  uint32_t bsize;
  uint64_t blocks;
  uint64_t bfree;
  uint64_t bavail;
  uint64_t files;
  uint64_t ffree;
  uint64_t fsid;
  uint32_t namelen;
};
static_assert(sizeof(P9FSAttr) == 60);

struct P9CmdRLError {
  uint32_t ecode;
};
struct P9CmdTStatfs {
  uint32_t fid;
};
struct P9CmdTLOpen {
  uint32_t fid;
  uint32_t flags;
};
struct P9CmdRLOpen {
  P9Qid qid;
  uint32_t iounit;
};
// TLCREATE and TLCREATEX.
struct P9CmdTLCreate {
  uint32_t fid;
  char name[P9_NAME_SIZE];
  uint32_t flags;
  uint32_t mode;
  uint32_t gid;
};
struct P9CmdRLCreate {
  P9Qid qid;
  uint32_t iounit;
};
// Out-of-line.
struct P9CmdTSymlink {
  uint32_t fid;
  char name[P9_NAME_SIZE];
  char symtgt[P9_SYMTGT_SIZE];
  uint32_t gid;
};
static_assert(sizeof(P9CmdTSymlink) == 4360);
struct P9CmdRSymlink {
  P9Qid qid;
};
struct P9CmdTMkNod {
  uint32_t dfid;
  char name[P9_NAME_SIZE];
  uint32_t mode;
  uint32_t major;
  uint32_t minor;
  uint32_t gid;
};
struct P9CmdRMkNod {
  P9Qid qid;
};
struct P9CmdTReadlink {
  uint32_t fid;
};
// Out-of-line.
struct P9CmdRReadlink {
  char target[P9_SYMTGT_SIZE];
};
static_assert(sizeof(P9CmdRReadlink) == 4096);
struct P9CmdTGetAttr {
  uint32_t fid;
  uint64_t request_mask;
};
struct P9CmdRGetAttr {
  uint64_t valid;
  P9Qid qid;
  P9ObjectAttr attr;
};
// The wire carries fid, valid, mode, uid, gid, size and the four access and
// modification time words.
struct P9CmdTSetAttr {
  uint32_t fid;
  uint32_t valid;
  P9ObjectAttr attr;
};
struct P9CmdTXAttrWalk {
  uint32_t fid;
  uint32_t newfid;
  char name[P9_NAME_SIZE];
};
struct P9CmdRXAttrWalk {
  uint64_t size;
};
struct P9CmdTXAttrCreate {
  uint32_t fid;
  char name[P9_NAME_SIZE];
  uint64_t attr_size;
  uint32_t flags;
};
struct P9CmdTReaddir {
  uint32_t fid;
  uint64_t offset;
  uint32_t count;
};
// One directory entry: 24 + name length bytes on the wire.
struct P9DirEntry {
  P9Qid qid;
  uint64_t offset;  // directory offset of the next entry
  uint8_t type;
  char name[P9_NAME_SIZE];
};
static_assert(sizeof(P9DirEntry) == 278);
constexpr uint32_t P9_DIR_ENTRY_FIXED_SIZE = 24;
// Out-of-line. Encoding computes count from the entries.
struct P9CmdRReaddir {
  uint32_t count;
  uint32_t numEntries;
  P9DirEntry entries[P9_MAX_DIR_ENTRIES];
};
static_assert(sizeof(P9CmdRReaddir) == 35592);
struct P9CmdTFSync {
  uint32_t fid;
};
// Member order of its own; the wire order is fid, type, flags, start,
// length, proc_id, client_id.
struct P9CmdTLock {
  uint64_t start;
  uint64_t length;
  uint32_t fid;
  uint32_t flags;
  uint32_t proc_id;
  uint8_t type;
  char client_id[P9_NAME_SIZE];
};
struct P9CmdRLock {
  uint8_t status;
};
// Member order of its own; the wire order is fid, type, start, length,
// proc_id, client_id.
struct P9CmdTGetLock {
  uint64_t start;
  uint64_t length;
  uint32_t fid;
  uint32_t proc_id;
  uint8_t type;
  char client_id[P9_NAME_SIZE];
};
struct P9CmdRGetLock {
  uint8_t type;
  uint64_t start;
  uint64_t length;
  uint32_t proc_id;
  char client_id[P9_NAME_SIZE];
};
struct P9CmdTLink {
  uint32_t dfid;
  uint32_t fid;
  char name[P9_NAME_SIZE];
};
struct P9CmdTMkdir {
  uint32_t dfid;
  char name[P9_NAME_SIZE];
  uint32_t mode;
  uint32_t gid;
};
struct P9CmdRMkdir {
  P9Qid qid;
};
struct P9CmdTRenameAt {
  uint32_t olddirfid;
  char oldname[P9_NAME_SIZE];
  uint32_t newdirfid;
  char newname[P9_NAME_SIZE];
};
struct P9CmdTUnlinkAt {
  uint32_t dirfid;
  char name[P9_NAME_SIZE];
  uint32_t flags;
};
struct P9CmdTSetVMContextID {
  uint32_t wexad;
};
struct P9CmdRSetVMContextID {
  uint64_t handle;  // 0 when no memory context of that id is known
};
// TRPC and RRPC: the JSON text, not NUL-terminated. After decoding, data
// points into the received frame.
struct P9CmdRpc {
  uint32_t count;
  const uint8_t* data;
};
using P9CmdTRpc = P9CmdRpc;
using P9CmdRRpc = P9CmdRpc;
// TWALK and TWALKX; out-of-line.
struct P9CmdTWalk {
  uint32_t fid;
  uint32_t newfid;
  uint16_t nwname;
  char wnames[P9_MAX_WALK_ELEMS][P9_NAME_SIZE];
};
static_assert(sizeof(P9CmdTWalk) == 4106);
struct P9CmdRWalk {
  uint16_t nwqid;
  P9Qid wqids[P9_MAX_WALK_ELEMS];
};
// The global id is the 32-byte binary form of a KOLMGlobalId.
struct P9CmdRWalkX {
  uint16_t nwqid;
  P9Qid wqids[P9_MAX_WALK_ELEMS];
  uint8_t globalId[P9_GLOBAL_ID_SIZE];
};
struct P9CmdRLCreateX {
  P9Qid qid;
  uint32_t iounit;
  uint8_t globalId[P9_GLOBAL_ID_SIZE];
};
// The 16 bytes of a ZARNUUID in memory order.
struct P9CmdTSetClientUUID {
  uint8_t clientUUID[P9_UUID_SIZE];
};
struct P9CmdTSetRootMCSUUID {
  uint8_t uuid[P9_UUID_SIZE];
};
// Out-of-line.
struct P9CmdTClaimTags {
  uint32_t numtags;
  uint16_t tags[P9_MAX_CLAIM_TAGS];
};
static_assert(sizeof(P9CmdTClaimTags) == 2052);
// TREADX and TWRITEX; out-of-line. A page number times 4096 is the page's
// address in the client's memory; start is the data's offset in the first page.
struct P9CmdTReadX {
  uint32_t fid;
  uint64_t off;
  uint32_t size;
  uint32_t start;
  uint32_t npages;
  uint64_t pages[P9_MAX_PAGES];
};
static_assert(sizeof(P9CmdTReadX) == 8216);
using P9CmdTWriteX = P9CmdTReadX;
// RREADX, RWRITEX and RWRITE.
struct P9CmdRCount {
  uint32_t count;
};
using P9CmdRReadX = P9CmdRCount;
using P9CmdRWriteX = P9CmdRCount;
using P9CmdRWrite = P9CmdRCount;
// TVERSION and RVERSION.
struct P9CmdTVersion {
  uint32_t msize;
  char version[P9_VERSION_SIZE];
};
struct P9CmdTAttach {
  uint32_t fid;
  uint32_t afid;
  char uname[P9_NAME_SIZE];
  char aname[P9_NAME_SIZE];
  uint32_t n_uname;
};
static_assert(sizeof(P9CmdTAttach) == 524);
struct P9CmdRAttach {
  P9Qid qid;
};
struct P9CmdTFlush {
  uint16_t oldtag;
};
struct P9CmdTRead {
  uint32_t fid;
  uint64_t offset;
  uint32_t count;
};
// After decoding, data points into the received frame.
struct P9CmdRRead {
  uint32_t count;
  const uint8_t* data;
};
struct P9CmdTWrite {
  uint32_t fid;
  uint64_t offset;
  uint32_t count;
  const uint8_t* data;
};
struct P9CmdTClunk {
  uint32_t fid;
};
// TSHMMAP and TSHMUNMAP; out-of-line. Each entry is a page number standing
// for entrySize bytes of consecutive pages.
struct P9CmdTShmMap {
  uint32_t flags;
  uint32_t entrySize;
  uint32_t numEntries;
  uint64_t entries[P9_MAX_SHM_ENTRIES];
};
static_assert(sizeof(P9CmdTShmMap) == 8204);
using P9CmdTShmUnmap = P9CmdTShmMap;
// `reserved` is the byte between flags and the value; the server ignores it.
struct P9CmdTXAttrSet {
  uint32_t fid;
  char name[P9_NAME_SIZE];
  uint64_t attr_size;
  uint32_t flags;
  uint8_t reserved;
  const uint8_t* value;
};

#pragma pack(pop)

// Size of the inline body area: the largest inline record is TATTACH's.
constexpr size_t P9_INLINE_BODY_SIZE = 528;

// The decoded message. For a type with an out-of-line body, body holds the
// pointer (the same as bodyAlloc); the allocation is always found and freed
// through bodyAlloc, since an RLERROR reply may overwrite the start of body.
struct P9CmdDesc {
  uint8_t type;
  uint16_t tag;
  // On a reply the server builds: bytes available for its body; 0 elsewhere.
  uint32_t maxReplyBody;
  void* bodyAlloc;
  uint64_t bodyAllocSize;
  union Body {
    uint8_t raw[P9_INLINE_BODY_SIZE];
    P9CmdRLError rlerror;
    P9CmdTStatfs tstatfs;
    P9FSAttr rstatfs;
    P9CmdTLOpen tlopen;
    P9CmdRLOpen rlopen;
    P9CmdTLCreate tlcreate;  // also TLCREATEX
    P9CmdRLCreate rlcreate;
    P9CmdTSymlink* tsymlink;
    P9CmdRSymlink rsymlink;
    P9CmdTMkNod tmknod;
    P9CmdRMkNod rmknod;
    P9CmdTReadlink treadlink;
    P9CmdRReadlink* rreadlink;
    P9CmdTGetAttr tgetattr;
    P9CmdRGetAttr rgetattr;
    P9CmdTSetAttr tsetattr;
    P9CmdTXAttrWalk txattrwalk;
    P9CmdRXAttrWalk rxattrwalk;
    P9CmdTXAttrCreate txattrcreate;
    P9CmdTReaddir treaddir;
    P9CmdRReaddir* rreaddir;
    P9CmdTFSync tfsync;
    P9CmdTLock tlock;
    P9CmdRLock rlock;
    P9CmdTGetLock tgetlock;
    P9CmdRGetLock rgetlock;
    P9CmdTLink tlink;
    P9CmdTMkdir tmkdir;
    P9CmdRMkdir rmkdir;
    P9CmdTRenameAt trenameat;
    P9CmdTUnlinkAt tunlinkat;
    P9CmdTSetVMContextID tsetvmcontextid;
    P9CmdRSetVMContextID rsetvmcontextid;
    P9CmdRpc rpc;       // TRPC and RRPC
    P9CmdTWalk* twalk;  // also TWALKX
    P9CmdRWalk rwalk;
    P9CmdRWalkX rwalkx;
    P9CmdRLCreateX rlcreatex;
    P9CmdTSetClientUUID tsetclientuuid;
    P9CmdTSetRootMCSUUID tsetrootmcsuuid;
    P9CmdTClaimTags* tclaimtags;
    P9CmdTReadX* treadx;     // also TWRITEX
    P9CmdRCount rcount;      // RREADX, RWRITEX, RWRITE
    P9CmdTVersion tversion;  // also RVERSION
    P9CmdTAttach tattach;
    P9CmdRAttach rattach;
    P9CmdTFlush tflush;
    P9CmdTRead tread;
    P9CmdRRead rread;
    P9CmdTWrite twrite;
    P9CmdTClunk tclunk;
    P9CmdTShmMap* tshmmap;  // also TSHMUNMAP
    P9CmdTXAttrSet txattrset;
  } body;
};
static_assert(sizeof(P9CmdDesc::Body) == P9_INLINE_BODY_SIZE);

// Clears type, tag, maxReplyBody, the body allocation and the first 8 bytes
// of body. Every builder of a descriptor calls it first.
void P9Cmd_Init(P9CmdDesc* desc);
// Size of the out-of-line body of `type` (TSYMLINK, RREADLINK, RREADDIR,
// TWALK, TWALKX, TCLAIMTAGS, TREADX, TWRITEX, TSHMMAP, TSHMUNMAP); 0 for every
// other value.
uint64_t P9Cmd_GetDescAllocSize(uint8_t type);
// Name of a message type ("MAX_CMD_ID" for 146); "unknown P9 cmd" for any
// unnamed number. The one name table of every 9P log line.
const char* P9Cmd_TypeName(uint8_t type);

// Allocates (KOLMAlloc) the out-of-line body of desc->type when it has one
// and stores it as bodyAlloc and as the body pointer. REQUIRES: no body yet.
void P9Cmd_AllocBody(P9CmdDesc* desc);
// Frees the out-of-line body through bodyAlloc and clears the pointers.
void P9Cmd_FreeBody(P9CmdDesc* desc);

// A descriptor that owns its out-of-line body, with the whole body zeroed:
// for code that builds a message on the stack.
class P9CmdDescHolder {
 public:
  explicit P9CmdDescHolder(uint8_t type, uint16_t tag = P9_NOTAG) {
    P9Cmd_Init(&desc_);
    std::memset(&desc_.body, 0, sizeof(desc_.body));
    desc_.type = type;
    desc_.tag = tag;
    P9Cmd_AllocBody(&desc_);
  }
  ~P9CmdDescHolder() { P9Cmd_FreeBody(&desc_); }
  P9CmdDescHolder(const P9CmdDescHolder&) = delete;
  P9CmdDescHolder& operator=(const P9CmdDescHolder&) = delete;

  P9CmdDesc* get() { return &desc_; }
  P9CmdDesc* operator->() { return &desc_; }
  P9CmdDesc& operator*() { return desc_; }

 private:
  P9CmdDesc desc_;
};

// UUID and global-id fields of the dialect records.
inline void P9SetUUID(uint8_t out[P9_UUID_SIZE], const ZARNUUID& uuid) {
  std::memcpy(out, &uuid, P9_UUID_SIZE);
}
inline ZARNUUID P9GetUUID(const uint8_t in[P9_UUID_SIZE]) {
  ZARNUUID uuid;
  std::memcpy(&uuid, in, P9_UUID_SIZE);
  return uuid;
}
inline void P9SetGlobalId(uint8_t out[P9_GLOBAL_ID_SIZE], const KOLMGlobalId& id) {
  id.Serialize(out);
}
inline KOLMGlobalId P9GetGlobalId(const uint8_t in[P9_GLOBAL_ID_SIZE]) {
  KOLMGlobalId id;
  id.Deserialize(in);
  return id;
}
