// The snapshot-difference commands: snapdiff prints every file-system tree
// entry in which two snapshots differ, readsnapdiff one page of the text that
// clients read from a difference file, and enable-diff-file switches on the
// file interface of differences for the whole process.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_util.h"
#include "kolm/server/server.h"
#include "kolm/storage/process_context.h"
#include "kolm/trees/btree_diff_iterator.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/volume/snap_differ.h"
#include "kolm/volume/vol_lib.h"

namespace {

// The tuple-cache reservation of snapdiff's session.
constexpr uint64_t kSnapDiffSessionBytes = 204800;
// Text buffers of one key and one record; longer texts are cut.
constexpr size_t kTextBytes = 256;
constexpr uint64_t kDefaultReadSize = 0x4000;

using FSDiffIterator = KOLMBTreeDiffIterator<KOLMFileSysTree>;

// Both snapshots' locks shared, taken in one order (volume, then snapshot
// id) so that two comparisons in opposite directions never wait on each
// other; one hold when both handles name the same snapshot. Released by
// the destructor.
class SnapLockPair {
 public:
  SnapLockPair(const VolHandle& a, const VolHandle& b) {
    const bool aFirst =
        a.Volume() < b.Volume() || (a.Volume() == b.Volume() && a.SnapID() <= b.SnapID());
    first_ = aFirst ? &a : &b;
    second_ = a.RefEquals(b) ? nullptr : (aFirst ? &b : &a);
    first_->ReadLock();
    if (second_ != nullptr) {
      second_->ReadLock();
    }
  }
  ~SnapLockPair() {
    if (second_ != nullptr) {
      second_->ReadUnlock();
    }
    first_->ReadUnlock();
  }
  SnapLockPair(const SnapLockPair&) = delete;
  SnapLockPair& operator=(const SnapLockPair&) = delete;

 private:
  const VolHandle* first_;
  const VolHandle* second_;
};

// Opens the volume~snapshot `key` through the registry: one being deleted
// is refused (TSK_NO_SNAPSHOT), as is an id the logical layer cannot open
// (TSK_BAD_PARAM).
TSK_ReturnStatus OpenSnapshot(KOLMServer* server, FILE* out, const char* which,
                              const KOLMSnapshotCacheKey& key, VolHandle* handle) {
  const KOLMCmdUUIDBytes u(key.volume);
  const unsigned long snapId = static_cast<unsigned long>(key.snapId);
  if (key.snapId >= KOLMLogical::kNoSnapshot) {
    LogWithFile(out, "The %s snapshot id %lu is out of range.\n", which, snapId);
    return TSK_BAD_PARAM;
  }
  VolLib* lib = server->GetVolLib();
  if (lib == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMVolLocator locator;
  locator.volUUID = key.volume;
  locator.snapId = static_cast<int64_t>(key.snapId);
  const TSK_ReturnStatus status = lib->Open(&locator, handle);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to open the %s snapshot " KOLM_CMD_UUID_FMT "~%lu: %s\n", which,
                KOLM_CMD_UUID_ARGS(u), snapId, TSK_ReturnStatusToString(status));
  }
  return status;
}

void PrintEntry(FILE* out, const KOLMTreeKeyRcrdOps& ops, const FSDiffIterator::DiffEntry& e) {
  char key[kTextBytes] = {};
  char oldRcrd[kTextBytes] = {};
  char newRcrd[kTextBytes] = {};
  ops.KeyToString(&e.key, key, sizeof key);
  if (e.rcrd1 != nullptr) {
    ops.RcrdToString(&e.key, e.rcrd1, oldRcrd, sizeof oldRcrd);
  }
  if (e.rcrd2 != nullptr) {
    ops.RcrdToString(&e.key, e.rcrd2, newRcrd, sizeof newRcrd);
  }
  switch (e.kind) {
    case 0:
      LogWithFile(out, "Insertion Case\n");
      LogWithFile(out, "Key:%s\n", key);
      LogWithFile(out, "Record:%s\n", newRcrd);
      break;
    case 1:
      LogWithFile(out, "Deletion Case\n");
      LogWithFile(out, "Key:%s\n", key);
      LogWithFile(out, "Record:%s\n", oldRcrd);
      break;
    default:
      LogWithFile(out, "Update Case\n");
      LogWithFile(out, "Key:%s\n", key);
      LogWithFile(out, "Old Record:%s\n", oldRcrd);
      LogWithFile(out, "New Record:%s\n", newRcrd);
      break;
  }
}

// Writes all of `text` to `fd`; false on a failed write.
bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TSK_ReturnStatus KOLMServer::CmdSnapDiff(FILE* out, KOLMArgs* args) {
  KOLMSnapshotCacheKey key1;
  KOLMSnapshotCacheKey key2;
  TSK_ReturnStatus status = KOLMGetOptVolSnap(this, args, out, "snap1", &key1);
  if (status != TSK_OK) {
    return status;
  }
  status = KOLMGetOptVolSnap(this, args, out, "snap2", &key2);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t startObjId = 0;
  KOLMGetOptUInt64(args, "startObjId", 0, &startObjId);
  const KOLMFileSysTreeKey start =
      KOLMFileSysTreeKey::Make(startObjId & KOLMFileSysTreeKey::kMaxObjId, 0, 0);

  // Both snapshots through the registry, so that neither can be deleted
  // under the walk; their locks are held shared from before the session
  // opens until after it ends.
  VolHandle h1;
  VolHandle h2;
  status = OpenSnapshot(this, out, "first", key1, &h1);
  if (status == TSK_OK) {
    status = OpenSnapshot(this, out, "second", key2, &h2);
  }
  if (status != TSK_OK) {
    return status;
  }
  // The walk reads the trees alone: what the logical log still holds of the
  // live volume goes into its tree first (a snapshot's went at its freeze).
  if (h1.SnapID() == 0 || h2.SnapID() == 0) {
    status = GetLLog()->Flush(false, false);
    if (status != TSK_OK) {
      LogWithFile(out, "Failed to write back the live volume's changes: %s\n",
                  TSK_ReturnStatusToString(status));
      return status;
    }
  }
  SnapLockPair locks(h1, h2);
  status = h1.CheckNotDeleted();
  if (status == TSK_OK) {
    status = h2.CheckNotDeleted();
  }
  if (status != TSK_OK) {
    LogWithFile(out, "A snapshot to compare is being deleted: %s\n",
                TSK_ReturnStatusToString(status));
    return status;
  }

  KOLMLogical::Session session;
  status = KOLMLogical::KOLMInitLogicalTxnAtSnap(this, h1.Volume(), h1.SnapID(), &session,
                                                 kSnapDiffSessionBytes);
  std::shared_ptr<KOLMFileSysTree> tree1;
  std::shared_ptr<KOLMFileSysTree> tree2;
  if (status == TSK_OK) {
    status = session.FSChangeCurrent(h1.Volume(), h1.SnapID());
    tree1 = session.curTree;
  }
  if (status == TSK_OK) {
    status = session.FSChangeCurrent(h2.Volume(), h2.SnapID());
    tree2 = session.curTree;
  }
  if (status == TSK_OK && (tree1 == nullptr || tree2 == nullptr)) {
    status = TSK_INVALID_STATE;
  }
  if (status == TSK_OK) {
    // Batches of at most KOLMDiffBatchSize entries; each is printed and its
    // records freed before the next is fetched.
    auto it = std::make_unique<FSDiffIterator>();
    const KOLMTreeKeyRcrdOps& ops = *tree1->ops();
    status = it->Init(tree1.get(), tree2.get(), start);
    while (status == TSK_OK && !it->batch.empty()) {
      for (; it->index < it->batch.size(); it->index++) {
        PrintEntry(out, ops, it->batch[it->index]);
      }
      status = it->GetNextDiff();
    }
    it.reset();
  }
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to compare the snapshots: %s\n", TSK_ReturnStatusToString(status));
  }
  tree1.reset();
  tree2.reset();
  return session.End(status);
}

TSK_ReturnStatus KOLMServer::CmdReadSnapDiff(FILE* out, KOLMArgs* args) {
  std::string name;
  KOLMGetArgStr(args, 0, "", &name);
  uint64_t readSize = kDefaultReadSize;
  KOLMGetOptUInt64WithUnit(param_, args, "readSize", kDefaultReadSize, &readSize);
  if (KOLMHasExtraArgs(args)) {
    LogWithFile(out, "Extra arguments found.\n");
    return TSK_BAD_PARAM;
  }
  // One page is held in memory whole.
  if (readSize < KOLMSnapDiffMinReadSize) {
    LogWithFile(out, "Read size %lu is below the smallest of %lu bytes.\n",
                static_cast<unsigned long>(readSize),
                static_cast<unsigned long>(KOLMSnapDiffMinReadSize));
    return TSK_BUFFER_TOO_SMALL;
  }
  if (readSize > KOLMSnapDiffMaxReadSize) {
    LogWithFile(out, "Read size %lu is above the largest of %lu bytes.\n",
                static_cast<unsigned long>(readSize),
                static_cast<unsigned long>(KOLMSnapDiffMaxReadSize));
    return TSK_BAD_PARAM;
  }
  VolHandle vh;
  TSK_ReturnStatus status = CmdWorkingHandle(out, &vh);
  if (status != TSK_OK) {
    return status;
  }
  KOLMSnapDiffCtx ctx;
  if (!KOLMParseDiffArgs(this, vh.Volume(), name.c_str(), &ctx, true)) {
    LogWithFile(out,
                "Invalid diff format, must be: snapId1^snapId2^startObjid or "
                "snapId1^snapId2^startObjid^extraInfoType^hash.\n");
    return TSK_BAD_PARAM;
  }
  KOLMSnapshotDiffer differ(this, vh, readSize);
  status = differ.ReadSnapDiff(ctx);
  if (status != TSK_OK) {
    LogWithFile(out, "Error reading snap diff.\n");
    return status;
  }
  // The page goes out as it is, not logged: straight to the stream's
  // descriptor, or through the stream when it has none.
  std::string text = differ.page();
  text += '\n';
  fflush(out);
  const int fd = fileno(out);
  const bool written =
      fd >= 0 ? WriteAll(fd, text)
              : fwrite(text.data(), 1, text.size(), out) == text.size() && fflush(out) == 0;
  return written ? TSK_OK : TSK_IO_ERROR;
}

TSK_ReturnStatus KOLMServer::CmdEnableDiffFile(FILE* /*out*/, KOLMArgs* /*args*/) {
  KOLMProcessContext* process = GetManager();
  if (process != nullptr) {
    process->EnableDiffFile();
  }
  return TSK_OK;
}
