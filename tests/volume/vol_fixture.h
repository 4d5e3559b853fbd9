// The base of the tests that open volumes through the server's registry: a
// store whose fixture volume is the management volume, the registry made,
// volumes created through it and handles opened on them. A test that leaves
// a handle open fails at teardown; the derived fixture closes its own
// handles in CloseHandles.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/vol_locator.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

class VolRegistryTest : public FSTest {
 protected:
  VolRegistryTest() { useMgmtVolume_ = true; }

  void SetUp() override {
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    lib_ = server()->GetVolLib();
    ASSERT_NE(lib_, nullptr);
  }

  void TearDown() override {
    if (lib_ != nullptr) {
      lib_->SetTestHook(nullptr);
      // A started server holds its working volume open.
      OnFiber([&] {
        CloseHandles();
        server()->CloseVolume();
      });
      EXPECT_EQ(lib_->NumOpenVolumes(), 0u) << "a test left a handle open";
    }
    FSTest::TearDown();
  }

  // The derived fixture's handles; runs on a fiber.
  virtual void CloseHandles() {}

  // A volume made through the registry (not opened).
  ZARNUUID NewVolume(const std::string& name) {
    KOLMVolumeConfig config;
    config.name = name;
    ZARNUUID volume;
    EXPECT_EQ(Fiber([&] { return lib_->Create(config, &volume); }), TSK_OK);
    return volume;
  }
  static KOLMVolLocator Locator(const ZARNUUID& volume, int64_t snapId = 0) {
    KOLMVolLocator locator;
    locator.volUUID = volume;
    locator.snapId = snapId;
    return locator;
  }
  TSK_ReturnStatus Open(KOLMVolLocator* locator, VolHandle* handle) {
    return Fiber([&] { return lib_->Open(locator, handle); });
  }
  TSK_ReturnStatus Open(const ZARNUUID& volume, uint64_t snapId, VolHandle* handle) {
    KOLMVolLocator locator = Locator(volume, static_cast<int64_t>(snapId));
    return Open(&locator, handle);
  }
  void Close(VolHandle* handle) {
    OnFiber([&] { handle->Close(); });
  }

  VolLib* lib_ = nullptr;
};
