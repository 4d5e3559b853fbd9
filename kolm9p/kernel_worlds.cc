// Mutexes, semaphores and worlds of the kernel stand-in.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/semaphore.h"
#include "kolm/runtime/thread.h"
#include "kolm9p/kernel_internal.h"
#include "kolm9p/kernel_services.h"

namespace {

// `heap` and `charge` are kept so that the destroy can give back exactly what the create charged.
struct Mutex {
  std::string name;
  TSK_HeapID heap = nullptr;
  void* charge = nullptr;
  TSK_LockDomainID domain = TSK_INVALID_HANDLE_ID;
  uint32_t rank = 0;
  KOLMMutex mutex;
};

struct Sema {
  explicit Sema(unsigned count) : sema(count) {}
  TSK_HeapID heap = nullptr;
  void* charge = nullptr;
  KOLMSemaphore sema;
};

// Ranks of the mutexes the calling thread holds, with their domains.
thread_local std::vector<std::pair<TSK_LockDomainID, uint32_t>> heldMutexes;

// Shared between the table, the thread's own closure and `currentWorld`, so the record outlives
// its removal from the table while the thread still uses it. Records made for threads that weren't
// created as worlds have no `thread` and never enter the table.
struct World {
  TSK_WorldID id = 0;
  std::string name;
  TSK_HeapID heap = nullptr;
  void* charge = nullptr;
  std::atomic<bool> destroyed{false};
  std::unique_ptr<KOLMThread> thread;
};

// One event's waits. A wait sleeps until the generation moves on, so a
// wake-up after the wait registered is never missed; a wake-up reaches only
// the waiters of its own event.
struct Event {
  // Changed under `Worlds::mutex`, as is `waiters`. A waiter compares it with the value it saw on
  // entry.
  uint64_t generation = 0;
  uint32_t waiters = 0;
  std::condition_variable changed;
};

// Worlds and their waits.
struct Worlds {
  std::mutex mutex;
  // Over `mutexes` and `semas`, which every lock and unlock reads; taken
  // after `mutex`.
  std::shared_mutex handles;
  std::map<TSK_WorldID, std::shared_ptr<World>> worlds;
  // Never erased: a waiter keeps a reference to its entry.
  std::map<const void*, Event> events;
  // Counts returns from a sleep that found neither a new generation nor a destroyed world.
  uint64_t futileWakeups = 0;
  std::map<uint32_t, Mutex*> mutexes;
  std::map<uint32_t, Sema*> semas;
  // One counter numbers mutexes, semaphores and worlds, so a handle of one kind isn't found in
  // another kind's table.
  uint32_t nextId = 1000;
};

// Allocated once and never freed, so threads still running during process exit can go on using the
// tables.
Worlds& W() {
  static Worlds* worlds = new Worlds;
  return *worlds;
}

thread_local std::shared_ptr<World> currentWorld;

// A thread not created as a world gets a record of its own on first use.
// REQUIRES: W().mutex held.
std::shared_ptr<World> CurrentWorldLocked() {
  if (currentWorld == nullptr) {
    currentWorld = std::make_shared<World>();
    currentWorld->id = W().nextId++;
  }
  return currentWorld;
}

// The shared lock covers the lookup, not the use of the result. Callers must not destroy a mutex
// that another thread may still be locking or unlocking.
Mutex* MutexOf(TSK_MutexHandle handle) {
  std::shared_lock<std::shared_mutex> guard(W().handles);
  auto it = W().mutexes.find(handle);
  if (it == W().mutexes.end()) {
    Panic("mutex %u does not exist\n", handle);
  }
  return it->second;
}

Sema* SemaOf(TSK_SemaHandle handle) {
  std::shared_lock<std::shared_mutex> guard(W().handles);
  auto it = W().semas.find(handle);
  if (it == W().semas.end()) {
    Panic("semaphore %u does not exist\n", handle);
  }
  return it->second;
}

}  // namespace

TSK_ReturnStatus tsk_MutexCreate(const TSK_MutexProps* props, TSK_MutexHandle* handle) {
  *handle = TSK_INVALID_HANDLE_ID;
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("tsk_MutexCreate", &status)) {
    return status;
  }
  // The charge stands for the object's memory in the caller's heap; the object itself comes from
  // `new`. Without a charge nothing has been allocated yet, so returning needs no cleanup.
  void* charge = KOLM9PKernelCharge(props->heap);
  if (charge == nullptr) {
    return TSK_NO_MEMORY;
  }
  auto* mutex = new Mutex;
  mutex->name = props->name.string;
  mutex->heap = props->heap;
  mutex->charge = charge;
  mutex->domain = props->domain;
  mutex->rank = props->rank;
  std::lock_guard<std::mutex> guard(W().mutex);
  uint32_t id = W().nextId++;
  // Taken after `W().mutex`, in the order the struct asks for. The object is fully filled in
  // before lookups can find it.
  std::unique_lock<std::shared_mutex> handles(W().handles);
  W().mutexes[id] = mutex;
  *handle = id;
  return TSK_OK;
}

// An unknown handle is ignored here, while locking one panics. The entry leaves the table first,
// so a later lookup can't return the pointer being deleted.
void tsk_MutexDestroy(TSK_MutexHandle handle) {
  Mutex* mutex = nullptr;
  {
    std::unique_lock<std::shared_mutex> handles(W().handles);
    auto it = W().mutexes.find(handle);
    if (it == W().mutexes.end()) {
      return;
    }
    mutex = it->second;
    W().mutexes.erase(it);
  }
  KOLM9PKernelUncharge(mutex->heap, mutex->charge);
  delete mutex;
}

void tsk_MutexLock(TSK_MutexHandle handle) {
  Mutex* mutex = MutexOf(handle);
  tsk_AssertMaySleep("tsk_MutexLock");
  // Within one domain ranks must strictly rise: holding rank 3, a thread may take rank 4, but 3 or
  // 2 panics, which also catches taking the same mutex twice. Other domains aren't compared. The
  // check precedes the lock, so a wrong order is reported instead of possibly deadlocking.
  for (const auto& [domain, rank] : heldMutexes) {
    if (domain == mutex->domain && rank >= mutex->rank) {
      Panic("mutex %s (rank %u) taken while holding rank %u\n", mutex->name.c_str(), mutex->rank,
            rank);
    }
  }
  mutex->mutex.Lock();
  heldMutexes.emplace_back(mutex->domain, mutex->rank);
}

void tsk_MutexUnlock(TSK_MutexHandle handle) {
  Mutex* mutex = MutexOf(handle);
  auto it = std::find(heldMutexes.rbegin(), heldMutexes.rend(),
                      std::make_pair(mutex->domain, mutex->rank));
  if (it == heldMutexes.rend()) {
    Panic("mutex %s released but not held\n", mutex->name.c_str());
  }
  // A reverse iterator's base() is one element further on, hence the step first. With ranks 1, 3,
  // 5 held and 3 released, `it.base()` is the 5 and `next(it).base()` is the 3. Releases therefore
  // need not follow the reverse order of locking.
  heldMutexes.erase(std::next(it).base());
  mutex->mutex.Unlock();
}

TSK_ReturnStatus tsk_SemaCreate(const char* name, TSK_ModuleID module, TSK_HeapID heap,
                                uint32_t count, TSK_SemaHandle* handle) {
  *handle = TSK_INVALID_HANDLE_ID;
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("tsk_SemaCreate", &status)) {
    return status;
  }
  void* charge = KOLM9PKernelCharge(heap);
  if (charge == nullptr) {
    return TSK_NO_MEMORY;
  }
  auto* sema = new Sema(count);
  sema->heap = heap;
  sema->charge = charge;
  std::lock_guard<std::mutex> guard(W().mutex);
  uint32_t id = W().nextId++;
  std::unique_lock<std::shared_mutex> handles(W().handles);
  W().semas[id] = sema;
  *handle = id;
  return TSK_OK;
}

void tsk_SemaDestroy(TSK_SemaHandle handle) {
  Sema* sema = nullptr;
  {
    std::unique_lock<std::shared_mutex> handles(W().handles);
    auto it = W().semas.find(handle);
    if (it == W().semas.end()) {
      return;
    }
    sema = it->second;
    W().semas.erase(it);
  }
  KOLM9PKernelUncharge(sema->heap, sema->charge);
  delete sema;
}

void tsk_SemaLock(TSK_SemaHandle handle) {
  Sema* sema = SemaOf(handle);
  tsk_AssertMaySleep("tsk_SemaLock");
  sema->sema.Wait();
}

// Neither this nor the try-lock waits for a count, so they skip the may-sleep check that
// tsk_SemaLock makes.
void tsk_SemaUnlock(TSK_SemaHandle handle) { SemaOf(handle)->sema.Post(); }

bool tsk_SemaTryLock(TSK_SemaHandle handle) { return SemaOf(handle)->sema.TryWait(); }

TSK_ReturnStatus tsk_WorldCreate(const TSK_WorldProps* props, TSK_WorldID* id) {
  *id = 0;
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("tsk_WorldCreate", &status)) {
    return status;
  }
  void* charge = KOLM9PKernelCharge(props->heap);
  if (charge == nullptr) {
    return TSK_NO_MEMORY;
  }
  auto world = std::make_shared<World>();
  world->name = props->name.string;
  world->heap = props->heap;
  world->charge = charge;
  TSK_WorldFn fn = props->fn;
  void* data = props->data;
  // The record is in the table before the thread runs, so that a destroy
  // right after the creation reaches it; the thread starts once the lock is
  // released.
  std::lock_guard<std::mutex> guard(W().mutex);
  world->id = W().nextId++;
  W().worlds[world->id] = world;
  try {
    world->thread = std::make_unique<KOLMThread>([world, fn, data] {
      {
        // Blocks until the creator leaves tsk_WorldCreate, so `world->thread` and the caller's
        // `*id` are set before `fn` runs.
        std::lock_guard<std::mutex> g(W().mutex);
        currentWorld = world;
      }
      fn(data);
      currentWorld.reset();
    });
  } catch (...) {
    // The thread couldn't be started: the entry and the charge are undone, and `*id` stays 0.
    W().worlds.erase(world->id);
    KOLM9PKernelUncharge(world->heap, world->charge);
    return TSK_NO_RESOURCES;
  }
  *id = world->id;
  return TSK_OK;
}

// Marks the world and wakes it, but doesn't stop or remove it. The function must notice, through
// TSK_DRAINED or KOLM9PKernelWorldDestroyed, and return; the entry stays until
// tsk_WorldWaitForDeath takes it out.
TSK_ReturnStatus tsk_WorldDestroy(TSK_WorldID id) {
  std::lock_guard<std::mutex> guard(W().mutex);
  auto it = W().worlds.find(id);
  if (it == W().worlds.end()) {
    return TSK_NOT_FOUND;
  }
  it->second->destroyed = true;
  // The world may wait on any event.
  for (auto& [event, state] : W().events) {
    if (state.waiters != 0) {
      state.changed.notify_all();
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus tsk_WorldWaitForDeath(TSK_WorldID id) {
  tsk_AssertMaySleep("tsk_WorldWaitForDeath");
  std::shared_ptr<World> world;
  {
    std::lock_guard<std::mutex> guard(W().mutex);
    auto it = W().worlds.find(id);
    if (it == W().worlds.end()) {
      return TSK_NOT_FOUND;
    }
    world = it->second;
    // Removing the entry under the lock lets one caller join; a second one gets TSK_NOT_FOUND.
    W().worlds.erase(it);
  }
  // Joined without `W().mutex`, which the dying world may need to start up or to leave a wait. A
  // caller that wants the world to end must call tsk_WorldDestroy first, since this only waits.
  world->thread->Join();
  KOLM9PKernelUncharge(world->heap, world->charge);
  world->charge = nullptr;
  return TSK_OK;
}

TSK_WorldID tsk_WorldGetID() {
  // A thread's own record: set once, read without the lock after.
  if (currentWorld != nullptr) {
    return currentWorld->id;
  }
  std::lock_guard<std::mutex> guard(W().mutex);
  return CurrentWorldLocked()->id;
}

// The caller's spin lock is released before sleeping and not taken again on return, whatever the
// status. A timeout of 0 waits without limit.
TSK_ReturnStatus tsk_WorldWait(const void* event, TSK_SpinlockHandle lock, const char* reason,
                               uint64_t timeoutMs) {
  int mayHold = 0;
  if (lock != TSK_INVALID_HANDLE_ID) {
    std::string name;
    if (!KOLM9PKernelHoldsSpinlock(lock, &name)) {
      Panic("tsk_WorldWait (%s): spin lock %s is not held\n", reason, name.c_str());
    }
    mayHold = 1;
  }
  // The lock handed over is the one spin lock allowed; any further one would stay held during the
  // sleep.
  if (tsk_SpinlocksHeld() > mayHold) {
    Panic("tsk_WorldWait (%s) may sleep but %d spin locks are held\n", reason, tsk_SpinlocksHeld());
  }
  std::unique_lock<std::mutex> guard(W().mutex);
  std::shared_ptr<World> world = CurrentWorldLocked();
  Event& state = W().events[event];
  // Read before the spin lock is dropped. A waker that changes its condition under that lock and
  // then calls tsk_WorldWakeup needs `W().mutex`, so its increment comes after this read and the
  // wait sees it.
  uint64_t generation = state.generation;
  if (lock != TSK_INVALID_HANDLE_ID) {
    tsk_SpinlockUnlock(lock);
  }
  auto woken = [&] { return world->destroyed || state.generation != generation; };
  // Fixed once, so futile wake-ups don't stretch the total wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  state.waiters++;
  while (!woken()) {
    if (timeoutMs == 0) {
      state.changed.wait(guard);
    } else if (state.changed.wait_until(guard, deadline) == std::cv_status::timeout) {
      // A wake-up or destroy that arrived along with the timeout wins: the wait then doesn't
      // report TSK_TIMEOUT.
      timedOut = !woken();
      break;
    }
    if (!woken()) {
      W().futileWakeups++;
    }
  }
  state.waiters--;
  if (timedOut) {
    return TSK_TIMEOUT;
  }
  // Destruction takes precedence over a wake-up, so a destroyed world gets TSK_DRAINED even if its
  // event fired too.
  return world->destroyed ? TSK_DRAINED : TSK_OK;
}

void tsk_WorldWakeup(const void* event) {
  std::lock_guard<std::mutex> guard(W().mutex);
  Event& state = W().events[event];
  // Advances even with nobody waiting. A wait that starts later reads the new value and sleeps, so
  // wake-ups aren't saved up for it.
  state.generation++;
  if (state.waiters != 0) {
    state.changed.notify_all();
  }
}

uint32_t tsk_TestWorldWaiters(const void* event) {
  std::lock_guard<std::mutex> guard(W().mutex);
  auto it = W().events.find(event);
  return it == W().events.end() ? 0 : it->second.waiters;
}

uint64_t tsk_TestWorldFutileWakeups() {
  std::lock_guard<std::mutex> guard(W().mutex);
  return W().futileWakeups;
}

// False for a thread that has no record yet. The flag is atomic because this reads it without
// `W().mutex`.
bool KOLM9PKernelWorldDestroyed() {
  return currentWorld != nullptr && currentWorld->destroyed.load();
}
