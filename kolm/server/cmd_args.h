// The arguments of one text command: the line split into tokens once, then
// read by name or position through the getters, each of which marks what it
// read as consumed. A handler that has read everything it understands asks
// KOLMHasExtraArgs whether anything was left, and then fails the command:
// the getters a handler calls are its whole syntax.
//
// Token 0 is the command word. A token after it is an option when it starts
// with '-' and is not a number ('-5' is positional, '-x' and '-5k' are
// options); flags are '-name', valued options '-name=value' with exactly one
// '='. Number values must be wholly unsigned decimal (with a unit where the
// getter takes one) and fit 64 bits; anything else stays unconsumed.
//
// A KOLMArgs belongs to one command on one fiber; the only shared state read
// is the server's alias map, under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMServer;
struct KOLMParam;

struct KOLMArgs {
  // Never empty strings.
  std::vector<std::string> tokens;
  // Indices (1 up to the last token) that no getter has consumed yet.
  std::set<uint64_t> unconsumed;

  // The first unconsumed '-name=value' token: true with its index and value.
  bool FindOpt(const std::string& name, uint64_t* index, std::string* value) const;
  // The n-th positional token after the command word (n from 0), counting
  // consumed ones too: true with its index.
  bool FindArg(uint64_t n, uint64_t* index) const;
};

// Whether the whole text is a base-10 number as strtol reads it (a sign and
// leading blanks allowed, nothing after the digits).
bool KOLMArgIsNumber(const std::string& text);

// Splits `line` (escape '\', separator ' ', quote '"'), drops tokens made of
// blanks only (" \n\r\t"), trims those blanks from both ends of the others,
// and marks every token but the command word unconsumed. A broken escape (a
// '\' before anything but '"', ' ', '\' or 'n', or at the end) is
// TSK_BAD_PARAM with `args` left empty; *error, when given, then holds the
// tokenizer's message.
TSK_ReturnStatus KOLMPrepareArgs(const std::string& line, KOLMArgs* args,
                                 std::string* error = nullptr);

// Flag '-name': true and the first such token consumed when there is one.
bool KOLMGetOpt(KOLMArgs* args, const std::string& name);
// Value of '-name=value' (consumed; may be empty), else `def`.
void KOLMGetOptStr(KOLMArgs* args, const std::string& name, const std::string& def,
                   std::string* out);
// Value of '-name=value' as an unsigned decimal: consumed only when it is
// one that fits 64 bits; an empty value is consumed and gives `def`; any
// other value stays unconsumed and gives `def`.
void KOLMGetOptUInt64(KOLMArgs* args, const std::string& name, uint64_t def, uint64_t* out);
// As KOLMGetOptUInt64 with a unit suffix (KOLMParseNumWithUnit); an empty
// value gives `def` and stays unconsumed.
void KOLMGetOptUInt64WithUnit(const KOLMParam& param, KOLMArgs* args, const std::string& name,
                              uint64_t def, uint64_t* out);
// Value of '-name=value' (consumed) as a UUID or, with a server, one of its
// aliases; an empty value or none gives `def` and TSK_OK. A bad value is
// TSK_BAD_PARAM.
TSK_ReturnStatus KOLMGetOptUUID(KOLMServer* server, KOLMArgs* args, const std::string& name,
                                const ZARNUUID& def, ZARNUUID* out);
TSK_ReturnStatus KOLMGetOptUUID(KOLMArgs* args, const std::string& name, const ZARNUUID& def,
                                ZARNUUID* out);

// The n-th positional token (consumed), else `def`.
void KOLMGetArgStr(KOLMArgs* args, uint64_t n, const std::string& def, std::string* out);
// The n-th positional token as an unsigned decimal that fits 64 bits
// (consumed), else `def`; a token that is not one stays unconsumed.
void KOLMGetArgUInt64(KOLMArgs* args, uint64_t n, uint64_t def, uint64_t* out);
// As KOLMGetArgUInt64 with a unit suffix.
void KOLMGetArgUInt64WithUnit(const KOLMParam& param, KOLMArgs* args, uint64_t n, uint64_t def,
                              uint64_t* out);
// The n-th positional token (consumed) as a UUID or an alias of the server;
// absent: `def` and TSK_OK; a bad one TSK_BAD_PARAM.
TSK_ReturnStatus KOLMGetArgUUID(KOLMServer* server, KOLMArgs* args, uint64_t n, const ZARNUUID& def,
                                ZARNUUID* out);
// As KOLMGetArgStr, consuming nothing.
void KOLMCopyArgStr(const KOLMArgs* args, uint64_t n, const std::string& def, std::string* out);

// Tokens, the command word included.
uint64_t KOLMGetArgSize(const KOLMArgs* args);
// Positional tokens after the command word, consumed or not.
uint64_t KOLMGetArgNonOptCount(const KOLMArgs* args);
// True when a token is left unconsumed; each such token is logged as a
// warning ("Extra argument: [i] = 'token'"). Consumes nothing.
bool KOLMHasExtraArgs(const KOLMArgs* args);

// Unsigned decimal digits and an optional unit, case-insensitive: s (512),
// k, m, g, t (KiB to TiB) or blk (the data block of `dataBlkShift`). False
// for anything else: no digits, a sign or blank, a value beyond 64 bits, an
// unknown unit, or a shift that would lose bits. *out is the plain number
// (0 when there is none or it overflows) unless the whole text converts.
bool KOLMParseNumWithUnit(uint64_t dataBlkShift, const std::string& text, uint64_t* out);

// An alias of the server (as given, then with ".root" added), else the
// 36-character 8-4-4-4-12 hexadecimal form of either case and nothing after
// it; TSK_BAD_PARAM (and *out untouched) for anything else. A null server
// reads the hexadecimal form only.
TSK_ReturnStatus KOLMParseUUIDOrAlias(KOLMServer* server, const std::string& text, ZARNUUID* out);
// The same with an alias map of its own (null: none).
TSK_ReturnStatus KOLMParseUUIDOrAlias(const std::map<std::string, ZARNUUID>* aliases,
                                      const std::string& text, ZARNUUID* out);
