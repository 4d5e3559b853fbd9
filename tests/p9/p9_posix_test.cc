// The answers a POSIX file system gives, through a server connection: readlink
// of what is no link, opens of directories, directory link counts over a
// sequence of namespace changes (checked against the local file system),
// a directory fid or walk that names a file, names of 256 bytes (in a frame
// and in a descriptor) and of 255, and the times a setattr changes.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/p9/p9_file_io.h"
#include "kolm/p9/wire/p9_frame.h"
#include "tests/p9/p9_file_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace p9filetest {
namespace {

// A fid number, which SetUp binds to the object KOLM_ROOT_OBJ_ID. Helpers that take a path walk
// from this fid, so a test must not clunk it or move it.
constexpr uint32_t kRoot = 1;
// Fids the helpers walk to and clunk again.
constexpr uint32_t kScratch = 90;
// The number after this one, 92, is also in use: Apply9P walks it to the file that a link step
// names.
constexpr uint32_t kScratch2 = 91;
// The value of Linux's AT_REMOVEDIR, which turns an unlinkat into an rmdir.
constexpr uint32_t kAtRemoveDir = 0x200;
constexpr uint32_t kFifoMode = S_IFIFO | 0644;

using Request = std::unique_ptr<P9CmdDescHolder>;

// A name in its field: cut at 256 bytes, so that a 256-byte name fills the
// field without its NUL, as only a descriptor can carry it.
void SetName(char (&field)[P9_NAME_SIZE], const std::string& name) {
  // Clearing first puts the NUL after any shorter name: 255 bytes leave one zero byte at the end,
  // 256 leave none. Taking the field as an array reference makes a wrong field size a compile
  // error.
  std::memset(field, 0, P9_NAME_SIZE);
  std::memcpy(field, name.data(), std::min(name.size(), P9_NAME_SIZE));
}

// The path's components.
std::vector<std::string> Split(const std::string& path) {
  // Empty components are dropped, so "" gives no names at all and a walk with the result clones
  // the fid it starts from.
  std::vector<std::string> out;
  // With no slash left, the end of the string stands in for one. For "top/d" the slash is at 3,
  // then the end at 5, giving "top" and "d"; the start then becomes 6, past the size of 5, and the
  // loop ends.
  for (size_t from = 0; from <= path.size();) {
    const size_t slash = std::min(path.find('/', from), path.size());
    if (slash > from) {
      out.push_back(path.substr(from, slash - from));
    }
    from = slash + 1;
  }
  return out;
}

// The builders make a request without sending it, so a test can change fields first. Send and Err
// pass it through the wire encoding, while Direct hands the descriptor straight to the connection
// for names that no frame can hold. The builders share one tag, which suits requests that are sent
// one after another.
class P9PosixTest : public P9FileTest {
 protected:
  void SetUp() override {
    P9FileTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so without this
    // check the fid would be added to a connection that may not be there.
    if (HasFatalFailure()) {
      return;
    }
    AddFid(kRoot, KOLM_ROOT_OBJ_ID);
  }

  // ---- requests ----

  static Request Req(uint8_t type) { return std::make_unique<P9CmdDescHolder>(type, kTag); }
  static Request MkdirReq(uint32_t dfid, const std::string& name) {
    Request r = Req(TMKDIR);
    (*r)->body.tmkdir.dfid = dfid;
    SetName((*r)->body.tmkdir.name, name);
    (*r)->body.tmkdir.mode = kDirMode;
    return r;
  }
  // On success the fid moves from the directory to the new file, so a caller that needs the
  // directory again passes a clone.
  static Request CreateReq(uint32_t fid, const std::string& name) {
    Request r = Req(TLCREATEX);
    (*r)->body.tlcreate.fid = fid;
    SetName((*r)->body.tlcreate.name, name);
    (*r)->body.tlcreate.flags = O_RDWR;
    (*r)->body.tlcreate.mode = kFileMode;
    return r;
  }
  static Request SymlinkReq(uint32_t dfid, const std::string& name) {
    Request r = Req(TSYMLINK);
    (*r)->body.tsymlink->fid = dfid;
    SetName((*r)->body.tsymlink->name, name);
    std::strcpy((*r)->body.tsymlink->symtgt, "target");
    return r;
  }
  static Request MknodReq(uint32_t dfid, const std::string& name) {
    Request r = Req(TMKNOD);
    (*r)->body.tmknod.dfid = dfid;
    SetName((*r)->body.tmknod.name, name);
    (*r)->body.tmknod.mode = kFifoMode;
    return r;
  }
  // Here dfid is the directory that gets the new name and fid is the existing file. Both must be
  // walked to beforehand.
  static Request LinkReq(uint32_t dfid, uint32_t fid, const std::string& name) {
    Request r = Req(TLINK);
    (*r)->body.tlink.dfid = dfid;
    (*r)->body.tlink.fid = fid;
    SetName((*r)->body.tlink.name, name);
    return r;
  }
  static Request UnlinkReq(uint32_t dfid, const std::string& name, uint32_t flags) {
    Request r = Req(TUNLINKAT);
    (*r)->body.tunlinkat.dirfid = dfid;
    SetName((*r)->body.tunlinkat.name, name);
    (*r)->body.tunlinkat.flags = flags;
    return r;
  }
  static Request RenameReq(uint32_t olddfid, const std::string& oldname, uint32_t newdfid,
                           const std::string& newname) {
    Request r = Req(TRENAMEAT);
    (*r)->body.trenameat.olddirfid = olddfid;
    SetName((*r)->body.trenameat.oldname, oldname);
    (*r)->body.trenameat.newdirfid = newdfid;
    SetName((*r)->body.trenameat.newname, newname);
    return r;
  }
  // An empty list makes a request that clones fid as newfid. The caller keeps the number of names
  // within what wnames holds.
  static Request WalkReq(uint32_t fid, uint32_t newfid, const std::vector<std::string>& names) {
    Request r = Req(TWALKX);
    (*r)->body.twalk->fid = fid;
    (*r)->body.twalk->newfid = newfid;
    (*r)->body.twalk->nwname = static_cast<uint16_t>(names.size());
    for (size_t i = 0; i < names.size(); i++) {
      SetName((*r)->body.twalk->wnames[i], names[i]);
    }
    return r;
  }
  static Request XattrWalkReq(uint32_t fid, uint32_t newfid, const std::string& name) {
    Request r = Req(TXATTRWALK);
    (*r)->body.txattrwalk.fid = fid;
    (*r)->body.txattrwalk.newfid = newfid;
    SetName((*r)->body.txattrwalk.name, name);
    return r;
  }
  static Request XattrCreateReq(uint32_t fid, const std::string& name) {
    Request r = Req(TXATTRCREATE);
    (*r)->body.txattrcreate.fid = fid;
    SetName((*r)->body.txattrcreate.name, name);
    (*r)->body.txattrcreate.attr_size = 1;
    return r;
  }
  static Request OpenReq(uint32_t fid, uint32_t flags) {
    Request r = Req(TLOPEN);
    (*r)->body.tlopen.fid = fid;
    (*r)->body.tlopen.flags = flags;
    return r;
  }
  // The fid sits in a different body member for each request type, so a type must have a case
  // here. Another type is recorded as a test failure and its request comes back without the fid
  // set.
  static Request FidReq(uint8_t type, uint32_t fid) {
    Request r = Req(type);
    switch (type) {
      case TREADLINK:
        (*r)->body.treadlink.fid = fid;
        break;
      case TSTATFS:
        (*r)->body.tstatfs.fid = fid;
        break;
      case TCLUNK:
        (*r)->body.tclunk.fid = fid;
        break;
      default:
        ADD_FAILURE() << P9Cmd_TypeName(type);
    }
    return r;
  }

  // Over the wire: the reply frame.
  Reply Send(const Request& r) { return Call(r->get()); }
  // The result is 0 when the reply is no error, so tests compare it with 0 for success.
  uint32_t Err(const Request& r) { return Send(r).ecode(); }
  // A request a frame cannot carry (a name that fills its field), to the
  // connection's P9Conn on its manager as its handler fibers run it; the
  // reply's errno.
  uint32_t Direct(const Request& r) {
    // The lambda writes to this local by reference, and the Join in the same statement keeps it
    // alive until the fiber is done.
    uint32_t err = 0;
    KOLMFiber_CreateOn(
        peer_.conn->mgrIndex,
        [&] {
          P9CmdDesc reply;
          conn().ProcessCmd(r->get(), P9_MAX_MSIZE - P9_HEADER_SIZE, &reply);
          err = reply.type == RLERROR ? reply.body.rlerror.ecode : 0;
          P9Cmd_FreeBody(&reply);
        },
        "p9-posix-direct")
        ->Join();
    return err;
  }

  // Walks from the root fid, whatever the path; "" gives a clone of the root. The new fid stays
  // open until the caller clunks it.
  uint32_t WalkTo(uint32_t newfid, const std::string& path) {
    return Err(WalkReq(kRoot, newfid, Split(path)));
  }
  void Clunk(uint32_t fid) { EXPECT_EQ(Err(FidReq(TCLUNK, fid)), 0u) << "clunk " << fid; }
  bool HasFid(uint32_t fid) {
    P9FidDesc desc;
    return GetFid(fid, &desc);
  }
  // The attributes of the object at `path` below the root.
  P9ObjectAttr AttrOf(const std::string& path) {
    // Uses kScratch and gives it back, so it must not be called while a test holds that fid;
    // AttrOfFid is for those cases. If the walk fails, the failure is recorded and the attributes
    // returned are zeros.
    P9ObjectAttr attr{};
    if (WalkTo(kScratch, path) != 0) {
      ADD_FAILURE() << "walk to " << path;
      return attr;
    }
    attr = AttrOfFid(kScratch);
    Clunk(kScratch);
    return attr;
  }
  P9ObjectAttr AttrOfFid(uint32_t fid) {
    Request r = Req(TGETATTR);
    (*r)->body.tgetattr.fid = fid;
    (*r)->body.tgetattr.request_mask = P9_GETATTR_FILLED;
    Reply rep = Send(r);
    EXPECT_EQ(rep.type(), RGETATTR) << rep.ecode();
    return rep.d()->body.rgetattr.attr;
  }
  // The bits in valid choose which fields of attr are applied, so callers may leave the others at
  // zero.
  uint32_t SetAttr(uint32_t fid, uint32_t valid, const P9ObjectAttr& attr) {
    Request r = Req(TSETATTR);
    (*r)->body.tsetattr.fid = fid;
    (*r)->body.tsetattr.valid = valid;
    (*r)->body.tsetattr.attr = attr;
    return Err(r);
  }
};

// ---- readlink ----

TEST_F(P9PosixTest, ReadlinkAnswersEinvalForWhatIsNoLink) {
  AddFid(2, MakeSymlink(KOLM_ROOT_OBJ_ID, "l", "some/where"));
  AddFid(3, MakeFile(KOLM_ROOT_OBJ_ID, "f", "file bytes"));
  AddFid(4, MakeDir(KOLM_ROOT_OBJ_ID, "d"));
  // The target is compared only in the row that expects no errno, which is why the other rows can
  // leave it null.
  struct Case {
    const char* what;
    uint32_t fid;
    uint32_t wantErrno;
    const char* wantTarget;
  } cases[] = {
      {"a symbolic link", 2, 0, "some/where"}, {"a regular file", 3, EINVAL, nullptr},
      {"a directory", 4, EINVAL, nullptr},     {"the root", kRoot, EINVAL, nullptr},
      {"an unknown fid", 9, EBADF, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Send(FidReq(TREADLINK, c.fid));
    if (c.wantErrno != 0) {
      EXPECT_EQ(r.ecode(), c.wantErrno);
      continue;
    }
    ASSERT_EQ(r.type(), RREADLINK) << r.ecode();
    EXPECT_STREQ(r.d()->body.rreadlink->target, c.wantTarget);
  }
}

// ---- open ----

TEST_F(P9PosixTest, OpenOfADirectoryTakesNoWriteCreateOrTruncate) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f", "file bytes");
  AddFid(2, MakeDir(KOLM_ROOT_OBJ_ID, "d"));
  AddFid(3, file);
  // What open(2) answers for an existing directory or file (opendir's flags
  // among them); a refused open truncates nothing.
  struct Case {
    const char* what;
    uint32_t fid;
    uint32_t flags;
    uint32_t wantErrno;
  } cases[] = {
      {"directory, read only", 2, O_RDONLY, 0},
      {"directory, O_DIRECTORY", 2, O_RDONLY | O_DIRECTORY, 0},
      {"directory, opendir", 2, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC, 0},
      {"directory, O_APPEND", 2, O_RDONLY | O_APPEND, 0},
      {"directory, O_EXCL alone", 2, O_RDONLY | O_EXCL, 0},
      {"directory, write only", 2, O_WRONLY, EISDIR},
      {"directory, read and write", 2, O_RDWR, EISDIR},
      {"directory, read and write, O_DIRECTORY", 2, O_RDWR | O_DIRECTORY, EISDIR},
      {"directory, O_CREAT", 2, O_RDONLY | O_CREAT, EISDIR},
      {"directory, write only, O_CREAT", 2, O_WRONLY | O_CREAT, EISDIR},
      {"directory, O_CREAT | O_EXCL", 2, O_RDONLY | O_CREAT | O_EXCL, EEXIST},
      {"directory, O_TRUNC", 2, O_RDONLY | O_TRUNC, EISDIR},
      {"file, read and write", 3, O_RDWR, 0},
      {"file, O_DIRECTORY", 3, O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"file, truncating, O_DIRECTORY", 3, O_WRONLY | O_TRUNC | O_DIRECTORY, ENOTDIR},
  };
  // The rows open the same two fids again and again without a clunk between them, so an earlier
  // successful open must not get in the way of a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Send(OpenReq(c.fid, c.flags));
    if (c.wantErrno != 0) {
      EXPECT_EQ(r.ecode(), c.wantErrno);
    } else {
      EXPECT_EQ(r.type(), RLOPEN) << r.ecode();
    }
  }
  // The row with O_TRUNC and O_DIRECTORY was refused, so the ten bytes must still be there. The
  // one open of the file that succeeds does not truncate.
  EXPECT_EQ(FileBytes(file, 100), "file bytes");
}

// ---- directory link counts ----

// One namespace change below "top", made through 9P and on a local
// directory, and the link counts both must then show.
struct NlinkStep {
  // Paths are relative to "top" and have no leading slash, so that each side can put its own
  // prefix in front.
  enum Op { kMkdir, kCreate, kSymlink, kMknod, kLink, kUnlink, kRmdir, kRename } op;
  std::string path;
  std::string to;  // kLink, kRename
  // The directories to check after the step with their expected counts, where "" is "top" itself.
  // It need not list the directories that stay the same.
  std::vector<std::pair<std::string, uint64_t>> want;
};

class P9DirLinksTest : public P9PosixTest {
 protected:
  // For "d/e/g" this is "top/d/e", and Base gives "g". For "d", which has no slash, it is "top"
  // and Base gives "d".
  std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "top" : "top/" + path.substr(0, slash);
  }
  std::string Base(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  // The step through 9P: its directories walked to from the root.
  void Apply9P(const NlinkStep& s) {
    // The 9P requests take a directory fid and a name, so the parent is walked to first. An ASSERT
    // that fails here ends this step's 9P half, and the test goes on to the local half.
    ASSERT_EQ(WalkTo(kScratch, Parent(s.path)), 0u) << s.path;
    const std::string name = Base(s.path);
    uint32_t err = 0;
    switch (s.op) {
      case NlinkStep::kMkdir:
        err = Err(MkdirReq(kScratch, name));
        break;
      case NlinkStep::kCreate:
        // The created file takes the fid over; the clunk below gives it back.
        err = Err(CreateReq(kScratch, name));
        break;
      case NlinkStep::kSymlink:
        err = Err(SymlinkReq(kScratch, name));
        break;
      case NlinkStep::kMknod:
        err = Err(MknodReq(kScratch, name));
        break;
      case NlinkStep::kUnlink:
        err = Err(UnlinkReq(kScratch, name, 0));
        break;
      case NlinkStep::kRmdir:
        err = Err(UnlinkReq(kScratch, name, kAtRemoveDir));
        break;
      case NlinkStep::kLink:
      case NlinkStep::kRename:
        ASSERT_EQ(WalkTo(kScratch2, Parent(s.to)), 0u) << s.to;
        if (s.op == NlinkStep::kRename) {
          err = Err(RenameReq(kScratch, name, kScratch2, Base(s.to)));
        } else {
          // A link names its source by fid and not by name, so the file itself is walked to. The
          // third fid leaves kScratch and kScratch2 on the two parent directories.
          const uint32_t target = kScratch2 + 1;
          ASSERT_EQ(WalkTo(target, "top/" + s.path), 0u);
          err = Err(LinkReq(kScratch2, target, Base(s.to)));
          Clunk(target);
        }
        Clunk(kScratch2);
        break;
    }
    // One check serves the whole switch. The clunk after it is needed for the next step and for
    // AttrOf, which both walk to kScratch again.
    EXPECT_EQ(err, 0u);
    Clunk(kScratch);
  }

  // The step on the local directory.
  void ApplyLocal(const std::string& top, const NlinkStep& s) {
    const std::string path = top + "/" + s.path;
    const std::string to = top + "/" + s.to;
    int rc = 0;
    switch (s.op) {
      case NlinkStep::kMkdir:
        rc = mkdir(path.c_str(), 0755);
        break;
      case NlinkStep::kCreate: {
        // O_EXCL makes the step fail if the file is already there, so a wrong step list cannot go
        // unnoticed. The result of close counts as well.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        rc = fd < 0 ? -1 : close(fd);
        break;
      }
      case NlinkStep::kSymlink:
        rc = symlink("target", path.c_str());
        break;
      case NlinkStep::kMknod:
        // A FIFO needs no privilege to make, unlike a device node, and it matches the S_IFIFO mode
        // that MknodReq sends.
        rc = mkfifo(path.c_str(), 0644);
        break;
      case NlinkStep::kLink:
        rc = link(path.c_str(), to.c_str());
        break;
      case NlinkStep::kUnlink:
        rc = unlink(path.c_str());
        break;
      case NlinkStep::kRmdir:
        rc = rmdir(path.c_str());
        break;
      case NlinkStep::kRename:
        rc = rename(path.c_str(), to.c_str());
        break;
    }
    EXPECT_EQ(rc, 0) << "local: " << strerror(errno);
  }

  static uint64_t LocalNlink(const std::string& path) {
    // Expects the path to exist. If stat fails, the zeroed struct makes the count 0, which matches
    // no count in the steps.
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_nlink;
  }
};

TEST_F(P9DirLinksTest, AreTwoPlusTheSubdirectoriesAsOnALocalFileSystem) {
  // The temporary directory has to be on a file system that counts subdirectories in st_nlink.
  // Some, Btrfs among them, report 1 for every directory, and the local half would fail there.
  TempDir local;
  const std::string top = local.path() + "/top";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(Err(MkdirReq(kRoot, "top")), 0u);
  using S = NlinkStep;
  // Each step starts from the tree the ones before it left, so a step cannot be moved or dropped
  // on its own. When "e3/x" replaces "t", "top" still holds "d", "e3" and "t" and stays at 2 + 3 =
  // 5, while "e3" keeps just "g" and falls from 4 to 3.
  const std::vector<NlinkStep> steps = {
      {S::kMkdir, "d", "", {{"", 3}, {"d", 2}}},
      {S::kMkdir, "d/e", "", {{"d", 3}, {"d/e", 2}}},
      {S::kCreate, "d/f", "", {{"d", 3}}},
      {S::kSymlink, "d/l", "", {{"d", 3}}},
      {S::kMknod, "d/p", "", {{"d", 3}}},
      {S::kLink, "d/f", "d/f2", {{"d", 3}}},
      {S::kMkdir, "d/e/g", "", {{"d", 3}, {"d/e", 3}, {"d/e/g", 2}}},
      {S::kMkdir, "d/h", "", {{"d", 4}}},
      {S::kRmdir, "d/h", "", {{"d", 3}}},
      // A directory moved between parents, then renamed in place.
      {S::kRename, "d/e", "e2", {{"", 4}, {"d", 2}, {"e2", 3}}},
      {S::kRename, "e2", "e3", {{"", 4}, {"e3", 3}}},
      // A file moved between parents changes no directory's count.
      {S::kRename, "d/f", "e3/f", {{"d", 2}, {"e3", 3}}},
      {S::kMkdir, "t", "", {{"", 5}}},
      {S::kMkdir, "e3/x", "", {{"e3", 4}}},
      // A directory over an empty one of another parent.
      {S::kRename, "e3/x", "t", {{"", 5}, {"e3", 3}, {"t", 2}}},
      {S::kRename, "e3/g", "d/g", {{"e3", 2}, {"d", 3}}},
      {S::kUnlink, "d/l", "", {{"d", 3}}},
      {S::kUnlink, "d/p", "", {{"d", 3}}},
      {S::kRmdir, "d/g", "", {{"d", 2}}},
      // A directory moved below its sibling.
      {S::kRename, "d", "e3/d", {{"", 4}, {"e3", 3}, {"e3/d", 2}}},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    const NlinkStep& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.path + (s.to.empty() ? "" : " -> " + s.to));
    Apply9P(s);
    ApplyLocal(top, s);
    for (const auto& [path, nlink] : s.want) {
      SCOPED_TRACE("top/" + path);
      // The local count tests the table itself. If this line fails, the expected number or the
      // local file system is the place to look, not the server.
      EXPECT_EQ(LocalNlink(path.empty() ? top : top + "/" + path), nlink);
      EXPECT_EQ(Val(AttrOf(path.empty() ? "top" : "top/" + path).nlink), nlink);
    }
  }

  // A directory deleted through "unlinked" leaves its parent's count too.
  ASSERT_EQ(WalkTo(kScratch, "top/e3"), 0u);
  // At this point "e3" holds the one subdirectory "d" and counts 3. Renaming "d" into "unlinked"
  // must bring it to 2.
  ASSERT_EQ(WalkTo(kScratch2, ".kolm/unlinked"), 0u);
  EXPECT_EQ(Err(RenameReq(kScratch, "d", kScratch2, "d")), 0u);
  Clunk(kScratch2);
  // Read through the fid already held, because AttrOf would try to walk kScratch, which is still
  // in use here.
  EXPECT_EQ(Val(AttrOfFid(kScratch).nlink), 2u);
  Clunk(kScratch);
  // The root counts ".kolm" among its subdirectories, and the snapshot
  // directory, which lists snapshots that are no entries of it, stays at 1.
  EXPECT_EQ(Val(AttrOfFid(kRoot).nlink), 4u);
  // This is 2 plus two subdirectories. The root's 4 in the line above comes about the same way,
  // from "top" and ".kolm".
  EXPECT_EQ(Val(AttrOf(".kolm").nlink), 4u);
  Snapshot("s1");
  EXPECT_EQ(Val(AttrOf(".kolm/snapshot").nlink), 1u);
}

// ---- a file where a directory belongs ----

TEST_F(P9PosixTest, ADirectoryFidOrWalkThroughAFileIsNotADirectory) {
  // Fids 2 and 4 are both on "f". Fid 4 is kept for the case that walks a fid onto itself, so that
  // a wrongly moved fid would show without disturbing the other rows.
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f", "x");
  const uint64_t link = MakeSymlink(KOLM_ROOT_OBJ_ID, "l", "f");
  MakeDir(KOLM_ROOT_OBJ_ID, "d");
  MakeFile(KOLM_ROOT_OBJ_ID, "g", "y");
  AddFid(2, file);
  AddFid(3, link);
  AddFid(4, file);
  const std::string n256(256, 'n');
  struct Case {
    const char* what;
    std::function<Request()> request;
  };
  // In the walk from the root, "d", ".." and "f" resolve and "x" fails because "f" is no
  // directory. Plain 9P may answer such a walk with the elements that worked; here an error is
  // expected. Even "." and ".." are refused when the walk starts at a file.
  const std::vector<Case> cases = {
      {"mkdir in a file", [] { return MkdirReq(2, "x"); }},
      {"mkdir in a link", [] { return MkdirReq(3, "x"); }},
      {"create in a file", [] { return CreateReq(2, "x"); }},
      {"symlink in a file", [] { return SymlinkReq(2, "x"); }},
      {"mknod in a file", [] { return MknodReq(2, "x"); }},
      {"link into a file", [] { return LinkReq(2, 4, "x"); }},
      {"unlink in a file", [] { return UnlinkReq(2, "x", 0); }},
      {"rmdir in a link", [] { return UnlinkReq(3, "x", kAtRemoveDir); }},
      {"rename out of a file", [] { return RenameReq(2, "x", kRoot, "y"); }},
      {"rename into a file", [] { return RenameReq(kRoot, "g", 2, "y"); }},
      {"walk from a file", [] { return WalkReq(2, 10, {"x"}); }},
      {"walk from a file to .", [] { return WalkReq(2, 10, {"."}); }},
      {"walk from a file to ..", [] { return WalkReq(2, 10, {".."}); }},
      {"walk from a link", [] { return WalkReq(3, 10, {"x"}); }},
      // A later element: the walk fails as a whole, no fid made.
      {"walk through a file",
       [] {
         return WalkReq(kRoot, 10, {"d", "..", "f", "x"});
       }},
      {"walk through a file onto the fid", [] { return WalkReq(4, 4, {"x"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Err(c.request()), static_cast<uint32_t>(ENOTDIR));
    // Fid 10 is the new fid of the walks that ask for one, so finding it would mean that a failed
    // walk left a fid behind.
    EXPECT_FALSE(HasFid(10));
  }
  // The directory is checked before the name, as mkdirat(2) does.
  EXPECT_EQ(Direct(MkdirReq(2, n256)), static_cast<uint32_t>(ENOTDIR));
  EXPECT_EQ(Direct(WalkReq(2, 10, {n256})), static_cast<uint32_t>(ENOTDIR));
  // Nothing was made or moved; a file's fid still clones, and "g" is there.
  P9FidDesc desc;
  // The refused walk from fid 4 onto itself must leave it on the file it had before.
  ASSERT_TRUE(GetFid(4, &desc));
  EXPECT_EQ(desc.objId, file);
  EXPECT_EQ(Err(WalkReq(2, 10, {})), 0u);
  EXPECT_EQ(Err(WalkReq(kRoot, 11, {"g"})), 0u);
  // "y" was the target of the refused renames, so it must not exist.
  EXPECT_NE(Err(WalkReq(kRoot, 12, {"y"})), 0u);
}

// ---- name lengths ----

// The frame of `request` whose name field holding `marker` (255 bytes of
// one letter) is one byte longer: a frame only a peer can send.
std::vector<uint8_t> LengthenedFrame(const P9CmdDesc* request, char marker) {
  // The buffer starts at the largest message size and is then cut to the bytes actually written,
  // so that the end of the vector is the end of the frame.
  std::vector<uint8_t> buf(P9_MAX_MSIZE);
  P9Buff b{buf.data(), buf.size(), 0};
  EXPECT_EQ(P9Cmd_Serialize(request, &b), TSK_OK);
  buf.resize(b.pos);
  const std::string run(255, marker);
  // Finds the name by its 255 equal letters, so the marker must be the letter the request's long
  // name is made of. The two bytes in front are its little-endian length: 255 is stored as 255, 0
  // and becomes 0, 1, which is 256.
  auto at = std::search(buf.begin(), buf.end(), run.begin(), run.end());
  EXPECT_NE(at, buf.end());
  EXPECT_EQ(at[-2], 255);
  EXPECT_EQ(at[-1], 0);
  at[-2] = 0;
  at[-1] = 1;
  // The insert may move the buffer and leaves the iterator invalid, so the length bytes in front
  // of it are changed first.
  buf.insert(at, static_cast<uint8_t>(marker));
  // The frame begins with its own total size, which must grow by one with the name. Otherwise the
  // frame would be wrong in a second way and the name length would not be what is tested.
  P9PutLE32(buf.data(), static_cast<uint32_t>(buf.size()));
  return buf;
}

// The frame's decode as a server connection sees it, and its refusal's errno.
std::pair<TSK_ReturnStatus, uint32_t> DecodeFrame(const std::vector<uint8_t>& bytes) {
  // Decodes without a connection, so the status can be seen next to the errno. The errno is asked
  // for only when decoding failed and is 0 otherwise.
  KOLM9PFrame frame;
  frame.Alloc(static_cast<unsigned>(bytes.size()));
  std::memcpy(frame.buf, bytes.data(), bytes.size());
  frame.len = static_cast<uint32_t>(bytes.size());
  const TSK_ReturnStatus status = frame.Deserialize();
  return {status, status == TSK_OK ? 0 : frame.RefusalErrno()};
}
std::pair<TSK_ReturnStatus, uint32_t> DecodeFrame(const std::string& bytes) {
  return DecodeFrame(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

TEST_F(P9PosixTest, NamesOfTwoHundredFiftySixBytesAreTooLong) {
  AddFid(2, MakeFile(KOLM_ROOT_OBJ_ID, "f", "x"));
  AddFid(3, MakeDir(KOLM_ROOT_OBJ_ID, "d"));
  // One length that fits and one that does not, in different letters. LengthenedFrame is given
  // 'm', the letter of the name that fits.
  const std::string m255(255, 'm');
  const std::string n256(256, 'n');
  // In a frame: the decoder refuses the name as too long, not the frame as
  // bad, and a refusal answers ENAMETOOLONG; the 255-byte name decodes.
  struct FrameCase {
    const char* what;
    std::function<Request()> request;
  };
  const std::vector<FrameCase> frames = {
      {"walk",
       [&] {
         return WalkReq(kRoot, 9, {"d", m255});
       }},
      {"create", [&] { return CreateReq(3, m255); }},
      {"mkdir", [&] { return MkdirReq(3, m255); }},
      {"symlink", [&] { return SymlinkReq(3, m255); }},
      {"mknod", [&] { return MknodReq(3, m255); }},
      {"link", [&] { return LinkReq(3, 2, m255); }},
      {"unlinkat", [&] { return UnlinkReq(3, m255, 0); }},
      {"rename source", [&] { return RenameReq(3, m255, 3, "x"); }},
      {"rename target", [&] { return RenameReq(3, "x", 3, m255); }},
      {"xattr walk", [&] { return XattrWalkReq(2, 9, m255); }},
  };
  for (const FrameCase& c : frames) {
    SCOPED_TRACE(c.what);
    Request r = c.request();
    // The unchanged frame must decode, so that the refusal below can come only from the added
    // byte.
    EXPECT_EQ(DecodeFrame(Encode(r->get())).first, TSK_OK);
    const std::vector<uint8_t> longer = LengthenedFrame(r->get(), 'm');
    EXPECT_EQ(DecodeFrame(longer),
              std::make_pair(TSK_NAME_TOO_LONG, static_cast<uint32_t>(ENAMETOOLONG)));
    // Cut inside the name, the frame is bad.
    std::vector<uint8_t> cut = longer;
    // Fewer than 200 bytes follow the long name in these requests, so the cut falls inside it. The
    // length field still says 256 and the name runs past the end of the frame. The size field is
    // set to the shorter length, which leaves the missing bytes as the only error.
    cut.resize(cut.size() - 200);
    P9PutLE32(cut.data(), static_cast<uint32_t>(cut.size()));
    EXPECT_EQ(DecodeFrame(cut), std::make_pair(TSK_BAD_PARAM, static_cast<uint32_t>(EINVAL)));
  }

  // In a descriptor: every name-taking request answers as Linux does
  // (ENAMETOOLONG; ERANGE for attribute names), and nothing is made.
  struct Case {
    const char* what;
    std::function<Request()> request;
    uint32_t wantErrno;
  };
  // These rows use Direct because the 256-byte name has no NUL in its field. The two attribute
  // requests expect ERANGE, so the limit on their names is checked apart from that on file names.
  const std::vector<Case> cases = {
      {"walk", [&] { return WalkReq(kRoot, 9, {n256}); }, ENAMETOOLONG},
      {"walk, a later element",
       [&] {
         return WalkReq(kRoot, 9, {"d", n256});
       },
       ENAMETOOLONG},
      {"create", [&] { return CreateReq(3, n256); }, ENAMETOOLONG},
      {"mkdir", [&] { return MkdirReq(3, n256); }, ENAMETOOLONG},
      {"symlink", [&] { return SymlinkReq(3, n256); }, ENAMETOOLONG},
      {"mknod", [&] { return MknodReq(3, n256); }, ENAMETOOLONG},
      {"link", [&] { return LinkReq(3, 2, n256); }, ENAMETOOLONG},
      {"unlinkat", [&] { return UnlinkReq(3, n256, 0); }, ENAMETOOLONG},
      {"rmdir", [&] { return UnlinkReq(3, n256, kAtRemoveDir); }, ENAMETOOLONG},
      {"rename source", [&] { return RenameReq(3, n256, 3, "x"); }, ENAMETOOLONG},
      {"rename target", [&] { return RenameReq(kRoot, "f", 3, n256); }, ENAMETOOLONG},
      {"xattr walk", [&] { return XattrWalkReq(2, 9, n256); }, ERANGE},
      {"xattr create", [&] { return XattrCreateReq(2, n256); }, ERANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Direct(c.request()), c.wantErrno);
    EXPECT_FALSE(HasFid(9));
  }
  // Fid 9 is still free for use, and "f" kept its name although a rename to the long name was
  // tried.
  EXPECT_EQ(Err(WalkReq(kRoot, 9, {"f"})), 0u);
  P9FidDesc desc;
  // A create that went through would have moved fid 3 to a new file. It must still be on the
  // directory.
  ASSERT_TRUE(GetFid(3, &desc));
  EXPECT_EQ(Val(desc.qid.type), static_cast<uint8_t>(P9QidType::DIR));
}

TEST_F(P9PosixTest, ANameOfTwoHundredFiftyFiveBytesWorksEndToEnd) {
  P9CmdDescHolder statfs(TSTATFS, kTag);
  statfs->body.tstatfs.fid = kRoot;
  Reply s = Call(statfs.get());
  ASSERT_EQ(s.type(), RSTATFS) << s.ecode();
  // The length the server reports to clients must be the longest name it accepts, which the rest
  // of this test uses.
  EXPECT_EQ(Val(s.d()->body.rstatfs.namelen), 255u);

  AddFid(2, MakeDir(KOLM_ROOT_OBJ_ID, "d"));
  const std::string file(255, 'f');
  const std::string dir(255, 'd');
  const std::string link(255, 'l');
  const std::string node(255, 'p');
  const std::string renamed(255, 'r');
  const std::string hard(255, 'h');
  // A clone for the create to take over. Fid 2 stays on the directory for the other requests, and
  // fid 3 becomes the source of the link below.
  ASSERT_EQ(Err(WalkReq(2, 3, {})), 0u);
  ASSERT_EQ(Err(CreateReq(3, file)), 0u);
  ASSERT_EQ(Err(MkdirReq(2, dir)), 0u);
  ASSERT_EQ(Err(SymlinkReq(2, link)), 0u);
  ASSERT_EQ(Err(MknodReq(2, node)), 0u);
  ASSERT_EQ(Err(LinkReq(2, 3, hard)), 0u);
  ASSERT_EQ(Err(RenameReq(2, dir, 2, renamed)), 0u);
  // Walked to, through and listed by those names.
  EXPECT_EQ(Err(WalkReq(kRoot, 4, {"d", file})), 0u);
  EXPECT_EQ(Err(WalkReq(kRoot, 5, {"d", renamed, ".."})), 0u);
  // The walk by the old name fails after the rename, so the directory has moved and not gained a
  // second name.
  EXPECT_EQ(Err(WalkReq(kRoot, 6, {"d", dir})), static_cast<uint32_t>(ENOENT));
  // The five long names take 5 * 255 = 1275 bytes, far below the count of 8192 asked for, so a
  // single reply is expected to hold the whole directory.
  Request rd = Req(TREADDIR);
  (*rd)->body.treaddir.fid = 2;
  (*rd)->body.treaddir.count = 8192;
  Reply listing = Send(rd);
  ASSERT_EQ(listing.type(), RREADDIR) << listing.ecode();
  std::set<std::string> names;
  for (uint32_t i = 0; i < listing.d()->body.rreaddir->numEntries; i++) {
    names.insert(listing.d()->body.rreaddir->entries[i].name);
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", file, renamed, link, node, hard}));
  EXPECT_EQ(Err(UnlinkReq(2, hard, 0)), 0u);
  EXPECT_EQ(Err(UnlinkReq(2, renamed, kAtRemoveDir)), 0u);
  // The renamed directory was the only subdirectory of "d", so removing it brings the count back
  // to 2. The files and links left behind add nothing.
  EXPECT_EQ(Val(AttrOfFid(2).nlink), 2u);
}

// ---- setattr times ----

TEST_F(P9PosixTest, SetattrOfASizeThatChangesOrOfModeOrOwnerUpdatesTheTimes) {
  AddFid(2, MakeFile(KOLM_ROOT_OBJ_ID, "f", "0123456789"));
  // Far enough in the past that an mtime set to the present is plainly greater, even when compared
  // in whole seconds.
  constexpr uint64_t kOld = 1000000000;
  // The two flags say whether the request must move that time to the present. Where a flag is
  // false, the time must stay as it was before the request.
  struct Case {
    const char* what;
    uint32_t valid;
    P9ObjectAttr attr;
    bool mtimeNow;
    bool ctimeNow;
    uint64_t wantSize;
  };
  // The same number goes into uid and gid. The valid bits decide which of the two a row changes.
  auto attr = [](uint32_t mode, uint32_t uid, uint64_t size) {
    P9ObjectAttr a{};
    a.mode = mode;
    a.uid = uid;
    a.gid = uid;
    a.size = size;
    return a;
  };
  // The rows run in order on one file. "The same size" is the same only because the row before it
  // grew the file to 10000, and the later rows expect that size to stay. MTIME and CTIME without
  // the _SET bits ask for the present time, so that row expects both to move although the size
  // does not.
  const Case cases[] = {
      {"size down", KOLM_SETATTR_SIZE, attr(0, 0, 4), true, true, 4},
      {"size up", KOLM_SETATTR_SIZE, attr(0, 0, 10000), true, true, 10000},
      {"the same size", KOLM_SETATTR_SIZE, attr(0, 0, 10000), false, false, 10000},
      {"size with mtime and ctime", KOLM_SETATTR_SIZE | KOLM_SETATTR_MTIME | KOLM_SETATTR_CTIME,
       attr(0, 0, 10000), true, true, 10000},
      {"mode", KOLM_SETATTR_MODE, attr(0600, 0, 0), false, true, 10000},
      {"uid", KOLM_SETATTR_UID, attr(0, 1000, 0), false, true, 10000},
      {"gid", KOLM_SETATTR_GID, attr(0, 1000, 0), false, true, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An old mtime first (the ctime that sets is now).
    P9ObjectAttr old{};
    old.mtime_sec = kOld;
    old.atime_sec = kOld;
    ASSERT_EQ(SetAttr(2,
                      KOLM_SETATTR_MTIME | KOLM_SETATTR_MTIME_SET | KOLM_SETATTR_ATIME |
                          KOLM_SETATTR_ATIME_SET,
                      old),
              0u);
    const P9ObjectAttr before = AttrOfFid(2);
    // If the old time were not in place, the comparison after the request would say nothing, so
    // the test stops here.
    ASSERT_EQ(Val(before.mtime_sec), kOld);
    ASSERT_EQ(SetAttr(2, c.valid, c.attr), 0u);
    const P9ObjectAttr after = AttrOfFid(2);
    EXPECT_EQ(Val(after.size), c.wantSize);
    EXPECT_EQ(Val(after.mtime_sec) > kOld, c.mtimeNow);
    // Pairs compare seconds first and then nanoseconds, so a ctime that moves within the same
    // second is still seen as later.
    const std::pair<uint64_t, uint64_t> ctimeBefore{Val(before.ctime_sec), Val(before.ctime_nsec)};
    const std::pair<uint64_t, uint64_t> ctimeAfter{Val(after.ctime_sec), Val(after.ctime_nsec)};
    if (c.ctimeNow) {
      EXPECT_GT(ctimeAfter, ctimeBefore);
    } else {
      EXPECT_EQ(ctimeAfter, ctimeBefore);
    }
  }
  // An explicit mtime with a size wins over the size's.
  P9ObjectAttr set = attr(0, 0, 5);
  // The 7 makes this differ from the time the loop left in place, so a request that ignored the
  // given mtime could not pass. The size changes from 10000 to 5, which on its own would set the
  // present time.
  set.mtime_sec = kOld + 7;
  ASSERT_EQ(SetAttr(2, KOLM_SETATTR_SIZE | KOLM_SETATTR_MTIME | KOLM_SETATTR_MTIME_SET, set), 0u);
  EXPECT_EQ(Val(AttrOfFid(2).mtime_sec), kOld + 7);
  EXPECT_EQ(Val(AttrOfFid(2).size), 5u);
}

TEST_F(P9PosixTest, DeviceNumbersAndUnlinkedFilesReadAsAClientDecodesThem) {
  // The last two rows need more than 8 bits for each number, and 4095 and 1048575 fill 12 and 20
  // bits. In glibc's layout 259:65537 becomes 0x10010301: the minor's low byte is 0x01, the major
  // 0x103 sits above it, and the rest of the minor is higher up. An encoding that just shifts the
  // major would fail here.
  struct DevCase {
    uint32_t major;
    uint32_t minor;
  } devices[] = {{1, 3}, {8, 1}, {259, 65537}, {4095, 1048575}};
  int n = 0;
  for (const DevCase& c : devices) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    const std::string name = "dev" + std::to_string(n++);
    // MknodReq fills in a FIFO's mode, which is replaced with a character device's because the
    // numbers matter for device nodes.
    Request r = MknodReq(kRoot, name);
    (*r)->body.tmknod.mode = S_IFCHR | 0644;
    (*r)->body.tmknod.major = c.major;
    (*r)->body.tmknod.minor = c.minor;
    ASSERT_EQ(Err(r), 0u);
    const uint64_t rdev = Val(AttrOf(name).rdev);
    EXPECT_EQ(major(rdev), c.major);
    EXPECT_EQ(minor(rdev), c.minor);
  }
  // A file kept open after its last unlink has no name; one of two links
  // unlinked leaves one.
  AddFid(2, MakeFile(KOLM_ROOT_OBJ_ID, "once", "x"));
  AddFid(3, MakeFile(KOLM_ROOT_OBJ_ID, "twice", "y"));
  ASSERT_EQ(Err(LinkReq(kRoot, 3, "twice2")), 0u);
  // The count before the unlink, read through the fid, shows that the link was made. The 1 at the
  // end is then one name fewer and not a link that was missing from the start.
  EXPECT_EQ(Val(AttrOfFid(3).nlink), 2u);
  ASSERT_EQ(Err(UnlinkReq(kRoot, "once", 0)), 0u);
  ASSERT_EQ(Err(UnlinkReq(kRoot, "twice", 0)), 0u);
  // The fid still reaches the file although its last name is gone, and the count is 0, not the 1
  // it had as "once".
  EXPECT_EQ(Val(AttrOfFid(2).nlink), 0u);
  EXPECT_EQ(Val(AttrOfFid(3).nlink), 1u);
}

}  // namespace
}  // namespace p9filetest
