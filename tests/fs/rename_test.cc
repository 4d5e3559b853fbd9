// Rename: replacing and parking destinations, refusals that change nothing,
// moves of directories, "unlinked", the retry status of a race, tags, and the
// clone of a file on a destination ending "@clone".
#include "kolm/fs/rename.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kolm/fs/file_data.h"
#include "kolm/fs/file_io.h"
#include "kolm/logical/log_record.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/util.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/trees/interval.h"
#include "tests/fs/fs_fixture.h"

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

class RenameTest : public FSTest {
 protected:
  void SetUp() override {
    FSTest::SetUp();
  }
  void TearDown() override {
    KOLMSetRenameLockHook(nullptr);
    FSTest::TearDown();
  }

  TSK_ReturnStatus Rename(uint64_t srcDir, const std::string& src, uint64_t dstDir,
                          const std::string& dst, bool tagged = false, uint16_t tag = 0) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status = KOLMRename(server(), volume_, 0, srcDir, src.c_str(), dstDir, dst.c_str(), client_,
                          false, tagged, tag);
    });
    return status;
  }

  // Every record of the live snapshot's tree, key and value bytes.
  Records Raw() {
    Records out;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMFSExtentCache::StackedIterator it;
                TSK_ReturnStatus st = s->FSScan(KOLMFileSysTreeKey::Make(0, 0, 0),
                                                KOLMLimits<KOLMFileSysTreeKey>::Max(), &it);
                while (st == TSK_OK && !it.AtEnd()) {
                  const KOLMFileSysInterval& cur = it.Current();
                  out.emplace_back(
                      std::string(reinterpret_cast<const char*>(cur.start.bytes), 16),
                      std::string(reinterpret_cast<const char*>(cur.value.bytes),
                                  std::min<size_t>(KOLMLogical::KOLMFileSysLoggedValueLength(
                                                       cur.start, cur.value),
                                                   sizeof cur.value.bytes)));
                  st = it.AdvanceThroughUndefined();
                }
                return st;
              }),
              TSK_OK);
    return out;
  }

  KOLMFileSysTreeValStat Stat(uint64_t objId) {
    KOLMFileSysTreeValStat stat;
    EXPECT_EQ(GetStat(objId, &stat), TSK_OK) << objId;
    return stat;
  }

  static std::string IdName(uint64_t objId) {
    char buf[32];
    return KOLMObjIdToString(buf, sizeof buf, objId, false);
  }

  uint64_t Make(uint64_t dir, const std::string& name, KOLMObjType type) {
    uint64_t id = 0;
    EXPECT_EQ(MakeObject(dir, name, type, type == KOLM_OBJ_DIR ? 0755 : 0644, &id), TSK_OK) << name;
    return id;
  }

  // Writes `data` at `offset` of the file.
  TSK_ReturnStatus Write(uint64_t objId, uint64_t offset, std::string data) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      KOLMFileIOInfo io;
      io.offset = offset;
      io.length = data.size();
      io.buffer = data.data();
      status = KOLMWrite(server(), volume_, 0, objId, &io, 0, false);
    });
    return status;
  }
  std::string Read(uint64_t objId, uint64_t length) {
    std::string data(length, '\0');
    uint64_t got = 0;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMFileIOInfo io;
                io.length = length;
                io.buffer = data.data();
                return KOLMReadWithTxn(server(), s, objId, &io, &got);
              }),
              TSK_OK);
    data.resize(got);
    return data;
  }
  std::vector<KOLMFileSysExt> Extents(uint64_t objId) {
    std::vector<KOLMFileSysExt> exts;
    EXPECT_EQ(InSession([&](Session* s) {
                bool truncated = false;
                return KOLM_GetFileExt(server(), s, objId, 0, ~uint64_t{0}, false, 1000, &exts,
                                       &truncated);
              }),
              TSK_OK);
    return exts;
  }
  int64_t RefCount(uint64_t blk) {
    int64_t count = 0;
    OnFiber([&] {
      EXPECT_EQ(llog()->Flush(false, false), TSK_OK);
      EXPECT_EQ(TreeRefCount(blk, &count), TSK_OK);
    });
    return count;
  }

  ZARNUUID client_ = [] {
    ZARNUUID c;
    c.words[0] = 77;
    c.words[1] = 78;
    return c;
  }();
};

TEST_F(RenameTest, OverASingleLinkFileParksItInUnlinkedUnderItsId) {
  const uint64_t x = Make(KOLM_ROOT_OBJ_ID, "x", KOLM_OBJ_DIR);
  const uint64_t y = Make(KOLM_ROOT_OBJ_ID, "y", KOLM_OBJ_DIR);
  const uint64_t a = Make(x, "a", KOLM_OBJ_FILE);
  const uint64_t b = Make(y, "b", KOLM_OBJ_FILE);
  const uint64_t xLinks = Stat(x).nlink, yLinks = Stat(y).nlink;
  const uint64_t unlinkedLinks = Stat(KOLM_UNLINKED_DIR_OBJ_ID).nlink;
  uint64_t objsBefore = 0, next = 0;
  SnapCounters(0, &objsBefore, &next);

  ASSERT_EQ(Rename(x, "a", y, "b"), TSK_OK);
  EXPECT_EQ(Lookup(y, "b"), a);
  EXPECT_EQ(Lookup(x, "a"), 0u);
  EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, IdName(b)), b);
  EXPECT_EQ(Stat(y).nlink, yLinks);
  EXPECT_EQ(Stat(x).nlink, xLinks - 1);
  EXPECT_EQ(Stat(KOLM_UNLINKED_DIR_OBJ_ID).nlink, unlinkedLinks + 1);
  const KOLMFileSysTreeValStat parked = Stat(b);
  EXPECT_EQ(parked.nlink, 1u);
  EXPECT_NE(parked.statFlags & KOLMFileSysTreeValStat::kUnlinked, 0);
  EXPECT_EQ(Stat(a).nlink, 1u);
  EXPECT_EQ(Stat(a).statFlags & KOLMFileSysTreeValStat::kUnlinked, 0);
  uint64_t objsAfter = 0;
  SnapCounters(0, &objsAfter, &next);
  EXPECT_EQ(objsAfter, objsBefore);  // parked, not removed
}

TEST_F(RenameTest, OverATwoLinkFileRemovesOnlyThatEntry) {
  const uint64_t a = Make(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE);
  const uint64_t b = Make(KOLM_ROOT_OBJ_ID, "b", KOLM_OBJ_FILE);
  ASSERT_EQ(Link(KOLM_ROOT_OBJ_ID, "b2", b), TSK_OK);
  const uint64_t rootLinks = Stat(KOLM_ROOT_OBJ_ID).nlink;
  const uint64_t unlinkedLinks = Stat(KOLM_UNLINKED_DIR_OBJ_ID).nlink;

  ASSERT_EQ(Rename(KOLM_ROOT_OBJ_ID, "a", KOLM_ROOT_OBJ_ID, "b"), TSK_OK);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "b"), a);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "b2"), b);
  EXPECT_EQ(Stat(b).nlink, 1u);
  EXPECT_EQ(Stat(KOLM_ROOT_OBJ_ID).nlink, rootLinks - 1);
  EXPECT_EQ(Stat(KOLM_UNLINKED_DIR_OBJ_ID).nlink, unlinkedLinks);
  EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, IdName(b)), 0u);
}

TEST_F(RenameTest, RefusalsChangeNothing) {
  const uint64_t d = Make(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR);
  const uint64_t sub = Make(d, "sub", KOLM_OBJ_DIR);
  Make(sub, "deep", KOLM_OBJ_DIR);
  const uint64_t full = Make(KOLM_ROOT_OBJ_ID, "full", KOLM_OBJ_DIR);
  Make(full, "x", KOLM_OBJ_FILE);
  Make(KOLM_ROOT_OBJ_ID, "empty", KOLM_OBJ_DIR);
  const uint64_t f = Make(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE);
  Make(KOLM_ROOT_OBJ_ID, "g", KOLM_OBJ_FILE);

  struct Case {
    uint64_t srcDir;
    const char* src;
    uint64_t dstDir;
    std::string dst;
    TSK_ReturnStatus want;
  };
  const Case cases[] = {
      {KOLM_ROOT_OBJ_ID, "f", KOLM_ROOT_OBJ_ID, "a/b", TSK_BAD_PARAM},
      {KOLM_ROOT_OBJ_ID, "f", KOLM_ROOT_OBJ_ID, "", TSK_BAD_PARAM},
      {KOLM_ROOT_OBJ_ID, "", KOLM_ROOT_OBJ_ID, "h", TSK_BAD_PARAM},
      {KOLM_ROOT_OBJ_ID, "f", KOLM_ROOT_OBJ_ID, "..", TSK_BAD_PARAM},
      {KOLM_ROOT_OBJ_ID, "f", KOLM_ROOT_OBJ_ID, std::string(256, 'n'), TSK_BAD_PARAM},
      {KOLM_ROOT_OBJ_ID, "nothing", KOLM_ROOT_OBJ_ID, "h", TSK_NOT_FOUND},
      {KOLM_ROOT_OBJ_ID, "empty", KOLM_ROOT_OBJ_ID, "full", TSK_NOT_EMPTY},
      {KOLM_ROOT_OBJ_ID, "f", KOLM_ROOT_OBJ_ID, "empty", TSK_IS_A_DIRECTORY},
      {KOLM_ROOT_OBJ_ID, "empty", KOLM_ROOT_OBJ_ID, "g", TSK_NOT_A_DIRECTORY},
      {KOLM_ROOT_OBJ_ID, "d", d, "in", KOLMWrapErrno(EINVAL)},
      {KOLM_ROOT_OBJ_ID, "d", sub, "deeper", KOLMWrapErrno(EINVAL)},
      {KOLM_ROOT_OBJ_ID, "d", sub, "deep", KOLMWrapErrno(EINVAL)},
      // The destination is an ancestor of the source: it is not empty.
      {sub, "deep", KOLM_ROOT_OBJ_ID, "d", TSK_NOT_EMPTY},
      {f, "x", KOLM_ROOT_OBJ_ID, "h", TSK_NOT_A_DIRECTORY},
      {KOLM_ROOT_OBJ_ID, "f", f, "x", TSK_NOT_A_DIRECTORY},
      {KOLM_ROOT_OBJ_ID, ".kolm", KOLM_ROOT_OBJ_ID, "k", TSK_NO_PERMISSION},
      {KOLM_KOLM_DIR_OBJ_ID, "unlinked", KOLM_ROOT_OBJ_ID, "u", TSK_NO_PERMISSION},
      {KOLM_KOLM_DIR_OBJ_ID, "snapshot", KOLM_ROOT_OBJ_ID, "s", TSK_NO_PERMISSION},
      {KOLM_KOLM_DIR_OBJ_ID, "nextSnapId", KOLM_ROOT_OBJ_ID, "n", TSK_NO_PERMISSION},
      {KOLM_ROOT_OBJ_ID, "f", KOLM_KOLM_DIR_OBJ_ID, "f", TSK_NO_PERMISSION},
      {KOLM_ROOT_OBJ_ID, "f", KOLM_SNAPSHOT_DIR_OBJ_ID, "f", TSK_NO_PERMISSION},
      {KOLM_ROOT_OBJ_ID, "empty", KOLM_ROOT_OBJ_ID, ".kolm", TSK_NO_PERMISSION},
  };
  for (const Case& c : cases) {
    const Records before = Raw();
    EXPECT_EQ(Rename(c.srcDir, c.src, c.dstDir, c.dst), c.want)
        << c.src << " -> " << c.dst.substr(0, 20);
    EXPECT_TRUE(Raw() == before) << c.src << " -> " << c.dst.substr(0, 20) << " changed the tree";
  }
}

TEST_F(RenameTest, ADirectoryMovesWithItsSubtreeAndCountsMove) {
  const uint64_t p = Make(KOLM_ROOT_OBJ_ID, "p", KOLM_OBJ_DIR);
  const uint64_t q = Make(KOLM_ROOT_OBJ_ID, "q", KOLM_OBJ_DIR);
  const uint64_t d = Make(p, "d", KOLM_OBJ_DIR);
  const uint64_t inner = Make(d, "inner", KOLM_OBJ_FILE);
  const uint64_t empty = Make(q, "old", KOLM_OBJ_DIR);
  ASSERT_EQ(Rename(p, "d", q, "old"), TSK_OK);  // over an empty directory: parked
  EXPECT_EQ(Lookup(q, "old"), d);
  EXPECT_EQ(Lookup(d, "inner"), inner);
  EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, IdName(empty)), empty);
  EXPECT_EQ(Stat(p).nlink, 1u);
  EXPECT_EQ(Stat(q).nlink, 2u);
  EXPECT_EQ(Stat(d).nlink, 2u);
  uint64_t parent = 0;
  ASSERT_EQ(InSession([&](Session* s) { return KOLMLookupParentDir(s, d, &parent, nullptr); }),
            TSK_OK);
  EXPECT_EQ(parent, q);
  // Back up, under a new name, in the same directory and across.
  ASSERT_EQ(Rename(q, "old", q, "new"), TSK_OK);
  ASSERT_EQ(Rename(q, "new", KOLM_ROOT_OBJ_ID, "top"), TSK_OK);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "top"), d);
  EXPECT_EQ(Stat(q).nlink, 1u);
}

TEST_F(RenameTest, IntoUnlinkedSetsTheFlagAndOutClearsIt) {
  const uint64_t a = Make(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE);
  ASSERT_EQ(Rename(KOLM_ROOT_OBJ_ID, "a", KOLM_UNLINKED_DIR_OBJ_ID, IdName(a)), TSK_OK);
  EXPECT_NE(Stat(a).statFlags & KOLMFileSysTreeValStat::kUnlinked, 0);
  EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, IdName(a)), a);
  // Onto itself in "unlinked": nothing.
  const Records before = Raw();
  ASSERT_EQ(Rename(KOLM_UNLINKED_DIR_OBJ_ID, IdName(a), KOLM_UNLINKED_DIR_OBJ_ID, IdName(a)),
            TSK_OK);
  EXPECT_TRUE(Raw() == before);
  ASSERT_EQ(Rename(KOLM_UNLINKED_DIR_OBJ_ID, IdName(a), KOLM_ROOT_OBJ_ID, "back"), TSK_OK);
  EXPECT_EQ(Stat(a).statFlags & KOLMFileSysTreeValStat::kUnlinked, 0);

  // A link in "unlinked" of an object with another name: the other name goes.
  const uint64_t b = Make(KOLM_ROOT_OBJ_ID, "b", KOLM_OBJ_FILE);
  ASSERT_EQ(Link(KOLM_UNLINKED_DIR_OBJ_ID, IdName(b), b), TSK_OK);
  ASSERT_EQ(Rename(KOLM_ROOT_OBJ_ID, "b", KOLM_UNLINKED_DIR_OBJ_ID, IdName(b)), TSK_OK);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "b"), 0u);
  EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, IdName(b)), b);
  EXPECT_EQ(Stat(b).nlink, 1u);
  EXPECT_NE(Stat(b).statFlags & KOLMFileSysTreeValStat::kUnlinked, 0);
}

TEST_F(RenameTest, OntoItselfOrAnotherLinkOfTheSameObjectDoesNothing) {
  const uint64_t d = Make(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR);
  const uint64_t a = Make(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE);
  ASSERT_EQ(Link(d, "a2", a), TSK_OK);
  const Records before = Raw();
  EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, "a", d, "a2"), TSK_OK);
  EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, "a", KOLM_ROOT_OBJ_ID, "a"), TSK_OK);
  EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, "d", KOLM_ROOT_OBJ_ID, "d"), TSK_OK);
  EXPECT_TRUE(Raw() == before);
}

// The hook runs another session's change between the unlocked lookups and the locks.
std::function<void()> gRaceWork;
void RunRaceWork() {
  if (gRaceWork) {
    auto work = std::move(gRaceWork);
    gRaceWork = nullptr;
    KOLMFiber_CreateOn(1, std::move(work), "race")->Join();
  }
}

TEST_F(RenameTest, NamesChangedBeforeTheLocksAskForARetryAndChangeNothing) {
  const uint64_t a = Make(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE);
  const uint64_t b = Make(KOLM_ROOT_OBJ_ID, "b", KOLM_OBJ_FILE);
  Make(KOLM_ROOT_OBJ_ID, "c", KOLM_OBJ_FILE);
  KOLMSetRenameLockHook(&RunRaceWork);
  struct Case {
    const char* what;
    const char* src;
    const char* dst;
    std::function<TSK_ReturnStatus(Session*)> race;
  };
  const Case cases[] = {
      {"source renamed away", "a", "x",
       [&](Session* s) {
         const TSK_ReturnStatus st = Link(s, KOLM_ROOT_OBJ_ID, "a-moved", a);
         return st == TSK_OK ? Unlink(s, KOLM_ROOT_OBJ_ID, "a") : st;
       }},
      {"destination made", "b", "new",
       [&](Session* s) { return Link(s, KOLM_ROOT_OBJ_ID, "new", a); }},
      {"destination removed", "b", "c",
       [&](Session* s) { return Unlink(s, KOLM_ROOT_OBJ_ID, "c"); }},
  };
  for (const Case& c : cases) {
    bool ran = false;
    Records afterRace;
    gRaceWork = [&] {
      ran = true;
      EXPECT_EQ(InSession(c.race), TSK_OK) << c.what;
      afterRace = Raw();
    };
    EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, c.src, KOLM_ROOT_OBJ_ID, c.dst), TSK_TXN_CONFLICT) << c.what;
    EXPECT_TRUE(ran) << c.what;
    EXPECT_TRUE(Raw() == afterRace) << c.what << ": the rename left a change";
  }
  // Without a race the retries go through on the new names.
  EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, "a-moved", KOLM_ROOT_OBJ_ID, "x"), TSK_OK);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "x"), a);
  EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, "b", KOLM_ROOT_OBJ_ID, "c"), TSK_OK);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "c"), b);
}

TEST_F(RenameTest, ATaggedRenameIsReplayedNotRedone) {
  const uint64_t a = Make(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE);
  ASSERT_EQ(Rename(KOLM_ROOT_OBJ_ID, "a", KOLM_ROOT_OBJ_ID, "b", true, 9), TSK_OK);
  // The same request again: answered from its saved outcome, though "a" is gone now.
  EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, "a", KOLM_ROOT_OBJ_ID, "b", true, 9), TSK_OK);
  // A failed one saves nothing: the same tag runs again.
  EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, "nothing", KOLM_ROOT_OBJ_ID, "c", true, 10), TSK_NOT_FOUND);
  EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, "b", KOLM_ROOT_OBJ_ID, "c", true, 10), TSK_OK);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "c"), a);
}

class CloneRenameTest : public RenameTest {
 protected:
  void SetClone(bool on) { server()->param_.enableFileClone = on; }

  // Clones a file of three blocks and writes the copy's first block: the copy shares the
  // source's blocks (one more reference each, in either mode, and no shared bit) until
  // then, and the write gives it a block of its own.
  void CloneThenWrite(bool lite) {
    SetClone(true);
    const std::string f = lite ? "fl" : "ff";
    const uint64_t src = Make(KOLM_ROOT_OBJ_ID, f, KOLM_OBJ_FILE);
    std::string data(3 * 4096, '\0');
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<char>(i * 7 + 1);
    }
    ASSERT_EQ(Write(src, 0, data), TSK_OK);
    const std::vector<KOLMFileSysExt> before = Extents(src);
    ASSERT_FALSE(before.empty());
    const int64_t refBefore = RefCount(before[0].blk);

    ASSERT_EQ(Rename(KOLM_ROOT_OBJ_ID, f, KOLM_ROOT_OBJ_ID, f + "-copy@clone"), TSK_OK);
    EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, f), src);  // the source stays
    const uint64_t copy = Lookup(KOLM_ROOT_OBJ_ID, f + "-copy");
    ASSERT_NE(copy, 0u);
    EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, f + "-copy@clone"), 0u);
    EXPECT_EQ(Read(copy, data.size()), data);
    const KOLMFileSysTreeValStat s = Stat(src), c = Stat(copy);
    EXPECT_EQ(c.size, s.size);
    EXPECT_EQ(c.mode, s.mode);
    const std::vector<KOLMFileSysExt> shared = Extents(copy);
    ASSERT_EQ(shared.size(), before.size());
    EXPECT_EQ(shared[0].blk, before[0].blk);
    EXPECT_EQ(shared[0].lenAndFlags & KOLM_FSEXT_SHARED, 0u);
    EXPECT_EQ(RefCount(before[0].blk), refBefore + 1);

    // A write to the copy gives it blocks of its own; the source keeps its bytes.
    ASSERT_EQ(Write(copy, 0, std::string(4096, 'w')), TSK_OK);
    EXPECT_EQ(Read(src, data.size()), data);
    EXPECT_EQ(Read(copy, 4096), std::string(4096, 'w'));
    EXPECT_NE(Extents(copy)[0].blk, before[0].blk);
    EXPECT_EQ(RefCount(before[0].blk), refBefore);
    // And a write to the source leaves the copy's shared second block as it was.
    ASSERT_EQ(Write(src, 4096, std::string(4096, 'v')), TSK_OK);
    EXPECT_EQ(Read(copy, data.size()).substr(4096), data.substr(4096));
    EXPECT_EQ(Read(src, data.size()).substr(4096, 4096), std::string(4096, 'v'));
  }
};

TEST_F(CloneRenameTest, WithTheOptionOffItIsAPlainRename) {
  const uint64_t f = Make(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE);
  SetClone(false);
  ASSERT_EQ(Rename(KOLM_ROOT_OBJ_ID, "f", KOLM_ROOT_OBJ_ID, "g@clone"), TSK_OK);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "g@clone"), f);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "f"), 0u);
}

TEST_F(CloneRenameTest, AFileCloneSharesTheBlocksUntilWritten) { CloneThenWrite(false); }

TEST_F(CloneRenameTest, InLiteModeTheCloneCountsTheBlocksToo) {
  // The store is in lite mode for the whole test, its check included.
  server()->SetCachedFeatureBits(KOLMFeatureRefTreeLite);
  CloneThenWrite(true);
}

TEST_F(CloneRenameTest, CloneRefusals) {
  SetClone(true);
  const uint64_t d = Make(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR);
  Make(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE);
  Make(KOLM_ROOT_OBJ_ID, "taken", KOLM_OBJ_FILE);
  uint64_t fifo = 0;
  ASSERT_EQ(InSession([&](Session* s) {
              return MakeObject(s, KOLM_ROOT_OBJ_ID, "p", KOLM_OBJ_DEVNODE, 0x1000 | 0644, &fifo);
            }),
            TSK_OK);
  struct Case {
    const char* src;
    std::string dst;
    TSK_ReturnStatus want;
  };
  const Case cases[] = {
      {"f", "taken@clone", TSK_EXISTS},
      {"f", "d@clone", TSK_EXISTS},
      {"nothing", "n@clone", TSK_NOT_FOUND},
      {"p", "q@clone", TSK_BAD_PARAM},
      {"f", "@clone", TSK_BAD_PARAM},
      // A directory is cloned only as a management-volume snapshot directory.
      {"d", "not-a-uuid@clone", TSK_FAILURE},
      {"d", "01234567-89ab-cdef-0123-456789abcdef@clone", TSK_FAILURE},
  };
  for (const Case& c : cases) {
    const Records before = Raw();
    EXPECT_EQ(Rename(KOLM_ROOT_OBJ_ID, c.src, KOLM_ROOT_OBJ_ID, c.dst), c.want) << c.dst;
    EXPECT_TRUE(Raw() == before) << c.dst;
  }
  (void)d;
}

}  // namespace
