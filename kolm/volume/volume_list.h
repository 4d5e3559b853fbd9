// The pieces of the catalogue's listings and dumps that stand on their own:
// the escaping of names in the listing and the key text of the file-system
// tree dump. Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "kolm/trees/file_sys_tree.h"

namespace kolmvol {

// `name` with every control byte (below 0x20, and 0x7f) and every backslash
// written as \xHH, two lower-case hex digits; other bytes as they are.
std::string EscapeListName(const std::string& name);

// "KEY_STAT" .. "KEY_AV_METADATA" for key types 1 to 7, else
// "unknown KOLMFileSysKeyType".
const char* FSKeyTypeName(uint8_t type);

// "(<object id>,<type name>,<second word>)": the second word of a directory
// entry, attribute or back-pointer key as "0x<name hash in hex>" immediately
// followed by its collision index in decimal (hash 0x1f, index 2: "0x1f2"),
// of any other key as one decimal number.
std::string FSKeyText(const KOLMFileSysTreeKey& key);

}  // namespace kolmvol
