#include "kolm/policy/zarn_policy.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/hostlib/object_lib.h"
#include "kolm/policy/expr_text.h"

namespace {

std::atomic<ZarnCapacityFn> gCapacitySource{nullptr};

TSK_ReturnStatus DirectoryCapacity(ZarnCapacity* out) {
  const std::string dir = Pondo_StandInDirectory();
  if (dir.empty()) {
    return TSK_NOT_CONNECTED;
  }
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) {
    return KOLMWrapErrno(errno);
  }
  const uint64_t unit = st.f_frsize;
  out->rawCapacity = st.f_blocks * unit;
  out->rawUsed = (st.f_blocks - st.f_bavail) * unit;
  out->logicalCapacity = out->rawCapacity;
  out->logicalUsed = out->rawUsed;
  out->dedupMetadata = 0;
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus ZARN_QOLTToZarnPolicy(const char* text, uint64_t length, uint32_t* bufferLength,
                                       uint8_t* buffer) {
  if (text == nullptr || bufferLength == nullptr || buffer == nullptr) {
    return TSK_BAD_PARAM;
  }
  // The text's own expression goes into the caller's buffer when it fits: the
  // structure read from it copies everything it keeps, so the buffer can take
  // the policy's expression afterwards.
  uint32_t exprLength = *bufferLength;
  TSK_ReturnStatus status = ZarnExprConv_TextToBin(text, length, buffer, &exprLength);
  std::vector<uint8_t> larger;
  const uint8_t* expr = buffer;
  if (status == TSK_BUFFER_TOO_SMALL) {
    larger.resize(exprLength);
    status = ZarnExprConv_TextToBin(text, length, larger.data(), &exprLength);
    expr = larger.data();
  }
  if (status != TSK_OK) {
    return status;
  }
  ZarnConfigurationPolicy policy = {};
  status = ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyFields, expr,
                                           exprLength, "ZarnConfigurationPolicy", &policy);
  if (status != TSK_OK) {
    return status;
  }
  status = ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields, "ZarnConfigurationPolicy",
                                          &policy, bufferLength, buffer);
  ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &policy);
  return status;
}

TSK_ReturnStatus ZARN_GetOptimalSizeForZarnPolicy(const ZarnConfigurationPolicy* policy,
                                                  uint64_t* bytes) {
  uint64_t dataCount = 1;
  if (policy->replicaPreference != nullptr &&
      strcmp(policy->replicaPreference, kZarnReplicaPrefCapacity) == 0) {
    if (policy->hostFailuresToTolerate == 1) {
      dataCount = 3;
    } else if (policy->hostFailuresToTolerate == 2) {
      dataCount = 4;
    }
  }
  const uint64_t width = policy->stripeWidth > 0 ? policy->stripeWidth : 1;
  uint64_t product = 0;
  if (__builtin_mul_overflow(kZarnDefaultMaxComponentSize, dataCount, &product) ||
      __builtin_mul_overflow(product, width, &product)) {
    return TSK_BAD_PARAM;
  }
  *bytes = product;
  return TSK_OK;
}

void Zarn_SetCapacitySource(ZarnCapacityFn fn) { gCapacitySource.store(fn); }

TSK_ReturnStatus Zarn_GetCapacity(uint64_t, uint64_t, uint64_t* rawCapacity, uint64_t* rawUsed,
                                  uint64_t* logicalCapacity, uint64_t* logicalUsed,
                                  uint64_t* dedupMetadata) {
  ZarnCapacity c = {};
  ZarnCapacityFn fn = gCapacitySource.load();
  TSK_ReturnStatus status = fn != nullptr ? fn(&c) : DirectoryCapacity(&c);
  if (status != TSK_OK) {
    c = {};
  }
  *rawCapacity = c.rawCapacity;
  *rawUsed = c.rawUsed;
  *logicalCapacity = c.logicalCapacity;
  *logicalUsed = c.logicalUsed;
  *dedupMetadata = c.dedupMetadata;
  return status;
}
