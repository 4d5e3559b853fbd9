// Logging primitives of the base library: Log, Warning, Panic and LogV.
// Every line goes to one output function: by default the raw message on
// standard error; KOLMLog_Init installs the system's line formatter.
// Thread-safe.
#pragma once

#include <cstdarg>

// Levels are small integers; 0 to 3 are the error levels.
enum KOLMLogLevel : int {
  KOLM_LOG_PANIC = 0,
  KOLM_LOG_ERROR = 2,
  KOLM_LOG_WARNING = 3,
  KOLM_LOG_INFO = 5,
  KOLM_LOG_VERBOSE = 6,
};

#define KOLM_PRINTF(f, a) __attribute__((format(printf, f, a)))

void Log(const char* fmt, ...) KOLM_PRINTF(1, 2);
void Warning(const char* fmt, ...) KOLM_PRINTF(1, 2);
int LogV(int level, const char* fmt, va_list ap) KOLM_PRINTF(2, 0);
void LogLevel(int level, const char* fmt, ...) KOLM_PRINTF(2, 3);
// Logs the 1st, 2nd, 4th, 8th ... call of one site; `siteCounter` is the
// site's own counter (a static unsigned, zero at start).
void LogThrottled(unsigned* siteCounter, const char* fmt, ...) KOLM_PRINTF(2, 3);
// Whether a warning repeated `repeats` times before is logged this time: the
// first time (0) and after 1, 2, 4, 8 ... repeats.
bool Util_Throttle(unsigned repeats);
// Logs the message at the panic level and ends the process (abort).
[[noreturn]] void Panic(const char* fmt, ...) KOLM_PRINTF(1, 2);

#define KOLM_NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)

// Output of one formatted message (with its own trailing newline).
using LogOutputFn = void (*)(int level, const char* message);

// Installs `fn` as the output of every later line; null restores the default.
void Log_InitWithCustomInt(LogOutputFn fn);
// Restores the default output.
void Log_Exit();
// Called with the panic message just before the process ends.
void Panic_SetPanicMsgPost(void (*fn)(const char* message));
