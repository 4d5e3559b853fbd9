#include "kolm/storage/write_fence.h"

#include <atomic>

namespace {

// Raise and Lower each begin a new epoch: what was made before either is
// fenced for good.
std::atomic<uint64_t> epoch{1};
std::atomic<bool> raised{false};

}  // namespace

uint64_t KOLMWriteFence::Epoch() { return epoch.load(std::memory_order_acquire); }

bool KOLMWriteFence::Refuses(uint64_t e) {
  return raised.load(std::memory_order_acquire) || e != epoch.load(std::memory_order_acquire);
}

void KOLMWriteFence::Raise() {
  raised.store(true, std::memory_order_release);
  epoch.fetch_add(1, std::memory_order_acq_rel);
}

void KOLMWriteFence::Lower() {
  epoch.fetch_add(1, std::memory_order_acq_rel);
  raised.store(false, std::memory_order_release);
}

bool KOLMWriteFence::IsRaised() { return raised.load(std::memory_order_acquire); }
