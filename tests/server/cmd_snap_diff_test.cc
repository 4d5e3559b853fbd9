// The snapshot-difference commands: readsnapdiff prints the differ's page as
// it is, its arguments and their refusals, pages of every read size followed
// to the end; snapdiff prints each differing tree entry once with its key and
// records, nothing for a snapshot against itself or past every object, and
// leaves both snapshots' locks free on every path, a failing session
// included; enable-diff-file sets the manager's switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/cmd_util.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/volume/snap_differ.h"
#include "kolm/volume/vol_lib.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/server/cmd_fixture.h"
#include "tests/server/snap_diff_pages.h"

namespace {

using snapdiffpages::ParsePage;

constexpr const char* kInvalidFormat =
    "Invalid diff format, must be: snapId1^snapId2^startObjid or "
    "snapId1^snapId2^startObjid^extraInfoType^hash.\n";

class CmdSnapDiffTest : public CmdStoreTest {
 protected:
  void SetUp() override {
    CmdStoreTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(Run("createvolume -n=v").status, TSK_OK);
    ASSERT_EQ(Run("setvolume -n=v").status, TSK_OK);
    vol_ = server()->GetCurrentVolume().volume;
    // s1: keep, gone and the directory d; s2: keep rewritten, gone removed,
    // fresh and d/inner made.
    for (const char* line :
         {"touch keep", "write -inputStr=first keep", "touch gone", "mkdir d",
          "snapshotvolume -n=s1", "write -inputStr=second-version keep", "rm gone", "touch fresh",
          "write -inputStr=new fresh", "cd d", "touch inner", "cd ..", "snapshotvolume -n=s2"}) {
      ASSERT_EQ(Run(line).status, TSK_OK) << line;
    }
  }

  uint64_t ObjId(uint64_t snapId, uint64_t dir, const std::string& name) {
    uint64_t id = 0;
    OnFiber([&] {
      VolHandle h = Open(snapId);
      ASSERT_TRUE(h.IsOpen());
      ASSERT_EQ(KOLMCmdLookupName(h, dir, name, &id), TSK_OK) << name;
    });
    return id;
  }
  // REQUIRES: on a fiber.
  VolHandle Open(uint64_t snapId) {
    KOLMVolLocator locator;
    locator.volUUID = vol_;
    locator.snapId = static_cast<int64_t>(snapId);
    VolHandle h;
    EXPECT_EQ(server()->GetVolLib()->Open(&locator, &h), TSK_OK) << snapId;
    return h;
  }
  std::string DifferPage(uint64_t id1, uint64_t id2, uint64_t readSize) {
    std::string page;
    OnFiber([&] {
      KOLMSnapDiffCtx ctx;
      ctx.snapId1 = id1;
      ctx.snapId2 = id2;
      const VolHandle vh = server()->CtxVH();
      KOLMSnapshotDiffer differ(server(), vh, readSize);
      ASSERT_EQ(differ.ReadSnapDiff(ctx), TSK_OK);
      page = differ.page();
    });
    return page;
  }
  // Each snapshot's lock can be taken exclusive: nobody holds it (a hold
  // left behind would hang here).
  void ExpectLocksFree(const std::vector<uint64_t>& snaps) {
    for (uint64_t id : snaps) {
      OnFiber([&] {
        VolHandle h = Open(id);
        ASSERT_TRUE(h.IsOpen());
        h.WriteLock();
        h.WriteUnlock();
      });
    }
  }
  std::string SnapDiffLine(uint64_t id1, uint64_t id2, const std::string& extra = "") {
    return "snapdiff -snap1Vol=v -snap1Snap=" + std::to_string(id1) +
           " -snap2Vol=v -snap2Snap=" + std::to_string(id2) + extra;
  }

  ZARNUUID vol_;
};

TEST_F(CmdSnapDiffTest, ReadSnapDiffPrintsTheDiffersPageAsItIs) {
  const std::string page = DifferPage(1, 2, 16384);
  const snapdiffpages::Page p = ParsePage(page);
  ASSERT_TRUE(p.wholeLines);
  EXPECT_EQ(p.trailer, snapdiffpages::kEof);
  ASSERT_GE(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0], "-513\t0\tDIR_C\t.kolm/");
  // Each changed name has its line, the removed one with a negative depth.
  for (const char* path : {"\tfresh", "\td/inner", "\tkeep", "\tgone"}) {
    bool found = false;
    for (const std::string& l : p.entries) {
      found = found || (l.size() > strlen(path) &&
                        l.compare(l.size() - strlen(path), strlen(path), path) == 0);
    }
    EXPECT_TRUE(found) << path << "\n" << page;
  }
  for (const char* line :
       {"readsnapdiff 1^2^0", "readsnapdiff 1^2^0^0^0", "readsnapdiff 1^2^0 -readSize=16k"}) {
    SCOPED_TRACE(line);
    const auto r = RunOnServer(line);
    EXPECT_EQ(r.status, TSK_OK);
    EXPECT_EQ(r.output, page + "\n");
  }
  // Resumed after the last object: only the trailer.
  const auto r = RunOnServer("readsnapdiff 1^2^1000000");
  EXPECT_EQ(r.status, TSK_OK);
  EXPECT_EQ(r.output, std::string(snapdiffpages::kEof) + "\n\n");
}

TEST_F(CmdSnapDiffTest, ReadSnapDiffRefusesWhatItCannotRead) {
  ASSERT_EQ(Run("snapshotvolume -n=s3").status, TSK_OK);
  OnFiber([&] {
    ASSERT_EQ(server()->GetVolLib()->MarkSnapshotForDelete(vol_, 3, ZARNUUID{}, false, 0xffff),
              TSK_OK);
  });
  struct Case {
    std::string args;
    TSK_ReturnStatus status;  // TSK_OK: any failure
    std::string output;
  } cases[] = {
      {"1^2^0^5", TSK_BAD_PARAM, kInvalidFormat},
      {"1^2", TSK_BAD_PARAM, kInvalidFormat},
      {"2^1^0", TSK_BAD_PARAM, kInvalidFormat},
      {"1^1^0", TSK_BAD_PARAM, kInvalidFormat},
      {"s1^s2^0", TSK_BAD_PARAM, kInvalidFormat},
      {"1^2^0^7^0", TSK_BAD_PARAM, kInvalidFormat},
      {"", TSK_BAD_PARAM, kInvalidFormat},
      {"1^2^0 extra", TSK_BAD_PARAM, "Extra arguments found.\n"},
      {"1^2^0 -readSize=lots", TSK_BAD_PARAM, "Extra arguments found.\n"},
      {"1^2^0 -readSize=100", TSK_BUFFER_TOO_SMALL,
       "Read size 100 is below the smallest of 512 bytes.\n"},
      {"1^2^0 -readSize=2m", TSK_BAD_PARAM,
       "Read size 2097152 is above the largest of 1048576 bytes.\n"},
      {"1^9^0", TSK_OK, "Error reading snap diff.\n"},
      {"1^3^0", TSK_NO_SNAPSHOT, "Error reading snap diff.\n"},
      {"1^9223372036854775807^0", TSK_BAD_PARAM, kInvalidFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = RunOnServer("readsnapdiff " + c.args);
    if (c.status == TSK_OK) {
      EXPECT_NE(r.status, TSK_OK);
    } else {
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(r.output, c.output);
  }
}

TEST_F(CmdSnapDiffTest, PagesOfEveryReadSizeHoldWholeLinesAndTogetherTheWholeDifference) {
  // Some 80 KiB of lines: 300 new names of 250 bytes.
  ASSERT_EQ(Run("snapshotvolume -n=s3").status, TSK_OK);
  OnFiber([&] {
    VolHandle h = server()->CtxVH();
    for (int i = 0; i < 300; i++) {
      std::string name = std::to_string(i) + "-";
      name += std::string(250 - name.size(), static_cast<char>('a' + i % 26));
      uint64_t id = 0;
      uint64_t inode = 0;
      ASSERT_EQ(h.CreateFile(2, name.c_str(), 0, 0, 0644, ZARNUUID{}, false, 0xffff, &id, &inode),
                TSK_OK);
    }
  });
  ASSERT_EQ(Run("snapshotvolume -n=s4").status, TSK_OK);
  const snapdiffpages::Page whole = ParsePage(DifferPage(3, 4, 1 << 20));
  ASSERT_EQ(whole.trailer, snapdiffpages::kEof);
  ASSERT_EQ(whole.entries.size(), 2u + 300u);

  struct Case {
    std::string option;
    uint64_t readSize;
  } cases[] = {
      {"-readSize=512", 512}, {"-readSize=4k", 4096}, {"", 16384}, {"-readSize=64k", 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readSize);
    std::vector<std::string> lines;
    std::string name = "3^4^0";
    size_t pages = 0;
    for (;; pages++) {
      ASSERT_LT(pages, 1000u) << "no end";
      const auto r = RunOnServer("readsnapdiff " + name + " " + c.option);
      ASSERT_EQ(r.status, TSK_OK) << name << ": " << r.output;
      ASSERT_GE(r.output.size(), 1u);
      ASSERT_EQ(r.output.back(), '\n');
      const std::string page = r.output.substr(0, r.output.size() - 1);
      const snapdiffpages::Page p = ParsePage(page);
      ASSERT_TRUE(p.wholeLines) << page;
      EXPECT_LE(page.size(), c.readSize) << name;
      lines.insert(lines.end(), p.entries.begin(), p.entries.end());
      if (p.trailer == snapdiffpages::kEof) {
        break;
      }
      ASSERT_EQ(p.trailer, snapdiffpages::kEob) << page;
      ASSERT_FALSE(p.resume.empty()) << page;
      name = "3^4^" + p.resume;
    }
    EXPECT_EQ(lines, whole.entries);
    // Lines of some 265 bytes: one a page at 512 bytes, two pages at 64 KiB.
    if (c.readSize == 512) {
      EXPECT_EQ(pages + 1, 300u);
    }
    if (c.readSize == 65536) {
      EXPECT_EQ(pages + 1, 2u);
    }
  }
}

TEST_F(CmdSnapDiffTest, SnapDiffPrintsEachDifferingEntryWithItsKeyAndRecords) {
  const uint64_t keep = ObjId(1, 2, "keep");
  const uint64_t gone = ObjId(1, 2, "gone");
  const uint64_t fresh = ObjId(2, 2, "fresh");
  const auto r = RunOnServer(SnapDiffLine(1, 2));
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  auto statKey = [](uint64_t id) { return "Key:(" + std::to_string(id) + ",KEY_STAT,0)\n"; };
  EXPECT_NE(r.output.find("Insertion Case\n" + statKey(fresh) + "Record:"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Deletion Case\n" + statKey(gone) + "Record:"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Update Case\n" + statKey(keep) + "Old Record:"), std::string::npos)
      << r.output;

  // Every line belongs to one entry's block, and each key comes once.
  std::istringstream in(r.output);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  std::map<std::string, int> keys;
  size_t entries = 0;
  for (size_t i = 0; i < lines.size(); entries++) {
    const std::string& head = lines[i];
    const size_t size = head == "Update Case" ? 4 : 3;
    ASSERT_TRUE(head == "Insertion Case" || head == "Deletion Case" || head == "Update Case")
        << i << ": " << head;
    ASSERT_LE(i + size, lines.size());
    ASSERT_EQ(lines[i + 1].rfind("Key:(", 0), 0u) << lines[i + 1];
    keys[lines[i + 1]]++;
    if (size == 4) {
      EXPECT_EQ(lines[i + 2].rfind("Old Record:", 0), 0u);
      EXPECT_EQ(lines[i + 3].rfind("New Record:", 0), 0u);
    } else {
      EXPECT_EQ(lines[i + 2].rfind("Record:", 0), 0u);
    }
    i += size;
  }
  EXPECT_GE(entries, 6u);
  for (const auto& [key, count] : keys) {
    EXPECT_EQ(count, 1) << key;
  }

  // The attach-name form of the trio names the same snapshots.
  const std::string aname = KOLMUUIDToString(server()->GetUUID()) + ":" + KOLMUUIDToString(vol_);
  const auto byAname =
      RunOnServer("snapdiff -snap1VolSnap=" + aname + "~1 -snap2VolSnap=" + aname + "~2");
  EXPECT_EQ(byAname.status, TSK_OK);
  EXPECT_EQ(byAname.output, r.output);
  // The other way round, insertions and deletions trade places.
  const auto back = RunOnServer(SnapDiffLine(2, 1));
  EXPECT_EQ(back.status, TSK_OK);
  EXPECT_NE(back.output.find("Deletion Case\n" + statKey(fresh)), std::string::npos);
  EXPECT_NE(back.output.find("Insertion Case\n" + statKey(gone)), std::string::npos);
  ExpectLocksFree({0, 1, 2});
}

TEST_F(CmdSnapDiffTest, SnapDiffEdgesAndRefusalsLeaveTheLocksFree) {
  ASSERT_EQ(Run("snapshotvolume -n=s3").status, TSK_OK);
  OnFiber([&] {
    ASSERT_EQ(server()->GetVolLib()->MarkSnapshotForDelete(vol_, 3, ZARNUUID{}, false, 0xffff),
              TSK_OK);
  });
  struct Case {
    std::string line;
    TSK_ReturnStatus status;
    std::string output;  // "*": any
  } cases[] = {
      {SnapDiffLine(1, 1), TSK_OK, ""},
      {SnapDiffLine(2, 2), TSK_OK, ""},
      {SnapDiffLine(0, 0), TSK_OK, ""},
      {SnapDiffLine(1, 2, " -startObjId=1000000"), TSK_OK, ""},
      {"snapdiff", TSK_BAD_PARAM,
       "Either -snap1VolSnap (vol~snap) or both -snap1Vol (volume) and -snap1Snap (snapshot) "
       "need to be set.\n"},
      {"snapdiff -snap1Vol=v -snap1Snap=1", TSK_BAD_PARAM,
       "Either -snap2VolSnap (vol~snap) or both -snap2Vol (volume) and -snap2Snap (snapshot) "
       "need to be set.\n"},
      {SnapDiffLine(1, 3), TSK_NO_SNAPSHOT, "*"},
      {SnapDiffLine(3, 1), TSK_NO_SNAPSHOT, "*"},
      {SnapDiffLine(1, 9), TSK_NOT_FOUND, "*"},
      {SnapDiffLine(1, 18446744073709551615ull), TSK_BAD_PARAM,
       "The second snapshot id 18446744073709551615 is out of range.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = RunOnServer(c.line);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (c.output != "*") {
      EXPECT_EQ(r.output, c.output);
    }
    ExpectLocksFree({0, 1, 2});
  }

  // A session that fails as it ends: the entries printed, its status
  // returned, both locks free. The failure is armed inside the second
  // snapshot's open, for the first session to end after that open's own.
  OnFiber([&] {
    VolHandle keep1 = Open(1);
    VolHandle keep2 = Open(2);
    KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
    std::atomic<bool> armed{false};
    server()->GetVolLib()->SetTestHook([&](VolLib::HookPoint point, const ZARNUUID&,
                                           uint64_t snapId) {
      if (point == VolLib::HookPoint::kCatalogueSession && snapId == 2 && !armed.exchange(true)) {
        fi->Arm(LOGICAL_TXN_COMMIT, FAULT_INJECTION_TRANSIENT, TSK_IO_ERROR, 1);
        fi->SetEnabled(true);
      }
    });
    TSK_ReturnStatus status = TSK_OK;
    {
      FILE* out = fopen("/dev/null", "w");
      status = server()->HandleCmd(out, SnapDiffLine(1, 2));
      fclose(out);
    }
    server()->GetVolLib()->SetTestHook(nullptr);
    fi->SetEnabled(false);
    fi->ClearAll();
    EXPECT_TRUE(armed.load());
    EXPECT_EQ(status, TSK_IO_ERROR);
  });
  ExpectLocksFree({0, 1, 2});
}

TEST_F(CmdSnapDiffTest, EnableDiffFileSetsTheManagersSwitch) {
  EXPECT_FALSE(manager_->diffFileEnabled.load());
  EXPECT_FALSE(manager_->DiffFileEnabled());
  for (int i = 0; i < 2; i++) {
    const auto r = RunOnServer("enable-diff-file");
    EXPECT_EQ(r.status, TSK_OK);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(manager_->diffFileEnabled.load());
  }
  // Arguments are not checked.
  EXPECT_EQ(RunOnServer("enable-diff-file whatever -x=1").status, TSK_OK);
  EXPECT_TRUE(KOLMGetProcessContext()->DiffFileEnabled());
}

}  // namespace
