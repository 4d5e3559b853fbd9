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

// Freed memory the allocator keeps for reuse, per arena, instead of handing it back to the
// system. Work that frees buffers in bulk (a journal write-back frees every block image it
// held) would otherwise make the next allocations fault the same memory in again page by page.
// Allocations under half of it (at most 32 MiB) come from the arenas, the size the allocator's
// own adaptive threshold grows to. Set by KOLMFiber_Init; 0 leaves the allocator's defaults.
// Process-wide; call before the allocations it should cover. False when the allocator refused
// (a sanitizer's allocator does).
constexpr size_t KOLMMemDefaultRetainBytes = size_t{64} << 20;
bool KOLMMemRetainFreed(size_t bytes);

// Running out of memory ends the process; none of these returns null.
void* KOLMAlignedMalloc(unsigned size);
void KOLMAlignedFree(void* buffer);
void* KOLMAlloc(size_t size);
// Also ends the process when n * size overflows.
void* KOLMCalloc(size_t n, size_t size);
// Accepts null.
void KOLMFree(void* buffer);
