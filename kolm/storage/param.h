// KOLMParam: the tunable parameters of a process and of each of its servers.
// A plain copyable value; a record is not guarded, and a server's crash-point
// fields are changed only under that server's lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "kolm/runtime/uuid.h"

// Test crash points. The armed point is one of the values below or a numbered
// step of a subsystem: 4-7 reservation release, 8 logical-log write-back,
// 10-16 physical-log group flush, 17 snapshot mkdir in the management volume.
using KOLMCrashPoint = uint32_t;
constexpr KOLMCrashPoint KOLMCrashPoint_None = 0;
constexpr KOLMCrashPoint KOLMCrashPoint_Unknown = 1;  // a name that is no crash point
constexpr KOLMCrashPoint KOLMCrashPoint_Ticks = 2;    // crash when the tick count runs out
constexpr KOLMCrashPoint KOLMCrashPoint_CreateDirEnt = 3;

// TLS between the proxy and the servers (enableTLS): none, to remote servers
// only, to all servers, or as the host's data-in-transit encryption setting
// says. The proxy resolves the last when it starts: on the hypervisor host
// encryption on gives KOLMEnableTLS_Remote, off KOLMEnableTLS_None, and a
// failed query KOLMEnableTLS_Remote; elsewhere it gives KOLMEnableTLS_None.
// Any other value means none.
constexpr uint8_t KOLMEnableTLS_None = 0;
constexpr uint8_t KOLMEnableTLS_Remote = 1;
constexpr uint8_t KOLMEnableTLS_All = 2;
constexpr uint8_t KOLMEnableTLS_HostSetting = 3;

// How reads update access times: never, on every read, or (the default)
// relatime, bounded by maxATimeInterval.
enum class KOLMATimeUpdateMode : uint32_t {
  NONE = 0,
  STRICT = 1,
  RELATIME = 2,
};

constexpr uint8_t KOLMMaxDCSSizeShift = 46;
constexpr uint64_t KOLMDefaultOneChunkNumBytes = 0x3fc0000000ull;
constexpr uint64_t KOLMDefaultMCSMetaPayloadNumBytes = 0x100000000ull;
constexpr uint64_t KOLMDefaultDCSMetaPayloadNumBytes = 0x100000000ull;
constexpr uint64_t KOLMDefaultDCSDataPayloadNumBytes = 0x100000000ull;
constexpr uint64_t KOLMDefaultBlockCacheNumBlks = 32768;
constexpr uint64_t KOLMDefaultDataCacheNumBlks = 0;  // no data cache
constexpr uint64_t KOLMDefaultFSNodeCacheNumEntries = 32768;
constexpr uint64_t KOLMDefaultBlockCacheNumShards = 1;
constexpr uint64_t KOLMDefaultATimeMaxIntervalSec = 86400;
constexpr uint64_t KOLMDefaultMTimeMaxIntervalSec = 1;
constexpr uint16_t KOLMDefaultMaxNumUnclaimedTags = 64;
constexpr uint32_t KOLMDefaultProxyConnQueueDepth = 256;
constexpr uint64_t KOLMDefaultQuotaNumBytes = 0;
// Usable bytes of a metadata chunk's logical log.
constexpr uint64_t KOLMDefaultLLogUsableNumBytes = 0x400000;
// Work directory on the hypervisor host.
constexpr const char* KOLMHostWorkDir = "/rimo/volumes/zarnDatastore/kolm";

struct KOLMParam {
  KOLMParam();

  // Metadata blocks by which a metadata payload grows while online: 98
  // reference-count blocks' worth of entries.
  uint64_t NumBytesMetaGrowOnline() const;
  // Data blocks by which a data payload grows while online, for this
  // record's block sizes. Each pair of block sizes is computed once in the
  // process and cached; 0 for sizes no store can have
  // (KOLMValidateBlkSizeShift).
  uint64_t NumBytesDataGrowOnline() const;
  void DumpGlobalParams() const;
  // The directory of the stores' object and lock files: `storeDir` when set,
  // the work directory otherwise.
  const std::string& StoreDir() const { return storeDir.empty() ? dir : storeDir; }

  uint64_t maxNumExtentsToUnmap;  // most extents of one unmap operation
  uint64_t metaBlkShift;          // log2 of the metadata block size; from the store
  uint64_t dataBlkShift;          // log2 of the data block size; from the store
  // Low bits of a data block number address a block in one data chunk store,
  // high bits name the store; from the store.
  uint8_t maxDCSShift;
  bool oneGcs;           // everything in one global chunk store; from the store
  bool useFixedMemSize;  // exact memory size, nothing set aside (tests)
  bool listenOnAllInterfaces;
  bool useMoreCpus;            // a tool process sizes itself as a daemon does
  bool pollManager;            // an extra poller fiber manager
  bool enableAVScan;           // each server creates its anti-virus scanner
  bool enableFaultInj;         // debug instrumentation and fault-injection sites
  bool enableLayeredFs;        // upper servers; block cache twice as large
  bool enableFileClone;        // file clone, volume snapshot and clone
  bool enableStub;             // stub files
  bool skipLLogDeadlineFiber;  // no logical-log checkpoint-deadline fiber
  // The logical log writes its caches back on a fiber of its own while groups go on
  // committing, its journal a ring; off (the default; the host setting of that name turns it
  // on): in the group commit, the journal emptied each time.
  bool backgroundWriteBack;
  bool debugInstrumentationA;
  bool debugInstrumentationB;
  // Nothing is written to any volume: no feature upgrade, no background
  // tasks, a read-only back end.
  bool readOnly;
  bool skipPlog;                  // Start neither replays nor hands over the physical log
  bool skipLlog;                  // Start neither replays the logical log nor builds maps
  uint64_t oneChunkNumBytes;      // size of one chunk (back-end growth)
  uint64_t metaStoreNumBytes;     // metadata payload of a metadata chunk store
  uint64_t dcsMetaStoreNumBytes;  // metadata payload of a data chunk store
  uint64_t dataStoreNumBytes;     // data payload of a data chunk store
  ZARNUUID rootMcsUuid;           // store to format
  // Free space that statistics keep from unprivileged users.
  uint64_t reservedSpaceForPrivUser;
  uint64_t blockCacheNumBlks;
  uint64_t dataCacheNumBlks;
  uint64_t fsNodeCacheNumEntries;
  uint64_t blockCacheNumShards;
  KOLMCrashPoint crashPoint;  // armed test crash point
  uint64_t crashPointTicks;   // countdown of the tick crash point
  std::string dir;            // work directory: datastore.cfg, sockets, logs, settings
  std::string storeDir;       // the stores' object and lock files; empty: `dir`
  bool checkCacheKeys;        // cache lookups check that the chunk fits the cache
  std::string socket;         // control socket name
  uint16_t port9pint;         // the gateway's internal port
  uint16_t port9pext;         // the proxy's external port
  bool prtJnlPlog;            // print physical-log records as written
  bool prtJnlLlog;            // print logical-log records as committed
  uint32_t prtJnlMaxLines;
  bool prtJnlMeta;
  bool prtJnlVerbose;
  bool ctlServerInProxy;  // the proxy-only process opens the control socket too
  std::unordered_map<uint64_t, std::string> policies;  // storage-policy texts by index
  uint64_t dataPolicy;
  uint64_t metaPolicy;
  KOLMATimeUpdateMode atimeUpdateMode;
  bool domainRoot;       // the store is the file-service root
  bool isLowerFileSys;   // lower half of a layered pair; from the store
  bool hasLowerFileSys;  // layered over a lower file system; from the store
  bool isLowerInLayeredBE;  // the store is a layered back end's lower file system; from the header
  bool isUpperInLayeredBE;  // the store lives on a layered back end; from the header
  ZARNUUID lowerFileSysUuid;
  uint32_t maxTraceFiles;
  uint32_t maxTraceFileSizeMB;
  uint64_t numBytesReserved;  // memory for the proxy or the servers
  uint64_t maxATimeInterval;  // seconds between access-time updates (relatime)
  uint64_t mtimeInterval;     // seconds between modification-time updates
  uint32_t maxKolmServers;
  uint16_t maxUnclaimedTags;
  uint32_t proxyConnQueueDepth;
  uint64_t quotaNumBytes;      // quota of the first volume
  bool verifyVmContextId;      // check the file-service VM's context id on accept
  uint32_t unsafeDelInterval;  // seconds before the garbage collector starts
  uint32_t gcInterval;         // seconds between garbage-collector passes
  uint32_t gcMaxQueueSize;     // objects queued for deletion per pass
  uint8_t enableTLS;           // a KOLMEnableTLS_ value; the host's setting by default
  bool reserveRootManager;     // a fiber manager kept for the domain-root volume
  // Journal records, home writes and new or grown objects are synced to stable storage
  // before a commit or a checkpoint counts on them. Off only for tests and benchmarks that
  // do not test durability: a power loss may then lose acknowledged commits.
  bool syncWrites;
};
