// KOLMImagePool: block images kept for reuse. A log copies every closed group's images into
// buffers of its own; memory the allocator took back and hands out again faults in page by page
// as it is copied into, while kept buffers are mapped already. Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "kolm/runtime/spin_lock.h"

class KOLMImagePool {
 public:
  // Until the owner says how much it may hold at once.
  static constexpr uint64_t kDefaultMaxKeptBytes = 32 << 20;

  explicit KOLMImagePool(uint64_t maxKeptBytes = kDefaultMaxKeptBytes)
      : maxKeptBytes_(maxKeptBytes) {}
  KOLMImagePool(const KOLMImagePool&) = delete;
  KOLMImagePool& operator=(const KOLMImagePool&) = delete;
  ~KOLMImagePool();

  // Appends n images of `bytes` each, aligned for direct I/O: kept ones first. Kept images of
  // another size are freed.
  void Take(uint64_t bytes, size_t n, std::vector<uint8_t*>* images);
  // Keeps images of `bytes` each (as Take made them) up to the pool's limit and frees the rest,
  // and all of them when the pool hands out another size by now; empties `images`.
  void Give(uint64_t bytes, std::vector<uint8_t*>* images);
  size_t NumKept();
  // Kept images past the new limit are freed at the next Give.
  void SetMaxKeptBytes(uint64_t bytes);

 private:
  KOLMSpinLock lock_;
  uint64_t maxKeptBytes_;
  uint64_t bytes_ = 0;  // the size of each kept image
  std::vector<uint8_t*> kept_;
};
