// The names of the synthetic extended attributes and the pure half of the
// attribute walk: which kind of value a name asks for, and the numbers its
// argument carries. Needs no session; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "kolm/runtime/status.h"

// Prefixes; the rest of the name is the argument.
constexpr std::string_view KOLM_XATTR_SNAPDIFF_STREAM_PREFIX = "user.DosStream.snapdiff.";
constexpr std::string_view KOLM_XATTR_SNAPDIFF_HANDLE_PREFIX = "trusted.snapdiff.handle.";
constexpr std::string_view KOLM_XATTR_SNAPDIFF_INODE_PREFIX = "trusted.snapdiff.inode.";
constexpr std::string_view KOLM_XATTR_SNAPDIFF_DATA_PREFIX = "trusted.snapdiff.data.";
constexpr std::string_view KOLM_XATTR_READDIRPLUS_PREFIX = "trusted.posix.readdirplus.";

// Sizes the walk reports.
constexpr uint64_t KOLM_XATTR_SNAPDIFF_STREAM_SIZE = 65536;
constexpr uint64_t KOLM_XATTR_SNAPDIFF_INODE_SIZE = 16;
constexpr uint64_t KOLM_XATTR_READDIRPLUS_MIN_SIZE = 1024;
constexpr uint64_t KOLM_XATTR_READDIRPLUS_MAX_SIZE = 65536;

// In the order the walk tests them.
enum class KOLMXattrNameKind : uint8_t {
  kNameList,        // the empty name
  kGlobalId,        // kolmSynXattrGlobalIdName
  kSnapDiffStream,  // stream prefix + diff-file name [":" suffix]
  kSnapDiffHandle,  // handle prefix + diff-file name [":" suffix]
  kSnapDiffInode,   // inode prefix + handle
  kSnapDiffData,    // data prefix + decimal count + "." + handle
  kReadDirPlus,     // read-dir-plus prefix + cookie ["." size]
  kDirNameFirst,    // kolmSynXattrDirNameFirst
  kStored,          // any other name
};

struct KOLMXattrName {
  KOLMXattrNameKind kind = KOLMXattrNameKind::kStored;
  // The argument of a prefixed name: the diff-file name or handle to hand to
  // the snapshot-difference parsers (for the data prefix: the handle after
  // the count). Points into the name.
  std::string_view arg;
  // Read-dir-plus and data only: TSK_BAD_PARAM when the numbers are malformed
  // (the other fields are then not to be used).
  TSK_ReturnStatus numbers = TSK_OK;
  uint64_t cookie = 0;  // read-dir-plus
  uint64_t count = 0;   // data: the count as written
  // Read-dir-plus: the size clamped to [1024, 65536], 65536 when absent;
  // data: the count, at most 65536.
  uint64_t size = 0;
};

// Classifies a whole name (the walk passes its C string without the NUL).
KOLMXattrName KOLMClassifyXattrName(std::string_view name);
