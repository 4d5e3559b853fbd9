// Arbitrary text as an extended attribute name, a diff-file name, the type
// and hash fields of one, and a snapshot-difference handle: the classifier
// and the parsers never throw or read past the text, what they accept obeys
// their bounds, and every accepted diff name or handle printed again from its
// context parses back to the same context. The text also goes in as a
// command line of `readsnapdiff` (each blank-separated argument a diff name
// in numeric mode) and as a name walked in the snapshot directory (name mode,
// over a few snapshot names): a name accepted there names known snapshots in
// order and parses as its ids do in numeric mode.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kolm/fs/node.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/fs/xattr.h"
#include "kolm/fs/xattr_names.h"
#include "kolm/platform/log.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

bool SameCtx(const KOLMSnapDiffCtx& a, const KOLMSnapDiffCtx& b) {
  return a.snapId1 == b.snapId1 && a.snapId2 == b.snapId2 && a.startObjid == b.startObjid &&
         a.extraInfoType == b.extraInfoType && a.hash == b.hash;
}

bool AllDecimal(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

void FuzzClassifier(std::string_view name) {
  const KOLMXattrName n = KOLMClassifyXattrName(name);
  Check((n.kind == KOLMXattrNameKind::kNameList) == name.empty());
  if (!n.arg.empty()) {
    // The argument is the end of the name itself.
    Check(n.arg.data() >= name.data() && n.arg.data() + n.arg.size() == name.data() + name.size());
  }
  switch (n.kind) {
    case KOLMXattrNameKind::kGlobalId:
      Check(name == kolmSynXattrGlobalIdName);
      break;
    case KOLMXattrNameKind::kDirNameFirst:
      Check(name == kolmSynXattrDirNameFirst);
      break;
    case KOLMXattrNameKind::kReadDirPlus:
      if (n.numbers == TSK_OK) {
        Check(n.size >= KOLM_XATTR_READDIRPLUS_MIN_SIZE &&
              n.size <= KOLM_XATTR_READDIRPLUS_MAX_SIZE);
        const size_t dot = n.arg.find('.');
        Check(dot == std::string_view::npos
                  ? AllDecimal(n.arg) && n.size == KOLM_XATTR_READDIRPLUS_MAX_SIZE
                  : AllDecimal(n.arg.substr(0, dot)) && AllDecimal(n.arg.substr(dot + 1)));
      }
      break;
    case KOLMXattrNameKind::kSnapDiffData:
      if (n.numbers == TSK_OK) {
        Check(n.size == (n.count < KOLM_XATTR_SNAPDIFF_STREAM_SIZE
                             ? n.count
                             : KOLM_XATTR_SNAPDIFF_STREAM_SIZE));
        // prefix, the count's digits, '.', the handle.
        const std::string_view digits =
            name.substr(KOLM_XATTR_SNAPDIFF_DATA_PREFIX.size(),
                        name.size() - KOLM_XATTR_SNAPDIFF_DATA_PREFIX.size() - n.arg.size() - 1);
        Check(AllDecimal(digits) && name[name.size() - n.arg.size() - 1] == '.');
      }
      break;
    case KOLMXattrNameKind::kStored:
      for (const std::string_view prefix :
           {KOLM_XATTR_SNAPDIFF_STREAM_PREFIX, KOLM_XATTR_SNAPDIFF_HANDLE_PREFIX,
            KOLM_XATTR_SNAPDIFF_INODE_PREFIX, KOLM_XATTR_SNAPDIFF_DATA_PREFIX,
            KOLM_XATTR_READDIRPLUS_PREFIX}) {
        Check(name.substr(0, prefix.size()) != prefix);
      }
      break;
    default:
      break;
  }
}

void FuzzDiffName(const std::string& text) {
  KOLMSnapDiffCtx ctx;
  if (!KOLMParseDiffArgs(nullptr, ZARNUUID{}, text.c_str(), &ctx, true)) {
    return;
  }
  Check(ctx.snapId1 < ctx.snapId2 && ctx.snapId2 < (uint64_t{1} << 32));
  Check(ctx.extraInfoType == 0 || ctx.extraInfoType == 5 || ctx.extraInfoType == 6);
  size_t carets = 0;
  for (const char c : text) {
    carets += c == '^';
  }
  char again[128];
  if (carets == 2) {
    snprintf(again, sizeof(again), "%" PRIu64 "^%" PRIu64 "^%" PRIu64, ctx.snapId1, ctx.snapId2,
             ctx.startObjid);
  } else {
    snprintf(again, sizeof(again), "%" PRIu64 "^%" PRIu64 "^%" PRIu64 "^%x^%" PRIx64, ctx.snapId1,
             ctx.snapId2, ctx.startObjid, static_cast<unsigned>(ctx.extraInfoType), ctx.hash);
  }
  KOLMSnapDiffCtx back;
  Check(KOLMParseDiffArgs(nullptr, ZARNUUID{}, again, &back, true) && SameCtx(back, ctx));
  // The generated name and its synthetic object.
  char name[KOLMSnapDiffCtx::kNameBufferSize];
  ctx.GenerateDiffFileName(name, sizeof(name));
  const uint64_t id = ConstructSyntheticFileObjId(name, strlen(name));
  Check(id >> 60 == 1);
}

// The snapshot names name mode knows, and their ids.
struct KnownSnap {
  const char* name;
  uint64_t id;
};
constexpr KnownSnap kKnownSnaps[] = {
    {"s1", 1}, {"s2", 2}, {"daily", 7}, {"7", 9}, {"last", 4294967294ull}};

TSK_ReturnStatus ResolveKnown(KOLMLogicalContext*, const ZARNUUID&, const char* name,
                              uint64_t* snapId) {
  for (const KnownSnap& k : kKnownSnaps) {
    if (strcmp(k.name, name) == 0) {
      *snapId = k.id;
      return TSK_OK;
    }
  }
  return TSK_NOT_FOUND;
}

const KnownSnap* Known(std::string_view name) {
  for (const KnownSnap& k : kKnownSnaps) {
    if (name == k.name) {
      return &k;
    }
  }
  return nullptr;
}

// A walk's name: the two snapshot fields are names.
void FuzzWalkName(const std::string& text) {
  KOLMSnapDiffCtx ctx;
  if (!KOLMParseDiffArgs(nullptr, ZARNUUID{}, text.c_str(), &ctx, false)) {
    return;
  }
  const size_t first = text.find('^');
  const size_t second = text.find('^', first + 1);
  Check(first != std::string::npos && second != std::string::npos);
  const KnownSnap* a = Known(std::string_view(text).substr(0, first));
  const KnownSnap* b = Known(std::string_view(text).substr(first + 1, second - first - 1));
  Check(a != nullptr && b != nullptr && ctx.snapId1 == a->id && ctx.snapId2 == b->id &&
        a->id < b->id);
  // The same name with the ids for the names, in numeric mode.
  const std::string numeric =
      std::to_string(a->id) + "^" + std::to_string(b->id) + text.substr(second);
  KOLMSnapDiffCtx byId;
  Check(KOLMParseDiffArgs(nullptr, ZARNUUID{}, numeric.c_str(), &byId, true) && SameCtx(byId, ctx));
}

// A command line: every blank-separated argument as a diff name.
void FuzzCommandLine(const std::string& text) {
  size_t from = 0;
  for (int args = 0; from < text.size() && args < 16; args++) {
    const size_t start = text.find_first_not_of(" \t", from);
    if (start == std::string::npos) {
      return;
    }
    const size_t end = text.find_first_of(" \t", start);
    const std::string arg = text.substr(start, end == std::string::npos ? end : end - start);
    FuzzDiffName(arg);
    FuzzWalkName(arg);
    from = end == std::string::npos ? text.size() : end;
  }
}

void FuzzExtraInfo(const std::string& text) {
  const size_t caret = text.find('^');
  const std::string type = text.substr(0, caret);
  const std::string hash = caret == std::string::npos ? "" : text.substr(caret + 1);
  KOLMSnapDiffCtx ctx;
  if (!ctx.ParseExtraInfo(nullptr, text.c_str(), type.c_str(), hash.c_str())) {
    return;
  }
  Check(ctx.extraInfoType == 0 || ctx.extraInfoType == 5 || ctx.extraInfoType == 6);
  Check(ctx.extraInfoType != 0 || ctx.hash == 0);
  if (ctx.extraInfoType != 0) {
    char printed[17];
    snprintf(printed, sizeof(printed), "%" PRIx64, ctx.hash);
    KOLMSnapDiffCtx back;
    Check(back.ParseExtraInfo(nullptr, "", type.c_str(), printed) && back.hash == ctx.hash);
  }
}

void FuzzHandle(const std::string& text) {
  KOLMSnapDiffCtx ctx;
  if (KOLM_XattrParseSnapDiffHandle(nullptr, KOLM_SNAPSHOT_DIR_OBJ_ID, text.c_str(), &ctx) !=
      TSK_OK) {
    return;
  }
  Check((ctx.startObjid & KOLM_SYNTHETIC_OBJ_BIT) == 0);
  ZARNUUID volume;
  Check(KOLMUUIDParse(text.c_str(), &volume));
  const std::string printed = ctx.ToString(volume);
  Check(printed.size() == KOLMSnapDiffCtx::kHandleLength);
  KOLMSnapDiffCtx back;
  Check(KOLM_XattrParseSnapDiffHandle(nullptr, KOLM_SNAPSHOT_DIR_OBJ_ID, printed.c_str(), &back) ==
            TSK_OK &&
        SameCtx(back, ctx));
  // Only the snapshot directory has handles.
  KOLMSnapDiffCtx elsewhere;
  Check(KOLM_XattrParseSnapDiffHandle(nullptr, KOLM_ROOT_OBJ_ID, text.c_str(), &elsewhere) ==
        TSK_BAD_PARAM);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parsers log every refusal; keep the run's output to the fuzzer's own.
  KOLMFuzzQuietLog();
  KOLMSetSnapDiffNameResolver(ResolveKnown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FuzzClassifier(bytes);
  // The parsers take C strings, as the walk hands them.
  const std::string text(bytes.substr(0, bytes.find('\0')));
  FuzzClassifier(text);
  FuzzDiffName(text);
  FuzzExtraInfo(text);
  FuzzHandle(text);
  FuzzWalkName(text);
  FuzzCommandLine(text);
  // What a prefixed name hands on.
  const KOLMXattrName n = KOLMClassifyXattrName(text);
  if (!n.arg.empty()) {
    const std::string arg(n.arg);
    FuzzDiffName(arg.substr(0, arg.find(':')));
    FuzzWalkName(arg.substr(0, arg.find(':')));
    FuzzHandle(arg);
  }
  return 0;
}
