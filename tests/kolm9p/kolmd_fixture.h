// One kolmd on a scratch store, shared by a test suite: started by its
// script, its proxy port read back from its log.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A port nothing listens on: bound, read back and closed.
inline uint16_t KOLM9PDeadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}
