// libzarnqolt: the policy conversion library that the storage-policy helpers
// load at run time. It turns an XML storage profile into policy text (the
// attribute-list text form of binary expressions) and hands out a datastore's
// default policy. Self-contained: it links nothing of the rest of the system,
// and its statuses are the plain numbers the helpers read.
//
// A profile is one root element holding rules:
//   <profile>
//     <rule id="hostFailuresToTolerate" type="u32">1</rule>
//     <rule id="proportionalCapacity" type="range">0 100</rule>
//     <rule id="replicaPreference" type="string">Capacity</rule>
//   </profile>
// Types: u32, i32, u64, i64, bool (0, 1, false, true), string (the text as it
// stands), uuid (8-4-4-4-12), uuids (blank-separated uuids), range and range64
// (two blank-separated numbers, low then high). Numbers are decimal, blanks
// around them allowed. The text lists the rules in profile order:
//   (("hostFailuresToTolerate" 1) ("proportionalCapacity" (0 100)) ...)
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kBadParam = 0x0bad0007;
constexpr uint32_t kNoMemory = 0x0bad0014;
constexpr uint32_t kBufferTooSmall = 0x0bad00db;

namespace pt = boost::property_tree;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    size_t end = s.find_first_of(kBlanks, i);
    if (end == std::string_view::npos) end = s.size();
    words.push_back(s.substr(i, end - i));
    i = end;
  }
  return words;
}

// A decimal number within [-min, max] (min 0 for unsigned types).
bool Number(std::string_view s, uint64_t max, uint64_t negativeMax, bool* negative,
            uint64_t* magnitude) {
  *negative = !s.empty() && s[0] == '-';
  if (*negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) {
      return false;
    }
  }
  if (*negative ? v > negativeMax : v > max) return false;
  if (v == 0) *negative = false;
  *magnitude = v;
  return true;
}

bool Unsigned(std::string_view s, uint64_t max, const char* suffix, std::string* out) {
  bool negative = false;
  uint64_t v = 0;
  if (!Number(Trim(s), max, 0, &negative, &v)) return false;
  *out += std::to_string(v);
  *out += suffix;
  return true;
}

bool Signed(std::string_view s, uint64_t max, uint64_t negativeMax, const char* suffix,
            std::string* out) {
  bool negative = false;
  uint64_t v = 0;
  if (!Number(Trim(s), max, negativeMax, &negative, &v)) return false;
  if (negative) out->push_back('-');
  *out += std::to_string(v);
  *out += suffix;
  return true;
}

void Quoted(std::string_view s, std::string* out) {
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          snprintf(hex, sizeof(hex), "\\x%02x", c);
          *out += hex;
        } else {
          out->push_back(static_cast<char>(c));
        }
        break;
    }
  }
  out->push_back('"');
}

bool Uuid(std::string_view s, std::string* out) {
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (s.size() != 36) return false;
  std::string text;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash) {
      if (c != '-') return false;
    } else if (c >= '0' && c <= '9') {
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
    } else {
      return false;
    }
    text.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  }
  *out += "{" + text + "}";
  return true;
}

// The text of one rule's value, by its type.
bool Value(std::string_view type, std::string_view value, std::string* out) {
  if (type == "u32") return Unsigned(value, UINT32_MAX, "", out);
  if (type == "u64") return Unsigned(value, UINT64_MAX, "ul", out);
  if (type == "i32") return Signed(value, INT32_MAX, uint64_t{1} << 31, "i", out);
  if (type == "i64") return Signed(value, INT64_MAX, uint64_t{1} << 63, "l", out);
  if (type == "string") {
    if (value.find('\0') != std::string_view::npos) return false;
    Quoted(value, out);
    return true;
  }
  if (type == "bool") {
    const std::string_view v = Trim(value);
    if (v == "1" || v == "true") {
      out->push_back('1');
    } else if (v == "0" || v == "false") {
      out->push_back('0');
    } else {
      return false;
    }
    return true;
  }
  if (type == "uuid") return Uuid(Trim(value), out);
  if (type == "uuids") {
    out->push_back('[');
    bool first = true;
    for (std::string_view w : Words(value)) {
      if (!first) out->push_back(' ');
      first = false;
      if (!Uuid(w, out)) return false;
    }
    out->push_back(']');
    return true;
  }
  if (type == "range" || type == "range64") {
    const std::vector<std::string_view> w = Words(value);
    if (w.size() != 2) return false;
    const bool wide = type == "range64";
    const uint64_t max = wide ? UINT64_MAX : UINT32_MAX;
    const char* suffix = wide ? "ul" : "";
    out->push_back('(');
    if (!Unsigned(w[0], max, suffix, out)) return false;
    out->push_back(' ');
    if (!Unsigned(w[1], max, suffix, out)) return false;
    out->push_back(')');
    return true;
  }
  return false;
}

// The profile's policy text, or false for a profile that is not one.
bool ProfileText(const std::string& profile, std::string* text) {
  pt::ptree tree;
  std::istringstream in(profile);
  pt::read_xml(in, tree);
  // One root element (comments around it are fine).
  const pt::ptree* root = nullptr;
  for (const auto& [name, child] : tree) {
    if (name == "<xmlcomment>") continue;
    if (root != nullptr) return false;
    root = &child;
  }
  if (root == nullptr || !Trim(root->data()).empty()) return false;
  *text = "(";
  bool first = true;
  for (const auto& [name, rule] : *root) {
    if (name == "<xmlattr>" || name == "<xmlcomment>") continue;
    if (name != "rule") return false;
    const pt::ptree* attrs = nullptr;
    for (const auto& [childName, child] : rule) {
      if (childName == "<xmlattr>") {
        attrs = &child;
      } else if (childName != "<xmlcomment>") {
        return false;  // a rule holds its value only
      }
    }
    if (attrs == nullptr) return false;
    const auto id = attrs->get_child_optional("id");
    const auto type = attrs->get_child_optional("type");
    if (!id || !type || id->data().empty() || id->data().find('\0') != std::string::npos) {
      return false;
    }
    if (!first) text->push_back(' ');
    first = false;
    text->push_back('(');
    Quoted(id->data(), text);
    text->push_back(' ');
    if (!Value(type->data(), rule.data(), text)) return false;
    text->push_back(')');
  }
  text->push_back(')');
  return true;
}

constexpr const char* kDefaultPolicy =
    "((\"proportionalCapacity\" (0 100)) (\"hostFailuresToTolerate\" 1))";

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t ZARN_QOLTToZarnExpressionString(
    const char* profile, uint64_t length, char** text, uint64_t* textLength) {
  if (profile == nullptr || text == nullptr || textLength == nullptr) {
    return kBadParam;
  }
  *text = nullptr;
  *textLength = 0;
  std::string out;
  try {
    if (!ProfileText(std::string(profile, length), &out)) {
      return kBadParam;
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  } catch (const std::exception&) {
    return kBadParam;  // not XML
  }
  char* copy = static_cast<char*>(malloc(out.size() + 1));
  if (copy == nullptr) {
    return kNoMemory;
  }
  memcpy(copy, out.data(), out.size() + 1);
  *text = copy;
  *textLength = out.size();
  return kOk;
}

extern "C" __attribute__((visibility("default"))) uint32_t ZARN_GetQOLTDefaultPolicy(
    char* buffer, const char* datastore, uint32_t* length) {
  if (buffer == nullptr || datastore == nullptr || length == nullptr) {
    return kBadParam;
  }
  const uint32_t need = static_cast<uint32_t>(strlen(kDefaultPolicy) + 1);
  const uint32_t room = *length;
  *length = need;
  if (room < need) {
    return kBufferTooSmall;
  }
  memcpy(buffer, kDefaultPolicy, need);
  return kOk;
}
