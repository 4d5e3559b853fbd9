#include "kolm/runtime/host_tsc.h"

#include <time.h>

#include <cerrno>

#include "kolm/runtime/clock.h"

namespace {

// Off the host the counter is the monotonic clock in nanoseconds.
uint64_t ReadMonotonic(const KOLMPTSCData*) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

int64_t HostTSC_Call(unsigned number, void* arg) {
  switch (number) {
    case kHostTSCCallThreadDataInit: {
      auto* tdata = static_cast<KOLMPTSCData*>(arg);
      tdata->magic = kKOLMPTSCMagic;
      tdata->major = kKOLMPTSCMajor;
      tdata->minor = kKOLMPTSCMinor;
      tdata->read = ReadMonotonic;
      return 0;
    }
    case kHostTSCCallGetHz:
      *static_cast<uint64_t*>(arg) = 1000000000ull;
      return 0;
    default:
      // Answer as the kernel does for a call it does not know.
      errno = ENOSYS;
      return -1;
  }
}
