// KOLMDomainConfig: the domain configuration of one file-service share (the
// JSON file "config_<share>.json" in the root of the file-service root
// volume, member "shard-ip-map": share -> shard -> address), read fresh for
// each use; it picks the shard of a new junction and expands a junction's
// target when the link is read. One object belongs to one fiber; the root
// volume's identity is set at server start, before requests are taken.
#pragma once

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

  TSK_ReturnStatus Init(const std::string& share, KOLMFSContext* server,
                        KOLMLogical::Session* session);
  TSK_ReturnStatus GetStaleShardsForShare(const std::string& share, const ShardMap** shards) const;
  TSK_ReturnStatus GetStaleIPForShard(const std::string& share, const std::string& shard,
                                      std::string* address) const;
  TSK_ReturnStatus AllocateShardForDir(const std::string& share, const std::string& dirName,
                                       std::string* shard, std::string* target) const;
  TSK_ReturnStatus ExpandSymlink(const std::string& target, std::string* expanded) const;

  static ZARNUUID cachedFileServiceRootVol_;

 private:
  struct Document;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<Document> doc_;
  std::string name_;
  std::unordered_map<std::string, ShardMap> shares_;
};
