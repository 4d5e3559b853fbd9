// The check of one volume snapshot's file-system tree, the snapshot current
// in the run's session: node stamps against the snapshot id, the snapshot
// record's block count against the tree's extents (the one value repair
// corrects), then every record against maps of what the tree holds. When the
// run checks every volume, the data blocks of file extents are marked in the
// run's in-use map. One checker per snapshot, run once.
#pragma once

#include <cstdint>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kolm/fsck/fsck.h"
#include "kolm/runtime/status.h"
#include "kolm/trees/file_sys_tree.h"

namespace KOLMFsckNS {

class FSTreeCheck {
 public:
  explicit FSTreeCheck(CheckContext* context);
  ~FSTreeCheck() = default;
  FSTreeCheck(const FSTreeCheck&) = delete;
  FSTreeCheck& operator=(const FSTreeCheck&) = delete;

  // The whole check of the current snapshot. Findings make the parameters'
  // status TSK_FAILURE and leave the result alone; a non-OK result means the
  // check stopped.
  TSK_ReturnStatus Run();
  // The first pass: fills the maps (and the in-use map, when there is one).
  TSK_ReturnStatus PopulateMaps();
  // Adds each separately stored attribute's blocks to its owner's count.
  void AdjustNumBlkMap();
  // Keeps the first entry naming each object; an invalid POSIX type is
  // printed and the entry left out. Always TSK_OK.
  TSK_ReturnStatus ValidateAndInsertDirEnt(const KOLMFileSysTreeValDir& entry);
  // Whether a stat's object type agrees with an entry's POSIX type.
  static bool VerifyType(uint8_t statType, uint8_t posixType);
  // Records the stream's text as a replace-style finding and empties it.
  void HandleErrMsg(std::ostringstream& stream);

 private:
  CheckContext* const context_;
  Params* const params_;
  KOLMLogical::Session* const session_;

  std::unordered_map<uint64_t, KOLMFileSysTreeValDir> dirEntMap;
  std::unordered_map<uint64_t, KOLMFileSysTreeValStat> statMap;
  std::unordered_map<uint64_t, std::pair<uint64_t, KOLMFileSysTreeValExtAttr>> xattrMap;
  std::unordered_map<uint64_t, uint64_t> numBlkMap;
  std::unordered_set<uint64_t> accessCountSet;
  std::unordered_set<uint64_t> avMetadataSet;
  uint64_t totalBlks = 0;
};

}  // namespace KOLMFsckNS
