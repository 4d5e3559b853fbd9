// JekDump: a fixed set of the information tree's statistics sections as one
// JSON object, written to a descriptor, standard output or a string.
//
//   {"lodex.info-taken": 1767312000, "lodex.info": <value>, ...}
//
// Every section is "<label>-taken" (the time in seconds) and "<label>": the
// value of one node, or an object of instances with their chosen children;
// a section whose node cannot be found is null. Values print by their type:
// integers and numbers as numbers, character arrays as strings (escaped),
// arrays as lists, structures as objects.
//
// One dump runs at a time in a process (the Build functions serialise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kolm/policy/zarn_info_tree.h"
#include "kolm/runtime/status.h"

inline constexpr uint32_t kJekDumpInitialSize = 65536;
inline constexpr uint32_t kJekDumpInitialThreshold = 32768;
inline constexpr uint32_t kJekDumpGrowBy = 524288;
inline constexpr uint32_t kJekDumpThresholdStep = 491520;
inline constexpr uint32_t kJekDumpCacheBuckets = 10;
inline constexpr uint32_t kJekDumpCacheBucketSize = 20;
inline constexpr int kJekDumpSectionCount = 14;

struct JekDumpCacheEntry {
  uint32_t nodeId = 0;
  uint32_t moduleId = 0;
  ZarnJekNodeInfo* info = nullptr;
  std::shared_ptr<const ZarnJekType> type;
};

struct JekDumpContext {
  enum Mode : int { kDescriptor = 0, kString = 1 };
  ZarnInfoTree* tree = nullptr;
  char* buffer = nullptr;  // malloc'ed
  uint32_t capacity = 0;
  uint32_t held = 0;
  uint32_t threshold = kJekDumpInitialThreshold;
  int fd = -1;
  int mode = kDescriptor;
  bool error = false;                // nothing more is written
  TSK_ReturnStatus status = TSK_OK;  // the first failure of the dump
  uint64_t flushes = 0;              // writes done so far (descriptor mode)
  uint32_t cacheCount[kJekDumpCacheBuckets] = {};
  JekDumpCacheEntry cache[kJekDumpCacheBuckets][kJekDumpCacheBucketSize];
};

// Dumps to `fd` (pieces of about 32 KiB). 0; TSK_NO_MEMORY (a section that
// could not allocate prints null, or the buffer could not be had), TSK_BAD_PARAM
// (an instance of an unknown kind: its section prints null), TSK_NOT_FOUND
// without a tree, the wrapped errno of a failed write, TSK_FAILURE for a value
// the dump cannot describe (output stops there).
TSK_ReturnStatus JekDump_BuildJsonToFd(int fd);
TSK_ReturnStatus JekDump_BuildJsonToStdout();
// The same into a NUL-ended string the caller frees with free(); *text is set
// (and *length when given) whenever the document is whole, i.e. for 0,
// TSK_NO_MEMORY from a section and TSK_BAD_PARAM; null otherwise.
TSK_ReturnStatus JekDump_BuildJsonToStr(char** text, size_t* length = nullptr);

// The dump itself over a prepared context (tree, buffer, mode and descriptor
// set); flushes in descriptor mode and releases the node cache. Returns the
// context's status.
TSK_ReturnStatus JekDumpBuildJson(JekDumpContext* context);

// Warns on standard error when the tree and this build do not match.
void JekDumpCheckSig();

// The allocator of the node value buffers (tests); null restores malloc.
void JekDump_SetAllocFn(void* (*fn)(size_t));
