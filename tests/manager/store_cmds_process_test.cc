// The store commands through the built programs: kolmtool formats a store
// (its two result lines, the discovery file), refuses bad formats, checks
// fsck's and dumpmeta's arguments, takes the directory's one store for them
// without --root, and dumps a store; kolmd serves a store the tool formatted
// and deletes it on "deleteinstance", as text and as the JSON request, while
// a tool that tries the same store meanwhile is refused.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/manager/process_runner.h"

namespace {

using kolm_test::Daemon;
using kolm_test::ReadWholeFile;
using kolm_test::RunProgram;
using kolm_test::RunShell;
using kolm_test::ScratchDir;
using kolm_test::ShellQuote;
using kolm_test::ToolPath;

// One format line for all these tests. It serves as the command, as the text expected back in the
// messages, and unescaped as part of a regular expression, so it must stay free of characters such
// as "." or "+" that a pattern would read differently.
const char kSmallFormat[] =
    "format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m -dataStoreNumBytes=64m";
// Lower case only, and without a capture group of its own: the patterns that embed it put the
// parentheses around it and count on m[1] and m[2] being the UUIDs.
const char kUUID[] = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// Entries of `dir` in whatever order readdir gives them, without "." and "..". A directory that
// cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return names;
  }
  while (dirent* e = readdir(d)) {
    // Copied at once, because the entry readdir returned may be overwritten by the next call.
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(d);
  return names;
}

// Names in `dir` that belong to the store `uuid`: its objects (files named
// by UUID) and its lock file.
std::vector<std::string> StoreFiles(const std::string& dir) {
  std::vector<std::string> found;
  // Matched against the whole name, so "format.log" and names that go on after the UUID, such as
  // the "<uuid>-..." files of a dump, do not count.
  const std::regex object(std::string(kUUID) + "(\\.lock)?");
  for (const std::string& name : Names(dir)) {
    if (std::regex_match(name, object)) {
      found.push_back(name);
    }
  }
  return found;
}

// Formats a small store in `dir` with kolmtool; its UUID ("" on failure).
std::string FormatStore(const std::string& dir, std::vector<std::string> extra = {}) {
  // The extra options go in front of "-c", after the directory and the log. The log's name,
  // format.log, matters to callers: one test uses that file as a path that exists but is no
  // directory.
  std::vector<std::string> args = {"-d", dir, "--log", dir + "/format.log"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-c", kSmallFormat});
  std::string out;
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. Callers
  // therefore test the result for "" before they go on.
  EXPECT_EQ(RunProgram(ToolPath(), args, &out, false), 0) << out;
  std::smatch m;
  const std::regex line(std::string("ROOT_MCS_UUID=(") + kUUID + ")\n");
  // A search and not a whole match, as the output also has the prompt and the volume's line. The
  // newline in the pattern makes sure the UUID ends where the line does.
  return std::regex_search(out, m, line) ? m[1].str() : "";
}

TEST(StoreCmdsProcessTest, FormatPrintsTheStoreAndItsDefaultVolume) {
  ScratchDir dir;
  std::string out;
  ASSERT_EQ(
      RunProgram(ToolPath(), {"-d", dir.path(), "--log", dir.path() + "/log", "-c", kSmallFormat},
                 &out, false),
      0)
      << out;
  // Exactly the prompt line and the two result lines on standard output.
  std::smatch m;
  // Used with regex_match, so any further line on the output, before, between or after these
  // three, fails the test. Group 1 is the store and group 2 its default volume.
  const std::regex whole(std::string("kolm> ") + kSmallFormat + "\nROOT_MCS_UUID=(" + kUUID +
                         ")\nDEFAULT_VOL_UUID=(" + kUUID + ")\n");
  ASSERT_TRUE(std::regex_match(out, m, whole)) << out;
  // Both are copied out of the match here because `m` only points into `out`, and the lsvol run
  // below writes `out` anew.
  const std::string store = m[1].str();
  const std::string volume = m[2].str();
  EXPECT_NE(store, volume);
  const std::string cfg = ReadWholeFile(dir.path() + "/datastore.cfg");
  // The newline is part of the text looked for, otherwise "numDatastores=1" would also be found in
  // "numDatastores=10".
  EXPECT_NE(cfg.find("numDatastores=1\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("datastore.0.uuid=" + store + "\n"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("decommissioned"), std::string::npos) << cfg;
  // The store's objects are there; the tool released its lock on exit, so a
  // second tool opens the store (--root) and lists its default volume.
  EXPECT_FALSE(StoreFiles(dir.path()).empty());
  // The UUID printed by the first run is the one given to --root, so this also shows that the
  // printed name is enough to find the store again.
  ASSERT_EQ(
      RunProgram(ToolPath(),
                 {"-d", dir.path(), "--log", dir.path() + "/log2", "--root", store, "-c", "lsvol"},
                 &out),
      0)
      << out;
  EXPECT_NE(out.find(volume), std::string::npos) << out;
}

// One run of the tool that must exit with 1. The options come first, then each command under its
// own "-c", so a case with two commands runs both in one process. `present` and `absent` are plain
// substrings; an empty `logged` means the log is not looked at.
struct RefusedCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> commands;
  std::vector<std::string> present;  // in the output
  std::string logged;                // in the log
  std::vector<std::string> absent;
};

TEST(StoreCmdsProcessTest, RefusedFormats) {
  // The sizes follow from a block of 8 KB, as 1m is 128 blocks: 8196k is then 1024 blocks and a
  // half, which is refused without the "too small" message. In the last case the first format
  // succeeds and prints its UUID, the second meets the limit of one server, and the exit code is
  // still 1.
  const std::vector<RefusedCase> cases = {
      {"metadata store of 128 blocks",
       {},
       {"format -metaStoreNumBytes=1m"},
       {"Format payload size too small\n",
        "Failed to handle command 'format -metaStoreNumBytes=1m': Invalid parameter\n"},
       "",
       {"ROOT_MCS_UUID="}},
      {"metadata store not in whole blocks",
       {},
       {"format -metaStoreNumBytes=8196k"},
       {"Failed to handle command 'format -metaStoreNumBytes=8196k': Invalid parameter\n"},
       "",
       {"too small", "ROOT_MCS_UUID="}},
      {"unknown option",
       {},
       {"format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m -dataStoreNumBytes=64m -nosuch"},
       {" Bad arguments: found unrecognized arguments\n"},
       "",
       {"ROOT_MCS_UUID="}},
      {"one server at most",
       {"--maxKolmServers", "1"},
       {kSmallFormat, kSmallFormat},
       {"ROOT_MCS_UUID=",
        std::string("Failed to handle command '") + kSmallFormat + "': Out of resources\n"},
       "MNGR: Failed to format new RootMCS, as this host is already running 1 servers\n",
       {}},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that the entries counted in datastore.cfg at the end
    // come from this case alone.
    ScratchDir dir;
    const std::string log = dir.path() + "/log";
    std::vector<std::string> args = {"-d", dir.path(), "--log", log};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const std::string& cmd : c.commands) {
      args.insert(args.end(), {"-c", cmd});
    }
    std::string out;
    // EXPECT here and below, so that a failing case still reports its output and the remaining
    // cases run.
    EXPECT_EQ(RunProgram(ToolPath(), args, &out), 1) << out;
    for (const std::string& s : c.present) {
      EXPECT_NE(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
    }
    if (!c.logged.empty()) {
      EXPECT_NE(ReadWholeFile(log).find(c.logged), std::string::npos) << ReadWholeFile(log);
    }
    // A refused format leaves no store behind, only the first of two.
    const std::string cfg = ReadWholeFile(dir.path() + "/datastore.cfg");
    // The first index that must not appear in the file, given that only the last command of a case
    // is refused. With one command it is 0, so "datastore.0.uuid" must be missing; with two it is
    // 1, so the store of the first format may be listed but no second one.
    const size_t listed = c.commands.size() - 1;
    EXPECT_EQ(cfg.find("datastore." + std::to_string(listed) + ".uuid"), std::string::npos) << cfg;
  }
}

TEST(StoreCmdsProcessTest, FsckAndDumpMetaArguments) {
  ScratchDir dir;
  const std::string store = FormatStore(dir.path());
  ASSERT_FALSE(store.empty());
  // Only a path so far. It must not exist until the last dumpmeta, because the check after the
  // loop takes its absence as proof that no refused command created it.
  const std::string dump = dir.path() + "/dump";
  // The log that FormatStore had the tool write, used here as a regular file in the place of a
  // target directory.
  const std::string file = dir.path() + "/format.log";
  struct Case {
    std::string command;
    int exitCode;
    std::vector<std::string> present;
  };
  // The UUID ending in 1 is well formed but belongs to no store, so those cases get past parsing
  // and fail in the lookup. The size 6000 is no multiple of a page, while the 1m used further down
  // is.
  const std::vector<Case> cases = {
      {"fsck -snap=5", 1, {"Need to specify volume UUID along with snapshot id\n"}},
      {"fsck -vol=00000000-0000-0000-0000-000000000001",
       1,
       {"RootMCS 00000000-0000-0000-0000-000000000001 not found\n"}},
      {"dumpmeta -maxChunkNumBytes=6000 " + dump,
       1,
       {"Max chunk size 6000 is not aligned to page size\n"}},
      {"dumpmeta", 1, {"Target dir expected \n"}},
      {"dumpmeta " + dump + " extra", 1, {"Failed to handle command"}},
      {"dumpmeta -uuid=00000000-0000-0000-0000-000000000001 " + dump,
       1,
       {"RootMCS 00000000-0000-0000-0000-000000000001 not found\n"}},
      {"dumpmeta " + file, 1, {"Not a directory: " + file + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string out;
    // The store is always named with --root, so the failures come from the command's own arguments
    // and not from the choice of a store.
    EXPECT_EQ(RunProgram(ToolPath(),
                         {"-d", dir.path(), "--log", dir.path() + "/log", "--root", store, "-c",
                          c.command},
                         &out),
              c.exitCode)
        << out;
    for (const std::string& s : c.present) {
      EXPECT_NE(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
    }
  }
  // None of them made the dump directory.
  struct stat st;
  EXPECT_NE(stat(dump.c_str(), &st), 0);

  // Into a new directory: metadata files of the store and a discovery file
  // that lists it, so that the directory can be served as it is.
  std::string out;
  // ASSERT, because everything below reads the directory this run creates.
  ASSERT_EQ(RunProgram(ToolPath(),
                       {"-d", dir.path(), "--log", dir.path() + "/log", "--root", store, "-c",
                        "dumpmeta -maxChunkNumBytes=1m " + dump},
                       &out),
            0)
      << out;
  ASSERT_EQ(stat(dump.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions, which must be exactly rwxr-xr-x.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::vector<std::string> names = Names(dump);
  const std::set<std::string> set(names.begin(), names.end());
  EXPECT_EQ(set.count("datastore.cfg"), 1u);
  size_t metaFiles = 0;
  for (const std::string& name : names) {
    // rfind with position 0 tests for a prefix and looks nowhere else in the name. The dash after
    // the UUID leaves out a file named by the bare UUID and its lock file.
    metaFiles += name.rfind(store + "-", 0) == 0 ? 1 : 0;
  }
  EXPECT_GT(metaFiles, 0u) << out;
  const std::string cfg = ReadWholeFile(dump + "/datastore.cfg");
  EXPECT_NE(cfg.find("datastore.0.uuid=" + store + "\n"), std::string::npos) << cfg;
}

// Without -r the tool's fsck and dumpmeta take the one store its directory
// lists, refuse (naming every store) when there are several, and say so when
// there is none; -r still picks the store.
TEST(StoreCmdsProcessTest, FsckAndDumpMetaTakeTheOneStoreOfTheDirectory) {
  ScratchDir one;
  ScratchDir two;
  ScratchDir none;
  const std::string store = FormatStore(one.path());
  const std::string first = FormatStore(two.path());
  // A second format in the same directory adds a store to the one already listed, which is what
  // makes the choice ambiguous.
  const std::string second = FormatStore(two.path());
  ASSERT_FALSE(store.empty());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);
  const std::string fsckDone = "FSCK completed with status: Success\n";
  // As in RefusedCase, but with one command and an exit code of its own, as some of these runs
  // succeed. `dir` picks which of the three directories the run works on.
  struct Case {
    const char* name;
    std::string dir;
    std::vector<std::string> options;
    std::string command;
    int exitCode;
    std::vector<std::string> present;  // in the output
    std::string logged;                // in the log
    std::vector<std::string> absent;
  };
  // The log line with the UUID proves which store was taken, which the output of a successful fsck
  // alone would not. The case with -r on two stores names the second one, so that the option and
  // not the place in the list must have decided. "FSCK Ver" must be absent where fsck is refused
  // before it starts.
  const std::vector<Case> cases = {
      {"one store: fsck",
       one.path(),
       {},
       "fsck",
       0,
       {fsckDone},
       "MNGR: Fsck UUID: " + store,
       {"not found"}},
      {"one store: fsck -r",
       one.path(),
       {"-r", store},
       "fsck",
       0,
       {fsckDone},
       "MNGR: Fsck UUID: " + store,
       {}},
      {"one store: dumpmeta",
       one.path(),
       {},
       "dumpmeta " + one.path() + "/dump",
       0,
       {},
       "MNGR: DumpMeta UUID: " + store,
       {"not found", "Failed"}},
      {"two stores: fsck",
       two.path(),
       {},
       "fsck",
       1,
       {"2 stores listed in '" + two.path() + "/datastore.cfg', name one with -r: ", first, second,
        "Failed to handle command 'fsck': Invalid parameter\n"},
       "",
       {"FSCK Ver"}},
      {"two stores: dumpmeta",
       two.path(),
       {},
       "dumpmeta " + two.path() + "/dump",
       1,
       {"2 stores listed in '" + two.path() + "/datastore.cfg', name one with -r: ", first, second},
       "",
       {}},
      {"two stores: fsck -r",
       two.path(),
       {"-r", second},
       "fsck",
       0,
       {fsckDone},
       "MNGR: Fsck UUID: " + second,
       {"stores listed"}},
      {"no store: fsck",
       none.path(),
       {},
       "fsck",
       1,
       {"No store listed in '" + none.path() + "/datastore.cfg': format one, or name one with -r\n",
        "Failed to handle command 'fsck': Not found\n"},
       "",
       {"RootMCS"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A log for each run, log0 to log6. The first two cases expect the same line, so with a shared
    // log the second could pass on what the first had written.
    const std::string log = c.dir + "/log" + std::to_string(run++);
    std::vector<std::string> args = {"-d", c.dir, "--log", log};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-c", c.command});
    std::string out;
    EXPECT_EQ(RunProgram(ToolPath(), args, &out), c.exitCode) << out;
    for (const std::string& s : c.present) {
      EXPECT_NE(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(out.find(s), std::string::npos) << s << "\n--- output:\n" << out;
    }
    if (!c.logged.empty()) {
      EXPECT_NE(ReadWholeFile(log).find(c.logged), std::string::npos) << c.logged;
    }
  }
  // The dump of the one store lists it; the refused one made nothing.
  const std::string cfg = ReadWholeFile(one.path() + "/dump/datastore.cfg");
  // Written by the case "one store: dumpmeta", so this check depends on the loop above having run
  // it.
  EXPECT_NE(cfg.find("datastore.0.uuid=" + store + "\n"), std::string::npos) << cfg;
  struct stat st;
  EXPECT_NE(stat((two.path() + "/dump").c_str(), &st), 0);
}

// One JSON control request; prints "<status>|<reason>".
std::string JsonRequest(const std::string& socket, const std::string& request) {
  // A member the reply lacks counts as empty, and the result ends with a newline: a success
  // without a reason reads "Success|" and a line end.
  return kolm_test::JsonRequest(socket, request,
                                "reply.get('status', '') + '|' + reply.get('reason', '')");
}

TEST(StoreCmdsProcessTest, DaemonDeletesAStoreAsTextAndAsJson) {
  // Each round deletes its store, so each formats a new one in a new directory and starts its own
  // daemon.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    ScratchDir dir;
    const std::string store = FormatStore(dir.path());
    ASSERT_FALSE(store.empty());
    // Started only after FormatStore returned: the formatting tool has exited by then and no
    // longer holds the store's lock.
    Daemon daemon(dir.path(), dir.path() + "/kolmd.log");
    // Without waiting for the daemon to take up the store, the tool below could get to the lock
    // first and delete the store itself.
    ASSERT_TRUE(daemon.WaitForLine("CNTRLR: " + store + ": starting instance  -- 0 running"))
        << daemon.Log();
    ASSERT_TRUE(daemon.WaitForLine("MNGR: module init done.")) << daemon.Log();

    // A tool of its own on the served store is refused, and marks nothing.
    std::string out;
    // Without "-s" the tool works on the directory itself instead of asking the daemon, which is
    // why it runs into the lock.
    EXPECT_EQ(RunProgram(ToolPath(),
                         {"-d", dir.path(), "--log", dir.path() + "/tool.log", "-c",
                          "deleteinstance -uuid=" + store},
                         &out),
              1)
        << out;
    EXPECT_NE(out.find("store in use by another process"), std::string::npos) << out;
    EXPECT_EQ(ReadWholeFile(dir.path() + "/datastore.cfg").find("decommissioned"),
              std::string::npos);
    EXPECT_FALSE(StoreFiles(dir.path()).empty());

    if (json) {
      const std::string socket = daemon.socket() + "-jsn-server";
      // The requests that fail come first, since the last one removes the store. "zz" is refused
      // when the UUID is parsed, the unknown UUID only when the store is looked up, hence the
      // different status and reason.
      EXPECT_EQ(JsonRequest(socket, R"({"request":"deleteinstance","uuid":"zz"})"),
                std::string("Invalid parameter|invalid uuid string\n"));
      const std::string missing = JsonRequest(socket, R"({"request":"deleteinstance"})");
      // Only the beginning is compared, as the rest is the text of the exception.
      EXPECT_EQ(missing.rfind("Invalid parameter|Exception : ", 0), 0u) << missing;
      EXPECT_EQ(
          JsonRequest(socket, R"({"request":"deleteinstance","uuid":")" +
                                  std::string("00000000-0000-0000-0000-000000000001") + R"("})"),
          std::string("Not found|Failed to delete RootMCS\n"));
      // Logged before the reply.
      EXPECT_NE(daemon.Log().find(
                    "MNGR: no such UUID exists: 00000000-0000-0000-0000-000000000001: Not found"),
                std::string::npos);
      // The first raw string ends just after the quote that opens the value and the last one
      // begins with the quote that closes it, so the UUID lands between them as a JSON string.
      EXPECT_EQ(JsonRequest(socket, R"({"request":"deleteinstance","uuid":")" + store + R"("})"),
                std::string("Success|\n"));
    } else {
      // With "-s" the command goes to the daemon's text socket, and the daemon, which holds the
      // lock, carries it out.
      EXPECT_EQ(RunProgram(ToolPath(),
                           {"-s", daemon.socket(), "-c", "deleteinstance -uuid=" + store}, &out),
                0)
          << out;
      EXPECT_NE(out.find("Server command status: 0x0 -- Success"), std::string::npos) << out;
    }
    // The controller deleted the data before the entry went.
    EXPECT_NE(daemon.Log().find("MNGR: " + store + ": KOLM_DECOMMISSIONED was deleted."),
              std::string::npos);
    // The lock file counts as well, so it has to be gone while the daemon is still running.
    EXPECT_TRUE(StoreFiles(dir.path()).empty()) << daemon.Log();
    const std::string cfg = ReadWholeFile(dir.path() + "/datastore.cfg");
    // Looks for the bare UUID and not for a certain key, so an entry that was merely marked as
    // decommissioned would fail too.
    EXPECT_EQ(cfg.find(store), std::string::npos) << cfg;
    // The daemon must still stop with 0 after losing the only store it served.
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
  }
}

}  // namespace
