// KOLMProxyConn's server-reply path: each reply matched to its request by the
// server tag, applied to the fid shadow, turned back into the client's form
// and written to the client; the release of server tags (at once, or in
// batches by one TCLAIMTAGS); and the watch over slow requests.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kolm/hostlib/platform.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/p9/wire/p9_log.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/proxy/proxy_host.h"
#include "kolm/storage/param.h"

namespace {

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Compared with a latency in microseconds, so this is the same five seconds that kSlowWarnSec
// gives for requests still waiting.
constexpr uint64_t kSlowReplyUs = 5000000;
constexpr double kSlowWarnSec = 5.0;
// Twenty minutes; one sent request this old makes CheckWarnSlowCmds return true.
constexpr double kStuckSec = 1200.0;

// Trace record of a reply written to the client, class 9P:
//   offset  width  field
//   0       1      event 7
//   1       16     client UUID
//   17      1      request type
//   18      2      the client's tag, little-endian
//   20      4      errno of an RLERROR, else 0, little-endian
constexpr uint16_t kP9TraceClass = 92;
constexpr uint8_t kTraceClientReply = 7;

void TraceReply(const ZARNUUID& client, uint8_t requestType, const KOLM9PFrame& reply) {
  if (!KOLMPlatform::traceEnabled.load(std::memory_order_relaxed) ||
      KOLMPlatform::traceLevel.load(std::memory_order_relaxed) <
          KOLMP9CmdToTraceLevel(requestType, 0, 0)) {
    return;
  }
  // The fields fill the record exactly: 1 + 16 + 1 + 2 + 4 = 24 bytes.
  uint8_t rec[24] = {0};
  rec[0] = kTraceClientReply;
  memcpy(rec + 1, &client, sizeof client);
  rec[17] = requestType;
  // A frame too short to hold a header has no tag to read and is recorded with P9_NOTAG.
  const uint16_t tag = reply.len >= P9_HEADER_SIZE ? reply.Tag() : P9_NOTAG;
  PutLE16(rec + 18, tag);
  const uint32_t err =
      reply.len >= P9_HEADER_SIZE + 4 && reply.buf[P9_TYPE_OFFSET] == RLERROR
          ? P9GetLE32(reply.buf + P9_HEADER_SIZE)
          : 0;
  P9PutLE32(rec + 20, err);
  KOLMPlatform::TraceRecord(kP9TraceClass, rec, sizeof rec);
}

// Picks the errors worth a log line for any request type. Zero is not listed, so a successful
// reply falls through to false, as does a common answer such as ENOENT.
bool IsLoggedErrno(uint32_t e) {
  switch (e) {
    case EINTR:
    case EIO:
    case ENXIO:
    case EBADF:
    case EAGAIN:
    case ENOMEM:
    case EINVAL:
    case ENOSPC:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
    case ESTALE:
    case EDQUOT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Tells whether a pass over the received list can make progress. It mirrors the skip rule in
// ProcessServerFramesReceived: with no free tag only an RCLAIMTAGS can be handled, and that reply
// is what brings tags back. If the two tests drift apart, the caller may run passes that do
// nothing or leave a usable reply waiting.
bool KOLMProxyConn::ShouldProcessServerFrames() {
  if (server.recvList.empty()) {
    return false;
  }
  if (serverState.numFreeTags > 0) {
    return true;
  }
  for (const KOLM9PFrame& f : server.recvList) {
    if (f.len > P9_TYPE_OFFSET && f.buf[P9_TYPE_OFFSET] == RCLAIMTAGS) {
      return true;
    }
  }
  return false;
}

// Handles replies in arrival order, but steps over those that must wait for a free tag. A claim
// reply later in the list frees tags for the replies behind it; the ones already stepped over stay
// queued for the next call.
void KOLMProxyConn::ProcessServerFramesReceived() {
  auto it = server.recvList.begin();
  while (it != server.recvList.end() && exitRequested == 0) {
    KOLM9PFrame& f = *it;
    const bool claim = f.len > P9_TYPE_OFFSET && f.buf[P9_TYPE_OFFSET] == RCLAIMTAGS;
    if (serverState.numFreeTags == 0 && !claim) {
      // Handling it may need a tag for a TCLAIMTAGS.
      ++it;
      continue;
    }
    // The erase yields the next position before the frame is handed over, because the list links
    // run through the frame itself and HandleServerReply may free it.
    it = server.recvList.erase(it);
    server.numRecv--;
    const TSK_ReturnStatus status = HandleServerReply(std::unique_ptr<KOLM9PFrame>(&f));
    if (status != TSK_OK) {
      RequestExitLocked(status);
    }
  }
}

// Must run before a request is deleted, or the list would keep a link into freed memory. The link
// test lets callers pass a request that is not queued, and numSend changes only when something was
// removed.
void KOLMProxyConn::RemoveFromServerSendList(KOLM9PFrame* request) {
  if (request->link.is_linked()) {
    server.sendList.erase(server.sendList.iterator_to(*request));
    server.numSend--;
  }
}

// Takes ownership of the reply, and of the matching request once it leaves the tag map. Any status
// other than TSK_OK makes ProcessServerFramesReceived ask for the connection to end, so conditions
// the client can live with, such as an RLERROR, return TSK_OK.
TSK_ReturnStatus KOLMProxyConn::HandleServerReply(std::unique_ptr<KOLM9PFrame> reply) {
  if (reply->len < P9_HEADER_SIZE) {
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = reply->Deserialize();
  if (status != TSK_OK) {
    return status;
  }
  const uint16_t serverTag = reply->desc.tag;
  if (serverTag == KOLMProxySetupTag) {
    // A set-up reply that came after its exchange ended.
    return TSK_OK;
  }
  uint16_t clientTag = P9_NOTAG;
  uint64_t seq = 0;
  KOLM9PFrame* raw = nullptr;
  // The lookup also removes the entry, so a second reply under the same tag finds nothing here and
  // ends the connection.
  if (!serverState.T2FMapLookupAndDelete(serverTag, &clientTag, &seq, &raw)) {
    Warning("PROXY: %s: Failed to find tag 0x%x for rcvd cmd %s\n", name, serverTag,
            P9Cmd_TypeName(reply->desc.type));
    return TSK_FAILURE;
  }
  RemoveFromServerSendList(raw);
  std::unique_ptr<KOLM9PFrame> request(raw);
  // A matched reply proves that this server answers requests, which ends the series
  // PauseAfterUnansweredSetup measures.
  unansweredSetups_ = 0;
  unansweredSince_ = 0;
  const uint8_t reqType = request->buf[P9_TYPE_OFFSET];
  const uint32_t err = reply->desc.type == RLERROR ? reply->desc.body.rlerror.ecode : 0;

  // Clock values are in nanoseconds, so the division gives microseconds. A request received 7.2
  // seconds ago yields 7200000, which passes kSlowReplyUs and is logged as 7.2 sec. A clock that
  // has not advanced gives 0 rather than a wrapped difference.
  const KOLMClock::time_point now = Now();
  const uint64_t latencyUs =
      now > request->rcvTime ? static_cast<uint64_t>(now - request->rcvTime) / 1000 : 0;
  if (latencyUs >= kSlowReplyUs) {
    Warning("PROXY_SLOW: %s: %-10s w/ tag 0x%x took %.1f sec %s\n", name, P9Cmd_TypeName(reqType),
            serverTag, static_cast<double>(latencyUs) / 1e6,
            reply->desc.type == RLERROR ? Err_Errno2String(static_cast<int>(err)) : "");
  }
  stats.UpdateOnDone(reqType, static_cast<float>(latencyUs), &reply->desc);
  stats.Print(now);
  // A failed TCLUNK is logged for every errno, even those IsLoggedErrno turns down.
  if ((reqType == TCLUNK && err != 0) || IsLoggedErrno(err)) {
    Warning("PROXY: %s: PROXY_ERRNO: %s w/ tag 0x%x failed: errno %d: %s\n", name,
            P9Cmd_TypeName(reqType), serverTag, static_cast<int>(err),
            Err_Errno2String(static_cast<int>(err)));
  }

  // SendClaimTags queues its frames with P9_NOTAG as the client tag, which is how the proxy's own
  // claim is told from one a client sent. Nothing is forwarded for it.
  if (reqType == TCLAIMTAGS && clientTag == P9_NOTAG) {
    // The proxy's own claim: its tags are free again in every dialect.
    if (reply->desc.type != RCLAIMTAGS) {
      Warning("PROXY: %s: TCLAIMTAGS failed server side: %s\n", name,
              P9Cmd_TypeName(reply->desc.type));
      return TSK_FAILURE;
    }
    // Frees the tags listed in the claim, then the tag the claim itself travelled under.
    serverState.FreeFrameTags(request.get());
    serverState.FreeTag(serverTag);
    return TSK_OK;
  }

  // The old tag is read from the decoded body, so a flush that was not decoded is just passed on.
  if (reqType == TFLUSH && request->decoded) {
    const uint16_t flushed = request->desc.body.tflush.oldtag;
    uint64_t flushedSeq = 0;
    // No entry means that the target was already answered or cancelled, so there is nothing left
    // to undo.
    if (!serverState.T2FMapLookupSeqNum(flushed, &flushedSeq)) {
      Log("PROXY: %s: tflush 0x%x: failed to cancel frame w/ tag 0x%x\n", name, serverTag,
          flushed);
    } else if (flushedSeq > seq) {
      // A higher number means the tag was given to a newer request after the flush was made. For a
      // flush with number 40, an entry numbered 45 is left alone, while one numbered 38 is
      // cancelled below.
      Log("PROXY: %s: tflush 0x%x: failed to cancel frame w/ tag 0x%x: seq: %lu vs %lu\n", name,
          serverTag, flushed, static_cast<unsigned long>(seq),
          static_cast<unsigned long>(flushedSeq));
    } else {
      uint16_t flushedClientTag = P9_NOTAG;
      uint64_t s = 0;
      KOLM9PFrame* victim = nullptr;
      serverState.T2FMapLookupAndDelete(flushed, &flushedClientTag, &s, &victim);
      // No reply will be written for the cancelled request, so ClientWriteDone will not count it
      // down.
      if (numOutstanding > 0) {
        numOutstanding--;
      }
      Warning("PROXY: %s: tflush 0x%x: cancelled frame w/ tag 0x%x for client tag 0x%x\n", name,
              serverTag, flushed, flushedClientTag);
      if (victim != nullptr) {
        RemoveFromServerSendList(victim);
        // The cancelled request's own type, not the flush's, decides whether its tag needs a
        // claim.
        CompleteFrameTag(flushed, victim->buf[P9_TYPE_OFFSET]);
        delete victim;
      }
    }
  }

  CompleteFrameTag(serverTag, reqType);
  // Must see the reply in the server's form: the conversion below cuts off the global id and
  // changes the type.
  const int rc = fidState.UpdateOnRecv(*request, *reply);
  if (rc != 0) {
    return KOLMWrapErrno(rc);
  }
  // The type the client sent may differ from the one sent to the server: a TWALK can have gone out
  // as TWALKX, and its RWALKX must go back as RWALK.
  const uint8_t clientType = request->proxyFlags[kProxyFlagClientType];
  const uint8_t replyType = reply->buf[P9_TYPE_OFFSET];
  if ((replyType == RWALKX && clientType == TWALK) ||
      (replyType == RLCREATEX && clientType == TLCREATE)) {
    // The global id is the shadow's: the client asked for the plain form.
    if (reply->len >= P9_HEADER_SIZE + P9_GLOBAL_ID_SIZE) {
      // The id is the tail of the frame, so shortening the length drops it; PatchLen then brings
      // the length stored in the buffer into line.
      reply->len -= static_cast<uint32_t>(P9_GLOBAL_ID_SIZE);
      reply->PatchLen();
    }
    reply->buf[P9_TYPE_OFFSET] = replyType == RWALKX ? RWALK : RLCREATE;
  }
  // The buffer now differs from the decoded description, which must not be used in its place.
  reply->decoded = false;
  PutLE16(reply->buf + P9_TAG_OFFSET, clientTag);
  if (reply->claimedMem == 0 && request->claimedMem != 0) {
    // The request's admitted memory stays claimed until its reply is written.
    reply->claimedMem = request->claimedMem;
    reply->claimOwner = request->claimOwner;
    // Cleared so that the claim has a single holder.
    request->claimedMem = 0;
    request->claimOwner = nullptr;
  }
  QueueClientFrame(std::move(reply), reqType);
  return TSK_OK;
}

// Works out the batch size for claims. A setting of 0 becomes 1, so each tag is claimed at once; a
// setting of 64 with 32 frames in flight becomes 32. P9_MAX_CLAIM_TAGS caps the result last, as
// one frame can name no more.
uint16_t KOLMProxyConn::MaxUnclaimedTags() const {
  uint32_t n = manager->Params().maxUnclaimedTags;
  if (n == 0) {
    n = 1;
  }
  if (n > maxFramesInFlight && maxFramesInFlight != 0) {
    n = maxFramesInFlight;
  }
  if (n > P9_MAX_CLAIM_TAGS) {
    n = P9_MAX_CLAIM_TAGS;
  }
  return static_cast<uint16_t>(n);
}

// Frees the tag at once, or parks it until a batch is full. With a limit of 3, two calls only
// append; the third sends all three tags and leaves the list empty.
void KOLMProxyConn::CompleteFrameTag(uint16_t serverTag, uint8_t requestType) {
  if (!KOLM9PUtil::OpNeedsClaimTags(requestType)) {
    serverState.FreeTag(serverTag);
    return;
  }
  serverState.unclaimedTags.push_back(serverTag);
  if (serverState.unclaimedTags.size() >= MaxUnclaimedTags()) {
    std::vector<uint16_t> tags;
    // Emptying the member before the send keeps a tag from being named in two claims.
    tags.swap(serverState.unclaimedTags);
    SendClaimTags(tags);
  }
}

void KOLMProxyConn::SendClaimTags(const std::vector<uint16_t>& tags) {
  KOLM9PUtil::FramePtr frame = KOLM9PUtil::GenerateTClaimTags(tags);
  if (frame == nullptr) {
    return;
  }
  // This frame never came from a client, so it is stamped here; the latency and slow-request
  // checks measure from this time.
  frame->rcvTime = Now();
  EnqueueServerFrame(P9_NOTAG, std::move(frame));
}

void KOLMProxyConn::SendClientFrames() {
  while (!client.sendList.empty()) {
    KOLM9PFrame* f = &client.sendList.front();
    client.sendList.pop_front();
    client.numSend--;
    // Traced before the write, since the completion deletes the frame.
    TraceReply(clientUuid, f->proxyFlags[kProxyFlagReqType], *f);
    // A request stays outstanding until its reply has left: a client that
    // does not read holds at most the outstanding bound in replies. The
    // reference keeps the connection until the completion has run.
    client.sock.WriteFrame(f, [this, f, n = std::string(name),
                               ref = callbackRef_](TSK_ReturnStatus status) {
      if (status != TSK_OK) {
        Warning("PROXY: %s: Failed to send %s to client: %s\n", n.c_str(), f->TypeName(),
                TSK_ReturnStatusToString(status));
      }
      delete f;
      ClientWriteDone(ref);
    });
  }
}

void KOLMProxyConn::ClientWriteDone(const std::shared_ptr<KOLMBaton>& ref) {
  // On the client socket's thread, as the pause: the two never interleave.
  uint32_t n = numOutstanding.load(std::memory_order_acquire);
  // Counts down but stops at zero, because a plain decrement of 0 would wrap to 4294967295. A
  // failed exchange reloads n, so the zero test sees the current value.
  while (n > 0 && !numOutstanding.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
  if (!heldClientFrames_.empty()) {
    // The frames read past the bound, before any read later: the read
    // callback holds new frames back while any are held. The write's
    // reference counts a drain fiber, as this may run after the connection
    // let go of its own.
    std::vector<KOLMProxyInbox::Item> admitted;
    // The bound is tested again for each frame, and frames leave from the front to keep the
    // client's order.
    while (!heldClientFrames_.empty() &&
           numOutstanding.load(std::memory_order_acquire) <= KOLMProxyMaxOutstanding) {
      KOLMProxyInbox::Item item;
      item.arg = ClientFrameArrived() ? 1 : 0;
      item.frame = std::move(heldClientFrames_.front());
      heldClientFrames_.pop_front();
      admitted.push_back(std::move(item));
    }
    if (clientInbox_.PushAll(std::move(admitted))) {
      DrainInbox(&clientInbox_, ref);
    }
  }
  if (heldClientFrames_.empty() &&
      numOutstanding.load(std::memory_order_acquire) <= KOLMProxyMaxOutstanding &&
      clientReadPaused.load(std::memory_order_acquire) != 0) {
    // Cleared before reading resumes, so that a read starting at once does not find the connection
    // still marked as paused.
    clientReadPaused.store(0, std::memory_order_release);
    client.sock.ResumeReading();
  }
}

// Takes the mutex itself. When an exit was requested it returns false and leaves *nfids unset.
bool KOLMProxyConn::CheckWarnSlowCmds(uint32_t* nfids) {
  KOLMMutexGuard g(mutex);
  if (exitRequested != 0) {
    return false;
  }
  *nfids = static_cast<uint32_t>(fidState.fidDescMap.size());
  const KOLMClock::time_point now = Now();
  bool stuck = false;
  bool headed = false;
  for (auto& [serverTag, e] : serverState.t2fMap) {
    KOLM9PFrame* f = e.frame;
    // An unsent request is waiting on the proxy, not on the server, so its age says nothing here.
    if (f == nullptr || f->proxyFlags[kProxyFlagSent] == 0) {
      continue;
    }
    const double sec = now > f->rcvTime ? static_cast<double>(now - f->rcvTime) / 1e9 : 0.0;
    if (sec <= kSlowWarnSec) {
      continue;
    }
    if (sec >= kStuckSec) {
      Warning("PROXY_ERROR %s: op %s outstanding for %.1f sec.\n", name, f->TypeName(), sec);
      stuck = true;
    }
    // The throttle count belongs to the request, so one old request does not silence warnings
    // about another.
    f->warnCount++;
    if (Util_Throttle(f->warnCount)) {
      if (!headed) {
        headed = true;
        Warning("PROXY: %s: client: %s fd=%d server: %s fd=%d: %lu entries\n", name,
                client.peerAddr, client.fd, server.peerAddr, server.fd,
                static_cast<unsigned long>(serverState.t2fMap.size()));
      }
      Warning("PROXY_WARN: %s: %-12s w/ tag: clnt: 0x%02x svr: 0x%02x was sent %.1f sec ago\n",
              name, f->TypeName(), e.clientTag, serverTag, sec);
      if (f->decoded) {
        P9Cmd_Log(&f->desc, "PROXY_WARN: ");
      }
    }
  }
  return stuck;
}
