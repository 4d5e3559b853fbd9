/*
 * Builds an in-memory tree of named, typed nodes and answers lookups and reads against it. The
 * constructor lays down a fixed set of nodes, and LoadJson merges modules and further nodes from a
 * JSON document below them. A read finds the node by id, then either copies bytes encoded when the
 * JSON was loaded or, for live nodes, produces them afresh from settings or the text files under
 * procDir_. Both kinds are laid out by the node's ZarnJekType, so type offsets and encoders have
 * to agree. The functions at the end keep one process-wide tree under a mutex and register it as
 * the installed one.
 */
#include "kolm/policy/zarn_info_tree_linux.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "kolm/platform/log.h"
#include "rapidjson/document.h"
#include "rapidjson/error/en.h"

namespace {

// Limits of what a file may describe.
constexpr uint32_t kMaxValueSize = 1u << 20;
// Nested types, nested nodes and encoded values each count their own depth against this. The two
// parsers fail beyond it, while EncodeValue stops and leaves zeros.
constexpr int kMaxDepth = 32;

// Ids of the built-in nodes. They have to differ from each other, since byId_ is keyed by id alone
// and a repeated id would replace the earlier entry.
constexpr uint32_t kNodeConfig = 1001;
constexpr uint32_t kNodeSched = 1010;
constexpr uint32_t kNodePcpus = 1011;
constexpr uint32_t kNodePcpuStats = 1012;
constexpr uint32_t kNodeGlobalStats = 1013;
constexpr uint32_t kNodeMemLoad = 1014;
constexpr uint32_t kNodeStorage = 1020;
constexpr uint32_t kNodeScsifw = 1021;
constexpr uint32_t kNodeDevices = 1022;
constexpr uint32_t kNodeDeviceStats = 1023;
constexpr uint32_t kNodeModuleDir = 1030;

// A fallback for an option that the settings do not hold as a value fitting 32 bits.
struct IntOptDefault {
  const char* name;
  int32_t value;
};
// This table also decides which options GetInstanceListAlloc lists, and in which order.
constexpr IntOptDefault kIntOptDefaults[] = {
    {"TolpMaxComponentSizeGB", 255}, {"TolpRaid5ConfigNumData", 3},
    {"TolpRaid6ConfigNumData", 4},   {"HftOverride", 1},
    {"TolpEnableStepFix", 0},
};

// The order is that of the columns after the name on a "cpuN" line of /proc/stat, because GetLive
// stores columns by position. Reordering the names would mislabel the values.
const char* const kCpuFields[] = {"user", "nice",    "system", "idle",  "iowait",
                                  "irq",  "softirq", "steal",  "guest", "guestNice"};
// Follows the column order of /proc/diskstats after the device name. Columns beyond these eleven
// are not read.
const char* const kDiskFields[] = {"readsCompleted",  "readsMerged",  "sectorsRead",    "msReading",
                                   "writesCompleted", "writesMerged", "sectorsWritten", "msWriting",
                                   "ioInProgress",    "msIo",         "weightedMsIo"};
// Keys as spelled in /proc/meminfo. The index of a key here is the index of its u64 in the value.
const char* const kMemFields[] = {"MemTotal", "MemFree",   "MemAvailable", "Buffers",
                                  "Cached",   "SwapTotal", "SwapFree",     "Dirty"};
// Field names shown for the keys of kMemFields, entry by entry. Keep both lists equal in length
// and order: the type, and so the buffer, is sized from this one, while GetLive fills it by the
// index of the other.
const char* const kMemNames[] = {"memTotalKB", "memFreeKB",   "memAvailableKB", "buffersKB",
                                 "cachedKB",   "swapTotalKB", "swapFreeKB",     "dirtyKB"};

// Returns a type that is still mutable, so that callers can replace the format, as the text types
// do with "%s". Sizes other than 1, 2 and 4 get "%lu".
std::shared_ptr<ZarnJekType> IntType(uint32_t size) {
  auto t = std::make_shared<ZarnJekType>();
  t->kind = ZarnJekType::kInteger;
  t->size = size;
  t->format = size == 1 || size == 4 ? "%d" : size == 2 ? "%u" : "%lu";
  return t;
}

// A structure of `count` u64 fields named `names`.
std::shared_ptr<const ZarnJekType> U64Struct(const char* const* names, size_t count) {
  auto t = std::make_shared<ZarnJekType>();
  t->kind = ZarnJekType::kStructure;
  auto u64 = IntType(8);
  for (size_t i = 0; i < count; i++) {
    // Fields are packed without gaps and share one u64 type object. The eight memory fields sit at
    // offsets 0 to 56 and give a size of 64.
    t->fields.push_back({names[i], u64, static_cast<uint32_t>(i * 8)});
  }
  t->size = static_cast<uint32_t>(count * 8);
  return t;
}

// Describes the record that GetLive writes by hand for an integer option. The offsets here and the
// ones used there have to change together.
std::shared_ptr<const ZarnJekType> IntOptType() {
  auto t = std::make_shared<ZarnJekType>();
  t->kind = ZarnJekType::kStructure;
  auto i32 = IntType(4);
  auto text = std::make_shared<ZarnJekType>();
  text->kind = ZarnJekType::kArray;
  text->size = 512;
  auto ch = IntType(1);
  // Text is an array of 1-byte integers whose element carries the "%s" format.
  ch->format = "%s";
  text->element = ch;
  t->fields = {{"minimum", i32, 0},
               {"maximum", i32, 4},
               {"default", i32, 8},
               {"current", i32, kJekIntOptValueOffset},
               {"description", text, 36}};
  t->size = kJekIntOptRecordSize;
  return t;
}

// Writes the low bytes of `v`, lowest first, whatever the byte order of the host. With size 4,
// 0x01020304 becomes 04 03 02 01. At most 8 bytes are written, so a larger size leaves the rest as
// it was.
void PutLE(uint8_t* p, uint32_t size, uint64_t v) {
  for (uint32_t i = 0; i < size && i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Gives integer and string parameters one spelling, so the integer 3 and the string "3" select the
// same entry.
std::string ParamText(const ZarnJekParam& p) {
  return p.kind == ZarnJekParam::kInt ? std::to_string(p.intValue) : p.stringValue;
}

// Reads through the stream until its end instead of asking for a size first, since files under
// /proc commonly report a size of 0.
bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

}  // namespace

// One entry of the tree. It is either live, with its value produced on request, or loaded from
// JSON, with its bytes stored here.
struct ZarnLinuxInfoTree::Node {
  // kNone marks a node that came from JSON. kFixed marks a built-in node that has no value of its
  // own, and the others select the source used by GetLive or GetInstanceListAlloc. Anything but
  // kNone also tells the loader that the node may be reopened to add children.
  enum Live { kNone, kFixed, kIntOpts, kConfig, kCpus, kCpuStats, kDisks, kDiskStats, kMemLoad };
  uint32_t id = 0;
  // Number of the module the node belongs to, or 0 outside the modules. NewNode copies it from the
  // parent.
  uint32_t module = 0;
  std::string name;
  Node* parent = nullptr;
  bool hasInstances = false;
  bool isModuleDir = false;
  bool instanceLeaf = false;
  Live live = kNone;
  // Null for a node that only groups others. Such a node cannot be read and LookupChildren does
  // not report it.
  std::shared_ptr<const ZarnJekType> type;
  // Kept apart from `value`, because a type of size 0 gives an empty but present value.
  bool hasValue = false;
  std::vector<uint8_t> value;
  std::vector<ZarnJekParam> instances;
  // Values for single instances, keyed by the text that ParamText makes of a parameter.
  std::map<std::string, std::vector<uint8_t>> instanceValues;
  // Not owning; nodes_ holds the nodes. The order is that of creation and is the order in which
  // LookupChildren reports.
  std::vector<Node*> children;

  Node* Child(const std::string& n) const {
    for (Node* c : children) {
      if (c->name == n) return c;
    }
    return nullptr;
  }
};

namespace {

using Tree = ZarnLinuxInfoTree;

// Turns a JSON description into a type, recursing for array elements and structure fields. The
// first member present among "int", "number", "string", "array", "struct" and "kind" decides the
// case, and the ones after it are ignored. `out` is set only on success.
bool ParseType(const rapidjson::Value& v, int depth, std::shared_ptr<const ZarnJekType>* out,
               std::string* error) {
  if (depth > kMaxDepth || !v.IsObject()) {
    *error = "a type must be an object";
    return false;
  }
  auto t = std::make_shared<ZarnJekType>();
  // Answers false both for a missing member and for one that is not an unsigned integer, so -1 and
  // 4.5 count as absent.
  auto uintMember = [&](const char* name, uint64_t* value) {
    auto it = v.FindMember(name);
    if (it == v.MemberEnd()) return false;
    if (!it->value.IsUint64()) return false;
    *value = it->value.GetUint64();
    return true;
  };
  uint64_t n = 0;
  if (v.HasMember("int")) {
    if (!uintMember("int", &n) || n < 1 || n > 8) {
      *error = "\"int\" is a size of 1 to 8 bytes";
      return false;
    }
    *t = *IntType(static_cast<uint32_t>(n));
    auto f = v.FindMember("format");
    if (f != v.MemberEnd()) {
      if (!f->value.IsString()) {
        *error = "\"format\" is text";
        return false;
      }
      t->format = f->value.GetString();
    }
  } else if (v.HasMember("number")) {
    if (!uintMember("number", &n) || n != 4) {
      *error = "\"number\" is 4 bytes";
      return false;
    }
    t->kind = ZarnJekType::kNumber;
    t->size = 4;
    auto h = v.FindMember("hex");
    t->hex = h != v.MemberEnd() && h->value.IsBool() && h->value.GetBool();
  } else if (v.HasMember("string")) {
    if (!uintMember("string", &n) || n < 1 || n > kMaxValueSize) {
      *error = "\"string\" is a size of 1 byte or more";
      return false;
    }
    t->kind = ZarnJekType::kArray;
    t->size = static_cast<uint32_t>(n);
    auto ch = IntType(1);
    ch->format = "%s";
    t->element = ch;
  } else if (v.HasMember("array")) {
    std::shared_ptr<const ZarnJekType> element;
    if (!ParseType(v["array"], depth + 1, &element, error)) return false;
    // The zero test has to come before the division. Dividing the limit by the element size also
    // bounds the count without an overflowing product: 8-byte elements allow a count of 131072.
    if (!uintMember("count", &n) || element->size == 0 || n > kMaxValueSize / element->size) {
      *error = "an array needs a \"count\" and elements of a size";
      return false;
    }
    t->kind = ZarnJekType::kArray;
    t->size = static_cast<uint32_t>(n * element->size);
    t->element = element;
  } else if (v.HasMember("struct")) {
    const rapidjson::Value& fields = v["struct"];
    if (!fields.IsArray()) {
      *error = "\"struct\" is a list of fields";
      return false;
    }
    t->kind = ZarnJekType::kStructure;
    uint64_t end = 0;
    for (const auto& f : fields.GetArray()) {
      if (!f.IsObject() || !f.HasMember("name") || !f["name"].IsString() || !f.HasMember("type")) {
        *error = "a field needs a \"name\" and a \"type\"";
        return false;
      }
      ZarnJekType::Field field;
      field.name = f["name"].GetString();
      if (!ParseType(f["type"], depth + 1, &field.type, error)) return false;
      // Without "offset" a field starts where the furthest field so far ends, with no padding for
      // alignment. A 4-byte field followed by an 8-byte one gives offsets 0 and 4.
      uint64_t offset = end;
      auto o = f.FindMember("offset");
      if (o != f.MemberEnd()) {
        if (!o->value.IsUint64()) {
          *error = "\"offset\" is a byte count";
          return false;
        }
        offset = o->value.GetUint64();
      }
      if (offset + field.type->size > kMaxValueSize) {
        *error = "a structure is too large";
        return false;
      }
      field.offset = static_cast<uint32_t>(offset);
      // The maximum matters when an explicit offset places a field before or inside earlier ones,
      // as the structure must not shrink then.
      end = std::max<uint64_t>(end, offset + field.type->size);
      t->fields.push_back(std::move(field));
    }
    t->size = static_cast<uint32_t>(end);
    // "size" can add trailing bytes after the fields but cannot cut into them. When it is absent,
    // the end of the furthest field stands.
    if (uintMember("size", &n)) {
      if (n < end || n > kMaxValueSize) {
        *error = "a structure's \"size\" must hold its fields";
        return false;
      }
      t->size = static_cast<uint32_t>(n);
    }
  } else if (v.HasMember("kind")) {
    // A raw type carries a kind number and a size but no element or fields, so there is nothing to
    // describe its contents.
    uint64_t kind = 0;
    if (!uintMember("kind", &kind) || kind > UINT32_MAX || !uintMember("size", &n) ||
        n > kMaxValueSize) {
      *error = "a raw type needs \"kind\" and \"size\"";
      return false;
    }
    t->kind = static_cast<uint32_t>(kind);
    t->size = static_cast<uint32_t>(n);
  } else {
    *error = "unknown type";
    return false;
  }
  *out = std::move(t);
  return true;
}

// Writes `v` as a value of type `t` at `p` (t->size bytes, zeroed).
void EncodeValue(const ZarnJekType& t, const rapidjson::Value& v, uint8_t* p, int depth) {
  // There is no error result here: what cannot be encoded, or does not match the type, stays zero.
  if (depth > kMaxDepth) return;
  switch (t.kind) {
    case ZarnJekType::kInteger:
    case ZarnJekType::kNumber: {
      uint64_t bits = 0;
      if (v.IsUint64()) {
        // Unsigned is tested first so that values above INT64_MAX keep all their bits. Negative
        // numbers take the next case and are cut to the size in two's complement, so -1 in 2 bytes
        // is FF FF.
        bits = v.GetUint64();
      } else if (v.IsInt64()) {
        bits = static_cast<uint64_t>(v.GetInt64());
      } else if (v.IsDouble()) {
        double d = v.GetDouble();
        // Converting a double outside the int64_t range is undefined, so the bounds stay just
        // inside it and anything beyond becomes 0. Fractions are dropped toward zero: 2.9 gives 2.
        bits = d >= -9.2e18 && d <= 9.2e18 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : 0;
      } else if (v.IsBool()) {
        bits = v.GetBool() ? 1 : 0;
      }
      PutLE(p, t.size, bits);
      break;
    }
    case ZarnJekType::kArray: {
      // A raw type may carry the array kind number and still have no element.
      if (t.element == nullptr || t.element->size == 0) break;
      if (v.IsString()) {
        // One byte is held back so that the text ends in a zero: a "string" of 8 keeps at most 7
        // bytes, and one of size 1 is always empty.
        size_t n = std::min<size_t>(v.GetStringLength(), t.size == 0 ? 0 : t.size - 1);
        std::memcpy(p, v.GetString(), n);
      } else if (v.IsArray()) {
        uint32_t count = t.size / t.element->size;
        uint32_t i = 0;
        for (const auto& e : v.GetArray()) {
          // Surplus JSON elements are dropped, and elements missing from a short list stay zero.
          if (i >= count) break;
          EncodeValue(*t.element, e, p + static_cast<size_t>(i) * t.element->size, depth + 1);
          i++;
        }
      }
      break;
    }
    case ZarnJekType::kStructure:
      if (!v.IsObject()) break;
      // The type drives the loop, so JSON members without a matching field are ignored and fields
      // without a member keep their zeros.
      for (const auto& f : t.fields) {
        auto it = v.FindMember(f.name.c_str());
        if (it != v.MemberEnd() && f.offset + f.type->size <= t.size) {
          EncodeValue(*f.type, it->value, p + f.offset, depth + 1);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

// The JSON loader: nodes of the file below an existing node.
class ZarnLinuxInfoTreeLoader {
 public:
  using Node = ZarnLinuxInfoTree::Node;
  // Fills `node` from `v` and recurses into "children". `live` means that the node is built in,
  // and `newNode` creates a child with a fresh id. A failure returns at once and leaves the nodes
  // made so far in the tree.
  template <typename NewNodeFn>
  static bool LoadNode(const rapidjson::Value& v, Node* node, bool live, int depth,
                       NewNodeFn&& newNode, std::string* error) {
    if (depth > kMaxDepth) {
      *error = "nodes nest too deep";
      return false;
    }
    if (!v.IsObject()) {
      *error = "node '" + node->name + "' must be an object";
      return false;
    }
    // The value and instances of a live node come from the running system, so the JSON may not
    // supply them.
    if (live && (v.HasMember("type") || v.HasMember("value") || v.HasMember("instances") ||
                 v.HasMember("values"))) {
      *error = "node '" + node->name + "' is a live node: only children may be added";
      return false;
    }
    auto t = v.FindMember("type");
    if (t != v.MemberEnd()) {
      if (!ParseType(t->value, 0, &node->type, error)) {
        *error = "node '" + node->name + "': " + *error;
        return false;
      }
    }
    auto leaf = v.FindMember("instanceLeaf");
    if (leaf != v.MemberEnd()) node->instanceLeaf = leaf->value.IsBool() && leaf->value.GetBool();
    auto inst = v.FindMember("instances");
    if (inst != v.MemberEnd()) {
      if (!inst->value.IsArray()) {
        *error = "node '" + node->name + "': \"instances\" is a list";
        return false;
      }
      // Set even for an empty list, which lets GetInstanceListAlloc return an empty list for the
      // node instead of TSK_BAD_PARAM.
      node->hasInstances = true;
      for (const auto& i : inst->value.GetArray()) {
        ZarnJekParam p;
        if (i.IsUint64()) {
          p.kind = ZarnJekParam::kInt;
          p.intValue = i.GetUint64();
        } else if (i.IsString()) {
          p.kind = ZarnJekParam::kString;
          p.stringValue.assign(i.GetString(), i.GetStringLength());
        } else {
          *error = "node '" + node->name + "': an instance is a name or a number";
          return false;
        }
        node->instances.push_back(std::move(p));
      }
    }
    // The type gives the size and layout of the bytes, so "value" and "values" are looked at only
    // once it is known. It has to be parsed before them.
    if (node->type != nullptr) {
      auto val = v.FindMember("value");
      if (val != v.MemberEnd()) {
        node->value.assign(node->type->size, 0);
        if (!node->value.empty()) EncodeValue(*node->type, val->value, node->value.data(), 0);
        node->hasValue = true;
      }
      auto vals = v.FindMember("values");
      if (vals != v.MemberEnd()) {
        if (!vals->value.IsObject()) {
          *error = "node '" + node->name + "': \"values\" is an object";
          return false;
        }
        for (const auto& m : vals->value.GetObject()) {
          std::vector<uint8_t> bytes(node->type->size, 0);
          if (!bytes.empty()) EncodeValue(*node->type, m.value, bytes.data(), 0);
          // JSON keys are text, so the key "3" serves both the integer instance 3 and the string
          // "3".
          node->instanceValues[std::string(m.name.GetString(), m.name.GetStringLength())] =
              std::move(bytes);
        }
      }
    }
    auto ch = v.FindMember("children");
    if (ch != v.MemberEnd()) {
      if (!ch->value.IsObject()) {
        *error = "node '" + node->name + "': \"children\" is an object";
        return false;
      }
      for (const auto& m : ch->value.GetObject()) {
        std::string name(m.name.GetString(), m.name.GetStringLength());
        // LookupChildren joins names with '/', so a name containing one would make its paths
        // ambiguous.
        if (name.empty() || name.find('/') != std::string::npos) {
          *error = "node '" + node->name + "': a child needs a name without '/'";
          return false;
        }
        Node* child = node->Child(name);
        // Naming a live child reopens it, which is how a document adds nodes below "sched" or
        // "storage". An existing child that is not live came from JSON and counts as a duplicate.
        bool childLive = child != nullptr && child->live != Node::kNone;
        if (child != nullptr && !childLive) {
          *error = "node '" + name + "' appears twice";
          return false;
        }
        if (child == nullptr) child = newNode(node, name);
        if (!LoadNode(m.value, child, childLive, depth + 1, newNode, error)) return false;
      }
    }
    return true;
  }
};

// Parents are created before their children, because NewNode links a child to its parent and
// copies the parent's module. Every built-in node is given a live kind other than kNone, or the
// loader would treat its name as a duplicate.
ZarnLinuxInfoTree::ZarnLinuxInfoTree(const KOLMSettings* settings) : settings_(settings) {
  root_ = NewNode(nullptr, "", kJekRootNode);
  Node* config = NewNode(root_, "config", kNodeConfig);
  config->hasInstances = true;
  config->live = Node::kConfig;
  Node* intOpts = NewNode(config, "intOpts", kJekNodeConfigIntOpts);
  intOpts->hasInstances = true;
  intOpts->live = Node::kIntOpts;
  intOpts->type = IntOptType();
  Node* sched = NewNode(root_, "sched", kNodeSched);
  sched->live = Node::kFixed;  // built in: only children may be added
  Node* pcpus = NewNode(sched, "pcpus", kNodePcpus);
  pcpus->hasInstances = true;
  pcpus->live = Node::kCpus;
  Node* cpuStats = NewNode(pcpus, "stats", kNodePcpuStats);
  cpuStats->live = Node::kCpuStats;
  cpuStats->type = U64Struct(kCpuFields, std::size(kCpuFields));
  Node* global = NewNode(sched, "globalStats", kNodeGlobalStats);
  global->live = Node::kFixed;
  Node* mem = NewNode(global, "memLoad", kNodeMemLoad);
  mem->live = Node::kMemLoad;
  mem->type = U64Struct(kMemNames, std::size(kMemNames));
  Node* storage = NewNode(root_, "storage", kNodeStorage);
  storage->live = Node::kFixed;
  Node* scsifw = NewNode(storage, "scsifw", kNodeScsifw);
  scsifw->live = Node::kFixed;
  Node* devices = NewNode(scsifw, "devices", kNodeDevices);
  devices->hasInstances = true;
  devices->live = Node::kDisks;
  Node* diskStats = NewNode(devices, "stats", kNodeDeviceStats);
  diskStats->live = Node::kDiskStats;
  diskStats->type = U64Struct(kDiskFields, std::size(kDiskFields));
  moduleDir_ = NewNode(root_, "tskModules", kNodeModuleDir);
  moduleDir_->isModuleDir = true;
  moduleDir_->live = Node::kFixed;
  root_->live = Node::kFixed;
}

// Defined here because Node is complete only in this file, and destroying the nodes needs the
// complete type.
ZarnLinuxInfoTree::~ZarnLinuxInfoTree() = default;

// Creates a node, links it to its parent and hands ownership to nodes_. The returned pointer stays
// valid as nodes_ grows, since each node is its own allocation.
ZarnLinuxInfoTree::Node* ZarnLinuxInfoTree::NewNode(Node* parent, const std::string& name,
                                                    uint32_t id) {
  auto node = std::make_unique<Node>();
  node->id = id;
  node->name = name;
  node->parent = parent;
  if (parent != nullptr) {
    node->module = parent->module;
    parent->children.push_back(node.get());
  }
  Node* raw = node.get();
  // Module roots all share one id, so they stay out of byId_. Find reaches them through
  // moduleRoots_ by module number.
  if (id != kJekModuleRootNode) byId_[id] = raw;
  nodes_.push_back(std::move(node));
  return raw;
}

// Adds the document to the tree, modules first and then "nodes". A null `error` is allowed. Nodes
// added before a failure stay, so a tree whose load failed is only partly filled.
TSK_ReturnStatus ZarnLinuxInfoTree::LoadJson(const char* text, size_t length, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  rapidjson::Document doc;
  // The iterative parser does not use the call stack for nesting, so a deeply nested document
  // reaches the depth checks of the loader.
  doc.Parse<rapidjson::kParseIterativeFlag>(text, length);
  if (doc.HasParseError()) {
    *error = std::string("JSON error at offset ") + std::to_string(doc.GetErrorOffset()) + ": " +
             rapidjson::GetParseError_En(doc.GetParseError());
    return TSK_BAD_PARAM;
  }
  if (!doc.IsObject()) {
    *error = "the document must be an object";
    return TSK_BAD_PARAM;
  }
  auto newNode = [this](Node* parent, const std::string& name) {
    return NewNode(parent, name, nextId_++);
  };
  auto date = doc.FindMember("buildDate");
  if (date != doc.MemberEnd()) {
    if (!date->value.IsString()) {
      *error = "\"buildDate\" is text";
      return TSK_BAD_PARAM;
    }
    buildDate_ = date->value.GetString();
  }
  auto modules = doc.FindMember("modules");
  if (modules != doc.MemberEnd()) {
    if (!modules->value.IsObject()) {
      *error = "\"modules\" is an object";
      return TSK_BAD_PARAM;
    }
    for (const auto& m : modules->value.GetObject()) {
      std::string name(m.name.GetString(), m.name.GetStringLength());
      if (name.empty() || moduleIds_.count(name) != 0) {
        *error = "module '" + name + "' is unnamed or appears twice";
        return TSK_BAD_PARAM;
      }
      // Module numbers start at 1, leaving 0 for nodes outside the modules. The first module gets
      // 1 and sits at index 0 of moduleRoots_, which is the mapping Find undoes.
      uint32_t id = static_cast<uint32_t>(moduleRoots_.size() + 1);
      Node* root = NewNode(moduleDir_, name, kJekModuleRootNode);
      // Has to be set before LoadNode runs, because each descendant copies the number from its
      // parent.
      root->module = id;
      moduleIds_[name] = id;
      moduleRoots_.push_back(root);
      if (!ZarnLinuxInfoTreeLoader::LoadNode(m.value, root, false, 1, newNode, error)) {
        return TSK_BAD_PARAM;
      }
    }
  }
  auto nodes = doc.FindMember("nodes");
  if (nodes != doc.MemberEnd()) {
    rapidjson::Value wrapper(rapidjson::kObjectType);
    // Wrapping "nodes" as the children of the root lets the same merge code handle the top level.
    // AddMember moves the value, so `nodes` is null in the document afterwards.
    wrapper.AddMember("children", nodes->value, doc.GetAllocator());
    if (!ZarnLinuxInfoTreeLoader::LoadNode(wrapper, root_, true, 0, newNode, error)) {
      return TSK_BAD_PARAM;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus ZarnLinuxInfoTree::LoadFile(const std::string& path, std::string* error) {
  std::string text;
  TSK_ReturnStatus status = KOLMSettings_ReadFile(path, &text);
  if (status != TSK_OK) {
    if (error != nullptr) *error = "cannot read " + path;
    return status;
  }
  return LoadJson(text.data(), text.size(), error);
}

// `module` matters only for the module root id. Other ids are unique across the tree and are found
// whatever module is passed.
ZarnLinuxInfoTree::Node* ZarnLinuxInfoTree::Find(uint32_t node, uint32_t module) const {
  if (node == kJekModuleRootNode) {
    if (module == 0 || module > moduleRoots_.size()) return nullptr;
    return moduleRoots_[module - 1];
  }
  auto it = byId_.find(node);
  return it == byId_.end() ? nullptr : it->second;
}

TSK_ReturnStatus ZarnLinuxInfoTree::NodeInfoLookup(uint32_t node, uint32_t module,
                                                   ZarnJekNodeInfo** info) {
  Node* n = Find(node, module);
  if (n == nullptr || info == nullptr) return TSK_NOT_FOUND;
  // The caller receives ownership of this object. The type inside it is shared with the tree.
  auto* out = new (std::nothrow) ZarnJekNodeInfo;
  if (out == nullptr) return TSK_NO_MEMORY;
  out->nodeId = n->id;
  out->hasInstances = n->hasInstances;
  out->isModuleDir = n->isModuleDir;
  out->isInstanceLeaf = n->instanceLeaf;
  out->valueSize = n->type == nullptr ? 0 : n->type->size;
  out->name = n->name;
  out->type = n->type;
  *info = out;
  return TSK_OK;
}

TSK_ReturnStatus ZarnLinuxInfoTree::ChildNodeLookup(const ZarnJekNodeInfo* info, uint32_t module,
                                                    const char* name, ZarnJekNodeInfo** child) {
  if (info == nullptr || name == nullptr) return TSK_NOT_FOUND;
  Node* n = Find(info->nodeId, module);
  if (n == nullptr) return TSK_NOT_FOUND;
  Node* c = n->Child(name);
  if (c == nullptr) return TSK_NOT_FOUND;
  // The child's own module is passed on, not the caller's. Below "tskModules" the children share
  // one id, and only their module number tells them apart.
  return NodeInfoLookup(c->id, c->module, child);
}

TSK_ReturnStatus ZarnLinuxInfoTree::GetModuleIDForModule(const char* name, uint32_t* module) {
  if (name == nullptr || module == nullptr) return TSK_NOT_FOUND;
  auto it = moduleIds_.find(name);
  if (it == moduleIds_.end()) return TSK_NOT_FOUND;
  *module = it->second;
  return TSK_OK;
}

// Succeeds just for nodes that have a type, and shares that type instead of copying it.
TSK_ReturnStatus ZarnLinuxInfoTree::LookupOutputTypeOfGet(
    uint32_t node, uint32_t module, std::shared_ptr<const ZarnJekType>* type) {
  Node* n = Find(node, module);
  if (n == nullptr || n->type == nullptr || type == nullptr) return TSK_NOT_FOUND;
  *type = n->type;
  return TSK_OK;
}

TSK_ReturnStatus ZarnLinuxInfoTree::GetInstanceListAlloc(uint32_t node,
                                                         const ZarnJekParamList* params,
                                                         ZarnJekParamList** instances) {
  (void)params;
  // With module 0 the module root id finds nothing.
  Node* n = Find(node, 0);
  if (n == nullptr) {
    // A module root holds no instances.
    return TSK_NOT_FOUND;
  }
  if (!n->hasInstances || instances == nullptr) return TSK_BAD_PARAM;
  // Owned here until the end, so the early returns for an unreadable file free the partial list.
  auto list = std::make_unique<ZarnJekParamList>();
  auto addString = [&](std::string s) {
    ZarnJekParam p;
    p.kind = ZarnJekParam::kString;
    p.stringValue = std::move(s);
    list->params.push_back(std::move(p));
  };
  switch (n->live) {
    case Node::kConfig:
      addString("ZARN");
      break;
    case Node::kIntOpts:
      for (const auto& d : kIntOptDefaults) addString(d.name);
      break;
    case Node::kCpus: {
      std::string text;
      if (!ReadText(procDir_ + "/stat", &text)) return TSK_NOT_FOUND;
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        unsigned long cpu = 0;
        // The digit test leaves out the total line, which starts with "cpu" and a space. A line
        // starting with "cpu3" yields the integer 3.
        if (line.compare(0, 3, "cpu") == 0 && line.size() > 3 && line[3] >= '0' && line[3] <= '9' &&
            std::sscanf(line.c_str() + 3, "%lu", &cpu) == 1) {
          ZarnJekParam p;
          p.kind = ZarnJekParam::kInt;
          p.intValue = cpu;
          list->params.push_back(p);
        }
      }
      break;
    }
    case Node::kDisks: {
      std::string text;
      if (!ReadText(procDir_ + "/diskstats", &text)) return TSK_NOT_FOUND;
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string major, minor, name;
        // Lines with fewer than three words are skipped. "8 0 sda 120" yields the instance "sda".
        if (fields >> major >> minor >> name) addString(name);
      }
      break;
    }
    default:
      // The built-in nodes that have instances are handled above, so this serves nodes from JSON
      // with the list given there.
      list->params = n->instances;
      break;
  }
  *instances = list.release();
  return TSK_OK;
}

// Lists the typed descendants with their paths relative to `node`, which is not listed itself. For
// "sched" the built-in nodes give "pcpus/stats" and then "globalStats/memLoad".
TSK_ReturnStatus ZarnLinuxInfoTree::LookupChildren(uint32_t node, uint32_t module,
                                                   std::vector<ZarnJekChild>* children) {
  Node* n = Find(node, module);
  if (n == nullptr || children == nullptr) return TSK_NOT_FOUND;
  children->clear();
  struct Frame {
    const Node* node;
    std::string prefix;
  };
  // Depth first, in the order of the children.
  std::vector<Frame> stack;
  // Pushed in reverse, because the stack hands back the last entry first.
  for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
    stack.push_back({*it, (*it)->name});
  }
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    // An untyped node is not reported, but its name still becomes part of the paths below it.
    if (f.node->type != nullptr) children->push_back({f.node->id, f.prefix});
    for (auto it = f.node->children.rbegin(); it != f.node->children.rend(); ++it) {
      stack.push_back({*it, f.prefix + "/" + (*it)->name});
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus ZarnLinuxInfoTree::GetLive(const Node* node, const ZarnJekParamList* params,
                                            std::vector<uint8_t>* out) const {
  // The node must have a type, which Get checks beforehand. Starting from zeros means that columns
  // or keys missing from the source read as 0.
  out->assign(node->type->size, 0);
  const std::vector<ZarnJekParam> none;
  // Null parameters are treated as an empty list. Both branches are const vectors, so this binds
  // without a copy.
  const auto& ps = params == nullptr ? none : params->params;
  switch (node->live) {
    case Node::kIntOpts: {
      // The first parameter is the instance of "config" and the second the option name, matching
      // the path config/intOpts.
      if (ps.size() < 2 || ps[0].kind != ZarnJekParam::kString ||
          ps[1].kind != ZarnJekParam::kString || ps[0].stringValue != "ZARN") {
        return TSK_NOT_FOUND;
      }
      const std::string& name = ps[1].stringValue;
      const IntOptDefault* def = nullptr;
      for (const auto& d : kIntOptDefaults) {
        if (name == d.name) def = &d;
      }
      const KOLMSettings* settings = settings_ != nullptr ? settings_ : KOLMSettings_Get();
      int64_t value = 0;
      // A setting that does not fit 32 bits counts as unset, so the default replaces it below.
      bool set = !name.empty() && settings->GetInt64("ZARN." + name, &value) &&
                 value >= INT32_MIN && value <= INT32_MAX;
      // An option missing from the table is still readable if the settings hold it, although
      // GetInstanceListAlloc does not list it.
      if (!set && def == nullptr) return TSK_NOT_FOUND;
      if (!set) value = def->value;
      uint8_t* p = out->data();
      PutLE(p + 0, 4, static_cast<uint32_t>(INT32_MIN));
      PutLE(p + 4, 4, static_cast<uint32_t>(INT32_MAX));
      // An option without a table entry reports its current value as the default. For HftOverride
      // with a setting of 0, the default field holds 1 and the current field 0.
      PutLE(p + 8, 4, static_cast<uint32_t>(def != nullptr ? def->value : value));
      PutLE(p + kJekIntOptValueOffset, 4, static_cast<uint32_t>(static_cast<int32_t>(value)));
      std::string text = "ZARN." + name;
      // The text field has 512 bytes; copying at most 511 keeps its final zero.
      std::memcpy(p + 36, text.data(), std::min<size_t>(text.size(), 511));
      return TSK_OK;
    }
    case Node::kCpuStats: {
      if (ps.empty() || ps.back().kind != ZarnJekParam::kInt) return TSK_NOT_FOUND;
      std::string text;
      if (!ReadText(procDir_ + "/stat", &text)) return TSK_NOT_FOUND;
      std::istringstream in(text);
      std::string line;
      const std::string want = "cpu" + std::to_string(ps.back().intValue);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        // The whole word has to match, so asking for cpu1 does not pick up cpu10.
        if (!(fields >> name) || name != want) continue;
        uint64_t v = 0;
        // The index is tested before reading, so extra columns are ignored, and a short line
        // leaves the remaining fields at 0. "cpu1 10 20 30" stores 10, 20 and 30 at offsets 0, 8
        // and 16.
        for (size_t i = 0; i < std::size(kCpuFields) && fields >> v; i++) {
          PutLE(out->data() + i * 8, 8, v);
        }
        return TSK_OK;
      }
      return TSK_NOT_FOUND;
    }
    case Node::kDiskStats: {
      if (ps.empty()) return TSK_NOT_FOUND;
      const std::string want = ParamText(ps.back());
      std::string text;
      if (!ReadText(procDir_ + "/diskstats", &text)) return TSK_NOT_FOUND;
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string major, minor, name;
        // Here the instance may be of either kind, as ParamText turns it into the text compared
        // with the device name.
        if (!(fields >> major >> minor >> name) || name != want) continue;
        uint64_t v = 0;
        for (size_t i = 0; i < std::size(kDiskFields) && fields >> v; i++) {
          PutLE(out->data() + i * 8, 8, v);
        }
        return TSK_OK;
      }
      return TSK_NOT_FOUND;
    }
    case Node::kMemLoad: {
      std::string text;
      if (!ReadText(procDir_ + "/meminfo", &text)) return TSK_NOT_FOUND;
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        for (size_t i = 0; i < std::size(kMemFields); i++) {
          if (key == kMemFields[i]) {
            // Parsing skips the blanks after the colon and stops at the unit, so "MemFree: 2048
            // kB" stores 2048 at offset 8.
            PutLE(out->data() + i * 8, 8, std::strtoull(line.c_str() + colon + 1, nullptr, 10));
          }
        }
      }
      return TSK_OK;
    }
    default:
      return TSK_NOT_FOUND;
  }
}

// Copies the value of a node into the caller's buffer, which may be larger than the type but not
// smaller. On an error the buffer is left untouched.
TSK_ReturnStatus ZarnLinuxInfoTree::Get(uint32_t node, const ZarnJekParamList* params, void* buffer,
                                        uint32_t size) {
  Node* n = Find(node, 0);
  if (n == nullptr || n->type == nullptr || (buffer == nullptr && size != 0)) {
    return TSK_NOT_FOUND;
  }
  if (size < n->type->size) return TSK_BUFFER_TOO_SMALL;
  std::vector<uint8_t> live;
  const std::vector<uint8_t>* value = nullptr;
  if (n->live != Node::kNone) {
    TSK_ReturnStatus status = GetLive(n, params, &live);
    if (status != TSK_OK) return status;
    value = &live;
  } else {
    if (!n->instanceValues.empty() && params != nullptr && !params->params.empty()) {
      // The last parameter names the innermost instance and selects its value. An instance without
      // an entry falls back to the common "value", and only when that is missing too is the node
      // not found.
      auto it = n->instanceValues.find(ParamText(params->params.back()));
      if (it != n->instanceValues.end()) value = &it->second;
    }
    if (value == nullptr && n->hasValue) value = &n->value;
    if (value == nullptr) return TSK_NOT_FOUND;
  }
  // Clears the whole buffer, so the bytes beyond the value are zero when the caller passes a
  // larger one.
  std::memset(buffer, 0, size);
  if (!value->empty()) std::memcpy(buffer, value->data(), value->size());
  return TSK_OK;
}

TSK_ReturnStatus ZarnLinuxInfoTree::CheckSig(char kernelBuildDate[kJekBuildDateSize],
                                             const char** ownBuildDate) {
  const char* own = ZarnInfoTree_BuildDate();
  if (ownBuildDate != nullptr) *ownBuildDate = own;
  // Without a "buildDate" in the document the own date stands in, and the check succeeds. The
  // reference keeps the temporary string alive until the function returns.
  const std::string& date = buildDate_.empty() ? std::string(own) : buildDate_;
  if (kernelBuildDate != nullptr) {
    std::memset(kernelBuildDate, 0, kJekBuildDateSize);
    // A long date is cut to leave room for the final zero, but the comparison below uses the full
    // text.
    std::memcpy(kernelBuildDate, date.data(), std::min<size_t>(date.size(), kJekBuildDateSize - 1));
  }
  return date == own ? TSK_OK : TSK_CHECKSUM_MISMATCH;
}

namespace {
std::mutex gDefaultMutex;
std::unique_ptr<ZarnLinuxInfoTree> gDefault;
}  // namespace

// The tree is built and loaded before the lock is taken. A file that fails to load therefore
// leaves the previously installed tree in place.
TSK_ReturnStatus ZarnLinuxInfoTree_InstallDefault() {
  auto tree = std::make_unique<ZarnLinuxInfoTree>();
  std::string path;
  if (KOLMSettings_Get()->GetString("infoTreeFile", &path) && !path.empty()) {
    std::string error;
    TSK_ReturnStatus status = tree->LoadFile(path, &error);
    if (status != TSK_OK) {
      Warning("ZARN: information tree file %s: %s (%s)\n", path.c_str(), error.c_str(),
              TSK_ReturnStatusToString(status));
      return status;
    }
  }
  std::lock_guard<std::mutex> lock(gDefaultMutex);
  // Installing comes before the move, because the move destroys the previous default tree, which
  // may still be the installed one until then.
  ZarnInfoTree_Install(tree.get());
  gDefault = std::move(tree);
  return TSK_OK;
}

void ZarnLinuxInfoTree_UninstallDefault() {
  std::lock_guard<std::mutex> lock(gDefaultMutex);
  // Clears the installed tree only if it is the one owned here, so a tree installed by other code
  // stays. This has to precede the reset, which frees the object.
  if (gDefault != nullptr && ZarnInfoTree_Get() == gDefault.get()) ZarnInfoTree_Install(nullptr);
  gDefault.reset();
}
