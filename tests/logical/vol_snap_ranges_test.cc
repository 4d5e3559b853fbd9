// Catalogue key ranges: the next UUID with its carry, and deleting one
// volume's records leaves the next volume's record and snapshots intact.
#include "kolm/logical/vol_snap_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/logical/extent_cache.h"

namespace {

using namespace KOLMVolSnapTreeNS;
using VsC = KOLMVolSnapExtentCache;
using VsI = KOLMVolSnapInterval;

ZARNUUID Uuid(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}
const ZARNUUID kStore = Uuid(3, 3);

bool Less(const KOLMVolSnapTreeKey& a, const KOLMVolSnapTreeKey& b) { return a < b; }
// The largest id a snapshot may have: the one above means "no snapshot".
constexpr uint64_t kLastId = KOLMVolSnapTreeKey::kMaxSnapId - 1;

// The tree's inclusive last key of a half-open end: the id one less, the
// snapshot flag kept, borrowing from the UUID.
KOLMVolSnapTreeKey TreeLastKey(const KOLMVolSnapTreeKey& end) {
  ZARNUUID u = end.uuid();
  uint64_t id = end.snapId();
  if (id-- == 0) {
    id = KOLMVolSnapTreeKey::kMaxSnapId;
    if (u.words[1]-- == 0) u.words[0]--;
  }
  return KOLMVolSnapTreeKey::Make(u, end.snapshot(), id);
}

// The ends of a volume's ranges also hold, in the tree, every snapshot of the
// volume and nothing of the next one.
TEST(VolSnapRangesTest, TreeEndsCoverTheSnapshots) {
  const ZARNUUID u = Uuid(5, UINT64_MAX), after = Uuid(6, 0);
  KOLMVolSnapTreeKey s, e;
  for (auto range : {VolumeRange, SnapshotsRange}) {
    ASSERT_EQ(range(u, &s, &e), TSK_OK);
    const KOLMVolSnapTreeKey last = TreeLastKey(e);
    EXPECT_FALSE(Less(last, SnapshotKey(u, kLastId)));
    EXPECT_TRUE(Less(last, VolumeKey(after)));
  }
}

TEST(VolSnapRangesTest, NextVolumeUUID) {
  struct Case {
    ZARNUUID in, out;
  };
  for (const Case& c : {Case{Uuid(0, 0), Uuid(0, 1)}, Case{Uuid(5, 9), Uuid(5, 10)},
                        Case{Uuid(5, UINT64_MAX), Uuid(6, 0)}}) {
    ZARNUUID next;
    ASSERT_EQ(NextVolumeUUID(c.in, &next), TSK_OK);
    EXPECT_EQ(next, c.out);
    EXPECT_TRUE(Less(VolumeKey(c.in), VolumeKey(next)));
  }
  ZARNUUID next;
  EXPECT_EQ(NextVolumeUUID(Uuid(UINT64_MAX, UINT64_MAX), &next), TSK_BAD_PARAM);
  KOLMVolSnapTreeKey s, e;
  EXPECT_EQ(VolumeRange(Uuid(UINT64_MAX, UINT64_MAX), &s, &e), TSK_BAD_PARAM);
  EXPECT_EQ(SnapshotsRange(Uuid(UINT64_MAX, UINT64_MAX), &s, &e), TSK_BAD_PARAM);
  EXPECT_EQ(SnapshotRange(Uuid(1, 1), KOLMVolSnapTreeKey::kMaxSnapId, &s, &e), TSK_BAD_PARAM);
}

TEST(VolSnapRangesTest, RangesCoverExactlyTheirRecords) {
  const ZARNUUID u = Uuid(5, UINT64_MAX), after = Uuid(6, 0);
  KOLMVolSnapTreeKey s, e;
  ASSERT_EQ(VolumeRange(u, &s, &e), TSK_OK);
  EXPECT_FALSE(Less(VolumeKey(u), s));
  EXPECT_TRUE(Less(SnapshotKey(u, kLastId), e));
  EXPECT_FALSE(Less(VolumeKey(after), e));  // the next volume's record is outside
  ASSERT_EQ(SnapshotsRange(u, &s, &e), TSK_OK);
  EXPECT_TRUE(Less(VolumeKey(u), s));
  EXPECT_FALSE(Less(SnapshotKey(u, 0), s));
  EXPECT_TRUE(Less(SnapshotKey(u, kLastId), e));
  EXPECT_FALSE(Less(VolumeKey(after), e));
  ASSERT_EQ(SnapshotRange(u, 4, &s, &e), TSK_OK);
  EXPECT_TRUE(Less(SnapshotKey(u, 3), s));
  EXPECT_FALSE(Less(SnapshotKey(u, 5), e));
  EXPECT_TRUE(Less(SnapshotKey(u, 4), e));
}

TEST(VolSnapRangesTest, DeletingAVolumeLeavesTheNextOne) {
  const ZARNUUID u = Uuid(5, 41), next = Uuid(5, 42);
  VsC::UnlockedCache c;
  auto put = [&](const KOLMVolSnapTreeKey& k) {
    KOLMVolSnapTreeVal v;
    v.bytes[0] = 1;
    ASSERT_EQ(c.Insert({kStore, k}, v, nullptr), TSK_OK);
  };
  put(VolumeKey(u));
  put(SnapshotKey(u, 0));
  put(SnapshotKey(u, 3));
  put(VolumeKey(next));
  put(SnapshotKey(next, 0));
  KOLMVolSnapTreeKey s, e;
  ASSERT_EQ(VolumeRange(u, &s, &e), TSK_OK);
  ASSERT_EQ(c.Delete({kStore, s}, e, nullptr), TSK_OK);
  std::vector<std::string> defined;
  int unmapped = 0;
  for (const auto& [key, entry] : c.map()) {
    if (entry.interval.defined()) {
      defined.push_back(entry.interval.String());
    } else if (entry.interval.state == VsI::UNMAPPED) {
      unmapped++;
      EXPECT_FALSE(Less(VolumeKey(next), entry.interval.End()));
    }
  }
  EXPECT_EQ(unmapped, 1);
  EXPECT_EQ(defined, (std::vector<std::string>{
                         VsI::Defined(VolumeKey(next), KOLMVolSnapTreeVal{}).String(),
                         VsI::Defined(SnapshotKey(next, 0), KOLMVolSnapTreeVal{}).String()}));
}

}  // namespace
