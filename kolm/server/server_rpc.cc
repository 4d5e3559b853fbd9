// The JSON RPC requests of a server: the dispatcher, its prechecks and the
// eleven commands. Requests and replies are property trees (every value a
// string); each reply ends with "status_code" and fits one RRPC.
#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/node.h"
#include "kolm/fs/strict_number.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/server/json_util.h"
#include "kolm/server/server.h"
#include "kolm/volume/volume.h"

using boost::property_tree::ptree;

namespace {

constexpr uint64_t kRootDir = KOLM_ROOT_OBJ_ID;
constexpr uint64_t kSnapshotDir = KOLM_SNAPSHOT_DIR_OBJ_ID;
constexpr uint8_t kDirEntRegular = 8;  // d_type of a regular file
// 63 * 1024 bytes. The bound is inclusive: a file of exactly this size can still be returned with
// its content.
constexpr uint64_t kSmallFileMax = 64512;
constexpr uint32_t kReaddirBytes = 0x100000;
constexpr double kSlowSec = 5.0;
constexpr TSK_ReturnStatus kVersionRefused = TSK_NOT_SUPPORTED;  // 0x0bad0020

// What a handler throws for a member it cannot use; HandleRpc answers it.
class RpcBadMember : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* St(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// push_back appends the key as it stands. ptree's put() would split it at dots, turning
// "user.note" into two levels, and would replace an existing member instead of adding one.
void Put(ptree* tree, const std::string& key, const std::string& value) {
  tree->push_back(ptree::value_type(key, ptree(value)));
}
void PutU64(ptree* tree, const std::string& key, uint64_t value) {
  Put(tree, key, std::to_string(value));
}
void PutStatus(ptree* reply, TSK_ReturnStatus status) { Put(reply, "status", St(status)); }

// The member's text; a missing member throws.
std::string Member(const ptree& request, const char* name) {
  // The '\0' separator makes the whole name one key, since the default path separator is a dot.
  const auto child = request.get_child_optional(ptree::path_type(name, '\0'));
  if (!child) {
    throw RpcBadMember(std::string("No such node (") + name + ")");
  }
  return child->data();
}

// Decimal digits with optional blanks around them, within u64; anything
// else (a sign, a suffix, an overflow) throws.
uint64_t ParseU64(const std::string& text, const char* name) {
  // The cast is needed because isspace is undefined for negative values, which a plain char holds
  // for bytes from 0x80 up where char is signed.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  uint64_t value = 0;
  // `first >= last` catches empty and all-blank text before `&*first` would touch the end
  // iterator: for two blanks, `first` is the end and `last` the beginning. For " 42 " the parser
  // sees "42".
  if (first >= last || !KOLMParseDecimalUint64(std::string_view(&*first, last - first), &value)) {
    throw RpcBadMember(std::string("conversion of data to type \"uint64\" failed (") + name + ")");
  }
  return value;
}

uint64_t MemberU64(const ptree& request, const char* name) {
  return ParseU64(Member(request, name), name);
}

// "get_xattr_value": 1 or true; 0, false, anything else or nothing: false.
bool MemberFlag(const ptree& request, const char* name) {
  const auto child = request.get_child_optional(ptree::path_type(name, '\0'));
  return child && (child->data() == "1" || child->data() == "true");
}

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Eight ASCII bytes at a time.
    uint64_t word;
    // The length test comes first, so the copy never reads past the end. memcpy allows any
    // alignment, and the mask tests the top bit of all eight bytes at once, which is clear in
    // ASCII.
    if (i + 8 <= n && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The ranges leave out 0x80 to 0xbf, which can only continue a character, 0xc0 and 0xc1, which
    // could only start overlong forms, and 0xf5 and up, which lie past U+10FFFF. All of these end
    // in the final else.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A character cut off at the end of the text is refused here, before the loop below would read
    // its missing bytes.
    if (i + len > n) {
      return false;
    }
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xc0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits. For e2 82 ac the value goes from 0x2 to 0x82 to
      // 0x20ac.
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    // Catches what the lead byte alone can't show: e0 80 80 decodes to 0 and is overlong, ed a0 80
    // gives the surrogate 0xd800, and f4 90 80 80 gives 0x110000. Two-byte forms need no check,
    // because starting at 0xc2 already rules out overlong ones.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += len;
  }
  return true;
}

// The length of `s` inside the quotes the JSON writer puts around it.
struct EscapedSizes {
  // Bytes the JSON writer puts out for each input byte. The table must agree with the writer's
  // escaping, including "\/" for a slash and bytes from 0x80 up passed through unchanged, or the
  // page arithmetic of listsmallfile goes wrong.
  uint8_t size[256];
  constexpr EscapedSizes() : size() {
    for (int c = 0; c < 256; c++) {
      if (c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2e) || (c >= 0x30 && c <= 0x5b) ||
          c >= 0x5d) {
        size[c] = 1;
      } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '/' ||
                 c == '"' || c == '\\') {
        size[c] = 2;
      } else {
        size[c] = 6;  // \u00XX
      }
    }
  }
};
constexpr EscapedSizes kEscapedSizes;

// The surrounding quotes are not counted. For the text a/b followed by a line feed the result is 1
// + 2 + 1 + 2 = 6.
size_t EscapedLength(const std::string& s) {
  size_t len = 0;
  for (const char ch : s) {
    len += kEscapedSizes.size[static_cast<unsigned char>(ch)];
  }
  return len;
}

// Pretty-printed sizes of the members of a "listsmallfile" reply: a member
// of "file_list" (eight blanks, both quoted texts, ": ", comma, line feed),
// an element of "large_file_list", and everything but those.
size_t SmallFileEntrySize(const std::string& name, const std::string& data) {
  // The last 8 are four quotes, the colon and blank, the comma and the line feed. A file "a"
  // holding "hi" costs 8 + 1 + 2 + 8 = 19 bytes.
  return 8 + EscapedLength(name) + EscapedLength(data) + 8;
}
// The 4 are two quotes, the comma and the line feed; an array element has no key.
size_t LargeFileEntrySize(const std::string& name) { return 8 + EscapedLength(name) + 4; }
size_t ListReplyFixedSize() {
  // The sum is 158 bytes plus the status text. It is an upper bound: it allows 20 digits for the
  // offset and 10 for the code, and counts "large_file_list" and "next_offset" even though a reply
  // may leave them out.
  const size_t status = std::strlen(St(TSK_OK));
  return 2                  // "{\n"
         + 19 + 7           // "file_list": { ... },
         + 25 + 7           // "large_file_list": [ ... ],
         + 20 + 20 + 3      // "next_offset": "<u64>",
         + 16 + status + 3  // "status": "<text>",
         + 21 + 10 + 2      // "status_code": "<u32>"
         + 2 + 1;           // "}\n" and 0x1E
}

// Runs from its construction, so a handler that reads its members first does not time that part.
// Exactly five seconds does not count as slow.
class SlowWatch {
 public:
  SlowWatch() : start_(KOLMGetTimeSteady()) {}
  double Seconds() const { return KOLMGetTimeElapsedSec(start_); }
  bool Slow() const { return Seconds() > kSlowSec; }

 private:
  KOLMClock::time_point start_;
};

// The object at a '/'-separated path from the volume's root; a path of
// slashes alone is the root itself.
TSK_ReturnStatus ResolvePath(VolHandle& vh, const std::string& path, uint64_t* objId) {
  // An empty path takes this branch too, because it has no character other than a slash.
  if (path.find_first_not_of('/') == std::string::npos) {
    *objId = kRootDir;
    return TSK_OK;
  }
  // LookupByPath takes a pointer to a string it may change, so it gets a copy and the caller's
  // path stays intact.
  std::string rest = path;
  return vh.LookupByPath(kRootDir, &rest, objId);
}

// `format` must hold exactly one %s. snprintf cuts the result to KOLMJsonMaxReason bytes, which
// matters because `text` can come straight from the request.
ptree ErrorReply(const char* format, const std::string& text) {
  char reason[KOLMJsonMaxReason + 1];
  snprintf(reason, sizeof reason, format, text.c_str());
  // A cut may split a character: the reason ends before it.
  std::string cut(reason);
  // If the text itself holds a bad byte, everything from that byte on is dropped, so the reason
  // can always be sent as UTF-8.
  while (!cut.empty() && !IsUtf8(cut)) {
    cut.pop_back();
  }
  return KOLMJsonErrorResponse(cut.c_str(), TSK_BAD_PARAM);
}

}  // namespace

// ---- the dispatcher ----

TSK_ReturnStatus KOLMServer::HandleRpc(const std::string& text, std::string* out, size_t room) {
  using Handler = TSK_ReturnStatus (KOLMServer::*)(const ptree&, ptree*);
  struct Command {
    const char* name;
    Handler handler;
  };
  static const Command kCommands[] = {
      {"getvolstat", &KOLMServer::RpcCmdGetVolStat},
      {"getvolstatv2", &KOLMServer::RpcCmdGetVolStatV2},
      {"setquota", &KOLMServer::RpcCmdSetQuota},
      {"getquota", &KOLMServer::RpcCmdGetQuota},
      {"get_zarn_object_list", &KOLMServer::RpcCmdGetObjectList},
      {"get_space_stats", &KOLMServer::RpcCmdGetSpaceStats},
      {"listxattr", &KOLMServer::RpcCmdListXattr},
      {"setxattr", &KOLMServer::RpcCmdSetXattr},
      {"delxattr", &KOLMServer::RpcCmdDelXattr},
      {"listsmallfile", &KOLMServer::RpcCmdListSmallFile},
      {"get_snapshot_space", &KOLMServer::RpcCmdGetSnapshotSpace},
  };

  ptree request;
  ptree reply;
  std::string name;
  ZARNUUID root;
  // Each of these three steps gets the reply to fill in for its own failure, and a failure skips
  // all later ones. No command is looked up until the request parses and names this server's root.
  TSK_ReturnStatus status = KOLMParseRequest(text, &request, &reply);
  if (status == TSK_OK) {
    status = KOLMExtractParam(request, "request", &name, &reply);
  }
  if (status == TSK_OK) {
    status = KOLMExtractRootMcs(request, &root, &reply);
  }
  if (status == TSK_OK && root != GetUUID()) {
    status = TSK_BAD_PARAM;
    reply = KOLMJsonErrorResponse(nullptr, status);
  } else if (status == TSK_OK) {
    const Command* found = nullptr;
    for (const Command& c : kCommands) {
      if (name == c.name) {
        found = &c;
        break;
      }
    }
    if (found == nullptr) {
      status = TSK_BAD_PARAM;
      reply = ErrorReply("Invalid request : %s", name);
    } else {
      // Member and ParseU64 report unusable members by throwing. The catch replaces the whole
      // reply, so members a handler had already added do not go out with the error.
      try {
        // The page of listsmallfile is cut to this connection's room.
        status = found->handler == &KOLMServer::RpcCmdListSmallFile
                     ? RpcListSmallFilePage(request, &reply, room)
                     : (this->*found->handler)(request, &reply);
      } catch (const std::exception& e) {
        status = TSK_BAD_PARAM;
        reply = ErrorReply("Exception : %s", e.what());
      }
    }
  }
  // PutU64 appends, so a code already in the tree is removed first. The key then occurs once and
  // comes last.
  reply.erase("status_code");
  PutU64(&reply, "status_code", status);
  std::string written;
  if (!KOLMGetJSONStr(reply, true, &written)) {
    status = TSK_FAILURE;
    reply = KOLMJsonErrorResponse("Reply could not be written", status);
    PutU64(&reply, "status_code", status);
    KOLMGetJSONStr(reply, true, &written);
  } else if (written.size() > room || !IsUtf8(written)) {
    // Sent as it is, it would be refused by the connection or unreadable to
    // the client: the reply says so instead.
    const bool tooLarge = written.size() > room;
    Log("KOLMTOOL: %s: RPC %.64s: reply of %zu bytes %s\n", GetName(), name.c_str(), written.size(),
        tooLarge ? "does not fit one frame" : "is not UTF-8 text");
    // Size is judged first, so a reply that is both too large and not UTF-8 is reported as too
    // large. The handler's own status is overwritten, and the returned status matches the code in
    // the reply.
    status = tooLarge ? TSK_BUFFER_TOO_SMALL : TSK_FAILURE;
    reply = KOLMJsonErrorResponse(
        tooLarge ? "Reply does not fit one frame" : "Reply is not UTF-8 text", status);
    PutU64(&reply, "status_code", status);
    KOLMGetJSONStr(reply, true, &written);
  }
  *out = std::move(written);
  return status;
}

// Repeats the root check HandleRpc makes, which covers a handler called by another route. It
// passes no reply to fill in, so the caller must add the "status" member itself.
TSK_ReturnStatus KOLMServer::RpcReqPrecheck(const ptree& request) {
  ZARNUUID root;
  if (KOLMExtractRootMcs(request, &root, nullptr) == TSK_OK && root == GetUUID()) {
    return TSK_OK;
  }
  Log("KOLMTOOL: Invalid RootMCS UUID: %s\n",
      request.get<std::string>(ptree::path_type("rootmcs_uuid", '\0'), "").c_str());
  return TSK_BAD_PARAM;
}

std::string KOLMServer::RpcReqGetVolUuid(const ptree& request) {
  // The member's text is returned unchecked; GetVolumeHandle parses it and refuses what is not a
  // UUID.
  if (const auto member = request.get_child_optional(ptree::path_type("volume_uuid", '\0'))) {
    return member->data();
  }
  ZARNUUID volume;
  uint64_t snapId = 0;
  // There is no way to return a status from here. If no default volume is found, the caller gets
  // the text of a default-constructed UUID and carries on to GetVolumeHandle with it.
  if (KOLMVolume::GetDefault(this, &volume, &snapId) != TSK_OK) {
    volume = ZARNUUID();
  }
  return KOLMUUIDToString(volume);
}

TSK_ReturnStatus KOLMServer::GetVolumeHandle(const std::string& volume, VolHandle* handle) {
  KOLMVolLocator locator;
  // Text that does not parse becomes TSK_FAILURE without a log line, while a failed open keeps its
  // own status and is logged.
  if (KOLMUUIDFromString(volume, &locator.volUUID) != TSK_OK) {
    return TSK_FAILURE;
  }
  const TSK_ReturnStatus status = GetVolLib()->Open(&locator, handle);
  if (status != TSK_OK) {
    Log("KOLMTOOL: %s: Failed to open volume '%s': %s\n", "GetVolumeHandle",
        locator.String(false).c_str(), St(status));
  }
  return status;
}

// ---- statistics ----

namespace {

// "rootmcs_uuid", then "statfs" {<root>: the record's tree}, then "status".
TSK_ReturnStatus VolStatReply(KOLMServer* server, bool v2, ptree* reply) {
  auto stat = std::make_unique<VolStat>();
  // GetVolStat leaves `total` alone and AggregateStats only adds to it, so it has to start out
  // reset.
  stat->total.Reset();
  const TSK_ReturnStatus status = server->GetVolStat(stat.get());
  ptree figures;
  if (v2) {
    stat->ReturnJSONFormat(&figures, 1);
  } else {
    stat->ReturnJSONFormat(&figures);
  }
  const std::string root = KOLMUUIDToString(server->GetUUID());
  Put(reply, "rootmcs_uuid", root);
  ptree statfs;
  statfs.push_back(ptree::value_type(root, figures));
  // The figures are added whatever the status is, so a client has to look at "status" before using
  // them.
  reply->push_back(ptree::value_type("statfs", statfs));
  PutStatus(reply, status);
  return status;
}

}  // namespace

TSK_ReturnStatus KOLMServer::RpcCmdGetVolStat(const ptree& request, ptree* reply) {
  const TSK_ReturnStatus status = RpcReqPrecheck(request);
  if (status != TSK_OK) {
    PutStatus(reply, status);
    return status;
  }
  return VolStatReply(this, false, reply);
}

TSK_ReturnStatus KOLMServer::RpcCmdGetVolStatV2(const ptree& request, ptree* reply) {
  // Tested before the root, and returned without a "status" member: the client sees the refusal in
  // the "status_code" that HandleRpc adds. A missing version throws instead.
  if (MemberU64(request, "version") != 1) {
    return kVersionRefused;
  }
  const TSK_ReturnStatus status = RpcReqPrecheck(request);
  if (status != TSK_OK) {
    PutStatus(reply, status);
    return status;
  }
  return VolStatReply(this, true, reply);
}

// ---- quota and space ----

TSK_ReturnStatus KOLMServer::RpcCmdSetQuota(const ptree& request, ptree* reply) {
  // Parsed first, so a missing or malformed quota throws before any volume is opened.
  const uint64_t quota = MemberU64(request, "quota");
  const SlowWatch watch;
  // Declared out here so the slow-call line can name the volume; it stays empty when the precheck
  // fails.
  std::string volume;
  VolHandle vh;
  TSK_ReturnStatus status = RpcReqPrecheck(request);
  if (status == TSK_OK) {
    volume = RpcReqGetVolUuid(request);
    status = GetVolumeHandle(volume, &vh);
  }
  if (status == TSK_OK) {
    status = vh.SetQuota(quota);
  }
  if (watch.Slow()) {
    Log("KOLMTOOL: %s: RPC setquota for %s quota=%lu completed in %.2f sec: %s\n", GetName(),
        volume.c_str(), static_cast<unsigned long>(quota), watch.Seconds(), St(status));
  }
  PutStatus(reply, status);
  // Reached on the failure paths too, where the handle may never have been opened. The early
  // returns of other handlers come before their handle is declared.
  vh.Close();
  return status;
}

TSK_ReturnStatus KOLMServer::RpcCmdGetQuota(const ptree& request, ptree* reply) {
  const SlowWatch watch;
  std::string volume;
  VolHandle vh;
  TSK_ReturnStatus status = RpcReqPrecheck(request);
  if (status == TSK_OK) {
    volume = RpcReqGetVolUuid(request);
    status = GetVolumeHandle(volume, &vh);
  }
  uint64_t quota = 0;
  if (status == TSK_OK) {
    status = vh.GetQuota(&quota);
  }
  // "quota" is present only on success, so a client can't mistake the initial 0 for a real value.
  if (status == TSK_OK) {
    PutU64(reply, "quota", quota);
  }
  if (watch.Slow()) {
    Log("KOLMTOOL: %s: RPC getquota for %s completed in %.2f sec: %s\n", GetName(), volume.c_str(),
        watch.Seconds(), St(status));
  }
  PutStatus(reply, status);
  vh.Close();
  return status;
}

TSK_ReturnStatus KOLMServer::RpcCmdGetObjectList(const ptree& request, ptree* reply) {
  const SlowWatch watch;
  TSK_ReturnStatus status = RpcReqPrecheck(request);
  KOLMUUIDSet objects;
  if (status == TSK_OK) {
    status = KOLMChunkStore::GetZARNObjList(this, &objects);
  }
  if (status == TSK_OK) {
    ptree list;
    for (const ZARNUUID& object : objects) {
      // Children with empty keys are how a ptree represents a JSON array.
      list.push_back(ptree::value_type("", ptree(KOLMUUIDToString(object))));
    }
    reply->push_back(ptree::value_type("object_list", list));
  }
  if (watch.Slow()) {
    Log("KOLMTOOL: %s: RPC get_zarn_object_list completed in %.2f sec: %s\n", GetName(),
        watch.Seconds(), St(status));
  }
  PutStatus(reply, status);
  return status;
}

TSK_ReturnStatus KOLMServer::RpcCmdGetSpaceStats(const ptree& request, ptree* reply) {
  const SlowWatch watch;
  TSK_ReturnStatus status = RpcReqPrecheck(request);
  if (status != TSK_OK) {
    PutStatus(reply, status);
    return status;
  }
  // Member throws when the name is missing, so it is read before the volume is opened.
  const std::string root = Member(request, "rootmcs_uuid");
  const std::string volume = RpcReqGetVolUuid(request);
  VolHandle vh;
  status = GetVolumeHandle(volume, &vh);
  uint64_t quota = 0;
  if (status == TSK_OK) {
    status = vh.GetQuota(&quota);
  }
  if (status == TSK_OK) {
    // These three go in before StatFS runs. If StatFS then fails, the reply still carries them,
    // without "statfs" and with the failing status.
    Put(reply, "rootmcs_uuid", root);
    Put(reply, "volume_uuid", volume);
    PutU64(reply, "quota", quota);
    P9FSAttr fs = {};
    status = vh.StatFS(false, &fs);
    if (status == TSK_OK) {
      ptree statfs;
      PutU64(&statfs, "bsize", fs.bsize);
      PutU64(&statfs, "blocks", fs.blocks);
      PutU64(&statfs, "bfree", fs.bfree);
      PutU64(&statfs, "bavail", fs.bavail);
      PutU64(&statfs, "files", fs.files);
      PutU64(&statfs, "ffree", fs.ffree);
      PutU64(&statfs, "fsid", fs.fsid);
      PutU64(&statfs, "namelen", fs.namelen);
      reply->push_back(ptree::value_type("statfs", statfs));
    }
  }
  if (watch.Slow()) {
    Log("KOLMTOOL: %s: RPC get_space_stats for %s completed in %.2f sec: %s\n", GetName(),
        volume.c_str(), watch.Seconds(), St(status));
  }
  PutStatus(reply, status);
  vh.Close();
  return status;
}

TSK_ReturnStatus KOLMServer::RpcCmdGetSnapshotSpace(const ptree& request, ptree* reply) {
  const SlowWatch watch;
  TSK_ReturnStatus status = RpcReqPrecheck(request);
  if (status != TSK_OK) {
    PutStatus(reply, status);
    return status;
  }
  // Here the root is checked before the version, the reverse of getvolstatv2, so a wrong root is
  // what gets reported when both are wrong.
  if (MemberU64(request, "version") != 1) {
    return kVersionRefused;
  }
  const std::string root = Member(request, "rootmcs_uuid");
  const std::string snapName = Member(request, "snapshot_name");
  const std::string volume = RpcReqGetVolUuid(request);
  VolHandle vh;
  status = GetVolumeHandle(volume, &vh);
  uint64_t snapId = 0;
  if (status == TSK_OK) {
    status = KOLMMgmtVol::GetSnapshotId(this, vh.Volume(), snapName.c_str(), &snapId);
  }
  uint64_t objects = 0;
  uint64_t blocks = 0;
  uint64_t shared = 0;
  if (status == TSK_OK) {
    KOLMLogical::Session session;
    status = KOLMLogical::KOLMInitLogicalTxn(GetLLog(), KOLMLogical::Op::UNSPECIFIED, &session, 0);
    if (status == TSK_OK) {
      status = session.SnapCacheGetCounts(vh.Volume(), snapId, &objects, &blocks, &shared);
    }
    // End is called even when the session could not be set up, and its result replaces the status.
    // The counts are therefore sent only if End also returns TSK_OK.
    status = session.End(status);
  }
  if (status == TSK_OK) {
    Put(reply, "rootmcs_uuid", root);
    Put(reply, "volume_uuid", volume);
    Put(reply, "snapshot_name", snapName);
    P9FSAttr fs = {};
    status = vh.StatFS(false, &fs);
    if (status == TSK_OK) {
      // The counts are in blocks, so the client needs the block size to turn them into bytes: 10
      // blocks of 4096 are 40960 bytes. If StatFS fails, all three figures are left out.
      PutU64(reply, "block_size", fs.bsize);
      PutU64(reply, "blocks_shared", shared);
      PutU64(reply, "total_blocks", blocks);
      Log("KOLMTOOL: %s: snap: %ld (%s) sharedBlks=%lu ownedBlocks=%lu\n", GetName(),
          static_cast<long>(snapId), snapName.c_str(), static_cast<unsigned long>(shared),
          static_cast<unsigned long>(blocks));
    }
  }
  if (watch.Slow()) {
    Log("KOLMTOOL: %s: RPC get_snapshot_capacity for %s completed in %.2f sec: %s\n", GetName(),
        volume.c_str(), watch.Seconds(), St(status));
  }
  PutStatus(reply, status);
  vh.Close();
  return status;
}

// ---- extended attributes ----

TSK_ReturnStatus KOLMServer::RpcCmdListXattr(const ptree& request, ptree* reply) {
  const std::string path = Member(request, "file_path");
  const bool withValues = MemberFlag(request, "get_xattr_value");
  const SlowWatch watch;
  VolHandle vh;
  uint64_t objId = 0;
  TSK_ReturnStatus status = RpcReqPrecheck(request);
  if (status == TSK_OK) {
    status = GetVolumeHandle(RpcReqGetVolUuid(request), &vh);
  }
  if (status == TSK_OK) {
    status = ResolvePath(vh, path, &objId);
  }
  uint64_t size = 0;
  if (status == TSK_OK) {
    uint64_t dataObjId = 0;
    uint64_t inode = 0;
    KOLMFidProp prop;
    status = vh.XattrWalk(objId, "", &size, &dataObjId, &inode, &prop);
  }
  // An object without attributes succeeds with no "xattr_list" member at all, rather than with an
  // empty one.
  if (status == TSK_OK && size > 0) {
    std::vector<char> names(size);
    uint64_t length = 0;
    status = vh.XattrBuildList(objId, size, 0, names.data(), &length);
    // Keeps the walk inside the buffer even if the reported length is larger than the size asked
    // for.
    length = std::min<uint64_t>(length, size);
    ptree list;
    // Names end in a zero byte; the walk stays inside what was filled, and
    // an unterminated last name ends it.
    for (uint64_t at = 0; status == TSK_OK && at < length;) {
      const void* zero = std::memchr(names.data() + at, '\0', length - at);
      if (zero == nullptr) {
        break;
      }
      // For the bytes a 0 b c 0 the first zero is at 1, giving "a" and moving `at` to 2; the next
      // is at 4, giving "bc" and moving `at` to 5, which ends the loop.
      const uint64_t end = static_cast<const char*>(zero) - names.data();
      const std::string name(names.data() + at, end - at);
      at = end + 1;
      if (!withValues) {
        list.push_back(ptree::value_type("", ptree(name)));
        continue;
      }
      std::string value;
      // One attribute that can't be read ends the loop and drops the whole list, so a client never
      // gets a partial list marked as complete.
      status = vh.XattrGet(objId, name.c_str(), &value);
      if (status == TSK_OK) {
        // With values the list is an object keyed by attribute name; without them it is an array
        // of names. value_type keeps dots in the name as part of the key.
        list.push_back(ptree::value_type(name, ptree(value)));
      }
    }
    if (status == TSK_OK) {
      reply->push_back(ptree::value_type("xattr_list", list));
    }
  }
  if (watch.Slow()) {
    Log("KOLMTOOL: %s: RPC listxattr completed in %.2f sec: %s\n", GetName(), watch.Seconds(),
        St(status));
  }
  PutStatus(reply, status);
  vh.Close();
  return status;
}

namespace {

// The body shared by "setxattr" and "delxattr": `one` computes the status
// of one element of "xattr_list"; the element's attribute is its key
// (`namedByKey`) or its value.
template <typename One>
TSK_ReturnStatus ChangeXattrs(KOLMServer* server, const ptree& request, ptree* reply,
                              const char* word, bool namedByKey, One one) {
  const SlowWatch watch;
  VolHandle vh;
  TSK_ReturnStatus status = server->RpcReqPrecheck(request);
  if (status == TSK_OK) {
    status = server->GetVolumeHandle(server->RpcReqGetVolUuid(request), &vh);
  }
  // Looked up as optionals, not through Member, so a missing one gives a "reason" in the normal
  // reply rather than an exception. If both are missing, "file_path" is the one named.
  const auto path = request.get_child_optional(ptree::path_type("file_path", '\0'));
  const auto list = request.get_child_optional(ptree::path_type("xattr_list", '\0'));
  if (status == TSK_OK && (!path || !list)) {
    status = TSK_BAD_PARAM;
    Put(reply, "reason",
        !path ? "Missing required param 'file_path'" : "Missing required param 'xattr_list'");
  }
  uint64_t objId = 0;
  if (status == TSK_OK) {
    status = ResolvePath(vh, path->data(), &objId);
  }
  if (status == TSK_OK) {
    ptree errors;
    for (const auto& element : *list) {
      // A failing element does not stop the loop, and nothing is rolled back. If the second of
      // three fails, the first and third changes stay, the reply lists the second in "error_list",
      // and the overall status is TSK_FAILURE.
      const TSK_ReturnStatus one_status = one(vh, objId, element);
      if (one_status != TSK_OK) {
        // Must pick the same part of the element that `one` reads as the attribute name, or the
        // error would be listed under the wrong text.
        const std::string& name = namedByKey ? element.first : element.second.data();
        errors.push_back(ptree::value_type(name, ptree(St(one_status))));
      }
    }
    if (!errors.empty()) {
      reply->push_back(ptree::value_type("error_list", errors));
      status = TSK_FAILURE;
    }
  }
  if (watch.Slow()) {
    Log("KOLMTOOL: %s: RPC %s completed in %.2f sec: %s\n", server->GetName(), word,
        watch.Seconds(), St(status));
  }
  PutStatus(reply, status);
  vh.Close();
  return status;
}

}  // namespace

TSK_ReturnStatus KOLMServer::RpcCmdSetXattr(const ptree& request, ptree* reply) {
  return ChangeXattrs(this, request, reply, "setxattr", true,
                      [](VolHandle& vh, uint64_t objId, const ptree::value_type& element) {
                        const std::string& name = element.first;
                        const std::string& value = element.second.data();
                        if (name.empty()) {
                          return TSK_BAD_PARAM;
                        }
                        // An empty value removes an attribute that can be read and otherwise
                        // creates it empty. Sending the same empty value twice for a new name thus
                        // creates the attribute and then deletes it, so a repeated request is not
                        // harmless.
                        if (!value.empty()) {
                          return vh.XattrSet(objId, name.c_str(), value);
                        }
                        std::string old;
                        if (vh.XattrGet(objId, name.c_str(), &old) == TSK_OK) {
                          return vh.XattrDelete(objId, name.c_str());
                        }
                        return vh.XattrSet(objId, name.c_str(), value);
                      });
}

TSK_ReturnStatus KOLMServer::RpcCmdDelXattr(const ptree& request, ptree* reply) {
  return ChangeXattrs(this, request, reply, "delxattr", false,
                      [](VolHandle& vh, uint64_t objId, const ptree::value_type& element) {
                        // The list is an array here, so the name is the element's value and its
                        // key is not looked at.
                        const std::string& name = element.second.data();
                        if (name.empty()) {
                          return TSK_BAD_PARAM;
                        }
                        return vh.XattrDelete(objId, name.c_str());
                      });
}

// ---- small files ----

TSK_ReturnStatus KOLMServer::RpcCmdListSmallFile(const ptree& request, ptree* reply) {
  // Pages to the fixed kRpcReplyRoom. HandleRpc bypasses this method and passes the actual room of
  // its connection.
  return RpcListSmallFilePage(request, reply, kRpcReplyRoom);
}

TSK_ReturnStatus KOLMServer::RpcListSmallFilePage(const ptree& request, ptree* reply, size_t room) {
  // The members are read before the volume is opened, as they can throw.
  const uint64_t version = MemberU64(request, "version");
  const std::string dirPath = Member(request, "dir_path");
  uint64_t offset = 0;
  // No offset means the start of the directory, but one that is present and malformed throws
  // instead of restarting the listing.
  if (request.get_child_optional(ptree::path_type("offset", '\0'))) {
    offset = MemberU64(request, "offset");
  }
  const SlowWatch watch;
  VolHandle vh;
  uint32_t calls = 0;
  size_t numSmall = 0;
  size_t numLarge = 0;
  // A wrong version falls through to the end instead of returning at once, so this reply does
  // carry a "status" member.
  TSK_ReturnStatus status = version == 1 ? TSK_OK : kVersionRefused;
  if (status == TSK_OK) {
    status = RpcReqPrecheck(request);
  }
  if (status == TSK_OK) {
    status = GetVolumeHandle(RpcReqGetVolUuid(request), &vh);
  }
  uint64_t dirObjId = 0;
  if (status == TSK_OK) {
    status = ResolvePath(vh, dirPath, &dirObjId);
  }
  if (status == TSK_OK) {
    P9ObjectAttr attr = {};
    KOLMObjType type = KOLM_OBJ_FILE;
    uint64_t inode = 0;
    status = vh.GetAttr(dirObjId, &attr, &type, &inode);
    if (status == TSK_OK && type != KOLM_OBJ_DIR) {
      status = TSK_NOT_A_DIRECTORY;
    }
  }
  if (status == TSK_OK) {
    // Every member is counted at the size the writer gives it, against the
    // room of one RRPC with the reply's fixed members.
    size_t used = ListReplyFixedSize();
    // `nextOffset` is the cookie of the last entry dealt with and goes to the client; `readOffset`
    // is where the next batch starts. With cookies 10, 20 and 30, if the third entry does not fit,
    // the client gets 20 and its next page begins with that third entry.
    uint64_t nextOffset = offset;
    uint64_t readOffset = offset;
    ptree files;
    ptree large;
    auto batch = std::make_unique<P9CmdRReaddir>();
    bool full = false;
    while (status == TSK_OK && !full) {
      *batch = {};
      status = dirObjId == kSnapshotDir
                   ? vh.ReadSnapshotDir(dirObjId, readOffset, kReaddirBytes, batch.get(), nullptr)
                   : vh.Readdir(dirObjId, readOffset, kReaddirBytes, batch.get());
      calls++;
      if (status != TSK_OK) {
        Log("KOLMTOOL: %s: Failed to readdir for dirObjId=%lu '%s': %s\n", GetName(),
            static_cast<unsigned long>(dirObjId), dirPath.c_str(), St(status));
        break;
      }
      if (batch->numEntries == 0) {
        // Zero stands for the end of the directory, and "next_offset" is then left out of the
        // reply.
        nextOffset = 0;
        break;
      }
      for (uint32_t i = 0; i < batch->numEntries && status == TSK_OK; i++) {
        const P9DirEntry& entry = batch->entries[i];
        // Skipped entries do not move `nextOffset`. At worst the next page reads them again and
        // skips them again.
        if (entry.type != kDirEntRegular) {
          continue;
        }
        // strnlen stops at the array's end, so a name that fills it with no zero byte is still
        // read correctly.
        const std::string name(entry.name, strnlen(entry.name, sizeof entry.name));
        uint64_t objId = 0;
        uint32_t qidType = 0;
        TSK_ReturnStatus one =
            vh.Lookup(dirObjId, name.c_str(), ZARNUUID(), false, 0xffff, &objId, &qidType);
        // The attribute record is packed: its size is copied out.
        uint64_t size = 0;
        if (one == TSK_OK) {
          P9ObjectAttr attr = {};
          KOLMObjType type = KOLM_OBJ_FILE;
          uint64_t inode = 0;
          one = vh.GetAttr(objId, &attr, &type, &inode);
          size = attr.size;
        }
        std::string data;
        // An empty file needs no read and is listed with empty content. A larger one is not read
        // either, and its size alone sends it to the large list.
        if (one == TSK_OK && size <= kSmallFileMax && size > 0) {
          data.resize(size);
          KOLMFileIOInfo io;
          io.offset = 0;
          io.length = size;
          io.buffer = data.data();
          uint64_t got = 0;
          one = vh.Read(objId, &io, &got, false, false, false);
          // If the file shrank after its size was taken, the string is trimmed to the bytes
          // actually read; otherwise zero bytes from the resize would pass as content.
          data.resize(std::min<uint64_t>(got, size));
        }
        // A file removed since the directory was read is passed over. Any other error fails the
        // whole request.
        if (one == TSK_NOT_FOUND) {
          continue;
        }
        if (one != TSK_OK) {
          status = one;
          break;
        }
        if (!IsUtf8(name)) {
          // A name the reply cannot carry as text.
          Log("KOLMTOOL: %s: listsmallfile: skipping a name that is not UTF-8 in '%s'\n", GetName(),
              dirPath.c_str());
          // The entry counts as dealt with, so a page that ends here resumes behind it.
          nextOffset = entry.offset;
          continue;
        }
        // "Large" also covers short files whose content is not UTF-8, since the reply can't carry
        // those bytes as text.
        bool small = size <= kSmallFileMax && IsUtf8(data);
        size_t cost = small ? SmallFileEntrySize(name, data) : LargeFileEntrySize(name);
        // Escaping can make content up to six times longer. A file that would not fit even a page
        // of its own is listed by name; otherwise no page could ever get past it.
        if (small && ListReplyFixedSize() + cost > room) {
          small = false;
          cost = LargeFileEntrySize(name);
        }
        // Tested before the entry is added and before `nextOffset` moves, so the entry that did
        // not fit is the first one the next page considers.
        if (used + cost > room) {
          full = true;
          break;
        }
        if (small) {
          files.push_back(ptree::value_type(name, ptree(data)));
          numSmall++;
        } else {
          large.push_back(ptree::value_type("", ptree(name)));
          numLarge++;
        }
        used += cost;
        nextOffset = entry.offset;
      }
      const uint64_t last = batch->entries[batch->numEntries - 1].offset;
      if (!full && last == readOffset) {
        nextOffset = 0;  // a cookie that does not move on: nothing more to read
        break;
      }
      // Continues behind the whole batch, including entries that were skipped.
      readOffset = last;
    }
    // After an error neither list is sent, even if part of the page was already built, so the
    // client has to ask again from the same offset.
    if (status == TSK_OK) {
      reply->push_back(ptree::value_type("file_list", files));
      if (!large.empty()) {
        reply->push_back(ptree::value_type("large_file_list", large));
      }
      // The client passes this value back as "offset" and repeats until a reply comes without it.
      if (nextOffset != 0) {
        PutU64(reply, "next_offset", nextOffset);
      }
    }
  }
  if (watch.Slow()) {
    Log("KOLMTOOL: %s: RPC listsmallfile completed in %.2f sec: %s, numCalls=%u "
        "numSmallFiles=%zu numLargeFiles=%zu\n",
        GetName(), watch.Seconds(), St(status), calls, numSmall, numLarge);
  }
  PutStatus(reply, status);
  vh.Close();
  return status;
}
