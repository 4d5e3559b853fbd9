// Arbitrary bytes as a clone-difference archive imported into a fresh clone
// of a scratch store's snapshot. The store is made once, in the lite
// reference mode kolmd uses (KOLM_ARCHIVE_IMPORT_FUZZ_COUNTED=1 keeps the
// counted one): a volume with a small tree of every kind and snapshots s1
// and s2 of it (s2: s1 changed every way). Each input is written into the
// live file "in" of that volume, its all-zero blocks left as holes (so a
// zero block of the data region is a hole the import must refuse); a new
// clone of s1 is made, the archive imported into it, and the clone deleted
// again. An import that succeeds leaves a tree that passes the file-system
// tree check; one that fails leaves the clone's records and counters as
// they were and no staging volume. After an input that passes the archive
// check from memory the whole store must pass the store check once the
// clone is gone. Any violation aborts.
//
// An input that passes the check is also written into a second file,
// "again", and imported from there into the clone after a first import that
// succeeded; its file data then replaces blocks the first archive lent to
// the clone (KOLM_ARCHIVE_IMPORT_FUZZ_REIMPORT=0 leaves this out).
//
// -dump_seeds=<dir> writes the seed archives (a valid s1 -> s2 archive, the
// archive of identical snapshots, and one per kind of damage) into <dir> and
// exits. KOLM_ARCHIVE_IMPORT_FUZZ_VERBOSE=1 shows the server's log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_util.h"
#include "kolm/fs/attr.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fsck/fsck.h"
#include "kolm/hostlib/platform.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"

namespace {

using Key = KOLMFileSysTreeKey;
using Session = KOLMLogical::Session;

constexpr int kManager = 1;
constexpr uint16_t kNoTag = 0xffff;
constexpr uint64_t kBlk = 4096;
// Inputs past this size are cut: the store stays small.
constexpr size_t kMaxInput = 4u << 20;

struct State {
  KOLMPlatform platform;
  std::unique_ptr<KOLMManager> manager;
  KOLMServer* server = nullptr;
  std::string top;
  ZARNUUID volume;
  VolHandle live;
  uint64_t s1 = 0;
  uint64_t s2 = 0;
  uint64_t clones = 0;
  std::string valid;  // the archive of s1 -> s2
  std::string same;   // the archive of s1 -> s1
  bool reimport = false;
};

State* g = nullptr;

void Fail(const char* what) {
  fprintf(stderr, "archive_import_fuzz: %s\n", what);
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
  KOLMFiber_CreateOn(kManager, std::move(fn), "archive-import-fuzz")->Join();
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
    g->live.Close();
    g->server->Stop();
    delete g->server;
  });
  g->server = nullptr;
}

// ---- the live tree, through the handle ----

uint64_t Lookup(uint64_t dir, const char* name) {
  uint64_t id = 0;
  uint32_t qid = 0;
  return g->live.Lookup(dir, name, ZARNUUID{}, false, kNoTag, &id, &qid) == TSK_OK ? id : 0;
}

uint64_t Create(uint64_t dir, const char* name) {
  uint64_t id = 0;
  uint64_t inode = 0;
  Check(g->live.CreateFile(dir, name, 0, 0, 0100644, ZARNUUID{}, false, kNoTag, &id, &inode) ==
            TSK_OK,
        "create");
  return id;
}

uint64_t Mkdir(uint64_t dir, const char* name) {
  uint64_t id = 0;
  uint64_t inode = 0;
  Check(
      g->live.CreateDir(dir, name, 0, 0, 040755, ZARNUUID{}, false, kNoTag, &id, &inode) == TSK_OK,
      "mkdir");
  return id;
}

void Write(uint64_t id, uint64_t offset, const std::string& data) {
  std::string copy = data;
  KOLMFileIOInfo io;
  io.offset = offset;
  io.length = copy.size();
  io.buffer = copy.data();
  Check(g->live.Write(id, &io, false, false) == TSK_OK, "write");
}

void Truncate(uint64_t id, uint64_t size) {
  P9ObjectAttr attr{};
  attr.size = size;
  Check(g->live.SetAttr(id, attr, KOLM_SETATTR_SIZE, false) == TSK_OK, "truncate");
}

std::string ReadAll(uint64_t id, uint64_t size) {
  std::string out(size, '\0');
  uint64_t at = 0;
  while (at < size) {
    KOLMFileIOInfo io;
    io.offset = at;
    io.length = std::min<uint64_t>(size - at, 1u << 20);
    io.buffer = out.data() + at;
    uint64_t got = 0;
    Check(g->live.Read(id, &io, &got, false, false, false) == TSK_OK && got > 0, "read");
    at += got;
  }
  return out;
}

// The archive `name` of the live root, exported from -> to, read back.
std::string ExportToString(const char* name, uint64_t from, uint64_t to) {
  Check(
      g->live.ExportSnapshot(KOLM_ROOT_OBJ_ID, name, {g->volume, from}, {g->volume, to}) == TSK_OK,
      "export");
  const uint64_t id = Lookup(KOLM_ROOT_OBJ_ID, name);
  Check(id != 0, "exported file");
  P9ObjectAttr attr{};
  KOLMObjType type{};
  uint64_t inode = 0;
  Check(g->live.GetAttr(id, &attr, &type, &inode) == TSK_OK, "archive size");
  return ReadAll(id, attr.size);
}

// s1: directories, embedded, one-extent and many-extent files, a hard and
// a symbolic link, an attribute; s2: s1 written, cut, removed, renamed and
// grown.
void MakeSnapshots() {
  const uint64_t root = KOLM_ROOT_OBJ_ID;
  const uint64_t a = Mkdir(root, "a");
  const uint64_t b = Mkdir(root, "b");
  const uint64_t small = Create(root, "small");
  Write(small, 0, "tiny");
  const uint64_t one = Create(a, "one");
  Write(one, 0, std::string(2 * kBlk, '1'));
  const uint64_t gone = Create(b, "gone");
  Write(gone, 0, std::string(3 * kBlk, 'g'));
  const uint64_t shrink = Create(root, "shrink");
  Write(shrink, 0, std::string(5 * kBlk, 's'));
  Check(g->live.Link(b, "hard", one, ZARNUUID{}, false, kNoTag) == TSK_OK, "link");
  uint64_t id = 0;
  uint64_t inode = 0;
  Check(g->live.SymlinkCreate(a, "sym", "one", 0, 0, ZARNUUID{}, false, kNoTag, &id, &inode) ==
            TSK_OK,
        "symlink");
  Check(g->live.XattrSet(small, "user.a", "value") == TSK_OK, "xattr");
  g->server->FlushAccessCountUpdate(g->volume);
  Check(g->live.Snapshot("s1", &g->s1) == TSK_OK, "first snapshot");

  Check(g->live.DeleteFile(b, gone, "gone") == TSK_OK, "unlink");
  Write(one, kBlk, std::string(kBlk, 'O'));
  Truncate(shrink, kBlk + 7);
  const uint64_t many = Create(a, "many");
  for (uint64_t blk : {0, 4, 9}) {
    Write(many, blk * kBlk, std::string(kBlk, static_cast<char>('a' + blk)));
  }
  const uint64_t embedded = Create(b, "embedded");
  Write(embedded, 0, "embedded bytes");
  Create(b, "empty");
  Mkdir(b, "sub");
  Check(g->live.Rename(root, "small", b, "small", ZARNUUID{}, false, kNoTag) == TSK_OK, "rename");
  Check(g->live.XattrSet(one, "user.b", std::string(40, 'x')) == TSK_OK, "xattr");
  g->server->FlushAccessCountUpdate(g->volume);
  Check(g->live.Snapshot("s2", &g->s2) == TSK_OK, "second snapshot");
  g->valid = ExportToString("valid", g->s1, g->s2);
  g->same = ExportToString("same", g->s1, g->s1);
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
    if (getenv("KOLM_ARCHIVE_IMPORT_FUZZ_COUNTED") == nullptr) {
      g->server->SetCachedFeatureBits(KOLMFeatureRefTreeLite);
    }
    VolLib* lib = g->server->GetVolLib();
    KOLMVolumeConfig config;
    config.name = "src";
    status = lib->Create(config, &g->volume);
    if (status != TSK_OK) {
      return;
    }
    KOLMVolLocator locator;
    locator.volUUID = g->volume;
    status = lib->Open(&locator, &g->live);
    if (status == TSK_OK) {
      MakeSnapshots();
      Create(KOLM_ROOT_OBJ_ID, "in");
      Create(KOLM_ROOT_OBJ_ID, "again");
    }
  });
  if (status != TSK_OK) {
    Fail("store");
  }
}

// ---- what an import may change ----

uint64_t Fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) {
    h = (h ^ p[i]) * 0x100000001b3ull;
  }
  return h;
}

// The clone's records and counters, hashed. Its tree's address and shared
// block count are left out: making the staging copy moves the target onto a
// clone of its own tree, all of it counted as shared, and a refusal after
// that does not move it back.
uint64_t Digest(const ZARNUUID& clone) {
  uint64_t h = 0xcbf29ce484222325ull;
  Session s;
  TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxnAtSnap(g->server, clone, 0, &s, 0);
  if (st == TSK_OK) {
    KOLMVolSnapTreeValSnapInfo info;
    st = KOLMVolSnapTreeNS::VolSnapView(&s).LookupSnapshot(clone, 0, &info);
    const uint64_t words[] = {static_cast<uint64_t>(info.numBlks),
                              static_cast<uint64_t>(info.numObjs), info.nextObjId};
    h = Fnv(h, words, sizeof words);
  }
  if (st == TSK_OK) {
    KOLMFSExtentCache::StackedIterator it;
    st = s.FSScan(Key::Make(0, 0, 0), Key::Make(Key::kMaxObjId, 0xf, ~uint64_t{0}), &it);
    while (st == TSK_OK && !it.AtEnd()) {
      const auto& cur = it.Current();
      h = Fnv(h, cur.start.bytes, sizeof cur.start.bytes);
      h = Fnv(h, cur.value.bytes, KOLMArchiveValueLength(cur.start, cur.value));
      st = it.Step();
    }
  }
  Check(s.End(st) == TSK_OK, "clone scan");
  return h;
}

size_t StagingVolumes() {
  size_t n = 0;
  Session s;
  TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxnAtSnap(g->server, g->volume, 0, &s, 0);
  if (st == TSK_OK) {
    KOLMVolSnapTreeNS::VolumeIterator it;
    st = KOLMVolSnapTreeNS::VolSnapView(&s).ScanVolumes(&it);
    while (st == TSK_OK && !it.AtEnd()) {
      const KOLMVolSnapInterval& cur = it.Current();
      KOLMVolSnapTreeValVolInfo info;
      if (cur.defined() && !cur.start.snapshot() &&
          KOLMVolSnapTreeValVolInfo::Decode(cur.value, &info) == TSK_OK &&
          KOLMVolume::IsImportStaging(info)) {
        n++;
      }
      st = it.Advance();
    }
  }
  Check(s.End(st) == TSK_OK, "volume scan");
  return n;
}

std::string TreeFindings(const ZARNUUID& clone) {
  std::string findings;
  Session s;
  TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxnAtSnap(g->server, clone, 0, &s, 0);
  if (st == TSK_OK) {
    st = KOLMFsckSnapTree(g->server, &s, clone, 0, &findings);
  }
  Check(s.End(st) == TSK_OK, "tree check");
  return findings;
}

// The input as the bytes of the live file `name`; blocks of zeros stay holes.
void PutArchive(const char* name, const uint8_t* data, size_t size) {
  const uint64_t id = Lookup(KOLM_ROOT_OBJ_ID, name);
  Check(id != 0, "archive file");
  Truncate(id, 0);
  static const std::string zeros(kBlk, '\0');
  for (size_t at = 0; at < size; at += kBlk) {
    const size_t n = std::min<size_t>(kBlk, size - at);
    if (memcmp(data + at, zeros.data(), n) != 0) {
      Write(id, at, std::string(reinterpret_cast<const char*>(data) + at, n));
    }
  }
  Truncate(id, size);
}

// Whether the bytes pass the archive check from memory (every block mapped).
bool PassesCheck(const uint8_t* data, size_t size) {
  KOLMSequentialReaderWriterNS::BufReader reader(data, size);
  KOLMArchiveContents c;
  return KOLMArchiveCheck(&reader, size, 12, {}, &c, nullptr, false) == TSK_OK;
}

// Imports the archive file `name` into `clone`: TSK_OK with a tree that
// passes its check, or a refusal that left the clone as it was; never a
// staging volume left.
TSK_ReturnStatus ImportInto(const char* name, const ZARNUUID& clone) {
  const uint64_t before = Digest(clone);
  const TSK_ReturnStatus status =
      g->live.ImportExoClone(Lookup(KOLM_ROOT_OBJ_ID, name), {clone, 0});
  if (status == TSK_OK) {
    const std::string findings = TreeFindings(clone);
    if (!findings.empty()) {
      fprintf(stderr, "archive_import_fuzz: imported tree check:\n%s\n", findings.c_str());
      Fail("an imported tree that fails its check");
    }
  } else {
    Check(Digest(clone) == before, "a refused import that changed the clone");
  }
  Check(StagingVolumes() == 0, "a staging volume left behind");
  return status;
}

void CheckStore() {
  std::ostringstream out;
  KOLMFsckNS::Params params;
  params.server = g->server;
  params.out = &out;
  const TSK_ReturnStatus status = KOLMFsck(&params);
  // The check starts the background tasks again when it ends.
  g->server->StopAsyncTasks(false);
  if (status != TSK_OK) {
    fprintf(stderr, "archive_import_fuzz: store check:\n%s\n", params.errors.c_str());
    Fail("a store that fails its check after an import");
  }
}

void RunInput(const uint8_t* data, size_t size) {
  size = std::min(size, kMaxInput);
  PutArchive("in", data, size);
  const bool checked = PassesCheck(data, size);
  if (checked && g->reimport) {
    PutArchive("again", data, size);
  }
  VolLib* lib = g->server->GetVolLib();
  ZARNUUID clone;
  KOLMUUIDGen(&clone);
  const std::string name = "c" + std::to_string(g->clones++);
  Check(KOLMVolume::CloneVolume(g->server, g->volume, g->s1, name, clone) == TSK_OK, "clone");
  if (ImportInto("in", clone) == TSK_OK && checked && g->reimport) {
    (void)ImportInto("again", clone);
  }
  Check(lib->Delete(clone, ZARNUUID{}, false, kNoTag) == TSK_OK, "clone deletion");
  if (checked) {
    CheckStore();
  }
}

// ---- seeds ----

class StringWriter : public KOLMSequentialReaderWriterNS::Writer {
 public:
  TSK_ReturnStatus Write(const void* data, uint64_t length, uint64_t* written) override {
    bytes.append(static_cast<const char*>(data), length);
    if (written != nullptr) {
      *written = length;
    }
    return TSK_OK;
  }
  std::string bytes;
};

// An archive put together again from its parts, with the damage given.
struct Build {
  std::vector<KOLMArchiveEntry> entries;
  KOLMVolSnapTreeValSnapInfo snapshot;
  std::string data;        // the data region
  uint64_t dataFirst = 0;  // its first block in the source archive
  // Applied to each encoded entry (index, bytes).
  std::function<void(size_t, std::string*)> patchEntry;
  std::function<void(KOLMArchiveHeader*)> patchHeader;
  bool header = true;
  bool headerSecond = false;
  int snapEntries = 1;
  bool end = true;

  std::string EncodeEntries(uint64_t dataFirstNow) const {
    std::string out;
    for (size_t i = 0; i < entries.size(); i++) {
      KOLMFileSysInterval in = entries[i].interval;
      using W = KOLMFileSysRcrdWord0;
      if (in.defined() && W::IsExtent(in.start, in.value) && W::Pblk(in.value) >= dataFirst) {
        in.value = KOLMArchiveExtentValue(W::Nblks(in.value),
                                          W::Pblk(in.value) - dataFirst + dataFirstNow);
      }
      StringWriter w;
      Check(KOLMArchiveEncodeFsEntry(&w, {entries[i].volume, entries[i].snapId}, in) == TSK_OK,
            "seed entry");
      if (patchEntry) {
        patchEntry(i, &w.bytes);
      }
      out += w.bytes;
    }
    return out;
  }

  std::string Bytes() const {
    StringWriter tail;
    for (int i = 0; i < snapEntries; i++) {
      Check(KOLMArchiveEncodeSnapEntry(&tail, snapshot) == TSK_OK, "seed snapshot entry");
    }
    if (end) {
      Check(KOLMArchiveEncodeEnd(&tail) == TSK_OK, "seed end");
    }
    std::string body = EncodeEntries(dataFirst);
    const uint64_t metadataSize = KOLMArchiveHeaderSize + body.size() + tail.bytes.size();
    const uint64_t dataOffset = KOLMArchiveDataOffset(metadataSize, 12);
    if (dataOffset / kBlk != dataFirst) {
      body = EncodeEntries(dataOffset / kBlk);
    }
    KOLMArchiveHeader h{metadataSize, dataOffset, data.size()};
    if (patchHeader) {
      patchHeader(&h);
    }
    StringWriter head;
    Check(KOLMArchiveEncodeHeader(&head, h) == TSK_OK, "seed header");
    std::string out;
    if (!header) {
      out = body;
    } else if (headerSecond) {
      const size_t first = entries.empty() ? 0 : KOLMArchiveFsEntrySize(entries[0].interval);
      out = body.substr(0, first) + head.bytes + body.substr(first);
    } else {
      out = head.bytes + body;
    }
    out += tail.bytes;
    out.resize(std::max<size_t>(out.size(), dataOffset), '\0');
    return out + data;
  }
};

// The first entry of the archive for which `pick` holds.
size_t Find(const Build& b, const std::function<bool(const KOLMFileSysInterval&)>& pick) {
  for (size_t i = 0; i < b.entries.size(); i++) {
    if (pick(b.entries[i].interval)) {
      return i;
    }
  }
  Fail("no entry for a seed");
  return 0;
}

void SetLE16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xff);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

uint16_t LE16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// An entry's value cut or grown by `delta` bytes, its length field with it.
void Resize(std::string* e, int delta) {
  constexpr size_t kLenAt = KOLMArchiveFsEntryFixedSize - 2;
  const uint16_t length = LE16(*e, kLenAt);
  SetLE16(e, kLenAt, static_cast<uint16_t>(length + delta));
  e->resize(e->size() + delta, '\0');
}

std::string CheckText(const std::string& bytes) {
  KOLMSequentialReaderWriterNS::BufReader reader(bytes.data(), bytes.size());
  KOLMArchiveContents c;
  std::string reason;
  const TSK_ReturnStatus st = KOLMArchiveCheck(&reader, bytes.size(), 12, {}, &c, &reason);
  return st == TSK_OK ? "passes the check" : reason.empty() ? TSK_ReturnStatusToString(st) : reason;
}

void DumpSeeds(const std::string& dir) {
  KOLMSequentialReaderWriterNS::BufReader reader(g->valid.data(), g->valid.size());
  KOLMArchiveContents c;
  Check(KOLMArchiveCheck(&reader, g->valid.size(), 12, {}, &c) == TSK_OK, "the valid archive");
  Build base;
  base.entries = c.entries;
  base.snapshot = c.snapshot;
  base.data = g->valid.substr(c.header.dataOffset);
  base.dataFirst = c.header.dataOffset / kBlk;
  Check(base.Bytes() == g->valid, "the valid archive built again");

  using In = KOLMFileSysInterval;
  const auto isDirent = [](const In& i) { return i.defined() && i.start.type() == KEY_DIRENT; };
  const auto isStat = [](const In& i) { return i.defined() && i.start.type() == KEY_STAT; };
  const auto isExtent = [](const In& i) {
    return i.defined() && KOLMFileSysRcrdWord0::IsExtent(i.start, i.value);
  };
  const auto patchAt = [](size_t target, std::function<void(std::string*)> fn) {
    return [target, fn](size_t i, std::string* e) {
      if (i == target) {
        fn(e);
      }
    };
  };
  std::vector<std::pair<std::string, std::string>> seeds = {{"valid", g->valid},
                                                            {"identical", g->same}};
  for (uint64_t cut : {uint64_t{1}, uint64_t{24}, KOLMArchiveHeaderSize + 30,
                       c.header.metadataSize - 1, c.header.dataOffset + 100}) {
    seeds.push_back({"cut_" + std::to_string(cut), g->valid.substr(0, cut)});
  }
  const auto add = [&](const std::string& name, const std::function<void(Build*)>& damage) {
    Build b = base;
    damage(&b);
    seeds.push_back({name, b.Bytes()});
  };
  add("no_header", [](Build* b) { b->header = false; });
  add("header_second", [](Build* b) { b->headerSecond = true; });
  add("metadata_past_file",
      [](Build* b) { b->patchHeader = [](KOLMArchiveHeader* h) { h->metadataSize += 1u << 20; }; });
  add("data_offset_unaligned",
      [](Build* b) { b->patchHeader = [](KOLMArchiveHeader* h) { h->dataOffset += 8; }; });
  add("data_length_short",
      [](Build* b) { b->patchHeader = [](KOLMArchiveHeader* h) { h->dataLength -= kBlk; }; });
  for (uint8_t type : {1, 3, 5, 6}) {
    add("entry_type_" + std::to_string(type), [&](Build* b) {
      b->patchEntry = patchAt(0, [type](std::string* e) { (*e)[0] = static_cast<char>(type); });
    });
  }
  add("state_2", [&](Build* b) {
    b->patchEntry = patchAt(Find(*b, isDirent),
                            [](std::string* e) { (*e)[KOLMArchiveFsEntryFixedSize - 3] = 2; });
  });
  add("value_short", [&](Build* b) {
    b->patchEntry = patchAt(Find(*b, isDirent), [](std::string* e) { Resize(e, -1); });
  });
  add("value_long", [&](Build* b) {
    b->patchEntry = patchAt(Find(*b, isDirent), [](std::string* e) { Resize(e, 1); });
  });
  add("stat_143", [&](Build* b) {
    b->patchEntry = patchAt(Find(*b, isStat), [](std::string* e) {
      Resize(e, 143 - static_cast<int>(LE16(*e, KOLMArchiveFsEntryFixedSize - 2)));
    });
  });
  add("extent_past_data", [&](Build* b) {
    KOLMFileSysInterval& in = b->entries[Find(*b, isExtent)].interval;
    in.value = KOLMArchiveExtentValue(KOLMFileSysRcrdWord0::Nblks(in.value),
                                      b->dataFirst + b->data.size() / kBlk);
  });
  add("data_hole", [&](Build* b) {
    const KOLMFileSysInterval& in = b->entries[Find(*b, isExtent)].interval;
    const uint64_t at = (KOLMFileSysRcrdWord0::Pblk(in.value) - b->dataFirst) * kBlk;
    b->data.replace(at, kBlk, std::string(kBlk, '\0'));
  });
  add("two_snapshot_entries", [](Build* b) { b->snapEntries = 2; });
  add("no_end", [](Build* b) { b->end = false; });
  add("object_id_0", [&](Build* b) {
    KOLMFileSysInterval& in = b->entries[0].interval;
    in.start = Key::Make(0, in.start.type(), in.start.word1());
    if (!in.defined()) {
      in.end = Key::Make(0, in.end.type(), in.end.word1());
    }
  });
  add("object_id_past_next", [&](Build* b) {
    // The last entry of an ordinary object, moved past every id handed out.
    size_t last = 0;
    for (size_t i = 0; i < b->entries.size(); i++) {
      if (b->entries[i].interval.start.objId() != KOLM_ACCESS_COUNT_OBJ_ID) {
        last = i;
      }
    }
    KOLMFileSysInterval& in = b->entries[last].interval;
    const uint64_t id = b->snapshot.nextObjId + 3;
    in.start = Key::Make(id, in.start.type(), in.start.word1());
    if (!in.defined()) {
      in.end = Key::Make(id, in.end.type(), in.end.word1());
    }
  });
  for (const auto& [name, bytes] : seeds) {
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    Check(
        f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0,
        "seed file");
    printf("%-24s %8zu bytes: %s\n", name.c_str(), bytes.size(), CheckText(bytes).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g = new State;
  const char* reimport = getenv("KOLM_ARCHIVE_IMPORT_FUZZ_REIMPORT");
  g->reimport = reimport == nullptr || strcmp(reimport, "0") != 0;
  std::string dumpDir;
  for (int i = 1; i < *argc; i++) {
    const std::string arg = (*argv)[i];
    if (arg.rfind("-dump_seeds=", 0) == 0) {
      dumpDir = arg.substr(strlen("-dump_seeds="));
    }
  }
  if (getenv("KOLM_ARCHIVE_IMPORT_FUZZ_VERBOSE") == nullptr) {
    Log_InitWithCustomInt(QuietLog);
  }
  g->top = KOLMFuzzScratchDir("/tmp/kolm-archive-import-fuzz-XXXXXX");
  if (g->top.empty()) {
    Fail("mkdtemp");
  }
  atexit(RemoveScratch);
  if (!KOLMFuzzStartFibersOnThread()) {
    Fail("fiber runtime");
  }
  SetUp();
  atexit(StopServer);
  if (!dumpDir.empty()) {
    OnFiber([&] { DumpSeeds(dumpDir); });
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OnFiber([&] { RunInput(data, size); });
  return 0;
}
