// KOLMDiscoveryLODEX: discovery through the cluster directory. The facade
// (KOLMDiscovery) makes it when the directory is configured and hands it
// every host-side operation.
//
// The directory library delivers its subscription and status callbacks only
// inside LODEX_ProcessEvents; they queue the event, and the loop fiber
// "disco-loop" runs the registered callbacks from that queue, one at a time.
// While the service is on, "disco-proactive-handler" (not with --root)
// hands every store root to the controller every 15 s. A store root that a
// subscription's walk or change shows without an owner is claimed at once
// when the discovery file lists it.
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
#include <set>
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

TSK_ReturnStatus KOLMDiscoveryLODEXHealthCB(void* data, const LODEXEntryHeader* entry,
                                            uint32_t length, TSK_ReturnStatus status);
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

  // A network interface as read for one lookup.
  class KOLMDiscoNetIf {
   public:
    KOLMDiscoNetIf(KOLMDiscoveryLODEX* client, const ZARNUUID& netif)
        : client_(client), uuid_(netif) {}
    // The interface's entry, then its health.
    TSK_ReturnStatus Init();
    TSK_ReturnStatus GetNetInterface();
    TSK_ReturnStatus GetNetInterfaceHealth();
    // inet_ntop's text of address `index`; "<invalid address>" when it fails.
    std::string GetAddressStr(uint32_t index) const;

    uint32_t numAddresses = 0;
    ZarnIPEntry addresses[ZARN_NET_IF_MAX_IP_ADDRESSES] = {};
    bool healthy = false;
    const ZARNUUID& uuid() const { return uuid_; }

   private:
    KOLMDiscoveryLODEX* const client_;
    const ZARNUUID uuid_;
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
  // Health entries (kind 7) to ProcessHealthStatus; membership (kind 14) to
  // TrackClusterFunc.
  TSK_ReturnStatus TrackNetIfDownStart();
  void TrackNetIfDownStop();
  TSK_ReturnStatus TrackClusterStart();
  void TrackClusterStop();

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
  TSK_ReturnStatus GetZARNFormatVersion(const ZARNUUID& uuid, int* version);
  std::string GetNodeHostname(const ZARNUUID& node);
  TSK_ReturnStatus RootMCSDecommissionPublish(const ZARNUUID& uuid);
  TSK_ReturnStatus RootMCSDecommissionUnpublish(const ZARNUUID& uuid);
  TSK_ReturnStatus ForAllKOLMObj(bool ownedOnly,
                                 const std::function<void(const LODEXEntryHeader*)>& fn);
  std::vector<ZARNUUID> ListKOLMObjects(bool ownedOnly);
  // The node's interfaces that carry data traffic, in the directory's order.
  TSK_ReturnStatus FindAllNetIf(const ZARNUUID& node, std::vector<ZARNUUID>* list);
  // The first address of the node's first healthy data-traffic interface;
  // TSK_FAILURE when it has none.
  TSK_ReturnStatus FindNodeAddress(const ZARNUUID& node, std::string* address);
  // The certificate thumbprints of every live node entry.
  TSK_ReturnStatus NodeThumbprints(std::set<std::string>* thumbprints);

  // ---- health and membership ----
  void ProcessHealthStatus(const LODEXEntryHeader* entry);
  void TrackClusterFunc();
  TSK_ReturnStatus GetClusterInfo(std::set<ZARNUUID>* members);
  // GetClusterInfo's reading of one membership entry.
  TSK_ReturnStatus ClusterInfoFromEntry(const LODEXEntryHeader* entry, std::set<ZARNUUID>* members);
  std::set<ZARNUUID> ClusterMembers() const { return members_; }

  // ---- the lease ----
  // Called on the library's thread when the lease went unconfirmed for 3/4
  // of its TTL: raises the write fence ("DISCO: lease lost: fencing N
  // stores"); the loop fiber has the controller stop every server when the
  // library tells it (LODEXStatusLeaseLost).
  void LeaseLost();
  bool Fenced() const { return fenced_.load(); }
  // The interval of the proactive scan (KOLMProactiveLODEXScanMSec unless
  // set; tests). Takes effect from the next wait.
  void SetProactiveScanMSec(unsigned ms) { proactiveScanMs_ = ms; }
  // Replaces the manager's thumbprint reload (tests).
  void SetRefreshThumbprintsFn(std::function<TSK_ReturnStatus()> fn) {
    refreshThumbprints_ = std::move(fn);
  }

  // ---- changes ----
  // Publishes the store root (kind 44, persistent; flag bit 0 for the
  // domain root) and claims it for this host when nobody owns it.
  TSK_ReturnStatus PublishRootMCS(const ZARNUUID& root, bool domainRoot);
  // Claims the store for this host unless another host owns it: TSK_EXISTS.
  TSK_ReturnStatus ClaimObject(const ZARNUUID& root);
  // In a server-role daemon: claims every store the discovery file lists
  // (not decommissioned) whose root entry exists and that nobody owns; only
  // `only`, if given.
  void ClaimListedObjects(const ZARNUUID* only = nullptr);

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
  // On the loop fiber: what a lost lease leaves to do (the controller stops
  // the servers), and once the service is on again on a new lease, the
  // host's entries and claims.
  void StopServersAfterFence();
  void RenewAfterFence();
  void ListNodes(const std::set<ZARNUUID>& nodes, const char* word);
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
  LODEXQuery healthQuery_;
  LODEXQuery clusterQuery_;
  bool trackingNetIf_ = false;
  bool trackingCluster_ = false;
  std::set<ZARNUUID> members_;  // the loop fiber's
  // The lease was lost and the stores fenced (LeaseLost), until the service
  // is on again.
  std::atomic<bool> fenced_{false};
  bool leaseLostSeen_ = false;  // the loop fiber's: told, not yet renewed

  KOLMMutex mutex_;  // "disco-lodex"
  KOLMCond cond_;
  // Under mutex_.
  bool started_ = false;
  std::list<std::unique_ptr<KOLMDiscoLodexCB>> registrations_;
  std::set<ZARNUUID> claimed_;  // the stores this host claimed on its lease

  // The loop fiber's (Exit's after the join).
  std::deque<PendingEvent> pending_;

  std::function<TSK_ReturnStatus()> refreshThumbprints_;  // null: the manager's
  std::atomic<unsigned> proactiveScanMs_{KOLMProactiveLODEXScanMSec};

  KOLMFiber* proactiveFiber_ = nullptr;
  KOLMMutex proactiveMutex_;  // "proactive-handler"
  KOLMCond proactiveCond_;
  bool proactiveStop_ = false;
};
