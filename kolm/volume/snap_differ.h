// KOLMSnapshotDiffer: what changed between two snapshots of a volume, as one
// page of tab-separated lines per read, or as the list of created and changed
// regular files the anti-virus scanner needs. One differ serves one read; the
// resume point of the next read travels in the next diff-file name.
//
// Paths and symbolic-link targets are written with `\`, TAB, LF and CR as
// "\\", "\t", "\n" and "\r" (other bytes as they are), so that a name never
// makes a line or a field of its own. A read refuses snapshot ids of
// 2^63 - 1 (TSK_BAD_PARAM), a snapshot marked for deletion (TSK_NO_SNAPSHOT)
// and, for a page, read sizes outside [KOLMSnapDiffMinReadSize,
// KOLMSnapDiffMaxReadSize] (TSK_BUFFER_TOO_SMALL, TSK_BAD_PARAM), each with a
// "SNAPDIFF: " line, before it opens its sessions. Changes of either
// snapshot that the logical log has not yet written into the trees are
// written back first (never the case for frozen snapshots: a freeze writes
// the log back), so the caller must not hold a session of its own.
//
// Every line of an object that is followed by another line of the same
// object carries its key in its position, so that a read resumed there
// gives exactly the lines after it: the lines of any object but a directory
// with more than one name, and of a renamed object that is no regular file
// or directory, carry their names' keys. A read resumed inside an object
// first gathers the flags of the object's keys before its names (so its
// lines say what they say in a read from the beginning), and one resumed
// after a modification line writes no more of that object's created and
// deleted names (they all came before it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/runtime/status.h"
#include "kolm/trees/btree_diff_iterator.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/tree_instances.h"

class KOLMLogicalContext;
class VolHandle;

namespace KOLMLogical {
class Session;
}

struct AVScanFile {
  uint64_t objId;
  uint64_t size;
};

// Read sizes a page may be produced for.
constexpr uint64_t KOLMSnapDiffMinReadSize = 512;
constexpr uint64_t KOLMSnapDiffMaxReadSize = uint64_t{1} << 20;

class KOLMSnapshotDiffer {
 public:
  // `readSize` bounds the page: at most readSize bytes, trailer included.
  // The handle stays the caller's and open while the differ lives.
  KOLMSnapshotDiffer(KOLMLogicalContext* server, const VolHandle& handle, uint64_t readSize);
  ~KOLMSnapshotDiffer();
  KOLMSnapshotDiffer(const KOLMSnapshotDiffer&) = delete;
  KOLMSnapshotDiffer& operator=(const KOLMSnapshotDiffer&) = delete;

  // Without a list: produces one page (page()). With a list: appends the
  // created and changed regular files of the whole difference to it and
  // produces no page. The context is only read.
  TSK_ReturnStatus ReadSnapDiff(const KOLMSnapDiffCtx& ctx,
                                std::vector<AVScanFile>* list = nullptr);

  // The page of the last successful ReadSnapDiff without a list.
  const std::string& page() const;

 private:
  using Iterator = KOLMBTreeDiffIterator<KOLMFileSysTree>;
  using DiffEntry = Iterator::DiffEntry;

  // Flag byte of the current object.
  static constexpr uint8_t kData = 0x01;     // "M"
  static constexpr uint8_t kAttr = 0x02;     // "S": a modification line is due
  static constexpr uint8_t kXattr = 0x04;    // "X"
  static constexpr uint8_t kHash = 0x08;     // positions carry the name hash
  static constexpr uint8_t kInOlder = 0x10;  // stat record in the older snapshot
  static constexpr uint8_t kInNewer = 0x20;  // stat record in the newer snapshot
  static constexpr uint8_t kRenamed = 0x40;  // renameHash_ is the new name's hash word

  struct ObjInfo {
    uint64_t objId = 0;  // 0: none
    uint8_t flags = 0;
    std::string symTarget;
    uint64_t renameHash = 0;
    KOLMFileSysTreeValStat stat1;
    KOLMFileSysTreeValStat stat2;
  };

  // The checks and the write-back before the lock; then the page or the
  // list under it.
  TSK_ReturnStatus Precheck(const KOLMSnapDiffCtx& ctx, bool page);
  TSK_ReturnStatus Read(const KOLMSnapDiffCtx& ctx, std::vector<AVScanFile>* list);
  TSK_ReturnStatus IterateDiffEntries();
  TSK_ReturnStatus HandleAVScan(std::vector<AVScanFile>* list);
  TSK_ReturnStatus HandleEntry(const DiffEntry& e);
  TSK_ReturnStatus KOLMGetDiffStat();
  TSK_ReturnStatus NamePath(const DiffEntry& e, bool inNewer, std::string* path, uint64_t* depth,
                            bool* write);
  TSK_ReturnStatus HandleInsertedKey(const DiffEntry& e);
  TSK_ReturnStatus HandleDeletedKey(const DiffEntry& e);
  TSK_ReturnStatus HandleUpdatedKey(const DiffEntry& e);
  TSK_ReturnStatus HandleModification();
  TSK_ReturnStatus HandleContinuation();
  // The flags of the current object's keys before its names, from a walk of
  // its own (a read resumed inside the object starts after them).
  TSK_ReturnStatus EarlierKeyFlags();
  TSK_ReturnStatus HandleAccessCountKey(const DiffEntry& e);
  // Starts `objId` as the current object (flags and per-object state cleared).
  void StartObject(uint64_t objId);
  // Whether a read resumed inside the current object after one of its
  // modification lines: its created and deleted names were all written
  // before that line.
  TSK_ReturnStatus CheckResumedInModification();

  // Appends one line of `fields`.
  void Line(const std::vector<std::string>& fields);

  KOLMLogicalContext* server_;
  const VolHandle* handle_;
  uint64_t readSize_;
  // The caller's read size minus the trailer, unsigned.
  uint64_t pageLimit_;
  std::unique_ptr<KOLMLogical::Session> older_;
  std::unique_ptr<KOLMLogical::Session> newer_;
  std::unique_ptr<Iterator> it_;
  uint64_t resumeHash_ = 0;
  size_t cutPos_ = 0;
  std::string out_;
  std::string page_;
  ObjInfo objInfo_;
  // Set by CheckResumedInModification for the current object.
  bool namesWritten_ = false;
};
