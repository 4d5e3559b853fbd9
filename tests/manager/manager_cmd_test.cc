// The daemon's interpreter: failure and status lines of the manager's words,
// and crossfd, which answers nothing and keeps the descriptor it was sent.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "tests/runtime/fd_passing.h"

namespace {

// Tests KOLMManager objects inside the test process, with mode and roles set directly on their
// fields. HandleCmd writes its answer to a FILE, which is either a temporary file read back
// through Drain or one end of a socket pair whose other end the test holds. Other tests cover the
// memory budget by role and the permits for deletions. The last one feeds KOLMManagerReplyStatus
// the same kind of status line that HandleCmd is expected to print.
std::string Drain(FILE* f) {
  // C requires a flush or a reposition between writing and reading one stream; the rewind then
  // makes the read start at the first byte.
  fflush(f);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
  }
  return text;
}

struct CmdCase {
  const char* line;
  TSK_ReturnStatus status;
  std::vector<std::string> present;
};

TEST(ManagerCmdTest, DaemonStatusLines) {
  KOLMManager m;
  m.mode = KOLMManager::kModeDaemon;
  // All rows share one manager, and "stop!" is what makes ExitRequested true after the loop. The
  // settracelevel row expects the refused 7 to leave the level at 2.
  const std::vector<CmdCase> cases = {
      {"setloglevel all 5", TSK_OK,
       {"Loglevel of module 'all' is now 5.\n", "Server command status: 0x0 -- "}},
      {"", TSK_NOT_FOUND,
       {"Failed to handle command '': ", "Server command status: 0xbad0003 -- "}},
      {"settracelevel 7", TSK_BAD_PARAM,
       {"Invalid trace level. 0 <= valid trace level <= 4.\n", "Trace level is now 2.\n",
        "Server command status: 0xbad0007 -- "}},
      {"nosuchword", TSK_NOT_FOUND, {"Server command status: 0xbad0003 -- "}},
      {"crossfd extra", TSK_BAD_PARAM,
       {"Failed to handle command 'crossfd extra': ", "Server command status: 0xbad0007 -- "}},
      {"channeltest", TSK_NOT_IMPLEMENTED, {"Server command status: 0xbad0057 -- "}},
      {"stop!", TSK_OK, {"Server command status: 0x0 -- "}},
  };
  for (const CmdCase& c : cases) {
    SCOPED_TRACE(c.line);
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(m.HandleCmd(c.line, false, out), c.status);
    const std::string text = Drain(out);
    fclose(out);
    for (const std::string& s : c.present) {
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n--- output:\n" << text;
    }
    // Exactly one status line.
    const size_t first = text.find("Server command status:");
    // If no status line were found, first + 1 would wrap to 0 and this check would pass; the
    // present lists rule that out, since each contains one.
    EXPECT_EQ(text.find("Server command status:", first + 1), std::string::npos);
  }
  EXPECT_TRUE(m.ExitRequested());
  // -x inverts.
  FILE* out = tmpfile();
  // The level 9 is out of range, so the expected failure counts as TSK_OK; the valid 2 succeeds
  // and so becomes TSK_FAILURE.
  EXPECT_EQ(m.HandleCmd("settracelevel 9", true, out), TSK_OK);
  EXPECT_EQ(m.HandleCmd("settracelevel 2", true, out), TSK_FAILURE);
  fclose(out);
}

TEST(ManagerCmdTest, CrossFdKeepsTheDescriptorAndWritesNothing) {
  KOLMManager m;
  m.mode = KOLMManager::kModeDaemon;
  // The second round sends the same id again, so a repeated handover must work on a context that
  // may already exist.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The peer sends the id text (11 bytes) and then a descriptor.
    const char id[] = "0x000000101";
    // Only the 11 visible characters are sent, without the closing zero of the array.
    ASSERT_EQ(write(sv[1], id, 11), 11);
    const int memfd = memfd_create("crossfd-test", 0);
    ASSERT_GE(memfd, 0);
    ASSERT_TRUE(kolm_test::SendDescriptor(sv[1], memfd));
    // A descriptor in flight keeps the file open, so the sender may close its own copy before the
    // manager has read it.
    close(memfd);

    // The stream takes over sv[0], and fclose closes it; only sv[1] is closed by hand.
    FILE* out = fdopen(sv[0], "r+");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(m.HandleCmd("crossfd", false, out), TSK_OK);
    fflush(out);
    // Nothing was written back to the peer.
    char reply[16];
    // With the other end still open, -1 means that nothing is waiting, whereas a closed end would
    // give 0. This therefore has to come before the fclose.
    EXPECT_EQ(recv(sv[1], reply, sizeof reply, MSG_DONTWAIT), -1);
    KOLMGuxContext* context = m.FindGuxContext(0x101);
    ASSERT_NE(context, nullptr);
    EXPECT_GE(context->GetCrossFd(), 0);
    fclose(out);
    close(sv[1]);
  }
}

}  // namespace

namespace {

TEST(ManagerResourceTest, MemoryBudgetByRole) {
  struct BudgetCase {
    const char* name;
    int mode;
    bool server;
    bool proxy;
    bool fixed;
    int64_t bytes;
  };
  const int64_t reserve = 0x32000000;
  // Each expected value is the reserve less what the role takes. The tool loses 0x1e00000, and a
  // proxy loses 0x1400000 more. With a fixed size nothing is taken off, even with both roles. The
  // server row asks the mutex and condition types for their sizes, so it holds where those differ.
  const BudgetCase cases[] = {
      {"tool", KOLMManager::kModeTool, false, false, false, reserve - 0x1e00000},
      {"proxy only", KOLMManager::kModeDaemon, false, true, false,
       reserve - 0x1400000 - 0x1e00000},
      {"fixed size", KOLMManager::kModeDaemon, true, true, true, reserve},
      // Caches not started: 0 bytes each.
      {"server only", KOLMManager::kModeDaemon, true, false, false,
       reserve - static_cast<int64_t>((KOLMMutex::NumBytesRequired() + KOLMCond::NumBytesRequired() + 64) * 8192) -
           0x2800000 - 0x14000000 - 160000 - 0x1e00000},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMManager m;
    m.mode = c.mode;
    m.serverRole = c.server;
    m.proxyRole = c.proxy;
    m.params.useFixedMemSize = c.fixed;
    EXPECT_EQ(m.GetMemoryAvailableBytes(), c.bytes);
  }
}

TEST(ManagerResourceTest, FiveDeletionPermits) {
  KOLMManager m;
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(m.IncNumOutstandingDelete());
  }
  // The number returned is that of permits still free, not of deletions running: 0 with all five
  // taken, and 5 again at the end.
  EXPECT_EQ(m.GetNumOutstandingDelete(), 0u);
  EXPECT_FALSE(m.IncNumOutstandingDelete());  // nobody gives one back
  m.DecNumOutstandingDelete();
  EXPECT_TRUE(m.IncNumOutstandingDelete());
  for (int i = 0; i < 5; i++) {
    m.DecNumOutstandingDelete();
  }
  EXPECT_EQ(m.GetNumOutstandingDelete(), 5u);
}

}  // namespace

namespace {

TEST(ManagerReplyStatusTest, OnlyTheLastLineCounts) {
  struct ReplyCase {
    const char* reply;
    bool found;
    TSK_ReturnStatus status;
  };
  // A status counts only when it starts the last line, has a valid hex number and ends with a
  // newline.
  const ReplyCase cases[] = {
      {"Server command status: 0x0 -- Success\n", true, TSK_OK},
      {"out\nServer command status: 0xbad0007 -- Bad parameter\n", true, TSK_BAD_PARAM},
      // An output line that looks like it (sent with a blank in front) does not count.
      {" Server command status: 0x0 -- x\nServer command status: 0xbad0003 -- y\n", true,
       TSK_NOT_FOUND},
      {"Server command status: 0x0 -- x\nmore output\n", false, 0},
      {"Server command status: 0x0 -- unfinished", false, 0},
      {"Server command status: 0xzz -- x\n", false, 0},
      {"", false, 0},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.reply);
    TSK_ReturnStatus status = 0x12345;
    EXPECT_EQ(KOLMManagerReplyStatus(c.reply, &status), c.found);
    // The status is compared only when one was found; its content after a false result is left
    // open.
    if (c.found) {
      EXPECT_EQ(status, c.status);
    }
  }
}

}  // namespace
