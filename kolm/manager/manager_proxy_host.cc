/*
 * Forwards the questions of the gateway and the proxy to the manager, its controller or its
 * discovery, so that they depend on the KOLMProxyHost interface alone. Most calls pass straight
 * through. The exceptions are the parameters, which switch to a private copy, and a few answers
 * that are combined or tightened here: the default store, the connection hand-off and the socket
 * path. Servers found through this object are held by reference and must be given back through it.
 */
#include "kolm/manager/manager_proxy_host.h"

#include "kolm/manager/controller.h"
#include "kolm/manager/discovery.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/server/server.h"

// Returns a reference, so one obtained before TakeParams still points at the manager's parameters
// afterwards; fetch it again to reach the copy.
KOLMParam& KOLMManagerProxyHost::Params() { return taken_ ? params_ : manager_->params; }

// `taken_` is a plain bool without a lock, so this must be done before other threads call Params.
// A second call would overwrite whatever had been written to the copy.
void KOLMManagerProxyHost::TakeParams() {
  params_ = manager_->params;
  taken_ = true;
}

bool KOLMManagerProxyHost::IsDaemon() const { return manager_->IsDaemon(); }

bool KOLMManagerProxyHost::ServerRole() const { return manager_->serverRole; }

bool KOLMManagerProxyHost::ProxyRole() const { return manager_->proxyRole; }

bool KOLMManagerProxyHost::OnHost() const { return manager_->onHost; }

bool KOLMManagerProxyHost::ExitRequested() const { return manager_->ExitRequested(); }

// Asks the manager first and discovery second. Discovery may succeed with an empty UUID, which
// counts as not found here. On failure *root is cleared, so nothing a failed lookup wrote there is
// left for the caller.
TSK_ReturnStatus KOLMManagerProxyHost::FindRootMCS(ZARNUUID* root) {
  if (manager_->FindRootMCS(root) == TSK_OK) {
    return TSK_OK;
  }
  // A proxy-only process starts no server: the store comes from discovery.
  if (manager_->discovery != nullptr && manager_->discovery->FindRootMCS(root) == TSK_OK &&
      !root->IsNone()) {
    return TSK_OK;
  }
  *root = ZARNUUID();
  return TSK_NOT_FOUND;
}

// The manager keeps ownership; the pointer is only borrowed.
KOLMResourceManager* KOLMManagerProxyHost::MemoryAdmission() { return manager_->admCtrl9P.get(); }

KOLMSettings* KOLMManagerProxyHost::Settings() { return KOLMSettings_Get(); }

// The empty UUID stands for "no particular store". ReleaseFiberManager passes the same one, so the
// index from here should be given back there with the same `task` value.
uint32_t KOLMManagerProxyHost::SelectFiberManager(bool task) {
  return manager_->controller->SelectFiberManager(ZARNUUID(), task);
}

void KOLMManagerProxyHost::ReleaseFiberManager(uint32_t index, bool task) {
  manager_->controller->ReleaseFiberManager(index, ZARNUUID(), task);
}

// The false asks for the plain server, not the upper-layer one of a layered file system. A server
// returned here goes back through ReleaseServer.
KOLMServer* KOLMManagerProxyHost::FindServer(const ZARNUUID& root) {
  return manager_->controller->FindServer(root, false);
}

// Drops the reference taken by FindServer; the caller must not use the pointer afterwards.
void KOLMManagerProxyHost::ReleaseServer(KOLMServer* server) { server->DecRefCount(); }

bool KOLMManagerProxyHost::WasObjDecommissioned(const ZARNUUID& root) {
  return manager_->controller->WasObjDecommissioned(root);
}

// The handedOver flag, not the status, decides who owns the descriptor. If it was taken, the
// result is TSK_OK even when the controller reported an error. If it was not, a TSK_OK from the
// controller is changed to TSK_FAILURE, because a caller seeing success would leave the descriptor
// open.
TSK_ReturnStatus KOLMManagerProxyHost::Handoff9PConnection(const ZARNUUID& root, int fd,
                                                           const sockaddr* peer, uint64_t connId) {
  bool handedOver = false;
  const TSK_ReturnStatus status =
      manager_->controller->Handoff9PConnection(root, fd, peer, connId, &handedOver);
  if (handedOver) {
    return TSK_OK;
  }
  return status == TSK_OK ? TSK_FAILURE : status;
}

ZARNUUID KOLMManagerProxyHost::SelfUUID() { return manager_->discovery->selfUUID; }

TSK_ReturnStatus KOLMManagerProxyHost::FindObjectOwner(const ZARNUUID& root, ZARNUUID* owner) {
  return manager_->discovery->FindObjectOwner(root, owner);
}

TSK_ReturnStatus KOLMManagerProxyHost::FindOwnerAddress(const ZARNUUID& root,
                                                        std::string* address) {
  return manager_->discovery->FindOwnerAddress(root, address);
}

TSK_ReturnStatus KOLMManagerProxyHost::IsAvailable(const ZARNUUID& root, bool* available) {
  return manager_->discovery->IsAvailable(root, available);
}

TSK_ReturnStatus KOLMManagerProxyHost::IsDecommissioned(const ZARNUUID& root) {
  return manager_->discovery->IsDecommissioned(root);
}

TSK_ReturnStatus KOLMManagerProxyHost::ObjectIsKOLM(const ZARNUUID& root) {
  return manager_->discovery->ObjectIsKOLM(root);
}

std::string KOLMManagerProxyHost::GetNodeHostname(const ZARNUUID& node) {
  return manager_->discovery->GetNodeHostname(node);
}

// Derives the path from the text control socket's option: "/tmp/k" gives "/tmp/k-vm", while an
// unset option or the word "default" gives the default path built with the same suffix. An empty
// result tells the caller there is no such socket in this process.
std::string KOLMManagerProxyHost::VmSocketPath() {
  if (!manager_->serverRole && !manager_->params.ctlServerInProxy) {
    return std::string();
  }
  const std::string& option = manager_->params.socket;
  if (option.empty() || option == "default") {
    std::string path;
    KOLMSockGetDefaultControlSockPath(&path, "-vm");
    return path;
  }
  return option + "-vm";
}

uint32_t KOLMManagerProxyHost::VmContextIdOfProcess(pid_t pid) {
  return manager_->VmContextIdOfProcess(pid);
}
