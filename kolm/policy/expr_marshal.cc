/*
 * Converts C structures to and from tokenized binary expressions, steered by tables of field
 * descriptors. A descriptor's type picks handlers from a shared table, or the descriptor brings
 * its own. Writing walks the table and feeds a builder that goes on counting when the buffer is
 * full; reading keeps one current token, which a handler checks, stores and steps past. Structures
 * travel as positional lists, attribute lists as (name value) pairs that may be left out. Copied
 * values come from the caller's allocator and are released through the same tables; reference
 * types point into the input buffer, which must outlive them.
 */
#include "kolm/policy/expr_marshal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "kolm/platform/log.h"
#include "kolm/policy/expr_text.h"

namespace {

// ---------------------------------------------------------------------------
// Small helpers.

void* DefaultAllocate(void*, size_t size) { return malloc(size); }
void* DefaultAllocateZeroed(void*, size_t size) { return calloc(1, size); }
void DefaultFree(void*, void* p) { free(p); }

// Finds a field by adding the descriptor's byte offset to the structure's address. Nothing checks
// that T is the type stored there: the descriptor's type number alone picks the handler and with
// it T, so a table row with the wrong type reads or writes the wrong bytes.
template <typename T>
T* Field(void* structure, const ExprMshFieldDesc* d) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(structure) + d->offset);
}
template <typename T>
const T* Field(const void* structure, const ExprMshFieldDesc* d) {
  return reinterpret_cast<const T*>(static_cast<const uint8_t*>(structure) + d->offset);
}
// A presence offset of 0 stands for a field without a flag, so a presence byte can't be the first
// byte of a structure.
uint8_t* Presence(void* structure, const ExprMshFieldDesc* d) {
  return d->presenceOffset != 0 ? static_cast<uint8_t*>(structure) + d->presenceOffset : nullptr;
}

// Skips null, so an allocator's free callback is not called with a null pointer by the handlers
// here.
void Release(const ExprMshAllocator* alloc, void* p) {
  if (p != nullptr) {
    alloc->free(alloc->context, p);
  }
}

// A builder step: its status is success while sizes can still be counted;
// any other failure is logged where it happened.
// `line` defaults to the caller's line.
TSK_ReturnStatus Added(TSK_ReturnStatus status, const char* what, int line = __builtin_LINE()) {
  // A full buffer counts as success so that the caller goes on adding and the builder can total
  // the size needed; MshSingle learns of the shortage at the end, from Finalize. Treating it as an
  // error here would break size queries with a null buffer.
  if (status == TSK_OK || status == TSK_BUFFER_TOO_SMALL) {
    return TSK_OK;
  }
  Log("exprmsh: Error adding expression at %s %d: %d\n", what, line, static_cast<int>(status));
  return status;
}

// Logs and hands the status back, so that a check can report and return in one expression. Without
// an explicit status the result is TSK_BAD_PARAM.
TSK_ReturnStatus Reported(const ZarnExprTokenizer* t, uint32_t expected, const char* message,
                          TSK_ReturnStatus status = TSK_BAD_PARAM) {
  ZarnExprConv_LogError(t, expected, message);
  return status;
}

// Moves to the next token and passes the tokenizer's own status on when that fails. The end of the
// input is not a failure here: it arrives as a token of type TokenEof, which the callers' type
// checks then refuse or accept.
TSK_ReturnStatus Next(ZarnExprTokenizer* t, ZarnExprToken* token) {
  const TSK_ReturnStatus status = ZarnExprTokenizer_GetNextToken(t, token);
  if (status != TSK_OK) {
    return Reported(t, TokenUnknown, "Cannot fetch next token.", status);
  }
  return TSK_OK;
}

bool IsValue(const ZarnExprToken* token, uint8_t valueType) {
  return token->type == TokenValue && token->valueType == valueType;
}
// The wire type must match exactly; integers are not widened. A u64 field refuses a u32 value even
// though the number would fit.
TSK_ReturnStatus ExpectValue(const ZarnExprTokenizer* t, const ZarnExprToken* token,
                             uint8_t valueType) {
  return IsValue(token, valueType) ? TSK_OK : Reported(t, TokenValue, "Unexpected value type.");
}
TSK_ReturnStatus ExpectToken(const ZarnExprTokenizer* t, const ZarnExprToken* token,
                             uint32_t type) {
  return token->type == type ? TSK_OK : Reported(t, type, "Unexpected token type.");
}

// Reads tokens until the ListEnd that closes the list opened at `level` (the
// tokenizer's level right after that list's ListBegin).
TSK_ReturnStatus SkipTo(ZarnExprTokenizer* t, ZarnExprToken* token, int32_t level) {
  // Testing the level as well as the token type tells the list's own end from that of a nested
  // list. With level 2 after the ListBegin, a nested list's end brings the tokenizer back to 2 and
  // the loop goes on; the list's own end brings it to 1 and the loop stops. The current token is
  // tested before a new one is fetched, so a token already at the right end stays there.
  while (!(token->type == TokenListEnd && t->level < level)) {
    // The input ended inside the list. Without this test the loop would have no way out on
    // truncated input.
    if (token->type == TokenEof) {
      return Reported(t, TokenListEnd, "Unexpected token type.");
    }
    const TSK_ReturnStatus status = Next(t, token);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// Copies instead of dereferencing, because a payload inside the buffer need not be aligned for a
// uint64_t.
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++) {
    if (b[i] != 0) {
      return false;
    }
  }
  return true;
}
// The u32 field of the entry that carries a value (IPv4 addresses, u32 and i32
// pointers), and the 8-byte payload after its header.
const uint8_t* U32FieldOf(const ZarnExprToken* token) { return token->entry + 4; }
// Location of values that don't fit the entry's header, such as 64-bit integers. UmshIntRef
// chooses between this and U32FieldOf by the size of the integer.
const uint8_t* PayloadOf(const ZarnExprToken* token) {
  return token->entry + ZARN_EXPR_ENTRY_HEADER_SIZE;
}

// Written in place of a null UUID pointer, so that a reference field still yields a value of the
// right type.
const ZARNUUID kZeroUuid;
// Read in place of a null address or UUID reference. It must be at least as long as the largest
// type passed to RefBytes; an IPv6 address needs the full 16 bytes.
const uint8_t kZeroBytes[16] = {};

// ---------------------------------------------------------------------------
// The type table's handlers, one group per type.

// 0: u64.
TSK_ReturnStatus UmshUint64(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                            const ExprMshFieldDesc* d, void* s) {
  // The contract of the unmarshal handlers: on entry `token` is the first token of the value, on
  // success it is the token after the value. The walkers depend on this to recognise the next
  // field or the end of the list. The field is written after the type check, so a wrong type
  // leaves it as it was.
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT64);
  if (st != TSK_OK) {
    return st;
  }
  *Field<uint64_t>(s, d) = token->value.u64;
  return Next(t, token);
}
TSK_ReturnStatus MshUint64(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddUint64(b, *Field<uint64_t>(s, d)), "ExprMshuint64");
}
// The zero tests decide whether an attribute list may leave a field out; positional structures
// don't consult them.
bool IsZeroUint64(const ExprMshFieldDesc* d, void* s) { return *Field<uint64_t>(s, d) == 0; }

// 1: u32.
TSK_ReturnStatus UmshUint32(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                            const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT32);
  if (st != TSK_OK) {
    return st;
  }
  *Field<uint32_t>(s, d) = token->value.u32;
  return Next(t, token);
}
TSK_ReturnStatus MshUint32(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddUint32(b, *Field<uint32_t>(s, d)), "ExprMshuint32");
}
bool IsZeroUint32(const ExprMshFieldDesc* d, void* s) { return *Field<uint32_t>(s, d) == 0; }

// 2: one-byte boolean as a u32 0 or 1.
TSK_ReturnStatus UmshBool(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                          const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT32);
  if (st != TSK_OK) {
    return st;
  }
  *Field<bool>(s, d) = token->value.u32 != 0;
  return Next(t, token);
}
// Decoding takes a nonzero u32 as true, encoding writes exactly 1. A value of 5 on the wire is
// therefore read as true and would be written back as 1.
TSK_ReturnStatus MshBool(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddUint32(b, *Field<bool>(s, d) ? 1 : 0), "ExprMshtsk_Bool");
}
bool IsZeroBool(const ExprMshFieldDesc* d, void* s) { return !*Field<bool>(s, d); }

// 3: allocated UUID list.
TSK_ReturnStatus UmshUuidList(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                              ZarnExprToken* token, const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UUID_ARRAY);
  if (st != TSK_OK) {
    return st;
  }
  auto* f = Field<ZarnConfigUuidList>(s, d);
  Release(alloc, f->uuids);  // a repeated attribute
  *f = {nullptr, 0, 0};
  // The token's length is in bytes. With 16-byte UUIDs, a length of 48 gives 3 elements.
  const uint32_t n = token->length / sizeof(ZARNUUID);
  if (n != 0) {
    f->uuids = static_cast<ZARNUUID*>(alloc->allocate(alloc->context, n * sizeof(ZARNUUID)));
    // The field was emptied before the allocation, so a failure here leaves no pointer to released
    // memory for the later cleanup to free a second time.
    if (f->uuids == nullptr) {
      return TSK_NO_MEMORY;
    }
    memcpy(static_cast<void*>(f->uuids), token->value.ptr, n * sizeof(ZARNUUID));
    // Set after the copy, so that the counts describe only elements that are really there.
    f->allocated = n;
    f->count = n;
  }
  return Next(t, token);
}
TSK_ReturnStatus MshUuidList(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const auto* f = Field<ZarnConfigUuidList>(s, d);
  // A null pointer is written as an empty array whatever the count says, so a stale count can't
  // make the builder read through null.
  return Added(ZarnExprBuilder_AddUUIDArray(b, f->uuids, f->uuids != nullptr ? f->count : 0),
               "ExprMshZarnConfigUuidList");
}
// Looks at the count alone; a list with a buffer but no elements is left out of attribute lists.
bool IsZeroUuidList(const ExprMshFieldDesc* d, void* s) {
  return Field<ZarnConfigUuidList>(s, d)->count == 0;
}
// Also resets the list, so a second release finds null and does nothing.
void FreeUuidList(const ExprMshAllocator* alloc, const ExprMshFieldDesc* d, void* s) {
  auto* f = Field<ZarnConfigUuidList>(s, d);
  Release(alloc, f->uuids);
  *f = {nullptr, 0, 0};
}

// 4: inline UUID.
TSK_ReturnStatus UmshUuid(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                          const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UUID);
  if (st != TSK_OK) {
    return st;
  }
  memcpy(static_cast<void*>(Field<ZARNUUID>(s, d)), token->value.ptr, sizeof(ZARNUUID));
  return Next(t, token);
}
TSK_ReturnStatus MshUuid(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddUUID(b, Field<ZARNUUID>(s, d)), "ExprMshZarnUuid");
}
bool IsZeroUuid(const ExprMshFieldDesc* d, void* s) { return Field<ZARNUUID>(s, d)->IsNone(); }

// 5 and 6: ranges, a single value when low = high, else (low high).
template <typename Range, uint8_t kWireType>
TSK_ReturnStatus UmshRange(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                           const ExprMshFieldDesc* d, void* s) {
  // Reads whichever token is current at the time of the call, because `token` is captured by
  // reference. Both branches convert to uint64_t; a value taken from a u32 token still fits when
  // it is stored in a 32-bit range.
  auto value = [&] {
    return kWireType == ZARN_EXPR_TYPE_UINT64 ? token->value.u64 : token->value.u32;
  };
  Range r;
  // The short form: a lone 7 becomes low 7, high 7. Anything else must be a list of exactly two
  // values of the same wire type.
  if (IsValue(token, kWireType)) {
    r.low = r.high = value();
  } else {
    TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
    if (st == TSK_OK) st = Next(t, token);
    // From here each step runs only if the ones before it succeeded, so the first error is the one
    // returned and no token is fetched after it.
    if (st == TSK_OK) st = ExpectValue(t, token, kWireType);
    if (st == TSK_OK) {
      r.low = value();
      st = Next(t, token);
    }
    if (st == TSK_OK) st = ExpectValue(t, token, kWireType);
    if (st == TSK_OK) {
      r.high = value();
      st = Next(t, token);
    }
    if (st == TSK_OK) st = ExpectToken(t, token, TokenListEnd);
    if (st != TSK_OK) {
      return st;
    }
    // Equal bounds pass, so (5 5) is accepted and would be written back as the single value 5. A
    // list such as (9 3) is refused before the field is touched.
    if (r.high < r.low) {
      Log("exprmsh:  Upper bound of range lower than lower range for property %s.\n", d->name);
      return TSK_BAD_PARAM;
    }
  }
  *Field<Range>(s, d) = r;
  // The current token is either the single value or the ListEnd of the pair, so one step past it
  // serves both forms.
  return Next(t, token);
}
template <typename Range, uint8_t kWireType>
TSK_ReturnStatus MshRange(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const Range& r = *Field<Range>(s, d);
  const char* what =
      kWireType == ZARN_EXPR_TYPE_UINT64 ? "ExprMshUint64Range" : "ExprMshUint32Range";
  // Checked before anything is added to the builder. An inverted range would produce an expression
  // that UmshRange refuses to read.
  if (r.high < r.low) {
    Log("exprmsh:  Property %s: lower bounds of range larger than upper bounds.\n", d->name);
    return TSK_BAD_PARAM;
  }
  // Selects the wire type at compile time through the template argument. The narrowing cast loses
  // nothing, since the 32-bit instances pass bounds read from 32-bit fields.
  auto add = [&](uint64_t v) {
    return kWireType == ZARN_EXPR_TYPE_UINT64
               ? ZarnExprBuilder_AddUint64(b, v)
               : ZarnExprBuilder_AddUint32(b, static_cast<uint32_t>(v));
  };
  // Equal bounds take the short form, which UmshRange expands again: 100 to 100 is written as 100,
  // 100 to 200 as (100 200).
  if (r.low == r.high) {
    return Added(add(r.low), what);
  }
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  if (st == TSK_OK) st = Added(add(r.low), what);
  if (st == TSK_OK) st = Added(add(r.high), what);
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}
template <typename Range>
bool IsZeroRange(const ExprMshFieldDesc* d, void* s) {
  // Only the range 0 to 0 counts as unset; 0 to 10 is written.
  const Range& r = *Field<Range>(s, d);
  return r.low == 0 && r.high == 0;
}

// 7 and 8: pairs, (first second).
template <typename Pair, uint8_t kWireType>
TSK_ReturnStatus UmshPair(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                          const ExprMshFieldDesc* d, void* s) {
  auto value = [&] {
    return kWireType == ZARN_EXPR_TYPE_UINT64 ? token->value.u64 : token->value.u32;
  };
  Pair p;
  // Unlike a range, a pair has no single-value form and no order between its members: (7 7) stays
  // a list and (9 3) is accepted.
  TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
  if (st == TSK_OK) st = Next(t, token);
  if (st == TSK_OK) st = ExpectValue(t, token, kWireType);
  if (st == TSK_OK) {
    p.first = value();
    st = Next(t, token);
  }
  if (st == TSK_OK) st = ExpectValue(t, token, kWireType);
  if (st == TSK_OK) {
    p.second = value();
    st = Next(t, token);
  }
  if (st == TSK_OK) st = ExpectToken(t, token, TokenListEnd);
  // The pair is built in a local and stored once the closing token has been checked, so malformed
  // input leaves the field unchanged.
  if (st != TSK_OK) {
    return st;
  }
  *Field<Pair>(s, d) = p;
  return Next(t, token);
}
template <typename Pair, uint8_t kWireType>
TSK_ReturnStatus MshPair(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const Pair& p = *Field<Pair>(s, d);
  const char* what = kWireType == ZARN_EXPR_TYPE_UINT64 ? "ExprMshUint64Pair" : "ExprMshUint32Pair";
  auto add = [&](uint64_t v) {
    return kWireType == ZARN_EXPR_TYPE_UINT64
               ? ZarnExprBuilder_AddUint64(b, v)
               : ZarnExprBuilder_AddUint32(b, static_cast<uint32_t>(v));
  };
  // The list is written even when both members are equal, since UmshPair insists on a ListBegin.
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  if (st == TSK_OK) st = Added(add(p.first), what);
  if (st == TSK_OK) st = Added(add(p.second), what);
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}
template <typename Pair>
bool IsZeroPair(const ExprMshFieldDesc* d, void* s) {
  // Both members must be zero for the pair to be left out; (0 5) is written.
  const Pair& p = *Field<Pair>(s, d);
  return p.first == 0 && p.second == 0;
}

// 9: RAID-1 read weights, one u32 per mirror; the list may be shorter.
TSK_ReturnStatus UmshRaid1ReadWeights(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                      ZarnExprToken* token, const ExprMshFieldDesc* d, void* s) {
  // This field is input as well as output: the caller sets numMirrors before decoding, and that
  // number bounds the list and sizes the allocation.
  auto* f = Field<ExprMshRaid1ReadWeights>(s, d);
  TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
  if (st != TSK_OK) {
    return st;
  }
  uint32_t listed = 0;
  st = ZarnExprTokenizer_GetCurListLen(t, &listed);
  if (st != TSK_OK) {
    return st;
  }
  // Refused before the old weights are released, so a list that is too long leaves the field as it
  // was. With numMirrors at 2, a list of 3 weights fails here.
  if (listed > f->numMirrors) {
    Log("exprmsh: RAID1 read weight list is larger than number of mirrors.\n");
    return TSK_BAD_PARAM;
  }
  Release(alloc, f->weights);
  f->weights = nullptr;
  // An empty list sets the mirror count to 0 as well, so no count is left standing beside a null
  // array.
  if (listed == 0) {
    f->numMirrors = 0;
  } else {
    // Sized by the mirrors, not by the list, and zeroed, so that mirrors the list doesn't mention
    // get weight 0. With numMirrors at 3, the list (60 40) gives 60, 40, 0. Widening to size_t
    // first keeps the multiplication out of 32-bit arithmetic.
    const size_t bytes = size_t{f->numMirrors} * sizeof(uint32_t);
    f->weights = static_cast<uint32_t*>(alloc->allocate(alloc->context, bytes));
    if (f->weights == nullptr) {
      // The count goes to 0 with the null array, so a later walk over the mirrors has nothing to
      // visit.
      f->numMirrors = 0;
      return TSK_NO_MEMORY;
    }
    memset(f->weights, 0, bytes);
  }
  st = Next(t, token);
  // Writes at most `listed` weights, which the check above has bounded by the number allocated.
  // With an empty list the loop body doesn't run, so the null array is not touched.
  for (uint32_t i = 0; st == TSK_OK && i < listed; i++) {
    st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT32);
    if (st == TSK_OK) {
      f->weights[i] = token->value.u32;
      st = Next(t, token);
    }
  }
  // After the loop the current token must be the list's own end; the step beyond it then satisfies
  // the handler contract.
  if (st == TSK_OK) st = ExpectToken(t, token, TokenListEnd);
  return st == TSK_OK ? Next(t, token) : st;
}
TSK_ReturnStatus MshRaid1ReadWeights(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const auto* f = Field<ExprMshRaid1ReadWeights>(s, d);
  const char* what = "ExprMshRaid1ReadWeights";
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  // Writes one weight per mirror, with 0 for each when there is no array. The full length goes out
  // even if a shorter list was read in.
  for (uint32_t i = 0; st == TSK_OK && i < f->numMirrors; i++) {
    st = Added(ZarnExprBuilder_AddUint32(b, f->weights != nullptr ? f->weights[i] : 0), what);
  }
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}
bool IsZeroRaid1ReadWeights(const ExprMshFieldDesc* d, void* s) {
  auto* f = Field<ExprMshRaid1ReadWeights>(s, d);
  // A null array counts as zero weights.
  for (uint32_t i = 0; f->weights != nullptr && i < f->numMirrors; i++) {
    if (f->weights[i] != 0) {
      return false;
    }
  }
  // This zero test changes the structure: when no weight is set it also clears the mirror count.
  // It is the reason the zero tests take a non-const structure, and a caller that needs the count
  // must read it before marshalling an attribute list.
  f->numMirrors = 0;
  return true;
}
void FreeRaid1ReadWeights(const ExprMshAllocator* alloc, const ExprMshFieldDesc* d, void* s) {
  auto* f = Field<ExprMshRaid1ReadWeights>(s, d);
  Release(alloc, f->weights);
  f->weights = nullptr;
  f->numMirrors = 0;
}

// For types whose zero value is still written: addresses, MAC addresses and Kesh block addresses.
// An attribute list therefore carries such a field even when its bytes are zero.
bool IsZeroNever(const ExprMshFieldDesc*, void*) { return false; }

// 10: inline IPv6 address.
TSK_ReturnStatus UmshIPv6(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                          const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_IPV6);
  if (st != TSK_OK) {
    return st;
  }
  memcpy(Field<ZarnIPv6Addr>(s, d)->bytes, token->value.ptr, sizeof(ZarnIPv6Addr));
  return Next(t, token);
}
TSK_ReturnStatus MshIPv6(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddIPv6Addr(b, Field<ZarnIPv6Addr>(s, d)->bytes),
               "ExprMshZarnIPv6Addr");
}

// 11: inline IPv4 address, the bytes of the entry's u32 field.
TSK_ReturnStatus UmshIPv4(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                          const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_IPV4);
  if (st != TSK_OK) {
    return st;
  }
  // Copies the four bytes in the order they have in the entry; there is no byte swap, so the field
  // keeps the address's wire order.
  memcpy(Field<ZarnIPv4Addr>(s, d)->bytes, U32FieldOf(token), sizeof(ZarnIPv4Addr));
  return Next(t, token);
}
TSK_ReturnStatus MshIPv4(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddIPv4Addr(b, Field<ZarnIPv4Addr>(s, d)->bytes),
               "ExprMshZarnIPv4Addr");
}

// 12: inline MAC address, a byte array of exactly 6.
TSK_ReturnStatus ExpectMac(const ZarnExprTokenizer* t, const ZarnExprToken* token) {
  // There is no wire type of its own for a MAC address, so the length is part of the type check: a
  // byte array of 5 or 8 is refused. The same check serves the copying handler and the reference
  // handler.
  if (!IsValue(token, ZARN_EXPR_TYPE_UINT8_ARRAY) || token->length != sizeof(ZarnMacAddr)) {
    return Reported(t, TokenValue, "Unexpected value type.");
  }
  return TSK_OK;
}
TSK_ReturnStatus UmshMac(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                         const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectMac(t, token);
  if (st != TSK_OK) {
    return st;
  }
  memcpy(Field<ZarnMacAddr>(s, d)->bytes, token->value.ptr, sizeof(ZarnMacAddr));
  return Next(t, token);
}
TSK_ReturnStatus MshMac(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(
      ZarnExprBuilder_AddUint8Array(b, Field<ZarnMacAddr>(s, d)->bytes, sizeof(ZarnMacAddr)),
      "ExprMshZarnMacAddr");
}

// 13, 14, 25, 27: pointers to integers in the buffer.
template <typename T, uint8_t kWireType>
TSK_ReturnStatus UmshIntRef(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                            const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, kWireType);
  if (st != TSK_OK) {
    return st;
  }
  // Stores an address inside the input buffer, without copying the number. 8-byte integers lie in
  // the payload and 4-byte ones in the entry's header, so the size of T decides where to point.
  // The buffer has to stay in place for as long as the structure is used.
  const uint8_t* at = sizeof(T) == 8 ? PayloadOf(token) : U32FieldOf(token);
  *Field<const T*>(s, d) = reinterpret_cast<const T*>(at);
  return Next(t, token);
}
// Reads through a reference field: null gives 0, and the memcpy works whatever the alignment of
// the place in the buffer.
template <typename T>
T RefValue(const void* s, const ExprMshFieldDesc* d) {
  const T* p = *Field<const T*>(s, d);
  T v = 0;
  if (p != nullptr) {
    memcpy(&v, p, sizeof v);
  }
  return v;
}
TSK_ReturnStatus MshUint64Ref(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddUint64(b, RefValue<uint64_t>(s, d)), "ExprMshuint64Pointer");
}
TSK_ReturnStatus MshUint32Ref(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddUint32(b, RefValue<uint32_t>(s, d)), "ExprMshuint32Pointer");
}
TSK_ReturnStatus MshInt64Ref(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddInt64(b, RefValue<int64_t>(s, d)), "ExprMshint64Pointer");
}
TSK_ReturnStatus MshInt32Ref(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddInt32(b, RefValue<int32_t>(s, d)), "ExprMshint32Pointer");
}
// A null reference and a reference to 0 are treated alike, so both are left out of attribute
// lists.
template <typename T>
bool IsZeroIntRef(const ExprMshFieldDesc* d, void* s) {
  return RefValue<T>(s, d) == 0;
}

// 15: UUID list in the buffer.
TSK_ReturnStatus UmshUuidListRef(const ExprMshAllocator*, ZarnExprTokenizer* t,
                                 ZarnExprToken* token, const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UUID_ARRAY);
  if (st != TSK_OK) {
    return st;
  }
  auto* f = Field<ZarnConfigUuidListRef>(s, d);
  // As in the copying handler the length is in bytes, but here both counts are set without an
  // allocation. The field owns nothing, which is why its table row has no free handler; the
  // pointer must not be passed to the allocator.
  const uint32_t n = token->length / sizeof(ZARNUUID);
  *f = {n != 0 ? reinterpret_cast<const ZARNUUID*>(token->value.ptr) : nullptr, n, n};
  return Next(t, token);
}
TSK_ReturnStatus MshUuidListRef(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const auto* f = Field<ZarnConfigUuidListRef>(s, d);
  // Guards against a null pointer with a nonzero count, which is written as an empty array.
  return Added(ZarnExprBuilder_AddUUIDArray(b, f->uuids, f->uuids != nullptr ? f->count : 0),
               "ExprMshZarnConfigUuidList");
}
bool IsZeroUuidListRef(const ExprMshFieldDesc* d, void* s) {
  return Field<ZarnConfigUuidListRef>(s, d)->count == 0;
}

// 16 to 19: pointers to UUIDs and addresses in the buffer.
template <typename T, uint8_t kWireType>
TSK_ReturnStatus UmshBytesRef(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                              const ExprMshFieldDesc* d, void* s) {
  // MAC addresses also need their length checked, so that instance goes through ExpectMac; the
  // others are told apart by wire type alone.
  TSK_ReturnStatus st = kWireType == ZARN_EXPR_TYPE_UINT8_ARRAY ? ExpectMac(t, token)
                                                                : ExpectValue(t, token, kWireType);
  if (st != TSK_OK) {
    return st;
  }
  // An IPv4 address sits in the entry's header, the other types in the payload. Taking value.ptr
  // for IPv4 would not point at the address bytes.
  const uint8_t* at = kWireType == ZARN_EXPR_TYPE_IPV4 ? U32FieldOf(token) : token->value.ptr;
  *Field<const T*>(s, d) = reinterpret_cast<const T*>(at);
  return Next(t, token);
}
// Turns a null reference into a pointer to zero bytes, so the marshal handlers can pass the result
// on without a null check of their own.
template <typename T>
const uint8_t* RefBytes(const void* s, const ExprMshFieldDesc* d) {
  const T* p = *Field<const T*>(s, d);
  return p != nullptr ? reinterpret_cast<const uint8_t*>(p) : kZeroBytes;
}
TSK_ReturnStatus MshUuidRef(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const ZARNUUID* p = *Field<const ZARNUUID*>(s, d);
  return Added(ZarnExprBuilder_AddUUID(b, p != nullptr ? p : &kZeroUuid), "ExprMshZarnUuidPointer");
}
bool IsZeroUuidRef(const ExprMshFieldDesc* d, void* s) {
  // A null UUID reference compares as zeros too, so it is left out just like a reference to a zero
  // UUID.
  return AllZero(RefBytes<ZARNUUID>(s, d), sizeof(ZARNUUID));
}
TSK_ReturnStatus MshIPv6Ref(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddIPv6Addr(b, RefBytes<ZarnIPv6Addr>(s, d)),
               "ExprMshZarnIPv6AddrPointer");
}
TSK_ReturnStatus MshIPv4Ref(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddIPv4Addr(b, RefBytes<ZarnIPv4Addr>(s, d)),
               "ExprMshZarnIPv4AddrPointer");
}
TSK_ReturnStatus MshMacRef(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddUint8Array(b, RefBytes<ZarnMacAddr>(s, d), sizeof(ZarnMacAddr)),
               "ExprMshZarnMacAddrPointer");
}

// 20: allocated byte array.
TSK_ReturnStatus UmshUint8Array(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                ZarnExprToken* token, const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT8_ARRAY);
  if (st != TSK_OK) {
    return st;
  }
  auto* f = Field<ZarnUint8Array>(s, d);
  // Frees what an earlier occurrence of the same attribute left behind. It also means the field
  // must hold null or memory from this allocator before decoding; an uninitialised pointer would
  // be handed to free.
  Release(alloc, f->bytes);
  *f = {0, nullptr};
  // An empty array gets no allocation and stays null with length 0, which is what the zero test
  // and the marshal handler take as empty.
  if (token->length != 0) {
    f->bytes = static_cast<uint8_t*>(alloc->allocate(alloc->context, token->length));
    if (f->bytes == nullptr) {
      return TSK_NO_MEMORY;
    }
    memcpy(f->bytes, token->value.ptr, token->length);
    // The length is set last, after the allocation and the copy have succeeded, so a failure
    // leaves an empty array.
    f->length = token->length;
  }
  return Next(t, token);
}
TSK_ReturnStatus MshUint8Array(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const auto* f = Field<ZarnUint8Array>(s, d);
  return Added(ZarnExprBuilder_AddUint8Array(b, f->bytes, f->bytes != nullptr ? f->length : 0),
               "ExprMshZarnUint8Array");
}
bool IsZeroUint8Array(const ExprMshFieldDesc* d, void* s) {
  return Field<ZarnUint8Array>(s, d)->length == 0;
}
void FreeUint8Array(const ExprMshAllocator* alloc, const ExprMshFieldDesc* d, void* s) {
  auto* f = Field<ZarnUint8Array>(s, d);
  Release(alloc, f->bytes);
  *f = {0, nullptr};
}

// 21: byte array in the buffer.
TSK_ReturnStatus UmshUint8ArrayRef(const ExprMshAllocator*, ZarnExprTokenizer* t,
                                   ZarnExprToken* token, const ExprMshFieldDesc* d, void* s) {
  // The reference variant of the byte array: it records the length and the place in the buffer,
  // and an empty array becomes a null pointer.
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT8_ARRAY);
  if (st != TSK_OK) {
    return st;
  }
  *Field<ZarnUint8ArrayRef>(s, d) = {token->length,
                                     token->length != 0 ? token->value.ptr : nullptr};
  return Next(t, token);
}
TSK_ReturnStatus MshUint8ArrayRef(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const auto* f = Field<ZarnUint8ArrayRef>(s, d);
  return Added(ZarnExprBuilder_AddUint8Array(b, f->bytes, f->bytes != nullptr ? f->length : 0),
               "ExprMshZarnUint8Array");
}
bool IsZeroUint8ArrayRef(const ExprMshFieldDesc* d, void* s) {
  return Field<ZarnUint8ArrayRef>(s, d)->length == 0;
}

// 22 and 23: strings; "" (only the NUL) reads as null, null writes as "".
TSK_ReturnStatus UmshString(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                            ZarnExprToken* token, const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_STRING);
  if (st != TSK_OK) {
    return st;
  }
  char** f = Field<char*>(s, d);
  // Releases the string from an earlier occurrence of the attribute, then clears the pointer so
  // that a failed allocation can't leave it dangling.
  Release(alloc, *f);
  *f = nullptr;
  // The token's length counts the terminating NUL: "ab" has length 3 and takes 3 bytes, "" has
  // length 1 and needs no allocation.
  if (token->length > 1) {
    *f = static_cast<char*>(alloc->allocate(alloc->context, token->length));
    if (*f == nullptr) {
      return TSK_NO_MEMORY;
    }
    memcpy(*f, token->value.ptr, token->length);  // the NUL included
  }
  return Next(t, token);
}
TSK_ReturnStatus AddString(ZarnExprBuilder* b, const char* text, const char* what) {
  // Null and "" share one form on the wire, so an empty string that is written and read again
  // comes back as null.
  if (text == nullptr) {
    text = "";
  }
  // The builder is given the length without the NUL, while a token's length includes it: "ab" goes
  // in as 2 and is read as 3.
  return Added(ZarnExprBuilder_AddString(b, text, static_cast<uint32_t>(strlen(text))), what);
}
TSK_ReturnStatus MshString(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return AddString(b, *Field<char*>(s, d), "ExprMshZarnString");
}
bool IsZeroString(const ExprMshFieldDesc* d, void* s) {
  // Both an absent and an empty string count as zero. The copying and the reference type share
  // this test, since each stores a plain character pointer.
  const char* f = *Field<const char*>(s, d);
  return f == nullptr || f[0] == '\0';
}
void FreeString(const ExprMshAllocator* alloc, const ExprMshFieldDesc* d, void* s) {
  char** f = Field<char*>(s, d);
  Release(alloc, *f);
  *f = nullptr;
}
// Keeps a pointer to the text inside the buffer. The NUL that the token's length includes lets the
// field be used as an ordinary C string.
TSK_ReturnStatus UmshStringRef(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                               const ExprMshFieldDesc* d, void* s) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_STRING);
  if (st != TSK_OK) {
    return st;
  }
  *Field<const char*>(s, d) =
      token->length > 1 ? reinterpret_cast<const char*>(token->value.ptr) : nullptr;
  return Next(t, token);
}
TSK_ReturnStatus MshStringRef(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return AddString(b, *Field<const char*>(s, d), "ExprMshZarnString");
}

// 24: i64.
TSK_ReturnStatus UmshInt64(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                           const ExprMshFieldDesc* d, void* s) {
  // Shares the exported helper, so a custom handler that calls it gets the same check and the same
  // token movement as the table type.
  return ExprUmshint64Helper(t, token, Field<int64_t>(s, d));
}
TSK_ReturnStatus MshInt64(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddInt64(b, *Field<int64_t>(s, d)), "ExprMshint64");
}
bool IsZeroInt64(const ExprMshFieldDesc* d, void* s) { return *Field<int64_t>(s, d) == 0; }

// 26: i32.
TSK_ReturnStatus UmshInt32(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                           const ExprMshFieldDesc* d, void* s) {
  return ExprUmshint32Helper(t, token, Field<int32_t>(s, d));
}
TSK_ReturnStatus MshInt32(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddInt32(b, *Field<int32_t>(s, d)), "ExprMshint32");
}
bool IsZeroInt32(const ExprMshFieldDesc* d, void* s) { return *Field<int32_t>(s, d) == 0; }

// 28: Kesh point-in-time block address.
TSK_ReturnStatus UmshKeshPba(const ExprMshAllocator*, ZarnExprTokenizer* t, ZarnExprToken* token,
                             const ExprMshFieldDesc* d, void* s) {
  // Has a wire type of its own, so a plain u64 is refused here although the field is a uint64_t in
  // memory.
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_KESH_PBA);
  if (st != TSK_OK) {
    return st;
  }
  *Field<uint64_t>(s, d) = Load64(token->value.ptr);
  return Next(t, token);
}
TSK_ReturnStatus MshKeshPba(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  return Added(ZarnExprBuilder_AddKeshPba(b, *Field<uint64_t>(s, d)), "ExprMshKeshPba");
}

// An IPv4 (type 12) or IPv6 (type 13) address into a 16-byte slot.
TSK_ReturnStatus ReadAddress(const ZarnExprTokenizer* t, const ZarnExprToken* token,
                             uint8_t* isIPv6, uint8_t* addr) {
  // Both address forms land in one 16-byte slot with a flag beside it. The token is left where it
  // is, unlike in the unmarshal handlers, so callers must fetch the next one themselves.
  if (IsValue(token, ZARN_EXPR_TYPE_IPV4)) {
    *isIPv6 = 0;
    memset(addr, 0, 16);
    memcpy(addr, U32FieldOf(token), 4);
    return TSK_OK;
  }
  if (IsValue(token, ZARN_EXPR_TYPE_IPV6)) {
    *isIPv6 = 1;
    memcpy(addr, token->value.ptr, 16);
    return TSK_OK;
  }
  return Reported(t, TokenValue, "Unexpected value type");
}
// Returns the builder's raw status; callers wrap it in Added so that a full buffer doesn't stop
// the size count.
TSK_ReturnStatus AddAddress(ZarnExprBuilder* b, uint8_t isIPv6, const uint8_t* addr) {
  return isIPv6 != 0 ? ZarnExprBuilder_AddIPv6Addr(b, addr) : ZarnExprBuilder_AddIPv4Addr(b, addr);
}

// After a list's ListBegin: refuses a count from the wire that is larger than
// the elements the list holds (`per` elements per entry), before anything is
// sized by it.
TSK_ReturnStatus CheckCount(const ZarnExprTokenizer* t, uint32_t count, uint32_t per) {
  uint32_t listed = 0;
  TSK_ReturnStatus st = ZarnExprTokenizer_GetCurListLen(t, &listed);
  if (st != TSK_OK) {
    return st;
  }
  // Multiplied in 64 bits: with two elements per entry, a count of 0x80000001 would wrap to 2 in
  // 32 bits and pass. A count of 3 with 1 element per entry is refused over a list of 2.
  if (uint64_t{count} * per > listed) {
    return Reported(t, TokenListEnd, "Count larger than the list that follows it.");
  }
  return TSK_OK;
}

// 29: allocated IP address list, (count (addr...)).
TSK_ReturnStatus UmshIPListBody(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                ZarnExprToken* token, ZarnIPList* f) {
  // The caller has already emptied `f` and empties it again on failure, so the returns below need
  // no cleanup of their own.
  TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
  if (st == TSK_OK) st = Next(t, token);
  if (st == TSK_OK) st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT32);
  if (st != TSK_OK) {
    return st;
  }
  const uint32_t count = token->value.u32;
  st = Next(t, token);
  if (st == TSK_OK) st = ExpectToken(t, token, TokenListBegin);
  // The tokenizer reports the length of the list just opened, so this has to run while the inner
  // ListBegin is still the current token.
  if (st == TSK_OK) st = CheckCount(t, count, 1);
  if (st != TSK_OK) {
    return st;
  }
  // With a count of 0 the array stays null. The entries are zeroed before reading and the count is
  // stored with the array, so a reader of the structure doesn't see uninitialised memory.
  if (count != 0) {
    const size_t bytes = size_t{count} * sizeof(ZarnIPEntry);
    f->entries = static_cast<ZarnIPEntry*>(alloc->allocate(alloc->context, bytes));
    if (f->entries == nullptr) {
      return TSK_NO_MEMORY;
    }
    memset(f->entries, 0, bytes);
    f->count = count;
  }
  st = Next(t, token);
  for (uint32_t i = 0; st == TSK_OK && token->type != TokenListEnd; i++) {
    // Stops a list that goes on past its count before anything is written beyond the array. With a
    // count of 0 it triggers on the first address, before the null array is indexed.
    if (i == count) {
      return Reported(t, TokenListEnd, "Unexpected token type.");
    }
    st = ReadAddress(t, token, &f->entries[i].isIPv6, f->entries[i].addr);
    if (st == TSK_OK) st = Next(t, token);
  }
  // Two lists have to be closed: this steps over the inner ListEnd, then the outer one is checked
  // and stepped over as well.
  if (st == TSK_OK) st = Next(t, token);
  if (st == TSK_OK) st = ExpectToken(t, token, TokenListEnd);
  return st == TSK_OK ? Next(t, token) : st;
}
void FreeIPList(const ExprMshAllocator* alloc, const ExprMshFieldDesc* d, void* s) {
  auto* f = Field<ZarnIPList>(s, d);
  Release(alloc, f->entries);
  *f = {0, nullptr};
}
TSK_ReturnStatus UmshIPList(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                            ZarnExprToken* token, const ExprMshFieldDesc* d, void* s) {
  // Empties the field first, which releases the list of a repeated attribute and gives the body a
  // clean start.
  FreeIPList(alloc, d, s);
  const TSK_ReturnStatus st = UmshIPListBody(alloc, t, token, Field<ZarnIPList>(s, d));
  // Entries read before the error are dropped together with the array, so the field is either
  // complete or empty.
  if (st != TSK_OK) {
    FreeIPList(alloc, d, s);
  }
  return st;
}
TSK_ReturnStatus MshIPList(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const auto* f = Field<ZarnIPList>(s, d);
  // Uses the same count for the number on the wire and for the loop, so the two agree even when
  // the array is null and the stored count is not 0.
  const uint32_t count = f->entries != nullptr ? f->count : 0;
  const char* what = "ExprMshZarnIPList";
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  if (st == TSK_OK) st = Added(ZarnExprBuilder_AddUint32(b, count), what);
  if (st == TSK_OK) st = Added(ZarnExprBuilder_OpenList(b), what);
  for (uint32_t i = 0; st == TSK_OK && i < count; i++) {
    st = Added(AddAddress(b, f->entries[i].isIPv6, f->entries[i].addr), what);
  }
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}
bool IsZeroIPList(const ExprMshFieldDesc* d, void* s) {
  return Field<ZarnIPList>(s, d)->count == 0;
}

// ---------------------------------------------------------------------------
// Handlers of a descriptor: the type's, or its own.

// The type table's row of a descriptor; null for the descriptor's own
// handlers (and for a type out of range, which has none).
inline const ExprMshTypeDesc* RowOf(const ExprMshFieldDesc* d) {
  // The type number is used directly as the index, so the rows of the table must stand in the
  // order of their type values. A new type needs its row at the matching position.
  return d->type < EXPRMSH_NUM_TYPES ? &exprMshTypeTable[d->type] : nullptr;
}
inline ExprMshMarshalFn MarshalFnOf(const ExprMshFieldDesc* d) {
  const ExprMshTypeDesc* row = RowOf(d);
  // The descriptor's own handler is used only for EXPRMSH_CUSTOM, which therefore has to lie
  // outside the table's range. Another number beyond the table gives null, which MarshalField and
  // UnmarshalField turn into an error.
  return row != nullptr ? row->marshal : d->type == EXPRMSH_CUSTOM ? d->marshal : nullptr;
}
inline ExprMshUnmarshalFn UnmarshalFnOf(const ExprMshFieldDesc* d) {
  const ExprMshTypeDesc* row = RowOf(d);
  return row != nullptr ? row->unmarshal : d->type == EXPRMSH_CUSTOM ? d->unmarshal : nullptr;
}
inline ExprMshIsZeroFn IsZeroFnOf(const ExprMshFieldDesc* d) {
  const ExprMshTypeDesc* row = RowOf(d);
  // Null means there is no zero test, and the attribute-list writer then writes the field
  // unconditionally.
  return row != nullptr ? row->isZero : d->type == EXPRMSH_CUSTOM ? d->isZero : nullptr;
}
inline ExprMshFreeFn FreeFnOf(const ExprMshFieldDesc* d) {
  const ExprMshTypeDesc* row = RowOf(d);
  // Null is normal here: it marks a field that owns no memory, and deallocation passes over it.
  return row != nullptr ? row->free : d->type == EXPRMSH_CUSTOM ? d->free : nullptr;
}

TSK_ReturnStatus MarshalField(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s) {
  const ExprMshMarshalFn fn = MarshalFnOf(d);
  // Reached by a bad type number or by a custom field that has no marshal handler. Failing is
  // better than leaving the element out, which would shift the later fields of a positional
  // structure.
  if (fn == nullptr) {
    Log("exprmsh: No marshal handler for field %s of type %u.\n", d->name, d->type);
    return TSK_BAD_PARAM;
  }
  return fn(b, d, s);
}
TSK_ReturnStatus UnmarshalField(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                ZarnExprToken* token, const ExprMshFieldDesc* d, void* s) {
  const ExprMshUnmarshalFn fn = UnmarshalFnOf(d);
  if (fn == nullptr) {
    return Reported(t, TokenUnknown, "No unmarshal handler for the field.");
  }
  return fn(alloc, t, token, d, s);
}

// Whether a field is named by `name` of `length` bytes with its NUL. Without
// a known name length, one pass that stops at the table name's end.
inline bool NameIs(const ExprMshFieldDesc* d, const char* name, uint32_t length) {
  // The table's length excludes the NUL while the wire length includes it, hence the 1: "capacity"
  // is 8 in the table and 9 in the token. Names of different length are ruled out here without
  // looking at their bytes.
  if (d->nameLength != 0) {
    if (d->nameLength + 1 != length) {
      return false;
    }
    // Both hold `length` bytes; names are short, so words beat a call.
    uint32_t i = 0;
    // The condition keeps whole words inside `length`, so neither name is read past its NUL. A
    // length of 13 compares one word here and leaves 5 bytes for the memcmp.
    for (; i + 8 <= length; i += 8) {
      uint64_t a, b;
      memcpy(&a, d->name + i, 8);
      memcpy(&b, name + i, 8);
      if (a != b) {
        return false;
      }
    }
    return memcmp(d->name + i, name + i, length - i) == 0;
  }
  for (uint32_t i = 0; i < length; i++) {
    if (d->name[i] != name[i]) {
      return false;
    }
    // The table name has ended; the match holds only if the wire name ends at the same byte. A
    // wire name with a NUL in the middle is thus not taken for the shorter table name.
    if (d->name[i] == '\0') {
      return i + 1 == length;
    }
  }
  return false;
}

// The unknown-attribute warning: every one of the first 100, then every
// 100th, 10,000th and 1,000,000th as the count grows.
std::atomic<uint64_t> gUnknownAttributes{0};
// Expects the count including the current attribute, so it starts at 1. Attribute 100 is logged,
// 150 is not, 200 is; from 10,000 on, 10,100 is passed over and 20,000 is logged.
bool LogUnknownAttribute(uint64_t seen) {
  if (seen <= 100) {
    return true;
  }
  if (seen < 10000) {
    return seen % 100 == 0;
  }
  if (seen < 1000000) {
    return seen % 10000 == 0;
  }
  return seen % 1000000 == 0;
}

// Reads a list of structures or of attribute lists; `element` is the only difference between the
// two. `*count` brings in the capacity and takes out the number of elements read. It is all or
// nothing: on an error the elements already read are released and the count is 0.
template <typename Element>
TSK_ReturnStatus UmshArray(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                           ZarnExprTokenizer* t, ZarnExprToken* token, size_t elemSize, void* array,
                           uint32_t* count, Element element) {
  const uint32_t capacity = *count;
  *count = 0;
  TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
  if (st == TSK_OK) st = Next(t, token);
  auto* base = static_cast<uint8_t*>(array);
  uint32_t n = 0;
  // Both kinds of element start with a ListBegin, so that token means another element follows. The
  // capacity test ends the loop before an element that has no room.
  while (st == TSK_OK && token->type == TokenListBegin && n < capacity) {
    void* e = base + n * elemSize;
    // Cleared because the field handlers release whatever pointer they find and because a short
    // structure leaves its remaining fields unread. The caller's array may therefore hold anything
    // on entry.
    memset(e, 0, elemSize);
    st = element(alloc, desc, t, token, e);  // frees its own on failure
    if (st == TSK_OK) {
      // Counted after success only, so the cleanup below covers finished elements and doesn't
      // release the failed one a second time.
      n++;
    }
  }
  // The loop stopped for lack of room, not at the end of the list. With a capacity of 2, a list of
  // 3 gives this status and no elements; the number needed is not reported.
  if (st == TSK_OK && token->type == TokenListBegin) {
    st = TSK_BUFFER_TOO_SMALL;  // more elements than room
  }
  if (st == TSK_OK) st = ExpectToken(t, token, TokenListEnd);
  if (st == TSK_OK) st = Next(t, token);
  if (st != TSK_OK) {
    // Frees what the elements own. The array itself belongs to the caller and stays.
    ExprMsh_DeallocStructureArray(alloc, desc, elemSize, array, n);
    return st;
  }
  *count = n;
  return TSK_OK;
}

using UmshElementFn = TSK_ReturnStatus (*)(const ExprMshAllocator*, const ExprMshFieldDesc*,
                                           ZarnExprTokenizer*, ZarnExprToken*, void*);

TSK_ReturnStatus FirstToken(const uint8_t* buffer, uint32_t length, ZarnExprTokenizer* t,
                            ZarnExprToken* token) {
  // A null buffer is treated as empty input, whatever length came with it. Failures are not logged
  // here because the callers add the name of what they were reading.
  ZarnExprTokenizer_Init(buffer, buffer != nullptr ? length : 0, t);
  return ZarnExprTokenizer_GetNextToken(t, token);
}

}  // namespace

// The context is null because the three default functions ignore theirs. Memory decoded with this
// allocator has to be released with it, or with another whose free matches malloc.
const ExprMshAllocator exprDefaultAlloc = {&DefaultAllocate, &DefaultAllocateZeroed, &DefaultFree,
                                           nullptr};

// clang-format off
const ExprMshTypeDesc exprMshTypeTable[EXPRMSH_NUM_TYPES] = {
    {EXPRMSH_UINT64, UmshUint64, MshUint64, IsZeroUint64, nullptr, "ExprMshuint64"},
    {EXPRMSH_UINT32, UmshUint32, MshUint32, IsZeroUint32, nullptr, "ExprMshuint32"},
    {EXPRMSH_BOOL, UmshBool, MshBool, IsZeroBool, nullptr, "ExprMshtsk_Bool"},
    {EXPRMSH_UUID_LIST, UmshUuidList, MshUuidList, IsZeroUuidList, FreeUuidList,
     "ExprMshZarnConfigUuidList"},
    {EXPRMSH_UUID, UmshUuid, MshUuid, IsZeroUuid, nullptr, "ExprMshZarnUuid"},
    {EXPRMSH_RANGE64, UmshRange<ExprMshRange64, ZARN_EXPR_TYPE_UINT64>,
     MshRange<ExprMshRange64, ZARN_EXPR_TYPE_UINT64>, IsZeroRange<ExprMshRange64>, nullptr,
     "ExprMshUint64Range"},
    {EXPRMSH_RANGE32, UmshRange<ExprMshRange32, ZARN_EXPR_TYPE_UINT32>,
     MshRange<ExprMshRange32, ZARN_EXPR_TYPE_UINT32>, IsZeroRange<ExprMshRange32>, nullptr,
     "ExprMshUint32Range"},
    {EXPRMSH_UINT64_PAIR, UmshPair<ExprMshUint64Pair, ZARN_EXPR_TYPE_UINT64>,
     MshPair<ExprMshUint64Pair, ZARN_EXPR_TYPE_UINT64>, IsZeroPair<ExprMshUint64Pair>, nullptr,
     "ExprMshUint64Pair"},
    {EXPRMSH_UINT32_PAIR, UmshPair<ExprMshUint32Pair, ZARN_EXPR_TYPE_UINT32>,
     MshPair<ExprMshUint32Pair, ZARN_EXPR_TYPE_UINT32>, IsZeroPair<ExprMshUint32Pair>, nullptr,
     "ExprMshUint32Pair"},
    {EXPRMSH_RAID1_READ_WEIGHTS, UmshRaid1ReadWeights, MshRaid1ReadWeights,
     IsZeroRaid1ReadWeights, FreeRaid1ReadWeights, "ExprMshRaid1ReadWeights"},
    {EXPRMSH_IPV6, UmshIPv6, MshIPv6, IsZeroNever, nullptr, "ExprMshZarnIPv6Addr"},
    {EXPRMSH_IPV4, UmshIPv4, MshIPv4, IsZeroNever, nullptr, "ExprMshZarnIPv4Addr"},
    {EXPRMSH_MAC, UmshMac, MshMac, IsZeroNever, nullptr, "ExprMshZarnMacAddr"},
    {EXPRMSH_UINT64_REF, UmshIntRef<uint64_t, ZARN_EXPR_TYPE_UINT64>, MshUint64Ref,
     IsZeroIntRef<uint64_t>, nullptr, "ExprMshuint64Pointer"},
    {EXPRMSH_UINT32_REF, UmshIntRef<uint32_t, ZARN_EXPR_TYPE_UINT32>, MshUint32Ref,
     IsZeroIntRef<uint32_t>, nullptr, "ExprMshuint32Pointer"},
    {EXPRMSH_UUID_LIST_REF, UmshUuidListRef, MshUuidListRef, IsZeroUuidListRef, nullptr,
     "ExprMshZarnConfigUuidList"},
    {EXPRMSH_UUID_REF, UmshBytesRef<ZARNUUID, ZARN_EXPR_TYPE_UUID>, MshUuidRef, IsZeroUuidRef,
     nullptr, "ExprMshZarnUuidPointer"},
    {EXPRMSH_IPV6_REF, UmshBytesRef<ZarnIPv6Addr, ZARN_EXPR_TYPE_IPV6>, MshIPv6Ref, IsZeroNever,
     nullptr, "ExprMshZarnIPv6AddrPointer"},
    {EXPRMSH_IPV4_REF, UmshBytesRef<ZarnIPv4Addr, ZARN_EXPR_TYPE_IPV4>, MshIPv4Ref, IsZeroNever,
     nullptr, "ExprMshZarnIPv4AddrPointer"},
    {EXPRMSH_MAC_REF, UmshBytesRef<ZarnMacAddr, ZARN_EXPR_TYPE_UINT8_ARRAY>, MshMacRef,
     IsZeroNever, nullptr, "ExprMshZarnMacAddrPointer"},
    {EXPRMSH_UINT8_ARRAY, UmshUint8Array, MshUint8Array, IsZeroUint8Array, FreeUint8Array,
     "ExprMshZarnUint8Array"},
    {EXPRMSH_UINT8_ARRAY_REF, UmshUint8ArrayRef, MshUint8ArrayRef, IsZeroUint8ArrayRef, nullptr,
     "ExprMshZarnUint8Array"},
    {EXPRMSH_STRING, UmshString, MshString, IsZeroString, FreeString, "ExprMshZarnString"},
    {EXPRMSH_STRING_REF, UmshStringRef, MshStringRef, IsZeroString, nullptr, "ExprMshZarnString"},
    {EXPRMSH_INT64, UmshInt64, MshInt64, IsZeroInt64, nullptr, "ExprMshint64"},
    {EXPRMSH_INT64_REF, UmshIntRef<int64_t, ZARN_EXPR_TYPE_INT64>, MshInt64Ref,
     IsZeroIntRef<int64_t>, nullptr, "ExprMshint64Pointer"},
    {EXPRMSH_INT32, UmshInt32, MshInt32, IsZeroInt32, nullptr, "ExprMshint32"},
    {EXPRMSH_INT32_REF, UmshIntRef<int32_t, ZARN_EXPR_TYPE_INT32>, MshInt32Ref,
     IsZeroIntRef<int32_t>, nullptr, "ExprMshint32Pointer"},
    {EXPRMSH_KESH_PBA, UmshKeshPba, MshKeshPba, IsZeroNever, nullptr, "ExprMshKeshPba"},
    {EXPRMSH_IP_LIST, UmshIPList, MshIPList, IsZeroIPList, FreeIPList, "ExprMshZarnIPList"},
};
// clang-format on

// ---------------------------------------------------------------------------
// Marshalling.

TSK_ReturnStatus ExprMsh_MshStructure(const ExprMshFieldDesc* desc, ZarnExprBuilder* b,
                                      const void* structure) {
  const char* what = "ExprMsh_MshStructure";
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  // Fields go out in table order without names, so the order of the table is the wire format:
  // moving or inserting a row changes what a reader sees. A null table gives an empty list.
  for (const ExprMshFieldDesc* d = desc; st == TSK_OK && d != nullptr && d->name != nullptr; d++) {
    st = MarshalField(b, d, structure);
  }
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}

// Writes a list of structure lists. `elemSize` is the distance between elements, so the described
// structure may be the leading part of a larger one. A count of 0 gives an empty list and the
// array is not read.
TSK_ReturnStatus ExprMsh_MshStructureArray(const ExprMshFieldDesc* desc, ZarnExprBuilder* b,
                                           size_t elemSize, const void* array, uint32_t count) {
  const char* what = "ExprMsh_MshStructureArray";
  const auto* base = static_cast<const uint8_t*>(array);
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  for (uint32_t i = 0; st == TSK_OK && i < count; i++) {
    st = ExprMsh_MshStructure(desc, b, base + i * elemSize);
  }
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}

// Writes (name value) pairs. Zero fields are left out unless their presence flag is set, so a
// reader must treat a missing attribute as zero or unset. The structure isn't const because a zero
// test may change it.
TSK_ReturnStatus ExprMsh_MshAttributeList(const ExprMshFieldDesc* desc, ZarnExprBuilder* b,
                                          void* structure) {
  const char* what = "ExprMsh_MshAttributeList";
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  for (const ExprMshFieldDesc* d = desc; st == TSK_OK && d != nullptr && d->name != nullptr; d++) {
    const ExprMshIsZeroFn isZero = IsZeroFnOf(d);
    const uint8_t* flag = Presence(structure, d);
    // A set flag lets an explicit zero through: a u32 of 0 is written when flagged and left out
    // when not.
    const bool present = flag != nullptr && (*flag & EXPRMSH_PRESENT) != 0;
    // The order of the tests matters: for a field flagged as present the zero test isn't called,
    // so its side effects don't happen either.
    if (isZero != nullptr && !present && isZero(d, structure)) {
      continue;
    }
    // Rows built by the macros carry their name's length; a row written by hand may leave it at 0
    // and have it measured here.
    const uint32_t nameLength =
        d->nameLength != 0 ? d->nameLength : static_cast<uint32_t>(strlen(d->name));
    st = Added(ZarnExprBuilder_OpenList(b), what);
    if (st == TSK_OK) st = Added(ZarnExprBuilder_AddString(b, d->name, nameLength), what);
    // The value follows its name inside the pair's list. A custom handler may add more than one
    // element there, provided its unmarshal handler reads as many before the ListEnd.
    if (st == TSK_OK) st = MarshalField(b, d, structure);
    if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  }
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}

// The array is not const for the same reason as the structure in ExprMsh_MshAttributeList, which
// is called on each element.
TSK_ReturnStatus ExprMsh_MshAttributeListArray(const ExprMshFieldDesc* desc, ZarnExprBuilder* b,
                                               size_t elemSize, void* array, uint32_t count) {
  const char* what = "ExprMsh_MshAttributeListArray";
  auto* base = static_cast<uint8_t*>(array);
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  for (uint32_t i = 0; st == TSK_OK && i < count; i++) {
    st = ExprMsh_MshAttributeList(desc, b, base + i * elemSize);
  }
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}

namespace {

// Builds over the caller's buffer with `build`; *length in: the capacity,
// out: the size (also the size needed when the buffer is too small).
template <typename Build>
TSK_ReturnStatus MshSingle(uint32_t* length, uint8_t* buffer, Build build, const char* failedBuild,
                           const char* failedFinalize, const char* name) {
  ZarnExprBuilder b;
  // A null buffer turns the call into a size query, with a capacity of 0 whatever `*length` says.
  // A caller can ask for the size this way, allocate that much and call again with the buffer.
  ZarnExprBuilder_Init(&b, buffer, buffer != nullptr ? *length : 0);
  TSK_ReturnStatus st = build(&b);
  // A full buffer doesn't end up here, since Added hides it; this is a bad field or a misused
  // builder. `*length` keeps the caller's value, so it must not be read as a size after such a
  // status.
  if (st != TSK_OK) {
    // The format strings come in two kinds: with a name they hold two %s, without one a single %s.
    // That is why the callers that have a name replace null with "", while the array callers pass
    // null.
    if (name != nullptr) {
      Log(failedBuild, name, TSK_ReturnStatusToString(st));
    } else {
      Log(failedBuild, TSK_ReturnStatusToString(st));
    }
    return st;
  }
  uint32_t size = 0;
  st = ZarnExprBuilder_Finalize(&b, &size);
  // The size is handed back in both cases, so the caller can tell how large a second buffer has to
  // be.
  if (st == TSK_OK || st == TSK_BUFFER_TOO_SMALL) {
    *length = size;
  }
  if (st != TSK_OK) {
    if (name != nullptr) {
      Log(failedFinalize, name, TSK_ReturnStatusToString(st));
    } else {
      Log(failedFinalize, TSK_ReturnStatusToString(st));
    }
  }
  return st;
}

}  // namespace

// Writes one positional structure into the caller's buffer. `name` serves the log messages only
// and doesn't reach the expression.
TSK_ReturnStatus ExprMsh_MshSingleStructure(const ExprMshFieldDesc* desc, const char* name,
                                            const void* structure, uint32_t* length,
                                            uint8_t* buffer) {
  return MshSingle(
      length, buffer, [&](ZarnExprBuilder* b) { return ExprMsh_MshStructure(desc, b, structure); },
      "exprmsh: Error marshalling structure %s: %s\n",
      "exprmsh: Error building expression for %s: %s\n", name != nullptr ? name : "");
}

// The same as for a structure but with named attributes. Because zero tests can alter the
// structure, the size query also works on the caller's data and not on a copy.
TSK_ReturnStatus ExprMsh_MshSingleAttributeList(const ExprMshFieldDesc* desc, const char* name,
                                                void* structure, uint32_t* length,
                                                uint8_t* buffer) {
  return MshSingle(
      length, buffer,
      [&](ZarnExprBuilder* b) { return ExprMsh_MshAttributeList(desc, b, structure); },
      "exprmsh: Error marshalling attribute list for %s: %s\n",
      "exprmsh: Error building expression for %s: %s\n", name != nullptr ? name : "");
}

TSK_ReturnStatus ExprMsh_MshSingleStructureArray(const ExprMshFieldDesc* desc, size_t elemSize,
                                                 const void* array, uint32_t count,
                                                 uint32_t* length, uint8_t* buffer) {
  return MshSingle(
      length, buffer,
      [&](ZarnExprBuilder* b) {
        return ExprMsh_MshStructureArray(desc, b, elemSize, array, count);
      },
      "exprmsh: Error marshalling array: %s\n", "exprmsh: Error building expression: %s\n",
      nullptr);
}

TSK_ReturnStatus ExprMsh_MshSingleAttributeListArray(const ExprMshFieldDesc* desc, size_t elemSize,
                                                     void* array, uint32_t count, uint32_t* length,
                                                     uint8_t* buffer) {
  return MshSingle(
      length, buffer,
      [&](ZarnExprBuilder* b) {
        return ExprMsh_MshAttributeListArray(desc, b, elemSize, array, count);
      },
      "exprmsh: Error marshalling array: %s\n", "exprmsh: Error building expression: %s\n",
      nullptr);
}

// ---------------------------------------------------------------------------
// Unmarshalling.

namespace {

// Reads fields by position. Fewer elements than the table leave the remaining fields alone, more
// are skipped, so writer and reader may have tables of different length as long as the common part
// agrees. Cleanup after an error is left to ExprMsh_UmshStructure.
TSK_ReturnStatus UmshStructureBody(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                                   ZarnExprTokenizer* t, ZarnExprToken* token, void* structure) {
  TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
  if (st != TSK_OK) {
    return st;
  }
  // Taken while the list's ListBegin is the current token, as SkipTo requires; after the next
  // token the level could belong to a nested list.
  const int32_t level = t->level;
  st = Next(t, token);
  for (const ExprMshFieldDesc* d = desc; st == TSK_OK && d != nullptr && d->name != nullptr; d++) {
    if (token->type == TokenListEnd) {
      break;  // a shorter structure: the rest keep their contents
    }
    st = UnmarshalField(alloc, t, token, d, structure);
  }
  // Elements beyond the table, or the rest after a failure.
  const TSK_ReturnStatus skipped = SkipTo(t, token, level);
  // The field's own error wins over one met while skipping, so the caller learns of the first
  // cause.
  if (st == TSK_OK) st = skipped;
  // Even after a failed field the tokenizer is moved past the whole structure, provided the list's
  // end was found. The token then stands behind the structure in both cases.
  if (skipped == TSK_OK) {
    const TSK_ReturnStatus next = Next(t, token);
    if (st == TSK_OK) st = next;
  }
  return st;
}

// Reads (name value) pairs in whatever order they come. Unknown names are counted and skipped, so
// newer writers may add attributes; a missing one leaves its field untouched, and a repeated one
// overwrites the earlier value. Cleanup after an error is left to ExprMsh_UmshAttributeList.
TSK_ReturnStatus UmshAttributeListBody(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                                       ZarnExprTokenizer* t, ZarnExprToken* token,
                                       void* structure) {
  TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
  if (st == TSK_OK) st = Next(t, token);
  // Names are looked for from the field after the last one found, so that a
  // list in table order finds each at once.
  const ExprMshFieldDesc* next = desc;
  while (st == TSK_OK && token->type != TokenListEnd) {
    st = ExpectToken(t, token, TokenListBegin);
    if (st != TSK_OK) {
      break;
    }
    // The level inside this one pair, kept so that an unknown attribute can be skipped as a whole,
    // nested lists included.
    const int32_t attrLevel = t->level;
    st = Next(t, token);
    if (st == TSK_OK) st = ExpectValue(t, token, ZARN_EXPR_TYPE_STRING);
    if (st != TSK_OK) {
      break;
    }
    // Points into the input buffer, so it remains usable after the token has moved on to the
    // value; the log message further down relies on that.
    const char* name = reinterpret_cast<const char*>(token->value.ptr);
    const uint32_t nameLen = token->length;  // with its NUL
    const ExprMshFieldDesc* found = nullptr;
    // With an empty table the search is skipped, since the loop below looks at a row before it
    // tests for the end. Such a list is read through with every attribute unknown.
    if (desc != nullptr && desc->name != nullptr) {
      // Goes round the table once, starting at the expected field. With 5 rows and `next` at row
      // 3, the order is 3, 4, 0, 1, 2; coming back to row 3 ends the search without a match.
      const ExprMshFieldDesc* d = next;
      do {
        if (NameIs(d, name, nameLen)) {
          found = d;
          break;
        }
        // Looks one row ahead for the terminating row, whose name is null, and wraps to the start
        // instead of landing on it.
        d = d[1].name != nullptr ? d + 1 : desc;
      } while (d != next);
      if (found != nullptr) {
        // The search for the next name starts behind this one, or at the top after the last row.
        // `next` thus points at a real row at the start of each search.
        next = found[1].name != nullptr ? found + 1 : desc;
      }
    }
    st = Next(t, token);
    if (st != TSK_OK) {
      break;
    }
    if (found == nullptr) {
      // Adding 1 to the old value gives this attribute's own number, so threads that meet here get
      // different numbers and the log thinning works on a single sequence. Relaxed order is enough
      // because the number guards no other data.
      const uint64_t seen = gUnknownAttributes.fetch_add(1, std::memory_order_relaxed) + 1;
      if (LogUnknownAttribute(seen)) {
        Log("exprmsh: Found an unknown attribute %s, size %d\n", name, static_cast<int>(nameLen));
      }
      // Skipping stops at the pair's own end. For a pair with a name and no value the current
      // token is already that end, and nothing more is fetched.
      st = SkipTo(t, token, attrLevel);
    } else {
      st = UnmarshalField(alloc, t, token, found, structure);
      if (st == TSK_OK) {
        // Set after the value has been read without error, so the flag distinguishes a received
        // zero from a field the sender left out. Fields without a flag give null here.
        if (uint8_t* flag = Presence(structure, found)) {
          *flag |= EXPRMSH_PRESENT;
        }
        // A value that the handler didn't use up completely is refused: ("x" 1 2) fails for a
        // field that takes one integer.
        st = ExpectToken(t, token, TokenListEnd);
      }
    }
    // Steps over the pair's ListEnd, on which both branches stop, to the next pair or to the end
    // of the attribute list.
    if (st == TSK_OK) st = Next(t, token);
  }
  if (st == TSK_OK) st = Next(t, token);
  return st;
}

}  // namespace

// On failure, memory the structure's fields own is released; plain values already read stay in it.
// That needs owned pointers to be null or valid before the call, so a new structure should be
// zeroed first. Structures nested inside custom handlers come through here too.
TSK_ReturnStatus ExprMsh_UmshStructure(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                                       ZarnExprTokenizer* t, ZarnExprToken* token,
                                       void* structure) {
  const TSK_ReturnStatus st = UmshStructureBody(alloc, desc, t, token, structure);
  if (st != TSK_OK) {
    ExprMsh_DeallocStructure(alloc, desc, structure);
  }
  return st;
}

// Has the same cleanup and the same need for initialised pointers as ExprMsh_UmshStructure.
// Presence flags are set but not cleared here, so the caller has to clear them before reading to
// learn what arrived.
TSK_ReturnStatus ExprMsh_UmshAttributeList(const ExprMshAllocator* alloc,
                                           const ExprMshFieldDesc* desc, ZarnExprTokenizer* t,
                                           ZarnExprToken* token, void* structure) {
  const TSK_ReturnStatus st = UmshAttributeListBody(alloc, desc, t, token, structure);
  if (st != TSK_OK) {
    ExprMsh_DeallocStructure(alloc, desc, structure);
  }
  return st;
}

TSK_ReturnStatus ExprMsh_UmshStructureArray(const ExprMshAllocator* alloc,
                                            const ExprMshFieldDesc* desc, ZarnExprTokenizer* t,
                                            ZarnExprToken* token, size_t elemSize, void* array,
                                            uint32_t* count) {
  // The element reader releases its own fields when it fails, which is what UmshArray's counting
  // relies on. A reader without that property would leak here.
  return UmshArray(alloc, desc, t, token, elemSize, array, count, &ExprMsh_UmshStructure);
}

TSK_ReturnStatus ExprMsh_UmshAttributeListArray(const ExprMshAllocator* alloc,
                                                const ExprMshFieldDesc* desc, ZarnExprTokenizer* t,
                                                ZarnExprToken* token, size_t elemSize, void* array,
                                                uint32_t* count) {
  return UmshArray(alloc, desc, t, token, elemSize, array, count, &ExprMsh_UmshAttributeList);
}

namespace {

// Reads a buffer that holds exactly one element. `read` tells structures from attribute lists, and
// `failedRead` must be a format with two %s, for the name and for the status.
TSK_ReturnStatus UmshSingleElement(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                                   const uint8_t* buffer, uint32_t length, const char* name,
                                   void* structure, UmshElementFn read, const char* failedRead) {
  ZarnExprTokenizer t;
  ZarnExprToken token;
  TSK_ReturnStatus st = FirstToken(buffer, length, &t, &token);
  // Nothing has been written to the structure yet, so there is nothing to release.
  if (st != TSK_OK) {
    Log("exprmsh: Error retrieving first token for %s: %s\n", name, TSK_ReturnStatusToString(st));
    return st;
  }
  st = read(alloc, desc, &t, &token, structure);
  // `read` has already released the fields, so this path only logs.
  if (st != TSK_OK) {
    Log(failedRead, name, TSK_ReturnStatusToString(st));
    return st;
  }
  // The element reader leaves the token behind the element, where the input has to end. Trailing
  // data makes the whole call fail.
  if (token.type != TokenEof) {
    Log("exprmsh: Extra token of type %d found at end of input for %s.\n",
        static_cast<int>(token.type), name);
    // Needed on this path because the element was read successfully and its fields own memory; the
    // caller gets an error and would not free them.
    ExprMsh_DeallocStructure(alloc, desc, structure);
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

// The counterpart for an array: `*count` is the capacity going in and the number of elements
// coming out, and it is 0 on each failing path.
TSK_ReturnStatus UmshSingleArray(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                                 const uint8_t* buffer, uint32_t length, size_t elemSize,
                                 void* array, uint32_t* count, UmshElementFn element) {
  ZarnExprTokenizer t;
  ZarnExprToken token;
  TSK_ReturnStatus st = FirstToken(buffer, length, &t, &token);
  if (st != TSK_OK) {
    *count = 0;
    Log("exprmsh: Error retrieving first token: %s\n", TSK_ReturnStatusToString(st));
    return st;
  }
  st = UmshArray(alloc, desc, &t, &token, elemSize, array, count, element);
  if (st != TSK_OK) {
    Log("exprmsh: Error unmarshaling array: %s\n", TSK_ReturnStatusToString(st));
    return st;
  }
  if (token.type != TokenEof) {
    Log("exprmsh: Extra token of type %d found at end of input.\n", static_cast<int>(token.type));
    // The release needs the number of elements that were read, so the count is cleared after it
    // and not before.
    ExprMsh_DeallocStructureArray(alloc, desc, elemSize, array, *count);
    *count = 0;
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

}  // namespace

// Reads one positional structure that fills the buffer. The structure should be zeroed beforehand,
// because nothing here clears it and a failed read releases the pointers it finds.
TSK_ReturnStatus ExprMsh_UmshSingleStructure(const ExprMshAllocator* alloc,
                                             const ExprMshFieldDesc* desc, const uint8_t* buffer,
                                             uint32_t length, const char* name, void* structure) {
  return UmshSingleElement(alloc, desc, buffer, length, name != nullptr ? name : "", structure,
                           &ExprMsh_UmshStructure,
                           "exprmsh: Error unmarshaling structure %s: %s\n");
}

// Reads one attribute list that fills the buffer, with the same need for a zeroed structure.
// Reference fields in the result point into `buffer`.
TSK_ReturnStatus ExprMsh_UmshSingleAttributeList(const ExprMshAllocator* alloc,
                                                 const ExprMshFieldDesc* desc,
                                                 const uint8_t* buffer, uint32_t length,
                                                 const char* name, void* structure) {
  return UmshSingleElement(alloc, desc, buffer, length, name != nullptr ? name : "", structure,
                           &ExprMsh_UmshAttributeList,
                           "exprmsh: Error unmarshaling attribute list for %s: %s\n");
}

// Elements are cleared before they are read, so unlike the single form this accepts an
// uninitialised array, as long as it has room for `*count` elements of `elemSize` bytes.
TSK_ReturnStatus ExprMsh_UmshSingleStructureArray(const ExprMshAllocator* alloc,
                                                  const ExprMshFieldDesc* desc,
                                                  const uint8_t* buffer, uint32_t length,
                                                  size_t elemSize, void* array, uint32_t* count) {
  return UmshSingleArray(alloc, desc, buffer, length, elemSize, array, count,
                         &ExprMsh_UmshStructure);
}

TSK_ReturnStatus ExprMsh_UmshSingleAttributeListArray(const ExprMshAllocator* alloc,
                                                      const ExprMshFieldDesc* desc,
                                                      const uint8_t* buffer, uint32_t length,
                                                      size_t elemSize, void* array,
                                                      uint32_t* count) {
  return UmshSingleArray(alloc, desc, buffer, length, elemSize, array, count,
                         &ExprMsh_UmshAttributeList);
}

// Follows the contract of the unmarshal handlers: checks the current token, stores it and moves
// on. `value` is left alone when the type is wrong.
TSK_ReturnStatus ExprUmshint32Helper(ZarnExprTokenizer* t, ZarnExprToken* token, int32_t* value) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_INT32);
  if (st != TSK_OK) {
    return st;
  }
  *value = token->value.i32;
  return Next(t, token);
}

TSK_ReturnStatus ExprUmshint64Helper(ZarnExprTokenizer* t, ZarnExprToken* token, int64_t* value) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_INT64);
  if (st != TSK_OK) {
    return st;
  }
  *value = token->value.i64;
  return Next(t, token);
}

// Frees what the fields own, not the structure itself. The type table's free handlers also reset
// their fields, so calling it again on the same structure finds nothing more to free for those
// types.
void ExprMsh_DeallocStructure(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                              void* structure) {
  if (structure == nullptr || desc == nullptr) {
    return;
  }
  for (const ExprMshFieldDesc* d = desc; d->name != nullptr; d++) {
    // Reference fields have no free handler, so pointers into the input buffer are left as they
    // are and don't reach the allocator.
    if (const ExprMshFreeFn fn = FreeFnOf(d)) {
      fn(alloc, d, structure);
    }
  }
}

// `count` must be the number of initialised elements, not the capacity: the pointers in each of
// them are handed to free.
void ExprMsh_DeallocStructureArray(const ExprMshAllocator* alloc, const ExprMshFieldDesc* desc,
                                   size_t elemSize, void* array, uint32_t count) {
  if (array == nullptr) {
    return;
  }
  auto* base = static_cast<uint8_t*>(array);
  for (uint32_t i = 0; i < count; i++) {
    ExprMsh_DeallocStructure(alloc, desc, base + i * elemSize);
  }
}

// A process-wide total over all readers and threads, including the attributes that were not
// logged.
uint64_t ExprMsh_UnknownAttributeCount() { return gUnknownAttributes.load(); }
void ExprMsh_SetUnknownAttributeCountForTest(uint64_t count) { gUnknownAttributes.store(count); }

// ---------------------------------------------------------------------------
// Special handlers.

#define EXPRMSH_FIELD(S, field, type) \
  { type, offsetof(S, field), 0, #field, nullptr, nullptr, nullptr, nullptr, sizeof #field - 1 }
// For structures with an `isSet` member that has a flag named like the field. The flag's offset
// lets the reader mark what arrived and the writer send an explicit zero. The length from sizeof
// counts the NUL, hence the minus 1.
#define EXPRMSH_FLAGGED(S, field, type)                                                    \
  {                                                                                        \
    type, offsetof(S, field), offsetof(S, isSet.field), #field, nullptr, nullptr, nullptr, \
        nullptr, sizeof #field - 1                                                         \
  }
// The offset is still used: a custom handler receives the descriptor and finds its record through
// it. The record may span several members starting at the named one.
#define EXPRMSH_CUSTOM_FIELD(S, field, msh, umsh, isZero, dealloc) \
  { EXPRMSH_CUSTOM, offsetof(S, field), 0, #field, msh, umsh, isZero, dealloc, sizeof #field - 1 }
// The null name ends the loops over a table. A table without this row would be read past its end.
#define EXPRMSH_END \
  { 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0 }

namespace {

// The block of addresses that follows an IPv4 network type. It is written by position, so the
// order of the rows is part of the wire format.
const ExprMshFieldDesc kNetIfAddrsV4Fields[] = {
    EXPRMSH_FIELD(ZarnNetInterfaceAddrsV4, addr, EXPRMSH_IPV4),
    EXPRMSH_FIELD(ZarnNetInterfaceAddrsV4, subnetMask, EXPRMSH_IPV4),
    EXPRMSH_FIELD(ZarnNetInterfaceAddrsV4, agentGroup, EXPRMSH_IPV4),
    EXPRMSH_FIELD(ZarnNetInterfaceAddrsV4, masterGroup, EXPRMSH_IPV4),
    EXPRMSH_END,
};
// Keeps the same order of members as the IPv4 block, with 16-byte addresses.
const ExprMshFieldDesc kNetIfAddrsV6Fields[] = {
    EXPRMSH_FIELD(ZarnNetInterfaceAddrsV6, addr, EXPRMSH_IPV6),
    EXPRMSH_FIELD(ZarnNetInterfaceAddrsV6, subnetMask, EXPRMSH_IPV6),
    EXPRMSH_FIELD(ZarnNetInterfaceAddrsV6, agentGroup, EXPRMSH_IPV6),
    EXPRMSH_FIELD(ZarnNetInterfaceAddrsV6, masterGroup, EXPRMSH_IPV6),
    EXPRMSH_END,
};
// Offsets are relative to the address block and not to the subnet entry, because MshTyped and
// UmshTyped pass the address of `addrs` as the structure.
const ExprMshFieldDesc kSubnetAddrsV4Fields[] = {
    EXPRMSH_FIELD(ZarnSubnetAddrsV4, base, EXPRMSH_IPV4),
    EXPRMSH_FIELD(ZarnSubnetAddrsV4, mask, EXPRMSH_IPV4),
    EXPRMSH_FIELD(ZarnSubnetAddrsV4, broadcast, EXPRMSH_IPV4),
    EXPRMSH_END,
};
const ExprMshFieldDesc kSubnetAddrsV6Fields[] = {
    EXPRMSH_FIELD(ZarnSubnetAddrsV6, base, EXPRMSH_IPV6),
    EXPRMSH_FIELD(ZarnSubnetAddrsV6, mask, EXPRMSH_IPV6),
    EXPRMSH_FIELD(ZarnSubnetAddrsV6, broadcast, EXPRMSH_IPV6),
    EXPRMSH_END,
};

// A network type and its address block: u32 type, then the block by the
// type's table.
template <typename Typed>
TSK_ReturnStatus MshTyped(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s,
                          const ExprMshFieldDesc* v4, const ExprMshFieldDesc* v6,
                          const char* record) {
  const Typed* f = Field<Typed>(s, d);
  const ExprMshFieldDesc* block = f->networkType == ZARN_NET_TYPE_IPV4   ? v4
                                  : f->networkType == ZARN_NET_TYPE_IPV6 ? v6
                                                                         : nullptr;
  // Tested before anything is added, so an unknown type doesn't leave a type number without its
  // block in the expression.
  if (block == nullptr) {
    Log("exprmsh: Unkown network type encountered during marshalling %s: %d.\n", record,
        static_cast<int>(f->networkType));
    return TSK_BAD_PARAM;
  }
  // Adds two elements to the enclosing list, the type and then the block as a list of its own.
  // UmshTyped takes up both, which keeps the positions of the later fields in step.
  const TSK_ReturnStatus st = Added(ZarnExprBuilder_AddUint32(b, f->networkType), record);
  return st == TSK_OK ? ExprMsh_MshStructure(block, b, &f->addrs) : st;
}
template <typename Typed>
TSK_ReturnStatus UmshTyped(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                           ZarnExprToken* token, const ExprMshFieldDesc* d, void* s,
                           const ExprMshFieldDesc* v4, const ExprMshFieldDesc* v6,
                           const char* record) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT32);
  if (st != TSK_OK) {
    return st;
  }
  Typed* f = Field<Typed>(s, d);
  // Clears the whole block first: a shorter list leaves its last members unread, and an IPv4 block
  // doesn't overwrite everything an earlier IPv6 one may have left.
  memset(&f->addrs, 0, sizeof f->addrs);
  const uint32_t type = token->value.u32;
  const ExprMshFieldDesc* block = type == ZARN_NET_TYPE_IPV4   ? v4
                                  : type == ZARN_NET_TYPE_IPV6 ? v6
                                                               : nullptr;
  // `networkType` still has its old value here, while the addresses have been cleared.
  if (block == nullptr) {
    Log("exprmsh: Unkown network type encountered during unmarshalling %s: %d.\n", record,
        static_cast<int>(type));
    return TSK_BAD_PARAM;
  }
  f->networkType = type;
  st = Next(t, token);
  // The block's table must fit the type just stored, since the same memory is read by the one
  // layout or the other.
  return st == TSK_OK ? ExprMsh_UmshStructure(alloc, block, t, token, &f->addrs) : st;
}

// A flat list of tuples over caller-owned entries; `read` and `add` handle one
// tuple.
template <typename Record, typename Add>
TSK_ReturnStatus MshTuples(ZarnExprBuilder* b, const ExprMshFieldDesc* d, const void* s,
                           const char* what, Add add) {
  const Record* f = Field<Record>(s, d);
  // A null array is written as an empty list even if the number of entries is not 0.
  const uint32_t n = f->entries != nullptr ? f->numEntries : 0;
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  for (uint32_t i = 0; st == TSK_OK && i < n; i++) {
    // The members of an entry follow each other without a list around them: two entries of (uuid,
    // u32) become one list of four elements. A reader must therefore know the shape of the tuple.
    st = add(f->entries[i]);
  }
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}
template <typename Record, typename Read>
TSK_ReturnStatus UmshTuples(ZarnExprTokenizer* t, ZarnExprToken* token, const ExprMshFieldDesc* d,
                            void* s, Read read) {
  // The caller provides `entries` and sets numEntries to its capacity before decoding; neither is
  // changed here. The number of tuples received is not reported.
  Record* f = Field<Record>(s, d);
  TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
  if (st == TSK_OK) st = Next(t, token);
  for (uint32_t i = 0; st == TSK_OK && token->type != TokenListEnd; i++) {
    // Read into a local so that tuples without room are checked and stepped over like the others,
    // and so that an incomplete tuple isn't stored.
    std::remove_pointer_t<decltype(f->entries)> entry{};
    st = read(&entry);
    // Surplus tuples are dropped without an error: with room for 2, a list of 3 stores the first
    // two. Entries beyond a shorter list keep what they held.
    if (st == TSK_OK && f->entries != nullptr && i < f->numEntries) {
      f->entries[i] = entry;
    }
  }
  return st == TSK_OK ? Next(t, token) : st;
}

// One value of a tuple: checked, stored, the next token fetched.
TSK_ReturnStatus TupleUuid(ZarnExprTokenizer* t, ZarnExprToken* token, ZARNUUID* out) {
  // Works like an unmarshal handler, but on a plain pointer instead of a descriptor and structure,
  // so the tuple readers can use it for members of a local entry.
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UUID);
  if (st != TSK_OK) {
    return st;
  }
  memcpy(static_cast<void*>(out), token->value.ptr, sizeof *out);
  return Next(t, token);
}
TSK_ReturnStatus TupleUint32(ZarnExprTokenizer* t, ZarnExprToken* token, uint32_t* out) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT32);
  if (st != TSK_OK) {
    return st;
  }
  *out = token->value.u32;
  return Next(t, token);
}
TSK_ReturnStatus TupleUint64(ZarnExprTokenizer* t, ZarnExprToken* token, uint64_t* out) {
  TSK_ReturnStatus st = ExpectValue(t, token, ZARN_EXPR_TYPE_UINT64);
  if (st != TSK_OK) {
    return st;
  }
  *out = token->value.u64;
  return Next(t, token);
}

// Reads (count (address value address value ...)). The caller empties the list before and after a
// failure, so the error returns below don't clean up.
TSK_ReturnStatus UmshCgOwnerInterfaceListBody(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                              ZarnExprToken* token, ZarnCgOwnerInterfaceList* f) {
  TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
  if (st == TSK_OK) st = Next(t, token);
  uint32_t count = 0;
  if (st == TSK_OK) st = TupleUint32(t, token, &count);
  if (st == TSK_OK) st = ExpectToken(t, token, TokenListBegin);
  // Each entry takes two elements, an address and a number: a count of 2 needs a list of at least
  // 4. Checked before the allocation, so the input can't ask for more entries than it has data
  // for.
  if (st == TSK_OK) st = CheckCount(t, count, 2);
  if (st != TSK_OK) {
    return st;
  }
  if (count != 0) {
    const size_t bytes = size_t{count} * sizeof(ZarnCgOwnerInterface);
    f->entries = static_cast<ZarnCgOwnerInterface*>(alloc->allocate(alloc->context, bytes));
    if (f->entries == nullptr) {
      return TSK_NO_MEMORY;
    }
    memset(static_cast<void*>(f->entries), 0, bytes);
    f->count = count;
  }
  st = Next(t, token);
  for (uint32_t i = 0; st == TSK_OK && token->type != TokenListEnd; i++) {
    // Refuses a further entry before the array is indexed; with a count of 0 the array is null and
    // this is what keeps it from being used.
    if (i == count) {
      return Reported(t, TokenListEnd, "Unexpected token type.");
    }
    ZarnCgOwnerInterface& e = f->entries[i];
    st = ReadAddress(t, token, &e.isIPv6, e.addr);
    // ReadAddress leaves the token on the address, whereas TupleUint32 moves past its number, so
    // this step is needed once per entry.
    if (st == TSK_OK) st = Next(t, token);
    if (st == TSK_OK) st = TupleUint32(t, token, &e.value);
  }
  if (st == TSK_OK) st = Next(t, token);
  if (st == TSK_OK) st = ExpectToken(t, token, TokenListEnd);
  return st == TSK_OK ? Next(t, token) : st;
}

}  // namespace

// The field must start with the network type and be followed by the addresses, laid out like
// ZarnNetInterfaceType, for this handler reads both through the one offset.
TSK_ReturnStatus ExprMsh_MshNetInterfaceEntry(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                              const void* structure) {
  return MshTyped<ZarnNetInterfaceType>(b, desc, structure, kNetIfAddrsV4Fields,
                                        kNetIfAddrsV6Fields, "NetInterfaceEntry");
}
// Consumes two elements, the type and the address block. The table is chosen by the type on the
// wire, not by the one already in the structure.
TSK_ReturnStatus ExprMsh_UmshNetInterfaceEntry(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                               ZarnExprToken* token, const ExprMshFieldDesc* desc,
                                               void* structure) {
  return UmshTyped<ZarnNetInterfaceType>(alloc, t, token, desc, structure, kNetIfAddrsV4Fields,
                                         kNetIfAddrsV6Fields, "NetInterfaceEntry");
}
// Differs from the interface entry in its tables only: base, mask and broadcast instead of the
// interface's four addresses.
TSK_ReturnStatus ExprMsh_MshSubnetEntry(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                        const void* structure) {
  return MshTyped<ZarnSubnetEntry>(b, desc, structure, kSubnetAddrsV4Fields, kSubnetAddrsV6Fields,
                                   "SubnetEntry");
}
TSK_ReturnStatus ExprMsh_UmshSubnetEntry(const ExprMshAllocator* alloc, ZarnExprTokenizer* t,
                                         ZarnExprToken* token, const ExprMshFieldDesc* desc,
                                         void* structure) {
  return UmshTyped<ZarnSubnetEntry>(alloc, t, token, desc, structure, kSubnetAddrsV4Fields,
                                    kSubnetAddrsV6Fields, "SubnetEntry");
}

TSK_ReturnStatus ExprMsh_MshNetInterfaceEntryIpAddresses(ZarnExprBuilder* b,
                                                         const ExprMshFieldDesc* desc,
                                                         const void* structure) {
  const auto* f = Field<ZarnNetInterfaceIpAddresses>(structure, desc);
  // The stored number is capped to the size of the inline array, so a number that is too large
  // can't make the loop read past it.
  const uint32_t n = std::min(f->numIpAddresses, ZARN_NET_IF_MAX_IP_ADDRESSES);
  const char* what = "NetInterfaceEntryIpAddresses";
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  for (uint32_t i = 0; st == TSK_OK && i < n; i++) {
    st = Added(AddAddress(b, f->ipAddresses[i].isIPv6, f->ipAddresses[i].addr), what);
  }
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}
TSK_ReturnStatus ExprMsh_UmshNetInterfaceEntryIpAddresses(const ExprMshAllocator*,
                                                          ZarnExprTokenizer* t,
                                                          ZarnExprToken* token,
                                                          const ExprMshFieldDesc* desc,
                                                          void* structure) {
  auto* f = Field<ZarnNetInterfaceIpAddresses>(structure, desc);
  // Clears the count and the unused slots, so a shorter list leaves no addresses from an earlier
  // read.
  memset(f, 0, sizeof *f);
  TSK_ReturnStatus st = ExpectToken(t, token, TokenListBegin);
  if (st == TSK_OK) st = Next(t, token);
  uint32_t stored = 0;
  while (st == TSK_OK && token->type != TokenListEnd) {
    ZarnIPEntry e;
    // Fills the flag and the full 16 bytes of the local entry on success, so nothing uninitialised
    // is copied below.
    st = ReadAddress(t, token, &e.isIPv6, e.addr);
    if (st == TSK_OK) {
      // Addresses beyond the inline array are still checked and stepped over, but not kept, and
      // the call succeeds. The count then says how many were stored, not how many were sent.
      if (stored < ZARN_NET_IF_MAX_IP_ADDRESSES) {
        f->ipAddresses[stored++] = e;
      }
      st = Next(t, token);
    }
  }
  // Set on failure too, so the count matches the slots filled before the error.
  f->numIpAddresses = stored;
  return st == TSK_OK ? Next(t, token) : st;
}

// Each entry adds a UUID and a u32 to one flat list. The order has to match
// ExprMsh_UmshCompMoveState.
TSK_ReturnStatus ExprMsh_MshCompMoveState(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                          const void* structure) {
  const char* what = "CompMoveState";
  return MshTuples<ZarnCompMoveState>(
      b, desc, structure, what, [&](const ZarnCompMoveStateEntry& e) {
        TSK_ReturnStatus st = Added(ZarnExprBuilder_AddUUID(b, &e.component), what);
        if (st == TSK_OK) st = Added(ZarnExprBuilder_AddUint32(b, e.state), what);
        return st;
      });
}
// Takes no memory, so the allocator is unused: the entries are stored in the array the caller has
// prepared in the record.
TSK_ReturnStatus ExprMsh_UmshCompMoveState(const ExprMshAllocator*, ZarnExprTokenizer* t,
                                           ZarnExprToken* token, const ExprMshFieldDesc* desc,
                                           void* structure) {
  return UmshTuples<ZarnCompMoveState>(t, token, desc, structure, [&](ZarnCompMoveStateEntry* e) {
    TSK_ReturnStatus st = TupleUuid(t, token, &e->component);
    if (st == TSK_OK) st = TupleUint32(t, token, &e->state);
    return st;
  });
}

// Three elements per entry: two u32 and a u64. The wire types tell a reader that lost its place,
// since a u64 where a u32 is expected is refused.
TSK_ReturnStatus ExprMsh_MshSlackSpaceResyncBytesPerIntent(ZarnExprBuilder* b,
                                                           const ExprMshFieldDesc* desc,
                                                           const void* structure) {
  const char* what = "SlackSpaceResyncBytesPerIntent";
  return MshTuples<ZarnSlackSpaceResyncBytesPerIntent>(
      b, desc, structure, what, [&](const ZarnSlackSpaceResyncEntry& e) {
        TSK_ReturnStatus st = Added(ZarnExprBuilder_AddUint32(b, e.intent), what);
        if (st == TSK_OK) st = Added(ZarnExprBuilder_AddUint32(b, e.flags), what);
        if (st == TSK_OK) st = Added(ZarnExprBuilder_AddUint64(b, e.bytes), what);
        return st;
      });
}
// Reads the members in the order in which they were written; a list that ends in the middle of an
// entry fails on the missing member, and that entry is not stored.
TSK_ReturnStatus ExprMsh_UmshSlackSpaceResyncBytesPerIntent(const ExprMshAllocator*,
                                                            ZarnExprTokenizer* t,
                                                            ZarnExprToken* token,
                                                            const ExprMshFieldDesc* desc,
                                                            void* structure) {
  return UmshTuples<ZarnSlackSpaceResyncBytesPerIntent>(
      t, token, desc, structure, [&](ZarnSlackSpaceResyncEntry* e) {
        TSK_ReturnStatus st = TupleUint32(t, token, &e->intent);
        if (st == TSK_OK) st = TupleUint32(t, token, &e->flags);
        if (st == TSK_OK) st = TupleUint64(t, token, &e->bytes);
        return st;
      });
}

// Like the component move state, with a u64 `chunk` as third member. The two forms are not
// interchangeable: a reader of pairs would fail on the third element.
TSK_ReturnStatus ExprMsh_MshCompChunkMoveState(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                               const void* structure) {
  const char* what = "CompChunkMoveState";
  return MshTuples<ZarnCompChunkMoveState>(
      b, desc, structure, what, [&](const ZarnCompChunkMoveStateEntry& e) {
        TSK_ReturnStatus st = Added(ZarnExprBuilder_AddUUID(b, &e.component), what);
        if (st == TSK_OK) st = Added(ZarnExprBuilder_AddUint32(b, e.state), what);
        if (st == TSK_OK) st = Added(ZarnExprBuilder_AddUint64(b, e.chunk), what);
        return st;
      });
}
TSK_ReturnStatus ExprMsh_UmshCompChunkMoveState(const ExprMshAllocator*, ZarnExprTokenizer* t,
                                                ZarnExprToken* token, const ExprMshFieldDesc* desc,
                                                void* structure) {
  return UmshTuples<ZarnCompChunkMoveState>(
      t, token, desc, structure, [&](ZarnCompChunkMoveStateEntry* e) {
        TSK_ReturnStatus st = TupleUuid(t, token, &e->component);
        if (st == TSK_OK) st = TupleUint32(t, token, &e->state);
        if (st == TSK_OK) st = TupleUint64(t, token, &e->chunk);
        return st;
      });
}

// Writes the number of entries ahead of the inner list, so the reader can allocate once. The inner
// list holds two elements per entry.
TSK_ReturnStatus ExprMsh_MshCgOwnerInterfaceList(ZarnExprBuilder* b, const ExprMshFieldDesc* desc,
                                                 const void* structure) {
  const auto* f = Field<ZarnCgOwnerInterfaceList>(structure, desc);
  const uint32_t count = f->entries != nullptr ? f->count : 0;
  const char* what = "CgOwnerInterfaceList";
  TSK_ReturnStatus st = Added(ZarnExprBuilder_OpenList(b), what);
  if (st == TSK_OK) st = Added(ZarnExprBuilder_AddUint32(b, count), what);
  if (st == TSK_OK) st = Added(ZarnExprBuilder_OpenList(b), what);
  for (uint32_t i = 0; st == TSK_OK && i < count; i++) {
    st = Added(AddAddress(b, f->entries[i].isIPv6, f->entries[i].addr), what);
    if (st == TSK_OK) st = Added(ZarnExprBuilder_AddUint32(b, f->entries[i].value), what);
  }
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  if (st == TSK_OK) st = Added(ZarnExprBuilder_CloseList(b), what);
  return st;
}
TSK_ReturnStatus ExprMsh_UmshCgOwnerInterfaceList(const ExprMshAllocator* alloc,
                                                  ZarnExprTokenizer* t, ZarnExprToken* token,
                                                  const ExprMshFieldDesc* desc, void* structure) {
  // Releases the list of an earlier read. The field must therefore be zeroed or valid when the
  // first read starts.
  ExprMsh_DeallocCgOwnerInterfaceList(alloc, desc, structure);
  const TSK_ReturnStatus st = UmshCgOwnerInterfaceListBody(
      alloc, t, token, Field<ZarnCgOwnerInterfaceList>(structure, desc));
  if (st != TSK_OK) {
    ExprMsh_DeallocCgOwnerInterfaceList(alloc, desc, structure);
  }
  return st;
}
// Resets the record as well, so it can serve as the field's free handler and as the cleanup before
// and after a read.
void ExprMsh_DeallocCgOwnerInterfaceList(const ExprMshAllocator* alloc,
                                         const ExprMshFieldDesc* desc, void* structure) {
  auto* f = Field<ZarnCgOwnerInterfaceList>(structure, desc);
  Release(alloc, f->entries);
  *f = {0, nullptr};
}

// ---------------------------------------------------------------------------
// Tables.

#define CP(field, type) EXPRMSH_FLAGGED(ZarnConfigurationPolicy, field, type)
// Names on the wire are the member names, so renaming a member changes the format. The order of
// the rows matters less for attribute lists, where it sets the writing order and lets the reader
// find each name at the first try.
const ExprMshFieldDesc zarnConfigurationPolicyFields[] = {
    CP(readOPS, EXPRMSH_RANGE32),
    CP(writeOPS, EXPRMSH_RANGE32),
    CP(stripeWidth, EXPRMSH_UINT32),
    CP(cacheReservation, EXPRMSH_UINT32),
    CP(averageReadSize, EXPRMSH_UINT32),
    CP(averageWriteSize, EXPRMSH_UINT32),
    CP(readLatency, EXPRMSH_RANGE64),
    CP(readLatencyVariance, EXPRMSH_RANGE64),
    CP(writeLatency, EXPRMSH_RANGE64),
    CP(writeLatencyVariance, EXPRMSH_RANGE64),
    CP(addressSpace, EXPRMSH_UINT64),
    CP(capacity, EXPRMSH_RANGE64),
    CP(proportionalCapacity, EXPRMSH_RANGE32),
    CP(hostFailuresToTolerate, EXPRMSH_UINT32),
    CP(affinity, EXPRMSH_UUID_LIST),
    CP(antiAffinity, EXPRMSH_UUID_LIST),
    CP(delayedReservation, EXPRMSH_UINT32),
    CP(forceProvisioning, EXPRMSH_UINT32),
    CP(fullyProvisioned, EXPRMSH_UINT32),
    CP(testConfiguration, EXPRMSH_STRING),
    CP(disableReadCache, EXPRMSH_UINT32),
    CP(affinityMandatory, EXPRMSH_UINT32),
    CP(qoltProfileId, EXPRMSH_STRING),
    CP(qoltProfileGenerationNumber, EXPRMSH_INT64),
    CP(objectVersion, EXPRMSH_UINT32),
    CP(spaceEfficiency, EXPRMSH_STRING),
    CP(storageType, EXPRMSH_STRING),
    CP(replicaPreference, EXPRMSH_STRING),
    CP(migrateForDecom, EXPRMSH_UINT32),
    CP(iopsLimit, EXPRMSH_UINT32),
    CP(checksumDisabled, EXPRMSH_UINT32),
    CP(subFailuresToTolerate, EXPRMSH_UINT32),
    CP(CSN, EXPRMSH_UINT64),
    CP(SCSN, EXPRMSH_UINT64),
    CP(qoltProfileName, EXPRMSH_STRING),
    CP(locality, EXPRMSH_STRING),
    CP(useNativeSnapshots, EXPRMSH_UINT32),
    CP(ylexObject, EXPRMSH_UINT32),
    CP(datastoreSpaceEfficiency, EXPRMSH_STRING),
    CP(dataAtRestEncryption, EXPRMSH_UINT32),
    CP(compressionDisabled, EXPRMSH_UINT32),
    CP(lowerFailureDomainScope, EXPRMSH_STRING),
    CP(localSnapshotFrequency, EXPRMSH_UINT32),
    CP(localQuiesceEveryMth, EXPRMSH_UINT32),
    CP(localInstancesRetained, EXPRMSH_UINT32),
    CP(protectionCgUuid, EXPRMSH_UUID),
    CP(isProtectionCgLeader, EXPRMSH_UINT32),
    CP(archivalArchiveMth, EXPRMSH_UINT32),
    CP(archivalArchiveOnlyQuiesced, EXPRMSH_UINT32),
    CP(archivalRecentRestorePoints, EXPRMSH_UINT32),
    CP(archivalHourlyRestorePoints, EXPRMSH_UINT32),
    CP(archivalDailyRestorePoints, EXPRMSH_UINT32),
    CP(archivalWeeklyRestorePoints, EXPRMSH_UINT32),
    CP(archivalMonthlyRestorePoints, EXPRMSH_UINT32),
    CP(remoteRpo, EXPRMSH_UINT32),
    CP(remoteInstancesRetained, EXPRMSH_UINT32),
    CP(remotePolicyTag, EXPRMSH_STRING),
    CP(sourcePolicyTag, EXPRMSH_STRING),
    CP(targetSourceCgUuid, EXPRMSH_UUID),
    CP(imageCgUuid, EXPRMSH_UUID),
    CP(recoveredFromCgUuid, EXPRMSH_UUID),
    CP(imageUuid, EXPRMSH_UUID),
    CP(protectionPausedState, EXPRMSH_UINT64),
    EXPRMSH_END,
};
#undef CP
// The extra 1 is the terminating row. Adding a field here without raising the constant, or the
// reverse, stops the build.
static_assert(std::size(zarnConfigurationPolicyFields) == ZARN_CONFIG_POLICY_NUM_FIELDS + 1);

#define CMP(field, type) EXPRMSH_FLAGGED(ZarnComponentPolicy, field, type)
// Boolean members use EXPRMSH_BOOL, which is one byte in memory and a u32 on the wire; giving them
// EXPRMSH_UINT32 would write over the members that follow.
const ExprMshFieldDesc zarnComponentPolicyFields[] = {
    CMP(readOPS, EXPRMSH_RANGE32),
    CMP(writeOPS, EXPRMSH_RANGE32),
    CMP(permissibleReadLatency, EXPRMSH_UINT64),
    CMP(permissibleWriteLatency, EXPRMSH_UINT64),
    CMP(readCacheReservation, EXPRMSH_UINT64),
    CMP(readCacheHitRate, EXPRMSH_UINT32),
    CMP(readThroughput, EXPRMSH_RANGE64),
    CMP(writeThroughput, EXPRMSH_RANGE64),
    CMP(capacity, EXPRMSH_RANGE64),
    CMP(addressSpace, EXPRMSH_UINT64),
    CMP(delayedReservation, EXPRMSH_UINT32),
    CMP(componentState, EXPRMSH_UINT64),
    CMP(componentStateTS, EXPRMSH_UINT64),
    CMP(staleLsn, EXPRMSH_UINT64),
    CMP(staleCsn, EXPRMSH_UINT64),
    CMP(bytesToSync, EXPRMSH_UINT64),
    CMP(recoveryETA, EXPRMSH_UINT32),
    CMP(transient, EXPRMSH_BOOL),
    CMP(isWitness, EXPRMSH_BOOL),
    CMP(ownerId, EXPRMSH_UUID),
    CMP(faultDomainId, EXPRMSH_UUID),
    CMP(membershipState, EXPRMSH_UINT32),
    CMP(flags, EXPRMSH_UINT32),
    CMP(nVotes, EXPRMSH_UINT32),
    CMP(lastScrubbedOffset, EXPRMSH_UINT64),
    CMP(fullyProvisioned, EXPRMSH_UINT32),
    CMP(isFastCCPEnabled, EXPRMSH_BOOL),
    CMP(subFaultDomainId, EXPRMSH_UUID),
    CMP(objClass, EXPRMSH_UINT32),
    CMP(rLsn, EXPRMSH_UINT64),
    CMP(numChunks, EXPRMSH_UINT64),
    CMP(isResyncSuspended, EXPRMSH_BOOL),
    CMP(isAbsentNospc, EXPRMSH_BOOL),
    CMP(resyncKB, EXPRMSH_UINT32),
    CMP(resyncTputSoFarKB, EXPRMSH_UINT32),
    CMP(isResyncRunning, EXPRMSH_BOOL),
    CMP(isChecksumDisabled, EXPRMSH_BOOL),
    CMP(tolpDeltaCreationTS, EXPRMSH_UINT64),
    EXPRMSH_END,
};
#undef CMP
static_assert(std::size(zarnComponentPolicyFields) == ZARN_COMPONENT_POLICY_NUM_FIELDS + 1);

#define OS(field, type) EXPRMSH_FLAGGED(ZarnConfigurationPolicyState, field, type)
// Flagged like the policy tables, so a state of 0 that was really received can be told from one
// that is missing.
const ExprMshFieldDesc zarnConfigurationPolicyStateFields[] = {
    OS(state, EXPRMSH_UINT32),
    OS(deleteState, EXPRMSH_UINT32),
    OS(CSN, EXPRMSH_UINT64),
    OS(SCSN, EXPRMSH_UINT64),
    OS(highestDiskVersion, EXPRMSH_UINT32),
    OS(objectVersion, EXPRMSH_UINT32),
    OS(objectClass, EXPRMSH_UINT32),
    OS(iopsLimit, EXPRMSH_UINT32),
    OS(checksumPolicy, EXPRMSH_UINT32),
    OS(muxGroup, EXPRMSH_UINT64),
    OS(addressSpace, EXPRMSH_UINT64),
    EXPRMSH_END,
};
#undef OS
// Eleven fields and the terminating row. The number is written out here and has to be changed
// together with the table.
static_assert(std::size(zarnConfigurationPolicyStateFields) == 12);

// Has no presence flags: in an attribute list a version of 0 would be left out and could not be
// told from a missing one. Written as a positional structure it is there in either case.
const ExprMshFieldDesc zarnFormatVersionFields[] = {
    EXPRMSH_FIELD(ZarnFormatVersion, zarnFormatVersion, EXPRMSH_UINT32),
    EXPRMSH_END,
};
const ExprMshFieldDesc zarnPlaceholderFields[] = {
    EXPRMSH_FIELD(ZarnPlaceholder, unused, EXPRMSH_UINT64),
    EXPRMSH_END,
};
const ExprMshFieldDesc zarnFlagsFields[] = {
    EXPRMSH_FIELD(ZarnFlags, flags, EXPRMSH_UINT64),
    EXPRMSH_END,
};
// The host name is a reference, so after decoding it points into the input buffer and has to be
// copied if it must live longer. Nothing needs to be freed for this table.
const ExprMshFieldDesc zarnHostNameFields[] = {
    EXPRMSH_FIELD(ZarnHostName, hostname, EXPRMSH_STRING_REF),
    EXPRMSH_END,
};
const ExprMshFieldDesc zarnHealthStatusFields[] = {
    EXPRMSH_FIELD(ZarnHealthStatus, healthFlags, EXPRMSH_UINT32),
    EXPRMSH_FIELD(ZarnHealthStatus, timestamp, EXPRMSH_UINT64),
    EXPRMSH_FIELD(ZarnHealthStatus, healthReason, EXPRMSH_UINT32),
    EXPRMSH_END,
};
// The first and the ninth row are custom: each starts at the named member and covers the members
// after it, so the layout of ZarnNetInterfaceEntry at these places must match the records their
// handlers use. As a positional structure the table gives 11 elements for 10 rows, because the
// network type brings its address block along.
const ExprMshFieldDesc zarnNetInterfaceEntryFields[] = {
    EXPRMSH_CUSTOM_FIELD(ZarnNetInterfaceEntry, networkType, ExprMsh_MshNetInterfaceEntry,
                         ExprMsh_UmshNetInterfaceEntry, nullptr, nullptr),
    EXPRMSH_FIELD(ZarnNetInterfaceEntry, agentGroupPort, EXPRMSH_UINT32),
    EXPRMSH_FIELD(ZarnNetInterfaceEntry, masterGroupPort, EXPRMSH_UINT32),
    EXPRMSH_FIELD(ZarnNetInterfaceEntry, multicastTTL, EXPRMSH_UINT32),
    EXPRMSH_FIELD(ZarnNetInterfaceEntry, bandwidth, EXPRMSH_UINT64),
    EXPRMSH_FIELD(ZarnNetInterfaceEntry, macAddress, EXPRMSH_MAC),
    EXPRMSH_FIELD(ZarnNetInterfaceEntry, agentV6Group, EXPRMSH_IPV6),
    EXPRMSH_FIELD(ZarnNetInterfaceEntry, masterV6Group, EXPRMSH_IPV6),
    EXPRMSH_CUSTOM_FIELD(ZarnNetInterfaceEntry, numIpAddresses,
                         ExprMsh_MshNetInterfaceEntryIpAddresses,
                         ExprMsh_UmshNetInterfaceEntryIpAddresses, nullptr, nullptr),
    EXPRMSH_FIELD(ZarnNetInterfaceEntry, trafficTypeMask, EXPRMSH_UINT64),
    EXPRMSH_END,
};
// Ten fields and the terminating row.
static_assert(std::size(zarnNetInterfaceEntryFields) == 11);
// A table without fields: it writes an empty list, and as a positional structure it accepts a list
// with elements and skips them.
const ExprMshFieldDesc zarnEmptyFields[] = {EXPRMSH_END};
