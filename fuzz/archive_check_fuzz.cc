// Arbitrary bytes as a clone-difference archive, checked from memory with a
// 4096-byte block: the check returns a status for any input and never reads
// past it. Input byte 0 picks the data region's mapping (bit 0 set: every
// block mapped; else the data region's second block is a hole), the rest is
// the archive. An archive that passes encodes again to the same header and
// entries and passes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/volume/archive.h"

namespace {

class StringWriter : public KOLMSequentialReaderWriterNS::Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  TSK_ReturnStatus Write(const void* data, uint64_t length, uint64_t* written) override {
    out_->append(static_cast<const char*>(data), length);
    if (written != nullptr) {
      *written = length;
    }
    return TSK_OK;
  }

 private:
  std::string* out_;
};

constexpr uint32_t kShift = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KOLMFuzzQuietLog(), true);
  (void)quiet;
  if (size == 0) {
    return 0;
  }
  const bool allMapped = (data[0] & 1) != 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  KOLMArchiveContents first;
  KOLMArchiveMapped mapped;
  if (!allMapped) {
    // `first` holds the header by the time an extent is checked.
    mapped = [&first](uint64_t off, uint64_t len) {
      const uint64_t holeAt = first.header.dataOffset + 4096;
      return off + len <= holeAt || off >= holeAt + 4096;
    };
  }
  KOLMSequentialReaderWriterNS::BufReader reader(bytes.data(), bytes.size());
  if (KOLMArchiveCheck(&reader, bytes.size(), kShift, mapped, &first) != TSK_OK) {
    return 0;
  }
  std::string again;
  StringWriter w(&again);
  if (KOLMArchiveEncodeHeader(&w, first.header) != TSK_OK) {
    abort();
  }
  for (const KOLMArchiveEntry& e : first.entries) {
    if (KOLMArchiveEncodeFsEntry(&w, {e.volume, e.snapId}, e.interval) != TSK_OK) {
      abort();
    }
  }
  const size_t entriesEnd = again.size();
  if (entriesEnd + KOLMArchiveTrailerSize != first.header.metadataSize ||
      memcmp(again.data(), bytes.data(), entriesEnd) != 0) {
    abort();
  }
  if (KOLMArchiveEncodeSnapEntry(&w, first.snapshot) != TSK_OK ||
      KOLMArchiveEncodeEnd(&w) != TSK_OK) {
    abort();
  }
  // The re-encoded metadata with the input's gap and data region.
  again += bytes.substr(again.size());
  KOLMSequentialReaderWriterNS::BufReader reader2(again.data(), again.size());
  KOLMArchiveContents second;
  if (KOLMArchiveCheck(&reader2, again.size(), kShift, mapped, &second) != TSK_OK ||
      second.entries.size() != first.entries.size() ||
      memcmp(&second.header, &first.header, sizeof first.header) != 0) {
    abort();
  }
  return 0;
}
