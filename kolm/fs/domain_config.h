// KOLMDomainConfig: the domain configuration of one file-service share (the
// JSON file "config_<share>.json" in the root of the file-service root
// volume, member "shard-ip-map": share -> shard -> address), read fresh for
// each use; it picks the shard of a new junction and expands a junction's
// target when the link is read. The share a junction belongs to is the one
// named like the junction's parent directory: the object is initialised with
// that name, and expansion looks shards up in that share alone. One object
// belongs to one fiber; the root volume's identity is set at server start,
// before requests are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMFSContext;

namespace KOLMLogical {
class Session;
}

class KOLMDomainConfig {
 public:
  using ShardMap = std::map<std::string, std::string>;

  // Largest configuration file read.
  static constexpr uint64_t kMaxFileSize = 1 << 20;
  // "%FS_CONTAINER_IP%" and 29 '%': 46 characters.
  static const std::string KOLM_SHARD_EXPANSION_PLACEHOLDER;

  KOLMDomainConfig();
  ~KOLMDomainConfig();
  KOLMDomainConfig(const KOLMDomainConfig&) = delete;
  KOLMDomainConfig& operator=(const KOLMDomainConfig&) = delete;

  static void SetFileServiceRootVol(const ZARNUUID& volume);
  static bool IsFileServiceRootVol(const ZARNUUID& volume);

  // Reads and parses "config_<share>.json" of the session's root directory.
  // TSK_NOT_FOUND for a missing file, one that is not a regular file, one
  // over kMaxFileSize (refused unread) and malformed content.
  TSK_ReturnStatus Init(const std::string& share, KOLMFSContext* server,
                        KOLMLogical::Session* session);
  // Init's parse of `length` bytes of file content, without a session: the
  // root must be an object whose "shard-ip-map" is an object of objects of
  // strings, else TSK_NOT_FOUND and the object stays empty. A shard whose
  // name fails the name rule or whose address is no numeric IPv4 or IPv6
  // text of at most 46 characters is dropped and logged. `logName` prefixes
  // the log lines (the server's name; may be null).
  TSK_ReturnStatus ParseConfig(const std::string& share, const char* text, size_t length,
                               const char* logName);
  TSK_ReturnStatus GetStaleShardsForShare(const std::string& share, const ShardMap** shards) const;
  TSK_ReturnStatus GetStaleIPForShard(const std::string& share, const std::string& shard,
                                      std::string* address) const;
  // A shard of the share picked by rand() among its shards in name order,
  // and the junction target of dirName in it; TSK_NOT_FOUND for a share
  // without shards, TSK_BAD_PARAM for a dirName that fails the name rule.
  TSK_ReturnStatus AllocateShardForDir(const std::string& share, const std::string& dirName,
                                       std::string* shard, std::string* target) const;
  // The target's shard in the share of this object's name (Init's), its
  // placeholder replaced by the shard's address; TSK_NOT_FOUND for a target
  // that is no junction target or a shard the share does not list.
  TSK_ReturnStatus ExpandSymlink(const std::string& target, std::string* expanded) const;
  // True for "/" + placeholder + "/" + shard + "/" + directory (exactly four
  // pieces between slashes); shard and dirName may be null.
  static bool IsJunctionTarget(const std::string& target, std::string* shard, std::string* dirName);
  const std::string& name() const { return name_; }

  // The expansion of a junction link's target as a read of the whole link
  // gives it: the share is the one named like the link's parent directory
  // (whose configuration is loaded). A target that is no junction target
  // reads as stored: TSK_OK with *expanded empty. A link in the root has no
  // share: TSK_NOT_FOUND, as for a share or shard the configuration lacks.
  static TSK_ReturnStatus ExpandLinkTarget(KOLMFSContext* server, KOLMLogical::Session* session,
                                           uint64_t objId, const std::string& target,
                                           std::string* expanded);

  static ZARNUUID cachedFileServiceRootVol_;

 private:
  void Clear();

  struct Document;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<Document> doc_;
  std::string name_;
  std::unordered_map<std::string, ShardMap> shares_;
};
