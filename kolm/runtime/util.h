// Small shared helpers: signal set-up, thread names, bounded copies, id
// parsing and printing, readable sizes, range splitting and unmap batching.
// All are safe from any thread; KOLMRegisterSignalHandler is for start-up.
#pragma once

#include <malloc.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"

struct KOLMExtent {
  uint64_t offset;
  uint64_t length;
  bool operator==(const KOLMExtent&) const = default;
};

typedef void (*KOLMSignalHandler)(int, siginfo_t*, void*);

// Bytes of the process's one alternate signal stack.
constexpr size_t KOLMSignalStackSize = 16384;

// Installs the alternate signal stack for the calling thread, ignores SIGHUP
// and gives `handler` SIGTERM, SIGUSR1, SIGUSR2, SIGBUS, SIGILL, SIGINT,
// SIGFPE and SIGABRT, in that order; stops at the first failure.
TSK_ReturnStatus KOLMRegisterSignalHandler(KOLMSignalHandler handler);
// A thread that starts a helper thread masks SIGTERM and SIGINT around the
// creation, so that the helper inherits the mask.
TSK_ReturnStatus KOLMHelperThreadSignalMask();
TSK_ReturnStatus KOLMHelperThreadSignalUnmask();
// Names the calling thread; the kernel keeps 15 characters. Failures only log.
void KOLMUpdateProcessName(const char* name);
// Copies at most size-1 characters, zero-pads and always terminates; writes
// nothing when size is 0.
char* Strncpy_NullTerm(char* dst, const char* src, size_t size);
// The demangled name, or "failed to demangle".
std::string KOLMUtilUnmangleStr(const char* symbol);
bool KOLMUtilIsDeleteOp(const char* name);
bool KOLMUtilIsCloneOp(const char* name);
// Signed decimal, optional leading '-'. On failure logs, returns false and
// leaves *id at 0x7fffffffffffffff.
bool KOLMUtilParseSnapId(const char* text, uint64_t* id);
// Exactly 16 lower-case hexadecimal digits; *value is untouched on failure.
bool KOLMUtilParseHexUint64(const char* text, uint64_t* value);
// Writes 16 lower-case digits and no terminator.
void KOLMUtilPrintUint64InHex(uint64_t value, char* out);
// "1023 bytes", "1.0 KB" ... "%.1f PB"; returns what snprintf returns.
int KOLMPrettyPrintSize(uint64_t bytes, char* buffer, size_t size);
// "%lu", or "%lux" with `suffix`; returns `buffer`.
char* KOLMObjIdToString(char* buffer, size_t size, uint64_t objectId, bool suffix);
// 1 to 100 characters, none of " $ % & * / : < > ? \ ^ | ~ .
bool KOLMIsSnapNameValid(const char* name);
// Index of the highest set bit; 0 for 0.
uint32_t KOLMLog2(uint32_t value);
// Head up to the first 2^shift boundary, aligned middle and tail; a range
// that ends before the first boundary is all head.
// REQUIRES: shift <= 30.
void KOLMSplitRange(uint64_t offset, uint64_t length, uint8_t shift, KOLMExtent out[3]);
// Sorts `extents` by offset and consumes them into batches (appended to
// `batches`) of at most maxBatchLength bytes each, merging touching extents
// inside a batch.
// REQUIRES: maxBatchLength >= 1.
void MergeAndBreakUnmapExtent(std::vector<KOLMExtent>& extents, uint64_t maxBatchLength,
                              std::vector<std::vector<KOLMExtent>>& batches);
struct mallinfo2 KOLMMallInfo();
// Allocated plus memory-mapped heap bytes.
uint64_t KOLMGetHeapUsage();
// Logs the calling thread's stack, one frame a line.
void KOLMDumpBacktrace();
