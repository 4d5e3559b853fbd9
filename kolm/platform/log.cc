/*
 * Each logging call formats its whole message first and then hands it to the one output function,
 * held in an atomic pointer so that it can be swapped while other threads log. Panic takes the
 * same path but calls the pointer itself, then runs the optional hook, and does not return.
 */
#include "kolm/platform/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void DefaultOutput(int level, const char* message) { fputs(message, stderr); }

std::atomic<LogOutputFn> gOutput{&DefaultOutput};
std::atomic<void (*)(const char*)> gPanicPost{nullptr};

// Formats into a stack buffer, falling back to the heap for long messages.
std::string FormatV(const char* fmt, va_list ap) {
  char buf[1024];
  va_list copy;
  va_copy(copy, ap);
  // vsnprintf uses up the list it is given, so the first try works on a copy and leaves ap for the
  // second pass.
  int n = vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) {
    return std::string("<bad log format>\n");
  }
  // n leaves out the terminator: 1023 characters still fit, 1024 go to the heap.
  if (static_cast<size_t>(n) < sizeof buf) {
    return std::string(buf, n);
  }
  std::string out(n + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(n);
  return out;
}

}  // namespace

int LogV(int level, const char* fmt, va_list ap) {
  std::string msg = FormatV(fmt, ap);
  gOutput.load(std::memory_order_acquire)(level, msg.c_str());
  return static_cast<int>(msg.size());
}

void LogLevel(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(level, fmt, ap);
  va_end(ap);
}

void Log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(KOLM_LOG_INFO, fmt, ap);
  va_end(ap);
}

void Warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(KOLM_LOG_WARNING, fmt, ap);
  va_end(ap);
}

void LogThrottled(unsigned* siteCounter, const char* fmt, ...) {
  // Powers of two of the site's count get through: 1st, 2nd, 4th, 8th ...
  unsigned n = __atomic_add_fetch(siteCounter, 1, __ATOMIC_RELAXED);
  // A power of two shares no bit with its predecessor: 4 & 3 is 0 and is logged, 6 & 5 is 4 and is
  // dropped.
  if ((n & (n - 1)) != 0) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  LogV(KOLM_LOG_INFO, fmt, ap);
  va_end(ap);
}

// Zero passes too, since 0 & anything is 0.
bool Util_Throttle(unsigned repeats) { return (repeats & (repeats - 1)) == 0; }

void Panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = FormatV(fmt, ap);
  va_end(ap);
  gOutput.load(std::memory_order_acquire)(KOLM_LOG_PANIC, msg.c_str());
  if (auto post = gPanicPost.load(std::memory_order_acquire)) {
    post(msg.c_str());
  }
  // abort need not flush stdio buffers, so they are written out here.
  fflush(nullptr);
  abort();
}

void Log_InitWithCustomInt(LogOutputFn fn) {
  // Release pairs with the acquire load in LogV and Panic, so whatever was set up before
  // installing fn is visible to the thread that calls it.
  gOutput.store(fn ? fn : &DefaultOutput, std::memory_order_release);
}

void Log_Exit() { gOutput.store(&DefaultOutput, std::memory_order_release); }

void Panic_SetPanicMsgPost(void (*fn)(const char*)) {
  gPanicPost.store(fn, std::memory_order_release);
}
