// The memory functions the whole system uses instead of the bare allocator:
// checked allocation that never returns null, 4096-byte aligned buffers and a
// shared read-only buffer of zero bytes. Thread-safe; kolmZeroBuffer is set by
// KOLMMemInit at process start and cleared by KOLMMemExit at its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"

constexpr size_t KOLMZeroBufferSize = 0x40000;  // 256 KiB
constexpr size_t KOLMAlignedMallocAlignment = 4096;

// KOLMZeroBufferSize zero bytes, mapped read-only; null outside
// KOLMMemInit..KOLMMemExit.
extern const uint8_t* kolmZeroBuffer;

// Maps the zero buffer; a failed mapping ends the process.
TSK_ReturnStatus KOLMMemInit();
void KOLMMemExit();

// Running out of memory ends the process; none of these returns null.
void* KOLMAlignedMalloc(unsigned size);
void KOLMAlignedFree(void* buffer);
void* KOLMAlloc(size_t size);
// Also ends the process when n * size overflows.
void* KOLMCalloc(size_t n, size_t size);
// Accepts null.
void KOLMFree(void* buffer);
