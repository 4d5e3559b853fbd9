// Arbitrary bytes as a policy expression, through every in-place edit and
// query of the policy helpers. The first byte picks the edit (each one in turn
// when it is above the count) and its argument; the rest is the expression.
// The edited buffer is the last 65536 bytes before a page that may not be
// touched, so a write past the in-place size faults. An edit answers a status,
// never leaks, and what it writes reads back as a policy.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "kolm/policy/zarn_info_tree.h"
#include "kolm/policy/zarn_policy_edit.h"

namespace {

// kZarnPolicyEditBufferSize bytes that end at a PROT_NONE page.
uint8_t* GuardedBuffer() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = kZarnPolicyEditBufferSize + page;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  uint8_t* base = static_cast<uint8_t*>(p);
  if (mprotect(base + kZarnPolicyEditBufferSize, page, PROT_NONE) != 0) abort();
  return base;
}

void CheckPolicy(const uint8_t* buffer, uint32_t length) {
  if (length > kZarnPolicyEditBufferSize) abort();
  ZarnConfigurationPolicy p = {};
  if (ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyFields, buffer,
                                      length, "ZarnConfigurationPolicy", &p) != TSK_OK) {
    abort();
  }
  ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &p);
}

constexpr uint32_t kEdits = 13;

void RunEdit(uint32_t edit, uint8_t arg, const uint8_t* input, uint32_t inputLength,
             uint8_t* buffer, uint8_t* out) {
  memcpy(buffer, input, inputLength);
  uint32_t length = inputLength;
  ZARNUUID uuid;
  uuid.words[0] = arg;
  uuid.words[1] = 0x1234;
  TSK_ReturnStatus status = TSK_OK;
  switch (edit) {
    case 0: {
      uint32_t outLength = kZarnPolicyEditBufferSize;
      status = ZARN_ForceNamespacePolicyAttributes(buffer, length, out, &outLength);
      if (status == TSK_OK) CheckPolicy(out, outLength);
      return;
    }
    case 1:
      status = ZARN_ReadSetHftInPolicy(arg & 1, buffer, &length);
      break;
    case 2:
      status = ZARN_HandleSpaceEfficiency(buffer, &length);
      break;
    case 3:
      status = ZARN_RemoveDpPolicy(buffer, &length);
      break;
    case 4: {
      ZarnDpPolicy dp = {};
      char tag[] = "fuzz-tag";
      dp.localSnapshotFrequency = arg;
      dp.isSet.localSnapshotFrequency = arg & 1;
      dp.remotePolicyTag = tag;
      dp.isSet.remotePolicyTag = arg & 2;
      dp.sourcePolicyTag = (arg & 4) ? tag : nullptr;
      dp.isSet.sourcePolicyTag = 1;
      dp.targetSourceCgUuid = uuid;
      dp.isSet.targetSourceCgUuid = arg & 8;
      status = ZARN_SetDpPolicyInZarnPolicy(buffer, &length, &dp);
      break;
    }
    case 5:
      status = ZARN_SetCgIdInZarnPolicy(buffer, &length, &uuid);
      break;
    case 6:
      status = ZARN_SetTargetSourceCgIdInZarnPolicy(buffer, &length, &uuid);
      break;
    case 7:
      status = ZARN_SetCgLeaderInZarnPolicy(buffer, &length, arg);
      break;
    case 8:
      status = ZARN_SetProtectionPausedInZarnPolicy(buffer, &length, uint64_t{arg} << 40);
      break;
    case 9:
      // The input is both the source and the target.
      status = ZARN_CopySourcePolicyTagInZarnPolicy(input, inputLength, buffer, &length);
      break;
    case 10: {
      bool has = false;
      bool same = false;
      ZARN_HasDpPolicy(buffer, length, &has);
      ZARN_AreDpPoliciesSame(buffer, length, input, inputLength, &same);
      return;
    }
    case 11: {
      bool has = false;
      ZarnDpPolicy dp = {};
      ZarnImagePolicy image = {};
      ZARN_CheckAndGetDpPolicy(buffer, length, &has, &dp, &image);
      ZARN_FreeDpPolicy(&dp);
      return;
    }
    default: {
      uint32_t leader = 0;
      ZARN_GetCgIdInZarnPolicy(buffer, length, &uuid);
      ZARN_GetTargetSourceCgIdInZarnPolicy(buffer, length, &uuid);
      ZARN_GetRecoveredFromCgIdInZarnPolicy(buffer, length, &uuid);
      ZARN_GetCgLeaderInZarnPolicy(buffer, length, &leader);
      return;
    }
  }
  if (status == TSK_OK) CheckPolicy(buffer, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* buffer = GuardedBuffer();
  static uint8_t* out = GuardedBuffer();
  static bool quiet = (KOLMFuzzQuietLog(), true);
  (void)quiet;
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const uint8_t arg = data[1];
  const uint8_t* input = data + 2;
  const uint32_t inputLength = static_cast<uint32_t>(
      size - 2 > kZarnPolicyEditBufferSize ? kZarnPolicyEditBufferSize : size - 2);
  if (pick < kEdits) {
    RunEdit(pick, arg, input, inputLength, buffer, out);
  } else {
    for (uint32_t e = 0; e < kEdits; e++) RunEdit(e, arg, input, inputLength, buffer, out);
  }
  return 0;
}
