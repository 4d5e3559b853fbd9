// Files whose data is many small extents, written through the data path, for
// the tests of removals that take several rounds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "kolm/fs/create.h"
#include "kolm/fs/file_io.h"
#include "kolm/runtime/fiber_aio.h"
#include "tests/fs/file_fixture.h"

class FragmentedFileTest : public FileTest {
 protected:
  // A regular file `name` in `dir` made of `extents` extents of `blocksPer` blocks each, one
  // block of hole between two (so that no two merge), in sessions of at most `perSession`
  // writes. 0 on a failure (which the test has seen).
  uint64_t MakeFragmentedFile(uint64_t dir, const std::string& name, uint64_t extents,
                              uint64_t blocksPer = 1, uint64_t perSession = 500) {
    uint64_t id = 0;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status = KOLMCreateFile(server(), volume_, 0, dir, name.c_str(), 0, 0, 0644, ZARNUUID{},
                              false, 0, false, &id, nullptr);
    });
    EXPECT_EQ(status, TSK_OK);
    if (status != TSK_OK) {
      return 0;
    }
    const uint64_t blk = BlockSize();
    const uint64_t length = blocksPer * blk;
    std::unique_ptr<uint8_t, decltype(&std::free)> buf(
        static_cast<uint8_t*>(std::aligned_alloc(blk, length)), &std::free);
    for (uint64_t i = 0; i < length; i++) {
      buf.get()[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (uint64_t first = 0; first < extents && status == TSK_OK; first += perSession) {
      status = InSession([&](KOLMLogical::Session* s) {
        TSK_ReturnStatus st = TSK_OK;
        for (uint64_t e = first; e < extents && e < first + perSession && st == TSK_OK; e++) {
          KOLMFileIOInfo io;
          io.offset = e * (blocksPer + 1) * blk;
          io.length = length;
          io.buffer = buf.get();
          st = KOLMWriteWithTxn(server(), s, id, &io, 0, false, nullptr);
        }
        return st;
      });
    }
    EXPECT_EQ(status, TSK_OK);
    return status == TSK_OK ? id : 0;
  }

  uint64_t BlockSize() const { return uint64_t{1} << server()->param_.dataBlkShift; }

  // The snapshot's count of used data blocks.
  uint64_t UsedBlocks(uint64_t snap = 0) {
    uint64_t objs = 0, blocks = 0, shared = 0;
    EXPECT_EQ(InSession(
                  [&](KOLMLogical::Session* s) {
                    return s->SnapCacheGetCounts(volume_, snap, &objs, &blocks, &shared);
                  },
                  snap),
              TSK_OK);
    return blocks;
  }
};
