// File clones in both reference modes: a clone takes one count per extent and
// its records carry neither the dirty nor the shared bit, so that copy-on-write
// on either side keeps the other's bytes and the blocks go back to the bitmap
// once their last holder drops them (an overwrite, a removal, a truncation or
// an unmap). The store check, with nothing forgiven in the lite mode, is clean
// after every step; in lite mode it still finds a block reached twice that
// neither the shared bit nor a count holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/attr.h"
#include "kolm/fs/file_data.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/remove.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/storage/chunk_header.h"
#include "tests/fs/file_fixture.h"
#include "tests/fs/fs_check.h"

namespace {

using Session = KOLMLogical::Session;
using W = KOLMFileSysRcrdWord0;

constexpr uint64_t kFlagBits = ~KOLMFileSysExt::kLengthMask;

// The part of a listing over file blocks [from, to), each piece's block moved with it.
std::vector<KOLMFileSysExt> Slice(const std::vector<KOLMFileSysExt>& exts, uint64_t from,
                                  uint64_t to) {
  std::vector<KOLMFileSysExt> out;
  for (const KOLMFileSysExt& e : exts) {
    const uint64_t s = std::max(e.fileBlk, from);
    const uint64_t t = std::min(e.fileBlk + e.length(), to);
    if (s < t) {
      out.push_back({e.store, s, e.blk + (s - e.fileBlk), (t - s) | (e.lenAndFlags & kFlagBits)});
    }
  }
  return out;
}

// Whether any block of `a` is a block of `b`.
bool Overlap(const std::vector<KOLMFileSysExt>& a, const std::vector<KOLMFileSysExt>& b) {
  for (const KOLMFileSysExt& x : a) {
    for (const KOLMFileSysExt& y : b) {
      if (x.blk < y.blk + y.length() && y.blk < x.blk + x.length()) {
        return true;
      }
    }
  }
  return false;
}

class LiteCloneTest : public FileTest {
 protected:
  // In memory only; a restart reads the store's header again (FreeBlocks sets it back).
  void SetLite(bool lite) {
    lite_ = lite;
    server()->SetCachedFeatureBits(lite ? KOLMFeatureRefTreeLite : 0);
  }

  TSK_ReturnStatus Clone(uint64_t src, uint64_t dst) {
    const TSK_ReturnStatus status =
        InSession([&](Session* s) { return KOLMCloneFile(server(), volume_, 0, s, src, dst); });
    if (status == TSK_OK) {
      model_[dst] = model_[src];
    }
    return status;
  }
  TSK_ReturnStatus Remove(const std::string& name) {
    const uint64_t id = Lookup(KOLM_ROOT_OBJ_ID, name);
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status = KOLMDeleteFile(server(), volume_, 0, KOLM_ROOT_OBJ_ID, id, name.c_str(), false);
    });
    if (status == TSK_OK) {
      model_.erase(id);
    }
    return status;
  }
  TSK_ReturnStatus Truncate(uint64_t obj) {
    P9ObjectAttr attr{};
    attr.size = 0;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber(
        [&] { status = KOLMSetAttr(server(), volume_, 0, obj, attr, KOLM_SETATTR_SIZE, false); });
    if (status == TSK_OK) {
      model_[obj].clear();
    }
    return status;
  }
  TSK_ReturnStatus Unmap(uint64_t obj) {
    const uint64_t size = model_[obj].size();
    const TSK_ReturnStatus status =
        InSession([&](Session* s) { return KOLMUnmap(server(), volume_, 0, s, obj, 0, size); });
    if (status == TSK_OK) {
      model_[obj].assign(size, '\0');
    }
    return status;
  }

  void ExpectStrictlyClean() {
    std::vector<std::string> findings;
    OnFiber([&] { findings = fstest::FSCheckStrict(server()); });
    EXPECT_TRUE(findings.empty()) << "consistency check:\n" << JoinFindings(findings);
  }
  std::vector<std::string> StrictFindings() {
    std::vector<std::string> findings;
    OnFiber([&] { findings = fstest::FSCheckStrict(server()); });
    return findings;
  }

  // The data store's free blocks as its header counts them, after a restart has given the
  // log's reservations back.
  uint64_t FreeBlocks() {
    Restart();
    SetLite(lite_);
    uint64_t free = 0;
    OnFiber([&] {
      KOLMChunkHeaderBlock header;
      EXPECT_EQ(dataStore()->GetChunkHeaderBlock(&header), TSK_OK);
      free = header.freeDataBlkCount;
    });
    return free;
  }

  // The count of every block of the listing as a new session reads it (0 without one), when
  // they all have the same; else -1.
  int64_t CountOf(const std::vector<KOLMFileSysExt>& exts) {
    int64_t common = -2;
    auto add = [&](int64_t c) { common = common == -2 || common == c ? c : -1; };
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMChunkStore* store = dataStore();
                TSK_ReturnStatus st = TSK_OK;
                for (const KOLMFileSysExt& e : exts) {
                  const uint64_t end = e.blk + e.length();
                  KOLMRefExtentCache::ExternalIterator it;
                  st = it.Init(store->Tree<KOLMRefCountTree>(), &s->log->shared().ref,
                               {store->GetUUID(), KOLMRefCountTreeKey::Make(e.blk)},
                               KOLMRefCountTreeKey::Make(end));
                  uint64_t at = e.blk;
                  while (st == TSK_OK && !it.AtEnd() && at < end) {
                    const KOLMRefCountInterval cur = it.Current();
                    if (cur.start.block() > at) {
                      add(0);
                    }
                    add(cur.value.count());
                    at = std::max(at, cur.End().block());
                    st = it.Advance();
                  }
                  if (at < end) {
                    add(0);
                  }
                }
                return st;
              }),
              TSK_OK);
    return common;
  }

  void ExpectReadsItsModel(uint64_t obj) {
    EXPECT_TRUE(ReadAll(obj) == model_[obj]) << "object " << obj;
  }

  bool lite_ = false;
};

// Clone a 1 MiB file, write either side, remove both: in both modes each side keeps its
// bytes, the counts follow the holders, and at the end every block is free again.
TEST_F(LiteCloneTest, CloneCopyOnWriteAndRemovalFreeEveryBlock) {
  constexpr uint64_t kSize = 1 << 20;
  constexpr uint64_t kBlocks = kSize / kBlk;
  struct Case {
    bool lite;
    const char* name;
  };
  const Case cases[] = {{false, "counted"}, {true, "lite"}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLite(c.lite);
    const uint64_t free = FreeBlocks();
    const std::string srcName = std::string("src-") + c.name;
    const std::string dstName = std::string("dst-") + c.name;
    const uint64_t src = NewFile(srcName);
    ASSERT_EQ(Write(src, 0, Pattern(kSize, seed++)), TSK_OK);
    const std::vector<KOLMFileSysExt> written = Extents(src);
    ASSERT_EQ(CountOf(written), 1);

    const uint64_t dst = NewFile(dstName);
    ASSERT_EQ(Clone(src, dst), TSK_OK);
    // The source's records stay as they were; the target's are clean, unshared copies,
    // and every block counts both.
    const std::vector<KOLMFileSysExt> srcExts = Extents(src), dstExts = Extents(dst);
    ASSERT_EQ(srcExts.size(), written.size());
    ASSERT_EQ(dstExts.size(), written.size());
    for (size_t i = 0; i < written.size(); i++) {
      EXPECT_EQ(srcExts[i].blk, written[i].blk);
      EXPECT_EQ(srcExts[i].lenAndFlags, written[i].lenAndFlags);
      EXPECT_EQ(dstExts[i].fileBlk, written[i].fileBlk);
      EXPECT_EQ(dstExts[i].blk, written[i].blk);
      EXPECT_EQ(dstExts[i].length(), written[i].length());
      EXPECT_EQ(dstExts[i].lenAndFlags & (KOLM_FSEXT_SHARED | KOLM_FSEXT_DIRTY), 0u);
    }
    EXPECT_EQ(CountOf(written), 2);
    EXPECT_EQ(StatOf(dst).blocks, kBlocks);
    ExpectStrictlyClean();

    // The source's first 64 KiB: new blocks; the old ones are the target's alone.
    constexpr uint64_t k64 = 64 * 1024 / kBlk;
    ASSERT_EQ(Write(src, 0, Pattern(64 * 1024, seed++)), TSK_OK);
    ExpectReadsItsModel(src);
    ExpectReadsItsModel(dst);
    EXPECT_FALSE(Overlap(Slice(Extents(src), 0, k64), written));
    EXPECT_EQ(CountOf(Slice(Extents(src), 0, k64)), 1);
    EXPECT_EQ(CountOf(Slice(written, 0, k64)), 1);
    EXPECT_EQ(CountOf(Slice(written, k64, kBlocks)), 2);
    ExpectStrictlyClean();

    // The target over [32 KiB, 96 KiB): its own blocks in place, the shared ones anew.
    ASSERT_EQ(Write(dst, 32 * 1024, Pattern(64 * 1024, seed++)), TSK_OK);
    ExpectReadsItsModel(src);
    ExpectReadsItsModel(dst);
    const std::vector<KOLMFileSysExt> dstNow = Extents(dst);
    const std::vector<KOLMFileSysExt> own = Slice(dstNow, k64 / 2, k64);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own[0].blk, Slice(written, k64 / 2, k64)[0].blk) << "written in place";
    EXPECT_FALSE(Overlap(Slice(dstNow, k64, k64 + k64 / 2), written));
    EXPECT_EQ(CountOf(Slice(written, k64, k64 + k64 / 2)), 1);
    EXPECT_EQ(CountOf(Slice(written, k64 + k64 / 2, kBlocks)), 2);
    ExpectStrictlyClean();

    ASSERT_EQ(Remove(srcName), TSK_OK);
    ExpectReadsItsModel(dst);
    EXPECT_EQ(CountOf(Slice(written, k64 + k64 / 2, kBlocks)), 1);
    ExpectStrictlyClean();

    ASSERT_EQ(Remove(dstName), TSK_OK);
    EXPECT_EQ(CountOf(written), 0);
    ExpectStrictlyClean();
    EXPECT_EQ(FreeBlocks(), free) << "every block of both files is free again";
  }
}

// A block cloned twice has three holders: whichever way they drop it and in whatever
// order, it stays (counted by those left, their bytes as they were) until the last one.
// (The last holder's overwrite is in place: it drops nothing.)
TEST_F(LiteCloneTest, ABlockClonedTwiceStaysUntilItsLastHolderDropsIt) {
  constexpr uint64_t kSize = 8 * kBlk;
  enum How { kRemove, kOverwrite, kTruncate, kUnmap };
  struct Drop {
    int holder;  // 0 the source, 1 its clone, 2 the second clone
    How how;
  };
  struct Case {
    const char* name;
    bool chain;  // the second clone is the first's (else the source's)
    Drop drops[3];
  };
  const Case cases[] = {
      {"removed in order", false, {{0, kRemove}, {1, kRemove}, {2, kRemove}}},
      {"overwrite, truncate, unmap", true, {{2, kOverwrite}, {0, kTruncate}, {1, kUnmap}}},
      {"unmap, overwrite, truncate", true, {{1, kUnmap}, {2, kOverwrite}, {0, kTruncate}}},
      {"truncate, overwrite, remove", false, {{1, kTruncate}, {2, kOverwrite}, {0, kRemove}}},
  };
  const bool modes[] = {true, false};
  uint32_t seed = 1;
  int made = 0;
  for (const bool lite : modes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(lite ? "lite: " : "counted: ") + c.name);
      SetLite(lite);
      const uint64_t free = FreeBlocks();
      std::string names[3];
      uint64_t ids[3];
      for (int i = 0; i < 3; i++) {
        names[i] = "h" + std::to_string(made++);
        ids[i] = NewFile(names[i]);
      }
      ASSERT_EQ(Write(ids[0], 0, Pattern(kSize, seed++)), TSK_OK);
      const std::vector<KOLMFileSysExt> blocks = Extents(ids[0]);
      ASSERT_EQ(Clone(ids[0], ids[1]), TSK_OK);
      ASSERT_EQ(Clone(c.chain ? ids[1] : ids[0], ids[2]), TSK_OK);
      EXPECT_EQ(CountOf(blocks), 3);
      ExpectStrictlyClean();

      bool gone[3] = {false, false, false};
      for (int k = 0; k < 3; k++) {
        const Drop& d = c.drops[k];
        SCOPED_TRACE("drop " + std::to_string(k + 1));
        switch (d.how) {
          case kRemove:
            ASSERT_EQ(Remove(names[d.holder]), TSK_OK);
            gone[d.holder] = true;
            break;
          case kOverwrite:
            ASSERT_EQ(Write(ids[d.holder], 0, Pattern(kSize, seed++)), TSK_OK);
            EXPECT_FALSE(Overlap(Extents(ids[d.holder]), blocks));
            break;
          case kTruncate:
            ASSERT_EQ(Truncate(ids[d.holder]), TSK_OK);
            break;
          case kUnmap:
            ASSERT_EQ(Unmap(ids[d.holder]), TSK_OK);
            break;
        }
        EXPECT_EQ(CountOf(blocks), 2 - k);
        for (int i = 0; i < 3; i++) {
          if (!gone[i]) {
            ExpectReadsItsModel(ids[i]);
          }
        }
        ExpectStrictlyClean();
      }
      for (int i = 0; i < 3; i++) {
        if (!gone[i]) {
          ASSERT_EQ(Remove(names[i]), TSK_OK);
        }
      }
      ExpectStrictlyClean();
      EXPECT_EQ(FreeBlocks(), free);
    }
  }
}

// In lite mode a second record over a block, without the shared bit, passes the check only
// while the block counts above one.
TEST_F(LiteCloneTest, InLiteModeTheCheckFindsABlockReachedTwiceWithoutACount) {
  SetLite(true);
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 0, Pattern(4 * kBlk, 1)), TSK_OK);
  const std::vector<KOLMFileSysExt> exts = Extents(f);
  ASSERT_EQ(exts.size(), 1u);
  const KOLMFileSysExt e = exts[0];
  const uint64_t g = NewFile("g");
  // A record of g over f's blocks, as no operation makes one: no count, no bit.
  ASSERT_EQ(InSession([&](Session* s) {
              return s->FSInsertRange(KOLMFileSysTreeKey::Make(g, KEY_FILE, 0),
                                      W::MakeExtent(e.length(), e.blk));
            }),
            TSK_OK);
  const std::string twice = "shared bit 1 objId:" + std::to_string(g) + " ";
  auto reachedTwice = [&] {
    for (const std::string& line : StrictFindings()) {
      if (line.find(twice) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(reachedTwice());

  auto adjust = [&](int64_t delta) {
    return InSession([&](Session* s) {
      return s->RefAdjustRange(e.store, KOLMLogicalAllocNS::Extent{e.blk, e.length()}, delta);
    });
  };
  // Two holders count two; a lone holder counts one or, drained, has no record.
  const int64_t alone = CountOf(exts);
  ASSERT_TRUE(alone == 0 || alone == 1) << alone;
  ASSERT_EQ(adjust(2 - alone), TSK_OK);
  EXPECT_EQ(CountOf(exts), 2);
  EXPECT_FALSE(reachedTwice()) << "counted twice: a clone's block";

  // The record and one count go again, and the store is as the operations left it.
  ASSERT_EQ(InSession([&](Session* s) {
              return s->FSDeleteRange(KOLMFileSysTreeKey::Make(g, KEY_FILE, 0),
                                      KOLMFileSysTreeKey::Make(g, KEY_FILE, e.length()));
            }),
            TSK_OK);
  ASSERT_EQ(adjust(-1), TSK_OK);
  ExpectReadsItsModel(f);
  ExpectStrictlyClean();
}

}  // namespace
