// Copies between a buffer and the memory an I/O descriptor names: a plain
// buffer, or guest memory elements (4096 bytes each) reached through the
// descriptor's cross file descriptor. The descriptor is not advanced; see
// KOLMAdvanceIO.
#pragma once

#include <cstdint>

#include "kolm/runtime/fiber_aio.h"

// Bytes of one guest-memory element.
constexpr uint64_t KOLM_GUEST_ELEM_SIZE = 4096;

// `fromCaller`: from the descriptor's memory into `buffer`; else the other
// way. False when the memory cannot be reached.
bool KOLMZCMemCopy(const KOLMFileIOInfo* io, void* buffer, uint64_t length, bool fromCaller);
// Zero-fills `length` bytes of the descriptor's memory.
bool KOLMZCMemZero(const KOLMFileIOInfo* io, uint64_t length);
// Moves the descriptor past `length` bytes: offset up, length down, and the
// buffer pointer or the element index and offset on.
void KOLMAdvanceIO(KOLMFileIOInfo* io, uint64_t length);
