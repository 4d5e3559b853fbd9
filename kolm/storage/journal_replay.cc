// Journal's replay after a crash: the records after the checkpoint, read ahead in large pieces
// by helper fibers that also compute each block's CRC, parsed where they lie and handed to the
// recovery function while their chain holds, across a wrap marker (or the area's end) to
// offset 0.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "kolm/platform/crc32.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/journal.h"
#include "kolm/storage/journal_internal.h"

namespace KOLMJournalNS {

namespace {

constexpr double kReplayReportSec = 30.0;

}  // namespace

namespace {

// The replay's reader: the journal area in large sequential reads, records parsed where they
// lie. While the caller works on the records of one piece, helper fibers read the next few
// pieces of the area, each its own request in flight.
class ReplayReader {
 public:
  ReplayReader(KOLMChunk* chunk, uint64_t totalSize, uint64_t bs,
               const std::function<void()>& release)
      : chunk_(chunk), totalSize_(totalSize), bs_(bs), release_(release) {}
  ~ReplayReader() {
    Release();
    DropAhead();
    KOLMAlignedFree(buf_);
    for (uint8_t* spare : spares_) {
      KOLMAlignedFree(spare);
    }
  }
  ReplayReader(const ReplayReader&) = delete;
  ReplayReader& operator=(const ReplayReader&) = delete;

  // Makes the area bytes [p, p + need) present; `p` is block-aligned and p + need lies in the
  // area. `*bytes` receives the address of byte p and `*available` the bytes present from it.
  TSK_ReturnStatus Ensure(uint64_t p, uint64_t need, const uint8_t** bytes, uint64_t* available) {
    if (p < pos_ || p + need > pos_ + len_) {
      Release();
      TSK_ReturnStatus status = TakeAhead(p, need);
      if (status == TSK_OK && (p < pos_ || p + need > pos_ + len_)) {
        status = ReadAt(p, need);
      }
      if (status != TSK_OK) {
        return status;
      }
      StartAhead();
    }
    *bytes = data_ + (p - pos_);
    *available = pos_ + len_ - p;
    return TSK_OK;
  }

  uint64_t loads() const { return loads_; }

  // The CRC-32 of `length` bytes of the buffer from `payload` on, continued from `seed`: a
  // record's payload, 12 bytes after the record's block-aligned start. The CRCs of its whole
  // blocks, computed by the fibers that read them, are combined; the rest is computed here.
  static uint32_t PayloadCrc(const uint8_t* payload, uint64_t length, uint32_t seed, void* ctx) {
    return static_cast<ReplayReader*>(ctx)->Crc(payload, length, seed);
  }

  // A payload inside the buffer went to the consumer.
  void Handed() { handed_ = true; }

 private:
  // Tells the consumer that the payloads it was handed are about to go.
  void Release() {
    if (handed_ && release_) {
      release_();
    }
    handed_ = false;
  }

  // A piece of the area read ahead; its bytes go kKeepBytes into its buffer, so that a record
  // begun in the current buffer continues there without a second read.
  struct Piece {
    uint8_t* buffer = nullptr;  // kPieceCap bytes
    uint64_t pos = 0;
    uint64_t len = 0;
    TSK_ReturnStatus status = TSK_OK;
    KOLMFiber* fiber = nullptr;
  };
  static constexpr uint64_t kReadBytes = 4ULL << 20;
  static constexpr uint64_t kKeepBytes = 4ULL << 20;
  static constexpr uint64_t kPieceCap = kKeepBytes + kReadBytes;
  // Pieces in flight at most; the first pieces of a replay read fewer ahead, so that a short
  // replay reads little past its records.
  static constexpr size_t kMaxAhead = 3;

  uint64_t ReadLength(uint64_t from, uint64_t need) const {
    const uint64_t want = std::max(RoundUp(need, bs_), kReadBytes);
    return std::min(want, totalSize_ - from);
  }

  uint8_t* TakeBuffer() {
    if (spares_.empty()) {
      return static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(kPieceCap)));
    }
    uint8_t* buffer = spares_.back();
    spares_.pop_back();
    return buffer;
  }

  // The current buffer is done with: a piece's buffer is kept for the next piece.
  void PutBuffer(uint8_t* buffer, uint64_t cap) {
    if (buffer != nullptr && cap == kPieceCap) {
      spares_.push_back(buffer);
    } else {
      KOLMAlignedFree(buffer);
    }
  }

  // Waits for every piece in flight and forgets them.
  void DropAhead() {
    for (std::unique_ptr<Piece>& piece : ahead_) {
      piece->fiber->Join();
      PutBuffer(piece->buffer, kPieceCap);
    }
    ahead_.clear();
  }

  uint32_t Crc(const uint8_t* payload, uint64_t length, uint32_t seed) {
    constexpr uint64_t kHead = RecordHeader::kSize;
    const uint64_t at = pos_ + static_cast<uint64_t>(payload - data_);
    const uint64_t start = at - kHead;
    const uint64_t blocks = (kHead + length) / bs_;
    bool whole = at >= kHead && start % bs_ == 0 && blocks > 0 && payload >= data_ + kHead &&
                 payload + length <= data_ + len_;
    for (uint64_t b = 0; whole && b < blocks; b++) {
      whole = haveCrc_[start / bs_ + b] != 0;
    }
    if (!whole) {
      return Crc32_Compute(payload, length, seed);
    }
    // crc(header + payload) from its blocks' CRCs and the tail.
    uint32_t all = blockCrc_[start / bs_];
    for (uint64_t b = 1; b < blocks; b++) {
      all = static_cast<uint32_t>(crc32_combine_op(all, blockCrc_[start / bs_ + b], blockOp_));
    }
    const uint8_t* tail = payload - kHead + blocks * bs_;
    all = Crc32_Compute(tail, kHead + length - blocks * bs_, all);
    // Without the header: crc(h + x) = shift(crc(h), |x|) ^ crc(x); then from the seed.
    const uLong op = crc32_combine_gen(static_cast<z_off_t>(length));
    const uint32_t head = Crc32_Compute(payload - kHead, kHead, 0);
    const uint32_t bare = all ^ static_cast<uint32_t>(crc32_combine_op(head, 0, op));
    const uint32_t crc = static_cast<uint32_t>(crc32_combine_op(seed, bare, op));
    return crc;
  }

  // A plain read of [p, p + need) and more, keeping the buffered bytes from p on.
  TSK_ReturnStatus ReadAt(uint64_t p, uint64_t need) {
    DropAhead();
    uint64_t keep = 0;
    if (p >= pos_ && p < pos_ + len_) {
      keep = pos_ + len_ - p;
    }
    const uint64_t length = std::max(ReadLength(p, need), keep);
    if (length > cap_) {
      auto* grown = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(length)));
      if (keep > 0) {
        memcpy(grown, data_ + (p - pos_), keep);
      }
      PutBuffer(buf_, cap_);
      buf_ = grown;
      cap_ = length;
    } else if (keep > 0) {
      memmove(buf_, data_ + (p - pos_), keep);
    }
    data_ = buf_;
    pos_ = p;
    len_ = keep;
    if (length > keep) {
      loads_++;
      // Read here: its blocks' CRCs are not known.
      for (uint64_t b = (p + keep) / bs_; b < (p + length + bs_ - 1) / bs_ && b < haveCrc_.size();
           b++) {
        haveCrc_[b] = 0;
      }
      const TSK_ReturnStatus status =
          chunk_->ReadWrite(p + keep, length - keep, false, buf_ + keep);
      if (status != TSK_OK) {
        len_ = 0;
        return status;
      }
      len_ = length;
    }
    return TSK_OK;
  }

  // Starts reads of the pieces after the buffer, up to the depth, each on a helper fiber that
  // also computes the CRC of each of its blocks: on the other managers in turn when there are
  // any, else on this one, where it submits its read before the caller goes on.
  void StartAhead() {
    if (blockCrc_.empty()) {
      blockCrc_.assign(totalSize_ / bs_ + 1, 0);
      haveCrc_.assign(totalSize_ / bs_ + 1, 0);
      blockOp_ = crc32_combine_gen(static_cast<z_off_t>(bs_));
    }
    const unsigned managers = KOLMFiber_GetIOManagers();
    const unsigned self = KOLMFiber_GetManagerIndex();
    uint64_t from = ahead_.empty() ? pos_ + len_ : ahead_.back()->pos + ahead_.back()->len;
    while (ahead_.size() < depth_ && from < totalSize_) {
      auto piece = std::make_unique<Piece>();
      Piece* pc = piece.get();
      pc->buffer = TakeBuffer();
      pc->pos = from;
      pc->len = std::min(kReadBytes, totalSize_ - from);
      loads_++;
      unsigned on = self;
      if (managers > 1) {
        on = (self + 1 + static_cast<unsigned>(started_++ % (managers - 1))) % managers;
      }
      pc->fiber = KOLMFiber_CreateOn(
          static_cast<int>(on),
          [this, pc] {
            pc->status = chunk_->ReadWrite(pc->pos, pc->len, false, pc->buffer + kKeepBytes);
            if (pc->status == TSK_OK && pc->pos % bs_ == 0) {
              for (uint64_t off = 0; off + bs_ <= pc->len; off += bs_) {
                const uint64_t b = (pc->pos + off) / bs_;
                blockCrc_[b] = Crc32_Compute(pc->buffer + kKeepBytes + off, bs_, 0);
                haveCrc_[b] = 1;
              }
            }
          },
          "journal-readahead");
      ahead_.push_back(std::move(piece));
      from += pc->len;
      if (on == self) {
        KOLMFiber::Yield();
      }
    }
  }

  // Continues the buffer with the first piece read ahead, when it is what [p, p + need) lacks.
  TSK_ReturnStatus TakeAhead(uint64_t p, uint64_t need) {
    if (ahead_.empty()) {
      return TSK_OK;
    }
    Piece& pc = *ahead_.front();
    if (pc.pos != pos_ + len_ || p < pos_ || p + need > pc.pos + pc.len) {
      return TSK_OK;  // not of use here: a plain read follows
    }
    const uint64_t keep = pc.pos > p ? pc.pos - p : 0;
    if (keep > kKeepBytes) {
      return TSK_OK;
    }
    pc.fiber->Join();
    pc.fiber = nullptr;
    std::unique_ptr<Piece> piece = std::move(ahead_.front());
    ahead_.pop_front();
    if (piece->status != TSK_OK) {
      PutBuffer(piece->buffer, kPieceCap);
      return piece->status;
    }
    uint8_t* next = piece->buffer + kKeepBytes - keep;
    if (keep > 0) {
      memcpy(next, data_ + (p - pos_), keep);
    }
    PutBuffer(buf_, cap_);
    buf_ = piece->buffer;
    cap_ = kPieceCap;
    data_ = next;
    pos_ = piece->pos - keep;
    len_ = keep + piece->len;
    depth_ = std::min(depth_ + 1, kMaxAhead);
    return TSK_OK;
  }

  KOLMChunk* chunk_;
  uint64_t totalSize_;
  uint64_t bs_;
  uint8_t* buf_ = nullptr;
  uint64_t cap_ = 0;
  const uint8_t* data_ = nullptr;  // area byte pos_, inside buf_
  uint64_t pos_ = 0;
  uint64_t len_ = 0;
  uint64_t loads_ = 0;
  std::deque<std::unique_ptr<Piece>> ahead_;  // in area order, the first one after the buffer
  size_t depth_ = 1;
  std::vector<uint8_t*> spares_;  // piece buffers not in use
  const std::function<void()>& release_;
  bool handed_ = false;
  // Per block of the area: its CRC-32 from 0, and whether a piece's fiber computed it over the
  // bytes now read. Written by a piece's fiber before it ends, read after its join.
  std::vector<uint32_t> blockCrc_;
  std::vector<uint8_t> haveCrc_;
  uLong blockOp_ = 0;
  uint64_t started_ = 0;
};

}  // namespace

TSK_ReturnStatus Journal::ReplayRecords(const char* name, const RecoveryFn& recover) {
  const std::string uuid = KOLMUUIDToString(storeUUID_);
  const UpdateHeader& h = header_.GetUpdateHeader();
  end_ = h.checkpointedLength;
  chain_ = h.checkpointedChecksum;
  const uint64_t checkpoint = end_;
  const uint64_t area = AreaSize();
  const uint64_t startNs = KOLMGetTimeSteadyNanoSec();
  uint64_t readNs = 0;
  uint64_t recoverNs = 0;
  uint64_t records = 0;
  uint64_t bytes = 0;
  double nextReport = kReplayReportSec;
  ReplayReader reader(chunk_, totalSize_, bs_, replayRelease_);
  // The parse goes on at `at` with seed `seed`; `walked` counts the ring's bytes from the
  // checkpoint to `at` (a wrap's skipped tail included), which never pass a whole lap.
  uint64_t at = end_;
  uint32_t seed = chain_;
  uint64_t walked = 0;
  // With a last-record check, each record waits in `held` until the next one parses (a wrap
  // marker between them does not count), while end_ and chain_ stay before the held one.
  std::vector<uint8_t> held;
  bool holding = false;
  uint32_t heldChecksum = 0;
  uint64_t heldEnd = 0;
  uint64_t heldAdvance = 0;
  auto handHeld = [&]() -> TSK_ReturnStatus {
    const TSK_ReturnStatus rs = recover(held.data(), held.size());
    if (rs == TSK_OK) {
      chain_ = heldChecksum;
      end_ = heldEnd;
      bytes += heldAdvance;
      records++;
      holding = false;
    }
    return rs;
  };
  for (;;) {
    uint64_t t0 = KOLMGetTimeSteadyNanoSec();
    // Records start on the block grid: a checkpoint off it (read from the update header)
    // names none, and the open fails with the journal left as it is.
    if (at % bs_ != 0) {
      return TSK_BAD_PARAM;
    }
    if (at == area) {
      at = 0;  // a record that filled the area to its end: the next one is at offset 0
    }
    if (PastArea(at)) {
      break;
    }
    const uint64_t p = KOLMLogNumHdrBlks * bs_ + at;
    const uint8_t* bytesAt = nullptr;
    uint64_t available = 0;
    TSK_ReturnStatus status = reader.Ensure(p, RecordHeader::kSize, &bytesAt, &available);
    RecordView record;
    uint64_t needed = 0;
    RecordParse parse = RecordParse::kInvalid;
    if (status == TSK_OK) {
      parse = ParseRecordView(bytesAt, available, totalSize_ - p, bs_, seed, &record, &needed,
                              &ReplayReader::PayloadCrc, &reader);
      if (parse == RecordParse::kNeedBytes) {
        status = reader.Ensure(p, needed, &bytesAt, &available);
        if (status == TSK_OK) {
          parse = ParseRecordView(bytesAt, available, totalSize_ - p, bs_, seed, &record, &needed,
                                  &ReplayReader::PayloadCrc, &reader);
        }
      }
    }
    uint64_t t1 = KOLMGetTimeSteadyNanoSec();
    readNs += t1 - t0;
    if (status != TSK_OK) {
      return status;
    }
    // A record reaching the checkpoint again (past a whole lap) is of an older lap, whatever
    // its chain says.
    const uint64_t advance = record.wrap ? area - at : record.advance;
    if (parse != RecordParse::kValid || walked + advance > area) {
      break;
    }
    walked += advance;
    if (record.wrap) {
      // Neither handed over nor held: the records go on at offset 0, chained on the marker.
      at = 0;
      seed = record.checksum;
      if (!holding) {
        end_ = 0;
        chain_ = seed;
      }
      continue;
    }
    if (records == 0 && !holding) {
      Warning("JOURNAL: %s: %s: starting recovery (%lu/%lu KB)\n", uuid.c_str(), name, end_ / 1024,
              totalSize_ / 1024);
    }
    TSK_ReturnStatus rs = TSK_OK;
    if (lastCheck_) {
      if (holding) {
        rs = handHeld();
        if (rs == TSK_OK) {
          // Past a wrap marker too, if one lay between.
          end_ = at;
          chain_ = seed;
        }
      }
      if (rs == TSK_OK) {
        held.assign(record.payload, record.payload + record.length);
        heldChecksum = record.checksum;
        heldEnd = at + record.advance;
        heldAdvance = record.advance;
        holding = true;
      }
      reader.Handed();
    } else {
      reader.Handed();
      rs = recover(record.payload, record.length);
      if (rs == TSK_OK) {
        chain_ = record.checksum;
        end_ = at + record.advance;
        bytes += record.advance;
        records++;
      }
    }
    at += record.advance;
    seed = record.checksum;
    t0 = KOLMGetTimeSteadyNanoSec();
    recoverNs += t0 - t1;
    if (rs != TSK_OK) {
      return rs;
    }
    const double elapsed = (t0 - startNs) / 1e9;
    if (elapsed >= nextReport) {
      const double spent = static_cast<double>(readNs + recoverNs);
      Warning(
          "JOURNAL: %s: %s: recovered %lu records (%lu KB, %lu chunk reads, %f%% in read %f%% "
          "in recovery) in %.1f sec\n",
          uuid.c_str(), name, records, bytes / 1024, reader.loads(), 100.0 * readNs / spent,
          100.0 * recoverNs / spent, elapsed);
      while (nextReport <= elapsed) {
        nextReport += kReplayReportSec;
      }
    }
  }
  if (holding) {
    if (lastCheck_(held.data(), held.size())) {
      const TSK_ReturnStatus rs = handHeld();
      if (rs != TSK_OK) {
        return rs;
      }
    } else {
      // Its sync never completed: the next record overwrites it.
      Warning(
          "JOURNAL: %s: %s: last record at %lu dropped: the data it names is not on stable "
          "storage\n",
          uuid.c_str(), name, end_);
    }
  }
  reader_.Init(chunk_, totalSize_);
  TSK_ReturnStatus status = recover(nullptr, 0);
  if (status != TSK_OK) {
    return status;
  }
  if (records > 0) {
    Warning("JOURNAL: %s: %s: %lu records recovered in %.1f sec (%lu KB)\n", uuid.c_str(), name,
            records, (KOLMGetTimeSteadyNanoSec() - startNs) / 1e9, bytes / 1024);
  }
  if (records > 0 || end_ != checkpoint) {
    status = UpdateCheckpointedRegion(Mark());
    if (status != TSK_OK) {
      return status;
    }
  }
  Log("JOURNAL: %s: %s: recovered %lu records\n", uuid.c_str(), name, records);
  return TSK_OK;
}

}  // namespace KOLMJournalNS
