/*
 * Recycles aligned image buffers of one block size at a time. Take hands out kept buffers before
 * allocating, and Give keeps returned ones up to the byte limit and frees the rest. The list, size
 * and limit share a spin lock, so allocating and freeing happen outside it.
 */
#include "kolm/storage/image_pool.h"

#include <algorithm>
#include <cstddef>

#include "kolm/runtime/memory.h"

KOLMImagePool::~KOLMImagePool() {
  for (uint8_t* image : kept_) {
    KOLMAlignedFree(image);
  }
}

void KOLMImagePool::Take(uint64_t bytes, size_t n, std::vector<uint8_t*>* images) {
  std::vector<uint8_t*> stale;
  {
    KOLMSpinGuard guard(lock_);
    if (bytes != bytes_) {
      stale.swap(kept_);  // of another block size
      bytes_ = bytes;
    }
    // With 5 kept and 8 wanted, 5 are reused and 3 allocated below; reused images keep their old
    // contents.
    const size_t reuse = std::min(n, kept_.size());
    images->insert(images->end(), kept_.end() - static_cast<ptrdiff_t>(reuse), kept_.end());
    kept_.resize(kept_.size() - reuse);
    n -= reuse;
  }
  for (uint8_t* image : stale) {
    KOLMAlignedFree(image);
  }
  for (; n > 0; n--) {
    images->push_back(static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(bytes))));
  }
}

void KOLMImagePool::Give(uint64_t bytes, std::vector<uint8_t*>* images) {
  size_t keep = 0;
  {
    KOLMSpinGuard guard(lock_);
    if (bytes == bytes_ && bytes_ != 0) {
      // A limit of 1 MiB and 8192-byte images give room for 128; with 120 kept and 20 returned, 8
      // are kept and 12 freed.
      const size_t room = maxKeptBytes_ / bytes_;
      if (kept_.size() > room) {
        // Lowered since: the surplus goes with the images given back.
        images->insert(images->end(), kept_.begin() + static_cast<ptrdiff_t>(room), kept_.end());
        kept_.resize(room);
      }
      keep = std::min(images->size(), room - kept_.size());
      kept_.insert(kept_.end(), images->begin(), images->begin() + static_cast<ptrdiff_t>(keep));
    }
  }
  for (size_t i = keep; i < images->size(); i++) {
    KOLMAlignedFree((*images)[i]);
  }
  images->clear();
}

void KOLMImagePool::SetMaxKeptBytes(uint64_t bytes) {
  KOLMSpinGuard guard(lock_);
  // Frees nothing itself; a lower limit takes effect at the next Give of the current size.
  maxKeptBytes_ = bytes;
}

size_t KOLMImagePool::NumKept() {
  KOLMSpinGuard guard(lock_);
  return kept_.size();
}
