// The 9P server of a started server: made by the installed factory, started
// and ended by the server's Start and Stop, its stop with busy connections
// (every frame finished, every lock freed), the server's stop sequence with
// connections open, the quiesce watchdog, the fid-count lines of the
// watcher, and an Exit that has nothing to do.

#include "kolm/p9/p9_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/p9/p9_lock_table.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"
#include "tests/p9/p9_server_fixture.h"
#include "tests/p9/serve_process.h"

namespace p9srvtest {
namespace {

using P9ServerLifeTest = P9ServerTest;

// Counts matching lines, not matches: a line holding the text twice adds one.
int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}

// Each text found in a line after the one before it.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  // The cursor moves past each matched line, so one line cannot satisfy two texts, and a text that
  // appears only ahead of its predecessor's match is reported missing. The ASSERT below returns
  // from this helper alone; the calling test goes on.
  size_t at = 0;
  for (const std::string& text : texts) {
    while (at < lines.size() && lines[at].find(text) == std::string::npos) {
      at++;
    }
    ASSERT_LT(at, lines.size()) << "\"" << text << "\" missing in its place";
    at++;
  }
}

// Byte 4 follows the four-byte size field. A frame of four bytes or fewer, such as the empty
// string ReadFrame gives at the end of the stream, yields 0.
uint8_t Type(const std::string& frame) {
  return frame.size() > 4 ? static_cast<uint8_t>(frame[4]) : 0;
}

std::string Prefix(KOLMServer* server) {
  return std::string("9PSRVR: ") + server->GetName() + ": ";
}

TEST_F(P9ServerLifeTest, TheInstalledFactoryMakesTheServerStartAndStopIt) {
  // Restart is called directly below because RestartWith would put the fixture's own factory back.
  // The fixture's p9_ is not refreshed by it, hence the local p9.
  KOLM9PServerNS::InstallP9ServerFactory();
  std::vector<std::string> lines;
  {
    LogCapture log;
    Restart();
    lines = LogCapture::Lines();
  }
  P9Server* p9 = KOLM9PServerNS::GetP9Server(server());
  ASSERT_NE(p9, nullptr);
  EXPECT_NE(p9->warnFiber, nullptr);
  EXPECT_EQ(CountContaining(lines, Prefix(server()) + "9P server init\n"), 1);
  ExpectInOrder(lines, {Prefix(server()) + "9P server init\n",
                        std::string("SERVER: ") + server()->GetName() + ": state is RUNNING"});
  LogCapture log;
  OnFiber([&] { server()->Stop(); });
  checkStore_ = false;  // stopped
  EXPECT_EQ(p9->warnFiber, nullptr);
  EXPECT_EQ(
      CountContaining(LogCapture::Lines(), Prefix(server()) + "warn slow cmd fiber exiting.\n"), 1);
}

TEST_F(P9ServerLifeTest, ExitWithBusyConnectionsFinishesEveryFrameAndFreesEveryLock) {
  constexpr int kConns = 16;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i < kConns; i++) {
    peers.push_back(std::make_unique<Peer>());
    gates.push_back(std::make_unique<Gate>());
    // The handler captures the Gate's address. Holding gates through unique_ptr keeps that address
    // valid while the vector grows.
    Gate* gate = gates.back().get();
    ASSERT_EQ(Accept(peers.back().get(), 100 + i,
                     [&](P9ServerConn* c) { c->conn.SetTestHandler(TREAD, gate->Handler()); }),
              TSK_OK);
  }
  // A lock of every connection and one nobody's connection holds.
  for (int i = 0; i <= kConns; i++) {
    P9LockObject key;
    // Each lock gets its own object, ids 10 to 26, so equal ranges cannot conflict.
    key.objId = 10 + i;
    P9LockEntry request;
    request.clientId = "client";
    request.start = 0;
    request.end = 99;
    request.type = 1;
    // The last round, i = 16, has no peer; the condition keeps peers[16] from being read and
    // leaves that lock without a connection.
    request.conn = i < kConns ? static_cast<const void*>(peers[i]->conn) : nullptr;
    // Starts as true so that the check below proves the call cleared it.
    bool blocked = true;
    ASSERT_EQ(p9_->HandlePosixLock(key, request, &blocked), TSK_OK);
    ASSERT_FALSE(blocked);
  }
  ASSERT_EQ(p9_->lockTable.NumLockEntries(), static_cast<size_t>(kConns + 1));
  for (int i = 0; i < kConns; i++) {
    peers[i]->Send(TRead(static_cast<uint16_t>(0x30 + i), 1, 0, 10));
    // Waiting here puts each request inside its handler before Exit begins, which gives every
    // connection exactly one frame in flight.
    gates[i]->entered.Wait();
  }

  LogCapture log;
  TSK_ReturnStatus status = TSK_FAILURE;
  // Exit needs a fiber of its own: it waits for the held requests, and this thread is the one that
  // releases them. The status may be read only after Join.
  KOLMFiber* exit = KOLMFiber_CreateOn(
      2, [&] { status = p9_->Exit(); }, "exit");
  // Every connection closed with its frame in flight, none gone yet.
  ASSERT_TRUE(WaitUntil([&] {
    // The gates must stay shut until all 16 lines are seen. A request released earlier could still
    // send its reply, and the count of dropped replies below would fall short of 16.
    return CountContaining(LogCapture::Lines(), " has 1 frames in flight.\n") == kConns;
  }));
  EXPECT_EQ(NumConns(), static_cast<uint64_t>(kConns));
  for (auto& gate : gates) {
    gate->release.Post();
  }
  exit->Join();
  EXPECT_EQ(status, TSK_OK);
  const std::vector<std::string> lines = LogCapture::Lines();
  const std::string p = Prefix(server());
  // The prefix stands directly before the number, so "1 connection left" cannot match a line about
  // 11. The first of 16 connections to go leaves 15.
  EXPECT_EQ(CountContaining(lines, p + "0 connection left.\n"), 1);
  EXPECT_EQ(CountContaining(lines, p + "1 connection left.\n"), 1);
  EXPECT_EQ(CountContaining(lines, p + "15 connections left.\n"), 1);
  EXPECT_EQ(CountContaining(lines, ": dropping reply\n"), kConns);
  EXPECT_EQ(NumConns(), 0u);
  // This covers the lock with a null connection too: 17 entries go down to 0, not to 1.
  EXPECT_EQ(p9_->lockTable.NumLockEntries(), 0u);
  EXPECT_EQ(p9_->lockTable.NumLockedObjects(), 0u);
  for (auto& peer : peers) {
    EXPECT_TRUE(peer->SeesEnd());
  }
  // Again: nothing is left to do.
  EXPECT_EQ(Fiber([&] { return p9_->Exit(); }), TSK_OK);
}

TEST_F(P9ServerLifeTest, TheServerStopClosesItsConnectionsBeforeItsLogs) {
  Peer a;
  Peer b;
  ASSERT_EQ(Accept(&a, 1), TSK_OK);
  ASSERT_EQ(Accept(&b, 2), TSK_OK);
  LogCapture log;
  OnFiber([&] { server()->Stop(); });
  checkStore_ = false;  // stopped
  const std::string s = std::string("SERVER: ") + server()->GetName() + ": ";
  const std::string p = Prefix(server());
  // idStr was copied into the peer by Accept, so it can be used after the connection is gone.
  ExpectInOrder(LogCapture::Lines(),
                {s + "wait-refcount\n", p + "warn slow cmd fiber exiting.\n",
                 a.idStr + ": Shutting down 9p conn", p + "0 connection left.\n",
                 s + "stop-9p-conns\n", s + "stop-llog\n", s + "stop-plog\n"});
  EXPECT_EQ(server()->StopStatus(), TSK_OK);
  EXPECT_TRUE(a.SeesEnd());
  EXPECT_TRUE(b.SeesEnd());
}

// The server's statistics copy each connection's counters; their sum adds
// them up, and the copies outlive the connections.
TEST_F(P9ServerLifeTest, VolumeStatisticsCopyEveryConnection) {
  VolStat stat;
  {
    Peer a;
    Peer b;
    ASSERT_EQ(Accept(&a, 1), TSK_OK);
    ASSERT_EQ(Accept(&b, 2), TSK_OK);
    for (uint16_t tag = 1; tag <= 2; tag++) {
      a.Send(TRead(tag, 99, 0, 10));
      EXPECT_EQ(a.ReadFrame(), RLError(tag, 9));  // no such fid
    }
    b.Send(TRead(7, 99, 0, 10));
    EXPECT_EQ(b.ReadFrame(), RLError(7, 9));
    ASSERT_EQ(server()->GetVolStat(&stat), TSK_OK);
  }
  ASSERT_EQ(stat.connStats.size(), 2u);
  // Sorted because the order in which connections are listed is not part of the check.
  std::vector<uint64_t> ids = {stat.connStats[0].connId, stat.connStats[1].connId};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2}));
  // The sum starts from zero: two requests from one peer and one from the other give 3. Each reply
  // was read before the statistics were taken, so no request is still under way.
  stat.total.Reset();
  stat.AggregateStats();
  EXPECT_EQ(stat.total.numRcvd, 3u);
  uint64_t done = 0;
  for (const KOLM9PStats::OpStat& op : stat.total.ops) {
    done += op.count;
  }
  EXPECT_EQ(done, 3u);
}

TEST_F(P9ServerLifeTest, TheWatcherReportsTheFidsOfAllConnections) {
  P9ServerLimits limits;
  // A short interval lets the watcher pass soon after the fids are added.
  limits.warnIntervalMs = 10;
  RestartWith(limits);
  Peer peer;
  ASSERT_EQ(Accept(&peer, 1), TSK_OK);
  P9Conn* conn = &peer.conn->conn;
  LogCapture log;
  OnFiber([&] {
    for (uint32_t fid = 0; fid < 5000; fid++) {
      // One volume reference is taken for each fid before AddFid is given the handle.
      ASSERT_EQ(conn->RefVolume(conn->mgmtVolHandle), TSK_OK);
      ASSERT_EQ(conn->AddFid(fid, 2, P9Qid{2, 1, 0x80}, 0, conn->mgmtVolHandle, KOLMFidProp{},
                             nullptr, 0),
                TSK_OK);
    }
  });
  const std::string w = std::string("SERVER_WARN: ") + server()->GetName() + ": ";
  ASSERT_TRUE(WaitUntil(
      [&] { return CountContaining(LogCapture::Lines(), w + "numFidsTotal=5000\n") == 1; }));
  EXPECT_EQ(Fiber([&] { return p9_->Exit(); }), TSK_OK);
  // Matches a total of any value, so a repeated line or one for a partial count would fail here.
  // The single connection holds all the fids, so the maximum equals the total, 5000.
  EXPECT_EQ(CountContaining(LogCapture::Lines(), w + "numFidsTotal="), 1);
  EXPECT_EQ(CountContaining(LogCapture::Lines(), w + "numFidsMax=5000\n"), 1);
}

TEST_F(P9ServerLifeTest, ConnectionsThatDoNotCloseInTimeEndTheProcess) {
  P9ServerLimits limits;
  limits.quiesceSec = 0;
  RestartWith(limits);
  // Declared outside the peer's block because the connection's handler points to it and must not
  // outlive it.
  Gate gate;
  {
    Peer peer;
    ASSERT_EQ(
        Accept(&peer, 1, [&](P9ServerConn* c) { c->conn.SetTestHandler(TREAD, gate.Handler()); }),
        TSK_OK);
    peer.Send(TRead(0x21, 1, 0, 10));
    gate.entered.Wait();
    // The death test runs Exit in a child process. In this process the connection stays open and
    // its request stays held.
    EXPECT_DEATH(OnFiber([&] { p9_->Exit(); }),
                 "conn [-0-9a-f]+ conn-1 fd=[0-9]+ not quiesced\\..*SERVER_ERROR: [-0-9a-f]+ "
                 "conn-1 fd=[0-9]+: TREAD        was rcvd.*Failed to quiesce 9p conns in 0 sec\\.");
    // Here the request ends, and its connection goes before the server stops.
    gate.release.Post();
    // The zeroed reply body becomes an RREAD with a data count of 0.
    EXPECT_EQ(peer.ReadFrame(), RawFrame(RREAD, 0x21, LE32(0)));
  }
  EXPECT_TRUE(WaitForConns(0));
}

TEST_F(P9ServerLifeTest, AnExitWithoutAStartHasNothingToDo) {
  // A separate object beside the fixture's p9_, constructed but never started.
  P9Server p9(server());
  EXPECT_EQ(Fiber([&] { return p9.Exit(); }), TSK_OK);
  EXPECT_EQ(Fiber([&] { return p9.Exit(); }), TSK_OK);
  EXPECT_EQ(p9.warnFiber, nullptr);
}

void SendAll(int fd, const std::string& bytes) {
  // One write may take just part of the bytes, so the loop resumes at the offset reached.
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

std::string ReadFrame(int fd) {
  std::string out;
  char buf[4096];
  // First the size field, then the whole frame, since the size counts itself. An 11-byte RLERROR
  // reads 4 bytes, then 7. Never asking for more than is missing leaves the next frame in the
  // socket.
  size_t want = 4;
  while (out.size() < want) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) {
      return "";
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() == 4) {
      want = P9GetLE32(reinterpret_cast<const uint8_t*>(out.data()));
    }
  }
  return out;
}

bool SeesEnd(int fd) {
  // Blocks until something arrives. A waiting byte is consumed and gives false; a read error
  // counts as the end.
  char c;
  return read(fd, &c, 1) <= 0;
}

// A request no handler serves: answered RLERROR EINVAL by the dispatcher.
std::string Walk(uint16_t tag) { return RawFrame(TWALK, tag, LE32(1) + LE32(2) + LE16(0)); }

TEST(P9ServeProgramTest, AKilledServerOpensItsStoreAgainAndServes) {
  TempDir dir;
  {
    ServeProcess serve(dir.path());
    ASSERT_TRUE(serve.Start(dir.path())) << serve.Log();
    const int fd = serve.Connect();
    ASSERT_GE(fd, 0);
    std::string burst;
    // Distinct tags keep the requests in flight apart. Each frame is 17 bytes, 34,000 in all, sent
    // before any reply is read.
    for (uint16_t tag = 0; tag < 2000; tag++) {
      burst += Walk(tag);
    }
    SendAll(fd, burst);
    // Some answered, the rest in flight.
    for (uint16_t i = 0; i < 10; i++) {
      // Just the type is compared, so the replies may come in any order.
      EXPECT_EQ(Type(ReadFrame(fd)), RLERROR);
    }
    serve.Kill();
    close(fd);
  }
  // The same directory as before, so this process opens the store the killed one left.
  ServeProcess serve(dir.path());
  ASSERT_TRUE(serve.Start(dir.path())) << serve.Log();
  const int fd = serve.Connect();
  ASSERT_GE(fd, 0);
  SendAll(fd, Walk(7));
  EXPECT_EQ(ReadFrame(fd), RLError(7, EINVAL));
  // A stop with the connection open closes it first and ends cleanly.
  EXPECT_EQ(serve.Stop(), 0) << serve.Log();
  EXPECT_TRUE(SeesEnd(fd));
  close(fd);
  const std::string log = serve.Log();
  EXPECT_NE(log.find(": 0 connection left.\n"), std::string::npos);
  EXPECT_LT(log.rfind(": 0 connection left.\n"), log.rfind(": stop-9p-conns\n"));
}

}  // namespace
}  // namespace p9srvtest
