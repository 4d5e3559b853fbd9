// Arbitrary bytes as a policy text and as a binary policy expression: the
// text parser and the unmarshaller must return a status, never read past the
// input or leak what they allocated.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kolm/policy/zarn_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> expr(0x10000);
  uint32_t len = static_cast<uint32_t>(expr.size());
  if (ZARN_QOLTToZarnPolicy(reinterpret_cast<const char*>(data), size, &len, expr.data()) ==
      TSK_OK) {
    ZarnConfigurationPolicy p = {};
    if (ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, &zarnConfigurationPolicyFields,
                                        expr.data(), len, "ZarnConfigurationPolicy", &p) == TSK_OK) {
      uint64_t bytes = 0;
      (void)ZARN_GetOptimalSizeForZarnPolicy(&p, &bytes);
    }
    ExprMsh_DeallocStructure(&exprDefaultAlloc, &zarnConfigurationPolicyFields, &p);
  }
  if (size <= UINT32_MAX) {
    ZarnConfigurationPolicy p = {};
    (void)ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, &zarnConfigurationPolicyFields, data,
                                          static_cast<uint32_t>(size), "ZarnConfigurationPolicy",
                                          &p);
    ExprMsh_DeallocStructure(&exprDefaultAlloc, &zarnConfigurationPolicyFields, &p);
  }
  return 0;
}
