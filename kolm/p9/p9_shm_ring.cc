/*
 * Validates a command ring in memory shared with a virtual machine, takes slot indices from its
 * submission side and publishes finished ones on its completion side. KOLMShmRingCheck comes
 * first, as the other two index with the capacities it stored and do not reread them. The pass
 * over submissions keeps its position in the caller's head, while completions may run concurrently
 * and order themselves through ring.publish.
 */
#include "kolm/p9/p9_shm_ring.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "kolm/runtime/fiber.h"

static_assert(std::endian::native == std::endian::little, "the ring fields are read as host u32");

namespace {

std::atomic_ref<uint32_t> Field(void* header, size_t offset) {
  return std::atomic_ref<uint32_t>(
      *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(header) + offset));
}

// Positions run freely and wrap at 32 bits; with capacity 8, position 13 lands on entry 5.
uint32_t* Entry(void* header, uint32_t capacity, uint32_t position) {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(header) + KOLMShmRingEntries) +
         (position & (capacity - 1));
}

bool ValidCapacity(uint32_t capacity, uint32_t mask) {
  return capacity != 0 && std::has_single_bit(capacity) && mask == capacity - 1;
}

void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

TSK_ReturnStatus KOLMShmRingCheck(void* base, size_t bytes, KOLMShmRing* ring) {
  if (base == nullptr || bytes < KOLMShmRingEntries ||
      reinterpret_cast<uintptr_t>(base) % 64 != 0) {
    return TSK_BAD_PARAM;
  }
  // Each field once: the machine may change them while they are checked.
  const uint32_t subCapacity = Field(base, KOLMShmRingCapacity).load(std::memory_order_acquire);
  const uint32_t subMask = Field(base, KOLMShmRingMask).load(std::memory_order_relaxed);
  const uint32_t offset = Field(base, KOLMShmRingCompletionOffset).load(std::memory_order_relaxed);
  if (!ValidCapacity(subCapacity, subMask) || KOLMShmRingBytes(subCapacity) > bytes) {
    return TSK_BAD_PARAM;
  }
  // The completion ring after the submission ring's entries, whole.
  if (offset % 64 != 0 || offset < KOLMShmRingBytes(subCapacity) ||
      static_cast<uint64_t>(offset) + KOLMShmRingEntries > bytes) {
    return TSK_BAD_PARAM;
  }
  // The header fits, so its fields may be read; the entries are checked once its capacity is
  // known.
  void* completion = static_cast<uint8_t*>(base) + offset;
  const uint32_t compCapacity =
      Field(completion, KOLMShmRingCapacity).load(std::memory_order_relaxed);
  const uint32_t compMask = Field(completion, KOLMShmRingMask).load(std::memory_order_relaxed);
  if (!ValidCapacity(compCapacity, compMask) ||
      static_cast<uint64_t>(offset) + KOLMShmRingBytes(compCapacity) > bytes) {
    return TSK_BAD_PARAM;
  }
  ring->submission = base;
  ring->completion = completion;
  if (ring->publish != nullptr) {
    // The machine's starting position, taken once.
    const uint32_t start = Field(completion, KOLMShmRingProducerCommit).load();
    ring->publish->reserve.store(start);
    ring->publish->commit.store(start);
  }
  ring->submissionCapacity = subCapacity;
  ring->completionCapacity = compCapacity;
  return TSK_OK;
}

uint32_t KOLMShmRingTake(const KOLMShmRing& ring, uint32_t* head, uint32_t out[KOLMShmRingBatch],
                         bool* broken) {
  *broken = false;
  void* sub = ring.submission;
  const uint32_t commit = Field(sub, KOLMShmRingProducerCommit).load(std::memory_order_acquire);
  // Unsigned subtraction survives the wrap: head 0xFFFFFFFE and commit 3 give 5. A commit behind
  // the head gives a huge count and is caught below.
  uint32_t n = commit - *head;
  if (n == 0) {
    return 0;
  }
  if (n > ring.submissionCapacity) {
    *broken = true;
    return 0;
  }
  // With 100 waiting, this pass takes 64 and the next one finds the other 36.
  n = std::min(n, KOLMShmRingBatch);
  for (uint32_t i = 0; i < n; i++) {
    out[i] = std::atomic_ref<uint32_t>(*Entry(sub, ring.submissionCapacity, *head + i))
                 .load(std::memory_order_relaxed);
  }
  *head += n;
  Field(sub, KOLMShmRingConsumerHead).store(*head, std::memory_order_relaxed);
  // The machine may reuse the entries once it sees this.
  Field(sub, KOLMShmRingConsumerCommit).store(*head, std::memory_order_release);
  return n;
}

bool KOLMShmRingComplete(const KOLMShmRing& ring, uint8_t* doneByte, uint32_t index) {
  std::atomic_ref<uint8_t>(*doneByte).store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  void* comp = ring.completion;
  KOLMShmPublish* pub = ring.publish;
  const uint32_t capacity = ring.completionCapacity;
  auto consumed = Field(comp, KOLMShmRingConsumerCommit);
  uint32_t r = pub->reserve.load(std::memory_order_acquire);
  for (;;) {
    // With capacity 8 and r at 20, a consumer commit of 12 means full and 13 leaves one place.
    if (r - consumed.load(std::memory_order_acquire) >= capacity) {
      // Full (or the machine wrote nonsense): the done byte is the signal.
      return false;
    }
    // A failed exchange reloads r, so the room test is repeated for the new position.
    if (pub->reserve.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel)) {
      break;
    }
  }
  Field(comp, KOLMShmRingProducerReserve).store(r + 1, std::memory_order_relaxed);
  // Position r belongs to this caller alone after the exchange; the index must be stored before
  // the commit below shows it to the machine.
  std::atomic_ref<uint32_t>(*Entry(comp, capacity, r)).store(index, std::memory_order_relaxed);
  // Published in reserve order: wait for the publishers before this one.
  while (pub->commit.load(std::memory_order_acquire) != r) {
    CpuPause();
    // The publisher being waited for may be a fiber of this same thread, which can go on only if
    // this one yields.
    if (KOLMFiber_OnFiber()) {
      KOLMFiber::Yield();
    }
  }
  // The machine's commit goes first. The next publisher starts once it sees pub->commit, so the
  // other order could let its r + 2 be overwritten by this r + 1.
  Field(comp, KOLMShmRingProducerCommit).store(r + 1, std::memory_order_release);
  pub->commit.store(r + 1, std::memory_order_release);
  return true;
}
