// Bounded and hand-over channels between fibers of four managers and plain
// threads: waiting for room and for the hand-over, closing, order of values
// and of receivers.
#include "kolm/runtime/channel.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "tests/runtime/runtime_fixture.h"

// Four managers; manager 0 is the test's thread. Named so that the channel
// lets it look inside.
class KOLMChannelTests : public FiberRuntimeTest {
 public:
  // A value that names its sender and its place in that sender's sequence, so tests can detect
  // loss, duplicates and reordering.
  struct TestData {
    int producer = 0;
    int seq = 0;
    bool operator==(const TestData& o) const { return producer == o.producer && seq == o.seq; }
  };

 protected:
  void SetUp() override { ASSERT_TRUE(KOLMFiber_Init(4, false, true, false)); }

  template <typename T>
  static size_t Queued(KOLMChannel<T>& ch) {
    // The size is a snapshot: once the guard is gone other fibers may change it, so it is steady
    // only while the senders and receivers are blocked or finished.
    KOLMMutexGuard g(ch.mutex_);
    return ch.queue_.size();
  }
  template <typename T>
  static uint64_t WaitingSenders(KOLMChannel<T>& ch) {
    KOLMMutexGuard g(ch.mutex_);
    // Counts senders waiting for room and also hand-over senders whose value is queued but not yet
    // taken.
    return ch.notFull_.NumWaiters();
  }
  template <typename T>
  static uint64_t WaitingReceivers(KOLMChannel<T>& ch) {
    KOLMMutexGuard g(ch.mutex_);
    return ch.notEmpty_.NumWaiters();
  }
  template <typename T>
  static bool Holds(KOLMChannel<T>& ch, const T& v) {
    KOLMMutexGuard g(ch.mutex_);
    // Compares by value, so the answer identifies one particular send only if no two sent values
    // are equal.
    for (const T& q : ch.queue_) {
      if (q == v) {
        return true;
      }
    }
    return false;
  }
};

namespace {

using TestData = KOLMChannelTests::TestData;

// Spreads fibers over managers 1..3, which run without the test's thread.
int OtherManager(int i) { return 1 + i % 3; }

// Sends `values` from a fiber and receives them on this thread.
template <typename T>
void RoundTrip(uint64_t capacity, const std::vector<T>& values) {
  KOLMChannel<T> ch(capacity);
  KOLMFiber* sender = KOLMFiber_CreateOn(
      1,
      [&] {
        for (const T& v : values) {
          ch.Send(v);
        }
      },
      "sender");
  for (const T& v : values) {
    T got{};
    ASSERT_EQ(ch.RecvInt(&got, true), TSK_OK);
    EXPECT_TRUE(got == v);
  }
  sender->Join();
  T got{};
  // After the join no further Send can come, so TSK_WOULD_BLOCK shows that the channel is empty,
  // with no value duplicated, and still open.
  EXPECT_EQ(ch.RecvInt(&got, false), TSK_WOULD_BLOCK);
}

TEST_F(KOLMChannelTests, EveryElementTypeRoundTrips) {
  // Capacity 0 is a hand-over, 1 alternates tightly, and 3 is less than the four ints, so the
  // sender may still have to wait.
  for (uint64_t capacity : {0, 1, 3}) {
    SCOPED_TRACE(capacity);
    RoundTrip<bool>(capacity, {true, false, true});
    RoundTrip<int>(capacity, {3, -1, 7, 0});
    RoundTrip<std::map<int, int>>(capacity, {{{1, 2}, {3, 4}}, {}, {{5, 6}}});
    RoundTrip<TestData>(capacity, {{1, 2}, {3, 4}});
    TestData a{1, 1}, b{2, 2};
    // Pointers are compared by address, and &a is sent twice to show that equal values are not
    // merged.
    RoundTrip<TestData*>(capacity, {&a, &b, &a});
  }
}

TEST_F(KOLMChannelTests, ReceiveStatusOfOpenAndClosedChannels) {
  struct Case {
    const char* name;
    int queued;  // values 0, 1, ... sent first
    bool close;
    bool blocking;
    TSK_ReturnStatus after;  // once the queued values are received
  };
  const Case cases[] = {
      {"empty open", 0, false, false, TSK_WOULD_BLOCK},
      {"drained open", 2, false, false, TSK_WOULD_BLOCK},
      {"empty closed", 0, true, false, TSK_CLOSED},
      {"empty closed blocking", 0, true, true, TSK_CLOSED},
      {"queued closed", 3, true, false, TSK_CLOSED},
      {"queued closed blocking", 3, true, true, TSK_CLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for 4 with at most 3 queued, so the sends below return although nobody is receiving
    // yet.
    KOLMChannel<int> ch(4);
    for (int i = 0; i < c.queued; i++) {
      ch.Send(i);
    }
    if (c.close) {
      ch.Close();
    }
    for (int i = 0; i < c.queued; i++) {
      int got = -1;
      ASSERT_EQ(ch.RecvInt(&got, c.blocking), TSK_OK);
      EXPECT_EQ(got, i);
    }
    int got = -1;
    EXPECT_EQ(ch.RecvInt(&got, c.blocking), c.after);
    EXPECT_EQ(ch.RecvInt(&got, c.blocking), c.after);  // and stays so
    // A receive that fails leaves the output variable as it was.
    EXPECT_EQ(got, -1);
  }
}

TEST_F(KOLMChannelTests, SendAfterCloseIsDropped) {
  for (uint64_t capacity : {0, 1, 4}) {
    SCOPED_TRACE(capacity);
    KOLMChannel<int> ch(capacity);
    ch.Close();
    ch.Send(1);  // returns at once, even for a hand-over
    int got = -1;
    EXPECT_EQ(ch.RecvInt(&got, false), TSK_CLOSED);
    EXPECT_EQ(ch.RecvInt(&got, true), TSK_CLOSED);
  }
}

TEST_F(KOLMChannelTests, BoundedSenderWaitsForRoom) {
  KOLMChannel<int> ch(2);
  std::atomic<int> sent{0};
  KOLMFiber* sender = KOLMFiber_CreateOn(
      2,
      [&] {
        for (int i = 0; i < 3; i++) {
          ch.Send(i);
          sent++;
        }
      },
      "sender");
  // Once the sender is counted as waiting, its third Send is blocked and both earlier increments
  // are done, so the checks below cannot race with it.
  ASSERT_TRUE(WaitUntil([&] { return WaitingSenders(ch) == 1; }));
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(Queued(ch), 2u);
  int got = -1;
  ASSERT_EQ(ch.RecvInt(&got, false), TSK_OK);  // frees the place: wakes the sender
  EXPECT_EQ(got, 0);
  sender->Join();
  EXPECT_EQ(sent, 3);
  // Value 2 entered the queue only after 0 left, yet it still comes out behind 1.
  for (int want : {1, 2}) {
    ASSERT_EQ(ch.RecvInt(&got, false), TSK_OK);
    EXPECT_EQ(got, want);
  }
}

TEST_F(KOLMChannelTests, HandOverSenderReturnsOnlyAfterItsValueIsTaken) {
  KOLMChannel<int> ch(0);
  std::atomic<bool> firstDone{false}, secondDone{false};
  KOLMFiber* first = KOLMFiber_CreateOn(
      1,
      [&] {
        ch.Send(7);
        firstDone = true;
      },
      "first");
  // In a hand-over the value sits in the queue while its sender waits, so both counts are 1.
  ASSERT_TRUE(WaitUntil([&] { return WaitingSenders(ch) == 1 && Queued(ch) == 1; }));
  KOLMFiber* second = KOLMFiber_CreateOn(
      2,
      [&] {
        ch.Send(8);
        secondDone = true;
      },
      "second");
  // The second value waits outside the queue until the first is gone.
  ASSERT_TRUE(WaitUntil([&] { return WaitingSenders(ch) == 2; }));
  EXPECT_EQ(Queued(ch), 1u);
  EXPECT_FALSE(firstDone);
  EXPECT_FALSE(secondDone);

  int got = -1;
  // Taking 7 does two things: it lets the first sender return and makes room for 8 to enter the
  // queue.
  ASSERT_EQ(ch.RecvInt(&got, true), TSK_OK);
  EXPECT_EQ(got, 7);
  first->Join();
  // The second sender runs on another manager and queues 8 in its own time, so this has to poll.
  // Being queued is not enough for its Send to return.
  ASSERT_TRUE(WaitUntil([&] { return Queued(ch) == 1; }));
  EXPECT_FALSE(secondDone);
  ASSERT_EQ(ch.RecvInt(&got, true), TSK_OK);
  EXPECT_EQ(got, 8);
  second->Join();
  EXPECT_EQ(ch.RecvInt(&got, false), TSK_WOULD_BLOCK);
}

TEST_F(KOLMChannelTests, HandOverServesTheLongestWaitingReceiverFirst) {
  constexpr int kReceivers = 6;
  KOLMChannel<int> ch(0);
  std::vector<int> got(kReceivers, -1);
  std::vector<KOLMFiber*> receivers;
  for (int i = 0; i < kReceivers; i++) {
    receivers.push_back(KOLMFiber_CreateOn(
        OtherManager(i), [&, i] { EXPECT_EQ(ch.RecvInt(&got[i], true), TSK_OK); }, "receiver"));
    // Waits until receiver i is registered before creating the next, which fixes the order of
    // arrival: after i = 2 the count must be 3.
    ASSERT_TRUE(WaitUntil([&] { return WaitingReceivers(ch) == uint64_t(i) + 1; }));
  }
  for (int v = 0; v < kReceivers; v++) {
    // Each hand-over returns only when its value is taken, so value v is gone before v + 1 is
    // offered.
    ch.Send(v);
  }
  for (KOLMFiber* f : receivers) {
    f->Join();
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(KOLMChannelTests, CloseWakesBlockedReceivers) {
  for (uint64_t capacity : {0, 4}) {
    SCOPED_TRACE(capacity);
    constexpr int kReceivers = 6;
    KOLMChannel<int> ch(capacity);
    // Preset to TSK_OK so that an entry left unwritten fails the check. Each fiber writes only its
    // own element.
    std::vector<TSK_ReturnStatus> status(kReceivers, TSK_OK);
    std::vector<KOLMFiber*> receivers;
    for (int i = 0; i < kReceivers; i++) {
      receivers.push_back(KOLMFiber_CreateOn(
          OtherManager(i),
          [&, i] {
            int v;
            status[i] = ch.RecvInt(&v, true);
          },
          "receiver"));
    }
    // All six must be blocked before Close; a late one would merely find the channel already
    // closed and not test the wake-up.
    ASSERT_TRUE(WaitUntil([&] { return WaitingReceivers(ch) == uint64_t{kReceivers}; }));
    ch.Close();
    for (KOLMFiber* f : receivers) {
      f->Join();
    }
    EXPECT_EQ(status, std::vector<TSK_ReturnStatus>(kReceivers, TSK_CLOSED));
  }
}

TEST_F(KOLMChannelTests, CloseReleasesBlockedSenders) {
  struct Case {
    uint64_t capacity;
    bool prefill;  // a value queued before the senders come
  };
  // The prefilled cases start full, so all five senders block. Capacity 0 needs no prefill,
  // because a hand-over blocks without a receiver.
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
    SCOPED_TRACE(c.capacity);
    constexpr int kSenders = 5;
    KOLMChannel<int> ch(c.capacity);
    if (c.prefill) {
      for (uint64_t i = 0; i < c.capacity; i++) {
        ch.Send(100);
      }
    }
    std::vector<KOLMFiber*> senders;
    for (int i = 0; i < kSenders; i++) {
      senders.push_back(KOLMFiber_CreateOn(
          OtherManager(i), [&, i] { ch.Send(i); }, "sender"));
    }
    ASSERT_TRUE(WaitUntil([&] { return WaitingSenders(ch) == uint64_t{kSenders}; }));
    const size_t queued = Queued(ch);
    // With capacity 0 one of the five senders has its value in the queue and four wait outside,
    // hence 1; otherwise only the prefilled values are there.
    EXPECT_EQ(queued, c.capacity == 0 ? 1 : c.capacity);
    ch.Close();
    for (KOLMFiber* f : senders) {
      f->Join();
    }
    // What was queued before the close comes out; the waiting values never.
    for (size_t i = 0; i < queued; i++) {
      int got = -1;
      ASSERT_EQ(ch.RecvInt(&got, false), TSK_OK);
      if (c.prefill) {
        EXPECT_EQ(got, 100);
      } else {
        // The senders run on different managers, so whichever came first has its value queued:
        // anything from 0 to 4.
        EXPECT_TRUE(got >= 0 && got < kSenders);
      }
    }
    int got = -1;
    EXPECT_EQ(ch.RecvInt(&got, true), TSK_CLOSED);
  }
}

// Producers and consumers on all four managers: every value arrives exactly
// once, each producer's values in its order, never more queued than the
// capacity, and a hand-over sender returns only when its value is gone.
TEST_F(KOLMChannelTests, ManyFibersOnFourManagers) {
  constexpr int kProducers = 12;
  constexpr int kConsumers = 12;
  constexpr int kPerProducer = 200;
  for (uint64_t capacity : {0, 1, 16}) {
    SCOPED_TRACE(capacity);
    KOLMChannel<TestData> ch(capacity);
    std::vector<std::vector<TestData>> received(kConsumers);
    // Atomic because fibers on different managers, and so on different threads, increment them.
    std::atomic<int> overfull{0}, notTaken{0};
    RunOnMain([&] {
      std::vector<KOLMFiber*> producers, consumers;
      for (int c = 0; c < kConsumers; c++) {
        consumers.push_back(KOLMFiber_CreateOn(
            c % 4,
            [&, c] {
              TestData d;
              while (ch.RecvInt(&d, true) == TSK_OK) {
                received[c].push_back(d);
                // Capacity 0 is left out because a hand-over holds one value in the queue, and 1 >
                // 0 would count as overfull.
                if (capacity > 0 && Queued(ch) > capacity) {
                  overfull++;
                }
                // Yields after seq 0, 7, 14 and so on, to vary how the fibers interleave.
                if (d.seq % 7 == 0) {
                  KOLMFiber::Yield();
                }
              }
            },
            "consumer"));
      }
      for (int p = 0; p < kProducers; p++) {
        producers.push_back(KOLMFiber_CreateOn((p + 1) % 4,
                                               [&, p] {
                                                 for (int s = 0; s < kPerProducer; s++) {
                                                   TestData d{p, s};
                                                   ch.Send(d);
                                                   // Each {p, s} is sent once, so a match can only be
                                                   // the value whose Send has just returned.
                                                   if (capacity == 0 && Holds(ch, d)) {
                                                     notTaken++;
                                                   }
                                                 }
                                               },
                                               "producer"));
      }
      // Producers must finish before Close, which would drop values still waiting to enter.
      // Consumers are joined after it, since only TSK_CLOSED ends their loops once the queue is
      // drained.
      for (KOLMFiber* f : producers) {
        f->Join();
      }
      ch.Close();
      for (KOLMFiber* f : consumers) {
        f->Join();
      }
    });
    EXPECT_EQ(overfull, 0);
    EXPECT_EQ(notTaken, 0);
    std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kPerProducer, 0));
    for (const auto& values : received) {
      // Order is checked within each consumer: it may get seq 0, 3, 9 of one producer, with gaps
      // but rising. Starting at -1 lets seq 0 pass.
      std::vector<int> last(kProducers, -1);
      for (const TestData& d : values) {
        // Checked first because both fields index the vectors below.
        ASSERT_TRUE(d.producer >= 0 && d.producer < kProducers);
        ASSERT_TRUE(d.seq >= 0 && d.seq < kPerProducer);
        EXPECT_GT(d.seq, last[d.producer]);
        last[d.producer] = d.seq;
        seen[d.producer][d.seq]++;
      }
    }
    for (const auto& counts : seen) {
      // A lost value would leave a 0 here and a duplicate a 2; all 12 * 200 = 2400 entries must be
      // 1.
      EXPECT_EQ(counts, std::vector<int>(kPerProducer, 1));
    }
  }
}

}  // namespace
