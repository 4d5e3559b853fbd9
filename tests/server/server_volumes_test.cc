// The server's volume registry and current-volume handle: Exit keeps the
// registry while a volume is open, CtxVH follows the current volume, and the
// domain-root step names the current volume as the file-service root.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kolm/fs/domain_config.h"
#include "kolm/server/server.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

class ServerVolumesTest : public FSTest {
 protected:
  void SetUp() override {
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    server()->SetMgmtVolUUID(volume_);
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = KOLMMgmtVol::CreateDefaultSynDir(server()); });
    ASSERT_EQ(status, TSK_OK);
  }
  void TearDown() override {
    KOLMDomainConfig::SetFileServiceRootVol(ZARNUUID{});
    FSTest::TearDown();
  }

  ZARNUUID NewVolume(const std::string& name) {
    KOLMVolumeConfig config;
    config.name = name;
    ZARNUUID volume;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = server()->GetVolLib()->Create(config, &volume); });
    EXPECT_EQ(status, TSK_OK);
    return volume;
  }
  VolHandle CtxVH() {
    VolHandle handle;
    OnFiber([&] { handle = server()->CtxVH(); });
    return handle;
  }
  void Close(VolHandle* handle) {
    OnFiber([&] { handle->Close(); });
  }
};

TEST_F(ServerVolumesTest, ExitKeepsTheRegistryWhileAVolumeIsOpen) {
  VolLib* lib = server()->GetVolLib();
  ASSERT_NE(lib, nullptr);  // made by Init
  const ZARNUUID a = NewVolume("a");
  server()->SetCurrentVolume(a, 0);
  VolHandle held = CtxVH();
  ASSERT_TRUE(held.IsOpen());
  // Exit closes the store: nothing is left to check at the end.
  checkStore_ = false;
  OnFiber([&] { server()->Exit(); });
  // The server's own handle went with Exit; the one held elsewhere keeps
  // the registry.
  EXPECT_EQ(server()->GetVolLib(), lib);
  EXPECT_EQ(lib->VolumeRefCount(a), 1);
  Close(&held);
  EXPECT_EQ(lib->VolumeRefCount(a), 0);
  EXPECT_EQ(lib->Teardown(), TSK_OK);
}

TEST_F(ServerVolumesTest, TheCurrentVolumeHandleFollowsTheCurrentVolume) {
  EXPECT_FALSE(CtxVH().IsOpen());  // no current volume
  VolLib* lib = server()->GetVolLib();
  const ZARNUUID a = NewVolume("a");
  const ZARNUUID b = NewVolume("b");

  server()->SetCurrentVolume(a, 0);
  VolHandle first = CtxVH();
  ASSERT_TRUE(first.IsOpen());
  EXPECT_EQ(first.Volume(), a);
  EXPECT_EQ(first.SnapID(), 0u);
  VolHandle second = CtxVH();
  EXPECT_EQ(second.GetSnapDesc(), first.GetSnapDesc());
  EXPECT_EQ(lib->SnapshotRefCount(a, 0), 3);  // the server's and two copies
  Close(&first);
  Close(&second);
  EXPECT_EQ(lib->VolumeRefCount(a), 1);

  server()->SetCurrentVolume(b, 0);
  VolHandle third = CtxVH();
  EXPECT_EQ(third.Volume(), b);
  EXPECT_EQ(lib->VolumeRefCount(a), 0);
  EXPECT_EQ(lib->VolumeRefCount(b), 2);
  Close(&third);

  // A current volume that cannot be opened gives a closed handle.
  ZARNUUID unknown;
  unknown.words[1] = 0x99;
  server()->SetCurrentVolume(unknown, 0);
  EXPECT_FALSE(CtxVH().IsOpen());
  EXPECT_EQ(lib->NumOpenVolumes(), 0u);  // b's handle went with the change
}

TEST_F(ServerVolumesTest, TheDomainRootNamesTheCurrentVolume) {
  const ZARNUUID a = NewVolume("a");
  server()->SetCurrentVolume(a, 0);
  struct Case {
    bool domainRoot;
    bool expected;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    KOLMDomainConfig::SetFileServiceRootVol(ZARNUUID{});
    server()->param_.domainRoot = c.domainRoot;
    OnFiber([&] { server()->SetFileServiceRootVolume(); });
    EXPECT_EQ(KOLMDomainConfig::IsFileServiceRootVol(a), c.expected) << c.domainRoot;
  }
  server()->param_.domainRoot = false;
}

}  // namespace
