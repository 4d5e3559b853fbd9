// Blocking helpers over POSIX sockets: listening sockets and client connections
// for TCP, vsock and Unix-domain streams, plus small address and write helpers.
// Thread-safe and stateless; they block the calling thread, so fibers use them
// only during set-up, in helper threads or in tests. Messages start with "SOCK: ".
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kolm/runtime/status.h"

// Backlog of every listening socket.
constexpr int KOLM_SOCK_LISTEN_BACKLOG = 100;
// Longest Unix-domain socket path (sun_path holds 108 bytes with the terminator).
constexpr size_t KOLM_SOCK_UNIX_PATH_MAX = 107;
// Size KOLMSockAddr2IP needs for any address it writes.
constexpr size_t KOLM_SOCK_ADDR_TEXT_SIZE = 64;

// Descriptors returned below are blocking and close-on-exec. Every operation that
// returns a descriptor sets *fd to -1 first and leaves it -1 on failure, with any
// socket it opened closed. System call failures come back as KOLMWrapErrno(errno).

// Sets O_NONBLOCK, keeping the other file status flags.
TSK_ReturnStatus KOLMSockSetNonBlock(int fd);
// Sets TCP_NODELAY.
TSK_ReturnStatus KOLMSockSetNoDelay(int fd);

// Path of the control socket for `suffix` ("-rpc", "-jsn-proxy", ...): under
// /var/run on the hypervisor host, else /tmp/kolmd-socket<suffix>-<user>.
void KOLMSockGetDefaultControlSockPath(std::string* out, const std::string& suffix);
// The same table with the host type and user name given (testable anywhere).
std::string KOLMSockControlSockPathFor(bool onHost, const std::string& suffix,
                                       const std::string& user);

// Connected Unix-domain stream socket. A path longer than KOLM_SOCK_UNIX_PATH_MAX
// gives TSK_BAD_PARAM.
TSK_ReturnStatus KOLMSockUnixConnect(const std::string& path, int* fd);

// Listening Unix-domain socket with mode 0600. A stale socket file at `path`
// (nobody accepts on it) is removed first, but only when it is a socket owned by
// the effective user; anything else there is left alone and the bind error
// (wrapped EADDRINUSE) returned, as it is for a socket with a live listener.
// A path longer than KOLM_SOCK_UNIX_PATH_MAX gives TSK_BAD_PARAM.
TSK_ReturnStatus KOLMSockServerUnixInit(const std::string& path, int* fd);

// The vsock address family as the probe finds it: the kernel's family when a
// datagram socket of it opens, else the family the vsock device reports. The
// family is valid only while the probe (which may hold the device open) lives.
class KOLMSockVsockFamily {
 public:
  KOLMSockVsockFamily();
  ~KOLMSockVsockFamily();
  KOLMSockVsockFamily(const KOLMSockVsockFamily&) = delete;
  KOLMSockVsockFamily& operator=(const KOLMSockVsockFamily&) = delete;

  // -1 when vsock is not usable here.
  int family() const { return family_; }

 private:
  int family_ = -1;
  int deviceFd_ = -1;
};

// True when vsock is usable on this system.
bool KOLMSock_IsVsockAvailable();
// True when `family` (as KOLMSockVsockFamily reports it) is not -1.
bool KOLMSock_IsVsockAvailable(int family);

// Context id of `cidText` as strtol(cidText, NULL, 0) reads it (decimal, 0x hex
// or leading-0 octal). A conversion errno comes back wrapped; empty or null text,
// trailing garbage or a value outside 32 bits gives TSK_BAD_PARAM.
TSK_ReturnStatus KOLMSockParseCid(const char* cidText, uint32_t* cid);

// Connected vsock stream socket to context `cidText`, port `port`. Without vsock:
// TSK_FAILURE; an empty cidText: TSK_BAD_PARAM.
TSK_ReturnStatus KOLMSockPosixVsockConnect(const std::string& cidText, uint16_t port, int* fd);
// Listening vsock socket on `port`, any context id. Without vsock: TSK_FAILURE.
TSK_ReturnStatus KOLMSockServerPosixVsockInit(uint16_t port, int* fd);

// Listening TCP socket. *port in: the wanted port (0 for any); out: the bound
// port. `localOnly` binds 127.0.0.1; otherwise every address, IPv6 dual stack
// when IPv6 exists, else IPv4.
TSK_ReturnStatus KOLMSockServerPosixInit(bool localOnly, uint16_t* port, int* fd);
// Connected TCP socket with TCP_NODELAY. `host` must be a numeric address (no
// name look-up: a name gives TSK_FAILURE); null means the loopback address.
TSK_ReturnStatus KOLMSockPosixConnect(const char* host, uint16_t port, int* fd);

// Text of `addr` into `buffer` (always terminated when size > 0): numeric IPv4 or
// IPv6 text, for any other family "WEXA-<cid>" read as a vsock address. For IPv4
// and IPv6 the port in host order goes to *port when port is not null; other
// families leave *port untouched. KOLM_SOCK_ADDR_TEXT_SIZE bytes always suffice.
void KOLMSockAddr2IP(const struct sockaddr* addr, char* buffer, size_t size, uint16_t* port);

// Logs each local IPv4 and IPv6 interface address.
void KOLMSockLogLocalIPs();

// Writes all `size` bytes to `fd`. A write of 0 bytes gives KOLMWrapErrno(EIO);
// an interrupted write is not retried.
TSK_ReturnStatus KOLMPosixWrite(int fd, const void* data, size_t size);
