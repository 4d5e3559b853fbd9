// The check of one volume snapshot's file-system tree, the snapshot current
// in the run's session: node stamps against the tree root's, the snapshot
// record's block count against the tree's extents (the one value repair
// corrects), then every record against maps of what the tree holds. When the
// run checks every volume, the data blocks of file extents are marked in the
// run's in-use map. One checker per snapshot, run once.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kolm/fsck/fsck.h"
#include "kolm/runtime/status.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/vol_snap_tree.h"

class KOLMPhysicalTxn;
struct KOLMBTreeStats;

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
  // One directory entry as the first pass found it.
  struct DirEnt {
    uint64_t dirId;
    uint64_t hashWord;
    uint64_t objId;
  };
  // One back pointer: its owner, its key's second word and its record.
  struct BackPtr {
    uint64_t objId;
    uint64_t keyWord;
    uint64_t dirId;
    uint64_t hashWord;
  };
  // One stored attribute entry.
  struct XattrEnt {
    uint64_t ownerId;
    uint64_t keyWord;
    uint64_t dataId;
  };

  // The engine's structure check of the current tree.
  TSK_ReturnStatus ValidateTree(KOLMPhysicalTxn* txn);
  // The stamps of the tree's nodes against its root's.
  void VerifyStamps(const KOLMBTreeStats& stats);
  // Marks (or counts) the blocks of one extent in the run's maps.
  void MarkExtentBlocks(const KOLMFileSysTreeKey& key, const KOLMFileSysTreeValExtent& extent,
                        uint64_t* owned, uint64_t* shared);
  // Entries, back pointers, link and object counts, attribute names and the
  // directories' reach from the root, over what the first pass collected.
  void VerifyNamespace(const KOLMVolSnapTreeValSnapInfo& info);
  void VerifyReach(const std::unordered_map<uint64_t, uint64_t>& namedBy);
  // "(objId,KEY_TYPE,word)" as the findings name a key.
  static std::string KeyText(uint64_t objId, uint8_t type, uint64_t word);
  std::string SnapText() const;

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

  // What the first pass keeps for the namespace checks.
  std::vector<DirEnt> dirEnts_;
  std::vector<BackPtr> backPtrs_;
  std::vector<XattrEnt> xattrEnts_;
  // Owner -> the lengths of its attribute names, each with its zero.
  std::unordered_map<uint64_t, uint64_t> xattrNames_;
};

}  // namespace KOLMFsckNS
