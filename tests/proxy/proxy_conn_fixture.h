// Helpers of the proxy and proxy-connection tests: a fiber runtime with a
// host double and the proxy's test clock, socket pairs standing in for
// accepted client sockets, peer addresses built byte by byte, and a
// connection whose request, reply and set-up steps are faked.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/runtime/resource_manager.h"
#include "tests/proxy/proxy_host_double.h"
#include "tests/runtime/runtime_fixture.h"

namespace proxytest {

inline std::atomic<int64_t> gFakeNowNs{1000LL * 1000000000LL};
inline KOLMClock::time_point FakeNow() { return gFakeNowNs.load(); }
inline void AdvanceClock(double sec) { gFakeNowNs += static_cast<int64_t>(sec * 1e9); }

inline int CountContaining(const std::string& text) {
  int n = 0;
  for (const std::string& line : LogCapture::Lines()) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}

// The index of the first log line holding `text`, -1 when none does.
inline int LineIndex(const std::string& text) {
  const auto lines = LogCapture::Lines();
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(text) != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

inline bool IsOpenFd(int fd) { return fcntl(fd, F_GETFD) != -1; }

// True when the peer end has seen the other end close (end of stream).
inline bool PeerSeesEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) {
    return false;
  }
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// A connected pair: conn for the connection (which takes it over), peer
// kept by the test.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      conn = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (peer >= 0) {
      close(peer);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int conn = -1;
  int peer = -1;
};

// A peer address as getpeername fills it.
struct PeerAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline PeerAddr Ipv4Peer(const char* ip, uint16_t port) {
  PeerAddr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, ip, &in->sin_addr);
  a.len = sizeof(sockaddr_in);
  return a;
}

inline PeerAddr Ipv6Peer(const char* ip, uint16_t port) {
  PeerAddr a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &in6->sin6_addr);
  a.len = sizeof(sockaddr_in6);
  return a;
}

// A vsock address of `family`: family u16, reserved u16, port u32, cid u32
// at byte 8, then zeros.
inline PeerAddr VsockPeer(int family, uint32_t cid, uint32_t port) {
  PeerAddr a;
  auto* b = reinterpret_cast<uint8_t*>(&a.storage);
  const uint16_t fam = static_cast<uint16_t>(family);
  memcpy(b, &fam, 2);
  memcpy(b + 4, &port, 4);
  memcpy(b + 8, &cid, 4);
  a.len = 16;
  return a;
}

// A connection whose set-up step and slow-command watch are faked: the
// reconnect answers as the set-up path does (false once an exit is asked
// for, true while connecting is disabled, else the set answer, a success
// clearing the reconnect flag), and the watch reports a set number of fids.
class FakeStepsConn : public KOLMProxyConn {
 public:
  using KOLMProxyConn::KOLMProxyConn;

  bool CheckConnectAndRecover(bool checkExists, bool retry, int* err) override {
    connectCalls++;
    if (exitRequested != 0) {
      return false;
    }
    if (connectEnabled == 0) {
      return true;
    }
    *err = connectErr;
    if (connectOk) {
      reconnectRequested = 0;
    }
    return connectOk;
  }
  bool CheckWarnSlowCmds(uint32_t* n) override {
    *n = nfids.load();
    slowCalls++;
    return false;
  }

  std::atomic<int> connectCalls{0};
  std::atomic<bool> connectOk{true};
  std::atomic<int> connectErr{0};
  std::atomic<uint32_t> nfids{0};
  std::atomic<int> slowCalls{0};
};

// A 9P admission controller for one test, registered as the process's.
struct Admission {
  explicit Admission(uint64_t budget) {
    rm.SetIdleIntervalMs(3600 * 1000);
    rm.Init(budget, 0, {}, true);
    KOLMSetMemoryManager(&rm);
  }
  ~Admission() {
    KOLMSetMemoryManager(nullptr);
    rm.Exit();
  }
  KOLMResourceManager rm{"9PAdmCtrlMgr", KOLMStat_AdmCtrlBlocked9PReqCount,
                         KOLMStat_AdmCtrlBlocked9PReqTime};
};

class ProxyFixture : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    host.params.port9pext = 0;
    host.params.listenOnAllInterfaces = false;
    host.params.verifyVmContextId = false;
    host.params.enableTLS = 0;
    KOLMProxyConn::SetClockForTest(&FakeNow);
  }
  void TearDown() override {
    KOLMProxyConn::SetClockForTest(nullptr);
    FiberRuntimeTest::TearDown();
  }

  static size_t NumConns(KOLMProxy& proxy) {
    KOLMMutexGuard g(proxy.mutex);
    return proxy.numConns;
  }
  static bool WaitForConns(KOLMProxy& proxy, size_t n) {
    return WaitUntil([&] { return NumConns(proxy) == n; });
  }
  // Runs the accept path for the connection end of `pair` as a peer at
  // `addr`; the new connection, or null when none was listed.
  static KOLMProxyConn* AcceptPair(KOLMProxy& proxy, SocketPair& pair, const PeerAddr& addr) {
    uint64_t id;
    {
      KOLMMutexGuard g(proxy.mutex);
      id = proxy.nextConnId;
    }
    proxy.AcceptPeer(pair.conn, addr.sa(), addr.len);
    KOLMMutexGuard g(proxy.mutex);
    for (KOLMProxyConn& conn : proxy.conns) {
      if (conn.connNum == id) {
        return &conn;
      }
    }
    return nullptr;
  }
  // Initialises `conn` on the connection end of `pair` and lists it, as the
  // accept path does.
  static void Enqueue(KOLMProxy& proxy, KOLMProxyConn* conn, SocketPair& pair) {
    KOLMMutexGuard g(proxy.mutex);
    const int index = proxy.PickManagerForProxyConn();
    ASSERT_GE(index, 0);
    ASSERT_EQ(conn->Init(pair.conn, static_cast<uint32_t>(index), 0), TSK_OK);
    proxy.EnqueueConnection(conn);
  }
  // Wakes the management loop for a pass.
 public:
  static void Kick(KOLMProxy& proxy) {
    KOLMMutexGuard g(proxy.mutex);
    proxy.cond.Signal(&proxy.mutex);
  }

 protected:
  ProxyHostDouble host;
};

}  // namespace proxytest
