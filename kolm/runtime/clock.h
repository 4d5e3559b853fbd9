// Steady clock (KOLMClock), wall-clock stamps and the process's pseudo-random
// numbers (not for cryptography). On the hypervisor host the steady clock is
// the per-thread time-stamp counter (PTSC). Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"

// Steady clock: signed 64-bit nanoseconds from an arbitrary epoch.
struct KOLMClock {
  typedef int64_t time_point;
  static time_point now();
};

// Packed 12-byte wall-clock stamp: u64 seconds since the Unix epoch as its
// low half then its high half, then nanoseconds within the second.
#pragma pack(push, 1)
struct KOLMTimeStamp {
  uint32_t secLow;
  uint32_t secHigh;
  uint32_t nsec;
};
#pragma pack(pop)
static_assert(sizeof(KOLMTimeStamp) == 12);

KOLMClock::time_point KOLMGetTimeSteady();
uint64_t KOLMGetTimeSteadyNanoSec();
// Unsigned difference: a start in the future wraps.
uint64_t KOLMGetTimeElapsedNSec(uint64_t start);
uint64_t KOLMGetTimeSteadySec();
float KOLMGetTimeDeltaSec(KOLMClock::time_point a, KOLMClock::time_point b);
float KOLMGetTimeDeltaUSec(KOLMClock::time_point a, KOLMClock::time_point b);
float KOLMGetTimeElapsedSec(KOLMClock::time_point a);
float KOLMGetTimeElapsedUSec(KOLMClock::time_point a);
uint64_t KOLMGetTimeSec();
void KOLMGetTime(KOLMTimeStamp* stamp);
// UTC "%F %T" of the whole seconds; returns `buffer`. A text that does not
// fit ends the process.
// REQUIRES: size >= 20.
char* KOLMTimeToStr(uint64_t nsSinceEpoch, char* buffer, size_t size);

// Per-thread clock set-up; every manager and helper thread calls it first, so
// that its first read costs no host call. A thread that did not is set up on
// its first read.
TSK_ReturnStatus KOLMThreadInit();

// --- Time-stamp counter of the hypervisor host ---

constexpr uint32_t kKOLMPTSCMagic = 0x5ca1ab1e;
constexpr uint16_t kKOLMPTSCMajor = 2;
constexpr uint16_t kKOLMPTSCMinor = 1;  // the minor this code was written against

// Per-thread PTSC data block; the host fills it in the thread's own storage.
//
//   offset  width  field
//   0       u32    magic, kKOLMPTSCMagic
//   4       u16    minor version, non-zero
//   6       u16    major version, kKOLMPTSCMajor
//   8       ptr    read function: called with the block, returns the tick count
struct KOLMPTSCData {
  uint32_t magic;
  uint16_t minor;
  uint16_t major;
  uint64_t (*read)(const KOLMPTSCData* tdata);
};
static_assert(offsetof(KOLMPTSCData, minor) == 4);
static_assert(offsetof(KOLMPTSCData, major) == 6);
static_assert(offsetof(KOLMPTSCData, read) == 8);

// Rate conversion: out = (in * mult) >> shift, the last bit shifted out
// rounding half up.
struct KOLMRateConvRatio {
  uint32_t mult;
  uint32_t shift;
};

// The most precise ratio that converts counts at `fromHz` to counts at
// `toHz`. False when no 32-bit multiplier expresses it (a zero rate, or
// toHz / fromHz of 2^32 or more).
bool RateConv_ComputeRatio(uint64_t fromHz, uint64_t toHz, KOLMRateConvRatio* ratio);
// 128-bit product, so no tick count overflows before the shift; the shift
// is taken modulo 64.
uint64_t KOLMPTSC_TicksToNSec(uint64_t ticks, KOLMRateConvRatio ratio);
// TSK_OK for a block of magic kKOLMPTSCMagic, major kKOLMPTSCMajor and a
// non-zero minor; otherwise warns and returns TSK_FAILURE.
TSK_ReturnStatus KOLMPTSC_CheckTData(const KOLMPTSCData& tdata);

// Has the host set up the calling thread's block and, once per process, the
// tick frequency. TSK_OK at once off the host. After a failure the thread
// reads the monotonic clock in place of the PTSC.
TSK_ReturnStatus KOLMPTSC_ThreadInit();
// Safe on any thread at any time. A thread whose block is not set up yet (one
// a library started, or one started before the host was known) sets it up on
// its first read, whatever the host flag says by then; a thread the host
// refuses a block warns once and reads the monotonic clock's nanoseconds
// instead, as ticks and as time alike.
uint64_t KOLMPTSC_GetPTSC();
uint64_t KOLMPTSC_GetTimeNSec();
// Thread blocks set up so far, by KOLMPTSC_ThreadInit or by a first read (for tests).
uint64_t KOLMPTSC_ThreadSetUps();

// --- Pseudo-random numbers (the C library's shared random() generator) ---

// Seeds from the nanoseconds of the wall clock.
void KOLMRandomInit();
// Uniform enough for test data and choices; values above 2^31 - 1 past low
// are out of the generator's reach.
// REQUIRES: low <= high.
uint32_t KOLMRandomRange(uint32_t low, uint32_t high);
void KOLMRandomizeBuffer(uint64_t length, uint8_t* buffer);
