// KOLMProcessContext: what the storage and logical layers need of the process's
// manager: the process's parameters, the cache set shared by all servers of the
// process and the tuple-cache admission. The process manager derives from it;
// everything below the manager reaches it through KOLMGetProcessContext(). Built
// and torn down on the main thread; the members below are set before any server
// runs and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/param.h"

class KOLMManagerCache;
class KOLMPlatform;
class KOLMResourceManager;
class KOLMServerController;

class KOLMProcessContext {
 public:
  // Process modes.
  static constexpr int kModeTool = 0;
  static constexpr int kModeDaemon = 1;

  virtual ~KOLMProcessContext();
  KOLMProcessContext(const KOLMProcessContext&) = delete;
  KOLMProcessContext& operator=(const KOLMProcessContext&) = delete;

  bool IsDaemon() const { return mode == kModeDaemon; }

  // The tuple-cache admission controller: tupleMemoryBytes units (raised to
  // 40 % of the reserved memory when that is more), moved between pools in
  // granules of kTupleCacheGranule. A claim that takes the pool below three
  // quarters runs the tuple-cache flush. Started after the caches.
  // REQUIRES: the fiber runtime runs (the idle detector starts on manager 0).
  TSK_ReturnStatus InitTupleCacheAdmission();
  // REQUIRES: manager 0's loop runs, or the caller is a fiber of manager 0.
  void ExitTupleCacheAdmission();
  // What a low tuple-cache pool flushes: the logical logs of the process's
  // servers. Set by whoever owns the servers; empty: nothing.
  void SetTupleCacheFlushFn(std::function<void()> fn);
  void SyncTupleCacheFlush();
  uint64_t GetTupleMemoryAvailableBytes() const { return tupleMemoryBytes; }
  void SetTupleMemoryAvailableBytes(uint64_t bytes) { tupleMemoryBytes = bytes; }

  // The controller of the process's servers, installed by the manager before
  // any server is made (null: KOLMGetDefaultServerController()); not owned.
  void SetServerController(KOLMServerController* controller) { controller_ = controller; }
  KOLMServerController* GetServerController() const;

  // The process's snapshot-deletion permits (kDeletePermits): Inc takes one,
  // waiting up to 50 ms for one when none is free, and says whether it got
  // one; Dec gives one back and wakes a waiter; Get is the number free.
  static constexpr uint32_t kDeletePermits = 5;
  bool IncNumOutstandingDelete();
  void DecNumOutstandingDelete();
  uint32_t GetNumOutstandingDelete();
  // Whether the process has been asked to exit; the base never is.
  virtual bool ExitRequested() const { return false; }
  // The switch of the snapshot-difference file interface: off until
  // switched on, never switched off. The manager keeps it; the base has
  // none and stays off. Thread-safe.
  virtual bool DiffFileEnabled() const { return false; }
  virtual void EnableDiffFile() {}

  static constexpr uint64_t kDefaultTupleMemoryBytes = 0x14000000;
  static constexpr uint64_t kTupleCacheGranule = 0x800000;

  KOLMParam params;
  // The block, data and file-system node caches; created empty here.
  std::unique_ptr<KOLMManagerCache> cache;
  // "TupleCacheAdmCtrlMgr"; null until InitTupleCacheAdmission and after its exit.
  std::unique_ptr<KOLMResourceManager> admCtrlTupleCache;
  uint64_t tupleMemoryBytes = kDefaultTupleMemoryBytes;
  std::string processName = "kolmtool";
  int mode = kModeTool;
  bool serverRole = false;
  bool proxyRole = false;
  // The largest number of I/O vectors that one operation of a back end's asynchronous batch
  // may carry.
  uint32_t maxIoVectors;
  bool onHost;
  // The platform the servers' back ends work on; set before any server's
  // Init, not owned.
  KOLMPlatform* platform = nullptr;

 protected:
  // Defaults of the tool, with the caches' key checks switched on (KOLMParam leaves them off).
  // Built only as the base of the process manager.
  KOLMProcessContext();

 private:
  KOLMServerController* controller_ = nullptr;
  KOLMMutex tupleFlushMutex_;
  std::function<void()> tupleFlush_;
  KOLMMutex deleteLock_;  // "delete-permits"
  KOLMCond deleteCond_;
  uint32_t deletePermits_ = kDeletePermits;  // under deleteLock_
};

// The process's context (its manager); null before it is set and after it is cleared.
KOLMProcessContext* KOLMGetProcessContext();
void KOLMSetProcessContext(KOLMProcessContext* context);
