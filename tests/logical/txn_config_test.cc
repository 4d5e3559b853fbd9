// Transaction operations and configurations, the tuple-cache budgets and the
// gate of transactions in flight.
#include "kolm/logical/txn_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber_aio.h"
#include "kolm/server/server.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using namespace KOLMLogical;

// The operation sits above the low eight bits: 12 << 8 is 3072. Flags must not overlap it, or the
// last check, made after a Set and a Clear, would read another operation. Number 24 is one past
// the last name.
TEST(TxnConfigTest, OperationNamesAndFlags) {
  EXPECT_STREQ(OpName(0), "UNSPECIFIED");
  EXPECT_STREQ(OpName(2), "RECOVER");
  EXPECT_STREQ(OpName(14), "DELETE_SNAPSHOT");
  EXPECT_STREQ(OpName(23), "SNAPSHOT_STATE_UPDATE");
  EXPECT_STREQ(OpName(24), "XXX");
  EXPECT_STREQ(OpName(255), "XXX");
  TxnConfig c = TxnConfig::ForOp(Op::SNAPSHOT_VOLUME);
  EXPECT_EQ(c.bits, 12 << 8);
  EXPECT_EQ(c.op(), Op::SNAPSHOT_VOLUME);
  EXPECT_STREQ(c.String(), "SNAPSHOT_VOLUME");
  c.Set(TxnConfig::kClone | TxnConfig::kInFlight);
  EXPECT_TRUE(c.Has(TxnConfig::kClone));
  c.Clear(TxnConfig::kClone);
  EXPECT_FALSE(c.Has(TxnConfig::kClone));
  EXPECT_TRUE(c.Has(TxnConfig::kInFlight));
  EXPECT_EQ(c.op(), Op::SNAPSHOT_VOLUME);
}

TEST(TxnConfigTest, Budgets) {
  KOLMParam param;
  param.maxNumExtentsToUnmap = 100;
  param.dataBlkShift = 12;
  KOLMServer server(nullptr, param, ZARNUUID{});
  struct Blocks {
    uint64_t n, bytes;
  };
  // The budget is 13776 bytes plus 1168 a block, with the blocks capped at maxNumExtentsToUnmap.
  // So 101 blocks cost the same as 100, and UINT64_MAX does too, without the multiplication
  // overflowing.
  for (const Blocks& b : {Blocks{0, 13776}, Blocks{1, 13776 + 1168}, Blocks{100, 13776 + 116800},
                          Blocks{101, 13776 + 116800}, Blocks{UINT64_MAX, 13776 + 116800}}) {
    SCOPED_TRACE(b.n);
    EXPECT_EQ(KOLMCalcTupleCacheForBlocks(b.n, &server), b.bytes);
  }
  struct Write {
    uint64_t length, bytes;
  };
  // The budget is 5872 bytes plus 1168 for each whole 4096-byte block. A partial block adds
  // nothing: 3 * 4096 + 4095 counts as 3, giving 5872 + 3504 = 9376.
  for (const Write& w : {Write{0, 5872}, Write{4095, 5872}, Write{4096, 5872 + 1168},
                         Write{3 * 4096, 9376}, Write{3 * 4096 + 4095, 9376}}) {
    SCOPED_TRACE(w.length);
    KOLMFileIOInfo io;
    io.length = w.length;
    EXPECT_EQ(KOLMCalcTupleCacheForWrite(&server, &io), w.bytes);
  }
  EXPECT_EQ(KOLMCalcTupleCacheForRead(), 1024u);
}

TEST(TxnConfigTest, TheGateHoldsTheTransactionPastTheLimit) {
  InFlightGate gate;
  std::vector<InFlightSlot> slots(kInFlightLimit);
  for (InFlightSlot& s : slots) {
    gate.Enter(&s);
  }
  EXPECT_EQ(gate.count(), kInFlightLimit);
  InFlightSlot last;
  std::atomic<bool> entered{false};
  // Enter() blocks while the gate is full, so it runs on its own thread, and `entered` tells when
  // it has returned.
  std::thread t([&] {
    gate.Enter(&last);
    entered = true;
  });
  KOLMFiber_Usleep(20000);
  EXPECT_FALSE(entered.load());
  gate.Leave(&slots[7]);
  t.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(gate.count(), kInFlightLimit);
  // slots[7] has already left, so its second Leave() must change nothing, or the count would not
  // end at 0 once `last` leaves.
  for (InFlightSlot& s : slots) {
    gate.Leave(&s);
  }
  gate.Leave(&last);
  EXPECT_EQ(gate.count(), 0u);
}

TEST(TxnConfigTest, ASlotIsGivenBackOnce) {
  // With a limit of 2, a repeated Enter(&a) that took another slot would fill the gate, and
  // Enter(&b) would block forever.
  InFlightGate gate(2);
  InFlightSlot a, b;
  gate.Enter(&a);
  gate.Enter(&a);  // already held: no second slot
  gate.Enter(&b);
  EXPECT_EQ(gate.count(), 2u);
  gate.Leave(&a);  // the group commit folds it
  gate.Leave(&a);  // a cancel after the failed group commit
  EXPECT_EQ(gate.count(), 1u);
  EXPECT_FALSE(a.held);
  gate.Leave(&b);
  EXPECT_EQ(gate.count(), 0u);
}

}  // namespace

namespace {

using namespace KOLMLogical;

// An empty transaction commits nothing, even at a snapshot. Changes commit at snapshot 0 and, for
// CREATE_VOLUME, at kNoSnapshot. At snapshot 5 the table accepts just DELETE_SNAPSHOT and
// SNAPSHOT_STATE_UPDATE, and refuses the former once it carries file-system changes.
TEST(TxnConfigTest, CommitRules) {
  using A = CommitAction;
  struct Case {
    uint64_t snap;
    Op op;
    bool empty, fsEmpty;
    A action;
  };
  const Case cases[] = {
      {0, Op::UNSPECIFIED, true, true, A::kNothing},
      {5, Op::UNSPECIFIED, true, true, A::kNothing},
      {0, Op::UNSPECIFIED, false, false, A::kCommit},
      {0, Op::CREATE_VOLUME, false, true, A::kCommit},
      {5, Op::UNSPECIFIED, false, true, A::kRefuse},  // Ref changes at a snapshot
      {5, Op::XATTR_SET, false, false, A::kRefuse},
      {5, Op::DELETE_SNAPSHOT, false, true, A::kCommit},
      {5, Op::SNAPSHOT_STATE_UPDATE, false, true, A::kCommit},
      {5, Op::DELETE_SNAPSHOT, false, false, A::kRefuse},
      {kNoSnapshot, Op::CREATE_VOLUME, false, true, A::kCommit},  // catalogue work
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OpName(static_cast<uint8_t>(c.op)));
    SCOPED_TRACE(c.snap);
    EXPECT_EQ(KOLMCommitActionFor(c.snap, c.op, c.empty, c.fsEmpty), c.action);
  }
}

// In these cases the result is true when the second argument times the third is above the first
// but not above the fourth: 2 * 4096 = 8192 passes 4096 and fits 8192, but not 8191. A first
// argument of 0 turns the check off.
TEST(TxnConfigTest, Quota) {
  EXPECT_FALSE(KOLMQuotaExceeded(0, 1000, 4096, 1 << 30));
  EXPECT_FALSE(KOLMQuotaExceeded(4096, 0, 4096, 1 << 30));
  EXPECT_FALSE(KOLMQuotaExceeded(4096, 1, 4096, 1 << 30));
  EXPECT_TRUE(KOLMQuotaExceeded(4096, 2, 4096, 8192));
  EXPECT_FALSE(KOLMQuotaExceeded(4096, 2, 4096, 8191));
  // Wrapped to 64 bits, this product would be UINT64_MAX - 4095, which fits the fourth argument
  // and would wrongly give true.
  EXPECT_FALSE(KOLMQuotaExceeded(4096, UINT64_MAX / 2, 4096, UINT64_MAX));  // no wrap-around
}

}  // namespace
