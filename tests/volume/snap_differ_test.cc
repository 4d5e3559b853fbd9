// The snapshot differ on volumes made through the registry, their objects
// made and changed through a volume handle, each snapshot taken and read at
// once (no flush of the logical log in between): the page of each edge case
// of the line grammar; pages of every read size that hold whole lines within
// the read size and resume from every line's position; the refusals before
// the sessions open (ids, read sizes, marked snapshots) and failures after,
// each leaving the snapshot lock free and no session open; changes of the
// live snapshot the log has not yet written back; and the anti-virus list.
#include "kolm/volume/snap_differ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/node.h"
#include "kolm/fs/remove.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/volume/vol_lib.h"
#include "tests/fs/fs_model.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/fs_model_handle.h"
#include "tests/volume/vol_fixture.h"

namespace {

using fsmodel::Op;
using fsmodel::OpKind;
using Session = KOLMLogical::Session;

constexpr uint16_t kNoTag = 0xffff;
const std::string kHeader = "-513\t0\tDIR_C\t.kolm/\n513\t0\tDIR_DELETE\t.kolm/\n";
const std::string kEOF = "513\t0\tEOF\n";
const std::string kEOB = "513\t0\tEOB\n";

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = text.find(sep, at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The lines of a page, each with its "\n"; the trailer apart.
struct Parsed {
  std::vector<std::string> lines;
  std::string trailer;
  bool whole = true;  // every line ends with "\n"
};
Parsed Parse(const std::string& page) {
  Parsed p;
  size_t at = 0;
  while (at < page.size()) {
    const size_t end = page.find('\n', at);
    if (end == std::string::npos) {
      p.whole = false;
      p.lines.push_back(page.substr(at));
      break;
    }
    p.lines.push_back(page.substr(at, end + 1 - at));
    at = end + 1;
  }
  if (!p.lines.empty()) {
    p.trailer = p.lines.back();
    p.lines.pop_back();
  }
  return p;
}

// The resume point a line names in its second field.
KOLMSnapDiffCtx ResumeAt(uint64_t s1, uint64_t s2, const std::string& line) {
  KOLMSnapDiffCtx ctx;
  ctx.snapId1 = s1;
  ctx.snapId2 = s2;
  const std::vector<std::string> fields = Split(line, '\t');
  const std::vector<std::string> pos = Split(fields.at(1), '^');
  ctx.startObjid = std::stoull(pos[0]);
  if (pos.size() == 3) {
    ctx.extraInfoType = static_cast<uint8_t>(std::stoul(pos[1]));
    ctx.hash = std::stoull(pos[2], nullptr, 16);
  }
  return ctx;
}

class SnapDifferTest : public VolRegistryTest {
 public:
  void SetUp() override {
    VolRegistryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // Every data write moves the modification time, so that it is a
    // change of the stat record too.
    server()->param_.mtimeInterval = 0;
    NewHandle("diffvol");
  }
  void TearDown() override {
    KOLMSetDeleteFileRoundHook(nullptr);
    VolRegistryTest::TearDown();
  }
  void CloseHandles() override {
    h_.Close();
    target_.reset();
  }

  // A volume of its own for the test (or for one case of a table).
  void NewHandle(const std::string& name) {
    if (h_.IsOpen()) {
      Close(&h_);
    }
    vol_ = NewVolume(name);
    ASSERT_EQ(Open(vol_, 0, &h_), TSK_OK);
    target_ = std::make_unique<fsmodel::HandleTarget>(&h_);
  }

  // ---- changes, through the handle ----

  // `second` is the new path of a link or rename, a symbolic link's target
  // or an attribute's name.
  void Do(OpKind kind, const std::string& path, const std::string& second = "",
          const std::string& data = "", uint64_t offset = 0) {
    Op op;
    op.kind = kind;
    op.path = path;
    if (kind == OpKind::kSetXattr) {
      op.xname = second;
    } else {
      op.path2 = second;
    }
    op.data = data;
    op.offset = offset;
    op.mode = kind == OpKind::kMkdir ? 0755 : 0644;
    fsmodel::Result r;
    OnFiber([&] { r = target_->Apply(op); });
    ASSERT_EQ(r.err, 0) << op.Text() << ": " << r.out;
  }
  void Mkdir(const std::string& p) { Do(OpKind::kMkdir, p); }
  void Create(const std::string& p, const std::string& data = "") {
    Do(OpKind::kCreate, p);
    if (!data.empty()) {
      Do(OpKind::kWrite, p, "", data);
    }
  }
  void Write(const std::string& p, uint64_t offset, const std::string& data) {
    Do(OpKind::kWrite, p, "", data, offset);
  }
  void Symlink(const std::string& p, const std::string& target) { Do(OpKind::kSymlink, p, target); }
  void Link(const std::string& from, const std::string& to) { Do(OpKind::kLink, from, to); }
  void Rename(const std::string& from, const std::string& to) { Do(OpKind::kRename, from, to); }
  void Unlink(const std::string& p) { Do(OpKind::kUnlink, p); }
  void Fifo(const std::string& p) { Do(OpKind::kMknod, p); }
  void SetXattr(const std::string& p, const std::string& name, const std::string& value) {
    Do(OpKind::kSetXattr, p, name, value);
  }
  // Removes a file of several blocks in rounds and stops after the first,
  // which leaves it in "unlinked" under its id.
  void Park(const std::string& p) {
    const uint64_t id = Id(0, p);
    const uint64_t saved = server()->param_.maxNumExtentsToUnmap;
    server()->param_.maxNumExtentsToUnmap = 1;
    KOLMSetDeleteFileRoundHook([](uint64_t, uint32_t) { return false; });
    EXPECT_EQ(Fiber([&] { return h_.DeleteFile(KOLM_ROOT_OBJ_ID, id, p.c_str()); }),
              TSK_LIMIT_EXCEEDED);
    KOLMSetDeleteFileRoundHook(nullptr);
    server()->param_.maxNumExtentsToUnmap = saved;
  }
  // Reads the whole file through the handle: one read access.
  void ReadFile(const std::string& p) {
    const uint64_t id = Id(0, p);
    std::string buf(1 << 16, '\0');
    ASSERT_EQ(Fiber([&] {
                KOLMFileIOInfo io;
                io.offset = 0;
                io.length = buf.size();
                io.buffer = buf.data();
                uint64_t n = 0;
                return h_.Read(id, &io, &n, false, false, false);
              }),
              TSK_OK);
  }
  // Stores the volume's access counts gathered in memory.
  void PersistAccessCounts() {
    ASSERT_EQ(Fiber([&] { return KOLMPersistAccessCount(server(), vol_); }), TSK_OK);
  }
  uint64_t Snap(const std::string& name) {
    uint64_t id = 0;
    EXPECT_EQ(Fiber([&] { return h_.Snapshot(name, &id); }), TSK_OK);
    return id;
  }

  // ---- looking up ----

  // The object at `path` in the snapshot and the key word of its back
  // pointer for that name.
  TSK_ReturnStatus Find(uint64_t snap, const std::string& path, uint64_t* obj, uint64_t* word) {
    *obj = KOLM_ROOT_OBJ_ID;
    *word = 0;
    return InVolumeSession(
        vol_,
        [&](Session* s) {
          TSK_ReturnStatus st = TSK_OK;
          uint64_t dir = 0;
          uint64_t entry = 0;
          for (const std::string& part : Split(path, '/')) {
            uint64_t next = 0;
            st = KOLM_LookupInCurDir(s, *obj, part.data(), part.size(), false, &next, &entry,
                                     nullptr);
            if (st != TSK_OK) {
              return st;
            }
            dir = *obj;
            *obj = next;
          }
          KOLMFSExtentCache::StackedIterator it;
          st = s->FSScan(KOLMFileSysTreeKey::Make(*obj, KEY_DIR_PTR, 0),
                         KOLMFileSysTreeKey::Make(*obj, KEY_ACCESS_COUNT, 0), &it);
          while (st == TSK_OK && !it.AtEnd()) {
            KOLMFileSysTreeValDirPtr ptr;
            st = KOLMFileSysTreeValDirPtr::Decode(it.Current().value.bytes,
                                                  KOLMFileSysTreeValDirPtr::kSize, &ptr);
            if (st == TSK_OK && ptr.dirId == dir &&
                KOLMNameHashWord(ptr.nameHash, ptr.index) == entry) {
              *word = it.Current().start.word1();
              return TSK_OK;
            }
            st = it.AdvanceThroughUndefined();
          }
          return st == TSK_OK ? TSK_NOT_FOUND : st;
        },
        snap);
  }
  uint64_t Id(uint64_t snap, const std::string& path) {
    uint64_t obj = 0, word = 0;
    EXPECT_EQ(Find(snap, path, &obj, &word), TSK_OK) << path;
    return obj;
  }

  // "{id1:p}", "{id2:p}": the object at p in the older or newer snapshot
  // ("{xid1:p}", "{xid2:p}": in hexadecimal);
  // "{h1:p}", "{h2:p}": the key word of its back pointer for that name, in
  // hexadecimal.
  std::string Expand(const std::string& text, uint64_t s1, uint64_t s2) {
    std::string out;
    size_t at = 0;
    for (;;) {
      const size_t open = text.find('{', at);
      if (open == std::string::npos) {
        return out + text.substr(at);
      }
      out += text.substr(at, open - at);
      const size_t colon = text.find(':', open);
      const size_t close = text.find('}', colon);
      const std::string what = text.substr(open + 1, colon - open - 1);
      const std::string path = text.substr(colon + 1, close - colon - 1);
      uint64_t obj = 0, word = 0;
      EXPECT_EQ(Find(what.back() == '1' ? s1 : s2, path, &obj, &word), TSK_OK) << path;
      char num[32];
      if (what[0] == 'h') {
        snprintf(num, sizeof num, "%" PRIx64, word);
      } else if (what[0] == 'x') {
        snprintf(num, sizeof num, "%" PRIx64, obj);
      } else {
        snprintf(num, sizeof num, "%" PRIu64, obj);
      }
      out += num;
      at = close + 1;
    }
  }

  // ---- reading ----

  static KOLMSnapDiffCtx Ctx(uint64_t s1, uint64_t s2, uint64_t start = 0, uint8_t type = 0,
                             uint64_t hash = 0) {
    KOLMSnapDiffCtx ctx;
    ctx.snapId1 = s1;
    ctx.snapId2 = s2;
    ctx.startObjid = start;
    ctx.extraInfoType = type;
    ctx.hash = hash;
    return ctx;
  }
  // One read through `handle` (the fixture's by default).
  std::string Read(const KOLMSnapDiffCtx& ctx, uint64_t readSize, TSK_ReturnStatus* status,
                   VolHandle* handle = nullptr) {
    std::string page;
    *status = Fiber([&] {
      KOLMSnapshotDiffer d(server(), handle != nullptr ? *handle : h_, readSize);
      const TSK_ReturnStatus s = d.ReadSnapDiff(ctx);
      page = d.page();
      return s;
    });
    return page;
  }
  std::string Page(const KOLMSnapDiffCtx& ctx, uint64_t readSize = KOLMSnapDiffMaxReadSize) {
    TSK_ReturnStatus status = TSK_OK;
    const std::string page = Read(ctx, readSize, &status);
    EXPECT_EQ(status, TSK_OK);
    return page;
  }
  TSK_ReturnStatus AVList(const KOLMSnapDiffCtx& ctx, std::vector<AVScanFile>* list) {
    return Fiber([&] {
      KOLMSnapshotDiffer d(server(), h_, 0);
      const TSK_ReturnStatus s = d.ReadSnapDiff(ctx, list);
      EXPECT_TRUE(d.page().empty());
      return s;
    });
  }

  // The snapshot lock is free and no session of the read is left: an
  // exclusive hold is granted at once and the log has nothing in flight.
  void ExpectReleased() {
    OnFiber([&] {
      h_.WriteLock();
      h_.WriteUnlock();
    });
    EXPECT_EQ(llog()->inFlightCount(), 0u);
  }

  // Reads the whole difference page by page at `readSize`, each from the
  // position of the last line of the one before; the lines of all pages.
  std::vector<std::string> ReadAll(uint64_t s1, uint64_t s2, uint64_t readSize) {
    std::vector<std::string> all;
    KOLMSnapDiffCtx ctx = Ctx(s1, s2);
    for (int pages = 0; pages < 100000; pages++) {
      const std::string page = Page(ctx, readSize);
      EXPECT_LE(page.size(), readSize);
      const Parsed p = Parse(page);
      EXPECT_TRUE(p.whole) << page;
      for (const std::string& l : p.lines) {
        EXPECT_GE(Split(l, '\t').size(), 4u) << l;
        all.push_back(l);
      }
      if (p.trailer == kEOF) {
        return all;
      }
      EXPECT_EQ(p.trailer, kEOB) << page;
      if (p.lines.empty() || HasFailure()) {
        ADD_FAILURE() << "a page of no lines ends EOB";
        return all;
      }
      ctx = ResumeAt(s1, s2, p.lines.back());
    }
    ADD_FAILURE() << "no end";
    return all;
  }

  // The whole difference at every read size, each page within its size and
  // of whole lines, gives the lines of one large page; and a read from the
  // position of each line gives the lines after it (a page of them).
  void ExpectPagesAndResumes(uint64_t s1, uint64_t s2) {
    const Parsed whole = Parse(Page(Ctx(s1, s2)));
    ASSERT_EQ(whole.trailer, kEOF);
    for (const uint64_t readSize : {uint64_t{512}, uint64_t{777}, uint64_t{4096}}) {
      SCOPED_TRACE("read size " + std::to_string(readSize));
      EXPECT_EQ(ReadAll(s1, s2, readSize), whole.lines);
    }
    // The staging lines carry no object: from the first object line on.
    for (size_t i = 2; i < whole.lines.size(); i++) {
      SCOPED_TRACE("resumed after line " + std::to_string(i) + ": " + whole.lines[i]);
      const Parsed rest = Parse(Page(ResumeAt(s1, s2, whole.lines[i]), 4096));
      const size_t left = whole.lines.size() - i - 1;
      ASSERT_LE(rest.lines.size(), left);
      EXPECT_EQ(rest.trailer, rest.lines.size() == left ? kEOF : kEOB);
      EXPECT_EQ(rest.lines,
                std::vector<std::string>(whole.lines.begin() + i + 1,
                                         whole.lines.begin() + i + 1 + rest.lines.size()));
      if (HasFailure()) {
        return;
      }
    }
  }

  ZARNUUID vol_;
  VolHandle h_;
  std::unique_ptr<fsmodel::HandleTarget> target_;
};

// The page of each case of the line grammar, exactly: the staging lines,
// one line per name and change in object order, the trailer.
TEST_F(SnapDifferTest, EachKindOfChangeGivesItsLines) {
  using Step = std::function<void(SnapDifferTest*)>;
  struct Case {
    const char* what;
    Step before;  // then the older snapshot
    Step after;   // then the newer one
    std::vector<std::string> lines;
  };
  const std::string big(10000, 'm');
  const std::vector<Case> cases = {
      {"identical snapshots",
       [](SnapDifferTest* t) { t->Create("f", "data"); },
       [](SnapDifferTest*) {},
       {}},
      {"a/b created with data",
       [](SnapDifferTest* t) { t->Mkdir("a"); },
       [](SnapDifferTest* t) { t->Create("a/b", "data"); },
       {"2\t{id2:a}\tDIR_S\ta", "2\t{id2:a/b}\tFILE_CMS\ta/b"}},
      {"a/b created empty",
       [](SnapDifferTest* t) { t->Mkdir("a"); },
       [](SnapDifferTest* t) { t->Create("a/b"); },
       {"2\t{id2:a}\tDIR_S\ta", "2\t{id2:a/b}\tFILE_CS\ta/b"}},
      {"directory d created",
       [](SnapDifferTest*) {},
       [](SnapDifferTest* t) { t->Mkdir("d"); },
       {"1\t{id2:d}\tDIR_CS\td"}},
      {"a/b removed",
       [](SnapDifferTest* t) {
         t->Mkdir("a");
         t->Create("a/b", "data");
       },
       [](SnapDifferTest* t) { t->Unlink("a/b"); },
       {"2\t{id1:a}\tDIR_S\ta", "-2\t{id1:a/b}\tFILE_DELETE\ta/b"}},
      {"a renamed to b/c, one link",
       [](SnapDifferTest* t) {
         t->Create("a", "data");
         t->Mkdir("b");
       },
       [](SnapDifferTest* t) { t->Rename("a", "b/c"); },
       {"2\t{id2:b/c}^5^{h2:b/c}\tFILE_RENAME\t.kolm/{id2:b/c}\tb/c",
        "-1\t{id1:a}^5^{h1:a}\tFILE_RENAME\ta\t.kolm/{id1:a}", "3\t{id2:b/c}\tFILE_S\tb/c",
        "2\t{id2:b}\tDIR_S\tb"}},
      {"a directory renamed and written into",
       [](SnapDifferTest* t) {
         t->Mkdir("a");
         t->Create("a/f", "x");
       },
       [](SnapDifferTest* t) {
         t->Rename("a", "z");
         t->Create("z/g", "y");
       },
       {"-1\t{id1:a}^5^{h1:a}\tDIR_RENAME\ta\t.kolm/{id1:a}",
        "1\t{id2:z}^5^{h2:z}\tDIR_RENAME\t.kolm/{id2:z}\tz", "2\t{id2:z}\tDIR_S\tz",
        "2\t{id2:z/g}\tFILE_CMS\tz/g"}},
      {"renamed symbolic link",
       [](SnapDifferTest* t) {
         t->Symlink("s", "t1");
         t->Mkdir("b");
       },
       [](SnapDifferTest* t) { t->Rename("s", "b/s2"); },
       {"-1\t{id1:s}^5^{h1:s}\tSYM_DELETE\ts", "2\t{id2:b/s2}^5^{h2:b/s2}\tSYM_CS\tb/s2\tt1",
        "2\t{id2:b}\tDIR_S\tb"}},
      {"three links, one removed and the data changed",
       [&](SnapDifferTest* t) {
         t->Create("m", big);
         t->Mkdir("a");
         t->Link("m", "a/m2");
         t->Link("m", "a/m3");
       },
       [](SnapDifferTest* t) {
         t->Unlink("a/m3");
         t->Write("m", 10000, "more");
       },
       {"-2\t{id1:m}^5^{h1:a/m3}\tFILE_DELETE\ta/m3", "2\t{id2:m}^5^{h2:m}\tFILE_MS\tm",
        "3\t{id2:m}^5^{h2:a/m2}\tFILE_MS\ta/m2", "2\t{id2:a}\tDIR_S\ta"}},
      {"a second link",
       [](SnapDifferTest* t) { t->Create("f", "abc"); },
       [](SnapDifferTest* t) { t->Link("f", "g"); },
       {"1\t{id2:f}^5^{h2:g}\tFILE_CMS\tg", "2\t{id2:f}^5^{h2:f}\tFILE_S\tf"}},
      {"a new symbolic link with its target",
       [](SnapDifferTest*) {},
       [](SnapDifferTest* t) { t->Symlink("l", "some/where"); },
       {"1\t{id2:l}\tSYM_CS\tl\tsome/where"}},
      {"names and a target with a tab, a line feed, a return and a backslash",
       [](SnapDifferTest*) {},
       [](SnapDifferTest* t) {
         t->Create("t\tab\nx", "1");
         t->Symlink("c\rr\\", "ta\\rg\tet\n");
       },
       {"1\t{id2:t\tab\nx}\tFILE_CMS\tt\\tab\\nx",
        "1\t{id2:c\rr\\}\tSYM_CS\tc\\rr\\\\\tta\\\\rg\\tet\\n"}},
      {"an attribute set",
       [](SnapDifferTest* t) { t->Create("f", "abc"); },
       [](SnapDifferTest* t) { t->SetXattr("f", "user.k", "v"); },
       {"2\t{id2:f}\tFILE_SX\tf"}},
      {"a FIFO renamed: a deletion and a creation, each with its key",
       [](SnapDifferTest* t) { t->Fifo("p"); },
       [](SnapDifferTest* t) { t->Rename("p", "q"); },
       {"-1\t{id1:p}^5^{h1:p}\tDELETE\tp", "1\t{id2:q}^5^{h2:q}\tCS\tq"}},
      {"access counts: a new record and a changed one",
       [](SnapDifferTest* t) {
         t->Create("f");
         t->Create("g", "xyz");
         t->ReadFile("g");
         t->PersistAccessCounts();
       },
       [](SnapDifferTest* t) {
         t->ReadFile("g");
         t->ReadFile("g");
         t->Write("g", 0, "Q");
         t->ReadFile("f");
         t->PersistAccessCounts();
       },
       {"2\t{id2:g}\tFILE_MS\tg", "1\t1152921504606845952^6^{xid2:f}\tACCESS_COUNT\tf\t0\t1\t0\t0",
        "1\t1152921504606845952^6^{xid2:g}\tACCESS_COUNT\tg\t1\t3\t1\t2"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewHandle("case" + std::to_string(n++));
    c.before(this);
    const uint64_t s1 = Snap("s1");
    c.after(this);
    const uint64_t s2 = Snap("s2");
    std::string want = kHeader;
    for (const std::string& l : c.lines) {
      want += Expand(l, s1, s2) + "\n";
    }
    want += kEOF;
    EXPECT_EQ(Page(Ctx(s1, s2)), want);
    // Resuming after the last object gives the trailer alone.
    const Parsed p = Parse(want);
    const KOLMSnapDiffCtx end = p.lines.size() > 2 ? ResumeAt(s1, s2, p.lines.back())
                                                   : Ctx(s1, s2, KOLM_ACCESS_COUNT_OBJ_ID);
    EXPECT_EQ(Page(end), kEOF);
    // Every case also pages and resumes.
    ExpectPagesAndResumes(s1, s2);
  }
}

// A difference of many objects and of every kind, read at every read size
// and resumed from every line: more than one batch of the walk, names that
// move with their directory, a file whose links come and go while its data
// changes (its modification lines come after its new and removed names),
// renamed files, links and FIFOs, and access counts.
TEST_F(SnapDifferTest, EveryPageHoldsWholeLinesAndEveryLineResumes) {
  Mkdir("a");
  Mkdir("b");
  Mkdir("c");
  for (int i = 0; i < 300; i++) {
    Create("a/f" + std::to_string(i), std::string(1 + i % 7, 'a'));
  }
  Create("m", std::string(5000, 'm'));
  for (const char* l : {"a/m1", "b/m2", "b/m3", "c/m4"}) {
    Link("m", l);
  }
  Create("r", "r");
  Symlink("s", "to/s");
  Fifo("p");
  Create("g", "g");
  ReadFile("g");
  PersistAccessCounts();
  const uint64_t s1 = Snap("s1");

  for (int i = 0; i < 300; i += 3) {
    Write("a/f" + std::to_string(i), 0, "changed");
  }
  for (int i = 1; i < 300; i += 10) {
    Unlink("a/f" + std::to_string(i));
  }
  for (int i = 0; i < 250; i++) {
    Create("c/n" + std::to_string(i), i % 2 == 0 ? "n" : "");
  }
  Unlink("b/m2");
  Unlink("c/m4");
  for (const char* l : {"c/m5", "b/m6", "m7"}) {
    Link("m", l);
  }
  Write("m", 5000, "more");
  SetXattr("m", "user.m", "1");
  Rename("a", "z");
  Rename("r", "b/r2");
  Rename("s", "c/s2");
  Rename("p", "q");
  SetXattr("g", "user.k", "v");
  ReadFile("g");
  PersistAccessCounts();
  Mkdir("c/" + std::string(200, 'd'));
  Create("c/" + std::string(200, 'd') + "/" + std::string(250, 'e'), "deep");
  const uint64_t s2 = Snap("s2");

  ExpectPagesAndResumes(s1, s2);
  // The other way round, creations and deletions change places.
  ExpectPagesAndResumes(s2, s1);
}

// Refusals before the sessions open, and failures after, each with its
// status and its "SNAPDIFF: " line; none leaves the snapshot lock held or a
// session open, and none leaves a page.
TEST_F(SnapDifferTest, RefusalsAndFailuresLeaveNothingHeld) {
  Create("f", "x");
  const uint64_t s1 = Snap("s1");
  Write("f", 0, "changed");
  const uint64_t s2 = Snap("s2");
  // A first line longer than a page of 512 bytes can hold.
  const std::string name(255, 'l');
  Symlink(name, std::string(300, 't'));
  const uint64_t s3 = Snap("s3");
  const uint64_t f = Id(s2, "f");
  const uint64_t l = Id(s3, name);
  const uint64_t kNoSnap = 9223372036854775807ull;

  struct Case {
    const char* what;
    KOLMSnapDiffCtx ctx;
    uint64_t readSize;
    TSK_ReturnStatus status;
    const char* line;
  };
  const Case cases[] = {
      {"older id 2^63-1", Ctx(kNoSnap, s2), 4096, TSK_BAD_PARAM, "cannot be read"},
      {"newer id 2^63-1", Ctx(s1, kNoSnap), 4096, TSK_BAD_PARAM, "cannot be read"},
      {"read size 100", Ctx(s1, s2), 100, TSK_BUFFER_TOO_SMALL, "read size is too small"},
      {"read size 511", Ctx(s1, s2), 511, TSK_BUFFER_TOO_SMALL, "read size is too small"},
      {"read size 2 MiB", Ctx(s1, s2), 2 << 20, TSK_BAD_PARAM, "read size is too large"},
      {"read size 1 MiB + 1", Ctx(s1, s2), (1 << 20) + 1, TSK_BAD_PARAM, "read size is too large"},
      {"a snapshot that does not exist", Ctx(s1, 99), 4096, TSK_NOT_FOUND, nullptr},
      {"resumed at a name in neither snapshot", Ctx(s1, s2, f, KEY_DIR_PTR, 0x1234), 4096,
       TSK_NOT_FOUND, "with hash: 0x1234 in both snapshots"},
      {"resumed where the first line does not fit", Ctx(s2, s3, l - 1), 512, TSK_BUFFER_TOO_SMALL,
       "Incoming read size is too small for snapshot diff. Read size 502 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    TSK_ReturnStatus status = TSK_OK;
    EXPECT_EQ(Read(c.ctx, c.readSize, &status), "");
    EXPECT_EQ(status, c.status);
    if (c.line != nullptr) {
      bool found = false;
      for (const std::string& line : LogCapture::Lines()) {
        found |=
            line.find("SNAPDIFF: ") != std::string::npos && line.find(c.line) != std::string::npos;
      }
      EXPECT_TRUE(found) << "no SNAPDIFF line with '" << c.line << "'";
    }
    ExpectReleased();
  }
  // The smallest and the largest read sizes are taken. From the beginning a
  // first line that does not fit is too small as well: the staging lines
  // alone would resume at the beginning again.
  TSK_ReturnStatus status = TSK_OK;
  EXPECT_EQ(Read(Ctx(s2, s3), 512, &status), "");
  EXPECT_EQ(status, TSK_BUFFER_TOO_SMALL);
  EXPECT_EQ(Parse(Read(Ctx(s2, s3), KOLMSnapDiffMaxReadSize, &status)).lines.size(), 3u);
  EXPECT_EQ(status, TSK_OK);
  EXPECT_EQ(Read(Ctx(s1, s2), 512, &status),
            kHeader + Expand("2\t{id2:f}\tFILE_MS\tf\n", s1, s2) + kEOF);
  ExpectReleased();
}

// A snapshot being deleted is refused, by the mark of its open descriptor
// or by the state of its record; the mark gone, it reads again.
TEST_F(SnapDifferTest, MarkedSnapshotsAreRefused) {
  Create("f", "x");
  const uint64_t s1 = Snap("s1");
  Create("g", "y");
  const uint64_t s2 = Snap("s2");
  const uint64_t s3 = Snap("s3");
  VolHandle h1;
  ASSERT_EQ(Open(vol_, s1, &h1), TSK_OK);
  {
    LogCapture log;
    h1.GetSnapDesc()->SetMarkedForDelete(true);
    TSK_ReturnStatus status = TSK_OK;
    EXPECT_EQ(Read(Ctx(s1, s2), 4096, &status), "");
    EXPECT_EQ(status, TSK_NO_SNAPSHOT);
    EXPECT_TRUE(LogCapture::Contains("SNAPDIFF: "));
    // Through a handle on the marked snapshot itself too.
    EXPECT_EQ(Read(Ctx(s1, s2), 4096, &status, &h1), "");
    EXPECT_EQ(status, TSK_NO_SNAPSHOT);
    h1.GetSnapDesc()->SetMarkedForDelete(false);
    ExpectReleased();
  }
  EXPECT_EQ(Parse(Page(Ctx(s1, s2))).trailer, kEOF);
  Close(&h1);

  VolHandle h3;
  ASSERT_EQ(Open(vol_, s3, &h3), TSK_OK);
  ASSERT_EQ(Fiber([&] { return h3.MarkSnapshotForDelete(ZARNUUID{}, false, kNoTag); }), TSK_OK);
  Close(&h3);
  for (const KOLMSnapDiffCtx& ctx : {Ctx(s1, s3), Ctx(s2, s3)}) {
    TSK_ReturnStatus status = TSK_OK;
    EXPECT_EQ(Read(ctx, 4096, &status), "");
    EXPECT_EQ(status, TSK_NO_SNAPSHOT);
    ExpectReleased();
  }
}

// The live snapshot's changes sit in the logical log's caches until a
// write-back; a difference against it sees them all the same.
TEST_F(SnapDifferTest, SeesChangesTheLogHasNotWrittenBack) {
  Create("f", "x");
  const uint64_t s1 = Snap("s1");
  Create("new", "fresh");
  Unlink("f");
  // Still in the log's shared cache, not in the live tree.
  KOLMFSExtentCache::ConcurrentCache& fs = llog()->shared().fs;
  KOLMFSCacheNS::Key live;
  live.volume = vol_;
  live.snapId = 0;
  fs.ReadLock();
  auto it = fs.map().lower_bound(live);
  const bool cached = it != fs.map().end() && it->first.volume == vol_ && it->first.snapId == 0;
  fs.ReadUnlock();
  ASSERT_TRUE(cached) << "the changes were written back already";
  // The live snapshot as the older side: what it has and s1 has not is a
  // deletion, and the other way round.
  const std::string want = kHeader + Expand("1\t{id2:f}\tFILE_CMS\tf\n", 0, s1) +
                           Expand("-1\t{id1:new}\tFILE_DELETE\tnew\n", 0, s1) + kEOF;
  EXPECT_EQ(Page(Ctx(0, s1)), want);
}

// The anti-virus list: each created or changed regular file once, with its
// size in the newer snapshot, an extent-only change included; no deleted
// file, no file in "unlinked", nothing that is not a regular file.
TEST_F(SnapDifferTest, AntiVirusListHasEachCreatedAndChangedFileOnce) {
  Create("grown", std::string(5000, 'g'));
  Create("same", std::string(9000, 's'));
  Create("gone", "g");
  Create("parked", std::string(5 * 4096, 'p'));
  Create("kept", "k");
  Mkdir("d");
  const uint64_t s1 = Snap("s1");

  Write("grown", 5000, std::string(3000, 'G'));
  // Rewritten in place within the modification-time interval: only its
  // extents change.
  server()->param_.mtimeInterval = 1000000;
  Write("same", 4096, "S");
  server()->param_.mtimeInterval = 0;
  Unlink("gone");
  Create("d/new", std::string(100, 'n'));
  Create("empty");
  Mkdir("d/sub");
  Symlink("link", "somewhere");
  Park("parked");
  const uint64_t s2 = Snap("s2");

  // The case is what it says: the stat record of "same" did not change.
  const uint64_t same = Id(s2, "same");
  std::vector<uint8_t> stats[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(InVolumeSession(
                  vol_,
                  [&](Session* s) {
                    KOLMFileSysTreeVal val;
                    const TSK_ReturnStatus st =
                        s->FSLookup(KOLMFileSysTreeKey::Make(same, KEY_STAT, 0), &val);
                    stats[i].assign(val.bytes, val.bytes + KOLMFileSysTreeValStat::kSize);
                    return st;
                  },
                  i == 0 ? s1 : s2),
              TSK_OK);
  }
  ASSERT_EQ(stats[0], stats[1]);

  std::vector<AVScanFile> list;
  ASSERT_EQ(AVList(Ctx(s1, s2), &list), TSK_OK);
  struct Want {
    std::string path;
    uint64_t size;
  };
  const Want want[] = {{"grown", 8000}, {"same", 9000}, {"d/new", 100}, {"empty", 0}};
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); i++) {
    EXPECT_EQ(list[i].objId, Id(s2, want[i].path)) << want[i].path;
    EXPECT_EQ(list[i].size, want[i].size) << want[i].path;
  }
  ExpectReleased();
  // A list is appended to.
  ASSERT_EQ(AVList(Ctx(s1, s2), &list), TSK_OK);
  EXPECT_EQ(list.size(), 2 * std::size(want));
}

}  // namespace
