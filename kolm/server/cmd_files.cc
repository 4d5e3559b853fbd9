// The file and directory commands on the working directory: list, stat,
// create, remove, link and rename names, extended attributes, object ids and
// extent tables.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/session.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_util.h"
#include "kolm/server/server.h"

namespace {

// The commands below pass this tag with their changes to the volume, next to a default-constructed
// UUID.
constexpr uint16_t kNoTag = 0xffff;
// Permission bits only, without a type. mkdir and touch share it, so a touched file also gets the
// execute bits: rwxr-xr-x.
constexpr uint32_t kNewObjPerm = 0755;
// mknod's default: a FIFO with permissions 0444.
constexpr uint64_t kDefaultNodeMode = 0x1124;
// The byte limit for one directory read, 1 MiB. A larger directory is listed over several reads.
constexpr uint32_t kDirReadBytes = 0x100000;

// The upper four bits of a 16-bit Unix mode hold the object's type and the lower twelve its
// permissions. For mode 0x81ed the mask leaves 0x8000, a plain file, and its complement leaves
// 0x1ed, which is octal 755.
constexpr uint32_t kModeTypeMask = 0xf000;
constexpr uint32_t kModeFifo = 0x1000;
constexpr uint32_t kModeChar = 0x2000;
constexpr uint32_t kModeDir = 0x4000;
constexpr uint32_t kModeBlock = 0x6000;
constexpr uint32_t kModeFile = 0x8000;
constexpr uint32_t kModeSymlink = 0xa000;
constexpr uint32_t kModeSocket = 0xc000;

// Flag bits at the top of an extent's lenAndFlags word. They are tested one by one, so an extent
// can be dirty and shared at the same time.
constexpr uint64_t kExtDirty = uint64_t{1} << 62;
constexpr uint64_t kExtShared = uint64_t{1} << 61;
constexpr uint64_t kExtPreAlloc = uint64_t{1} << 63;

const char* StatusText(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// Every byte: the printing ones as they are, the others as \xHH.
std::string Printable(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    // Plain char may be signed. Without the cast a byte such as 0xff could become negative, and
    // the shift below would then give an index outside the digit table.
    const auto b = static_cast<unsigned char>(c);
    // The range runs from the blank to the tilde. A backslash lies inside it and is copied as it
    // is, so the result is meant for reading and cannot be decoded back without doubt.
    if (b >= 0x20 && b < 0x7f) {
      text += c;
    } else {
      static const char hex[] = "0123456789abcdef";
      text += "\\x";
      // High half first, then low half: byte 0x0a becomes the four characters \x0a.
      text += hex[b >> 4];
      text += hex[b & 0xf];
    }
  }
  return text;
}

// Names the type byte of a directory entry. The numbers are the Unix directory-entry types, which
// equal the type bits of a mode shifted down by twelve: 0x4000 gives 4, a directory, and 0x8000
// gives 8, a regular file. Zero means that the type is not known, while a value outside the list,
// such as 3, prints as ERROR.
const char* EntryTypeWord(uint8_t type) {
  switch (type) {
    case 0:
      return "UNKNOWN";
    case 1:
      return "FIFO";
    case 2:
      return "CHR";
    case 4:
      return "DIR";
    case 6:
      return "BLK";
    case 8:
      return "REG";
    case 10:
      return "LNK";
    case 12:
      return "SOCK";
    case 14:
      return "WHT";
    default:
      return "ERROR";
  }
}

// Picks the leading letter of a long listing line from a full mode, in the style of "ls -l".
// Permission bits are masked off first, so 0x41ed gives 'd'. A type outside the seven listed gives
// '?' and not an error.
char ModeTypeChar(uint32_t mode) {
  switch (mode & kModeTypeMask) {
    case kModeFifo:
      return 'p';
    case kModeChar:
      return 'c';
    case kModeDir:
      return 'd';
    case kModeBlock:
      return 'b';
    case kModeFile:
      return '-';
    case kModeSymlink:
      return 'l';
    case kModeSocket:
      return 's';
    default:
      return '?';
  }
}

// Makes the same choice as ModeTypeChar but in words, for the Type field of stat. A type added to
// one of the two switches belongs in the other as well.
const char* ModeTypeWord(uint32_t mode) {
  switch (mode & kModeTypeMask) {
    case kModeFifo:
      return "fifo";
    case kModeChar:
      return "chardev";
    case kModeDir:
      return "directory";
    case kModeBlock:
      return "blockdev";
    case kModeFile:
      return "file";
    case kModeSymlink:
      return "symlink";
    case kModeSocket:
      return "socket";
    default:
      return "unknown";
  }
}

// "YYYY-MM-DD hh:mm:ss.<ns> +zzzz" in local time.
std::string LocalTimeText(uint64_t sec, uint64_t nsec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // The reentrant form fills a struct owned by the caller, so two threads that format times do not
  // share a buffer.
  localtime_r(&t, &tm);
  char when[64];
  char zone[16];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z", &tm);
  return std::string(when) + "." + std::to_string(nsec) + " " + zone;
}

// The asctime form in UTC, without its newline.
std::string AscTimeText(uint64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64] = {};
  // asctime_r needs room for at least 26 bytes and returns null when the time cannot be formatted;
  // a question mark is printed then.
  if (asctime_r(&tm, text) == nullptr) {
    return "?";
  }
  std::string s(text);
  // asctime ends its text with a newline, which would break the listing line before the file name.
  while (!s.empty() && s.back() == '\n') {
    s.pop_back();
  }
  return s;
}

}  // namespace

// Lists the working directory page by page, either as type and name from the directory entries
// alone or, with -l, with the attributes of each object. The long form costs one lookup and one
// GetAttr for an entry, the short form neither.
TSK_ReturnStatus KOLMServer::CmdListDir(FILE* out, KOLMArgs* args) {
  // The option has to be read before the next call, which accepts no further arguments.
  const bool longForm = KOLMGetOpt(args, "l");
  VolHandle vh;
  TSK_ReturnStatus status = KOLMCmdWorkingHandleNoArgs(this, out, args, &vh);
  if (status != TSK_OK) {
    return status;
  }
  if (longForm) {
    // The column widths match those of the rows below. The 11 of "mode" covers the type letter and
    // the ten places of the octal permissions.
    LogWithFile(out, "%11s %5s %5s %4s %12s %27s %s\n", "mode", "nlink", "uid", "gid", "size",
                "modifytime", "name");
  }
  const uint64_t dir = GetWorkDir();
  // One page buffer on the heap serves the whole listing and is refilled by each read.
  auto page = std::make_unique<P9CmdRReaddir>();
  // The loop has no end condition of its own. It is left when a read fails or when a page comes
  // back without entries, so a listing that fits in one page still takes a second read.
  for (uint64_t offset = 0;;) {
    // The counters are cleared before each read so that those of the previous page cannot be
    // mistaken for new entries.
    page->count = 0;
    page->numEntries = 0;
    // The snapshot directory is recognised by its fixed object id and has a read call of its own;
    // both calls fill the same page layout.
    status = dir == KOLM_SNAPSHOT_DIR_OBJ_ID
                 ? vh.ReadSnapshotDir(dir, offset, kDirReadBytes, page.get(), nullptr)
                 : vh.Readdir(dir, offset, kDirReadBytes, page.get());
    if (status != TSK_OK) {
      LogWithFile(out, "ERROR: %s (0x%x)\n", StatusText(status), status);
      return status;
    }
    const uint32_t n = page->numEntries;
    if (n == 0) {
      return TSK_OK;
    }
    for (uint32_t i = 0; i < n; i++) {
      const P9DirEntry& entry = page->entries[i];
      // A name that fills the whole array has no terminating zero, so its length is bounded by the
      // array's size.
      const std::string name(entry.name, strnlen(entry.name, sizeof entry.name));
      if (!longForm) {
        LogWithFile(out, "%s %s\n", EntryTypeWord(entry.type), name.c_str());
        continue;
      }
      // A directory entry carries only a name, a type and a position as far as this code uses it.
      // Size, owner and times come from the object, which has to be found by name first.
      uint64_t objId = 0;
      status = KOLMCmdLookupName(vh, dir, name, &objId);
      if (status != TSK_OK) {
        LogWithFile(out, "Lookup %s failed: %s\n", name.c_str(), StatusText(status));
        break;
      }
      P9ObjectAttr attr{};
      KOLMObjType type = KOLM_OBJ_FILE;
      uint64_t inode = 0;
      status = vh.GetAttr(objId, &attr, &type, &inode);
      if (status != TSK_OK) {
        LogWithFile(out, "GetAttr %s failed\n", name.c_str());
        break;
      }
      // The full mode is split in the row: the type bits become the letter and the remaining bits
      // are printed in octal.
      const uint32_t mode = attr.mode;
      LogWithFile(out, "%c%10o %5lu %5u %4u %12lu %27s %s\n", ModeTypeChar(mode),
                  mode & ~kModeTypeMask, static_cast<unsigned long>(attr.nlink), attr.uid, attr.gid,
                  static_cast<unsigned long>(attr.size), AscTimeText(attr.mtime_sec).c_str(),
                  name.c_str());
    }
    // The last entry's offset is where the next read resumes. With three entries that is
    // entries[2].offset. The index cannot underflow, because an empty page has already returned.
    offset = page->entries[n - 1].offset;
  }
}

// Resolves one name in the working directory and prints its attributes in the layout of the Unix
// stat command. All the values are gathered before the first line is printed, so a failure does
// not leave half a report.
TSK_ReturnStatus KOLMServer::CmdStat(FILE* out, KOLMArgs* args) {
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
  // No name is not an error here: the command prints nothing and succeeds, even without a working
  // volume.
  if (name.empty()) {
    return TSK_OK;
  }
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t objId = 0;
  status = KOLMCmdLookupName(vh, GetWorkDir(), name, &objId);
  if (status != TSK_OK) {
    LogWithFile(out, "'%s' not found: %s\n", name.c_str(), StatusText(status));
    return status;
  }
  P9ObjectAttr attr{};
  KOLMObjType type = KOLM_OBJ_FILE;
  uint64_t inode = 0;
  status = vh.GetAttr(objId, &attr, &type, &inode);
  if (status != TSK_OK) {
    LogWithFile(out, "GetAttr '%s' failed: %s\n", name.c_str(), StatusText(status));
    return status;
  }
  // This replaces the inode number that GetAttr stored in the same variable; the one printed below
  // comes from GetInode.
  status = vh.GetInode(objId, &inode);
  if (status != TSK_OK) {
    LogWithFile(out, "GetInode '%s' failed: %s\n", name.c_str(), StatusText(status));
    return status;
  }
  LogWithFile(out, "  File: '%s'\n", name.c_str());
  LogWithFile(out, "  Size: %-12lu Blocks: %-24lu IO Block: %lu Type: %s\n",
              static_cast<unsigned long>(attr.size), static_cast<unsigned long>(attr.blocks),
              static_cast<unsigned long>(attr.blksize), ModeTypeWord(attr.mode));
  LogWithFile(out, "Device: %#-12lx Inode: %-24lu  Links: %lu\n",
              static_cast<unsigned long>(attr.rdev), static_cast<unsigned long>(inode),
              static_cast<unsigned long>(attr.nlink));
  // The type is already given in words above, so only the permission bits follow the literal 0:
  // mode 0x81a4 prints as 0644.
  LogWithFile(out, "Access: 0%-8o    Uid: %-24u    Gid: %u\n", attr.mode & ~kModeTypeMask, attr.uid,
              attr.gid);
  // A small table keeps the four time lines in one format. A further time needs only another row.
  const struct {
    const char* word;
    uint64_t sec;
    uint64_t nsec;
  } times[] = {{"Access", attr.atime_sec, attr.atime_nsec},
               {"Modify", attr.mtime_sec, attr.mtime_nsec},
               {"Change", attr.ctime_sec, attr.ctime_nsec},
               {"BornAt", attr.btime_sec, attr.btime_nsec}};
  for (const auto& t : times) {
    // The nanoseconds follow the seconds, the zone after a blank.
    const std::string text = LocalTimeText(t.sec, t.nsec);
    LogWithFile(out, "%s: %s\n", t.word, text.c_str());
  }
  return TSK_OK;
}

// Prints the figures of the working volume's file system, with the block counts also converted to
// gigabytes.
TSK_ReturnStatus KOLMServer::CmdStatFS(FILE* out, KOLMArgs* args) {
  if (KOLMGetArgSize(args) > 1) {
    return TSK_BAD_PARAM;
  }
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  P9FSAttr fs{};
  status = vh.StatFS(false, &fs);
  if (status != TSK_OK) {
    LogWithFile(out, "ERROR: %s (0x%x)\n", StatusText(status), status);
    return status;
  }
  const uint32_t bsize = fs.bsize;
  // Both factors become doubles before they are multiplied, so a large block count cannot overflow
  // an integer. With a block size of 4096, 262144 blocks give 1.0, since a GB here is 1024 cubed
  // bytes.
  auto gb = [bsize](uint64_t count) {
    return static_cast<double>(bsize) * static_cast<double>(count) / (1024.0 * 1024.0 * 1024.0);
  };
  const uint64_t blocks = fs.blocks;
  const uint64_t bfree = fs.bfree;
  const uint64_t bavail = fs.bavail;
  LogWithFile(out, "u32 type    = 0x%08x (%s)\n", fs.type, fs.type == 0x20150720 ? "KOLM" : "N/A");
  LogWithFile(out, "u32 bsize   = %u\n", bsize);
  LogWithFile(out, "u64 blocks  = %lu (%.1f GB)\n", static_cast<unsigned long>(blocks), gb(blocks));
  LogWithFile(out, "u64 bfree   = %lu (%.1f GB)\n", static_cast<unsigned long>(bfree), gb(bfree));
  LogWithFile(out, "u64 bavail  = %lu (%.1f GB)\n", static_cast<unsigned long>(bavail), gb(bavail));
  LogWithFile(out, "u64 files   = %lu\n", static_cast<unsigned long>(fs.files));
  LogWithFile(out, "u64 ffree   = %lu\n", static_cast<unsigned long>(fs.ffree));
  LogWithFile(out, "u64 fsid    = 0x%016lx\n", static_cast<unsigned long>(fs.fsid));
  LogWithFile(out, "u32 namelen = %u\n", fs.namelen);
  return TSK_OK;
}

namespace {

// Creates each positional name in `dir` with `create(name, &objId, &inode)`:
// a name already there logs "<what> "<name>" already exists!" and is
// passed over; the first failure logs and ends the run.
template <typename Create>
TSK_ReturnStatus CreateEachName(VolHandle& vh, FILE* out, KOLMArgs* args, uint64_t dir,
                                const char* what, bool logCreated, Create create) {
  // Names are taken by position until one comes back empty. Names created before a failure stay in
  // the directory; nothing is rolled back.
  for (uint64_t i = 0;; i++) {
    std::string name;
    KOLMGetArgStr(args, i, "", &name);
    if (name.empty()) {
      return TSK_OK;
    }
    uint64_t objId = 0;
    // Only a successful lookup counts as "already there". After any other result the creation is
    // tried, and its status decides.
    if (KOLMCmdLookupName(vh, dir, name, &objId) == TSK_OK) {
      LogWithFile(out, "%s \"%s\" already exists!\n", what, name.c_str());
      // An existing name does not make the command fail, so running the same line twice succeeds
      // both times.
      continue;
    }
    uint64_t inode = 0;
    const TSK_ReturnStatus status = create(name, &objId, &inode);
    if (status != TSK_OK) {
      LogWithFile(out, "ERROR: %s %s (0x%x)\n", name.c_str(), StatusText(status), status);
      return status;
    }
    // mkdir passes false and is silent on success; touch passes true and confirms each new file.
    if (logCreated) {
      LogWithFile(out, "Created file '%s'\n", name.c_str());
    }
  }
}

}  // namespace

// Supplies the shared loop with a way to create one directory. The names are resolved in the
// working directory, and parents are not created on the way.
TSK_ReturnStatus KOLMServer::CmdMakeDir(FILE* out, KOLMArgs* args) {
  VolHandle vh;
  const TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  // Read once, so that the existence check and the creation work on the same directory for the
  // whole run.
  const uint64_t dir = GetWorkDir();
  // The lambda refers to locals of this function. That is sound because CreateEachName calls it
  // before returning and does not store it.
  return CreateEachName(vh, out, args, dir, "Directory", false,
                        [&](const std::string& name, uint64_t* objId, uint64_t* inode) {
                          return vh.CreateDir(dir, name.c_str(), 0, 0, kNewObjPerm, ZARNUUID{},
                                              false, kNoTag, objId, inode);
                        });
}

// Creates the files that are missing. A file that exists is only reported; its times are left as
// they are, unlike with the Unix command of the same name.
TSK_ReturnStatus KOLMServer::CmdTouchFiles(FILE* out, KOLMArgs* args) {
  VolHandle vh;
  const TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t dir = GetWorkDir();
  return CreateEachName(vh, out, args, dir, "file", true,
                        [&](const std::string& name, uint64_t* objId, uint64_t* inode) {
                          return vh.CreateFile(dir, name.c_str(), 0, 0, kNewObjPerm, ZARNUUID{},
                                               false, kNoTag, objId, inode);
                        });
}

// Makes one FIFO or socket in the working directory. The name is checked first, then the mode, and
// nothing is created until both have passed.
TSK_ReturnStatus KOLMServer::CmdMakeDevNode(FILE* out, KOLMArgs* args) {
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
  if (name.empty()) {
    return TSK_BAD_PARAM;
  }
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t dir = GetWorkDir();
  uint64_t objId = 0;
  // An existing name is an error here, unlike in mkdir and touch, which pass over it and go on.
  if (KOLMCmdLookupName(vh, dir, name, &objId) == TSK_OK) {
    LogWithFile(out, "device node \"%s\" already exists!\n", name.c_str());
    return TSK_EXISTS;
  }
  uint64_t mode = 0;
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t gid = 0;
  KOLMGetOptUInt64(args, "mode", kDefaultNodeMode, &mode);
  KOLMGetOptUInt64(args, "major", 0, &major);
  KOLMGetOptUInt64(args, "minor", 0, &minor);
  KOLMGetOptUInt64(args, "gid", 0, &gid);
  // The mask leaves out bit 0x4000, the one bit by which block and character devices differ. Both
  // 0x2000 and 0x6000 therefore reduce to 0x2000, and one comparison catches the two.
  if ((mode & 0xb000) == kModeChar) {
    LogWithFile(out, "KOLM does not support block/char special file \n");
    return TSK_BAD_PARAM;
  }
  // Device nodes here are FIFOs and sockets; any other mode (or one beyond
  // 32 bits) names no node.
  const uint64_t modeType = mode & kModeTypeMask;
  // The type mask looks only at four low bits, so the upper bound has to be tested separately. A
  // mode of 0x100001000 has the FIFO type, but the cast to 32 bits below would cut it to 0x1000
  // without notice. The group id is cast as well and has the same bound.
  if ((modeType != kModeFifo && modeType != kModeSocket) || mode > UINT32_MAX || gid > UINT32_MAX) {
    LogWithFile(out, "mknod makes FIFOs and sockets only: mode 0%lo\n",
                static_cast<unsigned long>(mode));
    return TSK_BAD_PARAM;
  }
  uint64_t inode = 0;
  // The device number is packed into one value with the major number above bit 20: major 8 and
  // minor 1 give 0x800001.
  status =
      vh.MakeDevNode(dir, name.c_str(), 0, static_cast<uint32_t>(gid), static_cast<uint32_t>(mode),
                     (major << 20) | minor, ZARNUUID{}, false, kNoTag, &objId, &inode);
  if (status != TSK_OK) {
    LogWithFile(out, "ERROR: %s %s (0x%x)\n", name.c_str(), StatusText(status), status);
    return status;
  }
  LogWithFile(out, "Created device node '%s'\n", name.c_str());
  return KOLMHasExtraArgs(args) ? TSK_BAD_PARAM : TSK_OK;
}

// Serves both "rm" and "rmdir". The typed word is the only difference: rmdir refuses whatever is
// not a directory, while rm takes files, symlinks, device nodes and directories alike. The kind of
// each object is read from its attributes, because each kind has its own delete call.
TSK_ReturnStatus KOLMServer::CmdDeleteObj(FILE* out, KOLMArgs* args) {
  const bool dirsOnly = !args->tokens.empty() && args->tokens[0] == "rmdir";
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t dir = GetWorkDir();
  // Every name is tried; the first failure is the command's.
  TSK_ReturnStatus first = TSK_OK;
  // Later failures are still printed but do not replace the first. If one name is missing and the
  // next is not a directory, the command returns the lookup's status.
  auto fail = [&first](TSK_ReturnStatus s) {
    if (first == TSK_OK) {
      first = s;
    }
  };
  // A failed name is skipped with continue, so the names after it are still removed. An empty name
  // ends the list.
  for (uint64_t i = 0;; i++) {
    std::string name;
    KOLMGetArgStr(args, i, "", &name);
    if (name.empty()) {
      break;
    }
    uint64_t objId = 0;
    status = KOLMCmdLookupName(vh, dir, name, &objId);
    if (status != TSK_OK) {
      LogWithFile(out, "\"%s\"  not found!: %s\n", name.c_str(), StatusText(status));
      fail(status);
      continue;
    }
    P9ObjectAttr attr{};
    KOLMObjType type = KOLM_OBJ_FILE;
    uint64_t inode = 0;
    status = vh.GetAttr(objId, &attr, &type, &inode);
    if (status != TSK_OK) {
      LogWithFile(out, "ERROR: GetAttr %s failed. Error code: %s\n", name.c_str(),
                  StatusText(status));
      fail(status);
      continue;
    }
    // Directories are told by the mode's type bits, device nodes further down by the object type
    // that GetAttr returned alongside.
    const bool isDir = (attr.mode & kModeTypeMask) == kModeDir;
    if (dirsOnly && !isDir) {
      LogWithFile(out, "ERROR: %s is not a directory\n", name.c_str());
      fail(TSK_NOT_A_DIRECTORY);
      continue;
    }
    // Device nodes must be sorted out before the mode is tested. A FIFO (0x1000) or a socket
    // (0xc000) matches neither of the mode tests below and would end in the refusal.
    if (type == KOLM_OBJ_DEVNODE) {
      status = vh.DeleteDevNode(dir, objId, name.c_str(), ZARNUUID{}, false, kNoTag);
    } else if (isDir) {
      status = vh.DeleteDir(dir, objId, name.c_str());
    } else if ((attr.mode & 0xd000) == kModeFile) {
      // The mask 0xd000 drops the one bit that separates a symlink (0xa000) from a plain file
      // (0x8000), so both give 0x8000 and are deleted by the same call. For a symlink that is the
      // link's own object, the one found under this name.
      status = vh.DeleteFile(dir, objId, name.c_str());
    } else {
      LogWithFile(out, "ERROR: %s is of a kind that is not removed (mode 0%o)\n", name.c_str(),
                  attr.mode);
      status = TSK_NOT_SUPPORTED;
    }
    if (status != TSK_OK) {
      LogWithFile(out, "ERROR: %s %s (0x%x)\n", name.c_str(), StatusText(status), status);
      fail(status);
      continue;
    }
    LogWithFile(out, "Deleted '%s'\n", name.c_str());
  }
  if (first != TSK_OK) {
    return first;
  }
  return KOLMHasExtraArgs(args) ? TSK_BAD_PARAM : TSK_OK;
}

// Takes the target first and the new name second, as the Unix command does. With -s the target is
// stored as text, otherwise the work goes to CreateHardLink, which needs an existing object.
TSK_ReturnStatus KOLMServer::CmdLink(FILE* out, KOLMArgs* args) {
  const bool symbolic = KOLMGetOpt(args, "s");
  std::string target;
  std::string linkName;
  if (KOLMCmdTwoNames(args, &target, &linkName) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = TSK_OK;
  if (symbolic) {
    VolHandle vh;
    status = CmdWorkingHandle(out, &vh);
    if (status != TSK_OK) {
      return status;
    }
    uint64_t objId = 0;
    uint64_t inode = 0;
    // The target is not looked up, so a symlink may point to a name that does not exist. The new
    // link is made in the working directory.
    status = vh.SymlinkCreate(GetWorkDir(), linkName.c_str(), target.c_str(), 0, 0, ZARNUUID{},
                              false, kNoTag, &objId, &inode);
    if (status == TSK_OK) {
      LogWithFile(out, "Created symlink file '%s'\n", linkName.c_str());
    }
  } else {
    status = CreateHardLink(out, target.c_str(), linkName.c_str());
  }
  if (status != TSK_OK) {
    // For a hard link this line may follow a more exact message from CreateHardLink; it is the one
    // place where both kinds of link report the final status.
    LogWithFile(out, "ERROR: unable to create link '%s': %s (0x%x)\n", linkName.c_str(),
                StatusText(status), status);
  }
  return status;
}

// Gives an existing object of the working directory a second name in the same directory. It opens
// the working handle itself, so a caller needs only the two names.
TSK_ReturnStatus KOLMServer::CreateHardLink(FILE* out, const char* target, const char* linkName) {
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t dir = GetWorkDir();
  uint64_t objId = 0;
  // The new name is checked first. The id found is of no interest, and the variable is reused for
  // the target's id below.
  if (KOLMCmdLookupName(vh, dir, linkName, &objId) == TSK_OK) {
    Log("KOLMTOOL: ERROR: file \"%s\" already exists!\n", linkName);
    return TSK_EXISTS;
  }
  status = KOLMCmdLookupName(vh, dir, target, &objId);
  if (status != TSK_OK) {
    Log("KOLMTOOL: ERROR: file \"%s\" does not exist. Error code: %s (0x%x)\n", target,
        StatusText(status), status);
    // Whatever the lookup reported, the caller gets TSK_BAD_PARAM; the exact status appears only
    // in the log line.
    return TSK_BAD_PARAM;
  }
  P9ObjectAttr attr{};
  KOLMObjType type = KOLM_OBJ_FILE;
  uint64_t inode = 0;
  status = vh.GetAttr(objId, &attr, &type, &inode);
  if (status != TSK_OK) {
    LogWithFile(out, "ERROR: GetAttr %s failed. Error code: %s (0x%x)\n", target,
                StatusText(status), status);
    return status;
  }
  // A second name for a directory could make the tree loop back on itself, so directories are
  // turned away before the link call.
  if ((attr.mode & kModeTypeMask) == kModeDir) {
    LogWithFile(out, "ERROR: hard link does not support directory %s\n", target);
    return TSK_BAD_PARAM;
  }
  // The link is bound to the object id found above, not to the target's name.
  status = vh.Link(dir, linkName, objId, ZARNUUID{}, false, kNoTag);
  if (status != TSK_OK) {
    LogWithFile(out, "ERROR: create hard link failed.  Error code: %s (0x%x)\n", StatusText(status),
                status);
    return status;
  }
  LogWithFile(out, "Created hardlink file '%s'\n", linkName);
  return TSK_OK;
}

// Moves a name, by default within the working directory. It prints no messages of its own about
// names or attributes; apart from a missing working volume, a failure shows only in the returned
// status.
TSK_ReturnStatus KOLMServer::CmdRename(FILE* out, KOLMArgs* args) {
  uint64_t srcParent = 0;
  uint64_t dstParent = 0;
  // The two parents are given as numeric object ids, not as paths. getobjid prints such an id for
  // a name in the working directory.
  KOLMGetOptUInt64(args, "srcParent", GetWorkDir(), &srcParent);
  KOLMGetOptUInt64(args, "dstParent", GetWorkDir(), &dstParent);
  std::string src;
  std::string dst;
  if (KOLMCmdTwoNames(args, &src, &dst) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t srcId = 0;
  status = KOLMCmdLookupName(vh, srcParent, src, &srcId);
  if (status != TSK_OK) {
    return status;
  }
  P9ObjectAttr attr{};
  KOLMObjType srcType = KOLM_OBJ_FILE;
  uint64_t inode = 0;
  // Only the object type is wanted. The attributes and the inode are filled in because the call
  // returns them together.
  status = vh.GetAttr(srcId, &attr, &srcType, &inode);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t dstId = 0;
  status = KOLMCmdLookupName(vh, dstParent, dst, &dstId);
  // A missing destination is the normal case for a rename. Any other lookup failure leaves open
  // whether the name exists, so the command stops.
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    return status;
  }
  if (status == TSK_OK) {
    KOLMObjType dstType = KOLM_OBJ_FILE;
    status = vh.GetAttr(dstId, &attr, &dstType, &inode);
    if (status != TSK_OK) {
      return status;
    }
    // An existing destination may be replaced only when neither side is a directory. Moving a
    // directory to an unused name does not come through here and is allowed.
    if (srcType == KOLM_OBJ_DIR || dstType == KOLM_OBJ_DIR) {
      return TSK_NO_PERMISSION;
    }
  }
  return vh.Rename(srcParent, src.c_str(), dstParent, dst.c_str(), ZARNUUID{}, false, kNoTag);
}

// Sets one extended attribute of a file in the working directory, by one of two routes. The plain
// route hands over the value as a string; -atomic describes it as a single write and is limited to
// plain files.
TSK_ReturnStatus KOLMServer::CmdSetXattr(FILE* out, KOLMArgs* args) {
  const bool atomic = KOLMGetOpt(args, "atomic");
  std::string attrName;
  std::string value;
  std::string name;
  KOLMGetOptStr(args, "name", "", &attrName);
  KOLMGetOptStr(args, "val", "", &value);
  KOLMGetArgStr(args, 0, "", &name);
  // An empty value is accepted, while an empty file or attribute name is not.
  if (KOLMHasExtraArgs(args) || name.empty() || attrName.empty()) {
    return TSK_BAD_PARAM;
  }
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t objId = 0;
  status = KOLMCmdLookupName(vh, GetWorkDir(), name, &objId);
  if (status != TSK_OK) {
    Log("KOLMTOOL: ERROR: could not lookup file \"%s\": %s\n", name.c_str(), StatusText(status));
    return status;
  }
  if (!atomic) {
    status = vh.XattrSet(objId, attrName.c_str(), value);
    if (status != TSK_OK) {
      Log("KOLMTOOL: ERROR: unable to set extended attributes: %s (0x%x)\n", StatusText(status),
          status);
    }
    return status;
  }
  P9ObjectAttr attr{};
  uint64_t inode = 0;
  // Applies to the atomic route alone, which is why it comes after the plain one has returned.
  status = KOLMCmdRequirePlainFile(vh, out, name, objId, &attr, &inode);
  if (status != TSK_OK) {
    return status;
  }
  // The descriptor points into the string's own memory and does not copy it. The string must stay
  // alive and unchanged until the call below is done. Offset 0 with the full size means that the
  // value is written as one piece.
  KOLMFileIOInfo io;
  io.offset = 0;
  io.length = value.size();
  io.buffer = value.data();
  uint64_t dataObjId = 0;
  return vh.XattrSet(objId, attrName.c_str(), 1, value.size(), &io, &dataObjId, &inode);
}

namespace {

// The steps getxattr, delxattr and lsxattr share: the arguments, the
// working handle and the file's object id.
TSK_ReturnStatus XattrTarget(KOLMServer* server, FILE* out, KOLMArgs* args, bool named,
                             std::string* attrName, VolHandle* vh, uint64_t* objId) {
  // Only get and delete take an attribute name. For the listing the option is left unread, so a
  // -name given there counts as an extra argument and is refused.
  if (named) {
    KOLMGetOptStr(args, "name", "", attrName);
  }
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
  if (KOLMHasExtraArgs(args) || name.empty() || (named && attrName->empty())) {
    return TSK_BAD_PARAM;
  }
  // The arguments are checked before the volume, so a badly typed command gives TSK_BAD_PARAM even
  // when no volume is selected.
  TSK_ReturnStatus status = server->CmdWorkingHandle(out, vh);
  if (status != TSK_OK) {
    return status;
  }
  // Every lookup failure is reduced to TSK_NOT_FOUND, so the three callers cannot tell a missing
  // file from another lookup error.
  if (KOLMCmdLookupName(*vh, server->GetWorkDir(), name, objId) != TSK_OK) {
    Log("KOLMTOOL: ERROR: no such file \"%s\"!\n", name.c_str());
    return TSK_NOT_FOUND;
  }
  return TSK_OK;
}

}  // namespace

// Reads one attribute whole into a string and prints it on one line.
TSK_ReturnStatus KOLMServer::CmdGetXattr(FILE* out, KOLMArgs* args) {
  std::string attrName;
  VolHandle vh;
  uint64_t objId = 0;
  TSK_ReturnStatus status = XattrTarget(this, out, args, true, &attrName, &vh, &objId);
  if (status != TSK_OK) {
    return status;
  }
  std::string value;
  status = vh.XattrGet(objId, attrName.c_str(), &value);
  if (status != TSK_OK) {
    return status;
  }
  // Names and values may hold arbitrary bytes, so both are escaped before printing. A newline or a
  // terminal control code in a value cannot disturb the output.
  LogWithFile(out, "xattr '%s' -> '%s'\n", Printable(attrName).c_str(), Printable(value).c_str());
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CmdDeleteXattr(FILE* out, KOLMArgs* args) {
  std::string attrName;
  VolHandle vh;
  uint64_t objId = 0;
  TSK_ReturnStatus status = XattrTarget(this, out, args, true, &attrName, &vh, &objId);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t dataObjId = 0;
  uint64_t inode = 0;
  // There is no separate delete call in use here: the attribute is removed by creating it with
  // zeros for the two numbers after its name.
  status =
      vh.XattrCreate(objId, attrName.c_str(), 0, 0, ZARNUUID{}, false, kNoTag, &dataObjId, &inode);
  if (status != TSK_OK) {
    Log("KOLMTOOL: ERROR: unable to delete extended attributes: %s (0x%x)\n", StatusText(status),
        status);
  }
  return status;
}

// Works in two steps: the first call tells how many bytes the list of names takes, the second
// fills a buffer of that size.
TSK_ReturnStatus KOLMServer::CmdListXattr(FILE* out, KOLMArgs* args) {
  std::string attrName;
  VolHandle vh;
  uint64_t objId = 0;
  TSK_ReturnStatus status = XattrTarget(this, out, args, false, &attrName, &vh, &objId);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t size = 0;
  uint64_t dataObjId = 0;
  uint64_t inode = 0;
  KOLMFidProp prop;
  status = vh.XattrWalk(objId, "", &size, &dataObjId, &inode, &prop);
  // A file without attributes ends here with success and no output.
  if (status != TSK_OK || size == 0) {
    return status;
  }
  std::vector<char> list(size);
  uint64_t length = 0;
  status = vh.XattrBuildList(objId, size, 0, list.data(), &length);
  if (status != TSK_OK) {
    return status;
  }
  // The reported length is capped at the buffer's size, so the search below stays inside the
  // buffer even if the second call reports more than the first.
  length = std::min<uint64_t>(length, size);
  // The names lie one after another, each closed by a zero byte. For "a", zero, "bc", zero the
  // length is 5: the first pass prints a and moves to 2, the second prints bc and moves to 5,
  // which ends the loop. A last name without its zero is still printed, since the search then
  // stops at the length.
  for (uint64_t at = 0; at < length;) {
    const uint64_t end = std::find(list.begin() + at, list.begin() + length, '\0') - list.begin();
    LogWithFile(out, "-> '%s'\n", Printable(std::string(list.data() + at, end - at)).c_str());
    at = end + 1;
  }
  return TSK_OK;
}

// Prints the number alone on its line. The id can be passed on to commands that take object ids,
// such as mv with -srcParent.
TSK_ReturnStatus KOLMServer::CmdGetObjId(FILE* out, KOLMArgs* args) {
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
  if (KOLMHasExtraArgs(args) || name.empty()) {
    return TSK_BAD_PARAM;
  }
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t objId = 0;
  status = KOLMCmdLookupName(vh, GetWorkDir(), name, &objId);
  if (status == TSK_OK) {
    LogWithFile(out, "%lu\n", static_cast<unsigned long>(objId));
  }
  return status;
}

// Prints an extent table for each name in turn, with a blank line between two tables. The first
// name that fails ends the command; without names it prints nothing.
TSK_ReturnStatus KOLMServer::CmdFileExtInfo(FILE* out, KOLMArgs* args) {
  const uint64_t count = KOLMGetArgNonOptCount(args);
  for (uint64_t i = 0; i < count; i++) {
    std::string name;
    KOLMGetArgStr(args, i, "", &name);
    if (i > 0) {
      LogWithFile(out, "\n");
    }
    const TSK_ReturnStatus status = KOLMPrintFileExtInfo(this, out, name);
    if (status != TSK_OK) {
      return status;
    }
  }
  return KOLMHasExtraArgs(args) ? TSK_BAD_PARAM : TSK_OK;
}

// Prints the extent table and the totals of one file in the working directory. A caller that also
// wants the file's block count passes a pointer for it; null is accepted. The pointer is written
// only on success, so its old value survives a failure.
TSK_ReturnStatus KOLMPrintFileExtInfo(KOLMServer* server, FILE* out, const std::string& name,
                                      uint64_t* blocks) {
  VolHandle vh;
  TSK_ReturnStatus status = server->CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  std::vector<KOLMFileSysExt> exts;
  uint64_t statBlocks = 0;
  status = vh.FileExtInfo(server->GetWorkDir(), name.c_str(), &exts, &statBlocks);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to FileExtInfo('%s'): %s\n", name.c_str(), StatusText(status));
    return status;
  }
  LogWithFile(out, "%s\n", name.c_str());
  LogWithFile(out, "%7s %8s %7s %5s %5s %5s\n", "Logical", "Physical", "NumBlks", "Dirty", "Shared",
              "Pre-Allocated");
  uint64_t total = 0;
  uint64_t preAlloc = 0;
  uint64_t shared = 0;
  for (const KOLMFileSysExt& ext : exts) {
    // The length comes from the accessor and not from the raw word, which also carries the flag
    // bits.
    const uint64_t len = ext.length();
    const bool isDirty = (ext.lenAndFlags & kExtDirty) != 0;
    const bool isShared = (ext.lenAndFlags & kExtShared) != 0;
    const bool isPreAlloc = (ext.lenAndFlags & kExtPreAlloc) != 0;
    LogWithFile(out, "%7lu %8lu %7lu %5lu %5lu %5lu\n", static_cast<unsigned long>(ext.fileBlk),
                static_cast<unsigned long>(ext.blk), static_cast<unsigned long>(len),
                static_cast<unsigned long>(isDirty), static_cast<unsigned long>(isShared),
                static_cast<unsigned long>(isPreAlloc));
    // Two of the sums count blocks and the third counts extents. A shared extent of 8 blocks and a
    // pre-allocated one of 4 give 12 actual blocks, 4 pre-allocated blocks, 1 shared extent and 2
    // extents in total.
    total += len;
    preAlloc += isPreAlloc ? len : 0;
    shared += isShared ? 1 : 0;
  }
  LogWithFile(out,
              "stat.blocks=%lu  actual blocks=%lu, preAllocBlocks=%lu, sharedExtents=%lu, "
              "totalExtents=%lu\n",
              static_cast<unsigned long>(statBlocks), static_cast<unsigned long>(total),
              static_cast<unsigned long>(preAlloc), static_cast<unsigned long>(shared),
              static_cast<unsigned long>(exts.size()));
  if (blocks != nullptr) {
    *blocks = statBlocks;
  }
  return TSK_OK;
}
