// Object ids from the shared snapshot records: the numbering with its jump
// past the volume's own objects, and a snapshot without a record.
#include "kolm/logical/obj_id.h"

#include <gtest/gtest.h>

#include "kolm/logical/vol_snap_ranges.h"

namespace {

using namespace KOLMLogical;

// Checks KOLMAllocObjId against snapshot records that PutSnap writes straight into a shared tuple
// cache. Each allocation takes its id from the snapshot's stored next id and writes back the id
// after it, which StoredNext reads out again.
ZARNUUID Uuid(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}
const ZARNUUID kStore = Uuid(3, 3);
const ZARNUUID kVol = Uuid(8, 1);

// Fills in only the next id and the record kind. It returns void because ASSERT_EQ needs that.
void PutSnap(SharedTupleCache& c, uint64_t snap, uint64_t nextObjId) {
  KOLMVolSnapTreeVal v;
  KOLMStoreLE64(v.bytes + KOLMVolSnapTreeValSnapInfo::kNextObjIdOffset, nextObjId);
  KOLMStoreLE32(v.bytes + KOLMVolSnapTreeVal::kKindOffset, KOLMVolSnapTreeVal::kKindSnapshot);
  ASSERT_EQ(c.volSnap.Insert({kStore, KOLMVolSnapTreeNS::SnapshotKey(kVol, snap)}, v, nullptr),
            TSK_OK);
}
uint64_t StoredNext(SharedTupleCache& c, uint64_t snap) {
  KOLMVolSnapInterval i;
  EXPECT_EQ(c.volSnap.Lookup({kStore, KOLMVolSnapTreeNS::SnapshotKey(kVol, snap)}, nullptr, &i),
            TSK_OK);
  return KOLMLoadLE64(i.value.bytes + KOLMVolSnapTreeValSnapInfo::kNextObjIdOffset);
}

TEST(ObjIdTest, Numbering) {
  struct Case {
    uint64_t stored, id;
  };
  // The cases sit on both edges of the jump: 6 is still handed out, while 7 to 19 all give 20.
  for (const Case& k : {Case{5, 5}, Case{6, 6}, Case{7, 20}, Case{19, 20}, Case{20, 20},
                        Case{1000, 1000}}) {
    SCOPED_TRACE(k.stored);
    auto shared = std::make_unique<SharedTupleCache>();
    KOLMMutex mtx;
    PutSnap(*shared, 0, k.stored);
    uint64_t id = 0;
    ASSERT_EQ(KOLMAllocObjId(&mtx, shared.get(), kStore, nullptr, kVol, 0, &id), TSK_OK);
    EXPECT_EQ(id, k.id);
    // The jump is made when an id is taken, not when the next one is stored: after id 6 the record
    // holds 7.
    EXPECT_EQ(StoredNext(*shared, 0), k.id + 1);
    ASSERT_EQ(KOLMAllocObjId(&mtx, shared.get(), kStore, nullptr, kVol, 0, &id), TSK_OK);
    EXPECT_EQ(id, KOLMObjIdFor(k.id + 1));  // 6 is followed by 20
  }
}

TEST(ObjIdTest, AMissingSnapshotGetsNoRecord) {
  auto shared = std::make_unique<SharedTupleCache>();
  KOLMMutex mtx;
  const KOLMVolSnapTreeKey s = KOLMVolSnapTreeNS::SnapshotKey(kVol, 4);
  const KOLMVolSnapTreeKey e = KOLMVolSnapTreeNS::SnapshotKey(kVol, 5);
  // Leaves a deletion over just snapshot 4 in the cache.
  ASSERT_EQ(shared->volSnap.Delete({kStore, s}, e, nullptr), TSK_OK);  // deleted, not in the tree
  const size_t before = shared->volSnap.size();
  // A value no allocation here would give, to show that a failed call leaves the output alone.
  uint64_t id = 77;
  EXPECT_EQ(KOLMAllocObjId(&mtx, shared.get(), kStore, nullptr, kVol, 4, &id), TSK_NOT_FOUND);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(shared->volSnap.size(), before);
  // The failed call must not have turned the deletion into a record.
  for (const auto& [key, entry] : shared->volSnap.map()) {
    EXPECT_FALSE(entry.interval.defined());
  }
  // The mutex has to be released on the error path too.
  EXPECT_FALSE(mtx.IsLocked());
}

}  // namespace
