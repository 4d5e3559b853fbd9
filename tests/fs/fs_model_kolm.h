// The model's operations on one volume snapshot of KOLM, called as the volume
// handle calls them (the same sessions and reservations, a rename retried
// while it answers 0x0bad0097). Paths are resolved component by component
// here, as a client walks them. Every call runs on the calling fiber.
//
//   fsmodel::KolmTarget kolm(server, volume);
//   OnFiber([&] { result = kolm.Apply(op); });
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/fs/readdir.h"
#include "kolm/fs/remove.h"
#include "kolm/fs/rename.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/util.h"
#include "tests/fs/fs_model.h"

namespace fsmodel {

// The text a status without a fixed errno leaves in a result.
inline std::string StatusWhy(TSK_ReturnStatus s) {
  // "0x" and eight digits with the terminator take 11 bytes, so 16 is enough for a 32-bit status.
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08x", s);
  return std::string("status ") + hex + " " + TSK_ReturnStatusToString(s);
}

// An errno for a status, as the 9P layer reports it; a status without a fixed errno is EIO
// with its text in *why.
inline int ErrnoOf(TSK_ReturnStatus s, std::string* why = nullptr) {
  // The result rests on the order of the tests: success first, then statuses that carry an errno
  // as their offset from the base, then those the switch maps by name.
  if (s == TSK_OK) {
    return 0;
  }
  // Both ends are left out. A status of base + 13 gives 13, while the base itself would give 0 and
  // read as success, so it goes on to the switch.
  if (s > TSK_ERRNO_BASE && s < TSK_ERRNO_BASE + 0x10000) {
    return static_cast<int>(s - TSK_ERRNO_BASE);
  }
  switch (s) {
    case TSK_NOT_FOUND:
      return ENOENT;
    case TSK_EXISTS:
      return EEXIST;
    case TSK_BAD_PARAM:
      return EINVAL;
    case TSK_NOT_A_DIRECTORY:
      return ENOTDIR;
    case TSK_IS_A_DIRECTORY:
      return EISDIR;
    case TSK_NOT_EMPTY:
      return ENOTEMPTY;
    case TSK_NO_PERMISSION:
      return EPERM;
    case TSK_NAME_TOO_LONG:
      return ENAMETOOLONG;
    default:
      // Written nowhere else, so a caller that passes an empty string can take a non-empty one as
      // the sign that the EIO stands for an unmapped status.
      if (why != nullptr) {
        *why = StatusWhy(s);
      }
      return EIO;
  }
}

// Gives listings the letters DumpDir and the tree use for types; the 'd' from here is what DumpDir
// counts as a subdirectory.
inline char TypeOfPosix(uint8_t posix) {
  switch (posix) {
    case KOLM_DT_REG:
      return 'f';
    case KOLM_DT_DIR:
      return 'd';
    case KOLM_DT_LNK:
      return 'l';
    case KOLM_DT_FIFO:
      return 'p';
    default:
      return '?';
  }
}

// Keeps the server pointer without owning it, so the server must outlive the target. Between calls
// it holds no session and no resolved ids: Apply resolves its paths afresh each time, and Dump
// starts again from the root.
class KolmTarget : public Target {
 public:
  KolmTarget(KOLMFSContext* server, const ZARNUUID& volume) : server_(server), volume_(volume) {}

  // Run answers on two channels: an errno settled in this class, and a KOLM status. A nonzero
  // errno wins. Removing a missing attribute sets ENODATA beside TSK_NOT_FOUND, and without that
  // precedence the result would be ENOENT.
  Result Apply(const Op& op) override {
    Result r;
    TSK_ReturnStatus status = Run(op, &r.out, &r.err);
    if (r.err == 0) {
      std::string why;
      r.err = ErrnoOf(status, &why);
      // The status text replaces whatever Run had put in the output.
      if (!why.empty()) {
        r.out = why;
      }
    }
    return r;
  }

  // Each directory's link count is 2 plus its subdirectories; a directory whose count is
  // not is named here by the last Dump.
  const std::vector<std::string>& DirLinkFindings() const { return dirLinkFindings_; }

  // Walks the volume from the root and starts the link findings anew, so DirLinkFindings must be
  // read after this call and before the next. Inode numbers are gathered by path beside the tree
  // and go to NumberGroups once all directories are done.
  Tree Dump() override {
    Tree tree;
    std::map<std::string, uint64_t> ids;
    dirLinkFindings_.clear();
    // Directory by directory from a list: fiber stacks are small.
    std::vector<std::pair<std::string, uint64_t>> todo{{"", KOLM_ROOT_OBJ_ID}};
    while (!todo.empty()) {
      // The pair is copied, not bound by reference: pop_back destroys the element, and DumpDir
      // adds to the same vector while dir is still in use.
      const auto [dir, dirId] = todo.back();
      todo.pop_back();
      DumpDir(dir, dirId, &tree, &ids, &todo);
    }
    NumberGroups(&tree, ids);
    return tree;
  }

 private:
  using Session = KOLMLogical::Session;

  // What a path leads to. For a path without components, parent and obj are both the root and the
  // name is empty.
  struct Resolved {
    uint64_t parent = 0;
    std::string name;
    uint64_t obj = 0;  // 0: the last component is not there
    uint32_t qid = 0;
  };

  // Runs fn in a session at the live snapshot with `bytes` reserved; the end's status.
  template <typename F>
  TSK_ReturnStatus InSession(uint64_t bytes, F fn) {
    // If the session cannot be started, fn does not run, so variables it would fill keep the
    // caller's initial values. End is called in either case, with the status reached so far, and
    // its own answer is what the caller gets.
    Session s;
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server_, volume_, 0, &s, bytes);
    if (status == TSK_OK) {
      status = fn(&s);
    }
    return s.End(status);
  }

  // Walks the path: every component but the last must be a directory (ENOENT, ENOTDIR);
  // the last may be missing.
  int Resolve(const std::string& path, Resolved* out) {
    // These values stand when the path has no components, since the loop below then never runs.
    out->parent = KOLM_ROOT_OBJ_ID;
    out->obj = KOLM_ROOT_OBJ_ID;
    out->qid = KOLM_QID_DIR;
    out->name.clear();
    const std::vector<std::string> parts = Components(path);
    int err = 0;
    // One session covers the whole walk and has ended before Run starts the operation itself.
    // ENOTDIR travels in err because the lambda can return only a status.
    const TSK_ReturnStatus status = InSession(0, [&](Session* s) {
      uint64_t cur = KOLM_ROOT_OBJ_ID;
      for (size_t i = 0; i < parts.size(); i++) {
        uint64_t obj = 0;
        uint32_t qid = 0;
        const TSK_ReturnStatus st =
            KOLMLookupObjId(s, cur, parts[i].c_str(), true, false, &obj, &qid);
        const bool last = i + 1 == parts.size();
        // A missing last component is a success here: for a/b without b, parent is the id of a,
        // name is "b" and obj is 0, which is what the creating operations need. A missing a falls
        // through to the next test and becomes ENOENT.
        if (st == TSK_NOT_FOUND && last) {
          out->parent = cur;
          out->name = parts[i];
          out->obj = 0;
          out->qid = 0;
          return TSK_OK;
        }
        if (st != TSK_OK) {
          return st;
        }
        if (last) {
          out->parent = cur;
          out->name = parts[i];
          out->obj = obj;
          out->qid = qid;
          return TSK_OK;
        }
        // Tested after the last component has returned, so a path may end at a file. For f/x with
        // f a file, the walk stops here before x is looked up.
        if (qid != KOLM_QID_DIR) {
          err = ENOTDIR;
          return TSK_OK;
        }
        cur = obj;
      }
      return TSK_OK;
    });
    // err comes first because the session ended with TSK_OK when the walk met a non-directory.
    return err != 0 ? err : ErrnoOf(status);
  }

  // Resolves op.path, then makes the KOLM call for the kind. When *err is set, the returned status
  // no longer decides the errno. Cases that need an existing object test obj for 0 themselves; the
  // creating ones pass an existing name on, so that KOLM gives the answer.
  TSK_ReturnStatus Run(const Op& op, std::string* out, int* err) {
    Resolved r;
    *err = Resolve(op.path, &r);
    if (*err != 0) {
      return TSK_OK;
    }
    const ZARNUUID client{};
    // Points into r.name, so r must stay unchanged from here on; link and rename resolve their
    // second path into a separate Resolved.
    const char* name = r.name.c_str();
    switch (op.kind) {
      case OpKind::kCreate:
        return KOLMCreateFile(server_, volume_, 0, r.parent, name, 0, 0, op.mode, client, false,
                              0xffff, false, nullptr, nullptr);
      case OpKind::kMkdir:
        // This call works in a session its caller supplies, unlike the file creation above, hence
        // the wrapper.
        return InSession(6144, [&](Session* s) {
          return KOLMCreateDir(server_, volume_, 0, s, r.parent, name, 0, 0, op.mode, false,
                               nullptr, nullptr);
        });
      // FIFOs are the one kind of node made here; TypeOfPosix shows them as 'p'.
      case OpKind::kMknod:
        return KOLMMakeDevNode(server_, volume_, 0, r.parent, name, 0, 0, S_IFIFO | op.mode, 0,
                               client, false, 0xffff, false, nullptr, nullptr);
      case OpKind::kSymlink:
        return KOLM_SymlinkCreate(server_, volume_, 0, r.parent, name, op.path2.c_str(), 0, 0,
                                  client, false, 0xffff, false, nullptr, nullptr);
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
        // The buffer field is not const because reads fill it too, as in DumpDir; the cast lets
        // the operation's data be passed without a copy.
        io.buffer = const_cast<char*>(op.data.data());
        return KOLMWrite(server_, volume_, 0, r.obj, &io, 0, false);
      }
      case OpKind::kTruncate:
      case OpKind::kChmod: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        // Both fields are filled for either operation, and the mask in the call selects which one
        // applies.
        P9ObjectAttr attr{};
        attr.size = op.size;
        attr.mode = op.mode;
        return KOLMSetAttr(server_, volume_, 0, r.obj, attr,
                           op.kind == OpKind::kTruncate ? KOLM_SETATTR_SIZE : KOLM_SETATTR_MODE,
                           false);
      }
      case OpKind::kLink: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        // The source was checked first, so a missing source gives ENOENT even if the new path is
        // faulty as well.
        Resolved to;
        *err = Resolve(op.path2, &to);
        if (*err == 0 && to.obj != 0) {
          *err = EEXIST;  // the client's own lookup of the new name, before any request
        }
        if (*err != 0) {
          return TSK_OK;
        }
        return KOLMLink(server_, volume_, 0, to.parent, to.name.c_str(), r.obj, client, false,
                        0xffff, false);
      }
      case OpKind::kUnlink:
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        if (r.qid == KOLM_QID_DIR) {
          *err = EISDIR;
          return TSK_OK;
        }
        // Device nodes have their own removal call, which needs a session; what is neither a
        // directory nor such a node goes to KOLMDeleteFile.
        if (r.qid == KOLM_QID_OTHER) {
          return InSession(40960, [&](Session* s) {
            return KOLMDeleteDevNode(server_, volume_, 0, s, r.parent, r.obj, name, false);
          });
        }
        return KOLMDeleteFile(server_, volume_, 0, r.parent, r.obj, name, false);
      case OpKind::kRmdir:
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        if (r.qid != KOLM_QID_DIR) {
          *err = ENOTDIR;
          return TSK_OK;
        }
        return KOLMDeleteDir(server_, volume_, 0, r.parent, r.obj, name, client, false, 0xffff,
                             false);
      // Neither a missing source nor an existing target is settled here; KOLMRename answers for
      // both. The second path is resolved before that, so a missing source with a target path
      // through a file gives ENOTDIR.
      case OpKind::kRename: {
        Resolved to;
        *err = Resolve(op.path2, &to);
        if (*err != 0) {
          return TSK_OK;
        }
        // Starting from the conflict status makes the loop run at least once. Retries reuse the
        // ids resolved above, and after 1000 conflicts the last one is returned as the result.
        TSK_ReturnStatus status = TSK_TXN_CONFLICT;
        for (int attempt = 0; attempt < 1000 && status == TSK_TXN_CONFLICT; attempt++) {
          status = KOLMRename(server_, volume_, 0, r.parent, name, to.parent, to.name.c_str(),
                              client, false, false, 0xffff);
        }
        return status;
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
        std::vector<std::pair<std::string, char>> list;
        // The inode is dropped, as its number would differ between the two file systems compared.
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
        const TSK_ReturnStatus status = InSession(0, [&](Session* s) {
          return KOLMGetAttr(server_, s, r.obj, &attr, nullptr, nullptr, false);
        });
        // The mask drops the type bits, which TypeOfMode reads from the full mode: 0100644 is
        // shown as 'f' with 0644.
        if (status == TSK_OK) {
          *out = AttrText(TypeOfMode(attr.mode), attr.mode & 07777, attr.size, attr.nlink);
        }
        return status;
      }
      case OpKind::kSetXattr:
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        return InSession(102400, [&](Session* s) {
          return KOLM_XattrSet(server_, s, r.obj, op.xname.c_str(), op.data, nullptr, NoChange());
        });
      case OpKind::kGetXattr: {
        if (r.obj == 0) {
          return TSK_NOT_FOUND;
        }
        std::string value;
        const TSK_ReturnStatus status = InSession(20480, [&](Session* s) {
          return KOLM_XattrGet(server_, s, r.obj, op.xname.c_str(), &value);
        });
        // The object is known to exist by now, so not found means the attribute. A missing object
        // left above with the same status but no errno set, and so becomes ENOENT.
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
        // Removal is a replace of size 0, which KOLM takes as a delete. Replace-only makes an
        // absent attribute fail with TSK_NOT_FOUND, turned into ENODATA below.
        const TSK_ReturnStatus status =
            KOLM_XattrCreate(server_, volume_, 0, r.obj, op.xname.c_str(), KOLM_XATTR_REPLACE_ONLY,
                             0, client, false, 0xffff, NoChange(), nullptr, nullptr, nullptr);
        if (status == TSK_NOT_FOUND) {
          *err = ENODATA;
        }
        return status;
      }
    }
    // Reached only by a kind without a case, since each case returns.
    return TSK_BAD_PARAM;
  }

  // The attribute calls take a change callback; the model has nobody to notify, so this one does
  // nothing.
  static KOLMXattrChangeFn NoChange() {
    return [](uint64_t, const char*, bool) {};
  }

  struct Entry {
    std::string name;
    char type;
    uint64_t inode;
  };

  // The directory's entries but ".", ".." and the hidden ".kolm" of the root, reply by
  // reply from each last entry's offset.
  TSK_ReturnStatus ReadDir(uint64_t dirId, std::vector<Entry>* out) {
    // Room for the header and the largest number of slots read below, reused for each reply.
    std::vector<uint8_t> buffer(KOLM_READDIR_HEADER_SIZE +
                                KOLM_READDIR_MAX_ENTRIES * KOLM_READDIR_SLOT_SIZE);
    uint64_t cookie = 0;
    for (;;) {
      // Clears the last reply, so no stale count or name can be read as part of the next.
      std::fill(buffer.begin(), buffer.end(), 0);
      KOLMReadDirReply reply;
      reply.capacity = static_cast<uint32_t>(buffer.size());
      reply.buffer = buffer.data();
      const TSK_ReturnStatus status = InSession(0, [&](Session* s) {
        return KOLMReadDir(s, dirId, cookie, server_, &reply, false, nullptr);
      });
      // Entries from earlier replies stay in *out when a later one fails.
      if (status != TSK_OK) {
        return status;
      }
      const uint32_t count = KOLMLoadLE32(buffer.data() + 4);
      // An empty reply is the one successful way out; a reply that is not full still leads to
      // another request.
      if (count == 0) {
        return TSK_OK;
      }
      for (uint32_t i = 0; i < count && i < KOLM_READDIR_MAX_ENTRIES; i++) {
        // Fields read from a slot: inode at 0, offset at 13, type at 21, and the name from 22,
        // ended by a zero byte or after 256 bytes.
        const uint8_t* e = buffer.data() + KOLM_READDIR_HEADER_SIZE + i * KOLM_READDIR_SLOT_SIZE;
        const char* n = reinterpret_cast<const char*>(e + 22);
        const std::string name(n, strnlen(n, 256));
        // Taken before the skip below: if ".." ended a reply and its offset were not kept, the
        // next request would start before it again.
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
    if (ReadDir(dirId, &entries) != TSK_OK) {
      dirLinkFindings_.push_back("readdir of '" + dir + "' failed");
      return;
    }
    // Zeroed so that a session that never starts leaves nlink 0, which cannot equal 2 or more and
    // is therefore reported below.
    P9ObjectAttr dirAttr{};
    InSession(0, [&](Session* s) {
      return KOLMGetAttr(server_, s, dirId, &dirAttr, nullptr, nullptr, false);
    });
    // 2 + the subdirectories; the root's ".kolm" counts, though listings leave it out.
    uint64_t subdirs = dirId == KOLM_ROOT_OBJ_ID ? 1 : 0;
    for (const Entry& e : entries) {
      subdirs += e.type == 'd' ? 1 : 0;
    }
    // With a and b listed in the root, subdirs is 1 + 2 = 3 and nlink must be 5; any other
    // directory with two subdirectories needs 4.
    if (dirAttr.nlink != 2 + subdirs) {
      dirLinkFindings_.push_back("directory '" + dir + "' nlink " + std::to_string(dirAttr.nlink) +
                                 ", subdirectories " + std::to_string(subdirs));
    }
    for (const Entry& e : entries) {
      const std::string path = Join(dir, e.name);
      Node n;
      uint64_t obj = 0;
      InSession(KOLMLogical::KOLMCalcTupleCacheForRead(), [&](Session* s) {
        uint32_t qid = 0;
        TSK_ReturnStatus st = KOLMLookupObjId(s, dirId, e.name.c_str(), true, false, &obj, &qid);
        P9ObjectAttr attr{};
        if (st == TSK_OK) {
          st = KOLMGetAttr(server_, s, obj, &attr, nullptr, nullptr, false);
        }
        if (st != TSK_OK) {
          // The entry stays in the tree under a type no healthy node has, so the failure shows up
          // in the comparison. It also keeps the node from being descended into.
          n.type = '!';
          return st;
        }
        n.type = TypeOfMode(attr.mode);
        n.perm = attr.mode & 07777;
        n.size = attr.size;
        n.nlink = attr.nlink;
        if (n.type == 'f' && attr.size > 0) {
          // Sized before the read because io.buffer points into the string. Afterwards it is cut
          // to the bytes read, or to nothing on failure, so a short read shows as a difference.
          n.content.assign(attr.size, '\0');
          KOLMFileIOInfo io;
          io.offset = 0;
          io.length = attr.size;
          io.buffer = n.content.data();
          uint64_t got = 0;
          st = KOLMReadWithTxn(server_, s, obj, &io, &got);
          n.content.resize(st == TSK_OK ? got : 0);
        } else if (n.type == 'l') {
          st = KOLMGetSymlinkTarget(server_, s, obj, &n.content);
        }
        return st;
      });
      // Runs after the session above has ended, since Xattrs opens its own.
      if (n.type == 'f' || n.type == 'd') {
        n.xattrs = Xattrs(obj);
      }
      (*ids)[path] = e.inode;
      // Tested before n is moved into the tree. The directory is queued by the id the lookup
      // returned.
      if (n.type == 'd') {
        todo->emplace_back(path, obj);
      }
      (*tree)[path] = std::move(n);
    }
  }

  std::map<std::string, std::string> Xattrs(uint64_t obj) {
    std::map<std::string, std::string> out;
    std::vector<char> names(65536);
    uint64_t length = 0;
    if (KOLM_XattrBuildList(server_, volume_, 0, obj, names.size(), 0, names.data(), &length) !=
        TSK_OK) {
      // A failed listing becomes an entry of its own, so it is not mistaken for an object without
      // attributes.
      out["!list"] = "failed";
      return out;
    }
    // Names lie end to end, each closed by a zero byte. For "user.a" and "user.bc" the length is
    // 15, and i goes 0, 7, 15.
    for (uint64_t i = 0; i < length;) {
      // The bound keeps a last name without its zero byte inside the list; i then passes length
      // and the loop ends.
      const std::string name(names.data() + i, strnlen(names.data() + i, length - i));
      i += name.size() + 1;
      // Names outside "user." are left out of the tree, and so out of the comparison.
      if (name.rfind("user.", 0) != 0) {
        continue;
      }
      std::string value;
      InSession(20480,
                [&](Session* s) { return KOLM_XattrGet(server_, s, obj, name.c_str(), &value); });
      out[name] = value;
    }
    return out;
  }

  KOLMFSContext* server_;
  ZARNUUID volume_;
  // Filled by DumpDir, both for wrong link counts and for directories that could not be read.
  std::vector<std::string> dirLinkFindings_;
};

}  // namespace fsmodel
