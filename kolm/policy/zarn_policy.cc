/*
 * Turns policy text or an XML profile into a binary expression and back, and keeps a
 * default-policy text file for each policy class that has a file name. Input that starts with '<'
 * goes through the conversion library, an older text with i<decimal> integers is first rewritten
 * by OldPolicyText, and other text is taken as it is; TextToExpr then makes the expression. File
 * contents stream through the expression converter by callbacks whose context struct holds the
 * descriptor and one piece buffer. A new policy is complete and synced under a temporary name
 * before it takes the real one.
 */
#include "kolm/policy/zarn_policy.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/policy/expr_text.h"
#include "kolm/policy/zarn_policy_edit.h"
#include "kolm/policy/zarn_policy_lib.h"

namespace {

// Policies written before the current text form use a list of ("name" value)
// pairs whose values are i<decimal> integers or quoted strings. OldPolicyText
// rewrites such a text in the current form, each integer in the form its
// field reads; false when the text is not of that form.
class OldPolicyText {
 public:
  // The text is not copied: p_ and end_ point into the caller's bytes, which need no terminator
  // because each read is checked against end_ first.
  OldPolicyText(const char* text, uint64_t length) : p_(text), end_(text + length) {}

  // One forward pass that copies strings with their quotes and rewrites the integers: (("a" i2))
  // becomes (("a" 2)) when the field "a" is UINT32. A value that is itself a list, such as (0
  // 100), is neither a string nor an i<decimal>, so the pass returns false. *out may then hold a
  // partial text and must be ignored.
  bool Convert(std::string* out) {
    out->clear();
    bool sawInteger = false;
    SkipSpace();
    if (!Take('(')) return false;
    out->push_back('(');
    bool first = true;
    for (;;) {
      SkipSpace();
      if (Take(')')) break;
      if (!Take('(')) return false;
      if (!first) out->push_back(' ');
      first = false;
      out->push_back('(');
      SkipSpace();
      const char* nameStart = p_;
      if (!String()) return false;
      // Drops the two quotes to get the bare name for the field lookup: for a two-letter name p_
      // has moved by 4, so the view has 4 - 2 characters.
      const std::string_view name(nameStart + 1, p_ - nameStart - 2);
      out->append(nameStart, p_);
      out->push_back(' ');
      SkipSpace();
      if (p_ < end_ && *p_ == '"') {
        const char* valueStart = p_;
        if (!String()) return false;
        out->append(valueStart, p_);
      } else {
        if (!Integer(name, out)) return false;
        sawInteger = true;
      }
      SkipSpace();
      if (!Take(')')) return false;
      out->push_back(')');
    }
    out->push_back(')');
    // Only white space may follow the closing parenthesis; another byte leaves p_ short of end_,
    // and the text is not taken as the old form.
    SkipSpace();
    // A text of strings alone reads the same in either form.
    return p_ == end_ && sawInteger;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }
  bool Take(char c) {
    if (p_ < end_ && *p_ == c) {
      p_++;
      return true;
    }
    return false;
  }
  // A quoted string, escapes left for the current form's reader to judge.
  bool String() {
    // Leaves p_ just past the closing quote. A backslash skips the byte after it too, so an
    // escaped quote does not end the string; a text that stops inside the string gives false.
    if (!Take('"')) return false;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\') {
        p_++;
        if (p_ == end_) return false;
      }
      p_++;
    }
    return Take('"');
  }
  // i<decimal>, written as the integer type the attribute's field reads.
  bool Integer(std::string_view name, std::string* out) {
    if (!Take('i')) return false;
    const bool negative = Take('-');
    const char* digits = p_;
    uint64_t magnitude = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      // Collects the digits without their sign and refuses a number beyond 64 bits instead of
      // letting it wrap.
      if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<uint64_t>(*p_ - '0'), &magnitude)) {
        return false;
      }
      p_++;
    }
    // A lone i or i- has no digits and is refused. The negative limit is 2^63, one above
    // INT64_MAX, so that the lowest int64 value still passes.
    if (p_ == digits || magnitude > (negative ? uint64_t{1} << 63 : UINT64_MAX)) return false;
    // i-0 counts as not negative, so it passes the unsigned cases and is written without a sign.
    const bool below = negative && magnitude != 0;
    const char* suffix = nullptr;
    // The field's type decides range and suffix: i300 becomes 300 for UINT32, 300ul for UINT64,
    // 300i for INT32 and 300l for INT64. A number the field cannot hold fails the whole conversion
    // instead of being cut.
    switch (FieldType(name)) {
      case EXPRMSH_UINT32:
      case EXPRMSH_BOOL:
      case EXPRMSH_RANGE32:
      case EXPRMSH_UINT32_REF:
        if (below || magnitude > UINT32_MAX) return false;
        suffix = "";
        break;
      case EXPRMSH_UINT64:
      case EXPRMSH_RANGE64:
      case EXPRMSH_UINT64_REF:
        if (below) return false;
        suffix = "ul";
        break;
      case EXPRMSH_INT32:
      case EXPRMSH_INT32_REF:
        if (magnitude > (below ? uint64_t{1} << 31 : uint64_t{INT32_MAX})) return false;
        suffix = "i";
        break;
      case EXPRMSH_INT64:
      case EXPRMSH_INT64_REF:
        if (!below && magnitude > uint64_t{INT64_MAX}) return false;
        suffix = "l";
        break;
      default:
        // Not an integer field (or not known): the narrowest form that holds it.
        if (!below) {
          suffix = magnitude <= UINT32_MAX ? "" : "ul";
        } else {
          suffix = magnitude <= uint64_t{1} << 31 ? "i" : "l";
        }
        break;
    }
    if (below) out->push_back('-');
    out->append(std::to_string(magnitude));
    out->append(suffix);
    return true;
  }
  // Linear search of the table, which ends at a null name. An unknown name gives EXPRMSH_CUSTOM
  // and so Integer's default case, where i5000000000 becomes 5000000000ul and i-5 becomes -5i.
  static uint32_t FieldType(std::string_view name) {
    for (const ExprMshFieldDesc* d = zarnConfigurationPolicyFields; d->name != nullptr; d++) {
      if (name == d->name) return d->type;
    }
    return EXPRMSH_CUSTOM;
  }

  const char* p_;
  const char* end_;
};

constexpr uint32_t kFirstExprSize = 8192;
constexpr uint32_t kLargestExprSize = 65536;
// Bytes of input shown in a warning. The input need not be NUL-terminated, so the smaller of this
// and its length also bounds what the log call reads.
constexpr int kShownPrefix = 64;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Policy text into an expression: the caller's buffer (one attempt) or one of
// ours, 8192 bytes and then 65536.
TSK_ReturnStatus TextToExpr(const char* text, uint64_t length, uint32_t* exprLength,
                            uint8_t** expr) {
  if (*exprLength != 0) {
    return ZarnExprConv_TextToBin(text, length, *expr, exprLength);
  }
  // From here on the two out parameters are written only after a successful try, so a failed one
  // hands no buffer to the caller.
  uint32_t size = kFirstExprSize;
  for (;;) {
    uint8_t* buffer = static_cast<uint8_t*>(exprDefaultAlloc.allocate(nullptr, size));
    if (buffer == nullptr) {
      return TSK_NO_MEMORY;
    }
    uint32_t got = size;
    const TSK_ReturnStatus status = ZarnExprConv_TextToBin(text, length, buffer, &got);
    if (status == TSK_OK) {
      *expr = buffer;
      *exprLength = got;
      return TSK_OK;
    }
    exprDefaultAlloc.free(nullptr, buffer);
    // More room helps only against TSK_BUFFER_TOO_SMALL. The size is 8192 or 65536, so there are
    // at most two tries.
    if (status != TSK_BUFFER_TOO_SMALL || size == kLargestExprSize) {
      return status;
    }
    size = kLargestExprSize;
  }
}

// The library's text of an XML profile (released with free).
TSK_ReturnStatus ProfileToText(const char* profile, uint64_t length, char** text,
                               uint64_t* textLength) {
  // Holding the shared pointer keeps the library object alive until toText has returned.
  const std::shared_ptr<ZarnPolicyLibrary> library = ZarnPolicyLibrary_Get();
  std::string error;
  if (!library->Load(&error)) {
    Warning("dlopen zarnpbm lib failed: \n");
    Warning("dlerror: %s\n", error.c_str());
    Warning("Failed to call zarn soap library\n");
    return TSK_FAILURE;
  }
  const ZarnQoltToTextFn toText = library->ProfileToText(&error);
  if (toText == nullptr) {
    if (!error.empty()) {
      Warning("ZARN_QOLTToZarnExpressionString Symbol lookup failed: %s\n", error.c_str());
    }
    Warning("Failed to call zarn soap library\n");
    return TSK_FAILURE;
  }
  TSK_ReturnStatus status = toText(profile, length, text, textLength);
  // Success without a text is turned into a failure, so the caller may read *text after TSK_OK.
  if (status == TSK_OK && *text == nullptr) {
    status = TSK_FAILURE;
  }
  if (status != TSK_OK) {
    Warning("Buffer was XML but failed QOLT conversion: %s; start of buf: %.*s...\n",
            TSK_ReturnStatusToString(status),
            static_cast<int>(std::min<uint64_t>(length, kShownPrefix)), profile);
    // A text may have been set before the failure. The caller starts with a null pointer, so the
    // free is valid when none was.
    free(*text);
    *text = nullptr;
  }
  return status;
}

// ---- default-policy files ----

std::atomic<ZarnPolicyFileHookFn> gFileSyncHook{nullptr};

void SyncHook(const char* stage) {
  // The pointer is loaded once, so a hook that another thread clears between the test and the call
  // cannot turn into a call through null.
  if (ZarnPolicyFileHookFn hook = gFileSyncHook.load()) {
    hook(stage);
  }
}

// Classes 1 to 5 have a file. Class 0, a class above 5, an empty directory setting and a path that
// leaves no room for its terminator within PATH_MAX give false.
bool PolicyFileName(uint32_t policyClass, std::string* path) {
  if (policyClass < ZARN_POLICY_CLASS_CLUSTER || policyClass > ZARN_POLICY_CLASS_VMEM) {
    return false;
  }
  const std::string dir = ZarnPolicyLibrary_PolicyDir(*KOLMSettings_Get());
  if (dir.empty()) {
    return false;
  }
  *path = dir + "/zarn-policy-" + ZARN_PolicyClassToString(policyClass);
  return path->size() < PATH_MAX;
}

// Context of ReadPiece. The opener of fd also closes it; the next read overwrites piece, so a
// piece handed out is valid only until then.
struct FileReader {
  int fd;
  char piece[ZARN_EXPR_CONV_PIECE_SIZE];
};

TSK_ReturnStatus ReadPiece(void* ctx, const char** piece, uint32_t* pieceLen) {
  FileReader* r = static_cast<FileReader*>(ctx);
  ssize_t n;
  // A read interrupted by a signal is repeated. At the end of the file read returns 0, which goes
  // on as an empty piece with TSK_OK.
  do {
    n = read(r->fd, r->piece, sizeof(r->piece));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return TSK_FAILURE;
  }
  *piece = r->piece;
  *pieceLen = static_cast<uint32_t>(n);
  return TSK_OK;
}

struct FileWriter {
  int fd;
  char piece[ZARN_EXPR_CONV_PIECE_SIZE];
};

char* WriterBuffer(void* ctx) { return static_cast<FileWriter*>(ctx)->piece; }

TSK_ReturnStatus WritePiece(void* ctx, const char* bytes, uint32_t len) {
  FileWriter* w = static_cast<FileWriter*>(ctx);
  // write may take less than it is offered: of 100 bytes with 60 taken, the next turn offers 40. A
  // result of 0 counts as a failure, since repeating it might not end.
  while (len > 0) {
    const ssize_t n = write(w->fd, bytes, len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return TSK_FAILURE;
    }
    bytes += n;
    len -= static_cast<uint32_t>(n);
  }
  return TSK_OK;
}

// Makes a finished rename durable, which syncing the file alone does not do. The slash stays in
// dir, so a file right under the root gives "/" and not an empty name.
bool SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  SyncHook("dir");
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Replaces the class's file by the expression's text (nothing for null).
TSK_ReturnStatus ReplacePolicyFile(uint32_t policyClass, uint32_t length, const uint8_t* expr) {
  std::string path;
  if (!PolicyFileName(policyClass, &path)) {
    Warning("ZARN: Error generating policy conf filename for writing (class: %s)\n",
            ZARN_PolicyClassToString(policyClass));
    return TSK_FAILURE;
  }
  // The temporary file lies beside the target, so the rename stays within one file system and
  // swaps the files in one step.
  const std::string temp = path + ".tmp";
  FileWriter w;
  w.fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 01644);
  if (w.fd < 0) {
    Warning("ZARN: Error opening or creating policy conf file for writing: %s\n", strerror(errno));
    return TSK_FAILURE;
  }
  TSK_ReturnStatus status = TSK_OK;
  // A temporary file left by an interrupted call may be longer than the new text; without this its
  // old tail would follow the new policy.
  if (ftruncate(w.fd, 0) != 0) {
    Warning("ZARN: Error, truncating policy conf file failed\n");
    status = TSK_FAILURE;
  }
  if (status == TSK_OK && expr != nullptr) {
    status = ZarnExprConv_BinToTextCB(expr, length, 1, WriterBuffer, WritePiece, 0, &w);
    if (status != TSK_OK) {
      Warning("ZARN: Error writing policy conf file %s: %s\n", temp.c_str(),
              TSK_ReturnStatusToString(status));
      status = TSK_FAILURE;
    }
  }
  if (status == TSK_OK) {
    // The bytes must reach the disk before the rename, or a crash could leave the real name on a
    // file whose content was not yet stored.
    SyncHook("file");
    if (fsync(w.fd) != 0) {
      Warning("ZARN: Error syncing policy conf file %s: %s\n", temp.c_str(), strerror(errno));
      status = TSK_FAILURE;
    }
  }
  close(w.fd);
  if (status == TSK_OK && rename(temp.c_str(), path.c_str()) != 0) {
    Warning("ZARN: Error renaming policy conf file %s: %s\n", temp.c_str(), strerror(errno));
    status = TSK_FAILURE;
  }
  // Up to this point a failure leaves the class's old file as it was, and the temporary file is
  // removed.
  if (status != TSK_OK) {
    unlink(temp.c_str());
    return status;
  }
  // The new policy is already in place here. A failure is reported because the rename may not
  // survive a crash, but it is not undone.
  if (!SyncDirectoryOf(path)) {
    Warning("ZARN: Error syncing the directory of policy conf file %s: %s\n", path.c_str(),
            strerror(errno));
    return TSK_FAILURE;
  }
  return TSK_OK;
}

// ---- expression to text ----

struct TextBuilder {
  // Once text is set, used is less than capacity and text[used] is the terminator. The text
  // belongs to whoever made the builder, as there is no destructor.
  char* text = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  char piece[ZARN_EXPR_CONV_PIECE_SIZE];
};

char* BuilderBuffer(void* ctx) { return static_cast<TextBuilder*>(ctx)->piece; }

TSK_ReturnStatus BuilderWrite(void* ctx, const char* bytes, uint32_t len) {
  TextBuilder* b = static_cast<TextBuilder*>(ctx);
  const size_t total = b->used + len;
  // The terminator needs room as well. Capacity doubles to keep copying rare: a first piece of 10
  // bytes allocates 20, and 5 more then fit, since 16 <= 20. An empty text gets the 1 byte its
  // terminator needs.
  if (total + 1 > b->capacity) {
    const size_t capacity = 2 * total + (total == 0 ? 1 : 0);
    char* grown = static_cast<char*>(exprDefaultAlloc.allocate(nullptr, capacity));
    // The builder keeps its old text here; ZARN_ZarnExpressionToQOLT frees it when the conversion
    // fails.
    if (grown == nullptr) {
      return TSK_NO_MEMORY;
    }
    if (b->used > 0) {
      memcpy(grown, b->text, b->used);
    }
    exprDefaultAlloc.free(nullptr, b->text);
    b->text = grown;
    b->capacity = capacity;
  }
  memcpy(b->text + b->used, bytes, len);
  b->used = total;
  b->text[b->used] = '\0';
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus ZARN_QOLTToZarnExpression(const char* text, uint64_t textLength,
                                           uint32_t* exprLength, uint8_t** expr) {
  if (text == nullptr || exprLength == nullptr || expr == nullptr ||
      (*exprLength != 0 && *expr == nullptr)) {
    return TSK_BAD_PARAM;
  }
  uint64_t start = 0;
  while (start < textLength && IsBlank(text[start])) {
    start++;
  }
  // policy points into the caller's text, libraryText or converted, so the last two must live
  // until the expression is made and the warning below has printed from policy.
  char* libraryText = nullptr;
  uint64_t libraryTextLength = 0;
  std::string converted;
  // The text reader takes fewer blanks than a profile may start with.
  const char* policy = text + start;
  uint64_t policyLength = textLength - start;
  if (start < textLength && text[start] == '<') {
    // The library gets the profile whole, leading blanks included; only policy text is passed on
    // from its first non-blank character.
    const TSK_ReturnStatus status =
        ProfileToText(text, textLength, &libraryText, &libraryTextLength);
    if (status != TSK_OK) {
      return status;
    }
    policy = libraryText;
    policyLength = libraryTextLength;
  } else if (OldPolicyText(policy, policyLength).Convert(&converted)) {
    policy = converted.data();
    policyLength = converted.size();
  }
  const TSK_ReturnStatus status = TextToExpr(policy, policyLength, exprLength, expr);
  if (status != TSK_OK) {
    Warning("Marshalling the provided profile failed: %s; start of profile: %.*s...\n",
            TSK_ReturnStatusToString(status),
            static_cast<int>(std::min<uint64_t>(policyLength, kShownPrefix)), policy);
  }
  free(libraryText);
  return status;
}

TSK_ReturnStatus ZARN_QOLTToZarnPolicy(const char* text, uint64_t length, uint32_t* bufferLength,
                                       uint8_t* buffer) {
  static constexpr const char* kFn = "ZARN_QOLTToZarnPolicy";
  if (text == nullptr || bufferLength == nullptr || buffer == nullptr) {
    return TSK_BAD_PARAM;
  }
  // Length 0 makes the helper allocate the expression, which is freed below.
  uint32_t exprLength = 0;
  uint8_t* expr = nullptr;
  TSK_ReturnStatus status = ZARN_QOLTToZarnExpression(text, length, &exprLength, &expr);
  if (status != TSK_OK) {
    Warning(" %s: Failed to convert QOLT string to ZarnExpr: %s\n", kFn,
            TSK_ReturnStatusToString(status));
    return status;
  }
  ZarnConfigurationPolicy policy = {};
  status = ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyFields, expr,
                                           exprLength, "ZarnConfigurationPolicy", &policy);
  // The struct is used after this free, so it must not depend on the expression's bytes. Freeing
  // before the status test serves both outcomes.
  exprDefaultAlloc.free(nullptr, expr);
  if (status != TSK_OK) {
    Warning(" %s: Unmarshal policy failed: %s\n", kFn, TSK_ReturnStatusToString(status));
    return status;
  }
  status = ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields, "ZarnConfigurationPolicy",
                                          &policy, bufferLength, buffer);
  ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &policy);
  if (status != TSK_OK) {
    Warning(" %s: Marshal policy failed: %s\n", kFn, TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus ZARN_ZarnExpressionToQOLT(const uint8_t* expr, uint32_t length, char** text) {
  if (expr == nullptr || length == 0 || text == nullptr) {
    return TSK_BAD_PARAM;
  }
  TextBuilder b;
  TSK_ReturnStatus status =
      ZarnExprConv_BinToTextCB(expr, length, 1, BuilderBuffer, BuilderWrite, 0, &b);
  // When no piece was written the text is still null; the empty write allocates just a terminator,
  // so success yields "" and not null.
  if (status == TSK_OK && b.text == nullptr) {
    status = BuilderWrite(&b, "", 0);
  }
  if (status != TSK_OK) {
    exprDefaultAlloc.free(nullptr, b.text);
    *text = nullptr;
    return status;
  }
  *text = b.text;
  return TSK_OK;
}

TSK_ReturnStatus ZARN_GetDatastoreDefaultPolicy(char* buffer, uint32_t* length,
                                                const char* datastore) {
  if (buffer == nullptr || length == nullptr || datastore == nullptr) {
    return TSK_BAD_PARAM;
  }
  const std::shared_ptr<ZarnPolicyLibrary> library = ZarnPolicyLibrary_Get();
  std::string error;
  const ZarnQoltDefaultPolicyFn fn = library->DefaultPolicy(&error);
  if (fn == nullptr) {
    Warning("ZARN_GetDatastoreDefaultPolicy Symbol lookup failed: %s\n", error.c_str());
    Warning("Failed to call zarn qolt library\n");
    return TSK_FAILURE;
  }
  return fn(buffer, datastore, length);
}

// The names from cluster to vmem are also file name endings and the words ZARN_StringToPolicyClass
// accepts. Changing one cuts existing policy files off from their class.
const char* ZARN_PolicyClassToString(uint32_t policyClass) {
  switch (policyClass) {
    case ZARN_POLICY_CLASS_NONE:
      return "none";
    case ZARN_POLICY_CLASS_CLUSTER:
      return "cluster";
    case ZARN_POLICY_CLASS_VDISK:
      return "vdisk";
    case ZARN_POLICY_CLASS_VMNAMESPACE:
      return "vmnamespace";
    case ZARN_POLICY_CLASS_VMSWAP:
      return "vmswap";
    case ZARN_POLICY_CLASS_VMEM:
      return "vmem";
    default:
      return "unknown";
  }
}

uint32_t ZARN_StringToPolicyClass(const char* text) {
  if (text == nullptr) {
    return ZARN_POLICY_CLASS_NONE;
  }
  // The search starts at cluster, so "none" and "unknown" match nothing and give 0 like any
  // foreign text.
  for (uint32_t c = ZARN_POLICY_CLASS_CLUSTER; c <= ZARN_POLICY_CLASS_VMEM; c++) {
    if (strcmp(text, ZARN_PolicyClassToString(c)) == 0) {
      return c;
    }
  }
  return ZARN_POLICY_CLASS_NONE;
}

TSK_ReturnStatus ZARN_PolicyReadConfFile(uint32_t policyClass, uint8_t* buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr) {
    return TSK_BAD_PARAM;
  }
  std::string path;
  if (!PolicyFileName(policyClass, &path)) {
    Warning("ZARN: Error generating policy conf filename for reading (class: %s)\n",
            ZARN_PolicyClassToString(policyClass));
    return TSK_FAILURE;
  }
  FileReader r;
  r.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.fd < 0) {
    return TSK_NOT_FOUND;
  }
  struct stat st;
  // ZARN_ClearDefaultPolicy leaves an empty file, so size 0 is reported as no policy before the
  // converter sees it.
  if (fstat(r.fd, &st) != 0 || st.st_size == 0) {
    close(r.fd);
    return TSK_NOT_FOUND;
  }
  const TSK_ReturnStatus status = ZarnExprConv_TextToBinCB(ReadPiece, &r, buffer, length);
  close(r.fd);
  // A buffer that is too small is not logged, since the caller can come back with more room.
  if (status != TSK_OK && status != TSK_BUFFER_TOO_SMALL) {
    Warning("ZARN: Error converting text policy to binary: %s\n", TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus ZARN_SetDefaultPolicy(uint32_t policyClass, uint32_t length, const uint8_t* expr) {
  if (expr == nullptr || length == 0) {
    return TSK_BAD_PARAM;
  }
  return ReplacePolicyFile(policyClass, length, expr);
}

TSK_ReturnStatus ZARN_ClearDefaultPolicy(uint32_t policyClass) {
  return ReplacePolicyFile(policyClass, 0, nullptr);
}

TSK_ReturnStatus ZARN_GetDefaultPolicy(uint32_t policyClass, uint32_t* length, uint8_t* buffer) {
  if (length == nullptr || buffer == nullptr) {
    return TSK_BAD_PARAM;
  }
  // The read works on a copy of the size because it may change it even when it fails; the fallback
  // below needs the buffer's full room in *length.
  uint32_t got = *length;
  if (ZARN_PolicyReadConfFile(policyClass, buffer, &got) == TSK_OK) {
    *length = got;
    return TSK_OK;
  }
  // Each failure of the read ends here, including a buffer that is too small and a text that does
  // not convert, so the file's error is not returned.
  return ZARN_CreateFakePolicy(policyClass, length, buffer);
}

void ZARN_SetPolicyFileSyncHook(ZarnPolicyFileHookFn hook) { gFileSyncHook.store(hook); }
