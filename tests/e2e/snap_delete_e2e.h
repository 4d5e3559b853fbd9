// Helpers of the snapshot-deletion tests against the built kolmd: one daemon
// at a time on the test's scratch directory (formatted by the start script
// on its first start, each start with a log of its own), the text commands,
// the offline store check, the store header's free count, the deletion's
// summary line, and files written, read and snapshots queued for deletion
// through the proxy's 9P port.
//
// The kill rounds: a snapshot that alone holds 64 MiB in some 2048 extents,
// its deletion (queued by a 9P unlink in ".kolm/snapshot" or run by
// deletesnapshot) cut by kill -9 at a moment drawn from a fixed seed; after
// the restart the deletion resumes and ends, the live files and the newer
// snapshot read back, the store check is clean and the free count is what it
// was after the round before.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/p9/wire/p9_client_session.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/chunk_header.h"
#include "tests/e2e/e2e_env.h"
#include "tests/manager/proxy_client.h"

namespace e2e {

constexpr uint64_t kBlockBytes = 4096;

// The text commands' output without its colour escapes.
inline std::string Plain(const std::string& text) {
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, escape, "");
}

// The last part of a log, for a failure's output.
inline std::string Tail(const std::string& text, size_t keep = 8000) {
  return text.size() > keep ? "..." + text.substr(text.size() - keep) : text;
}

// Block `blk` of file `file` at `version`: every 8-byte word of every block
// of every file and version differs, so that a misplaced or stale block shows.
inline void FillBlock(uint64_t version, unsigned file, uint64_t blk, char* out) {
  uint64_t x = (version << 48) ^ (static_cast<uint64_t>(file) << 32) ^ blk ^ 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kBlockBytes; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(out + i, &x, 8);
  }
}
inline std::string FileBytes(uint64_t version, unsigned file, uint64_t blocks) {
  std::string s(blocks * kBlockBytes, '\0');
  for (uint64_t b = 0; b < blocks; b++) {
    FillBlock(version, file, b, s.data() + b * kBlockBytes);
  }
  return s;
}

// The figures of one deletion's summary line.
struct Summary {
  bool found = false;
  uint64_t freed = 0;
  uint64_t sharedPrev = 0;
  uint64_t sharedNext = 0;
  uint64_t sharedPrevNext = 0;
  uint64_t errors = 0;
  double msec = 0;
};

class SnapDeleteFixture : public ::testing::Test {
 protected:
  struct Files {
    unsigned count = 0;
    uint64_t blocks = 0;  // of each file
  };

  void SetUp() override { socket_ = dir_.path() + "/sock"; }
  void TearDown() override { kolmd_.reset(); }

  // kolmd by the start script, `extra` after its usual arguments; waits until
  // the store is served.
  void Start(const std::vector<std::string>& extra = {}) {
    ASSERT_EQ(kolmd_, nullptr);
    std::vector<std::string> args = {"-s", socket_, "--port9pext", "0", "--port9pint", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    kolmd_ = std::make_unique<Kolmd>(Kolmd::ScriptArgs(dir_.path(), args), NextLog());
    port_ = kolmd_->ProxyPort();
    ASSERT_GT(port_, 0) << kolmd_->Log();
    store_ = StoreOf(dir_.path());
    ASSERT_EQ(store_.size(), 36u);
    // A server that fails its start says so and leaves the daemon running.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    for (;;) {
      const std::string log = kolmd_->Log();
      ASSERT_EQ(log.find(store_ + ": was not started"), std::string::npos) << Tail(log);
      if (log.find("SERVER: " + store_ + ": started -- ") != std::string::npos ||
          !kolmd_->Running() || std::chrono::steady_clock::now() > end) {
        break;
      }
      usleep(20000);
    }
    ASSERT_TRUE(kolmd_->WaitUntilServed(socket_, store_)) << Tail(kolmd_->Log());
  }
  // SIGTERM: it ends with 0.
  void Stop() {
    ASSERT_NE(kolmd_, nullptr);
    EXPECT_EQ(kolmd_->Stop(), 0) << Tail(kolmd_->Log());
    kolmd_.reset();
  }
  void Kill() {
    ASSERT_NE(kolmd_, nullptr);
    EXPECT_EQ(kolmd_->Kill(), 128 + SIGKILL);
    kolmd_.reset();
  }
  std::string NextLog() { return dir_.path() + "/kolmd-" + std::to_string(++starts_) + ".log"; }

  // The text commands in order; *out their output without colours. The exit
  // code (the last command's).
  int Cmd(const std::vector<std::string>& commands, std::string* out) {
    std::string raw;
    const int rc = Tool(socket_, commands, &raw);
    *out = Plain(raw);
    return rc;
  }
  // The same, each command to succeed.
  void Run(const std::vector<std::string>& commands, std::string* out = nullptr) {
    std::string text;
    ASSERT_EQ(Cmd(commands, &text), 0) << text;
    if (out != nullptr) {
      *out = text;
    }
  }
  // A volume made by the text command; its UUID.
  void CreateVolume(const std::string& name, std::string* volume) {
    std::string out;
    ASSERT_NO_FATAL_FAILURE(Run({"createvolume -n=" + name}, &out));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("New volume ([0-9a-f-]{36}) created"))) << out;
    *volume = m[1];
  }
  std::string Aname(const std::string& volume, uint64_t snapId = 0) const {
    return store_ + ":" + volume + (snapId != 0 ? "~" + std::to_string(snapId) : "");
  }
  // A snapshot of the live volume named `name`; its id.
  void Snapshot(const std::string& volume, const std::string& name, uint64_t* snapId) {
    std::string out;
    ASSERT_NO_FATAL_FAILURE(Run({"setvolume " + Aname(volume), "snapshotvolume -n=" + name}, &out));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("New snapshot is: +" + volume + "~([0-9]+)")))
        << out;
    *snapId = std::stoull(m[1]);
  }
  // The snapshot ids lsvol -s lists for the volume, the live one (~0) left out.
  std::vector<uint64_t> ListedSnapshots(const std::string& volume) {
    std::string out;
    EXPECT_EQ(Cmd({"lsvol -s"}, &out), 0) << out;
    std::vector<uint64_t> ids;
    const size_t at = out.find(volume + "~0");
    if (at == std::string::npos) {
      return ids;
    }
    std::istringstream in(out.substr(at));
    std::string line;
    std::getline(in, line);
    const std::regex snap(R"(^ +~([0-9]+) )");
    for (std::smatch m; std::getline(in, line) && std::regex_search(line, m, snap);) {
      if (std::stoull(m[1]) != 0) {
        ids.push_back(std::stoull(m[1]));
      }
    }
    return ids;
  }

  // The offline store check of the stopped daemon's directory: its last line.
  void Fsck(const std::string& when) {
    ASSERT_EQ(kolmd_, nullptr);
    std::string out;
    const int rc = RunProgram(
        ToolPath(), {"-d", dir_.path(), "--log", dir_.path() + "/fsck.log", "-c", "fsck"}, &out);
    std::string last;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) {
        last = line;
      }
    }
    EXPECT_EQ(last, "FSCK completed with status: Success") << when << ":\n" << out;
    EXPECT_EQ(rc, 0) << when << ":\n" << out;
  }
  // The data blocks the store header counts free, read from the store's file
  // while no daemon runs.
  uint64_t FreeCount() {
    EXPECT_EQ(kolmd_, nullptr);
    std::ifstream in(dir_.path() + "/" + store_, std::ios::binary);
    std::string block(kBlockBytes, '\0');
    for (int b = 0; b < 64 && in.read(block.data(), kBlockBytes); b++) {
      uint64_t sig = 0;
      uint64_t free = 0;
      memcpy(&sig, block.data() + KOLMChunkHeaderBlock::kSignatureOffset, 8);
      memcpy(&free, block.data() + KOLMChunkHeaderBlock::kFreeDataBlkCountOffset, 8);
      if (sig == KOLMChunkHeaderSignature) {
        return free;
      }
    }
    ADD_FAILURE() << "no chunk header in the first blocks of " << dir_.path() << "/" << store_;
    return 0;
  }

  // The summary line of the deletion of volume~snapId in the running
  // daemon's log past `from`, waited for: a deletion of many extents takes
  // one synced commit a batch, long on a loaded machine or in a sanitizer
  // build, so the wait is generous.
  static constexpr int kDeletionWaitSeconds = 900;
  Summary WaitForSummary(const std::string& volume, uint64_t snapId, size_t from = 0) {
    Summary s;
    const std::string key = volume + "~" + std::to_string(snapId) + ": took ";
    if (!kolmd_->WaitForLine(key, from, kDeletionWaitSeconds)) {
      return s;
    }
    return ParseSummary(kolmd_->Log(), key, from);
  }
  static Summary ParseSummary(const std::string& log, const std::string& key, size_t from = 0) {
    Summary s;
    const size_t at = log.find(key, from);
    if (at == std::string::npos) {
      return s;
    }
    const std::string line = log.substr(at, log.find('\n', at) - at);
    std::smatch m;
    const std::regex fields(
        R"(took ([0-9.]+) msec -- blksFreed=(\d+) blksSharedWithPrev=(\d+) )"
        R"(blksSharedWithNext=(\d+) blksSharedWithPrevNext=(\d+) .*errorCount=(\d+))");
    if (std::regex_search(line, m, fields)) {
      s.found = true;
      s.msec = std::stod(m[1]);
      s.freed = std::stoull(m[2]);
      s.sharedPrev = std::stoull(m[3]);
      s.sharedNext = std::stoull(m[4]);
      s.sharedPrevNext = std::stoull(m[5]);
      s.errors = std::stoull(m[6]);
    }
    return s;
  }
  static bool HasSummary(const std::string& log, const std::string& volume, uint64_t snapId) {
    return log.find(volume + "~" + std::to_string(snapId) + ": took ") != std::string::npos;
  }

  // deletesnapshot of volume~snapId by kolmtool in the background, once the
  // daemon has taken the command up.
  void StartDeleteSnapshot(const std::string& volume, uint64_t snapId,
                           std::unique_ptr<Child>* tool) {
    const size_t from = kolmd_->LogSize();
    *tool =
        std::make_unique<Child>(std::vector<std::string>{ToolPath(), "-s", socket_, "-c",
                                                         "deletesnapshot " + Aname(volume, snapId)},
                                dir_.path() + "/tool-" + std::to_string(++tools_) + ".out");
    ASSERT_TRUE(kolmd_->WaitForLine(
        "Deleting snapshot " + volume + "~" + std::to_string(snapId) + ".\n", from))
        << Tail(kolmd_->Log());
  }

  // ---- through the proxy's 9P port ----

  // Files "f<i>" of the volume, created at the first write, written in runs
  // of 8 blocks over several connections at once, each taking its files in
  // turn, so that the runs of a file lie apart on disk: nearly every run
  // becomes an extent of its own.
  TSK_ReturnStatus WriteFiles(const std::string& volume, const Files& files, uint64_t version,
                              bool create) {
    constexpr unsigned kConns = 8;
    return With9PSessions(kConns, [&](unsigned conn, KOLM9PClientSession& s) {
      constexpr uint32_t kRoot = 1;
      TSK_ReturnStatus status = s.Attach(kRoot, Aname(volume));
      std::vector<unsigned> mine;
      for (unsigned i = conn; i < files.count; i += kConns) {
        mine.push_back(i);
      }
      for (size_t k = 0; status == TSK_OK && k < mine.size(); k++) {
        const uint32_t fid = 100 + static_cast<uint32_t>(k);
        const std::string name = "f" + std::to_string(mine[k]);
        if (create) {
          status = s.Walk(kRoot, fid, {});
          if (status == TSK_OK) {
            status = s.Create(fid, name, 0644, O_RDWR);
          }
        } else {
          status = s.Walk(kRoot, fid, {name});
          if (status == TSK_OK) {
            status = s.Open(fid, O_RDWR);
          }
        }
      }
      // Runs of kRunBlocks: a file of many extents, but not so many that a
      // deletion (a synced commit per 3 extents) outlasts a loaded machine.
      constexpr uint64_t kRunBlocks = 8;
      std::string run(kRunBlocks * kBlockBytes, '\0');
      for (uint64_t b = 0; status == TSK_OK && b < files.blocks; b += kRunBlocks) {
        const uint64_t n = std::min<uint64_t>(kRunBlocks, files.blocks - b);
        for (size_t k = 0; status == TSK_OK && k < mine.size(); k++) {
          for (uint64_t i = 0; i < n; i++) {
            FillBlock(version, mine[k], b + i, run.data() + i * kBlockBytes);
          }
          const uint32_t bytes = static_cast<uint32_t>(n * kBlockBytes);
          uint32_t written = 0;
          status = s.Write(100 + static_cast<uint32_t>(k), b * kBlockBytes, run.data(), bytes,
                           &written);
          if (status == TSK_OK && written != bytes) {
            status = TSK_FAILURE;
          }
        }
      }
      for (size_t k = 0; status == TSK_OK && k < mine.size(); k++) {
        status = s.Clunk(100 + static_cast<uint32_t>(k));
      }
      return status == TSK_OK ? s.Clunk(kRoot) : status;
    });
  }
  // body(i, session) on `n` 9P2000.L sessions through the proxy at once, each
  // on a fiber of a runtime started here for the call; the first failure.
  TSK_ReturnStatus With9PSessions(
      unsigned n, const std::function<TSK_ReturnStatus(unsigned, KOLM9PClientSession&)>& body) {
    if (!KOLMFiber_Init(2, false, true, false)) {
      return TSK_FAILURE;
    }
    std::vector<TSK_ReturnStatus> statuses(n, TSK_OK);
    KOLMFiber_CreateOn(
        0,
        [&] {
          std::vector<KOLMFiber*> fibers;
          for (unsigned i = 0; i < n; i++) {
            fibers.push_back(KOLMFiber_CreateOn(
                static_cast<int>(i % 2),
                [&, i] {
                  int fd = -1;
                  TSK_ReturnStatus& status = statuses[i];
                  status = KOLMSockPosixConnect("127.0.0.1", static_cast<uint16_t>(port_), &fd);
                  if (status == TSK_OK) {
                    KOLM9PClientSession s(fd, true);
                    status = s.Start(65536);
                    if (status == TSK_OK) {
                      status = body(i, s);
                    }
                    s.Close();
                  }
                },
                "p9-e2e-client"));
          }
          for (KOLMFiber* f : fibers) {
            f->Join();
          }
          KOLMFiber_RequestExit();
        },
        "p9-e2e-clients", true);
    KOLMFiber_RunLoop();
    KOLMFiber_Exit();
    for (TSK_ReturnStatus status : statuses) {
      if (status != TSK_OK) {
        return status;
      }
    }
    return TSK_OK;
  }
  // What differs from `version` in the files of volume~snapId; empty when
  // every block reads back.
  std::vector<std::string> CheckFiles(const std::string& volume, uint64_t snapId,
                                      const Files& files, uint64_t version) {
    std::vector<std::string> bad;
    const TSK_ReturnStatus status = kolm_test::With9PSession(port_, [&](KOLM9PClientSession& s) {
      constexpr uint32_t kRoot = 1;
      constexpr uint32_t kFile = 2;
      constexpr uint32_t kChunk = 32768;
      TSK_ReturnStatus st = s.Attach(kRoot, Aname(volume, snapId));
      for (unsigned i = 0; st == TSK_OK && i < files.count; i++) {
        const std::string name = "f" + std::to_string(i);
        st = s.Walk(kRoot, kFile, {name});
        if (st == TSK_OK) {
          st = s.Open(kFile, O_RDONLY);
        }
        const std::string want = FileBytes(version, i, files.blocks);
        std::string got;
        while (st == TSK_OK && got.size() < want.size() + 1) {
          std::string piece;
          st = s.Read(kFile, got.size(), kChunk, &piece);
          if (piece.empty()) {
            break;
          }
          got += piece;
        }
        if (st == TSK_OK && got != want) {
          size_t d = 0;
          while (d < std::min(got.size(), want.size()) && got[d] == want[d]) {
            d++;
          }
          bad.push_back(name + ": " + std::to_string(got.size()) + " bytes, first difference at " +
                        std::to_string(d));
        }
        if (st == TSK_OK) {
          st = s.Clunk(kFile);
        }
      }
      return st == TSK_OK ? s.Clunk(kRoot) : st;
    });
    if (status != TSK_OK) {
      bad.push_back(std::string("9P: ") + TSK_ReturnStatusToString(status));
    }
    return bad;
  }
  // The deletion of the snapshot `name` queued by an unlink of its entry in
  // the volume's ".kolm/snapshot".
  TSK_ReturnStatus QueueDeletion(const std::string& volume, const std::string& name) {
    return kolm_test::With9PSession(port_, [&](KOLM9PClientSession& s) {
      TSK_ReturnStatus status = s.Attach(1, Aname(volume));
      if (status == TSK_OK) {
        status = s.Walk(1, 2, {".kolm", "snapshot"});
      }
      if (status == TSK_OK) {
        status = s.Unlink(2, name, 0);
      }
      (void)s.Clunk(2);
      (void)s.Clunk(1);
      return status;
    });
  }

  ScratchDir dir_;
  std::string socket_;
  std::string store_;
  int port_ = 0;
  int starts_ = 0;
  int tools_ = 0;
  std::unique_ptr<Kolmd> kolmd_;
};

// The kill rounds over one store: round r overwrites the live files, takes
// snapshot "a<r>" (which then alone holds that data once the files are
// overwritten again) and "b<r>", deletes a<r> and kills the daemon at a
// drawn moment of the deletion, restarts it and checks; then deletes b<r>
// (the newest, which shares every block with the live files) so that each
// round ends where the one before did.
class SnapDeleteKillRounds : public SnapDeleteFixture {
 protected:
  // 64 files of 256 blocks: 64 MiB in about as many extents as blocks.
  static constexpr Files kFiles = {64, 256};
  static constexpr uint64_t kBlocks = 64 * 256;

  void KillRounds(unsigned rounds, uint32_t seed) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string vol;
    ASSERT_NO_FATAL_FAILURE(CreateVolume("crash", &vol));
    std::mt19937 rng(seed);
    // How long a deletion of 2048 extents takes here, from the last one
    // that ran whole: the kill falls within it or a little after.
    double tookMsec = 400;
    uint64_t endFree = 0;
    unsigned cut = 0;
    for (unsigned r = 0; r < rounds; r++) {
      SCOPED_TRACE("round " + std::to_string(r));
      const bool queued = r % 2 == 0;
      const uint64_t liveVersion = 2 * r + 2;
      ASSERT_EQ(WriteFiles(vol, kFiles, 2 * r + 1, r == 0), TSK_OK);
      uint64_t a = 0;
      uint64_t b = 0;
      ASSERT_NO_FATAL_FAILURE(Snapshot(vol, "a" + std::to_string(r), &a));
      ASSERT_EQ(WriteFiles(vol, kFiles, liveVersion, false), TSK_OK);
      ASSERT_NO_FATAL_FAILURE(Snapshot(vol, "b" + std::to_string(r), &b));

      const uint64_t delayUs = rng() % static_cast<uint64_t>(tookMsec * 1200 + 1);
      bool acked = queued;
      std::unique_ptr<Child> tool;
      if (queued) {
        ASSERT_EQ(QueueDeletion(vol, "a" + std::to_string(r)), TSK_OK);
      } else {
        ASSERT_NO_FATAL_FAILURE(StartDeleteSnapshot(vol, a, &tool));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      const std::string before = kolmd_->Log();
      ASSERT_NO_FATAL_FAILURE(Kill());
      if (tool != nullptr) {
        tool->Wait();
        acked = tool->Output().find("deleted successfully") != std::string::npos;
      }
      const bool done = HasSummary(before, vol, a);
      cut += done ? 0 : 1;

      ASSERT_NO_FATAL_FAILURE(Start());
      const std::string restart = kolmd_->Log();
      // Queued again at the start, from the mark or the checkpoint.
      const bool resumed = restart.find("Marking snapshot for delete " + vol + "~" +
                                        std::to_string(a) + ".") != std::string::npos;
      const bool fromCheckpoint = std::regex_search(
          restart, std::regex("snapDelCkpt objId=[0-9]+ type=[0-9]+ snapId=" + std::to_string(a) +
                              " blkOff="));
      std::cout << "round " << r << (queued ? " (queued)" : " (deletesnapshot)") << ": kill after "
                << delayUs / 1000 << " ms, " << (done ? "deletion done before" : "cut")
                << (resumed ? ", resumed" : "") << (fromCheckpoint ? " from its checkpoint" : "")
                << "\n"
                << std::flush;
      // Ended before the kill, its summary line lost with it: the snapshot is
      // gone (the round's free count shows it whole).
      const std::vector<uint64_t> listed = ListedSnapshots(vol);
      const bool gone =
          !done && !resumed && std::find(listed.begin(), listed.end(), a) == listed.end();
      if (acked || done) {
        // An acknowledged deletion ends, now or before the kill.
        EXPECT_TRUE(done || resumed || gone) << Tail(restart);
      }
      if (!done && !resumed && !gone) {
        // Killed before its mark: the snapshot stays, and is deleted now.
        EXPECT_FALSE(acked);
        ASSERT_NO_FATAL_FAILURE(Run({"deletesnapshot " + Aname(vol, a)}));
      }
      if (gone) {
        // Nothing to wait for.
      } else if (!done) {
        const Summary s = WaitForSummary(vol, a);
        ASSERT_TRUE(s.found) << Tail(kolmd_->Log());
        EXPECT_EQ(s.errors, 0u) << Tail(kolmd_->Log());
        EXPECT_LE(s.freed, kBlocks);
        if (!resumed) {
          EXPECT_EQ(s.freed, kBlocks);
        }
      } else {
        const Summary s = ParseSummary(before, vol + "~" + std::to_string(a) + ": took ");
        EXPECT_EQ(s.freed, kBlocks);
      }
      EXPECT_EQ(ListedSnapshots(vol), std::vector<uint64_t>{b});
      EXPECT_EQ(CheckFiles(vol, 0, kFiles, liveVersion), std::vector<std::string>{});
      EXPECT_EQ(CheckFiles(vol, b, kFiles, liveVersion), std::vector<std::string>{});

      const size_t mark = kolmd_->LogSize();
      ASSERT_NO_FATAL_FAILURE(Run({"deletesnapshot " + Aname(vol, b)}));
      const Summary sb = WaitForSummary(vol, b, mark);
      EXPECT_EQ(sb.freed, 0u);
      EXPECT_EQ(sb.sharedNext, kBlocks);
      tookMsec = sb.found ? sb.msec : tookMsec;
      EXPECT_EQ(ListedSnapshots(vol), std::vector<uint64_t>{});
      ASSERT_NO_FATAL_FAILURE(Stop());
      ASSERT_NO_FATAL_FAILURE(Fsck("after round " + std::to_string(r)));
      // Each round ends with the live files alone holding their 64 MiB.
      const uint64_t free = FreeCount();
      if (r > 0) {
        EXPECT_EQ(free, endFree);
      }
      endFree = free;
      ASSERT_NO_FATAL_FAILURE(Start());
    }
    std::cout << cut << " of " << rounds << " kills fell inside the deletion\n" << std::flush;
    ASSERT_NO_FATAL_FAILURE(Stop());
  }
};

}  // namespace e2e
