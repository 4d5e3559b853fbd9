#include "kolm/policy/zarn_policy.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/hostlib/object_lib.h"

namespace {

void* DefaultAlloc(size_t bytes) { return malloc(bytes); }
void DefaultFree(void* p) { free(p); }

const ExprMshFieldDesc kPolicyFields[] = {
    {"hostFailuresToTolerate", EXPR_KIND_INT,
     offsetof(ZarnConfigurationPolicy, hostFailuresToTolerate)},
    {"stripeWidth", EXPR_KIND_INT, offsetof(ZarnConfigurationPolicy, stripeWidth)},
    {"forceProvisioning", EXPR_KIND_INT, offsetof(ZarnConfigurationPolicy, forceProvisioning)},
    {"proportionalCapacity", EXPR_KIND_INT,
     offsetof(ZarnConfigurationPolicy, proportionalCapacity)},
    {"cacheReservation", EXPR_KIND_INT, offsetof(ZarnConfigurationPolicy, cacheReservation)},
    {"iopsLimit", EXPR_KIND_INT, offsetof(ZarnConfigurationPolicy, iopsLimit)},
    {"checksumDisabled", EXPR_KIND_INT, offsetof(ZarnConfigurationPolicy, checksumDisabled)},
    {"maxComponentSize", EXPR_KIND_INT, offsetof(ZarnConfigurationPolicy, maxComponentSize)},
    {"replicaPreference", EXPR_KIND_STRING, offsetof(ZarnConfigurationPolicy, replicaPreference)},
    {"spbmProfileId", EXPR_KIND_STRING, offsetof(ZarnConfigurationPolicy, spbmProfileId)},
    {"spbmProfileName", EXPR_KIND_STRING, offsetof(ZarnConfigurationPolicy, spbmProfileName)},
};

struct Attr {
  std::string name;
  ExprMshKind kind;
  int64_t number = 0;
  std::string text;
};

// Recursive-descent reader of the policy text.
class TextReader {
 public:
  TextReader(const char* p, size_t n) : p_(p), end_(p + n) {}

  bool ReadList(std::vector<Attr>* out) {
    SkipSpace();
    if (!Take('(')) {
      return false;
    }
    for (;;) {
      SkipSpace();
      if (Take(')')) {
        SkipSpace();
        return p_ == end_;
      }
      if (out->size() >= kExprMaxAttributes || !Take('(')) {
        return false;
      }
      Attr a;
      SkipSpace();
      if (!ReadString(&a.name) || a.name.empty() || a.name.size() > kExprMaxName) {
        return false;
      }
      SkipSpace();
      if (p_ < end_ && *p_ == '"') {
        a.kind = EXPR_KIND_STRING;
        if (!ReadString(&a.text)) {
          return false;
        }
      } else if (Take('i')) {
        a.kind = EXPR_KIND_INT;
        if (!ReadInt(&a.number)) {
          return false;
        }
      } else {
        return false;
      }
      SkipSpace();
      if (!Take(')')) {
        return false;
      }
      out->push_back(std::move(a));
    }
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      p_++;
    }
  }
  bool Take(char c) {
    if (p_ < end_ && *p_ == c) {
      p_++;
      return true;
    }
    return false;
  }
  bool ReadString(std::string* s) {
    if (!Take('"')) {
      return false;
    }
    while (p_ < end_) {
      char c = *p_++;
      if (c == '"') {
        return true;
      }
      if (c == '\\') {
        if (p_ == end_ || (*p_ != '"' && *p_ != '\\')) {
          return false;
        }
        c = *p_++;
      }
      if (c == '\0' || s->size() >= kExprMaxString) {
        return false;
      }
      s->push_back(c);
    }
    return false;
  }
  bool ReadInt(int64_t* v) {
    bool negative = Take('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') {
      return false;
    }
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const uint64_t digit = static_cast<uint64_t>(*p_++ - '0');
      if (value > (limit - digit) / 10) {
        return false;
      }
      value = value * 10 + digit;
    }
    *v = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
  }

  const char* p_;
  const char* end_;
};

void PutLE(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) {
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) {
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

// Bounds-checked reader of the binary expression.
class ExprReader {
 public:
  ExprReader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  bool Get(int bytes, uint64_t* v) {
    if (left_ < static_cast<size_t>(bytes)) {
      return false;
    }
    *v = GetLE(p_, bytes);
    p_ += bytes;
    left_ -= bytes;
    return true;
  }
  bool Bytes(size_t n, const uint8_t** out) {
    if (left_ < n) {
      return false;
    }
    *out = p_;
    p_ += n;
    left_ -= n;
    return true;
  }
  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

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

}  // namespace

const ExprMshAllocator exprDefaultAlloc = {&DefaultAlloc, &DefaultFree};
const ExprMshFieldTable zarnConfigurationPolicyFields = {
    kPolicyFields, sizeof kPolicyFields / sizeof kPolicyFields[0]};

TSK_ReturnStatus ZARN_QOLTToZarnPolicy(const char* text, uint64_t length, uint32_t* bufferLength,
                                       uint8_t* buffer) {
  if (text == nullptr || bufferLength == nullptr || buffer == nullptr) {
    return TSK_BAD_PARAM;
  }
  std::vector<Attr> attrs;
  TextReader reader(text, length);
  if (!reader.ReadList(&attrs)) {
    return TSK_BAD_PARAM;
  }
  std::vector<uint8_t> out;
  PutLE(&out, kExprMagic, 4);
  PutLE(&out, 0, 4);  // total length, set below
  PutLE(&out, attrs.size(), 2);
  for (const Attr& a : attrs) {
    out.push_back(a.kind);
    PutLE(&out, a.name.size(), 2);
    out.insert(out.end(), a.name.begin(), a.name.end());
    if (a.kind == EXPR_KIND_INT) {
      PutLE(&out, static_cast<uint64_t>(a.number), 8);
    } else {
      PutLE(&out, a.text.size(), 4);
      out.insert(out.end(), a.text.begin(), a.text.end());
    }
  }
  for (int i = 0; i < 4; i++) {
    out[4 + i] = static_cast<uint8_t>(out.size() >> (8 * i));
  }
  if (out.size() > *bufferLength) {
    return TSK_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, out.data(), out.size());
  *bufferLength = static_cast<uint32_t>(out.size());
  return TSK_OK;
}

TSK_ReturnStatus ExprMsh_UmshSingleAttributeList(const ExprMshAllocator* alloc,
                                                 const ExprMshFieldTable* table, const uint8_t* expr,
                                                 uint32_t length, const char* name, void* out) {
  if (alloc == nullptr || table == nullptr || expr == nullptr || out == nullptr) {
    return TSK_BAD_PARAM;
  }
  ExprReader r(expr, length);
  uint64_t magic = 0;
  uint64_t total = 0;
  uint64_t count = 0;
  if (!r.Get(4, &magic) || magic != kExprMagic || !r.Get(4, &total) || total != length ||
      !r.Get(2, &count) || count > kExprMaxAttributes) {
    return TSK_BAD_PARAM;
  }
  auto* base = static_cast<uint8_t*>(out);
  TSK_ReturnStatus status = TSK_OK;
  for (uint64_t i = 0; i < count && status == TSK_OK; i++) {
    uint64_t kind = 0;
    uint64_t nameLen = 0;
    const uint8_t* attrName = nullptr;
    if (!r.Get(1, &kind) || !r.Get(2, &nameLen) || nameLen == 0 || nameLen > kExprMaxName ||
        !r.Bytes(nameLen, &attrName)) {
      status = TSK_BAD_PARAM;
      break;
    }
    int64_t number = 0;
    const uint8_t* text = nullptr;
    uint64_t textLen = 0;
    if (kind == EXPR_KIND_INT) {
      uint64_t v = 0;
      if (!r.Get(8, &v)) {
        status = TSK_BAD_PARAM;
        break;
      }
      number = static_cast<int64_t>(v);
    } else if (kind == EXPR_KIND_STRING) {
      if (!r.Get(4, &textLen) || textLen > kExprMaxString || !r.Bytes(textLen, &text) ||
          memchr(text, '\0', textLen) != nullptr) {
        status = TSK_BAD_PARAM;
        break;
      }
    } else {
      status = TSK_BAD_PARAM;
      break;
    }
    const ExprMshFieldDesc* field = nullptr;
    for (size_t f = 0; f < table->count; f++) {
      if (strlen(table->fields[f].name) == nameLen &&
          memcmp(table->fields[f].name, attrName, nameLen) == 0) {
        field = &table->fields[f];
        break;
      }
    }
    if (field == nullptr) {
      continue;
    }
    if (field->kind != kind) {
      status = TSK_BAD_PARAM;
      break;
    }
    if (kind == EXPR_KIND_INT) {
      memcpy(base + field->offset, &number, sizeof number);
    } else {
      auto* s = static_cast<char*>(alloc->alloc(textLen + 1));
      if (s == nullptr) {
        status = TSK_NO_MEMORY;
        break;
      }
      memcpy(s, text, textLen);
      s[textLen] = '\0';
      char* old = nullptr;
      memcpy(&old, base + field->offset, sizeof old);
      if (old != nullptr) {
        alloc->dealloc(old);  // a repeated attribute: the last one wins
      }
      memcpy(base + field->offset, &s, sizeof s);
    }
  }
  if (status == TSK_OK && r.left() != 0) {
    status = TSK_BAD_PARAM;
  }
  if (status != TSK_OK) {
    ExprMsh_DeallocStructure(alloc, table, out);
    Log("EXPR: Failed to unmarshal %s: %s\n", name != nullptr ? name : "(null)",
        TSK_ReturnStatusToString(status));
  }
  return status;
}

void ExprMsh_DeallocStructure(const ExprMshAllocator* alloc, const ExprMshFieldTable* table,
                              void* structure) {
  auto* base = static_cast<uint8_t*>(structure);
  for (size_t f = 0; f < table->count; f++) {
    if (table->fields[f].kind != EXPR_KIND_STRING) {
      continue;
    }
    char* s = nullptr;
    memcpy(&s, base + table->fields[f].offset, sizeof s);
    if (s != nullptr) {
      alloc->dealloc(s);
      s = nullptr;
      memcpy(base + table->fields[f].offset, &s, sizeof s);
    }
  }
}

TSK_ReturnStatus ZARN_GetOptimalSizeForZarnPolicy(const ZarnConfigurationPolicy* policy,
                                                  uint64_t* bytes) {
  if (policy->maxComponentSize < 0 || policy->stripeWidth < 0 ||
      policy->hostFailuresToTolerate < 0) {
    return TSK_BAD_PARAM;
  }
  uint64_t component = policy->maxComponentSize != 0
                           ? static_cast<uint64_t>(policy->maxComponentSize)
                           : kZarnDefaultMaxComponentSize;
  uint64_t dataCount = 1;
  if (policy->replicaPreference != nullptr &&
      strcmp(policy->replicaPreference, kZarnReplicaPrefCapacity) == 0) {
    if (policy->hostFailuresToTolerate == 1) {
      dataCount = 3;
    } else if (policy->hostFailuresToTolerate == 2) {
      dataCount = 4;
    }
  }
  const uint64_t width = policy->stripeWidth > 0 ? static_cast<uint64_t>(policy->stripeWidth) : 1;
  uint64_t product = 0;
  if (__builtin_mul_overflow(component, dataCount, &product) ||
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
