// The storage policy the policy benchmarks work on: all 63 attributes of a
// configuration policy set, with values of realistic size.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kolm/policy/expr_marshal.h"

namespace kolm_bench {

// Both factors are odd, so multiplying modulo 2^64 never maps two inputs to the same word:
// different a or b always gives a different UUID, and the values repeat from run to run.
inline ZARNUUID Uuid(uint64_t a, uint64_t b) {
  ZARNUUID u;
  u.words[0] = a * 0x9e3779b97f4a7c15ull;
  u.words[1] = b * 0xc2b2ae3d27d4eb4full;
  return u;
}

// Gives each string attribute a heap block of its own, which a literal is not; it has to be
// released with free.
inline char* Dup(const char* s) { return strdup(s); }

// The array comes from malloc and belongs to the list; both trailing fields take n. With n of 0
// the loop writes nothing, and the pointer is whatever malloc(0) returns.
inline ZarnConfigUuidList UuidList(uint32_t n, uint64_t seed) {
  ZarnConfigUuidList l = {static_cast<ZARNUUID*>(malloc(n * sizeof(ZARNUUID))), n, n};
  for (uint32_t i = 0; i < n; i++) {
    // For n 2 and seed 11 this yields Uuid(11, 33) and Uuid(12, 34).
    l.uuids[i] = Uuid(seed + i, seed * 3 + i);
  }
  return l;
}

// Every attribute set, with values of realistic size.
inline void FillPolicy(ZarnConfigurationPolicy* p) {
  *p = {};
  // The reset above overwrites pointers without freeing them, so the policy passed in must not own
  // strings or lists yet.
  p->readOPS = {100, 5000};
  p->writeOPS = {50, 2000};
  p->stripeWidth = 2;
  p->cacheReservation = 10000;
  p->averageReadSize = 65536;
  p->averageWriteSize = 32768;
  p->readLatency = {1000, 20000};
  p->readLatencyVariance = {10, 100};
  p->writeLatency = {2000, 40000};
  p->writeLatencyVariance = {20, 200};
  p->addressSpace = 274877906944ull;
  // The ull suffix is needed: 1 << 40 does not fit a 32-bit int.
  p->capacity = {1ull << 30, 1ull << 40};
  p->proportionalCapacity = {0, 100};
  p->hostFailuresToTolerate = 1;
  p->affinity = UuidList(2, 11);
  p->antiAffinity = UuidList(3, 17);
  p->delayedReservation = 1;
  p->forceProvisioning = 1;
  p->fullyProvisioned = 1;
  p->testConfiguration = Dup("none");
  p->disableReadCache = 1;
  p->affinityMandatory = 1;
  p->qoltProfileId = Dup("aa6d5a82-1c88-45da-85d3-3d74b91a5bad");
  p->qoltProfileGenerationNumber = 7;
  p->objectVersion = 15;
  p->spaceEfficiency = Dup("compression");
  p->storageType = Dup("Allflash");
  p->replicaPreference = Dup("RAID-5/6 (Erasure Coding) - Capacity");
  p->migrateForDecom = 1;
  p->iopsLimit = 12000;
  p->checksumDisabled = 1;
  p->subFailuresToTolerate = 1;
  p->CSN = 123456789;
  p->SCSN = 123456700;
  p->qoltProfileName = Dup("Gold tier, two copies");
  p->locality = Dup("Preferred fault domain");
  p->useNativeSnapshots = 1;
  p->ylexObject = 1;
  p->datastoreSpaceEfficiency = Dup("deduplication and compression");
  p->dataAtRestEncryption = 1;
  p->compressionDisabled = 1;
  p->lowerFailureDomainScope = Dup("host");
  p->localSnapshotFrequency = 60;
  p->localQuiesceEveryMth = 4;
  p->localInstancesRetained = 24;
  // The single UUIDs take first arguments 1, 3, 5, 7 and 9, the lists 11, 12 and 17 to 19, so no
  // two UUIDs in the policy are equal.
  p->protectionCgUuid = Uuid(1, 2);
  p->isProtectionCgLeader = 1;
  p->archivalArchiveMth = 2;
  p->archivalArchiveOnlyQuiesced = 1;
  p->archivalRecentRestorePoints = 8;
  p->archivalHourlyRestorePoints = 24;
  p->archivalDailyRestorePoints = 7;
  p->archivalWeeklyRestorePoints = 4;
  p->archivalMonthlyRestorePoints = 12;
  p->remoteRpo = 15;
  p->remoteInstancesRetained = 48;
  p->remotePolicyTag = Dup("remote-gold");
  p->sourcePolicyTag = Dup("source-gold");
  p->targetSourceCgUuid = Uuid(3, 4);
  p->imageCgUuid = Uuid(5, 6);
  p->recoveredFromCgUuid = Uuid(7, 8);
  p->imageUuid = Uuid(9, 10);
  p->protectionPausedState = 1;
  // As read from an attribute list: every attribute present.
  memset(&p->isSet, EXPRMSH_PRESENT, sizeof p->isSet);
}

}  // namespace kolm_bench
