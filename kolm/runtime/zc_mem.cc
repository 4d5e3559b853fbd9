/*
 * Moves bytes between process memory and the memory an I/O descriptor names, either a plain
 * pointer or an array of guest elements reached with pread and pwrite. For guest memory, copying
 * and zeroing share one walk over the elements, which hands each contiguous piece to a transfer
 * loop that runs until the piece is complete. Both start at the descriptor's current position and
 * leave it there, so work done in steps needs KOLMAdvanceIO between them.
 */
#include "kolm/runtime/zc_mem.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The room left in element `e` at byte `within`. An element that gives no
// length has the standard one.
uint64_t ElemRoom(const KOLMGuestMemElem& elem, uint64_t within) {
  const uint64_t size = elem.length != 0 ? elem.length : KOLM_GUEST_ELEM_SIZE;
  // The comparison keeps the unsigned subtraction from wrapping when `within` is at or past the
  // element's end.
  return within < size ? size - within : 0;
}

// The whole piece through the cross descriptor, retrying short transfers.
bool CrossIO(int fd, bool write, uint8_t* buffer, uint64_t length, uint64_t at) {
  while (length > 0) {
    // The guest address serves directly as the file offset.
    const ssize_t n = write ? pwrite(fd, buffer, length, static_cast<off_t>(at))
                            : pread(fd, buffer, length, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return false;  // past the end of the guest memory
    }
    buffer += n;
    at += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// Runs `piece`(bytes done so far, guest address, length) over the elements
// from the descriptor's current one. False when a piece failed.
template <typename Piece>
bool WalkElems(const KOLMFileIOInfo* io, uint64_t length, Piece piece) {
  const auto* elems = static_cast<const KOLMGuestMemElem*>(io->buffer);
  if (elems == nullptr || io->crossFd < 0) {
    return length == 0;
  }
  // The elements from here on must hold at least `length` bytes, since the loop ends on bytes done
  // and not on an element count.
  uint32_t e = io->firstElem;
  uint64_t within = io->elemOffset;
  uint64_t done = 0;
  while (done < length) {
    uint64_t room = ElemRoom(elems[e], within);
    // Reached after each element that was used up, and at the start if the descriptor stands on an
    // element's end.
    if (room == 0) {
      e++;
      within = 0;
      continue;
    }
    const uint64_t n = std::min(room, length - done);
    if (!piece(done, elems[e].addr + within, n)) {
      return false;
    }
    done += n;
    within += n;
  }
  return true;
}

constexpr uint64_t kZeroChunk = 64 * 1024;
alignas(4096) const uint8_t kZeros[kZeroChunk] = {};

}  // namespace

bool KOLMZCMemCopy(const KOLMFileIOInfo* io, void* buffer, uint64_t length, bool fromCaller) {
  if (length == 0) {
    return true;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (io->mode == KOLMFileIOInfo::kPlain) {
    if (io->buffer == nullptr || buffer == nullptr) {
      return false;
    }
    if (fromCaller) {
      // memmove, because the two plain buffers may overlap.
      std::memmove(bytes, io->buffer, length);
    } else {
      std::memmove(io->buffer, bytes, length);
    }
    return true;
  }
  if (io->buffer == nullptr || io->crossFd < 0 || buffer == nullptr) {
    return false;
  }
  return WalkElems(io, length, [&](uint64_t done, uint64_t addr, uint64_t n) {
    // Taking data from the caller means reading guest memory, hence the negation. When a later
    // piece fails, the earlier ones have already been copied.
    return CrossIO(io->crossFd, !fromCaller, bytes + done, n, addr);
  });
}

bool KOLMZCMemZero(const KOLMFileIOInfo* io, uint64_t length) {
  if (length == 0) {
    return true;
  }
  if (io->mode == KOLMFileIOInfo::kPlain) {
    if (io->buffer == nullptr) {
      return false;
    }
    std::memset(io->buffer, 0, length);
    return true;
  }
  if (io->buffer == nullptr || io->crossFd < 0) {
    return false;
  }
  return WalkElems(io, length, [&](uint64_t, uint64_t addr, uint64_t n) {
    while (n > 0) {
      const uint64_t k = std::min(n, kZeroChunk);
      // The cast only fits CrossIO's shared signature: with `write` true the buffer goes to
      // pwrite, which just reads it. An element of 150 KiB takes writes of 64, 64 and 22 KiB, each
      // from the start of kZeros.
      if (!CrossIO(io->crossFd, true, const_cast<uint8_t*>(kZeros), k, addr)) {
        return false;
      }
      addr += k;
      n -= k;
    }
    return true;
  });
}

void KOLMAdvanceIO(KOLMFileIOInfo* io, uint64_t length) {
  io->offset += length;
  // Clamped so that advancing past the end leaves 0 instead of a huge wrapped length.
  io->length -= std::min(io->length, length);
  if (io->mode == KOLMFileIOInfo::kPlain) {
    if (io->buffer != nullptr) {
      io->buffer = static_cast<uint8_t*>(io->buffer) + length;
    }
    return;
  }
  const auto* elems = static_cast<const KOLMGuestMemElem*>(io->buffer);
  if (elems == nullptr) {
    return;
  }
  uint64_t left = length;
  while (left > 0) {
    const uint64_t room = ElemRoom(elems[io->firstElem], io->elemOffset);
    // Strictly less, so a step that ends on the edge moves to the next element. From offset 4000
    // of a 4096-byte element, 50 bytes lead to offset 4050, and 96 bytes to offset 0 of the next
    // one.
    if (left < room) {
      io->elemOffset += left;
      return;
    }
    left -= room;
    io->firstElem++;
    io->elemOffset = 0;
  }
  // Landing exactly on an element's end: stand at the next one's start.
  if (io->elemOffset != 0 && ElemRoom(elems[io->firstElem], io->elemOffset) == 0) {
    io->firstElem++;
    io->elemOffset = 0;
  }
}
