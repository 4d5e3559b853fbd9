// Request tags: saved outcomes through commit and restart, claims, untagged
// clients, and failures that must not let a tagged request run twice.
#include <vector>

#include "kolm/logical/cache_groupings.h"
#include "tests/logical/session_locks_fixture.h"

namespace {

using KOLMLogical::Session;

// Builds on the lock tests' fixture for its sessions and nodes. The helpers each run in a session
// of their own, so Lookup reports what earlier sessions committed and not what an open one has
// pending.
class SessionTagsTest : public SessionLocksTest {
 protected:
  // n is ORed into the low bits of a fixed word, so different values below 2^48 give different
  // clients.
  static ZARNUUID Client(uint64_t n) { return ZARNUUID{{0xc11e000000000000ULL | n, 0x77}}; }

  // Runs `fn` in a session at the live subvolume and ends it with fn's status.
  TSK_ReturnStatus InSession(const std::function<TSK_ReturnStatus(Session*)>& fn) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      Session s;
      status = Begin(&s);
      if (status == TSK_OK) {
        status = fn(&s);
      }
      // End runs even when Begin failed, and its answer replaces the status. A function that
      // returned TSK_OK can thus still yield a failure that arose at the commit.
      status = s.End(status);
    });
    return status;
  }
  // The starting values are marks: a result that still reads 1111 or 2222 after a lookup was not
  // written by it.
  struct Answer {
    bool found = false;
    TSK_ReturnStatus saved = 0xdead;
    uint64_t r0 = 1111;
    uint64_t r1 = 2222;
  };
  // The session ends with TSK_OK whether or not the tag is there. Whether it was found is reported
  // in the answer alone.
  Answer Lookup(const ZARNUUID& client, uint16_t tag) {
    Answer a;
    EXPECT_EQ(InSession([&](Session* s) {
                a.found = s->LookupTag(client, tag, &a.saved, &a.r0, &a.r1);
                return TSK_OK;
              }),
              TSK_OK);
    return a;
  }
  // Returns nothing because a gtest ASSERT needs a void function. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  void Save(const ZARNUUID& client, uint16_t tag, TSK_ReturnStatus status, uint64_t r0,
            uint64_t r1) {
    ASSERT_EQ(InSession([&](Session* s) {
                EXPECT_TRUE(s->SaveTag(client, tag, status, &r0, &r1));
                return TSK_OK;
              }),
              TSK_OK);
  }
};

TEST_F(SessionTagsTest, ASavedOutcomeIsAnsweredAfterCommitCrashAndRestart) {
  Save(Client(1), 5, TSK_OK, 7, 9);
  // A failure is saved with results 7 and 9 as well, so that the lookups can show they are held
  // back.
  Save(Client(1), 6, 0x0bad0003, 7, 9);
  // Committed; after a crash (the journal replayed); after a clean restart.
  const char* const passes[] = {"committed", "after a crash", "after a clean restart"};
  // Pass 0 checks the committed state and then crashes the store, pass 1 checks the state after
  // that and restarts in the ordinary way, and pass 2 checks the last state and leaves the store
  // running.
  for (int pass = 0; pass < 3; pass++) {
    SCOPED_TRACE(passes[pass]);
    Answer ok = Lookup(Client(1), 5);
    EXPECT_TRUE(ok.found);
    EXPECT_EQ(ok.saved, TSK_OK);
    EXPECT_EQ(ok.r0, 7u);
    EXPECT_EQ(ok.r1, 9u);
    // A failed request's results are not handed out.
    Answer failed = Lookup(Client(1), 6);
    // A request that failed counts as found too, so a repeated request gets the old failure as its
    // answer.
    EXPECT_TRUE(failed.found);
    EXPECT_EQ(failed.saved, 0x0bad0003u);
    EXPECT_EQ(failed.r0, 1111u);
    EXPECT_EQ(failed.r1, 2222u);
    // Other tags and clients are unknown.
    EXPECT_FALSE(Lookup(Client(1), 7).found);
    // A tag belongs to its client: tag 5 of client 1 says nothing about tag 5 of client 2.
    EXPECT_FALSE(Lookup(Client(2), 5).found);
    if (pass < 2) {
      Restart(/*softCrash=*/pass == 0);
    }
  }
}

TEST_F(SessionTagsTest, ClaimedTagsAreGone) {
  Save(Client(1), 1, TSK_OK, 1, 1);
  Save(Client(1), 2, TSK_OK, 2, 2);
  Save(Client(1), 3, TSK_OK, 3, 3);
  // 9 was never saved: claiming it is no failure.
  EXPECT_EQ(InSession([&](Session* s) { return s->ClaimTags(Client(1), {1, 3, 9}); }), TSK_OK);
  // Tag 2 lies between the claimed 1 and 3 and must stay, so the claim has to remove single tags
  // and not the span from the lowest to the highest.
  EXPECT_FALSE(Lookup(Client(1), 1).found);
  EXPECT_TRUE(Lookup(Client(1), 2).found);
  EXPECT_FALSE(Lookup(Client(1), 3).found);
  Restart();
  // The claims were committed like any other change. A restart must not bring back the saved
  // outcomes.
  EXPECT_FALSE(Lookup(Client(1), 1).found);
  EXPECT_TRUE(Lookup(Client(1), 2).found);
  EXPECT_FALSE(Lookup(Client(1), 3).found);
  // A cancelled claim leaves the tag.
  EXPECT_EQ(InSession([&](Session* s) {
              // The claim itself succeeds. It is undone because the session then ends with
              // TSK_IO_ERROR.
              EXPECT_EQ(s->ClaimTags(Client(1), {2}), TSK_OK);
              return TSK_IO_ERROR;
            }),
            TSK_IO_ERROR);
  EXPECT_TRUE(Lookup(Client(1), 2).found);
}

TEST_F(SessionTagsTest, WithinOneSessionSavesAndClaimsAreSeen) {
  EXPECT_EQ(InSession([&](Session* s) {
              TSK_ReturnStatus saved = 0;
              const uint64_t r = 4;
              EXPECT_TRUE(s->SaveTag(Client(3), 8, TSK_OK, &r, nullptr));
              // r1 starts at 99 so that the 0 read below is known to come from the lookup.
              uint64_t r0 = 0, r1 = 99;
              EXPECT_TRUE(s->LookupTag(Client(3), 8, &saved, &r0, &r1));
              EXPECT_EQ(r0, 4u);
              EXPECT_EQ(r1, 0u);  // a null result is saved as 0
              // Null outputs are allowed.
              EXPECT_TRUE(s->LookupTag(Client(3), 8, &saved, nullptr, nullptr));
              KOLMTagTreeVal val;
              // Here a tag that is present is answered with TSK_EXISTS, not TSK_OK. The value is
              // optional, and both forms see the save of the session passed in before it is
              // committed.
              EXPECT_EQ(llog()->LookupTag(s, Client(3), 8, nullptr), TSK_EXISTS);
              EXPECT_EQ(llog()->LookupTag(s, Client(3), 8, &val), TSK_EXISTS);
              EXPECT_EQ(val, KOLMTagTreeVal::Make(TSK_OK, 4, 0));
              EXPECT_EQ(s->ClaimTags(Client(3), {8}), TSK_OK);
              // The claim hides the session's own save at once, both from the session's lookup and
              // from the log's.
              EXPECT_FALSE(s->LookupTag(Client(3), 8, &saved, &r0, &r1));
              EXPECT_EQ(llog()->LookupTag(s, Client(3), 8, &val), TSK_NOT_FOUND);
              return TSK_OK;
            }),
            TSK_OK);
  // Saved and claimed in the same session, the tag leaves nothing behind after the commit.
  EXPECT_FALSE(Lookup(Client(3), 8).found);
}

TEST_F(SessionTagsTest, AnUntaggedClientIsNeverSaved) {
  // A default-constructed id is what an untagged client carries.
  const ZARNUUID none;
  EXPECT_EQ(InSession([&](Session* s) {
              // True does not mean that something was stored. The request may go on, and the empty
              // tag cache after it shows that nothing is kept for this client.
              EXPECT_TRUE(s->SaveTag(none, 1, TSK_OK, nullptr, nullptr));
              EXPECT_EQ(s->cache.tag.size(), 0u);
              TSK_ReturnStatus saved = 0;
              EXPECT_FALSE(s->LookupTag(none, 1, &saved, nullptr, nullptr));
              return TSK_OK;
            }),
            TSK_OK);
  EXPECT_FALSE(Lookup(none, 1).found);
}

TEST_F(SessionTagsTest, AFailedLookupAnswersWithItsFailure) {
  // The first of two definitions of this tag, committed and therefore below the next session's own
  // cache.
  Save(Client(4), 2, TSK_OK, 5, 6);
  EXPECT_EQ(InSession([&](Session* s) {
              // The same tag in the session and below it cannot be told apart: a look-up
              // failure that must not read as "absent".
              const KOLMTagExtentCache::Key key{metaStore()->GetUUID(),
                                                KOLMTagTreeKey::Make(Client(4), 2)};
              // Put into the session's cache directly and not through SaveTag, which makes a
              // second definition of a tag that already exists below.
              EXPECT_EQ(s->cache.tag.InsertInterval(
                            key,
                            KOLMTagInterval::Defined(key.treeKey,
                                                     KOLMTagTreeVal::Make(TSK_OK, 1, 1)),
                            metaStore()->Tree<KOLMTagTree>()),
                        TSK_OK);
              // Starts as true, so the false checked later must have been written by the failing
              // call.
              bool found = true;
              TSK_ReturnStatus saved = 0;
              uint64_t r0 = 0;
              const TSK_ReturnStatus st =
                  s->LookupTagStatus(Client(4), 2, &found, &saved, &r0, nullptr);
              EXPECT_NE(st, TSK_OK);
              EXPECT_NE(st, TSK_NOT_FOUND);
              EXPECT_FALSE(found);
              // LookupTag has no status to return, so it reports the failure as a found tag whose
              // saved outcome is that failure. Answering "not found" would let the caller run the
              // request a second time.
              EXPECT_TRUE(s->LookupTag(Client(4), 2, &saved, &r0, nullptr));
              EXPECT_EQ(saved, st);
              EXPECT_EQ(r0, 0u);
              // Ends with a failure so that the doubled tag is not committed.
              return TSK_IO_ERROR;
            }),
            TSK_IO_ERROR);
}

TEST_F(SessionTagsTest, ARequestWhoseTagCannotBeSavedIsCancelled) {
  MakeNodes(1);
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    Session s;
    ASSERT_EQ(Begin(&s), TSK_OK);
    KOLMFSNodeCache::Entry* e = nullptr;
    ASSERT_EQ(s.FSGetExcl(1, &e, true), TSK_OK);
    // A change of the request itself, on a node marked dirty. Without the failure below, the
    // commit would write the 500.
    KOLMStoreLE64(s.lockTable.find(Key(1))->second.stat.bytes + KOLMFileSysTreeValStat::kSizeOffset,
                  500);
    // With 0 the next allocation of the extent caches fails, and -1 switches this off again. It is
    // limited to SaveTag, so that End and the later sessions can allocate.
    KOLMExtentCacheFailAllocsAfter(0);
    EXPECT_FALSE(s.SaveTag(Client(5), 1, TSK_OK, nullptr, nullptr));
    KOLMExtentCacheFailAllocsAfter(-1);
    // The caller passes TSK_OK and still gets TSK_NO_MEMORY: the session remembers that its tag
    // could not be saved and cancels.
    status = s.End(TSK_OK);
  });
  EXPECT_EQ(status, TSK_NO_MEMORY);
  // Neither the request's change nor its tag was committed.
  OnFiber([&] { EXPECT_EQ(CommittedSize(0, 1), 1u); });
  // If only the tag were missing, a repeat of the request would apply the change twice. Both have
  // to be absent.
  EXPECT_FALSE(Lookup(Client(5), 1).found);
}

}  // namespace
