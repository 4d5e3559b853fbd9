/*
 * Plays a cluster object store on top of ordinary files. Calls that take a URI parse it to a UUID
 * and join that to the directory set by Pondo_Init; until that call has succeeded they report that
 * the library is not ready. Pondo_Create returns such a URI, and Pondo_Open turns it into a small
 * integer handle, kept in a table that maps it to a file descriptor. Size and truncate calls go
 * through that handle, while policy, attribute, unlink and unmap calls work by name and need no
 * open handle. One process-wide Library object holds the directory, the table, the test switches
 * and the call counters.
 */
#include "kolm/hostlib/object_lib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

struct PondoExtParams {
  std::string policy;
};

struct DDBDatabase {
  std::map<std::string, std::string> values;
};

namespace {

struct OpenObject {
  int fd;
  ZARNUUID object;
};

// The mutex covers the directory and the handle table; the atomics are independent switches and
// counters that are read without it.
struct Library {
  KOLMMutex mutex;
  std::string directory;                     // guarded by mutex
  std::map<PondoHandle, OpenObject> open;    // guarded by mutex
  PondoHandle next = 1;                      // guarded by mutex
  std::atomic<PondoURIForm> uriForm{PondoURIForm::kPlain};
  std::atomic<bool> unmapSupported{true};
  std::atomic<int> lastCallThread{0};
  std::atomic<uint64_t> blockingCalls{0};
};

// The instance is deliberately never deleted, so threads still running during process exit can go
// on using its mutex and table. Initialisation of the local static is thread-safe, so the first
// call may come from any thread.
Library& Lib() {
  static Library* lib = [] {
    auto* l = new Library();
    l->mutex.SetName("PondoStandIn");
    return l;
  }();
  return *lib;
}

void NoteBlockingCall();

// ENOSPC gets its own error type, so callers can tell a full store from other failures by the low
// byte alone. ENOSPC (28) becomes 0x1c0012, while ENOENT (2) becomes 0x20004.
PondoError PosixError(int err) {
  return err == ENOSPC ? PondoMakeError(PONDO_ERR_NOSPACE, ENOSPC)
                       : PondoMakeError(PONDO_ERR_POSIX, err);
}

// The object named by a URI: "zarn://<uuid>" or the container form
// "zarn://<16 hex>-<16 hex>/<uuid>".
bool ParseURI(const char* uri, ZARNUUID* object) {
  if (uri == nullptr) {
    return false;
  }
  const size_t prefix = strlen(kPondoURIPrefix);
  if (strncmp(uri, kPondoURIPrefix, prefix) != 0) {
    return false;
  }
  const char* rest = uri + prefix;
  const char* slash = strchr(rest, '/');
  if (slash != nullptr) {
    // The container part is 16 + 1 + 16 = 33 characters. The length is tested first, so rest[16]
    // is known to lie before the slash when it is read.
    if (slash - rest != 33 || rest[16] != '-') {
      return false;
    }
    for (int i = 0; i < 33; i++) {
      if (i != 16 && !isxdigit(static_cast<unsigned char>(rest[i]))) {
        return false;
      }
    }
    rest = slash + 1;
  }
  // The UUID text must fill the rest of the string exactly, so trailing characters or a further
  // path component fail the length test.
  return strlen(rest) == 36 && KOLMUUIDParse(rest, object);
}

// Returns a copy made under the lock, so a caller can build paths from it after a concurrent
// Pondo_Init or Pondo_Exit has changed the original. Callers treat an empty result as "not
// initialised".
std::string Directory() {
  KOLMMutexGuard g(Lib().mutex);
  return Lib().directory;
}

// The file name is rebuilt from the parsed UUID rather than cut from the URI, so the plain and
// container forms of one UUID lead to the same file. A malformed URI is reported before a missing
// directory, and the outputs are written only on success.
PondoError ObjectPath(const char* uri, std::string* path, ZARNUUID* object = nullptr) {
  ZARNUUID uuid;
  if (!ParseURI(uri, &uuid)) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  const std::string dir = Directory();
  if (dir.empty()) {
    return PondoMakeError(PONDO_ERR_NOT_READY);
  }
  *path = dir + "/" + KOLMUUIDToString(uuid);
  if (object != nullptr) {
    *object = uuid;
  }
  return PONDO_ERR_OK;
}

// Writes a sibling ".tmp" file, syncs it and renames it over the target, so a reader of `path`
// finds either the previous content or the complete new one, never a half-written file.
PondoError WriteWholeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return PosixError(errno);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // errno is saved first because close and unlink may overwrite it.
      const int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return PosixError(err);
    }
    // A write may accept only part of the data; the loop resumes after the bytes already taken.
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return PosixError(err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return PosixError(err);
  }
  return PONDO_ERR_OK;
}

// Appends to *text, so callers pass an empty string. *err is set only on failure, and *text may
// then hold the part read so far.
bool ReadWholeFile(const std::string& path, std::string* text, int* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      *err = errno;
      close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// One buffer per thread: text formatted here stays valid until the same thread formats another
// error, and threads do not overwrite each other's.
thread_local char tErrorText[160];

const char* ErrorText(uint64_t error) {
  const char* type = "unknown error";
  switch (error & 0xff) {
    case PONDO_ERR_OK:
      return "Success";
    case PONDO_ERR_INVALID:
      type = "invalid argument";
      break;
    case PONDO_ERR_NOTSUP:
      type = "not supported";
      break;
    case PONDO_ERR_POSIX:
      type = "POSIX error";
      break;
    case PONDO_ERR_NOT_READY:
      type = "object library not initialised";
      break;
    case PONDO_ERR_NOSPACE:
      type = "out of space";
      break;
    default:
      break;
  }
  // The bits above the type carry the errno. 0x20004 splits into type 4 and errno 2 and prints as
  // "POSIX error: " plus the errno's text; a bare 0x1 has no errno and prints as "invalid argument
  // (0x1)".
  const int err = static_cast<int>(error >> 16);
  if (err != 0) {
    snprintf(tErrorText, sizeof tErrorText, "%s: %s", type, Err_Errno2String(err));
  } else {
    snprintf(tErrorText, sizeof tErrorText, "%s (0x%lx)", type, static_cast<unsigned long>(error));
  }
  return tErrorText;
}

void NoteBlockingCall() {
  Lib().lastCallThread.store(static_cast<int>(gettid()));
  Lib().blockingCalls.fetch_add(1);
}

}  // namespace

int Pondo_StandInLastCallThread() { return Lib().lastCallThread.load(); }

uint64_t Pondo_StandInBlockingCalls() { return Lib().blockingCalls.load(); }

// The directory is checked before the lock is taken, and a failed call leaves the earlier setting
// in place. A repeated call switches the directory for later lookups, while handles already open
// keep their files.
PondoError Pondo_Init(const char* directory) {
  struct stat st;
  if (directory == nullptr || stat(directory, &st) != 0) {
    return PosixError(directory == nullptr ? EINVAL : errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return PosixError(ENOTDIR);
  }
  KOLMMutexGuard g(Lib().mutex);
  Lib().directory = directory;
  return PONDO_ERR_OK;
}

// Closes the descriptors of handles still open. The handle counter is not reset, so numbering
// continues after a new Pondo_Init instead of starting again at 1.
void Pondo_Exit() {
  KOLMMutexGuard g(Lib().mutex);
  for (auto& [handle, obj] : Lib().open) {
    close(obj.fd);
  }
  Lib().open.clear();
  Lib().directory.clear();
}

std::string Pondo_StandInDirectory() { return Directory(); }

void Pondo_StandInSetURIForm(PondoURIForm form) { Lib().uriForm.store(form); }

void Pondo_StandInSetUnmapSupported(bool supported) { Lib().unmapSupported.store(supported); }

PondoError Pondo_Open(const PondoOpenParams* params, PondoHandle* handle) {
  NoteBlockingCall();
  if (params == nullptr || handle == nullptr || params->flags != kPondoOpenFlags ||
      params->mode == nullptr || strcmp(params->mode, "simple") != 0) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  std::string path;
  ZARNUUID object;
  PondoError e = ObjectPath(params->uri, &path, &object);
  if (!PondoIsOK(e)) {
    return e;
  }
  // The file is opened before the mutex is taken, so a slow open does not hold up other handle
  // lookups.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return PosixError(errno);
  }
  KOLMMutexGuard g(Lib().mutex);
  PondoHandle h = Lib().next++;
  // Handle 0 is never issued, because Pondo_Close stores 0 to mark a released handle. After
  // 0xffffffff the counter wraps to 0 and is moved on to 1.
  if (Lib().next == 0) {
    Lib().next = 1;
  }
  Lib().open[h] = OpenObject{fd, object};
  *handle = h;
  return PONDO_ERR_OK;
}

// The descriptor still belongs to the table: callers may use it but must release it through
// Pondo_Close. An unknown handle, 0 included, gives -1, which the size and truncate calls turn
// into EBADF.
int Pondo_GetPosixFD(PondoHandle handle) {
  KOLMMutexGuard g(Lib().mutex);
  auto it = Lib().open.find(handle);
  return it == Lib().open.end() ? -1 : it->second.fd;
}

PondoError Pondo_GetSize(PondoHandle handle, uint64_t* size) {
  NoteBlockingCall();
  const int fd = Pondo_GetPosixFD(handle);
  if (fd < 0) {
    return PosixError(EBADF);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return PosixError(errno);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return PONDO_ERR_OK;
}

PondoError Pondo_Truncate(PondoHandle handle, uint64_t newSize, void* scratch) {
  NoteBlockingCall();
  // `scratch` must be present but is not otherwise used here. The size limit keeps the cast to the
  // signed off_t from turning negative.
  if (scratch == nullptr || newSize > static_cast<uint64_t>(INT64_MAX)) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  const int fd = Pondo_GetPosixFD(handle);
  if (fd < 0) {
    return PosixError(EBADF);
  }
  if (ftruncate(fd, static_cast<off_t>(newSize)) != 0) {
    return PosixError(errno);
  }
  return PONDO_ERR_OK;
}

PondoError Pondo_Close(PondoHandle* handle) {
  if (handle == nullptr) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  int fd = -1;
  {
    KOLMMutexGuard g(Lib().mutex);
    auto it = Lib().open.find(*handle);
    if (it == Lib().open.end()) {
      return PosixError(EBADF);
    }
    fd = it->second.fd;
    // The entry goes before the descriptor is closed, so a second close of the same handle value
    // finds nothing and gets EBADF. For the same reason *handle is zeroed even when close reports
    // an error.
    Lib().open.erase(it);
  }
  *handle = 0;
  if (close(fd) != 0) {
    return PosixError(errno);
  }
  return PONDO_ERR_OK;
}

PondoError Pondo_CreateExtParams(void*, int, int, int, const char* policy, void*,
                                 PondoExtParams** ext) {
  // The limit is 4096 * 16 = 65536, so the longest accepted policy has 65535 characters. The text
  // is copied, and the result is released with Pondo_FreeExtParams.
  if (ext == nullptr || policy == nullptr || strlen(policy) >= kPondoURIBufferSize * 16) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  *ext = new PondoExtParams{policy};
  return PONDO_ERR_OK;
}

void Pondo_FreeExtParams(PondoExtParams* ext) { delete ext; }

// Creates the object file, sizes it, writes its policy beside it and only then fills in the URI.
// No handle is returned; the caller passes the URI to Pondo_Open.
PondoError Pondo_Create(PondoCreateParams* params) {
  NoteBlockingCall();
  if (params == nullptr || params->uriBuffer == nullptr || params->ext == nullptr ||
      params->size > static_cast<uint64_t>(INT64_MAX)) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  const std::string dir = Directory();
  if (dir.empty()) {
    return PondoMakeError(PONDO_ERR_NOT_READY);
  }
  ZARNUUID object;
  KOLMUUIDGen(&object);
  const std::string text = KOLMUUIDToString(object);
  const std::string path = dir + "/" + text;
  // O_EXCL makes a name clash fail with EEXIST instead of reusing another object's file. Only the
  // permission bits of the mode are passed on, and the process umask still applies.
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC,
                static_cast<mode_t>(params->mode & 0777));
  if (fd < 0) {
    return PosixError(errno);
  }
  PondoError e = PONDO_ERR_OK;
  // Extends the empty file to its full size without writing data; the new range reads as zeros.
  if (ftruncate(fd, static_cast<off_t>(params->size)) != 0) {
    e = PosixError(errno);
  }
  close(fd);
  if (PondoIsOK(e)) {
    e = WriteWholeFile(path + ".policy", params->ext->policy);
  }
  // An object whose sizing or policy write failed is removed again, so a failed create leaves no
  // object to open.
  if (!PondoIsOK(e)) {
    unlink(path.c_str());
    return e;
  }
  switch (Lib().uriForm.load()) {
    case PondoURIForm::kPlain:
      snprintf(params->uriBuffer, kPondoURIBufferSize, "%s%s", kPondoURIPrefix, text.c_str());
      break;
    // The fixed container part has the 33 characters that ParseURI checks and then skips, so this
    // URI opens the same file as the plain one.
    case PondoURIForm::kContainer:
      snprintf(params->uriBuffer, kPondoURIBufferSize, "%s5f3e9a0c12ab34cd-0011223344556677/%s",
               kPondoURIPrefix, text.c_str());
      break;
    // Keeps only 13 of the UUID's 36 characters, so ParseURI rejects the result. The object still
    // exists under its full name, and the call still succeeds.
    case PondoURIForm::kMalformed:
      snprintf(params->uriBuffer, kPondoURIBufferSize, "%s%.13s", kPondoURIPrefix, text.c_str());
      break;
  }
  return PONDO_ERR_OK;
}

PondoError Pondo_GetPolicy(const char* uri, char** policy) {
  NoteBlockingCall();
  std::string path;
  PondoError e = ObjectPath(uri, &path);
  if (!PondoIsOK(e)) {
    return e;
  }
  struct stat st;
  // Checks the object itself first; otherwise a missing object would look like one that merely has
  // no policy file.
  if (stat(path.c_str(), &st) != 0) {
    return PosixError(errno);
  }
  std::string text;
  int err = 0;
  if (!ReadWholeFile(path + ".policy", &text, &err)) {
    // An object without a policy file has the empty policy.
    if (err != ENOENT) {
      return PosixError(err);
    }
  }
  // The result is a C string, so an embedded NUL would silently cut the policy short; such a file
  // is refused instead.
  if (text.find('\0') != std::string::npos) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  *policy = strdup(text.c_str());
  return *policy == nullptr ? PosixError(ENOMEM) : PondoError{PONDO_ERR_OK};
}

PondoError Pondo_Unlink(const char* uri, int, int) {
  NoteBlockingCall();
  std::string path;
  PondoError e = ObjectPath(uri, &path);
  if (!PondoIsOK(e)) {
    return e;
  }
  if (unlink(path.c_str()) != 0) {
    return PosixError(errno);
  }
  // Either side file may be absent, so these results are ignored; removing the object file alone
  // decides the outcome. Handles already open keep working on the unlinked file until they are
  // closed.
  unlink((path + ".policy").c_str());
  unlink((path + ".attrs").c_str());
  return PONDO_ERR_OK;
}

PondoError Pondo_SetExtParams(const char* uri, int, const PondoPublishParams* params, int, int,
                              int) {
  NoteBlockingCall();
  if (params == nullptr || params->database == nullptr) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  std::string path;
  PondoError e = ObjectPath(uri, &path);
  if (!PondoIsOK(e)) {
    return e;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return PosixError(errno);
  }
  // The new text replaces the whole attribute file, so keys from an earlier publish that are
  // missing now disappear. Lines come out in key order: b=2 and a=1 are written as "a=1" and then
  // "b=2".
  std::string text;
  for (const auto& [key, value] : params->database->values) {
    text += key + "=" + value + "\n";
  }
  return WriteWholeFile(path + ".attrs", text);
}

int Pondo_GetErrorType(PondoError error) { return static_cast<int>(error & 0xff); }

const char* Pondo_Err2String(PondoError error) { return ErrorText(error); }

DDBDatabase* DDBCreate() { return new DDBDatabase(); }

// Returns 0 or -1, not a PondoError. The formatted value may have at most 255 characters; a longer
// one is refused rather than truncated and leaves any earlier value of the key unchanged. Setting
// an existing key replaces its value.
int DDBSet(DDBDatabase* database, const char* key, const char* fmt, ...) {
  if (database == nullptr || key == nullptr || fmt == nullptr) {
    return -1;
  }
  char value[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(value, sizeof value, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof value) {
    return -1;
  }
  database->values[key] = value;
  return 0;
}

void DDBDestroy(DDBDatabase* database) { delete database; }

// Validates the descriptor and request, then punches a hole in the object's file for each extent.
// The object is opened by UUID just for this call.
AIOMgrError AIOMgr_SyncPosixIoctl(void*, uint32_t cmd, void* descriptor) {
  NoteBlockingCall();
  auto* desc = static_cast<const AIOMgrUnmapDesc*>(descriptor);
  if (cmd != kAIOMgrUnmapIoctl || desc == nullptr || desc->kind != kAIOMgrUnmapDescKind ||
      desc->request == nullptr || desc->requestLength < kAIOMgrUnmapHeader) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  const auto* req = static_cast<const uint8_t*>(desc->request);
  uint32_t count = 0;
  memcpy(&count, req + 20, sizeof count);
  // The length must match the extent count exactly: two extents need 24 + 2 * 16 = 56 bytes.
  // Dividing the length avoids multiplying the count, which could wrap in 32 bits: 0x10000000 * 16
  // would become 0.
  if ((desc->requestLength - kAIOMgrUnmapHeader) / 16 != count ||
      (desc->requestLength - kAIOMgrUnmapHeader) % 16 != 0) {
    return PondoMakeError(PONDO_ERR_INVALID);
  }
  ZARNUUID object;
  memcpy(&object, req, sizeof object);
  const std::string dir = Directory();
  if (dir.empty()) {
    return PondoMakeError(PONDO_ERR_NOT_READY);
  }
  // Tested after validation, so a malformed request is reported as invalid even while unmap is
  // switched off.
  if (!Lib().unmapSupported.load()) {
    return PondoMakeError(PONDO_ERR_NOTSUP, ENOSYS);
  }
  const std::string path = dir + "/" + KOLMUUIDToString(object);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return PosixError(errno);
  }
  AIOMgrError result = PONDO_ERR_OK;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t offset = 0;
    uint64_t length = 0;
    memcpy(&offset, req + kAIOMgrUnmapHeader + 16 * i, 8);
    memcpy(&length, req + kAIOMgrUnmapHeader + 16 * i + 8, 8);
    // Subtracting from the maximum checks the end of the extent without computing offset + length,
    // which could overflow. The first test ensures that the subtraction cannot wrap.
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) {
      result = PondoMakeError(PONDO_ERR_INVALID);
      break;
    }
    // fallocate rejects a zero length, so empty extents are skipped. KEEP_SIZE leaves the file
    // size as it was, even for a hole at or past the end.
    if (length != 0 && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                 static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
      const int err = errno;
      // A file system that cannot punch holes gives the same error as the switched-off case, so
      // callers handle both alike. Extents punched before a failure stay punched.
      result = err == EOPNOTSUPP ? PondoMakeError(PONDO_ERR_NOTSUP, ENOSYS) : PosixError(err);
      break;
    }
  }
  close(fd);
  return result;
}

const char* AIOMgr_Err2String(AIOMgrError error) { return ErrorText(error); }
