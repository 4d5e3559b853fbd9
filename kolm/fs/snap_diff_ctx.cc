/*
 * Converts a snapshot-diff context to and from text and derives the object ids of synthetic files.
 * Parsing a name splits it at '^', reads the resume object, then the optional type and hash, then
 * the two snapshot ids, and checks their order last. The ids are either decimal numbers or names
 * looked up through an installed resolver, which is the only state shared between calls. Fields
 * are stored as they are parsed, so a context is meaningful only after the parser returns true.
 */
#include "kolm/fs/snap_diff_ctx.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/fs/strict_number.h"
#include "kolm/logical/logical_context.h"
#include "kolm/platform/log.h"
#include "kolm/trees/file_sys_tree.h"

// Handle text, 90 characters:
//
//   offset  width  field
//   0       36     volume UUID text
//   36      1      '~'
//   37      16     snapshot word: snapId1 << 32 | snapId2
//   53      1      '~'
//   54      16     startObjid
//   70      1      '~'
//   71      2      extraInfoType
//   73      1      '~'
//   74      16     hash (0 unless the type is 5 or 6)
//
// The first 70 characters are the global id {volume, snapshot word, object}.

namespace {

// Null until a resolver is installed; until then parsing by snapshot name fails, while numeric
// parsing does not need it.
std::atomic<KOLMSnapDiffNameResolver> gNameResolver{nullptr};

// Each snapshot id fills one half of the handle's snapshot word.
constexpr uint64_t kSnapIdLimit = uint64_t{1} << 32;

// A null server yields an empty string, so the "%s" in the log lines has a valid pointer.
const char* NameOf(const KOLMLogicalContext* server) {
  return server != nullptr ? server->GetName() : "";
}

bool ValidType(uint64_t type) {
  return type == 0 || type == KEY_DIR_PTR || type == KEY_ACCESS_COUNT;
}

// Returns false in every case, so that a parser can log and refuse in one statement.
bool NotADiffFile(const KOLMLogicalContext* server, const char* name) {
  Log("SNAPDIFF: %s: '%s' is not a diff file.\n", NameOf(server), name);
  return false;
}

// A snapshot id of the handle's snapshot word.
bool ParseSnapIdField(std::string_view text, uint64_t* id) {
  uint64_t v = 0;
  // 4294967295 is the largest id accepted; 4294967296 would need a 33rd bit. On failure `*id`
  // keeps its old value.
  if (!KOLMParseDecimalUint64(text, &v) || v >= kSnapIdLimit) {
    return false;
  }
  *id = v;
  return true;
}

}  // namespace

void KOLMSetSnapDiffNameResolver(KOLMSnapDiffNameResolver fn) {
  // The release store pairs with the acquire load in KOLMParseDiffArgs: a thread that sees the
  // pointer also sees what the installer wrote before it.
  gNameResolver.store(fn, std::memory_order_release);
}

void KOLMSnapDiffCtx::GenerateDiffFileName(char* buffer, size_t size) const {
  if (size == 0) {
    return;
  }
  snprintf(buffer, size, "%" PRIu64 "^%" PRIu64 "^%" PRIu64 "^%u^%" PRIu64, snapId1, snapId2,
           startObjid, static_cast<unsigned>(extraInfoType), hash);
}

std::string KOLMSnapDiffCtx::ToString(const ZARNUUID& volume) const {
  char buffer[kHandleLength + 1];
  KOLMUUIDUnparse(volume, buffer);
  // Ids 3 and 7 give 0000000300000007. Both must be below 2^32, or the second would spill into the
  // first one's half.
  const uint64_t snapWord = snapId1 << 32 | snapId2;
  const uint64_t h = (extraInfoType == KEY_DIR_PTR || extraInfoType == KEY_ACCESS_COUNT) ? hash : 0;
  // Printing starts over the byte after the UUID text. The remaining 54 characters and the
  // terminator exactly fill the 91-byte buffer.
  snprintf(buffer + KOLMUUIDTextLength, sizeof(buffer) - KOLMUUIDTextLength,
           "~%016" PRIx64 "~%016" PRIx64 "~%02x~%016" PRIx64, snapWord, startObjid,
           static_cast<unsigned>(extraInfoType), h);
  return std::string(buffer, kHandleLength);
}

// The type and hash are left as they were, and a generated name includes them.
void KOLMSnapDiffCtx::ParseDiffInfoFromGlobalId(const KOLMGlobalId& id, char* name, size_t size) {
  snapId1 = id.snapId >> 32;
  snapId2 = id.snapId & (kSnapIdLimit - 1);
  startObjid = id.objId & ~KOLM_SYNTHETIC_OBJ_BIT;
  if (name != nullptr) {
    GenerateDiffFileName(name, size);
  }
}

bool KOLMSnapDiffCtx::ParseExtraInfo(KOLMLogicalContext* server, const char* input,
                                     const char* typeText, const char* hashText) {
  uint64_t type = 0;
  if (!KOLMParseHexUint64Field(typeText, &type)) {
    Log("SNAPDIFF: %s: Failed to parse snapshot diff param, input: %s'\n", NameOf(server), input);
    return false;
  }
  // The whole value is checked before it goes into the byte, so that 105
  // is not taken for 5.
  if (!ValidType(type)) {
    Log("SNAPDIFF: %s: Invalid type value in snapshot diff param, input: %s'\n", NameOf(server),
        input);
    return false;
  }
  extraInfoType = static_cast<uint8_t>(type);
  if (type != 0) {
    if (!KOLMParseHexUint64Field(hashText, &hash)) {
      Log("SNAPDIFF: %s: Failed to parse hash from snapshot diff param, input: %s'\n",
          NameOf(server), input);
      return false;
    }
    return true;
  }
  // Type 0 has no hash: its text is not read.
  if (hash != 0) {
    Log("SNAPDIFF: %s: Invalid snapshot diff param. Hash value must be 0, when type is 0. "
        "input: %s'\n",
        NameOf(server), input);
    return false;
  }
  return true;
}

bool KOLMParseDiffArgs(KOLMLogicalContext* server, const ZARNUUID& volume, const char* name,
                       KOLMSnapDiffCtx* ctx, bool numeric) {
  const std::vector<std::string_view> fields = KOLMSplitFields(name, '^');
  // "3^7^300" has three fields and passes; four fields are refused, since type and hash come only
  // as a pair.
  if ((fields.size() != 3 && fields.size() != 5) || fields[0].empty() || fields[1].empty() ||
      fields[2].empty()) {
    return NotADiffFile(server, name);
  }
  if (!KOLMParseDecimalUint64(fields[2], &ctx->startObjid)) {
    return NotADiffFile(server, name);
  }
  if (fields.size() == 5) {
    // The views point into `name` and end without a terminator, so copies are made for the
    // C-string parameters.
    const std::string typeText(fields[3]);
    const std::string hashText(fields[4]);
    if (!ctx->ParseExtraInfo(server, name, typeText.c_str(), hashText.c_str())) {
      return false;
    }
  }

  const std::string first(fields[0]);
  const std::string second(fields[1]);
  if (numeric) {
    if (!ParseSnapIdField(fields[0], &ctx->snapId1) ||
        !ParseSnapIdField(fields[1], &ctx->snapId2)) {
      return NotADiffFile(server, name);
    }
  } else {
    // Loaded once, so both names go through the same resolver even if another is installed
    // meanwhile.
    const KOLMSnapDiffNameResolver resolve = gNameResolver.load(std::memory_order_acquire);
    uint64_t* const ids[2] = {&ctx->snapId1, &ctx->snapId2};
    const std::string* const texts[2] = {&first, &second};
    for (int i = 0; i < 2; i++) {
      uint64_t id = 0;
      if (resolve == nullptr || resolve(server, volume, texts[i]->c_str(), &id) != TSK_OK) {
        Log("SNAPDIFF: %s: snapshot '%s' does not exist.\n", NameOf(server), texts[i]->c_str());
        return false;
      }
      // Resolved ids must fit the handle's halves just as decimal ones do.
      if (id >= kSnapIdLimit) {
        return NotADiffFile(server, name);
      }
      *ids[i] = id;
    }
  }

  // Equal ids are refused as well.
  if (!(ctx->snapId1 < ctx->snapId2)) {
    Log("SNAPDIFF: %s: For snapshot diff, the first snapshot id should be smaller than the second "
        "snapshot id. Input snapshot ids are %s:%" PRIu64 ", %s:%" PRIu64 "\n",
        NameOf(server), numeric ? "" : first.c_str(), ctx->snapId1, numeric ? "" : second.c_str(),
        ctx->snapId2);
    return false;
  }
  return true;
}

uint64_t ConstructSyntheticFileObjId(const char* name, size_t length) {
  // A 55-bit hash shifted by 4 leaves at most 51 bits, so it cannot reach bit 60, which
  // ParseDiffInfoFromGlobalId clears again.
  return (KOLM_GetHashForName(name, length) >> 4) | KOLM_SYNTHETIC_OBJ_BIT;
}
