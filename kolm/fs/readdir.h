// One reply buffer of a directory read from a cookie, in the plain format
// (fixed 278-byte slots under an 8-byte header) or the plus format (entries
// with their attributes). "." and ".." are synthesised, ".kolm" is hidden,
// "default" and snapshot names can be.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "kolm/runtime/status.h"

class KOLMFSContext;

namespace KOLMLogical {
class Session;
}

// Plain format: slot size, the bytes each entry counts, entries per reply.
constexpr uint32_t KOLM_READDIR_SLOT_SIZE = 278;
constexpr uint32_t KOLM_READDIR_SLOT_STRIDE = 280;
constexpr uint32_t KOLM_READDIR_MAX_ENTRIES = 128;
constexpr uint32_t KOLM_READDIR_HEADER_SIZE = 8;
// Plus format: room an entry needs beyond its name.
constexpr uint32_t KOLM_READDIR_PLUS_ENTRY_ROOM = 160;

struct KOLMReadDirReply {
  uint32_t capacity = 0;
  uint32_t used = 0;
  bool plus = false;
  bool stopped = false;  // the next entry did not fit
  uint8_t* buffer = nullptr;
};

// `snapIds`: when given, only names of the volume's snapshots not in the set.
TSK_ReturnStatus KOLMReadDir(KOLMLogical::Session* session, uint64_t dirId, uint64_t cookie,
                             KOLMFSContext* server, KOLMReadDirReply* reply, bool hideDefault,
                             const std::set<uint64_t>* snapIds);
TSK_ReturnStatus KOLMReadDirFillEntry(KOLMLogical::Session* session, KOLMFSContext* server,
                                      uint64_t objId, uint64_t cookie, const std::string& name,
                                      KOLMReadDirReply* reply);
