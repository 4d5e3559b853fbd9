// Table-driven marshalling of records: plain structures in memory, ZarnExpression
// buffers (zarn_expr.h) on the wire. A table of field descriptors per structure
// drives both directions: marshalling writes with the expression builder,
// unmarshalling reads with the tokenizer. Two wire shapes:
//   structure       (v1 v2 ...)                       every field, table order
//   attribute list  (("name1" v1...) ("name2" v2...))  fields may be missing
// The tables are constant; every function is reentrant except that the count
// of unknown attributes (which throttles their warning) is process-wide.
//
// Ownership: an unmarshalled structure owns its allocated fields until
// ExprMsh_DeallocStructure with the same allocator and table; the fields read
// "into the buffer" point into the expression buffer, which must outlive the
// structure (and be 8-byte aligned for the pointer types to be aligned).
// Callers zero a structure before unmarshalling into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/policy/zarn_expr.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// ---------------------------------------------------------------------------
// Allocator of the unmarshalled fields. exprDefaultAlloc is malloc, calloc and
// free with a null context; the directory-service client allocates the entries
// that every reader frees through it too.
struct ExprMshAllocator {
  void* (*allocate)(void* context, size_t size);
  void* (*allocateZeroed)(void* context, size_t size);
  void (*free)(void* context, void* p);
  void* context;
};
extern const ExprMshAllocator exprDefaultAlloc;

// ---------------------------------------------------------------------------
// Field types (ExprMshFieldDesc::type): rows of the type table, or
// EXPRMSH_CUSTOM for a descriptor with its own handlers. "ref" types point into
// the expression buffer; "allocated" ones are copies released by the type's
// free handler; the others are inline.
enum ExprMshType : uint32_t {
  EXPRMSH_UINT64 = 0,              // uint64_t; wire u64
  EXPRMSH_UINT32 = 1,              // uint32_t; wire u32
  EXPRMSH_BOOL = 2,                // one-byte bool; wire u32 0 or 1
  EXPRMSH_UUID_LIST = 3,           // ZarnConfigUuidList, allocated; wire UUID array
  EXPRMSH_UUID = 4,                // ZARNUUID; wire UUID
  EXPRMSH_RANGE64 = 5,             // ExprMshRange64; wire u64, or (low high) of u64
  EXPRMSH_RANGE32 = 6,             // ExprMshRange32; wire u32, or (low high) of u32
  EXPRMSH_UINT64_PAIR = 7,         // ExprMshUint64Pair; wire (first second) of u64
  EXPRMSH_UINT32_PAIR = 8,         // ExprMshUint32Pair; wire (first second) of u32
  EXPRMSH_RAID1_READ_WEIGHTS = 9,  // ExprMshRaid1ReadWeights, allocated; wire (u32...)
  EXPRMSH_IPV6 = 10,               // ZarnIPv6Addr; wire IPv6
  EXPRMSH_IPV4 = 11,               // ZarnIPv4Addr; wire IPv4
  EXPRMSH_MAC = 12,                // ZarnMacAddr; wire byte array of 6
  EXPRMSH_UINT64_REF = 13,         // const uint64_t*; wire u64 (0 for null)
  EXPRMSH_UINT32_REF = 14,         // const uint32_t*; wire u32 (0 for null)
  EXPRMSH_UUID_LIST_REF = 15,      // ZarnConfigUuidListRef; wire UUID array
  EXPRMSH_UUID_REF = 16,           // const ZARNUUID*; wire UUID (zero for null)
  EXPRMSH_IPV6_REF = 17,           // const ZarnIPv6Addr*; wire IPv6 (zero for null)
  EXPRMSH_IPV4_REF = 18,           // const ZarnIPv4Addr*; wire IPv4 (zero for null)
  EXPRMSH_MAC_REF = 19,            // const ZarnMacAddr*; wire byte array of 6
  EXPRMSH_UINT8_ARRAY = 20,        // ZarnUint8Array, allocated; wire byte array
  EXPRMSH_UINT8_ARRAY_REF = 21,    // ZarnUint8ArrayRef; wire byte array
  EXPRMSH_STRING = 22,             // char*, allocated; wire string ("" for null)
  EXPRMSH_STRING_REF = 23,         // const char*; wire string ("" for null)
  EXPRMSH_INT64 = 24,              // int64_t; wire i64
  EXPRMSH_INT64_REF = 25,          // const int64_t*; wire i64 (0 for null)
  EXPRMSH_INT32 = 26,              // int32_t; wire i32
  EXPRMSH_INT32_REF = 27,          // const int32_t*; wire i32 (0 for null)
  EXPRMSH_KESH_PBA = 28,           // uint64_t; wire Kesh PBA
  EXPRMSH_IP_LIST = 29,            // ZarnIPList, allocated; wire (u32 count (addr...))
  EXPRMSH_CUSTOM = 30,             // the descriptor's own handlers
};
constexpr uint32_t EXPRMSH_NUM_TYPES = 30;

// Field layouts of the types above.
struct ZarnIPv4Addr {
  uint8_t bytes[4];  // network order
};
struct ZarnIPv6Addr {
  uint8_t bytes[16];
};
struct ZarnMacAddr {
  uint8_t bytes[6];
};
struct ZarnConfigUuidList {
  ZARNUUID* uuids;
  uint32_t allocated;
  uint32_t count;
};
struct ZarnConfigUuidListRef {
  const ZARNUUID* uuids;
  uint32_t allocated;
  uint32_t count;
};
struct ExprMshRange64 {
  uint64_t low;
  uint64_t high;
};
struct ExprMshRange32 {
  uint32_t low;
  uint32_t high;
};
struct ExprMshUint64Pair {
  uint64_t first;
  uint64_t second;
};
struct ExprMshUint32Pair {
  uint32_t first;
  uint32_t second;
};
// REQUIRES before unmarshalling: numMirrors set (the list may not be longer).
struct ExprMshRaid1ReadWeights {
  uint32_t numMirrors;
  uint32_t* weights;  // numMirrors entries
};
struct ZarnUint8Array {
  uint32_t length;
  uint8_t* bytes;
};
struct ZarnUint8ArrayRef {
  uint32_t length;
  const uint8_t* bytes;
};
// An IPv4 address sits in the first 4 bytes.
struct ZarnIPEntry {
  uint8_t isIPv6;
  uint8_t addr[16];
};
struct ZarnIPList {
  uint32_t count;
  ZarnIPEntry* entries;
};

// ---------------------------------------------------------------------------
// Descriptors and handlers.
struct ExprMshFieldDesc;

// Adds the field's elements. A builder status of TSK_BUFFER_TOO_SMALL is
// success (a first pass counts the size).
using ExprMshMarshalFn = TSK_ReturnStatus (*)(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                              const void* structure);
// Reads the field starting at the current token `token` and leaves `token` at
// the token after it.
using ExprMshUnmarshalFn = TSK_ReturnStatus (*)(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                                ZarnExprToken* token, const ExprMshFieldDesc* desc,
                                                void* structure);
// True when the field holds nothing worth writing. May normalise the field (an
// all-zero weight list drops its mirror count).
using ExprMshIsZeroFn = bool (*)(const ExprMshFieldDesc* desc, void* structure);
// Releases what unmarshalling allocated and clears the field.
using ExprMshFreeFn = void (*)(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                               void* structure);

// One field; a table is an array of them ended by an entry whose name is null.
struct ExprMshFieldDesc {
  uint32_t type;            // ExprMshType
  uint64_t offset;          // of the field in the structure
  uint64_t presenceOffset;  // of its one-byte presence flag; 0: none
  const char* name;         // attribute name, and the name in warnings
  // EXPRMSH_CUSTOM only (a used field needs marshal and unmarshal).
  ExprMshMarshalFn marshal;
  ExprMshUnmarshalFn unmarshal;
  ExprMshIsZeroFn isZero;
  ExprMshFreeFn free;
  // strlen(name) when known (the system's tables give it); 0: counted when used.
  uint32_t nameLength;
};
// Bit 0 of a presence flag: read from an attribute list, or to be written even
// when zero.
constexpr uint8_t EXPRMSH_PRESENT = 1;

// A row of the type table.
struct ExprMshTypeDesc {
  uint32_t type;
  ExprMshUnmarshalFn unmarshal;
  ExprMshMarshalFn marshal;
  ExprMshIsZeroFn isZero;
  ExprMshFreeFn free;  // null: nothing to free
  const char* name;    // in the marshal handlers' warnings
};
// Indexed by type, EXPRMSH_NUM_TYPES rows.
extern const ExprMshTypeDesc exprMshTypeTable[EXPRMSH_NUM_TYPES];

// ---------------------------------------------------------------------------
// Marshalling. A failure stops at the first failing field and is returned;
// the builder's TSK_BUFFER_TOO_SMALL is not a failure here.

// (field...) in table order.
TSK_ReturnStatus ExprMsh_MshStructure(const ExprMshFieldDesc* desc, ZarnExprBuilder* b,
                                      const void* structure);
// (structure...) of `count` elements of `elemSize` bytes.
TSK_ReturnStatus ExprMsh_MshStructureArray(const ExprMshFieldDesc* desc, ZarnExprBuilder* b,
                                           size_t elemSize, const void* array, uint32_t count);
// (("name" field...)...): a field is left out when it has an is-zero test that
// says zero and no presence flag set.
TSK_ReturnStatus ExprMsh_MshAttributeList(const ExprMshFieldDesc* desc, ZarnExprBuilder* b,
                                          void* structure);
TSK_ReturnStatus ExprMsh_MshAttributeListArray(const ExprMshFieldDesc* desc, ZarnExprBuilder* b,
                                               size_t elemSize, void* array, uint32_t count);
// The whole expression into `buffer` of *length bytes; *length becomes its
// size, also with TSK_BUFFER_TOO_SMALL (null or short buffer: the size needed).
TSK_ReturnStatus ExprMsh_MshSingleStructure(const ExprMshFieldDesc* desc, const char* name,
                                            const void* structure, uint32_t* length,
                                            uint8_t* buffer);
TSK_ReturnStatus ExprMsh_MshSingleAttributeList(const ExprMshFieldDesc* desc, const char* name,
                                                void* structure, uint32_t* length, uint8_t* buffer);
TSK_ReturnStatus ExprMsh_MshSingleStructureArray(const ExprMshFieldDesc* desc, size_t elemSize,
                                                 const void* array, uint32_t count,
                                                 uint32_t* length, uint8_t* buffer);
TSK_ReturnStatus ExprMsh_MshSingleAttributeListArray(const ExprMshFieldDesc* desc, size_t elemSize,
                                                     void* array, uint32_t count, uint32_t* length,
                                                     uint8_t* buffer);

// ---------------------------------------------------------------------------
// Unmarshalling. `token` is the element's first token on entry and the token
// after it on return. Failures: TSK_BAD_PARAM (malformed or unexpected input),
// TSK_NO_MEMORY (the allocator gave nothing), TSK_BUFFER_TOO_SMALL (an array
// longer than its capacity) or the tokenizer's status; what was allocated is
// freed before a failure is returned.

// A structure list shorter than the table leaves the remaining fields as they
// were; elements beyond the table are skipped.
TSK_ReturnStatus ExprMsh_UmshStructure(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                                       ZarnExprTokenizer* t, ZarnExprToken* token, void* structure);
// Sets the presence flag of every attribute read; unknown attributes are
// skipped with a (throttled) warning.
TSK_ReturnStatus ExprMsh_UmshAttributeList(const ExprMshAllocator* alloc,
                                           const ExprMshFieldDesc* desc, ZarnExprTokenizer* t,
                                           ZarnExprToken* token, void* structure);
// *count: the array's capacity on entry, the elements read on return (0 on
// failure, with every element read freed). Elements are zeroed before reading.
TSK_ReturnStatus ExprMsh_UmshStructureArray(const ExprMshAllocator* alloc,
                                            const ExprMshFieldDesc* desc, ZarnExprTokenizer* t,
                                            ZarnExprToken* token, size_t elemSize, void* array,
                                            uint32_t* count);
TSK_ReturnStatus ExprMsh_UmshAttributeListArray(const ExprMshAllocator* alloc,
                                                const ExprMshFieldDesc* desc, ZarnExprTokenizer* t,
                                                ZarnExprToken* token, size_t elemSize, void* array,
                                                uint32_t* count);
// The whole buffer: one element, then nothing.
TSK_ReturnStatus ExprMsh_UmshSingleStructure(const ExprMshAllocator* alloc,
                                             const ExprMshFieldDesc* desc, const uint8_t* buffer,
                                             uint32_t length, const char* name, void* structure);
TSK_ReturnStatus ExprMsh_UmshSingleAttributeList(const ExprMshAllocator* alloc,
                                                 const ExprMshFieldDesc* desc,
                                                 const uint8_t* buffer, uint32_t length,
                                                 const char* name, void* structure);
TSK_ReturnStatus ExprMsh_UmshSingleStructureArray(const ExprMshAllocator* alloc,
                                                  const ExprMshFieldDesc* desc,
                                                  const uint8_t* buffer, uint32_t length,
                                                  size_t elemSize, void* array, uint32_t* count);
TSK_ReturnStatus ExprMsh_UmshSingleAttributeListArray(const ExprMshAllocator* alloc,
                                                      const ExprMshFieldDesc* desc,
                                                      const uint8_t* buffer, uint32_t length,
                                                      size_t elemSize, void* array,
                                                      uint32_t* count);
// One signed value (i32, i64) at the current token, then the next token.
TSK_ReturnStatus ExprUmshint32Helper(ZarnExprTokenizer* t, ZarnExprToken* token, int32_t* value);
TSK_ReturnStatus ExprUmshint64Helper(ZarnExprTokenizer* t, ZarnExprToken* token, int64_t* value);

// Every field's free handler; nothing for a null structure or table.
void ExprMsh_DeallocStructure(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                              void* structure);
void ExprMsh_DeallocStructureArray(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                                   size_t elemSize, void* array, uint32_t count);

// Unknown attributes seen by this process (the warning's throttle), and a
// reset for tests.
uint64_t ExprMsh_UnknownAttributeCount();
void ExprMsh_SetUnknownAttributeCountForTest(uint64_t count);

// ---------------------------------------------------------------------------
// Special handlers (EXPRMSH_CUSTOM fields, or on their own) and their records.

// Network type and address block: u32 type, then the block as a structure,
// type 1 four IPv4 addresses, type 2 four IPv6 addresses. Any other type is
// TSK_BAD_PARAM both ways.
constexpr uint32_t ZARN_NET_TYPE_IPV4 = 1;
constexpr uint32_t ZARN_NET_TYPE_IPV6 = 2;
struct ZarnNetInterfaceAddrsV4 {
  ZarnIPv4Addr addr;
  ZarnIPv4Addr subnetMask;
  ZarnIPv4Addr agentGroup;
  ZarnIPv4Addr masterGroup;
};
struct ZarnNetInterfaceAddrsV6 {
  ZarnIPv6Addr addr;
  ZarnIPv6Addr subnetMask;
  ZarnIPv6Addr agentGroup;
  ZarnIPv6Addr masterGroup;
};
struct ZarnNetInterfaceType {
  uint32_t networkType;
  union {
    ZarnNetInterfaceAddrsV4 v4;
    ZarnNetInterfaceAddrsV6 v6;
  } addrs;
};
TSK_ReturnStatus ExprMsh_MshNetInterfaceEntry(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                              const void* structure);
TSK_ReturnStatus ExprMsh_UmshNetInterfaceEntry(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                               ZarnExprToken* token, const ExprMshFieldDesc* desc,
                                               void* structure);

// A subnet the same way: base, mask, broadcast.
struct ZarnSubnetAddrsV4 {
  ZarnIPv4Addr base;
  ZarnIPv4Addr mask;
  ZarnIPv4Addr broadcast;
};
struct ZarnSubnetAddrsV6 {
  ZarnIPv6Addr base;
  ZarnIPv6Addr mask;
  ZarnIPv6Addr broadcast;
};
struct ZarnSubnetEntry {
  uint32_t networkType;
  union {
    ZarnSubnetAddrsV4 v4;
    ZarnSubnetAddrsV6 v6;
  } addrs;
};
TSK_ReturnStatus ExprMsh_MshSubnetEntry(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                        const void* structure);
TSK_ReturnStatus ExprMsh_UmshSubnetEntry(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                         ZarnExprToken* token, const ExprMshFieldDesc* desc,
                                         void* structure);

// An interface's addresses: (addr...), IPv4 or IPv6 by each entry's flag.
// Reading keeps the first 8 and skips the rest.
constexpr uint32_t ZARN_NET_IF_MAX_IP_ADDRESSES = 8;
struct ZarnNetInterfaceIpAddresses {
  uint32_t numIpAddresses;
  ZarnIPEntry ipAddresses[ZARN_NET_IF_MAX_IP_ADDRESSES];
};
TSK_ReturnStatus ExprMsh_MshNetInterfaceEntryIpAddresses(ZarnExprBuilder* b,
                                                         const ExprMshFieldDesc* desc,
                                                         const void* structure);
TSK_ReturnStatus ExprMsh_UmshNetInterfaceEntryIpAddresses(const ExprMshAllocator* alloc,
                                                          ZarnExprTokenizer* t,
                                                          ZarnExprToken* token,
                                                          const ExprMshFieldDesc* desc,
                                                          void* structure);

// Three flat lists over caller-owned entries: (uuid u32 uuid u32 ...),
// (u32 u32 u64 ...), (uuid u32 u64 ...). Marshalling writes numEntries
// tuples; reading fills at most numEntries from the start (set beforehand),
// skips any further tuples and leaves numEntries as it was.
struct ZarnCompMoveStateEntry {
  ZARNUUID component;
  uint32_t state;
};
struct ZarnCompMoveState {
  uint32_t numEntries;
  ZarnCompMoveStateEntry* entries;
};
struct ZarnSlackSpaceResyncEntry {
  uint32_t intent;
  uint32_t flags;
  uint64_t bytes;
};
struct ZarnSlackSpaceResyncBytesPerIntent {
  uint32_t numEntries;
  ZarnSlackSpaceResyncEntry* entries;
};
struct ZarnCompChunkMoveStateEntry {
  ZARNUUID component;
  uint32_t state;
  uint64_t chunk;
};
struct ZarnCompChunkMoveState {
  uint32_t numEntries;
  ZarnCompChunkMoveStateEntry* entries;
};
TSK_ReturnStatus ExprMsh_MshCompMoveState(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                          const void* structure);
TSK_ReturnStatus ExprMsh_UmshCompMoveState(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                           ZarnExprToken* token, const ExprMshFieldDesc* desc,
                                           void* structure);
TSK_ReturnStatus ExprMsh_MshSlackSpaceResyncBytesPerIntent(ZarnExprBuilder* b,
                                                           const ExprMshFieldDesc* desc,
                                                           const void* structure);
TSK_ReturnStatus ExprMsh_UmshSlackSpaceResyncBytesPerIntent(const ExprMshAllocator* alloc,
                                                            ZarnExprTokenizer* t,
                                                            ZarnExprToken* token,
                                                            const ExprMshFieldDesc* desc,
                                                            void* structure);
TSK_ReturnStatus ExprMsh_MshCompChunkMoveState(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                               const void* structure);
TSK_ReturnStatus ExprMsh_UmshCompChunkMoveState(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                                ZarnExprToken* token, const ExprMshFieldDesc* desc,
                                                void* structure);

// Owner interfaces: (u32 count (addr u32 addr u32 ...)); reading allocates
// count entries (a count above what the list holds is refused first).
struct ZarnCgOwnerInterface {
  uint8_t isIPv6;
  uint8_t addr[16];
  uint32_t value;
};
struct ZarnCgOwnerInterfaceList {
  uint32_t count;
  ZarnCgOwnerInterface* entries;
};
TSK_ReturnStatus ExprMsh_MshCgOwnerInterfaceList(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                                 const void* structure);
TSK_ReturnStatus ExprMsh_UmshCgOwnerInterfaceList(const ExprMshAllocator* alloc,
                                                  ZarnExprTokenizer* t, ZarnExprToken* token,
                                                  const ExprMshFieldDesc* desc, void* structure);
void ExprMsh_DeallocCgOwnerInterfaceList(const ExprMshAllocator* alloc,
                                         const ExprMshFieldDesc* desc, void* structure);

// ---------------------------------------------------------------------------
// Records and their tables.

// A storage policy: an attribute list, every field with a presence flag
// (isSet.<field>). Record name "ZarnConfigurationPolicy".
struct ZarnConfigurationPolicy {
  ExprMshRange32 readOPS;
  ExprMshRange32 writeOPS;
  uint32_t stripeWidth;
  uint32_t cacheReservation;
  uint32_t averageReadSize;
  uint32_t averageWriteSize;
  ExprMshRange64 readLatency;
  ExprMshRange64 readLatencyVariance;
  ExprMshRange64 writeLatency;
  ExprMshRange64 writeLatencyVariance;
  uint64_t addressSpace;
  ExprMshRange64 capacity;
  ExprMshRange32 proportionalCapacity;
  uint32_t hostFailuresToTolerate;
  ZarnConfigUuidList affinity;
  ZarnConfigUuidList antiAffinity;
  uint32_t delayedReservation;
  uint32_t forceProvisioning;
  uint32_t fullyProvisioned;
  char* testConfiguration;
  uint32_t disableReadCache;
  uint32_t affinityMandatory;
  char* qoltProfileId;
  int64_t qoltProfileGenerationNumber;
  uint32_t objectVersion;
  char* spaceEfficiency;
  char* storageType;
  char* replicaPreference;
  uint32_t migrateForDecom;
  uint32_t iopsLimit;
  uint32_t checksumDisabled;
  uint32_t subFailuresToTolerate;
  uint64_t CSN;
  uint64_t SCSN;
  char* qoltProfileName;
  char* locality;
  uint32_t useNativeSnapshots;
  uint32_t ylexObject;
  char* datastoreSpaceEfficiency;
  uint32_t dataAtRestEncryption;
  uint32_t compressionDisabled;
  char* lowerFailureDomainScope;
  uint32_t localSnapshotFrequency;
  uint32_t localQuiesceEveryMth;
  uint32_t localInstancesRetained;
  ZARNUUID protectionCgUuid;
  uint32_t isProtectionCgLeader;
  uint32_t archivalArchiveMth;
  uint32_t archivalArchiveOnlyQuiesced;
  uint32_t archivalRecentRestorePoints;
  uint32_t archivalHourlyRestorePoints;
  uint32_t archivalDailyRestorePoints;
  uint32_t archivalWeeklyRestorePoints;
  uint32_t archivalMonthlyRestorePoints;
  uint32_t remoteRpo;
  uint32_t remoteInstancesRetained;
  char* remotePolicyTag;
  char* sourcePolicyTag;
  ZARNUUID targetSourceCgUuid;
  ZARNUUID imageCgUuid;
  ZARNUUID recoveredFromCgUuid;
  ZARNUUID imageUuid;
  uint64_t protectionPausedState;
  struct {
    uint8_t readOPS, writeOPS, stripeWidth, cacheReservation, averageReadSize, averageWriteSize,
        readLatency, readLatencyVariance, writeLatency, writeLatencyVariance, addressSpace,
        capacity, proportionalCapacity, hostFailuresToTolerate, affinity, antiAffinity,
        delayedReservation, forceProvisioning, fullyProvisioned, testConfiguration,
        disableReadCache, affinityMandatory, qoltProfileId, qoltProfileGenerationNumber,
        objectVersion, spaceEfficiency, storageType, replicaPreference, migrateForDecom, iopsLimit,
        checksumDisabled, subFailuresToTolerate, CSN, SCSN, qoltProfileName, locality,
        useNativeSnapshots, ylexObject, datastoreSpaceEfficiency, dataAtRestEncryption,
        compressionDisabled, lowerFailureDomainScope, localSnapshotFrequency, localQuiesceEveryMth,
        localInstancesRetained, protectionCgUuid, isProtectionCgLeader, archivalArchiveMth,
        archivalArchiveOnlyQuiesced, archivalRecentRestorePoints, archivalHourlyRestorePoints,
        archivalDailyRestorePoints, archivalWeeklyRestorePoints, archivalMonthlyRestorePoints,
        remoteRpo, remoteInstancesRetained, remotePolicyTag, sourcePolicyTag, targetSourceCgUuid,
        imageCgUuid, recoveredFromCgUuid, imageUuid, protectionPausedState;
  } isSet;
};
constexpr uint32_t ZARN_CONFIG_POLICY_NUM_FIELDS = 63;
extern const ExprMshFieldDesc zarnConfigurationPolicyFields[];

// A component's policy: an attribute list, every field with a presence flag.
// Record name "ZarnComponentPolicy".
struct ZarnComponentPolicy {
  ExprMshRange32 readOPS;
  ExprMshRange32 writeOPS;
  uint64_t permissibleReadLatency;
  uint64_t permissibleWriteLatency;
  uint64_t readCacheReservation;
  uint32_t readCacheHitRate;
  ExprMshRange64 readThroughput;
  ExprMshRange64 writeThroughput;
  ExprMshRange64 capacity;
  uint64_t addressSpace;
  uint32_t delayedReservation;
  uint64_t componentState;
  uint64_t componentStateTS;
  uint64_t staleLsn;
  uint64_t staleCsn;
  uint64_t bytesToSync;
  uint32_t recoveryETA;
  bool transient;
  bool isWitness;
  ZARNUUID ownerId;
  ZARNUUID faultDomainId;
  uint32_t membershipState;
  uint32_t flags;
  uint32_t nVotes;
  uint64_t lastScrubbedOffset;
  uint32_t fullyProvisioned;
  bool isFastCCPEnabled;
  ZARNUUID subFaultDomainId;
  uint32_t objClass;
  uint64_t rLsn;
  uint64_t numChunks;
  bool isResyncSuspended;
  bool isAbsentNospc;
  uint32_t resyncKB;
  uint32_t resyncTputSoFarKB;
  bool isResyncRunning;
  bool isChecksumDisabled;
  uint64_t tolpDeltaCreationTS;
  struct {
    uint8_t readOPS, writeOPS, permissibleReadLatency, permissibleWriteLatency,
        readCacheReservation, readCacheHitRate, readThroughput, writeThroughput, capacity,
        addressSpace, delayedReservation, componentState, componentStateTS, staleLsn, staleCsn,
        bytesToSync, recoveryETA, transient, isWitness, ownerId, faultDomainId, membershipState,
        flags, nVotes, lastScrubbedOffset, fullyProvisioned, isFastCCPEnabled, subFaultDomainId,
        objClass, rLsn, numChunks, isResyncSuspended, isAbsentNospc, resyncKB, resyncTputSoFarKB,
        isResyncRunning, isChecksumDisabled, tolpDeltaCreationTS;
  } isSet;
};
constexpr uint32_t ZARN_COMPONENT_POLICY_NUM_FIELDS = 38;
extern const ExprMshFieldDesc zarnComponentPolicyFields[];

// Discovery records: structures.

// An object's state (record name "ZarnConfigurationPolicyState"); every field
// has a presence flag.
struct ZarnConfigurationPolicyState {
  uint32_t state;
  uint32_t deleteState;
  uint64_t CSN;
  uint64_t SCSN;
  uint32_t highestDiskVersion;
  uint32_t objectVersion;
  uint32_t objectClass;
  uint32_t iopsLimit;
  uint32_t checksumPolicy;
  uint64_t muxGroup;
  uint64_t addressSpace;
  struct {
    uint8_t state, deleteState, CSN, SCSN, highestDiskVersion, objectVersion, objectClass,
        iopsLimit, checksumPolicy, muxGroup, addressSpace;
  } isSet;
};
extern const ExprMshFieldDesc zarnConfigurationPolicyStateFields[];

struct ZarnFormatVersion {
  uint32_t zarnFormatVersion;
};
extern const ExprMshFieldDesc zarnFormatVersionFields[];

struct ZarnPlaceholder {
  uint64_t unused;
};
extern const ExprMshFieldDesc zarnPlaceholderFields[];

struct ZarnFlags {
  uint64_t flags;
};
extern const ExprMshFieldDesc zarnFlagsFields[];

struct ZarnHostName {
  const char* hostname;  // into the buffer
};
extern const ExprMshFieldDesc zarnHostNameFields[];

struct ZarnHealthStatus {
  uint32_t healthFlags;
  uint64_t timestamp;
  uint32_t healthReason;
};
extern const ExprMshFieldDesc zarnHealthStatusFields[];

struct ZarnNetInterfaceEntry {
  ZarnNetInterfaceType networkType;
  uint32_t agentGroupPort;
  uint32_t masterGroupPort;
  uint32_t multicastTTL;
  uint64_t bandwidth;
  ZarnMacAddr macAddress;
  ZarnIPv6Addr agentV6Group;
  ZarnIPv6Addr masterV6Group;
  ZarnNetInterfaceIpAddresses numIpAddresses;
  uint64_t trafficTypeMask;
};
extern const ExprMshFieldDesc zarnNetInterfaceEntryFields[];

// No field: reads and writes the empty list.
extern const ExprMshFieldDesc zarnEmptyFields[];
