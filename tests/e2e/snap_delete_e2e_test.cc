// Snapshot deletion through the built kolmd. The leak check: a snapshot that
// alone holds a file's old 4 MiB gives back exactly those 1024 blocks, the
// newest one (which shares everything with the live file) none, and once the
// file is overwritten and removed the store is back to its fresh free count
// with a clean offline check; a deleted volume gives its 1 MiB back. The
// crashes, each followed by a restart that finishes the deletion: kill -9 in
// the deletion of a snapshot holding 64 MiB (two rounds here; ten in the
// stress program), in that of the newest snapshot, right after a queued one
// ended, and the deletion's three crash points.
#include "tests/e2e/snap_delete_e2e.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/volume/snap_delete_engine.h"

namespace {

using namespace e2e;

class SnapDeleteE2ETest : public SnapDeleteKillRounds {};

TEST_F(SnapDeleteE2ETest, DeletedSnapshotsGiveBackExactlyTheirOwnBlocks) {
  // The fresh store's free count, once stopped.
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Stop());
  const uint64_t fresh = FreeCount();
  ASSERT_GT(fresh, 0u);

  ASSERT_NO_FATAL_FAILURE(Start());
  std::string vol;
  ASSERT_NO_FATAL_FAILURE(CreateVolume("leak", &vol));
  const std::string a = dir_.path() + "/in-a";
  const std::string b = dir_.path() + "/in-b";
  const std::string c = dir_.path() + "/in-c";
  WriteWholeFile(a, FileBytes(1, 0, 1024));
  WriteWholeFile(b, FileBytes(2, 0, 1024));
  WriteWholeFile(c, FileBytes(3, 0, 256));
  ASSERT_NO_FATAL_FAILURE(
      Run({"setvolume " + Aname(vol), "touch f", "write f -inputFile=" + a + " -q"}));
  uint64_t s1 = 0;
  uint64_t s2 = 0;
  ASSERT_NO_FATAL_FAILURE(Snapshot(vol, "s1", &s1));
  ASSERT_NO_FATAL_FAILURE(Run({"setvolume " + Aname(vol), "write f -inputFile=" + b + " -q"}));
  ASSERT_NO_FATAL_FAILURE(Snapshot(vol, "s2", &s2));
  ASSERT_EQ(s1, 1u);
  ASSERT_EQ(s2, 2u);

  // ~1 alone holds the first 4 MiB.
  std::string out;
  ASSERT_NO_FATAL_FAILURE(Run({"deletesnapshot " + Aname(vol, 1)}, &out));
  EXPECT_NE(out.find(vol + "~1 deleted successfully."), std::string::npos) << out;
  Summary s = WaitForSummary(vol, 1);
  ASSERT_TRUE(s.found) << Tail(kolmd_->Log());
  EXPECT_EQ(s.freed, 1024u);
  EXPECT_EQ(s.sharedPrev, 0u);
  EXPECT_EQ(s.sharedNext, 0u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(ListedSnapshots(vol), std::vector<uint64_t>{2});
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Fsck("after the deletion of ~1"));
  // The live file and ~2 hold the second 4 MiB.
  EXPECT_EQ(FreeCount(), fresh - 1024);

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Run({"setvolume " + Aname(vol), "read -expectedFile=" + b + " f",
                               "setvolume " + Aname(vol, 2), "read -expectedFile=" + b + " f"}));
  // The newest shares every block with the live file: nothing is freed.
  ASSERT_NO_FATAL_FAILURE(Run({"deletesnapshot " + Aname(vol, 2)}, &out));
  EXPECT_NE(out.find(vol + "~2 deleted successfully."), std::string::npos) << out;
  s = WaitForSummary(vol, 2);
  ASSERT_TRUE(s.found) << Tail(kolmd_->Log());
  EXPECT_EQ(s.freed, 0u);
  EXPECT_EQ(s.sharedPrev, 0u);
  EXPECT_EQ(s.sharedNext, 1024u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(ListedSnapshots(vol), std::vector<uint64_t>{});
  // The live file's blocks, no longer shared, go with its overwrite and removal.
  ASSERT_NO_FATAL_FAILURE(Run({"setvolume " + Aname(vol), "write f -inputFile=" + c + " -q",
                               "read -nbytes=1048576 -expectedFile=" + c + " f", "rm f"}));
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Fsck("after the removal of the file"));
  EXPECT_EQ(FreeCount(), fresh);
}

TEST_F(SnapDeleteE2ETest, DeletedVolumeGivesBackItsBlocks) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Stop());
  const uint64_t fresh = FreeCount();

  ASSERT_NO_FATAL_FAILURE(Start());
  std::string vol;
  ASSERT_NO_FATAL_FAILURE(CreateVolume("gone", &vol));
  const std::string in = dir_.path() + "/in";
  WriteWholeFile(in, FileBytes(7, 0, 256));
  ASSERT_NO_FATAL_FAILURE(
      Run({"setvolume " + Aname(vol), "touch f", "write f -inputFile=" + in + " -q"}));
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(FreeCount(), fresh - 256);

  ASSERT_NO_FATAL_FAILURE(Start());
  std::string out;
  ASSERT_NO_FATAL_FAILURE(Run({"deletevolume " + vol}, &out));
  EXPECT_NE(out.find("Volume " + vol + " deleted."), std::string::npos) << out;
  ASSERT_NO_FATAL_FAILURE(Run({"lsvol"}, &out));
  EXPECT_EQ(out.find(vol), std::string::npos) << out;
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Fsck("after the volume's deletion"));
  EXPECT_EQ(FreeCount(), fresh);
}

TEST_F(SnapDeleteE2ETest, KilledDeletionsResumeAndEndClean) { KillRounds(2, 20270101); }

// deletesnapshot also deletes the newest snapshot (a queued deletion may
// not): cut by kill -9 once its mark is in, it is taken up again at the
// restart and ends, and the live files, which shared every block with it,
// keep them.
TEST_F(SnapDeleteE2ETest, KilledDeletionOfTheNewestSnapshotResumes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string vol;
  ASSERT_NO_FATAL_FAILURE(CreateVolume("newest", &vol));
  ASSERT_EQ(WriteFiles(vol, kFiles, 1, true), TSK_OK);
  uint64_t n = 0;
  ASSERT_NO_FATAL_FAILURE(Snapshot(vol, "n", &n));
  EXPECT_EQ(QueueDeletion(vol, "n"), KOLMWrapErrno(EPERM));
  const size_t from = kolmd_->LogSize();
  std::unique_ptr<Child> tool;
  ASSERT_NO_FATAL_FAILURE(StartDeleteSnapshot(vol, n, &tool));
  ASSERT_TRUE(kolmd_->WaitForLine("Volume " + vol + " set deleted state: Success", from));
  // The mark commits right after that line; the 2048 extents take longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string before = kolmd_->Log();
  ASSERT_NO_FATAL_FAILURE(Kill());
  tool->Wait();
  const bool done = HasSummary(before, vol, n);
  if (done) {
    std::cout << "the deletion ended before the kill\n";
  }

  ASSERT_NO_FATAL_FAILURE(Start());
  if (!done) {
    const std::string restart = kolmd_->Log();
    EXPECT_NE(restart.find("Marking snapshot for delete " + vol + "~" + std::to_string(n) + "."),
              std::string::npos)
        << Tail(restart);
    const Summary s = WaitForSummary(vol, n);
    ASSERT_TRUE(s.found) << Tail(kolmd_->Log());
    EXPECT_EQ(s.freed, 0u);
    EXPECT_EQ(s.errors, 0u);
  }
  EXPECT_EQ(ListedSnapshots(vol), std::vector<uint64_t>{});
  EXPECT_EQ(CheckFiles(vol, 0, kFiles, 1), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Fsck("after the resumed deletion"));
}

// A queued deletion leaves its checkpoint behind until the log's next
// write-back: killed right after its summary line, the daemon starts again
// on a store whose checkpoint names a snapshot that is gone.
TEST_F(SnapDeleteE2ETest, KillRightAfterAQueuedDeletionEndedLeavesAStartableStore) {
  constexpr Files kSmall = {16, 64};
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string vol;
  ASSERT_NO_FATAL_FAILURE(CreateVolume("ended", &vol));
  ASSERT_EQ(WriteFiles(vol, kSmall, 1, true), TSK_OK);
  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_NO_FATAL_FAILURE(Snapshot(vol, "a", &a));
  ASSERT_EQ(WriteFiles(vol, kSmall, 2, false), TSK_OK);
  ASSERT_NO_FATAL_FAILURE(Snapshot(vol, "b", &b));
  ASSERT_EQ(QueueDeletion(vol, "a"), TSK_OK);
  const Summary s = WaitForSummary(vol, a);
  ASSERT_TRUE(s.found) << Tail(kolmd_->Log());
  EXPECT_EQ(s.freed, 16u * 64);
  ASSERT_NO_FATAL_FAILURE(Kill());

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(ListedSnapshots(vol), std::vector<uint64_t>{b});
  EXPECT_EQ(CheckFiles(vol, 0, kSmall, 2), std::vector<std::string>{});
  EXPECT_EQ(CheckFiles(vol, b, kSmall, 2), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Fsck("after the restart"));
}

}  // namespace
