// KOLMSnapDiffCtx: one read of the difference between two snapshots of a
// volume, and its three text forms: the diff-file name clients walk to or
// pass to a command, the 90-character handle the synthetic attributes report
// and accept, and the synthetic object that names a diff file. The parsers
// log each refusal with its "SNAPDIFF: " line. Plain value; not synchronised.
// It lives beside the synthetic attributes that parse it; the differ and the
// volume handle use it from the layers above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kolm/runtime/global_id.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMLogicalContext;
class VolHandle;

struct KOLMSnapDiffCtx {
  // Length of the handle text, without its terminator.
  static constexpr size_t kHandleLength = 90;
  // Buffer size of a generated diff-file name.
  static constexpr size_t kNameBufferSize = 256;

  uint64_t snapId1 = 0;
  uint64_t snapId2 = 0;
  uint64_t startObjid = 0;
  uint8_t extraInfoType = 0;  // 0, KEY_DIR_PTR (5) or KEY_ACCESS_COUNT (6)
  uint64_t hash = 0;

  // "%lu^%lu^%lu^%u^%lu", cut to `size`.
  void GenerateDiffFileName(char* buffer, size_t size) const;
  // The volume's UUID text, then "~%016lx~%016lx~%02x~%016lx".
  std::string ToString(const ZARNUUID& volume) const;
  // Snapshot ids from the two halves of the snapshot word, the resume object
  // from the object id without bit 60; writes the generated name when
  // `name` is given.
  void ParseDiffInfoFromGlobalId(const KOLMGlobalId& id, char* name, size_t size);
  // The hexadecimal type and hash fields; `input` is the whole text, for
  // the log lines.
  bool ParseExtraInfo(KOLMLogicalContext* server, const char* input, const char* typeText,
                      const char* hashText);
  // The inode of the synthetic diff object as 16 hexadecimal digits, in a
  // session at snapId1 under the handle's snapshot lock. Defined by the
  // volume layer, which owns the handle.
  TSK_ReturnStatus InodeString(KOLMLogicalContext* server, const VolHandle& handle,
                               std::string* out) const;
};

// Parses a diff-file name of three or five '^' fields into `ctx`. With
// `numeric` the snapshot fields are decimal ids; otherwise snapshot names of
// the volume, resolved through the management volume.
bool KOLMParseDiffArgs(KOLMLogicalContext* server, const ZARNUUID& volume, const char* name,
                       KOLMSnapDiffCtx* ctx, bool numeric);

// Name mode's lookup of a snapshot name of the volume, installed by the
// management volume (null: none, and every name is unknown). Thread-safe.
using KOLMSnapDiffNameResolver = TSK_ReturnStatus (*)(KOLMLogicalContext* server,
                                                      const ZARNUUID& volume, const char* name,
                                                      uint64_t* snapId);
void KOLMSetSnapDiffNameResolver(KOLMSnapDiffNameResolver fn);

// The object id of a synthetic file named `name`: its 55-bit name hash
// shifted right by 4, with bit 60 set.
constexpr uint64_t KOLM_SYNTHETIC_OBJ_BIT = uint64_t{1} << 60;
uint64_t ConstructSyntheticFileObjId(const char* name, size_t length);
