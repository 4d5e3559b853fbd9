/*
 * Turns JSON request text into Boost property trees, fetches required members from them, and
 * writes reply trees back as text. A request is first scanned for nesting depth and only then
 * given to Boost's parser. Failures on the request side are returned as a status and, if the
 * caller passed a tree for it, as an error reply. On the way out the whole tree is checked before
 * it is written, because the recursive writer has no way to report an error. The functions share
 * only constant data.
 */
#include "kolm/server/json_util.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <exception>
#include <sstream>

#include "kolm/platform/log.h"

using boost::property_tree::ptree;

namespace {

// Used for too deep nesting and for syntax errors alike: the requester sees one reason, and the
// log holds the detail.
constexpr char kMalformed[] = "Malformed json request";

// A null errorReply is allowed and means that the caller wants the status alone.
void SetError(ptree* errorReply, const char* reason, TSK_ReturnStatus status) {
  if (errorReply != nullptr) {
    *errorReply = KOLMJsonErrorResponse(reason, status);
  }
}

}  // namespace

// One pass without recursion, so its stack use does not grow with the input. It counts brackets
// outside strings and does not check that they match: {"a":[1,"["]} gives 2, because the quoted
// bracket is skipped.
unsigned KOLMJsonNestingDepth(const std::string& text) {
  unsigned depth = 0;
  unsigned deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and an escaped backslash does not escape what follows it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (++depth > deepest) {
          deepest = depth;
        }
        break;
      case '}':
      case ']':
        // A stray closing bracket must not take the unsigned count below zero, where it would wrap
        // to a huge depth.
        if (depth > 0) {
          depth--;
        }
        break;
      default:
        break;
    }
  }
  return deepest;
}

TSK_ReturnStatus KOLMParseRequest(const std::string& text, ptree* request, ptree* errorReply) {
  // Has to come before read_json, which recurses for nested values, so that the text cannot choose
  // how deep the stack grows.
  if (KOLMJsonNestingDepth(text) > KOLMJsonMaxNesting) {
    Log("KOLMUTL: Exception encountered during parsing: %s\n",
        "objects and arrays nest deeper than 32 levels");
    SetError(errorReply, kMalformed, TSK_BAD_PARAM);
    return TSK_BAD_PARAM;
  }
  try {
    std::istringstream in(text);
    ptree parsed;
    boost::property_tree::read_json(in, parsed);
    // Swapped in only after a complete parse, so a failed one leaves the caller's tree as it was.
    request->swap(parsed);
  } catch (const std::exception& e) {
    Log("KOLMUTL: Exception encountered during parsing: %s\n", e.what());
    SetError(errorReply, kMalformed, TSK_BAD_PARAM);
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

// Dots in the path step into members: "a.b" is member b of a. A member that is itself an object is
// found too and yields its own, empty, text. When nothing is found, out is left alone.
TSK_ReturnStatus KOLMExtractParam(const ptree& request, const std::string& path, std::string* out,
                                  ptree* errorReply) {
  boost::optional<const ptree&> member;
  try {
    member = request.get_child_optional(ptree::path_type(path, '.'));
  } catch (const std::exception& e) {
    member = boost::none;
  }
  if (!member) {
    // Room for the longest reason and its terminator; snprintf cuts a longer path short.
    char reason[KOLMJsonMaxReason + 1];
    snprintf(reason, sizeof reason, "Missing required param '%s'", path.c_str());
    SetError(errorReply, reason, TSK_BAD_PARAM);
    return TSK_BAD_PARAM;
  }
  *out = member->data();
  return TSK_OK;
}

// A value that does not parse resets the UUID, so no partial result is left in it. A missing
// member returns earlier and leaves the UUID untouched.
TSK_ReturnStatus KOLMExtractRootMcs(const ptree& request, ZARNUUID* uuid, ptree* errorReply) {
  std::string text;
  const TSK_ReturnStatus status = KOLMExtractParam(request, "rootmcs_uuid", &text, errorReply);
  if (status != TSK_OK) {
    return status;
  }
  // The whole text must be the UUID: nothing may follow it.
  if (KOLMUUIDFromString(text, uuid) != TSK_OK) {
    *uuid = ZARNUUID();
    char reason[KOLMJsonMaxReason + 1];
    snprintf(reason, sizeof reason, "Invalid UUID value for rootmcs_uuid %s", text.c_str());
    SetError(errorReply, reason, TSK_BAD_PARAM);
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

ptree KOLMJsonErrorResponse(const char* reason, TSK_ReturnStatus status) {
  ptree tree;
  tree.push_back(ptree::value_type("status", ptree(TSK_ReturnStatusToString(status))));
  // A null or empty reason leaves the member out and logs nothing, so the reply then holds just
  // the status.
  if (reason != nullptr && reason[0] != '\0') {
    tree.push_back(ptree::value_type("reason", ptree(reason)));
    Log("KOLMUTL: JSON: %s\n", reason);
  }
  return tree;
}

namespace {

// Whether the writer copies byte c as it is (the same set as Boost's
// writer, whose text this one reproduces byte for byte).
constexpr bool PlainJsonByte(unsigned char c) {
  // The gaps are the control bytes below 0x20, the quote 0x22, the slash 0x2f and the backslash
  // 0x5c. Bytes from 0x80 up pass, so UTF-8 text is copied unchanged.
  return c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2e) || (c >= 0x30 && c <= 0x5b) ||
         c >= 0x5d;
}

// Filled at compile time, with one entry for each value an unsigned char can have, so a lookup by
// byte needs no range check.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; c++) {
      plain[c] = PlainJsonByte(static_cast<unsigned char>(c));
    }
  }
};
constexpr PlainTable kPlain;

void AppendEscaped(const std::string& s, std::string* out) {
  // Read as unsigned because a plain char may be signed, and a byte from 0x80 up would then index
  // before the table.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Runs of plain bytes are copied whole.
    size_t j = i;
    while (j < n && kPlain.plain[p[j]]) {
      j++;
    }
    out->append(s, i, j - i);
    if (j == n) {
      break;
    }
    const unsigned char c = p[j];
    switch (c) {
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '/':
        out->append("\\/");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(u, sizeof u);
        break;
      }
    }
    i = j + 1;
  }
}

// A node with both a value and members has no JSON form; so has a top level
// with a value.
bool Writable(const ptree& tree, int depth) {
  if (!tree.data().empty() && (depth == 0 || !tree.empty())) {
    return false;
  }
  for (const auto& child : tree) {
    if (!Writable(child.second, depth + 1)) {
      return false;
    }
  }
  return true;
}

void WriteNode(const ptree& tree, int indent, std::string* out) {
  // Values are written as quoted strings, numbers included, since the tree stores text only. An
  // empty tree at the top is not a leaf and becomes an empty object.
  if (indent > 0 && tree.empty()) {
    out->push_back('"');
    AppendEscaped(tree.data(), out);
    out->push_back('"');
    return;
  }
  // A nested node is an array only if all its keys are empty; one named member makes it an object.
  // The top level is always an object.
  bool array = indent > 0;
  for (auto it = tree.begin(); array && it != tree.end(); ++it) {
    array = it->first.empty();
  }
  out->push_back(array ? '[' : '{');
  out->push_back('\n');
  for (auto it = tree.begin(); it != tree.end();) {
    out->append(4 * (indent + 1), ' ');
    if (!array) {
      out->push_back('"');
      AppendEscaped(it->first, out);
      out->append("\": ");
    }
    WriteNode(it->second, indent + 1, out);
    // Advancing before the test puts a comma after each member except the last.
    if (++it != tree.end()) {
      out->push_back(',');
    }
    out->push_back('\n');
  }
  out->append(4 * indent, ' ');
  out->push_back(array ? ']' : '}');
}

}  // namespace

bool KOLMGetJSONStr(const ptree& reply, bool addSeparator, std::string* out) {
  // The text Boost's pretty writer gives, without its stream and its
  // character-by-character escaping.
  if (!Writable(reply, 0)) {
    Log("KOLMUTL:Exception occurred while creating json object: %s\n",
        "ptree contains data that cannot be represented in JSON format");
    return false;
  }
  // Built apart from out, which is assigned only at the end and so keeps its old text when the
  // tree is refused.
  std::string text;
  WriteNode(reply, 0, &text);
  text.push_back('\n');
  if (addSeparator) {
    // The ASCII record separator, placed after the final newline. AppendEscaped turns this byte
    // into an escape, so it cannot occur inside the JSON itself.
    text.push_back('\x1e');
  }
  *out = std::move(text);
  return true;
}

void KOLMEraseFromResponse(ptree* reply) {
  try {
    for (const char* key : {"rootmcs_uuid", "status", "volume_uuid"}) {
      // Removes the direct members with this key. A key that is absent is no error, and members of
      // the same name deeper in the tree stay.
      reply->erase(key);
    }
  } catch (const std::exception& e) {
    Log("KOLMUTL: Exception encountered during erase: %s\n", e.what());
  }
}
