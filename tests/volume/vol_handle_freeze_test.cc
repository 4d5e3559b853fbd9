// What a snapshot through the volume handle freezes while the volume is
// written, in both reference modes. The handle writes the logical log back
// before it waits for the snapshot lock, and the freeze writes back again
// under it: writes committed between the two belong to the snapshot. Writer
// fibers overwriting blocks beside a run of snapshots find each snapshot
// holding, block by block, a value no older than the last write acknowledged
// before it began and none begun after it returned, the same value when read
// again after later write-backs, and the live volume the last writes. The
// fixture's consistency check of the whole store (reference counts among
// it) runs at the end of every test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/logical/llog.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/vol_lib.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

constexpr uint32_t kFileMode = 0100644;
constexpr uint16_t kNoTag = 0xffff;
constexpr uint64_t kBlock = 4096;

// A block's value: {magic, file, block, seq} and bytes made of all four, so
// that a block mixed from two writes shows.
constexpr uint32_t kMagic = 0x5a4b4c46;
constexpr size_t kHeader = 24;

uint8_t Fill(uint32_t file, uint64_t blk, uint64_t seq, uint64_t i) {
  uint64_t x = seq * 0x9e3779b97f4a7c15ULL + file * 0xbf58476d1ce4e5b9ULL +
               blk * 0x2545f4914f6cdd1dULL + i * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  return static_cast<uint8_t>(x >> 56);
}

std::string Encode(uint32_t file, uint64_t blk, uint64_t seq) {
  std::string b(kBlock, '\0');
  const uint32_t head[2] = {kMagic, file};
  memcpy(b.data(), head, sizeof head);
  memcpy(b.data() + 8, &blk, 8);
  memcpy(b.data() + 16, &seq, 8);
  for (uint64_t i = kHeader; i < kBlock; i++) {
    b[i] = static_cast<char>(Fill(file, blk, seq, i));
  }
  return b;
}

// The seq of a whole value of (file, blk), or -1.
int64_t Decode(uint32_t file, uint64_t blk, const char* p) {
  uint32_t head[2];
  uint64_t b = 0, seq = 0;
  memcpy(head, p, sizeof head);
  memcpy(&b, p + 8, 8);
  memcpy(&seq, p + 16, 8);
  if (head[0] != kMagic || head[1] != file || b != blk) {
    return -1;
  }
  for (uint64_t i = kHeader; i < kBlock; i++) {
    if (static_cast<uint8_t>(p[i]) != Fill(file, blk, seq, i)) {
      return -1;
    }
  }
  return static_cast<int64_t>(seq);
}

// The parameter: the lite reference mode.
class VolHandleFreezeTest : public VolRegistryTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (GetParam()) {
      ASSERT_EQ(Fiber([&] { return server()->EnableFeatureSnapshotRefLite(); }), TSK_OK);
    }
    vol_ = NewVolume("freeze");
    ASSERT_EQ(Open(vol_, 0, &live_), TSK_OK);
  }
  void CloseHandles() override { live_.Close(); }

  // On a fiber, as all of these.
  TSK_ReturnStatus MakeFile(VolHandle& h, const std::string& name, uint64_t* id) {
    uint64_t inode = 0;
    return h.CreateFile(KOLM_ROOT_OBJ_ID, name.c_str(), 0, 0, kFileMode, ZARNUUID{}, false, kNoTag,
                        id, &inode);
  }
  static TSK_ReturnStatus Put(VolHandle& h, uint64_t id, uint64_t blk, const std::string& data) {
    KOLMFileIOInfo io;
    io.offset = blk * kBlock;
    io.length = data.size();
    io.buffer = const_cast<char*>(data.data());
    return h.Write(id, &io, false, false);
  }
  // Blocks [0, blocks) of the file as seqs (-1 for a block that is no whole
  // value, -2 past the end).
  static TSK_ReturnStatus Seqs(VolHandle& h, uint32_t file, uint64_t id, uint64_t blocks,
                               std::vector<int64_t>* out) {
    std::string buf(blocks * kBlock, '\0');
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = buf.size();
    io.buffer = buf.data();
    uint64_t n = 0;
    const TSK_ReturnStatus st = h.Read(id, &io, &n, false, false, false);
    out->assign(blocks, -2);
    for (uint64_t b = 0; st == TSK_OK && b < blocks && (b + 1) * kBlock <= n; b++) {
      (*out)[b] = Decode(file, b, buf.data() + b * kBlock);
    }
    return st;
  }
  std::vector<int64_t> SeqsAt(uint64_t snapId, const std::string& name, uint32_t file,
                              uint64_t blocks) {
    std::vector<int64_t> seqs;
    EXPECT_EQ(Fiber([&] {
                VolHandle h;
                KOLMVolLocator locator = Locator(vol_, static_cast<int64_t>(snapId));
                TSK_ReturnStatus st = lib_->Open(&locator, &h);
                uint64_t id = 0;
                uint32_t type = 0;
                if (st == TSK_OK) {
                  st = h.Lookup(KOLM_ROOT_OBJ_ID, name.c_str(), ZARNUUID{}, false, kNoTag, &id,
                                &type);
                }
                if (st == TSK_OK) {
                  st = Seqs(h, file, id, blocks, &seqs);
                }
                h.Close();
                return st;
              }),
              TSK_OK)
        << name << " in snapshot " << snapId;
    return seqs;
  }

  ZARNUUID vol_;
  VolHandle live_;
};

// Writes of a file committed after the handle's early write-back and before
// the freeze are the snapshot's, beside blocks the snapshot before it shares;
// the writes after it only the live volume's. A freeze that wrote nothing
// back under the lock would leave them out of the snapshot.
TEST_P(VolHandleFreezeTest, WritesBetweenTheEarlyWriteBackAndTheFreezeAreTheSnapshots) {
  constexpr uint64_t kBlocks = 8;
  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_EQ(Fiber([&] {
              TSK_ReturnStatus st = MakeFile(live_, "a", &a);
              for (uint64_t i = 0; st == TSK_OK && i < kBlocks; i++) {
                st = Put(live_, a, i, Encode(1, i, 1));
              }
              return st;
            }),
            TSK_OK);
  uint64_t first = 0;
  ASSERT_EQ(Fiber([&] { return live_.Snapshot("first", &first); }), TSK_OK);

  // Through a handle of its own, with no lock held: blocks 0 to 3 of a
  // overwritten (shared with the first snapshot) and a new file b.
  int hooked = 0;
  TSK_ReturnStatus hookStatus = TSK_OK;
  lib_->SetTestHook([&](VolLib::HookPoint point, const ZARNUUID& volume, uint64_t snapId) {
    if (point != VolLib::HookPoint::kBeforeFreeze || hooked++ != 0) {
      return;
    }
    EXPECT_EQ(volume, vol_);
    EXPECT_EQ(snapId, 0u);
    VolHandle other = live_;
    TSK_ReturnStatus st = TSK_OK;
    for (uint64_t i = 0; st == TSK_OK && i < 4; i++) {
      st = Put(other, a, i, Encode(1, i, 2));
    }
    if (st == TSK_OK) {
      st = MakeFile(other, "b", &b);
    }
    if (st == TSK_OK) {
      st = Put(other, b, 0, Encode(2, 0, 2) + Encode(2, 1, 2));
    }
    other.Close();
    hookStatus = st;
  });
  uint64_t second = 0;
  ASSERT_EQ(Fiber([&] { return live_.Snapshot("second", &second); }), TSK_OK);
  lib_->SetTestHook(nullptr);
  ASSERT_EQ(hooked, 1);
  ASSERT_EQ(hookStatus, TSK_OK);

  // After the snapshot: blocks 2 to 5 of a, block 0 of b.
  ASSERT_EQ(Fiber([&] {
              TSK_ReturnStatus st = TSK_OK;
              for (uint64_t i = 2; st == TSK_OK && i < 6; i++) {
                st = Put(live_, a, i, Encode(1, i, 3));
              }
              return st == TSK_OK ? Put(live_, b, 0, Encode(2, 0, 3)) : st;
            }),
            TSK_OK);
  // Written back, so that later reads go to the trees.
  ASSERT_EQ(Fiber([&] { return server()->GetLLog()->Flush(false, false); }), TSK_OK);

  using Seq = std::vector<int64_t>;
  EXPECT_EQ(SeqsAt(first, "a", 1, kBlocks), (Seq{1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(SeqsAt(second, "a", 1, kBlocks), (Seq{2, 2, 2, 2, 1, 1, 1, 1}));
  EXPECT_EQ(SeqsAt(second, "b", 2, 2), (Seq{2, 2}));
  EXPECT_EQ(SeqsAt(0, "a", 1, kBlocks), (Seq{2, 2, 3, 3, 3, 3, 1, 1}));
  EXPECT_EQ(SeqsAt(0, "b", 2, 2), (Seq{3, 2}));
  uint64_t none = 0;
  uint32_t type = 0;
  EXPECT_EQ(Fiber([&] {
              VolHandle h;
              KOLMVolLocator locator = Locator(vol_, static_cast<int64_t>(first));
              TSK_ReturnStatus st = lib_->Open(&locator, &h);
              if (st == TSK_OK) {
                st = h.Lookup(KOLM_ROOT_OBJ_ID, "b", ZARNUUID{}, false, kNoTag, &none, &type);
              }
              h.Close();
              return st;
            }),
            TSK_NOT_FOUND);
}

// Writer fibers overwrite blocks of their own files while snapshots are taken
// one after another, each once every writer has written a few more blocks.
TEST_P(VolHandleFreezeTest, SnapshotsBesideWritersHoldEachBlocksValueOfTheirTime) {
  constexpr uint32_t kWriters = 8;
  constexpr uint64_t kBlocks = 32;
  constexpr int kSnapshots = 6;
  constexpr uint64_t kWritesBetween = 12;  // per writer, before each snapshot and after the last

  std::vector<uint64_t> ids(kWriters);
  ASSERT_EQ(Fiber([&] {
              TSK_ReturnStatus st = TSK_OK;
              for (uint32_t w = 0; st == TSK_OK && w < kWriters; w++) {
                st = MakeFile(live_, "w" + std::to_string(w), &ids[w]);
                std::string all;
                for (uint64_t i = 0; i < kBlocks; i++) {
                  all += Encode(w, i, 0);
                }
                if (st == TSK_OK) {
                  st = Put(live_, ids[w], 0, all);
                }
              }
              return st;
            }),
            TSK_OK);

  // Ticks order the calls: a write's start and end, a snapshot's start and end.
  std::atomic<uint64_t> clock{0};
  auto tick = [&] { return clock.fetch_add(1) + 1; };
  struct Write {
    uint64_t blk;
    uint64_t seq;
    uint64_t start;
    uint64_t end;
  };
  std::vector<std::vector<Write>> writes(kWriters);
  std::vector<std::atomic<uint64_t>> done(kWriters);
  struct Snap {
    uint64_t id = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    std::vector<std::vector<int64_t>> seqs;  // read right after it was taken
  };
  std::vector<Snap> snaps(kSnapshots);
  std::atomic<bool> stop{false};
  std::atomic<TSK_ReturnStatus> failure{TSK_OK};
  auto fail = [&](TSK_ReturnStatus st) {
    TSK_ReturnStatus none = TSK_OK;
    failure.compare_exchange_strong(none, st);
    stop = true;
  };

  const unsigned managers = std::max(1u, KOLMFiber_GetIOManagers() - 1);
  std::vector<KOLMFiber*> fibers;
  for (uint32_t w = 0; w < kWriters; w++) {
    fibers.push_back(KOLMFiber_CreateOn(
        static_cast<int>(1 + w % managers),
        [&, w] {
          VolHandle h = live_;
          uint64_t seq = 0;
          uint64_t x = w + 1;
          while (!stop.load()) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            Write op{(x >> 33) % kBlocks, ++seq, tick(), 0};
            const TSK_ReturnStatus st = Put(h, ids[w], op.blk, Encode(w, op.blk, op.seq));
            op.end = tick();
            if (st != TSK_OK) {
              fail(st);
              break;
            }
            writes[w].push_back(op);
            done[w].fetch_add(1);
          }
          h.Close();
        },
        "freeze-writer"));
  }
  // Waits until every writer has written kWritesBetween more blocks.
  auto waitForWrites = [&] {
    std::vector<uint64_t> from(kWriters);
    for (uint32_t w = 0; w < kWriters; w++) {
      from[w] = done[w].load();
    }
    for (uint32_t w = 0; w < kWriters && !stop.load(); w++) {
      while (done[w].load() < from[w] + kWritesBetween && !stop.load()) {
        KOLMFiber_Usleep(1000);
      }
    }
  };
  KOLMFiber* snapper = KOLMFiber_CreateOn(
      static_cast<int>(managers),
      [&] {
        VolHandle h = live_;
        for (int n = 0; n < kSnapshots && !stop.load(); n++) {
          waitForWrites();
          Snap& s = snaps[n];
          s.start = tick();
          TSK_ReturnStatus st = h.Snapshot("s" + std::to_string(n), &s.id);
          s.end = tick();
          // Read at once, while the writers go on: read again at the end.
          VolHandle at;
          KOLMVolLocator locator = Locator(vol_, static_cast<int64_t>(s.id));
          if (st == TSK_OK) {
            st = lib_->Open(&locator, &at);
          }
          s.seqs.resize(kWriters);
          for (uint32_t w = 0; st == TSK_OK && w < kWriters; w++) {
            st = Seqs(at, w, ids[w], kBlocks, &s.seqs[w]);
          }
          at.Close();
          if (st != TSK_OK) {
            fail(st);
          }
        }
        waitForWrites();
        stop = true;
        h.Close();
      },
      "freeze-snapshots");
  snapper->Join();
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  ASSERT_EQ(failure.load(), TSK_OK);
  ASSERT_EQ(Fiber([&] { return server()->GetLLog()->Flush(false, false); }), TSK_OK);

  // The bounds of block (w, blk) in a snapshot taken in [start, end]: at
  // least the last seq acknowledged before start, below the first begun
  // after end, and one that was written.
  auto check = [&](const char* what, int n, uint32_t w, uint64_t blk, int64_t got) {
    int64_t least = 0;
    int64_t above = INT64_MAX;
    bool written = got == 0;
    for (const Write& op : writes[w]) {
      if (op.blk != blk) {
        continue;
      }
      if (op.end < snaps[n].start) {
        least = std::max<int64_t>(least, static_cast<int64_t>(op.seq));
      }
      if (op.start > snaps[n].end) {
        above = std::min<int64_t>(above, static_cast<int64_t>(op.seq));
      }
      written = written || static_cast<int64_t>(op.seq) == got;
    }
    EXPECT_TRUE(written && got >= least && got < above)
        << what << " snapshot " << n << ", writer " << w << ", block " << blk << ": seq " << got
        << ", expected one written in [" << least << ", " << above << ")";
  };
  for (int n = 0; n < kSnapshots; n++) {
    for (uint32_t w = 0; w < kWriters; w++) {
      const std::vector<int64_t> again = SeqsAt(snaps[n].id, "w" + std::to_string(w), w, kBlocks);
      EXPECT_EQ(again, snaps[n].seqs[w]) << "snapshot " << n << " changed, writer " << w;
      for (uint64_t blk = 0; blk < kBlocks; blk++) {
        check("taken", n, w, blk, snaps[n].seqs[w][blk]);
      }
    }
  }
  // The live volume: each block's last write.
  for (uint32_t w = 0; w < kWriters; w++) {
    std::vector<int64_t> last(kBlocks, 0);
    for (const Write& op : writes[w]) {
      last[op.blk] = static_cast<int64_t>(op.seq);
    }
    EXPECT_EQ(SeqsAt(0, "w" + std::to_string(w), w, kBlocks), last) << "live, writer " << w;
  }
}

INSTANTIATE_TEST_SUITE_P(RefModes, VolHandleFreezeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Lite") : std::string("Default");
                         });

}  // namespace
