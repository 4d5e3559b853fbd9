// The namespace model of the file-system tests: random operations on paths
// (create, mkdir, mknod of a FIFO, symlink, writes at offsets, truncate, link,
// unlink, rmdir, rename, readdir, getattr, chmod, extended attributes), their
// results as errno values and texts, and whole trees dumped for comparison.
// A Target carries operations out; HostTarget on a scratch directory of the
// machine's own file system, which is the reference. The generator draws each
// operation from a seed and the reference's current listing only, so that the
// same seed replays the same operations.
//
//   fsmodel::HostTarget host(dir);
//   fsmodel::Generator gen(seed, "w3");
//   fsmodel::Op op = gen.Next(host.List());
//   fsmodel::Result want = host.Apply(op);
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fsmodel {

enum class OpKind : uint8_t {
  kCreate,
  kMkdir,
  kMknod,
  kSymlink,
  kWrite,
  kTruncate,
  kLink,
  kUnlink,
  kRmdir,
  kRename,
  kReaddir,
  kGetattr,
  kChmod,
  kSetXattr,
  kGetXattr,
  kRemoveXattr,
};

inline const char* KindName(OpKind k) {
  static const char* const names[] = {
      "create", "mkdir",  "mknod",   "symlink", "write", "truncate", "link",     "unlink",
      "rmdir",  "rename", "readdir", "getattr", "chmod", "setxattr", "getxattr", "removexattr"};
  return names[static_cast<size_t>(k)];
}

// One operation. Paths are relative to the tree's root ("" is the root) and never pass
// through a symbolic link.
struct Op {
  OpKind kind = OpKind::kGetattr;
  std::string path;
  std::string path2;  // link and rename: the new path; symlink: the target
  uint32_t mode = 0;  // permission bits
  uint64_t offset = 0;
  uint64_t size = 0;  // truncate
  std::string data;   // write: the bytes; setxattr: the value
  std::string xname;  // attribute name

  std::string Text() const {
    std::ostringstream os;
    os << KindName(kind) << " '" << Short(path) << "'";
    switch (kind) {
      case OpKind::kLink:
      case OpKind::kRename:
        os << " -> '" << Short(path2) << "'";
        break;
      case OpKind::kSymlink:
        os << " target " << path2.size() << " bytes";
        break;
      case OpKind::kCreate:
      case OpKind::kMkdir:
      case OpKind::kMknod:
      case OpKind::kChmod:
        os << " mode 0" << std::oct << mode << std::dec;
        break;
      case OpKind::kWrite:
        os << " at " << offset << " len " << data.size();
        break;
      case OpKind::kTruncate:
        os << " to " << size;
        break;
      case OpKind::kSetXattr:
        os << " " << xname << " len " << data.size();
        break;
      case OpKind::kGetXattr:
      case OpKind::kRemoveXattr:
        os << " " << xname;
        break;
      default:
        break;
    }
    return os.str();
  }

  static std::string Short(const std::string& p) {
    if (p.size() <= 60) {
      return p;
    }
    return p.substr(0, 24) + "...(" + std::to_string(p.size()) + " bytes)";
  }
};

// The outcome of one operation: 0 or an errno, and what it read.
struct Result {
  int err = 0;
  std::string out;
  bool operator==(const Result& o) const { return err == o.err && out == o.out; }
  std::string Text() const {
    std::string t =
        err == 0 ? "ok" : std::string(strerrorname_np(err) ? strerrorname_np(err) : "?");
    if (!out.empty()) {
      t += " [" + Printable(out.substr(0, 200)) + (out.size() > 200 ? "..." : "") + "]";
    }
    return t;
  }
  // Bytes outside printable ASCII as \xNN.
  static std::string Printable(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        o += static_cast<char>(c);
      } else {
        o += "\\x";
        o += kHex[c >> 4];
        o += kHex[c & 15];
      }
    }
    return o;
  }
};

// Type letters: f file, d directory, l symbolic link, p FIFO.
inline char TypeOfMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return 'f';
    case S_IFDIR:
      return 'd';
    case S_IFLNK:
      return 'l';
    case S_IFIFO:
      return 'p';
    default:
      return '?';
  }
}

// One object of a dumped tree, under one of its paths.
struct Node {
  char type = '?';
  uint32_t perm = 0;
  uint64_t size = 0;    // not compared for directories
  uint64_t nlink = 0;   // not compared for directories
  std::string content;  // file bytes or link target
  uint64_t group = 0;   // hard-link group: the index of the first path of the object
  std::map<std::string, std::string> xattrs;

  bool operator==(const Node& o) const {
    return type == o.type && perm == o.perm &&
           (type == 'd' || (size == o.size && nlink == o.nlink)) && content == o.content &&
           group == o.group && xattrs == o.xattrs;
  }
  std::string Text() const {
    std::ostringstream os;
    os << type << " 0" << std::oct << perm << std::dec;
    if (type != 'd') {
      os << " size " << size << " nlink " << nlink;
    }
    os << " group " << group << " content " << content.size() << " bytes";
    for (const auto& [k, v] : xattrs) {
      os << " " << k << "=" << v.size() << "b";
    }
    return os.str();
  }
};

// Path -> node, every path of every object.
using Tree = std::map<std::string, Node>;

// Paths and types of a tree, in path order.
using Listing = std::vector<std::pair<std::string, char>>;

inline std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}
inline std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
inline std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
inline std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    const size_t slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  return out;
}

// Lines naming each difference of two trees (empty: equal). Hard-link groups are numbered
// by path order on both sides, so they compare as numbers.
inline std::vector<std::string> CompareTrees(const Tree& want, const Tree& got) {
  std::vector<std::string> diffs;
  for (const auto& [path, node] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      diffs.push_back("missing '" + path + "': " + node.Text());
    } else if (!(it->second == node)) {
      std::string d = "differs '" + path + "': want " + node.Text() + ", got " + it->second.Text();
      if (node.content != it->second.content) {
        size_t i = 0;
        while (i < node.content.size() && i < it->second.content.size() &&
               node.content[i] == it->second.content[i]) {
          i++;
        }
        d += " (content differs from byte " + std::to_string(i) + ")";
      }
      diffs.push_back(d);
    }
  }
  for (const auto& [path, node] : got) {
    if (want.find(path) == want.end()) {
      diffs.push_back("extra '" + path + "': " + node.Text());
    }
  }
  return diffs;
}

// Numbers hard-link groups by the first path of each object: `ids` maps path -> object
// identity (inode or object id).
inline void NumberGroups(Tree* tree, const std::map<std::string, uint64_t>& ids) {
  std::map<uint64_t, uint64_t> first;
  uint64_t index = 0;
  for (auto& [path, node] : *tree) {
    const uint64_t id = ids.at(path);
    auto [it, inserted] = first.emplace(id, index);
    node.group = it->second;
    index++;
  }
}

// A sorted readdir text: "name/type" joined by commas.
inline std::string ListingText(std::vector<std::pair<std::string, char>> entries) {
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& [name, type] : entries) {
    if (!out.empty()) {
      out += ",";
    }
    out += name + "/" + type;
  }
  return out;
}

// The getattr text: type, permission bits, and for non-directories size and links.
inline std::string AttrText(char type, uint32_t perm, uint64_t size, uint64_t nlink) {
  std::ostringstream os;
  os << type << " 0" << std::oct << perm << std::dec;
  if (type != 'd') {
    os << " " << size << " " << nlink;
  }
  return os.str();
}

class Target {
 public:
  virtual ~Target() = default;
  virtual Result Apply(const Op& op) = 0;
  virtual Tree Dump() = 0;
};

// The reference: the machine's file system under `root`, through *at calls on a descriptor
// of it (the l* calls for attributes, with the full path).
class HostTarget : public Target {
 public:
  explicit HostTarget(std::string root) : root_(std::move(root)) {
    fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~HostTarget() override {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  HostTarget(const HostTarget&) = delete;
  HostTarget& operator=(const HostTarget&) = delete;

  bool ok() const { return fd_ >= 0; }

  Result Apply(const Op& op) override {
    Result r;
    r.err = Run(op, &r.out);
    // The other side's names are limited as its own: an over-long name is EINVAL there.
    if (r.err == ENAMETOOLONG) {
      r.err = EINVAL;
    }
    return r;
  }

  // Every path under the root and its type, the root excluded.
  Listing List() {
    Listing out;
    ListDir("", &out);
    return out;
  }

  Tree Dump() override {
    Tree tree;
    std::map<std::string, uint64_t> ids;
    for (const auto& [path, type] : List()) {
      struct stat st;
      if (fstatat(fd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      Node n;
      n.type = TypeOfMode(st.st_mode);
      n.perm = st.st_mode & 07777;
      n.size = static_cast<uint64_t>(st.st_size);
      n.nlink = st.st_nlink;
      if (n.type == 'f') {
        n.content = ReadFile(path);
      } else if (n.type == 'l') {
        char buf[8192];
        const ssize_t len = readlinkat(fd_, path.c_str(), buf, sizeof buf);
        n.content.assign(buf, len > 0 ? static_cast<size_t>(len) : 0);
      }
      if (n.type == 'f' || n.type == 'd') {
        n.xattrs = Xattrs(path);
      }
      ids[path] = st.st_ino;
      tree[path] = std::move(n);
    }
    NumberGroups(&tree, ids);
    return tree;
  }

 private:
  int Run(const Op& op, std::string* out) {
    const char* p = op.path.empty() ? "." : op.path.c_str();
    switch (op.kind) {
      case OpKind::kCreate: {
        const int fd =
            openat(fd_, p, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, op.mode);
        if (fd < 0) {
          return errno;
        }
        close(fd);
        return 0;
      }
      case OpKind::kMkdir:
        return mkdirat(fd_, p, op.mode) == 0 ? 0 : errno;
      case OpKind::kMknod:
        return mknodat(fd_, p, S_IFIFO | op.mode, 0) == 0 ? 0 : errno;
      case OpKind::kSymlink:
        return symlinkat(op.path2.c_str(), fd_, p) == 0 ? 0 : errno;
      case OpKind::kWrite:
      case OpKind::kTruncate: {
        const int fd = openat(fd_, p, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          return errno;
        }
        int err = 0;
        if (op.kind == OpKind::kWrite) {
          const ssize_t n =
              pwrite(fd, op.data.data(), op.data.size(), static_cast<off_t>(op.offset));
          err = n == static_cast<ssize_t>(op.data.size()) ? 0 : (n < 0 ? errno : EIO);
        } else {
          err = ftruncate(fd, static_cast<off_t>(op.size)) == 0 ? 0 : errno;
        }
        close(fd);
        return err;
      }
      case OpKind::kLink:
        return linkat(fd_, p, fd_, op.path2.c_str(), 0) == 0 ? 0 : errno;
      case OpKind::kUnlink:
        return unlinkat(fd_, p, 0) == 0 ? 0 : errno;
      case OpKind::kRmdir:
        return unlinkat(fd_, p, AT_REMOVEDIR) == 0 ? 0 : errno;
      case OpKind::kRename:
        return renameat(fd_, p, fd_, op.path2.c_str()) == 0 ? 0 : errno;
      case OpKind::kReaddir: {
        const int fd = openat(fd_, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          return errno;
        }
        std::vector<std::pair<std::string, char>> entries;
        const int err = ReadEntries(fd, &entries);
        *out = ListingText(std::move(entries));
        return err;
      }
      case OpKind::kGetattr: {
        struct stat st;
        if (fstatat(fd_, p, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return errno;
        }
        *out = AttrText(TypeOfMode(st.st_mode), st.st_mode & 07777,
                        static_cast<uint64_t>(st.st_size), st.st_nlink);
        return 0;
      }
      case OpKind::kChmod:
        return fchmodat(fd_, p, op.mode, 0) == 0 ? 0 : errno;
      case OpKind::kSetXattr:
        return lsetxattr(Full(op.path).c_str(), op.xname.c_str(), op.data.data(), op.data.size(),
                         0) == 0
                   ? 0
                   : errno;
      case OpKind::kGetXattr: {
        std::string value(70000, '\0');
        const ssize_t n =
            lgetxattr(Full(op.path).c_str(), op.xname.c_str(), value.data(), value.size());
        if (n < 0) {
          return errno;
        }
        value.resize(static_cast<size_t>(n));
        *out = value;
        return 0;
      }
      case OpKind::kRemoveXattr:
        return lremovexattr(Full(op.path).c_str(), op.xname.c_str()) == 0 ? 0 : errno;
    }
    return EINVAL;
  }

  std::string Full(const std::string& path) const {
    return path.empty() ? root_ : root_ + "/" + path;
  }

  // Entries of an open directory but "." and ".."; closes fd.
  static int ReadEntries(int fd, std::vector<std::pair<std::string, char>>* out) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      close(fd);
      return err;
    }
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      char type = '?';
      switch (e->d_type) {
        case DT_REG:
          type = 'f';
          break;
        case DT_DIR:
          type = 'd';
          break;
        case DT_LNK:
          type = 'l';
          break;
        case DT_FIFO:
          type = 'p';
          break;
        default:
          break;
      }
      out->emplace_back(name, type);
    }
    closedir(d);
    return 0;
  }

  void ListDir(const std::string& dir, Listing* out) {
    const int fd = openat(fd_, dir.empty() ? "." : dir.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return;
    }
    std::vector<std::pair<std::string, char>> entries;
    ReadEntries(fd, &entries);
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      const std::string path = Join(dir, name);
      out->emplace_back(path, type);
      if (type == 'd') {
        ListDir(path, out);
      }
    }
  }

  std::string ReadFile(const std::string& path) {
    std::string data;
    const int fd = openat(fd_, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return data;
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
  }

  std::map<std::string, std::string> Xattrs(const std::string& path) {
    std::map<std::string, std::string> out;
    const std::string full = Full(path);
    char names[65536];
    const ssize_t len = llistxattr(full.c_str(), names, sizeof names);
    for (ssize_t i = 0; i < len;) {
      const std::string name = names + i;
      i += static_cast<ssize_t>(name.size()) + 1;
      if (name.rfind("user.", 0) != 0) {
        continue;
      }
      std::string value(70000, '\0');
      const ssize_t n = lgetxattr(full.c_str(), name.c_str(), value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<size_t>(n));
        out[name] = value;
      }
    }
    return out;
  }

  std::string root_;
  int fd_ = -1;
};

// Draws operations. Existing paths come from the reference's listing; new names from a
// small pool, so that names collide, over-long ones now and then. Paths under `base`
// only (a directory the caller made; "" for the whole tree).
class Generator {
 public:
  Generator(uint64_t seed, std::string base = "") : rng_(seed), base_(std::move(base)) {}

  // Draws the next operation; `kinds` limits the kinds drawn (empty: all).
  Op Next(const Listing& listing, const std::vector<OpKind>& kinds = {}) {
    Split(listing);
    Op op;
    op.kind = kinds.empty() ? DrawKind() : kinds[Below(kinds.size())];
    switch (op.kind) {
      case OpKind::kCreate:
      case OpKind::kMkdir:
      case OpKind::kMknod:
        op.path = NewPath();
        op.mode = DrawMode(op.kind == OpKind::kMkdir);
        break;
      case OpKind::kSymlink:
        op.path = NewPath();
        op.path2 = DrawTarget();
        break;
      case OpKind::kWrite:
        op.path = Pick(OneIn(12) ? anyOpenable_ : files_);
        op.offset = DrawOffset();
        op.data = DrawBytes(DrawLength());
        break;
      case OpKind::kTruncate:
        op.path = Pick(OneIn(12) ? anyOpenable_ : files_);
        op.size = DrawOffset();
        break;
      case OpKind::kLink:
        op.path = Pick(OneIn(10) ? all_ : nonDirs_);
        op.path2 = OneIn(5) ? Pick(all_) : NewPath();
        break;
      case OpKind::kUnlink:
        op.path = Pick(OneIn(10) ? all_ : nonDirs_);
        break;
      case OpKind::kRmdir:
        op.path = Pick(OneIn(6) ? all_ : dirs_);
        break;
      case OpKind::kRename:
        DrawRename(&op);
        break;
      case OpKind::kReaddir:
        op.path = OneIn(8) ? Pick(files_) : PickDirOrBase();
        break;
      case OpKind::kGetattr:
        op.path = OneIn(10) ? NewPath() : Pick(all_);
        break;
      case OpKind::kChmod:
        op.path = OneIn(4) ? PickDirOrBase() : Pick(files_);
        op.mode = DrawMode(false);
        break;
      case OpKind::kSetXattr:
      case OpKind::kGetXattr:
      case OpKind::kRemoveXattr:
        op.path = OneIn(3) ? PickDirOrBase() : Pick(files_);
        op.xname = "user.k" + std::to_string(Below(4));
        if (op.kind == OpKind::kSetXattr) {
          // Four names of at most 300 bytes stay within the one block ext4 gives a file's
          // attributes; larger values are the data oracle's.
          op.data = DrawBytes(1 + Below(300));
        }
        break;
    }
    // Nothing to pick: the base for the operations that may work on it, else a name
    // that is not there.
    const bool onBase = op.kind == OpKind::kReaddir || op.kind == OpKind::kGetattr ||
                        op.kind == OpKind::kChmod || op.kind == OpKind::kSetXattr ||
                        op.kind == OpKind::kGetXattr || op.kind == OpKind::kRemoveXattr;
    if (op.path.empty() || (op.path == base_ && !onBase)) {
      op.path = onBase ? base_ : NewPath();
    }
    // What would follow a link or open a FIFO is not drawn on one.
    const bool follows = op.kind == OpKind::kWrite || op.kind == OpKind::kTruncate ||
                         op.kind == OpKind::kReaddir || onBase;
    if (follows && types_.count(op.path) != 0 &&
        (types_.at(op.path) == 'l' || types_.at(op.path) == 'p')) {
      op.path = Join(ParentOf(op.path), "zz");
    }
    if ((op.kind == OpKind::kLink || op.kind == OpKind::kRename) &&
        (op.path2.empty() || op.path2 == base_)) {
      op.path2 = NewPath();
    }
    return op;
  }

  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }

 private:
  struct Weighted {
    OpKind kind;
    unsigned weight;
  };

  OpKind DrawKind() {
    // Bias towards removals once the tree is large.
    const bool big = all_.size() > 120;
    const Weighted table[] = {
        {OpKind::kCreate, big ? 3u : 10u},
        {OpKind::kMkdir, big ? 2u : 7u},
        {OpKind::kMknod, 2},
        {OpKind::kSymlink, 3},
        {OpKind::kWrite, 12},
        {OpKind::kTruncate, 4},
        {OpKind::kLink, 5},
        {OpKind::kUnlink, big ? 14u : 7u},
        {OpKind::kRmdir, big ? 10u : 5u},
        {OpKind::kRename, 16},
        {OpKind::kReaddir, 4},
        {OpKind::kGetattr, 6},
        {OpKind::kChmod, 3},
        {OpKind::kSetXattr, 5},
        {OpKind::kGetXattr, 3},
        {OpKind::kRemoveXattr, 2},
    };
    unsigned total = 0;
    for (const Weighted& w : table) {
      total += w.weight;
    }
    uint64_t r = Below(total);
    for (const Weighted& w : table) {
      if (r < w.weight) {
        return w.kind;
      }
      r -= w.weight;
    }
    return OpKind::kGetattr;
  }

  void Split(const Listing& listing) {
    types_.clear();
    all_.clear();
    dirs_.clear();
    files_.clear();
    nonDirs_.clear();
    anyOpenable_.clear();
    for (const auto& [path, type] : listing) {
      if (!base_.empty() && path != base_ && path.rfind(base_ + "/", 0) != 0) {
        continue;
      }
      if (path == base_) {
        continue;
      }
      all_.push_back(path);
      types_[path] = type;
      if (type == 'd') {
        dirs_.push_back(path);
        anyOpenable_.push_back(path);
      } else {
        nonDirs_.push_back(path);
      }
      if (type == 'f') {
        files_.push_back(path);
        anyOpenable_.push_back(path);
      }
    }
  }

  std::string Pick(const std::vector<std::string>& from) {
    return from.empty() ? std::string() : from[Below(from.size())];
  }
  std::string PickDirOrBase() { return OneIn(4) || dirs_.empty() ? base_ : Pick(dirs_); }

  std::string DrawName() {
    if (OneIn(150)) {
      return std::string(OneIn(2) ? 255 : 256, static_cast<char>('m' + Below(3)));
    }
    static const char* const pool[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    return pool[Below(8)];
  }

  // A name in a directory of the tree, now and then in a file (not a directory: ENOTDIR) or
  // in a directory that is not there (ENOENT).
  std::string NewPath() {
    std::string dir = PickDirOrBase();
    if (OneIn(30)) {
      const std::string f = Pick(files_);
      if (!f.empty()) {
        dir = f;
      }
    } else if (OneIn(30)) {
      dir = Join(dir, "zz");
    }
    return Join(dir, DrawName());
  }

  void DrawRename(Op* op) {
    op->path = Pick(all_);
    if (op->path.empty()) {
      op->path = NewPath();
    }
    const uint64_t r = Below(20);
    if (r < 7) {
      op->path2 = Pick(all_);  // over an existing object: file, empty or full directory
    } else if (r < 9) {
      // Into a directory's own subtree (a path under anything else would pass a file or
      // a link).
      if (dirs_.empty()) {
        op->path2 = NewPath();
      } else {
        op->path = Pick(dirs_);
        const std::string a = Join(op->path, "a");
        const bool through =
            types_.count(a) == 0 || types_.at(a) == 'd' || types_.at(a) == 'f';
        op->path2 = Join(op->path, OneIn(2) || !through ? DrawName() : "a/" + DrawName());
      }
    } else if (r < 10) {
      op->path2 = op->path;  // onto itself
    } else {
      op->path2 = NewPath();
    }
    if (op->path2.empty()) {
      op->path2 = NewPath();
    }
  }

  uint32_t DrawMode(bool dir) {
    static const uint32_t modes[] = {0644, 0600, 0755, 0700, 0444, 0640, 0711, 0555};
    const uint32_t m = modes[Below(8)];
    return dir ? (m | 0700) : m;
  }

  std::string DrawTarget() {
    // Never a path that resolves here: nothing follows a link.
    const uint64_t len = OneIn(10) ? 1 + Below(4095) : 1 + Below(60);
    std::string t = "/nonexistent-target/";
    while (t.size() < len) {
      t += static_cast<char>('a' + Below(26));
    }
    t.resize(len);
    if (t.back() == '/') {
      t.back() = 'x';
    }
    return t;
  }

  uint64_t DrawOffset() {
    switch (Below(6)) {
      case 0:
        return 0;
      case 1:
        return Below(408);
      case 2:
        return Below(4096);
      case 3:
        return Below(65536);
      case 4:
        return 4096 * Below(32);
      default:
        return OneIn(4) ? (1u << 20) + Below(8192) : Below(20000);
    }
  }

  uint64_t DrawLength() {
    switch (Below(4)) {
      case 0:
        return 1 + Below(100);
      case 1:
        return 1 + Below(600);
      case 2:
        return 4096 * (1 + Below(3));
      default:
        return 1 + Below(20000);
    }
  }

  std::string DrawBytes(uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; i++) {
      s[i] = static_cast<char>(rng_() & 0xff);
    }
    return s;
  }

  std::mt19937_64 rng_;
  std::string base_;
  std::vector<std::string> all_, dirs_, files_, nonDirs_, anyOpenable_;
  std::map<std::string, char> types_;
};

}  // namespace fsmodel
