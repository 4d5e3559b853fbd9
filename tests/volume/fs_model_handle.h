// The model's operations on one volume snapshot, each carried out through the
// members of an open VolHandle, as the 9P handlers call them: paths are walked
// with Lookup one component at a time, and every operation, every read of a
// dump and every range read is one member call (its own lock hold and
// session). The errno
// mapping is the file-system target's (ErrnoOf). Every call runs on a fiber.
//
//   VolHandle h;  // lib->Open(&locator, &h)
//   fsmodel::HandleTarget target(&h);
//   OnFiber([&] { result = target.Apply(op); });
//
// CopyHostTree copies a reference directory (modes, hard links, symbolic
// links, FIFOs, "user." attributes), so that a snapshot or a clone of the
// volume has a reference of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/readdir.h"
#include "kolm/runtime/util.h"
#include "kolm/volume/vol_lib.h"
#include "tests/fs/fs_model.h"
#include "tests/fs/fs_model_kolm.h"

namespace fsmodel {

// Besides the handle, findings_ is the only state kept between calls; object ids are looked up
// afresh from the path each time, so a call sees the volume as it stands then.
class HandleTarget : public Target {
 public:
  // The handle stays the caller's and open while this target is used.
  explicit HandleTarget(VolHandle* handle) : h_(handle) {}

  // Run answers in two ways: a nonzero err it has settled itself, which stands, or a status that
  // is mapped here. For a getxattr of a missing attribute it sets ENODATA and also returns
  // TSK_NOT_FOUND; the status is then ignored.
  Result Apply(const Op& op) override {
    Result r;
    const TSK_ReturnStatus status = Run(op, &r.out, &r.err);
    if (r.err == 0) {
      std::string why;
      r.err = ErrnoOf(status, &why);
      if (!why.empty()) {
        r.out = why;
      }
    }
    return r;
  }

  // Bytes [offset, offset + length) of the file at `path` in one Read, cut short at its
  // end.
  Result ReadRange(const std::string& path, uint64_t offset, uint64_t length) {
    Result out;
    Resolved r;
    out.err = Resolve(path, &r);
    // Resolve reports a missing last component as success with obj 0, so a caller that needs the
    // object has to test for it.
    if (out.err == 0 && r.obj == 0) {
      out.err = ENOENT;
    }
    if (out.err != 0) {
      return out;
    }
    out.out.assign(length, '\0');
    KOLMFileIOInfo io;
    io.offset = offset;
    io.length = length;
    io.buffer = out.out.data();
    uint64_t got = 0;
    std::string why;
    out.err = ErrnoOf(h_->Read(r.obj, &io, &got, false, false, false), &why);
    // The string was sized for the full request and has to shrink to what was read: 8 bytes asked
    // at offset 6 of a 10-byte file leave 4. Without the cut the rest would be zero bytes that
    // look like content.
    out.out.resize(out.err == 0 ? std::min(got, length) : 0);
    if (!why.empty()) {
      out.out = why;
    }
    return out;
  }

  // Directories whose link count is not 2 plus their subdirectories, and reads that
  // failed, in the last Dump.
  const std::vector<std::string>& Findings() const { return findings_; }

  Tree Dump() override {
    Tree tree;
    std::map<std::string, uint64_t> ids;
    findings_.clear();
    // Directory by directory from a list: fiber stacks are small.
    std::vector<std::pair<std::string, uint64_t>> todo{{"", KOLM_ROOT_OBJ_ID}};
    while (!todo.empty()) {
      // A copy, not a reference: pop_back destroys the element, and DumpDir then pushes onto the
      // same vector.
      const auto [dir, dirId] = todo.back();
      todo.pop_back();
      DumpDir(dir, dirId, &tree, &ids, &todo);
    }
    // Numbered only once every directory is in, since the names of one inode may lie in different
    // directories.
    NumberGroups(&tree, ids);
    return tree;
  }

 private:
  static constexpr uint16_t kNoTag = 0xffff;

  // Valid only after Resolve returned 0. For an existing path all fields are set; for a missing
  // last component parent and name say where it would go, and obj and qid are 0. The root is its
  // own parent and has an empty name.
  struct Resolved {
    uint64_t parent = 0;
    std::string name;
    uint64_t obj = 0;  // 0: the last component is not there
    uint32_t qid = 0;
  };

  TSK_ReturnStatus Lookup(uint64_t dir, const std::string& name, uint64_t* obj, uint32_t* qid) {
    return h_->Lookup(dir, name.c_str(), ZARNUUID{}, false, kNoTag, obj, qid);
  }

  // Walks the path from the root: every component but the last must be a directory
  // (ENOENT, ENOTDIR); the last may be missing.
  int Resolve(const std::string& path, Resolved* out) {
    out->parent = KOLM_ROOT_OBJ_ID;
    out->obj = KOLM_ROOT_OBJ_ID;
    out->qid = KOLM_QID_DIR;
    out->name.clear();
    const std::vector<std::string> parts = Components(path);
    uint64_t cur = KOLM_ROOT_OBJ_ID;
    for (size_t i = 0; i < parts.size(); i++) {
      uint64_t obj = 0;
      uint32_t qid = 0;
      const TSK_ReturnStatus st = Lookup(cur, parts[i], &obj, &qid);
      const bool last = i + 1 == parts.size();
      // Only the last name may be absent. For "a/b/c" with c missing, the third step gives b's id
      // as parent, "c" as name and obj 0. With b missing, the second step falls through to the
      // error below.
      if (st == TSK_NOT_FOUND && last) {
        out->parent = cur;
        out->name = parts[i];
        out->obj = 0;
        out->qid = 0;
        return 0;
      }
      if (st != TSK_OK) {
        return ErrnoOf(st);
      }
      if (last) {
        out->parent = cur;
        out->name = parts[i];
        out->obj = obj;
        out->qid = qid;
        return 0;
      }
      // Nothing here follows symbolic links: an inner component whose qid is not a directory's
      // ends the walk.
      if (qid != KOLM_QID_DIR) {
        return ENOTDIR;
      }
      cur = obj;
    }
    // Reached only by a path without components, for which the values set at the top describe the
    // root.
    return 0;
  }

  // Carries out one operation. Refusals decided here go into *err, mostly with TSK_OK as the
  // status; everything else is the handle's own status. *out is filled only by readdir, getattr
  // and getxattr. Cases that need an existing object test r.obj first, because Resolve lets a
  // missing last name through.
  TSK_ReturnStatus Run(const Op& op, std::string* out, int* err) {
    Resolved r;
    *err = Resolve(op.path, &r);
    if (*err != 0) {
      return TSK_OK;
    }
    const ZARNUUID client{};
    const char* name = r.name.c_str();
    switch (op.kind) {
      // The creating cases do not look at r.obj: a name already taken is passed on, so that the
      // handle's own answer becomes the result.
      case OpKind::kCreate:
        return h_->CreateFile(r.parent, name, 0, 0, op.mode, client, false, kNoTag, nullptr,
                              nullptr);
      case OpKind::kMkdir:
        return h_->CreateDir(r.parent, name, 0, 0, op.mode, client, false, kNoTag, nullptr,
                             nullptr);
      case OpKind::kMknod:
        return h_->MakeDevNode(r.parent, name, 0, 0, S_IFIFO | op.mode, 0, client, false, kNoTag,
                               nullptr, nullptr);
      case OpKind::kSymlink:
        return h_->SymlinkCreate(r.parent, name, op.path2.c_str(), 0, 0, client, false, kNoTag,
                                 nullptr, nullptr);
      case OpKind::kWrite: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        if (r.qid == KOLM_QID_DIR) {
          *err = EISDIR;  // the open for writing
          return TSK_OK;
        }
        KOLMFileIOInfo io;
        io.offset = op.offset;
        io.length = op.data.size();
        // KOLMFileIOInfo serves reads as well, so its buffer pointer is not const, while the
        // operation's data is.
        io.buffer = const_cast<char*>(op.data.data());
        return h_->Write(r.obj, &io, false, false);
      }
      case OpKind::kTruncate:
      case OpKind::kChmod: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        // Both fields are filled for either operation; the mask alone says which one is meant. A
        // wrong mask would turn a chmod into a change of size.
        P9ObjectAttr attr{};
        attr.size = op.size;
        attr.mode = op.mode;
        return h_->SetAttr(r.obj, attr,
                           op.kind == OpKind::kTruncate ? KOLM_SETATTR_SIZE : KOLM_SETATTR_MODE,
                           false);
      }
      case OpKind::kLink: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        // r is the object that gets another name, `to` the place for that name. A path2 that is
        // the root resolves to a nonzero obj and so ends in EEXIST, before its empty name could
        // reach Link.
        Resolved to;
        *err = Resolve(op.path2, &to);
        if (*err == 0 && to.obj != 0) {
          *err = EEXIST;  // the client's own lookup of the new name, before any request
        }
        if (*err != 0) {
          return TSK_OK;
        }
        return h_->Link(to.parent, to.name.c_str(), r.obj, client, false, kNoTag);
      }
      case OpKind::kUnlink:
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        if (r.qid == KOLM_QID_DIR) {
          *err = EISDIR;
          return TSK_OK;
        }
        // Objects with this qid have a delete call of their own; whatever else is not a directory
        // goes through DeleteFile.
        if (r.qid == KOLM_QID_OTHER) {
          return h_->DeleteDevNode(r.parent, r.obj, name, client, false, kNoTag);
        }
        return h_->DeleteFile(r.parent, r.obj, name);
      case OpKind::kRmdir:
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        if (r.qid != KOLM_QID_DIR) {
          *err = ENOTDIR;
          return TSK_OK;
        }
        return h_->DeleteDir(r.parent, r.obj, name);
      case OpKind::kRename: {
        // Neither a missing source nor a taken target is caught here. Resolve fills in parent and
        // name in both cases, and the handle decides what the rename does.
        Resolved to;
        *err = Resolve(op.path2, &to);
        if (*err != 0) {
          return TSK_OK;
        }
        return h_->Rename(r.parent, name, to.parent, to.name.c_str(), client, false, kNoTag);
      }
      case OpKind::kReaddir: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        if (r.qid != KOLM_QID_DIR) {
          *err = ENOTDIR;
          return TSK_OK;
        }
        std::vector<Entry> entries;
        const TSK_ReturnStatus status = ReadDir(r.obj, &entries);
        // Only names and types go into the text; the inode numbers are used by Dump alone.
        std::vector<std::pair<std::string, char>> list;
        for (const Entry& e : entries) {
          list.emplace_back(e.name, e.type);
        }
        *out = ListingText(std::move(list));
        return status;
      }
      case OpKind::kGetattr: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        P9ObjectAttr attr{};
        const TSK_ReturnStatus status = h_->GetAttr(r.obj, &attr, nullptr, nullptr);
        if (status == TSK_OK) {
          *out = AttrText(TypeOfMode(attr.mode), attr.mode & 07777, attr.size, attr.nlink);
        }
        return status;
      }
      case OpKind::kSetXattr:
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        return h_->XattrSet(r.obj, op.xname.c_str(), op.data);
      case OpKind::kGetXattr: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        std::string value;
        const TSK_ReturnStatus status = h_->XattrGet(r.obj, op.xname.c_str(), &value);
        // Two kinds of absence are kept apart: a missing object returned above with err still 0
        // and gets the mapped errno, while a missing attribute on an existing object becomes
        // ENODATA.
        if (status == TSK_NOT_FOUND) {
          *err = ENODATA;  // as the 9P layer answers a missing attribute
        } else if (status == TSK_OK) {
          *out = value;
        }
        return status;
      }
      case OpKind::kRemoveXattr: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        const TSK_ReturnStatus status = h_->XattrDelete(r.obj, op.xname.c_str());
        if (status == TSK_NOT_FOUND) {
          *err = ENODATA;
        }
        return status;
      }
    }
    // Every case above returns, so only a kind without a case gets here.
    return TSK_BAD_PARAM;
  }

  // One listed name as the reply describes it. The object id is not part of it, which is why
  // DumpDir looks each name up again.
  struct Entry {
    std::string name;
    char type;
    uint64_t inode;
  };

  // The directory's entries but ".", ".." and the root's ".kolm", reply by reply from
  // each last entry's cookie.
  TSK_ReturnStatus ReadDir(uint64_t dirId, std::vector<Entry>* out) {
    std::vector<uint8_t> buffer(KOLM_READDIR_HEADER_SIZE +
                                KOLM_READDIR_MAX_ENTRIES * KOLM_READDIR_SLOT_SIZE);
    uint64_t cookie = 0;
    for (;;) {
      // Cleared for each round, so that no count or name of the previous reply can be taken for
      // part of the new one.
      std::fill(buffer.begin(), buffer.end(), 0);
      KOLMReadDirReply reply;
      reply.capacity = static_cast<uint32_t>(buffer.size());
      reply.buffer = buffer.data();
      const TSK_ReturnStatus status = h_->ReadDirInternal(dirId, cookie, &reply, false, nullptr);
      if (status != TSK_OK) {
        return status;
      }
      // The count is a little-endian 32-bit value at byte 4 of the header. A reply with no entries
      // marks the end; apart from a failure it is the only way out of the loop.
      const uint32_t count = KOLMLoadLE32(buffer.data() + 4);
      if (count == 0) {
        return TSK_OK;
      }
      for (uint32_t i = 0; i < count && i < KOLM_READDIR_MAX_ENTRIES; i++) {
        // Slots have a fixed size. Within one, the inode is at byte 0, the cookie at 13 (8 bytes),
        // the type at 21 and the name from 22 on, read up to its NUL or 256 bytes.
        const uint8_t* e = buffer.data() + KOLM_READDIR_HEADER_SIZE + i * KOLM_READDIR_SLOT_SIZE;
        const char* n = reinterpret_cast<const char*>(e + 22);
        const std::string name(n, strnlen(n, 256));
        // Must come before the skip below. If a first reply held just "." and "..", a cookie set
        // only for kept entries would stay 0 and the same reply would be asked for without end.
        cookie = KOLMLoadLE64(e + 13);
        if (name == "." || name == ".." || (dirId == KOLM_ROOT_OBJ_ID && name == ".kolm")) {
          continue;
        }
        out->push_back({name, TypeOfPosix(e[21]), KOLMLoadLE64(e)});
      }
    }
  }

  // One directory's entries into *tree; its subdirectories onto *todo.
  void DumpDir(const std::string& dir, uint64_t dirId, Tree* tree,
               std::map<std::string, uint64_t>* ids,
               std::vector<std::pair<std::string, uint64_t>>* todo) {
    std::vector<Entry> entries;
    const TSK_ReturnStatus listed = ReadDir(dirId, &entries);
    // An unreadable directory is recorded and the dump goes on. Its own node, added while its
    // parent was dumped, stays in the tree without children.
    if (listed != TSK_OK) {
      findings_.push_back("readdir of '" + dir + "': " + StatusWhy(listed));
      return;
    }
    P9ObjectAttr dirAttr{};
    const TSK_ReturnStatus got = h_->GetAttr(dirId, &dirAttr, nullptr, nullptr);
    // 2 + the subdirectories; the root's ".kolm" counts, though listings leave it out.
    uint64_t subdirs = dirId == KOLM_ROOT_OBJ_ID ? 1 : 0;
    for (const Entry& e : entries) {
      subdirs += e.type == 'd' ? 1 : 0;
    }
    // A root listing two directories and a file has subdirs 1 + 2 = 3, so its link count must be
    // 5. A failed GetAttr is reported here too, with its status in the text.
    if (got != TSK_OK || dirAttr.nlink != 2 + subdirs) {
      findings_.push_back("directory '" + dir + "' nlink " + std::to_string(dirAttr.nlink) +
                          ", subdirectories " + std::to_string(subdirs) + " (" +
                          StatusWhy(got) + ")");
    }
    for (const Entry& e : entries) {
      const std::string path = Join(dir, e.name);
      Node n;
      uint64_t obj = 0;
      uint32_t qid = 0;
      P9ObjectAttr attr{};
      // The node is built from a lookup and the object's own attributes, not from the listing,
      // whose type only serves the subdirectory count above.
      TSK_ReturnStatus st = Lookup(dirId, e.name, &obj, &qid);
      if (st == TSK_OK) {
        st = h_->GetAttr(obj, &attr, nullptr, nullptr);
      }
      if (st == TSK_OK) {
        n.type = TypeOfMode(attr.mode);
        n.perm = attr.mode & 07777;
        n.size = attr.size;
        n.nlink = attr.nlink;
        if (n.type == 'f' && attr.size > 0) {
          st = ReadAll(obj, attr.size, &n.content);
        } else if (n.type == 'l') {
          st = ReadAll(obj, KOLM_MAX_SYMLINK_TARGET, &n.content);
        }
      } else {
        // A name that is listed but cannot be looked up or queried stays in the tree under this
        // type, so that it shows up in a comparison instead of vanishing.
        n.type = '!';
      }
      if (st != TSK_OK) {
        findings_.push_back("reading '" + path + "': " + StatusWhy(st));
      }
      // Linux allows "user." attributes only on regular files and directories, so other types are
      // not asked.
      if (n.type == 'f' || n.type == 'd') {
        n.xattrs = Xattrs(obj);
      }
      (*ids)[path] = e.inode;
      // Has to come before the node is moved into the tree, as it still reads the node's type.
      if (n.type == 'd') {
        todo->emplace_back(path, obj);
      }
      (*tree)[path] = std::move(n);
    }
  }

  // Up to `size` bytes of the object from offset 0, in one Read.
  TSK_ReturnStatus ReadAll(uint64_t obj, uint64_t size, std::string* out) {
    // The size is an upper bound: a link target of 5 bytes is read with KOLM_MAX_SYMLINK_TARGET as
    // the limit and then cut to 5. After a failure the string is empty.
    out->assign(size, '\0');
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = size;
    io.buffer = out->data();
    uint64_t got = 0;
    const TSK_ReturnStatus st = h_->Read(obj, &io, &got, false, false, false);
    out->resize(st == TSK_OK ? std::min(got, size) : 0);
    return st;
  }

  // Has no status to return, so failures become entries of the map, where a comparison finds them.
  // The key "!list" cannot clash with a real one, since the names kept all start with "user.".
  std::map<std::string, std::string> Xattrs(uint64_t obj) {
    std::map<std::string, std::string> out;
    std::vector<char> names(65536);
    uint64_t length = 0;
    if (h_->XattrBuildList(obj, names.size(), 0, names.data(), &length) != TSK_OK) {
      out["!list"] = "failed";
      return out;
    }
    // The list is a run of NUL-terminated names. For "user.a" and "user.b" the length is 14, and i
    // goes 0, 7, 14. The bound on strnlen keeps the last name inside the list even without its
    // NUL.
    for (uint64_t i = 0; i < length;) {
      const std::string name(names.data() + i, strnlen(names.data() + i, length - i));
      i += name.size() + 1;
      if (name.rfind("user.", 0) != 0) {
        continue;
      }
      std::string value;
      if (h_->XattrGet(obj, name.c_str(), &value) != TSK_OK) {
        value = "!get failed";
      }
      out[name] = value;
    }
    return out;
  }

  VolHandle* const h_;
  std::vector<std::string> findings_;
};

// Copies the reference tree under `from` into the new directory `to`: types, permission
// bits, contents, link targets, hard links and "user." attributes, the root's bits too.
// Empty on success, else what failed.
inline std::string CopyHostTree(const std::string& from, const std::string& to) {
  // Reads errno, so it has to be called right after the call that failed, before a close or
  // anything else can change it.
  auto fail = [](const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + strerror(errno);
  };
  struct stat rootSt;
  if (lstat(from.c_str(), &rootSt) != 0) {
    return fail("lstat", from);
  }
  // The target must not exist yet. It starts with 0700, whatever the source has, so that entries
  // can be created in it; the real bits follow at the end.
  if (mkdir(to.c_str(), 0700) != 0) {
    return fail("mkdir", to);
  }
  auto copyXattrs = [&](const std::string& src, const std::string& dst) -> std::string {
    std::vector<char> names(65536);
    const ssize_t len = llistxattr(src.c_str(), names.data(), names.size());
    for (ssize_t i = 0; i < len;) {
      const std::string name = names.data() + i;
      i += static_cast<ssize_t>(name.size()) + 1;
      if (name.rfind("user.", 0) != 0) {
        continue;
      }
      std::string value(70000, '\0');
      const ssize_t n = lgetxattr(src.c_str(), name.c_str(), value.data(), value.size());
      // Only the n bytes read are set, not the whole buffer, so an empty value stays empty and
      // none gains trailing zeros.
      if (n < 0 ||
          lsetxattr(dst.c_str(), name.c_str(), value.data(), static_cast<size_t>(n), 0) != 0) {
        return fail("attribute " + name + " of", src);
      }
    }
    return "";
  };
  // Directories get their bits once their contents are in.
  std::vector<std::pair<std::string, mode_t>> dirBits{{to, rootSt.st_mode & 07777}};
  std::string err = copyXattrs(from, to);
  // Maps an inode to the first copy made of it. The device is part of the key because inode
  // numbers are unique only within one file system.
  std::map<std::pair<dev_t, ino_t>, std::string> firstPath;
  HostTarget src(from);
  if (!src.ok()) {
    return fail("open", from);
  }
  // Relies on List giving a directory before its entries: each mkdir, open or link below needs its
  // parent to be there already.
  for (const auto& [path, type] : src.List()) {
    if (!err.empty()) {
      break;
    }
    const std::string s = from + "/" + path;
    const std::string d = to + "/" + path;
    struct stat st;
    if (lstat(s.c_str(), &st) != 0) {
      return fail("lstat", s);
    }
    const mode_t perm = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      if (mkdir(d.c_str(), 0700) != 0) {
        return fail("mkdir", d);
      }
      dirBits.emplace_back(d, perm);
      err = copyXattrs(s, d);
      continue;
    }
    // If a and b are one inode, a is copied and recorded, and b then becomes a hard link to the
    // copy of a. Links and FIFOs take this path too; directories have left the loop body before
    // it.
    auto [first, isNew] = firstPath.emplace(std::make_pair(st.st_dev, st.st_ino), d);
    if (!isNew) {
      if (link(first->second.c_str(), d.c_str()) != 0) {
        return fail("link", d);
      }
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      const int in = open(s.c_str(), O_RDONLY | O_CLOEXEC);
      // Created writable for the owner even when the source is read-only; O_EXCL makes a name that
      // is already there an error instead of overwriting it.
      const int outFd = open(d.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (in < 0 || outFd < 0) {
        err = fail("open", d);
      }
      std::vector<char> buf(65536);
      for (ssize_t n = 0; err.empty() && (n = read(in, buf.data(), buf.size())) > 0;) {
        if (write(outFd, buf.data(), static_cast<size_t>(n)) != n) {
          err = fail("write", d);
        }
      }
      if (in >= 0) {
        close(in);
      }
      if (outFd >= 0) {
        // Set after the contents and on the open file: the mode given to open is subject to the
        // umask, and a write may clear set-user-ID and set-group-ID bits.
        if (fchmod(outFd, perm) != 0 && err.empty()) {
          err = fail("chmod", d);
        }
        close(outFd);
      }
      if (err.empty()) {
        err = copyXattrs(s, d);
      }
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(8192);
      const ssize_t n = readlink(s.c_str(), target.data(), target.size());
      // readlink adds no NUL, so the target is built from exactly n bytes.
      if (n < 0 ||
          symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), d.c_str()) != 0) {
        return fail("symlink", d);
      }
    } else if (S_ISFIFO(st.st_mode)) {
      // mknod applies the umask to its mode; the chmod sets the exact bits.
      if (mknod(d.c_str(), S_IFIFO | perm, 0) != 0 || chmod(d.c_str(), perm) != 0) {
        return fail("mknod", d);
      }
    } else {
      // Sockets and devices end the copy with an error, since leaving them out would give a
      // reference that differs from its source.
      return "unexpected type of '" + s + "'";
    }
  }
  // The deepest first: a directory without write or search bits is set last.
  for (auto it = dirBits.rbegin(); err.empty() && it != dirBits.rend(); ++it) {
    // With `to`, `to/a` and `to/a/b` recorded in that order, b is set first and `to` last. If a
    // lost its search bit first, an unprivileged process could no longer reach b.
    if (chmod(it->first.c_str(), it->second) != 0) {
      err = fail("chmod", it->first);
    }
  }
  return err;
}

}  // namespace fsmodel
