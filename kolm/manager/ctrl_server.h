// CtrlServer: the control sockets of a daemon, up to four Unix-domain
// listeners chosen by its roles ("cli" text commands, "json rpc", "json
// control server", "json control proxy"), and the connections accepted on
// them. One per process, owned by the manager; Init and Exit run on a fiber
// of manager 0, the accept and read callbacks on the loops.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/server_socket.h"
#include "kolm/runtime/status.h"

class KOLMManager;

namespace KOLMControlNS {

class CtrlConn;
class CtrlServer;

using CtrlConnFactory = std::function<CtrlConn*(CtrlServer* server, int fd)>;

class CtrlServer {
 public:
  // What the connections run. Text: one command line with its output stream
  // (its output then the status line); the default is the manager's
  // HandleCmd. JSON: the request text into the reply text (ended by 0x1E);
  // until the proxy's RPC and the JSON control commands exist, the defaults
  // answer an error reply.
  using TextHandler = std::function<TSK_ReturnStatus(const std::string& line, FILE* out)>;
  using JsonHandler = std::function<void(const std::string& request, std::string* reply)>;

  class UdsServer {
   public:
    explicit UdsServer(const char* name) : name_(name) {}
    // While listening: removes the socket file and stops accepting.
    void Exit();

    KOLMServerSocket socket;
    std::string path;
    CtrlConnFactory factory;
    bool listening = false;
    const char* name() const { return name_; }

   private:
    const char* name_;
  };

  CtrlServer();
  ~CtrlServer();
  CtrlServer(const CtrlServer&) = delete;
  CtrlServer& operator=(const CtrlServer&) = delete;

  // Opens the listeners of the roles: "cli" with the server role or
  // ctlServerInProxy, "json rpc" and "json control proxy" with the proxy
  // role, "json control server" with the server role. The first failure
  // is returned (listeners opened before stay open until Exit).
  // REQUIRES: called inside a fiber of manager 0, in a daemon.
  TSK_ReturnStatus Init(KOLMManager* manager, bool serverRole, bool proxyRole);
  // Stops the listeners, shuts every connection down and waits until no
  // connection object is left. REQUIRES: called inside a fiber of manager 0.
  void Exit();

  // The path of `socketOption` + `suffix` ("default" or empty: the default
  // control-socket path), listened on by `listener`.
  TSK_ReturnStatus InitUdsServer(UdsServer* listener, const std::string& socketOption,
                                 const std::string& suffix);
  void AcceptConnCB(int fd, const struct sockaddr* peer, CtrlConnFactory factory);
  void DoAcceptConn(int fd, CtrlConnFactory factory);
  std::shared_ptr<CtrlConn> CtrlConnAlloc(int fd, const CtrlConnFactory& factory);
  // Removes `conn` from the list; `lock`: take the server's mutex (Exit
  // holds it already).
  void UnlinkConnection(CtrlConn* conn, bool lock);
  void AcceptErrorCB(const KOLMSocketException& ex);

  // Handlers, set before Init (null keeps the default).
  void SetTextHandler(TextHandler fn) { textHandler_ = std::move(fn); }
  void SetJsonRpcHandler(JsonHandler fn) { jsonRpcHandler_ = std::move(fn); }
  void SetJsonControlHandler(JsonHandler fn) { jsonControlHandler_ = std::move(fn); }
  // How long a reply write may make no progress before its connection is
  // closed (kCtrlWriteStallMs unless set before Init).
  void SetWriteStallMs(unsigned ms) { writeStallMs_ = ms; }
  unsigned writeStallMs() const { return writeStallMs_; }
  TSK_ReturnStatus RunTextCmd(const std::string& line, FILE* out);
  void RunJsonRpc(const std::string& request, std::string* reply);
  void RunJsonControl(const std::string& request, std::string* reply);

  KOLMManager* manager() const { return manager_; }
  bool initialized() const { return initialized_; }
  uint32_t NumLiveConnections() const { return liveCount_.load(); }
  size_t NumLinkedConnections();
  const UdsServer& listener(int i) const { return *listeners_[i]; }

  // Called by every connection's constructor and destructor.
  void ConnCreated() { liveCount_.fetch_add(1); }
  void ConnDestroyed() { liveCount_.fetch_sub(1); }

  // The listeners in their order.
  static constexpr int kCli = 0;
  static constexpr int kJsonRpc = 1;
  static constexpr int kJsonCtrlServer = 2;
  static constexpr int kJsonCtrlProxy = 3;

 private:
  KOLMManager* manager_ = nullptr;
  KOLMMutex mutex_;  // "ctrl-srvr"
  std::unique_ptr<UdsServer> listeners_[4];
  bool initialized_ = false;
  bool serverRole_ = false;
  bool proxyRole_ = false;
  bool exiting_ = false;  // under mutex_: no connection is linked any more
  std::atomic<uint32_t> liveCount_{0};
  std::vector<std::shared_ptr<CtrlConn>> conns_;  // under mutex_
  TextHandler textHandler_;
  JsonHandler jsonRpcHandler_;
  JsonHandler jsonControlHandler_;
  unsigned writeStallMs_;
};

}  // namespace KOLMControlNS
