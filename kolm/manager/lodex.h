// The directory-service library as discovery calls it, over a
// KOLMDirectoryService. Entries are stored whole (64-byte header and payload)
// under their kind and uuid; the stored revision is the directory's.
//
// Subscription and status callbacks run only inside LODEX_ProcessEvents; the
// library signals the event descriptor given at initialisation whenever
// events wait. A subscription reads its kind once (TSK_SUBSCRIBED), then
// watches it from that read on: a put gives status 0, a delete
// TSK_NOT_FOUND, a watch that lost its history TSK_END_OF_KEYSPACE (the
// caller re-reads; the library watches again). LODEX_Unsubscribe ends with
// TSK_CLOSED. Store roots (kind 44) are delivered with owner and health from
// the object's ownership entry (kind 13; none: unhealthy, no owner), and a
// change of that entry as a change of the root.
//
// Status: on (LODEXStatusOn) while this host's lease is confirmed.
//
// Membership (kind 14) is made from the live node entries: one entry (the
// cluster's uuid) whose payload is the list (membership-uuid last-uuid
// [member uuids]), "last" the node whose entry changed last; a subscription
// hears of it when the set of members changed.
//
// Thread-safety: every call from any fiber or thread; the directory calls
// block the calling fiber, not its manager.
#pragma once

#include <cstdint>
#include <string>

#include "kolm/manager/directory_service.h"
#include "kolm/manager/discovery.h"
#include "kolm/policy/expr_marshal.h"

class KOLMLodex;

using LODEXStatusFlags = uint32_t;
constexpr LODEXStatusFlags LODEXStatusOn = 0x3;
// Off, and the lease lost: this host's claims are gone (after the lease-lost
// callback).
constexpr LODEXStatusFlags LODEXStatusLeaseLost = 0x100;
using LODEXStatusCB = void (*)(void* data, LODEXStatusFlags flags, const ZARNUUID& cluster);
using LODEXEntryCB = KOLMDiscoveryCB;

constexpr uint8_t LODEXQueryMatchByUuid = 0x09;
constexpr uint8_t LODEXQueryMatchByOwner = 0x0a;

// Entry kinds of the directory that this system reads or writes.
constexpr uint8_t LODEXEntryKind_Node = 3;
constexpr uint8_t LODEXEntryKind_NetInterface = 6;
constexpr uint8_t LODEXEntryKind_HealthStatus = 7;
constexpr uint8_t LODEXEntryKind_VorpObject = 13;
constexpr uint8_t LODEXEntryKind_Membership = 14;
constexpr uint8_t LODEXEntryKind_ConfigStatus = 23;
constexpr uint8_t LODEXEntryKind_Hostname = 29;

// Payload records of the store root (44), host name (29) and decommission
// marker (48) entries, read and written as structures.
struct LodexKolmEntry {
  uint32_t flags;  // bit 0: the domain root
};
extern const ExprMshFieldDesc lodexKolmEntryFields[];
struct LodexHostnameEntry {
  char* hostname;
};
extern const ExprMshFieldDesc lodexHostnameEntryFields[];
struct LodexKolmDecommissionedEntry {
  uint32_t unused;
};
extern const ExprMshFieldDesc lodexKolmDecommissionedEntryFields[];
// This host's node entry (kind 3): the node record the capacity helpers
// read (all zero here), then the thumbprint of this host's TLS certificate
// ("" when it has none), which their shorter table skips.
struct LodexHostNodeEntry {
  uint32_t majorVersionNum;
  uint32_t minorVersionNum;
  uint32_t flags;
  uint32_t requiredZarnMajorVersion;
  uint32_t requiredZarnMinorVersion;
  uint32_t numVorpOwnerServers;
  char* certThumbprint;
};
extern const ExprMshFieldDesc lodexHostNodeEntryFields[];
struct LodexZarnFormatVersion {
  uint32_t zarnFormatVersion;
};
extern const ExprMshFieldDesc lodexZarnFormatVersionFields[];

// Called on the library's own thread once this host's lease went unconfirmed
// for three quarters of its TTL: the host may no longer own anything. The
// library then ends the lease and grants a new one as soon as it can.
using LODEXLeaseLostCB = void (*)(void* data);

// The kind's name for log lines ("kind-N" for those not used here).
std::string LODEX_KindName(uint8_t kind);

// The entry bytes of a directory entry: the stored header with uuid, kind
// and revision from the directory and the payload length of what is stored.
// False (logged) for a value shorter than a header.
bool LODEX_EntryBytes(const KOLMDirectoryEntry& entry, std::string* bytes);

// `dir` must outlive the handle. `self` is this host's UUID. Grants this
// host's lease (retried while it fails).
TSK_ReturnStatus LODEX_InitializeWithEventFD(KOLMDirectoryService* dir, const ZARNUUID& self,
                                             int efd, KOLMLodex** handle);
// Ends the watches and the lease and frees the handle; queued events are
// dropped.
TSK_ReturnStatus LODEX_Deinitialize(KOLMLodex* handle);
// Delivers up to *count waiting events (*count: how many were); 0 when one
// was, TSK_WOULD_BLOCK when none waited.
TSK_ReturnStatus LODEX_ProcessEvents(KOLMLodex* handle, int* count);
TSK_ReturnStatus LODEX_RegisterStatusCallbackForCluster(KOLMLodex* handle, LODEXStatusCB cb,
                                                        void* data);
TSK_ReturnStatus LODEX_DeregisterStatusCallbackForCluster(KOLMLodex* handle, LODEXStatusCB cb,
                                                          void* data);
TSK_ReturnStatus LODEX_GetStatus(KOLMLodex* handle, LODEXStatusFlags* flags);
TSK_ReturnStatus LODEX_SetLeaseLostCallback(KOLMLodex* handle, LODEXLeaseLostCB cb, void* data);
TSK_ReturnStatus LODEX_GetSelfUUID(KOLMLodex* handle, ZARNUUID* self);
// No client nodes here: always false.
TSK_ReturnStatus LODEX_IsClientNode(KOLMLodex* handle, const ZARNUUID& cluster, bool* client);
// No witness nodes here: always 0.
TSK_ReturnStatus LODEX_GetZarnNodeType(KOLMLodex* handle, const ZARNUUID& node, uint32_t* type);
TSK_ReturnStatus LODEX_Subscribe(KOLMLodex* handle, const LODEXQuery& query, LODEXEntryCB cb,
                                 void* data);
// TSK_NOT_FOUND when there is no such subscription.
TSK_ReturnStatus LODEX_Unsubscribe(KOLMLodex* handle, const LODEXQuery& query, LODEXEntryCB cb,
                                   void* data);
// Calls `cb` for every current entry that matches; a non-zero return stops
// the walk and is returned.
TSK_ReturnStatus LODEX_ForEachEntry(KOLMLodex* handle, const LODEXQuery& query, LODEXEntryCB cb,
                                    void* data);
// The first (next 0) or following (next 1, same query on the same fiber)
// matching entry, cut to `size` bytes (at least a header);
// TSK_NOT_FOUND when there is none (more).
TSK_ReturnStatus LODEX_FindEntry(KOLMLodex* handle, const LODEXQuery& query, int next, void* buffer,
                                 uint32_t size);
// The same, whole, in an allocation of `alloc` (the caller frees it).
TSK_ReturnStatus LODEX_FindFullEntryByQuery(KOLMLodex* handle, const LODEXQuery& query, int next,
                                            const ExprMshAllocator* alloc,
                                            LODEXEntryHeader** entry);
// Stores the entry (header and payloadLen bytes of payload): this host's
// node, host name, interface and health entries on its lease, an ownership
// entry on the lease only when none exists (TSK_EXISTS), the others
// persistent.
TSK_ReturnStatus LODEX_AddEntry(KOLMLodex* handle, const LODEXEntryHeader* entry, int, int);
TSK_ReturnStatus LODEX_DeleteEntry(KOLMLodex* handle, const LODEXEntryHeader* entry, int, int);
