// Every record of one volume snapshot's file-system tree, read in one scan
// inside a session: for the tests' own assertions over what a tree holds.
//
//   fstest::TreeRecords tree;
//   std::vector<std::string> undecodable;
//   ASSERT_EQ(fstest::ScanTree(session, &tree, &undecodable), TSK_OK);  // on the session's fiber
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/fs/node.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/status.h"
#include "kolm/trees/file_sys_tree.h"

namespace fstest {

struct TreeEntry {
  uint64_t dirId = 0;
  KOLMNameHash hashWord = 0;
  KOLMFileSysTreeValDir rcrd;
};

struct TreeBackPtr {
  uint64_t objId = 0;
  KOLMFileSysTreeKey key;
  KOLMFileSysTreeValDirPtr rcrd;
  KOLMNameHash hashWord() const { return KOLMNameHashWord(rcrd.nameHash, rcrd.index); }
};

// What one scan of a snapshot's tree found: stat records, entries and back pointers
// decoded, every other record as it is, all in key order.
struct TreeRecords {
  ZARNUUID volume;
  uint64_t snapId = 0;
  uint64_t numObjs = 0;  // the snapshot record's object count
  std::map<uint64_t, KOLMFileSysTreeValStat> stats;
  std::vector<TreeEntry> entries;
  std::vector<TreeBackPtr> backPtrs;
  std::vector<std::pair<KOLMFileSysTreeKey, KOLMFileSysTreeVal>> others;
};

inline std::string RecordHex(uint64_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

// Reads every record of the session's current snapshot into *tree; a record that does
// not decode adds a line to *undecodable instead. The scan's status.
inline TSK_ReturnStatus ScanTree(KOLMLogical::Session* session, TreeRecords* tree,
                                 std::vector<std::string>* undecodable) {
  tree->volume = session->curVolume;
  tree->snapId = session->curSnapId;
  uint64_t blocks = 0, shared = 0;
  TSK_ReturnStatus status =
      session->SnapCacheGetCounts(tree->volume, tree->snapId, &tree->numObjs, &blocks, &shared);
  if (status != TSK_OK) {
    return status;
  }
  KOLMFileSysTreeKey first, last;
  for (uint8_t& b : last.bytes) {
    b = 0xff;
  }
  KOLMFSExtentCache::StackedIterator it;
  status = session->FSScan(first, last, &it);
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMFileSysInterval& cur = it.Current();
    const KOLMFileSysTreeKey& key = cur.start;
    TSK_ReturnStatus decoded = TSK_OK;
    switch (key.type()) {
      case KEY_STAT: {
        KOLMFileSysTreeValStat stat;
        decoded = KOLMFileSysTreeValStat::Decode(cur.value.bytes, sizeof cur.value.bytes, &stat);
        if (decoded == TSK_OK) {
          tree->stats[key.objId()] = stat;
        }
        break;
      }
      case KEY_DIRENT: {
        TreeEntry e;
        e.dirId = key.objId();
        e.hashWord = key.word1();
        decoded = KOLMFileSysTreeValDir::Decode(cur.value.bytes, sizeof cur.value.bytes, &e.rcrd);
        if (decoded == TSK_OK) {
          tree->entries.push_back(std::move(e));
        }
        break;
      }
      case KEY_DIR_PTR: {
        TreeBackPtr p;
        p.objId = key.objId();
        p.key = key;
        decoded =
            KOLMFileSysTreeValDirPtr::Decode(cur.value.bytes, sizeof cur.value.bytes, &p.rcrd);
        if (decoded == TSK_OK) {
          tree->backPtrs.push_back(p);
        }
        break;
      }
      default:
        tree->others.emplace_back(key, cur.value);
        break;
    }
    if (decoded != TSK_OK) {
      undecodable->push_back("record type " + std::to_string(key.type()) + " of object " +
                          std::to_string(key.objId()) + " at " + RecordHex(key.word1()) +
                          ", actual=undecodable (" + TSK_ReturnStatusToString(decoded) +
                          "), expected=a record");
    }
    status = it.AdvanceThroughUndefined();
  }
  return status;
}

}  // namespace fstest
