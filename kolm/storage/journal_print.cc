// Journal's debug dump: the two headers field by field and the records after the checkpoint,
// across a wrap marker (or the area's end) to offset 0.
#include "kolm/runtime/log_setup.h"
#include "kolm/storage/journal.h"

namespace KOLMJournalNS {

// Only a failed or short read and a wrong magic return an error, which makes Print stop. A
// checksum mismatch is merely labelled INVALID, so the remaining fields can still be inspected.
TSK_ReturnStatus Journal::PrintConfigHeader(FILE* stream) {
  LogWithFile(stream, "Block 0: ConfigHeader size %zu\n", ConfigHeader::kSize);
  uint8_t bytes[ConfigHeader::kSize];
  uint64_t n = 0;
  const TSK_ReturnStatus status = reader_.Read(bytes, sizeof(bytes), 0, &n);
  const ConfigHeader h = DecodeConfigHeader(bytes);
  // A successful status may come with fewer bytes than asked, so the count is tested too before
  // any field is printed.
  if (status != TSK_OK || n != sizeof(bytes)) {
    LogWithFile(stream, "Failed to read journal off=%ld: %s bytesRead=%zu\n", 0L,
                TSK_ReturnStatusToString(status), static_cast<size_t>(n));
    return TSK_IO_ERROR;
  }
  if (h.magicNumber != kConfigMagic) {
    LogWithFile(stream, "Wrong magicNumber 0x%X, expected 0x%X\n", h.magicNumber, kConfigMagic);
    return 0x0bad001c;
  }
  const uint64_t logSize = h.logSize;
  LogWithFile(stream, "u32 magicNumber=0x%X\n", h.magicNumber);
  LogWithFile(stream, "u32 checksum=0x%08X (%sVALID)\n", h.checksum,
              h.checksum == ConfigHeaderChecksum(h) ? "" : "IN");
  LogWithFile(stream, "u64 record.logSize=0x%lX (%lu %luMB)\n", logSize, logSize, logSize >> 20);
  LogWithFile(stream, "u32 record.checksumAlgo=0x%X\n", h.checksumAlgo);
  LogWithFile(stream, "u32 record.compressAlgo=0x%X\n", h.compressAlgo);
  LogWithFile(stream, "u16 record.version=0x%X\n", h.version);
  LogWithFile(stream, "\n");
  return TSK_OK;
}

// Also hands the decoded header back, since Print starts its walk from the checkpoint stored
// there. As with the config header, a bad checksum is shown but does not stop the dump.
TSK_ReturnStatus Journal::PrintUpdateHeader(FILE* stream, UpdateHeader* header) {
  UpdateHeader& h = *header;
  LogWithFile(stream, "Block 1: UpdateHeader size %zu\n", UpdateHeader::kSize);
  uint8_t bytes[UpdateHeader::kSize];
  uint64_t n = 0;
  const TSK_ReturnStatus status = reader_.Read(bytes, sizeof(bytes), bs_, &n);
  h = DecodeUpdateHeader(bytes);
  if (status != TSK_OK || n != sizeof(bytes)) {
    LogWithFile(stream, "Failed to read journal off=%ld: %s bytesRead=%zu\n",
                static_cast<long>(bs_), TSK_ReturnStatusToString(status), static_cast<size_t>(n));
    return TSK_IO_ERROR;
  }
  if (h.magicNumber != kUpdateMagic) {
    LogWithFile(stream, "Wrong magicNumber 0x%X, expected 0x%X\n", h.magicNumber, kUpdateMagic);
    return 0x0bad001c;
  }
  const uint64_t logVersion = h.logVersion;
  const uint64_t recVersion = h.recVersion;
  const uint64_t length = h.checkpointedLength;
  LogWithFile(stream, "u32 magicNumber=0x%X\n", h.magicNumber);
  LogWithFile(stream, "u32 checksum=0x%08X (%sVALID)\n", h.checksum,
              JournalHeader::UpdateHeaderValid(h) ? "" : "IN");
  LogWithFile(stream, "u64 logVersion=0x%lX (%ld)\n", logVersion, static_cast<long>(logVersion));
  LogWithFile(stream, "u64 recVersion=0x%lX (%ld)\n", recVersion, static_cast<long>(recVersion));
  LogWithFile(stream, "u64 checkpointedLength=0x%lX (%ld)\n", length, static_cast<long>(length));
  LogWithFile(stream, "u64 checkpointedChecksum=0x%08X (%d)\n", h.checkpointedChecksum,
              static_cast<int>(h.checkpointedChecksum));
  LogWithFile(stream, "u8  dirty=%d\n", h.dirty);
  LogWithFile(stream, "\n");
  return TSK_OK;
}

// Prints both headers to stderr, then follows the checksum chain from the checkpoint. A short
// read, an unknown magic or a record that doesn't continue the chain ends the walk; that is how
// the end of the log is found, so those cases print a line and return.
void Journal::Print(bool meta, bool verbose, uint32_t maxLines, const PrintFn& printer) {
  FILE* out = stderr;
  if (chunk_ == nullptr) {
    return;
  }
  // The dump must see the chunk as it is now, not an old window.
  reader_.Init(chunk_, totalSize_);
  TSK_ReturnStatus status = PrintConfigHeader(out);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to read Config Header: %s\n", TSK_ReturnStatusToString(status));
    return;
  }
  UpdateHeader uh;
  status = PrintUpdateHeader(out, &uh);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to read Update Header: %s\n", TSK_ReturnStatusToString(status));
    return;
  }
  LogWithFile(out, "Journal is %s\n", uh.dirty != 0 ? "dirty" : "clean");
  const uint64_t area = AreaSize();
  // The offset counts from the start of the record area, not of the chunk, and the seed is the
  // chain's checksum at that point. Both must advance together, or the next record fails its
  // check.
  uint64_t offset = uh.checkpointedLength;
  uint32_t seed = uh.checkpointedChecksum;
  uint64_t walked = 0;  // as the replay counts it: never past a whole lap
  // i numbers the records printed; a wrap marker takes the continue below and uses no number.
  for (size_t i = 0;;) {
    // The offset returns to 0 on the way, so it can't show by itself that a full lap is done;
    // walked only grows and can.
    if (walked >= area) {
      LogWithFile(out, "End of journal: back at the checkpoint\n");
      return;
    }
    // A record may end exactly at the area's end, leaving no room for a marker. The walk then goes
    // on at 0 with the seed unchanged.
    if (offset == area) {
      offset = 0;
      LogWithFile(out, "Area end: the records go on at blkOff=0\n");
    }
    // Turns the area offset into a chunk position by skipping the header blocks.
    const uint64_t p = KOLMLogNumHdrBlks * bs_ + offset;
    uint8_t rhBytes[RecordHeader::kSize];
    uint64_t n = 0;
    status = reader_.Read(rhBytes, sizeof(rhBytes), p, &n);
    const RecordHeader rh = DecodeRecordHeader(rhBytes);
    if (status != TSK_OK || n != sizeof(rhBytes)) {
      LogWithFile(out, "End of journal: read RecordHeader failed\n");
      return;
    }
    if (rh.magicNumber == kWrapMagic) {
      Record marker;
      // The magic alone proves nothing, as a marker from an earlier lap may still be there, so the
      // marker is read in full and checked against the current seed.
      status = ReadRecordAt(offset, seed, &marker);
      // Before a wrap, walked is the offset minus the checkpoint and can't exceed the offset;
      // after one it always does, so a second marker is refused. With an area of 100 blocks and
      // the checkpoint at 60, a marker at 90 has walked 30 and passes. The walk resumes at 0 with
      // 40 counted, and another marker at 20 would have walked 60, more than 20.
      if (status != TSK_OK || !marker.valid || !marker.wrap || walked > offset) {
        LogWithFile(out, "End of journal: wrap marker not in the chain\n");
        return;
      }
      if (meta) {
        LogWithFile(out, "Blk %ld WrapMarker checksum=0x%08X\n", static_cast<long>(p / bs_),
                    marker.checksum);
      }
      LogWithFile(out, "wrap at blkOff=%ld: the records go on at blkOff=0\n",
                  static_cast<long>(offset / bs_));
      // The skipped tail counts toward the lap as if it had been read; without it the walk could
      // run past the checkpoint.
      walked += area - offset;
      offset = 0;
      // The marker is a link of the chain: the record at offset 0 is checked with the marker's
      // checksum as its seed.
      seed = marker.checksum;
      continue;
    }
    if (rh.magicNumber != kHeaderMagic) {
      LogWithFile(out, "End of journal: RecordHeader wrong magic number\n");
      return;
    }
    const uint64_t size = rh.payloadSize;
    if (meta) {
      LogWithFile(out, "%zd: Blk %ld RecordHeader size %zu (start of txn)\n", i,
                  static_cast<long>(p / bs_), RecordHeader::kSize);
      LogWithFile(out, "u32 magicNumber=0x%X\n", rh.magicNumber);
      LogWithFile(out, "u64 payloadSize=0x%lX (%ld blks %ld bytes)\n", size,
                  static_cast<long>(size / bs_), static_cast<long>(size));
      LogWithFile(out, "\n");
    }
    Record record;
    status = ReadRecordAt(offset, seed, &record);
    if (status != TSK_OK) {
      LogWithFile(out, "End of journal: read record failed\n");
      return;
    }
    // A record can be intact and still reach beyond the lap: with 100 blocks in the area and 96
    // walked, an advance of 8 would end at 104, over the checkpoint where the walk began.
    if (!record.valid || walked + record.advance > area) {
      LogWithFile(out, "End of journal: record checksum mismatch\n");
      return;
    }
    uint8_t footerBytes[RecordFooter::kSize];
    // Same place as in ParseRecordView: size less the overhead is the payload room, and the footer
    // follows it. It is read again here because Record doesn't keep the footer's magic and length.
    const uint64_t at = p + RecordHeader::kSize + size - kRecordOverhead;
    status = reader_.Read(footerBytes, sizeof(footerBytes), at, &n);
    const RecordFooter footer = DecodeRecordFooter(footerBytes);
    if (status != TSK_OK || n != sizeof(footerBytes)) {
      LogWithFile(out, "Failed to read footer off=%ld: %s bytesRead=%zu\n", static_cast<long>(at),
                  TSK_ReturnStatusToString(status), static_cast<size_t>(n));
      return;
    }
    if (footer.magicNumber != kFooterMagic) {
      LogWithFile(out, "End of journal: RecordFooter wrong magic number\n");
      return;
    }
    const uint64_t length = footer.recordLength;
    if (meta) {
      LogWithFile(out, "Block %ld RecordFooter size %zu (end of txn)\n",
                  static_cast<long>(offset / bs_), RecordFooter::kSize);
      LogWithFile(out, "u32 magicNumber=0x%X\n", footer.magicNumber);
      LogWithFile(out, "u32 checksum=0x%08X\n", footer.checksum);
      LogWithFile(out, "u64 recordLength=0x%lX (%ld blks %ld bytes)\n", length,
                  static_cast<long>(length / bs_), static_cast<long>(length));
      LogWithFile(out, "\n");
    }
    // numBlks is rounded down, so a 5000-byte payload with 4096-byte blocks prints as 1.
    LogWithFile(out, "txn %zd: blkOff=%ld numBlks=%ld\n", i, static_cast<long>(offset / bs_),
                static_cast<long>(record.payload.size() / bs_));
    // An empty printer is allowed; the payload is then not shown even when verbose is set.
    if (verbose && printer) {
      printer(out, i, record.payload.data(), record.payload.size());
    }
    // Moves by advance, not by payloadSize, because advance also takes in the padding up to the
    // next record. The record's checksum becomes the seed for the one after it.
    offset += record.advance;
    walked += record.advance;
    seed = record.checksum;
    i++;
  }
}

}  // namespace KOLMJournalNS
