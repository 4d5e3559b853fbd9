#include "kolm/platform/host_tsc.h"

#include <cerrno>

int64_t HostTSC_Call(unsigned number, void* arg) {
  // Plain Linux has no such calls; answer as the kernel does for an unknown one.
  (void)number;
  (void)arg;
  errno = ENOSYS;
  return -1;
}
