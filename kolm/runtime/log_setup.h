// Process-wide log set-up: chooses syslog, the base library's rotating file or
// the system's own line formatter ("<UTC time>.<ms>Z|<context>|<message>") on a
// file or standard output. KOLMLog_Init and KOLMLog_Exit run single-threaded,
// first and last in a process; the formatter and LogWithFile are thread-safe.
#pragma once

#include <cstdio>
#include <string>

#include "kolm/platform/log.h"
#include "kolm/runtime/status.h"

// What the log set-up registers about the running product.
struct KOLMProductInfo {
  char name[32];            // "KOLM <ident>", cut to 31 characters
  const char* version;      // "7.0"
  const char* buildNumber;  // KOLM_BUILD_NUMBER of the build, else "0"
};

// Sets logging up for the process named `ident`. An empty `logPath` means the
// default file ("/tmp/<ident>-<user>.log" off the hypervisor host), "stdout"
// means standard output unless `noSyslog` is set (then it is a file name).
// An existing log file is rotated first (20 older copies kept). Returns
// TSK_BAD_PARAM, with nothing logged and logging left as it was, when the file
// cannot be opened or is not a regular file of the effective user.
TSK_ReturnStatus KOLMLog_Init(const char* ident, const std::string& logPath, bool noSyslog);

// Logs "LOG: exiting.", restores the default output and closes the log file
// (standard output included). Does nothing unless KOLMLog_Init succeeded.
// REQUIRES: no other thread logs any more.
void KOLMLog_Exit();

// True between a successful KOLMLog_Init and KOLMLog_Exit.
bool KOLMLog_IsInitialised();

// The product information of the last KOLMLog_Init.
const KOLMProductInfo& KOLMLog_GetProductInfo();

// Logs the message at level 5 and, when `stream` is not null, copies it (at
// most 16383 characters) to `stream`, e.g. a command's reply. Returns what
// LogV returns; a failed copy is logged and never changes the result.
int LogWithFile(FILE* stream, const char* fmt, ...) KOLM_PRINTF(2, 3);
