// Asynchronous I/O batches over a real file, on io_uring and on the helper
// thread fallback.
#include "kolm/runtime/fiber_aio.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/aio_stat_entry.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/obj_handle.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The parameter goes to KOLMAsyncIO_ForceFallback, so each test body runs once per engine and has
// to hold on both.
class FiberAIOTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Chosen before the runtime starts, so no queue of its managers can exist yet with the other
    // engine.
    KOLMAsyncIO_ForceFallback(GetParam());
    // Two CPUs with more managers allowed give two managers, the least that OnFiber and Counter
    // need for their manager 1.
    ASSERT_TRUE(KOLMFiber_Init(2, false, true, false));
    fd_ = open(dir_.File("obj").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    KOLMUUIDGen(&handle_.object);
    handle_.ioFd = fd_;
  }
  void TearDown() override {
    // The runtime stops before its descriptor is closed, and the fallback choice is put back for
    // the tests that follow.
    KOLMFiber_Exit();
    KOLMAsyncIO_ForceFallback(false);
    close(fd_);
  }

  // Runs `fn` on a fiber of manager 1.
  template <typename F>
  static void OnFiber(F fn) {
    // Join holds the test's thread until the fiber ends, so `fn` may capture the test's locals by
    // reference.
    KOLMFiber_CreateOn(1, std::move(fn), "aio-test")->Join();
  }
  // Reads the counter on manager 1, where OnFiber submits, so the values before and after a batch
  // come from the same manager.
  static uint64_t Counter(unsigned n) {
    uint64_t v = 0;
    KOLMFiber_CreateOn(
        1, [&] { v = KOLMGetStatCounters(-1)[n]; }, "counter")
        ->Join();
    return v;
  }
  std::string FileBytes(size_t n, off_t off = 0) {
    std::string s(n, '\0');
    EXPECT_EQ(pread(fd_, s.data(), n, off), static_cast<ssize_t>(n));
    return s;
  }
  static KOLMFileIOInfo Plain(void* buf) {
    KOLMFileIOInfo io;
    io.buffer = buf;
    return io;
  }

  TempDir dir_;
  int fd_ = -1;
  KOLMObjHandleStruct handle_;
};

// The extents touch in the file (0 + 4096 = 4096, 4096 + 8192 = 12288) while the strings lie apart
// in memory, so they can share one operation but need a vector each.
TEST_P(FiberAIOTest, AdjacentWritesFromSeparateBuffersBecomeOneVectoredOperation) {
  std::string a(4096, 'a'), b(8192, 'b'), c(4096, 'c');
  const uint64_t before = Counter(KOLMStat_WriteAIOCount);
  AIOStatEntry stats;
  OnFiber([&] {
    KOLMFiberAIO batch(8, 16);
    batch.AddExtent(&handle_, fd_, 0, a.size(), true, Plain(a.data()));
    batch.AddExtent(&handle_, fd_, 4096, b.size(), true, Plain(b.data()));
    batch.AddExtent(&handle_, fd_, 12288, c.size(), true, Plain(c.data()));
    EXPECT_TRUE(batch.Submit(&stats));
    EXPECT_EQ(errno, 0);
    // Asserted because item(0) below needs an operation to exist. A failure leaves this lambda,
    // not the whole test.
    ASSERT_EQ(batch.numOps(), 1u);
    EXPECT_EQ(batch.item(0).numVecs, 3u);
    EXPECT_EQ(batch.item(0).length, 16384u);
  });
  EXPECT_EQ(Counter(KOLMStat_WriteAIOCount), before + 1);
  EXPECT_EQ(stats.writeCount.load(), 1u);
  EXPECT_EQ(handle_.submissions.load(), 1u);
  EXPECT_EQ(FileBytes(16384), a + b + c);

  // And back in one vectored read into three buffers.
  std::string ra(4096, 0), rb(8192, 0), rc(4096, 0);
  OnFiber([&] {
    KOLMFiberAIO batch(8, 16);
    batch.AddExtent(&handle_, fd_, 0, ra.size(), false, Plain(ra.data()));
    batch.AddExtent(&handle_, fd_, 4096, rb.size(), false, Plain(rb.data()));
    batch.AddExtent(&handle_, fd_, 12288, rc.size(), false, Plain(rc.data()));
    EXPECT_TRUE(batch.Submit(&stats));
    EXPECT_EQ(batch.numOps(), 1u);
  });
  EXPECT_EQ(ra + rb + rc, a + b + c);
  EXPECT_EQ(stats.readCount.load(), 1u);
}

// Merging has two stages: AddExtent joins extents when both file range and memory continue, then
// PrepareIocb gathers extents that continue in the file alone into vectored operations. Nothing is
// submitted, so no fiber is needed.
TEST_P(FiberAIOTest, MergingRules) {
  static char mem[8 * 4096];
  // The same file under a second number, so the cases show that the descriptor decides and not the
  // file behind it.
  int other = dup(fd_);
  struct Extent {
    int fd;
    uint64_t offset;
    uint64_t length;
    bool write;
    // Offset into `mem`: 0 and 4096 are adjacent pieces of 4096 bytes, 0 and 16384 are not.
    size_t memOffset;
  };
  struct Case {
    const char* what;
    unsigned maxMerge;
    std::vector<Extent> extents;
    unsigned numExtents;
    std::vector<unsigned> vecsPerOp;
  };
  // With a maxMerge of 2, three touching extents become operations of 2 and 1 vectors. In the
  // descriptor case the last two extents share `other` and touch in the file, so their direction
  // alone keeps them apart.
  const Case cases[] = {
      {"adjacent object range and memory: one extent",
       16,
       {{fd_, 0, 4096, true, 0}, {fd_, 4096, 4096, true, 4096}},
       1,
       {1}},
      {"adjacent range, separate memory: one vectored op",
       16,
       {{fd_, 0, 4096, true, 0}, {fd_, 4096, 4096, true, 16384}},
       2,
       {2}},
      {"no merging with maxMerge 1",
       1,
       {{fd_, 0, 4096, true, 0}, {fd_, 4096, 4096, true, 16384}, {fd_, 8192, 4096, true, 8192}},
       3,
       {1, 1, 1}},
      {"groups stop at maxMerge",
       2,
       {{fd_, 0, 4096, true, 0}, {fd_, 4096, 4096, true, 16384}, {fd_, 8192, 4096, true, 8192}},
       3,
       {2, 1}},
      {"other descriptors and directions never merge",
       16,
       {{fd_, 0, 4096, true, 0},
        {other, 4096, 4096, true, 16384},
        {other, 8192, 4096, false, 8192}},
       3,
       {1, 1, 1}},
      {"a gap in the object range splits",
       16,
       {{fd_, 0, 4096, false, 0}, {fd_, 8192, 4096, false, 16384}},
       2,
       {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KOLMFiberAIO batch(8, c.maxMerge);
    for (const Extent& e : c.extents) {
      batch.AddExtent(&handle_, e.fd, e.offset, e.length, e.write, Plain(mem + e.memOffset));
    }
    // Read before PrepareIocb, so this counts what AddExtent alone has joined.
    EXPECT_EQ(batch.numExtents(), c.numExtents);
    batch.PrepareIocb();
    std::vector<unsigned> vecs;
    for (unsigned i = 0; i < batch.numOps(); i++) {
      vecs.push_back(batch.item(i).numVecs);
    }
    EXPECT_EQ(vecs, c.vecsPerOp);
  }
  close(other);
}

// The 5500 bytes are taken in list order: 4096 - 96 = 4000 from the first element, all 1000 of the
// second, and 500 of the third's 4096. The file offsets run on from piece to piece: 0, 4000, 5000.
TEST_P(FiberAIOTest, GuestMemoryListIsCutIntoPieces) {
  static char pages[5][4096];  // elements 0, 2 and 4: never adjacent in memory
  KOLMGuestMemElem elems[3] = {{reinterpret_cast<uint64_t>(pages[0]), 4096},
                               {reinterpret_cast<uint64_t>(pages[2]), 1000},
                               {reinterpret_cast<uint64_t>(pages[4]), 4096}};
  KOLMFileIOInfo io;
  io.mode = KOLMFileIOInfo::kZeroCopy;
  io.buffer = elems;
  io.firstElem = 0;
  io.elemOffset = 96;  // the first element is only partly used
  KOLMFiberAIO batch(8, 16);
  batch.AddExtent(&handle_, fd_, 0, 4000 + 1000 + 500, false, io);
  ASSERT_EQ(batch.numExtents(), 3u);
  EXPECT_EQ(batch.item(0).buffer, pages[0] + 96);
  EXPECT_EQ(batch.item(0).length, 4000u);
  EXPECT_EQ(batch.item(1).length, 1000u);
  EXPECT_EQ(batch.item(1).offset, 4000u);
  EXPECT_EQ(batch.item(2).length, 500u);
  EXPECT_TRUE(batch.item(2).guestMemory);
}

TEST_P(FiberAIOTest, ShortAndFailedOperations) {
  ASSERT_EQ(pwrite(fd_, "0123456789", 10, 0), 10);
  const int closedFd = 1000000;  // beyond any open descriptor
  char buf[3][4096];
  OnFiber([&] {
    {
      LogCapture capture;
      // The maxMerge of 1 gives each extent an operation of its own, hence the "0/1" in the log
      // line below.
      KOLMFiberAIO batch(4, 1);
      batch.AddExtent(&handle_, fd_, 0, 4096, false, Plain(buf[0]));  // only 10 bytes there
      EXPECT_FALSE(batch.Submit(nullptr));
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_TRUE(LogCapture::Contains("FIBER: short read: 10 vs 4096\n"));
      EXPECT_TRUE(LogCapture::Contains("AIO: ctx[0/1]: fd="));
    }
    // A hard error wins over the soft one, whichever completes first.
    KOLMFiberAIO batch(4, 1);
    batch.AddExtent(&handle_, fd_, 0, 4096, false, Plain(buf[0]));
    batch.AddExtent(&handle_, closedFd, 0, 4096, false, Plain(buf[1]));
    batch.AddExtent(&handle_, fd_, 0, 4096, false, Plain(buf[2]));
    // The first and third reads are short, which alone would give EAGAIN. The second, on the
    // closed descriptor, makes the batch's error EBADF.
    EXPECT_FALSE(batch.Submit(nullptr));
    EXPECT_EQ(errno, EBADF);
    // Resubmitting the same batch runs it again.
    EXPECT_FALSE(batch.Submit(nullptr));
    EXPECT_EQ(batch.ctxErr(), EBADF);

    KOLMFiberAIO empty(4, 1);
    // Set to a nonzero value first, so the check shows that an empty batch clears errno itself.
    errno = 5;
    EXPECT_TRUE(empty.Submit(nullptr));
    EXPECT_EQ(errno, 0);
  });
}

// A read that the "device" answers only after 3 seconds.
TEST_P(FiberAIOTest, SlowBatchIsReportedAfterThreeSeconds) {
  // The read on the pipe blocks while the pipe is empty, so the thread below decides how long the
  // operation takes.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::atomic<bool> submitting{false};
  std::thread device([&] {
    // Counted from the submission, so a late fiber start cannot shorten it.
    while (!submitting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The 50 ms beyond three seconds cover the gap between the flag going up and the batch's
    // start.
    std::this_thread::sleep_for(std::chrono::milliseconds(3050));
    ASSERT_EQ(write(p[1], "slow", 4), 4);
  });
  LogCapture capture;
  char buf[4];
  AIOStatEntry stats;
  OnFiber([&] {
    KOLMFiberAIO batch(1, 1);
    batch.AddExtent(&handle_, p[0], 0, sizeof buf, false, Plain(buf));
    // Raised after the batch is built and right before Submit, to keep that gap short.
    submitting = true;
    EXPECT_TRUE(batch.Submit(&stats));
  });
  device.join();
  // 3.0 or 3.1 on a quiet machine; a loaded one may add a few tenths.
  bool summary = false, perOp = false;
  for (const auto& l : LogCapture::Lines()) {
    summary |= std::regex_match(l, std::regex("FIBER: IO_SLOW: 1 IO took 3\\.[0-9] sec\n"));
    // Searched and not matched whole, since this line may carry text before the operation's
    // number.
    perOp |= std::regex_search(
        l, std::regex("op #0 \\(1/1\\) numBytes=4 sgLen=1 off=0x0 took 3\\.[0-9] sec\n"));
  }
  EXPECT_TRUE(summary);
  EXPECT_TRUE(perOp);
  // The sum is in microseconds: 3000000 is three seconds.
  EXPECT_GE(stats.latencySum.load(), 3000000u);
  close(p[0]);
  close(p[1]);
}

// The slow-I/O watch costs a batch no timer of its own: one timer per queue, armed for the
// oldest running batch only when none is armed.
TEST_P(FiberAIOTest, ManyBatchesShareOneSlowTimer) {
  char buf[4096] = {};
  OnFiber([&] {
    KOLMAsyncIO* aio = KOLMFiber_GetAsyncIO(-1);
    const uint64_t before = aio->WatchArms();
    for (int i = 0; i < 200; i++) {
      KOLMFiberAIO batch(1, 1);
      // The writes cycle over eight blocks, so batch 9 writes at 4096 again and the file stays at
      // 32 KiB.
      batch.AddExtent(&handle_, fd_, 4096ULL * (i % 8), sizeof buf, true, Plain(buf));
      ASSERT_TRUE(batch.Submit(nullptr));
    }
    // 200 batches in well under 2 seconds: the first arms the timer, which is still armed for
    // all that follow.
    EXPECT_LE(aio->WatchArms() - before, 2u);
  });
}

// The parameter means "force the fallback", so false is the one named Ring.
INSTANTIATE_TEST_SUITE_P(Engines, FiberAIOTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Ring"; });

}  // namespace
