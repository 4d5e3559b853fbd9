/*
 * Accepts connections through Boost.Asio readiness waits and plain accept4 calls on one manager's
 * loop. StartAccepting and StopAccepting switch the Transport on and off by running code on that
 * loop; between them Arm waits for the listener to become readable, AcceptSome takes a small
 * batch, and AcceptCtx passes each descriptor to the callback. Transport is reference-counted
 * because pending handlers may outlive the socket object's hold on it, while AcceptCtx belongs to
 * the socket object and has to outlast accepting. Init comes first, then SetAcceptCB, then
 * StartAccepting.
 */
#include "kolm/runtime/server_socket.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket.h"
#include "kolm/runtime/socket_helpers.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Bounds one batch so that other handlers on the loop get their turn. With 12 connections queued,
// successive wake-ups take 5, 5 and 2; an interrupted or aborted accept uses up an attempt as
// well.
constexpr int kMaxAcceptsPerEvent = 5;
constexpr size_t kPeerAddrSize = 256;
// Pause after a failed accept: a failure that persists (no descriptors left)
// would otherwise wake the loop without end.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// The length is checked before the family is read, since an address may be reported as empty. A
// Unix peer without a path, or whose name starts with a zero byte, gives just "unix".
std::string PeerText(const struct sockaddr* addr, socklen_t len) {
  if (len < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return "unknown";
  }
  if (addr->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const struct sockaddr_un*>(addr);
    size_t pathLen = len - offsetof(struct sockaddr_un, sun_path);
    if (len <= static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path)) ||
        un->sun_path[0] == '\0') {
      return "unix";
    }
    // The path need not end in a zero byte, so strnlen stops at the reported length.
    return "unix:" + std::string(un->sun_path, strnlen(un->sun_path, pathLen));
  }
  char ip[KOLM_SOCK_ADDR_TEXT_SIZE];
  uint16_t port = 0;
  KOLMSockAddr2IP(addr, ip, sizeof ip, &port);
  if (addr->sa_family == AF_INET) {
    return std::string(ip) + ":" + std::to_string(port);
  }
  if (addr->sa_family == AF_INET6) {
    return "[" + std::string(ip) + "]:" + std::to_string(port);
  }
  return ip;
}

bool OnLoopThread(int managerIdx) {
  return KOLMFiber_OnManagerThread() && static_cast<int>(KOLMFiber_GetManagerIndex()) == managerIdx;
}

}  // namespace

// The accept callbacks, as the loop calls them.
struct KOLMServerSocket::AcceptCtx {
  void ConnectionAccepted(int newFd, const struct sockaddr* peer, socklen_t peerLen);
  void AcceptError(const KOLMSocketException& ex, const char* text);
  void AcceptStarted() { accepting = true; }
  void AcceptStopped() {
    accepting = false;
    // Posted last, since StopAccepting returns on it and its caller may then destroy this object.
    stopped.Post();
  }

  KOLMBaton stopped;
  std::atomic<bool> accepting{false};
  int fd = -1;
  AcceptCB accept;
  AcceptErrorCB error;
  std::atomic<uint64_t> dropped{0};
};

// The listener on the loop; touched only on the loop thread. Pending handlers
// hold a reference, and see `active` cleared once accepting has stopped, so
// they never reach the AcceptCtx after that.
struct KOLMServerSocket::Transport : std::enable_shared_from_this<KOLMServerSocket::Transport> {
  Transport(asio::io_context& io, AcceptCtx* c) : descriptor(io), retry(io), ctx(c) {}
  void Arm();
  void AcceptSome();

  asio::posix::stream_descriptor descriptor;
  asio::steady_timer retry;
  AcceptCtx* ctx;
  bool active = false;
  // True while an async_wait is pending, which keeps Arm from starting a second one.
  bool armed = false;
};

void KOLMServerSocket::AcceptCtx::ConnectionAccepted(int newFd, const struct sockaddr* peer,
                                                     socklen_t peerLen) {
  Log("SRVRSKT: fd=%d -- accepted connection w/ fd=%d from %s\n", fd, newFd,
      PeerText(peer, peerLen).c_str());
  struct sockaddr_storage addr;
  static_assert(sizeof addr <= kPeerAddrSize);
  socklen_t len = peerLen;
  // The address is copied to aligned local storage, which lives only for the duration of the
  // callback. An empty or oversized length makes getpeername supply it instead.
  if (len > 0 && len <= static_cast<socklen_t>(sizeof addr)) {
    memcpy(&addr, peer, len);
  } else {
    len = sizeof addr;
    if (getpeername(newFd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
      Warning("SRVRSKT: Failed to get address on fd=%d: %s\n", newFd, Err_Errno2String(errno));
      close(newFd);
      dropped++;
      return;
    }
  }
  if (!accept) {
    close(newFd);
    dropped++;
    return;
  }
  accept(newFd, reinterpret_cast<const struct sockaddr*>(&addr), len);
}

void KOLMServerSocket::AcceptCtx::AcceptError(const KOLMSocketException& ex, const char* text) {
  Log("SRVRSKT: fd=%d -- failed to accept: %s\n", fd, text);
  if (error) {
    error(ex);
  }
}

void KOLMServerSocket::Transport::Arm() {
  if (!active || armed) {
    return;
  }
  armed = true;
  descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this()](const error_code& ec) {
                          self->armed = false;
                          // A cancelled wait arrives with ec set, but one that had already
                          // completed when the stop came arrives without an error, so active has
                          // to be tested too.
                          if (ec || !self->active) {
                            return;
                          }
                          self->AcceptSome();
                        });
}

void KOLMServerSocket::Transport::AcceptSome() {
  // active is tested each round because the callback may stop or close the listener during the
  // batch.
  for (int i = 0; i < kMaxAcceptsPerEvent && active; i++) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    // The new descriptor is close-on-exec but, on Linux, does not inherit the listener's
    // O_NONBLOCK, so the callback gets it in blocking mode.
    int newFd = accept4(descriptor.native_handle(), reinterpret_cast<struct sockaddr*>(&addr), &len,
                        SOCK_CLOEXEC);
    if (newFd >= 0) {
      if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
        // Replies are written whole: Nagle would hold a small one behind the
        // unacknowledged tail of the one before (a round trip each).
        KOLMSockSetNoDelay(newFd);
      }
      ctx->ConnectionAccepted(newFd, reinterpret_cast<struct sockaddr*>(&addr), len);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      break;
    }
    if (err == EINTR || err == ECONNABORTED) {
      continue;  // that connection is gone; the next may be fine
    }
    KOLMSocketException ex;
    ex.kind = KOLMSocketErrorKind::INTERNAL_ERROR;
    ex.errnoValue = err;
    ctx->AcceptError(ex, Err_Errno2String(err));
    // Returning without Arm leaves the listener unwatched until the timer fires. If a stop slips
    // in after the expiry, the handler still sees no error, and Arm's test of active makes it do
    // nothing.
    retry.expires_after(kAcceptRetryDelay);
    retry.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) {
        self->Arm();
      }
    });
    return;
  }
  // With connections left the wait fires again at once.
  Arm();
}

KOLMServerSocket::KOLMServerSocket() : acceptCtx_(std::make_unique<AcceptCtx>()) {}

KOLMServerSocket::~KOLMServerSocket() {
  // Has to finish before acceptCtx_ goes, as loop handlers use it through a raw pointer.
  Exit();
  acceptCtx_.reset();
}

TSK_ReturnStatus KOLMServerSocket::Init(int fd) {
  Log("SRVRSKT: fd=%d -- init\n", fd);
  // A repeated Init closes the earlier listener first, even if the new descriptor is then refused.
  if (transport_ != nullptr) {
    Exit();
  }
  if (!KOLMFiber_OnManagerThread()) {
    Warning("SRVRSKT: fd=%d -- useExistingSocket: %s\n", fd, "not on a fiber manager");
    return TSK_FAILURE;
  }
  int idx = static_cast<int>(KOLMFiber_GetManagerIndex());
  int type = 0;
  socklen_t typeLen = sizeof type;
  error_code ec;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0) {
    ec = error_code(errno, boost::system::system_category());
  } else if (type != SOCK_STREAM) {
    ec = error_code(EPROTOTYPE, boost::system::system_category());
  } else {
    // AcceptSome calls accept4 until it reports EAGAIN; on a blocking listener that last call
    // would stall the whole loop.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      ec = error_code(errno, boost::system::system_category());
    }
  }
  auto transport = std::make_shared<Transport>(*KOLMFiber_GetEvb(idx), acceptCtx_.get());
  if (!ec) {
    transport->descriptor.assign(fd, ec);
  }
  if (ec) {
    Warning("SRVRSKT: fd=%d -- useExistingSocket: %s\n", fd, ec.message().c_str());
    return TSK_FAILURE;
  }
  // Members are set only once the descriptor has been assigned, so a failed Init leaves transport_
  // null and StartAccepting refuses to run.
  fd_ = fd;
  managerIdx_ = idx;
  acceptCtx_->fd = fd;
  transport_ = std::move(transport);
  return TSK_OK;
}

void KOLMServerSocket::SetAcceptCB(AcceptCB accept, AcceptErrorCB error) {
  acceptCtx_->accept = std::move(accept);
  acceptCtx_->error = std::move(error);
}

TSK_ReturnStatus KOLMServerSocket::StartAccepting() {
  acceptCtx_->accepting = true;
  Log("SRVRSKT: fd=%d -- starting to accept connections\n", fd_);
  if (transport_ == nullptr) {
    Warning("SRVRSKT: fd=%d -- failed to accept: %s\n", fd_, "no server socket");
    acceptCtx_->accepting = false;
    return TSK_FAILURE;
  }
  std::shared_ptr<Transport> t = transport_;
  AcceptCtx* ctx = acceptCtx_.get();
  KOLMRunInEventBaseThreadAndWait(managerIdx_, [t, ctx] {
    t->active = true;
    t->Arm();
    ctx->AcceptStarted();
  });
  return TSK_OK;
}

void KOLMServerSocket::StopAccepting() {
  if (!acceptCtx_->accepting) {
    return;
  }
  Log("SRVRSKT: fd=%d -- stopping accept\n", fd_);
  acceptCtx_->accepting = false;
  if (transport_ == nullptr) {
    return;
  }
  // Cleared before the loop can post it; otherwise the post of an earlier stop would let Wait
  // return too soon.
  acceptCtx_->stopped.Reset();
  std::shared_ptr<Transport> t = transport_;
  AcceptCtx* ctx = acceptCtx_.get();
  // The loop confirms the stop from a handler of its own, as the stop of an
  // accept loop is confirmed; a caller that is the loop thread itself outside
  // a fiber cannot wait for that, so it confirms at once.
  bool confirmHere = OnLoopThread(managerIdx_) && !KOLMFiber_OnFiber();
  KOLMRunInEventBaseThreadAndWait(managerIdx_, [t, ctx, confirmHere] {
    t->active = false;
    error_code ignored;
    t->descriptor.cancel(ignored);
    t->retry.cancel();
    if (confirmHere) {
      ctx->AcceptStopped();
    } else {
      asio::post(t->descriptor.get_executor(), [ctx] { ctx->AcceptStopped(); });
    }
  });
  // With confirmHere the baton is posted already and this returns at once; otherwise it waits for
  // the posted handler.
  acceptCtx_->stopped.Wait();
  Log("SRVRSKT: fd=%d -- accept stopped\n", fd_);
}

void KOLMServerSocket::Close() {
  if (transport_ == nullptr) {
    return;
  }
  if (acceptCtx_->dropped > 0) {
    Warning("SRVRSKT: fd=%d -- numDroppedConnections: %lu\n", fd_,
            static_cast<unsigned long>(acceptCtx_->dropped.load()));
  }
  acceptCtx_->accepting = false;
  // Emptying transport_ makes a second Close return early. Handlers still queued keep the
  // Transport alive through their own reference, find active false and leave.
  std::shared_ptr<Transport> t = std::move(transport_);
  KOLMRunInEventBaseThreadAndWait(managerIdx_, [t] {
    t->active = false;
    error_code ignored;
    t->descriptor.close(ignored);
    t->retry.cancel();
  });
}

void KOLMServerSocket::Exit() {
  StopAccepting();
  Close();
}

uint64_t KOLMServerSocket::NumDroppedConnections() const { return acceptCtx_->dropped; }
