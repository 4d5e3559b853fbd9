// The FUSE switch: the object and volume caches of the switch calls and the
// FUSE low-level operations on the module's tables.
#define FUSE_USE_VERSION 35
#include "kolm9p/fuse/fuse_switch.h"

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "kolm/runtime/function.h"
#include "kolm/runtime/thread.h"
#include "kolm9p/fs_ops.h"

// One object of the cache: the kernel's inode of a qid path.
struct KOLMFuseNode {
  // Chosen by Enter: FUSE_ROOT_ID while the cache is empty, otherwise the next value of a counter
  // that grows. The kernel names the node by it, and it is the key in byId, as qidPath is the key
  // in byQid.
  uint64_t nodeid = 0;
  uint64_t qidPath = 0;
  uint64_t lookups = 0;  // the kernel's lookup count
  uint64_t holds = 0;    // operations in progress and open handles
  // An open also counts once in holds, which keeps Drop from evicting the node. This separate
  // count tells Close and ClearCaches how many runs of the table's close operation are still owed.
  uint64_t opens = 0;    // open handles not yet released
  // The server had no capability attribute for it: the kernel asks before
  // every write, and this mount is the only one that sets it.
  std::atomic<bool> noCapability{false};
  // Its useCount must equal holds + lookups. Hold and Enter raise it along with the count they
  // change, Drop computes it anew, and a node at 0 may be evicted.
  FSS_Object object;
};

namespace {

// Threads that carry the later chunks of a large read or write, so that its
// 9P requests are in flight together. Thread-safe; joins on destruction.
class KOLMFuseChunkPool {
 public:
  explicit KOLMFuseChunkPool(int threads) {
    for (int i = 0; i < threads; i++) {
      threads_.push_back(std::make_unique<KOLMThread>([this] { Serve(); }));
    }
  }
  ~KOLMFuseChunkPool() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Set under the mutex: a worker that has just found its wait condition false is then either
      // already waiting, and gets the notify, or has yet to look, and sees the flag.
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) {
      t->Join();
    }
  }
  KOLMFuseChunkPool(const KOLMFuseChunkPool&) = delete;
  KOLMFuseChunkPool& operator=(const KOLMFuseChunkPool&) = delete;

  void Run(KOLMUniqueFunction fn) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      queue_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
      ready_.wait(g, [this] { return stop_ || !queue_.empty(); });
      // The queue is tested rather than stop_, so work queued before the destructor ran is still
      // carried out. A Transfer waiting for its chunks would otherwise wait forever.
      if (queue_.empty()) {
        return;
      }
      KOLMUniqueFunction fn = std::move(queue_.front());
      queue_.pop_front();
      // The function runs with the mutex released, so that the other workers can take chunks and
      // Run can queue more while this one waits for the server.
      g.unlock();
      fn();
      g.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<KOLMUniqueFunction> queue_;
  bool stop_ = false;
  // Declared last on purpose: members are built in declaration order, and the threads start in
  // Serve at once, which needs the mutex, the condition and the queue to exist.
  std::vector<std::unique_ptr<KOLMThread>> threads_;
};

// Shared by all requests of the mount. With the calling thread, which carries a chunk itself, at
// most nine chunks of one transfer are in flight together.
constexpr int kChunkThreads = 8;

}  // namespace

// The mutex guards the maps, the counts and the session pointer. It is released around calls into
// the module's tables, which may wait for the server; a switch call made from within such a call
// would also lock it a second time and hang.
struct KOLMFuseSwitch::State {
  KOLMFuseChunkPool chunks{kChunkThreads};
  std::mutex mutex;
  // Enter waits here for a path being made or evicted elsewhere.
  std::condition_variable changed;
  // byId and byQid index the same nodes, and an entry enters or leaves both under one lock. A path
  // leaving byQid goes into busyPaths in that same step, so Enter finds either the node or a busy
  // path, not a gap between them.
  std::map<uint64_t, KOLMFuseNode*> byId;
  std::map<uint64_t, KOLMFuseNode*> byQid;
  // Paths whose object is being made or evicted: the module's qid map entry
  // of such a path is in flux.
  std::set<uint64_t> busyPaths;
  uint64_t nextId = FUSE_ROOT_ID + 1;
  // Keyed by the locator bytes that LocatorKey cuts out. A volume object whose reservations have
  // dropped to 0 stays here for the next Reserve until ClearCaches collects it.
  std::map<std::string, VolumeSlot> volumeObjects;
  std::vector<std::unique_ptr<VC_Volume>> volumes;
  int held = 0;
  FSS_ObjectID rootOID{};
  fuse_session* session = nullptr;
  bool mounted = false;
};

namespace {

// The calls in kSwitch are plain function pointers without a context argument, so they reach the
// object through this pointer. It leads to the switch constructed last, which means that one can
// be in use at a time.
KOLMFuseSwitch* current = nullptr;

constexpr double kAttrTimeout = 1.0;
constexpr uint32_t kReadIO = 0x8;
// A TREAD or TWRITE frame's bytes besides the data.
constexpr uint32_t kRWFrameBytes = 24;
// The server's file block: chunks of a large transfer are cut on these.
constexpr uint64_t kFileBlockBytes = 4096;
// The entries asked of the module in one call. The kernel's buffer may take fewer; Readdir then
// stops early, and the rest is read again on the next call.
constexpr uint32_t kDirEntriesPerRead = 128;
constexpr const char* kCapability = "security.capability";

// Slots of the tables.
constexpr int kFsOpen = 2;
constexpr int kFsClose = 3;
constexpr int kFsGetAttributes = 5;
constexpr int kFsGetObject = 9;
constexpr int kFsAttributesViaFile = 21;
// From here on the numbers index an object's own table (file, directory or link), while the kFs
// numbers index the file-system table. They must match the tables' layout: the slots are untyped,
// so a wrong number compiles and calls a function through the wrong signature.
constexpr int kOpenSlot = 0;
constexpr int kCloseSlot = 1;
constexpr int kFileIO = 2;
constexpr int kReadlinkSlot = 3;
constexpr int kGetFileAttrs = 4;
constexpr int kSetFileAttrs = 5;
constexpr int kGetXattr = 6;
constexpr int kSetXattr = 7;
constexpr int kReaddirSlot = 12;
constexpr int kCreateSlot = 13;
constexpr int kSymlinkSlot = 15;
constexpr int kUnlinkSlot = 16;
constexpr int kRmdirSlot = 17;
constexpr int kRenameSlot = 18;

using GetObjectFn = TSK_ReturnStatus (*)(const FSS_ObjectID*, FSS_Object*, uint32_t*);
using ObjectFn = TSK_ReturnStatus (*)(FSS_Object*);
using FileIOFn = TSK_ReturnStatus (*)(FSS_Object*, KOLM9PSgArray*, uint32_t, uint64_t*);
using GetFileAttrsFn = TSK_ReturnStatus (*)(FSS_Object*, FSS_FileAttr*);
using SetFileAttrsFn = TSK_ReturnStatus (*)(FSS_Object*, uint32_t, const FSS_FileAttr*);
using GetXattrFn = TSK_ReturnStatus (*)(FSS_Object*, const char*, void*, size_t, size_t*);
using SetXattrFn = TSK_ReturnStatus (*)(FSS_Object*, const char*, const void*, size_t, uint32_t);
using ReaddirFn = TSK_ReturnStatus (*)(FSS_Object*, uint32_t, uint64_t, uint64_t, FSS_DirEntry*,
                                       FSS_DirResult*);
using CreateFn = TSK_ReturnStatus (*)(FSS_Object*, const char*, const FSS_CreateArgs*,
                                      FSS_ObjectID*);
using SymlinkFn = TSK_ReturnStatus (*)(FSS_Object*, const char*, const FSS_CreateArgs*,
                                       const char*);
using NameFn = TSK_ReturnStatus (*)(FSS_Object*, const char*);
using RenameFn = TSK_ReturnStatus (*)(FSS_Object*, const char*, FSS_Object*, const char*);
using ReadlinkFn = TSK_ReturnStatus (*)(FSS_Object*, char*, size_t, size_t*);
using ViaFileFn = TSK_ReturnStatus (*)(FSS_Object*, FSS_Object*, FSS_FSAttr*);

// The object's operation of `slot`; null when its table leaves it empty.
template <typename Fn>
Fn SlotOf(const FSS_Object* object, int slot) {
  // An object that was zeroed and not yet filled has no table, so both the table and the slot are
  // tested. Callers turn the null into an errno that suits their operation.
  if (object->ops == nullptr || object->ops->slots[slot] == nullptr) {
    return nullptr;
  }
  return KOLM9PSlotAs<Fn>(object->ops->slots[slot]);
}

// The locator's bytes of an identifier: 4 to 44.
std::string LocatorKey(const FSS_ObjectID& oid) {
  // The 40 bytes run from behind fsType and dataLength (2 + 2 bytes) to kind at offset 44. The
  // length is given explicitly because the locator is binary and may contain zero bytes, at which
  // a C string would end.
  return std::string(reinterpret_cast<const char*>(oid.bytes) + 4, 40);
}

uint64_t QidPathOf(const FSS_ObjectID& oid) {
  // Copied out instead of cast, so the packed layout is read without relying on the alignment or
  // the type of the caller's identifier.
  KOLM9PObjectID id;
  std::memcpy(&id, &oid, sizeof(id));
  uint64_t path = id.qidPath;
  return path;
}

mode_t TypeBits(uint32_t fileType) {
  switch (fileType) {
    case FSS_TYPE_REGULAR:
      return S_IFREG;
    case FSS_TYPE_DIRECTORY:
      return S_IFDIR;
    case FSS_TYPE_BLOCKDEV:
      return S_IFBLK;
    case FSS_TYPE_CHARDEV:
      return S_IFCHR;
    case FSS_TYPE_SYMLINK:
      return S_IFLNK;
    case FSS_TYPE_SOCKET:
      return S_IFSOCK;
    case FSS_TYPE_FIFO:
      return S_IFIFO;
    default:
      // For an unknown type the directory entry carries no type bits, and a program that needs the
      // type has to ask by stat.
      return 0;
  }
}

uint32_t FileTypeOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FSS_TYPE_REGULAR;
    case S_IFDIR:
      return FSS_TYPE_DIRECTORY;
    case S_IFBLK:
      return FSS_TYPE_BLOCKDEV;
    case S_IFCHR:
      return FSS_TYPE_CHARDEV;
    case S_IFLNK:
      return FSS_TYPE_SYMLINK;
    case S_IFSOCK:
      return FSS_TYPE_SOCKET;
    case S_IFIFO:
      return FSS_TYPE_FIFO;
    default:
      return FSS_TYPE_NONE;
  }
}

void ToStat(const FSS_FileAttr& a, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = a.uniqueId;
  st->st_mode = a.mode;
  st->st_nlink = a.numLinks;
  st->st_uid = a.uid;
  st->st_gid = a.gid;
  st->st_size = static_cast<off_t>(a.size);
  st->st_blksize = a.blockSize;
  st->st_blocks = static_cast<blkcnt_t>(a.blocks);
  st->st_atim = {a.atime, a.atimeNs};
  st->st_mtim = {a.mtime, a.mtimeNs};
  st->st_ctim = {a.ctime, a.ctimeNs};
}

}  // namespace

// Looks in three places in turn: success, the table of named statuses, then the range in which a
// raw errno is carried. A table row therefore wins over the range, and whatever matches nothing
// becomes EIO, so that no failure is answered as 0.
int KOLMFuseStatusToErrno(TSK_ReturnStatus status) {
  struct Row {
    TSK_ReturnStatus status;
    int errnoVal;
  };
  // The module's errno table read backwards; a lost connection is an I/O
  // error to the program whatever the state.
  static constexpr Row kTable[] = {
      {TSK_NOT_FOUND, ENOENT},
      {TSK_IO_ERROR, EIO},
      {KOLM9P_STATUS_NO_SUCH_ADDRESS, ENXIO},
      {TSK_INVALID_HANDLE, EBADF},
      {TSK_WOULD_BLOCK, EAGAIN},
      {TSK_NO_MEMORY, ENOMEM},
      {KOLM9P_STATUS_BAD_ADDRESS, EFAULT},
      {TSK_BUSY, EBUSY},
      {TSK_EXISTS, EEXIST},
      {KOLM9P_STATUS_NO_DEVICE, ENODEV},
      {TSK_NOT_A_DIRECTORY, ENOTDIR},
      {TSK_IS_A_DIRECTORY, EISDIR},
      {TSK_BAD_PARAM, EINVAL},
      {KOLM9P_STATUS_NO_SPACE, ENOSPC},
      {TSK_READ_ONLY, EROFS},
      {KOLM9P_STATUS_NAME_TOO_LONG, ENAMETOOLONG},
      {KOLM9P_STATUS_ADDR_IN_USE, EADDRINUSE},
      {TSK_TIMEOUT, ETIMEDOUT},
      {TSK_LIST_NOT_OPEN, EIO},
      {KOLM9P_STATUS_DISCONNECTED, EIO},
      {TSK_HOST_DOWN, EIO},
      {TSK_RPC_CONNECT_FAILED, EIO},
      {KOLM9P_STATUS_NO_FID, ENFILE},
      {TSK_NOT_SUPPORTED, EOPNOTSUPP},
      {KOLM9P_STATUS_XATTR_TOO_BIG, ERANGE},
  };
  if (status == TSK_OK) {
    return 0;
  }
  for (const Row& row : kTable) {
    if (row.status == status) {
      return row.errnoVal;
    }
  }
  // A status in this range is an errno added to TSK_ERRNO_BASE. For example, base + 61 gives 61,
  // which is ENODATA on Linux; GetXattr relies on this to recognise a missing attribute, as the
  // table has no row for it. The base itself is excluded because it would give 0, success.
  if (status > TSK_ERRNO_BASE && status < TSK_ERRNO_BASE + 0x1000) {
    return static_cast<int>(status - TSK_ERRNO_BASE);
  }
  return EIO;
}

// ---- The switch calls

struct KOLMFuseSwitchCalls {
  static TSK_ReturnStatus Probe(const char* device, uint32_t, uint32_t, int, int) {
    // A probe without a live switch is refused. The other calls use the pointer unchecked, so they
    // need one to exist.
    return current == nullptr ? TSK_NOT_SUPPORTED : current->Probe(device);
  }
  // FindVolume's first argument picks the field to compare: 0 the label, 1 the device name,
  // anything else the volume identifier. The key travels as an untyped pointer, so number and key
  // type must agree.
  static VC_Volume* ByLabel(const char* label) { return current->FindVolume(0, label); }
  static VC_Volume* ByDevice(const char* device) { return current->FindVolume(1, device); }
  static VC_Volume* ByOID(const FSS_ObjectID* oid) { return current->FindVolume(2, oid); }
  static void Release(VC_Volume* entry) { current->ReleaseEntry(entry); }
  static TSK_ReturnStatus Unmount(const FSS_ObjectID* oid) { return current->Unmount(oid); }
  static void Clear(int) { current->ClearCaches(false); }
  static TSK_ReturnStatus Flush(const FSS_ObjectID*) { return TSK_OK; }
  static TSK_ReturnStatus Reserve(const FSS_ObjectID* oid, FSS_Object** volume) {
    return current->Reserve(oid, volume);
  }
  static void ReleaseVolume(FSS_Object* volume) { current->ReleaseReserved(volume); }
  static TSK_ReturnStatus MountPoint(const FSS_ObjectID* volumeOid, FSS_ObjectID* oid) {
    return current->RootOfVolume(volumeOid, oid);
  }
};

namespace {

// Filled by position, so the order of the entries has to follow the fields of FSS_Switch.
const FSS_Switch kSwitch = {
    KOLMFuseSwitchCalls::Probe,      KOLMFuseSwitchCalls::ByLabel,
    KOLMFuseSwitchCalls::ByDevice,   KOLMFuseSwitchCalls::ByOID,
    KOLMFuseSwitchCalls::Release,    KOLMFuseSwitchCalls::Unmount,
    KOLMFuseSwitchCalls::Clear,      KOLMFuseSwitchCalls::Flush,
    KOLMFuseSwitchCalls::Reserve,    KOLMFuseSwitchCalls::ReleaseVolume,
    KOLMFuseSwitchCalls::MountPoint,
};

}  // namespace

KOLMFuseSwitch::KOLMFuseSwitch(Options options) : options_(std::move(options)), state_(new State) {
  // Set before the table is installed, since a switch call may arrive as soon as it is and would
  // go through this pointer.
  current = this;
  FSS_InstallSwitch(&kSwitch);
}

KOLMFuseSwitch::~KOLMFuseSwitch() {
  // The session ends first, so that the kernel sends no more operations, then the table goes, and
  // only then the pointer and the state it leads to. Deleting the state also joins the chunk
  // threads.
  EndSession();
  FSS_InstallSwitch(nullptr);
  current = nullptr;
  delete state_;
}

bool KOLMFuseSwitch::Mounted() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->mounted;
}

size_t KOLMFuseSwitch::Nodes() {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->byId.size();
}

// Mounts a device in stages: the module's open and attribute calls yield the root's identifier,
// Enter puts the root into the cache, StartSession mounts, and the volume entry is published last.
// A failing stage undoes the earlier ones, so that a failed probe leaves no root node behind.
TSK_ReturnStatus KOLMFuseSwitch::Probe(const char* device) {
  const FSS_FSOps* ops = FSS_LookupFS("9P");
  if (ops == nullptr) {
    return TSK_NOT_FOUND;
  }
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    // One switch carries one session; a second probe while it lasts is answered TSK_EXISTS.
    if (state_->session != nullptr) {
      return TSK_EXISTS;
    }
  }
  FSS_Object opened;
  std::memset(&opened, 0, sizeof(opened));
  TSK_ReturnStatus status = KOLM9PSlotAs<KOLM9POpenFn>(ops->slots[kFsOpen])(device, 0, &opened);
  if (status != TSK_OK) {
    return status;
  }
  FSS_FSAttr attrs;
  status = KOLM9PSlotAs<KOLM9PGetAttributesFn>(ops->slots[kFsGetAttributes])(&opened, &attrs);
  // Closed whether or not the attributes were read. The identifier used for the volume entry below
  // is taken from the local object, which outlives the close.
  KOLM9PSlotAs<KOLM9PCloseFn>(ops->slots[kFsClose])(&opened, 0);
  if (status != TSK_OK) {
    return status;
  }
  state_->rootOID = attrs.rootOID;
  // The root is entered before the mount because the kernel may ask for FUSE_ROOT_ID as soon as it
  // is mounted, and because the first node of an empty cache is the one that gets this id. The
  // lookup counted here stands for the mount and keeps the root cached.
  KOLMFuseNode* root = Enter(attrs.rootOID, &status);
  if (root == nullptr) {
    ClearCaches(false);
    return status;
  }
  status = StartSession();
  if (status != TSK_OK) {
    // Gives back the root's one lookup, which evicts it. ClearCaches then finds its volume object
    // if nothing reserves it any more.
    Drop(root, 0, 1);
    ClearCaches(false);
    return status;
  }
  auto entry = std::make_unique<VC_Volume>();
  std::memset(entry.get(), 0, sizeof(VC_Volume));
  std::memcpy(entry->label, attrs.label, sizeof(entry->label));
  std::memcpy(entry->deviceName, attrs.deviceName, sizeof(entry->deviceName));
  std::memcpy(entry->name, attrs.label, sizeof(entry->name));
  entry->volumeOID = opened.oid;
  entry->rootOID = attrs.rootOID;
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->volumes.push_back(std::move(entry));
  return TSK_OK;
}

VC_Volume* KOLMFuseSwitch::FindVolume(int by, const void* key) {
  std::lock_guard<std::mutex> g(state_->mutex);
  for (const auto& v : state_->volumes) {
    bool match = false;
    switch (by) {
      case 0:
        match = std::strcmp(v->label, static_cast<const char*>(key)) == 0;
        break;
      case 1:
        match = std::strcmp(v->deviceName, static_cast<const char*>(key)) == 0;
        break;
      default:
        match = std::memcmp(&v->volumeOID, key, sizeof(FSS_ObjectID)) == 0;
        break;
    }
    if (match) {
      // The entry stays owned by the volumes list, so the pointer handed out is valid until
      // Unmount erases that entry.
      state_->held++;
      return v.get();
    }
  }
  return nullptr;
}

void KOLMFuseSwitch::ReleaseEntry(VC_Volume*) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->held--;
}

// Refuses with TSK_BUSY while any node of the volume is cached, the root included, whatever its
// use count. The nodes therefore have to be evicted, as EvictAll does, before a volume can be
// unmounted.
TSK_ReturnStatus KOLMFuseSwitch::Unmount(const FSS_ObjectID* oid) {
  std::string locator = LocatorKey(*oid);
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    for (const auto& [id, node] : state_->byId) {
      if (LocatorKey(node->object.oid) == locator) {
        return TSK_BUSY;
      }
    }
  }
  // Called between the two locked sections because ClearCaches takes the same mutex, which is not
  // recursive.
  ClearCaches(false);
  std::lock_guard<std::mutex> g(state_->mutex);
  for (auto it = state_->volumes.begin(); it != state_->volumes.end(); ++it) {
    if (std::memcmp(&(*it)->volumeOID, oid, sizeof(*oid)) == 0) {
      state_->volumes.erase(it);
      return TSK_OK;
    }
  }
  return TSK_NOT_FOUND;
}

// Evicts nodes in use only when `all` is set; otherwise just those with a use count of 0. Entries
// are taken out of the maps under the mutex and destroyed after it is released. Nodes go before
// volume objects, because a node's object points to its volume object.
void KOLMFuseSwitch::ClearCaches(bool all) {
  std::vector<KOLMFuseNode*> out;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    for (auto it = state_->byId.begin(); it != state_->byId.end();) {
      KOLMFuseNode* node = it->second;
      // With `all`, a node goes even while it is held, and its memory with it. EvictAll therefore
      // needs the session loop to have ended, with no operation still using a node.
      if (all || node->object.useCount == 0) {
        state_->byQid.erase(node->qidPath);
        state_->busyPaths.insert(node->qidPath);
        out.push_back(node);
        it = state_->byId.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (all) {
    // The kernel sends no release for what was open when the session
    // ended.
    for (KOLMFuseNode* node : out) {
      auto close = SlotOf<ObjectFn>(&node->object, kCloseSlot);
      // Runs the close once for each open still counted: a file opened three times and released
      // once has opens at 2 and is closed twice here, before its eviction.
      for (; node->opens != 0 && close != nullptr; node->opens--) {
        close(&node->object);
      }
    }
  }
  Evict(out);
  std::vector<FSS_Object*> volumes;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    for (auto it = state_->volumeObjects.begin(); it != state_->volumeObjects.end();) {
      // A reserved volume object stays, since whoever reserved it still holds the pointer.
      if (it->second.reserved == 0) {
        volumes.push_back(it->second.object);
        it = state_->volumeObjects.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (FSS_Object* v : volumes) {
    v->evictCB(v);
    delete v;
  }
}

void KOLMFuseSwitch::EvictAll() { ClearCaches(true); }

// Answers the cached volume object or makes one. The mutex is not held while GetObject runs, so
// two threads may each make one; the second search of the map decides which is kept, and both
// callers get that one with a reservation of their own.
TSK_ReturnStatus KOLMFuseSwitch::Reserve(const FSS_ObjectID* volumeOid, FSS_Object** volume) {
  std::string locator = LocatorKey(*volumeOid);
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    auto it = state_->volumeObjects.find(locator);
    if (it != state_->volumeObjects.end()) {
      it->second.reserved++;
      *volume = it->second.object;
      return TSK_OK;
    }
  }
  auto object = std::make_unique<FSS_Object>();
  std::memset(object.get(), 0, sizeof(FSS_Object));
  uint32_t flag = 1;
  TSK_ReturnStatus status =
      KOLM9PSlotAs<GetObjectFn>(p9FSOps.slots[kFsGetObject])(volumeOid, object.get(), &flag);
  if (status != TSK_OK) {
    return status;
  }
  FSS_Object* spare = nullptr;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    auto it = state_->volumeObjects.find(locator);
    if (it != state_->volumeObjects.end()) {
      // Another thread made it meanwhile: this one goes.
      it->second.reserved++;
      *volume = it->second.object;
      // The loser is only noted here and evicted below, once the mutex is free.
      spare = object.release();
    } else {
      *volume = object.get();
      state_->volumeObjects[locator] = VolumeSlot{object.release(), 1};
    }
  }
  if (spare != nullptr) {
    spare->evictCB(spare);
    delete spare;
  }
  return TSK_OK;
}

void KOLMFuseSwitch::ReleaseReserved(FSS_Object* volume) {
  std::lock_guard<std::mutex> g(state_->mutex);
  for (auto& [key, slot] : state_->volumeObjects) {
    if (slot.object == volume) {
      slot.reserved--;
    }
  }
}

TSK_ReturnStatus KOLMFuseSwitch::RootOfVolume(const FSS_ObjectID*, FSS_ObjectID* oid) {
  // The mount's root is its own parent.
  std::lock_guard<std::mutex> g(state_->mutex);
  *oid = state_->rootOID;
  return TSK_OK;
}

// ---- Nodes

KOLMFuseNode* KOLMFuseSwitch::Hold(uint64_t nodeid) {
  std::lock_guard<std::mutex> g(state_->mutex);
  auto it = state_->byId.find(nodeid);
  if (it == state_->byId.end()) {
    return nullptr;
  }
  // Both counts rise in the same locked step as the search, so the node cannot be evicted between
  // being found and being held. Each successful Hold needs a Drop of one hold; an unknown id gives
  // null, for most operations the answer ESTALE.
  it->second->holds++;
  it->second->object.useCount++;
  return it->second;
}

bool KOLMFuseSwitch::Opened(KOLMFuseNode* node, int delta) {
  std::lock_guard<std::mutex> g(state_->mutex);
  if (delta < 0) {
    if (node->opens == 0) {
      // False tells Close that no open is left to undo, so the table's close does not run more
      // often than its open succeeded.
      return false;
    }
    node->opens--;
  } else {
    node->opens++;
  }
  return true;
}

// Gives back holds and kernel lookups in one step and evicts the node when neither is left. The
// caller must not touch the node afterwards, as it may be deleted.
void KOLMFuseSwitch::Drop(KOLMFuseNode* node, uint64_t holds, uint64_t lookups) {
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    // Both subtractions are capped at what is there, because the counts are unsigned. With 3
    // lookups and a forget of 5 the result is 0, where a plain subtraction would wrap to a huge
    // count and keep the node forever.
    node->holds -= std::min(holds, node->holds);
    node->lookups -= std::min(lookups, node->lookups);
    node->object.useCount = static_cast<int32_t>(node->holds + node->lookups);
    // The search in byId keeps a node that has already been taken out of the cache from being
    // evicted a second time.
    if (node->object.useCount != 0 || state_->byId.count(node->nodeid) == 0) {
      return;
    }
    state_->byId.erase(node->nodeid);
    state_->byQid.erase(node->qidPath);
    state_->busyPaths.insert(node->qidPath);
  }
  Evict({node});
}

// Expects nodes already out of both maps with their paths marked busy, and must be called without
// the mutex. The path is freed after evictCB has returned; freed earlier, Enter could make a new
// object while the old one's qid map entry is still being removed.
void KOLMFuseSwitch::Evict(const std::vector<KOLMFuseNode*>& nodes) {
  for (KOLMFuseNode* node : nodes) {
    node->object.evictCB(&node->object);
    FSS_IOLockDestroy(node->object.ioLock);
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      state_->busyPaths.erase(node->qidPath);
    }
    delete node;
  }
  state_->changed.notify_all();
}

// Finds or makes the node of an identifier and counts one kernel lookup on it, which the caller
// gives back by Drop if the kernel does not take it. A fid passed in lookupFid is handed on to
// KOLM9PAdoptLookupFid on either path, so the caller must not use it again.
KOLMFuseNode* KOLMFuseSwitch::Enter(const FSS_ObjectID& oid, TSK_ReturnStatus* status,
                                    const FSS_Object* lookupDir, uint32_t lookupFid) {
  uint64_t path = QidPathOf(oid);
  {
    std::unique_lock<std::mutex> g(state_->mutex);
    for (;;) {
      // Searched again after each wait: the thread that had the path busy may have made the node,
      // failed to make it, or evicted it.
      auto it = state_->byQid.find(path);
      if (it != state_->byQid.end()) {
        KOLMFuseNode* node = it->second;
        // Counted before the mutex is released, so that a forget on another thread cannot evict
        // the node while the fid is handed over below.
        node->lookups++;
        node->object.useCount++;
        *status = TSK_OK;
        g.unlock();
        if (lookupFid != KOLM9P_NO_FID) {
          KOLM9PAdoptLookupFid(lookupDir, &oid, lookupFid);
        }
        return node;
      }
      if (state_->busyPaths.count(path) == 0) {
        break;
      }
      state_->changed.wait(g);
    }
    // Claims the path under the lock that saw it free, so a second Enter for it waits instead of
    // making a second object.
    state_->busyPaths.insert(path);
  }
  auto* node = new KOLMFuseNode;
  std::memset(&node->object, 0, sizeof(node->object));
  // Created after the memset, which would wipe the pointer otherwise.
  node->object.ioLock = FSS_IOLockCreate();
  // The path is busy: nothing else makes or evicts its qid map entry.
  bool adopted = lookupFid != KOLM9P_NO_FID && KOLM9PAdoptLookupFid(lookupDir, &oid, lookupFid);
  uint32_t flag = 1;
  *status = KOLM9PSlotAs<GetObjectFn>(p9FSOps.slots[kFsGetObject])(&oid, &node->object, &flag);
  // An adopted fid sits in the qid map without an object to evict it, so it is taken back here,
  // while the path is still busy.
  if (*status != TSK_OK && adopted) {
    KOLM9PDropAdoptedFid(lookupDir, &oid);
  }
  std::unique_lock<std::mutex> g(state_->mutex);
  state_->busyPaths.erase(path);
  if (*status != TSK_OK) {
    g.unlock();
    // Waiters are woken on failure too. They find the path free and no node, and one of them tries
    // to make the object itself.
    state_->changed.notify_all();
    FSS_IOLockDestroy(node->object.ioLock);
    delete node;
    return nullptr;
  }
  node->qidPath = path;
  node->lookups = 1;
  node->object.useCount = 1;
  // The counter starts just above the root's id and grows, so an id the kernel has forgotten does
  // not come back for another object. This is why ReplyEntry can send the same generation each
  // time.
  node->nodeid = state_->byId.empty() ? FUSE_ROOT_ID : state_->nextId++;
  state_->byId[node->nodeid] = node;
  state_->byQid[path] = node;
  g.unlock();
  state_->changed.notify_all();
  return node;
}

// ---- The session and the FUSE operations

namespace {

KOLMFuseSwitch* SwitchOf(fuse_req_t req) {
  return static_cast<KOLMFuseSwitch*>(fuse_req_userdata(req));
}

}  // namespace

// The callbacks run on several session threads at once. The usual course is to hold the node by
// its id, call the operation from the object's table and reply. Each path must answer its request
// exactly once, since a reply also frees the request.
struct KOLMFuseOps {
  // A node held for one operation.
  class Held {
   public:
    // The node may be null for an id that is not in the cache, so node() has to be tested before
    // object() is used.
    Held(KOLMFuseSwitch* sw, fuse_ino_t ino) : sw_(sw), node_(sw->Hold(ino)) {}
    ~Held() {
      if (node_ != nullptr) {
        // This can be the last count, for instance when a forget arrived during the operation; the
        // node is then evicted here, on the operation's own thread.
        sw_->Drop(node_, 1, 0);
      }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    KOLMFuseNode* node() const { return node_; }
    FSS_Object* object() const { return &node_->object; }

   private:
    KOLMFuseSwitch* sw_;
    KOLMFuseNode* node_;
  };

  static void ReplyStatus(fuse_req_t req, TSK_ReturnStatus status) {
    fuse_reply_err(req, KOLMFuseStatusToErrno(status));
  }

  static TSK_ReturnStatus Attributes(FSS_Object* object, struct stat* st) {
    auto get = SlotOf<GetFileAttrsFn>(object, kGetFileAttrs);
    if (get == nullptr) {
      return TSK_NOT_SUPPORTED;
    }
    FSS_FileAttr attrs;
    TSK_ReturnStatus status = get(object, &attrs);
    if (status == TSK_OK) {
      ToStat(attrs, st);
    }
    return status;
  }

  // Enters the object `oid` (one more kernel lookup) and answers its entry.
  static void ReplyEntry(fuse_req_t req, KOLMFuseSwitch* sw, const FSS_ObjectID& oid,
                         const FSS_Object* lookupDir = nullptr,
                         uint32_t lookupFid = KOLM9P_NO_FID) {
    TSK_ReturnStatus status;
    KOLMFuseNode* node = sw->Enter(oid, &status, lookupDir, lookupFid);
    if (node == nullptr) {
      ReplyStatus(req, status);
      return;
    }
    fuse_entry_param e;
    std::memset(&e, 0, sizeof(e));
    status = Attributes(&node->object, &e.attr);
    if (status != TSK_OK) {
      // The kernel has not heard of this lookup and will send no forget for it, so it is given
      // back here.
      sw->Drop(node, 0, 1);
      ReplyStatus(req, status);
      return;
    }
    e.ino = node->nodeid;
    e.generation = 1;
    e.attr_timeout = kAttrTimeout;
    e.entry_timeout = kAttrTimeout;
    // Once the entry is sent, another thread may already handle a forget for it and delete the
    // node. It is therefore touched again only if the reply failed.
    if (fuse_reply_entry(req, &e) != 0) {
      // The kernel did not take the lookup (the request was interrupted).
      sw->Drop(node, 0, 1);
    }
  }

  // No write-back cache: a returned write is an answered TWRITE. Open has
  // no truncation of its own: the kernel truncates by a setattr first.
  static void Init(void*, fuse_conn_info* conn) {
    conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ATOMIC_O_TRUNC);
  }

  // The lookup's walked fid becomes the new node's (no TCLUNK and walk by
  // global id again).
  static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    KOLMFuseSwitch* sw = SwitchOf(req);
    Held dir(sw, parent);
    if (dir.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    FSS_ObjectID oid;
    uint32_t fid = KOLM9P_NO_FID;
    TSK_ReturnStatus status = KOLM9PLookupKeepingFid(dir.object(), name, &oid, &fid);
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    // `dir` stays held until this returns, because Enter needs the directory's object to adopt the
    // fid. The missing names above are answered with ENOENT rather than an empty entry, so the
    // kernel caches no absence.
    ReplyEntry(req, sw, oid, dir.object(), fid);
  }

  static void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    KOLMFuseSwitch* sw = SwitchOf(req);
    // The hold yields the node pointer for the id, and Drop then returns it together with the
    // kernel's lookups in one step, so eviction is decided once. An id no longer cached is
    // ignored, as a forget has no error reply.
    KOLMFuseNode* node = sw->Hold(ino);
    if (node != nullptr) {
      sw->Drop(node, 1, nlookup);
    }
    fuse_reply_none(req);
  }

  static void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    KOLMFuseSwitch* sw = SwitchOf(req);
    for (size_t i = 0; i < count; i++) {
      KOLMFuseNode* node = sw->Hold(forgets[i].ino);
      if (node != nullptr) {
        sw->Drop(node, 1, forgets[i].nlookup);
      }
    }
    fuse_reply_none(req);
  }

  static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Held held(SwitchOf(req), ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    struct stat st;
    TSK_ReturnStatus status = Attributes(held.object(), &st);
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    fuse_reply_attr(req, &st, kAttrTimeout);
  }

  static void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                      fuse_file_info*) {
    Held held(SwitchOf(req), ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    FSS_FileAttr set;
    std::memset(&set, 0, sizeof(set));
    uint32_t mask = 0;
    if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
      mask |= FSS_SET_ATTR_MODE;
      set.mode = attr->st_mode;
    }
    if ((toSet & FUSE_SET_ATTR_UID) != 0) {
      mask |= FSS_SET_ATTR_UID;
      set.uid = attr->st_uid;
    }
    if ((toSet & FUSE_SET_ATTR_GID) != 0) {
      mask |= FSS_SET_ATTR_GID;
      set.gid = attr->st_gid;
    }
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
      mask |= FSS_SET_ATTR_SIZE;
      set.size = static_cast<uint64_t>(attr->st_size);
    }
    // "Now" goes as a time on the mask alone; a given time, the epoch too,
    // with its value.
    if ((toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) != 0) {
      mask |= FSS_SET_ATTR_ATIME;
      if ((toSet & FUSE_SET_ATTR_ATIME_NOW) == 0) {
        mask |= FSS_SET_ATTR_ATIME_GIVEN;
        set.atime = static_cast<int32_t>(attr->st_atim.tv_sec);
        set.atimeNs = static_cast<int32_t>(attr->st_atim.tv_nsec);
      }
    }
    if ((toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0) {
      mask |= FSS_SET_ATTR_MTIME;
      if ((toSet & FUSE_SET_ATTR_MTIME_NOW) == 0) {
        mask |= FSS_SET_ATTR_MTIME_GIVEN;
        set.mtime = static_cast<int32_t>(attr->st_mtim.tv_sec);
        set.mtimeNs = static_cast<int32_t>(attr->st_mtim.tv_nsec);
      }
    }
    // A link's table has no attribute write; its fid takes one all the same
    // (chown -h, touch -h).
    auto write = SlotOf<SetFileAttrsFn>(held.object(), kSetFileAttrs);
    if (write == nullptr) {
      write = KOLM9PSetFileAttributes;
    }
    // Without any bit known here, nothing is sent and the current attributes are answered. After a
    // change they are read back from the module, so the reply shows what is stored rather than
    // what was asked for.
    TSK_ReturnStatus status = mask == 0 ? TSK_OK : write(held.object(), mask, &set);
    struct stat st;
    if (status == TSK_OK) {
      status = Attributes(held.object(), &st);
    }
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    fuse_reply_attr(req, &st, kAttrTimeout);
  }

  static void Readlink(fuse_req_t req, fuse_ino_t ino) {
    Held held(SwitchOf(req), ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    auto read = SlotOf<ReadlinkFn>(held.object(), kReadlinkSlot);
    // The table is compared as well as the slot, so an object of another kind that has something
    // in this slot gets EINVAL.
    if (read == nullptr || held.object()->ops != &p9SymlinkOps) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    char target[4097];
    size_t length = 0;
    // At most 4096 bytes are asked for, which leaves the last byte of the array for the terminator
    // that the FUSE reply needs.
    TSK_ReturnStatus status = read(held.object(), target, sizeof(target) - 1, &length);
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    target[length] = '\0';
    fuse_reply_readlink(req, target);
  }

  static void Make(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev,
                   uint32_t fileType) {
    KOLMFuseSwitch* sw = SwitchOf(req);
    Held dir(sw, parent);
    if (dir.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    auto create = SlotOf<CreateFn>(dir.object(), kCreateSlot);
    if (create == nullptr) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    FSS_CreateArgs args;
    args.fileType = fileType;
    args.mode = mode;
    // The group comes from the process that made the request, since the kernel passes no owner
    // along with the call.
    args.gid = fuse_req_ctx(req)->gid;
    args.major = major(rdev);
    args.minor = minor(rdev);
    FSS_ObjectID oid;
    std::memset(&oid, 0, sizeof(oid));
    TSK_ReturnStatus status = create(dir.object(), name, &args, &oid);
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    ReplyEntry(req, sw, oid);
  }

  static void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    Make(req, parent, name, mode, rdev, FileTypeOfMode(mode));
  }

  static void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    Make(req, parent, name, mode, 0, FSS_TYPE_DIRECTORY);
  }

  static void Remove(fuse_req_t req, fuse_ino_t parent, const char* name, int slot) {
    Held dir(SwitchOf(req), parent);
    if (dir.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    auto remove = SlotOf<NameFn>(dir.object(), slot);
    if (remove == nullptr) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    ReplyStatus(req, remove(dir.object(), name));
  }

  static void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Remove(req, parent, name, kUnlinkSlot);
  }

  static void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Remove(req, parent, name, kRmdirSlot);
  }

  static void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    KOLMFuseSwitch* sw = SwitchOf(req);
    Held dir(sw, parent);
    if (dir.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    auto make = SlotOf<SymlinkFn>(dir.object(), kSymlinkSlot);
    if (make == nullptr) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    FSS_CreateArgs args;
    std::memset(&args, 0, sizeof(args));
    args.fileType = FSS_TYPE_SYMLINK;
    args.mode = S_IFLNK | 0777;
    args.gid = fuse_req_ctx(req)->gid;
    TSK_ReturnStatus status = make(dir.object(), name, &args, target);
    FSS_ObjectID oid;
    if (status == TSK_OK) {
      // The module's symlink call answers no identifier, unlike its create, so the new link is
      // looked up by name to enter it.
      status = KOLM9PLookup(dir.object(), name, &oid);
    }
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    ReplyEntry(req, sw, oid);
  }

  static void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                     const char* newName, unsigned int flags) {
    // Flags ask for a rename that must not replace its target or that swaps the two names. The
    // module's rename takes no flags, so such a request is refused instead of being carried out as
    // a plain rename.
    if (flags != 0) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    KOLMFuseSwitch* sw = SwitchOf(req);
    Held from(sw, parent);
    // Both may be the same directory; it is then held twice and dropped twice.
    Held to(sw, newParent);
    if (from.node() == nullptr || to.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    auto rename = SlotOf<RenameFn>(from.object(), kRenameSlot);
    // The target's table is compared because only the source's slot is called, so a target that is
    // not a directory would otherwise reach the module.
    if (rename == nullptr || to.object()->ops != &p9DirOps) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    ReplyStatus(req, rename(from.object(), name, to.object(), newName));
  }

  static void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
  }

  // Open and opendir: the node stays held until the release.
  static void OpenSlot(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, bool dir) {
    KOLMFuseSwitch* sw = SwitchOf(req);
    KOLMFuseNode* node = sw->Hold(ino);
    if (node == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    bool isDir = node->object.ops == &p9DirOps;
    auto open = SlotOf<ObjectFn>(&node->object, kOpenSlot);
    TSK_ReturnStatus status = TSK_OK;
    if (isDir != dir) {
      // Opendir on a file gives ENOTDIR and open on a directory EISDIR, both decided before the
      // module is asked.
      status = dir ? TSK_NOT_A_DIRECTORY : TSK_IS_A_DIRECTORY;
    } else if (open == nullptr) {
      status = TSK_NOT_SUPPORTED;
    } else {
      status = open(&node->object);
    }
    if (status != TSK_OK) {
      sw->Drop(node, 1, 0);
      ReplyStatus(req, status);
      return;
    }
    fi->fh = ino;
    fi->keep_cache = 0;
    fi->direct_io = 0;
    // Counted before the reply, because the release can arrive on another thread as soon as the
    // kernel has the answer, and Close would then find no open to undo.
    sw->Opened(node, 1);
    if (fuse_reply_open(req, fi) != 0) {
      // The kernel did not take the handle and will send no release for it, so the open is undone
      // here.
      Close(sw, node);
    }
  }

  // Undoes one successful open: runs the table's close if an open is still counted, then gives
  // back the hold that OpenSlot left on the node.
  static void Close(KOLMFuseSwitch* sw, KOLMFuseNode* node) {
    if (sw->Opened(node, -1)) {
      auto close = SlotOf<ObjectFn>(&node->object, kCloseSlot);
      if (close != nullptr) {
        close(&node->object);
      }
    }
    sw->Drop(node, 1, 0);
  }

  static void ReleaseSlot(fuse_req_t req, fuse_ino_t ino) {
    KOLMFuseSwitch* sw = SwitchOf(req);
    KOLMFuseNode* node = sw->Hold(ino);
    if (node != nullptr) {
      // The open's hold and this one.
      sw->Drop(node, 1, 0);
      Close(sw, node);
    }
    fuse_reply_err(req, 0);
  }

  static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    OpenSlot(req, ino, fi, false);
  }

  static void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { ReleaseSlot(req, ino); }

  static void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    OpenSlot(req, ino, fi, true);
  }

  static void Releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { ReleaseSlot(req, ino); }

  // The most data bytes one TREAD or TWRITE of the object's volume carries;
  // 0 when unknown.
  static uint32_t ChunkBytes(const FSS_Object* object) {
    const FSS_Object* volumeObject = object->volumeObject;
    const auto* volume = volumeObject == nullptr
                             ? nullptr
                             : static_cast<const KOLM9PVolume*>(volumeObject->privateData);
    uint32_t msize = volume == nullptr ? 0 : __atomic_load_n(&volume->msize, __ATOMIC_ACQUIRE);
    // Until a message size is known, the module's largest one is assumed. For example, an msize of
    // 131072 leaves 131048 data bytes, and an msize of 24 or less leaves 0, which makes Transfer
    // send the request whole.
    if (msize == 0) {
      msize = KOLM9P_MAX_MSIZE;
    }
    return msize > kRWFrameBytes ? msize - kRWFrameBytes : 0;
  }

  static TSK_ReturnStatus TransferOne(FileIOFn io, FSS_Object* object, char* buffer, size_t size,
                                      off_t offset, bool read, uint64_t* done) {
    struct {
      KOLM9PSgArray header;
      KOLM9PSgElem elem;
    } sg = {{KOLM9P_SG_VIRT_ADDR, 1, 1, 0},
            {static_cast<uint64_t>(offset), reinterpret_cast<uint64_t>(buffer),
             static_cast<uint32_t>(size), 0}};
    return io(object, &sg.header, read ? kReadIO : 0, done);
  }

  // A transfer larger than one request is cut into chunks of at most one request each,
  // which go to the table at once; the answer is the run of whole chunks from the start
  // (a failure when the first fails).
  static TSK_ReturnStatus Transfer(KOLMFuseSwitch* sw, FSS_Object* object, void* buffer,
                                   size_t size, off_t offset, bool read, uint64_t* done) {
    *done = 0;
    // Directories are refused by their table even if this slot is filled there.
    auto io = SlotOf<FileIOFn>(object, kFileIO);
    if (io == nullptr || object->ops == &p9DirOps) {
      return TSK_IS_A_DIRECTORY;
    }
    auto* bytes = static_cast<char*>(buffer);
    size_t chunk = ChunkBytes(object);
    if (chunk == 0 || size <= chunk) {
      return TransferOne(io, object, bytes, size, offset, read, done);
    }
    // The cuts fall on file blocks, so that no two chunks share a block: the server then
    // takes them side by side (and a synced write's pieces into one group's sync) where
    // pieces sharing a block would wait for each other.
    struct Chunk {
      size_t start = 0;  // from `offset`
      size_t length = 0;
      uint64_t done = 0;
      TSK_ReturnStatus status = TSK_OK;
    };
    std::vector<Chunk> chunks;
    for (size_t at = 0; at < size;) {
      // With chunks of 131048 bytes, a transfer of 262144 at offset 0 first ends at 131048, which
      // is 4072 past a block boundary, so it is cut at 126976. The next cut falls at 253952, and
      // the last chunk takes the remaining 8192 bytes.
      size_t end = std::min(size, at + chunk);
      const uint64_t fileEnd = static_cast<uint64_t>(offset) + end;
      // The final chunk keeps its end. A cut is moved back only if the boundary lies beyond the
      // chunk's start; with chunks smaller than a block there may be none, and moving back would
      // give an empty chunk and an endless loop.
      if (end < size && fileEnd % kFileBlockBytes != 0 &&
          fileEnd - fileEnd % kFileBlockBytes > static_cast<uint64_t>(offset) + at) {
        end -= fileEnd % kFileBlockBytes;
      }
      chunks.push_back({at, end - at});
      at = end;
    }
    const size_t n = chunks.size();
    std::mutex mutex;
    std::condition_variable finished;
    // At least two chunks exist here, as a transfer that fits in one has returned above. The count
    // covers all but the first, which this thread carries itself.
    size_t left = n - 1;
    for (size_t i = 1; i < n; i++) {
      // The tasks refer to this function's local variables, so it must not return before all of
      // them are done, not even when the first chunk fails.
      sw->state_->chunks.Run([&, i] {
        Chunk& p = chunks[i];
        p.status = TransferOne(io, object, bytes + p.start, p.length,
                               offset + static_cast<off_t>(p.start), read, &p.done);
        std::lock_guard<std::mutex> g(mutex);
        // Under the lock: the waiter's stack is gone once it sees 0.
        if (--left == 0) {
          finished.notify_one();
        }
      });
    }
    chunks[0].status =
        TransferOne(io, object, bytes, chunks[0].length, offset, read, &chunks[0].done);
    {
      std::unique_lock<std::mutex> g(mutex);
      finished.wait(g, [&] { return left == 0; });
    }
    // Adds up in file order and stops at the first gap. If the first of three chunks is whole
    // (126976) and the second moves 4096 bytes, the answer is 131072, and whatever the third moved
    // is not counted. A failure after some progress is answered as a short count.
    for (const Chunk& p : chunks) {
      if (p.status != TSK_OK) {
        return *done == 0 ? p.status : TSK_OK;
      }
      *done += p.done;
      if (p.done < p.length) {
        break;
      }
    }
    return TSK_OK;
  }

  static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    Held held(SwitchOf(req), ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
    uint64_t done = 0;
    TSK_ReturnStatus status =
        Transfer(SwitchOf(req), held.object(), buffer.get(), size, offset, true, &done);
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    fuse_reply_buf(req, buffer.get(), done);
  }

  static void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
                    fuse_file_info*) {
    Held held(SwitchOf(req), ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    uint64_t done = 0;
    TSK_ReturnStatus status =
        Transfer(SwitchOf(req), held.object(), const_cast<char*>(buf), size, offset, false, &done);
    if (status == TSK_OK && done == 0 && size != 0) {
      // A write that took none of its bytes becomes an I/O error: a count of 0 would report
      // neither progress nor failure, and a program could repeat it endlessly.
      status = TSK_IO_ERROR;
    }
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    fuse_reply_write(req, done);
  }

  // Nothing is buffered in this switch, so a close has no data to push out.
  static void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

  // A returned write is an answered TWRITE, which the server has synced unless its
  // syncWrites is off; TFSYNC makes it durable then (and costs no device sync otherwise).
  static void Fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    Held held(SwitchOf(req), ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    ReplyStatus(req, KOLM9PSyncObject(held.object()));
  }

  static void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    Held held(SwitchOf(req), ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    auto readdir = SlotOf<ReaddirFn>(held.object(), kReaddirSlot);
    if (readdir == nullptr) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    std::vector<FSS_DirEntry> entries(kDirEntriesPerRead);
    FSS_DirResult result;
    std::memset(&result, 0, sizeof(result));
    TSK_ReturnStatus status = readdir(held.object(), kDirEntriesPerRead,
                                      static_cast<uint64_t>(offset), 0, entries.data(), &result);
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    std::unique_ptr<char[]> buffer(new char[size]);
    size_t used = 0;
    for (uint32_t i = 0; i < result.count; i++) {
      const FSS_DirEntry& e = entries[i];
      struct stat st;
      std::memset(&st, 0, sizeof(st));
      st.st_ino = e.uniqueId;
      st.st_mode = TypeBits(e.fileType);
      // The call returns the bytes the entry needs even when they do not fit, in which case it
      // writes no entry. Each entry carries its nextOffset, which the kernel sends back as
      // `offset`, so the next call resumes at the first entry left out. An empty reply marks the
      // end of the directory.
      size_t need = fuse_add_direntry(req, buffer.get() + used, size - used, e.name, &st,
                                      static_cast<off_t>(e.nextOffset));
      if (need > size - used) {
        break;
      }
      used += need;
    }
    fuse_reply_buf(req, buffer.get(), used);
  }

  static void Statfs(fuse_req_t req, fuse_ino_t ino) {
    // The kernel may ask without naming an inode; the root then stands for the volume.
    Held held(SwitchOf(req), ino == 0 ? FUSE_ROOT_ID : ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    FSS_Object* volume = held.object()->volumeObject;
    FSS_FSAttr attrs;
    TSK_ReturnStatus status = volume == nullptr
                                  ? TSK_IO_ERROR
                                  : KOLM9PSlotAs<ViaFileFn>(p9FSOps.slots[kFsAttributesViaFile])(
                                        volume, held.object(), &attrs);
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    struct statvfs st;
    std::memset(&st, 0, sizeof(st));
    st.f_bsize = attrs.blockSize;
    st.f_frsize = attrs.blockSize;
    st.f_blocks = attrs.totalBlocks;
    // f_bfree counts all unused blocks, f_bavail those the server offers for use, so the two may
    // differ.
    st.f_bfree = attrs.totalBlocks - attrs.usedBlocks;
    st.f_bavail = attrs.availBlocks;
    st.f_files = attrs.files;
    st.f_ffree = attrs.freeFiles;
    st.f_favail = attrs.freeFiles;
    st.f_namemax = KOLM9P_MAX_NAME;
    fuse_reply_statfs(req, &st);
  }

  static void SetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                       size_t size, int flags) {
    Held held(SwitchOf(req), ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    auto set = SlotOf<SetXattrFn>(held.object(), kSetXattr);
    // The server would keep an access list as a plain attribute and enforce
    // nothing; refused, programs fall back to the mode (cp -a, tar).
    if (set == nullptr || std::strncmp(name, "system.posix_acl_", 17) == 0) {
      fuse_reply_err(req, ENOTSUP);
      return;
    }
    bool capability = std::strcmp(name, kCapability) == 0;
    if (capability) {
      // Cleared before the server is asked, so that a read after a successful set is not answered
      // from the old flag. If the set fails, the cost is one more request.
      held.node()->noCapability = false;
    }
    ReplyStatus(req, set(held.object(), name, value, size, static_cast<uint32_t>(flags)));
  }

  static void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    Held held(SwitchOf(req), ino);
    if (held.node() == nullptr) {
      fuse_reply_err(req, ESTALE);
      return;
    }
    auto get = SlotOf<GetXattrFn>(held.object(), kGetXattr);
    if (get == nullptr) {
      fuse_reply_err(req, ENOTSUP);
      return;
    }
    bool capability = std::strcmp(name, kCapability) == 0;
    if (capability && held.node()->noCapability) {
      fuse_reply_err(req, ENODATA);
      return;
    }
    // A size of 0 passes a null buffer, as just the length is wanted.
    std::unique_ptr<char[]> buffer(size == 0 ? nullptr : new char[size]);
    size_t valueSize = 0;
    TSK_ReturnStatus status = get(held.object(), name, buffer.get(), size, &valueSize);
    if (capability && KOLMFuseStatusToErrno(status) == ENODATA) {
      held.node()->noCapability = true;
    }
    // For a size query, "too big" is no failure, since no value fits in 0 bytes and valueSize
    // holds the answer. With a real buffer the same status goes on to the error reply, as ERANGE.
    if (size == 0 && (status == TSK_OK || status == KOLM9P_STATUS_XATTR_TOO_BIG)) {
      // Size 0 asks the value's size.
      fuse_reply_xattr(req, valueSize);
      return;
    }
    if (status != TSK_OK) {
      ReplyStatus(req, status);
      return;
    }
    fuse_reply_buf(req, buffer.get(), valueSize);
  }

  static void ListXattr(fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, ENOTSUP); }

  static void RemoveXattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }

  static fuse_lowlevel_ops Table() {
    fuse_lowlevel_ops ops;
    // Operations not set below stay null, and libfuse answers them as not implemented. `create` is
    // one of them, so the kernel makes a new file by mknod and then opens it.
    std::memset(&ops, 0, sizeof(ops));
    ops.init = Init;
    ops.lookup = Lookup;
    ops.forget = Forget;
    ops.forget_multi = ForgetMulti;
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.readlink = Readlink;
    ops.mknod = Mknod;
    ops.mkdir = Mkdir;
    ops.unlink = Unlink;
    ops.rmdir = Rmdir;
    ops.symlink = Symlink;
    ops.rename = Rename;
    ops.link = Link;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.release = Release;
    ops.fsync = Fsync;
    ops.opendir = Opendir;
    ops.readdir = Readdir;
    ops.releasedir = Releasedir;
    ops.fsyncdir = Fsync;
    ops.statfs = Statfs;
    ops.setxattr = SetXattr;
    ops.getxattr = GetXattr;
    ops.listxattr = ListXattr;
    ops.removexattr = RemoveXattr;
    return ops;
  }
};

// Checks the mount point, creates the session and mounts it. The session is recorded only after
// the mount has succeeded, so Run and EndSession do not see a half-made one.
TSK_ReturnStatus KOLMFuseSwitch::StartSession() {
  struct stat st;
  if (stat(options_.mountPoint.c_str(), &st) != 0) {
    return TSK_NOT_FOUND;
  }
  if (!S_ISDIR(st.st_mode)) {
    return TSK_NOT_A_DIRECTORY;
  }
  std::string opts = "fsname=kolm_9p,subtype=kolmfs";
  // Access for other users is asked for only as root, because an ordinary user may do so only
  // where the system's FUSE configuration permits it, and the mount would fail elsewhere.
  if (geteuid() == 0) {
    opts += ",allow_other";
  }
  if (!options_.fuseOptions.empty()) {
    opts += "," + options_.fuseOptions;
  }
  std::vector<std::string> argv = {"kolmfs", "-o", opts};
  if (options_.fuseDebug) {
    argv.push_back("-d");
  }
  // Collected after argv is complete: the pointers lead into its strings, and a later push_back
  // could move them.
  std::vector<char*> raw;
  for (std::string& a : argv) {
    raw.push_back(a.data());
  }
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
  static const fuse_lowlevel_ops kOps = KOLMFuseOps::Table();
  // `this` becomes the user data of every request, from which SwitchOf gets the switch back.
  fuse_session* se = fuse_session_new(&args, &kOps, sizeof(kOps), this);
  fuse_opt_free_args(&args);
  if (se == nullptr) {
    return TSK_BAD_PARAM;
  }
  if (fuse_session_mount(se, options_.mountPoint.c_str()) != 0) {
    fuse_session_destroy(se);
    return TSK_IO_ERROR;
  }
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->session = se;
  state_->mounted = true;
  return TSK_OK;
}

// Serves requests on this thread and its workers until the file system is unmounted or a signal
// ends the loop; it gives -ENOTCONN without a session. The mutex is released before the loop,
// since nearly every operation takes it.
int KOLMFuseSwitch::Run() {
  fuse_session* se;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    se = state_->session;
  }
  if (se == nullptr) {
    return -ENOTCONN;
  }
  if (fuse_set_signal_handlers(se) != 0) {
    return -EIO;
  }
  fuse_loop_config config;
  config.clone_fd = 0;
  config.max_idle_threads = 16;
  int rc = fuse_session_loop_mt(se, &config);
  fuse_remove_signal_handlers(se);
  // A positive result, such as the number of the signal that stopped the loop, counts as a normal
  // end; negative ones are passed on.
  return rc < 0 ? rc : 0;
}

// Takes the session out of the state under the lock, so a second call, such as the destructor's
// after an explicit one, finds null and does nothing. The loop must have returned before this, as
// the session is destroyed here.
void KOLMFuseSwitch::EndSession() {
  fuse_session* se;
  bool mounted;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    se = state_->session;
    mounted = state_->mounted;
    state_->session = nullptr;
    state_->mounted = false;
  }
  if (se == nullptr) {
    return;
  }
  if (mounted) {
    // Unmounting comes before the destroy, which frees the session that the unmount works on, and
    // runs without the mutex so that operations still finishing can take it.
    fuse_session_unmount(se);
  }
  fuse_session_destroy(se);
}
