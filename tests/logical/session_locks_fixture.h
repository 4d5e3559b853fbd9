// Sessions of one server for the node-lock and tag tests: a volume with a live
// subvolume and a snapshot kSnap, each with its own file-system tree, whose
// nodes 1 .. n have STAT records (size = object id).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/runtime/clock.h"
#include "kolm/storage/fs_node_cache.h"
#include "tests/logical/llog_fixture.h"

class SessionLocksTest : public LLogTest {
 protected:
  using Session = KOLMLogical::Session;
  using Entry = KOLMFSNodeCache::Entry;
  using LockEntry = Session::LockEntry;
  static constexpr uint64_t kSnap = 3;

  void SetUp() override {
    LLogTest::SetUp();
    CreateStore();
    liveRoot_ = NewFSTree(&liveTree_);
    snapRoot_ = NewFSTree(&snapTree_);
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      Session s;
      status = KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::UNSPECIFIED, &s, 0);
      KOLMVolSnapTreeNS::VolSnapView v(&s);
      KOLMVolSnapTreeValVolInfo vi;
      KOLMVolSnapTreeNS::VolSnapView::InitVolume(&vi, volume_, "v", 0, "");
      if (status == TSK_OK) {
        status = v.UpdateVolume(vi, true);
      }
      for (auto [id, root] : {std::pair{uint64_t{0}, liveRoot_}, std::pair{kSnap, snapRoot_}}) {
        KOLMVolSnapTreeValSnapInfo si;
        KOLMVolSnapTreeNS::VolSnapView::InitSnapshot(&si, volume_, id, root);
        if (status == TSK_OK) {
          status = v.UpdateSnapshot(si, true);
        }
      }
      status = s.End(status);
    });
    ASSERT_EQ(status, TSK_OK);
  }

  // Nodes 1 .. n with a STAT record (size: the object id) at the live
  // subvolume and at snapshot kSnap.
  void MakeNodes(uint64_t n) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status = Commit([&](KOLMLogical::Txn* t) {
        for (uint64_t id = 1; id <= n; id++) {
          TSK_ReturnStatus s = InsertStat(t, liveTree_, id, id, 0);
          if (s == TSK_OK) {
            s = InsertStat(t, snapTree_, id, id, kSnap);
          }
          if (s != TSK_OK) {
            return s;
          }
        }
        return TSK_OK;
      });
    });
    ASSERT_EQ(status, TSK_OK);
  }
  // Begins `s` at `snap` of the volume. On a fiber.
  TSK_ReturnStatus Begin(Session* s, uint64_t snap = 0) {
    const TSK_ReturnStatus status =
        KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume_, snap, s, 0);
    EXPECT_EQ(status, TSK_OK);
    return status;
  }
  // Begins `s` without a current snapshot. On a fiber.
  void BeginNoSnapshot(Session* s) {
    EXPECT_EQ(KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::UNSPECIFIED, s, 0),
              TSK_OK);
  }
  // The STAT record a new transaction sees for the node. On a fiber.
  bool CommittedStat(uint64_t snap, uint64_t objId, KOLMFileSysTreeVal* out) {
    KOLMLogical::Txn txn;
    txn.Init(llog(), server()->GetPhysicalLog(), KOLMLogical::TxnConfig());
    return llog()->Lookup(&txn, {volume_, snap, StatKey(objId)},
                          snap == 0 ? liveTree_ : snapTree_, out) == TSK_OK;
  }
  uint64_t CommittedSize(uint64_t snap, uint64_t objId) {
    KOLMFileSysTreeVal v;
    return CommittedStat(snap, objId, &v) ? StatSize(v) : ~0ULL;
  }
  KOLMFSNodeCacheKey Key(uint64_t objId, uint64_t snap = 0) const {
    return KOLMFSNodeCacheKey{volume_, snap, objId};
  }
  KOLMFSNodeCache* nodes() { return llog()->GetFSNodes(); }

  static const LockEntry* Held(const Session& s, const KOLMFSNodeCacheKey& key) {
    auto it = s.lockTable.find(key);
    return it == s.lockTable.end() ? nullptr : &it->second;
  }
  static bool HeldExclusive(Entry* e) {
    KOLMMutexGuard g(e->lock);
    return (e->state & KOLMCacheCore::kHasWt) != 0;
  }
  static uint64_t Readers(Entry* e) {
    KOLMMutexGuard g(e->lock);
    return Entry::Readers(e->state);
  }

  // A fiber on `manager`, 1 to 7 (manager 0 is the test's thread, which does not run fibers).
  template <typename F>
  static KOLMFiber* Spawn(int manager, F fn, const char* name = "locks-test") {
    return KOLMFiber_CreateOn(manager, std::move(fn), name);
  }

  // `fibers` sessions lock random triples of nodes 1 .. `numNodes` (repeats allowed), in
  // random order, all exclusive, for `msec`, each holding them a moment: none may hang, and no
  // node is ever held by two of them.
  void RandomTriples(int fibers, uint64_t numNodes, uint64_t msec) {
    MakeNodes(numNodes);
    OnFiber([&] {
      std::vector<std::atomic<int>> owner(numNodes + 1);
      std::atomic<uint64_t> rounds{0};
      std::atomic<int> finished{0};
      std::atomic<bool> overlap{false};
      const uint64_t deadline = KOLMGetTimeSteadyNanoSec() + msec * 1000000ULL;
      std::vector<KOLMFiber*> all;
      for (int f = 0; f < fibers; f++) {
        all.push_back(Spawn(1 + f % 7, [&, f] {
          std::mt19937_64 rng(f + 1);
          while (KOLMGetTimeSteadyNanoSec() < deadline) {
            Session s;
            if (Begin(&s) != TSK_OK) {
              s.End(TSK_IO_ERROR);
              break;
            }
            std::vector<uint64_t> ids;
            for (int i = 0; i < 3; i++) {
              ids.push_back(1 + rng() % numNodes);
            }
            std::vector<Entry*> entries;
            if (s.FSGetAllExcl(ids, &entries, false) != TSK_OK) {
              ADD_FAILURE() << "FSGetAllExcl failed";
              s.End(TSK_IO_ERROR);
              break;
            }
            for (uint64_t id : ids) {
              int expect = 0;
              if (!owner[id].compare_exchange_strong(expect, f + 1) && expect != f + 1) {
                overlap = true;
              }
            }
            KOLMFiber_Usleep(rng() % 50);
            for (uint64_t id : ids) {
              owner[id].store(0);
            }
            EXPECT_EQ(s.End(TSK_OK), TSK_OK);
            rounds++;
          }
          finished++;
        }));
      }
      // A hang shows as sessions that never finish.
      EXPECT_TRUE(WaitUntil([&] { return finished.load() == fibers; }));
      for (KOLMFiber* f : all) {
        f->Join();
      }
      EXPECT_FALSE(overlap.load());
      EXPECT_GT(rounds.load(), static_cast<uint64_t>(fibers));
    });
  }

  ZARNUUID volume_ = TestVolume();
  uint64_t liveRoot_ = 0;
  uint64_t snapRoot_ = 0;
  std::shared_ptr<KOLMFileSysTree> liveTree_;
  std::shared_ptr<KOLMFileSysTree> snapTree_;
};
