// Storage-policy editing: synthetic policies, in-place edits of a policy's
// expression, queries of its data-protection attributes, the optimal object
// size of a policy and the core-dump policy. Every helper is reentrant.
//
// In-place helpers take an expression buffer and its length: they read the
// ZarnConfigurationPolicy attribute list (expr_marshal.h), change it and write
// it back into the same buffer, which must have room for
// kZarnPolicyEditBufferSize bytes; on success the length becomes the new size.
// Every failure is a returned status with one log line naming the helper.
#pragma once

#include <cstdint>

#include "kolm/policy/expr_marshal.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// The room an in-place helper may write into.
constexpr uint32_t kZarnPolicyEditBufferSize = 65536;

// The 17 data-protection attributes of a policy, each with a presence flag.
struct ZarnDpPolicy {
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
  // Allocated with exprDefaultAlloc when filled by ZARN_CheckAndGetDpPolicy;
  // release with ZARN_FreeDpPolicy.
  char* remotePolicyTag;
  char* sourcePolicyTag;
  ZARNUUID targetSourceCgUuid;
  struct {
    uint8_t localSnapshotFrequency, localQuiesceEveryMth, localInstancesRetained, protectionCgUuid,
        isProtectionCgLeader, archivalArchiveMth, archivalArchiveOnlyQuiesced,
        archivalRecentRestorePoints, archivalHourlyRestorePoints, archivalDailyRestorePoints,
        archivalWeeklyRestorePoints, archivalMonthlyRestorePoints, remoteRpo,
        remoteInstancesRetained, remotePolicyTag, sourcePolicyTag, targetSourceCgUuid;
  } isSet;
};
// Frees the two tags and clears them; nothing for null.
void ZARN_FreeDpPolicy(ZarnDpPolicy* dp);

// The image attributes of a policy, each with a presence flag.
struct ZarnImagePolicy {
  ZARNUUID imageCgUuid;
  ZARNUUID recoveredFromCgUuid;
  ZARNUUID imageUuid;
  uint64_t protectionPausedState;
  struct {
    uint8_t imageCgUuid, recoveredFromCgUuid, imageUuid, protectionPausedState;
  } isSet;
};

// ---------------------------------------------------------------------------
// Synthetic policies, marshalled as attribute lists into `buffer` of *length
// bytes (*length becomes the size). A failure logs "Marshal policy failed".

// hostFailuresToTolerate, forceProvisioning, checksumDisabled and ylexObject
// set to the arguments (zero values are left out), and replicaPreference
// "Capacity" when ylexObject is not 0.
TSK_ReturnStatus ZARN_CreateFakePolicyForcingRaidConfig(uint32_t failuresToTolerate,
                                                        uint32_t forceProvisioning,
                                                        uint32_t checksumDisabled,
                                                        uint32_t ylexObject, uint32_t* length,
                                                        uint8_t* buffer);
// One failure to tolerate; force provisioning for the classes 4 and 5.
TSK_ReturnStatus ZARN_CreateFakePolicy(uint32_t policyClass, uint32_t* length, uint8_t* buffer);
// A ZarnComponentPolicy: readOPS 1 to 100, capacity 0 to `size`, addressSpace `size`.
TSK_ReturnStatus ZARN_CreateFakeComponentPolicy(uint64_t size, uint32_t* length, uint8_t* buffer);

// ---------------------------------------------------------------------------
// Edits in place (except the first, which writes into `out`).

// Forces the namespace values (proportionalCapacity [0, 100], cacheReservation
// 0, stripeWidth 1), logging each override; `out` is zero-filled over
// *outLength bytes and the policy written into it.
TSK_ReturnStatus ZARN_ForceNamespacePolicyAttributes(const uint8_t* expression, uint32_t length,
                                                     uint8_t* out, uint32_t* outLength);
// An absent hostFailuresToTolerate takes the host option "HftOverride" (1 when
// it cannot be read), without its presence flag; forceProvisioning 1 when asked.
TSK_ReturnStatus ZARN_ReadSetHftInPolicy(bool forceProvisioning, uint8_t* buffer, uint32_t* length);
// fullyProvisioned or spaceEfficiency ("Thick" or "Thin", any case) into
// proportionalCapacity. TSK_BAD_PARAM for another spaceEfficiency value.
TSK_ReturnStatus ZARN_HandleSpaceEfficiency(uint8_t* buffer, uint32_t* length);
// Keeps the attributes readOPS to lowerFailureDomainScope (the first 42).
TSK_ReturnStatus ZARN_RemoveDpPolicy(uint8_t* buffer, uint32_t* length);
// Sets every attribute present in `dp`. TSK_BAD_PARAM for a null record.
TSK_ReturnStatus ZARN_SetDpPolicyInZarnPolicy(uint8_t* buffer, uint32_t* length,
                                              const ZarnDpPolicy* dp);
TSK_ReturnStatus ZARN_SetCgIdInZarnPolicy(uint8_t* buffer, uint32_t* length, const ZARNUUID* uuid);
TSK_ReturnStatus ZARN_SetTargetSourceCgIdInZarnPolicy(uint8_t* buffer, uint32_t* length,
                                                      const ZARNUUID* uuid);
TSK_ReturnStatus ZARN_SetCgLeaderInZarnPolicy(uint8_t* buffer, uint32_t* length, uint32_t value);
TSK_ReturnStatus ZARN_SetProtectionPausedInZarnPolicy(uint8_t* buffer, uint32_t* length,
                                                      uint64_t value);
// The source's sourcePolicyTag into the target when both carry a non-zero
// targetSourceCgUuid; else TSK_BAD_PARAM.
TSK_ReturnStatus ZARN_CopySourcePolicyTagInZarnPolicy(const uint8_t* source, uint32_t sourceLength,
                                                      uint8_t* target, uint32_t* targetLength);

// ---------------------------------------------------------------------------
// Queries.

// True when any data-protection attribute is present (false for null).
bool ZARN_PolicyHasDpPolicy(const ZarnConfigurationPolicy* policy);
TSK_ReturnStatus ZARN_HasDpPolicy(const uint8_t* expression, uint32_t length, bool* has);
// Compares the schedule, retention, cg and image attributes (presence and value).
bool ZARN_PoliciesAreDpPoliciesSame(const ZarnConfigurationPolicy* a,
                                    const ZarnConfigurationPolicy* b);
// Both policies must have data-protection attributes (TSK_BAD_PARAM otherwise).
TSK_ReturnStatus ZARN_AreDpPoliciesSame(const uint8_t* a, uint32_t aLength, const uint8_t* b,
                                        uint32_t bLength, bool* same);
// *has, and the present attributes copied into the records when it is true
// (the caller releases `dp` with ZARN_FreeDpPolicy).
TSK_ReturnStatus ZARN_CheckAndGetDpPolicy(const uint8_t* expression, uint32_t length, bool* has,
                                          ZarnDpPolicy* dp, ZarnImagePolicy* image);
// The attribute, or TSK_NOT_FOUND when it is absent.
TSK_ReturnStatus ZARN_GetCgIdInZarnPolicy(const uint8_t* expression, uint32_t length,
                                          ZARNUUID* uuid);
TSK_ReturnStatus ZARN_GetTargetSourceCgIdInZarnPolicy(const uint8_t* expression, uint32_t length,
                                                      ZARNUUID* uuid);
TSK_ReturnStatus ZARN_GetRecoveredFromCgIdInZarnPolicy(const uint8_t* expression, uint32_t length,
                                                       ZARNUUID* uuid);
TSK_ReturnStatus ZARN_GetCgLeaderInZarnPolicy(const uint8_t* expression, uint32_t length,
                                              uint32_t* value);

// ---------------------------------------------------------------------------
// Sizing: the host's maximum component size (option "TolpMaxComponentSizeGB")
// times, for one or two failures to tolerate with a replicaPreference starting
// "Capacity", the RAID-5 or RAID-6 data count, times the stripe width.
// TSK_NOT_FOUND for a missing or non-positive option, TSK_BAD_PARAM on overflow.
TSK_ReturnStatus ZARN_GetOptimalSizeForZarnPolicy(const ZarnConfigurationPolicy* policy,
                                                  uint64_t* bytes);

// ---------------------------------------------------------------------------
// The policy text of a core-dump object placed on local data disk `diskIndex`
// (allocated with exprDefaultAlloc); *text stays null on failure.
void ZARN_BuildCoredumpPolicy(uint32_t diskIndex, char** text);
