// Fixture of the 9P server tests: a formatted store whose server was started
// with a real P9Server (made by a factory that applies the test's limits and
// clock), and peers that reach it over loopback TCP: each peer is a TcpPair
// whose one end the server takes over and whose other end the test reads and
// writes raw frames on from its own thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/p9/p9_server.h"
#include "kolm/p9/p9_server_conn.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/baton.h"
#include "kolm/server/server.h"
#include "tests/fs/fs_fixture.h"
#include "tests/p9/socket_peer.h"

namespace p9srvtest {

using KOLM9PServerNS::P9Server;
using KOLM9PServerNS::P9ServerConn;
using KOLM9PServerNS::P9ServerLimits;

// The clock tests move by hand (see P9ServerTest::UseFakeClock).
inline std::atomic<int64_t> gFakeNowNs{0};
inline KOLMClock::time_point FakeNow() { return gFakeNowNs.load(); }

inline std::string LE64(uint64_t v) { return LE32(static_cast<uint32_t>(v)) + LE32(v >> 32); }

// An RLERROR frame.
inline std::string RLError(uint16_t tag, uint32_t ecode) {
  return RawFrame(RLERROR, tag, LE32(ecode));
}

// TREAD and TWRITE frames.
inline std::string TRead(uint16_t tag, uint32_t fid, uint64_t offset, uint32_t count) {
  return RawFrame(TREAD, tag, LE32(fid) + LE64(offset) + LE32(count));
}
inline std::string TWrite(uint16_t tag, uint32_t fid, uint64_t offset, const std::string& data) {
  return RawFrame(TWRITE, tag,
                  LE32(fid) + LE64(offset) + LE32(static_cast<uint32_t>(data.size())) + data);
}

// The reply a test handler leaves: its body zeroed, an RREAD without data.
inline TSK_ReturnStatus EmptyReply(P9CmdDesc* reply) {
  if (reply->bodyAlloc == nullptr) {
    memset(&reply->body, 0, sizeof reply->body);
  } else {
    memset(reply->bodyAlloc, 0, reply->bodyAllocSize);
  }
  return TSK_OK;
}
inline P9Conn::TestHandler EmptyHandler() {
  return [](P9Conn*, const P9CmdDesc*, P9CmdDesc* reply) { return EmptyReply(reply); };
}

// A request a test handler holds until released.
struct Gate {
  KOLMBaton entered;
  KOLMBaton release;

  P9Conn::TestHandler Handler() {
    return [this](P9Conn*, const P9CmdDesc*, P9CmdDesc* reply) {
      entered.Post();
      release.Wait();
      return EmptyReply(reply);
    };
  }
};

// One peer: the test's end of a loopback pair and the server's connection.
struct Peer {
  TcpPair pair;
  uint64_t connId = 0;
  P9ServerConn* conn = nullptr;  // valid while the connection is listed
  std::string idStr;             // the connection's line prefix

  void Send(const std::string& bytes) const { pair.Send(bytes); }
  // The next frame; empty at the end of the stream.
  std::string ReadFrame() const {
    std::string head = pair.Receive(4);
    if (head.size() < 4) {
      return "";
    }
    const uint32_t size = P9GetLE32(reinterpret_cast<const uint8_t*>(head.data()));
    return head + pair.Receive(size - 4);
  }
  bool SeesEnd() const { return pair.PeerSeesEnd(); }
};

class P9ServerTest : public FSTest {
 protected:
  P9ServerTest() { useMgmtVolume_ = true; }

  void SetUp() override {
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    RestartWith(limits_);
  }

  void TearDown() override {
    FSTest::TearDown();
    KOLMServer::SetP9ServerFactory(nullptr);
  }

  // A new server on the store whose P9Server has these limits and the
  // fixture's clock (the fake one after UseFakeClock).
  void RestartWith(const P9ServerLimits& limits) {
    limits_ = limits;
    KOLMServer::SetP9ServerFactory([this](KOLMServer* s) {
      auto p = std::make_unique<P9Server>(s);
      p->SetLimitsForTest(limits_);
      if (fakeClock_) {
        p->SetClockForTest(&FakeNow);
      }
      return p;
    });
    Restart();
    p9_ = KOLM9PServerNS::GetP9Server(server());
    ASSERT_NE(p9_, nullptr);
  }
  void UseFakeClock() { fakeClock_ = true; }

  // Hands the peer's server end to the server as connection `connId`; `setUp`
  // runs on the listed connection before it starts reading (test handlers).
  TSK_ReturnStatus Accept(Peer* peer, uint64_t connId,
                          const std::function<void(P9ServerConn*)>& setUp = {}) {
    sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    EXPECT_EQ(getpeername(peer->pair.ours, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int fd = peer->pair.ours;
    peer->pair.ours = -1;  // the server's now
    peer->connId = connId;
    return Fiber([&] {
      P9ServerConn* c = p9_->ConnectionAlloc(fd, reinterpret_cast<sockaddr*>(&addr), connId);
      if (setUp) {
        setUp(c);
      }
      const TSK_ReturnStatus status = c->Init();
      if (status != TSK_OK) {
        p9_->ConnectionShutdown(c);
      } else {
        peer->conn = c;
        peer->idStr = c->idStr;
      }
      return status;
    });
  }

  uint64_t NumConns() {
    KOLMMutexGuard guard(p9_->mutex);
    return p9_->numConns;
  }
  bool WaitForConns(uint64_t n) {
    return WaitUntil([&] { return NumConns() == n; });
  }

  P9Server* p9_ = nullptr;
  P9ServerLimits limits_;
  bool fakeClock_ = false;
};

}  // namespace p9srvtest
