// The server connection over loopback TCP on a started server: malformed
// frames and which of them close the connection, the frame limit that an
// RVERSION raises, TFLUSH waiting for the request it names, slow-request
// warnings and the stuck-request watchdog, the wait for a server still in
// INIT, replies of a fail-stopped server and the ENOSPC of failed logs, the
// server side of TLS, the memory requirement of frames, and statistics
// copies that outlive their connection.

#include "kolm/p9/p9_server_conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kolm/hostlib/platform.h"
#include "kolm/hostlib/trace_writer.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_server.h"
#include "kolm/p9/wire/p9_log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/settings.h"
#include "kolm/storage/physical_log.h"
#include "tests/p9/p9_server_fixture.h"

namespace p9srvtest {
namespace {

using P9ServerConnTest = P9ServerTest;

// A line counts once however often it holds the text. Captured lines keep their newline, so a text
// that ends in "\n" must match up to the end of the line, and one that starts with a peer's idStr
// counts that connection's lines only.
int CountContaining(const std::string& text) {
  int n = 0;
  for (const std::string& line : LogCapture::Lines()) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}

// For lines that another thread may log after the peer has read its reply. A plain CountContaining
// at that moment could still see 0.
bool WaitForLine(const std::string& text) {
  return WaitUntil([&] { return CountContaining(text) > 0; });
}

// The first outstanding frame's receive time and log line.
void Outstanding(P9ServerConn* c, KOLMClock::time_point* rcvTime, std::string* line,
                 const char* prefix) {
  // The connection's own fibers change the list, so the reference to its front frame holds only
  // under the mutex. Both results are copied out before the guard goes.
  KOLMMutexGuard guard(c->mutex);
  // A failed ASSERT here returns from this helper alone. The caller goes on with the rcvTime and
  // line it passed in.
  ASSERT_FALSE(c->outstanding.empty());
  KOLM9PFrame& f = c->outstanding.front();
  *rcvTime = f.rcvTime;
  char buf[P9_LOG_LINE_SIZE];
  // Formats the descriptor with the caller's prefix, so that with "SERVER_WARN: " the text equals
  // the line a slow-request warning logs for the same frame. The newline added below makes it
  // comparable with a captured line.
  P9CmdFormat(&f.desc, prefix, buf, sizeof buf);
  *line = std::string(buf) + "\n";
}

// Runs every case on a connection of its own. A bad size field loses the place where the next
// frame starts, so those cases expect an error under P9_NOTAG and then a close. In the other cases
// the frame's bounds are known, so the error carries the request's tag and the connection must go
// on serving.
TEST_F(P9ServerConnTest, MalformedFramesGetAnErrorAndOnlyALostPlaceCloses) {
  // The case table and the connection hold this object's address, so it is declared outside the
  // loop and outlives both.
  KOLMGuxContext withCrossFd;
  withCrossFd.crossFd = 7;
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;
    // Empty means that no line is looked for. Where the case closes, the text is also counted with
    // the id string in front and must appear once.
    std::string line;  // after the connection's id string
    bool closes;
    KOLMGuxContext* vmContext;
  };
  // Serves two purposes. Behind a bad size field it is a valid frame that must not be answered,
  // and in the other cases it is the probe that shows the stream is still in step.
  const std::string clunk = RawFrame(TCLUNK, 0x40, LE32(1));
  // A 24-byte body shared by both zero-copy cases, which differ only in their tag and in the
  // context of the connection.
  const std::string readx = LE32(1) + LE64(0) + LE32(10) + LE32(0) + LE32(0);
  // The size cases sit on both sides of the allowed range: 6 is less than the 7-byte header, and
  // 9000 exceeds the 8192 in force before a TVERSION. The offset cases overrun the 64-bit range:
  // from UINT64_MAX - 10 there is room for 11 bytes but 100 are asked for, and from UINT64_MAX -
  // 99 there is room for 100 but 200 are sent.
  const Case cases[] = {
      {"size field 6", RawHeader(6, TCLUNK, 1) + clunk, RLError(P9_NOTAG, EINVAL),
       ": Invalid frame length: 6\n", true, nullptr},
      {"size field 9000 before TVERSION",
       RawHeader(9000, TWRITE, 2) + std::string(100, 'w') + clunk, RLError(P9_NOTAG, EINVAL),
       ": Invalid frame size: 8192 vs 9000\n", true, nullptr},
      {"a body that does not decode", RawFrame(TREAD, 3, LE32(1)), RLError(3, EINVAL), "", false,
       nullptr},
      {"a read past the last offset", TRead(4, 1, UINT64_MAX - 10, 100), RLError(4, EINVAL),
       ": TREAD w/ tag 0x4: offset 18446744073709551605 count 100 runs past the end of a file\n",
       false, nullptr},
      {"a write past the last offset", TWrite(5, 1, UINT64_MAX - 99, std::string(200, 'w')),
       RLError(5, EINVAL), "count 200 runs past the end of a file\n", false, nullptr},
      {"zero copy without a context", RawFrame(TREADX, 6, readx), RLError(6, ENXIO),
       ": Falling back non zero copy op=96 remote peer=0 crossfd=-1\n", false, nullptr},
      {"zero copy with a cross descriptor", RawFrame(TREADX, 7, readx),
       RawFrame(RREADX, 7, LE32(0)), "", false, &withCrossFd},
      {"a type that is not served", RawFrame(TWALK, 8, LE32(1) + LE32(2) + LE16(0)),
       RLError(8, EINVAL), "", false, nullptr},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that no count includes the lines of an earlier one.
    LogCapture log;
    {
      // The inner scope destroys the peer, which closes its end, before the loop waits for the
      // connection to go.
      Peer peer;
      ASSERT_EQ(Accept(&peer, id++,
                       [&](P9ServerConn* conn) {
                         conn->conn.SetTestHandler(TCLUNK, EmptyHandler());
                         conn->conn.SetTestHandler(TREADX, EmptyHandler());
                         conn->conn.vmContext = c.vmContext;
                       }),
                TSK_OK);
      peer.Send(c.bytes);
      EXPECT_EQ(peer.ReadFrame(), c.reply);
      if (!c.line.empty()) {
        EXPECT_TRUE(WaitForLine(c.line)) << c.line;
      }
      if (c.closes) {
        // Nothing after the refused size field was taken for a frame.
        EXPECT_TRUE(peer.SeesEnd());
        EXPECT_TRUE(WaitForConns(0));
        EXPECT_EQ(CountContaining(peer.idStr + c.line), 1) << peer.idStr + c.line;
      } else {
        // The probe's reply must be the very next frame. This also shows that the refused request
        // was answered once and no more.
        peer.Send(clunk);
        EXPECT_EQ(peer.ReadFrame(), RawFrame(RCLUNK, 0x40, ""));
        EXPECT_EQ(NumConns(), 1u);
      }
    }
    // The peer's end closed: the connection goes.
    EXPECT_TRUE(WaitForConns(0));
  }
}

// After the version exchange, sends a frame larger than the initial limit of 8192 and expects it
// to be served.
TEST_F(P9ServerConnTest, AnRVersionRaisesTheFrameLimit) {
  Peer peer;
  ASSERT_EQ(Accept(&peer, 1,
                   [](P9ServerConn* c) {
                     c->conn.SetTestHandler(
                         TVERSION, [](P9Conn*, const P9CmdDesc* request, P9CmdDesc* reply) {
                           // Echoes the requested msize, which makes 65536 the agreed size. The
                           // reply then has the same body as the request, so one string serves for
                           // both below.
                           reply->body.tversion.msize = request->body.tversion.msize;
                           snprintf(reply->body.tversion.version,
                                    sizeof reply->body.tversion.version, "9P2000.X");
                           return TSK_OK;
                         });
                     c->conn.SetTestHandler(
                         TWRITE, [](P9Conn*, const P9CmdDesc* request, P9CmdDesc* reply) {
                           // Reports the size that arrived, so the RWRITE shows that the whole
                           // payload was decoded.
                           reply->body.rcount.count = request->body.twrite.count;
                           return TSK_OK;
                         });
                   }),
            TSK_OK);
  const std::string version = LE32(65536) + LE16(8) + "9P2000.X";
  peer.Send(RawFrame(TVERSION, P9_NOTAG, version));
  EXPECT_EQ(peer.ReadFrame(), RawFrame(RVERSION, P9_NOTAG, version));
  // A TWRITE has 23 bytes before its data, so the frame is 60000 bytes in all: over the old 8192
  // and under the new 65536.
  const std::string data(60000 - 23, 'w');
  peer.Send(TWrite(9, 1, 0, data));
  EXPECT_EQ(peer.ReadFrame(), RawFrame(RWRITE, 9, LE32(static_cast<uint32_t>(data.size()))));
  EXPECT_EQ(peer.conn->sock.maxFrameSize.load(), 65536u);
}

TEST_F(P9ServerConnTest, AFlushWaitsForTheRequestItNamesAndAnUnknownTagAnswersAtOnce) {
  LogCapture log;
  // Declared before the peer and so destroyed after it, because the TREAD handler uses the gate.
  Gate gate;
  Peer peer;
  ASSERT_EQ(Accept(&peer, 1,
                   [&](P9ServerConn* c) {
                     c->conn.SetTestHandler(TREAD, gate.Handler());
                     c->conn.SetTestHandler(TFLUSH, EmptyHandler());
                   }),
            TSK_OK);
  peer.Send(TRead(0x10, 1, 0, 10));
  // The TREAD must be inside its handler before any TFLUSH goes out. Otherwise tag 0x10 might not
  // be outstanding yet, and the count of 2 commands in the log line below would not be certain.
  gate.entered.Wait();
  // An unknown tag: RFLUSH at once, the held request still running.
  peer.Send(RawFrame(TFLUSH, 0x12, LE16(0x77)));
  EXPECT_EQ(peer.ReadFrame(), RawFrame(RFLUSH, 0x12, ""));
  EXPECT_EQ(
      CountContaining(peer.idStr + ": tflush 0x12: failed to stop cmd w/ tag 0x77 (2 cmds)\n"), 1);
  // The held request's tag: RFLUSH only after the request's own reply.
  peer.Send(RawFrame(TFLUSH, 0x11, LE16(0x10)));
  // The gate opens only once the flush is known to be waiting. Opened earlier, the TREAD could
  // finish first and the flush would find no request to wait for.
  ASSERT_TRUE(WaitForLine(peer.idStr + ": tflush w/ tag 0x10 waiting.\n"));
  EXPECT_EQ(CountContaining(peer.idStr + ": tflush 0x11: TREAD w/ tag 0x10 stopped\n"), 1);
  gate.release.Post();
  // The order of these two reads is the point of the test: the RREAD of the held request comes
  // first, then the RFLUSH.
  EXPECT_EQ(peer.ReadFrame(), RawFrame(RREAD, 0x10, LE32(0)));
  EXPECT_EQ(peer.ReadFrame(), RawFrame(RFLUSH, 0x11, ""));
  EXPECT_TRUE(WaitForLine(peer.idStr + ": tflush w/ tag 0x10 done.\n"));
}

// Holds one TREAD in its handler under a fake clock, so that a test decides how old the request is
// without sleeping.
class P9SlowCmdTest : public P9ServerTest {
 protected:
  void SetUp() override {
    // The clock and the limits are set before the base SetUp runs, so that the server starts with
    // them.
    UseFakeClock();
    gFakeNowNs = 0;
    // The watcher stays asleep: the test calls it by hand.
    limits_.warnIntervalMs = 3600 * 1000;
    P9ServerTest::SetUp();
  }
  void TearDown() override {
    // Lets a held handler return before the base class tears the server down. The peer is still
    // open at this point, as members are destroyed only after TearDown.
    gate_.release.Post();
    P9ServerTest::TearDown();
  }
  // A connection with a TREAD held outstanding.
  void HoldRead() {
    // On return the TREAD is outstanding and its handler has been entered, which is what
    // Outstanding needs to find a front frame. A failed ASSERT leaves only this method, not the
    // test.
    ASSERT_EQ(
        Accept(&peer_, 1, [&](P9ServerConn* c) { c->conn.SetTestHandler(TREAD, gate_.Handler()); }),
        TSK_OK);
    peer_.Send(TRead(0x20, 1, 4096, 100));
    gate_.entered.Wait();
  }

  Gate gate_;
  Peer peer_;
};

// Moves the fake clock to a chosen age of the held request and calls the check by hand. The limit
// is exclusive: at 4.9 and at exactly 5.0 seconds nothing is logged, at 6.0 there is a warning.
TEST_F(P9SlowCmdTest, ARequestOutstandingPastFiveSecondsIsWarnedAbout) {
  HoldRead();
  KOLMClock::time_point rcvTime = 0;
  std::string requestLine;
  Outstanding(peer_.conn, &rcvTime, &requestLine, "SERVER_WARN: ");
  struct Case {
    double seconds;
    bool warned;
  } cases[] = {{4.9, false}, {5.0, false}, {6.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    LogCapture log;
    // Counted from the frame's receive time and not from zero, so the age is exact: 6.0 gives
    // rcvTime + 6000000000 ns.
    gFakeNowNs = rcvTime + static_cast<int64_t>(c.seconds * 1e9);
    // Starts at a value that is not expected, so the 0 below shows that the call wrote it.
    uint32_t numFids = 99;
    OnFiber([&] { peer_.conn->WarnSlowCmds(&numFids); });
    EXPECT_EQ(numFids, 0u);
    char line[128];
    snprintf(line, sizeof line, "SERVER_WARN: %s: TREAD        was rcvd %.1f sec ago\n",
             peer_.idStr.c_str(), c.seconds);
    EXPECT_EQ(CountContaining(line), c.warned ? 1 : 0) << line;
    EXPECT_EQ(CountContaining(requestLine), c.warned ? 1 : 0) << requestLine;
    // A warning is exactly two lines, the age and the request itself, and a request within the
    // limit logs neither.
    EXPECT_EQ(CountContaining("SERVER_WARN: "), c.warned ? 2 : 0);
  }
}

// Here the watcher itself has to act, so it wakes every 10 ms and a request becomes fatal after 3
// seconds.
class P9WatchdogTest : public P9SlowCmdTest {
 protected:
  void SetUp() override {
    UseFakeClock();
    gFakeNowNs = 0;
    limits_.warnIntervalMs = 10;
    limits_.slowCmdSec = 1.0;
    limits_.cmdFatalSec = 3;
    // Goes straight to P9ServerTest and leaves out P9SlowCmdTest::SetUp, which would put the
    // interval back to an hour. TearDown, with its release of the gate, is still inherited.
    P9ServerTest::SetUp();
  }
};

TEST_F(P9WatchdogTest, AStuckRequestEndsTheProcess) {
  HoldRead();
  KOLMClock::time_point rcvTime = 0;
  std::string requestLine;
  Outstanding(peer_.conn, &rcvTime, &requestLine, "SERVER_WARN: ");
  // The child process runs the test on a store of its own.
  const std::string expected =
      "SERVER_ERROR: [-0-9a-f]+ conn-1 fd=[0-9]+: TREAD        outstanding for more than 3 sec\\.";
  // The statement runs in the child alone. There the request becomes 3.5 seconds old, past the
  // limit of 3, and the wait whose condition is never true gives the watcher time to end the
  // process. The parent's clock does not move, so its own watcher sees no old request.
  EXPECT_DEATH(
      {
        gFakeNowNs = rcvTime + 3500000000;
        WaitUntil([] { return false; });
      },
      expected);
}

// Calls Accept9PConnection directly, as the fixture's Accept cannot change the server's state
// halfway. In INIT the call blocks until the server runs and then succeeds. In STOPPING it fails
// at once and the peer sees the end of the connection.
TEST_F(P9ServerConnTest, AConnectionWaitsForItsServerAndNoneStopsOne) {
  struct Case {
    KOLMServer::State state;
    TSK_ReturnStatus status;
    int notReady;  // "instance not ready (INIT)." lines
    int nowReady;
  } cases[] = {{KOLMServer::INIT, TSK_OK, 1, 1}, {KOLMServer::STOPPING, TSK_FAILURE, 0, 0}};
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(KOLMServer::StateName(c.state));
    LogCapture log;
    OnFiber([&] { server()->SetState(c.state); });
    Peer peer;
    sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    // The address is read while the pair still holds the descriptor.
    ASSERT_EQ(getpeername(peer.pair.ours, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int fd = peer.pair.ours;
    // The descriptor now belongs to the server side, which closes it even when the accept fails.
    // Clearing it here keeps the pair from closing it a second time.
    peer.pair.ours = -1;
    // Neither case expects this value, so a call that never stored its result would fail the
    // comparison.
    TSK_ReturnStatus status = TSK_BAD_PARAM;
    // Needs a fiber of its own because the INIT case blocks in the call while the test goes on to
    // change the state.
    KOLMFiber* accept = KOLMFiber_CreateOn(
        2, [&] { status = p9_->Accept9PConnection(fd, reinterpret_cast<sockaddr*>(&addr), id); },
        "accept");
    if (c.state == KOLMServer::INIT) {
      // Seeing this line first proves that the accept is really waiting. If RUNNING were set
      // earlier, the call could pass without logging either line.
      ASSERT_TRUE(WaitForLine(": instance not ready (INIT).\n"));
      OnFiber([&] { server()->SetState(KOLMServer::RUNNING); });
    }
    // The fiber writes status and reads id and addr by reference, so it must end before status is
    // checked and id is advanced.
    accept->Join();
    EXPECT_EQ(status, c.status);
    // Built by hand because the peer did not go through the fixture's Accept.
    const std::string idStr = " conn-" + std::to_string(id) + " fd=" + std::to_string(fd);
    EXPECT_EQ(CountContaining(idStr + ": instance not ready (INIT).\n"), c.notReady);
    EXPECT_EQ(CountContaining(idStr + ": instance is now ready.\n"), c.nowReady);
    if (c.status == TSK_OK) {
      // A type no handler serves.
      peer.Send(RawFrame(TWALK, 1, LE32(1) + LE32(2) + LE16(0)));
      EXPECT_EQ(peer.ReadFrame(), RLError(1, EINVAL));
    } else {
      EXPECT_TRUE(peer.SeesEnd());
    }
    // Puts the server back to RUNNING for the next case and for the teardown after the last one.
    OnFiber([&] { server()->SetState(KOLMServer::RUNNING); });
    id++;
  }
}

// Once the physical log is paralysed, an ENOSPC reply still reaches the peer and takes the server
// down with it. From then on an ordinary reply is dropped, while a further ENOSPC is still sent.
TEST_F(P9ServerConnTest, AFailStoppedServerDropsRepliesButAnEnospcOfFailedLogsIsSent) {
  checkStore_ = false;  // the physical log is paralysed below
  LogCapture log;
  Peer peer;
  ASSERT_EQ(Accept(&peer, 1,
                   [](P9ServerConn* c) {
                     // The handler itself succeeds and puts the error in the reply, so the
                     // connection sees an RLERROR to send and not a failed handler.
                     c->conn.SetTestHandler(
                         TSTATFS, [](P9Conn*, const P9CmdDesc* request, P9CmdDesc* reply) {
                           P9Conn::FailCmdErrno(request, ENOSPC, reply);
                           return TSK_OK;
                         });
                     c->conn.SetTestHandler(TGETATTR, EmptyHandler());
                   }),
            TSK_OK);
  OnFiber([&] { server()->GetPhysicalLog()->ParalyzePlog(TSK_IO_ERROR); });
  const std::string statfs = LE32(1);
  peer.Send(RawFrame(TSTATFS, 1, statfs));
  EXPECT_EQ(peer.ReadFrame(), RLError(1, ENOSPC));
  // Polled, because the server may turn unhealthy only after the peer has read the reply.
  ASSERT_TRUE(WaitUntil([&] { return !server()->IsHealthy(); }));
  EXPECT_EQ(CountContaining(peer.idStr + ": Sending reponse for err: 28\n"), 1);
  EXPECT_EQ(CountContaining(std::string("9PSRVR: ") + server()->GetName() +
                            ": 9P server shutdown with err: " + Err_Errno2String(ENOSPC) + "\n"),
            1);
  EXPECT_EQ(CountContaining(std::string("server unrecoverable error: ") +
                            TSK_ReturnStatusToString(TSK_NO_SPACE)),
            1);

  // This handler succeeds, so its reply is of the ordinary kind that a stopped server withholds.
  // Nothing can be read for it, which is why the log line is waited for instead.
  peer.Send(RawFrame(TGETATTR, 2, LE32(1) + LE64(0x3fff)));
  EXPECT_TRUE(WaitForLine(peer.idStr + ": TGETATTR   w/ tag 0x2: dropping reply\n"));
  // The next frame out is the next ENOSPC: nothing of the dropped reply.
  peer.Send(RawFrame(TSTATFS, 3, statfs));
  EXPECT_EQ(peer.ReadFrame(), RLError(3, ENOSPC));
}

// A self-signed certificate and key in `dir`, named by the TLS settings.
bool MakeCertificate(const TempDir& dir) {
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kolm-test -keyout '" +
      dir.File("key.pem") + "' -out '" + dir.File("cert.pem") + "' >/dev/null 2>&1";
  // A nonzero status also covers a machine without the tool. The callers then skip their test.
  if (system(cmd.c_str()) != 0) {
    return false;
  }
  // Callers must do this before Accept, since a connection loads the pair while it is being set
  // up.
  KOLMSettings_Get()->Set("kolmTLSCert", dir.File("cert.pem"));
  KOLMSettings_Get()->Set("kolmTLSPkey", dir.File("key.pem"));
  return true;
}

// The command's standard output.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  // fread gives 0 at the end of the output, so the loop runs until the command has closed it.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

// Lower-case digits without separators, the form that the client script prints with Python's
// hex().
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters for bytes from 0x80 up: 0xff must give the indexes 15 and 15, where
  // a signed char would give a negative one.
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The empty TCLUNK handler gives the TLS tests a request with a known reply, to show whether the
// connection still serves.
void TlsHandlers(P9ServerConn* c) {
  c->conn.SetTestHandler(TTLSHANDSHAKE, EmptyHandler());
  c->conn.SetTestHandler(TCLUNK, EmptyHandler());
}

// Both ends use the project's own socket class. The handshake request and its reply pass in clear,
// then the same descriptor carries TLS and a TCLUNK is served over it.
TEST_F(P9ServerConnTest, RequestsGoOnOverTlsAfterTheHandshakeReply) {
  TempDir dir;
  if (!MakeCertificate(dir)) {
    GTEST_SKIP() << "the openssl tool cannot make a certificate here";
  }
  Peer peer;
  ASSERT_EQ(Accept(&peer, 1, TlsHandlers), TSK_OK);
  EXPECT_TRUE(peer.conn->conn.tlsReady);
  peer.Send(RawFrame(TTLSHANDSHAKE, 1, ""));
  // The clear reply has to be read in full before the client socket takes over, or its bytes would
  // be mistaken for the start of the TLS handshake.
  ASSERT_EQ(peer.ReadFrame(), RawFrame(RTLSHANDSHAKE, 1, ""));
  KOLM9PSocket client;
  ASSERT_EQ(client.InitFromFD(peer.pair.peer, 3), TSK_OK);
  peer.pair.peer = -1;  // the client socket's now
  TSK_ReturnStatus status = TSK_FAILURE;
  OnFiber([&] { status = client.TLSConnect(std::chrono::seconds(10), false); });
  ASSERT_EQ(status, TSK_OK);
  FrameCollector got;
  // Installed before reading starts, so that no frame can arrive without a collector.
  got.Install(&client);
  client.StartReading();
  const std::string clunk = RawFrame(TCLUNK, 2, LE32(1));
  KOLM9PFrame f;
  f.Alloc(static_cast<unsigned>(clunk.size()));
  memcpy(f.buf, clunk.data(), clunk.size());
  f.len = static_cast<uint32_t>(clunk.size());
  // The frame lives on this stack, and the synchronous write is done with it before the lambda
  // returns.
  OnFiber([&] { ASSERT_EQ(client.WriteFrameSync(&f), TSK_OK); });
  ASSERT_TRUE(got.WaitForFrames(1));
  EXPECT_EQ(got.frames(), std::vector<std::string>{RawFrame(RCLUNK, 2, "")});
  std::string version;
  EXPECT_TRUE(peer.conn->sock.IsEncrypted(&version, nullptr));
  OnFiber([&] { client.Close(false); });
  EXPECT_TRUE(WaitForConns(0));
}

// An outside TLS client: Python's ssl module sends TTLSHANDSHAKE in clear,
// reads RTLSHANDSHAKE, wraps the socket and does TVERSION over TLS.
TEST_F(P9ServerConnTest, AnOutsideTlsClientSpeaksAfterTheHandshake) {
  TempDir dir;
  if (!MakeCertificate(dir)) {
    GTEST_SKIP() << "the openssl tool cannot make a certificate here";
  }
  if (system("python3 -c 'import ssl' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with its ssl module is not installed";
  }
  Peer peer;
  // No test handlers are installed, so the server's own handlers answer TTLSHANDSHAKE and
  // TVERSION.
  ASSERT_EQ(Accept(&peer, 1), TSK_OK);
  const std::string script = dir.File("client.py");
  {
    // The block closes the stream, which flushes the script to disk before python3 opens it.
    std::ofstream py(script);
    // The script reads exactly the length that a frame's size field gives, so no TLS byte is
    // swallowed before wrap_socket. Certificate checks are off because the certificate is
    // self-signed.
    py << R"(import socket, ssl, struct, sys
s = socket.socket(fileno=int(sys.argv[1]))
def frame(t, tag, body):
    return struct.pack('<IBH', 7 + len(body), t, tag) + body
def read(sock):
    head = b''
    while len(head) < 4:
        head += sock.recv(4 - len(head))
    n = struct.unpack('<I', head)[0]
    rest = b''
    while len(rest) < n - 4:
        rest += sock.recv(n - 4 - len(rest))
    return head + rest
s.sendall(frame(82, 1, b''))
print(read(s).hex())
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
t = ctx.wrap_socket(s)
version = b'9P2000.X'
t.sendall(frame(100, 0xffff, struct.pack('<IH', 65536, len(version)) + version))
print(read(t).hex())
)";
  }
  // The client's process inherits the test's end of the connection.
  ASSERT_EQ(fcntl(peer.pair.peer, F_SETFD, 0), 0);
  // Standard error is merged in, so a Python traceback shows up in the comparison below.
  const std::string cmd =
      "python3 '" + script + "' " + std::to_string(peer.pair.peer) + " 2>&1";
  const std::string out = RunCommand(cmd);
  const std::string tls = RawFrame(RTLSHANDSHAKE, 1, "");
  const std::string rversion = RawFrame(RVERSION, P9_NOTAG, LE32(65536) + LE16(8) + "9P2000.X");
  EXPECT_EQ(out, Hex(tls) + "\n" + Hex(rversion) + "\n");
  std::string version;
  // The connection can still be examined after the client's process has ended, because the test
  // holds its own descriptor for the same socket.
  EXPECT_TRUE(peer.conn->sock.IsEncrypted(&version, nullptr));
}

// After the clear RTLSHANDSHAKE the server takes the next bytes as TLS. A peer that goes on in
// clear must lose its connection and not be served.
TEST_F(P9ServerConnTest, AFailedTlsAcceptClosesTheConnection) {
  TempDir dir;
  if (!MakeCertificate(dir)) {
    GTEST_SKIP() << "the openssl tool cannot make a certificate here";
  }
  LogCapture log;
  Peer peer;
  ASSERT_EQ(Accept(&peer, 1, TlsHandlers), TSK_OK);
  peer.Send(RawFrame(TTLSHANDSHAKE, 1, ""));
  ASSERT_EQ(peer.ReadFrame(), RawFrame(RTLSHANDSHAKE, 1, ""));
  // Not a ClientHello: a 9P frame in clear.
  peer.Send(RawFrame(TCLUNK, 2, LE32(1)));
  EXPECT_TRUE(peer.SeesEnd());
  EXPECT_TRUE(WaitForConns(0));
  // The match stops before the reason, whose wording comes from the failed handshake.
  EXPECT_EQ(CountContaining(peer.idStr + ": TLS handshake with proxy 127.0.0.1 failed: "), 1);
}

// Missing files do not make Accept fail. They leave tlsReady false and the connection serves
// requests in clear.
TEST_F(P9ServerConnTest, WithoutACertificateTheConnectionServesInClear) {
  LogCapture log;
  KOLMSettings_Get()->Set("kolmTLSCert", "/nonexistent/cert.pem");
  KOLMSettings_Get()->Set("kolmTLSPkey", "/nonexistent/key.pem");
  Peer peer;
  ASSERT_EQ(Accept(&peer, 1, TlsHandlers), TSK_OK);
  EXPECT_FALSE(peer.conn->conn.tlsReady);
  EXPECT_EQ(CountContaining(peer.idStr +
                            ": Init: LoadCertKeyPair failed: " + Err_Errno2String(ENOKEY) + "\n"),
            1);
  peer.Send(RawFrame(TCLUNK, 2, LE32(1)));
  EXPECT_EQ(peer.ReadFrame(), RawFrame(RCLUNK, 2, ""));
}

// A connection says nothing of the key pair until TLS is set up or asked for;
// a TTLSHANDSHAKE without a pair is refused with ENOKEY and logged then.
TEST_F(P9ServerConnTest, TheKeyPairIsLoggedOnlyWhenTlsIsSetUpOrAskedFor) {
  struct Case {
    const char* name;
    bool setUp;  // the settings name (missing) certificate and key files
    std::string why;
  } cases[] = {
      {"not set up", false, "TLS is not set up (no certificate and key)"},
      {"set up, files missing", true, "the certificate and key did not load"},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    if (c.setUp) {
      KOLMSettings_Get()->Set("kolmTLSCert", "/nonexistent/cert.pem");
      KOLMSettings_Get()->Set("kolmTLSPkey", "/nonexistent/key.pem");
    } else {
      // Removing the settings is a different case from naming files that do not exist: here not
      // even a failed load may be logged.
      KOLMSettings_Get()->Remove("kolmTLSCert");
      KOLMSettings_Get()->Remove("kolmTLSPkey");
    }
    {
      Peer peer;
      ASSERT_EQ(
          Accept(&peer, id++,
                 [](P9ServerConn* conn) { conn->conn.SetTestHandler(TCLUNK, EmptyHandler()); }),
          TSK_OK);
      EXPECT_FALSE(peer.conn->conn.tlsReady);
      peer.Send(RawFrame(TCLUNK, 2, LE32(1)));
      EXPECT_EQ(peer.ReadFrame(), RawFrame(RCLUNK, 2, ""));
      EXPECT_EQ(CountContaining("LoadCertKeyPair"), c.setUp ? 2 : 0);  // the socket's and ours
      EXPECT_EQ(CountContaining("TTLSHANDSHAKE refused"), 0);

      // Logged before the reply goes out.
      peer.Send(RawFrame(TTLSHANDSHAKE, 3, ""));
      EXPECT_EQ(peer.ReadFrame(), RLError(3, ENOKEY));
      EXPECT_EQ(CountContaining(peer.idStr + ": TTLSHANDSHAKE refused: " + c.why + ": " +
                                Err_Errno2String(ENOKEY) + "\n"),
                1);
      // The count has not changed, so refusing the handshake did not try to load the pair again.
      EXPECT_EQ(CountContaining("LoadCertKeyPair"), c.setUp ? 2 : 0);
      // The connection serves on in clear.
      peer.Send(RawFrame(TCLUNK, 4, LE32(1)));
      EXPECT_EQ(peer.ReadFrame(), RawFrame(RCLUNK, 4, ""));
    }
    EXPECT_TRUE(WaitForConns(0));
  }
  // The settings object is shared by the tests in this process, so the missing paths must not stay
  // behind.
  KOLMSettings_Get()->Remove("kolmTLSCert");
  KOLMSettings_Get()->Remove("kolmTLSPkey");
}

// Checks the byte count per frame. A read is 23 bytes long and its count of 100000 is capped at
// 65536, so it covers offsets 4000 to 69535, which are pages 0 to 16 and thus 17 pages. The write
// of 200 bytes at 4095 covers offsets 4095 to 4294, two pages. A span past the last offset expects
// 0, and a read that does not decode adds no pages.
TEST_F(P9ServerConnTest, TheMemoryRequirementOfAFrame) {
  // The block of 8192 used in the sums below is 1 << 13, so they hold only with this shift.
  ASSERT_EQ(server()->param_.metaBlkShift, 13u);
  const uint64_t block = 8192;
  const uint64_t walkBodies = P9Cmd_GetDescAllocSize(TWALK) + P9Cmd_GetDescAllocSize(RWALK);
  struct Case {
    const char* name;
    std::string frame;
    uint64_t bytes;
  } cases[] = {
      {"a read: count capped, 17 pages", TRead(1, 1, 4000, 100000),
       23 + 38055 + 65536 + 17 * 4096 + block},
      {"a write over two pages", TWrite(1, 1, 4095, std::string(200, 'w')),
       223 + 38055 + 2 * 4096 + block},
      {"a write ending on the last byte", TWrite(1, 1, UINT64_MAX - 99, std::string(100, 'w')),
       123 + 38055 + 4096 + block},
      {"a write past the last byte", TWrite(1, 1, UINT64_MAX - 99, std::string(4096, 'w')), 0},
      {"a read past the last byte", TRead(1, 1, UINT64_MAX - 10, 100), 0},
      {"a read that does not decode", RawFrame(TREAD, 1, LE32(1)), 11 + 38055 + block},
      {"an rpc", RawFrame(TRPC, 1, LE32(2) + "{}"), 13 + 38055 + 100104 + block},
      {"a walk's bodies", RawFrame(TWALK, 1, LE32(1) + LE32(2) + LE16(0)),
       17 + walkBodies + 38055 + block},
      {"type 255", RawFrame(255, 1, "x"), 8 + 38055 + block},
  };
  // Built without a socket or an address and never accepted. Only the computation is called on it.
  P9ServerConn c(p9_, -1, nullptr, 99);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    KOLM9PFrame f;
    f.Alloc(static_cast<unsigned>(cs.frame.size()));
    memcpy(f.buf, cs.frame.data(), cs.frame.size());
    f.len = static_cast<uint32_t>(cs.frame.size());
    EXPECT_EQ(c.ComputeMemoryRequirement(&f), cs.bytes);
  }
  // The last byte of a span may lie at UINT64_MAX itself: one byte there fits and two do not. A
  // count of 0 never wraps, and UINT64_MAX bytes from 0 end one short of the last offset.
  EXPECT_FALSE(KOLM9PServerNS::P9SpanWraps(UINT64_MAX, 1));
  EXPECT_TRUE(KOLM9PServerNS::P9SpanWraps(UINT64_MAX, 2));
  EXPECT_FALSE(KOLM9PServerNS::P9SpanWraps(UINT64_MAX, 0));
  EXPECT_FALSE(KOLM9PServerNS::P9SpanWraps(0, UINT64_MAX));
}

TEST_F(P9ServerConnTest, StatisticsAreCopiesThatOutliveTheirConnection) {
  // Declared outside the block, so that it can be read after both connections are gone.
  std::vector<P9ConnStat> stats;
  {
    Peer a;
    Peer b;
    ASSERT_EQ(
        Accept(&a, 7, [](P9ServerConn* c) { c->conn.SetTestHandler(TCLUNK, EmptyHandler()); }),
        TSK_OK);
    ASSERT_EQ(Accept(&b, 8), TSK_OK);
    for (uint16_t tag = 1; tag <= 3; tag++) {
      a.Send(RawFrame(TCLUNK, tag, LE32(1)));
      // Reading each reply before the next request means that all three requests are finished when
      // the statistics are taken.
      EXPECT_EQ(a.ReadFrame(), RawFrame(RCLUNK, tag, ""));
    }
    OnFiber([&] { p9_->PopulateVolStats(&stats); });
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[1].connId, 8u);
    EXPECT_EQ(stats[1].stats.numRcvd, 0u);
    // Compared inside the block, because a.conn must still exist for it.
    EXPECT_EQ(stats[0].mgrIndex, static_cast<uint32_t>(a.conn->mgrIndex));
  }
  EXPECT_TRUE(WaitForConns(0));
  EXPECT_EQ(stats[0].connId, 7u);
  EXPECT_EQ(stats[0].rootUuid, server()->GetUUID());
  EXPECT_EQ(stats[0].stats.numRcvd, 3u);
  EXPECT_EQ(stats[0].stats.ops[TCLUNK].count, 3u);
}

// Turns tracing on for two requests, one served and one refused, then parses the trace file and
// compares the request and reply payloads byte by byte.
TEST_F(P9ServerConnTest, RequestsAndRepliesAreTraced) {
  TempDir dir;
  KOLMPlatformOptions options;
  options.traceDir = dir.path();
  options.daemon = options.serverRole = true;
  std::thread([&] { ASSERT_EQ(KOLMPlatform::TraceInit(options, 2, 1 << 20), TSK_OK); }).join();
  // Keeps the old level so that it can be put back once the trace is closed.
  const int oldLevel = KOLMPlatform::traceLevel.exchange(KOLMMaxTraceLevel);
  {
    Peer peer;
    // The id has eight different bytes, so a wrong byte order or a cut-off value would show in the
    // records.
    ASSERT_EQ(Accept(&peer, 0x0102030405060708ull,
                     [](P9ServerConn* c) { c->conn.SetTestHandler(TCLUNK, EmptyHandler()); }),
              TSK_OK);
    peer.Send(RawFrame(TCLUNK, 0x1234, LE32(1)));
    EXPECT_EQ(peer.ReadFrame(), RawFrame(RCLUNK, 0x1234, ""));
    peer.Send(RawFrame(TWALK, 0x99, LE32(1) + LE32(2) + LE16(0)));
    EXPECT_EQ(peer.ReadFrame(), RLError(0x99, EINVAL));
  }
  // The connection has to be gone before the flush, so that it adds no record while the file is
  // being finished.
  EXPECT_TRUE(WaitForConns(0));
  KOLMPlatform::TraceFlush();
  KOLMPlatform::TraceExit();
  KOLMPlatform::traceLevel = oldLevel;

  std::ifstream in(KOLMPlatform::TraceFileBase(options) + ".trc", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> records;  // payloads of the request and reply events
  // Each record starts with its own length, which includes the header. The loop steps by that
  // length and stops when less than a header is left.
  for (size_t at = 0; at + KOLMTraceRecordHeaderSize <= bytes.size();) {
    const uint32_t len = P9GetLE32(reinterpret_cast<const uint8_t*>(bytes.data() + at));
    // A shorter length would underflow the payload size below, and a length of 0 would keep the
    // loop in place for ever.
    ASSERT_GE(len, KOLMTraceRecordHeaderSize);
    const std::string payload =
        bytes.substr(at + KOLMTraceRecordHeaderSize, len - KOLMTraceRecordHeaderSize);
    // Other records in the file are passed over. The payload's first byte separates requests (3)
    // from replies (4).
    if (static_cast<uint8_t>(bytes[at + 4]) == 92 && !payload.empty() &&
        (payload[0] == 3 || payload[0] == 4)) {
      records.push_back(payload);
    }
    at += len;
  }
  const ZARNUUID root = server()->GetUUID();
  const std::string head =
      std::string(reinterpret_cast<const char*>(&root), sizeof root) + LE64(0x0102030405060708ull);
  // A request record holds the frame's length, type and tag: 11 is the 7-byte header plus 4 for
  // TCLUNK, 17 is 7 plus 10 for TWALK. A reply record holds its own type and tag, then the type of
  // the request and the error, 0 on success. The order is fixed because the peer reads each reply
  // before it sends the next request.
  const std::vector<std::string> expected = {
      std::string(1, 3) + head + LE32(11) + static_cast<char>(TCLUNK) + LE16(0x1234),
      std::string(1, 4) + head + static_cast<char>(RCLUNK) + LE16(0x1234) +
          static_cast<char>(TCLUNK) + LE32(0),
      std::string(1, 3) + head + LE32(17) + static_cast<char>(TWALK) + LE16(0x99),
      std::string(1, 4) + head + static_cast<char>(RLERROR) + LE16(0x99) +
          static_cast<char>(TWALK) + LE32(EINVAL),
  };
  EXPECT_EQ(records, expected);
}

}  // namespace
}  // namespace p9srvtest
