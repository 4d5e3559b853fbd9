// Discovery off the hypervisor host: the discovery file and what the facade
// answers from it, the made-up notifications, the decommission marking, and
// the file's safety against crashes and concurrent writers.

#include "kolm/manager/discovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/platform/hostinfo.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/param.h"

namespace {

// Adjacent string literals are joined at compile time, so the build has to define KOLM_BINARY_DIR
// as a quoted string and not as a bare path.
const std::string kTool = KOLM_BINARY_DIR "/kolmtool";

std::string TempDir() {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/kolm-disco-test-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

// A file that cannot be opened reads as an empty string with no error. ChangesRewriteTheFile
// relies on this before its first step, when no file exists yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and rewrites in place, past the lock and the rename that KOLMDiscovery's own changes
// go through. Use it only to plant a file's content while nothing else is writing.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// EXPECT and not ASSERT, because gtest's fatal checks need a void function. A text that does not
// parse marks the test failed, and the caller still gets a value back.
ZARNUUID U(const char* text) {
  ZARNUUID u;
  EXPECT_TRUE(KOLMUUIDParse(text, &u)) << text;
  return u;
}

// The three constants serve both as parsed uuids and as text searched for in the file, so their
// lower-case spelling has to match what discovery writes.
const char* const kA = "0a0a0a0a-0000-4000-8000-00000000000a";
const char* const kB = "0b0b0b0b-0000-4000-8000-00000000000b";
const char* const kC = "0c0c0c0c-0000-4000-8000-00000000000c";

// One notification as the callback saw it.
struct Event {
  TSK_ReturnStatus status;
  // False when the callback got a null entry, as with TSK_SUBSCRIBED and TSK_CLOSED; the entry
  // field then holds only a default header.
  bool hasEntry;
  LODEXEntryHeader entry;
  uint32_t length;
};

// The data pointer must be the std::vector<Event> that was given at registration. The header is
// copied by value, so a test can look at it after the callback has returned, whatever became of
// the pointer.
TSK_ReturnStatus Record(void* data, const LODEXEntryHeader* entry, uint32_t length,
                        TSK_ReturnStatus status) {
  Event e{status, entry != nullptr, entry != nullptr ? *entry : LODEXEntryHeader{}, length};
  static_cast<std::vector<Event>*>(data)->push_back(e);
  return TSK_OK;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // InitLinux leaves the directory without a datastore.cfg, so a test starts with no file until it
  // registers a root or writes the text itself.
  void SetUp() override {
    dir_ = TempDir();
    KOLMParam params;
    params.dir = dir_;
    ASSERT_EQ(disco_.InitLinux(params), TSK_OK);
    path_ = dir_ + "/datastore.cfg";
  }
  void TearDown() override {
    // The hook is set through a static function and so outlives the fixture's disco_. Clearing it
    // here keeps one test's hook from running in the next test's writes.
    KOLMDiscovery::SetWriteHookForTest(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Lists the roots in order through the facade.
  void Register(const std::vector<const char*>& roots) {
    for (const char* r : roots) {
      // A failed ASSERT returns from this helper only, and the calling test carries on with the
      // roots listed so far.
      ASSERT_EQ(disco_.RootMCSRegister(U(r), false), TSK_OK) << r;
    }
  }
  // Checks one notification that carries an entry. The owner is a parameter because the two kinds
  // differ: a live root names the instance's selfUUID, a decommissioned one the zero uuid. The
  // null check comes first because the remaining checks read the copied header.
  void ExpectEntry(const Event& e, TSK_ReturnStatus status, const ZARNUUID& uuid,
                   const ZARNUUID& owner, uint8_t kind) {
    EXPECT_EQ(e.status, status);
    ASSERT_TRUE(e.hasEntry);
    EXPECT_EQ(e.length, 64u);
    EXPECT_EQ(e.entry.uuid, uuid);
    EXPECT_EQ(e.entry.owner, owner);
    EXPECT_EQ(e.entry.Kind(), kind);
    EXPECT_TRUE(e.entry.IsHealthy());
    EXPECT_EQ(e.entry.revision, 1u);
    EXPECT_EQ(e.entry.payloadLen, 0u);
  }

  std::string dir_;
  std::string path_;
  KOLMDiscovery disco_;
};

TEST_F(DiscoveryTest, InitPicksTheFileOrRefusesTheHost) {
  KOLMManager manager;
  manager.params.dir = dir_;
  KOLMDiscovery off;
  ASSERT_EQ(off.Init(&manager), TSK_OK);
  EXPECT_FALSE(off.OnHost());
  EXPECT_EQ(off.DatastoreConfigPath(), path_);
  EXPECT_FALSE(off.selfUUID.IsNone());
  KOLMDiscovery again;
  ASSERT_EQ(again.Init(&manager), TSK_OK);
  EXPECT_NE(again.selfUUID, off.selfUUID);  // a new one every start

  manager.onHost = true;
  KOLMDiscovery on;
  EXPECT_EQ(on.Init(&manager), TSK_NOT_SUPPORTED);
  EXPECT_EQ(on.ObjectIsKOLM(U(kA)), TSK_NOT_SUPPORTED);
  // The enumeration returns a plain list and has no status to give, so a refused instance shows up
  // as an empty one.
  EXPECT_TRUE(on.EnumerateKOLMObjects(true).empty());
  // Exit has to cope with an instance whose Init was refused.
  on.Exit();
}

TEST_F(DiscoveryTest, RegisteringTheStoreCallbackPublishesEveryRootInOrder) {
  // kB goes in before kA so that the expected events tell file order from order by uuid value.
  Register({kB, kA});
  std::vector<Event> events;
  ASSERT_EQ(disco_.RegisterKOLMCB(&Record, &events), TSK_OK);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].status, TSK_SUBSCRIBED);
  EXPECT_FALSE(events[0].hasEntry);
  EXPECT_EQ(events[0].length, 0u);
  ExpectEntry(events[1], TSK_OK, U(kB), disco_.selfUUID, LODEXEntryKind_KOLM);
  ExpectEntry(events[2], TSK_OK, U(kA), disco_.selfUUID, LODEXEntryKind_KOLM);

  // A new root is announced as it is registered; a listed one again too.
  events.clear();
  ASSERT_EQ(disco_.RootMCSRegister(U(kC), false), TSK_OK);
  ASSERT_EQ(events.size(), 1u);
  ExpectEntry(events[0], TSK_OK, U(kC), disco_.selfUUID, LODEXEntryKind_KOLM);

  events.clear();
  ASSERT_EQ(disco_.UnregisterKOLMCB(&Record, &events), TSK_OK);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, TSK_CLOSED);
  EXPECT_FALSE(events[0].hasEntry);
  // kC is already listed, so this succeeds again. The count stays at one, the TSK_CLOSED event,
  // which shows that the callback is no longer called.
  ASSERT_EQ(disco_.RootMCSRegister(U(kC), false), TSK_OK);
  EXPECT_EQ(events.size(), 1u);

  // No file: only the subscription's start.
  std::vector<Event> none;
  KOLMDiscovery empty;
  KOLMParam params;
  params.dir = dir_ + "/missing";
  empty.InitLinux(params);
  ASSERT_EQ(empty.RegisterKOLMCB(&Record, &none), TSK_OK);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].status, TSK_SUBSCRIBED);
}

// What the facade answers for a file's text.
TEST_F(DiscoveryTest, QueriesFollowTheFile) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    TSK_ReturnStatus findRoot;
    const char* root;  // FindRootMCS's answer, null: zero
    std::vector<const char*> listed;
    const char* domainRoot;  // null: none
  };
  const std::string a(kA), b(kB), c(kC);
  const std::string two =
      "numDatastores=2\ndatastore.0.uuid=" + a + "\ndatastore.1.uuid=" + b + "\n";
  // The count promises indexes 0 to 2, but 2 is absent and 3 lies past the end. The load fails
  // after reading two roots, and kC is never listed although its uuid stands in the text.
  const std::string gap = "numDatastores=3\ndatastore.0.uuid=" + a + "\ndatastore.1.uuid=" + b +
                          "\ndatastore.3.uuid=" + c + "\n";
  const std::string domain =
      "numDatastores = 1 \n# note\n\ndomainroot=" + a + "\ndatastore.0.uuid=" + a + "\n";
  // Unlike the missing index, a line that is no pair leaves nothing enumerated, even though a
  // valid datastore.0 comes before it.
  const std::string bad = "numDatastores=2\ndatastore.0.uuid=" + a + "\ngarbage\n";
  const std::string count = "numDatastores=two\ndatastore.0.uuid=" + a + "\n";
  // A uuid that does not parse is no load failure. The root keeps its place as the zero uuid, and
  // FindRootMCS returns it with TSK_OK.
  const std::string malformed =
      "numDatastores=2\ndatastore.0.uuid=zz\ndatastore.1.uuid=" + b + "\n";
  const std::string decom = two + "datastore.0.decommissioned=1\n";
  // The rows hold c_str() pointers into the strings above, so those strings must stay alive and
  // unchanged for as long as the table is used.
  const std::vector<Case> cases = {
      {"no file", nullptr, TSK_NOT_FOUND, nullptr, {}, nullptr},
      {"empty file", "", TSK_NOT_FOUND, nullptr, {}, nullptr},
      {"two roots", two.c_str(), TSK_OK, kA, {kA, kB}, nullptr},
      {"index 2 missing", gap.c_str(), TSK_FAILURE, nullptr, {kA, kB}, nullptr},
      {"domain root, blanks and comments", domain.c_str(), TSK_OK, kA, {kA}, kA},
      {"line without '='", bad.c_str(), TSK_FAILURE, nullptr, {}, nullptr},
      {"count not a number", count.c_str(), TSK_FAILURE, nullptr, {}, nullptr},
      {"malformed uuid reads as zero",
       malformed.c_str(),
       TSK_OK,
       "00000000-0000-0000-0000-000000000000",
       {"00000000-0000-0000-0000-000000000000", kB},
       nullptr},
      {"first root decommissioned", decom.c_str(), TSK_OK, kB, {kB}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    unlink(path_.c_str());
    if (k.text != nullptr) {
      WriteFile(path_, k.text);
    }
    // Starts as a non-zero uuid, so the comparison below also proves that a failed lookup resets
    // the output to zero.
    ZARNUUID root = U(kC);
    EXPECT_EQ(disco_.FindRootMCS(&root), k.findRoot);
    EXPECT_EQ(root, k.root != nullptr ? U(k.root) : ZARNUUID{});
    std::vector<ZARNUUID> want;
    for (const char* r : k.listed) {
      want.push_back(U(r));
    }
    EXPECT_EQ(disco_.EnumerateKOLMObjects(true), want);
    EXPECT_EQ(disco_.EnumerateKOLMObjects(false), want);
    for (const char* r : {kA, kB, kC}) {
      SCOPED_TRACE(r);
      // Derived from the row: a TSK_FAILURE from FindRootMCS stands for a file that did not load.
      // An empty file counts as loaded, but it lists nothing.
      const bool loads = k.findRoot != TSK_FAILURE && k.text != nullptr;
      // Searches the raw text, so a decommissioned root counts as listed. In the last row kA is
      // listed but not enumerated: ownership queries still answer TSK_OK for it, while
      // EnumerateKOLMObjects and IsAvailable leave it out.
      const bool listed = loads && std::string(k.text).find(r) != std::string::npos;
      bool enumerated = false;
      for (const ZARNUUID& u : want) {
        enumerated |= u == U(r);
      }
      EXPECT_EQ(disco_.ObjectIsKOLM(U(r)), listed ? TSK_OK : TSK_NOT_FOUND);
      EXPECT_EQ(disco_.IsDecommissioned(U(r)), listed ? TSK_OK : TSK_NOT_FOUND);
      ZARNUUID owner;
      EXPECT_EQ(disco_.FindObjectOwner(U(r), &owner), listed ? TSK_OK : TSK_NOT_FOUND);
      EXPECT_EQ(owner, listed ? disco_.selfUUID : ZARNUUID{});
      std::string address;
      EXPECT_EQ(disco_.FindOwnerAddress(U(r), &address), listed ? TSK_OK : TSK_NOT_FOUND);
      EXPECT_EQ(address, listed ? "127.0.0.1" : "");
      // Starts true so that an unavailable root needs a real write of false. The status is TSK_OK
      // even for a root the file does not know; only the flag carries the answer.
      bool avail = true;
      EXPECT_EQ(disco_.IsAvailable(U(r), &avail), TSK_OK);
      // A file that fails to load still enumerates what it read, but answers
      // for none of it.
      EXPECT_EQ(avail, enumerated && loads);
      bool isRoot = true;
      EXPECT_EQ(disco_.IsDomainRoot(U(r), &isRoot), TSK_OK);
      EXPECT_EQ(isRoot, k.domainRoot != nullptr && U(k.domainRoot) == U(r));
    }
  }
  // An arbitrary starting value: the call reports TSK_OK and leaves the output as it was.
  int version = 17;
  EXPECT_EQ(disco_.GetZARNFormatVersion(&version), TSK_OK);
  EXPECT_EQ(version, 17);
  EXPECT_EQ(disco_.GetNodeHostname(U(kA)), "localhost");
}

// Registration and removal, step by step, with the file after each step.
TEST_F(DiscoveryTest, ChangesRewriteTheFile) {
  // The steps build on each other, each one working on the file the previous step left. Adding or
  // moving a row changes what all later rows must expect.
  struct Step {
    enum Op { REGISTER, REGISTER_DOMAIN, REMOVE } op;
    const char* root;
    TSK_ReturnStatus status;
    std::vector<const char*> listed;
    const char* domainRoot;
  };
  const std::vector<Step> steps = {
      {Step::REGISTER, kA, TSK_OK, {kA}, nullptr},
      {Step::REGISTER, kB, TSK_OK, {kA, kB}, nullptr},
      {Step::REGISTER, kA, TSK_OK, {kA, kB}, nullptr},  // no duplicate
      {Step::REGISTER_DOMAIN, kB, TSK_OK, {kA, kB}, kB},
      {Step::REGISTER, kC, TSK_OK, {kA, kB, kC}, kB},
      {Step::REMOVE, kB, TSK_OK, {kA, kC}, nullptr},  // the domain root goes with it
      {Step::REMOVE, kB, TSK_NOT_FOUND, {kA, kC}, nullptr},
      {Step::REMOVE, kA, TSK_OK, {kC}, nullptr},
      {Step::REMOVE, kC, TSK_OK, {}, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.root) + " op " + std::to_string(s.op));
    const std::string before = ReadFile(path_);
    // Zeroed because stat fails before the first step, when there is no file to describe.
    struct stat st0 = {};
    stat(path_.c_str(), &st0);
    TSK_ReturnStatus status;
    switch (s.op) {
      case Step::REGISTER:
        status = disco_.RootMCSRegister(U(s.root), false);
        break;
      case Step::REGISTER_DOMAIN:
        status = disco_.RootMCSRegister(U(s.root), true);
        break;
      // Covers REMOVE, and being the default it gives status a value on every path.
      default:
        status = disco_.RootMCSUnregisterLinux(U(s.root));
        break;
    }
    ASSERT_EQ(status, s.status);
    const std::string text = ReadFile(path_);
    if (status != TSK_OK) {
      // Untouched: same text, same file.
      struct stat st1 = {};
      stat(path_.c_str(), &st1);
      EXPECT_EQ(text, before);
      // A rewrite goes through a temp file and a rename, which would put a different inode under
      // this name even if the text were identical. Comparing text alone would miss that.
      EXPECT_EQ(st1.st_ino, st0.st_ino);
    }
    // The result is checked twice, through the loader and as raw text below, so that an error made
    // alike by the writer and the loader cannot hide.
    KOLMDatastoreConfig config;
    ASSERT_EQ(KOLMDiscovery::LoadDatastoreConfig(path_, &config), TSK_OK);
    std::vector<ZARNUUID> want;
    for (const char* r : s.listed) {
      want.push_back(U(r));
    }
    EXPECT_EQ(config.roots, want);
    EXPECT_EQ(config.domainRoot, s.domainRoot != nullptr ? U(s.domainRoot) : ZARNUUID{});
    // Removing the last root does not remove the file; it stays with numDatastores=0.
    EXPECT_NE(text.find("numDatastores=" + std::to_string(want.size()) + "\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("domainroot") != std::string::npos, s.domainRoot != nullptr) << text;
    for (size_t i = 0; i < want.size(); i++) {
      // Indexes are packed again after a removal. Once kB leaves the list kA, kB, kC, the root kC
      // moves from datastore.2 to datastore.1, so no index below the count is ever missing.
      EXPECT_NE(text.find("datastore." + std::to_string(i) + ".uuid=" + s.listed[i] + "\n"),
                std::string::npos)
          << text;
    }
  }
  EXPECT_FALSE(Exists(path_ + ".tmp"));
}

TEST_F(DiscoveryTest, FailuresAreReportedAndLeaveTheFile) {
  std::vector<Event> events;
  ASSERT_EQ(disco_.RegisterKOLMCB(&Record, &events), TSK_OK);
  events.clear();
  // No directory to write into: failure, nothing announced.
  KOLMDiscovery lost;
  KOLMParam params;
  params.dir = dir_ + "/missing";
  lost.InitLinux(params);
  std::vector<Event> lostEvents;
  ASSERT_EQ(lost.RegisterKOLMCB(&Record, &lostEvents), TSK_OK);
  lostEvents.clear();
  EXPECT_EQ(lost.RootMCSRegister(U(kA), false), TSK_FAILURE);
  EXPECT_TRUE(lostEvents.empty());
  EXPECT_EQ(lost.GenFileBackendConfigFile(U(kA), false, dir_ + "/missing"), TSK_FAILURE);

  // A file that does not load is never overwritten.
  const std::string bad = "numDatastores=1\nnot a pair\n";
  WriteFile(path_, bad);
  EXPECT_EQ(disco_.RootMCSRegister(U(kA), false), TSK_FAILURE);
  EXPECT_EQ(disco_.RootMCSDecommissionPublish(U(kA)), TSK_FAILURE);
  EXPECT_EQ(disco_.RootMCSDecommissionUnpublish(U(kA)), TSK_FAILURE);
  EXPECT_EQ(ReadFile(path_), bad);
  // Covers the three refused changes above: a change that fails must not be announced to
  // subscribers.
  EXPECT_TRUE(events.empty());
  // Subscribing reads the file to publish its roots, so a file that does not load makes the
  // registration itself fail.
  EXPECT_EQ(disco_.RegisterKOLMCB(&Record, &events), TSK_FAILURE);

  // The temp file's name taken by a directory: the write fails, the old file stays.
  unlink(path_.c_str());
  ASSERT_EQ(disco_.RootMCSRegister(U(kA), false), TSK_OK);
  const std::string good = ReadFile(path_);
  // A directory under this name cannot be opened for writing, which makes the write fail before
  // the rename is reached.
  ASSERT_EQ(mkdir((path_ + ".tmp").c_str(), 0755), 0);
  EXPECT_EQ(disco_.RootMCSRegister(U(kB), false), TSK_FAILURE);
  EXPECT_EQ(ReadFile(path_), good);
  rmdir((path_ + ".tmp").c_str());
}

// A deleted root stays listed, marked, until its data is gone.
TEST_F(DiscoveryTest, DecommissionKeepsTheRootUntilUnpublished) {
  Register({kA, kB});
  // kA is already listed, so this only makes it the domain root. The end of the test needs that to
  // show that the domainroot line goes away together with its root.
  ASSERT_EQ(disco_.RootMCSRegister(U(kA), true), TSK_OK);
  std::vector<Event> decom;
  ASSERT_EQ(disco_.RegisterKOLMDecomCB(&Record, &decom), TSK_OK);
  ASSERT_EQ(decom.size(), 1u);
  EXPECT_EQ(decom[0].status, TSK_SUBSCRIBED);
  decom.clear();

  // Marking an unlisted root is refused without a notification; the single event counted after the
  // next call proves it.
  EXPECT_EQ(disco_.RootMCSDecommissionPublish(U(kC)), TSK_NOT_FOUND);
  ASSERT_EQ(disco_.RootMCSDecommissionPublish(U(kA)), TSK_OK);
  ASSERT_EQ(decom.size(), 1u);
  ExpectEntry(decom[0], TSK_OK, U(kA), ZARNUUID{}, LODEXEntryKind_KOLMDecommissioned);

  // Still owned here, so the owner's controller deletes it ...
  ZARNUUID owner;
  EXPECT_EQ(disco_.FindObjectOwner(U(kA), &owner), TSK_OK);
  EXPECT_EQ(owner, disco_.selfUUID);
  EXPECT_EQ(disco_.ObjectIsKOLM(U(kA)), TSK_OK);
  EXPECT_EQ(disco_.IsDecommissioned(U(kA)), TSK_OK);
  // ... but never started or offered.
  EXPECT_EQ(disco_.EnumerateKOLMObjects(true), std::vector<ZARNUUID>{U(kB)});
  bool avail = true;
  EXPECT_EQ(disco_.IsAvailable(U(kA), &avail), TSK_OK);
  EXPECT_FALSE(avail);
  ZARNUUID root;
  EXPECT_EQ(disco_.FindRootMCS(&root), TSK_OK);
  EXPECT_EQ(root, U(kB));
  std::vector<Event> kolm;
  ASSERT_EQ(disco_.RegisterKOLMCB(&Record, &kolm), TSK_OK);
  // One event for the subscription and one for kB. The decommissioned kA is not published as a
  // live root.
  ASSERT_EQ(kolm.size(), 2u);
  EXPECT_EQ(kolm[1].entry.uuid, U(kB));

  // A daemon started meanwhile is told about the pending delete.
  KOLMDiscovery restarted;
  KOLMParam params;
  params.dir = dir_;
  restarted.InitLinux(params);
  std::vector<Event> again;
  ASSERT_EQ(restarted.RegisterKOLMDecomCB(&Record, &again), TSK_OK);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].status, TSK_SUBSCRIBED);
  ExpectEntry(again[1], TSK_OK, U(kA), ZARNUUID{}, LODEXEntryKind_KOLMDecommissioned);

  // The data gone: the root leaves the file, the domain root with it.
  decom.clear();
  ASSERT_EQ(disco_.RootMCSDecommissionUnpublish(U(kA)), TSK_OK);
  ASSERT_EQ(decom.size(), 1u);
  // The entry still names the root and its kind; TSK_NOT_FOUND as the status is what tells a
  // subscriber that the pending delete is over.
  ExpectEntry(decom[0], TSK_NOT_FOUND, U(kA), ZARNUUID{}, LODEXEntryKind_KOLMDecommissioned);
  EXPECT_EQ(disco_.IsDecommissioned(U(kA)), TSK_NOT_FOUND);
  EXPECT_EQ(disco_.FindObjectOwner(U(kA), &owner), TSK_NOT_FOUND);
  EXPECT_EQ(disco_.RootMCSDecommissionUnpublish(U(kA)), TSK_NOT_FOUND);
  const std::string text = ReadFile(path_);
  EXPECT_EQ(text.find("domainroot"), std::string::npos) << text;
  // kB moves from index 1 to index 0 here, the index that carried the mark, and must not inherit
  // it.
  EXPECT_EQ(text.find("decommissioned"), std::string::npos) << text;
  EXPECT_EQ(disco_.EnumerateKOLMObjects(true), std::vector<ZARNUUID>{U(kB)});

  ASSERT_EQ(disco_.UnregisterKOLMDecomCB(&Record, &decom), TSK_OK);
  // The unpublish event is still in the vector, so the closing one is looked up at the end.
  EXPECT_EQ(decom.back().status, TSK_CLOSED);
}

TEST_F(DiscoveryTest, GenFileBackendConfigFileWritesAnotherDirectory) {
  const std::string dump = dir_ + "/dump";
  // The target directory has to exist beforehand; FailuresAreReportedAndLeaveTheFile shows that a
  // missing one gives TSK_FAILURE.
  ASSERT_EQ(mkdir(dump.c_str(), 0755), 0);
  ASSERT_EQ(disco_.GenFileBackendConfigFile(U(kB), true, dump), TSK_OK);
  // The instance's own datastore.cfg must not appear as a side effect of writing elsewhere.
  EXPECT_FALSE(Exists(path_));
  KOLMDatastoreConfig config;
  ASSERT_EQ(KOLMDiscovery::LoadDatastoreConfig(dump + "/datastore.cfg", &config), TSK_OK);
  EXPECT_EQ(config.roots, std::vector<ZARNUUID>{U(kB)});
  EXPECT_EQ(config.domainRoot, U(kB));
}

// SIGKILL cannot be caught, so no destructor, exit handler or unlock code runs. The process ends
// as abruptly as in a real crash.
void KillSelf() { raise(SIGKILL); }

// A writer killed after writing the new text and before the rename leaves
// the old file whole, and its lock with it.
TEST_F(DiscoveryTest, KilledBetweenWriteAndRenameKeepsTheOldFile) {
  Register({kA, kB});
  const std::string before = ReadFile(path_);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so only the child's copy of the hook changes and the parent can go on
    // writing normally further down.
    KOLMDiscovery::SetWriteHookForTest(&KillSelf);
    disco_.RootMCSRegister(U(kC), true);
    // _exit keeps the child out of gtest's teardown, which would delete the directory the parent
    // is still checking. A normal exit also fails the WIFSIGNALED check, so a hook that never ran
    // is noticed.
    _exit(0);  // not reached when the hook ran
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wstatus));
  EXPECT_EQ(WTERMSIG(wstatus), SIGKILL);
  EXPECT_EQ(ReadFile(path_), before);
  // Proves that the child died late enough: the new text with kC was already in the temp file, and
  // only the rename was missing.
  EXPECT_NE(ReadFile(path_ + ".tmp").find(kC), std::string::npos);  // what was written
  EXPECT_EQ(disco_.EnumerateKOLMObjects(true), (std::vector<ZARNUUID>{U(kA), U(kB)}));
  // The next change takes the dead writer's lock and replaces the leftover.
  ASSERT_EQ(disco_.RootMCSRegister(U(kC), false), TSK_OK);
  EXPECT_EQ(disco_.EnumerateKOLMObjects(true), (std::vector<ZARNUUID>{U(kA), U(kB), U(kC)}));
  EXPECT_FALSE(Exists(path_ + ".tmp"));
}

// Processes registering at once lose none of each other's roots.
TEST_F(DiscoveryTest, ConcurrentWritersKeepEveryRoot) {
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; w++) {
    // Each child works on its own copy of disco_, so the writers can coordinate only through the
    // file system, as separate daemons would.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; i++) {
        ZARNUUID u;
        // The pair (w + 1, i + 1) is different for each registration, which gives 4 * 25 = 100
        // distinct roots. Adding one keeps both words away from zero.
        u.words[0] = static_cast<uint64_t>(w + 1);
        u.words[1] = static_cast<uint64_t>(i + 1);
        if (disco_.RootMCSRegister(u, false) != TSK_OK) {
          // A failed gtest check in the child would not reach the parent's results, so the failure
          // travels as the exit code.
          _exit(1);
        }
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  }
  const std::vector<ZARNUUID> listed = disco_.EnumerateKOLMObjects(true);
  // Registering reads the list, adds a root and writes it all back. If two writers did that on the
  // same old list, the later rename would drop the other's root and the count would fall below
  // 100.
  EXPECT_EQ(listed.size(), static_cast<size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; w++) {
    // Each writer's roots in its own order.
    uint64_t last = 0;
    for (const ZARNUUID& u : listed) {
      if (u.words[0] == static_cast<uint64_t>(w + 1)) {
        // Writers may interleave in any way, but one writer's second words must read 1, 2, 3 up to
        // 25. A gap means a lost root, a repeat means a duplicate.
        EXPECT_EQ(u.words[1], last + 1);
        last = u.words[1];
      }
    }
    EXPECT_EQ(last, static_cast<uint64_t>(kEach));
  }
}

TEST(DiscoveryFileTest, TextRoundTrips) {
  KOLMDatastoreConfig config;
  config.roots = {U(kC), U(kA), U(kB)};
  // In memory the mark is kept by uuid, in the text by index. kA is the second root, so it has to
  // come out as datastore.1.decommissioned=1.
  config.decommissioned = {U(kA)};
  config.domainRoot = U(kB);
  const std::string text = KOLMDiscovery::FormatDatastoreConfig(config);
  // The exact text pins the order too: the count, then the domain root, then each root with its
  // mark directly behind it.
  EXPECT_EQ(text, std::string("numDatastores=3\ndomainroot=") + kB + "\ndatastore.0.uuid=" + kC +
                      "\ndatastore.1.uuid=" + kA + "\ndatastore.1.decommissioned=1\n" +
                      "datastore.2.uuid=" + kB + "\n");
  KOLMDatastoreConfig back;
  ASSERT_EQ(KOLMDiscovery::ParseDatastoreConfig(text, &back), TSK_OK);
  EXPECT_EQ(back, config);
}

// The tool runs discovery when it serves its own stores.
TEST(DiscoveryProcessTest, ToolStartsDiscovery) {
  const std::string dir = TempDir();
  // Runs one command and takes input from /dev/null, so the tool cannot sit waiting for a
  // terminal.
  const std::string cmd = kTool + " -d '" + dir + "' --log '" + dir +
                          "/log' -c 'help -s' </dev/null >'" + dir + "/out' 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0) << ReadFile(dir + "/out");
  // The log file and the captured output are searched together, so the test does not depend on
  // which of the two a message goes to.
  const std::string log = ReadFile(dir + "/log") + ReadFile(dir + "/out");
  const size_t at = log.find("DISCO: selfUUID: ");
  ASSERT_NE(at, std::string::npos) << log;
  ZARNUUID self;
  // Parses in the middle of the log, so KOLMUUIDParse has to accept a uuid with other text behind
  // it.
  EXPECT_TRUE(KOLMUUIDParse(log.c_str() + at + strlen("DISCO: selfUUID: "), &self));
  EXPECT_FALSE(self.IsNone());
  // Shows that discovery was also shut down in order before the tool exited, not merely started.
  EXPECT_NE(log.find("MNGR: discovery: stopped"), std::string::npos) << log;
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
