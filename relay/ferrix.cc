#include "relay/ferrix.h"

#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/runtime/thread.h"

namespace {

// Only the hypervisor host may open a vsock mapping's connection.
constexpr uint32_t kHostCid = 2;
constexpr int kPollTimeoutMs = 1000;
// Transfer steps one direction may take per round before the connection
// polls again (and so sees an exit request).
constexpr int kPumpSteps = 16;

// The thread library reports this generic condition when the host is out of
// memory for another thread.
constexpr int kHostThreadOOMCondition = 28;

TSK_ReturnStatus ReportThreadError(const std::system_error& e) {
  Warning("FERRIX: Caught system_error with code %d, meaning %s\n", e.code().value(), e.what());
  if (HostType_OSIsTSK() &&
      e.code() == std::error_condition(kHostThreadOOMCondition, std::generic_category())) {
    Warning("FERRIX: OOM detected!!! Quiting due to error: %s\n", e.what());
    exit(1);
  }
  return TSK_FAILURE;
}

// Leading blanks and a sign allowed, trailing characters ignored; false when
// there is no digit or the value is not a 16-bit port.
bool ParsePort(const std::string& text, int* port) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(start, &end, 10);
  if (end == start || errno == ERANGE || value < 0 || value > 65535) {
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

bool SetNonBlockFlag(int fd, int* err) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    *err = errno;
    return false;
  }
  return true;
}

// Listens on the address the endpoint names, 127.0.0.1 when it names none:
// a relay opens nothing wider than it was asked to. Port 0 takes a port the
// system picks, which then stands in `src` (and so in the logged mapping).
TSK_ReturnStatus OpenTcpListener(PortDesc* srcDesc, int* fd) {
  *fd = -1;
  PortDesc& src = *srcDesc;
  if (src.addr.empty()) {
    uint16_t port = static_cast<uint16_t>(src.port);
    TSK_ReturnStatus status = KOLMSockServerPosixInit(true, &port, fd);
    if (status == TSK_OK) {
      src.port = port;
    }
    return status;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  struct addrinfo* result = nullptr;
  std::string portText = std::to_string(static_cast<uint16_t>(src.port));
  int rc = getaddrinfo(src.addr.c_str(), portText.c_str(), &hints, &result);
  if (rc != 0) {
    Warning("FERRIX: '%s' is not a numeric address to listen on: %s\n", src.addr.c_str(),
            gai_strerror(rc));
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = TSK_OK;
  int s = socket(result->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    status = KOLMWrapErrno(errno);
    Warning("FERRIX: socket(2) for %s failed: %s\n", src.ToString().c_str(),
            TSK_ReturnStatusToString(status));
    freeaddrinfo(result);
    return status;
  }
  int on = 1;
  const char* step = nullptr;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    step = "setsockopt(SO_REUSEADDR)";
  } else if (bind(s, result->ai_addr, result->ai_addrlen) != 0) {
    step = "bind(2)";
  } else if (listen(s, KOLM_SOCK_LISTEN_BACKLOG) != 0) {
    step = "listen(2)";
  }
  freeaddrinfo(result);
  struct sockaddr_storage bound = {};
  socklen_t boundLen = sizeof bound;
  if (step == nullptr && getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
    step = "getsockname(2)";
  }
  if (step != nullptr) {
    status = KOLMWrapErrno(errno);
    Warning("FERRIX: %s on %s fd=%d failed: %s\n", step, src.ToString().c_str(), s,
            TSK_ReturnStatusToString(status));
    close(s);
    return status;
  }
  src.port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  Log("FERRIX: server socket: fd=%d listening on %s\n", s, src.ToString().c_str());
  *fd = s;
  return TSK_OK;
}

}  // namespace

// --- PortDesc, ServerPortMap ---

TSK_ReturnStatus PortDesc::FromString(const std::string& text) {
  static const struct {
    const char* prefix;
    int kind;
  } kPrefixes[] = {{"tcp:", kTcp}, {"unix:", kUnix}, {"vsock:", kVsock}};
  int newKind = 0;
  std::string rest;
  for (const auto& p : kPrefixes) {
    if (text.rfind(p.prefix, 0) == 0) {
      newKind = p.kind;
      rest = text.substr(strlen(p.prefix));
      break;
    }
  }
  int newPort = port;
  std::string newAddr;
  bool ok = newKind != 0;
  if (ok && newKind == kUnix) {
    newAddr = rest;
    ok = !newAddr.empty();
  } else if (ok) {
    size_t colon = rest.find(':');
    ok = ParsePort(rest.substr(0, colon), &newPort);
    if (colon != std::string::npos) {
      newAddr = rest.substr(colon + 1);
    }
  }
  if (!ok) {
    Log("FERRIX: Failed to parse '%s'.\n", text.c_str());
    return TSK_FAILURE;
  }
  kind = newKind;
  port = newPort;
  addr = std::move(newAddr);
  return TSK_OK;
}

std::string PortDesc::ToString() const {
  switch (kind) {
    case kTcp:
      return "tcp:" + std::to_string(static_cast<uint16_t>(port)) + ":" + addr;
    case kVsock:
      return "vsock:" + std::to_string(static_cast<uint16_t>(port)) + ":" + addr;
    case kUnix:
      return "unix:" + addr;
    default:
      return "invalid";
  }
}

TSK_ReturnStatus ServerPortMap::FromString(const std::string& text) {
  size_t comma = text.find(',');
  if (comma == std::string::npos) {
    Warning("FERRIX: Failed to identify dest start: %s\n", text.c_str());
    return TSK_FAILURE;
  }
  PortDesc newSrc;
  PortDesc newDst;
  if (newSrc.FromString(text.substr(0, comma)) != TSK_OK) {
    Warning("FERRIX: Failed to extract src endpoint: %s\n", text.c_str());
    return TSK_FAILURE;
  }
  if (newDst.FromString(text.substr(comma + 1)) != TSK_OK) {
    Warning("FERRIX: Failed to extract dst endpoint: %s\n", text.c_str());
    return TSK_FAILURE;
  }
  for (const PortDesc* end : {&newSrc, &newDst}) {
    if (!end->IsUnixAddr() && end->port == 0) {
      Warning("FERRIX: Need to set both src & dst port for tcp/vsock endpoint: %s\n", text.c_str());
      return TSK_FAILURE;
    }
  }
  src = std::move(newSrc);
  dst = std::move(newDst);
  Log("FERRIX: Get mapping: %s\n", ToString().c_str());
  return TSK_OK;
}

std::string ServerPortMap::ToString() const { return src.ToString() + " <-> " + dst.ToString(); }

// --- RelayConnection ---

void RelayConnection::Buffer::Fill(uint64_t n) {
  assert(n <= Room());
  filled += n;
}

void RelayConnection::Buffer::Drain(uint64_t n) {
  assert(n <= Pending());
  written += n;
  if (written == filled) {
    written = 0;
    filled = 0;
  }
}

RelayConnection::RelayConnection(Ferrix* relay, int sock, const PortDesc* dst, uint32_t id)
    : relay_(relay), sock_(sock), dst_(dst), id_(id) {
  snprintf(name_, sizeof name_, "conn-%u srcFd=%d", id_, sock_);
}

RelayConnection::~RelayConnection() {
  if (sock_ >= 0) {
    close(sock_);
  }
}

TSK_ReturnStatus RelayConnection::Init() {
  {
    std::lock_guard<std::mutex> guard(relay_->mutex_);
    relay_->conns_.emplace_back(this);
    relay_->connCount_++;
  }
  try {
    thread_ = std::make_unique<KOLMThread>([this] {
      {
        // The joiner may join this thread only once its handle is stored.
        std::unique_lock<std::mutex> lock(startMutex_);
        startCond_.wait(lock, [this] { return started_; });
      }
      RelayLoop();
    });
  } catch (const std::system_error& e) {
    return ReportThreadError(e);
  } catch (const std::exception& e) {
    Warning("FERRIX: conn-%u srcFd=%u: Failed to create thread: %s\n", id_,
            static_cast<unsigned>(sock_), e.what());
    return TSK_FAILURE;
  }
  // Notified under the mutex: once started_ is seen, the thread may relay,
  // finish and be freed by the joiner before a notify after the unlock runs.
  std::lock_guard<std::mutex> guard(startMutex_);
  started_ = true;
  startCond_.notify_one();
  return TSK_OK;
}

bool RelayConnection::Read(Buffer& buffer, int fd, bool& eof) {
  if (buffer.Room() == 0) {
    return true;
  }
  ssize_t n = read(fd, buffer.data + buffer.filled, buffer.Room());
  if (n > 0) {
    buffer.Fill(static_cast<uint64_t>(n));
    return true;
  }
  if (n == 0) {
    eof = true;
    Log("FERRIX: %s: fd=%d Connection closed by peer.\n", name_, fd);
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return true;
  }
  Log("FERRIX: %s: Read(2) on fd=%d returned err: %s\n", name_, fd, strerror(errno));
  return false;
}

bool RelayConnection::Write(Buffer& buffer, int fd) {
  if (buffer.Empty()) {
    return true;
  }
  // send with MSG_NOSIGNAL: a peer that went away must cost this connection,
  // not the process (SIGPIPE).
  ssize_t n = send(fd, buffer.data + buffer.written, buffer.Pending(), MSG_NOSIGNAL);
  if (n > 0) {
    buffer.Drain(static_cast<uint64_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return true;
  }
  Log("FERRIX: %s: Write(2) on fd=%d returned err: %s\n", name_, fd,
      n < 0 ? strerror(errno) : "nothing sent");
  return false;
}

bool RelayConnection::PassEndOfStream(int fd) {
  if (shutdown(fd, SHUT_WR) != 0) {
    Log("FERRIX: %s: shutdown(2) on fd=%d returned err: %s\n", name_, fd, strerror(errno));
    return false;
  }
  Log("FERRIX: %s: end of stream passed on to fd=%d\n", name_, fd);
  return true;
}

bool RelayConnection::Pump(Buffer& buffer, int from, int to, bool& eof, bool& canRead,
                           bool& canWrite) {
  for (int step = 0; step < kPumpSteps; step++) {
    bool moved = false;
    if (canRead && !eof && buffer.Room() > 0) {
      const uint64_t room = buffer.Room();
      const uint64_t before = buffer.filled;
      if (!Read(buffer, from, eof)) {
        return false;
      }
      const uint64_t got = buffer.filled - before;
      // A read that leaves room took all the socket had queued, or met the end.
      canRead = got == room;
      moved = got > 0;
    }
    if (canWrite && !buffer.Empty()) {
      const uint64_t pending = buffer.Pending();
      if (!Write(buffer, to)) {
        return false;
      }
      const uint64_t sent = pending - buffer.Pending();
      // A partial send filled the peer's queue.
      canWrite = sent == pending;
      moved = moved || sent > 0;
    }
    if (!moved) {
      break;
    }
  }
  return true;
}

void RelayConnection::RelayLoop() {
  Buffer toDst;  // read from the source, sent to the destination
  Buffer toSrc;
  // A direction ends when its reader saw end of stream and everything read
  // has been sent; its end is then passed on as a half-close, and the
  // connection ends once both directions have.
  bool srcEof = false;
  bool dstEof = false;
  bool dstShut = false;
  bool srcShut = false;
  Log("FERRIX: %s: Connection thread to %s started\n", name_, dst_->ToString().c_str());
  int dstFd = -1;
  TSK_ReturnStatus status = TSK_OK;
  if (toDst.data == nullptr || toSrc.data == nullptr) {
    Warning("FERRIX: %s: Failed to allocate the connection's buffers\n", name_);
    status = TSK_NO_MEMORY;
  } else {
    status = Ferrix::OpenClientSocket(*dst_, &dstFd);
    if (status != TSK_OK) {
      Warning("FERRIX: %s: Failed to open socket to %s: %s\n", name_, dst_->ToString().c_str(),
              TSK_ReturnStatusToString(status));
    } else {
      snprintf(name_, sizeof name_, "conn-%u srcFd=%d dstFd=%d", id_, sock_, dstFd);
    }
  }
  while (status == TSK_OK && !relay_->stopping_.load(std::memory_order_relaxed)) {
    const short srcEvents =
        (!srcEof && toDst.Room() > 0 ? POLLIN : 0) | (!toSrc.Empty() ? POLLOUT : 0);
    const short dstEvents =
        (!dstEof && toSrc.Room() > 0 ? POLLIN : 0) | (!toDst.Empty() ? POLLOUT : 0);
    // A side with nothing to do is left out: a half-closed socket would
    // otherwise report POLLHUP on every round.
    struct pollfd fds[3] = {{srcEvents != 0 ? sock_ : -1, srcEvents, 0},
                            {dstEvents != 0 ? dstFd : -1, dstEvents, 0},
                            {relay_->exitFd_, POLLIN, 0}};
    int n = poll(fds, 3, kPollTimeoutMs);
    if (n < 0) {
      if (errno == EINTR) {
        continue;  // a signal for another purpose must not cut the connection
      }
      Log("FERRIX: %s: poll(2) returned: %s\n", name_, strerror(errno));
      break;
    }
    if (n == 0) {
      continue;
    }
    bool stop = fds[2].revents != 0;
    if (fds[0].revents & POLLERR) {
      Log("FERRIX: %s: src fd=%d had errors.\n", name_, sock_);
      stop = true;
    }
    if (fds[1].revents & POLLERR) {
      Log("FERRIX: %s: dst fd=%d had errors.\n", name_, dstFd);
      stop = true;
    }
    // POLLHUP counts as ready, so the transfer meets the end or the error.
    auto ready = [](const struct pollfd& p, short event) {
      return (p.events & event) && (p.revents & (event | POLLHUP));
    };
    // Reads wait for poll; a send is tried whenever bytes wait, unless poll
    // was asked for room on that socket and found none. What is read is sent
    // in the same round, and each direction goes on until it would block.
    bool srcReadable = ready(fds[0], POLLIN);
    bool dstReadable = ready(fds[1], POLLIN);
    bool srcWritable = (fds[0].events & POLLOUT) == 0 || ready(fds[0], POLLOUT);
    bool dstWritable = (fds[1].events & POLLOUT) == 0 || ready(fds[1], POLLOUT);
    if (!Pump(toDst, sock_, dstFd, srcEof, srcReadable, dstWritable)) {
      break;
    }
    if (!Pump(toSrc, dstFd, sock_, dstEof, dstReadable, srcWritable)) {
      break;
    }
    if (srcEof && toDst.Empty() && !dstShut) {
      if (!PassEndOfStream(dstFd)) {
        break;
      }
      dstShut = true;
    }
    if (dstEof && toSrc.Empty() && !srcShut) {
      if (!PassEndOfStream(sock_)) {
        break;
      }
      srcShut = true;
    }
    if (stop || (srcShut && dstShut)) {
      break;
    }
  }
  if (dstFd >= 0) {
    close(dstFd);
  }
  AsyncExit();
  // The joiner frees this connection only after joining this thread.
  Log("FERRIX: %s: Connection thread done\n", name_);
}

void RelayConnection::AsyncExit() {
  if (sock_ >= 0) {
    close(sock_);
    sock_ = -1;
  }
  // Signalled under the mutex: without a thread to join, the joiner may free
  // this connection as soon as the mutex is released.
  std::lock_guard<std::mutex> guard(relay_->mutex_);
  done_ = true;
  relay_->joinerCond_.notify_one();
}

// --- Ferrix ---

Ferrix::Ferrix(int exitFd) : exitFd_(exitFd) {}

Ferrix::~Ferrix() {
  if (joiner_ != nullptr && joiner_->Joinable()) {
    Exit();
  }
  for (ServerPortMap& m : maps) {
    if (m.fd >= 0) {
      close(m.fd);
      m.fd = -1;
    }
  }
}

uint64_t Ferrix::ConnCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connCount_;
}

TSK_ReturnStatus Ferrix::Init() {
  initialised_ = true;
  TSK_ReturnStatus status = OpenServerSockets();
  if (status != TSK_OK) {
    Warning("FERRIX: Failed to open accept socket: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  try {
    joiner_ = std::make_unique<KOLMThread>([this] { GarbageCollect(); });
  } catch (const std::system_error& e) {
    return ReportThreadError(e);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  initCond_.wait(lock, [this] { return joinerStarted_; });
  return TSK_OK;
}

TSK_ReturnStatus Ferrix::OpenServerSockets() {
  for (ServerPortMap& m : maps) {
    int fd = -1;
    TSK_ReturnStatus status = TSK_BAD_PARAM;
    const bool anyPort = m.src.IsTcpAddr() && m.src.port == 0;
    if (m.src.IsTcpAddr()) {
      status = OpenTcpListener(&m.src, &fd);
    } else if (m.src.IsUnixAddr()) {
      status = KOLMSockServerUnixInit(m.src.addr, &fd);
    } else if (m.src.IsVsockAddr()) {
      status = KOLMSockServerPosixVsockInit(static_cast<uint16_t>(m.src.port), &fd);
    }
    if (status != TSK_OK) {
      Warning("FERRIX: Failed to open server socket on %s: %s\n", m.src.ToString().c_str(),
              TSK_ReturnStatusToString(status));
      return status;
    }
    int err = 0;
    if (!SetNonBlockFlag(fd, &err)) {
      Warning("FERRIX: fd=%d -- Failed to set O_NONBLOCK: %s\n", fd, strerror(err));
      close(fd);
      return KOLMWrapErrno(err);
    }
    Log("FERRIX: Opened server socket for %s: %d -- %s\n", m.src.ToString().c_str(), fd,
        m.dst.ToString().c_str());
    if (anyPort) {
      // A warning, so that it reaches standard error: whoever asked for any
      // port learns which one without the log file.
      Warning("FERRIX: tcp source port 0 bound to port %d: %s\n", m.src.port, m.ToString().c_str());
    }
    m.fd = fd;
  }
  return TSK_OK;
}

TSK_ReturnStatus Ferrix::OpenClientSocket(const PortDesc& dst, int* fd) {
  *fd = -1;
  TSK_ReturnStatus status = TSK_BAD_PARAM;
  const uint16_t port = static_cast<uint16_t>(dst.port);
  if (dst.IsTcpAddr()) {
    status = KOLMSockPosixConnect(dst.addr.empty() ? "127.0.0.1" : dst.addr.c_str(), port, fd);
  } else if (dst.IsUnixAddr()) {
    status = KOLMSockUnixConnect(dst.addr, fd);
  } else if (dst.IsVsockAddr()) {
    status = KOLMSockPosixVsockConnect(dst.addr, port, fd);
  }
  if (status != TSK_OK) {
    Log("FERRIX: Failed to open client socket on %s: %s\n", dst.ToString().c_str(),
        TSK_ReturnStatusToString(status));
    return status;
  }
  int err = 0;
  if (!SetNonBlockFlag(*fd, &err)) {
    Log("FERRIX: fd=%d -- Failed to set O_NONBLOCK: %s\n", *fd, strerror(err));
  }
  return TSK_OK;
}

bool Ferrix::IsVsockPeerAllowed(const struct sockaddr* peer) {
  KOLMSockVsockFamily probe;
  const auto* vm = reinterpret_cast<const struct sockaddr_vm*>(peer);
  if (probe.family() != -1 && peer->sa_family == probe.family() && vm->svm_cid == kHostCid) {
    return true;
  }
  Log("FERRIX: The connection is not from the Tarn host, rejecting: %u, %u\n", vm->svm_cid,
      vm->svm_port);
  return false;
}

TSK_ReturnStatus Ferrix::AcceptLoop() {
  uint32_t nextId = 0;
  std::vector<struct pollfd> fds(maps.size() + 1);
  for (;;) {
    for (size_t i = 0; i < maps.size(); i++) {
      if (maps[i].fd < 0) {
        Warning("FERRIX: invalid server fd found for map %s\n", maps[i].ToString().c_str());
        return TSK_FAILURE;
      }
      fds[i] = {maps[i].fd, POLLIN | POLLPRI | POLLRDHUP, 0};
    }
    fds.back() = {exitFd_, POLLIN, 0};
    int n = poll(fds.data(), fds.size(), kPollTimeoutMs);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      Warning("FERRIX: poll(2) on the server sockets failed: %s\n", strerror(err));
      return KOLMWrapErrno(err);
    }
    if (n == 0) {
      continue;
    }
    if (fds.back().revents != 0) {
      Log("FERRIX: Main exit requested.\n");
      return TSK_OK;
    }
    for (size_t i = 0; i < maps.size(); i++) {
      if (fds[i].revents == 0) {
        continue;
      }
      ServerPortMap& m = maps[i];
      struct sockaddr_storage peer = {};  // 128 bytes: room for any family
      socklen_t peerLen = sizeof peer;
      // Non-blocking like the destination: a full socket must not stall the
      // connection's other direction.
      int fd = accept4(m.fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        // A connection that went away before it was taken, or a signal: not
        // a reason to stop relaying all the others.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
          continue;
        }
        Log("FERRIX: Failed to accept(2) connection for %d: %s\n", m.fd, strerror(err));
        return KOLMWrapErrno(err);
      }
      if (m.src.IsVsockAddr() &&
          !IsVsockPeerAllowed(reinterpret_cast<const struct sockaddr*>(&peer))) {
        close(fd);
        continue;
      }
      uint64_t count = ConnCount();
      if (count >= maxConns) {
        Warning("FERRIX: Refusing connection fd=%d from %d: %lu conns, the limit is %u: %s\n", fd,
                m.fd, static_cast<unsigned long>(count), maxConns, m.ToString().c_str());
        close(fd);
        continue;
      }
      Log("FERRIX: Accepted new connection from %d w/ fd=%d -- %u conn%s: %s\n", m.fd, fd,
          static_cast<unsigned>(count), count >= 2 ? "s" : "", m.ToString().c_str());
      if (m.src.IsTcpAddr()) {
        TSK_ReturnStatus status = KOLMSockSetNoDelay(fd);
        if (status != TSK_OK) {
          Warning("FERRIX: Failed set TCP_NODELAY option on fd=%d: %s\n", fd,
                  TSK_ReturnStatusToString(status));
        }
      }
      auto* conn = new RelayConnection(this, fd, &m.dst, nextId++);
      if (conn->Init() != TSK_OK) {
        conn->AsyncExit();  // linked already: the joiner frees it
      }
    }
  }
}

void Ferrix::GarbageCollect() {
  std::unique_lock<std::mutex> lock(mutex_);
  Log("FERRIX: joiner thread started.\n");
  joinerStarted_ = true;
  initCond_.notify_all();
  auto anyDone = [this] {
    for (const auto& conn : conns_) {
      if (conn->done_) {
        return true;
      }
    }
    return false;
  };
  while (!(exitRequested_ && conns_.empty())) {
    joinerCond_.wait(lock, [&] { return (exitRequested_ && conns_.empty()) || anyDone(); });
    for (auto it = conns_.begin(); it != conns_.end();) {
      RelayConnection* conn = it->get();
      if (!conn->done_) {
        ++it;
        continue;
      }
      // After AsyncExit the thread only logs and returns: a short join.
      if (conn->thread_ != nullptr) {
        conn->thread_->Join();
      }
      Log("FERRIX: %s: conn unlinked -- %zu left\n", conn->name_,
          static_cast<size_t>(connCount_ - 1));
      it = conns_.erase(it);
      connCount_--;
    }
  }
  Log("FERRIX: joiner thread done.\n");
}

void Ferrix::Exit() {
  Log("FERRIX: Exiting..\n");
  if (!initialised_) {
    return;
  }
  for (ServerPortMap& m : maps) {
    if (m.fd >= 0) {
      close(m.fd);
      m.fd = -1;
    }
  }
  stopping_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    exitRequested_ = true;
    joinerCond_.notify_all();
  }
  if (joiner_ != nullptr) {
    joiner_->Join();
  }
}
