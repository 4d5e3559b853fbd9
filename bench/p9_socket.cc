// Throughput of the 9P socket against raw loopback TCP, in one run: 64 KiB
// TWRITE frames written by one KOLM9PSocket and cut (and decoded, as a server
// does) by another, beside a plain socket pair moving 64 KiB writes with
// blocking read and write calls. The two alternate for a number of rounds,
// so that a busy machine weighs on both alike; prints the median rates and
// their ratio (the aim is 0.7 or more).
//
//   bench_p9_socket [--seconds=N] [--rounds=R] [--no-decode] [--window=K]
#include "kolm/p9/wire/p9_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"

namespace {

constexpr uint32_t kDataBytes = 64 * 1024;
// A TWRITE header takes 23 bytes in 9P (size 4, type 1, tag 2, fid 4, offset 8, count 4), so a
// full frame of 65536 + 23 = 65559 bytes fits this limit of 65600, which both sockets and each
// frame's buffer use.
constexpr uint32_t kFrameLimit = kDataBytes + 64;

struct Options {
  double seconds = 2.0;
  unsigned rounds = 3;
  bool decode = true;
  unsigned window = 4;
};

// A connected loopback TCP pair of blocking descriptors.
bool TcpPair(int* a, int* b) {
  uint16_t port = 0;
  int listener = -1;
  if (KOLMSockServerPosixInit(true, &port, &listener) != TSK_OK) {
    return false;
  }
  // The connect completes against the listener's backlog before accept is called, so one thread
  // can make both ends. The accepted descriptor does not depend on the listener, which can then be
  // closed.
  bool ok = KOLMSockPosixConnect("127.0.0.1", port, a) == TSK_OK;
  *b = ok ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  return ok && *b >= 0;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Bytes per second of blocking 64 KiB writes read back with 64 KiB reads.
double RawLoopback(const Options& o) {
  int w = -1;
  int r = -1;
  if (!TcpPair(&w, &r)) {
    return 0;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  // Both ends block, so the reader needs a thread of its own. It counts what has arrived, which
  // makes the rate one of received bytes, not of bytes still queued in the kernel.
  std::thread reader([&] {
    std::vector<char> buf(kDataBytes);
    for (;;) {
      ssize_t n = read(r, buf.data(), buf.size());
      if (n <= 0) {
        return;
      }
      got += static_cast<uint64_t>(n);
    }
  });
  std::vector<char> buf(kDataBytes, 'r');
  double start = Now();
  uint64_t startGot = 0;
  bool warm = false;
  // Half a second of warm-up comes first: with 2 seconds asked for, the loop ends at 2.5 and the
  // rate covers about the last 2.0.
  double end = start + o.seconds + 0.5;
  while (!stop) {
    size_t off = 0;
    // A write may take only part of the buffer, so the rest is offered again from off. The break
    // on failure leaves just this inner loop; stop then ends the outer one.
    while (off < buf.size()) {
      ssize_t n = write(w, buf.data() + off, buf.size() - off);
      if (n <= 0) {
        stop = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    double t = Now();
    if (!warm && t >= start + 0.5) {
      warm = true;
      start = t;
      startGot = got.load();
    }
    if (t >= end) {
      stop = true;
    }
  }
  double elapsed = Now() - start;
  uint64_t bytes = got.load() - startGot;
  // Ending the write side lets the reader drain what is queued and then get a read of 0, its way
  // out. Without this, join would wait forever.
  shutdown(w, SHUT_WR);
  reader.join();
  close(w);
  close(r);
  return static_cast<double>(bytes) / elapsed;
}

// Bytes of TWRITE data per second from one 9P socket to another.
double ThroughSockets(const Options& o, uint64_t* framesOut) {
  int w = -1;
  int r = -1;
  if (!TcpPair(&w, &r)) {
    return 0;
  }
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> badFrames{0};
  KOLM9PSocket receiver;
  receiver.maxFrameSize = kFrameLimit;
  receiver.InitFromFD(r, 2);
  receiver.SetReadCB(
      [&](std::unique_ptr<KOLM9PFrame> f) {
        // With decoding off, the short circuit leaves the frame untouched. The count is read only
        // once Deserialize has succeeded; a frame that fails either test still counts in frames.
        if (o.decode && (f->Deserialize() != TSK_OK || f->desc.body.twrite.count != kDataBytes)) {
          badFrames++;
        }
        frames++;
      },
      [](TSK_ReturnStatus) {}, false);
  receiver.StartReading();

  KOLM9PSocket sender;
  sender.maxFrameSize = kFrameLimit;
  // Set inside the sender's fiber and read after Join, so it needs no atomic.
  double rate = 0;
  KOLMFiber_CreateOn(
      1,
      [&] {
        sender.InitFromFD(w, 1);
        std::vector<uint8_t> data(kDataBytes, 'w');
        std::vector<std::unique_ptr<KOLM9PFrame>> ring;
        // Each slot's frame is encoded once, with the slot number as its tag, and then sent
        // repeatedly, so the sender's encoding is not part of the timed work.
        for (unsigned i = 0; i < o.window; i++) {
          P9CmdDescHolder d(TWRITE, static_cast<uint16_t>(i));
          d->body.twrite.fid = 1;
          d->body.twrite.offset = 0;
          d->body.twrite.count = kDataBytes;
          d->body.twrite.data = data.data();
          auto f = std::make_unique<KOLM9PFrame>();
          f->Alloc(kFrameLimit);
          f->Serialize(d.get());
          ring.push_back(std::move(f));
        }
        // Completions run on this manager's loop, the same thread as this
        // fiber, so the window needs no lock.
        unsigned inflight = 0;
        bool waiting = false;
        bool failed = false;
        KOLMBaton room;
        double start = Now();
        double warmEnd = start + 0.5;
        double end = warmEnd + o.seconds;
        uint64_t startFrames = 0;
        bool warm = false;
        for (uint64_t i = 0; !failed; i++) {
          while (inflight >= o.window) {
            room.Reset();
            waiting = true;
            room.Wait();
          }
          // Counted before the call, so that a completion run from inside WriteFrame could not
          // take the unsigned count below zero.
          inflight++;
          // With a window of 4, frame 4 reuses slot 0. At most 3 writes are then outstanding, so
          // slot 0 is free as long as writes complete in order.
          sender.WriteFrame(ring[i % o.window].get(), [&](TSK_ReturnStatus s) {
            failed |= s != TSK_OK;
            inflight--;
            if (waiting) {
              // Cleared before the post, so that completions arriving before the fiber resumes do
              // not post the baton a second time.
              waiting = false;
              room.Post();
            }
          });
          double t = Now();
          if (!warm && t >= warmEnd) {
            warm = true;
            start = t;
            startFrames = frames.load();
          }
          if (t >= end) {
            break;
          }
        }
        // The callbacks hold references to this fiber's locals, and the frames belong to ring, so
        // the fiber must not return while a write is pending.
        while (inflight > 0) {
          room.Reset();
          waiting = true;
          room.Wait();
        }
        uint64_t n = frames.load() - startFrames;
        double elapsed = Now() - start;
        *framesOut = static_cast<uint64_t>(static_cast<double>(n) / elapsed);
        // Only the payload counts, as in the raw run: 16000 frames in 1 s give 16000 * 65536
        // bytes/s, which is 1000 MiB/s.
        rate = static_cast<double>(n) * kDataBytes / elapsed;
        sender.Close(false);
      },
      "bench-sender")
      ->Join();
  receiver.Close(false);
  if (badFrames.load() != 0) {
    fprintf(stderr, "bench_p9_socket: %lu frames failed to decode\n",
            static_cast<unsigned long>(badFrames.load()));
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--seconds=", 10) == 0) {
      o.seconds = atof(argv[i] + 10);
    } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
      o.rounds = static_cast<unsigned>(atoi(argv[i] + 9));
      // At least one round must run, as the medians index into the result vectors. Text that atoi
      // cannot read gives 0 and ends up here too.
      o.rounds = o.rounds == 0 ? 1 : o.rounds;
    } else if (strcmp(argv[i], "--no-decode") == 0) {
      o.decode = false;
    } else if (strncmp(argv[i], "--window=", 9) == 0) {
      o.window = static_cast<unsigned>(atoi(argv[i] + 9));
      // A window of 0 would leave the sender waiting for a completion that never comes.
      o.window = o.window == 0 ? 1 : o.window;
    } else {
      fprintf(stderr, "usage: %s [--seconds=N] [--rounds=R] [--no-decode] [--window=K]\n", argv[0]);
      return 2;
    }
  }
  if (!KOLMFiber_Init(4, false, true, false)) {
    return 1;
  }
  std::vector<double> raws;
  std::vector<double> p9s;
  std::vector<uint64_t> frameRates;
  KOLMBenchOnManager0([&] {
    for (unsigned r = 0; r < o.rounds; r++) {
      raws.push_back(RawLoopback(o));
      uint64_t framesPerSec = 0;
      p9s.push_back(ThroughSockets(o, &framesPerSec));
      frameRates.push_back(framesPerSec);
    }
  });
  KOLMFiber_Exit();
  // Each series is sorted by itself, so the ratio compares two medians that may come from
  // different rounds. With an even count the upper middle value is taken: of 4 rounds, index 2.
  std::sort(raws.begin(), raws.end());
  std::sort(p9s.begin(), p9s.end());
  std::sort(frameRates.begin(), frameRates.end());
  double raw = raws[raws.size() / 2];
  double p9 = p9s[p9s.size() / 2];
  uint64_t framesPerSec = frameRates[frameRates.size() / 2];
  const double mib = 1024.0 * 1024.0;
  printf("median of %u rounds of %.1f s each\n", o.rounds, o.seconds);
  printf("raw loopback TCP, 64 KiB writes:      %9.1f MiB/s\n", raw / mib);
  printf("KOLM9PSocket, 64 KiB TWRITE frames:   %9.1f MiB/s  %lu frames/s%s\n", p9 / mib,
         static_cast<unsigned long>(framesPerSec), o.decode ? " (decoded)" : "");
  printf("ratio: %.2f (aim: 0.70 or more)\n", raw > 0 ? p9 / raw : 0.0);
  return 0;
}
