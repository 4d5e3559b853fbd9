// The text form of binary expressions (zarn_expr.h), both ways. One text per
// binary form, so text -> binary -> text and binary -> text -> binary are
// exact for what the builder writes:
//
//   u32 7        i32 -7i       u64 7ul        i64 -7l       symbol #7
//   Kesh PBA pba:7             UUID {00112233-4455-6677-8899-aabbccddeeff}
//   UUID array [{...} {...}] ([] when empty)
//   string "..." (escapes \" \\ \n \t \xHH; no NUL)   bytes x"0a1b" (x"" empty)
//   ip4:192.0.2.1   ip6:2001:db8::1   list (a b)   empty list ()
//   operator @<id>(operands), e.g. @3(1 2)
//
// Printed text separates elements by one space and is lower-case. Reading
// also takes any run of spaces, tabs, CR and newlines between elements and
// upper-case hex digits. A policy reads like
//   (("hostFailuresToTolerate" 1) ("proportionalCapacity" (0 100)))
// Conversion failures are logged with the byte offset of the text at which
// they were found. Reentrant; only the callback forms allocate.
#pragma once

#include <cstdint>
#include <string>

#include "kolm/policy/zarn_expr.h"
#include "kolm/runtime/status.h"

// Size of the scratch buffer that BinToTextCB's get-buffer function hands out.
constexpr uint32_t ZARN_EXPR_CONV_PIECE_SIZE = 2048;

// Where and why a text did not convert.
struct ZarnExprConvError {
  uint64_t offset;    // byte offset in the text
  char message[128];  // what was wrong there
};

// Converts `textLen` bytes of text into the expression in `buffer`, whose
// capacity is *length on entry and the expression's size on return; with the
// buffer too small (or null) TSK_BUFFER_TOO_SMALL and *length the size
// needed. Syntax errors are TSK_BAD_PARAM (logged "at offset N"); nesting
// deeper than 40 is TSK_LIMIT_EXCEEDED; `error`, when given, gets the offset
// and the message of any failure but TSK_BUFFER_TOO_SMALL.
TSK_ReturnStatus ZarnExprConv_TextToBin(const char* text, uint64_t textLen, uint8_t* buffer,
                                        uint32_t* length, ZarnExprConvError* error = nullptr);

// Hands out the next piece of text: *piece and *pieceLen; *pieceLen 0 at the
// end. A failure ends the conversion with that status.
using ZarnExprConvReadFn = TSK_ReturnStatus (*)(void* ctx, const char** piece, uint32_t* pieceLen);
// TextToBin over the text that `read` hands out piece by piece.
TSK_ReturnStatus ZarnExprConv_TextToBinCB(ZarnExprConvReadFn read, void* ctx, uint8_t* buffer,
                                          uint32_t* length);

// Hands out a scratch buffer of ZARN_EXPR_CONV_PIECE_SIZE bytes (null fails
// the conversion with TSK_NO_MEMORY).
using ZarnExprConvGetBufferFn = char* (*)(void* ctx);
// Takes the `len` bytes written at the start of the last buffer handed out.
using ZarnExprConvWriteFn = TSK_ReturnStatus (*)(void* ctx, const char* bytes, uint32_t len);
// Writes the text of the expression through `getBuffer` and `write`, in pieces
// of at most ZARN_EXPR_CONV_PIECE_SIZE bytes (no terminator). `format` must be
// 1 (the text form) and `flags` 0; TSK_BAD_PARAM otherwise or for an
// expression the tokenizer refuses (whose error is logged).
TSK_ReturnStatus ZarnExprConv_BinToTextCB(const uint8_t* expr, uint32_t length, uint32_t format,
                                          ZarnExprConvGetBufferFn getBuffer,
                                          ZarnExprConvWriteFn write, uint32_t flags, void* ctx);
// The same into a string (replaced).
TSK_ReturnStatus ZarnExprConv_BinToText(const uint8_t* expr, uint32_t length, std::string* text);

// Prints one token at `out`, which has `room` bytes, after a token of type
// `prevType` (TokenUnknown at the start), and returns the position after it;
// null when it does not fit. No terminator is written. A ListBegin prints
// nothing until the token after it shows whether a list or an operator opens.
char* ZarnExprConv_PrintToken(char* out, uint32_t room, uint32_t prevType,
                              const ZarnExprToken* token);

// The tokenizer's error reporter: logs the message with the failing entry's
// offset and, when `expectedType` is a token type, the type expected.
void ZarnExprConv_LogError(const ZarnExprTokenizer* t, uint32_t expectedType, const char* message);
