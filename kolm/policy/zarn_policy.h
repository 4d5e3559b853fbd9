// Storage-policy helpers: a policy's text or XML profile to the binary
// configuration-policy expression and back, and the per-class default
// policies (the cluster's capacity figures are in zarn_capacity.h). Every function is
// thread-safe; the file helpers may block.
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

// ---------------------------------------------------------------------------
// Conversion. A text whose first non-blank character is '<' is an XML profile,
// turned into policy text by the policy conversion library (zarn_policy_lib.h);
// any other text is policy text already.

// Converts `textLength` bytes of policy text or profile into an expression.
// With *exprLength not 0, *expr is the caller's buffer of that size (one
// attempt; TSK_BUFFER_TOO_SMALL when it does not fit). With *exprLength 0 the
// helper allocates with exprDefaultAlloc 8192 bytes, then 65536 when those do
// not suffice; on success the caller owns *expr. After a failure of its own
// allocation *expr is null and *exprLength 0. TSK_FAILURE when the library
// cannot be used; every failure is logged.
TSK_ReturnStatus ZARN_QOLTToZarnExpression(const char* text, uint64_t textLength,
                                           uint32_t* exprLength, uint8_t** expr);

// Converts `length` bytes of policy text or profile into the configuration-policy
// expression in `buffer`, whose size is *bufferLength on entry and the
// expression's length on return. The text is read as a ZarnConfigurationPolicy
// and written again, so attributes the table does not know are dropped and the
// rest come in table order. TSK_BAD_PARAM for text that is no such attribute
// list (or a value of the wrong type), TSK_BUFFER_TOO_SMALL when the
// expression does not fit.
TSK_ReturnStatus ZARN_QOLTToZarnPolicy(const char* text, uint64_t length, uint32_t* bufferLength,
                                       uint8_t* buffer);

// The policy text of an expression, NUL-terminated, allocated with
// exprDefaultAlloc (the caller frees it); *text is null after a failure.
TSK_ReturnStatus ZARN_ZarnExpressionToQOLT(const uint8_t* expr, uint32_t length, char** text);

// The datastore's default policy text from the policy conversion library into
// `buffer` of *length bytes (*length becomes the text's size with its
// terminator). TSK_FAILURE when the library cannot be used.
TSK_ReturnStatus ZARN_GetDatastoreDefaultPolicy(char* buffer, uint32_t* length,
                                                const char* datastore);

// ---------------------------------------------------------------------------
// Policy classes and their default-policy files, "<dir>/zarn-policy-<class>"
// with dir the setting zarnPolicyDir (zarn_policy_lib.h), holding policy text.

enum : uint32_t {
  ZARN_POLICY_CLASS_NONE = 0,
  ZARN_POLICY_CLASS_CLUSTER = 1,
  ZARN_POLICY_CLASS_VDISK = 2,
  ZARN_POLICY_CLASS_VMNAMESPACE = 3,
  ZARN_POLICY_CLASS_VMSWAP = 4,
  ZARN_POLICY_CLASS_VMEM = 5,
};

// "cluster", "vdisk", "vmnamespace", "vmswap", "vmem"; "none" for 0, else "unknown".
const char* ZARN_PolicyClassToString(uint32_t policyClass);
// The class whose name equals `text` exactly; 0 otherwise (and for null).
uint32_t ZARN_StringToPolicyClass(const char* text);

// The class's file as an expression in `buffer` of *length bytes. TSK_NOT_FOUND
// for a file that is missing or empty, TSK_FAILURE for a read error or a class
// without a file name; a conversion failure is returned as it is.
TSK_ReturnStatus ZARN_PolicyReadConfFile(uint32_t policyClass, uint8_t* buffer, uint32_t* length);
// Replaces the class's file by the text of the expression: written to
// "<file>.tmp", synced, renamed over the file, and the directory synced, so a
// crash leaves the old policy or the new one. TSK_FAILURE on any failure.
TSK_ReturnStatus ZARN_SetDefaultPolicy(uint32_t policyClass, uint32_t length, const uint8_t* expr);
// Replaces the class's file by an empty one (which reads as no policy).
TSK_ReturnStatus ZARN_ClearDefaultPolicy(uint32_t policyClass);
// The class's file if it reads, else ZARN_CreateFakePolicy's policy.
TSK_ReturnStatus ZARN_GetDefaultPolicy(uint32_t policyClass, uint32_t* length, uint8_t* buffer);

// Tests: called by the two writers above just before each sync, with "file"
// (the new text, before its rename) or "dir" (after the rename). Null: none.
using ZarnPolicyFileHookFn = void (*)(const char* stage);
void ZARN_SetPolicyFileSyncHook(ZarnPolicyFileHookFn hook);
