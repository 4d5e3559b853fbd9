// The working-volume and volume commands where the golden scripts cannot
// look: the next-snapshot-id file, the climb of verify-vol-is-empty through
// nested command lines, the alias order of lsuuid, the option trio of the
// export commands, a back-end configuration too long, and two scripts at once
// on one server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_util.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/server/cmd_fixture.h"

namespace {

class CmdVolumeTest : public CmdStoreTest {
 protected:
  // A volume made by the command, the working one after pwd.
  ZARNUUID WorkingVolume(const std::string& name) {
    EXPECT_EQ(Run("createvolume -n=" + name).status, TSK_OK);
    EXPECT_EQ(Run("setvolume -n=" + name).status, TSK_OK);
    return server()->GetCurrentVolume().volume;
  }
  // The first `n` bytes of the live volume's object.
  std::string ReadObject(const ZARNUUID& volume, uint64_t objId, size_t n) {
    std::string data(n, '\xee');
    OnFiber([&] {
      KOLMVolLocator locator;
      locator.volUUID = volume;
      VolHandle h;
      ASSERT_EQ(server()->GetVolLib()->Open(&locator, &h), TSK_OK);
      KOLMFileIOInfo io;
      io.length = n;
      io.buffer = data.data();
      uint64_t got = 0;
      ASSERT_EQ(h.Read(objId, &io, &got, false, false, false), TSK_OK);
      data.resize(got);
    });
    return data;
  }
};

TEST_F(CmdVolumeTest, SnapshotWritesTheNextIdAs64BytesAndStaysOnTheLiveVolume) {
  const ZARNUUID v = WorkingVolume("v");
  ASSERT_EQ(Run("snapshotvolume -n=s1").status, TSK_OK);
  std::string expected(64, '\0');
  expected[0] = '2';
  EXPECT_EQ(ReadObject(v, 6, 64), expected);
  EXPECT_EQ(server()->GetCurrentVolume().snapId, 0u);
  ASSERT_EQ(Run("snapshotvolume -n=s2").status, TSK_OK);
  expected[0] = '3';
  EXPECT_EQ(ReadObject(v, 6, 64), expected);
  // A named volume other than the working one is the one snapshotted.
  ASSERT_EQ(Run("createvolume -n=w").status, TSK_OK);
  ZARNUUID w;
  OnFiber([&] { ASSERT_EQ(KOLMVolume::FindVolume(server(), "w", &w), TSK_OK); });
  ASSERT_EQ(Run("snapshotvolume " + KOLMUUIDToString(w) + " -n=ws").status, TSK_OK);
  expected[0] = '2';
  EXPECT_EQ(ReadObject(w, 6, 64), expected);
  expected[0] = '3';
  EXPECT_EQ(ReadObject(v, 6, 64), expected);
  EXPECT_EQ(server()->GetCurrentVolume().volume, v);
}

TEST_F(CmdVolumeTest, DeletedSnapshotsAreGoneAndTheLiveVolumeStays) {
  const ZARNUUID v = WorkingVolume("v");
  ASSERT_EQ(Run("snapshotvolume -n=s1").status, TSK_OK);
  ASSERT_EQ(Run("snapshotvolume -n=s2").status, TSK_OK);
  const std::string root = KOLMUUIDToString(server()->GetUUID());
  const std::string vol = KOLMUUIDToString(v);
  EXPECT_EQ(Run("deletesnapshot " + root + ":" + vol).status, TSK_NO_PERMISSION);
  EXPECT_EQ(Run("deletesnapshot " + root + ":" + vol + "~0").status, TSK_NO_PERMISSION);
  EXPECT_EQ(Run("deletesnapshot -v=v -s=s1").status, TSK_OK);
  // Its record and name went; it does not open any more.
  EXPECT_EQ(Run("setsnapshot -n=s1").status, TSK_NOT_FOUND);
  EXPECT_NE(Run("setvolume " + root + ":" + vol + "~1").status, TSK_OK);
  EXPECT_EQ(Run("deletesnapshot " + root + ":" + vol + "~1").status, TSK_NOT_FOUND);
  EXPECT_EQ(Run("deletesnapshot " + root + ":" + vol + "~9").status, TSK_NOT_FOUND);
  // The newest goes too.
  EXPECT_EQ(Run("deletesnapshot " + root + ":" + vol + "~2").status, TSK_OK);
  EXPECT_EQ(Run("setsnapshot -n=s2").status, TSK_NOT_FOUND);
  // After a restart the deleted snapshots are not pending anywhere.
  Reboot();
  EXPECT_TRUE(server()->GetSnapDeleteTasks(v).empty());
  // The start made the volume the working one again.
  EXPECT_EQ(server()->GetCurrentVolume().volume, v);
  EXPECT_EQ(Run("setsnapshot -n=s1").status, TSK_NOT_FOUND);
  EXPECT_EQ(Run("setsnapshot -n=s2").status, TSK_NOT_FOUND);
  // Ids only grow.
  ASSERT_EQ(Run("snapshotvolume -n=s3").status, TSK_OK);
  EXPECT_EQ(Run("setvolume " + root + ":" + vol + "~3").status, TSK_OK);
}

// deletesnapshot marks before it deletes: a deletion cut short after the
// mark (here: the mark alone, as a kill would leave it) is found marked at
// the next start and deleted then, and the snapshot opens no more.
TEST_F(CmdVolumeTest, ASnapshotMarkedForDeletionIsQueuedAgainAfterARestart) {
  const ZARNUUID v = WorkingVolume("v");
  ASSERT_EQ(Run("snapshotvolume -n=s1").status, TSK_OK);
  ASSERT_EQ(Run("snapshotvolume -n=s2").status, TSK_OK);
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    status = server()->GetVolLib()->MarkSnapshotForDelete(v, 1, ZARNUUID{}, false, 0xffff);
  });
  ASSERT_EQ(status, TSK_OK);
  LogCapture log;
  Reboot(true);
  // Queued at the start and deleted in the background.
  const std::string done = "SNAPDEL: " + std::string(server()->GetName()) + ": " +
                           KOLMUUIDToString(v) + "~1: took ";
  for (int i = 0; i < 6000 && !LogCapture::Contains(done); i++) {
    usleep(10000);
  }
  EXPECT_TRUE(LogCapture::Contains(done));
  EXPECT_TRUE(LogCapture::Contains("blksFreed=0 "));
  const std::string aname = KOLMUUIDToString(server()->GetUUID()) + ":" + KOLMUUIDToString(v);
  EXPECT_NE(Run("setvolume " + aname + "~1").status, TSK_OK);
  EXPECT_EQ(Run("setvolume " + aname + "~2").status, TSK_OK);
}

TEST_F(CmdVolumeTest, VerifyVolIsEmptyClimbsToTheRootAndListsIt) {
  const ZARNUUID v = WorkingVolume("v");
  EXPECT_EQ(Run("verify-vol-is-empty").status, TSK_OK);
  OnFiber([&] {
    VolHandle h = server()->CtxVH();
    uint64_t a = 0, b = 0, inode = 0;
    ASSERT_EQ(h.CreateDir(2, "a", 0, 0, 0755, ZARNUUID{}, false, 0xffff, &a, &inode), TSK_OK);
    ASSERT_EQ(h.CreateDir(a, "b", 0, 0, 0755, ZARNUUID{}, false, 0xffff, &b, &inode), TSK_OK);
  });
  ASSERT_EQ(Run("cd a").output.rfind("/a/\n", 0), 0u);
  ASSERT_EQ(Run("cd b").output.rfind("/a/b/\n", 0), 0u);
  const auto r = RunOnServer("verify-vol-is-empty");
  EXPECT_EQ(r.status, TSK_EXISTS);
  // The climb's paths, then the listing (whatever ls prints).
  EXPECT_EQ(r.output.rfind("ERROR: volume is not empty, the content of root is:\n/a/\n/\n", 0), 0u)
      << r.output;
  EXPECT_GT(r.output.size(),
            strlen("ERROR: volume is not empty, the content of root is:\n/a/\n/\n"));
  EXPECT_EQ(server()->GetWorkDir(), 2u);
  EXPECT_EQ(server()->GetWorkPath(), std::vector<std::string>{"/"});
  EXPECT_EQ(server()->GetCurrentVolume().volume, v);
}

TEST_F(CmdVolumeTest, AliasesAreNumberedInTurnAndListedByText) {
  for (int i = 0; i < 11; i++) {
    ASSERT_EQ(Run("createvolume -n=v" + std::to_string(i)).status, TSK_OK);
  }
  const auto r = RunOnServer("lsuuid");
  ASSERT_EQ(r.status, TSK_OK);
  // vol0 is the management volume, vol1 to vol11 the new ones.
  const size_t v10 = r.output.find("\nvol10 => ");
  const size_t v2 = r.output.find("\nvol2 => ");
  ASSERT_NE(v10, std::string::npos);
  ASSERT_NE(v2, std::string::npos);
  EXPECT_LT(v10, v2);
  EXPECT_NE(r.output.find("\nvol11 => "), std::string::npos);
  EXPECT_EQ(r.output.find("\nvol12 => "), std::string::npos);
  // An alias names its volume in the commands.
  ZARNUUID v3;
  OnFiber([&] { ASSERT_EQ(KOLMVolume::FindVolume(server(), "v3", &v3), TSK_OK); });
  EXPECT_NE(r.output.find("vol4 => " + KOLMUUIDToString(v3) + "\n"), std::string::npos);
  EXPECT_EQ(Run("deletevolume vol4").status, TSK_OK);
  EXPECT_EQ(RunOnServer("lsuuid").output.find("vol4 => "), std::string::npos);
}

TEST_F(CmdVolumeTest, BackendConfigurationOf512CharactersIsRefused) {
  const std::string c510(510, 'c');
  // 511 characters pass the length check (and fail in the back end's own
  // check), 512 do not, also when the verify flag makes them so.
  EXPECT_NE(Run("createvolume -n=a -b=nosuch -c=" + c510 + "c").status, TSK_LIMIT_EXCEEDED);
  const auto r = Run("createvolume -n=a -c=" + c510 + "cc");
  EXPECT_EQ(r.status, TSK_LIMIT_EXCEEDED);
  EXPECT_EQ(r.output.find("KOLMTOOL"), std::string::npos);  // the log only
  EXPECT_EQ(Run("createvolume -n=a -c=" + c510 + " -v=x").status, TSK_LIMIT_EXCEEDED);
}

TEST_F(CmdVolumeTest, VolSnapOptionsNameAVolumeSnapshot) {
  const ZARNUUID v = WorkingVolume("v");
  const std::string root = KOLMUUIDToString(server()->GetUUID());
  const std::string vol = KOLMUUIDToString(v);
  struct Case {
    std::string line;
    std::string prefix;
    TSK_ReturnStatus status;
    ZARNUUID volume;
    uint64_t snapId;
    std::string output;
  };
  const Case cases[] = {
      {"export f -parentVol=v -parentSnap=0", "parent", TSK_OK, v, 0, ""},
      {"export f -parentVolSnap=" + root + ":" + vol + "~3 -parentVol=x", "parent", TSK_OK, v, 3,
       ""},
      {"export f -parentVolSnap=" + root + ":default", "parent", TSK_OK, ZARNUUID{}, 0, ""},
      {"import f -Vol=v -Snap=7", "", TSK_OK, v, 7, ""},
      {"export f -parentVol=v", "parent", TSK_BAD_PARAM, ZARNUUID{}, 0x7fffffffffffffffull,
       "Either -parentVolSnap (vol~snap) or both -parentVol (volume) and -parentSnap (snapshot) "
       "need to be set.\n"},
      {"export f -parentVol=nosuch -parentSnap=1", "parent", TSK_NOT_FOUND, ZARNUUID{}, 1,
       "Couldn't find volume 'nosuch': Not found\n"},
      {"export f -childVolSnap=bad", "child", TSK_BAD_PARAM, ZARNUUID{}, 0x7fffffffffffffffull,
       "Failed to parse vol~snap: 'bad': Invalid parameter\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    KOLMArgs args;
    ASSERT_EQ(KOLMPrepareArgs(c.line, &args), TSK_OK);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    KOLMSnapshotCacheKey key;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = KOLMGetOptVolSnap(server(), &args, out, c.prefix, &key); });
    fclose(out);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(std::string(text, size), c.output);
    free(text);
    if (status == TSK_OK || c.status == TSK_NOT_FOUND) {
      EXPECT_EQ(key.volume, c.volume);
    }
    EXPECT_EQ(key.snapId, c.snapId);
    // All three options are consumed; the file name stays.
    std::vector<uint64_t> left(args.unconsumed.begin(), args.unconsumed.end());
    EXPECT_EQ(left, std::vector<uint64_t>{1});
  }
}

// Two scripts at once: one moves between two volumes, one works in the
// working directory; each command runs whole, so every pwd shows the volume
// its script set just before, and every cd of the other finds its directory.
TEST_F(CmdVolumeTest, TwoScriptsAtOnceEachGetTheirOwnResults) {
  const ZARNUUID a = WorkingVolume("a");
  ASSERT_EQ(Run("createvolume -n=b").status, TSK_OK);
  ZARNUUID b;
  OnFiber([&] { ASSERT_EQ(KOLMVolume::FindVolume(server(), "b", &b), TSK_OK); });
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  // Runs a line into a stream of its own: the status and the output.
  auto run = [&](const std::string& line, std::string* output) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    const TSK_ReturnStatus status = manager_->HandleCmd(line, false, out);
    fclose(out);
    if (output != nullptr) {
      output->assign(text, size);
    }
    free(text);
    return status;
  };
  auto mover = [&] {
    for (int i = 0; i < 50; i++) {
      for (const auto& [name, volume] : {std::pair{"a", a}, std::pair{"b", b}}) {
        std::string output;
        if (run(std::string("setvolume -n=") + name, nullptr) != TSK_OK ||
            run("pwd", &output) != TSK_OK ||
            output.find(KOLMUUIDToString(volume) + "~0") == std::string::npos) {
          failures++;
        }
      }
    }
    done++;
  };
  auto worker = [&] {
    const char* lines[] = {"cd .", "cd ..", "getquota", "lsvol -s"};
    for (int i = 0; i < 200; i++) {
      std::string output;
      if (run(lines[i % 4], &output) != TSK_OK ||
          output.find("Server command status: 0x0 -- ") == std::string::npos) {
        failures++;
      }
    }
    done++;
  };
  KOLMFiber* f1 = KOLMFiber_CreateOn(1, mover, "cmd-mover");
  KOLMFiber* f2 = KOLMFiber_CreateOn(2, worker, "cmd-worker");
  f1->Join();
  f2->Join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server()->GetCurrentVolume().volume, b);
  EXPECT_EQ(server()->GetWorkDir(), 2u);
  EXPECT_EQ(server()->GetWorkPath(), std::vector<std::string>{"/"});
}

}  // namespace
