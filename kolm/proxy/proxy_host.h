// KOLMProxyHost: what the gateway and the proxy need of the process they run
// in: the manager's parameters, roles and exit request, the controller's
// server table, decommission record and connection hand-off, and discovery's
// answers about owners and availability. The process manager implements it;
// tests implement it with a double. Every call may come from any fiber; the
// implementation locks what it needs, and none of the calls waits for a
// connection of the proxy or the gateway.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMResourceManager;
class KOLMServer;
class KOLMSettings;
struct KOLMParam;

class KOLMProxyHost {
 public:
  virtual ~KOLMProxyHost() = default;

  // ---- the manager ----
  // The process's parameters. The gateway and the proxy write back the
  // ports they bound (a port of 0 takes a free one); nothing else changes.
  virtual KOLMParam& Params() = 0;
  // A daemon (not the tool), and its roles.
  virtual bool IsDaemon() const = 0;
  virtual bool ServerRole() const = 0;
  virtual bool ProxyRole() const = 0;
  // The process runs on the hypervisor host.
  virtual bool OnHost() const = 0;
  virtual bool ExitRequested() const = 0;
  // --root when given, else the store of the last server started;
  // TSK_NOT_FOUND when there is none.
  virtual TSK_ReturnStatus FindRootMCS(ZARNUUID* root) = 0;
  // The memory admission controller that 9P frames claim from; null when
  // the process has none (frames are then not admitted).
  virtual KOLMResourceManager* MemoryAdmission() = 0;
  // The host settings (the stand-in for the host configuration store).
  virtual KOLMSettings* Settings() = 0;
  // A fiber manager for a connection (task false) or a background task
  // (task true), counted on it until ReleaseFiberManager gives it back.
  virtual uint32_t SelectFiberManager(bool task) = 0;
  virtual void ReleaseFiberManager(uint32_t index, bool task) = 0;

  // ---- the controller ----
  // The running server of `root` with one reference taken, given back with
  // exactly one ReleaseServer; null when there is none or it is not running.
  virtual KOLMServer* FindServer(const ZARNUUID& root) = 0;
  virtual void ReleaseServer(KOLMServer* server) = 0;
  // `root` is among the objects decommissioned recently.
  virtual bool WasObjDecommissioned(const ZARNUUID& root) = 0;
  // Gives the connected descriptor to the 9P server of `root`'s server.
  // TSK_OK: the server owns the descriptor. TSK_NOT_FOUND: no server; any
  // failure leaves the descriptor with the caller.
  virtual TSK_ReturnStatus Handoff9PConnection(const ZARNUUID& root, int fd, const sockaddr* peer,
                                               uint64_t connId) = 0;

  // ---- discovery ----
  // This host's UUID as discovery knows it.
  virtual ZARNUUID SelfUUID() = 0;
  // The host that owns the store; TSK_NOT_FOUND for an object discovery
  // does not know (or whose entry is unhealthy).
  virtual TSK_ReturnStatus FindObjectOwner(const ZARNUUID& root, ZARNUUID* owner) = 0;
  // The numeric address of the owner ("127.0.0.1" when it is this host).
  virtual TSK_ReturnStatus FindOwnerAddress(const ZARNUUID& root, std::string* address) = 0;
  // Whether the store may be served (data available and quorum).
  virtual TSK_ReturnStatus IsAvailable(const ZARNUUID& root, bool* available) = 0;
  // TSK_OK while a decommission marker of the object exists.
  virtual TSK_ReturnStatus IsDecommissioned(const ZARNUUID& root) = 0;
  // TSK_OK when the object is a store discovery knows.
  virtual TSK_ReturnStatus ObjectIsKOLM(const ZARNUUID& root) = 0;
  // The host name of a cluster node; empty when unknown.
  virtual std::string GetNodeHostname(const ZARNUUID& node) = 0;

  // ---- virtual machines off the host ----
  // The Unix socket on which machine processes connect when there is no
  // vsock; empty for none.
  virtual std::string VmSocketPath() { return std::string(); }
  // The context id process `pid` registered by crossfd; 0 for none.
  virtual uint32_t VmContextIdOfProcess(pid_t /*pid*/) { return 0; }
};
