#include "kolm/manager/ctrl_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "kolm/manager/ctrl_conn.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"

namespace KOLMControlNS {

namespace {

constexpr uint64_t kBusyWaitUs = 100 * 1000;

template <typename Conn>
CtrlConnFactory FactoryOf() {
  return [](CtrlServer* server, int fd) -> CtrlConn* {
    return new Conn(server->manager(), server, fd);
  };
}

}  // namespace

void CtrlServer::UdsServer::Exit() {
  if (!listening) {
    return;
  }
  unlink(path.c_str());
  Log("KOLMDCTRL: stop accepting on %s socket.\n", name_);
  socket.StopAccepting();
  Log("KOLMDCTRL: stopping %s socket.\n", name_);
  socket.Exit();
  listening = false;
}

CtrlServer::CtrlServer() : writeStallMs_(kCtrlWriteStallMs) {
  mutex_.SetName("ctrl-srvr");
  listeners_[kCli] = std::make_unique<UdsServer>("cli");
  listeners_[kJsonRpc] = std::make_unique<UdsServer>("json rpc");
  listeners_[kJsonCtrlServer] = std::make_unique<UdsServer>("json control server");
  listeners_[kJsonCtrlProxy] = std::make_unique<UdsServer>("json control proxy");
}

CtrlServer::~CtrlServer() = default;

TSK_ReturnStatus CtrlServer::Init(KOLMManager* manager, bool serverRole, bool proxyRole) {
  manager_ = manager;
  serverRole_ = serverRole;
  proxyRole_ = proxyRole;
  {
    KOLMMutexGuard g(mutex_);
    exiting_ = false;
  }
  struct Row {
    int index;
    const char* suffix;
    bool open;
    CtrlConnFactory factory;
    const char* warning;
  };
  const Row rows[] = {
      {kCli, "", serverRole || manager->params.ctlServerInProxy, FactoryOf<CLIConnection>(),
       "KOLMDCTRL:       cliFd=%d -- %s\n"},
      {kJsonRpc, "-rpc", proxyRole, FactoryOf<JSONConnection>(),
       "KOLMDCTRL: jsonProxyFd=%d -- %s\n"},
      {kJsonCtrlServer, "-jsn-server", serverRole, FactoryOf<JSONControlConnection>(),
       "KOLMDCTRL:  jsonCtrlServerFd=%d -- %s\n"},
      {kJsonCtrlProxy, "-jsn-proxy", proxyRole, FactoryOf<JSONControlConnection>(),
       "KOLMDCTRL:  jsonCtrlProxyFd=%d -- %s\n"},
  };
  for (const Row& row : rows) {
    if (!row.open) {
      continue;
    }
    UdsServer* listener = listeners_[row.index].get();
    listener->factory = row.factory;
    TSK_ReturnStatus status = InitUdsServer(listener, manager->params.socket, row.suffix);
    if (status != TSK_OK) {
      return status;
    }
    Warning(row.warning, listener->socket.fd(), listener->path.c_str());
  }
  initialized_ = true;
  return TSK_OK;
}

TSK_ReturnStatus CtrlServer::InitUdsServer(UdsServer* listener, const std::string& socketOption,
                                           const std::string& suffix) {
  std::string path;
  if (socketOption.empty() || socketOption == "default") {
    KOLMSockGetDefaultControlSockPath(&path, suffix);
  } else {
    path = socketOption + suffix;
  }
  int fd = -1;
  TSK_ReturnStatus status = KOLMSockServerUnixInit(path, &fd);
  if (status != TSK_OK) {
    return status;
  }
  status = listener->socket.Init(fd);
  if (status != TSK_OK) {
    close(fd);
    return status;
  }
  listener->path = path;
  listener->listening = true;
  CtrlConnFactory factory = listener->factory;
  listener->socket.SetAcceptCB(
      [this, factory](int accepted, const struct sockaddr* peer, socklen_t) {
        AcceptConnCB(accepted, peer, factory);
      },
      [this](const KOLMSocketException& ex) { AcceptErrorCB(ex); });
  return listener->socket.StartAccepting();
}

void CtrlServer::AcceptConnCB(int fd, const struct sockaddr*, CtrlConnFactory factory) {
  if (KOLMFiber_OnFiber()) {
    DoAcceptConn(fd, factory);
    return;
  }
  KOLMFiber_CreateOn(
      -1, [this, fd, factory = std::move(factory)] { DoAcceptConn(fd, factory); },
      "ctrl-server-accept", true);
}

void CtrlServer::DoAcceptConn(int fd, CtrlConnFactory factory) {
  if (manager_->ExitRequested()) {
    Warning("KOLMDCTRL: accept fd=%d during shutdown.\n", fd);
    close(fd);
    return;
  }
  // Only our own user and root may drive the daemon.
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      !CtrlPeerUidAllowed(cred.uid, geteuid())) {
    Warning("KOLMDCTRL: refusing uds connection w/ fd=%d of uid %u.\n", fd,
            static_cast<unsigned>(cred.uid));
    close(fd);
    return;
  }
  Warning("KOLMDCTRL: accepted uds connection w/ fd=%d\n", fd);
  std::shared_ptr<CtrlConn> conn = CtrlConnAlloc(fd, factory);
  if (conn == nullptr) {
    Warning("KOLMDCTRL: failed to allocate control connection.\n");
    close(fd);
    return;
  }
  // A socket that cannot take the descriptor leaves the connection linked,
  // without reading, until Exit.
  conn->StartReading();
}

std::shared_ptr<CtrlConn> CtrlServer::CtrlConnAlloc(int fd, const CtrlConnFactory& factory) {
  CtrlConn* raw = factory(this, fd);
  if (raw == nullptr) {
    return nullptr;
  }
  if (raw->Init() != TSK_OK) {
    delete raw;
    return nullptr;
  }
  KOLMMutexGuard g(mutex_);
  if (exiting_) {
    delete raw;
    return nullptr;
  }
  std::shared_ptr<CtrlConn> conn(raw);
  conn->set_linked(true);
  conn->set_fd_owned();
  conns_.push_back(conn);
  return conn;
}

void CtrlServer::UnlinkConnection(CtrlConn* conn, bool lock) {
  if (lock) {
    mutex_.Lock();
  }
  if (conn->linked()) {
    auto it = std::find_if(conns_.begin(), conns_.end(),
                           [conn](const std::shared_ptr<CtrlConn>& c) { return c.get() == conn; });
    conn->set_linked(false);
    if (it != conns_.end()) {
      // The caller holds its own reference while it shuts the connection down.
      conns_.erase(it);
    }
  }
  if (lock) {
    mutex_.Unlock();
  }
}

void CtrlServer::AcceptErrorCB(const KOLMSocketException& ex) {
  Warning("KOLMDCTRL: Failed to accept(2): %s\n",
          TSK_ReturnStatusToString(KOLMWrapSocketError(ex)));
}

size_t CtrlServer::NumLinkedConnections() {
  KOLMMutexGuard g(mutex_);
  return conns_.size();
}

TSK_ReturnStatus CtrlServer::RunTextCmd(const std::string& line, FILE* out) {
  if (textHandler_) {
    return textHandler_(line, out);
  }
  return manager_->HandleCmd(line, false, out);
}

void CtrlServer::RunJsonRpc(const std::string& request, std::string* reply) {
  if (jsonRpcHandler_) {
    jsonRpcHandler_(request, reply);
    return;
  }
  // The proxy forwards these to the servers; a process without it answers so.
  *reply = CtrlJsonErrorReply("json rpc: no proxy serves RPC requests in this process",
                              TSK_NOT_IMPLEMENTED);
}

void CtrlServer::RunJsonControl(const std::string& request, std::string* reply) {
  if (jsonControlHandler_) {
    jsonControlHandler_(request, reply);
    return;
  }
  *reply = CtrlJsonErrorReply("json control: no JSON control commands in this process",
                              TSK_NOT_IMPLEMENTED);
}

void CtrlServer::Exit() {
  if (!initialized_) {
    return;
  }
  Log("KOLMDCTRL: ctrl server exit starting.\n");
  listeners_[kCli]->Exit();
  listeners_[kJsonRpc]->Exit();
  if (manager_->IsDaemon() && serverRole_) {
    listeners_[kJsonCtrlServer]->Exit();
  }
  if (manager_->IsDaemon() && proxyRole_) {
    listeners_[kJsonCtrlProxy]->Exit();
  }
  {
    KOLMMutexGuard g(mutex_);
    exiting_ = true;
    while (!conns_.empty()) {
      std::shared_ptr<CtrlConn> conn = conns_.front();
      conn->Shutdown(true);
      if (!conns_.empty() && conns_.front() == conn) {
        conn->set_linked(false);
        conns_.erase(conns_.begin());
      }
    }
  }
  for (;;) {
    const uint32_t busy = liveCount_.load();
    if (busy == 0) {
      break;
    }
    Log("KOLMDCTRL: %u connection%s busy.\n", busy, busy >= 2 ? "s" : "");
    KOLMFiber_Usleep(kBusyWaitUs);
  }
  initialized_ = false;
  Log("KOLMDCTRL: ctrl server exit done.\n");
}

}  // namespace KOLMControlNS
