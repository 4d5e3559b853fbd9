// The 9P server of a started server: made by the installed factory, started
// and ended by the server's Start and Stop, its stop with busy connections
// (every frame finished, every lock freed), the server's stop sequence with
// connections open, the quiesce watchdog, the fid-count lines of the
// watcher, and an Exit that has nothing to do.

#include "kolm/p9/p9_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kolm/p9/p9_lock_table.h"
#include "kolm/runtime/fiber.h"
#include "tests/p9/p9_server_fixture.h"

namespace p9srvtest {
namespace {

using P9ServerLifeTest = P9ServerTest;

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}

// Each text found in a line after the one before it.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& text : texts) {
    while (at < lines.size() && lines[at].find(text) == std::string::npos) {
      at++;
    }
    ASSERT_LT(at, lines.size()) << "\"" << text << "\" missing in its place";
    at++;
  }
}

std::string Prefix(KOLMServer* server) {
  return std::string("9PSRVR: ") + server->GetName() + ": ";
}

TEST_F(P9ServerLifeTest, TheInstalledFactoryMakesTheServerStartAndStopIt) {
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
    Gate* gate = gates.back().get();
    ASSERT_EQ(Accept(peers.back().get(), 100 + i,
                     [&](P9ServerConn* c) { c->conn.SetTestHandler(TREAD, gate->Handler()); }),
              TSK_OK);
  }
  // A lock of every connection and one nobody's connection holds.
  for (int i = 0; i <= kConns; i++) {
    P9LockObject key;
    key.objId = 10 + i;
    P9LockEntry request;
    request.clientId = "client";
    request.start = 0;
    request.end = 99;
    request.type = 1;
    request.conn = i < kConns ? static_cast<const void*>(peers[i]->conn) : nullptr;
    bool blocked = true;
    ASSERT_EQ(p9_->HandlePosixLock(key, request, &blocked), TSK_OK);
    ASSERT_FALSE(blocked);
  }
  ASSERT_EQ(p9_->lockTable.NumLockEntries(), static_cast<size_t>(kConns + 1));
  for (int i = 0; i < kConns; i++) {
    peers[i]->Send(TRead(static_cast<uint16_t>(0x30 + i), 1, 0, 10));
    gates[i]->entered.Wait();
  }

  LogCapture log;
  TSK_ReturnStatus status = TSK_FAILURE;
  KOLMFiber* exit = KOLMFiber_CreateOn(
      2, [&] { status = p9_->Exit(); }, "exit");
  // Every connection closed with its frame in flight, none gone yet.
  ASSERT_TRUE(WaitUntil([&] {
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
  EXPECT_EQ(CountContaining(lines, p + "0 connection left.\n"), 1);
  EXPECT_EQ(CountContaining(lines, p + "1 connection left.\n"), 1);
  EXPECT_EQ(CountContaining(lines, p + "15 connections left.\n"), 1);
  EXPECT_EQ(CountContaining(lines, ": dropping reply\n"), kConns);
  EXPECT_EQ(NumConns(), 0u);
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
  ExpectInOrder(LogCapture::Lines(),
                {s + "wait-refcount\n", p + "warn slow cmd fiber exiting.\n",
                 a.idStr + ": Shutting down 9p conn", p + "0 connection left.\n",
                 s + "stop-9p-conns\n", s + "stop-llog\n", s + "stop-plog\n"});
  EXPECT_EQ(server()->StopStatus(), TSK_OK);
  EXPECT_TRUE(a.SeesEnd());
  EXPECT_TRUE(b.SeesEnd());
}

TEST_F(P9ServerLifeTest, TheWatcherReportsTheFidsOfAllConnections) {
  P9ServerLimits limits;
  limits.warnIntervalMs = 10;
  RestartWith(limits);
  Peer peer;
  ASSERT_EQ(Accept(&peer, 1), TSK_OK);
  P9Conn* conn = &peer.conn->conn;
  LogCapture log;
  OnFiber([&] {
    for (uint32_t fid = 0; fid < 5000; fid++) {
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
  EXPECT_EQ(CountContaining(LogCapture::Lines(), w + "numFidsTotal="), 1);
  EXPECT_EQ(CountContaining(LogCapture::Lines(), w + "numFidsMax=5000\n"), 1);
}

TEST_F(P9ServerLifeTest, ConnectionsThatDoNotCloseInTimeEndTheProcess) {
  Gate gate;
  Peer peer;
  ASSERT_EQ(
      Accept(&peer, 1, [&](P9ServerConn* c) { c->conn.SetTestHandler(TREAD, gate.Handler()); }),
      TSK_OK);
  peer.Send(TRead(0x21, 1, 0, 10));
  gate.entered.Wait();
  P9ServerLimits limits;
  limits.quiesceSec = 0;
  p9_->SetLimitsForTest(limits);
  EXPECT_DEATH(OnFiber([&] { p9_->Exit(); }),
               "conn [-0-9a-f]+ conn-1 fd=[0-9]+ not quiesced\\..*SERVER_ERROR: [-0-9a-f]+ conn-1 "
               "fd=[0-9]+: TREAD        was rcvd.*Failed to quiesce 9p conns in 0 sec\\.");
  p9_->SetLimitsForTest(P9ServerLimits());
  gate.release.Post();
}

TEST_F(P9ServerLifeTest, AnExitWithoutAStartHasNothingToDo) {
  P9Server p9(server());
  EXPECT_EQ(Fiber([&] { return p9.Exit(); }), TSK_OK);
  EXPECT_EQ(Fiber([&] { return p9.Exit(); }), TSK_OK);
  EXPECT_EQ(p9.warnFiber, nullptr);
}

}  // namespace
}  // namespace p9srvtest
