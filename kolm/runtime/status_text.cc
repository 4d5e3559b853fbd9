// Texts and errnos of statuses, as the base library gives them.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kolm/runtime/status.h"

namespace {

struct StatusInfo {
  TSK_ReturnStatus value;
  const char* text;
  int errnoValue;
};

// Sorted by value for the binary search below. The errnos agree with
// KOLMWrapStatus wherever its table holds the status, so a 9P reply and a
// directory read with attributes report the same errno for one failure.
constexpr StatusInfo kStatusInfo[] = {
    {TSK_OK, "Success", 0},
    {TSK_FAILURE, "Failure", EINVAL},
    {TSK_WOULD_BLOCK, "Operation would block", EAGAIN},
    {TSK_NOT_FOUND, "Not found", ENOENT},
    {TSK_BUSY, "Busy", EBUSY},
    {TSK_EXISTS, "Already exists", EEXIST},
    {TSK_LIMIT_EXCEEDED, "Limit exceeded", E2BIG},
    {TSK_BAD_PARAM, "Invalid parameter", EINVAL},
    {TSK_IO_ERROR, "I/O error", EIO},
    {TSK_READ_ERROR, "Read error", EIO},
    {TSK_NAME_TOO_LONG, "Name too long", ENAMETOOLONG},
    {TSK_INVALID_HANDLE, "Invalid handle", EBADF},
    {TSK_NO_MEMORY, "Out of memory", ENOMEM},
    {TSK_NO_RESOURCES, "Out of resources", EAGAIN},
    {TSK_BAD_MAGIC, "Bad magic number", EUCLEAN},
    {TSK_NOT_SUPPORTED, "Not supported", EOPNOTSUPP},
    {TSK_TIMEOUT, "Timed out", ETIMEDOUT},
    {TSK_READ_ONLY, "Read-only", EROFS},
    {TSK_INCOMPATIBLE_FEATURES, "Incompatible features", EOPNOTSUPP},
    {TSK_INCOMPATIBLE_VERSION, "Incompatible version", EOPNOTSUPP},
    {TSK_ALREADY_CONNECTED, "Already connected", EISCONN},
    {TSK_SUBSCRIBED, "Subscribed", EIO},
    {TSK_CLOSED, "Closed", EPIPE},
    {TSK_NOT_BOUND, "Not bound", EINVAL},
    {TSK_INTERRUPTED, "Interrupted", EINTR},
    {TSK_LIST_NOT_OPEN, "List not open", EINVAL},
    {TSK_CHECKSUM_MISMATCH, "Checksum mismatch", EBADMSG},
    {TSK_RPC_CONNECT_FAILED, "RPC connection failed", ECONNREFUSED},
    {TSK_NETWORK_ERROR, "Network error", ENETDOWN},
    {TSK_ECONNRESET, "Connection reset by peer", ECONNRESET},
    {TSK_NOT_CONNECTED, "Not connected", ENOTCONN},
    {TSK_CONN_REFUSED, "Connection refused", ECONNREFUSED},
    {TSK_NOT_A_DIRECTORY, "Not a directory", ENOTDIR},
    {TSK_IS_A_DIRECTORY, "Is a directory", EISDIR},
    {TSK_NOT_EMPTY, "Directory not empty", ENOTEMPTY},
    {TSK_NOT_IMPLEMENTED, "Not implemented", ENOSYS},
    {TSK_SCANNING, "File is being scanned", EBUSY},
    {TSK_NO_PERMISSION, "Operation not permitted", EPERM},
    {TSK_ALREADY_OPEN, "Already open", EALREADY},
    {TSK_DRAINED, "Drained", ESHUTDOWN},
    {TSK_INCOMPLETE, "Incomplete", EINVAL},
    {TSK_LOCKED, "Locked", EAGAIN},
    {TSK_TXN_CONFLICT, "Transaction conflict", EAGAIN},
    {TSK_TRANSIENT, "Transient failure", EAGAIN},
    {TSK_NO_SPACE, "No space left", ENOSPC},
    {TSK_BUFFER_TOO_SMALL, "Buffer too small", ERANGE},
    {TSK_ABORTED, "Aborted", ECANCELED},
    {TSK_UNKNOWN_OPERATOR, "Unknown operator", EINVAL},
    {TSK_END_OF_KEYSPACE, "End of key space", EOVERFLOW},
    {TSK_RESERVED_DIR, "Reserved directory", EPERM},
    {TSK_RETRY, "Try again", EAGAIN},
    {TSK_HOST_DOWN, "Host is down", EHOSTDOWN},
    {TSK_INVALIDATED, "Invalidated", ESTALE},
    {TSK_ITERATION_ENDED, "Iteration ended", ECANCELED},
    {TSK_NO_SNAPSHOT, "No such snapshot", ENOENT},
    {TSK_INVALID_STATE, "Invalid state", EINVAL},
    {TSK_QUOTA_EXCEEDED, "Quota exceeded", EDQUOT},
};

constexpr bool IsSorted() {
  for (size_t i = 1; i < sizeof kStatusInfo / sizeof kStatusInfo[0]; i++) {
    if (kStatusInfo[i - 1].value >= kStatusInfo[i].value) {
      return false;
    }
  }
  return true;
}
static_assert(IsSorted(), "kStatusInfo must be sorted by value, without duplicates");

const StatusInfo* FindStatus(TSK_ReturnStatus status) {
  size_t lo = 0;
  size_t hi = sizeof kStatusInfo / sizeof kStatusInfo[0];
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (kStatusInfo[mid].value < status) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < sizeof kStatusInfo / sizeof kStatusInfo[0] && kStatusInfo[lo].value == status) {
    return &kStatusInfo[lo];
  }
  return nullptr;
}

// The errno of a wrapped status, or 0 when `status` is not one. 0x2bad0000
// itself is not a wrapped errno: it would read as success.
int WrappedErrno(TSK_ReturnStatus status) {
  if ((status & 0xffff0000u) != TSK_ERRNO_BASE) {
    return 0;
  }
  return static_cast<int>(status & 0xffffu);
}

constexpr size_t kScratchSize = 40;

// A log line may carry several unknown values ("%s (already: %s)"), so one
// buffer per thread is not enough.
char* NextScratch() {
  constexpr int kBuffers = 4;
  thread_local char buffers[kBuffers][kScratchSize];
  thread_local int next = 0;
  char* buf = buffers[next];
  next = (next + 1) % kBuffers;
  return buf;
}

}  // namespace

const char* TSK_ReturnStatusToString(TSK_ReturnStatus status) {
  if (const StatusInfo* info = FindStatus(status)) {
    return info->text;
  }
  if (int e = WrappedErrno(status)) {
    return Err_Errno2String(e);
  }
  char* buf = NextScratch();
  snprintf(buf, kScratchSize, "Unknown status 0x%08x", status);
  return buf;
}

int TSK_ReturnStatusToErrno(TSK_ReturnStatus status) {
  if (const StatusInfo* info = FindStatus(status)) {
    return info->errnoValue;
  }
  if (int e = WrappedErrno(status)) {
    return e;
  }
  return EIO;
}

const char* Err_Errno2String(int errnoValue) {
  // strerrordesc_np reads a constant table: no locale, no shared buffer.
  if (const char* text = strerrordesc_np(errnoValue)) {
    return text;
  }
  char* buf = NextScratch();
  snprintf(buf, kScratchSize, "Unknown error %d", errnoValue);
  return buf;
}
