// The volume handle's members on a snapshot as a whole: snapshot ids, names
// and limits; deleting and marking snapshots with other handles open, and
// what those handles and new opens get afterwards; deleting volumes while a
// snapshot is open or an open is under way; the snapshot directory in both
// reply formats and the read-dir-plus attribute; RefEquals and String;
// quota; ClaimTags; clones. The fixture's volume is the management volume;
// each test works on volumes made through the registry.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/readdir.h"
#include "kolm/logical/session.h"
#include "kolm/trees/tree_callbacks.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

constexpr uint32_t kDirMode = 040755;
constexpr uint32_t kFileMode = 0100644;
constexpr uint16_t kNoTag = 0xffff;
// The largest signed 64-bit value, used here as the id that means no snapshot: a refused Snapshot
// leaves it in the caller's id, and SnapshotWithID and DeleteSnapshot answer TSK_BAD_PARAM when
// they are given it.
constexpr uint64_t kNoSnapId = 9223372036854775807ull;
constexpr TSK_ReturnStatus kEINVAL = 0x2bad0016;

// Keeps one volume, "snapvol", open live in h_ for the whole test. Snap, SnapWithId, Attr, Find
// and Put return the status of the call, so that refusals can be tested as well as successes;
// MkFile and Get expect success themselves and return the result.
class VolHandleSnapTest : public VolRegistryTest {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would go on with a fixture that is not set up.
    if (HasFatalFailure()) {
      return;
    }
    client_.words[0] = 0xc11e;
    client_.words[1] = 0x17;
    vol_ = NewVolume("snapvol");
    ASSERT_EQ(Open(vol_, 0, &h_), TSK_OK);
  }
  void CloseHandles() override {
    h_.Close();
    // The server's current-volume handle, when a test set one.
    server()->SetCurrentVolume(ZARNUUID{}, 0);
    (void)server()->CtxVH();
  }

  TSK_ReturnStatus Snap(VolHandle& h, const std::string& name, uint64_t* id) {
    return Fiber([&] { return h.Snapshot(name, id); });
  }
  // Takes a snapshot of the live volume under an id the caller picks. The tag is raised before the
  // call, so the first one uses 101, and two calls in a test do not share a client and tag and
  // cannot pass for repeats of each other.
  TSK_ReturnStatus SnapWithId(const std::string& name, uint64_t id) {
    uint64_t result = 0;
    return Fiber([&] { return h_.SnapshotWithID(name, id, client_, ++tag_, &result); });
  }
  // The next snapshot gets this id plus one, so tests set it to choose the id they will see and
  // read it to tell whether a refused call used one up.
  uint64_t Highest() { return server()->GetHighestSnapId(vol_); }
  // The probe for whether a handle still works: TSK_OK on a usable one, TSK_NO_SNAPSHOT once its
  // snapshot or volume was deleted or marked under it.
  TSK_ReturnStatus Attr(VolHandle& h) {
    P9ObjectAttr attr{};
    return Fiber([&] { return h.GetAttr(KOLM_ROOT_OBJ_ID, &attr, nullptr, nullptr); });
  }
  TSK_ReturnStatus Find(VolHandle& h, uint64_t dir, const char* name, uint64_t* id) {
    uint32_t type = 0;
    return Fiber([&] { return h.Lookup(dir, name, ZARNUUID{}, false, kNoTag, id, &type); });
  }
  // A failed creation is recorded without ending the test, so the id returned then is whatever the
  // call left, 0 if it set none.
  uint64_t MkFile(VolHandle& h, const char* name) {
    uint64_t id = 0;
    uint64_t ino = 0;
    EXPECT_EQ(Fiber([&] {
                return h.CreateFile(KOLM_ROOT_OBJ_ID, name, 0, 0, kFileMode, ZARNUUID{}, false,
                                    kNoTag, &id, &ino);
              }),
              TSK_OK);
    return id;
  }
  TSK_ReturnStatus Put(VolHandle& h, uint64_t id, uint64_t offset, const std::string& data) {
    return Fiber([&] {
      KOLMFileIOInfo io;
      io.offset = offset;
      io.length = data.size();
      // The io structure has one non-const buffer for both directions, as Get has it filled, so a
      // write from a const string needs the cast.
      io.buffer = const_cast<char*>(data.data());
      return h.Write(id, &io, false, false);
    });
  }
  // Asks for n bytes from the start of the file and cuts the result to the count the read
  // reported. A comparison with an expected string therefore checks the length too: 16384 bytes
  // asked of a file of 8192 give a string of 8192.
  std::string Get(VolHandle& h, uint64_t id, size_t n) {
    std::string out(n, '\0');
    uint64_t got = 0;
    EXPECT_EQ(Fiber([&] {
                KOLMFileIOInfo io;
                io.offset = 0;
                io.length = n;
                io.buffer = out.data();
                return h.Read(id, &io, &got, false, false, false);
              }),
              TSK_OK);
    out.resize(got);
    return out;
  }

  // Names of a plain snapshot-directory read; *next the last entry's offset.
  std::vector<std::string> PlainSnapDir(VolHandle& h, uint64_t offset, TSK_ReturnStatus* status,
                                        uint64_t* next = nullptr) {
    auto reply = std::make_unique<P9CmdRReaddir>();
    *status = Fiber([&] {
      return h.ReadSnapshotDir(KOLM_SNAPSHOT_DIR_OBJ_ID, offset, 8192, reply.get(), nullptr);
    });
    std::vector<std::string> names;
    for (uint32_t i = 0; i < reply->numEntries; i++) {
      names.emplace_back(reply->entries[i].name);
      // Passing this offset back reads on after that entry. With no entries in the reply *next
      // keeps the caller's value.
      if (next != nullptr) {
        *next = reply->entries[i].offset;
      }
    }
    // Each entry takes a slot of fixed size whatever the length of its name, so the byte count
    // follows from the number of entries alone.
    EXPECT_EQ(reply->count, reply->numEntries * KOLM_READDIR_SLOT_STRIDE);
    return names;
  }
  // The read-dir-plus attribute of `dir`: names, and the header's end byte.
  std::vector<std::string> PlusDir(VolHandle& h, uint64_t dir, TSK_ReturnStatus* status,
                                   bool* end) {
    // The filler is not zero, so bytes the call failed to write do not pass for zero fields when
    // the reply is parsed.
    std::vector<char> buf(8192, '\x55');
    uint64_t length = 0;
    *status = Fiber(
        [&] { return h.XattrReadDirPlus(dir, 0, buf.size(), 0, buf.data(), &length); });
    std::vector<std::string> names;
    // Nothing is parsed after a failure: the list is empty and *end keeps the value the caller had
    // in it.
    if (*status != TSK_OK) {
      return names;
    }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buf.data());
    // The header is six bytes: the entry count in little-endian order, a byte that has to be 1,
    // and the end byte. The entries start right behind it, at 6, with no alignment.
    const uint32_t count = KOLMLoadLE32(b);
    EXPECT_EQ(b[4], 1);
    *end = b[5] == 1;
    size_t at = 6;
    for (uint32_t i = 0; i < count; i++) {
      // The name's length stands in bytes 22 and 23 of the entry, low byte first, and the name
      // starts at 24. It is taken by that length, not up to a terminator.
      const uint16_t n = static_cast<uint16_t>(b[at + 22] | b[at + 23] << 8);
      names.emplace_back(buf.data() + at + 24, n);
      const uint32_t err = KOLMLoadLE32(b + at + 24 + n);
      // An entry is 24 bytes, the name, a 4-byte error word and, only when that word is 0, 132
      // bytes more. For "s1" that makes 28 + 2 + 132 = 162 bytes, or 30 with an error.
      at += 28 + n + (err == 0 ? 132 : 0);
    }
    // The walk has to end exactly at the reported length; this catches a wrong entry size or
    // trailing bytes that the names alone would not show.
    EXPECT_EQ(at, length);
    return names;
  }

  ZARNUUID vol_;
  // Open at snapshot 0, the live volume, from SetUp until CloseHandles.
  VolHandle h_;
  ZARNUUID client_;
  uint16_t tag_ = 100;
};

using Names = std::vector<std::string>;

TEST_F(VolHandleSnapTest, SnapshotIdsAndNamesAreChecked) {
  // Moves the counter so that the id of the next snapshot is known: 4 + 1 = 5.
  server()->SetHighestSnapId(vol_, 4);
  uint64_t id = 0;
  ASSERT_EQ(Snap(h_, "five", &id), TSK_OK);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(Highest(), 5u);
  {
    LogCapture capture;
    // The name is new but 5 is already the highest id. A used id gives this status and a log line,
    // while TSK_EXISTS below is the answer to a used name.
    EXPECT_EQ(SnapWithId("again", 5), kEINVAL);
    EXPECT_TRUE(LogCapture::Contains("snapshot volume stopped"));
  }
  // A name the volume has: nothing made, no id given.
  EXPECT_EQ(Snap(h_, "five", &id), TSK_EXISTS);
  EXPECT_EQ(id, kNoSnapId);
  EXPECT_EQ(SnapWithId("anything", kNoSnapId), TSK_BAD_PARAM);

  // The longest name accepted has 63 characters, and 64 is one too many. Only the last row
  // succeeds, so the loop takes exactly one id, from 5 to 6, and the checks after it count on
  // snapshot 6 being that one.
  const struct {
    std::string name;
    TSK_ReturnStatus want;
  } cases[] = {
      {"a/b", TSK_BAD_PARAM},
      {std::string(64, 'n'), TSK_BAD_PARAM},
      {"", TSK_BAD_PARAM},
      {"default", TSK_BAD_PARAM},
      {"liveSubvol", TSK_BAD_PARAM},
      {std::string(63, 'n'), TSK_OK},
  };
  for (const auto& c : cases) {
    const uint64_t before = Highest();
    EXPECT_EQ(Snap(h_, c.name, &id), c.want) << c.name;
    // A refused name must not use up an id, so the counter moves for the accepted row only.
    EXPECT_EQ(Highest(), before + (c.want == TSK_OK ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(Highest(), 6u);
  VolHandle s6;
  ASSERT_EQ(Open(vol_, 6, &s6), TSK_OK);
  EXPECT_EQ(Attr(s6), TSK_OK);
  Close(&s6);

  // The id bound: the next id may be taken only below it.
  server()->SetHighestSnapId(vol_, KOLMMaxNumSnapshots - 1);
  {
    LogCapture capture;
    // With the counter one below the maximum, this id is the next in order, so it is the bound
    // that refuses it and not the order of ids.
    EXPECT_EQ(SnapWithId("big", KOLMMaxNumSnapshots), kEINVAL);
    EXPECT_TRUE(LogCapture::Contains("Snapshot id limit reached"));
  }
  // Takes the counter back to the last snapshot really made before the test ends.
  server()->SetHighestSnapId(vol_, 6);
}

TEST_F(VolHandleSnapTest, TheThirtyThirdSnapshotNameIsRefused) {
  uint64_t id = 0;
  for (int i = 1; i <= 32; i++) {
    ASSERT_EQ(Snap(h_, "s" + std::to_string(i), &id), TSK_OK) << i;
    // A new volume numbers its snapshots from 1, since 0 stands for the live volume.
    ASSERT_EQ(id, static_cast<uint64_t>(i));
  }
  EXPECT_EQ(server()->GetSnapNames(vol_).size(), 32u);
  LogCapture capture;
  EXPECT_EQ(Snap(h_, "s33", &id), TSK_BAD_PARAM);
  EXPECT_TRUE(LogCapture::Contains("Snapshot limit(32) reached"));
  // The refusal comes without an id being taken: the counter stays at 32.
  EXPECT_EQ(Highest(), 32u);
}

TEST_F(VolHandleSnapTest, DeletingAndMarkingRefuseTheHandlesLeftAndNewOpens) {
  uint64_t d = 0;
  uint64_t m = 0;
  ASSERT_EQ(Snap(h_, "doomed", &d), TSK_OK);
  ASSERT_EQ(Snap(h_, "marked", &m), TSK_OK);
  const ZARNUUID none{};

  // The caller and two more handles: busy, and nothing changes.
  VolHandle a, b, c;
  ASSERT_EQ(Open(vol_, d, &a), TSK_OK);
  ASSERT_EQ(Open(vol_, d, &b), TSK_OK);
  ASSERT_EQ(Open(vol_, d, &c), TSK_OK);
  EXPECT_EQ(Fiber([&] { return a.DeleteSnapshotAndRequireClose(none, false, kNoTag); }),
            TSK_BUSY);
  EXPECT_EQ(Attr(b), TSK_OK);
  Close(&c);
  // The caller and one more: deleted.
  ASSERT_EQ(Fiber([&] { return a.DeleteSnapshotAndRequireClose(none, false, kNoTag); }), TSK_OK);
  VolHandle late;
  // The answer to a new open depends on the handles left. While a and b hold the descriptor it is
  // TSK_NO_SNAPSHOT, and once both are closed it is TSK_NOT_FOUND. A failed open leaves late
  // closed, so it can be used again without a Close.
  EXPECT_EQ(Open(vol_, d, &late), TSK_NO_SNAPSHOT);
  EXPECT_FALSE(late.IsOpen());
  uint64_t id = 0;
  uint64_t quota = 0;
  // b took no part in the deletion, yet its attribute, lookup and quota calls are all refused, and
  // so is marking through a, the handle that deleted.
  EXPECT_EQ(Attr(b), TSK_NO_SNAPSHOT);
  EXPECT_EQ(Find(b, KOLM_ROOT_OBJ_ID, "x", &id), TSK_NO_SNAPSHOT);
  EXPECT_EQ(Fiber([&] { return b.GetQuota(&quota); }), TSK_NO_SNAPSHOT);
  EXPECT_EQ(Fiber([&] { return a.MarkSnapshotForDelete(none, false, kNoTag); }), TSK_NO_SNAPSHOT);
  Close(&a);
  Close(&b);
  // Gone from the catalogue once the descriptor is.
  EXPECT_EQ(Open(vol_, d, &late), TSK_NOT_FOUND);

  // The live snapshot is not deleted, nor marked, through a handle.
  EXPECT_EQ(Fiber([&] { return h_.DeleteSnapshotAndRequireClose(none, false, kNoTag); }),
            TSK_BAD_PARAM);
  EXPECT_EQ(Fiber([&] { return lib_->DeleteSnapshot(vol_, kNoSnapId, none, false, kNoTag); }),
            TSK_BAD_PARAM);
  EXPECT_EQ(Fiber([&] { return h_.MarkSnapshotForDelete(none, false, kNoTag); }), TSK_BAD_PARAM);

  // Marking, with two handles open: both refused afterwards, the descriptor
  // out of the map while they hold it, new opens refused by the record.
  VolHandle x, y;
  ASSERT_EQ(Open(vol_, m, &x), TSK_OK);
  ASSERT_EQ(Open(vol_, m, &y), TSK_OK);
  // Marking goes by volume and id, not through a handle, and goes ahead although two are open; the
  // deletion above was busy with two handles besides the caller's.
  ASSERT_EQ(Fiber([&] { return lib_->MarkSnapshotForDelete(vol_, m, client_, true, 7); }),
            TSK_OK);
  EXPECT_EQ(lib_->SnapshotRefCount(vol_, m), 0);
  EXPECT_EQ(Attr(x), TSK_NO_SNAPSHOT);
  EXPECT_EQ(Attr(y), TSK_NO_SNAPSHOT);
  EXPECT_EQ(Open(vol_, m, &late), TSK_NO_SNAPSHOT);
  std::set<uint64_t> pending;
  ASSERT_EQ(Fiber([&] { return h_.GetPendingSnapshots(&pending); }), TSK_OK);
  // Only the marked snapshot is pending; the deleted one has left no entry here.
  EXPECT_EQ(pending, std::set<uint64_t>{m});
  Close(&x);
  EXPECT_EQ(Attr(y), TSK_NO_SNAPSHOT);
  Close(&y);
  // With its last handle closed a marked snapshot still answers TSK_NO_SNAPSHOT, where the deleted
  // one had become TSK_NOT_FOUND.
  EXPECT_EQ(Open(vol_, m, &late), TSK_NO_SNAPSHOT);
  EXPECT_EQ(Attr(h_), TSK_OK);
}

// Two handles delete one snapshot at once: the one that waited finds it
// deleted and leaves the other's deletion and its mark alone.
TEST_F(VolHandleSnapTest, TheSecondOfTwoDeletionsOfASnapshotIsRefused) {
  uint64_t d = 0;
  ASSERT_EQ(Snap(h_, "twice", &d), TSK_OK);
  const ZARNUUID none{};
  VolHandle a, b;
  ASSERT_EQ(Open(vol_, d, &a), TSK_OK);
  ASSERT_EQ(Open(vol_, d, &b), TSK_OK);
  TSK_ReturnStatus first = TSK_FAILURE;
  bool ran = false;
  // b's deletion has passed its check; a's runs whole before b takes the locks.
  lib_->SetTestHook([&](VolLib::HookPoint point, const ZARNUUID&, uint64_t) {
    if (point == VolLib::HookPoint::kSnapshotDelete && !ran) {
      // Set before the call, because a's deletion comes to the same hook point and would otherwise
      // start itself again without end.
      ran = true;
      // Called directly and not through Fiber, as the hook runs inside b's call, which is on a
      // fiber already.
      first = a.DeleteSnapshotAndRequireClose(none, false, kNoTag);
    }
  });
  EXPECT_EQ(Fiber([&] { return b.DeleteSnapshotAndRequireClose(none, false, kNoTag); }),
            TSK_NO_SNAPSHOT);
  lib_->SetTestHook(nullptr);
  EXPECT_EQ(first, TSK_OK);
  EXPECT_EQ(Attr(a), TSK_NO_SNAPSHOT);
  EXPECT_EQ(Attr(b), TSK_NO_SNAPSHOT);
  VolHandle late;
  EXPECT_EQ(Open(vol_, d, &late), TSK_NO_SNAPSHOT);
  Close(&a);
  Close(&b);
  EXPECT_EQ(Open(vol_, d, &late), TSK_NOT_FOUND);
}

TEST_F(VolHandleSnapTest, VolumeDeleteIsBusyWhileASnapshotIsOpenOrAnOpenIsUnderWay) {
  const ZARNUUID none{};
  const ZARNUUID w = NewVolume("w");
  VolHandle live, snap;
  ASSERT_EQ(Open(w, 0, &live), TSK_OK);
  uint64_t s = 0;
  ASSERT_EQ(Snap(live, "ws", &s), TSK_OK);
  // Closed first, so that the open snapshot alone is what makes the deletion below busy.
  Close(&live);
  ASSERT_EQ(Open(w, s, &snap), TSK_OK);
  EXPECT_EQ(Fiber([&] { return lib_->Delete(w, none, false, kNoTag); }), TSK_BUSY);
  Close(&snap);
  ASSERT_EQ(Fiber([&] { return lib_->DeleteSnapshot(w, s, none, false, kNoTag); }), TSK_OK);

  // An open whose catalogue session has begun: the deletion is refused and
  // the open ends with a handle on a volume that is still there.
  TSK_ReturnStatus during = TSK_OK;
  bool ran = false;
  lib_->SetTestHook([&](VolLib::HookPoint point, const ZARNUUID& volume, uint64_t) {
    // The hook sees every volume of the library, so it picks out w, and ran limits it to one
    // deletion even if a later session comes to the same point.
    if (point == VolLib::HookPoint::kCatalogueSession && volume == w && !ran) {
      ran = true;
      during = lib_->Delete(w, none, false, kNoTag);
    }
  });
  ASSERT_EQ(Open(w, 0, &live), TSK_OK);
  lib_->SetTestHook(nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(during, TSK_BUSY);
  EXPECT_EQ(Attr(live), TSK_OK);

  // Deleted through the last handle: opens are refused while it runs, and
  // the handle answers as on a deleted snapshot afterwards.
  TSK_ReturnStatus opened = TSK_OK;
  // Both variables start at the value the test must not find, so a hook that never ran shows up as
  // a failure.
  bool openedOpen = true;
  lib_->SetTestHook([&](VolLib::HookPoint point, const ZARNUUID& volume, uint64_t) {
    if (point == VolLib::HookPoint::kVolumeDelete && volume == w) {
      KOLMVolLocator locator;
      locator.volUUID = w;
      VolHandle other;
      opened = lib_->Open(&locator, &other);
      openedOpen = other.IsOpen();
    }
  });
  ASSERT_EQ(Fiber([&] { return live.DeleteVolAndRequireClose(none, false, kNoTag); }), TSK_OK);
  lib_->SetTestHook(nullptr);
  EXPECT_EQ(opened, TSK_NO_SNAPSHOT);
  EXPECT_FALSE(openedOpen);
  EXPECT_EQ(Attr(live), TSK_NO_SNAPSHOT);
  Close(&live);
  // The handle had to be closed first: with the volume gone and nothing holding it, both an open
  // and a second deletion no longer find it.
  EXPECT_EQ(Open(w, 0, &live), TSK_NOT_FOUND);
  EXPECT_EQ(Fiber([&] { return lib_->Delete(w, none, false, kNoTag); }), TSK_NOT_FOUND);
}

TEST_F(VolHandleSnapTest, TheSnapshotDirectoryListsTheSnapshotsNotPending) {
  uint64_t s1 = 0, s2 = 0, s3 = 0;
  ASSERT_EQ(Snap(h_, "s1", &s1), TSK_OK);
  ASSERT_EQ(Snap(h_, "s2", &s2), TSK_OK);
  ASSERT_EQ(Snap(h_, "s3", &s3), TSK_OK);
  TSK_ReturnStatus st = TSK_OK;
  bool end = false;
  // Snapshot names come in name-hash order.
  const Names all = PlainSnapDir(h_, 0, &st);
  EXPECT_EQ(st, TSK_OK);
  ASSERT_EQ(all.size(), 5u);
  // The first two entries have a fixed order. The names after them are compared as a set, because
  // hash order is not the order in which the snapshots were made.
  EXPECT_EQ(Names(all.begin(), all.begin() + 2), (Names{".", ".."}));
  EXPECT_EQ(std::set<std::string>(all.begin() + 2, all.end()),
            (std::set<std::string>{"s1", "s2", "s3"}));

  // s2 marked (its directory goes); s3 pending in its record only, its
  // directory kept: the pending set hides it.
  ASSERT_EQ(Fiber([&] { return lib_->MarkSnapshotForDelete(vol_, s2, ZARNUUID{}, false, kNoTag); }),
            TSK_OK);
  ASSERT_EQ(InVolumeSession(vol_, [&](Session* s) { return s->SnapCacheSetState(vol_, s3, 1); }),
            TSK_OK);
  uint64_t next = 0;
  EXPECT_EQ(PlainSnapDir(h_, 0, &st, &next), (Names{".", "..", "s1"}));
  EXPECT_EQ(st, TSK_OK);
  // Offset 2 starts behind "." and "..", so only s1 is left to list.
  EXPECT_EQ(PlainSnapDir(h_, 2, &st), (Names{"s1"}));
  // next is the offset of s1, the last entry, so reading on from it gives nothing.
  EXPECT_EQ(PlainSnapDir(h_, next, &st), Names{});
  EXPECT_EQ(PlusDir(h_, KOLM_SNAPSHOT_DIR_OBJ_ID, &st, &end), (Names{".", "..", "s1"}));
  EXPECT_EQ(st, TSK_OK);
  EXPECT_TRUE(end);

  // Another snapshot's directory: "." and ".." only.
  VolHandle old;
  ASSERT_EQ(Open(vol_, s1, &old), TSK_OK);
  EXPECT_EQ(PlainSnapDir(old, 0, &st), (Names{".", ".."}));
  EXPECT_EQ(PlusDir(old, KOLM_SNAPSHOT_DIR_OBJ_ID, &st, &end), (Names{".", ".."}));
  EXPECT_TRUE(end);
  Close(&old);

  // Any other directory is read as it is.
  EXPECT_EQ(PlusDir(h_, KOLM_ROOT_OBJ_ID, &st, &end), (Names{".", ".."}));
  EXPECT_TRUE(end);

  std::vector<char> buf(4096, 'z');
  uint64_t length = 99;
  {
    LogCapture capture;
    // 421 is one byte below the smallest size accepted. The refusal also sets length to 0, which
    // the 99 put there beforehand makes visible.
    EXPECT_EQ(Fiber([&] {
                return h_.XattrReadDirPlus(KOLM_SNAPSHOT_DIR_OBJ_ID, 0, 421, 0, buf.data(), &length);
              }),
              TSK_BUFFER_TOO_SMALL);
    EXPECT_TRUE(LogCapture::Contains("at least 422 bytes are required"));
  }
  EXPECT_EQ(length, 0u);
  length = 99;
  // The fourth argument is 1 where PlusDir passes 0. The call then succeeds with a length of 0 and
  // leaves the buffer as it was, still full of 'z'.
  EXPECT_EQ(Fiber([&] {
              return h_.XattrReadDirPlus(KOLM_SNAPSHOT_DIR_OBJ_ID, 0, 4096, 1, buf.data(), &length);
            }),
            TSK_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buf[0], 'z');
}

TEST_F(VolHandleSnapTest, RefEqualsAndString) {
  uint64_t s = 0;
  ASSERT_EQ(Snap(h_, "r", &s), TSK_OK);
  VolHandle a, b, closed;
  ASSERT_EQ(Open(vol_, s, &a), TSK_OK);
  ASSERT_EQ(Open(vol_, s, &b), TSK_OK);
  EXPECT_TRUE(a.RefEquals(b));
  EXPECT_FALSE(a.RefEquals(h_));
  EXPECT_FALSE(a.RefEquals(closed));
  EXPECT_FALSE(closed.RefEquals(a));
  // A closed handle refers to nothing and so does not even equal itself; comparing two empty
  // references as equal would break this.
  EXPECT_FALSE(closed.RefEquals(closed));
  // The text is the volume's UUID, "~" and the snapshot id, which is 0 for the live volume.
  EXPECT_EQ(a.String(), "VHndl{" + KOLMUUIDToString(vol_) + "~" + std::to_string(s) + "}");
  EXPECT_EQ(h_.String(), "VHndl{" + KOLMUUIDToString(vol_) + "~0}");
  EXPECT_EQ(closed.String(), "VHndl{closed}");
  Close(&b);
  EXPECT_FALSE(a.RefEquals(b));
  Close(&a);
}

TEST_F(VolHandleSnapTest, WritesPastTheQuotaAreRefused) {
  // The quota check counts only figures within the data payload, which the
  // fixture's store does not record.
  const uint64_t payload = server()->GetDataPayloadSize();
  // 64 MiB lies well above the sizes used below, so that they count towards the quota. The old
  // value is put back at the end.
  server()->SetDataPayloadSize(64ull << 20);
  const uint64_t f = MkFile(h_, "f");
  uint64_t quota = 1;
  ASSERT_EQ(Fiber([&] { return h_.GetQuota(&quota); }), TSK_OK);
  EXPECT_EQ(quota, 0u);
  ASSERT_EQ(Fiber([&] { return h_.SetQuota(64 * 1024); }), TSK_OK);
  ASSERT_EQ(Fiber([&] { return h_.GetQuota(&quota); }), TSK_OK);
  EXPECT_EQ(quota, 64u * 1024);
  const std::string small(8192, 'a');
  ASSERT_EQ(Put(h_, f, 0, small), TSK_OK);
  // The first 8 KiB fit into the 64 KiB allowed, but 8 + 256 = 264 KiB do not.
  EXPECT_EQ(Put(h_, f, 8192, std::string(256 * 1024, 'b')), TSK_QUOTA_EXCEEDED);
  // Reads up to 16 KiB and must get just the first 8, so the refused write neither lengthened the
  // file nor left a part of its data.
  EXPECT_TRUE(Get(h_, f, 8192 * 2) == small);
  // A quota of 0 means no limit, as the new volume reported above, and the write refused before
  // now goes through.
  ASSERT_EQ(Fiber([&] { return h_.SetQuota(0); }), TSK_OK);
  EXPECT_EQ(Put(h_, f, 8192, std::string(256 * 1024, 'b')), TSK_OK);
  server()->SetDataPayloadSize(payload);
}

TEST_F(VolHandleSnapTest, AfterClaimTagsATaggedRepeatRunsAnew) {
  const std::vector<uint16_t> tags{7};
  {
    LogCapture capture;
    // ClaimTags is given no volume and works on the server's current one. None is set yet, so the
    // claim fails.
    EXPECT_EQ(Fiber([&] { return lib_->ClaimTags(client_, tags); }), TSK_INVALID_HANDLE);
    EXPECT_TRUE(LogCapture::Contains("Failed to claim 1 tags"));
  }
  server()->SetCurrentVolume(vol_, 0);
  // Client, tag and name are the same in each call, so the server takes the second one for a
  // repeat of the first.
  auto mkdir = [&](uint64_t* id) {
    uint64_t ino = 0;
    return Fiber([&] {
      return h_.CreateDir(KOLM_ROOT_OBJ_ID, "t", 0, 0, kDirMode, client_, true, 7, id, &ino);
    });
  };
  uint64_t first = 0, again = 0, found = 0, fresh = 0;
  ASSERT_EQ(mkdir(&first), TSK_OK);
  // With the directory gone, a repeat that really ran would make a new "t" and the lookup would
  // find it; a replay leaves the name missing.
  ASSERT_EQ(Fiber([&] { return h_.DeleteDir(KOLM_ROOT_OBJ_ID, first, "t"); }), TSK_OK);
  // Replayed: the first id, nothing made.
  ASSERT_EQ(mkdir(&again), TSK_OK);
  EXPECT_EQ(again, first);
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "t", &found), TSK_NOT_FOUND);

  ASSERT_EQ(Fiber([&] { return lib_->ClaimTags(client_, tags); }), TSK_OK);
  // Once tag 7 is claimed the remembered reply no longer answers for it, so the same call makes a
  // directory with an id of its own.
  ASSERT_EQ(mkdir(&fresh), TSK_OK);
  EXPECT_NE(fresh, first);
  ASSERT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "t", &found), TSK_OK);
  EXPECT_EQ(found, fresh);
}

TEST_F(VolHandleSnapTest, ACloneReadsTheSnapshotAndDiverges) {
  const uint64_t f = MkFile(h_, "f");
  // 6000 bytes fill one block of 4096 and part of a second, so the comparisons cover a whole block
  // and a partial one.
  const std::string one(6000, '1');
  const std::string two(6000, '2');
  const std::string three(6000, '3');
  ASSERT_EQ(Put(h_, f, 0, one), TSK_OK);
  uint64_t s = 0;
  ASSERT_EQ(Snap(h_, "c0", &s), TSK_OK);
  // Written after the snapshot, so the snapshot holds '1' and the live volume '2', and each clone
  // shows which of the two it was made from.
  ASSERT_EQ(Put(h_, f, 0, two), TSK_OK);

  ZARNUUID copy;
  ASSERT_EQ(Fiber([&] { return lib_->Clone(vol_, s, "copy", &copy); }), TSK_OK);
  ASSERT_FALSE(copy.IsNone());
  ZARNUUID liveCopy;
  ASSERT_EQ(Fiber([&] { return h_.Clone("livecopy", &liveCopy); }), TSK_OK);
  EXPECT_NE(copy, liveCopy);

  VolHandle c, lc, snap;
  ASSERT_EQ(Open(copy, 0, &c), TSK_OK);
  ASSERT_EQ(Open(liveCopy, 0, &lc), TSK_OK);
  ASSERT_EQ(Open(vol_, s, &snap), TSK_OK);
  uint64_t cf = 0;
  ASSERT_EQ(Find(c, KOLM_ROOT_OBJ_ID, "f", &cf), TSK_OK);
  EXPECT_TRUE(Get(c, cf, one.size()) == one);
  // The source's own file id is used in the clone without a lookup, so this also checks that a
  // clone keeps the object ids.
  EXPECT_TRUE(Get(lc, f, two.size()) == two);
  ASSERT_EQ(Put(c, cf, 0, three), TSK_OK);
  EXPECT_TRUE(Get(c, cf, three.size()) == three);
  // The write through c must stay in that clone: the snapshot it came from, the live volume and
  // the other clone still read their old data.
  EXPECT_TRUE(Get(snap, f, one.size()) == one);
  EXPECT_TRUE(Get(h_, f, two.size()) == two);
  EXPECT_TRUE(Get(lc, f, two.size()) == two);
  Close(&c);
  Close(&lc);
  Close(&snap);
}

}  // namespace
