/*
 * Selection adds one to a manager's count in conns_ or tasks_, and release takes one away. Init
 * must size both vectors first: until then n_ is 0, selection answers 0 uncounted and release does
 * nothing. With pinning on, SelectFiberManager hands over to SelectPinnedLocked, which also counts
 * connections per store in pins_. The Locked methods rely on their caller holding mutex_.
 */
#include "kolm/manager/scheduler.h"

#include "kolm/manager/manager.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/fiber.h"

size_t Scheduler::UuidHash::operator()(const ZARNUUID& u) const {
  return CityHash_HashQuads(u.words, 2);
}

Scheduler::Scheduler() { mutex_.SetName("fiber-scheduler"); }

void Scheduler::Init(KOLMManager* manager, uint32_t numManagers) {
  KOLMMutexGuard guard(mutex_);
  manager_ = manager;
  n_ = numManagers != 0 ? numManagers : KOLMFiber_GetIOManagers();
  conns_.assign(n_, 0);
  tasks_.assign(n_, 0);
  pins_.clear();
}

void Scheduler::SetPinning(bool on) {
  KOLMMutexGuard guard(mutex_);
  pinning_ = on;
}

bool Scheduler::ReserveLocked() const {
  const bool reserveRoot = manager_ == nullptr || manager_->params.reserveRootManager;
  return reserveRoot && n_ == 8;
}

uint32_t Scheduler::SelectFiberManager(const ZARNUUID& domainRoot, const ZARNUUID& store,
                                       bool task) {
  KOLMMutexGuard guard(mutex_);
  if (n_ == 0) {
    return 0;
  }
  if (pinning_) {
    return SelectPinnedLocked(domainRoot, store, task);
  }
  const bool reserve = ReserveLocked();
  uint32_t best = 0;
  if (!(reserve && store == domainRoot)) {
    best = reserve ? 1 : 0;
    // Widened to 64 bits so that the sum of two 32-bit counts cannot wrap.
    uint64_t bestLoad = uint64_t{conns_[best]} + tasks_[best];
    // Stops at the first idle manager, as no load is below 0. Ties stay with the lowest index:
    // loads 2, 1, 1 choose manager 1.
    for (uint32_t i = best + 1; i < n_ && bestLoad != 0; i++) {
      const uint64_t load = uint64_t{conns_[i]} + tasks_[i];
      if (load < bestLoad) {
        best = i;
        bestLoad = load;
      }
    }
  }
  (task ? tasks_ : conns_)[best]++;
  return best;
}

uint32_t Scheduler::SelectPinnedLocked(const ZARNUUID& domainRoot, const ZARNUUID& store,
                                       bool task) {
  uint32_t index = 0;
  if (task) {
    index = KOLMFiber_OnManagerThread() ? KOLMFiber_GetManagerIndex() : 0;
    // Keeps the increment below inside the vectors when the caller's manager index is not below
    // n_.
    if (index >= n_) {
      index = 0;
    }
  } else {
    auto it = pins_.find(store);
    if (it != pins_.end()) {
      it->second.refCount++;
      index = it->second.mgrIdx;
    } else {
      const bool reserve = ReserveLocked();
      if (!(reserve && store == domainRoot)) {
        // A new pin goes by connections pinned per manager; conns_ and tasks_ play no part.
        std::vector<uint64_t> refs(n_, 0);
        for (const auto& [uuid, pin] : pins_) {
          refs[pin.mgrIdx] += pin.refCount;
        }
        index = reserve ? 1 : 0;
        for (uint32_t i = index + 1; i < n_; i++) {
          if (refs[i] < refs[index]) {
            index = i;
          }
        }
      }
      pins_[store] = Uuid2MgrIdxMapVal{index, 1};
    }
  }
  (task ? tasks_ : conns_)[index]++;
  return index;
}

void Scheduler::ReleaseFiberManager(uint32_t index, const ZARNUUID& store, bool task) {
  KOLMMutexGuard guard(mutex_);
  if (index >= n_) {
    return;
  }
  uint32_t& count = (task ? tasks_ : conns_)[index];
  // An unsigned count at 0 would wrap to 4294967295.
  if (count > 0) {
    count--;
  }
  if (pinning_ && !task) {
    auto it = pins_.find(store);
    if (it != pins_.end()) {
      // The last connection removes the pin, so the store's next one chooses a manager afresh.
      if (it->second.refCount <= 1) {
        pins_.erase(it);
      } else {
        it->second.refCount--;
      }
    }
  }
}

void Scheduler::GetConnPerMgr(std::vector<uint32_t>* out) {
  KOLMMutexGuard guard(mutex_);
  *out = conns_;
}

void Scheduler::GetTasksPerMgr(std::vector<uint32_t>* out) {
  KOLMMutexGuard guard(mutex_);
  *out = tasks_;
}
