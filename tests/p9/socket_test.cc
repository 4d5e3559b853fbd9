// The 9P socket: frame cutting over arbitrary read boundaries, a frame limit
// that grows, hostile size fields, one-frame mode, memory admission with the
// paused-reading warning, close during the memory wait, writes, and the
// operations without an underlying socket.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kolm/hostlib/platform.h"
#include "kolm/hostlib/trace_writer.h"
#include "kolm/p9/wire/p9_socket.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/resource_manager.h"
#include "tests/p9/socket_peer.h"

namespace {

using P9SocketTest = FiberRuntimeTest;

// The socket's loop; the test body runs on manager 0.
constexpr int kSockManager = 1;

// Atomic because test bodies advance it on manager 0 while the socket reads it on its own loop.
// Both tests that use it only add to it and neither resets it, so the time never runs backwards
// from one test to the next.
std::atomic<int64_t> gFakeNowNs{1000000000};
KOLMClock::time_point FakeNow() { return gFakeNowNs.load(); }

std::string Body(size_t n, char c) { return std::string(n, c); }

std::string Concat(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
  }
  return out;
}

// A 9P admission controller for one test, registered as the process's.
struct Admission {
  // The budget is in bytes and is the whole of what frames can claim. The manager is registered
  // only after Init, so a socket cannot find it half set up. Tests declare this object before
  // their socket, which makes it outlive the socket when the scope ends.
  explicit Admission(uint64_t budget) {
    rm.SetIdleIntervalMs(3600 * 1000);
    rm.Init(budget, 0, {}, true);
    KOLMSetMemoryManager(&rm);
  }
  // Undoes the constructor in reverse: the process-wide pointer is cleared first, so nobody can
  // reach the manager through it once Exit has begun.
  ~Admission() {
    KOLMSetMemoryManager(nullptr);
    rm.Exit();
  }
  KOLMResourceManager rm{"9PAdmCtrlMgr", KOLMStat_AdmCtrlBlocked9PReqCount,
                         KOLMStat_AdmCtrlBlocked9PReqTime};
};

// Feeds `bytes` to a cutter in reads of at most `chunk` bytes.
void Feed(KOLM9PFrameCutter* c, const std::string& bytes, size_t chunk, uint32_t max,
          std::vector<std::string>* frames, std::vector<size_t>* rooms) {
  size_t off = 0;
  while (off < bytes.size()) {
    void* where = nullptr;
    size_t room = 0;
    c->GetBuffer(max, &where, &room);
    // Recorded before the read, so the list shows how much the cutter asked for each time, not how
    // much it got.
    rooms->push_back(room);
    // Three limits apply: what the cutter has room for, the size of one simulated read, and what
    // is left of the input. With room 7 and chunk 3 a read brings 3 bytes, and the next request is
    // for the remaining 4.
    size_t n = std::min({room, chunk, bytes.size() - off});
    memcpy(where, bytes.data() + off, n);
    off += n;
    c->Added(n);
    std::unique_ptr<KOLM9PFrame> f;
    uint32_t size = 0;
    // One read may complete several frames, so the cutter is drained until it has no whole frame
    // left. A refusal also ends this loop.
    while (c->Next(max, &f, &size) == KOLM9PFrameCutter::Result::kFrame) {
      frames->emplace_back(reinterpret_cast<const char*>(f->buf), f->len);
      // In one-frame mode the cutter stays at the end of a frame until its user moves it on.
      // Setting the stage back to 0 makes the next GetBuffer ask for a header again.
      if (c->oneFrame) {
        c->readStage = 0;
      }
    }
  }
}

TEST(P9FrameCutterTest, OneFrameModeAsksForTheHeaderThenTheRest) {
  KOLM9PFrameCutter c;
  c.oneFrame = true;
  // 16 bytes: the 7 of the header, then 4 + 2 + 3 of body. The second frame is a bare header of 7
  // bytes, so it is complete without any request for a body.
  std::string a = RawFrame(TVERSION, 0xFFFF, LE32(8192) + LE16(3) + "abc");
  std::string b = RawFrame(RCLUNK, 1, "");
  std::vector<std::string> frames;
  std::vector<size_t> rooms;
  Feed(&c, a + b, 3, 8192, &frames, &rooms);
  EXPECT_EQ(frames, (std::vector<std::string>{a, b}));
  // 3+3+1 header bytes, then the 9 of the body in reads of 3; then b's header.
  EXPECT_EQ(rooms, (std::vector<size_t>{7, 4, 1, 9, 6, 3, 7, 4, 1}));
  EXPECT_TRUE(c.Empty());
}

// A buffer taken before the limit grew (the read after a TVERSION, while its
// RVERSION is on its way) yields frames of the new limit's capacity, one
// frame alone or one with the start of the next behind it.
TEST(P9FrameCutterTest, FramesReadBeforeTheLimitGrewGetItsCapacity) {
  // 23 bytes, 7 of header and 16 of body. The second case adds 5 bytes of another frame, which is
  // less than a header, so the cutter has to keep them while it hands out the first frame.
  const std::string small = RawFrame(TREAD, 1, std::string(16, 'r'));
  for (const std::string& bytes : {small, small + small.substr(0, 5)}) {
    SCOPED_TRACE(bytes.size());
    KOLM9PFrameCutter c;
    void* where = nullptr;
    size_t room = 0;
    c.GetBuffer(8192, &where, &room);
    // Outside one-frame mode a fresh cutter offers the whole limit at once, so one read can take
    // in many small frames.
    ASSERT_EQ(room, 8192u);
    memcpy(where, bytes.data(), bytes.size());
    c.Added(bytes.size());
    std::unique_ptr<KOLM9PFrame> f;
    uint32_t size = 0;
    // The limit passed here is larger than the one the buffer was obtained with, and the frame's
    // capacity has to follow this later one. A frame left at 8192 would be too small for a user
    // who relies on the new limit.
    ASSERT_EQ(c.Next(65536, &f, &size), KOLM9PFrameCutter::Result::kFrame);
    EXPECT_EQ(f->capacity, 65536u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->buf), f->len), small);
  }
}

TEST(P9FrameCutterTest, RefusedSizeFieldsDropTheStream) {
  struct Case {
    uint32_t size;
    KOLM9PFrameCutter::Result result;
  } cases[] = {{0, KOLM9PFrameCutter::Result::kRefused},
               {6, KOLM9PFrameCutter::Result::kRefused},
               {7, KOLM9PFrameCutter::Result::kFrame},
               {100, KOLM9PFrameCutter::Result::kFrame},
               {101, KOLM9PFrameCutter::Result::kRefused}};
  // The limit is 100 in every case, so the table sits on both edges: 6 is one less than a bare
  // header, 7 is exactly a header, 100 is exactly the limit and 101 is one more.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.size);
    KOLM9PFrameCutter c;
    // 207 bytes are prepared but only the first 100 fit in the buffer: the header and 93 filler
    // bytes. That is enough to complete a frame of 100 and leaves 93 bytes over after a frame of
    // 7.
    std::string bytes = RawHeader(tc.size, TWRITE, 1) + std::string(200, 'x');
    void* where = nullptr;
    size_t room = 0;
    c.GetBuffer(100, &where, &room);
    ASSERT_EQ(room, 100u);
    memcpy(where, bytes.data(), room);
    c.Added(room);
    std::unique_ptr<KOLM9PFrame> f;
    uint32_t size = 0;
    EXPECT_EQ(c.Next(100, &f, &size), tc.result);
    // The size field is reported for refused frames too, which lets a caller name the bad value in
    // its log or its answer.
    EXPECT_EQ(size, tc.size);
    if (tc.result == KOLM9PFrameCutter::Result::kRefused) {
      // A refusal throws away everything buffered. Once a size field is wrong, there is no telling
      // where the next frame would start.
      EXPECT_TRUE(c.Empty());
      EXPECT_EQ(f, nullptr);
    } else {
      EXPECT_EQ(f->len, tc.size);
    }
  }
}

TEST_F(P9SocketTest, TwoFramesInOneWriteArriveAsTwo) {
  RunOnMain([] {
    TcpPair pair;
    KOLM9PSocket s;
    s.maxFrameSize = 8192;
    FrameCollector got;
    ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
    // The callbacks go in before StartReading, since frames may arrive on the socket's loop as
    // soon as reading is on.
    got.Install(&s);
    s.StartReading();
    std::vector<std::string> frames = {RawFrame(TCLUNK, 1, LE32(7)), RawFrame(RCLUNK, 1, "")};
    pair.Send(Concat(frames));
    // Delivery happens on another manager's loop, so the test has to wait for the count before it
    // compares contents.
    ASSERT_TRUE(got.WaitForFrames(2));
    EXPECT_EQ(got.frames(), frames);
    EXPECT_EQ(got.capacities(), (std::vector<uint32_t>{8192, 8192}));
    EXPECT_TRUE(got.rcvTimeSet());
    EXPECT_TRUE(got.errors().empty());
    s.Close(false);
  });
}

TEST_F(P9SocketTest, FramesAreCutWhateverTheReadBoundaries) {
  std::vector<std::string> frames;
  for (int i = 0; i < 60; i++) {
    // The body lengths jump about so that frame ends fall at irregular offsets: 0, 997, 1994,
    // 2991, then 3988 % 3000 = 988. The tag is the index, and the fill letter changes from frame
    // to frame, so a swapped or misplaced frame shows up in the comparison.
    frames.push_back(RawFrame(i % 2 ? TWRITE : RCLUNK, static_cast<uint16_t>(i),
                              Body((static_cast<size_t>(i) * 997) % 3000, 'a' + i % 26)));
  }
  frames.push_back(RawFrame(TWRITE, 99, Body(8192 - 7, 'z')));  // exactly the limit
  std::string stream = Concat(frames);
  struct Case {
    const char* name;
    size_t chunk;  // 0: one write
  } cases[] = {{"one write", 0}, {"byte by byte", 1},  {"3 bytes", 3},
               {"7 bytes", 7},   {"1000 bytes", 1000}, {"8191 bytes", 8191}};
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TcpPair pair;
      KOLM9PSocket s;
      s.maxFrameSize = 8192;
      FrameCollector got;
      ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
      got.Install(&s);
      s.StartReading();
      // TCP may join small sends or split large ones, so the step only steers where reads end.
      // 8191 is one byte short of the limit, which makes the pieces drift against the frame ends.
      size_t step = c.chunk == 0 ? stream.size() : c.chunk;
      for (size_t off = 0; off < stream.size(); off += step) {
        pair.Send(stream.substr(off, step));
      }
      ASSERT_TRUE(got.WaitForFrames(frames.size()));
      EXPECT_EQ(got.frames(), frames);
      for (uint32_t cap : got.capacities()) {
        EXPECT_EQ(cap, 8192u);
      }
      EXPECT_TRUE(got.errors().empty());
      s.Close(false);
    }
  });
}

TEST_F(P9SocketTest, LargeFrameIsAcceptedAfterTheLimitGrows) {
  // The server raises the limit when it answers TVERSION; the next frame may
  // already be partly read into a frame of the old capacity.
  std::string version = RawFrame(TVERSION, 0xFFFF, LE32(65536) + LE16(8) + "9P2000.X");
  // 60000 bytes in all, over the first limit of 8192 and under the raised one of 65536, so it
  // passes only if the new limit is already in force when its size field is checked.
  std::string big = RawFrame(TWRITE, 5, Body(60000 - 7, 'w'));
  struct Case {
    const char* name;
    bool oneWrite;
  } cases[] = {{"same write", true}, {"later write", false}};
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TcpPair pair;
      KOLM9PSocket s;
      s.maxFrameSize = 8192;
      FrameCollector got;
      // Raises the limit from within the delivery of the first frame. In the one-write case the
      // large frame's header may already be buffered behind it, so a limit raised any later could
      // come after the large frame had been refused. Byte 4 is the type, right after the four
      // bytes of size.
      got.SetHook([&s](const KOLM9PFrame& f) {
        if (f.buf[4] == TVERSION) {
          s.maxFrameSize = 65536;
        }
      });
      ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
      got.Install(&s);
      s.StartReading();
      if (c.oneWrite) {
        pair.Send(version + big);
      } else {
        pair.Send(version);
        ASSERT_TRUE(got.WaitForFrames(1));
        // Here the version frame has been delivered before the first byte of the large one is
        // sent.
        pair.Send(big);
      }
      ASSERT_TRUE(got.WaitForFrames(2));
      EXPECT_EQ(got.frames(), (std::vector<std::string>{version, big}));
      EXPECT_GE(got.capacities()[1], 65536u);
      EXPECT_TRUE(got.errors().empty());
      s.Close(false);
    }
  });
}

TEST_F(P9SocketTest, HostileSizeFieldsCloseTheConnectionBeforeAnyClaim) {
  struct Case {
    // The first three sizes are smaller than a header, 8193 is one above the limit, and the last
    // two are the largest signed and unsigned 32-bit values, which would overflow if a length were
    // added to them.
    uint32_t size;
  } cases[] = {{0}, {1}, {6}, {8193}, {0x7FFFFFFF}, {0xFFFFFFFF}};
  RunOnMain([&] {
    Admission adm(64 * 1024);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      LogCapture log;
      TcpPair pair;
      KOLM9PSocket s;
      s.maxFrameSize = 8192;
      s.claimOwner = adm.rm.NewRequesterId();
      // Atomics, because the requirement callback runs for the socket while the test body reads
      // the results on manager 0.
      std::atomic<int> asked{0};
      std::atomic<uint32_t> largestAsked{0};
      s.memRequirementCB = [&](const KOLM9PFrame* f) {
        asked++;
        largestAsked = std::max(largestAsked.load(), f->SizeField());
        return f->len;
      };
      FrameCollector got;
      ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
      got.Install(&s);
      s.StartReading();
      std::string good = RawFrame(TCLUNK, 1, LE32(3));
      // What follows the hostile header looks like a frame: it must not be
      // taken for one.
      std::string after = RawFrame(TCLUNK, 2, LE32(4)) + RawFrame(TCLUNK, 3, LE32(5));
      // The valid frame in front shows that what was cut before the bad size is still delivered.
      pair.Send(good + RawHeader(c.size, TWRITE, 9) + after);
      ASSERT_TRUE(got.WaitForErrors(1));
      EXPECT_EQ(got.errors(), (std::vector<TSK_ReturnStatus>{TSK_BAD_PARAM}));
      EXPECT_EQ(got.frames(), (std::vector<std::string>{good}));
      // Admission was asked about the valid frame only, and the largest size it saw is that
      // frame's 11 bytes. A refused size must never reach the memory claim, where it could ask for
      // gigabytes.
      EXPECT_EQ(asked.load(), 1);
      EXPECT_EQ(largestAsked.load(), good.size());
      EXPECT_TRUE(pair.PeerSeesEnd());
      std::string line = "9PSOCK: fd=" + std::to_string(s.fd()) + ": ";
      EXPECT_EQ(CountLogLines(line), 1u);
      // The first count is 1 and the second must equal it, so the single line written for this
      // descriptor is the one that names the size and the limit.
      EXPECT_EQ(CountLogLines(line), CountLogLines("frame size " + std::to_string(c.size) +
                                                   " (limit 8192): closing connection"));
      // Nothing is read any more, and closing reports nothing further.
      s.ResumeReading();
      s.Close(true);
      EXPECT_EQ(got.errors().size(), 1u);
      EXPECT_EQ(got.frames().size(), 1u);
    }
  });
}

TEST_F(P9SocketTest, AnOwnerThatAnswersRefusalsCanStillWriteAfterOne) {
  struct Case {
    // One size below the 7-byte header and one above the limit the socket starts with, which this
    // test leaves as it is.
    uint32_t size;
  } cases[] = {{6}, {9000}};
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      TcpPair pair;
      KOLM9PSocket s;
      // Set before reading starts, as it decides what a refusal does to the connection: with it
      // the write side stays usable, while in the test above the peer sees the end at once.
      s.answerRefusals = true;
      FrameCollector got;
      ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
      got.Install(&s);
      s.StartReading();
      EXPECT_FALSE(s.frameRefused());
      pair.Send(RawHeader(c.size, TWRITE, 9) + RawFrame(TCLUNK, 2, LE32(4)));
      ASSERT_TRUE(got.WaitForErrors(1));
      EXPECT_EQ(got.errors(), (std::vector<TSK_ReturnStatus>{TSK_BAD_PARAM}));
      // The well-formed frame behind the bad header is dropped as well, just as when the
      // connection closes.
      EXPECT_TRUE(got.frames().empty());
      EXPECT_TRUE(s.frameRefused());
      EXPECT_EQ(s.refusedSize(), c.size);
      // The write side stays open for the owner's answer.
      std::string answer = RawFrame(RLERROR, P9_NOTAG, LE32(22));
      KOLM9PFrame f;
      // Alloc provides only the room; the number of bytes to send is taken from len, which has to
      // be set by hand after the copy.
      f.Alloc(static_cast<unsigned>(answer.size()));
      memcpy(f.buf, answer.data(), answer.size());
      f.len = static_cast<uint32_t>(answer.size());
      ASSERT_EQ(s.WriteFrameSync(&f), TSK_OK);
      EXPECT_EQ(pair.Receive(answer.size()), answer);
      // Now the owner ends the connection. The refusal was already reported, so even a Close that
      // asks for a report adds no second error.
      s.Close(true);
      EXPECT_TRUE(pair.PeerSeesEnd());
      EXPECT_EQ(got.errors().size(), 1u);
    }
  });
}

TEST_F(P9SocketTest, AFrameAdmissionCanNeverGrantClosesTheConnection) {
  RunOnMain([] {
    LogCapture log;
    Admission adm(1024);
    TcpPair pair;
    KOLM9PSocket s;
    s.claimOwner = adm.rm.NewRequesterId();
    // The 11-byte frame needs 512 bytes, which the budget of 1024 can give. The 207-byte one needs
    // 4096, more than the whole budget, so waiting for memory to come back would never end.
    s.memRequirementCB = [](const KOLM9PFrame* f) { return f->len > 100 ? 4096u : 512u; };
    FrameCollector got;
    ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
    got.Install(&s);
    s.StartReading();
    std::string small = RawFrame(TCLUNK, 1, LE32(1));
    // The third frame would fit the budget on its own, but it must not be delivered past the one
    // that was turned down.
    pair.Send(small + RawFrame(TWRITE, 2, Body(200, 'w')) + small);
    ASSERT_TRUE(got.WaitForErrors(1));
    // The status differs from the one for a bad size field: the frame itself was well formed,
    // there was just no way to admit it.
    EXPECT_EQ(got.errors(), (std::vector<TSK_ReturnStatus>{TSK_NO_RESOURCES}));
    EXPECT_EQ(got.frames(), (std::vector<std::string>{small}));
    EXPECT_TRUE(pair.PeerSeesEnd());
    std::string line = "9PSOCK: fd=" + std::to_string(s.fd()) +
                       ": TWRITE frame of 207 bytes needs 4096 bytes, more than admission can ever "
                       "grant: closing connection";
    EXPECT_EQ(CountLogLines(line), 1u);
    s.Close(true);
    EXPECT_EQ(got.errors().size(), 1u);
  });
}

// Reads what is left in the kernel's buffer of a descriptor taken back.
std::string DrainDescriptor(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Each round waits up to five seconds. On a timeout, an error or the end of the stream the
    // function returns what it has, and the caller's comparison fails on the shorter string.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      break;
    }
    // Never takes more than the caller asked for, so anything behind the expected bytes stays in
    // the descriptor.
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

TEST_F(P9SocketTest, OneFrameModeReadsOneFrameAndPausesUntilResumed) {
  RunOnMain([] {
    TcpPair pair;
    KOLM9PSocket s;
    s.maxFrameSize = 8192;
    FrameCollector got;
    ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
    // The second argument switches to one-frame mode, in which the socket stops by itself after
    // each frame and needs a ResumeReading for the next.
    got.Install(&s, true);
    EXPECT_TRUE(s.oneFrameMode());
    s.StartReading();
    std::vector<std::string> frames = {RawFrame(TSETROOTMCSUUID, 0xFFFF, Body(16, 'u')),
                                       RawFrame(TVERSION, 0xFFFF, LE32(8192) + LE16(1) + "x"),
                                       RawFrame(TCLUNK, 7, LE32(1)), RawFrame(RCLUNK, 7, "")};
    pair.Send(Concat(frames));
    ASSERT_TRUE(got.WaitForFrames(1));
    // That nothing more arrives can only be checked by allowing some time for it: 20 ms in which a
    // socket that kept reading would deliver the second frame.
    KOLMFiber_Usleep(20000);
    EXPECT_EQ(got.frames(), (std::vector<std::string>{frames[0]}));
    s.ResumeReading();
    ASSERT_TRUE(got.WaitForFrames(2));
    KOLMFiber_Usleep(20000);
    EXPECT_EQ(got.frames(), (std::vector<std::string>{frames[0], frames[1]}));
    // The socket read nothing beyond the frames it delivered: the rest is
    // still the descriptor's, as a gateway hands it on.
    s.Detach();
    s.Close(false);
    std::string rest = frames[2] + frames[3];
    // 18 bytes: 11 for the TCLUNK frame and 7 for the bare RCLUNK. Reading more than a frame's own
    // bytes would have left some of these in the socket's buffer, lost to whoever takes over the
    // descriptor.
    EXPECT_EQ(DrainDescriptor(pair.ours, rest.size()), rest);
    // After Detach, Close left the descriptor open, so the test has to close it itself.
    close(pair.ours);
  });
}

TEST_F(P9SocketTest, OneFrameModeStaysPausedAfterAFrameAdmittedByTheRetryFiber) {
  RunOnMain([] {
    // The first claim of a manager's empty pool always goes through the
    // retry fiber, which delivers the frame itself.
    Admission adm(64 * 1024);
    TcpPair pair;
    KOLM9PSocket s;
    s.claimOwner = adm.rm.NewRequesterId();
    s.memRequirementCB = [](const KOLM9PFrame* f) { return f->len; };
    FrameCollector got;
    ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
    got.Install(&s, true);
    s.StartReading();
    std::vector<std::string> frames = {RawFrame(TCLUNK, 1, LE32(1)), RawFrame(TCLUNK, 2, LE32(2))};
    pair.Send(Concat(frames));
    ASSERT_TRUE(got.WaitForFrames(1));
    // Waits for the memory pause to end first. Otherwise the check below could pass merely because
    // that pause was still holding up reading, not because one-frame mode was.
    ASSERT_TRUE(WaitUntil([&] { return !s.internalPaused(); }));
    KOLMFiber_Usleep(20000);
    EXPECT_EQ(got.numFrames(), 1u);
    s.ResumeReading();
    ASSERT_TRUE(got.WaitForFrames(2));
    EXPECT_EQ(got.frames(), frames);
    // The callback asks for the frame's own length, so each claim is 7 + 4 = 11 bytes.
    EXPECT_EQ(got.claimed(), (std::vector<uint32_t>{11, 11}));
    s.Close(false);
  });
}

TEST_F(P9SocketTest, MemoryFloodPausesReadingWarnsAfterFiveSecondsAndResumes) {
  static constexpr uint32_t kPerFrame = 1024;
  static constexpr size_t kBudgetFrames = 8;
  std::vector<std::string> frames;
  for (int i = 0; i < 40; i++) {
    frames.push_back(RawFrame(TWRITE, static_cast<uint16_t>(i), Body(100, 'a' + i % 26)));
  }
  RunOnMain([&] {
    LogCapture log;
    // The replacement clock applies to the whole class. It is removed only after the inner scope
    // has destroyed the socket, so one pause is never measured with two clocks.
    KOLM9PSocket::SetClockForTest(&FakeNow);
    {
      Admission adm(kBudgetFrames * kPerFrame);
      TcpPair pair;
      KOLM9PSocket s;
      s.maxFrameSize = 8192;
      s.claimOwner = adm.rm.NewRequesterId();
      s.memRequirementCB = [](const KOLM9PFrame*) { return kPerFrame; };
      FrameCollector got;
      // Held frames keep their claims. Eight frames of 1024 bytes use up the budget of 8192, and
      // the ninth puts the socket into its memory wait.
      got.SetHold(true);
      ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
      got.Install(&s);
      s.StartReading();
      pair.Send(Concat(frames));
      ASSERT_TRUE(got.WaitForFrames(kBudgetFrames));
      ASSERT_TRUE(WaitUntil([&] { return s.internalPaused(); }));
      KOLMFiber_Usleep(20000);
      EXPECT_EQ(got.numFrames(), kBudgetFrames);
      // The owner's resume does not override the wait for memory.
      s.PauseReading();
      s.ResumeReading();
      EXPECT_TRUE(s.internalPaused());
      KOLMFiber_Usleep(20000);
      EXPECT_EQ(got.numFrames(), kBudgetFrames);

      // The clock moves only here, while the socket is known to be paused, so the pause lasts
      // exactly 6.0 seconds by its reckoning and the text of the warning can be compared exactly.
      gFakeNowNs += 6000000000LL;
      // Holding must end before the held frames are released. If later frames were still held, the
      // next eight would use up the budget again and the remaining ones would never arrive.
      got.SetHold(false);
      got.ReleaseHeld();
      ASSERT_TRUE(got.WaitForFrames(frames.size()));
      EXPECT_EQ(got.frames(), frames);
      for (uint32_t claimed : got.claimed()) {
        EXPECT_EQ(claimed, kPerFrame);
      }
      std::string slow = "ADM_SLOW: fd=" + std::to_string(s.fd()) + ": paused reading for 6.0 sec";
      // The retry logs the pause once it has delivered what it read, so after the last frame.
      EXPECT_TRUE(WaitUntil([] { return CountLogLines("ADM_SLOW: fd=") > 0; }));
      EXPECT_EQ(CountLogLines(slow), 1u);
      // Counts warnings with any duration as well, so a second one with a different time would not
      // slip past the check above.
      EXPECT_EQ(CountLogLines("ADM_SLOW: fd="), 1u);
      s.Close(false);
    }
    KOLM9PSocket::SetClockForTest(nullptr);
  });
  // Checked after the admission controller has shut down, so a complaint logged during its exit
  // counts too.
  EXPECT_FALSE(LogCapture::Contains("Imbalance"));
}

TEST_F(P9SocketTest, AdmissionPauseAndItsEndAreTraced) {
  TempDir dir;
  KOLMPlatformOptions options;
  options.traceDir = dir.path();
  options.daemon = options.serverRole = options.proxyRole = true;
  std::thread([&] { ASSERT_EQ(KOLMPlatform::TraceInit(options, 2, 1 << 20), TSK_OK); }).join();
  int oldLevel = KOLMPlatform::traceLevel.exchange(3);
  int fd = -1;
  RunOnMain([&] {
    // The first claim on an empty pool always waits in the retry fiber.
    Admission adm(4096);
    TcpPair pair;
    KOLM9PSocket s;
    s.claimOwner = adm.rm.NewRequesterId();
    s.memRequirementCB = [](const KOLM9PFrame*) { return 1024u; };
    FrameCollector got;
    ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
    // Kept for the check of the trace file, which takes place after the socket is gone.
    fd = s.fd();
    got.Install(&s);
    s.StartReading();
    pair.Send(RawFrame(TREAD, 1, LE32(1) + LE32(0) + LE32(0) + LE32(512)));
    ASSERT_TRUE(got.WaitForFrames(1));
    s.Close(false);
  });
  // Tracing is flushed and ended before the file is read, so that the records are on disk by then.
  KOLMPlatform::TraceFlush();
  KOLMPlatform::TraceExit();
  KOLMPlatform::traceLevel = oldLevel;
  std::ifstream in(dir.File("zarntracesKOLMDaemon.trc"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The payload is 6 bytes: one for the event, four for the descriptor and one for the frame type.
  constexpr size_t kRecord = KOLMTraceRecordHeaderSize + 6;
  // Exactly two records, one for the start of the wait and one for its end; anything else traced
  // at this level would break the count.
  ASSERT_EQ(bytes.size(), 2 * kRecord);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const char* r = bytes.data() + i * kRecord;
    EXPECT_EQ(static_cast<uint8_t>(r[0]), kRecord);
    EXPECT_EQ(static_cast<uint8_t>(r[4]), 92);  // the 9P trace class
    const char* payload = r + KOLMTraceRecordHeaderSize;
    EXPECT_EQ(payload[0], i + 1);  // paused, then settled
    int tracedFd = 0;
    // Copied byte by byte because the descriptor starts at offset 1 of the payload, where an int
    // need not be aligned.
    memcpy(&tracedFd, payload + 1, sizeof tracedFd);
    EXPECT_EQ(tracedFd, fd);
    EXPECT_EQ(static_cast<uint8_t>(payload[5]), TREAD);
  }
}

TEST_F(P9SocketTest, PauseShorterThanFiveSecondsIsNotWarnedAbout) {
  RunOnMain([] {
    LogCapture log;
    KOLM9PSocket::SetClockForTest(&FakeNow);
    {
      // Room for a single frame: the first is held and takes it all, the second has to wait.
      Admission adm(1024);
      TcpPair pair;
      KOLM9PSocket s;
      s.claimOwner = adm.rm.NewRequesterId();
      s.memRequirementCB = [](const KOLM9PFrame*) { return 1024u; };
      FrameCollector got;
      got.SetHold(true);
      ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
      got.Install(&s);
      s.StartReading();
      pair.Send(RawFrame(TCLUNK, 1, LE32(1)) + RawFrame(TCLUNK, 2, LE32(2)));
      ASSERT_TRUE(got.WaitForFrames(1));
      ASSERT_TRUE(WaitUntil([&] { return s.internalPaused(); }));
      // 4.9 seconds, just under the five from which a pause is warned about. The clock is moved
      // only once the pause is seen, so all of it falls within the pause.
      gFakeNowNs += 4900000000LL;
      got.SetHold(false);
      got.ReleaseHeld();
      ASSERT_TRUE(got.WaitForFrames(2));
      EXPECT_EQ(CountLogLines("ADM_SLOW: fd="), 0u);
      s.Close(false);
    }
    KOLM9PSocket::SetClockForTest(nullptr);
  });
}

TEST_F(P9SocketTest, CloseDuringTheMemoryWaitReturnsAndDeliversNothing) {
  struct Case {
    bool reportIfPaused;
    std::vector<TSK_ReturnStatus> errors;
  } cases[] = {{false, {}}, {true, {TSK_RETRY}}};
  // Two frames fit the budget of 2048, the third waits for memory and the last two queue behind
  // it. Close has to end that wait without delivering any of the three. Its argument decides
  // whether the owner is told of the end.
  RunOnMain([&] {
    LogCapture log;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.reportIfPaused);
      Admission adm(2048);
      TcpPair pair;
      KOLM9PSocket s;
      s.claimOwner = adm.rm.NewRequesterId();
      s.memRequirementCB = [](const KOLM9PFrame*) { return 1024u; };
      FrameCollector got;
      got.SetHold(true);
      ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
      got.Install(&s);
      s.StartReading();
      std::string stream;
      for (int i = 0; i < 5; i++) {
        stream += RawFrame(TCLUNK, static_cast<uint16_t>(i), LE32(i));
      }
      pair.Send(stream);
      ASSERT_TRUE(got.WaitForFrames(2));
      ASSERT_TRUE(WaitUntil([&] { return s.internalPaused(); }));
      s.Close(c.reportIfPaused);
      EXPECT_EQ(got.numFrames(), 2u);
      EXPECT_EQ(got.errors(), c.errors);
      // The aborted claim took nothing: all memory comes back.
      got.ReleaseHeld();
      // Freed memory may sit in the global part, in the pool of the socket's manager or among what
      // that pool has released, so only the sum of the three is fixed. It equals the budget only
      // if the abandoned claim left nothing taken.
      EXPECT_EQ(adm.rm.memSystem().globalAvailable() + adm.rm.memSystem().poolAvailable(1) +
                    adm.rm.memSystem().poolReleased(1),
                2048u);
    }
  });
  EXPECT_FALSE(LogCapture::Contains("Imbalance"));
}

TEST_F(P9SocketTest, CloseAtAnyMomentOfAFloodLeavesNothingBehind) {
  // Four frames per budget: a retry fiber every few frames, and Close lands
  // before, during and after them.
  std::vector<std::string> frames;
  for (int i = 0; i < 300; i++) {
    frames.push_back(RawFrame(TWRITE, static_cast<uint16_t>(i), Body(100, 'a' + i % 26)));
  }
  std::string stream = Concat(frames);
  RunOnMain([&] {
    LogCapture log;
    for (int round = 0; round < 25; round++) {
      SCOPED_TRACE(round);
      Admission adm(4096);
      TcpPair pair;
      KOLM9PSocket s;
      s.claimOwner = adm.rm.NewRequesterId();
      s.memRequirementCB = [](const KOLM9PFrame*) { return 1024u; };
      FrameCollector got;
      ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
      got.Install(&s);
      s.StartReading();
      pair.Send(stream);
      // The delay runs through 0, 400, 800, 1200 and 1600 microseconds while the argument of Close
      // alternates. Since 5 and 2 have no common factor, every pairing occurs within ten rounds.
      KOLMFiber_Usleep(static_cast<uint64_t>(round % 5) * 400);
      s.Close(round % 2 == 0);
      std::vector<std::string> delivered = got.frames();
      ASSERT_LE(delivered.size(), frames.size());
      // How many frames got through depends on timing, but they must be the first ones, unchanged
      // and in order. The size check above is needed because this form of std::equal does not
      // check the end of the second range.
      EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), frames.begin()));
    }
  });
  EXPECT_FALSE(LogCapture::Contains("Imbalance"));
}

TEST_F(P9SocketTest, ClosingAPausedSocketReportsTheEndOnlyWhenAsked) {
  struct Case {
    bool pause;
    bool reportIfPaused;
    std::vector<TSK_ReturnStatus> errors;
    size_t lines;
  } cases[] = {
      {true, true, {TSK_RETRY}, 1},
      {true, false, {}, 0},
      {false, true, {TSK_RETRY}, 0},  // the end of reading itself
      {false, false, {TSK_RETRY}, 0},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.pause << c.reportIfPaused);
      LogCapture log;
      TcpPair pair;
      KOLM9PSocket s;
      FrameCollector got;
      ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
      got.Install(&s);
      s.StartReading();
      if (c.pause) {
        s.PauseReading();
        EXPECT_TRUE(s.userPaused());
      }
      s.Close(c.reportIfPaused);
      // The report may come after Close has returned. Where none is expected the condition holds
      // at once.
      ASSERT_TRUE(WaitUntil([&] { return got.errors().size() >= c.errors.size(); }));
      EXPECT_EQ(got.errors(), c.errors);
      std::string line =
          "9PSOCK: Close: fd=" + std::to_string(s.fd()) + ": closing while read paused";
      EXPECT_EQ(CountLogLines(line), c.lines);
    }
  });
}

TEST_F(P9SocketTest, EndOfStreamIsReportedOnceAsRetry) {
  RunOnMain([] {
    TcpPair pair;
    KOLM9PSocket s;
    FrameCollector got;
    ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
    got.Install(&s);
    s.StartReading();
    // A frame cut short by the end is not delivered.
    pair.Send(RawFrame(TCLUNK, 1, LE32(1)) + RawHeader(100, TWRITE, 2) + "abc");
    close(pair.peer);
    // Marks the descriptor as closed, so that its number, which the system may give out again, is
    // not used through the pair.
    pair.peer = -1;
    ASSERT_TRUE(got.WaitForErrors(1));
    EXPECT_EQ(got.errors(), (std::vector<TSK_ReturnStatus>{TSK_RETRY}));
    // The second header announces 100 bytes but only 10 arrive, so that frame never becomes whole.
    EXPECT_EQ(got.numFrames(), 1u);
    EXPECT_TRUE(s.readErrorSeen());
    s.Close(true);
    EXPECT_EQ(got.errors().size(), 1u);
  });
}

TEST_F(P9SocketTest, WrittenFramesArriveWholeAndFailedSyncWritesAreLogged) {
  RunOnMain([] {
    LogCapture log;
    TcpPair pair;
    KOLM9PSocket s;
    ASSERT_EQ(s.InitFromFD(pair.ours, kSockManager), TSK_OK);
    std::string a = RawFrame(TCLUNK, 3, LE32(9));
    std::string b = RawFrame(RREAD, 4, LE32(5) + "hello");
    KOLM9PFrame fa;
    // The room is larger than the 11 bytes of the frame; the comparison at the peer shows that
    // only len bytes are sent.
    fa.Alloc(64);
    memcpy(fa.buf, a.data(), a.size());
    fa.len = static_cast<uint32_t>(a.size());
    KOLM9PFrame fb;
    fb.Alloc(64);
    memcpy(fb.buf, b.data(), b.size());
    fb.len = static_cast<uint32_t>(b.size());
    KOLMBaton written;
    // Starts as a failure, so the check passes only if the callback really delivered TSK_OK.
    TSK_ReturnStatus asyncStatus = TSK_FAILURE;
    s.WriteFrame(&fa, [&](TSK_ReturnStatus st) {
      asyncStatus = st;
      written.Post();
    });
    // The callback refers to locals of this body, so the wait also keeps them alive until it has
    // run.
    written.Wait();
    EXPECT_EQ(asyncStatus, TSK_OK);
    EXPECT_EQ(s.WriteFrameSync(&fb), TSK_OK);
    EXPECT_EQ(pair.Receive(a.size() + b.size()), a + b);

    s.Close(false);
    // Writing after Close must return an error, and the failure is logged with the type of the
    // frame that was lost.
    EXPECT_NE(s.WriteFrameSync(&fa), TSK_OK);
    std::string line = "9PSOCK: fd=" + std::to_string(s.fd()) + " failed to send 9p frame TCLUNK: ";
    EXPECT_EQ(CountLogLines(line), 1u);
  });
}

TEST_F(P9SocketTest, WithoutAnUnderlyingSocketOperationsReportHostDown) {
  RunOnMain([] {
    KOLM9PSocket s;
    KOLM9PFrame f;
    f.Alloc(16);
    f.len = 7;
    // The argument values do not matter here: the missing connection is reported first.
    EXPECT_EQ(s.SetReadCB(nullptr, nullptr, false), TSK_HOST_DOWN);
    EXPECT_EQ(s.WriteFrameSync(&f), TSK_HOST_DOWN);
    EXPECT_EQ(s.TLSAccept(std::chrono::milliseconds(10), false), TSK_HOST_DOWN);
    EXPECT_EQ(s.TLSConnect(std::chrono::milliseconds(10), false), TSK_HOST_DOWN);
    EXPECT_EQ(s.LoadCertKeyPair(), static_cast<int>(TSK_HOST_DOWN));
    EXPECT_FALSE(s.IsEncrypted(nullptr, nullptr));
    TSK_ReturnStatus done = TSK_OK;
    s.WriteFrame(&f, [&](TSK_ReturnStatus st) { done = st; });
    // Checked without waiting, so the callback has to run inside WriteFrame itself; there is no
    // loop that could call it later.
    EXPECT_EQ(done, TSK_HOST_DOWN);
    // The rest do nothing.
    s.StartReading();
    s.PauseReading();
    s.ResumeReading();
    s.StopReading();
    s.StopWriting();
    s.Detach();
    s.Close(true);
  });
}

TEST_F(P9SocketTest, ConnectsToAListenerAndExchangesFrames) {
  RunOnMain([] {
    uint16_t port = 0;
    int listener = -1;
    // Port 0 lets the system pick a free one, which comes back through the pointer and is used for
    // connecting.
    ASSERT_EQ(KOLMSockServerPosixInit(true, &port, &listener), TSK_OK);
    KOLM9PSocket client;
    ASSERT_EQ(client.Connect(kSockManager, "127.0.0.1", port, 5000), TSK_OK);
    EXPECT_GE(client.fd(), 0);
    // Connecting first and accepting afterwards in the same fiber works because the kernel
    // completes the handshake for a listening socket and queues the connection until it is
    // accepted.
    int served = accept(listener, nullptr, nullptr);
    close(listener);
    KOLM9PSocket server;
    // The server end runs on manager 2 and the client on manager 1, so the frame passes between
    // two separate loops.
    ASSERT_EQ(server.InitFromFD(served, 2), TSK_OK);
    FrameCollector got;
    got.Install(&server);
    server.StartReading();
    std::string a = RawFrame(TCLUNK, 3, LE32(9));
    KOLM9PFrame fa;
    fa.Alloc(64);
    memcpy(fa.buf, a.data(), a.size());
    fa.len = static_cast<uint32_t>(a.size());
    EXPECT_EQ(client.WriteFrameSync(&fa), TSK_OK);
    ASSERT_TRUE(got.WaitForFrames(1));
    EXPECT_EQ(got.frames()[0], a);
    client.Close(false);
    // Closing the client ends the server's stream, which the server reports as TSK_RETRY, like any
    // end of stream.
    ASSERT_TRUE(got.WaitForErrors(1));
    EXPECT_EQ(got.errors()[0], TSK_RETRY);
    server.Close(false);
  });
}

}  // namespace
