/*
 * Fills in the default parameters and computes how many blocks a payload gains when it grows
 * online. The growth methods use the block shifts the record holds at the time of the call, so
 * their results change once the sizes of a real store replace the defaults. The data step is
 * cached for the whole process by pair of shifts, shared between records.
 */
#include "kolm/storage/param.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>

#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/util.h"

namespace {

// Payload bytes whose rounded data-block count is the online growth step.
constexpr uint64_t kDataGrowOnlineBytes = 0x1fe0000000ull;
constexpr uint64_t kMetaGrowOnlineRefCBlks = 98;

// The current directory, or "." when it cannot be read (a deleted or
// unreachable cwd must not end the process).
std::string DefaultWorkDir() {
  // On the hypervisor host the work directory is fixed and the current directory is not consulted.
  if (HostType_OSIsTSK()) {
    return KOLMHostWorkDir;
  }
  // With a null buffer getcwd allocates one of the needed size, so long paths fit and the result
  // must go back through free.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) {
    return ".";
  }
  std::string dir(cwd);
  free(cwd);
  return dir;
}

}  // namespace

// The default shifts are 13 for 8192-byte metadata blocks and 12 for 4096-byte data blocks.
// storeDir is not listed and so starts empty, which makes StoreDir() return dir.
KOLMParam::KOLMParam()
    : maxNumExtentsToUnmap(3576),
      metaBlkShift(KOLMLog2(8192)),
      dataBlkShift(KOLMLog2(4096)),
      maxDCSShift(KOLMMaxDCSSizeShift),
      oneGcs(true),
      useFixedMemSize(false),
      listenOnAllInterfaces(false),
      useMoreCpus(false),
      pollManager(false),
      enableAVScan(false),
      enableFaultInj(false),
      enableLayeredFs(false),
      enableFileClone(false),
      enableStub(false),
      skipLLogDeadlineFiber(false),
      backgroundWriteBack(false),
      debugInstrumentationA(false),
      debugInstrumentationB(false),
      readOnly(false),
      skipPlog(false),
      skipLlog(false),
      oneChunkNumBytes(KOLMDefaultOneChunkNumBytes),
      metaStoreNumBytes(KOLMDefaultMCSMetaPayloadNumBytes),
      dcsMetaStoreNumBytes(KOLMDefaultDCSMetaPayloadNumBytes),
      dataStoreNumBytes(KOLMDefaultDCSDataPayloadNumBytes),
      rootMcsUuid(),
      reservedSpaceForPrivUser(0x6400000),
      blockCacheNumBlks(KOLMDefaultBlockCacheNumBlks),
      dataCacheNumBlks(KOLMDefaultDataCacheNumBlks),
      fsNodeCacheNumEntries(KOLMDefaultFSNodeCacheNumEntries),
      blockCacheNumShards(KOLMDefaultBlockCacheNumShards),
      crashPoint(KOLMCrashPoint_None),
      crashPointTicks(0),
      dir(DefaultWorkDir()),
      checkCacheKeys(false),
      socket(),
      port9pint(1564),
      port9pext(1565),
      prtJnlPlog(false),
      prtJnlLlog(false),
      prtJnlMaxLines(10000),
      prtJnlMeta(false),
      prtJnlVerbose(false),
      ctlServerInProxy(false),
      policies(),
      dataPolicy(10),
      metaPolicy(10),
      atimeUpdateMode(KOLMATimeUpdateMode::RELATIME),
      domainRoot(false),
      isLowerFileSys(false),
      hasLowerFileSys(false),
      isLowerInLayeredBE(false),
      isUpperInLayeredBE(false),
      lowerFileSysUuid(),
      maxTraceFiles(8),
      maxTraceFileSizeMB(16),
      numBytesReserved(0x32000000),
      maxATimeInterval(KOLMDefaultATimeMaxIntervalSec),
      mtimeInterval(KOLMDefaultMTimeMaxIntervalSec),
      maxKolmServers(100),
      maxUnclaimedTags(KOLMDefaultMaxNumUnclaimedTags),
      proxyConnQueueDepth(KOLMDefaultProxyConnQueueDepth),
      quotaNumBytes(KOLMDefaultQuotaNumBytes),
      verifyVmContextId(false),
      unsafeDelInterval(300),
      gcInterval(120),
      gcMaxQueueSize(2048),
      enableTLS(KOLMEnableTLS_HostSetting),
      reserveRootManager(true),
      syncWrites(true) {}

uint64_t KOLMParam::NumBytesMetaGrowOnline() const {
  // The entries in one reference-count block depend on the block size, so the step follows
  // metaBlkShift.
  return kMetaGrowOnlineRefCBlks * KOLMNumEntPerRefCBlk(1ull << metaBlkShift);
}

uint64_t KOLMParam::NumBytesDataGrowOnline() const {
  // Both shifts index the table below, so they are checked before it is touched.
  if (!KOLMValidateBlkSizeShift(dataBlkShift, metaBlkShift)) {
    return 0;
  }
  // One slot per pair of shifts; 0 means not computed yet (a result never
  // is). Concurrent first calls of a pair compute the same value, so either
  // store may win.
  static std::atomic<uint64_t> cached[KOLMMaxBlkizeShift + 1][KOLMMaxBlkizeShift + 1];
  std::atomic<uint64_t>& slot = cached[metaBlkShift][dataBlkShift];
  uint64_t value = slot.load(std::memory_order_acquire);
  if (value == 0) {
    const uint64_t metaBlockSize = 1ull << metaBlkShift;
    const uint64_t dataBlockSize = 1ull << dataBlkShift;
    // Dividing turns bytes into blocks: with 4096-byte blocks, and before any rounding, the
    // payload comes to 33423360 blocks.
    value = KOLMDataPayloadRoundByteSize(metaBlockSize, dataBlockSize, kDataGrowOnlineBytes) /
            dataBlockSize;
    slot.store(value, std::memory_order_release);
  }
  return value;
}

void KOLMParam::DumpGlobalParams() const {
  // The first value is the compile-time default, the second this record's own setting.
  Log(" -- metaChunkLLogUsableNumBytes: %" PRIu64 "\n -- maxNumExtentsToUnmap: %" PRIu64 "\n",
      KOLMDefaultLLogUsableNumBytes, maxNumExtentsToUnmap);
}
