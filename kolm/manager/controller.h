// KOLMController: owns the server instances of the process, one per store
// whose root object this host owns (plus, layered, an upper-layer server for
// the same root). Discovery's notifications become per-store requests
// (START, STOP, DELETE), serialised on 32 "state-handler-N" fibers, each
// store always on the same one; incoming 9P connections are handed to the
// owning server; the fibers of servers and connections are placed through
// the scheduler. One per process, a member of the manager, which runs Init
// after discovery's Init and Exit before discovery's Exit.
//
// Locks: "controller" guards the table, the starting count and the domain
// root; it is not held while a server starts or is destroyed. Each slot's
// "state-handler" guards its pending requests, fiber and stop flag;
// "ctrlDecom" guards the decommission record. No slot lock, "ctrlDecom" or
// "fiber-scheduler" is held while "controller" is taken, and a slot lock is
// never held while another lock of the controller is taken.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kolm/manager/scheduler.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/server/server.h"
#include "kolm/storage/server_controller.h"

class KOLMFiber;
class KOLMManager;
struct FileLockToken;
struct KOLMParam;
struct LODEXEntryHeader;

// The exclusive lock a process holds on a store while one of its servers may
// write it: the file "<dir>/<uuid>.lock" beside the store's objects, locked
// from before the server starts until it is destroyed. Movable, not
// copyable; the destructor releases it.
class KOLMStoreLock {
 public:
  KOLMStoreLock() = default;
  ~KOLMStoreLock() { Release(); }
  KOLMStoreLock(KOLMStoreLock&& other) noexcept : token_(other.token_) { other.token_ = nullptr; }
  KOLMStoreLock& operator=(KOLMStoreLock&& other) noexcept;
  KOLMStoreLock(const KOLMStoreLock&) = delete;
  KOLMStoreLock& operator=(const KOLMStoreLock&) = delete;

  // The lock file's path for the store `uuid` in the work directory `dir`.
  static std::string Path(const std::string& dir, const ZARNUUID& uuid);
  // Takes the lock without waiting. Held elsewhere (this process or another):
  // the warning "store in use by another process" and TSK_BUSY (0x0bad0004);
  // any other failure its errno's status. Already held by this token: TSK_OK.
  TSK_ReturnStatus Acquire(const std::string& dir, const ZARNUUID& uuid);
  void Release();
  bool Held() const { return token_ != nullptr; }

 private:
  FileLockToken* token_ = nullptr;
};

class KOLMController : public KOLMServerController {
 public:
  enum ServerState : uint32_t {
    STOP = 0,
    START = 1,
    RESTART = 2,
    DELETE = 3,
  };
  static constexpr size_t kNumStateHandlers = 32;
  // The decommission record keeps the last this many distinct objects.
  static constexpr int64_t kDecomRecordSize = 100;
  // WaitQuiesced's pause between passes.
  static constexpr uint64_t kQuiescePollUsec = 50000;
  // The cluster format version from which servers are upgraded.
  static constexpr int kUpgradeFormatVersion = 14;

  // "STOP", "START", "RESTART", "DELETE"; "XXX" for any other value.
  static const char* ServerStateName(uint32_t state);
  // "INIT", "RUNNING", "STOPPING"; "XXX Unknown state" for any other value.
  static const char* ServerStatusName(uint32_t state);

  // Built by the manager's constructor; `manager` may be null (tests).
  explicit KOLMController(KOLMManager* manager = nullptr);
  ~KOLMController() override;
  KOLMController(const KOLMController&) = delete;
  KOLMController& operator=(const KOLMController&) = delete;

  // ---- life ----
  // Remembers the manager and sizes the scheduler. With `root` non-zero
  // (--root): starts its server (and, layered, an upper-layer server for
  // it) and registers nothing. Otherwise a daemon registers the store,
  // decommission and network-interface callbacks with the manager's
  // discovery. REQUIRES: called inside a fiber.
  TSK_ReturnStatus Init(KOLMManager* manager, const ZARNUUID& root);
  // What Init does for `root`: starts its server (and, layered, an
  // upper-layer server for it). REQUIRES: from Init on; inside a fiber.
  TSK_ReturnStatus StartRoot(const ZARNUUID& root);
  // Unregisters the callbacks, stops and joins every state handler
  // (pending requests are abandoned), then destroys every server.
  // REQUIRES: called inside a fiber.
  void Exit();

  // ---- the server table ----
  // The RUNNING server of (uuid, upper) with one reference taken, given back
  // with one DecRefCount; null (no reference) otherwise.
  KOLMServer* FindServer(const ZARNUUID& uuid, bool upper) override;
  bool ServerExists(const ZARNUUID& uuid, bool upper);
  // The "controller" mutex, for the callers of the Locked functions.
  void Lock() { mutex_.Lock(); }
  void Unlock() { mutex_.Unlock(); }
  // REQUIRES: mutex_ held (Lock/Unlock).
  bool ServerExistsLocked(const ZARNUUID& uuid, bool upper);
  // Inserts or replaces the entry of the server's UUID. REQUIRES: mutex_ held.
  void AddServer(KOLMServer* server, bool upper);
  // Starts an allocated server (under the store's lock) and enters it;
  // TSK_NO_RESOURCES when maxKolmServers are running or starting. On failure
  // the caller destroys the server.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus ServerFinalize(KOLMServer* server, bool upper);
  // Starts the store's server when this host owns the store and it is
  // available and not decommissioned; every refusal logged. Nothing when it
  // runs already. REQUIRES: called inside a fiber.
  TSK_ReturnStatus StartServer(const ZARNUUID& uuid);
  // Removes and destroys the upper-layer server, then the plain one. TSK_OK.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus StopServer(const ZARNUUID& uuid);
  // A server-role daemon stops the server and, when this host owns the
  // store, deletes its data (KOLMManager::DeleteInstance).
  void ServerStateDelete(const ZARNUUID& uuid);
  // Removes every server from the table, then destroys the upper-layer
  // servers and the others, outside the mutex (destructors may look servers
  // up). REQUIRES: called inside a fiber.
  void DestroyAllServers();
  // Waits until --root's store, or every store this host owns, has a plain
  // server. No time limit. REQUIRES: called inside a fiber.
  void WaitQuiesced();
  // A server started elsewhere, entered as ServerFinalize would, and taken
  // out again without being destroyed (tests, the store commands).
  void EnterServer(KOLMServer* server, bool upper);
  bool RemoveServer(KOLMServer* server, bool upper);
  // Every key of the table, in table order.
  std::vector<std::pair<ZARNUUID, bool>> ServerKeys();
  uint32_t NumServers();
  // The last store started as the domain root (zero before); the format
  // command sets it for a new domain root.
  ZARNUUID GetDomainRoot();
  void SetDomainRoot(const ZARNUUID& uuid);

  // ---- requests ----
  // Queues `state` for the store in its slot, merged with what is pending:
  // a STOP after START becomes STOP, a START after STOP RESTART, DELETE wins
  // and then refuses everything ("pending delete w/ state: ..."). Only in a
  // server-role daemon that is not exiting.
  void RequestServerState(const ZARNUUID& uuid, ServerState state);
  // Server-role daemon only: START unless decommissioned; STOP.
  void NotifyServerStart(const ZARNUUID& uuid);
  void NotifyServerStop(const ZARNUUID& uuid) override;
  // The store's slot (SipHash of the UUID, low 5 bits); makes the slot's
  // handler fiber on first use.
  size_t GetHandlerId(const ZARNUUID& uuid);
  // The body of the handler fiber of `slot`: runs pending requests, smallest
  // UUID first, until Exit stops it.
  void ServerStateHandler(size_t slot);
  // The request pending for `uuid` in its slot (tests); false when none.
  bool PendingState(const ZARNUUID& uuid, ServerState* state);
  // How many slots have a handler fiber (tests).
  size_t NumHandlerFibers();

  // ---- decommissioning ----
  void RecordObjDecommissioned(const ZARNUUID& uuid);
  bool WasObjDecommissioned(const ZARNUUID& uuid);

  // ---- connections ----
  // Queues a start when the server is missing, then hands the socket to the
  // upper-layer server's 9P server, else the plain one's. TSK_NOT_FOUND
  // without a server, TSK_FAILURE for a fail-stopped one; then the socket
  // stays with the caller; *handedOver (if given) tells whether the 9P
  // server took it (it closes it on its own failure).
  TSK_ReturnStatus Handoff9PConnection(const ZARNUUID& uuid, int fd, const sockaddr* peer,
                                       uint64_t connNum, bool* handedOver = nullptr);

  // ---- the proxy: a daemon with the proxy role tells it; others nothing ----
  // An owner change (up: the store may be reached at `owner`).
  void NotifyProxyState(const ZARNUUID& uuid, const ZARNUUID& owner, bool up);
  void NotifyProxyDecom(const ZARNUUID& uuid);
  // The store subscription ended: every proxy connection is shut down.
  void SubscriptionStopped();

  // ---- discovery's callbacks ----
  TSK_ReturnStatus SubscriptionKOLMCB(const LODEXEntryHeader* entry, TSK_ReturnStatus status,
                                      bool log);
  TSK_ReturnStatus SubscriptionKOLMDecomCB(const LODEXEntryHeader* entry, TSK_ReturnStatus status);
  void SubscriptionNetIfDownCB(const std::string& ip);
  // What the upgrade callback does with the cluster's format version (and
  // the status of reading it): above 13, UpgradeKOLMServers.
  void OnZARNFormatVersion(TSK_ReturnStatus readStatus, int version);
  // The cluster's format version from discovery (the upgrade callback).
  TSK_ReturnStatus ReadZARNFormatVersion(int* version);
  // Stops the background tasks, runs FeatureUpgrade and starts them again on
  // every running server, then unregisters the upgrade callback. At most
  // once per process. REQUIRES: called inside a fiber.
  void UpgradeKOLMServers();
  // How many times UpgradeKOLMServers ran its servers (0 or 1).
  uint32_t UpgradeRuns() const { return upgradeRuns_.load(std::memory_order_acquire); }
  // Registers the upgrade callback with discovery, once per process.
  void RegisterKOLMUpgradeCB() override;

  // ---- commands ----
  // Flushes the logical log of every server, upper-layer and plain.
  // REQUIRES: called inside a fiber.
  void SyncTupleCacheFlush();
  // EnableFeatureSnapshotRefLite on every running server in table order,
  // until one fails; its status. `out` is not written.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus EnableRefTreeLite(FILE* out);
  // The fids of every 9P connection of every server.
  void DumpFidInfo(FILE* out);

  // ---- placement ----
  uint32_t SelectFiberManager(const ZARNUUID& uuid, bool task);
  void ReleaseFiberManager(uint32_t index, const ZARNUUID& uuid, bool task);
  uint32_t SelectFiberManager(KOLMStoreContext* server, bool task) override;
  void ReleaseFiberManager(uint32_t index, KOLMStoreContext* server, bool task) override;
  Scheduler& scheduler() { return scheduler_; }

  // ---- discovery, for the servers ----
  TSK_ReturnStatus IsDomainRoot(const ZARNUUID& uuid, bool* domainRoot) override;
  TSK_ReturnStatus GetZARNFormatVersion(uint32_t* version) override;

 private:
  // Table order: the UUID's words, then the flag (false first).
  using Key = std::pair<ZARNUUID, bool>;
  struct Entry {
    KOLMServer* server = nullptr;
    KOLMStoreLock lock;
  };
  struct Slot {
    KOLMMutex mutex;  // "state-handler"
    KOLMCond cond;
    KOLMFiber* fiber = nullptr;
    bool stop = false;
    std::map<ZARNUUID, ServerState> pending;
  };
  struct UuidHash {
    size_t operator()(const ZARNUUID& u) const;
  };

  bool ServerRoleDaemon() const;
  bool ProxyRoleDaemon() const;
  bool ExitRequested() const;
  ZARNUUID SelfUUID() const;
  // Destroys a server taken out of the table, then releases its store lock.
  static void DestroyServer(KOLMServer* server, KOLMStoreLock lock);
  void StopHandlers();

  KOLMManager* manager_ = nullptr;
  KOLMMutex mutex_;  // "controller"
  // Under mutex_.
  std::map<Key, Entry> servers_;
  uint32_t starting_ = 0;
  ZARNUUID domainRoot_;

  bool subscribed_ = false;
  Scheduler scheduler_;
  std::atomic<int> upgradeRegistered_{0};
  std::atomic<bool> upgraded_{false};
  std::atomic<uint32_t> upgradeRuns_{0};
  Slot slots_[kNumStateHandlers];

  KOLMMutex decomLock_;                                       // "ctrlDecom"
  std::unordered_map<ZARNUUID, int64_t, UuidHash> decomMap_;  // under decomLock_
  int64_t decomSeq_ = 0;                                      // under decomLock_
};

// Discovery's callbacks; `data` is the controller. Each returns TSK_OK.
TSK_ReturnStatus KOLMControllerSubscriptionCB(void* data, const LODEXEntryHeader* entry,
                                              uint32_t length, TSK_ReturnStatus status);
TSK_ReturnStatus KOLMControllerSubscriptionDecomCB(void* data, const LODEXEntryHeader* entry,
                                                   uint32_t length, TSK_ReturnStatus status);
TSK_ReturnStatus KOLMControllerKOLMUpgradeCB(void* data, const LODEXEntryHeader* entry,
                                             uint32_t length, TSK_ReturnStatus status);
