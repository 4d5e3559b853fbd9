// KOLMLockStats: contention record of one observed lock (acquisitions, owner
// changes, waits, hold times), for lock instrumentation. The holder, contention
// and wait counters are atomic; the rest is written by the lock holder.
#pragma once

#include <atomic>
#include <cstdint>

enum KOLMLockType : unsigned { KOLM_LOCK_EXCL = 0, KOLM_LOCK_SHARED = 1 };

// Type tags: the eight bytes, most significant first, spell the kind.
constexpr uint64_t KOLMLockStatsMutexKind = 0x4b4f4c4d4d555458ULL;   // "KOLMMUTX"
constexpr uint64_t KOLMLockStatsRWLockKind = 0x4b4f4c4d52574c4bULL;  // "KOLMRWLK"

struct KOLMLockStats {
  uint64_t kind = KOLMLockStatsMutexKind;
  uint64_t lastOwner = 0;
  char name[32] = {};
  const void* lock = nullptr;
  std::atomic<int32_t> holders{0};
  uint64_t lockedAt = 0;
  uint32_t ownerChanges = 0;
  uint32_t acquisitions[2] = {};
  uint64_t holdNs[2] = {};
  uint64_t maxHoldNs[2] = {};
  std::atomic<uint32_t> contended[2] = {};
  std::atomic<uint64_t> waitNs[2] = {};

  // lockTime: steady-clock nanoseconds of the acquisition; waitTime: ns waited.
  void CaptureLocked(KOLMLockType type, uint64_t lockTime, uint64_t waitTime);
  void CaptureUnlocked(KOLMLockType type);
  void Log() const;
};
