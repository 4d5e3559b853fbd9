// The cluster-object back end over the object library's stand-in: names,
// create/open/close/delete, policies and their object size, growth, unmap,
// capacity, error mapping, publishing; and which back end the selection
// builds for each configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "kolm/platform/hostinfo.h"
#include "kolm/hostlib/object_lib.h"
#include "kolm/policy/zarn_directory_linux.h"
#include "kolm/policy/zarn_info_tree_linux.h"
#include "kolm/policy/zarn_policy.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/object_backend.h"
#include "tests/policy/zarn_directory_fake.h"
#include "tests/storage/backend_fixture.h"

namespace {

using KOLMObjStoreBackend::Backend;
using KOLMObjStoreBackend::FileBE;
using KOLMObjStoreBackend::ZarnBE;

class ObjectBackendTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The library must be open before a ZarnBE call reaches it. ASSERT stops the set-up here, so a
    // failed open is reported once and not as a string of later errors.
    ASSERT_TRUE(PondoIsOK(Pondo_Init(objects_.path().c_str())));
    // Tests change these switches and do not all put them back: the URI test ends with the
    // malformed form set, under which Create fails.
    Pondo_StandInSetURIForm(PondoURIForm::kPlain);
    Pondo_StandInSetUnmapSupported(true);
    // The capacity line is logged sparingly, so a line from an earlier test could hold back the
    // one a later test looks for.
    KOLMObjStoreBackend::ZarnBEResetCapacityLog();
    // Object sizes come from the host options (their defaults).
    ZarnInfoTree_Install(&infoTree_);
  }
  // The info tree is a member of the fixture, so its pointer is uninstalled here, before the
  // fixture is destroyed. The host type is cleared again for the case where a test returned early
  // while it was set.
  void TearDown() override {
    ZarnInfoTree_Install(nullptr);
    HostType_SetOSIsTSKForTest(false);
    ZarnDirectory_Install(nullptr);
    BackendTest::TearDown();
    Pondo_Exit();
  }

  ZarnLinuxInfoTree infoTree_;

  // A server on the hypervisor host: its back end is a ZarnBE.
  KOLMServer* MakeHostServer(bool readOnly) {
    // The host type decides which back end is built, so it is on only while the server is made.
    // The rest of the test runs with it off.
    HostType_SetOSIsTSKForTest(true);
    KOLMServer* s = MakeServer(readOnly);
    HostType_SetOSIsTSKForTest(false);
    // Callers static_cast the back end to ZarnBE on the strength of this check. It is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(dynamic_cast<ZarnBE*>(s->GetBackend()), nullptr);
    return s;
  }
  std::string ObjectFile(const ZARNUUID& uuid) const {
    return objects_.File(KOLMUUIDToString(uuid));
  }
  // A file that cannot be opened reads as an empty string, so a missing side file shows up as a
  // failed comparison in the caller.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Separate from the base fixture's dir_. Members are destroyed after TearDown has run, so the
  // directory outlives the open library.
  TempDir objects_;
};

TEST_F(ObjectBackendTest, NamesAreTheUUIDTextAndItsURI) {
  ZARNUUID uuid;
  ASSERT_EQ(KOLMUUIDFromString("0123abcd-4567-89ef-0011-223344556677", &uuid), TSK_OK);
  EXPECT_EQ(ZarnBE::GetPath(uuid), "0123abcd-4567-89ef-0011-223344556677");
  EXPECT_EQ(ZarnBE::GetURI(uuid), "zarn://0123abcd-4567-89ef-0011-223344556677");
}

TEST_F(ObjectBackendTest, CreateReturnsTheLibrarysUUIDAndKeepsThePolicyBesideIt) {
  ZarnBE* be = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  OnFiber([&] {
    LogCapture log;
    ZARNUUID object;
    // With a null policy the back end supplies its own default, which is read back below both from
    // the side file and through QueryPolicy.
    ASSERT_EQ(be->Create(3 << 20, false, nullptr, &object), TSK_OK);
    EXPECT_FALSE(object.IsNone());
    // The UUID names the file the library made, of the asked size.
    EXPECT_EQ(Stat(ObjectFile(object)).st_size, 3 << 20);
    EXPECT_EQ(ReadText(ObjectFile(object) + ".policy"), "((\"hostFailuresToTolerate\" 0))");
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: Creating obj on zarn -- 3 MB -- 3145728 bytes\n"));
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: " + KOLMUUIDToString(object) +
                                     ": Created: 3 MB -- 3145728 bytes\n"));
    std::string policy;
    ASSERT_EQ(be->QueryPolicy(object, &policy), TSK_OK);
    EXPECT_EQ(policy, "((\"hostFailuresToTolerate\" 0))");

    // A policy given by the caller is stored as it stands, in place of the default and not merged
    // with it.
    const char* mine = "((\"hostFailuresToTolerate\" 1) (\"stripeWidth\" 2))";
    ZARNUUID second;
    ASSERT_EQ(be->Create(4096, false, mine, &second), TSK_OK);
    EXPECT_NE(second, object);
    ASSERT_EQ(be->QueryPolicy(second, &policy), TSK_OK);
    EXPECT_EQ(policy, mine);
  });
}

TEST_F(ObjectBackendTest, CreateParsesBothURIFormsAndFailsOnAnyOther) {
  ZarnBE* be = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  OnFiber([&] {
    // The container form: the UUID after the slash is kept.
    Pondo_StandInSetURIForm(PondoURIForm::kContainer);
    ZARNUUID object;
    ASSERT_EQ(be->Create(8192, false, nullptr, &object), TSK_OK);
    EXPECT_EQ(Stat(ObjectFile(object)).st_size, 8192);

    // A URI that is neither form fails instead of naming a wrong object.
    Pondo_StandInSetURIForm(PondoURIForm::kMalformed);
    LogCapture log;
    // Starts as the none UUID and must still be none after the failed Create, so a caller cannot
    // pick up a half-parsed name.
    ZARNUUID bad;
    EXPECT_EQ(be->Create(8192, false, nullptr, &bad), TSK_IO_ERROR);
    EXPECT_TRUE(bad.IsNone());
    // The message is matched in two pieces, which leaves the text between them open.
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: Invalid size "));
    EXPECT_TRUE(LogCapture::Contains(" (32) for object zarn://"));
  });
}

TEST_F(ObjectBackendTest, RefusalsMakeNoLibraryCall) {
  // Both back ends work on the same library directory, so the writable one can make the object
  // that the read-only one is then asked to change.
  ZarnBE* ro = static_cast<ZarnBE*>(MakeHostServer(true)->GetBackend());
  ZarnBE* rw = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  OnFiber([&] {
    ZARNUUID object;
    ASSERT_EQ(rw->Create(8192, false, nullptr, &object), TSK_OK);
    // Comparing this count before and after shows that the refusals come from the back end itself,
    // not from a failed library call.
    uint64_t calls = Pondo_StandInBlockingCalls();
    // Holds the UUID of an existing object, to ask for a Create with the second argument true,
    // which is refused as not supported.
    ZARNUUID given = object;
    EXPECT_EQ(rw->Create(8192, true, nullptr, &given), TSK_NOT_SUPPORTED);
    ZARNUUID none;
    EXPECT_EQ(ro->Create(8192, false, nullptr, &none), TSK_READ_ONLY);
    EXPECT_EQ(ro->Delete(object), TSK_READ_ONLY);
    EXPECT_EQ(Pondo_StandInBlockingCalls(), calls);
    KOLMObjHandleStruct* h = nullptr;
    ASSERT_EQ(ro->Open(object, 0, &h), TSK_OK);
    // Taken again because Open is allowed on a read-only back end and may call the library itself.
    calls = Pondo_StandInBlockingCalls();
    // Read-only holds for growth too.
    EXPECT_EQ(ro->Grow(h, 4096), TSK_READ_ONLY);
    EXPECT_EQ(ro->Unmap(h, object, {{0, 4096}}), TSK_READ_ONLY);
    EXPECT_EQ(Pondo_StandInBlockingCalls(), calls);
    AlignedBuf buf(4096, 'r');
    EXPECT_EQ(ro->Write(h, buf.data(), 4096, 0), TSK_READ_ONLY);
    EXPECT_EQ(ro->Read(h, buf.data(), 4096, 0), TSK_OK);
    // Still the 8192 bytes it was created with, so the refused Grow of 4096 had no effect on the
    // file.
    EXPECT_EQ(Stat(ObjectFile(object)).st_size, 8192);
    EXPECT_EQ(ro->Close(&h), TSK_OK);
    EXPECT_EQ(h, nullptr);
    // Close clears the caller's pointer, so closing twice gets a null handle, which is answered
    // with TSK_BAD_PARAM.
    EXPECT_EQ(ro->Close(&h), TSK_BAD_PARAM);
    // The file is still there after the refused Create and the refused Delete.
    EXPECT_EQ(::access(ObjectFile(given).c_str(), F_OK), 0);
  });
}

TEST_F(ObjectBackendTest, OpenReadWriteGrowDeleteThroughTheDescriptor) {
  ZarnBE* be = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  OnFiber([&] {
    ZARNUUID object;
    ASSERT_EQ(be->Create(2 << 20, false, nullptr, &object), TSK_OK);
    LogCapture log;
    KOLMObjHandleStruct* h = nullptr;
    ASSERT_EQ(be->Open(object, 0, &h), TSK_OK);
    EXPECT_EQ(h->size, 2u << 20);
    EXPECT_GE(h->ioFd, 0);
    EXPECT_NE(h->backendDesc, 0u);
    EXPECT_EQ(h->owner, be);
    const std::string text = KOLMUUIDToString(object);
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: " + text + ": Opening dev zarn://" + text + "\n"));
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: " + text + ": Opened fd="));

    AlignedBuf out(8192, 'w');
    ASSERT_EQ(be->Write(h, out.data(), 8192, 4096), TSK_OK);
    // Filled with zeros first, so the check for 'w' passes only if the read delivered all 8192
    // bytes.
    AlignedBuf in(8192, 0);
    ASSERT_EQ(be->Read(h, in.data(), 8192, 4096), TSK_OK);
    EXPECT_TRUE(in.AllAre('w'));

    // Grow takes the number of bytes to add, not the new size: 2 MB plus 1 MB gives 3 MB. The
    // handle, GetSize and the file must then agree.
    ASSERT_EQ(be->Grow(h, 1 << 20), TSK_OK);
    EXPECT_EQ(h->size, 3u << 20);
    uint64_t size = 0;
    ASSERT_EQ(be->GetSize(h, &size), TSK_OK);
    EXPECT_EQ(size, 3u << 20);
    EXPECT_EQ(Stat(ObjectFile(object)).st_size, 3 << 20);
    // A size that overflows is refused before the library sees it.
    EXPECT_EQ(be->Grow(h, UINT64_MAX), TSK_BAD_PARAM);
    EXPECT_EQ(h->size, 3u << 20);

    // Starts as true so that the false expected below can only have been written by the call.
    bool canGrow = true;
    uint64_t growBytes = 0;
    std::string policy;
    ASSERT_EQ(be->GetObjGrowProp(h, nullptr, &canGrow, &growBytes, &policy), TSK_OK);
    EXPECT_FALSE(canGrow);
    EXPECT_EQ(policy, "((\"hostFailuresToTolerate\" 0))");
    // The default policy has no stripe width, so the growth unit is a single component of the
    // default maximum size.
    EXPECT_EQ(growBytes, kZarnDefaultMaxComponentSize);

    ASSERT_EQ(be->Close(&h), TSK_OK);
    // Close logs the handle's statistics, and the 1 agrees with the single Read made above.
    EXPECT_TRUE(LogCapture::Contains("OBJSTORE: " + text + ": READ: 1 / "));
    ASSERT_EQ(be->Delete(object), TSK_OK);
    EXPECT_NE(::access(ObjectFile(object).c_str(), F_OK), 0);
    // Delete takes the policy side file away together with the object.
    EXPECT_NE(::access((ObjectFile(object) + ".policy").c_str(), F_OK), 0);
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: " + text + ": deleting object zarn://" + text));
    // Gone: the library's errno comes through.
    EXPECT_EQ(be->Delete(object), KOLMWrapErrno(ENOENT));
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: Failed to unlink 'zarn://" + text + "': "));
  });
}

TEST_F(ObjectBackendTest, OpenOfAMissingObjectTriesThreeTimes) {
  ZarnBE* be = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  OnFiber([&] {
    LogCapture log;
    ZARNUUID missing;
    KOLMUUIDGen(&missing);
    // A non-null junk value, so the null check below proves that a failed Open clears the caller's
    // pointer.
    KOLMObjHandleStruct* h = reinterpret_cast<KOLMObjHandleStruct*>(0x1);
    const auto start = KOLMGetTimeSteady();
    EXPECT_EQ(be->Open(missing, 0, &h), KOLMWrapErrno(ENOENT));
    // The tries are spaced out in time, so the whole call has to last at least 0.19 seconds. There
    // is no upper bound, since a busy machine may take longer.
    EXPECT_GE(KOLMGetTimeElapsedSec(start), 0.19f);
    EXPECT_EQ(h, nullptr);
    const std::string prefix = "ZARNBE: " + KOLMUUIDToString(missing) + ": Failed to open attempt left ";
    std::vector<std::string> tries;
    for (const std::string& l : LogCapture::Lines()) {
      if (l.rfind(prefix, 0) == 0) {
        // The one character after the prefix is the number of attempts left. Three tries therefore
        // give "2", "1", "0", in the order they were logged.
        tries.push_back(l.substr(prefix.size(), 1));
      }
    }
    EXPECT_EQ(tries, (std::vector<std::string>{"2", "1", "0"}));
  });
}

// Every blocking library call, unmap included, runs on a thread other than
// the fiber's, which keeps running its manager.
TEST_F(ObjectBackendTest, BlockingCallsRunOnHelperThreads) {
  ZarnBE* be = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  OnFiber([&] {
    const int fiberThread = static_cast<int>(gettid());
    ZARNUUID object;
    ASSERT_EQ(be->Create(1 << 20, false, nullptr, &object), TSK_OK);
    EXPECT_NE(Pondo_StandInLastCallThread(), fiberThread);
    // Zero would also differ from the fiber's thread, so this rules out a record that was not
    // filled in.
    EXPECT_NE(Pondo_StandInLastCallThread(), 0);
    KOLMObjHandleStruct* h = nullptr;
    ASSERT_EQ(be->Open(object, 0, &h), TSK_OK);
    EXPECT_NE(Pondo_StandInLastCallThread(), fiberThread);
    ASSERT_EQ(be->Grow(h, 4096), TSK_OK);
    EXPECT_NE(Pondo_StandInLastCallThread(), fiberThread);
    ASSERT_EQ(be->Unmap(h, object, {{0, 4096}}), TSK_OK);
    EXPECT_NE(Pondo_StandInLastCallThread(), fiberThread);
    std::string policy;
    ASSERT_EQ(be->QueryPolicy(object, &policy), TSK_OK);
    EXPECT_NE(Pondo_StandInLastCallThread(), fiberThread);
    ASSERT_EQ(be->Close(&h), TSK_OK);
    ASSERT_EQ(be->Delete(object), TSK_OK);
    EXPECT_NE(Pondo_StandInLastCallThread(), fiberThread);
  });
}

TEST_F(ObjectBackendTest, LibraryErrorsMapToStatuses) {
  struct Case {
    PondoError error;
    TSK_ReturnStatus status;
  };
  // Class and errno are judged together: PONDO_ERR_POSIX with ENOENT gives the wrapped ENOENT, but
  // with errno 0 there is nothing to wrap and the result is TSK_IO_ERROR. A failure without an
  // errno thus still reads as a failure.
  const Case cases[] = {
      {PONDO_ERR_OK, TSK_OK},
      {PondoMakeError(PONDO_ERR_NOSPACE, ENOSPC), 0x2bad001c},
      {PondoMakeError(PONDO_ERR_POSIX, ENOENT), KOLMWrapErrno(ENOENT)},
      {PondoMakeError(PONDO_ERR_POSIX, EIO), KOLMWrapErrno(EIO)},
      // Unknown classes are I/O errors, not bad parameters of the caller.
      {PondoMakeError(PONDO_ERR_INVALID), TSK_IO_ERROR},
      {PondoMakeError(PONDO_ERR_NOT_READY), TSK_IO_ERROR},
      {PondoMakeError(PONDO_ERR_NOSPACE, 0), TSK_IO_ERROR},
      {PondoMakeError(PONDO_ERR_POSIX, 0), TSK_IO_ERROR},
      {0x77, TSK_IO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(KOLMObjStoreBackend::ZarnMapError(c.error), c.status);
  }
}

TEST_F(ObjectBackendTest, UnmapPunchesHolesOrReportsTheStoreCannot) {
  ZarnBE* be = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  OnFiber([&] {
    ZARNUUID object;
    ASSERT_EQ(be->Create(1 << 20, false, nullptr, &object), TSK_OK);
    KOLMObjHandleStruct* h = nullptr;
    ASSERT_EQ(be->Open(object, 0, &h), TSK_OK);
    AlignedBuf out(1 << 20, 'x');
    // The whole object is filled with 'x' first, so that a punched range can be told from data by
    // reading back as zero.
    ASSERT_EQ(be->Write(h, out.data(), 1 << 20, 0), TSK_OK);
    ASSERT_EQ(be->Unmap(h, object, {{0, 65536}, {524288, 65536}}), TSK_OK);
    AlignedBuf in(1 << 20, 0);
    ASSERT_EQ(be->Read(h, in.data(), 1 << 20, 0), TSK_OK);
    // Looks at the first byte of each 4096-byte block, 256 in all. The extents cover bytes 0 to
    // 65535 and 524288 to 589823, which makes 16 zero blocks each; the rest must still hold 'x'.
    for (size_t i = 0; i < (1u << 20); i += 4096) {
      const bool hole = i < 65536 || (i >= 524288 && i < 524288 + 65536);
      ASSERT_EQ(in.data()[i], hole ? 0 : 'x') << i;
    }
    // Unmapping frees ranges inside the object but does not shorten it.
    EXPECT_EQ(Stat(ObjectFile(object)).st_size, 1 << 20);

    LogCapture log;
    Pondo_StandInSetUnmapSupported(false);
    // The failure line for offset 8192 shows that the second extent is attempted although the
    // first one cannot succeed either.
    EXPECT_EQ(be->Unmap(h, object, {{0, 4096}, {8192, 4096}}), KOLMWrapErrno(ENOSYS));
    EXPECT_TRUE(LogCapture::Contains(": Unmap failed for extent off=8192 len=4096\n"));
    EXPECT_TRUE(LogCapture::Contains(": Unmap failed for object: "));
    // Put back so that the next failure can only come from the unknown UUID and not from the
    // switch.
    Pondo_StandInSetUnmapSupported(true);
    ZARNUUID gone;
    KOLMUUIDGen(&gone);
    // The handle is open and valid, yet the call fails, so Unmap depends on the UUID it is given
    // and not on the handle alone. The result is the plain TSK_FAILURE, not a wrapped errno.
    EXPECT_EQ(be->Unmap(h, gone, {{0, 4096}}), TSK_FAILURE);
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });
}

TEST_F(ObjectBackendTest, QueryInfoSizesObjectsByPolicy) {
  ZarnBE* be = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  struct Case {
    const char* policy;
    TSK_ReturnStatus status;
    uint64_t bytes;
  };
  const uint64_t comp = kZarnDefaultMaxComponentSize;
  // The size is the component size times the stripe width times a factor: 1 in general, but with a
  // capacity preference 3 for one tolerated failure and 4 for two. One failure, "capacity" and
  // stripe width 2 thus give 3 * 2 = 6 components. Case does not matter in the preference. The
  // last row pairs the factor 4 with the largest 32-bit width, which must be refused and not wrap
  // to a small size.
  const Case cases[] = {
      {"((\"hostFailuresToTolerate\" 0))", TSK_OK, comp},
      // An attribute the policy table does not know is dropped.
      {"((\"stripeWidth\" 4) (\"maxComponentSize\" 1048576))", TSK_OK, comp * 4},
      {"((\"hostFailuresToTolerate\" 1) (\"replicaPreference\" \"capacity\") "
       "(\"stripeWidth\" 2))",
       TSK_OK, comp * 6},
      {"((\"hostFailuresToTolerate\" 2) (\"replicaPreference\" \"Capacity\") "
       "(\"proportionalCapacity\" (0 100)))",
       TSK_OK, comp * 4},
      // The preference is read by its first 8 characters.
      {"((\"hostFailuresToTolerate\" 1) (\"replicaPreference\" "
       "\"RAID-5/6 (Erasure Coding) - Capacity\"))",
       TSK_OK, comp},
      {"((\"hostFailuresToTolerate\" 1) (\"replicaPreference\" \"RAID-1 (Mirroring) - "
       "Performance\"))",
       TSK_OK, comp},
      {"()", TSK_OK, comp},
      {"not a policy", TSK_BAD_PARAM, 0},
      // The text form objects made before hold still reads.
      {"((\"hostFailuresToTolerate\" i0))", TSK_OK, comp},
      {"((\"stripeWidth\" \"two\"))", TSK_BAD_PARAM, 0},
      {"((\"hostFailuresToTolerate\" 2) (\"replicaPreference\" \"Capacity\") "
       "(\"stripeWidth\" 4294967295))",
       TSK_BAD_PARAM, 0},
  };
  OnFiber([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.policy);
      uint64_t bytes = 0;
      EXPECT_EQ(be->QueryInfo(c.policy, &bytes), c.status);
      // The byte count is compared only on success; the zeros in the failing rows are fillers.
      if (c.status == TSK_OK) {
        EXPECT_EQ(bytes, c.bytes);
      }
    }
  });
}

// The cluster's capacity record and one host in a fake directory (format 13).
void SetCapacity(FakeDirectory* dir, uint64_t totalRaw, uint64_t usedRaw, uint64_t totalLogical,
                 uint64_t usedLogical, uint64_t dedupMetadata) {
  // Fields not set below stay zero.
  LodexClusterCapacity c = {};
  c.totalRawCapacity = totalRaw;
  c.usedRawCapacity = usedRaw;
  c.totalLogicalCapacity = totalLogical;
  c.usedLogicalCapacity = usedLogical;
  c.dedupMetadataSize = dedupMetadata;
  // Drops the records of an earlier call, so a test can call this again to replace the capacity.
  dir->Clear();
  // The host that names the cluster.
  ZARNUUID node;
  // Any UUID other than none will do for the host.
  node.words[0] = 1;
  dir->Add(kZarnDirKindNode, node, node, lodexNodeEntryFields, "LodexNodeEntry", LodexNodeEntry{});
  dir->Add(kZarnDirKindClusterCapacity, dir->cluster, ZARNUUID(), lodexClusterCapacityFields,
           "LodexClusterCapacity", c);
}

// df -B1's available bytes of `dir`, 0 when df fails.
uint64_t DfAvailable(const std::string& dir) {
  FILE* p = popen(("df -B1 --output=avail '" + dir + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return 0;
  char header[128];
  unsigned long long avail = 0;
  // The heading line has to be read first, as the number stands on the second line. The && keeps
  // that order and skips the scan when there was no heading.
  const bool ok = fgets(header, sizeof header, p) != nullptr && fscanf(p, "%llu", &avail) == 1;
  // pclose stands first so that it runs even when the parsing failed; otherwise the stream and the
  // child process would be left behind.
  return pclose(p) == 0 && ok ? avail : 0;
}

TEST_F(ObjectBackendTest, FreeSpaceComesFromTheCapacityAndIsLoggedSparingly) {
  ZarnBE* be = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  OnFiber([&] {
    // The plain-Linux directory: the object directory's file system, what df
    // shows as available just before and just after (other programs write to
    // the same disk: the figure lies between the two, within a block; a
    // window in which it went out and back past both is measured again).
    ZarnDirectory_Install(
        std::make_shared<ZarnLinuxDirectoryReader>(ZarnLinuxDirectoryReader::Options()));
    uint64_t free = 0;
    uint64_t low = 0;
    uint64_t high = 0;
    bool compared = false;
    for (int attempt = 0; attempt < 20 && !compared; attempt++) {
      const uint64_t before = DfAvailable(objects_.path());
      ASSERT_EQ(be->GetFreeSpaceBytes(&free), TSK_OK);
      const uint64_t after = DfAvailable(objects_.path());
      // Zero is how DfAvailable reports failure, so it must not be taken for a bound.
      ASSERT_NE(before, 0u);
      ASSERT_NE(after, 0u);
      // Space may shrink or grow between the two samples, so either of them can be the lower
      // bound.
      low = std::min(before, after);
      high = std::max(before, after);
      // The slack of one 4096-byte block is added on both sides of the comparison, because
      // subtracting it from an unsigned value below 4096 would wrap.
      compared = free + 4096 >= low && free <= high + 4096;
    }
    EXPECT_TRUE(compared) << "free " << free << " outside df's [" << low << ", " << high << "]";

    auto dir = std::make_shared<FakeDirectory>();
    ZarnDirectory_Install(dir);
    // The calls above may already have used up the sparing log line, and the count below expects
    // exactly one from the fake directory.
    KOLMObjStoreBackend::ZarnBEResetCapacityLog();
    const uint64_t g = 1ull << 30;
    SetCapacity(dir.get(), 100 * g, 40 * g, 50 * g, 20 * g, 1 * g);
    LogCapture log;
    ASSERT_EQ(be->GetFreeSpaceBytes(&free), TSK_OK);
    // Free space is raw total less raw used, 100 - 40 = 60 GB. The logical figures, which would
    // give 30 GB, only appear in the log.
    EXPECT_EQ(free, 60 * g);
    SetCapacity(dir.get(), 100 * g, 41 * g, 50 * g, 20 * g, 1 * g);
    ASSERT_EQ(be->GetFreeSpaceBytes(&free), TSK_OK);
    // The new figure is returned at once; only its log line is held back, so the single line
    // counted below still says 60.0 GB.
    EXPECT_EQ(free, 59 * g);
    size_t lines = 0;
    for (const std::string& l : LogCapture::Lines()) {
      lines += l.find("ZARNBE: ZARN capacity: ") != std::string::npos;
    }
    EXPECT_EQ(lines, 1u);
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: ZARN capacity: 60.0 GB -- raw: 40.0 / 100.0 GB -- "
                                     "logical: 20.0 / 50.0 GB -- dedupMeta: 1.0 GB\n"));
    // Nearly full: logged every time; used beyond capacity is no free space.
    SetCapacity(dir.get(), 100 * g, 120 * g, 50 * g, 20 * g, 1 * g);
    ASSERT_EQ(be->GetFreeSpaceBytes(&free), TSK_OK);
    // An unsigned 100 - 120 would wrap to a huge amount of free space, so the result is held at
    // zero.
    EXPECT_EQ(free, 0u);
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: ZARN capacity: 0.0 GB -- raw: 120.0 / 100.0 GB"));

    dir->failAll = TSK_NOT_CONNECTED;
    // A marker value: on failure the caller's variable must be left as it was.
    free = 7;
    EXPECT_EQ(be->GetFreeSpaceBytes(&free), TSK_NOT_CONNECTED);
    EXPECT_EQ(free, 7u);
    EXPECT_TRUE(LogCapture::Contains("ZARNBE: Failed to get ZARN capacity: "));
  });
}

TEST_F(ObjectBackendTest, PublishRootSetsTheFlagsBesideTheObject) {
  ZarnBE* be = static_cast<ZarnBE*>(MakeHostServer(false)->GetBackend());
  OnFiber([&] {
    ZARNUUID object;
    ASSERT_EQ(be->Create(4096, false, nullptr, &object), TSK_OK);
    struct Case {
      bool domainRoot;
      bool publish;
      const char* flags;
      const char* verb;
    };
    // The flags value is a sum, 16 for publish and 32 for domainRoot, so both together give 48 and
    // neither gives 0.
    const Case cases[] = {{true, true, "48", "publishing"},
                          {false, true, "16", "publishing"},
                          {true, false, "32", "unpublishing"},
                          {false, false, "0", "unpublishing"}};
    for (const Case& c : cases) {
      LogCapture log;
      ASSERT_EQ(ZarnBE::PublishRootMCS(object, c.domainRoot, c.publish), TSK_OK);
      // All four rounds use the same object and the whole file is compared, so each call has to
      // replace the earlier flags and not add a line.
      EXPECT_EQ(ReadText(ObjectFile(object) + ".attrs"), std::string("zarn.EAFlags=") + c.flags + "\n");
      EXPECT_TRUE(LogCapture::Contains(std::string("ZARNBE: ") + c.verb + " obj " +
                                       ZarnBE::GetURI(object) + " as KOLM_ROOT (domainRoot=" +
                                       (c.domainRoot ? "1" : "0") + ")\n"));
    }
    ZARNUUID missing;
    KOLMUUIDGen(&missing);
    EXPECT_EQ(ZarnBE::PublishRootMCS(missing, false, true), KOLMWrapErrno(ENOENT));
  });
}

// On the hypervisor host the platform set-up opens the object library on the
// work directory, and its exit closes it.
TEST_F(ObjectBackendTest, PlatformSetUpOpensTheObjectLibraryOnTheHost) {
  // SetUp has already opened the library on objects_. It is closed here so that the directory seen
  // later is the one the platform opened.
  Pondo_Exit();
  KOLMPlatformOptions options;
  options.workDir = dir_.File("objects");
  HostType_SetOSIsTSKForTest(true);
  // Starts as a failure, so the test cannot pass if the platform set-up is not reached.
  TSK_ReturnStatus status = TSK_FAILURE;
  std::string opened;
  RunOnMain([&] {
    KOLMPlatform platform;
    status = platform.Init(options);
    // Read between Init and Exit, because the directory is empty again once the library is closed.
    opened = Pondo_StandInDirectory();
    platform.Exit();
  });
  // Put back before the ASSERT below, which may leave the test early.
  HostType_SetOSIsTSKForTest(false);
  ASSERT_EQ(status, TSK_OK);
  EXPECT_EQ(opened, options.workDir);
  EXPECT_EQ(Pondo_StandInDirectory(), "");
}

// Which back end each configuration gets: layered first, then the host's
// cluster objects, then files.
TEST_F(ObjectBackendTest, SelectionFollowsLayeredThenHostThenFiles) {
  enum Kind { kNone, kFile, kZarn };
  struct Case {
    const char* name;
    bool layered;
    bool onHost;
    bool readOnly;
    TSK_ReturnStatus status;
    Kind kind;
  };
  const Case cases[] = {
      {"plain Linux", false, false, false, TSK_OK, kFile},
      {"plain Linux read-only", false, false, true, TSK_OK, kFile},
      {"hypervisor host", false, true, false, TSK_OK, kZarn},
      {"hypervisor host read-only", false, true, true, TSK_OK, kZarn},
      {"layered on plain Linux", true, false, false, TSK_NOT_SUPPORTED, kNone},
      {"layered on the host", true, true, false, TSK_NOT_SUPPORTED, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMParam param;
    param.dir = dir_.path();
    param.readOnly = c.readOnly;
    param.hasLowerFileSys = c.layered;
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    // The server is built by hand so that the test can call the selection itself and see its
    // status, refusals included.
    KOLMServer server(nullptr, param, uuid);
    KOLMPlatform platform;
    // Switched on only around the selection, the same way as in MakeHostServer.
    HostType_SetOSIsTSKForTest(c.onHost);
    Backend* be = nullptr;
    EXPECT_EQ(KOLMObjStoreInit(&server, &platform, false, nullptr, &be), c.status);
    HostType_SetOSIsTSKForTest(false);
    // A refused configuration must hand back no back end, so there is nothing to exit or delete.
    if (c.kind == kNone) {
      EXPECT_EQ(be, nullptr);
      continue;
    }
    ASSERT_NE(be, nullptr);
    // Both casts are checked in each row, so a back end must be of the expected type and not of
    // the other.
    EXPECT_EQ(dynamic_cast<ZarnBE*>(be) != nullptr, c.kind == kZarn);
    EXPECT_EQ(dynamic_cast<FileBE*>(be) != nullptr, c.kind == kFile);
    EXPECT_EQ(be->readOnly(), c.readOnly);
    EXPECT_EQ(be->server(), &server);
    EXPECT_EQ(be->platform(), &platform);
    // Shows that the chosen back end really works, and that files and cluster objects refuse a
    // Create in read-only mode with the same status.
    OnFiber([&] {
      ZARNUUID none;
      EXPECT_EQ(be->Create(4096, false, nullptr, &none), c.readOnly ? TSK_READ_ONLY : TSK_OK);
    });
    // The caller owns the back end: it is shut down first and then deleted, while the server and
    // platform it points to are still alive.
    be->BackendExit();
    delete be;
  }
}

}  // namespace
