// KOLMServerController: what the servers of a process need of the controller
// of the host's servers and of discovery. The process manager installs its
// own (KOLMProcessContext::SetServerController); until it does, and in tools
// and tests, KOLMDefaultServerController serves a process of one server off
// the hypervisor host: no other server is found, discovery knows no store,
// background fibers go to the least loaded I/O manager, and a stop request is
// only logged. Thread-safe: every call may come from any fiber.
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMStoreContext;

class KOLMServerController {
 public:
  virtual ~KOLMServerController() = default;

  // The running server of (uuid, upper) with one reference taken, given back
  // with exactly one DecRefCount; null when there is none or it takes no
  // reference because it is not running.
  virtual KOLMStoreContext* FindServer(const ZARNUUID& uuid, bool upper) = 0;
  // The index of the fiber manager for one of the server's 9P connections
  // (task false) or background tasks (task true), counted on it; every
  // selection is given back by one ReleaseFiberManager.
  virtual uint32_t SelectFiberManager(KOLMStoreContext* server, bool task) = 0;
  virtual void ReleaseFiberManager(uint32_t index, KOLMStoreContext* server, bool task) = 0;
  // Queues a stop of the store's server; returns at once.
  virtual void NotifyServerStop(const ZARNUUID& uuid) = 0;
  // Registers, once per process, what runs the feature upgrade of every
  // running server when the cluster's format version rises.
  virtual void RegisterKOLMUpgradeCB() = 0;

  // Discovery: whether the store is the file-service domain root;
  // TSK_NOT_FOUND when discovery has no entry for it.
  virtual TSK_ReturnStatus IsDomainRoot(const ZARNUUID& uuid, bool* domainRoot) = 0;
  // The cluster's on-disk format version, from discovery; TSK_NOT_FOUND
  // when discovery has none.
  virtual TSK_ReturnStatus GetZARNFormatVersion(uint32_t* version) = 0;
};

class KOLMDefaultServerController : public KOLMServerController {
 public:
  KOLMStoreContext* FindServer(const ZARNUUID& uuid, bool upper) override;
  // Least loaded first, counting connections and tasks alike; with eight
  // managers and reserveRootManager set, manager 0 is kept for the domain
  // root, which always gets it. The counts are shared by every server of the
  // process.
  uint32_t SelectFiberManager(KOLMStoreContext* server, bool task) override;
  void ReleaseFiberManager(uint32_t index, KOLMStoreContext* server, bool task) override;
  // Logs the request: a process of one server has no controller to stop it.
  void NotifyServerStop(const ZARNUUID& uuid) override;
  void RegisterKOLMUpgradeCB() override {}
  TSK_ReturnStatus IsDomainRoot(const ZARNUUID& uuid, bool* domainRoot) override;
  TSK_ReturnStatus GetZARNFormatVersion(uint32_t* version) override;
};

// The one default controller of the process.
KOLMServerController* KOLMGetDefaultServerController();
