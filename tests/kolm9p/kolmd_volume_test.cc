// The module's volumes against a kolmd started on a scratch directory: the
// add with its version, attach and global-id set-up, and the builders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kolm9p/builders.h"
#include "tests/kolm9p/kolm9p_fixture.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

namespace {

using kolm_test::Daemon;
using kolm_test::ReadWholeFile;
using kolm_test::ScratchDir;

class KOLM9PKolmdTest : public KOLM9PModuleTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    daemon_ = new Daemon(Daemon::ByScript{}, dir_->path(), dir_->path() + "/kolmd.log");
    ASSERT_TRUE(daemon_->WaitForLine("MNGR: module init done.")) << daemon_->Log();
    store_ = ReadWholeFile(dir_->path() + "/store-uuid");
    while (!store_.empty() && store_.back() == '\n') {
      store_.pop_back();
    }
    ASSERT_EQ(store_.size(), 36u);
    ASSERT_TRUE(daemon_->WaitUntilServed(store_)) << daemon_->Log();
    port_ = kolm_test::ProxyPort(daemon_->Log());
    ASSERT_NE(port_, 0) << daemon_->Log();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
    daemon_ = nullptr;
    dir_ = nullptr;
  }

  void TearDown() override {
    if (volume_ != nullptr) {
      KOLM9PVolumeRemove(volume_);
      volume_ = nullptr;
    }
    KOLM9PModuleTest::TearDown();
  }

  TSK_ReturnStatus Add(const std::string& locatorText, const char* label = "vol-k") {
    KOLM9PVolLocator locator;
    TSK_ReturnStatus status = KOLM9PParseVolLocator(locatorText.c_str(), &locator);
    if (status != TSK_OK) {
      return status;
    }
    return KOLM9PVolumeAdd("127.0.0.1", port_, label, locator, &volume_);
  }

  static ScratchDir* dir_;
  static Daemon* daemon_;
  static std::string store_;
  static uint16_t port_;
  KOLM9PVolume* volume_ = nullptr;
};

ScratchDir* KOLM9PKolmdTest::dir_ = nullptr;
Daemon* KOLM9PKolmdTest::daemon_ = nullptr;
std::string KOLM9PKolmdTest::store_;
uint16_t KOLM9PKolmdTest::port_ = 0;

TEST_F(KOLM9PKolmdTest, AddRunsVersionAttachAndGlobalIdSetUp) {
  ASSERT_EQ(Add(store_), TSK_OK);
  const char* lines[] = {
      "Sending tversion", "RVERSION: msize: 65536 version: '9P2000.X'",
      "Sending tattach",  "TREAD failed with ENXIO, OK (1).",
      "Setup globalId",   "label:vol-k is added",
  };
  for (const char* line : lines) {
    EXPECT_TRUE(KOLM9PLogCapture::Contains(line)) << line;
  }
  EXPECT_EQ(volume_->msize, 65536u);
  EXPECT_EQ(std::string(volume_->protocol), "9P2000.X");
  uint32_t fid = KOLM9P_NO_FID;
  KOLMGlobalId id;
  ASSERT_EQ(KOLM9PVolumeQidMapLookup(volume_, volume_->rootQidPath, &fid, &id), TSK_OK);
  EXPECT_EQ(fid, 0u);
  EXPECT_EQ(id, volume_->rootGlobalId);
  EXPECT_EQ(volume_->globalIdDirFid, 1u);

  // The root's global id leads back to the root through the directory.
  uint32_t newfid = KOLM9PVolumeFidAlloc(volume_);
  KOLM9PQid qid;
  KOLMGlobalId walked;
  ASSERT_EQ(KOLM9PVolumeSendWalk(volume_, volume_->globalIdDirFid, newfid,
                                 volume_->rootGlobalId.ToString().c_str(), &qid, &walked),
            TSK_OK);
  EXPECT_EQ(qid.path, volume_->rootQidPath);
  EXPECT_EQ(walked, volume_->rootGlobalId);
  KOLM9PVolumeClunkAndFree(volume_, newfid, true);

  P9ObjectAttr attr;
  ASSERT_EQ(KOLM9PVolumeSendGetAttr(volume_, 0, &attr, &qid), TSK_OK);
  EXPECT_EQ(qid.path, volume_->rootQidPath);
  EXPECT_EQ(attr.mode & 0xf000, 0x4000u);
  P9FSAttr stats;
  ASSERT_EQ(KOLM9PVolumeSendStatfs(volume_, 0, &stats), TSK_OK);
  EXPECT_NE(stats.bsize, 0u);
  EXPECT_EQ(KOLM9PVolumeSendWalk(volume_, 0, KOLM9PVolumeFidAlloc(volume_), "no-such-name", nullptr,
                                 nullptr),
            TSK_NOT_FOUND);
}

TEST_F(KOLM9PKolmdTest, TheSameLocatorOrLabelAgainIsRefused) {
  ASSERT_EQ(Add(store_), TSK_OK);
  uint64_t live = tsk_HeapLiveBytes(kolm9p.heapID);
  KOLM9PVolume* first = volume_;
  volume_ = nullptr;
  EXPECT_EQ(Add(store_, "vol-other"), TSK_EXISTS);
  EXPECT_EQ(Add(store_ + ":~5", "vol-k"), TSK_EXISTS);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("already exists"));
  EXPECT_EQ(volume_, nullptr);
  EXPECT_EQ(tsk_HeapLiveBytes(kolm9p.heapID), live);
  volume_ = first;
}

}  // namespace
