// Pieces the text command handlers share: the byte-by-byte form of UUIDs in
// their messages, the terminal colours that mark values, and the volume and
// snapshot that a trio of options names; name lookups and the working
// volume of an argument-less command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/volume/archive.h"

class KOLMServer;
class VolHandle;
struct KOLMArgs;
struct P9ObjectAttr;

// Sixteen "%02hhx" bytes in 8-4-4-4-12 groups, with KOLM_CMD_UUID_ARGS of a
// KOLMCmdUUIDBytes.
#define KOLM_CMD_UUID_FMT                                                                    \
  "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx" \
  "%02hhx%02hhx"
#define KOLM_CMD_UUID_ARGS(u)                                                               \
  (u).b[0], (u).b[1], (u).b[2], (u).b[3], (u).b[4], (u).b[5], (u).b[6], (u).b[7], (u).b[8], \
      (u).b[9], (u).b[10], (u).b[11], (u).b[12], (u).b[13], (u).b[14], (u).b[15]

// The UUID's bytes in memory order.
struct KOLMCmdUUIDBytes {
  explicit KOLMCmdUUIDBytes(const ZARNUUID& uuid) { std::memcpy(b, uuid.words, sizeof b); }
  unsigned char b[16];
};

constexpr const char* kKOLMCmdGreen = "\033[32m";
constexpr const char* kKOLMCmdYellow = "\033[33m";
constexpr const char* kKOLMCmdNormal = "\033[0m";

// Reads -<prefix>Vol (a volume name), -<prefix>Snap (a snapshot id) and
// -<prefix>VolSnap (an attach name, which wins): *key from the attach name,
// or from the named volume and the id; neither TSK_BAD_PARAM with the line
// naming the three options. A volume not found is its status.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMGetOptVolSnap(KOLMServer* server, KOLMArgs* args, FILE* out,
                                   const std::string& prefix, KOLMSnapshotCacheKey* key);

// The extent table of the working directory's file `name` ("Logical",
// "Physical", "NumBlks" and the dirty, shared and pre-allocated flags per
// extent, then the totals); *blocks, when given, receives the file's block
// count from its attributes. REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMPrintFileExtInfo(KOLMServer* server, FILE* out, const std::string& name,
                                      uint64_t* blocks = nullptr);

// In a daemon, a local file a command names must lie under the server's
// work directory once its symbolic links and dot components are resolved
// (else a line naming it and TSK_BAD_PARAM); a tool takes any path.
TSK_ReturnStatus KOLMCheckLocalPath(KOLMServer* server, FILE* out, const std::string& path);

// The object id of `name` in directory `dir`, looked up without a tag.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMCmdLookupName(VolHandle& vh, uint64_t dir, const std::string& name,
                                   uint64_t* objId);

// Requires the object `objId`, the working directory's `name`, to be a
// plain file: *attr and *inode from its attributes. Attributes not read log
// "File %s does not exist" (their status); another type logs "%s is not a
// file nor a symlink" (TSK_BAD_PARAM). REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMCmdRequirePlainFile(VolHandle& vh, FILE* out, const std::string& name,
                                         uint64_t objId, P9ObjectAttr* attr, uint64_t* inode);

// The two positional names of a command (source and target, or target and
// link): TSK_BAD_PARAM when either is missing or more arguments follow.
TSK_ReturnStatus KOLMCmdTwoNames(KOLMArgs* args, std::string* first, std::string* second);

// The working volume's handle for a command that takes no arguments: extra
// arguments are TSK_BAD_PARAM, and no working volume is as CmdWorkingHandle
// has it.
TSK_ReturnStatus KOLMCmdWorkingHandleNoArgs(KOLMServer* server, FILE* out, KOLMArgs* args,
                                            VolHandle* vh);
