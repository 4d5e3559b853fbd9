// Domain configuration of file-service shares and junction targets.
//
// A configuration file is JSON:
//
//   { "shard-ip-map": { "<share>": { "<shard>": "<address>", ... }, ... }, ... }
//
// Only "shard-ip-map" is read. A junction target is
//
//   "/" + placeholder + "/" + shard + "/" + directory
//
// and its expansion puts the shard's address where the placeholder stands.
// Addresses are numeric IPv4 or IPv6 texts of at most 46 characters, the
// placeholder's own length, and shard names pass the name rule, so an
// expanded target never gains a '/' and is never longer than the stored one;
// entries that break either are dropped.
#include "kolm/fs/domain_config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"

// RapidJSON's value copies trip GCC's class-memaccess check; nothing here
// copies values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#pragma GCC diagnostic pop

// Loads the share, shard and address tables from a JSON file in the root directory and uses them
// to build and expand junction targets. Init finds, checks and reads the file through the session
// and hands its bytes to ParseConfig, which fills shares_. The shard lookups, AllocateShardForDir
// and ExpandSymlink read shares_, so they find nothing until a parse has succeeded.
// ExpandLinkTarget joins the steps for one link: it takes the share from the link's path, loads a
// short-lived object and expands the target with it.
struct KOLMDomainConfig::Document {
  rapidjson::Document doc;
};

ZARNUUID KOLMDomainConfig::cachedFileServiceRootVol_;
// 17 characters of text and 29 of padding make 46. The length is tied to kMaxAddressLength, so the
// two must change together.
const std::string KOLMDomainConfig::KOLM_SHARD_EXPANSION_PLACEHOLDER =
    std::string("%FS_CONTAINER_IP%") + std::string(29, '%');

namespace {

constexpr const char* kShardIpMap = "shard-ip-map";
// INET6_ADDRSTRLEN less its terminator would do for addresses; the bound is
// the placeholder's length, so that expansion never grows a target.
constexpr size_t kMaxAddressLength = 46;
// Bytes of a name shown in a log line.
constexpr size_t kLogNameLimit = 64;

// Printable ASCII as it is, other bytes and the backslash as \xHH; at most
// `limit` bytes, "..." marking a cut.
std::string Escape(const std::string& text, size_t limit = kLogNameLimit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The limit counts input bytes, not output: 64 unprintable bytes become 256 characters before
  // the cut mark.
  const size_t n = text.size() < limit ? text.size() : limit;
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a literal backslash in a name cannot be mistaken for the
    // start of an escape. A newline comes out as \x0a, a backslash as \x5c.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  if (n < text.size()) {
    out += "...";
  }
  return out;
}

bool IsNumericAddress(const std::string& text) {
  if (text.empty() || text.size() > kMaxAddressLength ||
      std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return false;
  }
  // 16 bytes hold the larger of the two binary forms, IPv6. The binary value is dropped, as the
  // address is kept and used as text.
  unsigned char bin[16];
  return inet_pton(AF_INET, text.c_str(), bin) == 1 || inet_pton(AF_INET6, text.c_str(), bin) == 1;
}

std::string StringOf(const rapidjson::Value& v) {
  // Takes the length from RapidJSON because a JSON string may hold an escaped NUL, which would end
  // a plain C string early. The value must be a string.
  return std::string(v.GetString(), v.GetStringLength());
}

// The pieces of `text` between '/'s, empty ones kept.
std::vector<std::string> SplitSlashes(const std::string& text) {
  // "/a/b" gives "", "a" and "b", and an empty text gives one empty piece. The leading empty piece
  // is how IsJunctionTarget recognises an absolute target.
  std::vector<std::string> pieces;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find('/', from);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(from));
      return pieces;
    }
    pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

}  // namespace

KOLMDomainConfig::KOLMDomainConfig() = default;
// Defined here because Document is incomplete in the header, and destroying the unique_ptr to it
// needs the full type.
KOLMDomainConfig::~KOLMDomainConfig() = default;

void KOLMDomainConfig::SetFileServiceRootVol(const ZARNUUID& volume) {
  cachedFileServiceRootVol_ = volume;
}

bool KOLMDomainConfig::IsFileServiceRootVol(const ZARNUUID& volume) {
  return volume.words[0] == cachedFileServiceRootVol_.words[0] &&
         volume.words[1] == cachedFileServiceRootVol_.words[1];
}

void KOLMDomainConfig::Clear() {
  // Frees the tables, so pointers handed out by GetStaleShardsForShare end here. name_ stays, and
  // the callers set it right after.
  buffer_.reset();
  doc_.reset();
  shares_.clear();
}

TSK_ReturnStatus KOLMDomainConfig::Init(const std::string& share, KOLMFSContext* server,
                                        KOLMLogical::Session* session) {
  Clear();
  name_ = share;
  const std::string fileName = "config_" + share + ".json";
  uint64_t fileId = 0;
  // The lookup is exact in case, so the share's spelling must match the file name.
  TSK_ReturnStatus status = KOLM_LookupInCurDir(session, KOLM_ROOT_OBJ_ID, fileName.data(),
                                                fileName.size(), false, &fileId, nullptr, nullptr);
  if (status != TSK_OK) {
    return status;
  }
  KOLMFSNodeCache::Entry* node = nullptr;
  // Holding the node shared keeps the size read below in step with the data read after it, as the
  // hold lasts until the session ends.
  status = session->FSGetShared(fileId, &node);
  if (status != TSK_OK) {
    return status;
  }
  const KOLMFileSysTreeVal* stat = KOLMNodeStat(session, node);
  if (stat == nullptr) {
    return TSK_INVALID_STATE;
  }
  const uint32_t mode = KOLMLoadLE32(stat->bytes + KOLMFileSysTreeValStat::kModeOffset);
  const uint64_t size = KOLMLoadLE64(stat->bytes + KOLMFileSysTreeValStat::kSizeOffset);
  // The top four mode bits are the POSIX file type, and 0x8000 is a regular file: 0x81a4 (octal
  // 100644) passes, a directory's 0x41ed does not.
  if ((mode & 0xf000) != 0x8000) {
    Log("FS: %s: domain config '%s' is not a regular file\n", session->LogName(),
        Escape(fileName).c_str());
    return TSK_NOT_FOUND;
  }
  // Checked before the allocation, which bounds the buffer and keeps size + 1 from overflowing.
  if (size > kMaxFileSize) {
    Log("FS: %s: domain config '%s' of %lu bytes is over the limit of %lu; not read\n",
        session->LogName(), Escape(fileName).c_str(), static_cast<unsigned long>(size),
        static_cast<unsigned long>(kMaxFileSize));
    return TSK_NOT_FOUND;
  }

  std::unique_ptr<char[]> buffer(new char[size + 1]);
  // An empty file skips the read and is then refused by ParseConfig for its zero length.
  if (size != 0) {
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = size;
    io.buffer = buffer.get();
    int64_t blkDelta = 0;
    status = KOLMReadWrite(server, fileId, session, false, &io, 0, false, &blkDelta);
    if (status != TSK_OK) {
      return status;
    }
  }
  buffer[size] = '\0';
  status = ParseConfig(share, buffer.get(), size, session->LogName());
  if (status == TSK_OK) {
    // Stored after the parse, since ParseConfig starts with Clear, which resets buffer_. A buffer
    // handed over earlier would be freed while its text was still needed.
    buffer_ = std::move(buffer);
  }
  return status;
}

TSK_ReturnStatus KOLMDomainConfig::ParseConfig(const std::string& share, const char* text,
                                               size_t length, const char* logName) {
  // Emptied first, and filled again at the very end, so any early return leaves an object without
  // shares but with the new name.
  Clear();
  name_ = share;
  if (logName == nullptr) {
    logName = "";
  }
  // JSON text has no raw NUL, and RapidJSON would take one for the end.
  if (length == 0 || std::memchr(text, '\0', length) != nullptr) {
    return TSK_NOT_FOUND;
  }
  auto doc = std::make_unique<Document>();
  // Iterative: nesting depth costs heap, not the fiber's stack.
  doc->doc.Parse<rapidjson::kParseIterativeFlag>(text, length);
  if (doc->doc.HasParseError()) {
    return TSK_NOT_FOUND;
  }
  if (!doc->doc.IsObject()) {
    return TSK_NOT_FOUND;
  }
  const auto map = doc->doc.FindMember(kShardIpMap);
  if (map == doc->doc.MemberEnd() || !map->value.IsObject()) {
    return TSK_NOT_FOUND;
  }

  // Built aside and moved into shares_ once the whole map has been read, so a wrong type in a
  // later share does not leave the earlier ones behind.
  std::unordered_map<std::string, ShardMap> shares;
  for (auto s = map->value.MemberBegin(); s != map->value.MemberEnd(); ++s) {
    // A value of the wrong JSON type refuses the whole file, while a bad shard name or address
    // further down costs that one shard.
    if (!s->value.IsObject()) {
      return TSK_NOT_FOUND;
    }
    const std::string shareName = StringOf(s->name);
    // Creates the share even when no shard follows or all are dropped. Such a share is found with
    // an empty map, a case AllocateShardForDir has to check. A share name that occurs twice adds
    // to the same map.
    ShardMap& shards = shares[shareName];
    for (auto d = s->value.MemberBegin(); d != s->value.MemberEnd(); ++d) {
      if (!d->value.IsString()) {
        return TSK_NOT_FOUND;
      }
      const std::string shard = StringOf(d->name);
      const std::string address = StringOf(d->value);
      // The shard name becomes one piece of the target between slashes, so a '/' in it would
      // change the number of pieces IsJunctionTarget counts.
      if (!KOLMIsValidName(shard.data(), shard.size())) {
        Log("FS: %s: domain config of '%s': shard '%s' of share '%s' has an invalid name; "
            "dropped\n",
            logName, Escape(share).c_str(), Escape(shard).c_str(), Escape(shareName).c_str());
        continue;
      }
      if (!IsNumericAddress(address)) {
        Log("FS: %s: domain config of '%s': shard '%s' of share '%s' has address '%s', not a "
            "numeric IP address; dropped\n",
            logName, Escape(share).c_str(), Escape(shard).c_str(), Escape(shareName).c_str(),
            Escape(address).c_str());
        continue;
      }
      shards.emplace(shard, address);  // the first of a name wins
    }
  }
  shares_ = std::move(shares);
  doc_ = std::move(doc);
  return TSK_OK;
}

TSK_ReturnStatus KOLMDomainConfig::GetStaleShardsForShare(const std::string& share,
                                                          const ShardMap** shards) const {
  // The pointer given out refers into shares_. It holds until the object is parsed again or
  // destroyed, and the caller does not own it.
  const auto it = shares_.find(share);
  if (it == shares_.end()) {
    return TSK_NOT_FOUND;
  }
  *shards = &it->second;
  return TSK_OK;
}

TSK_ReturnStatus KOLMDomainConfig::GetStaleIPForShard(const std::string& share,
                                                      const std::string& shard,
                                                      std::string* address) const {
  const ShardMap* shards = nullptr;
  const TSK_ReturnStatus status = GetStaleShardsForShare(share, &shards);
  if (status != TSK_OK) {
    return status;
  }
  // An unknown share and an unknown shard both end in TSK_NOT_FOUND, and *address is then left as
  // it was.
  const auto it = shards->find(shard);
  if (it == shards->end()) {
    return TSK_NOT_FOUND;
  }
  *address = it->second;
  return TSK_OK;
}

TSK_ReturnStatus KOLMDomainConfig::AllocateShardForDir(const std::string& share,
                                                       const std::string& dirName,
                                                       std::string* shard,
                                                       std::string* target) const {
  // The directory name is the target's last piece: no '/' may enter it.
  if (!KOLMIsValidName(dirName.data(), dirName.size())) {
    return TSK_BAD_PARAM;
  }
  const ShardMap* shards = nullptr;
  const TSK_ReturnStatus status = GetStaleShardsForShare(share, &shards);
  if (status != TSK_OK) {
    return status;
  }
  // Must come before the pick below, where a size of 0 would be a division by zero.
  if (shards->empty()) {
    return TSK_NOT_FOUND;
  }
  auto it = shards->begin();
  // Map iterators move one step at a time, so the cost grows with the number of shards. With 3
  // shards and a rand() of 7, 7 % 3 = 1 picks the second in name order.
  std::advance(it, static_cast<size_t>(std::rand()) % shards->size());
  *shard = it->first;
  *target = "/" + KOLM_SHARD_EXPANSION_PLACEHOLDER + "/" + it->first + "/" + dirName;
  return TSK_OK;
}

bool KOLMDomainConfig::IsJunctionTarget(const std::string& target, std::string* shard,
                                        std::string* dirName) {
  const std::vector<std::string> pieces = SplitSlashes(target);
  // A well-formed target splits into "", the placeholder, the shard and the directory. A trailing
  // slash adds a fifth piece and so makes it an ordinary link, as does a missing leading slash.
  if (pieces.size() != 4 || !pieces[0].empty() || pieces[1] != KOLM_SHARD_EXPANSION_PLACEHOLDER) {
    return false;
  }
  if (shard != nullptr) {
    *shard = pieces[2];
  }
  if (dirName != nullptr) {
    *dirName = pieces[3];
  }
  return true;
}

TSK_ReturnStatus KOLMDomainConfig::ExpandSymlink(const std::string& target,
                                                 std::string* expanded) const {
  std::string shard;
  std::string dirName;
  if (!IsJunctionTarget(target, &shard, &dirName)) {
    return TSK_NOT_FOUND;
  }
  std::string address;
  // Looks in the share this object was loaded for, since the target itself names a shard but no
  // share.
  const TSK_ReturnStatus status = GetStaleIPForShard(name_, shard, &address);
  if (status != TSK_OK) {
    return status;
  }
  *expanded = "/" + address + "/" + shard + "/" + dirName;
  return TSK_OK;
}

TSK_ReturnStatus KOLMDomainConfig::ExpandLinkTarget(KOLMFSContext* server,
                                                    KOLMLogical::Session* session, uint64_t objId,
                                                    const std::string& target,
                                                    std::string* expanded) {
  // Cleared up front because an empty result with TSK_OK tells the caller to use the stored
  // target.
  expanded->clear();
  // Ordinary links leave here, before the path walk and the file read that a junction costs.
  if (!IsJunctionTarget(target, nullptr, nullptr)) {
    return TSK_OK;
  }
  std::vector<std::string> components;
  uint64_t parentId = 0;
  TSK_ReturnStatus status = KOLM_GetObjPathVec(server, session, objId, false, &components,
                                               &parentId, KOLM_MAX_PATH_COMPONENTS);
  if (status != TSK_OK) {
    return status;
  }
  // The link's own name is the last component and its parent the one before: for "projects",
  // "link" the share is "projects". A link directly in the root has one component and thus no
  // parent name to use.
  if (components.size() < 2) {
    return TSK_NOT_FOUND;
  }
  // Local to the call, so a changed configuration file is seen by the next read of the link.
  KOLMDomainConfig config;
  status = config.Init(components[components.size() - 2], server, session);
  if (status != TSK_OK) {
    return status;
  }
  return config.ExpandSymlink(target, expanded);
}
