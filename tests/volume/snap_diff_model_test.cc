// The snapshot differ against a model, in both reference modes and over
// several seeds. A volume gets files of every size class (empty, embedded,
// one block, several blocks), directories, hard links, symbolic links,
// extended attributes and access counts, then snapshot S1; random changes
// (create, write, truncate, unlink, rmdir, rename within and across
// directories, link, symlink, attribute set and removal, reads) are made
// through the volume handle and mirrored in a model, then snapshot S2. The
// lines the model expects are derived from its two states alone (the store
// only names the back-pointer keys, which order an object's names and form
// the positions): every changed object's KIND, flags, depth and paths in key
// order, the access counts last. First the model's account of which records
// changed is held against the store's records, so that a fault shows as the
// model's or the differ's. Reading the difference page by page with
// read sizes of 512, 4096 and 65536 bytes gives exactly those lines; every
// page holds whole lines and ends with "EOB", the last with "EOF"; resuming
// from any line's position gives the lines after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/storage/param.h"
#include "kolm/volume/snap_differ.h"
#include "kolm/volume/vol_lib.h"
#include "tests/fs/fs_fixture.h"
#include "tests/fs/tree_records.h"
#include "tests/volume/vol_fixture.h"

namespace {

constexpr uint16_t kNoTag = 0xffff;
constexpr uint64_t kBlock = 4096;
// Files stay below this size.
constexpr uint64_t kMaxFileSize = 48 * 1024;
constexpr int kChanges = 90;
constexpr uint64_t kReadSizes[] = {512, 4096, 65536};

using Name = std::pair<uint64_t, std::string>;  // {directory, entry name}

// One object of the model.
struct MObj {
  char type = 'f';       // 'f' regular file, 'd' directory, 'l' symbolic link
  std::set<Name> names;  // a directory has one, the root none
  std::string content;   // a file's bytes
  // A file's data records: none, one embedded record (holding `content`), or
  // extents, one id per block, a new id for each block a write gives new data.
  enum Records { kNone, kEmbedded, kExtents } records = kNone;
  std::vector<uint64_t> blocks;
  std::string target;  // a link's target
  std::map<std::string, std::string> xattrs;
  uint64_t reads = 0;  // access counts, as stored once flushed
  uint64_t writes = 0;
};

// What happened to an object since the older snapshot.
struct Changes {
  bool stat = false;   // its stat record changed
  bool xattr = false;  // an attribute value was written (xattrgen moved)
};

// Whether a file's data records differ between two states of it.
bool DataChanged(const MObj& a, const MObj& b) {
  if (a.records != b.records) {
    return true;
  }
  switch (a.records) {
    case MObj::kEmbedded:
      return a.content != b.content;
    case MObj::kExtents:
      return a.blocks != b.blocks;
    default:
      return false;
  }
}

std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%" PRIx64, v);
  return b;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

size_t Depth(const std::string& path) {
  return path.empty() ? 0 : 1 + static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string Line(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); i++) {
    line += (i == 0 ? "" : "\t") + fields[i];
  }
  return line;
}

std::string Kind(char type) {
  switch (type) {
    case 'd':
      return "DIR_";
    case 'l':
      return "SYM_";
    default:
      return "FILE_";
  }
}

// One snapshot: the model's objects and the store's back-pointer keys of
// their names.
struct View {
  uint64_t snapId = 0;
  std::map<uint64_t, MObj> objs;
  fstest::TreeRecords tree;
  std::map<std::tuple<uint64_t, uint64_t, std::string>, uint64_t> words;  // {obj, dir, name}
  std::map<uint64_t, uint64_t> dirSizes;

  std::string DirPath(uint64_t dir) const {
    if (dir == KOLM_ROOT_OBJ_ID) {
      return "";
    }
    const MObj& d = objs.at(dir);
    return Path(*d.names.begin());
  }
  std::string Path(const Name& n) const {
    const std::string parent = DirPath(n.first);
    return parent.empty() ? n.second : parent + "/" + n.second;
  }
  // The object's names in back-pointer key order.
  std::vector<std::pair<uint64_t, Name>> Ptrs(uint64_t id) const {
    std::vector<std::pair<uint64_t, Name>> out;
    for (const Name& n : objs.at(id).names) {
      out.emplace_back(words.at({id, n.first, n.second}), n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  uint64_t Size(uint64_t id) const {
    const MObj& o = objs.at(id);
    switch (o.type) {
      case 'f':
        return o.content.size();
      case 'l':
        return o.target.size();
      default:
        return dirSizes.at(id);
    }
  }
};

std::set<std::string> Keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) {
    out.insert(k);
  }
  return out;
}

std::string Pos(uint64_t id, bool withHash, uint64_t word) {
  return std::to_string(id) + (withHash ? "^5^" + Hex(word) : "");
}

// The lines of the whole difference from `a` to `b`, without the trailer.
std::vector<std::string> ExpectedLines(const View& a, const View& b,
                                       const std::map<uint64_t, Changes>& touched) {
  std::vector<std::string> lines = {"-513\t0\tDIR_C\t.kolm/", "513\t0\tDIR_DELETE\t.kolm/"};
  std::set<uint64_t> ids;
  for (const View* v : {&a, &b}) {
    for (const auto& [id, o] : v->objs) {
      ids.insert(id);
    }
  }
  for (const uint64_t id : ids) {
    const auto i1 = a.objs.find(id);
    const auto i2 = b.objs.find(id);
    const bool in1 = i1 != a.objs.end();
    const bool in2 = i2 != b.objs.end();
    const MObj& o = in2 ? i2->second : i1->second;
    const std::string kind = Kind(o.type);
    const bool linkable = o.type != 'd';
    const std::vector<std::pair<uint64_t, Name>> p1 =
        in1 ? a.Ptrs(id) : std::vector<std::pair<uint64_t, Name>>{};
    const std::vector<std::pair<uint64_t, Name>> p2 =
        in2 ? b.Ptrs(id) : std::vector<std::pair<uint64_t, Name>>{};
    // Positions carry the name hash for a file or link with several names in
    // either snapshot. An object in both whose first newer name is new was
    // renamed (a link's names carry their hashes instead).
    bool hashed = linkable && (p1.size() > 1 || p2.size() > 1);
    bool renamed = false;
    if (in1 && in2 && !hashed && id > KOLM_SNAPSHOT_DIR_OBJ_ID && !p2.empty()) {
      const uint64_t first = p2.front().first;
      const bool kept =
          std::any_of(p1.begin(), p1.end(), [&](const auto& p) { return p.first == first; });
      if (!kept) {
        (o.type == 'l' ? hashed : renamed) = true;
      }
    }
    const std::string staging = ".kolm/" + std::to_string(id);
    // Created names show "X" when the attribute names changed.
    const bool xNames = in1 && in2 ? Keys(i1->second.xattrs) != Keys(i2->second.xattrs)
                                   : in2 && !i2->second.xattrs.empty();
    const Changes t = touched.count(id) != 0 ? touched.at(id) : Changes{};
    bool s = in1 && in2 && t.stat;
    // The names created and deleted, in key order.
    std::map<uint64_t, std::pair<int, Name>> changes;  // word -> {+1 created, -1 deleted}
    for (const auto& [w, n] : p1) {
      changes[w] = {-1, n};
    }
    for (const auto& [w, n] : p2) {
      if (changes.count(w) != 0) {
        changes.erase(w);
      } else {
        changes[w] = {+1, n};
      }
    }
    for (const auto& [w, change] : changes) {
      if (change.first > 0) {
        const std::string path = b.Path(change.second);
        const std::string depth = std::to_string(Depth(path));
        if (renamed) {
          lines.push_back(Line({depth, Pos(id, true, w), kind + "RENAME", staging, Escape(path)}));
        } else {
          std::vector<std::string> f = {depth, Pos(id, hashed, w),
                                        kind + "C" + (b.Size(id) != 0 && o.type != 'l' ? "M" : "") +
                                            "S" + (xNames ? "X" : ""),
                                        Escape(path)};
          if (o.type == 'l') {
            f.push_back(Escape(o.target));
          }
          lines.push_back(Line(f));
        }
        s = true;
      } else {
        const std::string path = a.Path(change.second);
        const std::string depth = "-" + std::to_string(Depth(path));
        if (renamed) {
          lines.push_back(Line({depth, Pos(id, true, w), kind + "RENAME", Escape(path), staging}));
        } else {
          lines.push_back(Line({depth, Pos(id, hashed, w), kind + "DELETE", Escape(path)}));
          s = true;
        }
      }
    }
    if (!in1 || !in2) {
      continue;
    }
    // The modification lines, one per older name still there, when the stat
    // record or the names changed or an attribute value was written.
    const bool x = xNames || t.xattr;
    s = s || t.xattr;
    if (!s) {
      continue;
    }
    const std::string flags =
        std::string(o.type == 'f' && DataChanged(i1->second, o) ? "M" : "") + "S" + (x ? "X" : "");
    for (const auto& [w, n] : p1) {
      const uint64_t look = renamed ? p2.front().first : w;
      const auto it =
          std::find_if(p2.begin(), p2.end(), [&](const auto& p) { return p.first == look; });
      if (it == p2.end()) {
        continue;
      }
      const std::string path = b.Path(it->second);
      lines.push_back(
          Line({std::to_string(Depth(path) + 1), Pos(id, hashed, w), kind + flags, Escape(path)}));
    }
  }
  // The access counts that changed, of objects with a name.
  for (const auto& [id, o] : b.objs) {
    uint64_t r1 = 0;
    uint64_t w1 = 0;
    const auto i1 = a.objs.find(id);
    if (i1 != a.objs.end()) {
      r1 = i1->second.reads;
      w1 = i1->second.writes;
    }
    if ((o.reads == r1 && o.writes == w1) || o.names.empty()) {
      continue;
    }
    const std::string path = b.Path(b.Ptrs(id).front().second);
    lines.push_back(Line({std::to_string(Depth(path)),
                          std::to_string(KOLM_ACCESS_COUNT_OBJ_ID) + "^6^" + Hex(id),
                          "ACCESS_COUNT", Escape(path), std::to_string(r1), std::to_string(o.reads),
                          std::to_string(w1), std::to_string(o.writes)}));
  }
  return lines;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      out.push_back(text.substr(from));
      break;
    }
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) {
      return out;
    }
    from = tab + 1;
  }
}

bool AllOf(const std::string& s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string::npos;
}

// Empty when the line follows the page grammar, else what is wrong.
std::string GrammarFault(const std::string& line) {
  const std::vector<std::string> f = Fields(line);
  if (f.size() < 4) {
    return "fewer than four fields";
  }
  const std::string depth = f[0][0] == '-' ? f[0].substr(1) : f[0];
  if (!AllOf(depth, "0123456789")) {
    return "depth '" + f[0] + "'";
  }
  const size_t caret = f[1].find('^');
  if (!AllOf(f[1].substr(0, caret), "0123456789")) {
    return "position '" + f[1] + "'";
  }
  if (caret != std::string::npos) {
    const std::string rest = f[1].substr(caret + 1);
    if (rest.size() < 3 || (rest[0] != '5' && rest[0] != '6') || rest[1] != '^' ||
        !AllOf(rest.substr(2), "0123456789abcdef")) {
      return "position '" + f[1] + "'";
    }
  }
  std::string kind = f[2];
  for (const char* prefix : {"DIR_", "FILE_", "SYM_"}) {
    if (kind.rfind(prefix, 0) == 0) {
      kind = kind.substr(strlen(prefix));
      break;
    }
  }
  static const std::set<std::string> kKinds = {
      "C", "CS", "CM", "CX", "CMS", "CSX", "CMX",    "CMSX",   "S",
      "M", "X",  "MS", "SX", "MX",  "MSX", "DELETE", "RENAME", "ACCESS_COUNT"};
  if (kKinds.count(kind) == 0) {
    return "kind '" + f[2] + "'";
  }
  return "";
}

// The position field of a line.
std::string PosOf(const std::string& line) { return Fields(line)[1]; }

std::string ListText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) {
    text += "    " + Escape(l) + "\n";
  }
  return text;
}

// The first difference of two line lists, with some context.
std::string Difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) {
    i++;
  }
  const size_t from = i > 3 ? i - 3 : 0;
  auto slice = [&](const std::vector<std::string>& v) {
    return ListText(std::vector<std::string>(v.begin() + std::min(from, v.size()),
                                             v.begin() + std::min(i + 8, v.size())));
  };
  return "first difference at line " + std::to_string(i) + " of " + std::to_string(want.size()) +
         " expected, " + std::to_string(got.size()) + " read\n  expected:\n" + slice(want) +
         "  read:\n" + slice(got);
}

// An object's records of one key type as {word 1, what the trees compare of
// the record}: an embedded record's bytes, an extent's length and first
// block (its flag bits aside), no more than the key of other types.
std::vector<std::pair<uint64_t, std::string>> RecordsOf(const fstest::TreeRecords& tree,
                                                        uint64_t id, uint8_t type) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& [key, val] : tree.others) {
    if (key.objId() != id || key.type() != type) {
      continue;
    }
    std::string what;
    const uint64_t w0 = KOLMLoadLE64(val.bytes);
    if (type == KEY_FILE && (w0 & 1) != 0) {
      what.assign(reinterpret_cast<const char*>(val.bytes),
                  KOLMFileSysTreeValEmbedded::kHeaderSize + (w0 >> 2));
    } else if (type == KEY_FILE) {
      what = std::to_string(w0 >> 2 & KOLMFileSysTreeValExtent::kMaxNblks) + "@" +
             std::to_string(KOLMLoadLE64(val.bytes + KOLMFileSysTreeValExtent::kPblkoffOffset));
    }
    out.emplace_back(key.word1(), what);
  }
  return out;
}

std::string StatBytes(const KOLMFileSysTreeValStat& stat) {
  uint8_t b[KOLMFileSysTreeValStat::kSize];
  stat.Encode(b);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// The model's account of what changed in each object present in both
// snapshots, against the records of the store: a fault here is the model's.
void ExpectModelMatchesStore(const View& a, const View& b,
                             const std::map<uint64_t, Changes>& touched) {
  for (const auto& [id, o2] : b.objs) {
    const auto i1 = a.objs.find(id);
    if (i1 == a.objs.end()) {
      continue;
    }
    const Changes t = touched.count(id) != 0 ? touched.at(id) : Changes{};
    const KOLMFileSysTreeValStat& st1 = a.tree.stats.at(id);
    const KOLMFileSysTreeValStat& st2 = b.tree.stats.at(id);
    EXPECT_EQ(StatBytes(st1) != StatBytes(st2), t.stat) << "stat record of object " << id;
    EXPECT_EQ(st1.xattrgen != st2.xattrgen, t.xattr) << "xattrgen of object " << id;
    EXPECT_EQ(RecordsOf(a.tree, id, KEY_FILE) != RecordsOf(b.tree, id, KEY_FILE),
              o2.type == 'f' && DataChanged(i1->second, o2))
        << "data records of object " << id;
    EXPECT_EQ(RecordsOf(a.tree, id, KEY_XATTR_DIR) != RecordsOf(b.tree, id, KEY_XATTR_DIR),
              Keys(i1->second.xattrs) != Keys(o2.xattrs))
        << "attribute keys of object " << id;
  }
}

// The parameter: the lite reference mode, the seed.
class SnapDiffModelTest : public VolRegistryTest,
                          public testing::WithParamInterface<std::tuple<bool, uint32_t>> {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (std::get<0>(GetParam())) {
      ASSERT_EQ(Fiber([&] { return server()->EnableFeatureSnapshotRefLite(); }), TSK_OK);
    }
    // Reads count accesses only: no atime lands in a stat record.
    server()->param_.atimeUpdateMode = KOLMATimeUpdateMode::NONE;
    // Every write lands its times in the stat record.
    server()->param_.mtimeInterval = 0;
    rng_.seed(std::get<1>(GetParam()));
    vol_ = NewVolume("diff");
    ASSERT_EQ(Open(vol_, 0, &live_), TSK_OK);
    objs_[KOLM_ROOT_OBJ_ID].type = 'd';
  }
  void CloseHandles() override { live_.Close(); }

  // ---- operations, through the handle and into the model ----

  // The object `name` in `dir` names, or 0.
  uint64_t Named(uint64_t dir, const std::string& name) {
    for (const auto& [id, o] : objs_) {
      if (o.names.count({dir, name}) != 0) {
        return id;
      }
    }
    return 0;
  }
  bool Has(uint64_t dir, const std::string& name) { return Named(dir, name) != 0; }
  void Dirty(uint64_t id) { touched_[id].stat = true; }

  TSK_ReturnStatus Create(uint64_t dir, const std::string& name, uint64_t* id) {
    uint64_t inode = 0;
    const TSK_ReturnStatus st = Fiber([&] {
      return live_.CreateFile(dir, name.c_str(), 0, 0, 0100644, ZARNUUID{}, false, kNoTag, id,
                              &inode);
    });
    if (st == TSK_OK) {
      objs_[*id].names.insert({dir, name});
      Dirty(dir);
    }
    return st;
  }
  TSK_ReturnStatus Mkdir(uint64_t dir, const std::string& name, uint64_t* id) {
    uint64_t inode = 0;
    const TSK_ReturnStatus st = Fiber([&] {
      return live_.CreateDir(dir, name.c_str(), 0, 0, 040755, ZARNUUID{}, false, kNoTag, id,
                             &inode);
    });
    if (st == TSK_OK) {
      MObj& o = objs_[*id];
      o.type = 'd';
      o.names.insert({dir, name});
      Dirty(dir);
    }
    return st;
  }
  TSK_ReturnStatus Symlink(uint64_t dir, const std::string& name, const std::string& target) {
    uint64_t id = 0;
    uint64_t inode = 0;
    const TSK_ReturnStatus st = Fiber([&] {
      return live_.SymlinkCreate(dir, name.c_str(), target.c_str(), 0, 0, ZARNUUID{}, false, kNoTag,
                                 &id, &inode);
    });
    if (st == TSK_OK) {
      MObj& o = objs_[id];
      o.type = 'l';
      o.target = target;
      o.names.insert({dir, name});
      Dirty(dir);
    }
    return st;
  }
  TSK_ReturnStatus Write(uint64_t id, uint64_t offset, const std::string& data) {
    MObj& o = objs_.at(id);
    const TSK_ReturnStatus st = Fiber([&] {
      KOLMFileIOInfo io;
      io.offset = offset;
      io.length = data.size();
      io.buffer = const_cast<char*>(data.data());
      return live_.Write(id, &io, false, false);
    });
    if (st != TSK_OK) {
      return st;
    }
    const uint64_t end = offset + data.size();
    if (o.content.size() < end) {
      o.content.resize(end, '\0');
    }
    o.content.replace(offset, data.size(), data);
    const uint64_t blocks = (o.content.size() + kBlock - 1) / kBlock;
    if (o.records != MObj::kExtents && end < KOLMDefaultEmbeddingThreshold) {
      o.records = MObj::kEmbedded;
    } else if (o.records != MObj::kExtents) {
      // The embedded bytes move to blocks of their own.
      o.records = MObj::kExtents;
      o.blocks.clear();
    }
    if (o.records == MObj::kExtents) {
      while (o.blocks.size() < blocks) {
        o.blocks.push_back(nextBlock_++);
      }
      for (uint64_t b = offset / kBlock; b <= (end - 1) / kBlock; b++) {
        o.blocks[b] = nextBlock_++;
      }
    }
    o.writes++;
    Dirty(id);
    return st;
  }
  TSK_ReturnStatus Truncate(uint64_t id, uint64_t size) {
    const TSK_ReturnStatus st = Fiber([&] {
      P9ObjectAttr attr{};
      attr.size = size;
      return live_.SetAttr(id, attr, KOLM_SETATTR_SIZE, false);
    });
    if (st == TSK_OK) {
      // A shorter embedded record; extents wholly past the size go.
      MObj& o = objs_.at(id);
      o.content.resize(size);
      if (o.records == MObj::kExtents) {
        o.blocks.resize((size + kBlock - 1) / kBlock);
        if (o.blocks.empty()) {
          o.records = MObj::kNone;
        }
      }
      Dirty(id);
    }
    return st;
  }
  // Drops one name of the object in the model.
  void DropName(uint64_t id, const Name& n) {
    MObj& o = objs_.at(id);
    o.names.erase(n);
    if (o.names.empty()) {
      objs_.erase(id);
      touched_.erase(id);
    } else {
      Dirty(id);
    }
  }
  TSK_ReturnStatus Unlink(uint64_t dir, const std::string& name) {
    const uint64_t id = Named(dir, name);
    const TSK_ReturnStatus st = Fiber([&] { return live_.DeleteFile(dir, id, name.c_str()); });
    if (st == TSK_OK) {
      DropName(id, {dir, name});
      Dirty(dir);
    }
    return st;
  }
  TSK_ReturnStatus Rmdir(uint64_t dir, const std::string& name) {
    const uint64_t id = Named(dir, name);
    const TSK_ReturnStatus st = Fiber([&] { return live_.DeleteDir(dir, id, name.c_str()); });
    if (st == TSK_OK) {
      DropName(id, {dir, name});
      Dirty(dir);
    }
    return st;
  }
  TSK_ReturnStatus Rename(uint64_t sd, const std::string& sn, uint64_t dd, const std::string& dn) {
    const uint64_t id = Named(sd, sn);
    const uint64_t over = Named(dd, dn);
    const TSK_ReturnStatus st = Fiber(
        [&] { return live_.Rename(sd, sn.c_str(), dd, dn.c_str(), ZARNUUID{}, false, kNoTag); });
    if (st == TSK_OK) {
      if (over != 0) {
        DropName(over, {dd, dn});
      }
      MObj& o = objs_.at(id);
      o.names.erase({sd, sn});
      o.names.insert({dd, dn});
      Dirty(id);
      Dirty(sd);
      Dirty(dd);
    }
    return st;
  }
  TSK_ReturnStatus Link(uint64_t id, uint64_t dd, const std::string& dn) {
    const TSK_ReturnStatus st =
        Fiber([&] { return live_.Link(dd, dn.c_str(), id, ZARNUUID{}, false, kNoTag); });
    if (st == TSK_OK) {
      objs_.at(id).names.insert({dd, dn});
      Dirty(id);
      Dirty(dd);
    }
    return st;
  }
  TSK_ReturnStatus SetXattr(uint64_t id, const std::string& key, const std::string& value) {
    const TSK_ReturnStatus st = Fiber([&] { return live_.XattrSet(id, key.c_str(), value); });
    if (st == TSK_OK) {
      objs_.at(id).xattrs[key] = value;
      touched_[id].stat = touched_[id].xattr = true;
    }
    return st;
  }
  TSK_ReturnStatus RemoveXattr(uint64_t id, const std::string& key) {
    const TSK_ReturnStatus st = Fiber([&] { return live_.XattrDelete(id, key.c_str()); });
    if (st == TSK_OK) {
      // The names' length in the stat record shrinks; no value is written.
      objs_.at(id).xattrs.erase(key);
      Dirty(id);
    }
    return st;
  }
  TSK_ReturnStatus Read(uint64_t id) {
    MObj& o = objs_.at(id);
    std::string buf(std::max<size_t>(o.content.size(), 1), '\0');
    uint64_t got = 0;
    const TSK_ReturnStatus st = Fiber([&] {
      KOLMFileIOInfo io;
      io.offset = 0;
      io.length = buf.size();
      io.buffer = buf.data();
      return live_.Read(id, &io, &got, false, false, false);
    });
    if (st == TSK_OK) {
      EXPECT_EQ(buf.substr(0, got), o.content) << "object " << id;
      o.reads++;
    }
    return st;
  }

  // ---- random choices ----

  uint64_t Rand(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool Chance(unsigned percent) { return Rand(100) < percent; }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) {
      c = static_cast<char>(Rand(256));
    }
    return s;
  }
  // A name not yet in `dir`: plain, or holding a character the page escapes.
  std::string NewName(uint64_t dir) {
    static const char* const kOdd[] = {"tab\there", "new\nline", "back\\slash", "cr\rret",
                                       "sp ace",    "car^et",    "mix\t\\\n"};
    for (;;) {
      std::string name = Chance(15)
                             ? std::string(kOdd[Rand(std::size(kOdd))]) + std::to_string(Rand(100))
                             : "n" + std::to_string(nextName_++);
      if (!Has(dir, name)) {
        return name;
      }
    }
  }
  std::vector<uint64_t> OfType(char type) {
    std::vector<uint64_t> out;
    for (const auto& [id, o] : objs_) {
      if (o.type == type) {
        out.push_back(id);
      }
    }
    return out;
  }
  template <typename T>
  T Pick(const std::vector<T>& v) {
    return v[Rand(v.size())];
  }
  Name PickName(uint64_t id) {
    const std::set<Name>& names = objs_.at(id).names;
    auto it = names.begin();
    std::advance(it, Rand(names.size()));
    return *it;
  }
  // Whether `dir` is `top` or below it.
  bool Below(uint64_t dir, uint64_t top) {
    while (dir != KOLM_ROOT_OBJ_ID) {
      if (dir == top) {
        return true;
      }
      dir = objs_.at(dir).names.begin()->first;
    }
    return top == KOLM_ROOT_OBJ_ID;
  }
  bool EmptyDir(uint64_t dir) {
    for (const auto& [id, o] : objs_) {
      for (const Name& n : o.names) {
        if (n.first == dir) {
          return false;
        }
      }
    }
    return true;
  }
  uint64_t SizeOfClass(unsigned c) {
    switch (c) {
      case 0:
        return 0;
      case 1:
        return 1 + Rand(KOLMDefaultEmbeddingThreshold - 1);  // embedded
      case 2:
        return KOLMDefaultEmbeddingThreshold + Rand(kBlock - KOLMDefaultEmbeddingThreshold);
      default:
        return kBlock + Rand(kMaxFileSize - kBlock);  // several blocks
    }
  }
  // A write that leaves no hole: at an offset up to the size.
  TSK_ReturnStatus RandomWrite(uint64_t id) {
    const MObj& o = objs_.at(id);
    const uint64_t size = o.content.size();
    const uint64_t offset = Chance(30) ? size : Rand(size + 1);
    uint64_t length = Chance(60) ? 1 + Rand(300) : 1 + Rand(3 * kBlock);
    length = std::min(length, kMaxFileSize - std::min(offset, kMaxFileSize - 1));
    return Write(id, offset, Bytes(length));
  }
  // ---- the volume ----

  void Populate() {
    std::vector<uint64_t> dirs = {KOLM_ROOT_OBJ_ID};
    for (int i = 0; i < 6; i++) {
      const uint64_t parent = Pick(dirs);
      uint64_t id = 0;
      ASSERT_EQ(Mkdir(parent, NewName(parent), &id), TSK_OK);
      dirs.push_back(id);
    }
    for (int i = 0; i < 28; i++) {
      const uint64_t dir = Pick(dirs);
      uint64_t id = 0;
      ASSERT_EQ(Create(dir, NewName(dir), &id), TSK_OK);
      const uint64_t size = SizeOfClass(i % 4);
      if (size > 0) {
        ASSERT_EQ(Write(id, 0, Bytes(size)), TSK_OK);
      }
    }
    for (int i = 0; i < 2; i++) {
      const uint64_t parent = Pick(dirs);
      uint64_t id = 0;
      ASSERT_EQ(Mkdir(parent, NewName(parent), &id), TSK_OK);  // left empty
    }
    const std::vector<uint64_t> files = OfType('f');
    for (int i = 0; i < 5; i++) {
      const uint64_t dir = Pick(dirs);
      ASSERT_EQ(Link(Pick(files), dir, NewName(dir)), TSK_OK);
    }
    for (int i = 0; i < 4; i++) {
      const uint64_t dir = Pick(dirs);
      ASSERT_EQ(Symlink(dir, NewName(dir), i == 0 ? "to\tthe\\target" : "t" + std::to_string(i)),
                TSK_OK);
    }
    for (int i = 0; i < 8; i++) {
      const uint64_t id = i < 2 ? Pick(dirs) : Pick(files);
      ASSERT_EQ(SetXattr(id, "user.k" + std::to_string(Rand(3)), Bytes(1 + Rand(40))), TSK_OK);
    }
    for (int i = 0; i < 8; i++) {
      ASSERT_EQ(Read(Pick(files)), TSK_OK);
    }
  }

  // The first changes: an empty directory removed, a file under each name the
  // page escapes, a new directory, a symbolic link removed; a new file and an
  // old one with an attribute and more names each, whose lines carry their
  // name hashes and "X".
  void Prelude() {
    const std::vector<uint64_t> dirs = OfType('d');
    bool removed = false;
    for (const uint64_t d : dirs) {
      if (!removed && d != KOLM_ROOT_OBJ_ID && EmptyDir(d)) {
        const Name n = PickName(d);
        ASSERT_EQ(Rmdir(n.first, n.second), TSK_OK);
        removed = true;
      }
    }
    ASSERT_TRUE(removed);
    const std::vector<uint64_t> left = OfType('d');
    uint64_t id = 0;
    for (const char* name : {"tab\tfile", "new\nfile", "back\\file", "cr\rfile"}) {
      ASSERT_EQ(Create(Pick(left), name, &id), TSK_OK);
    }
    uint64_t parent = Pick(left);
    ASSERT_EQ(Mkdir(parent, NewName(parent), &id), TSK_OK);
    const Name link = PickName(Pick(OfType('l')));
    ASSERT_EQ(Unlink(link.first, link.second), TSK_OK);
    const uint64_t old = Pick(OfType('f'));
    parent = Pick(left);
    ASSERT_EQ(Create(parent, NewName(parent), &id), TSK_OK);
    ASSERT_EQ(Write(id, 0, Bytes(100)), TSK_OK);
    for (const uint64_t file : {id, old}) {
      ASSERT_EQ(SetXattr(file, "user.prelude", "v"), TSK_OK);
      for (int i = 0; i < 2; i++) {
        parent = Pick(left);
        ASSERT_EQ(Link(file, parent, NewName(parent)), TSK_OK);
      }
    }
  }

  // One random change that succeeds.
  void Change() {
    const std::vector<uint64_t> files = OfType('f');
    std::vector<uint64_t> dirs = OfType('d');
    std::vector<uint64_t> named;  // files and links
    for (const auto& [id, o] : objs_) {
      if (o.type != 'd') {
        named.push_back(id);
      }
    }
    const uint64_t dir = Pick(dirs);
    uint64_t id = 0;
    switch (Rand(14)) {
      case 0: {
        ASSERT_EQ(Create(dir, NewName(dir), &id), TSK_OK);
        const uint64_t size = SizeOfClass(static_cast<unsigned>(Rand(4)));
        if (size > 0) {
          ASSERT_EQ(Write(id, 0, Bytes(size)), TSK_OK);
        }
        if (Chance(20)) {
          ASSERT_EQ(SetXattr(id, "user.new", Bytes(8)), TSK_OK);
        }
        break;
      }
      case 1:
        ASSERT_EQ(Mkdir(dir, NewName(dir), &id), TSK_OK);
        break;
      case 2:
        ASSERT_EQ(Symlink(dir, NewName(dir), Chance(30) ? "odd\ttarget\n" : "plain/target"),
                  TSK_OK);
        break;
      case 3:
      case 4:
        if (!files.empty()) {
          ASSERT_EQ(RandomWrite(Pick(files)), TSK_OK);
        }
        break;
      case 5:
        if (!files.empty() && !objs_.at(id = Pick(files)).content.empty()) {
          ASSERT_EQ(Truncate(id, Rand(objs_.at(id).content.size())), TSK_OK);
        }
        break;
      case 6:
        if (!named.empty()) {
          const Name n = PickName(Pick(named));
          ASSERT_EQ(Unlink(n.first, n.second), TSK_OK);
        }
        break;
      case 7: {
        std::vector<uint64_t> empty;
        for (const uint64_t d : dirs) {
          if (d != KOLM_ROOT_OBJ_ID && EmptyDir(d)) {
            empty.push_back(d);
          }
        }
        if (!empty.empty()) {
          const Name n = PickName(Pick(empty));
          ASSERT_EQ(Rmdir(n.first, n.second), TSK_OK);
        }
        break;
      }
      case 8:
      case 9: {
        // A file or link to a new name (within its directory or across), or over
        // another file's name.
        if (named.empty()) {
          break;
        }
        id = Pick(named);
        const Name from = PickName(id);
        const uint64_t to = Chance(40) ? from.first : dir;
        std::string name = NewName(to);
        if (Chance(25)) {
          const uint64_t victim = Pick(named);
          const Name v = PickName(victim);
          if (victim != id && objs_.at(victim).type == 'f') {
            ASSERT_EQ(Rename(from.first, from.second, v.first, v.second), TSK_OK);
            break;
          }
        }
        ASSERT_EQ(Rename(from.first, from.second, to, name), TSK_OK);
        break;
      }
      case 10: {
        // A directory to a new name, not below itself.
        std::vector<uint64_t> movable;
        for (const uint64_t d : dirs) {
          if (d != KOLM_ROOT_OBJ_ID && !Below(dir, d)) {
            movable.push_back(d);
          }
        }
        if (!movable.empty()) {
          const Name from = PickName(Pick(movable));
          ASSERT_EQ(Rename(from.first, from.second, dir, NewName(dir)), TSK_OK);
        }
        break;
      }
      case 11:
        if (!files.empty()) {
          ASSERT_EQ(Link(Pick(files), dir, NewName(dir)), TSK_OK);
        }
        break;
      case 12: {
        std::vector<uint64_t> owners = files;
        owners.insert(owners.end(), dirs.begin() + 1, dirs.end());
        if (owners.empty()) {
          break;
        }
        id = Pick(owners);
        const std::map<std::string, std::string>& xattrs = objs_.at(id).xattrs;
        if (!xattrs.empty() && Chance(40)) {
          auto it = xattrs.begin();
          std::advance(it, Rand(xattrs.size()));
          ASSERT_EQ(RemoveXattr(id, it->first), TSK_OK);
        } else {
          ASSERT_EQ(SetXattr(id, "user.k" + std::to_string(Rand(3)), Bytes(1 + Rand(40))), TSK_OK);
        }
        break;
      }
      default:
        if (!files.empty()) {
          ASSERT_EQ(Read(Pick(files)), TSK_OK);
        }
        break;
    }
  }

  // Stores the pending access counts, takes a snapshot and records it as the
  // model and the store see it.
  void Snap(const std::string& name, View* view) {
    OnFiber([&] { server()->FlushAccessCountUpdate(vol_); });
    ASSERT_EQ(Fiber([&] { return live_.Snapshot(name, &view->snapId); }), TSK_OK);
    view->objs = objs_;
    fstest::TreeRecords& tree = view->tree;
    std::vector<std::string> undecodable;
    ASSERT_EQ(InVolumeSession(
                  vol_, [&](Session* s) { return fstest::ScanTree(s, &tree, &undecodable); },
                  view->snapId),
              TSK_OK);
    ASSERT_TRUE(undecodable.empty());
    std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::string> entryNames;
    for (const fstest::TreeEntry& e : tree.entries) {
      entryNames[{e.rcrd.objId, e.dirId, e.hashWord}] = e.rcrd.name;
    }
    for (const fstest::TreeBackPtr& p : tree.backPtrs) {
      const auto it = entryNames.find({p.objId, p.rcrd.dirId, p.hashWord()});
      if (it != entryNames.end()) {
        view->words[{p.objId, p.rcrd.dirId, it->second}] = p.key.word1();
      }
    }
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> counts;
    for (const auto& [key, val] : tree.others) {
      if (key.objId() == KOLM_ACCESS_COUNT_OBJ_ID && key.type() == KEY_ACCESS_COUNT) {
        KOLMFileSysTreeValAccessCount c;
        ASSERT_EQ(KOLMFileSysTreeValAccessCount::Decode(val.bytes, sizeof val.bytes, &c), TSK_OK);
        counts[key.word1()] = {c.readcount, c.writecount};
      }
    }
    // The model mirrors the store.
    for (const auto& [id, o] : objs_) {
      const auto st = tree.stats.find(id);
      ASSERT_NE(st, tree.stats.end()) << "object " << id;
      if (o.type == 'd') {
        view->dirSizes[id] = st->second.size;
        continue;
      }
      EXPECT_EQ(st->second.nlink, o.names.size()) << "object " << id;
      EXPECT_EQ(st->second.size, o.type == 'f' ? o.content.size() : o.target.size())
          << "object " << id;
      for (const Name& n : o.names) {
        EXPECT_EQ(view->words.count({id, n.first, n.second}), 1u)
            << "object " << id << " name " << Escape(n.second);
      }
      const auto c = counts.find(id);
      const std::pair<uint64_t, uint64_t> have =
          c == counts.end() ? std::pair<uint64_t, uint64_t>{0, 0} : c->second;
      EXPECT_EQ(have, std::make_pair(o.reads, o.writes)) << "object " << id;
    }
    for (const auto& [id, o] : objs_) {
      if (o.type == 'd' && id != KOLM_ROOT_OBJ_ID) {
        EXPECT_EQ(view->words.count({id, o.names.begin()->first, o.names.begin()->second}), 1u)
            << "directory " << id;
      }
    }
    touched_.clear();
  }

  // ---- reading the difference ----

  // One page of the difference read from `position`.
  TSK_ReturnStatus ReadPage(const std::string& position, uint64_t readSize, std::string* page) {
    const std::string name =
        std::to_string(s1_.snapId) + "^" + std::to_string(s2_.snapId) + "^" + position;
    return Fiber([&] {
      KOLMSnapDiffCtx ctx;
      if (!KOLMParseDiffArgs(server(), vol_, name.c_str(), &ctx, true)) {
        return TSK_BAD_PARAM;
      }
      KOLMSnapshotDiffer differ(server(), live_, readSize);
      const TSK_ReturnStatus st = differ.ReadSnapDiff(ctx);
      if (st == TSK_OK) {
        *page = differ.page();
      }
      return st;
    });
  }

  // Every line from `position` to the end, page by page; each page checked.
  void ReadAll(const std::string& position, uint64_t readSize, std::vector<std::string>* lines) {
    std::string pos = position;
    for (int pages = 0;; pages++) {
      ASSERT_LT(pages, 100000) << "no end";
      std::string page;
      ASSERT_EQ(ReadPage(pos, readSize, &page), TSK_OK)
          << "from " << pos << ", read size " << readSize;
      ASSERT_LE(page.size(), readSize);
      ASSERT_FALSE(page.empty());
      ASSERT_EQ(page.back(), '\n') << Escape(page);
      std::vector<std::string> got = SplitLines(page);
      const std::string trailer = got.back();
      got.pop_back();
      ASSERT_TRUE(trailer == "513\t0\tEOB" || trailer == "513\t0\tEOF") << Escape(trailer);
      for (const std::string& l : got) {
        const std::string fault = GrammarFault(l);
        ASSERT_TRUE(fault.empty()) << fault << " in '" << Escape(l) << "'";
      }
      lines->insert(lines->end(), got.begin(), got.end());
      if (trailer == "513\t0\tEOF") {
        return;
      }
      ASSERT_FALSE(got.empty()) << "a page of only its trailer before the end, from " << pos;
      pos = PosOf(got.back());
      ASSERT_NE(pos, "0") << "a cut page holds only the staging lines";
    }
  }

  void Run() {
    ASSERT_NO_FATAL_FAILURE(Populate());
    ASSERT_NO_FATAL_FAILURE(Snap("s1", &s1_));
    ASSERT_NO_FATAL_FAILURE(Prelude());
    for (int i = 0; i < kChanges; i++) {
      ASSERT_NO_FATAL_FAILURE(Change());
    }
    const std::map<uint64_t, Changes> touched = touched_;
    ASSERT_NO_FATAL_FAILURE(Snap("s2", &s2_));
    ASSERT_NO_FATAL_FAILURE(ExpectModelMatchesStore(s1_, s2_, touched));
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> want = ExpectedLines(s1_, s2_, touched);
    // The changes reach every kind of line.
    for (const char* piece :
         {"\tFILE_CMS\t", "\tFILE_CS\t", "\tDIR_CS\t", "\tSYM_CS\t", "\tFILE_DELETE\t",
          "\tDIR_DELETE\t", "\tSYM_DELETE\t", "\tFILE_RENAME\t", "\tDIR_RENAME\t", "\tFILE_MS\t",
          "\tFILE_S\t", "\tDIR_S\t", "X\t", "^5^", "\tACCESS_COUNT\t", "\\t", "\\n", "\\\\",
          "\\r"}) {
      EXPECT_TRUE(
          std::any_of(want.begin() + 2, want.end(),
                      [&](const std::string& l) { return l.find(piece) != std::string::npos; }))
          << "no line holds '" << Escape(piece) << "'";
    }

    for (const uint64_t readSize : kReadSizes) {
      SCOPED_TRACE("read size " + std::to_string(readSize));
      std::vector<std::string> got;
      ASSERT_NO_FATAL_FAILURE(ReadAll("0", readSize, &got));
      ASSERT_EQ(got, want) << Difference(want, got);
    }
    // From each line on, the lines after it; from the last, none.
    for (size_t i = 2; i < want.size(); i++) {
      SCOPED_TRACE("resumed after line " + std::to_string(i) + " '" + Escape(want[i]) + "'");
      std::vector<std::string> got;
      ASSERT_NO_FATAL_FAILURE(ReadAll(PosOf(want[i]), kReadSizes[i % 3], &got));
      const std::vector<std::string> rest(want.begin() + static_cast<ptrdiff_t>(i) + 1, want.end());
      ASSERT_EQ(got, rest) << Difference(rest, got);
    }
  }

  ZARNUUID vol_;
  VolHandle live_;
  std::mt19937_64 rng_;
  std::map<uint64_t, MObj> objs_;
  std::map<uint64_t, Changes> touched_;
  uint64_t nextName_ = 0;
  uint64_t nextBlock_ = 1;
  View s1_;
  View s2_;
};

TEST_P(SnapDiffModelTest, PagesGiveTheModelsLinesAndResumeFromEveryLine) { Run(); }

INSTANTIATE_TEST_SUITE_P(ModesAndSeeds, SnapDiffModelTest,
                         testing::Combine(testing::Bool(), testing::Values(1u, 2u, 3u)),
                         [](const testing::TestParamInfo<std::tuple<bool, uint32_t>>& info) {
                           return std::string(std::get<0>(info.param) ? "Lite" : "Counted") +
                                  "_Seed" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
