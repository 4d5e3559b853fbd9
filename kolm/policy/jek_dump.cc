#include "kolm/policy/jek_dump.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex gDumpMutex;
JekDumpContext gContext;
std::atomic<void* (*)(size_t)> gAllocFn{nullptr};

void* DumpAlloc(size_t size) {
  void* (*fn)(size_t) = gAllocFn.load(std::memory_order_acquire);
  return fn != nullptr ? fn(size) : std::malloc(size);
}

struct Section {
  const char* label;
  const char* path;
  const char* moduleParam;  // null: none
  bool instances;
  std::vector<const char*> filter;  // instances: the children printed
};

const std::vector<Section>& Sections() {
  static const std::vector<Section> sections = {
      {"lodex.info", "/tskModules/lodex/info", "lodex", false, {}},
      {"lodex.stats", "/tskModules/lodex/statistics", "lodex", false, {}},
      {"lodex.queues", "/tskModules/lodex/queues/", "lodex", true, {"stats"}},
      {"tuvo.mnt", "/tskModules/tuvo/mnt/", "tuvo", true, {"stats"}},
      {"plog.devices",
       "/tskModules/plog/devices/",
       "plog",
       true,
       {"info", "elevStats", "stats", "health/latencyStats",
        "health/SMART/reportedUncorrectableErrorsCount", "health/SMART/commandTimeoutsCount",
        "health/SMART/uncorrectableSectorsCount", "health/SMART/reallocatedSectorsCount",
        "health/SMART/reallocatedSectorsEventCount",
        "health/SMART/pendingReallocatedSectorsCount"}},
      {"mulk.disks",
       "/tskModules/mulk/disks/",
       "mulk",
       true,
       {"info", "rcWriteQStats", "rcReadQStats", "WBQStats", "CFStats"}},
      {"zarnslabs", "/tskModules/zarnutil/slabs/", "zarnutil", true, {"stats"}},
      {"pcpus", "/sched/pcpus/", nullptr, true, {"stats"}},
      {"disks.stats", "/storage/scsifw/devices/", nullptr, true, {"stats"}},
      {"qemo.dcacheStats", "/tskModules/qemo_filter_2/dcacheStats", "qemo_filter", false, {}},
      {"system.mem", "/sched/globalStats/memLoad", nullptr, false, {}},
      {"vorp.client.stats", "/tskModules/zarn/vorp/clientStats", "zarn", false, {}},
      {"vorp.owner.stats", "/tskModules/zarn/vorp/ownerStats", "zarn", false, {}},
      {"vorp.compmgr.stats", "/tskModules/zarn/vorp/compmgrStats", "zarn", false, {}},
  };
  return sections;
}

void SetStatus(JekDumpContext* c, TSK_ReturnStatus status) {
  if (c->status == TSK_OK) c->status = status;
}

void WriteAll(JekDumpContext* c, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(c->fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      SetStatus(c, w < 0 ? 0x2bad0000u + static_cast<uint32_t>(errno) : TSK_IO_ERROR);
      c->error = true;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  c->flushes++;
}

void Flush(JekDumpContext* c) {
  if (c->mode != JekDumpContext::kDescriptor || c->held == 0 || c->error) return;
  WriteAll(c, c->buffer, c->held);
  c->held = 0;
}

// Grows the string buffer to hold at least `need` bytes.
bool Grow(JekDumpContext* c, uint64_t need) {
  uint64_t capacity = static_cast<uint64_t>(c->capacity) + kJekDumpGrowBy;
  while (capacity < need) capacity += kJekDumpGrowBy;
  if (capacity > UINT32_MAX) {
    SetStatus(c, TSK_NO_MEMORY);
    c->error = true;
    return false;
  }
  char* bigger = static_cast<char*>(std::realloc(c->buffer, capacity));
  if (bigger == nullptr) {
    SetStatus(c, TSK_NO_MEMORY);
    c->error = true;
    return false;
  }
  c->buffer = bigger;
  c->capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Room for `n` more bytes at the end of the buffer: grown (string mode) or
// emptied (descriptor mode) first when they do not fit. Null after an error,
// and in descriptor mode for a piece larger than the whole buffer.
__attribute__((noinline)) char* ReserveSlow(JekDumpContext* c, size_t n) {
  if (c->error) return nullptr;
  if (c->mode == JekDumpContext::kString) {
    if (!Grow(c, static_cast<uint64_t>(c->held) + n)) return nullptr;
  } else {
    Flush(c);
    if (c->error || n > c->capacity) return nullptr;
  }
  return c->buffer + c->held;
}

inline char* Reserve(JekDumpContext* c, size_t n) {
  if (__builtin_expect(!c->error && static_cast<uint64_t>(c->held) + n <= c->capacity, 1)) {
    return c->buffer + c->held;
  }
  return ReserveSlow(c, n);
}

__attribute__((noinline)) void PastThreshold(JekDumpContext* c) {
  if (c->mode == JekDumpContext::kString) {
    uint32_t old = c->capacity;
    if (Grow(c, 0)) c->threshold = old + kJekDumpThresholdStep;
  } else {
    Flush(c);
  }
}

// Takes the `n` bytes written at Reserve's pointer.
inline void Commit(JekDumpContext* c, size_t n) {
  c->held += static_cast<uint32_t>(n);
  if (__builtin_expect(c->held > c->threshold, 0)) PastThreshold(c);
}

inline void Append(JekDumpContext* c, const char* data, size_t n) {
  char* p = Reserve(c, n);
  if (__builtin_expect(p != nullptr, 1)) {
    std::memcpy(p, data, n);
    Commit(c, n);
  } else if (!c->error && n != 0) {
    WriteAll(c, data, n);  // larger than the buffer: straight out
  }
}

void Put(JekDumpContext* c, const char* text) { Append(c, text, std::strlen(text)); }

template <typename T>
inline void PutNumber(JekDumpContext* c, T v, int base = 10) {
  char* p = Reserve(c, 24);
  if (p == nullptr) return;
  auto r = std::to_chars(p, p + 24, v, base);
  Commit(c, static_cast<size_t>(r.ptr - p));
}

// Whether `s` goes into JSON as it is (printable ASCII, no quote or backslash).
inline bool Plain(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at p (0 when invalid).
size_t Utf8Length(const unsigned char* p, size_t n) {
  unsigned char b = p[0];
  size_t len;
  uint32_t min;
  if (b < 0xc2 || b > 0xf4) return 0;
  if (b < 0xe0) {
    len = 2;
    min = 0x80;
  } else if (b < 0xf0) {
    len = 3;
    min = 0x800;
  } else {
    len = 4;
    min = 0x10000;
  }
  if (n < len) return 0;
  uint32_t cp = b & (0x7f >> len);
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// A JSON string of `n` bytes: quotes, backslashes and control characters
// escaped, bytes that are no UTF-8 as U+FFFD.
void PutString(JekDumpContext* c, const char* s, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  Append(c, "\"", 1);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t run = 0;  // bytes copied as they are, pending
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      run++;
      i++;
      continue;
    }
    if (b >= 0x80) {
      size_t len = Utf8Length(p + i, n - i);
      if (len != 0) {
        run += len;
        i += len;
        continue;
      }
    }
    Append(c, s + i - run, run);
    run = 0;
    char esc[8];
    size_t escLen = 2;
    esc[0] = '\\';
    switch (b) {
      case '"':
        esc[1] = '"';
        break;
      case '\\':
        esc[1] = '\\';
        break;
      case '\b':
        esc[1] = 'b';
        break;
      case '\f':
        esc[1] = 'f';
        break;
      case '\n':
        esc[1] = 'n';
        break;
      case '\r':
        esc[1] = 'r';
        break;
      case '\t':
        esc[1] = 't';
        break;
      default:
        if (b >= 0x80) {
          std::memcpy(esc, "\\ufffd", 6);
        } else {
          std::memcpy(esc, "\\u00", 4);
          esc[4] = kHex[b >> 4];
          esc[5] = kHex[b & 15];
        }
        escLen = 6;
        break;
    }
    Append(c, esc, escLen);
    i++;
  }
  Append(c, s + n - run, run);
  Append(c, "\"", 1);
}

void PutString(JekDumpContext* c, const std::string& s) { PutString(c, s.data(), s.size()); }

// "<function>():<message>" on standard error.
void Report(const char* function, const char* message) {
  std::fprintf(stderr, "%s():%s\n", function, message);
}

// An error that ends the dump: the message on standard error and in syslog.
__attribute__((format(printf, 2, 3))) void DumpPanic(JekDumpContext* c, const char* fmt, ...) {
  char message[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s: %s", "JekDumpPanic", message);
  syslog(LOG_ERR, "%s: %s", "JekDumpPanic", message);
  SetStatus(c, TSK_FAILURE);
  c->error = true;
}

// Prints the value of type `t` at `p` (`avail` bytes from p on).
void PrintValue(JekDumpContext* c, const ZarnJekType* t, const uint8_t* p, uint64_t avail,
                int depth) {
  if (c->error) return;
  if (t == nullptr) {
    DumpPanic(c, "dataType = nil\n");
    return;
  }
  if (depth > 64 || t->size > avail) {
    DumpPanic(c, "value of %u bytes out of its buffer\n", t->size);
    return;
  }
  switch (t->kind) {
    case ZarnJekType::kInteger:
      switch (t->size) {
        case 1: {
          int8_t v;
          std::memcpy(&v, p, 1);
          PutNumber(c, static_cast<int>(v));
          break;
        }
        case 2: {
          uint16_t v;
          std::memcpy(&v, p, 2);
          PutNumber(c, static_cast<unsigned>(v));
          break;
        }
        case 4: {
          int32_t v;
          std::memcpy(&v, p, 4);
          PutNumber(c, v);
          break;
        }
        case 8: {
          uint64_t v;
          std::memcpy(&v, p, 8);
          PutNumber(c, v);
          break;
        }
        default:
          DumpPanic(c, "<error> unknown display size\n");
          break;
      }
      break;
    case ZarnJekType::kNumber: {
      if (t->size < 4) {
        DumpPanic(c, "<error> unknown display size\n");
        break;
      }
      int32_t v;
      std::memcpy(&v, p, 4);
      if (t->hex) {
        // "%#x" is no JSON number: it goes out as text.
        char text[16];
        int n = std::snprintf(text, sizeof(text), "%#x", static_cast<uint32_t>(v));
        PutString(c, text, static_cast<size_t>(n));
      } else {
        PutNumber(c, v);
      }
      break;
    }
    case ZarnJekType::kArray: {
      const ZarnJekType* e = t->element.get();
      if (e == nullptr) {
        DumpPanic(c, "dataType = nil\n");
        break;
      }
      if (e->kind == ZarnJekType::kInteger && e->size == 1 && e->format == "%s") {
        const char* s = reinterpret_cast<const char*>(p);
        PutString(c, s, strnlen(s, t->size));
        break;
      }
      Append(c, "[", 1);
      if (e->size != 0) {
        uint32_t count = t->size / e->size;
        for (uint32_t i = 0; i < count && !c->error; i++) {
          if (i != 0) Append(c, ", ", 2);
          uint64_t off = static_cast<uint64_t>(i) * e->size;
          PrintValue(c, e, p + off, avail - off, depth + 1);
        }
      }
      Append(c, "]", 1);
      break;
    }
    case ZarnJekType::kStructure: {
      Append(c, "{", 1);
      bool first = true;
      for (const auto& f : t->fields) {
        if (c->error) break;
        const size_t len = f.name.size();
        char* out = Plain(f.name.data(), len) ? Reserve(c, len + 7) : nullptr;
        if (out != nullptr) {
          // ", " "\"name\"" " : " in one piece.
          char* q = out;
          if (!first) {
            *q++ = ',';
            *q++ = ' ';
          }
          *q++ = '"';
          std::memcpy(q, f.name.data(), len);
          q += len;
          std::memcpy(q, "\" : ", 4);
          q += 4;
          Commit(c, static_cast<size_t>(q - out));
        } else {
          if (!first) Append(c, ", ", 2);
          PutString(c, f.name);
          Append(c, " : ", 3);
        }
        first = false;
        if (f.offset > avail) {
          DumpPanic(c, "field %s out of its buffer\n", f.name.c_str());
          break;
        }
        PrintValue(c, f.type.get(), p + f.offset, avail - f.offset, depth + 1);
      }
      Append(c, "}", 1);
      break;
    }
    default:
      DumpPanic(c, "JEKSHOutput_PrintBuf: unsupported type: %d\n", static_cast<int>(t->kind));
      break;
  }
}

// The node's cached information, or a fresh lookup (*owned then set when the
// caller must release it). Null when it cannot be had.
const JekDumpCacheEntry* NodeInfo(JekDumpContext* c, uint32_t node, uint32_t module,
                                  JekDumpCacheEntry* scratch, bool* owned) {
  *owned = false;
  uint32_t bucket = node % kJekDumpCacheBuckets;
  for (uint32_t i = 0; i < c->cacheCount[bucket]; i++) {
    JekDumpCacheEntry& e = c->cache[bucket][i];
    if (e.nodeId == node && e.moduleId == module) return &e;
  }
  ZarnJekNodeInfo* info = nullptr;
  if (c->tree->NodeInfoLookup(node, module, &info) != TSK_OK || info == nullptr) return nullptr;
  std::shared_ptr<const ZarnJekType> type = info->type;
  if (module != 0 || type == nullptr) {
    std::shared_ptr<const ZarnJekType> other;
    if (c->tree->LookupOutputTypeOfGet(node, module, &other) == TSK_OK && other != nullptr) {
      type = std::move(other);
    }
  }
  JekDumpCacheEntry* e = scratch;
  if (c->cacheCount[bucket] < kJekDumpCacheBucketSize) {
    e = &c->cache[bucket][c->cacheCount[bucket]++];
  } else {
    *owned = true;
  }
  e->nodeId = node;
  e->moduleId = module;
  e->info = info;
  e->type = std::move(type);
  return e;
}

void ReleaseCache(JekDumpContext* c) {
  for (uint32_t b = 0; b < kJekDumpCacheBuckets; b++) {
    for (uint32_t i = 0; i < c->cacheCount[b]; i++) {
      JekDumpCacheEntry& e = c->cache[b][i];
      c->tree->NodeInfoRelease(e.info);
      e = JekDumpCacheEntry();
    }
    c->cacheCount[b] = 0;
  }
}

bool InFilter(const std::vector<const char*>* filter, const std::string& name) {
  if (filter == nullptr) return true;
  for (const char* f : *filter) {
    if (name == f) return true;
  }
  return false;
}

enum class NodeOutcome { kPrinted, kSkipped, kNoMemory };

// Prints `name` (when given) and the node's value; a node without
// information, of size 0 or outside the filter prints nothing.
NodeOutcome PrintNode(JekDumpContext* c, uint32_t node, uint32_t module,
                      const ZarnJekParamList* params, const char* name,
                      const std::vector<const char*>* filter, bool first) {
  JekDumpCacheEntry scratch;
  bool owned = false;
  const JekDumpCacheEntry* e = NodeInfo(c, node, module, &scratch, &owned);
  if (e == nullptr) {
    std::fprintf(stdout, "Failed to get node info\n");
    return NodeOutcome::kSkipped;
  }
  NodeOutcome outcome = NodeOutcome::kSkipped;
  uint32_t size = e->info->valueSize;
  if (size == 0 && e->type != nullptr) size = e->type->size;
  if (size != 0 && (name == nullptr || InFilter(filter, name))) {
    if (name != nullptr) {
      if (!first) Append(c, ",", 1);
      PutString(c, name, std::strlen(name));
      Append(c, ": ", 2);
    }
    auto* buffer = static_cast<uint8_t*>(DumpAlloc(size));
    if (buffer == nullptr) {
      Append(c, "null", 4);
      outcome = NodeOutcome::kNoMemory;
    } else {
      std::memset(buffer, 0, size);
      if (e->type == nullptr || c->tree->Get(node, params, buffer, size) != TSK_OK) {
        Append(c, "null", 4);
      } else {
        PrintValue(c, e->type.get(), buffer, size, 0);
      }
      std::free(buffer);
      outcome = NodeOutcome::kPrinted;
    }
  }
  if (owned) c->tree->NodeInfoRelease(scratch.info);
  return outcome;
}

// Frees a parameter list through the tree on every way out.
struct ParamListHolder {
  ZarnInfoTree* tree;
  ZarnJekParamList* list;
  ~ParamListHolder() {
    if (list != nullptr) tree->ParamListDestroy(list);
  }
};

// The section's value; false when it failed in a way that makes it null.
bool PrintSingleNodeByPath(JekDumpContext* c, const Section& s) {
  ParamListHolder params{c->tree, c->tree->ParamListCreate()};
  if (params.list == nullptr) {
    Report("JekDumpPrintSingleNodeByPath", "Couldn't allocate param list.");
    SetStatus(c, TSK_NO_MEMORY);
    return false;
  }
  if (s.moduleParam != nullptr &&
      c->tree->ParamListAddString(params.list, s.moduleParam) != TSK_OK) {
    SetStatus(c, TSK_NO_MEMORY);
    return false;
  }
  uint32_t node = 0;
  uint32_t module = 0;
  if (Zarn_JekLookupPathIn(c->tree, s.path, &node, &module) != TSK_OK) return false;
  NodeOutcome outcome = PrintNode(c, node, module, params.list, nullptr, nullptr, true);
  if (outcome == NodeOutcome::kNoMemory) {
    SetStatus(c, TSK_NO_MEMORY);
    return false;
  }
  if (outcome == NodeOutcome::kSkipped) Append(c, "null", 4);
  return true;
}

bool PrintInstanceSubNodes(JekDumpContext* c, const Section& s) {
  ParamListHolder params{c->tree, c->tree->ParamListCreate()};
  if (params.list == nullptr) {
    Report("JekDumpPrintInstanceSubNodes", "Couldn't allocate param list.");
    SetStatus(c, TSK_NO_MEMORY);
    return false;
  }
  if (s.moduleParam != nullptr &&
      c->tree->ParamListAddString(params.list, s.moduleParam) != TSK_OK) {
    SetStatus(c, TSK_NO_MEMORY);
    return false;
  }
  uint32_t node = 0;
  uint32_t module = 0;
  if (Zarn_JekLookupPathIn(c->tree, s.path, &node, &module) != TSK_OK) return false;
  ZarnJekNodeInfo* info = nullptr;
  if (c->tree->NodeInfoLookup(node, module, &info) != TSK_OK || info == nullptr) {
    std::fprintf(stdout, "Failed to get node info\n");
    return false;
  }
  bool leaf = info->isInstanceLeaf;
  c->tree->NodeInfoRelease(info);
  ZarnJekParamList* listed = nullptr;
  TSK_ReturnStatus status = c->tree->GetInstanceListAlloc(node, params.list, &listed);
  if (status != TSK_OK || listed == nullptr) {
    std::fprintf(stdout, "JEK_GetInstanceListAlloc failed: %s\n",
                 TSK_ReturnStatusToString(status == TSK_OK ? TSK_FAILURE : status));
    return false;
  }
  ParamListHolder instances{c->tree, listed};
  if (leaf) {
    Report("JekDumpPrintInstanceSubNodes", "Didn't expect an instance leaf");
    return false;
  }
  // Instance names, checked before anything is written.
  for (const ZarnJekParam& p : listed->params) {
    if (p.kind != ZarnJekParam::kInt && p.kind != ZarnJekParam::kString) {
      Report("JekDumpPrintInstanceSubNodes", "instance parameter of an unknown kind");
      SetStatus(c, TSK_BAD_PARAM);
      return false;
    }
  }
  Append(c, "{", 1);
  std::vector<ZarnJekChild> children;
  bool firstInstance = true;
  for (const ZarnJekParam& p : listed->params) {
    if (c->error) break;
    TSK_ReturnStatus added = p.kind == ZarnJekParam::kInt
                                 ? c->tree->ParamListAddInt(params.list, p.intValue)
                                 : c->tree->ParamListAddString(params.list, p.stringValue.c_str());
    if (added != TSK_OK) {
      Report("JekDumpPrintInstanceSubNodes", "Failed to add param");
      break;
    }
    if (c->tree->LookupChildren(node, module, &children) != TSK_OK) {
      Report("JekDumpPrintInstanceSubNodes", "Failed to lookup children");
      c->tree->ParamListRemoveLastParam(params.list);
      break;
    }
    if (!firstInstance) Append(c, ", ", 2);
    firstInstance = false;
    if (p.kind == ZarnJekParam::kInt) {
      Append(c, "\"", 1);
      PutNumber(c, static_cast<unsigned long long>(p.intValue));
      Append(c, "\": {", 4);
    } else {
      PutString(c, p.stringValue);
      Append(c, ": {", 3);
    }
    bool firstChild = true;
    bool noMemory = false;
    for (const ZarnJekChild& child : children) {
      if (c->error) break;
      NodeOutcome outcome = PrintNode(c, child.nodeId, module, params.list, child.name.c_str(),
                                      &s.filter, firstChild);
      if (outcome != NodeOutcome::kSkipped) firstChild = false;
      if (outcome == NodeOutcome::kNoMemory) {
        noMemory = true;
        break;
      }
    }
    Append(c, "}", 1);
    c->tree->ParamListRemoveLastParam(params.list);
    if (noMemory) {
      SetStatus(c, TSK_NO_MEMORY);
      Append(c, "}", 1);
      return false;
    }
  }
  Append(c, "}", 1);
  return true;
}

}  // namespace

TSK_ReturnStatus JekDumpBuildJson(JekDumpContext* c) {
  if (c == nullptr || c->tree == nullptr || c->buffer == nullptr) return TSK_BAD_PARAM;
  Put(c, "{");
  bool first = true;
  for (const Section& s : Sections()) {
    if (c->error) break;
    if (!first) Put(c, ",");
    first = false;
    Append(c, "\"", 1);
    Put(c, s.label);
    Append(c, "-taken\": ", 9);
    PutNumber(c, static_cast<long>(std::time(nullptr)));
    Append(c, ", \"", 3);
    Put(c, s.label);
    Append(c, "\": ", 3);
    const uint32_t start = c->held;
    const uint64_t flushes = c->flushes;
    bool whole = s.instances ? PrintInstanceSubNodes(c, s) : PrintSingleNodeByPath(c, s);
    if (!whole && !c->error) {
      // A failed section is null; what it wrote stays only when it has
      // already gone out (closed, so the document holds).
      if (c->flushes == flushes && c->held >= start) {
        c->held = start;
        Append(c, "null", 4);
      }
    }
  }
  Put(c, "}");
  Flush(c);
  ReleaseCache(c);
  return c->status;
}

namespace {

// Runs one dump over the process context, holding the dump mutex.
TSK_ReturnStatus RunDump(int mode, int fd, char** text, size_t* length) {
  std::lock_guard<std::mutex> lock(gDumpMutex);
  JekDumpContext* c = &gContext;
  *c = JekDumpContext();
  c->tree = ZarnInfoTree_Get();
  if (c->tree == nullptr) return TSK_NOT_FOUND;
  c->buffer = static_cast<char*>(std::calloc(1, kJekDumpInitialSize));
  if (c->buffer == nullptr) return TSK_NO_MEMORY;
  c->capacity = kJekDumpInitialSize;
  c->mode = mode;
  c->fd = fd;
  JekDumpCheckSig();
  TSK_ReturnStatus status = JekDumpBuildJson(c);
  if (mode == JekDumpContext::kString) {
    bool whole = !c->error && (c->held < c->capacity || Grow(c, c->held + 1ull));
    if (whole) {
      c->buffer[c->held] = '\0';
      *text = c->buffer;
      if (length != nullptr) *length = c->held;
      c->buffer = nullptr;
    } else if (status == TSK_OK) {
      status = c->status != TSK_OK ? c->status : TSK_NO_MEMORY;
    }
  }
  std::free(c->buffer);
  *c = JekDumpContext();
  return status;
}

}  // namespace

TSK_ReturnStatus JekDump_BuildJsonToFd(int fd) {
  return RunDump(JekDumpContext::kDescriptor, fd, nullptr, nullptr);
}

TSK_ReturnStatus JekDump_BuildJsonToStdout() {
  std::fflush(stdout);
  return JekDump_BuildJsonToFd(STDOUT_FILENO);
}

TSK_ReturnStatus JekDump_BuildJsonToStr(char** text, size_t* length) {
  if (text == nullptr) return TSK_BAD_PARAM;
  *text = nullptr;
  if (length != nullptr) *length = 0;
  return RunDump(JekDumpContext::kString, -1, text, length);
}

void JekDumpCheckSig() {
  ZarnInfoTree* tree = ZarnInfoTree_Get();
  if (tree == nullptr) return;
  char kernelDate[kJekBuildDateSize] = {};
  const char* own = "";
  if (tree->CheckSig(kernelDate, &own) != TSK_OK) {
    kernelDate[kJekBuildDateSize - 1] = '\0';
    std::fprintf(stderr, "%s():", "JekDumpCheckSig");
    std::fprintf(stderr,
                 "md5 signature mismatch with running teskel built on %s. (vs %s for uw sysinfo)",
                 kernelDate, own == nullptr ? "" : own);
    std::fprintf(stderr, "\n");
  }
}

void JekDump_SetAllocFn(void* (*fn)(size_t)) { gAllocFn.store(fn, std::memory_order_release); }
