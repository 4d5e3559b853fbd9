// Real programs in the default volume of a kolmfs mount: copies, archives,
// a git clone, a database, fio's verified writes and stress-ng, each as it
// works on a local disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/kolm9p/kolmd_fixture.h"
#include "tests/kolm9p/posix_table_mount.h"
#include "tests/manager/process_runner.h"

namespace {

using kolm_test::RunShell;
using kolm_test::ShellQuote;

// Gives each test its own kolmd, its own kolmfs mount and a work directory named after the test.
// googletest calls TearDown even when SetUp skips or fails half way, so TearDown has to cope with
// a daemon that was never started.
class KolmfsProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = kolm_test::KolmfsSkipReason();
    if (!skip.empty()) {
      GTEST_SKIP() << skip;
    }
    kolmd_.Start();
    // A fatal failure inside Start() returns from Start() alone, not from SetUp. Without this
    // check the mount would be tried against a daemon that did not come up.
    ASSERT_FALSE(HasFatalFailure());
    std::string why;
    ASSERT_TRUE(mount_.Mount(kolmd_.port, kolmd_.store, kolmd_.dir->path() + "/mnt",
                             kolmd_.dir->path() + "/kolmfs.log", &why))
        << why << "\n"
        << kolmd_.daemon->Log();
    vol_ = mount_.volume();
    work_ = vol_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    local_ = local_dir_.path();
    std::string out;
    // The directory is removed before it is made, so files left by a run that was cut short cannot
    // end up in the trees compared below. Both paths are quoted because the command goes through a
    // shell.
    ASSERT_EQ(RunShell("rm -rf " + ShellQuote(work_) + " && mkdir -p " + ShellQuote(work_), &out),
              0)
        << out;
  }
  void TearDown() override {
    // With no daemon, SetUp skipped or failed before there was a mount, and work_ may still be
    // empty, so there is nothing to remove or unmount.
    if (kolmd_.daemon == nullptr) {
      return;
    }
    std::string out;
    // The work directory is deleted through the mount, so this has to come before the unmount. Its
    // exit code is not checked; the unmount below is what can fail the test.
    RunShell("rm -rf " + ShellQuote(work_), &out);
    // With KOLM_TEST_FUSE_DIR set the tests run in a directory that is not a kolmfs mount, so
    // there is nothing to unmount.
    if (getenv("KOLM_TEST_FUSE_DIR") == nullptr) {
      std::string unmount;
      int fusermountRc = 0;
      EXPECT_EQ(mount_.Unmount(&unmount, &fusermountRc), 0)
          << "fusermount3 -u: " << fusermountRc << " " << unmount << "\n"
          << kolm_test::ReadWholeFile(kolmd_.dir->path() + "/kolmfs.log");
    }
    // The daemon goes last: the unmount still needs its server, and the failure message reads
    // kolmfs.log from the daemon's scratch directory.
    kolmd_.Stop();
  }

  // Runs `script` under bash -eu with $W (this test's directory on the
  // mount), $L (a local scratch directory) and $SRC (the source tree) set;
  // its exit code, its output in `out`.
  int Bash(const std::string& script, std::string* out) {
    // Two more variables reach the script: $TOOL, the path of kolmtool, and $SOCK, the daemon's
    // socket. Each value is quoted for the outer shell, so a path with spaces stays one
    // assignment.
    const std::string env = "W=" + ShellQuote(work_) + " L=" + ShellQuote(local_) +
                            " SRC=" + ShellQuote(KOLM_SOURCE_DIR) +
                            " TOOL=" + ShellQuote(kolm_test::ToolPath()) +
                            " SOCK=" + ShellQuote(kolmd_.daemon->socket());
    // With -e and pipefail the first failing command, even inside a pipe, ends the script with a
    // non-zero code, so a plain `test` line works as an assertion. The empty stdin keeps a program
    // from waiting for input.
    return RunShell("env " + env + " bash -euo pipefail -c " + ShellQuote(script) + " </dev/null",
                    out);
  }

  KOLM9PSuiteKolmd kolmd_;
  kolm_test::KolmfsMount mount_;
  kolm_test::ScratchDir local_dir_;
  std::string vol_;
  std::string work_;
  std::string local_;
};

// The name, size, mode and modification time of every file under a tree
// (no size for directories: each file system counts its own).
const char* const kStatList =
    "stat_list() { (cd \"$1\" && { find . -type d -print0 | xargs -0 stat -c '%n dir %a %Y';\n"
    "  find . ! -type d -print0 | xargs -0 stat -c '%n %s %a %Y'; } | sort); }\n";

// diff -r compares names and contents but not modes or times, so the two stat lists are compared
// as well. The lists hold whole seconds (%Y), so a lost fraction of a second goes unnoticed. The
// final count guards against two empty lists that would match.
TEST_F(KolmfsProgramsTest, CopyOfTheSourceTreeKeepsDataModesAndTimes) {
  std::string out;
  const std::string script = std::string(kStatList) +
                             "cp -a \"$SRC/kolm\" \"$W/kolm\"\n"
                             "diff -r \"$SRC/kolm\" \"$W/kolm\"\n"
                             "stat_list \"$SRC/kolm\" > \"$L/src.list\"\n"
                             "stat_list \"$W/kolm\" > \"$L/copy.list\"\n"
                             "diff \"$L/src.list\" \"$L/copy.list\"\n"
                             "test $(wc -l < \"$L/src.list\") -gt 100\n";
  EXPECT_EQ(Bash(script, &out), 0) << out;
}

// The local copy is chowned to 65534 first, so that cp -a run as that user can keep the owner it
// finds. setpriv drops the groups and inheritable capabilities too, so access rests on plain file
// modes. The chown steps need a privileged caller.
TEST_F(KolmfsProgramsTest, CopyAsAnUnprivilegedUser) {
  std::string out;
  // The user reaches the mount and the local copy through the scratch
  // directories (made 0700).
  ASSERT_EQ(chmod(kolmd_.dir->path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(local_.c_str(), 0755), 0);
  // It copies a tree it may read into a directory it owns.
  const std::string script = std::string(kStatList) +
                             "cp -a \"$SRC/kolm\" \"$L/kolm\"\n"
                             "chown -R 65534:65534 \"$L/kolm\"\n"
                             "mkdir \"$W/user\" && chown 65534:65534 \"$W/user\"\n"
                             "as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "
                             "--inh-caps=-all \"$@\"; }\n"
                             "as_user cp -a \"$L/kolm\" \"$W/user/kolm\"\n"
                             "as_user diff -r \"$L/kolm\" \"$W/user/kolm\"\n"
                             "stat_list \"$L/kolm\" > \"$L/src.list\"\n"
                             "stat_list \"$W/user/kolm\" > \"$L/copy.list\"\n"
                             "diff \"$L/src.list\" \"$L/copy.list\"\n";
  EXPECT_EQ(Bash(script, &out), 0) << out;
}

// Data written on one side must be visible on the other at once: kolmtool writes and the mount
// reads, then the reverse. The closing rm also shows that the mount can delete a file which
// kolmtool created.
TEST_F(KolmfsProgramsTest, KolmtoolAndTheMountReadEachOthersFiles) {
  if (getenv("KOLM_TEST_FUSE_DIR") != nullptr) {
    GTEST_SKIP() << "the directory is no kolmfs mount";
  }
  std::string out;
  // kolmtool's store commands name files from the default volume's root.
  const std::string vol = ShellQuote(vol_);
  // Both -c commands run in one kolmtool call, in order, so the file exists before it is written.
  // Names given to kolmtool are relative to the volume root, while the shell reaches the same
  // files under $V.
  const std::string script =
      "V=" + vol +
      "\n"
      "\"$TOOL\" -s \"$SOCK\" -c 'touch from-tool' -c 'write -inputStr=written-by-kolmtool "
      "from-tool'\n"
      "test \"$(cat \"$V/from-tool\")\" = written-by-kolmtool\n"
      "printf written-on-the-mount > \"$V/from-mount\"\n"
      "\"$TOOL\" -s \"$SOCK\" -c 'read -expectedStr=written-on-the-mount from-mount'\n"
      "rm \"$V/from-tool\" \"$V/from-mount\"\n";
  EXPECT_EQ(Bash(script, &out), 0) << out;
}

// The third tar call is the check: -d compares the archive with the extracted files and exits
// non-zero on a difference, which ends the script.
TEST_F(KolmfsProgramsTest, TarExtractsATreeThatCompares) {
  std::string out;
  const std::string script =
      "tar -C \"$SRC\" -cf \"$L/tree.tar\" kolm tests/kolm9p scripts\n"
      "tar -C \"$W\" -xf \"$L/tree.tar\"\n"
      "tar -C \"$W\" -df \"$L/tree.tar\"\n";
  EXPECT_EQ(Bash(script, &out), 0) << out;
}

TEST_F(KolmfsProgramsTest, GitCloneIsWholeAndClean) {
  if (!kolm_test::HaveProgram("git")) {
    GTEST_SKIP() << "no git";
  }
  std::string out;
  // A source tree that is no git checkout prints no-checkout and exits 0, so the test passes
  // without a clone. Otherwise --no-hardlinks makes git copy the object files, fsck checks the
  // objects, and an empty status shows that the work tree matches the index.
  const std::string script =
      "git -C \"$SRC\" rev-parse --git-dir >/dev/null 2>&1 || { echo no-checkout; exit 0; }\n"
      "git clone -q --no-hardlinks \"$SRC\" \"$W/clone\"\n"
      "git -C \"$W/clone\" fsck --full\n"
      "test -z \"$(git -C \"$W/clone\" status --porcelain)\"\n"
      "git -C \"$W/clone\" log --oneline -1\n";
  EXPECT_EQ(Bash(script, &out), 0) << out;
}

// The row number n goes on counting through the rolled-back transaction. Transaction 51 therefore
// holds ids 50 * 100 + 1 = 5001 to 5100, the range that must be empty afterwards. Each check opens
// the database in a new sqlite3 process, so it sees what reached the files.
TEST_F(KolmfsProgramsTest, SqliteTransactionsInBothJournalModes) {
  if (!kolm_test::HaveProgram("sqlite3")) {
    GTEST_SKIP() << "no sqlite3";
  }
  std::string out;
  // 101 transactions of 100 rows, the 51st rolled back: 10,000 rows.
  const std::string script =
      "for mode in delete wal; do\n"
      "  db=\"$W/$mode.db\"\n"
      "  { echo \"PRAGMA journal_mode=$mode;\"\n"
      "    echo 'CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);'\n"
      "    n=0\n"
      "    for tx in $(seq 1 101); do\n"
      "      echo 'BEGIN;'\n"
      "      for r in $(seq 1 100); do n=$((n + 1)); echo \"INSERT INTO t VALUES($n, "
      "'row-$n-$tx');\"; done\n"
      "      if [ $tx = 51 ]; then echo 'ROLLBACK;'; else echo 'COMMIT;'; fi\n"
      "    done; } > \"$L/$mode.sql\"\n"
      "  sqlite3 -bail \"$db\" < \"$L/$mode.sql\" > \"$L/$mode.out\"\n"
      "  test \"$(sqlite3 \"$db\" 'PRAGMA journal_mode;')\" = $mode\n"
      "  test \"$(sqlite3 \"$db\" 'SELECT count(*) FROM t;')\" = 10000\n"
      "  test \"$(sqlite3 \"$db\" 'SELECT count(*) FROM t WHERE id BETWEEN 5001 AND 5100;')\" = 0\n"
      "  test \"$(sqlite3 \"$db\" 'PRAGMA integrity_check;')\" = ok\n"
      "done\n";
  EXPECT_EQ(Bash(script, &out), 0) << out;
}

TEST_F(KolmfsProgramsTest, FioVerifiedSequentialAndRandomWrites) {
  if (!kolm_test::HaveProgram("fio")) {
    GTEST_SKIP() << "no fio";
  }
  std::string out;
  // Each of the four jobs writes 4 MB in 16 KB blocks, 256 blocks, with a crc32c in each, then
  // reads them back; the first mismatch is fatal. The files are removed between the two patterns,
  // so the second starts on new files.
  const std::string script =
      "for rw in write randwrite; do\n"
      "  fio --name=verify-$rw --directory=\"$W\" --rw=$rw --bs=16k --size=4m --numjobs=4 "
      "--ioengine=psync --verify=crc32c --verify_state_save=0 --do_verify=1 --verify_fatal=1 "
      "--group_reporting "
      "--output-format=terse > \"$L/$rw.out\"\n"
      "  rm -f \"$W\"/verify-$rw.*\n"
      "done\n";
  EXPECT_EQ(Bash(script, &out), 0) << out;
}

TEST_F(KolmfsProgramsTest, StressNgFileSystemStressorsVerify) {
  if (!kolm_test::HaveProgram("stress-ng")) {
    GTEST_SKIP() << "no stress-ng";
  }
  std::string out;
  // Two workers per stressor run side by side for ten seconds. --mmap-file makes the mmap stressor
  // map files instead of anonymous memory, and --verify turns wrong data into a failing exit code.
  const std::string script =
      "cd \"$W\"\n"
      "stress-ng --temp-path \"$W\" --hdd 2 --hdd-bytes 4m --seek 2 --seek-size 4m --mmap 2 "
      "--mmap-bytes 4m --mmap-file --readahead 2 --readahead-bytes 4m --dir 2 --dentry 2 "
      "--rename 2 --symlink 2 --utime 2 --chmod 2 --verify -t 10s --metrics-brief 2>&1\n";
  EXPECT_EQ(Bash(script, &out), 0) << out;
}

}  // namespace
