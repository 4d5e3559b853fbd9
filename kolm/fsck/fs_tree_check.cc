#include "kolm/fsck/fs_tree_check.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <optional>

#include "kolm/btree/btree_glue.h"
#include "kolm/btree/vxt.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/node.h"
#include "kolm/fsck/tree_read_ahead.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/durable_map.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/volume/vol_context.h"

namespace KOLMFsckNS {

namespace {

// A job run beside the caller: by a fiber on the next manager when it gets to
// it first, else by the caller at Finish.
class Beside {
 public:
  explicit Beside(std::function<void()> job) : state_(std::make_shared<State>()) {
    state_->job = std::move(job);
    const unsigned managers = KOLMFiber_GetIOManagers();
    if (KOLMFiber_OnFiber() && managers > 1 && KOLMFiber_GetManagerIndex() < managers) {
      KOLMFiber_CreateOn(
          static_cast<int>((KOLMFiber_GetManagerIndex() + 1) % managers),
          [state = state_] {
            if (!state->taken.exchange(true)) {
              state->job();
              state->done.Post();
            }
          },
          "fsck-beside", true);
    }
  }
  // Waits for a fiber that took the job; else the job does not run.
  ~Beside() {
    if (!finished_ && state_->taken.exchange(true)) {
      state_->done.Wait();
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Runs the job here unless a fiber took it, and waits for it.
  void Finish() {
    finished_ = true;
    if (!state_->taken.exchange(true)) {
      state_->job();
    } else {
      state_->done.Wait();
    }
  }

 private:
  struct State {
    std::function<void()> job;
    std::atomic<bool> taken{false};
    KOLMBaton done;
  };
  std::shared_ptr<State> state_;
  bool finished_ = false;
};

// Back pointers below which their entries are found on one manager, and
// parts below which their records are checked on one.
constexpr uint64_t kBackPtrsPerSlice = 4096;
constexpr uint64_t kPartsPerSlice = 8;

// Whether an entry of this POSIX type names its object for the checks.
bool NamesObject(uint8_t posix) {
  switch (posix) {
    case KOLM_DT_FIFO:
    case KOLM_DT_CHR:
    case KOLM_DT_DIR:
    case KOLM_DT_BLK:
    case KOLM_DT_REG:
    case KOLM_DT_LNK:
    case KOLM_DT_SOCK:
      return true;
    default:
      return false;
  }
}

std::string InvalidPosixText(uint8_t posix) {
  return "ERROR: Invalid posix type found - " + std::to_string(static_cast<unsigned>(posix));
}

std::string Hex(uint64_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

// Whether a record named `name` may be stored under `hash`: its name's by the
// hash in use, or by SipHash itself, for records made before a hash override
// was installed; with `caseSlot` (an entry of a case-insensitive directory,
// never an attribute) also the case-insensitive part alone.
bool NameHashFits(const std::string& name, uint64_t hash, bool caseSlot = true) {
  const char* n = name.data();
  const size_t len = name.size();
  if (hash == KOLM_GetHashForName(n, len) ||
      (caseSlot && hash == KOLMNameHashCI(n, len) << KOLM_NAME_HASH_EXACT_BITS)) {
    return true;
  }
  std::string norm(len, '\0');
  KOLMNormaliseName(n, len, norm.data());
  const uint64_t ci = KOLM_GetHashForNameInt(norm.data(), len, KOLM_NAME_HASH_CI_BITS)
                      << KOLM_NAME_HASH_EXACT_BITS;
  return (caseSlot && hash == ci) ||
         hash == (ci | KOLM_GetHashForNameInt(n, len, KOLM_NAME_HASH_EXACT_BITS));
}

// Both ends of a scan over every key of the tree.
void FullRange(KOLMFileSysTreeKey* first, KOLMFileSysTreeKey* last) {
  *first = KOLMFileSysTreeKey{};
  for (uint8_t& b : last->bytes) {
    b = 0xff;
  }
}

}  // namespace

FSTreeCheck::FSTreeCheck(CheckContext* context)
    : context_(context), params_(context->params), session_(context->session) {}

std::string FSTreeCheck::KeyText(uint64_t objId, uint8_t type, uint64_t word) {
  return KOLMFileSysKeyText(KOLMFileSysTreeKey::Make(objId, type, word));
}

std::string FSTreeCheck::SnapText() const {
  return "snap(" + KOLMUUIDToString(session_->curVolume) + ":" +
         std::to_string(session_->curSnapId) + ")";
}

bool FSTreeCheck::VerifyType(uint8_t statType, uint8_t posixType) {
  switch (statType) {
    case KOLM_OBJ_FILE:
      return posixType == KOLM_DT_REG;
    case KOLM_OBJ_DIR:
      return posixType == KOLM_DT_DIR;
    case KOLM_OBJ_SYMLINK:
      return posixType == KOLM_DT_LNK;
    case KOLM_OBJ_DEVNODE:
      return posixType == KOLM_DT_FIFO || posixType == KOLM_DT_CHR || posixType == KOLM_DT_BLK ||
             posixType == KOLM_DT_SOCK;
    default:
      return false;
  }
}

void FSTreeCheck::HandleErrMsg(std::ostringstream& stream) {
  ReplaceFinding(params_, stream.str());
  stream.str("");
  stream.clear();
}

void FSTreeCheck::Defer(std::ostringstream& stream) {
  namespaceFindings_.push_back(stream.str());
  stream.str("");
  stream.clear();
}

TSK_ReturnStatus FSTreeCheck::ValidateAndInsertDirEnt(const KOLMFileSysTreeValDir& entry) {
  if (NamesObject(entry.posix)) {
    dirEntsKept_.emplace_back(entry.objId, entry.posix);
  } else if (entry.posix != KOLM_DT_UNKNOWN) {
    // Left out of the map, so the object's stat may also be reported as
    // unnamed; the entry itself is a finding of its own.
    ReplaceFinding(params_, InvalidPosixText(entry.posix));
  }
  return TSK_OK;
}

void FSTreeCheck::KeepDirEnt(Part* part, const KOLMFileSysTreeValDir& entry) {
  part->dirPosix.push_back(entry.posix);
  if (!NamesObject(entry.posix) && entry.posix != KOLM_DT_UNKNOWN) {
    part->events.push_back({false, static_cast<uint32_t>(part->findings.size())});
    part->findings.push_back(InvalidPosixText(entry.posix));
  }
}

void FSTreeCheck::CheckEntryName(Part* part, uint64_t dirId, uint64_t word,
                                 const std::string& name) {
  std::ostringstream os;
  if (!KOLMIsValidName(name.data(), name.size())) {
    os << "ERROR: dirent" << KeyText(dirId, KEY_DIRENT, word) << " name of " << name.size()
       << " bytes, actual=invalid, expected=a valid name";
  } else if (word < 2) {
    // Hash 0 with index 0 or 1 is no entry's.
    os << "ERROR: dirent" << KeyText(dirId, KEY_DIRENT, word) << " hash word, actual=" << word
       << ", expected=2 or more";
  } else if (!NameHashFits(name, KOLMNameHashOf(word))) {
    os << "ERROR: dirent" << KeyText(dirId, KEY_DIRENT, word)
       << " name hash, actual=" << Hex(KOLMNameHashOf(word))
       << ", expected=" << Hex(KOLM_GetHashForName(name.data(), name.size()));
  } else {
    return;
  }
  part->events.push_back({false, static_cast<uint32_t>(part->findings.size())});
  part->findings.push_back(os.str());
}

void FSTreeCheck::NodeTally::Add(const KOLMTreeWalkNode& node) {
  if (node.root && node.leaf && node.used == 0) {
    return;  // an empty tree: the statistics walk counts nothing
  }
  if (node.root) {
    hasRoot = true;
    rootStamp = node.stamp;
  }
  if (node.leaf) {
    leaves++;
    keys += static_cast<uint64_t>(node.used);
    minLeaf = std::min(minLeaf, node.stamp);
    maxLeaf = std::max(maxLeaf, node.stamp);
  } else {
    AddIndex(node.stamp);
  }
}

void FSTreeCheck::NodeTally::AddIndex(uint64_t stamp) {
  indexNodes++;
  minIndex = std::min(minIndex, stamp);
  maxIndex = std::max(maxIndex, stamp);
}

void FSTreeCheck::NodeTally::Merge(const NodeTally& other) {
  leaves += other.leaves;
  indexNodes += other.indexNodes;
  keys += other.keys;
  if (other.hasRoot) {
    hasRoot = true;
    rootStamp = other.rootStamp;
  }
  minLeaf = std::min(minLeaf, other.minLeaf);
  maxLeaf = std::max(maxLeaf, other.maxLeaf);
  minIndex = std::min(minIndex, other.minIndex);
  maxIndex = std::max(maxIndex, other.maxIndex);
}

void FSTreeCheck::NodeTally::Fill(KOLMBTreeStats* stats) const {
  *stats = KOLMBTreeStats{};
  stats->numNodes = static_cast<uint32_t>(leaves + indexNodes);
  stats->leafNodes = static_cast<uint32_t>(leaves);
  stats->indexNodes = static_cast<uint32_t>(indexNodes);
  stats->keys = keys;
  stats->rootStamp = rootStamp;
  stats->intPagesMinSid = indexNodes > 0 ? minIndex : 0;
  stats->intPagesMaxSid = maxIndex;
  stats->leafPageMinSid = leaves > 0 ? minLeaf : 0;
  stats->leafPageMaxSid = maxLeaf;
}

// Hands the records of a walk to one part and its nodes to the part's tally.
class FSTreeCheck::PartVisitor : public KOLMTreeWalkVisitor {
 public:
  PartVisitor(FSTreeCheck* check, Part* part) : check_(check), part_(part) {
    KOLMFileSysTreeKey first;
    FullRange(&first, &last_);
  }
  void Node(const KOLMTreeWalkNode& node) override { part_->nodes.Add(node); }
  // Every record of the tree but one at the largest key, which a scan of
  // all keys leaves out (its range ends there).
  void Record(const void* key, const void* rcrd, uint32_t size) override {
    KOLMFileSysTreeKey k;
    memcpy(k.bytes, key, sizeof k.bytes);
    if (!(k == last_)) {
      check_->Take(part_, k, static_cast<const uint8_t*>(rcrd), size);
    }
  }

 private:
  FSTreeCheck* const check_;
  Part* const part_;
  KOLMFileSysTreeKey last_;
};

// The walk of the leaves the read-ahead's helpers hand over, each share into
// its own part.
class FSTreeCheck::WalkAhead : public TreeReadAhead::Walker {
 public:
  explicit WalkAhead(FSTreeCheck* check) : check_(check) {}
  void Root(uint64_t stamp) override { rootStamp_ = stamp; }
  void Shares(uint64_t count) override {
    check_->parts_.clear();
    for (uint64_t s = 0; s < count; s++) {
      check_->parts_.push_back(std::make_unique<Part>());
    }
  }
  bool Walk(uint64_t share, uint64_t block) override {
    Part* part = check_->parts_[share].get();
    PartVisitor visitor(check_, part);
    part->status = check_->session_->curTree->WalkLeafChecked(nullptr, block, rootStamp_, &visitor);
    return part->status == TSK_OK;
  }

 private:
  FSTreeCheck* const check_;
  uint64_t rootStamp_ = 0;
};

TSK_ReturnStatus FSTreeCheck::TreeStats(KOLMPhysicalTxn* txn, KOLMBTreeStats* stats) {
  class Tally : public KOLMTreeWalkVisitor {
   public:
    void Node(const KOLMTreeWalkNode& node) override { tally.Add(node); }
    void Record(const void*, const void*, uint32_t) override {}
    NodeTally tally;
  };
  Tally visitor;
  const TSK_ReturnStatus status = session_->curTree->WalkChecked(txn, &visitor, false);
  if (status == TSK_OK) {
    visitor.tally.Fill(stats);
  }
  return status;
}

TSK_ReturnStatus FSTreeCheck::ValidateTree(KOLMPhysicalTxn* txn) {
  KOLMFileSysTree* tree = session_->curTree.get();
  KOLMBtreeAccessCtx ctx(tree->chunk(), txn, 0);
  const TSK_ReturnStatus status = ctx.HandleError(oc_vxt_op_validate_b(ctx.wu(), tree->state()));
  if (status != TSK_OK) {
    std::ostringstream os;
    os << "ERROR: fs tree of " << SnapText() << " at block " << tree->rootBlock()
       << " is not valid, actual=" << TSK_ReturnStatusToString(status) << ", expected=TSK_OK";
    HandleErrMsg(os);
  }
  return status;
}

void FSTreeCheck::VerifyStamps(const KOLMBTreeStats& stats) {
  // Stamps are the trees' own, not snapshot ids: a node a tree writes takes
  // its root's stamp and a clone's root is stamped above its source's, so no
  // node of a healthy tree is stamped above its root, which is the reference
  // (the root's own line stays for the text; it cannot fire).
  const uint64_t ref = stats.rootStamp;
  const std::string uuid = KOLMUUIDToString(session_->curVolume);
  Log("FSTreeCheck: Btree Snap stats for volUUID~snapId: %s~%" PRIu64 " rootPageSid:%" PRIu64
      " intPagesMinSid:%" PRIu64 " intPagesMaxSid:%" PRIu64 " leafPageMinSid:%" PRIu64
      " leafPageMaxSid:%" PRIu64 " maxSnapId:%" PRIu64 "\n",
      uuid.c_str(), session_->curSnapId, stats.rootStamp, stats.intPagesMinSid,
      stats.intPagesMaxSid, stats.leafPageMinSid, stats.leafPageMaxSid, ref);
  const struct {
    const char* what;
    uint64_t stamp;
    bool present;
  } kinds[] = {
      {"snapshot Id of root:", stats.rootStamp, true},
      {"snapshot Id of intPage:", stats.intPagesMaxSid, stats.indexNodes != 0},
      {"snapshot Id of leafPage:", stats.leafPageMaxSid, stats.leafNodes != 0},
  };
  for (const auto& k : kinds) {
    if (k.present && k.stamp > ref) {
      std::ostringstream os;
      os << "ERROR: " << k.what << k.stamp << " "
         << " does not match largest snapId:" << ref << ", actual=" << k.stamp
         << ", expected=" << ref << "\n";
      AppendFinding(params_, os.str());
    }
  }
}

TSK_ReturnStatus FSTreeCheck::Run() {
  KOLMVolContext* server = params_->server;
  const ZARNUUID volume = session_->curVolume;
  const uint64_t snapId = session_->curSnapId;
  const std::string uuid = KOLMUUIDToString(volume);
  Log("FSTreeCheck: Verifying FS Tree for volUUID~snapId: %s~%" PRIu64 "\n", uuid.c_str(), snapId);
  if (params_->out != nullptr) {
    *params_->out << "Verifying snap   " << uuid << "~" << snapId << " ...\n";
  }
  if (session_->curTree == nullptr || !session_->curTree->opened()) {
    return TSK_INVALID_STATE;
  }
  {
    // A snapshot being deleted holds no block below the key its deletion
    // reached: those went back already (or to the trees that keep them).
    deleteReached_ = KOLMFileSysTreeKey{};
    KOLMVolSnapTreeValSnapInfo pending;
    if (KOLMVolSnapTreeNS::VolSnapView(session_).LookupSnapshot(volume, snapId, &pending) ==
            TSK_OK &&
        pending.state == KOLMVolSnapTreeValSnapInfo::kStateDeletePending) {
      deleteReached_ = KOLMFileSysTreeKey::Make(
          pending.deleteReached[0] & KOLMFileSysTreeKey::kMaxObjId,
          static_cast<uint8_t>(pending.deleteReached[0] >> 60), pending.deleteReached[1]);
    }
  }

  // The structure check and the statistics, in the driver's physical
  // transaction when there is one. A tree the engine finds damaged is one
  // finding; its records are not walked.
  bool valid = false;
  KOLMBTreeStats stats;
  TSK_ReturnStatus status = TSK_OK;
  {
    KOLMPhysicalTxn* txn = server->GetFiberLocalPtxn();
    std::optional<KOLMPhysicalTxn> own;
    if (txn == nullptr) {
      own.emplace(server, false, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn), true);
      txn = &*own;
    }
    // The validator reads the nodes one by one; the leaves are read ahead
    // on the other managers meanwhile and, when the tree is all there is of
    // the snapshot, walked too, for what the walk finds to count once the
    // validator passed the tree (and be dropped otherwise).
    const bool direct = CachesHoldNothing();
    if (context_->verifiedBlocks == nullptr) {
      context_->verifiedBlocks = std::make_shared<VerifiedBlocks>();
    }
    WalkAhead walker(this);
    TreeReadAhead readAhead(session_->curTree.get(), context_->verifiedBlocks.get());
    readAhead.Start(direct ? &walker : nullptr);
    valid = ValidateTree(txn) == TSK_OK;
    readAhead.Finish();
    // A tree the validator passed is read again without its pages being
    // checked again: when it is all there is of the snapshot, the records
    // are walked now (what the walk finds is kept for PopulateMaps), else
    // only the nodes; the engine's statistics walk of a damaged one.
    if (!valid) {
      parts_.clear();
      status = session_->curTree->GetStats(txn, stats);
    } else if (direct) {
      status = WalkTree(txn, readAhead, &stats);
      walked_ = true;
    } else {
      status = TreeStats(txn, &stats);
    }
    if (own.has_value()) {
      own->Commit(false);
    }
  }
  if (status != TSK_OK) {
    return valid ? status : TSK_OK;
  }
  if (!(volume == server->GetMgmtVolUUID())) {
    VerifyStamps(stats);
  }
  if (!valid) {
    return TSK_OK;
  }

  status = PopulateMaps();
  if (status != TSK_OK) {
    return status;
  }

  KOLMVolSnapTreeNS::VolSnapView view(session_);
  KOLMVolSnapTreeValSnapInfo info;
  status = view.LookupSnapshot(volume, snapId, &info);
  if (status != TSK_OK) {
    return status;
  }
  const int64_t expected = static_cast<int64_t>(totalBlks);
  if (params_->needsFix && info.numBlks != expected) {
    Log("FSTreeCheck: %s: snap(%lu).numBlks is corrupted, actual=%ld, expected=%ld, fixing\n",
        server->GetName(), static_cast<unsigned long>(snapId), static_cast<long>(info.numBlks),
        static_cast<long>(expected));
    // A rewritten record's counters are added to the stored ones.
    KOLMVolSnapTreeValSnapInfo delta = info;
    delta.numBlks = expected - info.numBlks;
    delta.numObjs = 0;
    delta.sharedBlks = 0;
    status = view.UpdateSnapshot(delta, false);
    if (status != TSK_OK) {
      Log("FSTreeCheck: %s: error fixing snap(%ld).numBlks: %s\n", server->GetName(),
          static_cast<long>(snapId), TSK_ReturnStatusToString(status));
      return status;
    }
    status = view.LookupSnapshot(volume, snapId, &info);
    if (status != TSK_OK) {
      return status;
    }
    if (info.numBlks == expected) {
      ++context_->repairs;
      if (context_->stopAfterRepair) {
        return TSK_INTERRUPTED;
      }
    }
  }
  std::ostringstream os;
  if (info.numBlks != expected) {
    os << "ERROR: snap(" << uuid << ":" << snapId << ").numBlks is corrupted"
       << ", actual=" << info.numBlks << ", expected=" << expected;
    HandleErrMsg(os);
  }
  // The shared count is set when the tree is cloned and not kept up after;
  // only its sign is known.
  if (static_cast<int64_t>(info.sharedBlks) < 0) {
    os << "ERROR: snap(" << uuid << ":" << snapId << ").numSharedBlks is corrupted"
       << ", actual=" << static_cast<int64_t>(info.sharedBlks) << ", expected=0 or more";
    HandleErrMsg(os);
  }

  // The namespace checks read only what the record checks leave alone: they
  // run beside them, their findings kept to come after the record checks'.
  Beside names([&] { VerifyNamespace(info); });
  status = VerifyRecords();
  if (status != TSK_OK) {
    return status;
  }

  // What is left names no file; the ids in order, so that a run's text is stable.
  const struct {
    const std::unordered_set<uint64_t>& left;
    const char* text;
  } extras[] = {
      {accessCountSet, "ERROR: Extra access count entry of non-existing objId - "},
      {avMetadataSet, "ERROR: Extra anti-virus metadata entry of non-existing objId - "},
  };
  for (const auto& extra : extras) {
    if (extra.left.empty()) {
      continue;
    }
    std::vector<uint64_t> ids(extra.left.begin(), extra.left.end());
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) {
      os << extra.text << id;
    }
    HandleErrMsg(os);
  }
  names.Finish();
  for (const std::string& text : namespaceFindings_) {
    ReplaceFinding(params_, text);
  }
  Log("FSTreeCheck: Done with verifying FS Tree for volUUID~snapId: %s~%" PRIu64 "\n", uuid.c_str(),
      snapId);
  return TSK_OK;
}

void FSTreeCheck::MarkExtentBlocks(const KOLMFileSysTreeKey& key,
                                   const KOLMFileSysTreeValExtent& extent, uint64_t* owned,
                                   uint64_t* shared) {
  if (deleteReached_.objId() != 0 && KOLMFileSysTreeKeyLess(key, deleteReached_)) {
    return;
  }
  UsedBlockMap* used = context_->usedBlocks.get();
  BlockRefCounts* refs = context_->blockRefs.get();
  uint64_t size = UINT64_MAX;
  if (used != nullptr) {
    size = used->size();
  }
  if (refs != nullptr) {
    size = std::min(size, refs->Size());
  }
  // An extent reaching past the payload is marked only as far as the maps go.
  const uint64_t first = extent.pblkoff;
  uint64_t end = first + extent.nblks;
  if (end < first || end > size) {
    std::ostringstream os;
    os << "ERROR: extent" << KeyText(key.objId(), KEY_FILE, key.word1()) << " of blocks " << first
       << "+" << extent.nblks << " reaches past the data payload, actual="
       << (end < first ? std::string("overflow") : std::to_string(end)) << ", expected=at most "
       << size;
    HandleErrMsg(os);
    end = std::max(first, size);
  }
  // Without the walk's counts a block reached again through a record without
  // the shared bit may still be a file clone's: the count tree (the log's
  // cache over it, as copy-on-write reads it) counts those above one. Read
  // for such blocks only, in one pass over the extent.
  std::optional<KOLMRefExtentCache::ExternalIterator> counts;
  bool countsDone = false;
  auto countedAboveOne = [&](uint64_t d) {
    if (!counts.has_value()) {
      counts.emplace();
      KOLMChunkStore* store = nullptr;
      countsDone = params_->server->FindDataChunkStore(0, &store) != TSK_OK ||
                   counts->Init(store->Tree<KOLMRefCountTree>(), &session_->log->shared().ref,
                                {store->GetUUID(), KOLMRefCountTreeKey::Make(d)},
                                KOLMRefCountTreeKey::Make(end)) != TSK_OK;
    }
    while (!countsDone && !counts->AtEnd() && counts->Current().End().block() <= d) {
      countsDone = counts->Advance() != TSK_OK;
    }
    if (countsDone || counts->AtEnd()) {
      return false;
    }
    const KOLMRefCountInterval& cur = counts->Current();
    return cur.start.block() <= d && cur.value.count() > 1;
  };
  uint64_t fresh = 0;
  for (uint64_t d = first; d < end; d++) {
    if (refs != nullptr) {
      refs->Add(d);
    }
    if (used == nullptr) {
      continue;
    }
    if (!(*used)[d]) {
      fresh++;
      (*used)[d] = true;
    } else if (refs == nullptr && !extent.shared && !countedAboveOne(d)) {
      // Else a block reached twice must say so.
      std::ostringstream os;
      os << "ERROR: "
         << "shared bit "
         << "1"
         << " objId:" << key.objId() << " volUUID:" << KOLMUUIDToString(session_->curVolume)
         << " snapshotId:" << session_->curSnapId << " blknum:" << d << ", actual=" << 0
         << ", expected="
         << "1"
         << "\n";
      AppendFinding(params_, os.str());
    }
  }
  (extent.shared ? *shared : *owned) += fresh;
}

TSK_ReturnStatus FSTreeCheck::PopulateMaps() {
  if (!walked_) {
    walked_ = true;
    const TSK_ReturnStatus status = WalkView();
    if (status != TSK_OK) {
      parts_.clear();
      return status;
    }
  }
  // The root directory, which no entry names, first.
  dirEntsKept_.emplace_back(KOLM_ROOT_OBJ_ID, KOLM_DT_DIR);
  mark_ = context_->usedBlocks != nullptr || context_->blockRefs != nullptr;
  owned_ = 0;
  shared_ = 0;
  size_t dirEnts = 0, backPtrs = 0, stats = 0, blocks = 0;
  for (const std::unique_ptr<Part>& p : parts_) {
    dirEnts += p->dirEnts.size();
    backPtrs += p->backPtrs.size();
    stats += p->stats.size();
    blocks += p->blocks.size();
  }
  dirEnts_.reserve(dirEnts);
  dirPosix_.reserve(dirEnts);
  backPtrs_.reserve(backPtrs);
  statMap.Reserve(stats);
  numBlkMap.Reserve(blocks);
  // The entries first: they are indexed beside the rest of the merge, which
  // leaves them alone.
  for (const std::unique_ptr<Part>& p : parts_) {
    dirEnts_.insert(dirEnts_.end(), p->dirEnts.begin(), p->dirEnts.end());
    dirPosix_.insert(dirPosix_.end(), p->dirPosix.begin(), p->dirPosix.end());
  }
  Beside index([this] { IndexDirEnts(); });
  for (std::unique_ptr<Part>& p : parts_) {
    Merge(p.get());
  }
  Log("FSTreeCheck: Block owned by volUUID~snapId: %s~%" PRIu64
      " number of blks owned:%lu number of blks shared: %lu\n",
      KOLMUUIDToString(session_->curVolume).c_str(), session_->curSnapId,
      static_cast<unsigned long>(owned_), static_cast<unsigned long>(shared_));
  index.Finish();
  AdjustNumBlkMap();
  return TSK_OK;
}

void FSTreeCheck::Merge(Part* part) {
  // (Its entries are in dirEnts_ already.)
  // Whether the part's first records have a stat: the last stat before them.
  for (size_t i : part->unsure) {
    Later& r = part->later[i];
    if (!statMap.empty() && statMap.backId() == r.objId) {
      r.kind = Later::kNone;
    }
  }
  for (const Part::Event& e : part->events) {
    if (e.extent) {
      if (mark_) {
        const auto& [key, extent] = part->extents[e.index];
        MarkExtentBlocks(key, extent, &owned_, &shared_);
      }
    } else {
      ReplaceFinding(params_, part->findings[e.index]);
    }
  }
  backPtrs_.insert(backPtrs_.end(), part->backPtrs.begin(), part->backPtrs.end());
  xattrEnts_.insert(xattrEnts_.end(), part->xattrEnts.begin(), part->xattrEnts.end());
  for (auto& [dataId, owner] : part->xattrs) {
    xattrMap.emplace(dataId, std::move(owner));
  }
  for (const auto& [owner, bytes] : part->xattrNames) {
    xattrNames_[owner] += bytes;
  }
  accessCountSet.insert(part->accessCounts.begin(), part->accessCounts.end());
  avMetadataSet.insert(part->avObjects.begin(), part->avObjects.end());
  for (size_t i = 0; i < part->stats.size(); i++) {
    statMap.Append(part->stats.id(i), part->stats.value(i));
  }
  // An object's extents may run on from one part into the next.
  for (size_t i = 0; i < part->blocks.size(); i++) {
    const uint64_t id = part->blocks.id(i);
    if (!numBlkMap.empty() && numBlkMap.backId() == id) {
      numBlkMap.back() += part->blocks.value(i);
    } else {
      numBlkMap.Append(id, part->blocks.value(i));
    }
  }
  totalBlks += part->totalBlks;
  // What is merged is not needed again; the record checks read `later`.
  Part emptied;
  std::swap(emptied.later, part->later);
  std::swap(emptied.laterTexts, part->laterTexts);
  *part = std::move(emptied);
}

void FSTreeCheck::IndexDirEnts() {
  // The walk's entries by the object each names, in key order per object.
  byObject_.resize(dirEnts_.size());
  for (size_t i = 0; i < dirEnts_.size(); i++) {
    byObject_[i] = {dirEnts_[i].objId, static_cast<uint32_t>(i)};
  }
  SortById(&byObject_, [](const std::pair<uint64_t, uint32_t>& e) { return e.first; });
  // The first entry kept per object: those kept before the walk's (the
  // root's first), then the walk's first that names its object.
  SortById(&dirEntsKept_, [](const std::pair<uint64_t, uint8_t>& e) { return e.first; });
  dirEntMap.Reserve(dirEntsKept_.size() + byObject_.size());
  size_t k = 0;
  for (size_t i = 0; i < byObject_.size();) {
    const uint64_t objId = byObject_[i].first;
    for (; k < dirEntsKept_.size() && dirEntsKept_[k].first <= objId; k++) {
      dirEntMap.Append(dirEntsKept_[k].first, dirEntsKept_[k].second);
    }
    size_t j = i;
    for (; j < byObject_.size() && byObject_[j].first == objId; j++) {
      const uint8_t posix = dirPosix_[byObject_[j].second];
      if (NamesObject(posix)) {
        dirEntMap.Append(objId, posix);  // nothing when kept before
      }
    }
    namedBy_.Append(objId, j - i);
    i = j;
  }
  for (; k < dirEntsKept_.size(); k++) {
    dirEntMap.Append(dirEntsKept_[k].first, dirEntsKept_[k].second);
  }
}

const uint64_t* FSTreeCheck::FindBlocks(uint64_t objId) const {
  const uint64_t* n = numBlkMap.Find(objId);
  return n != nullptr || numBlkAdded_.empty() ? n : numBlkAdded_.Find(objId);
}

void FSTreeCheck::AddBlocks(uint64_t objId, uint64_t blocks) {
  uint64_t* n = numBlkMap.Find(objId);
  if (n != nullptr) {
    *n += blocks;
  } else {
    numBlkAdded_[objId] += blocks;
  }
}

bool FSTreeCheck::CachesHoldNothing() const {
  const KOLMFSExtentCache::Key start{session_->curVolume, session_->curSnapId,
                                     KOLMFileSysTreeKey{}};
  auto holdsNothing = [&](KOLMFSExtentCache::Cache& cache) { return !cache.HoldsGroup(start); };
  // Nothing enters them during the walk: the run stopped the background
  // tasks, closed the registry to opens and holds every open snapshot
  // exclusive, and this session writes no file-system record.
  return holdsNothing(session_->cache.fs) && holdsNothing(session_->log->shared().fs);
}

TSK_ReturnStatus FSTreeCheck::WalkTree(KOLMPhysicalTxn* txn, const TreeReadAhead& leaves,
                                       KOLMBTreeStats* stats) {
  KOLMFileSysTree* tree = session_->curTree.get();
  if (!leaves.complete() || parts_.empty()) {
    // One walk of the nodes from the root.
    parts_.clear();
    parts_.push_back(std::make_unique<Part>());
    Part* part = parts_.back().get();
    PartVisitor visitor(this, part);
    const TSK_ReturnStatus status = tree->WalkChecked(txn, &visitor, true);
    if (status == TSK_OK) {
      part->nodes.Fill(stats);
    }
    return status;
  }
  // The shares the helpers did not walk whole, walked now on several
  // managers at once; the index nodes as the read-ahead found them.
  const std::vector<uint64_t>& blocks = leaves.leaves();
  const uint64_t per = leaves.leavesPerShare();
  std::vector<uint64_t> todo;
  for (uint64_t s = 0; s < parts_.size(); s++) {
    if (!leaves.Walked(s)) {
      parts_[s] = std::make_unique<Part>();
      todo.push_back(s);
    }
  }
  KOLMFiber_RunSlices(todo.size(), 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t t = begin; t < end; t++) {
      Part* part = parts_[todo[t]].get();
      PartVisitor visitor(this, part);
      const uint64_t last = std::min<uint64_t>(blocks.size(), (todo[t] + 1) * per);
      for (uint64_t i = todo[t] * per; i < last && part->status == TSK_OK; i++) {
        part->status = tree->WalkLeafChecked(nullptr, blocks[i], leaves.rootStamp(), &visitor);
      }
    }
  });
  NodeTally tally;
  for (uint64_t stamp : leaves.indexStamps()) {
    tally.AddIndex(stamp);
  }
  tally.hasRoot = true;
  tally.rootStamp = leaves.rootStamp();
  for (const std::unique_ptr<Part>& part : parts_) {
    if (part->status != TSK_OK) {
      return part->status;
    }
    tally.Merge(part->nodes);
  }
  tally.Fill(stats);
  return TSK_OK;
}

TSK_ReturnStatus FSTreeCheck::WalkView() {
  parts_.push_back(std::make_unique<Part>());
  Part* part = parts_.back().get();
  KOLMFileSysTreeKey first, last;
  FullRange(&first, &last);
  KOLMFSExtentCache::StackedIterator it;
  TSK_ReturnStatus status = session_->FSScan(first, last, &it);
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMFileSysInterval& cur = it.Current();
    Take(part, cur.start, cur.value.bytes, sizeof cur.value.bytes);
    status = it.AdvanceThroughUndefined();
  }
  return status;
}

void FSTreeCheck::Take(Part* part, const KOLMFileSysTreeKey& key, const uint8_t* bytes,
                       uint32_t size) {
  constexpr size_t avail = KOLMFileSysTreeMaxRcrdSize;
  const uint8_t type = key.type();
  const uint64_t o = key.objId();
  const uint64_t word = key.word1();
  TSK_ReturnStatus decoded = TSK_OK;
  switch (type) {
    case KEY_DIRENT: {
      decoded = KOLMFileSysTreeValDir::Decode(bytes, avail, &part->dirScratch);
      if (decoded == TSK_OK) {
        part->dirEnts.push_back({o, word, part->dirScratch.objId});
        KeepDirEnt(part, part->dirScratch);
        CheckEntryName(part, o, word, part->dirScratch.name);
      }
      break;
    }
    case KEY_STAT: {
      KOLMFileSysTreeValStat stat;
      decoded = KOLMFileSysTreeValStat::Decode(bytes, avail, &stat);
      if (decoded == TSK_OK) {
        part->stats.Append(o, {stat.blocks, stat.nlink, stat.xattr, stat.type, stat.dev});
        part->later.push_back({Later::kStat, stat.type, o, stat.blocks});
      }
      break;
    }
    case KEY_ACCESS_COUNT: {
      KOLMFileSysTreeValAccessCount count;
      decoded = KOLMFileSysTreeValAccessCount::Decode(bytes, avail, &count);
      if (decoded == TSK_OK) {
        part->accessCounts.push_back(word);
      }
      break;
    }
    case KEY_AV_METADATA: {
      KOLMFileSysTreeValAV av;
      decoded = KOLMFileSysTreeValAV::Decode(bytes, avail, &av);
      if (decoded == TSK_OK) {
        part->avObjects.push_back(o);
      }
      break;
    }
    case KEY_XATTR_DIR: {
      decoded = KOLMFileSysTreeValExtAttr::Decode(bytes, avail, &part->xattrScratch);
      if (decoded == TSK_OK) {
        const KOLMFileSysTreeValExtAttr& x = part->xattrScratch;
        part->xattrNames.emplace_back(o, x.name.size() + 1);
        if (!NameHashFits(x.name, KOLMNameHashOf(word), false)) {
          std::ostringstream os;
          os << "ERROR: extattr" << KeyText(o, KEY_XATTR_DIR, word)
             << " name hash, actual=" << Hex(KOLMNameHashOf(word))
             << ", expected=" << Hex(KOLM_GetHashForName(x.name.data(), x.name.size()));
          part->events.push_back({false, static_cast<uint32_t>(part->findings.size())});
          part->findings.push_back(os.str());
        }
        if (!x.embedded) {
          part->xattrs.emplace_back(x.dataId, std::make_pair(o, x));
          part->xattrEnts.push_back({o, word, x.dataId});
        }
      }
      break;
    }
    case KEY_FILE: {
      if ((bytes[0] & 1) != 0) {
        decoded = KOLMFileSysTreeValEmbedded::Decode(bytes, avail, &part->embeddedScratch);
        const size_t length = part->embeddedScratch.data.size();
        if (decoded == TSK_OK && (word != 0 || length > KOLMDefaultEmbeddingThreshold)) {
          // A file's bytes are embedded whole, in its record at block 0.
          std::ostringstream os;
          os << "ERROR: embedded data" << KeyText(o, KEY_FILE, word) << ", actual=" << length
             << " bytes at file block " << word << ", expected=at most "
             << KOLMDefaultEmbeddingThreshold << " bytes at file block 0";
          part->events.push_back({false, static_cast<uint32_t>(part->findings.size())});
          part->findings.push_back(os.str());
        }
        break;
      }
      KOLMFileSysTreeValExtent x;
      decoded = KOLMFileSysTreeValExtent::Decode(bytes, avail, &x);
      if (decoded != TSK_OK) {
        break;
      }
      // An object's extents follow one another in key order.
      if (part->blocks.empty() || part->blocks.backId() != o) {
        part->blocks.Append(o, 0);
      }
      part->blocks.back() += x.nblks;
      part->totalBlks += x.nblks;
      part->events.push_back({true, static_cast<uint32_t>(part->extents.size())});
      part->extents.emplace_back(key, x);
      break;
    }
    case KEY_DIR_PTR: {
      KOLMFileSysTreeValDirPtr ptr;
      decoded = KOLMFileSysTreeValDirPtr::Decode(bytes, avail, &ptr);
      if (decoded == TSK_OK) {
        part->backPtrs.push_back({o, word, ptr.dirId, KOLMNameHashWord(ptr.nameHash, ptr.index)});
        part->later.push_back({Later::kDirPtr, 0, o, ptr.dirId});
      }
      break;
    }
    default:
      part->later.push_back({Later::kBadType, 0, o, type});
      break;
  }
  if (decoded != TSK_OK) {
    std::ostringstream os;
    os << "ERROR: record" << KeyText(o, type, word)
       << " does not decode, actual=" << TSK_ReturnStatusToString(decoded) << ", expected=TSK_OK";
    part->events.push_back({false, static_cast<uint32_t>(part->findings.size())});
    part->findings.push_back(os.str());
  }
  // An object's stat records come before its other records in key order, so
  // whether it has one is known here: it is the last stat taken, in this part
  // or, before the part's first, in the part before (which the merge knows).
  if ((type == KEY_FILE || type == KEY_DIRENT || type == KEY_XATTR_DIR) &&
      (part->stats.empty() || part->stats.backId() != o)) {
    KOLMFileSysTreeValPair pair{key, {}};
    memcpy(pair.rcrd.bytes, bytes, std::min<size_t>(size, avail));
    std::ostringstream os;
    os << "ERROR: Did not find stat entry for key - " << KOLMFileSysKeyText(key) << " val - "
       << pair;
    if (part->stats.empty()) {
      part->unsure.push_back(part->later.size());
    }
    part->later.push_back({Later::kNoStat, 0, o, part->laterTexts.size()});
    part->laterTexts.push_back(os.str());
  }
}

TSK_ReturnStatus FSTreeCheck::VerifyRecords() {
  // What each record fails of, found on several managers at once (nothing
  // changes the maps meanwhile), each run of parts in key order, where
  // objects ascend; the findings, and what else the records do, in order
  // after.
  enum : uint8_t { kBlocks = 1, kNoXattr = 2, kNoEntry = 4, kMismatch = 8, kNoParent = 16 };
  std::vector<std::vector<uint8_t>> fails(parts_.size());
  KOLMFiber_RunSlices(parts_.size(), kPartsPerSlice, [&](uint64_t begin, uint64_t end) {
    SortedIdTable<uint64_t>::Cursor blocksOf(&numBlkMap);
    SortedIdTable<uint8_t>::Cursor entryOf(&dirEntMap);
    IdMap<bool> dirNamed;  // of few directories
    for (uint64_t p = begin; p < end; p++) {
      const std::vector<Later>& later = parts_[p]->later;
      std::vector<uint8_t>& f = fails[p];
      f.assign(later.size(), 0);
      for (size_t i = 0; i < later.size(); i++) {
        const Later& r = later[i];
        const uint64_t o = r.objId;
        if (r.kind == Later::kDirPtr) {
          const bool* named = dirNamed.Find(r.word);
          if (!(named != nullptr
                    ? *named
                    : *dirNamed.TryEmplace(r.word, dirEntMap.Contains(r.word)).first)) {
            f[i] = kNoParent;
          }
          continue;
        }
        if (r.kind != Later::kStat) {
          continue;
        }
        const uint64_t* n = blocksOf.Find(o);
        if (n == nullptr && !numBlkAdded_.empty()) {
          n = numBlkAdded_.Find(o);
        }
        if (r.word != (n == nullptr ? 0 : *n)) {
          f[i] |= kBlocks;
        }
        if (r.statType == KOLM_OBJ_XATTR) {
          f[i] |= xattrMap.count(o) == 0 ? kNoXattr : 0;
          continue;
        }
        const uint8_t* posix = entryOf.Find(o);
        if (posix == nullptr) {
          f[i] |= kNoEntry;
        } else if (!VerifyType(r.statType, *posix)) {
          f[i] |= kMismatch;
        }
      }
    }
  });
  std::ostringstream os;
  for (size_t p = 0; p < parts_.size(); p++) {
    const Part& part = *parts_[p];
    for (size_t i = 0; i < part.later.size(); i++) {
      const Later& r = part.later[i];
      const uint8_t f = fails[p][i];
      const uint64_t o = r.objId;
      switch (r.kind) {
        case Later::kNone:
          break;
        case Later::kBadType:
          Log("FSTreeCheck: Found invalid key type - %lu\n", static_cast<unsigned long>(r.word));
          return TSK_FAILURE;
        case Later::kNoStat:
          os << part.laterTexts[r.word];
          HandleErrMsg(os);
          break;
        case Later::kDirPtr:
          if ((f & kNoParent) != 0) {
            os << "ERROR: Did not find parent directory for"
               << " objId - " << o;
            HandleErrMsg(os);
          }
          break;
        case Later::kStat: {
          if ((f & kBlocks) != 0) {
            const uint64_t* n = FindBlocks(o);
            os << "ERROR: stat(" << o << ").blocks is corrupted"
               << ", actual=" << r.word << ", expected=" << (n == nullptr ? 0 : *n);
            HandleErrMsg(os);
          }
          if (r.statType == KOLM_OBJ_XATTR) {
            if ((f & kNoXattr) != 0) {
              os << "ERROR: Did not find extattr corresponding to"
                 << " xattr stat for objId - " << o;
              HandleErrMsg(os);
            }
            break;
          }
          if ((f & kNoEntry) != 0) {
            os << "ERROR: Did not find dirent corresponding to"
               << " stat for objId - " << o;
            HandleErrMsg(os);
          } else if ((f & kMismatch) != 0) {
            os << "ERROR: Detected mismatch between stat and"
               << " file posix type for objId - " << o;
            HandleErrMsg(os);
          }
          if (r.statType == KOLM_OBJ_FILE) {
            if (!accessCountSet.empty()) {
              accessCountSet.erase(o);
            }
            if (!avMetadataSet.empty()) {
              avMetadataSet.erase(o);
            }
          }
          break;
        }
      }
    }
  }
  parts_.clear();
  return TSK_OK;
}

void FSTreeCheck::AdjustNumBlkMap() {
  for (const auto& [dataId, owner] : xattrMap) {
    const uint64_t* n = FindBlocks(dataId);
    if (n != nullptr) {
      const uint64_t blocks = *n;  // the insert below may move it
      AddBlocks(owner.first, blocks);
    }
  }
}

size_t FSTreeCheck::FindDirEnt(uint64_t dirId, uint64_t hashWord, DirRange* range) const {
  if (range->dirId != dirId || range->begin == range->end) {
    const std::pair<uint32_t, uint32_t>* d = dirRanges_.Find(dirId);
    range->dirId = dirId;
    range->begin = d != nullptr ? d->first : 0;
    range->end = d != nullptr ? d->second : 0;
  }
  const auto first = dirEnts_.begin() + static_cast<ptrdiff_t>(range->begin);
  const auto last = dirEnts_.begin() + static_cast<ptrdiff_t>(range->end);
  const auto it = std::lower_bound(first, last, hashWord,
                                   [](const DirEnt& e, uint64_t w) { return e.hashWord < w; });
  if (it == last || it->hashWord != hashWord) {
    return dirEnts_.size();
  }
  return static_cast<size_t>(it - dirEnts_.begin());
}

void FSTreeCheck::VerifyNamespace(const KOLMVolSnapTreeValSnapInfo& info) {
  std::ostringstream os;
  const size_t entries = dirEnts_.size();

  // Back pointers: each names its entry under the key that entry gives it.
  // Per entry, the back pointers that do so exactly.
  std::vector<uint32_t> exact(entries, 0);
  {
    // Entries lie in directories (an object without a stat has its own finding).
    SortedIdTable<StatFacts>::Cursor statOf(&statMap);
    for (size_t i = 0; i < entries;) {
      size_t j = i + 1;
      while (j < entries && dirEnts_[j].dirId == dirEnts_[i].dirId) {
        j++;
      }
      const DirEnt& e = dirEnts_[i];
      dirRanges_.TryEmplace(e.dirId, {static_cast<uint32_t>(i), static_cast<uint32_t>(j)});
      const StatFacts* dir = statOf.Find(e.dirId);
      if (dir != nullptr && dir->type != KOLM_OBJ_DIR) {
        os << "ERROR: dirent" << KeyText(e.dirId, KEY_DIRENT, e.hashWord) << " lies in objId - "
           << e.dirId << ", actual=type " << static_cast<unsigned>(dir->type)
           << ", expected=a directory";
        Defer(os);
      }
      i = j;
    }
  }
  // Each back pointer's entry and key hash, found on several managers at
  // once (nothing changes meanwhile); the findings in order after.
  struct Found {
    size_t entry;
    uint64_t keyHash;
    bool named;  // the entry names the back pointer's object
  };
  std::vector<Found> found(backPtrs_.size());
  KOLMFiber_RunSlices(backPtrs_.size(), kBackPtrsPerSlice, [&](uint64_t begin, uint64_t end) {
    DirRange range;
    for (uint64_t i = begin; i < end; i++) {
      const BackPtr& p = backPtrs_[i];
      const size_t e = FindDirEnt(p.dirId, p.hashWord, &range);
      found[i] = {e, KOLMDirPtrHash(p.dirId, p.hashWord),
                  e != entries && dirEnts_[e].objId == p.objId};
    }
  });
  for (size_t i = 0; i < backPtrs_.size(); i++) {
    const BackPtr& p = backPtrs_[i];
    const size_t e = found[i].entry;
    const uint64_t keyHash = found[i].keyHash;
    if (!found[i].named) {
      os << "ERROR: dirent" << KeyText(p.dirId, KEY_DIRENT, p.hashWord) << " of back pointer"
         << KeyText(p.objId, KEY_DIR_PTR, p.keyWord) << ", actual="
         << (e == entries ? std::string("none") : "objId - " + std::to_string(dirEnts_[e].objId))
         << ", expected=objId - " << p.objId;
      Defer(os);
    } else if (KOLMNameHashOf(p.keyWord) != keyHash) {
      os << "ERROR: back pointer" << KeyText(p.objId, KEY_DIR_PTR, p.keyWord)
         << " key hash, actual=" << Hex(KOLMNameHashOf(p.keyWord)) << ", expected=" << Hex(keyHash);
      Defer(os);
    } else {
      exact[e]++;
    }
  }
  // The stat type of each entry's object (-1: none), by object.
  std::vector<int16_t> targetType(entries, -1);
  {
    SortedIdTable<StatFacts>::Cursor statOf(&statMap);
    for (const auto& [objId, index] : byObject_) {
      const StatFacts* stat = statOf.Find(objId);
      if (stat != nullptr) {
        targetType[index] = stat->type;
      }
    }
  }
  std::vector<bool> dirTarget(entries, false);
  for (size_t i = 0; i < entries; i++) {
    const DirEnt& e = dirEnts_[i];
    if (targetType[i] < 0) {
      os << "ERROR: stat of objId - " << e.objId << " named by dirent"
         << KeyText(e.dirId, KEY_DIRENT, e.hashWord) << ", actual=none, expected=a stat record";
      Defer(os);
      continue;
    }
    dirTarget[i] = targetType[i] == KOLM_OBJ_DIR;
    if (exact[i] != 1) {
      os << "ERROR: back pointers of objId - " << e.objId << " to dirent"
         << KeyText(e.dirId, KEY_DIRENT, e.hashWord) << ", actual=" << exact[i] << ", expected=1";
      Defer(os);
    }
  }

  // Link counts (a directory: 1 + its entries, and as many subdirectories
  // as entries name directories; others: the entries naming them, when any
  // do), attribute name sums and the object count, by id.
  SortedIdTable<uint64_t>::Cursor namesOf(&namedBy_);
  size_t in = 0;  // the entries of directories below the current id
  for (size_t s = 0; s < statMap.size(); s++) {
    const uint64_t id = statMap.id(s);
    const StatFacts& stat = statMap.value(s);
    const uint64_t* n = namesOf.Find(id);
    const uint64_t named = n == nullptr ? 0 : *n;
    if (stat.type == KOLM_OBJ_DIR) {
      while (in < entries && dirEnts_[in].dirId < id) {
        in++;
      }
      uint64_t own = 0;
      uint64_t subdirs = 0;
      while (in < entries && dirEnts_[in].dirId == id) {
        subdirs += dirTarget[in] ? 1 : 0;
        in++;
        own++;
      }
      const uint64_t want = 1 + own;
      if (stat.nlink != want) {
        os << "ERROR: stat(" << id << ").nlink is corrupted, actual=" << stat.nlink
           << ", expected=" << want;
        Defer(os);
      }
      if (stat.subdirs == 0 && subdirs != 0) {
        // A directory made before stores kept the count: its link count
        // reads 2, nothing else depends on it.
        Log("FSTreeCheck: stat(%lu) keeps no subdirectory count (%lu subdirectories)\n",
            static_cast<unsigned long>(id), static_cast<unsigned long>(subdirs));
      } else if (stat.subdirs != subdirs) {
        os << "ERROR: stat(" << id << ").subdirs is corrupted, actual=" << stat.subdirs
           << ", expected=" << subdirs;
        Defer(os);
      }
      const uint64_t wantNamed = id == KOLM_ROOT_OBJ_ID ? 0 : 1;
      if (named > wantNamed) {
        os << "ERROR: directory objId - " << id << " named by dirents, actual=" << named
           << ", expected=" << wantNamed;
        Defer(os);
      }
    } else if (stat.type == KOLM_OBJ_XATTR) {
      // A value object has one link, its attribute entry; while it is
      // pending it is a file of "unlinked", not yet of this type.
      if (stat.nlink != 1) {
        os << "ERROR: stat(" << id << ").nlink is corrupted, actual=" << stat.nlink
           << ", expected=1";
        Defer(os);
      }
      if (named != 0) {
        os << "ERROR: xattr objId - " << id << " named by dirents, actual=" << named
           << ", expected=0";
        Defer(os);
      }
    } else if (named != 0 && stat.nlink != named) {
      os << "ERROR: stat(" << id << ").nlink is corrupted, actual=" << stat.nlink
         << ", expected=" << named;
      Defer(os);
    }
    uint64_t names = 0;
    if (!xattrNames_.empty()) {
      const auto x = xattrNames_.find(id);
      names = x == xattrNames_.end() ? 0 : x->second;
    }
    if (stat.xattr != names) {
      os << "ERROR: stat(" << id << ").xattr is corrupted, actual=" << stat.xattr
         << ", expected=" << names;
      Defer(os);
    }
  }
  const int64_t objs =
      static_cast<int64_t>(statMap.size() - (statMap.Contains(KOLM_ROOT_OBJ_ID) ? 1 : 0));
  if (info.numObjs != objs) {
    os << "ERROR: " << SnapText() << ".numObjs is corrupted, actual=" << info.numObjs
       << ", expected=" << objs;
    Defer(os);
  }
  // Every id handed out is below the record's next one.
  if (!statMap.empty() && statMap.backId() >= info.nextObjId) {
    os << "ERROR: " << SnapText() << ".nextObjId is corrupted, actual=" << info.nextObjId
       << ", expected=more than " << statMap.backId();
    Defer(os);
  }
  // Each value object is named by one attribute entry.
  std::unordered_map<uint64_t, uint64_t> valueNamedBy;
  for (const XattrEnt& x : xattrEnts_) {
    valueNamedBy[x.dataId]++;
  }
  for (const XattrEnt& x : xattrEnts_) {
    const StatFacts* s = statMap.Find(x.dataId);
    if (s == nullptr || s->type != KOLM_OBJ_XATTR) {
      os << "ERROR: extattr" << KeyText(x.ownerId, KEY_XATTR_DIR, x.keyWord) << " names objId - "
         << x.dataId << ", actual="
         << (s == nullptr ? std::string("no stat") : "type " + std::to_string(s->type))
         << ", expected=type 4";
      Defer(os);
    }
    auto named = valueNamedBy.find(x.dataId);
    if (named->second > 1) {
      os << "ERROR: extattr entries naming objId - " << x.dataId << ", actual=" << named->second
         << ", expected=1";
      Defer(os);
      named->second = 0;  // reported once
    }
  }
  VerifyReach(dirTarget);
}

void FSTreeCheck::VerifyReach(const std::vector<bool>& dirTarget) {
  // Directory -> the directories its entries name: the entries naming a
  // directory, in key order, so by the directory holding them.
  std::vector<std::pair<uint64_t, uint64_t>> children;
  IdMap<uint64_t> parentOf;  // directory -> the directory of its first entry
  for (size_t i = 0; i < dirEnts_.size(); i++) {
    if (dirTarget[i]) {
      const DirEnt& e = dirEnts_[i];
      children.emplace_back(e.dirId, e.objId);
      parentOf.TryEmplace(e.objId, e.dirId);
    }
  }
  IdMap<bool> reached;
  std::vector<uint64_t> todo;
  auto walk = [&](uint64_t from) {
    todo.assign(1, from);
    reached.TryEmplace(from, true);
    while (!todo.empty()) {
      const uint64_t dir = todo.back();
      todo.pop_back();
      auto it =
          std::lower_bound(children.begin(), children.end(), std::make_pair(dir, uint64_t{0}));
      for (; it != children.end() && it->first == dir; ++it) {
        if (reached.TryEmplace(it->second, true).second) {
          todo.push_back(it->second);
        }
      }
    }
  };
  walk(KOLM_ROOT_OBJ_ID);
  // Directories no entry names are reported as such, and so is nothing below them.
  auto isDir = [&](uint64_t id) {
    const StatFacts* s = statMap.Find(id);
    return s != nullptr && s->type == KOLM_OBJ_DIR;
  };
  std::vector<uint64_t> detached;  // ascending
  for (size_t s = 0; s < statMap.size(); s++) {
    const uint64_t id = statMap.id(s);
    if (statMap.value(s).type != KOLM_OBJ_DIR || reached.Contains(id)) {
      continue;
    }
    if (!namedBy_.Contains(id)) {
      walk(id);
    } else {
      detached.push_back(id);
    }
  }
  // What is left hangs from a loop of directories: one finding for each such
  // part, naming the directory where the climb through first entries closes
  // the loop.
  std::ostringstream os;
  for (uint64_t id : detached) {
    if (reached.Contains(id)) {
      continue;
    }
    std::unordered_set<uint64_t> climbed{id};
    uint64_t top = id;
    for (;;) {
      const uint64_t* p = parentOf.Find(top);
      if (p == nullptr || !isDir(*p) || reached.Contains(*p) || !climbed.insert(*p).second) {
        break;
      }
      top = *p;
    }
    os << "ERROR: directory objId - " << top << " reached from the root, actual=no, expected=yes";
    Defer(os);
    walk(top);
  }
}

}  // namespace KOLMFsckNS
