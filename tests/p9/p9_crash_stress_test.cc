// The serving program killed under a write load of our own client: 16
// connections each write one file at rising offsets in the largest TWRITEs
// a 64 KiB frame carries, every RWRITE recorded, until SIGKILL cuts the
// process at a seeded point of the load (after a drawn number of answered
// writes, while the other connections have theirs in flight). After each
// restart every write ever answered reads back identical. Twenty rounds; a
// write unanswered at the kill is never checked, and its region is never
// written again.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_client_session.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "tests/p9/serve_process.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using p9srvtest::ServeProcess;

constexpr uint32_t kMsize = 65536;
constexpr uint32_t kChunk = kMsize - 23;
constexpr uint32_t kRoot = 1;
constexpr uint32_t kFile = 2;
constexpr int kConns = 16;
constexpr int kRounds = 20;
constexpr uint32_t kSeed = 46;

// The bytes of write `seq` of file `file`: every answered write tells apart.
std::string Payload(int file, uint64_t seq) {
  std::string s(kChunk, '\0');
  uint64_t x = (static_cast<uint64_t>(file) << 32) ^ (seq * 0x9E3779B97F4A7C15ull) ^ 1;
  for (size_t i = 0; i < s.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&s[i], &x, std::min<size_t>(8, s.size() - i));
  }
  return s;
}

std::string FileName(int i) { return "w" + std::to_string(i); }

// What one file has been answered: the chunk indexes of its answered writes
// (each with its own sequence number), and the next chunk to write.
struct FileLog {
  std::vector<uint64_t> acked;
  uint64_t next = 0;
};

class P9CrashStressTest : public FiberRuntimeTest {
 protected:
  std::unique_ptr<KOLM9PClientSession> Open() {
    const int fd = serve_->Connect();
    if (fd < 0) {
      return nullptr;
    }
    auto s = std::make_unique<KOLM9PClientSession>(fd, false);
    if (s->Start(kMsize) != TSK_OK || s->Attach(kRoot, root_ + ":default") != TSK_OK) {
      return nullptr;
    }
    return s;
  }

  // Runs fn(i) for each connection on fibers of their own and waits.
  template <typename F>
  void ForEachConn(F fn) {
    std::atomic<int> left{kConns};
    KOLMBaton done;
    for (int i = 0; i < kConns; i++) {
      KOLMFiber_CreateOn(
          i % 4,
          [&, i] {
            fn(i);
            if (--left == 0) {
              done.Post();
            }
          },
          "load", true);
    }
    done.Wait();
  }

  TempDir dir_;
  std::unique_ptr<ServeProcess> serve_;
  std::string root_;
  FileLog logs_[kConns];
};

TEST_F(P9CrashStressTest, EveryAnsweredWriteSurvivesAKill) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> killAfter(1, 16 * kConns);
  // The last start only checks.
  for (int round = 0; round <= kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    serve_ = std::make_unique<ServeProcess>(dir_.path());
    ASSERT_TRUE(serve_->Start(dir_.path())) << serve_->Log();
    if (root_.empty()) {
      root_ = ServeProcess::RootText(dir_.path());
    }
    // Every answered write so far, read on all connections at once.
    std::atomic<int> bad{0};
    std::atomic<int> failed{0};
    RunOnMain([&] {
      ForEachConn([&](int i) {
        auto s = Open();
        if (s == nullptr) {
          failed++;
          return;
        }
        if (round == 0) {
          if (s->Walk(kRoot, kFile, {}) != TSK_OK ||
              s->Create(kFile, FileName(i), 0100644, O_RDWR) != TSK_OK) {
            failed++;
          }
          s->Close();
          return;
        }
        if (s->Walk(kRoot, kFile, {FileName(i)}) != TSK_OK || s->Open(kFile, O_RDONLY) != TSK_OK) {
          failed++;
          s->Close();
          return;
        }
        for (uint64_t chunk : logs_[i].acked) {
          std::string got;
          std::string part;
          while (got.size() < kChunk &&
                 s->Read(kFile, chunk * kChunk + got.size(), kChunk - got.size(), &part) ==
                     TSK_OK &&
                 !part.empty()) {
            got += part;
          }
          if (got != Payload(i, chunk)) {
            bad++;
          }
        }
        s->Close();
      });
    });
    ASSERT_EQ(failed.load(), 0) << serve_->Log();
    ASSERT_EQ(bad.load(), 0) << "answered writes that did not read back";
    fprintf(stderr, "round %d: every answered write read back\n", round);
    if (round == kRounds) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Log();
      break;
    }

    // The load, cut after a drawn number of answered writes.
    const int cut = killAfter(rng);
    std::atomic<int> answered{0};
    std::atomic<bool> killed{false};
    RunOnMain([&] {
      ForEachConn([&](int i) {
        auto s = Open();
        if (s == nullptr || s->Walk(kRoot, kFile, {FileName(i)}) != TSK_OK ||
            s->Open(kFile, O_RDWR) != TSK_OK) {
          failed += killed ? 0 : 1;  // a connection the kill came before is none
          if (s != nullptr) {
            s->Close();
          }
          return;
        }
        FileLog& log = logs_[i];
        for (;;) {
          const uint64_t chunk = log.next++;  // never written again, answered or not
          const std::string data = Payload(i, chunk);
          uint32_t written = 0;
          if (s->Write(kFile, chunk * kChunk, data.data(), kChunk, &written) != TSK_OK) {
            break;  // the kill
          }
          if (written != kChunk) {
            failed++;
            break;
          }
          log.acked.push_back(chunk);
          if (++answered == cut) {
            killed = true;
            serve_->SendKill();
          }
        }
        s->Close();
      });
    });
    serve_->Kill();
    fprintf(stderr, "round %d: killed after %d answered writes (cut at %d)\n", round,
            answered.load(), cut);
    ASSERT_EQ(failed.load(), 0) << serve_->Log();
    ASSERT_GE(answered.load(), cut);
  }
}

}  // namespace
