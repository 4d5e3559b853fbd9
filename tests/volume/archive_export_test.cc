// The export of a clone difference: the bare archive of identical snapshots,
// the entries of a mixed tree's difference checked by applying them to the
// older tree, data shared with the data region, and the refusals and the
// clean-up of a failed export.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "kolm/fs/node.h"
#include "kolm/logical/session.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_model.h"
#include "tests/volume/archive_fixture.h"
#include "tests/volume/fs_model_handle.h"
#include "tests/volume/vol_fixture.h"

namespace {

using namespace archivetest;  // NOLINT: the fixture's helpers
using ArchiveExportTest = ArchiveFixture;

uint64_t Word(const std::string& bytes, size_t at) {
  return KOLMLoadLE64(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

TEST_F(ArchiveExportTest, IdenticalSnapshotsGiveTheBareArchive) {
  Do(OpKind::kCreate, "f");
  Write("f", 0, "some data");
  const uint64_t s1 = Snap("s1");
  ASSERT_EQ(Export("same", s1, s1), TSK_OK);
  const uint64_t id = Lookup("same");
  ASSERT_NE(id, 0u);
  const Read r = ReadArchive(id);
  ASSERT_EQ(r.check, TSK_OK) << r.reason;
  EXPECT_EQ(r.bytes.size(), 4096u);
  EXPECT_EQ(r.blocks, 1u);
  EXPECT_EQ(static_cast<uint8_t>(r.bytes[0]), 4);
  EXPECT_EQ(Word(r.bytes, 1), 730u);
  EXPECT_EQ(Word(r.bytes, 9), 4096u);
  EXPECT_EQ(Word(r.bytes, 17), 0u);
  EXPECT_TRUE(r.contents.entries.empty());
  EXPECT_EQ(r.contents.snapshot.snapshotId, s1);
  EXPECT_EQ(r.contents.snapshot.volUUID, vol_);
  // The file is the handle's: mode 0755.
  KOLMFileSysTreeValStat stat;
  ASSERT_EQ(InVolumeSession(vol_,
                            [&](Session* s) {
                              KOLMFileSysTreeVal v;
                              TSK_ReturnStatus st = s->FSLookup(Key::Make(id, KEY_STAT, 0), &v);
                              return st == TSK_OK ? KOLMFileSysTreeValStat::Decode(
                                                        v.bytes, Stat::kSize, &stat)
                                                  : st;
                            }),
            TSK_OK);
  EXPECT_EQ(stat.mode & 07777, 0755u);
}

// A mixed tree's change: applying the entries to the older tree's records
// gives the newer tree's, extents through the archive's own blocks.
TEST_F(ArchiveExportTest, EntriesCarryTheWholeDifference) {
  uint64_t s1 = 0;
  uint64_t s2 = 0;
  ASSERT_NO_FATAL_FAILURE(MixedChange(&s1, &s2));
  const Applied got = ExportAndApply("delta", s1, s2);
  EXPECT_GE(got.removals, 1u);
  EXPECT_GE(got.embedded, 2u);  // "embedded" and the rewritten "small" at least
  EXPECT_GE(got.dataBlks, 2u + 4u + 1u + 1u);
}

// Enough changed objects for several batches of the walks.
TEST_F(ArchiveExportTest, ManyObjectsCrossBatches) {
  Do(OpKind::kCreate, "old");
  Write("old", 0, std::string(kBlk, 'o'));
  const uint64_t s1 = Snap("s1");
  for (int i = 0; i < 200; i++) {
    const std::string name = "f" + std::to_string(i);
    Do(OpKind::kCreate, name);
    Write(name, 0, i % 2 == 0 ? name : std::string(kBlk, 'x'));
  }
  Do(OpKind::kUnlink, "old");
  const uint64_t s2 = Snap("s2");
  const Applied got = ExportAndApply("delta", s1, s2);
  EXPECT_GE(got.entries, 800u);
  EXPECT_EQ(got.dataBlks, 100u);
}

// Metadata that ends within the gap before a block boundary leaves the
// block between it and the data region unwritten: a hole, which the
// archive's block count must leave out as the store check counts it.
TEST_F(ArchiveExportTest, AGapBlockBeforeTheDataIsAHole) {
  Do(OpKind::kCreate, "f");
  const uint64_t s1 = Snap("s1");
  Write("f", 0, std::string(kBlk, 'd'));
  int exports = 0;
  auto metadata = [&] {
    const std::string name = "e" + std::to_string(exports++);
    const uint64_t to = Snap("s" + name);
    EXPECT_EQ(Export(name, s1, to), TSK_OK);
    const uint64_t id = Lookup(name);
    Read r = ReadArchive(id);
    // Not in the next snapshot's difference.
    EXPECT_EQ(Fiber([&] { return h_.DeleteFile(KOLM_ROOT_OBJ_ID, id, name.c_str()); }), TSK_OK);
    return r;
  };
  // Files named to grow the metadata, a name's byte for a byte, until it
  // ends where the gap crosses into the next block.
  const uint64_t want = kBlk - KOLMArchiveDataGap / 2;
  // The first new file also changes its directory's records: the cost of a
  // file is measured from the second on.
  Do(OpKind::kCreate, "g");
  const uint64_t m0 = metadata().contents.header.metadataSize;
  Do(OpKind::kCreate, "h123456789");
  const uint64_t m1 = metadata().contents.header.metadataSize;
  const uint64_t perFile = m1 - m0 - 10;  // a file's entries but its name
  // k files whose names of 10 to 200 bytes add up to what is missing.
  const uint64_t need = (want + kBlk - m1 % kBlk) % kBlk;
  uint64_t d = need;
  uint64_t k = 1;
  while (!(k * (perFile + 10) <= d && d <= k * (perFile + 200))) {
    if (k * (perFile + 10) > d) {
      d += kBlk;
    } else {
      k++;
    }
  }
  uint64_t extra = d - k * (perFile + 10);
  for (uint64_t i = 0; i < k; i++) {
    const uint64_t len = 10 + std::min<uint64_t>(extra, 190);
    extra -= len - 10;
    const std::string prefix = "n" + std::to_string(i) + "-";
    Do(OpKind::kCreate, prefix + std::string(len - prefix.size(), 'x'));
  }
  const Read r = metadata();
  ASSERT_EQ(r.check, TSK_OK) << r.reason;
  const KOLMArchiveHeader& h = r.contents.header;
  ASSERT_EQ(h.metadataSize % kBlk, want) << "metadata " << h.metadataSize << ", a file " << perFile;
  EXPECT_EQ(h.dataOffset, (h.metadataSize / kBlk + 2) * kBlk);
  EXPECT_EQ(h.dataLength, kBlk);
  // Written metadata blocks and the data block; the gap block is none.
  EXPECT_EQ(r.blocks, h.metadataSize / kBlk + 1 + 1);
  EXPECT_EQ(JoinFindings(CheckStore()), "");
}

// A file only in `from` leaves as removed ranges and its data goes nowhere.
TEST_F(ArchiveExportTest, FileOnlyInFromTravelsAsRemoval) {
  Do(OpKind::kCreate, "gone");
  Write("gone", 0, std::string(2 * kBlk, 'g'));
  const uint64_t s1 = Snap("s1");
  Do(OpKind::kUnlink, "gone");
  const uint64_t s2 = Snap("s2");
  ASSERT_EQ(Export("delta", s1, s2), TSK_OK);
  const Read r = ReadArchive(Lookup("delta"));
  ASSERT_EQ(r.check, TSK_OK) << r.reason;
  EXPECT_EQ(r.contents.header.dataLength, 0u);
  bool extentRemoved = false;
  for (const KOLMArchiveEntry& e : r.contents.entries) {
    if (!e.interval.defined() && e.interval.start.type() == KEY_FILE) {
      extentRemoved = true;
      EXPECT_EQ(e.interval.state, KOLMFileSysInterval::UNMAPPED);
    }
  }
  EXPECT_TRUE(extentRemoved);
}

TEST_F(ArchiveExportTest, RefusalsAndCleanUp) {
  const uint64_t s1 = Snap("s1");
  // A file that is not empty is refused and kept as it was.
  Do(OpKind::kCreate, "full");
  Write("full", 0, "already here");
  const uint64_t full = Lookup("full");
  EXPECT_EQ(
      Fiber([&] { return KOLMVolume::ExportSnapshot(server(), At(0), full, At(s1), At(s1)); }),
      TSK_NOT_EMPTY);
  const Read r = ReadArchive(full);
  EXPECT_EQ(r.bytes, "already here");
  // A failed export leaves no file behind.
  EXPECT_NE(Export("broken", s1, s1 + 100), TSK_OK);
  EXPECT_EQ(Lookup("broken"), 0u);
  // An existing name is refused by the create and kept.
  EXPECT_EQ(Export("full", s1, s1), TSK_EXISTS);
  EXPECT_EQ(Lookup("full"), full);
}

}  // namespace
