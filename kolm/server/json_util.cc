#include "kolm/server/json_util.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <exception>
#include <sstream>

#include "kolm/platform/log.h"

using boost::property_tree::ptree;

namespace {

constexpr char kMalformed[] = "Malformed json request";

void SetError(ptree* errorReply, const char* reason, TSK_ReturnStatus status) {
  if (errorReply != nullptr) {
    *errorReply = KOLMJsonErrorResponse(reason, status);
  }
}

}  // namespace

unsigned KOLMJsonNestingDepth(const std::string& text) {
  unsigned depth = 0;
  unsigned deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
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
    request->swap(parsed);
  } catch (const std::exception& e) {
    Log("KOLMUTL: Exception encountered during parsing: %s\n", e.what());
    SetError(errorReply, kMalformed, TSK_BAD_PARAM);
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMExtractParam(const ptree& request, const std::string& path, std::string* out,
                                  ptree* errorReply) {
  boost::optional<const ptree&> member;
  try {
    member = request.get_child_optional(ptree::path_type(path, '.'));
  } catch (const std::exception& e) {
    member = boost::none;
  }
  if (!member) {
    char reason[KOLMJsonMaxReason + 1];
    snprintf(reason, sizeof reason, "Missing required param '%s'", path.c_str());
    SetError(errorReply, reason, TSK_BAD_PARAM);
    return TSK_BAD_PARAM;
  }
  *out = member->data();
  return TSK_OK;
}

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
  if (reason != nullptr && reason[0] != '\0') {
    tree.push_back(ptree::value_type("reason", ptree(reason)));
    Log("KOLMUTL: JSON: %s\n", reason);
  }
  return tree;
}

bool KOLMGetJSONStr(const ptree& reply, bool addSeparator, std::string* out) {
  std::string text;
  try {
    std::ostringstream stream;
    boost::property_tree::write_json(stream, reply, true);
    text = stream.str();
  } catch (const std::exception& e) {
    Log("KOLMUTL:Exception occurred while creating json object: %s\n", e.what());
    return false;
  }
  if (addSeparator) {
    text.push_back('\x1e');
  }
  *out = std::move(text);
  return true;
}

void KOLMEraseFromResponse(ptree* reply) {
  try {
    for (const char* key : {"rootmcs_uuid", "status", "volume_uuid"}) {
      reply->erase(key);
    }
  } catch (const std::exception& e) {
    Log("KOLMUTL: Exception encountered during erase: %s\n", e.what());
  }
}
