// "avscan [-fullScan]": runs a scan of the server's anti-virus scanner, then
// lists the anti-virus record of every regular file of the working
// volume~snapshot with its path. The listing goes straight to the command's
// descriptor, one line at a time, not through the log.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/volume/av_scanner.h"

namespace {

// Runs a scan through the server's scanner, then walks the whole file system tree of the current
// volume and snapshot and prints a line for each anti-virus record that belongs to a listed
// object. The walk keeps a little state per object (type, path, whether it is unlinked) that
// earlier records fill in and the anti-virus record uses. It therefore needs an object's records
// to come together, with the stat record first, then the directory pointer, then the anti-virus
// record. A status other than TSK_OK ends the walk and becomes the command's result.
constexpr uint64_t kListingBytes = 204800;

// Writes the line to the stream's descriptor (through the stream when it
// has none); false on a failed write.
bool StreamLine(FILE* out, int fd, const std::string& text) {
  if (fd < 0) {
    return fwrite(text.data(), 1, text.size(), out) == text.size() && fflush(out) == 0;
  }
  for (size_t done = 0; done < text.size();) {
    // write may take only part of the line. If 60 of 100 bytes go out, the next round sends the
    // other 40 from offset 60.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A result of 0 counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TSK_ReturnStatus KOLMServer::CmdAVScan(FILE* out, KOLMArgs* args) {
  const bool fullScan = KOLMGetOpt(args, "fullScan");
  if (KOLMHasExtraArgs(args)) {
    LogWithFile(out, "Too many arguments.\n");
    return TSK_BAD_PARAM;
  }
  KOLMAVScanner* scanner = GetAVScanner();
  if (scanner == nullptr) {
    LogWithFile(out, "Anti-virus scanning is not enabled.\n");
    return TSK_NOT_SUPPORTED;
  }
  TSK_ReturnStatus status = scanner->StartAVScan(fullScan);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to do anti-virus scan.\n");
    return status;
  }

  // Read after the scan has returned, so the listing uses the volume and snapshot that are current
  // at that point.
  const CurrentVolume cur = GetCurrentVolume();
  KOLMLogical::Session s;
  // From here on each return goes through s.End, which is given the status so far, even when this
  // call fails.
  status = KOLMLogical::KOLMInitLogicalTxnAtSnap(this, cur.volume, cur.snapId, &s, kListingBytes);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to initialize logical transaction.\n");
    return s.End(status);
  }
  KOLMFSExtentCache::StackedIterator it;
  status = s.FSScan(KOLMFileSysTreeKey{}, KOLMLimits<KOLMFileSysTreeKey>::Max(), &it);
  if (status != TSK_OK) {
    return s.End(status);
  }
  // The listing bypasses the stream's buffer, so text already buffered must go out first or it
  // would appear after the lines.
  fflush(out);
  const int fd = fileno(out);
  bool scannable = false;
  bool inUnlinked = false;
  uint64_t pathOf = 0;  // the object `path` belongs to
  std::string path;
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMFileSysInterval& rec = it.Current();
    // The first position has not passed through AdvanceThroughUndefined, so it is tested here.
    if (rec.defined()) {
      const uint64_t objId = rec.start.objId();
      if (objId != pathOf) {
        // A new object: nothing of the last one's carries over.
        pathOf = objId;
        path.clear();
        inUnlinked = false;
        scannable = false;
      }
      switch (rec.start.type()) {
        case KEY_STAT: {
          const uint8_t type = rec.value.bytes[KOLMFileSysTreeValStat::kTypeOffset];
          // Objects of type KOLM_OBJ_XATTR are listed as well as files.
          scannable = type == KOLM_OBJ_FILE || type == KOLM_OBJ_XATTR;
          break;
        }
        case KEY_DIR_PTR:
          if (scannable) {
            KOLMFileSysTreeValDirPtr ptr;
            status = KOLMFileSysTreeValDirPtr::Decode(rec.value.bytes,
                                                      KOLMFileSysTreeValDirPtr::kSize, &ptr);
            if (status != TSK_OK) {
              // Leaves only the switch. The failed status then skips the advance and ends the
              // loop.
              break;
            }
            inUnlinked = ptr.dirId == KOLM_UNLINKED_DIR_OBJ_ID;
            if (!inUnlinked) {
              KOLMDirPtr dirPtr;
              dirPtr.dirId = ptr.dirId;
              dirPtr.hashWord = KOLMNameHashWord(ptr.nameHash, ptr.index);
              uint64_t count = 0;
              status = KOLMReverseLookup(&s, objId, &dirPtr, &path, &count);
              if (status != TSK_OK) {
                LogWithFile(out, "Failed to look up file's full path.\n");
              }
            }
          }
          break;
        case KEY_AV_METADATA:
          if (scannable && !inUnlinked) {
            std::ostringstream line;
            line << "objId: " << objId << " " << path << " "
                 << KOLMFileSysTreeValPair{rec.start, rec.value} << "\n";
            if (!StreamLine(out, fd, line.str())) {
              status = TSK_IO_ERROR;
            }
          }
          break;
        default:
          break;
      }
    }
    if (status == TSK_OK) {
      status = it.AdvanceThroughUndefined();
    }
  }
  if (fd < 0) {
    fflush(out);
  }
  return s.End(status);
}
