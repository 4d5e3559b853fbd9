/*
 * Removes, from one background fiber, the objects left in the "unlinked" directory of a store's
 * volumes once nothing holds them open. After a start delay the fiber makes pass after pass: it
 * lists the volumes, opens them one by one, and alternates between filling a bounded queue from a
 * depth-first walk and emptying that queue by deletion. The walk's stack, the queue and the set of
 * blocked directories are members, so a walk goes on where the last batch stopped. The mutex
 * guards the stop flags, the state and the progress counters, and three conditions serve the
 * sleeping fiber, a caller in Stop and a caller in WaitFor.
 */
#include "kolm/volume/garbage_collector.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "kolm/fs/attr.h"
#include "kolm/fs/node.h"
#include "kolm/logical/session.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/vol_locator.h"
#include "kolm/volume/volume_internal.h"

namespace {

constexpr uint32_t kQidTypeDir = 0x80;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;

// Whole seconds from a to b (0 when b is not later).
int64_t SecondsBetween(KOLMClock::time_point a, KOLMClock::time_point b) {
  return b > a ? (b - a) / kNsPerSec : 0;
}
constexpr uint16_t kUntaggedTag = 0xffff;
const ZARNUUID kNoClient{};

const char* St(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// Every volume of the store but the management volume, whose namespace the
// catalogue keeps.
TSK_ReturnStatus ListVolumes(KOLMVolContext* server, std::vector<ZARNUUID>* out) {
  KOLMLogical::Session s;
  TSK_ReturnStatus status = kolmvol::Begin(server, KOLMVolume::kListVolumes, &s);
  std::vector<kolmvol::VolInfo> volumes;
  if (status == TSK_OK) {
    status = kolmvol::ScanVolumeRecords(&s, &volumes);
  }
  // End gets the status so far and has the last word, so the ids reach `out` only if the session
  // also ended well.
  status = s.End(status);
  if (status != TSK_OK) {
    return status;
  }
  for (const kolmvol::VolInfo& v : volumes) {
    // An import's staging copy belongs to the import alone.
    if (v.uuid != server->GetMgmtVolUUID() && !KOLMVolume::IsImportStaging(v)) {
      out->push_back(v.uuid);
    }
  }
  return TSK_OK;
}

int MillisUntil(KOLMClock::time_point now, KOLMClock::time_point deadline) {
  if (deadline <= now) {
    return 0;
  }
  // Rounded up so that a wait does not fall short of its deadline: 2,500,000 ns gives 3 ms, and a
  // single nanosecond gives 1 ms, not 0.
  const int64_t ms = (deadline - now + kNsPerMs - 1) / kNsPerMs;
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

// The steady clock serves delays and pass spacing; the wall clock is needed because stored
// modification times are compared with it.
KOLMGarbageCollector::Clock KOLMGarbageCollector::Clock::System() {
  Clock c;
  c.steadyNow = [] { return KOLMGetTimeSteady(); };
  c.wallNowSec = [] { return KOLMGetTimeSec(); };
  return c;
}

KOLMGarbageCollector::KOLMGarbageCollector(KOLMVolContext* server, Env env)
    : server_(server), env_(std::move(env)), name_(server->GetName()) {
  mutex_.SetName("GarbageCollector");
}

// The fiber's function captures `this`, so it has to be over before the members go.
KOLMGarbageCollector::~KOLMGarbageCollector() { Stop(); }

// Does nothing while a fiber exists. The flags are reset before the fiber is created, since it
// reads them at once; after a Stop the collector can be started again.
void KOLMGarbageCollector::Start() {
  KOLMMutexGuard guard(mutex_);
  if (fiber_ != nullptr) {
    return;
  }
  managerIndex_ = static_cast<int>(server_->SelectFiberManager(true));
  stopRequested_ = false;
  stopped_ = false;
  fiber_ = KOLMFiber_CreateOn(
      managerIndex_, [this] { Run(); }, std::string(name_) + "-gc");
}

// Asks the fiber to end, waits until Run has set stopped_, then joins it. fiber_ stays set until
// the join is over, so a Start in the meantime returns without creating a second fiber.
void KOLMGarbageCollector::Stop() {
  KOLMFiber* fiber = nullptr;
  {
    KOLMMutexGuard guard(mutex_);
    if (fiber_ == nullptr) {
      return;
    }
    stopRequested_ = true;
    wakeCond_.Broadcast(&mutex_);
    while (!stopped_) {
      // The timeout only makes the loop look at stopped_ again; it does not give up on the fiber.
      stopCond_.WaitForMSec(&mutex_, 1000);
    }
    fiber = fiber_;
  }
  fiber->Join();
  KOLMMutexGuard guard(mutex_);
  fiber_ = nullptr;
  server_->ReleaseFiberManager(static_cast<uint32_t>(managerIndex_), true);
  managerIndex_ = -1;
}

bool KOLMGarbageCollector::ShouldStop(uint64_t /*counter*/) {
  KOLMMutexGuard guard(mutex_);
  return stopRequested_;
}

// Ends a wait early but leaves no trace: a kick during a scan is lost. In SleepUntil it brings the
// next pass forward; in the start delay the loop merely reads the clock again and goes on waiting.
void KOLMGarbageCollector::Kick() {
  KOLMMutexGuard guard(mutex_);
  wakeCond_.Broadcast(&mutex_);
}

// The predicate runs with mutex_ held, first at once and then after each progress broadcast. There
// is no timeout, so it must be a condition the collector will reach.
void KOLMGarbageCollector::WaitFor(const std::function<bool(State, uint64_t, uint64_t)>& pred) {
  KOLMMutexGuard guard(mutex_);
  while (!pred(state_, passes_, delayChecks_)) {
    progressCond_.Wait(&mutex_);
  }
}

void KOLMGarbageCollector::SetState(State state) {
  KOLMMutexGuard guard(mutex_);
  state_ = state;
  progressCond_.Broadcast(&mutex_);
}

// The stop flag is tested under the same lock that the wait gives up, so Stop's broadcast cannot
// slip in between. It waits once only and may return before the deadline.
void KOLMGarbageCollector::SleepUntil(KOLMClock::time_point deadline, State state) {
  KOLMMutexGuard guard(mutex_);
  if (stopRequested_) {
    return;
  }
  state_ = state;
  progressCond_.Broadcast(&mutex_);
  wakeCond_.WaitForMSec(&mutex_, MillisUntil(env_.clock.steadyNow(), deadline));
}

void KOLMGarbageCollector::Run() {
  // At least 1, because the interval is also the divisor that spaces the passes.
  const uint32_t interval = std::max<uint32_t>(server_->param_.gcInterval, 1);
  const uint32_t unsafeDelay = server_->param_.unsafeDelInterval;
  Log("SERVER: %s: [GC] Started [interval=%u sec, unsafeDelay=%u sec]\n", name_, interval,
      unsafeDelay);

  // Nothing goes before the server has run for the unsafe delay: a client
  // that held an object before a restart may not have opened it again yet.
  const KOLMClock::time_point safeFrom =
      env_.startTime + static_cast<int64_t>(unsafeDelay) * kNsPerSec;
  {
    KOLMMutexGuard guard(mutex_);
    state_ = State::kWaitingForDelay;
    for (;;) {
      // Raised at every look at the clock, so that WaitFor can tell that the delay was checked
      // again after a kick.
      delayChecks_++;
      progressCond_.Broadcast(&mutex_);
      const KOLMClock::time_point now = env_.clock.steadyNow();
      if (stopRequested_ || now >= safeFrom) {
        break;
      }
      wakeCond_.WaitForMSec(&mutex_, MillisUntil(now, safeFrom));
    }
  }

  KOLMClock::time_point reportStart = env_.clock.steadyNow();
  KOLMClock::time_point passStart = reportStart;
  while (!ShouldStop()) {
    SetState(State::kScanning);
    RunPass();
    {
      KOLMMutexGuard guard(mutex_);
      passes_++;
      progressCond_.Broadcast(&mutex_);
    }
    KOLMClock::time_point now = env_.clock.steadyNow();
    const int64_t sinceReport = SecondsBetween(reportStart, now);
    if (sinceReport >= kReportIntervalSec) {
      ReportStat(static_cast<uint32_t>(sinceReport));
      reportStart = now;
    }
    // Passes start on multiples of the interval from the first.
    const int64_t wait = interval - SecondsBetween(passStart, now) % interval;
    // With an interval of 60, a pass of 25 s waits 35 and one of 130 s waits 50, to start at 180.
    // A pass of exactly 60 s waits another 60.
    SleepUntil(now + wait * kNsPerSec, State::kSleeping);
    // Read anew after the sleep, so a pass brought forward by Kick shifts the starts that follow
    // it.
    passStart = env_.clock.steadyNow();
  }

  ReportStat(static_cast<uint32_t>(SecondsBetween(reportStart, env_.clock.steadyNow())));
  Log("SERVER: %s: [GC] Finished\n", name_);
  // Held to the end of Run: whoever sees stopped_ set has also waited for the final report above.
  KOLMMutexGuard guard(mutex_);
  state_ = State::kStopped;
  stopped_ = true;
  progressCond_.Broadcast(&mutex_);
  stopCond_.Broadcast(&mutex_);
}

void KOLMGarbageCollector::RunPass() {
  VolLib* lib = server_->GetVolLib();
  if (lib == nullptr) {
    return;
  }
  std::vector<ZARNUUID> volumes;
  const TSK_ReturnStatus listed = ListVolumes(server_, &volumes);
  if (listed != TSK_OK) {
    Warning("SERVER: %s: [GC] Failed to open volume or snapshot: %s\n", name_, St(listed));
    CountError();
    return;
  }
  for (const ZARNUUID& volume : volumes) {
    if (ShouldStop() || !Running()) {
      break;
    }
    KOLMVolLocator locator;
    locator.volUUID = volume;
    locator.snapId = 0;
    VolHandle handle;
    const TSK_ReturnStatus status = lib->Open(&locator, &handle);
    if (status != TSK_OK) {
      // Tried again next pass.
      Warning("SERVER: %s: [GC] Failed to open volume or snapshot: %s\n", name_, St(status));
      continue;
    }
    // Object ids mean something only within their volume, so nothing may carry over from the one
    // before. blockedDirs_ must then last through all batches of this volume.
    dirStack_.clear();
    blockedDirs_.clear();
    passComplete_ = false;
    while (!ShouldStop() && Running()) {
      EnqueueObjsFromUnlinkedDir(&handle);
      if (!unlinkQueue_.empty()) {
        DelObjsFromUnlinkQueue(&handle);
      }
      // Tested after the deletions, so that the last, partly filled batch is still worked off.
      if (passComplete_) {
        break;
      }
    }
    // A walk cut short starts again from "unlinked" next time.
    dirStack_.clear();
    unlinkQueue_.clear();
    handle.Close();
  }
}

// Asked only after a push, so the queue never exceeds the limit; a setting of 0 acts as 1.
bool KOLMGarbageCollector::QueueFull() const {
  return unlinkQueue_.size() >= std::max<uint32_t>(server_->param_.gcMaxQueueSize, 1);
}

void KOLMGarbageCollector::CountError() {
  period_.errCount++;
  total_.errCount++;
}

// The latest count wins. Once the table is full, new ids are dropped while known ones are still
// updated; ReportStat empties it.
void KOLMGarbageCollector::SkipObj(uint64_t objId, int32_t count) {
  auto it = skippedObjs_.find(objId);
  if (it != skippedObjs_.end()) {
    it->second = count;
  } else if (skippedObjs_.size() < kMaxSkippedObjs) {
    skippedObjs_.emplace(objId, count);
  }
}

// Queues a directory's contents before the directory itself, which the deletion order relies on.
// It returns when the queue is full, leaving the stack with its cookies for the next call, or when
// "unlinked" is read to its end, which sets passComplete_.
void KOLMGarbageCollector::EnqueueObjsFromUnlinkedDir(VolHandle* handle) {
  passComplete_ = false;
  if (dirStack_.empty()) {
    dirStack_.push_back({KOLM_UNLINKED_DIR_OBJ_ID, "unlinked", 0, false});
  }
  // About 35 KiB: never on the fiber's stack.
  auto reply = std::make_unique<P9CmdRReaddir>();
  while (Running() && !ShouldStop()) {
    KOLMDeleteDirInfo* top = &dirStack_.back();
    const TSK_ReturnStatus read =
        handle->Readdir(top->dirObjId, top->cookie, kReaddirBytes, reply.get());
    bool descended = false;
    // A directory that cannot be read is left as if at its end, but marked incomplete: the walk
    // goes on with its parent, and neither it nor the directories above it are queued.
    if (read != TSK_OK) {
      Warning("SERVER: %s: [GC] Failed to read dir %s(%lu): %s\n", name_, top->name.c_str(),
              top->dirObjId, St(read));
      CountError();
      top->incomplete = true;
    } else {
      const bool inUnlinked = top->dirObjId == KOLM_UNLINKED_DIR_OBJ_ID;
      for (uint32_t i = 0; i < reply->numEntries && i < P9_MAX_DIR_ENTRIES; i++) {
        if (ShouldStop()) {
          return;
        }
        const P9DirEntry& e = reply->entries[i];
        // Moved on before the entry is judged, so that reading resumes behind it after a skip, a
        // descent or a full queue.
        top->cookie = e.offset;
        const size_t len = strnlen(e.name, sizeof e.name);
        if (std::strcmp(e.name, ".") == 0 || std::strcmp(e.name, "..") == 0) {
          continue;
        }
        // A pending attribute value, "<id>x": its owner's fid may still write it.
        const bool pendingValue = inUnlinked && len > 0 && e.name[len - 1] == 'x';
        uint64_t objId = 0;
        uint32_t qidType = 0;
        const TSK_ReturnStatus found =
            handle->Lookup(top->dirObjId, e.name, kNoClient, false, kUntaggedTag, &objId, &qidType);
        if (found != TSK_OK) {
          Log("SERVER: %s: [GC] Failed to lookup %s: %s\n", name_, e.name, St(found));
          CountError();
          top->incomplete = true;
          continue;
        }
        // The rest of this reply is dropped and read again from the cookie once the child is done.
        // A directory's reference count is not looked at here; the mark in DelUnlinkedObj does
        // that.
        if ((qidType & kQidTypeDir) != 0) {
          dirStack_.push_back({objId, e.name, 0, false});
          descended = true;
          break;
        }
        const uint32_t count = handle->GetObjRefCount(objId);
        if (count != 0) {
          SkipObj(objId, static_cast<int32_t>(count));
          top->incomplete = true;
          continue;
        }
        if (pendingValue) {
          P9ObjectAttr attr{};
          KOLMObjType type{};
          uint64_t inode = 0;
          const TSK_ReturnStatus got = handle->GetAttr(objId, &attr, &type, &inode);
          if (got != TSK_OK) {
            Warning("SERVER: %s: [GC] Failed to get attribute for object %lu: %s\n", name_, objId,
                    St(got));
            CountError();
            top->incomplete = true;
            continue;
          }
          // Packed fields: copied before they are compared.
          const uint64_t mtime = attr.mtime_sec;
          const uint64_t ctime = attr.ctime_sec;
          const uint64_t changed = std::max(mtime, ctime);
          const uint64_t now = env_.clock.wallNowSec();
          // The first test keeps the unsigned subtraction from wrapping: with changed = 100 and
          // now = 90 the difference would be huge and the value would pass for old.
          if (now < changed || now - changed < server_->param_.unsafeDelInterval) {
            // Still being written, perhaps: a later pass looks again.
            top->incomplete = true;
            continue;
          }
        }
        unlinkQueue_.push_back({top->dirObjId, objId, e.name});
        period_.numEnqueuedObjs++;
        total_.numEnqueuedObjs++;
        if (QueueFull()) {
          return;
        }
      }
    }
    // Only an empty reply marks the end of a directory; after any other the loop reads on.
    if (descended || (read == TSK_OK && reply->numEntries != 0)) {
      continue;
    }
    // The directory is read to its end.
    const KOLMDeleteDirInfo done = dirStack_.back();
    dirStack_.pop_back();
    // The bottom of the stack is "unlinked" itself, which is never queued for deletion.
    if (dirStack_.empty()) {
      passComplete_ = true;
      return;
    }
    KOLMDeleteDirInfo& parent = dirStack_.back();
    // Incompleteness climbs one level per pop. If a/b/f is in use, b is not queued and then a is
    // not either, though their other files still are.
    if (done.incomplete) {
      parent.incomplete = true;
    } else {
      unlinkQueue_.push_back({parent.dirObjId, done.dirObjId, done.name});
      period_.numEnqueuedObjs++;
      total_.numEnqueuedObjs++;
      if (QueueFull()) {
        return;
      }
    }
  }
}

// Works front to back, so a directory's entry comes after those of its contents. A failure records
// the parent in blockedDirs_, and when that parent's own entry comes up, perhaps batches later, it
// is passed over and blocks its parent in turn.
void KOLMGarbageCollector::DelObjsFromUnlinkQueue(VolHandle* handle) {
  while (!unlinkQueue_.empty() && Running() && !ShouldStop()) {
    const KOLMUnlinkObjInfo entry = std::move(unlinkQueue_.front());
    unlinkQueue_.pop_front();
    // A directory whose entry stayed stays too, and so on upwards.
    if (blockedDirs_.count(entry.objId) != 0 || !DelUnlinkedObj(handle, entry)) {
      blockedDirs_.insert(entry.parentDirObjId);
    }
  }
  // What is left is found again by a later pass.
  unlinkQueue_.clear();
}

// Returns true only if the entry was removed; on false the caller keeps the parent directory.
bool KOLMGarbageCollector::DelUnlinkedObj(VolHandle* handle, const KOLMUnlinkObjInfo& entry) {
  RunHook(HookPoint::kBeforeMark, handle, entry);
  P9ObjectAttr attr{};
  KOLMObjType type{};
  uint64_t inode = 0;
  TSK_ReturnStatus status = handle->GetAttr(entry.objId, &attr, &type, &inode);
  if (status != TSK_OK) {
    Warning("SERVER: %s: [GC] Failed to get attribute for object %lu: %s\n", name_, entry.objId,
            St(status));
    CountError();
    return false;
  }
  // The count seen while queueing may be stale: checked again and marked at
  // once, so that no fid opens the object while it goes.
  VolSnapDesc* snap = handle->GetSnapDesc();
  uint32_t count = 0;
  // Past this point the mark is held, so each case below ends in a break, never a return, to reach
  // the unmarking.
  if (!snap->MarkObjForDeleteIfUnused(entry.objId, &count)) {
    SkipObj(entry.objId, static_cast<int32_t>(count));
    return false;
  }
  RunHook(HookPoint::kMarked, handle, entry);
  // Stays 0 for types other than files and symlinks, so only those add to the deleted bytes.
  uint64_t size = 0;
  P9ObjectAttr truncate{};
  truncate.size = 0;
  switch (type) {
    case KOLM_OBJ_DEVNODE:
      RunHook(HookPoint::kBeforeDelete, handle, entry);
      status = handle->DeleteDevNode(entry.parentDirObjId, entry.objId, entry.name.c_str(),
                                     kNoClient, false, kUntaggedTag);
      break;
    case KOLM_OBJ_DIR:
      RunHook(HookPoint::kBeforeDelete, handle, entry);
      status = handle->DeleteDir(entry.parentDirObjId, entry.objId, entry.name.c_str());
      break;
    case KOLM_OBJ_FILE:
    case KOLM_OBJ_SYMLINK:
      size = attr.size;
      // The result is ignored: if truncation fails, the deletion is still tried and its status
      // decides. The size counted is the one from before truncation.
      if (size > kTruncateAboveBytes) {
        // A large file's blocks go in truncation rounds of their own first.
        (void)handle->SetAttr(entry.objId, truncate, KOLM_SETATTR_SIZE, true);
      }
      RunHook(HookPoint::kBeforeDelete, handle, entry);
      status = handle->DeleteFile(entry.parentDirObjId, entry.objId, entry.name.c_str());
      break;
    case KOLM_OBJ_XATTR:
      // An attribute's data object left here: its content first, since
      // removing an entry releases only the data of files and links.
      (void)handle->SetAttr(entry.objId, truncate, KOLM_SETATTR_SIZE, true);
      RunHook(HookPoint::kBeforeDelete, handle, entry);
      status = handle->DeleteFile(entry.parentDirObjId, entry.objId, entry.name.c_str());
      break;
    default:
      status = TSK_NOT_SUPPORTED;
      break;
  }
  // Comes before the status check, so that an object whose deletion failed does not stay marked.
  snap->UnmarkObjForDelete(entry.objId);
  if (status != TSK_OK) {
    Warning("SERVER: %s: [GC] Failed to delete object %s(%lu) from %lu: %s\n", name_,
            entry.name.c_str(), entry.objId, entry.parentDirObjId, St(status));
    CountError();
    return false;
  }
  period_.numDeletedBytes += size;
  total_.numDeletedBytes += size;
  period_.numDeletedObjs++;
  total_.numDeletedObjs++;
  maxDeletedObjSize_ = std::max(maxDeletedObjSize_, size);
  // An object that was in use earlier in the period and is now gone should not be reported as
  // skipped.
  skippedObjs_.erase(entry.objId);
  return true;
}

// Logs the period's counts and the running totals, then starts a new period. Objects still in use
// enter the skipped list again when a later pass meets them.
void KOLMGarbageCollector::ReportStat(uint32_t intervalSec) {
  const bool full = skippedObjs_.size() >= kMaxSkippedObjs;
  std::string skipped = std::to_string(skippedObjs_.size());
  if (full) {
    skipped += "+";
  }
  Log("SERVER: %s: [GC] %s: reportIntervalSec = %u, numEnqueuedObjs = %lu, numDeletedObjs = %lu, "
      "numDeletedBytes = %lu, numSkippedObjs = %s, errCount = %lu\n",
      name_, "ReportStat", intervalSec, period_.numEnqueuedObjs, period_.numDeletedObjs,
      period_.numDeletedBytes, skipped.c_str(), period_.errCount);
  Log("SERVER: %s: [GC] %s: numEnqueuedObjsTotal = %lu, numDeletedObjsTotal = %lu, "
      "numDeletedBytesTotal = %lu, errCountTotal = %lu, maxDeletedObjSize = %lu\n",
      name_, "ReportStat", total_.numEnqueuedObjs, total_.numDeletedObjs, total_.numDeletedBytes,
      total_.errCount, maxDeletedObjSize_);
  if (!skippedObjs_.empty()) {
    std::string list = "{";
    for (const auto& [objId, count] : skippedObjs_) {
      list += std::to_string(objId) + " (" + std::to_string(count) + "), ";
    }
    if (full) {
      list += "...}";
    } else {
      // Cuts the last ", ", giving for example {12 (1), 15 (2)}. The list holds at least one entry
      // here, so there are always two characters to cut.
      list.resize(list.size() - 2);
      list += "}";
    }
    Log("SERVER: %s: [GC] %s: skippedObjs = %s\n", name_, "ReportStat", list.c_str());
  }
  period_ = Stats{};
  skippedObjs_.clear();
}
