#include "kolm/platform/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

int File_CreateDirectory(const char* path) { return mkdir(path, 0755) == 0 ? 0 : errno; }

namespace {

std::string CopyName(const std::string& path, unsigned n) { return path + "." + std::to_string(n); }

// rename() that treats a missing source as nothing to do.
int RenameIfThere(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) {
    return 0;
  }
  return errno;
}

}  // namespace

int File_Rotate(const char* path, unsigned keepOld) {
  const std::string base(path);
  struct stat st;
  if (lstat(path, &st) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (keepOld == 0) {
    return unlink(path) == 0 || errno == ENOENT ? 0 : errno;
  }
  // The oldest copy falls off first, so each rename below has a free target.
  std::string oldest = CopyName(base, keepOld);
  if (unlink(oldest.c_str()) != 0 && errno != ENOENT) {
    return errno;
  }
  for (unsigned n = keepOld - 1; n >= 1; n--) {
    if (int err = RenameIfThere(CopyName(base, n), CopyName(base, n + 1))) {
      return err;
    }
  }
  return RenameIfThere(base, CopyName(base, 1));
}
