// One kolmd on a scratch store, shared by a test suite: started by its
// script, its proxy port read back from its log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

struct KOLM9PSuiteKolmd {
  kolm_test::ScratchDir* dir = nullptr;
  kolm_test::Daemon* daemon = nullptr;
  std::string store;
  uint16_t port = 0;

  void Start() {
    dir = new kolm_test::ScratchDir;
    daemon = new kolm_test::Daemon(kolm_test::Daemon::ByScript{}, dir->path(),
                                   dir->path() + "/kolmd.log");
    ASSERT_TRUE(daemon->WaitForLine("MNGR: module init done.")) << daemon->Log();
    store = kolm_test::ReadWholeFile(dir->path() + "/store-uuid");
    while (!store.empty() && store.back() == '\n') {
      store.pop_back();
    }
    ASSERT_EQ(store.size(), 36u);
    ASSERT_TRUE(daemon->WaitUntilServed(store)) << daemon->Log();
    port = kolm_test::ProxyPort(daemon->Log());
    ASSERT_NE(port, 0) << daemon->Log();
  }

  void Stop() {
    delete daemon;
    delete dir;
    daemon = nullptr;
    dir = nullptr;
  }
};
