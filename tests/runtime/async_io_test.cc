// The per-manager asynchronous I/O queue, on io_uring and on the helper-thread
// fallback alike.
#include "kolm/runtime/async_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/memory.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The parameter is true for the helper-thread fallback and false for the ring. The runtime is
// started anew for every test, and the cases do their I/O on `fd_`, a file in the test's
// directory.
class AsyncIOTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The engine is chosen before the runtime starts and the choice is cleared only after the
    // runtime has ended, so it does not change under running managers and no later test inherits
    // it.
    KOLMAsyncIO_ForceFallback(GetParam());
    ASSERT_TRUE(KOLMFiber_Init(2, false, true, false));
    fd_ = open(dir_.File("data").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    KOLMFiber_Exit();
    KOLMAsyncIO_ForceFallback(false);
    close(fd_);
  }

  // Submits the ops from a fiber of manager 1 and waits for all of them.
  struct Waiter {
    // One Waiter serves all operations of a Run through their `ctx`. The plain counter and the
    // vector<bool>, which packs neighbours into one word, bear no concurrent updates, so they
    // count on completions running on the manager that also submits.
    KOLMBaton baton;
    unsigned left = 0;
    std::vector<int64_t> results;
    std::vector<bool> onFiber;
  };
  // `bufIndex` is the operation's place in the vector, so results land in submission order
  // whatever order the completions come in.
  static void Done(KOLMAsyncIOOp* op, int64_t result) {
    auto* w = static_cast<Waiter*>(op->ctx);
    w->results[op->bufIndex] = result;
    w->onFiber[op->bufIndex] = KOLMFiber_OnFiber();
    if (--w->left == 0) {
      w->baton.Post();
    }
  }
  struct Results {
    std::vector<int64_t> results;
    std::vector<bool> onFiber;
  };
  // Runs the operations on manager 1 and blocks the calling thread in Join, which keeps `ops` and
  // the Waiter alive for the references the fiber holds. It overwrites `bufIndex`, `done` and
  // `ctx`, so callers set only the other fields. `expectQueued` needs more operations than there
  // are slots.
  static Results Run(std::vector<KOLMAsyncIOOp>& ops, bool expectQueued = false) {
    Waiter w;
    w.results.assign(ops.size(), 0);
    // Starting at true tells a completion that did not run from one that ran on the loop, which
    // stores false.
    w.onFiber.assign(ops.size(), true);
    KOLMFiber_CreateOn(
        1,
        [&] {
          KOLMAsyncIO* aio = KOLMFiber_GetAsyncIO(-1);
          EXPECT_EQ(aio->UsesRing(), !KOLMAsyncIO_FallbackForced());
          // The full count is set before the first Submit. Counting up per Submit would let an
          // early completion reach zero and post while others are still to be submitted.
          w.left = static_cast<unsigned>(ops.size());
          for (size_t i = 0; i < ops.size(); i++) {
            ops[i].bufIndex = static_cast<int>(i);
            ops[i].done = &Done;
            ops[i].ctx = &w;
            EXPECT_EQ(aio->Submit(&ops[i]), 0);
          }
          EXPECT_LE(aio->InFlight(), KOLMAsyncIO::kSlots);
          // The ring reaps only on the loop, so the rest must be queued; the
          // helper threads may have finished some while this fiber waited
          // for their queue's lock.
          if (expectQueued && aio->UsesRing()) {
            EXPECT_GT(aio->Queued(), 0u);
          }
          w.baton.Wait();
          EXPECT_EQ(aio->InFlight(), 0u);
          EXPECT_EQ(aio->Queued(), 0u);
        },
        "aio")
        ->Join();
    return {w.results, w.onFiber};
  }

  TempDir dir_;
  int fd_ = -1;
};

TEST_P(AsyncIOTest, PlainAndVectoredReadsAndWrites) {
  std::string a(4096, 'a'), b(4096, 'b'), c(100, 'c');
  iovec wv[2] = {{b.data(), b.size()}, {c.data(), c.size()}};
  std::vector<KOLMAsyncIOOp> writes(2);
  writes[0] = {KOLMAsyncIOOp::kWrite, fd_, a.data(), a.size(), 0};
  // For the vectored kinds `length` counts iovecs, 2 here, while the result is in bytes: 4096 +
  // 100 = 4196.
  writes[1] = {KOLMAsyncIOOp::kWritev, fd_, wv, 2, 4096};
  Results w = Run(writes);
  EXPECT_EQ(w.results, (std::vector<int64_t>{4096, 4196}));
  EXPECT_EQ(w.onFiber, (std::vector<bool>{false, false}));  // completions run on the loop

  // The file now ends at 4096 + 4196 = 8292. The vectored read asks for 4096 + 200 bytes from 4096
  // on, 100 more than are left, so `r3` is filled only halfway.
  std::string r1(4096, 0), r2(4096, 0), r3(200, 0);
  iovec rv[2] = {{r2.data(), r2.size()}, {r3.data(), r3.size()}};
  std::vector<KOLMAsyncIOOp> reads(2);
  reads[0] = {KOLMAsyncIOOp::kRead, fd_, r1.data(), r1.size(), 0};
  reads[1] = {KOLMAsyncIOOp::kReadv, fd_, rv, 2, 4096};
  w = Run(reads);
  // The vectored read runs into the end of the file: a short count.
  EXPECT_EQ(w.results, (std::vector<int64_t>{4096, 4196}));
  EXPECT_EQ(r1, a);
  EXPECT_EQ(r2, b);
  EXPECT_EQ(r3.substr(0, 100), c);
}

TEST_P(AsyncIOTest, OperationsBeyondTheSlotsWaitTheirTurn) {
  const size_t n = KOLMAsyncIO::kSlots + 900;
  std::vector<char> bytes(n);
  for (size_t i = 0; i < n; i++) {
    bytes[i] = static_cast<char>('A' + i % 26);
  }
  ASSERT_EQ(pwrite(fd_, bytes.data(), n, 0), static_cast<ssize_t>(n));
  std::vector<char> back(n, 0);
  std::vector<KOLMAsyncIOOp> ops(n);
  for (size_t i = 0; i < n; i++) {
    // Every read fetches one byte at its own offset into its own place, so an operation that is
    // lost, or swapped with a near neighbour, leaves a wrong byte in `back`. The letters repeat
    // only after 26.
    ops[i] = {KOLMAsyncIOOp::kRead, fd_, &back[i], 1, i};
  }
  Results w = Run(ops, true);
  for (int64_t r : w.results) {
    ASSERT_EQ(r, 1);
  }
  EXPECT_EQ(back, bytes);
}

TEST_P(AsyncIOTest, FailuresComeBackAsNegativeErrno) {
  int rdonly = open(dir_.File("data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rdonly, 0);
  char buf[16] = {};
  std::vector<KOLMAsyncIOOp> ops(2);
  ops[0] = {KOLMAsyncIOOp::kWrite, rdonly, buf, sizeof buf, 0};
  // Submit still returns 0 for both operations, as Run checks; the error arrives only as the
  // completion's result.
  ops[1] = {KOLMAsyncIOOp::kRead, 1000000, buf, sizeof buf, 0};
  Results w = Run(ops);
  EXPECT_EQ(w.results, (std::vector<int64_t>{-EBADF, -EBADF}));
  close(rdonly);
}

// Synced writes and syncs block in the kernel; neither engine runs them on the manager's thread,
// and their completions reach the loop also while it sleeps (no spin at all here) and while many
// of them are waiting.
TEST_P(AsyncIOTest, SyncedWritesAndSyncsRunOffTheManager) {
  // The spin times are saved because the second round sets both to 0. The counters may already
  // have moved, so only their growth is compared.
  const uint64_t idleSpin = KOLMFiber_IdleSpinNs();
  const uint64_t ioSpin = KOLMFiber_IOSpinNs();
  const uint64_t syncs = KOLMAsyncIO_DataSyncCount();
  const uint64_t onManagers = KOLMAsyncIO_DataSyncsOnManagerThreads();
  for (const bool spin : {true, false}) {
    SCOPED_TRACE(spin ? "spinning loop" : "sleeping loop");
    if (!spin) {
      KOLMFiber_SetSpin(0, 0);
    }
    constexpr size_t kWrites = 40;
    std::vector<std::string> data;
    // Operations keep raw pointers into both vectors. `vecs` gets its full size at once so that
    // its elements stay put. `data` may grow, since moving a 512-byte string hands over its heap
    // buffer; strings short enough to be stored inside the object would leave their pointers
    // behind.
    std::vector<iovec> vecs(kWrites);
    std::vector<KOLMAsyncIOOp> ops;
    for (size_t i = 0; i < kWrites; i++) {
      // The second round shifts the letters by one: block 0 holds 'a' first and 'b' then, so bytes
      // left from the first round fail the comparison below.
      data.emplace_back(512, static_cast<char>('a' + i % 26 + (spin ? 0 : 1)));
      KOLMAsyncIOOp op{i % 2 == 0 ? KOLMAsyncIOOp::kWrite : KOLMAsyncIOOp::kWritev, fd_,
                       data.back().data(), data.back().size(), i * 512};
      if (op.kind == KOLMAsyncIOOp::kWritev) {
        vecs[i] = {data.back().data(), data.back().size()};
        op.buf = &vecs[i];
        op.length = 1;
      }
      op.dataSync = true;
      ops.push_back(op);
    }
    ops.push_back({KOLMAsyncIOOp::kDataSync, fd_});
    ops.push_back({KOLMAsyncIOOp::kFileSync, fd_});
    ops.push_back({KOLMAsyncIOOp::kDataSync, 1000000});
    Results w = Run(ops);
    for (size_t i = 0; i < kWrites; i++) {
      EXPECT_EQ(w.results[i], 512) << i;
    }
    EXPECT_EQ(w.results[kWrites], 0);
    EXPECT_EQ(w.results[kWrites + 1], 0);
    EXPECT_EQ(w.results[kWrites + 2], -EBADF);
    std::string back(kWrites * 512, 0);
    ASSERT_EQ(pread(fd_, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    for (size_t i = 0; i < kWrites; i++) {
      EXPECT_EQ(back.substr(i * 512, 512), data[i]) << i;
    }
  }
  KOLMFiber_SetSpin(idleSpin, ioSpin);
  // Each round counts 40 synced writes and 3 syncs, the failing one included: 43, and 86 over both
  // rounds.
  EXPECT_EQ(KOLMAsyncIO_DataSyncCount() - syncs, 2 * 43u);
  EXPECT_EQ(KOLMAsyncIO_DataSyncsOnManagerThreads(), onManagers);
}

// A ring runs O_DIRECT synced writes itself, where several overlap, unless one is alone: a sync
// thread's system call returns it sooner. Syncs and synced writes through the page cache always
// go to the sync threads.
TEST_P(AsyncIOTest, LoneDirectSyncedWritesGoToTheSyncThreads) {
  if (GetParam()) {
    GTEST_SKIP() << "the engine without a ring runs everything on its helper threads";
  }
  const int direct =
      open(dir_.File("direct").c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
  if (direct < 0 && errno == EINVAL) {
    GTEST_SKIP() << "no O_DIRECT on this file system";
  }
  ASSERT_GE(direct, 0);
  constexpr size_t kBytes = 4096;
  auto* buf = static_cast<char*>(KOLMAlignedMalloc(kBytes));
  memset(buf, 'd', kBytes);
  // `onThreads` is how far the sync-thread counter moves for the single write. The third case
  // shows that `lone` by itself does not send a write there; on the O_DIRECT file it takes
  // `dataSync` as well.
  struct Case {
    const char* name;
    int fd;
    bool dataSync;
    bool lone;
    uint64_t onThreads;
  } cases[] = {
      {"O_DIRECT synced", direct, true, false, 0},
      {"O_DIRECT synced, lone", direct, true, true, 1},
      {"O_DIRECT plain, lone", direct, false, true, 0},
      {"page cache synced", fd_, true, false, 1},
      {"page cache synced, lone", fd_, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = KOLMAsyncIO_SyncThreadOps();
    std::vector<KOLMAsyncIOOp> ops = {{KOLMAsyncIOOp::kWrite, c.fd, buf, kBytes, 0}};
    ops[0].dataSync = c.dataSync;
    ops[0].lone = c.lone;
    EXPECT_EQ(Run(ops).results[0], static_cast<int64_t>(kBytes));
    EXPECT_EQ(KOLMAsyncIO_SyncThreadOps() - before, c.onThreads);
  }
  KOLMAlignedFree(buf);
  close(direct);
}

TEST_P(AsyncIOTest, SmallPageCacheWritesAreCopiedInTheSubmittingCall) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int direct =
      open(dir_.File("direct").c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
  std::string small(4096, 's');
  // One byte above 256 KiB is expected to be too much for an inline copy, while the vectored case,
  // 2 * 4096 = 8192 bytes, is small enough.
  std::string large(256 * 1024 + 1, 'l');
  iovec vec[2] = {{small.data(), small.size()}, {small.data(), small.size()}};
  // Only the ring copies inline, so with the fallback every case here expects false.
  const bool ring = !GetParam();
  struct Case {
    const char* name;
    KOLMAsyncIOOp op;
    bool dataSync;
    bool inline_;
  } cases[] = {
      {"plain write", {KOLMAsyncIOOp::kWrite, fd_, small.data(), small.size(), 0}, false, ring},
      {"vectored write", {KOLMAsyncIOOp::kWritev, fd_, vec, 2, 0}, false, ring},
      {"synced write", {KOLMAsyncIOOp::kWrite, fd_, small.data(), small.size(), 0}, true, false},
      {"read", {KOLMAsyncIOOp::kRead, fd_, small.data(), small.size(), 0}, false, false},
      {"past the limit", {KOLMAsyncIOOp::kWrite, fd_, large.data(), large.size(), 0}, false,
       false},
      {"pipe", {KOLMAsyncIOOp::kWrite, pipeFds[1], small.data(), small.size(), 0}, false, false},
      {"O_DIRECT", {KOLMAsyncIOOp::kWrite, direct, small.data(), small.size(), 0}, false, false},
  };
  KOLMFiber_CreateOn(
      1,
      [&] {
        KOLMAsyncIO* aio = KOLMFiber_GetAsyncIO(-1);
        for (Case& c : cases) {
          if (c.op.fd < 0) {
            continue;  // no O_DIRECT on this file system
          }
          c.op.dataSync = c.dataSync;
          EXPECT_EQ(aio->CopiesInline(c.op), c.inline_) << c.name;
        }
      },
      "aio")
      ->Join();

  // A batch's small write lands in the file before Submit returns, with no completion to wait
  // for on the ring.
  const std::string data(4096, 'q');
  const uint64_t before = KOLMAsyncIO_InlineWrites();
  KOLMFiber_CreateOn(
      1,
      [&] {
        KOLMFiberAIO batch(1, 1);
        KOLMFileIOInfo io;
        io.offset = 8192;
        io.length = data.size();
        io.buffer = const_cast<char*>(data.data());
        batch.AddExtent(nullptr, fd_, 8192, data.size(), true, io);
        EXPECT_TRUE(batch.Submit(nullptr));
      },
      "aio")
      ->Join();
  // The fallback writes the same bytes through its threads, so its counter stands still, while the
  // content check below holds for both engines.
  EXPECT_EQ(KOLMAsyncIO_InlineWrites() - before, ring ? 1u : 0u);
  std::string got(data.size(), 0);
  EXPECT_EQ(pread(fd_, got.data(), got.size(), 8192), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, data);
  close(pipeFds[0]);
  close(pipeFds[1]);
  if (direct >= 0) {
    close(direct);
  }
}

// The name function makes the tests end in /Ring and /Fallback instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Engines, AsyncIOTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Ring"; });

}  // namespace
