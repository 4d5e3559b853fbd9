// The file back end and its selection: object files named by UUID, sparse
// creation that never takes over an existing file, the file lock against a
// second opener (also in another process), hole punching, stale and deleted
// handles, growth, free space, and what KOLMObjStoreInit builds.
#include "kolm/storage/file_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kolm/runtime/async_io.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/write_fence.h"
#include "tests/storage/backend_fixture.h"

namespace {

using KOLMObjStoreBackend::Backend;
using KOLMObjStoreBackend::FileBE;

// The walk holds a descriptor of its own on the directory, which is counted too, so the result is
// one above what the process had open. Use it only to compare two calls.
unsigned NumOpenFds() {
  unsigned n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    n++;
  }
  return n;
}

// The open flags of descriptor `fd`, from /proc.
long FdFlags(int fd) {
  // The file is a list of "key: value" pairs, so reading word by word finds "flags:" and then its
  // value. The kernel prints that value in octal, hence base 8. The descriptor must be open: the
  // -1 returned otherwise has its bits set, and a mask test on it would look like a set flag.
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string value;
      in >> value;
      return std::stol(value, nullptr, 8);
    }
  }
  return -1;
}

TEST_F(BackendTest, CreateMakesASparseFileNamedByTheUUID) {
  struct Case {
    uint64_t size;
    bool useGivenUUID;
    uint64_t creatingMB;  // rounded up
    uint64_t createdMB;   // rounded down
  };
  // The two log lines round differently. One byte is 1 MB while creating and 0 MB once created; 1
  // GiB plus one byte gives 1025 and then 1024; whole megabytes give the same number twice.
  const Case cases[] = {
      {1, false, 1, 0},
      {1 << 20, true, 1, 1},
      {(1ULL << 30) + 1, false, 1025, 1024},
      {255ULL << 30, true, 255 << 10, 255 << 10},
  };
  FileBE* be = FileBEOf(MakeServer(false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LogCapture log;
    ZARNUUID given;
    KOLMUUIDGen(&given);
    // Create takes the UUID as input and output: it either uses the value it finds or overwrites
    // it. Keeping the generated one in a second variable lets the test tell which of the two
    // happened.
    ZARNUUID uuid = given;
    OnFiber([&] { ASSERT_EQ(be->Create(c.size, c.useGivenUUID, nullptr, &uuid), TSK_OK); });
    EXPECT_EQ(uuid == given, c.useGivenUUID);
    const std::string path = dir_.File(KOLMUUIDToString(uuid));
    EXPECT_EQ(be->UUIDPath(uuid), path);
    struct stat st = Stat(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The length is set without writing data, so the 255 GiB case needs no matching room on the
    // disk. The block count checked next must be zero even at that size.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
    EXPECT_EQ(st.st_blocks, 0);  // nothing allocated
    char line[256];
    snprintf(line, sizeof line, "FILEBE: Creating (%s) -- %lu MB (%lu bytes)\n", path.c_str(),
             c.creatingMB, c.size);
    EXPECT_TRUE(LogCapture::Contains(line)) << line;
    snprintf(line, sizeof line, "FILEBE: Created '%s': %lu MB (%lu bytes)\n", path.c_str(),
             c.createdMB, c.size);
    EXPECT_TRUE(LogCapture::Contains(line)) << line;
  }
}

TEST_F(BackendTest, CreateNeverTakesOverAnExistingFile) {
  FileBE* be = FileBEOf(MakeServer(false));
  ZARNUUID uuid;
  KOLMUUIDGen(&uuid);
  const std::string path = be->UUIDPath(uuid);
  LogCapture log;
  RunOnMain([&] {
    ASSERT_EQ(be->Create(8192, true, nullptr, &uuid), TSK_OK);
    {
      // Opening for both input and output neither creates nor truncates the file. With output
      // alone the file would be cut to nothing, and the check for 8192 bytes below would fail for
      // the wrong reason.
      std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      out << "precious";
    }
    // The second size differs from the first on purpose: had Create reopened and resized the file,
    // its length would now be 4096, and had it emptied the file, the word at its start would be
    // gone.
    EXPECT_EQ(be->Create(4096, true, nullptr, &uuid), TSK_EXISTS);
    EXPECT_TRUE(LogCapture::Contains("FILEBE: Failed to create file '" + path + "'"));
    EXPECT_EQ(Stat(path).st_size, 8192);
    std::ifstream in(path, std::ios::binary);
    std::string word(8, '\0');
    in.read(word.data(), 8);
    EXPECT_EQ(word, "precious");

    // A size the file system cannot hold: the half-made file is removed, so
    // the UUID can be used again.
    ZARNUUID other;
    KOLMUUIDGen(&other);
    TSK_ReturnStatus st = be->Create(1ULL << 62, true, nullptr, &other);
    // Only failure is required, not one status, because the errno for an impossible length depends
    // on the file system under the test directory.
    EXPECT_NE(st, TSK_OK);
    EXPECT_TRUE(LogCapture::Contains("FILEBE: Failed to truncate file"));
    EXPECT_FALSE(std::filesystem::exists(be->UUIDPath(other)));
    EXPECT_EQ(be->Create(4096, true, nullptr, &other), TSK_OK);
  });
}

TEST_F(BackendTest, OpenFillsTheHandleAndCloseFreesIt) {
  FileBE* be = FileBEOf(MakeServer(false));
  LogCapture log;
  RunOnMain([&] {
    ZARNUUID uuid;
    ASSERT_EQ(be->Create(12288, false, nullptr, &uuid), TSK_OK);
    KOLMObjHandleStruct* h = nullptr;
    ASSERT_EQ(be->Open(uuid, 0, &h), TSK_OK);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->object, uuid);
    EXPECT_EQ(h->size, 12288u);
    EXPECT_GE(h->ioFd, 0);
    // For this back end the generic descriptor field and the I/O descriptor hold the same number,
    // so code that uses either one reaches the same file.
    EXPECT_EQ(h->backendDesc, static_cast<uint64_t>(h->ioFd));
    EXPECT_NE(h->lockToken, nullptr);
    EXPECT_EQ(h->owner, be);
    EXPECT_EQ(be->GetHandleState(h), TSK_OK);
    EXPECT_TRUE(LogCapture::Contains("FILEBE: Opened '" + be->UUIDPath(uuid) +
                                     "' fd=" + std::to_string(h->ioFd) + "\n"));
    uint64_t size = 0;
    EXPECT_EQ(be->GetSize(h, &size), TSK_OK);
    EXPECT_EQ(size, 12288u);
    // Close takes the address of the caller's pointer and clears it. A second Close through the
    // same variable therefore sees null and is refused as a bad parameter instead of reaching a
    // freed handle.
    EXPECT_EQ(be->Close(&h), TSK_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(be->Close(&h), TSK_BAD_PARAM);

    ZARNUUID missing;
    KOLMUUIDGen(&missing);
    // The pointer starts as a non-null marker that is never followed, so the null check below
    // proves that a failed Open writes its output rather than leaving it as it was.
    KOLMObjHandleStruct* none = reinterpret_cast<KOLMObjHandleStruct*>(0x1);
    EXPECT_EQ(be->Open(missing, 0, &none), TSK_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
  });
}

TEST_F(BackendTest, AnOpenObjectCannotBeOpenedAgain) {
  FileBE* be = FileBEOf(MakeServer(false));
  LogCapture log;
  RunOnMain([&] {
    KOLMObjHandleStruct* first = CreateAndOpen(be, 4096);
    ASSERT_NE(first, nullptr);
    // Counted while the first handle is open, so the only thing that could raise the number
    // afterwards is a descriptor that the refused Open forgot to close.
    const unsigned fds = NumOpenFds();
    KOLMObjHandleStruct* second = nullptr;
    EXPECT_EQ(be->Open(first->object, 0, &second), TSK_LOCKED);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(NumOpenFds(), fds);  // no descriptor left behind
    EXPECT_TRUE(LogCapture::Contains("FILEBE: file '" + be->UUIDPath(first->object) +
                                     "' already locked ("));
    // Copied before Close, which frees the handle and clears the pointer, so the UUID could not be
    // read from it afterwards.
    const ZARNUUID uuid = first->object;
    ASSERT_EQ(be->Close(&first), TSK_OK);
    EXPECT_EQ(be->Open(uuid, 0, &second), TSK_OK);
    EXPECT_EQ(be->Close(&second), TSK_OK);
  });
}

// The runtime starts only after the fork, so the child is a plain
// single-threaded process with a back end of its own on the same directory.
// Syncs of one handle that overlap share the data syncs; once one has failed, every later one
// reports it.
TEST_F(BackendTest, SyncsOfAHandleAreSharedAndAFailureStays) {
  FileBE* be = FileBEOf(MakeServer(false));
  KOLMObjHandleStruct* h = nullptr;
  RunOnMain([&] {
    ZARNUUID uuid;
    ASSERT_EQ(be->Create(12288, false, nullptr, &uuid), TSK_OK);
    ASSERT_EQ(be->Open(uuid, 0, &h), TSK_OK);
  });
  // A failed ASSERT inside the lambda leaves only the lambda, not the test, so the handle has to
  // be checked again here before the fibers use it.
  ASSERT_NE(h, nullptr);
  constexpr unsigned kCallers = 8;
  // The counter is not tied to the handle, so the test works with the difference from this
  // starting value.
  const uint64_t before = KOLMAsyncIO_DataSyncCount();
  std::atomic<unsigned> ok{0};
  std::vector<KOLMFiber*> fibers;
  for (unsigned i = 0; i < kCallers; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1,
        [&] {
          if (be->Sync(h) == TSK_OK) {
            ok++;
          }
        },
        "sync"));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  // Each caller must get its own success, whether it ran a data sync or shared one. How far the
  // fibers overlap depends on timing, so the number of data syncs is only bounded: one if a single
  // sync served all eight, eight if none was shared. The handle counts both: syncs holds the
  // calls, here 8, and syncsRun the data syncs that really ran.
  EXPECT_EQ(ok.load(), kCallers);
  const uint64_t ran = KOLMAsyncIO_DataSyncCount() - before;
  EXPECT_GE(ran, 1u);
  EXPECT_LE(ran, uint64_t{kCallers});
  EXPECT_EQ(h->syncsRun, ran);
  EXPECT_EQ(h->syncs.load(), uint64_t{kCallers});

  // A pipe cannot be synced (EINVAL): the handle keeps the failure, also once its descriptor is
  // the file's again.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int fd = h->ioFd;
  h->ioFd = pipeFds[0];
  OnFiber([&] { EXPECT_EQ(be->Sync(h), KOLMWrapErrno(EINVAL)); });
  // From here the descriptor could be synced again, so the EINVAL expected next can only come from
  // the failure stored in the handle. The file's descriptor must also be back before Close, which
  // would otherwise be given the pipe's.
  h->ioFd = fd;
  OnFiber([&] { EXPECT_EQ(be->Sync(h), KOLMWrapErrno(EINVAL)); });
  close(pipeFds[0]);
  close(pipeFds[1]);
  RunOnMain([&] { EXPECT_EQ(be->Close(&h), TSK_OK); });
}

class FileBEProcessTest : public BackendTest {
 protected:
  // Left empty to hold back the fixture's own set-up, which the test calls itself after forking. A
  // fork copies only the calling thread, so a lock held by any other thread at that moment would
  // stay locked in the child for good.
  void SetUp() override {}
};

TEST_F(FileBEProcessTest, ASecondProcessCannotOpenAnOpenObject) {
  // Generated before the fork so that parent and child name the same object without having to send
  // the UUID through a pipe.
  ZARNUUID uuid;
  KOLMUUIDGen(&uuid);
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Each side closes the pipe ends it does not use. If the child kept its copy of the parent's
  // write end, its read would never see the end of input, the loop would not finish and the parent
  // would hang in waitpid.
  if (pid == 0) {
    // One Open per byte from the parent, each answered with its status,
    // until the parent closes its end.
    close(toChild[1]);
    close(toParent[0]);
    FileBE be(false);
    // The child leaves through _exit with a different code for each failure. A test assertion
    // would be recorded only in the child's copy of the framework, while the exit code reaches the
    // parent through waitpid.
    if (be.BackendInit(dir_.path(), false) != TSK_OK) {
      _exit(2);
    }
    char go;
    while (read(toChild[0], &go, 1) == 1) {
      KOLMObjHandleStruct* h = nullptr;
      TSK_ReturnStatus st = be.Open(uuid, 0, &h);
      // An object that opened is closed before the reply is written, so once the parent has read
      // the status the child no longer holds the lock. The status sent is that of Open.
      if (st == TSK_OK && be.Close(&h) != TSK_OK) {
        _exit(3);
      }
      if (write(toParent[1], &st, sizeof st) != sizeof st) {
        _exit(4);
      }
    }
    _exit(0);
  }
  close(toChild[0]);
  close(toParent[1]);
  // One round trip to the child: a byte asks for an Open and the read blocks until its status
  // arrives. The status starts as a failure so that a broken pipe cannot pass for TSK_OK.
  auto childOpen = [&] {
    TSK_ReturnStatus st = TSK_FAILURE;
    EXPECT_EQ(write(toChild[1], "o", 1), 1);
    EXPECT_EQ(read(toParent[0], &st, sizeof st), static_cast<ssize_t>(sizeof st));
    return st;
  };

  BackendTest::SetUp();
  FileBE* be = FileBEOf(MakeServer(false));
  KOLMObjHandleStruct* h = nullptr;
  OnFiber([&] {
    ASSERT_EQ(be->Create(4096, true, nullptr, &uuid), TSK_OK);
    ASSERT_EQ(be->Open(uuid, 0, &h), TSK_OK);
  });
  // The child has never opened this object itself, so the refusal shows that the lock works
  // between processes and not just within one back end's own records.
  EXPECT_EQ(childOpen(), TSK_LOCKED);
  OnFiber([&] { EXPECT_EQ(be->Close(&h), TSK_OK); });
  EXPECT_EQ(childOpen(), TSK_OK);
  // The child's Close released its lock too.
  OnFiber([&] {
    ASSERT_EQ(be->Open(uuid, 0, &h), TSK_OK);
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });

  close(toChild[1]);  // the child's loop ends
  // The wait must come after the close above. In the other order the child would still be waiting
  // for a byte while the parent waited for the child.
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  close(toParent[0]);
}

TEST_F(BackendTest, UnmapPunchesHolesAndKeepsTheSize) {
  FileBE* be = FileBEOf(MakeServer(false));
  RunOnMain([&] {
    KOLMObjHandleStruct* h = CreateAndOpen(be, 1 << 20);
    ASSERT_NE(h, nullptr);
    const std::string path = be->UUIDPath(h->object);
    AlignedBuf data(1 << 20, 'x');
    ASSERT_EQ(be->Write(h, data.data(), data.size(), 0), TSK_OK);
    // A file system may put off allocating blocks until data is flushed. Without this sync the
    // block count taken next could be too low to compare with the one after the punch.
    ASSERT_EQ(fdatasync(h->ioFd), 0);
    const struct stat before = Stat(path);
    // st_blocks counts units of 512 bytes whatever the block size of the file system, so 1 MiB of
    // data is at least 2048 of them.
    EXPECT_GE(before.st_blocks * 512, 1 << 20);

    // An empty list of ranges is accepted and frees nothing.
    EXPECT_EQ(be->Unmap(h, h->object, {}), TSK_OK);
    EXPECT_EQ(Stat(path).st_blocks, before.st_blocks);

    // Each pair is an offset and a length, so this frees 0 to 256 KiB and 512 to 768 KiB. Together
    // that is 512 KiB, or 1024 units of st_blocks, while the file's length stays at 1 MiB.
    ASSERT_EQ(be->Unmap(h, h->object, {{0, 256 << 10}, {512 << 10, 256 << 10}}), TSK_OK);
    const struct stat after = Stat(path);
    EXPECT_EQ(after.st_size, 1 << 20);
    EXPECT_LE(after.st_blocks * 512, before.st_blocks * 512 - (512 << 10));

    // Filled with a third value, so that bytes the Read failed to deliver match neither a hole's
    // zero nor the written 'x'.
    AlignedBuf back(1 << 20, '?');
    ASSERT_EQ(be->Read(h, back.data(), back.size(), 0), TSK_OK);
    // One byte per 4096 is enough because the ranges begin and end on multiples of 4096. Offset 0
    // lies in the first hole, 256 KiB is the first kept byte, and 768 KiB is kept again.
    for (uint64_t off = 0; off < back.size(); off += 4096) {
      const bool hole = off < (256 << 10) || (off >= (512 << 10) && off < (768 << 10));
      ASSERT_EQ(back.data()[off], hole ? '\0' : 'x') << off;
    }
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });
}

TEST_F(BackendTest, ReadOnlyFileBackEndRefusesEveryChange) {
  // Two back ends share the directory, because the read-only one cannot create the object that the
  // test needs.
  FileBE* writable = FileBEOf(MakeServer(false));
  FileBE* be = FileBEOf(MakeServer(true));
  EXPECT_TRUE(be->readOnly());
  RunOnMain([&] {
    ZARNUUID uuid;
    ASSERT_EQ(writable->Create(8192, false, nullptr, &uuid), TSK_OK);
    const std::string path = be->UUIDPath(uuid);
    KOLMObjHandleStruct* h = nullptr;
    ASSERT_EQ(be->Open(uuid, 0, &h), TSK_OK);
    AlignedBuf buf(4096, 'w');
    struct Case {
      const char* name;
      std::function<TSK_ReturnStatus()> run;
    };
    const Case cases[] = {
        {"Write", [&] { return be->Write(h, buf.data(), 4096, 0); }},
        {"Create",
         [&] {
           ZARNUUID fresh;
           return be->Create(4096, false, nullptr, &fresh);
         }},
        {"Delete", [&] { return be->Delete(uuid); }},
        {"Grow", [&] { return be->Grow(h, 4096); }},
        {"Unmap",
         [&] {
           return be->Unmap(h, uuid, {{0, 4096}});
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.run(), TSK_READ_ONLY);
    }
    // The refusals must also have had no effect: the length is unchanged, the directory still
    // holds the one file, so the refused Create left nothing behind, and the content is still
    // zero. The buffer held 'w' before, so the zeros must come from the Read.
    EXPECT_EQ(Stat(path).st_size, 8192);
    EXPECT_EQ(h->size, 8192u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(be->Read(h, buf.data(), 4096, 0), TSK_OK);
    EXPECT_TRUE(buf.AllAre('\0'));
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });
}

TEST_F(BackendTest, SynchronousIORefusesClosedAndDeletedHandles) {
  FileBE* be = FileBEOf(MakeServer(false));
  LogCapture log;
  RunOnMain([&] {
    AlignedBuf buf(4096, 'b');
    KOLMObjHandleStruct* h = CreateAndOpen(be, 8192);
    ASSERT_NE(h, nullptr);
    const ZARNUUID uuid = h->object;
    ASSERT_EQ(be->Write(h, buf.data(), 4096, 0), TSK_OK);

    // A handle whose descriptor this back end does not hold open.
    KOLMObjHandleStruct stale;
    be->InitObjHandle(uuid, &stale);
    // A number far above the real descriptor, which is not expected to be open in this process.
    // The UUID is valid, so only the descriptor can cause the refusal.
    stale.ioFd = h->ioFd + 1000;
    EXPECT_EQ(be->Read(&stale, buf.data(), 4096, 0), TSK_INVALID_HANDLE);
    EXPECT_EQ(be->Write(&stale, buf.data(), 4096, 0), TSK_INVALID_HANDLE);

    const std::string path = be->UUIDPath(uuid);
    EXPECT_EQ(be->Delete(uuid), TSK_OK);
    EXPECT_TRUE(LogCapture::Contains("FILEBE: Delete: unlinking '" + path + "'\n"));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(be->Read(h, buf.data(), 4096, 0), TSK_INVALIDATED);
    EXPECT_EQ(be->Write(h, buf.data(), 4096, 0), TSK_INVALIDATED);
    // The same handle gave TSK_INVALID_HANDLE before the Delete, so a deleted object is reported
    // ahead of a bad descriptor.
    EXPECT_EQ(be->Read(&stale, buf.data(), 4096, 0), TSK_INVALIDATED);
    // Batches do not look at the handle's state: they still reach the file.
    AlignedBuf back(4096, 0);
    // Unlinking removes only the name. The open descriptor keeps the file's data alive until
    // Close, which is why the batch can still read back the 'b' bytes.
    KOLMFiberAIO batch(1, IOV_MAX);
    be->AIODescAddExtent(&batch, h, 0, 4096, false, Plain(back.data(), 0, 4096));
    EXPECT_EQ(be->AIODescSubmit(&batch, -1), TSK_OK);
    EXPECT_TRUE(back.AllAre('b'));
    EXPECT_EQ(be->Close(&h), TSK_OK);

    EXPECT_EQ(be->Delete(uuid), TSK_NOT_FOUND);
    EXPECT_TRUE(LogCapture::Contains("FILEBE: Failed to unlink file '" + path + "'"));
    // A new object under a deleted UUID stays refused for this back end.
    ZARNUUID again = uuid;
    ASSERT_EQ(be->Create(4096, true, nullptr, &again), TSK_OK);
    ASSERT_EQ(be->Open(again, 0, &h), TSK_OK);
    // Create and Open both succeed, since the path is free again; the refusal comes only at the
    // I/O. The back end remembers the deletion by UUID, not by handle.
    EXPECT_EQ(be->Read(h, buf.data(), 4096, 0), TSK_INVALIDATED);
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });
}

TEST_F(BackendTest, GrowExtendsTheFileAndRefusesOverflow) {
  FileBE* be = FileBEOf(MakeServer(false));
  LogCapture log;
  RunOnMain([&] {
    KOLMObjHandleStruct* h = CreateAndOpen(be, 4096);
    ASSERT_NE(h, nullptr);
    const std::string path = be->UUIDPath(h->object);
    // Grow takes the number of bytes to add, not the new size: 4096 on top of 4096 gives 8192, in
    // the handle as well as in the file.
    ASSERT_EQ(be->Grow(h, 4096), TSK_OK);
    EXPECT_EQ(h->size, 8192u);
    EXPECT_EQ(Stat(path).st_size, 8192);

    // The sum would wrap: UINT64_MAX + 8192 is 8191 in 64 bits, less than the current size, and
    // using it as the new length would cut the file. The handle and the file must both keep 8192.
    EXPECT_EQ(be->Grow(h, UINT64_MAX), TSK_BAD_PARAM);
    EXPECT_TRUE(LogCapture::Contains("FILEBE: Failed to grow file " + KOLMUUIDToString(h->object) +
                                     ": overflow in new size = 18446744073709551615 + 8192\n"));
    EXPECT_EQ(h->size, 8192u);
    EXPECT_EQ(Stat(path).st_size, 8192);
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });
}

TEST_F(BackendTest, GrowPropertiesFollowTheRawChunkGrowSize) {
  struct Case {
    uint64_t size;
    bool canGrow;
    uint64_t growBytes;
  };
  constexpr uint64_t G = 255ULL << 30;
  // Below the raw chunk size an object can grow, in steps of a quarter of it (63.75 GiB), even
  // when it is a single byte short. At the chunk size it can no longer grow, and the step reported
  // is the whole chunk.
  const Case cases[] = {
      {100ULL << 30, true, G / 4},
      {G - 1, true, G / 4},
      {G, false, G},
  };
  KOLMServer* server = MakeServer(false);
  // The table is written for this chunk size, so a changed default should stop the test here and
  // not show up as wrong grow steps.
  ASSERT_EQ(server->param_.oneChunkNumBytes, G);
  FileBE* be = FileBEOf(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    KOLMObjHandleStruct h;
    be->InitObjHandle(ZARNUUID{}, &h);
    h.size = c.size;
    // Starts as the opposite of the expected answer, so a call that left the output alone would
    // fail. The policy string is the reverse case: the file back end must not touch it.
    bool canGrow = !c.canGrow;
    uint64_t growBytes = 0;
    std::string policy = "untouched";
    EXPECT_EQ(be->GetObjGrowProp(&h, server, &canGrow, &growBytes, &policy), TSK_OK);
    EXPECT_EQ(canGrow, c.canGrow);
    EXPECT_EQ(growBytes, c.growBytes);
    EXPECT_EQ(policy, "untouched");
  }
}

TEST_F(BackendTest, FreeSpaceCountsWhatAnUnprivilegedWriterCanUse) {
  FileBE* be = FileBEOf(MakeServer(false));
  uint64_t bytes = 0;
  ASSERT_EQ(be->GetFreeSpaceBytes(&bytes), TSK_OK);
  struct statfs st;
  ASSERT_EQ(statfs(dir_.path().c_str(), &st), 0);
  const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_bsize;
  const uint64_t free = static_cast<uint64_t>(st.f_bfree) * st.f_bsize;
  // Other writers may change the free space a little between the calls.
  EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(avail), 64.0 * (1 << 20));
  // The stricter check runs only when the reserve is large enough to stand out. With a reserve of
  // 5 GiB, a result based on f_bavail lies far below the limit, while one based on f_bfree would
  // exceed it by about 512 MiB.
  if (free - avail > (1ULL << 30)) {
    // The superuser's reserve is not counted.
    EXPECT_LT(bytes, free - (512ULL << 20));
  }

  LogCapture log;
  // rmdir works only on an empty directory, so this test must not create any object before this
  // point.
  ASSERT_EQ(rmdir(dir_.path().c_str()), 0);
  EXPECT_EQ(be->GetFreeSpaceBytes(&bytes), TSK_NOT_FOUND);
  EXPECT_TRUE(LogCapture::Contains("FILEBE: Failed to do statfs '" + dir_.path() + "'"));
}

TEST_F(BackendTest, BackendExitReportsHandlesLeftOpen) {
  FileBE* be = FileBEOf(MakeServer(false));
  LogCapture log;
  RunOnMain([&] {
    KOLMObjHandleStruct* h = CreateAndOpen(be, 4096);
    ASSERT_NE(h, nullptr);
    // Exit reports the open handle but does not close it: its descriptor is still there for the
    // message check, and Close still succeeds afterwards.
    be->BackendExit();
    EXPECT_TRUE(LogCapture::Contains("FILEBE: ERROR: object handle fd=" + std::to_string(h->ioFd) +
                                     " still open at shutdown\n"));
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });
}

TEST_F(BackendTest, SelectionBuildsTheFileBackEndOnTheWorkDirectory) {
  // A failed selection can end in two ways. With a missing directory the caller still receives a
  // back end, not initialised, which it has to delete; with the layered choice it receives null.
  enum Want { kFile, kFileUninitialised, kNone };
  struct Case {
    const char* name;
    bool layered;
    bool missingDir;
    bool useODirect;
    bool readOnly;
    TSK_ReturnStatus status;
    Want want;
    const char* logged;
  };
  const Case cases[] = {
      {"plain", false, false, false, false, TSK_OK, kFile, nullptr},
      {"unbuffered", false, false, true, false, TSK_OK, kFile, "FILEBE: Opening "},
      {"read-only", false, false, false, true, TSK_OK, kFile, nullptr},
      {"missing directory", false, true, false, false, TSK_BAD_PARAM, kFileUninitialised,
       "does not exist or isn't a directory."},
      {"layered", true, false, false, false, TSK_NOT_SUPPORTED, kNone,
       "the layered back end is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    KOLMParam param;
    param.dir = c.missingDir ? dir_.File("missing") : dir_.path();
    param.readOnly = c.readOnly;
    param.hasLowerFileSys = c.layered;
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    KOLMServer server(nullptr, param, uuid);
    KOLMPlatform platform;
    platform.useODirect = c.useODirect;
    Backend* be = reinterpret_cast<Backend*>(0x1);
    EXPECT_EQ(KOLMObjStoreInit(&server, &platform, false, nullptr, &be), c.status);
    // For a working back end the logged text appears only when an object is opened, so those rows
    // are checked further down, after Open.
    if (c.logged != nullptr && c.want != kFile) {
      EXPECT_TRUE(LogCapture::Contains(c.logged)) << c.logged;
    }
    if (c.want == kNone) {
      EXPECT_EQ(be, nullptr);
      continue;
    }
    ASSERT_NE(be, nullptr);
    FileBE* fileBE = dynamic_cast<FileBE*>(be);
    ASSERT_NE(fileBE, nullptr);
    EXPECT_EQ(fileBE->directory(), param.dir);
    EXPECT_EQ(fileBE->directIO(), c.useODirect);
    EXPECT_EQ(fileBE->readOnly(), c.readOnly);
    EXPECT_FALSE(fileBE->creationFlag());
    // Attached to its server and platform only once initialised.
    const bool attached = c.want == kFile;
    EXPECT_EQ(fileBE->server(), attached ? &server : nullptr);
    EXPECT_EQ(fileBE->platform(), attached ? &platform : nullptr);
    if (attached) {
      OnFiber([&] {
        ZARNUUID object;
        KOLMObjHandleStruct* h = nullptr;
        // Created through a separate writable back end on the same directory, because the one
        // under test may be read-only.
        ASSERT_EQ(FileBEOf(MakeServer(false))->Create(8192, false, nullptr, &object), TSK_OK);
        ASSERT_EQ(be->Open(object, 0, &h), TSK_OK);
        EXPECT_EQ((FdFlags(h->ioFd) & O_DIRECT) != 0, c.useODirect);
        // The I/O queue takes this for the descriptor's flags without asking the kernel.
        EXPECT_EQ(h->ioFdKind,
                  c.useODirect ? KOLMAsyncIOOp::kDirectFile : KOLMAsyncIOOp::kPageCacheFile);
        if (c.logged != nullptr) {
          EXPECT_TRUE(LogCapture::Contains("FILEBE: Opening " + fileBE->UUIDPath(object) +
                                           " using O_DIRECT\n"));
        }
        // Length, offsets and buffer are aligned because the same calls also run on a descriptor
        // opened with O_DIRECT, which can reject unaligned I/O.
        AlignedBuf buf(4096, 'u');
        EXPECT_EQ(be->Write(h, buf.data(), 4096, 4096), c.readOnly ? TSK_READ_ONLY : TSK_OK);
        EXPECT_EQ(be->Read(h, buf.data(), 4096, 0), TSK_OK);
        EXPECT_EQ(be->Close(&h), TSK_OK);
      });
    }
    // The server would end and destroy it at exit.
    be->BackendExit();
    delete be;
  }
}

}  // namespace

namespace {

// A raised fence refuses every write of the back ends made before it, for
// good, and fail-stops their server; reads go on. Back ends made after the
// fence is lowered write again.
TEST_F(BackendTest, AFencedBackEndRefusesEveryWriteForGood) {
  KOLMServer* before = MakeServer(false);
  FileBE* be = FileBEOf(before);
  LogCapture log;
  RunOnMain([&] {
    AlignedBuf buf(4096, 'f');
    KOLMObjHandleStruct* h = CreateAndOpen(be, 8192);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(be->Write(h, buf.data(), 4096, 0), TSK_OK);
    // Between raising and lowering the fence only EXPECT checks are used. A failing ASSERT would
    // leave the lambda with the fence still up, and it is not tied to this test's server.
    KOLMWriteFence::Raise();
    EXPECT_EQ(be->Write(h, buf.data(), 4096, 0), TSK_NOT_CONNECTED);
    EXPECT_TRUE(LogCapture::Contains("batch with writes refused: the store is fenced"));
    EXPECT_FALSE(before->IsHealthy());
    KOLMWriteFence::Lower();
    EXPECT_NE(be->Write(h, buf.data(), 4096, 4096), TSK_OK);  // the server stopped too
    EXPECT_EQ(be->Read(h, buf.data(), 4096, 0), TSK_IO_ERROR);
    EXPECT_EQ(be->Close(&h), TSK_OK);
  });
  // This server must be made after Lower, since a back end that has lived through a raised fence
  // stays refused.
  FileBE* after = FileBEOf(MakeServer(false));
  RunOnMain([&] {
    AlignedBuf buf(4096, 'g');
    KOLMObjHandleStruct* h = CreateAndOpen(after, 8192);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(after->Write(h, buf.data(), 4096, 0), TSK_OK);
    EXPECT_EQ(after->Close(&h), TSK_OK);
  });
}

}  // namespace
