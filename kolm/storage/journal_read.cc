// Journal's plain reading of one record at a log offset (the dump's), and where the records end.
#include <vector>

#include "kolm/storage/journal.h"

namespace KOLMJournalNS {

bool Journal::PastArea(uint64_t offset) const {
  // Whether no record header fits at the log offset: counted from the area's end, so that an
  // offset near 2^64 cannot wrap onto the header blocks.
  const uint64_t room = totalSize_ - KOLMLogNumHdrBlks * bs_;
  return offset >= room || room - offset <= RecordHeader::kSize;
}

TSK_ReturnStatus Journal::ReadAt(uint64_t position, void* buffer, uint64_t length) {
  return reader_.Read(buffer, length, position, nullptr);
}

TSK_ReturnStatus Journal::ReadRecordAt(uint64_t offset, uint32_t seed, Record* record) {
  *record = Record();
  if (offset % bs_ != 0) {
    return TSK_BAD_PARAM;
  }
  if (PastArea(offset)) {
    return TSK_RETRY;
  }
  const uint64_t p = KOLMLogNumHdrBlks * bs_ + offset;
  std::vector<uint8_t> bytes(RecordHeader::kSize);
  TSK_ReturnStatus status = ReadAt(p, bytes.data(), bytes.size());
  if (status != TSK_OK) {
    return status;
  }
  uint64_t needed = 0;
  RecordParse parse = ParseRecord(bytes.data(), bytes.size(), totalSize_ - p, bs_, seed, record,
                                  &needed);
  if (parse == RecordParse::kNeedBytes) {
    bytes.resize(needed);
    status = ReadAt(p + RecordHeader::kSize, bytes.data() + RecordHeader::kSize,
                    needed - RecordHeader::kSize);
    if (status != TSK_OK) {
      return status;
    }
    parse = ParseRecord(bytes.data(), bytes.size(), totalSize_ - p, bs_, seed, record, &needed);
  }
  if (parse != RecordParse::kValid) {
    // An invalid record keeps its computed checksum and advance for the dump, not its bytes.
    record->payload.clear();
  }
  return TSK_OK;
}

}  // namespace KOLMJournalNS
