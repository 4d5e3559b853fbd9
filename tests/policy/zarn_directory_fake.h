// A directory reader over a table of entries, for the tests of the capacity
// helpers and of their callers. Queries match as the plain-Linux reader's do
// (0x05, 0x09 by uuid; 0x0a by owner, the condition owner matching every
// entry; 0x07, 0x0b every entry of the kind); every query is recorded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kolm/policy/zarn_directory.h"

class FakeDirectory : public ZarnDirectoryReader {
 public:
  FakeDirectory() {
    cluster.words[0] = 0xc1c1c1c1c1c1c1c1ull;
    cluster.words[1] = 0x0000000000000063ull;
  }

  // Adds an entry holding `record` marshalled with `fields`.
  template <typename R>
  void Add(uint8_t kind, const ZARNUUID& uuid, const ZARNUUID& owner,
           const ExprMshFieldDesc* fields, const char* name, const R& record, bool healthy = true) {
    ZarnDirEntry header;
    header.uuid = uuid;
    header.owner = owner;
    header.revision = 1;
    header.type = kind;
    header.flags = healthy ? ZarnDirEntry::kHealthy : 0;
    ZarnDirEntry* e = nullptr;
    if (ZarnDir_MakeEntry(header, fields, name, &record, &e) != TSK_OK) {
      std::abort();
    }
    std::lock_guard<std::mutex> g(mu_);
    rows_.push_back(Row(e));
  }

  TSK_ReturnStatus FindEntryForCluster(ZARNUUID* c, const ZarnDirQuery& query, bool first,
                                       ZarnDirEntry* header) override {
    std::lock_guard<std::mutex> g(mu_);
    queries.push_back(query);
    if (failAll != TSK_OK) return failAll;
    if (!c->IsNone() && *c != cluster) return TSK_NOT_FOUND;
    size_t i = 0;
    if (!first) {
      while (i < rows_.size() && !Same(*rows_[i].entry, *header)) i++;
      if (i == rows_.size()) return TSK_NOT_FOUND;
      i++;
    }
    for (; i < rows_.size(); i++) {
      if (Matches(*rows_[i].entry, query)) {
        *header = *rows_[i].entry;
        *c = cluster;
        return TSK_OK;
      }
    }
    return first ? TSK_NOT_FOUND : walkEnd;
  }
  TSK_ReturnStatus FindFullEntryByHeaderForCluster(const ZARNUUID&, const ZarnDirEntry& header,
                                                   ZarnDirEntry** entry) override {
    std::lock_guard<std::mutex> g(mu_);
    if (failAll != TSK_OK) return failAll;
    for (const Row& r : rows_) {
      if (Same(*r.entry, header)) return ZarnDir_CopyEntry(*r.entry, entry);
    }
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus GetZarnFormatVersion(const ZARNUUID&, uint32_t* version) override {
    std::lock_guard<std::mutex> g(mu_);
    if (failAll != TSK_OK) return failAll;
    *version = formatVersion;
    return TSK_OK;
  }

  // Drops every entry.
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    rows_.clear();
  }

  // Whether some recorded query asked for `kind`.
  bool Asked(uint8_t kind) {
    std::lock_guard<std::mutex> g(mu_);
    for (const ZarnDirQuery& q : queries) {
      if (q.type == kind) return true;
    }
    return false;
  }

  ZARNUUID cluster;
  uint32_t formatVersion = 13;
  // How a walk (a next call) ends once nothing more matches.
  TSK_ReturnStatus walkEnd = TSK_NOT_FOUND;
  // Not TSK_OK: every call fails with it.
  TSK_ReturnStatus failAll = TSK_OK;
  std::vector<ZarnDirQuery> queries;

 private:
  struct Row {
    explicit Row(ZarnDirEntry* e) : entry(e) {}
    Row(Row&& o) noexcept : entry(o.entry) { o.entry = nullptr; }
    Row& operator=(Row&&) = delete;
    ~Row() { ZarnDir_FreeEntry(entry); }
    ZarnDirEntry* entry;
  };
  static bool Same(const ZarnDirEntry& a, const ZarnDirEntry& b) {
    return a.Kind() == b.Kind() && a.uuid == b.uuid && a.owner == b.owner;
  }
  static bool Matches(const ZarnDirEntry& e, const ZarnDirQuery& q) {
    if (e.Kind() != q.type) return false;
    switch (q.matchFlags) {
      case kZarnDirMatchEntry:
      case kZarnDirMatchByUuid:
        return e.uuid == q.uuid;
      case kZarnDirMatchByOwner:
        return e.owner == q.owner || q.owner == ZarnDir_ConditionOwner();
      case kZarnDirMatchFirst:
      case kZarnDirMatchAll:
        return true;
      default:
        return false;
    }
  }

  std::mutex mu_;
  std::vector<Row> rows_;
};
