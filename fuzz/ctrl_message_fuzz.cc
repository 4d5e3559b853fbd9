// Arbitrary bytes through the control sockets' text handling: the message
// cutter of a connection against a plain split at the terminator or NUL with
// the length limit; the same bytes as command output through the output
// filter, cut into writes at arbitrary points, against the rule that only
// the last line may start like the status line (so the client's completion
// test never fires early), and the completion test itself on every prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kolm/manager/control_client.h"
#include "kolm/manager/ctrl_conn.h"

namespace {

using KOLMControlNS::CtrlMessageCutter;
using KOLMControlNS::CtrlOutputFilter;

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

void CheckCutter(const uint8_t* data, size_t size, char terminator, size_t limit) {
  CtrlMessageCutter cutter(terminator, limit);
  std::vector<std::string> got;
  bool gotTooLong = false;
  for (size_t i = 0; i < size && !gotTooLong; i++) {
    void* buffer = nullptr;
    size_t length = 0;
    cutter.GetBuffer(&buffer, &length);
    Check(buffer != nullptr && length == 1);
    *static_cast<char*>(buffer) = static_cast<char>(data[i]);
    std::string message;
    switch (cutter.Add(1, &message)) {
      case CtrlMessageCutter::Result::kMessage:
        got.push_back(message);
        break;
      case CtrlMessageCutter::Result::kTooLong:
        gotTooLong = true;
        break;
      case CtrlMessageCutter::Result::kMore:
        break;
    }
  }
  std::vector<std::string> want;
  bool wantTooLong = false;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    const char c = static_cast<char>(data[i]);
    if (c == terminator || c == '\0') {
      want.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
    if (cur.size() > limit) {
      wantTooLong = true;
      break;
    }
  }
  Check(got == want);
  Check(gotTooLong == wantTooLong);
}

void CheckFilter(const uint8_t* data, size_t size, uint32_t seed) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string sent;
  CtrlOutputFilter filter([&](const char* d, size_t n) {
    sent.append(d, n);
    return true;
  });
  size_t off = 0;
  while (off < size) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 64;
    n = std::min(n, size - off);
    Check(filter.Write(input.data() + off, n));
    off += n;
  }
  Check(filter.Finish());

  // The model: a blank before every line that starts like the status line,
  // except the last one when it is short enough to be held.
  const std::string prefix = KOLMControlNS::kCtrlStatusLinePrefix;
  std::string want;
  size_t pos = 0;
  while (pos < size) {
    size_t nl = input.find('\n', pos);
    size_t end = nl == std::string::npos ? size : nl + 1;
    const std::string line = input.substr(pos, end - pos);
    const bool last = end == size;
    if (line.compare(0, prefix.size(), prefix) == 0 &&
        (!last || line.size() > CtrlOutputFilter::kMaxHeld)) {
      want += " ";
    }
    want += line;
    pos = end;
  }
  Check(sent == want);

  // No reply the client could see before the end counts as complete.
  for (size_t i = 0; i + 1 < sent.size(); i++) {
    if (sent[i] == '\n') {
      Check(!KOLMControlReplyComplete(sent.data(), i + 1));
    }
  }
  (void)KOLMControlReplyComplete(sent.data(), sent.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t mode = data[0];
  data++;
  size--;
  const char terminator =
      (mode & 1) != 0 ? KOLMControlNS::kCtrlJsonTerminator : KOLMControlNS::kCtrlTextTerminator;
  // Small limits reach the too-long path on small inputs.
  const size_t limit = (mode & 2) != 0 ? 1 + (mode >> 2) : KOLMControlNS::kCtrlMaxTextMessage;
  CheckCutter(data, size, terminator, limit);
  CheckFilter(data, size, mode);
  // The completion test alone, on the raw bytes.
  (void)KOLMControlReplyComplete(reinterpret_cast<const char*>(data), size);
  return 0;
}
