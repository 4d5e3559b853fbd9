// Guest memory for the tests of descriptor copies: elements of 4096 bytes
// whose pages lie in a memfd, standing in for the cross descriptor, in
// reverse order, so that a walk that took the pages for contiguous would
// move the wrong bytes; filled with a recognisable background.
//
//   KOLMTestGuestMemory guest(4);
//   guest.Put(100, "abc");
//   KOLMFileIOInfo io = guest.IO(0, 3, 100);  // a descriptor of those 3 bytes
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/zc_mem.h"

class KOLMTestGuestMemory {
 public:
  static constexpr uint64_t kElem = KOLM_GUEST_ELEM_SIZE;

  explicit KOLMTestGuestMemory(uint32_t elems) : elems_(elems) {
    fd_ = memfd_create("guest_memory", MFD_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(elems * kElem)), 0);
    for (uint32_t i = 0; i < elems; i++) {
      elems_[i] = {(elems - 1 - i) * kElem, kElem};
    }
    std::string background(elems * kElem, '\0');
    for (size_t i = 0; i < background.size(); i++) {
      background[i] = static_cast<char>(0xa0 + i % 7);
    }
    Put(0, background);
  }
  ~KOLMTestGuestMemory() { close(fd_); }
  KOLMTestGuestMemory(const KOLMTestGuestMemory&) = delete;
  KOLMTestGuestMemory& operator=(const KOLMTestGuestMemory&) = delete;

  // A descriptor of `length` bytes from byte `at` of the element sequence, for the file
  // range at `offset`.
  KOLMFileIOInfo IO(uint64_t offset, uint64_t length, uint64_t at) {
    KOLMFileIOInfo io;
    io.offset = offset;
    io.length = length;
    io.mode = KOLMFileIOInfo::kZeroCopy;
    io.firstElem = static_cast<uint32_t>(at / kElem);
    io.elemOffset = at % kElem;
    io.crossFd = fd_;
    io.buffer = elems_.data();
    return io;
  }
  // The bytes from `at` of the element sequence, written or read through the memfd.
  void Put(uint64_t at, const std::string& data) {
    Walk(at, data.size(), const_cast<char*>(data.data()), true);
  }
  std::string Get(uint64_t at, uint64_t length) {
    std::string s(length, '\0');
    Walk(at, length, s.data(), false);
    return s;
  }
  // All of it, in element order.
  std::string All() { return Get(0, elems_.size() * kElem); }
  int fd() const { return fd_; }

 private:
  void Walk(uint64_t at, uint64_t length, char* p, bool write) {
    while (length > 0) {
      const KOLMGuestMemElem& e = elems_[at / kElem];
      const uint64_t within = at % kElem;
      const uint64_t n = std::min(length, kElem - within);
      const off_t off = static_cast<off_t>(e.addr + within);
      EXPECT_EQ(write ? pwrite(fd_, p, n, off) : pread(fd_, p, n, off), static_cast<ssize_t>(n));
      p += n;
      at += n;
      length -= n;
    }
  }

  int fd_ = -1;
  std::vector<KOLMGuestMemElem> elems_;
};
