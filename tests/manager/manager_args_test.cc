// GetArgs: roles, the checks after each option, strict numbers, whole names.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

namespace {

// Runs GetArgs on one command line per table row and checks the status, the text printed to stdout
// and the fields left in the manager. Parse turns a row's strings into an argument vector and
// captures stdout around the call; the loop in Table then compares the status, searches the output
// and runs the row's check if it has one. A failed parse must also print the usage text. The rows
// also pin which out-of-range values are adjusted and accepted, as for gcInterval, and which are
// refused, as for ports and tags.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  TSK_ReturnStatus status;
  const char* output;  // printed text that must appear; null: none checked
  std::function<void(const KOLMManager&)> check;
};

TSK_ReturnStatus Parse(KOLMManager* m, const std::vector<std::string>& args, std::string* out) {
  // The first entry stands for the program name, as in main, so a row's options start at index 1.
  std::vector<std::string> owned = {"kolmtool"};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of owned, so they are taken only after the last insert; a
  // growing vector would move the strings and leave the pointers dangling.
  for (std::string& s : owned) {
    argv.push_back(s.data());
  }
  // The closing null follows the argv convention of main and is not part of the count passed
  // below.
  argv.push_back(nullptr);
  // gtest allows one stdout capture at a time, so each one has to be ended before the next call of
  // Parse.
  testing::internal::CaptureStdout();
  const TSK_ReturnStatus status = m->GetArgs(static_cast<int>(owned.size()), argv.data());
  *out = testing::internal::GetCapturedStdout();
  return status;
}

TEST(ManagerArgsTest, Table) {
  // The same two shifts fail or pass by order alone, because each option is checked against the
  // values held at that moment: data 14 is refused while the meta shift still has its default, but
  // passes once that is 15. For the garbage collection options, 0 becomes 5, 5000 becomes 1800 and
  // a queue size of -1 becomes 100000. In the help row, --lockstats would fail by itself, so
  // TSK_OK shows that parsing ended at --help.
  const std::vector<ArgsCase> cases = {
      {"shifts in a bad order", {"--dataBlkSizeShift", "14", "--metaBlkSizeShift", "15"},
       TSK_FAILURE, "Invalid dataBlkSizeShift or metaBlkSizeShift\n", nullptr},
      {"shifts reversed", {"--metaBlkSizeShift", "15", "--dataBlkSizeShift", "14"}, TSK_OK, nullptr,
       [](const KOLMManager& m) {
         EXPECT_EQ(m.params.metaBlkShift, 15u);
         EXPECT_EQ(m.params.dataBlkShift, 14u);
       }},
      {"meta shift 20", {"--metaBlkSizeShift", "20"}, TSK_FAILURE,
       "Invalid dataBlkSizeShift or metaBlkSizeShift\n", nullptr},
      {"data shift 11", {"--dataBlkSizeShift", "11"}, TSK_FAILURE,
       "Invalid dataBlkSizeShift or metaBlkSizeShift\n", nullptr},
      {"unknown option", {"--lockstats"}, TSK_FAILURE, "Unknown option used: c=? (63) index=-1\n",
       nullptr},
      {"unknown proxy option", {"--maxFramesInFlight", "4"}, TSK_FAILURE, "Unknown option used",
       nullptr},
      {"abbreviation", {"--dae"}, TSK_FAILURE, "Unknown option used: c=? (63) index=-1\n",
       [](const KOLMManager& m) { EXPECT_FALSE(m.IsDaemon()); }},
      {"gcInterval 0", {"--gcInterval", "0"}, TSK_OK, nullptr,
       [](const KOLMManager& m) { EXPECT_EQ(m.params.gcInterval, 5u); }},
      {"gcInterval 5000", {"--gcInterval=5000"}, TSK_OK, nullptr,
       [](const KOLMManager& m) { EXPECT_EQ(m.params.gcInterval, 1800u); }},
      {"gcMaxQueueSize -1", {"--gcMaxQueueSize", "-1"}, TSK_OK, nullptr,
       [](const KOLMManager& m) { EXPECT_EQ(m.params.gcMaxQueueSize, 100000u); }},
      {"gcInterval not a number", {"--gcInterval", "5x"}, TSK_FAILURE,
       "Invalid value '5x' for --gcInterval\n", nullptr},
      {"port out of range", {"--port9pext", "70000"}, TSK_FAILURE,
       "Invalid value '70000' for --port9pext\n",
       [](const KOLMManager& m) { EXPECT_EQ(m.params.port9pext, 1565); }},
      {"port 0", {"--port9pext", "0"}, TSK_OK, nullptr,
       [](const KOLMManager& m) { EXPECT_EQ(m.params.port9pext, 0); }},
      {"not a number", {"--blockCacheNumBlks", "many"}, TSK_FAILURE,
       "Invalid value 'many' for --blockCacheNumBlks\n", nullptr},
      {"tags 0", {"--maxUnclaimedTags", "0"}, TSK_FAILURE,
       "Invalid value '0' for --maxUnclaimedTags\n", nullptr},
      {"tags 1025", {"--maxUnclaimedTags", "1025"}, TSK_FAILURE,
       "Invalid value '1025' for --maxUnclaimedTags\n", nullptr},
      {"tags 1024", {"--maxUnclaimedTags", "1024"}, TSK_OK, nullptr,
       [](const KOLMManager& m) { EXPECT_EQ(m.params.maxUnclaimedTags, 1024); }},
      {"root not a UUID", {"-r", "nope"}, TSK_FAILURE, "Invalid value 'nope' for --root\n", nullptr},
      {"root", {"--root", "00112233-4455-6677-8899-aabbccddeeff"}, TSK_OK, nullptr,
       [](const KOLMManager& m) {
         ZARNUUID want;
         // ASSERT keeps the comparison below from reading a UUID that was never filled in.
         ASSERT_TRUE(KOLMUUIDParse("00112233-4455-6677-8899-aabbccddeeff", &want));
         EXPECT_EQ(m.rootUUID, want);
       }},
      {"serveronly then daemon", {"--serveronly", "--daemon"}, TSK_OK, nullptr,
       [](const KOLMManager& m) {
         // Roles follow the order of the options: the later --daemon brings back the proxy role
         // that --serveronly leaves out.
         EXPECT_TRUE(m.IsDaemon());
         EXPECT_TRUE(m.serverRole);
         EXPECT_TRUE(m.proxyRole);
         EXPECT_EQ(m.processName, "kolmd");
       }},
      {"daemon then proxyonly", {"--daemon", "--proxyonly"}, TSK_OK, nullptr,
       [](const KOLMManager& m) {
         // Here the later option narrows the roles: --proxyonly takes the server role away again
         // and changes the process name.
         EXPECT_FALSE(m.serverRole);
         EXPECT_TRUE(m.proxyRole);
         EXPECT_EQ(m.processName, "kolmd-proxy");
       }},
      {"no role", {}, TSK_OK, nullptr,
       [](const KOLMManager& m) {
         EXPECT_FALSE(m.IsDaemon());
         EXPECT_EQ(m.processName, "kolmtool");
         EXPECT_TRUE(m.interactive);
       }},
      {"commands in order", {"-c", "a 1", "-x", "b", "--command", "c"}, TSK_OK, nullptr,
       [](const KOLMManager& m) {
         // The size is asserted first because the lines below index the list. Only -x marks a
         // command as expected to fail, and having commands at all turns interactive off.
         ASSERT_EQ(m.commands.size(), 3u);
         EXPECT_EQ(m.commands[0].text, "a 1");
         EXPECT_FALSE(m.commands[0].expectFailure);
         EXPECT_EQ(m.commands[1].text, "b");
         EXPECT_TRUE(m.commands[1].expectFailure);
         EXPECT_EQ(m.commands[2].text, "c");
         EXPECT_FALSE(m.commands[2].expectFailure);
         EXPECT_FALSE(m.interactive);
       }},
      {"default socket", {"-t"}, TSK_OK, nullptr,
       [](const KOLMManager& m) { EXPECT_EQ(m.params.socket, "default"); }},
      {"socket after -t", {"-t", "-s", "/tmp/x"}, TSK_OK, nullptr,
       [](const KOLMManager& m) { EXPECT_EQ(m.params.socket, "/tmp/x"); }},
      {"help stops", {"--help", "--lockstats"}, TSK_OK, "Usage:\n",
       [](const KOLMManager& m) { EXPECT_TRUE(m.ExitRequested()); }},
      {"spin option of the runtime", {"--managerSpinUsec=5"}, TSK_OK, nullptr, nullptr},
      {"verbose and log", {"-v", "4", "-l", "stdout", "--noatime"}, TSK_OK, nullptr,
       [](const KOLMManager& m) {
         EXPECT_EQ(m.verbose, 4u);
         EXPECT_EQ(m.logPath, "stdout");
         EXPECT_EQ(m.params.atimeUpdateMode, KOLMATimeUpdateMode::NONE);
       }},
      {"missing argument", {"--port9pext"}, TSK_FAILURE, "Unknown option used", nullptr},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each row, so each starts from the defaults and no option carries over.
    KOLMManager m;
    std::string out;
    EXPECT_EQ(Parse(&m, c.args, &out), c.status);
    if (c.output != nullptr) {
      EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
    if (c.status != TSK_OK) {
      EXPECT_NE(out.find("Usage:\n"), std::string::npos);
    }
    // A nullptr in the table makes an empty std::function, and calling that would throw. The check
    // also runs after a failed parse, which is how the port row shows that a refused 70000 leaves
    // 1565 in place.
    if (c.check) {
      c.check(m);
    }
  }
}

}  // namespace
