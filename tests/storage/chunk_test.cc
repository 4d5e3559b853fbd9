// Raw and sub chunks on a small store laid out in a file back end: where
// their bytes land in the object files (checked with pread), refusal of
// ranges outside a chunk, the piecewise I/O of a chunk whose map splits
// ranges, look-ups that create and register chunks (also concurrently and
// before a store exists), and the failures of opening them.
#include "kolm/storage/chunk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/obj_handle.h"
#include "tests/storage/backend_fixture.h"
#include "tests/storage/store_layout.h"

namespace {

// An empty vector gives true, since no byte in it differs.
bool AllAre(const std::vector<uint8_t>& bytes, uint8_t c) {
  for (uint8_t b : bytes) {
    if (b != c) {
      return false;
    }
  }
  return true;
}

class ChunkTest : public BackendTest {
 protected:
  // A server whose root object holds a laid-out store.
  KOLMServer* MakeStore(const StoreLayoutOptions& options = StoreLayoutOptions()) {
    // MakeServer(false) gives a server that has no object under its UUID yet, and LayOutStore
    // creates it. The ASSERT_EQ on the next line returns from the lambda only, so after a failed
    // layout this function still returns the server, with the failure recorded.
    KOLMServer* server = MakeServer(false);
    OnFiber([&] { ASSERT_EQ(LayOutStore(server, options, &layout_), TSK_OK); });
    bs_ = layout_.blockSize;
    // The default metadata block; some cases below spell it out.
    EXPECT_EQ(bs_, 8192u);
    return server;
  }

  // The look-up passes no store, and the downcast relies on the Sub category yielding a
  // KOLMSubChunk. A failed look-up is recorded as a non-fatal failure, and the result is then
  // whatever the call left in the pointer, which starts as null. It has to run on a fiber, as in
  // OnFiber.
  static KOLMSubChunk* FindSub(KOLMServer* server, uint8_t type) {
    KOLMChunk* chunk = nullptr;
    EXPECT_EQ(
        KOLMFindChunk(nullptr, server, server->GetUUID(), KOLMChunkCategory_Sub, type, &chunk),
        TSK_OK);
    return static_cast<KOLMSubChunk*>(chunk);
  }
  static KOLMRawChunk* FindRaw(KOLMServer* server, const ZARNUUID& uuid) {
    KOLMChunk* chunk = nullptr;
    EXPECT_EQ(KOLMFindChunk(nullptr, server, uuid, KOLMChunkCategory_Raw, 0, &chunk), TSK_OK);
    return static_cast<KOLMRawChunk*>(chunk);
  }

  // Both fields are set by MakeStore and describe the latest store it made. A test that makes one
  // store per case must read them after that case's MakeStore, not before.
  StoreLayout layout_;
  uint64_t bs_ = 0;
};

// Compares three views of each extent: the layout the formatter reported, the extent the opened
// sub-chunk took from the header, and the results of Map. The last step reads the same block
// through the chunk and directly from the object file.
TEST_F(ChunkTest, SubChunksMapOntoTheirHeaderExtents) {
  KOLMServer* server = MakeStore();
  // The formatter's order: block 0, the header in block 1, then PLog (8
  // blocks), CCMapRefC (2) and CCMap (8) back to back.
  const KOLMExtent placed[] = {
      {0, bs_}, {bs_, bs_}, {2 * bs_, 8 * bs_}, {10 * bs_, 2 * bs_}, {12 * bs_, 8 * bs_}};
  // The index is the sub-chunk type, so placed[] must stay in type order. In bytes, PLog runs from
  // 16384 to 81920, CCMapRefC from there to 98304, and CCMap from there to 163840.
  for (int t = 0; t < StoreLayout::kNumSubChunks; t++) {
    EXPECT_EQ(layout_.subChunks[t], placed[t]) << t;
  }
  const uint8_t types[] = {KOLMSubChunkType_Header, KOLMSubChunkType_PLog,
                           KOLMSubChunkType_CCMapRefC, KOLMSubChunkType_CCMap};
  OnFiber([&] {
    // Looked up before the sub-chunks, so the comparisons with root below also show that opening a
    // sub-chunk reuses the registered raw chunk instead of opening the object a second time.
    KOLMRawChunk* root = FindRaw(server, server->GetUUID());
    ASSERT_NE(root, nullptr);
    for (uint8_t type : types) {
      SCOPED_TRACE(KOLMSubChunkTypeName(type));
      const KOLMExtent want = layout_.subChunks[type];
      KOLMSubChunk* sub = FindSub(server, type);
      ASSERT_NE(sub, nullptr);
      EXPECT_EQ(sub->GetExtentOffset(), want.offset);
      EXPECT_EQ(sub->GetExtentLength(), want.length);
      // A sub-chunk keeps two raw chunks: the one whose header describes it and the one that holds
      // its bytes. They are the same here because every extent lies in the root object; they
      // differ when the PLog has an object of its own.
      EXPECT_EQ(sub->GetRawChunk(), root);
      EXPECT_EQ(sub->GetExtentRawChunk(), root);
      // First block, last block and the whole extent.
      const uint64_t at[][2] = {{0, bs_}, {want.length - bs_, bs_}, {0, want.length}};
      // For CCMap the ranges are (0, 8192), (57344, 8192) and (0, 65536). For the one-block Header
      // all three are the same range.
      for (const auto& r : at) {
        KOLMRawChunk* raw = nullptr;
        uint64_t rawOffset = 0;
        uint64_t rawLength = 0;
        ASSERT_EQ(sub->Map(r[0], r[1], &raw, &rawOffset, &rawLength), TSK_OK);
        EXPECT_EQ(raw, root);
        EXPECT_EQ(rawOffset, want.offset + r[0]);
        // The full length comes back because an extent is contiguous in one raw chunk, so Map has
        // no reason to cut the request short.
        EXPECT_EQ(rawLength, r[1]);
      }
    }
    // Offset 0 of the Header sub-chunk is block 1 of the object: the header.
    EXPECT_EQ(layout_.subChunks[KOLMSubChunkType_Header].offset, bs_);
    AlignedBuf buf(bs_);
    ASSERT_EQ(FindSub(server, KOLMSubChunkType_Header)->ReadWrite(0, bs_, false, buf.data()),
              TSK_OK);
    // This read bypasses the chunk layer. If the sub-chunk forgot to add its extent offset it
    // would return block 0 of the object, and the comparison with block 1 would show it.
    const std::vector<uint8_t> onDisk = PreadObject(server, server->GetUUID(), bs_, bs_);
    EXPECT_EQ(memcmp(buf.data(), onDisk.data(), bs_), 0);
    EXPECT_EQ(KOLMHeaderCheck(buf.data(), bs_, KOLM_BLK_TYPE_CHUNK_HEADER), TSK_OK);
  });
}

TEST_F(ChunkTest, WritesLandAtTheirObjectOffsetsOnBothSidesOfSubChunkBoundaries) {
  StoreLayoutOptions options;
  // Extra blocks behind the last sub-chunk give the raw chunk a range of its own to write, which
  // overlaps none of the sub-chunk cases.
  options.tailBlocks = 4;
  KOLMServer* server = MakeStore(options);
  struct Case {
    int chunk;       // a sub-chunk type, or -1 for the raw chunk
    bool fromEnd;    // offset counted back from the end of the chunk
    uint64_t block;  // block offset in the chunk
    uint64_t numBlocks;
    uint8_t fill;
  };
  const Case cases[] = {
      {KOLMSubChunkType_PLog, false, 0, 1, 0x11},       // right after the header
      {KOLMSubChunkType_PLog, true, 2, 2, 0x12},        // last two blocks
      {KOLMSubChunkType_CCMapRefC, false, 0, 1, 0x21},  // the next sub-chunk's first
      {KOLMSubChunkType_CCMapRefC, true, 1, 1, 0x22},
      {KOLMSubChunkType_CCMap, false, 0, 3, 0x31},
      {KOLMSubChunkType_CCMap, true, 1, 1, 0x32},
      {-1, true, 4, 4, 0x41},  // the raw chunk's tail after the last sub-chunk
  };
  // For the PLog case with fromEnd and block 2 this gives 65536 - 16384 = 49152. A block of 0 with
  // fromEnd would give the end of the chunk itself, which is out of range.
  auto chunkOffset = [&](const Case& c) {
    const uint64_t length = c.chunk < 0 ? layout_.rootBytes : layout_.subChunks[c.chunk].length;
    return c.fromEnd ? length - c.block * bs_ : c.block * bs_;
  };
  // Adds where the chunk starts in the object. The PLog case at chunk offset 49152 lands at 16384
  // + 49152 = 65536 and ends at 81920, exactly where the first CCMapRefC case begins. The test for
  // a negative chunk must come before the array index, since -1 stands for the raw chunk.
  auto objectOffset = [&](const Case& c) {
    return (c.chunk < 0 ? 0 : layout_.subChunks[c.chunk].offset) + chunkOffset(c);
  };
  OnFiber([&] {
    // The casts give both branches of the conditional the common base type. ReadWrite is then
    // called through KOLMChunk, so raw and sub-chunks go through the same interface.
    auto chunkOf = [&](const Case& c) -> KOLMChunk* {
      return c.chunk < 0 ? static_cast<KOLMChunk*>(FindRaw(server, server->GetUUID()))
                         : FindSub(server, static_cast<uint8_t>(c.chunk));
    };
    // All writes first, so that one spilling into a neighbour shows below.
    for (const Case& c : cases) {
      AlignedBuf buf(c.numBlocks * bs_, c.fill);
      EXPECT_EQ(chunkOf(c)->ReadWrite(chunkOffset(c), buf.size(), true, buf.data()), TSK_OK);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.fill));
      AlignedBuf back(c.numBlocks * bs_);
      EXPECT_EQ(chunkOf(c)->ReadWrite(chunkOffset(c), back.size(), false, back.data()), TSK_OK);
      EXPECT_TRUE(back.AllAre(static_cast<char>(c.fill)));
    }
  });
  // Reading back through the same chunk can't reveal a wrong mapping, because the write and the
  // read would go astray together. Only the direct read at a separately computed object offset
  // shows where the bytes went.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fill));
    EXPECT_TRUE(
        AllAre(PreadObject(server, server->GetUUID(), objectOffset(c), c.numBlocks * bs_), c.fill));
  }
  // The header block is untouched by the PLog write right after it.
  std::vector<uint8_t> header = PreadObject(server, server->GetUUID(), bs_, bs_);
  // The PLog's first block starts right where the header block ends, so a write that began one
  // block early would break this checksum.
  EXPECT_EQ(KOLMHeaderChecksumVerify(header.data(), static_cast<uint32_t>(bs_)), TSK_OK);
}

// Each range is given to every entry point that takes one: Map, GetRawMapping, ReadWrite in both
// directions, and AIOAddExtent for the raw chunk. A refusal must leave no extent behind, no byte
// moved, and the object file at its old size. The two valid last-block cases show that the limit
// isn't one block too strict.
TEST_F(ChunkTest, RangesOutsideTheChunkAreRefusedAndNotMapped) {
  KOLMServer* server = MakeStore();
  struct Case {
    const char* name;
    int chunk;  // a sub-chunk type, or -1 for the raw chunk
    // Offset = base + delta, where base is the chunk's length (or 0 when
    // fromZero).
    bool fromZero;
    // Signed, and later cast to unsigned and multiplied by the block size. With fromZero, -1
    // becomes 2^64 - 8192, and adding one block of length to that wraps to exactly 0.
    int64_t deltaBlocks;
    uint64_t length;  // in bytes; kBlk means one block
    TSK_ReturnStatus want;
  };
  constexpr uint64_t kBlk = 0;  // stands for one block
  // In the "sub length wraps" case the offset is 8192 and the length 2^64 - 4096, so their sum
  // wraps to 4096. That is below the chunk's 16384 bytes, so a check that only compares offset +
  // length with the chunk length would accept it. The literal 2 * 8192 relies on the block size
  // that MakeStore expects.
  const Case cases[] = {
      {"sub last block", KOLMSubChunkType_CCMapRefC, false, -1, kBlk, TSK_OK},
      {"sub at its end", KOLMSubChunkType_CCMapRefC, false, 0, kBlk, TSK_BAD_PARAM},
      {"sub across its end", KOLMSubChunkType_CCMapRefC, false, -1, 2 * 8192, TSK_BAD_PARAM},
      {"sub far past", KOLMSubChunkType_CCMapRefC, false, 1000, kBlk, TSK_BAD_PARAM},
      {"sub offset wraps", KOLMSubChunkType_CCMapRefC, true, -1, kBlk, TSK_BAD_PARAM},
      {"sub length wraps", KOLMSubChunkType_CCMapRefC, true, 1, UINT64_MAX - 4095, TSK_BAD_PARAM},
      {"raw last block", -1, false, -1, kBlk, TSK_OK},
      {"raw at its end", -1, false, 0, kBlk, TSK_BAD_PARAM},
      {"raw across its end", -1, false, -1, 2 * 8192, TSK_BAD_PARAM},
      {"raw offset wraps", -1, true, -1, kBlk, TSK_BAD_PARAM},
  };
  // The bytes right after CCMapRefC (the first block of CCMap) are what a
  // sub-chunk write past its end would hit.
  const uint64_t fence = layout_.subChunks[KOLMSubChunkType_CCMap].offset;
  // Taken before the first case. A raw write past the end would make the file grow, so the size is
  // compared again after each case.
  const uint64_t rootSize = ObjectFileSize(server, server->GetUUID());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    OnFiber([&] {
      KOLMChunk* chunk = c.chunk < 0 ? static_cast<KOLMChunk*>(FindRaw(server, server->GetUUID()))
                                     : FindSub(server, static_cast<uint8_t>(c.chunk));
      ASSERT_NE(chunk, nullptr);
      const uint64_t chunkLength =
          c.chunk < 0 ? layout_.rootBytes : layout_.subChunks[c.chunk].length;
      // Unsigned wrap-around does the subtraction: a delta of -1 adds 2^64 - 8192 to the chunk
      // length, which comes to the length minus one block.
      const uint64_t offset =
          (c.fromZero ? 0 : chunkLength) + static_cast<uint64_t>(c.deltaBlocks) * bs_;
      const uint64_t length = c.length == kBlk ? bs_ : c.length;
      KOLMRawChunk* raw = nullptr;
      uint64_t rawOffset = 0;
      uint64_t rawLength = 0;
      EXPECT_EQ(chunk->Map(offset, length, &raw, &rawOffset, &rawLength), c.want);
      std::vector<KOLMFileRawExt> extents;
      EXPECT_EQ(chunk->GetRawMapping(offset, length, nullptr, &extents), c.want);
      // Neither chunk kind here splits a range, so a valid request gives exactly one extent. A
      // refused one must leave the vector empty.
      EXPECT_EQ(extents.size(), c.want == TSK_OK ? 1u : 0u);
      // AIOAddExtent is called on KOLMRawChunk, hence the downcast, which is valid only when the
      // case names the raw chunk. The batch is filled but not submitted here, so a valid write
      // request moves no data.
      if (c.chunk < 0) {
        KOLMFiberAIO batch(1, 1);
        KOLMFileIOInfo io;
        EXPECT_EQ(static_cast<KOLMRawChunk*>(chunk)->AIOAddExtent(&batch, offset, length, true, io),
                  c.want);
        EXPECT_EQ(batch.numExtents(), c.want == TSK_OK ? 1u : 0u);
      }
      // This return leaves only the lambda, so the checks on the object file below still run. The
      // valid ranges are deliberately not written here, which lets those checks hold for every
      // case.
      if (c.want == TSK_OK) {
        return;
      }
      // The buffer has two blocks, far fewer than the wrapping length asks for, so the refusal has
      // to come before any byte is copied. Its pattern also shows whether a refused read stored
      // something in it.
      AlignedBuf buf(2 * bs_, 0x5a);
      EXPECT_EQ(chunk->ReadWrite(offset, length, true, buf.data()), TSK_BAD_PARAM);
      EXPECT_EQ(chunk->ReadWrite(offset, length, false, buf.data()), TSK_BAD_PARAM);
      EXPECT_TRUE(buf.AllAre(0x5a));
    });
    EXPECT_EQ(ObjectFileSize(server, server->GetUUID()), rootSize);
    EXPECT_TRUE(AllAre(PreadObject(server, server->GetUUID(), fence, bs_), 0));
    if (c.want != TSK_OK) {
      // Raw chunks log their own failure text and other chunks the generic one, so the expected
      // message depends on the kind of chunk.
      EXPECT_TRUE(
          LogCapture::Contains(c.chunk < 0 ? "ReadWrite failed fd=" : "GENCHUNK: ChunkRW "));
    }
  }
  // A bad range is the caller's error and must not fail-stop the server, unlike a raw chunk that
  // can't be opened.
  EXPECT_TRUE(server->IsHealthy());
}

// A chunk whose space is cut into windows of two blocks that lie alternately
// in two raw chunks, window w at block (w / 2) * 2 + 1 of its raw chunk: it
// drives the piecewise loop of KOLMChunk as a concatenated space would.
class WindowChunk : public KOLMChunk {
 public:
  static constexpr uint64_t kWindowBlocks = 2;

  // The space starts one block into each raw chunk, so block 0 of either is never mapped. The raw
  // chunks are held as plain pointers and not deleted here, so they must outlive this object.
  WindowChunk(KOLMRawChunk* a, KOLMRawChunk* b, uint64_t blockSize, uint64_t numWindows)
      : raws_{a, b},
        window_(kWindowBlocks * blockSize),
        base_(blockSize),
        numWindows_(numWindows) {}

  TSK_ReturnStatus Map(uint64_t offset, uint64_t length, KOLMRawChunk** raw, uint64_t* rawOffset,
                       uint64_t* rawLength) override {
    // Only the window of the first byte is checked, and the length is cut at that window's end, so
    // a caller has to loop until its range is used up. Example: blocks 5 to 7 of this chunk start
    // in window 2 at its second block. The call gives raw chunk 0, block 1 + 2 + 1 = 4, and a
    // length of one block; the rest needs another call.
    const uint64_t w = offset / window_;
    if (w >= numWindows_) {
      return TSK_NOT_FOUND;
    }
    const uint64_t within = offset % window_;
    *raw = raws_[w % 2];
    *rawOffset = base_ + (w / 2) * window_ + within;
    *rawLength = std::min(length, window_ - within);
    return TSK_OK;
  }

  // Where byte `offset` of this chunk lies: raw chunk index and offset.
  std::pair<int, uint64_t> Locate(uint64_t offset) const {
    // Repeats the arithmetic of Map without its range check, so that the tests can work out the
    // expected place of any byte without calling the chunk's I/O path.
    const uint64_t w = offset / window_;
    return {static_cast<int>(w % 2), base_ + (w / 2) * window_ + offset % window_};
  }

 private:
  KOLMRawChunk* raws_[2];
  uint64_t window_;
  uint64_t base_;
  // Where the space ends: Map gives TSK_NOT_FOUND from this window on. It is not compared with the
  // sizes of the raw chunks, so a window may be mapped to a place its raw chunk doesn't have.
  uint64_t numWindows_;
};

// Each case writes, reads back, lists the pieces and finally checks every block in its object
// file. Window 0 covers block 1 of the root object, so the writes overwrite the store's header;
// from there on the test makes raw look-ups only.
TEST_F(ChunkTest, PiecewiseIOFollowsTheMapAcrossWindowBoundaries) {
  KOLMServer* server = MakeStore();
  ZARNUUID second;
  OnFiber(
      [&] { ASSERT_EQ(server->GetBackend()->Create(16 * bs_, false, nullptr, &second), TSK_OK); });
  // Same order as the raw chunks given to WindowChunk, so the index that Locate returns also
  // selects the object.
  const ZARNUUID objects[2] = {server->GetUUID(), second};
  struct Case {
    uint64_t offsetBlocks;
    uint64_t numBlocks;
    size_t pieces;
  };
  // A window is two blocks. The range of 6 blocks from block 1 is cut into block 1, blocks 2 and
  // 3, blocks 4 and 5, and block 6, which makes 4 pieces.
  const Case cases[] = {
      {0, 1, 1},  // inside one window
      {0, 2, 1},  // exactly one window
      {1, 2, 2},  // across one boundary
      {1, 6, 4},  // across three, starting and ending mid-window
      {8, 4, 2},
  };
  // Every block of every case gets its own byte value. The cases use 1, then 2 and 3, 4 and 5, 6
  // to 11, and 12 to 15, so a swapped piece or bytes left by an earlier case can't pass for the
  // right ones.
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsetBlocks * 100 + c.numBlocks);
    // Declared outside the lambda because Locate is still needed for the direct reads after the
    // fiber is done.
    std::unique_ptr<WindowChunk> chunk;
    AlignedBuf buf(c.numBlocks * bs_);
    for (uint64_t b = 0; b < c.numBlocks; b++) {
      memset(buf.data() + b * bs_, seed + b, bs_);
    }
    OnFiber([&] {
      chunk = std::make_unique<WindowChunk>(FindRaw(server, objects[0]),
                                            FindRaw(server, objects[1]), bs_, 8);
      // The test builds and opens this chunk itself, with a made-up type in the Concat category,
      // instead of getting it from a look-up.
      ASSERT_EQ(chunk->Open(nullptr, server->GetUUID(), {KOLMChunkCategory_Concat, 9}, server),
                TSK_OK);
      ASSERT_EQ(chunk->ReadWrite(c.offsetBlocks * bs_, buf.size(), true, buf.data()), TSK_OK);
      AlignedBuf back(buf.size());
      ASSERT_EQ(chunk->ReadWrite(c.offsetBlocks * bs_, back.size(), false, back.data()), TSK_OK);
      EXPECT_EQ(memcmp(back.data(), buf.data(), buf.size()), 0);

      // The same pieces with and without a buffer.
      for (char* with : {buf.data(), static_cast<char*>(nullptr)}) {
        std::vector<KOLMFileRawExt> extents;
        ASSERT_EQ(chunk->GetRawMapping(c.offsetBlocks * bs_, buf.size(), with, &extents), TSK_OK);
        ASSERT_EQ(extents.size(), c.pieces);
        uint64_t done = 0;
        for (const KOLMFileRawExt& e : extents) {
          // Pieces come in order and without gaps, so the running total is the chunk offset at
          // which the next one must start.
          const auto [which, at] = chunk->Locate(c.offsetBlocks * bs_ + done);
          EXPECT_EQ(e.chunk->GetUUID(), objects[which]);
          EXPECT_EQ(e.rawOffset, at);
          // Without a buffer each piece must carry null itself, not null advanced by the bytes
          // already covered.
          EXPECT_EQ(e.buffer, with == nullptr ? nullptr : with + done);
          EXPECT_EQ(e.flags, 0);
          done += e.length;
        }
        EXPECT_EQ(done, buf.size());
      }
    });
    // Checked block by block, since blocks that follow each other in the chunk may lie in
    // different objects.
    for (uint64_t b = 0; b < c.numBlocks; b++) {
      const auto [which, at] = chunk->Locate((c.offsetBlocks + b) * bs_);
      EXPECT_TRUE(AllAre(PreadObject(server, objects[which], at, bs_), seed + b)) << b;
    }
    seed = static_cast<uint8_t>(seed + c.numBlocks);
  }
}

// A large write can fail in two ways: the map gives a piece that the raw chunk refuses, or the map
// itself refuses. In both, the pieces before the failure stay written and nothing after it is
// tried.
TEST_F(ChunkTest, PiecewiseIOStopsAtTheFirstFailedPieceAndKeepsTheEarlierOnes) {
  KOLMServer* server = MakeStore();
  // The second object holds windows 1 and 3 only up to block 3: window 3
  // (blocks 5, 6 there) lies past its end.
  ZARNUUID shortObject;
  OnFiber([&] {
    ASSERT_EQ(server->GetBackend()->Create(4 * bs_, false, nullptr, &shortObject), TSK_OK);
  });
  struct Case {
    const char* name;
    uint64_t numWindows;
    const char* logged;
    TSK_ReturnStatus want;
    uint64_t windowsDone;  // windows transferred before the failure
  };
  // In the first case window 3 maps to blocks 3 and 4 of the short object, which has only blocks 0
  // to 3. The two-block piece is refused as a whole, so block 3 stays zero as well. In the second
  // case the space has just windows 0 and 1, so Map fails at window 2.
  const Case cases[] = {
      {"raw piece refused", 8, "GENCHUNK: rawRW ", TSK_BAD_PARAM, 3},
      {"map refused", 2, "GENCHUNK: ChunkRW ", TSK_NOT_FOUND, 2},
  };
  uint8_t fill = 0x60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Raised before use, so the cases write 0x61 and 0x62 and can't be mistaken for each other.
    fill++;
    std::unique_ptr<WindowChunk> chunk;
    OnFiber([&] {
      chunk = std::make_unique<WindowChunk>(FindRaw(server, server->GetUUID()),
                                            FindRaw(server, shortObject), bs_, c.numWindows);
      ASSERT_EQ(chunk->Open(nullptr, server->GetUUID(), {KOLMChunkCategory_Concat, 9}, server),
                TSK_OK);
      // Four windows, or 8 blocks, in one request: enough to reach the failing window in both
      // cases.
      const uint64_t length = 4 * WindowChunk::kWindowBlocks * bs_;
      AlignedBuf buf(length, fill);
      EXPECT_EQ(chunk->ReadWrite(0, length, true, buf.data()), c.want);
      std::vector<KOLMFileRawExt> extents;
      // Listing pieces asks only the map and not the raw chunks. The piece past the end of the
      // short object is therefore listed without complaint, giving 4 extents, while the refused
      // window stops the list after 2.
      EXPECT_EQ(chunk->GetRawMapping(0, length, nullptr, &extents),
                c.want == TSK_NOT_FOUND ? TSK_NOT_FOUND : TSK_OK);
      EXPECT_EQ(extents.size(), c.want == TSK_NOT_FOUND ? c.windowsDone : 4u);
    });
    EXPECT_TRUE(LogCapture::Contains(c.logged));
    if (c.want == TSK_NOT_FOUND) {
      EXPECT_TRUE(LogCapture::Contains("GENCHUNK: RawMapping "));
    }
    const ZARNUUID objects[2] = {server->GetUUID(), shortObject};
    for (uint64_t b = 0; b < 4 * WindowChunk::kWindowBlocks; b++) {
      const auto [which, at] = chunk->Locate(b * bs_);
      // The second block of window 3 falls at block 4 of the short object, past its end, so there
      // is no byte to compare.
      if (at >= ObjectFileSize(server, objects[which])) {
        continue;
      }
      // Integer division gives the window of block b. With 3 windows done, blocks 0 to 5 must hold
      // the fill and block 6 must still be zero.
      const bool done = b / WindowChunk::kWindowBlocks < c.windowsDone;
      EXPECT_EQ(PreadObject(server, objects[which], at, 1)[0], done ? fill : 0) << b;
    }
    // Clear what this case wrote so the next one starts from zeros.
    OnFiber([&] {
      // Only the windows that were transferred are cleared, as a longer write would run into the
      // same failure again. The second case needs this: it expects zeros in window 2, which the
      // first case has written.
      AlignedBuf zero(4 * WindowChunk::kWindowBlocks * bs_);
      chunk->ReadWrite(0, c.windowsDone * WindowChunk::kWindowBlocks * bs_, true, zero.data());
    });
  }
}

TEST_F(ChunkTest, FindChunkCreatesOnFirstLookUpAndReturnsTheRegisteredOneAfter) {
  KOLMServer* server = MakeStore();
  // A store pointer is only recorded; nothing here looks into it.
  auto* store = reinterpret_cast<KOLMChunkStore*>(&layout_);
  const ZARNUUID uuid = server->GetUUID();
  OnFiber([&] {
    // Laying out the store registers no chunk, so the counts below come from the look-ups alone.
    EXPECT_EQ(server->NumChunks(), 0u);
    KOLMChunk* sub = nullptr;
    ASSERT_EQ(
        KOLMFindChunk(store, server, uuid, KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap, &sub),
        TSK_OK);
    // The sub-chunk's raw chunk was created and registered with it.
    EXPECT_EQ(server->NumChunks(), 2u);
    KOLMChunk* raw = server->FindChunk(uuid, KOLMChunkCategory_Raw, 0);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(static_cast<KOLMSubChunk*>(sub)->GetRawChunk(), raw);
    EXPECT_EQ(server->FindChunk(uuid, KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap), sub);

    struct Case {
      uint32_t category;
      uint8_t type;
      KOLMChunk* want;
    };
    const Case cases[] = {
        {KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap, sub},
        {KOLMChunkCategory_Raw, 0, raw},
    };
    for (const Case& c : cases) {
      // Repeated look-ups must give the same pointer each time, and the count after the loop shows
      // that none of them registered another chunk.
      for (int round = 0; round < 2; round++) {
        KOLMChunk* again = nullptr;
        EXPECT_EQ(KOLMFindChunk(store, server, uuid, c.category, c.type, &again), TSK_OK);
        EXPECT_EQ(again, c.want);
      }
      EXPECT_EQ(c.want->GetUUID(), uuid);
      EXPECT_EQ(c.want->GetIdentity(), (KOLMChunkIdentity{c.category, c.type}));
      EXPECT_EQ(c.want->GetStore(), store);
      EXPECT_EQ(c.want->GetServer(), server);
    }
    EXPECT_EQ(server->NumChunks(), 2u);
  });
}

TEST_F(ChunkTest, FindChunkRefusesInvalidCategoriesSilently) {
  KOLMServer* server = MakeStore();
  struct Case {
    uint32_t category;
    uint8_t type;
  };
  // The last case has a valid category but a type other than the 0 used for raw chunks, so
  // category and type have to be checked together.
  const Case cases[] = {{0, 0}, {4, 0}, {0xffffffff, 2}, {KOLMChunkCategory_Raw, 1}};
  LogCapture log;
  OnFiber([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.category);
      // Starts as a non-null value so that the null expected afterwards shows that the call itself
      // cleared the output on failure.
      KOLMChunk* chunk = reinterpret_cast<KOLMChunk*>(&layout_);
      EXPECT_EQ(KOLMFindChunk(nullptr, server, server->GetUUID(), c.category, c.type, &chunk),
                TSK_BAD_PARAM);
      EXPECT_EQ(chunk, nullptr);
    }
  });
  EXPECT_EQ(server->NumChunks(), 0u);
  EXPECT_TRUE(LogCapture::Lines().empty());
  EXPECT_TRUE(server->IsHealthy());
}

// All fibers wait at a gate and then ask for the same unregistered sub-chunk, so that several are
// likely to find it missing at once. Whoever loses the race must still get the winner's chunk, and
// no second raw chunk may remain.
TEST_F(ChunkTest, ConcurrentFirstLookUpsGetOneChunk) {
  KOLMServer* server = MakeStore();
  constexpr int kFibers = 21;
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  KOLMChunk* got[kFibers] = {};
  TSK_ReturnStatus status[kFibers] = {};
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < kFibers; i++) {
    // Spreads the fibers over the numbers 1 to 7, three on each. The index is captured by value
    // because the loop changes it; the rest is captured by reference and must live until the
    // joins.
    fibers.push_back(KOLMFiber_CreateOn(
        1 + i % 7,
        [&, i] {
          ready++;
          while (!go.load()) {
            // Yielding while waiting lets other fibers run and reach the gate too.
            KOLMFiber::Yield();
          }
          status[i] = KOLMFindChunk(nullptr, server, server->GetUUID(), KOLMChunkCategory_Sub,
                                    KOLMSubChunkType_PLog, &got[i]);
        },
        "chunk-lookup"));
  }
  ASSERT_TRUE(WaitUntil([&] { return ready.load() == kFibers; }));
  go = true;
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  // Each fiber wrote only its own slot of both arrays, and the joins come before these reads, so
  // the arrays need no lock.
  for (int i = 0; i < kFibers; i++) {
    EXPECT_EQ(status[i], TSK_OK) << i;
    EXPECT_EQ(got[i], got[0]) << i;
  }
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(server->NumChunks(), 2u);  // the sub-chunk and its raw chunk
  EXPECT_TRUE(server->IsHealthy());
}

TEST_F(ChunkTest, ARawChunkThatCannotOpenFailStopsTheServerAndIsNotRegistered) {
  struct Case {
    const char* name;
    uint32_t category;
    uint8_t type;
  };
  const Case cases[] = {
      {"raw", KOLMChunkCategory_Raw, 0},
      {"sub over it", KOLMChunkCategory_Sub, KOLMSubChunkType_Header},
  };
  // Each case needs a new server, because the failed open leaves the previous one unhealthy. The
  // sub-chunk case fails the same way, as its raw chunk has to be opened first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMServer* server = MakeServer(false);  // no object of its UUID
    OnFiber([&] {
      KOLMChunk* chunk = nullptr;
      EXPECT_EQ(KOLMFindChunk(nullptr, server, server->GetUUID(), c.category, c.type, &chunk),
                KOLMWrapErrno(ENOENT));
      EXPECT_EQ(chunk, nullptr);
    });
    EXPECT_EQ(server->NumChunks(), 0u);
    EXPECT_FALSE(server->IsHealthy());
  }
}

TEST_F(ChunkTest, SubChunksTheHeaderCannotPlaceAreRefused) {
  struct Case {
    const char* name;
    uint8_t type;
    uint64_t ccmapRefCBlocks;
    uint16_t version;
    bool corrupt;  // one flipped byte in block 1
    TSK_ReturnStatus want;
    const char* logged;
  };
  // A sub-chunk is refused if its type is past the table, if its length is zero, or if it is
  // Unused, even though that entry has a length. A version mismatch refuses the PLog but still
  // lets the Header sub-chunk open.
  const Case cases[] = {
      {"Unused lies at offset 0", KOLMSubChunkType_Unused, 2, 4, false, TSK_BAD_PARAM,
       "has no subchunk Unused (0, 8192)\n"},
      {"absent CCMapRefC", KOLMSubChunkType_CCMapRefC, 0, 4, false, TSK_BAD_PARAM,
       "has no subchunk CCMapRefC (0, 0)\n"},
      {"type past the table", 5, 2, 4, false, TSK_BAD_PARAM, "has no subchunk invalid"},
      {"PLog of another version", KOLMSubChunkType_PLog, 2, 3, false, TSK_INCOMPATIBLE_FEATURES,
       "GENCHUNK: incompatible on-disk format: 3 vs expected 4\n"},
      {"Header of another version", KOLMSubChunkType_Header, 2, 3, false, TSK_OK, nullptr},
      {"corrupt header", KOLMSubChunkType_CCMap, 2, 4, true, TSK_CHECKSUM_MISMATCH, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreLayoutOptions options;
    options.ccmapRefCBlocks = c.ccmapRefCBlocks;
    options.version = c.version;
    KOLMServer* server = MakeStore(options);
    // The change is made behind the chunk layer and before the first look-up, since opening a
    // sub-chunk reads the header. The exclusive-or changes the byte whatever its value was.
    if (c.corrupt) {
      std::vector<uint8_t> byte = PreadObject(server, server->GetUUID(), bs_ + 100, 1);
      byte[0] ^= 0x01;
      PwriteObject(server, server->GetUUID(), bs_ + 100, byte);
    }
    LogCapture log;
    OnFiber([&] {
      KOLMChunk* chunk = nullptr;
      EXPECT_EQ(
          KOLMFindChunk(nullptr, server, server->GetUUID(), KOLMChunkCategory_Sub, c.type, &chunk),
          c.want);
      EXPECT_EQ(chunk != nullptr, c.want == TSK_OK);
    });
    // A refused sub-chunk must not stay registered, or a later look-up would find a chunk that has
    // no valid extent.
    EXPECT_EQ(server->FindChunk(server->GetUUID(), KOLMChunkCategory_Sub, c.type) != nullptr,
              c.want == TSK_OK);
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(c.logged)) << c.logged;
    }
    // The raw chunk opened without trouble and only the header's content was refused, so the
    // server must keep running.
    EXPECT_TRUE(server->IsHealthy());
  }
}

// Here the sub-chunk's header and its bytes lie in two objects. Both ways of opening the log must
// therefore open two raw chunks and send I/O to the second.
TEST_F(ChunkTest, APLogInAnotherObjectMapsIntoThatObject) {
  for (bool bootstrap : {false, true}) {
    SCOPED_TRACE(bootstrap ? "bootstrap" : "look-up");
    StoreLayoutOptions options;
    options.plogInOwnObject = true;
    options.plogObjectStartBlock = 3;
    KOLMServer* server = MakeStore(options);
    ASSERT_NE(layout_.plogObject, layout_.root);
    const KOLMExtent plog = layout_.subChunks[KOLMSubChunkType_PLog];
    EXPECT_EQ(plog.offset, 3 * bs_);
    auto* store = reinterpret_cast<KOLMChunkStore*>(&options);
    OnFiber([&] {
      KOLMChunk* chunk = nullptr;
      if (bootstrap) {
        ASSERT_EQ(KOLMFindChunkInBootstrap(server, server->GetUUID(), KOLMPLogIdentity, &chunk),
                  TSK_OK);
      } else {
        ASSERT_EQ(KOLMFindChunk(nullptr, server, server->GetUUID(), KOLMChunkCategory_Sub,
                                KOLMSubChunkType_PLog, &chunk),
                  TSK_OK);
      }
      auto* sub = static_cast<KOLMSubChunk*>(chunk);
      EXPECT_EQ(sub->GetRawChunk()->GetUUID(), layout_.root);
      EXPECT_EQ(sub->GetExtentRawChunk()->GetUUID(), layout_.plogObject);
      // The raw chunk of the PLog's object is registered under that object's own UUID, so a plain
      // raw look-up finds the same one.
      EXPECT_EQ(sub->GetExtentRawChunk(), FindRaw(server, layout_.plogObject));
      AlignedBuf buf(2 * bs_, 0x77);
      ASSERT_EQ(sub->ReadWrite(plog.length - 2 * bs_, buf.size(), true, buf.data()), TSK_OK);
      // Starts one block before the end and asks for two, so its second block lies outside the
      // extent. It has to be refused whole, without writing the first block.
      EXPECT_EQ(sub->ReadWrite(plog.length - bs_, buf.size(), true, buf.data()), TSK_BAD_PARAM);
      if (bootstrap) {
        // Only the root's UUID is passed, yet the store must also reach the raw chunk of the
        // PLog's own object.
        EXPECT_EQ(KOLMFillChunkStorePtrAfterBootstrap(server, server->GetUUID(), store), TSK_OK);
        EXPECT_EQ(sub->GetStore(), store);
        EXPECT_EQ(sub->GetRawChunk()->GetStore(), store);
        EXPECT_EQ(sub->GetExtentRawChunk()->GetStore(), store);
      }
    });
    // The sub-chunk, the root's raw chunk and the raw chunk of the PLog's object.
    EXPECT_EQ(server->NumChunks(), 3u);
    EXPECT_TRUE(AllAre(
        PreadObject(server, layout_.plogObject, plog.offset + plog.length - 2 * bs_, 2 * bs_),
        0x77));
    // The root object holds CCMapRefC and CCMap after its header; untouched.
    for (uint64_t b = 2; b * bs_ < layout_.rootBytes; b++) {
      EXPECT_TRUE(AllAre(PreadObject(server, layout_.root, b * bs_, bs_), 0)) << b;
    }
  }
}

TEST_F(ChunkTest, BootstrapOpensTheLogWithoutAStoreUntilItIsHandedOver) {
  KOLMServer* server = MakeStore();
  const ZARNUUID uuid = server->GetUUID();
  auto* store = reinterpret_cast<KOLMChunkStore*>(&layout_);
  OnFiber([&] {
    KOLMChunk* plog = nullptr;
    // This look-up takes no store because none exists yet at this point, so the chunks it
    // registers carry a null store pointer until it is filled in below.
    ASSERT_EQ(KOLMFindChunkInBootstrap(server, uuid, KOLMPLogIdentity, &plog), TSK_OK);
    auto* sub = static_cast<KOLMSubChunk*>(plog);
    EXPECT_EQ(sub->GetIdentity(), KOLMPLogIdentity);
    EXPECT_EQ(sub->GetStore(), nullptr);
    EXPECT_EQ(sub->GetRawChunk()->GetStore(), nullptr);
    EXPECT_EQ(sub->GetExtentOffset(), layout_.subChunks[KOLMSubChunkType_PLog].offset);
    EXPECT_EQ(server->NumChunks(), 2u);

    // Later look-ups of either way find the same chunks.
    KOLMChunk* again = nullptr;
    EXPECT_EQ(KOLMFindChunkInBootstrap(server, uuid, KOLMPLogIdentity, &again), TSK_OK);
    EXPECT_EQ(again, plog);
    EXPECT_EQ(
        KOLMFindChunk(nullptr, server, uuid, KOLMChunkCategory_Sub, KOLMSubChunkType_PLog, &again),
        TSK_OK);
    EXPECT_EQ(again, plog);
    EXPECT_EQ(FindRaw(server, uuid), sub->GetRawChunk());
    EXPECT_EQ(server->NumChunks(), 2u);

    ZARNUUID other;
    KOLMUUIDGen(&other);
    // A UUID with no registered chunks is reported and not ignored, so a hand-over to the wrong
    // object can't pass unnoticed.
    EXPECT_EQ(KOLMFillChunkStorePtrAfterBootstrap(server, other, store), TSK_NOT_FOUND);
    EXPECT_EQ(KOLMFillChunkStorePtrAfterBootstrap(server, uuid, store), TSK_OK);
    EXPECT_EQ(sub->GetStore(), store);
    EXPECT_EQ(sub->GetRawChunk()->GetStore(), store);

    // The look-up for bootstrap accepts the PLog identity but refuses the LLog one, although the
    // server has its chunks open by now.
    EXPECT_EQ(KOLMFindChunkInBootstrap(server, uuid, KOLMLLogIdentity, &again), TSK_BAD_PARAM);
  });
}

TEST_F(ChunkTest, BootstrapWithoutTheObjectLogsAndFails) {
  KOLMServer* server = MakeServer(false);
  LogCapture log;
  OnFiber([&] {
    KOLMChunk* chunk = nullptr;
    EXPECT_EQ(KOLMFindChunkInBootstrap(server, server->GetUUID(), KOLMPLogIdentity, &chunk),
              KOLMWrapErrno(ENOENT));
    EXPECT_EQ(chunk, nullptr);
  });
  // The name appears twice, once for the server that reports and once for the object it tried to
  // open. The text stops before the cause, which is left unchecked.
  const std::string line = std::string("GENCHUNK: ") + server->GetName() +
                           ": Failed to open raw chunk: " + server->GetName() + ": ";
  EXPECT_TRUE(LogCapture::Contains(line)) << line;
  EXPECT_EQ(server->NumChunks(), 0u);
}

TEST_F(ChunkTest, RemovedChunksCloseTheirObjects) {
  KOLMServer* server = MakeStore();
  const ZARNUUID uuid = server->GetUUID();
  OnFiber([&] {
    KOLMSubChunk* sub = FindSub(server, KOLMSubChunkType_CCMap);
    ASSERT_NE(sub, nullptr);
    AlignedBuf buf(bs_, 0x3c);
    ASSERT_EQ(sub->ReadWrite(0, bs_, true, buf.data()), TSK_OK);
    // The object is held open: a second opener is locked out.
    KOLMObjHandleStruct* h = nullptr;
    EXPECT_EQ(server->GetBackend()->Open(uuid, 0, &h), TSK_LOCKED);

    // The call takes a UUID without a category, and both the sub-chunk and its raw chunk go. The
    // old pointer in sub must not be used again until the next look-up replaces it.
    EXPECT_EQ(server->RemoveChunk(uuid), TSK_OK);
    EXPECT_EQ(server->NumChunks(), 0u);
    ASSERT_EQ(server->GetBackend()->Open(uuid, 0, &h), TSK_OK);
    // The handle has to be closed before the look-up below, which would otherwise be locked out of
    // the object in its turn.
    EXPECT_EQ(server->GetBackend()->Close(&h), TSK_OK);

    // A fresh look-up opens everything again and sees the earlier write.
    sub = FindSub(server, KOLMSubChunkType_CCMap);
    ASSERT_NE(sub, nullptr);
    AlignedBuf back(bs_);
    ASSERT_EQ(sub->ReadWrite(0, bs_, false, back.data()), TSK_OK);
    EXPECT_TRUE(back.AllAre(0x3c));
  });
  EXPECT_TRUE(server->IsHealthy());
}

}  // namespace
