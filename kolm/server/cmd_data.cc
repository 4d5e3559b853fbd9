// The file data commands on the working directory: read (into a local file
// and against expected content), write (a text, a local file, zeros or bare
// allocations), truncate, clonefile and unmap. Data moves through one
// 64 KiB buffer, however large the range.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/memory.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_util.h"
#include "kolm/server/server.h"
#include "kolm/storage/process_context.h"

namespace {

// Carries out the commands that read, write, truncate, clone and unmap files in the working
// directory. They share one pattern: parse the options, get a working volume handle, look the name
// up, then act on the object id. Local files named by the caller first pass a check that confines
// a daemon to its work directory. Reads and writes go in pieces of at most 64 KiB, and runs of
// zeros are kept as holes in local files where possible. Reading collects its comparison results
// while it moves data and reports them only once the output file is complete.
constexpr uint16_t kNoTag = 0xffff;
constexpr uint64_t kChunkBytes = 0x10000;
constexpr uint32_t kModeTypeMask = 0xf000;
constexpr uint32_t kModeFile = 0x8000;
constexpr uint32_t kNewObjPerm = 0755;
// The 9P set-attribute mask's size bit.
constexpr uint32_t kSetAttrSize = 8;

const char* StatusText(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// The one 64 KiB buffer of a command.
struct ChunkBuffer {
  ChunkBuffer() : data(static_cast<char*>(KOLMAlignedMalloc(kChunkBytes))) {}
  ~ChunkBuffer() { KOLMAlignedFree(data); }
  // Copying is deleted because two copies would free the same block.
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  char* data;
};

// The result of fclose is dropped here. Where a failed close matters, as for the output of a read,
// the stream is released from its pointer and closed by hand.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) {
      fclose(f);
    }
  }
};
using LocalFile = std::unique_ptr<FILE, FileCloser>;

// The errno of a failed local-file step as a status; none is a read error.
TSK_ReturnStatus ErrnoStatus(int err) { return err != 0 ? KOLMWrapErrno(err) : TSK_READ_ERROR; }

// Where the hole of `file` at `pos` ends (pos itself when data lies
// there), never past the file's end; the stream is left at `pos`.
uint64_t HoleEnd(FILE* file, uint64_t pos) {
  const int fd = fileno(file);
  struct stat st {};
  uint64_t end = pos;
  // A position at or past the end has no hole to skip, so pos is returned. The same happens when
  // fstat fails.
  if (fstat(fd, &st) == 0 && pos < static_cast<uint64_t>(st.st_size)) {
    const off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data >= 0) {
      // SEEK_DATA gives the next data at or after pos, which is pos itself when data lies there.
      end = static_cast<uint64_t>(data);
    } else if (errno == ENXIO) {
      // ENXIO means no data follows, so the hole runs to the end: a file of 200000 bytes with data
      // only in its first 65536 gives 200000 for pos 65536. Any other error leaves end at pos, and
      // the caller simply reads the bytes.
      end = static_cast<uint64_t>(st.st_size);
    }
    end = std::min(end, static_cast<uint64_t>(st.st_size));
  }
  (void)fseeko(file, static_cast<off_t>(pos), SEEK_SET);
  return end;
}

// Compares whole path elements, not characters, so /srv/wx is not under /srv/w. The directory
// itself does not count as being under itself, because an element must be left over at the end.
// Both paths must be resolved beforehand, as ".." gets no special treatment here.
bool UnderDir(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A trailing separator of the directory is an empty last element.
    if (d->empty() && std::next(d) == dir.end()) {
      break;
    }
    if (p == path.end() || *p != *d) {
      return false;
    }
  }
  return p != path.end();
}

}  // namespace

TSK_ReturnStatus KOLMCheckLocalPath(KOLMServer* server, FILE* out, const std::string& path) {
  const KOLMProcessContext* process = server->GetManager();
  // Only a daemon is restricted. Without a process context, or in any other process, each path is
  // accepted.
  if (process == nullptr || !process->IsDaemon()) {
    return TSK_OK;
  }
  std::error_code ec;
  // canonical fails when the directory does not exist, and then the path is refused. The path
  // itself is resolved with weakly_canonical, which allows a missing tail, so an output file that
  // is yet to be created can be checked.
  const std::filesystem::path dir = std::filesystem::canonical(server->param_.dir, ec);
  bool ok = !ec && !server->param_.dir.empty() && !path.empty();
  std::filesystem::path resolved;
  if (ok) {
    // Every link and ".." of the existing part resolved: a link under the
    // directory that leads out of it is outside.
    resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    ok = !ec && UnderDir(resolved, dir);
  }
  if (!ok) {
    LogWithFile(out, "Local file '%s' is not under the work directory '%s'\n", path.c_str(),
                server->param_.dir.c_str());
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CmdRead(FILE* out, KOLMArgs* args) {
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t objId = 0;
  status = KOLMCmdLookupName(vh, GetWorkDir(), name, &objId);
  if (status != TSK_OK) {
    return status;
  }
  P9ObjectAttr attr{};
  uint64_t inode = 0;
  // Besides refusing anything but a plain file, this fills attr, whose size is the default for
  // nbytes below.
  status = KOLMCmdRequirePlainFile(vh, out, name, objId, &attr, &inode);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  std::string output;
  std::string expectedStr;
  std::string expectedFile;
  KOLMGetOptUInt64WithUnit(param_, args, "off", 0, &offset);
  KOLMGetOptUInt64WithUnit(param_, args, "nbytes", attr.size, &nbytes);
  KOLMGetOptStr(args, "output", "", &output);
  KOLMGetOptStr(args, "expectedStr", "", &expectedStr);
  KOLMGetOptStr(args, "expectedFile", "", &expectedFile);
  const bool expectZero = KOLMGetOpt(args, "expectedZero");
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  // Both paths are checked before either file is opened, so a refused expected file does not cost
  // the caller the contents of the output file.
  for (const std::string* path : {&output, &expectedFile}) {
    if (!path->empty() && (status = KOLMCheckLocalPath(this, out, *path)) != TSK_OK) {
      return status;
    }
  }
  LogWithFile(out, "Reading: offset=%lu numBytes=%lu (snap: %lu)\n",
              static_cast<unsigned long>(offset), static_cast<unsigned long>(nbytes),
              static_cast<unsigned long>(GetCurrentVolume().snapId));

  LocalFile outFile;
  if (!output.empty()) {
    // A missing output file is fine, since the fopen below creates it.
    if (truncate(output.c_str(), 0) != 0 && errno != ENOENT) {
      return KOLMWrapErrno(errno);
    }
    outFile.reset(fopen(output.c_str(), "w"));
    if (outFile == nullptr) {
      return KOLMWrapErrno(errno);
    }
  }
  // An expected file that cannot be opened or read fails the command after
  // the zero and text checks, as its own check comes last.
  LocalFile expFile;
  TSK_ReturnStatus expFileStatus = TSK_OK;
  if (!expectedFile.empty()) {
    expFile.reset(fopen(expectedFile.c_str(), "r"));
    if (expFile == nullptr) {
      expFileStatus = KOLMWrapErrno(errno);
    }
  }
  const bool checkStr = !expectedStr.empty();
  // A mismatch only sets a flag and the loop goes on, so the output file is still written in full.
  // The flags are reported after the loop.
  bool zeroBad = false;
  bool strBad = false;
  bool fileBad = false;
  // What "readStr" shows: the bytes read up to the first NUL, kept to
  // 64 KiB beyond the expected text.
  std::string readStr;
  bool readStrEnded = false;
  // The cap grows with the expected text, so the shown text can always be longer than the expected
  // one and a difference past its end is visible.
  const size_t readStrCap = expectedStr.size() + kChunkBytes;

  ChunkBuffer buf;
  std::unique_ptr<char[]> fileBuf;
  if (expFile != nullptr) {
    fileBuf = std::make_unique<char[]>(kChunkBytes);
  }
  bool atEnd = false;  // the file ended: everything after reads as zeros
  // pos counts from the start of the requested range, not of the file. A range of 150000 bytes is
  // handled as 65536, 65536 and 18928.
  for (uint64_t pos = 0; pos < nbytes;) {
    const uint64_t n = std::min(kChunkBytes, nbytes - pos);
    if (atEnd) {
      // True when no further bytes need comparing with the text: none was given, it has already
      // failed, or pos has passed its end.
      const bool strSettled = !checkStr || strBad || pos >= expectedStr.size();
      if (expFile == nullptr && strSettled) {
        // Only zeros are left, and nothing to compare them with: the output
        // gets them as a hole.
        if (checkStr && !strBad && nbytes > expectedStr.size()) {
          strBad = true;
        }
        if (outFile != nullptr) {
          // Buffered bytes must reach the file before its size is set. Growing it with ftruncate
          // makes the rest read as zeros without writing them.
          if (fflush(outFile.get()) != 0 || ftruncate(fileno(outFile.get()), nbytes) != 0) {
            return KOLMWrapErrno(errno);
          }
        }
        break;
      }
      if (expFile != nullptr && strSettled) {
        // A hole of the expected file matches the zeros unread.
        const uint64_t holeEnd = std::min(HoleEnd(expFile.get(), pos), nbytes);
        if (holeEnd > pos) {
          // The output skips the same stretch: flush what is buffered, extend the file, then move
          // the stream so that later data lands at holeEnd.
          if (outFile != nullptr &&
              (fflush(outFile.get()) != 0 ||
               ftruncate(fileno(outFile.get()), static_cast<off_t>(holeEnd)) != 0 ||
               fseeko(outFile.get(), static_cast<off_t>(holeEnd), SEEK_SET) != 0)) {
            return KOLMWrapErrno(errno);
          }
          if (fseeko(expFile.get(), static_cast<off_t>(holeEnd), SEEK_SET) != 0) {
            expFileStatus = KOLMWrapErrno(errno);
            // Dropping the stream stops further comparison. The loop still finishes the output,
            // and the saved status is returned after it.
            expFile.reset();
          }
          if (checkStr && !strBad) {
            strBad = true;  // the text ended before these bytes
          }
          // The skipped bytes are zeros, and the shown text ends at the first NUL.
          readStrEnded = true;
          pos = holeEnd;
          continue;
        }
      }
      memset(buf.data, 0, n);
    } else {
      KOLMFileIOInfo io;
      io.offset = offset + pos;
      io.length = n;
      io.buffer = buf.data;
      uint64_t got = 0;
      status = vh.Read(objId, &io, &got, false, false, false);
      if (status != TSK_OK) {
        return status;
      }
      // A short read marks the end of the file. If 1000 of 65536 bytes arrive, the other 64536 are
      // cleared, since the buffer may still hold the previous piece, and later rounds no longer
      // call Read.
      if (got < n) {
        memset(buf.data + got, 0, n - got);
        atEnd = true;
      }
    }
    const bool zeros = std::all_of(buf.data, buf.data + n, [](char c) { return c == 0; });
    if (outFile != nullptr) {
      // Zeros become a hole of the output (its size is set at the end).
      if (zeros ? fseeko(outFile.get(), static_cast<off_t>(pos + n), SEEK_SET) != 0
                : fwrite(buf.data, 1, n, outFile.get()) != n) {
        return ErrnoStatus(errno);
      }
    }
    if (expectZero && !zeroBad) {
      zeroBad = !zeros;
    }
    if (checkStr && !strBad) {
      // The length is tested first, which keeps memcmp within the expected text. For a text of 3
      // bytes, a range of 4 fails on length alone.
      strBad = pos + n > expectedStr.size() || memcmp(buf.data, expectedStr.data() + pos, n) != 0;
    }
    if (!readStrEnded) {
      const char* nul = static_cast<const char*>(memchr(buf.data, 0, n));
      // Takes the bytes before the first NUL, or the whole piece, but never more than the room
      // left under the cap. The inner min keeps the subtraction from wrapping below zero.
      const size_t take = std::min<size_t>(nul != nullptr ? nul - buf.data : n,
                                           readStrCap - std::min(readStrCap, readStr.size()));
      readStr.append(buf.data, take);
      readStrEnded = nul != nullptr || readStr.size() >= readStrCap;
    }
    if (expFile != nullptr && !fileBad) {
      const size_t r = fread(fileBuf.get(), 1, n, expFile.get());
      // A read error is kept apart from a mismatch: it becomes the status of the expected file,
      // while a short or different file sets fileBad. Either way the stream is dropped and not
      // read again.
      if (r < n && ferror(expFile.get())) {
        expFileStatus = KOLMWrapErrno(errno);
        expFile.reset();
      } else if (r < n || memcmp(fileBuf.get(), buf.data, n) != 0) {
        fileBad = true;
        expFile.reset();
      }
    }
    pos += n;
  }
  if (outFile != nullptr) {
    // Released so that the result of fclose can be seen, since it can report a write that failed
    // late.
    FILE* f = outFile.release();
    // Seeking past the end does not make a file longer, so an output that ends in zeros gets its
    // final size here.
    const bool sized = fflush(f) == 0 && ftruncate(fileno(f), static_cast<off_t>(nbytes)) == 0;
    // Saved because fclose may overwrite errno, and the earlier failure is the one to report.
    const int err = errno;
    if (fclose(f) != 0 || !sized) {
      return KOLMWrapErrno(sized ? errno : err);
    }
  }
  if (zeroBad) {
    LogWithFile(out, "Expect zero but got non-zero\n");
    return TSK_FAILURE;
  }
  if (strBad) {
    LogWithFile(out, "readStr='%s'\n", readStr.c_str());
    LogWithFile(out, "expectedStr='%s'\n", expectedStr.c_str());
    return TSK_FAILURE;
  }
  if (expFileStatus != TSK_OK) {
    return expFileStatus;
  }
  if (fileBad) {
    LogWithFile(out, "unexpected data read\n");
    return TSK_FAILURE;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CmdWrite(FILE* out, KOLMArgs* args) {
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
  uint64_t offIndex = 0;
  std::string offText;
  // Looked up separately because the parsed offset is 0 both when -off is missing and when it is
  // -off=0, and either form of -off conflicts with -append.
  const bool hasOff = args->FindOpt("off", &offIndex, &offText);
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  std::string inputStr;
  std::string inputFile;
  KOLMGetOptUInt64WithUnit(param_, args, "off", 0, &offset);
  KOLMGetOptUInt64WithUnit(param_, args, "nbytes", 0, &nbytes);
  KOLMGetOptStr(args, "inputStr", "", &inputStr);
  KOLMGetOptStr(args, "inputFile", "", &inputFile);
  const bool append = KOLMGetOpt(args, "append");
  const bool inputZero = KOLMGetOpt(args, "inputZero");
  const bool allocOnly = KOLMGetOpt(args, "allocOnly");
  const bool preAlloc = KOLMGetOpt(args, "preAlloc");
  const bool quiet = KOLMGetOpt(args, "q");
  if (KOLMHasExtraArgs(args) || name.empty()) {
    return TSK_BAD_PARAM;
  }
  if (append && hasOff) {
    LogWithFile(out, "Cannot specify both append and offset\n");
    return TSK_BAD_PARAM;
  }
  // Each source counts as 1 and the sum must be exactly 1. An empty inputStr or inputFile counts
  // as not given.
  const int sources = int{!inputStr.empty()} + int{!inputFile.empty()} + int{inputZero} +
                      int{allocOnly} + int{preAlloc};
  if (sources != 1) {
    LogWithFile(out, "Must specify one and only one input source\n");
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = TSK_OK;
  LocalFile inFile;
  if (!inputFile.empty()) {
    if ((status = KOLMCheckLocalPath(this, out, inputFile)) != TSK_OK) {
      return status;
    }
    // Without -nbytes the whole local file is written. With it, only that many bytes are, and a
    // shorter file fails in the loop.
    if (nbytes == 0) {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(inputFile, ec);
      if (ec) {
        return KOLMWrapErrno(ec.value());
      }
      nbytes = size;
    }
    inFile.reset(fopen(inputFile.c_str(), "r"));
    if (inFile == nullptr) {
      return KOLMWrapErrno(errno);
    }
  } else if (!inputStr.empty()) {
    // The text's own length replaces any -nbytes value, so the loop cannot read past the string.
    nbytes = inputStr.size();
  }
  VolHandle vh;
  status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t objId = 0;
  status = KOLMCmdLookupName(vh, GetWorkDir(), name, &objId);
  if (status != TSK_OK) {
    return status;
  }
  P9ObjectAttr attr{};
  KOLMObjType type = KOLM_OBJ_FILE;
  uint64_t inode = 0;
  status = vh.GetAttr(objId, &attr, &type, &inode);
  if (status != TSK_OK) {
    LogWithFile(out, "GetAttr %s failed: %s\n", name.c_str(), StatusText(status));
    return status;
  }
  // The permission bits are masked off first: a mode of 0x81ed gives 0x8000 and passes, 0x41ed
  // gives 0x4000 and is refused.
  if ((attr.mode & kModeTypeMask) != kModeFile) {
    LogWithFile(out, "%s is not a file\n", name.c_str());
    return TSK_BAD_PARAM;
  }
  if (append) {
    // Taken once, before the loop. The following pieces continue from there through offset += n.
    offset = attr.size;
  }
  std::unique_ptr<ChunkBuffer> buf;
  if (inputZero || inFile != nullptr) {
    buf = std::make_unique<ChunkBuffer>();
    // Cleared once: for -inputZero nothing writes into the buffer afterwards, so each piece sends
    // the same zeros.
    memset(buf->data, 0, kChunkBytes);
  }
  const uint64_t snapId = GetCurrentVolume().snapId;
  for (uint64_t pos = 0; pos < nbytes;) {
    const uint64_t n = std::min(kChunkBytes, nbytes - pos);
    // Stays null for -allocOnly and -preAlloc, which bring no data. The two differ only in the
    // preAlloc flag passed to Write.
    void* data = nullptr;
    if (!inputStr.empty()) {
      data = inputStr.data() + pos;
    } else if (buf != nullptr) {
      data = buf->data;
      if (inFile != nullptr) {
        // Reset so that a leftover value from an earlier call is not taken for the cause of a
        // short read.
        errno = 0;
        if (fread(buf->data, 1, n, inFile.get()) != n) {
          // A file that ends early has no errno: a read error all the same.
          const TSK_ReturnStatus failed = ErrnoStatus(errno);
          LogWithFile(out, "fread file %s failed: %s\n", inputFile.c_str(), StatusText(failed));
          return failed;
        }
      }
    }
    if (!quiet) {
      LogWithFile(out, "Writing: offset=%lu numBytes=%lu (snap: %lu)\n",
                  static_cast<unsigned long>(offset), static_cast<unsigned long>(n),
                  static_cast<unsigned long>(snapId));
    }
    KOLMFileIOInfo io;
    io.offset = offset;
    io.length = n;
    io.buffer = data;
    // Pieces already written are not undone here when a later one fails.
    status = vh.Write(objId, &io, preAlloc, false);
    if (status != TSK_OK) {
      return status;
    }
    offset += n;
    pos += n;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CmdTruncate(FILE* out, KOLMArgs* args) {
  std::string name;
  uint64_t length = 0;
  KOLMGetArgStr(args, 0, "", &name);
  // A length that is not given becomes 0, which empties the file.
  KOLMGetArgUInt64WithUnit(param_, args, 1, 0, &length);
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
  if (status != TSK_OK) {
    printf("%s not found\n", name.c_str());
    return status;
  }
  P9ObjectAttr attr{};
  KOLMObjType type = KOLM_OBJ_FILE;
  uint64_t inode = 0;
  status = vh.GetAttr(objId, &attr, &type, &inode);
  if (status != TSK_OK) {
    printf("GetAttr %s failed\n", name.c_str());
    return status;
  }
  // Only the size is changed in the attributes just read, and the mask names only the size, so the
  // other fields are not meant to be set.
  attr.size = length;
  return vh.SetAttr(objId, attr, kSetAttrSize, false);
}

TSK_ReturnStatus KOLMServer::CmdCloneFile(FILE* out, KOLMArgs* args) {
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
  const uint64_t dir = GetWorkDir();
  uint64_t srcId = 0;
  status = KOLMCmdLookupName(vh, dir, src, &srcId);
  if (status != TSK_OK) {
    LogWithFile(out, "source file '%s' does not exist!\n", src.c_str());
    return status;
  }
  uint64_t dstId = 0;
  // Here TSK_NOT_FOUND is the wanted answer. Success means the name is taken, and any other status
  // is a real lookup error.
  status = KOLMCmdLookupName(vh, dir, dst, &dstId);
  if (status == TSK_OK) {
    LogWithFile(out, "destination file '%s' already exist!\n", dst.c_str());
    return TSK_EXISTS;
  }
  if (status != TSK_NOT_FOUND) {
    LogWithFile(out, "error %s when looking up destination file %s\n", StatusText(status),
                dst.c_str());
    return status;
  }
  uint64_t inode = 0;
  // CloneFile works on two object ids, so an empty destination has to exist before it is called.
  status =
      vh.CreateFile(dir, dst.c_str(), 0, 0, kNewObjPerm, ZARNUUID{}, false, kNoTag, &dstId, &inode);
  if (status != TSK_OK) {
    LogWithFile(out, "ERROR: Faield to create file %s %s (0x%x)\n", dst.c_str(), StatusText(status),
                status);
    return status;
  }
  status = vh.CloneFile(srcId, dstId);
  if (status != TSK_OK) {
    // No empty destination is left behind.
    const TSK_ReturnStatus removed = vh.DeleteFile(dir, dstId, dst.c_str());
    if (removed != TSK_OK) {
      Log("KOLMTOOL: ERROR: failed clone's destination %s not removed: %s\n", dst.c_str(),
          StatusText(removed));
    }
  }
  return status;
}

TSK_ReturnStatus KOLMServer::CmdUnmap(FILE* out, KOLMArgs* args) {
  std::string name;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  KOLMGetArgStr(args, 0, "", &name);
  KOLMGetOptUInt64WithUnit(param_, args, "off", 0, &offset);
  KOLMGetOptUInt64WithUnit(param_, args, "nbytes", 0, &nbytes);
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
  if (status != TSK_OK) {
    return status;
  }
  // The range is passed on as parsed. Both values are 0 when not given, and no check against the
  // file's size is made here.
  return vh.Unmap(objId, offset, nbytes);
}

// Meant for assertions: a failed lookup or a different size goes to Panic instead of being
// returned as a status.
TSK_ReturnStatus KOLMServer::AssertFileSize(uint64_t size, const char* name) {
  VolHandle vh = CtxVH();
  uint64_t objId = 0;
  TSK_ReturnStatus status =
      vh.IsOpen() ? KOLMCmdLookupName(vh, GetWorkDir(), name, &objId) : TSK_NOT_FOUND;
  P9ObjectAttr attr{};
  if (status == TSK_OK) {
    KOLMObjType type = KOLM_OBJ_FILE;
    uint64_t inode = 0;
    status = vh.GetAttr(objId, &attr, &type, &inode);
  }
  if (status != TSK_OK) {
    Panic("KOLM TEST FAILURE: %s:%u -- '%s' returned %s\n", "AssertFileSize", __LINE__, "status",
          StatusText(status));
  }
  if (size != attr.size) {
    Panic("KOLM TEST FAILURE: %s:%u -- '%s' is false.\n", "AssertFileSize", __LINE__,
          "size == attr.size");
  }
  return TSK_OK;
}
