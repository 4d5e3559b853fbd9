// The base back end's I/O paths through the file back end: alignment checks,
// handle and server counters with the statistics line, read-only batches, and
// the retry and fail-stop handling of device errors, on io_uring and on the
// helper-thread fallback. The errors come from real descriptors: a read past
// the end of a file (a short read, which the batch reports as EAGAIN),
// /proc/self/mem at address 0 (EIO), a socket whose peer closed with unread
// data (ECONNRESET) and a directory (EISDIR).
#include "kolm/storage/backend.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>

#include "kolm/runtime/fiber_aio.h"
#include "tests/storage/backend_fixture.h"

namespace {

using KOLMObjStoreBackend::Backend;

class BackendIOTest : public BackendTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    fallback_ = GetParam();
    BackendTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, BackendIOTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Fallback" : "Ring";
                         });

unsigned CountLines(const std::string& text) {
  unsigned n = 0;
  for (const auto& l : LogCapture::Lines()) {
    n += l.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST_F(BackendTest, SynchronousIOChecksAlignmentBeforeCounting) {
  struct Case {
    const char* name;
    uint64_t length;
    uint64_t offset;
    size_t bufferShift;
    TSK_ReturnStatus want;
  };
  const Case cases[] = {
      {"aligned", 4096, 4096, 0, TSK_OK},
      {"two blocks", 8192, 0, 0, TSK_OK},
      {"offset 100", 4096, 100, 0, TSK_BAD_PARAM},
      {"length 100", 100, 0, 0, TSK_BAD_PARAM},
      {"buffer at +0x10", 4096, 0, 0x10, TSK_BAD_PARAM},
  };
  KOLMServer* server = MakeServer(false);
  Backend* be = server->GetBackend();
  RunOnMain([&] {
    KOLMObjHandleStruct* h = CreateAndOpen(be, 16384);
    ASSERT_NE(h, nullptr);
    AlignedBuf buf(16384, 'q');
    for (bool write : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (write ? " write" : " read"));
        const uint64_t before = write ? h->writeCalls.load() : h->readCalls.load();
        void* at = buf.data() + c.bufferShift;
        TSK_ReturnStatus st =
            write ? be->Write(h, at, c.length, c.offset) : be->Read(h, at, c.length, c.offset);
        EXPECT_EQ(st, c.want);
        const uint64_t after = write ? h->writeCalls.load() : h->readCalls.load();
        EXPECT_EQ(after - before, c.want == TSK_OK ? 1u : 0u);
      }
    }
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });
}

TEST_P(BackendIOTest, CountersAndStatisticsLine) {
  KOLMServer* server = MakeServer(false);
  Backend* be = server->GetBackend();
  LogCapture log;
  RunOnMain([&] {
    KOLMObjHandleStruct* h = CreateAndOpen(be, 2 << 20);
    ASSERT_NE(h, nullptr);
    const std::string uuid = KOLMUUIDToString(h->object);

    // A handle that has done nothing prints nothing.
    be->PrintStat(h);
    EXPECT_FALSE(LogCapture::Contains("OBJSTORE:"));

    AlignedBuf data(1 << 20, 'd');
    ASSERT_EQ(be->Write(h, data.data(), data.size(), 0), TSK_OK);
    AlignedBuf half(512 << 10);
    ASSERT_EQ(be->Read(h, half.data(), half.size(), 0), TSK_OK);
    ASSERT_EQ(be->Read(h, half.data(), half.size(), 512 << 10), TSK_OK);
    EXPECT_TRUE(half.AllAre('d'));

    // Two touching read extents from separate buffers: one vectored submission.
    AlignedBuf a(4096), b(4096);
    KOLMFiberAIO batch(4, IOV_MAX);
    be->AIODescAddExtent(&batch, h, 0, 4096, false, Plain(a.data(), 0, 4096));
    be->AIODescAddExtent(&batch, h, 4096, 4096, false, Plain(b.data(), 4096, 4096));
    ASSERT_EQ(be->AIODescSubmit(&batch, -1), TSK_OK);
    EXPECT_TRUE(a.AllAre('d'));
    EXPECT_TRUE(b.AllAre('d'));

    EXPECT_EQ(h->readCalls.load(), 2u);
    EXPECT_EQ(h->writeCalls.load(), 1u);
    EXPECT_EQ(h->bytesRead.load(), (1u << 20) + 8192u);
    EXPECT_EQ(h->bytesWritten.load(), 1u << 20);
    EXPECT_EQ(h->submissions.load(), 4u);
    const AIOStatEntry* stats = server->GetAIOStat();
    EXPECT_EQ(stats->readBytes.load(), (1u << 20) + 8192u);
    EXPECT_EQ(stats->writeBytes.load(), 1u << 20);
    EXPECT_EQ(stats->readCount.load(), 3u);
    EXPECT_EQ(stats->writeCount.load(), 1u);

    const std::string line =
        "OBJSTORE: " + uuid + ": READ: 2 / 1.0 MB -- WRITE: 1 / 1.0 MB -- AIO_SUBMIT: 4\n";
    be->PrintStat(h);
    EXPECT_EQ(CountLines(line), 1u);
    // Closing logs the same line once more.
    EXPECT_EQ(be->Close(&h), TSK_OK);
    EXPECT_EQ(CountLines(line), 2u);
  });
}

TEST_P(BackendIOTest, ReadOnlyBackEndRefusesEveryWritePath) {
  KOLMServer* writable = MakeServer(false);
  KOLMServer* server = MakeServer(true);
  Backend* be = server->GetBackend();
  ZARNUUID uuid;
  OnFiber([&] {
    KOLMObjHandleStruct* h = CreateAndOpen(writable->GetBackend(), 16384);
    ASSERT_NE(h, nullptr);
    uuid = h->object;
    AlignedBuf a(16384, 'a');
    ASSERT_EQ(writable->GetBackend()->Write(h, a.data(), a.size(), 0), TSK_OK);
    ASSERT_EQ(writable->GetBackend()->Close(&h), TSK_OK);
  });

  struct Case {
    const char* name;
    std::function<TSK_ReturnStatus(KOLMObjHandleStruct*, AlignedBuf& w, AlignedBuf& r)> run;
  };
  const Case cases[] = {
      {"Write", [&](auto* h, auto& w, auto&) { return be->Write(h, w.data(), 4096, 0); }},
      {"WriteOnce", [&](auto* h, auto& w, auto&) { return be->WriteOnce(h, w.data(), 4096, 0); }},
      {"batch of one write",
       [&](auto* h, auto& w, auto&) {
         KOLMFiberAIO batch(2, IOV_MAX);
         be->AIODescAddExtent(&batch, h, 0, 4096, true, Plain(w.data(), 0, 4096));
         return be->AIODescSubmit(&batch, -1);
       }},
      {"batch of a read and a write",
       [&](auto* h, auto& w, auto& r) {
         KOLMFiberAIO batch(2, IOV_MAX);
         be->AIODescAddExtent(&batch, h, 0, 4096, false, Plain(r.data(), 0, 4096));
         be->AIODescAddExtent(&batch, h, 8192, 4096, true, Plain(w.data(), 8192, 4096));
         return be->AIODescSubmit(&batch, -1);
       }},
  };
  LogCapture log;
  RunOnMain([&] {
    KOLMObjHandleStruct* h = nullptr;
    ASSERT_EQ(be->Open(uuid, 0, &h), TSK_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      AlignedBuf w(4096, 'w'), r(4096, 'z');
      EXPECT_EQ(c.run(h, w, r), TSK_READ_ONLY);
      // The whole batch is refused: its read did not run either.
      EXPECT_TRUE(r.AllAre('z'));
    }
    EXPECT_EQ(h->writeCalls.load(), 0u);
    EXPECT_EQ(h->bytesWritten.load(), 0u);
    EXPECT_EQ(server->GetAIOStat()->writeBytes.load(), 0u);
    EXPECT_EQ(server->GetAIOStat()->writeCount.load(), 0u);
    EXPECT_TRUE(LogCapture::Contains("batch with writes refused"));

    // Reads still work and the object is as it was.
    AlignedBuf back(16384, 0);
    EXPECT_EQ(be->Read(h, back.data(), back.size(), 0), TSK_OK);
    EXPECT_TRUE(back.AllAre('a'));
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });
}

// One failing read extent on a descriptor made by `open`; what the batch
// reports, how often it was submitted and whether the server fail-stops.
TEST_P(BackendIOTest, DeviceErrorsAreRetriedOrFailStopTheServer) {
  struct Case {
    const char* name;
    std::function<int(const std::string& dir)> open;
    uint64_t offset;
    TSK_ReturnStatus want;
    unsigned submissions;
    bool failStop;
  };
  const Case cases[] = {
      {"short read past the end (EAGAIN)",
       [](const std::string& dir) {
         int fd = open((dir + "/short").c_str(), O_RDWR | O_CREAT, 0600);
         EXPECT_EQ(ftruncate(fd, 4096), 0);
         return fd;
       },
       8192, TSK_ERRNO_BASE + EAGAIN, 100, false},
      {"EIO", [](const std::string&) { return open("/proc/self/mem", O_RDONLY); }, 0,
       TSK_ERRNO_BASE + EIO, 1, true},
      {"ECONNRESET",
       [](const std::string&) {
         int sv[2];
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
         EXPECT_EQ(write(sv[0], "x", 1), 1);
         close(sv[1]);  // with the byte unread: the survivor reads ECONNRESET
         return sv[0];
       },
       0, TSK_ECONNRESET, 1, true},
      {"EISDIR", [](const std::string& dir) { return open(dir.c_str(), O_RDONLY); }, 0,
       TSK_ERRNO_BASE + EISDIR, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMServer* server = MakeServer(false);
    Backend* be = server->GetBackend();
    const std::string name = server->GetName();
    const int fd = c.open(dir_.path());
    ASSERT_GE(fd, 0);
    LogCapture log;
    OnFiber([&] {
      KOLMObjHandleStruct* good = CreateAndOpen(be, 8192);
      ASSERT_NE(good, nullptr);
      KOLMObjHandleStruct bad;
      be->InitObjHandle(ZARNUUID{}, &bad);
      bad.ioFd = fd;
      AlignedBuf buf(4096);
      {
        KOLMFiberAIO batch(1, IOV_MAX);
        be->AIODescAddExtent(&batch, &bad, c.offset, 4096, false,
                             Plain(buf.data(), c.offset, 4096));
        EXPECT_EQ(be->AIODescSubmit(&batch, -1), c.want);
      }
      // Every submission of the batch logs its failed operation once.
      EXPECT_EQ(CountLines("IO_ERROR: "), c.submissions);
      const std::regex retry("BE: " + name + ": io error, attempt ([0-9]+)/100: ");
      unsigned next = 0;
      for (const auto& l : LogCapture::Lines()) {
        std::smatch m;
        if (std::regex_search(l, m, retry)) {
          EXPECT_EQ(std::stoul(m[1]), next);
          next++;
        }
      }
      EXPECT_EQ(next, c.submissions > 1 ? c.submissions : 0u);
      // A hard error is logged with its errno and not retried.
      EXPECT_EQ(CountLines("BE: " + name + ": io error: "), c.submissions == 1 ? 1u : 0u);
      EXPECT_EQ(server->IsHealthy(), !c.failStop);
      EXPECT_EQ(CountLines("SERVER: " + name + ": server unrecoverable error"),
                c.failStop ? 1u : 0u);
      EXPECT_EQ(LogCapture::Contains("BE: " + name + ": unexpected error: "), !c.failStop);

      // The next batch, even on a sound object, is refused at once after a
      // fail-stop and runs normally otherwise.
      AlignedBuf back(4096, 'z');
      KOLMFiberAIO batch(1, IOV_MAX);
      be->AIODescAddExtent(&batch, good, 0, 4096, false, Plain(back.data(), 0, 4096));
      EXPECT_EQ(be->AIODescSubmit(&batch, -1), c.failStop ? TSK_IO_ERROR : TSK_OK);
      EXPECT_EQ(good->submissions.load(), c.failStop ? 0u : 1u);
      EXPECT_EQ(back.AllAre('z'), c.failStop);
      EXPECT_EQ(be->Close(&good), TSK_OK);
    });
    close(fd);
  }
}

}  // namespace
