// KOLMManagerProxyHost: the process manager as the gateway and the proxy see
// it: the manager's parameters, roles and exit request, the controller's
// server table, decommission record, hand-off and fiber placement, and
// discovery's answers. Owned by the manager, built with it. From TakeParams
// on it holds a copy of the manager's parameters of its own: the gateway and
// the proxy write the ports they bound there, while servers starting on
// other threads copy the manager's. Every other call is as thread-safe as
// the part it forwards to.
#pragma once

#include "kolm/proxy/proxy_host.h"
#include "kolm/storage/param.h"

class KOLMManager;

class KOLMManagerProxyHost : public KOLMProxyHost {
 public:
  explicit KOLMManagerProxyHost(KOLMManager* manager) : manager_(manager) {}

  // The manager's parameters until TakeParams, then the copy it took.
  KOLMParam& Params() override;
  // Copies the manager's parameters; before the gateway and the proxy start.
  void TakeParams();
  bool IsDaemon() const override;
  bool ServerRole() const override;
  bool ProxyRole() const override;
  bool OnHost() const override;
  bool ExitRequested() const override;
  // The manager's answer (--root, else the last server started), else the
  // first store discovery lists.
  TSK_ReturnStatus FindRootMCS(ZARNUUID* root) override;
  KOLMResourceManager* MemoryAdmission() override;
  KOLMSettings* Settings() override;
  // The controller's scheduler, for connections of no store in particular.
  uint32_t SelectFiberManager(bool task) override;
  void ReleaseFiberManager(uint32_t index, bool task) override;

  KOLMServer* FindServer(const ZARNUUID& root) override;
  void ReleaseServer(KOLMServer* server) override;
  bool WasObjDecommissioned(const ZARNUUID& root) override;
  // TSK_OK once a 9P server took the descriptor (it closes it itself when
  // its accept fails); otherwise the controller's status, the descriptor
  // left with the caller.
  TSK_ReturnStatus Handoff9PConnection(const ZARNUUID& root, int fd, const sockaddr* peer,
                                       uint64_t connId) override;

  ZARNUUID SelfUUID() override;
  TSK_ReturnStatus FindObjectOwner(const ZARNUUID& root, ZARNUUID* owner) override;
  TSK_ReturnStatus FindOwnerAddress(const ZARNUUID& root, std::string* address) override;
  TSK_ReturnStatus IsAvailable(const ZARNUUID& root, bool* available) override;
  TSK_ReturnStatus IsDecommissioned(const ZARNUUID& root) override;
  TSK_ReturnStatus ObjectIsKOLM(const ZARNUUID& root) override;
  std::string GetNodeHostname(const ZARNUUID& node) override;
  // The text control socket's path + "-vm", when this process opens the
  // text socket (crossfd arrives there); else empty.
  std::string VmSocketPath() override;
  uint32_t VmContextIdOfProcess(pid_t pid) override;

 private:
  KOLMManager* manager_;
  bool taken_ = false;
  KOLMParam params_;
};
