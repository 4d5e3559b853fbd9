/*
 * Percent-encodes URI parts and turns the XML replies of an S3 service into plain values. The
 * three parsers share ReadTree, which bounds size and nesting before the recursive parser sees the
 * text, and then look for the root element they expect. Each writes its outputs only once the
 * reply is accepted, so a failed call leaves the caller's values as they were.
 */
#include "kolm/storage/s3_reply.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>
#include <sstream>

namespace KOLMS3BackendNS {

namespace {

namespace pt = boost::property_tree;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Whether the element nesting stays within kMaxReplyDepth, since the parser
// recurses per level. Tags are scanned as the parser sees them: comments,
// CDATA and declarations nest nothing, and quoted attribute values and text
// cannot close an element.
bool ShallowEnough(std::string_view xml) {
  int depth = 0;
  size_t i = 0;
  // A missing end mark moves i to the end of the text, which ends the scan and leaves the verdict
  // on the malformed text to the parser.
  const auto skipPast = [&](std::string_view end) {
    const size_t at = xml.find(end, i);
    i = at == std::string_view::npos ? xml.size() : at + end.size();
  };
  while (i < xml.size()) {
    if (xml[i] != '<') {
      ++i;
      continue;
    }
    const std::string_view rest = xml.substr(i);
    // Comments and CDATA also begin with "<!" and may contain ">", so they are tested before the
    // general "<!" case.
    if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
      skipPast(">");
    } else if (rest.starts_with("</")) {
      --depth;
      skipPast(">");
    } else {
      // An opening tag: to its ">" outside quotes; "/>" ends an empty one.
      char quote = 0;
      // The last character before the closing ">", quotes included: "<a/>" leaves '/', but "<a
      // b="/">" leaves the quote and so counts as an opening tag.
      char last = 0;
      for (++i; i < xml.size(); ++i) {
        const char c = xml[i];
        if (quote != 0) {
          quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
        last = c;
      }
      ++i;
      // Counted before the comparison, so a depth of exactly kMaxReplyDepth passes and one level
      // more is refused.
      if (last != '/' && ++depth > kMaxReplyDepth) {
        return false;
      }
    }
  }
  return true;
}

// Parses `xml` into `tree`; false for malformed or oversized text.
bool ReadTree(std::string_view xml, pt::ptree* tree) {
  if (xml.size() > kMaxReplyBytes || !ShallowEnough(xml)) {
    return false;
  }
  // read_xml reports malformed text by throwing; the exception stops here and becomes a plain
  // false.
  try {
    std::istringstream in{std::string(xml)};
    pt::read_xml(in, *tree, pt::xml_parser::no_comments);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

std::string EncodeUriPart(std::string_view text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative char would index kHex out of range. The UTF-8 bytes C3 A9
    // become "%C3%A9". A '%' becomes "%25", so text that is already encoded would be encoded
    // twice.
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

TSK_ReturnStatus ParseBucketList(std::string_view xml, std::vector<std::string>* names) {
  pt::ptree tree;
  if (!ReadTree(xml, &tree)) {
    return TSK_BAD_PARAM;
  }
  const auto root = tree.get_child_optional("ListAllMyBucketsResult");
  if (!root) {
    return TSK_BAD_PARAM;
  }
  std::vector<std::string> found;
  // A reply without Buckets is a valid empty list, whereas one Bucket without a Name rejects the
  // whole reply.
  if (const auto buckets = root->get_child_optional("Buckets")) {
    for (const auto& [tag, bucket] : *buckets) {
      if (tag != "Bucket") {
        continue;
      }
      const auto name = bucket.get_child_optional("Name");
      if (!name) {
        return TSK_BAD_PARAM;
      }
      found.push_back(name->data());
    }
  }
  names->swap(found);
  return TSK_OK;
}

TSK_ReturnStatus ParseObjectPage(std::string_view xml, ObjectPage* page) {
  pt::ptree tree;
  if (!ReadTree(xml, &tree)) {
    return TSK_BAD_PARAM;
  }
  const auto root = tree.get_child_optional("ListBucketResult");
  if (!root) {
    return TSK_BAD_PARAM;
  }
  ObjectPage found;
  for (const auto& [tag, child] : *root) {
    if (tag == "Contents") {
      const auto key = child.get_child_optional("Key");
      if (!key) {
        return TSK_BAD_PARAM;
      }
      found.keys.push_back(key->data());
    } else if (tag == "IsTruncated") {
      // Compared exactly: reading an unknown value as false could pass off a partial listing as
      // complete.
      if (child.data() != "true" && child.data() != "false") {
        return TSK_BAD_PARAM;
      }
      found.truncated = child.data() == "true";
    } else if (tag == "NextContinuationToken") {
      // NextContinuationToken belongs to version 2 of the S3 list call and NextMarker to version
      // 1, so they are kept apart.
      found.nextToken = child.data();
    } else if (tag == "NextMarker") {
      found.nextMarker = child.data();
    }
  }
  *page = std::move(found);
  return TSK_OK;
}

// An Error element without Code or Message still gives true, with an empty string for what is
// absent.
bool ParseErrorReply(std::string_view xml, std::string* code, std::string* message) {
  pt::ptree tree;
  if (!ReadTree(xml, &tree)) {
    return false;
  }
  const auto root = tree.get_child_optional("Error");
  if (!root) {
    return false;
  }
  *code = root->get("Code", std::string());
  *message = root->get("Message", std::string());
  return true;
}

}  // namespace KOLMS3BackendNS
