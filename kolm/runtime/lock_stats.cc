/*
 * Accumulates acquisition, wait and hold figures for one lock and prints them as one line. An
 * acquisition is to be reported once the lock is held and a release before it is given up, because
 * the start time and the hold totals are plain fields. Exclusive holds are timed singly,
 * overlapping shared ones as a group.
 */
#include "kolm/runtime/lock_stats.h"

#include <algorithm>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"

void KOLMLockStats::CaptureLocked(KOLMLockType type, uint64_t lockTime, uint64_t waitTime) {
  int32_t now = holders.fetch_add(1, std::memory_order_acq_rel) + 1;
  acquisitions[type]++;
  if (waitTime != 0) {
    contended[type].fetch_add(1, std::memory_order_relaxed);
    waitNs[type].fetch_add(waitTime, std::memory_order_relaxed);
  }
  if (type == KOLM_LOCK_EXCL) {
    uint64_t me = KOLMFiber_GetCtxID();
    if (me != lastOwner) {
      ownerChanges++;
      lastOwner = me;
    }
    lockedAt = lockTime;
  } else if (now == 1) {
    // Only the first reader starts the clock, and the last one out stops it. Readers entering at
    // 100 and 150 and leaving at 200 and 300 record one hold of 200 ns.
    lockedAt = lockTime;
  }
}

void KOLMLockStats::CaptureUnlocked(KOLMLockType type) {
  int32_t left = holders.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (type == KOLM_LOCK_SHARED && left > 0) {
    return;
  }
  uint64_t held = KOLMGetTimeElapsedNSec(lockedAt);
  holdNs[type] += held;
  maxHoldNs[type] = std::max(maxHoldNs[type], held);
  lastOwner = 0;
}

void KOLMLockStats::Log() const {
  const bool isMutex = kind == KOLMLockStatsMutexKind;
  // A mutex has only the exclusive slot, index 0.
  const int types = isMutex ? 1 : 2;
  uint64_t acq = 0, cont = 0, wait = 0, hold = 0, maxHold = 0;
  for (int t = 0; t < types; t++) {
    acq += acquisitions[t];
    cont += contended[t].load(std::memory_order_relaxed);
    wait += waitNs[t].load(std::memory_order_relaxed);
    hold += holdNs[t];
    maxHold = std::max(maxHold, maxHoldNs[t]);
  }
  // Nanoseconds per millisecond: 3000000 ns waited over 2 acquisitions print as 3.000 in total and
  // 1.500 on average.
  const double ms = 1000000.0;
  ::Log("%s %s 0x%p %u %u %u %.3f %.3f %.3f %.3f %.3f\n", isMutex ? "MUTEX" : "RWLOCK", name, lock,
        static_cast<unsigned>(acq), ownerChanges, static_cast<unsigned>(cont), wait / ms,
        acq ? wait / ms / acq : 0.0, hold / ms, acq ? hold / ms / acq : 0.0, maxHold / ms);
}
