// ZarnExpression: the binary form of cluster-directory payloads and storage
// policies, a self-describing tree of typed values, lists and operators packed
// into one byte buffer. This header holds the format, the builder that writes
// it, the tokenizer that reads it as a token stream and the scanner that reads
// entries directly. Builder, tokenizer and scanner are plain structures owned
// by the caller; none allocates, and tokens and scanned addresses point into
// the caller's buffer. All functions are reentrant (no shared state).
//
// An expression is a buffer and its u32 length. Every entry starts on an
// 8-byte boundary of the buffer: an 8-byte header, then an optional payload
// zero-padded to a multiple of 8. All integers are little-endian.
//
//   offset  width  field
//   0       u8     kind: 13 value, 14 list, 1..12 and 15 an operator id
//   1       u8     value type (ZarnExprValueType)
//   2       u16    element count: 1 for a value; elements or operands
//   4       u32    value, or payload length, by value type
//   8       ...    payload
//
//   type  carries               u32 field                payload     entry size
//   1     u64                   0                        8 bytes     16
//   2     i64                   0                        8 bytes     16
//   3     u32                   value                    -           8
//   4     i32                   value                    -           8
//   5     symbol                value                    -           8
//   6     UUID                  0                        16 bytes    24
//   7     string                length with its NUL      chars, NUL  8 + round8(len)
//   8     byte array            length                   bytes       8 + round8(len)
//   9     UUID array            16 x count               UUIDs       8 + len
//   10    first elem is nested  size of nested element   -           8 (+ nested)
//   11    empty list            0                        -           8
//   12    IPv4 address          the 4 bytes in memory    -           8
//   13    IPv6 address          0 (16 from old writers)  16 bytes    24
//   14    Kesh PBA              0                        8 bytes     16
//
// A list or operator has no header of its own: its first element is folded
// into its header entry (kind = operator id or 14, count = elements). When
// that first element is itself a list or operator, the header carries type 10
// and the nested element's entries follow. Later elements follow in order.
// An empty list is one entry: kind 14, count 0, type 11. A complete expression
// is one top-level element, nested at most 40 levels deep.
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// Entry kinds other than operator ids.
constexpr uint8_t ZARN_EXPR_KIND_VALUE = 13;
constexpr uint8_t ZARN_EXPR_KIND_LIST = 14;
constexpr uint8_t ZARN_EXPR_KIND_MAX = 15;  // highest valid kind (operator 15)

enum ZarnExprValueType : uint8_t {
  ZARN_EXPR_TYPE_INVALID = 0,
  ZARN_EXPR_TYPE_UINT64 = 1,
  ZARN_EXPR_TYPE_INT64 = 2,
  ZARN_EXPR_TYPE_UINT32 = 3,
  ZARN_EXPR_TYPE_INT32 = 4,
  ZARN_EXPR_TYPE_SYMBOL = 5,
  ZARN_EXPR_TYPE_UUID = 6,
  ZARN_EXPR_TYPE_STRING = 7,
  ZARN_EXPR_TYPE_UINT8_ARRAY = 8,
  ZARN_EXPR_TYPE_UUID_ARRAY = 9,
  ZARN_EXPR_TYPE_NESTED = 10,
  ZARN_EXPR_TYPE_EMPTY_LIST = 11,
  ZARN_EXPR_TYPE_IPV4 = 12,
  ZARN_EXPR_TYPE_IPV6 = 13,
  ZARN_EXPR_TYPE_KESH_PBA = 14,
  ZARN_EXPR_TYPE_MAX = 15,  // first invalid type
};

constexpr uint32_t ZARN_EXPR_ENTRY_HEADER_SIZE = 8;
constexpr uint32_t ZARN_EXPR_MAX_DEPTH = 40;
// Largest entry or expression: its size must stay a multiple of 8 in a u32.
constexpr uint64_t ZARN_EXPR_MAX_SIZE = 0xFFFFFFFFull - 7;
constexpr uint16_t ZARN_EXPR_LIST_SLOTS = 65535;

// Operands of an operator id; 0 for an id that is no operator (0, 13, 14, >15).
uint32_t ZarnExpr_OperatorArity(uint32_t opId);

// One entry header, decoded (no payload).
struct ZarnExprEntryHeader {
  uint8_t kind;
  uint8_t type;
  uint16_t count;
  uint32_t field;
};
// REQUIRES: `entry` has 8 readable bytes.
ZarnExprEntryHeader ZarnExpr_DecodeHeader(const uint8_t* entry);

// ---------------------------------------------------------------------------
// Builder. Usage: Init; the elements in order (an operator's operands right
// after AddOperator, a list's elements between OpenList and CloseList; an
// operator closes itself with its last operand); Finalize.
//
// Every call but Init returns the sticky status after the step, and does
// nothing when that status is a failure other than TSK_BUFFER_TOO_SMALL.
// With no buffer, or one too small, every step keeps TSK_BUFFER_TOO_SMALL,
// writes nothing and still counts; Finalize then reports the size needed, so
// a caller can allocate and build again. Failures:
//   TSK_LIMIT_EXCEEDED    (0x0bad0006) an operator or list opened 40 deep
//   TSK_BUFFER_TOO_SMALL  (0x0bad00db) sizes still counted
//   TSK_INCOMPLETE        (0x0bad0083) more elements than slots, or Finalize
//                                      with something open or nothing added
//   TSK_LIST_NOT_OPEN     (0x0bad0039) CloseList with no list innermost
//   TSK_UNKNOWN_OPERATOR  (0x0bad0105) an operator id outside 1..12, 15
//   TSK_BAD_PARAM         (0x0bad0007) an entry or the expression past
//                                      ZARN_EXPR_MAX_SIZE bytes
struct ZarnExprBuilderFrame {
  uint32_t size;       // bytes of the element so far
  uint16_t openSlots;  // elements still accepted
  uint16_t numElems;   // elements added
  uint32_t kind;       // 0 top level, an operator id, or 14
  uint8_t* header;     // the frame's header entry; null when not written
};

struct ZarnExprBuilder {
  uint8_t* buffer;  // null when only counting
  uint8_t* cursor;
  uint32_t written;
  uint32_t capacity;
  TSK_ReturnStatus status;
  uint32_t depth;  // 0 at the top level
  uint64_t total;  // bytes of the expression so far, written or only counted
  ZarnExprBuilderFrame frames[ZARN_EXPR_MAX_DEPTH + 1];
};

// Clears the builder; with a buffer and a capacity, zero-fills the buffer and
// writes into it. Status 0.
void ZarnExprBuilder_Init(ZarnExprBuilder* b, uint8_t* buffer, uint32_t capacity);
TSK_ReturnStatus ZarnExprBuilder_AddOperator(ZarnExprBuilder* b, uint32_t opId);
TSK_ReturnStatus ZarnExprBuilder_OpenList(ZarnExprBuilder* b);
TSK_ReturnStatus ZarnExprBuilder_CloseList(ZarnExprBuilder* b);
TSK_ReturnStatus ZarnExprBuilder_AddUint64(ZarnExprBuilder* b, uint64_t value);
TSK_ReturnStatus ZarnExprBuilder_AddInt64(ZarnExprBuilder* b, int64_t value);
TSK_ReturnStatus ZarnExprBuilder_AddUint32(ZarnExprBuilder* b, uint32_t value);
TSK_ReturnStatus ZarnExprBuilder_AddInt32(ZarnExprBuilder* b, int32_t value);
TSK_ReturnStatus ZarnExprBuilder_AddSymbol(ZarnExprBuilder* b, uint32_t symbol);
TSK_ReturnStatus ZarnExprBuilder_AddUUID(ZarnExprBuilder* b, const ZARNUUID* uuid);
// `length` excludes the NUL the builder appends (u32 field = length + 1).
// A missing string is passed as "" with length 0.
TSK_ReturnStatus ZarnExprBuilder_AddString(ZarnExprBuilder* b, const char* chars, uint32_t length);
TSK_ReturnStatus ZarnExprBuilder_AddUint8Array(ZarnExprBuilder* b, const uint8_t* bytes,
                                               uint32_t length);
TSK_ReturnStatus ZarnExprBuilder_AddUUIDArray(ZarnExprBuilder* b, const ZARNUUID* uuids,
                                              uint32_t count);
// `addr`: 4 bytes in network order, as held in memory.
TSK_ReturnStatus ZarnExprBuilder_AddIPv4Addr(ZarnExprBuilder* b, const uint8_t* addr);
// `addr`: 16 bytes in network order.
TSK_ReturnStatus ZarnExprBuilder_AddIPv6Addr(ZarnExprBuilder* b, const uint8_t* addr);
TSK_ReturnStatus ZarnExprBuilder_AddKeshPba(ZarnExprBuilder* b, uint64_t pba);
// On 0 or TSK_BUFFER_TOO_SMALL, *size is the expression's total size.
TSK_ReturnStatus ZarnExprBuilder_Finalize(ZarnExprBuilder* b, uint32_t* size);

// ---------------------------------------------------------------------------
// Tokenizer: the buffer as a stream of tokens, every entry checked as it is
// read. A list reads as ListBegin, its elements, ListEnd; an operator as
// ListBegin, Operator, its operands, ListEnd; then Eof. Failures are
// TSK_BAD_PARAM (malformed) and TSK_LIMIT_EXCEEDED (deeper than 40); with
// `reportErrors` set each is also reported through ZarnExprConv_LogError.

enum ZarnExprTokenType : uint32_t {
  TokenUnknown = 0,
  TokenEof = 1,
  TokenListBegin = 2,
  TokenListEnd = 3,
  TokenOperator = 4,
  TokenValue = 5,
  TokenMax = 6,
};
// "TokenEof" etc.; "TokenUnknown" for a type out of range.
const char* ZarnExprToken_TypeName(uint32_t type);

struct ZarnExprToken {
  uint32_t type;       // ZarnExprTokenType
  uint32_t opId;       // TokenOperator
  uint32_t valueType;  // TokenValue: ZarnExprValueType
  // TokenValue: 8 for types 1, 2, 14; 16 for 13; 4 for 3, 4, 5, 12; the u32
  // field for 6 to 9 (0 for a UUID; a string's length counts its NUL).
  uint32_t length;
  // TokenValue: types 1, 2 the value; 3, 4, 5, 12 the u32 field (zero-
  // extended; .i32 reads an i32); 6 to 9, 13, 14 `ptr` to the payload.
  union {
    uint64_t u64;
    int64_t i64;
    uint32_t u32;
    int32_t i32;
    const uint8_t* ptr;
  } value;
  // The entry the token comes from (the header entry for ListBegin and
  // Operator); null for Eof and ListEnd.
  const uint8_t* entry;
};

enum ZarnExprTokenizerStep : uint32_t {
  ZARN_EXPR_STEP_NONE = 0,
  ZARN_EXPR_STEP_NESTING = 1,
  ZARN_EXPR_STEP_OPERATOR = 2,
  ZARN_EXPR_STEP_VALUE = 3,
  ZARN_EXPR_STEP_END = 4,
};

struct ZarnExprTokenizer {
  const uint8_t* buffer;
  uint32_t length;
  uint32_t pos;                            // offset of the entry being read
  uint32_t reportErrors;                   // non-zero: failures go to ZarnExprConv_LogError
  uint32_t step;                           // ZarnExprTokenizerStep pending
  uint32_t numTokens;                      // tokens returned (and failures counted)
  int32_t level;                           // innermost open level, -1 when none
  int32_t remaining[ZARN_EXPR_MAX_DEPTH];  // elements still to come, per level
};

// Position 0, no step, no level, reporting off. Returns `t`.
ZarnExprTokenizer* ZarnExprTokenizer_Init(const uint8_t* buffer, uint32_t length,
                                          ZarnExprTokenizer* t);
TSK_ReturnStatus ZarnExprTokenizer_GetNextToken(ZarnExprTokenizer* t, ZarnExprToken* token);
// Elements still to come in the innermost open list or operator;
// TSK_BAD_PARAM when none is open.
TSK_ReturnStatus ZarnExprTokenizer_GetCurListLen(const ZarnExprTokenizer* t, uint32_t* count);
// Writes a parse-error report (the message, then the tokens before the
// failing one) into `text`; TSK_BAD_PARAM when the report's first line does
// not fit `textLen` with its terminator. Re-reads the buffer from the start.
TSK_ReturnStatus ZarnExprTokenizer_LogError(ZarnExprTokenizer* t, uint32_t expectedType,
                                            const char* message, char* text, uint32_t textLen);
// Tokenizing the whole buffer ends at Eof without a failure. A null buffer
// or length 0 warns "Zero length expression." and is false.
bool ZarnExprTokenizer_IsValidExpression(const uint8_t* buffer, uint32_t length);
// Reads tokens until one of value type `valueType`, Eof or a failure, and
// returns that status; with `rewind`, then restarts from the start (reporting
// off) and reads until the token count is back where it was.
TSK_ReturnStatus ZarnExprTokenizer_FindNextToken(ZarnExprTokenizer* t, bool rewind,
                                                 uint32_t valueType, ZarnExprToken* token);

// ---------------------------------------------------------------------------
// Scanner: works on entries directly. `entry` points at an entry header.

// Size of the one expression that starts at `buffer`. `length` 0 means not
// known (nothing bounded: the caller vouches for the buffer). TSK_BAD_PARAM
// for a null buffer, a length of 1 to 7 or a malformed entry.
TSK_ReturnStatus ZarnExprScanner_GetExprSize(const uint8_t* buffer, uint32_t length,
                                             uint32_t* size);
// GetExprSize succeeds and the size is exactly `length`.
bool ZarnExprScanner_IsValidExpr(const uint8_t* buffer, uint32_t length);
// The entry's size by its header alone (for type 10 with the nested element).
// Always 0.
TSK_ReturnStatus ZarnExprScanner_GetBasicSize(const uint8_t* entry, uint64_t* size);

// Single values. The requested type must be one the getter serves (else
// TSK_BAD_PARAM) and the entry's type one that matches it (else
// TSK_NOT_FOUND; the pointer forms then store null). Pointers point into the
// buffer and are as aligned as the buffer is (entries are 8-aligned in it).
// Requested 3, 4 or 5; entry 3, 4, 5 or 12: the u32 field.
TSK_ReturnStatus ZarnExprScanner_GetInt32Value(const uint8_t* entry, uint32_t type,
                                               uint32_t* value);
TSK_ReturnStatus ZarnExprScanner_GetInt32Ptr(const uint8_t* entry, uint32_t type,
                                             const uint32_t** ptr);
// Requested 1 or 2; entry 1 or 2: the 8-byte payload.
TSK_ReturnStatus ZarnExprScanner_GetInt64Value(const uint8_t* entry, uint32_t type,
                                               uint64_t* value);
TSK_ReturnStatus ZarnExprScanner_GetInt64Ptr(const uint8_t* entry, uint32_t type,
                                             const uint64_t** ptr);
// Requested and entry 14.
TSK_ReturnStatus ZarnExprScanner_GetKeshPbaValue(const uint8_t* entry, uint32_t type,
                                                 uint64_t* value);
// Requested 7, 8 or 9, and the entry of that same type: the payload and the
// u32 field (for 9 divided by 16, a count of UUIDs).
TSK_ReturnStatus ZarnExprScanner_GetUint8Ptr(const uint8_t* entry, uint32_t type, uint32_t* count,
                                             const uint8_t** ptr);
// Not offered: TSK_NOT_SUPPORTED (and nothing stored).
TSK_ReturnStatus ZarnExprScanner_NumElems(const uint8_t* entry, uint32_t* count);
TSK_ReturnStatus ZarnExprScanner_ElemAt(const uint8_t* entry, uint32_t index, const uint8_t** elem);
TSK_ReturnStatus ZarnExprScanner_ElemAtAsType(const uint8_t* entry, uint32_t index, uint32_t type,
                                              const uint8_t** elem);

// Reads consecutive entries, from byte `*offset` of `buffer` on, into the
// caller's variables by `format`; *offset moves past each entry read. Only
// an entry's value type byte is checked (a list header reads like its folded
// first value). Conversions, with the arguments each takes:
//   %b %d %a4   types 3,4,5,12  uint32_t*                     moves 8
//   %B %D %A4   types 3,4,5,12  const uint32_t**              moves 8
//   %l          types 1,2       uint64_t*                     moves 16
//   %L          types 1,2       const uint64_t**              moves 16
//   %P          type 14         uint64_t*                     moves 16
//   %u          type 6          ZARNUUID*                     moves 24
//   %a6         type 13         uint8_t* (16 bytes)           moves 24
//   %A6         type 13         const uint8_t**               moves 24
//   %s          type 7          uint32_t* (length with NUL), const char**
//   %p          type 8          uint32_t*, const uint8_t**
//   %U          type 9          uint32_t* (UUIDs), const ZARNUUID**
//   %E          kind 14         uint32_t* (elements), const uint8_t** (first
//                               element; null when empty); moves the list
//   %o1 %o2 %o3 operator of that arity and count: uint32_t* (id), then per
//               operand uint8_t* (value type), const uint8_t** (its entry)
// White space between conversions and characters other than conversion
// letters are skipped. A stray conversion letter, white space after "%", an
// unknown conversion or a value of another type gives TSK_BAD_PARAM, keeping
// what was stored and *offset at the entry that failed.
//
// Unbounded: the caller has checked the whole buffer (IsValidExpr) first.
TSK_ReturnStatus ZarnExprScanner_GetArgs(const uint8_t* buffer, uint32_t* offset,
                                         const char* format, ...);
// The same within `length` bytes of `buffer`: an entry or payload past it
// gives TSK_BAD_PARAM with *offset at that entry.
TSK_ReturnStatus ZarnExprScanner_GetArgsBounded(const uint8_t* buffer, uint32_t length,
                                                uint32_t* offset, const char* format, ...);
