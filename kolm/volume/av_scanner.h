// KOLMAVScanner: the anti-virus scanner of a server whose parameter
// enableAVScan is set, made by the server's Init and destroyed by its Stop.
// It is to send the regular files of the server's working volume to an ICAP
// server and keep one snapshot of its last scan as the base of the next one;
// its end deletes that snapshot.
//
// Stand-in until the ICAP client and the scans are built: the scanner holds
// its configuration, counters and extension sets, and StartAVScan refuses
// with TSK_NOT_SUPPORTED, so no scan snapshot is ever kept and there is
// nothing for its end to delete. Not thread-safe: one command runs a scan at
// a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/volume/icap_client.h"

class KOLMVolContext;

class KOLMAVScanner {
 public:
  KOLMAVScanner(KOLMVolContext* server, ICAPServerConfig config);
  // Deletes the previous scan snapshot when there is one.
  ~KOLMAVScanner();
  KOLMAVScanner(const KOLMAVScanner&) = delete;
  KOLMAVScanner& operator=(const KOLMAVScanner&) = delete;

  // Resets the counts of files queued and scanned, then would run a full scan
  // (fullScan, or no previous scan snapshot) or a difference scan; here
  // TSK_NOT_SUPPORTED, logged.
  TSK_ReturnStatus StartAVScan(bool fullScan);
  // Deletes the previous scan snapshot; TSK_OK with none.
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
  // File-name extensions (with their leading ".") left out of or kept in a
  // scan; empty unless filled.
  std::set<std::string>& ExcludeSet() { return exclude_; }
  std::set<std::string>& IncludeSet() { return include_; }

 private:
  KOLMVolContext* const server_;  // not owned
  const ICAPServerConfig config_;
  uint64_t prevSnapId_ = 0;
  uint64_t numQueued_ = 0;
  uint64_t numScanned_ = 0;
  uint64_t numSkipped_ = 0;
  uint64_t numFullScans_ = 0;
  uint64_t numDiffScans_ = 0;
  std::set<std::string> exclude_;
  std::set<std::string> include_;
};
