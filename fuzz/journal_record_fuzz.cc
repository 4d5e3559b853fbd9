// Arbitrary bytes as the journal area at a record's offset: the first four bytes are the chain
// seed, the fifth picks the block size, the rest is the area. The record decoder must return a
// verdict for any input and never read past it; a wrap marker it takes must be the one block
// the encoder makes for its offset and seed; the header codecs must round-trip.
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
  uint8_t* marker = static_cast<uint8_t*>(malloc(bs));
  if (parse == RecordParse::kValid && record.wrap) {
    if (record.advance != bs || record.payload.size() != kWrapPayload) {
      abort();
    }
    uint64_t offset = 0;
    for (size_t i = 0; i < kWrapPayload; i++) {
      offset |= static_cast<uint64_t>(record.payload[i]) << (8 * i);
    }
    uint32_t checksum = 0;
    EncodeWrapMarker(offset, seed, bs, marker, &checksum);
    // The framing is the encoder's; the padding after it is not read.
    if (checksum != record.checksum || memcmp(marker, area, kRecordOverhead + kWrapPayload) != 0) {
      abort();
    }
  }
  // A marker made for the input's first eight bytes parses back as one, and not as a record.
  if (available >= kWrapPayload) {
    uint64_t offset;
    memcpy(&offset, area, sizeof(offset));
    uint32_t checksum = 0;
    EncodeWrapMarker(offset, seed, bs, marker, &checksum);
    Record back;
    if (ParseRecord(marker, bs, bs, bs, seed, &back, &needed) != RecordParse::kValid ||
        !back.wrap || back.checksum != checksum || back.advance != bs) {
      abort();
    }
    if (ParseRecord(marker, bs, bs, bs, seed + 1, &back, &needed) == RecordParse::kValid) {
      abort();  // chained on another seed
    }
  }
  free(marker);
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
