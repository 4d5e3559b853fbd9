#include "kolm/policy/zarn_policy.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kolm/hostlib/object_lib.h"
#include "kolm/policy/expr_text.h"

namespace {

std::atomic<ZarnCapacityFn> gCapacitySource{nullptr};

TSK_ReturnStatus DirectoryCapacity(ZarnCapacity* out) {
  const std::string dir = Pondo_StandInDirectory();
  if (dir.empty()) {
    return TSK_NOT_CONNECTED;
  }
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) {
    return KOLMWrapErrno(errno);
  }
  const uint64_t unit = st.f_frsize;
  out->rawCapacity = st.f_blocks * unit;
  out->rawUsed = (st.f_blocks - st.f_bavail) * unit;
  out->logicalCapacity = out->rawCapacity;
  out->logicalUsed = out->rawUsed;
  out->dedupMetadata = 0;
  return TSK_OK;
}

// Policies written before the current text form use a list of ("name" value)
// pairs whose values are i<decimal> integers or quoted strings. OldPolicyText
// rewrites such a text in the current form, each integer in the form its
// field reads; false when the text is not of that form.
class OldPolicyText {
 public:
  OldPolicyText(const char* text, uint64_t length) : p_(text), end_(text + length) {}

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
      if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<uint64_t>(*p_ - '0'), &magnitude)) {
        return false;
      }
      p_++;
    }
    if (p_ == digits || magnitude > (negative ? uint64_t{1} << 63 : UINT64_MAX)) return false;
    const bool below = negative && magnitude != 0;
    const char* suffix = nullptr;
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
  static uint32_t FieldType(std::string_view name) {
    for (const ExprMshFieldDesc* d = zarnConfigurationPolicyFields; d->name != nullptr; d++) {
      if (name == d->name) return d->type;
    }
    return EXPRMSH_CUSTOM;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

TSK_ReturnStatus ZARN_QOLTToZarnPolicy(const char* text, uint64_t length, uint32_t* bufferLength,
                                       uint8_t* buffer) {
  if (text == nullptr || bufferLength == nullptr || buffer == nullptr) {
    return TSK_BAD_PARAM;
  }
  // The text's own expression goes into the caller's buffer when it fits: the
  // structure read from it copies everything it keeps, so the buffer can take
  // the policy's expression afterwards.
  std::string converted;
  if (OldPolicyText(text, length).Convert(&converted)) {
    text = converted.data();
    length = converted.size();
  }
  uint32_t exprLength = *bufferLength;
  TSK_ReturnStatus status = ZarnExprConv_TextToBin(text, length, buffer, &exprLength);
  std::vector<uint8_t> larger;
  const uint8_t* expr = buffer;
  if (status == TSK_BUFFER_TOO_SMALL) {
    larger.resize(exprLength);
    status = ZarnExprConv_TextToBin(text, length, larger.data(), &exprLength);
    expr = larger.data();
  }
  if (status != TSK_OK) {
    return status;
  }
  ZarnConfigurationPolicy policy = {};
  status = ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyFields, expr,
                                           exprLength, "ZarnConfigurationPolicy", &policy);
  if (status != TSK_OK) {
    return status;
  }
  status = ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields, "ZarnConfigurationPolicy",
                                          &policy, bufferLength, buffer);
  ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &policy);
  return status;
}

TSK_ReturnStatus ZARN_GetOptimalSizeForZarnPolicy(const ZarnConfigurationPolicy* policy,
                                                  uint64_t* bytes) {
  uint64_t dataCount = 1;
  if (policy->replicaPreference != nullptr &&
      strcmp(policy->replicaPreference, kZarnReplicaPrefCapacity) == 0) {
    if (policy->hostFailuresToTolerate == 1) {
      dataCount = 3;
    } else if (policy->hostFailuresToTolerate == 2) {
      dataCount = 4;
    }
  }
  const uint64_t width = policy->stripeWidth > 0 ? policy->stripeWidth : 1;
  uint64_t product = 0;
  if (__builtin_mul_overflow(kZarnDefaultMaxComponentSize, dataCount, &product) ||
      __builtin_mul_overflow(product, width, &product)) {
    return TSK_BAD_PARAM;
  }
  *bytes = product;
  return TSK_OK;
}

void Zarn_SetCapacitySource(ZarnCapacityFn fn) { gCapacitySource.store(fn); }

TSK_ReturnStatus Zarn_GetCapacity(uint64_t, uint64_t, uint64_t* rawCapacity, uint64_t* rawUsed,
                                  uint64_t* logicalCapacity, uint64_t* logicalUsed,
                                  uint64_t* dedupMetadata) {
  ZarnCapacity c = {};
  ZarnCapacityFn fn = gCapacitySource.load();
  TSK_ReturnStatus status = fn != nullptr ? fn(&c) : DirectoryCapacity(&c);
  if (status != TSK_OK) {
    c = {};
  }
  *rawCapacity = c.rawCapacity;
  *rawUsed = c.rawUsed;
  *logicalCapacity = c.logicalCapacity;
  *logicalUsed = c.logicalUsed;
  *dedupMetadata = c.dedupMetadata;
  return status;
}
