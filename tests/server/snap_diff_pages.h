// Reading pages of a snapshot difference in tests: a page is tab-separated
// lines, each ending "\n", the last of them the trailer "513\t0\tEOB" (more
// follows) or "513\t0\tEOF"; a line's second field is the position a next
// read resumes after.
#pragma once

#include <string>
#include <vector>

namespace snapdiffpages {

constexpr const char* kEob = "513\t0\tEOB";
constexpr const char* kEof = "513\t0\tEOF";

// The lines of `page` without their "\n"; false when the page does not end
// with one (a cut line).
inline bool SplitLines(const std::string& page, std::vector<std::string>* lines) {
  lines->clear();
  size_t at = 0;
  while (at < page.size()) {
    const size_t nl = page.find('\n', at);
    if (nl == std::string::npos) {
      return false;
    }
    lines->push_back(page.substr(at, nl - at));
    at = nl + 1;
  }
  return true;
}

// The fields of one line.
inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) {
      return fields;
    }
    at = tab + 1;
  }
}

// One page taken apart: its entry lines, its trailer and the position of
// its last entry line (empty when it has none).
struct Page {
  bool wholeLines = false;
  std::vector<std::string> entries;
  std::string trailer;
  std::string resume;
};

inline Page ParsePage(const std::string& text) {
  Page p;
  std::vector<std::string> lines;
  p.wholeLines = SplitLines(text, &lines);
  if (!lines.empty()) {
    p.trailer = lines.back();
    lines.pop_back();
  }
  p.entries = lines;
  if (!lines.empty()) {
    const std::vector<std::string> f = Fields(lines.back());
    p.resume = f.size() > 1 ? f[1] : "";
  }
  return p;
}

}  // namespace snapdiffpages
