// Access counts: the volume handle's reads and writes count per (volume,
// file); a volume's counts are stored into that volume when it has 200 files
// with counts or one file reaches 1024 accesses; a failed store is logged
// and drops the counts; and a store in progress does not hold up the
// accesses counted meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/fs_context.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/volume/vol_lib.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

constexpr uint32_t kFileMode = 0100644;
constexpr uint16_t kNoTag = 0xffff;

struct Counts {
  uint64_t reads = 0;
  uint64_t writes = 0;
  bool operator==(const Counts& o) const { return reads == o.reads && writes == o.writes; }
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.reads << " reads, " << c.writes << " writes";
}

class AccessCountTest : public VolRegistryTest {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    a_ = NewVolume("a");
    b_ = NewVolume("b");
    ASSERT_EQ(Open(a_, 0, &ha_), TSK_OK);
    ASSERT_EQ(Open(b_, 0, &hb_), TSK_OK);
  }
  void TearDown() override {
    if (server() != nullptr) {
      server()->SetAccessCountTakeHook(nullptr);
    }
    VolRegistryTest::TearDown();
  }
  void CloseHandles() override {
    ha_.Close();
    hb_.Close();
  }

  KOLMServer* srv() { return server(); }

  uint64_t MkFile(VolHandle& h, const std::string& name) {
    uint64_t id = 0;
    uint64_t ino = 0;
    EXPECT_EQ(Fiber([&] {
                return h.CreateFile(KOLM_ROOT_OBJ_ID, name.c_str(), 0, 0, kFileMode, ZARNUUID{},
                                    false, kNoTag, &id, &ino);
              }),
              TSK_OK)
        << name;
    return id;
  }
  static TSK_ReturnStatus ReadOn(VolHandle& h, uint64_t id) {
    char buf[16] = {};
    KOLMFileIOInfo io;
    io.length = sizeof buf;
    io.buffer = buf;
    uint64_t n = 0;
    return h.Read(id, &io, &n, false, false, false);
  }
  static TSK_ReturnStatus WriteOn(VolHandle& h, uint64_t id) {
    char byte = 'x';
    KOLMFileIOInfo io;
    io.length = 1;
    io.buffer = &byte;
    return h.Write(id, &io, false, false);
  }
  // The counts stored in the volume; TSK_NOT_FOUND without a record.
  TSK_ReturnStatus Stored(const ZARNUUID& volume, uint64_t id, Counts* counts) {
    return InVolumeSession(volume, [&](Session* s) {
      return KOLMGetAccessCount(s, id, &counts->reads, &counts->writes);
    });
  }
  Counts Pending(const ZARNUUID& volume, uint64_t id) {
    const KOLMFSContext::AccessCountMap pending = srv()->GetPendingAccessCounts(volume);
    auto it = pending.find(id);
    return it == pending.end() ? Counts{99, 99} : Counts{it->second.reads, it->second.writes};
  }

  ZARNUUID a_;
  ZARNUUID b_;
  VolHandle ha_;
  VolHandle hb_;
};

TEST_F(AccessCountTest, AnEntryCountsReadsAndAnyOtherKindAsWrites) {
  using T = KOLMServer::UpdateType;
  struct Step {
    uint64_t objId;
    T kind;
  };
  const Step steps[] = {
      {100, T::kRead},  {100, T::kWrite}, {100, static_cast<T>(7)},  // an entry's other kind
      {101, T::kWrite}, {101, T::kRead},  {102, static_cast<T>(7)},  // a new entry's: nothing
  };
  OnFiber([&] {
    for (const Step& s : steps) {
      srv()->UpdateAccessCount(s.objId, s.kind, a_);
    }
  });
  const std::map<uint64_t, Counts> want = {{100, {1, 2}}, {101, {1, 1}}, {102, {0, 0}}};
  for (const auto& [id, counts] : want) {
    EXPECT_EQ(Pending(a_, id), counts) << "object " << id;
  }
  EXPECT_EQ(srv()->NumPendingAccessCounts(a_), 3u);
  EXPECT_EQ(srv()->NumPendingAccessCounts(b_), 0u);
}

// 199 files read once each leave 199 entries; the 200th stores them all and
// leaves none. Another volume's counts stay where they are.
TEST_F(AccessCountTest, TheTwoHundredthFileStoresTheVolumesCounts) {
  const uint64_t inB = MkFile(hb_, "b-file");
  ASSERT_EQ(Fiber([&] { return ReadOn(hb_, inB); }), TSK_OK);
  std::vector<uint64_t> files;
  for (uint64_t i = 0; i < KOLMDefaultMaxAccessCountEntries; i++) {
    files.push_back(MkFile(ha_, "f" + std::to_string(i)));
  }
  ASSERT_EQ(Fiber([&] {
              for (size_t i = 0; i + 1 < files.size(); i++) {
                const TSK_ReturnStatus st = ReadOn(ha_, files[i]);
                if (st != TSK_OK) {
                  return st;
                }
              }
              return TSK_OK;
            }),
            TSK_OK);
  EXPECT_EQ(srv()->NumPendingAccessCounts(a_), 199u);
  Counts stored;
  EXPECT_EQ(Stored(a_, files[0], &stored), TSK_NOT_FOUND);

  ASSERT_EQ(Fiber([&] { return ReadOn(ha_, files.back()); }), TSK_OK);
  EXPECT_EQ(srv()->NumPendingAccessCounts(a_), 0u);
  for (uint64_t id : files) {
    ASSERT_EQ(Stored(a_, id, &stored), TSK_OK) << "object " << id;
    EXPECT_EQ(stored, (Counts{1, 0})) << "object " << id;
  }
  EXPECT_EQ(srv()->NumPendingAccessCounts(b_), 1u);
  EXPECT_EQ(Stored(b_, inB, &stored), TSK_NOT_FOUND);
}

// One file's reads and writes through the handle: nothing is stored after
// 1023 accesses, everything at the 1024th.
TEST_F(AccessCountTest, AMixOfReadsAndWritesIsStoredAtThe1024thAccess) {
  struct Case {
    const char* name;
    uint64_t writeEvery;  // the n-th access (from 1) is a write when n % writeEvery == 0
    Counts stored;
  };
  const Case cases[] = {
      {"1023 reads and a write", 1024, {1023, 1}},
      {"every third a write", 3, {683, 341}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = MkFile(ha_, c.name);
    auto access = [&](uint64_t n) {
      return n % c.writeEvery == 0 ? WriteOn(ha_, id) : ReadOn(ha_, id);
    };
    ASSERT_EQ(Fiber([&] {
                for (uint64_t n = 1; n < KOLMDefaultMaxAccessCountUpdates; n++) {
                  const TSK_ReturnStatus st = access(n);
                  if (st != TSK_OK) {
                    return st;
                  }
                }
                return TSK_OK;
              }),
              TSK_OK);
    const Counts before = Pending(a_, id);
    EXPECT_EQ(before.reads + before.writes, 1023u) << before;
    Counts stored;
    EXPECT_EQ(Stored(a_, id, &stored), TSK_NOT_FOUND);

    ASSERT_EQ(Fiber([&] { return access(KOLMDefaultMaxAccessCountUpdates); }), TSK_OK);
    EXPECT_EQ(srv()->NumPendingAccessCounts(a_), 0u);
    ASSERT_EQ(Stored(a_, id, &stored), TSK_OK);
    EXPECT_EQ(stored, c.stored);
  }
}

// The same object id in two volumes: two entries, each stored into its own
// volume when that volume's counts are stored.
TEST_F(AccessCountTest, OneIdInTwoVolumesKeepsTwoCountsEachStoredInItsVolume) {
  const uint64_t id = MkFile(ha_, "same");
  ASSERT_EQ(MkFile(hb_, "same"), id);
  OnFiber([&] {
    for (uint64_t n = 1; n < KOLMDefaultMaxAccessCountUpdates; n++) {
      srv()->UpdateAccessCount(id, KOLMServer::kRead, a_);
    }
    for (int n = 0; n < 7; n++) {
      srv()->UpdateAccessCount(id, KOLMServer::kWrite, b_);
    }
  });
  EXPECT_EQ(Pending(a_, id), (Counts{1023, 0}));
  EXPECT_EQ(Pending(b_, id), (Counts{0, 7}));

  // The 1024th access of a's entry stores a's counts only.
  OnFiber([&] { srv()->UpdateAccessCount(id, KOLMServer::kWrite, a_); });
  Counts stored;
  ASSERT_EQ(Stored(a_, id, &stored), TSK_OK);
  EXPECT_EQ(stored, (Counts{1023, 1}));
  EXPECT_EQ(Stored(b_, id, &stored), TSK_NOT_FOUND);
  EXPECT_EQ(Pending(b_, id), (Counts{0, 7}));

  OnFiber([&] { srv()->FlushAccessCountUpdate(b_); });
  ASSERT_EQ(Stored(b_, id, &stored), TSK_OK);
  EXPECT_EQ(stored, (Counts{0, 7}));
  ASSERT_EQ(Stored(a_, id, &stored), TSK_OK);
  EXPECT_EQ(stored, (Counts{1023, 1}));
  EXPECT_EQ(srv()->NumPendingAccessCounts(a_) + srv()->NumPendingAccessCounts(b_), 0u);
}

// Counts of a volume that cannot take them: the failure is logged and the
// counts are dropped, not kept for a retry at every access.
TEST_F(AccessCountTest, AFailedStoreIsLoggedAndDropsTheCounts) {
  ZARNUUID gone;
  gone.words[0] = 0xdead;
  gone.words[1] = 0xbeef;
  const uint64_t id = MkFile(ha_, "kept");
  OnFiber([&] {
    srv()->UpdateAccessCount(id, KOLMServer::kRead, a_);
    srv()->UpdateAccessCount(42, KOLMServer::kRead, gone);
  });
  LogCapture log;
  OnFiber([&] { srv()->FlushAccessCountUpdate(gone); });
  EXPECT_TRUE(LogCapture::Contains(std::string("SERVER: ") + srv()->GetName() +
                                   ": Failed to persist access count stats: "));
  EXPECT_EQ(srv()->NumPendingAccessCounts(gone), 0u);
  EXPECT_EQ(Pending(a_, id), (Counts{1, 0}));
}

// A store held after it took the volume's counts: a read of the volume on
// another fiber counts its access and returns while the store is still held.
TEST_F(AccessCountTest, AReadDuringAHeldStoreDoesNotWait) {
  const uint64_t taken = MkFile(ha_, "taken");
  const uint64_t later = MkFile(ha_, "later");
  ASSERT_EQ(Fiber([&] { return ReadOn(ha_, taken); }), TSK_OK);

  KOLMBaton readDone;
  std::atomic<bool> readWhileHeld{false};
  std::atomic<bool> holding{false};
  std::atomic<uint64_t> pendingSeenByReader{0};
  TSK_ReturnStatus readStatus = TSK_FAILURE;
  KOLMFiber* reader = nullptr;
  srv()->SetAccessCountTakeHook([&](const ZARNUUID& volume) {
    if (!(volume == a_) || holding.exchange(true)) {
      return;
    }
    reader = KOLMFiber_CreateOn(
        3,
        [&] {
          readStatus = ReadOn(ha_, later);
          pendingSeenByReader = srv()->NumPendingAccessCounts(a_);
          readDone.Post();
        },
        "reader");
    // The store goes on only once the read is done. The limit only keeps a
    // read that waits for the store from hanging the test.
    readWhileHeld = readDone.WaitForMSec(60000);
  });
  OnFiber([&] { srv()->FlushAccessCountUpdate(a_); });
  ASSERT_NE(reader, nullptr) << "the store took nothing";
  reader->Join();
  EXPECT_TRUE(readWhileHeld) << "the read waited for the store";
  EXPECT_EQ(readStatus, TSK_OK);
  EXPECT_EQ(pendingSeenByReader, 1u);  // its own entry; the taken one is out

  // The held store kept what it took; the read's count waits for the next.
  Counts stored;
  ASSERT_EQ(Stored(a_, taken, &stored), TSK_OK);
  EXPECT_EQ(stored, (Counts{1, 0}));
  EXPECT_EQ(Stored(a_, later, &stored), TSK_NOT_FOUND);
  EXPECT_EQ(Pending(a_, later), (Counts{1, 0}));
}

}  // namespace
