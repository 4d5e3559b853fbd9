// A fake virtual machine for the shared-memory ring tests: its ring pages
// and slot region are memfds, seen through the machine's own mapping (which
// the test writes as the machine would) and the daemon's (which the
// connection maps at TSHMMAP); its command handler completes each slot.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/proxy/proxy_shm.h"

namespace proxytest {

// Stands in for the machine's side of the ring protocol and for the daemon services the connection
// calls back into. A test first lays out both rings with Format or FormatGood, and a frame from
// ShmFrame then asks for the pages, which SetupSharedMem maps. Indices published by Submit come
// back through HandleShmCmd, which completes the slot at once, and the test sees the result in the
// completion ring and the slot's first byte. Both mappings share one memfd, so a write through
// either is visible in the other.
inline constexpr uint32_t kRingPages = 4;
inline constexpr uint32_t kSlots = 128;
inline constexpr uint32_t kWexad = 7;

// Copying with memcpy keeps this valid at any offset, aligned or not; the value keeps the host's
// byte order.
inline void Put32(uint8_t* base, size_t off, uint32_t v) { memcpy(base + off, &v, 4); }
inline uint32_t Get32(const uint8_t* base, size_t off) {
  uint32_t v;
  memcpy(&v, base + off, 4);
  return v;
}

// One machine: its ring pages and its slot region, each a memfd; the
// context's operations map the ring pages again for the daemon.
class FakeMachine : public KOLMProxyShmOps {
 public:
  FakeMachine() {
    ringFd = memfd_create("ring", MFD_CLOEXEC);
    slotFd = memfd_create("slots", MFD_CLOEXEC);
    // A new memfd has length zero, and touching a mapped page past its end raises SIGBUS, so the
    // size must be set before the mappings are used.
    EXPECT_EQ(ftruncate(ringFd, kRingPages * KOLMShmPageSize), 0);
    EXPECT_EQ(ftruncate(slotFd, kSlots * KOLMShmSlotSize), 0);
    vm = static_cast<uint8_t*>(
        mmap(nullptr, kRingPages * KOLMShmPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, ringFd, 0));
    slots = static_cast<uint8_t*>(
        mmap(nullptr, kSlots * KOLMShmSlotSize, PROT_READ | PROT_WRITE, MAP_SHARED, slotFd, 0));
  }
  ~FakeMachine() override {
    munmap(vm, kRingPages * KOLMShmPageSize);
    munmap(slots, kSlots * KOLMShmSlotSize);
    // Covers mappings never handed to UnmapSharedMem; that method erases what it unmaps, so
    // nothing is unmapped twice here.
    for (auto& [base, bytes] : mapped_) {
      munmap(base, bytes);
    }
    close(ringFd);
    close(slotFd);
  }

  // Writes both headers as the machine does.
  void Format(uint32_t subCap, uint32_t subMask, uint32_t compOffset, uint32_t compCap,
              uint32_t compMask) {
    // Also resets the commit counters, so Submit starts again from entry 0.
    memset(vm, 0, kRingPages * KOLMShmPageSize);
    Put32(vm, KOLMShmRingCapacity, subCap);
    Put32(vm, KOLMShmRingMask, subMask);
    Put32(vm, KOLMShmRingCompletionOffset, compOffset);
    // A test may publish an offset outside the pages: it still goes into the submission header,
    // but no completion header is written. Completed and CompletedIndices must not be called after
    // that.
    if (compOffset + KOLMShmRingEntries <= kRingPages * KOLMShmPageSize) {
      Put32(vm + compOffset, KOLMShmRingCapacity, compCap);
      Put32(vm + compOffset, KOLMShmRingMask, compMask);
    }
    compOffset_ = compOffset;
  }
  void FormatGood(uint32_t subCap = 128, uint32_t compCap = 128) {
    // Rounds the completion ring's start up to a multiple of 64: 528 bytes would give 591 / 64 =
    // 9, hence 576. Capacities must be powers of two for capacity - 1 to work as a mask.
    Format(subCap, subCap - 1, static_cast<uint32_t>(KOLMShmRingBytes(subCap) + 63) / 64 * 64,
           compCap, compCap - 1);
  }
  // Publishes slot indices in the submission ring.
  void Submit(const std::vector<uint32_t>& indices) {
    const uint32_t cap = Get32(vm, KOLMShmRingCapacity);
    uint32_t commit = Get32(vm, KOLMShmRingProducerCommit);
    for (uint32_t index : indices) {
      // The commit counter runs on without being reduced; only the mask picks the entry. With
      // capacity 128, commit 130 lands in entry 2. Nothing here compares against the consumer's
      // commit, so the caller must not publish more than the ring has free.
      Put32(vm, KOLMShmRingEntries + 4 * (commit & (cap - 1)), index);
      commit++;
    }
    // The entries must be visible before the new commit, or a consumer could read an index not yet
    // written.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm + KOLMShmRingProducerCommit))
        .store(commit, std::memory_order_release);
  }
  uint32_t SubConsumerCommit() {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm + KOLMShmRingConsumerCommit))
        .load();
  }
  uint8_t* Completion() { return vm + compOffset_; }
  uint32_t Completed() {
    return std::atomic_ref<uint32_t>(
               *reinterpret_cast<uint32_t*>(Completion() + KOLMShmRingProducerCommit))
        .load();
  }
  // A multiset ignores completion order yet keeps duplicates, so a slot completed twice shows up
  // twice. It reads from entry 0 and stops at the capacity.
  std::multiset<uint32_t> CompletedIndices() {
    std::multiset<uint32_t> out;
    const uint32_t cap = Get32(Completion(), KOLMShmRingCapacity);
    for (uint32_t i = 0; i < Completed() && i < cap; i++) {
      out.insert(Get32(Completion(), KOLMShmRingEntries + 4 * i));
    }
    return out;
  }
  uint8_t Done(uint32_t index) {
    return std::atomic_ref<uint8_t>(slots[index * KOLMShmSlotSize]).load();
  }

  // ---- KOLMProxyShmOps ----
  KOLMGuxContext* FindContext(uint32_t wexad) override {
    return wexad == kWexad ? &context : nullptr;
  }
  TSK_ReturnStatus SetupSharedMem(KOLMGuxContext*, const uint64_t* pages, uint32_t n, uint32_t,
                                  uint32_t, void** base, size_t* bytes) override {
    // Counted before any check, so refused attempts count too.
    setups++;
    if (setupStatus != TSK_OK) {
      return setupStatus;
    }
    if (n == 0 || n > kRingPages) {
      return KOLMWrapErrno(EINVAL);
    }
    // Only the first page number is used, as a page offset into the memfd; the rest are taken to
    // follow it consecutively. A first page of 1 with n = 2 maps pages 1 and 2.
    void* p = mmap(nullptr, n * KOLMShmPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, ringFd,
                   static_cast<off_t>(pages[0] * KOLMShmPageSize));
    if (p == MAP_FAILED) {
      return KOLMWrapErrno(errno);
    }
    mapped_.emplace_back(p, n * KOLMShmPageSize);
    *base = p;
    *bytes = n * KOLMShmPageSize;
    return TSK_OK;
  }
  TSK_ReturnStatus UnmapSharedMem(KOLMGuxContext*, const uint64_t*, uint32_t, uint32_t, uint32_t,
                                  void* ringBase) override {
    unmaps++;
    // The base address alone identifies the mapping, and its length comes from the record made at
    // setup. Unmapping the same base again yields EINVAL.
    for (auto it = mapped_.begin(); it != mapped_.end(); ++it) {
      if (it->first == ringBase) {
        munmap(it->first, it->second);
        mapped_.erase(it);
        return TSK_OK;
      }
    }
    return KOLMWrapErrno(EINVAL);
  }
  void RecordProxyConn(uint64_t handle, KOLMProxyConn* conn) override {
    recorded++;
    recordedConn = conn;
  }
  uint64_t NumSlots(KOLMGuxContext*) override { return kSlots; }
  int ServerConnManager(uint64_t) override { return 1; }
  void HandleShmCmd(KOLMGuxContext*, uint64_t handle, const KOLMShmRing& ring,
                    uint32_t index) override {
    // The count and handle are stored before the slot is completed, so a test that waits for
    // completion finds them already set.
    ran++;
    lastHandle = handle;
    KOLMShmRingComplete(ring, &slots[index * KOLMShmSlotSize], index);
  }

  int ringFd = -1;
  int slotFd = -1;
  uint8_t* vm = nullptr;
  uint8_t* slots = nullptr;
  KOLMGuxContext context;
  // Any value other than TSK_OK makes SetupSharedMem fail with it before mapping anything. It is
  // not atomic, so set it before the connection can call in.
  TSK_ReturnStatus setupStatus = TSK_OK;
  std::atomic<int> setups{0};
  std::atomic<int> unmaps{0};
  std::atomic<int> ran{0};
  std::atomic<uint64_t> lastHandle{0};
  std::atomic<int> recorded{0};
  std::atomic<KOLMProxyConn*> recordedConn{nullptr};

 private:
  std::vector<std::pair<void*, size_t>> mapped_;
  uint32_t compOffset_ = 0;
};

inline std::unique_ptr<KOLM9PFrame> ShmFrame(uint8_t type, uint16_t tag, uint32_t flags, uint32_t n) {
  auto f = std::make_unique<KOLM9PFrame>();
  f->InitForOp(type);
  f->desc.tag = tag;
  auto* body = static_cast<P9CmdTShmMap*>(f->desc.bodyAlloc);
  body->flags = flags;
  body->entrySize = 4096;
  body->numEntries = n;
  // The packed body's page numbers are not aligned.
  for (uint64_t i = 0; i < n; i++) {
    memcpy(reinterpret_cast<uint8_t*>(body) + offsetof(P9CmdTShmMap, entries) + 8 * i, &i, 8);
  }
  // Room for 8 bytes per page number plus 32: n = 4 asks for 64.
  f->Alloc(8 * n + 32);
  EXPECT_EQ(f->Serialize(nullptr), TSK_OK);
  // The connection decodes what it gets.
  f->decoded = false;
  return f;
}

// The answer the connection queued for the client: its type and, for
// RLERROR, its errno.

}  // namespace proxytest
