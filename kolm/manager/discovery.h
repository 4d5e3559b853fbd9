// KOLMDiscovery: which volume stores exist, which host owns each store's
// root, where that host is reached, whether a store is available or the
// domain root; notifications when store entries, decommission markers or the
// cluster's format version change; registration of store roots and the
// publishing of decommission markers. The manager owns the one instance.
//
// Off the hypervisor host the facade keeps the discovery file "datastore.cfg"
// in the work directory: every root listed there is owned by this host,
// available and healthy, and notifications are made up here, synchronously
// on the caller's fiber. When the cluster directory is configured
// (directoryEndpoints), the directory-service client KOLMDiscoveryLODEX does
// the host's part; on the host without one Init fails with
// TSK_NOT_SUPPORTED and every host-side query answers the same.
//
// The file is never cached: each query reads it again. Changes are
// read-modify-write under an exclusive file lock on "<file>.lock", written to
// "<file>.tmp", flushed and renamed over the file, so a reader or a crash
// sees either the old file or the new one.
//
// A decommissioned root stays in the file, marked, until its data is deleted
// and the marker is withdrawn: it is still owned here (FindObjectOwner,
// ObjectIsKOLM, IsDecommissioned answer for it) but neither enumerated, nor
// the root store, nor available, so no server is started for it.
//
// Thread-safety: no lock around the file beyond the file lock; callers
// serialise their changes (format and delete of one process). The callback
// registrations take a short internal lock; callbacks run without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kolm/policy/zarn_directory.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMDirectoryService;
class KOLMDiscoveryLODEX;
class KOLMManager;
struct KOLMParam;

// The directory service's entry header, as handed to every discovery
// callback. Only the fields below are read or filled here.
//
//   bytes   field
//   0-15    uuid: the object the entry describes
//   16-31   owner: the host that owns the entry (all zero: none)
//   32-39   revision, u64
//   40      entry kind in the low 7 bits (the top bit is not used here)
//   41      flags; 0x02 healthy
//   42-59   not used here
//   60-63   payload length in bytes, u32
//   64 on   payload (a binary expression), absent from a bare header
struct LODEXEntryHeader {
  ZARNUUID uuid;
  ZARNUUID owner;
  uint64_t revision = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint8_t reserved[18] = {};
  uint32_t payloadLen = 0;

  uint8_t Kind() const { return type & 0x7f; }
  bool IsHealthy() const { return (flags & 0x02) != 0; }
};
static_assert(sizeof(LODEXEntryHeader) == 64);
static_assert(offsetof(LODEXEntryHeader, owner) == 16);
static_assert(offsetof(LODEXEntryHeader, revision) == 32);
static_assert(offsetof(LODEXEntryHeader, type) == 40);
static_assert(offsetof(LODEXEntryHeader, flags) == 41);
static_assert(offsetof(LODEXEntryHeader, payloadLen) == 60);

constexpr uint8_t LODEXEntryFlagHealthy = 0x02;
// The entry kinds discovery subscribes to.
constexpr uint8_t LODEXEntryKind_KOLM = 44;
constexpr uint8_t LODEXEntryKind_KOLMDecommissioned = 48;
constexpr uint8_t LODEXEntryKind_ZARNFormatVersion = 58;

// A directory query (64 bytes, zero unless set).
//
//   bytes   field
//   0-15    owner to match
//   16-31   entry uuid to match
//   32-47   cluster uuid (zero here)
//   48-55   not used
//   56      entry kind
//   57      match flags: 0x09 by uuid, 0x0a by owner, 0x0b every entry
//   58-63   not used
using LODEXQuery = ZarnDirQuery;  // the same 64 bytes as the capacity helpers send

constexpr uint8_t LODEXQueryMatchAll = 0x0b;

// A notification: the registration's data, the entry (null, then `entryLen`
// 0), its length in bytes and what happened: 0 the entry exists (appeared,
// changed, or a full re-read); TSK_NOT_FOUND it was removed (the last known
// entry); TSK_SUBSCRIBED (0x0bad002f) the subscription is enabled and
// TSK_CLOSED (0x0bad0030) disabled (no entry); any other, a directory-service
// error. The returned status is ignored. A registration is the pair
// (function, data); registering a new pair of a kind replaces the old one.
using KOLMDiscoveryCB = TSK_ReturnStatus (*)(void* data, const LODEXEntryHeader* entry,
                                             uint32_t entryLen, TSK_ReturnStatus status);
// Told the address text of a network interface that went down.
using KOLMNetIfDownCB = std::function<void(const std::string& ipAddress)>;

// The contents of a discovery file.
//
//   key                            value
//   numDatastores                  number of listed roots (always written)
//   datastore.<i>.uuid             UUID text of root i, i = 0 .. numDatastores-1
//   datastore.<i>.decommissioned   "1" while root i waits for its deletion
//   domainroot                     UUID text of the domain root (only when set)
//
// One "key=value" per line, as the settings files are. A malformed UUID text
// reads as the zero UUID.
struct KOLMDatastoreConfig {
  std::vector<ZARNUUID> roots;        // in file order
  std::set<ZARNUUID> decommissioned;  // marked roots, each also in `roots`
  ZARNUUID domainRoot;                // zero: none

  bool IsListed(const ZARNUUID& root) const;
  bool IsDecommissioned(const ZARNUUID& root) const { return decommissioned.count(root) != 0; }
  friend bool operator==(const KOLMDatastoreConfig&, const KOLMDatastoreConfig&) = default;
};

class KOLMDiscovery {
 public:
  static constexpr const char* kFileName = "datastore.cfg";

  KOLMDiscovery();
  virtual ~KOLMDiscovery();
  KOLMDiscovery(const KOLMDiscovery&) = delete;
  KOLMDiscovery& operator=(const KOLMDiscovery&) = delete;

  // ---- life ----
  // Remembers the manager, prepares the three subscription queries and
  // decides on-host or not (the manager's onHost, or a configured
  // directory). With the directory its client's Init (which waits until the
  // directory is on); off the host InitLinux with the manager's parameters;
  // on the host without a directory TSK_NOT_SUPPORTED.
  // On success logs "DISCO: selfUUID: <uuid>".
  virtual TSK_ReturnStatus Init(KOLMManager* manager);
  // Init on the given directory instead of the configured one.
  TSK_ReturnStatus InitWithDirectory(KOLMManager* manager,
                                     std::unique_ptr<KOLMDirectoryService> directory);
  // The file path from the work directory (`dir`/datastore.cfg) and a new
  // random selfUUID. Never fails.
  TSK_ReturnStatus InitLinux(const KOLMParam& params);
  // With the directory: ends its client. Off the host nothing; callbacks
  // stay registered until unregistered.
  virtual void Exit();

  // ---- notification registration ----
  // Store entries (kind 44): the callback is called with TSK_SUBSCRIBED,
  // then once per listed root that is not decommissioned, in file order,
  // with status 0; returns that publication's status.
  virtual TSK_ReturnStatus RegisterKOLMCB(KOLMDiscoveryCB cb, void* data);
  // Calls `cb` with TSK_CLOSED and drops the registration.
  virtual TSK_ReturnStatus UnregisterKOLMCB(KOLMDiscoveryCB cb, void* data);
  // Decommission markers (kind 48): TSK_SUBSCRIBED, then a marker (status 0)
  // for every root still waiting for its deletion, in file order, so that a
  // restarted daemon finishes what an earlier one began.
  virtual TSK_ReturnStatus RegisterKOLMDecomCB(KOLMDiscoveryCB cb, void* data);
  virtual TSK_ReturnStatus UnregisterKOLMDecomCB(KOLMDiscoveryCB cb, void* data);
  // The format version (kind 58): off the host nothing, 0.
  virtual TSK_ReturnStatus RegisterKOLMUpgradeCB(KOLMDiscoveryCB cb, void* data);
  virtual TSK_ReturnStatus UnregisterKOLMUpgradeCB(KOLMDiscoveryCB cb, void* data);
  // A failed network interface: off the host never called.
  virtual void RegisterNetIfDownCB(KOLMNetIfDownCB fn);
  virtual void UnregisterNetIfDownCB();

  // ---- queries ----
  // Off the host 0 with *version unchanged.
  virtual TSK_ReturnStatus GetZARNFormatVersion(int* version);
  // A listed root (decommissioned or not): selfUUID, 0; else TSK_NOT_FOUND
  // (*owner untouched).
  virtual TSK_ReturnStatus FindObjectOwner(const ZARNUUID& object, ZARNUUID* owner);
  // A listed root: "127.0.0.1", 0; else TSK_NOT_FOUND. With the directory:
  // "127.0.0.1" for a store this host owns, else the owner's address
  // (FindNodeAddress).
  virtual TSK_ReturnStatus FindOwnerAddress(const ZARNUUID& object, std::string* address);
  // "localhost" off the host.
  virtual std::string GetNodeHostname(const ZARNUUID& node);
  // The TLS certificate thumbprints of the cluster's live hosts (with the
  // directory only; else TSK_NOT_SUPPORTED).
  TSK_ReturnStatus NodeThumbprints(std::set<std::string>* thumbprints);
  // The directory-service client (null without the directory).
  KOLMDiscoveryLODEX* Lodex() const { return lodex_.get(); }
  // 0 for a listed root, else TSK_NOT_FOUND.
  virtual TSK_ReturnStatus ObjectIsKOLM(const ZARNUUID& object);
  // The first listed root that is not decommissioned; *root zero and
  // TSK_NOT_FOUND when none, the load's failure when the file is bad.
  virtual TSK_ReturnStatus FindRootMCS(ZARNUUID* root);
  // Always 0 off the host; *isRoot tells whether the file's domain root is
  // `object`.
  virtual TSK_ReturnStatus IsDomainRoot(const ZARNUUID& object, bool* isRoot);
  // Always 0 off the host; *avail: listed and not decommissioned.
  virtual TSK_ReturnStatus IsAvailable(const ZARNUUID& object, bool* avail);
  // 0 while the object is listed, TSK_NOT_FOUND once it is not.
  virtual TSK_ReturnStatus IsDecommissioned(const ZARNUUID& object);
  // The listed roots that are not decommissioned, in file order (the flag is
  // ignored off the host); on a bad file those read before the fault.
  virtual std::vector<ZARNUUID> EnumerateKOLMObjects(bool ownedOnly);

  // ---- changes ----
  // Lists `root` (once; a domain root becomes the file's "domainroot") and
  // on success announces it to the store-entry callback. The file's
  // failure is returned.
  virtual TSK_ReturnStatus RootMCSRegister(const ZARNUUID& root, bool domainRoot);
  // Marks a listed root decommissioned and announces the marker (status 0)
  // to the decommission callback. TSK_NOT_FOUND for an unlisted root (the
  // file untouched); a failed write is returned and nothing announced.
  virtual TSK_ReturnStatus RootMCSDecommissionPublish(const ZARNUUID& root);
  // Once the store's data is gone: drops the root from the file and
  // announces the marker's removal (TSK_NOT_FOUND) to the decommission
  // callback. TSK_NOT_FOUND for an unlisted root; a failed write is returned.
  // With the directory the store's root, state and owner entries go before
  // the marker, and the file's line too.
  virtual TSK_ReturnStatus RootMCSDecommissionUnpublish(const ZARNUUID& root);
  // Lists `root` in the discovery file of another directory (a dump).
  virtual TSK_ReturnStatus GenFileBackendConfigFile(const ZARNUUID& root, bool domainRoot,
                                                    const std::string& dir);

  // ---- the discovery file ----
  // TSK_NOT_FOUND when no file is at `path`; TSK_FAILURE when it cannot be
  // read or parsed or lacks a listed index (*config then holds the roots
  // read before the gap). The domain root is left as it was unless the file
  // names one.
  static TSK_ReturnStatus LoadDatastoreConfig(const std::string& path, KOLMDatastoreConfig* config);
  // The same on a file's text.
  static TSK_ReturnStatus ParseDatastoreConfig(const std::string& text,
                                               KOLMDatastoreConfig* config);
  // The file's text for `config`.
  static std::string FormatDatastoreConfig(const KOLMDatastoreConfig& config);
  // Writes the whole file: "<path>.tmp", fsync, rename over `path`, fsync of
  // the directory. TSK_FAILURE when any step fails (the old file stays).
  // REQUIRES: the caller holds the file lock of `path` (see LockDatastoreConfig).
  static TSK_ReturnStatus WriteDatastoreConfig(const std::string& path,
                                               const KOLMDatastoreConfig& config);
  // Read-modify-write of the file at `path` under its lock: `change` gets
  // what the file holds (empty when there is none) and returns 0 to write
  // it back, anything else to leave the file as it is (that status is
  // returned). A bad file is never overwritten: its load status is returned.
  static TSK_ReturnStatus ChangeDatastoreConfig(
      const std::string& path, const std::function<TSK_ReturnStatus(KOLMDatastoreConfig*)>& change);
  // Called after the new text is written and flushed and before the rename
  // (crash tests); null: nothing.
  static void SetWriteHookForTest(void (*hook)());

  // Off-host operations on the process's own file (RootMCSRegisterLinux
  // also on another path).
  TSK_ReturnStatus RootMCSRegisterLinux(const ZARNUUID& root, bool domainRoot,
                                        const std::string& path);
  TSK_ReturnStatus RootMCSUnregisterLinux(const ZARNUUID& root);
  TSK_ReturnStatus RootMCSMarkDecommissionedLinux(const ZARNUUID& root);
  bool IsRootMCSLinux(const ZARNUUID& object);
  bool IsDomainRootLinux(const ZARNUUID& object);
  TSK_ReturnStatus FindRootMCSLinux(ZARNUUID* root);
  std::vector<ZARNUUID> ListKOLMObjects();
  TSK_ReturnStatus PublishAllKOLMEntries(TSK_ReturnStatus status);
  TSK_ReturnStatus PublishAllDecommissionedEntries(TSK_ReturnStatus status);
  // The made-up notifications: a 64-byte header (uuid `object`, revision 1,
  // healthy, no payload; kind 44 with owner selfUUID, or kind 48 with no
  // owner) to the registered callback, if any.
  void NotifyKOLMLinux(const ZARNUUID& object, TSK_ReturnStatus status);
  void NotifyKOLMDecommissionLinux(const ZARNUUID& object, TSK_ReturnStatus status);

  const std::string& DatastoreConfigPath() const { return path_; }
  bool OnHost() const { return onHost_; }

  // This host's UUID: off the host a new random one at every Init. Set by
  // Init only, read by anyone afterwards.
  ZARNUUID selfUUID;

 private:
  struct Registration {
    KOLMDiscoveryCB cb = nullptr;
    void* data = nullptr;
  };
  Registration Get(const Registration& r);
  void Call(const Registration& r, const LODEXEntryHeader* entry, TSK_ReturnStatus status);
  // Sets the slot, tells the callback it is subscribed and publishes what
  // it is to know; Unsubscribe tells it the subscription is closed.
  TSK_ReturnStatus Subscribe(Registration* slot, KOLMDiscoveryCB cb, void* data,
                             TSK_ReturnStatus (KOLMDiscovery::*publish)(TSK_ReturnStatus));
  TSK_ReturnStatus Unsubscribe(Registration* slot, KOLMDiscoveryCB cb, void* data);

  KOLMManager* manager_ = nullptr;
  bool onHost_ = false;
  std::string path_;
  // The subscription queries of the directory service (kinds 44, 48, 58).
  LODEXQuery kolmQuery_;
  LODEXQuery decomQuery_;
  LODEXQuery upgradeQuery_;

  // The cluster directory and its client, when configured.
  std::unique_ptr<KOLMDirectoryService> directory_;
  std::unique_ptr<KOLMDiscoveryLODEX> lodex_;

  KOLMMutex cbLock_;  // "disco-cb"
  // Under cbLock_.
  Registration kolmCB_;
  Registration decomCB_;
};
