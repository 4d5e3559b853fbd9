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

#include "kolm/runtime/clock.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/data_bitmap.h"

class KOLMFiber;
class KOLMStoreContext;

// The unmapper's statistics record, copied and cleared whole under the lock
// "UnmapStat". All counters start at zero.
struct KOLMUnmapperStats {
  static constexpr int kTimeBuckets = 9;
  static constexpr int kSizeBuckets = 10;
  static constexpr int kRing = 10;

  uint8_t enabled = 0;
  uint8_t longIdle = 0;  // the pass interval is above 10000 ms
  uint64_t sumBlockIdx = 0;
  uint64_t blockIdx = 0;
  uint64_t uptime = 0;  // seconds
  uint64_t bitmapsScanned = 0;
  uint64_t numRuns = 0;
  uint64_t numRescans = 0;
  uint64_t unmappedSize = 0;   // MiB attempted
  uint64_t failedSize = 0;     // MiB that failed, rounded up
  uint64_t totalReadTime = 0;  // microseconds
  uint64_t totalUnmapTime = 0;
  uint64_t maxReadTime = 0;
  uint64_t maxUnmapTime = 0;
  uint64_t metadataReadTimeUsec[kTimeBuckets] = {};
  uint64_t unmapLatUsec[kTimeBuckets] = {};
  uint64_t unmapSizeMB[kSizeBuckets] = {};
  // The last kRing passes; the cursor beside the record names the slot the
  // next pass writes, so the oldest.
  uint64_t readTimeRing[kRing] = {};   // microseconds
  uint64_t unmapLatRing[kRing] = {};   // microseconds
  uint64_t unmapSizeRing[kRing] = {};  // MiB
  // The unmap results of the DataPayload, per object.
  uint32_t errCount = 0;
  uint32_t successCount = 0;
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

  // A copy of the statistics record and, when `cursor` is set, the ring
  // cursor (0 to kRing - 1), taken together under "UnmapStat".
  void GetStats(KOLMUnmapperStats* stats, uint32_t* cursor = nullptr);
  KOLMUnmapperStats GetStats();
  // Zeroes the whole record; the ring cursor stays.
  void ResetStats();

  // What one pass did.
  struct Pass {
    bool enabled = true;
    uint64_t intervalMs = 0;  // waited before the pass
    uint64_t uptimeSec = 0;
    uint64_t sumBlockIdx = 0;
    uint64_t blockIdx = 0;
    uint32_t bitmaps = 0;  // slots used
    bool rescan = false;   // reached the last summary block
    uint64_t bytes = 0;    // attempted
    uint64_t readUsec = 0;
    uint64_t passUsec = 0;
  };
  // Counts a pass into the record and, after every 30th pass and after each
  // pass whose interval was above kShortIntervalMs, has the store context
  // report the record (ReportUnmapStats, with no lock held). The fiber calls
  // it after every pass; tests call it to stand in for passes.
  void EndPass(const Pass& pass);

  // Tests: the window as a pass would set it.
  void SetWindowForTest(bool working, uint64_t sumBlockIdx, uint64_t blockIdx);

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

  KOLMMutex statsMutex_;  // "UnmapStat"
  KOLMUnmapperStats stats_;
  uint32_t ringCursor_ = 0;
  int passesSinceReport_ = 0;
};
