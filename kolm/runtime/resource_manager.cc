/*
 * Grants units of a fixed budget from one pool per fiber manager, which that manager's fibers use
 * without a lock, backed by a global pool under mutex_. A claim its pool cannot cover queues
 * there; the head of that queue fetches one transfer from the global pool, waiting in a second
 * queue if need be, then serves those behind it. Returned units gather in the pool and go back in
 * bulk, and a detector fiber empties idle pools. Work on another manager's pool is done by a fiber
 * created on that manager. Init must come before the first claim.
 */
#include "kolm/runtime/resource_manager.h"

#include <cassert>
#include <utility>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"

namespace {

constexpr uint64_t kSlowWaitNs = 4999999999ULL;  // waits beyond 5 s are reported

std::atomic<KOLMResourceManager*> gMemoryManager{nullptr};

void Append(KOLMMemSystem::Waiter** head, KOLMMemSystem::Waiter** tail, KOLMMemSystem::Waiter* w) {
  w->next = nullptr;
  if (*tail == nullptr) {
    *head = w;
  } else {
    (*tail)->next = w;
  }
  *tail = w;
}

// Unlinks every waiter of `owner`, marks it aborted and wakes it, unless it is
// a head already woken to refill (it sees `aborted` at its next step). The
// post is the last touch: the waiter may be gone right after it.
// Returns whether the first waiter was among them.
bool RemoveOwner(KOLMMemSystem::Waiter** head, KOLMMemSystem::Waiter** tail, void* owner) {
  KOLMMemSystem::Waiter* first = *head;
  bool headRemoved = false;
  KOLMMemSystem::Waiter* prev = nullptr;
  KOLMMemSystem::Waiter* w = *head;
  while (w != nullptr) {
    // Read before the post below, after which w may no longer exist.
    KOLMMemSystem::Waiter* next = w->next;
    if (w->owner != owner) {
      prev = w;
      w = next;
      continue;
    }
    if (prev == nullptr) {
      *head = next;
    } else {
      prev->next = next;
    }
    if (*tail == w) {
      *tail = prev;
    }
    headRemoved |= (w == first);
    w->aborted = true;
    if (!w->refill) {
      w->baton.Post();
    }
    w = next;
  }
  return headRemoved;
}

}  // namespace

// --- KOLMIdleFiberManagerDetector ---

void KOLMIdleFiberManagerDetector::Start(KOLMMemSystem* memSystem) {
  KOLMMutexGuard g(mutex_);
  if (running_) {
    return;
  }
  running_ = true;
  fiber_ = KOLMFiber_CreateOn(
      0, [this, memSystem] { Run(memSystem); }, "adm-" + memSystem->name() + "-idle-detector");
}

void KOLMIdleFiberManagerDetector::Stop() {
  mutex_.Lock();
  if (!running_) {
    mutex_.Unlock();
    return;
  }
  // Cleared under mutex_ and then signalled, which cuts the detector's sleep short. The mutex must
  // be free before Join, since Run needs it to leave its loop.
  running_ = false;
  cond_.Signal(&mutex_);
  mutex_.Unlock();
  fiber_->Join();
  fiber_ = nullptr;
}

bool KOLMIdleFiberManagerDetector::running() {
  KOLMMutexGuard g(mutex_);
  return running_;
}

void KOLMIdleFiberManagerDetector::SetIntervalMs(uint32_t ms) {
  KOLMMutexGuard g(mutex_);
  intervalMs_ = ms;
}

// A pool is emptied once per idle spell: a pass that finds activity unchanged since the previous
// one releases it, and returnedToGlobal blocks repeats until activity moves. The detector's mutex
// is held throughout a pass, so Stop waits for the pass to end.
void KOLMIdleFiberManagerDetector::Run(KOLMMemSystem* ms) {
  mutex_.Lock();
  while (running_) {
    for (size_t i = 0; i < ms->numPools_; i++) {
      KOLMMemSystem::PrivatePool& pool = ms->pools_[i];
      uint64_t activity = pool.activity.load(std::memory_order_relaxed);
      if (activity != pool.lastSeenActivity) {
        pool.lastSeenActivity = activity;
        pool.returnedToGlobal = false;
      } else if (!pool.returnedToGlobal) {
        // The pool is only ever emptied by its own manager.
        KOLMFiber_CreateOn(
            static_cast<int>(i), [ms, i] { ms->CheckAndReleaseToGlobalPool(i); },
            "adm-" + ms->name() + "-check-release-" + std::to_string(i))
            ->Join();
        pool.returnedToGlobal = true;
      }
    }
    cond_.WaitForMSec(&mutex_, static_cast<int>(intervalMs_));
  }
  mutex_.Unlock();
}

// --- KOLMMemSystem ---

KOLMMemSystem::KOLMMemSystem(std::string name) : name_(std::move(name)) {}

uint64_t KOLMMemSystem::globalAvailable() {
  KOLMMutexGuard g(mutex_);
  return globalAvailable_;
}

uint64_t KOLMMemSystem::FreeUnits() {
  KOLMMutexGuard g(mutex_);
  // Holding mutex_ stops units moving between the pools and the global count during the sum. Each
  // counting fiber is joined before the next starts, so n has one writer at a time.
  uint64_t n = globalAvailable_;
  for (size_t i = 0; i < numPools_; i++) {
    KOLMFiber_CreateOn(
        static_cast<int>(i), [this, i, &n] { n += pools_[i].available + pools_[i].released; },
        "adm-" + name_ + "-count")
        ->Join();
  }
  return n;
}

size_t KOLMMemSystem::numGlobalWaiters() {
  KOLMMutexGuard g(mutex_);
  size_t n = 0;
  for (Waiter* w = globalHead_; w != nullptr; w = w->next) {
    n++;
  }
  return n;
}

// Counts the head too, which is fetching units rather than waiting for its turn. No lock is taken.
size_t KOLMMemSystem::numLocalWaiters(size_t index) const {
  size_t n = 0;
  for (Waiter* w = pools_[index].head; w != nullptr; w = w->next) {
    n++;
  }
  return n;
}

bool KOLMMemSystem::FlushWatermarkReached() const {
  if (!flush_) {
    return false;
  }
  // With 1000 units the flush is due once fewer than 750 are left in the global pool, however many
  // sit unused in the private ones.
  return globalAvailable_ < (numUnits_ * 3) / 4;
}

// Serves global waiters in arrival order, one whole transfer each, deducted here on their behalf.
// With 130 units, a transfer of 62 and three waiters, two are woken and 6 units stay. REQUIRES:
// mutex_ held.
void KOLMMemSystem::FillWaiters() {
  while (globalHead_ != nullptr && globalAvailable_ >= transferUnits_) {
    Waiter* w = globalHead_;
    globalHead_ = w->next;
    if (globalHead_ == nullptr) {
      globalTail_ = nullptr;
    }
    globalAvailable_ -= transferUnits_;
    w->baton.Post();
  }
}

// REQUIRES: mutex_ held, on the pool's own manager. Callers follow up with FillWaiters, since the
// added units may complete a waiter's transfer.
void KOLMMemSystem::MovePoolToGlobal(PrivatePool& pool) {
  globalAvailable_ += pool.released + pool.available;
  pool.released = 0;
  pool.available = 0;
}

void KOLMMemSystem::CheckAndReleaseToGlobalPool(uint64_t managerIndex) {
  PrivatePool& pool = pools_[managerIndex];
  // Checked again on the pool's manager, because a claim may have run since the detector looked. A
  // queued head means a refill is under way, which deals with the pool itself.
  if (pool.activity.load(std::memory_order_relaxed) != pool.lastSeenActivity ||
      pool.head != nullptr) {
    return;
  }
  KOLMMutexGuard g(mutex_);
  MovePoolToGlobal(pool);
  FillWaiters();
}

TSK_ReturnStatus KOLMMemSystem::Claim(size_t m, void* owner, uint64_t units, bool blocking,
                                      uint64_t* waitStartNs, bool* waited) {
  PrivatePool& pool = pools_[m];
  pool.Touch();
  // A claim queues behind existing waiters even when its units would fit, so small claims cannot
  // overtake a large one.
  if (pool.head == nullptr && units <= pool.available) {
    pool.available -= units;
    return TSK_OK;
  }
  if (!blocking) {
    return TSK_WOULD_BLOCK;
  }
  // Only a claim that may wait reads the clock; the fast path never waits.
  *waitStartNs = KOLMGetTimeSteadyNanoSec();
  Waiter self;
  self.units = units;
  self.owner = owner;
  Append(&pool.head, &pool.tail, &self);
  // The first in the queue has nobody ahead to wake it, so it fetches units itself. The head of a
  // non-empty queue is always the one refilling.
  if (pool.head != &self) {
    // Woken once: granted by the head, cancelled, or made the head.
    self.baton.Wait();
    pool.Touch();
    *waited = true;
    if (self.aborted) {
      return TSK_ABORTED;
    }
    if (!self.refill) {
      return TSK_OK;
    }
  }
  return Refill(pool, &self, waited);
}

// Swaps whatever the pool holds for one full transfer, then grants from the head on. With a
// transfer of 62, a pool of 10 available and 5 released and a claim of 20, 15 units go to the
// global pool, 62 come back and 42 remain. The caller's claim is covered because larger ones than
// a transfer are refused beforehand.
TSK_ReturnStatus KOLMMemSystem::Refill(PrivatePool& pool, Waiter* self, bool* waited) {
  mutex_.Lock();
  // Abort may have replaced this head while it waited for the mutex.
  if (self->aborted) {
    mutex_.Unlock();
    return TSK_ABORTED;
  }
  MovePoolToGlobal(pool);
  // The units just moved may complete earlier global waiters; nobody else
  // would wake them.
  FillWaiters();
  // Earlier global waiters keep their turn: a newcomer queues behind them even if enough units are
  // free.
  if (globalHead_ != nullptr || globalAvailable_ < transferUnits_) {
    Waiter global;
    global.units = transferUnits_;
    global.owner = self->owner;
    Append(&globalHead_, &globalTail_, &global);
    mutex_.Unlock();
    global.baton.Wait();
    pool.Touch();
    *waited = true;
    // An aborted entry was unlinked before FillWaiters reached it, so no units were deducted for
    // it and none go back.
    if (global.aborted) {
      return TSK_ABORTED;
    }
  } else {
    globalAvailable_ -= transferUnits_;
    bool flushNow = FlushWatermarkReached();
    mutex_.Unlock();
    // The callback runs after mutex_ is released, so it may itself return units.
    if (flushNow) {
      flush_();
    }
  }
  // Cancelled while fetching: the transfer goes back to the global pool, where
  // the head that Abort appointed (or any other global waiter) gets it.
  if (self->aborted) {
    KOLMMutexGuard g(mutex_);
    globalAvailable_ += transferUnits_;
    FillWaiters();
    return TSK_ABORTED;
  }
  pool.available += transferUnits_;
  while (Waiter* w = pool.head) {
    // The first waiter that does not fit stays linked as the new head and is woken to fetch the
    // next transfer; those behind it sleep on.
    if (w->units > pool.available) {
      w->refill = true;
      w->baton.Post();
      break;
    }
    pool.available -= w->units;
    pool.head = w->next;
    if (pool.head == nullptr) {
      pool.tail = nullptr;
    }
    if (w != self) {
      w->baton.Post();
    }
  }
  return TSK_OK;
}

void KOLMMemSystem::Unclaim(size_t m, uint64_t units) {
  PrivatePool& pool = pools_[m];
  // Returned units are kept apart from available and serve no local claim until they have passed
  // through the global pool. With a transfer of 62, returns of 30 and 30 stay here; a further 5
  // sends all 65 back.
  pool.released += units;
  if (pool.released >= transferUnits_ || globalOnly_) {
    KOLMMutexGuard g(mutex_);
    globalAvailable_ += pool.released;
    pool.released = 0;
    FillWaiters();
  }
  pool.Touch();
}

void KOLMMemSystem::RemoveLocalWaiters(size_t managerIndex, void* owner) {
  PrivatePool& pool = pools_[managerIndex];
  // The removed head was the one refilling, so its successor must take over or the queue would
  // sleep for good. REQUIRES: running on the pool's own manager.
  if (RemoveOwner(&pool.head, &pool.tail, owner) && pool.head != nullptr) {
    pool.head->refill = true;
    pool.head->baton.Post();
  }
}

void KOLMMemSystem::RemoveGlobalWaiters(void* owner) {
  KOLMMutexGuard g(mutex_);
  RemoveOwner(&globalHead_, &globalTail_, owner);
}

// Units still claimed show up as a positive difference. The cast makes a surplus negative: 1005
// units found out of 1000 are logged as -5.
void KOLMMemSystem::Exit() {
  uint64_t poolSum = 0;
  for (size_t i = 0; i < numPools_; i++) {
    poolSum += pools_[i].available + pools_[i].released;
  }
  uint64_t global = globalAvailable();
  uint64_t total = poolSum + global;
  if (total != numUnits_) {
    Log("Imbalance: %s: sum-of-pools: %lu -- globalAvail: %lu -- numUnits=%lu -- "
        "not-accounted-for=%ld\n",
        name_.c_str(), poolSum, global, numUnits_, static_cast<int64_t>(numUnits_ - total));
  }
}

// --- KOLMResourceManager ---

KOLMResourceManager::KOLMResourceManager(const char* name, uint64_t countStat, uint64_t timeStat)
    : memSystem_(name), countStat_(countStat), timeStat_(timeStat) {}

KOLMResourceManager::~KOLMResourceManager() {
  if (detector_.running()) {
    Reset();
  }
}

void KOLMResourceManager::Init(uint64_t numUnits, uint64_t reserveUnits,
                               std::function<void()> flush, bool globalOnly) {
  KOLMMemSystem& ms = memSystem_;
  size_t n = KOLMFiber_GetIOManagers();
  {
    KOLMMutexGuard g(ms.mutex_);
    // A quarter of each manager's share, rounded down: 1000 units on 4 managers give 62, while 15
    // units give 0 and every claim is refused. With globalOnly a transfer is the whole budget, so
    // a refill succeeds only when all units are back in the global pool.
    ms.transferUnits_ = globalOnly ? numUnits : (n == 0 ? 0 : (numUnits / n) / 4);
    ms.numUnits_ = numUnits;
    ms.reserveUnits_ = reserveUnits;
    ms.flush_ = std::move(flush);
    ms.globalOnly_ = globalOnly;
    ms.globalAvailable_ = numUnits;
  }
  ms.pools_ = std::make_unique<KOLMMemSystem::PrivatePool[]>(n);
  ms.numPools_ = n;
  // Started last, because the detector walks pools_ up to numPools_ at once.
  detector_.Start(&ms);
}

TSK_ReturnStatus KOLMResourceManager::Claim(void* owner, uint64_t units, bool blocking) {
  KOLMMemSystem& ms = memSystem_;
  // A claim beyond one transfer would be granted uncovered or never be served.
  size_t m = KOLMFiber_GetManagerIndex();
  if (units > ms.transferUnits_ || ms.transferUnits_ == 0 || m >= ms.numPools_) {
    Warning("ADM: %s: claim of %lu units can never be granted (transferUnits=%lu numPools=%zu)\n",
            ms.name_.c_str(), units, ms.transferUnits_, ms.numPools_);
    return TSK_NO_RESOURCES;
  }
  uint64_t start = 0;
  bool waited = false;
  TSK_ReturnStatus status = ms.Claim(m, owner, units, blocking, &start, &waited);
  // An aborted claim that waited is counted as well; one served from the pool or by an immediate
  // refill is not.
  if (waited) {
    NoteWait(m, units, start);
  }
  return status;
}

bool KOLMResourceManager::ClaimMemory(void* owner, uint64_t units, bool blocking) {
  return Claim(owner, units, blocking) == TSK_OK;
}

void KOLMResourceManager::NoteWait(size_t m, uint64_t units, uint64_t startNs) {
  uint64_t ns = KOLMGetTimeElapsedNSec(startNs);
  uint64_t* counters = KOLMGetStatCounters(static_cast<int>(m));
  counters[countStat_] += 1;
  counters[timeStat_] += ns;
  if (ns > kSlowWaitNs) {
    // Prints seconds and tenths, cut rather than rounded: 5340000000 ns reads 5.3.
    Warning("ADM_SLOW: %s: request waited %lu.%lu sec for numUnits=%lu\n", memSystem_.name_.c_str(),
            static_cast<uint64_t>(ns / 1000000000ULL),
            static_cast<uint64_t>((ns % 1000000000ULL) / 100000000ULL), units);
  }
}

// The units go to the pool of the calling manager, which need not be the one they were claimed on;
// only the overall sum has to balance.
void KOLMResourceManager::UnclaimMemory(void* owner, uint64_t units) {
  size_t m = KOLMFiber_GetManagerIndex();
  assert(m < memSystem_.numPools_);
  memSystem_.Unclaim(m, units);
}

// Cancels the owner's waiting claims; units already granted stay granted. The fibers are all
// started before the first Join, so the managers work side by side.
void KOLMResourceManager::Abort(void* owner) {
  KOLMMemSystem& ms = memSystem_;
  std::vector<KOLMFiber*> fibers;
  fibers.reserve(ms.numPools_);
  for (size_t i = 0; i < ms.numPools_; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        static_cast<int>(i), [&ms, i, owner] { ms.RemoveLocalWaiters(i, owner); },
        "adm-" + ms.name_ + "-remove-owner-"));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  // Comes after the local queues: a refilling head whose global entry is aborted returns without
  // unlinking itself from its pool, so it must be unlinked by then.
  ms.RemoveGlobalWaiters(owner);
}

void KOLMResourceManager::Reset() {
  // The detector reads the pools, so it has to end before they are freed. With numPools_ at 0
  // later claims are refused.
  detector_.Stop();
  // Leftover waiters live on their fibers' stacks; dropping the pools unlinks them.
  memSystem_.pools_.reset();
  memSystem_.numPools_ = 0;
}

void KOLMResourceManager::Exit() {
  detector_.Stop();
  memSystem_.Exit();
  exited_ = true;
}

void* KOLMResourceManager::NewRequesterId() {
  KOLMMutexGuard g(memSystem_.mutex_);
  // The number serves purely as a tag that is compared, never dereferenced.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(++memSystem_.ownerCounter_));
}

// --- KOLMResourceClaim ---

TSK_ReturnStatus KOLMResourceClaim::Claim(uint64_t units, bool blocking) {
  TSK_ReturnStatus status = manager_->Claim(owner_, units, blocking);
  if (status == TSK_OK) {
    held_ += units;
  }
  return status;
}

void KOLMResourceClaim::Return(uint64_t units) {
  assert(units <= held_);
  if (units == 0) {
    return;
  }
  manager_->UnclaimMemory(owner_, units);
  held_ -= units;
}

// held_ is passed by value, so lowering it inside Return does not change the amount returned.
void KOLMResourceClaim::ReturnAll() { Return(held_); }

// --- Process-wide controller of 9P request memory ---

KOLMResourceManager* KOLMGetMemoryManager() {
  return gMemoryManager.load(std::memory_order_acquire);
}

void KOLMSetMemoryManager(KOLMResourceManager* manager) {
  // Pairs with the acquire load in the getter, so a thread that sees the pointer also sees the
  // manager as set up before this call. Ownership stays with the caller.
  gMemoryManager.store(manager, std::memory_order_release);
}
