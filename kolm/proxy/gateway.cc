/*
 * Takes each proxy connection from accept through a single request to a hand-off or a close. The
 * listener passes a descriptor to AcceptConnCB, which lists a P9GatewayConn and starts it; a
 * frame, a read error, the timeout watch and Exit then compete through ClaimPhase for the right to
 * end it. The winner's path leads to OnClose, which unlists and deletes the object, so a started
 * connection owns itself and the server's list merely refers to it. Exit builds on this: it stops
 * the listener, asks the listed connections to end and waits until the list is empty.
 */
#include "kolm/proxy/gateway.h"

#include <unistd.h>

#include <cstring>

#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy_host.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/storage/param.h"

namespace KOLM9PGatewayNS {

namespace {

// The errno of the refusal a proxy sees when the hand-off cannot happen.
constexpr uint32_t kRefusalErrno = 5;  // EIO

// Any byte value outside the message catalogue: its name is "unknown P9 cmd".
constexpr uint8_t kUnknownType = 0xFF;

}  // namespace

bool UnmarshalFirstFrame(int fd, KOLM9PFrame* frame, uint16_t* tag, ZARNUUID* root) {
  if (frame->len < P9_HEADER_SIZE || frame->len > kGatewayMaxFrameLen) {
    Warning("GATEWAY: fd=%d invalid frameSize=%u\n", fd, frame->len);
    return false;
  }
  // A frame with neither bytes nor a decoded form keeps this value and fails the type test below.
  uint8_t type = kUnknownType;
  if (frame->buf != nullptr) {
    type = frame->buf[P9_TYPE_OFFSET];
  } else if (frame->decoded) {
    type = frame->desc.type;
  }
  if (type != TSETROOTMCSUUID) {
    Warning("GATEWAY: 9P gateway conn w/ fd=%d got %s as 1st frame.\n", fd, P9Cmd_TypeName(type));
    Warning("GATEWAY: Check port number of mount command.\n");
    return false;
  }
  // The decoder trusts the size field to match the bytes held; a frame cut
  // from a stream always does.
  if (frame->buf != nullptr && !frame->decoded &&
      (frame->len > frame->capacity || frame->SizeField() != frame->len)) {
    return false;
  }
  if (frame->Deserialize() != TSK_OK) {
    return false;
  }
  // The tag is little-endian on the wire: bytes 0x34 0x12 give 0x1234.
  if (frame->buf != nullptr) {
    *tag = static_cast<uint16_t>(frame->buf[P9_TAG_OFFSET] | (frame->buf[P9_TAG_OFFSET + 1] << 8));
  } else {
    *tag = frame->desc.tag;
  }
  memcpy(root, frame->desc.body.tsetrootmcsuuid.uuid, sizeof *root);
  return true;
}

void GatewayServerRef::Release() {
  if (server_ != nullptr) {
    host_->ReleaseServer(server_);
    // Cleared so that the destructor, after an explicit Release, does not give the reference back
    // twice.
    server_ = nullptr;
  }
}

// ---------------------------------------------------------------------------
// P9GatewayConn

P9GatewayConn::P9GatewayConn(int fd, KOLMProxyHost* host, GatewayServer* server, uint64_t connId,
                             const sockaddr* peer, socklen_t peerLen, const char* peerIP)
    : host_(host), server_(server), connId_(connId), fd_(fd) {
  // Clamped so that the copy below cannot run past peer_.
  peerLen_ = peerLen > sizeof peer_ ? sizeof peer_ : peerLen;
  memcpy(&peer_, peer, peerLen_);
  snprintf(peerIP_, sizeof peerIP_, "%s", peerIP);
}

P9GatewayConn::~P9GatewayConn() = default;

bool P9GatewayConn::ClaimPhase(Phase to) {
  // One caller can move the phase out of kWaiting. If a frame and the timeout meet, the first
  // turns 0 into 1 and the other finds 1, gets false and must leave the connection alone.
  uint32_t expected = kWaiting;
  return phase_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
}

TSK_ReturnStatus P9GatewayConn::Init() {
  // Held for all of Init: OnClose passes through Close, which takes this mutex, so it can neither
  // read watchFiber_ before it is set nor delete the object in the middle of Init.
  KOLMMutexGuard g(mutex_);
  TSK_ReturnStatus status = sock_.InitFromFD(fd_, -1);
  if (status != TSK_OK) {
    return status;
  }
  // From here the socket closes the descriptor; until then Close has to do it itself.
  bound_ = true;
  sock_.maxFrameSize = kGatewayFrameSize;
  status = sock_.SetReadCB([this](std::unique_ptr<KOLM9PFrame> f) { OnFrame(std::move(f)); },
                           [this](TSK_ReturnStatus s) { OnReadError(s); }, true);
  if (status != TSK_OK) {
    return status;
  }
  const unsigned timeoutMs = server_->firstFrameTimeoutMs();
  watchFiber_ = KOLMFiber_CreateOn(
      -1, [this, timeoutMs] { WatchFirstFrame(timeoutMs); }, "gateway-first-frame");
  sock_.StartReading();
  return TSK_OK;
}

// The callbacks run on the socket's loop, where no KOLM lock may be waited
// for: the phase alone decides who ends the connection.
void P9GatewayConn::OnFrame(std::unique_ptr<KOLM9PFrame> frame) {
  if (!ClaimPhase(kFrame)) {
    return;  // the connection is ending already
  }
  // Handling the frame waits for the mutex and for a synchronous write, so it moves off the loop
  // to a fiber of its own.
  KOLMFiber_CreateOn(
      -1, [this, f = std::move(frame)]() mutable { ReadFrameCB(std::move(f)); }, "gateway-handler",
      true);
}

void P9GatewayConn::OnReadError(TSK_ReturnStatus status) {
  // Close's own stopping, or an end that a frame or the watch got to first.
  if (closing_.load(std::memory_order_acquire) || !ClaimPhase(kEnding)) {
    return;
  }
  ReadErrorCB(status);
}

void P9GatewayConn::WatchFirstFrame(unsigned timeoutMs) {
  // A posted baton means that OnClose is under way and waiting to join this fiber.
  if (watchStop_.WaitForMSec(timeoutMs) || !ClaimPhase(kEnding)) {
    return;
  }
  Warning("GATEWAY: conn-%lu: fd=%d no first frame within %.1f sec, closing\n", connId_, fd_,
          timeoutMs / 1000.0);
  // OnClose joins this fiber; called directly from here it would wait for itself.
  CloseAsync();
}

void P9GatewayConn::ReadFrameCB(std::unique_ptr<KOLM9PFrame> frame) {
  ProcessFirstFrame(std::move(frame));
}

bool P9GatewayConn::Unmarshal(const std::unique_ptr<KOLM9PFrame>& frame, uint16_t* tag,
                              ZARNUUID* root) {
  return UnmarshalFirstFrame(fd_, frame.get(), tag, root);
}

void P9GatewayConn::ProcessFirstFrame(std::unique_ptr<KOLM9PFrame> frame) {
  // Both are meaningful only when Unmarshal succeeds; on failure no reply is sent.
  uint16_t tag = P9_NOTAG;
  ZARNUUID root;
  const bool ok = Unmarshal(frame, &tag, &root);
  frame.reset();
  if (ok) {
    Log("GATEWAY: %s: conn-%lu: fd=%d new incoming connection from %s\n", KOLMUUIDText(root).text,
        connId_, fd_, peerIP_);
    // The reference is given back at the end of this block, before OnClose, while the connection
    // is still listed and the gateway's Exit therefore still waits for it.
    GatewayServerRef ref;
    const bool possible = IsHandOffPossible(root, &ref);
    // The reply goes out before the hand-off, so the proxy reads it ahead of anything the store's
    // server writes to the same socket.
    const TSK_ReturnStatus status =
        SendFirstReplySync(possible ? KOLM9PUtil::GenerateRSetRootMCS(tag)
                                    : KOLM9PUtil::GenerateRLError(tag, kRefusalErrno));
    if (status != TSK_OK) {
      Warning("GATEWAY: conn-%lu: fd=%d failed to send RSETROOTMCSUUID: %s\n", connId_, fd_,
              TSK_ReturnStatusToString(status));
    } else if (possible) {
      // Under the mutex: the gateway's Exit must not close the descriptor
      // while the server takes it. The socket lets go of it first, since the
      // server's connection may register it on this socket's own loop.
      KOLMMutexGuard g(mutex_);
      // Exit may have closed the socket while the reply was being written; the descriptor's number
      // could then belong to something else.
      if (open_) {
        sock_.StopReading();
        sock_.Detach();
        // Makes the Close inside OnClose a no-op, so it cannot close a descriptor the server now
        // owns. If the hand-off fails, nobody else holds the descriptor and it is closed here.
        open_ = false;
        if (!HandOff(root)) {
          close(fd_);
        }
      }
    }
  }
  OnClose();
}

// The checks run from the host's state to the store's owner, its decommissioning, its availability
// and its running server. The reference is taken last, so the earlier returns have nothing to give
// back.
bool P9GatewayConn::IsHandOffPossible(const ZARNUUID& root, GatewayServerRef* ref) {
  if (host_->ExitRequested()) {
    return false;
  }
  ZARNUUID owner;
  if (host_->FindObjectOwner(root, &owner) != TSK_OK) {
    return false;
  }
  const KOLMUUIDText rootText(root);
  const ZARNUUID self = host_->SelfUUID();
  if (owner.words[0] != self.words[0] || owner.words[1] != self.words[1]) {
    Warning("GATEWAY: %s: conn-%lu: host is not owner: %s vs %s\n", rootText.text, connId_,
            KOLMUUIDText(self).text, KOLMUUIDText(owner).text);
    return false;
  }
  if (host_->WasObjDecommissioned(root)) {
    Warning("GATEWAY: %s: conn-%lu: obj was decommissioned\n", rootText.text, connId_);
    return false;
  }
  bool available = false;
  if (host_->IsAvailable(root, &available) != TSK_OK) {
    return false;
  }
  if (!available) {
    Warning("GATEWAY: %s: conn-%lu: obj local but NOT available\n", rootText.text, connId_);
    return false;
  }
  // A stopped or starting server is refused now, before the proxy is told
  // that the connection was accepted.
  KOLMServer* server = host_->FindServer(root);
  if (server == nullptr) {
    Warning("GATEWAY: %s: conn-%lu: instance not found.\n", rootText.text, connId_);
    return false;
  }
  ref->Set(host_, server);
  return true;
}

TSK_ReturnStatus P9GatewayConn::SendFirstReplySync(std::unique_ptr<KOLM9PFrame> reply) {
  // A reply that could not be built counts as a failed send, so no hand-off follows.
  if (reply == nullptr) {
    return TSK_FAILURE;
  }
  return sock_.WriteFrameSync(reply.get());
}

// True means that the host took the descriptor; on false it stays with the caller, who closes it.
bool P9GatewayConn::HandOff(const ZARNUUID& root) {
  const TSK_ReturnStatus status =
      host_->Handoff9PConnection(root, fd_, reinterpret_cast<const sockaddr*>(&peer_), connId_);
  const KOLMUUIDText rootText(root);
  if (status == TSK_OK) {
    Log("GATEWAY: %s: conn-%lu: handed off sock=%d\n", rootText.text, connId_, fd_);
    return true;
  }
  if (status == TSK_NOT_FOUND) {
    Warning("GATEWAY: %s: conn-%lu: instance not found.\n", rootText.text, connId_);
  } else {
    Warning("GATEWAY: %s: conn-%lu: failed to handoff conn sock %d: %s\n", rootText.text, connId_,
            fd_, TSK_ReturnStatusToString(status));
  }
  return false;
}

void P9GatewayConn::ReadErrorCB(TSK_ReturnStatus status) {
  Warning("GATEWAY: conn-%lu: connection fd=%d got %s\n", connId_, fd_,
          TSK_ReturnStatusToString(status));
  CloseAsync();
}

void P9GatewayConn::CloseAsync() {
  KOLMFiber_CreateOn(
      -1, [this] { OnClose(); }, "gateway-close-async", true);
}

// The order matters. The watch fiber uses this object, so it is woken and joined before the
// delete. Unlisting comes after that and is the last use of server_, since the gateway's Exit may
// return once the list is empty. The delete follows the unlisting because the list links through a
// member of this object.
void P9GatewayConn::OnClose() {
  Close();
  watchStop_.Post();
  if (watchFiber_ != nullptr) {
    watchFiber_->Join();
    watchFiber_ = nullptr;
  }
  server_->EraseConnection(this);
  delete this;
}

void P9GatewayConn::Close() {
  // Set before the socket is stopped, so that a read error raised by the stopping finds it and is
  // ignored.
  closing_.store(true, std::memory_order_release);
  KOLMMutexGuard g(mutex_);
  // Closed before, or handed off.
  if (!open_) {
    return;
  }
  sock_.StopWriting();
  sock_.StopReading();
  sock_.Close(false);
  open_ = false;
  if (!bound_) {
    close(fd_);  // the socket never took the descriptor
  }
}

// The gateway calls this with its own mutex held. OnClose needs that mutex in EraseConnection, so
// the ending goes to another fiber instead of running here.
void P9GatewayConn::Exit() {
  Close();
  // A connection still waiting for its first frame has nobody to end it.
  if (ClaimPhase(kEnding)) {
    CloseAsync();
  }
}

// ---------------------------------------------------------------------------
// GatewayServer

GatewayServer::~GatewayServer() = default;

TSK_ReturnStatus GatewayServer::Init(KOLMProxyHost* host) {
  host_ = host;
  // Set ahead of the steps that can fail, so that Exit also resets a gateway whose Init failed.
  initialized_ = true;
  KOLMParam& params = host->Params();
  // Off the hypervisor host every store is served by this daemon: only
  // local proxies connect.
  const bool localOnly = !host->OnHost() && !params.listenOnAllInterfaces;
  uint16_t port = params.port9pint;
  int fd = -1;
  TSK_ReturnStatus status = KOLMSockServerPosixInit(localOnly, &port, &fd);
  if (status != TSK_OK) {
    return status;
  }
  params.port9pint = port;
  listener_ = std::make_unique<KOLMServerSocket>();
  status = listener_->Init(fd);
  if (status != TSK_OK) {
    close(fd);
    listener_.reset();
    return status;
  }
  listenFd_ = fd;
  port_ = port;
  listener_->SetAcceptCB(
      [this](int accepted, const struct sockaddr*, socklen_t) {
        // A callback already on a fiber may block and runs in place; one on the loop has to be
        // moved to a fiber.
        if (KOLMFiber_OnFiber()) {
          AcceptConnCB(accepted);
          return;
        }
        // Exit waits for every accept fiber started before it stopped
        // accepting; the count is taken here, on the loop, without a lock.
        pendingAccepts_.fetch_add(1, std::memory_order_acq_rel);
        KOLMFiber_CreateOn(
            -1,
            [this, accepted] {
              AcceptConnCB(accepted);
              KOLMMutexGuard g(mutex_);
              // Lowered under the mutex: otherwise the broadcast could fall between Exit's test of
              // the count and its wait, and Exit would sleep on.
              pendingAccepts_.fetch_sub(1, std::memory_order_acq_rel);
              cond_.Broadcast(&mutex_);
            },
            "gway-accept", true);
      },
      [this](const KOLMSocketException& e) { AcceptErrorCB(e); });
  status = listener_->StartAccepting();
  if (status != TSK_OK) {
    Exit();
    return status;
  }
  Warning("GATEWAY: internal 9P server up on port %u w/ fd=%d\n", static_cast<unsigned>(port), fd);
  return TSK_OK;
}

// Owns the descriptor from here: each early return closes it, and otherwise it passes to the
// connection.
void GatewayServer::AcceptConnCB(int fd) {
  if (host_->ExitRequested()) {
    Warning("GATEWAY: accept fd=%d during shutdown.\n", fd);
    close(fd);
    return;
  }
  sockaddr_storage addr = {};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return;
  }
  char ip[kGatewayIPTextSize];
  KOLMSockAddr2IP(reinterpret_cast<const sockaddr*>(&addr), ip, sizeof ip, nullptr);
  const uint64_t connId = nextConnId_++;
  Log("GATEWAY: conn-%lu: fd=%d from %s\n", connId, fd, ip);
  auto* conn =
      new P9GatewayConn(fd, host_, this, connId, reinterpret_cast<const sockaddr*>(&addr), len, ip);
  // Listed before Init, because once reading starts a quick peer can bring the connection to
  // OnClose, which unlists and deletes it. For the same reason conn is not touched after a
  // successful Init.
  PushConnection(conn);
  if (conn->Init() != TSK_OK) {
    // A failed Init started neither reading nor the watch, so the connection is taken down here
    // rather than by OnClose.
    EraseConnection(conn);
    conn->Close();
    delete conn;
  }
}

void GatewayServer::AcceptErrorCB(const KOLMSocketException& e) {
  Warning("GATEWAY: Failed to accept(2): %s\n", TSK_ReturnStatusToString(KOLMWrapSocketError(e)));
}

void GatewayServer::PushConnection(P9GatewayConn* conn) {
  KOLMMutexGuard g(mutex_);
  conns_.push_back(*conn);
  // Counted separately because the list is declared without a constant-time size.
  numConns_++;
}

void GatewayServer::EraseConnection(P9GatewayConn* conn) {
  KOLMMutexGuard g(mutex_);
  // Tolerates a connection that is no longer listed, which keeps the count in step with the list.
  if (conn->link.is_linked()) {
    conns_.erase(conns_.iterator_to(*conn));
    numConns_--;
  }
  cond_.Broadcast(&mutex_);
}

uint64_t GatewayServer::NumConnections() {
  KOLMMutexGuard g(mutex_);
  return numConns_;
}

void GatewayServer::Exit() {
  if (!initialized_) {
    return;
  }
  // The listener stops first, so that the set of pending accepts can only shrink while it is
  // waited for.
  if (listener_ != nullptr) {
    listener_->StopAccepting();
    listener_->Close();
    listener_->Exit();
  }
  {
    KOLMMutexGuard g(mutex_);
    // Accepts already on their way list their connections first.
    while (pendingAccepts_.load(std::memory_order_acquire) != 0) {
      cond_.Wait(&mutex_);
    }
    // EraseConnection needs the mutex held here, so no entry leaves the list during the loop.
    for (P9GatewayConn& c : conns_) {
      c.Exit();
    }
    // Wait lets go of the mutex, which the ending connections need to unlist themselves; each
    // removal wakes this loop to test again.
    while (!conns_.empty()) {
      Log("GATEWAY: %s: found %u connection%s\n", "Exit", numConns_, numConns_ >= 2 ? "s" : "");
      cond_.Wait(&mutex_);
    }
  }
  listener_.reset();
  listenFd_ = -1;
  initialized_ = false;
  host_ = nullptr;
}

}  // namespace KOLM9PGatewayNS
