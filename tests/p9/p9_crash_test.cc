// Processes that end abruptly in the middle of namespace changes. One ends
// at the snapshot mkdir's crash point, right after the snapshot was taken:
// after the restart the snapshot exists once (with the id it took) or not at
// all, and a mkdir of the same name again then fails or succeeds
// accordingly. Another ends right after a TUNLINKAT was answered: after the
// restart the same request (tag and client UUID) succeeds and changes
// nothing, until TCLAIMTAGS releases the tag.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_lock_table.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/storage/store_layout.h"
#include "tests/support/crash_child.h"

namespace {

constexpr const char* kChildEnv = "KOLM_P9_CRASH_CHILD";
constexpr uint16_t kUnlinkTag = 77;
constexpr uint32_t kMaxReplyBody = 65536 - 7;

class P9CrashTest : public ReopenFixture<FSTest> {
 protected:
  P9CrashTest() { useMgmtVolume_ = true; }

  void SetUp() override {
    if (crashchild::IsChild(kChildEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    FSTest::SetUp();
  }
  void TearDown() override {
    if (conn_ != nullptr) {
      OnFiber([&] { conn_->Exit(); });
      conn_.reset();
    }
    if (started_) {
      EXPECT_EQ(CloseExisting(), TSK_OK);
    }
    checkStore_ = false;  // the reopened store is checked by the test
    FSTest::TearDown();
  }

  uint32_t Run(P9CmdDescHolder& request) {
    uint32_t err = 0;
    OnFiber([&] {
      P9CmdDesc reply;
      conn_->ProcessCmd(request.get(), kMaxReplyBody, &reply);
      err = reply.type == RLERROR ? reply.body.rlerror.ecode : 0;
      P9Cmd_FreeBody(&reply);
    });
    return err;
  }

  // A connection of the client 0x5a... with fid 1 on the default volume's
  // root, and fid 1 moved to its snapshot directory unless `rootOnly`.
  void OpenSnapshotDir(bool rootOnly = false) {
    conn_ = std::make_unique<P9Conn>();
    ASSERT_EQ(Fiber([&] { return conn_->Init(server(), "crash-conn", 1, &locks_); }), TSK_OK);
    P9CmdDescHolder client(TSETCLIENTUUID, 9);
    std::memset(client->body.tsetclientuuid.clientUUID, 0x5a, P9_UUID_SIZE);
    ASSERT_EQ(Run(client), 0u);
    P9CmdDescHolder attach(TATTACH, 1);
    attach->body.tattach.fid = 1;
    attach->body.tattach.afid = 0xFFFFFFFF;
    std::strcpy(attach->body.tattach.aname, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0:default");
    ASSERT_EQ(Run(attach), 0u);
    if (rootOnly) {
      return;
    }
    P9CmdDescHolder walk(TWALKX, 2);
    walk->body.twalk->fid = 1;
    walk->body.twalk->newfid = 1;
    walk->body.twalk->nwname = 2;
    std::strcpy(walk->body.twalk->wnames[0], ".kolm");
    std::strcpy(walk->body.twalk->wnames[1], "snapshot");
    ASSERT_EQ(Run(walk), 0u);
  }

  uint32_t MkdirSnapshot(const char* name) {
    P9CmdDescHolder mkdir(TMKDIR, 3);
    mkdir->body.tmkdir.dfid = 1;
    std::strcpy(mkdir->body.tmkdir.name, name);
    mkdir->body.tmkdir.mode = 0x41ED;
    return Run(mkdir);
  }

  uint32_t Unlink(const char* name, uint16_t tag) {
    P9CmdDescHolder unlink(TUNLINKAT, tag);
    unlink->body.tunlinkat.dirfid = 1;
    std::strcpy(unlink->body.tunlinkat.name, name);
    return Run(unlink);
  }
  // A file made in the root through fid 1 (a clone of it, clunked).
  uint32_t CreateInRoot(const char* name, uint16_t tag) {
    P9CmdDescHolder walk(TWALKX, 2);
    walk->body.twalk->fid = 1;
    walk->body.twalk->newfid = 2;
    uint32_t err = Run(walk);
    if (err != 0) {
      return err;
    }
    P9CmdDescHolder create(TLCREATEX, tag);
    create->body.tlcreate.fid = 2;
    std::strcpy(create->body.tlcreate.name, name);
    create->body.tlcreate.mode = 0x81A4;
    err = Run(create);
    P9CmdDescHolder clunk(TCLUNK, 8);
    clunk->body.tclunk.fid = 2;
    Run(clunk);
    return err;
  }
  bool InRoot(const char* name) {
    P9CmdDescHolder walk(TWALKX, 2);
    walk->body.twalk->fid = 1;
    walk->body.twalk->newfid = 3;
    walk->body.twalk->nwname = 1;
    std::strcpy(walk->body.twalk->wnames[0], name);
    if (Run(walk) != 0) {
      return false;
    }
    P9CmdDescHolder clunk(TCLUNK, 8);
    clunk->body.tclunk.fid = 3;
    Run(clunk);
    return true;
  }

  P9LockTable locks_;
  std::unique_ptr<P9Conn> conn_;
};

// The children. "mkdir": the point armed, then the snapshot mkdir, which
// ends the process. "unlink": a tagged TUNLINKAT, and the process kills
// itself (SIGKILL) once the request is answered.
TEST_F(P9CrashTest, DISABLED_CrashChild) {
  std::string dir;
  ZARNUUID uuid;
  std::string mode;
  crashchild::Fields(kChildEnv) >> dir >> uuid >> mode;
  ASSERT_EQ(OpenExisting(dir, uuid), TSK_OK);
  if (mode == "unlink") {
    OpenSnapshotDir(true);
    ASSERT_EQ(CreateInRoot("g", 50), 0u);
    ASSERT_EQ(Unlink("g", kUnlinkTag), 0u);
    fprintf(stderr, "unlink answered\n");
    fflush(stderr);
    raise(SIGKILL);
  }
  OpenSnapshotDir();
  server()->SetCrashPoint(P9_CRASH_POINT_SNAPSHOT_MKDIR);
  MkdirSnapshot("crashed");
  fprintf(stderr, "no crash point was hit\n");
  _exit(1);
}

TEST_F(P9CrashTest, TheSnapshotExistsOnceOrNotAtAll) {
  KOLMVolumeConfig config;
  config.name = "vol1";
  ZARNUUID volume;
  ASSERT_EQ(Fiber([&] { return server()->GetVolLib()->Create(config, &volume); }), TSK_OK);
  const std::string storeDir = dir_.path();
  const ZARNUUID storeUUID = server()->GetUUID();
  Shutdown();

  const std::string log = dir_.File("child.log");
  ASSERT_EQ(RunTestChild("P9CrashTest.DISABLED_CrashChild",
                         crashchild::Env(kChildEnv, storeDir, storeUUID, "mkdir"), log),
            KOLMCrashPointExitStatus);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("hit crash point 17 "), std::string::npos)
      << text.str().substr(0, 4000);

  ASSERT_EQ(OpenExisting(storeDir, storeUUID), TSK_OK);
  int named = 0;
  uint64_t namedId = 0;
  for (const auto& [id, name] : server()->GetSnapNames(volume)) {
    if (name == "crashed") {
      named++;
      namedId = id;
    }
  }
  ASSERT_LE(named, 1);
  OpenSnapshotDir();
  if (named == 1) {
    EXPECT_EQ(namedId, 1u);
    EXPECT_EQ(server()->GetHighestSnapId(volume), 1u);
    EXPECT_EQ(MkdirSnapshot("crashed"), static_cast<uint32_t>(EEXIST));
  } else {
    EXPECT_EQ(MkdirSnapshot("crashed"), 0u);
    EXPECT_EQ(server()->GetHighestSnapId(volume), 1u);
  }
  const std::vector<std::string> findings = CheckStore();
  EXPECT_TRUE(findings.empty()) << JoinFindings(findings);
}

TEST_F(P9CrashTest, AnsweredUnlinkRepeatedAfterAKillChangesNothing) {
  KOLMVolumeConfig config;
  config.name = "vol1";
  ZARNUUID volume;
  ASSERT_EQ(Fiber([&] { return server()->GetVolLib()->Create(config, &volume); }), TSK_OK);
  const std::string storeDir = dir_.path();
  const ZARNUUID storeUUID = server()->GetUUID();
  Shutdown();

  const std::string log = dir_.File("child.log");
  ASSERT_EQ(RunTestChild("P9CrashTest.DISABLED_CrashChild",
                         crashchild::Env(kChildEnv, storeDir, storeUUID, "unlink"), log),
            -1);  // killed
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  ASSERT_NE(text.str().find("unlink answered"), std::string::npos) << text.str().substr(0, 4000);

  ASSERT_EQ(OpenExisting(storeDir, storeUUID), TSK_OK);
  OpenSnapshotDir(true);
  EXPECT_FALSE(InRoot("g"));
  ASSERT_EQ(CreateInRoot("g", 51), 0u);
  EXPECT_EQ(Unlink("g", kUnlinkTag), 0u);
  EXPECT_TRUE(InRoot("g"));
  // Released, the tag names a new request.
  P9CmdDescHolder claim(TCLAIMTAGS, 10);
  claim->body.tclaimtags->numtags = 1;
  claim->body.tclaimtags->tags[0] = kUnlinkTag;
  EXPECT_EQ(Run(claim), 0u);
  EXPECT_EQ(Unlink("g", kUnlinkTag), 0u);
  EXPECT_FALSE(InRoot("g"));
  const std::vector<std::string> findings = CheckStore();
  EXPECT_TRUE(findings.empty()) << JoinFindings(findings);
}

}  // namespace
