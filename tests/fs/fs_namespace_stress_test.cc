// 32 fibers create, link, unlink and rename files and directories across 8
// directories for 10 seconds: every fiber finishes (no deadlock), no call
// fails but as a race may make it, and the store check finds nothing, nor an
// object cut off from the root.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "tests/fs/fs_fixture.h"
#include "tests/fs/fs_model.h"
#include "tests/fs/fs_model_kolm.h"

namespace {

constexpr unsigned kFibers = 32;
constexpr unsigned kDirs = 8;
constexpr auto kRunFor = std::chrono::seconds(10);
constexpr auto kDeadline = std::chrono::seconds(120);

class NamespaceStressTest : public FSTest {};

// A path of the load: a top directory, now and then a subdirectory of one or two levels.
std::string DrawPath(std::mt19937_64* rng, bool dirName) {
  auto below = [&](uint64_t n) { return (*rng)() % n; };
  std::string path = "d" + std::to_string(below(kDirs));
  for (uint64_t depth = below(4) == 0 ? 1 + below(2) : 0; depth > 0; depth--) {
    path += "/s" + std::to_string(below(3));
  }
  return path + (dirName ? "/s" + std::to_string(below(3)) : "/n" + std::to_string(below(12)));
}

fsmodel::Op DrawOp(std::mt19937_64* rng) {
  auto below = [&](uint64_t n) { return (*rng)() % n; };
  fsmodel::Op op;
  const uint64_t r = below(100);
  if (r < 25) {
    op.kind = fsmodel::OpKind::kCreate;
    op.path = DrawPath(rng, false);
    op.mode = 0644;
  } else if (r < 32) {
    op.kind = fsmodel::OpKind::kMkdir;
    op.path = DrawPath(rng, true);
    op.mode = 0755;
  } else if (r < 45) {
    op.kind = fsmodel::OpKind::kLink;
    op.path = DrawPath(rng, false);
    op.path2 = DrawPath(rng, false);
  } else if (r < 62) {
    op.kind = fsmodel::OpKind::kUnlink;
    op.path = DrawPath(rng, false);
  } else if (r < 67) {
    op.kind = fsmodel::OpKind::kRmdir;
    op.path = DrawPath(rng, true);
  } else {
    op.kind = fsmodel::OpKind::kRename;
    const bool dir = below(3) == 0;
    op.path = DrawPath(rng, dir);
    op.path2 = DrawPath(rng, dir);
  }
  return op;
}

TEST_F(NamespaceStressTest, ThirtyTwoFibersAcrossEightDirectoriesAllFinish) {
  fsmodel::KolmTarget kolm(server(), volume_);
  for (unsigned d = 0; d < kDirs; d++) {
    fsmodel::Op op;
    op.kind = fsmodel::OpKind::kMkdir;
    op.path = "d" + std::to_string(d);
    op.mode = 0755;
    fsmodel::Result r;
    OnFiber([&] { r = kolm.Apply(op); });
    ASSERT_EQ(r.err, 0) << r.Text();
  }

  std::atomic<bool> stop{false};
  std::atomic<unsigned> finished{0};
  std::atomic<uint64_t> done{0}, succeeded{0};
  std::mutex mu;
  std::map<std::string, uint64_t> unexpected;  // result text -> count
  std::vector<KOLMFiber*> fibers;
  for (unsigned f = 0; f < kFibers; f++) {
    fibers.push_back(KOLMFiber_CreateOn(
        static_cast<int>(1 + f % (KOLMFiber_GetIOManagers() - 1)),
        [&, f] {
          std::mt19937_64 rng(1000 + f);
          fsmodel::KolmTarget mine(server(), volume_);
          while (!stop.load()) {
            const fsmodel::Op op = DrawOp(&rng);
            const fsmodel::Result r = mine.Apply(op);
            done++;
            if (r.err == 0) {
              succeeded++;
            } else if (r.err == EIO && r.out != fsmodel::StatusWhy(TSK_FAILURE)) {
              // TSK_FAILURE: a removal whose name another fiber gave to another object
              // between the walk and the lock. Anything else is a fault.
              std::lock_guard<std::mutex> g(mu);
              unexpected[std::string(fsmodel::KindName(op.kind)) + ": " + r.Text()]++;
            }
            // Refused operations are served from the caches and never block: give the
            // manager's other fibers their turn.
            KOLMFiber::Yield();
          }
          finished++;
        },
        "ns-stress"));
  }
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (finished.load() < kFibers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (finished.load() < kFibers) {
    // Joining would hang the test program: end it with what it knows.
    ADD_FAILURE() << kFibers - finished.load() << " fibers still running "
                  << std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count()
                  << " s after the stop: deadlock";
    std::abort();
  }
  for (KOLMFiber* fiber : fibers) {
    fiber->Join();
  }
  for (const auto& [text, count] : unexpected) {
    ADD_FAILURE() << count << " x " << text;
  }
  EXPECT_GT(succeeded.load(), 1000u) << done.load() << " operations";
  RecordProperty("operations", static_cast<int>(done.load()));
  RecordProperty("succeeded", static_cast<int>(succeeded.load()));
}

}  // namespace
