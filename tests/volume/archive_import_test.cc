// The import of a clone difference: a clone of `from` with the archive of
// `from` -> `to` imported reads as `to`, in both reference modes, shares the
// archive's blocks without letting a write reach them, and leaves the store
// check clean through the deletions that follow; a malformed archive, a
// damaged data region or a failing tree check changes nothing and leaves no
// staging copy; an interrupted import is dropped at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_model.h"
#include "tests/volume/archive_fixture.h"
#include "tests/volume/fs_model_handle.h"

namespace {

using namespace archivetest;  // NOLINT: the fixture's helpers
using fsmodel::OpKind;

// A writer into a string, for archives built in the test.
class StringWriter : public KOLMSequentialReaderWriterNS::Writer {
 public:
  TSK_ReturnStatus Write(const void* buf, uint64_t size, uint64_t* written) override {
    bytes.append(static_cast<const char*>(buf), size);
    if (written != nullptr) {
      *written = size;
    }
    return TSK_OK;
  }
  std::string bytes;
};

class ArchiveImportTest : public ArchiveFixture, public ::testing::WithParamInterface<bool> {
 public:
  void SetUp() override {
    ArchiveFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (GetParam()) {
      server()->SetCachedFeatureBits(KOLMFeatureRefTreeLite);
    }
  }

  TSK_ReturnStatus Import(const std::string& name, const ZARNUUID& target) {
    const uint64_t id = Lookup(name);
    EXPECT_NE(id, 0u) << name;
    return Fiber([&] { return h_.ImportExoClone(id, {target, 0}); });
  }
  // Replaces the bytes of the live file `name` (made when missing).
  void PutFile(const std::string& name, const std::string& bytes) {
    if (Lookup(name) == 0) {
      Do(OpKind::kCreate, name);
    }
    Truncate(name, 0);
    if (!bytes.empty()) {
      Write(name, 0, bytes);
    }
  }
  // The fixture's mixed change, exported into "delta".
  void MakeDelta(uint64_t* s1, uint64_t* s2) {
    MixedChange(s1, s2);
    ASSERT_EQ(Export("delta", *s1, *s2), TSK_OK);
  }
};

TEST_P(ArchiveImportTest, CloneOfFromBecomesToAndSharesNothingWritable) {
  uint64_t s1 = 0;
  uint64_t s2 = 0;
  ASSERT_NO_FATAL_FAILURE(MakeDelta(&s1, &s2));
  const ZARNUUID clone = CloneOf(s1, "clone");
  const fsmodel::Tree want = DumpOf(vol_, s2);
  ASSERT_EQ(DumpOf(clone, 0), DumpOf(vol_, s1));
  ASSERT_EQ(Import("delta", clone), TSK_OK);
  EXPECT_EQ(DumpOf(clone, 0), want);
  EXPECT_EQ(StagingVolumes(), 0u);
  EXPECT_EQ(JoinFindings(CheckStore()), "");

  // A write to the clone copies: s2 and the archive keep their bytes.
  const std::string archiveBefore = ReadArchive(Lookup("delta")).bytes;
  {
    VolHandle c;
    ASSERT_EQ(Open(clone, 0, &c), TSK_OK);
    {
      fsmodel::HandleTarget t(&c);
      fsmodel::Op op;
      op.kind = OpKind::kWrite;
      op.path = "keep";
      op.data = std::string(2 * kBlk, 'X');
      fsmodel::Result r;
      OnFiber([&] { r = t.Apply(op); });
      EXPECT_EQ(r.err, 0) << r.out;
      op.kind = OpKind::kWrite;
      op.path = "d/one";
      op.data = "over";
      OnFiber([&] { r = t.Apply(op); });
      EXPECT_EQ(r.err, 0) << r.out;
    }
    Close(&c);
  }
  EXPECT_EQ(DumpOf(vol_, s2), want);
  EXPECT_EQ(ReadArchive(Lookup("delta")).bytes, archiveBefore);
  EXPECT_EQ(JoinFindings(CheckStore()), "");

  // The three holders go in turn; the check stays clean after each.
  Do(OpKind::kUnlink, "delta");
  EXPECT_EQ(JoinFindings(CheckStore()), "");
  EXPECT_EQ(Fiber([&] { return lib_->DeleteSnapshot(vol_, s2, ZARNUUID{}, false, 0xffff); }),
            TSK_OK);
  EXPECT_EQ(JoinFindings(CheckStore()), "");
  EXPECT_EQ(Fiber([&] { return lib_->Delete(clone, ZARNUUID{}, false, 0xffff); }), TSK_OK);
  EXPECT_EQ(JoinFindings(CheckStore()), "");
}

TEST_P(ArchiveImportTest, IncrementsInAChain) {
  Do(OpKind::kCreate, "f");
  Write("f", 0, std::string(3 * kBlk, '0'));
  uint64_t prev = Snap("base");
  const ZARNUUID clone = CloneOf(prev, "chain");
  for (int i = 1; i <= 4; i++) {
    Write("f", static_cast<uint64_t>(i) * kBlk, std::string(kBlk, static_cast<char>('0' + i)));
    Do(OpKind::kCreate, "n" + std::to_string(i));
    Write("n" + std::to_string(i), 0, std::string(static_cast<size_t>(i) * 1000, 'n'));
    if (i > 1) {
      Do(OpKind::kUnlink, "n" + std::to_string(i - 1));
    }
    const uint64_t next = Snap("s" + std::to_string(i));
    const std::string name = "inc" + std::to_string(i);
    ASSERT_EQ(Export(name, prev, next), TSK_OK);
    ASSERT_EQ(Import(name, clone), TSK_OK) << name;
    EXPECT_EQ(DumpOf(clone, 0), DumpOf(vol_, next)) << name;
    prev = next;
  }
  EXPECT_EQ(JoinFindings(CheckStore()), "");
}

// Changes inside one extent of `from`: the parts left alone stay shared.
TEST_P(ArchiveImportTest, ChangesInsideAnExtentKeepTheRest) {
  Do(OpKind::kCreate, "big");
  Write("big", 0, std::string(8 * kBlk, 'b'));
  Do(OpKind::kCreate, "cut");
  Write("cut", 0, std::string(8 * kBlk, 'c'));
  const uint64_t s1 = Snap("s1");
  Write("big", 3 * kBlk, std::string(kBlk, '3'));
  Write("big", 5 * kBlk + 100, "five");
  Truncate("cut", 3 * kBlk + 1);
  const uint64_t s2 = Snap("s2");
  ASSERT_EQ(Export("inside", s1, s2), TSK_OK);
  const ZARNUUID clone = CloneOf(s1, "inside");
  ASSERT_EQ(Import("inside", clone), TSK_OK);
  EXPECT_EQ(DumpOf(clone, 0), DumpOf(vol_, s2));
  EXPECT_EQ(JoinFindings(CheckStore()), "");
}

// Archives copied by ordinary writes (as between stores): their blocks are
// the copies' own, and a chain of imports gives every count back exactly once.
TEST_P(ArchiveImportTest, CopiedArchivesInAChainKeepTheirBlocks) {
  uint64_t s1 = 0;
  uint64_t s2 = 0;
  ASSERT_NO_FATAL_FAILURE(MixedChange(&s1, &s2));
  Write("keep", 0, std::string(3 * kBlk, 'q'));
  Do(OpKind::kUnlink, "d/one");
  Truncate("many", 5 * kBlk);
  const uint64_t s3 = Snap("s3");
  ASSERT_EQ(Export("d1", s1, s2), TSK_OK);
  ASSERT_EQ(Export("d2", s2, s3), TSK_OK);
  PutFile("c1", ReadArchive(Lookup("d1")).bytes);
  PutFile("c2", ReadArchive(Lookup("d2")).bytes);
  const ZARNUUID clone = CloneOf(s1, "copies");
  ASSERT_EQ(Import("c1", clone), TSK_OK);
  EXPECT_EQ(DumpOf(clone, 0), DumpOf(vol_, s2));
  EXPECT_EQ(JoinFindings(CheckStore()), "");
  ASSERT_EQ(Import("c2", clone), TSK_OK);
  EXPECT_EQ(DumpOf(clone, 0), DumpOf(vol_, s3));
  EXPECT_EQ(JoinFindings(CheckStore()), "");
  for (const char* name : {"c1", "c2", "d1", "d2"}) {
    Do(OpKind::kUnlink, name);
    EXPECT_EQ(JoinFindings(CheckStore()), "") << name;
  }
  EXPECT_EQ(DumpOf(clone, 0), DumpOf(vol_, s3));
  EXPECT_EQ(Fiber([&] { return lib_->Delete(clone, ZARNUUID{}, false, 0xffff); }), TSK_OK);
  EXPECT_EQ(JoinFindings(CheckStore()), "");
}

// A file the target's clients read has a stored read count; its removal by
// the archive takes the count too.
TEST_P(ArchiveImportTest, RemovedFilesTakeTheirReadCounts) {
  Do(OpKind::kCreate, "f");
  Write("f", 0, "abc");
  Do(OpKind::kCreate, "g");
  const uint64_t s1 = Snap("s1");
  Do(OpKind::kUnlink, "f");
  const uint64_t s2 = Snap("s2");
  ASSERT_EQ(Export("delta", s1, s2), TSK_OK);
  const ZARNUUID clone = CloneOf(s1, "read");
  (void)DumpOf(clone, 0);  // reads f
  OnFiber([&] { server()->FlushAccessCountUpdate(clone); });
  ASSERT_EQ(JoinFindings(CheckStore()), "");
  ASSERT_EQ(Import("delta", clone), TSK_OK);
  EXPECT_EQ(DumpOf(clone, 0), DumpOf(vol_, s2));
  EXPECT_EQ(JoinFindings(CheckStore()), "");
}

// Many objects: several batches of 128 entries.
TEST_P(ArchiveImportTest, ManyEntriesCrossBatches) {
  const uint64_t s1 = Snap("s1");
  for (int i = 0; i < 150; i++) {
    Do(OpKind::kCreate, "f" + std::to_string(i));
    Write("f" + std::to_string(i), 0, i % 3 == 0 ? std::string(kBlk + 1, 'x') : "small");
  }
  const uint64_t s2 = Snap("s2");
  ASSERT_EQ(Export("many", s1, s2), TSK_OK);
  const KOLMArchiveContents c = ReadArchive(Lookup("many")).contents;
  EXPECT_GT(c.entries.size(), 300u);
  const ZARNUUID clone = CloneOf(s1, "many");
  ASSERT_EQ(Import("many", clone), TSK_OK);
  EXPECT_EQ(DumpOf(clone, 0), DumpOf(vol_, s2));
}

TEST_P(ArchiveImportTest, RefusalsChangeNothing) {
  uint64_t s1 = 0;
  uint64_t s2 = 0;
  ASSERT_NO_FATAL_FAILURE(MakeDelta(&s1, &s2));
  const std::string good = ReadArchive(Lookup("delta")).bytes;
  const KOLMArchiveContents contents = ReadArchive(Lookup("delta")).contents;
  const ZARNUUID clone = CloneOf(s1, "clone");
  const fsmodel::Tree before = DumpOf(clone, 0);

  // The snapshot entry with a block count the tree does not have: the
  // archive reads well, the imported tree fails its check.
  std::string badCount = good;
  {
    KOLMVolSnapTreeValSnapInfo info = contents.snapshot;
    info.numBlks += 5;
    StringWriter w;
    ASSERT_EQ(KOLMArchiveEncodeSnapEntry(&w, info), TSK_OK);
    badCount.replace(contents.header.metadataSize - KOLMArchiveTrailerSize, w.bytes.size(),
                     w.bytes);
  }
  struct Case {
    const char* name;
    std::string bytes;
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() / 3), TSK_BAD_PARAM},
      {"no header", std::string(1, '\x07') + good.substr(1), TSK_BAD_PARAM},
      {"past the data", good.substr(0, contents.header.dataOffset) + std::string(kBlk, 'z'),
       TSK_BAD_PARAM},
      {"bad block count", badCount, TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutFile("bad", c.bytes);
    EXPECT_EQ(Import("bad", clone), c.status);
    EXPECT_EQ(DumpOf(clone, 0), before);
    EXPECT_EQ(StagingVolumes(), 0u);
  }
  // An empty file, a snapshot target, the archive's own snapshot.
  PutFile("empty", "");
  EXPECT_EQ(Import("empty", clone), TSK_BAD_PARAM);
  EXPECT_EQ(Fiber([&] { return h_.ImportExoClone(Lookup("delta"), {clone, 1}); }), TSK_BAD_PARAM);
  EXPECT_EQ(Fiber([&] { return h_.ImportExoClone(Lookup("delta"), {vol_, 0}); }), TSK_BAD_PARAM);
  EXPECT_EQ(DumpOf(clone, 0), before);
  EXPECT_EQ(JoinFindings(CheckStore()), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ArchiveImportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Lite") : std::string("Counted");
                         });

}  // namespace
