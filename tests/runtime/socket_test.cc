// Stream sockets and listeners on the fiber managers' loops, without TLS: data
// flow, the one end-of-stream report, pause and stop, writes after the end,
// close, detach, accept callbacks and the stop of accepting.
#include "kolm/runtime/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/server_socket.h"
#include "kolm/runtime/socket_helpers.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/runtime/socket_reader.h"

namespace {

using SocketTest = FiberRuntimeTest;
namespace asio = boost::asio;

// Runs `fn` in a fiber of manager `index` and waits for it from this thread.
template <typename F>
void OnManager(int index, F fn) {
  // The Join is what lets callers capture their locals by reference: fn has ended before this
  // returns. A failed ASSERT inside fn leaves only the lambda, so the test body goes on after it.
  KOLMFiber_CreateOn(index, std::move(fn), "test")->Join();
}

size_t CountLogLines(const std::string& text) {
  size_t n = 0;
  for (const auto& l : LogCapture::Lines()) {
    // The comparison adds 0 or 1, so a line that holds the text twice still counts once.
    n += l.find(text) != std::string::npos;
  }
  return n;
}

// What a socket delivers to its reader.
using Reader = SocketReader;

// A plain descriptor, closed at the end of the scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    // -1 means there is nothing to close. A test that closes the descriptor by hand must set fd
    // back to -1, or this would close a number the kernel may have given to something else by
    // then.
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Connects `s` on manager `mgr` to a plain listener; returns the peer's end.
int ConnectToPlainPeer(KOLMSocket* s, unsigned mgr) {
  uint16_t port = 0;
  Fd listener;
  // port goes in as 0 and comes back as the one the listener got, which the Connect below needs.
  EXPECT_EQ(KOLMSockServerPosixInit(true, &port, &listener.fd), TSK_OK);
  EXPECT_EQ(s->Connect(mgr, "127.0.0.1", port, 5000), TSK_OK);
  // Connect can finish before this call because the kernel completes TCP connections from the
  // listen backlog. The accepted descriptor stays open when the listener is closed at the return,
  // and the caller owns it.
  int peer = accept(listener.fd, nullptr, nullptr);
  // A read that waits for an end that never comes fails the test, not CTest.
  struct timeval limit = {20, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return peer;
}

std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // Both the end of the stream (0) and an error or expired receive timeout (-1) end the loop;
    // what arrived before is returned in either case.
    if (n <= 0) {
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(SocketError, AsioAndTlsErrorsBecomeStatuses) {
  struct Case {
    boost::system::error_code ec;
    KOLMSocketErrorKind kind;
    int errnoValue;
    TSK_ReturnStatus status;
  };
  using Kind = KOLMSocketErrorKind;
  // An error that carries an errno value keeps it, as broken_pipe gives EPIPE and TSK_ERRNO_BASE +
  // EPIPE, while refused and reset have statuses of their own. operation_aborted is ECANCELED on
  // POSIX, yet it must come out as NOT_OPEN with errno 0. host_not_found is not in the system
  // category, so its number must not be taken for an errno.
  const Case cases[] = {
      {asio::error::eof, Kind::END_OF_FILE, 0, TSK_NOT_CONNECTED},
      {asio::ssl::error::stream_truncated, Kind::END_OF_FILE, 0, TSK_NOT_CONNECTED},
      {asio::error::operation_aborted, Kind::NOT_OPEN, 0, TSK_NOT_CONNECTED},
      {asio::error::connection_refused, Kind::INTERNAL_ERROR, ECONNREFUSED, TSK_CONN_REFUSED},
      {asio::error::connection_reset, Kind::INTERNAL_ERROR, ECONNRESET, TSK_ECONNRESET},
      {asio::error::broken_pipe, Kind::INTERNAL_ERROR, EPIPE, TSK_ERRNO_BASE + EPIPE},
      {asio::error::timed_out, Kind::INTERNAL_ERROR, ETIMEDOUT, TSK_ERRNO_BASE + ETIMEDOUT},
      {boost::system::error_code(0x0A000086, asio::error::get_ssl_category()), Kind::SSL_ERROR, 0,
       TSK_FAILURE},
      {asio::error::host_not_found, Kind::UNKNOWN, 0, TSK_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    KOLMSocketException ex = KOLMSocketExceptionFromError(c.ec);
    EXPECT_EQ(ex.kind, c.kind);
    EXPECT_EQ(ex.errnoValue, c.errnoValue);
    EXPECT_EQ(KOLMSocketStatusFromError(c.ec), c.status);
  }
}

TEST_F(SocketTest, TwoSocketsExchangeDataInOrder) {
  uint16_t port = 0;
  int listenFd = -1;
  ASSERT_EQ(KOLMSockServerPosixInit(true, &port, &listenFd), TSK_OK);
  KOLMServerSocket server;
  KOLMMutex mu;
  std::vector<int> accepted;
  // The listener is set up in a fiber of manager 1, while the test thread later picks the
  // descriptor out of accepted and wraps it in served.
  OnManager(1, [&] {
    ASSERT_EQ(server.Init(listenFd), TSK_OK);
    server.SetAcceptCB(
        [&](int fd, const struct sockaddr*, socklen_t) {
          // The callback runs on the listener's loop while the test thread polls the vector, so
          // both sides take mu.
          KOLMMutexGuard g(mu);
          accepted.push_back(fd);
        },
        nullptr);
    ASSERT_EQ(server.StartAccepting(), TSK_OK);
  });

  KOLMSocket client;
  KOLMSocket served;
  // The client lives on manager 2 and is driven from a fiber there (its own
  // loop); the served end is driven from this plain thread.
  OnManager(2, [&] { ASSERT_EQ(client.Connect(2, "127.0.0.1", port, 5000), TSK_OK); });
  // A successful Connect says only that the kernel took the connection; the accept callback may
  // run later. Once the one connection is in, nothing else is appended, so accepted[0] can be read
  // without the lock.
  ASSERT_TRUE(WaitUntil([&] {
    KOLMMutexGuard g(mu);
    return accepted.size() == 1;
  }));
  ASSERT_EQ(served.InitFromFD(accepted[0], 1), TSK_OK);
  EXPECT_FALSE(served.IsNull());
  Reader servedReader(&served, 1000);
  served.StartReading();

  // Many queued writes of uneven sizes must arrive whole and in order.
  std::string sent;
  std::vector<std::string> chunks;
  for (int i = 0; i < 200; i++) {
    // Sizes run from 1 to 5000 bytes: i=0 gives 1, i=1 gives 2920, i=2 gives 839. The letter
    // changes with each chunk, so two swapped chunks show up in the comparison with sent.
    chunks.push_back(std::string(1 + (i * 7919) % 5000, static_cast<char>('a' + i % 26)));
    sent += chunks.back();
  }
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  OnManager(2, [&] {
    for (const std::string& c : chunks) {
      // A completion may come after this fiber has ended, so the counters and chunks live in the
      // test body rather than in the lambda.
      client.Write(c.data(), c.size(), [&](TSK_ReturnStatus s) {
        failed += s != TSK_OK;
        done++;
      });
    }
  });
  ASSERT_TRUE(servedReader.WaitForBytes(sent.size()));
  // Arrival of the bytes does not prove that the write callbacks ran, so they are awaited
  // separately. failed is raised before done in the callback, so at done == 200 it is final.
  ASSERT_TRUE(WaitUntil([&] { return done == 200; }));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(servedReader.data(), sent);

  // And back: one large synchronous write.
  Reader clientReader(&client, 1000);
  OnManager(2, [&] { client.StartReading(); });
  std::string big(1 << 20, 'x');
  // The 1 MiB string has 256 blocks of 4096 bytes, and the first byte of each gets the block
  // number, 0 to 255. A lost or swapped block then breaks the comparison, which a string of equal
  // letters would not show as clearly.
  for (size_t i = 0; i < big.size(); i += 4096) {
    big[i] = static_cast<char>(i / 4096);
  }
  EXPECT_EQ(served.WriteSync(big.data(), big.size()), TSK_OK);
  ASSERT_TRUE(clientReader.WaitForBytes(big.size()));
  EXPECT_EQ(clientReader.data(), big);

  // The readers are declared after the sockets and so destroyed before them, while the socket
  // callbacks hold a pointer to their reader. Ending the sockets here keeps a callback from
  // reaching a reader that is gone.
  OnManager(2, [&] { client.Exit(); });
  served.Exit();
  server.Exit();
}

TEST_F(SocketTest, AcceptCallbacksAndStopAcceptingWaits) {
  struct Case {
    const char* name;
    bool unixDomain;
    bool stopOnLoopFiber;  // StopAccepting from a fiber of the listener's manager
    const char* peerPrefix;
  };
  const Case cases[] = {
      {"tcp, stopped from a plain thread", false, false, "127.0.0.1:"},
      {"unix, stopped from the listener's manager", true, true, "unix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    TempDir dir;
    std::string path = dir.File("listen.sock");
    uint16_t port = 0;
    int listenFd = -1;
    if (c.unixDomain) {
      ASSERT_EQ(KOLMSockServerUnixInit(path, &listenFd), TSK_OK);
    } else {
      ASSERT_EQ(KOLMSockServerPosixInit(true, &port, &listenFd), TSK_OK);
    }
    // The ASSERTs need a lambda that returns nothing, so the descriptor goes out through the
    // argument. A failure leaves only the lambda.
    auto connectClient = [&](Fd* client) {
      if (c.unixDomain) {
        ASSERT_EQ(KOLMSockUnixConnect(path, &client->fd), TSK_OK);
      } else {
        ASSERT_EQ(KOLMSockPosixConnect("127.0.0.1", port, &client->fd), TSK_OK);
      }
    };

    KOLMServerSocket server;
    KOLMMutex mu;
    std::vector<std::pair<int, std::string>> accepted;  // descriptor, peer text
    OnManager(3, [&] {
      // Init takes no manager number. It is called from a fiber of manager 3, and the callback
      // below expects to run on that same manager.
      ASSERT_EQ(server.Init(listenFd), TSK_OK);
      server.SetAcceptCB(
          [&](int fd, const struct sockaddr* peer, socklen_t len) {
            EXPECT_EQ(KOLMFiber_GetManagerIndex(), 3u);
            // The callback runs directly on the loop, not in a fiber, so it must not wait for
            // anything that needs this loop to go on.
            EXPECT_FALSE(KOLMFiber_OnFiber());
            // The connecting unix sockets are not bound to a path, so there is no address worth
            // printing and only the family is recorded.
            std::string text = peer->sa_family == AF_UNIX ? "unix" : "";
            if (peer->sa_family == AF_INET) {
              char ip[KOLM_SOCK_ADDR_TEXT_SIZE];
              uint16_t peerPort = 0;
              KOLMSockAddr2IP(peer, ip, sizeof ip, &peerPort);
              text = std::string(ip) + ":" + std::to_string(peerPort);
            }
            KOLMMutexGuard g(mu);
            // From here on the descriptor belongs to the test, which closes it at the end of the
            // case.
            accepted.emplace_back(fd, text);
          },
          nullptr);
      ASSERT_EQ(server.StartAccepting(), TSK_OK);
    });
    auto numAccepted = [&] {
      KOLMMutexGuard g(mu);
      return accepted.size();
    };

    // More than one wake-up's worth of connections.
    Fd clients[7];
    for (Fd& client : clients) {
      connectClient(&client);
    }
    ASSERT_TRUE(WaitUntil([&] { return numAccepted() == 7; }));
    for (size_t i = 0; i < 7; i++) {
      EXPECT_EQ(accepted[i].second.rfind(c.peerPrefix, 0), 0u) << accepted[i].second;
      char line[200];
      // The expected text stops after the prefix. For TCP it ends at the colon, and the port that
      // follows in the log is not compared.
      snprintf(line, sizeof line, "SRVRSKT: fd=%d -- accepted connection w/ fd=%d from %s",
               listenFd, accepted[i].first, c.peerPrefix);
      EXPECT_TRUE(LogCapture::Contains(line)) << line;
      if (!c.unixDomain) {
        // Replies leave at once, not behind Nagle's wait for an ACK.
        int on = 0;
        socklen_t onLen = sizeof on;
        ASSERT_EQ(getsockopt(accepted[i].first, IPPROTO_TCP, TCP_NODELAY, &on, &onLen), 0);
        EXPECT_NE(on, 0);
      }
    }
    if (!c.unixDomain) {
      // The peer address is the client's own end.
      struct sockaddr_in local;
      socklen_t len = sizeof local;
      ASSERT_EQ(getsockname(clients[0].fd, reinterpret_cast<struct sockaddr*>(&local), &len), 0);
      // The clients connect one after another and the backlog is served in order, so the first
      // accepted descriptor belongs to clients[0].
      EXPECT_EQ(accepted[0].second, "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    }

    if (c.stopOnLoopFiber) {
      // Here the caller shares the manager with the listener. StopAccepting has to let that
      // manager's loop run while it waits, or the stop could not finish.
      OnManager(3, [&] { server.StopAccepting(); });
    } else {
      server.StopAccepting();
    }
    // The lines are read right after StopAccepting returns, with no polling, so the "accept
    // stopped" line must have been logged before the return.
    std::vector<std::string> lines = LogCapture::Lines();
    // Gives the index of the first line with the text, or lines.size() when there is none. A
    // missing "stopping" line therefore also fails the order check below, since its index is then
    // the largest.
    auto find = [&](const std::string& text) {
      for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find(text) != std::string::npos) {
          return i;
        }
      }
      return lines.size();
    };
    char stopping[100];
    char stopped[100];
    snprintf(stopping, sizeof stopping, "SRVRSKT: fd=%d -- stopping accept", listenFd);
    snprintf(stopped, sizeof stopped, "SRVRSKT: fd=%d -- accept stopped", listenFd);
    ASSERT_LT(find(stopped), lines.size());
    EXPECT_LT(find(stopping), find(stopped));

    // Stopped means stopped: a new connection waits in the backlog...
    Fd late;
    connectClient(&late);
    // There is no event to wait for when nothing is meant to happen, so this check takes a fixed
    // pause.
    KOLMFiber_Usleep(200 * 1000);
    EXPECT_EQ(numAccepted(), 7u);
    // ...until accepting starts again. A second stop is a no-op.
    OnManager(3, [&] { ASSERT_EQ(server.StartAccepting(), TSK_OK); });
    ASSERT_TRUE(WaitUntil([&] { return numAccepted() == 8; }));

    server.Exit();
    server.StopAccepting();
    // The first stop and the one inside Exit, after accepting was started again, log one line
    // each. The StopAccepting after Exit must add none.
    EXPECT_EQ(CountLogLines(stopped), 2u);
    // The listener is closed with the server socket.
    Fd refused;
    if (c.unixDomain) {
      // A unix connect fails with ECONNREFUSED if the socket file is still there and with ENOENT
      // if it is gone, so any failure will do.
      EXPECT_NE(KOLMSockUnixConnect(path, &refused.fd), TSK_OK);
    } else {
      EXPECT_EQ(KOLMSockPosixConnect("127.0.0.1", port, &refused.fd), TSK_CONN_REFUSED);
    }
    // Holds the seven descriptors and the late one. The server has exited, so nothing is appended
    // any more and the lock is not needed.
    for (auto& a : accepted) {
      close(a.first);
    }
  }
}

TEST_F(SocketTest, PeerCloseIsReportedOnceAsRetry) {
  LogCapture capture;
  KOLMSocket s;
  Fd peer{ConnectToPlainPeer(&s, 4)};
  ASSERT_GE(peer.fd, 0);
  Reader reader(&s, 1000);
  s.StartReading();
  ASSERT_EQ(write(peer.fd, "abc", 3), 3);
  close(peer.fd);
  peer.fd = -1;
  ASSERT_TRUE(reader.WaitForErrors(1));
  // No wait is needed for the data: the end of the stream comes behind "abc", so by the time the
  // end is reported the bytes have been delivered.
  EXPECT_EQ(reader.data(), "abc");
  char line[100];
  snprintf(line, sizeof line, "KOLMSKT: fd=%d -- readEOF", s.fd());
  EXPECT_TRUE(LogCapture::Contains(line));
  // Neither StopReading nor Close adds a second report.
  s.StopReading();
  s.Close();
  KOLMFiber_Usleep(50 * 1000);
  EXPECT_EQ(reader.errors(), std::vector<TSK_ReturnStatus>{TSK_RETRY});
  EXPECT_EQ(CountLogLines("readEOF"), 1u);
}

TEST_F(SocketTest, StopReadingDeliversRetryUnlessPaused) {
  struct Case {
    bool paused;
    std::vector<TSK_ReturnStatus> expected;
  };
  // A socket that is reading tells its reader of the stop with one TSK_RETRY; a paused one is
  // stopped silently.
  const Case cases[] = {{false, {TSK_RETRY}}, {true, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paused ? "paused" : "reading");
    KOLMSocket s;
    Fd peer{ConnectToPlainPeer(&s, 5)};
    Reader reader(&s, 1000);
    s.StartReading();
    if (c.paused) {
      s.PauseReading();
    }
    s.StopReading();
    EXPECT_EQ(reader.errors(), c.expected);  // delivered before StopReading returns
    // The callbacks are gone: nothing of the peer's reaches the reader.
    ASSERT_EQ(write(peer.fd, "late", 4), 4);
    s.StopReading();
    KOLMFiber_Usleep(50 * 1000);
    EXPECT_EQ(reader.data(), "");
    EXPECT_EQ(reader.errors(), c.expected);
    s.Exit();
  }
}

TEST_F(SocketTest, PausedReaderGetsNothingUntilResumed) {
  KOLMSocket s;
  Fd peer{ConnectToPlainPeer(&s, 6)};
  Reader reader(&s, 1000);
  EXPECT_FALSE(s.IsReadPaused());
  s.StartReading();
  ASSERT_EQ(write(peer.fd, "one", 3), 3);
  // Waiting here puts "one" before the pause; otherwise it could be held back together with "two".
  ASSERT_TRUE(reader.WaitForBytes(3));
  s.PauseReading();
  EXPECT_TRUE(s.IsReadPaused());
  ASSERT_EQ(write(peer.fd, "two", 3), 3);
  // Now both data and the end of the stream are pending in the kernel, and the pause has to hold
  // back the one as well as the other.
  close(peer.fd);
  peer.fd = -1;
  KOLMFiber_Usleep(100 * 1000);
  EXPECT_EQ(reader.data(), "one");
  EXPECT_TRUE(reader.errors().empty());
  // The resume must deliver what was held in stream order: first "two", then the single TSK_RETRY.
  s.ResumeReading();
  EXPECT_FALSE(s.IsReadPaused());
  ASSERT_TRUE(reader.WaitForErrors(1));
  EXPECT_EQ(reader.data(), "onetwo");
  EXPECT_EQ(reader.errors(), std::vector<TSK_ReturnStatus>{TSK_RETRY});
  s.Exit();
}

TEST_F(SocketTest, ResumeReadingAfterTheEndDoesNothing) {
  struct Case {
    const char* name;
    bool close;  // else StopReading
    const char* line;
  };
  const Case cases[] = {
      {"after StopReading", false, "closed=0 stopReading=1 -- not resuming read"},
      {"after Close", true, "closed=1 stopReading=0 -- not resuming read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    KOLMSocket s;
    Fd peer{ConnectToPlainPeer(&s, 1)};
    Reader reader(&s, 1000);
    s.StartReading();
    s.PauseReading();
    // Saved while the socket is open, because the log line checked after the close names this
    // number.
    int fd = s.fd();
    if (c.close) {
      s.Close();
    } else {
      s.StopReading();
    }
    s.ResumeReading();
    // A refused resume must not clear the paused state either.
    EXPECT_TRUE(s.IsReadPaused());
    char line[120];
    snprintf(line, sizeof line, "KOLMSKT: fd=%d -- %s", fd, c.line);
    EXPECT_TRUE(LogCapture::Contains(line)) << line;
    // Only StopReading leaves a connection over which a late byte could still come in.
    if (!c.close) {
      ASSERT_EQ(write(peer.fd, "x", 1), 1);
      KOLMFiber_Usleep(50 * 1000);
    }
    EXPECT_EQ(reader.data(), "");
    s.Exit();
  }
}

TEST_F(SocketTest, WritesAfterCloseOrStopWritingFail) {
  struct Case {
    const char* name;
    bool close;  // else StopWriting
    const char* line;
  };
  const Case cases[] = {
      {"after Close", true, "failed to send: closed=1 stopWriting=0"},
      {"after StopWriting", false, "failed to send: closed=0 stopWriting=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    KOLMSocket s;
    Fd peer{ConnectToPlainPeer(&s, 2)};
    int fd = s.fd();
    ASSERT_EQ(s.WriteSync("before", 6), TSK_OK);
    if (c.close) {
      s.Close();
    } else {
      s.StopWriting();
    }
    bool called = false;
    TSK_ReturnStatus status = TSK_OK;
    // The callback runs before Write returns, so plain locals are enough here, without atomics or
    // a baton.
    s.Write("after", 5, [&](TSK_ReturnStatus st) {
      called = true;
      status = st;
    });
    EXPECT_TRUE(called);  // at once, on the caller's own thread
    EXPECT_EQ(status, TSK_FAILURE);
    EXPECT_EQ(s.WriteSync("after", 5), TSK_FAILURE);
    char line[120];
    snprintf(line, sizeof line, "KOLMSKT: fd=%d -- %s", fd, c.line);
    EXPECT_TRUE(LogCapture::Contains(line)) << line;
    // Either way the peer gets what went before, then the end of the stream.
    EXPECT_EQ(ReadAllFrom(peer.fd), "before");
    s.Exit();
  }
}

TEST_F(SocketTest, CloseEndsReadsAndWritesOnce) {
  LogCapture capture;
  KOLMSocket s;
  Fd peer{ConnectToPlainPeer(&s, 7)};
  int fd = s.fd();
  Reader reader(&s, 1000);
  s.StartReading();
  // More than the socket buffers hold: the peer reads nothing, so this write is
  // still in flight when the socket closes.
  std::string big(64 << 20, 'z');
  KOLMBaton written;
  TSK_ReturnStatus status = TSK_OK;
  // The string is 64 MiB, and both it and the baton live in the test body, since the write is
  // still using them when this call returns.
  s.Write(big.data(), big.size(), [&](TSK_ReturnStatus st) {
    status = st;
    written.Post();
  });
  s.Close();
  // Checked without waiting: Close must have run the write's callback and the reader's report
  // before it returns.
  EXPECT_TRUE(written.IsPosted());
  EXPECT_EQ(status, TSK_NOT_CONNECTED);
  EXPECT_EQ(reader.errors(), std::vector<TSK_ReturnStatus>{TSK_RETRY});
  s.Close();
  s.Exit();
  char line[100];
  snprintf(line, sizeof line, "KOLMSKT: fd=%d (mgr=7) -- closing", fd);
  EXPECT_EQ(CountLogLines(line), 1u);
  // Searches without the descriptor number, so a closing line from the second Close or the Exit
  // would be counted whatever number it named.
  EXPECT_EQ(CountLogLines("-- closing"), 1u);
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(SocketTest, ConnectFailuresLeaveTheSocketClosed) {
  // A bound port nobody listens on refuses connections.
  int bound = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname below reads the choice. The socket stays bound
  // until the loop is over, so nobody else can start listening on that port meanwhile.
  ASSERT_EQ(bind(bound, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(bound, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  uint16_t closedPort = ntohs(addr.sin_port);

  struct Case {
    const char* name;
    uint32_t manager;
    const char* host;
    TSK_ReturnStatus status;
  };
  // The second row shows that Connect looks up no names: text that is not a numeric address is
  // EINVAL. The third names a manager that does not exist and is refused as a bad parameter, not
  // as a failed connection.
  const Case cases[] = {
      {"refused", 1, "127.0.0.1", TSK_CONN_REFUSED},
      {"not a numeric address", 1, "localhost.invalid", KOLMWrapErrno(EINVAL)},
      {"no such manager", 99, "127.0.0.1", TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMSocket s;
    EXPECT_EQ(s.Connect(c.manager, c.host, closedPort, 2000), c.status);
    EXPECT_TRUE(s.IsNull());
    EXPECT_EQ(s.WriteSync("x", 1), TSK_FAILURE);
  }
  close(bound);
}

TEST_F(SocketTest, InitFromFDTakesStreamDescriptorsOnly) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd peer{pair[1]};
  {
    KOLMSocket s;
    // On success the socket owns pair[0], which is why only pair[1] is wrapped in an Fd.
    ASSERT_EQ(s.InitFromFD(pair[0], 3), TSK_OK);
    Reader reader(&s, 1000);
    s.StartReading();
    ASSERT_EQ(write(peer.fd, "over unix", 9), 9);
    ASSERT_TRUE(reader.WaitForBytes(9));
    EXPECT_EQ(reader.data(), "over unix");
    EXPECT_EQ(s.WriteSync("back", 4), TSK_OK);
    char buf[8];
    EXPECT_EQ(read(peer.fd, buf, sizeof buf), 4);
    s.Exit();
  }

  LogCapture capture;
  int pipeFds[2];
  // A pipe end is a valid descriptor but not a socket, so the refusal has to be ENOTSOCK.
  ASSERT_EQ(pipe(pipeFds), 0);
  KOLMSocket notSocket;
  EXPECT_EQ(notSocket.InitFromFD(pipeFds[0], 3), KOLMWrapErrno(ENOTSOCK));
  EXPECT_TRUE(notSocket.IsNull());
  char line[100];
  snprintf(line, sizeof line, "KOLMSKT: fd=%d: InitFromFD: exception: ", pipeFds[0]);
  EXPECT_TRUE(LogCapture::Contains(line));
  snprintf(line, sizeof line, "KOLMSKT: fd=%d: Failed to use socket: ", pipeFds[0]);
  EXPECT_TRUE(LogCapture::Contains(line));
  // Exit must not close a descriptor that InitFromFD refused; the fcntl below proves that it is
  // still open.
  notSocket.Exit();
  // The descriptor stays the caller's.
  EXPECT_NE(fcntl(pipeFds[0], F_GETFD), -1);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// A failed write fails every write queued behind it, and every later one,
// also one that a failed write's completion queues: none is left waiting.
TEST_F(SocketTest, AFailedWriteFailsEveryWriteBehindIt) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Closing the peer before anything is written makes the very first write fail with EPIPE.
  close(pair[1]);
  KOLMSocket s;
  ASSERT_EQ(s.InitFromFD(pair[0], 3), TSK_OK);
  TSK_ReturnStatus first = TSK_OK;
  TSK_ReturnStatus second = TSK_OK;
  TSK_ReturnStatus third = TSK_OK;
  KOLMBaton thirdDone;
  // On the loop's thread: the second write queues behind the first, which
  // fails as the peer is gone.
  OnManager(3, [&] {
    s.Write("one", 3, [&](TSK_ReturnStatus st) { first = st; });
    s.Write("two", 3, [&](TSK_ReturnStatus st) {
      second = st;
      // Queued from inside a failing write's completion, at the moment the queue is being emptied.
      // It must fail like the others instead of being left behind.
      s.Write("three", 5, [&](TSK_ReturnStatus st3) {
        third = st3;
        thirdDone.Post();
      });
    });
  });
  // The baton is posted after third is set, so the plain status variables can be read once the
  // wait succeeds.
  ASSERT_TRUE(thirdDone.WaitForMSec(20000)) << "a write queued by a failed one never ended";
  EXPECT_EQ(first, KOLMWrapErrno(EPIPE));
  EXPECT_EQ(second, first);
  EXPECT_EQ(third, first);
  EXPECT_EQ(s.WriteSync("four", 4), first);
  s.Exit();
}

TEST_F(SocketTest, DetachLeavesTheDescriptorOpen) {
  KOLMSocket s;
  Fd peer{ConnectToPlainPeer(&s, 7)};
  // Taken before Detach, after which fd() is -1 and the number could no longer be had from the
  // socket.
  Fd kept{s.fd()};
  s.Detach();
  s.Exit();
  EXPECT_EQ(s.fd(), -1);
  ASSERT_NE(fcntl(kept.fd, F_GETFD), -1);
  ASSERT_EQ(write(kept.fd, "still here", 10), 10);
  // The peer's ReadAllFrom ends at the end of the stream, which needs this last descriptor of the
  // connection to be closed first.
  close(kept.fd);
  kept.fd = -1;
  EXPECT_EQ(ReadAllFrom(peer.fd), "still here");
}

TEST_F(SocketTest, ExitIsSafeOnANeverOpenedSocket) {
  KOLMSocket never;
  // Exit without any Init. The second socket below has been initialised but has no connection, and
  // there each call must do nothing.
  never.Exit();
  EXPECT_TRUE(never.IsNull());
  EXPECT_FALSE(never.IsReadPaused());
  KOLMSocket initialised;
  initialised.Init();
  initialised.StartReading();
  initialised.StopReading();
  initialised.PauseReading();
  initialised.Close();
  initialised.Exit();
  EXPECT_TRUE(initialised.IsNull());
}

}  // namespace
