// Byte-range lock: how holds split into pieces, who waits for whom, refused
// ranges, and many shared and exclusive holders on four managers and threads.
#include "kolm/runtime/range_lock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Drives a byte-range lock through scripted holds and through fibers that have to wait, then
// compares the lock's own list of pieces with an expected one. Apply turns a Step into one lock
// call, and Pieces copies the resulting list. The fixture reads the lock's private members under
// its mutex, so a test can poll the number of waiters and release only once a request is known to
// be blocked. Fibers make the blocking requests while the test's thread holds the ranges; the last
// test mixes fibers with plain threads.
struct Piece {
  uint64_t offset;
  uint32_t length;
  bool exclusive;
  uint32_t shared;
  bool operator==(const Piece& o) const {
    return offset == o.offset && length == o.length && exclusive == o.exclusive &&
           shared == o.shared;
  }
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. An exclusive piece
// prints as [0+10 X0], a piece with two shared holders as [5+5 S2].
void PrintTo(const Piece& p, std::ostream* os) {
  *os << "[" << p.offset << "+" << p.length << (p.exclusive ? " X" : " S") << p.shared << "]";
}

// The shared count is 0 because an exclusive piece may have no shared holders; PiecesAreSound
// checks the same rule.
Piece X(uint64_t offset, uint32_t length) { return {offset, length, true, 0}; }
Piece S(uint64_t offset, uint32_t length, uint32_t holders) {
  return {offset, length, false, holders};
}

// The two kTry steps make a single attempt and return, so a refusal can be scripted on the thread
// that holds the conflicting range. An acquire there would wait for itself.
enum class Op { kShared, kExclusive, kRelease, kTryGranted, kTryRefused };

struct Step {
  Op op;
  uint64_t offset;
  uint32_t length;
};

// A range's end, offset + length, must fit in 64 bits. kTop - 10 with length 10 ends exactly at
// kTop and is accepted; kTop with length 1 wraps to 0 and is refused.
constexpr uint64_t kTop = UINT64_MAX;

}  // namespace

// Four managers; manager 0 is the test's thread. Named so that the lock lets
// it look inside.
class RangeLockTest : public FiberRuntimeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(KOLMFiber_Init(4, false, true, false)); }

  // The copy is made in the lock's own list order under its mutex, so comparing it with an
  // expected vector checks the order of the pieces as well as their contents.
  static std::vector<Piece> Pieces(RangeLock& l) {
    KOLMMutexGuard g(l.mutex_);
    std::vector<Piece> out;
    for (const auto& r : l.ranges_) {
      out.push_back({r.offset, r.length, r.IsExclusive(), r.SharedHolders()});
    }
    return out;
  }
  // Requests that cannot be granted sleep on the lock's condition variable. Polling this count
  // until it reaches the expected number shows that a request has blocked, which a fixed sleep
  // could not.
  static uint64_t Waiters(RangeLock& l) {
    KOLMMutexGuard g(l.mutex_);
    return l.cond_.NumWaiters();
  }
  // Goes past the public methods to the single insertion attempt, with the mutex held around it as
  // for the other private members.
  static bool TryShared(RangeLock& l, uint64_t offset, uint32_t length) {
    KOLMMutexGuard g(l.mutex_);
    return l.TryInsertSharedRange({offset, length, 0});
  }
  // Pieces sorted, disjoint, not empty, and either exclusive or shared.
  static bool PiecesAreSound(RangeLock& l) {
    KOLMMutexGuard g(l.mutex_);
    uint64_t end = 0;
    bool first = true;
    for (const auto& r : l.ranges_) {
      // Touching pieces are allowed: after a piece that ends at 50 the next may start at 50, but
      // not at 49.
      if (r.length == 0 || (!first && r.offset < end)) {
        return false;
      }
      // A piece with neither an exclusive nor a shared holder counts as unsound, so a release has
      // to remove a piece when its last holder goes.
      if (r.IsExclusive() ? r.SharedHolders() != 0 : r.SharedHolders() == 0) {
        return false;
      }
      end = r.End();
      first = false;
    }
    return true;
  }

  // The acquires run on the calling thread, so a script may only ask for ranges that can be
  // granted at once; otherwise the test hangs. Soundness is checked after every step, so a bad
  // intermediate list is caught even if a later step would hide it.
  static void Apply(RangeLock& l, const Step& s) {
    switch (s.op) {
      case Op::kShared:
        EXPECT_EQ(l.AcquireShared(s.offset, s.length), TSK_OK);
        break;
      case Op::kExclusive:
        EXPECT_EQ(l.AcquireExclusive(s.offset, s.length), TSK_OK);
        break;
      case Op::kRelease:
        EXPECT_EQ(l.Release(s.offset, s.length), TSK_OK);
        break;
      case Op::kTryGranted:
        EXPECT_TRUE(TryShared(l, s.offset, s.length));
        break;
      case Op::kTryRefused:
        EXPECT_FALSE(TryShared(l, s.offset, s.length));
        break;
    }
    EXPECT_TRUE(PiecesAreSound(l));
  }
};

namespace {

TEST_F(RangeLockTest, HoldsSplitIntoCountedPieces) {
  constexpr Op kS = Op::kShared, kX = Op::kExclusive, kR = Op::kRelease;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Piece> pieces;
  };
  // In the third case the hold 5+20 covers bytes 5 to 24. It splits 0+10 at 5 and 20+10 at 25,
  // raises the two inner parts to 2 holders, and fills the gap with a new piece 10+10 of 1 holder.
  // Releasing it drops the gap piece, but 0+5 and 5+5 stay separate although both are back at 1.
  // Releasing bytes that nobody holds returns TSK_OK and changes nothing.
  const Case cases[] = {
      {"overlapping shared holds",
       {{kS, 0, 100}, {kS, 50, 100}},
       {S(0, 50, 1), S(50, 50, 2), S(100, 50, 1)}},
      {"release of the first overlapping hold",
       {{kS, 0, 100}, {kS, 50, 100}, {kR, 0, 100}},
       {S(50, 50, 1), S(100, 50, 1)}},
      {"shared across gaps and pieces",
       {{kS, 0, 10}, {kS, 20, 10}, {kS, 5, 20}},
       {S(0, 5, 1), S(5, 5, 2), S(10, 10, 1), S(20, 5, 2), S(25, 5, 1)}},
      {"release across pieces, never joined",
       {{kS, 0, 10}, {kS, 20, 10}, {kS, 5, 20}, {kR, 5, 20}},
       {S(0, 5, 1), S(5, 5, 1), S(20, 5, 1), S(25, 5, 1)}},
      {"shared inside a shared piece",
       {{kS, 0, 10}, {kS, 2, 3}},
       {S(0, 2, 1), S(2, 3, 2), S(5, 5, 1)}},
      {"shared covering a shared piece",
       {{kS, 10, 10}, {kS, 0, 30}},
       {S(0, 10, 1), S(10, 10, 2), S(20, 10, 1)}},
      {"same range twice", {{kS, 0, 100}, {kS, 0, 100}}, {S(0, 100, 2)}},
      {"same range twice, released once",
       {{kS, 0, 100}, {kS, 0, 100}, {kR, 0, 100}},
       {S(0, 100, 1)}},
      {"all released", {{kS, 0, 100}, {kS, 50, 100}, {kR, 0, 100}, {kR, 50, 100}}, {}},
      {"adjacent exclusive holds", {{kX, 0, 10}, {kX, 10, 10}}, {X(0, 10), X(10, 10)}},
      {"exclusive released", {{kX, 0, 10}, {kR, 0, 10}}, {}},
      {"shared beside exclusive",
       {{kX, 0, 10}, {kS, 10, 10}, {Op::kTryRefused, 5, 10}, {Op::kTryGranted, 15, 10}},
       {X(0, 10), S(10, 5, 1), S(15, 5, 2), S(20, 5, 1)}},
      {"shared refused by an exclusive piece among free bytes",
       {{kX, 50, 1}, {Op::kTryRefused, 0, 1000}},
       {X(50, 1)}},
      {"release of a range nobody holds",
       {{kS, 0, 10}, {kX, 20, 10}, {kR, 10, 10}, {kR, 30, 5}},
       {S(0, 10, 1), X(20, 10)}},
      {"top of the offset space",
       {{kS, kTop - 10, 10}, {kX, kTop - 20, 10}, {kS, 0, UINT32_MAX}},
       {S(0, UINT32_MAX, 1), X(kTop - 20, 10), S(kTop - 10, 10, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeLock l;
    for (const Step& s : c.steps) {
      Apply(l, s);
    }
    EXPECT_EQ(Pieces(l), c.pieces);
    // Only the two cases that end empty get here without holds; in the others Exit runs with
    // pieces still in the list.
    l.Exit();
  }
}

// A zero length would match the piece around its offset, and an end past
// 2^64 wraps below the offset: both are refused before anything changes.
TEST_F(RangeLockTest, BadRangesAreRefusedAndTouchNoHold) {
  RangeLock l;
  ASSERT_EQ(l.AcquireExclusive(0, 10), TSK_OK);
  ASSERT_EQ(l.AcquireShared(20, 10), TSK_OK);
  // This hold ends at exactly UINT64_MAX, the largest end the lock accepts, and gives the wrapping
  // releases below a real piece they could damage.
  ASSERT_EQ(l.AcquireShared(kTop - 10, 10), TSK_OK);
  const std::vector<Piece> held = Pieces(l);
  std::atomic<bool> waiterIn{false};
  // The waiter wants the bytes held exclusively, so a refused call that freed them all the same
  // would let it in.
  KOLMFiber* waiter = KOLMFiber_CreateOn(
      1,
      [&] {
        EXPECT_EQ(l.AcquireExclusive(0, 10), TSK_OK);
        waiterIn = true;
        EXPECT_EQ(l.Release(0, 10), TSK_OK);
      },
      "waiter");
  ASSERT_TRUE(WaitUntil([&] { return Waiters(l) == 1; }));

  struct Case {
    Op op;
    uint64_t offset;
    uint32_t length;
  };
  // The releases of length 0 at 5, 25 and kTop - 5 fall inside held pieces. kTop - 5 with length
  // 10 wraps to an end of 4, and kTop - 10 with length 11 is one byte more than a real hold and
  // wraps to 0.
  const Case cases[] = {
      {Op::kExclusive, 0, 0},
      {Op::kShared, 0, 0},
      {Op::kRelease, 0, 0},
      {Op::kRelease, 5, 0},
      {Op::kRelease, 10, 0},
      {Op::kRelease, 25, 0},
      {Op::kRelease, kTop - 5, 0},
      {Op::kExclusive, kTop, 1},
      {Op::kShared, kTop, 1},
      {Op::kRelease, kTop, 1},
      {Op::kExclusive, kTop - 5, 10},
      {Op::kShared, kTop - 5, 10},
      {Op::kRelease, kTop - 5, 10},
      {Op::kRelease, kTop - 10, 11},
      {Op::kShared, kTop, UINT32_MAX},
      {Op::kRelease, kTop - 3, UINT32_MAX},
      {Op::kTryRefused, 30, 0},
      {Op::kTryRefused, kTop, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.op) << " " << c.offset << "+" << c.length);
    switch (c.op) {
      case Op::kExclusive:
        EXPECT_EQ(l.AcquireExclusive(c.offset, c.length), TSK_BAD_PARAM);
        break;
      case Op::kShared:
        EXPECT_EQ(l.AcquireShared(c.offset, c.length), TSK_BAD_PARAM);
        break;
      case Op::kRelease:
        EXPECT_EQ(l.Release(c.offset, c.length), TSK_BAD_PARAM);
        break;
      // The internal attempt has no status to return, so it must answer false for the same bad
      // ranges.
      default:
        EXPECT_FALSE(TryShared(l, c.offset, c.length));
        break;
    }
    EXPECT_EQ(Pieces(l), held);
  }
  // Gives a waiter that was wrongly woken time to run. Without the pause the next check could pass
  // just because the fiber had not been scheduled yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiterIn);  // nothing above let it in
  EXPECT_EQ(Waiters(l), 1u);
  ASSERT_EQ(l.Release(0, 10), TSK_OK);
  waiter->Join();
  EXPECT_TRUE(waiterIn);
  EXPECT_EQ(l.Release(20, 10), TSK_OK);
  EXPECT_EQ(l.Release(kTop - 10, 10), TSK_OK);
  EXPECT_TRUE(Pieces(l).empty());
}

TEST_F(RangeLockTest, ConflictingRequestsWaitUntilReleased) {
  constexpr Op kS = Op::kShared, kX = Op::kExclusive;
  struct Case {
    const char* name;
    std::vector<Step> held;  // by this thread
    Step request;            // from a fiber
    bool waits;
  };
  // One conflicting byte makes the whole request wait: 90+1000 overlaps the exclusive 0+100 in
  // only 10 bytes and still gets none of the free ones. The exclusive request 5+20 touches two
  // holds, so the first release is not enough and it has to go on waiting for the second.
  const Case cases[] = {
      {"exclusive inside a shared hold", {{kS, 0, 10}}, {kX, 5, 1}, true},
      {"shared over an exclusive piece, most bytes free", {{kX, 0, 100}}, {kS, 90, 1000}, true},
      {"shared on an exclusive range", {{kX, 0, 10}}, {kS, 0, 10}, true},
      {"exclusive over two holds", {{kS, 0, 10}, {kX, 20, 10}}, {kX, 5, 20}, true},
      {"adjacent exclusive", {{kX, 0, 10}}, {kX, 10, 10}, false},
      {"overlapping shared", {{kS, 0, 10}}, {kS, 5, 10}, false},
      {"exclusive in the gap between holds", {{kS, 0, 10}, {kX, 20, 10}}, {kX, 10, 10}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeLock l;
    for (const Step& s : c.held) {
      Apply(l, s);
    }
    std::atomic<bool> in{false};
    // The manager index runs 1, 2, 3, 1 and so on, which leaves manager 0 to the thread that holds
    // the ranges.
    KOLMFiber* requester = KOLMFiber_CreateOn(
        1 + n++ % 3,
        [&] {
          if (c.request.op == kS) {
            EXPECT_EQ(l.AcquireShared(c.request.offset, c.request.length), TSK_OK);
          } else {
            EXPECT_EQ(l.AcquireExclusive(c.request.offset, c.request.length), TSK_OK);
          }
          in = true;
          EXPECT_EQ(l.Release(c.request.offset, c.request.length), TSK_OK);
        },
        "requester");
    if (c.waits) {
      ASSERT_TRUE(WaitUntil([&] { return Waiters(l) == 1; }));
      EXPECT_FALSE(in);
    } else {
      // Joined before anything is released, so the fiber's end shows that the request needed no
      // release.
      requester->Join();
      EXPECT_TRUE(in);
    }
    for (const Step& s : c.held) {
      Apply(l, {Op::kRelease, s.offset, s.length});
    }
    if (c.waits) {
      requester->Join();
      EXPECT_TRUE(in);
    }
    EXPECT_TRUE(Pieces(l).empty());
  }
}

// No queue among waiters: a shared request that fits goes past a waiting
// exclusive one.
TEST_F(RangeLockTest, FittingRequestOvertakesAWaitingOne) {
  RangeLock l;
  ASSERT_EQ(l.AcquireShared(0, 10), TSK_OK);
  std::atomic<bool> exclusiveIn{false};
  KOLMFiber* exclusive = KOLMFiber_CreateOn(
      1,
      [&] {
        EXPECT_EQ(l.AcquireExclusive(0, 10), TSK_OK);
        exclusiveIn = true;
        EXPECT_EQ(l.Release(0, 10), TSK_OK);
      },
      "exclusive");
  ASSERT_TRUE(WaitUntil([&] { return Waiters(l) == 1; }));
  // This fiber ends without releasing. Its hold stays in the lock, which makes the count 2 in the
  // check that follows.
  KOLMFiber_CreateOn(
      2, [&] { EXPECT_EQ(l.AcquireShared(0, 10), TSK_OK); }, "shared")
      ->Join();
  EXPECT_EQ(Pieces(l), (std::vector<Piece>{S(0, 10, 2)}));
  EXPECT_FALSE(exclusiveIn);
  // A release names only a range, not a holder, so this thread can give back both its own hold and
  // the one the finished fiber left. The exclusive waiter fits only after the second release.
  ASSERT_EQ(l.Release(0, 10), TSK_OK);
  ASSERT_EQ(l.Release(0, 10), TSK_OK);
  exclusive->Join();
  EXPECT_TRUE(exclusiveIn);
  EXPECT_TRUE(Pieces(l).empty());
}

// One release lets in every waiter that no longer conflicts; they then hold
// at the same time.
TEST_F(RangeLockTest, ReleaseWakesEveryWaiter) {
  RangeLock l;
  ASSERT_EQ(l.AcquireExclusive(0, 100), TSK_OK);
  // All three conflict with the exclusive 0+100 but not with each other: the shared ranges overlap
  // only among themselves, and 50+10 is apart from both.
  const Step requests[] = {{Op::kShared, 0, 10}, {Op::kExclusive, 50, 10}, {Op::kShared, 5, 20}};
  std::atomic<int> in{0};
  std::atomic<bool> allIn{false};
  std::vector<KOLMFiber*> fibers;
  int n = 0;
  for (const Step& r : requests) {
    fibers.push_back(KOLMFiber_CreateOn(
        1 + n++ % 3,
        [&, r] {
          EXPECT_EQ(r.op == Op::kShared ? l.AcquireShared(r.offset, r.length)
                                        : l.AcquireExclusive(r.offset, r.length),
                    TSK_OK);
          in++;
          // Each fiber keeps its hold until all three have been seen inside. The bound of 20000
          // sleeps of 1 ms ends the test after some 20 seconds if one never gets in.
          for (int i = 0; i < 20000 && !allIn; i++) {
            KOLMFiber_Usleep(1000);
          }
          EXPECT_EQ(l.Release(r.offset, r.length), TSK_OK);
        },
        "waiter"));
  }
  ASSERT_TRUE(WaitUntil([&] { return Waiters(l) == 3; }));
  EXPECT_EQ(in, 0);
  ASSERT_EQ(l.Release(0, 100), TSK_OK);
  // Nobody has released yet at this point, so a count of 3 means that the three holds exist at the
  // same time.
  EXPECT_TRUE(WaitUntil([&] { return in == 3; }));
  EXPECT_TRUE(PiecesAreSound(l));
  allIn = true;
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  EXPECT_TRUE(Pieces(l).empty());
}

// Exclusive requests for one range are served one at a time, and every waiter
// gets in. Waiters keep no queue order: a release wakes all and any that fits
// may win, so only the set of holders is checked, not their order.
TEST_F(RangeLockTest, ExclusiveWaitersOfOneManagerAllGetInOneAtATime) {
  constexpr int kWaiters = 8;
  RangeLock l;
  ASSERT_EQ(l.AcquireExclusive(0, 100), TSK_OK);
  std::vector<int> order;  // written only by the exclusive holder
  std::atomic<int> inside{0}, maxInside{0};
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < kWaiters; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        2,
        [&, i] {
          EXPECT_EQ(l.AcquireExclusive(0, 100), TSK_OK);
          // If the lock let two fibers in together, the second would see 2 here and maxInside
          // would keep it.
          int now = ++inside;
          maxInside = std::max(maxInside.load(), now);
          order.push_back(i);
          // Lets the other fibers of manager 2 run while the range is held. Without it a holder
          // could finish before any other fiber ran, and a double grant would go unseen.
          KOLMFiber::Yield();
          inside--;
          EXPECT_EQ(l.Release(0, 100), TSK_OK);
        },
        "waiter"));
    // Each fiber must be waiting before the next is created, so all eight are blocked when the
    // range is released.
    ASSERT_TRUE(WaitUntil([&] { return Waiters(l) == uint64_t(i) + 1; }));
  }
  ASSERT_EQ(l.Release(0, 100), TSK_OK);
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  EXPECT_EQ(maxInside, 1);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(Pieces(l).empty());
}

// Fibers on all four managers and two threads take random shared and
// exclusive ranges of 1024 bytes; per-byte counters catch any hold that the
// lock grants against another.
TEST_F(RangeLockTest, ManyHoldersOnFourManagersAndThreads) {
  constexpr uint32_t kSeed = 20240611;
  constexpr int kSpace = 1024;
  constexpr int kFibersPerManager = 12;
  constexpr int kThreads = 2;
  constexpr int kOps = 150;
  RangeLock l;
  std::array<std::atomic<int>, kSpace> exclusive{}, shared{};
  std::atomic<int> violations{0}, unsound{0}, granted{0};

  auto worker = [&](uint32_t id, bool onFiber) {
    // Ids 0 to 47 for the fibers and 1000 and 1001 for the threads give each worker its own
    // repeatable sequence; the interleaving still varies between runs.
    std::mt19937 rng(kSeed + id);
    for (int op = 0; op < kOps; op++) {
      const uint32_t length = 1 + rng() % 64;
      // Keeps the range inside the counter arrays: a length of 64 gives offsets 0 to 960, so the
      // last byte is 1023 at most.
      const uint64_t offset = rng() % (kSpace - length + 1);
      const bool excl = rng() % 2 == 0;
      if (excl) {
        EXPECT_EQ(l.AcquireExclusive(offset, length), TSK_OK);
        for (uint64_t b = offset; b < offset + length; b++) {
          // Both kinds of holder raise their own counter before they read the other kind's. Of two
          // holders that overlap wrongly, at least one therefore sees the other, whichever came
          // first.
          if (exclusive[b].fetch_add(1) != 0 || shared[b].load() != 0) {
            violations++;
          }
        }
      } else {
        EXPECT_EQ(l.AcquireShared(offset, length), TSK_OK);
        for (uint64_t b = offset; b < offset + length; b++) {
          shared[b].fetch_add(1);
          if (exclusive[b].load() != 0) {
            violations++;
          }
        }
      }
      granted++;
      if (onFiber) {
        KOLMFiber::Yield();
      } else {
        std::this_thread::yield();
      }
      // Ops 0, 16, up to 144 make 10 checks per worker, each walking the whole list under the
      // lock's mutex.
      if (op % 16 == 0 && !PiecesAreSound(l)) {
        unsound++;
      }
      // Counters go down before the release, so the next holder sees them.
      for (uint64_t b = offset; b < offset + length; b++) {
        (excl ? exclusive : shared)[b].fetch_sub(1);
      }
      EXPECT_EQ(l.Release(offset, length), TSK_OK);
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back(worker, 1000 + t, false);
  }
  RunOnMain([&] {
    std::vector<KOLMFiber*> fibers;
    for (int i = 0; i < 4 * kFibersPerManager; i++) {
      fibers.push_back(KOLMFiber_CreateOn(
          i % 4, [&, i] { worker(i, true); }, "holder"));
    }
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(violations, 0) << "seed " << kSeed;
  EXPECT_EQ(unsound, 0) << "seed " << kSeed;
  // 48 fibers and 2 threads with 150 rounds each make 7500 grants, so no worker stopped early.
  EXPECT_EQ(granted, (4 * kFibersPerManager + kThreads) * kOps);
  EXPECT_TRUE(Pieces(l).empty());
}

}  // namespace
