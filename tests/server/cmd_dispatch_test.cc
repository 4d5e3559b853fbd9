// The text command dispatcher and the manager's own words: every word of the
// table reaches a handler, unknown and broken lines are refused with nothing
// written, "help" prints the help table, "stop!" refuses arguments, and the
// manager's status line closes every reply of a daemon.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_help_table.h"
#include "tests/server/cmd_fixture.h"

namespace {

// Builds the line that the manager puts after every reply, with the status in hexadecimal and by
// name. The tests compare whole outputs with it, so a change in the manager's format has to be
// made here too.
std::string StatusLine(TSK_ReturnStatus status) {
  char line[128];
  snprintf(line, sizeof line, "Server command status: 0x%x -- %s\n", status,
           TSK_ReturnStatusToString(status));
  return line;
}

// The length is compared first because the subtraction is unsigned: with a tail longer than the
// text it would wrap, and compare() would throw for a position past the end. For "abc" and "bc" it
// compares two characters from position 1.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Pins the table in three ways: the words and their order, a handler for each word, and the number
// of different handlers.
TEST(CmdWordTableTest, TheWordsInTheirOrderWith121Handlers) {
  // The order is part of the check, since the whole vectors are compared. A new word has to be
  // entered here at its place in the table, and the counts below change with it.
  const std::vector<std::string> expected = {
      "createvolume",
      "deletevolume",
      "clonevolume",
      "verify-raw-rc",
      "export",
      "import",
      "snapdiff",
      "readsnapdiff",
      "snapshotvolume",
      "deletesnapshot",
      "setvolume",
      "setsnapshot",
      "read",
      "setquota",
      "getquota",
      "write",
      "dumpvolfstree",
      "dumpvolsnaptree",
      "statvolfstree",
      "flushLlog",
      "printJournalCache",
      "lsvol",
      "lsuuid",
      "faultlogop",
      "dumpfscache",
      "deletecs",
      "statfs",
      "stat",
      "ln",
      "pwd",
      "mkdir",
      "rmdir",
      "rm",
      "touch",
      "mknod",
      "ls",
      "cd",
      "lsxattr",
      "delxattr",
      "getxattr",
      "setxattr",
      "mv",
      "truncate",
      "unmap",
      "clonefile",
      "fileextinfo",
      "getobjid",
      "prt-chunk",
      "prt-gcs",
      "prt-raw",
      "prt-sub",
      "prt-concat",
      "lsvollookup",
      "lsdcs",
      "lsmcs",
      "lsvolattr",
      "lsrefcnt",
      "lsvolsnap",
      "setupdomainconfig",
      "runretry",
      "payload",
      "ondisk-error-inject",
      "get-backend-info",
      "verify-vol-is-empty",
      "show-unmap-stats",
      "reset-unmap-stats",
      "fsckfix",
      "avscan",
      "testembeddedfile",
      "testconfigreader",
      "testpwd",
      "alloccachetest",
      "logrecoverytest",
      "refcachetest",
      "fscachetest",
      "physicaltest",
      "test-alloc",
      "statfstest",
      "clonecowtest",
      "test-dirty-bit",
      "testsharedirdetection",
      "testjunction",
      "testgetall",
      "test-slab-admctl",
      "test-synthetic-xattr",
      "test-free-unmapped-ext",
      "test-three-way-diff",
      "test-get-freeblks",
      "generic-cache-test",
      "linktest",
      "blockcachetest",
      "datablkcachetest",
      "rmtest",
      "atimetest",
      "mtimetest",
      "btreetest",
      "btreeprofile",
      "testfsck",
      "journaltest",
      "vstreetest",
      "fileiotest",
      "rangelocktest",
      "test-block-allocation",
      "enable-diff-file",
      "test-iterative-unmap",
      "test-SmallJrnl-unmap",
      "test-dyn-meta-grow",
      "test-fragmented-rls",
      "test-create-frag-file",
      "test-double-free",
      "test-delete-throttle",
      "test-snap-recovery",
      "testfiohang",
      "ondisk-fsck-test",
      "test-FS-formatChange",
      "test-formatPreAlloc",
      "test-upgrade-U1toU2",
      "test-enable-snapshot",
      "test-snap-crashpoint",
      "test-fsck-needs-fix",
      "test-av-scan",
      "test-snapdiff-hlk-buf",
  };
  // Checks the list above, not the table, so that a slip in editing the list shows up as a wrong
  // count before the long comparison.
  ASSERT_EQ(expected.size(), 122u);
  std::vector<std::string> words;
  std::vector<KOLMServer::CmdHandler> handlers;
  for (const KOLMServer::CmdWord& w : KOLMServer::CmdWords()) {
    words.push_back(w.word);
    ASSERT_NE(w.handler, nullptr) << w.word;
    // Handlers are compared only for equality, so the distinct ones are gathered by a linear
    // search. At this number of words that costs nothing worth saving.
    bool seen = false;
    for (const KOLMServer::CmdHandler h : handlers) {
      seen = seen || h == w.handler;
    }
    if (!seen) {
      handlers.push_back(w.handler);
    }
  }
  EXPECT_EQ(words, expected);
  // 122 words with 121 different handlers leave room for exactly one shared pair. The comparison
  // of rm and rmdir below shows which pair it is.
  EXPECT_EQ(handlers.size(), 121u);
  KOLMServer::CmdHandler rm = nullptr;
  KOLMServer::CmdHandler rmdir = nullptr;
  for (const KOLMServer::CmdWord& w : KOLMServer::CmdWords()) {
    if (std::string(w.word) == "rm") {
      rm = w.handler;
    } else if (std::string(w.word) == "rmdir") {
      rmdir = w.handler;
    }
  }
  // The null test comes first because two words missing from the table would leave both pointers
  // null, and null equals null.
  EXPECT_TRUE(rm != nullptr && rm == rmdir);
}

TEST(CmdHelpTableTest, RowsAndTerminator) {
  std::set<std::string> names;
  size_t rows = 0;
  // The table ends at the row with a null name. After the loop `rows` is both the number of real
  // rows and the index of that terminator.
  while (KOLMCmdHelpTable[rows].name != nullptr) {
    const KOLMCmdHelpEntry& row = KOLMCmdHelpTable[rows];
    // The help text joins the usage to a string without testing it, so each row needs one. The
    // description may be null.
    EXPECT_NE(row.usage, nullptr) << row.name;
    names.insert(row.name);
    rows++;
  }
  EXPECT_EQ(rows, KOLMCmdHelpTableRows);
  // A set drops duplicates, so equal sizes prove that no name occurs twice. "help <word>"
  // therefore finds one row at most.
  EXPECT_EQ(names.size(), rows);
  EXPECT_EQ(KOLMCmdHelpTable[rows].usage, nullptr);
  EXPECT_EQ(KOLMCmdHelpTable[rows].description, nullptr);
  // Row 0 is the heading of the listing and not a command, which is why the loops over the
  // commands start at 1.
  EXPECT_STREQ(KOLMCmdHelpTable[0].name, "Generic");
  // The five rows whose texts all stand in the usage column.
  for (const char* name :
       {"flushLlog", "printJournalCache", "dump-fids", "readsnapdiff", "avscan"}) {
    // Without this flag a name that is not in the table would pass unnoticed, since the
    // description check would never run.
    bool found = false;
    for (size_t i = 0; i < rows; i++) {
      if (std::string(KOLMCmdHelpTable[i].name) == name) {
        found = true;
        EXPECT_EQ(KOLMCmdHelpTable[i].description, nullptr) << name;
      }
    }
    EXPECT_TRUE(found) << name;
  }
}

class CmdDispatchTest : public CmdStoreTest {};

TEST_F(CmdDispatchTest, EveryWordReachesAHandler) {
  // A working volume, so that no handler stops for the want of one.
  ASSERT_EQ(Run("createvolume -n=w").status, TSK_OK);
  ASSERT_EQ(Run("pwd").status, TSK_OK);
  std::set<std::string> standIns;
  for (const KOLMServer::CmdWord& w : KOLMServer::CmdWords()) {
    SCOPED_TRACE(w.word);
    // A token no handler reads: a built handler refuses it (or ignores
    // it), a stand-in names the word.
    const auto r = RunOnServer(std::string(w.word) + " -zzUnread=1");
    EXPECT_NE(r.status, TSK_NOT_FOUND);
    if (r.status == TSK_NOT_IMPLEMENTED) {
      EXPECT_EQ(r.output, std::string(w.word) + ": this command is not built yet.\n");
      standIns.insert(w.word);
    }
  }
  // Only the built-in self-tests stand in (the README names them).
  EXPECT_EQ(standIns.size(), 53u);
  for (const char* built : {"prt-chunk",
                            "prt-gcs",
                            "prt-raw",
                            "prt-sub",
                            "prt-concat",
                            "lsvollookup",
                            "lsdcs",
                            "lsmcs",
                            "lsvolattr",
                            "lsvolsnap",
                            "lsrefcnt",
                            "dumpvolsnaptree",
                            "dumpvolfstree",
                            "statvolfstree",
                            "dumpfscache",
                            "printJournalCache",
                            "flushLlog",
                            "get-backend-info",
                            "faultlogop",
                            "ondisk-error-inject",
                            "verify-raw-rc",
                            "fsckfix",
                            "runretry",
                            "payload",
                            "export",
                            "import",
                            "snapdiff",
                            "readsnapdiff",
                            "avscan",
                            "show-unmap-stats",
                            "reset-unmap-stats",
                            "test-av-scan"}) {
    EXPECT_EQ(standIns.count(built), 0u) << built;
  }
}

TEST_F(CmdDispatchTest, UnknownAndBrokenLinesAreRefusedWithNothingWritten) {
  struct Case {
    std::string line;
    TSK_ReturnStatus status;
  };
  // Words are matched whole and with their case, so a different capital or an added character is
  // not found, and neither is a blank line. In the last two rows the word is known, and it is the
  // backslash that is refused.
  const Case cases[] = {
      {"CreateVolume", TSK_NOT_FOUND},
      {"createvolume2", TSK_NOT_FOUND},
      {"", TSK_NOT_FOUND},
      {"   \t ", TSK_NOT_FOUND},
      {"lsvol \\", TSK_BAD_PARAM},
      {"lsvol \\x", TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto direct = RunOnServer(c.line);
    EXPECT_EQ(direct.status, c.status);
    EXPECT_EQ(direct.output, "");
    // The manager reports it, and closes with its status line.
    const auto managed = Run(c.line);
    EXPECT_EQ(managed.status, c.status);
    // The report quotes the line as it was typed, blanks and backslashes included, so the
    // comparison uses `c.line` unchanged.
    EXPECT_EQ(managed.output, "Failed to handle command '" + c.line + "': " +
                                  TSK_ReturnStatusToString(c.status) + "\n" + StatusLine(c.status));
  }
}

// The help listing as CmdHelp builds it from the table.
std::string HelpText(bool condensed, const char* only) {
  // The heading consists of the name, a space and the description. Its usage is not printed,
  // unlike that of the rows that follow.
  std::string text = "Generic \n" + std::string(KOLMCmdHelpTable[0].description) + "\n";
  for (size_t i = 1; KOLMCmdHelpTable[i].name != nullptr; i++) {
    const KOLMCmdHelpEntry& row = KOLMCmdHelpTable[i];
    // An unknown name skips every row and leaves the heading alone. That is why "help nosuchword"
    // counts as a success.
    if (only != nullptr && std::string(only) != row.name) {
      continue;
    }
    // The blank line goes between rows, so the first command (i = 1) has none added, and neither
    // has a condensed or single-command listing.
    if (only == nullptr && i > 1 && !condensed) {
      text += "\n";
    }
    text += std::string(row.name) + " " + row.usage + "\n";
    // A null description cannot be appended to a string, so those rows end after their usage.
    // Nothing is added after a description, which has to bring its own final newline.
    if (!condensed && row.description != nullptr) {
      text += row.description;
    }
  }
  return text;
}

TEST_F(CmdDispatchTest, HelpListsTheTable) {
  struct Case {
    std::string line;
    TSK_ReturnStatus status;
    std::string output;
  };
  // "help help" is written out in full instead of coming from HelpText, so the helper's layout is
  // not the only thing the command is measured against.
  const Case cases[] = {
      {"help", TSK_OK, HelpText(false, nullptr)},
      {"help -s", TSK_OK, HelpText(true, nullptr)},
      {"help help", TSK_OK,
       "Generic \n" + std::string(KOLMCmdHelpTable[0].description) +
           "\nhelp [-s] <command>\n   Show help message of available commands or the given "
           "command\n   If -s is given, condense the output.\n"},
      {"help flushLlog", TSK_OK, HelpText(false, "flushLlog")},
      {"help nosuchword", TSK_OK, HelpText(false, "nosuchword")},
      {"help a b", TSK_BAD_PARAM, "arg cannot be more than one command\n"},
      {"help -x", TSK_BAD_PARAM, "arg cannot be more than one command\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = Run(c.line);
    EXPECT_EQ(r.status, c.status);
    std::string expected = c.output;
    if (c.status != TSK_OK) {
      // The order is fixed: the handler's own message, then the manager's report, then the status
      // line.
      expected +=
          "Failed to handle command '" + c.line + "': " + TSK_ReturnStatusToString(c.status) + "\n";
    }
    EXPECT_EQ(r.output, expected + StatusLine(c.status));
  }
  // The full listing: the header, then the 135 rows in order, each
  // after a blank line.
  const auto full = Run("help");
  size_t at = full.output.find(KOLMCmdHelpTable[0].description);
  ASSERT_NE(at, std::string::npos);
  size_t rows = 0;
  for (size_t i = 1; KOLMCmdHelpTable[i].name != nullptr; i++) {
    // The newline in front and the space after the name tie the match to a whole name at the start
    // of a line, so a longer name cannot satisfy it.
    const std::string line =
        std::string("\n") + KOLMCmdHelpTable[i].name + " " + KOLMCmdHelpTable[i].usage + "\n";
    // Each search starts where the previous row was found, so rows that stand in another order
    // than the table's are not found and stop the test.
    at = full.output.find(line, at);
    ASSERT_NE(at, std::string::npos) << KOLMCmdHelpTable[i].name;
    // `at` is the newline just before the name. A second newline in front of it is what makes the
    // line between two rows blank.
    EXPECT_EQ(full.output[at - 1], '\n') << KOLMCmdHelpTable[i].name;
    rows++;
  }
  EXPECT_EQ(rows, 135u);
  // The loop reads the same table as the command and would follow any change in it, so two rows
  // are also compared with fixed text. Of the four spaces here, one comes from joining name and
  // usage and three belong to the usage.
  EXPECT_NE(full.output.find("\nflushLlog    Flush logical log"), std::string::npos);
  EXPECT_NE(full.output.find("\nsetquota numBytes\n   Set a volume's quota."), std::string::npos);
}

TEST_F(CmdDispatchTest, StopRefusesArgumentsAndAsksForExitOtherwise) {
  bool exited = false;
  // Replaces the exit action with a flag, so that "stop!" can be run without ending the test
  // process.
  manager_->SetExitFn([&] { exited = true; });
  const auto refused = Run("stop! now");
  EXPECT_EQ(refused.status, TSK_BAD_PARAM);
  EXPECT_FALSE(manager_->ExitRequested());
  EXPECT_FALSE(exited);
  EXPECT_TRUE(EndsWith(refused.output, StatusLine(TSK_BAD_PARAM)));
  // The process goes on: the next command runs.
  EXPECT_EQ(Run("help -s").status, TSK_OK);
  const auto stopped = Run("stop!");
  EXPECT_EQ(stopped.status, TSK_OK);
  EXPECT_EQ(stopped.output, StatusLine(TSK_OK));
  EXPECT_TRUE(manager_->ExitRequested());
  EXPECT_TRUE(exited);
  // The function refers to the local `exited`, while the manager belongs to the fixture and
  // outlives this body, so it has to be removed here. The checks above are EXPECTs because a
  // failed ASSERT would return before this line.
  manager_->SetExitFn(nullptr);
}

TEST_F(CmdDispatchTest, TheRootOptionNamesTheServerAndIsConsumed) {
  const std::string root = KOLMUUIDToString(server()->GetUUID());
  // Consumed by the manager: the server's handler never sees it.
  EXPECT_EQ(Run("lsuuid -rootMCSUUID=" + root).status, TSK_OK);
  ZARNUUID other;
  KOLMUUIDGen(&other);
  // A well-formed id of some other server is "not found", while text that is no id at all is a bad
  // parameter.
  EXPECT_EQ(Run("lsuuid -rootMCSUUID=" + KOLMUUIDToString(other)).status, TSK_NOT_FOUND);
  EXPECT_EQ(Run("lsuuid -rootMCSUUID=rmcs").status, TSK_BAD_PARAM);
  // The reference taken for the command was given back.
  EXPECT_EQ(server()->GetRefCount(), 0u);
  // expectFailure inverts the outcome.
  OnFiber([&] {
    // TSK_NOT_FOUND turns into TSK_OK, and a command that succeeds turns into TSK_FAILURE.
    EXPECT_EQ(manager_->HandleCmd("nosuchword", true, nullptr), TSK_OK);
    EXPECT_EQ(manager_->HandleCmd("help -s", true, nullptr), TSK_FAILURE);
  });
}

}  // namespace
