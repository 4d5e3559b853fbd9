/*
 * Builds, edits and queries binary policy expressions by way of the ZarnConfigurationPolicy
 * struct. An edit reads the expression into a Policy, changes values and presence flags there, and
 * marshals it back over the caller's buffer, so a failure before that last step leaves the buffer
 * alone. The flag in isSet tells an absent attribute from one that is present with the value zero,
 * which is why most setters write both. Field-list macros keep copying and presence tests on one
 * set of data-protection attributes. The core-dump policy is built from the disks found in the
 * installed information tree.
 */
#include "kolm/policy/zarn_policy_edit.h"

#include <strings.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/policy/zarn_info_tree.h"
#include "kolm/policy/zarn_policy.h"

namespace {

// Reading and writing must name the record alike, so both take the name from here.
constexpr const char* kConfigRecord = "ZarnConfigurationPolicy";
constexpr const char* kComponentRecord = "ZarnComponentPolicy";
// Both formats take the function's name and then the status text. A message passed to Read or
// Write in their place needs the same two strings in the same order.
constexpr const char* kUnmarshalFailed = " %s: Failed to unmarshal policy: %s\n";
constexpr const char* kMarshalFailed = " %s: Failed to marshal policy: %s\n";

const char* StatusText(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// A policy read from an expression, freed when it goes.
struct Policy {
  // Starts zeroed, so the destructor finds null pointers when nothing was read.
  ZarnConfigurationPolicy p = {};
  Policy() = default;
  // A copy would share the allocated strings, and both destructors would free them.
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;
  ~Policy() { ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &p); }

  TSK_ReturnStatus Read(const char* fn, const uint8_t* expr, uint32_t length,
                        const char* message = kUnmarshalFailed) {
    TSK_ReturnStatus status = ExprMsh_UmshSingleAttributeList(
        &exprDefaultAlloc, zarnConfigurationPolicyFields, expr, length, kConfigRecord, &p);
    if (status != TSK_OK) {
      Log(message, fn, StatusText(status));
    }
    return status;
  }
  // Into `buffer` of *length bytes; *length becomes the size.
  TSK_ReturnStatus Write(const char* fn, uint8_t* buffer, uint32_t* length,
                         const char* message = kMarshalFailed) {
    TSK_ReturnStatus status = ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields,
                                                             kConfigRecord, &p, length, buffer);
    if (status != TSK_OK) {
      Log(message, fn, StatusText(status));
    }
    return status;
  }
  // Back into the edited buffer, whose room is the in-place size.
  TSK_ReturnStatus WriteInPlace(const char* fn, uint8_t* buffer, uint32_t* length) {
    // The room is the fixed edit size and not *length, because an edit can make the expression
    // longer. Callers must therefore pass a buffer of at least kZarnPolicyEditBufferSize bytes,
    // however short the policy in it is.
    uint32_t room = kZarnPolicyEditBufferSize;
    TSK_ReturnStatus status = Write(fn, buffer, &room);
    // *length keeps the old size when the write fails.
    if (status == TSK_OK) {
      *length = room;
    }
    return status;
  }
};

// Replaces an allocated string field with a copy of `value` (null stays null).
TSK_ReturnStatus ReplaceString(char** field, const char* value) {
  // The copy is made before the old string is freed, so a failed allocation leaves the field
  // unchanged. With a null value nothing is allocated and the call cannot fail. The old string
  // must be null or come from exprDefaultAlloc.
  char* copy = nullptr;
  if (value != nullptr) {
    const size_t size = strlen(value) + 1;
    copy = static_cast<char*>(exprDefaultAlloc.allocate(exprDefaultAlloc.context, size));
    if (copy == nullptr) {
      return TSK_NO_MEMORY;
    }
    memcpy(copy, value, size);
  }
  if (*field != nullptr) {
    exprDefaultAlloc.free(exprDefaultAlloc.context, *field);
  }
  *field = copy;
  return TSK_OK;
}

// The data-protection attributes, in table order; `S` is applied to the two
// strings, `F` to the others.
#define ZARN_DP_FIELDS(F, S)      \
  F(localSnapshotFrequency)       \
  F(localQuiesceEveryMth)         \
  F(localInstancesRetained)       \
  F(protectionCgUuid)             \
  F(isProtectionCgLeader)         \
  F(archivalArchiveMth)           \
  F(archivalArchiveOnlyQuiesced)  \
  F(archivalRecentRestorePoints)  \
  F(archivalHourlyRestorePoints)  \
  F(archivalDailyRestorePoints)   \
  F(archivalWeeklyRestorePoints)  \
  F(archivalMonthlyRestorePoints) \
  F(remoteRpo)                    \
  F(remoteInstancesRetained)      \
  S(remotePolicyTag)              \
  S(sourcePolicyTag)              \
  F(targetSourceCgUuid)

// Listed apart from the data-protection attributes because these do not count in
// ZARN_PolicyHasDpPolicy. ZARN_CheckAndGetDpPolicy copies them into a struct of their own.
#define ZARN_IMAGE_FIELDS(F) \
  F(imageCgUuid)             \
  F(recoveredFromCgUuid)     \
  F(imageUuid)               \
  F(protectionPausedState)

// Copies the present data-protection attributes of `from` into `to`.
template <typename From, typename To>
TSK_ReturnStatus CopyDpFields(const From& from, To* to) {
// Source and target use the same member and flag names, so one template serves a policy and a
// ZarnDpPolicy in both directions. An attribute absent from the source keeps its value and flag in
// the target: the copy merges and does not replace the set.
#define COPY_VALUE(f)              \
  if (from.isSet.f) {              \
    to->f = from.f;                \
    to->isSet.f = EXPRMSH_PRESENT; \
  }
// Strings get a copy of their own, since source and target are freed separately. When that
// allocation fails the function returns at once, with the attributes listed earlier already
// copied.
#define COPY_STRING(f)                                       \
  if (from.isSet.f) {                                        \
    TSK_ReturnStatus status = ReplaceString(&to->f, from.f); \
    if (status != TSK_OK) return status;                     \
    to->isSet.f = EXPRMSH_PRESENT;                           \
  }
  ZARN_DP_FIELDS(COPY_VALUE, COPY_STRING)
#undef COPY_STRING
#undef COPY_VALUE
  return TSK_OK;
}

// Chosen by field type in ZARN_PoliciesAreDpPoliciesSame. A 64-bit integer would be narrowed to
// fit this overload, so comparing such a field needs a further one.
bool SameValue(uint32_t a, uint32_t b) { return a == b; }
bool SameValue(const ZARNUUID& a, const ZARNUUID& b) { return a == b; }

}  // namespace

void ZARN_FreeDpPolicy(ZarnDpPolicy* dp) {
  if (dp == nullptr) return;
  // Replacing with null frees the string and clears the pointer, so a second call does no harm.
  // The other values and the presence flags stay as they are, and the struct itself still belongs
  // to the caller.
  ReplaceString(&dp->remotePolicyTag, nullptr);
  ReplaceString(&dp->sourcePolicyTag, nullptr);
}

// ---------------------------------------------------------------------------
// Synthetic policies.

TSK_ReturnStatus ZARN_CreateFakePolicyForcingRaidConfig(uint32_t failuresToTolerate,
                                                        uint32_t forceProvisioning,
                                                        uint32_t checksumDisabled,
                                                        uint32_t ylexObject, uint32_t* length,
                                                        uint8_t* buffer) {
  if (length == nullptr) {
    return TSK_BAD_PARAM;
  }
  ZarnConfigurationPolicy p = {};
  // replicaPreference is a pointer to writable characters, so it gets a local array and not a
  // literal. The array must live until the marshalling below is done.
  char capacity[] = "Capacity";
  // Values are set without presence flags, and a zero without its flag is not written: the
  // arguments 1, 0, 0, 0 leave hostFailuresToTolerate as the one attribute set here that is not
  // zero.
  p.hostFailuresToTolerate = failuresToTolerate;
  p.forceProvisioning = forceProvisioning;
  p.checksumDisabled = checksumDisabled;
  p.ylexObject = ylexObject;
  if (ylexObject != 0) {
    p.replicaPreference = capacity;
  }
  // Nothing in `p` is allocated: it is not freed.
  TSK_ReturnStatus status = ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields,
                                                           kConfigRecord, &p, length, buffer);
  if (status != TSK_OK) {
    Log("Marshal policy failed: %s\n", StatusText(status));
  }
  return status;
}

TSK_ReturnStatus ZARN_CreateFakePolicy(uint32_t policyClass, uint32_t* length, uint8_t* buffer) {
  // Classes 4 and 5 are ZARN_POLICY_CLASS_VMSWAP and ZARN_POLICY_CLASS_VMEM; only they force
  // provisioning. A class outside the enum is accepted and treated like the rest.
  const uint32_t force = policyClass == 4 || policyClass == 5 ? 1 : 0;
  return ZARN_CreateFakePolicyForcingRaidConfig(1, force, 0, 0, length, buffer);
}

TSK_ReturnStatus ZARN_CreateFakeComponentPolicy(uint64_t size, uint32_t* length, uint8_t* buffer) {
  if (length == nullptr) {
    return TSK_BAD_PARAM;
  }
  ZarnComponentPolicy c = {};
  // The capacity range runs from 0 to the full size, and the address space equals that size: for
  // 4096 bytes they are (0 4096) and 4096.
  c.readOPS = {1, 100};
  c.capacity = {0, size};
  c.addressSpace = size;
  TSK_ReturnStatus status = ExprMsh_MshSingleAttributeList(zarnComponentPolicyFields,
                                                           kComponentRecord, &c, length, buffer);
  if (status != TSK_OK) {
    Log("Marshal policy failed: %s\n", StatusText(status));
  }
  return status;
}

// ---------------------------------------------------------------------------
// Edits.

TSK_ReturnStatus ZARN_ForceNamespacePolicyAttributes(const uint8_t* expression, uint32_t length,
                                                     uint8_t* out, uint32_t* outLength) {
  static const char* const fn = "ZARN_ForceNamespacePolicyAttributes";
  if (expression == nullptr || out == nullptr || outLength == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pol;
  TSK_ReturnStatus status = pol.Read(fn, expression, length);
  if (status != TSK_OK) {
    return status;
  }
  ZarnConfigurationPolicy& p = pol.p;
  // Each value is tested first so that an override is logged only when it changes something:
  // capacity (10 50) with stripe width 3 becomes (0 100) with width 1 and gives three log entries.
  // The presence flags are not touched.
  if (p.proportionalCapacity.low != 0) {
    Log(" %s: overriding specified proportional capacity reservation to zero ", fn);
    p.proportionalCapacity.low = 0;
  }
  if (p.proportionalCapacity.high != 100) {
    Log(" %s: overriding specified proportional capacity maximum to 100%%", fn);
    p.proportionalCapacity.high = 100;
  }
  if (p.cacheReservation != 0) {
    Log(" %s: overriding specified cache reservation to zero ", fn);
    p.cacheReservation = 0;
  }
  if (p.stripeWidth != 1) {
    Log(" %s: overriding specified stripe width to 1", fn);
    p.stripeWidth = 1;
  }
  // The output is cleared over its full size only after the read succeeded, so an unreadable
  // policy leaves it alone. *outLength must hold the buffer's size on entry.
  memset(out, 0, *outLength);
  return pol.Write(fn, out, outLength);
}

TSK_ReturnStatus ZARN_ReadSetHftInPolicy(bool forceProvisioning, uint8_t* buffer,
                                         uint32_t* length) {
  static const char* const fn = "ZARN_ReadSetHftInPolicy";
  if (buffer == nullptr || length == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pol;
  TSK_ReturnStatus status = pol.Read(fn, buffer, *length);
  if (status != TSK_OK) {
    return status;
  }
  ZarnConfigurationPolicy& p = pol.p;
  if (!p.isSet.hostFailuresToTolerate) {
    // The option is asked for only when the policy does not set the attribute, so a value in the
    // policy wins, even a zero. The 64-bit result lets a negative answer or one above UINT32_MAX
    // be told from a usable count; both become 1.
    int64_t hft = Zarn_GetConfigOpt("HftOverride");
    if (hft < 0 || hft > UINT32_MAX) {
      Log(" %s: Error getting HftOverride value, defaulting to 1", fn);
      hft = 1;
    }
    Log(" %s: Adding hostFailuresToTolerate = %d to policy\n", fn, static_cast<int>(hft));
    // Without its presence flag: a zero is not written.
    p.hostFailuresToTolerate = static_cast<uint32_t>(hft);
  }
  // With false the policy's own setting stays; the argument can switch forcing on but not off.
  if (forceProvisioning) {
    p.forceProvisioning = 1;
    p.isSet.forceProvisioning = EXPRMSH_PRESENT;
  }
  return pol.WriteInPlace(fn, buffer, length);
}

TSK_ReturnStatus ZARN_HandleSpaceEfficiency(uint8_t* buffer, uint32_t* length) {
  static const char* const fn = "ZARN_HandleSpaceEfficiency";
  if (buffer == nullptr || length == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pol;
  TSK_ReturnStatus status = pol.Read(fn, buffer, *length);
  if (status != TSK_OK) {
    return status;
  }
  ZarnConfigurationPolicy& p = pol.p;
  // The attributes are ranked: a non-zero fullyProvisioned wins over the other two and reserves
  // everything, then an explicit proportionalCapacity wins, and spaceEfficiency counts only when
  // it stands alone.
  if (p.isSet.fullyProvisioned && p.fullyProvisioned != 0) {
    if (p.isSet.proportionalCapacity) {
      Log(" %s: Ignoring proportionalCapacity in policy\n", fn);
    }
    if (p.isSet.spaceEfficiency) {
      Log(" %s: Ignoring spaceEfficiency in policy\n", fn);
    }
    p.proportionalCapacity = {100, 100};
  } else if (!p.isSet.spaceEfficiency) {
    // Neither attribute asks for a change, so buffer and length stay byte for byte as they were,
    // without a rewrite.
    return TSK_OK;
  } else if (p.isSet.proportionalCapacity) {
    Log(" %s: Ignoring spaceEfficiency in policy\n", fn);
    return TSK_OK;
  } else {
    // The whole value names the provisioning; an empty one reads as null.
    const char* value = p.spaceEfficiency;
    // Case does not matter, but the whole word must match: "thick" gives (100 100) and "THIN"
    // gives (0 100), while "Thick2" is refused with the buffer unchanged.
    if (value != nullptr && strcasecmp(value, "Thick") == 0) {
      p.proportionalCapacity = {100, 100};
    } else if (value != nullptr && strcasecmp(value, "Thin") == 0) {
      p.proportionalCapacity = {0, 100};
    } else {
      Log(" %s: Invalid spaceEfficiency value: %s\n", fn, value != nullptr ? value : "");
      return TSK_BAD_PARAM;
    }
  }
  // With the flag set the range counts as explicit. A second call on a policy converted from
  // spaceEfficiency therefore takes the branch that ignores it and leaves the buffer alone.
  // spaceEfficiency itself stays in the policy.
  p.isSet.proportionalCapacity = EXPRMSH_PRESENT;
  return pol.WriteInPlace(fn, buffer, length);
}

TSK_ReturnStatus ZARN_RemoveDpPolicy(uint8_t* buffer, uint32_t* length) {
  static const char* const fn = "ZARN_RemoveDpPolicy";
  if (buffer == nullptr || length == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pol;
  TSK_ReturnStatus status = pol.Read(fn, buffer, *length);
  if (status != TSK_OK) {
    return status;
  }
  ZarnConfigurationPolicy& p = pol.p;
  // Everything after lowerFailureDomainScope goes: the data-protection and
  // image attributes, which are the tail of the record (values and flags).
  ReplaceString(&p.remotePolicyTag, nullptr);
  // Both strings must be freed before the memset, which would wipe their pointers and leak them.
  ReplaceString(&p.sourcePolicyTag, nullptr);
  // Relies on the struct's layout: localSnapshotFrequency must be the first value of the removed
  // tail, and isSet must follow the last value. An attribute added in between is removed too; one
  // placed before localSnapshotFrequency survives.
  const size_t values = offsetof(ZarnConfigurationPolicy, localSnapshotFrequency);
  memset(reinterpret_cast<char*>(&p) + values, 0,
         offsetof(ZarnConfigurationPolicy, isSet) - values);
  // The flags follow the same order, from localSnapshotFrequency through protectionPausedState.
  // The + 1 takes in the last flag, which is one byte; values and flags must be cleared together
  // or a removed attribute would still count as present.
  const size_t flags = offsetof(ZarnConfigurationPolicy, isSet.localSnapshotFrequency);
  memset(reinterpret_cast<char*>(&p) + flags, 0,
         offsetof(ZarnConfigurationPolicy, isSet.protectionPausedState) + 1 - flags);
  return pol.WriteInPlace(fn, buffer, length);
}

TSK_ReturnStatus ZARN_SetDpPolicyInZarnPolicy(uint8_t* buffer, uint32_t* length,
                                              const ZarnDpPolicy* dp) {
  static const char* const fn = "ZARN_SetDpPolicyInZarnPolicy";
  if (buffer == nullptr || length == nullptr || dp == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pol;
  TSK_ReturnStatus status = pol.Read(fn, buffer, *length);
  if (status != TSK_OK) {
    return status;
  }
  // Merges: attributes that dp does not have keep what the policy already says. To replace the
  // whole set, ZARN_RemoveDpPolicy has to run first.
  status = CopyDpFields(*dp, &pol.p);
  if (status != TSK_OK) {
    return status;
  }
  return pol.WriteInPlace(fn, buffer, length);
}

namespace {

// Reads the policy in `buffer`, applies `set` and writes it back.
template <typename SetFn>
TSK_ReturnStatus EditInPlace(const char* fn, uint8_t* buffer, uint32_t* length, SetFn set) {
  // Shared frame of the single-attribute setters. `set` sees a fully read policy and cannot report
  // an error, so arguments such as a null UUID must be checked before this call.
  if (buffer == nullptr || length == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pol;
  TSK_ReturnStatus status = pol.Read(fn, buffer, *length);
  if (status != TSK_OK) {
    return status;
  }
  set(&pol.p);
  return pol.WriteInPlace(fn, buffer, length);
}

}  // namespace

TSK_ReturnStatus ZARN_SetCgIdInZarnPolicy(uint8_t* buffer, uint32_t* length, const ZARNUUID* uuid) {
  // Checked here because the lambda below reads through the pointer. An all-zero UUID is not
  // refused and is stored as present.
  if (uuid == nullptr) {
    return TSK_BAD_PARAM;
  }
  return EditInPlace("ZARN_SetCgIdInZarnPolicy", buffer, length,
                     [uuid](ZarnConfigurationPolicy* p) {
                       // The lambda runs before EditInPlace returns, so capturing the caller's
                       // pointer is enough.
                       p->protectionCgUuid = *uuid;
                       p->isSet.protectionCgUuid = EXPRMSH_PRESENT;
                     });
}

TSK_ReturnStatus ZARN_SetTargetSourceCgIdInZarnPolicy(uint8_t* buffer, uint32_t* length,
                                                      const ZARNUUID* uuid) {
  if (uuid == nullptr) {
    return TSK_BAD_PARAM;
  }
  return EditInPlace("ZARN_SetTargetSourceCgIdInZarnPolicy", buffer, length,
                     [uuid](ZarnConfigurationPolicy* p) {
                       // ZARN_CopySourcePolicyTagInZarnPolicy requires this attribute, with a UUID
                       // that is not none, in both of its policies.
                       p->targetSourceCgUuid = *uuid;
                       p->isSet.targetSourceCgUuid = EXPRMSH_PRESENT;
                     });
}

TSK_ReturnStatus ZARN_SetCgLeaderInZarnPolicy(uint8_t* buffer, uint32_t* length, uint32_t value) {
  return EditInPlace("ZARN_SetCgLeaderInZarnPolicy", buffer, length,
                     [value](ZarnConfigurationPolicy* p) {
                       // The flag makes a 0 an explicit answer: ZARN_GetCgLeaderInZarnPolicy then
                       // returns 0 with TSK_OK and not TSK_NOT_FOUND.
                       p->isProtectionCgLeader = value;
                       p->isSet.isProtectionCgLeader = EXPRMSH_PRESENT;
                     });
}

TSK_ReturnStatus ZARN_SetProtectionPausedInZarnPolicy(uint8_t* buffer, uint32_t* length,
                                                      uint64_t value) {
  return EditInPlace("ZARN_SetProtectionPausedInZarnPolicy", buffer, length,
                     [value](ZarnConfigurationPolicy* p) {
                       // Belongs to the image attributes, so setting it alone does not make
                       // ZARN_PolicyHasDpPolicy true.
                       p->protectionPausedState = value;
                       p->isSet.protectionPausedState = EXPRMSH_PRESENT;
                     });
}

TSK_ReturnStatus ZARN_CopySourcePolicyTagInZarnPolicy(const uint8_t* source, uint32_t sourceLength,
                                                      uint8_t* target, uint32_t* targetLength) {
  static const char* const fn = "ZARN_CopySourcePolicyTagInZarnPolicy";
  if (source == nullptr || target == nullptr || targetLength == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy src;
  // Separate messages for the two reads let the log tell which of the policies was unreadable.
  TSK_ReturnStatus status =
      src.Read(fn, source, sourceLength, " %s: Failed to unmarshal source policy: %s\n");
  if (status != TSK_OK) {
    return status;
  }
  Policy dst;
  status = dst.Read(fn, target, *targetLength, " %s: Failed to unmarshal target policy: %s\n");
  if (status != TSK_OK) {
    return status;
  }
  // Both policies must carry a target source UUID that is present and not none. The two values are
  // not compared with each other, so policies of different groups pass.
  if (!src.p.isSet.targetSourceCgUuid || src.p.targetSourceCgUuid.IsNone() ||
      !dst.p.isSet.targetSourceCgUuid || dst.p.targetSourceCgUuid.IsNone()) {
    Log(" %s: Invalid input replica policy : %s\n", fn, StatusText(TSK_BAD_PARAM));
    return TSK_BAD_PARAM;
  }
  // The tag is duplicated because src and dst each free their own strings when the function
  // returns.
  status = ReplaceString(&dst.p.sourcePolicyTag, src.p.sourcePolicyTag);
  if (status != TSK_OK) {
    return status;
  }
  dst.p.isSet.sourcePolicyTag = EXPRMSH_PRESENT;
  return dst.WriteInPlace(fn, target, targetLength);
}

// ---------------------------------------------------------------------------
// Queries.

bool ZARN_PolicyHasDpPolicy(const ZarnConfigurationPolicy* policy) {
  if (policy == nullptr) {
    return false;
  }
// Each field expands to one more "|| flag" after the leading false, so the result is true as soon
// as one flag is set. Values do not matter: an attribute present with 0 counts.
#define HAS(f) || policy->isSet.f
  return false ZARN_DP_FIELDS(HAS, HAS);
#undef HAS
}

TSK_ReturnStatus ZARN_HasDpPolicy(const uint8_t* expression, uint32_t length, bool* has) {
  if (expression == nullptr || has == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pol;
  TSK_ReturnStatus status = pol.Read("ZARN_HasDpPolicy", expression, length);
  if (status != TSK_OK) {
    return status;
  }
  *has = ZARN_PolicyHasDpPolicy(&pol.p);
  return TSK_OK;
}

bool ZARN_PoliciesAreDpPoliciesSame(const ZarnConfigurationPolicy* a,
                                    const ZarnConfigurationPolicy* b) {
  if (a == nullptr || b == nullptr) {
    return false;
  }
// Flags are compared as zero or non-zero. Values matter only when both sides have the attribute,
// so leftovers behind an unset flag make no difference, while a present 0 differs from an absent
// attribute.
#define SAME(f)                                                                                \
  if ((a->isSet.f != 0) != (b->isSet.f != 0) || (a->isSet.f != 0 && !SameValue(a->f, b->f))) { \
    return false;                                                                              \
  }
  // This list is kept by hand and is not ZARN_DP_FIELDS. It leaves out isProtectionCgLeader, the
  // two policy tags and protectionPausedState, so policies that differ only in those count as the
  // same, and it adds three image UUIDs. A new attribute has to be entered here to be compared.
  SAME(localSnapshotFrequency)
  SAME(localQuiesceEveryMth)
  SAME(localInstancesRetained)
  SAME(protectionCgUuid)
  SAME(archivalRecentRestorePoints)
  SAME(archivalHourlyRestorePoints)
  SAME(archivalDailyRestorePoints)
  SAME(archivalWeeklyRestorePoints)
  SAME(archivalMonthlyRestorePoints)
  SAME(archivalArchiveMth)
  SAME(archivalArchiveOnlyQuiesced)
  SAME(imageCgUuid)
  SAME(recoveredFromCgUuid)
  SAME(imageUuid)
  SAME(remoteRpo)
  SAME(remoteInstancesRetained)
  SAME(targetSourceCgUuid)
#undef SAME
  return true;
}

TSK_ReturnStatus ZARN_AreDpPoliciesSame(const uint8_t* a, uint32_t aLength, const uint8_t* b,
                                        uint32_t bLength, bool* same) {
  static const char* const fn = "ZARN_AreDpPoliciesSame";
  if (a == nullptr || b == nullptr || same == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pa;
  TSK_ReturnStatus status = pa.Read(fn, a, aLength);
  if (status != TSK_OK) {
    return status;
  }
  Policy pb;
  status = pb.Read(fn, b, bLength);
  if (status != TSK_OK) {
    return status;
  }
  // A policy without data protection cannot be compared: even two such policies give
  // TSK_BAD_PARAM, and *same is not written.
  if (!ZARN_PolicyHasDpPolicy(&pa.p) || !ZARN_PolicyHasDpPolicy(&pb.p)) {
    return TSK_BAD_PARAM;
  }
  *same = ZARN_PoliciesAreDpPoliciesSame(&pa.p, &pb.p);
  return TSK_OK;
}

TSK_ReturnStatus ZARN_CheckAndGetDpPolicy(const uint8_t* expression, uint32_t length, bool* has,
                                          ZarnDpPolicy* dp, ZarnImagePolicy* image) {
  if (expression == nullptr || has == nullptr || dp == nullptr || image == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pol;
  TSK_ReturnStatus status = pol.Read("ZARN_CheckAndGetDpPolicy", expression, length);
  if (status != TSK_OK) {
    return status;
  }
  *has = ZARN_PolicyHasDpPolicy(&pol.p);
  // A policy that has image attributes but no data-protection ones also returns here, so `image`
  // is filled only when *has is true.
  if (!*has) {
    return TSK_OK;
  }
  // dp must be initialised by the caller, since string fields that get replaced are freed first.
  // Attributes the policy lacks keep what dp held. After success the caller releases the strings
  // with ZARN_FreeDpPolicy.
  status = CopyDpFields(pol.p, dp);
  if (status != TSK_OK) {
    // Frees a tag that was copied before the failing one. *has is already true here, so the status
    // must be checked before it is used.
    ZARN_FreeDpPolicy(dp);
    return status;
  }
  const ZarnConfigurationPolicy& from = pol.p;
#define COPY_IMAGE(f)                 \
  if (from.isSet.f) {                 \
    image->f = from.f;                \
    image->isSet.f = EXPRMSH_PRESENT; \
  }
  ZARN_IMAGE_FIELDS(COPY_IMAGE)
#undef COPY_IMAGE
  return TSK_OK;
}

namespace {

// The attribute `field` of the policy, or TSK_NOT_FOUND with `missing` logged.
template <typename T, typename GetFn>
TSK_ReturnStatus GetAttribute(const char* fn, const uint8_t* expression, uint32_t length, T* out,
                              const char* missing, GetFn get) {
  // Shared frame of the attribute getters. `get` returns false for an absent attribute and must
  // then leave *out alone; `missing` is a format with one %s for the function's name.
  if (expression == nullptr || out == nullptr) {
    return TSK_BAD_PARAM;
  }
  Policy pol;
  TSK_ReturnStatus status = pol.Read(fn, expression, length);
  if (status != TSK_OK) {
    return status;
  }
  if (!get(pol.p, out)) {
    Log(missing, fn);
    return TSK_NOT_FOUND;
  }
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus ZARN_GetCgIdInZarnPolicy(const uint8_t* expression, uint32_t length,
                                          ZARNUUID* uuid) {
  return GetAttribute("ZARN_GetCgIdInZarnPolicy", expression, length, uuid,
                      " %s: CgId not present in given policy.\n",
                      [](const ZarnConfigurationPolicy& p, ZARNUUID* out) {
                        // The flag decides and not the value, so a stored all-zero UUID is
                        // returned with TSK_OK.
                        if (!p.isSet.protectionCgUuid) return false;
                        *out = p.protectionCgUuid;
                        return true;
                      });
}

TSK_ReturnStatus ZARN_GetTargetSourceCgIdInZarnPolicy(const uint8_t* expression, uint32_t length,
                                                      ZARNUUID* uuid) {
  return GetAttribute("ZARN_GetTargetSourceCgIdInZarnPolicy", expression, length, uuid,
                      " %s: SourceCgUuid not present in given policy.\n",
                      [](const ZarnConfigurationPolicy& p, ZARNUUID* out) {
                        if (!p.isSet.targetSourceCgUuid) return false;
                        *out = p.targetSourceCgUuid;
                        return true;
                      });
}

TSK_ReturnStatus ZARN_GetRecoveredFromCgIdInZarnPolicy(const uint8_t* expression, uint32_t length,
                                                       ZARNUUID* uuid) {
  return GetAttribute("ZARN_GetRecoveredFromCgIdInZarnPolicy", expression, length, uuid,
                      " %s: recoveredFromCgUuid not present in given policy.\n",
                      [](const ZarnConfigurationPolicy& p, ZARNUUID* out) {
                        if (!p.isSet.recoveredFromCgUuid) return false;
                        *out = p.recoveredFromCgUuid;
                        return true;
                      });
}

TSK_ReturnStatus ZARN_GetCgLeaderInZarnPolicy(const uint8_t* expression, uint32_t length,
                                              uint32_t* value) {
  return GetAttribute("ZARN_GetCgLeaderInZarnPolicy", expression, length, value,
                      " %s: isProtectionCgLeader not present in given policy.\n",
                      [](const ZarnConfigurationPolicy& p, uint32_t* out) {
                        if (!p.isSet.isProtectionCgLeader) return false;
                        *out = p.isProtectionCgLeader;
                        return true;
                      });
}

// ---------------------------------------------------------------------------
// Sizing.

TSK_ReturnStatus ZARN_GetOptimalSizeForZarnPolicy(const ZarnConfigurationPolicy* policy,
                                                  uint64_t* bytes) {
  if (policy == nullptr || bytes == nullptr) {
    return TSK_BAD_PARAM;
  }
  static const char* const names[] = {"TolpMaxComponentSizeGB", "TolpRaid5ConfigNumData",
                                      "TolpRaid6ConfigNumData"};
  uint64_t options[3];
  // The options are read on each call, and all three must be positive even when the policy needs
  // only the first; a single missing one ends the call with TSK_NOT_FOUND.
  for (int i = 0; i < 3; i++) {
    const int64_t value = Zarn_GetConfigOpt(names[i]);
    if (value <= 0) {
      Log("ZARN: option %s unavailable\n", names[i]);
      return TSK_NOT_FOUND;
    }
    options[i] = static_cast<uint64_t>(value);
  }
  // A non-zero subFailuresToTolerate takes precedence: with 1 there and 2 in
  // hostFailuresToTolerate the count used is 1.
  const uint32_t failures = policy->subFailuresToTolerate != 0 ? policy->subFailuresToTolerate
                                                               : policy->hostFailuresToTolerate;
  // A stripe width of 0 stripes over one component, as an absent one does.
  const uint64_t width =
      policy->isSet.stripeWidth && policy->stripeWidth != 0 ? policy->stripeWidth : 1;
  uint64_t dataCount = 1;
  // Only the first eight characters are compared, so a longer preference that begins with
  // "Capacity" in either case counts too. Any other count of failures, or no preference, keeps a
  // data count of 1.
  if ((failures == 1 || failures == 2) && policy->replicaPreference != nullptr &&
      strncasecmp(policy->replicaPreference, "Capacity", 8) == 0) {
    dataCount = failures == 1 ? options[1] : options[2];
  }
  uint64_t size = 0;
  // Gigabytes to bytes, times data count, times stripe width. With option values 255 and 3, one
  // failure, "Capacity" and width 2 this is 255 * 3 * 2 = 1530 GiB. A product beyond 64 bits gives
  // TSK_BAD_PARAM and leaves *bytes unwritten.
  if (__builtin_mul_overflow(options[0], uint64_t{1} << 30, &size) ||
      __builtin_mul_overflow(size, dataCount, &size) ||
      __builtin_mul_overflow(size, width, &size)) {
    return TSK_BAD_PARAM;
  }
  *bytes = size;
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Core-dump policy.

namespace {

// Node ids in the information tree: the first lists the disk instances, the second gives the
// record of one of them.
constexpr uint32_t kJekNodeDiskInstances = 5015;
constexpr uint32_t kJekNodeDiskRecord = 5016;
// The record is read as raw bytes, so the offsets below must agree with the layout that the tree's
// node 5016 delivers, and each must lie within this size.
constexpr uint32_t kDiskRecordSize = 6376;
constexpr size_t kDiskRecordBusy = 5550;
constexpr size_t kDiskRecordTier = 384;
constexpr size_t kDiskRecordFormat = 512;
constexpr size_t kDiskRecordDataFlag = 515;

// The UUIDs of this host's data disks, in the tree's order.
TSK_ReturnStatus LocalDataDisks(std::vector<ZARNUUID>* disks) {
  ZarnInfoTree* tree = ZarnInfoTree_Get();
  if (tree == nullptr) {
    return TSK_NOT_FOUND;
  }
  ZarnJekParamList* params = tree->ParamListCreate();
  if (params == nullptr) {
    return TSK_NO_MEMORY;
  }
  ZarnJekParamList* instances = nullptr;
  // This string stays the first parameter for the whole walk: alone it selects the instance list,
  // and followed by a disk's name it selects that disk's record.
  TSK_ReturnStatus status = tree->ParamListAddString(params, "mulk");
  if (status == TSK_OK) {
    status = tree->GetInstanceListAlloc(kJekNodeDiskInstances, params, &instances);
  }
  // A missing or empty list is an error of its own, so success means that at least one instance
  // was examined, though perhaps none was kept.
  if (status == TSK_OK && (instances == nullptr || instances->params.empty())) {
    status = TSK_LIST_NOT_OPEN;
  }
  std::vector<uint8_t> record(kDiskRecordSize);
  for (size_t i = 0; status == TSK_OK && i < instances->params.size(); i++) {
    const ZarnJekParam& instance = instances->params[i];
    // Instances are expected to be named by a UUID string; an integer instance ends the walk, and
    // the lists are still destroyed below.
    if (instance.kind != ZarnJekParam::kString) {
      status = TSK_BAD_PARAM;
      break;
    }
    status = tree->ParamListAddString(params, instance.stringValue.c_str());
    if (status != TSK_OK) break;
    // The buffer is reused for each disk, so it is cleared to keep bytes of the previous record
    // from being read as this one's.
    memset(record.data(), 0, record.size());
    status = tree->Get(kJekNodeDiskRecord, params, record.data(), kDiskRecordSize);
    // The name is taken off before the status is looked at, so the list is back to its single
    // string for the next disk. Without this the names would pile up.
    tree->ParamListRemoveLastParam(params);
    if (status != TSK_OK) break;
    // One such disk fails the whole query instead of being left out, and no core-dump policy is
    // built.
    if (record[kDiskRecordBusy] != 0) {
      status = TSK_NOT_SUPPORTED;
      break;
    }
    uint32_t dataFlag;
    // Offset 515 is not a multiple of 4, so the value is copied out instead of being read through
    // a uint32_t pointer.
    memcpy(&dataFlag, record.data() + kDiskRecordDataFlag, sizeof(dataFlag));
    const char* tier = reinterpret_cast<const char*>(record.data() + kDiskRecordTier);
    // A disk is kept only if its tier does not begin with "cache", its format byte is at least 4
    // and its flag is exactly 1. Skipped disks take no place in the result, so an index counts
    // kept disks only.
    if (strncmp(tier, "cache", 5) == 0 || record[kDiskRecordFormat] <= 3 || dataFlag != 1) {
      continue;
    }
    ZARNUUID uuid;
    status = KOLMUUIDFromString(instance.stringValue, &uuid);
    if (status != TSK_OK) break;
    disks->push_back(uuid);
  }
  // Reached on success and after each break, so both lists are released on every path that created
  // them. After a failure `disks` may hold part of the result.
  if (instances != nullptr) {
    tree->ParamListDestroy(instances);
  }
  tree->ParamListDestroy(params);
  return status;
}

}  // namespace

void ZARN_BuildCoredumpPolicy(uint32_t diskIndex, char** text) {
  static const char* const fn = "ZARN_BuildCoredumpPolicy";
  if (text == nullptr) {
    return;
  }
  *text = nullptr;
  std::vector<ZARNUUID> disks;
  TSK_ReturnStatus status = LocalDataDisks(&disks);
  if (status != TSK_OK) {
    Log(" %s: Failed to get local data disks: %s\n", fn, StatusText(status));
    return;
  }
  // With two data disks the valid indexes are 0 and 1. A larger one is not logged: the caller just
  // finds *text null, which lets it count upwards until the disks run out.
  if (diskIndex >= disks.size()) {
    return;
  }
  ZarnConfigurationPolicy p = {};
  // The zero needs its presence flag, since without one it would not be written and the policy
  // would not say that no failure is tolerated.
  p.hostFailuresToTolerate = 0;
  p.isSet.hostFailuresToTolerate = EXPRMSH_PRESENT;
  p.proportionalCapacity = {100, 100};
  p.isSet.proportionalCapacity = EXPRMSH_PRESENT;
  ZARNUUID disk = disks[diskIndex];
  // The list points at the local `disk`, which must stay in scope until the policy is marshalled.
  // Together with affinityMandatory it ties the object to this one disk.
  p.affinity = {&disk, 1, 1};
  p.isSet.affinity = EXPRMSH_PRESENT;
  p.affinityMandatory = 1;
  p.isSet.affinityMandatory = EXPRMSH_PRESENT;
  p.fullyProvisioned = 1;
  p.isSet.fullyProvisioned = EXPRMSH_PRESENT;
  p.disableReadCache = 1;
  p.isSet.disableReadCache = EXPRMSH_PRESENT;
  p.migrateForDecom = 1;
  p.isSet.migrateForDecom = EXPRMSH_PRESENT;
  // Nothing in `p` is allocated: it is not freed.
  std::unique_ptr<uint8_t[]> expr(new (std::nothrow) uint8_t[kZarnPolicyEditBufferSize]);
  // The non-throwing new reports lack of memory as null, so it is logged like other failures and
  // no exception leaves the function.
  if (expr == nullptr) {
    Log(kMarshalFailed, fn, StatusText(TSK_NO_MEMORY));
    return;
  }
  uint32_t length = kZarnPolicyEditBufferSize;
  status = ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields, kConfigRecord, &p, &length,
                                          expr.get());
  if (status != TSK_OK) {
    Log(kMarshalFailed, fn, StatusText(status));
    return;
  }
  char* out = nullptr;
  // The binary form is only a step on the way: it is released with `expr`, while the text has an
  // allocation of its own, which the caller frees with exprDefaultAlloc.
  status = ZARN_ZarnExpressionToQOLT(expr.get(), length, &out);
  if (status != TSK_OK) {
    Log(" %s: Failed to convert policy expression to QOLT: %s\n", fn, StatusText(status));
    return;
  }
  *text = out;
}
