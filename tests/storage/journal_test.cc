// The journal in the PLog sub-chunk of a laid-out store: records committed
// and replayed after a restart without a clean close, replay stopping at a
// damaged record, checkpoints (and update headers naming one off the block grid),
// truncation and a full journal.
#include "kolm/storage/journal.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kolm/platform/crc32.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/chunk.h"
#include "tests/storage/journal_fixture.h"

namespace {

using KOLMJournalNS::Journal;
using KOLMJournalNS::RecoveryFn;

using Payloads = JournalFixture::Payloads;

// Byte i is seed + 13 * i, cut to eight bits, so Pattern(100, 1) begins 1, 14, 27. Different seeds
// give different contents, which lets a test tell from the bytes alone which record came back.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(seed + i * 13);
  }
  return v;
}

class JournalTest : public JournalFixture {
 protected:
  // Opens with the same server UUID and identity each time, so a journal formatted by one call is
  // recognised by the next. With `format` false the existing headers are read and the records may
  // be replayed.
  TSK_ReturnStatus Open(Journal* journal, bool format) {
    return journal->Init(server_, server_->GetUUID(), KOLMPLogIdentity, format, Recorder());
  }

  // Runs the three steps in the order the journal needs: reserve the payload size, write the
  // bytes, commit. The first failure is returned and the later steps are left out. `end` receives
  // the log offset after the record and may be null.
  static TSK_ReturnStatus Commit(Journal* journal, const std::vector<uint8_t>& payload,
                                 uint64_t* end) {
    TSK_ReturnStatus status = journal->AllocRecord(payload.size());
    if (status == TSK_OK) {
      uint64_t n = 0;
      status = journal->Write(payload.data(), payload.size(), &n);
      EXPECT_EQ(n, payload.size());
    }
    return status == TSK_OK ? journal->CommitRecord(end) : status;
  }

  // Byte offset in the PLog object of log offset `offset`.
  uint64_t ObjectOffset(uint64_t offset) const {
    // Log offset 0 lies behind the header blocks, and those lie at the start of the PLog sub-chunk
    // within the object.
    return plog_.offset + KOLMLogNumHdrBlks * bs_ + offset;
  }

  // Rewrites the update header on the object with the given fields and a checksum that
  // matches them.
  void RewriteUpdateHeader(uint64_t checkpointedLength, uint32_t checkpointedChecksum,
                           uint8_t dirty) {
    using KOLMJournalNS::UpdateHeader;
    std::vector<uint8_t> b =
        PreadObject(server_, layout_.plogObject, plog_.offset + bs_, UpdateHeader::kSize);
    UpdateHeader h = KOLMJournalNS::DecodeUpdateHeader(b.data());
    h.checkpointedLength = checkpointedLength;
    h.checkpointedChecksum = checkpointedChecksum;
    h.dirty = dirty;
    h.checksum = KOLMJournalNS::UpdateHeaderChecksum(h);
    KOLMJournalNS::EncodeUpdateHeader(h, b.data());
    ASSERT_TRUE(KOLMJournalNS::JournalHeader::UpdateHeaderValid(h));
    PwriteObject(server_, layout_.plogObject, plog_.offset + bs_, b);
  }

  // The CRC-32 of every block of the journal area, read from the object.
  std::vector<uint32_t> AreaBlockCrcs() const {
    const uint64_t blocks = KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks;
    const uint64_t perRead = 512;
    std::vector<uint32_t> crcs;
    for (uint64_t b = 0; b < blocks; b += perRead) {
      const uint64_t n = std::min(perRead, blocks - b);
      const std::vector<uint8_t> bytes =
          PreadObject(server_, layout_.plogObject, plog_.offset + b * bs_, n * bs_);
      for (uint64_t i = 0; i < n; i++) {
        crcs.push_back(Crc32_Compute(bytes.data() + i * bs_, bs_, 0));
      }
    }
    return crcs;
  }

  // The first block whose CRC differs, -1 when none does.
  static int64_t FirstChangedBlock(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size()) {
      return 0;
    }
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i] != b[i]) {
        return static_cast<int64_t>(i);
      }
    }
    return -1;
  }
};

TEST_F(JournalTest, FormattedJournalOpensCleanWithoutReplay) {
  OnFiber([&] {
    Journal journal;
    ASSERT_EQ(Open(&journal, true), TSK_OK);
    EXPECT_EQ(journal.BlockSize(), bs_);
    EXPECT_EQ(journal.GetTotalSize(), (2 + KOLMDefaultMaxNumPLogBlocks) * bs_);
    EXPECT_EQ(journal.Exit(true), TSK_OK);

    Journal again;
    ASSERT_EQ(Open(&again, false), TSK_OK);
    EXPECT_EQ(again.GetEnd(), 0u);
    EXPECT_EQ(+again.GetUpdateHeader().dirty, 0);
    EXPECT_EQ(again.Exit(false), TSK_OK);
  });
  // A formatted journal without records is not dirty, so opening it does not start a replay at
  // all; even the final null call is missing.
  EXPECT_TRUE(replayed_.empty());
  EXPECT_EQ(ended_, 0);
}

// Three records (one spanning windows of the writer), the journal left
// without a clean close, perhaps damaged, then opened again.
TEST_F(JournalTest, ReplaysCompleteRecordsInOrderUpToTheFirstDamagedOne) {
  const Payloads payloads = {Pattern(100, 1), Pattern(100000, 2), Pattern(5000, 3)};
  struct Case {
    const char* name;
    int damagedRecord;  // -1: none
    uint64_t where;     // byte in that record
    size_t wantReplayed;
  };
  // A record is a 12-byte header, the payload and a footer. In record 2, byte 12 + 777 is
  // therefore payload, and 12 + 100000 + 5 is in the footer. Damage to record 2 leaves only record
  // 1, although record 3 is intact, because replay does not go on past a bad record.
  const Case cases[] = {
      {"intact", -1, 0, 3},
      {"payload byte of record 2", 1, 12 + 777, 1},
      {"header magic of record 2", 1, 0, 1},
      {"footer of record 2", 1, 12 + 100000 + 5, 1},
      {"last payload byte of record 3", 2, 12 + 4999, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replayed_.clear();
    ended_ = 0;
    std::vector<uint64_t> starts;
    uint64_t end = 0;
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, true), TSK_OK);
      for (const auto& p : payloads) {
        // `end` still holds the offset where the previous record stopped, which is where this one
        // starts; the first starts at 0.
        starts.push_back(end);
        ASSERT_EQ(Commit(&journal, p, &end), TSK_OK);
        // Records are padded to whole blocks, so the next one starts on a block boundary.
        EXPECT_EQ(end % bs_, 0u);
      }
      EXPECT_EQ(+journal.GetUpdateHeader().dirty, 1);
      EXPECT_EQ(journal.Exit(true), TSK_OK);  // as after a crash
    });
    if (c.damagedRecord >= 0) {
      // The damage is done while no journal is open, so it changes what is on disk and cannot be
      // overwritten by a journal still in use.
      const uint64_t at = ObjectOffset(starts[c.damagedRecord] + c.where);
      std::vector<uint8_t> byte = PreadObject(server_, layout_.plogObject, at, 1);
      byte[0] ^= 0x40;
      PwriteObject(server_, layout_.plogObject, at, byte);
    }
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, false), TSK_OK);
      const auto& h = journal.GetUpdateHeader();
      // `+` reads the packed fields by value: gtest would bind references.
      EXPECT_EQ(+h.logVersion, 1u);
      EXPECT_EQ(+h.checkpointedLength, 0u);
      EXPECT_EQ(+h.checkpointedChecksum, 1u);
      EXPECT_EQ(+h.dirty, 0);
      // After the replay the log is empty again and no longer dirty, even if records behind the
      // damage were not handed over.
      EXPECT_EQ(journal.GetEnd(), 0u);
      EXPECT_EQ(journal.Exit(true), TSK_OK);
    });
    // What comes back must be an unbroken run from the first record on, byte for byte.
    EXPECT_EQ(replayed_, Payloads(payloads.begin(), payloads.begin() + c.wantReplayed));
    EXPECT_EQ(ended_, 1);
  }
}

// Bytes filled in place through Reserve and counted with Filled make the very record that Write
// makes of them, mixed with Writes; a Reserve past the record's length gives no room.
TEST_F(JournalTest, ReservedBytesMakeTheSameRecordAsWrittenOnes) {
  const Payloads payloads = {Pattern(3 * bs_, 1), Pattern(5000, 2), Pattern(100000, 3)};
  auto records = [&](bool reserve) {
    std::vector<uint8_t> bytes;
    replayed_.clear();
    ended_ = 0;
    uint64_t end = 0;
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, true), TSK_OK);
      for (const auto& p : payloads) {
        ASSERT_EQ(journal.AllocRecord(p.size()), TSK_OK);
        // A Write, a reserved middle, a Write.
        const uint64_t a = p.size() / 3;
        const uint64_t b = 2 * p.size() / 3;
        uint64_t n = 0;
        ASSERT_EQ(journal.Write(p.data(), a, &n), TSK_OK);
        uint8_t* room = reserve ? journal.Reserve(b - a) : nullptr;
        EXPECT_EQ(room != nullptr, reserve);
        if (room != nullptr) {
          EXPECT_EQ(journal.Reserve(p.size()), nullptr) << "more than the record holds";
          memcpy(room, p.data() + a, b - a);
          journal.Filled(b - a, Crc32_Compute(p.data() + a, b - a, 0));
        } else {
          ASSERT_EQ(journal.Write(p.data() + a, b - a, &n), TSK_OK);
        }
        ASSERT_EQ(journal.Write(p.data() + b, p.size() - b, &n), TSK_OK);
        ASSERT_EQ(journal.CommitRecord(&end), TSK_OK);
      }
      EXPECT_EQ(journal.Exit(true), TSK_OK);
    });
    bytes = PreadObject(server_, layout_.plogObject, ObjectOffset(0), end);
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, false), TSK_OK);
      EXPECT_EQ(journal.Exit(true), TSK_OK);
    });
    EXPECT_EQ(replayed_, payloads);
    return bytes;
  };
  const std::vector<uint8_t> written = records(false);
  const std::vector<uint8_t> reserved = records(true);
  EXPECT_EQ(reserved, written);
}

TEST_F(JournalTest, CheckpointAndTruncateFreeTheSpaceOfAFullJournal) {
  OnFiber([&] {
    Journal journal;
    ASSERT_EQ(Open(&journal, true), TSK_OK);
    const uint64_t usable = journal.GetUsableSize();
    EXPECT_EQ(usable, KOLMDefaultMaxNumPLogBlocks * bs_);

    struct Case {
      const char* name;
      uint64_t payload;
      TSK_ReturnStatus want;
    };
    // A record takes 28 bytes more than its payload, so usable - 27 needs usable + 1 bytes, one
    // too many. Such a size can never fit, not even in an empty journal, and so it is a bad
    // parameter and not a lack of space.
    const Case refused[] = {
        {"larger than the journal", usable - 27, TSK_BAD_PARAM},
        {"far larger", 16384 * bs_, TSK_BAD_PARAM},
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(journal.AllocRecord(c.payload), c.want);
    }

    // A record that leaves one block free; the caller fills only the start.
    ASSERT_EQ(journal.AllocRecord(usable - bs_ - 28), TSK_OK);
    EXPECT_EQ(journal.AllocRecord(10), TSK_BUSY);  // one open record at a time
    const std::vector<uint8_t> head = Pattern(10, 9);
    ASSERT_EQ(journal.Write(head.data(), head.size(), nullptr), TSK_OK);
    uint64_t end = 0;
    ASSERT_EQ(journal.CommitRecord(&end), TSK_OK);
    // The payload of usable - bs_ - 28 plus 28 bytes is already a whole number of blocks, so no
    // padding is added and exactly one block stays free.
    EXPECT_EQ(end, usable - bs_);

    // One block of payload plus 28 bytes does not fit into the one free block. It would fit into
    // an empty journal, so the answer is TSK_NO_SPACE and the caller can try again after a
    // truncation.
    EXPECT_EQ(journal.AllocRecord(bs_), TSK_NO_SPACE);
    EXPECT_EQ(journal.Truncate(), TSK_BUSY);  // not checkpointed yet
    // The checkpoint cannot go past the end of the committed log.
    EXPECT_EQ(journal.UpdateCheckpointedRegion(end + bs_), TSK_BAD_PARAM);
    ASSERT_EQ(journal.UpdateCheckpointedRegion(end), TSK_OK);
    EXPECT_EQ(journal.UpdateCheckpointedRegion(0), TSK_OK);  // behind: nothing changes
    EXPECT_EQ(+journal.GetUpdateHeader().checkpointedLength, end);
    // Truncate succeeds only now that the checkpoint covers the log up to its end; before that it
    // would have thrown away records still needed for a replay.
    ASSERT_EQ(journal.Truncate(), TSK_OK);
    EXPECT_EQ(journal.GetEnd(), 0u);

    // The space is back, and the new cycle's records start a chain of their
    // own at offset 0.
    const std::vector<uint8_t> after = Pattern(3000, 7);
    ASSERT_EQ(Commit(&journal, after, &end), TSK_OK);
    // 3000 bytes of payload plus 28 fit into one block, so the record ends at the first block
    // boundary.
    EXPECT_EQ(end, bs_);
    EXPECT_EQ(journal.Exit(true), TSK_OK);

    Journal again;
    ASSERT_EQ(Open(&again, false), TSK_OK);
    EXPECT_EQ(again.Exit(false), TSK_OK);
  });
  // Only the record of the new cycle is replayed. The large one committed before the truncation
  // does not come back.
  EXPECT_EQ(replayed_, Payloads{Pattern(3000, 7)});
  EXPECT_EQ(ended_, 1);
}

// The first record of a clean journal (after formatting and after a truncation) marks the
// header dirty in the same synced batch as its own blocks: one data sync, no write of its own,
// and the header on the object says dirty once the commit returns.
TEST_F(JournalTest, FirstRecordOfACleanJournalCarriesTheDirtyHeader) {
  auto headerOnDisk = [&] {
    const std::vector<uint8_t> block =
        PreadObject(server_, layout_.plogObject, plog_.offset + bs_, KOLMJournalNS::UpdateHeader::kSize);
    return KOLMJournalNS::DecodeUpdateHeader(block.data());
  };
  OnFiber([&] {
    Journal journal;
    ASSERT_EQ(Open(&journal, true), TSK_OK);
    uint64_t end = 0;
    for (uint8_t cycle = 1; cycle <= 2; cycle++) {
      SCOPED_TRACE(cycle);
      EXPECT_EQ(+headerOnDisk().dirty, 0);
      const uint64_t syncs = journal.GetNumSyncs();
      ASSERT_EQ(Commit(&journal, Pattern(3000, cycle), &end), TSK_OK);
      EXPECT_EQ(journal.GetNumSyncs(), syncs + 1);
      const KOLMJournalNS::UpdateHeader h = headerOnDisk();
      EXPECT_TRUE(KOLMJournalNS::JournalHeader::UpdateHeaderValid(h));
      EXPECT_EQ(+h.dirty, 1);
      EXPECT_EQ(+h.recVersion, +journal.GetUpdateHeader().recVersion);
      // A later record leaves the header alone.
      ASSERT_EQ(Commit(&journal, Pattern(100, cycle), &end), TSK_OK);
      EXPECT_EQ(journal.GetNumSyncs(), syncs + 2);
      ASSERT_EQ(journal.UpdateCheckpointedRegion(end), TSK_OK);
      ASSERT_EQ(journal.Truncate(), TSK_OK);
    }
    ASSERT_EQ(Commit(&journal, Pattern(5000, 9), &end), TSK_OK);
    EXPECT_EQ(journal.Exit(true), TSK_OK);  // as after a crash

    Journal again;
    ASSERT_EQ(Open(&again, false), TSK_OK);
    EXPECT_EQ(again.Exit(false), TSK_OK);
  });
  EXPECT_EQ(replayed_, Payloads{Pattern(5000, 9)});
  EXPECT_EQ(ended_, 1);
}

TEST_F(JournalTest, PrintWalksTheRecordsAfterTheCheckpoint) {
  const Payloads payloads = {Pattern(40, 4), Pattern(9000, 5)};
  Payloads printed;
  std::string dump;
  OnFiber([&] {
    Journal journal;
    ASSERT_EQ(Open(&journal, true), TSK_OK);
    for (const auto& p : payloads) {
      ASSERT_EQ(Commit(&journal, p, nullptr), TSK_OK);
    }
    // Print writes its text to stderr, so the capture has to start before the call and is read
    // right after it.
    testing::internal::CaptureStderr();
    journal.Print(true, true, 0, [&](FILE*, uint64_t index, const uint8_t* payload, uint64_t n) {
      // The index counts from 0 in log order, so it equals the number of payloads collected so
      // far.
      EXPECT_EQ(index, printed.size());
      printed.emplace_back(payload, payload + n);
    });
    dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal.Exit(true), TSK_OK);
  });
  EXPECT_EQ(printed, payloads);
  // The number printed as numBlks is one less than the blocks a record takes: record 0 shows 0
  // although record 1 starts at block 1. The complaint about the magic number is the normal end of
  // the walk, at the first block that holds no record.
  for (const char* line :
       {"Journal is dirty\n", "txn 0: blkOff=0 numBlks=0\n", "txn 1: blkOff=1 numBlks=1\n",
        "End of journal: RecordHeader wrong magic number\n"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
  }
}

TEST_F(JournalTest, UnformattedOrForeignHeadersFailToOpen) {
  // Flips one bit of the byte at `at` in the PLog object.
  auto flip = [this](uint64_t at) {
    std::vector<uint8_t> b = PreadObject(server_, layout_.plogObject, at, 1);
    b[0] ^= 1;
    PwriteObject(server_, layout_.plogObject, at, b);
  };
  struct Case {
    const char* name;
    bool format;
    std::function<void()> damage;
    TSK_ReturnStatus want;
  };
  const Case cases[] = {
      {"never formatted", false, [] {}, TSK_FAILURE},
      {"config magic", true, [&] { flip(plog_.offset); }, TSK_FAILURE},
      {"update header checksum", true, [&] { flip(plog_.offset + bs_ + 4); }, TSK_FAILURE},
      {"another log size, checksum intact", true,
       [&] {
         std::vector<uint8_t> b = PreadObject(server_, layout_.plogObject, plog_.offset,
                                              KOLMJournalNS::ConfigHeader::kSize);
         KOLMJournalNS::ConfigHeader h = KOLMJournalNS::DecodeConfigHeader(b.data());
         h.logSize += bs_;
         h.checksum = KOLMJournalNS::ConfigHeaderChecksum(h);
         KOLMJournalNS::EncodeConfigHeader(h, b.data());
         EXPECT_EQ(h.checksum, Crc32_Compute(b.data() + 8, b.size() - 8, 0));
         PwriteObject(server_, layout_.plogObject, plog_.offset, b);
       },
       TSK_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.format) {
      OnFiber([&] {
        Journal journal;
        ASSERT_EQ(Open(&journal, true), TSK_OK);
        EXPECT_EQ(journal.Exit(true), TSK_OK);
      });
    }
    c.damage();
    OnFiber([&] {
      Journal journal;
      EXPECT_EQ(Open(&journal, false), c.want);
      EXPECT_EQ(journal.Exit(true), c.want);  // the first error stays
    });
  }
}

// The update header rewritten with a valid checksum over three committed records, the journal
// left as after a crash. A checkpoint off the block grid names no record: the open fails with
// TSK_BAD_PARAM before the consumer hears of a replay, and the journal's bytes stay as they were
// (its records still there once the header is right again). On the grid, the replay starts at
// the checkpoint; one past the data area replays nothing and starts the next cycle.
TEST_F(JournalTest, UpdateHeaderCheckpointIsTakenOnlyOnTheBlockGrid) {
  const Payloads payloads = {Pattern(100, 1), Pattern(100000, 2), Pattern(5000, 3)};
  const uint64_t usable = KOLMDefaultMaxNumPLogBlocks * bs_;
  const uint64_t total = (KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks) * bs_;
  struct Case {
    const char* name;
    // The checkpoint from the records' starts; the seed is the chain value at the second one.
    std::function<uint64_t(const std::vector<uint64_t>& starts)> checkpoint;
    uint8_t dirty;
    TSK_ReturnStatus want;
    size_t firstReplayed;  // payloads from this one on come back (3: none)
  };
  const Case cases[] = {
      {"on the grid at the second record", [](const auto& s) { return s[1]; }, 1, TSK_OK, 1},
      {"a byte past the second record's start", [](const auto& s) { return s[1] + 1; }, 1,
       TSK_BAD_PARAM, 3},
      {"half a block", [&](const auto&) { return bs_ / 2; }, 1, TSK_BAD_PARAM, 3},
      {"off the grid past the journal's end", [&](const auto&) { return total + 7; }, 1,
       TSK_BAD_PARAM, 3},
      {"off the grid at the top of the range", [](const auto&) { return ~uint64_t{0}; }, 1,
       TSK_BAD_PARAM, 3},
      {"on the grid at the data area's end", [&](const auto&) { return usable; }, 1, TSK_OK, 3},
      {"on the grid at the top of the range", [&](const auto&) { return uint64_t{0} - bs_; }, 1,
       TSK_OK, 3},
      {"clean, off the grid", [](const auto& s) { return s[1] + 1; }, 0, TSK_FAILURE, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    replayed_.clear();
    ended_ = 0;
    std::vector<uint64_t> starts;
    std::vector<uint32_t> chains = {0};  // a formatted journal's seed
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, true), TSK_OK);
      uint64_t end = 0;
      for (const auto& p : payloads) {
        starts.push_back(end);
        ASSERT_EQ(Commit(&journal, p, &end), TSK_OK);
        chains.push_back(Crc32_Compute(p.data(), p.size(), chains.back()));
      }
      EXPECT_EQ(journal.Exit(true), TSK_OK);  // as after a crash
    });
    ASSERT_EQ(starts.size(), payloads.size());
    ASSERT_EQ(starts[1] % bs_, 0u);
    const std::vector<uint8_t> written =
        PreadObject(server_, layout_.plogObject, plog_.offset + bs_, bs_);
    RewriteUpdateHeader(c.checkpoint(starts), chains[1], c.dirty);
    const std::vector<uint32_t> before = AreaBlockCrcs();
    const uint64_t size = ObjectFileSize(server_, layout_.plogObject);

    OnFiber([&] {
      Journal journal;
      EXPECT_EQ(Open(&journal, false), c.want);
      EXPECT_EQ(journal.Exit(true), c.want);  // the first error stays
    });
    EXPECT_EQ(replayed_, Payloads(payloads.begin() + c.firstReplayed, payloads.end()));
    const std::vector<uint8_t> header = PreadObject(server_, layout_.plogObject, plog_.offset + bs_,
                                                    KOLMJournalNS::UpdateHeader::kSize);
    const KOLMJournalNS::UpdateHeader h = KOLMJournalNS::DecodeUpdateHeader(header.data());
    if (c.want == TSK_OK) {
      EXPECT_EQ(ended_, 1);
      // Truncated: the next cycle, empty and clean.
      EXPECT_EQ(+h.logVersion, 1u);
      EXPECT_EQ(+h.checkpointedLength, 0u);
      EXPECT_EQ(+h.checkpointedChecksum, 1u);
      EXPECT_EQ(+h.dirty, 0);
      continue;
    }
    EXPECT_EQ(ended_, 0);
    EXPECT_EQ(FirstChangedBlock(AreaBlockCrcs(), before), -1);
    EXPECT_EQ(ObjectFileSize(server_, layout_.plogObject), size);
    EXPECT_TRUE(LogCapture::Contains(std::string("plog: init failed: ") +
                                     TSK_ReturnStatusToString(c.want)));
    EXPECT_TRUE(LogCapture::Contains(std::string("plog journal observed status: ") +
                                     TSK_ReturnStatusToString(c.want)));
    // The records are all there: with the header as the writer left it, they come back.
    PwriteObject(server_, layout_.plogObject, plog_.offset + bs_, written);
    OnFiber([&] {
      Journal journal;
      ASSERT_EQ(Open(&journal, false), TSK_OK);
      EXPECT_EQ(journal.Exit(true), TSK_OK);
    });
    EXPECT_EQ(replayed_, payloads);
    EXPECT_EQ(ended_, 1);
  }
}

}  // namespace
