// A file's data records: the embedded record and its conversion to extents,
// the embedded view without a record, mappings of holes and extents, extent
// listings with their limit, hole filling with a stub allocator (records,
// block delta, the deadlock line), and dirty ranges.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/platform/log.h"
#include "tests/fs/file_fixture.h"

namespace {

using Session = KOLMLogical::Session;
using Word0 = KOLMFileSysRcrdWord0;

// Adds helpers that write records and sizes straight into a session. A test can thus set up
// layouts, such as a size without any record, without going through a write or an allocation.
class FileDataTest : public FileTest {
 protected:
  // An extent record at file block `fileBlk` in the session only.
  static TSK_ReturnStatus PutExtent(Session* s, uint64_t obj, uint64_t fileBlk, uint64_t nblks,
                                    uint64_t pblk, uint64_t flags = 0) {
    // The key holds the first file block and the value holds length, physical block and flags. One
    // record therefore maps `nblks` file blocks to consecutive physical blocks.
    return s->FSInsertRange(KOLMFileSysTreeKey::Make(obj, KEY_FILE, fileBlk),
                            Word0::MakeExtent(nblks, pblk, flags));
  }
  static void SetSize(Session* s, uint64_t obj, uint64_t size) {
    // Changes the stat alone and adds no record, so growing a file this way leaves a hole.
    ASSERT_EQ(SetStatField(s, obj, KOLMFileSysTreeValStat::kSizeOffset, size), TSK_OK);
  }
};

// Ends a session of checks without keeping anything it wrote.
constexpr TSK_ReturnStatus kDiscard = TSK_ABORTED;

// A file stays embedded while its size is below 408 bytes. The write that reaches 408 moves the
// data to blocks, including what earlier writes had embedded.
TEST_F(FileDataTest, SmallWritesStayEmbeddedBelow408) {
  struct Case {
    uint64_t offset;
    bool embedded;
    uint64_t size;
    uint64_t blocks;
  };
  // The new size is the offset plus 10: 397 gives 407 and stays embedded, 398 gives 408 and takes
  // a block. At 4090 the write ends at 4100, past the first 4096 bytes, so two blocks are needed.
  const Case cases[] = {
      {390, true, 400, 0},   // 390 + 10 < 408
      {397, true, 407, 0},   // the last byte an embedded file holds
      {398, false, 408, 1},  // reaches the threshold
      {400, false, 410, 1}, {4090, false, 4100, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("10 bytes at " + std::to_string(c.offset));
    // A new file per case, so that the second write starts from an embedded record of 50 bytes
    // rather than from what an earlier case left.
    const uint64_t f = NewFile("f" + std::to_string(n++));
    ASSERT_EQ(Write(f, 0, Pattern(50, 1)), TSK_OK);
    EXPECT_TRUE(Embedded(f));
    EXPECT_TRUE(Extents(f).empty());
    ASSERT_EQ(Write(f, c.offset, Pattern(10, 2)), TSK_OK);
    EXPECT_EQ(Embedded(f), c.embedded);
    const KOLMFileSysTreeValStat st = StatOf(f);
    EXPECT_EQ(st.size, c.size);
    EXPECT_EQ(st.blocks, c.blocks);
    // The lengths are summed because the number of extents is not what matters: the mapped blocks
    // have to add up to the count in the stat.
    uint64_t mapped = 0;
    for (const KOLMFileSysExt& e : Extents(f)) {
      mapped += e.length();
    }
    EXPECT_EQ(mapped, c.blocks);
    EXPECT_EQ(ReadAll(f), model_[f]);
    // Bytes 45 to 54 straddle the end of the first write at 50, where a conversion that lost or
    // shifted the old data would show.
    EXPECT_EQ(Read(f, 45, 10), model_[f].substr(45, 10));
  }
}

TEST_F(FileDataTest, EmbeddedViewWithoutRecordAndAboveMaximum) {
  struct Case {
    uint64_t size;
    int record;  // 0 none, 1 embedded, 2 extent
    bool embedded;
  };
  // The size is judged first: from 4096 on a file is not embedded even if such a record exists.
  // Below that the record decides, and without one only an empty file counts as embedded.
  const Case cases[] = {
      {0, 0, true},     // an empty file's first small write makes the record
      {100, 0, false},  // grown by a size change: a hole
      {100, 1, true},      {100, 2, false},
      {4095, 1, true},     {4096, 1, false},  // not looked for at all
      {1 << 20, 1, false},
  };
  const uint64_t f = NewFile("f");
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " record " + std::to_string(c.record));
    EXPECT_EQ(InSession([&](Session* s) {
                SetSize(s, f, c.size);
                TSK_ReturnStatus st = TSK_OK;
                if (c.record == 1) {
                  // The record holds 3 bytes whatever size the stat claims, which separates the
                  // record's length from the file's size in the checks below.
                  st = KOLMInsertEmbeddedData(f, s, "abc", 3);
                } else if (c.record == 2) {
                  st = PutExtent(s, f, 0, 1, 500);
                }
                // Starting from the opposite of the expected value makes the check fail if the
                // call never sets its output.
                bool embedded = !c.embedded;
                EXPECT_EQ(st, TSK_OK);
                EXPECT_EQ(KOLMIsFileEmbedded(f, s, &embedded), TSK_OK);
                EXPECT_EQ(embedded, c.embedded);
                KOLMFileValWrapper w;
                EXPECT_EQ(w.Init(f, s, true), TSK_OK);
                // The wrapper must reach the same verdict as KOLMIsFileEmbedded, since both answer
                // the same question for the same session.
                EXPECT_EQ(w.embedded, c.embedded);
                if (c.embedded && c.record == 1) {
                  // The length is that of the record, 3, even where the stat says 100 or 4095.
                  EXPECT_EQ(std::string(reinterpret_cast<char*>(w.data), w.length), "abc");
                }
                // Ending with kDiscard drops the size and record just written, so each case begins
                // with the same empty file. The outer check expects that very status back.
                return kDiscard;
              }),
              kDiscard);
  }
}

TEST_F(FileDataTest, MappingListsHolesAndTheExtentsOfItsMode) {
  const uint64_t f = NewFile("f");
  // Records at [2, 4) written, [6, 7) unwritten; the range asked is [0, 10).
  struct Case {
    uint64_t first, count;
    uint32_t mode;
    std::vector<std::vector<uint64_t>> want;  // {file block, length, hole, unwritten}
  };
  // Results are clipped to the range asked. For [3, 7) the extent [2, 4) is listed as one block at
  // 3, followed by the hole [4, 6) and the unwritten block 6. The hole modes leave out written
  // extents, so [2, 4) gives an empty list.
  const Case cases[] = {
      {0, 0, KOLM_MAP_ALL, {}},
      {20, 5, KOLM_MAP_ALL, {{20, 5, 1, 0}}},
      {0, 10, KOLM_MAP_ALL, {{0, 2, 1, 0}, {2, 2, 0, 0}, {4, 2, 1, 0}, {6, 1, 0, 1}, {7, 3, 1, 0}}},
      {0, 10, KOLM_MAP_HOLES, {{0, 2, 1, 0}, {4, 2, 1, 0}, {7, 3, 1, 0}}},
      {0, 10, KOLM_MAP_HOLES_UNWRITTEN, {{0, 2, 1, 0}, {4, 2, 1, 0}, {6, 1, 0, 1}, {7, 3, 1, 0}}},
      {3, 4, KOLM_MAP_ALL, {{3, 1, 0, 0}, {4, 2, 1, 0}, {6, 1, 0, 1}}},
      {2, 2, KOLM_MAP_HOLES, {}},
  };
  EXPECT_EQ(
      InSession([&](Session* s) {
        EXPECT_EQ(PutExtent(s, f, 2, 2, 700), TSK_OK);
        // Bit 61 of word 0 marks an extent as unwritten; the mapping reports it as
        // KOLM_FSEXT_UNWRITTEN.
        EXPECT_EQ(PutExtent(s, f, 6, 1, 900, 1ull << 61), TSK_OK);
        for (const Case& c : cases) {
          SCOPED_TRACE("[" + std::to_string(c.first) + "+" + std::to_string(c.count) + ") mode " +
                       std::to_string(c.mode));
          std::vector<KOLMFileSysExt> map(3);  // cleared first
          EXPECT_EQ(KOLMGetFileMapping(server(), s, f, c.first, c.count, c.mode, &map), TSK_OK);
          std::vector<std::vector<uint64_t>> got;
          for (const KOLMFileSysExt& e : map) {
            const bool hole = (e.lenAndFlags & KOLM_FSEXT_HOLE) != 0;
            got.push_back({e.fileBlk, e.length(), hole ? 1u : 0u,
                           (e.lenAndFlags & KOLM_FSEXT_UNWRITTEN) != 0 ? 1u : 0u});
            // Only a hole comes without a chunk store, so the store pointer may be used exactly
            // when the hole flag is clear.
            EXPECT_EQ(e.store == nullptr, hole);
            if (!hole) {
              // The block number follows the record's start block.
              const uint64_t base = (e.lenAndFlags & KOLM_FSEXT_UNWRITTEN) != 0 ? 900 - 6 : 700 - 2;
              // With the range starting at 3, the written extent is cut at its front and must
              // report block 698 + 3 = 701, not the record's first block 700.
              EXPECT_EQ(e.blk, base + e.fileBlk);
            }
          }
          EXPECT_EQ(got, c.want);
        }
        return kDiscard;
      }),
      kDiscard);
}

TEST_F(FileDataTest, ExtentListingStopsAtItsMaximum) {
  struct Case {
    int records;
    uint64_t max;
    size_t got;
    bool truncated;
  };
  // `truncated` means that records were left over, not that the maximum was reached: two records
  // with a maximum of 2 are complete. A maximum of 0 lists nothing but still tells that a record
  // exists.
  const Case cases[] = {
      {3, 2, 2, true}, {2, 2, 2, false}, {3, 3, 3, false}, {0, 2, 0, false}, {1, 0, 0, true},
  };
  const uint64_t f = NewFile("f");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, maximum " + std::to_string(c.max));
    EXPECT_EQ(InSession([&](Session* s) {
                for (int i = 0; i < c.records; i++) {
                  // File blocks 0, 3, 6 and physical blocks 100, 200, 300 leave gaps on both
                  // sides, so the records cannot be joined into one extent.
                  EXPECT_EQ(PutExtent(s, f, 3 * i, 1, 100 * (i + 1), Word0::kDirty), TSK_OK);
                }
                std::vector<KOLMFileSysExt> exts;
                bool truncated = !c.truncated;
                // The count of all ones asks for everything from block 0 to the end of the file's
                // possible blocks.
                EXPECT_EQ(KOLM_GetFileExt(server(), s, f, 0, ~uint64_t{0}, false, c.max, &exts,
                                          &truncated),
                          TSK_OK);
                EXPECT_EQ(exts.size(), c.got);
                EXPECT_EQ(truncated, c.truncated);
                for (size_t i = 0; i < exts.size(); i++) {
                  EXPECT_EQ(exts[i].fileBlk, 3 * i);
                  EXPECT_EQ(exts[i].blk, 100 * (i + 1));
                  // The length sits in the low bits of the same word as the flags, so one block
                  // that is dirty reads as 1 | KOLM_FSEXT_DIRTY.
                  EXPECT_EQ(exts[i].lenAndFlags, 1 | KOLM_FSEXT_DIRTY);
                }
                return kDiscard;
              }),
              kDiscard);
  }
  // An embedded file has no extent.
  ASSERT_EQ(Write(f, 0, "small"), TSK_OK);
  // The sessions above were all discarded, so the file was still empty at this write and its five
  // bytes went into an embedded record.
  EXPECT_TRUE(Extents(f).empty());
}

// The stub allocator hands out the counts of gCounts in turn, each from a block
// of its own, or fails with gFailWith.
std::vector<uint64_t> gCounts;
// Index of the next count and also the number of successful allocations since the last reset.
// Tests set it to 0 together with gCounts and later compare it with the calls they expect.
size_t gNext = 0;
// While this is not TSK_OK the stub fails before it advances gNext. A test that sets it has to put
// it back for those that follow.
TSK_ReturnStatus gFailWith = TSK_OK;
TSK_ReturnStatus StubAlloc(Session*, KOLMChunkStore*, uint64_t numBlks,
                           KOLMLogicalAllocNS::Extent* out) {
  if (gFailWith != TSK_OK) {
    return gFailWith;
  }
  // The stub may give less than asked but never more, which makes the fill call again for the
  // rest. gCounts needs an entry for every call a test causes.
  const uint64_t n = std::min(numBlks, gCounts[gNext]);
  *out = {1000 * (gNext + 1), n};
  // The next extent starts 1000 blocks further on, at 1000, 2000, 3000 and so on. With the small
  // counts used here no two extents are adjacent, so each stays a record of its own.
  gNext++;
  return TSK_OK;
}

// Atomic, so that the count is right whichever thread writes the log line.
std::atomic<int> gDeadlockLines{0};
void CountDeadlockLines(int, const char* message) {
  // Both the prefix and the text after the middle part must be present, so other log lines do not
  // count. The part between them is left open.
  if (std::strstr(message, "FS: ") != nullptr &&
      std::strstr(message, ": deadlock: caller must cancel/retry") != nullptr) {
    gDeadlockLines++;
  }
}

TEST_F(FileDataTest, FillHoleRecordsWhatTheAllocatorGives) {
  struct Case {
    KOLMIOFlags flags;
    bool unwritten;
    uint64_t word0Flags;
  };
  // Blocks are recorded dirty unless the write is flagged clean, and a preallocation adds the
  // unwritten bit 61 to the dirty one.
  const Case cases[] = {
      {0, false, Word0::kDirty},
      {KOLM_IO_CLEAN_WRITE, false, 0},
      {0, true, Word0::kDirty | (1ull << 61)},
  };
  const uint64_t f = NewFile("f");
  KOLMSetFillHoleAllocFn(&StubAlloc);
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + " unwritten " + std::to_string(c.unwritten));
    // A request for 10 blocks is met in three steps: 4, then 4 of the remaining 6, then the last
    // 2.
    gCounts = {4, 4, 2};
    gNext = 0;
    EXPECT_EQ(InSession([&](Session* s) {
                // Starting at 5 and ending at 15 shows that the fill adds its blocks to the
                // caller's total instead of overwriting it.
                int64_t delta = 5;
                EXPECT_EQ(KOLM_FillHole(server(), f, 10, 10, c.flags, s, c.unwritten, &delta),
                          TSK_OK);
                EXPECT_EQ(delta, 15);
                EXPECT_EQ(gNext, 3u);
                KOLMFSExtentCache::StackedIterator it;
                // The range runs from the file's block 0 to its first possible KEY_DIRENT key,
                // which takes in every KEY_FILE record of this object.
                EXPECT_EQ(s->FSScan(KOLMFileSysTreeKey::Make(f, KEY_FILE, 0),
                                    KOLMFileSysTreeKey::Make(f, KEY_DIRENT, 0), &it),
                          TSK_OK);
                std::vector<std::vector<uint64_t>> got;
                while (!it.AtEnd()) {
                  const KOLMFileSysInterval& cur = it.Current();
                  // The last column is word 0 with the block count, which starts at bit 2, masked
                  // out. What remains must equal the expected flags exactly.
                  got.push_back({cur.start.word1(), Word0::Nblks(cur.value), Word0::Pblk(cur.value),
                                 Word0::Get(cur.value) & ~(Word0::kNblksMask << 2)});
                  EXPECT_EQ(it.AdvanceThroughUndefined(), TSK_OK);
                }
                const std::vector<std::vector<uint64_t>> want = {{10, 4, 1000, c.word0Flags},
                                                                 {14, 4, 2000, c.word0Flags},
                                                                 {18, 2, 3000, c.word0Flags}};
                EXPECT_EQ(got, want);
                // Nothing to fill: no allocation, no change.
                delta = 0;
                // This asks for a preallocation because a plain fill would still have work to do
                // in the third case, turning its unwritten blocks into written ones.
                EXPECT_EQ(KOLM_FillHole(server(), f, 10, 10, c.flags, s, true, &delta), TSK_OK);
                EXPECT_EQ(KOLM_FillHole(server(), f, 10, 0, c.flags, s, false, &delta), TSK_OK);
                EXPECT_EQ(delta, 0);
                EXPECT_EQ(gNext, 3u);
                return kDiscard;
              }),
              kDiscard);
  }

  // A plain fill makes unwritten blocks written in place.
  gCounts = {3};
  gNext = 0;
  EXPECT_EQ(InSession([&](Session* s) {
              int64_t delta = 0;
              EXPECT_EQ(KOLM_FillHole(server(), f, 0, 3, 0, s, true, &delta), TSK_OK);
              // The second fill finds the three blocks already allocated and only changes their
              // state. The delta stays at 3, and the stub, with a single count left to give, is
              // not called again.
              EXPECT_EQ(KOLM_FillHole(server(), f, 0, 3, 0, s, false, &delta), TSK_OK);
              EXPECT_EQ(delta, 3);
              std::vector<KOLMFileSysExt> exts;
              bool truncated = false;
              EXPECT_EQ(KOLM_GetFileExt(server(), s, f, 0, 3, false, 10, &exts, &truncated),
                        TSK_OK);
              EXPECT_EQ(exts.size(), 1u);
              if (!exts.empty()) {
                // The same physical block with only the dirty flag left: the blocks were converted
                // where they are, not replaced.
                EXPECT_EQ(exts[0].blk, 1000u);
                EXPECT_EQ(exts[0].lenAndFlags, 3 | KOLM_FSEXT_DIRTY);
              }
              return kDiscard;
            }),
            kDiscard);

  // An allocation conflict is returned with its line, for the caller to cancel and retry.
  gFailWith = TSK_WOULD_BLOCK;
  gDeadlockLines = 0;
  // The callback is a plain function pointer and cannot capture anything, so it counts through a
  // global, which is reset just before.
  Log_InitWithCustomInt(&CountDeadlockLines);
  EXPECT_EQ(InSession([&](Session* s) {
              int64_t delta = 0;
              return KOLM_FillHole(server(), f, 0, 10, 0, s, false, &delta);
            }),
            TSK_WOULD_BLOCK);
  Log_InitWithCustomInt(nullptr);
  // Without this reset the next test that uses the stub would have every allocation fail.
  gFailWith = TSK_OK;
  // One failed fill writes one line; a repeated line would mean that the fill had retried by
  // itself.
  EXPECT_EQ(gDeadlockLines.load(), 1);
}

// A range known to hold no extent is filled whole, without a look-up; over any range what
// the fill lists is the mapping the range then has.
TEST_F(FileDataTest, FillListsTheMappingItLeaves) {
  const uint64_t f = NewFile("f");
  KOLMSetFillHoleAllocFn(&StubAlloc);
  for (const bool unwritten : {false, true}) {
    SCOPED_TRACE(unwritten ? "unwritten" : "written");
    // One count per allocation in order: 4, 4, 2 fill [10, 20) and 2 fills [30, 32). The last
    // fill, over [8, 34), then needs 2 for [8, 10), 10 for [20, 30) and 2 for [32, 34).
    gCounts = {4, 4, 2, 2, 2, 10, 2};
    gNext = 0;
    EXPECT_EQ(InSession([&](Session* s) {
                int64_t delta = 0;
                // The list starts with one stray element, so the comparison also shows that the
                // fill clears it, in the unwritten case too, where an empty list is expected.
                std::vector<KOLMFileSysExt> filled(1);
                EXPECT_EQ(KOLM_FillHole(server(), f, 10, 10, KOLM_IO_NO_EXTENTS, s, unwritten,
                                        &delta, &filled),
                          TSK_OK);
                EXPECT_EQ(delta, 10);
                std::vector<KOLMFileSysExt> mapped;
                EXPECT_EQ(KOLMGetFileMapping(server(), s, f, 10, 10, KOLM_MAP_ALL, &mapped),
                          TSK_OK);
                // Turns extents into rows of numbers that compare and print easily. The store is
                // reduced to whether it is set, as its address carries no meaning here.
                auto rows = [](const std::vector<KOLMFileSysExt>& exts) {
                  std::vector<std::vector<uint64_t>> out;
                  for (const KOLMFileSysExt& e : exts) {
                    out.push_back({e.fileBlk, e.blk, e.lenAndFlags,
                                   static_cast<uint64_t>(e.store != nullptr)});
                  }
                  return out;
                };
                const uint64_t flag = unwritten ? KOLM_FSEXT_UNWRITTEN : 0;
                const std::vector<std::vector<uint64_t>> want = {
                    {10, 1000, 4 | flag, 1}, {14, 2000, 4 | flag, 1}, {18, 3000, 2 | flag, 1}};
                // A preallocation lists nothing: no transfer follows it.
                EXPECT_EQ(rows(filled), unwritten ? decltype(want){} : want);
                // The mapping shows the new extents in both modes, also for a preallocation, which
                // returns no list of its own.
                EXPECT_EQ(rows(mapped), want);
                // Without a list to fill, only the records.
                EXPECT_EQ(KOLM_FillHole(server(), f, 30, 2, KOLM_IO_NO_EXTENTS, s, unwritten,
                                        &delta),
                          TSK_OK);
                EXPECT_EQ(delta, 12);
                EXPECT_EQ(gNext, 4u);
                // Holes around and between those extents, unwritten ones written in place.
                EXPECT_EQ(KOLM_FillHole(server(), f, 8, 26, 0, s, false, &delta, &filled),
                          TSK_OK);
                // The holes add 2 + 10 + 2 = 14 to the earlier 12. The 12 blocks that existed are
                // not counted again, even when they change from unwritten to written.
                EXPECT_EQ(delta, 26);
                EXPECT_EQ(KOLMGetFileMapping(server(), s, f, 8, 26, KOLM_MAP_ALL, &mapped),
                          TSK_OK);
                EXPECT_EQ(rows(filled), rows(mapped));
                // Four extents from the earlier fills and three from the holes. The list covers
                // the whole range, not just what this call allocated.
                EXPECT_EQ(filled.size(), 7u);
                for (const KOLMFileSysExt& e : filled) {
                  EXPECT_EQ(e.lenAndFlags & (KOLM_FSEXT_HOLE | KOLM_FSEXT_UNWRITTEN), 0u);
                }
                return kDiscard;
              }),
              kDiscard);
  }
  // The allocator hook is global and outlives the test, so it is set back to null once the fills
  // are done.
  KOLMSetFillHoleAllocFn(nullptr);
}

TEST_F(FileDataTest, DirtyRangesMergeWhenTheyTouchAndSkipCleanWrites) {
  // Dirty [0, 2) and [2, 3) touch; clean [5, 6) and dirty [7, 8) and [9, 11) stand
  // apart. (Touching records on consecutive blocks are one record to the cache
  // whatever their dirty bits, so the clean one has holes beside it.)
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 0, Pattern(2 * kBlk, 1)), TSK_OK);
  ASSERT_EQ(Write(f, 2 * kBlk, Pattern(kBlk, 2)), TSK_OK);
  // The clean write allocates its block like the others but leaves it out of the dirty ranges.
  ASSERT_EQ(Write(f, 5 * kBlk, Pattern(kBlk, 3), KOLM_IO_CLEAN_WRITE), TSK_OK);
  ASSERT_EQ(Write(f, 7 * kBlk, Pattern(kBlk, 4)), TSK_OK);
  ASSERT_EQ(Write(f, 9 * kBlk, Pattern(2 * kBlk, 5)), TSK_OK);
  struct Case {
    uint64_t offset;
    uint64_t max;
    std::vector<KOLMExtent> want;
  };
  // An offset inside a block is taken down to the block's start: 2 * kBlk + 7 gives a range from 2
  // * kBlk, cut off from the blocks before it. The maximum counts merged ranges, so a maximum of 1
  // from offset 0 still returns all three touching blocks, and the clean block at 5 uses up none
  // of it.
  const Case cases[] = {
      {0, 10, {{0, 3 * kBlk}, {7 * kBlk, kBlk}, {9 * kBlk, 2 * kBlk}}},
      {0, 1, {{0, 3 * kBlk}}},
      {2 * kBlk + 7, 10, {{2 * kBlk, kBlk}, {7 * kBlk, kBlk}, {9 * kBlk, 2 * kBlk}}},
      {5 * kBlk, 2, {{7 * kBlk, kBlk}, {9 * kBlk, 2 * kBlk}}},
      {5 * kBlk, 1, {{7 * kBlk, kBlk}}},
      {12 * kBlk, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.offset) + " at most " + std::to_string(c.max));
    // The stray range must be gone afterwards, which the last case shows by expecting an empty
    // list past the last write.
    std::vector<KOLMExtent> got = {{1, 1}};
    TSK_ReturnStatus status = TSK_OK;
    // The call takes a volume instead of a session, so it runs outside InSession, and its status
    // is carried out through the captured variable.
    OnFiber([&] { status = KOLMGetDirtyRanges(server(), volume_, 0, f, c.offset, c.max, &got); });
    EXPECT_EQ(status, TSK_OK);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
