// P9ServerConn: set-up, frames, replies, flushes, TLS and shutdown of one
// server connection.

#include "kolm/p9/p9_server_conn.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "kolm/hostlib/platform.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_server.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_log.h"
#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/socket.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/process_context.h"

namespace KOLM9PServerNS {

namespace {

// Trace records of requests and replies, class 9P; events 1 and 2 of the
// class are the 9P socket's admission records.
//
//   offset  width  field
//   0       1      event: 3 a request, 4 its reply
//   1       16     the store's root UUID, bytes in memory order
//   17      8      connection id (u64 LE)
//   a request:
//   25      4      size field (u32 LE)
//   29      1      type
//   30      2      tag (u16 LE)
//   a reply:
//   25      1      reply type
//   26      2      tag (u16 LE)
//   28      1      request type
//   29      4      errno (i32 LE)
constexpr uint16_t kP9TraceClass = 92;
constexpr uint8_t kTraceRequest = 3;
constexpr uint8_t kTraceReply = 4;
constexpr size_t kTraceRequestSize = 32;
constexpr size_t kTraceReplySize = 33;
// Requests are traced only from this level of the class on.
constexpr int kTraceRequestMinLevel = 2;

// ServerWait's poll and its limit.
constexpr uint64_t kServerWaitPollUSec = 1000;
constexpr float kServerWaitLimitSec = 90.0f;

// Bytes of an RLERROR frame.
constexpr uint32_t kRLErrorFrameSize = P9_HEADER_SIZE + 4;

void PutLE(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

bool TraceAt(int level) {
  return KOLMPlatform::traceEnabled.load(std::memory_order_relaxed) &&
         KOLMPlatform::traceLevel.load(std::memory_order_relaxed) >= level;
}

void TraceHead(uint8_t* rec, uint8_t event, const ZARNUUID& root, uint64_t connId) {
  rec[0] = event;
  memcpy(rec + 1, &root, sizeof root);
  PutLE(rec + 17, connId, 8);
}

void TraceRequest(const ZARNUUID& root, uint64_t connId, const KOLM9PFrame* frame) {
  const uint8_t type = frame->len > P9_TYPE_OFFSET ? frame->buf[P9_TYPE_OFFSET] : 0;
  if (!TraceAt(std::max(KOLMP9CmdToTraceLevel(type, 0, 0), kTraceRequestMinLevel))) {
    return;
  }
  uint8_t rec[kTraceRequestSize];
  TraceHead(rec, kTraceRequest, root, connId);
  PutLE(rec + 25, frame->len >= 4 ? frame->SizeField() : frame->len, 4);
  rec[29] = type;
  PutLE(rec + 30, frame->Tag(), 2);
  KOLMPlatform::TraceRecord(kP9TraceClass, rec, sizeof rec);
}

void TraceReply(const ZARNUUID& root, uint64_t connId, uint8_t replyType, uint16_t tag,
                uint8_t requestType, int errnoValue) {
  if (!TraceAt(KOLMP9CmdToTraceLevel(replyType, requestType, errnoValue))) {
    return;
  }
  uint8_t rec[kTraceReplySize];
  TraceHead(rec, kTraceReply, root, connId);
  rec[25] = replyType;
  PutLE(rec + 26, tag, 2);
  rec[28] = requestType;
  PutLE(rec + 29, static_cast<uint32_t>(errnoValue), 4);
  KOLMPlatform::TraceRecord(kP9TraceClass, rec, sizeof rec);
}

// Bytes of the whole pages that hold [offset, offset + count).
// REQUIRES: !P9SpanWraps(offset, count).
uint64_t PageSpan(uint64_t offset, uint64_t count) {
  if (count == 0) {
    return 0;
  }
  const uint64_t first = offset / kP9MemPageSize;
  const uint64_t last = (offset + (count - 1)) / kP9MemPageSize;
  return (last - first + 1) * kP9MemPageSize;
}

// The offset and count of a decoded TREAD or TWRITE; false for other types.
bool ReadWriteSpan(const P9CmdDesc& desc, uint64_t* offset, uint64_t* count) {
  if (desc.type == TREAD) {
    *offset = desc.body.tread.offset;
    *count = desc.body.tread.count;
    return true;
  }
  if (desc.type == TWRITE) {
    *offset = desc.body.twrite.offset;
    *count = desc.body.twrite.count;
    return true;
  }
  return false;
}

// The server mode without admission: a daemon that is also the proxy.
bool AdmitsFrames() {
  const KOLMProcessContext* pc = KOLMGetProcessContext();
  if (pc != nullptr && pc->IsDaemon() && pc->proxyRole) {
    return false;
  }
  return KOLMGetMemoryManager() != nullptr;
}

// Whether this process is set up to serve TLS: the hypervisor host always is
// (its own certificate), elsewhere the settings name the certificate and the
// key. Without it the key pair cannot load, so nothing is tried or logged.
bool TLSConfigured() {
  std::string cert;
  std::string key;
  return HostType_OSIsTSK() || (KOLMSettings_Get()->GetString("kolmTLSCert", &cert) &&
                                KOLMSettings_Get()->GetString("kolmTLSPkey", &key));
}

}  // namespace

bool P9SpanWraps(uint64_t offset, uint64_t count) {
  return count != 0 && count - 1 > UINT64_MAX - offset;
}

// ---- construction, set-up ----

P9ServerConn::P9ServerConn(P9Server* owner, int fdIn, const sockaddr* peer, unsigned long id)
    : p9server(owner), fd(fdIn), rootUuid(owner->server->GetUUID()), connId(id) {
  mutex.SetName("9p-conn-%lu", id);
  sock.maxFrameSize = kP9InitialFrameSize;
  const auto* u = reinterpret_cast<const uint8_t*>(&rootUuid);
  snprintf(idStr, sizeof idStr,
           "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
           "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx conn-%lu fd=%d",
           u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
           u[14], u[15], id, fd);
  if (peer != nullptr) {
    char text[KOLM_SOCK_ADDR_TEXT_SIZE];
    KOLMSockAddr2IP(peer, text, sizeof text, nullptr);
    const size_t n = strnlen(text, sizeof peerAddr - 1);
    memcpy(peerAddr, text, n);
    peerAddr[n] = '\0';
    remotePeer = strcmp(peerAddr, "127.0.0.1") != 0 && strcmp(peerAddr, "::ffff:127.0.0.1") != 0;
  } else {
    snprintf(peerAddr, sizeof peerAddr, "%s", "unknown");
  }
}

P9ServerConn::~P9ServerConn() {
  if (!sockOwnsFd_ && fd >= 0) {
    close(fd);
  }
}

TSK_ReturnStatus P9ServerConn::Init() {
  Log("9PSRVR: %s: accepted connection from %s w/ fd=%d mgr=%u\n", idStr, peerAddr, fd,
      static_cast<unsigned>(mgrIndex));
  if (!ServerWait()) {
    return TSK_FAILURE;
  }
  // The whole set-up under the mutex: a Close that comes first finds nothing
  // to close and makes this fail; one that comes after finds the socket
  // reading and its close reported.
  KOLMMutexGuard guard(mutex);
  if (quiesced) {
    return TSK_FAILURE;
  }
  TSK_ReturnStatus status =
      conn.Init(p9server->server, idStr, static_cast<uint32_t>(mgrIndex), &p9server->lockTable);
  if (status != TSK_OK) {
    return status;
  }
  status = sock.InitFromFD(fd, mgrIndex);
  if (status != TSK_OK) {
    return status;
  }
  sockOwnsFd_ = true;
  // Without TLS set up the pair is not tried: a TTLSHANDSHAKE is refused
  // (ENOKEY) and logged then.
  if (TLSConfigured()) {
    const int certStatus = sock.LoadCertKeyPair();
    if (certStatus != 0) {
      Warning("9PSRVR: %s: %s: LoadCertKeyPair failed: %s\n", idStr, "Init",
              Err_Errno2String(certStatus));
    } else {
      conn.tlsReady = true;
    }
  }
  // A refused size field is answered here before the connection closes.
  sock.answerRefusals = true;
  status = sock.SetReadCB([this](std::unique_ptr<KOLM9PFrame> f) { OnFrame(std::move(f)); },
                          [this](TSK_ReturnStatus s) { Read9PErrorCB(s); }, false);
  if (status != TSK_OK) {
    return status;
  }
  if (AdmitsFrames()) {
    // The socket hands over the frame it owns before delivering it to us.
    sock.memRequirementCB = [this](const KOLM9PFrame* f) {
      return ComputeMemoryRequirement(const_cast<KOLM9PFrame*>(f));
    };
    sock.claimOwner = KOLMGetMemoryManager()->NewRequesterId();
    decodedOnAdmission_ = true;
  }
  sock.StartReading();
  return TSK_OK;
}

bool P9ServerConn::ServerWait() {
  static unsigned notReadySite = 0;
  const KOLMClock::time_point start = KOLMGetTimeSteady();
  bool waited = false;
  for (;;) {
    if (KOLMFiber_IsExitRequested()) {
      return false;
    }
    const KOLMServer::State state = p9server->server->GetState();
    if (state != KOLMServer::INIT) {
      if (state == KOLMServer::RUNNING && waited) {
        Warning("9PSRVR: %s: instance is now ready.\n", idStr);
      }
      return state == KOLMServer::RUNNING;
    }
    if (!waited) {
      Warning("9PSRVR: %s: instance not ready (%s).\n", idStr, "INIT");
    } else {
      LogThrottled(&notReadySite, "9PSRVR: %s: instance not ready (%s)\n", idStr, "INIT");
    }
    waited = true;
    KOLMFiber_Usleep(kServerWaitPollUSec);
    if (KOLMGetTimeElapsedSec(start) > kServerWaitLimitSec) {
      Warning("9PSRVR: %s: instance not ready after 90sec (%s).\n", idStr,
              KOLMServer::StateName(p9server->server->GetState()));
      return false;
    }
  }
}

uint32_t P9ServerConn::ComputeMemoryRequirement(KOLM9PFrame* frame) {
  if (frame->len < P9_HEADER_SIZE) {
    return 0;
  }
  const uint8_t type = frame->buf[P9_TYPE_OFFSET];
  uint64_t total = P9Cmd_GetDescAllocSize(type) +
                   P9Cmd_GetDescAllocSize(static_cast<uint8_t>(type + 1)) + frame->SizeField() +
                   kP9FrameFixedMem;
  if (!frame->decoded && frame->len == frame->SizeField()) {
    frame->Deserialize();
  }
  uint64_t offset = 0;
  uint64_t count = 0;
  if (frame->decoded && ReadWriteSpan(frame->desc, &offset, &count)) {
    if (P9SpanWraps(offset, count)) {
      return 0;
    }
    if (type == TREAD) {
      count = std::min<uint64_t>(count, kP9ReadCountCap);
      total += count;
    }
    total += PageSpan(offset, count);
  }
  if (type == TRPC) {
    total += kP9RpcReplyMem;
  }
  total += uint64_t{1} << p9server->server->param_.metaBlkShift;
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

// ---- frames ----

void P9ServerConn::OnFrame(std::unique_ptr<KOLM9PFrame> frame) {
  framesInFlight.fetch_add(1);
  KOLMFiber_CreateOn(
      mgrIndex, [this, f = std::move(frame)]() mutable { Read9PFrameCB(std::move(f)); },
      "9p-handler", true);
}

void P9ServerConn::Read9PFrameCB(std::unique_ptr<KOLM9PFrame> frame) {
  EnqueueFrame(frame.get());
  TraceRequest(rootUuid, connId, frame.get());
  HandleFrame(std::move(frame));
}

void P9ServerConn::EnqueueFrame(KOLM9PFrame* frame) {
  KOLMMutexGuard guard(mutex);
  // A frame the admission tried to decode is not tried (and logged) again.
  if (!frame->decoded && !decodedOnAdmission_ && frame->len >= P9_HEADER_SIZE &&
      frame->len == frame->SizeField()) {
    frame->Deserialize();
  }
  outstanding.push_back(*frame);
  numOutstanding++;
}

bool P9ServerConn::LogsFailed() const {
  const KOLMServer* server = p9server->server;
  KOLMPhysicalLog* plog = server->GetPhysicalLog();
  return (plog != nullptr && plog->state() == KOLMPhysicalLog::kParalyzed) ||
         !server->AdmitsRequests();
}

void P9ServerConn::HandleFrame(std::unique_ptr<KOLM9PFrame> frame) {
  KOLM9PFrame* f = frame.get();
  P9Buff b;
  b.data = f->buf;
  b.capacity = f->capacity;
  b.pos = 0;
  const uint8_t requestType = f->decoded                ? f->desc.type
                              : f->len > P9_TYPE_OFFSET ? f->buf[P9_TYPE_OFFSET]
                                                        : 0;
  const uint16_t tag = f->Tag();

  // The refusals, the first that applies deciding.
  bool refused = true;
  uint16_t refuseTag = tag;
  uint32_t refuseErrno = EINVAL;
  uint64_t offset = 0;
  uint64_t count = 0;
  if (f->len < P9_HEADER_SIZE) {
    Log("9PSRVR: %s: Invalid frame length: %u\n", idStr, f->len);
    refuseTag = P9_NOTAG;
  } else if (f->len != f->SizeField()) {
    Log("9PSRVR: %s: Invalid frame size: %u vs %u\n", idStr, f->len, f->SizeField());
  } else if (!f->decoded) {
    // The decoder has logged why; a name over 255 bytes is ENAMETOOLONG.
    refuseErrno = f->RefusalErrno();
  } else if (ReadWriteSpan(f->desc, &offset, &count) && P9SpanWraps(offset, count)) {
    Log("9PSRVR: %s: %s w/ tag 0x%x: offset %lu count %lu runs past the end of a file\n", idStr,
        P9Cmd_TypeName(requestType), tag, offset, count);
  } else if (requestType == TREADX || requestType == TWRITEX) {
    bool hasContext = false;
    int crossFd = -1;
    {
      KOLMMutexGuard guard(conn.mutex);
      hasContext = conn.vmContext != nullptr;
      crossFd = hasContext ? conn.vmContext->GetCrossFd() : -1;
    }
    if (remotePeer || !hasContext || crossFd == -1) {
      Log("9PSRVR: %s: Falling back non zero copy op=%d remote peer=%d crossfd=%d\n", idStr,
          requestType, remotePeer ? 1 : 0, crossFd);
      refuseErrno = ENXIO;
    } else {
      refused = false;
    }
  } else {
    refused = false;
  }

  uint8_t replyType = RLERROR;
  int errnoValue = 0;
  if (refused) {
    P9Cmd_SerializeError(refuseTag, &b, refuseErrno);
  } else {
    uint32_t maxReplyBody = f->capacity - P9_HEADER_SIZE;
    if (requestType == TREADDIR) {
      maxReplyBody = std::min(maxReplyBody, f->desc.body.treaddir.count);
    }
    P9CmdDesc reply;
    P9Cmd_Init(&reply);
    try {
      conn.ProcessCmd(&f->desc, maxReplyBody, &reply);
    } catch (const std::exception& e) {
      Warning("9PSRVR: %s: caught exception: %s\n", idStr, e.what());
      P9Conn::FailCmdErrno(&f->desc, EINVAL, &reply);
    }
    if (P9Cmd_Serialize(&reply, &b) != TSK_OK) {
      // The handlers keep replies within the bytes they were given; one that
      // does not fit still gets a whole frame.
      Warning("9PSRVR: %s: %s w/ tag 0x%x: reply %s does not fit: reporting EINVAL\n", idStr,
              P9Cmd_TypeName(requestType), tag, P9Cmd_TypeName(reply.type));
      b.pos = 0;
      P9Cmd_SerializeError(tag, &b, EINVAL);
      errnoValue = EINVAL;
    } else {
      replyType = reply.type;
      if (replyType == RLERROR) {
        errnoValue = static_cast<int>(reply.body.rlerror.ecode);
      }
      if (requestType == TTLSHANDSHAKE && replyType == RLERROR) {
        // The one place a connection without a key pair says so.
        const char* why = conn.tlsReady     ? "the TLS accept could not be armed"
                          : TLSConfigured() ? "the certificate and key did not load"
                                            : "TLS is not set up (no certificate and key)";
        Warning("9PSRVR: %s: TTLSHANDSHAKE refused: %s: %s\n", idStr, why,
                Err_Errno2String(errnoValue));
      }
    }
    if (reply.type == RREAD) {
      KOLMFree(const_cast<uint8_t*>(reply.body.rread.data));
    } else if (reply.type == RRPC) {
      KOLMFree(const_cast<uint8_t*>(reply.body.rpc.data));
    } else if (replyType == RVERSION) {
      // Larger frames are taken from now on.
      sock.maxFrameSize = reply.body.tversion.msize;
    }
    P9Cmd_FreeBody(&reply);
  }
  TraceReply(rootUuid, connId, replyType, tag, requestType, errnoValue);
  f->len = static_cast<uint32_t>(b.pos);
  f->PatchLen();

  bool closed = false;
  {
    KOLMMutexGuard guard(mutex);
    closed = quiesced;
  }
  if (errnoValue == ENOSPC && !closed && LogsFailed()) {
    Log("9PSRVR: %s: Sending reponse for err: %d\n", idStr, ENOSPC);
  } else if (!p9server->server->IsHealthy() || closed) {
    Warning("9PSRVR: %s: %-10s w/ tag 0x%x: dropping reply\n", idStr, P9Cmd_TypeName(requestType),
            tag);
    DequeueAndFree(std::move(frame));
    return;
  }
  if (f->decoded && requestType == TFLUSH && !refused) {
    HandleTFlush(f);
  }
  if (replyType == RTLSHANDSHAKE) {
    // The client's handshake follows this reply at once: nothing may read it
    // as 9P before the accept starts, which is after the write.
    sock.PauseReading();
  }
  SendReply(std::move(frame), errnoValue);
}

void P9ServerConn::SendReply(std::unique_ptr<KOLM9PFrame> frame, int errnoValue) {
  KOLM9PFrame* raw = frame.release();
  sock.WriteFrame(raw, [this, raw, errnoValue](TSK_ReturnStatus status) {
    std::unique_ptr<KOLM9PFrame> owned(raw);
    // A failed write may be reported from inside a close of the socket, on
    // the closing fiber and under its locks (Close holds the mutex): its
    // completion runs on a fiber of its own.
    if (status == TSK_OK && KOLMFiber_OnFiber()) {
      FinishReply(std::move(owned), errnoValue, status);
      return;
    }
    KOLMFiber_CreateOn(
        -1,
        [this, f = std::move(owned), errnoValue, status]() mutable {
          FinishReply(std::move(f), errnoValue, status);
        },
        "9p-send-reply", true);
  });
}

void P9ServerConn::FinishReply(std::unique_ptr<KOLM9PFrame> frame, int errnoValue,
                               TSK_ReturnStatus status) {
  const uint8_t replyType = frame->buf[P9_TYPE_OFFSET];
  if (status != TSK_OK) {
    Warning("9PSRVR: %s: Failed to send reply %s to %s w/ fd=%d: %s\n", idStr,
            P9Cmd_TypeName(replyType), peerAddr, fd, TSK_ReturnStatusToString(status));
    if (replyType == RTLSHANDSHAKE) {
      // Reading waits for a handshake that will not come.
      Close();
    }
  } else if (replyType == RTLSHANDSHAKE) {
    DoTLSAccept();
  }
  if (errnoValue == ENOSPC && LogsFailed()) {
    Log("9PSRVR: %s: 9P server shutdown with err: %s\n", p9server->server->GetName(),
        Err_Errno2String(ENOSPC));
    p9server->server->FailStop(TSK_NO_SPACE);
  }
  DequeueAndFree(std::move(frame));
}

void P9ServerConn::DoTLSAccept() {
  const TSK_ReturnStatus status =
      sock.TLSAccept(std::chrono::milliseconds(kP9TLSAcceptMSec), remotePeer);
  if (status != TSK_OK) {
    Warning("9PSRVR: %s: TLS handshake with proxy %s failed: %s\n", idStr, peerAddr,
            TSK_ReturnStatusToString(status));
    // The stream's state is unknown: nothing more can be read from it.
    Close();
    return;
  }
  sock.ResumeReading();
}

void P9ServerConn::DequeueAndFree(std::unique_ptr<KOLM9PFrame> frame) {
  {
    KOLMMutexGuard guard(mutex);
    if (frame->link.is_linked()) {
      outstanding.erase(outstanding.iterator_to(*frame));
      numOutstanding--;
    }
    if (framesInFlight.fetch_sub(1) == 1 && quiesced) {
      cond.Broadcast(&mutex);
    }
    KOLM9PFlushWaiter* w = frame->TakeFlushWaiters();
    while (w != nullptr) {
      // The waiter lives on its fiber's stack: read on before waking it.
      KOLM9PFlushWaiter* next = w->next;
      w->baton.Post();
      w = next;
    }
  }
  frame.reset();
}

void P9ServerConn::HandleTFlush(const KOLM9PFrame* flushFrame) {
  const uint16_t oldtag = flushFrame->desc.body.tflush.oldtag;
  const uint16_t flushTag = flushFrame->desc.tag;
  KOLM9PFlushWaiter waiter;
  bool found = false;
  uint64_t numCmds = 0;
  {
    KOLMMutexGuard guard(mutex);
    for (KOLM9PFrame& f : outstanding) {
      if (!f.decoded || &f == flushFrame || f.desc.tag != oldtag) {
        continue;
      }
      f.AddFlushWaiter(&waiter);
      Warning("9PSRVR: %s: tflush 0x%x: %s w/ tag 0x%x stopped\n", idStr, flushTag,
              P9Cmd_TypeName(f.desc.type), oldtag);
      found = true;
      break;
    }
    numCmds = numOutstanding;
  }
  if (!found) {
    Log("9PSRVR: %s: tflush 0x%x: failed to stop cmd w/ tag 0x%x (%u cmds)\n", idStr, flushTag,
        oldtag, static_cast<unsigned>(numCmds));
    return;
  }
  Log("9PSRVR: %s: tflush w/ tag 0x%x waiting.\n", idStr, oldtag);
  waiter.baton.Wait();
  Log("9PSRVR: %s: tflush w/ tag 0x%x done.\n", idStr, oldtag);
}

// ---- watcher, close, shutdown ----

void P9ServerConn::WarnSlowCmds(uint32_t* numFids) {
  const P9ServerLimits& limits = p9server->limits();
  const KOLMClock::time_point now = p9server->Now();
  KOLMMutexGuard guard(mutex);
  {
    KOLMMutexGuard connGuard(conn.mutex);
    *numFids = static_cast<uint32_t>(conn.fids.size());
  }
  for (KOLM9PFrame& f : outstanding) {
    const double seconds = static_cast<double>(now - f.rcvTime) / 1e9;
    if (seconds <= limits.slowCmdSec) {
      continue;
    }
    f.warnCount++;
    if (!Util_Throttle(static_cast<unsigned>(f.warnCount))) {
      continue;
    }
    Warning("SERVER_WARN: %s: %-12s was rcvd %.1f sec ago\n", idStr, f.TypeName(), seconds);
    if (f.decoded) {
      P9Cmd_Log(&f.desc, "SERVER_WARN: ");
    }
    if (seconds >= static_cast<double>(limits.cmdFatalSec)) {
      Panic("SERVER_ERROR: %s: %-12s outstanding for more than %u sec.\n", idStr, f.TypeName(),
            limits.cmdFatalSec);
    }
  }
}

void P9ServerConn::LogOutstandingCmds() {
  const KOLMClock::time_point now = p9server->Now();
  KOLMMutexGuard guard(mutex);
  for (KOLM9PFrame& f : outstanding) {
    Warning("SERVER_ERROR: %s: %-12s was rcvd %.1f sec ago\n", idStr, f.TypeName(),
            static_cast<double>(now - f.rcvTime) / 1e9);
    if (f.decoded) {
      P9Cmd_Log(&f.desc, "SERVER_ERROR: ");
    }
  }
}

void P9ServerConn::Close() {
  KOLMMutexGuard guard(mutex);
  if (quiesced) {
    Log("9PSRVR: %s: connection w/ fd=%d already quiesced\n", idStr, fd);
    return;
  }
  quiesced = true;
  const uint32_t inFlight = framesInFlight.load();
  if (inFlight != 0) {
    Log("9PSRVR: %s: connection fd=%d has %u frames in flight.\n", idStr, fd, inFlight);
  }
  sock.StopWriting();
  sock.StopReading();
  sock.Close(true);
}

void P9ServerConn::Exit() {
  Log("9PSRVR: %s: Shutting down 9p conn to %s w/ fd=%d: %u cmds\n", idStr, peerAddr, fd,
      framesInFlight.load());
  Close();
  {
    KOLMMutexGuard guard(mutex);
    while (framesInFlight.load() != 0) {
      Log("9PSRVR: %s: connection %s fd=%d has %u frames in flight\n", idStr, peerAddr, fd,
          framesInFlight.load());
      cond.Wait(&mutex);
    }
  }
  conn.Exit();
}

void P9ServerConn::Read9PErrorCB(TSK_ReturnStatus status) {
  if (status == TSK_BAD_PARAM && sock.frameRefused()) {
    const uint32_t size = sock.refusedSize();
    if (size < P9_HEADER_SIZE) {
      Log("9PSRVR: %s: Invalid frame length: %u\n", idStr, size);
    } else {
      Log("9PSRVR: %s: Invalid frame size: %u vs %u\n", idStr, sock.maxFrameSize.load(), size);
    }
    KOLMFiber_CreateOn(
        mgrIndex, [this] { AnswerRefusedFrame(); }, GetIdStr() + "-shutdown-async", true);
    return;
  }
  if (status == TSK_RETRY) {
    Log("9PSRVR: %s: 9p connection w/ fd=%d from %s closed.\n", idStr, fd, peerAddr);
  } else {
    Log("9PSRVR: %s: 9p connection w/ fd=%d from %s got %s.\n", idStr, fd, peerAddr,
        TSK_ReturnStatusToString(status));
  }
  ShutdownAsync();
}

void P9ServerConn::AnswerRefusedFrame() {
  // Nothing after the refused header was taken: the stream has lost its
  // place, so the answer cannot name a request.
  KOLM9PFrame reply;
  reply.Alloc(kRLErrorFrameSize);
  P9Buff b;
  b.data = reply.buf;
  b.capacity = reply.capacity;
  b.pos = 0;
  P9Cmd_SerializeError(P9_NOTAG, &b, EINVAL);
  reply.len = static_cast<uint32_t>(b.pos);
  reply.PatchLen();
  TraceReply(rootUuid, connId, RLERROR, P9_NOTAG, 0, EINVAL);
  sock.WriteFrameSync(&reply);
  p9server->ConnectionShutdown(this);
}

void P9ServerConn::ShutdownAsync() {
  KOLMFiber_CreateOn(
      -1, [this] { p9server->ConnectionShutdown(this); }, GetIdStr() + "-shutdown-async", true);
}

std::string P9ServerConn::GetIdStr() const {
  return std::string(p9server->server->GetName()) + "-9p-" + std::to_string(connId);
}

void P9ServerConn::PopulateConnStats(P9ConnStat* stat) {
  stat->connId = connId;
  stat->rootUuid = rootUuid;
  stat->mgrIndex = static_cast<uint32_t>(mgrIndex);
  if (mgrIndex >= 0) {
    KOLMRunInEventBaseThreadAndWait(mgrIndex, [this, stat] { stat->stats = conn.stats; });
  } else {
    stat->stats = conn.stats;
  }
}

}  // namespace KOLM9PServerNS
