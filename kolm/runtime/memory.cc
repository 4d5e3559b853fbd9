#include "kolm/runtime/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>

#include <cstdlib>

#include "kolm/platform/log.h"

const uint8_t* kolmZeroBuffer = nullptr;

namespace {

// The checked allocations of the base library: a null result ends the process.
// A zero-byte request still gets a distinct pointer, so null never comes back.
void* SafeMalloc(size_t size, const char* file, int line) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    Panic("VERIFY %s:%d\n", file, line);
  }
  return p;
}

void* SafeCalloc(size_t n, size_t size, const char* file, int line) {
  // The multiplication is left to calloc, which returns null when n * size overflows, so overflow
  // ends in the Panic below; a product computed here could wrap to a small block.
  void* p = (n == 0 || size == 0) ? calloc(1, 1) : calloc(n, size);
  if (p == nullptr) {
    Panic("VERIFY %s:%d\n", file, line);
  }
  return p;
}

}  // namespace

TSK_ReturnStatus KOLMMemInit() {
  // Anonymous pages start out zero-filled, so the buffer needs no writing and can be read-only
  // from the start.
  void* p = mmap(nullptr, KOLMZeroBufferSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    Panic("VERIFY %s:%d\n", __FILE__, __LINE__);
  }
  kolmZeroBuffer = static_cast<const uint8_t*>(p);
  return TSK_OK;
}

void KOLMMemExit() {
  // Makes a second call, or one without KOLMMemInit, do nothing.
  if (kolmZeroBuffer != nullptr) {
    munmap(const_cast<uint8_t*>(kolmZeroBuffer), KOLMZeroBufferSize);
    kolmZeroBuffer = nullptr;
  }
}

bool KOLMMemRetainFreed(size_t bytes) {
  if (bytes == 0) {
    return true;
  }
  // A freed top of an arena shrinks only past the trim threshold, and a thread arena's spare
  // heap goes back to the system only when more than the pad is free beside it.
  const size_t cap = std::min<size_t>(bytes, size_t{1} << 30);
  const size_t mmapThreshold = std::min<size_t>(cap / 2, size_t{32} << 20);
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThreshold)) == 1 &&
         mallopt(M_TRIM_THRESHOLD, static_cast<int>(cap)) == 1 &&
         mallopt(M_TOP_PAD, static_cast<int>(cap / 8)) == 1;
}

void* KOLMAlignedMalloc(unsigned size) {
  void* p = nullptr;
  if (posix_memalign(&p, KOLMAlignedMallocAlignment, size == 0 ? 1 : size) != 0 || p == nullptr) {
    Panic("VERIFY %s:%d\n", __FILE__, __LINE__);
  }
  return p;
}

void KOLMAlignedFree(void* buffer) { free(buffer); }

void* KOLMAlloc(size_t size) { return SafeMalloc(size, __FILE__, __LINE__); }

void* KOLMCalloc(size_t n, size_t size) { return SafeCalloc(n, size, __FILE__, __LINE__); }

void KOLMFree(void* buffer) { free(buffer); }
