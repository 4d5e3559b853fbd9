// The proxy's flow of requests against a real local server reached through
// the gateway: a request in flight across a server restart, the pause of
// client reading at 800 outstanding requests, a client that sends without
// reading, a client that vanishes with writes in flight, and the ring's poll
// fiber across reconnects. A relay between the proxy and the server can
// hold requests or drop replies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/p9/socket_peer.h"
#include "tests/proxy/fake_machine.h"
#include "tests/proxy/proxy_path_fixture.h"

namespace proxytest {
namespace {

// Passes whole frames between a proxy's server socket and a server
// connection, on two threads. Requests of the held type wait until
// released; the next reply of the dropped type is thrown away. Either side's
// end ends both.
class Relay {
 public:
  Relay(int proxyFd, int serverFd) : proxy_(proxyFd), server_(serverFd) {
    up_ = std::thread([this] { Up(); });
    down_ = std::thread([this] { Down(); });
  }
  ~Relay() {
    Cut();
    up_.join();
    down_.join();
    close(proxy_);
    close(server_);
  }
  void Cut() {
    shutdown(proxy_, SHUT_RDWR);
    shutdown(server_, SHUT_RDWR);
  }
  void Hold(uint8_t type) {
    std::lock_guard<std::mutex> g(mu_);
    holdType_ = type;
  }
  // Forwards the n oldest held requests (all with n 0 and holding ended).
  void Release(size_t n, bool stopHolding = false) {
    std::lock_guard<std::mutex> g(mu_);
    if (stopHolding) {
      holdType_ = 0;
      n = held_.size();
    }
    while (n-- > 0 && !held_.empty()) {
      WriteFdAll(server_, held_.front());
      held_.pop_front();
    }
  }
  size_t NumHeld() {
    std::lock_guard<std::mutex> g(mu_);
    return held_.size();
  }
  void DropReply(uint8_t type) { dropType_ = type; }

  std::atomic<int> dropped{0};

 private:
  void Up() {
    std::string f;
    while (ReadFdFrame(proxy_, &f)) {
      std::lock_guard<std::mutex> g(mu_);
      if (holdType_ != 0 && TypeOf(f) == holdType_) {
        held_.push_back(f);
        continue;
      }
      if (!WriteFdAll(server_, f)) {
        break;
      }
    }
    Cut();
  }
  void Down() {
    std::string f;
    while (ReadFdFrame(server_, &f)) {
      const int drop = dropType_.load();
      if (drop != 0 && TypeOf(f) == drop) {
        dropType_ = 0;
        dropped++;
        continue;
      }
      if (!WriteFdAll(proxy_, f)) {
        break;
      }
    }
    Cut();
  }

  const int proxy_;
  const int server_;
  std::mutex mu_;
  uint8_t holdType_ = 0;
  std::deque<std::string> held_;
  std::atomic<int> dropType_{0};
  std::thread up_;
  std::thread down_;
};

class ProxyFlowTest : public ProxyPathTest {
 protected:
  void TearDown() override {
    host.SetHandoff(nullptr);
    ProxyPathTest::TearDown();
    std::lock_guard<std::mutex> g(relaysMu_);
    relays_.clear();
  }

  // Every later hand-off goes to the server through a relay.
  void UseRelays() {
    host.SetHandoff([this](const ZARNUUID& root, int fd, const sockaddr* peer, uint64_t connId) {
      KOLMServer* s = host.FindServer(root);
      if (s == nullptr) {
        return TSK_NOT_FOUND;
      }
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        host.ReleaseServer(s);
        return TSK_FAILURE;
      }
      KOLM9PServerNS::P9Server* p9 = KOLM9PServerNS::GetP9Server(s);
      const TSK_ReturnStatus status =
          p9 == nullptr ? TSK_FAILURE : p9->Accept9PConnection(sv[1], peer, connId);
      host.ReleaseServer(s);
      if (status != TSK_OK) {
        close(sv[0]);
        close(sv[1]);
        return status;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      std::lock_guard<std::mutex> g(relaysMu_);
      relays_.push_back(std::make_unique<Relay>(fd, sv[0]));
      return TSK_OK;
    });
  }
  Relay* RelayAt(size_t i) {
    std::lock_guard<std::mutex> g(relaysMu_);
    return i < relays_.size() ? relays_[i].get() : nullptr;
  }

  size_t NumProxyConns() {
    KOLMMutexGuard g(proxy_->mutex);
    return proxy_->numConns;
  }

  // Reads one frame per expected reply; counts them by tag.
  std::map<uint16_t, int> ReadReplies(const ProxyClient& c, size_t n, uint8_t type) {
    std::map<uint16_t, int> tags;
    for (size_t i = 0; i < n; i++) {
      const std::string r = c.ReadFrame();
      EXPECT_EQ(TypeOf(r), type) << "reply " << i << " errno " << ErrnoOf(r);
      if (TypeOf(r) != type) {
        break;
      }
      tags[TagOf(r)]++;
    }
    return tags;
  }

  std::mutex relaysMu_;
  std::vector<std::unique_ptr<Relay>> relays_;
};

struct ConnCounts {
  uint32_t outstanding;
  uint8_t paused;
  bool sockPaused;
  uint32_t clientRecv;
  uint32_t clientSend;
  uint32_t serverSend;
};

std::ostream& operator<<(std::ostream& os, const ConnCounts& n) {
  return os << "outstanding " << n.outstanding << " paused " << int{n.paused} << "/"
            << n.sockPaused << " client recv " << n.clientRecv << " send " << n.clientSend
            << " server send " << n.serverSend;
}

ConnCounts CountsOf(KOLMProxyConn* conn) {
  KOLMMutexGuard g(conn->mutex);
  return {conn->numOutstanding,   conn->clientReadPaused, conn->client.sock.userPaused(),
          conn->client.numRecv,   conn->client.numSend,   conn->server.numSend};
}

// A request sent to the old server and never answered by it (held before
// the server, or answered and the answer lost) is resent after recovery and
// answered exactly once; the replayed mkdir answers as it did the first time.
TEST_F(ProxyFlowTest, ARequestInFlightAtARestartIsResentAndAnsweredOnce) {
  struct Case {
    const char* name;
    bool holdRequest;
  };
  const std::vector<Case> cases = {{"request held", true}, {"reply lost", false}};
  size_t relay = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    UseRelays();
    ProxyClient c;
    ASSERT_NE(Connect(&c), nullptr);
    Attach(c, "9P2000.L");
    Relay* r = RelayAt(relay++);
    ASSERT_NE(r, nullptr);
    if (k.holdRequest) {
      r->Hold(TMKDIR);
    } else {
      r->DropReply(RMKDIR);
    }
    const std::string dir = std::string("d-") + (k.holdRequest ? "held" : "lost");
    c.Send(TMkdir(5, 1, dir));
    ASSERT_TRUE(WaitUntil([&] { return k.holdRequest ? r->NumHeld() == 1 : r->dropped == 1; }));
    host.SetHandoff(nullptr);
    RestartServer();
    const std::string rm = c.ReadFrame();
    EXPECT_EQ(TypeOf(rm), RMKDIR) << "errno " << ErrnoOf(rm);
    EXPECT_EQ(TagOf(rm), 5);
    // The next frame answers the next request: no second answer to tag 5.
    const std::string ra = c.Call(TGetAttr(6, 1));
    EXPECT_EQ(TypeOf(ra), RGETATTR);
    EXPECT_EQ(TagOf(ra), 6);
    EXPECT_EQ(CountContaining(": Resending TMKDIR"), 1) << "one resend";
    EXPECT_EQ(CountContaining("Recovery completed"), 1);
    EXPECT_EQ(TypeOf(c.Call(TWalk(7, 1, 9, {dir}))), RWALK);
  }
}

// 800 requests outstanding pause client reading; the written reply that
// brings the count to 799 resumes it; every request is answered once.
TEST_F(ProxyFlowTest, EightHundredOutstandingPauseReadingAndSevenNinetyNineResume) {
  LogCapture log;
  UseRelays();
  ProxyClient c;
  KOLMProxyConn* conn = Connect(&c);
  ASSERT_NE(conn, nullptr);
  Attach(c, "9P2000.L");
  Relay* r = RelayAt(0);
  ASSERT_NE(r, nullptr);
  r->Hold(TGETATTR);
  constexpr uint16_t kFirst = 800;
  constexpr uint16_t kSent = 805;
  auto burst = [](uint16_t from, uint16_t to) {
    std::string b;
    for (uint16_t t = from; t < to; t++) {
      b += TGetAttr(t, 1);
    }
    return b;
  };
  // In one write: the frames read past the 800th wait at the proxy.
  c.Send(burst(0, kSent));
  // The server queue is full, the rest waits at the proxy, reading paused.
  ASSERT_TRUE(WaitUntil([&] {
    const ConnCounts n = CountsOf(conn);
    return n.outstanding == kFirst && n.paused == 1 && n.serverSend == conn->maxFramesInFlight &&
           r->NumHeld() == conn->maxFramesInFlight && n.clientRecv + n.serverSend == kFirst;
  })) << CountsOf(conn) << " held " << r->NumHeld();
  EXPECT_TRUE(CountsOf(conn).sockPaused);
  usleep(100000);
  EXPECT_EQ(CountsOf(conn).outstanding, kFirst);
  // One answer: 799 outstanding resumes reading, which takes more requests
  // and pauses again.
  r->Release(1);
  const std::string first = c.ReadFrame();
  ASSERT_EQ(TypeOf(first), RGETATTR);
  EXPECT_EQ(TagOf(first), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const ConnCounts n = CountsOf(conn);
    return n.paused == 1 && n.sockPaused && n.clientRecv + n.serverSend >= kFirst &&
           n.outstanding == n.clientRecv + n.serverSend;
  })) << CountsOf(conn);
  // The rest, each answered once.
  r->Release(0, true);
  std::map<uint16_t, int> tags = ReadReplies(c, kSent - 1, RGETATTR);
  tags[TagOf(first)]++;
  ASSERT_EQ(tags.size(), kSent);
  for (const auto& [tag, n] : tags) {
    EXPECT_EQ(n, 1) << tag;
  }
  EXPECT_TRUE(WaitUntil([&] {
    const ConnCounts n = CountsOf(conn);
    return n.outstanding == 0 && n.paused == 0 && !n.sockPaused;
  }));
}

// Flushes sent right behind their requests, in the same writes: each
// reaches the server after its request and finds it, so a flushed request
// is answered before its RFLUSH or not at all. Rounds of such writes keep
// the connection's mutex busy while frames arrive.
TEST_F(ProxyFlowTest, AFlushRightBehindItsRequestFindsIt) {
  LogCapture log;
  ProxyClient c;
  ASSERT_NE(Connect(&c), nullptr);
  Attach(c, "9P2000.L");
  constexpr uint16_t kRequests = 60;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    std::string b;
    for (uint16_t t = 0; t < kRequests; t++) {
      b += TGetAttr(t, 1);
      if (t % 3 == 2) {
        b += TFlush(static_cast<uint16_t>(1000 + t), t);
      }
    }
    c.Send(b);
    std::map<uint16_t, int> answered;
    std::set<uint16_t> flushed;
    for (;;) {
      bool done = true;
      for (uint16_t t = 0; t < kRequests; t++) {
        if (t % 3 == 2 ? flushed.count(t) == 0 : answered.count(t) == 0) {
          done = false;
          break;
        }
      }
      if (done) {
        break;
      }
      const std::string r = c.ReadFrame();
      ASSERT_FALSE(r.empty());
      const uint16_t tag = TagOf(r);
      if (TypeOf(r) == RFLUSH) {
        ASSERT_GE(tag, 1000);
        flushed.insert(static_cast<uint16_t>(tag - 1000));
      } else {
        ASSERT_EQ(TypeOf(r), RGETATTR) << "errno " << ErrnoOf(r);
        EXPECT_EQ(flushed.count(tag), 0u) << "tag " << tag << " answered after its RFLUSH";
        EXPECT_EQ(answered[tag]++, 0) << "tag " << tag << " answered twice";
      }
    }
  }
  EXPECT_EQ(CountContaining("not found: sending rflush"), 0);
}

// A client gone while its reading is paused at 800, with requests held at
// the proxy and at the server: once the server answers, the replies fail to
// reach it and the connection ends, every count back to zero.
TEST_F(ProxyFlowTest, AClientGoneWhilePausedEndsItsConnection) {
  LogCapture log;
  UseRelays();
  KOLMProxyConn* conn = nullptr;
  {
    ProxyClient c;
    conn = Connect(&c);
    ASSERT_NE(conn, nullptr);
    Attach(c, "9P2000.L");
    Relay* r = RelayAt(0);
    ASSERT_NE(r, nullptr);
    r->Hold(TGETATTR);
    std::string burst;
    for (uint16_t t = 0; t < 810; t++) {
      burst += TGetAttr(t, 1);
    }
    c.Send(burst);
    ASSERT_TRUE(WaitUntil([&] {
      const ConnCounts n = CountsOf(conn);
      return n.outstanding == 800 && n.paused == 1;
    })) << CountsOf(conn);
    close(c.pair.peer);
    c.pair.peer = -1;
    r->Release(0, true);
  }
  EXPECT_TRUE(WaitUntil([&] { return NumProxyConns() == 0; }));
  EXPECT_EQ(CountContaining(": client connection closed"), 1);
}

// A client that sends 70,000 requests and reads nothing: the replies it
// does not take count as outstanding, so reading stays paused at 800 with
// nothing else queued; once the client reads, every request is answered.
TEST_F(ProxyFlowTest, AClientThatDoesNotReadIsHeldAtEightHundred) {
#if defined(__SANITIZE_THREAD__)
  // The thread checker keeps about a megabyte per frame's fiber: thousands
  // of requests take gigabytes. The pause itself is checked under it above.
  GTEST_SKIP() << "tens of thousands of fibers under the thread checker";
#endif
  LogCapture log;
  ProxyClient c;
  // Small socket buffers between the proxy and the client: the replies the
  // client does not read soon stop at the proxy.
  const int small = 64 * 1024;
  setsockopt(c.pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(c.pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  KOLMProxyConn* conn = Connect(&c);
  ASSERT_NE(conn, nullptr);
  // A small msize: every frame the proxy reads has a buffer of that size.
  constexpr uint32_t kMsize = 8192;
  ASSERT_EQ(TypeOf(c.Call(TVersion(P9_NOTAG, kMsize, "9P2000.L"))), RVERSION);
  const std::string ra = c.Call(TAttach(1, 1, KOLMUUIDText(root_).text + std::string(":default")));
  ASSERT_EQ(TypeOf(ra), RATTACH) << ErrnoOf(ra);
  constexpr size_t kSent = 70000;
  constexpr size_t kTags = 50000;
  std::string all;
  for (size_t i = 0; i < kSent; i++) {
    all += TGetAttr(static_cast<uint16_t>(i % kTags), 1);
  }
  // The writer blocks once the proxy stops reading.
  std::thread writer([&] { WriteFdAll(c.pair.peer, all); });
  // Every request answered, its reply not taken: paused at exactly 800,
  // nothing queued.
  ASSERT_TRUE(WaitUntil([&] {
    const ConnCounts n = CountsOf(conn);
    return n.outstanding == 800 && n.paused == 1 && n.clientRecv == 0 && n.clientSend == 0 &&
           n.serverSend == 0;
  })) << CountsOf(conn);
  EXPECT_TRUE(CountsOf(conn).sockPaused);
  const std::map<uint16_t, int> tags = ReadReplies(c, kSent, RGETATTR);
  writer.join();
  size_t total = 0;
  for (const auto& [tag, n] : tags) {
    EXPECT_EQ(n, tag < kSent - kTags ? 2 : 1) << tag;
    total += static_cast<size_t>(n);
  }
  EXPECT_EQ(total, kSent);
  EXPECT_TRUE(WaitUntil([&] { return CountsOf(conn).outstanding == 0; }));
}

// A client gone with 64 writes in flight and answers unread: the
// connection ends cleanly, and each 4 KiB block holds either its old or its
// new bytes.
TEST_F(ProxyFlowTest, AClientVanishingWithWritesInFlight) {
  constexpr uint32_t kBlocks = 64;
  constexpr uint32_t kBlock = 4096;
  LogCapture log;
  {
    ProxyClient c;
    ASSERT_NE(Connect(&c), nullptr);
    Attach(c, "9P2000.L");
    ASSERT_EQ(TypeOf(c.Call(TWalk(2, 1, 2, {}))), RWALK);
    ASSERT_EQ(TypeOf(c.Call(TLCreate(3, 2, "f"))), RLCREATE);
    for (uint32_t i = 0; i < kBlocks; i++) {
      const std::string rw = c.Call(p9srvtest::TWrite(4, 2, i * kBlock, std::string(kBlock, 'o')));
      ASSERT_EQ(TypeOf(rw), RWRITE) << ErrnoOf(rw);
    }
    std::string burst;
    for (uint32_t i = 0; i < kBlocks; i++) {
      burst += p9srvtest::TWrite(static_cast<uint16_t>(100 + i), 2, i * kBlock,
                                 std::string(kBlock, 'n'));
    }
    c.Send(burst);
    // Gone with answers unread: the close resets the stream.
    pollfd p{c.pair.peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, -1), 1);
    close(c.pair.peer);
    c.pair.peer = -1;
  }
  EXPECT_TRUE(WaitUntil([&] { return NumProxyConns() == 0; }));
  EXPECT_EQ(CountContaining(": client connection closed"), 1);
  EXPECT_EQ(CountContaining("shutdown done"), 1);

  ProxyClient reader;
  ASSERT_NE(Connect(&reader), nullptr);
  Attach(reader, "9P2000.L");
  ASSERT_EQ(TypeOf(reader.Call(TWalk(2, 1, 3, {"f"}))), RWALK);
  ASSERT_EQ(TypeOf(reader.Call(TLOpen(3, 3, 0))), RLOPEN);
  int fresh = 0;
  for (uint32_t i = 0; i < kBlocks; i++) {
    SCOPED_TRACE(i);
    const std::string rr = reader.Call(p9srvtest::TRead(4, 3, i * kBlock, kBlock));
    ASSERT_EQ(TypeOf(rr), RREAD) << ErrnoOf(rr);
    ASSERT_EQ(rr.size(), 11u + kBlock);
    const std::string data = rr.substr(11);
    const bool old = data == std::string(kBlock, 'o');
    const bool now = data == std::string(kBlock, 'n');
    EXPECT_TRUE(old || now);
    fresh += now;
  }
  RecordProperty("blocks_written_before_the_close", fresh);
}

class ProxyRingPathTest : public ProxyFlowTest {
 protected:
  void SetUp() override {
    KOLMProxyShm_SetOps(&machine_);
    ProxyFlowTest::SetUp();
  }
  void TearDown() override {
    ProxyFlowTest::TearDown();
    KOLMProxyShm_SetOps(nullptr);
  }

  // A connection of the machine's context, as the accept path makes one for
  // a virtual-socket peer.
  KOLMProxyConn* ConnectMachine(ProxyClient* c) {
    KOLMProxyConn* conn = nullptr;
    KOLMFiber_CreateOn(
        1,
        [&] {
          KOLMMutexGuard g(proxy_->mutex);
          const int index = proxy_->PickManagerForProxyConn();
          conn = new KOLMProxyConn(&host, proxy_.get(), "127.0.0.1", proxy_->nextConnId++);
          if (index < 0 || conn->Init(c->pair.ours, static_cast<uint32_t>(index), kWexad) != TSK_OK) {
            delete conn;
            conn = nullptr;
            return;
          }
          proxy_->EnqueueConnection(conn);
        },
        "proxy-test-machine")
        ->Join();
    c->pair.ours = -1;
    return conn;
  }

  static std::string ShmRequest(uint8_t type, uint16_t tag, uint32_t flags, uint32_t pages) {
    std::string body = LE32(flags) + LE32(4096) + LE32(pages);
    for (uint64_t i = 0; i < pages; i++) {
      body += p9srvtest::LE64(i);
    }
    return RawFrame(type, tag, body);
  }
  KOLMFiber* PollFiber(KOLMProxyConn* conn) {
    KOLMMutexGuard g(conn->mutex);
    return conn->pollFiber;
  }

  FakeMachine machine_;
};

// The client's ring requests reach the ring; the set-up starts one poll
// fiber, which the next three reconnects keep, and it still serves.
TEST_F(ProxyRingPathTest, OnePollFiberOverThreeReconnects) {
  LogCapture log;
  machine_.FormatGood();
  ProxyClient c;
  KOLMProxyConn* conn = ConnectMachine(&c);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(TypeOf(c.Call(TVersion(P9_NOTAG, 65536, "9P2000.XRS"))), RVERSION);
  const std::string aname = KOLMUUIDText(root_).text + std::string(":default");
  // No ring yet: nothing to attach with, nothing to unmap.
  EXPECT_EQ(c.Call(TAttach(1, 1, aname)), RawFrame(RLERROR, 1, LE32(EINVAL)));
  EXPECT_EQ(c.Call(ShmRequest(TSHMUNMAP, 2, P9_SHMMAP_FLAG_COMPLETION_RING, kRingPages)),
            RawFrame(RLERROR, 2, LE32(EINVAL)));
  EXPECT_EQ(machine_.unmaps.load(), 0);
  // A failed mapping is refused with its errno.
  machine_.setupStatus = KOLMWrapErrno(ENOMEM);
  EXPECT_EQ(c.Call(ShmRequest(TSHMMAP, 3, P9_SHMMAP_FLAG_COMPLETION_RING, kRingPages)),
            RawFrame(RLERROR, 3, LE32(ENOMEM)));
  machine_.setupStatus = TSK_OK;
  EXPECT_EQ(TypeOf(c.Call(ShmRequest(TSHMMAP, 4, P9_SHMMAP_FLAG_COMPLETION_RING, kRingPages))),
            RSHMMAP);
  EXPECT_EQ(host.handoffCalls.load(), 0);
  const std::string ra = c.Call(TAttach(5, 1, aname));
  ASSERT_EQ(TypeOf(ra), RATTACH) << ErrnoOf(ra);
  KOLMFiber* poll = PollFiber(conn);
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ(machine_.recorded.load(), 1);
  EXPECT_EQ(machine_.recordedConn.load(), conn);
  machine_.Submit({1, 2, 3});
  ASSERT_TRUE(WaitUntil([&] { return machine_.Completed() == 3; }));

  for (int round = 1; round <= 3; round++) {
    SCOPED_TRACE(round);
    RestartServer();
    ASSERT_TRUE(WaitUntil([&] { return CountContaining("Recovery completed") == round; }));
    EXPECT_EQ(PollFiber(conn), poll);
    EXPECT_EQ(machine_.recorded.load(), round + 1);
    EXPECT_EQ(TypeOf(c.Call(TGetAttr(6, 1))), RGETATTR);
  }
  machine_.Submit({4, 5});
  ASSERT_TRUE(WaitUntil([&] { return machine_.Completed() == 5; }));
  EXPECT_EQ(machine_.ran.load(), 5);
  EXPECT_EQ(Get32(machine_.vm, KOLMShmRingRemoteFlag), 0u);
}

}  // namespace
}  // namespace proxytest
