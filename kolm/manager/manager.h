// KOLMManager: the single per-process core of every daemon and tool process. It owns the
// process's parameters and the cache set shared by all servers of the process; everything
// else reaches it through KOLMGetManager(). Built and torn down on the main thread; the
// members below are set before any server runs and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kolm/server/param.h"

class KOLMManagerCache;

class KOLMManager {
 public:
  // Process modes.
  static constexpr int kModeTool = 0;
  static constexpr int kModeDaemon = 1;

  // Defaults of the tool, with the caches' key checks switched on (KOLMParam leaves them off).
  KOLMManager();
  ~KOLMManager();
  KOLMManager(const KOLMManager&) = delete;
  KOLMManager& operator=(const KOLMManager&) = delete;

  bool IsDaemon() const { return mode == kModeDaemon; }

  KOLMParam params;
  // The block, data and file-system node caches; created empty here.
  std::unique_ptr<KOLMManagerCache> cache;
  std::string processName = "kolmtool";
  int mode = kModeTool;
  bool serverRole = false;
  bool proxyRole = false;
  // The largest number of I/O vectors that one operation of a back end's asynchronous batch
  // may carry.
  uint32_t maxIoVectors;
  bool onHost;
};

// The process's manager; null before it is set and after it is cleared.
KOLMManager* KOLMGetManager();
void KOLMSetManager(KOLMManager* manager);
