// A writer that collects what is written in memory, for encoding records in tests and fuzz
// targets; with a limit, every write fails once `limit` bytes are in.
#pragma once

#include <cstdint>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/storage/sequential_io.h"

class VecWriter : public KOLMSequentialReaderWriterNS::Writer {
 public:
  explicit VecWriter(uint64_t limit = UINT64_MAX) : limit_(limit) {}
  TSK_ReturnStatus Write(const void* data, uint64_t length, uint64_t* written) override {
    if (bytes.size() + length > limit_) {
      return TSK_NO_SPACE;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + length);
    if (written != nullptr) {
      *written = length;
    }
    return TSK_OK;
  }
  std::vector<uint8_t> bytes;

 private:
  uint64_t limit_;
};
