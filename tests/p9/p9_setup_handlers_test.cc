// The connection set-up requests of P9Conn on a formatted store, driven with
// encoded frames: the dialect and message size of TVERSION and the frame
// limit a connection takes from it, the client UUID and the tag claims under
// it, VM context ids and the opaque handles they give, the TLS handshake's
// answer and its accept, the JSON RPC tunnel and its size limits, flush and
// fsync.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_lock_table.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_socket.h"
#include "kolm/runtime/memory.h"
#include "kolm/server/server.h"
#include "tests/p9/p9_reply_frame.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

constexpr uint16_t kTag = 0x2a;
constexpr uint32_t kDirMode = 040755;

// A request's whole frame, as a client encodes it.
std::string Encode(P9CmdDesc* desc) {
  std::vector<uint8_t> buf(P9_MAX_MSIZE + 64);
  P9Buff b{buf.data(), buf.size(), 0};
  EXPECT_EQ(P9Cmd_Serialize(desc, &b), TSK_OK) << P9Cmd_TypeName(desc->type);
  P9PutLE32(buf.data(), static_cast<uint32_t>(b.pos));
  return std::string(reinterpret_cast<const char*>(buf.data()), b.pos);
}

using Reply = p9replytest::Reply;

// What the server connection does around ProcessCmd, no more: cuts the byte
// stream into frames no larger than the frame limit it keeps, answers each
// frame in its own buffer (the reply's body gets the buffer less a header),
// frees an RRPC's data after encoding, and takes its frame limit from each
// RVERSION it sends.
class ServerConnStandIn {
 public:
  ServerConnStandIn(P9Conn* conn, const std::function<void(const std::function<void()>&)>& onFiber)
      : conn_(conn), onFiber_(onFiber) {}

  // The replies to the frames of `bytes`. *refused: a size field was refused
  // and the stream dropped there.
  std::vector<Reply> Serve(const std::string& bytes, bool* refused = nullptr) {
    std::vector<Reply> replies;
    KOLM9PFrameCutter cutter;
    size_t off = 0;
    if (refused != nullptr) {
      *refused = false;
    }
    while (off < bytes.size()) {
      void* where = nullptr;
      size_t room = 0;
      cutter.GetBuffer(frameLimit, &where, &room);
      const size_t n = std::min(room, bytes.size() - off);
      std::memcpy(where, bytes.data() + off, n);
      off += n;
      cutter.Added(n);
      std::unique_ptr<KOLM9PFrame> frame;
      uint32_t size = 0;
      for (;;) {
        const KOLM9PFrameCutter::Result r = cutter.Next(frameLimit, &frame, &size);
        if (r == KOLM9PFrameCutter::Result::kRefused) {
          if (refused != nullptr) {
            *refused = true;
          }
          return replies;
        }
        if (r != KOLM9PFrameCutter::Result::kFrame) {
          break;
        }
        replies.emplace_back(Answer(frame.get()));
        frame.reset();
      }
    }
    return replies;
  }
  Reply ServeOne(P9CmdDesc* request) {
    bool refused = false;
    std::vector<Reply> replies = Serve(Encode(request), &refused);
    EXPECT_FALSE(refused);
    if (replies.size() != 1) {
      ADD_FAILURE() << replies.size() << " replies";
      return Reply("");
    }
    return std::move(replies[0]);
  }

  uint32_t frameLimit = 8192;

 private:
  std::string Answer(KOLM9PFrame* frame) {
    if (frame->Deserialize() != TSK_OK) {
      ADD_FAILURE() << "undecodable request";
      return "";
    }
    P9CmdDesc reply;
    onFiber_([&] { conn_->ProcessCmd(&frame->desc, frame->capacity - P9_HEADER_SIZE, &reply); });
    EXPECT_EQ(frame->Serialize(&reply), TSK_OK) << P9Cmd_TypeName(reply.type);
    if (reply.type == RRPC) {
      KOLMFree(const_cast<uint8_t*>(reply.body.rpc.data));
    } else if (reply.type == RVERSION) {
      frameLimit = reply.body.tversion.msize;
    }
    P9Cmd_FreeBody(&reply);
    return std::string(reinterpret_cast<const char*>(frame->buf), frame->len);
  }

  P9Conn* conn_;
  std::function<void(const std::function<void()>&)> onFiber_;
};

class FakeAcceptor : public P9TLSAcceptor {
 public:
  explicit FakeAcceptor(bool arms) : arms_(arms) {}
  bool ArmTLSAccept() override {
    calls++;
    return arms_;
  }
  int calls = 0;

 private:
  bool arms_;
};

class P9SetupHandlersTest : public VolRegistryTest {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    conn_ = NewConn("conn-1");
    ASSERT_NE(conn_, nullptr);
    peer_ = std::make_unique<ServerConnStandIn>(conn_.get(), OnFiberFn());
  }

  void CloseHandles() override {
    h_.Close();
    server()->SetCurrentVolume(ZARNUUID{}, 0);
    (void)server()->CtxVH();
    for (std::unique_ptr<P9Conn>* c : {&conn_, &conn2_}) {
      if (*c != nullptr) {
        (*c)->Exit();
        c->reset();
      }
    }
  }

  std::unique_ptr<P9Conn> NewConn(const char* name) {
    auto conn = std::make_unique<P9Conn>();
    if (Fiber([&] { return conn->Init(server(), name, 1, &locks_); }) != TSK_OK) {
      return nullptr;
    }
    return conn;
  }
  std::function<void(const std::function<void()>&)> OnFiberFn() {
    return [this](const std::function<void()>& fn) { OnFiber(fn); };
  }
  // The reply ProcessCmd builds for a descriptor, with `maxReplyBody`; the
  // caller frees RRPC data and the body.
  void Process(P9CmdDesc* request, uint32_t maxReplyBody, P9CmdDesc* reply) {
    OnFiber([&] { conn_->ProcessCmd(request, maxReplyBody, reply); });
  }

  Reply Version(uint32_t msize, const char* version) {
    P9CmdDescHolder req(TVERSION, kTag);
    req->body.tversion.msize = msize;
    std::snprintf(req->body.tversion.version, P9_VERSION_SIZE, "%s", version);
    return peer_->ServeOne(req.get());
  }
  // A TRPC frame of exactly `frameSize` bytes: the JSON request padded with
  // blanks.
  std::string RpcFrame(uint32_t frameSize, const std::string& json = R"({"request": "getquota"})") {
    std::string text = json;
    text.resize(frameSize - 11, ' ');
    P9CmdDescHolder req(TRPC, kTag);
    req->body.rpc.count = static_cast<uint32_t>(text.size());
    req->body.rpc.data = reinterpret_cast<const uint8_t*>(text.data());
    return Encode(req.get());
  }
  Reply ClaimTags(const std::vector<uint16_t>& tags) {
    P9CmdDescHolder req(TCLAIMTAGS, kTag);
    req->body.tclaimtags->numtags = static_cast<uint32_t>(tags.size());
    for (size_t i = 0; i < tags.size(); i++) {
      req->body.tclaimtags->tags[i] = tags[i];
    }
    return peer_->ServeOne(req.get());
  }
  Reply SetClientUUID(const ZARNUUID& uuid) {
    P9CmdDescHolder req(TSETCLIENTUUID, kTag);
    P9SetUUID(req->body.tsetclientuuid.clientUUID, uuid);
    return peer_->ServeOne(req.get());
  }
  Reply SetVMContextID(uint32_t wexad, ServerConnStandIn* peer = nullptr) {
    P9CmdDescHolder req(TSETVMCONTEXTID, kTag);
    req->body.tsetvmcontextid.wexad = wexad;
    return (peer != nullptr ? peer : peer_.get())->ServeOne(req.get());
  }
  static bool Resolves(uint64_t handle, P9Conn* want) {
    P9Conn* got = nullptr;
    const bool found = P9Conn::WithConnForVMHandle(handle, [&](P9Conn* c) { got = c; });
    return found && got == want;
  }

  P9LockTable locks_;
  std::unique_ptr<P9Conn> conn_;
  std::unique_ptr<P9Conn> conn2_;
  std::unique_ptr<ServerConnStandIn> peer_;
  VolHandle h_;
};

TEST_F(P9SetupHandlersTest, TheSetUpRequestsAreInstalled) {
  for (uint8_t type : {TVERSION, TSETCLIENTUUID, TSETVMCONTEXTID, TTLSHANDSHAKE, TCLAIMTAGS, TRPC,
                       TFLUSH, TFSYNC}) {
    EXPECT_NE(P9Conn::GetHandler(type), nullptr) << P9Cmd_TypeName(type);
  }
}

TEST_F(P9SetupHandlersTest, VersionSettlesTheMessageSizeAndTheDialect) {
  struct Case {
    uint32_t msize;
    const char* version;
    uint32_t wantMsize;  // 0: refused with EINVAL
    const char* wantVersion;
    P9Protocol wantProtocol;
    const char* wantWarning;  // or null
  } cases[] = {
      {8192, "9P2000.L", 8192, "9P2000.L", P9Protocol::L, nullptr},
      {65536, "9P2000.X", 65536, "9P2000.X", P9Protocol::X, nullptr},
      {65537, "9P2000.XR", 65536, "9P2000.XR", P9Protocol::XR, nullptr},
      {4294967295u, "9P2000.XRS", 65536, "9P2000.XRS", P9Protocol::XRS, nullptr},
      {4096, "9P2000.X", 4096, "9P2000.X", P9Protocol::X, nullptr},
      // Refused: the dialect of the case before stays.
      {4095, "9P2000.L", 0, nullptr, P9Protocol::X, nullptr},
      {0, "9P2000.Y", 0, nullptr, P9Protocol::X, nullptr},
      {8192, "9P2000.Y", 8192, "unknown", P9Protocol::UNKNOWN,
       "9PCONN: conn-1: protocol '9P2000.Y' not handled.\n"},
      {8192, "9P2000.XR", 8192, "9P2000.XR", P9Protocol::XR, nullptr},
      // No prefix of a dialect, nor a dialect with more after it, is one.
      {8192, "9P2000.XRS2", 8192, "unknown", P9Protocol::UNKNOWN, nullptr},
      {8192, "9P2000.LX", 8192, "unknown", P9Protocol::UNKNOWN, nullptr},
      {8192, "9P2000.", 8192, "unknown", P9Protocol::UNKNOWN, nullptr},
      {8192, "", 8192, "unknown", P9Protocol::UNKNOWN,
       "9PCONN: conn-1: protocol '' not handled.\n"},
      // Client text is escaped in the line.
      {8192, "9P\x01\\\x7f", 8192, "unknown", P9Protocol::UNKNOWN,
       "9PCONN: conn-1: protocol '9P\\x01\\x5c\\x7f' not handled.\n"},
  };
  EXPECT_EQ(conn_->GetProtocol(), P9Protocol::UNKNOWN);
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.version) + " msize " + std::to_string(tc.msize));
    LogCapture log;
    Reply r = Version(tc.msize, tc.version);
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.d()->tag, kTag);
    if (tc.wantMsize == 0) {
      EXPECT_EQ(r.type(), RLERROR);
      EXPECT_EQ(r.ecode(), static_cast<uint32_t>(EINVAL));
      EXPECT_FALSE(LogCapture::Contains("not handled"));
    } else {
      ASSERT_EQ(r.type(), RVERSION);
      EXPECT_EQ(r.d()->body.tversion.msize, tc.wantMsize);
      EXPECT_STREQ(r.d()->body.tversion.version, tc.wantVersion);
      EXPECT_EQ(LogCapture::Contains("not handled"), tc.wantProtocol == P9Protocol::UNKNOWN);
    }
    EXPECT_EQ(conn_->GetProtocol(), tc.wantProtocol);
    if (tc.wantWarning != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(tc.wantWarning)) << tc.wantWarning;
    }
  }
}

TEST_F(P9SetupHandlersTest, ALargeFramePassesOnlyAfterTheMessageSizeAllowsIt) {
  const std::string big = RpcFrame(60000);
  struct Step {
    uint32_t msize;  // a TVERSION first; 0: none
    uint32_t wantLimit;
    bool wantPasses;
  } steps[] = {
      {0, 8192, false},  // the limit before any TVERSION
      {4095, 8192, false},        {8192, 8192, false},   {65536, 65536, true},
      {4095, 65536, true},  // refused: the limit stays
      {0xFFFFFFFFu, 65536, true}, {59999, 59999, false}, {60000, 60000, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("msize " + std::to_string(s.msize));
    if (s.msize != 0) {
      Version(s.msize, "9P2000.X");
    }
    EXPECT_EQ(peer_->frameLimit, s.wantLimit);
    bool refused = false;
    std::vector<Reply> replies = peer_->Serve(big, &refused);
    EXPECT_EQ(refused, !s.wantPasses);
    if (s.wantPasses) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(replies[0].decoded);
      EXPECT_EQ(replies[0].type(), RRPC);
    } else {
      EXPECT_TRUE(replies.empty());
    }
  }
}

TEST_F(P9SetupHandlersTest, RpcRepliesAreTheServersTextWithinTheFrameLimits) {
  const std::string root = KOLMUUIDToString(server()->GetUUID());
  struct Case {
    std::string json;
    std::string wantReason;
  } cases[] = {
      {R"({"request": "getvolstat", "rootmcs_uuid": "x"})",
       "Invalid UUID value for rootmcs_uuid x"},
      {R"({"request": "a\"b", "rootmcs_uuid": ")" + root + R"("})", R"(Invalid request : a\"b)"},
      {R"({"request": "a\"b"})", "Missing required param 'rootmcs_uuid'"},
      // The reason is cut to its room.
      {R"({"request": ")" + std::string(300, 'n') + R"(", "rootmcs_uuid": ")" + root + R"("})",
       "Invalid request : " + std::string(255 - 18, 'n') + "\""},
      {R"({"rootmcs_uuid": "x"})", "Missing required param 'request'"},
      {"not json", "Malformed json request"},
      {"", "Malformed json request"},
  };
  const std::string code = "\"status_code\": \"" + std::to_string(TSK_BAD_PARAM) + "\"";
  const std::string status =
      std::string("\"status\": \"") + TSK_ReturnStatusToString(TSK_BAD_PARAM) + "\"";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    P9CmdDescHolder req(TRPC, kTag);
    req->body.rpc.count = static_cast<uint32_t>(tc.json.size());
    req->body.rpc.data = reinterpret_cast<const uint8_t*>(tc.json.data());
    Reply r = peer_->ServeOne(req.get());
    ASSERT_TRUE(r.decoded);
    ASSERT_EQ(r.type(), RRPC);
    EXPECT_EQ(r.d()->tag, kTag);
    const std::string text = r.rpcText();
    EXPECT_NE(text.find("\"reason\": \"" + tc.wantReason), std::string::npos) << text;
    EXPECT_NE(text.find(status), std::string::npos) << text;
    EXPECT_NE(text.find(code), std::string::npos) << text;
    EXPECT_LT(text.find(status), text.find("\"reason\""));
    EXPECT_LT(text.find("\"reason\""), text.find(code));
    EXPECT_EQ(text.back(), '\x1e');
    std::string direct;
    EXPECT_EQ(server()->HandleRpc(tc.json, &direct), TSK_BAD_PARAM);
    EXPECT_EQ(direct, text);
  }

  // A request frame of exactly the maximum message size is served; one byte
  // more is EFBIG without a look at the JSON.
  peer_->frameLimit = P9_MAX_MSIZE;
  bool refused = false;
  std::vector<Reply> full = peer_->Serve(RpcFrame(P9_MAX_MSIZE), &refused);
  ASSERT_FALSE(refused);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].type(), RRPC);
  EXPECT_NE(full[0].rpcText().find("Missing required param 'rootmcs_uuid'"), std::string::npos);

  std::string over(P9_MAX_MSIZE + 1 - 11, ' ');
  P9CmdDescHolder big(TRPC, kTag);
  big->body.rpc.count = static_cast<uint32_t>(over.size());
  big->body.rpc.data = reinterpret_cast<const uint8_t*>(over.data());
  P9CmdDesc reply;
  Process(big.get(), P9_MAX_MSIZE, &reply);
  EXPECT_EQ(reply.type, RLERROR);
  EXPECT_EQ(reply.tag, kTag);
  EXPECT_EQ(reply.body.rlerror.ecode, static_cast<uint32_t>(EFBIG));
  P9Cmd_FreeBody(&reply);

  // A reply that the frame cannot hold is EFBIG, never cut: the body is the
  // count and the text.
  const std::string json = R"({"request": "getquota"})";
  std::string answer;
  server()->HandleRpc(json, &answer);
  P9CmdDescHolder req(TRPC, kTag);
  req->body.rpc.count = static_cast<uint32_t>(json.size());
  req->body.rpc.data = reinterpret_cast<const uint8_t*>(json.data());
  // A room short of the reply gets the server's short refusal instead, when
  // that fits.
  struct Room {
    uint32_t maxReplyBody;
    bool fits;
    bool refusal;
  } rooms[] = {{0, false, false},
               {3, false, false},
               {static_cast<uint32_t>(answer.size()) + 3, false, true},
               {static_cast<uint32_t>(answer.size()) + 4, true, false}};
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.maxReplyBody);
    P9CmdDesc got;
    Process(req.get(), room.maxReplyBody, &got);
    if (room.refusal) {
      ASSERT_EQ(got.type, RRPC);
      const std::string text(reinterpret_cast<const char*>(got.body.rpc.data), got.body.rpc.count);
      EXPECT_NE(text.find("Reply does not fit one frame"), std::string::npos) << text;
      EXPECT_LE(text.size(), room.maxReplyBody - 4u);
      KOLMFree(const_cast<uint8_t*>(got.body.rpc.data));
    } else if (room.fits) {
      ASSERT_EQ(got.type, RRPC);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.body.rpc.data), got.body.rpc.count),
                answer);
      // Encoded into a frame of just that size, the whole reply goes.
      std::vector<uint8_t> buf(P9_HEADER_SIZE + room.maxReplyBody);
      P9Buff b{buf.data(), buf.size(), 0};
      EXPECT_EQ(P9Cmd_Serialize(&got, &b), TSK_OK);
      EXPECT_EQ(b.pos, buf.size());
      KOLMFree(const_cast<uint8_t*>(got.body.rpc.data));
    } else {
      EXPECT_EQ(got.type, RLERROR);
      EXPECT_EQ(got.body.rlerror.ecode, static_cast<uint32_t>(EFBIG));
    }
    P9Cmd_FreeBody(&got);
  }
}

TEST_F(P9SetupHandlersTest, ClaimTagsReleasesTheTagsOfTheConnectionsClient) {
  ZARNUUID client;
  KOLMUUIDGen(&client);
  ZARNUUID other;
  KOLMUUIDGen(&other);
  EXPECT_EQ(conn_->GetClientUUID(), ZARNUUID{});
  Reply set = SetClientUUID(client);
  ASSERT_TRUE(set.decoded);
  EXPECT_EQ(set.type(), RSETCLIENTUUID);
  EXPECT_EQ(conn_->GetClientUUID(), client);

  // No working volume to claim in: the registry's failure, as its errno.
  {
    LogCapture log;
    Reply r = ClaimTags({7});
    EXPECT_EQ(r.type(), RLERROR);
    EXPECT_EQ(r.ecode(), static_cast<uint32_t>(KOLMWrapStatus(TSK_INVALID_HANDLE)));
  }

  const ZARNUUID vol = NewVolume("tags");
  ASSERT_EQ(Open(vol, 0, &h_), TSK_OK);
  server()->SetCurrentVolume(vol, 0);
  // A tagged mkdir under the connection's client; a repeat of its tag gets
  // the saved outcome until the tag is claimed.
  auto mkdir = [&](uint64_t* id) {
    uint64_t ino = 0;
    const ZARNUUID who = conn_->GetClientUUID();
    return Fiber([&] {
      return h_.CreateDir(KOLM_ROOT_OBJ_ID, "t", 0, 0, kDirMode, who, true, 7, id, &ino);
    });
  };
  auto rmdir = [&](uint64_t id) {
    return Fiber([&] { return h_.DeleteDir(KOLM_ROOT_OBJ_ID, id, "t"); });
  };
  uint64_t first = 0, replayed = 0, fresh = 0;
  ASSERT_EQ(mkdir(&first), TSK_OK);
  ASSERT_EQ(rmdir(first), TSK_OK);

  struct Step {
    const char* what;
    ZARNUUID client;
    std::vector<uint16_t> tags;
    bool wantRunsAnew;
  } steps[] = {
      {"no tags", client, {}, false},
      {"other tags", client, {6, 8}, false},
      {"another client's tag 7", other, {7}, false},
      {"tag 7 among others", client, {1, 7, 9}, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(SetClientUUID(s.client).type(), RSETCLIENTUUID);
    Reply r = ClaimTags(s.tags);
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.type(), RCLAIMTAGS);
    EXPECT_EQ(r.d()->tag, kTag);
    ASSERT_EQ(SetClientUUID(client).type(), RSETCLIENTUUID);
    uint64_t id = 0;
    ASSERT_EQ(mkdir(&id), TSK_OK);
    if (s.wantRunsAnew) {
      EXPECT_NE(id, first);
      fresh = id;
    } else {
      EXPECT_EQ(id, first);  // replayed: nothing made
      replayed = id;
    }
  }
  EXPECT_EQ(replayed, first);
  uint64_t found = 0;
  uint32_t type = 0;
  ASSERT_EQ(Fiber([&] {
              return h_.Lookup(KOLM_ROOT_OBJ_ID, "t", ZARNUUID{}, false, 0xffff, &found, &type);
            }),
            TSK_OK);
  EXPECT_EQ(found, fresh);
}

TEST_F(P9SetupHandlersTest, VMContextIdsGiveOpaqueHandlesThatGoWithTheConnection) {
  constexpr uint32_t kWexad = 0x5e7u;
  constexpr uint32_t kUnknown = 0x5e8u;
  // The test's own table of one context (kept past the connections).
  static KOLMGuxContext* const context = new KOLMGuxContext();
  context->crossFd = 7;  // set in place: not the context's to close
  KOLMSetGuxContextLookup([](uint32_t id) { return id == kWexad ? context : nullptr; });
  struct ClearLookup {
    ~ClearLookup() { KOLMSetGuxContextLookup(nullptr); }
  } clearLookup;
  ASSERT_EQ(KOLMFindGuxContext(kUnknown), nullptr);

  // Unknown before any is bound: 0, the warning, no context.
  {
    LogCapture log;
    Reply r = SetVMContextID(kUnknown);
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.type(), RSETVMCONTEXTID);
    EXPECT_EQ(r.d()->body.rsetvmcontextid.handle, 0u);
    EXPECT_TRUE(
        LogCapture::Contains("9PCONN: conn-1: Failed to find gux context for wexad: 1512\n"));
    EXPECT_EQ(conn_->GetVMContext(), nullptr);
  }

  Reply bound = SetVMContextID(kWexad);
  ASSERT_EQ(bound.type(), RSETVMCONTEXTID);
  const uint64_t handle = bound.d()->body.rsetvmcontextid.handle;
  EXPECT_NE(handle, 0u);
  EXPECT_NE(handle, reinterpret_cast<uintptr_t>(conn_.get()));
  EXPECT_EQ(conn_->GetVMContext(), context);
  EXPECT_EQ(conn_->GetVMContext()->GetCrossFd(), 7);
  EXPECT_TRUE(Resolves(handle, conn_.get()));

  // Bound again: the same handle. An unknown id keeps the context.
  EXPECT_EQ(SetVMContextID(kWexad).d()->body.rsetvmcontextid.handle, handle);
  EXPECT_EQ(SetVMContextID(kUnknown).d()->body.rsetvmcontextid.handle, 0u);
  EXPECT_EQ(conn_->GetVMContext(), context);
  EXPECT_TRUE(Resolves(handle, conn_.get()));

  // Another connection on the same context gets a handle of its own.
  conn2_ = NewConn("conn-2");
  ASSERT_NE(conn2_, nullptr);
  ServerConnStandIn peer2(conn2_.get(), OnFiberFn());
  const uint64_t handle2 = SetVMContextID(kWexad, &peer2).d()->body.rsetvmcontextid.handle;
  EXPECT_NE(handle2, 0u);
  EXPECT_NE(handle2, handle);
  EXPECT_TRUE(Resolves(handle2, conn2_.get()));
  EXPECT_FALSE(P9Conn::WithConnForVMHandle(handle2 + 1000, [](P9Conn*) { ADD_FAILURE(); }));

  // A connection's handle goes with it; the other's stays.
  OnFiber([&] { conn2_->Exit(); });
  conn2_.reset();
  EXPECT_FALSE(P9Conn::WithConnForVMHandle(handle2, [](P9Conn*) { ADD_FAILURE(); }));
  EXPECT_TRUE(Resolves(handle, conn_.get()));

  // A new connection never gets a handle that was handed out before.
  conn2_ = NewConn("conn-3");
  ASSERT_NE(conn2_, nullptr);
  ServerConnStandIn peer3(conn2_.get(), OnFiberFn());
  const uint64_t handle3 = SetVMContextID(kWexad, &peer3).d()->body.rsetvmcontextid.handle;
  EXPECT_NE(handle3, handle);
  EXPECT_NE(handle3, handle2);
  EXPECT_FALSE(P9Conn::WithConnForVMHandle(handle2, [](P9Conn*) { ADD_FAILURE(); }));

  OnFiber([&] { conn_->Exit(); });
  EXPECT_FALSE(P9Conn::WithConnForVMHandle(handle, [](P9Conn*) { ADD_FAILURE(); }));
  EXPECT_TRUE(Resolves(handle3, conn2_.get()));
}

TEST_F(P9SetupHandlersTest, TlsHandshakeNeedsACertificateAndAnArmedAccept) {
  struct Case {
    const char* what;
    bool tlsReady;
    int acceptor;  // 0 none, 1 one that arms, 2 one that refuses
    bool wantReply;
    int wantArmCalls;
  } cases[] = {
      {"no certificate", false, 0, false, 0},
      {"no certificate, an acceptor", false, 1, false, 0},
      {"certificate, no acceptor", true, 0, true, 0},
      {"certificate, armed", true, 1, true, 1},
      {"certificate, accept refused", true, 2, false, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    FakeAcceptor arms(true);
    FakeAcceptor refuses(false);
    FakeAcceptor* acceptor = tc.acceptor == 1 ? &arms : tc.acceptor == 2 ? &refuses : nullptr;
    conn_->tlsReady = tc.tlsReady;
    conn_->tlsAcceptor = acceptor;
    P9CmdDescHolder req(TTLSHANDSHAKE, kTag);
    Reply r = peer_->ServeOne(req.get());
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.d()->tag, kTag);
    if (tc.wantReply) {
      EXPECT_EQ(r.type(), RTLSHANDSHAKE);
      EXPECT_EQ(r.bytes->size(), P9_HEADER_SIZE);
    } else {
      EXPECT_EQ(r.type(), RLERROR);
      EXPECT_EQ(r.ecode(), static_cast<uint32_t>(ENOKEY));
      EXPECT_EQ(r.ecode(), 126u);
    }
    EXPECT_EQ(acceptor != nullptr ? acceptor->calls : 0, tc.wantArmCalls);
  }
  conn_->tlsAcceptor = nullptr;
}

// TFLUSH answers at once; TFSYNC of a fid never attached is an I/O error, as diod answers it.
TEST_F(P9SetupHandlersTest, FlushAnswersAtOnceAndFsyncOfAnUnknownFidFails) {
  LogCapture log;
  P9CmdDescHolder flush(TFLUSH, 0x11);
  flush->body.tflush.oldtag = 0x22;
  P9CmdDescHolder fsync(TFSYNC, 0x12);
  fsync->body.tfsync.fid = 999;  // never attached
  std::vector<Reply> replies = peer_->Serve(Encode(flush.get()) + Encode(fsync.get()));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].decoded);
  EXPECT_EQ(replies[0].type(), RFLUSH);
  EXPECT_EQ(replies[0].d()->tag, 0x11);
  EXPECT_TRUE(replies[1].decoded);
  ASSERT_EQ(replies[1].type(), RLERROR);
  EXPECT_EQ(replies[1].d()->tag, 0x12);
  EXPECT_EQ(replies[1].d()->body.rlerror.ecode, static_cast<uint32_t>(EIO));
  EXPECT_TRUE(LogCapture::Contains("9PCONN: conn-1: tflush w/ tag 0x11 for tag 0x22\n"));
}

}  // namespace
