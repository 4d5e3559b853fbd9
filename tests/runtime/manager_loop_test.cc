// A manager's loop out of work: it polls for a while, then sleeps. Wake-ups from another
// manager or thread and I/O completions must reach it in either state, on io_uring and on the
// helper-thread fallback alike.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/async_io.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/idle_spin.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

constexpr uint64_t kLongNs = 20ULL * 1000 * 1000 * 1000;  // beyond any test's run

struct SpinCase {
  const char* name;
  uint64_t idleNs;
  uint64_t ioNs;
  bool sleeps;  // the target manager must sleep (no poll can outlast the wait)
  bool polls;   // the target manager must find the work while it polls
};

const SpinCase kSpinCases[] = {
    {"SleepsAtOnce", 0, 0, true, false},
    {"PollsBriefly", KOLMFiberDefaultIdleSpinNs, KOLMFiberDefaultIOSpinNs, false, false},
    {"PollsThroughTheWait", kLongNs, kLongNs, false, true},
};

class ManagerLoopTest : public ::testing::TestWithParam<std::tuple<SpinCase, bool>> {
 protected:
  void SetUp() override {
    KOLMAsyncIO_ForceFallback(std::get<1>(GetParam()));
    ASSERT_TRUE(KOLMFiber_Init(3, false, true, false));
    ASSERT_GE(KOLMFiber_GetNumManagers(), 3u);
    const SpinCase& c = spin();
    KOLMFiber_SetSpin(c.idleNs, c.ioNs);
  }
  void TearDown() override {
    KOLMFiber_SetSpin(KOLMFiberDefaultIdleSpinNs, KOLMFiberDefaultIOSpinNs);
    KOLMFiber_Exit();
    KOLMAsyncIO_ForceFallback(false);
  }
  const SpinCase& spin() const { return std::get<0>(GetParam()); }

  // What manager 1's loop did while `body` ran.
  struct LoopDelta {
    uint64_t sleeps;
    uint64_t spinHits;
  };
  template <typename F>
  LoopDelta Watch(F body) {
    const uint64_t sleeps = KOLMFiber_ManagerSleeps(1);
    const uint64_t hits = KOLMFiber_ManagerSpinHits(1);
    body();
    return {KOLMFiber_ManagerSleeps(1) - sleeps, KOLMFiber_ManagerSpinHits(1) - hits};
  }
  void Check(const LoopDelta& d) {
    if (spin().sleeps) {
      EXPECT_GT(d.sleeps, 0u);
    }
    if (spin().polls) {
      EXPECT_EQ(d.sleeps, 0u);
      EXPECT_GT(d.spinHits, 0u);
    }
  }
};

// Manager 1 waits on a baton that a fiber on manager 2, then a plain thread, posts once the
// waiter has been idle for a while.
TEST_P(ManagerLoopTest, WakeUpFromAnotherManagerOrThreadReachesTheWaiter) {
  for (bool fromThread : {false, true}) {
    SCOPED_TRACE(fromThread ? "from a plain thread" : "from manager 2");
    KOLMBaton waiting, wake, done;
    int rounds = 0;
    KOLMFiber* waiter = KOLMFiber_CreateOn(
        1,
        [&] {
          for (int i = 0; i < 20; i++) {
            waiting.Post();
            wake.Wait();
            wake.Reset();
            rounds++;
          }
          done.Post();
        },
        "waiter");
    LoopDelta d = Watch([&] {
      for (int i = 0; i < 20; i++) {
        waiting.Wait();
        waiting.Reset();
        // Let the waiter's manager run out of work before the post.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (fromThread) {
          wake.Post();
        } else {
          KOLMFiber_CreateOn(2, [&] { wake.Post(); }, "waker")->Join();
        }
      }
      done.Wait();
    });
    waiter->Join();
    EXPECT_EQ(rounds, 20);
    Check(d);
  }
}

// Fibers woken from another thread run in the order of their wake-ups, however many arrive
// before the manager looks.
TEST_P(ManagerLoopTest, FibersWokenFromElsewhereRunInTheOrderTheyWereWoken) {
  constexpr int kFibers = 16;
  KOLMBaton wake[kFibers];
  std::atomic<int> waiting{0};
  std::vector<int> order;
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < kFibers; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1,
        [&, i] {
          waiting++;
          wake[i].Wait();
          order.push_back(i);
        },
        "woken"));
  }
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == kFibers; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int i = 0; i < kFibers; i++) {
    wake[i].Post();
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kFibers));
  for (int i = 0; i < kFibers; i++) {
    EXPECT_EQ(order[i], i);
  }
}

// A read of a pipe stays in flight until a plain thread writes to the pipe; its completion
// must reach the fiber whether the manager sleeps or polls its queue meanwhile.
TEST_P(ManagerLoopTest, CompletionsReachTheFiberWhileTheManagerSleepsOrPolls) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::atomic<int> submitted{0};
  int got = 0;
  struct ReadOp : KOLMAsyncIOOp {
    KOLMBaton baton;
    int64_t result = 0;
  };
  LoopDelta d = Watch([&] {
    KOLMFiber* reader = KOLMFiber_CreateOn(
        1,
        [&] {
          for (int i = 0; i < 10; i++) {
            char c = 0;
            ReadOp op;
            op.kind = KOLMAsyncIOOp::kRead;
            op.fd = fds[0];
            op.buf = &c;
            op.length = 1;
            op.done = [](KOLMAsyncIOOp* o, int64_t r) {
              auto* self = static_cast<ReadOp*>(o);
              self->result = r;
              self->baton.Post();
            };
            ASSERT_EQ(KOLMFiber_GetAsyncIO(-1)->Submit(&op), 0);
            submitted++;
            op.baton.Wait();
            EXPECT_EQ(op.result, 1);
            EXPECT_EQ(c, static_cast<char>('a' + i));
            got++;
          }
        },
        "reader");
    for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(WaitUntil([&] { return submitted.load() > i; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const char c = static_cast<char>('a' + i);
      ASSERT_EQ(write(fds[1], &c, 1), 1);
    }
    reader->Join();
  });
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(got, 10);
  Check(d);
}

// A durable write from a fiber completes with its data in the file, however the manager waits.
TEST_P(ManagerLoopTest, DurableWritesCompleteWhileTheManagerSleepsOrPolls) {
  TempDir dir;
  const int fd = open(dir.File("data").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  LoopDelta d = Watch([&] {
    KOLMFiber_CreateOn(
        1,
        [&] {
          for (int i = 0; i < 8; i++) {
            block[0] = static_cast<char>('0' + i);
            KOLMFiberAIO batch(1, 1);
            KOLMFileIOInfo io;
            io.buffer = block.data();
            batch.AddExtent(nullptr, fd, static_cast<uint64_t>(i) * block.size(), block.size(),
                            true, io);
            batch.SetDataSync(true);
            EXPECT_TRUE(batch.Submit(nullptr)) << strerror(errno);
          }
        },
        "writer")
        ->Join();
  });
  for (int i = 0; i < 8; i++) {
    char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, static_cast<off_t>(i) * 4096), 1);
    EXPECT_EQ(c, static_cast<char>('0' + i));
  }
  close(fd);
  if (spin().polls) {
    EXPECT_EQ(d.sleeps, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Spins, ManagerLoopTest,
                         ::testing::Combine(::testing::ValuesIn(kSpinCases),
                                            ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_HelperThreads" : "_Ring");
                         });

TEST(ManagerSpinSetting, DefaultsAndChangesApplyToEveryManager) {
  EXPECT_EQ(KOLMFiber_IdleSpinNs(), KOLMFiberDefaultIdleSpinNs);
  EXPECT_EQ(KOLMFiber_IOSpinNs(), KOLMFiberDefaultIOSpinNs);
  KOLMFiber_SetSpin(0, 7);
  EXPECT_EQ(KOLMFiber_IdleSpinNs(), 0u);
  EXPECT_EQ(KOLMFiber_IOSpinNs(), 7u);
  KOLMFiber_SetSpin(KOLMFiberDefaultIdleSpinNs, KOLMFiberDefaultIOSpinNs);
}

TEST(ManagerSpinSetting, DaemonFlagSetsBothLimits) {
  struct FlagCase {
    std::vector<const char*> argv;
    TSK_ReturnStatus status;
    uint64_t idleNs;
    uint64_t ioNs;
  };
  const FlagCase cases[] = {
      {{"kolmtool", "--managerSpinUsec=5,7"}, TSK_OK, 5000, 7000},
      {{"kolmtool", "--managerSpinUsec=0"}, TSK_OK, 0, 0},
      // Read also after --proxyonly, which ends the scan of the other flags,
      // and with its value as the next argument.
      {{"kolmd", "--proxyonly", "--managerSpinUsec=300"}, TSK_OK, 300000, 300000},
      {{"kolmd", "--proxyonly", "--managerSpinUsec", "9,11"}, TSK_OK, 9000, 11000},
      {{"kolmtool", "--managerSpinUsec=5x"}, TSK_BAD_PARAM, KOLMFiberDefaultIdleSpinNs,
       KOLMFiberDefaultIOSpinNs},
      {{"kolmtool", "--managerSpinUsec=5,"}, TSK_BAD_PARAM, KOLMFiberDefaultIdleSpinNs,
       KOLMFiberDefaultIOSpinNs},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(KOLMBackendEarlyInit(static_cast<int>(c.argv.size()), c.argv.data()), c.status);
    EXPECT_EQ(KOLMFiber_IdleSpinNs(), c.idleNs);
    EXPECT_EQ(KOLMFiber_IOSpinNs(), c.ioNs);
    if (c.status == TSK_OK) {
      KOLMBackendLateExit();
    }
    KOLMFiber_SetSpin(KOLMFiberDefaultIdleSpinNs, KOLMFiberDefaultIOSpinNs);
  }
}

// The poll's length after a run of idle gaps: lengthened by short gaps the thread slept
// in, back to the base after a long one, shortened by gaps well inside it.
TEST(ManagerIdleSpin, FollowsTheGapsThatEndInWork) {
  constexpr uint64_t us = 1000;
  constexpr uint64_t base = 50 * us;
  struct Gap {
    uint64_t ns;
    bool slept;
  };
  struct GapCase {
    const char* name;
    uint64_t baseNs;
    std::vector<Gap> gaps;
    uint64_t limitNs;
  };
  std::vector<Gap> shortOnes(40, Gap{5 * us, false});
  shortOnes.insert(shortOnes.begin(), Gap{90 * us, true});
  const GapCase cases[] = {
      {"nothing yet", base, {}, base},
      {"a slept gap a little past the base", base, {{70 * us, true}}, 140 * us},
      {"a slept gap near the longest poll", base, {{150 * us, true}}, 4 * base},
      {"a gap past the longest poll", base, {{70 * us, true}, {250 * us, true}}, base},
      {"work inside the poll keeps it", base, {{70 * us, true}, {60 * us, false}}, 140 * us},
      {"a slept gap never shortens it", base, {{90 * us, true}, {60 * us, true}}, 180 * us},
      {"many gaps well inside bring it back to the base", base, shortOnes, base},
      {"no poll at all", 0, {{70 * us, true}, {10, true}}, 0},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMIdleSpin spin;
    for (const Gap& g : c.gaps) {
      spin.GapEnded(g.ns, c.baseNs, g.slept);
    }
    EXPECT_EQ(spin.LimitNs(c.baseNs), c.limitNs);
  }
  // A lower base set later bounds what earlier gaps lengthened.
  KOLMIdleSpin spin;
  spin.GapEnded(150 * us, base, true);
  EXPECT_EQ(spin.LimitNs(10 * us), 40 * us);
  EXPECT_EQ(spin.LimitNs(0), 0u);
}

}  // namespace
