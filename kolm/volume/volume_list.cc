// The catalogue's read-only texts: the volume and snapshot listing of the
// text commands, the dump of a volume's snapshot records, the dump of a
// snapshot's file-system tree and the statistics of that tree. Each runs in a
// session of its own (the snapshot listing in the caller's) and changes
// nothing. Names in the listing are escaped (EscapeListName), so that a name
// can neither break a line nor pass for an escape.

#include "kolm/volume/volume_list.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/durable_map.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"

using KOLMLogical::Session;
using KOLMVolSnapTreeNS::VolSnapView;
using namespace kolmvol;

namespace kolmvol {

std::string EscapeListName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out;
}


}  // namespace kolmvol

namespace {

// UTC "%F %T" of a record's creation time.
std::string TimeText(const KOLMTimeStamp& t) {
  char buf[64];
  return KOLMTimeToStr(CreateTimeNs(t), buf, sizeof buf);
}

// A session at the snapshot of the server's working volume, for the dumps and
// the statistics of `volume`.
TSK_ReturnStatus BeginAtCurrentSnap(KOLMVolContext* server, const ZARNUUID& volume, Session* s) {
  const uint64_t snapId = server->GetCurrentVolume().snapId;
  return KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, s, 0);
}

}  // namespace

// ---- listing -----------------------------------------------------------------------

TSK_ReturnStatus KOLMVolume::ListSnapshotsForVolume(Session* session, FILE* out,
                                                    const ZARNUUID* volume) {
  if (volume == nullptr) {
    return TSK_BAD_PARAM;
  }
  KOLMVolSnapTreeNS::SnapIterator it;
  TSK_ReturnStatus status = VolSnapView(session).ScanSnapshots(*volume, &it);
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMVolSnapInterval& cur = it.Current();
    if (cur.defined()) {
      SnapInfo info;
      status = SnapInfo::Decode(cur.value, &info);
      if (status != TSK_OK) {
        break;
      }
      LogWithFile(out, "   ~%-3" PRIu64 " %s -> %s, %" PRIu64 " objs, %" PRIu64 " blks -- %s\n",
                  info.snapshotId, info.snapshotId == 0 ? "(*)" : "   ",
                  TimeText(info.createTime).c_str(), static_cast<uint64_t>(info.numObjs),
                  static_cast<uint64_t>(info.numBlks), EscapeListName(info.name).c_str());
    }
    status = it.AdvanceThroughUndefined();
  }
  return status;
}

TSK_ReturnStatus KOLMVolume::ListVolumes(KOLMVolContext* server, FILE* out, const ZARNUUID& volume,
                                         bool showTime, bool withSnapshots) {
  Session s;
  TSK_ReturnStatus status = Begin(server, kListVolumes, &s);
  std::vector<VolInfo> volumes;
  if (status == TSK_OK && !volume.IsNone()) {
    VolInfo info;
    status = VolSnapView(&s).LookupVolume(volume, &info);
    if (status == TSK_OK) {
      volumes.push_back(std::move(info));
    }
  } else if (status == TSK_OK) {
    status = ScanVolumeRecords(&s, &volumes);
  }
  if (status == TSK_OK) {
    for (const VolInfo& v : volumes) {
      const UUIDBytes u(v.uuid);
      const std::string when = showTime && !withSnapshots ? TimeText(v.createTime) : "";
      LogWithFile(out, "%s" KOLM_UUID_FMT "~%-4lu %s%s -- %s\n", "\033[33m", KOLM_UUID_ARGS(u), 0UL,
                  "\033[0m", when.c_str(), EscapeListName(v.name).c_str());
      if (withSnapshots) {
        // A volume whose snapshots cannot be listed still counts as listed.
        (void)ListSnapshotsForVolume(&s, out, &v.uuid);
      }
    }
  }
  return s.End(status);
}

// ---- dumps -------------------------------------------------------------------------

TSK_ReturnStatus KOLMVolume::DumpVolSnapTree(KOLMVolContext* server, std::ostream& out,
                                             const ZARNUUID& volume) {
  if (volume.IsNone()) {
    return TSK_BAD_PARAM;
  }
  Session s;
  TSK_ReturnStatus status = BeginAtCurrentSnap(server, volume, &s);
  KOLMVolSnapTreeNS::SnapIterator it;
  if (status == TSK_OK) {
    status = VolSnapView(&s).ScanSnapshots(volume, &it);
  }
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMVolSnapInterval& cur = it.Current();
    if (cur.defined()) {
      SnapInfo info;
      status = SnapInfo::Decode(cur.value, &info);
      if (status != TSK_OK) {
        break;
      }
      out << "snapshotId: " << info.snapshotId << " ,"
          << "numBlks: " << info.numBlks << " ,"
          << "numObjs: " << info.numObjs << " ,"
          << "numSharedBlks: " << info.sharedBlks << std::endl;
    }
    status = it.AdvanceThroughUndefined();
  }
  return s.End(status);
}

TSK_ReturnStatus KOLMVolume::DumpFSTree(KOLMVolContext* server, std::ostream& out,
                                        const ZARNUUID& volume) {
  if (volume.IsNone()) {
    return TSK_BAD_PARAM;
  }
  Session s;
  TSK_ReturnStatus status = BeginAtCurrentSnap(server, volume, &s);
  KOLMFSExtentCache::StackedIterator it;
  if (status == TSK_OK) {
    status = s.FSScan(KOLMFileSysTreeKey{}, KOLMLimits<KOLMFileSysTreeKey>::Max(), &it);
  }
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMFileSysInterval& cur = it.Current();
    if (cur.defined()) {
      KOLMFileSysTreeValPair pair;
      pair.key = cur.start;
      pair.rcrd = cur.value;
      out << KOLMFileSysKeyText(cur.start) << " -> " << pair << "\n";
    }
    status = it.AdvanceThroughUndefined();
  }
  out.flush();
  return s.End(status);
}

// ---- tree statistics ---------------------------------------------------------------

TSK_ReturnStatus KOLMVolume::StatFSTree(KOLMVolContext* server, std::ostream& out,
                                        const ZARNUUID& volume) {
  if (volume.IsNone()) {
    return TSK_BAD_PARAM;
  }
  Session s;
  TSK_ReturnStatus status = BeginAtCurrentSnap(server, volume, &s);
  KOLMBTreeStats stats;
  if (status == TSK_OK) {
    KOLMPhysicalTxn txn;
    status =
        server->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status == TSK_OK) {
      status = s.curTree->GetStats(&txn, stats);
      txn.Commit(false);
    }
  }
  if (status == TSK_OK) {
    out << stats;
    out.flush();
  }
  return s.End(status);
}
