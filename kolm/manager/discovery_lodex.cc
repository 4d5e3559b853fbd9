/*
 * Keeps this host's entries in the cluster directory, claims the stores its discovery file lists,
 * answers lookups from directory entries and turns directory changes into callbacks. The callbacks
 * given to the library merely queue status changes and subscription events; the loop fiber, or
 * Exit at the end, runs the handlers from that queue. A lost lease is the exception: it is acted
 * on inside the callback, to raise the write fence at once. A status of on starts the
 * subscriptions and releases the waiting Init. Exit ends both fibers before it gives up the
 * library handle. mutex_ guards registrations_, started_ and claimed_.
 */
#include "kolm/manager/discovery_lodex.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "kolm/manager/controller.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/policy/zarn_expr.h"
#include "kolm/runtime/cert_thumbprints.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/settings.h"
#include "kolm/storage/write_fence.h"

namespace {

// Init's wait: how often it looks at the exit flag, and how often it says
// it is still waiting.
constexpr int kWaitSliceMs = 100;
// Counted in slices: 100 slices of 100 ms make about 10 seconds between two messages.
constexpr int kWaitLogSlices = 100;
// GetNodeHostname's buffer: header and up to 200 payload bytes.
constexpr uint32_t kHostnameBufferSize = 264;

// Sets four fields and leaves the others at the type's defaults. UnregisterCB compares whole
// queries with memcmp, so a registration is found again only with a query that is equal in all its
// bytes.
LODEXQuery Query(uint8_t kind, uint8_t match, const ZARNUUID& uuid = ZARNUUID(),
                 const ZARNUUID& owner = ZARNUUID()) {
  LODEXQuery q;
  q.type = kind;
  q.matchFlags = match;
  q.uuid = uuid;
  q.owner = owner;
  return q;
}

// The pointer leads into `t`, so the KOLMUUIDText must outlive its use. The methods below
// therefore keep it in a named local when they log the same UUID more than once.
const char* U(const KOLMUUIDText& t) { return t.text; }

// A full entry of `kind` for `uuid` whose payload is `record`; freed with
// exprDefaultAlloc.
TSK_ReturnStatus MakeEntry(uint8_t kind, const ZARNUUID& uuid, const ZARNUUID& owner,
                           const ExprMshFieldDesc* fields, const char* name, const void* record,
                           LODEXEntryHeader** entry) {
  *entry = nullptr;
  // Marshalling takes two passes. This one has no buffer and only learns the length, so
  // TSK_BUFFER_TOO_SMALL is an expected answer here and not a failure.
  uint32_t length = 0;
  TSK_ReturnStatus status = ExprMsh_MshSingleStructure(fields, name, record, &length, nullptr);
  if (status != TSK_OK && status != TSK_BUFFER_TOO_SMALL) {
    return status;
  }
  // Header and payload share one block, because readers find the payload directly behind the
  // header. A payload of 40 bytes, for example, needs 64 + 40 = 104 bytes.
  auto* e = static_cast<LODEXEntryHeader*>(
      exprDefaultAlloc.allocateZeroed(exprDefaultAlloc.context, sizeof(LODEXEntryHeader) + length));
  if (e == nullptr) {
    return TSK_NO_MEMORY;
  }
  new (e) LODEXEntryHeader();
  // The second pass writes behind the header. `length` goes in as the room there and comes back as
  // the size used, which becomes payloadLen below.
  status =
      ExprMsh_MshSingleStructure(fields, name, record, &length, reinterpret_cast<uint8_t*>(e + 1));
  if (status != TSK_OK) {
    // The block is released here because the caller gets no pointer to it: *entry stays null on
    // failure, and FreeEntry accepts that.
    exprDefaultAlloc.free(exprDefaultAlloc.context, e);
    return status;
  }
  e->uuid = uuid;
  e->owner = owner;
  e->type = kind;
  e->flags = LODEXEntryFlagHealthy;
  e->payloadLen = length;
  *entry = e;
  return TSK_OK;
}

void FreeEntry(LODEXEntryHeader* e) {
  if (e != nullptr) {
    exprDefaultAlloc.free(exprDefaultAlloc.context, e);
  }
}

// Valid only for an entry whose payload was loaded with it. A bare header, as the lookups into a
// local LODEXEntryHeader fill it, has no payload bytes behind it even if its payloadLen is not
// zero.
const uint8_t* Payload(const LODEXEntryHeader* e) {
  return reinterpret_cast<const uint8_t*>(e + 1);
}

// A header and `payload` as one entry's bytes.
std::string EntryWith(const LODEXEntryHeader& h, const std::string& payload) {
  // Works on a copy, so the caller can go on using its header: PublishHost changes owner and kind
  // of the same one for a second entry. The length in `h` is ignored and taken from `payload`.
  LODEXEntryHeader copy = h;
  copy.payloadLen = static_cast<uint32_t>(payload.size());
  return std::string(reinterpret_cast<const char*>(&copy), sizeof(copy)) + payload;
}

// The record as a structure's bytes ("" when it cannot be marshalled).
std::string Marshal(const ExprMshFieldDesc* fields, const char* name, const void* record) {
  uint32_t length = 1024;  // room for any record here: one pass
  std::string out(length, '\0');
  if (ExprMsh_MshSingleStructure(fields, name, record, &length,
                                 reinterpret_cast<uint8_t*>(out.data())) != TSK_OK) {
    return std::string();
  }
  // Cuts the 1024 bytes of room down to what was written; EntryWith takes payloadLen from this
  // size.
  out.resize(length);
  return out;
}

// The SHA-1 thumbprint of the certificate this host shows its TLS peers
// (setting kolmTLSCert); "" when it has none.
std::string OwnThumbprint() {
  std::string path;
  // A host without the setting is an ordinary case and gets no warning, unlike a certificate that
  // is named but cannot be opened or read.
  if (!KOLMSettings_Get()->GetString("kolmTLSCert", &path) || path.empty()) {
    return std::string();
  }
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    Warning("DISCO: certificate %s: %s\n", path.c_str(), strerror(errno));
    return std::string();
  }
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  std::string thumbprint;
  if (cert == nullptr || !KOLMCertThumbprints::ComputeCertThumbprint(cert, &thumbprint)) {
    Warning("DISCO: certificate %s: no thumbprint\n", path.c_str());
    thumbprint.clear();
  }
  // X509_free accepts null, so the path on which the PEM read failed needs no branch of its own.
  X509_free(cert);
  return thumbprint;
}

// The healthFlags of the entry's uuid's health entry.
TSK_ReturnStatus HealthFlags(KOLMLodex* handle, const ZARNUUID& uuid, uint32_t* flags) {
  // Writes *flags only when both the lookup and the unmarshalling succeed. The callers preset
  // their variable to 0 and look at the status before they use it.
  LODEXEntryHeader* e = nullptr;
  TSK_ReturnStatus status = LODEX_FindFullEntryByQuery(
      handle, Query(LODEXEntryKind_HealthStatus, LODEXQueryMatchByUuid, uuid), 0,
      &exprDefaultAlloc, &e);
  if (status != TSK_OK) {
    return status;
  }
  ZarnHealthStatus rec{};
  status = ExprMsh_UmshSingleStructure(&exprDefaultAlloc, zarnHealthStatusFields, Payload(e),
                                       e->payloadLen, "LodexHealthStatusEntry", &rec);
  FreeEntry(e);
  if (status == TSK_OK) {
    *flags = rec.healthFlags;
  }
  return status;
}

}  // namespace

TSK_ReturnStatus KOLMDiscoveryLODEXHealthCB(void* data, const LODEXEntryHeader* entry, uint32_t,
                                            TSK_ReturnStatus status) {
  auto* client = static_cast<KOLMDiscoveryLODEX*>(data);
  // A removed entry is passed on as well, with its last known contents. That does no harm, since
  // ProcessHealthStatus reads the health entry again and returns when it is no longer found.
  if (status == TSK_OK || status == TSK_NOT_FOUND) {
    if (entry != nullptr) {
      client->ProcessHealthStatus(entry);
    }
  } else if (status != TSK_SUBSCRIBED && status != TSK_CLOSED) {
    Warning("DISCO: HEALTH_STATUS subscription returned: %s\n", TSK_ReturnStatusToString(status));
  }
  return TSK_OK;
}

namespace {
TSK_ReturnStatus MembershipCB(void* data, const LODEXEntryHeader* entry, uint32_t,
                              TSK_ReturnStatus status) {
  // The entry serves only as a sign that the membership changed. TrackClusterFunc reads the
  // current one itself, so several queued changes may each see the same, newest membership.
  if (status == TSK_OK && entry != nullptr && entry->IsHealthy()) {
    static_cast<KOLMDiscoveryLODEX*>(data)->TrackClusterFunc();
  }
  return TSK_OK;
}
// Calls the client directly and not through the queue, so the fence does not wait for handlers
// that are queued ahead.
void LeaseLostThunk(void* data) { static_cast<KOLMDiscoveryLODEX*>(data)->LeaseLost(); }
}  // namespace

// `data` is the registration record, not the client, and queued events keep pointing to it. That
// is why a subscribed record may not be deleted before its TSK_CLOSED has been handled.
TSK_ReturnStatus KOLMDiscoveryLODEXGenericThunkCB(void* data, const LODEXEntryHeader* entry,
                                                  uint32_t length, TSK_ReturnStatus status) {
  auto* r = static_cast<KOLMDiscoveryLODEX::KOLMDiscoLodexCB*>(data);
  r->client->EnqueueEntry(r, entry, length, status);
  return TSK_OK;
}

void KOLMDiscoveryEnqueueLODEXStatusUpdateForCluster(void* data, LODEXStatusFlags flags,
                                                     const ZARNUUID& cluster) {
  static_cast<KOLMDiscoveryLODEX*>(data)->EnqueueStatus(flags, cluster);
}

KOLMDiscoveryLODEX::KOLMDiscoveryLODEX(KOLMManager* manager, KOLMDirectoryService* directory)
    : manager_(manager), directory_(directory) {
  mutex_.SetName("disco-lodex");
  proactiveMutex_.SetName("proactive-handler");
  // Both queries are kept as members because unregistering needs the same bytes as registering.
  // GetClusterInfo uses clusterQuery_ for its lookup too.
  healthQuery_ = Query(LODEXEntryKind_HealthStatus, LODEXQueryMatchAll);
  clusterQuery_ = Query(LODEXEntryKind_Membership, LODEXQueryMatchAll);
}

KOLMDiscoveryLODEX::~KOLMDiscoveryLODEX() { Exit(); }

// ---- life ----

TSK_ReturnStatus KOLMDiscoveryLODEX::Init(ZARNUUID* self) {
  // The state of an earlier run is reset first, so that Init can follow an Exit on the same
  // object.
  loopFiber_ = nullptr;
  {
    KOLMMutexGuard g(mutex_);
    started_ = false;
  }
  exit_ = false;
  handle_ = nullptr;
  efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd_ < 0) {
    return KOLMWrapErrno(errno);
  }
  // This random UUID is only what the library is started with. The identity used for owners and
  // claims is read back with LODEX_GetSelfUUID once the directory is on.
  ZARNUUID fresh;
  KOLMUUIDGen(&fresh);
  TSK_ReturnStatus status = LODEX_InitializeWithEventFD(directory_, fresh, efd_, &handle_);
  if (status != TSK_OK) {
    Log("DISCO: failed to initialize lodex: %s\n", TSK_ReturnStatusToString(status));
    // Exit returns at once unless this is set, and it is needed here to close the eventfd. No loop
    // fiber exists yet, so there is none to join.
    initialised_ = true;
    Exit();
    return status;
  }
  initialised_ = true;
  // Reading an eventfd returns its counter and sets it to zero, so several signals may arrive as
  // one wakeup. Nothing is lost by that, because the loop takes events until there are none left;
  // numEvents_ therefore counts wakeups, not directory events. EAGAIN means the counter was
  // already zero.
  KOLMFiber_RegisterEventCB(efd_, [this] {
    uint64_t n = 0;
    if (read(efd_, &n, sizeof(n)) != sizeof(n)) {
      const int e = errno;
      if (e != EAGAIN) {
        Warning("DISCO: Failed to read from efd: %s (%d)\n", strerror(e), e);
      }
    }
    numEvents_.fetch_add(1, std::memory_order_relaxed);
    baton_.Post();
  });
  // Both callbacks are in place before the loop fiber starts to process events, so the first
  // change to on, which ends the wait below, is not missed.
  LODEX_RegisterStatusCallbackForCluster(handle_, KOLMDiscoveryEnqueueLODEXStatusUpdateForCluster,
                                         this);
  LODEX_SetLeaseLostCallback(handle_, &LeaseLostThunk, this);
  loopFiber_ = KOLMFiber_CreateOn(
      -1, [this] { LODEXFiberLoop(); }, "disco-loop");

  LODEXStatusFlags flags = 0;
  // Decides only about the two warnings. The wait below depends on started_, which Start sets on
  // the loop fiber.
  const bool wasOff = LODEX_GetStatus(handle_, &flags) == TSK_OK && (flags & 1) == 0;
  if (wasOff) {
    Warning("DISCO: LODEX off: waiting for membership..\n");
  }
  bool interrupted = false;
  {
    KOLMMutexGuard g(mutex_);
    int slices = 0;
    // StatusUpdate signals cond_ after Start has set started_. The wait is cut into slices because
    // an exit request does not signal cond_; it is noticed after at most about 100 ms.
    while (!started_) {
      if (slices % kWaitLogSlices == 0) {
        Log("DISCO: Waiting for lodex to start.\n");
      }
      if (manager_ != nullptr && manager_->ExitRequested()) {
        interrupted = true;
        break;
      }
      cond_.WaitForMSec(&mutex_, kWaitSliceMs);
      slices++;
    }
  }
  // Handled after the guard's scope has ended, because Exit takes mutex_ itself and would block on
  // it inside the loop above.
  if (interrupted) {
    Log("DISCO: exit requested while waiting for lodex.\n");
    Exit();
    return TSK_INTERRUPTED;
  }
  Log("DISCO: disco/lodex started.\n");
  if (wasOff) {
    Warning("DISCO: LODEX now on.\n");
  }
  status = LODEX_GetSelfUUID(handle_, &selfUUID_);
  if (status != TSK_OK) {
    Log("DISCO: failed get self uuid: %s\n", TSK_ReturnStatusToString(status));
    Exit();
    return status;
  }
  *self = selfUUID_;
  // From here on peers can find this host and its stores. Neither call reports a failure to Init:
  // both log and go on, so a host with an unpublished entry still starts.
  PublishHost();
  ClaimListedObjects();
  // Trackers run in the daemon alone, and the one for failed interfaces only in the proxy role. A
  // failure to start either is logged and does not make Init fail.
  if (manager_ != nullptr && manager_->IsDaemon()) {
    status = TrackClusterStart();
    if (status != TSK_OK) {
      Log("DISCO: failed to track the SUB_CLUSTER_MEMBERSHIP entry: %s\n",
          TSK_ReturnStatusToString(status));
    }
    if (manager_->proxyRole && (status = TrackNetIfDownStart()) != TSK_OK) {
      Log("DISCO: failed to track netIfDown notifications: %s\n",
          TSK_ReturnStatusToString(status));
    }
  }
  Log("DISCO: disco/lodex: lodexEfd=%d selfUUID=%s\n", efd_, KOLMUUIDText(selfUUID_).text);
  return TSK_OK;
}

// This host's node, host-name, interface and health entries, on its lease.
void KOLMDiscoveryLODEX::PublishHost() {
  // The entries are independent: a failed node or host-name entry is logged and the next one is
  // still tried. Init calls this once, and RenewAfterFence calls it again after a lost lease.
  LODEXEntryHeader node;
  node.uuid = selfUUID_;
  node.owner = selfUUID_;
  node.type = LODEXEntryKind_Node;
  node.flags = LODEXEntryFlagHealthy;
  std::string thumbprint = OwnThumbprint();
  LodexHostNodeEntry nodeRec{};
  // The record borrows the string's buffer, so `thumbprint` has to live until Marshal has copied
  // the text. `name` is borrowed in the same way further down.
  nodeRec.certThumbprint = thumbprint.data();
  std::string bytes =
      EntryWith(node, Marshal(lodexHostNodeEntryFields, "LodexNodeEntry", &nodeRec));
  TSK_ReturnStatus status =
      LODEX_AddEntry(handle_, reinterpret_cast<const LODEXEntryHeader*>(bytes.data()), 0, 0);
  if (status != TSK_OK) {
    Warning("DISCO: failed to publish the NODE entry: %s\n", TSK_ReturnStatusToString(status));
  }
  std::string name = KOLMSettings_Get()->GetString("hostName", "");
  if (name.empty()) {
    // The buffer is zeroed and its last byte is withheld from gethostname, so the text ends with a
    // zero even when a long name is cut.
    char buf[256] = {};
    gethostname(buf, sizeof(buf) - 1);
    name = buf;
  }
  LodexHostnameEntry rec{name.data()};
  LODEXEntryHeader* e = nullptr;
  status = MakeEntry(LODEXEntryKind_Hostname, selfUUID_, selfUUID_, lodexHostnameEntryFields,
                     "LodexHostnameEntry", &rec, &e);
  if (status == TSK_OK) {
    status = LODEX_AddEntry(handle_, e, 0, 0);
  }
  if (status != TSK_OK) {
    Warning("DISCO: failed to publish the HOSTNAME entry: %s\n", TSK_ReturnStatusToString(status));
  }
  FreeEntry(e);

  // The interface the other hosts reach this one at, and its health.
  const std::string address = KOLMSettings_Get()->GetString("hostAddress", "");
  if (address.empty()) {
    Log("DISCO: no hostAddress: no NET_INTERFACE entry published\n");
    return;
  }
  ZarnNetInterfaceEntry netif{};
  netif.networkType.networkType = ZARN_NET_TYPE_IPV4;
  ZarnIPEntry& ip = netif.numIpAddresses.ipAddresses[0];
  // inet_pton returns 1 only for a well-formed address of the given family, so IPv4 is tried
  // first, then IPv6. isIPv6 records which one matched, and GetAddressStr chooses the family by it
  // when it turns the bytes back into text. networkType stays the same for both, being the one
  // value GetNetInterface accepts.
  if (inet_pton(AF_INET, address.c_str(), ip.addr) == 1) {
    ip.isIPv6 = 0;
  } else if (inet_pton(AF_INET6, address.c_str(), ip.addr) == 1) {
    ip.isIPv6 = 1;
  } else {
    Warning("DISCO: hostAddress '%s' is no IP address: no NET_INTERFACE entry published\n",
            address.c_str());
    return;
  }
  netif.numIpAddresses.numIpAddresses = 1;
  // Bit 0 has to be set: FindAllNetIf leaves out interfaces without it, and peers would then find
  // no address for this host.
  netif.trafficTypeMask = 1;
  // A new UUID is drawn at each publication, also after a renewed lease. An interface is therefore
  // found through its owner, as FindAllNetIf does, and its UUID is not a lasting name.
  ZARNUUID netifUUID;
  KOLMUUIDGen(&netifUUID);
  LODEXEntryHeader h;
  h.uuid = netifUUID;
  h.owner = selfUUID_;
  h.type = LODEXEntryKind_NetInterface;
  h.flags = LODEXEntryFlagHealthy;
  bytes = EntryWith(h, Marshal(zarnNetInterfaceEntryFields, "LodexNetInterfaceEntry", &netif));
  status = LODEX_AddEntry(handle_, reinterpret_cast<const LODEXEntryHeader*>(bytes.data()), 0, 0);
  if (status == TSK_OK) {
    // The health entry carries the interface's UUID, which is how GetNetInterfaceHealth finds it.
    // It has no owner, because ProcessHealthStatus ignores health entries that have one. The
    // zeroed record says healthFlags 0, that is healthy; without this entry KOLMDiscoNetIf::Init
    // fails and the address is not used.
    ZarnHealthStatus health{};
    h.owner = ZARNUUID();
    h.type = LODEXEntryKind_HealthStatus;
    bytes = EntryWith(h, Marshal(zarnHealthStatusFields, "LodexHealthStatusEntry", &health));
    status =
        LODEX_AddEntry(handle_, reinterpret_cast<const LODEXEntryHeader*>(bytes.data()), 0, 0);
  }
  if (status != TSK_OK) {
    Warning("DISCO: failed to publish the NET_INTERFACE entry: %s\n",
            TSK_ReturnStatusToString(status));
  }
}

void KOLMDiscoveryLODEX::Exit() {
  // Makes a second call harmless, such as the destructor's after an explicit Exit or after an Init
  // that already cleaned up.
  if (!initialised_) {
    return;
  }
  Log("DISCO: Deinitializing disco/lodex.\n");
  // The trackers are unregistered while the loop fiber still runs, so that the closing of their
  // subscriptions can still be handled.
  if (trackingNetIf_) {
    TrackNetIfDownStop();
  }
  if (trackingCluster_) {
    TrackClusterStop();
  }
  if (handle_ != nullptr) {
    LODEX_SetLeaseLostCallback(handle_, nullptr, nullptr);
    LODEX_DeregisterStatusCallbackForCluster(handle_,
                                             KOLMDiscoveryEnqueueLODEXStatusUpdateForCluster, this);
  }
  if (efd_ >= 0) {
    // The flag is set before the post: the loop wakes, handles what is left and then sees exit_.
    // Without the post it could go on sleeping on the baton and Join would not return.
    exit_ = true;
    baton_.Post();
    if (loopFiber_ != nullptr) {
      loopFiber_->Join();
      loopFiber_ = nullptr;
    }
    Log("DISCO: numLodexEvents=%ld\n", static_cast<long>(numEvents_.load()));
    if (handle_ != nullptr) {
      KOLMFiber_UnregisterEventCB(efd_);
      // What was queued runs while the library still answers its lookups.
      LODEXInvokeHandlers();
    }
    // Comes after the last handlers, since a queued status change among them may have called Start
    // and created the scan fiber again. It comes before LODEX_Deinitialize because that fiber uses
    // handle_.
    Stop();
    if (handle_ != nullptr) {
      LODEX_Deinitialize(handle_);
      handle_ = nullptr;
    }
    close(efd_);
    efd_ = -1;
  }
  // Events hold raw pointers to registrations, so they are dropped first. Clearing the list also
  // frees records whose TSK_CLOSED never came.
  pending_.clear();
  {
    KOLMMutexGuard g(mutex_);
    registrations_.clear();
  }
  initialised_ = false;
}

// ---- registrations ----

TSK_ReturnStatus KOLMDiscoveryLODEX::RegisterCB(const LODEXQuery& query, KOLMDiscoveryCB callback,
                                                void* data) {
  // Registering works before the directory is on: the record is then only stored, and Start
  // subscribes it. The status is TSK_OK even when the subscription fails; such a record stays
  // wanted but not subscribed, so a later Start, after a change to off and on, tries it again.
  KOLMMutexGuard g(mutex_);
  auto r = std::make_unique<KOLMDiscoLodexCB>();
  r->query = query;
  r->callback = callback;
  r->data = data;
  r->wanted = true;
  r->client = this;
  // The list owns the record through a unique_ptr, so its address stays the same while other
  // records come and go. The library gets this address as callback data.
  KOLMDiscoLodexCB* raw = r.get();
  registrations_.push_back(std::move(r));
  if (started_ && handle_ != nullptr) {
    TSK_ReturnStatus status =
        LODEX_Subscribe(handle_, raw->query, KOLMDiscoveryLODEXGenericThunkCB, raw);
    raw->subscribed = status == TSK_OK;
    if (status != TSK_OK) {
      Warning("DISCO: Failed to register lodex CB: %s\n", TSK_ReturnStatusToString(status));
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::UnregisterCB(const LODEXQuery& query, KOLMDiscoveryCB callback,
                                                  void* data) {
  KOLMMutexGuard g(mutex_);
  for (auto& r : registrations_) {
    // A record already unregistered is no longer wanted and does not match, so a second call for
    // the same registration ends in TSK_FAILURE.
    if (r->wanted && r->callback == callback && r->data == data &&
        memcmp(&r->query, &query, sizeof(query)) == 0) {
      r->wanted = false;
      // A subscribed record has to outlive this call, because queued events may still point to it;
      // GenericThunkCB deletes it after TSK_CLOSED. Until then the callback can still be called,
      // so the caller's `data` must stay valid that long. A record without a subscription is
      // deleted here.
      if (r->subscribed) {
        LODEX_Unsubscribe(handle_, r->query, KOLMDiscoveryLODEXGenericThunkCB, r.get());
      } else {
        DeleteLODEXCBEntry(r.get());
      }
      return TSK_OK;
    }
  }
  return TSK_FAILURE;
}

void KOLMDiscoveryLODEX::SetNetIfDownFn(KOLMNetIfDownCB fn) { netIfDown_ = std::move(fn); }

// REQUIRES: mutex_ held.
void KOLMDiscoveryLODEX::DeleteLODEXCBEntry(KOLMDiscoLodexCB* registration) {
  // Destroys the record, so the caller may not touch the pointer afterwards.
  registrations_.remove_if([registration](const std::unique_ptr<KOLMDiscoLodexCB>& r) {
    return r.get() == registration;
  });
}

size_t KOLMDiscoveryLODEX::NumRegistrations() {
  KOLMMutexGuard g(mutex_);
  return registrations_.size();
}

bool KOLMDiscoveryLODEX::Started() {
  KOLMMutexGuard g(mutex_);
  return started_;
}

// ---- the loop ----

void KOLMDiscoveryLODEX::EnqueueStatus(LODEXStatusFlags flags, const ZARNUUID& cluster) {
  static const char* const kFn = "KOLMDiscoveryEnqueueLODEXStatusUpdateForCluster";
  if ((flags & LODEXStatusLeaseLost) != 0) {
    // Whatever the cluster: this host's claims are gone.
    cluster_ = ZARNUUID();
  } else if ((flags & LODEXStatusOn) == LODEXStatusOn) {
    // A status of on counts only for a cluster this host is a full member of. Clusters in which it
    // is a mere client, or whose node type is 1, are dropped. A failed client check drops the
    // change as well, while a failed node-type lookup lets it pass.
    bool client = false;
    TSK_ReturnStatus status = LODEX_IsClientNode(handle_, cluster, &client);
    if (status != TSK_OK) {
      Warning("DISCO: %s LODEX_IsClientNode %s fails with %s\n", kFn, KOLMUUIDText(cluster).text,
              TSK_ReturnStatusToString(status));
      return;
    }
    if (client) {
      Log("DISCO: %s Ignore LODEX status change for cluster %s\n", kFn, KOLMUUIDText(cluster).text);
      return;
    }
    uint32_t type = 0;
    if (LODEX_GetZarnNodeType(handle_, cluster, &type) == TSK_OK && type == 1) {
      Log("DISCO: %s Ignore LODEX status change on witness node with subClusterUuid %s\n", kFn,
          KOLMUUIDText(cluster).text);
      return;
    }
    // Remembers the cluster last reported on, so that an off for another one is ignored below.
    // Example: on for X, on for Y, off for X: cluster_ is Y, so the off is dropped. An off for Y
    // then clears cluster_ and is queued.
    cluster_ = cluster;
  } else {
    if (cluster.IsNone() || !(cluster == cluster_)) {
      Log("DISCO: %s Ignore LODEX status change for cluster \n%s", kFn, KOLMUUIDText(cluster).text);
      return;
    }
    cluster_ = ZARNUUID();
  }
  PendingEvent ev;
  ev.isStatus = true;
  ev.flags = flags;
  pending_.push_back(std::move(ev));
}

void KOLMDiscoveryLODEX::EnqueueEntry(KOLMDiscoLodexCB* registration, const LODEXEntryHeader* entry,
                                      uint32_t length, TSK_ReturnStatus status) {
  PendingEvent ev;
  ev.registration = registration;
  // The bytes are copied because the handler runs later, when the library's callback has long
  // returned. A notification without an entry is kept as an empty string and reaches the handler
  // with length 0.
  if (entry != nullptr && length > 0) {
    ev.entry.assign(reinterpret_cast<const char*>(entry), length);
  }
  ev.status = status;
  pending_.push_back(std::move(ev));
}

void KOLMDiscoveryLODEX::LODEXFiberLoop() {
  Log("DISCO: disco/lodex: thunk fiber started.\n");
  for (;;) {
    // One event is asked for per call, and the loop repeats until TSK_WOULD_BLOCK says that none
    // is left. Only then do the handlers run, so a lookup made by a handler may show a newer state
    // than the event it was queued for.
    int count = 1;
    TSK_ReturnStatus status = LODEX_ProcessEvents(handle_, &count);
    if (status == TSK_OK) {
      continue;
    }
    if (status != TSK_WOULD_BLOCK) {
      Log("DISCO: LODEX_ProcessEvents: %s\n", TSK_ReturnStatusToString(status));
      continue;
    }
    LODEXInvokeHandlers();
    // Checked after the handlers and before the wait, so what was queued up to the exit request is
    // still delivered.
    if (exit_.load()) {
      break;
    }
    LODEXFiberWaitForEvent();
  }
  Log("DISCO: disco/lodex: thunk fiber stopped.\n");
}

void KOLMDiscoveryLODEX::LODEXFiberWaitForEvent() {
  // A post made before the wait begins is kept by the baton, so an event that arrives between the
  // last check and this line still wakes the loop.
  baton_.Wait();
  baton_.Reset();
}

void KOLMDiscoveryLODEX::LODEXInvokeHandlers() {
  while (!pending_.empty()) {
    // The event leaves the queue before its handler runs. A handler that causes new events can
    // thus append to pending_, and this loop picks them up too.
    PendingEvent ev = std::move(pending_.front());
    pending_.pop_front();
    if (ev.isStatus) {
      StatusUpdate(ev.flags);
    } else {
      GenericThunkCB(ev.registration, reinterpret_cast<const uint8_t*>(ev.entry.data()),
                     static_cast<uint32_t>(ev.entry.size()), ev.status);
    }
  }
}

void KOLMDiscoveryLODEX::StatusUpdate(LODEXStatusFlags flags) {
  if ((flags & LODEXStatusOn) == LODEXStatusOn) {
    Log("DISCO: LODEX turned o%s (0x%x).\n", "n", flags);
    // Start runs before the signal because Init tests started_ when it wakes. After a lost lease
    // the renewal follows as the last step, when the subscriptions are already back.
    Start();
    {
      KOLMMutexGuard g(mutex_);
      cond_.Signal(&mutex_);
    }
    if (leaseLostSeen_) {
      RenewAfterFence();
    }
  } else {
    Log("DISCO: LODEX turned o%s (0x%x).\n", "ff", flags);
    // The scan fiber is ended first, so it does not hand stores to the controller while servers
    // are being stopped. A plain off leaves the servers alone; only a lost lease stops them.
    Stop();
    if ((flags & LODEXStatusLeaseLost) != 0) {
      leaseLostSeen_ = true;
      StopServersAfterFence();
    }
  }
}

void KOLMDiscoveryLODEX::Start() {
  {
    KOLMMutexGuard g(mutex_);
    // A repeated on, for instance for a second cluster, changes nothing.
    if (started_) {
      return;
    }
    started_ = true;
    for (auto& r : registrations_) {
      // Stop does not touch the subscriptions, so after an off and on those still open are skipped
      // here. What is left are new records, those that failed before and those that received
      // TSK_CLOSED.
      if (r->wanted && !r->subscribed) {
        TSK_ReturnStatus status =
            LODEX_Subscribe(handle_, r->query, KOLMDiscoveryLODEXGenericThunkCB, r.get());
        if (status == TSK_OK) {
          r->subscribed = true;
        } else {
          Warning("DISCO: Failed to register lodex CB: %s\n", TSK_ReturnStatusToString(status));
        }
      }
    }
  }
  // The periodic scan runs only in a manager that is not bound to a single root store.
  if (manager_ != nullptr && manager_->rootUUID.IsNone() && proactiveFiber_ == nullptr) {
    proactiveFiber_ = KOLMFiber_CreateOn(
        -1, [this] { ProactiveHandler(); }, "disco-proactive-handler");
  }
}

void KOLMDiscoveryLODEX::Stop() {
  {
    KOLMMutexGuard g(mutex_);
    if (!started_) {
      return;
    }
    // Clearing the flag makes later registrations wait for the next Start. Subscriptions already
    // made are left as they are.
    started_ = false;
  }
  if (proactiveFiber_ != nullptr) {
    {
      // The flag is set and signalled under the scan's own lock, and the join comes after that
      // lock is released: the scan fiber needs it back to leave its wait. mutex_ is free by then
      // as well, since a claim in progress takes it.
      KOLMMutexGuard g(proactiveMutex_);
      proactiveStop_ = true;
      proactiveCond_.Signal(&proactiveMutex_);
    }
    proactiveFiber_->Join();
    proactiveFiber_ = nullptr;
  }
}

void KOLMDiscoveryLODEX::ProactiveHandler() {
  Log("DISCO: Proactive KOLM object event handler: start\n");
  KOLMMutexGuard g(proactiveMutex_);
  proactiveStop_ = false;
  for (;;) {
    // The lock is held during a scan and given up only inside the wait. A Stop that comes during a
    // scan thus waits for the end of that scan, and its flag is seen as soon as the wait returns.
    if (!proactiveStop_) {
      proactiveCond_.WaitForMSec(&proactiveMutex_, static_cast<int>(proactiveScanMs_.load()));
    }
    if (proactiveStop_) {
      break;
    }
    // Claims first, so that a store taken over in this round is already this host's when the
    // controller looks at the entries below.
    ClaimListedObjects();
    KOLMController* controller = manager_->controller.get();
    if (controller == nullptr) {
      continue;
    }
    // Hands the entries to the controller as if they had just been notified, which makes up for a
    // notification that was missed or could not be acted on. In the server role only this host's
    // own stores are offered.
    ForAllKOLMObj(manager_->serverRole, [controller](const LODEXEntryHeader* e) {
      controller->SubscriptionKOLMCB(e, TSK_OK, false);
    });
  }
  Log("DISCO: Proactive KOLM object event handler: exit\n");
}

std::string KOLMDiscoveryLODEX::KindName(const KOLMDiscoLodexCB* r) const {
  return LODEX_KindName(r->query.type & 0x7f);
}

void KOLMDiscoveryLODEX::GenericThunkCB(KOLMDiscoLodexCB* r, const uint8_t* entry, uint32_t length,
                                        TSK_ReturnStatus status) {
  const std::string kind = KindName(r);
  // Both statuses lead to a full read of the matching entries: at the start because nothing is
  // known yet, after an overflow because changes may have been lost. The callback sees the entries
  // one by one, not this status.
  if (status == TSK_SUBSCRIBED || status == TSK_END_OF_KEYSPACE) {
    Log("DISCO: lodex %s: subscription %s\n", kind.c_str(),
        status == TSK_SUBSCRIBED ? "enabled" : "overflow");
    if ((r->query.type & 0x7f) != LODEXEntryKind_KOLM) {
      LODEX_ForEachEntry(handle_, r->query, r->callback, r->data);
      return;
    }
    // The walk of a first read or a re-read: a store root it finds without an
    // owner lost its owner before the watch's revision, so no change of it
    // will come; claimed now, not at the next scan.
    struct Walk {
      KOLMDiscoLodexCB* r;
      std::vector<ZARNUUID> unowned;
    } walk{r, {}};
    LODEX_ForEachEntry(
        handle_, r->query,
        [](void* data, const LODEXEntryHeader* e, uint32_t length, TSK_ReturnStatus st) {
          auto* w = static_cast<Walk*>(data);
          // Unowned roots are only collected here and claimed after the walk, so the directory is
          // not changed while it is being walked. The callback's status is passed on unchanged, as
          // in a direct walk.
          if (e != nullptr && length >= sizeof(LODEXEntryHeader) && st == TSK_OK &&
              !e->IsHealthy()) {
            w->unowned.push_back(e->uuid);
          }
          return w->r->callback(w->r->data, e, length, st);
        },
        &walk);
    for (const ZARNUUID& root : walk.unowned) {
      ClaimListedObjects(&root);
    }
    return;
  }
  const auto* h = reinterpret_cast<const LODEXEntryHeader*>(entry);
  // Anything shorter than a header counts as no entry: the callback then gets null and length 0,
  // as its contract says.
  if (h != nullptr && length >= sizeof(LODEXEntryHeader)) {
    // Looked up for the log line alone; an empty name is no obstacle to the delivery.
    const std::string host = GetNodeHostname(h->owner);
    Log("DISCO: lodex %s uuid=%s owner=%s %s %srev=%lu: %s\n", kind.c_str(),
        KOLMUUIDText(h->uuid).text, KOLMUUIDText(h->owner).text, host.c_str(),
        h->IsHealthy() ? "" : "not-healthy ", static_cast<unsigned long>(h->revision),
        TSK_ReturnStatusToString(status));
  } else {
    h = nullptr;
    length = 0;
    Log("DISCO: lodex %s: %s\n", kind.c_str(), TSK_ReturnStatusToString(status));
  }
  // mutex_ is not held here, so a callback may itself register or unregister.
  r->callback(r->data, h, length, status);
  // A store root left without an owner (its owner's entry went with the
  // owner's lease): claimed now by a host that lists it, not at the next scan.
  if (h != nullptr && status == TSK_OK && h->Kind() == LODEXEntryKind_KOLM && !h->IsHealthy()) {
    ClaimListedObjects(&h->uuid);
  }
  // Has to be the last step, because deleting the record ends the life of `r`. A record that is
  // still wanted, closed by the directory and not by UnregisterCB, is kept for the next Start to
  // subscribe again.
  if (status == TSK_CLOSED) {
    Log("DISCO: lodex %s: subscription disabled\n", kind.c_str());
    KOLMMutexGuard g(mutex_);
    r->subscribed = false;
    if (!r->wanted) {
      DeleteLODEXCBEntry(r);
    }
  }
}

// ---- queries ----

TSK_ReturnStatus KOLMDiscoveryLODEX::ObjectExists(const ZARNUUID& uuid, uint8_t kind) {
  LODEXEntryHeader h;
  TSK_ReturnStatus status =
      LODEX_FindEntry(handle_, Query(kind, LODEXQueryMatchByUuid, uuid), 0, &h, sizeof(h));
  if (status != TSK_OK) {
    if (status != TSK_NOT_FOUND) {
      Log("DISCO: %s: Failed to find entry w/ type 0x%x: %s\n", KOLMUUIDText(uuid).text, kind,
          TSK_ReturnStatusToString(status));
    }
    return status;
  }
  // A decommission marker is published with its flags cleared, so its health says nothing and its
  // presence is enough. For the other kinds an unhealthy entry counts as absent.
  if (kind == LODEXEntryKind_KOLMDecommissioned || h.IsHealthy()) {
    return TSK_OK;
  }
  Log("DISCO: %s: %s entry unhealthy.\n", KOLMUUIDText(uuid).text, LODEX_KindName(kind).c_str());
  return TSK_NOT_FOUND;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::FindObjectOwner(const ZARNUUID& uuid, ZARNUUID* owner) {
  // The owner is read from the VORP_OBJECT entry, the one ClaimObject adds, and not from the
  // store's KOLM entry. *owner is left alone on failure.
  LODEXEntryHeader h;
  TSK_ReturnStatus status = LODEX_FindEntry(
      handle_, Query(LODEXEntryKind_VorpObject, LODEXQueryMatchByUuid, uuid), 0, &h, sizeof(h));
  if (status != TSK_OK) {
    Log("DISCO: %s: Failed to find VORP_OBJECT: %s\n", KOLMUUIDText(uuid).text,
        TSK_ReturnStatusToString(status));
    return status;
  }
  if (!h.IsHealthy()) {
    Log("DISCO: %s: VORP_OBJECT entry unhealthy.\n", KOLMUUIDText(uuid).text);
    return TSK_NOT_FOUND;
  }
  *owner = h.owner;
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::IsAvailable(const ZARNUUID& uuid, bool* avail) {
  *avail = false;
  LODEXEntryHeader* e = nullptr;
  TSK_ReturnStatus status = LODEX_FindFullEntryByQuery(
      handle_, Query(LODEXEntryKind_ConfigStatus, LODEXQueryMatchByUuid, uuid), 0,
      &exprDefaultAlloc, &e);
  const KOLMUUIDText t(uuid);
  if (status != TSK_OK) {
    Log("DISCO: %s: Failed to find CONFIG_STATUS entry: %s\n", U(t),
        TSK_ReturnStatusToString(status));
    return status;
  }
  // An unhealthy entry is an answer, namely "not available" with TSK_OK. A missing one returns the
  // lookup's status, so the caller can tell the two apart.
  if (!e->IsHealthy()) {
    Log("DISCO: %s: CONFIG_STATUS entry is unhealthy.\n", U(t));
    FreeEntry(e);
    return TSK_OK;
  }
  ZarnConfigurationPolicyState state{};
  status = ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyStateFields,
                                           Payload(e), e->payloadLen,
                                           "ZarnConfigurationPolicyState", &state);
  FreeEntry(e);
  if (status != TSK_OK) {
    Log("DISCO: %s: failed to unmarshal CONFIG_STATUS entry: %s\n", U(t),
        TSK_ReturnStatusToString(status));
    return status;
  }
  // Available means that bit 0 (data) and bit 1 (quorum) are both set; the higher bits are only
  // logged. A state of 3 or 19 (16 + 3, stale) gives 3 under the mask and is available, while 1
  // lacks the quorum and is not.
  const uint32_t s = state.state;
  ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyStateFields, &state);
  *avail = (s & 3) == 3;
  if (!*avail) {
    Log("DISCO: %s: unavailable -- configState: dataAvail=%u quorum=%u perfCompl=%u "
        "incomplete=%u stale=%u APD=%u PDL=%u\n",
        U(t), s & 1, (s >> 1) & 1, (s >> 2) & 1, (s >> 3) & 1, (s >> 4) & 1, (s >> 5) & 1,
        (s >> 6) & 1);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::IsDomainRoot(const ZARNUUID& uuid, bool* isRoot) {
  *isRoot = false;
  LODEXEntryHeader* e = nullptr;
  const KOLMUUIDText t(uuid);
  TSK_ReturnStatus status = LODEX_FindFullEntryByQuery(
      handle_, Query(LODEXEntryKind_KOLM, LODEXQueryMatchByUuid, uuid), 0, &exprDefaultAlloc, &e);
  if (status != TSK_OK) {
    Log("DISCO: %s: Failed to find KOLM entry: %s\n", U(t), TSK_ReturnStatusToString(status));
    return status;
  }
  if (!e->IsHealthy()) {
    Log("DISCO: %s: KOLM entry unhealthy.\n", U(t));
    FreeEntry(e);
    return TSK_NOT_FOUND;
  }
  // Bit 0 of the record's flags marks the domain root, as PublishRootMCS writes it. *isRoot was
  // set to false at the top and remains so on the failure paths.
  LodexKolmEntry rec{};
  status = ExprMsh_UmshSingleStructure(&exprDefaultAlloc, lodexKolmEntryFields, Payload(e),
                                       e->payloadLen, "LodexKolmEntry", &rec);
  FreeEntry(e);
  if (status != TSK_OK) {
    Log("DISCO: %s: Failed to unmarshal KOLM entry: %s\n", U(t), TSK_ReturnStatusToString(status));
    return status;
  }
  *isRoot = (rec.flags & 1) != 0;
  return TSK_OK;
}

namespace {
struct FirstRoot {
  ZARNUUID* root;
};
TSK_ReturnStatus TakeFirstRoot(void* data, const LODEXEntryHeader* entry, uint32_t,
                               TSK_ReturnStatus) {
  *static_cast<FirstRoot*>(data)->root = entry->uuid;
  // Ends the walk after the first entry. FindRootMCS takes this very status as the sign that a
  // root was found.
  return TSK_ITERATION_ENDED;
}
}  // namespace

TSK_ReturnStatus KOLMDiscoveryLODEX::FindRootMCS(ZARNUUID* root) {
  *root = ZARNUUID();
  FirstRoot first{root};
  TSK_ReturnStatus status = LODEX_ForEachEntry(
      handle_, Query(LODEXEntryKind_KOLM, LODEXQueryMatchAll), &TakeFirstRoot, &first);
  // A walk that ends any other way, whether there were no entries or the directory failed, is
  // reported as TSK_NOT_FOUND with *root zero.
  return status == TSK_ITERATION_ENDED ? TSK_OK : TSK_NOT_FOUND;
}

std::string KOLMDiscoveryLODEX::GetNodeHostname(const ZARNUUID& node) {
  // Aligned like a header because the header is read in place from the raw bytes.
  alignas(LODEXEntryHeader) uint8_t buf[kHostnameBufferSize] = {};
  TSK_ReturnStatus status =
      LODEX_FindEntry(handle_, Query(LODEXEntryKind_Hostname, LODEXQueryMatchByOwner, {}, node), 0,
                      buf, sizeof(buf));
  if (status != TSK_OK) {
    return std::string();
  }
  const auto* h = reinterpret_cast<const LODEXEntryHeader*>(buf);
  // Only logged: the name of a host whose entry is unhealthy is still returned, since it mostly
  // serves log messages.
  if (!h->IsHealthy()) {
    Log("DISCO: %s: HOSTNAME entry unhealthy.\n", KOLMUUIDText(node).text);
  }
  // payloadLen tells the entry's full length, which may be more than was copied. With 300 in the
  // header only 200 bytes are in the buffer, and the smaller number keeps the reader inside it.
  const uint32_t len = std::min<uint32_t>(h->payloadLen, sizeof(buf) - sizeof(LODEXEntryHeader));
  LodexHostnameEntry rec{};
  status = ExprMsh_UmshSingleStructure(&exprDefaultAlloc, lodexHostnameEntryFields, Payload(h), len,
                                       "LodexHostnameEntry", &rec);
  if (status != TSK_OK) {
    Log("DISCO: Failed to unmarshal hostname entry: %s", TSK_ReturnStatusToString(status));
    return std::string();
  }
  // Copied before the record is released, because the text belongs to the record.
  std::string name = rec.hostname != nullptr ? rec.hostname : "";
  ExprMsh_DeallocStructure(&exprDefaultAlloc, lodexHostnameEntryFields, &rec);
  return name;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::RootMCSDecommissionPublish(const ZARNUUID& uuid) {
  const KOLMUUIDText t(uuid);
  LodexKolmDecommissionedEntry rec{0};
  LODEXEntryHeader* e = nullptr;
  TSK_ReturnStatus status =
      MakeEntry(LODEXEntryKind_KOLMDecommissioned, uuid, ZARNUUID(),
                lodexKolmDecommissionedEntryFields, "LodexKolmDecommissionedEntry", &rec, &e);
  if (status != TSK_OK) {
    Warning("DISCO: %s: Failed to marshal kolm decom entry: %s\n", U(t),
            TSK_ReturnStatusToString(status));
    return status;
  }
  // Takes back the healthy flag set by MakeEntry. ObjectExists makes an exception for this kind
  // and does not look at the flag.
  e->flags = 0;
  Log("DISCO: %s: Publishing KOLM_DECOMMISSIONED entry\n", U(t));
  status = LODEX_AddEntry(handle_, e, 0, 0);
  if (status != TSK_OK) {
    Log("DISCO: %s: Failed to publish DECOMMISSIONED entry: %s\n", U(t),
        TSK_ReturnStatusToString(status));
  }
  FreeEntry(e);
  return status;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::RootMCSDecommissionUnpublish(const ZARNUUID& uuid) {
  const KOLMUUIDText t(uuid);
  // The store's own entries go before the marker: its root first, so that no
  // host claims it again, its owner last.
  TSK_ReturnStatus first = TSK_OK;
  for (const uint8_t kind :
       {LODEXEntryKind_KOLM, LODEXEntryKind_ConfigStatus, LODEXEntryKind_VorpObject}) {
    LODEXEntryHeader e;
    e.uuid = uuid;
    e.type = kind;
    const TSK_ReturnStatus deleted = LODEX_DeleteEntry(handle_, &e, 0, 0);
    // TSK_NOT_FOUND is accepted so that a repeated call can finish what an interrupted one began.
    // Other failures do not stop the loop; the first is remembered and returned at the end if the
    // marker's own removal succeeds.
    if (deleted != TSK_OK && deleted != TSK_NOT_FOUND) {
      Warning("DISCO: %s: Failed to delete %s entry: %s\n", U(t), LODEX_KindName(kind).c_str(),
              TSK_ReturnStatusToString(deleted));
      if (first == TSK_OK) {
        first = deleted;
      }
    }
  }
  {
    KOLMMutexGuard g(mutex_);
    claimed_.erase(uuid);
  }
  Log("DISCO: %s: Unpublishing KOLM_DECOMMISSIONED entry\n", U(t));
  LODEXEntryHeader h;
  TSK_ReturnStatus status = LODEX_FindEntry(
      handle_, Query(LODEXEntryKind_KOLMDecommissioned, LODEXQueryMatchByUuid, uuid), 0, &h,
      sizeof(h));
  // A marker that is already gone returns TSK_NOT_FOUND here, although the store's entries were
  // dealt with above.
  if (status != TSK_OK) {
    Warning("DISCO: %s: Failed to find DECOMMISSIONED entry: %s\n", U(t),
            TSK_ReturnStatusToString(status));
    return status;
  }
  status = LODEX_DeleteEntry(handle_, &h, 0, 0);
  if (status != TSK_OK) {
    Log("DISCO: %s: Failed to delete DECOMMISSIONED entry: %s\n", U(t),
        TSK_ReturnStatusToString(status));
    return status;
  }
  return first;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::ForAllKOLMObj(
    bool ownedOnly, const std::function<void(const LODEXEntryHeader*)>& fn) {
  const LODEXQuery q = ownedOnly ? Query(LODEXEntryKind_KOLM, LODEXQueryMatchByOwner, {}, selfUUID_)
                                 : Query(LODEXEntryKind_KOLM, LODEXQueryMatchAll);
  LODEXEntryHeader h;
  TSK_ReturnStatus status;
  // The first lookup starts at the beginning (0), the later ones ask for the next match (1).
  // TSK_NOT_FOUND is the normal end and becomes TSK_OK. `fn` gets the same local header each time,
  // without a payload, so it must copy what it wants to keep.
  for (int next = 0;; next = 1) {
    status = LODEX_FindEntry(handle_, q, next, &h, sizeof(h));
    if (status != TSK_OK) {
      break;
    }
    fn(&h);
  }
  if (status == TSK_NOT_FOUND) {
    return TSK_OK;
  }
  Warning("DISCO: Failed to enumerate kolm obj: %s\n", TSK_ReturnStatusToString(status));
  return status;
}

std::vector<ZARNUUID> KOLMDiscoveryLODEX::ListKOLMObjects(bool ownedOnly) {
  const LODEXQuery q = ownedOnly ? Query(LODEXEntryKind_KOLM, LODEXQueryMatchByOwner, {}, selfUUID_)
                                 : Query(LODEXEntryKind_KOLM, LODEXQueryMatchAll);
  std::vector<ZARNUUID> list;
  LODEXEntryHeader h;
  TSK_ReturnStatus status;
  for (int next = 0;; next = 1) {
    status = LODEX_FindEntry(handle_, q, next, &h, sizeof(h));
    if (status != TSK_OK) {
      break;
    }
    list.push_back(h.uuid);
  }
  // A failed walk is only logged, and the roots found up to then are returned; a caller who needs
  // the status can use ForAllKOLMObj.
  if (status != TSK_NOT_FOUND) {
    Warning("DISCO: Failed to list kolm objects: %s\n", TSK_ReturnStatusToString(status));
  }
  return list;
}

// ---- changes ----

TSK_ReturnStatus KOLMDiscoveryLODEX::PublishRootMCS(const ZARNUUID& root, bool domainRoot) {
  // Three entries are made in order: the root, its state and the owner. ClaimListedObjects claims
  // a store only if its root entry exists, so that one goes first. A failure returns at once and
  // leaves the entries already added.
  LodexKolmEntry rec{domainRoot ? 1u : 0u};
  LODEXEntryHeader* e = nullptr;
  TSK_ReturnStatus status = MakeEntry(LODEXEntryKind_KOLM, root, ZARNUUID(), lodexKolmEntryFields,
                                      "LodexKolmEntry", &rec, &e);
  if (status == TSK_OK) {
    status = LODEX_AddEntry(handle_, e, 0, 0);
  }
  FreeEntry(e);
  if (status != TSK_OK) {
    Warning("DISCO: %s: Failed to publish KOLM entry: %s\n", KOLMUUIDText(root).text,
            TSK_ReturnStatusToString(status));
    return status;
  }
  // A new store is whole: its data is available with quorum.
  ZarnConfigurationPolicyState state{};
  // 3 sets the data and quorum bits, which is exactly what IsAvailable tests. The field is
  // optional in the record, so it also has to be marked present.
  state.state = 3;
  state.isSet.state = EXPRMSH_PRESENT;
  std::vector<uint8_t> payload(256);
  uint32_t length = static_cast<uint32_t>(payload.size());
  status = ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyStateFields,
                                          "ZarnConfigurationPolicyState", &state, &length,
                                          payload.data());
  if (status == TSK_OK) {
    std::vector<uint8_t> bytes(sizeof(LODEXEntryHeader) + length);
    auto* h = new (bytes.data()) LODEXEntryHeader();
    h->uuid = root;
    h->type = LODEXEntryKind_ConfigStatus;
    h->flags = LODEXEntryFlagHealthy;
    h->payloadLen = length;
    memcpy(bytes.data() + sizeof(LODEXEntryHeader), payload.data(), length);
    status = LODEX_AddEntry(handle_, h, 0, 0);
  }
  if (status != TSK_OK) {
    Warning("DISCO: %s: Failed to publish CONFIG_STATUS entry: %s\n", KOLMUUIDText(root).text,
            TSK_ReturnStatusToString(status));
    return status;
  }
  status = ClaimObject(root);
  // TSK_EXISTS means that the store already has an owner entry, for instance because the periodic
  // scan claimed it first; the store is published either way.
  return status == TSK_EXISTS ? TSK_OK : status;
}

void KOLMDiscoveryLODEX::ClaimListedObjects(const ZARNUUID* only) {
  // Only the server role claims stores; in other roles the calls from Init, from the scan and from
  // the notifications end here.
  if (manager_ == nullptr || !manager_->serverRole) {
    return;
  }
  // The file is read again at each call, so roots added or marked since the last scan are
  // respected. If it cannot be read, nothing is claimed.
  KOLMDatastoreConfig config;
  if (KOLMDiscovery::LoadDatastoreConfig(manager_->params.dir + "/" + KOLMDiscovery::kFileName,
                                         &config) != TSK_OK) {
    return;
  }
  for (const ZARNUUID& root : config.roots) {
    // With `only` given, the other roots are passed over. A root that this host does not list is
    // therefore not claimed, even if its entry has lost its owner.
    if (config.IsDecommissioned(root) || (only != nullptr && !(root == *only))) {
      continue;
    }
    // A store whose root entry is gone (deleted) is not claimed again.
    LODEXEntryHeader h;
    if (LODEX_FindEntry(handle_, Query(LODEXEntryKind_KOLM, LODEXQueryMatchByUuid, root), 0, &h,
                        sizeof(h)) != TSK_OK) {
      continue;
    }
    const TSK_ReturnStatus status = ClaimObject(root);
    // On a repeated scan the usual answer is TSK_EXISTS, because the store has an owner, be it
    // this host or another. It is not logged, so that the log does not fill up.
    if (status == TSK_OK) {
      Log("DISCO: %s: claimed for this host\n", KOLMUUIDText(root).text);
    } else if (status != TSK_EXISTS) {
      Warning("DISCO: %s: failed to claim: %s\n", KOLMUUIDText(root).text,
              TSK_ReturnStatusToString(status));
    }
  }
}

TSK_ReturnStatus KOLMDiscoveryLODEX::ClaimObject(const ZARNUUID& root) {
  // Between a lost lease and its renewal no claim is made, whoever asks: the scan, a notification
  // or a new store.
  if (fenced_.load()) {
    return TSK_NOT_CONNECTED;
  }
  LODEXEntryHeader h;
  h.uuid = root;
  h.owner = selfUUID_;
  h.type = LODEXEntryKind_VorpObject;
  h.flags = LODEXEntryFlagHealthy;
  // The directory decides between hosts that claim at the same time: whoever finds an entry
  // already there gets TSK_EXISTS. A claim is noted in claimed_ only when this host's entry was
  // added.
  const TSK_ReturnStatus status = LODEX_AddEntry(handle_, &h, 0, 0);
  if (status == TSK_OK) {
    KOLMMutexGuard g(mutex_);
    claimed_.insert(root);
  }
  return status;
}

// ---- the version, interfaces and thumbprints ----

TSK_ReturnStatus KOLMDiscoveryLODEX::GetZARNFormatVersion(const ZARNUUID&, int* version) {
  // The cluster argument is not used; the first entry of this kind gives the version. *version is
  // written only on success.
  const LODEXQuery q = Query(LODEXEntryKind_ZARNFormatVersion, LODEXQueryMatchAll);
  const KOLMUUIDText t(q.uuid);
  LODEXEntryHeader* e = nullptr;
  TSK_ReturnStatus status = LODEX_FindFullEntryByQuery(handle_, q, 0, &exprDefaultAlloc, &e);
  if (status != TSK_OK) {
    Log("DISCO: %s: Failed to find ZARNformat version entry: %s\n", U(t),
        TSK_ReturnStatusToString(status));
    return status;
  }
  LodexZarnFormatVersion rec{};
  status = ExprMsh_UmshSingleStructure(&exprDefaultAlloc, lodexZarnFormatVersionFields, Payload(e),
                                       e->payloadLen, "LodexZarnFormatVersion", &rec);
  FreeEntry(e);
  if (status != TSK_OK) {
    Log("DISCO: %s: Failed to unmarshal KOLM entry: %s\n", U(t), TSK_ReturnStatusToString(status));
    return status;
  }
  Log("DISCO: %s: format version %d.\n", U(t), static_cast<int>(rec.zarnFormatVersion));
  *version = static_cast<int>(rec.zarnFormatVersion);
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::KOLMDiscoNetIf::GetNetInterface() {
  const KOLMUUIDText t(uuid_);
  LODEXEntryHeader* e = nullptr;
  TSK_ReturnStatus status = LODEX_FindFullEntryByQuery(
      client_->handle_, Query(LODEXEntryKind_NetInterface, LODEXQueryMatchByUuid, uuid_), 0,
      &exprDefaultAlloc, &e);
  if (status != TSK_OK) {
    return status;
  }
  if (!e->IsHealthy()) {
    Log("DISCO: NET_IF %s: NET_INTERFACE entry unhealthy.\n", U(t));
    FreeEntry(e);
    return TSK_NOT_FOUND;
  }
  ZarnNetInterfaceEntry rec{};
  status = ExprMsh_UmshSingleStructure(&exprDefaultAlloc, zarnNetInterfaceEntryFields, Payload(e),
                                       e->payloadLen, "LodexNetInterfaceEntry", &rec);
  // The entry can go now, because the record holds its numbers and addresses by value.
  FreeEntry(e);
  if (status != TSK_OK) {
    return status;
  }
  if (rec.networkType.networkType != ZARN_NET_TYPE_IPV4) {
    Log("DISCO: NET_IF %s: Unknown network type: %u.\n", U(t), rec.networkType.networkType);
    return TSK_FAILURE;
  }
  // The count comes from the directory, so it is limited to the size of the `addresses` array
  // before the copy.
  numAddresses =
      std::min<uint32_t>(rec.numIpAddresses.numIpAddresses, ZARN_NET_IF_MAX_IP_ADDRESSES);
  for (uint32_t i = 0; i < numAddresses; i++) {
    addresses[i] = rec.numIpAddresses.ipAddresses[i];
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::KOLMDiscoNetIf::GetNetInterfaceHealth() {
  uint32_t flags = 0;
  const TSK_ReturnStatus status = HealthFlags(client_->handle_, uuid_, &flags);
  if (status != TSK_OK) {
    return status;
  }
  // Any bit set makes the interface unhealthy, yet the call returns TSK_OK, so callers must look
  // at `healthy` too. Flags of 2 are logged with "no heartbeat", flags of 1 without it.
  healthy = flags == 0;
  if (!healthy) {
    Log("DISCO: NET_IF %s: health: 0x%x %s\n", KOLMUUIDText(uuid_).text, flags,
        (flags & 2) != 0 ? "no heartbeat" : "");
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::KOLMDiscoNetIf::Init() {
  TSK_ReturnStatus status = GetNetInterface();
  if (status != TSK_OK) {
    Log("DISCO: NET_IF %s: Failed to get netif: %s\n", KOLMUUIDText(uuid_).text,
        TSK_ReturnStatusToString(status));
    return status;
  }
  status = GetNetInterfaceHealth();
  if (status != TSK_OK) {
    Log("DISCO: NET_IF %s: Failed to get netif health: %s\n", KOLMUUIDText(uuid_).text,
        TSK_ReturnStatusToString(status));
  }
  return status;
}

std::string KOLMDiscoveryLODEX::KOLMDiscoNetIf::GetAddressStr(uint32_t index) const {
  char buf[64];
  // Covers both an index beyond the addresses read and an address that cannot be printed. The
  // buffer of 64 bytes is larger than the longest IPv6 text.
  if (index >= numAddresses ||
      inet_ntop(addresses[index].isIPv6 != 0 ? AF_INET6 : AF_INET, addresses[index].addr, buf,
                sizeof(buf)) == nullptr) {
    return "<invalid address>";
  }
  return buf;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::FindAllNetIf(const ZARNUUID& node,
                                                  std::vector<ZARNUUID>* list) {
  list->clear();
  const KOLMUUIDText n(node);
  const LODEXQuery q = Query(LODEXEntryKind_NetInterface, LODEXQueryMatchByOwner, {}, node);
  TSK_ReturnStatus status;
  for (int next = 0;; next = 1) {
    LODEXEntryHeader* e = nullptr;
    status = LODEX_FindFullEntryByQuery(handle_, q, next, &exprDefaultAlloc, &e);
    if (status != TSK_OK) {
      break;
    }
    ZarnNetInterfaceEntry rec{};
    status = ExprMsh_UmshSingleStructure(&exprDefaultAlloc, zarnNetInterfaceEntryFields,
                                         Payload(e), e->payloadLen, "LodexNetInterfaceEntry", &rec);
    // UUID and health are copied out before the entry is freed, as both are needed afterwards.
    const ZARNUUID netif = e->uuid;
    const bool healthy = e->IsHealthy();
    FreeEntry(e);
    // A record that cannot be read ends the walk, and its status is returned; `list` then holds
    // the interfaces found before it.
    if (status != TSK_OK) {
      break;
    }
    if (!healthy) {
      Log("DISCO: %s: NET_IF %s is unhealthy.\n", U(n), KOLMUUIDText(netif).text);
    } else if ((rec.trafficTypeMask & 1) != 0) {
      list->push_back(netif);
    } else {
      Log("DISCO: %s: NET_IF %s doesn't run zarn data traffic.\n", U(n), KOLMUUIDText(netif).text);
    }
  }
  if (status == TSK_NOT_FOUND) {
    return TSK_OK;
  }
  Warning("DISCO: Failed to enumerate NET_IF for %s: %s\n", U(n), TSK_ReturnStatusToString(status));
  return status;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::FindNodeAddress(const ZARNUUID& node, std::string* address) {
  std::vector<ZARNUUID> list;
  TSK_ReturnStatus status = FindAllNetIf(node, &list);
  if (status != TSK_OK) {
    return status;
  }
  const std::string host = GetNodeHostname(node);
  for (const ZARNUUID& uuid : list) {
    KOLMDiscoNetIf netif(this, uuid);
    // Takes the first interface whose record and health entry can be read, which reports no fault
    // and has an address. One that fails is passed over, so a single bad interface does not hide
    // the others; if none is left the result is TSK_FAILURE.
    if (netif.Init() == TSK_OK && netif.healthy && netif.numAddresses > 0) {
      *address = netif.GetAddressStr(0);
      Log("DISCO: %s reachable at %s -- %s\n", KOLMUUIDText(node).text, address->c_str(),
          host.c_str());
      return TSK_OK;
    }
  }
  Log("DISCO: %s: No healthy net interface found.\n", KOLMUUIDText(node).text);
  return TSK_FAILURE;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::NodeThumbprints(std::set<std::string>* thumbprints) {
  const LODEXQuery q = Query(LODEXEntryKind_Node, LODEXQueryMatchAll);
  TSK_ReturnStatus status;
  for (int next = 0;; next = 1) {
    LODEXEntryHeader* e = nullptr;
    status = LODEX_FindFullEntryByQuery(handle_, q, next, &exprDefaultAlloc, &e);
    if (status != TSK_OK) {
      break;
    }
    LodexHostNodeEntry rec{};
    // Hosts without a certificate or with an unreadable record are skipped, so that one of them
    // does not cost the others their thumbprint. Normalize brings the texts to one form for
    // comparison. The set is added to, not cleared.
    if (e->payloadLen > 0 &&
        ExprMsh_UmshSingleStructure(&exprDefaultAlloc, lodexHostNodeEntryFields, Payload(e),
                                    e->payloadLen, "LodexNodeEntry", &rec) == TSK_OK) {
      std::string key;
      if (rec.certThumbprint != nullptr &&
          KOLMCertThumbprints::Normalize(rec.certThumbprint, &key)) {
        thumbprints->insert(key);
      }
      ExprMsh_DeallocStructure(&exprDefaultAlloc, lodexHostNodeEntryFields, &rec);
    }
    FreeEntry(e);
  }
  return status == TSK_NOT_FOUND ? TSK_OK : status;
}

// ---- health ----

TSK_ReturnStatus KOLMDiscoveryLODEX::TrackNetIfDownStart() {
  TSK_ReturnStatus status = RegisterCB(healthQuery_, &KOLMDiscoveryLODEXHealthCB, this);
  trackingNetIf_ = status == TSK_OK;
  return status;
}

void KOLMDiscoveryLODEX::TrackNetIfDownStop() {
  UnregisterCB(healthQuery_, &KOLMDiscoveryLODEXHealthCB, this);
  trackingNetIf_ = false;
}

void KOLMDiscoveryLODEX::ProcessHealthStatus(const LODEXEntryHeader* entry) {
  // Interfaces publish their health without an owner (see PublishHost), so an entry with one
  // describes something else.
  if (!entry->owner.IsNone()) {
    return;
  }
  const ZARNUUID netifUUID = entry->uuid;
  const KOLMUUIDText t(netifUUID);
  uint32_t flags = 0;
  // Uses the current flags, not those of the notification. An interface that has recovered in the
  // meantime, or whose entry is gone, ends here.
  if (HealthFlags(handle_, netifUUID, &flags) != TSK_OK || flags == 0) {
    return;
  }
  Log("DISCO: NET_IF %s: healthFlags: 0x%x\n", U(t), flags);
  LODEXEntryHeader h;
  TSK_ReturnStatus status = LODEX_FindEntry(
      handle_, Query(LODEXEntryKind_NetInterface, LODEXQueryMatchByUuid, netifUUID), 0, &h,
      sizeof(h));
  if (status != TSK_OK) {
    Warning("DISCO: Failed to find NET_IF %s: %s\n", U(t), TSK_ReturnStatusToString(status));
    return;
  }
  const ZARNUUID host = h.owner;
  std::vector<ZARNUUID> list;
  status = FindAllNetIf(host, &list);
  if (status != TSK_OK) {
    Warning("DISCO: Failed to find all NET_IF for %s: %s\n", KOLMUUIDText(host).text,
            TSK_ReturnStatusToString(status));
    return;
  }
  std::vector<std::unique_ptr<KOLMDiscoNetIf>> kept;
  std::string down;
  for (const ZARNUUID& uuid : list) {
    auto netif = std::make_unique<KOLMDiscoNetIf>(this, uuid);
    if (netif->Init() != TSK_OK) {
      continue;
    }
    // Takes the address from the failed interface itself. It stays empty when that interface is no
    // longer in the list or has become healthy since, and then nobody is told.
    if (uuid == netifUUID && !netif->healthy && netif->numAddresses > 0) {
      down = netif->GetAddressStr(0);
    }
    kept.push_back(std::move(netif));
  }
  if (down.empty()) {
    Warning("DISCO: NET_IF %s: No unhealthy IP address found\n", U(t));
    return;
  }
  const std::string name = GetNodeHostname(host);
  bool reachable = false;
  // The same address may have moved to another interface of the host. Example: interface P has
  // flags 2 and Q flags 0; if both carry the same address it still works and no callback is made,
  // but if Q has a different one, P's address is reported as down.
  for (const auto& other : kept) {
    if (!(other->uuid() == netifUUID) && other->healthy && other->numAddresses > 0 &&
        other->GetAddressStr(0) == down) {
      Warning("DISCO: %s: NET_IF %s: down but ip %s reachable via %s\n", name.c_str(), U(t),
              down.c_str(), KOLMUUIDText(other->uuid()).text);
      reachable = true;
    }
  }
  if (!reachable && netIfDown_) {
    Warning("DISCO: %s: NET_IF %s: ip %s unavailable\n", name.c_str(), U(t), down.c_str());
    netIfDown_(down);
  }
}

// ---- membership ----

TSK_ReturnStatus KOLMDiscoveryLODEX::TrackClusterStart() {
  TSK_ReturnStatus status = RegisterCB(clusterQuery_, &MembershipCB, this);
  trackingCluster_ = status == TSK_OK;
  return status;
}

void KOLMDiscoveryLODEX::TrackClusterStop() {
  UnregisterCB(clusterQuery_, &MembershipCB, this);
  trackingCluster_ = false;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::ClusterInfoFromEntry(const LODEXEntryHeader* e,
                                                          std::set<ZARNUUID>* members) {
  const uint8_t* p = Payload(e);
  const uint32_t len = e->payloadLen;
  // The payload is checked as a whole before LODEX_ReadMembership walks through it.
  if (!ZarnExprScanner_IsValidExpr(p, len)) {
    Log("DISCO: Failed to validate membership entry.\n");
    return TSK_FAILURE;
  }
  ZARNUUID membership;
  ZARNUUID last;
  uint32_t count = 0;
  const TSK_ReturnStatus status = LODEX_ReadMembership(p, len, &membership, &last, members, &count);
  if (status == TSK_FAILURE) {
    Warning("DISCO: Failed to scan expression (count = %d): %s\n", static_cast<int>(count),
            TSK_ReturnStatusToString(status));
    return status;
  }
  if (status != TSK_OK) {
    Warning("DISCO: Failed to scan inner expression: %s", TSK_ReturnStatusToString(status));
    return status;
  }
  Log("DISCO: membership: %s -- last: %s -- %zu nodes\n", KOLMUUIDText(membership).text,
      KOLMUUIDText(last).text, members->size());
  ListNodes(*members, "member");
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscoveryLODEX::GetClusterInfo(std::set<ZARNUUID>* members) {
  LODEXEntryHeader* e = nullptr;
  TSK_ReturnStatus status =
      LODEX_FindFullEntryByQuery(handle_, clusterQuery_, 0, &exprDefaultAlloc, &e);
  if (status != TSK_OK) {
    return status;
  }
  status = ClusterInfoFromEntry(e, members);
  FreeEntry(e);
  return status;
}

void KOLMDiscoveryLODEX::ListNodes(const std::set<ZARNUUID>& nodes, const char* word) {
  unsigned i = 0;
  for (const ZARNUUID& node : nodes) {
    Log("DISCO: %s [%u/%u]: %s -- %s\n", word, i++, static_cast<unsigned>(nodes.size()),
        KOLMUUIDText(node).text, GetNodeHostname(node).c_str());
  }
}

void KOLMDiscoveryLODEX::TrackClusterFunc() {
  std::set<ZARNUUID> now;
  TSK_ReturnStatus status = GetClusterInfo(&now);
  if (status != TSK_OK) {
    Log("DISCO: Failed to get cluster info: %s\n", TSK_ReturnStatusToString(status));
    return;
  }
  // The differences against the last known membership serve the log. With members_ {P, Q} and now
  // {Q, R}, R is added and P removed; at the first call members_ is empty and all nodes count as
  // added.
  std::set<ZARNUUID> added;
  std::set<ZARNUUID> removed;
  for (const ZARNUUID& u : now) {
    if (members_.count(u) == 0) {
      added.insert(u);
    }
  }
  for (const ZARNUUID& u : members_) {
    if (now.count(u) == 0) {
      removed.insert(u);
    }
  }
  if (!added.empty()) {
    Log("DISCO: lodex cluster: %zu node%s added.\n", added.size(), added.size() >= 2 ? "s" : "");
    ListNodes(added, "added");
  }
  if (!removed.empty()) {
    Log("DISCO: lodex cluster: %zu node%s removed.\n", removed.size(),
        removed.size() >= 2 ? "s" : "");
    ListNodes(removed, "removed");
  }
  status = TSK_OK;
  // Thumbprints are fetched again even if the set of nodes is the same. A refreshThumbprints_
  // function, when set, takes the manager's place.
  if (refreshThumbprints_) {
    status = refreshThumbprints_();
  } else if (manager_ != nullptr) {
    status = manager_->RefreshCertThumbprints();
  }
  if (status != TSK_OK) {
    Warning("DISCO: failed to retrieve peer thumbprints: %s\n", TSK_ReturnStatusToString(status));
  }
  // Replaced only after a successful read, so after a failed one the next comparison still starts
  // from the last known members. A failed thumbprint refresh does not hold it back.
  members_ = std::move(now);
}

// ---- the lease ----

void KOLMDiscoveryLODEX::LeaseLost() {
  size_t n;
  {
    KOLMMutexGuard g(mutex_);
    // Counted before the set is emptied, for the warning below.
    n = claimed_.size();
    claimed_.clear();
  }
  // Runs straight from the library's callback, so writes are fenced before the queued status
  // change is handled; StatusUpdate stops the servers later. fenced_ then keeps ClaimObject from
  // making new claims.
  KOLMWriteFence::Raise();
  fenced_ = true;
  Warning("DISCO: lease lost: fencing %zu stores\n", n);
}

void KOLMDiscoveryLODEX::StopServersAfterFence() {
  if (manager_ == nullptr || manager_->controller == nullptr) {
    return;
  }
  KOLMController* controller = manager_->controller.get();
  for (const auto& [uuid, upper] : controller->ServerKeys()) {
    // Servers whose key is marked `upper` are not told to stop here.
    if (!upper) {
      controller->NotifyServerStop(uuid);
    }
  }
}

void KOLMDiscoveryLODEX::RenewAfterFence() {
  // A new lease: the host's entries again, its stores claimed anew.
  Log("DISCO: lease renewed: lifting the write fence\n");
  KOLMWriteFence::Lower();
  PublishHost();
  // Both flags are cleared before the claims: while fenced_ is set, ClaimObject would refuse them
  // with TSK_NOT_CONNECTED. With leaseLostSeen_ cleared, a later plain off and on does not run the
  // renewal again.
  leaseLostSeen_ = false;
  fenced_ = false;
  ClaimListedObjects();
}
