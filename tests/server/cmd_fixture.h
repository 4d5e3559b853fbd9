// Fixture of the text command tests: a fresh formatted store (with its
// management volume and no user volume) whose server has started, handed to
// a daemon-mode manager, and a runner of command lines through the
// manager's HandleCmd that returns the status and everything written to the
// command's stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kolm/manager/manager.h"
#include "kolm/server/server.h"
#include "tests/logical/llog_fixture.h"
#include "tests/support/capture_stream.h"

class CmdStoreTest : public LLogTest {
 protected:
  struct Result {
    TSK_ReturnStatus status;
    std::string output;
  };

  void SetUp() override {
    LLogTest::SetUp();
    CreateStore();
    if (HasFatalFailure()) {
      return;
    }
    Reboot();
    manager_->mode = KOLMProcessContext::kModeDaemon;
  }
  void TearDown() override {
    if (server() != nullptr) {
      manager_->RemoveServer(server());
    }
    LLogTest::TearDown();
  }

  // The server stopped and started again, and handed to the manager.
  void Reboot(bool softCrash = false) {
    if (server() != nullptr) {
      manager_->RemoveServer(server());
    }
    Restart(softCrash);
    manager_->AddServer(server());
  }

  // One line through the manager, on a fiber.
  Result Run(const std::string& line) {
    Result r{TSK_OK, ""};
    r.output = CaptureStream(
        [&](FILE* out) { OnFiber([&] { r.status = manager_->HandleCmd(line, false, out); }); });
    return r;
  }
  // One line straight through the server's dispatcher.
  Result RunOnServer(const std::string& line) {
    Result r{TSK_OK, ""};
    r.output =
        CaptureStream([&](FILE* out) { OnFiber([&] { r.status = server()->HandleCmd(out, line); }); });
    return r;
  }
};
