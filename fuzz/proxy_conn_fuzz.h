// A proxy connection without sockets for the request and reply fuzz targets:
// a host that answers nothing, the connection attached to a store and its
// server side faked (requests are answered by frames the target makes).
// The connection's mutex is held by the caller around every step.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "kolm/p9/wire/p9_frame.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/proxy/proxy_host.h"
#include "kolm/storage/param.h"

namespace proxyfuzz {

inline void Quiet(int, const char*) {}

class NullHost : public KOLMProxyHost {
 public:
  KOLMParam params;
  KOLMParam& Params() override { return params; }
  bool IsDaemon() const override { return false; }
  bool ServerRole() const override { return false; }
  bool ProxyRole() const override { return true; }
  bool OnHost() const override { return false; }
  bool ExitRequested() const override { return false; }
  TSK_ReturnStatus FindRootMCS(ZARNUUID*) override { return TSK_NOT_FOUND; }
  KOLMResourceManager* MemoryAdmission() override { return nullptr; }
  KOLMSettings* Settings() override { return nullptr; }
  uint32_t SelectFiberManager(bool) override { return 0; }
  void ReleaseFiberManager(uint32_t, bool) override {}
  KOLMServer* FindServer(const ZARNUUID&) override { return nullptr; }
  void ReleaseServer(KOLMServer*) override {}
  bool WasObjDecommissioned(const ZARNUUID&) override { return true; }
  TSK_ReturnStatus Handoff9PConnection(const ZARNUUID&, int, const sockaddr*, uint64_t) override {
    return TSK_NOT_FOUND;
  }
  ZARNUUID SelfUUID() override { return {}; }
  TSK_ReturnStatus FindObjectOwner(const ZARNUUID&, ZARNUUID*) override { return TSK_NOT_FOUND; }
  TSK_ReturnStatus FindOwnerAddress(const ZARNUUID&, std::string*) override {
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus IsAvailable(const ZARNUUID&, bool*) override { return TSK_NOT_FOUND; }
  TSK_ReturnStatus IsDecommissioned(const ZARNUUID&) override { return TSK_NOT_FOUND; }
  TSK_ReturnStatus ObjectIsKOLM(const ZARNUUID&) override { return TSK_NOT_FOUND; }
  std::string GetNodeHostname(const ZARNUUID&) override { return ""; }
};

// The connection's steps made callable; a connect always fails at once.
class FuzzConn : public KOLMProxyConn {
 public:
  using KOLMProxyConn::CompleteFrameTag;
  using KOLMProxyConn::HandleClientRequest;
  using KOLMProxyConn::HandleServerReply;
  using KOLMProxyConn::ProcessClientFramesReceived;
  using KOLMProxyConn::ProcessServerFramesReceived;
  using KOLMProxyConn::SendClientFrames;
  using KOLMProxyConn::SendServerFrames;

  explicit FuzzConn(KOLMProxyHost* host) : KOLMProxyConn(host, nullptr, "fuzz", 0) {
    KOLMUUIDGen(&fidState.rootObj);
    snprintf(name, sizeof name, "fuzz");
    fidState.name = name;
  }
  bool CheckConnectAndRecover(bool, bool, int* err) override {
    *err = ENOENT;
    return false;
  }
};

// A frame holding `bytes` as the socket would deliver it (size field 7 or
// more and equal to the length), else null.
inline std::unique_ptr<KOLM9PFrame> WireFrame(const uint8_t* bytes, size_t n) {
  if (n < 7 || n > 65536) {
    return nullptr;
  }
  auto f = std::make_unique<KOLM9PFrame>();
  f->Alloc(static_cast<unsigned>(n));
  memcpy(f->buf, bytes, n);
  f->len = static_cast<uint32_t>(n);
  f->PatchLen();
  return f;
}

}  // namespace proxyfuzz
