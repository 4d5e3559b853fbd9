// Fixture of the proxy's request, reply and set-up tests: a real store and
// 9P server, the gateway in front of it (the host double's default hand-off
// gives each connected socket to the server), the proxy, and clients that
// speak raw frames to a proxy connection over a loopback TCP pair.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/proxy/gateway.h"
#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/p9/p9_server_fixture.h"
#include "tests/p9/socket_peer.h"
#include "tests/proxy/proxy_conn_fixture.h"
#include "tests/proxy/proxy_host_double.h"
#include "tests/runtime/runtime_fixture.h"

namespace proxytest {

inline std::string Str(const std::string& s) {
  return LE16(static_cast<uint16_t>(s.size())) + s;
}
inline std::string TVersion(uint16_t tag, uint32_t msize, const std::string& version) {
  return RawFrame(TVERSION, tag, LE32(msize) + Str(version));
}
inline std::string TAttach(uint16_t tag, uint32_t fid, const std::string& aname,
                           uint32_t uid = 0) {
  return RawFrame(TATTACH, tag, LE32(fid) + LE32(0xFFFFFFFF) + Str("") + Str(aname) + LE32(uid));
}
inline std::string TWalk(uint16_t tag, uint32_t fid, uint32_t newfid,
                         const std::vector<std::string>& names, uint8_t type = TWALK) {
  std::string body = LE32(fid) + LE32(newfid) + LE16(static_cast<uint16_t>(names.size()));
  for (const auto& n : names) {
    body += Str(n);
  }
  return RawFrame(type, tag, body);
}
inline std::string TLCreate(uint16_t tag, uint32_t fid, const std::string& name,
                            uint8_t type = TLCREATE) {
  return RawFrame(type, tag, LE32(fid) + Str(name) + LE32(2) + LE32(0100644) + LE32(0));
}
inline std::string TClunk(uint16_t tag, uint32_t fid) {
  return RawFrame(TCLUNK, tag, LE32(fid));
}
inline std::string TFlush(uint16_t tag, uint16_t oldtag) {
  return RawFrame(TFLUSH, tag, LE16(oldtag));
}
inline std::string TGetAttr(uint16_t tag, uint32_t fid) {
  return RawFrame(TGETATTR, tag, LE32(fid) + p9srvtest::LE64(0x3FFF));
}
inline std::string TLOpen(uint16_t tag, uint32_t fid, uint32_t flags) {
  return RawFrame(TLOPEN, tag, LE32(fid) + LE32(flags));
}
inline std::string TMkdir(uint16_t tag, uint32_t dfid, const std::string& name) {
  return RawFrame(TMKDIR, tag, LE32(dfid) + Str(name) + LE32(040755) + LE32(0));
}
inline uint8_t TypeOf(const std::string& f) {
  return f.size() > 4 ? static_cast<uint8_t>(f[4]) : 0;
}
inline uint16_t TagOf(const std::string& f) {
  return f.size() >= 7 ? P9GetLE16(reinterpret_cast<const uint8_t*>(f.data()) + 5) : 0;
}
inline uint32_t ErrnoOf(const std::string& f) {
  return f.size() >= 11 && TypeOf(f) == RLERROR
             ? P9GetLE32(reinterpret_cast<const uint8_t*>(f.data()) + 7)
             : 0;
}

// A client of one proxy connection.
struct ProxyClient {
  TcpPair pair;
  void Send(const std::string& bytes) const { pair.Send(bytes); }
  std::string ReadFrame() const {
    std::string head = Receive(4);
    if (head.size() < 4) {
      return "";
    }
    const uint32_t size = P9GetLE32(reinterpret_cast<const uint8_t*>(head.data()));
    if (size < 4) {
      return head;
    }
    return head + Receive(size - 4);
  }
  // Exactly n bytes, fewer at the end of the stream; a read that a signal
  // meant for the process interrupts is read again.
  std::string Receive(size_t n) const {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = read(pair.peer, buf, std::min(sizeof buf, n - out.size()));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  std::string Call(const std::string& request) const {
    Send(request);
    return ReadFrame();
  }
  bool SeesEnd() const {
    char c;
    ssize_t n;
    do {
      n = read(pair.peer, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n <= 0;
  }
};

class ProxyPathTest : public p9srvtest::P9ServerTest {
 protected:
  void SetUp() override {
    P9ServerTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    root_ = server()->GetUUID();
    // The store's default volume, which clients write in.
    KOLMVolumeConfig config;
    config.name = "v";
    ASSERT_EQ(Fiber([&] { return server()->GetVolLib()->Create(config, &volume_); }), TSK_OK);
    // The server keeps the replay records that TCLAIMTAGS releases in its
    // working volume.
    server()->SetCurrentVolume(volume_, 0);
    host.params.port9pint = 0;
    host.params.port9pext = 0;
    host.params.listenOnAllInterfaces = false;
    host.params.verifyVmContextId = false;
    host.params.enableTLS = tlsSetting_;
    host.AddLocalStore(root_);
    host.SetServer(root_, server());
    host.SetRootMCS(root_);
    StartFrontEnds();
  }
  void TearDown() override {
    if (HasFailure()) {
      // What the proxy and the server said, for the failure's reader.
      for (const std::string& line : LogCapture::Lines()) {
        if (line.find("PROXY") != std::string::npos || line.find("9P") != std::string::npos) {
          fprintf(stderr, "%s", line.c_str());
        }
      }
    }
    StopFrontEnds();
    host.SetServer(root_, nullptr);
    P9ServerTest::TearDown();
  }

  void StartFrontEnds() {
    TSK_ReturnStatus status = TSK_FAILURE;
    KOLMFiber_CreateOn(
        1, [&] { status = gw_.Init(&host); }, "gw-test-init")
        ->Join();
    ASSERT_EQ(status, TSK_OK);
    proxy_ = std::make_unique<KOLMProxy>(&host);
    KOLMFiber_CreateOn(
        1, [&] { status = proxy_->Init(); }, "proxy-test-init")
        ->Join();
    ASSERT_EQ(status, TSK_OK);
    // Manager 0 is the test's thread, which runs no loop while it waits on
    // its clients: no connection is placed there.
    KOLMMutexGuard g(proxy_->mutex);
    proxy_->mgrConnCounts[0] = 1 << 30;
  }
  void StopFrontEnds() {
    if (proxy_ != nullptr) {
      KOLMFiber_CreateOn(
          1, [&] { proxy_->Exit(); }, "proxy-test-exit")
          ->Join();
      proxy_.reset();
    }
    KOLMFiber_CreateOn(
        1, [&] { gw_.Exit(); }, "gw-test-exit")
        ->Join();
  }

  // A new server on the store; the old one's connections end.
  void RestartServer() {
    host.SetServer(root_, nullptr);
    RestartWith(limits_);
    server()->SetCurrentVolume(volume_, 0);
    host.SetServer(root_, server());
  }

  // A new proxy connection whose client end is `c`.
  KOLMProxyConn* Connect(ProxyClient* c) {
    KOLMProxyConn* found = nullptr;
    KOLMFiber_CreateOn(
        1,
        [&] {
          uint64_t id;
          {
            KOLMMutexGuard g(proxy_->mutex);
            id = proxy_->nextConnId;
          }
          sockaddr_storage addr = {};
          socklen_t len = sizeof addr;
          getpeername(c->pair.ours, reinterpret_cast<sockaddr*>(&addr), &len);
          proxy_->AcceptPeer(c->pair.ours, reinterpret_cast<sockaddr*>(&addr), len);
          KOLMMutexGuard g(proxy_->mutex);
          for (KOLMProxyConn& conn : proxy_->conns) {
            if (conn.connNum == id) {
              found = &conn;
            }
          }
        },
        "proxy-test-accept")
        ->Join();
    c->pair.ours = -1;
    return found;
  }

  // TVERSION of `version` and an attach of the default volume as fid 1.
  void Attach(const ProxyClient& c, const std::string& version, uint32_t fid = 1) {
    const std::string rv = c.Call(TVersion(P9_NOTAG, 65536, version));
    ASSERT_EQ(TypeOf(rv), RVERSION);
    const std::string ra = c.Call(TAttach(1, fid, KOLMUUIDText(root_).text + std::string(":default")));
    ASSERT_EQ(TypeOf(ra), RATTACH) << "errno " << ErrnoOf(ra);
  }

  uint8_t tlsSetting_ = 0;
  ProxyHostDouble host;
  KOLM9PGatewayNS::GatewayServer gw_;
  std::unique_ptr<KOLMProxy> proxy_;
  ZARNUUID root_;
  ZARNUUID volume_;
};

}  // namespace proxytest
