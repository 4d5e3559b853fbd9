// Every thread the runtime starts reads the steady clock at once, on the hypervisor host's
// per-thread counter too, in a process where nothing has read the clock or set it up before:
// each case runs in a child process of its own (a threadsafe death test runs the program
// afresh for it), and the child's reads are the first of its life.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kolm/platform/hostinfo.h"
#include "kolm/runtime/async_io.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/thread.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Off the host the stand-in counter is this clock at 1 GHz, so on the host's path the steady
// clock must read between two readings of it.
uint64_t Monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// When the host flag goes on, as seen by the thread that reads.
enum class Host {
  kOnFromStart,   // before the thread starts: its start-up sets its counter up
  kOnAfterStart,  // after it started and before its first read: the read sets it up
  kOffAtSetUp,    // never, but the read has taken the host's path (the flag went off since)
};

const char* HostName(Host host) {
  switch (host) {
    case Host::kOnFromStart:
      return "host flag on from the start";
    case Host::kOnAfterStart:
      return "host flag on after the thread started";
    case Host::kOffAtSetUp:
      return "host flag off by the counter's set-up";
  }
  return "?";
}

// The child's findings: none exits 0, any exits 1 with them on stderr.
class ChildChecks {
 public:
  void Expect(bool ok, const std::string& what) {
    if (!ok) {
      failures_ += what + "\n";
    }
  }
  [[noreturn]] void Exit() {
    if (failures_.empty()) {
      fputs("every read was good\n", stderr);
      _exit(0);
    }
    fputs(failures_.c_str(), stderr);
    _exit(1);
  }

 private:
  std::string failures_;
};

struct ClockRead {
  uint64_t before = 0;
  uint64_t value = 0;
  uint64_t after = 0;
};

ClockRead ReadOnThisThread(Host host) {
  ClockRead r;
  r.before = Monotonic();
  r.value = host == Host::kOffAtSetUp ? KOLMPTSC_GetTimeNSec() : KOLMGetTimeSteadyNanoSec();
  r.after = Monotonic();
  return r;
}

enum class Kind { kThread, kAsyncWrapper, kManager };

// Starts a thread of `kind` that reads the clock once `go` is posted.
void ReadOnNewThread(Kind kind, Host host, ChildChecks* checks) {
  if (host == Host::kOnFromStart) {
    HostType_SetOSIsTSKForTest(true);
  }
  KOLMBaton running;
  KOLMBaton go;
  ClockRead read;
  auto body = [&] {
    running.Post();
    go.Wait();
    read = ReadOnThisThread(host);
  };
  // Once the thread's own start-up is over.
  auto started = [&] {
    running.Wait();
    if (host == Host::kOnAfterStart) {
      HostType_SetOSIsTSKForTest(true);
    }
    go.Post();
  };
  switch (kind) {
    case Kind::kThread: {
      KOLMThread thread(body);
      started();
      thread.Join();
      break;
    }
    case Kind::kAsyncWrapper: {
      // The wrapper's caller waits until the call is done: it waits on a thread of its own.
      std::thread caller([&] { KOLMAsyncWrapper(body); });
      started();
      caller.join();
      break;
    }
    case Kind::kManager: {
      if (!KOLMFiber_Init(2, false, true, false)) {
        checks->Expect(false, "the fiber runtime did not start");
        return;
      }
      KOLMFiber* fiber = KOLMFiber_CreateOn(1, body, "clock-read");
      started();
      fiber->Join();
      KOLMFiber_Exit();
      break;
    }
  }
  checks->Expect(read.value != 0, "the first read gave 0");
  checks->Expect(read.before <= read.value && read.value <= read.after,
                 "the read " + std::to_string(read.value) + " is not within " +
                     std::to_string(read.before) + ".." + std::to_string(read.after));
}

TEST(ClockThreadsDeathTest, ARuntimeThreadReadsTheClockAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    Kind kind;
  } kinds[] = {
      {"KOLMThread", Kind::kThread},
      {"KOLMAsyncWrapper", Kind::kAsyncWrapper},
      {"fiber manager", Kind::kManager},
  };
  for (const auto& k : kinds) {
    for (Host host : {Host::kOnFromStart, Host::kOnAfterStart, Host::kOffAtSetUp}) {
      SCOPED_TRACE(testing::Message() << k.name << ", " << HostName(host));
      EXPECT_EXIT(
          {
            ChildChecks checks;
            ReadOnNewThread(k.kind, host, &checks);
            checks.Exit();
          },
          testing::ExitedWithCode(0), "every read was good");
    }
  }
}

// A pipe that a write of more than it holds fills and then blocks on, until the test drains
// it.
struct Gate {
  static constexpr size_t kBytes = 1 << 20;
  int fds[2] = {-1, -1};
  std::vector<char> data = std::vector<char>(kBytes, 'g');
  ~Gate() {
    close(fds[0]);
    close(fds[1]);
  }
  bool Open() { return pipe2(fds, O_CLOEXEC) == 0; }
  // Returns once a writer has begun.
  void AwaitWriter() const {
    struct pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  void Drain() const {
    std::vector<char> sink(64 * 1024);
    for (size_t left = kBytes; left > 0;) {
      ssize_t n = read(fds[0], sink.data(), std::min(left, sink.size()));
      if (n <= 0) {
        return;
      }
      left -= static_cast<size_t>(n);
    }
  }
};

// The helper threads of an asynchronous I/O queue read the clock in their own loop, between
// operations: the ring's sync threads (synced writes through the page cache) and the pool that
// runs every operation where there is no ring. A thread is made for an operation when every
// thread made before is busy, so each of these operations, blocked until the test drains its
// pipe, gets a thread of its own. Each thread then reads the clock; on the host's path that
// sets its counter up, if its start did not, so each thread shows as one set-up. The main
// thread never reads the clock here.
void RunHelperThreads(bool ring, Host host, ChildChecks* checks) {
  constexpr unsigned kOps = 4;  // as many threads as the pool and the sync threads have
  const uint64_t setUpsBefore = KOLMPTSC_ThreadSetUps();
  if (host == Host::kOnFromStart) {
    HostType_SetOSIsTSKForTest(true);
  }
  KOLMAsyncIO_ForceFallback(!ring);
  boost::asio::io_context io;
  // The pool's completions are posted to the loop: it must wait for them, not run dry.
  auto work = boost::asio::make_work_guard(io);
  std::unique_ptr<KOLMAsyncIO> aio = KOLMAsyncIO::Create(io);
  checks->Expect(aio->UsesRing() == ring, ring ? "no ring" : "a ring despite the fallback");
  Gate gates[kOps];
  KOLMAsyncIOOp ops[kOps];
  unsigned done = 0;
  for (unsigned i = 0; i < kOps; i++) {
    if (!gates[i].Open()) {
      checks->Expect(false, "no pipe");
      checks->Exit();
    }
    ops[i] = {KOLMAsyncIOOp::kWrite, gates[i].fds[1], gates[i].data.data(), Gate::kBytes, 0};
    ops[i].dataSync = true;  // on a ring, what its sync threads run
    ops[i].done = [](KOLMAsyncIOOp* op, int64_t result) {
      if (result == static_cast<int64_t>(Gate::kBytes)) {
        (*static_cast<unsigned*>(op->ctx))++;
      }
    };
    ops[i].ctx = &done;
    checks->Expect(aio->Submit(&ops[i]) == 0, "submit failed");
    gates[i].AwaitWriter();
  }
  if (host == Host::kOnAfterStart) {
    HostType_SetOSIsTSKForTest(true);
  }
  for (const Gate& g : gates) {
    g.Drain();
  }
  while (done < kOps) {
    io.run_one();
  }
  checks->Expect(WaitUntil([&] { return KOLMPTSC_ThreadSetUps() - setUpsBefore == kOps; }),
                 std::to_string(KOLMPTSC_ThreadSetUps() - setUpsBefore) + " counters set up for " +
                     std::to_string(kOps) + " threads");
  aio.reset();
  checks->Expect(KOLMPTSC_ThreadSetUps() - setUpsBefore == kOps, "more counters set up");
}

void ExpectHelperThreadsRead(bool ring) {
  for (Host host : {Host::kOnFromStart, Host::kOnAfterStart}) {
    SCOPED_TRACE(HostName(host));
    EXPECT_EXIT(
        {
          ChildChecks checks;
          RunHelperThreads(ring, host, &checks);
          checks.Exit();
        },
        testing::ExitedWithCode(0), "every read was good");
  }
}

TEST(ClockThreadsDeathTest, AsyncIOHelperPoolReadsTheClockAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ExpectHelperThreadsRead(false);
}

TEST(ClockThreadsDeathTest, AsyncIOSyncThreadsReadTheClockAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    boost::asio::io_context io;
    if (!KOLMAsyncIO::Create(io)->UsesRing()) {
      GTEST_SKIP() << "no io_uring here, so no sync threads";
    }
  }
  ExpectHelperThreadsRead(true);
}

}  // namespace
