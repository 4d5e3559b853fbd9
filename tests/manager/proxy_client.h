// Helpers of the process tests that reach a daemon's 9P path: the ports the
// proxy and the gateway logged, and a 9P2000.L session through the proxy's
// TCP port, run on a fiber runtime of the test process.
#pragma once

#include <fcntl.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_client_session.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/runtime/status.h"

namespace kolm_test {

// The number after `prefix` in `text`; 0 when the prefix is missing.
inline uint16_t LoggedPort(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) {
    return 0;
  }
  return static_cast<uint16_t>(strtoul(text.c_str() + at + prefix.size(), nullptr, 10));
}
inline uint16_t ProxyPort(const std::string& log) {
  return LoggedPort(log, "PROXY: external 9P server up on tcp port ");
}
inline uint16_t GatewayPort(const std::string& log) {
  return LoggedPort(log, "GATEWAY: internal 9P server up on port ");
}

// Runs `body` on a 9P2000.L session through 127.0.0.1:port (started with
// msize 65536); the first failed step's status. Starts and ends a fiber
// runtime of its own: one call at a time, none inside another runtime.
inline TSK_ReturnStatus With9PSession(
    uint16_t port, const std::function<TSK_ReturnStatus(KOLM9PClientSession&)>& body) {
  if (!KOLMFiber_Init(2, false, true, false)) {
    return TSK_FAILURE;
  }
  TSK_ReturnStatus status = TSK_OK;
  KOLMFiber_CreateOn(
      0,
      [&] {
        int fd = -1;
        status = KOLMSockPosixConnect("127.0.0.1", port, &fd);
        if (status == TSK_OK) {
          KOLM9PClientSession s(fd, true);
          status = s.Start(65536);
          if (status == TSK_OK) {
            status = body(s);
          }
          s.Close();
        }
        KOLMFiber_RequestExit();
      },
      "p9-proxy-client", true);
  KOLMFiber_RunLoop();
  KOLMFiber_Exit();
  return status;
}

// The first 4096 bytes of file `name` in the volume `aname` names.
inline TSK_ReturnStatus ReadFileOver9P(KOLM9PClientSession& s, const std::string& aname,
                                       const std::string& name, std::string* data) {
  constexpr uint32_t kRoot = 1;
  constexpr uint32_t kFile = 2;
  TSK_ReturnStatus status = s.Attach(kRoot, aname);
  if (status == TSK_OK) {
    status = s.Walk(kRoot, kFile, {name});
  }
  if (status == TSK_OK) {
    status = s.Open(kFile, O_RDONLY);
  }
  if (status == TSK_OK) {
    status = s.Read(kFile, 0, 4096, data);
  }
  if (status == TSK_OK) {
    status = s.Clunk(kFile);
  }
  if (status == TSK_OK) {
    status = s.Clunk(kRoot);
  }
  return status;
}

inline std::string ReadThroughProxy(uint16_t port, const std::string& aname,
                                    const std::string& name, TSK_ReturnStatus* status) {
  std::string data;
  *status = With9PSession(
      port, [&](KOLM9PClientSession& s) { return ReadFileOver9P(s, aname, name, &data); });
  return data;
}

}  // namespace kolm_test
