/*
 * Runs a fixed table of file system calls inside a given directory and turns the outcome of each
 * case into one line of text. A case gets a fresh directory of its own, makes its calls in order
 * and records them as words in a local Steps object, whose line it returns. Later steps often
 * depend on files that earlier steps made or on refused calls having changed nothing, so the order
 * within a case matters. A failed call doesn't stop a case: its errno name becomes part of the
 * line and the next step runs. RunPosixTable walks the table that PosixTable builds, and cases
 * share no state besides the parent directory.
 */
#include "tests/kolm9p/posix_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace kolm_test {
namespace {

// The steps of one case, written as "label=result" words.
class Steps {
 public:
  explicit Steps(const std::string& dir) : dir_(dir) {}
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // A call's result: "ok", or the errno's name when it returned < 0.
  long Call(const char* label, long rc) {
    // Taken before anything else, because building the strings below may allocate and change
    // errno.
    const int e = errno;
    // A result of zero or more becomes "ok" and its number is dropped, so a byte count or
    // descriptor that matters has to be recorded with Add or checked apart. The value is returned
    // unchanged.
    Add(label, rc < 0 ? Err(e) : "ok");
    return rc;
  }
  // Words are joined by single spaces in the order of the calls. Labels may repeat, as "size" does
  // in Truncation, so a word is known by its place as well as its label.
  void Add(const std::string& label, const std::string& value) {
    if (!out_.empty()) {
      out_ += ' ';
    }
    out_ += label + "=" + value;
  }
  std::string Line() const { return out_; }
  static std::string Err(int e) {
    // The glibc function gives the symbolic name, such as ENOENT, which doesn't vary with the
    // locale as an error message would. It returns null for an unknown number, which is then shown
    // as in "errno9999".
    const char* n = strerrorname_np(e);
    return n != nullptr ? n : "errno" + std::to_string(e);
  }

 private:
  std::string dir_;
  std::string out_;
};

// Creates the file or empties an existing one, then writes the data with one write call; a short
// write counts as failure. Success is 0 and not a descriptor, so callers can join several results
// with a bitwise or.
int MakeFile(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) {
    return -1;
  }
  const ssize_t n = write(fd, data.data(), data.size());
  close(fd);
  return n == static_cast<ssize_t>(data.size()) ? 0 : -1;
}

// An open error comes back in angle brackets, such as "<ENOENT>", which sets it apart from
// ordinary contents. A read error ends the loop, and what was read up to then is returned.
std::string ReadAll(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return "<" + Steps::Err(errno) + ">";
  }
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    // Appending by length keeps zero bytes, which the checks in Truncation and Holes count on.
    data.append(buf, n);
  }
  close(fd);
  return data;
}

// The errno name needs no brackets here, since a size consists of digits. RenameRefusals uses this
// to show that an old name is gone.
std::string SizeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Steps::Err(errno);
  }
  return std::to_string(st.st_size);
}

// With O_CREAT and O_EXCL together, open must refuse a name that exists, be it a file or the
// case's own directory, and accept the new name "g".
std::string Excl(const std::string& dir) {
  Steps s(dir);
  s.Call("create", MakeFile(s.P("f"), "x"));
  const int fd = open(s.P("f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  s.Call("excl-existing", fd);
  if (fd >= 0) {
    close(fd);
  }
  const int fd2 = open(s.P("g").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  s.Call("excl-new", fd2);
  if (fd2 >= 0) {
    close(fd2);
  }
  s.Call("excl-dir", open(dir.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644));
  return s.Line();
}

// Nothing is created first, so each call meets a name that doesn't exist. In the last step O_CREAT
// can't help, because the parent directory is what is missing.
std::string Missing(const std::string& dir) {
  Steps s(dir);
  struct stat st;
  s.Call("open", open(s.P("nope").c_str(), O_RDONLY));
  s.Call("stat", stat(s.P("nope").c_str(), &st));
  s.Call("unlink", unlink(s.P("nope").c_str()));
  s.Call("rmdir", rmdir(s.P("nope").c_str()));
  s.Call("rename", rename(s.P("nope").c_str(), s.P("other").c_str()));
  s.Call("chmod", chmod(s.P("nope").c_str(), 0600));
  s.Call("getxattr", getxattr(s.P("nope").c_str(), "user.a", nullptr, 0));
  s.Call("deep", open(s.P("nope/f").c_str(), O_CREAT | O_WRONLY, 0644));
  return s.Line();
}

// The child has to exist for the "rmdir-full" step and be gone before "rmdir-empty". The refused
// calls between them must leave "d" in place, or the later steps would report a missing name
// instead.
std::string MkdirRmdir(const std::string& dir) {
  Steps s(dir);
  s.Call("mkdir", mkdir(s.P("d").c_str(), 0755));
  s.Call("mkdir-again", mkdir(s.P("d").c_str(), 0755));
  s.Call("file", MakeFile(s.P("f"), "x"));
  s.Call("mkdir-over-file", mkdir(s.P("f").c_str(), 0755));
  s.Call("child", MakeFile(s.P("d/c"), "y"));
  s.Call("rmdir-full", rmdir(s.P("d").c_str()));
  s.Call("rmdir-file", rmdir(s.P("f").c_str()));
  s.Call("rmdir-dot", rmdir(s.P("d/.").c_str()));
  s.Call("unlink-dir", unlink(s.P("d").c_str()));
  s.Call("unlink-child", unlink(s.P("d/c").c_str()));
  s.Call("rmdir-empty", rmdir(s.P("d").c_str()));
  return s.Line();
}

std::string RenameRefusals(const std::string& dir) {
  Steps s(dir);
  // Each operand is 0 or -1, and 0 | -1 is -1, so one failure turns the word into an errno name.
  // Unlike ||, the bitwise or doesn't skip the remaining calls.
  s.Call("mk", mkdir(s.P("a").c_str(), 0755) | mkdir(s.P("b").c_str(), 0755) |
                   mkdir(s.P("a/sub").c_str(), 0755) | MakeFile(s.P("b/x"), "x") |
                   MakeFile(s.P("f"), "f"));
  s.Call("dir-onto-full-dir", rename(s.P("a").c_str(), s.P("b").c_str()));
  s.Call("dir-onto-file", rename(s.P("a").c_str(), s.P("f").c_str()));
  s.Call("file-onto-dir", rename(s.P("f").c_str(), s.P("a").c_str()));
  // A directory can't be moved below itself, as that would cut the subtree off from the root.
  s.Call("dir-into-itself", rename(s.P("a").c_str(), s.P("a/sub/a").c_str()));
  s.Call("into-missing-dir", rename(s.P("f").c_str(), s.P("nope/f").c_str()));
  s.Call("dir-onto-empty-dir", rename(s.P("a/sub").c_str(), s.P("b2").c_str()));
  // Here the target is a plain file, so rename replaces it: "b/x" then reads "f" instead of "x",
  // and the size of the old name is given as ENOENT.
  s.Call("file-onto-file", rename(s.P("f").c_str(), s.P("b/x").c_str()));
  s.Add("moved", ReadAll(s.P("b/x")));
  s.Add("old", SizeOf(s.P("f")));
  return s.Line();
}

// Tries both sides of the Linux limit of 255 bytes for one path component. The last stat shows
// whether the refused rename left the 255-byte name where it was.
std::string LongName(const std::string& dir) {
  Steps s(dir);
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  const int fd = open(s.P(n255).c_str(), O_CREAT | O_WRONLY, 0644);
  s.Call("create-255", fd);
  if (fd >= 0) {
    close(fd);
  }
  s.Call("create-256", open(s.P(n256).c_str(), O_CREAT | O_WRONLY, 0644));
  struct stat st;
  s.Call("stat-256", stat(s.P(n256).c_str(), &st));
  s.Call("mkdir-256", mkdir(s.P(n256).c_str(), 0755));
  s.Call("rename-to-256", rename(s.P(n255).c_str(), s.P(n256).c_str()));
  s.Call("stat-255", stat(s.P(n255).c_str(), &st));
  return s.Line();
}

// Uses a regular file as if it were a directory, both as the middle of a path and as the target of
// O_DIRECTORY. Path lookup has to stop at "f", even for calls that would create something.
std::string ThroughFile(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "x"));
  struct stat st;
  s.Call("open", open(s.P("f/x").c_str(), O_RDONLY));
  s.Call("create", open(s.P("f/x").c_str(), O_CREAT | O_WRONLY, 0644));
  s.Call("mkdir", mkdir(s.P("f/x").c_str(), 0755));
  s.Call("stat", stat(s.P("f/x").c_str(), &st));
  s.Call("opendir", open(s.P("f").c_str(), O_RDONLY | O_DIRECTORY));
  return s.Line();
}

std::string Truncation(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "0123456789abcdef"));
  // The file grows from 16 bytes to 100000, so the 99984 bytes after the old data have to read as
  // zeros.
  s.Call("grow", truncate(s.P("f").c_str(), 100000));
  s.Add("size", SizeOf(s.P("f")));
  const std::string grown = ReadAll(s.P("f"));
  // The size is compared first because substr(16) throws on a string shorter than 16 bytes.
  s.Add("tail-zero", grown.size() == 100000 && grown.substr(16) == std::string(100000 - 16, '\0')
                         ? "yes"
                         : "no");
  s.Add("head", grown.substr(0, 16));
  s.Call("shrink", truncate(s.P("f").c_str(), 10));
  s.Add("size", SizeOf(s.P("f")));
  s.Add("data", ReadAll(s.P("f")));
  const int fd = open(s.P("f").c_str(), O_RDWR);
  s.Call("ftruncate-0", ftruncate(fd, 0));
  // A negative length is invalid. The size recorded after it shows whether the file is still empty
  // from the call before.
  s.Call("ftruncate-neg", ftruncate(fd, -1));
  close(fd);
  s.Add("size", SizeOf(s.P("f")));
  s.Call("otrunc", MakeFile(s.P("f"), "ab"));
  s.Add("data", ReadAll(s.P("f")));
  return s.Line();
}

std::string Holes(const std::string& dir) {
  Steps s(dir);
  const int fd = open(s.P("f").c_str(), O_CREAT | O_RDWR, 0644);
  s.Call("open", fd);
  const std::string mark = "end-of-hole";
  // The mark starts at byte 3145733, which is no multiple of a page or block size. With its 11
  // bytes the file should be 3145744 bytes long.
  s.Call("pwrite-far", pwrite(fd, mark.data(), mark.size(), 3 * 1024 * 1024 + 5));
  // Written second, so that it lands inside a hole that is already there and must not shorten the
  // file or disturb the zeros around it.
  s.Call("pwrite-mid", pwrite(fd, "m", 1, 1024 * 1024));
  close(fd);
  s.Add("size", SizeOf(s.P("f")));
  const std::string data = ReadAll(s.P("f"));
  // Starting from the size check keeps the loop from indexing past the end of a file that came out
  // short.
  bool zeros = data.size() == 3 * 1024 * 1024 + 5 + mark.size();
  for (size_t i = 0; zeros && i < 3 * 1024 * 1024 + 5; i++) {
    // Byte 1048576 alone holds "m"; the others before the mark must be zero.
    if (data[i] != (i == 1024 * 1024 ? 'm' : '\0')) {
      zeros = false;
    }
  }
  s.Add("holes-zero", zeros ? "yes" : "no");
  s.Add("mark", data.size() >= mark.size() ? data.substr(data.size() - mark.size()) : "");
  return s.Line();
}

std::string Append(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "first;"));
  const int fd = open(s.P("f").c_str(), O_WRONLY | O_APPEND);
  s.Call("open", fd);
  s.Call("write", write(fd, "second;", 7));
  // With O_APPEND Linux appends also what pwrite writes.
  s.Call("pwrite", pwrite(fd, "third;", 6, 0));
  // A second descriptor without O_APPEND writes at the offset it is given, so it changes "first;"
  // to "First;". The next write through the first descriptor must still go to the end, which makes
  // "First;second;third;fourth" on Linux.
  const int other = open(s.P("f").c_str(), O_WRONLY);
  s.Call("other-write", pwrite(other, "F", 1, 0));
  close(other);
  s.Call("write", write(fd, "fourth", 6));
  close(fd);
  s.Add("data", ReadAll(s.P("f")));
  return s.Line();
}

// The type of a file time with nanoseconds.
using Stamp = decltype(stat::st_mtim);

std::string Utimens(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "x"));
  // The first element is the access time and the second the modification time. They differ in both
  // seconds and nanoseconds, so swapped or rounded values show up.
  Stamp given[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  s.Call("given", utimensat(AT_FDCWD, s.P("f").c_str(), given, 0));
  struct stat st;
  stat(s.P("f").c_str(), &st);
  // The nanoseconds aren't padded with zeros: 5 ns would print as ".5". The text serves for
  // comparison and not as a decimal number.
  s.Add("atime", std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec));
  s.Add("mtime", std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  // Only the access time now; the change time moves too.
  Stamp onlyA[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  const time_t before = time(nullptr);
  s.Call("atime-now", utimensat(AT_FDCWD, s.P("f").c_str(), onlyA, 0));
  const time_t after = time(nullptr);
  stat(s.P("f").c_str(), &st);
  // The clock value itself would differ from run to run, so just yes or no is recorded. One second
  // of slack on each side allows for coarse or slightly differing clocks.
  s.Add("atime-is-now",
        st.st_atim.tv_sec >= before - 1 && st.st_atim.tv_sec <= after + 1 ? "yes" : "no");
  // UTIME_OMIT must leave the modification time alone, so this should still be
  // 1200000000.987654321.
  s.Add("mtime", std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  // A null times argument sets both times to the present. The check below reuses the earlier start
  // time, which just makes its window a little wider.
  s.Call("both-now", utimensat(AT_FDCWD, s.P("f").c_str(), nullptr, 0));
  stat(s.P("f").c_str(), &st);
  const time_t after2 = time(nullptr);
  s.Add("mtime-is-now",
        st.st_mtim.tv_sec >= before - 1 && st.st_mtim.tv_sec <= after2 + 1 ? "yes" : "no");
  s.Call("missing", utimensat(AT_FDCWD, s.P("nope").c_str(), given, 0));
  return s.Line();
}

// A given time of zero is the epoch, not the present.
std::string UtimensEpoch(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "x"));
  Stamp epoch[2] = {{0, 0}, {0, 0}};
  const time_t before = time(nullptr);
  s.Call("epoch", utimensat(AT_FDCWD, s.P("f").c_str(), epoch, 0));
  const time_t after = time(nullptr);
  struct stat st;
  stat(s.P("f").c_str(), &st);
  // Prints "now" for a time within the window around the call, and the plain seconds otherwise. A
  // zero that was kept shows as "0"; one taken to mean "not set" shows as "now".
  auto shown = [&](time_t t) {
    return t >= before - 1 && t <= after + 1 ? std::string("now") : std::to_string(t);
  };
  s.Add("atime", shown(st.st_atim.tv_sec));
  s.Add("mtime", shown(st.st_mtim.tv_sec));
  return s.Line();
}

std::string Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Steps::Err(errno);
  }
  char buf[16];
  // Prints the whole st_mode, file type included: a regular file with 0640 gives "100640", a
  // directory with 01777 "41777" and a fifo with 0600 "10600".
  snprintf(buf, sizeof buf, "%o", st.st_mode);
  return buf;
}

std::string Chmod(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "x"));
  s.Call("mkdir", mkdir(s.P("d").c_str(), 0755));
  s.Call("chmod-640", chmod(s.P("f").c_str(), 0640));
  s.Add("mode", Mode(s.P("f")));
  s.Call("chmod-4711", chmod(s.P("f").c_str(), 04711));
  s.Add("mode", Mode(s.P("f")));
  s.Call("chmod-dir-1777", chmod(s.P("d").c_str(), 01777));
  s.Add("mode", Mode(s.P("d")));
  const int fd = open(s.P("f").c_str(), O_RDONLY);
  // Changing the mode depends on who owns the file and not on how it was opened, so a read-only
  // descriptor is enough.
  s.Call("fchmod-600", fchmod(fd, 0600));
  close(fd);
  s.Add("mode", Mode(s.P("f")));
  return s.Line();
}

std::string Chown(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "x"));
  struct stat st;
  // Giving a file to another user needs privilege on Linux; without it this word is an errno name
  // and the owner stays as it was.
  s.Call("chown", chown(s.P("f").c_str(), 1234, 5678));
  stat(s.P("f").c_str(), &st);
  s.Add("owner", std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid));
  // An id of -1 means "leave unchanged", so after the first chown the owner should read 1234:42.
  s.Call("chgrp", chown(s.P("f").c_str(), -1, 42));
  stat(s.P("f").c_str(), &st);
  s.Add("owner", std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid));
  s.Call("chmod-setuid", chmod(s.P("f").c_str(), 06755));
  // Linux clears the set-user-ID and set-group-ID bits when an executable file changes owner.
  // Where that is followed, the mode goes from 106755 to 100755.
  s.Call("chown-again", chown(s.P("f").c_str(), 1234, 5678));
  s.Add("mode", Mode(s.P("f")));
  return s.Line();
}

std::string Xattrs(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "x"));
  const std::string f = s.P("f");
  s.Call("create", setxattr(f.c_str(), "user.a", "value-1", 7, XATTR_CREATE));
  s.Call("create-again", setxattr(f.c_str(), "user.a", "v", 1, XATTR_CREATE));
  s.Call("replace", setxattr(f.c_str(), "user.a", "value-22", 8, XATTR_REPLACE));
  s.Call("replace-missing", setxattr(f.c_str(), "user.b", "v", 1, XATTR_REPLACE));
  s.Call("plain", setxattr(f.c_str(), "user.c", "v", 1, 0));
  // With a size of 0 getxattr copies nothing and returns the length of the value, 8 for
  // "value-22". Add is used since Call would reduce the number to "ok".
  const ssize_t size = getxattr(f.c_str(), "user.a", nullptr, 0);
  s.Add("size", std::to_string(size));
  char buf[64] = {};
  // Three bytes can't hold the 8-byte value; the call has to fail with ERANGE rather than return a
  // cut-off value.
  s.Call("small-buffer", getxattr(f.c_str(), "user.a", buf, 3));
  const ssize_t n = getxattr(f.c_str(), "user.a", buf, sizeof buf);
  // The value comes without a terminating zero, so the string is built from the returned length.
  s.Add("value", n >= 0 ? std::string(buf, n) : Steps::Err(errno));
  s.Call("get-plain", getxattr(f.c_str(), "user.c", buf, sizeof buf));
  s.Call("get-missing", getxattr(f.c_str(), "user.zz", buf, sizeof buf));
  s.Call("bad-flags", setxattr(f.c_str(), "user.d", "v", 1, 0x40));
  return s.Line();
}

std::string XattrEmptyValue(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "x"));
  s.Call("set-empty", setxattr(s.P("f").c_str(), "user.e", "", 0, 0));
  char buf[16];
  const ssize_t n = getxattr(s.P("f").c_str(), "user.e", buf, sizeof buf);
  // Shows the length or the errno name, which tells an attribute that exists with an empty value
  // ("0") from one that doesn't exist (ENODATA).
  s.Add("get", n >= 0 ? std::to_string(n) : Steps::Err(errno));
  return s.Line();
}

std::string ListXattr(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "x"));
  s.Call("set", setxattr(s.P("f").c_str(), "user.a", "v", 1, 0));
  char buf[256];
  // Runs while "user.a" is set, so a working list would have a name to return. The removal is
  // tried whatever this call gives.
  s.Call("list", listxattr(s.P("f").c_str(), buf, sizeof buf));
  s.Call("remove", removexattr(s.P("f").c_str(), "user.a"));
  return s.Line();
}

// A file whose last name is removed must stay usable through an open descriptor until that is
// closed. The case writes, reads, truncates and stats it in that state, then checks that a new
// file of the same name doesn't show the old data.
std::string UnlinkedOpen(const std::string& dir) {
  Steps s(dir);
  const int fd = open(s.P("f").c_str(), O_CREAT | O_RDWR, 0644);
  s.Call("open", fd);
  s.Call("write", write(fd, "before-unlink;", 14));
  s.Call("unlink", unlink(s.P("f").c_str()));
  struct stat st;
  s.Call("stat-name", stat(s.P("f").c_str(), &st));
  // Continues at the descriptor's offset, 14, so the size should be 14 + 12 = 26. The link count
  // recorded below is 0 on an ordinary Linux file system.
  s.Call("write-after", write(fd, "after-unlink", 12));
  s.Call("fstat", fstat(fd, &st));
  s.Add("size", std::to_string(st.st_size));
  s.Add("nlink", std::to_string(st.st_nlink));
  char buf[64] = {};
  const ssize_t n = pread(fd, buf, sizeof buf, 0);
  s.Add("read", n >= 0 ? std::string(buf, n) : Steps::Err(errno));
  // Six bytes cut the contents back to "before", so the second fstat should report a size of 6.
  s.Call("ftruncate", ftruncate(fd, 6));
  s.Call("fstat", fstat(fd, &st));
  s.Add("size", std::to_string(st.st_size));
  s.Call("close", close(fd));
  // Made after the close, so the name now stands for a different file, whose data should be "new".
  s.Call("new-same-name", MakeFile(s.P("f"), "new"));
  s.Add("data", ReadAll(s.P("f")));
  return s.Line();
}

std::string Readdir1000(const std::string& dir) {
  Steps s(dir);
  std::set<std::string> made;
  int failed = 0;
  for (int i = 0; i < 1000; i++) {
    char name[64];
    // The suffix runs from 0 to 39 letters, which gives directory entries of varying length:
    // number 41 is "entry-0041-x". The longest name has 50 bytes and fits the buffer.
    snprintf(name, sizeof name, "entry-%04d-%s", i, std::string(i % 40, 'x').c_str());
    if (MakeFile(s.P(name), "") != 0) {
      failed++;
    }
    // The name goes in even if the file couldn't be made, so a failed create also shows as
    // "same=no" unless the listing has the name anyway.
    made.insert(name);
  }
  s.Add("create-failed", std::to_string(failed));
  DIR* d = opendir(dir.c_str());
  std::set<std::string> seen;
  int dups = 0;
  int dots = 0;
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") {
      dots++;
      continue;
    }
    // File systems may leave the type unknown, so that is accepted. A word is added just for a
    // wrong type, which keeps the normal line short.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) {
      s.Add("type-of-" + n, std::to_string(e->d_type));
    }
    // The set alone would hide an entry that is returned twice, for example when a listing resumes
    // at the wrong offset, so repeats are counted here.
    if (!seen.insert(n).second) {
      dups++;
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  s.Add("seen", std::to_string(seen.size()));
  s.Add("dups", std::to_string(dups));
  s.Add("dots", std::to_string(dots));
  s.Add("same", seen == made ? "yes" : "no");
  int removed = 0;
  // Goes by the names made and not by the open listing, so entries aren't removed while the
  // directory is being read. A full success gives "removed=1000".
  for (const std::string& n : made) {
    removed += unlink(s.P(n).c_str()) == 0;
  }
  s.Add("removed", std::to_string(removed));
  return s.Line();
}

std::string HardLink(const std::string& dir) {
  Steps s(dir);
  s.Call("file", MakeFile(s.P("f"), "x"));
  s.Call("link", link(s.P("f").c_str(), s.P("g").c_str()));
  return s.Line();
}

std::string Symlinks(const std::string& dir) {
  Steps s(dir);
  // A symbolic link stores its target as text, so the target needn't exist.
  s.Call("short", symlink("target-of-link", s.P("s").c_str()));
  char buf[8192];
  const ssize_t n = readlink(s.P("s").c_str(), buf, sizeof buf);
  // readlink doesn't terminate the text with a zero byte, so its length comes from the return
  // value.
  s.Add("read", n >= 0 ? std::string(buf, n) : Steps::Err(errno));
  s.Call("exists", symlink("x", s.P("s").c_str()));
  const std::string t255(255, 't');
  s.Call("target-255", symlink(t255.c_str(), s.P("l255").c_str()));
  const ssize_t m = readlink(s.P("l255").c_str(), buf, sizeof buf);
  // The length shows whether the long target came back whole: 255 if so, -1 if readlink failed.
  s.Add("len", std::to_string(m));
  return s.Line();
}

std::string LongSymlink(const std::string& dir) {
  Steps s(dir);
  const std::string t300(300, 't');
  s.Call("target-300", symlink(t300.c_str(), s.P("l300").c_str()));
  return s.Line();
}

std::string BlockDevice(const std::string& dir) {
  Steps s(dir);
  s.Call("mknod-blk", mknod(s.P("b").c_str(), S_IFBLK | 0600, makedev(7, 200)));
  return s.Line();
}

std::string CharDeviceFifo(const std::string& dir) {
  Steps s(dir);
  s.Call("mknod-fifo", mkfifo(s.P("p").c_str(), 0600));
  // The printed mode includes the file type, so it shows that a fifo was made ("10600") and,
  // below, a character device ("20600"), not merely that the calls succeeded.
  s.Add("mode", Mode(s.P("p")));
  s.Call("mknod-chr", mknod(s.P("c").c_str(), S_IFCHR | 0600, makedev(1, 3)));
  s.Add("mode", Mode(s.P("c")));
  return s.Line();
}

std::string Socket(const std::string& dir) {
  Steps s(dir);
  s.Call("mknod-sock", mknod(s.P("s").c_str(), S_IFSOCK | 0600, 0));
  return s.Line();
}

std::string Fallocate(const std::string& dir) {
  Steps s(dir);
  const int fd = open(s.P("f").c_str(), O_CREAT | O_RDWR, 0644);
  // fallocate passes a refusal on to the caller, whereas glibc's posix_fallocate may emulate the
  // call by writing to the file. That is why the errno can be seen here.
  s.Call("fallocate", fallocate(fd, 0, 0, 65536));
  close(fd);
  return s.Line();
}

std::string RenameFlags(const std::string& dir) {
  Steps s(dir);
  s.Call("files", MakeFile(s.P("a"), "a") | MakeFile(s.P("b"), "b") | MakeFile(s.P("c"), "c"));
  s.Call("noreplace",
         renameat2(AT_FDCWD, s.P("a").c_str(), AT_FDCWD, s.P("d").c_str(), RENAME_NOREPLACE));
  s.Call("exchange",
         renameat2(AT_FDCWD, s.P("b").c_str(), AT_FDCWD, s.P("c").c_str(), RENAME_EXCHANGE));
  // Tells whether the exchange took place: "c" if the file was left alone, "b" if the two were
  // swapped.
  s.Add("c", ReadAll(s.P("c")));
  return s.Line();
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. The name of a case is also its directory name, so it must be unique and contain no slash.
// Expected texts have the form of the line that the case returns; changing a label or a step means
// changing them too.
const std::vector<PosixCase>& PosixTable() {
  static const std::vector<PosixCase> table = {
      {"o_excl", Excl, ""},
      {"missing_names", Missing, ""},
      {"mkdir_rmdir_unlink", MkdirRmdir, ""},
      {"rename_refusals", RenameRefusals, ""},
      {"name_256", LongName, ""},
      {"path_through_file", ThroughFile, ""},
      {"truncation", Truncation, ""},
      {"holes", Holes, ""},
      {"o_append", Append, ""},
      {"utimensat", Utimens, ""},
      {"utimensat_epoch", UtimensEpoch, ""},
      {"chmod", Chmod, ""},
      {"chown", Chown, ""},
      {"xattr_flags", Xattrs, ""},
      // An attribute create of size 0 is a removal in the 9P dialect: the
      // empty value is gone.
      {"xattr_empty_value", XattrEmptyValue, "file=ok set-empty=ok get=ENODATA"},
      {"unlinked_open_file", UnlinkedOpen, ""},
      {"readdir_1000", Readdir1000, ""},
      {"symlinks", Symlinks, ""},
      {"fifo_chardev", CharDeviceFifo, ""},
      // No hard links.
      {"hard_link", HardLink, "file=ok link=EPERM"},
      // No listing or removing of extended attributes (ENOTSUP, the same
      // number as EOPNOTSUPP on Linux).
      {"listxattr_removexattr", ListXattr, "file=ok set=ok list=EOPNOTSUPP remove=EOPNOTSUPP"},
      // The server keeps symbolic-link targets of up to 255 bytes.
      {"symlink_target_300", LongSymlink, "target-300=ENAMETOOLONG"},
      {"block_device", BlockDevice, "mknod-blk=EOPNOTSUPP"},
      {"socket", Socket, "mknod-sock=EOPNOTSUPP"},
      {"fallocate", Fallocate, "fallocate=EOPNOTSUPP"},
      {"rename_flags", RenameFlags, "files=ok noreplace=EINVAL exchange=EINVAL c=c"},
  };
  return table;
}

// Returns exactly one line per case, in table order, so line i belongs to entry i of PosixTable.
// The root must exist already. Case directories are left behind, so a second run on the same root
// gives "mkdir=EEXIST" for them.
std::vector<std::string> RunPosixTable(const std::string& root) {
  std::vector<std::string> lines;
  for (const PosixCase& c : PosixTable()) {
    const std::string dir = root + "/" + c.name;
    if (mkdir(dir.c_str(), 0755) != 0) {
      // A case without its directory isn't run, but it still adds a line; skipping it would shift
      // the later lines against the table.
      lines.push_back("mkdir=" + Steps::Err(errno));
      continue;
    }
    lines.push_back(c.run(dir));
  }
  return lines;
}

}  // namespace kolm_test
