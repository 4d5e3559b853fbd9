// Arbitrary bytes as the journal area at a record's offset: the first four bytes are the chain
// seed, the fifth picks the block size, the rest is the area. The record decoder must return a
// verdict for any input and never read past it; the header codecs must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kolm/storage/journal.h"

using namespace KOLMJournalNS;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) {
    return 0;
  }
  uint32_t seed;
  memcpy(&seed, data, sizeof(seed));
  const uint64_t bs = (data[4] & 1) != 0 ? 4096 : 8192;
  const uint8_t* area = data + 5;
  const uint64_t available = size - 5;
  Record record;
  uint64_t needed = 0;
  const RecordParse parse = ParseRecord(area, available, available, bs, seed, &record, &needed);
  if (parse == RecordParse::kNeedBytes && needed <= available) {
    abort();  // it asked for bytes it already had
  }
  if (parse == RecordParse::kValid &&
      (record.payload.size() + kRecordOverhead > available || record.advance % bs != 0)) {
    abort();
  }
  if (available >= UpdateHeader::kSize) {
    const UpdateHeader u = DecodeUpdateHeader(area);
    uint8_t again[UpdateHeader::kSize];
    EncodeUpdateHeader(u, again);
    if (memcmp(again, area, sizeof(again)) != 0) {
      abort();
    }
    (void)UpdateHeaderChecksum(u);
  }
  if (available >= ConfigHeader::kSize) {
    const ConfigHeader c = DecodeConfigHeader(area);
    uint8_t again[ConfigHeader::kSize];
    EncodeConfigHeader(c, again);
    if (memcmp(again, area, sizeof(again)) != 0) {
      abort();
    }
    (void)ConfigHeaderChecksum(c);
  }
  return 0;
}
