/*
 * Holds one process-wide atomic flag, off at start; the setter's release store pairs with the
 * reader's acquire load.
 */
#include "kolm/p9/p9_snap_diff_switch.h"

#include <atomic>

namespace {
std::atomic<bool> gSnapDiffFileEnabled{false};
}  // namespace

bool P9SnapDiffFileEnabled() { return gSnapDiffFileEnabled.load(std::memory_order_acquire); }

void P9SetSnapDiffFileEnabled(bool enabled) {
  gSnapDiffFileEnabled.store(enabled, std::memory_order_release);
}
