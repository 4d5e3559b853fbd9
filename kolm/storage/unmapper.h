// KOLMUnmapper: the per-server background fiber that walks the data store's
// bitmaps, four bitmap blocks at a time, and has the DataPayload unmap the
// freed 512-block groups from the backing objects. Its unmap mutex also
// carries the protocol with data-block allocation (which keeps out of the
// window while a pass works) and with the logical log's record writes (which
// wait while a pass reads the bitmaps). Thread-safe: every field is guarded
// by the unmap mutex, the statistics by their own mutex; the two are never
// held together.
#pragma once

#include <cstdint>
#include <ostream>

#include "kolm/storage/data_bitmap.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

class KOLMFiber;
class KOLMStoreContext;

struct KOLMUnmapperStats {
  static constexpr int kTimeBuckets = 9;
  static constexpr int kSizeBuckets = 10;
  static constexpr int kRing = 10;

  bool enabled = false;
  bool longIdle = false;
  uint64_t uptime = 0;  // seconds
  uint64_t sumBlockIdx = 0;
  uint64_t blockIdx = 0;
  uint64_t bitmapsScanned = 0;
  uint64_t numRuns = 0;
  uint64_t numRescans = 0;
  uint64_t unmappedSize = 0;  // MiB
  uint64_t totalReadTime = 0;  // microseconds
  uint64_t totalUnmapTime = 0;
  uint64_t maxReadTime = 0;
  uint64_t maxUnmapTime = 0;
  uint64_t metadataReadTimeUsec[kTimeBuckets] = {};
  uint64_t unmapLatUsec[kTimeBuckets] = {};
  uint64_t unmapSizeMB[kSizeBuckets] = {};
  struct Pass {
    uint64_t readTime = 0;
    uint64_t passTime = 0;
    uint64_t mib = 0;
  };
  Pass ring[kRing];
  int ringNext = 0;
  // The unmap results of the DataPayload.
  uint64_t errCount = 0;
  uint64_t failedSize = 0;  // MiB, rounded up
  uint64_t successCount = 0;
};

class KOLMUnmapper : public KOLMAllocationGate {
 public:
  static constexpr uint32_t kWindowBitmaps = KOLMUnmapWindow::kBitmaps;
  static constexpr uint64_t kShortIntervalMs = 10000;
  static constexpr uint64_t kLongIntervalMs = 600000;

  // The window allocation keeps out of while `working`.
  using Window = KOLMUnmapWindow;

  explicit KOLMUnmapper(KOLMStoreContext* server);
  // REQUIRES: stopped.
  ~KOLMUnmapper() = default;
  KOLMUnmapper(const KOLMUnmapper&) = delete;
  KOLMUnmapper& operator=(const KOLMUnmapper&) = delete;

  // Starts the fiber "<server>-unmap" when enabled; nothing otherwise or when
  // it runs already.
  void Start();
  // Asks the fiber to stop, waits for it, joins it and resets the fields, so
  // that Start may run again; returns at once without a fiber.
  void Stop();
  void SetEnabled(bool enabled);
  bool IsRunning();
  const char* GetLogStr() const;

  // Data-block allocation: one more in flight, and the window to keep out
  // of; EndAllocation wakes a pass that waits for quiet.
  Window BeginAllocation() override;
  void EndAllocation() override;
  // The logical log around a record write: waits while a pass reads the
  // bitmaps.
  void BeginLogging();
  void EndLogging();

  // The interval between passes.
  uint64_t GetIntervalMs();
  void SetIntervalMs(uint64_t ms);
  // What one DataPayload unmap call did.
  void AddUnmapResults(uint64_t failures, uint64_t objects, uint64_t failedBytes);

  KOLMUnmapperStats GetStats();
  // Tests: the window as a pass would set it.
  void SetWindowForTest(bool working, uint64_t sumBlockIdx, uint64_t blockIdx);
  // The statistics lines, to `out` or the log when null.
  void PrintStats(std::ostream* out);

 private:
  void Run();
  // Under the mutex.
  bool ShouldStopLocked() const;

  bool enabled_ = true;
  uint64_t sumBlockIdx_ = 0;
  uint64_t blockIdx_ = 0;
  int64_t allocsInFlight_ = 0;
  bool reading_ = false;
  bool working_ = false;
  bool logging_ = false;
  KOLMFiber* fiber_ = nullptr;
  bool stopRequested_ = false;
  bool exited_ = false;
  KOLMCond exitCond_;
  KOLMStoreContext* server_;
  uint32_t managerIndex_ = UINT32_MAX;
  uint64_t intervalMs_ = kShortIntervalMs;
  KOLMMutex mutex_;  // "unmap"
  KOLMCond wakeCond_;
  KOLMCond sleepCond_;
  KOLMClock::time_point startTime_{};

  KOLMMutex statsMutex_;
  KOLMUnmapperStats stats_;
};
