// Namespace changes decoded from the input, made between two snapshots of a
// fresh volume of a scratch store, and the difference of the two read page
// by page with read sizes of 512, 4096 and 65536 bytes: every page fits its
// read size, holds only whole lines of tab-separated fields and ends with
// the "EOB" trailer, the last with "EOF"; every line's position names a
// resume point the parser takes; the lines are the same for every read
// size, and a read resumed from any line's position gives the lines after
// it. Any violation aborts.
//
// Input: a sequence of changes, three bytes each: the operation, then the
// bytes that pick its directory, name, second place and size.
//
// KOLM_SNAPDIFF_FUZZ_VERBOSE=1 shows the server's log.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_util.h"
#include "kolm/fs/attr.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/volume/snap_differ.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"

namespace {

constexpr int kManager = 1;
constexpr uint16_t kNoTag = 0xffff;
// At three bytes a change, at most the first 144 bytes of an input matter; the rest is ignored.
constexpr size_t kMaxChanges = 48;
// The first size gives the reference lines in RunInput, and the resumed reads index this table
// with i % 3, so it has to keep three entries.
constexpr uint64_t kReadSizes[] = {512, 4096, 65536};
// Resumed reads per input, spread over its lines.
constexpr size_t kMaxResumes = 24;

// Lives for the whole run: one store and one server serve all inputs, and the volume counter keeps
// the names apart (fuzz0, fuzz1 and so on). The server is owned through a plain pointer that
// StopServer deletes.
struct State {
  KOLMPlatform platform;
  std::unique_ptr<KOLMManager> manager;
  KOLMServer* server = nullptr;
  std::string top;
  uint64_t volumes = 0;
};

State* g = nullptr;

// Paths from the root, "" being the root itself. Base() does not make "b/d"; it exists only after
// a change puts it there, as the bytes 1, 27, 0 do: 27 % 5 picks "b" and 27 / 8 picks "d".
const char* const kDirs[] = {"", "a", "b", "a/c", "b/d"};
// The last three names hold a tab, a newline and a backslash. Written raw, a tab or newline would
// split a line of the difference in the wrong place.
const char* const kNames[] = {"a", "b", "c", "d", "f", "tab\tname", "new\nline", "back\\slash"};
const char* const kTargets[] = {"t", "a/f", "odd\ttarget", ""};

void Fail(const char* what) {
  fprintf(stderr, "snap_diff_page_fuzz: %s\n", what);
  abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

void QuietLog(int, const char*) {}

template <typename F>
void OnFiber(F fn) {
  // Join waits for the fiber to end, so callers may capture their locals by reference and read
  // results such as a status right afterwards.
  KOLMFiber_CreateOn(kManager, std::move(fn), "snapdiff-fuzz")->Join();
}

void RemoveScratch() { KOLMFuzzRemoveTree(g->top); }

KOLMParam StoreParam() {
  KOLMParam p;
  KOLMFuzzStoreParam(g->top, &p);
  return p;
}

void StopServer() {
  if (g->server == nullptr) {
    return;
  }
  OnFiber([] {
    g->server->Stop();
    delete g->server;
  });
  g->server = nullptr;
}

void SetUp() {
  TSK_ReturnStatus status =
      KOLMFuzzStartManager(&g->manager, &g->platform, [](auto fn) { OnFiber(std::move(fn)); });
  if (status != TSK_OK) {
    Fail("manager");
  }
  OnFiber([&] {
    status = KOLMFuzzFormatAndStart(g->manager.get(), StoreParam(), StoreParam(), &g->server);
    if (status != TSK_OK) {
      return;
    }
    // Nothing runs in the background while an input does.
    g->server->StopAsyncTasks(false);
    g->server->CloseVolume();
  });
  if (status != TSK_OK) {
    Fail("store");
  }
}

// ---- the changes, through the volume handle; any may fail ----

struct Changer {
  // Borrowed from RunInput, which keeps the handle open for as long as changes are applied.
  VolHandle* h;

  // The object at `path` (0: none).
  uint64_t Find(const std::string& path) {
    if (path.empty()) {
      return KOLM_ROOT_OBJ_ID;
    }
    // Goes down one component at a time: "a/c" looks up "a" under the root, then "c" under the
    // object found. A failed lookup at either step gives 0, which Apply takes as a missing
    // directory.
    uint64_t cur = KOLM_ROOT_OBJ_ID;
    size_t from = 0;
    for (;;) {
      const size_t slash = path.find('/', from);
      const std::string part = path.substr(from, slash == std::string::npos ? slash : slash - from);
      uint64_t next = 0;
      uint32_t qid = 0;
      if (h->Lookup(cur, part.c_str(), ZARNUUID{}, false, kNoTag, &next, &qid) != TSK_OK) {
        return 0;
      }
      cur = next;
      if (slash == std::string::npos) {
        return cur;
      }
      from = slash + 1;
    }
  }

  void Write(uint64_t id, uint64_t offset, uint64_t length, uint8_t fill) {
    std::string data(length, static_cast<char>(fill));
    KOLMFileIOInfo io;
    io.offset = offset;
    io.length = data.size();
    io.buffer = data.data();
    h->Write(id, &io, false, false);
  }

  // One byte picks both a directory and a name, x for the first place and y for the second: the
  // remainder by 5 gives the directory, the quotient by 8 the name. Operations without a second
  // place use y for a size, a target or an attribute. Results are ignored, since a refused change
  // is a valid input too.
  void Apply(uint8_t op, uint8_t x, uint8_t y) {
    const uint64_t dir = Find(kDirs[x % std::size(kDirs)]);
    const char* name = kNames[(x / 8) % std::size(kNames)];
    const uint64_t dir2 = Find(kDirs[y % std::size(kDirs)]);
    const char* name2 = kNames[(y / 8) % std::size(kNames)];
    if (dir == 0) {
      return;
    }
    uint64_t id = 0;
    uint32_t qid = 0;
    // The lookup also fills qid, which the cases below use to tell directories from other objects.
    // Operations on an existing object do nothing when the name is not there.
    const bool found =
        h->Lookup(dir, name, ZARNUUID{}, false, kNoTag, &id, &qid) == TSK_OK && id != 0;
    uint64_t newId = 0;
    uint64_t inode = 0;
    switch (op % 12) {
      case 0:
        h->CreateFile(dir, name, 0, 0, 0100644, ZARNUUID{}, false, kNoTag, &newId, &inode);
        break;
      case 1:
        h->CreateDir(dir, name, 0, 0, 040755, ZARNUUID{}, false, kNoTag, &newId, &inode);
        break;
      case 2:
        h->SymlinkCreate(dir, name, kTargets[y % std::size(kTargets)], 0, 0, ZARNUUID{}, false,
                         kNoTag, &newId, &inode);
        break;
      case 3:
        if (found) {
          // Embedded, one block, several blocks.
          static const uint64_t kLengths[] = {1, 100, 407, 1000, 5000, 20000};
          // For y = 22 the offset is (22 % 4) * 300 = 600 and the length is entry 22 / 4 = 5, so
          // 20000 bytes. The offset may lie past the end of a short file.
          Write(id, (y % 4) * 300, kLengths[(y / 4) % std::size(kLengths)], y);
        }
        break;
      case 4:
        if (found) {
          P9ObjectAttr attr{};
          // Ranges from 0 to 24735 bytes, so the same operation can empty, shorten or extend a
          // file.
          attr.size = static_cast<uint64_t>(y) * 97;
          h->SetAttr(id, attr, KOLM_SETATTR_SIZE, false);
        }
        break;
      case 5:
        if (found && qid != KOLM_QID_DIR) {
          h->DeleteFile(dir, id, name);
        }
        break;
      case 6:
        if (found && qid == KOLM_QID_DIR) {
          h->DeleteDir(dir, id, name);
        }
        break;
      case 7:
        if (found && dir2 != 0) {
          // Source and target may be the same place, or the target may lie below the source: the
          // bytes 7, 0, 3 ask for "a" to become "a/c/a".
          h->Rename(dir, name, dir2, name2, ZARNUUID{}, false, kNoTag);
        }
        break;
      case 8:
        if (found && dir2 != 0 && qid != KOLM_QID_DIR) {
          h->Link(dir2, name2, id, ZARNUUID{}, false, kNoTag);
        }
        break;
      case 9:
        if (found) {
          h->XattrSet(id, y % 2 == 0 ? "user.a" : "user.b", std::string(1 + y % 50, 'v'));
        }
        break;
      case 10:
        if (found) {
          h->XattrDelete(id, y % 2 == 0 ? "user.a" : "user.b");
        }
        break;
      default:
        if (found && qid != KOLM_QID_DIR) {
          char buf[512];
          KOLMFileIOInfo io;
          io.offset = 0;
          io.length = sizeof buf;
          io.buffer = buf;
          uint64_t got = 0;
          h->Read(id, &io, &got, false, false, false);
        }
        break;
    }
  }

  // A small tree of every kind before the first snapshot.
  void Base() {
    uint64_t id = 0;
    uint64_t inode = 0;
    uint64_t a = 0;
    uint64_t b = 0;
    h->CreateDir(KOLM_ROOT_OBJ_ID, "a", 0, 0, 040755, ZARNUUID{}, false, kNoTag, &a, &inode);
    h->CreateDir(KOLM_ROOT_OBJ_ID, "b", 0, 0, 040755, ZARNUUID{}, false, kNoTag, &b, &inode);
    h->CreateDir(a, "c", 0, 0, 040755, ZARNUUID{}, false, kNoTag, &id, &inode);
    const struct {
      uint64_t dir;
      const char* name;
      uint64_t size;
    } files[] = {{KOLM_ROOT_OBJ_ID, "f", 100}, {a, "f", 9000}, {b, "f", 1000}, {b, "c", 0}};
    for (const auto& f : files) {
      if (h->CreateFile(f.dir, f.name, 0, 0, 0100644, ZARNUUID{}, false, kNoTag, &id, &inode) ==
              TSK_OK &&
          f.size > 0) {
        Write(id, 0, f.size, 'b');
      }
    }
    // Here id still holds the last file of the table, b/c, so "b/a" becomes a second name of it.
    // Reordering the table changes what is linked.
    h->Link(b, "a", id, ZARNUUID{}, false, kNoTag);
    h->SymlinkCreate(a, "a", "t", 0, 0, ZARNUUID{}, false, kNoTag, &id, &inode);
    h->XattrSet(a, "user.a", "value");
  }
};

// ---- reading the difference ----

std::vector<std::string> Split(const std::string& text, char sep) {
  // Empty parts are kept, so n separators give n + 1 parts and an empty text gives one empty part.
  // Callers can therefore take the first or last part without a check.
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(sep, from);
    out.push_back(text.substr(from, at == std::string::npos ? at : at - from));
    if (at == std::string::npos) {
      return out;
    }
    from = at + 1;
  }
}

bool Digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

struct Reader {
  VolHandle* h;
  ZARNUUID volume;
  std::string prefix;  // "<s1>^<s2>^"

  // The lines from `position` on, checked page by page.
  std::vector<std::string> ReadAll(const std::string& position, uint64_t readSize) {
    std::vector<std::string> lines;
    std::string pos = position;
    for (int pages = 0;; pages++) {
      Check(pages < 100000, "no end");
      // The context and the differ are new for every page, so the position text is all that
      // carries over from one page to the next, as it would be for a client that comes back later.
      KOLMSnapDiffCtx ctx;
      const std::string name = prefix + pos;
      Check(KOLMParseDiffArgs(g->server, volume, name.c_str(), &ctx, true),
            "a position that does not parse");
      KOLMSnapshotDiffer differ(g->server, *h, readSize);
      Check(differ.ReadSnapDiff(ctx) == TSK_OK, "a read that fails");
      const std::string& page = differ.page();
      Check(!page.empty() && page.size() <= readSize, "a page larger than its read size");
      Check(page.back() == '\n', "a page that ends inside a line");
      // The final newline is cut off first; otherwise Split would return an empty last part and
      // that would be taken for the trailer.
      std::vector<std::string> got = Split(page.substr(0, page.size() - 1), '\n');
      const std::string trailer = got.back();
      got.pop_back();
      Check(trailer == "513\t0\tEOB" || trailer == "513\t0\tEOF", "a page without its trailer");
      for (const std::string& line : got) {
        const std::vector<std::string> f = Split(line, '\t');
        Check(f.size() >= 4, "a line of fewer than four fields");
        // A depth may be negative, as in "-513". For an empty field, f[0][0] reads the string's
        // terminating NUL, and Digits then refuses the field.
        Check(Digits(f[0][0] == '-' ? f[0].substr(1) : f[0]), "a depth that is no number");
        const std::vector<std::string> p = Split(f[1], '^');
        // Two forms pass: a plain number, or three parts such as "12^5^x" with 5 or 6 in the
        // middle. The third part is not examined here.
        Check((p.size() == 1 || (p.size() == 3 && (p[1] == "5" || p[1] == "6"))) && Digits(p[0]),
              "a position of another form");
      }
      lines.insert(lines.end(), got.begin(), got.end());
      if (trailer == "513\t0\tEOF") {
        return lines;
      }
      // The next read starts from the last line's position, so a cut page must have at least one
      // line to go on from.
      Check(!got.empty(), "a cut page without lines");
      pos = Split(got.back(), '\t')[1];
      // Position 0 is the start of the difference; going on from it would fetch the same page
      // again without end.
      Check(pos != "0", "a cut page of only the staging lines");
    }
  }
};

// Works on a volume of its own, made and deleted here, so the outcome does not depend on changes
// from earlier inputs.
void RunInput(const uint8_t* data, size_t size) {
  VolLib* lib = g->server->GetVolLib();
  KOLMVolumeConfig config;
  config.name = "fuzz" + std::to_string(g->volumes++);
  ZARNUUID volume;
  Check(lib->Create(config, &volume) == TSK_OK, "volume");
  VolHandle live;
  KOLMVolLocator locator;
  locator.volUUID = volume;
  Check(lib->Open(&locator, &live) == TSK_OK, "open");
  Changer changer{&live};
  changer.Base();
  uint64_t s1 = 0;
  uint64_t s2 = 0;
  g->server->FlushAccessCountUpdate(volume);
  Check(live.Snapshot("s1", &s1) == TSK_OK, "first snapshot");
  // Takes whole triples only: 7 bytes give two changes and the last byte is dropped. Adding to i
  // rather than subtracting from size keeps an empty input from wrapping around.
  for (size_t i = 0; i + 2 < size && i / 3 < kMaxChanges; i += 3) {
    changer.Apply(data[i], data[i + 1], data[i + 2]);
  }
  g->server->FlushAccessCountUpdate(volume);
  Check(live.Snapshot("s2", &s2) == TSK_OK, "second snapshot");

  Reader reader{&live, volume, std::to_string(s1) + "^" + std::to_string(s2) + "^"};
  std::vector<std::string> all;
  for (const uint64_t readSize : kReadSizes) {
    const std::vector<std::string> lines = reader.ReadAll("0", readSize);
    Check(lines.size() >= 2 && lines[0] == "-513\t0\tDIR_C\t.kolm/" &&
              lines[1] == "513\t0\tDIR_DELETE\t.kolm/",
          "a first page without the staging lines");
    if (readSize == kReadSizes[0]) {
      // The first read size sets the reference; the larger sizes are compared with it.
      all = lines;
    }
    Check(lines == all, "lines that differ between read sizes");
  }
  const size_t step = std::max<size_t>(1, all.size() / kMaxResumes);
  // Starts after the two staging lines, whose position 0 would restart the whole read instead of
  // resuming it.
  for (size_t i = 2; i < all.size(); i += step) {
    // Empty for the last line, where the resumed read must return just the "EOF" trailer.
    // Neighbouring lines that shared a position would fail here, as one position cannot give two
    // different rests.
    const std::vector<std::string> rest(all.begin() + static_cast<ptrdiff_t>(i) + 1, all.end());
    Check(reader.ReadAll(Split(all[i], '\t')[1], kReadSizes[i % 3]) == rest,
          "a resumed read that does not give the lines after its position");
  }
  live.Close();
  // The store outlives the input, so without these deletions every input would leave a volume and
  // two snapshots behind.
  for (const uint64_t snap : {s2, s1}) {
    Check(lib->DeleteSnapshot(volume, snap, ZARNUUID{}, false, kNoTag) == TSK_OK,
          "snapshot deletion");
  }
  Check(lib->Delete(volume, ZARNUUID{}, false, kNoTag) == TSK_OK, "volume deletion");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new State;
  if (getenv("KOLM_SNAPDIFF_FUZZ_VERBOSE") == nullptr) {
    Log_InitWithCustomInt(QuietLog);
  }
  // Has to be set before SetUp, because StoreParam builds the store's parameters from it.
  g->top = KOLMFuzzScratchDir("/tmp/kolm-snap-diff-page-fuzz-XXXXXX");
  if (g->top.empty()) {
    Fail("mkdtemp");
  }
  atexit(RemoveScratch);
  if (!KOLMFuzzStartFibersOnThread()) {
    Fail("fiber runtime");
  }
  SetUp();
  // Exit handlers run in reverse order of registration, so the server stops before RemoveScratch
  // deletes the files under it.
  atexit(StopServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OnFiber([&] { RunInput(data, size); });
  return 0;
}
