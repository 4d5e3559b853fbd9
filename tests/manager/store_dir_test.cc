// The host setting storeDir: where the stores' object and lock files go, read
// as the manager reads it, and through kolmd started by its script: the
// store's files land there and the work directory keeps only its own files.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/param.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using kolm_test::Daemon;
using kolm_test::ProxyPort;
using kolm_test::ReadThroughProxy;
using kolm_test::RunProgram;
using kolm_test::ScratchDir;
using kolm_test::ToolPath;

// The names in `dir` (not "." nor "..").
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return names;
  }
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") {
      names.insert(n);
    }
  }
  closedir(d);
  return names;
}

// Object files are named by their UUID's text alone.
size_t ObjectFiles(const std::set<std::string>& names) {
  size_t n = 0;
  for (const std::string& name : names) {
    ZARNUUID u;
    n += name.size() == 36 && KOLMUUIDParse(name.c_str(), &u);
  }
  return n;
}

TEST(StoreDirTest, TheSettingIsResolvedAndChecked) {
  ScratchDir dir;
  const std::string work = dir.path() + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work + "/stores").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "/shared").c_str(), 0755), 0);
  std::ofstream(work + "/plain") << "x";
  struct Case {
    const char* name;
    bool set;
    std::string value;
    TSK_ReturnStatus status;
    std::string storeDir;  // what the params get
    std::string logged;    // a line naming the path, when it fails
  };
  const std::vector<Case> cases = {
      {"unset", false, "", TSK_OK, "", ""},
      {"empty", true, "", TSK_OK, "", ""},
      {"absolute", true, dir.path() + "/shared", TSK_OK, dir.path() + "/shared", ""},
      {"relative", true, "stores", TSK_OK, work + "/stores", ""},
      {"missing", true, "nowhere", TSK_NOT_FOUND, "",
       "MNGR: storeDir '" + work + "/nowhere' does not exist"},
      {"not a directory", true, "plain", TSK_BAD_PARAM, "",
       "MNGR: storeDir '" + work + "/plain' is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    KOLMSettings settings;
    if (c.set) {
      settings.Set("storeDir", c.value);
    }
    std::string storeDir = "stale";
    EXPECT_EQ(KOLMStoreDirFromSettings(settings, work, &storeDir), c.status);
    EXPECT_EQ(storeDir, c.storeDir);
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogCapture::Contains(c.logged));
    }
  }
  // The params fall back to the work directory.
  KOLMParam p;
  p.dir = work;
  EXPECT_EQ(p.StoreDir(), work);
  p.storeDir = dir.path() + "/shared";
  EXPECT_EQ(p.StoreDir(), dir.path() + "/shared");
}

// A store made, served, restarted and deleted with storeDir set: its object
// and lock files are in that directory only; datastore.cfg, the socket and
// the logs stay in the work directory.
TEST(StoreDirProcessTest, TheStoresFilesLandInTheStoreDirectory) {
  ScratchDir dir;
  const std::string stores = dir.path() + "/stores";
  ASSERT_EQ(mkdir(stores.c_str(), 0755), 0);
  std::ofstream(dir.path() + "/kolm.settings") << "storeDir=stores\n";
  std::string store;
  {
    Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd.log");
    store = daemon.WaitUntilFormattedStoreServed(dir.path());
    ASSERT_FALSE(store.empty());
    std::string out;
    ASSERT_EQ(
        RunProgram(ToolPath(),
                   {"-s", daemon.socket(), "-c", "touch f1", "-c", "write -inputStr=v1 f1"}, &out),
        0)
        << out;
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
  }
  const std::set<std::string> inStores = Names(stores);
  const std::set<std::string> inWork = Names(dir.path());
  EXPECT_GT(ObjectFiles(inStores), 0u);
  EXPECT_EQ(inStores.count(store + ".lock"), 1u);
  EXPECT_EQ(ObjectFiles(inWork), 0u);
  EXPECT_EQ(inWork.count(store + ".lock"), 0u);
  EXPECT_EQ(inWork.count("datastore.cfg"), 1u);
  EXPECT_EQ(inStores.count("datastore.cfg"), 0u);

  {
    Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd2.log");
    ASSERT_TRUE(daemon.WaitForLine("CNTRLR: " + store + ": starting instance")) << daemon.Log();
    ASSERT_TRUE(daemon.WaitUntilServed(store)) << daemon.Log();
    ASSERT_TRUE(daemon.WaitForLine("MNGR: module init done.")) << daemon.Log();
    TSK_ReturnStatus status = TSK_OK;
    const std::string data =
        ReadThroughProxy(ProxyPort(daemon.Log()), store + ":default", "f1", &status);
    EXPECT_EQ(status, TSK_OK) << TSK_ReturnStatusToString(status);
    EXPECT_EQ(data, "v1");
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
  }

  // The tool deletes the store from the same directory.
  std::string out;
  EXPECT_EQ(RunProgram(ToolPath(), {"-d", dir.path(), "-c", "deleteinstance -uuid=" + store}, &out),
            0)
      << out;
  EXPECT_EQ(ObjectFiles(Names(stores)), 0u) << out;
  EXPECT_EQ(Names(stores).count(store + ".lock"), 0u);
}

// A storeDir that does not exist stops the process at start, naming it.
TEST(StoreDirProcessTest, AMissingStoreDirectoryIsAStartError) {
  ScratchDir dir;
  std::ofstream(dir.path() + "/kolm.settings") << "storeDir=" << dir.path() << "/gone\n";
  std::string out;
  EXPECT_NE(RunProgram(ToolPath(), {"-d", dir.path(), "--log", "stdout", "-c", "format"}, &out), 0)
      << out;
  EXPECT_NE(out.find("storeDir '" + dir.path() + "/gone' does not exist"), std::string::npos)
      << out;
  EXPECT_EQ(ObjectFiles(Names(dir.path())), 0u);
}

}  // namespace
