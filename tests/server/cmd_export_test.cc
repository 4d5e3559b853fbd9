// export: the archive written into the working directory with its line, and
// every refusal with its lines, leaving nothing behind; import: the archive
// applied to a clone with its line, and every refusal with its lines, the
// target unchanged and the archive kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kolm/server/cmd_util.h"
#include "kolm/volume/vol_lib.h"
#include "tests/server/cmd_fixture.h"
#include "tests/volume/fs_model_handle.h"

namespace {

// Takes the status as an argument because some cases learn it only from the run and then check
// that the printed line agrees with it.
std::string Failed(TSK_ReturnStatus status) {
  return std::string("Failed to export snapshot: ") + TSK_ReturnStatusToString(status) + "\n";
}

// Prepares a volume with two snapshots that differ, so that there is a parent and a child to
// export. The archive itself goes into the live volume, which is also the working directory.
class CmdExportTest : public CmdStoreTest {
 protected:
  void SetUp() override {
    CmdStoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one has to stop
    // by itself before it uses a server that may not be there.
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(Run("createvolume -n=v").status, TSK_OK);
    ASSERT_EQ(Run("setvolume -n=v").status, TSK_OK);
    // Read after setvolume, which is what makes v the current volume. The expected output lines
    // need its UUID, not its name.
    vol_ = server()->GetCurrentVolume().volume;
    // Snapshot 1 holds `keep` with "first". Snapshot 2 holds it with "second-version" and has the
    // new file `fresh`, so the difference covers both a changed and an added file.
    for (const char* line :
         {"touch keep", "write -inputStr=first keep", "snapshotvolume -n=s1",
          "write -inputStr=second-version keep", "touch fresh", "snapshotvolume -n=s2"}) {
      ASSERT_EQ(Run(line).status, TSK_OK) << line;
    }
  }
  // Whether the working directory holds `name`.
  bool Exists(const std::string& name) {
    // Any status other than TSK_OK counts as absent, so a lookup that fails for another reason
    // also reads as "not there".
    uint64_t id = 0;
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] {
      VolHandle vh = server()->CtxVH();
      st = KOLMCmdLookupName(vh, server()->GetWorkDir(), name, &id);
    });
    return st == TSK_OK;
  }
  // The line names the child snapshot, not the parent. It is always built with `vol_`, so it fits
  // only exports whose child is in v.
  std::string Green(uint64_t snap) const {
    char line[160];
    const KOLMCmdUUIDBytes u(vol_);
    snprintf(line, sizeof line,
             "Snapshot \033[32m" KOLM_CMD_UUID_FMT "~%lu\033[0m exported successfully.\n",
             KOLM_CMD_UUID_ARGS(u), static_cast<unsigned long>(snap));
    return line;
  }

  ZARNUUID vol_;
};

TEST_F(CmdExportTest, WritesTheArchiveAndPrintsTheChild) {
  const auto r = Run("export arch -parentVol=v -parentSnap=1 -childVol=v -childSnap=2");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  // The manager adds its status line after the command's own.
  EXPECT_EQ(r.output.substr(0, Green(2).size()), Green(2));
  EXPECT_TRUE(Exists("arch"));
  // The same name again: the create refuses it and the first archive stays.
  const auto again = Run("export arch -parentVol=v -parentSnap=1 -childVol=v -childSnap=2");
  EXPECT_EQ(again.status, TSK_EXISTS);
  EXPECT_EQ(again.output.substr(0, Failed(TSK_EXISTS).size()), Failed(TSK_EXISTS));
  EXPECT_TRUE(Exists("arch"));
}

TEST_F(CmdExportTest, RefusalsPrintTheirLinesAndLeaveNothing) {
  // TSK_OK as a status means here that the command must fail with a code the table does not fix.
  // The loop then takes the code from the result and looks for the matching line.
  struct Case {
    const char* line;
    TSK_ReturnStatus status;
    std::string output;  // its start
    const char* name;    // a name that must not exist afterwards
  } cases[] = {
      {"export", TSK_BAD_PARAM,
       "export takes the exo-clone filename as an argument.\n" + Failed(TSK_BAD_PARAM), "x"},
      {"export a b -parentVol=v -parentSnap=1 -childVol=v -childSnap=2", TSK_BAD_PARAM,
       "export takes the exo-clone filename as an argument.\n" + Failed(TSK_BAD_PARAM), "a"},
      {"export a/b -parentVol=v -parentSnap=1 -childVol=v -childSnap=2", TSK_BAD_PARAM,
       "Can only export to a file at current directory\n" + Failed(TSK_BAD_PARAM), "a"},
      {"export x -parentVol=v -parentSnap=1 -childVol=v -childSnap=2 -extra=1", TSK_BAD_PARAM,
       Failed(TSK_BAD_PARAM), "x"},
      {"export x -parentVol=v -parentSnap=1 -childVol=v -childSnap=77", TSK_OK, "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = Run(c.line);
    if (c.status != TSK_OK) {
      EXPECT_EQ(r.status, c.status) << r.output;
      EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
    } else {
      // A child that does not exist: the export fails after the create.
      EXPECT_NE(r.status, TSK_OK) << r.output;
      EXPECT_NE(r.output.find(Failed(r.status)), std::string::npos) << r.output;
    }
    // Means most for the row with snapshot 77, where the file had already been created and the
    // failed export has to remove it again.
    EXPECT_FALSE(Exists(c.name));
  }
  // A missing half of a trio fails with the option line.
  const auto r = Run("export x -parentVol=v -parentSnap=1");
  EXPECT_NE(r.status, TSK_OK);
  EXPECT_NE(r.output.find(Failed(r.status)), std::string::npos) << r.output;
  EXPECT_FALSE(Exists("x"));
}

// The name is empty when the command was refused before it accepted one, which leaves two spaces
// between "file" and "into".
std::string ImportFailed(const std::string& name, TSK_ReturnStatus status) {
  return "Failed to import file " + name + " into snapshot: " + TSK_ReturnStatusToString(status) +
         "\n";
}

// Adds to the export setup a finished archive and a clone of v to import it into.
class CmdImportTest : public CmdExportTest {
 protected:
  void SetUp() override {
    CmdExportTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    const auto r = Run("export arch -parentVol=v -parentSnap=1 -childVol=v -childSnap=2");
    ASSERT_EQ(r.status, TSK_OK) << r.output;
    // The clone starts from snapshot 1, the parent of the archive, so applying the difference can
    // lead to the content of snapshot 2. An ASSERT in the lambda leaves only the lambda, which
    // does no harm as the last step.
    OnFiber([&] { ASSERT_EQ(server()->GetVolLib()->Clone(vol_, 1, "c", &clone_), TSK_OK); });
  }
  // Reads a whole snapshot into a tree that can be compared. Snapshot 0 is the volume's live
  // state. If the open fails, the test is marked as failed and the tree stays empty.
  fsmodel::Tree DumpOf(const ZARNUUID& volume, uint64_t snap) {
    fsmodel::Tree tree;
    OnFiber([&] {
      VolHandle h;
      KOLMVolLocator locator;
      locator.volUUID = volume;
      locator.snapId = static_cast<int64_t>(snap);
      ASSERT_EQ(server()->GetVolLib()->Open(&locator, &h), TSK_OK);
      {
        // The target works through a pointer to the handle, so the inner block ends its life
        // before the handle is closed.
        fsmodel::HandleTarget t(&h);
        tree = t.Dump();
      }
      h.Close();
    });
    return tree;
  }
  std::string Imported(const std::string& name) const {
    char line[200];
    const KOLMCmdUUIDBytes u(clone_);
    snprintf(line, sizeof line,
             "Imported %s into Snapshot \033[32m" KOLM_CMD_UUID_FMT "~0\033[0m successfully.\n",
             name.c_str(), KOLM_CMD_UUID_ARGS(u));
    return line;
  }

  ZARNUUID clone_;
};

TEST_F(CmdImportTest, AppliesTheArchiveToTheTarget) {
  // Shows that the two differ beforehand. Without this, the equality after the import would also
  // hold for an import that did nothing.
  ASSERT_NE(DumpOf(clone_, 0), DumpOf(vol_, 2));
  const auto r = Run("import arch -Vol=c -Snap=0");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_EQ(r.output.substr(0, Imported("arch").size()), Imported("arch"));
  // The clone began as snapshot 1 and the archive holds the step from 1 to 2, so its live state
  // must now equal snapshot 2, with the new text in `keep` and with `fresh` present.
  EXPECT_EQ(DumpOf(clone_, 0), DumpOf(vol_, 2));
  EXPECT_TRUE(Exists("arch"));
}

TEST_F(CmdImportTest, RefusalsPrintTheirLinesAndChangeNothing) {
  // Taken once, before the first refusal, and compared after the last one. A change made by any
  // row would show, though not which row made it.
  const fsmodel::Tree before = DumpOf(clone_, 0);
  struct Case {
    const char* line;
    TSK_ReturnStatus status;
    std::string output;  // its start
  } cases[] = {
      {"import", TSK_BAD_PARAM,
       "import takes the exo-clone filename as an argument.\n" + ImportFailed("", TSK_BAD_PARAM)},
      {"import a b -Vol=c -Snap=0", TSK_BAD_PARAM,
       "import takes the exo-clone filename as an argument.\n" + ImportFailed("", TSK_BAD_PARAM)},
      {"import arch -Vol=c -Snap=0 -extra=1", TSK_BAD_PARAM, ImportFailed("arch", TSK_BAD_PARAM)},
      {"import missing -Vol=c -Snap=0", TSK_NOT_FOUND,
       "Invalid file 'missing'\n" + ImportFailed("missing", TSK_NOT_FOUND)},
      // Not an archive: refused by the check.
      {"import keep -Vol=c -Snap=0", TSK_BAD_PARAM, ImportFailed("keep", TSK_BAD_PARAM)},
      // A frozen snapshot is no import target.
      {"import arch -Vol=v -Snap=1", TSK_BAD_PARAM, ImportFailed("arch", TSK_BAD_PARAM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
  }
  EXPECT_EQ(DumpOf(clone_, 0), before);
  // Both files served as import sources above, one of them without being an archive, and neither
  // may be used up by a refusal.
  EXPECT_TRUE(Exists("arch"));
  EXPECT_TRUE(Exists("keep"));
}

}  // namespace
