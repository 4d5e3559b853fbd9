// KOLMManagerCache: the three caches of a process, shared by all its servers: the metadata
// block cache with its page managers, the data cache and the file-system node cache. The
// process manager sizes and starts them once at start-up and exits them at shutdown, after
// every server has stopped; in between the set itself does not change.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "kolm/runtime/status.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/data_cache.h"
#include "kolm/storage/fs_node_cache.h"

class KOLMProcessContext;

// The share of the reserved memory that a daemon gives the block cache at least.
constexpr float KOLMBlockCacheMemoryPercentage = 0.32f;
// The tool's block cache caps, without and with layered file systems.
constexpr uint64_t KOLMToolBlockCacheMaxNumBlks = 8192;
constexpr uint64_t KOLMToolLayeredBlockCacheMaxNumBlks = 16384;

class KOLMManagerCache {
 public:
  // Every cache uninitialised, no file-system node cache.
  KOLMManagerCache();
  ~KOLMManagerCache();
  KOLMManagerCache(const KOLMManagerCache&) = delete;
  KOLMManagerCache& operator=(const KOLMManagerCache&) = delete;

  // Sizes the caches from the manager's parameters and role (writing the block cache's final
  // size back into them) and initialises the block cache, the data cache and the file-system
  // node cache in that order. The first failure is returned; caches started before it stay
  // started until Exit.
  // REQUIRES: the fiber runtime runs.
  TSK_ReturnStatus Init(KOLMProcessContext* manager);
  // The file-system node cache's and the block cache's summary statistics.
  void PrintStat(FILE* stream);
  // Exits the file-system node cache (and destroys it), the block cache, then the data cache.
  // REQUIRES: manager 0's loop runs, or the caller is a fiber of manager 0.
  void Exit();

  KOLMBlockCache& blockCache() { return blockCache_; }
  KOLMDataCache& dataCache() { return dataCache_; }
  // Null until Init creates it and after Exit.
  KOLMFSNodeCache* fsNodeCache() { return fsNodeCache_.get(); }

 private:
  KOLMBlockCache blockCache_;
  KOLMDataCache dataCache_;
  std::unique_ptr<KOLMFSNodeCache> fsNodeCache_;
};

// The process's caches (through KOLMGetProcessContext()); null without a manager.
KOLMManagerCache* KOLMGetManagerCache();
