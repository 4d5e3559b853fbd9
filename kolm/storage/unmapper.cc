/*
 * Returns freed storage to the back end in the background, one window of bitmap blocks per pass.
 * Run sleeps for the interval, waits until no allocation or log write is under way, moves the
 * window on, copies its bitmaps and calls UnmapExtents for each copy. UnmapExtents picks the free
 * groups, DoUnmapExtents unmaps them object by object on a helper thread, and UpdateUnmapRec marks
 * the groups that are still free in the live bitmap. DoUnmapExtents also sets the next interval,
 * and EndPass counts the pass. A failure ends the fiber, and only Stop followed by Start brings it
 * back.
 */
#include "kolm/storage/unmapper.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "kolm/hostlib/platform.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/runtime/util.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_store_core.h"
#include "kolm/storage/data_bitmap.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/store_context.h"

namespace {

constexpr uint64_t kTimeBounds[KOLMUnmapperStats::kTimeBuckets] = {
    256, 512, 1024, 2048, 4096, 8192, 16384, 32768, UINT64_MAX};
constexpr uint64_t kSizeBounds[KOLMUnmapperStats::kSizeBuckets] = {2,  4,   8,   16,  32,
                                                                   64, 128, 256, 512, 1024};
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A group smaller than this is not worth a back-end call.
constexpr uint64_t kMinUnmapBytes = 0x1fffff;

// Adds one to the first bucket whose bound is above the value, so bounds are exclusive: 255 falls
// in the first time bucket and 256 in the second. A value that reaches the last bound lands in no
// bucket but can still raise the maximum.
void Count(uint64_t value, uint64_t* counts, uint64_t* max, const uint64_t* bounds, int n) {
  for (int i = 0; i < n; i++) {
    if (bounds[i] > value) {
      counts[i]++;
      break;
    }
  }
  if (max != nullptr && *max < value) {
    *max = value;
  }
}

uint64_t Usec(KOLMClock::time_point t0) {
  return static_cast<uint64_t>(KOLMGetTimeElapsedUSec(t0));
}

struct AlignedFree {
  void operator()(void* p) const { KOLMAlignedFree(p); }
};
using Buffer = std::unique_ptr<uint8_t, AlignedFree>;

}  // namespace

// ---------------------------------------------------------------------------
// KOLMConcatChunk: unmapping

TSK_ReturnStatus KOLMConcatChunk::UnmapExtents(KOLMPhysicalTxn* txn, uint64_t, uint64_t,
                                               uint64_t bitmapIdx, const void*,
                                               const void* bitmapCopy, uint64_t* bytes) {
  TSK_ReturnStatus status = CheckDataOp();
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t blockSize = uint64_t{1} << server_->param_.metaBlkShift;
  const uint64_t dataBlockSize = uint64_t{1} << server_->param_.dataBlkShift;
  const uint64_t perBitmap = KOLMNumEntPerBitmap(blockSize);
  std::deque<KOLMUnmapExtent> queue;
  const uint64_t groupBytes = KOLMDataBitmap::kGroupEntries * dataBlockSize;
  // bytes is a running total that Run shares between the bitmaps of one pass, so it is added to
  // and never reset here.
  for (uint64_t g : KOLMBitmapFreeGroups(static_cast<const uint8_t*>(bitmapCopy), blockSize)) {
    *bytes += groupBytes;
    // With 4 KiB data blocks a group is 512 * 4096 = 2097152 bytes, one more than the limit, and
    // is queued. With 2 KiB blocks it is 1048576 bytes and is left out.
    if (groupBytes > kMinUnmapBytes) {
      // Extents carry block numbers of the whole data chunk: group 3 of bitmap 2 starts at 2 *
      // perBitmap + 1536. UpdateUnmapRec turns this back with a modulo.
      queue.push_back({perBitmap * bitmapIdx + g * KOLMDataBitmap::kGroupEntries,
                       KOLMDataBitmap::kGroupEntries});
    }
  }
  if (queue.empty()) {
    return TSK_OK;
  }
  status = DoUnmapExtents(queue);
  // The record is written only when every object was unmapped. If one fails, the groups of the
  // others keep their bits clear too.
  if (status == TSK_OK) {
    return UpdateUnmapRec(txn, bitmapIdx, queue);
  }
  // Reporting success keeps Run's loop going. DoUnmapExtents has already set the long interval, so
  // the next attempt comes much later.
  if (status == KOLMWrapErrno(ENOSYS)) {
    return TSK_OK;  // the back end cannot unmap: nothing to record
  }
  Log("GENCHUNK: %s: DoUnmapExtents return %d, %s\n", GetLogStr(), static_cast<int>(status),
      TSK_ReturnStatusToString(status));
  return status;
}

// Works in two phases: first all extents are mapped and their pieces gathered per object, then
// each object gets one unmap call with all its pieces. A mapping error returns during the first
// phase, before anything has been unmapped or counted.
TSK_ReturnStatus KOLMConcatChunk::DoUnmapExtents(const std::deque<KOLMUnmapExtent>& extents) {
  const uint64_t dataShift = server_->param_.dataBlkShift;
  struct Object {
    KOLMObjHandleStruct* handle = nullptr;
    std::vector<KOLMExtent> pieces;
    uint64_t bytes = 0;
  };
  std::map<ZARNUUID, Object> objects;
  for (const KOLMUnmapExtent& e : extents) {
    uint64_t offset = e.first << dataShift;
    uint64_t length = e.count << dataShift;
    // One extent may span several raw chunks. If Map covers only the first 512 KiB of a 2 MiB
    // extent, that becomes one piece and the loop maps the remaining 1.5 MiB from the advanced
    // offset.
    while (length > 0) {
      KOLMRawChunk* raw = nullptr;
      uint64_t rawOffset = 0;
      uint64_t rawLength = 0;
      TSK_ReturnStatus status = Map(offset, length, &raw, &rawOffset, &rawLength);
      // A zero length would leave offset and length unchanged and the loop would never end, so it
      // counts as a failure.
      if (status == TSK_OK && (raw == nullptr || rawLength == 0)) {
        status = TSK_FAILURE;
      }
      if (status != TSK_OK) {
        Log("GENCHUNK: %s: DoUnmap, failed to map for extents at %lu:%lu, %s\n", GetLogStr(),
            e.first, e.count, TSK_ReturnStatusToString(status));
        return status;
      }
      const uint64_t piece = rawLength < length ? rawLength : length;
      Object& obj = objects[raw->GetUUID()];
      obj.handle = raw->GetHandle();
      obj.pieces.push_back({rawOffset, piece});
      obj.bytes += piece;
      offset += piece;
      length -= piece;
    }
  }

  KOLMObjStoreBackend::Backend* backend = server_->GetBackend();
  uint64_t failures = 0;
  uint64_t failedBytes = 0;
  bool notSupported = false;
  KOLMBaton done;
  // The lambda works on this function's locals by reference. They outlive it because the thread is
  // joined before any return, and the counters are read only after that join.
  auto work = [&] {
    KOLMThreadInit();
    for (auto& [uuid, obj] : objects) {
      const TSK_ReturnStatus status = KOLMPlatform::Unmap(
          obj.handle, uuid,
          [backend](KOLMObjHandleStruct* h, const ZARNUUID& o, const std::vector<KOLMExtent>& b) {
            return backend->Unmap(h, o, b);
          },
          obj.pieces);
      // A failed object does not stop the loop; the remaining objects still get their unmap call.
      if (status != TSK_OK) {
        failures++;
        Log("GENCHUNK: %s: Unmap failed for len=%lu\n", KOLMUUIDText(uuid).text, obj.bytes);
        failedBytes += obj.bytes;
        if (status == KOLMWrapErrno(ENOSYS)) {
          notSupported = true;
        }
      }
    }
    done.Post();
  };
  // The platform's unmap blocks: it runs on a thread of its own while the
  // fiber's manager goes on with other fibers.
  KOLMHelperThreadSignalMask();
  // A new thread inherits the signal mask of its creator, so the mask calls have to enclose the
  // construction.
  std::thread thread(work);
  KOLMHelperThreadSignalUnmask();
  done.Wait();
  thread.join();

  KOLMUnmapper& unmapper = server_->GetUnmapper();
  // Run picks the new interval up before its next sleep: 600000 ms once a back end has answered
  // ENOSYS, otherwise 10000 ms, even after other failures.
  unmapper.SetIntervalMs(notSupported ? KOLMUnmapper::kLongIntervalMs
                                      : KOLMUnmapper::kShortIntervalMs);
  unmapper.AddUnmapResults(failures, objects.size(), failedBytes);
  if (failures == 0) {
    return TSK_OK;
  }
  // ENOSYS from a single object decides the result, even when other objects failed for different
  // reasons. UnmapExtents relies on this to tell a missing feature from a real error.
  return notSupported ? KOLMWrapErrno(ENOSYS) : TSK_FAILURE;
}

// Sets the unmapped bits in the cached bitmap block itself, not in the copy the pass worked from.
// Without a transaction from the caller it uses the fiber's own.
TSK_ReturnStatus KOLMConcatChunk::UpdateUnmapRec(KOLMPhysicalTxn* txn, uint64_t bitmapIdx,
                                                 const std::deque<KOLMUnmapExtent>& extents) {
  if (txn == nullptr) {
    txn = server_->GetFiberLocalPtxn();
  }
  KOLMWriteGuard exclusive(store_->GetLock());
  KOLMChunk* bitmapChunk = store_->GetConcatChunk(KOLMConcatChunkType_Bitmap);
  if (bitmapChunk == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMBlockCacheEntOpaque* entry = nullptr;
  TSK_ReturnStatus status =
      KOLMBlockCacheGet(bitmapChunk, bitmapIdx, KOLMCacheFlagExclusive, &entry, txn);
  if (status != TSK_OK) {
    Log("GENCHUNK: %s: UpdateUnmapRec failed: %d, %s\n", GetLogStr(), static_cast<int>(status),
        TSK_ReturnStatusToString(status));
    return status;
  }
  KOLMBlockCacheMarkDirty(txn, entry);
  uint8_t* block = static_cast<uint8_t*>(KOLMBlockCacheData(entry));
  const uint64_t perBitmap = KOLMNumEntPerBitmap(uint64_t{1} << server_->param_.metaBlkShift);
  for (const KOLMUnmapExtent& e : extents) {
    // With a count of zero, the subtraction for last would give a block before first, or wrap
    // around when first is 0.
    if (e.count == 0) {
      continue;
    }
    const uint64_t first = e.first % perBitmap;
    const uint64_t last = first + e.count - 1;
    // Walks each group the extent touches, e.g. first = 1536 and count = 512 give last = 2047 and
    // only group 3. The second limit keeps g inside the block's array of unmapped bits.
    for (uint64_t g = first / KOLMDataBitmap::kGroupEntries;
         g <= last / KOLMDataBitmap::kGroupEntries && g < KOLMDataBitmap::kUnmappedBytes * 8; g++) {
      // A group that is no longer wholly free keeps its bit clear.
      bool free = true;
      // A set bit means the block is in use, and the first one found ends the scan.
      for (uint64_t i = g * KOLMDataBitmap::kGroupEntries;
           i < (g + 1) * KOLMDataBitmap::kGroupEntries && free; i++) {
        free = !KOLMBitmapTestBit(block, i);
      }
      if (free) {
        KOLMBitmapSetGroupUnmapped(block, g, true);
      }
    }
  }
  return KOLMBlockCacheRelease(entry, txn);
}

// ---------------------------------------------------------------------------
// KOLMUnmapper

KOLMUnmapper::KOLMUnmapper(KOLMStoreContext* server) : server_(server) {
  mutex_.SetName("unmap");
  statsMutex_.SetName("UnmapStat");
}

const char* KOLMUnmapper::GetLogStr() const { return server_->GetName(); }

// Start reads this flag. A fiber that is already running carries on with its passes and merely
// copies the flag into the statistics.
void KOLMUnmapper::SetEnabled(bool enabled) {
  KOLMMutexGuard guard(mutex_);
  enabled_ = enabled;
}

// False also when the fiber ended by itself after a failure, although fiber_ stays set until Stop.
bool KOLMUnmapper::IsRunning() {
  KOLMMutexGuard guard(mutex_);
  return fiber_ != nullptr && !exited_;
}

bool KOLMUnmapper::ShouldStopLocked() const { return stopRequested_ || !server_->IsHealthy(); }

// Each call must be paired with EndAllocation. If the returned window says not working, that holds
// until then, because Run starts no pass while the count is above zero.
KOLMUnmapper::Window KOLMUnmapper::BeginAllocation() {
  KOLMMutexGuard guard(mutex_);
  allocsInFlight_++;
  return {working_, sumBlockIdx_, blockIdx_};
}

void KOLMUnmapper::EndAllocation() {
  KOLMMutexGuard guard(mutex_);
  allocsInFlight_--;
  wakeCond_.Broadcast(&mutex_);
}

void KOLMUnmapper::BeginLogging() {
  KOLMMutexGuard guard(mutex_);
  // Waits only for the reading part of a pass, not for the unmapping. Run and this method test and
  // set their flags under the same mutex, so reading_ and logging_ are never both true.
  while (reading_) {
    wakeCond_.Wait(&mutex_);
  }
  logging_ = true;
}

void KOLMUnmapper::EndLogging() {
  KOLMMutexGuard guard(mutex_);
  logging_ = false;
  wakeCond_.Broadcast(&mutex_);
}

uint64_t KOLMUnmapper::GetIntervalMs() {
  KOLMMutexGuard guard(mutex_);
  return intervalMs_;
}

void KOLMUnmapper::SetIntervalMs(uint64_t ms) {
  KOLMMutexGuard guard(mutex_);
  intervalMs_ = ms;
}

void KOLMUnmapper::AddUnmapResults(uint64_t failures, uint64_t objects, uint64_t failedBytes) {
  KOLMMutexGuard guard(statsMutex_);
  stats_.errCount += static_cast<uint32_t>(failures);
  stats_.successCount += static_cast<uint32_t>(objects - failures);
  // Rounds up, so one failed byte counts as 1 MiB and zero bytes as 0.
  stats_.failedSize += (failedBytes + kMiB - 1) / kMiB;
}

void KOLMUnmapper::SetWindowForTest(bool working, uint64_t sumBlockIdx, uint64_t blockIdx) {
  KOLMMutexGuard guard(mutex_);
  working_ = working;
  sumBlockIdx_ = sumBlockIdx;
  blockIdx_ = blockIdx;
}

void KOLMUnmapper::GetStats(KOLMUnmapperStats* stats, uint32_t* cursor) {
  KOLMMutexGuard guard(statsMutex_);
  *stats = stats_;
  if (cursor != nullptr) {
    *cursor = ringCursor_;
  }
}

KOLMUnmapperStats KOLMUnmapper::GetStats() {
  KOLMUnmapperStats stats;
  GetStats(&stats);
  return stats;
}

// ringCursor_ is left alone, so the next pass writes its slot where the ring had got to and not at
// slot 0.
void KOLMUnmapper::ResetStats() {
  KOLMMutexGuard guard(statsMutex_);
  stats_ = KOLMUnmapperStats{};
}

void KOLMUnmapper::EndPass(const Pass& pass) {
  bool report = false;
  {
    KOLMMutexGuard guard(statsMutex_);
    KOLMUnmapperStats& s = stats_;
    s.enabled = pass.enabled ? 1 : 0;
    s.longIdle = pass.intervalMs > kShortIntervalMs ? 1 : 0;
    s.uptime = pass.uptimeSec;
    s.sumBlockIdx = pass.sumBlockIdx;
    s.blockIdx = pass.blockIdx;
    s.bitmapsScanned += pass.bitmaps;
    s.numRuns++;
    if (pass.rescan) {
      s.numRescans++;
    }
    // Rounds down: a pass of 1.5 MiB counts as 1.
    const uint64_t mib = pass.bytes / kMiB;
    s.unmappedSize += mib;
    s.totalReadTime += pass.readUsec;
    s.totalUnmapTime += pass.passUsec;
    Count(pass.readUsec, s.metadataReadTimeUsec, &s.maxReadTime, kTimeBounds,
          KOLMUnmapperStats::kTimeBuckets);
    Count(pass.passUsec, s.unmapLatUsec, &s.maxUnmapTime, kTimeBounds,
          KOLMUnmapperStats::kTimeBuckets);
    Count(mib, s.unmapSizeMB, nullptr, kSizeBounds, KOLMUnmapperStats::kSizeBuckets);
    s.readTimeRing[ringCursor_] = pass.readUsec;
    s.unmapLatRing[ringCursor_] = pass.passUsec;
    s.unmapSizeRing[ringCursor_] = mib;
    ringCursor_ = (ringCursor_ + 1) % KOLMUnmapperStats::kRing;
    // A long-interval pass reports at once. The || then skips the increment, and the count to 30
    // starts again.
    if (pass.intervalMs > kShortIntervalMs || ++passesSinceReport_ >= 30) {
      passesSinceReport_ = 0;
      report = true;
    }
  }
  // Called after the lock is released, so the report can itself read the record through GetStats.
  if (report) {
    server_->ReportUnmapStats();
  }
}

void KOLMUnmapper::Start() {
  {
    KOLMMutexGuard guard(mutex_);
    // A fiber that ended after a failure still has fiber_ set, so Stop must be called before
    // another can start.
    if (!enabled_ || fiber_ != nullptr) {
      return;
    }
    managerIndex_ = server_->SelectFiberManager(true);
    stopRequested_ = false;
    exited_ = false;
    // Run reads startTime_ without the lock, so it must be set before the fiber exists.
    startTime_ = KOLMGetTimeSteady();
    fiber_ = KOLMFiber_CreateOn(
        static_cast<int>(managerIndex_), [this] { Run(); },
        std::string(server_->GetName()) + "-unmap");
  }
  // The record shows an enabled unmapper before its first pass.
  KOLMMutexGuard guard(statsMutex_);
  stats_.enabled = 1;
}

void KOLMUnmapper::Stop() {
  KOLMFiber* fiber = nullptr;
  {
    KOLMMutexGuard guard(mutex_);
    if (fiber_ == nullptr) {
      return;
    }
    // The fiber may be in either of two waits, the interval sleep or the wait for quiet, so both
    // conditions are signalled. It does not test the flag during a pass, so Stop may have to wait
    // for the current one to finish.
    stopRequested_ = true;
    sleepCond_.Broadcast(&mutex_);
    wakeCond_.Broadcast(&mutex_);
    for (int attempt = 0; !exited_; attempt++) {
      Log("SERVER: %s: Waiting for unmap to stop count=%d\n", GetLogStr(), attempt);
      exitCond_.WaitForMSec(&mutex_, 1000);
    }
    fiber = fiber_;
  }
  // Joined without the mutex, so that allocation and logging are not held up. fiber_ is cleared
  // only afterwards, which keeps Start from creating a second fiber in between.
  fiber->Join();
  KOLMMutexGuard guard(mutex_);
  fiber_ = nullptr;
  stopRequested_ = false;
  exited_ = false;
  server_->ReleaseFiberManager(managerIndex_, true);
  managerIndex_ = UINT32_MAX;
}

void KOLMUnmapper::Run() {
  const char* name = GetLogStr();
  const uint64_t blockSize = uint64_t{1} << server_->param_.metaBlkShift;
  KOLMChunkStoreCore* store = nullptr;
  KOLMChunk* data = nullptr;
  Buffer sum;
  Buffer bitmaps[kWindowBitmaps];
  TSK_ReturnStatus status = server_->FindDataStore(0, &store);
  if (status != TSK_OK) {
    Log("SERVER: %s: Unmapper failed to find data chunk store, %s\n", name,
        TSK_ReturnStatusToString(status));
  } else if ((data = store->GetConcatChunk(KOLMConcatChunkType_DataPayload)) == nullptr) {
    Log("SERVER: %s: Unmapper failed to get data chunk.\n", name);
    status = KOLMWrapErrno(EINVAL);
  } else {
    sum.reset(static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(blockSize))));
    for (Buffer& b : bitmaps) {
      b.reset(static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(blockSize))));
      if (b == nullptr) {
        status = TSK_NO_MEMORY;
      }
    }
    if (sum == nullptr) {
      status = TSK_NO_MEMORY;
    }
  }
  // A failed preparation skips the loop but still reaches the end of Run, where exited_ is set;
  // otherwise Stop would wait forever.
  if (status != TSK_OK) {
    Log("SERVER: %s: Unmapper prepare failed\n", name);
  } else {
    Log("SERVER: %s: Unmapper started\n", name);
  }

  {
    KOLMMutexGuard guard(statsMutex_);
    passesSinceReport_ = 0;
  }
  bool requested = false;  // left on request, not by a failure
  // These start fresh with each fiber while the window fields survive Stop, so a restarted fiber
  // first repeats the window where the last one stood.
  bool prevEnd = false;
  bool prevLast = false;
  uint32_t prevUsed = 0;
  void* copies[kWindowBitmaps];
  for (uint32_t i = 0; i < kWindowBitmaps; i++) {
    copies[i] = bitmaps[i].get();
  }
  while (status == TSK_OK) {
    uint64_t interval = 0;
    bool enabled = true;
    uint64_t sumIdx = 0;
    uint64_t first = 0;
    {
      KOLMMutexGuard guard(mutex_);
      if (ShouldStopLocked()) {
        requested = true;
        break;
      }
      interval = intervalMs_;
      enabled = enabled_;
      sleepCond_.WaitForMSec(&mutex_, static_cast<int>(interval));
      if (ShouldStopLocked()) {
        requested = true;
        break;
      }
      // Allocations that began before this pass saw no working window, so they must finish before
      // one is published.
      while (allocsInFlight_ > 0 || logging_) {
        wakeCond_.Wait(&mutex_);
        if (ShouldStopLocked()) {
          break;
        }
      }
      if (ShouldStopLocked()) {
        requested = true;
        break;
      }
      working_ = true;
      // Moves to the next window: with blockIdx_ = 8 and four slots used, it goes on at 12. After
      // the end of a summary block it takes the next block from 0, and after the last one it wraps
      // to summary block 0.
      if (prevEnd) {
        sumBlockIdx_ = prevLast ? 0 : sumBlockIdx_ + 1;
        blockIdx_ = 0;
      } else {
        blockIdx_ += prevUsed;
      }
      sumIdx = sumBlockIdx_;
      first = blockIdx_;
      reading_ = true;
    }
    const KOLMClock::time_point t0 = KOLMGetTimeSteady();
    uint64_t bitmapIdx[kWindowBitmaps] = {};
    bool copied[kWindowBitmaps] = {};
    uint32_t used = 0;
    bool endOfSum = false;
    bool lastSum = false;
    {
      KOLMPhysicalTxn txn;
      status =
          server_->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
      if (status != TSK_OK) {
        Log("SERVER: %s: Unmapper failed to begin physical txn: %s\n", name,
            TSK_ReturnStatusToString(status));
      } else {
        status = data->GetBmpSumAndBitmaps(&txn, sumIdx, first, kWindowBitmaps, sum.get(), copies,
                                           bitmapIdx, copied, &used, &endOfSum, &lastSum);
        txn.Commit(false);
      }
    }
    {
      KOLMMutexGuard guard(mutex_);
      // Cleared on failure as well, or BeginLogging would wait forever. On success working_ stays
      // true until the unmaps are done, because a block allocated from a group now being unmapped
      // could lose its new data.
      reading_ = false;
      if (status != TSK_OK) {
        working_ = false;
      }
      wakeCond_.Broadcast(&mutex_);
    }
    if (status != TSK_OK) {
      Log("SERVER: %s: Unmapper failed to read bitmaps, %s\n", name,
          TSK_ReturnStatusToString(status));
      break;
    }
    const uint64_t readTime = Usec(t0);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < used && status == TSK_OK; i++) {
      // The buffers are reused from pass to pass, so a slot that was not copied may still hold an
      // old bitmap.
      if (!copied[i]) {
        continue;
      }
      // Each bitmap has its own transaction, so a later failure does not undo what was recorded
      // for earlier ones.
      KOLMPhysicalTxn txn;
      status =
          server_->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
      if (status != TSK_OK) {
        Log("SERVER: %s: Unmapper failed to begin physical txn for UnmapExtents: %s\n", name,
            TSK_ReturnStatusToString(status));
        break;
      }
      status =
          data->UnmapExtents(&txn, sumIdx, first + i, bitmapIdx[i], sum.get(), copies[i], &bytes);
      txn.Commit(false);
      if (status != TSK_OK) {
        Log("SERVER: %s: Unmapper failed to unmap: %s\n", name, TSK_ReturnStatusToString(status));
      }
    }
    {
      KOLMMutexGuard guard(mutex_);
      working_ = false;
      wakeCond_.Broadcast(&mutex_);
    }
    Pass pass;
    pass.enabled = enabled;
    pass.intervalMs = interval;
    pass.uptimeSec = static_cast<uint64_t>(KOLMGetTimeElapsedSec(startTime_));
    pass.sumBlockIdx = sumIdx;
    pass.blockIdx = first;
    pass.bitmaps = used;
    pass.rescan = lastSum;
    pass.bytes = bytes;
    pass.readUsec = readTime;
    pass.passUsec = Usec(t0);
    // A pass whose unmap failed is counted too; the loop condition then ends the fiber.
    EndPass(pass);
    prevEnd = endOfSum;
    prevLast = lastSum;
    prevUsed = used;
  }
  if (requested) {
    Log("SERVER: %s: Unmapper will exit\n", name);
  }
  {
    // Reached on every way out, since Stop waits for exited_ before it joins.
    KOLMMutexGuard guard(mutex_);
    exited_ = true;
    exitCond_.Broadcast(&mutex_);
  }
  Log("SERVER: %s: Unmapper exit!\n", name);
}
