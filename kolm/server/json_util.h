// The JSON request helpers of the RPC dispatcher, the manager's JSON control
// socket and the proxy's RPC socket. Requests and replies are Boost property
// trees: every value is a string, paths use '.', and an object whose members
// all have empty keys is a JSON array. Stateless; no helper throws. Every
// helper that takes an error reply tree builds one only when it is not null
// (the proxy passes null and reads the status alone).
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// The deepest nesting of objects and arrays a request may have. The reader
// recurses once per level on the caller's (fiber) stack, so deeper texts are
// refused before they are read.
constexpr unsigned KOLMJsonMaxNesting = 32;

// Longest reason the helpers format (a 256-byte buffer).
constexpr size_t KOLMJsonMaxReason = 255;

// The deepest nesting of '{' and '[' in `text`, outside string literals.
// Unbalanced closers are ignored; a text may be malformed.
unsigned KOLMJsonNestingDepth(const std::string& text);

// Reads `text` (one JSON value) into *request. Text that is not one JSON
// value, or nests deeper than KOLMJsonMaxNesting, is TSK_BAD_PARAM and
// *errorReply becomes the "Malformed json request" reply.
TSK_ReturnStatus KOLMParseRequest(const std::string& text, boost::property_tree::ptree* request,
                                  boost::property_tree::ptree* errorReply);

// The string value of the member at `path` ('.' separated); an object or
// array member yields its own (empty) value. A missing member is
// TSK_BAD_PARAM with the reply "Missing required param '<path>'"; *out is
// then left as it was.
TSK_ReturnStatus KOLMExtractParam(const boost::property_tree::ptree& request,
                                  const std::string& path, std::string* out,
                                  boost::property_tree::ptree* errorReply);

// "rootmcs_uuid" as a lower-case UUID text. Missing: as KOLMExtractParam;
// not a UUID: TSK_BAD_PARAM, "Invalid UUID value for rootmcs_uuid <text>",
// *uuid all zero.
TSK_ReturnStatus KOLMExtractRootMcs(const boost::property_tree::ptree& request, ZARNUUID* uuid,
                                    boost::property_tree::ptree* errorReply);

// {"status": <status text>, "reason": <reason>}; "reason" is left out for a
// null or empty reason (and only a reason is logged).
boost::property_tree::ptree KOLMJsonErrorResponse(const char* reason, TSK_ReturnStatus status);

// The tree as pretty JSON text (ending in a line feed), followed by 0x1E
// when `addSeparator` is set. False, *out untouched, when the tree cannot be
// written (a node with both a value and members).
bool KOLMGetJSONStr(const boost::property_tree::ptree& reply, bool addSeparator, std::string* out);

// Removes every top-level "rootmcs_uuid", "status" and "volume_uuid".
void KOLMEraseFromResponse(boost::property_tree::ptree* reply);
