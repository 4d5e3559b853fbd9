// The attribute walk and the values the system computes rather than stores:
// global ids, first entry names, read-dir-plus windows and the
// snapshot-difference stream, handle and inode names.
#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/fs/strict_number.h"
#include "kolm/fs/xattr.h"
#include "kolm/fs/xattr_names.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"

// Matched whole by the classifier, not as a prefix: "trusted.gdl.fs.globalid.x" falls through
// every test and is treated as a stored name. The extern declarations in the header give these
// constants external linkage, which a namespace-scope const would otherwise lack.
const char* const kolmSynXattrGlobalIdName = "trusted.gdl.fs.globalid";
const char* const kolmSynXattrDirNameFirst = "trusted.gdl.fs.dirents.name.first";

namespace {

// Names longer than this have no stored attribute.
constexpr size_t kMaxXattrNameLength = 255;

// Lets the log calls run with a null server, which prints as an empty name.
const char* NameOf(const KOLMFSContext* server) {
  return server != nullptr ? server->GetName() : "";
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The stat copy of a node the session holds.
TSK_ReturnStatus HeldStat(KOLMLogical::Session* session, KOLMFSNodeCache::Entry* node,
                          KOLMFileSysTreeValStat* stat) {
  // The caller must have obtained the node through this session first; a node without a stat value
  // ends in TSK_INVALID_STATE and leaves the output untouched.
  const KOLMFileSysTreeVal* val = KOLMNodeStat(session, node);
  if (val == nullptr) {
    return TSK_INVALID_STATE;
  }
  return KOLMFileSysTreeValStat::Decode(val->bytes, KOLMFileSysTreeValStat::kSize, stat);
}

// Cookie alone, or cookie "." size; both plain decimal.
void ClassifyReadDirPlus(std::string_view arg, KOLMXattrName* out) {
  // Failure is the starting state and turns to TSK_OK only once every number has parsed. The
  // cookie may already be written when the size then fails, so readers must check numbers first.
  out->numbers = TSK_BAD_PARAM;
  const size_t dot = arg.find('.');
  if (dot == std::string_view::npos) {
    if (KOLMParseDecimalUint64(arg, &out->cookie)) {
      out->size = KOLM_XATTR_READDIRPLUS_MAX_SIZE;
      out->numbers = TSK_OK;
    }
    return;
  }
  uint64_t size = 0;
  if (KOLMParseDecimalUint64(arg.substr(0, dot), &out->cookie) &&
      KOLMParseDecimalUint64(arg.substr(dot + 1), &size)) {
    // Out-of-range sizes are clamped, not refused: "7.100" gives cookie 7 and size 1024, "7.70000"
    // gives cookie 7 and size 65536.
    if (size > KOLM_XATTR_READDIRPLUS_MAX_SIZE) {
      size = KOLM_XATTR_READDIRPLUS_MAX_SIZE;
    } else if (size < KOLM_XATTR_READDIRPLUS_MIN_SIZE) {
      size = KOLM_XATTR_READDIRPLUS_MIN_SIZE;
    }
    out->size = size;
    out->numbers = TSK_OK;
  }
}

// Decimal count "." handle.
void ClassifySnapDiffData(std::string_view rest, KOLMXattrName* out) {
  out->numbers = TSK_BAD_PARAM;
  // Only the first dot separates, so any later dot stays in the handle. With "70000.H" the count
  // is kept as 70000, the size becomes 65536 and the argument is "H".
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !KOLMParseDecimalUint64(rest.substr(0, dot), &out->count)) {
    return;
  }
  out->size =
      out->count < KOLM_XATTR_SNAPDIFF_STREAM_SIZE ? out->count : KOLM_XATTR_SNAPDIFF_STREAM_SIZE;
  out->arg = rest.substr(dot + 1);
  out->numbers = TSK_OK;
}

}  // namespace

// None of the prefixes begins another, so at most one branch can fit a name. A name that fits none
// keeps the struct's defaults: kStored, no argument, numbers TSK_OK. The argument is a view into
// the name, so the caller's string must outlive the result.
KOLMXattrName KOLMClassifyXattrName(std::string_view name) {
  KOLMXattrName out;
  if (name.empty()) {
    out.kind = KOLMXattrNameKind::kNameList;
  } else if (name == kolmSynXattrGlobalIdName) {
    out.kind = KOLMXattrNameKind::kGlobalId;
  } else if (StartsWith(name, KOLM_XATTR_SNAPDIFF_STREAM_PREFIX)) {
    out.kind = KOLMXattrNameKind::kSnapDiffStream;
    out.arg = name.substr(KOLM_XATTR_SNAPDIFF_STREAM_PREFIX.size());
  } else if (StartsWith(name, KOLM_XATTR_SNAPDIFF_HANDLE_PREFIX)) {
    out.kind = KOLMXattrNameKind::kSnapDiffHandle;
    out.arg = name.substr(KOLM_XATTR_SNAPDIFF_HANDLE_PREFIX.size());
  } else if (StartsWith(name, KOLM_XATTR_SNAPDIFF_INODE_PREFIX)) {
    out.kind = KOLMXattrNameKind::kSnapDiffInode;
    out.arg = name.substr(KOLM_XATTR_SNAPDIFF_INODE_PREFIX.size());
  } else if (StartsWith(name, KOLM_XATTR_SNAPDIFF_DATA_PREFIX)) {
    out.kind = KOLMXattrNameKind::kSnapDiffData;
    // The helper sets the argument itself, past the count, and leaves it empty when the count is
    // malformed.
    ClassifySnapDiffData(name.substr(KOLM_XATTR_SNAPDIFF_DATA_PREFIX.size()), &out);
  } else if (StartsWith(name, KOLM_XATTR_READDIRPLUS_PREFIX)) {
    out.kind = KOLMXattrNameKind::kReadDirPlus;
    out.arg = name.substr(KOLM_XATTR_READDIRPLUS_PREFIX.size());
    ClassifyReadDirPlus(out.arg, &out);
  } else if (name == kolmSynXattrDirNameFirst) {
    out.kind = KOLMXattrNameKind::kDirNameFirst;
  }
  return out;
}

// ToString takes offset before count, the reverse of this function's parameters. Both are uint64_t
// here, so a mix-up would compile without complaint.
TSK_ReturnStatus KOLM_XattrGlobalId(const KOLMGlobalId& id, uint64_t count, uint64_t offset,
                                    char* buffer, uint64_t* length) {
  return id.ToString(buffer, offset, count, length);
}

// Builds "<global id of the parent>:<name of the object>" from a path lookup limited to one
// component. The root is not looked up: it stands as its own parent with an empty name, so its
// value ends in ':'. The output is written only on success.
TSK_ReturnStatus KOLM_XattrGetFirstDirEnt(KOLMFSContext* server, KOLMLogical::Session* session,
                                          const ZARNUUID& volume, uint64_t snapId, uint64_t objId,
                                          std::string* out) {
  if (out == nullptr) {
    return TSK_BAD_PARAM;
  }
  // The caller's session may hold the object, even exclusive: a second
  // session would wait for it behind its own caller. A session at another
  // snapshot holds none of these nodes, so one of our own is safe then.
  const bool own =
      session == nullptr || session->curVolume != volume || session->curSnapId != snapId;
  KOLMLogical::Session local;
  KOLMLogical::Session* s = session;
  TSK_ReturnStatus status = TSK_OK;
  if (own) {
    s = &local;
    // The local session is started only when the caller's cannot be used; otherwise it stays idle
    // and the caller's is neither started nor ended here.
    status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &local, 0);
  }
  std::string name;
  uint64_t parent = KOLM_ROOT_OBJ_ID;
  if (status == TSK_OK && objId != KOLM_ROOT_OBJ_ID) {
    // One component: only the object itself is locked, never its parent.
    std::vector<std::string> components;
    status = KOLM_GetObjPathVec(server, s, objId, false, &components, &parent, 1);
    if (status == TSK_OK && !components.empty()) {
      name = std::move(components.back());
    }
  }
  // A session of our own is ended on failure too, and the result of End replaces the status. Name
  // and parent are already in locals, so the value can be built afterwards. A borrowed session
  // stays open for its owner.
  if (own) {
    status = local.End(status);
  }
  if (status != TSK_OK) {
    return status;
  }
  // The object id is the parent's, while volume and snapshot are the ones the caller asked for.
  KOLMGlobalId id;
  id.volumeId = volume;
  id.snapId = snapId;
  id.objId = parent;
  *out = id.ToString();
  out->push_back(':');
  out->append(name);
  return TSK_OK;
}

// Accepts "name" or "name:suffix" and fills the context from the name alone; "a:b:c" splits into
// three parts and is refused.
TSK_ReturnStatus KOLM_XattrParseSnapDiffAttr(KOLMFSContext* server, const ZARNUUID& volume,
                                             uint64_t objId, const char* text,
                                             KOLMSnapDiffCtx* ctx) {
  if (objId != KOLM_SNAPSHOT_DIR_OBJ_ID) {
    Log("FS: %s: Snapdiff attribute is only supported on .kolm/snapshot dir. Current obj id "
        "%" PRIu64 "\n",
        NameOf(server), objId);
    return TSK_BAD_PARAM;
  }
  const std::vector<std::string_view> parts = KOLMSplitFields(text, ':');
  if (parts.size() >= 3) {
    Log("FS: %s: Incorrect snapdiff attribute format, input :%s\n", NameOf(server), text);
    return TSK_BAD_PARAM;
  }
  // A second part names a stream of the file and is not ours to read.
  const std::string diffName(parts[0]);
  // The parser reports only success or failure, so whatever went wrong with the name reaches the
  // caller as TSK_BAD_PARAM.
  return KOLMParseDiffArgs(server, volume, diffName.c_str(), ctx, false) ? TSK_OK : TSK_BAD_PARAM;
}

// Reads a handle of '~'-separated fields: three for a bare global id, five when a type and a hash
// follow. Any other number of fields is refused.
TSK_ReturnStatus KOLM_XattrParseSnapDiffHandle(KOLMFSContext* server, uint64_t objId,
                                               const char* text, KOLMSnapDiffCtx* ctx) {
  if (objId != KOLM_SNAPSHOT_DIR_OBJ_ID) {
    Log("FS: %s: Snapdiff handle is only supported on .kolm/snapshot dir. Current obj id "
        "%" PRIu64 "\n",
        NameOf(server), objId);
    return TSK_BAD_PARAM;
  }
  const std::string_view handle(text);
  const std::vector<std::string_view> parts = KOLMSplitFields(handle, '~');
  if (parts.size() != 3 && parts.size() != 5) {
    Log("FS: %s: Incorrect snapdiff handle format, input :%s\n", NameOf(server), text);
    return TSK_BAD_PARAM;
  }
  // The first three fields are exactly one global id: nothing after its
  // object id but the next '~'.
  const size_t idLength = parts[0].size() + parts[1].size() + parts[2].size() + 2;
  KOLMGlobalId id;
  if (idLength != KOLMGlobalId::kTextLength ||
      id.FromString(handle.substr(0, KOLMGlobalId::kTextLength)) != TSK_OK) {
    Log("FS: %s: Failed to parse globalId in snapshot diff handle, input: %s'\n", NameOf(server),
        text);
    return TSK_BAD_PARAM;
  }
  // The id part goes into the context before the extra fields are parsed, so after a failure below
  // the context must not be used.
  ctx->ParseDiffInfoFromGlobalId(id, nullptr, 0);
  if (parts.size() == 5) {
    const std::string typeText(parts[3]);
    const std::string hashText(parts[4]);
    if (!ctx->ParseExtraInfo(server, text, typeText.c_str(), hashText.c_str())) {
      return TSK_BAD_PARAM;
    }
  }
  return TSK_OK;
}

// Classifies the name, then works out a size, a data object id and a record flag for its kind. The
// record is reset up front, but its flags are set only after the switch has succeeded, so a failed
// switch leaves flags at 0 even if the context or cookie was filled.
TSK_ReturnStatus KOLM_XattrWalkWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                       const ZARNUUID& volume, uint64_t snapId, uint64_t objId,
                                       const char* name, uint64_t* size, uint64_t* dataObjId,
                                       uint64_t* inode, KOLMFidProp* prop) {
  if (size == nullptr || dataObjId == nullptr || name == nullptr) {
    return TSK_BAD_PARAM;
  }
  const KOLMXattrName cls = KOLMClassifyXattrName(name);
  // Without a record (a plain get) the parsers still need a context.
  KOLMFidProp scratch;
  KOLMFidProp* record = prop != nullptr ? prop : &scratch;
  *record = KOLMFidProp{};

  TSK_ReturnStatus status = TSK_OK;
  uint64_t valueSize = 0;
  // Computed values have no data object and report the owner's own id; only the stored case
  // replaces it.
  uint64_t dataId = objId;
  uint8_t flag = 0;
  switch (cls.kind) {
    case KOLMXattrNameKind::kNameList: {
      KOLMFSNodeCache::Entry* node = nullptr;
      KOLMFileSysTreeValStat stat;
      status = session->FSGetShared(objId, &node);
      if (status == TSK_OK) {
        status = HeldStat(session, node, &stat);
      }
      // The list is not built here: its size comes from the owner's stat. If the stat could not be
      // read, this number is dropped by the status check after the switch.
      valueSize = stat.xattr;
      flag = KOLMFidProp::kNameList;
      break;
    }
    case KOLMXattrNameKind::kGlobalId:
      // Rejected by the id's bit alone, before any output is written.
      if ((objId & KOLM_SYNTHETIC_OBJ_BIT) != 0) {
        Log("FS: GlobalId is not supported for snapshot diff file\n");
        return TSK_NOT_FOUND;
      }
      valueSize = KOLM_SYN_XATTR_GLOBAL_ID_SIZE;
      flag = KOLMFidProp::kGlobalId;
      break;
    case KOLMXattrNameKind::kSnapDiffStream:
    case KOLMXattrNameKind::kSnapDiffHandle:
    case KOLMXattrNameKind::kSnapDiffInode:
    case KOLMXattrNameKind::kSnapDiffData: {
      // The parsers want a C string, and a string_view does not promise a terminator.
      const std::string arg(cls.arg);
      if (cls.kind == KOLMXattrNameKind::kSnapDiffStream) {
        status = KOLM_XattrParseSnapDiffAttr(server, volume, objId, arg.c_str(), &record->ctx);
        valueSize = KOLM_XATTR_SNAPDIFF_STREAM_SIZE;
        flag = KOLMFidProp::kSnapDiffData;
      } else if (cls.kind == KOLMXattrNameKind::kSnapDiffHandle) {
        // Despite its kind, this name carries a diff-file name, so it takes the same parser as the
        // stream. The inode and data names are the ones that carry a handle.
        status = KOLM_XattrParseSnapDiffAttr(server, volume, objId, arg.c_str(), &record->ctx);
        valueSize = KOLMSnapDiffCtx::kHandleLength;
        flag = KOLMFidProp::kSnapDiffHandle;
      } else if (cls.kind == KOLMXattrNameKind::kSnapDiffInode) {
        status = KOLM_XattrParseSnapDiffHandle(server, objId, arg.c_str(), &record->ctx);
        valueSize = KOLM_XATTR_SNAPDIFF_INODE_SIZE;
        flag = KOLMFidProp::kSnapDiffInode;
      } else {
        status = cls.numbers;
        // A malformed count is refused before the handle is looked at, since the argument is then
        // unset.
        if (status == TSK_OK) {
          status = KOLM_XattrParseSnapDiffHandle(server, objId, arg.c_str(), &record->ctx);
        }
        valueSize = cls.size;
        // Same flag as the stream kind; the two differ in the size reported, 65536 there and the
        // capped count here.
        flag = KOLMFidProp::kSnapDiffData;
      }
      if (status != TSK_OK) {
        Log("FS: %s Invalid xattr Input %s, Error: %s\n", NameOf(server), name,
            TSK_ReturnStatusToString(status));
      }
      break;
    }
    case KOLMXattrNameKind::kReadDirPlus: {
      uint32_t qidType = 0;
      // The type is checked before the numbers, so a malformed name on a non-directory yields
      // TSK_NOT_A_DIRECTORY, not TSK_BAD_PARAM.
      status = KOLMGetObjType(session, objId, &qidType);
      if (status != TSK_OK) {
        return status;
      }
      if (qidType != KOLM_QID_DIR) {
        return TSK_NOT_A_DIRECTORY;
      }
      if (cls.numbers != TSK_OK) {
        Log("FS: Invalid params for readdirplus. Input %s\n", name);
        return TSK_BAD_PARAM;
      }
      record->cookie = cls.cookie;
      valueSize = cls.size;
      flag = KOLMFidProp::kReadDirPlus;
      break;
    }
    case KOLMXattrNameKind::kDirNameFirst: {
      std::string value;
      // The whole value is built just to learn its length. Passing the session on lets the callee
      // reuse the locks it may already hold.
      status = KOLM_XattrGetFirstDirEnt(server, session, volume, snapId, objId, &value);
      valueSize = value.size();
      flag = KOLMFidProp::kDirNameFirst;
      break;
    }
    case KOLMXattrNameKind::kStored: {
      // The scan limit is one past the maximum: 255 characters return 255 and pass, while 256 or
      // more return 256 and are refused.
      const size_t length = strnlen(name, kMaxXattrNameLength + 1);
      if (length > kMaxXattrNameLength) {
        return TSK_NOT_FOUND;  // never created
      }
      KOLMFSNodeCache::Entry* node = nullptr;
      // The owner is taken shared before its entry is looked up, and the data object after it. The
      // node pointer itself is not used further.
      status = session->FSGetShared(objId, &node);
      if (status == TSK_OK) {
        status = KOLM_LookupXattrEntry(session, objId, name, length, &dataId);
      }
      KOLMFSNodeCache::Entry* dataNode = nullptr;
      if (status == TSK_OK) {
        status = session->FSGetShared(dataId, &dataNode);
      }
      KOLMFileSysTreeValStat stat;
      if (status == TSK_OK) {
        status = HeldStat(session, dataNode, &stat);
      }
      // The flag stays 0 here, which is how a record tells a stored attribute from the computed
      // kinds.
      valueSize = stat.size;
      break;
    }
  }
  if (status != TSK_OK) {
    return status;
  }

  *size = valueSize;
  *dataObjId = dataId;
  record->flags = flag;
  // For a computed value this is the inode of the object itself. Size and data id are already
  // written by now, so an error from this call can come with both set.
  if (inode != nullptr) {
    return KOLM_GetInode(session, dataId, inode);
  }
  return TSK_OK;
}
