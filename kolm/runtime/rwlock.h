// KOLMRWLock: a writer-preferring reader-writer lock usable from fibers and
// plain threads. A queued writer makes later readers wait; a writer's release
// admits the readers that queued before it, so neither side starves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kolm/platform/log.h"

struct KOLMRWLockInner;

class KOLMRWLock {
 public:
  KOLMRWLock();
  ~KOLMRWLock();
  KOLMRWLock(const KOLMRWLock&) = delete;
  KOLMRWLock& operator=(const KOLMRWLock&) = delete;

  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();
  bool IsWriteLockedBySelf() const;
  void SetName(const char* fmt, ...) KOLM_PRINTF(2, 3) {}

 private:
  std::unique_ptr<KOLMRWLockInner> inner_;
  // The writer, for IsWriteLockedBySelf; others read it while it changes,
  // hence relaxed atomics. A holder reads back its own store.
  std::atomic<uint64_t> owner_{0};
  std::atomic<uint64_t> ownerFiber_{0};
};

// Scoped shared and exclusive holds.
class KOLMReadGuard {
 public:
  explicit KOLMReadGuard(KOLMRWLock& l) : l_(l) { l_.ReadLock(); }
  ~KOLMReadGuard() { l_.ReadUnlock(); }
  KOLMReadGuard(const KOLMReadGuard&) = delete;
  KOLMReadGuard& operator=(const KOLMReadGuard&) = delete;

 private:
  KOLMRWLock& l_;
};

class KOLMWriteGuard {
 public:
  explicit KOLMWriteGuard(KOLMRWLock& l) : l_(l) { l_.WriteLock(); }
  ~KOLMWriteGuard() { l_.WriteUnlock(); }
  KOLMWriteGuard(const KOLMWriteGuard&) = delete;
  KOLMWriteGuard& operator=(const KOLMWriteGuard&) = delete;

 private:
  KOLMRWLock& l_;
};
