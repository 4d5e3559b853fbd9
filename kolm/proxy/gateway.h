// The gateway: the internal 9P listener of a server-role daemon. A proxy that
// found this host to own a store connects here and sends one frame,
// TSETROOTMCSUUID; the gateway reads exactly that frame, checks that this
// host owns the store and may serve it, answers RSETROOTMCSUUID or RLERROR,
// and hands the socket to the store's 9P server through the host's
// controller. Nothing else ever crosses the gateway.
//
// GatewayServer is one per process, owned by the host's manager; its mutex
// "gway-server" guards the connection list. Each P9GatewayConn lives from
// accept to its own OnClose, on the listener's fiber manager; its mutex
// "gway-conn" serialises Init, Close and the hand-off. Lock order: the
// server's mutex, then a connection's. Messages start with "GATEWAY: ".
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <cstdint>
#include <memory>

#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_socket.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/server_socket.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMFiber;
class KOLMProxyHost;
class KOLMServer;

namespace KOLM9PGatewayNS {

class GatewayServer;

// The frame buffer of a gateway connection: a first frame is small.
constexpr uint32_t kGatewayFrameSize = 8192;
// The largest first frame Unmarshal takes.
constexpr uint32_t kGatewayMaxFrameLen = 65536;
// The time a peer has to deliver its whole first frame.
constexpr unsigned kGatewayFirstFrameTimeoutMs = 10000;
// Peer address text: numeric IPv6 with its terminator.
constexpr size_t kGatewayIPTextSize = 46;

// Checks and decodes a first frame: its length within 7..65536, the type
// TSETROOTMCSUUID, a decodable body. *tag is the request's tag, *root its
// root object. Logs the refusals that name the frame (fd for the log lines).
bool UnmarshalFirstFrame(int fd, KOLM9PFrame* frame, uint16_t* tag, ZARNUUID* root);

// One reference on a running server, given back by the destructor.
class GatewayServerRef {
 public:
  GatewayServerRef() = default;
  ~GatewayServerRef() { Release(); }
  GatewayServerRef(const GatewayServerRef&) = delete;
  GatewayServerRef& operator=(const GatewayServerRef&) = delete;

  // REQUIRES: holds nothing; `server` carries a reference from host->FindServer.
  void Set(KOLMProxyHost* host, KOLMServer* server) {
    host_ = host;
    server_ = server;
  }
  void Release();
  KOLMServer* get() const { return server_; }

 private:
  KOLMProxyHost* host_ = nullptr;
  KOLMServer* server_ = nullptr;
};

class P9GatewayConn {
 public:
  using LinkHook =
      boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  P9GatewayConn(int fd, KOLMProxyHost* host, GatewayServer* server, uint64_t connId,
                const sockaddr* peer, socklen_t peerLen, const char* peerIP);
  ~P9GatewayConn();
  P9GatewayConn(const P9GatewayConn&) = delete;
  P9GatewayConn& operator=(const P9GatewayConn&) = delete;

  // Binds the socket on the caller's fiber manager and starts reading, one
  // frame at most; starts the first-frame watch.
  TSK_ReturnStatus Init();
  // On the "gateway-handler" fiber.
  void ReadFrameCB(std::unique_ptr<KOLM9PFrame> frame);
  // The whole first-frame protocol; ends with OnClose.
  void ProcessFirstFrame(std::unique_ptr<KOLM9PFrame> frame);
  bool Unmarshal(const std::unique_ptr<KOLM9PFrame>& frame, uint16_t* tag, ZARNUUID* root);
  // Whether this host owns `root`, may serve it and runs its server; the
  // server's reference goes to *ref and is held across reply and hand-off.
  bool IsHandOffPossible(const ZARNUUID& root, GatewayServerRef* ref);
  TSK_ReturnStatus SendFirstReplySync(std::unique_ptr<KOLM9PFrame> reply);
  bool HandOff(const ZARNUUID& root);
  // Reading failed before a frame came (the peer closing included).
  void ReadErrorCB(TSK_ReturnStatus status);
  // OnClose on a "gateway-close-async" fiber.
  void CloseAsync();
  // Close, unlist, destroy. REQUIRES: on a fiber; the connection's last act.
  void OnClose();
  // Closes the socket without its error callback, once.
  void Close();
  void Exit();

  int fd() const { return fd_; }
  uint64_t connId() const { return connId_; }

  LinkHook link;

 private:
  // Who ends the connection: the first of a frame, a read error, the
  // first-frame watch and the gateway's Exit to leave kWaiting.
  enum Phase : uint32_t { kWaiting = 0, kFrame = 1, kEnding = 2 };
  bool ClaimPhase(Phase to);
  // The frame and error callbacks of the socket, on its loop.
  void OnFrame(std::unique_ptr<KOLM9PFrame> frame);
  void OnReadError(TSK_ReturnStatus status);
  // Body of the "gateway-first-frame" fiber.
  void WatchFirstFrame(unsigned timeoutMs);

  KOLMProxyHost* host_;
  GatewayServer* server_;
  KOLM9PSocket sock_;
  KOLMMutex mutex_;  // "gway-conn"
  sockaddr_storage peer_ = {};
  socklen_t peerLen_ = 0;
  char peerIP_[kGatewayIPTextSize] = {};
  uint64_t connId_;
  bool open_ = true;    // under mutex_
  bool bound_ = false;  // the socket took the descriptor; under mutex_

  int fd_;
  std::atomic<uint32_t> phase_{kWaiting};
  // Set by Close: a read error that its own stopping causes is not reported.
  std::atomic<bool> closing_{false};
  // The first-frame watch, posted by OnClose and joined there.
  KOLMFiber* watchFiber_ = nullptr;
  KOLMBaton watchStop_;
};

using P9GatewayConnList = boost::intrusive::list<
    P9GatewayConn,
    boost::intrusive::member_hook<P9GatewayConn, P9GatewayConn::LinkHook, &P9GatewayConn::link>,
    boost::intrusive::constant_time_size<false>>;

class GatewayServer {
 public:
  GatewayServer() = default;
  // REQUIRES: Exit has run, or Init never did.
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Listens on the host's port9pint (0: a free port, written back) and
  // accepts on the caller's fiber manager. Off the hypervisor host only
  // 127.0.0.1, unless listenOnAllInterfaces. REQUIRES: on a fiber, once.
  TSK_ReturnStatus Init(KOLMProxyHost* host);
  // Stops accepting, closes every connection and returns once each has
  // removed itself. Nothing without Init. REQUIRES: on a fiber.
  void Exit();
  void AcceptConnCB(int fd);
  void AcceptErrorCB(const KOLMSocketException& e);
  void PushConnection(P9GatewayConn* conn);
  void EraseConnection(P9GatewayConn* conn);

  // A peer's time to deliver its first frame; tests shorten it. REQUIRES:
  // before Init.
  void SetFirstFrameTimeoutMs(unsigned ms) { firstFrameTimeoutMs_ = ms; }
  unsigned firstFrameTimeoutMs() const { return firstFrameTimeoutMs_; }
  // The listening descriptor (-1 when not listening) and the bound port.
  int listenFd() const { return listenFd_; }
  uint16_t port() const { return port_; }
  uint64_t NumConnections();

 private:
  std::unique_ptr<KOLMServerSocket> listener_;
  KOLMProxyHost* host_ = nullptr;
  KOLMMutex mutex_;  // "gway-server"
  KOLMCond cond_;    // a connection left the list, or an accept fiber ended
  // Under mutex_.
  P9GatewayConnList conns_;
  uint32_t numConns_ = 0;
  bool initialized_ = false;
  uint64_t nextConnId_ = 0;
  // "gway-accept" fibers not yet ended; Exit waits for them.
  std::atomic<uint32_t> pendingAccepts_{0};

  int listenFd_ = -1;
  uint16_t port_ = 0;
  unsigned firstFrameTimeoutMs_ = kGatewayFirstFrameTimeoutMs;
};

}  // namespace KOLM9PGatewayNS
