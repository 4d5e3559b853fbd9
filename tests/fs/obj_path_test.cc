// Object paths and names from back pointers: both string forms, hard links,
// component limits, the bottom-up locked walk against a holder of a node on
// the path, loops and over-deep chains, names of stale and colliding back
// pointers, file names; and the tree-wide reference-count adjustment with and
// without the lite reference mode, and after a failure.
#include "kolm/fs/obj_path.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/spin_lock.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/trees/interval.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Session = KOLMLogical::Session;
using Entry = KOLMFSNodeCache::Entry;
using W = KOLMFileSysRcrdWord0;

// What a test session ends with to throw its changes away.
constexpr TSK_ReturnStatus kCancel = TSK_FAILURE;

// Every log line while alive; lines come from fibers of every manager.
class PathLogCapture {
 public:
  PathLogCapture() {
    KOLMSpinGuard g(lock_);
    lines_.clear();
    Log_InitWithCustomInt(&Output);
  }
  ~PathLogCapture() { Log_Exit(); }
  static size_t Count(const std::string& line) {
    KOLMSpinGuard g(lock_);
    size_t n = 0;
    for (const std::string& l : lines_) {
      n += l == line ? 1 : 0;
    }
    return n;
  }
  static bool Has(const std::string& line) { return Count(line) != 0; }

 private:
  static void Output(int, const char* message) {
    KOLMSpinGuard g(lock_);
    lines_.emplace_back(message);
  }
  static inline KOLMSpinLock lock_;
  static inline std::vector<std::string> lines_;
};

std::string LoopLine(const char* server, uint64_t objId) {
  return std::string("FS: ") + server + ": path of objId " + std::to_string(objId) +
         " loops or exceeds 2048 components\n";
}

class ObjPathTest : public FSTest {
 protected:
  // Directories `names` nested from the root; their ids in order.
  std::vector<uint64_t> MakeChain(const std::vector<std::string>& names) {
    std::vector<uint64_t> ids;
    uint64_t dir = KOLM_ROOT_OBJ_ID;
    for (const std::string& n : names) {
      uint64_t id = 0;
      EXPECT_EQ(MakeObject(dir, n, KOLM_OBJ_DIR, 0755, &id), TSK_OK) << n;
      ids.push_back(id);
      dir = id;
    }
    return ids;
  }
  KOLMNameHash WordOf(Session* s, uint64_t dir, const std::string& name) {
    KOLMNameHash word = 0;
    EXPECT_EQ(KOLM_LookupInCurDir(s, dir, name.data(), name.size(), false, nullptr, &word, nullptr),
              TSK_OK)
        << name;
    return word;
  }
  KOLMFSNodeCacheKey Key(uint64_t objId) const { return KOLMFSNodeCacheKey{volume_, 0, objId}; }
  static bool HeldExclusive(Entry* e) {
    KOLMMutexGuard g(e->lock);
    return (e->state & KOLMCacheCore::kHasWt) != 0;
  }
  static uint64_t Readers(Entry* e) {
    KOLMMutexGuard g(e->lock);
    return Entry::Readers(e->state);
  }
  static bool HasWaiter(Entry* e) {
    KOLMMutexGuard g(e->lock);
    return e->waitHead != nullptr;
  }
  // The session holds exactly these nodes, each once: exclusive, or shared with no other
  // reader.
  void ExpectHoldsExactly(Session* s, const std::vector<uint64_t>& ids, bool exclusive) {
    EXPECT_EQ(s->lockTable.size(), ids.size());
    for (uint64_t id : ids) {
      auto it = s->lockTable.find(Key(id));
      ASSERT_NE(it, s->lockTable.end()) << "node " << id << " not held";
      Entry* e = it->second.entry;
      EXPECT_EQ((it->second.flags & Session::LockEntry::kShared) == 0, exclusive) << id;
      if (exclusive) {
        EXPECT_TRUE(HeldExclusive(e)) << id;
      } else {
        EXPECT_EQ(Readers(e), 1u) << id;
      }
    }
  }
  // Every node of `ids` can be taken exclusive by a new session: nothing is left held.
  void ExpectAllFree(const std::vector<uint64_t>& ids) {
    EXPECT_EQ(InSession([&](Session* s) {
                for (uint64_t id : ids) {
                  Entry* e = nullptr;
                  const TSK_ReturnStatus st = s->FSTryGetExcl(id, false, &e);
                  if (st != TSK_OK) {
                    ADD_FAILURE() << "node " << id
                                  << " still held: " << TSK_ReturnStatusToString(st);
                    return st;
                  }
                }
                return TSK_OK;
              }),
              TSK_OK);
  }
  // A session at the live snapshot on the calling fiber.
  TSK_ReturnStatus Begin(Session* s) {
    return KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume_, 0, s, 0);
  }
};

// ---- paths ----

TEST_F(ObjPathTest, PathsAndNamesOfTheReservedObjectsAndADeepFile) {
  const std::vector<uint64_t> dirs = MakeChain({"a", "bb", "c c"});
  uint64_t file = 0;
  ASSERT_EQ(MakeObject(dirs[2], "f.txt", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  struct Case {
    uint64_t objId;
    std::string path;      // KOLM_GetObjPath
    std::string relative;  // KOLMReverseLookup
    uint64_t parent;
    std::string name;  // in the parent
  } cases[] = {
      {KOLM_ROOT_OBJ_ID, "", "", KOLM_ROOT_OBJ_ID, ""},
      {KOLM_KOLM_DIR_OBJ_ID, "/.kolm", ".kolm", KOLM_ROOT_OBJ_ID, ".kolm"},
      {KOLM_UNLINKED_DIR_OBJ_ID, "/.kolm/unlinked", ".kolm/unlinked", KOLM_KOLM_DIR_OBJ_ID,
       "unlinked"},
      {KOLM_NEXT_SNAP_ID_OBJ_ID, "/.kolm/nextSnapId", ".kolm/nextSnapId", KOLM_KOLM_DIR_OBJ_ID,
       "nextSnapId"},
      {file, "/a/bb/c c/f.txt", "a/bb/c c/f.txt", dirs[2], "f.txt"},
  };
  for (const Case& c : cases) {
    for (bool exclusive : {true, false}) {
      SCOPED_TRACE(c.path + (exclusive ? " exclusive" : " shared"));
      std::string path = "untouched", relative, name = "x";
      std::vector<std::string> components;
      uint64_t count = 99, parent = 0, vecParent = 0, nameParent = 0;
      ASSERT_EQ(InSession([&](Session* s) {
                  TSK_ReturnStatus st = KOLM_GetObjPath(server(), s, c.objId, exclusive, &path);
                  if (st == TSK_OK) {
                    st = KOLMReverseLookup(s, c.objId, nullptr, &relative, &count);
                  }
                  if (st == TSK_OK) {
                    st = KOLMGetNameInParent(s, c.objId, nullptr, &nameParent, &name);
                  }
                  if (st == TSK_OK) {
                    st = KOLM_GetObjPathVec(server(), s, c.objId, exclusive, &components,
                                            &vecParent, UINT64_MAX);
                  }
                  if (st == TSK_OK) {
                    std::string n;
                    st = KOLMGetNameAndParentLocked(s, c.objId, exclusive, &n, &parent, nullptr);
                    EXPECT_EQ(n, c.name);
                  }
                  return st;
                }),
                TSK_OK);
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(relative, c.relative);
      std::string joined;
      for (const std::string& comp : components) {
        joined += "/" + comp;
      }
      EXPECT_EQ(joined, c.path);
      EXPECT_EQ(count, components.size());
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(nameParent, c.parent);
      EXPECT_EQ(vecParent, c.parent);
      EXPECT_EQ(parent, c.parent);
    }
  }
}

TEST_F(ObjPathTest, AHardLinkedFileTakesThePathOfItsFirstBackPointer) {
  const std::vector<uint64_t> one = MakeChain({"one"});
  const std::vector<uint64_t> two = MakeChain({"two"});
  uint64_t file = 0;
  ASSERT_EQ(MakeObject(one[0], "first", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  ASSERT_EQ(Link(two[0], "second", file), TSK_OK);
  ASSERT_EQ(InSession([&](Session* s) {
              const KOLMDirPtr a{one[0], WordOf(s, one[0], "first")};
              const KOLMDirPtr b{two[0], WordOf(s, two[0], "second")};
              // Back pointers order by the hash of their entry: the smaller comes first.
              const bool aFirst =
                  KOLMDirPtrHash(a.dirId, a.hashWord) < KOLMDirPtrHash(b.dirId, b.hashWord);
              const std::string firstPath = aFirst ? "one/first" : "two/second";
              const std::string otherPath = aFirst ? "two/second" : "one/first";
              std::string path, name;
              uint64_t count = 0;
              EXPECT_EQ(KOLM_GetObjPath(server(), s, file, false, &path), TSK_OK);
              EXPECT_EQ(path, "/" + firstPath);
              EXPECT_EQ(KOLMReverseLookup(s, file, nullptr, &path, &count), TSK_OK);
              EXPECT_EQ(path, firstPath);
              EXPECT_EQ(count, 2u);
              EXPECT_EQ(KOLMGetFileName(s, file, &name), TSK_OK);
              EXPECT_EQ(name, aFirst ? "first" : "second");
              // A given first pointer is the one followed.
              const KOLMDirPtr& other = aFirst ? b : a;
              EXPECT_EQ(KOLMReverseLookup(s, file, &other, &path, &count), TSK_OK);
              EXPECT_EQ(path, otherPath);
              return TSK_OK;
            }),
            TSK_OK);
}

TEST_F(ObjPathTest, AComponentLimitStopsTheWalkAndItsLocks) {
  const std::vector<uint64_t> d = MakeChain({"p", "q", "r"});
  struct Case {
    uint64_t max;
    std::vector<std::string> components;
    std::vector<uint64_t> locked;
  } cases[] = {
      {1, {"r"}, {d[2]}},
      {2, {"q", "r"}, {d[2], d[1]}},
      {3, {"p", "q", "r"}, {d[2], d[1], d[0]}},
      {4, {"p", "q", "r"}, {d[2], d[1], d[0], KOLM_ROOT_OBJ_ID}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    std::vector<std::string> components;
    uint64_t parent = 0;
    ASSERT_EQ(InSession([&](Session* s) {
                const TSK_ReturnStatus st =
                    KOLM_GetObjPathVec(server(), s, d[2], true, &components, &parent, c.max);
                ExpectHoldsExactly(s, c.locked, true);
                return st;
              }),
              TSK_OK);
    EXPECT_EQ(components, c.components);
    EXPECT_EQ(parent, d[1]);
  }
}

// Another session holds a node of the path; the walk lets go of what it holds, waits, and
// comes back for the whole path. The holder then takes a second node before it lets the
// first go, so the walk waits twice and must give back the node it waited for the first time.
TEST_F(ObjPathTest, AWalkWaitsForANodeHeldElsewhereAndHoldsEachNodeOnce) {
  const std::vector<uint64_t> d = MakeChain({"top", "mid", "low"});
  const std::vector<uint64_t> path = {d[2], d[1], d[0], KOLM_ROOT_OBJ_ID};
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    OnFiber([&] {
      Session holder;
      ASSERT_EQ(Begin(&holder), TSK_OK);
      Entry* mid = nullptr;
      Entry* top = nullptr;
      ASSERT_EQ(holder.FSGetExcl(d[1], &mid, false), TSK_OK);
      std::atomic<bool> done{false};
      TSK_ReturnStatus walkStatus = TSK_FAILURE;
      std::vector<std::string> components;
      KOLMFiber* walker = KOLMFiber_CreateOn(
          2,
          [&] {
            Session w;
            walkStatus = Begin(&w);
            if (walkStatus == TSK_OK) {
              walkStatus = KOLM_GetObjPathVec(server(), &w, d[2], exclusive, &components, nullptr,
                                              UINT64_MAX);
            }
            if (walkStatus == TSK_OK) {
              ExpectHoldsExactly(&w, path, exclusive);
            }
            done = true;
            EXPECT_EQ(w.End(TSK_OK), TSK_OK);
          },
          "path-walker");
      // Past the walker's start nothing returns early: the holder always ends and the
      // walker is always joined.
      EXPECT_TRUE(WaitUntil([&] { return HasWaiter(mid); }));
      // While it waits it holds nothing: the node below is free.
      Entry* low = nullptr;
      {
        Session probe;
        EXPECT_EQ(Begin(&probe), TSK_OK);
        EXPECT_EQ(probe.FSTryGetExcl(d[2], false, &low), TSK_OK);
        EXPECT_EQ(probe.End(TSK_OK), TSK_OK);
      }
      EXPECT_EQ(holder.FSGetExcl(d[0], &top, false), TSK_OK);
      EXPECT_FALSE(done.load());
      EXPECT_EQ(holder.FSRelease(mid), TSK_OK);
      EXPECT_TRUE(WaitUntil([&] { return top != nullptr && HasWaiter(top); }));
      // Waiting again, it gave back both the node it waited for and the one below.
      EXPECT_FALSE(HeldExclusive(mid));
      EXPECT_EQ(Readers(mid), 0u);
      if (low != nullptr) {
        EXPECT_FALSE(HeldExclusive(low));
        EXPECT_EQ(Readers(low), 0u);
      }
      EXPECT_FALSE(done.load());
      EXPECT_EQ(holder.End(TSK_OK), TSK_OK);
      walker->Join();
      EXPECT_EQ(walkStatus, TSK_OK);
      EXPECT_EQ(components, (std::vector<std::string>{"top", "mid", "low"}));
    });
    ExpectAllFree(path);
  }
}

TEST_F(ObjPathTest, NodesTheCallerHeldStayHeldWhenTheWalkFails) {
  const std::vector<uint64_t> d = MakeChain({"k"});
  uint64_t orphan = 0;
  ASSERT_EQ(MakeObject(d[0], "o", KOLM_OBJ_FILE, 0644, &orphan), TSK_OK);
  ASSERT_EQ(
      InSession([&](Session* s) {
        Entry* mine = nullptr;
        TSK_ReturnStatus st = s->FSGetExcl(orphan, &mine, true);
        // The entry goes, the back pointer stays: the walk stops at the object.
        if (st == TSK_OK) {
          st = s->FSTreeDelete(KOLMFileSysTreeKey::Make(d[0], KEY_DIRENT, WordOf(s, d[0], "o")));
        }
        std::vector<std::string> components;
        EXPECT_EQ(KOLM_GetObjPathVec(server(), s, orphan, true, &components, nullptr, 9),
                  TSK_NOT_FOUND);
        ExpectHoldsExactly(s, {orphan}, true);
        return st == TSK_OK ? kCancel : st;
      }),
      kCancel);
}

// Back pointers made by hand into a cycle; nothing of it is committed.
TEST_F(ObjPathTest, LoopsOfBackPointersAreRefused) {
  const std::vector<uint64_t> d = MakeChain({"x", "y"});
  const uint64_t x = d[0], y = d[1];
  struct Case {
    const char* what;
    uint64_t target;  // the directory that gets an entry naming x
  } cases[] = {{"x and y point at each other", y}, {"x points at itself", x}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PathLogCapture log;
    ASSERT_EQ(
        InSession([&](Session* s) {
          Entry* node = nullptr;
          TSK_ReturnStatus st = s->FSGetExcl(c.target, &node, true);
          KOLMFileSysTreeKey key;
          if (st == TSK_OK) {
            st = KOLMInsertDirEntry(server(), s, 0040755, c.target, x, "again", 5, false, &key);
          }
          if (st == TSK_OK) {
            st = KOLMInsertDirPtrEntry(s, c.target, key.word1(), x);
          }
          if (st == TSK_OK) {
            st = KOLMDeleteBackPtr(s, x, KOLM_ROOT_OBJ_ID, WordOf(s, KOLM_ROOT_OBJ_ID, "x"));
          }
          if (st != TSK_OK) {
            return st;
          }
          std::string relative, path = "untouched";
          uint64_t count = 0;
          std::vector<std::string> components;
          EXPECT_EQ(KOLMReverseLookup(s, y, nullptr, &relative, &count), TSK_INVALID_STATE);
          EXPECT_EQ(KOLM_GetObjPath(server(), s, y, false, &path), TSK_INVALID_STATE);
          EXPECT_EQ(path, "untouched");
          EXPECT_EQ(KOLM_GetObjPathVec(server(), s, x, true, &components, nullptr, UINT64_MAX),
                    TSK_INVALID_STATE);
          return kCancel;
        }),
        kCancel);
    EXPECT_EQ(PathLogCapture::Count(LoopLine(server()->GetName(), y)), 2u);
    EXPECT_EQ(PathLogCapture::Count(LoopLine(server()->GetName(), x)), 1u);
  }
}

TEST_F(ObjPathTest, PathsEndAt2048Components) {
  std::vector<uint64_t> chain;
  ASSERT_EQ(InSession([&](Session* s) {
              uint64_t dir = KOLM_ROOT_OBJ_ID;
              for (int i = 0; i < 3000; i++) {
                uint64_t id = 0;
                const TSK_ReturnStatus st =
                    MakeObject(s, dir, "d" + std::to_string(i), KOLM_OBJ_DIR, 0755, &id);
                if (st != TSK_OK) {
                  return st;
                }
                chain.push_back(id);
                dir = id;
              }
              return TSK_OK;
            }),
            TSK_OK);
  PathLogCapture log;
  struct Case {
    size_t depth;  // components of the object's path
    TSK_ReturnStatus status;
  } cases[] = {{2048, TSK_OK}, {2049, TSK_INVALID_STATE}, {3000, TSK_INVALID_STATE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const uint64_t obj = chain[c.depth - 1];
    std::string path;
    uint64_t count = 0;
    std::vector<std::string> components;
    ASSERT_EQ(InSession([&](Session* s) {
                EXPECT_EQ(KOLMReverseLookup(s, obj, nullptr, &path, &count), c.status);
                EXPECT_EQ(
                    KOLM_GetObjPathVec(server(), s, obj, false, &components, nullptr, UINT64_MAX),
                    c.status);
                // A failed walk gives back every node it took.
                EXPECT_EQ(s->lockTable.size(), c.status == TSK_OK ? c.depth + 1 : 0u);
                return TSK_OK;
              }),
              TSK_OK);
    if (c.status == TSK_OK) {
      EXPECT_EQ(count, c.depth);
      EXPECT_EQ(components.size(), c.depth);
      EXPECT_EQ(components.front(), "d0");
      EXPECT_EQ(components.back(), "d" + std::to_string(c.depth - 1));
      EXPECT_EQ(path.substr(0, 6), "d0/d1/");
      EXPECT_FALSE(PathLogCapture::Has(LoopLine(server()->GetName(), obj)));
    } else {
      EXPECT_EQ(PathLogCapture::Count(LoopLine(server()->GetName(), obj)), 2u);
    }
  }
  // A limit below the cap is no failure.
  std::vector<std::string> components;
  ASSERT_EQ(InSession([&](Session* s) {
              return KOLM_GetObjPathVec(server(), s, chain.back(), true, &components, nullptr, 1);
            }),
            TSK_OK);
  EXPECT_EQ(components, (std::vector<std::string>{"d2999"}));
}

// A step's name is that of the entry its back pointer names exactly, and only when that
// entry names the object.
TEST_F(ObjPathTest, NamesComeFromTheExactEntryOfTheBackPointer) {
  KOLMSetNameHashOverride([](const char*, size_t) -> uint64_t { return 0x2468ace13579bULL; });
  const std::vector<uint64_t> d = MakeChain({"dir"});
  uint64_t p = 0, q = 0;
  ASSERT_EQ(MakeObject(d[0], "p", KOLM_OBJ_FILE, 0644, &p), TSK_OK);
  ASSERT_EQ(MakeObject(d[0], "q", KOLM_OBJ_FILE, 0644, &q), TSK_OK);
  // Both names share one hash: q's entry is the second of its range.
  ASSERT_EQ(InSession([&](Session* s) {
              EXPECT_EQ(KOLMNameIndexOf(WordOf(s, d[0], "q")), 1u);
              std::string path, name, relative;
              uint64_t count = 0;
              EXPECT_EQ(KOLM_GetObjPath(server(), s, q, true, &path), TSK_OK);
              EXPECT_EQ(path, "/dir/q");
              EXPECT_EQ(KOLMReverseLookup(s, q, nullptr, &relative, &count), TSK_OK);
              EXPECT_EQ(relative, "dir/q");
              EXPECT_EQ(KOLMGetFileName(s, q, &name), TSK_OK);
              EXPECT_EQ(name, "q");
              return TSK_OK;
            }),
            TSK_OK);
  // q's entry gone, its back pointer left: p's entry is the only one of the hash, and a
  // stale pointer must not borrow its name.
  PathLogCapture log;
  ASSERT_EQ(
      InSession([&](Session* s) {
        Entry* node = nullptr;
        TSK_ReturnStatus st = s->FSGetExcl(d[0], &node, true);
        if (st == TSK_OK) {
          st = s->FSTreeDelete(KOLMFileSysTreeKey::Make(d[0], KEY_DIRENT, WordOf(s, d[0], "q")));
        }
        if (st != TSK_OK) {
          return st;
        }
        std::string name = "untouched", path;
        uint64_t parent = 0, count = 0;
        std::vector<std::string> components;
        EXPECT_EQ(KOLMGetNameInParent(s, q, nullptr, &parent, &name), TSK_NOT_FOUND);
        EXPECT_EQ(name, "untouched");
        EXPECT_EQ(KOLMGetNameAndParentLocked(s, q, false, &name, &parent, nullptr), TSK_NOT_FOUND);
        EXPECT_EQ(KOLMReverseLookup(s, q, nullptr, &path, &count), TSK_NOT_FOUND);
        EXPECT_EQ(KOLM_GetObjPathVec(server(), s, q, false, &components, nullptr, 5),
                  TSK_NOT_FOUND);
        EXPECT_EQ(KOLMGetFileName(s, q, &name), TSK_NOT_FOUND);
        // An entry at the pointer's key that names another object is no name either.
        KOLMFileSysTreeValDir other;
        other.objId = p;
        other.posix = KOLM_DT_REG;
        other.name = "q";
        KOLMFileSysTreeVal v;
        uint32_t size = 0;
        EXPECT_EQ(other.Encode(v.bytes, sizeof v.bytes, &size), TSK_OK);
        EXPECT_EQ(s->FSInsertRange(KOLMFileSysTreeKey::Make(
                                       d[0], KEY_DIRENT, KOLMNameHashWord(0x2468ace13579bULL, 1)),
                                   v),
                  TSK_OK);
        EXPECT_EQ(KOLMGetNameInParent(s, q, nullptr, &parent, &name), TSK_NOT_FOUND);
        EXPECT_EQ(KOLMReverseLookup(s, q, nullptr, &path, &count), TSK_NOT_FOUND);
        return kCancel;
      }),
      kCancel);
  EXPECT_TRUE(PathLogCapture::Has("FS: Failed to get file name of objId " + std::to_string(q) +
                                  ". Error : " + TSK_ReturnStatusToString(TSK_NOT_FOUND) + "\n"));
  char line[512];
  snprintf(line, sizeof line, "FS: %s:%s: GetObjPath failed: 0x%lx/0x%lx: %s\n",
           server()->GetName(), KOLMUUIDText(volume_).text, q, q,
           TSK_ReturnStatusToString(TSK_NOT_FOUND));
  EXPECT_TRUE(PathLogCapture::Has(line)) << line;
}

TEST_F(ObjPathTest, FileNamesOfEachKindOfObject) {
  uint64_t file = 0, dir = 0, link = 0, fifo = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "plain", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "sub", KOLM_OBJ_DIR, 0755, &dir), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "sym", KOLM_OBJ_SYMLINK, 0777, &link), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "fifo", KOLM_OBJ_DEVNODE, 0010644, &fifo), TSK_OK);
  const uint64_t unlinked = 900, missing = 901;
  struct Case {
    uint64_t objId;
    TSK_ReturnStatus status;
    std::string name;
  } cases[] = {
      {file, TSK_OK, "plain"},
      {KOLM_NEXT_SNAP_ID_OBJ_ID, TSK_OK, "nextSnapId"},
      {unlinked, TSK_OK, ""},  // a file without links
      {dir, TSK_BAD_PARAM, "untouched"},
      {KOLM_ROOT_OBJ_ID, TSK_BAD_PARAM, "untouched"},
      {link, TSK_BAD_PARAM, "untouched"},
      {fifo, TSK_BAD_PARAM, "untouched"},
      {missing, TSK_NOT_FOUND, "untouched"},
  };
  ASSERT_EQ(InSession([&](Session* s) {
              TSK_ReturnStatus st = KOLM_InsertFSNode(server(), s, volume_, unlinked, 0, 0, 0644, 0,
                                                      0, KOLM_OBJ_FILE);
              for (const Case& c : cases) {
                std::string name = "untouched";
                EXPECT_EQ(KOLMGetFileName(s, c.objId, &name), c.status) << c.objId;
                EXPECT_EQ(name, c.name) << c.objId;
              }
              return st == TSK_OK ? kCancel : st;
            }),
            kCancel);
}

// ---- tree-wide reference counts ----

class AdjustRefCountTest : public ObjPathTest {
 protected:
  // The extents are written by hand, outside the snapshot's block count, beside blocks of
  // no file: no consistency check.
  void SetUp() override {
    ObjPathTest::SetUp();
    checkStore_ = false;
  }

  struct Extent {
    uint64_t blk = 0;
    uint64_t numBlks = 0;
  };

  // Allocates `n` data blocks with a reference count of 1 and records them as the extent of
  // `file` at file block `fileBlk`, shared or not.
  TSK_ReturnStatus AddExtent(Session* s, uint64_t file, uint64_t fileBlk, uint64_t n, bool shared,
                             Extent* out) {
    KOLMLogicalAllocNS::Extent e;
    TSK_ReturnStatus st = llog()->Alloc(s, dataStore(), n, &e);
    if (st == TSK_OK && e.numBlks == 0) {
      st = TSK_NO_SPACE;
    }
    if (st == TSK_OK) {
      st = s->RefAdjustRange(dataStore(), e, 1);
    }
    if (st == TSK_OK) {
      st = s->FSInsertRange(
          KOLMFileSysTreeKey::Make(file, KEY_FILE, fileBlk),
          W::MakeExtent(e.numBlks, DataAddress(e.blkAddr), shared ? W::kShared : 0));
    }
    *out = {e.blkAddr, e.numBlks};
    return st;
  }
  // The data block address of block `blk` of the data store (index 0).
  uint64_t DataAddress(uint64_t blk) const { return blk; }

  // Writes the committed counts back into the reference-count tree.
  void WriteBack() {
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] { st = llog()->Flush(false, false); });
    ASSERT_EQ(st, TSK_OK);
  }
  std::vector<int64_t> Counts(const std::vector<Extent>& extents) {
    WriteBack();
    std::vector<int64_t> counts;
    OnFiber([&] {
      for (const Extent& e : extents) {
        for (uint64_t b = e.blk; b < e.blk + e.numBlks; b++) {
          int64_t c = 0;
          EXPECT_EQ(TreeRefCount(b, &c), TSK_OK);
          counts.push_back(c);
        }
      }
    });
    return counts;
  }
  // The adjustment in a session without a current snapshot, which it must leave so.
  TSK_ReturnStatus Adjust(int64_t delta, bool lite) {
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] {
      Session s;
      st = KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::UNSPECIFIED, &s, 0);
      if (st == TSK_OK) {
        server()->SetCachedFeatureBits(lite ? KOLMFeatureRefTreeLite : 0);
        st = KOLMFileSysTreeAdjustRefCount(server(), &s, volume_, 0, delta);
        server()->SetCachedFeatureBits(0);
        EXPECT_EQ(s.curSnapId, KOLMLogical::kNoSnapshot);
        EXPECT_EQ(s.curTree, nullptr);
      }
      st = s.End(st);
    });
    return st;
  }
};

TEST_F(AdjustRefCountTest, PlusOneThenMinusOneLeavesEveryCountAsItWas) {
  uint64_t a = 0, b = 0, small = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE, 0644, &a), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "b", KOLM_OBJ_FILE, 0644, &b), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "small", KOLM_OBJ_FILE, 0644, &small), TSK_OK);
  Extent own1, own2, shared, outside;
  ASSERT_EQ(InSession([&](Session* s) {
              TSK_ReturnStatus st = AddExtent(s, a, 0, 4, false, &own1);
              if (st == TSK_OK) {
                st = AddExtent(s, a, 100, 3, true, &shared);
              }
              if (st == TSK_OK) {
                st = AddExtent(s, b, 7, 5, false, &own2);
              }
              // Blocks of no file of the snapshot.
              if (st == TSK_OK) {
                KOLMLogicalAllocNS::Extent e;
                st = llog()->Alloc(s, dataStore(), 2, &e);
                if (st == TSK_OK) {
                  st = s->RefAdjustRange(dataStore(), e, 1);
                }
                outside = {e.blkAddr, e.numBlks};
              }
              // Embedded data has no blocks.
              KOLMFileSysTreeValEmbedded data;
              data.data = "tiny";
              KOLMFileSysTreeVal v;
              uint32_t size = 0;
              if (st == TSK_OK) {
                st = data.Encode(v.bytes, sizeof v.bytes, &size);
              }
              if (st == TSK_OK) {
                st = s->FSInsertRange(KOLMFileSysTreeKey::Make(small, KEY_FILE, 0), v);
              }
              return st;
            }),
            TSK_OK);
  const std::vector<Extent> all = {own1, own2, shared, outside};
  const std::vector<int64_t> before = Counts(all);
  ASSERT_EQ(before, std::vector<int64_t>(before.size(), 1));

  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "full");
    ASSERT_EQ(Adjust(+1, lite), TSK_OK);
    // own1 and own2 are counted; the shared extent only outside lite mode; the blocks of no
    // file never.
    const bool counted[] = {true, true, !lite, false};
    std::vector<int64_t> expected;
    for (size_t i = 0; i < all.size(); i++) {
      expected.insert(expected.end(), all[i].numBlks, counted[i] ? 2 : 1);
    }
    EXPECT_EQ(Counts(all), expected);
    ASSERT_EQ(Adjust(-1, lite), TSK_OK);
    EXPECT_EQ(Counts(all), before);
  }
}

// A file written at random leaves one-block extents whose blocks lie side by
// side out of file order: the walk's changes are one entry per run of blocks,
// so that a snapshot's record does not grow with the extents.
TEST_F(AdjustRefCountTest, ExtentsSideBySideOutOfFileOrderGiveOneEntry) {
  uint64_t a = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE, 0644, &a), TSK_OK);
  constexpr uint64_t kExtents = 8;
  Extent run;
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMLogicalAllocNS::Extent e;
              TSK_ReturnStatus st = llog()->Alloc(s, dataStore(), kExtents, &e);
              if (st == TSK_OK && e.numBlks != kExtents) {
                st = TSK_NO_SPACE;
              }
              if (st == TSK_OK) {
                st = s->RefAdjustRange(dataStore(), e, 1);
              }
              // File block i holds the run's block (i * 5) % 8: out of order.
              for (uint64_t i = 0; i < kExtents && st == TSK_OK; i++) {
                st = s->FSInsertRange(
                    KOLMFileSysTreeKey::Make(a, KEY_FILE, i),
                    W::MakeExtent(1, DataAddress(e.blkAddr + (i * 5) % kExtents), 0));
              }
              run = {e.blkAddr, e.numBlks};
              return st;
            }),
            TSK_OK);
  WriteBack();
  size_t entries = 0;
  TSK_ReturnStatus st = TSK_OK;
  OnFiber([&] {
    Session s;
    st = KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::UNSPECIFIED, &s, 0);
    if (st == TSK_OK) {
      st = KOLMFileSysTreeAdjustRefCount(server(), &s, volume_, 0, 1);
      entries = s.cache.ref.size();
    }
    st = s.End(st);
  });
  ASSERT_EQ(st, TSK_OK);
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(Counts({run}), std::vector<int64_t>(kExtents, 2));
}

TEST_F(AdjustRefCountTest, AFailureStopsTheWalkAndRestoresTheCurrentSnapshot) {
  uint64_t a = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE, 0644, &a), TSK_OK);
  Extent good;
  ASSERT_EQ(InSession([&](Session* s) { return AddExtent(s, a, 0, 2, false, &good); }), TSK_OK);
  ASSERT_EQ(MakeSnapshot(7), TSK_OK);
  const std::vector<int64_t> before = Counts({good});
  PathLogCapture log;
  // A data store index that the store does not have.
  const uint64_t unknown = (uint64_t{5} << server()->param_.maxDCSShift) | 7;
  const ZARNUUID otherVolume{{1, 2}};
  struct Case {
    const char* what;
    ZARNUUID volume;
    uint64_t snapId;
    TSK_ReturnStatus status;
    const char* line;
  } cases[] = {
      {"an extent on an unknown data store", volume_, 0, TSK_NOT_FOUND,
       "FS: Failed to bump ref-count: "},
      {"a snapshot without a record", volume_, 12, TSK_NOT_FOUND, "FS: Failed to bump ref-count: "},
      {"a volume without a record", otherVolume, 0, TSK_NOT_FOUND,
       "FS: Failed to bump ref-count: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnFiber([&] {
      Session s;
      ASSERT_EQ(KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume_, 7, &s, 0), TSK_OK);
      // The bad extent after the good one, in the live snapshot of this session only.
      ASSERT_EQ(s.FSChangeCurrent(volume_, 0), TSK_OK);
      ASSERT_EQ(
          s.FSInsertRange(KOLMFileSysTreeKey::Make(a, KEY_FILE, 50), W::MakeExtent(3, unknown)),
          TSK_OK);
      ASSERT_EQ(s.FSChangeCurrent(volume_, 7), TSK_OK);
      const std::shared_ptr<KOLMFileSysTree> tree7 = s.curTree;
      EXPECT_EQ(KOLMFileSysTreeAdjustRefCount(server(), &s, c.volume, c.snapId, 1), c.status);
      EXPECT_EQ(s.curVolume, volume_);
      EXPECT_EQ(s.curSnapId, 7u);
      EXPECT_EQ(s.curTree, tree7);
      EXPECT_EQ(s.End(c.status), c.status);
    });
    EXPECT_TRUE(
        PathLogCapture::Has(std::string(c.line) + TSK_ReturnStatusToString(c.status) + "\n"));
    // Nothing of the walk is left: the session was cancelled.
    EXPECT_EQ(Counts({good}), before);
  }
}

}  // namespace
