// Calls into the hypervisor host behind the per-thread time-stamp-counter
// clock. Off the host they are answered here, with the monotonic clock as a
// 1 GHz counter, so that the host's paths run anywhere; any other call fails
// with ENOSYS. Thread-safe.
#pragma once

#include <cstdint>

// The host's user-space system call numbers.
constexpr unsigned kHostTSCCallThreadDataInit = 1026;  // arg: the thread's PTSC data block
constexpr unsigned kHostTSCCallGetHz = 1306;           // arg: u64 that receives ticks per second

// Makes host call `number` with `arg` and returns its result, non-zero on
// failure. The host reports its error negated; a failed call leaves the
// positive errno in errno.
int64_t HostTSC_Call(unsigned number, void* arg);
