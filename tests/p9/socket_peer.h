// Test helpers for the 9P socket and client: a loopback TCP pair whose one
// end is a plain descriptor the test writes raw bytes to, raw frame bytes,
// and a collector of what a KOLM9PSocket delivers.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_socket.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/socket_helpers.h"
#include "tests/runtime/runtime_fixture.h"

// A connected loopback TCP pair: `ours` for a KOLM socket to take over,
// `peer` a blocking descriptor the test drives (closed by the destructor).
struct TcpPair {
  TcpPair() {
    uint16_t port = 0;
    int listener = -1;
    EXPECT_EQ(KOLMSockServerPosixInit(true, &port, &listener), TSK_OK);
    EXPECT_EQ(KOLMSockPosixConnect("127.0.0.1", port, &peer), TSK_OK);
    ours = accept(listener, nullptr, nullptr);
    close(listener);
    // A read that waits for an end that never comes fails the test, not CTest.
    struct timeval limit = {20, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    KOLMSockSetNoDelay(peer);
  }
  ~TcpPair() {
    if (peer >= 0) {
      close(peer);
    }
  }
  void Send(const std::string& bytes) const {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(peer, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // Reads exactly n bytes (fewer at the end of the stream).
  std::string Receive(size_t n) const {
    std::string out;
    char buf[4096];  // fiber stacks are small
    while (out.size() < n) {
      ssize_t got = read(peer, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) {
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the peer sees the end of the stream (or a reset) next.
  bool PeerSeesEnd() const {
    char c;
    return read(peer, &c, 1) <= 0;
  }

  int ours = -1;  // owned by whoever takes it over
  int peer = -1;
};

inline std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) {
    s[i] = static_cast<char>(v >> (8 * i));
  }
  return s;
}

inline std::string LE16(uint16_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}

// A frame: size field, type, tag, body.
inline std::string RawFrame(uint8_t type, uint16_t tag, const std::string& body) {
  return LE32(static_cast<uint32_t>(7 + body.size())) + static_cast<char>(type) + LE16(tag) + body;
}

// A header with a size field of the test's choosing.
inline std::string RawHeader(uint32_t size, uint8_t type, uint16_t tag) {
  return LE32(size) + static_cast<char>(type) + LE16(tag);
}

// Blocking descriptor I/O for fake peers on their own threads: exactly n
// bytes, one whole frame (false at the end of the stream or on a size below
// a header or above 1 MiB), all of a string. A read or write a signal
// interrupts is done again.
inline bool ReadFdExact(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

inline bool ReadFdFrame(int fd, std::string* out) {
  char head[4];
  if (!ReadFdExact(fd, head, 4)) {
    return false;
  }
  const uint32_t size = P9GetLE32(reinterpret_cast<const uint8_t*>(head));
  if (size < 7 || size > (1u << 20)) {
    return false;
  }
  out->assign(head, 4);
  out->resize(size);
  return ReadFdExact(fd, out->data() + 4, size - 4);
}

inline bool WriteFdAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// What a 9P socket delivers. The callbacks run on the socket's loop (or its
// retry fiber); the accessors from anywhere. Frames are kept while `hold` is
// set (their admitted memory stays claimed), else destroyed at once.
class FrameCollector {
 public:
  void Install(KOLM9PSocket* s, bool oneFrame = false) {
    ASSERT_EQ(s->SetReadCB([this](std::unique_ptr<KOLM9PFrame> f) { OnFrame(std::move(f)); },
                           [this](TSK_ReturnStatus st) {
                             KOLMMutexGuard g(mu_);
                             errors_.push_back(st);
                           },
                           oneFrame),
              TSK_OK);
  }
  // Runs first for every frame, on the socket's loop.
  void SetHook(std::function<void(const KOLM9PFrame&)> hook) { hook_ = std::move(hook); }
  void OnFrame(std::unique_ptr<KOLM9PFrame> f) {
    if (hook_) {
      hook_(*f);
    }
    KOLMMutexGuard g(mu_);
    frames_.emplace_back(reinterpret_cast<const char*>(f->buf), f->len);
    capacities_.push_back(f->capacity);
    claimed_.push_back(f->claimedMem);
    rcvTimeSet_ = rcvTimeSet_ && f->rcvTime != 0;
    if (hold_) {
      held_.push_back(std::move(f));
    }
  }
  std::vector<std::string> frames() {
    KOLMMutexGuard g(mu_);
    return frames_;
  }
  std::vector<uint32_t> capacities() {
    KOLMMutexGuard g(mu_);
    return capacities_;
  }
  std::vector<uint32_t> claimed() {
    KOLMMutexGuard g(mu_);
    return claimed_;
  }
  std::vector<TSK_ReturnStatus> errors() {
    KOLMMutexGuard g(mu_);
    return errors_;
  }
  bool rcvTimeSet() {
    KOLMMutexGuard g(mu_);
    return rcvTimeSet_;
  }
  size_t numFrames() {
    KOLMMutexGuard g(mu_);
    return frames_.size();
  }
  void SetHold(bool hold) {
    KOLMMutexGuard g(mu_);
    hold_ = hold;
  }
  // Destroys the held frames (giving back their memory) on the caller's manager.
  void ReleaseHeld() {
    std::vector<std::unique_ptr<KOLM9PFrame>> held;
    {
      KOLMMutexGuard g(mu_);
      held.swap(held_);
    }
  }
  bool WaitForFrames(size_t n) {
    return WaitUntil([&] { return numFrames() >= n; });
  }
  bool WaitForErrors(size_t n) {
    return WaitUntil([&] { return errors().size() >= n; });
  }

 private:
  KOLMMutex mu_;
  std::vector<std::string> frames_;
  std::vector<uint32_t> capacities_;
  std::vector<uint32_t> claimed_;
  std::vector<TSK_ReturnStatus> errors_;
  std::vector<std::unique_ptr<KOLM9PFrame>> held_;
  bool hold_ = false;
  bool rcvTimeSet_ = true;
  std::function<void(const KOLM9PFrame&)> hook_;
};

inline size_t CountLogLines(const std::string& text) {
  size_t n = 0;
  for (const auto& l : LogCapture::Lines()) {
    n += l.find(text) != std::string::npos;
  }
  return n;
}
