// KOLMAVScanner: the anti-virus scanner of a server whose parameter
// enableAVScan is set. It sends the regular files of the server's working
// volume to an ICAP server, stores each file's verdict in its anti-virus
// record, and judges every read of a user file by that record: only NOT
// INFECTED passes. A scan leaves one snapshot of the volume behind
// ("FullAVScan<n>" or "DiffAVScan<n>"), the base of the next difference scan;
// a new scanner takes the oldest such snapshot of its volume as its previous
// one and deletes the others, so that a restart neither loses nor piles them
// up.
//
// Scans run on the fiber of the command that starts them, one at a time,
// with up to icapConnections files in flight on fibers of the same manager;
// CheckStatusAndScan runs on the fibers of concurrent reads. Messages start
// with "AVSCANNER: ".
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/volume/icap_client.h"

class KOLMVolContext;

namespace KOLMLogical {
class Session;
}

class KOLMAVScanner {
 public:
  // A file a scan sends: its object, listed size and name.
  struct Candidate {
    uint64_t objId;
    uint64_t size;
    std::string name;
  };

  // Snapshot name prefixes of the two kinds of scan.
  static constexpr const char* kFullScanPrefix = "FullAVScan";
  static constexpr const char* kDiffScanPrefix = "DiffAVScan";

  // `waits`: the ICAP client's one-second waits for an answer. The scanner
  // is not attached to the server until Init.
  KOLMAVScanner(KOLMVolContext* server, ICAPServerConfig config,
                uint32_t waits = kICAPDefaultWaits);
  // Detaches the scanner when it is still the server's. Its snapshot stays:
  // the owner deletes it first (DeletePrevSnapshot) on a fiber.
  ~KOLMAVScanner();
  KOLMAVScanner(const KOLMAVScanner&) = delete;
  KOLMAVScanner& operator=(const KOLMAVScanner&) = delete;

  // Stores the server and makes the scanner the server's scanner.
  void Init(KOLMVolContext* server);
  // Files a scan sends at once, each on its own connection (at least 1).
  void SetConnections(uint32_t n) { connections_ = n == 0 ? 1 : n; }
  uint32_t connections() const { return connections_; }
  // Detaches the scanner from its server and clears the counters.
  void Stop();

  // Resets the queued and scanned counters and runs a full scan (fullScan,
  // or no previous scan snapshot) or a difference scan.
  // REQUIRES: called on a fiber, no session of the caller's open.
  TSK_ReturnStatus StartAVScan(bool fullScan);
  TSK_ReturnStatus FullScan();
  TSK_ReturnStatus DiffScan();

  // The read gate, in the reader's session: TSK_OK only for NOT INFECTED;
  // TSK_SCANNING for INIT, NOT SCANNED, INFECTED and a file without a
  // record; TSK_RETRY for SCAN IN PROGRESS while a scan runs in this
  // process (otherwise it is refused like NOT SCANNED). scanOnAccess scans a
  // file still in INIT first.
  TSK_ReturnStatus CheckStatusAndScan(KOLMLogical::Session* session, uint64_t objId, bool flag1,
                                      bool flag2, bool scanOnAccess);
  // The same judgement without a scanner object (none attached: no scan
  // runs).
  static TSK_ReturnStatus JudgeStatus(KOLMVolContext* server, KOLMLogical::Session* session,
                                      uint64_t objId, bool scanRunning);

  // Scans one file and stores its new status; *out (when given) receives it.
  TSK_ReturnStatus FileAVScan(uint64_t objId, uint64_t size, const std::string& name, bool flag1,
                              bool flag2, KOLMFileAVStatus* out);
  // One ICAP exchange for one file: *out becomes INFECTED or NOT INFECTED.
  TSK_ReturnStatus ICAPClientProcess(uint64_t objId, uint64_t size, const std::string& name,
                                     bool flag1, bool flag2, KOLMFileAVStatus* out);
  // Reads *length bytes at `offset` through the working-volume handle as a
  // scanner read; *length becomes the bytes read.
  TSK_ReturnStatus ReadFileData(uint64_t objId, uint64_t offset, uint64_t* length, uint8_t* buffer,
                                bool flag1, bool flag2);
  // The extension filter. A name without "." has no extension: with either
  // set filled it is not scanned (and counted as skipped).
  bool NeedToScanFile(const std::string& name);

  // Snapshots the working volume, points the working volume back at the live
  // one and writes the next snapshot id into object 6 as a scanner write.
  TSK_ReturnStatus CreateSnapshot(const std::string& name, uint64_t* snapId);
  // Deletes the previous scan snapshot to its end on the caller's fiber;
  // TSK_OK with none. The previous id is cleared once it is gone.
  TSK_ReturnStatus DeletePrevSnapshot();

  KOLMVolContext* GetServer() const { return server_; }
  const ICAPServerConfig& GetConfig() const { return config_; }
  // The snapshot the last completed scan took; 0 for none.
  uint64_t GetPrevSnapId() const { return prevSnapId_; }
  uint64_t NumQueued() const { return numQueued_; }
  uint64_t NumScanned() const { return numScanned_; }
  uint64_t NumSkipped() const { return numSkipped_; }
  uint64_t NumFullScans() const { return numFullScans_; }
  uint64_t NumDiffScans() const { return numDiffScans_; }
  // Whether a scan runs now.
  bool Scanning() const { return scansRunning_.load(std::memory_order_acquire) > 0; }
  // File-name extensions (with their leading ".") kept in or left out of a
  // scan; empty unless filled.
  std::set<std::string>& ExcludeSet() { return exclude_; }
  std::set<std::string>& IncludeSet() { return include_; }

 private:
  // Once per scanner, before its first scan: adopts the oldest scan
  // snapshot of the working volume and deletes the other ones.
  TSK_ReturnStatus AdoptScanSnapshots();
  // Scans the files, up to connections_ at once on fibers of the caller's
  // manager; the first failure stops the files not yet started and is
  // returned once the started ones have ended. `kind` names the scan in
  // the per-file line.
  TSK_ReturnStatus ScanFiles(const std::vector<Candidate>& files, const char* kind);
  // Deletes one snapshot of the working volume.
  TSK_ReturnStatus DeleteScanSnapshot(uint64_t snapId);
  // Stores `status` only while the record says SCAN IN PROGRESS (a write
  // since keeps its NOT SCANNED); *stored tells whether it did.
  TSK_ReturnStatus StoreVerdict(uint64_t objId, KOLMFileAVStatus status, bool* stored);

  KOLMVolContext* server_;  // not owned
  const ICAPServerConfig config_;
  const uint32_t waits_;
  uint32_t connections_ = kICAPDefaultConnections;
  bool adopted_ = false;
  ZARNUUID prevVolume_;  // the volume of prevSnapId_
  uint64_t prevSnapId_ = 0;
  uint64_t numQueued_ = 0;
  uint64_t numScanned_ = 0;
  uint64_t numSkipped_ = 0;
  uint64_t numFullScans_ = 0;
  uint64_t numDiffScans_ = 0;
  std::atomic<int> scansRunning_{0};
  std::set<std::string> exclude_;
  std::set<std::string> include_;
};
