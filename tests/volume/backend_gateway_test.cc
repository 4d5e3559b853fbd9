// The stub gateway on volumes of the mock and directory sources: marks,
// stub information, inflation on first use through the volume handle, the
// name filter, and one inflation per object however many readers wait.

#include "kolm/volume/backend_gateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

using Gateway = KOLMStorageBackendNS::BackendGateway;
using KOLMLogical::Session;
namespace fs = std::filesystem;

// The 9P value for no tag, passed with every lookup and create here, since these calls do not stem
// from a client request.
constexpr uint16_t kNoTag = 0xffff;

// Adds a scratch source directory and one volume handle to the registry fixture. A test first
// calls MakeTiered, which sets tiered_ and opens h_; the helpers below depend on both.
class BackendGatewayTest : public VolRegistryTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it is checked here
  // before anything is built on it.
  void SetUp() override {
    VolRegistryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kolm-stub-src-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    source_ = tmpl;
  }
  // The source directory goes last, after the base has been torn down. One test removes it by
  // itself: remove_all does not count a missing path as an error, and the error_code overload
  // keeps other failures from throwing.
  void TearDown() override {
    VolRegistryTest::TearDown();
    std::error_code ec;
    fs::remove_all(source_, ec);
  }
  void CloseHandles() override { h_.Close(); }

  Gateway& gateway() { return server()->GetBackendGateway(); }

  // A tiered volume opened in h_.
  void MakeTiered(const std::string& type, const std::string& config) {
    KOLMVolumeConfig c;
    // The name depends on the type alone ("mock" gives "tiered-mock"), so two volumes of one type
    // in a test would ask for the same name.
    c.name = "tiered-" + type;
    c.backendType = type;
    c.backendConfig = config;
    ASSERT_EQ(Fiber([&] { return lib_->Create(c, &tiered_); }), TSK_OK);
    ASSERT_EQ(Open(tiered_, 0, &h_), TSK_OK);
  }

  // The parent directory must exist already, since ofstream creates none. An empty string still
  // creates the file, which is how the empty source file is made.
  void WriteSource(const std::string& rel, const std::string& bytes) {
    std::ofstream out(source_ + "/" + rel, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  TSK_ReturnStatus Find(uint64_t dir, const char* name, uint64_t* id) {
    uint32_t type = 0;
    return Fiber([&] { return h_.Lookup(dir, name, ZARNUUID{}, false, kNoTag, id, &type); });
  }
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. After a failed lookup the test therefore goes on with whatever id holds, which starts
  // as 0.
  uint64_t MustFind(uint64_t dir, const char* name) {
    uint64_t id = 0;
    EXPECT_EQ(Find(dir, name, &id), TSK_OK) << name;
    return id;
  }
  // Lists for the side effect of inflating a stubbed directory. The entries are thrown away; tests
  // look names up with Find instead.
  TSK_ReturnStatus List(uint64_t dir) {
    auto reply = std::make_unique<P9CmdRReaddir>();
    return Fiber([&] { return h_.Readdir(dir, 0, 8192, reply.get()); });
  }
  // Gives one comparable string: the stored state, "none" when the attribute is absent, or the
  // status text on another error, so that a mismatch shows its cause. Asking does not inflate:
  // tests see "stubbed" here just before the read that inflates.
  std::string State(uint64_t objId) {
    std::string value;
    const TSK_ReturnStatus st =
        Fiber([&] { return h_.XattrGet(objId, Gateway::kStubStateAttr, &value); });
    if (st == TSK_NOT_FOUND) {
      return "none";
    }
    return st == TSK_OK ? value : TSK_ReturnStatusToString(st);
  }
  // Takes the size from GetAttr and fetches everything with one Read. For an empty file no Read is
  // issued, yet its test expects "inflated" afterwards, so GetAttr alone has to inflate a stubbed
  // file.
  TSK_ReturnStatus ReadAll(uint64_t objId, std::string* out) {
    P9ObjectAttr attr{};
    KOLMObjType type;
    uint64_t inode = 0;
    TSK_ReturnStatus st = Fiber([&] { return h_.GetAttr(objId, &attr, &type, &inode); });
    if (st != TSK_OK) {
      return st;
    }
    out->assign(attr.size, '\0');
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = attr.size;
    io.buffer = out->data();
    uint64_t n = 0;
    if (attr.size != 0) {
      st = Fiber([&] { return h_.Read(objId, &io, &n, false, false, false); });
    }
    // A short read becomes an error, so TSK_OK means that out holds the whole file.
    if (st == TSK_OK && n != attr.size) {
      st = TSK_IO_ERROR;
    }
    return st;
  }
  // Works through a session and not through h_, whose calls inflate on first use. The info it
  // fills can be handed to InflateStub.
  TSK_ReturnStatus StubInfoOf(uint64_t objId, Gateway::StubInfo* info) {
    return InVolumeSession(tiered_,
                           [&](Session* s) { return Gateway::GetStubInfo(s, objId, info); });
  }

  std::string source_;
  ZARNUUID tiered_;
  VolHandle h_;
};

// Repeatable bytes: the same n and seed give the same string, so a test can rebuild its
// expectation instead of keeping it. The arithmetic wraps at 32 bits, and the top byte is taken
// because the low bits of such a generator repeat after short periods.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(BackendGatewayTest, EveryTieredRootStartsStubbedAndAnUntieredOneCarriesNoState) {
  const struct {
    const char* type;
    std::string config;
    const char* want;
  } cases[] = {{"mock", "m", "stubbed"},
               {"dir", source_, "stubbed"},
               {"s3", "AKID,secret", "stubbed"},
               {"", "", "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    MakeTiered(c.type, c.config);
    // Nothing has been listed yet, so this is the state that creating and opening the volume left
    // behind.
    EXPECT_EQ(State(KOLM_ROOT_OBJ_ID), c.want);
    Gateway::StubInfo info;
    ASSERT_EQ(StubInfoOf(KOLM_ROOT_OBJ_ID, &info), TSK_OK);
    EXPECT_EQ(info.stubFlag, *c.type != '\0' ? 1u : 0u);
    // The next case opens its volume in the same handle, so this one is closed first.
    OnFiber([&] { h_.Close(); });
  }
}

TEST_F(BackendGatewayTest, AMockRootGetsItsThreeDirectoriesOnFirstListing) {
  MakeTiered("mock", "mock");
  // Counts are compared as differences, because the counter belongs to the server's gateway and
  // need not start at zero.
  const uint64_t before = gateway().NumInflations();
  ASSERT_EQ(List(KOLM_ROOT_OBJ_ID), TSK_OK);
  EXPECT_EQ(State(KOLM_ROOT_OBJ_ID), "inflated");
  for (const char* name : {"mockcsv", "mockdbs", "mockcass"}) {
    const uint64_t id = MustFind(KOLM_ROOT_OBJ_ID, name);
    EXPECT_EQ(State(id), "stubbed") << name;
  }
  // One listing costs one inflation: the three lookups and state queries add none, and the
  // children stay stubbed until they are used.
  EXPECT_EQ(gateway().NumInflations(), before + 1);
  // A child directory is inflated with no children of its own.
  const uint64_t csv = MustFind(KOLM_ROOT_OBJ_ID, "mockcsv");
  ASSERT_EQ(List(csv), TSK_OK);
  EXPECT_EQ(State(csv), "inflated");
  ASSERT_EQ(List(KOLM_ROOT_OBJ_ID), TSK_OK);
  EXPECT_EQ(gateway().NumInflations(), before + 2);

  // Inflated again (as after an interrupted run): the children that exist
  // count as made.
  Gateway::StubInfo info;
  // The gateway is called directly from here on, because listing an inflated root through h_ does
  // not inflate it again, as the count above shows.
  ASSERT_EQ(StubInfoOf(KOLM_ROOT_OBJ_ID, &info), TSK_OK);
  EXPECT_EQ(
      InVolumeSession(tiered_,
                      [&](Session* s) { return gateway().InflateStub(s, KOLM_ROOT_OBJ_ID, info); }),
      TSK_OK);
  // The same id as before shows that the second run kept the existing child and did not replace
  // it.
  EXPECT_EQ(MustFind(KOLM_ROOT_OBJ_ID, "mockcsv"), csv);
  EXPECT_EQ(State(KOLM_ROOT_OBJ_ID), "inflated");
}

TEST_F(BackendGatewayTest, StubInformationOfPlainObjectsAndOfAnUnknownBackEndType) {
  MakeTiered("mock", "mock");
  ASSERT_EQ(List(KOLM_ROOT_OBJ_ID), TSK_OK);
  uint64_t file = 0;
  uint64_t inode = 0;
  ASSERT_EQ(Fiber([&] {
              return h_.CreateFile(KOLM_ROOT_OBJ_ID, "plain", 0, 0, 0100644, ZARNUUID{}, false,
                                   kNoTag, &file, &inode);
            }),
            TSK_OK);
  Gateway::StubInfo info;
  // A plain file has no stub flag, but its information still names the back end of its volume.
  ASSERT_EQ(StubInfoOf(file, &info), TSK_OK);
  EXPECT_EQ(info.stubFlag, 0u);
  EXPECT_EQ(info.backendType, Gateway::kTypeMock);

  // The volume record says type 5: the root still carries its state.
  ASSERT_EQ(InVolumeSession(tiered_,
                            [&](Session* s) {
                              KOLMVolSnapTreeNS::VolSnapView view(s);
                              KOLMVolSnapTreeValVolInfo vol;
                              TSK_ReturnStatus st = view.LookupVolume(tiered_, &vol);
                              if (st == TSK_OK) {
                                vol.backendType = 5;
                                st = view.UpdateVolume(vol, false);
                              }
                              return st;
                            }),
            TSK_OK);
  EXPECT_EQ(StubInfoOf(KOLM_ROOT_OBJ_ID, &info), TSK_NOT_IMPLEMENTED);
  // The flag is filled in although the call fails. It was 0 from the plain file above, so the 1
  // must come from this call.
  EXPECT_EQ(info.stubFlag, 1u);
}

// The link is made in the volume and marked by hand, since inflating a directory source skips
// links and would not yield one.
TEST_F(BackendGatewayTest, ASymbolicLinkIsNotInflatable) {
  MakeTiered("dir", source_);
  ASSERT_EQ(List(KOLM_ROOT_OBJ_ID), TSK_OK);
  uint64_t link = 0;
  uint64_t inode = 0;
  ASSERT_EQ(Fiber([&] {
              return h_.SymlinkCreate(KOLM_ROOT_OBJ_ID, "ln", "/etc/passwd", 0, 0, ZARNUUID{},
                                      false, kNoTag, &link, &inode);
            }),
            TSK_OK);
  ASSERT_EQ(
      InVolumeSession(tiered_, [&](Session* s) { return Gateway::MarkStub(s, link, "stubbed"); }),
      TSK_OK);
  Gateway::StubInfo info;
  ASSERT_EQ(StubInfoOf(link, &info), TSK_OK);
  // The stub information could still be read; the refusal comes from InflateStub, and it leaves
  // the mark as it was.
  EXPECT_EQ(
      InVolumeSession(tiered_, [&](Session* s) { return gateway().InflateStub(s, link, info); }),
      TSK_NOT_SUPPORTED);
  EXPECT_EQ(State(link), "stubbed");
}

TEST_F(BackendGatewayTest, ADirectorySourceAppearsOnFirstUseAndIsThenIndependentOfIt) {
  // 8388608, 5000 and 70000 bytes. The last two are not multiples of 4096, so their content ends
  // inside a block.
  const std::string big = Pattern(8 << 20, 1);
  const std::string mid = Pattern(5000, 2);
  const std::string deep = Pattern(70000, 3);
  WriteSource("empty", "");
  WriteSource("mid", mid);
  WriteSource("big", big);
  ASSERT_TRUE(fs::create_directories(source_ + "/a/b"));
  WriteSource("a/b/deep", deep);
  // Neither a file nor a directory. Opening a fifo for reading normally blocks until a writer
  // comes, so the listing has to pass it over by its type.
  ASSERT_EQ(mkfifo((source_ + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", source_ + "/passwd");
  MakeTiered("dir", source_);

  LogCapture log;
  ASSERT_EQ(List(KOLM_ROOT_OBJ_ID), TSK_OK);
  EXPECT_EQ(State(KOLM_ROOT_OBJ_ID), "inflated");
  // The double slash is part of the expected text for an entry directly under the source's root.
  EXPECT_TRUE(LogCapture::Contains("STUBBACKEND: skipping '" + source_ + "//fifo'"));
  EXPECT_TRUE(LogCapture::Contains("STUBBACKEND: skipping '" + source_ + "//passwd'"));
  uint64_t id = 0;
  EXPECT_EQ(Find(KOLM_ROOT_OBJ_ID, "fifo", &id), TSK_NOT_FOUND);
  EXPECT_EQ(Find(KOLM_ROOT_OBJ_ID, "passwd", &id), TSK_NOT_FOUND);

  const uint64_t a = MustFind(KOLM_ROOT_OBJ_ID, "a");
  // No listing of a comes first: this lookup has to inflate a, and the lookup of "deep" does the
  // same for b.
  const uint64_t b = MustFind(a, "b");
  const struct {
    uint64_t dir;
    const char* name;
    const std::string* bytes;
  } files[] = {{KOLM_ROOT_OBJ_ID, "empty", nullptr},
               {KOLM_ROOT_OBJ_ID, "mid", &mid},
               {KOLM_ROOT_OBJ_ID, "big", &big},
               {b, "deep", &deep}};
  // Runs parallel to files, so ids[1] is "mid"; the later checks index both together.
  std::vector<uint64_t> ids;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    ids.push_back(MustFind(f.dir, f.name));
    EXPECT_EQ(State(ids.back()), "stubbed");
    std::string got;
    ASSERT_EQ(ReadAll(ids.back(), &got), TSK_OK);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MiB of bytes.
    EXPECT_TRUE(got == (f.bytes != nullptr ? *f.bytes : std::string()));
    EXPECT_EQ(State(ids.back()), "inflated");
  }
  P9ObjectAttr attr{};
  KOLMObjType type;
  uint64_t inode = 0;
  ASSERT_EQ(Fiber([&] { return h_.GetAttr(ids[1], &attr, &type, &inode); }), TSK_OK);
  const uint64_t size = attr.size;  // the attributes are packed
  EXPECT_EQ(size, 5000u);

  // Everything is in: listings and reads no longer reach the source.
  const uint64_t inflations = gateway().NumInflations();
  ASSERT_EQ(List(KOLM_ROOT_OBJ_ID), TSK_OK);
  ASSERT_EQ(List(a), TSK_OK);
  // With the source gone, anything that still reached for it would fail instead of quietly
  // succeeding.
  fs::remove_all(source_);
  for (size_t i = 0; i < ids.size(); i++) {
    std::string got;
    ASSERT_EQ(ReadAll(ids[i], &got), TSK_OK);
    EXPECT_TRUE(got == (files[i].bytes != nullptr ? *files[i].bytes : std::string()));
  }
  ASSERT_EQ(List(b), TSK_OK);
  EXPECT_EQ(gateway().NumInflations(), inflations);
}

TEST_F(BackendGatewayTest, AFailedInflationKeepsTheStubAndTheNextUseInflates) {
  WriteSource("f", Pattern(9000, 4));
  MakeTiered("dir", source_);
  const uint64_t f = MustFind(KOLM_ROOT_OBJ_ID, "f");
  // Renamed after the lookup, so the stub for f exists already and the failure hits the fetching
  // of its content, not the listing.
  ASSERT_EQ(rename((source_ + "/f").c_str(), (source_ + "/g").c_str()), 0);
  std::string got;
  EXPECT_EQ(ReadAll(f, &got), KOLMWrapErrno(ENOENT));
  EXPECT_EQ(State(f), "stubbed");
  // A link in the file's place is not followed.
  fs::create_symlink(source_ + "/g", source_ + "/f");
  // The link leads to the right bytes, so following it would have succeeded; only a refusal gives
  // this status.
  EXPECT_EQ(ReadAll(f, &got), TSK_NOT_SUPPORTED);
  EXPECT_EQ(State(f), "stubbed");
  fs::remove(source_ + "/f");
  ASSERT_EQ(rename((source_ + "/g").c_str(), (source_ + "/f").c_str()), 0);
  // Nothing is reset between the attempts: the kept mark is enough for the next read to inflate.
  ASSERT_EQ(ReadAll(f, &got), TSK_OK);
  EXPECT_TRUE(got == Pattern(9000, 4));
  EXPECT_EQ(State(f), "inflated");
}

TEST_F(BackendGatewayTest, ReadersOfOneStubWaitForOneInflation) {
  const std::string big = Pattern(8 << 20, 5);
  WriteSource("big", big);
  MakeTiered("dir", source_);
  const uint64_t f = MustFind(KOLM_ROOT_OBJ_ID, "big");
  const uint64_t before = gateway().NumInflations();
  constexpr int kReaders = 4;
  std::atomic<int> good{0};
  // Spreads the readers over the I/O managers after the first: with four managers this is 3, and
  // the readers go to 1, 2, 3 and 1. The lower bound of 1 keeps the modulo below from dividing by
  // zero.
  const unsigned managers = std::max(1u, KOLMFiber_GetIOManagers() - 1);
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < kReaders; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        static_cast<int>(1 + i % managers),
        [&] {
          std::string got(big.size(), '\0');
          KOLMFileIOInfo io;
          io.offset = 0;
          io.length = got.size();
          io.buffer = got.data();
          uint64_t n = 0;
          // Reads at once, without GetAttr, which could inflate the file beforehand. A reader
          // counts only if it got every byte.
          if (h_.Read(f, &io, &n, false, false, false) == TSK_OK && n == big.size() && got == big) {
            good++;
          }
        },
        "stub-reader"));
  }
  // The fibers use locals of this test by reference, so all are joined before the count is read
  // and the scope ends.
  for (KOLMFiber* fiber : fibers) {
    fiber->Join();
  }
  EXPECT_EQ(good.load(), kReaders);
  EXPECT_EQ(gateway().NumInflations(), before + 1);
}

TEST(StubNameTest, OnlyOneValidEntryNamePasses) {
  // The limits are tested from both sides: 255 bytes pass and 256 fail, "..." passes while "." and
  // ".." fail. The name with a NUL needs its explicit length, or it would shrink to the valid "a".
  const struct {
    std::string name;
    bool valid;
  } cases[] = {{"a", true},
               {"a.b", true},
               {"...", true},
               {std::string(255, 'x'), true},
               {"", false},
               {".", false},
               {"..", false},
               {"a/b", false},
               {"/", false},
               {std::string("a\0b", 3), false},
               {std::string(256, 'x'), false}};
  for (const auto& c : cases) {
    // The size is printed too, since a name may be empty or contain a NUL.
    EXPECT_EQ(Gateway::IsValidStubName(c.name), c.valid) << c.name.size() << " " << c.name;
  }
}

}  // namespace
