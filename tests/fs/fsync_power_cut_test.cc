// A client's fsync (LLog::MakeDurable) against a power cut while syncWrites is off: fibers
// append and overwrite 4 KiB and 64 KiB pieces of files of their own, each write followed by
// a MakeDurable (or only every tenth), until the power goes at a random back-end operation
// (KOLMTestPowerLossBE drops every write its object has not synced). Reopened, each file
// keeps what its writes made up to its last MakeDurable that returned: every block as the
// newest of those writes left it, or as a later write (not made durable) left it; the size
// the durable one or one a later write reached; and the strict store check is clean. Some
// rounds write the logical log back between the writes, so that the cut also meets home
// writes and checkpoints made without synced commits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/runtime/fiber.h"
#include "tests/fs/fs_oracle.h"
#include "tests/storage/power_loss_be.h"

namespace fstest {
namespace {

constexpr unsigned kWriters = 4;
constexpr uint64_t kBlock = 4096;
// Files grow by appends up to this size; past it the writes overwrite.
constexpr uint64_t kMaxFileBytes = 1 << 20;
// A worker that never meets the cut stops here (the round then fails).
constexpr uint64_t kMaxWrites = 4000;

// The bytes of file block `blk` as the write with `fill` leaves them: different in every
// block and for every write.
std::string BlockBytes(uint32_t fill, uint64_t blk) {
  std::string out(kBlock, '\0');
  uint64_t x = (uint64_t{fill} << 32 | blk) * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < kBlock; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  return out;
}

struct PieceWrite {
  uint64_t offset = 0;  // block-aligned
  uint64_t length = 0;  // 4 KiB or 64 KiB
  uint32_t fill = 0;
};

// One worker's writes in the order issued, and how many of the first of them a MakeDurable
// that returned OK covered.
struct WorkerLog {
  std::vector<PieceWrite> writes;
  uint64_t durable = 0;
  TSK_ReturnStatus failure = TSK_OK;
  bool failedWithPower = false;
};

class FsyncPowerCutTest : public FSOracleTest {
 protected:
  void SetUp() override {
    FSOracleTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    dirPath_ = dir_.path();
    Shutdown();
  }

  // One load and its power cut.
  struct Round {
    const char* name;
    uint64_t seed;
    uint64_t durableEvery;  // a MakeDurable after every so many writes of a worker
    uint64_t flushEvery;    // a write-back of the logical log after so many (0: none)
  };

  // Runs the round's load until the power cut, then reopens the store and checks it.
  void RunRound(const Round& round) {
    SCOPED_TRACE(std::string(round.name) + ", seed " + std::to_string(round.seed));
    std::mt19937_64 rng(round.seed);
    auto* be = new KOLMTestPowerLossBE();
    ASSERT_EQ(OpenExisting(dirPath_, uuid_, be), TSK_OK);
    // The files are made while writes are synced, then the load runs without.
    std::vector<uint64_t> ids(kWriters);
    for (unsigned w = 0; w < kWriters; w++) {
      const std::string name = "s" + std::to_string(round.seed) + "-" + std::to_string(w);
      ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, name, KOLM_OBJ_FILE, 0644, &ids[w]), TSK_OK);
    }
    server_->param_.syncWrites = false;
    const uint64_t cutAt = be->Ops() + 400 + rng() % 3000;
    be->CutBeforeOp(cutAt - be->Ops());
    std::vector<WorkerLog> logs(kWriters);
    std::vector<KOLMFiber*> fibers;
    for (unsigned w = 0; w < kWriters; w++) {
      Worker worker{server_,          volume_, be,    cutAt,   round.durableEvery,
                    round.flushEvery, ids[w],  rng(), &logs[w]};
      fibers.push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + w % (KOLMFiber_GetIOManagers() - 1)), [worker] { worker.Run(); },
          "fsync-power-cut-writer"));
    }
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    EXPECT_GT(be->Ops(), cutAt) << "the workers stopped before the cut";
    uint64_t durable = 0;
    for (unsigned w = 0; w < kWriters; w++) {
      EXPECT_FALSE(logs[w].failedWithPower)
          << "worker " << w
          << " failed before the cut: " << TSK_ReturnStatusToString(logs[w].failure);
      durable += logs[w].durable;
    }
    EXPECT_GT(durable, 0u) << "no write was made durable before the cut";
    OnFiber([&] { server_->SoftCrashStop(); });  // fails: no power
    started_ = false;
    be->Restore();  // the server owns the back end: before it goes
    CloseExisting();

    ASSERT_EQ(OpenExisting(dirPath_, uuid_), TSK_OK);
    for (unsigned w = 0; w < kWriters; w++) {
      CheckFile(w, ids[w], logs[w]);
    }
    std::vector<std::string> findings;
    OnFiber([&] { findings = FSCheckStrict(server()); });
    EXPECT_TRUE(findings.empty()) << "strict store check:\n" << Join(findings);
    ASSERT_EQ(CloseExisting(), TSK_OK);
  }

  // One writer: appends and overwrites until its first failure (the cut's).
  struct Worker {
    KOLMServer* server;
    ZARNUUID volume;
    KOLMTestPowerLossBE* be;
    uint64_t cutAt;
    uint64_t durableEvery;
    uint64_t flushEvery;
    uint64_t objId;
    uint64_t seed;
    WorkerLog* log;

    void Run() const {
      std::mt19937_64 rng(seed);
      uint64_t size = 0;
      for (uint64_t n = 1; n <= kMaxWrites; n++) {
        PieceWrite p;
        p.length = rng() % 3 == 0 ? 65536 : kBlock;
        p.fill = static_cast<uint32_t>(rng());
        const bool append = size + p.length <= kMaxFileBytes && (size == 0 || rng() % 2 == 0);
        // An overwrite stays within the file where it can.
        const uint64_t room = size > p.length ? (size - p.length) / kBlock + 1 : 1;
        p.offset = append ? size : rng() % room * kBlock;
        log->writes.push_back(p);
        std::string bytes;
        for (uint64_t b = 0; b < p.length / kBlock; b++) {
          bytes += BlockBytes(p.fill, p.offset / kBlock + b);
        }
        KOLMFileIOInfo io;
        io.offset = p.offset;
        io.length = bytes.size();
        io.buffer = bytes.data();
        TSK_ReturnStatus status = KOLMWrite(server, volume, 0, objId, &io, 0, false);
        if (status == TSK_OK && n % durableEvery == 0) {
          status = server->GetLLog()->MakeDurable();
          if (status == TSK_OK) {
            log->durable = n;
          }
        }
        if (status == TSK_OK && flushEvery != 0 && n % flushEvery == 0) {
          status = server->GetLLog()->Flush(false, false);
        }
        if (status != TSK_OK) {
          log->failure = status;
          log->failedWithPower = be->Ops() <= cutAt;
          return;
        }
        size = std::max(size, p.offset + p.length);
      }
    }
  };

  // The file as its durable writes left it, each block maybe as a later write left it.
  void CheckFile(unsigned w, uint64_t objId, const WorkerLog& log) {
    SCOPED_TRACE("file " + std::to_string(w) + ", " + std::to_string(log.durable) + " of " +
                 std::to_string(log.writes.size()) + " writes durable");
    // Per block: the fill of the newest durable write (none: no durable write reached it),
    // and the fills of the later ones.
    constexpr int64_t kNone = -1;
    std::vector<int64_t> durableFill(kMaxFileBytes / kBlock, kNone);
    std::vector<std::set<uint32_t>> laterFills(durableFill.size());
    uint64_t durableSize = 0;
    std::set<uint64_t> sizes;
    uint64_t size = 0;
    for (size_t i = 0; i < log.writes.size(); i++) {
      const PieceWrite& p = log.writes[i];
      for (uint64_t b = p.offset / kBlock; b < (p.offset + p.length) / kBlock; b++) {
        if (i < log.durable) {
          durableFill[b] = p.fill;
        } else {
          laterFills[b].insert(p.fill);
        }
      }
      size = std::max(size, p.offset + p.length);
      if (i + 1 == log.durable) {
        durableSize = size;
      }
      if (i + 1 >= log.durable) {
        sizes.insert(size);
      }
    }
    sizes.insert(durableSize);
    std::string got;
    ASSERT_EQ(StoreContent(objId, &got), TSK_OK);
    EXPECT_TRUE(sizes.count(got.size()) == 1)
        << "size " << got.size() << ", the durable one " << durableSize << ", the last " << size;
    unsigned reported = 0;
    for (uint64_t b = 0; b * kBlock < got.size() && b < durableFill.size(); b++) {
      const std::string block = got.substr(b * kBlock, kBlock);
      bool ok =
          durableFill[b] != kNone && block == BlockBytes(static_cast<uint32_t>(durableFill[b]), b);
      for (auto it = laterFills[b].begin(); !ok && it != laterFills[b].end(); ++it) {
        ok = block == BlockBytes(*it, b);
      }
      if (!ok && reported++ < 5) {
        ADD_FAILURE() << "block " << b << " holds "
                      << (block == std::string(block.size(), '\0') ? "zeros" : "other bytes")
                      << (durableFill[b] != kNone ? ", not its durable content"
                                                  : ", no durable write reached it")
                      << " nor that of any of " << laterFills[b].size() << " later writes";
      }
    }
  }
};

TEST_F(FsyncPowerCutTest, EveryWriteMadeDurableSurvivesAPowerCut) {
  const Round rounds[] = {
      {"each write durable", 101, 1, 0},
      {"each write durable", 202, 1, 0},
      {"each write durable, write-backs between", 303, 1, 16},
      {"each write durable, write-backs between", 404, 1, 5},
  };
  for (const Round& r : rounds) {
    RunRound(r);
    ASSERT_FALSE(HasFatalFailure());
  }
}

TEST_F(FsyncPowerCutTest, WritesUpToTheLastMakeDurableSurviveAPowerCut) {
  const Round rounds[] = {
      {"every tenth write durable", 505, 10, 0},
      {"every tenth write durable, write-backs between", 606, 10, 16},
  };
  for (const Round& r : rounds) {
    RunRound(r);
    ASSERT_FALSE(HasFatalFailure());
  }
}

}  // namespace
}  // namespace fstest
