// ProxyHostDouble: a KOLMProxyHost for the proxy and gateway tests. Every
// answer is a field the test sets: the parameters and roles, discovery's
// stores (owner, availability, address, decommission marker), the
// controller's decommission record and server table. The server table holds
// real servers; FindServer takes a reference as the controller does, and the
// default hand-off gives the descriptor to the server's 9P server. Calls are
// counted. Locked with a KOLM mutex: the gateway calls from its fibers while
// the test thread changes the answers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kolm/p9/p9_server.h"
#include "kolm/proxy/proxy_host.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/settings.h"
#include "kolm/server/server.h"
#include "kolm/storage/param.h"

namespace proxytest {

class ProxyHostDouble : public KOLMProxyHost {
 public:
  // One store as discovery sees it.
  struct Store {
    ZARNUUID owner;
    bool available = true;
    TSK_ReturnStatus availableStatus = TSK_OK;  // IsAvailable's status
    std::string address = "127.0.0.1";
    bool decommissionMarker = false;
  };
  using HandoffFn = std::function<TSK_ReturnStatus(const ZARNUUID& root, int fd,
                                                   const sockaddr* peer, uint64_t connId)>;

  ProxyHostDouble() { KOLMUUIDGen(&self_); }

  // ---- what the test sets ----
  KOLMParam params;
  bool daemon = true;
  bool serverRole = true;
  bool proxyRole = true;
  bool onHost = false;
  std::atomic<bool> exitRequested{false};
  KOLMResourceManager* memoryAdmission = nullptr;
  KOLMSettings settings;

  ZARNUUID Self() {
    KOLMMutexGuard g(mutex_);
    return self_;
  }
  // This host's identity changes, as after a fail-over to another host.
  void SetSelf(const ZARNUUID& self) {
    KOLMMutexGuard g(mutex_);
    self_ = self;
  }
  // A store this host owns, available.
  void AddLocalStore(const ZARNUUID& root) {
    Store s;
    s.owner = Self();
    SetStore(root, s);
  }
  void SetStore(const ZARNUUID& root, const Store& store) {
    KOLMMutexGuard g(mutex_);
    stores_[root] = store;
  }
  void RemoveStore(const ZARNUUID& root) {
    KOLMMutexGuard g(mutex_);
    stores_.erase(root);
  }
  void SetDecommissioned(const ZARNUUID& root, bool on) {
    KOLMMutexGuard g(mutex_);
    if (on) {
      decommissioned_.insert(root);
    } else {
      decommissioned_.erase(root);
    }
  }
  // A running server the table lists (not owned); null removes it.
  void SetServer(const ZARNUUID& root, KOLMServer* server) {
    KOLMMutexGuard g(mutex_);
    if (server == nullptr) {
      servers_.erase(root);
    } else {
      servers_[root] = server;
    }
  }
  // Replaces the default hand-off (empty: the default again).
  void SetHandoff(HandoffFn fn) {
    KOLMMutexGuard g(mutex_);
    handoff_ = std::move(fn);
  }
  void SetRootMCS(const ZARNUUID& root) {
    KOLMMutexGuard g(mutex_);
    root_ = root;
  }

  // ---- what the test reads ----
  std::atomic<int> findServerCalls{0};
  std::atomic<int> releaseServerCalls{0};
  std::atomic<int> handoffCalls{0};
  // References taken by FindServer and not given back.
  int HeldReferences() const { return findHits_.load() - releaseServerCalls.load(); }

  // ---- KOLMProxyHost ----
  KOLMParam& Params() override { return params; }
  bool IsDaemon() const override { return daemon; }
  bool ServerRole() const override { return serverRole; }
  bool ProxyRole() const override { return proxyRole; }
  bool OnHost() const override { return onHost; }
  bool ExitRequested() const override { return exitRequested.load(); }
  TSK_ReturnStatus FindRootMCS(ZARNUUID* root) override {
    KOLMMutexGuard g(mutex_);
    *root = root_;
    return root_.IsNone() ? TSK_NOT_FOUND : TSK_OK;
  }
  KOLMResourceManager* MemoryAdmission() override { return memoryAdmission; }
  KOLMSettings* Settings() override { return &settings; }
  uint32_t SelectFiberManager(bool task) override {
    KOLMMutexGuard g(mutex_);
    const unsigned n = KOLMFiber_GetIOManagers() == 0 ? 1 : KOLMFiber_GetIOManagers();
    fmCounts_.resize(n, 0);
    uint32_t best = 0;
    for (uint32_t i = 1; i < n; i++) {
      if (fmCounts_[i] < fmCounts_[best]) {
        best = i;
      }
    }
    fmCounts_[best]++;
    return best;
  }
  void ReleaseFiberManager(uint32_t index, bool task) override {
    KOLMMutexGuard g(mutex_);
    if (index < fmCounts_.size()) {
      fmCounts_[index]--;
    }
  }

  KOLMServer* FindServer(const ZARNUUID& root) override {
    findServerCalls++;
    KOLMMutexGuard g(mutex_);
    auto it = servers_.find(root);
    if (it == servers_.end() || !it->second->IncRefCount()) {
      return nullptr;
    }
    findHits_++;
    return it->second;
  }
  void ReleaseServer(KOLMServer* server) override {
    releaseServerCalls++;
    server->DecRefCount();
  }
  bool WasObjDecommissioned(const ZARNUUID& root) override {
    KOLMMutexGuard g(mutex_);
    return decommissioned_.count(root) != 0;
  }
  TSK_ReturnStatus Handoff9PConnection(const ZARNUUID& root, int fd, const sockaddr* peer,
                                       uint64_t connId) override {
    handoffCalls++;
    HandoffFn fn;
    {
      KOLMMutexGuard g(mutex_);
      fn = handoff_;
    }
    if (fn) {
      return fn(root, fd, peer, connId);
    }
    // As the controller does: the server's 9P server takes the descriptor.
    KOLMServer* server = FindServer(root);
    if (server == nullptr) {
      return TSK_NOT_FOUND;
    }
    KOLM9PServerNS::P9Server* p9 = KOLM9PServerNS::GetP9Server(server);
    TSK_ReturnStatus status = TSK_FAILURE;
    if (p9 != nullptr) {
      // Taken by the server even when its connection fails to start.
      p9->Accept9PConnection(fd, peer, connId);
      status = TSK_OK;
    }
    ReleaseServer(server);
    return status;
  }

  ZARNUUID SelfUUID() override { return Self(); }
  TSK_ReturnStatus FindObjectOwner(const ZARNUUID& root, ZARNUUID* owner) override {
    KOLMMutexGuard g(mutex_);
    auto it = stores_.find(root);
    if (it == stores_.end()) {
      return TSK_NOT_FOUND;
    }
    *owner = it->second.owner;
    return TSK_OK;
  }
  TSK_ReturnStatus FindOwnerAddress(const ZARNUUID& root, std::string* address) override {
    KOLMMutexGuard g(mutex_);
    auto it = stores_.find(root);
    if (it == stores_.end()) {
      return TSK_NOT_FOUND;
    }
    *address = it->second.address;
    return TSK_OK;
  }
  TSK_ReturnStatus IsAvailable(const ZARNUUID& root, bool* available) override {
    KOLMMutexGuard g(mutex_);
    *available = false;
    auto it = stores_.find(root);
    if (it == stores_.end()) {
      return TSK_OK;
    }
    *available = it->second.available;
    return it->second.availableStatus;
  }
  TSK_ReturnStatus IsDecommissioned(const ZARNUUID& root) override {
    KOLMMutexGuard g(mutex_);
    auto it = stores_.find(root);
    return it != stores_.end() && it->second.decommissionMarker ? TSK_OK : TSK_NOT_FOUND;
  }
  TSK_ReturnStatus ObjectIsKOLM(const ZARNUUID& root) override {
    KOLMMutexGuard g(mutex_);
    return stores_.count(root) != 0 ? TSK_OK : TSK_NOT_FOUND;
  }
  std::string GetNodeHostname(const ZARNUUID& node) override { return "localhost"; }

 private:
  mutable KOLMMutex mutex_;
  ZARNUUID self_;
  ZARNUUID root_;
  std::map<ZARNUUID, Store> stores_;
  std::set<ZARNUUID> decommissioned_;
  std::map<ZARNUUID, KOLMServer*> servers_;
  HandoffFn handoff_;
  std::vector<int32_t> fmCounts_;
  std::atomic<int> findHits_{0};
};

}  // namespace proxytest
