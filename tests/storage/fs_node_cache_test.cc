// The file-system node cache as the logical sessions use it: node locks across fibers, try-lock
// gets, deleted nodes, releases with and without write-back, each entry's byte-range lock, and
// the key text.
#include "kolm/storage/fs_node_cache.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Entry = KOLMCacheCore::Entry;

// The number becomes an address with no Session object behind it, so the result may be passed
// along and compared but must not be dereferenced. TestWriteBack keeps to this by only storing the
// pointer.
KOLMLogical::Session* SessionNo(uintptr_t n) { return reinterpret_cast<KOLMLogical::Session*>(n); }

// The write-back the logical layer installs, as a test double.
struct WriteBackLog {
  // Counted on the fiber that releases the entry and read from the test body. The plain fields
  // below have no such protection, so the test body reads them only after that fiber is joined.
  std::atomic<int> calls{0};
  KOLMLogical::Session* session = nullptr;
  bool lockedOnEntry = false;
  TSK_ReturnStatus result = TSK_OK;
};
// TestWriteBack is a free function without a context argument, so it finds the running test's log
// here. SetUp must set this before the hook can be called.
WriteBackLog* gWriteBack = nullptr;

TSK_ReturnStatus TestWriteBack(KOLMLogical::Session* session, Entry* entry) {
  gWriteBack->calls++;
  gWriteBack->session = session;
  gWriteBack->lockedOnEntry = entry->lock.IsLocked();
  // Dropping and retaking the lock stands for a write-back that cannot keep it throughout, so
  // Release has to cope with the entry being unlocked in between. The lock must be held again
  // before the state changes below and on return.
  entry->lock.Unlock();
  entry->lock.Lock();
  // The bit is cleared whatever result is returned, so the entry ends up clean in the failed
  // write-back case too.
  entry->state &= ~KOLMCacheCore::kDirty;
  return gWriteBack->result;
}

class FSNodeCacheTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    ASSERT_EQ(cache_.Init(16, 0, 1), TSK_OK);
    gWriteBack = &writeBack_;
    KOLMFSNodeCache::SetWriteBack(&TestWriteBack);
  }
  void TearDown() override {
    // The hook is static and outlives the fixture, while gWriteBack points into it. Both are reset
    // before the cache exits, so nothing reaches this test's log afterwards.
    KOLMFSNodeCache::SetWriteBack(nullptr);
    gWriteBack = nullptr;
    cache_.Exit();
    FiberRuntimeTest::TearDown();
  }

  static KOLMFSNodeCacheKey Key(uint64_t objectId) {
    return {ZARNUUID{{0x1122334455667788ULL, 0x99aabbccddeeff00ULL}}, 7, objectId};
  }
  TSK_ReturnStatus Get(uint64_t objectId, uint32_t flags, Entry** out,
                       KOLMLogical::Session* session = SessionNo(1)) {
    return cache_.Get(session, Key(objectId), flags, out);
  }
  // Takes the entry's lock itself, so the caller must not already hold it. True for an exclusive
  // holder as well as for one or more readers.
  bool Held(Entry* e) {
    KOLMMutexGuard g(e->lock);
    return (e->state & KOLMCacheCore::kHasWt) != 0 || Entry::Readers(e->state) != 0;
  }
  template <typename F>
  static void OnFiber(int manager, F fn) {
    // Joining before returning is what lets callers pass lambdas that capture their locals by
    // reference.
    KOLMFiber_CreateOn(manager, std::move(fn), "fsnode-test")->Join();
  }

  KOLMFSNodeCache cache_;
  WriteBackLog writeBack_;
};

TEST_F(FSNodeCacheTest, ASecondExclusiveSessionWaitsForTheFirst) {
  Entry* first = nullptr;
  ASSERT_EQ(Get(1, KOLMCacheFlagExclusive, &first), TSK_OK);
  std::atomic<bool> got{false};
  KOLMFiber* second = KOLMFiber_CreateOn(
      2,
      [&] {
        Entry* e = nullptr;
        // Without the no-wait flag this get parks the fiber until the first session releases. A
        // failed assertion leaves only the lambda, so got stays false and the last check of the
        // test reports it too.
        ASSERT_EQ(Get(1, KOLMCacheFlagExclusive, &e, SessionNo(2)), TSK_OK);
        got = true;
        EXPECT_EQ(cache_.Release(e, true, SessionNo(2)), TSK_OK);
      },
      "second");
  // The second session is queued on the node before the first one lets go.
  ASSERT_TRUE(WaitUntil([&] {
    KOLMMutexGuard g(first->lock);
    return first->waitHead != nullptr;
  }));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(cache_.Release(first, false, SessionNo(1)), TSK_OK);
  second->Join();
  EXPECT_TRUE(got.load());
}

TEST_F(FSNodeCacheTest, TryLockGetsAnswerAtOnce) {
  struct Case {
    const char* name;
    uint32_t holder;  // 0: nobody holds the node
    uint32_t flags;
    TSK_ReturnStatus want;
  };
  const uint32_t S = KOLMCacheFlagShared;
  const uint32_t X = KOLMCacheFlagExclusive;
  const uint32_t N = KOLMCacheFlagNoWait;
  const Case cases[] = {
      {"exclusive try of a shared node", S, X | N, TSK_WOULD_BLOCK},
      {"shared try of an exclusive node", X, S | N, TSK_WOULD_BLOCK},
      {"exclusive try of an exclusive node", X, X | N, TSK_WOULD_BLOCK},
      {"shared try of a shared node", S, S | N, TSK_OK},
      {"exclusive try of a free node", 0, X | N, TSK_OK},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node for each case, starting at 101, keeps the locks and state of one case out of
    // the next.
    id++;
    Entry* holder = nullptr;
    if (c.holder != 0) {
      ASSERT_EQ(Get(id, c.holder, &holder), TSK_OK);
    }
    Entry* e = nullptr;
    EXPECT_EQ(Get(id, c.flags, &e, SessionNo(2)), c.want);
    // A refused get took no hold, so there is nothing to release.
    if (c.want == TSK_OK) {
      EXPECT_EQ(cache_.Release(e, false, SessionNo(2)), TSK_OK);
    }
    if (holder != nullptr) {
      EXPECT_EQ(cache_.Release(holder, false, SessionNo(1)), TSK_OK);
      // A refused exclusive try must not leave the node marked as having a waiting writer, since
      // nobody is queued. In the first case the shared holder is released after such a refusal and
      // the bit has to be clear.
      EXPECT_EQ(holder->state & KOLMCacheCore::kWriterWait, 0u);
    }
  }
}

TEST_F(FSNodeCacheTest, ADeletedNodeIsNotFoundUntilItsHolderReleasesIt) {
  Entry* e = nullptr;
  ASSERT_EQ(Get(5, KOLMCacheFlagExclusive, &e), TSK_OK);
  {
    KOLMMutexGuard g(e->lock);
    cache_.GetShard(0)->MarkDirtyLocked(e);
    cache_.GetShard(0)->MarkDeleted(e);
  }
  Entry* other = nullptr;
  // The flags allow waiting and the node is still held exclusively, yet the get returns at once:
  // deletion is reported instead of queueing behind the holder.
  EXPECT_EQ(Get(5, KOLMCacheFlagShared, &other, SessionNo(2)), TSK_NOT_FOUND);
  // A removed node is not written back, even on the commit path.
  EXPECT_EQ(cache_.Release(e, true, SessionNo(1)), TSK_OK);
  EXPECT_EQ(writeBack_.calls.load(), 0);
  // Once the holder is gone the same key can be taken again, and the entry comes back with neither
  // the deleted nor the dirty mark.
  ASSERT_EQ(Get(5, KOLMCacheFlagShared, &other, SessionNo(2)), TSK_OK);
  {
    KOLMMutexGuard g(other->lock);
    EXPECT_EQ(other->state & (KOLMCacheCore::kDel | KOLMCacheCore::kDirty), 0u);
  }
  EXPECT_NE(KOLMFSNodeCache::RangeLockOf(other), nullptr);
  EXPECT_EQ(cache_.Release(other, false, SessionNo(2)), TSK_OK);
}

TEST_F(FSNodeCacheTest, ReleasesWriteBackThroughTheHoldingSessionOrDropTheChanges) {
  struct Case {
    const char* name;
    bool flush;
    KOLMLogical::Session* session;
    bool installed;
    TSK_ReturnStatus writeResult;
    TSK_ReturnStatus want;
    int wantCalls;
    // True where Release answers TSK_INVALID_STATE: the changes could not be written, so they stay
    // marked. A cancel makes no call and still ends up clean, because Release itself drops the
    // mark.
    bool dirtyAfter;
  };
  const Case cases[] = {
      {"commit writes back", true, SessionNo(9), true, TSK_OK, TSK_OK, 1, false},
      {"failed write-back", true, SessionNo(9), true, TSK_IO_ERROR, TSK_IO_ERROR, 1, false},
      {"cancel drops the changes", false, SessionNo(9), true, TSK_OK, TSK_OK, 0, false},
      {"no write-back installed", true, SessionNo(9), false, TSK_OK, TSK_INVALID_STATE, 0, true},
      {"no session", true, nullptr, true, TSK_OK, TSK_INVALID_STATE, 0, true},
  };
  uint64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id++;
    writeBack_.calls = 0;
    writeBack_.session = nullptr;
    writeBack_.result = c.writeResult;
    KOLMFSNodeCache::SetWriteBack(c.installed ? &TestWriteBack : nullptr);
    OnFiber(3, [&] {
      Entry* e = nullptr;
      // The node is always taken by session 9, even in the case that releases it with a null
      // session.
      ASSERT_EQ(Get(id, KOLMCacheFlagExclusive, &e, SessionNo(9)), TSK_OK);
      cache_.GetShard(0)->MarkDirty(e);
      EXPECT_EQ(cache_.Release(e, c.flush, c.session), c.want);
      // The hold is given up on failure as well, so an error from Release must not be followed by
      // a second release. Held locks the entry itself and therefore runs before the guard below.
      EXPECT_FALSE(Held(e));
      KOLMMutexGuard g(e->lock);
      EXPECT_EQ((e->state & KOLMCacheCore::kDirty) != 0, c.dirtyAfter);
    });
    EXPECT_EQ(writeBack_.calls.load(), c.wantCalls);
    if (c.wantCalls != 0) {
      EXPECT_EQ(writeBack_.session, c.session);
      EXPECT_TRUE(writeBack_.lockedOnEntry);
    }
  }
}

TEST_F(FSNodeCacheTest, TheDirtyCountFollowsMarksWriteBacksAndDrops) {
  struct Case {
    const char* name;
    bool removed;
    bool flush;
  };
  const Case cases[] = {
      {"dropped", false, false},
      {"removed", true, true},
      {"removed and dropped", true, false},
  };
  uint64_t id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id++;
    OnFiber(1, [&] {
      Entry* e = nullptr;
      ASSERT_EQ(Get(id, KOLMCacheFlagExclusive, &e), TSK_OK);
      {
        KOLMMutexGuard g(e->lock);
        EXPECT_TRUE(cache_.MarkDirtyLocked(e));
        // Only the call that turns a clean entry dirty returns true. The second mark changes
        // nothing, which is why the count below is 1 and not 2.
        EXPECT_FALSE(cache_.MarkDirtyLocked(e));
        if (c.removed) {
          cache_.MarkDeletedLocked(e);
        }
      }
      EXPECT_EQ(cache_.dirtyCount(), 1);
      EXPECT_EQ(cache_.Release(e, c.flush, SessionNo(1)), TSK_OK);
      EXPECT_EQ(cache_.dirtyCount(), 0);
      // The log is not reset between cases because no case may write back: the entry is either
      // dropped or already removed, even when flush is set.
      EXPECT_EQ(writeBack_.calls.load(), 0);
    });
  }
}

TEST_F(FSNodeCacheTest, OnlyTheSoleReaderUpgradesInPlace) {
  OnFiber(1, [&] {
    Entry* a = nullptr;
    Entry* b = nullptr;
    ASSERT_EQ(Get(9, KOLMCacheFlagShared, &a), TSK_OK);
    ASSERT_EQ(Get(9, KOLMCacheFlagShared, &b, SessionNo(2)), TSK_OK);
    // Two readers hold the node, so the upgrade is refused without waiting and both holds stay as
    // they were. After b is released, a is the sole reader and the same call succeeds.
    EXPECT_FALSE(cache_.TryUpgrade(a));
    EXPECT_EQ(Entry::Readers(a->state), 2u);
    EXPECT_EQ(cache_.Release(b, false, SessionNo(2)), TSK_OK);
    ASSERT_TRUE(cache_.TryUpgrade(a));
    // The upgrade turns the reader's hold into the writer's, so the count goes from 1 to 0 and a
    // single release of a frees the node.
    EXPECT_EQ(Entry::Readers(a->state), 0u);
    EXPECT_NE(a->state & KOLMCacheCore::kHasWt, 0u);
    EXPECT_EQ(Get(9, KOLMCacheFlagShared | KOLMCacheFlagNoWait, &b, SessionNo(2)),
              TSK_WOULD_BLOCK);
    EXPECT_EQ(cache_.Release(a, false, SessionNo(1)), TSK_OK);
    EXPECT_FALSE(Held(a));
    // An exclusive try succeeds only on a free node, so this shows that the release left no reader
    // or writer hold behind.
    ASSERT_EQ(Get(9, KOLMCacheFlagExclusive | KOLMCacheFlagNoWait, &b, SessionNo(2)), TSK_OK);
    EXPECT_EQ(cache_.Release(b, false, SessionNo(2)), TSK_OK);
  });
}

TEST_F(FSNodeCacheTest, EveryEntryHasItsOwnByteRangeLock) {
  Entry* a = nullptr;
  Entry* b = nullptr;
  ASSERT_EQ(Get(1, KOLMCacheFlagExclusive, &a), TSK_OK);
  ASSERT_EQ(Get(2, KOLMCacheFlagExclusive, &b), TSK_OK);
  RangeLock* la = KOLMFSNodeCache::RangeLockOf(a);
  RangeLock* lb = KOLMFSNodeCache::RangeLockOf(b);
  ASSERT_NE(la, nullptr);
  ASSERT_NE(lb, nullptr);
  EXPECT_NE(la, lb);
  // The same range of two objects is held exclusively at once.
  EXPECT_EQ(la->AcquireExclusive(0, 4096), TSK_OK);
  // Were the lock shared between entries, this request would conflict with the range just taken
  // through la.
  EXPECT_EQ(lb->AcquireExclusive(0, 4096), TSK_OK);
  EXPECT_EQ(la->Release(0, 4096), TSK_OK);
  EXPECT_EQ(lb->Release(0, 4096), TSK_OK);
  cache_.Release(a, false, SessionNo(1));
  cache_.Release(b, false, SessionNo(1));
}

TEST_F(FSNodeCacheTest, TheKeyTextNamesVolumeSnapshotAndObject) {
  struct Case {
    uint64_t snapshot;
    uint64_t object;
    const char* snapshotText;  // signed
  };
  const Case cases[] = {
      {7, 42, "7"},
      {~0ULL, 1, "-1"},
      {0, ~0ULL, "0"},
  };
  for (const Case& c : cases) {
    KOLMFSNodeCacheKey key = Key(c.object);
    // Replaces the 7 that Key puts in. The snapshot ~0 has to print as -1, while the object id is
    // unsigned, so ~0 there prints as 18446744073709551615.
    key.snapshotId = c.snapshot;
    EXPECT_EQ(cache_.KeyToString(key), std::string("FSNode { ") + KOLMUUIDText(key.volume).text +
                                           "~" + c.snapshotText +
                                           " objId=" + std::to_string(c.object) + " }");
  }
}

}  // namespace
