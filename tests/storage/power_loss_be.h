// Test back end of the crash tests: a file back end that loses, at a power
// cut, every write its object has not synced since (a write of a batch with
// its data sync counts as synced when it returns).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/file_backend.h"

// A file back end whose writes reach stable storage only with a sync of their object: it keeps
// the old bytes under every write since the last sync of that object, and a power cut (Cut,
// then Restore once nothing runs any more) puts them back, so the files hold only what was
// synced. After the cut every I/O fails, as on a machine without power.
class KOLMTestPowerLossBE : public KOLMObjStoreBackend::FileBE {
 public:
  KOLMTestPowerLossBE() : FileBE(false) {}

  TSK_ReturnStatus AIODescSubmit(KOLMFiberAIO* batch, int value) override {
    if (batch->numExtents() > 0 && batch->item(0).write) {
      if (KOLMBaton* release = hold_.exchange(nullptr)) {
        release->Wait();  // it counts from here on, as if it came only now
      }
    }
    if (CountOp()) {
      return TSK_IO_ERROR;
    }
    std::vector<size_t> mine;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (unsigned i = 0; i < batch->numExtents(); i++) {
        const KOLMFiberAIO::Item& it = batch->item(i);
        if (!it.write || it.handle == nullptr) {
          continue;
        }
        Undo u;
        u.object = it.handle->object;
        u.offset = it.offset;
        u.old.assign(it.length, 0);
        const int fd = open(UUIDPath(u.object).c_str(), O_RDONLY);
        if (fd >= 0) {
          const ssize_t n = pread(fd, u.old.data(), u.old.size(), static_cast<off_t>(u.offset));
          u.old.resize(n > 0 ? static_cast<size_t>(n) : 0);
          close(fd);
        }
        mine.push_back(undo_.size());
        undo_.push_back(std::move(u));
      }
    }
    const TSK_ReturnStatus status = FileBE::AIODescSubmit(batch, value);
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i : mine) {
      undo_[i].completed = true;
      // A write with its data sync (RWF_DSYNC) is on stable storage once it returns.
      if (status == TSK_OK && batch->dataSync() && SyncsWrites()) {
        undo_[i].synced = true;
      }
    }
    if (status == TSK_OK && !mine.empty()) {
      writtenBatches_++;
    }
    return status;
  }

  TSK_ReturnStatus Sync(KOLMObjHandleStruct* handle) override {
    return SyncCovering(handle, false);
  }
  TSK_ReturnStatus SyncAlways(KOLMObjHandleStruct* handle) override {
    return SyncCovering(handle, true);
  }

  // A sync of the object: what it covers is on stable storage once it returns.
  TSK_ReturnStatus SyncCovering(KOLMObjHandleStruct* handle, bool always) {
    if (CountOp()) {
      return TSK_IO_ERROR;
    }
    std::vector<size_t> covered;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (size_t i = 0; i < undo_.size(); i++) {
        if (undo_[i].completed && !undo_[i].synced && undo_[i].object == handle->object) {
          covered.push_back(i);
        }
      }
    }
    const TSK_ReturnStatus status = always ? FileBE::SyncAlways(handle) : FileBE::Sync(handle);
    if (status == TSK_OK && (always || SyncsWrites())) {
      std::lock_guard<std::mutex> g(mu_);
      syncs_[handle->object]++;
      for (size_t i : covered) {
        undo_[i].synced = true;
      }
    }
    return status;
  }

  void Cut() { cut_ = true; }
  // Cuts the power just before the `n`-th batch or sync from now (0: the next one).
  void CutBeforeOp(uint64_t n) { cutAt_ = ops_.load() + n; }
  // Holds the next batch of writes until `release` is posted.
  void HoldNextWriteBatch(KOLMBaton* release) { hold_ = release; }
  // Batches of writes that returned without error.
  uint64_t WrittenBatches() const { return writtenBatches_.load(); }
  // Batches and syncs so far, the ones refused after a cut included.
  uint64_t Ops() const { return ops_.load(); }

  // Puts back what every unsynced write replaced, newest first.
  void Restore() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      if (it->synced || it->old.empty()) {
        continue;
      }
      const int fd = open(UUIDPath(it->object).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, it->old.data(), it->old.size(), static_cast<off_t>(it->offset)),
                static_cast<ssize_t>(it->old.size()));
      close(fd);
    }
    undo_.clear();
  }

  uint64_t SyncsOf(const ZARNUUID& object) {
    std::lock_guard<std::mutex> g(mu_);
    return syncs_[object];
  }

 private:
  struct Undo {
    ZARNUUID object;
    uint64_t offset = 0;
    std::vector<uint8_t> old;
    bool completed = false;
    bool synced = false;
  };

  // Counts a batch or sync; true when the power is off for it.
  bool CountOp() {
    if (ops_.fetch_add(1) >= cutAt_.load()) {
      cut_ = true;
    }
    return cut_.load();
  }

  std::atomic<bool> cut_{false};
  std::atomic<uint64_t> ops_{0};
  std::atomic<uint64_t> cutAt_{UINT64_MAX};
  std::atomic<KOLMBaton*> hold_{nullptr};
  std::atomic<uint64_t> writtenBatches_{0};
  std::mutex mu_;
  std::vector<Undo> undo_;
  std::map<ZARNUUID, uint64_t> syncs_;
};
