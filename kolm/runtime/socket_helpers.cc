/*
 * Opens stream sockets over Unix-domain, vsock and TCP, as clients and as listeners, and offers
 * small helpers for paths, addresses and blocking writes. The connect and listen functions share
 * one shape: the caller's descriptor is set to -1, an FdCloser owns the new socket through the
 * steps that can fail, and release() hands it over at the end, so an early return closes it. errno
 * is copied before logging or cleanup can change it, then wrapped into a TSK_ReturnStatus.
 * Listeners bind, then listen, and the vsock and TCP ones read the bound address back afterwards.
 */
#include "kolm/runtime/socket_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/vm_sockets.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"

namespace {

// The kernel's vsock family; where the hypervisor's own driver is installed the
// device reports the family instead.
constexpr int kVsockFamily = 40;
constexpr unsigned long kVsockGetFamilyIoctl = 1976;
constexpr const char* kVsockDevices[] = {"/dev/vsock", "/rimo/devices/char/vsock/vsock"};
constexpr unsigned kVsockAnyCid = static_cast<unsigned>(-1);

// Closes the descriptor unless it was handed to the caller.
class FdCloser {
 public:
  // Takes ownership at once. A negative value, such as that of a failed socket() call, is accepted
  // and never closed, so callers can wrap first and test get() afterwards.
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // A copy would close the same number twice, and the second close could hit an unrelated
  // descriptor that had been given that number in between.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

  int get() const { return fd_; }
  // Sets the member to -1 so the destructor does nothing; from here on the caller has to close the
  // descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Returns false with `addr` untouched when the path is too long; otherwise the address is complete
// and ready for bind or connect.
bool FillUnixAddress(const std::string& path, struct sockaddr_un* addr) {
  if (path.size() > KOLM_SOCK_UNIX_PATH_MAX) {
    Warning("SOCK: unix socket path '%s' is too long.\n", path.c_str());
    return false;
  }
  // The copy below brings no terminating NUL, so the zeroed bytes behind the path are what end it.
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Only a socket of our own may be taken for stale and removed: the control
// socket paths under /tmp are predictable, so whatever else sits there (a
// regular file, a link, another user's socket) is not ours to delete.
bool IsOwnSocket(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link to one of our sockets fails S_ISSOCK; stat
  // would follow it and accept it. A path that cannot be examined counts as not ours.
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// Binds `fd` to `path`, replacing a stale socket file of ours. Returns 0 or the
// errno of the bind that counts.
int BindUnix(int fd, const std::string& path, const struct sockaddr_un& addr) {
  const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(&addr);
  if (bind(fd, sa, sizeof addr) == 0) {
    return 0;
  }
  // Only EADDRINUSE can mean a leftover file; any other failure is final. The value is kept
  // because the connection attempt below overwrites errno, and it is still the answer when the
  // existing file is left in place.
  int err = errno;
  if (err != EADDRINUSE) {
    return err;
  }
  Warning("SOCK: Found stale (?) socket '%s'\n", path.c_str());
  int testFd = -1;
  // Connecting tells a live server from a leftover file: a socket file outlives its process, but a
  // connection succeeds only while someone listens. Success means the path is in use, so the test
  // connection is closed and EADDRINUSE returned.
  TSK_ReturnStatus status = KOLMSockUnixConnect(path, &testFd);
  if (status == TSK_OK) {
    Warning("SOCK: socket '%s' is active, bailing out.\n", path.c_str());
    close(testFd);
    return err;
  }
  if (!IsOwnSocket(path)) {
    Warning("SOCK: '%s' is not a socket owned by uid %u, leaving it in place.\n", path.c_str(),
            static_cast<unsigned>(geteuid()));
    return err;
  }
  Warning("SOCK: Unlinking stale socket '%s' (%s)\n", path.c_str(),
          TSK_ReturnStatusToString(status));
  if (unlink(path.c_str()) != 0) {
    return err;
  }
  // The name is free after the unlink, so this second bind decides the result. It can still fail,
  // for instance with EADDRINUSE if another process has taken the path meanwhile.
  return bind(fd, sa, sizeof addr) == 0 ? 0 : errno;
}

// Returns 0 or an errno value, not a status, so callers wrap it themselves; SetReuseAddr does the
// same.
int ListenAndCheck(int fd) {
  if (listen(fd, KOLM_SOCK_LISTEN_BACKLOG) != 0) {
    int err = errno;
    Warning("SOCK: listen(2) failed: %s (%d)\n", Err_Errno2String(err), err);
    return err;
  }
  return 0;
}

// Has to run before bind to matter: for TCP it lets a restarted server take its port again while
// old connections linger in TIME_WAIT.
int SetReuseAddr(int fd) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    int err = errno;
    Warning("SOCK: setsockopt(SO_REUSEADDR) fd=%d failed: %s (%d)\n", fd, Err_Errno2String(err),
            err);
    return err;
  }
  return 0;
}

}  // namespace

TSK_ReturnStatus KOLMSockSetNonBlock(int fd) {
  // The current flags are read first and O_NONBLOCK is added to them, because F_SETFL replaces the
  // whole set and would otherwise clear flags such as O_APPEND.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return KOLMWrapErrno(errno);
  }
  return TSK_OK;
}

// Turns off Nagle's algorithm so small messages go out without waiting for earlier data to be
// acknowledged. It is valid only on TCP sockets; on others setsockopt fails and its errno is
// returned.
TSK_ReturnStatus KOLMSockSetNoDelay(int fd) {
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return KOLMWrapErrno(errno);
  }
  return TSK_OK;
}

// Builds the path from its arguments alone. With suffix "-rpc", the host gives
// "/var/run/kolm-proxy-socket-rpc", while elsewhere user "alice" gives
// "/tmp/kolmd-socket-rpc-alice". On the host `user` is ignored; elsewhere it keeps the users'
// paths under the shared /tmp apart.
std::string KOLMSockControlSockPathFor(bool onHost, const std::string& suffix,
                                       const std::string& user) {
  if (!onHost) {
    return "/tmp/kolmd-socket" + suffix + "-" + user;
  }
  if (suffix == "-rpc" || suffix == "-jsn-proxy") {
    return "/var/run/kolm-proxy-socket" + suffix;
  }
  return "/var/run/kolmd-socket" + suffix;
}

void KOLMSockGetDefaultControlSockPath(std::string* out, const std::string& suffix) {
  // Queried once so that the choice of path and the decision to look up the user agree; on the
  // host the user name is not needed and an empty string stands in.
  const bool onHost = HostType_OSIsTSK();
  *out = KOLMSockControlSockPathFor(onHost, suffix, onHost ? std::string() : Hostinfo_GetUser());
}

// Also serves BindUnix as its liveness test, so a failed connection is logged with Log rather than
// Warning: there it is an expected outcome.
TSK_ReturnStatus KOLMSockUnixConnect(const std::string& path, int* fd) {
  *fd = -1;
  struct sockaddr_un addr;
  if (!FillUnixAddress(path, &addr)) {
    return TSK_BAD_PARAM;
  }
  FdCloser sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    int err = errno;
    Warning("SOCK: socket failed: %s (%d)\n", Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  if (connect(sock.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    Log("SOCK: Failed to connect to %s -- %s.\n", path.c_str(), Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  Log("SOCK: client socket: fd=%d connected to %s.\n", sock.get(), path.c_str());
  *fd = sock.release();
  return TSK_OK;
}

TSK_ReturnStatus KOLMSockServerUnixInit(const std::string& path, int* fd) {
  *fd = -1;
  struct sockaddr_un addr;
  if (!FillUnixAddress(path, &addr)) {
    return TSK_BAD_PARAM;
  }
  FdCloser sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    int err = errno;
    Warning("SOCK: socket failed: %s (%d)\n", Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  // Linux creates the socket file with the socket inode's mode (less the umask),
  // so this makes the file 0600 from the moment it appears, without touching the
  // process-wide umask.
  if (fchmod(sock.get(), 0600) != 0) {
    int err = errno;
    Warning("SOCK: fchmod(2) fd=%d failed: %s (%d)\n", sock.get(), Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  // The permissions must be set before this call, since bind is what creates the file. Clients
  // cannot connect until the listen that follows.
  if (int err = BindUnix(sock.get(), path, addr); err != 0) {
    Warning("SOCK: bind(2) '%s' fd=%d failed: %s (%d)\n", path.c_str(), sock.get(),
            Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  if (int err = ListenAndCheck(sock.get()); err != 0) {
    return KOLMWrapErrno(err);
  }
  Log("SOCK: server socket: fd=%d listening on: %s\n", sock.get(), path.c_str());
  *fd = sock.release();
  return TSK_OK;
}

KOLMSockVsockFamily::KOLMSockVsockFamily() {
  // Creating a throwaway socket shows whether the kernel knows the family. If it does, no device
  // is opened and the fixed number is used.
  int probe = socket(kVsockFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    close(probe);
    family_ = kVsockFamily;
    return;
  }
  // The paths are tried in order and the first that opens is kept; if its ioctl then fails, the
  // remaining path is not tried.
  for (const char* device : kVsockDevices) {
    deviceFd_ = open(device, O_RDONLY | O_CLOEXEC);
    if (deviceFd_ >= 0) {
      break;
    }
  }
  if (deviceFd_ < 0) {
    return;
  }
  int family = -1;
  // On success the device stays open until this object is destroyed. On failure it is closed and
  // deviceFd_ reset, which keeps the destructor from closing it a second time.
  if (ioctl(deviceFd_, kVsockGetFamilyIoctl, &family) == 0 && family >= 0) {
    family_ = family;
  } else {
    close(deviceFd_);
    deviceFd_ = -1;
  }
}

KOLMSockVsockFamily::~KOLMSockVsockFamily() {
  if (deviceFd_ >= 0) {
    close(deviceFd_);
  }
}

// A family of -1 stands for no vsock support, so callers holding a KOLMSockVsockFamily can test it
// without probing again.
bool KOLMSock_IsVsockAvailable(int family) { return family != -1; }

bool KOLMSock_IsVsockAvailable() {
  // The probe lives only for this call, so the answer is a snapshot and any device it opened is
  // closed on return.
  KOLMSockVsockFamily probe;
  return KOLMSock_IsVsockAvailable(probe.family());
}

// Writes `cid` only on success. Base 0 lets the prefix choose the notation: "16" and "0x10" both
// give 16, while "010" is octal and gives 8.
TSK_ReturnStatus KOLMSockParseCid(const char* cidText, uint32_t* cid) {
  if (cidText == nullptr || *cidText == '\0') {
    return TSK_BAD_PARAM;
  }
  char* end = nullptr;
  // strtol reports overflow only through errno and leaves it alone on success, so a stale value
  // from an earlier call would look like a failure.
  errno = 0;
  long value = strtol(cidText, &end, 0);
  if (errno != 0) {
    return KOLMWrapErrno(errno);
  }
  // strtol reads "abc" as 0 and "0x100000002" as a value that truncates to 2:
  // either would connect to a context the caller never named.
  if (end == cidText || *end != '\0' || value < 0 || value > static_cast<long>(UINT32_MAX)) {
    return TSK_BAD_PARAM;
  }
  *cid = static_cast<uint32_t>(value);
  return TSK_OK;
}

TSK_ReturnStatus KOLMSockPosixVsockConnect(const std::string& cidText, uint16_t port, int* fd) {
  *fd = -1;
  // Declared before the socket and therefore destroyed after it, so a device the probe opened
  // stays open while the socket is created and connected.
  KOLMSockVsockFamily probe;
  if (!KOLMSock_IsVsockAvailable(probe.family())) {
    Log("SOCK: vsock isn't enabled on the system\n");
    return TSK_FAILURE;
  }
  if (cidText.empty()) {
    Log("SOCK: cid must be specified for connecting server\n");
    return TSK_BAD_PARAM;
  }
  FdCloser sock(socket(probe.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    int err = errno;
    Warning("SOCK: socket failed: %s (%d)\n", Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  uint32_t cid = 0;
  // The socket already exists here; a bad cid returns the parser's own status and FdCloser closes
  // the socket.
  if (TSK_ReturnStatus status = KOLMSockParseCid(cidText.c_str(), &cid); status != TSK_OK) {
    Log("SOCK: cid %s is invalid\n", cidText.c_str());
    return status;
  }
  struct sockaddr_vm addr;
  memset(&addr, 0, sizeof addr);
  addr.svm_family = static_cast<sa_family_t>(probe.family());
  addr.svm_port = port;
  addr.svm_cid = cid;
  if (connect(sock.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    Log("SOCK: Failed to connect to vsock:%u -- %s.\n", static_cast<unsigned>(port),
        Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  Log("SOCK: client socket: fd=%d connected to vsock:%u.\n", sock.get(),
      static_cast<unsigned>(port));
  *fd = sock.release();
  return TSK_OK;
}

TSK_ReturnStatus KOLMSockServerPosixVsockInit(uint16_t port, int* fd) {
  *fd = -1;
  KOLMSockVsockFamily probe;
  if (!KOLMSock_IsVsockAvailable(probe.family())) {
    Log("SOCK: vsock isn't enabled on the system\n");
    return TSK_FAILURE;
  }
  FdCloser sock(socket(probe.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    int err = errno;
    Warning("SOCK: socket(2) failed: %s (%d)\n", Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  if (int err = SetReuseAddr(sock.get()); err != 0) {
    return KOLMWrapErrno(err);
  }
  struct sockaddr_vm addr;
  memset(&addr, 0, sizeof addr);
  addr.svm_family = static_cast<sa_family_t>(probe.family());
  addr.svm_port = port;
  // The wildcard cid binds the port without tying the listener to one particular context id.
  addr.svm_cid = kVsockAnyCid;
  if (bind(sock.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    Warning("SOCK: bindvsock AF=%d port=%d cid=%d (err=%d errno=%d %s)\n", probe.family(),
            static_cast<int>(port), -1, err, err, Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  if (int err = ListenAndCheck(sock.get()); err != 0) {
    return KOLMWrapErrno(err);
  }
  socklen_t len = sizeof addr;
  // The address is read back only for the log line, yet a failure here still fails the whole call
  // and closes the listener.
  if (getsockname(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    Warning("SOCK: getsockname(2) failed: %s (%d)\n", Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  Log("SOCK: server socket: fd=%d listening on vsock port %u\n", sock.get(), addr.svm_port);
  *fd = sock.release();
  return TSK_OK;
}

// `port` is both input and output: 0 lets the kernel pick a free port, and on success the port
// really bound is written back. Failures leave it as passed in.
TSK_ReturnStatus KOLMSockServerPosixInit(bool localOnly, uint16_t* port, int* fd) {
  *fd = -1;
  bool haveIPv6 = true;
  int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    close(probe);
  } else if (errno == EAFNOSUPPORT) {
    Log("SOCK: IPv6 not supported.\n");
    haveIPv6 = false;
  }
  const bool useIPv4 = localOnly || !haveIPv6;

  // Large enough for either address type, and the family field is at the same place in both, so
  // ss_family below reads whichever was filled in.
  struct sockaddr_storage storage;
  memset(&storage, 0, sizeof storage);
  socklen_t addrLen;
  if (useIPv4) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(*port);
    in->sin_addr.s_addr = htonl(localOnly ? INADDR_LOOPBACK : INADDR_ANY);
    addrLen = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(*port);
    in6->sin6_addr = in6addr_any;
    addrLen = sizeof *in6;
  }

  FdCloser sock(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    int err = errno;
    Warning("SOCK: socket failed: %s (%d)\n", Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  if (!useIPv4) {
    int off = 0;
    // With V6ONLY off, the one IPv6 socket also accepts IPv4 clients, which appear as mapped
    // addresses such as ::ffff:192.0.2.1. The option must be set before bind; the system default
    // may be on.
    if (setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      int err = errno;
      Warning("SOCK: failed to set ipv6only mode: %s (%d)\n", Err_Errno2String(err), err);
      return KOLMWrapErrno(err);
    }
  }
  if (int err = SetReuseAddr(sock.get()); err != 0) {
    return KOLMWrapErrno(err);
  }
  if (bind(sock.get(), reinterpret_cast<const struct sockaddr*>(&storage), addrLen) != 0) {
    int err = errno;
    Warning("SOCK: bind(2) fd=%d failed: %s (%d)\n", sock.get(), Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  if (int err = ListenAndCheck(sock.get()); err != 0) {
    return KOLMWrapErrno(err);
  }
  // The length is reset to the full storage size because getsockname takes the room available and
  // returns the length used.
  socklen_t len = sizeof storage;
  if (getsockname(sock.get(), reinterpret_cast<struct sockaddr*>(&storage), &len) != 0) {
    int err = errno;
    Warning("SOCK: getsockname(2) failed: %s (%d)\n", Err_Errno2String(err), err);
    return KOLMWrapErrno(err);
  }
  char text[KOLM_SOCK_ADDR_TEXT_SIZE];
  // Besides producing the text for the log, this call stores the bound port in the caller's
  // `port`.
  KOLMSockAddr2IP(reinterpret_cast<const struct sockaddr*>(&storage), text, sizeof text, port);
  Log("SOCK: server socket: fd=%d listening on %s:%u%s\n", sock.get(), text,
      static_cast<unsigned>(*port), localOnly ? " (localhost)" : "");
  *fd = sock.release();
  return TSK_OK;
}

TSK_ReturnStatus KOLMSockPosixConnect(const char* host, uint16_t port, int* fd) {
  *fd = -1;
  const char* shownHost = host != nullptr ? host : "localhost";
  // The longest port, "65535", takes six bytes with its terminator.
  char portText[8];
  snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Both flags forbid name lookups, so the call cannot block on DNS and a host given as
  // "localhost" fails with TSK_FAILURE. A null host is accepted and yields a loopback address,
  // because AI_PASSIVE is not set.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  struct addrinfo* result = nullptr;
  if (int rc = getaddrinfo(host, portText, &hints, &result); rc != 0) {
    Warning("SOCK: getaddrinfo failed: %s (%d)\n", gai_strerror(rc), rc);
    return TSK_FAILURE;
  }
  // Only the first result is tried. The reference points into the list, so the list can be freed
  // only after the connection attempt.
  const struct addrinfo& first = *result;
  FdCloser sock(socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol));
  int err = sock.get() < 0 ? errno : 0;
  if (sock.get() < 0) {
    Warning("SOCK: socket failed: %s (%d)\n", Err_Errno2String(err), err);
  } else if (connect(sock.get(), first.ai_addr, first.ai_addrlen) != 0) {
    err = errno;
    Log("SOCK: Failed to connect to %s:%u -- %s.\n", shownHost, static_cast<unsigned>(port),
        Err_Errno2String(err));
  }
  // Both failure paths above meet here, so the list is released exactly once; `err` carries their
  // errno past this call.
  freeaddrinfo(result);
  if (err != 0) {
    return KOLMWrapErrno(err);
  }
  // Losing the option costs only latency, so a failure is logged and the connection is still
  // returned.
  if (TSK_ReturnStatus status = KOLMSockSetNoDelay(sock.get()); status != TSK_OK) {
    Log("SOCK: Failed to set TCP_NODELAY on fd=%d: %s\n", sock.get(),
        TSK_ReturnStatusToString(status));
  }
  Log("SOCK: client socket: fd=%d connected to %s:%u.\n", sock.get(), shownHost,
      static_cast<unsigned>(port));
  *fd = sock.release();
  return TSK_OK;
}

// The address must be as long as its family's structure. When the text does not fit, the buffer
// holds an empty string, but for IPv4 and IPv6 a non-null `port` is still set, in host byte order.
void KOLMSockAddr2IP(const struct sockaddr* addr, char* buffer, size_t size, uint16_t* port) {
  if (size == 0) {
    return;
  }
  buffer[0] = '\0';
  switch (addr->sa_family) {
    case AF_INET: {
      struct sockaddr_in in;
      // Copying into a local of the right type avoids reading the caller's bytes through a pointer
      // with the wrong type or alignment.
      memcpy(&in, addr, sizeof in);
      if (inet_ntop(AF_INET, &in.sin_addr, buffer, size) == nullptr) {
        buffer[0] = '\0';
      }
      if (port != nullptr) {
        *port = ntohs(in.sin_port);
      }
      break;
    }
    case AF_INET6: {
      struct sockaddr_in6 in6;
      memcpy(&in6, addr, sizeof in6);
      if (inet_ntop(AF_INET6, &in6.sin6_addr, buffer, size) == nullptr) {
        buffer[0] = '\0';
      }
      if (port != nullptr) {
        *port = ntohs(in6.sin6_port);
      }
      break;
    }
    default: {
      // Every family other than IPv4 and IPv6 is read as a vsock address: cid 3 gives "WEXA-3".
      // `port` is left untouched here.
      struct sockaddr_vm vm;
      memcpy(&vm, addr, sizeof vm);
      snprintf(buffer, size, "WEXA-%u", vm.svm_cid);
      break;
    }
  }
}

void KOLMSockLogLocalIPs() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return;
  }
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Interfaces can lack an address, and others carry link-layer ones. Both must be skipped,
    // since KOLMSockAddr2IP dereferences the pointer and would print a link-layer address as a
    // cid.
    if (ifa->ifa_addr == nullptr ||
        (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    char text[KOLM_SOCK_ADDR_TEXT_SIZE];
    KOLMSockAddr2IP(ifa->ifa_addr, text, sizeof text, nullptr);
    Log("SOCK: -- %8s: %s\n", ifa->ifa_name != nullptr ? ifa->ifa_name : "unknown", text);
  }
  freeifaddrs(list);
}

// Repeats write until the whole buffer is out, as one call may take only part: if 4 of 10 bytes
// are accepted, the next call starts at offset 4 with 6 left. A size of 0 succeeds without
// touching the descriptor. On failure the caller is not told how much was already sent.
TSK_ReturnStatus KOLMPosixWrite(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, bytes + done, size - done);
    // The remaining size is above zero here, so a zero result means no progress; it becomes EIO
    // because errno is not set in that case, and continuing could loop forever.
    if (n == 0) {
      Log("SOCK: Connection w/ fd=%d closed.\n", fd);
      return KOLMWrapErrno(EIO);
    }
    if (n < 0) {
      int err = errno;
      Log("SOCK: Failed to sent %zu bytes: %s (%u)\n", size, Err_Errno2String(err),
          static_cast<unsigned>(err));
      return KOLMWrapErrno(err);
    }
    done += static_cast<size_t>(n);
  }
  return TSK_OK;
}
