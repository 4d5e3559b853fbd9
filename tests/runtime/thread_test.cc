#include "kolm/runtime/thread.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kolm/runtime/fiber.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using ThreadTest = FiberRuntimeTest;

bool Blocked(int signo) {
  sigset_t cur;
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  return sigismember(&cur, signo) == 1;
}

TEST_F(ThreadTest, HelperThreadRunsWithSignalsMaskedAndCallerMaskKept) {
  ASSERT_FALSE(Blocked(SIGTERM));
  bool term = false, intr = false;
  KOLMThread t([&] {
    term = Blocked(SIGTERM);
    intr = Blocked(SIGINT);
  });
  t.Join();
  EXPECT_TRUE(term);
  EXPECT_TRUE(intr);
  EXPECT_FALSE(Blocked(SIGTERM));  // the caller's mask is as it was
  EXPECT_FALSE(t.Joinable());

  // A caller that had SIGINT blocked keeps it blocked.
  sigset_t intOnly, old;
  sigemptyset(&intOnly);
  sigaddset(&intOnly, SIGINT);
  pthread_sigmask(SIG_BLOCK, &intOnly, &old);
  KOLMThread([] {}).Join();
  EXPECT_TRUE(Blocked(SIGINT));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A one-second blocking call leaves its manager free for its other fibers.
TEST_F(ThreadTest, AsyncWrapperKeepsTheManagerRunning) {
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false};
  KOLMFiber* ticker = KOLMFiber_CreateOn(
      1,
      [&] {
        while (!stop) {
          KOLMFiber_Usleep(10000);
          ticks++;
        }
      },
      "ticker");
  int ticksDuring = -1;
  int result = 0;
  KOLMFiber* caller = KOLMFiber_CreateOn(
      1,
      [&] {
        int before = ticks;
        result = KOLMAsyncWrapper([] {
          std::this_thread::sleep_for(std::chrono::seconds(1));  // the blocking call
          return 7;
        });
        ticksDuring = ticks - before;
      },
      "blocking-caller");
  caller->Join();
  stop = true;
  ticker->Join();
  EXPECT_EQ(result, 7);
  // 100 ticks fit in the second; a blocked manager would see at most one.
  EXPECT_GT(ticksDuring, 20);
}

TEST_F(ThreadTest, AsyncWrapperPassesExceptionsAndWorksOffFibers) {
  KOLMFiber* f = KOLMFiber_CreateOn(
      2,
      [] {
        EXPECT_THROW(
            KOLMAsyncWrapper([] { throw std::system_error(EDEADLK, std::generic_category()); }),
            std::system_error);
      },
      "thrower");
  f->Join();
  // From a plain thread the wrapper simply blocks.
  int v = KOLMAsyncWrapper([] { return 5; });
  EXPECT_EQ(v, 5);
  bool ran = false;
  KOLMAsyncWrapper([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
