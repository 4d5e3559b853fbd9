// Storage-policy helpers: the policy text of the cluster directory to its
// binary expression form, the table-driven unmarshalling of one attribute list
// into a structure, the optimal object size of a policy, and the cluster's
// capacity figures. Only what the cluster-object back end needs. Every
// function is thread-safe and may block only in the capacity query.
//
// Policy text: a parenthesised list of ("name" value) pairs, where a value is
// an integer written i<decimal> or a quoted string ("\" and "\\" escape):
//   (("hostFailuresToTolerate" i1) ("stripeWidth" i2))
//
// Binary expression (all integers little-endian):
//   u32 magic 0x31525058, u32 total length of the expression,
//   u16 count of attributes, then per attribute:
//   u8 kind (1 integer, 2 string), u16 name length, the name bytes,
//   an integer as i64, or a string as u32 length and its bytes.
// Names are 1 to 255 bytes, strings at most 4096, at most 256 attributes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"

constexpr uint32_t kExprMagic = 0x31525058;
constexpr size_t kExprHeaderSize = 10;
constexpr size_t kExprMaxName = 255;
constexpr size_t kExprMaxString = 4096;
constexpr size_t kExprMaxAttributes = 256;
enum ExprMshKind : uint8_t { EXPR_KIND_INT = 1, EXPR_KIND_STRING = 2 };

// The size of an object component when a policy does not say (bytes).
constexpr uint64_t kZarnDefaultMaxComponentSize = 255ull << 30;
// The replica preference that asks for erasure coding.
constexpr const char* kZarnReplicaPrefCapacity = "RAID-5/6 (Erasure Coding) - Capacity";

// Allocator of the marshalling layer's heap parts (strings).
struct ExprMshAllocator {
  void* (*alloc)(size_t bytes);
  void (*dealloc)(void* p);
};
extern const ExprMshAllocator exprDefaultAlloc;

// One attribute of a structure: name, kind and where it lives. An integer
// field is an int64_t, a string field a heap char* owned by the structure.
struct ExprMshFieldDesc {
  const char* name;
  ExprMshKind kind;
  size_t offset;
};
struct ExprMshFieldTable {
  const ExprMshFieldDesc* fields;
  size_t count;
};

// The attributes a storage policy may carry (a subset: the ones this system
// reads; others in an expression are skipped when unmarshalling).
struct ZarnConfigurationPolicy {
  int64_t hostFailuresToTolerate;
  int64_t stripeWidth;
  int64_t forceProvisioning;
  int64_t proportionalCapacity;
  int64_t cacheReservation;
  int64_t iopsLimit;
  int64_t checksumDisabled;
  int64_t maxComponentSize;  // bytes; 0: kZarnDefaultMaxComponentSize
  char* replicaPreference;
  char* spbmProfileId;
  char* spbmProfileName;
};
extern const ExprMshFieldTable zarnConfigurationPolicyFields;

// Converts `length` bytes of policy text into the binary expression in
// `buffer`, whose size is *bufferLength on entry and the expression's length
// on return. TSK_BAD_PARAM for text that is not a policy list,
// TSK_BUFFER_TOO_SMALL when the expression does not fit.
TSK_ReturnStatus ZARN_QOLTToZarnPolicy(const char* text, uint64_t length, uint32_t* bufferLength,
                                       uint8_t* buffer);

// Unmarshals the attribute list in `expr` into `out` (which the caller zeroes)
// by the field table; attributes the table lacks are skipped. An attribute
// whose kind differs from its field's, a truncated or inconsistent expression,
// or any other damage gives TSK_BAD_PARAM with nothing left allocated in `out`.
// `name` is the structure's name, checked against nothing but logged.
TSK_ReturnStatus ExprMsh_UmshSingleAttributeList(const ExprMshAllocator* alloc,
                                                 const ExprMshFieldTable* table, const uint8_t* expr,
                                                 uint32_t length, const char* name, void* out);
// Frees the string fields of `structure` and sets them to null.
void ExprMsh_DeallocStructure(const ExprMshAllocator* alloc, const ExprMshFieldTable* table,
                              void* structure);

// Maximum component size times the erasure-coding data count (3 for one host
// failure, 4 for two, with the capacity preference; else 1) times the stripe
// width (at least 1). TSK_BAD_PARAM when the product overflows or a figure is
// negative.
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
