// Sessions on a formatted store with an opened logical log: the in-flight
// limit, budgets and claims, changes seen by their own session only, cancel
// leaving the shared caches as they were, commits reaching the shared caches
// and the trees, the rules at snapshots other than the live one, object ids,
// counters and the quota check of the session's end.
#include "kolm/logical/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/logical/vol_snap_ranges.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "tests/logical/llog_fixture.h"

namespace {

using namespace KOLMLogical;
using KOLMVolSnapTreeNS::VolSnapView;

ZARNUUID Uuid(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}

KOLMFileSysTreeKey Key(uint64_t obj, uint8_t type, uint64_t word1) {
  return KOLMFileSysTreeKey::Make(obj, type, word1);
}

// Every entry of one cache as bytes: key and interval.
template <typename C>
void AppendBytes(const C& c, std::string* out) {
  // The read lock is held over the whole walk, so the dump shows one state of the cache. Keys and
  // intervals are copied as raw memory, which serves to compare two dumps and for nothing else.
  c.ReadLock();
  for (const auto& [key, entry] : c.map()) {
    out->append(reinterpret_cast<const char*>(&key), sizeof key);
    out->append(reinterpret_cast<const char*>(&entry.interval), sizeof entry.interval);
  }
  c.ReadUnlock();
}

// Every test starts from a new store with one volume whose only snapshot is the live one, id 0.
class SessionTest : public LLogTest {
 protected:
  void SetUp() override {
    // The order matters: the store must exist before a tree can be made in it, and the tree's root
    // goes into the snapshot record.
    LLogTest::SetUp();
    CreateStore();
    vol_ = TestVolume();
    root_ = NewFSTree();
    ASSERT_EQ(MakeVolume(vol_, {{0, root_}}), TSK_OK);
  }

  // A volume with snapshot records {id, FS root}, in one committed session.
  TSK_ReturnStatus MakeVolume(const ZARNUUID& vol,
                              const std::vector<std::pair<uint64_t, uint64_t>>& snaps) {
    // After the first failure the remaining updates are skipped, but End is still reached and gets
    // that failure. The volume record and its snapshots are therefore committed together or not at
    // all.
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] {
      Session s;
      st = KOLMInitLogicalTxn(llog(), Op::CREATE_VOLUME, &s, 0);
      VolSnapView view(&s);
      KOLMVolSnapTreeValVolInfo vi;
      VolSnapView::InitVolume(&vi, vol, "vol", 0, "");
      if (st == TSK_OK) st = view.UpdateVolume(vi, true);
      for (const auto& [id, root] : snaps) {
        KOLMVolSnapTreeValSnapInfo si;
        VolSnapView::InitSnapshot(&si, vol, id, root);
        if (st == TSK_OK) st = view.UpdateSnapshot(si, true);
      }
      st = s.End(st);
    });
    return st;
  }

  // The bytes of the four shared caches.
  std::string SharedBytes() {
    std::string b;
    OnFiber([&] {
      SharedTupleCache& c = llog()->shared();
      AppendBytes(c.fs, &b);
      AppendBytes(c.ref, &b);
      AppendBytes(c.volSnap, &b);
      AppendBytes(c.tag, &b);
      // The roots waiting in deletedRoots are part of the shared state too: one left there by a
      // cancelled session would make two dumps differ.
      for (uint64_t r : c.deletedRoots) b.append(reinterpret_cast<const char*>(&r), sizeof r);
    });
    return b;
  }

  // A session at (vol_, snapshot) with `op` runs fn; End(fn's status).
  TSK_ReturnStatus InSession(uint64_t snap, Op op,
                             const std::function<TSK_ReturnStatus(Session*)>& fn) {
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] {
      Session s;
      st = KOLMInitLogicalTxnAtSnapOp(server(), vol_, snap, op, &s, 0);
      if (st == TSK_OK) st = fn(&s);
      // End is called even if the session could not be set up at its snapshot, because it was
      // begun by then. Its answer is the one returned, so failures found only at the end, such as
      // an exceeded quota, reach the test.
      st = s.End(st);
    });
    return st;
  }
  // Snapshot id 0 is the live subvolume.
  TSK_ReturnStatus InLive(const std::function<TSK_ReturnStatus(Session*)>& fn) {
    return InSession(0, Op::UNSPECIFIED, fn);
  }

  ZARNUUID vol_;
  // Address of the FS tree named by the record of vol_'s snapshot 0.
  uint64_t root_ = 0;
};

TEST_F(SessionTest, NamesAndBudgets) {
  // Never begun, which is enough for the name: String reads only the config.
  Session s;
  EXPECT_STREQ(s.String(), "UNSPECIFIED");
  // The op is kept in the high byte of the config word. 24 << 8 selects op number 24, for which
  // there is no name, so the text is XXX.
  s.config = TxnConfig(static_cast<uint16_t>(24 << 8));
  EXPECT_STREQ(s.String(), "XXX");
  s.config = TxnConfig::ForOp(Op::SNAPSHOT_STATE_UPDATE);
  EXPECT_STREQ(s.String(), "SNAPSHOT_STATE_UPDATE");
  // Zero blocks still need a budget, the fixed part of any such transaction.
  EXPECT_EQ(KOLMCalcTupleCacheForBlocks(0, server()), 13776u);
  const uint64_t m = server()->param_.maxNumExtentsToUnmap;
  // The block count is capped at maxNumExtentsToUnmap: 100 blocks more than that limit ask for no
  // larger budget.
  EXPECT_EQ(KOLMCalcTupleCacheForBlocks(m + 100, server()), KOLMCalcTupleCacheForBlocks(m, server()));
  EXPECT_EQ(KOLMCalcTupleCacheForRead(), 1024u);
}

TEST_F(SessionTest, EntryFunctions) {
  OnFiber([&] {
    Session s;
    // No snapshot: refused after the session was begun.
    EXPECT_EQ(KOLMInitLogicalTxnAtSnap(server(), vol_, kNoSnapshot, &s, 0), TSK_BAD_PARAM);
    EXPECT_FALSE(s.ended);
    EXPECT_EQ(llog()->inFlightCount(), 1u);
    // A begin that failed at the snapshot still occupies a place in flight. The caller owes an
    // End, and without it the count would stay at 1.
    EXPECT_EQ(s.End(TSK_BAD_PARAM), TSK_BAD_PARAM);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(llog()->inFlightCount(), 0u);

    // The same Session object is begun again after its End. Snapshot 9 has no record, and the
    // failed start leaves the session without a current snapshot.
    EXPECT_EQ(KOLMInitLogicalTxnAtSnap(server(), vol_, 9, &s, 0), TSK_NOT_FOUND);
    EXPECT_EQ(s.curSnapId, kNoSnapshot);
    EXPECT_EQ(s.End(TSK_NOT_FOUND), TSK_NOT_FOUND);

    ASSERT_EQ(KOLMInitLogicalTxnAtSnap(server(), vol_, 0, &s, KOLMCalcTupleCacheForRead()),
              TSK_OK);
    EXPECT_EQ(s.curSnapId, 0u);
    EXPECT_EQ(s.curVolume, vol_);
    EXPECT_NE(s.curTree, nullptr);
    EXPECT_TRUE(s.tupleClaimed);
    // The claim passed in is counted on the session's cache, 1024 bytes for a read, and End
    // returns it to 0.
    EXPECT_EQ(s.cache.claimedBytes, 1024u);
    // A session that only read commits without reaching the log.
    const uint64_t groups = llog()->groupCount();
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
    EXPECT_EQ(llog()->groupCount(), groups);
    EXPECT_FALSE(s.tupleClaimed);
    EXPECT_EQ(s.cache.claimedBytes, 0u);

    // A claim the pool can never cover fails at once, the session begun.
    const uint64_t huge = uint64_t{1} << 60;
    EXPECT_EQ(KOLMInitLogicalTxnAtSnap(server(), vol_, 0, &s, huge), TSK_NO_RESOURCES);
    EXPECT_FALSE(s.ended);
    // The claim failed as a whole: no part of it is kept, but the session is begun and must still
    // be ended.
    EXPECT_FALSE(s.tupleClaimed);
    EXPECT_EQ(s.End(TSK_NO_RESOURCES), TSK_NO_RESOURCES);
    EXPECT_EQ(llog()->inFlightCount(), 0u);

    // A clone transaction flushes first and carries the clone flag.
    ASSERT_EQ(KOLMInitLogicalCloneTxnAtSnap(server(), vol_, 0, &s, 0), TSK_OK);
    EXPECT_TRUE(s.config.Has(TxnConfig::kClone));
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
  });
}

TEST_F(SessionTest, TheBeginPastTheLimitWaitsForAnEnd) {
  std::vector<std::unique_ptr<Session>> sessions;
  // Fills the limit exactly, so that the next begin is the first that has to wait.
  for (uint32_t i = 0; i < kInFlightLimit; i++) {
    sessions.push_back(std::make_unique<Session>());
  }
  OnFiber([&] {
    for (auto& s : sessions) {
      ASSERT_EQ(KOLMInitLogicalTxn(llog(), Op::UNSPECIFIED, s.get(), 0), TSK_OK);
    }
  });
  EXPECT_EQ(llog()->inFlightCount(), kInFlightLimit);
  Session last;
  std::atomic<bool> begun{false};
  // Begun on a fiber of its own, because the call blocks until some session ends. last is not
  // touched here until that fiber is joined.
  KOLMFiber* f = KOLMFiber_CreateOn(2, [&] {
    EXPECT_EQ(KOLMInitLogicalTxn(llog(), Op::UNSPECIFIED, &last, 0), TSK_OK);
    begun = true;
  }, "begin-1025");
  KOLMFiber_Usleep(20000);
  EXPECT_FALSE(begun.load());
  // Any session will do: one End frees one place, and the waiting begin takes it.
  OnFiber([&] { EXPECT_EQ(sessions[7]->End(TSK_OK), TSK_OK); });
  f->Join();
  EXPECT_TRUE(begun.load());
  OnFiber([&] {
    // Session 7 is ended here a second time, so the results are not checked. The final count of 0
    // shows that the repeated End did not take another place off the count.
    for (auto& s : sessions) s->End(TSK_OK);
    EXPECT_EQ(last.End(TSK_OK), TSK_OK);
  });
  EXPECT_EQ(llog()->inFlightCount(), 0u);
}

// Deleting a range hides every key in it from the session, though the
// shared cache holds them; a later insert is seen; a FILE key is refused.
TEST_F(SessionTest, DeletedRangesAndLaterInserts) {
  // Four types of one object, two of them with a nonzero last word, so the keys are spread over
  // the object's whole span.
  const std::vector<KOLMFileSysTreeKey> keys = {Key(30, KEY_STAT, 0), Key(30, KEY_DIRENT, 77),
                                                Key(30, KEY_XATTR_DIR, 5),
                                                Key(30, KEY_ACCESS_COUNT, 0)};
  ASSERT_EQ(InLive([&](Session* s) {
              for (const auto& k : keys) {
                // The value depends on the type, which gives each key a record of its own.
                const TSK_ReturnStatus st = s->FSInsertRange(k, StatVal(k.type()));
                if (st != TSK_OK) return st;
              }
              return s->FSInsertRange(Key(31, KEY_STAT, 0), StatVal(31));
            }),
            TSK_OK);
  ASSERT_EQ(InLive([&](Session* s) {
              KOLMFileSysTreeVal v;
              for (const auto& k : keys) EXPECT_EQ(s->FSLookup(k, &v), TSK_OK);
              // Runs from the lowest key of object 30 to the lowest key of object 31, so it covers
              // every type of object 30 and leaves the STAT record of object 31 alone.
              EXPECT_EQ(s->FSDeleteRange(Key(30, 0, 0), Key(31, 0, 0)), TSK_OK);
              for (const auto& k : keys) EXPECT_EQ(s->FSLookup(k, &v), TSK_NOT_FOUND);
              // This key was never inserted. Inside a deleted range a key that never existed and a
              // deleted one give the same answer.
              EXPECT_EQ(s->FSLookup(Key(30, KEY_DIR_PTR, 1), &v), TSK_NOT_FOUND);
              EXPECT_EQ(s->FSLookup(Key(31, KEY_STAT, 0), &v), TSK_OK);
              // The order within the session counts: an insert after the delete wins, and only for
              // its own key.
              EXPECT_EQ(s->FSInsertRange(keys[0], StatVal(4242)), TSK_OK);
              EXPECT_EQ(s->FSLookup(keys[0], &v), TSK_OK);
              EXPECT_EQ(StatSize(v), 4242u);
              // A single key; a FILE key goes by range only.
              EXPECT_EQ(s->FSTreeDelete(Key(31, KEY_STAT, 0)), TSK_OK);
              EXPECT_EQ(s->FSLookup(Key(31, KEY_STAT, 0), &v), TSK_NOT_FOUND);
              EXPECT_EQ(s->FSTreeDelete(Key(31, KEY_FILE, 0)), TSK_BAD_PARAM);
              return TSK_OK;
            }),
            TSK_OK);
  // Committed: the new stat, nothing else of object 30.
  ASSERT_EQ(InLive([&](Session* s) {
              KOLMFileSysTreeVal v;
              EXPECT_EQ(s->FSLookup(keys[0], &v), TSK_OK);
              EXPECT_EQ(StatSize(v), 4242u);
              // Starts at 1 because keys[0] was inserted again after the delete.
              for (size_t i = 1; i < keys.size(); i++) EXPECT_EQ(s->FSLookup(keys[i], &v), TSK_NOT_FOUND);
              EXPECT_EQ(s->FSLookup(Key(31, KEY_STAT, 0), &v), TSK_NOT_FOUND);
              return TSK_OK;
            }),
            TSK_OK);
}

TEST_F(SessionTest, DeleteOfTheLastWordReachesTheNextType) {
  // The largest last word. Adding 1 to find the end of a one-key range would wrap to 0, so the end
  // must be carried into the part of the key above it.
  const KOLMFileSysTreeKey last = Key(40, KEY_DIRENT, ~uint64_t{0});
  ASSERT_EQ(InLive([&](Session* s) {
              EXPECT_EQ(s->FSInsertRange(last, StatVal(1)), TSK_OK);
              // A neighbour of another type with the last word 0, which a range that ended too
              // late would delete as well.
              EXPECT_EQ(s->FSInsertRange(Key(40, KEY_XATTR_DIR, 0), StatVal(2)), TSK_OK);
              return TSK_OK;
            }),
            TSK_OK);
  ASSERT_EQ(InLive([&](Session* s) {
              KOLMFileSysTreeVal v;
              EXPECT_EQ(s->FSTreeDelete(last), TSK_OK);
              EXPECT_EQ(s->FSLookup(last, &v), TSK_NOT_FOUND);
              EXPECT_EQ(s->FSLookup(Key(40, KEY_XATTR_DIR, 0), &v), TSK_OK);
              return TSK_OK;
            }),
            TSK_OK);
}

TEST_F(SessionTest, CancelLeavesTheSharedCachesAsTheyWere) {
  ASSERT_EQ(InLive([&](Session* s) { return s->FSInsertRange(Key(50, KEY_STAT, 0), StatVal(5)); }),
            TSK_OK);
  // Taken after the first commit, so the dump is not empty and a cancelled delete of object 50
  // could show in it.
  const std::string before = SharedBytes();
  const uint32_t inFlight = llog()->inFlightCount();
  // Makes one change of each kind the session offers here: file system, references, quota,
  // counters and the deletion of the very snapshot it is at. All of them succeed, and the failure
  // returned at the end cancels them together.
  EXPECT_EQ(InLive([&](Session* s) {
              EXPECT_EQ(s->FSInsertRange(Key(51, KEY_STAT, 0), StatVal(6)), TSK_OK);
              EXPECT_EQ(s->FSDeleteRange(Key(50, 0, 0), Key(51, 0, 0)), TSK_OK);
              EXPECT_EQ(s->RefAdjustRange(dataStore(), {5000, 8}, 1), TSK_OK);
              EXPECT_EQ(s->SetQuota(vol_, 1 << 20), TSK_OK);
              EXPECT_EQ(s->SnapCacheUpdateCounts(vol_, 0, 3, 4, false, nullptr), TSK_OK);
              EXPECT_EQ(VolSnapView(s).DeleteSnapshot(vol_, 0), TSK_OK);
              return TSK_FAILURE;
            }),
            TSK_FAILURE);
  // Compared byte by byte, so even an entry that was split or merged without changing any lookup
  // would be noticed.
  EXPECT_EQ(SharedBytes(), before);
  EXPECT_EQ(llog()->inFlightCount(), inFlight);
  // Starts at 7, so the 0 at the end must have been written by GetQuota, and the cancelled 1 << 20
  // is gone.
  uint64_t quota = 7;
  EXPECT_EQ(InLive([&](Session* s) {
              KOLMFileSysTreeVal v;
              EXPECT_EQ(s->FSLookup(Key(50, KEY_STAT, 0), &v), TSK_OK);
              EXPECT_EQ(s->FSLookup(Key(51, KEY_STAT, 0), &v), TSK_NOT_FOUND);
              return s->GetQuota(vol_, &quota);
            }),
            TSK_OK);
  EXPECT_EQ(quota, 0u);
}

TEST_F(SessionTest, QuotaSetAndCancelled) {
  uint64_t q = 0;
  ASSERT_EQ(InLive([&](Session* s) { return s->SetQuota(vol_, 1000); }), TSK_OK);
  EXPECT_EQ(InLive([&](Session* s) {
              EXPECT_EQ(s->SetQuota(vol_, 2000), TSK_OK);
              EXPECT_EQ(s->GetQuota(vol_, &q), TSK_OK);
              // The session sees its own 2000, while after the cancel the committed 1000 is back.
              EXPECT_EQ(q, 2000u);
              return TSK_ABORTED;
            }),
            TSK_ABORTED);
  ASSERT_EQ(InLive([&](Session* s) { return s->GetQuota(vol_, &q); }), TSK_OK);
  EXPECT_EQ(q, 1000u);
  // A volume without a record is an error and not a quota of 0, which stands for no quota.
  EXPECT_EQ(InLive([&](Session* s) { return s->GetQuota(Uuid(9, 9), &q); }), TSK_NOT_FOUND);
}

TEST_F(SessionTest, CountersAndTheQuotaBlockCount) {
  ASSERT_EQ(InLive([&](Session* s) {
              // The two numbers after the snapshot id are changes to the object and block counts,
              // not new totals. This one adds 100 blocks.
              return s->SnapCacheUpdateCounts(vol_, 0, 0, 100, false, nullptr);
            }),
            TSK_OK);
  uint64_t objects = 0, blocks = 0, shared = 0;
  ASSERT_EQ(InLive([&](Session* s) {
              EXPECT_EQ(s->SnapCacheUpdateCounts(vol_, 0, 1, 8, false, nullptr), TSK_OK);
              // The committed 100 plus the 8 added here. quotaBlocks holds the total reached by
              // growth, which is what the quota is checked against.
              EXPECT_EQ(s->quotaBlocks, 108u);
              // The session sees its own growth.
              EXPECT_EQ(s->SnapCacheGetCounts(vol_, 0, &objects, &blocks, &shared), TSK_OK);
              EXPECT_EQ(blocks, 108u);
              EXPECT_EQ(s->SnapCacheUpdateCounts(vol_, 0, 0, -3, false, nullptr), TSK_OK);
              EXPECT_EQ(s->quotaBlocks, 108u);  // shrinking leaves it
              // The state changes, the counters stay.
              EXPECT_EQ(s->SnapCacheSetState(vol_, 0, 0xf1), TSK_OK);
              return TSK_OK;
            }),
            TSK_OK);
  KOLMVolSnapTreeValSnapInfo info;
  ASSERT_EQ(InLive([&](Session* s) {
              EXPECT_EQ(s->SnapCacheGetCounts(vol_, 0, &objects, &blocks, &shared), TSK_OK);
              return VolSnapView(s).LookupSnapshot(vol_, 0, &info);
            }),
            TSK_OK);
  // 100 + 8 - 3 = 105. The state change in the same session did not set the counters back.
  EXPECT_EQ(blocks, 105u);
  EXPECT_EQ(objects, 1u);
  EXPECT_EQ(shared, 0u);
  EXPECT_EQ(info.state, 1u);
  EXPECT_EQ(info.fsTreeAddr, root_);
  EXPECT_EQ(InLive([&](Session* s) {
              // Snapshot 4 has no record, and a counter update does not create one.
              return s->SnapCacheUpdateCounts(vol_, 4, 1, 1, false, nullptr);
            }),
            TSK_NOT_FOUND);
}

// The quota check of End: the bytes the snapshot reaches against the quota,
// unless they exceed the data payload.
TEST_F(SessionTest, QuotaCheckAtEnd) {
  const uint64_t blk = llog()->DataBlkSize();
  // Kept so that the payload size changed for this test can be put back further down.
  const uint64_t payload = server()->GetDataPayloadSize();
  server()->SetDataPayloadSize(1000 * blk);
  // A quota of exactly one block, with a payload of 1000 blocks, so that small counts are taken as
  // real use.
  ASSERT_EQ(InLive([&](Session* s) { return s->SetQuota(vol_, blk); }), TSK_OK);
  const std::string before = SharedBytes();
  EXPECT_EQ(InLive([&](Session* s) {
              EXPECT_EQ(s->FSInsertRange(Key(60, KEY_STAT, 0), StatVal(1)), TSK_OK);
              // The update returns TSK_OK for 2 blocks, and it is End that finds 2 above the quota
              // of 1. The insert made before it is cancelled as well, as the unchanged dump shows.
              return s->SnapCacheUpdateCounts(vol_, 0, 1, 2, false, nullptr);
            }),
            TSK_QUOTA_EXCEEDED);
  EXPECT_EQ(SharedBytes(), before);
  // Exactly at the quota is fine.
  EXPECT_EQ(InLive([&](Session* s) {
              // The refused session left the count at 0, so this makes 1 block, equal to the
              // quota. Only more than the quota is refused.
              return s->SnapCacheUpdateCounts(vol_, 0, 0, 1, false, nullptr);
            }),
            TSK_OK);
  // A figure beyond the data payload is no real use and is not refused.
  server()->SetDataPayloadSize(blk);
  // The count becomes 2 blocks, over the quota of 1 but also over the payload of one block, so the
  // check lets it pass.
  EXPECT_EQ(InLive([&](Session* s) {
              return s->SnapCacheUpdateCounts(vol_, 0, 0, 1, false, nullptr);
            }),
            TSK_OK);
  server()->SetDataPayloadSize(payload);
  // Without a quota nothing is refused.
  ASSERT_EQ(InLive([&](Session* s) { return s->SetQuota(vol_, 0); }), TSK_OK);
  EXPECT_EQ(InLive([&](Session* s) {
              return s->SnapCacheUpdateCounts(vol_, 0, 0, 1000, false, nullptr);
            }),
            TSK_OK);
}

TEST_F(SessionTest, ObjectIds) {
  std::vector<uint64_t> ids;
  ASSERT_EQ(InLive([&](Session* s) {
              for (int i = 0; i < 3; i++) {
                uint64_t id = 0;
                // With the flag set, the update also hands out an object id through the last
                // argument.
                const TSK_ReturnStatus st = s->SnapCacheUpdateCounts(vol_, 0, 1, 0, true, &id);
                if (st != TSK_OK) return st;
                ids.push_back(id);
              }
              return TSK_OK;
            }),
            TSK_OK);
  // A new snapshot record starts at 5, and after 6 the numbers 7 to 19 are passed over.
  EXPECT_EQ(ids, (std::vector<uint64_t>{5, 6, 20}));
  // Handed out outside the session: a cancel does not give an id back.
  uint64_t id = 0;
  EXPECT_EQ(InLive([&](Session* s) {
              EXPECT_EQ(s->SnapCacheUpdateCounts(vol_, 0, 1, 0, true, &id), TSK_OK);
              return TSK_ABORTED;
            }),
            TSK_ABORTED);
  // The cancelled session used up 21, so the next id is 22. A gap in the numbers is accepted; the
  // same id given out twice would not be.
  EXPECT_EQ(id, 21u);
  OnFiber([&] {
    EXPECT_EQ(llog()->AllocObjId(vol_, 0, &id), TSK_OK);
    EXPECT_EQ(id, 22u);
    // A snapshot without a record: no id and no record.
    EXPECT_EQ(llog()->AllocObjId(vol_, 8, &id), TSK_NOT_FOUND);
  });
  // Confirms that the failed AllocObjId did not make a record for snapshot 8. The lookup needs no
  // output when only presence is asked.
  EXPECT_EQ(InLive([&](Session* s) { return VolSnapView(s).LookupSnapshot(vol_, 8, nullptr); }),
            TSK_NOT_FOUND);
}

// A volume made in the session itself hands out ids from the session's own
// record: 3 up, 7 becoming 20, and the record commits with the next id; a
// cancelled one leaves nothing.
TEST_F(SessionTest, ObjectIdsOfAnUncommittedVolume) {
  ZARNUUID fresh = vol_;
  // Flips some bits of the second word, which gives an id that differs from vol_ and has no
  // records yet.
  fresh.words[1] ^= 0x55;
  // The cancelled run goes first. If it left a record or a counter behind, the second run, with
  // the same volume, would not start at 3 again.
  for (const bool commit : {false, true}) {
    std::vector<uint64_t> ids;
    const uint64_t root = NewFSTree();
    OnFiber([&] {
      Session s;
      ASSERT_EQ(KOLMInitLogicalTxn(llog(), Op::CREATE_VOLUME, &s, 0), TSK_OK);
      VolSnapView view(&s);
      KOLMVolSnapTreeValVolInfo vi;
      VolSnapView::InitVolume(&vi, fresh, "fresh", 0, "");
      TSK_ReturnStatus st = view.UpdateVolume(vi, true);
      KOLMVolSnapTreeValSnapInfo si;
      VolSnapView::InitSnapshot(&si, fresh, 0, root);
      // Replaces the start value set by InitSnapshot, so the ids can be seen to come from this
      // uncommitted record.
      si.nextObjId = 3;
      if (st == TSK_OK) st = view.UpdateSnapshot(si, true);
      // Five ids starting at 3 are 3, 4, 5 and 6, and then 20 in place of 7.
      for (int i = 0; i < 5 && st == TSK_OK; i++) {
        uint64_t id = 0;
        st = s.SnapCacheUpdateCounts(fresh, 0, 1, 0, true, &id);
        ids.push_back(id);
      }
      EXPECT_EQ(s.End(commit ? st : TSK_ABORTED), commit ? TSK_OK : TSK_ABORTED);
    });
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 4, 5, 6, 20})) << commit;
  }
  KOLMVolSnapTreeValSnapInfo live;
  ASSERT_EQ(InLive([&](Session* s) { return VolSnapView(s).LookupSnapshot(fresh, 0, &live); }),
            TSK_OK);
  // One past the last id handed out, 20. It is committed with the record, together with the 5
  // objects counted.
  EXPECT_EQ(live.nextObjId, 21u);
  EXPECT_EQ(live.numObjs, 5);
  uint64_t id = 0;
  OnFiber([&] { EXPECT_EQ(llog()->AllocObjId(fresh, 0, &id), TSK_OK); });
  // Allocation outside the session goes on from the committed record and repeats none of the
  // session's ids.
  EXPECT_EQ(id, 21u);
}

// At a snapshot other than the live one, changes that cannot be kept are
// refused read-only; a snapshot's delete commits its catalogue changes.
TEST_F(SessionTest, ChangesAtASnapshot) {
  const uint64_t root5 = NewFSTree();
  OnFiber([&] {
    Session s;
    ASSERT_EQ(KOLMInitLogicalTxn(llog(), Op::SNAPSHOT_VOLUME, &s, 0), TSK_OK);
    KOLMVolSnapTreeValSnapInfo si;
    // Snapshot 5 gets its record in a session of its own, so that the later ones can be opened at
    // it.
    VolSnapView::InitSnapshot(&si, vol_, 5, root5);
    EXPECT_EQ(VolSnapView(&s).UpdateSnapshot(si, true), TSK_OK);
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
  });
  const std::string before = SharedBytes();
  EXPECT_EQ(InSession(5, Op::UNSPECIFIED,
                      [&](Session* s) { return s->FSInsertRange(Key(70, KEY_STAT, 0), StatVal(1)); }),
            TSK_READ_ONLY);
  EXPECT_EQ(InSession(5, Op::UNSPECIFIED,
                      [&](Session* s) { return s->RefAdjustRange(dataStore(), {7000, 2}, 1); }),
            TSK_READ_ONLY);
  EXPECT_EQ(InSession(5, Op::DELETE_SNAPSHOT,
                      [&](Session* s) {
                        // The insert is accepted at first. The same SnapCacheSetState goes through
                        // further down without an insert before it, so it is this file system
                        // change that makes the session end read-only.
                        EXPECT_EQ(s->FSInsertRange(Key(70, KEY_STAT, 0), StatVal(1)), TSK_OK);
                        return s->SnapCacheSetState(vol_, 5, 1);
                      }),
            TSK_READ_ONLY);
  EXPECT_EQ(SharedBytes(), before);
  // Reading at a snapshot is fine.
  EXPECT_EQ(InSession(5, Op::UNSPECIFIED, [&](Session* s) {
              KOLMFileSysTreeVal v;
              // A lookup changes nothing, so the session can commit, and key 70 is absent because
              // the refused inserts were dropped.
              EXPECT_EQ(s->FSLookup(Key(70, KEY_STAT, 0), &v), TSK_NOT_FOUND);
              return TSK_OK;
            }),
            TSK_OK);
  EXPECT_EQ(InSession(5, Op::DELETE_SNAPSHOT,
                      [&](Session* s) {
                        // The same kind of reference change was refused above under
                        // Op::UNSPECIFIED. Deleting a snapshot has to drop its references, so with
                        // this op it is kept.
                        EXPECT_EQ(s->RefAdjustRange(dataStore(), {7000, 2}, -1), TSK_OK);
                        return s->SnapCacheSetState(vol_, 5, 1);
                      }),
            TSK_OK);
  KOLMVolSnapTreeValSnapInfo info;
  ASSERT_EQ(InLive([&](Session* s) { return VolSnapView(s).LookupSnapshot(vol_, 5, &info); }),
            TSK_OK);
  EXPECT_EQ(info.state, 1u);
}

// A commit reaches the shared caches at once and, after a flush, the trees;
// the volume deleted after its last snapshot in one session is gone from
// both, and the next UUID's volume stays.
TEST_F(SessionTest, CommitsReachTheSharedCachesAndTheTrees) {
  // One above vol_ in the last word, the closest following key. A delete or lookup that ran past
  // its volume would hit it.
  const ZARNUUID next = Uuid(vol_.words[0], vol_.words[1] + 1);
  const ZARNUUID doomed = Uuid(0x77, 0x88), afterDoomed = Uuid(0x77, 0x89);
  ASSERT_EQ(MakeVolume(next, {{0, NewFSTree()}}), TSK_OK);
  // Snapshots 0 and 2 with a gap between them, both of which must be gone before the volume can be
  // deleted.
  ASSERT_EQ(MakeVolume(doomed, {{0, NewFSTree()}, {2, NewFSTree()}}), TSK_OK);
  ASSERT_EQ(MakeVolume(afterDoomed, {{0, NewFSTree()}}), TSK_OK);
  ASSERT_EQ(InLive([&](Session* s) { return s->FSInsertRange(Key(80, KEY_STAT, 0), StatVal(88)); }),
            TSK_OK);
  std::shared_ptr<KOLMFileSysTree> tree = OpenFSTree(root_);
  OnFiber([&] {
    const KOLMFSExtentCache::Key k{vol_, 0, Key(80, KEY_STAT, 0)};
    KOLMFileSysInterval i;
    // Read before any flush: the record is already in the shared cache when the commit has
    // returned.
    EXPECT_EQ(llog()->shared().fs.Lookup(k, tree, &i), TSK_OK);
    EXPECT_EQ(StatSize(i.value), 88u);
  });
  OnFiber([&] {
    Session s;
    ASSERT_EQ(KOLMInitLogicalTxn(llog(), Op::DELETE_VOLUME, &s, 0), TSK_OK);
    VolSnapView v(&s);
    // Refused while snapshots remain. The refusal changes nothing and does not spoil the session,
    // and the later attempt succeeds because it sees the session's own snapshot deletions.
    EXPECT_EQ(v.DeleteVolume(doomed), TSK_NOT_EMPTY);
    EXPECT_EQ(v.DeleteSnapshot(doomed, 0), TSK_OK);
    EXPECT_EQ(v.DeleteSnapshot(doomed, 2), TSK_OK);
    EXPECT_EQ(v.DeleteVolume(doomed), TSK_OK);
    EXPECT_EQ(s.End(TSK_OK), TSK_OK);
  });
  OnFiber([&] { ASSERT_EQ(llog()->Flush(false, false), TSK_OK); });
  OnFiber([&] {
    // After the flush the shared caches hold nothing, so the values checked from here on can only
    // come from the trees.
    EXPECT_EQ(llog()->shared().fs.size(), 0u);
    EXPECT_EQ(llog()->shared().volSnap.size(), 0u);
  });
  uint64_t size = 0;
  OnFiber([&] { EXPECT_EQ(ReadStat(tree, 80, &size), TSK_OK); });
  EXPECT_EQ(size, 88u);
  // The catalogue tree itself.
  OnFiber([&] {
    KOLMVolSnapTree* vs = metaStore()->Tree<KOLMVolSnapTree>();
    // A read-only physical transaction: the catalogue is read below the logical layer, where no
    // cached change can hide a record that was not written.
    KOLMPhysicalTxn ro(server()->GetPhysicalLog(), false, KOLMDefaultPagesPerROTxn, true);
    KOLMVolSnapTreeKey k;
    KOLMVolSnapTreeVal val;
    // Looks in the range from the key to its successor, which leaves room for this key only, and
    // still compares the key that was found.
    auto has = [&](const KOLMVolSnapTreeKey& key) {
      KOLMVolSnapTreeKey after;
      EXPECT_TRUE(KOLMVolSnapCacheNS::BTreeGrouping::Successor(key, &after));
      return vs->LookupRange(&ro, key, after, &k, &val) == TSK_OK && k == key;
    };
    using KOLMVolSnapTreeNS::SnapshotKey;
    using KOLMVolSnapTreeNS::VolumeKey;
    // The volume and both its snapshots are deleted in the tree itself, while the neighbouring
    // volumes checked next have kept their records.
    EXPECT_FALSE(has(VolumeKey(doomed)));
    EXPECT_FALSE(has(SnapshotKey(doomed, 0)));
    EXPECT_FALSE(has(SnapshotKey(doomed, 2)));
    EXPECT_TRUE(has(VolumeKey(afterDoomed)));
    EXPECT_TRUE(has(SnapshotKey(afterDoomed, 0)));
    EXPECT_TRUE(has(VolumeKey(next)));
    EXPECT_TRUE(has(SnapshotKey(vol_, 0)));
  });
}

TEST_F(SessionTest, SharedRangesOfAnExtent) {
  OnFiber([&] {
    // The first call gives blocks 9000 to 9003 one reference each and the second adds one to 9002
    // and 9003, so the counts are 1, 1, 2, 2.
    EXPECT_EQ(Commit([&](Txn* t) { return AddRef(t, 9000, 4, 1); }), TSK_OK);
    EXPECT_EQ(Commit([&](Txn* t) { return AddRef(t, 9002, 2, 1); }), TSK_OK);
  });
  ASSERT_EQ(InLive([&](Session* s) {
              std::vector<KOLMFileSysExt> out;
              bool truncated = false;
              // File block 100 lies at block 9000. The shared part begins two blocks in, so the
              // answer is file block 102 at block 9002, two blocks long.
              EXPECT_EQ(s->RefMapSharedOnly(dataStore(), 100, 9000, 4, 8, &out, &truncated), TSK_OK);
              EXPECT_FALSE(truncated);
              EXPECT_EQ(out.size(), 1u);
              // EXPECT does not stop the test, so out[0] is read only if there is an element.
              if (!out.empty()) {
                EXPECT_EQ(out[0].fileBlk, 102u);
                EXPECT_EQ(out[0].blk, 9002u);
                EXPECT_EQ(out[0].length(), 2u);
              }
              out.clear();
              // Blocks 9000 and 9001 have a single reference each, so nothing is reported.
              EXPECT_EQ(s->RefMapSharedOnly(dataStore(), 100, 9000, 2, 8, &out, &truncated), TSK_OK);
              EXPECT_TRUE(out.empty());
              // With room for no result the shared part cannot be returned. truncated tells the
              // caller that the empty list does not mean "nothing shared".
              EXPECT_EQ(s->RefMapSharedOnly(dataStore(), 100, 9000, 4, 0, &out, &truncated), TSK_OK);
              EXPECT_TRUE(truncated);
              EXPECT_TRUE(out.empty());
              // An extent of length 0 is refused as a bad parameter and not taken as a change of
              // nothing. The session can still end with TSK_OK.
              EXPECT_EQ(s->RefAdjustRange(dataStore(), {9000, 0}, 1), TSK_BAD_PARAM);
              return TSK_OK;
            }),
            TSK_OK);
}

}  // namespace
