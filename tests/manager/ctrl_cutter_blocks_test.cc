// The message cutter of the JSON control connections, which read in blocks:
// whatever the reads' sizes, the same messages and the same limit as a
// cutter that takes one byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/manager/ctrl_conn.h"

namespace {

using KOLMControlNS::CtrlMessageCutter;

struct Cut {
  std::vector<std::string> messages;
  bool tooLong = false;
};

// Feeds `bytes` through a cutter, each read at most `chunk` bytes of what
// the cutter offers (one byte at a time when `blocks` is false).
Cut CutAll(const std::string& bytes, size_t limit, bool blocks, size_t chunk) {
  CtrlMessageCutter cutter(0x1E, limit, blocks);
  Cut cut;
  size_t at = 0;
  while (at < bytes.size() && !cut.tooLong) {
    void* buffer = nullptr;
    size_t length = 0;
    cutter.GetBuffer(&buffer, &length);
    EXPECT_GE(length, 1u);
    if (!blocks) {
      EXPECT_EQ(length, 1u);
    }
    const size_t n = std::min({length, chunk, bytes.size() - at});
    memcpy(buffer, bytes.data() + at, n);
    at += n;
    std::string message;
    for (CtrlMessageCutter::Result r = cutter.Add(n, &message);; r = cutter.Next(&message)) {
      if (r == CtrlMessageCutter::Result::kMessage) {
        cut.messages.push_back(message);
        continue;
      }
      cut.tooLong = r == CtrlMessageCutter::Result::kTooLong;
      break;
    }
  }
  return cut;
}

TEST(CtrlMessageCutterBlocks, CutsAsByteAtATimeDoes) {
  const size_t limit = 10000;
  const std::string atLimit(limit, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> messages;
    bool tooLong;
  };
  const Case cases[] = {
      {"one request", "{\"request\": \"getquota\"}\x1e", {"{\"request\": \"getquota\"}"}, false},
      {"two in one read, the rest kept",
       "{\"a\":1}\x1e{\"b\":2}\x1e{\"c\"",
       {"{\"a\":1}", "{\"b\":2}"},
       false},
      {"a NUL ends one too", std::string("{}\0{\"n\":\n1}\x1e", 12), {"{}", "{\"n\":\n1}"}, false},
      {"empty messages", "\x1e\x1e", {"", ""}, false},
      {"no end yet", "{\"partial\": ", {}, false},
      {"at the limit, then one more", atLimit + "\x1e" + "{}\x1e", {atLimit, "{}"}, false},
      {"one byte over the limit", atLimit + "x\x1e", {}, true},
      {"a whole message, then one over the limit", "{}\x1e" + atLimit + "xx", {"{}"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cut bytewise = CutAll(c.bytes, limit, false, 1);
    EXPECT_EQ(bytewise.messages, c.messages);
    EXPECT_EQ(bytewise.tooLong, c.tooLong);
    for (const size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, c.bytes.size()}) {
      SCOPED_TRACE("reads of up to " + std::to_string(chunk));
      const Cut blocks = CutAll(c.bytes, limit, true, chunk);
      EXPECT_EQ(blocks.messages, c.messages);
      EXPECT_EQ(blocks.tooLong, c.tooLong);
    }
  }
}

// A reader in blocks is offered the buffer's free room, which grows with a
// long message; once too long the cutter takes nothing more.
TEST(CtrlMessageCutterBlocks, OffersTheFreeRoomAndStopsWhenTooLong) {
  CtrlMessageCutter cutter(0x1E, 5000, true);
  void* buffer = nullptr;
  size_t length = 0;
  cutter.GetBuffer(&buffer, &length);
  EXPECT_EQ(length, cutter.bufferSize());
  memset(buffer, 'a', 100);
  std::string message;
  EXPECT_EQ(cutter.Add(100, &message), CtrlMessageCutter::Result::kMore);
  cutter.GetBuffer(&buffer, &length);
  EXPECT_EQ(length, cutter.bufferSize() - 100);
  memset(buffer, 'a', length);
  EXPECT_EQ(cutter.Add(length, &message), CtrlMessageCutter::Result::kMore);
  cutter.GetBuffer(&buffer, &length);
  EXPECT_GT(cutter.bufferSize(), 4096u);
  memset(buffer, 'a', length);
  EXPECT_EQ(cutter.Add(length, &message), CtrlMessageCutter::Result::kTooLong);
  EXPECT_EQ(cutter.Add(1, &message), CtrlMessageCutter::Result::kTooLong);
  EXPECT_EQ(cutter.Next(&message), CtrlMessageCutter::Result::kTooLong);
}

}  // namespace
