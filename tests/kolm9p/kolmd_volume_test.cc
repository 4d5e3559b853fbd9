// The module's volumes against a kolmd started on a scratch directory: the
// add with its version, attach and global-id set-up, and the builders.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm9p/builders.h"
#include "tests/kolm9p/kolm9p_fixture.h"
#include "tests/kolm9p/kolmd_fixture.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

namespace {

using kolm_test::Daemon;
using kolm_test::ReadWholeFile;
using kolm_test::ScratchDir;

// Shares one kolmd among the tests of a suite while the base fixture loads and unloads the module
// around each test. Files created by one test therefore stay in the store for the next, which is
// why the tests use different names. A derived fixture is a suite of its own to gtest: it runs the
// start and stop again and reuses the same static members. dir_ and daemon_ point to objects that
// kolmd_ owns.
class KOLM9PKolmdTest : public KOLM9PModuleTest {
 protected:
  static void SetUpTestSuite() {
    kolmd_.Start();
    dir_ = kolmd_.dir;
    daemon_ = kolmd_.daemon;
    store_ = kolmd_.store;
    port_ = kolmd_.port;
  }
  static void TearDownTestSuite() {
    kolmd_.Stop();
    daemon_ = nullptr;
    dir_ = nullptr;
  }

  void TearDown() override {
    // The volume has to go before the base teardown, which unloads the module and then expects no
    // live bytes and no heaps. Tests that remove the volume themselves set the pointer to null to
    // avoid a second removal.
    if (volume_ != nullptr) {
      KOLM9PVolumeRemove(volume_);
      volume_ = nullptr;
    }
    KOLM9PModuleTest::TearDown();
  }

  // Connects through the daemon's proxy port and leaves the new volume in volume_, where TearDown
  // finds it. Locator text that does not parse returns its status before a connection is tried and
  // leaves volume_ alone.
  TSK_ReturnStatus Add(const std::string& locatorText, const char* label = "vol-k") {
    KOLM9PVolLocator locator;
    TSK_ReturnStatus status = KOLM9PParseVolLocator(locatorText.c_str(), &locator);
    if (status != TSK_OK) {
      return status;
    }
    return KOLM9PVolumeAdd("127.0.0.1", port_, label, locator, &volume_);
  }

  static KOLM9PSuiteKolmd kolmd_;
  static ScratchDir* dir_;
  static Daemon* daemon_;
  static std::string store_;
  static uint16_t port_;
  KOLM9PVolume* volume_ = nullptr;
};

KOLM9PSuiteKolmd KOLM9PKolmdTest::kolmd_;
ScratchDir* KOLM9PKolmdTest::dir_ = nullptr;
Daemon* KOLM9PKolmdTest::daemon_ = nullptr;
std::string KOLM9PKolmdTest::store_;
uint16_t KOLM9PKolmdTest::port_ = 0;

TEST_F(KOLM9PKolmdTest, AddRunsVersionAttachAndGlobalIdSetUp) {
  ASSERT_EQ(Add(store_), TSK_OK);
  const char* lines[] = {
      "Sending tversion", "RVERSION: msize: 65536 version: '9P2000.X'",
      "Sending tattach",  "TREAD failed with ENXIO, OK (1).",
      "Setup globalId",   "label:vol-k is added",
  };
  // Checks that the lines of the set-up are present, not their order. The ENXIO line belongs to a
  // successful add: that error is expected there and does not fail it.
  for (const char* line : lines) {
    EXPECT_TRUE(KOLM9PLogCapture::Contains(line)) << line;
  }
  EXPECT_EQ(volume_->msize, 65536u);
  EXPECT_EQ(std::string(volume_->protocol), "9P2000.X");
  // Starts as no fid so that the lookup has to supply the root's fid, which is 0; the global-id
  // directory holds fid 1.
  uint32_t fid = KOLM9P_NO_FID;
  KOLMGlobalId id;
  ASSERT_EQ(KOLM9PVolumeQidMapLookup(volume_, volume_->rootQidPath, &fid, &id), TSK_OK);
  EXPECT_EQ(fid, 0u);
  EXPECT_EQ(id, volume_->rootGlobalId);
  EXPECT_EQ(volume_->globalIdDirFid, 1u);

  // The root's global id leads back to the root through the directory.
  uint32_t newfid = KOLM9PVolumeFidAlloc(volume_);
  KOLM9PQid qid;
  KOLMGlobalId walked;
  ASSERT_EQ(KOLM9PVolumeSendWalk(volume_, volume_->globalIdDirFid, newfid,
                                 volume_->rootGlobalId.ToString().c_str(), &qid, &walked),
            TSK_OK);
  EXPECT_EQ(qid.path, volume_->rootQidPath);
  EXPECT_EQ(walked, volume_->rootGlobalId);
  KOLM9PVolumeClunkAndFree(volume_, newfid, true);

  P9ObjectAttr attr;
  ASSERT_EQ(KOLM9PVolumeSendGetAttr(volume_, 0, &attr, &qid), TSK_OK);
  EXPECT_EQ(qid.path, volume_->rootQidPath);
  // The mask 0xf000 keeps the file type bits of the mode, and 0x4000 among them means a directory.
  EXPECT_EQ(attr.mode & 0xf000, 0x4000u);
  P9FSAttr stats;
  ASSERT_EQ(KOLM9PVolumeSendStatfs(volume_, 0, &stats), TSK_OK);
  EXPECT_NE(uint32_t{stats.bsize}, 0u);
  EXPECT_EQ(KOLM9PVolumeSendWalk(volume_, 0, KOLM9PVolumeFidAlloc(volume_), "no-such-name", nullptr,
                                 nullptr),
            TSK_NOT_FOUND);
}

TEST_F(KOLM9PKolmdTest, TheSameLocatorOrLabelAgainIsRefused) {
  ASSERT_EQ(Add(store_), TSK_OK);
  uint64_t live = tsk_HeapLiveBytes(kolm9p.heapID);
  KOLM9PVolume* first = volume_;
  // The first volume is set aside so that a refused add can be seen to leave volume_ null. It is
  // put back at the end for TearDown to remove.
  volume_ = nullptr;
  EXPECT_EQ(Add(store_, "vol-other"), TSK_EXISTS);
  // Here the locator differs and the label repeats; the call above had the same locator with a new
  // label. Either clash alone is enough for a refusal.
  EXPECT_EQ(Add(store_ + ":~5", "vol-k"), TSK_EXISTS);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("already exists"));
  EXPECT_EQ(volume_, nullptr);
  // Equal live bytes show that both refused adds freed what they had allocated.
  EXPECT_EQ(tsk_HeapLiveBytes(kolm9p.heapID), live);
  volume_ = first;
}

// Lines with all of `parts`.
int CountLines(const std::vector<std::string>& parts) {
  int n = 0;
  for (const std::string& line : KOLM9PLogCapture::Lines()) {
    bool all = true;
    for (const std::string& p : parts) {
      // The parts may appear anywhere in the line and in any order. An empty list of parts would
      // count each line.
      all = all && line.find(p) != std::string::npos;
    }
    n += all ? 1 : 0;
  }
  return n;
}

// One element over `buf`.
struct OneElem {
  // The element must directly follow the header: callers pass just the address of header, and the
  // elements are found behind it.
  KOLM9PSgArray header;
  KOLM9PSgElem elem;
  // The first value is the offset in the file. The buffer is kept as a bare address, so it must
  // stay in place until the request is done; a write reads from it and a read fills it.
  OneElem(uint64_t offset, void* buf, uint32_t length) {
    header = {KOLM9P_SG_VIRT_ADDR, 1, 1, 0};
    elem = {offset, reinterpret_cast<uintptr_t>(buf), length, 0};
  }
};

class KOLM9PKolmdBuildersTest : public KOLM9PKolmdTest {
 protected:
  // Walks volumes/<default volume>/default into a new fid, the default
  // volume's name read from the "default" link.
  uint32_t DefaultDir() {
    uint32_t volumes = KOLM9PVolumeFidAlloc(volume_);
    EXPECT_EQ(KOLM9PVolumeSendWalk(volume_, 0, volumes, "volumes", nullptr, nullptr), TSK_OK);
    uint32_t link = KOLM9PVolumeFidAlloc(volume_);
    EXPECT_EQ(KOLM9PVolumeSendWalk(volume_, volumes, link, "default", nullptr, nullptr), TSK_OK);
    char target[256];
    EXPECT_EQ(KOLM9PVolumeSendReadlink(volume_, link, target, sizeof(target)), TSK_OK);
    KOLM9PVolumeClunkAndFree(volume_, link, true);
    std::string name(target);
    // The target is a 36-character name followed by 8 more characters. Only the first 36 name the
    // entry under volumes, so the rest is cut off before the walk.
    EXPECT_EQ(name.size(), 36u + 8u) << name;
    uint32_t vol = KOLM9PVolumeFidAlloc(volume_);
    EXPECT_EQ(
        KOLM9PVolumeSendWalk(volume_, volumes, vol, name.substr(0, 36).c_str(), nullptr, nullptr),
        TSK_OK);
    uint32_t dir = KOLM9PVolumeFidAlloc(volume_);
    EXPECT_EQ(KOLM9PVolumeSendWalk(volume_, vol, dir, "default", nullptr, nullptr), TSK_OK);
    // The fids of the steps between are given back here; the returned one belongs to the caller,
    // who must clunk it.
    KOLM9PVolumeClunkAndFree(volume_, vol, true);
    KOLM9PVolumeClunkAndFree(volume_, volumes, true);
    return dir;
  }

  // A new file `name` in dir; its open fid.
  uint32_t CreateFile(uint32_t dir, const char* name) {
    // A create turns the fid it is given into the new file's open fid. Working on a clone keeps
    // dir a directory fid that can be used for further files. The mode 0x1a4 is octal 0644.
    uint32_t fid = KOLM9PVolumeFidAlloc(volume_);
    EXPECT_EQ(KOLM9PVolumeSendCloneFid(volume_, dir, fid), TSK_OK);
    KOLM9PQid qid;
    KOLMGlobalId id;
    EXPECT_EQ(KOLM9PVolumeSendCreate(volume_, fid, 0, 0x1a4, name, &qid, &id), TSK_OK);
    EXPECT_NE(qid.path, 0u);
    return fid;
  }

  // Every name of directory fid.
  std::vector<std::string> Names(uint32_t dir) {
    std::vector<std::string> names;
    uint64_t offset = 0;
    for (;;) {
      KOLM9PCmdFrame* reply = nullptr;
      EXPECT_EQ(KOLM9PVolumeSendReaddir(volume_, dir, offset, &reply), TSK_OK);
      // A reply without entries marks the end of the directory. A null reply, after a failed
      // request, also ends the loop instead of repeating it forever.
      if (reply == nullptr || reply->desc.body.rreaddir->numEntries == 0) {
        KOLM9PFrameFree(reply);
        return names;
      }
      const P9CmdRReaddir* r = reply->desc.body.rreaddir;
      for (uint32_t i = 0; i < r->numEntries; i++) {
        // The name is copied into a string because the entries lie in the reply, which is freed
        // below. The offset of the last entry is where the next request resumes.
        names.emplace_back(r->entries[i].name);
        offset = r->entries[i].offset;
      }
      KOLM9PFrameFree(reply);
    }
  }
};

TEST_F(KOLM9PKolmdBuildersTest, WritesAndReadsCutToMsizeAndByRuns) {
  ASSERT_EQ(Add(store_), TSK_OK);
  uint32_t dir = DefaultDir();
  uint32_t fid = CreateFile(dir, "data");
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); i++) {
    // The pattern lets data from a wrong offset be noticed. Byte 0 is 'a'; byte 4096 is (28672 +
    // 1) % 26 = 21, a 'v'; byte 12288 is (86016 + 3) % 26 = 11, an 'l'. These are the starts of
    // the three pages read separately below.
    payload[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  // Level 1 makes the module log the requests it sends, which CountLines looks for. The level goes
  // back to 0 once the last request has been counted.
  tsk_LogSetCurrentLogLevel(kolm9p.logHandle, 1);
  OneElem out(0, payload.data(), static_cast<uint32_t>(payload.size()));
  uint64_t done = 0;
  ASSERT_EQ(KOLM9PVolumeSendRW(volume_, fid, false, &out.header, &done), TSK_OK);
  EXPECT_EQ(done, payload.size());
  // One request carries msize less 24 bytes, 65536 - 24 = 65512, and the second one the remaining
  // 100000 - 65512 = 34488.
  EXPECT_EQ(CountLines({"TX:", "TWRITE:", "off=0 size=65512"}), 1);
  EXPECT_EQ(CountLines({"TX:", "TWRITE:", "off=65512 size=34488"}), 1);

  // Read back whole, with guard bytes round the buffer.
  std::string back(100000 + 64, '\xee');
  // The data goes to bytes 32 to 100031 of the string, leaving 32 guard bytes on either side that
  // must keep their fill.
  OneElem in(0, back.data() + 32, 100000);
  ASSERT_EQ(KOLM9PVolumeSendRW(volume_, fid, true, &in.header, &done), TSK_OK);
  EXPECT_EQ(done, 100000u);
  EXPECT_EQ(back.substr(32, 100000), payload);
  EXPECT_EQ(back.substr(0, 32), std::string(32, '\xee'));
  EXPECT_EQ(back.substr(100032), std::string(32, '\xee'));

  // Elements at 0, 4096 and 12288: two runs, two reads.
  KOLM9PLogCapture::Clear();
  std::vector<char> parts(3 * 4096, '\0');
  // Lays three elements directly behind the header, as OneElem does for one.
  struct {
    KOLM9PSgArray header;
    KOLM9PSgElem elems[3];
  } sg;
  sg.header = {KOLM9P_SG_VIRT_ADDR, 3, 3, 0};
  const uint64_t offsets[] = {0, 4096, 12288};
  for (int i = 0; i < 3; i++) {
    // The three buffers are adjacent in memory, so it is the file offsets that part the runs: 0
    // and 4096 join into one read of 8192 bytes, while the gap from 8192 to 12287 forces a second
    // one.
    sg.elems[i] = {offsets[i], reinterpret_cast<uintptr_t>(parts.data() + i * 4096), 4096, 0};
  }
  ASSERT_EQ(KOLM9PVolumeSendRW(volume_, fid, true, &sg.header, &done), TSK_OK);
  EXPECT_EQ(done, 3u * 4096);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(std::string(parts.data() + i * 4096, 4096), payload.substr(offsets[i], 4096)) << i;
  }
  EXPECT_EQ(CountLines({"TX:", "TREAD:", "off=0 size=8192"}), 1);
  EXPECT_EQ(CountLines({"TX:", "TREAD:", "off=12288 size=4096"}), 1);
  tsk_LogSetCurrentLogLevel(kolm9p.logHandle, 0);

  // A read past the end stops short and zero-fills the rest.
  std::string longer(150000, '\xab');
  // The buffer is filled with 0xab first, so the zeros checked below can come only from the read.
  // The count in done covers the 100000 bytes of the file and leaves out the 50000 that were
  // filled.
  OneElem past(0, longer.data(), 150000);
  ASSERT_EQ(KOLM9PVolumeSendRW(volume_, fid, true, &past.header, &done), TSK_OK);
  EXPECT_EQ(done, 100000u);
  EXPECT_EQ(longer.substr(0, 100000), payload);
  EXPECT_EQ(longer.substr(100000), std::string(50000, '\0'));

  // What the module wrote, as a 9P client of the default volume reads it.
  std::string seen;
  EXPECT_EQ(kolm_test::With9PSession(port_,
                                     [&](KOLM9PClientSession& s) {
                                       // Each step runs only if the one before succeeded, so the
                                       // status returned is that of the first failure. The read
                                       // starts at 65512, where the second write request began,
                                       // and so checks that the two pieces meet.
                                       TSK_ReturnStatus st = s.Attach(1, store_ + ":default");
                                       if (st == TSK_OK) st = s.Walk(1, 2, {"data"});
                                       if (st == TSK_OK) st = s.Open(2, 0);
                                       if (st == TSK_OK) st = s.Read(2, 65512, 1000, &seen);
                                       return st;
                                     }),
            TSK_OK);
  EXPECT_EQ(seen, payload.substr(65512, 1000));

  P9ObjectAttr attr;
  KOLM9PQid qid;
  ASSERT_EQ(KOLM9PVolumeSendGetAttr(volume_, fid, &attr, &qid), TSK_OK);
  EXPECT_EQ(uint64_t{attr.size}, 100000u);
  EXPECT_EQ(attr.mode & 0xf000, 0x8000u);
  P9ObjectAttr change{};
  change.size = 5000;
  // The mask 0x8 selects the size as the attribute to apply, as in 9P2000.L. The file shrinks from
  // 100000 to 5000 bytes.
  ASSERT_EQ(KOLM9PVolumeSendSetAttr(volume_, fid, 0x8, change), TSK_OK);
  ASSERT_EQ(KOLM9PVolumeSendGetAttr(volume_, fid, &attr, &qid), TSK_OK);
  EXPECT_EQ(uint64_t{attr.size}, 5000u);
  KOLM9PVolumeClunkAndFree(volume_, fid, false);
  KOLM9PVolumeClunkAndFree(volume_, dir, true);
}

TEST_F(KOLM9PKolmdBuildersTest, NamesModesLinksAndAttributes) {
  ASSERT_EQ(Add(store_), TSK_OK);
  uint32_t dir = DefaultDir();
  KOLM9PQid qid;
  // Modes: a directory type to mkdir or any type to create is refused here.
  EXPECT_EQ(KOLM9PVolumeSendMkdir(volume_, dir, 0, 0x41ed, "d0", &qid), TSK_NOT_SUPPORTED);
  // 0x1ed is octal 0755 without type bits; the refused 0x41ed is the same mode with the directory
  // type added.
  ASSERT_EQ(KOLM9PVolumeSendMkdir(volume_, dir, 0, 0x1ed, "d1", &qid), TSK_OK);
  // Bit 0x80 of a qid's type marks a directory.
  EXPECT_NE(qid.type & 0x80, 0);
  uint32_t c = KOLM9PVolumeFidAlloc(volume_);
  ASSERT_EQ(KOLM9PVolumeSendCloneFid(volume_, dir, c), TSK_OK);
  // The refused create must leave c a directory fid, because the next line creates through it.
  // 0x41a4 carries the directory type, whereas the accepted 0x81a4 carries the regular file type.
  EXPECT_EQ(KOLM9PVolumeSendCreate(volume_, c, 0, 0x41a4, "f0", &qid, nullptr), TSK_NOT_SUPPORTED);
  ASSERT_EQ(KOLM9PVolumeSendCreate(volume_, c, 0, 0x81a4, "f1", &qid, nullptr), TSK_OK);
  P9ObjectAttr attr;
  ASSERT_EQ(KOLM9PVolumeSendGetAttr(volume_, c, &attr, nullptr), TSK_OK);
  EXPECT_EQ(attr.mode & 0xf000, 0x8000u);
  KOLM9PVolumeClunkAndFree(volume_, c, true);

  // 300 names in d1, listed through several replies.
  uint32_t d1 = KOLM9PVolumeFidAlloc(volume_);
  ASSERT_EQ(KOLM9PVolumeSendWalk(volume_, dir, d1, "d1", nullptr, nullptr), TSK_OK);
  std::set<std::string> want;
  for (int i = 0; i < 300; i++) {
    std::string name = "entry-with-a-longer-name-" + std::to_string(i);
    want.insert(name);
    KOLM9PVolumeClunkAndFree(volume_, CreateFile(d1, name.c_str()), true);
  }
  std::vector<std::string> names = Names(d1);
  std::set<std::string> got(names.begin(), names.end());
  got.erase(".");
  got.erase("..");
  EXPECT_EQ(got, want);
  // Counts the list and not the set, which would hide a name returned twice: 300 files plus "."
  // and "..".
  EXPECT_EQ(names.size(), 302u);

  // Symlink, readlink, rename, unlink.
  ASSERT_EQ(KOLM9PVolumeSendSymlink(volume_, dir, "ln", "d1/entry-with-a-longer-name-7", 0),
            TSK_OK);
  uint32_t ln = KOLM9PVolumeFidAlloc(volume_);
  ASSERT_EQ(KOLM9PVolumeSendWalk(volume_, dir, ln, "ln", nullptr, nullptr), TSK_OK);
  char target[64];
  ASSERT_EQ(KOLM9PVolumeSendReadlink(volume_, ln, target, sizeof(target)), TSK_OK);
  EXPECT_STREQ(target, "d1/entry-with-a-longer-name-7");
  // Room for four characters and the terminator. A target that does not fit is cut and still
  // answers TSK_OK.
  char small[5];
  ASSERT_EQ(KOLM9PVolumeSendReadlink(volume_, ln, small, sizeof(small)), TSK_OK);
  EXPECT_STREQ(small, "d1/e");
  KOLM9PVolumeClunkAndFree(volume_, ln, true);
  ASSERT_EQ(KOLM9PVolumeSendRename(volume_, dir, "f1", d1, "moved"), TSK_OK);
  uint32_t w = KOLM9PVolumeFidAlloc(volume_);
  EXPECT_EQ(KOLM9PVolumeSendWalk(volume_, dir, w, "f1", nullptr, nullptr), TSK_NOT_FOUND);
  // Uses w again, since the failed walk to the old name did not attach it to a file.
  ASSERT_EQ(KOLM9PVolumeSendWalk(volume_, d1, w, "moved", nullptr, nullptr), TSK_OK);
  KOLM9PVolumeClunkAndFree(volume_, w, true);
  ASSERT_EQ(KOLM9PVolumeSendUnlinkAt(volume_, d1, 0, "moved"), TSK_OK);
  EXPECT_EQ(KOLM9PVolumeSendUnlinkAt(volume_, d1, 0, "moved"), TSK_NOT_FOUND);
  // A directory with entries: ENOTEMPTY is not in the table.
  EXPECT_EQ(KOLM9PVolumeSendUnlinkAt(volume_, dir, 0x200, "d1"), 0x2bad0027u);
  // The directory d1 still holds its 300 files. An errno without a status of its own comes back as
  // 0x2bad0000 plus the number: ENOTEMPTY is 39 on Linux, or 0x27, which gives 0x2bad0027.
  EXPECT_TRUE(KOLM9PLogCapture::Contains("Unexpected errno: 39"));

  // An attribute written through an attribute fid reads back.
  uint32_t file = CreateFile(dir, "x");
  uint32_t xfid = KOLM9PVolumeFidAlloc(volume_);
  // The attribute create changes the meaning of the fid it is given, so it gets a clone and file
  // remains usable for reading the attribute back.
  ASSERT_EQ(KOLM9PVolumeSendCloneFid(volume_, file, xfid), TSK_OK);
  const std::string value = "attribute value";
  ASSERT_EQ(KOLM9PVolumeSendXAttrCreate(volume_, xfid, "user.k", value.size(), 0), TSK_OK);
  std::string v = value;
  OneElem out(0, v.data(), static_cast<uint32_t>(v.size()));
  uint64_t done = 0;
  ASSERT_EQ(KOLM9PVolumeSendRW(volume_, xfid, false, &out.header, &done), TSK_OK);
  // The clunk comes before the read-back because, as in 9P2000.L, an attribute written through a
  // fid is completed when that fid is clunked.
  KOLM9PVolumeClunkAndFree(volume_, xfid, true);
  char buf[64] = {};
  size_t size = 0;
  ASSERT_EQ(KOLM9PVolumeGetFileXattr(volume_, file, "user.k", buf, sizeof(buf), &size), TSK_OK);
  EXPECT_EQ(std::string(buf, size), value);
  // With room for 4 of the 15 bytes the call fails, unlike readlink above, which cuts its result.
  EXPECT_EQ(KOLM9PVolumeGetFileXattr(volume_, file, "user.k", buf, 4, &size),
            KOLM9P_STATUS_XATTR_TOO_BIG);
  uint64_t xsize = 0;
  // A missing attribute has a status of its own, different from the TSK_NOT_FOUND of a missing
  // name.
  EXPECT_EQ(
      KOLM9PVolumeSendXAttrWalk(volume_, file, KOLM9PVolumeFidAlloc(volume_), "user.none", &xsize),
      KOLM9P_STATUS_NO_DATA);
  P9FSAttr stats;
  EXPECT_EQ(KOLM9PVolumeSendStatfs(volume_, dir, &stats), TSK_OK);
  KOLM9PVolumeClunkAndFree(volume_, file, true);
  KOLM9PVolumeClunkAndFree(volume_, dir, true);
}

// Runs 64 threads over one volume, each with its own file, fid and fill letter. A reply handed to
// the wrong sender then shows up as foreign data or as the qid path of another file.
TEST_F(KOLM9PKolmdBuildersTest, SixtyFourThreadsOfMixedRequestsEachGetTheirOwnReplies) {
  ASSERT_EQ(Add(store_), TSK_OK);
  uint32_t dir = DefaultDir();
  constexpr int kThreads = 64;
  // Four requests a round; fewer where a sanitizer slows kolmd as well.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kRounds = 40;
#else
  // 64 threads times 250 rounds times 4 requests make 64000 requests.
  constexpr int kRounds = 250;
#endif
  std::vector<uint32_t> fids(kThreads);
  std::vector<uint64_t> paths(kThreads);
  for (int t = 0; t < kThreads; t++) {
    fids[t] = CreateFile(dir, ("load-" + std::to_string(t)).c_str());
    KOLM9PQid qid;
    ASSERT_EQ(KOLM9PVolumeSendGetAttr(volume_, fids[t], nullptr, &qid), TSK_OK);
    paths[t] = qid.path;
  }
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::mutex firstMutex;
  std::string first;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Letters repeat after 50 threads, so threads 0 and 50 both fill with 'A'; their qid paths
      // still tell them apart.
      std::string block(512, static_cast<char>('A' + t % 50));
      std::string back(512, '\0');
      uint32_t walkFid = KOLM9PVolumeFidAlloc(volume_);
      for (int i = 0; i < kRounds; i++) {
        // Marks the block with its round. Offsets repeat every 8 rounds, so round 8 writes at 0
        // again, and a read that returned the block of round 0 would differ in this byte.
        block[0] = static_cast<char>(i);
        uint64_t at = static_cast<uint64_t>(i % 8) * 512;
        OneElem out(at, block.data(), 512);
        OneElem in(at, back.data(), 512);
        uint64_t done = 0;
        KOLM9PQid qid;
        P9ObjectAttr attr;
        std::string name = "load-" + std::to_string(t);
        // The elements of a braced list are evaluated from left to right, so the write has been
        // answered before the read of the same block is sent.
        TSK_ReturnStatus st[4] = {
            KOLM9PVolumeSendRW(volume_, fids[t], false, &out.header, &done),
            KOLM9PVolumeSendRW(volume_, fids[t], true, &in.header, &done),
            KOLM9PVolumeSendGetAttr(volume_, fids[t], &attr, &qid),
            KOLM9PVolumeSendWalk(volume_, dir, walkFid, name.c_str(), nullptr, nullptr)};
        bool failed = false;
        for (int k = 0; k < 4; k++) {
          if (st[k] != TSK_OK) {
            failed = true;
            // Keeps the text of just the first failure, for the message at the end; further ones
            // are merely counted.
            std::lock_guard<std::mutex> g(firstMutex);
            if (first.empty()) {
              first = "step " + std::to_string(k) + ": " + tsk_StatusToString(st[k]);
            }
          }
        }
        // A failed round is not compared, because back and qid may not have been filled in it.
        if (failed) {
          failures++;
          continue;
        }
        if (back != block || qid.path != paths[t]) {
          mismatches++;
        }
        // Releases the fid at the server but keeps its number for the next round's walk. The
        // number itself is given back after the loop.
        KOLM9PVolumeSendClunk(volume_, walkFid);
      }
      KOLM9PVolumeFidFree(volume_, walkFid);
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  if (failures.load() != 0) {
    for (const std::string& line : KOLM9PLogCapture::Lines()) {
      if (line.find("FAILURE") != std::string::npos || line.find("Failed") != std::string::npos ||
          line.find("frame size") != std::string::npos ||
          line.find("disconnected") != std::string::npos) {
        ADD_FAILURE() << line;
        break;
      }
    }
    std::string log = daemon_->Log();
    // Adds at most the last 3000 characters of the daemon's log, or all of it if it is shorter.
    ADD_FAILURE() << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  EXPECT_EQ(failures.load(), 0) << first;
  EXPECT_EQ(mismatches.load(), 0);
  for (uint32_t fid : fids) {
    KOLM9PVolumeClunkAndFree(volume_, fid, true);
  }
  KOLM9PVolumeClunkAndFree(volume_, dir, true);
}

// kolmd killed under 16 writers: every writer returns; a write in flight
// fails as the connection's loss, every later one as the volume's state.
// A suite of its own: its daemon does not outlive it.
class KOLM9PKolmdKillTest : public KOLM9PKolmdBuildersTest {};

TEST_F(KOLM9PKolmdKillTest, KillUnderSixteenWritersReturnsEverySender) {
  ASSERT_EQ(Add(store_), TSK_OK);
  uint32_t dir = DefaultDir();
  constexpr int kWriters = 16;
  std::vector<uint32_t> fids(kWriters);
  for (int t = 0; t < kWriters; t++) {
    fids[t] = CreateFile(dir, ("w-" + std::to_string(t)).c_str());
  }
  std::atomic<int> written{0};
  // One list for each writer, appended to by that writer alone and read after the joins, so it
  // needs no lock.
  std::vector<std::vector<TSK_ReturnStatus>> seen(kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; t++) {
    threads.emplace_back([&, t] {
      std::string block(4096, 'w');
      // Until two failures in a row: the first may be in flight.
      int failedInRow = 0;
      for (uint64_t i = 0; failedInRow < 2; i++) {
        // Cycles through 16 blocks, so a file stays within 65536 bytes however long the writer
        // runs.
        OneElem out((i % 16) * 4096, block.data(), 4096);
        uint64_t done = 0;
        TSK_ReturnStatus status = KOLM9PVolumeSendRW(volume_, fids[t], false, &out.header, &done);
        if (status == TSK_OK) {
          written++;
          failedInRow = 0;
        } else {
          seen[t].push_back(status);
          failedInRow++;
        }
      }
    });
  }
  // Waits for 160 answered writes, ten per writer on average, so that the kill hits a connection
  // under load. This loop depends on the writes succeeding up to that point.
  while (written.load() < 160) {
    std::this_thread::yield();
  }
  daemon_->Kill();
  for (std::thread& t : threads) {
    t.join();
  }
  for (int t = 0; t < kWriters; t++) {
    ASSERT_GE(seen[t].size(), 2u);
    for (size_t i = 0; i < seen[t].size(); i++) {
      // The first failure may be that of a request in flight or of one sent after the loss, so two
      // answers are accepted. From the second on, the volume's state is known and has to decide.
      if (i == 0) {
        EXPECT_TRUE(seen[t][i] == TSK_RPC_CONNECT_FAILED ||
                    seen[t][i] == KOLM9P_STATUS_DISCONNECTED)
            << std::hex << seen[t][i];
      } else {
        EXPECT_EQ(seen[t][i], KOLM9P_STATUS_DISCONNECTED) << t << " " << i;
      }
    }
  }
  EXPECT_EQ(volume_->state, KOLM9P_VOL_DISCONNECTED);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("socket disconnected"));
  KOLM9PVolumeRemove(volume_);
  volume_ = nullptr;
  // Only the module's own objects remain.
  tsk_SpinlockLock(kolm9p.lock);
  // The list is circular: a head whose next is itself has no volumes. It is read under the
  // module's lock.
  EXPECT_EQ(kolm9p.volumes.next, &kolm9p.volumes);
  tsk_SpinlockUnlock(kolm9p.lock);
}

// A proxy-only and a server-only daemon on one directory; the server is
// killed under 16 writers and started again on the same gateway port. The
// proxy carries the volume's connection over: no writer sees a failure and
// every answered write reads back.
class KOLM9PRolesTest : public KOLM9PModuleTest {
 protected:
  void TearDown() override {
    if (volume_ != nullptr) {
      KOLM9PVolumeRemove(volume_);
      volume_ = nullptr;
    }
    KOLM9PModuleTest::TearDown();
  }
  KOLM9PVolume* volume_ = nullptr;
};

TEST_F(KOLM9PRolesTest, AServerRestartUnderSixteenWritersLosesNoWrite) {
  // Declared before the daemons so that it is destroyed after them, also when an ASSERT leaves the
  // test early.
  ScratchDir dir;
  std::string out;
  ASSERT_EQ(kolm_test::RunProgram(kolm_test::ToolPath(),
                                  {"-d", dir.path(), "--log", dir.path() + "/format.log", "-c",
                                   "format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m "
                                   "-dataStoreNumBytes=64m"},
                                  &out),
            0)
      << out;
  const size_t at = out.find("ROOT_MCS_UUID=");
  ASSERT_NE(at, std::string::npos) << out;
  // 14 is the length of "ROOT_MCS_UUID=" and 36 that of the UUID behind it.
  const std::string store = out.substr(at + 14, 36);
  auto server = std::make_unique<Daemon>(dir.path(), dir.path() + "/server1.log",
                                         std::vector<std::string>{"--serveronly"});
  ASSERT_TRUE(server->WaitUntilServed(store)) << server->Log();
  // The first server's port is read from its log and given to both the proxy and the second
  // server. The proxy is told the port once, at its start, so the restarted server must listen on
  // the same one.
  const std::string gateway = std::to_string(kolm_test::GatewayPort(server->Log()));
  Daemon proxy(dir.path(), dir.path() + "/proxy.log", {"--proxyonly", "--port9pint", gateway},
               "psock");
  ASSERT_TRUE(proxy.WaitForLine("MNGR: module init done.")) << proxy.Log();

  KOLM9PVolLocator locator;
  ASSERT_EQ(KOLM9PParseVolLocator(store.c_str(), &locator), TSK_OK);
  ASSERT_EQ(
      KOLM9PVolumeAdd("127.0.0.1", kolm_test::ProxyPort(proxy.Log()), "vol-r", locator, &volume_),
      TSK_OK);
  uint32_t root = 0;
  uint32_t volumes = KOLM9PVolumeFidAlloc(volume_);
  ASSERT_EQ(KOLM9PVolumeSendWalk(volume_, root, volumes, "volumes", nullptr, nullptr), TSK_OK);
  uint32_t link = KOLM9PVolumeFidAlloc(volume_);
  ASSERT_EQ(KOLM9PVolumeSendWalk(volume_, volumes, link, "default", nullptr, nullptr), TSK_OK);
  char target[256];
  ASSERT_EQ(KOLM9PVolumeSendReadlink(volume_, link, target, sizeof(target)), TSK_OK);
  uint32_t vol = KOLM9PVolumeFidAlloc(volume_);
  // As in DefaultDir, only the first 36 characters of the link's target name the volume.
  ASSERT_EQ(KOLM9PVolumeSendWalk(volume_, volumes, vol, std::string(target, 36).c_str(), nullptr,
                                 nullptr),
            TSK_OK);
  uint32_t dirFid = KOLM9PVolumeFidAlloc(volume_);
  ASSERT_EQ(KOLM9PVolumeSendWalk(volume_, vol, dirFid, "default", nullptr, nullptr), TSK_OK);

  constexpr int kWriters = 16;
  constexpr int kWrites = 40;
  std::vector<uint32_t> fids(kWriters);
  for (int t = 0; t < kWriters; t++) {
    fids[t] = KOLM9PVolumeFidAlloc(volume_);
    ASSERT_EQ(KOLM9PVolumeSendCloneFid(volume_, dirFid, fids[t]), TSK_OK);
    ASSERT_EQ(KOLM9PVolumeSendCreate(volume_, fids[t], 0, 0x1a4, ("r-" + std::to_string(t)).c_str(),
                                     nullptr, nullptr),
              TSK_OK);
  }
  std::atomic<int> written{0};
  std::vector<std::vector<TSK_ReturnStatus>> statuses(kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; i++) {
        // The letter depends on writer and block: writer 3 fills block 30 with 'a' + 33 % 26, an
        // 'h'. Blocks of a file do not overlap, so no later write can hide one that was lost.
        std::string block(1024, static_cast<char>('a' + (t + i) % 26));
        OneElem el(static_cast<uint64_t>(i) * 1024, block.data(), 1024);
        uint64_t done = 0;
        statuses[t].push_back(KOLM9PVolumeSendRW(volume_, fids[t], false, &el.header, &done));
        // Counts answers whatever their status, so the loop that waits for 64 of them also ends if
        // writes fail.
        written++;
      }
    });
  }
  while (written.load() < kWriters * 4) {
    std::this_thread::yield();
  }
  // The kill has to come first: the new Daemon is built before the assignment destroys the old
  // object, and the two share a port and a directory.
  server->Kill();
  server =
      std::make_unique<Daemon>(dir.path(), dir.path() + "/server2.log",
                               std::vector<std::string>{"--serveronly", "--port9pint", gateway});
  // An EXPECT and not an ASSERT, because returning here would destroy threads that are still
  // joinable, which ends the process.
  EXPECT_TRUE(server->WaitUntilServed(store)) << server->Log();
  for (std::thread& t : threads) {
    t.join();
  }
  for (int t = 0; t < kWriters; t++) {
    for (int i = 0; i < kWrites; i++) {
      EXPECT_EQ(statuses[t][i], TSK_OK) << t << " " << i << "\n" << proxy.Log();
      if (statuses[t][i] != TSK_OK) {
        continue;
      }
      std::string back(1024, '\0');
      OneElem el(static_cast<uint64_t>(i) * 1024, back.data(), 1024);
      uint64_t done = 0;
      // Reads through the restarted server, so a match shows that the block outlived the kill,
      // including those answered before it.
      ASSERT_EQ(KOLM9PVolumeSendRW(volume_, fids[t], true, &el.header, &done), TSK_OK);
      EXPECT_EQ(back, std::string(1024, static_cast<char>('a' + (t + i) % 26))) << t << " " << i;
    }
  }
  EXPECT_EQ(volume_->state, KOLM9P_VOL_CONNECTED);
  EXPECT_NE(proxy.Log().find("Recovery completed"), std::string::npos) << proxy.Log();
  // Removed while the proxy is still running; the null pointer then keeps TearDown from removing
  // it again.
  KOLM9PVolumeRemove(volume_);
  volume_ = nullptr;
  EXPECT_EQ(proxy.Stop(), 0) << proxy.Log();
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

}  // namespace
