// The memory functions: zero buffer, aligned buffers, checked allocation.
#include "kolm/runtime/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator reports the failure itself before our check runs.
constexpr const char* kAllocDeath = "";
#else
constexpr const char* kAllocDeath = "VERIFY .*memory.cc";
#endif

TEST(MemoryTest, ZeroBufferIsAReadOnlyMappingOfZeros) {
  ASSERT_EQ(KOLMMemInit(), TSK_OK);
  ASSERT_NE(kolmZeroBuffer, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kolmZeroBuffer) % 4096, 0u);
  size_t nonZero = 0;
  for (size_t i = 0; i < KOLMZeroBufferSize; i++) {
    nonZero += kolmZeroBuffer[i] != 0;
  }
  EXPECT_EQ(nonZero, 0u);
  EXPECT_DEATH(const_cast<volatile uint8_t*>(kolmZeroBuffer)[KOLMZeroBufferSize - 1] = 1, "");
  KOLMMemExit();
  EXPECT_EQ(kolmZeroBuffer, nullptr);
  KOLMMemExit();  // a second exit finds nothing to unmap
  EXPECT_EQ(kolmZeroBuffer, nullptr);
}

TEST(MemoryTest, AlignedBuffersStartOnA4096ByteBoundary) {
  for (unsigned size : {0u, 1u, 4095u, 4096u, 65536u, 1u << 20}) {
    SCOPED_TRACE(size);
    void* p = KOLMAlignedMalloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % KOLMAlignedMallocAlignment, 0u);
    memset(p, 0xa5, size);
    KOLMAlignedFree(p);
  }
}

TEST(MemoryTest, AllocationsNeverReturnNull) {
  struct Case {
    size_t n;
    size_t size;
  } cases[] = {{0, 0}, {0, 8}, {4, 0}, {1, 1}, {1000, 8}, {3, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.size);
    void* a = KOLMAlloc(c.n * c.size);
    ASSERT_NE(a, nullptr);
    memset(a, 0xff, c.n * c.size);
    KOLMFree(a);
    auto* z = static_cast<uint8_t*>(KOLMCalloc(c.n, c.size));
    ASSERT_NE(z, nullptr);
    size_t nonZero = 0;
    for (size_t i = 0; i < c.n * c.size; i++) {
      nonZero += z[i] != 0;
    }
    EXPECT_EQ(nonZero, 0u);
    KOLMFree(z);
  }
  KOLMFree(nullptr);
}

TEST(MemoryTest, FailedAllocationEndsTheProcess) {
  // n * size overflows: calloc refuses rather than hand out a short buffer.
  EXPECT_DEATH(KOLMCalloc(SIZE_MAX / 2, 4), kAllocDeath);
  EXPECT_DEATH(KOLMAlloc(SIZE_MAX - 4096), kAllocDeath);
}

// Minor page faults of the calling thread so far.
long ThreadMinorFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

TEST(MemoryTest, RetainedFreedMemoryIsReusedWithoutFaultingItInAgain) {
  EXPECT_TRUE(KOLMMemRetainFreed(0));  // leaves the allocator as it is
  if (!KOLMMemRetainFreed(KOLMMemDefaultRetainBytes)) {
    GTEST_SKIP() << "this allocator takes no limits on freed memory (a sanitizer's)";
  }
  // A write-back's pattern: many block images allocated, touched, then all freed at once.
  constexpr size_t kBuffers = 2048;
  constexpr unsigned kSize = 8192;
  constexpr long kPages = kBuffers * kSize / 4096;
  long faults[2] = {};
  std::thread([&] {
    std::vector<void*> buffers(kBuffers);
    for (long& f : faults) {
      const long before = ThreadMinorFaults();
      for (void*& b : buffers) {
        b = KOLMAlignedMalloc(kSize);
        memset(b, 0x5a, kSize);
      }
      for (void* b : buffers) {
        KOLMAlignedFree(b);
      }
      f = ThreadMinorFaults() - before;
    }
  }).join();
  // Without the retention the second round faults about every page in again.
  EXPECT_LT(faults[1], kPages / 8) << "first round " << faults[0];
}

}  // namespace
