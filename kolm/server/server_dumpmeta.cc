// The manager's "dumpmeta" on a server: the target directory is checked (or
// made), then the store's metadata goes into it, followed by the discovery
// file that lets a file back end serve the dumped directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/mutex.h"
#include "kolm/server/server.h"

namespace {

KOLMMutex& WriterMutex() {
  static KOLMMutex* mutex = [] {
    KOLMMutex* m = new KOLMMutex();
    m->SetName("BackendConfigFn");
    return m;
  }();
  return *mutex;
}

KOLMServer::BackendConfigFn& Writer() {
  static KOLMServer::BackendConfigFn* fn = new KOLMServer::BackendConfigFn();
  return *fn;
}

}  // namespace

void KOLMServer::SetBackendConfigFn(BackendConfigFn fn) {
  KOLMMutexGuard guard(WriterMutex());
  Writer() = std::move(fn);
}

TSK_ReturnStatus KOLMServer::WriteBackendConfigFile(const char* dir) {
  BackendConfigFn fn;
  {
    KOLMMutexGuard guard(WriterMutex());
    fn = Writer();
  }
  if (!fn) {
    // A process without discovery (a test of the server alone) dumps the
    // stores only.
    Warning("SERVER: %s: no discovery file written into %s\n", name_, dir);
    return TSK_OK;
  }
  return fn(uuid_, param_.domainRoot, dir);
}

TSK_ReturnStatus KOLMServer::DumpMeta(FILE* out, const char* dir, uint64_t maxChunkNumBytes) {
  struct stat st;
  if (stat(dir, &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      LogWithFile(out, "Invalid target dir %s, err=%s (%d)\n", dir, strerror(err), err);
      return TSK_BAD_PARAM;
    }
    if (mkdir(dir, 0755) != 0) {
      const int made = errno;
      LogWithFile(out, "Failed to create target dir %s, err=%s (%d)\n", dir, strerror(made), made);
      return TSK_BAD_PARAM;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    LogWithFile(out, "Not a directory: %s\n", dir);
    return TSK_BAD_PARAM;
  }
  return DumpMetaToDir(dir, maxChunkNumBytes, out);
}
