/*
 * Drives a 9P volume against a fake server on the loopback address and checks what its callers,
 * its pools and the log show. Requests go out through GetAttr and Read, which block until a reply
 * or a failure, so tests that need several in flight run them on threads. The server's handler
 * either answers at once or parks requests in KOLM9PHeldRequests, which lets a test choose the
 * order, the timing and the bytes of the replies. State that the volume's own threads also touch
 * is read under the volume's spin lock. A created volume must be cleaned up and then freed, in
 * that order.
 */
#include "kolm9p/volume.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/p9/wire/p9_codec.h"
#include "tests/kolm9p/fake_server.h"
#include "tests/kolm9p/kolm9p_fixture.h"

namespace {

// The first UUID is the one the "No free fids found" message prints as the volume UUID. The lookup
// test changes only snapshotId to get a locator that must not match.
constexpr const char* kLocatorText =
    "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0:00112233-4455-6677-8899-aabbccddeeff~7";

// A loaded module and, once Create ran, one volume outside the module's list.
class KOLM9PVolumeTest : public KOLM9PModuleTest {
 protected:
  // Runs after the test body's locals are gone, so the fake server is already destroyed when the
  // volume is cleaned up here. The volume goes before the base fixture's TearDown because its
  // memory comes from the module's heap.
  void TearDown() override {
    if (volume_ != nullptr) {
      KOLM9PVolumeCleanup(volume_);
      KOLM9PVolumeFree(volume_);
      volume_ = nullptr;
    }
    KOLM9PModuleTest::TearDown();
  }

  // EXPECT_EQ is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns a status. On failure volume_ is expected to stay null, which keeps
  // TearDown from touching it.
  TSK_ReturnStatus Create(uint16_t port, const char* label = "vol-a") {
    KOLM9PVolLocator locator;
    EXPECT_EQ(KOLM9PParseVolLocator(kLocatorText, &locator), TSK_OK);
    return KOLM9PVolumeCreate("127.0.0.1", port, label, locator, &volume_);
  }

  // Needs a volume that Create made: volume_ is dereferenced without a check.
  int32_t State() {
    tsk_SpinlockLock(volume_->lock);
    int32_t state = volume_->state;
    tsk_SpinlockUnlock(volume_->lock);
    return state;
  }

  // Waits (without a time limit: a hang is the fault) for a log line.
  static void WaitForLine(const std::string& text) {
    while (!KOLM9PLogCapture::Contains(text)) {
      std::this_thread::yield();
    }
  }

  // Null means there is nothing to tear down. A test that frees or removes the volume itself must
  // set this back to null, or TearDown would clean up and free it a second time.
  KOLM9PVolume* volume_ = nullptr;
};

// One TGETATTR of `fid`; *path the qid path answered.
TSK_ReturnStatus GetAttr(KOLM9PVolume* volume, uint32_t fid, uint64_t* path) {
  // *path is written only on TSK_OK, so callers start it at a value they can tell from an answer.
  // reply starts null so that freeing it after a failed send is harmless;
  // FramesComeFromTheModuleHeap checks that a null frame is accepted.
  KOLM9PCmdFrame* request = KOLM9PFrameAllocWithOp(32, TGETATTR);
  if (request == nullptr) {
    return TSK_NO_MEMORY;
  }
  request->desc.body.tgetattr.fid = fid;
  request->desc.body.tgetattr.request_mask = 0x3fff;
  KOLM9PCmdFrame* reply = nullptr;
  TSK_ReturnStatus status = KOLM9PCmdSerializeAndSend(volume, request, &reply);
  if (status == TSK_OK) {
    EXPECT_EQ(reply->desc.type, RGETATTR);
    *path = reply->desc.body.rgetattr.qid.path;
  }
  KOLM9PFrameFree(reply);
  KOLM9PFrameFree(request);
  return status;
}

// Gives back the status alone: the data of the reply is dropped, since the callers only check how
// the request ended.
TSK_ReturnStatus Read(KOLM9PVolume* volume, uint32_t fid) {
  KOLM9PCmdFrame* request = KOLM9PFrameAllocWithOp(23, TREAD);
  if (request == nullptr) {
    return TSK_NO_MEMORY;
  }
  request->desc.body.tread.fid = fid;
  request->desc.body.tread.count = 100;
  KOLM9PCmdFrame* reply = nullptr;
  TSK_ReturnStatus status = KOLM9PCmdSerializeAndSend(volume, request, &reply);
  KOLM9PFrameFree(reply);
  KOLM9PFrameFree(request);
  return status;
}

TEST_F(KOLM9PVolumeTest, FramesComeFromTheModuleHeap) {
  uint64_t before = tsk_HeapLiveBytes(kolm9p.heapID);
  KOLM9PCmdFrame* frame = KOLM9PFrameAllocWithOp(300, TWALKX);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->desc.type, TWALKX);
  EXPECT_EQ(frame->desc.tag, KOLM9P_NO_TAG);
  EXPECT_EQ(frame->capacity, 300u);
  EXPECT_EQ(frame->len, 0u);
  EXPECT_NE(frame->desc.body.twalk, nullptr);
  // Strictly greater, because the 300 bytes of buffer and the descriptor body are two of the three
  // allocations and the frame record adds its own bytes.
  EXPECT_GT(tsk_HeapLiveBytes(kolm9p.heapID), before + 300 + P9Cmd_GetDescAllocSize(TWALKX));
  KOLM9PFrameFree(frame);
  KOLM9PFrameFree(nullptr);
  EXPECT_EQ(tsk_HeapLiveBytes(kolm9p.heapID), before);
  // Each of the three allocations failing leaves nothing behind.
  for (int nth = 1; nth <= 3; nth++) {
    // With nth 2 or 3 the earlier allocations have succeeded, so the failing call itself has to
    // give them back before it returns null.
    tsk_TestFailAllocation(nth);
    EXPECT_EQ(KOLM9PFrameAllocWithOp(300, TWALKX), nullptr) << nth;
    EXPECT_EQ(tsk_HeapLiveBytes(kolm9p.heapID), before) << nth;
  }
}

TEST_F(KOLM9PVolumeTest, FidsStartAtZeroAndAFreedLowerFidComesNext) {
  KOLM9PFakeServer server;
  ASSERT_EQ(Create(server.port()), TSK_OK);
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), 0u);
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), 1u);
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), 2u);
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), 3u);
  KOLM9PVolumeFidFree(volume_, 1);
  // Tells a lowest-free search from one that goes on after the last fid handed out: the latter
  // would give 4 here, not 1. The second round does the same with two gaps, 0 and 2, which are
  // filled in order before 5.
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), 1u);
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), 4u);
  KOLM9PVolumeFidFree(volume_, 0);
  KOLM9PVolumeFidFree(volume_, 2);
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), 0u);
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), 2u);
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), 5u);
}

TEST_F(KOLM9PVolumeTest, AllFidsInUseFailsAtOnceOrWaitsForTheClunkWorld) {
  // Declared before the server, so it is destroyed after it: the server's handler refers to held
  // for as long as the server lives.
  KOLM9PHeldRequests held;
  KOLM9PFakeServer server([&](KOLM9PFakeServer* s, const KOLM9PFakeServer::Request& r) {
    if (r.type == TCLUNK) {
      held.Add(r);
    } else {
      s->AnswerDefault(r);
    }
  });
  ASSERT_EQ(Create(server.port()), TSK_OK);
  // Takes the whole pool in order, so fid 40000, clunked below, is in use by then.
  for (uint32_t i = 0; i < KOLM9P_NUM_FIDS; i++) {
    ASSERT_EQ(KOLM9PVolumeFidAlloc(volume_), i);
  }
  // With nothing pending clunk no fid could ever come back, so the call must fail at once rather
  // than wait.
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), KOLM9P_NO_FID);
  EXPECT_TRUE(KOLM9PLogCapture::Contains(
      "vol-a: No free fids found: volume UUID = 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  EXPECT_FALSE(KOLM9PLogCapture::Starting("9p: ").empty());

  // A fid pending clunk: the allocation waits until the clunk world
  // returned it, and then gets that fid.
  KOLM9PVolumeClunkAndFree(volume_, 40000, false);
  // The clunk has to be parked at the server before the allocator starts. If it were answered
  // earlier, fid 40000 would already be free, the waiting line would never be logged and
  // WaitForLine would spin forever.
  held.WaitFor(1);
  std::atomic<uint32_t> got{0};
  std::thread allocator([&] { got = KOLM9PVolumeFidAlloc(volume_); });
  WaitForLine("No free fids found, waiting for fids to be reaped");
  std::vector<KOLM9PFakeServer::Request> clunks = held.Take();
  ASSERT_EQ(clunks.size(), 1u);
  EXPECT_EQ(clunks[0].fid, 40000u);
  // Sent only after the waiting line was seen, so the fid the allocator gets can come only from
  // this reply.
  server.Reply(RCLUNK, clunks[0].tag, [](P9CmdDesc*) {});
  allocator.join();
  EXPECT_EQ(got.load(), 40000u);
}

TEST_F(KOLM9PVolumeTest, ATagForEachOfAThousandSendersAndTheRestWait) {
  // Must be greater than KOLM9P_NUM_TAGS, or no sender would have to wait for a tag.
  constexpr int kSenders = 1100;
  std::mutex mutex;
  bool answering = false;
  // Tags the server has received and not yet answered, guarded by mutex. An insert that finds its
  // tag already here means the client reused a tag too early.
  std::set<uint16_t> outstanding;
  size_t mostOutstanding = 0;
  KOLM9PHeldRequests held;
  KOLM9PFakeServer server([&](KOLM9PFakeServer* s, const KOLM9PFakeServer::Request& r) {
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_TRUE(outstanding.insert(r.tag).second) << "tag in use twice: " << r.tag;
    mostOutstanding = std::max(mostOutstanding, outstanding.size());
    if (answering) {
      outstanding.erase(r.tag);
      s->AnswerDefault(r);
    } else {
      held.Add(r);
    }
  });
  ASSERT_EQ(Create(server.port()), TSK_OK);
  std::vector<TSK_ReturnStatus> statuses(kSenders, TSK_FAILURE);
  std::vector<uint64_t> paths(kSenders, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; i++) {
    senders.emplace_back([&, i] { statuses[i] = GetAttr(volume_, 1000 + i, &paths[i]); });
  }
  // At this point every tag is taken, and the senders left over are blocked waiting for one.
  held.WaitFor(KOLM9P_NUM_TAGS);
  {
    // Under the mutex the handler cannot run between the switch to answering and the count.
    // Requests from the senders still waiting arrive later and are answered at once; were they
    // parked too, nobody would answer them and the joins would hang.
    std::lock_guard<std::mutex> g(mutex);
    answering = true;
    EXPECT_EQ(held.Size(), KOLM9P_NUM_TAGS);
    tsk_SpinlockLock(volume_->lock);
    EXPECT_EQ(BitVector_CountSet(volume_->tagPool), KOLM9P_NUM_TAGS);
    tsk_SpinlockUnlock(volume_->lock);
  }
  std::vector<KOLM9PFakeServer::Request> requests = held.Take();
  // Answered last first, so that no reply matches its sender by order.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    {
      // The tag leaves the set before its answer is sent. Once the answer is out, a waiting sender
      // may take the tag and its request may arrive before this thread goes on, which would look
      // like a tag in use twice.
      std::lock_guard<std::mutex> g(mutex);
      outstanding.erase(it->tag);
    }
    server.AnswerDefault(*it);
  }
  for (std::thread& t : senders) {
    t.join();
  }
  EXPECT_EQ(mostOutstanding, KOLM9P_NUM_TAGS);
  for (int i = 0; i < kSenders; i++) {
    EXPECT_EQ(statuses[i], TSK_OK) << i;
    // Each sender asked for its own fid, 1000 + i, and the default answer carries that fid as the
    // qid path, so a reply given to the wrong sender shows up here.
    EXPECT_EQ(paths[i], 1000u + i) << i;
  }
  tsk_SpinlockLock(volume_->lock);
  // Every tag is back in the pool and no sender is left in the table, including those that had to
  // wait.
  EXPECT_TRUE(tsk_BitVectorIsZero(volume_->tagPool));
  EXPECT_EQ(tsk_HashCount(volume_->tagTable), 0u);
  tsk_SpinlockUnlock(volume_->lock);
}

// Whichever thread reads the socket (the receive world or a sender waiting
// for its own answer), a frame is read whole by one of them and reaches its
// sender, however the stream is cut.
TEST_F(KOLM9PVolumeTest, AnswersCutAnywhereReachTheirSenders) {
  constexpr int kSenders = 16;
  KOLM9PHeldRequests held;
  KOLM9PFakeServer server(
      [&](KOLM9PFakeServer*, const KOLM9PFakeServer::Request& r) { held.Add(r); });
  ASSERT_EQ(Create(server.port()), TSK_OK);
  // A frame starts with four bytes of size, one of type and two of tag. Cuts of 1 split each of
  // these fields, and the first cut of 5 ends just before the tag. Cuts of 64 need not fall on
  // frame borders, so one piece can end a frame and begin the next.
  for (size_t cut : {size_t{1}, size_t{5}, size_t{64}}) {
    SCOPED_TRACE(cut);
    std::vector<TSK_ReturnStatus> statuses(kSenders, TSK_FAILURE);
    std::vector<uint64_t> paths(kSenders, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; i++) {
      senders.emplace_back([&, i] { statuses[i] = GetAttr(volume_, 100 + i, &paths[i]); });
    }
    held.WaitFor(kSenders);
    std::vector<KOLM9PFakeServer::Request> requests = held.Take();
    std::string stream;
    // All replies are joined into one byte stream in reverse order of the requests, so the reader
    // whose turn it is will often hold a frame meant for another sender.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      stream += KOLM9PFakeServer::Encode(RGETATTR, it->tag, [&](P9CmdDesc* d) {
        std::memset(&d->body.rgetattr, 0, sizeof(d->body.rgetattr));
        d->body.rgetattr.qid.path = it->fid;
      });
    }
    for (size_t at = 0; at < stream.size(); at += cut) {
      server.Send(stream.substr(at, cut));
      // Lets a reader see the part sent so far on its own.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (std::thread& t : senders) {
      t.join();
    }
    for (int i = 0; i < kSenders; i++) {
      EXPECT_EQ(statuses[i], TSK_OK) << i;
      EXPECT_EQ(paths[i], 100u + i) << i;
    }
  }
  // The same volume served all three cuts, so a reader that lost its place in the stream in any
  // round would show here.
  EXPECT_EQ(State(), KOLM9P_VOL_CONNECTED);
}

// A port on which nothing listens while it lives.
class ClosedPort {
 public:
  // The zeroed address leaves sin_port 0, so bind lets the system pick a free port, which
  // getsockname then reads back. listen is never called, so a connection is refused, and holding
  // the socket open keeps the port from being given to others.
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in));
    socklen_t len = sizeof(in);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

TEST_F(KOLM9PVolumeTest, EachInitRowFailingUndoesTheEarlierRows) {
  // Heap allocations before the rows: the record, the send mutex and the
  // spin lock.
  struct Case {
    const char* row;
    int failAllocation;    // n-th allocation, 0 for none
    const char* failCall;  // or this kernel call
    int nth;
    bool closedPort;
    // The status Create must return. For a failing kernel call it is also the status injected into
    // that call.
    TSK_ReturnStatus status;
  };
  // Allocations 1 to 3 come before the rows, so the first row's is the 4th. The fid pool makes
  // two, the 7th and 8th; failing the 8th checks that the row also frees its own first half.
  const Case cases[] = {
      {"tag hash table", 4, nullptr, 0, false, TSK_NO_MEMORY},
      {"qid map", 5, nullptr, 0, false, TSK_NO_MEMORY},
      {"tag pool", 6, nullptr, 0, false, TSK_NO_MEMORY},
      {"fid pool", 7, nullptr, 0, false, TSK_NO_MEMORY},
      {"fid pool", 8, nullptr, 0, false, TSK_NO_MEMORY},
      {"volume socket", 0, nullptr, 0, true, TSK_CONN_REFUSED},
      {"volume socket", 0, "tsk_SocketCreate", 1, false, TSK_NO_RESOURCES},
      {"receive world", 0, "tsk_WorldCreate", 1, false, TSK_NO_RESOURCES},
      {"clunk world", 0, "tsk_WorldCreate", 2, false, TSK_NO_RESOURCES},
  };
  KOLM9PFakeServer server;
  ClosedPort closed;
  uint64_t before = tsk_HeapLiveBytes(kolm9p.heapID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    KOLM9PLogCapture::Clear();
    if (c.failAllocation != 0) {
      tsk_TestFailAllocation(c.failAllocation);
    }
    if (c.failCall != nullptr) {
      tsk_TestFailCall(c.failCall, c.status, c.nth);
    }
    EXPECT_EQ(Create(c.closedPort ? closed.port() : server.port()), c.status);
    EXPECT_EQ(volume_, nullptr);
    // Disarms a failure that was not reached, so that it cannot fire in the next case or in the
    // checks.
    tsk_TestClearFailures();
    EXPECT_TRUE(KOLM9PLogCapture::Contains(std::string("Failed to initialize '") + c.row +
                                           "': " + tsk_StatusToString(c.status)));
    EXPECT_TRUE(KOLM9PLogCapture::Contains("vol-a: volume removed"));
    EXPECT_EQ(tsk_HeapLiveBytes(kolm9p.heapID), before);
  }
  // The record itself and the two locks.
  for (int nth = 1; nth <= 3; nth++) {
    // These fail before the first row, so only the status and the heap are checked.
    tsk_TestFailAllocation(nth);
    EXPECT_EQ(Create(server.port()), TSK_NO_MEMORY) << nth;
    EXPECT_EQ(tsk_HeapLiveBytes(kolm9p.heapID), before) << nth;
  }
  tsk_TestClearFailures();
  ASSERT_EQ(Create(server.port()), TSK_OK);
  EXPECT_EQ(std::string(volume_->deviceName), std::string("kolm_9p:") + kLocatorText);
  EXPECT_EQ(std::string(volume_->locatorText), kLocatorText);
  EXPECT_EQ(volume_->eyeCatcher, KOLM9P_VOLUME_EYECATCHER);
  EXPECT_EQ(volume_->globalIdDirFid, KOLM9P_NO_FID);
  EXPECT_EQ(State(), KOLM9P_VOL_CONNECTED);
}

TEST_F(KOLM9PVolumeTest, ErrorRepliesBecomeStatusesByTheTable) {
  struct Case {
    uint8_t request;
    uint32_t errnoValue;
    TSK_ReturnStatus status;
    // Whether a "FAILURE: op" line is expected. It depends on the request as well as the error:
    // value 6 is logged for TGETATTR but not for TREAD.
    bool logged;
  };
  // A value without a status of its own is added to 0x2bad0000: 39 is 0x27 and gives 0x2bad0027,
  // 200 is 0xc8 and gives 0x2bad00c8. An error reply carrying 0 still becomes a failure,
  // 0x2bad0000, and not TSK_OK.
  const Case cases[] = {
      {TGETATTR, 2, TSK_NOT_FOUND, true},
      {TREAD, 6, KOLM9P_STATUS_NO_SUCH_ADDRESS, false},
      {TGETATTR, 6, KOLM9P_STATUS_NO_SUCH_ADDRESS, true},
      {TGETATTR, 39, 0x2bad0027, true},
      {TGETATTR, 200, 0x2bad00c8, true},
      {TGETATTR, 0, 0x2bad0000, true},
      {TGETATTR, 28, KOLM9P_STATUS_NO_SPACE, true},
      {TGETATTR, 107, TSK_RPC_CONNECT_FAILED, true},
  };
  std::atomic<uint32_t> errnoValue{0};
  KOLM9PFakeServer server([&](KOLM9PFakeServer* s, const KOLM9PFakeServer::Request& r) {
    s->ReplyError(r.tag, errnoValue);
  });
  ASSERT_EQ(Create(server.port()), TSK_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnoValue);
    KOLM9PLogCapture::Clear();
    errnoValue = c.errnoValue;
    uint64_t path = 0;
    TSK_ReturnStatus status = c.request == TREAD ? Read(volume_, 1) : GetAttr(volume_, 1, &path);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(KOLM9PLogCapture::Contains("FAILURE: op"), c.logged);
  }
  // An error reply is a valid answer and fails its own request only; the connection stays up.
  EXPECT_EQ(State(), KOLM9P_VOL_CONNECTED);
}

// Writes a raw header whose size field is whatever the caller claims, while the real length is 7 +
// bodyBytes; an honest frame passes the same number for both. The tag is little-endian: 999 is
// 0x03e7 and goes out as e7 03.
std::string Frame(uint32_t size, uint8_t type, uint16_t tag, size_t bodyBytes) {
  std::string out(7 + bodyBytes, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  P9PutLE32(p, size);
  p[4] = type;
  p[5] = static_cast<uint8_t>(tag);
  p[6] = static_cast<uint8_t>(tag >> 8);
  return out;
}

TEST_F(KOLM9PVolumeTest, HostileRepliesDisconnectAndReturnEverySender) {
  enum Kind { kSize, kUnknownTag, kWrongType, kSecondReply };
  struct Case {
    const char* name;
    Kind kind;
    // Used by kSize alone: the size the header claims.
    uint32_t size;
  };
  // Sizes 0, 3 and 6 are smaller than the seven-byte header that carries them. The two large ones
  // must be refused before memory is allocated by them, which the largest-allocation check below
  // shows.
  const Case cases[] = {
      {"size 0", kSize, 0},
      {"size 3", kSize, 3},
      {"size 6", kSize, 6},
      {"size 65537", kSize, 65537},
      {"size 0xFFFFFFFF", kSize, 0xFFFFFFFF},
      {"unknown tag", kUnknownTag, 0},
      {"RSTATFS to a TREAD", kWrongType, 0},
      {"a second reply to a tag", kSecondReply, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLM9PHeldRequests held;
    KOLM9PFakeServer server(
        [&](KOLM9PFakeServer*, const KOLM9PFakeServer::Request& r) { held.Add(r); });
    ASSERT_EQ(Create(server.port()), TSK_OK);
    // Reset after Create, so that only allocations made while handling the requests and the bad
    // reply are measured.
    tsk_TestResetLargestAllocation();
    constexpr int kSenders = 4;
    std::vector<TSK_ReturnStatus> statuses(kSenders, TSK_FAILURE);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; i++) {
      senders.emplace_back([&, i] { statuses[i] = Read(volume_, i); });
    }
    held.WaitFor(kSenders);
    std::vector<KOLM9PFakeServer::Request> requests = held.Take();
    switch (c.kind) {
      case kSize:
        // The tag is one in flight and the type fits a TREAD, which leaves the size as the only
        // fault.
        server.Send(Frame(c.size, RREAD, requests[0].tag, 8));
        break;
      case kUnknownTag:
        // The size is honest, 7 + 4 = 11, so the frame is read whole and fails only when its tag
        // is looked up.
        server.Send(Frame(11, RREAD, 999, 4));
        break;
      case kWrongType:
        server.Reply(RSTATFS, requests[0].tag, [](P9CmdDesc* d) {
          std::memset(&d->body.rstatfs, 0, sizeof(d->body.rstatfs));
        });
        break;
      case kSecondReply:
        // The first answer completes its sender and ends the use of the tag; the second then finds
        // nobody waiting. Hence exactly one sender succeeds in this case and none in the others.
        server.AnswerDefault(requests[0]);
        server.AnswerDefault(requests[0]);
        break;
    }
    for (std::thread& t : senders) {
      t.join();
    }
    int answered = c.kind == kSecondReply ? 1 : 0;
    int ok = 0;
    for (TSK_ReturnStatus s : statuses) {
      if (s == TSK_OK) {
        ok++;
      } else {
        // A request in flight when the connection drops ends with this status, while one made
        // afterwards gets KOLM9P_STATUS_DISCONNECTED.
        EXPECT_EQ(s, TSK_RPC_CONNECT_FAILED);
      }
    }
    EXPECT_EQ(ok, answered);
    EXPECT_EQ(State(), KOLM9P_VOL_DISCONNECTED);
    EXPECT_LE(tsk_TestLargestAllocation(), KOLM9P_MAX_MSIZE);
    // Later requests never reach the socket.
    EXPECT_EQ(Read(volume_, 9), KOLM9P_STATUS_DISCONNECTED);
    // Take emptied the list, so a request sent after the disconnect would be counted here.
    EXPECT_EQ(held.Size(), 0u);
    EXPECT_TRUE(KOLM9PLogCapture::Contains("vol-a: socket disconnected"));
    // Freed inside the loop because the next case's Create stores a new volume in volume_, and
    // this case's server is destroyed at the end of the iteration.
    KOLM9PVolumeCleanup(volume_);
    KOLM9PVolumeFree(volume_);
    volume_ = nullptr;
  }
}

TEST_F(KOLM9PVolumeTest, ACleanedVolumeRefusesRequestsAndFailsThoseInFlight) {
  KOLM9PHeldRequests held;
  KOLM9PFakeServer server(
      [&](KOLM9PFakeServer*, const KOLM9PFakeServer::Request& r) { held.Add(r); });
  ASSERT_EQ(Create(server.port()), TSK_OK);
  uint64_t path = 0;
  TSK_ReturnStatus inFlight = TSK_FAILURE;
  std::thread sender([&] { inFlight = GetAttr(volume_, 3, &path); });
  // The request must be at the server before the clean-up starts, or it could be refused by state
  // with TSK_HOST_DOWN instead of failing in flight.
  held.WaitFor(1);
  // Runs on its own thread so that the sender can be joined while the clean-up is still going on.
  std::thread cleaner([&] { KOLM9PVolumeCleanup(volume_); });
  // The clean-up fails what is in flight; requests after it meet the state.
  sender.join();
  EXPECT_EQ(inFlight, TSK_RPC_CONNECT_FAILED);
  cleaner.join();
  EXPECT_EQ(GetAttr(volume_, 4, &path), TSK_HOST_DOWN);
  EXPECT_EQ(KOLM9PVolumeFidAlloc(volume_), KOLM9P_NO_FID);
  // Only the first request reached the server.
  EXPECT_EQ(held.Size(), 1u);
  KOLM9PVolumeFree(volume_);
  volume_ = nullptr;
  EXPECT_TRUE(KOLM9PLogCapture::Contains("finishing task"));
  EXPECT_TRUE(KOLM9PLogCapture::Contains("vol-a: volume removed"));
}

TEST_F(KOLM9PVolumeTest, QidMapKeepsFidAndGlobalId) {
  KOLM9PFakeServer server;
  ASSERT_EQ(Create(server.port()), TSK_OK);
  KOLMGlobalId id;
  id.snapId = 5;
  id.objId = 77;
  ASSERT_EQ(KOLM9PVolumeQidMapInsertKey(volume_, 0x1234, 9, id), TSK_OK);
  // The refused duplicate must not change the entry: the lookup below still finds fid 9, not 10.
  EXPECT_EQ(KOLM9PVolumeQidMapInsertKey(volume_, 0x1234, 10, id), TSK_EXISTS);
  uint32_t fid = 0;
  KOLMGlobalId out;
  EXPECT_EQ(KOLM9PVolumeQidMapLookup(volume_, 0x1234, &fid, &out), TSK_OK);
  EXPECT_EQ(fid, 9u);
  EXPECT_EQ(out, id);
  EXPECT_EQ(KOLM9PVolumeQidMapLookup(volume_, 0x1234, nullptr, nullptr), TSK_OK);
  // A miss overwrites the outputs with KOLM9P_NO_FID and an empty id, so a caller never keeps the
  // values of an earlier hit.
  EXPECT_EQ(KOLM9PVolumeQidMapLookup(volume_, 0x9999, &fid, &out), TSK_NOT_FOUND);
  EXPECT_EQ(fid, KOLM9P_NO_FID);
  EXPECT_EQ(out, KOLMGlobalId{});
  EXPECT_EQ(KOLM9PVolumeQidMapRemoveKey(volume_, 0x1234), TSK_OK);
  EXPECT_EQ(KOLM9PVolumeQidMapLookup(volume_, 0x1234, &fid, nullptr), TSK_NOT_FOUND);
  tsk_TestFailAllocation(1);
  // The failed insert must leave no entry behind; otherwise the next insert of key 1 would return
  // TSK_EXISTS.
  EXPECT_EQ(KOLM9PVolumeQidMapInsertKey(volume_, 1, 1, id), KOLM9P_STATUS_NO_MEMORY_TASK);
  // Entries left at clean-up are counted and freed.
  ASSERT_EQ(KOLM9PVolumeQidMapInsertKey(volume_, 1, 1, id), TSK_OK);
  ASSERT_EQ(KOLM9PVolumeQidMapInsertKey(volume_, 2, 2, id), TSK_OK);
  KOLM9PVolumeCleanup(volume_);
  KOLM9PVolumeFree(volume_);
  volume_ = nullptr;
  EXPECT_TRUE(KOLM9PLogCapture::Contains("vol-a: found 2 entries in qidMap"));
}

TEST_F(KOLM9PVolumeTest, LookupsAndTheUnloadLineSeeTheModuleList) {
  KOLM9PFakeServer server;
  ASSERT_EQ(Create(server.port(), "vol-b"), TSK_OK);
  // The use count and the reference are taken before the volume is linked, so it is never on the
  // list without them.
  tsk_ModuleIncUseCount(kolm9p.moduleID);
  KOLM9PVolumeRef(volume_);
  tsk_SpinlockLock(kolm9p.lock);
  // Appends at the tail of a circular list. The volume's own links are set first, and the old tail
  // is relinked before the head's prev is overwritten, since prev is how that tail is found. In an
  // empty list the tail is the head itself.
  volume_->links.next = &kolm9p.volumes;
  volume_->links.prev = kolm9p.volumes.prev;
  kolm9p.volumes.prev->next = &volume_->links;
  kolm9p.volumes.prev = &volume_->links;
  EXPECT_EQ(KOLM9PVolumeLookupByLabel("vol-b"), volume_);
  EXPECT_EQ(KOLM9PVolumeLookupByLabel("vol-c"), nullptr);
  EXPECT_EQ(KOLM9PVolumeLookupByVolLoc(volume_->locator), volume_);
  KOLM9PVolLocator other = volume_->locator;
  other.snapshotId = 8;
  EXPECT_EQ(KOLM9PVolumeLookupByVolLoc(other), nullptr);
  tsk_SpinlockUnlock(kolm9p.lock);

  // The heap row's exit names every volume still listed; the heap, still
  // in use, stays.
  TSK_HeapID heap = kolm9p.heapID;
  // Depends on the heap being row 1 of the table. The exit is called early, with the volume still
  // listed, and the heap id is put back afterwards because the volume and the fixture's teardown
  // still need it.
  moduleTableInit[1].exit();
  EXPECT_TRUE(KOLM9PLogCapture::Contains("vol-b is still mounted"));
  kolm9p.heapID = heap;

  KOLM9PVolumeRemove(volume_);
  volume_ = nullptr;
  EXPECT_TRUE(KOLM9PLogCapture::Contains("vol-b: removing volume"));
  // A head that points to itself is an empty list, so the removal also unlinked the volume.
  EXPECT_EQ(kolm9p.volumes.next, &kolm9p.volumes);
}

}  // namespace
