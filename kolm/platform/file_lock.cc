#include "kolm/platform/file_lock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

struct FileLockToken {
  int fd;
};

namespace {

constexpr unsigned kRetryMs = 10;

// F_OFD_SETLK over the whole file; the lock lives as long as this descriptor.
int TryLock(int fd, bool readOnly) {
  struct flock fl = {};
  fl.l_type = readOnly ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    return 0;
  }
  // A conflicting holder shows as EACCES on some systems, EAGAIN on others.
  return errno == EACCES ? EAGAIN : errno;
}

}  // namespace

FileLockToken* FileLock_Lock(const char* path, bool readOnly, unsigned msecMaxWait, int* error,
                             void* msgList) {
  int fd = open(path, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  unsigned waited = 0;
  int err;
  while ((err = TryLock(fd, readOnly)) == EAGAIN && waited < msecMaxWait) {
    struct timespec ts = {0, kRetryMs * 1000 * 1000};
    nanosleep(&ts, nullptr);
    waited += kRetryMs;
  }
  if (err != 0) {
    close(fd);
    *error = err;
    return nullptr;
  }
  *error = 0;
  return new FileLockToken{fd};
}

int FileLock_Unlock(FileLockToken* token) {
  if (token == nullptr) {
    return EINVAL;
  }
  // Closing the last descriptor of the open file description drops the lock.
  int r = close(token->fd) == 0 ? 0 : errno;
  delete token;
  return r;
}
