// A command-store test whose server may have an anti-virus scanner, against
// the real c-icap with clamd of the ICAP fixture (started once per suite).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kolm/runtime/settings.h"
#include "kolm/server/server.h"
#include "kolm/volume/icap_client.h"
#include "tests/server/cmd_fixture.h"
#include "tests/volume/icap_fixture.h"

class CmdICAPStoreTest : public CmdStoreTest, public kolm_test::ICAPSuite {
 protected:
  static void SetUpTestSuite() { StartSuite(); }
  static void TearDownTestSuite() { StopSuite(); }

  // The store with its scanner on the fixture's avscan service and a
  // working volume v1; then `lines`, each of which must succeed.
  void SetUpScanning(std::initializer_list<const char*> lines) {
    CmdStoreTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // A missing package fails the test.
    ASSERT_EQ(startError_, nullptr) << *startError_;
    UseICAP(fixture_->port(), ICAPServerConfig::kDefaultService, true);
    ASSERT_NE(server()->GetAVScanner(), nullptr);
    for (const char* line : {"createvolume -n=v1", "pwd"}) {
      ASSERT_EQ(Run(line).status, TSK_OK) << line;
    }
    for (const char* line : lines) {
      ASSERT_EQ(Run(line).status, TSK_OK) << line;
    }
  }
  void SetUp() override { SetUpScanning({}); }
  void TearDown() override {
    CmdStoreTest::TearDown();
    KOLMSettings_Get()->Remove(kICAPServerPortSetting);
    KOLMSettings_Get()->Remove(kICAPServiceNameSetting);
  }

  // The server started again with its scanner (or none) on port and service.
  void UseICAP(uint16_t port, const std::string& service, bool scanner) {
    KOLMSettings_Get()->Set(kICAPServerPortSetting, std::to_string(port));
    KOLMSettings_Get()->Set(kICAPServiceNameSetting, service);
    param_.enableAVScan = scanner;
    Reboot();
  }
};
