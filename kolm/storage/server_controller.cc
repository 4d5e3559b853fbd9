/*
 * Answers for a process with no other server to manage, and spreads fibers over its I/O managers.
 * Selection and release share one process-wide table of counts under one mutex, so a release must
 * pass the index and `task` value of the selection it undoes. The lookups report nothing found and
 * leave their output arguments untouched.
 */
#include "kolm/storage/server_controller.h"

#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/mutex.h"
#include "kolm/storage/store_context.h"

namespace {

// Placements of server fibers on the I/O managers of the process, shared by
// all servers so that their background tasks spread out.
struct FiberPlacement {
  KOLMMutex mutex;  // "fiber-scheduler"
  // Indexed by manager and grown together with `tasks`, so one size check covers both.
  std::vector<uint32_t> conns;
  std::vector<uint32_t> tasks;
};

// Never freed, so a fiber that releases its manager during process exit still finds the table.
FiberPlacement& Placement() {
  static FiberPlacement* placement = [] {
    FiberPlacement* p = new FiberPlacement();
    p->mutex.SetName("fiber-scheduler");
    return p;
  }();
  return *placement;
}

}  // namespace

KOLMStoreContext* KOLMDefaultServerController::FindServer(const ZARNUUID& /*uuid*/,
                                                          bool /*upper*/) {
  return nullptr;
}

uint32_t KOLMDefaultServerController::SelectFiberManager(KOLMStoreContext* server, bool task) {
  FiberPlacement& placement = Placement();
  const uint32_t n = KOLMFiber_GetIOManagers();
  KOLMMutexGuard guard(placement.mutex);
  // The table only grows: an index handed out earlier still has its count if the number of
  // managers drops.
  if (placement.conns.size() < n) {
    placement.conns.resize(n, 0);
    placement.tasks.resize(n, 0);
  }
  const bool reserve = server->param_.reserveRootManager && n == 8;
  uint32_t best = 0;
  if (!(reserve && server->param_.domainRoot) && n > 1) {
    const uint32_t first = reserve ? 1 : 0;
    best = first;
    uint64_t bestLoad = placement.conns[first] + placement.tasks[first];
    // Ties keep the lowest index and an idle manager ends the search: loads 3, 1, 1 from index 0
    // pick index 1.
    for (uint32_t i = first + 1; i < n && bestLoad != 0; i++) {
      const uint64_t load = placement.conns[i] + placement.tasks[i];
      if (load < bestLoad) {
        best = i;
        bestLoad = load;
      }
    }
  }
  if (best < placement.conns.size()) {
    (task ? placement.tasks : placement.conns)[best]++;
  }
  return best;
}

void KOLMDefaultServerController::ReleaseFiberManager(uint32_t index,
                                                      KOLMStoreContext* /*server*/, bool task) {
  FiberPlacement& placement = Placement();
  KOLMMutexGuard guard(placement.mutex);
  if (index >= placement.conns.size()) {
    return;
  }
  uint32_t& count = (task ? placement.tasks : placement.conns)[index];
  // An unmatched release must not wrap the unsigned count, which would make the manager look
  // overloaded.
  if (count > 0) {
    count--;
  }
}

void KOLMDefaultServerController::NotifyServerStop(const ZARNUUID& uuid) {
  Log("CNTRLR: %s: stop requested; no controller runs in this process\n", KOLMUUIDText(uuid).text);
}

TSK_ReturnStatus KOLMDefaultServerController::IsDomainRoot(const ZARNUUID& /*uuid*/,
                                                           bool* /*domainRoot*/) {
  return TSK_NOT_FOUND;
}

TSK_ReturnStatus KOLMDefaultServerController::GetZARNFormatVersion(uint32_t* /*version*/) {
  // No discovery service: the version is never known.
  return TSK_NOT_FOUND;
}

KOLMServerController* KOLMGetDefaultServerController() {
  static KOLMDefaultServerController* controller = new KOLMDefaultServerController();
  return controller;
}
