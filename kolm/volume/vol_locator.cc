#include "kolm/volume/vol_locator.h"

#include <boost/regex.hpp>
#include <exception>
#include <new>

#include "kolm/platform/log.h"
#include "kolm/runtime/util.h"

namespace {

// Capture groups of the attach-name pattern, counted by opening parenthesis.
enum AnameGroup {
  kGroupWhole = 1,
  kGroupRootPart = 2,
  kGroupRootUUID = 3,
  kGroupRootInner = 4,
  kGroupVolPart = 5,
  kGroupVolName = 6,
  kGroupVolUUID = 7,
  kGroupVolInner = 8,
  kGroupSnapPart = 9,
  kGroupSnapId = 10,
};

const boost::regex& AnamePattern() {
  // Compiled once; a compiled Boost.Regex may be matched from many threads.
  static const boost::regex pattern = [] {
    const std::string uuid = "([[:xdigit:]]{8}-([[:xdigit:]]{4}-){3}[[:xdigit:]]{12})";
    const std::string rootPart = "(" + uuid + ")";
    const std::string volPart = "(:(default|management|" + uuid + "))";
    const std::string snapPart = "(~([-?[:digit:]]+))";
    return boost::regex("^(" + rootPart + volPart + "?" + snapPart + "?)$", boost::regex::perl);
  }();
  return pattern;
}

// Printable ASCII as it is, every other byte and the backslash as \xHH, so a
// log line shows exactly what the client sent. At most `limit` input bytes;
// "..." marks a cut.
std::string EscapeForLog(const std::string& text, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  size_t n = text.size() < limit ? text.size() : limit;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  if (n < text.size()) {
    out += "...";
  }
  return out;
}

}  // namespace

std::string KOLMVolLocator::SerializeToAname() const {
  std::string aname = KOLMUUIDToString(rootUUID);
  aname += ':';
  if (isDefault) {
    aname += "default";
  } else if (isManagement) {
    aname += "management";
  } else {
    aname += KOLMUUIDToString(volUUID);
  }
  if (snapId != 0) {
    aname += '~';
    aname += std::to_string(snapId);
  }
  return aname;
}

std::string KOLMVolLocator::String(bool colour) const {
  if (!colour) {
    return SerializeToAname();
  }
  return "\033[34m" + SerializeToAname() + "\033[0m";
}

TSK_ReturnStatus KOLMVolLocator::ParseFromAnameThrows(const std::string& aname) {
  *this = KOLMVolLocator();

  // Refused before the pattern runs, so that a client cannot make the matcher
  // (or the log) work on an arbitrarily long text.
  if (aname.size() > KOLMVolLocatorMaxAnameLength) {
    Warning("KOLMUTL: error: invalid aname '%s'\n",
            EscapeForLog(aname, KOLMVolLocatorMaxAnameLength).c_str());
    return TSK_BAD_PARAM;
  }

  boost::smatch match;
  if (!boost::regex_match(aname, match, AnamePattern())) {
    Warning("KOLMUTL: error: invalid aname '%s'\n",
            EscapeForLog(aname, KOLMVolLocatorMaxAnameLength).c_str());
    return TSK_BAD_PARAM;
  }

  // The pattern lets the groups below hold only hexadecimal digits, '-', '?',
  // and the two words, so they are logged as they stand.
  const std::string root = match[kGroupRootUUID].str();
  if (!root.empty() && !KOLMUUIDParse(root.c_str(), &rootUUID)) {
    Log("KOLMUTL: error: root mcs '%s' is not a uuid\n", root.c_str());
    return TSK_BAD_PARAM;
  }

  const std::string vol = match[kGroupVolName].str();
  if (vol.empty() || vol == "management" || vol == "00000000-0000-0000-0000-000000000000") {
    isManagement = true;
  } else if (vol == "default") {
    isDefault = true;
  } else if (!KOLMUUIDParse(vol.c_str(), &volUUID)) {
    Log("KOLMUTL: error: volume '%s' is not a uuid\n", vol.c_str());
    return TSK_BAD_PARAM;
  }

  // KOLMUtilParseSnapId refuses digits past the signed 64-bit range rather
  // than clamping them to "not given", which would open the live volume.
  const std::string snap = match[kGroupSnapId].str();
  if (!snap.empty()) {
    uint64_t id = 0;
    if (!KOLMUtilParseSnapId(snap.c_str(), &id)) {
      Log("KOLMUTL: error: snapshot id '%s' is not an id\n", snap.c_str());
      return TSK_BAD_PARAM;
    }
    snapId = static_cast<int64_t>(id);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMVolLocator::ParseFromAname(const std::string& aname) {
  try {
    return ParseFromAnameThrows(aname);
  } catch (const std::bad_alloc&) {
    return TSK_NO_MEMORY;
  } catch (const std::exception& e) {
    Log("KOLMUTL: error: %s\n", e.what());
    return TSK_FAILURE;
  } catch (...) {
    Log("KOLMUTL: error: %s\n", "unknown exception");
    return TSK_FAILURE;
  }
}
