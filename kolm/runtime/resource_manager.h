// KOLMResourceManager: a named memory admission controller. A budget of units
// is split into a global pool and one private pool per I/O fiber manager;
// claims and returns on a manager use its pool without a lock, and pools trade
// with the global pool in fixed transfer sizes under one mutex. Claims, returns
// and CheckAndReleaseToGlobalPool run in fibers of I/O managers; Init, Reset,
// Abort and Exit run in fibers while manager 0's loop runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

class KOLMFiber;
class KOLMMemSystem;

// Gives the pools of idle managers back to the global pool: a fiber on
// manager 0 looks at every pool once an interval, and a pool that saw no
// claim or return during a whole interval is emptied into the global pool,
// once until it is active again.
class KOLMIdleFiberManagerDetector {
 public:
  KOLMIdleFiberManagerDetector() = default;
  KOLMIdleFiberManagerDetector(const KOLMIdleFiberManagerDetector&) = delete;
  KOLMIdleFiberManagerDetector& operator=(const KOLMIdleFiberManagerDetector&) = delete;

  void Start(KOLMMemSystem* memSystem);
  // Waits for the detector fiber to end.
  // REQUIRES: manager 0's loop runs (or the caller is a fiber of manager 0).
  void Stop();
  bool running();
  void SetIntervalMs(uint32_t ms);

 private:
  void Run(KOLMMemSystem* memSystem);

  KOLMMutex mutex_;
  KOLMCond cond_;
  KOLMFiber* fiber_ = nullptr;
  bool running_ = false;
  uint32_t intervalMs_ = 5000;
};

// The pools and waiter lists of one controller.
class KOLMMemSystem {
 public:
  // A claim that waits; lives on the waiting fiber's stack.
  struct Waiter {
    Waiter* next = nullptr;
    uint64_t units = 0;
    KOLMBaton baton;
    void* owner = nullptr;
    bool aborted = false;
    bool refill = false;  // now the head of its local list: it fetches next
  };

  // Touched only by fibers of its own manager; the detector reads `activity`
  // from manager 0, hence relaxed loads and stores (no atomic read-modify-write).
  struct alignas(64) PrivatePool {
    uint64_t available = 0;
    uint64_t released = 0;
    std::atomic<uint64_t> activity{0};
    uint64_t lastSeenActivity = 0;
    bool returnedToGlobal = false;
    Waiter* head = nullptr;
    Waiter* tail = nullptr;

    void Touch() {
      activity.store(activity.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  };

  explicit KOLMMemSystem(std::string name);
  KOLMMemSystem(const KOLMMemSystem&) = delete;
  KOLMMemSystem& operator=(const KOLMMemSystem&) = delete;

  // The shutdown balance check: logs an "Imbalance" line when the pools and
  // the global pool do not add up to the budget.
  // REQUIRES: no claim or return runs.
  void Exit();
  // Whether the global pool is below three quarters of the budget (never with
  // an empty flush callback).
  // REQUIRES: the caller holds the mutex, or nothing else runs.
  bool FlushWatermarkReached() const;
  // REQUIRES: the caller holds the mutex.
  void FillWaiters();
  // REQUIRES: runs on manager `managerIndex`.
  void CheckAndReleaseToGlobalPool(uint64_t managerIndex);

  const std::string& name() const { return name_; }
  uint64_t transferUnits() const { return transferUnits_; }
  uint64_t numUnits() const { return numUnits_; }
  uint64_t reserveUnits() const { return reserveUnits_; }
  bool globalOnly() const { return globalOnly_; }
  size_t numPools() const { return numPools_; }
  uint64_t globalAvailable();
  // The global pool and every manager's pool added up, with the mutex held so
  // that no move between them runs meanwhile; each pool is read on its own
  // manager. Exact while no claim waits (a granted transfer is in neither
  // until its waiter runs).
  // REQUIRES: the managers' loops run; not while holding the mutex.
  uint64_t FreeUnits();
  size_t numGlobalWaiters();
  // REQUIRES (all three): on manager `index`, or while the controller is quiet.
  uint64_t poolAvailable(size_t index) const { return pools_[index].available; }
  uint64_t poolReleased(size_t index) const { return pools_[index].released; }
  size_t numLocalWaiters(size_t index) const;

 private:
  friend class KOLMResourceManager;
  friend class KOLMIdleFiberManagerDetector;

  // The claim itself on manager m's pool; *waited tells whether the caller
  // was suspended, counting from *waitStartNs.
  TSK_ReturnStatus Claim(size_t m, void* owner, uint64_t units, bool blocking,
                         uint64_t* waitStartNs, bool* waited);
  // The head of manager m's list fetches one transfer for the whole list.
  TSK_ReturnStatus Refill(PrivatePool& pool, Waiter* self, bool* waited);
  void Unclaim(size_t m, uint64_t units);
  void RemoveLocalWaiters(size_t managerIndex, void* owner);
  void RemoveGlobalWaiters(void* owner);
  // REQUIRES: the caller holds the mutex.
  void MovePoolToGlobal(PrivatePool& pool);

  uint64_t transferUnits_ = 0;
  uint64_t numUnits_ = 0;
  uint64_t reserveUnits_ = 0;
  std::function<void()> flush_;
  KOLMMutex mutex_{300};
  Waiter* globalHead_ = nullptr;  // guarded by mutex_, as are the next two
  Waiter* globalTail_ = nullptr;
  uint64_t globalAvailable_ = 0;
  uint64_t ownerCounter_ = 0;
  std::string name_;
  std::unique_ptr<PrivatePool[]> pools_;  // one per I/O manager, in manager order
  size_t numPools_ = 0;
  bool globalOnly_ = false;
};

class KOLMResourceManager {
 public:
  // countStat and timeStat: the per-manager statistics counters that count
  // waited claims and add up their waiting nanoseconds.
  KOLMResourceManager(const char* name, uint64_t countStat, uint64_t timeStat);
  // Stops the detector if it still runs (same REQUIRES as Reset).
  ~KOLMResourceManager();
  KOLMResourceManager(const KOLMResourceManager&) = delete;
  KOLMResourceManager& operator=(const KOLMResourceManager&) = delete;

  // Each manager moves a quarter of its even share at a time (the whole
  // budget with globalOnly). `flush` may be empty; it runs on the claiming
  // fiber when a claim takes the global pool below three quarters.
  // REQUIRES: the runtime runs; not initialised, or Reset since.
  void Init(uint64_t numUnits, uint64_t reserveUnits, std::function<void()> flush, bool globalOnly);

  // True when the units were granted. A blocking claim waits in arrival order
  // and returns false only when Abort cancelled it.
  bool ClaimMemory(void* owner, uint64_t units, bool blocking);
  // The same claim with its outcome as a status: TSK_WOULD_BLOCK (not
  // blocking and not at hand), TSK_ABORTED (cancelled by Abort), or
  // TSK_NO_RESOURCES for a claim the controller can never cover (more than
  // one transfer, a transfer size of 0, or no pools).
  TSK_ReturnStatus Claim(void* owner, uint64_t units, bool blocking);
  // Gives units back on the calling manager; the owner is not used.
  // REQUIRES: never more than were claimed.
  void UnclaimMemory(void* owner, uint64_t units);
  // Cancels every waiting claim of `owner` on every manager and returns when
  // each has been told.
  void Abort(void* owner);
  // Stops the detector and frees the private pools; Init may follow.
  // REQUIRES: no claim runs; manager 0's loop runs.
  void Reset();
  // The process shutdown: stops the detector, runs the balance check and
  // marks the controller exited.
  void Exit();
  // A new owner value, distinct from every other of this controller.
  void* NewRequesterId();
  // REQUIRES: before Init.
  void SetIdleIntervalMs(uint32_t ms) { detector_.SetIntervalMs(ms); }

  bool exited() const { return exited_; }
  KOLMMemSystem& memSystem() { return memSystem_; }
  uint64_t countStat() const { return countStat_; }
  uint64_t timeStat() const { return timeStat_; }

 private:
  void NoteWait(size_t m, uint64_t units, uint64_t startNs);

  bool exited_ = false;
  KOLMMemSystem memSystem_;
  KOLMIdleFiberManagerDetector detector_;
  uint64_t countStat_;
  uint64_t timeStat_;
};

// Holds units of one controller for a scope and gives back whatever it still
// holds when it goes. Used by one fiber at a time.
class KOLMResourceClaim {
 public:
  explicit KOLMResourceClaim(KOLMResourceManager* manager, void* owner = nullptr)
      : manager_(manager), owner_(owner) {}
  ~KOLMResourceClaim() { ReturnAll(); }
  KOLMResourceClaim(const KOLMResourceClaim&) = delete;
  KOLMResourceClaim& operator=(const KOLMResourceClaim&) = delete;

  // Adds the units to those held when granted; see KOLMResourceManager::Claim.
  TSK_ReturnStatus Claim(uint64_t units, bool blocking);
  // REQUIRES: units <= held().
  void Return(uint64_t units);
  void ReturnAll();
  uint64_t held() const { return held_; }

 private:
  KOLMResourceManager* manager_;
  void* owner_;
  uint64_t held_ = 0;
};

// The process's controller of 9P request memory ("9PAdmCtrlMgr"), which the
// process manager owns and registers here; null before that.
KOLMResourceManager* KOLMGetMemoryManager();
void KOLMSetMemoryManager(KOLMResourceManager* manager);
