// The journal's codec: explicit little-endian encode and decode of the headers, of a
// record's framing and of a wrap marker (the layouts are drawn in journal.h), the header
// checksums, and the record parse the writer, the replay and the dump share. Functions of the
// given bytes only.
#include <cstddef>
#include <cstring>

#include "kolm/platform/crc32.h"
#include "kolm/storage/journal.h"
#include "kolm/storage/journal_internal.h"

namespace KOLMJournalNS {

namespace {

// Writes the lowest byte first, whatever the host's byte order or the alignment of p. The
// argument's type sets how many bytes are written, so changing a header field's type changes the
// stored layout. A 32-bit 0x01020304 is stored as 04 03 02 01.
template <typename T>
void PutLE(T v, uint8_t* p) {
  for (size_t i = 0; i < sizeof(T); i++) {
    p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  }
}

// The caller names T, and its size decides how many bytes are read. Each byte is widened to 64
// bits before the shift, since shifting a promoted int by 32 or more would be undefined.
template <typename T>
T GetLE(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); i++) {
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return static_cast<T>(v);
}

}  // namespace

// The offsets are the stored format and must match DecodeConfigHeader. Magic and checksum fill the
// first 8 bytes, which is why ConfigHeaderChecksum starts at byte 8.
void EncodeConfigHeader(const ConfigHeader& h, uint8_t* out) {
  PutLE(h.magicNumber, out + 0);
  PutLE(h.checksum, out + 4);
  PutLE(h.logSize, out + 8);
  PutLE(h.checksumAlgo, out + 16);
  PutLE(h.compressAlgo, out + 20);
  PutLE(h.version, out + 24);
}

ConfigHeader DecodeConfigHeader(const uint8_t* in) {
  ConfigHeader h;
  h.magicNumber = GetLE<uint32_t>(in + 0);
  h.checksum = GetLE<uint32_t>(in + 4);
  h.logSize = GetLE<uint64_t>(in + 8);
  h.checksumAlgo = GetLE<uint32_t>(in + 16);
  h.compressAlgo = GetLE<uint32_t>(in + 20);
  h.version = GetLE<uint16_t>(in + 24);
  return h;
}

// Follows the same rule of 8 leading bytes outside the checksum; the dirty byte at 36 comes right
// after the 32-bit checkpoint checksum at 32 to 35.
void EncodeUpdateHeader(const UpdateHeader& h, uint8_t* out) {
  PutLE(h.magicNumber, out + 0);
  PutLE(h.checksum, out + 4);
  PutLE(h.logVersion, out + 8);
  PutLE(h.recVersion, out + 16);
  PutLE(h.checkpointedLength, out + 24);
  PutLE(h.checkpointedChecksum, out + 32);
  out[36] = h.dirty;
}

UpdateHeader DecodeUpdateHeader(const uint8_t* in) {
  UpdateHeader h;
  h.magicNumber = GetLE<uint32_t>(in + 0);
  h.checksum = GetLE<uint32_t>(in + 4);
  h.logVersion = GetLE<uint64_t>(in + 8);
  h.recVersion = GetLE<uint64_t>(in + 16);
  h.checkpointedLength = GetLE<uint64_t>(in + 24);
  h.checkpointedChecksum = GetLE<uint32_t>(in + 32);
  h.dirty = in[36];
  return h;
}

// The 64-bit size starts at byte 4, with no alignment padding, so the bytes must not be overlaid
// with a struct.
void EncodeRecordHeader(const RecordHeader& h, uint8_t* out) {
  PutLE(h.magicNumber, out + 0);
  PutLE(h.payloadSize, out + 4);
}

RecordHeader DecodeRecordHeader(const uint8_t* in) {
  RecordHeader h;
  h.magicNumber = GetLE<uint32_t>(in + 0);
  h.payloadSize = GetLE<uint64_t>(in + 4);
  return h;
}

void EncodeRecordFooter(const RecordFooter& f, uint8_t* out) {
  PutLE(f.magicNumber, out + 0);
  PutLE(f.checksum, out + 4);
  PutLE(f.recordLength, out + 8);
}

RecordFooter DecodeRecordFooter(const uint8_t* in) {
  RecordFooter f;
  f.magicNumber = GetLE<uint32_t>(in + 0);
  f.checksum = GetLE<uint32_t>(in + 4);
  f.recordLength = GetLE<uint64_t>(in + 8);
  return f;
}

// Encodes the header and checksums from byte 8 on, leaving out the magic and the stored checksum
// itself. The result therefore doesn't depend on h.checksum, and the same call serves to fill the
// field and to verify a decoded header.
uint32_t ConfigHeaderChecksum(const ConfigHeader& h) {
  uint8_t bytes[ConfigHeader::kSize];
  EncodeConfigHeader(h, bytes);
  return Crc32_Compute(bytes + 8, sizeof(bytes) - 8, 0);
}

uint32_t UpdateHeaderChecksum(const UpdateHeader& h) {
  uint8_t bytes[UpdateHeader::kSize];
  EncodeUpdateHeader(h, bytes);
  return Crc32_Compute(bytes + 8, sizeof(bytes) - 8, 0);
}

// Checks framing first and the payload checksum last. kNeedBytes means the caller should supply at
// least *needed bytes from the same start and call again; kInvalid means more bytes won't help.
// The seed links a record to the one before it, so an intact record from another chain fails the
// checksum. The view points into bytes and is usable only as long as they are.
RecordParse ParseRecordView(const uint8_t* bytes, uint64_t available, uint64_t areaLeft,
                            uint64_t bs, uint32_t seed, RecordView* record, uint64_t* needed,
                            PayloadCrcFn crc, void* ctx) {
  *record = RecordView();
  *needed = 0;
  if (available < RecordHeader::kSize) {
    // When the area itself ends before a full header, no further read could complete it, so the
    // answer is invalid instead of a request for more.
    if (areaLeft < RecordHeader::kSize) {
      return RecordParse::kInvalid;
    }
    *needed = RecordHeader::kSize;
    return RecordParse::kNeedBytes;
  }
  const RecordHeader rh = DecodeRecordHeader(bytes);
  const bool wrap = rh.magicNumber == kWrapMagic;
  // payloadSize covers header, payload room and footer together. The lower bound keeps the
  // subtraction for room from wrapping, the upper one keeps the record inside the area, and a wrap
  // marker must have its one exact size.
  if ((rh.magicNumber != kHeaderMagic && !wrap) || rh.payloadSize < kRecordOverhead ||
      rh.payloadSize > areaLeft || (wrap && rh.payloadSize != kRecordOverhead + kWrapPayload)) {
    return RecordParse::kInvalid;
  }
  if (available < rh.payloadSize) {
    *needed = rh.payloadSize;
    return RecordParse::kNeedBytes;
  }
  // The footer sits at the end of payloadSize, while its recordLength may be smaller than the room
  // before it; bytes between the two are padding outside the checksum.
  const uint64_t room = rh.payloadSize - kRecordOverhead;
  const RecordFooter footer = DecodeRecordFooter(bytes + RecordHeader::kSize + room);
  if (footer.magicNumber != kFooterMagic || footer.recordLength > room ||
      (wrap && footer.recordLength != kWrapPayload)) {
    return RecordParse::kInvalid;
  }
  record->wrap = wrap;
  record->payload = bytes + RecordHeader::kSize;
  record->length = footer.recordLength;
  // A caller's crc function replaces the built-in one, and its result must agree with the checksum
  // stored in the footer.
  record->checksum = crc != nullptr ? crc(record->payload, record->length, seed, ctx)
                                    : Crc32_Compute(record->payload, record->length, seed);
  // The distance to the next record: a payloadSize of 5000 with 4096-byte blocks gives 8192, while
  // a bs of 0 turns rounding off and gives 5000.
  record->advance = bs == 0 ? rh.payloadSize : RoundUp(rh.payloadSize, bs);
  record->valid = record->checksum == footer.checksum;
  return record->valid ? RecordParse::kValid : RecordParse::kInvalid;
}

RecordParse ParseRecord(const uint8_t* bytes, uint64_t available, uint64_t areaLeft, uint64_t bs,
                        uint32_t seed, Record* record, uint64_t* needed) {
  *record = Record();
  RecordView view;
  const RecordParse parse =
      ParseRecordView(bytes, available, areaLeft, bs, seed, &view, needed);
  // The payload is copied so that the record outlives the input bytes. A framing failure leaves
  // the pointer null and the payload empty; a checksum mismatch still copies it, so callers must
  // look at valid.
  if (view.payload != nullptr) {
    record->payload.assign(view.payload, view.payload + view.length);
  }
  record->checksum = view.checksum;
  record->advance = view.advance;
  record->valid = view.valid;
  record->wrap = view.wrap;
  return parse;
}

// Fills a whole block of bs bytes, zeroed so that no old contents follow the marker. The seed is
// the checksum of the chain so far, and the returned checksum seeds the record that follows at
// offset 0.
void EncodeWrapMarker(uint64_t offset, uint32_t seed, uint64_t bs, uint8_t* block,
                      uint32_t* checksum) {
  memset(block, 0, bs);
  RecordHeader rh;
  rh.magicNumber = kWrapMagic;
  rh.payloadSize = kRecordOverhead + kWrapPayload;
  EncodeRecordHeader(rh, block);
  uint8_t* payload = block + RecordHeader::kSize;
  PutLE(offset, payload);
  RecordFooter footer;
  footer.magicNumber = kFooterMagic;
  footer.checksum = Crc32_Compute(payload, kWrapPayload, seed);
  footer.recordLength = kWrapPayload;
  EncodeRecordFooter(footer, payload + kWrapPayload);
  *checksum = footer.checksum;
}

}  // namespace KOLMJournalNS
