/*
 * Provides process-wide runtime helpers: signal set-up, text parsing and formatting, byte-range
 * arithmetic, and heap and stack diagnostics. The helpers are largely independent; the one lasting
 * buffer is the static signal stack, which the kernel keeps using once handlers are registered.
 * Failed signal calls come back as wrapped errnos, while the parsers and the name check answer
 * with a bool.
 */
#include "kolm/runtime/util.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kolm/platform/log.h"

namespace {

// Static because the kernel keeps the pointer after registration. An alternate stack belongs to
// one thread, so only the thread that calls KOLMRegisterSignalHandler gets this one.
alignas(16) char gSignalStack[KOLMSignalStackSize];

struct SignalEntry {
  int signo;
  bool ignore;
};

constexpr SignalEntry kSignalTable[] = {
    {SIGHUP, true},  {SIGTERM, false}, {SIGUSR1, false}, {SIGUSR2, false}, {SIGBUS, false},
    {SIGILL, false}, {SIGINT, false},  {SIGFPE, false},  {SIGABRT, false},
};

// Changes the mask of the calling thread only; threads it starts afterwards inherit the result.
TSK_ReturnStatus ChangeHelperMask(int how, const char* howName) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int err = pthread_sigmask(how, &set, nullptr);
  // pthread_sigmask returns its error number instead of setting errno, so err is what gets
  // wrapped.
  if (err != 0) {
    Log("KOLMUTL: pthread_sigmask with %s, failed: %s\n", howName, Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  return TSK_OK;
}

// Lower-case digits only: 'A' gives -1, as does the terminator, which KOLMUtilParseHexUint64
// relies on to stop.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

TSK_ReturnStatus KOLMRegisterSignalHandler(KOLMSignalHandler handler) {
  Log("KOLMUTL: signal stack: base: 0x%lx len: %zu\n",
      reinterpret_cast<unsigned long>(gSignalStack), sizeof gSignalStack);
  stack_t ss = {};
  ss.ss_sp = gSignalStack;
  ss.ss_size = sizeof gSignalStack;
  if (sigaltstack(&ss, nullptr) != 0) {
    int e = errno;
    Warning("KOLMUTL: sigaltstack(2) failed: %s\n", Err_Errno2String(e));
    return KOLMWrapErrno(e);
  }
  // Dispositions apply to the whole process. A failure part way returns at once and leaves the
  // earlier entries installed.
  for (const SignalEntry& entry : kSignalTable) {
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    if (entry.ignore) {
      sa.sa_handler = SIG_IGN;
      sa.sa_flags = SA_ONSTACK;
    } else {
      sa.sa_sigaction = handler;
      sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    }
    if (sigaction(entry.signo, &sa, nullptr) != 0) {
      // Saved first, since logging may overwrite errno.
      int e = errno;
      Warning("KOLMUTL: Failed to install signal handler %d: %s\n", entry.signo,
              Err_Errno2String(e));
      return KOLMWrapErrno(e);
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMHelperThreadSignalMask() { return ChangeHelperMask(SIG_BLOCK, "BLOCK"); }

TSK_ReturnStatus KOLMHelperThreadSignalUnmask() { return ChangeHelperMask(SIG_UNBLOCK, "UNBLOCK"); }

void KOLMUpdateProcessName(const char* name) {
  // The kernel names the calling thread and silently cuts the name to 15 bytes.
  if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) {
    Log("KOLMUTL: Failed to set process name to '%s': %s\n", name, Err_Errno2String(errno));
  }
}

char* Strncpy_NullTerm(char* dst, const char* src, size_t size) {
  if (size == 0) {
    return dst;
  }
  // strncpy adds no terminator when src fills the space, hence the explicit one below. With size
  // 4, "abcdef" becomes "abc"; a shorter src has the rest of dst zero-filled.
  strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
  return dst;
}

std::string KOLMUtilUnmangleStr(const char* symbol) {
  int status = 0;
  char* name = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) {
    free(name);
    return "failed to demangle";
  }
  std::string out(name);
  // __cxa_demangle returns malloc memory, so it is released only after the copy into out.
  free(name);
  return out;
}

bool KOLMUtilIsDeleteOp(const char* name) { return strcmp(name, "@delete") == 0; }

bool KOLMUtilIsCloneOp(const char* name) { return std::string_view(name).ends_with("@clone"); }

// Accepts an optional leading '-' and decimal digits; spaces and '+', which strtoll would take,
// are refused. "-1" is stored as 0xffffffffffffffff. On failure *id holds the largest signed
// 64-bit value.
bool KOLMUtilParseSnapId(const char* text, uint64_t* id) {
  *id = 0x7fffffffffffffff;
  bool ok = text[0] != '\0' && !(text[0] == '-' && text[1] == '\0');
  for (size_t i = 0; ok && text[i] != '\0'; i++) {
    ok = (text[i] >= '0' && text[i] <= '9') || (i == 0 && text[i] == '-');
  }
  if (ok) {
    // A number beyond 64 bits would come back clamped as if it were valid.
    errno = 0;
    long long value = strtoll(text, nullptr, 10);
    ok = errno != ERANGE;
    if (ok) {
      *id = static_cast<uint64_t>(value);
    }
  }
  if (!ok) {
    Log("KOLMUTL: %s: '%s' is not a snapId.\n", "KOLMUtilParseSnapId", text);
  }
  return ok;
}

// Reads exactly 16 digits, most significant first, and does not look at what follows them. *value
// is written only on success.
bool KOLMUtilParseHexUint64(const char* text, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < 16; i++) {
    // The terminator is no digit, so a short text stops here without over-reading.
    int digit = HexDigitValue(text[i]);
    if (digit < 0) {
      return false;
    }
    v = v << 4 | static_cast<uint64_t>(digit);
  }
  *value = v;
  return true;
}

// Fills exactly 16 characters from the last backwards and writes no terminator.
void KOLMUtilPrintUint64InHex(uint64_t value, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; i--) {
    out[i] = kDigits[value & 0xf];
    value >>= 4;
  }
}

// Takes the largest unit that fits: 1023 gives "1023 bytes", 1536 gives "1.5 KB". Returns
// snprintf's result, the full text length, which can exceed size when the text was cut.
int KOLMPrettyPrintSize(uint64_t bytes, char* buffer, size_t size) {
  struct Unit {
    unsigned shift;
    const char* format;
  };
  static constexpr Unit kUnits[] = {
      {50, "%.1f PB"}, {40, "%.1f TB"}, {30, "%.1f GB"}, {20, "%.1f MB"}, {10, "%.1f KB"},
  };
  for (const Unit& unit : kUnits) {
    if (bytes >= (uint64_t{1} << unit.shift)) {
      return snprintf(buffer, size, unit.format,
                      static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << unit.shift));
    }
  }
  return snprintf(buffer, size, "%lu bytes", static_cast<unsigned long>(bytes));
}

char* KOLMObjIdToString(char* buffer, size_t size, uint64_t objectId, bool suffix) {
  // "%lux" is a decimal number followed by a literal 'x', not hexadecimal: 42 gives "42x".
  snprintf(buffer, size, suffix ? "%lux" : "%lu", static_cast<unsigned long>(objectId));
  return buffer;
}

bool KOLMIsSnapNameValid(const char* name) {
  static constexpr std::string_view kForbidden = "\"$%&*/:<>?\\^|~";
  size_t len = strlen(name);
  // The limit counts bytes, so a multi-byte character uses up several.
  if (len < 1 || len > 100) {
    return false;
  }
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Rounds down: 1000 gives 9. Zero needs its own case because __builtin_clz(0) is undefined.
uint32_t KOLMLog2(uint32_t value) { return value == 0 ? 0 : 31 - __builtin_clz(value); }

// Splits a range into an unaligned head, whole blocks and a tail. With shift 12, offset 1000 and
// length 10000 give {1000, 3096}, {4096, 4096} and {8192, 2808}.
void KOLMSplitRange(uint64_t offset, uint64_t length, uint8_t shift, KOLMExtent out[3]) {
  assert(shift <= 30);
  uint64_t block = uint64_t{1} << shift;
  uint64_t end = offset + length;
  uint64_t head = offset % block == 0 ? 0 : block - offset % block;
  out[0] = out[1] = out[2] = KOLMExtent{0, 0};
  // The range ends before the next block boundary, so it is all head; going on would make the
  // middle length wrap below zero.
  if (end < offset + head) {
    out[0] = {offset, length};
    return;
  }
  uint64_t alignedEnd = end - end % block;
  out[0] = {offset, head};
  out[1] = {offset + head, alignedEnd - (offset + head)};
  out[2] = {alignedEnd, end % block};
}

// Sorts and consumes extents, leaving their lengths at 0, and appends to batches. With a limit of
// 100, {50, 100} and {0, 50} become one batch {0, 100} and another {100, 50}.
void MergeAndBreakUnmapExtent(std::vector<KOLMExtent>& extents, uint64_t maxBatchLength,
                              std::vector<std::vector<KOLMExtent>>& batches) {
  assert(maxBatchLength >= 1);
  batches.emplace_back();
  std::sort(extents.begin(), extents.end(),
            [](const KOLMExtent& a, const KOLMExtent& b) { return a.offset < b.offset; });
  uint64_t filled = 0;
  for (KOLMExtent& extent : extents) {
    while (extent.length > 0) {
      uint64_t take = std::min(extent.length, maxBatchLength - filled);
      std::vector<KOLMExtent>& batch = batches.back();
      // Joins only extents that touch exactly; overlapping ones stay separate.
      if (!batch.empty() && batch.back().offset + batch.back().length == extent.offset) {
        batch.back().length += take;
      } else {
        batch.push_back({extent.offset, take});
      }
      extent.offset += take;
      extent.length -= take;
      filled += take;
      // Opening a new batch as soon as one is full keeps take above 0, so the loop advances.
      if (filled == maxBatchLength) {
        batches.emplace_back();
        filled = 0;
      }
    }
  }
  // The last batch is empty when there was nothing to add or the previous one filled exactly.
  if (batches.back().empty()) {
    batches.pop_back();
  }
}

struct mallinfo2 KOLMMallInfo() {
  return mallinfo2();
}

uint64_t KOLMGetHeapUsage() {
  struct mallinfo2 info = KOLMMallInfo();
  // hblkhd adds the blocks malloc maps directly, which uordblks does not count.
  return info.uordblks + info.hblkhd;
}

void KOLMDumpBacktrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  Log("KOLMUTL: Backtrace (%d frames):\n", count);
  for (int i = 0; i < count; i++) {
    // Without memory for the names the raw addresses still help.
    if (symbols != nullptr) {
      Log("KOLMUTL: [%02d] %s\n", i, symbols[i]);
    } else {
      Log("KOLMUTL: [%02d] %p\n", i, frames[i]);
    }
  }
  // backtrace_symbols returns a single allocation, so one free covers all the strings.
  free(symbols);
}
