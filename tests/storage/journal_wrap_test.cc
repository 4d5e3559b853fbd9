// The journal in wrap mode, in the PLog sub-chunk of a laid-out store: records going on past
// the area's end at offset 0 behind a wrap marker (or none at an exact fit), checkpoints at
// marks, the ring full up to the checkpoint, replays and dumps across the wrap after a crash,
// and sealed records on both sides of it.
//
// The area is the full 16383 blocks: a lap goes round with one large record whose bytes are
// written only in its first block (it takes its room, and is never replayed).
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kolm/platform/crc32.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/journal.h"
#include "tests/storage/journal_fixture.h"

namespace {

using KOLMJournalNS::Journal;
using KOLMJournalNS::JournalMark;
using KOLMJournalNS::kRecordOverhead;
using KOLMJournalNS::RecoveryFn;
using KOLMJournalNS::SealedRecord;

using Payloads = JournalFixture::Payloads;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(seed * 31 + i * 13);
  }
  return v;
}

// The marks a lap passed: after its first records, before and after its last record X.
struct LapMarks {
  std::vector<JournalMark> starts;  // after each of the lap's first records
  JournalMark beforeX;
  JournalMark afterX;
};

class JournalWrapTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    area_ = KOLMDefaultMaxNumPLogBlocks;
  }

  // Opens the journal in wrap mode; `check` (when set) answers the replay's last-record check,
  // each question noted in asked_.
  TSK_ReturnStatus Open(Journal* journal, bool format, std::optional<bool> check = {}) {
    if (check.has_value()) {
      const bool answer = *check;
      journal->SetLastRecordCheck([this, answer](const uint8_t* payload, uint64_t length) {
        asked_.emplace_back(payload, payload + length);
        return answer;
      });
    }
    journal->SetWrap(true);
    return journal->Init(server_, server_->GetUUID(), KOLMPLogIdentity, format, Recorder());
  }

  // Reopens as after a crash and returns what the replay handed over.
  Payloads Reopen(std::optional<bool> check = {}) {
    replayed_.clear();
    asked_.clear();
    ended_ = 0;
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, false, check), TSK_OK);
      const KOLMJournalNS::UpdateHeader& h = journal.GetUpdateHeader();
      EXPECT_EQ(+h.checkpointedLength, 0u);  // truncated
      EXPECT_EQ(+h.dirty, 0);
      EXPECT_EQ(journal.Exit(true), TSK_OK);
    });
    EXPECT_EQ(ended_, 1);
    return replayed_;
  }

  // A payload whose record takes exactly `blocks` blocks.
  std::vector<uint8_t> Blocks(uint64_t blocks, uint8_t seed) const {
    return Pattern(blocks * bs_ - kRecordOverhead, seed);
  }

  static TSK_ReturnStatus Commit(Journal* journal, const std::vector<uint8_t>& payload) {
    TSK_ReturnStatus status = journal->AllocRecord(payload.size());
    if (status == TSK_OK) {
      status = journal->Write(payload.data(), payload.size(), nullptr);
    }
    return status == TSK_OK ? journal->CommitRecord(nullptr) : status;
  }

  // A record of `blocks` blocks whose payload is never written: room taken cheaply.
  TSK_ReturnStatus Skip(Journal* journal, uint64_t blocks) const {
    const TSK_ReturnStatus status = journal->AllocRecord(blocks * bs_ - kRecordOverhead);
    return status == TSK_OK ? journal->CommitRecord(nullptr) : status;
  }

  // A lap's first records (4, 1 and 2 blocks: the first one never fits in the blocks a lap
  // leaves at the area's end) and its last one, X (2 blocks).
  Payloads StartRecords(int lap) const {
    const auto s = static_cast<uint8_t>(10 * lap);
    return {Blocks(4, s + 1), Blocks(1, s + 2), Blocks(2, s + 3)};
  }
  std::vector<uint8_t> X(int lap) const { return Blocks(2, static_cast<uint8_t>(10 * lap + 9)); }

  // `laps` laps from a formatted journal: each lap's first records (wrapped to offset 0 after
  // the first lap), a checkpoint after them, a skip to X's place, a checkpoint there, and X,
  // which ends `left` blocks before the area's end.
  std::vector<LapMarks> RunLaps(Journal* journal, int laps, uint64_t left) {
    std::vector<LapMarks> marks;
    for (int lap = 0; lap < laps; lap++) {
      LapMarks m;
      for (const auto& p : StartRecords(lap)) {
        EXPECT_EQ(Commit(journal, p), TSK_OK);
        m.starts.push_back(journal->Mark());
      }
      EXPECT_EQ(journal->GetEnd(), 7 * bs_);
      EXPECT_EQ(journal->UpdateCheckpointedRegion(m.starts.back()), TSK_OK);
      EXPECT_EQ(journal->LiveBytes(), 0u);
      EXPECT_EQ(Skip(journal, area_ - left - 2 - 7), TSK_OK);
      m.beforeX = journal->Mark();
      EXPECT_EQ(journal->UpdateCheckpointedRegion(m.beforeX), TSK_OK);
      EXPECT_EQ(Commit(journal, X(lap)), TSK_OK);
      m.afterX = journal->Mark();
      EXPECT_EQ(m.afterX.end, (area_ - left) * bs_);
      EXPECT_EQ(journal->LiveBytes(), 2 * bs_);
      marks.push_back(m);
    }
    return marks;
  }

  uint64_t ObjectOffset(uint64_t offset) const {
    return plog_.offset + KOLMLogNumHdrBlks * bs_ + offset;
  }
  std::vector<uint8_t> ReadLog(uint64_t offset, uint64_t length) const {
    return PreadObject(server_, layout_.plogObject, ObjectOffset(offset), length);
  }
  void WriteLog(uint64_t offset, const std::vector<uint8_t>& bytes) {
    PwriteObject(server_, layout_.plogObject, ObjectOffset(offset), bytes);
  }
  void FlipLogByte(uint64_t offset) {
    std::vector<uint8_t> b = ReadLog(offset, 1);
    b[0] ^= 0x40;
    WriteLog(offset, b);
  }
  uint32_t MagicAt(uint64_t offset) const {
    const std::vector<uint8_t> b = ReadLog(offset, KOLMJournalNS::RecordHeader::kSize);
    return KOLMJournalNS::DecodeRecordHeader(b.data()).magicNumber;
  }
  KOLMJournalNS::UpdateHeader HeaderOnDisk() const {
    const std::vector<uint8_t> b = PreadObject(server_, layout_.plogObject, plog_.offset + bs_,
                                               KOLMJournalNS::UpdateHeader::kSize);
    return KOLMJournalNS::DecodeUpdateHeader(b.data());
  }

  uint64_t area_ = 0;  // in blocks
  Payloads asked_;
};

// Laps with checkpoints at marks, then a crash: the replay hands exactly the records after the
// last checkpoint across the wrap (a marker, or the area's very end), and ends at the next
// lap's stale record behind them.
TEST_F(JournalWrapTest, ReplayHandsTheRecordsAfterTheLastCheckpointAcrossTheWrap) {
  struct Case {
    const char* name;
    int laps;
    uint64_t left;  // blocks between X and the area's end
    std::optional<bool> check;
  };
  const Case cases[] = {
      {"first wrap, exact fit at the area's end", 1, 0, {}},
      {"second wrap, one block left for the marker", 2, 1, {}},
      {"third wrap, a marker and a skipped tail", 3, 3, {}},
      {"a last-record check held across the marker, saying yes", 2, 3, true},
      {"a last-record check held across the marker, saying no", 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Payloads after = StartRecords(c.laps);
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, true), TSK_OK);
      RunLaps(&journal, c.laps, c.left);
      // The next lap's first two records; a stale record of the lap before lies after them.
      ASSERT_EQ(Commit(&journal, after[0]), TSK_OK);
      ASSERT_EQ(Commit(&journal, after[1]), TSK_OK);
      EXPECT_EQ(journal.GetEnd(), 5 * bs_);
      EXPECT_EQ(journal.LiveBytes(), (2 + c.left + 5) * bs_);
      EXPECT_EQ(journal.Exit(true), TSK_OK);  // as after a crash
    });
    Payloads want = {X(c.laps - 1), after[0], after[1]};
    if (c.check == false) {
      want.pop_back();
    }
    EXPECT_EQ(Reopen(c.check), want);
    if (c.check.has_value()) {
      EXPECT_EQ(asked_, Payloads{after[1]});
    }
  }
}

// A crash around the wrap: with the marker on disk and nothing of this lap at offset 0, or
// the record at 0 torn, or the marker missing or torn while the record at 0 is whole, the
// replay ends after X. A last-record check is asked about X, never about the marker.
TEST_F(JournalWrapTest, ReplayEndsAtTheWrapWhenTheMarkerOrTheRecordAtZeroIsMissing) {
  const uint64_t left = 2;
  const uint64_t marker = (area_ - left) * bs_;
  struct Case {
    const char* name;
    int records;  // of the next lap committed (0: the first one only allocated)
    std::function<void()> damage;
    std::optional<bool> check;
    size_t wantX;     // X replayed (1) or not (0)
    size_t wantNext;  // how many of the next lap's records come back
  };
  const Case cases[] = {
      {"marker written, the record at 0 never: a stale lap's record there", 0, [] {}, {}, 1, 0},
      {"the record at 0 torn", 1, [this] { FlipLogByte(12 + 700); }, {}, 1, 0},
      {"the marker missing, the record at 0 whole",
       2,
       [&] { WriteLog(marker, std::vector<uint8_t>(bs_, 0)); },
       {},
       1,
       0},
      {"the marker's payload torn", 2, [&] { FlipLogByte(marker + 12); }, {}, 1, 0},
      {"the marker's chain from another lap",
       2,
       [&] {
         std::vector<uint8_t> block(bs_);
         uint32_t checksum = 0;
         KOLMJournalNS::EncodeWrapMarker(marker, 12345, bs_, block.data(), &checksum);
         WriteLog(marker, block);
       },
       {},
       1,
       0},
      {"X held across the marker and refused", 0, [] {}, false, 0, 0},
      {"X handed across the marker, the record at 0 refused", 1, [] {}, false, 1, 0},
      {"intact", 2, [] {}, {}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Payloads next = StartRecords(2);
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, true), TSK_OK);
      RunLaps(&journal, 2, left);
      if (c.records == 0) {
        ASSERT_EQ(journal.AllocRecord(next[0].size()), TSK_OK);
        EXPECT_EQ(MagicAt(marker), KOLMJournalNS::kWrapMagic);
      }
      for (int i = 0; i < c.records; i++) {
        ASSERT_EQ(Commit(&journal, next[i]), TSK_OK);
      }
      EXPECT_EQ(journal.Exit(true), TSK_OK);
    });
    c.damage();
    Payloads want;
    if (c.wantX != 0) {
      want.push_back(X(1));
    }
    want.insert(want.end(), next.begin(), next.begin() + c.wantNext);
    EXPECT_EQ(Reopen(c.check), want);
    if (c.check.has_value()) {
      EXPECT_EQ(asked_, Payloads{c.records == 0 ? X(1) : next[0]});
    }
  }
}

// The area's end: a record that fills it exactly leaves no marker and the next starts at 0; a
// block or more left gets a marker of its own (written and synced before the record at 0),
// exactly the block the codec makes for the chain there. The dump follows either.
TEST_F(JournalWrapTest, TheAreaEndTakesAMarkerWhenABlockRemains) {
  struct Case {
    const char* name;
    uint64_t left;
    const char* dumpLine;
  };
  const Case cases[] = {
      {"exact fit", 0, "Area end: the records go on at blkOff=0\n"},
      {"one block left", 1, "wrap at blkOff=16382: the records go on at blkOff=0\n"},
      {"two blocks left", 2, "wrap at blkOff=16381: the records go on at blkOff=0\n"},
  };
  ASSERT_EQ(area_, 16383u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> y = Blocks(4, 77);
    Payloads printed;
    std::string dump;
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, true), TSK_OK);
      const std::vector<LapMarks> marks = RunLaps(&journal, 1, c.left);
      const uint64_t syncs = journal.GetNumSyncs();
      ASSERT_EQ(journal.AllocRecord(y.size()), TSK_OK);
      EXPECT_EQ(journal.GetNumSyncs(), syncs + (c.left > 0 ? 1 : 0));
      ASSERT_EQ(journal.Write(y.data(), y.size(), nullptr), TSK_OK);
      uint64_t end = 0;
      ASSERT_EQ(journal.CommitRecord(&end), TSK_OK);
      EXPECT_EQ(end, 4 * bs_);
      EXPECT_EQ(journal.LiveBytes(), (2 + c.left + 4) * bs_);

      uint32_t chain = marks[0].afterX.chain;
      if (c.left > 0) {
        std::vector<uint8_t> marker(bs_);
        KOLMJournalNS::EncodeWrapMarker(marks[0].afterX.end, chain, bs_, marker.data(), &chain);
        EXPECT_EQ(ReadLog(marks[0].afterX.end, bs_), marker);
      } else {
        EXPECT_EQ(MagicAt((area_ - 2) * bs_), KOLMJournalNS::kHeaderMagic) << "X ends the area";
      }
      EXPECT_EQ(MagicAt(0), KOLMJournalNS::kHeaderMagic);
      EXPECT_EQ(journal.Mark().chain, Crc32_Compute(y.data(), y.size(), chain));

      testing::internal::CaptureStderr();
      journal.Print(false, true, 0, [&](FILE*, uint64_t index, const uint8_t* p, uint64_t n) {
        EXPECT_EQ(index, printed.size());
        printed.emplace_back(p, p + n);
      });
      dump = testing::internal::GetCapturedStderr();
      EXPECT_EQ(journal.Exit(true), TSK_OK);
    });
    EXPECT_EQ(printed, (Payloads{X(0), y}));
    EXPECT_NE(dump.find(c.dumpLine), std::string::npos) << dump;
    EXPECT_NE(dump.find("txn 1: blkOff=0 numBlks=3\n"), std::string::npos) << dump;
    EXPECT_EQ(Reopen(), (Payloads{X(0), y}));
  }
}

// The ring full up to the checkpoint: a record that would reach it (at the area's end with the
// checkpoint at 0, in the same lap after a wrap, or by wrapping onto it) finds no room, one too
// large for any ring is refused, and a checkpoint at a later mark makes the room.
TEST_F(JournalWrapTest, RecordsReachingTheCheckpointFindNoRoomUntilItMoves) {
  OnFiber([&] {
    // With the checkpoint at 0, the area's end is the checkpoint.
    Journal journal;
    ASSERT_EQ(Open(&journal, true), TSK_OK);
    ASSERT_EQ(Skip(&journal, area_ - 1), TSK_OK);
    EXPECT_EQ(journal.AllocRecord(10), TSK_NO_SPACE);
    ASSERT_EQ(journal.UpdateCheckpointedRegion(journal.Mark()), TSK_OK);
    EXPECT_EQ(Commit(&journal, Pattern(10, 1)), TSK_OK);
    EXPECT_EQ(journal.GetEnd(), area_ * bs_);
    EXPECT_EQ(journal.Exit(true), TSK_OK);
  });
  Payloads committed;
  OnFiber([&] {
    Journal journal;
    ASSERT_EQ(Open(&journal, true), TSK_OK);
    const std::vector<LapMarks> marks = RunLaps(&journal, 1, 2);
    const uint64_t checkpoint = marks[0].beforeX.end;  // 4 blocks before the area's end
    ASSERT_EQ(checkpoint, (area_ - 4) * bs_);
    // Wrapped: records from offset 0 up to a block short of the checkpoint.
    ASSERT_EQ(Commit(&journal, Blocks(4, 1)), TSK_OK);
    const JournalMark afterFirst = journal.Mark();
    ASSERT_EQ(Skip(&journal, area_ - 4 - 4 - 1), TSK_OK);
    const JournalMark afterSkip = journal.Mark();
    EXPECT_EQ(journal.LiveBytes(), (area_ - 1) * bs_);

    struct Case {
      const char* name;
      uint64_t payload;
      TSK_ReturnStatus want;
    };
    const Case full[] = {
        {"one block, reaching the checkpoint", 10, TSK_NO_SPACE},
        {"the whole ring, never with a free block", area_ * bs_ - kRecordOverhead, TSK_BAD_PARAM},
    };
    for (const Case& c : full) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(journal.AllocRecord(c.payload), c.want);
    }
    EXPECT_EQ(journal.GetEnd(), checkpoint - bs_);

    // The checkpoint after the first record at 0: the rest of the area's end is free, a record
    // wrapping now would reach the checkpoint.
    ASSERT_EQ(journal.UpdateCheckpointedRegion(afterFirst), TSK_OK);
    EXPECT_EQ(journal.LiveBytes(), (area_ - 4 - 4 - 1) * bs_);
    const Case moved[] = {
        {"filling the area's end exactly", 5 * bs_ - kRecordOverhead, TSK_OK},
        {"wrapping onto the checkpoint", 4 * bs_ - kRecordOverhead, TSK_NO_SPACE},
        {"wrapping a block short of it", 3 * bs_ - kRecordOverhead, TSK_OK},
    };
    for (const Case& c : moved) {
      SCOPED_TRACE(c.name);
      const std::vector<uint8_t> p = Pattern(c.payload, static_cast<uint8_t>(committed.size()));
      EXPECT_EQ(Commit(&journal, p), c.want);
      if (c.want == TSK_OK) {
        committed.push_back(p);
      }
    }
    EXPECT_EQ(journal.GetEnd(), 3 * bs_);
    // Past the skip record (never replayable): the records after it, across the area's end.
    ASSERT_EQ(journal.UpdateCheckpointedRegion(afterSkip), TSK_OK);
    EXPECT_EQ(journal.Exit(true), TSK_OK);
  });
  EXPECT_EQ(Reopen(), committed);
}

// Checkpoints at marks in a wrapped ring, in order: marks off the grid, outside the live region
// (behind the checkpoint, past the end) or of another lap are refused with nothing written;
// the checkpoint, the tail before the wrap and the end are taken.
TEST_F(JournalWrapTest, CheckpointTakesOnlyMarksBetweenTheCheckpointAndTheEnd) {
  OnFiber([&] {
    Journal journal;
    ASSERT_EQ(Open(&journal, true), TSK_OK);
    const std::vector<LapMarks> marks = RunLaps(&journal, 2, 2);
    const std::vector<uint8_t> y = Blocks(4, 99);
    ASSERT_EQ(Commit(&journal, y), TSK_OK);
    const JournalMark end = journal.Mark();
    const JournalMark checkpoint = marks[1].beforeX;
    ASSERT_EQ(end.end, 4 * bs_);
    ASSERT_EQ(marks[0].starts[0].end, end.end) << "lap 0 had a mark at the same offset";
    struct Case {
      const char* name;
      JournalMark mark;
      TSK_ReturnStatus want;
    };
    const Case cases[] = {
        {"off the block grid", {checkpoint.end + 1, checkpoint.chain}, TSK_BAD_PARAM},
        {"in the free gap after the end", marks[0].starts[2], TSK_BAD_PARAM},
        {"behind the checkpoint", {checkpoint.end - bs_, checkpoint.chain}, TSK_BAD_PARAM},
        {"past the area's end", {(area_ + 1) * bs_, checkpoint.chain}, TSK_BAD_PARAM},
        {"at the end, of an older lap", marks[0].starts[0], TSK_BAD_PARAM},
        {"at the checkpoint, another chain", {checkpoint.end, checkpoint.chain + 1}, TSK_BAD_PARAM},
        {"the checkpoint itself", checkpoint, TSK_OK},
        {"the tail before the wrap", marks[1].afterX, TSK_OK},
        {"behind it now", checkpoint, TSK_BAD_PARAM},
        {"the end", end, TSK_OK},
        {"the tail, now past the end", marks[1].afterX, TSK_BAD_PARAM},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const KOLMJournalNS::UpdateHeader before = HeaderOnDisk();
      const uint64_t syncs = journal.GetNumSyncs();
      EXPECT_EQ(journal.UpdateCheckpointedRegion(c.mark), c.want);
      const KOLMJournalNS::UpdateHeader after = HeaderOnDisk();
      // The room a checkpoint frees is written over soon: its header is synced at once.
      EXPECT_EQ(journal.GetNumSyncs(), syncs + (c.want == TSK_OK ? 1 : 0));
      if (c.want == TSK_OK) {
        EXPECT_EQ(+after.checkpointedLength, c.mark.end);
        EXPECT_EQ(+after.checkpointedChecksum, c.mark.chain);
        EXPECT_EQ(+after.recVersion, before.recVersion + 1);
        EXPECT_EQ(+journal.GetUpdateHeader().checkpointedLength, c.mark.end);
      } else {
        EXPECT_EQ(+after.recVersion, +before.recVersion) << "nothing written";
      }
    }
    EXPECT_EQ(journal.LiveBytes(), 0u);
    // An offset alone names a chain value only at the end.
    EXPECT_EQ(journal.UpdateCheckpointedRegion(uint64_t{0}), TSK_BAD_PARAM);
    EXPECT_EQ(journal.UpdateCheckpointedRegion(end.end), TSK_OK);
    EXPECT_EQ(journal.Exit(true), TSK_OK);
  });
  // Dirty and empty: at the checkpoint lies a stale record of the lap before.
  EXPECT_TRUE(Reopen().empty());
}

// Sealed records on both sides of a wrap: the marker is on disk once AllocRecord returns, the
// record after it is one batch at offset 0, and one SyncSealed of any consecutive run (across
// the wrap too) syncs the area's object once.
TEST_F(JournalWrapTest, SealedRecordsGoOnAcrossAWrap) {
  struct Case {
    const char* name;
    size_t first, last;  // of the sealed records A (before the wrap), B1 and B2 (after)
  };
  const Case cases[] = {
      {"across the wrap", 0, 2},
      {"before the wrap only", 0, 0},
      {"the record at offset 0 alone", 1, 1},
      {"after the wrap", 1, 2},
  };
  const uint64_t left = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Payloads sealed = {Blocks(2, 51), Blocks(5, 52), Blocks(1, 53)};
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, true), TSK_OK);
      RunLaps(&journal, 1, left);
      std::vector<SealedRecord> records(sealed.size());
      for (size_t i = 0; i < sealed.size(); i++) {
        ASSERT_EQ(journal.AllocRecord(sealed[i].size()), TSK_OK);
        if (i == 1) {
          EXPECT_EQ(MagicAt((area_ - left + 2) * bs_), KOLMJournalNS::kWrapMagic);
        }
        ASSERT_EQ(journal.Write(sealed[i].data(), sealed[i].size(), nullptr), TSK_OK);
        ASSERT_TRUE(journal.CanSeal());
        ASSERT_EQ(journal.SealRecord(&records[i]), TSK_OK);
      }
      const uint64_t start = KOLMLogNumHdrBlks * bs_;
      EXPECT_EQ(records[0].recordStart, start + (area_ - left) * bs_);
      EXPECT_EQ(records[1].position, start);
      EXPECT_EQ(records[1].recordStart, start);
      EXPECT_EQ(records[1].length, 5 * bs_);
      EXPECT_EQ(records[1].end, 5 * bs_);
      EXPECT_EQ(records[2].end, 6 * bs_);
      for (const SealedRecord& r : records) {
        ASSERT_EQ(journal.WriteSealed(r, false), TSK_OK);
      }
      const uint64_t syncs = journal.GetNumSyncs();
      EXPECT_EQ(journal.SyncSealed(records[c.first], records[c.last], true), TSK_OK);
      EXPECT_EQ(journal.GetNumSyncs(), syncs + 1);
      for (SealedRecord& r : records) {
        journal.ReleaseSealed(&r);
      }
      EXPECT_EQ(journal.Exit(true), TSK_OK);
    });
    Payloads want = {X(0)};
    want.insert(want.end(), sealed.begin(), sealed.end());
    EXPECT_EQ(Reopen(), want);
  }
}

// Whatever the area holds, a replay goes round at most once: a ring of empty records chained
// on the checkpoint's seed (the chain never moves) replays one lap, and a record that would
// reach the checkpoint again is not taken. The dump stops there too. (Run on manager 0's loop:
// a lap's read-ahead puts pieces on every manager, the test thread's one too.)
TEST_F(JournalWrapTest, AReplayNeverGoesRoundMoreThanOnce) {
  const uint64_t checkpointBlock = 100;
  const uint32_t seed = 0x5A5A5A5A;
  struct Case {
    const char* name;
    bool crossing;  // a record of two blocks just before the checkpoint's block
    size_t wantRecords;
  };
  const Case cases[] = {
      {"empty records all round", false, KOLMDefaultMaxNumPLogBlocks},
      {"the last one reaching the checkpoint", true, KOLMDefaultMaxNumPLogBlocks - 1},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      {
        Journal journal;
        ASSERT_EQ(Open(&journal, true), TSK_OK);
        EXPECT_EQ(journal.Exit(true), TSK_OK);
      }
      std::vector<uint8_t> image(area_ * bs_, 0);
      auto put = [&](uint64_t at, uint64_t n) {
        KOLMJournalNS::RecordHeader rh;
        rh.magicNumber = KOLMJournalNS::kHeaderMagic;
        rh.payloadSize = n + kRecordOverhead;
        KOLMJournalNS::EncodeRecordHeader(rh, image.data() + at);
        KOLMJournalNS::RecordFooter footer;
        footer.magicNumber = KOLMJournalNS::kFooterMagic;
        footer.checksum = Crc32_Compute(image.data() + at + 12, n, seed);
        footer.recordLength = n;
        KOLMJournalNS::EncodeRecordFooter(footer, image.data() + at + 12 + n);
      };
      for (uint64_t b = 0; b < area_; b++) {
        put(b * bs_, 0);
      }
      if (c.crossing) {
        // Its payload runs over the empty record at the checkpoint to the end of that block.
        put((checkpointBlock - 1) * bs_, 2 * bs_ - kRecordOverhead);
      }
      WriteLog(0, image);
      std::vector<uint8_t> header = PreadObject(server_, layout_.plogObject, plog_.offset + bs_,
                                                KOLMJournalNS::UpdateHeader::kSize);
      KOLMJournalNS::UpdateHeader h = KOLMJournalNS::DecodeUpdateHeader(header.data());
      h.checkpointedLength = checkpointBlock * bs_;
      h.checkpointedChecksum = seed;
      h.dirty = 1;
      h.checksum = KOLMJournalNS::UpdateHeaderChecksum(h);
      KOLMJournalNS::EncodeUpdateHeader(h, header.data());

      // The records handed over: each one empty, at most a lap's worth.
      size_t records = 0;
      auto count = [&](const uint8_t* payload, uint64_t length) {
        if (payload != nullptr) {
          EXPECT_EQ(length, 0u) << records;
          records++;
        }
        return records > area_ ? TSK_FAILURE : TSK_OK;
      };
      PwriteObject(server_, layout_.plogObject, plog_.offset + bs_, header);
      std::string dump;
      {
        Journal journal;
        journal.SetWrap(true);
        ASSERT_EQ(journal.Init(server_, server_->GetUUID(), KOLMPLogIdentity, false, count),
                  TSK_OK);
        EXPECT_EQ(records, c.wantRecords);
        EXPECT_EQ(journal.Exit(true), TSK_OK);
      }
      if (!c.crossing) {
        // The dump of the same ring: a journal open on it (its replay truncates), then the
        // header put back as it was, which the dump reads from the disk.
        PwriteObject(server_, layout_.plogObject, plog_.offset + bs_, header);
        Journal journal;
        ASSERT_EQ(Open(&journal, false), TSK_OK);
        PwriteObject(server_, layout_.plogObject, plog_.offset + bs_, header);
        testing::internal::CaptureStderr();
        journal.Print(false, false, 0, {});
        dump = testing::internal::GetCapturedStderr();
        EXPECT_EQ(journal.Exit(true), TSK_OK);
        EXPECT_NE(dump.find("End of journal: back at the checkpoint\n"), std::string::npos);
      }
    }
  });
}

}  // namespace
