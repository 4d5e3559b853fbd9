/*
 * Carries out the back end's operations as calls into the object library, naming an object by the
 * URI built from its UUID or by the descriptor kept in its open handle. A call made through the
 * helper yields two results that are checked in order: whether the thread started, then the
 * library's own error, which is turned into a status. Open builds the handle that the size, grow,
 * unmap and close operations take, and Close frees it. The only state kept here is the
 * process-wide record of the last capacity log line.
 */
#include "kolm/storage/object_backend.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "kolm/platform/log.h"
#include "kolm/policy/zarn_capacity.h"
#include "kolm/policy/zarn_policy.h"
#include "kolm/policy/zarn_policy_edit.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/thread.h"

namespace KOLMObjStoreBackend {

namespace {

uint64_t MiBDown(uint64_t bytes) { return bytes >> 20; }
// Rounds up by testing the low 20 bits, so no addition to the byte count can overflow. For 1572864
// bytes this gives 2 where MiBDown gives 1.
uint64_t MiBUp(uint64_t bytes) { return (bytes >> 20) + ((bytes & 0xfffff) != 0 ? 1 : 0); }

// Runs one blocking library call on a helper thread while the caller waits.
// TSK_NO_RESOURCES when no thread could be started (the call did not run).
template <typename F>
TSK_ReturnStatus OnHelper(F&& call, PondoError* error) {
  // A thread that cannot start shows up as std::system_error. It becomes a status here, and *error
  // is then left unwritten, so callers test the returned status before they look at the error.
  try {
    *error = KOLMAsyncWrapper(std::forward<F>(call));
  } catch (const std::system_error& e) {
    Warning("ZARNBE: Failed to start a helper thread: %s\n", e.what());
    return TSK_NO_RESOURCES;
  }
  return TSK_OK;
}

// Each value is atomic alone, but the three are not updated as a unit. Concurrent
// GetFreeSpaceBytes calls may both log, which costs only an extra line.
std::atomic<bool> gCapacityLogged{false};
std::atomic<uint64_t> gCapacityLogTimeNs{0};
std::atomic<uint64_t> gCapacityLogFree{0};

}  // namespace

TSK_ReturnStatus ZarnMapError(PondoError error) {
  if (PondoIsOK(error)) {
    return TSK_OK;
  }
  const int type = Pondo_GetErrorType(error);
  // The errno sits above the low 16 bits: an error whose upper part is 28 yields ENOSPC on Linux.
  const int err = static_cast<int>(error >> 16);
  if (type == PONDO_ERR_NOSPACE && err == ENOSPC) {
    return KOLMWrapErrno(ENOSPC);
  }
  // A POSIX error with errno 0 names no cause, so it falls through to the I/O error, as does an
  // out-of-space type with any errno but ENOSPC.
  if (type == PONDO_ERR_POSIX && err != 0) {
    return KOLMWrapErrno(err);
  }
  return TSK_IO_ERROR;
}

void ZarnBEResetCapacityLog() {
  // Clearing this flag is what makes the next call log; the other two values are read only while
  // it is set.
  gCapacityLogged.store(false);
  gCapacityLogTimeNs.store(0);
  gCapacityLogFree.store(0);
}

std::string ZarnBE::GetPath(const ZARNUUID& object) { return KOLMUUIDToString(object); }

std::string ZarnBE::GetURI(const ZARNUUID& object) { return kPondoURIPrefix + GetPath(object); }

TSK_ReturnStatus ZarnBE::Open(const ZARNUUID& object, uint32_t flags,
                              KOLMObjHandleStruct** handle) {
  *handle = nullptr;
  // Owned here until the release at the end, so each early return frees the struct and leaves the
  // caller with a null handle.
  auto h = std::make_unique<KOLMObjHandleStruct>();
  InitObjHandle(object, h.get());
  const std::string uri = GetURI(object);
  const KOLMUUIDText text(object);
  Log("ZARNBE: %s: Opening dev %s\n", text.text, uri.c_str());

  PondoHandle desc = 0;
  // left runs 2, 1, 0: three attempts with two 100 ms pauses, and the last failure returns without
  // a pause. A helper thread that fails to start ends the loop at once.
  for (int left = kZarnOpenAttempts - 1;; left--) {
    PondoOpenParams params = {};
    params.uri = uri.c_str();
    params.flags = kPondoOpenFlags;
    params.mode = "simple";
    PondoError error = 0;
    TSK_ReturnStatus started = OnHelper([&] { return Pondo_Open(&params, &desc); }, &error);
    if (started != TSK_OK) {
      return started;
    }
    if (PondoIsOK(error)) {
      break;
    }
    Log("ZARNBE: %s: Failed to open attempt left %d: %s\n", text.text, left,
        Pondo_Err2String(error));
    if (left == 0) {
      return ZarnMapError(error);
    }
    KOLMFiber_Usleep(kZarnOpenRetrySleepUs);
  }
  // Stored before the size query, because GetSize takes the descriptor from the handle.
  h->backendDesc = desc;
  h->ioFd = Pondo_GetPosixFD(desc);
  TSK_ReturnStatus status = GetSize(h.get(), &h->size);
  if (status != TSK_OK) {
    // The caller never receives this handle, so the descriptor must be closed here. A close
    // failure is only logged, and the size error is what gets returned.
    PondoError error = Pondo_Close(&desc);
    if (!PondoIsOK(error)) {
      Log("ZARNBE: Failed to close: %s\n", Pondo_Err2String(error));
    }
    return status;
  }
  Log("ZARNBE: %s: Opened fd=%d size: %lu MB\n", text.text, h->ioFd, h->size >> 20);
  *handle = h.release();
  return TSK_OK;
}

// A failed library close is logged but still returns TSK_OK: the struct is freed and the caller's
// pointer cleared either way, so a close cannot be retried. A second call with the same pointer
// gets TSK_BAD_PARAM.
TSK_ReturnStatus ZarnBE::Close(KOLMObjHandleStruct** handle) {
  if (handle == nullptr || *handle == nullptr) {
    return TSK_BAD_PARAM;
  }
  KOLMObjHandleStruct* h = *handle;
  // The statistics live in the handle, so they are printed before it is deleted.
  PrintStat(h);
  h->ioFd = -1;
  PondoHandle desc = static_cast<PondoHandle>(h->backendDesc);
  PondoError error = Pondo_Close(&desc);
  if (!PondoIsOK(error)) {
    Log("ZARNBE: Failed to close: %s\n", Pondo_Err2String(error));
  }
  delete h;
  *handle = nullptr;
  return TSK_OK;
}

// Once the refusals are past, *object is zeroed, and it receives the new UUID only after the URI
// the library wrote has been parsed in full.
TSK_ReturnStatus ZarnBE::Create(uint64_t size, bool useGivenUUID, const char* policy,
                                ZARNUUID* object) {
  if (readOnly_) {
    return TSK_READ_ONLY;
  }
  if (useGivenUUID) {
    return TSK_NOT_SUPPORTED;
  }
  auto buffer = std::make_unique<char[]>(kPondoURIBufferSize);
  snprintf(buffer.get(), kPondoURIBufferSize, "%s", GetPath(ZARNUUID{}).c_str());
  *object = ZARNUUID{};
  PondoCreateParams params = {};
  params.uriBuffer = buffer.get();
  params.size = size;
  params.value24 = 3;
  params.value28 = 3;
  params.mode = 0600;
  Log("ZARNBE: Creating obj on zarn -- %lu MB -- %lu bytes\n", MiBUp(size), size);

  PondoError error = Pondo_CreateExtParams(nullptr, 3, 12, 4,
                                           policy != nullptr ? policy : kZarnDefaultPolicy,
                                           nullptr, &params.ext);
  if (!PondoIsOK(error)) {
    Log("ZARNBE: Failed to create ext params: %s\n", Pondo_Err2String(error));
    return ZarnMapError(error);
  }
  TSK_ReturnStatus started = OnHelper([&] { return Pondo_Create(&params); }, &error);
  // Released before either result is examined, so every path from here on has freed the parameters
  // exactly once.
  Pondo_FreeExtParams(params.ext);
  params.ext = nullptr;
  if (started != TSK_OK) {
    return started;
  }
  if (!PondoIsOK(error)) {
    Log("ZARNBE: Failed to create zarn object w/ size %lu MB: %s (%d)\n", MiBDown(size),
        Pondo_Err2String(error), Pondo_GetErrorType(error));
    return ZarnMapError(error);
  }
  // Bounds the scans and the log line below, even if the library filled the whole buffer.
  buffer[kPondoURIBufferSize - 1] = '\0';
  const char* uri = buffer.get();
  ZARNUUID parsed = {};
  uint8_t b[16] = {};
  // %n does not count as a field and is stored only when the scan gets that far. With all 16
  // fields read, end is therefore set, and uri[end] shows whether text follows the UUID.
  int end = -1;
  int fields = sscanf(uri,
                      "zarn://%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
                      "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%n",
                      &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10],
                      &b[11], &b[12], &b[13], &b[14], &b[15], &end);
  if (fields < 16 || uri[end] != '\0') {
    // The longer form has two groups of 16 hex digits before a slash. The first pattern stops
    // there after 4 bytes, where it expects a dash, so fields is 4 and this scan runs. c only
    // absorbs the part before the slash; b is refilled with the UUID after it.
    uint8_t c[16];
    end = -1;
    fields = sscanf(uri,
                    "zarn://%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx-"
                    "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx/"
                    "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
                    "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%n",
                    &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7], &c[8], &c[9], &c[10],
                    &c[11], &c[12], &c[13], &c[14], &c[15], &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14],
                    &b[15], &end);
    if (fields < 32 || end < 0 || uri[end] != '\0') {
      Log("ZARNBE: Invalid size %u (%lu) for object %s\n", fields < 0 ? 0u : unsigned(fields),
          32ul, uri);
      // The object exists but cannot be named: a UUID made of what did parse
      // would point at some other object, so the create fails.
      return TSK_IO_ERROR;
    }
  }
  // The bytes go into the words' memory in text order, without swapping.
  memcpy(parsed.words, b, sizeof b);
  Log("ZARNBE: %s: Created: %lu MB -- %lu bytes\n", KOLMUUIDText(parsed).text, MiBDown(size),
      size);
  *object = parsed;
  return TSK_OK;
}

TSK_ReturnStatus ZarnBE::Delete(const ZARNUUID& object) {
  if (readOnly_) {
    return TSK_READ_ONLY;
  }
  const std::string uri = GetURI(object);
  Log("ZARNBE: %s: deleting object %s\n", KOLMUUIDText(object).text, uri.c_str());
  PondoError error = 0;
  // uri is captured by reference, which holds because OnHelper returns only after the call has
  // ended.
  TSK_ReturnStatus started = OnHelper([&] { return Pondo_Unlink(uri.c_str(), 2, 0); }, &error);
  if (started != TSK_OK) {
    return started;
  }
  if (!PondoIsOK(error)) {
    Log("ZARNBE: Failed to unlink '%s': %s\n", uri.c_str(), Pondo_Err2String(error));
    return ZarnMapError(error);
  }
  return TSK_OK;
}

TSK_ReturnStatus ZarnBE::GetSize(KOLMObjHandleStruct* handle, uint64_t* bytes) {
  const PondoHandle desc = static_cast<PondoHandle>(handle->backendDesc);
  PondoError error = 0;
  uint64_t size = 0;
  TSK_ReturnStatus started = OnHelper([&] { return Pondo_GetSize(desc, &size); }, &error);
  if (started != TSK_OK) {
    return started;
  }
  if (!PondoIsOK(error)) {
    Log("ZARNBE: %s: Failed to query size: %s\n", KOLMUUIDText(handle->object).text,
        Pondo_Err2String(error));
    return ZarnMapError(error);
  }
  *bytes = size;
  return TSK_OK;
}

TSK_ReturnStatus ZarnBE::Grow(KOLMObjHandleStruct* handle, uint64_t bytes) {
  if (readOnly_) {
    return TSK_READ_ONLY;
  }
  uint64_t newSize = 0;
  // The library takes the new total size, not the increment. A sum that wrapped would be smaller
  // than the present size, and the truncate would then cut the object instead of growing it.
  if (__builtin_add_overflow(handle->size, bytes, &newSize)) {
    return TSK_BAD_PARAM;
  }
  const PondoHandle desc = static_cast<PondoHandle>(handle->backendDesc);
  uint8_t scratch[48] = {};
  PondoError error = 0;
  TSK_ReturnStatus started =
      OnHelper([&] { return Pondo_Truncate(desc, newSize, scratch); }, &error);
  if (started != TSK_OK) {
    return started;
  }
  if (!PondoIsOK(error)) {
    Log("ZARNBE: %s: Failed to grow object by %lu bytes: %s\n", KOLMUUIDText(handle->object).text,
        bytes, Pondo_Err2String(error));
    return ZarnMapError(error);
  }
  // Changed only after the library succeeded, so a failed grow leaves the recorded size as it was.
  handle->size = newSize;
  return TSK_OK;
}

TSK_ReturnStatus ZarnBE::GetObjGrowProp(KOLMObjHandleStruct* handle, KOLMStoreContext* server,
                                        bool* canGrow, uint64_t* growBytes, std::string* policy) {
  *canGrow = false;
  // The policy text is fetched first because the growth size is derived from it. *policy stays
  // filled in even if that second step fails.
  TSK_ReturnStatus status = QueryPolicy(handle->object, policy);
  if (status != TSK_OK) {
    return status;
  }
  return QueryInfo(policy->c_str(), growBytes);
}

TSK_ReturnStatus ZarnBE::QueryInfo(const char* policy, uint64_t* objectBytes) {
  const char* text = policy != nullptr ? policy : "";
  auto expr = std::make_unique<uint8_t[]>(kZarnPolicyExprBytes);
  memset(expr.get(), 0, kZarnPolicyExprBytes);
  // Goes in as the buffer's capacity and is then used as the length of the expression to
  // unmarshal.
  uint32_t length = kZarnPolicyExprBytes;
  TSK_ReturnStatus status = ZARN_QOLTToZarnPolicy(text, strlen(text), &length, expr.get());
  if (status != TSK_OK) {
    Log("ZARNBE:Failed to convert text to bin: %s", TSK_ReturnStatusToString(status));
    return status;
  }
  ZarnConfigurationPolicy conf = {};
  status = ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyFields,
                                           expr.get(), length, "ZarnConfigurationPolicy", &conf);
  if (status != TSK_OK) {
    Log("ZARNBE:Failed to unmarshall policy expr %s: %s", text, TSK_ReturnStatusToString(status));
    return status;
  }
  status = ZARN_GetOptimalSizeForZarnPolicy(&conf, objectBytes);
  // Freed before the status is tested, so what unmarshalling allocated is released on failure too.
  ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &conf);
  if (status != TSK_OK) {
    Log("ZARNBE: Failed to get ZARN prefered object size: %s\n", TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus ZarnBE::QueryPolicy(const ZARNUUID& object, std::string* policy) {
  const std::string uri = GetURI(object);
  char* text = nullptr;
  PondoError error = 0;
  TSK_ReturnStatus started = OnHelper([&] { return Pondo_GetPolicy(uri.c_str(), &text); }, &error);
  if (started != TSK_OK) {
    return started;
  }
  if (!PondoIsOK(error)) {
    Log("ZARNBE: %s: Failed to get policy: %s\n", KOLMUUIDText(object).text,
        Pondo_Err2String(error));
    return ZarnMapError(error);
  }
  policy->assign(text != nullptr ? text : "");
  // The library's text is heap memory that this caller must free; freeing null does nothing.
  free(text);
  return TSK_OK;
}

TSK_ReturnStatus ZarnBE::GetFreeSpaceBytes(uint64_t* bytes) {
  uint64_t c[5] = {};
  TSK_ReturnStatus status = TSK_OK;
  // OnHelper is not used because this call returns a status rather than a library error.
  try {
    status = KOLMAsyncWrapper(
        [&] { return Zarn_GetCapacity(0, 0, &c[0], &c[1], &c[2], &c[3], &c[4]); });
  } catch (const std::system_error& e) {
    Warning("ZARNBE: Failed to start a helper thread: %s\n", e.what());
    return TSK_NO_RESOURCES;
  }
  if (status != TSK_OK) {
    Warning("ZARNBE: Failed to get ZARN capacity: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  // The subtraction is unsigned: with 100 in c[0] and 120 in c[1] it would wrap to a huge amount
  // of free space, hence the 0.
  const uint64_t free = c[1] > c[0] ? 0 : c[0] - c[1];
  *bytes = free;

  const uint64_t now = KOLMGetTimeSteadyNanoSec();
  // For a capacity of 1000 GB, 10 GB free or less is low. A capacity of 0 counts as low as well.
  const bool low = static_cast<double>(free) <= 0.01 * static_cast<double>(c[0]);
  bool log = false;
  // Say the first call logs 500 GB free. A call 3 s later logs only if space is low; one 12 s
  // later logs if space is low or the figure is no longer 500 GB. The window restarts only when a
  // line is logged.
  if (!gCapacityLogged.load()) {
    log = true;
  } else if (now - gCapacityLogTimeNs.load() < 10ull * 1000 * 1000 * 1000) {
    log = low;
  } else {
    log = free != gCapacityLogFree.load() || low;
  }
  if (log) {
    gCapacityLogged.store(true);
    gCapacityLogTimeNs.store(now);
    gCapacityLogFree.store(free);
    const double gb = 1024.0 * 1024.0 * 1024.0;
    Log("ZARNBE: ZARN capacity: %.1f GB -- raw: %.1f / %.1f GB -- logical: %.1f / %.1f GB -- "
        "dedupMeta: %.1f GB\n",
        free / gb, c[1] / gb, c[0] / gb, c[3] / gb, c[2] / gb, c[4] / gb);
  }
  return TSK_OK;
}

TSK_ReturnStatus ZarnBE::Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                               const std::vector<KOLMExtent>& extents) {
  if (readOnly_) {
    return TSK_READ_ONLY;
  }
  const size_t length = kAIOMgrUnmapHeader + 16 * extents.size();
  // The count and the request length are both 32-bit fields. The first test also rules out an
  // extent count so large that the multiplication above wrapped.
  if (extents.size() > UINT32_MAX || length > UINT32_MAX) {
    return TSK_BAD_PARAM;
  }
  std::vector<uint8_t> request(length, 0);
  memcpy(request.data(), object.words, 16);
  const uint32_t count = static_cast<uint32_t>(extents.size());
  memcpy(request.data() + 20, &count, sizeof count);
  // Extent 2 starts 32 bytes past the header, its offset first and its length 8 bytes later.
  for (size_t i = 0; i < extents.size(); i++) {
    memcpy(request.data() + kAIOMgrUnmapHeader + 16 * i, &extents[i].offset, 8);
    memcpy(request.data() + kAIOMgrUnmapHeader + 16 * i + 8, &extents[i].length, 8);
  }
  AIOMgrUnmapDesc desc = {};
  desc.kind = kAIOMgrUnmapDescKind;
  desc.contextId = 0;
  desc.requestLength = static_cast<uint32_t>(length);
  desc.request = request.data();
  // The ioctl blocks until the store has released the extents: on a helper
  // thread, like every other blocking call of the back end.
  AIOMgrError error = 0;
  TSK_ReturnStatus started = OnHelper(
      [&] { return AIOMgr_SyncPosixIoctl(nullptr, kAIOMgrUnmapIoctl, &desc); }, &error);
  if (started != TSK_OK) {
    return started;
  }
  if (PondoIsOK(error)) {
    return TSK_OK;
  }
  const KOLMUUIDText text(object);
  // One result covers the whole request, so each of its extents is logged.
  for (const KOLMExtent& e : extents) {
    Log("ZARNBE: %s: Unmap failed for extent off=%lu len=%lu\n", text.text, e.offset, e.length);
  }
  Log("ZARNBE: %s: Unmap failed for object: %s, aioErr=%lu", text.text, AIOMgr_Err2String(error),
      static_cast<unsigned long>(error));
  // ENOSYS is passed on so that callers can tell an unsupported unmap from one that failed; other
  // errors all become TSK_FAILURE.
  if ((error & 0xff) == PONDO_ERR_NOTSUP && (error >> 16) == ENOSYS) {
    return KOLMWrapErrno(ENOSYS);
  }
  return TSK_FAILURE;
}

TSK_ReturnStatus ZarnBE::PublishRootMCS(const ZARNUUID& object, bool domainRoot, bool publish) {
  // Publishing gives 16, or 48 for a domain root; unpublishing gives 0, or 32 for a domain root.
  const unsigned value = (publish ? 16u : 0u) + (domainRoot ? 32u : 0u);
  const std::string uri = GetURI(object);
  PondoPublishParams params = {};
  params.database = DDBCreate();
  DDBSet(params.database, "zarn.EAFlags", "%u", value);
  Log("ZARNBE: %spublishing obj %s as KOLM_ROOT (domainRoot=%d)\n", publish ? "" : "un",
      uri.c_str(), domainRoot ? 1 : 0);
  PondoError error = 0;
  TSK_ReturnStatus started =
      OnHelper([&] { return Pondo_SetExtParams(uri.c_str(), 64, &params, 0, 0, 0); }, &error);
  // Destroyed only after the call has ended, since params points to it, and before the results are
  // tested so that no path leaks it.
  DDBDestroy(params.database);
  if (started != TSK_OK) {
    return started;
  }
  if (!PondoIsOK(error)) {
    Log("ZARNBE: Failed to SetExtParams '%s': %s\n", uri.c_str(), Pondo_Err2String(error));
    return ZarnMapError(error);
  }
  return TSK_OK;
}

}  // namespace KOLMObjStoreBackend
