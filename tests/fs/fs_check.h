// The tests' store check of one volume snapshot: one scan of its whole
// file-system tree inside a session, then check parts over what the scan
// collected, each adding findings (empty: clean). The namespace part is here;
// further parts join FSCheckParts() (or a test passes its own to FSCheck).
// Beside it, FSCheckStore runs the consistency check of the whole store: one
// all-volume, check-only run, outside any session.
//
//   std::vector<std::string> findings = FSCheck(session);  // on the session's fiber
//   std::vector<std::string> more = FSCheckStore(server);  // on a fiber, no session open
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/fsck/fsck.h"
#include "kolm/fs/node.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/volume/vol_context.h"

namespace fstest {

struct FSCheckEntry {
  uint64_t dirId = 0;
  KOLMNameHash hashWord = 0;
  KOLMFileSysTreeValDir rcrd;
};

struct FSCheckBackPtr {
  uint64_t objId = 0;
  KOLMFileSysTreeKey key;
  KOLMFileSysTreeValDirPtr rcrd;
  KOLMNameHash hashWord() const { return KOLMNameHashWord(rcrd.nameHash, rcrd.index); }
};

// What one scan of a snapshot's tree found: the records the namespace part reads, decoded,
// and every other record as it is, all in key order.
struct FSCheckTree {
  ZARNUUID volume;
  uint64_t snapId = 0;
  uint64_t numObjs = 0;  // the snapshot record's object count
  std::map<uint64_t, KOLMFileSysTreeValStat> stats;
  std::vector<FSCheckEntry> entries;
  std::vector<FSCheckBackPtr> backPtrs;
  std::vector<std::pair<KOLMFileSysTreeKey, KOLMFileSysTreeVal>> others;
};

// One part of the check: reads the scan (and, through the session, whatever else it needs)
// and appends its findings.
using FSCheckPart = std::function<void(KOLMLogical::Session* session, const FSCheckTree& tree,
                                       std::vector<std::string>* findings)>;

namespace fs_check_detail {

inline std::string Hex(uint64_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

inline std::string EntryName(const FSCheckEntry& e) {
  return "entry " + Hex(e.hashWord) + " \"" + e.rcrd.name + "\" of dir " + std::to_string(e.dirId);
}

// The name hash of SipHash alone, whatever hash override is installed.
inline uint64_t SipNameHash(const std::string& name) {
  std::string norm(name.size(), '\0');
  KOLMNormaliseName(name.data(), name.size(), norm.data());
  const uint64_t h33 = KOLM_GetHashForNameInt(norm.data(), norm.size(), KOLM_NAME_HASH_CI_BITS);
  const uint64_t h22 = KOLM_GetHashForNameInt(name.data(), name.size(), KOLM_NAME_HASH_EXACT_BITS);
  return h33 << KOLM_NAME_HASH_EXACT_BITS | h22;
}

inline bool IsDir(const KOLMFileSysTreeValStat& s) { return (s.mode & 0xf000) == 0x4000; }

}  // namespace fs_check_detail

// Names and links: each entry names an object with a stat record, in a directory, under the
// hash of its name (exact, or its case-insensitive slot), with exactly one back pointer of
// the object to it; each back pointer has its entry; a directory's nlink is 1 + its
// entries and every directory but the root is named once (the root never); a file's
// nlink counts the entries naming it; the snapshot counts the stat records but the root's.
// Extended-attribute data objects are named by no entry and left to their own part.
inline void FSCheckNamespace(KOLMLogical::Session*, const FSCheckTree& tree,
                             std::vector<std::string>* findings) {
  using namespace fs_check_detail;
  auto find = [&](const std::string& what, const std::string& actual, const std::string& expected) {
    findings->push_back(what + ", actual=" + actual + ", expected=" + expected);
  };
  std::map<std::pair<uint64_t, uint64_t>, const FSCheckEntry*> entryAt;
  std::map<uint64_t, uint64_t> namedBy;    // object -> entries naming it
  std::map<uint64_t, uint64_t> entriesIn;  // directory -> entries in it
  std::map<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>, uint64_t> ptrsTo;
  for (const FSCheckBackPtr& p : tree.backPtrs) {
    ptrsTo[{p.objId, {p.rcrd.dirId, p.hashWord()}}]++;
    const uint64_t keyHash = KOLMNameHashOf(p.key.word1());
    if (keyHash != KOLMDirPtrHash(p.rcrd.dirId, p.hashWord())) {
      find("back pointer " + Hex(p.key.word1()) + " of object " + std::to_string(p.objId) +
               " key hash",
           Hex(keyHash), Hex(KOLMDirPtrHash(p.rcrd.dirId, p.hashWord())));
    }
  }
  for (const FSCheckEntry& e : tree.entries) {
    entryAt[{e.dirId, e.hashWord}] = &e;
    namedBy[e.rcrd.objId]++;
    entriesIn[e.dirId]++;
    const std::string what = EntryName(e);
    const char* name = e.rcrd.name.c_str();
    const size_t len = e.rcrd.name.size();
    if (!KOLMIsValidName(name, len)) {
      find(what + " name", "invalid", "valid");
    }
    // The name's own hash, or the one a test's override gave it.
    const uint64_t hash = KOLMNameHashOf(e.hashWord);
    const uint64_t exact = SipNameHash(e.rcrd.name);
    const uint64_t slot = exact >> KOLM_NAME_HASH_EXACT_BITS << KOLM_NAME_HASH_EXACT_BITS;
    const uint64_t forced = KOLM_GetHashForName(name, len);
    const uint64_t forcedSlot = KOLMNameHashCI(name, len) << KOLM_NAME_HASH_EXACT_BITS;
    if (hash != exact && hash != slot && hash != forced && hash != forcedSlot) {
      find(what + " hash", Hex(hash), Hex(exact) + " or " + Hex(slot));
    }
    if (e.hashWord < 2) {
      find(what + " hash word", Hex(e.hashWord), "2 or more");
    }
    auto dir = tree.stats.find(e.dirId);
    if (dir == tree.stats.end() || !IsDir(dir->second)) {
      find(what + " directory", dir == tree.stats.end() ? "no stat record" : "not a directory",
           "a directory");
    }
    auto obj = tree.stats.find(e.rcrd.objId);
    if (obj == tree.stats.end()) {
      find(what + " object " + std::to_string(e.rcrd.objId), "no stat record", "a stat record");
    } else if (e.rcrd.posix != KOLMPosixTypeOfMode(obj->second.mode)) {
      find(what + " type", std::to_string(e.rcrd.posix),
           std::to_string(KOLMPosixTypeOfMode(obj->second.mode)));
    }
    auto ptrs = ptrsTo.find({e.rcrd.objId, {e.dirId, e.hashWord}});
    const uint64_t n = ptrs == ptrsTo.end() ? 0 : ptrs->second;
    if (n != 1) {
      find(what + " back pointers", std::to_string(n), "1");
    }
  }
  for (const FSCheckBackPtr& p : tree.backPtrs) {
    auto e = entryAt.find({p.rcrd.dirId, p.hashWord()});
    if (e == entryAt.end() || e->second->rcrd.objId != p.objId) {
      find("back pointer " + Hex(p.key.word1()) + " of object " + std::to_string(p.objId) + " to " +
               Hex(p.hashWord()) + " in dir " + std::to_string(p.rcrd.dirId),
           e == entryAt.end() ? "no entry" : "entry of " + std::to_string(e->second->rcrd.objId),
           "its entry");
    }
  }
  for (const auto& [id, stat] : tree.stats) {
    if (stat.type == KOLM_OBJ_XATTR) {
      continue;
    }
    const std::string what = "object " + std::to_string(id);
    const uint64_t named = namedBy.count(id) != 0 ? namedBy[id] : 0;
    if (IsDir(stat)) {
      const uint64_t in = entriesIn.count(id) != 0 ? entriesIn[id] : 0;
      if (stat.nlink != 1 + in) {
        find(what + " nlink", std::to_string(stat.nlink), std::to_string(1 + in));
      }
      const uint64_t wanted = id == KOLM_ROOT_OBJ_ID ? 0 : 1;
      if (named != wanted) {
        find(what + " entries naming it", std::to_string(named), std::to_string(wanted));
      }
    } else {
      if (stat.nlink != named) {
        find(what + " nlink", std::to_string(stat.nlink), std::to_string(named));
      }
      if (named == 0) {
        find(what + " entries naming it", "0", "1 or more");
      }
    }
  }
  const uint64_t counted = tree.stats.size() - tree.stats.count(KOLM_ROOT_OBJ_ID);
  if (tree.numObjs != counted) {
    find("snapshot " + std::to_string(tree.snapId) + " object count", std::to_string(tree.numObjs),
         std::to_string(counted));
  }
}

// The parts every check runs, in order.
inline std::vector<FSCheckPart> FSCheckParts() { return {FSCheckNamespace}; }

// Reads every record of the session's current snapshot into *tree. A record that does not
// decode is a finding, not a failure; a failed scan is.
inline TSK_ReturnStatus FSCheckScan(KOLMLogical::Session* session, FSCheckTree* tree,
                                    std::vector<std::string>* findings) {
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
        FSCheckEntry e;
        e.dirId = key.objId();
        e.hashWord = key.word1();
        decoded = KOLMFileSysTreeValDir::Decode(cur.value.bytes, sizeof cur.value.bytes, &e.rcrd);
        if (decoded == TSK_OK) {
          tree->entries.push_back(std::move(e));
        }
        break;
      }
      case KEY_DIR_PTR: {
        FSCheckBackPtr p;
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
      findings->push_back("record type " + std::to_string(key.type()) + " of object " +
                          std::to_string(key.objId()) + " at " + fs_check_detail::Hex(key.word1()) +
                          ", actual=undecodable (" + TSK_ReturnStatusToString(decoded) +
                          "), expected=a record");
    }
    status = it.AdvanceThroughUndefined();
  }
  return status;
}

// Scans the session's current snapshot and runs FSCheckParts(), then `extra`.
// REQUIRES: on the session's fiber, the session at the snapshot to check.
inline std::vector<std::string> FSCheck(KOLMLogical::Session* session,
                                        const std::vector<FSCheckPart>& extra = {}) {
  std::vector<std::string> findings;
  FSCheckTree tree;
  const TSK_ReturnStatus status = FSCheckScan(session, &tree, &findings);
  if (status != TSK_OK) {
    findings.push_back(std::string("scan of snapshot ") + std::to_string(session->curSnapId) +
                       ", actual=" + TSK_ReturnStatusToString(status) + ", expected=TSK_OK");
    return findings;
  }
  for (const FSCheckPart& part : FSCheckParts()) {
    part(session, tree, &findings);
  }
  for (const FSCheckPart& part : extra) {
    part(session, tree, &findings);
  }
  return findings;
}

// The consistency check of every volume of the store, check only: none when the run
// ends TSK_OK, else its status, each finding it printed and its whole output. In the
// lite reference mode a block dropped by the last extent that shared it is kept, never
// freed, and nothing on disk tells it from a leaked one: there the leaked bits (a set
// bit no tree reaches) and the free count short by exactly as many are left out.
// REQUIRES: on a fiber of a started server, no session of the caller open.
inline std::vector<std::string> FSCheckStore(KOLMVolContext* server) {
  std::ostringstream out;
  KOLMFsckNS::Params params;
  params.server = server;
  params.needsFix = false;
  params.out = &out;
  const TSK_ReturnStatus status = KOLMFsck(&params);
  const bool lite = (server->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0;
  std::vector<std::string> findings;
  uint64_t kept = 0;
  std::string freeCount;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ERROR: ", 0) != 0) {
      continue;
    }
    if (lite && line.find("does not match with alloc state of data blk #") != std::string::npos &&
        line.ends_with(", actual=1, expected=0")) {
      kept++;
    } else if (lite && line.rfind("ERROR: ChunkHeader.freeDataBlkCount in ", 0) == 0 &&
               freeCount.empty()) {
      freeCount = line;
    } else {
      findings.push_back(line);
    }
  }
  if (!freeCount.empty()) {
    // "..., actual=<header>, expected=<computed>"
    const size_t a = freeCount.rfind(", actual=");
    const size_t e = freeCount.rfind(", expected=");
    const uint64_t header = std::stoull(freeCount.substr(a + 9, e - a - 9));
    const uint64_t computed = std::stoull(freeCount.substr(e + 11));
    if (computed < header || computed - header != kept) {
      findings.push_back(freeCount);
    }
  }
  const bool ran = status == TSK_OK || status == TSK_FAILURE;
  if (status == TSK_OK && params.status == TSK_OK && findings.empty()) {
    return {};
  }
  if (ran && findings.empty() && (kept > 0 || !freeCount.empty())) {
    return {};
  }
  findings.insert(findings.begin(), std::string("consistency check, actual=") +
                                        TSK_ReturnStatusToString(status) + ", expected=TSK_OK");
  findings.push_back("consistency check output:\n" + out.str());
  return findings;
}

}  // namespace fstest
