// The text command arguments: splitting a line, the getters and the number
// and UUID converters they share.
#include "kolm/server/cmd_args.h"

#include <boost/tokenizer.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "kolm/fs/strict_number.h"
#include "kolm/platform/log.h"
#include "kolm/server/server.h"
#include "kolm/storage/param.h"

namespace {

// The space is listed too, because a quoted token can begin or end with one.
constexpr const char* kBlanks = " \n\r\t";

bool IsOptionToken(const std::string& token) {
  // A lone "-" counts as an option, since strtol finds no digits in it.
  return !token.empty() && token[0] == '-' && !KOLMArgIsNumber(token);
}

}  // namespace

bool KOLMArgIsNumber(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno to ERANGE on overflow, which must not leak to the caller. The overflow
  // itself doesn't matter here: all digits are still read, so a number too long for 64 bits counts
  // as a number.
  const int savedErrno = errno;
  (void)strtol(begin, &end, 10);
  errno = savedErrno;
  // strtol stops at an embedded NUL: such a token is not wholly a number.
  return end != begin && static_cast<size_t>(end - begin) == text.size();
}

bool KOLMArgs::FindOpt(const std::string& name, uint64_t* index, std::string* value) const {
  // Consumed tokens are skipped, so repeated options come out in turn: with "-a=1 -a=2", a getter
  // that consumes the first leaves the second for the next call. The lookup itself consumes
  // nothing; that is left to the getter, which may first check the value.
  for (uint64_t i = 1; i < tokens.size(); i++) {
    const std::string& token = tokens[i];
    if (!IsOptionToken(token) || unconsumed.count(i) == 0) {
      continue;
    }
    const size_t eq = token.find('=');
    // A token such as "-a=b=c" matches no name here and KOLMGetOpt passes over it as well, so it
    // stays unconsumed and KOLMHasExtraArgs reports it.
    if (eq == std::string::npos || token.find('=', eq + 1) != std::string::npos) {
      continue;
    }
    // For "-size=4k", `eq` is 5 and the four characters from index 1 give "size".
    if (std::string_view(token).substr(1, eq - 1) != name) {
      continue;
    }
    *index = i;
    *value = token.substr(eq + 1);
    return true;
  }
  return false;
}

bool KOLMArgs::FindArg(uint64_t n, uint64_t* index) const {
  uint64_t seen = 0;
  for (uint64_t i = 1; i < tokens.size(); i++) {
    // Options don't count, but consumed positional tokens do, so a position means the same
    // whatever was read before. In "cp -f a b", n = 1 gives index 3.
    if (IsOptionToken(tokens[i])) {
      continue;
    }
    if (seen == n) {
      *index = i;
      return true;
    }
    seen++;
  }
  return false;
}

TSK_ReturnStatus KOLMPrepareArgs(const std::string& line, KOLMArgs* args, std::string* error) {
  args->tokens.clear();
  args->unconsumed.clear();
  // Tokens are gathered here first, because the tokenizer can throw midway and `args` must then
  // still be empty.
  std::vector<std::string> split;
  try {
    boost::escaped_list_separator<char> sep('\\', ' ', '"');
    boost::tokenizer<boost::escaped_list_separator<char>> tokenizer(line, sep);
    for (const std::string& token : tokenizer) {
      split.push_back(token);
    }
  } catch (const boost::escaped_list_error& e) {
    if (error != nullptr) {
      *error = e.what();
    }
    return TSK_BAD_PARAM;
  }
  for (const std::string& token : split) {
    const size_t first = token.find_first_not_of(kBlanks);
    // Also drops empty tokens: two spaces in a row make the tokenizer yield one between them.
    if (first == std::string::npos) {
      continue;
    }
    const size_t last = token.find_last_not_of(kBlanks);
    // Only the ends are trimmed; a quoted " a b " becomes "a b".
    args->tokens.push_back(token.substr(first, last - first + 1));
  }
  // Indices are assigned after blank tokens are dropped, so they match positions in `tokens`.
  for (uint64_t i = 1; i < args->tokens.size(); i++) {
    args->unconsumed.insert(i);
  }
  return TSK_OK;
}

bool KOLMGetOpt(KOLMArgs* args, const std::string& name) {
  for (uint64_t i = 1; i < args->tokens.size(); i++) {
    const std::string& token = args->tokens[i];
    if (args->unconsumed.count(i) == 0 || !IsOptionToken(token) ||
        token.find('=') != std::string::npos) {
      continue;
    }
    if (std::string_view(token).substr(1) == name) {
      // Only one token is consumed per call, so a flag given twice leaves its second copy to be
      // reported as extra.
      args->unconsumed.erase(i);
      return true;
    }
  }
  return false;
}

void KOLMGetOptStr(KOLMArgs* args, const std::string& name, const std::string& def,
                   std::string* out) {
  uint64_t index = 0;
  std::string value;
  if (!args->FindOpt(name, &index, &value)) {
    *out = def;
    return;
  }
  args->unconsumed.erase(index);
  *out = value;
}

void KOLMGetOptUInt64(KOLMArgs* args, const std::string& name, uint64_t def, uint64_t* out) {
  *out = def;
  uint64_t index = 0;
  std::string value;
  if (!args->FindOpt(name, &index, &value)) {
    return;
  }
  if (value.empty()) {
    args->unconsumed.erase(index);
    return;
  }
  uint64_t number = 0;
  // The getter has no status to return. A bad value such as "-n=12x" yields the default and is
  // left unconsumed, which is how KOLMHasExtraArgs lets the command fail.
  if (KOLMParseDecimalUint64(value, &number)) {
    args->unconsumed.erase(index);
    *out = number;
  }
}

void KOLMGetOptUInt64WithUnit(const KOLMParam& param, KOLMArgs* args, const std::string& name,
                              uint64_t def, uint64_t* out) {
  *out = def;
  uint64_t index = 0;
  std::string value;
  if (!args->FindOpt(name, &index, &value) || value.empty()) {
    return;
  }
  // A separate local is needed because KOLMParseNumWithUnit writes its output even when it fails:
  // "12q" would otherwise replace the default with 12.
  uint64_t number = 0;
  if (KOLMParseNumWithUnit(param.dataBlkShift, value, &number)) {
    args->unconsumed.erase(index);
    *out = number;
  }
}

static TSK_ReturnStatus GetOptUUID(KOLMServer* server, KOLMArgs* args, const std::string& name,
                                   const ZARNUUID& def, ZARNUUID* out) {
  std::string value;
  // The option is consumed before its value is checked, so a bad UUID shows up in the returned
  // status and not as an extra argument.
  KOLMGetOptStr(args, name, "", &value);
  if (value.empty()) {
    *out = def;
    return TSK_OK;
  }
  return KOLMParseUUIDOrAlias(server, value, out);
}

TSK_ReturnStatus KOLMGetOptUUID(KOLMServer* server, KOLMArgs* args, const std::string& name,
                                const ZARNUUID& def, ZARNUUID* out) {
  return GetOptUUID(server, args, name, def, out);
}

TSK_ReturnStatus KOLMGetOptUUID(KOLMArgs* args, const std::string& name, const ZARNUUID& def,
                                ZARNUUID* out) {
  // Without a server there are no aliases, so only the hexadecimal form is accepted.
  return GetOptUUID(nullptr, args, name, def, out);
}

void KOLMGetArgStr(KOLMArgs* args, uint64_t n, const std::string& def, std::string* out) {
  uint64_t index = 0;
  if (!args->FindArg(n, &index)) {
    *out = def;
    return;
  }
  // FindArg ignores consumption, so reading the same position again returns the same token and
  // this erase then does nothing.
  args->unconsumed.erase(index);
  *out = args->tokens[index];
}

void KOLMGetArgUInt64(KOLMArgs* args, uint64_t n, uint64_t def, uint64_t* out) {
  *out = def;
  uint64_t index = 0;
  if (!args->FindArg(n, &index)) {
    return;
  }
  uint64_t number = 0;
  // A token like "-5" does hold a position, but it is not an unsigned decimal, so it stays
  // unconsumed and the default stands.
  if (KOLMParseDecimalUint64(args->tokens[index], &number)) {
    args->unconsumed.erase(index);
    *out = number;
  }
}

void KOLMGetArgUInt64WithUnit(const KOLMParam& param, KOLMArgs* args, uint64_t n, uint64_t def,
                              uint64_t* out) {
  *out = def;
  uint64_t index = 0;
  if (!args->FindArg(n, &index)) {
    return;
  }
  uint64_t number = 0;
  if (KOLMParseNumWithUnit(param.dataBlkShift, args->tokens[index], &number)) {
    args->unconsumed.erase(index);
    *out = number;
  }
}

TSK_ReturnStatus KOLMGetArgUUID(KOLMServer* server, KOLMArgs* args, uint64_t n, const ZARNUUID& def,
                                ZARNUUID* out) {
  uint64_t index = 0;
  if (!args->FindArg(n, &index)) {
    *out = def;
    return TSK_OK;
  }
  // Consumed before parsing, as for the option form: a bad token is reported through the status.
  args->unconsumed.erase(index);
  return KOLMParseUUIDOrAlias(server, args->tokens[index], out);
}

void KOLMCopyArgStr(const KOLMArgs* args, uint64_t n, const std::string& def, std::string* out) {
  uint64_t index = 0;
  *out = args->FindArg(n, &index) ? args->tokens[index] : def;
}

uint64_t KOLMGetArgSize(const KOLMArgs* args) { return args->tokens.size(); }

uint64_t KOLMGetArgNonOptCount(const KOLMArgs* args) {
  uint64_t count = 0;
  for (uint64_t i = 1; i < args->tokens.size(); i++) {
    if (!IsOptionToken(args->tokens[i])) {
      count++;
    }
  }
  return count;
}

bool KOLMHasExtraArgs(const KOLMArgs* args) {
  // The set is ordered, so the warnings follow the order of the command line.
  for (const uint64_t index : args->unconsumed) {
    Warning("Extra argument: [%lu] = '%s'\n", index,
            index < args->tokens.size() ? args->tokens[index].c_str() : "");
  }
  return !args->unconsumed.empty();
}

bool KOLMParseNumWithUnit(uint64_t dataBlkShift, const std::string& text, uint64_t* out) {
  size_t digits = 0;
  // Scanning the digits by hand rules out a leading sign or blank, which leaves `digits` at 0.
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    digits++;
  }
  uint64_t number = 0;
  const bool haveNumber =
      digits > 0 && KOLMParseDecimalUint64(std::string_view(text).substr(0, digits), &number);
  *out = haveNumber ? number : 0;
  if (!haveNumber) {
    return false;
  }
  std::string unit = text.substr(digits);
  if (unit.empty()) {
    return true;
  }
  for (char& c : unit) {
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  uint64_t shift = 0;
  if (unit == "s") {
    shift = 9;
  } else if (unit == "k") {
    shift = 10;
  } else if (unit == "m") {
    shift = 20;
  } else if (unit == "g") {
    shift = 30;
  } else if (unit == "t") {
    shift = 40;
  } else if (unit == "blk") {
    // With a dataBlkShift of 12, "3blk" is 3 << 12 = 12288.
    shift = dataBlkShift;
  } else {
    return false;
  }
  // Shifting a 64-bit value by 64 is undefined, so a shift of 64 or more is refused and a shift of
  // 0 skips the test of the high bits. For "16777216t", 2^24 >> 24 is 1, so a bit would be lost
  // and the text is rejected; "16777215t" still fits.
  if (shift >= 64 || (shift > 0 && (number >> (64 - shift)) != 0)) {
    return false;
  }
  *out = number << shift;
  return true;
}

TSK_ReturnStatus KOLMParseUUIDOrAlias(const std::map<std::string, ZARNUUID>* aliases,
                                      const std::string& text, ZARNUUID* out) {
  if (aliases != nullptr) {
    // Aliases come first, so one spelled like a UUID hides that UUID. The name as given wins over
    // the one with ".root", and both lookups are case-sensitive, unlike the hexadecimal form.
    auto it = aliases->find(text);
    if (it == aliases->end()) {
      it = aliases->find(text + ".root");
    }
    if (it != aliases->end()) {
      *out = it->second;
      return TSK_OK;
    }
  }
  if (text.size() != KOLMUUIDTextLength) {
    return TSK_BAD_PARAM;
  }
  // KOLMUUIDFromString takes lower-case digits only, so a lowered copy is parsed.
  std::string lower = text;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Parsed into a local because a failed parse zeroes its output, while *out must stay untouched.
  ZARNUUID uuid;
  if (KOLMUUIDFromString(lower, &uuid) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  *out = uuid;
  return TSK_OK;
}

TSK_ReturnStatus KOLMParseUUIDOrAlias(KOLMServer* server, const std::string& text, ZARNUUID* out) {
  if (server == nullptr) {
    // The cast picks the map overload; a bare nullptr would fit both overloads and be ambiguous.
    return KOLMParseUUIDOrAlias(static_cast<const std::map<std::string, ZARNUUID>*>(nullptr), text,
                                out);
  }
  TSK_ReturnStatus status = TSK_BAD_PARAM;
  // Lookup and copy into *out both happen inside the callback, so no reference into the alias map
  // outlives it.
  server->WithVolAliases([&](KOLMFSContext::VolAliasMap& aliases, uint64_t&) {
    status = KOLMParseUUIDOrAlias(&aliases, text, out);
  });
  return status;
}
