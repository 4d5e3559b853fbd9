// Storage-policy helpers: a policy's text to the binary configuration-policy
// expression, the optimal object size of a policy, and the cluster's capacity
// figures. Only what the cluster-object back end needs. Every function is
// thread-safe and may block only in the capacity query.
//
// A policy text is an attribute list in the expression text form
// (expr_text.h):
//   (("hostFailuresToTolerate" 1) ("proportionalCapacity" (0 100)))
// It becomes the ZarnConfigurationPolicy attribute list (expr_marshal.h).
#pragma once

#include <cstdint>

#include "kolm/policy/expr_marshal.h"
#include "kolm/runtime/status.h"

// The size of an object component (bytes).
constexpr uint64_t kZarnDefaultMaxComponentSize = 255ull << 30;
// The replica preference that asks for erasure coding.
constexpr const char* kZarnReplicaPrefCapacity = "RAID-5/6 (Erasure Coding) - Capacity";

// Converts `length` bytes of policy text into the configuration-policy
// expression in `buffer`, whose size is *bufferLength on entry and the
// expression's length on return. The text is read as a ZarnConfigurationPolicy
// and written again, so attributes the table does not know are dropped and the
// rest come in table order. TSK_BAD_PARAM for text that is no such attribute
// list (or a value of the wrong type), TSK_BUFFER_TOO_SMALL when the
// expression does not fit.
TSK_ReturnStatus ZARN_QOLTToZarnPolicy(const char* text, uint64_t length, uint32_t* bufferLength,
                                       uint8_t* buffer);

// The component size times the erasure-coding data count (3 for one host
// failure, 4 for two, with the capacity preference; else 1) times the stripe
// width (at least 1). TSK_BAD_PARAM when the product overflows.
TSK_ReturnStatus ZARN_GetOptimalSizeForZarnPolicy(const ZarnConfigurationPolicy* policy,
                                                  uint64_t* bytes);

// The cluster's capacity figures in bytes; on failure every output is 0.
struct ZarnCapacity {
  uint64_t rawCapacity;
  uint64_t rawUsed;
  uint64_t logicalCapacity;
  uint64_t logicalUsed;
  uint64_t dedupMetadata;
};
// Where the figures come from. The default reads the file system of the
// object library's directory (stand-in for the directory service).
using ZarnCapacityFn = TSK_ReturnStatus (*)(ZarnCapacity* out);
void Zarn_SetCapacitySource(ZarnCapacityFn fn);  // null: the default
TSK_ReturnStatus Zarn_GetCapacity(uint64_t arg0, uint64_t arg1, uint64_t* rawCapacity,
                                  uint64_t* rawUsed, uint64_t* logicalCapacity,
                                  uint64_t* logicalUsed, uint64_t* dedupMetadata);
