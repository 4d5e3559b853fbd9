// Texts of the S3 request and reply: percent-encoding of URL parts in the
// canonical form of request signing, and the parsers of the XML replies of
// bucket listing, object listing and errors. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kolm/runtime/status.h"

namespace KOLMS3BackendNS {

// Replies longer than this, or nested deeper than kMaxReplyDepth elements,
// are refused before parsing.
constexpr size_t kMaxReplyBytes = 64u << 20;
constexpr int kMaxReplyDepth = 32;

// Percent-encodes every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// upper-case hex; `keepSlash` also leaves "/" as it is (object keys in paths).
std::string EncodeUriPart(std::string_view text, bool keepSlash);

// One page of an object listing.
struct ObjectPage {
  std::vector<std::string> keys;
  bool truncated = false;
  // ListObjectsV2's token for the next page; empty in a V1 reply.
  std::string nextToken;
  // V1's NextMarker when the reply has one.
  std::string nextMarker;
};

// A ListAllMyBucketsResult: the names in reply order. TSK_BAD_PARAM for a
// text that is not such a reply (`names` unchanged).
TSK_ReturnStatus ParseBucketList(std::string_view xml, std::vector<std::string>* names);
// A ListBucketResult (V1 or V2). TSK_BAD_PARAM for a text that is not such a
// reply (`page` unchanged).
TSK_ReturnStatus ParseObjectPage(std::string_view xml, ObjectPage* page);
// An Error reply's Code and Message; false (both unchanged) for any other text.
bool ParseErrorReply(std::string_view xml, std::string* code, std::string* message);

}  // namespace KOLMS3BackendNS
