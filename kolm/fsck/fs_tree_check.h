// The check of one volume snapshot's file-system tree, the snapshot current
// in the run's session: node stamps against the tree root's, the snapshot
// record's block count against the tree's extents (the one value repair
// corrects), then every record against maps of what the tree holds. When the
// run checks every volume, the data blocks of file extents are marked in the
// run's in-use map. One checker per snapshot, run once.
//
// The records are walked once, into parts in key order that keep what the
// maps take, what the record checks need of each record, and the findings of
// the walk; merged in order, they fill the maps and make those findings, and
// the record checks run over them once the maps are whole. With neither the
// session's nor the log's cache holding anything of the snapshot (what a run
// sees after its flush, with every writer shut out) the walk reads the
// committed tree directly, its leaves in shares on several managers, while
// the validator runs and after it; otherwise it reads the session's view.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kolm/fsck/fsck.h"
#include "kolm/fsck/id_map.h"
#include "kolm/runtime/status.h"
#include "kolm/trees/durable_map.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/vol_snap_tree.h"

class KOLMPhysicalTxn;

namespace KOLMFsckNS {

class TreeReadAhead;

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
  // Fills the maps (and the in-use map, when there is one) from the walk,
  // walking the session's view first when Run did not walk the tree, and
  // keeps what the record checks need.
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
  // Keeps the stream's text as a finding of the namespace checks and empties it.
  void Defer(std::ostringstream& stream);

 public:
 private:
  // One directory entry as the walk found it, in key order: by directory,
  // then hash word.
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
  // The fields of a stat record the checks read.
  struct StatFacts {
    uint64_t blocks = 0;
    uint64_t nlink = 0;
    uint32_t xattr = 0;
    uint8_t type = 0;
    uint64_t subdirs = 0;  // a directory's dev field
  };
  // What the record checks need of one record, in key order: a stat
  // (`word` its blocks), a back pointer (`word` its directory), a record
  // whose object has no stat (`word` the index of its finding's text), a
  // key of no known type (`word` the type); kNone: nothing after all.
  struct Later {
    enum Kind : uint8_t { kStat, kDirPtr, kNoStat, kBadType, kNone };
    Kind kind;
    uint8_t statType;
    uint64_t objId;
    uint64_t word;
  };
  // Node counts and stamps as the engine's statistics walk adds them up.
  struct NodeTally {
    uint64_t leaves = 0;
    uint64_t indexNodes = 0;
    uint64_t keys = 0;
    bool hasRoot = false;
    uint64_t rootStamp = 0;
    uint64_t minLeaf = UINT64_MAX, maxLeaf = 0;
    uint64_t minIndex = UINT64_MAX, maxIndex = 0;
    void Add(const KOLMTreeWalkNode& node);
    void AddIndex(uint64_t stamp);
    void Merge(const NodeTally& other);
    void Fill(KOLMBTreeStats* stats) const;
  };
  // What the walk of a run of records in key order finds, for the merge
  // that adds it to the maps and makes its findings, in that order.
  struct Part {
    std::vector<DirEnt> dirEnts;
    std::vector<uint8_t> dirPosix;  // per entry of dirEnts
    std::vector<BackPtr> backPtrs;
    std::vector<XattrEnt> xattrEnts;
    // Separately stored attributes (data object, owner, record) and the
    // name lengths per owner, in key order.
    std::vector<std::pair<uint64_t, std::pair<uint64_t, KOLMFileSysTreeValExtAttr>>> xattrs;
    std::vector<std::pair<uint64_t, uint64_t>> xattrNames;
    std::vector<uint64_t> accessCounts;
    std::vector<uint64_t> avObjects;
    SortedIdTable<StatFacts> stats;
    SortedIdTable<uint64_t> blocks;
    uint64_t totalBlks = 0;
    std::vector<Later> later;
    std::vector<std::string> laterTexts;
    // Findings and extents to mark, in record order.
    struct Event {
      bool extent;
      uint32_t index;
    };
    std::vector<Event> events;
    std::vector<std::string> findings;
    std::vector<std::pair<KOLMFileSysTreeKey, KOLMFileSysTreeValExtent>> extents;
    // The records before the part's first stat, whose object's stat may be
    // the part's before: their kNoStat entries of `later`, by index.
    std::vector<size_t> unsure;
    NodeTally nodes;
    TSK_ReturnStatus status = TSK_OK;
    // Decode targets reused from record to record.
    KOLMFileSysTreeValDir dirScratch;
    KOLMFileSysTreeValExtAttr xattrScratch;
    KOLMFileSysTreeValEmbedded embeddedScratch;
  };
  class PartVisitor;
  class WalkAhead;

  // The engine's structure check of the current tree.
  TSK_ReturnStatus ValidateTree(KOLMPhysicalTxn* txn);
  // What the stamp check reads of the statistics, by a walk of a tree the
  // validator passed.
  TSK_ReturnStatus TreeStats(KOLMPhysicalTxn* txn, KOLMBTreeStats* stats);
  // The stamps of the tree's nodes against its root's.
  void VerifyStamps(const KOLMBTreeStats& stats);
  // Whether the session's and the log's caches hold nothing of the current
  // snapshot, so that its tree is all there is of it.
  bool CachesHoldNothing() const;
  // Builds dirEntMap, namedBy_ and byObject_ once the walk is done.
  void IndexDirEnts();
  // The blocks counted for an object (null when none), and an addition.
  const uint64_t* FindBlocks(uint64_t objId) const;
  void AddBlocks(uint64_t objId, uint64_t blocks);
  // The walk of the committed tree a validator passed, into parts_ (its
  // leaves on several managers at once when `leaves` are all of them, in
  // key order, as far as their helpers did not walk them already), and its
  // statistics.
  TSK_ReturnStatus WalkTree(KOLMPhysicalTxn* txn, const TreeReadAhead& leaves,
                            KOLMBTreeStats* stats);
  // The walk of the session's stacked view of the tree, into parts_.
  TSK_ReturnStatus WalkView();
  // The walk's work on one record: `bytes` holds its value, `size` bytes of
  // it its own (the decoders read no further).
  void Take(Part* part, const KOLMFileSysTreeKey& key, const uint8_t* bytes, uint32_t size);
  // ValidateAndInsertDirEnt for the walk.
  void KeepDirEnt(Part* part, const KOLMFileSysTreeValDir& entry);
  // An entry's name is valid and its key carries the name's hash: else a
  // finding of the part.
  static void CheckEntryName(Part* part, uint64_t dirId, uint64_t word, const std::string& name);
  // Adds a part to the maps (but its entries) and makes its findings.
  void Merge(Part* part);
  // The checks of every record against the maps, over what the walk kept.
  TSK_ReturnStatus VerifyRecords();
  // Marks (or counts) the blocks of one extent in the run's maps.
  void MarkExtentBlocks(const KOLMFileSysTreeKey& key, const KOLMFileSysTreeValExtent& extent,
                        uint64_t* owned, uint64_t* shared);
  // Entries, back pointers, link and object counts, attribute names and the
  // directories' reach from the root, over what the walk collected; their
  // findings are kept in namespaceFindings_ (Defer), in order.
  void VerifyNamespace(const KOLMVolSnapTreeValSnapInfo& info);
  // `dirTarget`: per entry of dirEnts_, whether it names a directory.
  void VerifyReach(const std::vector<bool>& dirTarget);
  // The entries of one directory: [begin, end) of dirEnts_.
  struct DirRange {
    uint64_t dirId = 0;
    size_t begin = 0;
    size_t end = 0;
  };
  // The index in dirEnts_ of the entry at (dir, hash word), or its size;
  // *range the directory's entries, kept from the call before.
  size_t FindDirEnt(uint64_t dirId, uint64_t hashWord, DirRange* range) const;
  // "(objId,KEY_TYPE,word)" as the findings name a key.
  static std::string KeyText(uint64_t objId, uint8_t type, uint64_t word);
  std::string SnapText() const;

  CheckContext* const context_;
  Params* const params_;
  KOLMLogical::Session* const session_;

  // Object id -> the POSIX type of the first entry naming it, built once
  // the walk is done.
  SortedIdTable<uint8_t> dirEntMap;
  // In key order, as the walk meets them.
  SortedIdTable<StatFacts> statMap;
  std::unordered_map<uint64_t, std::pair<uint64_t, KOLMFileSysTreeValExtAttr>> xattrMap;
  // In key order; AdjustNumBlkMap's additions for ids it lacks in
  // numBlkAdded_.
  SortedIdTable<uint64_t> numBlkMap;
  IdMap<uint64_t> numBlkAdded_;
  std::unordered_set<uint64_t> accessCountSet;
  std::unordered_set<uint64_t> avMetadataSet;
  uint64_t totalBlks = 0;

  // What the walk keeps for the namespace checks; dirEnts_ in key order.
  std::vector<DirEnt> dirEnts_;
  std::vector<BackPtr> backPtrs_;
  std::vector<XattrEnt> xattrEnts_;
  // Owner -> the lengths of its attribute names, each with its zero.
  std::unordered_map<uint64_t, uint64_t> xattrNames_;
  // Per entry of dirEnts_: its POSIX type.
  std::vector<uint8_t> dirPosix_;
  // The entries kept before the walk's (the root's, ValidateAndInsertDirEnt's
  // in the order given): the object and the entry's POSIX type.
  std::vector<std::pair<uint64_t, uint8_t>> dirEntsKept_;
  // Built with dirEntMap: object -> the entries naming it, and the indices
  // of dirEnts_ by the object each names.
  SortedIdTable<uint64_t> namedBy_;
  std::vector<std::pair<uint64_t, uint32_t>> byObject_;
  std::vector<std::string> namespaceFindings_;
  // Directory -> [begin, end) of its entries in dirEnts_.
  IdMap<std::pair<uint32_t, uint32_t>> dirRanges_;

  // The walk's parts in key order: PopulateMaps merges them, keeping what
  // the record checks read; whether it marks extents, and the totals it logs.
  std::vector<std::unique_ptr<Part>> parts_;
  bool walked_ = false;
  bool mark_ = false;
  // Of a snapshot being deleted: where its deletion has come (zero: none).
  KOLMFileSysTreeKey deleteReached_;
  uint64_t owned_ = 0;
  uint64_t shared_ = 0;
};

}  // namespace KOLMFsckNS
