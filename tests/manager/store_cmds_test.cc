// The store commands in a tool-mode manager of the test process: format's
// statuses and its retry of transient failures, deleteinstance of a store
// the tool formatted, the JSON request's handler, dumpmeta's and fsck's
// argument checks, and the server's dump into a directory.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolm/hostlib/platform.h"
#include "kolm/manager/controller.h"
#include "kolm/manager/discovery.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/server/server.h"
#include "kolm/volume/vol_lib.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The tests append further options to this text, so each of those begins with a space.
const char kSmallFormat[] =
    "format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m -dataStoreNumBytes=64m";

// Runs commands inside the test process. Each WithTool call builds a new manager, but all calls of
// one test share `dir_`, so a store that one call formats and does not delete is still on disk for
// the next.
class StoreCmdsTest : public FiberRuntimeTest {
 protected:
  // What one command line returned and everything it wrote, including the "Failed to handle
  // command" line of a failure.
  struct Result {
    TSK_ReturnStatus status;
    std::string output;
  };

  // The injector belongs to the process and not to the fixture. A pattern left armed by a test
  // that ended early at an ASSERT would otherwise hit the formats of later tests.
  void TearDown() override {
    KOLMFaultInjector* injector = KOLMFaultInjector::GetProcessInjector();
    injector->ClearAll();
    injector->SetEnabled(false);
    FiberRuntimeTest::TearDown();
  }

  // A tool-mode manager on the test's directory, started as kolmtool starts
  // it; `body` runs on the main fiber between its Init and its Exit.
  void WithTool(const std::function<void(KOLMManager&)>& body,
                const std::function<void(KOLMManager&)>& setup = nullptr) {
    KOLMManager m;
    m.params.dir = dir_.path();
    m.params.blockCacheNumBlks = 32768;
    m.params.skipLLogDeadlineFiber = true;
    // Sized as a daemon: the test's runtime has eight I/O managers.
    m.params.useMoreCpus = true;
    // The parameters and members set here must be in place before Init. `setup` runs after these
    // defaults, so it can change any of them, as the tests of the server limit do.
    m.interactive = false;
    m.platform = &platform_;
    if (setup) {
      setup(m);
    }
    // The function holds `m` and `body` by reference, so it has to be finished before WithTool
    // returns.
    RunOnMain([&] {
      const TSK_ReturnStatus status = m.Init();
      EXPECT_EQ(status, TSK_OK);
      // `body` is skipped when Init fails, but Exit runs in either case. An ASSERT that fails
      // inside `body` returns only from `body`, so it does not skip Exit either; the rest of the
      // test function goes on as well.
      if (status == TSK_OK) {
        body(m);
      }
      m.Exit();
    });
  }

  // One line through the interpreter.
  static Result Run(KOLMManager& m, const std::string& line) {
    Result r{TSK_OK, ""};
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates the buffer itself and sets `text` and `size` for good only when it is
    // closed. So the order below is fixed: close, copy, then free, which is the caller's duty.
    FILE* out = open_memstream(&text, &size);
    r.status = m.HandleCmd(line, false, out);
    fclose(out);
    r.output.assign(text, size);
    free(text);
    return r;
  }

  // The UUID of "<key>=<uuid>" in `text`; zero without.
  static ZARNUUID Field(const std::string& text, const std::string& key) {
    std::smatch m;
    // `key` becomes part of the pattern, so it must be plain text. The class accepts any 36 hex
    // digits and dashes; the exact form is left to the parser.
    const std::regex re(key + "=([0-9a-f-]{36})\n");
    ZARNUUID uuid;
    if (std::regex_search(text, m, re)) {
      KOLMUUIDParse(m[1].str().c_str(), &uuid);
    }
    return uuid;
  }

  // Names in the directory that belong to some store: objects named by a
  // UUID, and lock files.
  std::vector<std::string> StoreFiles() const {
    std::vector<std::string> found;
    // The ".*" at the end takes any name that starts with a UUID, with ".lock" or any other
    // suffix. An empty result therefore means that nothing named after a store is left.
    const std::regex object("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}.*");
    DIR* d = opendir(dir_.path().c_str());
    // A directory that could not be opened ends the loop at once and gives an empty list.
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      if (std::regex_match(std::string(e->d_name), object)) {
        found.push_back(e->d_name);
      }
    }
    if (d != nullptr) {
      closedir(d);
    }
    return found;
  }

  TempDir dir_;
  // Managers get only a pointer to it, so it lives in the fixture and outlasts each of them.
  KOLMPlatform platform_;
};

TEST_F(StoreCmdsTest, FormatStatuses) {
  // `message` is compared exactly with what the command wrote ahead of its failure line, not just
  // searched for.
  struct Case {
    const char* name;
    std::string line;
    TSK_ReturnStatus status;
    std::string message;  // "" : nothing written before the failure line
  };
  // With blocks of 8 KB, 1m is 128 blocks, 8196k is 1024 and a half, and 65540k is 8192 and a
  // half. The sizes that are too small get a message of their own; those in part blocks and the
  // bad UUID give just the failure line.
  const std::vector<Case> cases = {
      {"128 metadata blocks", "format -metaStoreNumBytes=1m", TSK_BAD_PARAM,
       "Format payload size too small\n"},
      {"data store's metadata too small", "format -dcsMetaStoreNumBytes=2m", TSK_BAD_PARAM,
       "Format payload size too small\n"},
      {"no data payload", "format -metaStoreNumBytes=8m -dataStoreNumBytes=0", TSK_BAD_PARAM,
       "Format payload size too small\n"},
      {"metadata store in part blocks", "format -metaStoreNumBytes=8196k", TSK_BAD_PARAM, ""},
      {"data store in part blocks", "format -dataStoreNumBytes=65540k", TSK_BAD_PARAM, ""},
      {"bad root UUID", std::string(kSmallFormat) + " -rootMcsUuid=zz", TSK_BAD_PARAM, ""},
      {"left over", std::string(kSmallFormat) + " extra", TSK_BAD_PARAM,
       " Bad arguments: found unrecognized arguments\n"},
  };
  // All lines go to one manager, so each refusal must also leave it able to take the next command.
  WithTool([&](KOLMManager& m) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Result r = Run(m, c.line);
      EXPECT_EQ(r.status, c.status) << r.output;
      const std::string failure = "Failed to handle command '" + c.line + "': ";
      // Cuts the output where the failure line starts. For an empty message that line has to stand
      // at the very beginning.
      EXPECT_EQ(r.output.substr(0, r.output.find(failure)), c.message) << r.output;
    }
    EXPECT_EQ(m.controller->NumServers(), 0u);
  });
  // Checked after Exit, so neither an object nor a lock file may remain from any of the refused
  // formats.
  EXPECT_TRUE(StoreFiles().empty());
}

TEST_F(StoreCmdsTest, FormatHandsTheServerOverAndRegistersTheStore) {
  ZARNUUID store;
  WithTool(
      [&](KOLMManager& m) {
        // Both options show up again below: 1g as the quota of 1 << 30 bytes, and -domainRoot in
        // the first line of the output and in the root checks.
        const Result r = Run(m, std::string(kSmallFormat) + " -quotaNumBytes=1g -domainRoot");
        ASSERT_EQ(r.status, TSK_OK) << r.output;
        store = Field(r.output, "ROOT_MCS_UUID");
        const ZARNUUID volume = Field(r.output, "DEFAULT_VOL_UUID");
        ASSERT_FALSE(store.IsNone());
        ASSERT_FALSE(volume.IsNone());
        // The expected text is built from the parsed UUIDs, so an equal result also shows that
        // parsing and printing a UUID give back the same text.
        EXPECT_EQ(r.output, "Creating domain root volume.\nROOT_MCS_UUID=" +
                                std::string(KOLMUUIDText(store).text) +
                                "\nDEFAULT_VOL_UUID=" + KOLMUUIDText(volume).text + "\n");
        // The manager, the controller and the discovery each keep their own record of the new
        // store, and the three must agree.
        EXPECT_EQ(m.GetRootUUID(), store);
        EXPECT_EQ(m.controller->GetDomainRoot(), store);
        EXPECT_EQ(m.discovery->ObjectIsKOLM(store), TSK_OK);
        // Starts as false, so a call that returned success without setting it would be noticed.
        bool root = false;
        EXPECT_EQ(m.discovery->IsDomainRoot(store, &root), TSK_OK);
        EXPECT_TRUE(root);
        // The running server serves the default volume with the quota, and
        // its metadata store grew to the requested size.
        KOLMServer* server = m.controller->FindServer(store, false);
        // The server found here is held by a reference that DecRefCount below gives back; the
        // pointer must not be used after that.
        ASSERT_NE(server, nullptr);
        uint64_t quota = 0;
        EXPECT_EQ(server->CtxVH().GetQuota(&quota), TSK_OK);
        EXPECT_EQ(quota, 1ull << 30);
        EXPECT_EQ(server->param_.metaStoreNumBytes, 8ull << 20);
        server->DecRefCount();
        // The server's words reach it as the default store.
        const Result ls = Run(m, "lsvol");
        EXPECT_EQ(ls.status, TSK_OK) << ls.output;
        EXPECT_NE(ls.output.find(KOLMUUIDText(volume).text), std::string::npos) << ls.output;
      },
      [](KOLMManager& m) { m.params.maxKolmServers = 2; });
  // Exit stops the server but does not delete the store, so its objects are still there.
  EXPECT_FALSE(StoreFiles().empty());
}

TEST_F(StoreCmdsTest, FormatRetriesTransientFailures) {
  // How many transient failures are injected, and the status the command must then return.
  struct Case {
    size_t transients;
    TSK_ReturnStatus status;
  };
  // Four transient failures and then the fifth attempt succeeds; five are
  // the command's failure, with nothing left of the store.
  for (const Case& c : std::vector<Case>{{4, TSK_OK}, {5, TSK_TRANSIENT}}) {
    SCOPED_TRACE(c.transients);
    // Both rounds use the same directory and the first leaves its store there. The second can
    // therefore not ask for an empty directory, only for no more files than before.
    const size_t before = StoreFiles().size();
    KOLMFaultInjector* injector = KOLMFaultInjector::GetProcessInjector();
    // The pattern is a queue of as many transient results as the case asks for. With 4, attempts
    // one to four each use one up and the fifth finds none left; with 5, the fifth attempt fails
    // too and no sixth is made.
    injector->SimulateReturnPattern(FORMAT_FAILURE_LAST_STEP, FAULT_INJECTION_TRANSIENT,
                                    std::deque<TSK_ReturnStatus>(c.transients, TSK_TRANSIENT));
    injector->SetEnabled(true);
    WithTool([&](KOLMManager& m) {
      const Result r = Run(m, kSmallFormat);
      EXPECT_EQ(r.status, c.status) << r.output;
      EXPECT_EQ(m.controller->NumServers(), c.status == TSK_OK ? 1u : 0u);
    });
    // Read before ClearAll, which drops the armed sites and their counts. A count equal to
    // `transients` shows that the whole queue was used: fewer would mean that format gave up
    // early.
    std::vector<KOLMFaultInjectionSiteState> armed = injector->ListArmed();
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].config.numInjected, c.transients);
    injector->ClearAll();
    injector->SetEnabled(false);
    // Compares two yes-or-no answers: the number of files must have grown if the format succeeded
    // and must not have grown if it failed.
    EXPECT_EQ(StoreFiles().size() > before, c.status == TSK_OK);
  }
}

TEST_F(StoreCmdsTest, AFailureAfterTheHandOverTakesTheServerBack) {
  WithTool([&](KOLMManager& m) {
    // The discovery file cannot be rewritten: its temporary file's place is
    // taken by a directory.
    const std::string tmp = m.discovery->DatastoreConfigPath() + ".tmp";
    // A directory cannot be opened for writing as a file, so the update of the discovery file
    // fails, at a point where the server has already been handed to the controller.
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    const Result r = Run(m, kSmallFormat);
    EXPECT_NE(r.status, TSK_OK) << r.output;
    // The UUID is printed before the store is registered, so even this failed format tells which
    // store to look for.
    const ZARNUUID store = Field(r.output, "ROOT_MCS_UUID");
    ASSERT_FALSE(store.IsNone()) << r.output;
    EXPECT_NE(
        r.output.find(std::string("MNGR: ") + KOLMUUIDText(store).text + ": deleting instance\n"),
        std::string::npos)
        << r.output;
    // Out of the controller, its lock released, its objects gone.
    EXPECT_EQ(m.controller->NumServers(), 0u);
    EXPECT_EQ(m.controller->FindServer(store, false), nullptr);
    KOLMStoreLock lock;
    // Succeeds only if the failed format gave up its own lock on the store.
    EXPECT_EQ(lock.Acquire(dir_.path(), store), TSK_OK);
    lock.Release();
    // Taking the lock just now created its file, and StoreFiles counts lock files. Left in place,
    // it would fail the check at the end.
    unlink(KOLMStoreLock::Path(dir_.path(), store).c_str());
    rmdir(tmp.c_str());
  });
  EXPECT_TRUE(StoreFiles().empty());
}

TEST_F(StoreCmdsTest, TooManyServers) {
  WithTool(
      [&](KOLMManager& m) {
        // Fills the limit of one server that the setup function below sets before Init.
        ASSERT_EQ(Run(m, kSmallFormat).status, TSK_OK);
        // Begins after the first format, so the line found belongs to the second.
        LogCapture log;
        const Result r = Run(m, kSmallFormat);
        EXPECT_EQ(r.status, TSK_NO_RESOURCES) << r.output;
        EXPECT_TRUE(LogCapture::Contains(
            "MNGR: Failed to format new RootMCS, as this host is already running 1 servers\n"));
        // No UUID may be printed, which shows that the limit is checked before any store is made.
        EXPECT_EQ(r.output.find("ROOT_MCS_UUID="), std::string::npos);
        EXPECT_EQ(m.controller->NumServers(), 1u);
      },
      [](KOLMManager& m) { m.params.maxKolmServers = 1; });
}

TEST_F(StoreCmdsTest, ToolDeletesTheStoreItServes) {
  WithTool([&](KOLMManager& m) {
    const Result made = Run(m, kSmallFormat);
    ASSERT_EQ(made.status, TSK_OK) << made.output;
    const ZARNUUID store = Field(made.output, "ROOT_MCS_UUID");
    ASSERT_FALSE(StoreFiles().empty());
    // The store of the last server is the default.
    const Result r = Run(m, "deleteinstance");
    EXPECT_EQ(r.status, TSK_OK) << r.output;
    EXPECT_NE(
        r.output.find(std::string("MNGR: ") + KOLMUUIDText(store).text + ": deleting instance\n"),
        std::string::npos)
        << r.output;
    EXPECT_EQ(m.controller->NumServers(), 0u);
    // "Not found" from both calls means that the entry is gone altogether, not just moved from
    // listed to decommissioned.
    EXPECT_EQ(m.discovery->ObjectIsKOLM(store), TSK_NOT_FOUND);
    EXPECT_EQ(m.discovery->IsDecommissioned(store), TSK_NOT_FOUND);
    // Looked at while the manager still runs, so it is the command that removed the files and not
    // Exit.
    EXPECT_TRUE(StoreFiles().empty());
    // Again: no such store any more.
    LogCapture log;
    const std::string line = std::string("deleteinstance -uuid=") + KOLMUUIDText(store).text;
    EXPECT_EQ(Run(m, line).status, TSK_NOT_FOUND);
    EXPECT_TRUE(LogCapture::Contains(std::string("MNGR: no such UUID exists: ") +
                                     KOLMUUIDText(store).text + ": Not found\n"));
    // Three ways to a bad parameter: text that is no UUID, an argument left over, and the zero
    // UUID, which parses but names no store. The unknown UUID above gives "not found" instead.
    EXPECT_EQ(Run(m, "deleteinstance -uuid=zz").status, TSK_BAD_PARAM);
    EXPECT_EQ(Run(m, "deleteinstance extra").status, TSK_BAD_PARAM);
    EXPECT_EQ(Run(m, "deleteinstance -uuid=00000000-0000-0000-0000-000000000000").status,
              TSK_BAD_PARAM);
  });
}

TEST_F(StoreCmdsTest, LayoutsFormatAndDelete) {
  const std::string given = "0badf00d-0000-4000-8000-000000000001";
  struct Case {
    const char* name;
    std::string options;
    std::string root;  // "" : any
  };
  // The options are appended to kSmallFormat and so start with a space. `root` is compared only
  // where the case itself chose the UUID.
  const std::vector<Case> cases = {
      {"one chunk store", "", ""},
      {"three chunk stores", " -3gcs", ""},
      {"a given root", " -rootMcsUuid=" + given, given},
      {"policies", " -metaPolicy=1 -dataPolicy=2 -policy1=meta -policy2=data", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, in the same directory. This works because each case deletes its
    // store again, which the check after it confirms.
    WithTool([&](KOLMManager& m) {
      const Result made = Run(m, kSmallFormat + c.options);
      ASSERT_EQ(made.status, TSK_OK) << made.output;
      const ZARNUUID store = Field(made.output, "ROOT_MCS_UUID");
      if (!c.root.empty()) {
        EXPECT_EQ(std::string(KOLMUUIDText(store).text), c.root);
      }
      KOLMServer* server = m.controller->FindServer(store, false);
      ASSERT_NE(server, nullptr);
      // Compares with the exact option text, so a new case that combines -3gcs with other options
      // needs a change here as well.
      EXPECT_EQ(server->param_.oneGcs, c.options != " -3gcs");
      // The reference goes back before the delete, so that the test no longer holds a server the
      // command is about to take down.
      server->DecRefCount();
      const Result gone = Run(m, "deleteinstance");
      EXPECT_EQ(gone.status, TSK_OK) << gone.output;
    });
    EXPECT_TRUE(StoreFiles().empty());
  }
}

TEST_F(StoreCmdsTest, ToolRefusesAStoreLockedElsewhere) {
  WithTool([&](KOLMManager& m) {
    const Result made = Run(m, kSmallFormat);
    ASSERT_EQ(made.status, TSK_OK) << made.output;
    const ZARNUUID store = Field(made.output, "ROOT_MCS_UUID");
    // Stops the server the format left running, and with it the hold on the store's lock.
    // Otherwise `other` could not acquire it.
    m.controller->DestroyAllServers();
    // Another holder of the store's lock (a daemon serving it).
    KOLMStoreLock other;
    ASSERT_EQ(other.Acquire(dir_.path(), store), TSK_OK);
    const Result r = Run(m, std::string("deleteinstance -uuid=") + KOLMUUIDText(store).text);
    EXPECT_EQ(r.status, TSK_BUSY) << r.output;
    EXPECT_NE(r.output.find("store in use by another process"), std::string::npos) << r.output;
    // Nothing was marked or deleted.
    KOLMDatastoreConfig config;
    // Loaded anew from the file, so the check covers what is on disk and not what the manager has
    // in memory.
    ASSERT_EQ(KOLMDiscovery::LoadDatastoreConfig(m.discovery->DatastoreConfigPath(), &config),
              TSK_OK);
    EXPECT_TRUE(config.IsListed(store));
    EXPECT_FALSE(config.IsDecommissioned(store));
    other.Release();
    // The same command succeeds once the lock is free, so the lock was the only obstacle and the
    // refusal left the store fit to be deleted.
    EXPECT_EQ(Run(m, std::string("deleteinstance -uuid=") + KOLMUUIDText(store).text).status,
              TSK_OK);
  });
  EXPECT_TRUE(StoreFiles().empty());
}

TEST_F(StoreCmdsTest, JsonDeleteInstance) {
  using boost::property_tree::ptree;
  WithTool([&](KOLMManager& m) {
    const Result made = Run(m, kSmallFormat);
    ASSERT_EQ(made.status, TSK_OK) << made.output;
    // The text belongs to a temporary that ends with this statement, so it is copied into a
    // string. The last case below points into that string.
    const std::string store = KOLMUUIDText(Field(made.output, "ROOT_MCS_UUID")).text;
    struct Case {
      const char* name;
      const char* uuid;  // null: no member
      TSK_ReturnStatus status;
      std::string reason;
    };
    // The real store comes last, as its case deletes it. The zero UUID parses, so its reason is
    // the failed delete and not "invalid uuid string" as for "zz", though both have the same
    // status.
    const std::vector<Case> cases = {
        {"not a uuid", "zz", TSK_BAD_PARAM, "invalid uuid string"},
        {"unknown store", "00000000-0000-0000-0000-000000000001", TSK_NOT_FOUND,
         "Failed to delete RootMCS"},
        {"zero", "00000000-0000-0000-0000-000000000000", TSK_BAD_PARAM, "Failed to delete RootMCS"},
        {"the store", store.c_str(), TSK_OK, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ptree request;
      request.put("request", "deleteinstance");
      request.put("uuid", c.uuid);
      ptree reply;
      // Calls the handler directly, without a socket. The status it returns and the one written
      // into the reply must agree.
      EXPECT_EQ(m.HandleCtrlDeleteInstance(request, &reply), c.status);
      EXPECT_EQ(reply.get<std::string>("status", ""), TSK_ReturnStatusToString(c.status));
      EXPECT_EQ(reply.get<std::string>("reason", ""), c.reason);
    }
    // A request without the member throws for the dispatcher to answer.
    ptree request;
    request.put("request", "deleteinstance");
    ptree reply;
    // In the daemon such a request is answered with "Invalid parameter" and a reason that starts
    // with "Exception : ".
    EXPECT_THROW(m.HandleCtrlDeleteInstance(request, &reply), std::exception);
  });
  EXPECT_TRUE(StoreFiles().empty());
}

TEST_F(StoreCmdsTest, DumpMetaAndFsckArguments) {
  WithTool([&](KOLMManager& m) {
    ASSERT_EQ(Run(m, kSmallFormat).status, TSK_OK);
    // Must not exist before the two rounds further down; the check after the cases relies on that.
    const std::string dump = dir_.File("dump");
    const std::string file = dir_.File("file");
    // An empty regular file, made only to be refused as a target directory.
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct Case {
      std::string line;
      TSK_ReturnStatus status;
      std::string message;
    };
    // An empty message means that only the failure line is written. In the last case the parent is
    // missing too, and the expected error 2 shows that dumpmeta does not create missing parents.
    const std::vector<Case> cases = {
        {"fsck -snap=5", TSK_BAD_PARAM, "Need to specify volume UUID along with snapshot id\n"},
        {"fsck -subvol=zz", TSK_BAD_PARAM, ""},
        {"fsck extra", TSK_BAD_PARAM, ""},
        {"fsck -vol=00000000-0000-0000-0000-000000000001", TSK_NOT_FOUND,
         "RootMCS 00000000-0000-0000-0000-000000000001 not found\n"},
        {"fsck -lowerLayeredBE", TSK_NOT_FOUND, " not found\n"},
        {"dumpmeta -maxChunkNumBytes=6000 " + dump, TSK_BAD_PARAM,
         "Max chunk size 6000 is not aligned to page size\n"},
        {"dumpmeta", TSK_BAD_PARAM, "Target dir expected \n"},
        {"dumpmeta " + dump + " more", TSK_BAD_PARAM, ""},
        {"dumpmeta -uuid=zz " + dump, TSK_BAD_PARAM, ""},
        {"dumpmeta -uuid=00000000-0000-0000-0000-000000000001 " + dump, TSK_NOT_FOUND,
         "RootMCS 00000000-0000-0000-0000-000000000001 not found\n"},
        {"dumpmeta " + file, TSK_BAD_PARAM, "Not a directory: " + file + "\n"},
        {"dumpmeta " + dir_.File("no/such/dir"), TSK_BAD_PARAM,
         "Failed to create target dir " + dir_.File("no/such/dir") +
             ", err=No such file or directory (2)\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      const Result r = Run(m, c.line);
      EXPECT_EQ(r.status, c.status) << r.output;
      const std::string failure = "Failed to handle command '" + c.line + "': ";
      const std::string before = r.output.substr(0, r.output.find(failure));
      // Looser than in FormatStatuses: a given message only has to occur somewhere before the
      // failure line, but an empty one still demands that nothing was written.
      if (c.message.empty()) {
        EXPECT_EQ(before, "") << r.output;
      } else {
        EXPECT_NE(before.find(c.message), std::string::npos) << r.output;
      }
    }
    struct stat st;
    EXPECT_NE(stat(dump.c_str(), &st), 0);
    // The whole store, then an existing directory again.
    for (int round = 0; round < 2; round++) {
      const Result r = Run(m, "dumpmeta -maxChunkNumBytes=64k " + dump);
      EXPECT_EQ(r.status, TSK_OK) << r.output;
    }
    KOLMDatastoreConfig config;
    ASSERT_EQ(KOLMDiscovery::LoadDatastoreConfig(dump + "/" + KOLMDiscovery::kFileName, &config),
              TSK_OK);
    // Still a single entry after two dumps, so the second did not add the store to the list again.
    ASSERT_EQ(config.roots.size(), 1u);
    EXPECT_EQ(config.roots[0], m.GetRootUUID());
    // A checked store.
    const Result checked = Run(m, "fsck");
    EXPECT_EQ(checked.status, TSK_OK) << checked.output;
  });
}

}  // namespace
