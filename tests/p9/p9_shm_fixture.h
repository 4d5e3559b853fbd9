// Fixture of the shared-memory command tests: the handler fixture's server
// and connections, and a fake virtual machine whose guest memory is one
// memfd (the context's cross descriptor). Guest pages:
//
//   0 .. kRingPages-1               the ring region (submission ring, then
//                                   the completion ring at kCompletionOffset)
//   kCommonFirst .. +kSlots-1       the common region: kSlots command slots
//   kDataFirst .. +kDataPages-1     free pages for the commands' buffers
//
// The context maps the ring region and the common region through
// SetupSharedMem (between inaccessible guard pages), as TSHMMAP does, and
// c1_ is bound to it by TSETVMCONTEXTID (the handle in vmHandle_); fid
// kRootFid is c1_'s attach of the volume's root. The test writes commands
// into the machine's own mapping of the memfd (Put* at slot offsets), runs
// them through HandleShmCmd on c1_'s manager (RunSlot) and reads the reply
// fields, the errno, the done byte and the completion ring from there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_shm_cmd.h"
#include "kolm/p9/p9_shm_ring.h"
#include "tests/p9/p9_handler_fixture.h"

namespace p9shmtest {

using p9handlertest::Val;

constexpr uint32_t kWexad = 0x5157;
constexpr uint32_t kRingPages = 2;
constexpr uint32_t kSubCapacity = 64;
constexpr uint32_t kCompCapacity = 64;
// 64-byte aligned, after the submission ring's entries.
constexpr uint32_t kCompletionOffset =
    static_cast<uint32_t>((KOLMShmRingBytes(kSubCapacity) + 63) / 64 * 64);
constexpr uint32_t kSlots = 16;
constexpr uint64_t kCommonFirst = kRingPages;
constexpr uint32_t kDataPages = 64;
constexpr uint64_t kDataFirst = kCommonFirst + kSlots;
constexpr uint64_t kGuestPages = kDataFirst + kDataPages;
constexpr uint32_t kRootFid = 1;

class P9ShmTest : public p9handlertest::P9HandlerTest {
 protected:
  void SetUp() override {
    P9HandlerTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    memfd_ = memfd_create("p9-shm-guest", MFD_CLOEXEC);
    ASSERT_GE(memfd_, 0);
    ASSERT_EQ(ftruncate(memfd_, static_cast<off_t>(kGuestPages * 4096)), 0);
    void* vm = mmap(nullptr, kGuestPages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    ASSERT_NE(vm, MAP_FAILED);
    vm_ = static_cast<uint8_t*>(vm);
    // Both ring headers, as the machine formats them.
    Put32Raw(vm_, KOLMShmRingCapacity, kSubCapacity);
    Put32Raw(vm_, KOLMShmRingMask, kSubCapacity - 1);
    Put32Raw(vm_, KOLMShmRingCompletionOffset, kCompletionOffset);
    Put32Raw(vm_ + kCompletionOffset, KOLMShmRingCapacity, kCompCapacity);
    Put32Raw(vm_ + kCompletionOffset, KOLMShmRingMask, kCompCapacity - 1);

    context_.SetCrossFd(fcntl(memfd_, F_DUPFD_CLOEXEC, 0), kWexad);
    const uint64_t ringPage = 0;
    ASSERT_EQ(context_.SetupSharedMem(&ringPage, 1, kRingPages * 4096, KOLM_SHM_FLAG_RINGS,
                                      &ringMapping_),
              TSK_OK);
    const uint64_t commonPage = kCommonFirst;
    ASSERT_EQ(context_.SetupSharedMem(&commonPage, 1, kSlots * 4096, KOLM_SHM_FLAG_COMMON,
                                      &commonMapping_),
              TSK_OK);
    ring_.publish = &publish_;
    ASSERT_EQ(KOLMShmRingCheck(ringMapping_, kRingPages * 4096, &ring_), TSK_OK);

    KOLMSetGuxContextLookup([this](uint32_t id) { return id == kWexad ? &context_ : nullptr; });
    P9CmdDescHolder bind(TSETVMCONTEXTID, 10);
    bind->body.tsetvmcontextid.wexad = kWexad;
    p9handlertest::Reply r = Run(c1_, bind);
    ASSERT_EQ(r.err, 0u);
    vmHandle_ = r.desc.body.rsetvmcontextid.handle;
    ASSERT_NE(vmHandle_, 0u);
    ASSERT_EQ(Attach(c1_, kRootFid, Aname("default")), 0u);
  }

  void TearDown() override {
    // The connections outlive the context: unbind first.
    for (P9Conn* c : {c1_, c2_}) {
      if (c != nullptr) {
        KOLMMutexGuard guard(c->mutex);
        if (c->vmContext == &context_) {
          c->vmContext = nullptr;
        }
      }
    }
    KOLMSetGuxContextLookup(nullptr);
    P9HandlerTest::TearDown();
    if (vm_ != nullptr) {
      munmap(vm_, kGuestPages * 4096);
    }
    if (memfd_ >= 0) {
      close(memfd_);
    }
  }

  // ---- raw little-endian access ----
  static void Put32Raw(uint8_t* base, size_t at, uint32_t v) { std::memcpy(base + at, &v, 4); }
  static uint32_t Get32Raw(const uint8_t* base, size_t at) {
    uint32_t v;
    std::memcpy(&v, base + at, 4);
    return v;
  }

  // ---- command slots (offsets from the command's start) ----
  // The machine's view of slot `index`.
  uint8_t* Slot(uint32_t index) { return vm_ + (kCommonFirst + index) * 4096; }
  // Clears `slots` slots from `index` on and writes the header: op, tag,
  // errno 0, done 0.
  void NewCmd(uint32_t index, uint8_t op, uint16_t tag = 0x40, uint32_t slots = 3) {
    const uint32_t n = index + slots <= kSlots ? slots : kSlots - index;
    std::memset(Slot(index), 0, static_cast<size_t>(n) * 4096);
    Put8(index, P9_SHM_OP_AT, op);
    Put16(index, P9_SHM_TAG_AT, tag);
  }
  void Put8(uint32_t index, size_t at, uint8_t v) { Slot(index)[at] = v; }
  void Put16(uint32_t index, size_t at, uint16_t v) { std::memcpy(Slot(index) + at, &v, 2); }
  void Put32(uint32_t index, size_t at, uint32_t v) { std::memcpy(Slot(index) + at, &v, 4); }
  void Put64(uint32_t index, size_t at, uint64_t v) { std::memcpy(Slot(index) + at, &v, 8); }
  void PutBytes(uint32_t index, size_t at, const void* p, size_t n) {
    std::memcpy(Slot(index) + at, p, n);
  }
  // A NUL-terminated name in a 256-byte field.
  void PutName(uint32_t index, size_t at, const std::string& s) {
    std::memset(Slot(index) + at, 0, P9_NAME_SIZE);
    std::memcpy(Slot(index) + at, s.data(), std::min(s.size(), P9_NAME_SIZE - 1));
  }
  // A packed request record at offset 19.
  template <typename T>
  void PutRecord(uint32_t index, const T& record, size_t at = P9_SHM_REQUEST_AT) {
    std::memcpy(Slot(index) + at, &record, sizeof record);
  }
  uint8_t Get8(uint32_t index, size_t at) { return Slot(index)[at]; }
  uint16_t Get16(uint32_t index, size_t at) {
    uint16_t v;
    std::memcpy(&v, Slot(index) + at, 2);
    return v;
  }
  uint32_t Get32(uint32_t index, size_t at) { return Get32Raw(Slot(index), at); }
  uint64_t Get64(uint32_t index, size_t at) {
    uint64_t v;
    std::memcpy(&v, Slot(index) + at, 8);
    return v;
  }
  template <typename T>
  T GetRecord(uint32_t index, size_t at) {
    T record;
    std::memcpy(&record, Slot(index) + at, sizeof record);
    return record;
  }
  uint8_t Done(uint32_t index) { return Get8(index, P9_SHM_DONE_AT); }
  uint32_t Errno(uint32_t index) { return Get32(index, P9_SHM_ERRNO_AT); }

  // Runs slot `index` through HandleShmCmd on the connection's manager.
  void RunSlot(uint32_t index, P9Conn* c = nullptr) {
    P9Conn* conn = c != nullptr ? c : c1_;
    OnConnFiber(conn, [&] { EXPECT_EQ(conn->HandleShmCmd(ring_, index), TSK_OK); });
  }
  // NewCmd's header already written: runs it and returns the errno field
  // (and expects it done and published).
  uint32_t RunAndCheck(uint32_t index) {
    const uint32_t before = Completed();
    RunSlot(index);
    EXPECT_EQ(Done(index), 1u);
    EXPECT_EQ(Completed(), before + 1);
    EXPECT_EQ(LastCompleted(), index);
    ConsumeAll();
    return Errno(index);
  }

  // ---- the completion ring (the machine's view) ----
  uint8_t* Completion() { return vm_ + kCompletionOffset; }
  uint32_t CompWord(size_t at) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Completion() + at)).load();
  }
  void SetCompWord(size_t at, uint32_t v) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Completion() + at)).store(v);
  }
  // Published entries (the producer commit).
  uint32_t Completed() { return CompWord(KOLMShmRingProducerCommit); }
  // The slot index of the entry published last.
  uint32_t LastCompleted() {
    return CompWord(KOLMShmRingEntries + 4 * ((Completed() - 1) & (kCompCapacity - 1)));
  }
  // The machine takes everything published.
  void ConsumeAll() {
    SetCompWord(KOLMShmRingConsumerHead, Completed());
    SetCompWord(KOLMShmRingConsumerCommit, Completed());
  }

  // ---- buffer pages (for the buffer operations) ----
  // Guest page number of data page i.
  static uint64_t DataPage(uint32_t i) { return kDataFirst + i; }
  uint8_t* Data(uint32_t i) { return vm_ + DataPage(i) * 4096; }
  // Writes a page list (u64 page numbers) at `at` in slot `index`.
  void PutPages(uint32_t index, size_t at, uint32_t firstDataPage, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      Put64(index, at + 8 * i, DataPage(firstDataPage + i));
    }
  }

  KOLMGuxContext context_;
  int memfd_ = -1;
  uint8_t* vm_ = nullptr;  // the machine's mapping of all guest pages
  void* ringMapping_ = nullptr;
  void* commonMapping_ = nullptr;
  KOLMShmPublish publish_;
  KOLMShmRing ring_;
  uint64_t vmHandle_ = 0;
};

}  // namespace p9shmtest
