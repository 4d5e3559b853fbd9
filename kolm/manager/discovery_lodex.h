// KOLMDiscoveryLODEX: discovery through the cluster directory. The facade
// (KOLMDiscovery) makes it when the directory is configured and hands it
// every host-side operation.
//
// The directory library delivers its subscription and status callbacks only
// inside LODEX_ProcessEvents; they queue the event, and the loop fiber
// "disco-loop" runs the registered callbacks from that queue, one at a time.
// While the service is on, "disco-proactive-handler" (not with --root)
// hands every store root to the controller every 15 s.
//
// Thread-safety: registrations and the started flag under mutex_; the queue
// is the loop fiber's (and Exit's, after joining it). Lookups run on the
// calling fiber.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "kolm/manager/directory_service.h"
#include "kolm/manager/discovery.h"
#include "kolm/manager/lodex.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/mutex.h"

class KOLMFiber;
class KOLMManager;

// Milliseconds between two proactive scans.
constexpr unsigned KOLMProactiveLODEXScanMSec = 15000;

TSK_ReturnStatus KOLMDiscoveryLODEXGenericThunkCB(void* data, const LODEXEntryHeader* entry,
                                                  uint32_t length, TSK_ReturnStatus status);
void KOLMDiscoveryEnqueueLODEXStatusUpdateForCluster(void* data, LODEXStatusFlags flags,
                                                     const ZARNUUID& cluster);

class KOLMDiscoveryLODEX {
 public:
  // One registration.
  struct KOLMDiscoLodexCB {
    LODEXQuery query;
    KOLMDiscoveryCB callback = nullptr;
    void* data = nullptr;
    bool wanted = false;      // cleared by UnregisterCB
    bool subscribed = false;  // while the library's subscription exists
    KOLMDiscoveryLODEX* client = nullptr;
  };

  // `manager` may be null (no daemon, no roles, no controller); the
  // directory must outlive the client.
  KOLMDiscoveryLODEX(KOLMManager* manager, KOLMDirectoryService* directory);
  ~KOLMDiscoveryLODEX();
  KOLMDiscoveryLODEX(const KOLMDiscoveryLODEX&) = delete;
  KOLMDiscoveryLODEX& operator=(const KOLMDiscoveryLODEX&) = delete;

  // ---- life ----
  // Returns once the service is on (logging "DISCO: Waiting for lodex to
  // start." every 10 s meanwhile); TSK_INTERRUPTED when the manager is told
  // to exit first. `self` gets this host's UUID, a new one at every start.
  TSK_ReturnStatus Init(ZARNUUID* self);
  // Delivers what is queued, then ends the library.
  void Exit();

  // ---- registrations ----
  TSK_ReturnStatus RegisterCB(const LODEXQuery& query, KOLMDiscoveryCB callback, void* data);
  // TSK_FAILURE when there is no such registration.
  TSK_ReturnStatus UnregisterCB(const LODEXQuery& query, KOLMDiscoveryCB callback, void* data);
  void SetNetIfDownFn(KOLMNetIfDownCB fn);

  // ---- the loop ----
  void Start();
  void Stop();
  void StatusUpdate(LODEXStatusFlags flags);
  void LODEXFiberLoop();
  void LODEXFiberWaitForEvent();
  void LODEXInvokeHandlers();
  void GenericThunkCB(KOLMDiscoLodexCB* registration, const uint8_t* entry, uint32_t length,
                      TSK_ReturnStatus status);
  void DeleteLODEXCBEntry(KOLMDiscoLodexCB* registration);

  // ---- queries ----
  TSK_ReturnStatus ObjectExists(const ZARNUUID& uuid, uint8_t kind);
  TSK_ReturnStatus FindObjectOwner(const ZARNUUID& uuid, ZARNUUID* owner);
  TSK_ReturnStatus IsAvailable(const ZARNUUID& uuid, bool* avail);
  TSK_ReturnStatus IsDomainRoot(const ZARNUUID& uuid, bool* isRoot);
  TSK_ReturnStatus FindRootMCS(ZARNUUID* root);
  std::string GetNodeHostname(const ZARNUUID& node);
  TSK_ReturnStatus RootMCSDecommissionPublish(const ZARNUUID& uuid);
  TSK_ReturnStatus RootMCSDecommissionUnpublish(const ZARNUUID& uuid);
  TSK_ReturnStatus ForAllKOLMObj(bool ownedOnly,
                                 const std::function<void(const LODEXEntryHeader*)>& fn);
  std::vector<ZARNUUID> ListKOLMObjects(bool ownedOnly);

  // ---- changes ----
  // Publishes the store root (kind 44, persistent; flag bit 0 for the
  // domain root) and claims it for this host when nobody owns it.
  TSK_ReturnStatus PublishRootMCS(const ZARNUUID& root, bool domainRoot);
  // Claims the store for this host unless another host owns it: TSK_EXISTS.
  TSK_ReturnStatus ClaimObject(const ZARNUUID& root);
  // In a server-role daemon: claims every store the discovery file lists
  // (not decommissioned) that nobody owns.
  void ClaimListedObjects();

  // For the library-facing functions and the tests.
  void EnqueueStatus(LODEXStatusFlags flags, const ZARNUUID& cluster);
  void EnqueueEntry(KOLMDiscoLodexCB* registration, const LODEXEntryHeader* entry, uint32_t length,
                    TSK_ReturnStatus status);
  KOLMLodex* Handle() const { return handle_; }
  bool Started();
  const ZARNUUID& SelfUUID() const { return selfUUID_; }
  // How many registrations exist (wanted or waiting for "disabled").
  size_t NumRegistrations();

 private:
  struct PendingEvent {
    bool isStatus = false;
    LODEXStatusFlags flags = 0;
    KOLMDiscoLodexCB* registration = nullptr;
    std::string entry;  // a copy of the delivered bytes
    TSK_ReturnStatus status = TSK_OK;
  };

  void ProactiveHandler();
  void PublishHost();
  std::string KindName(const KOLMDiscoLodexCB* r) const;

  KOLMManager* const manager_;
  KOLMDirectoryService* const directory_;
  KOLMLodex* handle_ = nullptr;
  int efd_ = -1;
  bool initialised_ = false;
  ZARNUUID selfUUID_;
  ZARNUUID cluster_;  // of the last "on" status; the loop fiber's
  KOLMFiber* loopFiber_ = nullptr;
  KOLMBaton baton_;
  std::atomic<bool> exit_{false};
  std::atomic<int64_t> numEvents_{0};
  KOLMNetIfDownCB netIfDown_;

  KOLMMutex mutex_;  // "disco-lodex"
  KOLMCond cond_;
  // Under mutex_.
  bool started_ = false;
  std::list<std::unique_ptr<KOLMDiscoLodexCB>> registrations_;

  // The loop fiber's (Exit's after the join).
  std::deque<PendingEvent> pending_;

  KOLMFiber* proactiveFiber_ = nullptr;
  KOLMMutex proactiveMutex_;  // "proactive-handler"
  KOLMCond proactiveCond_;
  bool proactiveStop_ = false;
};
