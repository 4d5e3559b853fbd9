// Stand-in for the cluster object library, its descriptor database and the
// unmap ioctl of the asynchronous I/O manager. Objects are plain files named
// by their UUID text in one directory; an object's policy text lives beside it
// in "<uuid>.policy" and its published attributes in "<uuid>.attrs". The calls
// keep the library's shapes: fixed-layout parameter records, 32-bit object
// descriptors, and 64-bit error values (low byte the error type, 0 success;
// for PONDO_ERR_POSIX and PONDO_ERR_NOSPACE bits 16 and up carry the errno).
// Calls may block; the back end runs them on helper threads. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using PondoError = uint64_t;
using PondoHandle = uint32_t;

enum PondoErrorType : uint8_t {
  PONDO_ERR_OK = 0,
  PONDO_ERR_INVALID = 1,      // malformed argument or record
  PONDO_ERR_NOTSUP = 2,       // the store cannot do this (errno in bits 16+)
  PONDO_ERR_POSIX = 4,        // a POSIX failure (errno in bits 16+)
  PONDO_ERR_NOT_READY = 9,    // the library was not initialised
  PONDO_ERR_NOSPACE = 18,     // out of space (errno 28 in bits 16+)
};

constexpr PondoError PondoMakeError(PondoErrorType type, int err = 0) {
  return static_cast<PondoError>(type) | (static_cast<PondoError>(err) << 16);
}
constexpr bool PondoIsOK(PondoError e) { return (e & 0xff) == 0; }

constexpr const char* kPondoURIPrefix = "zarn://";
constexpr uint32_t kPondoOpenFlags = 0x1000003;
constexpr size_t kPondoURIBufferSize = 4096;

struct PondoExtParams;

// Open parameters (64 bytes).
struct PondoOpenParams {
  const char* uri;       // byte 0
  uint32_t flags;        // byte 8
  uint32_t pad0;
  uint64_t reserved0;
  const char* mode;      // byte 24: "simple"
  uint64_t reserved1[4];
};
static_assert(sizeof(PondoOpenParams) == 64);
static_assert(offsetof(PondoOpenParams, flags) == 8 && offsetof(PondoOpenParams, mode) == 24);

// Create parameters (88 bytes).
struct PondoCreateParams {
  char* uriBuffer;        // byte 0: kPondoURIBufferSize bytes; the URI on return
  uint64_t size;          // byte 8
  uint64_t reserved0;
  uint32_t value24;       // byte 24: 3
  uint32_t value28;       // byte 28: 3
  uint32_t mode;          // byte 32: 0600
  uint32_t pad0;
  PondoExtParams* ext;    // byte 40
  uint64_t reserved1[5];
};
static_assert(sizeof(PondoCreateParams) == 88);
static_assert(offsetof(PondoCreateParams, size) == 8 && offsetof(PondoCreateParams, value24) == 24 &&
              offsetof(PondoCreateParams, mode) == 32 && offsetof(PondoCreateParams, ext) == 40);

struct DDBDatabase;

// Publish parameters (104 bytes).
struct PondoPublishParams {
  uint64_t reserved0[3];
  DDBDatabase* database;  // byte 24
  uint64_t reserved1[9];
};
static_assert(sizeof(PondoPublishParams) == 104 && offsetof(PondoPublishParams, database) == 24);

// Set-up of the stand-in: the directory that holds the objects. Fails with a
// POSIX error when it is not an existing directory.
PondoError Pondo_Init(const char* directory);
void Pondo_Exit();
// The directory, empty before Pondo_Init.
std::string Pondo_StandInDirectory();

// How Pondo_Create writes the new object's URI (tests of the URI parser).
enum class PondoURIForm { kPlain, kContainer, kMalformed };
void Pondo_StandInSetURIForm(PondoURIForm form);
// The thread (Linux thread id) that made the last blocking call: the open,
// size, truncate, create, policy, unlink, publish and unmap calls.
int Pondo_StandInLastCallThread();
// Blocking calls made so far.
uint64_t Pondo_StandInBlockingCalls();
// Whether the unmap ioctl works (false: refused as unsupported, ENOSYS).
void Pondo_StandInSetUnmapSupported(bool supported);

PondoError Pondo_Open(const PondoOpenParams* params, PondoHandle* handle);
int Pondo_GetPosixFD(PondoHandle handle);
PondoError Pondo_GetSize(PondoHandle handle, uint64_t* size);
// `scratch` is a 48-byte area of the caller.
PondoError Pondo_Truncate(PondoHandle handle, uint64_t newSize, void* scratch);
// Releases the descriptor and sets *handle to 0.
PondoError Pondo_Close(PondoHandle* handle);
PondoError Pondo_CreateExtParams(void* reserved0, int a, int b, int c, const char* policy,
                                 void* reserved1, PondoExtParams** ext);
PondoError Pondo_Create(PondoCreateParams* params);
void Pondo_FreeExtParams(PondoExtParams* ext);
// *policy is malloc'd; the caller frees it.
PondoError Pondo_GetPolicy(const char* uri, char** policy);
PondoError Pondo_Unlink(const char* uri, int how, int flags);
PondoError Pondo_SetExtParams(const char* uri, int kind, const PondoPublishParams* params, int a,
                              int b, int c);
int Pondo_GetErrorType(PondoError error);
// Static text.
const char* Pondo_Err2String(PondoError error);

// Descriptor database: a small set of key=value attributes.
DDBDatabase* DDBCreate();
// `fmt` is applied to the value ("%u" for a number).
int DDBSet(DDBDatabase* database, const char* key, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void DDBDestroy(DDBDatabase* database);

// The asynchronous I/O manager's synchronous ioctl; kUnmapIoctl with an unmap
// descriptor releases the storage behind extents of an object.
constexpr uint32_t kAIOMgrUnmapIoctl = 3055;
constexpr uint32_t kAIOMgrUnmapDescKind = 14;
using AIOMgrError = uint64_t;
struct AIOMgrUnmapDesc {
  uint32_t kind;         // byte 0: kAIOMgrUnmapDescKind
  uint32_t contextId;    // byte 4
  uint32_t reserved0;
  uint32_t requestLength;  // byte 12
  const void* request;   // byte 16
  uint64_t reserved1[4];
};
static_assert(sizeof(AIOMgrUnmapDesc) == 56 && offsetof(AIOMgrUnmapDesc, request) == 16);
// The unmap request: bytes 0-15 object UUID, 16-19 zero, 20-23 extent count n,
// then n pairs of u64 offset and u64 length, little-endian.
constexpr size_t kAIOMgrUnmapHeader = 24;
AIOMgrError AIOMgr_SyncPosixIoctl(void* manager, uint32_t cmd, void* descriptor);
const char* AIOMgr_Err2String(AIOMgrError error);
