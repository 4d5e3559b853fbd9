// The volume add and the read and write builders against a scripted server
// that answers the set-up as kolmd does, with one answer made hostile.
#include "kolm9p/builders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tests/kolm9p/fake_server.h"
#include "tests/kolm9p/kolm9p_fixture.h"

namespace {

constexpr const char* kRoot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// Three parts joined by '~', 36 + 1 + 16 + 1 + 16 = 70 characters, which is the attribute length
// the add insists on.
constexpr const char* kGlobalId =
    "00112233-4455-6677-8899-aabbccddeeff~0000000000000001~00000000000000a0";

// What the scripted server answers.
struct Script {
  uint32_t msize = 65536;
  std::string globalId = kGlobalId;
  // A positive value counts down with each refused TREAD: 3 means three errors and then data. -1
  // is never decremented.
  int enxio = 0;  // TREADs answered ENXIO first; -1 for all of them
  uint32_t attachErrno = 0;
  uint32_t readExtra = 0;   // RREAD counts past what was asked
  uint32_t writeExtra = 0;  // RWRITE counts past what was asked
};

// Runs volume calls on the test's thread while Answer runs on the server's thread. mutex_ guards
// script_, which both of them touch.
class KOLM9PScriptedTest : public KOLM9PModuleTest {
 protected:
  void TearDown() override {
    // The volume goes first, while the server can still answer its requests. Resetting the server
    // then joins its thread, so no Answer runs after that. After a failed Add volume_ is null and
    // there is nothing to remove.
    if (volume_ != nullptr) {
      KOLM9PVolumeRemove(volume_);
      volume_ = nullptr;
    }
    server_.reset();
    KOLM9PModuleTest::TearDown();
  }

  // r.bytes is the whole frame: size at 0, type at 4, tag at 5 and body from 7. In TREAD and
  // TWRITE the fid is at 7, the 64-bit offset at 11 and the count at 19.
  void Answer(KOLM9PFakeServer* s, const KOLM9PFakeServer::Request& r) {
    std::lock_guard<std::mutex> g(mutex_);
    const auto* p = reinterpret_cast<const uint8_t*>(r.bytes.data());
    switch (r.type) {
      case TVERSION:
        s->Reply(RVERSION, r.tag, [&](P9CmdDesc* d) {
          d->body.tversion.msize = script_.msize;
          std::snprintf(d->body.tversion.version, sizeof(d->body.tversion.version), "9P2000.X");
        });
        return;
      case TATTACH:
        if (script_.attachErrno != 0) {
          s->ReplyError(r.tag, script_.attachErrno);
          return;
        }
        s->Reply(RATTACH, r.tag, [&](P9CmdDesc* d) { d->body.rattach.qid = {100, 0, 0x80}; });
        return;
      case TXATTRWALK:
        // The size announced here follows the script's text, so a text of 69 or 71 bytes is
        // already wrong at this step.
        s->Reply(RXATTRWALK, r.tag,
                 [&](P9CmdDesc* d) { d->body.rxattrwalk.size = script_.globalId.size(); });
        return;
      case TREAD: {
        if (script_.enxio != 0) {
          if (script_.enxio > 0) {
            script_.enxio--;
          }
          s->ReplyError(r.tag, 6);
          return;
        }
        uint64_t offset = uint64_t{P9GetLE32(p + 11)} | uint64_t{P9GetLE32(p + 15)} << 32;
        uint32_t count = P9GetLE32(p + 19);
        // The attribute fid reads the global id; any other fid reads a file of 200000 times 'd'.
        // An offset at or past the end gives no bytes.
        std::string data = r.fid == xattrFid_ ? script_.globalId : std::string(200000, 'd');
        data = offset < data.size() ? data.substr(offset, count) : "";
        // The extra bytes are really sent, so the frame is well formed and only its count breaks
        // the limit: 1000 asked with an extra of 1 gives 1001.
        data.resize(data.size() + script_.readExtra, 'x');
        // Reply encodes and sends before it returns, so the pointer into the local string stays
        // valid long enough.
        s->Reply(RREAD, r.tag, [&](P9CmdDesc* d) {
          d->body.rread.count = static_cast<uint32_t>(data.size());
          d->body.rread.data = reinterpret_cast<const uint8_t*>(data.data());
        });
        return;
      }
      case TWRITE:
        s->Reply(RWRITE, r.tag, [&](P9CmdDesc* d) {
          d->body.rcount.count = P9GetLE32(p + 19) + script_.writeExtra;
        });
        return;
      case TWALKX:
        s->Reply(RWALKX, r.tag, [&](P9CmdDesc* d) {
          std::memset(&d->body.rwalkx, 0, sizeof(d->body.rwalkx));
          d->body.rwalkx.nwqid = 1;
          d->body.rwalkx.wqids[0] = {200, 0, 0x80};
        });
        return;
      default:
        s->AnswerDefault(r);
    }
  }

  // Sets the script before the server can see a request. The server starts with the first Add and
  // is kept for later ones. TearDown removes only volume_, so a test may have one successful Add.
  TSK_ReturnStatus Add(const Script& script, const std::string& locatorText = kRoot) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      script_ = script;
    }
    if (server_ == nullptr) {
      server_ = std::make_unique<KOLM9PFakeServer>(
          [this](KOLM9PFakeServer* s, const KOLM9PFakeServer::Request& r) { Answer(s, r); });
    }
    KOLM9PVolLocator locator;
    EXPECT_EQ(KOLM9PParseVolLocator(locatorText.c_str(), &locator), TSK_OK);
    return KOLM9PVolumeAdd("127.0.0.1", server_->port(), "vol-s", locator, &volume_);
  }

  // Changes the answers for a volume that is already connected. It waits for any answer in
  // progress, as Answer holds the mutex throughout.
  void SetScript(const Script& script) {
    std::lock_guard<std::mutex> g(mutex_);
    script_ = script;
  }

  std::mutex mutex_;
  Script script_;
  // On a fresh volume the attach's attribute fid is 1.
  const uint32_t xattrFid_ = 1;
  std::unique_ptr<KOLM9PFakeServer> server_;
  KOLM9PVolume* volume_ = nullptr;
};

TEST_F(KOLM9PScriptedTest, HostileSetUpAnswersFailTheAddAndLeaveNothing) {
  struct Case {
    const char* name;
    Script script;
    TSK_ReturnStatus status;
    const char* line;
  };
  Script msize24;
  msize24.msize = 24;
  Script msize4095;
  msize4095.msize = 4095;
  Script short69;
  short69.globalId = std::string(kGlobalId).substr(0, 69);
  Script long71;
  long71.globalId = std::string(kGlobalId) + "0";
  Script badText;
  // Has the right length of 70, so it passes the length check and fails only in the parser.
  badText.globalId = std::string(70, 'z');
  Script enxio;
  enxio.enxio = -1;
  Script errno200;
  errno200.attachErrno = 200;
  Script readOver;
  readOver.readExtra = 20;
  const Case cases[] = {
      {"msize 24", msize24, TSK_BAD_PARAM, "SendVersion: "},
      {"msize 4095", msize4095, TSK_BAD_PARAM, "SendVersion: "},
      {"globalid of 69 bytes", short69, TSK_BAD_PARAM, "expected xattrLen=70 but was 69"},
      {"globalid of 71 bytes", long71, TSK_BAD_PARAM, "expected xattrLen=70 but was 71"},
      {"globalid text", badText, TSK_FAILURE, "Failed to parse globalId 'zzzz"},
      {"ENXIO for ever", enxio, KOLM9P_STATUS_NO_SUCH_ADDRESS, "TREAD failed with ENXIO, OK (16)."},
      {"RLERROR 200", errno200, 0x2bad00c8, "Unexpected errno: 200"},
      {"RREAD above the count", readOver, TSK_IO_ERROR, "failed to attach"},
  };
  // Taken before the first case and compared after each, so even one block left behind by a failed
  // add is noticed.
  uint64_t before = tsk_HeapLiveBytes(kolm9p.heapID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged by an earlier case could satisfy the checks of a later one.
    KOLM9PLogCapture::Clear();
    tsk_TestResetLargestAllocation();
    // The errno case shows how an unmapped error is carried in the status: 200 is 0xc8, the low
    // byte of 0x2bad00c8.
    EXPECT_EQ(Add(c.script), c.status);
    EXPECT_EQ(volume_, nullptr);
    EXPECT_TRUE(KOLM9PLogCapture::Contains(c.line));
    EXPECT_TRUE(KOLM9PLogCapture::Contains("Failed to add volume: "));
    EXPECT_TRUE(KOLM9PLogCapture::Contains("vol-s: volume removed"));
    // The retries on ENXIO end with the 16th, so a 17th must never be logged.
    EXPECT_FALSE(KOLM9PLogCapture::Contains("TREAD failed with ENXIO, OK (17)."));
    EXPECT_EQ(tsk_HeapLiveBytes(kolm9p.heapID), before);
    // A size sent by the server must not drive an allocation above the module's own message limit.
    EXPECT_LE(tsk_TestLargestAllocation(), KOLM9P_MAX_MSIZE);
    // The list is circular, so a head that points to itself means it is empty.
    EXPECT_EQ(kolm9p.volumes.next, &kolm9p.volumes);
  }
}

TEST_F(KOLM9PScriptedTest, ALocatorNamingAVolumeAttachesButIsRefused) {
  uint64_t before = tsk_HeapLiveBytes(kolm9p.heapID);
  EXPECT_EQ(Add(Script{}, std::string(kRoot) + ":00112233-4455-6677-8899-aabbccddeeff"),
            TSK_BAD_PARAM);
  // This line shows that the attach got as far as the global id. The refusal comes after that, so
  // the add has a set-up volume to take down again.
  EXPECT_TRUE(KOLM9PLogCapture::Contains("Setup globalId"));
  EXPECT_TRUE(KOLM9PLogCapture::Contains("failed to use globalId."));
  EXPECT_TRUE(KOLM9PLogCapture::Contains("vol-s: removing volume"));
  EXPECT_EQ(volume_, nullptr);
  EXPECT_EQ(tsk_HeapLiveBytes(kolm9p.heapID), before);
  EXPECT_EQ(kolm9p.volumes.next, &kolm9p.volumes);
}

TEST_F(KOLM9PScriptedTest, AHugeMsizeIsCutAndTheAddSucceeds) {
  Script script;
  script.msize = 0xFFFFFFFF;
  // Three TREADs are refused and the fourth delivers the id, so the retry count in the log stops
  // at 3.
  script.enxio = 3;
  ASSERT_EQ(Add(script), TSK_OK);
  EXPECT_EQ(volume_->msize, KOLM9P_MAX_MSIZE);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("RVERSION: msize: 4294967295 version: '9P2000.X'"));
  EXPECT_TRUE(KOLM9PLogCapture::Contains("TREAD failed with ENXIO, OK (3)."));
  KOLMGlobalId want;
  ASSERT_EQ(want.FromString(kGlobalId), TSK_OK);
  EXPECT_EQ(volume_->rootGlobalId, want);
  // 100 is the qid path from the RATTACH answer; the 200 looked up below comes from RWALKX.
  EXPECT_EQ(volume_->rootQidPath, 100u);
  // The attribute was read on fid 1 as well, so that number has been freed and given out again by
  // now.
  EXPECT_EQ(volume_->globalIdDirFid, 1u);
  uint32_t fid = KOLM9P_NO_FID;
  EXPECT_EQ(KOLM9PVolumeQidMapLookup(volume_, 200, &fid, nullptr), TSK_OK);
  EXPECT_EQ(fid, 1u);
}

TEST_F(KOLM9PScriptedTest, CountsAboveTheChunkFailAndCopyNothing) {
  ASSERT_EQ(Add(Script{}), TSK_OK);
  struct Case {
    const char* name;
    bool read;
    uint32_t readExtra;
    uint32_t writeExtra;
  };
  const Case cases[] = {
      {"RREAD one above", true, 1, 0},
      {"RREAD far above", true, 40000, 0},
      {"RWRITE one above", false, 0, 1},
      {"RWRITE far above", false, 0, 0x7fffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.readExtra = c.readExtra;
    script.writeExtra = c.writeExtra;
    SetScript(script);
    // The request covers the 1000 bytes from offset 32, which leaves 32 guard bytes on each side.
    // Comparing the whole buffer shows both an overrun and a partial copy.
    std::string buf(1000 + 64, '\xee');
    KOLM9PSgArray header = {KOLM9P_SG_VIRT_ADDR, 1, 1, 0};
    // Places the single element directly behind the header, where the builder looks for it.
    struct {
      KOLM9PSgArray header;
      KOLM9PSgElem elem;
    } sg = {header, {0, reinterpret_cast<uintptr_t>(buf.data() + 32), 1000, 0}};
    // Starts at a value other than zero, so the call must store the 0 itself.
    uint64_t done = 12345;
    // Any fid but 1 will do, as 1 would read the global id. In the last case the count is
    // 0x7fffffff + 1000 = 2147484647, which does not wrap but is negative as a signed 32-bit
    // number.
    EXPECT_EQ(KOLM9PVolumeSendRW(volume_, 5, c.read, &sg.header, &done), TSK_IO_ERROR);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(buf, std::string(1000 + 64, '\xee'));
  }
  // A bad count fails its own request and leaves the connection up, which also lets the cases
  // share one volume.
  EXPECT_EQ(volume_->state, KOLM9P_VOL_CONNECTED);
}

TEST_F(KOLM9PScriptedTest, AReadSplitsIntoMsizeChunks) {
  ASSERT_EQ(Add(Script{}), TSK_OK);
  tsk_LogSetCurrentLogLevel(kolm9p.logHandle, 1);
  std::string buf(100000, '\0');
  struct {
    KOLM9PSgArray header;
    KOLM9PSgElem elem;
  } sg = {{KOLM9P_SG_MACHINE_ADDR, 1, 1, 0},
          {0, reinterpret_cast<uintptr_t>(buf.data()), 100000, 0}};
  uint64_t done = 0;
  ASSERT_EQ(KOLM9PVolumeSendRWOne(volume_, 5, true, &sg.header, &done), TSK_OK);
  EXPECT_EQ(done, 100000u);
  EXPECT_EQ(buf, std::string(100000, 'd'));
  // Each chunk is at most the msize less 24 bytes: 65536 - 24 = 65512, and 100000 - 65512 = 34488
  // is left for the second.
  EXPECT_TRUE(KOLM9PLogCapture::Contains("off=0 size=65512"));
  EXPECT_TRUE(KOLM9PLogCapture::Contains("off=65512 size=34488"));
}

}  // namespace
