// KOLMEtcdDirectory: the cluster directory on etcd (v3), spoken through its
// HTTP/JSON gateway with libcurl. An entry of kind k for uuid u is the key
// `<prefix>/e/<k>/<u>`, its value the entry's bytes, its revision the key's
// mod_revision.
//
// Requests go to the member that last answered; a member that cannot be
// reached, does not answer within a quarter of the request time-out, or
// answers it has no leader, hands the request to the next one, round the
// list, until the request time-out (TSK_TIMEOUT). A request sent again may
// have been applied the first time: a put is the same twice, a create that
// finds its own entry succeeds, a delete may answer TSK_NOT_FOUND. Blocking
// transfers run on helper threads while the calling fiber waits. The lease's
// keep-alive and each watch have a thread of their own.
//
// Thread-safety: every call may come from any fiber or thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolm/manager/directory_service.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/thread.h"

class KOLMSettings;

class KOLMEtcdDirectory final : public KOLMDirectoryService {
 public:
  struct Config {
    std::vector<std::string> endpoints;  // base URLs, "http://host:port"
    std::string prefix = "/kolm";
    int64_t leaseTtlSec = 10;
    int64_t requestTimeoutMs = 2000;
    // TLS to the members: the CA to trust, this host's certificate and key.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
  };

  // From the settings directoryEndpoints (comma list; "host:port" gets
  // "http://", or "https://" with a CA file), directoryPrefix,
  // directoryLeaseTtlSec, directoryRequestTimeoutMs, directoryCaFile,
  // directoryCertFile, directoryKeyFile. TSK_NOT_FOUND when no endpoint is
  // set; TSK_BAD_PARAM (logged) for a value out of range.
  static TSK_ReturnStatus ConfigFromSettings(const KOLMSettings& settings, Config* config);

  // A client configured from the process settings; TSK_NOT_FOUND without
  // endpoints (discovery keeps its file then).
  static TSK_ReturnStatus FromProcessSettings(std::unique_ptr<KOLMEtcdDirectory>* directory);

  explicit KOLMEtcdDirectory(Config config);
  // Cancels the watches and stops the keep-alive; the lease, if any, is left
  // to run out.
  ~KOLMEtcdDirectory() override;

  TSK_ReturnStatus GrantLease() override;
  TSK_ReturnStatus RevokeLease() override;
  bool IsOn() const override;
  int64_t LeaseUnconfirmedMs() const override;
  int64_t LeaseTtlMs() const override;

  TSK_ReturnStatus Put(uint8_t kind, const ZARNUUID& uuid, const std::string& value, bool onLease,
                       int64_t* revision) override;
  TSK_ReturnStatus CreateIfAbsent(uint8_t kind, const ZARNUUID& uuid,
                                  const std::string& value) override;
  TSK_ReturnStatus Get(uint8_t kind, const ZARNUUID& uuid, KOLMDirectoryEntry* entry) override;
  TSK_ReturnStatus Delete(uint8_t kind, const ZARNUUID& uuid) override;
  TSK_ReturnStatus Range(uint8_t kind, std::vector<KOLMDirectoryEntry>* entries,
                         int64_t* revision) override;

  TSK_ReturnStatus Watch(uint8_t kind, int64_t fromRevision, KOLMDirectoryWatchCB cb,
                         uint64_t* id) override;
  void CancelWatch(uint64_t id) override;

  // The lease held (0: none).
  int64_t LeaseId() const { return lease_.load(); }
  const Config& GetConfig() const { return config_; }

 private:
  struct Watcher;

  // One request, on the calling thread: the reply body of a 2xx answer.
  // TSK_NOT_FOUND for a refusal with gRPC code 5, TSK_TIMEOUT when no member
  // answered in time, TSK_IO_ERROR (logged) for any other refusal or a
  // malformed reply.
  TSK_ReturnStatus Request(const char* path, const std::string& body, std::string* reply);
  TSK_ReturnStatus GetOnThread(uint8_t kind, const ZARNUUID& uuid, KOLMDirectoryEntry* entry);
  bool ToEntry(const std::string& key, KOLMDirectoryEntry* entry) const;
  void KeepAliveLoop(int64_t lease, int64_t ttlSec);
  void StopKeepAlive();
  void WatchLoop(Watcher* w);

  const Config config_;
  std::atomic<size_t> preferred_{0};

  KOLMMutex mutex_;  // the lease's thread and the watch table
  KOLMCond cond_;
  std::atomic<int64_t> lease_{0};
  std::atomic<int64_t> leaseTtlSec_{0};
  // Monotonic time (ns) at which the last confirmed keep-alive (or the
  // grant) was sent.
  std::atomic<int64_t> confirmedNs_{0};
  // The same, kept when the directory ends the lease (0: no lease).
  std::atomic<int64_t> lastConfirmedNs_{0};
  bool stopKeepAlive_ = false;
  std::unique_ptr<KOLMThread> keepAlive_;
  std::map<uint64_t, std::unique_ptr<Watcher>> watchers_;
  uint64_t nextWatchId_ = 1;
};
