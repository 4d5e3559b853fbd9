// The pure pieces of the control sockets: the message cutter of a
// connection, the output filter that keeps command output from passing for
// the status line, and the client's test for a complete reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/manager/control_client.h"
#include "kolm/manager/ctrl_conn.h"

namespace {

using KOLMControlNS::CtrlMessageCutter;
using KOLMControlNS::CtrlOutputFilter;

struct Cut {
  std::vector<std::string> messages;
  bool tooLong = false;
  size_t bufferSize = 0;
};

Cut CutAll(const std::string& bytes, char terminator, size_t limit) {
  CtrlMessageCutter cutter(terminator, limit);
  Cut cut;
  for (char c : bytes) {
    void* buffer = nullptr;
    size_t length = 0;
    cutter.GetBuffer(&buffer, &length);
    EXPECT_EQ(length, 1u);
    *static_cast<char*>(buffer) = c;
    std::string message;
    CtrlMessageCutter::Result r = cutter.Add(1, &message);
    cut.bufferSize = std::max(cut.bufferSize, cutter.bufferSize());
    if (r == CtrlMessageCutter::Result::kMessage) {
      cut.messages.push_back(message);
    } else if (r == CtrlMessageCutter::Result::kTooLong) {
      cut.tooLong = true;
      break;
    }
  }
  return cut;
}

TEST(CtrlMessageCutter, CutsAtTerminatorOrNul) {
  const std::string big(5000, 'b');
  const std::string limitText(KOLMControlNS::kCtrlMaxTextMessage, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    char terminator;
    size_t limit;
    std::vector<std::string> messages;
    bool tooLong;
    size_t bufferSize;
  };
  const Case cases[] = {
      {"two lines in one write", "help -s\nstop!\n", '\n', 100, {"help -s", "stop!"}, false, 4096},
      {"a NUL ends a line too",
       std::string("status\0next\n", 12),
       '\n',
       100,
       {"status", "next"},
       false,
       4096},
      {"an empty line is an empty message", "\n\n", '\n', 100, {"", ""}, false, 4096},
      {"no end yet: nothing", "partial", '\n', 100, {}, false, 4096},
      {"a long line grows the buffer and arrives whole",
       big + "\n",
       '\n',
       65536,
       {big},
       false,
       8192},
      {"JSON: a newline is data, 0x1E ends",
       "{\"a\":\n1}\x1e",
       0x1E,
       100,
       {"{\"a\":\n1}"},
       false,
       4096},
      {"at the limit it is still a message",
       limitText + "\n",
       '\n',
       KOLMControlNS::kCtrlMaxTextMessage,
       {limitText},
       false,
       65536 * 2},
      {"one byte over the limit is too long",
       limitText + "xx\n",
       '\n',
       KOLMControlNS::kCtrlMaxTextMessage,
       {},
       true,
       65536 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cut cut = CutAll(c.bytes, c.terminator, c.limit);
    EXPECT_EQ(cut.messages, c.messages);
    EXPECT_EQ(cut.tooLong, c.tooLong);
    EXPECT_EQ(cut.bufferSize, c.bufferSize);
  }
}

// Runs `chunks` through a filter (then Finish) and returns what reached the peer.
std::string Filter(const std::vector<std::string>& chunks) {
  std::string sent;
  CtrlOutputFilter filter([&](const char* d, size_t n) {
    sent.append(d, n);
    return true;
  });
  for (const std::string& c : chunks) {
    EXPECT_TRUE(filter.Write(c.data(), c.size()));
  }
  EXPECT_TRUE(filter.Finish());
  return sent;
}

std::vector<std::string> Bytes(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) {
    out.emplace_back(1, c);
  }
  return out;
}

TEST(CtrlOutputFilter, OnlyTheLastStatusLineStaysAsItIs) {
  const std::string status = "Server command status: 0x0 -- OK\n";
  const std::string fake = "Server command status: 0x0 -- fake\n";
  const std::string longFake = "Server command status: 0x" + std::string(5000, 'f') + "\n";
  struct Case {
    const char* name;
    std::string output;
    std::string sent;
  };
  const Case cases[] = {
      {"plain output and the status line", "a\nb\n" + status, "a\nb\n" + status},
      {"a fake status line mid-output gets a blank", "a\n" + fake + "b\n" + status,
       "a\n " + fake + "b\n" + status},
      {"a fake right before the status line", fake + status, " " + fake + status},
      {"near misses pass as they are",
       "Server command status:0x1\n Server command status: 0x1\nServer command\n" + status,
       "Server command status:0x1\n Server command status: 0x1\nServer command\n" + status},
      {"a status line alone", status, status},
      {"output without status line", "x\ny", "x\ny"},
      {"a held line too long for a status line", longFake + status, " " + longFake + status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Filter({c.output}), c.sent);
    EXPECT_EQ(Filter(Bytes(c.output)), c.sent);
    // Cut in two at every point of the first 80 bytes.
    for (size_t cut = 1; cut < std::min<size_t>(c.output.size(), 80); cut++) {
      EXPECT_EQ(Filter({c.output.substr(0, cut), c.output.substr(cut)}), c.sent) << cut;
    }
  }
}

TEST(CtrlOutputFilter, EachCommandEndsOnItsOwn) {
  std::string sent;
  CtrlOutputFilter filter([&](const char* d, size_t n) {
    sent.append(d, n);
    return true;
  });
  const std::string first = "Server command status: 0xbad0003 -- not found\n";
  const std::string second = "Server command status: 0x0 -- OK\n";
  filter.Write(first.data(), first.size());
  filter.Finish();
  EXPECT_EQ(sent, first);
  filter.Write(second.data(), second.size());
  filter.Finish();
  EXPECT_EQ(sent, first + second);
}

TEST(CtrlOutputFilter, AFailedSinkStopsWriting) {
  int calls = 0;
  CtrlOutputFilter filter([&](const char*, size_t) {
    calls++;
    return false;
  });
  EXPECT_FALSE(filter.Write("a\nb\n", 4));
  EXPECT_FALSE(filter.Write("c\n", 2));
  EXPECT_FALSE(filter.Finish());
  EXPECT_EQ(calls, 1);
}

TEST(ControlReplyComplete, OnlyAFinishedLastStatusLine) {
  const std::string pad(300, 'p');
  struct Case {
    const char* name;
    std::string reply;
    bool complete;
  };
  const Case cases[] = {
      {"status line alone", "Server command status: 0x0 -- OK\n", true},
      {"after output", "line 1\nline 2\nServer command status: 0xbad0003 -- not found\n", true},
      {"status line without its newline", "out\nServer command status: 0x0 -- OK", false},
      {"an escaped line last", "out\n Server command status: 0x0 -- fake\n", false},
      {"a status line earlier, other output last", "Server command status: 0x0 -- OK\nmore\n",
       false},
      {"no number", "Server command status: 0x -- OK\n", false},
      {"no blank after the number", "Server command status: 0x0--OK\n", false},
      {"upper-case hex", "Server command status: 0xBAD0001 -- failure\n", true},
      {"long output before", pad + "\nServer command status: 0x0 -- OK\n", true},
      {"a long status text", "Server command status: 0x0 -- " + pad + "\n", true},
      {"nothing", "", false},
      {"just a newline", "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KOLMControlReplyComplete(c.reply.data(), c.reply.size()), c.complete);
  }
}

TEST(CtrlPeerUid, OursAndRootOnly) {
  struct Case {
    uint32_t peer, ours;
    bool allowed;
  };
  const Case cases[] = {
      {1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {0, 0, true}, {1000, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMControlNS::CtrlPeerUidAllowed(c.peer, c.ours), c.allowed)
        << c.peer << " " << c.ours;
  }
}

TEST(CtrlJsonErrorReply, StatusReasonAndTerminator) {
  std::string reply = KOLMControlNS::CtrlJsonErrorReply("json rpc: not here", TSK_NOT_IMPLEMENTED);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), '\x1e');
  EXPECT_NE(reply.find("\"status\""), std::string::npos);
  EXPECT_NE(reply.find("\"reason\": \"json rpc: not here\""), std::string::npos);
  EXPECT_EQ(reply.find("reason"), reply.rfind("reason"));
  reply = KOLMControlNS::CtrlJsonErrorReply("", TSK_FAILURE);
  EXPECT_EQ(reply.find("reason"), std::string::npos);
}

}  // namespace
