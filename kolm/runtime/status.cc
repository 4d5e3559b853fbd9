#include "kolm/runtime/status.h"

#include <cerrno>

#include "kolm/platform/log.h"

namespace {

struct ErrnoToStatus {
  int errnoValue;
  TSK_ReturnStatus status;
};

// Only these errnos get a named status; every other one travels wrapped.
constexpr ErrnoToStatus kErrnoToStatus[] = {
    {0, TSK_OK},
    {EPERM, TSK_NO_PERMISSION},
    {ENOENT, TSK_NOT_FOUND},
    {EEXIST, TSK_EXISTS},
    {ENOTEMPTY, TSK_NOT_EMPTY},
    {ECONNRESET, TSK_ECONNRESET},
    {ENOTCONN, TSK_NOT_CONNECTED},
    {ECONNREFUSED, TSK_CONN_REFUSED},
};

struct StatusToErrno {
  TSK_ReturnStatus status;
  int errnoValue;
};

// The errnos of 9P replies and control interfaces. Only three wrapped errnos are
// unwrapped here; the rest take the base library's way with a warning.
constexpr StatusToErrno kStatusToErrno[] = {
    {TSK_OK, 0},
    {TSK_FAILURE, EINVAL},
    {TSK_BAD_PARAM, EINVAL},
    {TSK_NOT_FOUND, ENOENT},
    {TSK_EXISTS, EEXIST},
    {TSK_IO_ERROR, EIO},
    {TSK_ERRNO_BASE + EIO, EIO},
    {TSK_NO_MEMORY, ENOMEM},
    {TSK_ECONNRESET, ECONNRESET},
    {TSK_NOT_CONNECTED, ENOTCONN},
    {TSK_CONN_REFUSED, ECONNREFUSED},
    {TSK_NOT_A_DIRECTORY, ENOTDIR},
    {TSK_IS_A_DIRECTORY, EISDIR},
    {TSK_NOT_EMPTY, ENOTEMPTY},
    {TSK_NO_PERMISSION, EPERM},
    {TSK_NO_SPACE, ENOSPC},
    {TSK_ERRNO_BASE + ENOSPC, ENOSPC},
    {TSK_HOST_DOWN, EHOSTDOWN},
    {TSK_QUOTA_EXCEEDED, EDQUOT},
    {TSK_ERRNO_BASE + ENODATA, ENODATA},
};

}  // namespace

TSK_ReturnStatus KOLMWrapErrno(int errnoValue) {
  for (const ErrnoToStatus& entry : kErrnoToStatus) {
    if (entry.errnoValue == errnoValue) {
      return entry.status;
    }
  }
  // Negate in unsigned arithmetic: -INT_MIN does not exist as an int.
  uint32_t magnitude = static_cast<uint32_t>(errnoValue);
  if (errnoValue < 0) {
    magnitude = 0u - magnitude;
  }
  return TSK_ERRNO_BASE + magnitude;
}

int KOLMWrapStatus(TSK_ReturnStatus status) {
  for (const StatusToErrno& entry : kStatusToErrno) {
    if (entry.status == status) {
      return entry.errnoValue;
    }
  }
  int errnoValue = TSK_ReturnStatusToErrno(status);
  Warning("KOLMUTL: New return status '%s' 0x%x converted to %s\n",
          TSK_ReturnStatusToString(status), status, Err_Errno2String(errnoValue));
  return errnoValue;
}

TSK_ReturnStatus KOLMWrapLastFiberError() { return KOLMWrapErrno(errno); }

TSK_ReturnStatus KOLMWrapSocketError(const KOLMSocketException& ex) {
  if (ex.errnoValue != 0) {
    return KOLMWrapErrno(ex.errnoValue);
  }
  switch (ex.kind) {
    case KOLMSocketErrorKind::NOT_OPEN:
    case KOLMSocketErrorKind::END_OF_FILE:
    case KOLMSocketErrorKind::COULD_NOT_BIND:
      return TSK_NOT_CONNECTED;
    case KOLMSocketErrorKind::ALREADY_OPEN:
      return TSK_ALREADY_OPEN;
    case KOLMSocketErrorKind::TIMED_OUT:
      return TSK_TIMEOUT;
    case KOLMSocketErrorKind::INTERRUPTED:
      return TSK_INTERRUPTED;
    case KOLMSocketErrorKind::BAD_ARGS:
      return TSK_BAD_PARAM;
    case KOLMSocketErrorKind::NOT_SUPPORTED:
      return TSK_NOT_SUPPORTED;
    case KOLMSocketErrorKind::INVALID_STATE:
      return TSK_INVALID_STATE;
    case KOLMSocketErrorKind::NETWORK_ERROR:
      return TSK_NETWORK_ERROR;
    default:
      // UNKNOWN, CORRUPTED_DATA, INTERNAL_ERROR, SSL_ERROR, SASL_HANDSHAKE_TIMEOUT,
      // EARLY_DATA_REJECTED and any kind added later.
      return TSK_FAILURE;
  }
}
