// KOLMGarbageCollector: the server's fiber that frees what was removed while
// still in use. Such objects wait in each volume's hidden "unlinked"
// directory (object 4); every pass opens each volume's live snapshot in turn
// through the registry, walks "unlinked" and the directories below it,
// queues the objects no fid holds and deletes them through the handle, the
// entries of a directory before the directory. Pending attribute values
// ("<id>x" in "unlinked") go only once no fid holds them and they have not
// changed for the unsafe delay. The first pass waits until the server has
// run for the unsafe delay; passes start on multiples of the interval.
//
// The count check and the deletion of an object are one step: the object is
// marked on the snapshot descriptor under its count mutex, so that an open
// of it fails until the deletion has ended.
//
// Thread-safe: the mutex "GarbageCollector" guards the flags, the state and
// the counters tests wait on; the walk's stack, queue, skipped map and
// statistics belong to the one fiber (or the caller of RunPass on an
// unstarted collector).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/runtime/clock.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMFiber;
class KOLMVolContext;
class VolHandle;

// A directory of the walk: its id and name, where its next read starts,
// and whether anything below it stays (then it is not deleted).
struct KOLMDeleteDirInfo {
  uint64_t dirObjId = 0;
  std::string name;
  uint64_t cookie = 0;
  bool incomplete = false;
};

// An object queued for deletion: the directory naming it, the object, the name.
struct KOLMUnlinkObjInfo {
  uint64_t parentDirObjId = 0;
  uint64_t objId = 0;
  std::string name;
};

class KOLMGarbageCollector {
 public:
  static constexpr size_t kMaxSkippedObjs = 1000;
  static constexpr uint32_t kReaddirBytes = 16384;
  // Files above this size are truncated before they are deleted.
  static constexpr uint64_t kTruncateAboveBytes = 0x400000;
  static constexpr uint32_t kReportIntervalSec = 600;

  // The clocks the collector reads: steady time, and wall seconds since the
  // epoch (the ages of pending attribute values). Replaceable by tests.
  struct Clock {
    std::function<KOLMClock::time_point()> steadyNow;
    std::function<uint64_t()> wallNowSec;
    static Clock System();
  };
  // What the collector needs of its server beyond the volume context.
  struct Env {
    Clock clock = Clock::System();
    // The server's start, on the steady clock.
    KOLMClock::time_point startTime{};
    // False once the server stops serving; no work starts then.
    std::function<bool()> isRunning;
  };

  // Where the fiber stands.
  enum class State { kIdle, kWaitingForDelay, kScanning, kSleeping, kStopped };

  KOLMGarbageCollector(KOLMVolContext* server, Env env);
  // REQUIRES: stopped (or never started).
  ~KOLMGarbageCollector();
  KOLMGarbageCollector(const KOLMGarbageCollector&) = delete;
  KOLMGarbageCollector& operator=(const KOLMGarbageCollector&) = delete;

  // Starts the fiber "<server>-gc" on a manager the server selects; nothing
  // when it runs already.
  void Start();
  // Asks the fiber to stop, waits until it has acknowledged, joins it and
  // gives its manager back; nothing when no fiber was started.
  void Stop();
  bool ShouldStop(uint64_t counter = 0);

  // The fiber's body.
  void Run();
  // One pass over every volume: each one's live snapshot opened, collected
  // and closed. A volume that does not open is left for the next pass.
  // Run calls it; tests call it on an unstarted collector.
  void RunPass();
  // Walks on from the top of the directory stack, queueing what can go,
  // until the queue is full or the walk of "unlinked" is done.
  void EnqueueObjsFromUnlinkedDir(VolHandle* handle);
  // Deletes the queued objects in order, then empties the queue.
  void DelObjsFromUnlinkQueue(VolHandle* handle);
  // True when the object was deleted.
  bool DelUnlinkedObj(VolHandle* handle, const KOLMUnlinkObjInfo& entry);
  // Logs the period's counters, the totals and the skipped objects, then
  // starts a new period.
  void ReportStat(uint32_t intervalSec);
  // An object left where it is with `count` open references: added while
  // the map has room, updated when present.
  void SkipObj(uint64_t objId, int32_t count);

  // ---- for tests ----
  // Wakes the fiber from its current wait, so that it reads the clock again.
  void Kick();
  // Blocks until pred(state, passes, delay checks) holds, reading it under
  // the mutex after every change of the three.
  void WaitFor(const std::function<bool(State, uint64_t, uint64_t)>& pred);
  // Called on the collecting fiber, with no lock held: before the count
  // check of a queued object, once it is marked, and just before its
  // delete call (after a truncation).
  enum class HookPoint { kBeforeMark, kMarked, kBeforeDelete };
  using Hook = std::function<void(HookPoint, VolHandle*, const KOLMUnlinkObjInfo&)>;
  void SetTestHook(Hook hook) { hook_ = std::move(hook); }

  struct Stats {
    uint64_t numEnqueuedObjs = 0;
    uint64_t numDeletedObjs = 0;
    uint64_t numDeletedBytes = 0;
    uint64_t errCount = 0;
  };
  // The period's counters (since the last report) and the totals.
  Stats PeriodStats() const { return period_; }
  Stats TotalStats() const { return total_; }
  uint64_t MaxDeletedObjSize() const { return maxDeletedObjSize_; }
  const std::map<uint64_t, int32_t>& SkippedObjs() const { return skippedObjs_; }

 private:
  // Waits (under the mutex) on the wake condition until `deadline` on the
  // collector's clock or a stop.
  void SleepUntil(KOLMClock::time_point deadline, State state);
  void SetState(State state);
  bool Running() const { return !env_.isRunning || env_.isRunning(); }
  bool QueueFull() const;
  void CountError();
  void RunHook(HookPoint point, VolHandle* handle, const KOLMUnlinkObjInfo& entry) {
    if (hook_) {
      hook_(point, handle, entry);
    }
  }

  KOLMVolContext* const server_;
  const Env env_;
  const char* const name_;
  int managerIndex_ = -1;
  KOLMFiber* fiber_ = nullptr;

  mutable KOLMMutex mutex_;  // "GarbageCollector"
  KOLMCond wakeCond_;        // wakes the fiber
  KOLMCond stopCond_;        // Stop waits on it
  KOLMCond progressCond_;    // WaitFor waits on it
  // Under mutex_.
  bool stopRequested_ = false;
  bool stopped_ = false;
  State state_ = State::kIdle;
  uint64_t passes_ = 0;
  uint64_t delayChecks_ = 0;

  // The walk, on the collecting fiber.
  bool passComplete_ = false;
  std::vector<KOLMDeleteDirInfo> dirStack_;
  std::deque<KOLMUnlinkObjInfo> unlinkQueue_;
  // Directories of this volume's walk that keep an entry, so stay too.
  std::set<uint64_t> blockedDirs_;
  std::map<uint64_t, int32_t> skippedObjs_;
  Stats period_;
  Stats total_;
  uint64_t maxDeletedObjSize_ = 0;
  Hook hook_;
};
