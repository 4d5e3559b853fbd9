// Status codes: every operation reports its outcome as a TSK_ReturnStatus.
// 0 is success, 0x0bad0001 upward are failures, 0x2bad0000 + e is a wrapped
// POSIX errno. The conversions to and from errno are fixed tables.
// All functions here are thread-safe and never fail.
#pragma once

#include <cstdint>

typedef uint32_t TSK_ReturnStatus;

// Named statuses.
constexpr TSK_ReturnStatus TSK_OK = 0x00000000;
constexpr TSK_ReturnStatus TSK_FAILURE = 0x0bad0001;
constexpr TSK_ReturnStatus TSK_WOULD_BLOCK = 0x0bad0002;
constexpr TSK_ReturnStatus TSK_NOT_FOUND = 0x0bad0003;
constexpr TSK_ReturnStatus TSK_BUSY = 0x0bad0004;
constexpr TSK_ReturnStatus TSK_EXISTS = 0x0bad0005;
constexpr TSK_ReturnStatus TSK_LIMIT_EXCEEDED = 0x0bad0006;
constexpr TSK_ReturnStatus TSK_BAD_PARAM = 0x0bad0007;
constexpr TSK_ReturnStatus TSK_IO_ERROR = 0x0bad000a;
constexpr TSK_ReturnStatus TSK_READ_ERROR = 0x0bad000b;
constexpr TSK_ReturnStatus TSK_NAME_TOO_LONG = 0x0bad000d;
constexpr TSK_ReturnStatus TSK_INVALID_HANDLE = 0x0bad000e;
constexpr TSK_ReturnStatus TSK_NO_MEMORY = 0x0bad0014;
constexpr TSK_ReturnStatus TSK_NO_RESOURCES = 0x0bad0017;
constexpr TSK_ReturnStatus TSK_BAD_MAGIC = 0x0bad001c;
constexpr TSK_ReturnStatus TSK_NOT_SUPPORTED = 0x0bad0020;
constexpr TSK_ReturnStatus TSK_TIMEOUT = 0x0bad0021;
constexpr TSK_ReturnStatus TSK_READ_ONLY = 0x0bad0022;
constexpr TSK_ReturnStatus TSK_INCOMPATIBLE_FEATURES = 0x0bad002b;
constexpr TSK_ReturnStatus TSK_INCOMPATIBLE_VERSION = 0x0bad002c;
constexpr TSK_ReturnStatus TSK_ALREADY_CONNECTED = 0x0bad002d;
constexpr TSK_ReturnStatus TSK_SUBSCRIBED = 0x0bad002f;
constexpr TSK_ReturnStatus TSK_CLOSED = 0x0bad0030;
constexpr TSK_ReturnStatus TSK_NOT_BOUND = 0x0bad0031;
constexpr TSK_ReturnStatus TSK_INTERRUPTED = 0x0bad0032;
constexpr TSK_ReturnStatus TSK_LIST_NOT_OPEN = 0x0bad0039;
constexpr TSK_ReturnStatus TSK_CHECKSUM_MISMATCH = 0x0bad003a;
constexpr TSK_ReturnStatus TSK_RPC_CONNECT_FAILED = 0x0bad0040;
constexpr TSK_ReturnStatus TSK_NETWORK_ERROR = 0x0bad0047;
constexpr TSK_ReturnStatus TSK_ECONNRESET = 0x0bad004b;
constexpr TSK_ReturnStatus TSK_NOT_CONNECTED = 0x0bad004c;
constexpr TSK_ReturnStatus TSK_CONN_REFUSED = 0x0bad004f;
constexpr TSK_ReturnStatus TSK_NOT_A_DIRECTORY = 0x0bad0054;
constexpr TSK_ReturnStatus TSK_IS_A_DIRECTORY = 0x0bad0055;
constexpr TSK_ReturnStatus TSK_NOT_EMPTY = 0x0bad0056;
constexpr TSK_ReturnStatus TSK_NOT_IMPLEMENTED = 0x0bad0057;
constexpr TSK_ReturnStatus TSK_SCANNING = 0x0bad005a;
constexpr TSK_ReturnStatus TSK_NO_PERMISSION = 0x0bad005b;
constexpr TSK_ReturnStatus TSK_ALREADY_OPEN = 0x0bad0068;
constexpr TSK_ReturnStatus TSK_DRAINED = 0x0bad0069;
constexpr TSK_ReturnStatus TSK_INCOMPLETE = 0x0bad0083;
constexpr TSK_ReturnStatus TSK_LOCKED = 0x0bad0090;
constexpr TSK_ReturnStatus TSK_TXN_CONFLICT = 0x0bad0097;
constexpr TSK_ReturnStatus TSK_TRANSIENT = 0x0bad00be;
constexpr TSK_ReturnStatus TSK_NO_SPACE = 0x0bad00d7;
constexpr TSK_ReturnStatus TSK_BUFFER_TOO_SMALL = 0x0bad00db;
constexpr TSK_ReturnStatus TSK_ABORTED = 0x0bad00e0;
constexpr TSK_ReturnStatus TSK_UNKNOWN_OPERATOR = 0x0bad0105;
constexpr TSK_ReturnStatus TSK_END_OF_KEYSPACE = 0x0bad0113;
constexpr TSK_ReturnStatus TSK_RETRY = 0x0bad011f;
constexpr TSK_ReturnStatus TSK_RESERVED_DIR = 0x0bad0117;
constexpr TSK_ReturnStatus TSK_HOST_DOWN = 0x0bad012b;
constexpr TSK_ReturnStatus TSK_INVALIDATED = 0x0bad0147;
constexpr TSK_ReturnStatus TSK_ITERATION_ENDED = 0x0bad014b;
constexpr TSK_ReturnStatus TSK_NO_SNAPSHOT = 0x0bad014c;
constexpr TSK_ReturnStatus TSK_INVALID_STATE = 0x0bad0161;
constexpr TSK_ReturnStatus TSK_QUOTA_EXCEEDED = 0x0bad0164;

// Base of the range of wrapped POSIX errno values.
constexpr TSK_ReturnStatus TSK_ERRNO_BASE = 0x2bad0000;

// Kinds of a socket exception, as the stream socket layer raises them.
enum class KOLMSocketErrorKind {
  UNKNOWN,
  NOT_OPEN,
  ALREADY_OPEN,
  TIMED_OUT,
  END_OF_FILE,
  INTERRUPTED,
  BAD_ARGS,
  CORRUPTED_DATA,
  INTERNAL_ERROR,
  NOT_SUPPORTED,
  INVALID_STATE,
  SSL_ERROR,
  COULD_NOT_BIND,
  SASL_HANDSHAKE_TIMEOUT,
  NETWORK_ERROR,
  EARLY_DATA_REJECTED,
};

// What the socket layer throws; converted to a status by KOLMWrapSocketError.
struct KOLMSocketException {
  KOLMSocketErrorKind kind = KOLMSocketErrorKind::UNKNOWN;
  int errnoValue = 0;  // 0 when the failure carries no errno
};

// Status of a POSIX errno. The table holds 0 and a few positive errnos; any other
// value is wrapped by its absolute value (-5 and 5 both give 0x2bad0005).
TSK_ReturnStatus KOLMWrapErrno(int errnoValue);
// POSIX errno of a status; a status outside the fixed table is logged as a
// warning and converted by TSK_ReturnStatusToErrno.
int KOLMWrapStatus(TSK_ReturnStatus status);
// KOLMWrapErrno of the calling thread's errno.
TSK_ReturnStatus KOLMWrapLastFiberError();
// The exception's errno wins when it has one; otherwise its kind decides.
TSK_ReturnStatus KOLMWrapSocketError(const KOLMSocketException& ex);

// Text and errno of any status (the base library's role).
// The text of a named status or wrapped errno is static; that of an unknown
// value lives in a small per-thread ring of buffers, valid for the next few
// calls on the same thread.
const char* TSK_ReturnStatusToString(TSK_ReturnStatus status);
// Never 0 for a failure; EIO for a value it does not know.
int TSK_ReturnStatusToErrno(TSK_ReturnStatus status);
// Text of an errno value; never null (an unknown errno gets a per-thread
// buffer like the unknown statuses above).
const char* Err_Errno2String(int errnoValue);
