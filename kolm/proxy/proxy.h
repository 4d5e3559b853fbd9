// KOLMProxy: the per-process owner of every client connection through the
// proxy. It listens for 9P clients on the external port (TCP, and vsock on
// the hypervisor host), wraps each accepted descriptor in a KOLMProxyConn
// placed on the least loaded I/O fiber manager, frees finished connections
// and discards dead or stuck ones from its management fiber, and passes the
// controller's notifications (decommissioned objects, owner changes, lost
// interfaces, a stopped subscription) on to the connections. Owned by the
// process manager: Init after the gateway, Exit before it.
//
// Thread-safe: `mutex` ("proxy") guards the connection list and its counts,
// the per-manager counts, the next connection identifier, the stop flag and
// the TLS setting when the secure-channel control changes it. Lock order:
// this mutex before a connection's; a connection calls back only through
// StartGarbageCollection, after releasing its own. Messages start with
// "PROXY".
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kolm/proxy/proxy_conn.h"
#include "kolm/proxy/proxy_rpc.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/server_socket.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMFiber;
class KOLMProxyHost;

// The vsock address family of Linux, and that of the hypervisor host's
// virtual-socket device: only peers of these have a context identifier.
constexpr int KOLMProxyVsockFamily = 40;
constexpr int KOLMProxyHostVsockFamily = 56;
// Fid totals of all connections are warned about in steps of this many.
constexpr uint64_t KOLMProxyFidWarnStep = 5000;
// Idle RPC connections kept for the next request: per root object, in all,
// and for how long.
constexpr size_t KOLMProxyRpcIdlePerRoot = 4;
constexpr size_t KOLMProxyRpcIdleMax = 32;
constexpr double KOLMProxyRpcIdleSec = 60.0;

class KOLMProxy {
 public:
  explicit KOLMProxy(KOLMProxyHost* manager);
  // REQUIRES: Exit ran, or Init never did.
  ~KOLMProxy();
  KOLMProxy(const KOLMProxy&) = delete;
  KOLMProxy& operator=(const KOLMProxy&) = delete;

  // Sizes the per-manager counts, starts the management fiber, opens the
  // listeners and sets the TLS setting. A listener that cannot be opened
  // runs Exit and returns its status. On a fiber.
  TSK_ReturnStatus Init();
  // Closes the listeners, shuts every connection down and returns once the
  // management fiber has freed them all. Nothing without Init. On a fiber.
  void Exit();

  // The listeners' callbacks. AcceptConnCB reads the peer address and runs
  // AcceptPeer; on a fiber (the accept callback starts one when needed).
  void AcceptConnCB(int fd);
  void AcceptErrorCB(const KOLMSocketException& ex);
  // The accept path once the peer address is known: the shutdown and
  // context-identifier checks, then a new connection, placed and listed.
  // The descriptor is the connection's or closed.
  void AcceptPeer(int fd, const sockaddr* peer, socklen_t peerLen);
  // The common tail: `text` names the peer in log lines; a machine peer
  // (vsock, or the machines' Unix socket) passes --verifyVmContextId first.
  void AcceptWithContext(int fd, const char* text, uint32_t cid, bool vmPeer);

  // The least loaded manager, counted; -1 before Init sized the table.
  // REQUIRES: mutex held.
  int PickManagerForProxyConn();
  // REQUIRES: mutex held.
  void EnqueueConnection(KOLMProxyConn* conn);
  // Called by a connection whose main loop has ended (without its mutex).
  void StartGarbageCollection(KOLMProxyConn* conn);

  void StartMgmtFiber();
  void MgmtLoop();
  void StopMgmtFiber();
  // The TLS setting from the option enableTLS.
  void SetTLSOpt();
  TSK_ReturnStatus StartAcceptSocket();
  TSK_ReturnStatus StartAcceptTCPorVsock(bool vsock);
  // Off the host: listens at `path` (0600) for machine processes, whose
  // context id is the one their process registered by crossfd.
  TSK_ReturnStatus StartAcceptVm(const std::string& path);
  void AcceptVmConnCB(int fd);

  // ---- the controller's notifications; nothing before Init ----
  void NotifyDecommissioned(const ZARNUUID& root);
  void ToggleConnectionState(const ZARNUUID& root, const ZARNUUID& owner, bool connect);
  void NotifyNetIfDisabled(const char* ip);
  void ShutdownAllConnections();

  // The context identifier of a peer address: its vsock context id for a
  // vsock peer (of `onHost`'s families), else 0.
  static uint32_t PeerContextId(const sockaddr* peer, socklen_t peerLen, bool onHost);
  // Whether the host-control encryption setting is on; false with the
  // reason in *error when it cannot be read.
  static bool QueryDITEncryption(KOLMProxyHost* host, bool* enabled, std::string* error);

  // ---- the JSON RPC path and the JSON control requests (proxy_rpc.cc) ----
  // The whole path of one "-rpc" request text: the reply text ends in 0x1E.
  // On a fiber; not under the mutex.
  TSK_ReturnStatus SendRpc(const std::string& requestText, std::string* reply);
  static bool IsBatchRpcRequest(const boost::property_tree::ptree& request);
  TSK_ReturnStatus HandleRpcRequest(const boost::property_tree::ptree& request,
                                    const std::string& requestText, std::string* reply);
  TSK_ReturnStatus HandleBatchRpcRequest(const boost::property_tree::ptree& request,
                                         std::string* reply);
  // Fills the responses of one batch group, forwarded in order over one
  // connection.
  void HandleRpcRequestList(const ZARNUUID& root, std::vector<KOLMRpcObj>* group);
  // "need_drop_fscache": atomics and the heap query only.
  TSK_ReturnStatus NeedDropFscache(const boost::property_tree::ptree& request,
                                   boost::property_tree::ptree* reply);
  // "secure_channel": "list", "enable" or "disable".
  TSK_ReturnStatus SecureChannel(const boost::property_tree::ptree& request,
                                 boost::property_tree::ptree* reply);
  // Reconnects every remote channel whose encryption differs from the TLS
  // setting. The connections are held (not freed) meanwhile, the mutex is
  // not. On a fiber, one run at a time.
  void ChangeEncryptionState();

  // Null: RPC connections are KOLMProxyConn. Set before the first request.
  KOLMProxyRpcConnFactory rpcConnFactory;
  // The idle RPC connections kept for later requests.
  size_t NumIdleRpcConns();
  // Walks that hold listed connections without the mutex; finished ones are
  // not freed while it is above 0. REQUIRES: mutex held.
  uint32_t connHolds = 0;

  // The TCP port the listener was bound to (the option's, or a free one for 0).
  uint16_t boundPort() const { return boundPort_; }

  // Fields in order.
  uint64_t memThresholdMB = 80;
  std::atomic<uint64_t> numUnlinks{0};
  std::atomic<uint64_t> numTreeDeletes{0};
  size_t numConns = 0;
  KOLMProxyConnList conns;
  KOLMProxyHost* manager;
  KOLMMutex mutex;  // "proxy"
  KOLMCond cond;
  bool mgmtStop = false;
  std::vector<int32_t> mgrConnCounts;
  uint64_t nextConnId = 0;
  // Written by "set_fsvm_uuid", read by the accept path without the mutex.
  std::atomic<uint32_t> expectedVmContextId{0};
  uint32_t numRpcConns = 0;
  uint8_t tlsOpt = 0;
  std::unique_ptr<KOLMServerSocket> tcpListener;
  std::unique_ptr<KOLMServerSocket> vsockListener;
  // The machines' Unix socket off the host, and its path (unlinked at Exit).
  std::unique_ptr<KOLMServerSocket> vmListener;
  std::string vmSocketPath_;
  KOLMFiber* mgmtFiber = nullptr;

 private:
  // Unlists a finished connection, which the caller frees with
  // FreeConnection. REQUIRES: mutex held.
  void UnlistConnection(KOLMProxyConn* conn);
  // Ends and frees an unlisted connection. REQUIRES: mutex not held.
  static void FreeConnection(KOLMProxyConn* conn);
  // The listed connections (the finished ones only `withFinished`), held
  // (connHolds) until ReleaseConnections, so that per-connection calls,
  // which wait for the connection's mutex, run without the proxy's.
  // REQUIRES: mutex held.
  std::vector<KOLMProxyConn*> HoldConnections(bool withFinished = false);
  // REQUIRES: mutex held.
  void ReleaseConnections();
  template <class Fn>
  void ForEachRunningConnection(Fn&& fn);

  // Makes and lists an RPC connection for `root` (the error status, the
  // connection gone, on failure). REQUIRES: mutex held.
  TSK_ReturnStatus NewRpcConn(const ZARNUUID& root, KOLMProxyConn** out);
  // The pool of idle RPC connections, connected, one root object each. All
  // REQUIRE the mutex not held (a connection closes without it).
  // The most recent idle connection of `root` that is still fit (*reused),
  // else a new one.
  TSK_ReturnStatus TakeRpcConn(const ZARNUUID& root, KOLMProxyConn** out, bool* reused);
  // A connection done with its requests: kept idle when it is still fit and
  // there is room, else closed.
  void ReturnRpcConn(const ZARNUUID& root, KOLMProxyConn* conn);
  // Forwards one request over *conn. A connection fresh from the pool
  // (*reused, cleared here) whose forward failed is closed and the request
  // sent once more on a new one, when the first cannot have reached the
  // server or the request only reads; *conn is then the new one (null when
  // none could be made).
  TSK_ReturnStatus ForwardPooledRpc(const ZARNUUID& root, const std::string& name,
                                    const std::string& json, KOLMProxyConn** conn, bool* reused,
                                    std::string* answer);
  // Closes the idle connections; from then on none is kept (Exit).
  void CloseRpcPool();

  uint16_t boundPort_ = 0;
  // Unjoined accept and encryption fibers not yet ended; Exit waits for 0.
  // Decremented under the mutex, with a broadcast of cond.
  std::atomic<uint32_t> pendingFibers_{0};
  // Serialises ChangeEncryptionState runs (a connection's reconnect has one
  // waiter at a time).
  KOLMMutex encryptionLock_;
  // The idle RPC connections, oldest first, listed in `conns` as well;
  // under the mutex.
  struct IdleRpcConn {
    ZARNUUID root;
    KOLMProxyConn* conn;
    KOLMClock::time_point since;
  };
  std::vector<IdleRpcConn> idleRpcConns_;
  bool rpcPoolClosed_ = false;
};
