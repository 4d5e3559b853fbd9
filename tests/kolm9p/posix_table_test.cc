// The table of file-system calls on a kolmfs mount against a local ext4
// directory: every case answers as there, or as the table says the mount
// answers by design.
#include "tests/kolm9p/posix_table.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/kolm9p/kolmd_fixture.h"
#include "tests/kolm9p/posix_table_mount.h"
#include "tests/manager/process_runner.h"

namespace {

using kolm_test::PosixTable;
using kolm_test::RunPosixTable;

// Runs the same table twice, first in a local scratch directory and then in a new directory on the
// mount, and compares the result lines index by index. The local run supplies the expectations, so
// nothing is hard-coded except where a case has a non-empty onMount, which then replaces the ext4
// answer.
TEST(KolmfsPosixTable, MountAnswersAsExt4ExceptWhereNamed) {
  const std::string skip = kolm_test::KolmfsSkipReason();
  if (!skip.empty()) {
    GTEST_SKIP() << skip;
  }
  kolm_test::ScratchDir local;
  struct statfs fs;
  ASSERT_EQ(statfs(local.path().c_str(), &fs), 0);
  // Checked at run time because the expected lines come from this directory; on tmpfs, for
  // example, they would not be ext4's answers.
  if (fs.f_type != EXT4_SUPER_MAGIC) {
    GTEST_SKIP() << local.path() << " is not on ext4";
  }
  KOLM9PSuiteKolmd kolmd;
  kolmd.Start();
  // A fatal assertion in a helper returns only from that helper, so the test has to stop itself
  // here.
  ASSERT_FALSE(HasFatalFailure());
  kolm_test::KolmfsMount mount;
  std::string why;
  ASSERT_TRUE(mount.Mount(kolmd.port, kolmd.store, kolmd.dir->path() + "/mnt",
                          kolmd.dir->path() + "/kolmfs.log", &why))
      << why << "\n"
      << kolmd.daemon->Log();
  const std::string root = mount.volume() + "/posix-table";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << root;

  const std::vector<std::string> want = RunPosixTable(local.path());
  const std::vector<std::string> got = RunPosixTable(root);
  // Asserted before the loop, which uses one index for all three lists.
  ASSERT_EQ(want.size(), PosixTable().size());
  ASSERT_EQ(got.size(), PosixTable().size());
  for (size_t i = 0; i < got.size(); i++) {
    const kolm_test::PosixCase& c = PosixTable()[i];
    printf("%-24s ext4:  %s\n%-24s mount: %s\n", c.name, want[i].c_str(), "", got[i].c_str());
    if (c.onMount[0] != '\0') {
      EXPECT_EQ(got[i], c.onMount) << c.name << " (ext4: " << want[i] << ")";
    } else {
      EXPECT_EQ(got[i], want[i]) << c.name;
    }
  }
  std::string out;
  kolm_test::RunShell("rm -rf " + kolm_test::ShellQuote(root), &out);
  // With KOLM_TEST_FUSE_DIR set, Mount returns before recording a mount point, so Unmount gives
  // -1.
  EXPECT_EQ(mount.Unmount(), getenv("KOLM_TEST_FUSE_DIR") ? -1 : 0);
  kolmd.Stop();
}

}  // namespace
