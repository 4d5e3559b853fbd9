// P9Conn: the file-server side of one 9P connection: its fid table, the
// volume snapshots those fids reach (each held open once, with a count), the
// identity the client announced, and the dispatcher that turns one decoded
// request into one reply. Each server connection embeds one, initialises it
// when the connection is handed over and exits it when the connection
// closes; the shared-memory command path uses the same fid table.
//
// Thread-safe: requests run concurrently on handler fibers; `mutex`
// ("p9conn") guards `fids`, `volumes` and the members the set-up requests
// set (which the shared-memory path reads), and no handler holds it across
// a volume operation: handlers copy a descriptor out, work on the copy and
// write it back. Open-object references and volume counts always move with
// the descriptor that is in the table, never with a handler's copy. Lock
// order: the VM handle table's mutex, then "p9conn", then the volume
// registry's locks; the lock table's and the context table's mutexes are
// never taken under "p9conn". Messages start with "9PCONN: ".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kolm/fs/xattr.h"
#include "kolm/p9/wire/p9_stats.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/global_id.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/vol_locator.h"

class KOLMFiber;
class KOLMServer;
class P9LockTable;
struct KOLMGuxContext;
struct KOLMShmRing;
struct P9ShmCmd;

// Bit 7 of a fid's property flags: a snapshot-difference pseudo-file, whose
// difference context is prop.ctx. Fids walked from it inherit both.
constexpr uint8_t P9_FID_PROP_SNAPDIFF_CTX = 0x80;

// Bit 0 of a fid's second property flag byte: the management volume's
// "globalid" directory, below which names are global ids.
constexpr uint8_t P9_FID_PROP2_GLOBALID_DIR = KOLMFidProp::kGlobalIdDir;

// The crash point of a snapshot taken by a mkdir, once it is made.
constexpr uint32_t P9_CRASH_POINT_SNAPSHOT_MKDIR = 17;

// The snapshot id that stands for every snapshot of a volume.
constexpr uint64_t P9_ALL_SNAPSHOTS = 0x7FFFFFFFFFFFFFFFull;

// Message sizes TVERSION settles on: a larger msize is cut to the maximum;
// a smaller one than the minimum would leave frames too small for the
// set-up replies and is refused.
constexpr uint32_t P9_MAX_MSIZE = 65536;
constexpr uint32_t P9_MIN_MSIZE = 4096;

// The server connection's TLS accept, as TTLSHANDSHAKE needs it. The server
// connection that carries a P9Conn installs itself as `tlsAcceptor`.
class P9TLSAcceptor {
 public:
  virtual ~P9TLSAcceptor() = default;
  // Arms the server side of TLS: the accept starts once the RTLSHANDSHAKE
  // being built has been written in plain text. False when the connection
  // cannot take a handshake now (encrypted already, or one armed or under
  // way); the request is then refused like one without a certificate.
  virtual bool ArmTLSAccept() = 0;
};

// The server-side state of one fid.
struct P9FidDesc {
  // Closed once the fid's volume or snapshot was deleted (a stale fid).
  VolHandle volHandle;
  uint64_t objId = 0;
  // The second object whose open reference the fid holds (the value object
  // of an extended attribute); objId for ordinary fids.
  uint64_t rwObjId = 0;
  uint32_t uid = 0;  // from the attach, inherited by walks
  P9Qid qid{};
  KOLMFidProp prop;
  // An extended attribute being created through the fid, committed at clunk.
  std::string xattrName;
  // Opened with O_SYNC or O_DSYNC: each write is on stable storage before its reply.
  bool syncIO = false;
};

// A volume snapshot held open for a connection. Two locators that resolve to
// the same volume and snapshot share one key.
struct P9VolumeKey {
  ZARNUUID volumeUUID;
  uint64_t snapId = 0;

  bool operator==(const P9VolumeKey&) const = default;
};

// SipHash-2-4 under the default key of the 16 UUID bytes, then the 8 bytes of
// the snapshot id.
struct P9VolumeKeyHash {
  size_t operator()(const P9VolumeKey& key) const;
};

struct P9VolumeVal {
  VolHandle handle;
  int32_t refCount = 0;  // at least 1 while in the map
};

// Adds the nanoseconds of its scope to one statistics counter of the calling
// fiber manager (nothing off the managers' threads).
class ScopedTime {
 public:
  explicit ScopedTime(uint32_t counter);
  ~ScopedTime();
  ScopedTime(const ScopedTime&) = delete;
  ScopedTime& operator=(const ScopedTime&) = delete;

  uint64_t start;    // steady clock, nanoseconds
  uint32_t counter;  // a KOLMStat_ index
};

class P9Conn {
 public:
  // A request handler: fills the reply, answering ordinary failures itself
  // with FailCmdErrno; a status it returns is answered RLERROR EINVAL.
  using Handler = TSK_ReturnStatus (P9Conn::*)(const P9CmdDesc* request, P9CmdDesc* reply);
  // Stands in for the handler of one type (tests).
  using TestHandler =
      std::function<TSK_ReturnStatus(P9Conn* conn, const P9CmdDesc* request, P9CmdDesc* reply)>;

  using FidMap = std::unordered_map<uint32_t, P9FidDesc>;
  using VolumeMap = std::unordered_map<P9VolumeKey, P9VolumeVal, P9VolumeKeyHash>;

  P9Conn();
  // Exit, then the maps and the mutex go.
  ~P9Conn();
  P9Conn(const P9Conn&) = delete;
  P9Conn& operator=(const P9Conn&) = delete;

  // ---- life cycle ----

  // Opens and counts the server's management volume as mgmtVolHandle, copies
  // `name` (cut to 128 bytes) and sets the statistics prefix. Locks that
  // requests of this connection take live in `lockTable` (the 9P server's).
  // On failure the open's status, and the connection stays uninitialised;
  // TSK_INVALID_STATE when it is initialised already. On a fiber.
  TSK_ReturnStatus Init(KOLMServer* server, const char* name, uint32_t managerIdx,
                        P9LockTable* lockTable);
  // Takes the connection's VM handle out of the table and waits until no
  // slot command of RunShmCmdForVMHandle runs, then (only when
  // initialised) releases every fid's open-object reference and every lock
  // this connection took and closes every volume entry (the management
  // volume's too). On a fiber.
  void Exit();

  // ---- dispatch ----

  // Builds the reply to one decoded request: never fails, every outcome is
  // a reply descriptor. `maxReplyBody` is what the reply's body may use.
  // The reply's out-of-line body, when its type has one, is allocated here
  // and freed by the caller through bodyAlloc; the data of an RRPC (as of
  // an RREAD) is a KOLMAlloc buffer the caller frees after encoding.
  void ProcessCmd(const P9CmdDesc* request, uint32_t maxReplyBody, P9CmdDesc* reply);
  // Turns the reply into RLERROR `err` under the request's tag; the reply
  // keeps the body allocation it had.
  static void FailCmdErrno(const P9CmdDesc* request, uint32_t err, P9CmdDesc* reply);

  // ---- connection set-up requests ----
  // Each answers with its own reply or with RLERROR and returns TSK_OK.

  // Settles the dialect: one of the four exact version strings, else
  // protocol UNKNOWN and the version "unknown"; msize is cut to
  // P9_MAX_MSIZE. An msize below P9_MIN_MSIZE is refused with EINVAL and
  // changes nothing. The server connection takes its frame limit from the
  // RVERSION's msize.
  TSK_ReturnStatus HandleVersion(const P9CmdDesc* request, P9CmdDesc* reply);
  // Stores the client's UUID as given, under which tagged operations record
  // their outcomes.
  TSK_ReturnStatus HandleSetClientUUID(const P9CmdDesc* request, P9CmdDesc* reply);
  // Binds the virtual-machine context of the request's id, when the context
  // table knows it; the reply carries the connection's VM handle then (see
  // WithConnForVMHandle), else 0 and vmContext stays as it was.
  TSK_ReturnStatus HandleSetVMContextID(const P9CmdDesc* request, P9CmdDesc* reply);
  // RTLSHANDSHAKE when a certificate is loaded (tlsReady) and the acceptor,
  // if one is installed, armed its accept; else ENOKEY.
  TSK_ReturnStatus HandleTLSHandshake(const P9CmdDesc* request, P9CmdDesc* reply);
  // Releases the client's recorded tags through the server's registry; its
  // failure is answered with its errno.
  TSK_ReturnStatus HandleClaimTags(const P9CmdDesc* request, P9CmdDesc* reply);
  // Runs the JSON request through the server and answers its reply text. A
  // request frame over P9_MAX_MSIZE, or a reply that does not fit the
  // reply's body, is EFBIG.
  TSK_ReturnStatus HandleRpc(const P9CmdDesc* request, P9CmdDesc* reply);
  // Logs and answers RFLUSH; waiting for the flushed request is the server
  // connection's part.
  TSK_ReturnStatus HandleFlush(const P9CmdDesc* request, P9CmdDesc* reply);
  // RFSYNC, whatever the fid.
  TSK_ReturnStatus HandleFsync(const P9CmdDesc* request, P9CmdDesc* reply);
  // Puts everything the server acknowledged so far on stable storage (a client's fsync).
  TSK_ReturnStatus MakeDurable();
  // Marks a fid's writes synchronous (TLOPEN with O_SYNC or O_DSYNC).
  void SetFidSyncIO(uint32_t fid, bool on);

  // ---- file data, attributes, directories, extended attributes, locks ----
  // Each answers with its own reply or with RLERROR (an unknown fid EBADF, a
  // stale one ESTALE, a volume status its errno) and returns TSK_OK; a Local
  // worker takes the records and leaves the errno in *err (0: success).

  // TREAD: at most 65536 bytes, cut to what the reply's body holds (a short
  // read), from the source the fid's properties name; the data is a
  // KOLMAlloc buffer the caller frees after encoding. EINVAL for a fid that
  // is not a plain file.
  TSK_ReturnStatus HandleRead(const P9CmdDesc* request, P9CmdDesc* reply);
  // TREADX: into the client's pages through the context's cross descriptor.
  TSK_ReturnStatus HandleReadX(const P9CmdDesc* request, P9CmdDesc* reply);
  // TWRITE and TWRITEX: EACCES into a snapshot, the next-snapshot-id file or
  // a difference pseudo-file; EINVAL on a directory or symbolic link unless
  // the fid is an attribute fid, whose pending value is written. The reply
  // counts the whole request.
  TSK_ReturnStatus HandleWrite(const P9CmdDesc* request, P9CmdDesc* reply);
  TSK_ReturnStatus HandleWriteX(const P9CmdDesc* request, P9CmdDesc* reply);
  // The next page of a difference listing into `info`; *count the bytes
  // placed. A read past offset 0 reads nothing; fewer than 512 bytes is
  // TSK_BUFFER_TOO_SMALL. The differ is not built yet: a read that would
  // produce a page answers EOPNOTSUPP.
  TSK_ReturnStatus HandleDiffRead(const P9FidDesc& fidDesc, uint32_t fid, KOLMFileIOInfo* info,
                                  uint64_t* count);

  // TLOPEN: the fid's qid and iounit 0; O_TRUNC empties a plain file (EACCES
  // where writes are refused). A directory refuses write access, O_CREAT and
  // O_TRUNC (EISDIR), anything else O_DIRECTORY (ENOTDIR), as open(2) does;
  // nothing else is opened or checked.
  TSK_ReturnStatus HandleOpen(const P9CmdDesc* request, P9CmdDesc* reply);
  // TGETATTR: valid reports the requested fields that are filled.
  TSK_ReturnStatus HandleGetAttr(const P9CmdDesc* request, P9CmdDesc* reply);
  void HandleGetAttrLocal(const P9CmdTGetAttr& request, P9CmdRGetAttr* reply, int* err);
  // TSETATTR: an unknown or stale fid is EBADFD.
  TSK_ReturnStatus HandleSetAttr(const P9CmdDesc* request, P9CmdDesc* reply);
  void HandleSetAttrLocal(const P9CmdTSetAttr& request, int* err);
  TSK_ReturnStatus HandleStatfs(const P9CmdDesc* request, P9CmdDesc* reply);
  // TREADDIR: entries from the offset within byteBudget bytes of reply body
  // (the count included); EINVAL on anything but a directory.
  TSK_ReturnStatus HandleReaddir(const P9CmdDesc* request, P9CmdDesc* reply);
  void HandleReaddirLocal(const P9CmdTReaddir& request, uint32_t byteBudget, P9CmdRReaddir* reply,
                          int* err);
  // TREADLINK: the target of a symbolic link; EINVAL on anything else.
  TSK_ReturnStatus HandleReadlink(const P9CmdDesc* request, P9CmdDesc* reply);
  // TXATTRWALK: the fid itself (newfid == fid) or a new fid becomes an
  // attribute fid; a missing attribute is ENODATA.
  TSK_ReturnStatus HandleExtAttrWalk(const P9CmdDesc* request, P9CmdDesc* reply);
  // TXATTRCREATE: a tagged create whose value the fid's writes then fill and
  // its clunk commits.
  TSK_ReturnStatus HandleExtAttrCreate(const P9CmdDesc* request, P9CmdDesc* reply);
  // TXATTRSET: a whole value in one request, counted as a write.
  TSK_ReturnStatus HandleExtAttrSet(const P9CmdDesc* request, P9CmdDesc* reply);
  TSK_ReturnStatus HandleExtAttrSetLocal(const P9CmdTXAttrSet& request, int* err);
  // TLOCK: a bad request body (reclaim, unknown type, negative or wrapping
  // range) is status 2, never RLERROR.
  TSK_ReturnStatus HandleLock(const P9CmdDesc* request, P9CmdDesc* reply);
  // TGETLOCK: the lock of another owner that would block the request, or
  // the request itself with type UNLCK when nothing would.
  TSK_ReturnStatus HandleGetLock(const P9CmdDesc* request, P9CmdDesc* reply);

  // The members the set-up requests set, each read under `mutex`.
  // GetClientUUID on a fiber that runs a shared-memory command (HandleShmCmd
  // marks it in shmFibers_) is the slot identity: the client UUID with the
  // top bit of its last byte flipped, so that the tags of slot commands are
  // recorded and claimed apart from the tags of the proxy's own frames.
  ZARNUUID GetClientUUID();
  P9Protocol GetProtocol();
  KOLMGuxContext* GetVMContext();

  // A VM handle is the opaque, non-zero id RSETVMCONTEXTID hands out, by
  // which a proxy in this process reaches the connection. Runs fn with the
  // connection of `handle` and true, or returns false when no connection has
  // it (any more: a connection's handle goes with its Exit, and is never
  // handed out again). fn runs while the handle table holds the connection,
  // so its Exit waits for fn; fn must not look handles up itself.
  static bool WithConnForVMHandle(uint64_t handle, const std::function<void(P9Conn* conn)>& fn);

  // ---- attach, walk, namespace changes and clunk ----
  // Each T-message handler answers with its reply or RLERROR and returns
  // TSK_OK. The Local workers (also run by the shared-memory path) take the
  // request body, the reply body, the request tag and an errno slot, which
  // they leave 0 on success. Changing requests pass the client UUID and the
  // tag with the replay flag, so that a repeat returns the first outcome.

  // The root of the volume snapshot the aname names; afid must be NOFID.
  TSK_ReturnStatus HandleAttach(const P9CmdDesc* request, P9CmdDesc* reply);
  TSK_ReturnStatus HandleWalkX(const P9CmdDesc* request, P9CmdDesc* reply);
  // Up to 16 names from fid to newfid (or moving fid). Any element that
  // fails fails the whole walk: no fid is made or moved, and the counts the
  // walk took go.
  void HandleWalkXLocal(const P9CmdTWalk& walk, P9CmdRWalkX* rwalkx, int* err);
  // One element. A status return ends the walk with RLERROR of it; TSK_OK
  // with *err set means the name leads nowhere. *switched is true while the
  // walk holds its own count of desc's volume entry (SwitchToObj took it).
  TSK_ReturnStatus HandleWalkOne(P9FidDesc* desc, const char* name, bool* switched, int* err,
                                 KOLMGlobalId* globalId);
  // One element in a volume's snapshot directory: a snapshot's name leads
  // to that snapshot's root, another name to a snapshot-difference file.
  TSK_ReturnStatus HandleSnapshotWalk(P9FidDesc* desc, const char* name, bool* switched, int* err,
                                      KOLMGlobalId* globalId);
  // One element below the management volume's "globalid": the text of a
  // global id leads to the object it names.
  TSK_ReturnStatus HandleWalkGlobalId(P9FidDesc* desc, const char* name, bool* switched,
                                      KOLMGlobalId* globalId);
  // Moves desc to objId of the snapshot the locator names, counting that
  // volume entry for the walk (and dropping the walk's earlier count).
  TSK_ReturnStatus SwitchToObj(P9FidDesc* desc, KOLMVolLocator locator, uint64_t objId,
                               bool* switched);
  // Writes id + 1 in decimal into the 64 bytes of desc's volume's
  // "nextSnapId".
  TSK_ReturnStatus WriteSnapIdFile(const P9FidDesc& desc, uint64_t id);

  TSK_ReturnStatus HandleCreateX(const P9CmdDesc* request, P9CmdDesc* reply);
  void HandleCreateXLocal(const P9CmdTLCreate& create, P9CmdRLCreateX* reply, uint16_t tag,
                          int* err);
  TSK_ReturnStatus HandleMkdir(const P9CmdDesc* request, P9CmdDesc* reply);
  void HandleMkdirLocal(const P9CmdTMkdir& mkdir, P9CmdRMkdir* reply, uint16_t tag, int* err);
  // An errno: a directory, a snapshot (in a snapshot directory) or, in the
  // management volume, a volume or a volume's snapshot. *path: the new
  // qid's path.
  int HandleMkdirWork(const P9FidDesc& desc, const char* name, uint32_t gid, uint32_t mode,
                      uint16_t tag, uint64_t* path);
  int HandleMkdirInMgmtVol(const P9FidDesc& desc, const char* name, uint16_t tag, uint64_t* path);
  TSK_ReturnStatus HandleMkNod(const P9CmdDesc* request, P9CmdDesc* reply);
  TSK_ReturnStatus HandleSymlink(const P9CmdDesc* request, P9CmdDesc* reply);
  void HandleSymlinkLocal(const P9CmdTSymlink& symlink, P9CmdRSymlink* reply, uint16_t tag,
                          int* err);
  TSK_ReturnStatus HandleLink(const P9CmdDesc* request, P9CmdDesc* reply);
  TSK_ReturnStatus HandleUnlink(const P9CmdDesc* request, P9CmdDesc* reply);
  void HandleUnlinkAt(const P9CmdTUnlinkAt& unlink, uint16_t tag, int* err);
  // The flags against the entry's qid type: 0 for a file, symlink or
  // device, exactly AT_REMOVEDIR for a directory.
  TSK_ReturnStatus VerifyUnlinkFlag(const P9CmdTUnlinkAt& unlink, uint32_t qidType);
  // Moves the entry into "unlinked" under its object id.
  TSK_ReturnStatus HandleFileUnlink(const P9FidDesc& dir, const char* name, uint64_t objId,
                                    uint16_t tag);
  TSK_ReturnStatus HandleRename(const P9CmdDesc* request, P9CmdDesc* reply);
  void HandleRenameLocal(const P9CmdTRenameAt& rename, uint16_t tag, int* err);
  // A rename into "unlinked": the entry goes there under its object id.
  TSK_ReturnStatus HandleAsyncDelete(const VolHandle& handle, uint64_t oldDir, const char* oldname,
                                     uint16_t tag);
  // "@delete" in the management volume: a volume below "volumes", or a
  // snapshot by its id below a volume's directory. An errno.
  int HandleMgmtDelete(const char* oldname, const char* newname, const P9FidDesc& oldDir,
                       const P9FidDesc& newDir, uint16_t tag);
  TSK_ReturnStatus HandleClunk(const P9CmdDesc* request, P9CmdDesc* reply);
  void HandleClunkLocal(const P9CmdTClunk& clunk, int* err);

  // ---- shared-memory commands (kolm/p9/p9_shm_cmd.h) ----

  // Runs the command in slot `index` of the bound context's common region
  // and completes it: reply fields and errno written back, done set, the
  // index published on `ring`'s completion ring (unpublished when that ring
  // is full). A slot whose extent would leave the common region, or a
  // connection without one mapped, is logged and neither served nor
  // published. Always TSK_OK. On a fiber.
  TSK_ReturnStatus HandleShmCmd(const KOLMShmRing& ring, uint32_t index);
  // Runs HandleShmCmd on the connection of VM handle `handle`, outside the
  // handle table's lock and counted as outstanding on that connection (its
  // Exit waits for it). False, nothing run, when no connection has the handle.
  static bool RunShmCmdForVMHandle(uint64_t handle, const KOLMShmRing& ring, uint32_t index);
  // The operations: each reads the request from cmd->bytes, fills its reply
  // fields there and leaves an errno in cmd->err (0: success).
  void HandleShmStatfs(P9ShmCmd* cmd);
  void HandleShmOpen(P9ShmCmd* cmd);
  void HandleShmGetattr(P9ShmCmd* cmd);
  void HandleShmSetattr(P9ShmCmd* cmd);
  void HandleShmMkdir(P9ShmCmd* cmd);
  void HandleShmRenameat(P9ShmCmd* cmd);
  void HandleShmUnlink(P9ShmCmd* cmd);
  void HandleShmWalkX(P9ShmCmd* cmd);
  void HandleShmLcreateX(P9ShmCmd* cmd);
  void HandleShmClaimTags(P9ShmCmd* cmd);
  void HandleShmReadX(P9ShmCmd* cmd);
  void HandleShmWriteX(P9ShmCmd* cmd);
  void HandleShmClunk(P9ShmCmd* cmd);
  void HandleShmSymlinkX(P9ShmCmd* cmd);
  void HandleShmXattrSetX(P9ShmCmd* cmd);
  void HandleShmXattrGetX(P9ShmCmd* cmd);
  void HandleShmReaddirX(P9ShmCmd* cmd);
  void HandleShmReadlinkX(P9ShmCmd* cmd);

  // ---- fid table ----

  // Copies the fid's descriptor. False with *errnoOut EBADF (and a warning)
  // for an unknown fid, ESTALE for a stale one unless allowStale.
  bool GetFidDesc(uint32_t fid, P9FidDesc* desc, int* errnoOut, bool allowStale);
  // GetFidDesc for a handler (no stale fid): a fid refused answers `reply`
  // with its errno, and false.
  bool GetFidDescOrFail(const P9CmdDesc* request, uint32_t fid, P9FidDesc* desc, P9CmdDesc* reply);
  // The same for a change through the fid: one that refuses writes answers
  // EACCES, and false.
  bool GetWritableFidDescOrFail(const P9CmdDesc* request, uint32_t fid, P9FidDesc* desc,
                                P9CmdDesc* reply);
  // Inserts a new fid, which takes an open-object reference on objId and
  // rwObjId (0: objId). A parent with the snapshot-difference context bit
  // passes on the bit and its context, unless `prop` is a difference stream
  // of its own. The volume count was taken by the caller. TSK_BAD_PARAM (and
  // a warning) for a fid number in use, or the reference's refusal; nothing
  // changes then and the caller still holds its volume count.
  TSK_ReturnStatus AddFid(uint32_t fid, uint64_t objId, const P9Qid& qid, uint32_t uid,
                          const VolHandle& volHandle, const KOLMFidProp& prop,
                          const P9FidDesc* parentDesc, uint64_t rwObjId);
  // Writes a handler's descriptor back over the fid's (a walk or create
  // whose new fid is its fid). References move against the descriptor found
  // in the table: the new one's open-object reference and volume count are
  // taken before the replaced one's are dropped. The volume count comes
  // from the caller when `ownsVolumeCount` (a walk that switched volumes
  // holds one of its own), else it is taken here. A descriptor without an
  // xattrName keeps the table's pending one, and with it the table's rwObjId
  // when both name the same object. TSK_BAD_PARAM for an unknown fid,
  // TSK_NO_SNAPSHOT for a snapshot this connection no longer holds open (and
  // no count from the caller), or the open-object reference's refusal:
  // nothing changes then, and a count the caller owns is still the caller's
  // to drop.
  TSK_ReturnStatus SetDescForFid(uint32_t fid, const P9FidDesc& desc, bool ownsVolumeCount = false);
  // Takes the fid out of the table (clunk). *removed receives the descriptor
  // as it was in the table, still holding its open-object reference and
  // volume count, which ReleaseFidDesc drops once the caller is done with
  // it. TSK_BAD_PARAM for an unknown fid.
  TSK_ReturnStatus RemoveFid(uint32_t fid, P9FidDesc* removed);
  // Drops what a descriptor from RemoveFid holds (nothing for a stale one).
  void ReleaseFidDesc(const P9FidDesc& desc);
  // Fids whose handle names the same open snapshot and whose objId matches.
  uint32_t GetCountForObjId(const VolHandle& volHandle, uint64_t objId);
  // Hooks with nothing to do: the unlink paths report the unlinked object,
  // and Exit lets the volume references be checked.
  void MarkQidUnlinked(const VolHandle& volHandle, uint64_t objId);
  void SanitizeVolRefs();

  // ---- volume references ----

  // Counts the volume snapshot the locator names, opening it through the
  // server's registry on its first use; *volHandle receives the entry's
  // handle. On failure the open's status and nothing is counted.
  TSK_ReturnStatus RefVolume(KOLMVolLocator locator, VolHandle* volHandle);
  // One count more on the entry of an open handle; TSK_OK also without one.
  TSK_ReturnStatus RefVolume(const VolHandle& volHandle);
  // One count less; true when that closed the entry.
  bool UnrefVolume(const VolHandle& volHandle);
  // REQUIRES: mutex held.
  bool UnrefVolumeUnlocked(const VolHandle& volHandle);
  // REQUIRES: mutex held. The entry's count drops; at 1 it is closed and
  // erased, and the result is true.
  bool DoUnrefVol(VolumeMap::iterator it);
  // Makes every fid of the volume's snapshot (of all its snapshots for
  // P9_ALL_SNAPSHOTS) stale, before it is deleted.
  void InvalidateFids(const ZARNUUID& volumeUUID, uint64_t snapId);
  // REQUIRES: mutex held. Makes the fids of one open snapshot stale, each
  // dropping its references, until the entry closes; how many it made stale.
  uint32_t InvalidateFid(const VolHandle& volHandle);

  // ---- diagnostics ----

  // The connection's client and one line per fid, logged and copied to
  // `stream`.
  void DumpFidInfo(FILE* stream);

  // ---- test seams; set while no request runs ----
  void SetTestHandler(uint8_t type, TestHandler handler);
  // Requests that take this long or longer get the slow line (5 s).
  void SetSlowCmdUSec(float usec) { slowCmdUSec_ = usec; }
  // Runs on each shared-memory command after its copy is taken, before its
  // operation (null: none).
  void SetShmTestHook(std::function<void(P9ShmCmd* cmd)> hook) { shmTestHook_ = std::move(hook); }
  // The installed handler of a request type, null for an unhandled type.
  static Handler GetHandler(uint8_t type);

  // ---- connection state ----
  uint32_t managerIdx = 0;
  KOLM9PStats stats;
  KOLMGuxContext* vmContext = nullptr;  // under mutex
  void* proxyConn = nullptr;            // the proxy's, never read here
  KOLMServer* server = nullptr;
  KOLMMutex mutex;  // "p9conn"
  VolHandle mgmtVolHandle;
  ZARNUUID clientUUID;  // under mutex
  bool initialized = false;
  char name[128] = {0};
  P9Protocol protocol = P9Protocol::UNKNOWN;  // under mutex
  // Set by the server connection before the first request.
  bool tlsReady = false;
  P9TLSAcceptor* tlsAcceptor = nullptr;
  FidMap fids;        // under mutex
  VolumeMap volumes;  // under mutex

 private:
  // REQUIRES: mutex held. The entry whose handle names the same open
  // snapshot, or end.
  VolumeMap::iterator FindVolume(const VolHandle& volHandle);
  // REQUIRES: mutex held. The descriptor's open-object reference.
  static TSK_ReturnStatus TakeObjRef(const P9FidDesc& desc);
  static void DropObjRef(const P9FidDesc& desc);

  // The connection's VM handle, made on its first bound context.
  uint64_t AssignVMHandle();
  // Takes the handle out of the table; nothing without one.
  void DropVMHandle();

  // The slot identity of a client UUID (see GetClientUUID).
  static ZARNUUID ShmClientUUID(const ZARNUUID& client);
  // REQUIRES: mutex held. True on a fiber inside HandleShmCmd.
  bool OnShmFiberLocked() const;

  P9LockTable* lockTable_ = nullptr;
  uint64_t vmHandle_ = 0;  // under the handle table's mutex; 0: none
  // Fibers running a shared-memory command; under mutex.
  std::unordered_set<const KOLMFiber*> shmFibers_;
  // Slot commands counted by RunShmCmdForVMHandle and still running; under
  // mutex. Exit waits on shmIdle_ until none is left.
  uint32_t shmRunning_ = 0;
  KOLMCond shmIdle_;
  std::function<void(P9ShmCmd* cmd)> shmTestHook_;
  std::unique_ptr<std::array<TestHandler, MAX_CMD_ID>> testHandlers_;
  float slowCmdUSec_ = 5000000.0f;
};
