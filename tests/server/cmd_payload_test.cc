// The payload command on a fresh single-store layout, through the manager's
// HandleCmd in daemon mode: its reports checked against the blocks
// themselves, allocation and reference changes that the store check finds
// and that their undo repairs, and the refused arguments, which change
// nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/runtime/layout.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_txn.h"
#include "tests/server/cmd_fixture.h"

namespace {

// These three texts are compared as prefixes of a refused command's output, so they have to agree
// with it to the byte, down to the space after the last newline. A change to the wording of the
// command has to be made here as well.
constexpr const char* kFourPoints =
    "Bad Parameter, please make sure\n"
    " 1) The start block number is not KOLM_BLK_NUM_INVALID\n"
    " 2) The end block number should be greater than start block number\n"
    " 3) The range does not contain KOLM_BLK_NUM_RESERVED (2)\n"
    " 4) No extra args\n ";
// This text differs from the one above in its fourth point: the test expects it from refused ref
// lines, among them one that names data blocks.
constexpr const char* kFivePoints =
    "Bad Parameter, please make sure\n"
    " 1) The start block number is not KOLM_BLK_NUM_INVALID\n"
    " 2) The end block number should be greater than start block number\n"
    " 3) The range does not contain KOLM_BLK_NUM_RESERVED (2)\n"
    " 4) The chunk type must be meta payload\n"
    " 5) No extra args\n ";
// The shorter text belongs to block checks. They have no point about block 2, and extra arguments
// to a check are expected to be refused without this text.
constexpr const char* kTwoPoints =
    "Bad Parameter, please make sure\n"
    " 1) The start block number is not KOLM_BLK_NUM_INVALID\n"
    " 2) The end block number should be greater than start block number\n ";

// The loop goes from byte 7 down to byte 0, so p[0] ends as the lowest byte whatever the byte
// order or alignment of the host. The bytes 07 00 00 00 00 00 00 00 give 7.
uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = v << 8 | p[i];
  }
  return v;
}

// The helpers come in two kinds: some read the store's blocks through the block cache, others run
// a command and parse its report. The tests set one against the other, so a command that reports a
// change it did not make is caught. Block reads run on a fiber, each with a transaction of its
// own, so every call sees the state after the last command.
class CmdPayloadTest : public CmdStoreTest {
 protected:
  // The store the block readers below read: the metadata store unless a
  // test names another.
  KOLMChunkStore* Store() { return store_ != nullptr ? store_ : metaStore(); }
  uint64_t MetaBlockSize() const { return uint64_t{1} << server()->param_.metaBlkShift; }

  // The store's chunk header as the block cache holds it.
  KOLMChunkHeaderBlock Header() {
    KOLMChunkHeaderBlock header;
    // A failed ASSERT inside the lambda leaves the lambda and not Header(), so the caller still
    // gets a header and goes on with the failure recorded.
    OnFiber([&] {
      KOLMPhysicalTxn ro(server()->GetPhysicalLog(), false,
                         static_cast<uint32_t>(KOLMDefaultPagesPerROTxn), true);
      KOLMChunk* raw = nullptr;
      ASSERT_EQ(
          KOLMFindChunk(Store(), server(), Store()->GetUUID(), KOLMChunkCategory_Raw, 0, &raw),
          TSK_OK);
      KOLMBlockCacheEntOpaque* entry = nullptr;
      // The header is read from block 1 of the raw chunk, not block 0.
      ASSERT_EQ(KOLMBlockCacheGet(raw, 1, KOLMCacheFlagShared, &entry, &ro), TSK_OK);
      // Decoding happens while the entry is held, since it reads the cached bytes. It is an EXPECT
      // so that a header that does not decode still reaches the release below.
      EXPECT_EQ(KOLMChunkHeaderDecode(KOLMBlockCacheData(entry), MetaBlockSize(), &header), TSK_OK);
      KOLMBlockCacheRelease(entry, &ro);
    });
    return header;
  }

  // The reference-count entry of metadata block `blk`, read from its block.
  uint64_t MetaEntry(uint64_t blk) {
    // The word holds the allocated flag in bit 0 and the reference count above it. A free block
    // has an even word, one reference gives 1 << 1 | 1 = 3, and three references give 7. Block 2
    // is the exception: the bits above its flag are the number of free metadata blocks.
    uint64_t word = 0;
    OnFiber([&] {
      KOLMPhysicalTxn ro(server()->GetPhysicalLog(), false,
                         static_cast<uint32_t>(KOLMDefaultPagesPerROTxn), true);
      KOLMChunk* refCount = Store()->GetConcatChunk(KOLMConcatChunkType_RefCount);
      ASSERT_NE(refCount, nullptr);
      const uint64_t n = KOLMNumEntPerRefCBlk(MetaBlockSize());
      KOLMBlockCacheEntOpaque* entry = nullptr;
      // Each block of the reference-count chunk covers n metadata blocks, so the quotient picks
      // the block and the remainder the entry in it. If n were 500, block 1203 would be entry 203
      // of block 2, at byte 48 + 8 * 203 = 1672.
      ASSERT_EQ(KOLMBlockCacheGet(refCount, blk / n, KOLMCacheFlagShared, &entry, &ro), TSK_OK);
      word = LoadLE64(static_cast<const uint8_t*>(KOLMBlockCacheData(entry)) + 48 + 8 * (blk % n));
      KOLMBlockCacheRelease(entry, &ro);
    });
    return word;
  }
  // This looks at bit 0 alone, so it says nothing about how many references the block has.
  bool MetaAllocated(uint64_t blk) { return (MetaEntry(blk) & 1) != 0; }

  uint64_t MetaPayloadBlocks() {
    // The size in the header is in bytes, and the shift turns it into blocks. The header is read
    // anew on each call, so the result follows a growth of the payload.
    return Header().concatChunkSize[KOLMConcatChunkType_MetaPayload] >>
           server()->param_.metaBlkShift;
  }

  // The number a report line ends with ("OK, free count is N").
  uint64_t FreeCount(const std::string& options) {
    // The options go before the word check, so a caller can choose the kind of blocks, the store
    // or both. The store_ member has no influence here: the command finds its store by its own
    // options.
    const Result r = Run("payload " + options + " check -freeCount");
    EXPECT_EQ(r.status, TSK_OK) << r.output;
    std::smatch m;
    const std::regex re("OK, free count is ([0-9]+)\n");
    EXPECT_TRUE(std::regex_search(r.output, m, re)) << r.output;
    // The expectations above do not stop the function, so an unmatched report gets here with an
    // empty match. Zero is returned then, beside the recorded failure, instead of parsing a
    // missing group.
    return m.empty() ? 0 : std::stoull(m[1]);
  }

  // The store check through the manager: its status and output.
  Result Fsck() { return Run("fsck"); }
  // Tests call this after undoing their changes, to show that the undo left nothing behind that
  // the store check can find.
  void ExpectFsckClean() {
    const Result r = Fsck();
    EXPECT_EQ(r.status, TSK_OK) << r.output;
  }

  // The first metadata block b >= 3 with b and b + 1 allocated with one
  // reference each.
  uint64_t AllocatedPair() {
    const uint64_t blocks = MetaPayloadBlocks();
    // The search starts past block 2, whose entry is a free count and which the ref command
    // refuses. That also leaves 0 free to mean that no pair was found. The bound on b + 1 keeps
    // the second read within the payload.
    for (uint64_t b = 3; b + 1 < blocks; b++) {
      // An entry of 3 is the allocated flag plus one reference.
      if (MetaEntry(b) == 3 && MetaEntry(b + 1) == 3) {
        return b;
      }
    }
    ADD_FAILURE() << "no two blocks of one reference";
    return 0;
  }

  // The store check's findings of data blocks allocated in the bitmaps that
  // nothing uses.
  static size_t LeakedDataBlocks(const std::string& output) {
    // The phrase stops right before the block number, so counting its occurrences counts findings
    // whichever blocks they name. It has to follow the wording of the store check: a changed
    // message would count as zero leaks.
    const std::string finding = "does not match with alloc state of data blk #";
    size_t n = 0;
    for (size_t at = output.find(finding); at != std::string::npos;
         at = output.find(finding, at + 1)) {
      n++;
    }
    return n;
  }

  // Null stands for the metadata store. Setting it redirects Header(), MetaEntry() and what is
  // built on them, but not the commands, which need a matching -uuid option.
  KOLMChunkStore* store_ = nullptr;

  // Runs `line` and gives the metadata blocks it allocated, in order.
  std::vector<uint64_t> MetaBlocksTakenBy(const std::string& line) {
    // The block count is taken once, before the command, so blocks that the command itself might
    // add by growing the payload would not be looked at.
    const uint64_t blocks = MetaPayloadBlocks();
    std::vector<bool> before;
    for (uint64_t b = 0; b < blocks; b++) {
      before.push_back(MetaAllocated(b));
    }
    const Result r = Run(line);
    EXPECT_EQ(r.status, TSK_OK) << r.output;
    std::vector<uint64_t> taken;
    for (uint64_t b = 0; b < blocks; b++) {
      // The blocks are found by comparing allocated flags before and after, so the result is in
      // order of block number, which need not be the order of allocation. A block that went from
      // allocated to free also differs, and the expectation below reports it as a failure.
      if (MetaAllocated(b) != before[b]) {
        EXPECT_FALSE(before[b]) << b;
        taken.push_back(b);
      }
    }
    return taken;
  }
};

// The expected values are read from the blocks before the commands run. Nothing here changes the
// store, so the reports must agree with them exactly.
TEST_F(CmdPayloadTest, ReportsFreeCountsAndConcatSizesFromTheHeader) {
  const KOLMChunkHeaderBlock header = Header();
  // The free metadata count comes from the entry of block 2, shifted past its flag bit, while the
  // free data count is a field of the chunk header.
  const uint64_t metaFree = MetaEntry(2) >> 1;
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree);
  EXPECT_EQ(FreeCount("-cstype=data"), header.freeDataBlkCount);
  EXPECT_GT(metaFree, 0u);

  // The name serves both as the value of -concatType and as the word in the report; the type is
  // the index of the same chunk in the header's sizes.
  struct Case {
    const char* name;
    uint8_t type;
  };
  const Case cases[] = {
      {"bitmap", KOLMConcatChunkType_Bitmap},
      {"bitmapsum", KOLMConcatChunkType_BitmapSum},
      {"refcount", KOLMConcatChunkType_RefCount},
      {"metapayload", KOLMConcatChunkType_MetaPayload},
      {"datapayload", KOLMConcatChunkType_DataPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run(std::string("payload check -concatType=") + c.name);
    EXPECT_EQ(r.status, TSK_OK);
    // A size of zero would let a report of nothing pass as correct, so each of the five chunks has
    // to have a size.
    EXPECT_NE(header.concatChunkSize[c.type], 0u);
    EXPECT_NE(r.output.find("OK, chunk " + std::string(c.name) + " size is " +
                            std::to_string(header.concatChunkSize[c.type]) + " bytes\n"),
              std::string::npos)
        << r.output;
  }
}

TEST_F(CmdPayloadTest, AllocZeroAllocatesNothing) {
  const uint64_t metaFree = FreeCount("-cstype=metadata");
  const uint64_t dataFree = FreeCount("-cstype=data");
  // The second line also gives a position, which a count of zero must accept without taking the
  // block there.
  for (const char* line : {"payload alloc 0", "payload -cstype=data alloc 0 -at=5"}) {
    const Result r = Run(line);
    EXPECT_EQ(r.status, TSK_OK) << line;
    EXPECT_NE(r.output.find("OK, allocated 0 blocks\n"), std::string::npos) << r.output;
  }
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree);
  EXPECT_EQ(FreeCount("-cstype=data"), dataFree);
}

// The issue's round trip: ten data blocks taken at 1000 are leaked blocks to
// the store check until they are freed again.
TEST_F(CmdPayloadTest, DataAllocLeaksUntilFreed) {
  const uint64_t dataFree = FreeCount("-cstype=data");
  // The range has to be free beforehand, or the allocation below could not land on exactly these
  // blocks. Ranges are half open: 1000 to 1010 is the ten blocks 1000 through 1009.
  ASSERT_EQ(Run("payload -cstype=data check 1000 -to=1010 -isFree").status, TSK_OK);

  Result r = Run("payload -cstype=data alloc 10 -at=1000");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_NE(r.output.find("OK, allocated 10 blocks\n"), std::string::npos) << r.output;
  EXPECT_EQ(FreeCount("-cstype=data"), dataFree - 10);
  r = Run("payload -cstype=data check 1000 -to=1010");
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_NE(r.output.find("OK, verified alloc'd in [1000, 1010)\n"), std::string::npos);
  // Just outside the range on either side the blocks are free.
  for (const char* line :
       {"payload -cstype=data check 999 -isFree", "payload -cstype=data check 1010 -isFree"}) {
    r = Run(line);
    EXPECT_EQ(r.status, TSK_OK) << line << r.output;
  }
  // Block 1009 is allocated and 1010 is not, so the check gets past the first block and must name
  // the second as the one that fails.
  r = Run("payload -cstype=data check 1009 -to=1011");
  EXPECT_EQ(r.status, TSK_FAILURE);
  EXPECT_NE(r.output.find("Fail, when verifying alloc'd at 1010\n"), std::string::npos) << r.output;
  r = Run("payload -cstype=data check 1005 -isFree");
  EXPECT_EQ(r.status, TSK_FAILURE);
  EXPECT_NE(r.output.find("Fail, when verifying freed at 1005\n"), std::string::npos) << r.output;

  r = Fsck();
  EXPECT_EQ(r.status, TSK_FAILURE) << r.output;
  // One finding is expected for each of the ten blocks, so a leak elsewhere in the store would
  // fail this count too.
  EXPECT_EQ(LeakedDataBlocks(r.output), 10u) << r.output;
  // The comma ends the number, so a finding about block 10000 would not pass for block 1000. The
  // first and last block of the range are looked for by name.
  EXPECT_NE(r.output.find("data blk #1000,"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("data blk #1009,"), std::string::npos) << r.output;

  // Survives a crash: the allocation was durable when the command answered.
  Reboot(/*softCrash=*/true);
  EXPECT_EQ(Run("payload -cstype=data check 1000 -to=1010").status, TSK_OK);
  // The restart must not quietly give the blocks back: they are still allocated and still unused,
  // so the store check goes on reporting them.
  EXPECT_EQ(Fsck().status, TSK_FAILURE);

  r = Run("payload -cstype=data free 1000 -to=1010");
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_NE(r.output.find("OK, freed in [1000, 1010)\n"), std::string::npos) << r.output;
  EXPECT_EQ(FreeCount("-cstype=data"), dataFree);
  EXPECT_EQ(Run("payload -cstype=data check 1000 -to=1010 -isFree").status, TSK_OK);
  ExpectFsckClean();
  // A second free of the same blocks is a double free and changes nothing.
  EXPECT_NE(Run("payload -cstype=data free 1000 -to=1010").status, TSK_OK);
  // The count would be ten too high here if the refused free had been applied a second time.
  EXPECT_EQ(FreeCount("-cstype=data"), dataFree);
}

TEST_F(CmdPayloadTest, MetaAllocTakesFreeBlocksAndFreeGivesThemBack) {
  const uint64_t metaFree = FreeCount("-cstype=metadata");
  // The test does not assume that the blocks start at 7. It learns which ones were taken from the
  // entries and uses those numbers from here on.
  const std::vector<uint64_t> taken = MetaBlocksTakenBy("payload alloc 2 -at=7");
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree - 2);
  ASSERT_EQ(taken.size(), 2u);
  for (const uint64_t b : taken) {
    EXPECT_EQ(MetaEntry(b) >> 1, 1u) << b;
    const Result r = Run("payload check " + std::to_string(b) + " -refcount=1");
    EXPECT_EQ(r.status, TSK_OK) << r.output;
    EXPECT_EQ(r.output.rfind("RefCount matches as expected\nPASS: Refcount verified\n", 0), 0u)
        << r.output;
  }

  for (const uint64_t b : taken) {
    // With no -to option the command works on a single block, which the report shows as the range
    // from b to b + 1.
    const Result r = Run("payload free " + std::to_string(b));
    EXPECT_EQ(r.status, TSK_OK) << r.output;
    EXPECT_NE(
        r.output.find("OK, freed in [" + std::to_string(b) + ", " + std::to_string(b + 1) + ")\n"),
        std::string::npos)
        << r.output;
    EXPECT_FALSE(MetaAllocated(b));
  }
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree);
  ExpectFsckClean();
}

// A free longer than one transaction's batch frees every block of it.
TEST_F(CmdPayloadTest, LongMetaFreeFreesTheWholeRange) {
  const uint64_t metaFree = FreeCount("-cstype=metadata");
  // The free blocks have to suffice without growing the payload, because MetaBlocksTakenBy looks
  // only at blocks that existed before the command.
  ASSERT_GT(metaFree, 1300u);
  const std::vector<uint64_t> taken = MetaBlocksTakenBy("payload alloc 1300");
  ASSERT_EQ(taken.size(), 1300u);
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree - 1300);
  // The longest run of consecutive blocks taken.
  size_t best = 0;
  size_t bestLen = 0;
  // Each pass extends j to the end of the run that starts at i and then goes on from there. For 5,
  // 6, 7, 9 the first run has length 3 and the second length 1, so best stays at index 0.
  for (size_t i = 0; i < taken.size();) {
    size_t j = i + 1;
    while (j < taken.size() && taken[j] == taken[j - 1] + 1) {
      j++;
    }
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  // The allocation need not be contiguous, but the free takes one range. A short run would not
  // reach past one batch and the test would prove little, so it stops here.
  ASSERT_GT(bestLen, 1100u);
  const uint64_t first = taken[best];
  const uint64_t end = first + bestLen;
  const Result r = Run("payload free " + std::to_string(first) + " -to=" + std::to_string(end));
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  // Blocks outside the run stay allocated. With a run of 1200, the count ends 100 below where it
  // started.
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree - 1300 + bestLen);
  for (uint64_t b = first; b < end; b++) {
    ASSERT_FALSE(MetaAllocated(b)) << b;
  }
  // This plain check is expected to pass on metadata blocks that the loop has just shown to be
  // free. On data blocks the same form verifies that they are allocated.
  EXPECT_EQ(Run("payload check " + std::to_string(first) + " -to=" + std::to_string(end)).status,
            TSK_OK);
}

// The issue's reference round trip on two blocks in use, and the first
// failing change ending the command.
TEST_F(CmdPayloadTest, RefChangesCountsUntilUndone) {
  const uint64_t b = AllocatedPair();
  ASSERT_NE(b, 0u);
  // The end is exclusive, so b + 2 covers exactly the pair.
  const std::string range = std::to_string(b) + " -to=" + std::to_string(b + 2);
  ASSERT_EQ(Run("payload check " + range + " -refcount=1").status, TSK_OK);

  // The last argument is the number of references added to each block: one plus two makes three,
  // an entry of 7.
  Result r = Run("payload ref " + range + " 2");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_NE(r.output.find("OK, increased refcount in [" + std::to_string(b) + ", " +
                          std::to_string(b + 2) + ")\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(MetaEntry(b) >> 1, 3u);
  EXPECT_EQ(MetaEntry(b + 1) >> 1, 3u);
  r = Run("payload check " + range + " -refcount=3");
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  // A mismatch is a plain failure and not a bad parameter, and the error with both counts must
  // open the output.
  r = Run("payload check " + range + " -refcount=1");
  EXPECT_EQ(r.status, TSK_FAILURE);
  EXPECT_EQ(r.output.rfind("Error: expected refCount 1 got 3\n", 0), 0u) << r.output;

  r = Run("payload ref " + range + " 2 -dec");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_NE(r.output.find("OK, decreased refcount in ["), std::string::npos) << r.output;
  EXPECT_EQ(MetaEntry(b) >> 1, 1u);
  EXPECT_EQ(MetaEntry(b + 1) >> 1, 1u);
  ExpectFsckClean();

  // A free block ends the command at once: the block after it is untouched.
  const std::vector<uint64_t> taken = MetaBlocksTakenBy("payload alloc 2");
  // Freeing one of two new blocks makes it likely that a free block stands before one in use. The
  // two need not be neighbours, though, so the pair is searched for below.
  ASSERT_EQ(taken.size(), 2u);
  ASSERT_EQ(Run("payload free " + std::to_string(taken[0])).status, TSK_OK);
  // A free block followed by one of a single reference.
  uint64_t x = 0;
  for (uint64_t c = 3; c + 1 < MetaPayloadBlocks() && x == 0; c++) {
    // An even entry is a free block, and 3 is an allocated one with a single reference. Since the
    // search starts at 3, x can stay 0 until a pair is found, which also ends the loop.
    if (MetaEntry(c) % 2 == 0 && MetaEntry(c + 1) == 3) {
      x = c;
    }
  }
  ASSERT_NE(x, 0u);
  // If the command went on after its failure, this entry would rise from 3 to 5.
  const uint64_t entryAfter = MetaEntry(x + 1);
  r = Run("payload ref " + std::to_string(x) + " -to=" + std::to_string(x + 2) + " 1");
  EXPECT_EQ(r.status, TSK_INVALID_STATE) << r.output;
  EXPECT_EQ(r.output.rfind("Failed, ", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find("OK, "), std::string::npos) << r.output;
  EXPECT_EQ(MetaEntry(x + 1), entryAfter);
  EXPECT_FALSE(MetaAllocated(x));
  // A dec past the last reference frees the block, then fails on it.
  r = Run("payload ref " + std::to_string(taken[1]) + " 2 -dec");
  EXPECT_EQ(r.status, TSK_INVALID_STATE) << r.output;
  // The first of the two decrements is kept although the command as a whole fails: the block had
  // one reference and is now free.
  EXPECT_FALSE(MetaAllocated(taken[1]));
}

TEST_F(CmdPayloadTest, GrowAddsBlocksAndExhaustMovesToANewObject) {
  const uint64_t metaFree = FreeCount("-cstype=metadata");
  const uint64_t dataFree = FreeCount("-cstype=data");
  // The later sizes and free counts are worked out from this state, so it has to be read before
  // the first growth.
  const KOLMChunkHeaderBlock before = Header();
  const uint64_t m = MetaBlockSize();
  const uint64_t d = uint64_t{1} << server()->param_.dataBlkShift;

  // No size means the block count.
  Result r = Run("payload grow -setRawChunkGrowSize=0 16");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  KOLMChunkHeaderBlock after = Header();
  EXPECT_EQ(after.concatChunkSize[KOLMConcatChunkType_MetaPayload],
            before.concatChunkSize[KOLMConcatChunkType_MetaPayload] + 16 * m);
  // New blocks arrive free, so the free count rises by as many blocks as the payload gained.
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree + 16);

  // A data growth fills at least one summary entry: a whole bitmap span.
  r = Run("payload -cstype=data grow 1");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  // The span is the number of data blocks that one bitmap block describes. Asking for a single
  // block therefore adds span blocks, both to the size and to the free count.
  const uint64_t span = KOLMNumEntPerBitmap(m);
  after = Header();
  EXPECT_EQ(after.concatChunkSize[KOLMConcatChunkType_DataPayload],
            before.concatChunkSize[KOLMConcatChunkType_DataPayload] + span * d);
  EXPECT_EQ(FreeCount("-cstype=data"), dataFree + span);
  // The new span's bitmap block is not initialised yet: all its blocks are free.
  const uint64_t oldEnd = before.concatChunkSize[KOLMConcatChunkType_DataPayload] / d;
  r = Run("payload -cstype=data check " + std::to_string(oldEnd) +
          " -to=" + std::to_string(oldEnd + span) + " -isFree");
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  r = Run("payload -cstype=data alloc 4 -at=" + std::to_string(oldEnd + 8));
  // Allocating inside the new span makes the command use the bitmap block that nothing has written
  // to so far. The check and free that follow show that exactly these four blocks were recorded
  // there.
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  r = Run("payload -cstype=data check " + std::to_string(oldEnd + 8) +
          " -to=" + std::to_string(oldEnd + 12));
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  r = Run("payload -cstype=data free " + std::to_string(oldEnd + 8) +
          " -to=" + std::to_string(oldEnd + 12));
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  ExpectFsckClean();

  // Exhaust: the object the metadata payload grows into counts as full.
  r = Run("payload exhaust");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  after = Header();
  // The header maps each kind of chunk to an allocator slot. The slot is checked against the
  // number of allocators before it is used as an index.
  const uint8_t slot = after.concatChunkAllocator[KOLMConcatChunkType_MetaPayload];
  ASSERT_LT(slot, KOLMChunkHeaderBlock::kNumAllocators);
  // Exhausting moves the allocator's offset to the full size of an object, so no room is left in
  // it for the next growth. The object's UUID is kept to tell it from the one used afterwards.
  EXPECT_EQ(after.allocator[slot].curByteOff, KOLMDefaultOneChunkNumBytes);
  const ZARNUUID full = after.allocator[slot].objUUID;

  // New objects of 64 MiB: the next growth lands in one of them.
  r = Run("payload grow -setRawChunkGrowSize=64m");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  // The option changes the running server's parameter: 64m becomes 64 << 20, or 67108864 bytes.
  EXPECT_EQ(server()->param_.oneChunkNumBytes, uint64_t{64} << 20);
  r = Run("payload grow 8");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  after = Header();
  const uint8_t next = after.concatChunkAllocator[KOLMConcatChunkType_MetaPayload];
  ASSERT_LT(next, KOLMChunkHeaderBlock::kNumAllocators);
  // A different object UUID proves that the growth did not continue in the exhausted object.
  EXPECT_FALSE(after.allocator[next].objUUID == full);
  // The growths of 16 and 8 blocks make 24. Exhausting the object and setting the size added no
  // free blocks.
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree + 24);
  // Thirty is more than the 24 blocks added, so the allocation cannot be met from the grown blocks
  // alone.
  r = Run("payload alloc 30");
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree + 24 - 30);
}

// Each refused line is 0x0bad0007 with its text (or none) and changes
// nothing.
TEST_F(CmdPayloadTest, RefusedArgumentsChangeNothing) {
  const uint64_t metaFree = FreeCount("-cstype=metadata");
  const uint64_t dataFree = FreeCount("-cstype=data");
  // This is the first block number past the end, so it is the smallest one refused for being out
  // of range.
  const std::string metaEnd = std::to_string(MetaPayloadBlocks());
  // Both ends are kept as text because the lines are built by joining. Appending a digit to the
  // data end makes a number far beyond it: 5000 followed by "1" reads as 50001.
  const std::string dataEnd = std::to_string(
      Header().concatChunkSize[KOLMConcatChunkType_DataPayload] >> server()->param_.dataBlkShift);
  struct Case {
    std::string line;
    const char* text;  // null: none of the three texts
  };
  // The lines cover unknown names, block 0, the reserved block 2 alone and inside a range,
  // reversed ranges, ends past the payload and surplus arguments. The long number given to grow is
  // 2^64 - 1, the largest 64-bit count, whose size in bytes would not fit in 64 bits.
  const Case cases[] = {
      {"payload -cstype=meta check -freeCount", nullptr},
      {"payload -cstype=meta alloc 1", nullptr},
      {"payload -uuid=nosuch alloc 1", nullptr},
      {"payload -uuid= -uuid=nosuch check -freeCount", nullptr},
      {"payload nosuch", nullptr},
      {"payload", nullptr},
      {"payload free 0", kFourPoints},
      {"payload free 2", kFourPoints},
      {"payload free 1 -to=4", kFourPoints},
      {"payload free 5 -to=3", kFourPoints},
      {"payload free 5 junk", kFourPoints},
      {"payload free " + metaEnd, kFourPoints},
      {"payload -cstype=data free " + dataEnd, kFourPoints},
      {"payload -cstype=data free 1 -to=" + dataEnd + "1", kFourPoints},
      {"payload -cstype=data ref 5 -to=7 2", kFivePoints},
      {"payload ref 0 1", kFivePoints},
      {"payload ref 2 1", kFivePoints},
      {"payload ref 7 -to=5 1", kFivePoints},
      {"payload ref 5 1 x", kFivePoints},
      {"payload ref " + metaEnd + " 1", kFivePoints},
      {"payload check 1 -to=0", kTwoPoints},
      {"payload check 0", kTwoPoints},
      {"payload check -concatType=unused", kTwoPoints},
      {"payload check " + metaEnd, kTwoPoints},
      {"payload -cstype=data check 1 -to=" + dataEnd + "0", kTwoPoints},
      {"payload check -concatType=nosuch", nullptr},
      {"payload check -concatType=bitmap x", nullptr},
      {"payload check -freeCount x", nullptr},
      {"payload -cstype=data check 5 -isFree x", nullptr},
      {"payload check 5 -refcount=1 x", nullptr},
      {"payload exhaust now", nullptr},
      {"payload grow 5 x", nullptr},
      {"payload grow -setRawChunkGrowSize=1m x", nullptr},
      {"payload grow 18446744073709551615", nullptr},
      {"payload alloc 1 x", nullptr},
      {"payload -cstype=data alloc 1 -at=x", nullptr},
  };
  // One of the lines sets a grow size but has a surplus argument, so the parameter is kept here to
  // show that the refusal came before the change.
  const uint64_t growSize = server()->param_.oneChunkNumBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Result r = Run(c.line);
    EXPECT_EQ(r.status, TSK_BAD_PARAM) << r.output;
    EXPECT_EQ(r.output.find("OK, "), std::string::npos) << r.output;
    if (c.text != nullptr) {
      // The text has to open the output. For a null text, the branch below demands that none of
      // the three appears, since they share the same first words.
      EXPECT_EQ(r.output.rfind(c.text, 0), 0u) << r.output;
    } else {
      EXPECT_EQ(r.output.find("Bad Parameter"), std::string::npos) << r.output;
    }
  }
  EXPECT_EQ(server()->param_.oneChunkNumBytes, growSize);
  // A well-formed UUID of no store here: not found, and the server goes on
  // (opening its missing chunk file would stop it).
  Result unknown = Run("payload -uuid=12345678-1234-1234-1234-123456789abc check -freeCount");
  // A well-formed but unknown UUID is told apart from a malformed name such as nosuch, which is a
  // bad parameter.
  EXPECT_EQ(unknown.status, TSK_NOT_FOUND) << unknown.output;
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree);
  EXPECT_EQ(FreeCount("-cstype=data"), dataFree);
  ExpectFsckClean();

  // The edges that are accepted.
  Result r = Run("payload free 3 -to=3");
  // An empty range is accepted and frees nothing, unlike the reversed range from 5 to 3 that was
  // refused above.
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_NE(r.output.find("OK, freed in [3, 3)\n"), std::string::npos) << r.output;
  r = Run("payload ref 5 -to=5 1");
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_EQ(FreeCount("-cstype=metadata"), metaFree);
}

// The three-store layout: data commands name the data store, metadata ones
// a metadata store; the data free count is the root store's.
class CmdPayloadThreeStoreTest : public CmdPayloadTest {
 protected:
  void SetUp() override {
    // The base of the command fixture is called directly, because CmdStoreTest::SetUp would first
    // create a store of the default layout. Its remaining steps are therefore repeated here and
    // have to be kept in step with it.
    LLogTest::SetUp();
    KOLMParam param = SmallParam();
    param.oneGcs = false;
    CreateStore(param);
    // A fatal failure inside CreateStore returns from that function alone, so without this check
    // the setup would go on to start a server on a store that was not made.
    if (HasFatalFailure()) {
      return;
    }
    Reboot();
    manager_->mode = KOLMProcessContext::kModeDaemon;
  }
};

TEST_F(CmdPayloadThreeStoreTest, WorksOnTheNamedStore) {
  // If the two were the same store, the test could not tell whether a command went to the one it
  // named.
  ASSERT_NE(dataStore(), metaStore());
  const uint64_t metaFree = MetaEntry(2) >> 1;
  EXPECT_EQ(FreeCount("-uuid=mcs0"), metaFree);

  // From here Header() reads the data store, so that the size in the report is compared with the
  // store named by dcs0.
  store_ = dataStore();
  const uint64_t dataBytes = Header().concatChunkSize[KOLMConcatChunkType_DataPayload];
  ASSERT_NE(dataBytes, 0u);
  Result r = Run("payload -uuid=dcs0 -cstype=data check -concatType=datapayload");
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_NE(
      r.output.find("OK, chunk datapayload size is " + std::to_string(dataBytes) + " bytes\n"),
      std::string::npos)
      << r.output;
  // The root store has no data payload to take blocks from.
  r = Run("payload -cstype=data check 1000");
  // Without -uuid the command does not go to the data store, so block 1000 is out of range there,
  // although the same number is valid with dcs0 below.
  EXPECT_EQ(r.status, TSK_BAD_PARAM) << r.output;
  store_ = server()->GetRootChunkStore();
  ASSERT_NE(store_, metaStore());
  // The whole root header is kept, so that a change to any of its compared fields by the three
  // refused commands shows up afterwards.
  const KOLMChunkHeaderBlock root = Header();
  for (const char* line : {"payload -cstype=data alloc 1", "payload -cstype=data grow 1",
                           "payload -cstype=data exhaust"}) {
    r = Run(line);
    EXPECT_EQ(r.status, TSK_NOT_FOUND) << line << r.output;
    EXPECT_EQ(r.output.find("OK, "), std::string::npos) << r.output;
  }
  EXPECT_TRUE(Header() == root);
  store_ = dataStore();

  const uint64_t dataFree = FreeCount("-cstype=data");
  r = Run("payload -uuid=dcs0 -cstype=data alloc 10 -at=1000");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  // The count before was read without naming a store and this one names dcs0, yet they differ by
  // exactly the ten blocks, so both forms report the same counter.
  EXPECT_EQ(FreeCount("-uuid=dcs0 -cstype=data"), dataFree - 10);
  EXPECT_EQ(Run("payload -uuid=dcs0 -cstype=data check 1000 -to=1010").status, TSK_OK);
  r = Fsck();
  EXPECT_EQ(r.status, TSK_FAILURE) << r.output;
  EXPECT_EQ(LeakedDataBlocks(r.output), 10u) << r.output;
  r = Run("payload -uuid=dcs0 -cstype=data free 1000 -to=1010");
  EXPECT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_EQ(FreeCount("-cstype=data"), dataFree);
  ExpectFsckClean();
  // The data commands must have left the metadata count as it was read at the start.
  EXPECT_EQ(FreeCount("-uuid=mcs0"), metaFree);
}

}  // namespace
