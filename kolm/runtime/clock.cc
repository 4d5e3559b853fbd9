#include "kolm/runtime/clock.h"

#include <time.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/host_tsc.h"

namespace {

constexpr uint64_t kNSecPerSec = 1000000000;

// Process-wide PTSC state. The ratio is packed (mult << 32 | shift) so that a
// reader sees both halves of one ratio; threads that race on the first
// set-up store the same values.
std::atomic<uint64_t> tscHz{0};
std::atomic<uint64_t> nsRatio{0};
std::atomic<bool> tscReady{false};
std::atomic<uint64_t> threadSetUps{0};

// The calling thread's counter block and how far its set-up got. A thread the host refused a
// counter reads the monotonic clock instead: it never asks again and never panics.
enum class PTSCState : uint8_t { kUnset, kReady, kRefused };
thread_local KOLMPTSCData tTData;
thread_local PTSCState tState = PTSCState::kUnset;

uint64_t MonotonicNSec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNSecPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t WallNSec() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * static_cast<int64_t>(kNSecPerSec) + ts.tv_nsec;
}

// Wraps instead of overflowing when the points lie more than 2^63 apart.
int64_t DeltaNSec(KOLMClock::time_point a, KOLMClock::time_point b) {
  // Gives b - a: for a = 5 and b = 3 the unsigned difference 2^64 - 2 becomes -2.
  return static_cast<int64_t>(static_cast<uint64_t>(b) - static_cast<uint64_t>(a));
}

}  // namespace

KOLMClock::time_point KOLMClock::now() { return KOLMGetTimeSteady(); }

KOLMClock::time_point KOLMGetTimeSteady() {
  if (HostType_OSIsTSK()) {
    return static_cast<KOLMClock::time_point>(KOLMPTSC_GetTimeNSec());
  }
  return static_cast<KOLMClock::time_point>(MonotonicNSec());
}

uint64_t KOLMGetTimeSteadyNanoSec() { return static_cast<uint64_t>(KOLMGetTimeSteady()); }

uint64_t KOLMGetTimeElapsedNSec(uint64_t start) { return KOLMGetTimeSteadyNanoSec() - start; }

uint64_t KOLMGetTimeSteadySec() { return KOLMGetTimeSteadyNanoSec() / kNSecPerSec; }

float KOLMGetTimeDeltaSec(KOLMClock::time_point a, KOLMClock::time_point b) {
  // The points are subtracted as integers first: a float keeps 24 significant bits, so a point one
  // day after the epoch would already be rounded to steps of about 8 ms.
  return static_cast<float>(DeltaNSec(a, b)) / 1e9f;
}

float KOLMGetTimeDeltaUSec(KOLMClock::time_point a, KOLMClock::time_point b) {
  return static_cast<float>(DeltaNSec(a, b)) / 1000.0f;
}

float KOLMGetTimeElapsedSec(KOLMClock::time_point a) {
  return KOLMGetTimeDeltaSec(a, KOLMGetTimeSteady());
}

float KOLMGetTimeElapsedUSec(KOLMClock::time_point a) {
  return KOLMGetTimeDeltaUSec(a, KOLMGetTimeSteady());
}

uint64_t KOLMGetTimeSec() {
  return static_cast<uint64_t>(WallNSec() / static_cast<int64_t>(kNSecPerSec));
}

void KOLMGetTime(KOLMTimeStamp* stamp) {
  // One reading feeds all three fields, so the nanoseconds belong to these seconds.
  int64_t ns = WallNSec();
  uint64_t sec = static_cast<uint64_t>(ns / static_cast<int64_t>(kNSecPerSec));
  stamp->secLow = static_cast<uint32_t>(sec);
  stamp->secHigh = static_cast<uint32_t>(sec >> 32);
  stamp->nsec = static_cast<uint32_t>(ns % static_cast<int64_t>(kNSecPerSec));
}

char* KOLMTimeToStr(uint64_t nsSinceEpoch, char* buffer, size_t size) {
  time_t sec = static_cast<time_t>(nsSinceEpoch / kNSecPerSec);
  struct tm tm;
  // strftime returns 0 when the 19 characters and the terminator do not fit.
  if (gmtime_r(&sec, &tm) == nullptr || strftime(buffer, size, "%F %T", &tm) == 0) {
    KOLM_NOT_IMPLEMENTED();
  }
  return buffer;
}

TSK_ReturnStatus KOLMThreadInit() {
  if (HostType_OSIsTSK()) {
    return KOLMPTSC_ThreadInit();
  }
  return TSK_OK;
}

bool RateConv_ComputeRatio(uint64_t fromHz, uint64_t toHz, KOLMRateConvRatio* ratio) {
  if (fromHz == 0 || toHz == 0) {
    return false;
  }
  // The largest shift whose multiplier still fits 32 bits keeps the most
  // significant bits of the ratio.
  for (int shift = 63; shift >= 0; shift--) {
    // Needs up to 127 bits at shift 63, hence the wide type; adding fromHz / 2 rounds to nearest.
    // From 2.5 GHz to 1 GHz, shift 34 gives too large a multiplier and shift 33 gives 3435973837.
    unsigned __int128 mult =
        ((static_cast<unsigned __int128>(toHz) << shift) + fromHz / 2) / fromHz;
    if (mult <= UINT32_MAX) {
      if (mult == 0) {
        return false;
      }
      ratio->mult = static_cast<uint32_t>(mult);
      ratio->shift = static_cast<uint32_t>(shift);
      return true;
    }
  }
  return false;
}

uint64_t KOLMPTSC_TicksToNSec(uint64_t ticks, KOLMRateConvRatio ratio) {
  unsigned __int128 product = static_cast<unsigned __int128>(ticks) * ratio.mult;
  unsigned shift = ratio.shift % 64;
  if (shift == 0) {
    return static_cast<uint64_t>(product);
  }
  // Adds the last bit shifted out: a product of 3 with shift 1 gives 1 + 1 = 2. Shift 0 has no
  // such bit and has returned above.
  return static_cast<uint64_t>((product >> shift) + ((product >> (shift - 1)) & 1));
}

TSK_ReturnStatus KOLMPTSC_CheckTData(const KOLMPTSCData& tdata) {
  // Any non-zero minor passes; kKOLMPTSCMinor serves only the message.
  if (tdata.magic != kKOLMPTSCMagic || tdata.major != kKOLMPTSCMajor || tdata.minor == 0) {
    Warning("KOLMPTSC tdata version mismatch: got %#x %u.%u; expected %#x %u.%u\n", tdata.magic,
            tdata.major, tdata.minor, kKOLMPTSCMagic, kKOLMPTSCMajor, kKOLMPTSCMinor);
    return TSK_FAILURE;
  }
  return TSK_OK;
}

namespace {

// Sets up the calling thread's block and, once per process, the tick frequency, whatever the
// host flag says now: the caller has decided to read the counter.
TSK_ReturnStatus SetUpThreadPTSC() {
  tState = PTSCState::kRefused;
  if (HostTSC_Call(kHostTSCCallThreadDataInit, &tTData) != 0) {
    int e = errno;
    Log("KOLMPTSC Failed to initialize tdata init: %s (%d)\n", Err_Errno2String(e), e);
    return TSK_FAILURE;
  }
  TSK_ReturnStatus status = KOLMPTSC_CheckTData(tTData);
  if (status != TSK_OK) {
    return status;
  }
  if (tTData.read == nullptr) {
    Warning("KOLMPTSC tdata has no read function\n");
    return TSK_FAILURE;
  }
  if (!tscReady.load(std::memory_order_acquire)) {
    uint64_t hz = 0;
    if (HostTSC_Call(kHostTSCCallGetHz, &hz) != 0) {
      int e = errno;
      Log("KOLMPTSC Failed get TSC in Hz: %s (%d)\n", Err_Errno2String(e), e);
      return TSK_FAILURE;
    }
    Log("KOLMPTSC TSC Frequency: %lu Hz\n", static_cast<unsigned long>(hz));
    KOLMRateConvRatio ratio;
    // A zero or absurd frequency would divide by zero or lose the clock.
    if (!RateConv_ComputeRatio(hz, kNSecPerSec, &ratio)) {
      Warning("KOLMPTSC unusable TSC frequency: %lu Hz\n", static_cast<unsigned long>(hz));
      return TSK_FAILURE;
    }
    tscHz.store(hz, std::memory_order_relaxed);
    nsRatio.store(static_cast<uint64_t>(ratio.mult) << 32 | ratio.shift, std::memory_order_relaxed);
    tscReady.store(true, std::memory_order_release);
  }
  tState = PTSCState::kReady;
  threadSetUps.fetch_add(1, std::memory_order_relaxed);
  return TSK_OK;
}

// True with the counter's ticks on a thread that has, or now sets up, its block. The frequency
// is known whenever this is true: the set-up saw it (acquire) or stored it.
bool ReadThreadPTSC(uint64_t* ticks) {
  if (__builtin_expect(tState != PTSCState::kReady, 0)) {
    // A thread that did not set its block up yet (not started as one of ours, or started
    // before the host was known) does so on its first read.
    if (tState == PTSCState::kRefused) {
      return false;
    }
    if (SetUpThreadPTSC() != TSK_OK) {
      Warning("KOLMPTSC: no time-stamp counter for this thread; it reads the monotonic clock\n");
      return false;
    }
  }
  *ticks = tTData.read(&tTData);
  return true;
}

}  // namespace

TSK_ReturnStatus KOLMPTSC_ThreadInit() {
  if (!HostType_OSIsTSK()) {
    return TSK_OK;
  }
  return SetUpThreadPTSC();
}

uint64_t KOLMPTSC_ThreadSetUps() { return threadSetUps.load(std::memory_order_relaxed); }

uint64_t KOLMPTSC_GetPTSC() {
  uint64_t ticks;
  return ReadThreadPTSC(&ticks) ? ticks : MonotonicNSec();
}

uint64_t KOLMPTSC_GetTimeNSec() {
  uint64_t ticks;
  if (!ReadThreadPTSC(&ticks)) {
    return MonotonicNSec();
  }
  // After the read: the thread's set-up is what makes the ratio visible here.
  uint64_t packed = nsRatio.load(std::memory_order_relaxed);
  KOLMRateConvRatio ratio{static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed)};
  return KOLMPTSC_TicksToNSec(ticks, ratio);
}

void KOLMRandomInit() {
  KOLMTimeStamp stamp;
  KOLMGetTime(&stamp);
  srandom(stamp.nsec);
}

uint32_t KOLMRandomRange(uint32_t low, uint32_t high) {
  assert(low <= high);
  // 64-bit modulus: the full range 0..0xffffffff has 2^32 values.
  uint64_t span = static_cast<uint64_t>(high) - low + 1;
  // For low = 5 and high = 7 the span is 3 and the result is 5, 6 or 7.
  return low + static_cast<uint32_t>(static_cast<uint64_t>(random()) % span);
}

void KOLMRandomizeBuffer(uint64_t length, uint8_t* buffer) {
  for (uint64_t i = 0; i < length; i++) {
    // Each byte costs one draw from the shared generator, so draws by other threads change what a
    // given seed produces here.
    buffer[i] = static_cast<uint8_t>(KOLMRandomRange(0, 255));
  }
}
