/*
 * Maps object operations onto POSIX calls. BackendInit fixes the directory and the O_DIRECT
 * choice; Open then takes the file lock and a descriptor and fills in the handle that the size,
 * grow, unmap and I/O calls work through. Two sets guarded by lock_ carry state between calls: the
 * descriptors now open and the UUIDs deleted here, and the single Read and Write consult both
 * before passing on to the base class. Where errno is reported it is copied first, because logging
 * may change it.
 */
#include "kolm/storage/file_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "kolm/platform/file_lock.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/param.h"
#include "kolm/storage/store_context.h"

namespace KOLMObjStoreBackend {

namespace {

uint64_t MiBDown(uint64_t bytes) { return bytes >> 20; }
// Any remainder below 1 MiB adds one: 1572864 bytes give 2 here and 1 from MiBDown, while 2097152
// bytes give 2 from both.
uint64_t MiBUp(uint64_t bytes) { return (bytes >> 20) + ((bytes & 0xfffff) != 0 ? 1 : 0); }

}  // namespace

FileBE::FileBE(bool readOnly) : Backend(readOnly) { lock_.SetName("FileBE"); }

FileBE::~FileBE() = default;

TSK_ReturnStatus FileBE::BackendInit(const std::string& directory, bool directIO) {
  directory_ = directory;
  directIO_ = directIO;
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return TSK_OK;
  }
  Warning("FILEBE: Path '%s' does not exist or isn't a directory.\n", directory.c_str());
  return TSK_BAD_PARAM;
}

std::string FileBE::UUIDPath(const ZARNUUID& object) const {
  return directory_ + "/" + KOLMUUIDToString(object);
}

void FileBE::BackendExit() {
  KOLMMutexGuard g(lock_);
  // Leftover descriptors are only reported; they are neither closed nor taken out of the set.
  for (int fd : openFds_) {
    Log("FILEBE: ERROR: object handle fd=%d still open at shutdown\n", fd);
  }
}

// Takes the handle, the lock, the descriptor and the size in that order; each failing step gives
// back what was taken before it, and the caller's pointer stays null until all have succeeded.
TSK_ReturnStatus FileBE::Open(const ZARNUUID& object, uint32_t flags,
                              KOLMObjHandleStruct** handle) {
  *handle = nullptr;
  auto* h = new KOLMObjHandleStruct();
  const std::string path = UUIDPath(object);
  Log("FILEBE: Opening %s%s\n", path.c_str(), directIO_ ? " using O_DIRECT" : "");

  int error = 0;
  // The lock comes before the open, so a caller that loses the race never holds a descriptor on
  // the file.
  FileLockToken* token = FileLock_Lock(path.c_str(), false, 0, &error, nullptr);
  if (token == nullptr) {
    Warning("FILEBE: file '%s' already locked (%s)\n", path.c_str(), Err_Errno2String(error));
    delete h;
    // Only a lock held elsewhere is a refusal; a missing file is reported as
    // what it is.
    return error == EAGAIN ? TSK_LOCKED : KOLMWrapErrno(error);
  }
  int fd = open(path.c_str(), O_RDWR | (directIO_ ? O_DIRECT : 0));
  if (fd < 0) {
    const int err = errno;
    Log("FILEBE: Failed to open '%s': %s\n", path.c_str(), Err_Errno2String(err));
    FileLock_Unlock(token);
    delete h;
    return KOLMWrapErrno(err);
  }
  InitObjHandle(object, h);
  // Going through uint32_t keeps the upper half of the 64-bit word zero.
  h->backendDesc = static_cast<uint64_t>(static_cast<uint32_t>(fd));
  h->ioFd = fd;
  // Told once here, so that no I/O asks the kernel again what the descriptor is.
  struct stat st;
  // When fstat fails or the file is not a regular one, the kind stays as the handle's setup left
  // it and the open goes on.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    h->ioFdKind = directIO_ ? KOLMAsyncIOOp::kDirectFile : KOLMAsyncIOOp::kPageCacheFile;
  }
  h->lockToken = token;
  // Needs ioFd, set above. The stored size is what Grow and GetObjGrowProp calculate with later,
  // without asking the kernel again.
  TSK_ReturnStatus status = GetSize(h, &h->size);
  if (status != TSK_OK) {
    close(fd);
    FileLock_Unlock(token);
    delete h;
    return status;
  }
  // Registered last, so the failure paths above have nothing to remove from openFds_. Until this
  // runs, Read and Write on the descriptor answer TSK_INVALID_HANDLE.
  MarkValid(fd);
  Log("FILEBE: Opened '%s' fd=%d\n", path.c_str(), fd);
  *handle = h;
  return TSK_OK;
}

// On success the handle is freed and the caller's pointer nulled, so a second Close through the
// same pointer gets TSK_BAD_PARAM.
TSK_ReturnStatus FileBE::Close(KOLMObjHandleStruct** handle) {
  if (handle == nullptr || *handle == nullptr) {
    return TSK_BAD_PARAM;
  }
  KOLMObjHandleStruct* h = *handle;
  PrintStat(h);
  const int fd = h->ioFd;
  if (close(fd) != 0) {
    const int err = errno;
    Log("FILEBE: Failed to close file %d: %s\n", fd, Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  Invalidate(fd);
  h->ioFd = -1;
  // Unlocked only after the descriptor is closed, so the next holder of the lock does not overlap
  // with it.
  FileLock_Unlock(static_cast<FileLockToken*>(h->lockToken));
  delete h;
  *handle = nullptr;
  return TSK_OK;
}

// `object` is input only with useGivenUUID and is written only on success. No descriptor or lock
// outlives the call; the new object must still be opened before use.
TSK_ReturnStatus FileBE::Create(uint64_t size, bool useGivenUUID, const char* policy,
                                ZARNUUID* object) {
  if (readOnly_) {
    return TSK_READ_ONLY;
  }
  ZARNUUID uuid;
  if (useGivenUUID) {
    uuid = *object;
  } else {
    KOLMUUIDGen(&uuid);
  }
  const std::string path = UUIDPath(uuid);
  Log("FILEBE: Creating (%s) -- %lu MB (%lu bytes)\n", path.c_str(), MiBUp(size), size);
  // O_EXCL: an object that exists already (a UUID given twice, a stale file)
  // must never be taken over and resized.
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
  if (fd < 0) {
    const int err = errno;
    Log("FILEBE: Failed to create file '%s': %s\n", path.c_str(), Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  // Sets the length without writing data: the new file is one hole that reads as zeros.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int err = errno;
    Log("FILEBE: Failed to truncate file '%s': %s\n", path.c_str(), Err_Errno2String(err));
    close(fd);
    // The file is ours alone; left behind it would make every retry fail.
    unlink(path.c_str());
    return KOLMWrapErrno(err);
  }
  // A new object must survive a power loss before anything counts on it: its
  // length, and its name in the directory.
  TSK_ReturnStatus status = SyncNewFile(fd, path);
  // The descriptor served only for sizing and syncing, so it is closed before the status is looked
  // at.
  close(fd);
  if (status != TSK_OK) {
    unlink(path.c_str());
    return status;
  }
  *object = uuid;
  Log("FILEBE: Created '%s': %lu MB (%lu bytes)\n", path.c_str(), MiBDown(size), size);
  return TSK_OK;
}

TSK_ReturnStatus FileBE::Delete(const ZARNUUID& object) {
  if (readOnly_) {
    return TSK_READ_ONLY;
  }
  const std::string path = UUIDPath(object);
  Log("FILEBE: %s: unlinking '%s'\n", "Delete", path.c_str());
  if (unlink(path.c_str()) != 0) {
    const int err = errno;
    Warning("FILEBE: Failed to unlink file '%s': %s\n", path.c_str(), Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  // Marked only after the unlink worked, so a failed delete leaves open handles usable. The mark
  // is needed because an unlinked file stays readable through descriptors that are already open.
  MarkUnlinked(object);
  return TSK_OK;
}

// Asks the kernel and leaves handle->size alone; Open passes that field as the output.
TSK_ReturnStatus FileBE::GetSize(KOLMObjHandleStruct* handle, uint64_t* bytes) {
  struct stat st;
  if (fstat(handle->ioFd, &st) != 0) {
    const int err = errno;
    Log("FILEBE: Failed to get size: %s\n", Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  *bytes = static_cast<uint64_t>(st.st_size);
  return TSK_OK;
}

TSK_ReturnStatus FileBE::Grow(KOLMObjHandleStruct* handle, uint64_t bytes) {
  if (readOnly_) {
    return TSK_READ_ONLY;
  }
  // Unsigned addition wraps, so a sum below the old size means overflow: a size of 2^64 - 4096
  // grown by 8192 would come out as 4096.
  const uint64_t newSize = handle->size + bytes;
  if (newSize < handle->size) {
    Log("FILEBE: Failed to grow file %s: overflow in new size = %ju + %ju\n",
        KOLMUUIDText(handle->object).text, static_cast<uintmax_t>(bytes),
        static_cast<uintmax_t>(handle->size));
    return TSK_BAD_PARAM;
  }
  if (ftruncate(handle->ioFd, static_cast<off_t>(newSize)) != 0) {
    const int err = errno;
    Log("FILEBE: Failed to grow file %s: %s\n", KOLMUUIDText(handle->object).text,
        Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  // Updated as soon as the file has its new length, so the field matches the file even when the
  // sync below fails.
  handle->size = newSize;
  // The new length must be on stable storage before blocks beyond the old one count.
  if (SyncsWrites()) {
    const int err = KOLMFiberFileSync(handle->ioFd);
    if (err != 0) {
      Log("FILEBE: Failed to sync grown file %s: %s\n", KOLMUUIDText(handle->object).text,
          Err_Errno2String(err));
      return KOLMWrapErrno(err);
    }
  }
  return TSK_OK;
}

// Syncs the file before the directory, so the name is not made durable here ahead of the length.
// Create removes the file when either sync fails.
TSK_ReturnStatus FileBE::SyncNewFile(int fd, const std::string& path) {
  if (!SyncsWrites()) {
    return TSK_OK;
  }
  int err = KOLMFiberFileSync(fd);
  if (err == 0) {
    // A directory's entries are synced through a descriptor of the directory itself; syncing the
    // file alone need not make its name durable.
    const int dfd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) {
      err = errno;
    } else {
      err = KOLMFiberFileSync(dfd);
      close(dfd);
    }
  }
  if (err != 0) {
    Log("FILEBE: Failed to sync new file '%s': %s\n", path.c_str(), Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  return TSK_OK;
}

TSK_ReturnStatus FileBE::GetObjGrowProp(KOLMObjHandleStruct* handle, KOLMStoreContext* server,
                                        bool* canGrow, uint64_t* growBytes, std::string* policy) {
  const uint64_t grow = server->param_.oneChunkNumBytes;
  // With oneChunkNumBytes at 1 GiB, a 512 MiB object may grow in steps of 256 MiB; one of 1 GiB or
  // more may not, and growBytes is then 1 GiB, the size for a new object. The last step may pass
  // the limit: 900 MiB becomes 1156 MiB.
  if (handle->size < grow) {
    *canGrow = true;
    *growBytes = grow / KOLMGrowthIncrementRatio;
  } else {
    *canGrow = false;
    *growBytes = grow / KOLMObjInitSizeRatio;
  }
  return TSK_OK;
}

// The policy plays no part: each query gets the same default size.
TSK_ReturnStatus FileBE::QueryInfo(const char* policy, uint64_t* objectBytes) {
  *objectBytes = KOLMDefaultOneChunkNumBytes;
  return TSK_OK;
}

TSK_ReturnStatus FileBE::QueryPolicy(const ZARNUUID& object, std::string* policy) {
  policy->clear();
  return TSK_OK;
}

TSK_ReturnStatus FileBE::Read(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                              uint64_t offset) {
  // The state is sampled under lock_, which is released again before the I/O starts.
  TSK_ReturnStatus state = GetHandleState(handle);
  if (state != TSK_OK) {
    return state;
  }
  return Backend::Read(handle, buffer, length, offset);
}

TSK_ReturnStatus FileBE::Write(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                               uint64_t offset) {
  TSK_ReturnStatus state = GetHandleState(handle);
  if (state != TSK_OK) {
    return state;
  }
  return Backend::Write(handle, buffer, length, offset);
}

TSK_ReturnStatus FileBE::GetFreeSpaceBytes(uint64_t* bytes) {
  Log("FILEBE: %s: calling statfs '%s'\n", "GetFreeSpaceBytes", directory_.c_str());
  struct statfs st;
  if (statfs(directory_.c_str(), &st) != 0) {
    const int err = errno;
    Warning("FILEBE: Failed to do statfs '%s': %s\n", directory_.c_str(), Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  // f_bavail, not f_bfree: the blocks kept for the superuser are no space
  // the server may plan with.
  *bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
  return TSK_OK;
}

TSK_ReturnStatus FileBE::Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                               const std::vector<KOLMExtent>& extents) {
  if (readOnly_) {
    return TSK_READ_ONLY;
  }
  // Extents are punched in order and the first failure ends the loop, leaving the earlier ones
  // punched. A punched range reads as zeros afterwards.
  for (const KOLMExtent& e : extents) {
    if (fallocate(handle->ioFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(e.offset), static_cast<off_t>(e.length)) != 0) {
      const int err = errno;
      Log("FILEBE: Failed to punch hole '%s': %s\n", UUIDPath(object).c_str(),
          Err_Errno2String(err));
      return KOLMWrapErrno(err);
    }
  }
  return TSK_OK;
}

void FileBE::MarkValid(int fd) {
  KOLMMutexGuard g(lock_);
  openFds_.insert(fd);
}

void FileBE::Invalidate(int fd) {
  KOLMMutexGuard g(lock_);
  openFds_.erase(fd);
}

void FileBE::MarkUnlinked(const ZARNUUID& object) {
  KOLMMutexGuard g(lock_);
  deleted_.insert(object);
}

TSK_ReturnStatus FileBE::GetHandleState(const KOLMObjHandleStruct* handle) {
  KOLMMutexGuard g(lock_);
  TSK_ReturnStatus state = openFds_.count(handle->ioFd) != 0 ? TSK_OK : TSK_INVALID_HANDLE;
  // Tested second so that deletion wins: a handle both closed and deleted reports TSK_INVALIDATED.
  if (deleted_.count(handle->object) != 0) {
    state = TSK_INVALIDATED;
  }
  return state;
}

}  // namespace KOLMObjStoreBackend
