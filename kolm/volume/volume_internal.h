// Pieces shared by the catalogue's source files: the UUID form of the
// "KOLMVOL: " lines, the invariant check, and the session and record scans
// every operation uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/trees/vol_snap_tree.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume.h"

// The 16 bytes of a UUID in order, for "KOLMVOL: " lines.
#define KOLM_UUID_FMT                                                                        \
  "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx" \
  "%02hhx%02hhx"
#define KOLM_UUID_ARGS(u)                                                                   \
  (u).b[0], (u).b[1], (u).b[2], (u).b[3], (u).b[4], (u).b[5], (u).b[6], (u).b[7], (u).b[8], \
      (u).b[9], (u).b[10], (u).b[11], (u).b[12], (u).b[13], (u).b[14], (u).b[15]

// Stops the process on a broken invariant of the catalogue.
#define KOLM_VOL_VERIFY(cond)                      \
  do {                                             \
    if (!(cond)) {                                 \
      Panic("VERIFY %s:%d\n", __FILE__, __LINE__); \
    }                                              \
  } while (0)

namespace kolmvol {

using SnapInfo = KOLMVolSnapTreeValSnapInfo;
using VolInfo = KOLMVolSnapTreeValVolInfo;

// The bytes of a UUID, for KOLM_UUID_ARGS.
struct UUIDBytes {
  explicit UUIDBytes(const ZARNUUID& uuid) { std::memcpy(b, uuid.words, sizeof b); }
  unsigned char b[16];
};

inline const char* St(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// Begins a session of `kind` on the server's logical log.
inline TSK_ReturnStatus Begin(KOLMVolContext* server, const KOLMVolume::SessionKind& kind,
                              KOLMLogical::Session* s) {
  return KOLMLogical::KOLMInitLogicalTxn(server->GetLLog(), kind.op, s, kind.bytes);
}

inline uint64_t CreateTimeNs(const KOLMTimeStamp& t) {
  const uint64_t seconds = static_cast<uint64_t>(t.secHigh) << 32 | t.secLow;
  return seconds * 1000000000ULL + t.nsec;
}

// Calls fn(info) for every snapshot record of the volume, in id order; the
// first failure of the scan or of fn ends it.
template <typename Fn>
TSK_ReturnStatus ForEachSnapshot(KOLMLogical::Session* s, const ZARNUUID& volume, Fn&& fn) {
  KOLMVolSnapTreeNS::SnapIterator it;
  TSK_ReturnStatus status = KOLMVolSnapTreeNS::VolSnapView(s).ScanSnapshots(volume, &it);
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMVolSnapInterval& cur = it.Current();
    if (cur.defined()) {
      SnapInfo info;
      status = SnapInfo::Decode(cur.value, &info);
      if (status == TSK_OK) {
        status = fn(info);
      }
    }
    if (status == TSK_OK) {
      status = it.AdvanceThroughUndefined();
    }
  }
  return status;
}

// Every volume record of the store, in UUID order.
TSK_ReturnStatus ScanVolumeRecords(KOLMLogical::Session* session, std::vector<VolInfo>* volumes);

// Oldest first: creation time, then UUID (the scan's order kept for ties).
void SortByAge(std::vector<VolInfo>* volumes);

// ResumePendingSnapshotDeletion over the given root undo tree: nothing
// (TSK_OK) without one or while it is not open.
TSK_ReturnStatus ResumeSnapshotDeletions(KOLMVolContext* server, KOLMRootUndoTree* undo);

}  // namespace kolmvol
