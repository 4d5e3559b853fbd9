// Arbitrary bytes as a logical-log record payload: the decoder must return a
// status for any input and never read past it; every entry it accepts must
// encode back to exactly the bytes it came from; the record printer must end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/logical/log_record.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/obj_handle.h"
#include "tests/logical/vec_writer.h"

namespace {

// Counts what is read, so that each entry's bytes can be found again.
class CountingReader : public KOLMSequentialReaderWriterNS::Reader {
 public:
  CountingReader(const uint8_t* data, size_t size) : inner_(data, size) {}
  // Adds the count the inner reader reports even when its status is a failure, and goes through a
  // local so that a caller may pass a null bytesRead.
  TSK_ReturnStatus Read(void* buffer, uint64_t length, uint64_t* bytesRead) override {
    uint64_t n = 0;
    const TSK_ReturnStatus s = inner_.Read(buffer, length, &n);
    consumed += n;
    if (bytesRead != nullptr) {
      *bytesRead = n;
    }
    return s;
  }
  uint64_t consumed = 0;

 private:
  KOLMSequentialReaderWriterNS::BufReader inner_;
};

template <typename G>
void CheckReencode(const KOLMLogical::LogEntry<G>& e, KOLMLogical::EntryType type,
                   const uint8_t* from, uint64_t size) {
  // The size is compared before memcmp runs, so the comparison stays inside both buffers;
  // EntryEncSize must also agree with the length actually consumed.
  VecWriter w;
  KOLMLogical::Encoder enc(&w);
  if (enc.EncodeTreeCacheEntry<G>(e.key, e.interval, type) != TSK_OK ||
      w.bytes.size() != size || memcmp(w.bytes.data(), from, size) != 0 ||
      KOLMLogical::EntryEncSize(e.interval) != size) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    KOLMFuzzQuietLog();
    return true;
  }();
  (void)quiet;
  CountingReader reader(data, size);
  KOLMLogical::Decoder decoder(&reader);
  for (;;) {
    // Taken before Decode, so data + at and n span the whole entry, including whatever Decode
    // reads to learn its type.
    const uint64_t at = reader.consumed;
    KOLMLogical::EntryType type;
    // The loop ends at the first failure or at the end entry; bytes after that point are seen only
    // by the printer below.
    if (decoder.Decode(&type) != TSK_OK || type == KOLMLogical::ENTRY_END) {
      break;
    }
    const uint64_t n = reader.consumed - at;
    switch (type) {
      case KOLMLogical::ENTRY_FS:
        CheckReencode(decoder.fsEntry(), type, data + at, n);
        break;
      case KOLMLogical::ENTRY_REF:
        CheckReencode(decoder.refEntry(), type, data + at, n);
        break;
      case KOLMLogical::ENTRY_VOLSNAP:
        CheckReencode(decoder.volSnapEntry(), type, data + at, n);
        break;
      case KOLMLogical::ENTRY_TAG:
        CheckReencode(decoder.tagEntry(), type, data + at, n);
        break;
      case KOLMLogical::ENTRY_DATA_CHECK: {
        KOLMObjHandleStruct handle;
        // The decoder writes the object into the local handle, and the check must point at that
        // handle before it is encoded again.
        KOLMDataCheck c = decoder.DataCheck(&handle.object);
        c.handle = &handle;
        VecWriter w;
        KOLMLogical::Encoder enc(&w);
        if (enc.EncodeDataChecks({c}) != TSK_OK || w.bytes.size() != n ||
            memcmp(w.bytes.data(), data + at, n) != 0) {
          abort();
        }
        break;
      }
      // Entry types without a case are decoded but not compared with their bytes.
      default:
        break;
    }
  }
  // Opened once and kept for the life of the process, so repeated inputs don't use up descriptors.
  static FILE* sink = fopen("/dev/null", "w");
  KOLMLogical::PrintLogRecord(sink, 0, data, size);
  return 0;
}
