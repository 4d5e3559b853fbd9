// Journal dumps: the block printer the layers above install, and the record printer the
// journal's dump calls.
#include <sys/types.h>

#include <atomic>
#include <cstdio>

#include "kolm/runtime/log_setup.h"
#include "kolm/storage/physical_log.h"

namespace {

std::atomic<KOLMBlockPrintFn> gBlockPrinter{nullptr};

}  // namespace

void KOLMSetPhysicalLogBlockPrinter(KOLMBlockPrintFn fn) {
  gBlockPrinter.store(fn, std::memory_order_release);
}

void KOLMPhysicalLog::PrintLogRecord(FILE* file, uint64_t txn, const uint8_t* data,
                                     uint64_t length) {
  const uint64_t bs = blockSize_;
  const KOLMBlockPrintFn print = gBlockPrinter.load(std::memory_order_acquire);
  for (uint64_t i = 0; bs != 0 && (i + 1) * bs <= length; i++) {
    LogWithFile(file, "txn %zd blk %zd:\n", static_cast<ssize_t>(txn), static_cast<ssize_t>(i));
    if (print != nullptr) {
      print(file, data + i * bs, bs, bs, 0);
    }
    LogWithFile(file, "\n");
  }
}
