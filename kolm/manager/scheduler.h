// Scheduler: places the fibers of the process's servers on the I/O fiber
// managers: each 9P connection (task false) and each background task (task
// true) goes to the least loaded manager, a manager's load being its
// connections plus its tasks. With exactly eight managers and
// reserveRootManager set, manager 0 is kept for the domain-root store: all of
// its fibers go there and no other store's do. Owned by the controller.
// Thread-safe: every call takes the mutex "fiber-scheduler", which is never
// held together with another lock.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/uuid.h"

class KOLMManager;

class Scheduler {
 public:
  // A store's pinned manager and how many connections hold the pin.
  struct Uuid2MgrIdxMapVal {
    uint32_t mgrIdx = 0;
    uint32_t refCount = 0;
  };

  Scheduler();

  // Remembers the manager (for reserveRootManager; null reads 1) and sizes
  // the counts for `numManagers` managers (0: KOLMFiber_GetIOManagers()).
  void Init(KOLMManager* manager, uint32_t numManagers = 0);

  // The manager for one fiber of `store`, counted on it; given back by one
  // ReleaseFiberManager with the same index and task flag.
  uint32_t SelectFiberManager(const ZARNUUID& domainRoot, const ZARNUUID& store, bool task);
  void ReleaseFiberManager(uint32_t index, const ZARNUUID& store, bool task);
  // The connection count of every manager.
  void GetConnPerMgr(std::vector<uint32_t>* out);
  // The task count of every manager (tests, the statistics command).
  void GetTasksPerMgr(std::vector<uint32_t>* out);

  // Pinning: a connection goes to its store's pinned manager, a task to the
  // caller's. Off; nothing in the system turns it on.
  void SetPinning(bool on);

 private:
  bool ReserveLocked() const;
  uint32_t SelectPinnedLocked(const ZARNUUID& domainRoot, const ZARNUUID& store, bool task);

  struct UuidHash {
    size_t operator()(const ZARNUUID& u) const;
  };

  KOLMManager* manager_ = nullptr;
  KOLMMutex mutex_;  // "fiber-scheduler"
  // Under mutex_.
  uint32_t n_ = 0;
  std::vector<uint32_t> conns_;
  std::vector<uint32_t> tasks_;
  bool pinning_ = false;
  std::unordered_map<ZARNUUID, Uuid2MgrIdxMapVal, UuidHash> pins_;
};
