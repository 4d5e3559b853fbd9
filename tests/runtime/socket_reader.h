// Test helper: collects what a KOLMSocket delivers to its reader. The
// callbacks run on the socket's loop; the accessors from anywhere.
#pragma once

#include <string>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/socket.h"
#include "tests/runtime/runtime_fixture.h"

class SocketReader {
 public:
  // A small buffer makes large writes arrive in several reads.
  explicit SocketReader(KOLMSocket* s, size_t bufferSize = 4096) : buf_(bufferSize) {
    s->SetReadCB(
        [this](void** buffer, size_t* length) {
          *buffer = buf_.data();
          *length = buf_.size();
        },
        [this](size_t n) {
          KOLMMutexGuard g(mu_);
          data_.append(buf_.data(), n);
        },
        [this](TSK_ReturnStatus status) {
          KOLMMutexGuard g(mu_);
          errors_.push_back(status);
        });
  }
  std::string data() {
    KOLMMutexGuard g(mu_);
    return data_;
  }
  std::vector<TSK_ReturnStatus> errors() {
    KOLMMutexGuard g(mu_);
    return errors_;
  }
  bool WaitForBytes(size_t n) {
    return WaitUntil([&] { return data().size() >= n; });
  }
  bool WaitForText(const std::string& text) {
    return WaitUntil([&] { return data().find(text) != std::string::npos; });
  }
  bool WaitForErrors(size_t n) {
    return WaitUntil([&] { return errors().size() >= n; });
  }

 private:
  std::vector<char> buf_;
  KOLMMutex mu_;
  std::string data_;
  std::vector<TSK_ReturnStatus> errors_;
};
