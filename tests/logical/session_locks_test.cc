// A session's FS-node locks: shared and exclusive holds, upgrades, try-locks,
// several nodes at once without deadlock, removal, dirty marks and their
// write-back at commit, and the byte-range lock of a node held shared.
#include <atomic>
#include <vector>

#include "tests/logical/session_locks_fixture.h"

namespace {

using KOLMLogical::Session;
using Entry = KOLMFSNodeCache::Entry;
using LockEntry = Session::LockEntry;

// Writes straight into the session's own copy of the STAT record and sets no dirty mark, so a test
// can tell from the committed size whether the copy was written back. The result of find is used
// unchecked: call it only while the key is in lockTable, after a successful get or after
// FSCacheRemove, which leaves its entry there.
void SetSize(Session* s, const KOLMFSNodeCacheKey& key, uint64_t size) {
  KOLMStoreLE64(s->lockTable.find(key)->second.stat.bytes + KOLMFileSysTreeValStat::kSizeOffset,
                size);
}

// MakeNodes gives node n a record of size n, which is why sizes 1 and 2 stand for "unchanged"
// throughout these tests.
TEST_F(SessionLocksTest, SharedHoldsCoexistAndFindSeesTheSessionsOwn) {
  MakeNodes(2);
  OnFiber([&] {
    Session a, b;
    ASSERT_EQ(Begin(&a), TSK_OK);
    ASSERT_EQ(Begin(&b), TSK_OK);
    Entry* ea = nullptr;
    Entry* eb = nullptr;
    ASSERT_EQ(a.FSGetShared(1, &ea), TSK_OK);
    // A try is enough: a's shared hold does not stand in the way of a second reader.
    ASSERT_EQ(b.FSTryGetShared(1, &eb), TSK_OK);
    EXPECT_EQ(ea, eb);
    // The count is of sessions, not of gets. It is 2 for a and b, and stays 2 when a asks for the
    // node again below.
    EXPECT_EQ(Readers(ea), 2u);
    // A second get of a held node is no second hold.
    Entry* again = nullptr;
    ASSERT_EQ(a.FSGetShared(1, &again), TSK_OK);
    EXPECT_EQ(again, ea);
    EXPECT_EQ(Readers(ea), 2u);
    // The STAT copy was read when the node was locked.
    ASSERT_NE(Held(a, Key(1)), nullptr);
    EXPECT_EQ(StatSize(Held(a, Key(1))->stat), 1u);
    EXPECT_EQ(Held(a, Key(1))->flags, LockEntry::kShared);
    Entry* found = nullptr;
    EXPECT_EQ(a.Find(Key(1), &found), TSK_OK);
    EXPECT_EQ(found, ea);
    // FindExcl succeeds although b still reads the node, so its TSK_OK is no proof of an exclusive
    // hold.
    EXPECT_EQ(a.FindExcl(Key(1), &found), TSK_OK);
    // Node 2 has a record, but a never locked it. Find answers from the session's own holds.
    EXPECT_EQ(a.Find(Key(2), &found), TSK_NOT_FOUND);
    EXPECT_EQ(a.End(TSK_OK), TSK_OK);
    EXPECT_EQ(b.End(TSK_OK), TSK_OK);
    EXPECT_EQ(Readers(ea), 0u);
  });
}

// Node 1 exists and the range asked for is valid, so TSK_NOT_BOUND can only come from the session
// having no current snapshot.
TEST_F(SessionLocksTest, WithoutACurrentSnapshotEveryNodeGetFails) {
  MakeNodes(1);
  OnFiber([&] {
    Session s;
    BeginNoSnapshot(&s);
    Entry* e = nullptr;
    std::vector<Entry*> all;
    EXPECT_EQ(s.FSGetShared(1, &e), TSK_NOT_BOUND);
    EXPECT_EQ(s.FSTryGetShared(1, &e), TSK_NOT_BOUND);
    EXPECT_EQ(s.FSGetExcl(1, &e, true), TSK_NOT_BOUND);
    EXPECT_EQ(s.FSTryGetExcl(1, true, &e), TSK_NOT_BOUND);
    EXPECT_EQ(s.FSCacheRemove(1), TSK_NOT_BOUND);
    EXPECT_EQ(s.FSGetAllExcl({1}, &all, true), TSK_NOT_BOUND);
    EXPECT_EQ(s.AcquireRangeLock(false, 1, 4096, 0, 1, &e), TSK_NOT_BOUND);
    EXPECT_TRUE(s.lockTable.empty());
    // The refusals do not stick to the session: it can still end with TSK_OK.
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
  });
}

// MakeNodes is not called here, so node 7 has no STAT record to read.
TEST_F(SessionLocksTest, ANodeWithoutAStatRecordIsNotLocked) {
  OnFiber([&] {
    Session s, t;
    ASSERT_EQ(Begin(&s), TSK_OK);
    // t is begun while s is still open. A lock left behind by one of s's failed gets would then
    // show in t as TSK_WOULD_BLOCK instead of TSK_NOT_FOUND.
    ASSERT_EQ(Begin(&t), TSK_OK);
    Entry* e = nullptr;
    EXPECT_EQ(s.FSGetShared(7, &e), TSK_NOT_FOUND);
    EXPECT_EQ(s.FSGetExcl(7, &e, true), TSK_NOT_FOUND);
    EXPECT_TRUE(s.lockTable.empty());
    // Nothing was kept: another session's try gets as far as the record too.
    EXPECT_EQ(t.FSTryGetExcl(7, false, &e), TSK_NOT_FOUND);
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
    EXPECT_EQ(t.End(TSK_OK), TSK_OK);
  });
}

TEST_F(SessionLocksTest, TryGetsOfABusyNodeFailAndLeaveTheTableAlone) {
  MakeNodes(1);
  OnFiber([&] {
    Session a, b;
    ASSERT_EQ(Begin(&a), TSK_OK);
    ASSERT_EQ(Begin(&b), TSK_OK);
    Entry* e = nullptr;
    ASSERT_EQ(a.FSGetExcl(1, &e, false), TSK_OK);
    EXPECT_TRUE(HeldExclusive(e));
    Entry* other = nullptr;
    // Neither try may wait: a is ended further down by this same fiber, so a waiting call would
    // never return.
    EXPECT_EQ(b.FSTryGetExcl(1, true, &other), TSK_WOULD_BLOCK);
    EXPECT_EQ(b.FSTryGetShared(1, &other), TSK_WOULD_BLOCK);
    EXPECT_TRUE(b.lockTable.empty());
    EXPECT_EQ(a.End(TSK_OK), TSK_OK);
    // b is the session whose tries just failed. A failed try leaves it usable, and the node is
    // free as soon as a has ended.
    EXPECT_EQ(b.FSTryGetExcl(1, true, &other), TSK_OK);
    EXPECT_EQ(b.End(TSK_OK), TSK_OK);
  });
}

// Each block has its own sessions and ends them before it closes, so node 1 is free again when the
// next block starts.
TEST_F(SessionLocksTest, AnExclusiveGetOfASharedHoldUpgradesOrRefuses) {
  MakeNodes(1);
  OnFiber([&] {
    // The only reader takes the node over in place.
    {
      Session a, b;
      ASSERT_EQ(Begin(&a), TSK_OK);
      ASSERT_EQ(Begin(&b), TSK_OK);
      Entry* e = nullptr;
      ASSERT_EQ(a.FSGetShared(1, &e), TSK_OK);
      Entry* x = nullptr;
      // With a as the only reader the same entry changes from shared to exclusive: the reader
      // count goes from 1 to 0 and the flags from kShared to kDirty, the latter because the last
      // argument asks for the dirty mark.
      ASSERT_EQ(a.FSGetExcl(1, &x, true), TSK_OK);
      EXPECT_EQ(x, e);
      EXPECT_TRUE(HeldExclusive(x));
      EXPECT_EQ(Readers(x), 0u);
      EXPECT_EQ(Held(a, Key(1))->flags, LockEntry::kDirty);
      Entry* other = nullptr;
      EXPECT_EQ(b.FSTryGetShared(1, &other), TSK_WOULD_BLOCK);
      EXPECT_EQ(a.End(TSK_OK), TSK_OK);
      EXPECT_EQ(b.End(TSK_OK), TSK_OK);
    }
    // With another reader a try fails and the hold stays shared; with a range held a wait is
    // refused, since it would drop the range.
    {
      Session a, b;
      ASSERT_EQ(Begin(&a), TSK_OK);
      ASSERT_EQ(Begin(&b), TSK_OK);
      Entry* e = nullptr;
      Entry* eb = nullptr;
      // Bytes 0 to 4095 in blocks of 4096 are one block, hence the rangeCount of 1 below. The call
      // also takes the node shared, so a and b together make two readers.
      ASSERT_EQ(a.AcquireRangeLock(false, 1, 4096, 0, 4096, &e), TSK_OK);
      ASSERT_EQ(b.FSGetShared(1, &eb), TSK_OK);
      Entry* x = nullptr;
      EXPECT_EQ(a.FSTryGetExcl(1, true, &x), TSK_WOULD_BLOCK);
      EXPECT_EQ(Held(a, Key(1))->flags, LockEntry::kShared);
      // The plain get is refused at once with TSK_INVALID_STATE and does not queue behind b. The
      // checks after it show that a refused upgrade costs nothing: the shared hold, the range and
      // both readers are still there.
      EXPECT_EQ(a.FSGetExcl(1, &x, true), TSK_INVALID_STATE);
      EXPECT_EQ(Held(a, Key(1))->flags, LockEntry::kShared);
      EXPECT_EQ(Held(a, Key(1))->rangeCount, 1u);
      EXPECT_EQ(Readers(e), 2u);
      EXPECT_EQ(a.End(TSK_OK), TSK_OK);
      EXPECT_EQ(b.End(TSK_OK), TSK_OK);
    }
    // Without a range a wait lets go, waits for the other reader and reads the record again.
    {
      Session a, b;
      ASSERT_EQ(Begin(&a), TSK_OK);
      ASSERT_EQ(Begin(&b), TSK_OK);
      Entry* e = nullptr;
      Entry* eb = nullptr;
      ASSERT_EQ(a.FSGetShared(1, &e), TSK_OK);
      ASSERT_EQ(b.FSGetShared(1, &eb), TSK_OK);
      SetSize(&a, Key(1), 12345);  // a stale copy
      std::atomic<bool> got{false};
      // The upgrade has to wait for b, so it runs on a fiber of its own. Until Join this fiber
      // touches only b, because a session is changed by the calls made on it and a is in use over
      // there.
      KOLMFiber* f = Spawn(2, [&] {
        Entry* x = nullptr;
        EXPECT_EQ(a.FSGetExcl(1, &x, true), TSK_OK);
        got = true;
        EXPECT_TRUE(HeldExclusive(x));
        EXPECT_EQ(Held(a, Key(1))->flags, LockEntry::kDirty);
        // The copy held 12345 before the wait. While the node was let go another session could
        // have changed the record, so the copy must come from the tree again, which gives 1.
        EXPECT_EQ(StatSize(Held(a, Key(1))->stat), 1u);
      });
      // Gives the waiter time to get as far as it can. got must still be false, since b keeps its
      // shared hold.
      KOLMFiber_Usleep(20000);
      EXPECT_FALSE(got.load());
      // b has to end before the Join: its hold is what the other fiber waits for.
      EXPECT_EQ(b.End(TSK_OK), TSK_OK);
      f->Join();
      EXPECT_TRUE(got.load());
      EXPECT_EQ(a.End(TSK_OK), TSK_OK);
    }
  });
}

// Node 1 is free and node 2 is busy. Keeping 1 while waiting for 2 would be the hold-and-wait that
// lets two sessions block each other for good.
TEST_F(SessionLocksTest, GetAllExclWaitsForTheBusyNodeHoldingNoneOfTheOthers) {
  MakeNodes(2);
  OnFiber([&] {
    Session a, b, c;
    ASSERT_EQ(Begin(&a), TSK_OK);
    ASSERT_EQ(Begin(&b), TSK_OK);
    ASSERT_EQ(Begin(&c), TSK_OK);
    Entry* busy = nullptr;
    // b holds node 2 for as long as the test needs a to wait. The dirty mark is left out because
    // nothing is to be written.
    ASSERT_EQ(b.FSGetExcl(2, &busy, false), TSK_OK);
    std::atomic<bool> done{false};
    std::vector<Entry*> entries;
    KOLMFiber* f = Spawn(2, [&] {
      EXPECT_EQ(a.FSGetAllExcl({1, 2}, &entries, true), TSK_OK);
      done = true;
    });
    // While it waits for 2 it holds nothing: 1 is free for others.
    ASSERT_TRUE(WaitUntil([&] {
      // waitHead is read under the entry's lock. Once it is set, a is known to be queued on node
      // 2, which a sleep could not guarantee.
      KOLMMutexGuard g(busy->lock);
      return busy->waitHead != nullptr;
    }));
    Entry* one = nullptr;
    EXPECT_EQ(c.FSTryGetExcl(1, false, &one), TSK_OK);
    // c must give node 1 back before b frees node 2, since a needs both and this fiber goes on to
    // wait for a.
    EXPECT_EQ(c.End(TSK_OK), TSK_OK);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(b.End(TSK_OK), TSK_OK);
    f->Join();
    ASSERT_TRUE(done.load());
    ASSERT_EQ(entries.size(), 2u);
    // entries was filled on the other fiber and is read only after Join. The results follow the
    // order of the ids asked for: index 0 is node 1, index 1 is node 2.
    for (int i = 0; i < 2; i++) {
      ASSERT_NE(entries[i], nullptr);
      EXPECT_TRUE(HeldExclusive(entries[i]));
      EXPECT_EQ(Held(a, Key(i + 1))->flags, LockEntry::kDirty);
    }
    EXPECT_EQ(a.End(TSK_OK), TSK_OK);
  });
}

// The list mixes the awkward cases: a node to be taken, one already held, a duplicate, and node 9,
// which has no record as only 1 and 2 were made.
TEST_F(SessionLocksTest, GetAllExclKeepsWhatWasHeldAndGivesBackOnFailure) {
  MakeNodes(2);
  OnFiber([&] {
    Session s;
    ASSERT_EQ(Begin(&s), TSK_OK);
    Entry* first = nullptr;
    // Taken without the dirty mark, so that a mark found on node 1 later must come from
    // FSGetAllExcl.
    ASSERT_EQ(s.FSGetExcl(1, &first, false), TSK_OK);
    // 2 twice and a node without a record: nothing the call took stays, 1 stays held.
    std::vector<Entry*> entries;
    EXPECT_EQ(s.FSGetAllExcl({2, 1, 2, 9}, &entries, true), TSK_NOT_FOUND);
    // The one entry left is node 1, held before the call. Node 2, if taken before 9 failed, has
    // been given back.
    EXPECT_EQ(s.lockTable.size(), 1u);
    ASSERT_NE(Held(s, Key(1)), nullptr);
    EXPECT_TRUE(HeldExclusive(first));
    // The same with records: 2 is taken once.
    ASSERT_EQ(s.FSGetAllExcl({2, 1, 2}, &entries, true), TSK_OK);
    // There is one result for each id in the list, duplicates included: slots 0 and 2 both name
    // node 2 and slot 1 names node 1, while the table holds just two entries.
    EXPECT_EQ(entries[0], entries[2]);
    EXPECT_EQ(entries[1], first);
    EXPECT_EQ(s.lockTable.size(), 2u);
    // The dirty argument also applies to a node that was held before the call.
    EXPECT_EQ(Held(s, Key(1))->flags, LockEntry::kDirty);
    // entries names node 2 twice, yet the answer is TSK_OK, whereas a second FSRelease of the same
    // node gives TSK_NOT_FOUND. Node 1 is released too, although it was held before FSGetAllExcl.
    EXPECT_EQ(s.FSReleaseAll(entries), TSK_OK);
    EXPECT_TRUE(s.lockTable.empty());
    EXPECT_FALSE(HeldExclusive(first));
    EXPECT_EQ(s.FSRelease(first), TSK_NOT_FOUND);
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
  });
}

// With six nodes at most two sessions can hold three different nodes each at the same time, so the
// 32 sessions keep running into one another. The last argument is the run time in milliseconds,
// here two seconds.
TEST_F(SessionLocksTest, ThirtyTwoSessionsLockRandomTriplesWithoutDeadlock) {
  RandomTriples(32, 6, 2000);
}

TEST_F(SessionLocksTest, ARemovedNodeIsGoneForItsSessionAndNotWritten) {
  MakeNodes(1);
  OnFiber([&] {
    Session s;
    ASSERT_EQ(Begin(&s), TSK_OK);
    // The session keeps the node in lockTable, flagged as removed, until it ends. That is why
    // SetSize can still reach the copy while Find and the gets answer TSK_NOT_FOUND.
    ASSERT_EQ(s.FSCacheRemove(1), TSK_OK);
    SetSize(&s, Key(1), 77);
    Entry* e = nullptr;
    EXPECT_EQ(s.Find(Key(1), &e), TSK_NOT_FOUND);
    EXPECT_EQ(s.FSGetShared(1, &e), TSK_NOT_FOUND);
    EXPECT_EQ(s.FSGetExcl(1, &e, true), TSK_NOT_FOUND);
    // The dirty flag alone would have the copy written at commit. Together with kRemoved it is
    // not: the committed size stays 1 and the 77 is dropped.
    EXPECT_EQ(Held(s, Key(1))->flags, LockEntry::kDirty | LockEntry::kRemoved);
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
    EXPECT_EQ(CommittedSize(0, 1), 1u);
    // A removed entry must not stay in the cache's count of dirty entries.
    EXPECT_EQ(nodes()->dirtyCount(), 0);
    // Gone from the cache: the next session gets a fresh entry.
    Session t;
    ASSERT_EQ(Begin(&t), TSK_OK);
    // A try would not wait, so its success shows that no lock of the removed entry is left in the
    // way.
    EXPECT_EQ(t.FSTryGetExcl(1, false, &e), TSK_OK);
    EXPECT_EQ(t.End(TSK_OK), TSK_OK);
  });
}

// Three sizes are written into copies: 33 at a snapshot, 44 under a shared hold and 55 under an
// exclusive hold of the live subvolume. Only the 55 may be committed.
TEST_F(SessionLocksTest, DirtyMarksCountOnlyAtTheLiveSubvolumeAndUnderAnExclusiveHold) {
  MakeNodes(2);
  OnFiber([&] {
    Session s;
    ASSERT_EQ(Begin(&s, kSnap), TSK_OK);
    Entry* e = nullptr;
    // The dirty mark is asked for here and again by FSMarkDirty, and still the flags stay 0 at
    // kSnap. The snapshot id is part of the key, so this is a different node from the live node 1.
    ASSERT_EQ(s.FSGetExcl(1, &e, true), TSK_OK);
    s.FSMarkDirty(e);
    EXPECT_EQ(Held(s, Key(1, kSnap))->flags, 0);
    SetSize(&s, Key(1, kSnap), 33);
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
    EXPECT_EQ(CommittedSize(kSnap, 1), 1u);

    Session t;
    ASSERT_EQ(Begin(&t), TSK_OK);
    ASSERT_EQ(t.FSGetShared(2, &e), TSK_OK);
    // Marking a node held shared does nothing: the flags remain kShared, and the 44 written next
    // is lost at commit.
    t.FSMarkDirty(e);
    EXPECT_EQ(Held(t, Key(2))->flags, LockEntry::kShared);
    SetSize(&t, Key(2), 44);
    // Taken without the mark, so kDirty below is the work of FSMarkDirty alone.
    ASSERT_EQ(t.FSGetExcl(1, &e, false), TSK_OK);
    t.FSMarkDirty(e);
    EXPECT_EQ(Held(t, Key(1))->flags, LockEntry::kDirty);
    SetSize(&t, Key(1), 55);
    EXPECT_EQ(t.End(TSK_OK), TSK_OK);
    EXPECT_EQ(CommittedSize(0, 1), 55u);
    EXPECT_EQ(CommittedSize(0, 2), 2u);
    EXPECT_EQ(nodes()->dirtyCount(), 0);
  });
}

TEST_F(SessionLocksTest, ADirtyNodesStatReachesTheTreeAtCommitAndNotAtCancel) {
  MakeNodes(2);
  OnFiber([&] {
    Session s;
    ASSERT_EQ(Begin(&s), TSK_OK);
    Entry* e = nullptr;
    ASSERT_EQ(s.FSGetExcl(1, &e, true), TSK_OK);
    SetSize(&s, Key(1), 4096);
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
    EXPECT_EQ(CommittedSize(0, 1), 4096u);
    {
      // The entry is still in the cache after its session ended. Its state is read under the
      // entry's own lock.
      KOLMMutexGuard g(e->lock);
      EXPECT_EQ(e->state & KOLMCacheCore::kDirty, 0u);
    }
    Session c;
    ASSERT_EQ(Begin(&c), TSK_OK);
    ASSERT_EQ(c.FSGetExcl(2, &e, true), TSK_OK);
    SetSize(&c, Key(2), 8192);
    // The copy was dirty, but a session ended with a failure writes nothing back: node 2 keeps its
    // size of 2, and the entry must not be left counted as dirty either.
    EXPECT_EQ(c.End(TSK_IO_ERROR), TSK_IO_ERROR);
    EXPECT_EQ(CommittedSize(0, 2), 2u);
    EXPECT_EQ(nodes()->dirtyCount(), 0);
  });
  // Through a restart too.
  Restart();
  OnFiber([&] {
    // liveTree_ still refers to the tree opened before the restart. It is let go and opened again
    // from the same root address, so the size is read from what the store kept.
    liveTree_ = nullptr;
    std::shared_ptr<KOLMFileSysTree> tree;
    ASSERT_EQ(llog()->TreeOpen(liveRoot_, &tree), TSK_OK);
    liveTree_ = tree;
    EXPECT_EQ(CommittedSize(0, 1), 4096u);
  });
}

TEST_F(SessionLocksTest, APendingTimesCopyIsAddedToTheStoredRecordAtCommit) {
  MakeNodes(1);
  OnFiber([&] {
    Session s;
    ASSERT_EQ(Begin(&s), TSK_OK);
    Entry* e = nullptr;
    // A shared hold carries no dirty mark. What makes the commit look at this copy is the pending
    // flag set in the record itself.
    ASSERT_EQ(s.FSGetShared(1, &e), TSK_OK);
    // A read updated the times of the node it held shared.
    KOLMFileSysTreeVal& copy = s.lockTable.find(Key(1))->second.stat;
    // The flag is ORed in, which leaves the other bits of the flag byte as they were read.
    copy.bytes[KOLMFileSysTreeValStat::kStatFlagsOffset] |= KOLMFileSysTreeValStat::kPendingTimes;
    KOLMEncodeTimeStamp(KOLMMakeTimeStamp(900, 5), copy.bytes + KOLMFileSysTreeValStat::kAtimeOffset);
    // The commit merges field by field: the stored size 1 and the copy's 50 give the larger, 50,
    // while the copy's 3 blocks are added to the stored 0.
    KOLMStoreLE64(copy.bytes + KOLMFileSysTreeValStat::kSizeOffset, 50);
    KOLMStoreLE64(copy.bytes + KOLMFileSysTreeValStat::kBlocksOffset, 3);
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
    KOLMFileSysTreeVal v;
    ASSERT_TRUE(CommittedStat(0, 1, &v));
    EXPECT_EQ(KOLMTimeStampSeconds(KOLMDecodeTimeStamp(v.bytes + KOLMFileSysTreeValStat::kAtimeOffset)),
              900u);
    EXPECT_EQ(StatSize(v), 50u);  // the larger
    EXPECT_EQ(KOLMLoadLE64(v.bytes + KOLMFileSysTreeValStat::kBlocksOffset), 3u);  // 0 + 3
  });
}

// An entry is written under its own key, whatever snapshot its session is at when the flush
// happens.
TEST_F(SessionLocksTest, ANodeOfAnotherSnapshotIsWrittenThereAndTheCurrentOneStays) {
  MakeNodes(1);
  OnFiber([&] {
    Session s;
    ASSERT_EQ(Begin(&s), TSK_OK);
    Entry* e = nullptr;
    ASSERT_EQ(s.FSGetExcl(1, &e, true), TSK_OK);
    SetSize(&s, Key(1), 42);
    // The session moves on to the snapshot; the node stays one of the live subvolume.
    ASSERT_EQ(s.FSChangeCurrent(volume_, kSnap), TSK_OK);
    {
      KOLMMutexGuard g(e->lock);
      // Both the marking and the flush are called with the entry's lock held, and the flush clears
      // the dirty bit before that lock is dropped.
      nodes()->MarkDirtyLocked(e);
      EXPECT_EQ(s.DoFlushEntry(e), TSK_OK);
      EXPECT_EQ(e->state & KOLMCacheCore::kDirty, 0u);
    }
    // The node was written to snapshot 0, yet the session is still at kSnap afterwards. Otherwise
    // its next lookups would read the wrong subvolume.
    EXPECT_EQ(s.curSnapId, kSnap);
    KOLMFileSysTreeVal v;
    ASSERT_EQ(s.FSLookup(StatKey(1), &v), TSK_OK);
    EXPECT_EQ(StatSize(v), 1u);  // the snapshot's own record
    // Back at the live subvolume the session sees the 42 it flushed.
    ASSERT_EQ(s.FSChangeCurrent(volume_, 0), TSK_OK);
    ASSERT_EQ(s.FSLookup(StatKey(1), &v), TSK_OK);
    EXPECT_EQ(StatSize(v), 42u);
    EXPECT_EQ(nodes()->dirtyCount(), 0);
    // The flush put the 42 among the session's own changes and not into the tree, so ending with a
    // failure still drops it and the committed size is 1.
    EXPECT_EQ(s.End(TSK_IO_ERROR), TSK_IO_ERROR);
    EXPECT_EQ(CommittedSize(0, 1), 1u);
  });
}

TEST_F(SessionLocksTest, ReleaseGivesBackTheNodeAndItsRange) {
  MakeNodes(1);
  OnFiber([&] {
    Session a, b;
    ASSERT_EQ(Begin(&a), TSK_OK);
    ASSERT_EQ(Begin(&b), TSK_OK);
    Entry* e = nullptr;
    // Bytes 0 to 8191 are blocks 0 and 1, held exclusive while the node itself is held shared.
    ASSERT_EQ(a.AcquireRangeLock(true, 1, 4096, 0, 8192, &e), TSK_OK);
    EXPECT_EQ(a.FSRelease(e), TSK_OK);
    EXPECT_EQ(a.FSRelease(e), TSK_NOT_FOUND);
    EXPECT_TRUE(a.lockTable.empty());
    // The range went with it: another holder takes it without waiting.
    Entry* eb = nullptr;
    ASSERT_EQ(b.FSGetShared(1, &eb), TSK_OK);
    // The range lock belongs to the cache entry, not to a session, so every session that holds the
    // node works on the same one.
    RangeLock* rl = KOLMFSNodeCache::RangeLockOf(eb);
    KOLMFiber* f = Spawn(2, [&] { EXPECT_EQ(rl->AcquireExclusive(0, 2), TSK_OK); });
    f->Join();
    // Another fiber took this range and has finished. The range is given back from here: it is not
    // bound to the fiber that acquired it.
    EXPECT_EQ(rl->Release(0, 2), TSK_OK);
    EXPECT_EQ(a.End(TSK_OK), TSK_OK);
    EXPECT_EQ(b.End(TSK_OK), TSK_OK);
  });
}

TEST_F(SessionLocksTest, RangeLocksCoverTheBlocksAnIOTouches) {
  MakeNodes(1);
  // first and count are in blocks: the expected rangeStart and rangeCount of the session's lock
  // entry.
  struct Case {
    const char* name;
    uint64_t blkSize, offset, length;
    TSK_ReturnStatus want;
    uint64_t first, count;
  };
  // Offset 4000 with length 200 ends at byte 4199, so it touches block 0 (up to 4095) and block 1.
  // From UINT64_MAX - 10, a length of 10 still has an end that fits 64 bits, while 11 would wrap
  // to 0 and is refused.
  const Case cases[] = {
      {"two blocks", 4096, 4000, 200, TSK_OK, 0, 2},
      {"one whole block", 4096, 4096, 4096, TSK_OK, 1, 1},
      {"nothing", 4096, 4096, 0, TSK_OK, 1, 0},
      {"more blocks than 32 bits count", 1, 0, (1ULL << 33) + 5, TSK_OK, 0, (1ULL << 33) + 5},
      {"to the last byte", 4096, UINT64_MAX - 10, 10, TSK_OK, (UINT64_MAX - 10) / 4096, 1},
      {"end past 64 bits", 4096, UINT64_MAX - 10, 11, TSK_BAD_PARAM, 0, 0},
      {"no block size", 0, 0, 1, TSK_BAD_PARAM, 0, 0},
  };
  OnFiber([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Session s;
      ASSERT_EQ(Begin(&s), TSK_OK);
      Entry* e = nullptr;
      EXPECT_EQ(s.AcquireRangeLock(false, 1, c.blkSize, c.offset, c.length, &e), c.want);
      if (c.want == TSK_OK) {
        const LockEntry* le = Held(s, Key(1));
        ASSERT_NE(le, nullptr);
        EXPECT_EQ(le->rangeStart, c.first);
        EXPECT_EQ(le->rangeCount, c.count);
        // An exclusive range over the last block waits until the shared one is given back.
        if (c.count != 0) {
          RangeLock* rl = KOLMFSNodeCache::RangeLockOf(e);
          std::atomic<bool> got{false};
          KOLMFiber* f = Spawn(2, [&] {
            // Tries the last block, for example 0 + 2 - 1 = 1 in the first case, to show that the
            // range reaches its end. With a count of 0 there is no last block, hence the condition
            // around this.
            EXPECT_EQ(rl->AcquireExclusive(c.first + c.count - 1, 1), TSK_OK);
            got = true;
            rl->Release(c.first + c.count - 1, 1);
          });
          KOLMFiber_Usleep(10000);
          EXPECT_FALSE(got.load());
          // Gives back the range only, the node stays held until End. It has to come before the
          // Join, as the other fiber waits for this block.
          s.ReleaseRangeLock();
          f->Join();
          EXPECT_TRUE(got.load());
        }
      }
      EXPECT_EQ(s.End(TSK_OK), TSK_OK);
    }
    // A node held exclusive takes no range.
    Session x;
    ASSERT_EQ(Begin(&x), TSK_OK);
    Entry* e = nullptr;
    ASSERT_EQ(x.FSGetExcl(1, &e, false), TSK_OK);
    ASSERT_EQ(x.AcquireRangeLock(true, 1, 4096, 0, 4096, &e), TSK_OK);
    // The call succeeds but records no range: an exclusive hold of the node already keeps every
    // other session away from its blocks.
    EXPECT_EQ(Held(x, Key(1))->rangeCount, 0u);
    EXPECT_EQ(x.End(TSK_OK), TSK_OK);
  });
}

// A session has one range on a node at a time: block 0 first, then block 2, since 8192 / 4096 is
// 2.
TEST_F(SessionLocksTest, ASecondRangeReplacesTheFirstAndIsGivenBackOnce) {
  MakeNodes(1);
  OnFiber([&] {
    Session a, b;
    ASSERT_EQ(Begin(&a), TSK_OK);
    ASSERT_EQ(Begin(&b), TSK_OK);
    Entry* e = nullptr;
    ASSERT_EQ(a.AcquireRangeLock(true, 1, 4096, 0, 4096, &e), TSK_OK);
    ASSERT_EQ(a.AcquireRangeLock(true, 1, 4096, 8192, 4096, &e), TSK_OK);
    RangeLock* rl = KOLMFSNodeCache::RangeLockOf(e);
    // Block 0 is free again.
    Entry* eb = nullptr;
    // b wants block 0 shared on the same fiber. If a still had it exclusive, this call would never
    // return.
    ASSERT_EQ(b.AcquireRangeLock(false, 1, 4096, 0, 4096, &eb), TSK_OK);
    // Giving back twice must not drop b's share of block 0.
    a.ReleaseRangeLock();
    // The second call must find nothing left to give back. The waiter below checks that b's hold
    // on block 0 survived it.
    a.ReleaseRangeLock();
    std::atomic<bool> got{false};
    KOLMFiber* f = Spawn(2, [&] {
      EXPECT_EQ(rl->AcquireExclusive(0, 1), TSK_OK);
      got = true;
      rl->Release(0, 1);
    });
    KOLMFiber_Usleep(10000);
    EXPECT_FALSE(got.load());
    // b's end releases its share of block 0, which is what lets the other fiber finish.
    EXPECT_EQ(b.End(TSK_OK), TSK_OK);
    f->Join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(a.End(TSK_OK), TSK_OK);
  });
}

TEST_F(SessionLocksTest, WritersOfDisjointBlocksRunTogetherOverlappingOnesInTurn) {
  MakeNodes(1);
  OnFiber([&] {
    constexpr int kWriters = 8;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> arrived{0};
    std::vector<KOLMFiber*> fs;
    for (int i = 0; i < kWriters; i++) {
      // i is captured by value because the loop goes on while the fiber runs. The other captures
      // are references, which hold until the fibers are joined below.
      fs.push_back(Spawn(1 + i % 7, [&, i] {
        Session s;
        ASSERT_EQ(Begin(&s), TSK_OK);
        Entry* e = nullptr;
        EXPECT_EQ(s.AcquireRangeLock(true, 1, 4096, i * 4096, 4096, &e), TSK_OK);
        const int now = ++inside;
        // Raises maxInside to now unless it is already as high. A failed exchange loads the
        // current maximum into seen, so the loop ends once the value is stored or a larger one is
        // found.
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        // arrived only grows, unlike inside. A writer that looks late still sees all 8 even when
        // the first ones have left.
        arrived++;
        // Disjoint writers all get in before any leaves.
        WaitUntil([&] { return arrived.load() >= kWriters; });
        inside--;
        EXPECT_EQ(s.End(TSK_OK), TSK_OK);
      }));
    }
    for (KOLMFiber* f : fs) {
      f->Join();
    }
    EXPECT_EQ(maxInside.load(), kWriters);

    // Writers that all touch block 1 take turns.
    inside = 0;
    std::atomic<bool> overlapped{false};
    fs.clear();
    for (int i = 0; i < kWriters; i++) {
      fs.push_back(Spawn(1 + i % 7, [&, i] {
        Session s;
        ASSERT_EQ(Begin(&s), TSK_OK);
        Entry* e = nullptr;
        // Even writers cover bytes 100 to 4195, blocks 0 and 1; odd ones cover 4196 to 8291,
        // blocks 1 and 2. Block 1 is common to all.
        EXPECT_EQ(s.AcquireRangeLock(true, 1, 4096, (i % 2) * 4096 + 100, 4096, &e), TSK_OK);
        if (++inside > 1) {
          overlapped = true;
        }
        // Stays inside for a while, so that a second writer let in by mistake would be noticed.
        KOLMFiber_Usleep(500);
        // Counted down before End: End gives the range back, and the next writer could otherwise
        // raise inside to 2 although the two never overlapped.
        inside--;
        EXPECT_EQ(s.End(TSK_OK), TSK_OK);
      }));
    }
    for (KOLMFiber* f : fs) {
      f->Join();
    }
    EXPECT_FALSE(overlapped.load());
  });
}

}  // namespace
