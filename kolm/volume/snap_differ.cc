/*
 * Compares two snapshots of a volume and writes what changed, as a page of text lines or as a list
 * of regular files for a scan. ReadSnapDiff checks the request and brings both trees up to date,
 * then Read opens a session on each snapshot and walks their differing keys in key order. Entries
 * of one object gather flags in objInfo_ and write its created and deleted names; once the walk
 * leaves the object, HandleModification writes the names it kept. A page that overflows is cut
 * back to cutPos_, and a later read resumes from the object and name word of its last line.
 */
#include "kolm/volume/snap_differ.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kolm/fs/attr.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/logical_context.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"

namespace {

using Session = KOLMLogical::Session;
using Key = KOLMFileSysTreeKey;
using Stat = KOLMFileSysTreeValStat;

constexpr const char* kStagingDir = ".kolm/";
constexpr const char* kOuterDepth = "513";
constexpr const char* kUnlinkedPrefix = ".kolm/unlinked";
// The length of the trailer "513\t0\tEOF\n".
constexpr uint64_t kTrailerBytes = 10;
// Access-count records lie under this one object id, with the id of the counted object as the
// key's word. The walk therefore takes each of them by itself and never asks for a stat of the
// holder.
constexpr uint64_t kHolder = KOLM_ACCESS_COUNT_OBJ_ID;

const char* St(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }
unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }

bool BeginsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string Dec(uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, v);
  return text;
}

// `\`, TAB, LF and CR as two-character escapes, every other byte as it is.
std::string Escaped(const std::string& text) {
  // TAB parts the fields and LF ends a line, so a name holding either would break its line apart.
  // The backslash is doubled to keep the result unambiguous: a real TAB becomes a backslash and a
  // t, while a name that holds those two characters comes out with two backslashes and a t.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The position field: the object id, with "^type^word" (hexadecimal) when
// the line carries its key.
std::string Position(uint64_t objId, uint8_t type, uint64_t word, bool withKey) {
  // The longest text is 20 digits, a caret, 3 digits, a caret and 16 hexadecimal digits, 41
  // characters in all. Object 300 with type 5 and word 31 gives "300^5^1f".
  char text[64];
  if (withKey) {
    snprintf(text, sizeof text, "%" PRIu64 "^%u^%" PRIx64, objId, static_cast<unsigned>(type),
             word);
  } else {
    snprintf(text, sizeof text, "%" PRIu64, objId);
  }
  return text;
}

// A leading minus marks the line of a deleted name: depth 3 gives "-3" for a deletion and "3"
// otherwise.
std::string DepthText(bool deletion, uint64_t depth) { return (deletion ? "-" : "") + Dec(depth); }

// The prefix of a line's operation. Other object types get none, so the deletion of such an object
// reads plain "DELETE".
std::string Kind(const Stat& stat) {
  switch (stat.type) {
    case KOLM_OBJ_DIR:
      return "DIR_";
    case KOLM_OBJ_FILE:
      return "FILE_";
    case KOLM_OBJ_SYMLINK:
      return "SYM_";
    default:
      return "";
  }
}

bool Plain(uint8_t type) {
  return type == KOLM_OBJ_FILE || type == KOLM_OBJ_DIR || type == KOLM_OBJ_SYMLINK;
}

// Rebuilds the pointer from the record: its name hash and index are folded into the one word that
// a reverse lookup takes. On a failed decode *out is left as it was.
TSK_ReturnStatus DecodeDirPtr(const KOLMFileSysTreeVal& val, KOLMDirPtr* out) {
  KOLMFileSysTreeValDirPtr ptr;
  const TSK_ReturnStatus status =
      KOLMFileSysTreeValDirPtr::Decode(val.bytes, KOLMFileSysTreeValDirPtr::kSize, &ptr);
  if (status == TSK_OK) {
    out->dirId = ptr.dirId;
    out->hashWord = KOLMNameHashWord(ptr.nameHash, ptr.index);
  }
  return status;
}

struct NamedPtr {
  Key key;
  KOLMDirPtr ptr;
};

// The object's back pointers in the session from the one at `fromWord` on,
// at most `max`.
TSK_ReturnStatus ScanDirPtrs(Session* s, uint64_t objId, uint64_t fromWord, size_t max,
                             std::vector<NamedPtr>* out) {
  // The scan ends at the object's access-count key, so it stays among this object's pointers. The
  // limit counts what *out already holds, so callers pass an empty vector; after an error the
  // names found before it remain there.
  KOLMFSExtentCache::StackedIterator it;
  TSK_ReturnStatus status = s->FSScan(Key::Make(objId, KEY_DIR_PTR, fromWord),
                                      Key::Make(objId, KEY_ACCESS_COUNT, 0), &it);
  while (status == TSK_OK && !it.AtEnd() && out->size() < max) {
    NamedPtr p;
    p.key = it.Current().start;
    status = DecodeDirPtr(it.Current().value, &p.ptr);
    if (status == TSK_OK) {
      out->push_back(p);
      status = it.AdvanceThroughUndefined();
    }
  }
  return status;
}

// Whether the logical log's shared cache holds changes of the snapshot that
// are not yet in its tree.
bool HasCachedChanges(KOLMLogical::LLog* log, const ZARNUUID& volume, uint64_t snapId) {
  KOLMFSCacheNS::Key first;
  first.volume = volume;
  first.snapId = snapId;
  // A layer being written back holds changes the tree may still lack.
  return log->shared().fs.HoldsGroup(first);
}

}  // namespace

// Keeps the address of the handle, which must therefore outlive this object. A page's lines may
// fill readSize less the trailer, so that the trailer still fits behind them.
KOLMSnapshotDiffer::KOLMSnapshotDiffer(KOLMLogicalContext* server, const VolHandle& handle,
                                       uint64_t readSize)
    : server_(server),
      handle_(&handle),
      readSize_(readSize),
      pageLimit_(readSize - kTrailerBytes) {}

KOLMSnapshotDiffer::~KOLMSnapshotDiffer() = default;

// Empty after a failed read and after one that filled a list. The reference shows the new text
// once ReadSnapDiff runs again, so a caller that needs the old page copies it first.
const std::string& KOLMSnapshotDiffer::page() const { return page_; }

// A null `list` asks for a page, any other for the file list. A failure leaves no partial page,
// but files appended to `list` before the error stay in it.
TSK_ReturnStatus KOLMSnapshotDiffer::ReadSnapDiff(const KOLMSnapDiffCtx& ctx,
                                                  std::vector<AVScanFile>* list) {
  page_.clear();
  TSK_ReturnStatus status = Precheck(ctx, list == nullptr);
  if (status == TSK_OK) {
    status = Read(ctx, list);
  }
  if (status != TSK_OK) {
    page_.clear();
  }
  return status;
}

// Runs before any snapshot session is opened. The size limits hold for a page alone, since a list
// is not bounded by readSize_.
TSK_ReturnStatus KOLMSnapshotDiffer::Precheck(const KOLMSnapDiffCtx& ctx, bool page) {
  const char* sn = server_->GetName();
  for (const uint64_t id : {ctx.snapId1, ctx.snapId2}) {
    if (id >= KOLMLogical::kNoSnapshot) {
      Log("SNAPDIFF: %s: Snapshot id %lu cannot be read for a snapshot diff.\n", sn, UL(id));
      return TSK_BAD_PARAM;
    }
  }
  if (page && readSize_ < KOLMSnapDiffMinReadSize) {
    Log("SNAPDIFF: %s: Incoming read size is too small for snapshot diff. Read size %lu, at least "
        "%lu\n",
        sn, UL(readSize_), UL(KOLMSnapDiffMinReadSize));
    return TSK_BUFFER_TOO_SMALL;
  }
  if (page && readSize_ > KOLMSnapDiffMaxReadSize) {
    Log("SNAPDIFF: %s: Incoming read size is too large for snapshot diff. Read size %lu, at most "
        "%lu\n",
        sn, UL(readSize_), UL(KOLMSnapDiffMaxReadSize));
    return TSK_BAD_PARAM;
  }
  const ZARNUUID& volume = handle_->Volume();
  // A snapshot being deleted is read while the deletion frees its blocks:
  // refused by its descriptor's mark (taken before any snapshot lock) or by
  // its record's state.
  VolDesc* volDesc = handle_->GetSnapDesc()->GetVolDesc();
  for (const uint64_t id : {ctx.snapId1, ctx.snapId2}) {
    // The guard lives for one turn of the loop, so the mutex is free again before the record
    // lookup and the flush below.
    KOLMMutexGuard guard(volDesc->Mutex());
    VolSnapDesc* desc = nullptr;
    if (volDesc->LookupSnap(id, &desc) && desc->IsMarkedForDelete()) {
      Log("SNAPDIFF: %s: Snapshot %lu is being deleted.\n", sn, UL(id));
      return TSK_NO_SNAPSHOT;
    }
  }
  KOLMLogical::LLog* log = server_->GetLLog();
  TSK_ReturnStatus status = TSK_OK;
  {
    Session s;
    status = KOLMLogical::KOLMInitLogicalTxn(log, KOLMLogical::Op::UNSPECIFIED, &s, 0);
    for (const uint64_t id : {ctx.snapId1, ctx.snapId2}) {
      // After a failure the second id is passed over too, so the first error is the one returned.
      // Id 0 is not looked up as a snapshot record.
      if (status != TSK_OK || id == 0) {
        continue;
      }
      KOLMVolSnapTreeValSnapInfo info;
      status = KOLMVolSnapTreeNS::VolSnapView(&s).LookupSnapshot(volume, id, &info);
      if (status == TSK_OK && info.state == KOLMVolSnapTreeValSnapInfo::kStateDeletePending) {
        Log("SNAPDIFF: %s: Snapshot %lu is being deleted.\n", sn, UL(id));
        status = TSK_NO_SNAPSHOT;
      } else if (status == TSK_NOT_FOUND) {
        status = TSK_OK;  // opening its session fails
      }
    }
    // Read only: the session's own end never decides the read.
    s.End(TSK_OK);
  }
  if (status != TSK_OK) {
    return status;
  }
  // The walk reads the trees alone; what the log still holds of either
  // snapshot goes into them first.
  if (HasCachedChanges(log, volume, ctx.snapId1) || HasCachedChanges(log, volume, ctx.snapId2)) {
    status = log->Flush(false, false);
    if (status != TSK_OK) {
      Log("SNAPDIFF: %s: Failed to write back the snapshots' changes: %s\n", sn, St(status));
    }
  }
  return status;
}

// Works under the handle's read lock from opening the sessions to ending them. Failures fall
// through to the common end instead of returning early, because both sessions must be ended and
// the lock given back on every path.
TSK_ReturnStatus KOLMSnapshotDiffer::Read(const KOLMSnapDiffCtx& ctx,
                                          std::vector<AVScanFile>* list) {
  const char* sn = server_->GetName();
  out_.clear();
  cutPos_ = 0;
  StartObject(0);
  std::string last = "EOF\n";
  handle_->ReadLock();
  older_ = std::make_unique<Session>();
  newer_ = std::make_unique<Session>();
  uint64_t startObj = 0;
  // With a name or access-count key the read goes on inside the same object, one word further:
  // object 300 with hash 0x1f starts at word 0x20. Without one the object counts as done and the
  // walk starts at 301; a start id of 0 thus begins at object 1.
  if (ctx.startObjid != 0 &&
      (ctx.extraInfoType == KEY_DIR_PTR || ctx.extraInfoType == KEY_ACCESS_COUNT)) {
    StartObject(ctx.startObjid);
    // Set after StartObject, which clears it. A value other than 0 also tells the later steps that
    // the object was begun in an earlier read.
    resumeHash_ = ctx.hash + 1;
    startObj = ctx.startObjid;
  } else {
    startObj = ctx.startObjid + 1;
  }
  const ZARNUUID& volume = handle_->Volume();
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server_, volume, ctx.snapId1, older_.get(), 0);
  if (status == TSK_OK) {
    status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server_, volume, ctx.snapId2, newer_.get(), 0);
  }
  it_ = std::make_unique<Iterator>();
  // An object past the largest id: nothing follows (an empty walk).
  const bool walk = startObj != 0 && startObj <= Key::kMaxObjId;
  if (!walk) {
    // Forgets an object set for a resume. Otherwise the end of the empty walk would still ask for
    // its modification lines; now the page holds the trailer alone.
    StartObject(0);
  }
  if (status == TSK_OK && walk) {
    const Key start = Key::Make(startObj, ctx.extraInfoType, resumeHash_);
    status = it_->Init(older_->curTree.get(), newer_->curTree.get(), start);
    if (status != TSK_OK) {
      Log("SNAPDIFF: %s: Failed to initialize diff iterator: %s\n", sn, St(status));
    }
  }
  if (status == TSK_OK && list != nullptr) {
    status = HandleAVScan(list);
  } else if (status == TSK_OK) {
    // Only a read from the very beginning starts at object 1, so the lines for the staging
    // directory come once, on the first page.
    if (startObj == 1) {
      Line({std::string("-") + kOuterDepth, "0", "DIR_C", kStagingDir});
      Line({kOuterDepth, "0", "DIR_DELETE", kStagingDir});
    }
    // The staging lines resume at the beginning: a page of them alone would
    // send a client that continues from its last line round in a loop.
    const size_t staged = out_.size();
    status = IterateDiffEntries();
    if (status == TSK_OK && out_.size() > pageLimit_) {
      // Nothing beyond the staging lines fitted, so cutting would return a page without progress
      // and the client would ask for the same place again. An error ends that.
      if (cutPos_ <= staged) {
        Log("SNAPDIFF: %s: Incoming read size is too small for snapshot diff. Read size %lu \n", sn,
            UL(pageLimit_));
        status = TSK_BUFFER_TOO_SMALL;
      } else {
        // With a limit of 1000, lines up to byte 980 and a next one of 60 bytes, out_ reaches 1040
        // and is cut to 980. "EOB" then tells the client to read on, where "EOF" tells it that
        // nothing follows.
        out_.resize(cutPos_);
        last = "EOB\n";
      }
    }
    if (status == TSK_OK) {
      out_ += kOuterDepth;
      out_ += "\t0\t";
      out_ += last;
      page_.swap(out_);
    }
  }
  out_.clear();
  // End takes the status so far and returns the one to go on with, so an earlier error is handed
  // through both calls.
  status = older_->End(status);
  status = newer_->End(status);
  handle_->ReadUnlock();
  // The iterator was given the sessions' trees, so it goes before they do.
  it_.reset();
  older_.reset();
  newer_.reset();
  return status;
}

// Joins the fields with TABs as they are. Names and link targets must be escaped by the caller,
// since a raw TAB or LF here would shift the fields that follow.
void KOLMSnapshotDiffer::Line(const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) {
      out_ += '\t';
    }
    out_ += fields[i];
  }
  out_ += '\n';
}

// Makes objId the current object with nothing known about it; 0 stands for no object. It wipes the
// flags, so the modification of the object before must be handled first.
void KOLMSnapshotDiffer::StartObject(uint64_t objId) {
  objInfo_ = ObjInfo{};
  objInfo_.objId = objId;
  resumeHash_ = 0;
  namesWritten_ = false;
}

// An object may spread over several batches. Its state lives in objInfo_, so its modification
// waits for the first entry of another object or for the end of the walk, not for the end of a
// batch.
TSK_ReturnStatus KOLMSnapshotDiffer::IterateDiffEntries() {
  TSK_ReturnStatus status = TSK_OK;
  // The order counts: the stat call sets the flags for the snapshots the object is in, which
  // EarlierKeyFlags reads, and both must be done before the first name line is composed.
  if (resumeHash_ != 0 && objInfo_.objId != kHolder) {
    // The read begins at the object's names: the flags of its earlier keys
    // are gathered first, so that its name lines say what they said in a
    // read from the beginning.
    status = KOLMGetDiffStat();
    if (status == TSK_OK) {
      status = EarlierKeyFlags();
    }
    if (status == TSK_OK) {
      status = CheckResumedInModification();
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  while (!it_->batch.empty()) {
    for (; it_->index < it_->batch.size(); it_->index++) {
      // Text exactly as long as the limit still fits. Once it is longer, the walk stops without an
      // error and Read cuts the page.
      if (out_.size() > pageLimit_) {
        return TSK_OK;
      }
      // Everything before this point fitted, so the page can end here if the lines this entry
      // brings do not fit.
      cutPos_ = out_.size();
      const DiffEntry& e = it_->batch[it_->index];
      const uint64_t objId = e.key.objId();
      if (objId != objInfo_.objId || objInfo_.objId == kHolder) {
        if (objInfo_.objId != 0 && objInfo_.objId != kHolder) {
          status = HandleModification();
          if (status != TSK_OK) {
            return status;
          }
        }
        StartObject(objId);
        if (objId != kHolder) {
          status = KOLMGetDiffStat();
          if (status != TSK_OK) {
            return status;
          }
        }
      }
      status = HandleEntry(e);
      if (status != TSK_OK) {
        return status;
      }
    }
    status = it_->GetNextDiff();
    if (status != TSK_OK) {
      return status;
    }
  }
  // Not longer than the page: a line that overflows it is cut off with the
  // page, and the next read comes back for it.
  if (objInfo_.objId != 0 && objInfo_.objId != kHolder && out_.size() <= pageLimit_) {
    // This also serves a resumed object with no differing keys left: Read made it the current
    // object, so the names it kept still get their lines.
    status = HandleModification();
  }
  return status;
}

TSK_ReturnStatus KOLMSnapshotDiffer::HandleEntry(const DiffEntry& e) {
  if (e.key.type() == KEY_ACCESS_COUNT) {
    // A count found in the older snapshot alone gives no line, which lets HandleAccessCountKey
    // rely on a newer record.
    return e.kind == OC_VXT_DIFF_ONLY_FIRST ? TSK_OK : HandleAccessCountKey(e);
  }
  switch (e.kind) {
    case OC_VXT_DIFF_ONLY_SECOND:
      return HandleInsertedKey(e);
    case OC_VXT_DIFF_ONLY_FIRST:
      return HandleDeletedKey(e);
    default:
      return HandleUpdatedKey(e);
  }
}

// Fills both stats and decides how the object's names are written. A snapshot without the object
// leaves its flag unset; absence from both is an error, as a differing key belongs to an object in
// at least one of them.
TSK_ReturnStatus KOLMSnapshotDiffer::KOLMGetDiffStat() {
  const char* sn = server_->GetName();
  ObjInfo& o = objInfo_;
  const uint64_t x = o.objId;
  struct Side {
    Session* s;
    Stat* stat;
    uint8_t flag;
  };
  for (const Side& side :
       {Side{older_.get(), &o.stat1, kInOlder}, Side{newer_.get(), &o.stat2, kInNewer}}) {
    const TSK_ReturnStatus status = KOLMGetStat(side.s, x, side.stat);
    if (status == TSK_NOT_FOUND) {
      continue;
    }
    if (status != TSK_OK) {
      Log("SNAPDIFF: %s: Failed to get stat info for objInfo_.objId %lu : %s\n", sn, UL(x),
          St(status));
      return status;
    }
    o.flags |= side.flag;
    // Any object but a directory may have names of its own in several
    // lines, each of which must name its key.
    if (side.stat->nlink > 1 && side.stat->type != KOLM_OBJ_DIR) {
      o.flags |= kHash;
    }
  }
  if ((o.flags & (kInOlder | kInNewer)) == 0) {
    Log("SNAPDIFF: %s: Failed to get stat info for objInfo_.objId %lu from both snapshots: %s\n",
        sn, UL(x), St(TSK_NOT_FOUND));
    return TSK_NOT_FOUND;
  }
  // A rename is sought only for an object in both snapshots whose names need no key. With several
  // links, a new first name may be just one more link.
  if ((o.flags & kHash) != 0 || (o.flags & (kInOlder | kInNewer)) != (kInOlder | kInNewer) ||
      x <= KOLM_SNAPSHOT_DIR_OBJ_ID) {
    return TSK_OK;
  }
  // Renamed: its first name in the newer snapshot is not one of the older.
  std::vector<NamedPtr> first;
  TSK_ReturnStatus status = ScanDirPtrs(newer_.get(), x, 0, 1, &first);
  if (status != TSK_OK || first.empty()) {
    return status;  // without a name it is no rename
  }
  KOLMFileSysTreeVal val;
  // The key holds the object id and the name word, so the same key in the older snapshot means the
  // name was kept. If the older name has word 0x1f and the newer 0x2a, looking up 0x2a there finds
  // nothing and the object counts as renamed.
  status = older_->FSLookup(first[0].key, &val);
  if (status != TSK_NOT_FOUND) {
    return status;  // found: no rename
  }
  if (!Plain(o.stat2.type) || o.stat2.type == KOLM_OBJ_SYMLINK) {
    // Written as a deletion and a creation, each with its key.
    o.flags |= kHash;
    return TSK_OK;
  }
  uint64_t parent = 0;
  status = KOLMLookupParentDir(newer_.get(), x, &parent, nullptr);
  if (status != TSK_OK) {
    Log("SNAPDIFF: %s: Failed to lookup parent dir for objId %lu : %s\n", sn, UL(x), St(status));
    return status;
  }
  // A move into the unlinked directory is no rename: the old name is then written as a deletion.
  if (parent != KOLM_UNLINKED_DIR_OBJ_ID) {
    o.flags |= kRenamed;
    // HandleModification needs this word to get from an older name to the newer one.
    o.renameHash = first[0].key.word1();
  }
  return TSK_OK;
}

// resumeHash_ less 1 is the word of the last line the client has. A modification line comes after
// all created and deleted names of its object, so if that line was one, those names are written
// already and NamePath must not give them again.
TSK_ReturnStatus KOLMSnapshotDiffer::CheckResumedInModification() {
  // Only a modification line's name is in both snapshots.
  const Key key = Key::Make(objInfo_.objId, KEY_DIR_PTR, resumeHash_ - 1);
  KOLMFileSysTreeVal val;
  namesWritten_ = older_->FSLookup(key, &val) == TSK_OK && newer_->FSLookup(key, &val) == TSK_OK;
  return TSK_OK;
}

// The path of a created (`inNewer`) or deleted name in its snapshot; *write
// is false when the name gives no line: a pointer from the unlinked or the
// snapshot directory, a name already written before the resume point (the
// object's modification is due all the same), or a path under "unlinked".
TSK_ReturnStatus KOLMSnapshotDiffer::NamePath(const DiffEntry& e, bool inNewer, std::string* path,
                                              uint64_t* depth, bool* write) {
  ObjInfo& o = objInfo_;
  *write = false;
  KOLMDirPtr ptr;
  // The pointer is taken from the side that has the name: the second record for a created one, the
  // first for a deleted one. The reverse lookup below uses the same side's session.
  TSK_ReturnStatus status = DecodeDirPtr(inNewer ? *e.rcrd2 : *e.rcrd1, &ptr);
  if (status != TSK_OK) {
    return status;
  }
  if (ptr.dirId == KOLM_UNLINKED_DIR_OBJ_ID || ptr.dirId == KOLM_SNAPSHOT_DIR_OBJ_ID) {
    return TSK_OK;
  }
  if (namesWritten_) {
    o.flags |= kAttr;
    return TSK_OK;
  }
  status = KOLMReverseLookup(inNewer ? newer_.get() : older_.get(), o.objId, &ptr, path, depth);
  if (status != TSK_OK) {
    // The two steps' lines differ by the colon.
    Log(inNewer ? "SNAPDIFF: %s Failed to compose full path for objId %lu : %s\n"
                : "SNAPDIFF: %s: Failed to compose full path for objId %lu : %s\n",
        server_->GetName(), UL(o.objId), St(status));
    return status;
  }
  *write = !BeginsWith(*path, kUnlinkedPrefix);
  return TSK_OK;
}

TSK_ReturnStatus KOLMSnapshotDiffer::HandleInsertedKey(const DiffEntry& e) {
  ObjInfo& o = objInfo_;
  switch (e.key.type()) {
    case KEY_FILE:
      // A new extent counts as changed data for a regular file alone; extents of other types set
      // nothing here.
      if ((o.flags & kInNewer) != 0 && o.stat2.type == KOLM_OBJ_FILE) {
        o.flags |= kData;
      }
      return TSK_OK;
    case KEY_XATTR_DIR:
      o.flags |= kXattr;
      return TSK_OK;
    case KEY_DIR_PTR:
      break;
    default:
      return TSK_OK;
  }
  std::string path;
  uint64_t depth = 0;
  bool write = false;
  TSK_ReturnStatus status = NamePath(e, true, &path, &depth, &write);
  if (status != TSK_OK || !write) {
    return status;
  }
  const char* sn = server_->GetName();
  // A new name also makes a modification line due for the names the object kept. For an object in
  // the newer snapshot alone this has no effect, since HandleModification leaves it out.
  o.flags |= kAttr;
  const std::string kind = Kind(o.stat2);
  // A rename is written in two halves that meet in the staging directory. Object 300 moved from
  // a/x to b/y gives a/x to .kolm/300 at its deleted key and .kolm/300 to b/y here, so neither
  // half needs the path of the other.
  if ((o.flags & kRenamed) != 0) {
    Line({DepthText(false, depth), Position(o.objId, KEY_DIR_PTR, e.key.word1(), true),
          kind + "RENAME", kStagingDir + Dec(o.objId), Escaped(path)});
    return TSK_OK;
  }
  const bool symlink = o.stat2.type == KOLM_OBJ_SYMLINK;
  if (symlink) {
    KOLMFSContext* fs = handle_->GetVolLib()->GetServer();
    status = KOLMGetSymlinkTarget(fs, newer_.get(), o.objId, &o.symTarget);
    if (status != TSK_OK) {
      Log("SNAPDIFF: %s: Failed to get symlink target for objId %lu : %s\n", sn, UL(o.objId),
          St(status));
      return status;
    }
  }
  // A regular file with content and extended attributes gives "FILE_CMSX", an empty one without
  // them "FILE_CS", a symbolic link "SYM_CS" followed by its target. The X depends on flags
  // gathered from the object's earlier entries.
  std::string op = kind + "C";
  if (o.stat2.size != 0 && !symlink) {
    op += "M";
  }
  op += "S";
  if ((o.flags & kXattr) != 0) {
    op += "X";
  }
  std::vector<std::string> fields = {
      DepthText(false, depth),
      Position(o.objId, KEY_DIR_PTR, e.key.word1(), (o.flags & kHash) != 0), op, Escaped(path)};
  if (symlink) {
    fields.push_back(Escaped(o.symTarget));
  }
  Line(fields);
  return TSK_OK;
}

TSK_ReturnStatus KOLMSnapshotDiffer::HandleDeletedKey(const DiffEntry& e) {
  ObjInfo& o = objInfo_;
  switch (e.key.type()) {
    case KEY_FILE:
      if ((o.flags & kInOlder) != 0 && o.stat1.type == KOLM_OBJ_FILE) {
        o.flags |= kData;
      }
      return TSK_OK;
    case KEY_XATTR_DIR:
      o.flags |= kXattr;
      return TSK_OK;
    case KEY_DIR_PTR:
      break;
    default:
      return TSK_OK;
  }
  std::string path;
  uint64_t depth = 0;
  bool write = false;
  const TSK_ReturnStatus status = NamePath(e, false, &path, &depth, &write);
  if (status != TSK_OK || !write) {
    return status;
  }
  const std::string kind = Kind(o.stat1);
  if ((o.flags & kRenamed) != 0) {
    Line({DepthText(true, depth), Position(o.objId, KEY_DIR_PTR, e.key.word1(), true),
          kind + "RENAME", Escaped(path), kStagingDir + Dec(o.objId)});
    return TSK_OK;
  }
  Line({DepthText(true, depth),
        Position(o.objId, KEY_DIR_PTR, e.key.word1(), (o.flags & kHash) != 0), kind + "DELETE",
        Escaped(path)});
  // If a file had the names a and b and lost b, this flag brings the modification line for a after
  // the deletion line for b.
  o.flags |= kAttr;
  return TSK_OK;
}

// Writes nothing itself: a changed record leaves a flag, and HandleModification turns the flags
// into one line for each kept name.
TSK_ReturnStatus KOLMSnapshotDiffer::HandleUpdatedKey(const DiffEntry& e) {
  switch (e.key.type()) {
    case KEY_STAT:
      objInfo_.flags |= kAttr;
      break;
    case KEY_FILE:
      objInfo_.flags |= kData;
      break;
    default:
      break;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMSnapshotDiffer::HandleModification() {
  const char* sn = server_->GetName();
  ObjInfo& o = objInfo_;
  const uint64_t x = o.objId;
  // Objects in one snapshot alone are complete with their creation or deletion lines, so this step
  // needs both stats.
  if (x == KOLM_UNLINKED_DIR_OBJ_ID || x == KOLM_SNAPSHOT_DIR_OBJ_ID ||
      x == KOLM_NEXT_SNAP_ID_OBJ_ID || (o.flags & (kInOlder | kInNewer)) != (kInOlder | kInNewer) ||
      !Plain(o.stat2.type)) {
    return TSK_OK;
  }
  // Tested by the generation in the stats, so changed attributes are noticed even when no entry of
  // the walk has set the flag.
  if (o.stat1.xattrgen != o.stat2.xattrgen) {
    o.flags |= kAttr | kXattr;
  }
  TSK_ReturnStatus status = TSK_OK;
  if (resumeHash_ != 0) {
    status = HandleContinuation();
    if (status != TSK_OK) {
      Log("SNAPDIFF: %s: Failed to handle continuation for objId: %lu : %s\n", sn, UL(x),
          St(status));
      return status;
    }
  }
  // kAttr alone decides whether there are lines; kData and kXattr merely add their letters to the
  // operation.
  if ((o.flags & kAttr) == 0) {
    return TSK_OK;
  }
  std::vector<NamedPtr> ptrs;
  // Goes through the older snapshot's names because a name new in the other one has its creation
  // line already. After a resume, the names before resumeHash_ are left out as written.
  status = ScanDirPtrs(older_.get(), x, resumeHash_, SIZE_MAX, &ptrs);
  if (status != TSK_OK) {
    return status;
  }
  const bool renamed = (o.flags & kRenamed) != 0;
  std::string op = Kind(o.stat2);
  if ((o.flags & kData) != 0) {
    op += "M";
  }
  op += "S";
  if ((o.flags & kXattr) != 0) {
    op += "X";
  }
  for (const NamedPtr& p : ptrs) {
    Key key = p.key;
    // The old name's key does not exist in the newer snapshot, so its word is replaced by the one
    // found for the rename. That lookup has to succeed, which is why a renamed object does not
    // pass over TSK_NOT_FOUND below.
    if (renamed) {
      key.set_word1(o.renameHash);
    }
    KOLMFileSysTreeVal val;
    status = newer_->FSLookup(key, &val);
    if (status == TSK_NOT_FOUND && !renamed) {
      continue;  // that name was deleted
    }
    KOLMDirPtr ptr;
    if (status == TSK_OK) {
      status = DecodeDirPtr(val, &ptr);
    }
    if (status != TSK_OK) {
      Log("SNAPDIFF: %s: Failed to find objId %lu with hash 0x%lx in second snapshot: %s\n", sn,
          UL(x), UL(key.word1()), St(status));
      return status;
    }
    std::string path;
    uint64_t depth = 0;
    status = KOLMReverseLookup(newer_.get(), x, &ptr, &path, &depth);
    if (status != TSK_OK) {
      Log("SNAPDIFF: %s: Failed to compose full path for objId %lu : %s\n", sn, UL(x), St(status));
      return status;
    }
    if (!BeginsWith(path, kUnlinkedPrefix)) {
      // The depth is one more than that of the path: a name whose creation would be written at
      // depth 3 has its modification at 4.
      Line({DepthText(false, depth + 1),
            Position(x, KEY_DIR_PTR, key.word1(), (o.flags & kHash) != 0), op, Escaped(path)});
    }
    // Returns before cutPos_ moves, so the line that overflowed is cut off whole.
    if (out_.size() > pageLimit_) {
      return TSK_OK;
    }
    // Allows the page to end between two names of one object; the key in the last line then tells
    // the next read which name comes after it.
    cutPos_ = out_.size();
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMSnapshotDiffer::EarlierKeyFlags() {
  ObjInfo& o = objInfo_;
  const uint64_t x = o.objId;
  const bool symlink = (o.flags & kInNewer) != 0 && o.stat2.type == KOLM_OBJ_SYMLINK;
  // A walk of its own from the object's first key, so that it_ keeps its place at the resume
  // point.
  Iterator walk;
  TSK_ReturnStatus status =
      walk.Init(older_->curTree.get(), newer_->curTree.get(), Key::Make(x, 0, 0));
  bool more = true;
  while (status == TSK_OK && more && !walk.batch.empty()) {
    for (const DiffEntry& e : walk.batch) {
      // Ends at the first key of another object or at the names, which the main walk handles.
      if (e.key.objId() != x || e.key.type() >= KEY_DIR_PTR) {
        more = false;
        break;
      }
      if (e.key.type() == KEY_STAT) {
        o.flags |= kAttr;
      } else if (e.key.type() == KEY_FILE) {
        o.flags = static_cast<uint8_t>(symlink ? o.flags & ~kData : o.flags | kData);
      } else if (e.key.type() == KEY_XATTR_DIR) {
        o.flags |= kXattr;
      }
    }
    if (more) {
      status = walk.GetNextDiff();
    }
  }
  return status;
}

// Finds out what kind of line the client read last. A name in both snapshots was a modification,
// and the names after it follow; a name in one was a creation or deletion, and no modification
// line has been written yet.
TSK_ReturnStatus KOLMSnapshotDiffer::HandleContinuation() {
  const char* sn = server_->GetName();
  const uint64_t x = objInfo_.objId;
  // The flags of the object's keys before its names came from a walk of
  // their own when the read resumed (EarlierKeyFlags).
  const uint64_t h = resumeHash_ - 1;
  const Key key = Key::Make(x, KEY_DIR_PTR, h);
  KOLMFileSysTreeVal val;
  TSK_ReturnStatus status = older_->FSLookup(key, &val);
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    Log("SNAPDIFF: %s: Failed to find objId: %lu with hash: 0x%lx in first snapshot: %s\n", sn,
        UL(x), UL(h), St(status));
    return status;
  }
  const bool inOlder = status == TSK_OK;
  status = newer_->FSLookup(key, &val);
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    Log("SNAPDIFF: %s: Failed to find objId: %lu with hash: 0x%lx in second snapshot: %s\n", sn,
        UL(x), UL(h), St(status));
    return status;
  }
  const bool inNewer = status == TSK_OK;
  if (!inOlder && !inNewer) {
    Log("SNAPDIFF: %s: Failed to find objId: %lu with hash: 0x%lx in both snapshots: %s\n", sn,
        UL(x), UL(h), St(TSK_NOT_FOUND));
    return TSK_NOT_FOUND;
  }
  if (inOlder != inNewer) {
    // Take names 0x10, kept, and 0x20, deleted, with the deletion as the last line read. Scanning
    // on from 0x21 would lose the modification of 0x10, so the scan starts at 0.
    resumeHash_ = 0;  // a created or deleted name: every name is still due
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMSnapshotDiffer::HandleAccessCountKey(const DiffEntry& e) {
  // The word names the counted object, while the key's own object id is the holder's.
  const uint64_t y = e.key.word1();
  std::vector<NamedPtr> ptrs;
  TSK_ReturnStatus status = ScanDirPtrs(newer_.get(), y, 0, SIZE_MAX, &ptrs);
  if (status != TSK_OK) {
    return status;
  }
  std::string path;
  uint64_t depth = 0;
  bool found = false;
  // One name is enough for the line: the first whose path is not under the unlinked prefix. An
  // object without such a name gives no line.
  for (const NamedPtr& p : ptrs) {
    status = KOLMReverseLookup(newer_.get(), y, &p.ptr, &path, &depth);
    if (status != TSK_OK) {
      Log("SNAPDIFF: Failed to compose full path for objId %lu. Error : %s\n", UL(y), St(status));
      return status;
    }
    if (!BeginsWith(path, kUnlinkedPrefix)) {
      found = true;
      break;
    }
  }
  if (!found) {
    return TSK_OK;
  }
  KOLMFileSysTreeValAccessCount before;
  KOLMFileSysTreeValAccessCount after;
  // Without an older record `before` keeps the values it was constructed with.
  if (e.rcrd1 != nullptr) {
    status = KOLMFileSysTreeValAccessCount::Decode(e.rcrd1->bytes,
                                                   KOLMFileSysTreeValAccessCount::kSize, &before);
  }
  if (status == TSK_OK) {
    status = KOLMFileSysTreeValAccessCount::Decode(e.rcrd2->bytes,
                                                   KOLMFileSysTreeValAccessCount::kSize, &after);
  }
  if (status != TSK_OK) {
    return status;
  }
  // The position carries the holder's key with the counted object's id as its word, so object 300
  // ends in "^12c" and the next read can go on at word 0x12d.
  Line({DepthText(false, depth), Position(e.key.objId(), KEY_ACCESS_COUNT, y, true), "ACCESS_COUNT",
        Escaped(path), Dec(before.readcount), Dec(after.readcount), Dec(before.writecount),
        Dec(after.writecount)});
  return TSK_OK;
}

TSK_ReturnStatus KOLMSnapshotDiffer::HandleAVScan(std::vector<AVScanFile>* list) {
  // Each object is looked at once, at its first inserted or changed stat
  // or extent: a regular file outside the unlinked directory, with its size
  // in the newer snapshot.
  uint64_t seen = 0;
  // Remembering just the last object is enough because the walk delivers the keys of one object
  // next to each other.
  TSK_ReturnStatus status = TSK_OK;
  while (status == TSK_OK && !it_->batch.empty()) {
    for (const DiffEntry& e : it_->batch) {
      const uint64_t x = e.key.objId();
      const uint8_t type = e.key.type();
      if (e.kind == OC_VXT_DIFF_ONLY_FIRST || (type != KEY_STAT && type != KEY_FILE) || x == seen) {
        continue;
      }
      // Set before the tests below, so an object they turn down is not looked up again at its next
      // entry.
      seen = x;
      Stat stat;
      // A stat entry brings the newer record with it. An extent entry does not, so the stat is
      // looked up.
      if (type == KEY_STAT) {
        status = Stat::Decode(e.rcrd2->bytes, Stat::kSize, &stat);
      } else {
        status = KOLMGetStat(newer_.get(), x, &stat);
        if (status == TSK_NOT_FOUND) {
          // The status is cleared because the outer loop stops at anything but TSK_OK; the object
          // is merely left out.
          status = TSK_OK;
          continue;
        }
      }
      if (status != TSK_OK) {
        return status;
      }
      if (stat.type != KOLM_OBJ_FILE) {
        continue;
      }
      uint64_t parent = 0;
      status = KOLMLookupParentDir(newer_.get(), x, &parent, nullptr);
      if (status != TSK_OK) {
        return status;
      }
      if (parent != KOLM_UNLINKED_DIR_OBJ_ID) {
        list->push_back(AVScanFile{x, stat.size});
      }
    }
    status = it_->GetNextDiff();
  }
  return status;
}
