// The asynchronous work queue: order, one worker fiber on the dispatcher's
// manager, draining on Stop, work that dispatches work, and work that throws.
#include "kolm/runtime/async_processor.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using AsyncProcessorTest = FiberRuntimeTest;

// Runs `fn` in a fiber of manager `index` and waits for it from this thread.
template <typename F>
void OnManager(int index, F fn) {
  KOLMFiber_CreateOn(index, std::move(fn), "test")->Join();
}

// Position of the first captured line that starts with `text`, or -1.
int LineIndex(const std::string& text) {
  const std::vector<std::string> lines = LogCapture::Lines();
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind(text, 0) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST_F(AsyncProcessorTest, RunsWorkInOrderOnOneFiberOfTheCallersManager) {
  OnManager(3, [] {
    AsyncProcessor p;
    ASSERT_EQ(p.Init("order"), TSK_OK);
    KOLMFiber* caller = KOLMFiber::GetSelf();
    std::vector<std::string> events;  // written by the worker only
    std::vector<KOLMFiber*> workers;
    for (int i = 0; i < 3; i++) {
      p.Dispatch([&, i] {
        events.push_back("start " + std::to_string(i));
        workers.push_back(KOLMFiber::GetSelf());
        EXPECT_EQ(KOLMFiber_GetManagerIndex(), 3u);
        KOLMFiber_Usleep(1000);  // room for the next item to cut in, were that possible
        KOLMFiber::Yield();
        events.push_back("end " + std::to_string(i));
      });
    }
    EXPECT_TRUE(events.empty());  // handed off, not run by Dispatch
    p.Stop();
    EXPECT_EQ(events, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2",
                                                "end 2"}));
    ASSERT_EQ(workers.size(), 3u);
    EXPECT_NE(workers[0], caller);
    EXPECT_EQ(workers[1], workers[0]);
    EXPECT_EQ(workers[2], workers[0]);
  });
}

TEST_F(AsyncProcessorTest, StopRunsQueuedWorkThenLogs) {
  LogCapture capture;
  int done = 0;
  OnManager(2, [&] {
    AsyncProcessor p;
    ASSERT_EQ(p.Init("drain"), TSK_OK);
    for (int i = 0; i < 2; i++) {
      p.Dispatch([&, i] {
        KOLMFiber_Usleep(2000);
        Log("drain work %d\n", i);
        done++;
      });
    }
    p.Stop();
    EXPECT_EQ(done, 2);
  });
  const int first = LineIndex("drain work 0\n");
  const int second = LineIndex("drain work 1\n");
  const int stopped = LineIndex("ASYNCPROC: drain: stopped\n");
  ASSERT_GE(first, 0);
  EXPECT_GT(second, first);
  EXPECT_GT(stopped, second);
}

TEST_F(AsyncProcessorTest, StopBeforeAnyDispatchOnlyLogs) {
  LogCapture capture;
  OnManager(1, [] {
    AsyncProcessor p;
    ASSERT_EQ(p.Init("idle"), TSK_OK);
    p.Stop(true);
  });
  EXPECT_GE(LineIndex("ASYNCPROC: idle: stopped\n"), 0);
}

TEST_F(AsyncProcessorTest, WorkDispatchedByWorkRunsAfterIt) {
  OnManager(4, [] {
    AsyncProcessor p;
    ASSERT_EQ(p.Init("nested"), TSK_OK);
    std::vector<std::string> events;
    KOLMBaton innerDone;
    p.Dispatch([&] {
      events.push_back("outer start");
      p.Dispatch([&] {
        events.push_back("inner");
        innerDone.Post();
      });
      KOLMFiber_Usleep(1000);
      events.push_back("outer end");
    });
    // Stopping first would let the inner Dispatch start a second worker.
    innerDone.Wait();
    p.Stop();
    EXPECT_EQ(events, (std::vector<std::string>{"outer start", "outer end", "inner"}));
  });
}

// Several fibers of one manager share the worker: each one's items run in its
// order, all on the one worker, never two at once.
TEST_F(AsyncProcessorTest, DispatchersOfOneManagerShareTheWorker) {
  constexpr int kDispatchers = 10;
  constexpr int kItems = 20;
  OnManager(5, [&] {
    AsyncProcessor p;
    ASSERT_EQ(p.Init("shared"), TSK_OK);
    std::vector<std::vector<int>> ran(kDispatchers);
    std::vector<KOLMFiber*> workers;
    bool running = false;
    int overlaps = 0;
    std::vector<KOLMFiber*> dispatchers;
    for (int d = 0; d < kDispatchers; d++) {
      dispatchers.push_back(KOLMFiber_CreateOn(
          -1,
          [&, d] {
            for (int i = 0; i < kItems; i++) {
              p.Dispatch([&, d, i] {
                overlaps += running;
                running = true;
                ran[d].push_back(i);
                workers.push_back(KOLMFiber::GetSelf());
                KOLMFiber::Yield();
                running = false;
              });
              KOLMFiber::Yield();
            }
          },
          "dispatcher"));
    }
    for (KOLMFiber* f : dispatchers) {
      f->Join();
    }
    p.Stop();
    EXPECT_EQ(overlaps, 0);
    std::vector<int> want;
    for (int i = 0; i < kItems; i++) {
      want.push_back(i);
    }
    for (const auto& r : ran) {
      EXPECT_EQ(r, want);
    }
    ASSERT_EQ(workers.size(), size_t{kDispatchers * kItems});
    for (KOLMFiber* w : workers) {
      EXPECT_EQ(w, workers[0]);
    }
  });
}

using AsyncProcessorDeathTest = FiberRuntimeTest;

TEST_F(AsyncProcessorDeathTest, ThrowingWorkEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto runThrowing = [](auto thrower) {
    OnManager(2, [thrower] {
      AsyncProcessor p;
      p.Init("thrower");
      p.Dispatch(thrower);
      p.Stop();
    });
  };
  EXPECT_DEATH(runThrowing([] { throw std::runtime_error("queue on fire"); }),
               "ASYNCPROC: thrower: caught exception: queue on fire\n.*"
               "NOT_IMPLEMENTED .*async_processor\\.cc:[0-9]+ bugNr=[0-9]+");
  // Not a standard exception: the fiber runtime ends the process.
  EXPECT_DEATH(runThrowing([] { throw 42; }), "Unhandled exception: ");
}

}  // namespace
