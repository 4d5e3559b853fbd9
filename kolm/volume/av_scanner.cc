/*
 * Sends regular files of the server's working volume to an ICAP server for virus checks and keeps
 * the verdicts as per-file status records. StartAVScan settles which scan snapshot is the base,
 * then walks the whole tree or diffs that base against a new snapshot; both ways pass their
 * candidates to ScanFiles. FileAVScan marks a file as in progress, streams its data, and stores
 * the verdict only while that mark still stands. prevSnapId_ carries the base from one scan to the
 * next, and 0 forces a full scan. CheckStatusAndScan answers for a single file from its record,
 * scanning it first when asked.
 */
#include "kolm/volume/av_scanner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/snap_differ.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"

namespace {

using KOLMLogical::Session;

// Full scans start their key range here, so objects with lower ids, such as the next-snapshot-id
// file, are not sent out.
constexpr uint64_t kFirstUserObjId = 20;
// CreateSnapshot writes the id following the newest snapshot into this object, as decimal text.
constexpr uint64_t kNextSnapIdObjId = 6;
// The whole buffer is written each time, zero padded, so a shorter number leaves no digits of a
// longer one behind.
constexpr size_t kNextSnapIdBytes = 64;
constexpr uint16_t kUntaggedTag = 0xffff;
// Room for one anti-virus record in a session of its own.
constexpr uint64_t kAVRecordBytes = 4096;
// Counts retries, not runs: InSession can call its body up to nine times, the first run and eight
// more.
constexpr int kMaxConflicts = 8;

const char* St(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// The log formats use %lu, which needs exactly unsigned long; uint64_t is another type on some
// platforms.
unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }

// A regular file a full scan found, with what its scan needs.
using Candidate = KOLMAVScanner::Candidate;

// The number after `prefix` when `name` is prefix and decimal digits only.
bool ParseScanName(const std::string& name, const char* prefix, uint64_t* n) {
  const std::string p(prefix);
  // At least one digit must follow the prefix. The limit of 19 digits keeps the sum below from
  // overflowing: 9999999999999999999 still fits in 64 bits, while a 20-digit number may not. `n`
  // is written only on success.
  if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0 || name.size() - p.size() > 19) {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = p.size(); i < name.size(); i++) {
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
      return false;
    }
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  *n = v;
  return true;
}

// Runs `body` in a session of its own at {volume, snapId}, again after a
// conflict at commit.
template <typename Body>
TSK_ReturnStatus InSession(KOLMVolContext* server, const ZARNUUID& volume, uint64_t snapId,
                           uint64_t bytes, Body body) {
  // The body may run several times, so whatever it writes through its captures must be set anew on
  // each run and is meaningful only once the final result is TSK_OK.
  for (int conflicts = 0;; conflicts++) {
    Session s;
    TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &s, bytes);
    if (st == TSK_OK) {
      st = body(&s);
    }
    // End gets the body's status and returns the final one, so a commit conflict shows up here as
    // TSK_WOULD_BLOCK. A body that itself returns TSK_WOULD_BLOCK is retried in the same way.
    st = s.End(st);
    if (st != TSK_WOULD_BLOCK || conflicts >= kMaxConflicts) {
      return st;
    }
  }
}

}  // namespace

KOLMAVScanner::KOLMAVScanner(KOLMVolContext* server, ICAPServerConfig config, uint32_t waits)
    : server_(server), config_(std::move(config)), waits_(waits) {}

// Unregisters only if the context still points at this scanner; a scanner registered later must
// not be removed by the end of an older one.
KOLMAVScanner::~KOLMAVScanner() {
  if (server_ != nullptr && server_->GetAVScanner() == this) {
    server_->SetAVScanner(nullptr);
  }
}

void KOLMAVScanner::Init(KOLMVolContext* server) {
  server_ = server;
  server_->SetAVScanner(this);
}

// Unregisters the scanner and clears the counters. The base snapshot and the adopted volume are
// not touched, and running scans are not waited for.
void KOLMAVScanner::Stop() {
  if (server_ != nullptr && server_->GetAVScanner() == this) {
    server_->SetAVScanner(nullptr);
  }
  numQueued_ = 0;
  numScanned_ = 0;
  numSkipped_ = 0;
  numFullScans_ = 0;
  numDiffScans_ = 0;
}

// Runs one scan to its end on the calling thread or fiber and returns its status. Queue and scan
// counts are per run, while numSkipped_ carries on from earlier runs. Without a base snapshot
// there is nothing to compare with, so a diff request becomes a full scan.
TSK_ReturnStatus KOLMAVScanner::StartAVScan(bool fullScan) {
  numQueued_ = 0;
  numScanned_ = 0;
  // Raised for the whole run, and lowered on success and failure alike, since a count left too
  // high would outlast the scan. It is a count rather than a flag because scans on access raise it
  // too and may overlap with this one.
  scansRunning_.fetch_add(1, std::memory_order_acq_rel);
  TSK_ReturnStatus status = AdoptScanSnapshots();
  if (status == TSK_OK) {
    status = fullScan || prevSnapId_ == 0 ? FullScan() : DiffScan();
  }
  scansRunning_.fetch_sub(1, std::memory_order_acq_rel);
  return status;
}

// Finds the base snapshot by name, so that scanning can carry on after a restart. The first scan
// snapshot listed becomes the base and the others are deleted. Must run before DeleteScanSnapshot
// is used, because it sets prevVolume_, the volume that method deletes from.
TSK_ReturnStatus KOLMAVScanner::AdoptScanSnapshots() {
  const KOLMVolContext::CurrentVolume cur = server_->GetCurrentVolume();
  if (cur.volume.IsNone()) {
    Log("AVSCANNER: %s: No working volume to scan.\n", server_->GetName());
    return TSK_INVALID_STATE;
  }
  if (adopted_ && cur.volume == prevVolume_) {
    return TSK_OK;
  }
  // Another volume: what the scanner remembered belongs to the old one.
  prevSnapId_ = 0;
  prevVolume_ = cur.volume;
  std::vector<std::pair<uint64_t, bool>> scans;  // {snapshot id, full}
  uint64_t oldestN = 0;
  for (const auto& [id, name] : server_->GetSnapNames(cur.volume)) {
    uint64_t n = 0;
    const bool full = ParseScanName(name, kFullScanPrefix, &n);
    // The full-scan prefix is tried first; a name matching neither prefix with a plain number
    // after it belongs to someone else and is left alone.
    if (!full && !ParseScanName(name, kDiffScanPrefix, &n)) {
      continue;
    }
    if (scans.empty()) {
      oldestN = n;
    }
    scans.emplace_back(id, full);
  }
  if (!scans.empty()) {
    prevSnapId_ = scans.front().first;
    // Only the counter of the kept snapshot's kind moves, past that snapshot's number, so the next
    // name of that kind cannot collide with it. If the kept one is full scan 4, numFullScans_
    // becomes at least 5. The numbers of the other snapshots don't matter, as those are deleted
    // below.
    if (scans.front().second) {
      numFullScans_ = std::max(numFullScans_, oldestN + 1);
    } else {
      numDiffScans_ = std::max(numDiffScans_, oldestN + 1);
    }
    Log("AVSCANNER: %s: Previous scan snapshot is %lu; %zu other scan snapshots to delete.\n",
        server_->GetName(), UL(prevSnapId_), scans.size() - 1);
  }
  // Starts at 1 because entry 0 is the base.
  for (size_t i = 1; i < scans.size(); i++) {
    const TSK_ReturnStatus status = DeleteScanSnapshot(scans[i].first);
    if (status != TSK_OK) {
      return status;
    }
  }
  adopted_ = true;
  return TSK_OK;
}

// Scans the matching files of the live volume, then replaces the base snapshot. The old base goes
// only after ScanFiles has succeeded, so a scan that fails earlier leaves it in place for the next
// diff scan.
TSK_ReturnStatus KOLMAVScanner::FullScan() {
  const std::string name = kFullScanPrefix + std::to_string(numFullScans_);
  const char* srv = server_->GetName();
  Log("AVSCANNER: %s: Anti-virus full scan started.\n", srv);
  const KOLMVolContext::CurrentVolume cur = server_->GetCurrentVolume();

  // The candidates first, in one session; their scans run in sessions of
  // their own once it has ended.
  std::vector<Candidate> files;
  Session s;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server_, cur.volume, cur.snapId, &s, 0);
  // Two passes in the same session: the first collects the ids and sizes of regular files from
  // their stat records, the second looks up parent and name. The inner block ends the iterator
  // before the lookups begin.
  if (status == TSK_OK) {
    std::vector<AVScanFile> found;
    {
      KOLMFSExtentCache::StackedIterator it;
      status = s.FSScan(KOLMFileSysTreeKey::Make(kFirstUserObjId, 0, 0),
                        KOLMLimits<KOLMFileSysTreeKey>::Max(), &it);
      while (status == TSK_OK && !it.AtEnd()) {
        const KOLMFileSysInterval& rec = it.Current();
        // The range holds records of other types and undefined intervals as well; the stat record
        // gives one hit per object.
        if (rec.defined() && rec.start.objId() >= kFirstUserObjId && rec.start.type() == KEY_STAT) {
          KOLMFileSysTreeValStat stat;
          status =
              KOLMFileSysTreeValStat::Decode(rec.value.bytes, KOLMFileSysTreeValStat::kSize, &stat);
          if (status != TSK_OK) {
            break;
          }
          if (stat.type == KOLM_OBJ_FILE) {
            found.push_back(AVScanFile{rec.start.objId(), stat.size});
          }
        }
        status = it.AdvanceThroughUndefined();
      }
    }
    for (size_t i = 0; status == TSK_OK && i < found.size(); i++) {
      const uint64_t objId = found[i].objId;
      uint64_t parent = 0;
      status = KOLMLookupParentDir(&s, objId, &parent, nullptr);
      if (status != TSK_OK) {
        Log("AVSCANNER: %s: Failed to lookup parent directory of objId: %lu: %s\n", srv, UL(objId),
            St(status));
        break;
      }
      std::string fileName;
      status = KOLMGetFileName(&s, objId, &fileName);
      if (status != TSK_OK) {
        Log("AVSCANNER: %s: Failed to get file name of objId: %lu: %s\n", srv, UL(objId),
            St(status));
        break;
      }
      // Of the unlinked directory only the data files of extended
      // attributes, whose names end with "x".
      if (parent == KOLM_UNLINKED_DIR_OBJ_ID && (fileName.empty() || fileName.back() != 'x')) {
        continue;
      }
      // Tested after the unlinked-directory check, so unlinked files dropped there do not add to
      // numSkipped_.
      if (!NeedToScanFile(fileName)) {
        continue;
      }
      files.push_back(Candidate{objId, found[i].size, std::move(fileName)});
    }
  }
  // The session ends before ScanFiles, whose work opens sessions per file and waits on the
  // network.
  status = s.End(status);

  if (status == TSK_OK) {
    status = ScanFiles(files, "FullScan");
  }
  if (status != TSK_OK) {
    return status;
  }
  if (prevSnapId_ != 0) {
    status = DeletePrevSnapshot();
    if (status != TSK_OK) {
      return status;
    }
  }
  uint64_t snapId = 0;
  // CreateSnapshot can fail and still hand back an id: if the snapshot was taken but the write
  // after it failed, snapId is nonzero. If the snapshot itself failed, snapId is 0.
  status = CreateSnapshot(name, &snapId);
  if (status != TSK_OK) {
    Log("AVSCANNER: %s: Failed to take snapshot: %s\n", srv, St(status));
  }
  // Only the next-snapshot-id file may have failed: the snapshot stays the
  // base of the next scan. Without one the next scan is a full scan.
  prevSnapId_ = snapId;
  // Advances even when the snapshot failed, so a name that may already be taken is not used again.
  numFullScans_++;
  return status;
}

// Takes the new snapshot first, then scans what differs between it and the base. A file written
// after that snapshot therefore differs from it and turns up in the next diff scan. On success the
// new snapshot becomes the base; on failure the new one is removed and the base stays.
TSK_ReturnStatus KOLMAVScanner::DiffScan() {
  const std::string name = kDiffScanPrefix + std::to_string(numDiffScans_);
  const char* srv = server_->GetName();
  Log("AVSCANNER: %s: Anti-virus diff scan started.\n", srv);
  uint64_t newId = 0;
  TSK_ReturnStatus status = CreateSnapshot(name, &newId);
  if (status != TSK_OK) {
    Log("AVSCANNER: %s: Failed to take snapshot: %s\n", srv, St(status));
  }
  // Read after CreateSnapshot, which sets the current volume anew with snapshot id 0; values read
  // earlier could be stale.
  const KOLMVolContext::CurrentVolume cur = server_->GetCurrentVolume();

  // The differ opens sessions of its own: it runs before ours.
  std::vector<AVScanFile> list;
  if (status == TSK_OK) {
    VolHandle vh = server_->CtxVH();
    if (!vh.IsOpen()) {
      status = TSK_INVALID_HANDLE;
    } else {
      KOLMSnapshotDiffer differ(server_, vh, 0);
      KOLMSnapDiffCtx ctx;
      ctx.snapId1 = prevSnapId_;
      ctx.snapId2 = newId;
      ctx.startObjid = kFirstUserObjId - 1;
      ctx.extraInfoType = 0;
      status = differ.ReadSnapDiff(ctx, &list);
    }
    if (status != TSK_OK) {
      Log("AVSCANNER: %s: Failed to read the difference of snapshots %lu and %lu: %s\n", srv,
          UL(prevSnapId_), UL(newId), St(status));
    }
  }

  // The scanner's own reads move a file's access time, so that the files of
  // the last scan come back in the list: a file whose verdict stands (any
  // other write marks it NOT SCANNED) and whose size and modification time
  // are those of the previous snapshot is left out.
  std::vector<Candidate> files;
  std::vector<std::pair<size_t, KOLMFileSysTreeValStat>> judged;  // {files index, stat}
  // First of two sessions: this one reads names, statuses and stats at the current state. The
  // second reads the stats of the same files in the base snapshot.
  if (status == TSK_OK && !list.empty()) {
    Session s;
    status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server_, cur.volume, cur.snapId, &s, 0);
    for (size_t i = 0; status == TSK_OK && i < list.size(); i++) {
      std::string fileName;
      status = KOLMGetFileName(&s, list[i].objId, &fileName);
      if (status != TSK_OK) {
        Log("AVSCANNER: %s: Failed to get file name of objId: %lu: %s\n", srv, UL(list[i].objId),
            St(status));
        break;
      }
      KOLMFileAVStatus av = KOLM_AV_NOT_SCANNED;
      KOLMFileSysTreeValStat stat;
      // Only files holding a final verdict can be left out later. A missing status or a failed
      // stat is no error here; the file simply stays in the list.
      if (KOLMGetFileAVStatus(&s, list[i].objId, &av) == TSK_OK &&
          (av == KOLM_AV_NOT_INFECTED || av == KOLM_AV_INFECTED) &&
          KOLMGetStat(&s, list[i].objId, &stat) == TSK_OK) {
        // Holds the index the next push_back will fill, so it must come before it. An index is
        // used instead of a pointer because `files` may move its elements as it grows.
        judged.emplace_back(files.size(), stat);
      }
      files.push_back(Candidate{list[i].objId, list[i].size, std::move(fileName)});
    }
    status = s.End(status);
  }
  if (status == TSK_OK && !judged.empty()) {
    Session s;
    status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server_, cur.volume, prevSnapId_, &s, 0);
    for (size_t j = 0; status == TSK_OK && j < judged.size(); j++) {
      Candidate& f = files[judged[j].first];
      const KOLMFileSysTreeValStat& now = judged[j].second;
      KOLMFileSysTreeValStat before;
      // A file with no stat in the base snapshot counts as changed and stays. The modification
      // time is compared as raw bytes.
      if (KOLMGetStat(&s, f.objId, &before) == TSK_OK && before.size == now.size &&
          std::memcmp(&before.mtime, &now.mtime, sizeof now.mtime) == 0) {
        // 0 serves as the mark for a dropped entry and the loop below filters on it; erasing
        // entries here would shift the indexes held in `judged`.
        f.objId = 0;  // unchanged data
      }
    }
    status = s.End(status);
  }

  if (status == TSK_OK) {
    std::vector<Candidate> queued;
    for (Candidate& f : files) {
      // The name filter runs only for files still in the list, so unchanged files are not counted
      // as skipped.
      if (f.objId != 0 && NeedToScanFile(f.name)) {
        queued.push_back(std::move(f));
      }
    }
    status = ScanFiles(queued, "DiffScan");
  }
  if (status == TSK_OK) {
    // The base is given up only once every queued file has been handled without error.
    // DeletePrevSnapshot clears prevSnapId_, which then takes the new id. If the deletion fails,
    // control goes on to the cleanup below and the old base is kept.
    status = DeletePrevSnapshot();
    if (status == TSK_OK) {
      numDiffScans_++;
      prevSnapId_ = newId;
      return TSK_OK;
    }
  }
  // The next scan compares from the old snapshot again, under the same name:
  // this one's snapshot goes.
  if (newId != 0) {
    // numDiffScans_ has not advanced, so the next attempt asks for the same snapshot name, and
    // this one would be in its way. A failure here is logged only, which keeps the scan's own
    // status as the result.
    const TSK_ReturnStatus del = DeleteScanSnapshot(newId);
    if (del != TSK_OK) {
      Log("AVSCANNER: %s: Failed to delete snapshot %lu of the failed scan: %s\n", srv, UL(newId),
          St(del));
    }
  }
  // A previous snapshot deleted by hand is no base: the next scan is full.
  if (server_->GetSnapNames(cur.volume).count(prevSnapId_) == 0) {
    Log("AVSCANNER: %s: Previous scan snapshot %lu is gone; the next scan is a full scan.\n", srv,
        UL(prevSnapId_));
    prevSnapId_ = 0;
  }
  return status;
}

// Works through the list with several fibers, the caller being one of them. After the first error
// no further file is taken, but files already under way are finished, and that first error is
// returned.
TSK_ReturnStatus KOLMAVScanner::ScanFiles(const std::vector<Candidate>& files, const char* kind) {
  const char* srv = server_->GetName();
  // The workers share these on one manager's thread.
  size_t next = 0;
  TSK_ReturnStatus first = TSK_OK;
  auto work = [&] {
    while (first == TSK_OK && next < files.size()) {
      // The index moves on before FileAVScan can yield to another worker, so no two workers take
      // the same file.
      const Candidate& f = files[next++];
      Warning("AVSCANNER: %s: objId in %s: %lu, fullPath: %s\n", srv, kind, UL(f.objId),
              f.name.c_str());
      numQueued_++;
      const TSK_ReturnStatus status = FileAVScan(f.objId, f.size, f.name, false, false, nullptr);
      if (status != TSK_OK && first == TSK_OK) {
        first = status;
      }
    }
  };
  std::vector<KOLMFiber*> workers;
  // Extra workers are made only when the caller itself runs on a fiber; otherwise it handles all
  // files alone, one after the other.
  if (KOLMFiber::RetrieveFiberPtr() != ~0ull) {
    const size_t extra = std::min<size_t>(connections_, files.size());
    // Counts from 1 because the caller is the first worker. With connections_ at 4 and ten files,
    // three fibers are made; with two files, only one.
    for (size_t i = 1; i < extra; i++) {
      workers.push_back(KOLMFiber_CreateOn(-1, work, "avscan-" + std::to_string(i)));
    }
  }
  work();
  // The fibers use this function's locals by reference, so it must not return before all of them
  // have ended, even after an error.
  for (KOLMFiber* w : workers) {
    w->Join();
  }
  return first;
}

// Turns a stored status into an answer for the caller: TSK_OK for a file found not infected,
// TSK_RETRY while a scan may still finish, and TSK_SCANNING for a file not judged yet and for an
// infected one alike. It changes nothing.
TSK_ReturnStatus KOLMAVScanner::JudgeStatus(KOLMVolContext* server, Session* session,
                                            uint64_t objId, bool scanRunning) {
  const char* srv = server->GetName();
  KOLMFileAVStatus av = KOLM_AV_NOT_SCANNED;
  TSK_ReturnStatus status = KOLMGetFileAVStatus(session, objId, &av);
  if (status == TSK_NOT_FOUND) {
    // Made before scanning was on, or by a clone or an import: not scanned.
    av = KOLM_AV_NOT_SCANNED;
  } else if (status != TSK_OK) {
    Log("AVSCANNER: %s: Failed to get anti-virus status of objId: %lu: %s\n", srv, UL(objId),
        St(status));
    return status;
  }
  switch (av) {
    case KOLM_AV_INIT:
      Warning(
          "AVSCANNER: %s: File with objId %lu has been created but not scanned for "
          "anti-virus.\n",
          srv, UL(objId));
      return TSK_SCANNING;
    case KOLM_AV_NOT_SCANNED:
      Warning(
          "AVSCANNER: %s: File with objId %lu has not been scanned for anti-virus since last "
          "modifictation.\n",
          srv, UL(objId));
      return TSK_SCANNING;
    case KOLM_AV_SCAN_IN_PROGRESS:
      // scanRunning says that some scan is active, not that it is working on this file. A stale
      // mark therefore answers TSK_RETRY for as long as any scan runs, and TSK_SCANNING
      // afterwards.
      if (!scanRunning) {
        // Left by a scan that did not end (a crash): nobody will finish it.
        Warning(
            "AVSCANNER: %s: File with objId %lu has not been scanned for anti-virus since "
            "last modifictation.\n",
            srv, UL(objId));
        return TSK_SCANNING;
      }
      Warning("AVSCANNER: %s: File with objId %lu is currently being scanned for anti-virus.\n",
              srv, UL(objId));
      return TSK_RETRY;
    case KOLM_AV_INFECTED:
      Warning("AVSCANNER: %s: File with objId %lu is infected.\n", srv, UL(objId));
      return TSK_SCANNING;
    case KOLM_AV_NOT_INFECTED:
    default:
      return TSK_OK;
  }
}

// With scanOnAccess, a file whose status is still KOLM_AV_INIT is scanned before the answer is
// given. All other statuses, and names the filter turns down, are answered by JudgeStatus from the
// stored record.
TSK_ReturnStatus KOLMAVScanner::CheckStatusAndScan(Session* session, uint64_t objId, bool flag1,
                                                   bool flag2, bool scanOnAccess) {
  const char* srv = server_->GetName();
  LogLevel(KOLM_LOG_VERBOSE, "AVSCANNER: %s: Checking file's anti-virus status.\n", srv);
  if (scanOnAccess) {
    KOLMFileAVStatus av = KOLM_AV_NOT_SCANNED;
    TSK_ReturnStatus status = KOLMGetFileAVStatus(session, objId, &av);
    if (status != TSK_OK && status != TSK_NOT_FOUND) {
      Log("AVSCANNER: %s: Failed to get anti-virus status of objId: %lu: %s\n", srv, UL(objId),
          St(status));
      return status;
    }
    if (status == TSK_OK && av == KOLM_AV_INIT) {
      KOLMFileSysTreeValStat stat;
      status = KOLMGetStat(session, objId, &stat);
      if (status != TSK_OK) {
        Log("AVSCANNER: %s: Failed to get anti-virus status of objId: %lu: %s\n", srv, UL(objId),
            St(status));
        return status;
      }
      std::string name;
      status = KOLMGetFileName(session, objId, &name);
      if (status != TSK_OK) {
        return status;
      }
      if (NeedToScanFile(name)) {
        // While this is raised, another caller that finds the in-progress mark is told to retry
        // instead of taking it for a leftover.
        scansRunning_.fetch_add(1, std::memory_order_acq_rel);
        status = FileAVScan(objId, stat.size, name, flag1, flag2, &av);
        scansRunning_.fetch_sub(1, std::memory_order_acq_rel);
        if (status != TSK_OK) {
          return status;
        }
        // Answers from the status FileAVScan handed back, not from `session`, which was opened
        // before the verdict was stored. A dropped verdict comes back as NOT SCANNED and so gives
        // TSK_SCANNING.
        return av == KOLM_AV_NOT_INFECTED ? TSK_OK : TSK_SCANNING;
      }
    }
  }
  return JudgeStatus(server_, session, objId, Scanning());
}

// Replaces the in-progress mark with `status`, used both for a new verdict and for putting back an
// earlier status. If the mark is gone, or the file or its record no longer exists, nothing is
// written and the result is still TSK_OK with *stored false. *stored counts only when TSK_OK is
// returned.
TSK_ReturnStatus KOLMAVScanner::StoreVerdict(uint64_t objId, KOLMFileAVStatus status,
                                             bool* stored) {
  const KOLMVolContext::CurrentVolume cur = server_->GetCurrentVolume();
  return InSession(server_, cur.volume, cur.snapId, kAVRecordBytes, [&](Session* s) {
    *stored = false;
    // The node held exclusive, as a write holds it: no write commits between
    // the check and the store.
    KOLMFSNodeCache::Entry* node = nullptr;
    TSK_ReturnStatus st = s->FSGetExcl(objId, &node, false);
    KOLMFileAVStatus now = KOLM_AV_NOT_SCANNED;
    if (st == TSK_OK) {
      st = KOLMGetFileAVStatus(s, objId, &now);
    }
    if (st == TSK_OK && now == KOLM_AV_SCAN_IN_PROGRESS) {
      st = KOLMUpdateFileAVStatus(s, objId, status);
      *stored = st == TSK_OK;
    } else if (st == TSK_NOT_FOUND) {
      st = TSK_OK;
    }
    return st;
  });
}

// Scans one file in three steps: mark it in one session, exchange data with no session of this
// method open, then store the result in another. The mark is what links the steps, as StoreVerdict
// writes only if it finds it. `out` may be null; it is set only when TSK_OK is returned.
TSK_ReturnStatus KOLMAVScanner::FileAVScan(uint64_t objId, uint64_t size, const std::string& name,
                                           bool flag1, bool flag2, KOLMFileAVStatus* out) {
  const char* srv = server_->GetName();
  const KOLMVolContext::CurrentVolume cur = server_->GetCurrentVolume();
  // `size` comes from an earlier listing and may be out of date, so the stat is read again with
  // the node held. A file that has grown since keeps its status and is reported as NOT SCANNED.
  if (size == 0) {
    // Clean without an exchange, while it is still empty (a write since
    // has marked it).
    bool clean = false;
    const TSK_ReturnStatus status =
        InSession(server_, cur.volume, cur.snapId, kAVRecordBytes, [&](Session* s) {
          KOLMFSNodeCache::Entry* node = nullptr;
          TSK_ReturnStatus st = s->FSGetExcl(objId, &node, false);
          KOLMFileSysTreeValStat stat;
          if (st == TSK_OK) {
            st = KOLMGetStat(s, objId, &stat);
          }
          clean = st == TSK_OK && stat.size == 0;
          if (clean) {
            st = KOLMUpdateFileAVStatus(s, objId, KOLM_AV_NOT_INFECTED);
          }
          return st;
        });
    if (status != TSK_OK) {
      Log("AVSCANNER: %s: Failed to update file's anti-virus status of objId: %lu: %s\n", srv,
          UL(objId), St(status));
      return status;
    }
    if (out != nullptr) {
      *out = clean ? KOLM_AV_NOT_INFECTED : KOLM_AV_NOT_SCANNED;
    }
    return TSK_OK;
  }

  // SCAN IN PROGRESS, remembering what the file had (no record reads as
  // NOT SCANNED).
  KOLMFileAVStatus before = KOLM_AV_NOT_SCANNED;
  TSK_ReturnStatus status =
      InSession(server_, cur.volume, cur.snapId, kAVRecordBytes, [&](Session* s) {
        KOLMFSNodeCache::Entry* node = nullptr;
        TSK_ReturnStatus st = s->FSGetExcl(objId, &node, false);
        if (st == TSK_OK) {
          st = KOLMGetFileAVStatus(s, objId, &before);
          if (st == TSK_NOT_FOUND) {
            before = KOLM_AV_NOT_SCANNED;
            st = TSK_OK;
          }
        }
        if (st == TSK_OK) {
          st = KOLMUpdateFileAVStatus(s, objId, KOLM_AV_SCAN_IN_PROGRESS);
        }
        return st;
      });
  if (status != TSK_OK) {
    Log("AVSCANNER: %s: Failed to update anti-virus status of objId: %lu: %s\n", srv, UL(objId),
        St(status));
    return status;
  }
  KOLMFileAVStatus verdict = KOLM_AV_NOT_SCANNED;
  status = ICAPClientProcess(objId, size, name, flag1, flag2, &verdict);
  if (status != TSK_OK) {
    Log("AVSCANNER: %s: ICAP client failed to process file data of objId %lu: %s\n", srv, UL(objId),
        St(status));
    // Judged nothing: the file gets back what it had.
    bool stored = false;
    const TSK_ReturnStatus back = StoreVerdict(objId, before, &stored);
    if (back != TSK_OK) {
      Log("AVSCANNER: %s: Failed to update anti-virus status of objId: %lu: %s\n", srv, UL(objId),
          St(back));
    }
    return status;
  }
  // Counts files the ICAP server gave a verdict on, including those whose verdict is dropped
  // below. Empty files never get here.
  numScanned_++;
  bool stored = false;
  status = StoreVerdict(objId, verdict, &stored);
  if (status != TSK_OK) {
    Log("AVSCANNER: %s: Failed to update anti-virus status of objId: %lu: %s\n", srv, UL(objId),
        St(status));
    return status;
  }
  if (!stored) {
    Log("AVSCANNER: %s: objId %lu changed during its scan; its verdict is dropped.\n", srv,
        UL(objId));
  }
  if (out != nullptr) {
    *out = stored ? verdict : KOLM_AV_NOT_SCANNED;
  }
  return TSK_OK;
}

// Runs one RESPMOD exchange: options, preview, then the rest of the body for as long as the server
// asks for more. After connecting, `status` carries an error past the remaining steps to the close
// at the end. *out is written only with a verdict, so the caller's value survives a failure.
TSK_ReturnStatus KOLMAVScanner::ICAPClientProcess(uint64_t objId, uint64_t size,
                                                  const std::string& name, bool flag1, bool flag2,
                                                  KOLMFileAVStatus* out) {
  const char* srv = server_->GetName();
  Log("AVSCANNER: %s: ICAP client process started.\n", srv);
  char when[128];
  // The conversion takes nanoseconds, hence the factor of 1000000000.
  KOLMTimeToStr(KOLMGetTimeSec() * 1000000000ull, when, sizeof when);

  ICAPClient client(config_, waits_);
  TSK_ReturnStatus status = client.ICAPSocketConnect();
  if (status != TSK_OK) {
    Log("AVSCANNER: %s: Could not get a ICAP connection: %s\n", srv, St(status));
    return status;
  }
  ICAPOptionsResponse options;
  status = client.SendOptionsRequest(&options);
  if (status != TSK_OK) {
    Log("AVSCANNER: %s: An Error occurred while sending optionsRequest. %s\n", srv, St(status));
  }
  // Both sizes fall to 0 when the options request failed; the later steps are then skipped.
  const uint64_t preview = status == TSK_OK ? static_cast<uint64_t>(options.preview) : 0;
  // After the preview the body goes in pieces of at least 64 KiB: pieces of
  // the preview's size (often 1 KiB) cost a send and a file read each.
  const uint32_t piece =
      status == TSK_OK ? std::max(ICAPChunkSize(options), kICAPNoPreviewChunk) : 0;
  // One buffer serves the preview and the later pieces, so it has the larger of the two sizes. The
  // extra byte keeps it from being empty.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[std::max<uint64_t>(preview, piece) + 1]);
  uint64_t sent = 0;
  ICAPRespModResponse response;
  if (status == TSK_OK) {
    // A file smaller than the preview is sent whole here. A short read is accepted at this point,
    // since `sent` takes the length really read and the loop goes on from there.
    uint64_t len = std::min(preview, size);
    if (len != 0) {
      status = ReadFileData(objId, 0, &len, buffer.get(), flag1, flag2);
      if (status != TSK_OK) {
        Log("AVSCANNER: %s: Failed to read file data of objId %lu: %s\n", srv, UL(objId),
            St(status));
      }
    }
    if (status == TSK_OK) {
      status = client.SendResponseModPreviewRequest(buffer.get(), preview, len, name, size, when,
                                                    &response);
      if (status != TSK_OK) {
        Log("AVSCANNER: %s: An Error occurred while sending respMod request. %s\n", srv,
            St(status));
      }
      sent = len;
    }
  }
  // Status 100 means continue. With a preview of 1024, a piece of 65536 and a file of 200000
  // bytes, the loop sends three pieces of 65536 and a last one of 2368. If the server still
  // answers 100 after that, len is 0: nothing is read, and SendDataChunks is called with no data.
  while (status == TSK_OK && response.statusCode == 100) {
    // `sent` must not pass `size`, or the unsigned subtraction would wrap. Each piece is capped at
    // what remains, which keeps that true.
    uint64_t len = std::min<uint64_t>(piece, size - sent);
    const uint64_t asked = len;
    if (len != 0) {
      status = ReadFileData(objId, sent, &len, buffer.get(), flag1, flag2);
      if (status == TSK_OK && len != asked) {
        // Shorter than its listed size: the file changed; its write has
        // marked it, so this exchange judges nothing.
        status = TSK_RETRY;
      }
      if (status != TSK_OK) {
        Log("AVSCANNER: %s: Failed to read file data of objId %lu: %s\n", srv, UL(objId),
            St(status));
        break;
      }
    }
    status = client.SendDataChunks(piece, static_cast<uint32_t>(len), buffer.get(), &response);
    if (status != TSK_OK) {
      Log("AVSCANNER: %s: An Error occurred while sending respMod request: %s\n", srv, St(status));
    }
    sent += len;
  }
  if (status == TSK_OK) {
    bool infected = false;
    status = ICAPRespModVerdict(response, &infected);
    // The inner cast keeps a negative code from being widened to a huge 64-bit number in the log.
    Log("AVSCANNER: %s: ICAP client process finished: Response Code = %lu, xInfectionFound = %s, "
        "xVirusId = %s\n",
        srv, UL(static_cast<uint64_t>(static_cast<uint32_t>(response.statusCode))),
        response.xInfectionFound.c_str(), response.xVirusId.c_str());
    if (status == TSK_OK) {
      *out = infected ? KOLM_AV_INFECTED : KOLM_AV_NOT_INFECTED;
    }
  }
  (void)client.ICAPSocketClose();
  return status;
}

// *length is the size wanted on entry and the size read on success; it may come back smaller,
// which callers must check. On failure it is unchanged.
TSK_ReturnStatus KOLMAVScanner::ReadFileData(uint64_t objId, uint64_t offset, uint64_t* length,
                                             uint8_t* buffer, bool flag1, bool flag2) {
  VolHandle vh = server_->CtxVH();
  if (!vh.IsOpen()) {
    return TSK_INVALID_HANDLE;
  }
  KOLMFileIOInfo io;
  io.offset = offset;
  io.length = *length;
  io.buffer = buffer;
  uint64_t n = 0;
  const TSK_ReturnStatus status = vh.Read(objId, &io, &n, flag1, flag2, true);
  if (status == TSK_OK) {
    *length = n;
  }
  return status;
}

// With both sets empty every name passes. Otherwise the extension must be in include_ and not in
// exclude_, and a name without a dot is turned down. Each refusal adds to numSkipped_, so ask once
// per file.
bool KOLMAVScanner::NeedToScanFile(const std::string& name) {
  if (include_.empty() && exclude_.empty()) {
    return true;
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    numSkipped_++;
    return false;
  }
  // The extension runs from the last dot and includes it: "a.tar.gz" gives ".gz". The sets must
  // hold their entries in that form, and case counts.
  const std::string ext = name.substr(dot);
  if (include_.count(ext) == 0 || exclude_.count(ext) != 0) {
    numSkipped_++;
    return false;
  }
  return true;
}

// Takes the snapshot, then records the following id in the next-snapshot-id file. An error with
// *snapId nonzero means the snapshot exists and only the second part failed; FullScan keeps such a
// snapshot and DiffScan deletes it.
TSK_ReturnStatus KOLMAVScanner::CreateSnapshot(const std::string& name, uint64_t* snapId) {
  *snapId = 0;
  const KOLMVolContext::CurrentVolume cur = server_->GetCurrentVolume();
  TSK_ReturnStatus status = TSK_OK;
  {
    // This handle is closed at the end of the block, before the current volume is set again; the
    // write below opens a new one.
    VolHandle vh = server_->CtxVH();
    if (!vh.IsOpen()) {
      return TSK_INVALID_HANDLE;
    }
    status = vh.Snapshot(name, snapId);
  }
  if (status != TSK_OK) {
    *snapId = 0;
    return status;
  }
  server_->SetCurrentVolume(cur.volume, 0);
  char text[kNextSnapIdBytes] = {};
  // For snapshot 41 the text is "42" followed by 62 zero bytes, and all 64 bytes are written.
  snprintf(text, sizeof text, "%lu", UL(*snapId + 1));
  KOLMFileIOInfo io;
  io.offset = 0;
  io.length = sizeof text;
  io.buffer = text;
  VolHandle live = server_->CtxVH();
  status = live.IsOpen() ? live.Write(kNextSnapIdObjId, &io, false, true) : TSK_INVALID_HANDLE;
  if (status != TSK_OK) {
    Log("AVSCANNER: %s: Failed to set nextSnapId file: %s\n", server_->GetName(), St(status));
  }
  return status;
}

// Deletes from prevVolume_, the volume adopted at the start of the scan, rather than from
// whichever one is current now. prevSnapId_ is left to the caller.
TSK_ReturnStatus KOLMAVScanner::DeleteScanSnapshot(uint64_t snapId) {
  VolLib* lib = server_->GetVolLib();
  if (lib == nullptr) {
    return TSK_INVALID_STATE;
  }
  const TSK_ReturnStatus status =
      lib->DeleteSnapshot(prevVolume_, snapId, ZARNUUID{}, false, kUntaggedTag);
  if (status != TSK_OK) {
    Log("AVSCANNER: %s: Failed to delete scan snapshot %lu: %s\n", server_->GetName(), UL(snapId),
        St(status));
  }
  return status;
}

// Having no base counts as success. If the deletion fails, prevSnapId_ keeps its value, so the
// snapshot is not lost track of and can still serve as the base.
TSK_ReturnStatus KOLMAVScanner::DeletePrevSnapshot() {
  if (prevSnapId_ == 0) {
    return TSK_OK;
  }
  const TSK_ReturnStatus status = DeleteScanSnapshot(prevSnapId_);
  if (status == TSK_OK) {
    prevSnapId_ = 0;
  }
  return status;
}
