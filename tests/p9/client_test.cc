// The synchronous 9P client against a scripted peer: the set-up handshakes
// byte for byte, the status of each kind of reply, frames taken in order
// after the peer has gone, reply bodies the caller owns and copies bounded
// by the caller's buffer.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kolm/p9/wire/p9_client.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/runtime/fiber.h"
#include "tests/p9/codec_samples.h"
#include "tests/p9/socket_peer.h"

namespace {

using P9ClientTest = FiberRuntimeTest;

// One request the peer reads (its exact length) and the bytes it answers.
struct Step {
  // With 0 the peer reads nothing and sends its reply at once, which puts frames on the wire that
  // no request asked for.
  size_t requestLen;
  std::string reply;
};

// Plays `steps` on the peer end from a thread of its own, then closes the
// peer end when asked to.
class ScriptedPeer {
 public:
  // The thread keeps the `pair` pointer and uses it until it is joined, so the pair must outlive
  // this object; the tests declare it first.
  ScriptedPeer(TcpPair* pair, std::vector<Step> steps, bool closeAtEnd)
      : thread_([this, pair, steps = std::move(steps), closeAtEnd] {
          for (const Step& s : steps) {
            if (s.requestLen != 0) {
              requests_.push_back(pair->Receive(s.requestLen));
            }
            pair->Send(s.reply);
          }
          if (closeAtEnd) {
            // Shutting down instead of closing leaves the descriptor with the pair. Bytes already
            // sent can still be read by the client before it meets the end of the stream.
            shutdown(pair->peer, SHUT_RDWR);
          }
        }) {}
  // Destroying a std::thread that is still joinable terminates the process, so a test that returns
  // early through a failed ASSERT is joined here.
  ~ScriptedPeer() { Join(); }
  void Join() {
    // The check lets a test join explicitly and the destructor join again without harm.
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // REQUIRES: after Join.
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  // Must stay declared before `thread_`: members are constructed in order, and the thread appends
  // to this vector as soon as it starts.
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The bytes that Version() must encode to: 9P's no-tag value 0xFFFF, the message size in four
// little-endian bytes, the string length 8 in two, then the eight characters. Change the two
// together.
const std::string kVersionRequest = RawFrame(TVERSION, 0xFFFF, LE32(65536) + LE16(8) + "9P2000.X");

P9CmdTVersion Version() {
  P9CmdTVersion v;
  // Clears the version array too, so the bytes behind the copied string and its terminator are
  // zero.
  memset(&v, 0, sizeof v);
  v.msize = 65536;
  strcpy(v.version, "9P2000.X");
  return v;
}

TEST_F(P9ClientTest, VersionHandshakeGivesTheStatusOfItsReply) {
  // The error rows pin the mapping of errno values: 2 and 17 have a status of their own, while 22
  // has none and comes back as TSK_ERRNO_BASE + 22. A well-formed reply of the wrong type is a
  // failure and is logged.
  struct Case {
    const char* name;
    std::string reply;
    TSK_ReturnStatus status;
    const char* logged;
  } cases[] = {
      {"RVERSION", RawFrame(RVERSION, 0xFFFF, LE32(65536) + LE16(8) + "9P2000.X"), TSK_OK, nullptr},
      {"RLERROR 2", RawFrame(RLERROR, 0xFFFF, LE32(2)), TSK_NOT_FOUND, nullptr},
      {"RLERROR 17", RawFrame(RLERROR, 0xFFFF, LE32(17)), TSK_EXISTS, nullptr},
      {"RLERROR 22", RawFrame(RLERROR, 0xFFFF, LE32(22)), TSK_ERRNO_BASE + 22, nullptr},
      {"RCLUNK", RawFrame(RCLUNK, 0xFFFF, ""), TSK_FAILURE, "Unexpected op RCLUNK"},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Made anew for each case, so that the counts of exactly one line below hold per case and
      // not for the whole loop.
      LogCapture log;
      TcpPair pair;
      ScriptedPeer peer(&pair, {{kVersionRequest.size(), c.reply}}, false);
      KOLM9PBaseConnection conn(pair.ours);
      ASSERT_EQ(conn.Init(), TSK_OK);
      P9CmdTVersion v = Version();
      EXPECT_EQ(conn.SendVersion(&v), c.status);
      peer.Join();
      EXPECT_EQ(peer.requests(), (std::vector<std::string>{kVersionRequest}));
      if (c.logged != nullptr) {
        EXPECT_EQ(CountLogLines(c.logged), 1u);
      }
      conn.Close();
      EXPECT_EQ(CountLogLines("9PCONN: closing socket for conn 0x"), 1u);
    }
  });
}

TEST_F(P9ClientTest, SetUpRequestsCarryTheUUIDWithoutATag) {
  ZARNUUID id;
  // Each word travels lowest byte first: 0x0706050403020100 goes out as 00 01 up to 07 and the
  // second word as 08 up to 0f, so the expected body is the bytes 0 to 15 in order.
  id.words[0] = 0x0706050403020100ULL;
  id.words[1] = 0x0f0e0d0c0b0a0908ULL;
  std::string idBytes;
  for (int i = 0; i < 16; i++) {
    idBytes += static_cast<char>(i);
  }
  RunOnMain([&] {
    TcpPair pair;
    std::string root = RawFrame(TSETROOTMCSUUID, 0xFFFF, idBytes);
    std::string client = RawFrame(TSETCLIENTUUID, 0xFFFF, idBytes);
    ScriptedPeer peer(&pair,
                      {{root.size(), RawFrame(RSETROOTMCSUUID, 0xFFFF, "")},
                       {kVersionRequest.size(), RawFrame(RLERROR, 0xFFFF, LE32(2))},
                       {client.size(), RawFrame(RSETCLIENTUUID, 0xFFFF, "")}},
                      false);
    KOLM9PBaseConnection conn(pair.ours);
    ASSERT_EQ(conn.Init(), TSK_OK);
    EXPECT_EQ(conn.SetRootMCSUUID(id), TSK_OK);
    P9CmdTVersion v = Version();
    // A refused version does not end the connection: the client UUID request that follows still
    // gets its reply.
    EXPECT_EQ(conn.SendVersion(&v), TSK_NOT_FOUND);
    EXPECT_EQ(conn.SetClientUUID(id), TSK_OK);
    peer.Join();
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{root, kVersionRequest, client}));
  });
}

TEST_F(P9ClientTest, FramesQueuedBeforeThePeerLeftAreTakenInOrder) {
  RunOnMain([] {
    LogCapture log;
    TcpPair pair;
    std::string a = RawFrame(RCLUNK, 1, "");
    std::string b = RawFrame(RLERROR, 2, LE32(5));
    // Both frames go out in a single send, so the client has to split them by their length fields.
    ScriptedPeer peer(&pair, {{0, a + b}}, true);
    KOLM9PBaseConnection conn(pair.ours);
    ASSERT_EQ(conn.Init(), TSK_OK);
    peer.Join();
    // Waiting until the reader has met the end makes the test prove its point: both frames are
    // taken from the queue after the connection has gone, not while it is still up.
    ASSERT_TRUE(WaitUntil([&] { return LogCapture::Contains("ReadErrorCB: connection closed"); }));
    std::unique_ptr<KOLM9PFrame> f;
    ASSERT_EQ(conn.ReceiveFrame(&f), TSK_OK);
    EXPECT_TRUE(f->decoded);
    EXPECT_EQ(f->desc.type, RCLUNK);
    ASSERT_EQ(conn.ReceiveFrame(&f), TSK_OK);
    EXPECT_EQ(f->desc.type, RLERROR);
    EXPECT_EQ(f->desc.body.rlerror.ecode, 5u);
    // With the queue empty and the peer gone, the call fails instead of waiting, and it resets
    // `f`, which still held the second frame.
    EXPECT_EQ(conn.ReceiveFrame(&f), TSK_FAILURE);
    EXPECT_EQ(f, nullptr);
    P9CmdDescHolder clunk(TCLUNK, 3);
    // Sending is refused as soon as the peer has gone, even before Close. Receiving gives
    // TSK_INVALID_HANDLE only after Close.
    EXPECT_EQ(conn.SendFrame(clunk.get()), TSK_INVALID_HANDLE);
    conn.Close();
    EXPECT_EQ(conn.fd(), -1);
    EXPECT_EQ(conn.ReceiveFrame(&f), TSK_INVALID_HANDLE);
    EXPECT_EQ(conn.SendFrame(clunk.get()), TSK_INVALID_HANDLE);
    conn.Close();  // once only
    EXPECT_EQ(CountLogLines("9PCONN: closing socket"), 1u);
  });
}

TEST_F(P9ClientTest, TheReplyOwnsItsBodyAfterTheHandshake) {
  RunOnMain([] {
    TcpPair pair;
    std::string request = Bytes(p9test::SampleFrame(TREADDIR));
    ScriptedPeer peer(&pair, {{request.size(), Bytes(p9test::SampleFrame(RREADDIR))}}, false);
    KOLM9PBaseConnection conn(pair.ours);
    ASSERT_EQ(conn.Init(), TSK_OK);
    P9CmdDescHolder req(TREADDIR);
    p9test::FillSample(req.get());
    // Has to equal the tag in the sample frame, since the peer's received bytes are compared with
    // that frame whole.
    req->tag = 0x1234 + TREADDIR;
    P9CmdDesc reply;
    P9Cmd_Init(&reply);
    ASSERT_EQ(conn.DoFrameHandshake(*req, &reply, nullptr, 0), TSK_OK);
    peer.Join();
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{request}));
    // The frame is gone; the entries live on in the caller's descriptor.
    ASSERT_EQ(reply.type, RREADDIR);
    ASSERT_NE(reply.bodyAlloc, nullptr);
    EXPECT_EQ(reply.bodyAllocSize, 35592u);
    EXPECT_EQ(reply.body.rreaddir->numEntries, 4u);
    EXPECT_STREQ(reply.body.rreaddir->entries[3].name, "a-much-longer-directory-entry-name");
    // The handshake handed the allocated body to the caller, who frees it once the entries have
    // been read.
    P9Cmd_FreeBody(&reply);
  });
}

TEST_F(P9ClientTest, ReadDataIsCopiedNoFurtherThanTheCallersBuffer) {
  struct Case {
    const char* name;
    std::string reply;
    size_t dataSize;
    TSK_ReturnStatus status;
    std::string copied;
  } cases[] = {
      {"fits", RawFrame(RREAD, 1, LE32(5) + "hello"), 10, TSK_OK, "hello"},
      {"exactly", RawFrame(RREAD, 1, LE32(5) + "hello"), 5, TSK_OK, "hello"},
      {"too long", RawFrame(RREAD, 1, LE32(100) + std::string(100, 'r')), 10, TSK_BUFFER_TOO_SMALL,
       std::string(10, 'r')},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TcpPair pair;
      P9CmdDescHolder req(TREAD, 1);
      req->body.tread.fid = 1;
      // The request allows 100 bytes, so the "too long" reply is within what was asked for and
      // exceeds only the caller's buffer of 10.
      req->body.tread.count = 100;
      std::string request = Bytes(p9test::EncodeFrame(req.get()));
      ScriptedPeer peer(&pair, {{request.size(), c.reply}}, false);
      KOLM9PBaseConnection conn(pair.ours);
      ASSERT_EQ(conn.Init(), TSK_OK);
      // Sixteen guard bytes lie past the size given to the client. In the "fits" case the buffer
      // has 26 bytes: 5 are copied and the other 21 must still be 0xEE.
      std::vector<uint8_t> buf(c.dataSize + 16, 0xEE);
      P9CmdDesc reply;
      P9Cmd_Init(&reply);
      EXPECT_EQ(conn.DoFrameHandshake(*req, &reply, buf.data(), c.dataSize), c.status);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + c.copied.size()), c.copied);
      for (size_t i = c.copied.size(); i < buf.size(); i++) {
        ASSERT_EQ(buf[i], 0xEE) << i;
      }
      // The reply's data pointer would point into the freed frame.
      const uint8_t* dataLeft = reply.body.rread.data;  // packed: read by value
      EXPECT_EQ(dataLeft, nullptr);
      P9Cmd_FreeBody(&reply);
      peer.Join();
    }
  });
}

TEST_F(P9ClientTest, ReadlinkTargetIsCopiedTerminatedWithinTheBuffer) {
  RunOnMain([] {
    TcpPair pair;
    P9CmdDescHolder req(TREADLINK, 1);
    req->body.treadlink.fid = 4;
    std::string request = Bytes(p9test::EncodeFrame(req.get()));
    std::string target = "/some/where/else";
    std::string reply = RawFrame(RREADLINK, 1, LE16(static_cast<uint16_t>(target.size())) + target);
    // The same request is made twice, once for each buffer size, so the script holds the same step
    // twice.
    ScriptedPeer peer(&pair, {{request.size(), reply}, {request.size(), reply}}, false);
    KOLM9PBaseConnection conn(pair.ours);
    ASSERT_EQ(conn.Init(), TSK_OK);
    char whole[64];
    EXPECT_EQ(conn.DoFrameHandshake(*req, nullptr, reinterpret_cast<uint8_t*>(whole), sizeof whole),
              TSK_OK);
    EXPECT_EQ(std::string(whole), target);
    // Six bytes hold five characters and the terminator, so the 16-character target is cut to
    // "/some" and the status reports the cut.
    char cut[6];
    EXPECT_EQ(conn.DoFrameHandshake(*req, nullptr, reinterpret_cast<uint8_t*>(cut), sizeof cut),
              TSK_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(cut), "/some");
    peer.Join();
  });
}

// A small server on a 9P socket: decodes each request and answers TVERSION
// with RVERSION (message size at most 65536, the version copied), the
// set-up requests with their empty replies and anything else with RLERROR
// EINVAL, each reply encoded into a frame of its own.
class TinyServer {
 public:
  // The callbacks are set before reading starts, so no frame can arrive without a handler.
  explicit TinyServer(int fd) {
    EXPECT_EQ(sock_.InitFromFD(fd, 2), TSK_OK);
    // Answered on fibers, as a server connection does: the loop must not wait.
    sock_.SetReadCB(
        [this](std::unique_ptr<KOLM9PFrame> f) {
          // Counted here and not inside the fiber: otherwise the destructor could see zero while a
          // fiber was created but had not yet run.
          handlers_++;
          // Ownership crosses to the fiber as a raw pointer, which is wrapped again at once, so
          // the request is freed when Answer returns.
          KOLM9PFrame* raw = f.release();
          KOLMFiber_CreateOn(
              2,
              [this, raw] {
                Answer(std::unique_ptr<KOLM9PFrame>(raw));
                // The fiber's last use of the server; once the count is zero the destructor goes
                // on to close the socket.
                handlers_--;
              },
              "tiny-server", true);
        },
        [](TSK_ReturnStatus) {}, false);
    sock_.StartReading();
  }
  // A reply the client has read may still wait for its write completion.
  ~TinyServer() {
    while (handlers_ > 0) {
      KOLMFiber_Usleep(100);
    }
    sock_.Close(false);
  }

 private:
  void Answer(std::unique_ptr<KOLM9PFrame> request) {
    // The reply lives on this stack, which is why it is written with the synchronous call: the
    // frame must outlast its own write.
    KOLM9PFrame reply;
    reply.Alloc(256);
    if (request->Deserialize() != TSK_OK) {
      reply.InitForOp(RLERROR);
      reply.desc.body.rlerror.ecode = 22;
    } else if (request->desc.type == TVERSION) {
      reply.InitForOp(RVERSION);
      // Copies the whole body, so the version string returns unchanged; the next line then lowers
      // the size, for example from 1048576 to 65536.
      reply.desc.body.tversion = request->desc.body.tversion;
      reply.desc.body.tversion.msize = std::min(request->desc.body.tversion.msize, 65536u);
    } else if (request->desc.type == TSETCLIENTUUID || request->desc.type == TSETROOTMCSUUID) {
      // 9P numbers a reply one above its request, so one line serves both set-up types.
      reply.InitForOp(request->desc.type + 1);
    } else {
      reply.InitForOp(RLERROR);
      reply.desc.body.rlerror.ecode = 22;
    }
    // Copied once after the branches, so the error replies carry their request's tag as well.
    reply.desc.tag = request->desc.tag;
    EXPECT_EQ(reply.Serialize(nullptr), TSK_OK);
    EXPECT_EQ(sock_.WriteFrameSync(&reply), TSK_OK);
  }

  KOLM9PSocket sock_;
  std::atomic<int> handlers_{0};
};

TEST_F(P9ClientTest, SetsUpAConnectionWithAServerOnA9PSocket) {
  RunOnMain([] {
    TcpPair pair;
    TinyServer server(pair.peer);
    // The server's socket now holds this descriptor, so the pair gives it up and does not close it
    // a second time.
    pair.peer = -1;
    KOLM9PBaseConnection conn(pair.ours);
    ASSERT_EQ(conn.Init(), TSK_OK);
    ZARNUUID id;
    id.words[0] = 42;
    EXPECT_EQ(conn.SetRootMCSUUID(id), TSK_OK);
    P9CmdTVersion v = Version();
    // Above the server's limit of 65536, so that the size checked in the last reply shows the
    // lowering.
    v.msize = 1 << 20;
    EXPECT_EQ(conn.SendVersion(&v), TSK_OK);
    EXPECT_EQ(conn.SetClientUUID(id), TSK_OK);
    P9CmdDescHolder clunk(TCLUNK, 9);
    clunk->body.tclunk.fid = 1;
    // The server has no branch for TCLUNK, so its RLERROR with code 22 comes back as the wrapped
    // errno.
    EXPECT_EQ(conn.DoFrameHandshake(*clunk, nullptr, nullptr, 0), KOLMWrapErrno(22));
    // The reply as a whole frame.
    P9CmdDescHolder version(TVERSION);
    version->body.tversion = v;
    ASSERT_EQ(conn.SendFrame(version.get()), TSK_OK);
    std::unique_ptr<KOLM9PFrame> f;
    ASSERT_EQ(conn.ReceiveFrame(&f), TSK_OK);
    ASSERT_TRUE(f->decoded);
    EXPECT_EQ(f->desc.type, RVERSION);
    EXPECT_EQ(f->desc.body.tversion.msize, 65536u);
    EXPECT_STREQ(f->desc.body.tversion.version, "9P2000.X");
    conn.Close();
  });
}

TEST_F(P9ClientTest, AnUnencodableRequestIsNotSent) {
  RunOnMain([] {
    TcpPair pair;
    // No peer plays here, so a request that did go out would never be answered; both calls must
    // fail at encoding, before any wait.
    KOLM9PBaseConnection conn(pair.ours);
    ASSERT_EQ(conn.Init(), TSK_OK);
    P9CmdDescHolder walk(TWALK, 1);
    walk->body.twalk->nwname = 17;  // above the limit of 16
    EXPECT_EQ(conn.SendFrame(walk.get()), TSK_BAD_PARAM);
    P9CmdDescHolder open(TOPEN, 1);  // named, not served
    EXPECT_EQ(conn.DoFrameHandshake(*open, nullptr, nullptr, 0), TSK_BAD_PARAM);
    // Closing first gives the peer an end of stream to see, and any byte sent earlier would show
    // up before it.
    conn.Close();
    EXPECT_TRUE(pair.PeerSeesEnd());  // and nothing came before the end
  });
}

}  // namespace
