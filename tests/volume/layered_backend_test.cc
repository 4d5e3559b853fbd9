// The layered back end over the fixture's server as its lower file system:
// a table of cases, each on a back end of its own over a fresh object file in
// the root of the lower server's default volume.

#include "kolm/volume/layered_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/uuid.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

using KOLMObjStoreBackend::LayeredBE;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kObjectBytes = 8 * kMiB;
constexpr uint16_t kNoTag = 0xffff;

// Memory from std::aligned_alloc has to go back through free; the default deleter of unique_ptr
// would call delete on it.
struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, AlignedFree>;

// The request should be a multiple of the 4096 alignment, as the 4096, 8192 and 16384 used below
// are. The fill byte gives reads a known starting content, so a compare that matches afterwards
// shows that the read really filled the buffer.
Buffer Aligned(size_t bytes, char fill) {
  Buffer b(static_cast<char*>(std::aligned_alloc(4096, bytes)));
  memset(b.get(), fill, bytes);
  return b;
}

// Holds one back end at a time in be_. A test calls Start(), works on the one object file, which
// LowerFile() finds by name_, and calls End() before the next Start().
class LayeredBackendTest : public VolRegistryTest {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be looked
    // for here before server() is used.
    if (HasFatalFailure()) {
      return;
    }
    NewVolume("lowerDefault");
    // The back end names its object file by the lower server's UUID, so this text is the name that
    // the lookups and the expected log messages use.
    name_ = KOLMUUIDText(server()->GetUUID()).text;
  }
  // BackendExit comes before the object is destroyed. A second call finds be_ null and does
  // nothing, so it may follow End().
  void CloseHandles() override {
    if (be_ != nullptr) {
      be_->BackendExit();
      be_.reset();
    }
  }

  // A back end over the fixture's server, initialised.
  TSK_ReturnStatus Start(bool readOnly) {
    // Assigning be_ destroys an earlier back end without its BackendExit, hence End() first. After
    // a failed BackendInit be_ is still set, so that path needs End() too.
    be_ = std::make_unique<LayeredBE>(readOnly, server(), nullptr);
    return Fiber([&] { return be_->BackendInit(server()); });
  }
  void End() {
    OnFiber([&] { CloseHandles(); });
  }
  // The object file's id and size as the lower volume has them; TSK_NOT_FOUND
  // without one.
  TSK_ReturnStatus LowerFile(uint64_t* objId, uint64_t* size) {
    // Goes through the back end's own volume, so it works only between a successful Start() and
    // End(). When the lookup fails, *size is left as the caller had it.
    return Fiber([&] {
      uint32_t qid = 0;
      TSK_ReturnStatus s =
          be_->volume().Lookup(2, name_.c_str(), ZARNUUID(), false, kNoTag, objId, &qid);
      if (s != TSK_OK) {
        return s;
      }
      P9ObjectAttr attr{};
      KOLMObjType type;
      uint64_t inode = 0;
      s = be_->volume().GetAttr(*objId, &attr, &type, &inode);
      *size = attr.size;
      return s;
    });
  }
  // Another writer of the lower file system sets the file's size.
  TSK_ReturnStatus SetLowerSize(uint64_t objId, uint64_t size) {
    // Writes past the open object handle, whose own size field therefore does not follow the
    // change.
    return Fiber([&] {
      P9ObjectAttr attr{};
      attr.size = size;
      return be_->volume().SetAttr(objId, attr, 8, false);
    });
  }

  std::unique_ptr<LayeredBE> be_;
  std::string name_;
};

// The loop at the end gives each marked case a created and opened object, then closes and deletes
// it. The cases share one file name, so a file left behind would make the next case's Create fail.
TEST_F(LayeredBackendTest, Cases) {
  struct Case {
    const char* name;
    bool marked;
    bool readOnly;
    // Null only for the unmarked case, which leaves the loop before run is called. A failed ASSERT
    // inside a lambda returns from that lambda alone, so the loop still closes the handle and
    // deletes the file.
    std::function<void(KOLMObjHandleStruct* h)> run;
  };
  const std::vector<Case> cases = {
      {"lower without the mark", false, false, nullptr},
      {"create names the file by the lower UUID", true, false,
       [this](KOLMObjHandleStruct* h) {
         uint64_t id = 0;
         uint64_t size = 0;
         ASSERT_EQ(this->LowerFile(&id, &size), TSK_OK);
         EXPECT_EQ(size, kObjectBytes);
         EXPECT_EQ(id, this->be_->createdObjId());
         // The handle refers to the lower file by its object id, and no file descriptor goes with
         // it.
         EXPECT_EQ(h->backendDesc, id);
         EXPECT_EQ(h->ioFd, -1);
         EXPECT_EQ(h->size, kObjectBytes);
       }},
      {"second create returns the lower's status", true, false,
       [this](KOLMObjHandleStruct*) {
         ZARNUUID again;
         const TSK_ReturnStatus st =
             this->Fiber([&] { return this->be_->Create(kObjectBytes, false, nullptr, &again); });
         uint64_t id = 0;
         uint64_t inode = 0;
         // Asks the lower volume directly for the same name and compares the two results, so no
         // particular error code is fixed here. Had the refused Create removed the existing file,
         // this call would succeed and the statuses would differ.
         const TSK_ReturnStatus direct = this->Fiber([&] {
           return this->be_->volume().CreateFile(2, this->name_.c_str(), 0, 0, 0755, ZARNUUID(),
                                                 false, kNoTag, &id, &inode);
         });
         EXPECT_NE(st, TSK_OK);
         EXPECT_EQ(st, direct);
         // The object id is filled in even though Create failed.
         EXPECT_EQ(again, this->server()->GetUUID());
         uint64_t size = 0;
         ASSERT_EQ(this->LowerFile(&id, &size), TSK_OK);
         EXPECT_EQ(size, kObjectBytes);
       }},
      {"unaligned read refused before the lower is asked", true, false,
       [this](KOLMObjHandleStruct* h) {
         Buffer b = Aligned(8192, 0);
         // With the file gone, any read that reaches the lower fails otherwise.
         ASSERT_EQ(this->Fiber([&] { return this->be_->Delete(ZARNUUID()); }), TSK_OK);
         // One rule is broken at a time: the length (100), then the offset (100), then the buffer
         // address (16 bytes past a 4096 boundary). The buffer has 8192 bytes so that the shifted
         // read, which would end at 4112, still lies inside it.
         EXPECT_EQ(this->Fiber([&] { return this->be_->Read(h, b.get(), 100, 0); }), TSK_BAD_PARAM);
         EXPECT_EQ(this->Fiber([&] { return this->be_->Read(h, b.get(), 4096, 100); }),
                   TSK_BAD_PARAM);
         EXPECT_EQ(this->Fiber([&] { return this->be_->Read(h, b.get() + 16, 4096, 0); }),
                   TSK_BAD_PARAM);
         // The refused reads are not counted. The aligned read after them gets past the check and
         // fails because the file is gone.
         EXPECT_EQ(h->readCalls.load(), 0u);
         EXPECT_NE(this->Fiber([&] { return this->be_->Read(h, b.get(), 4096, 0); }), TSK_OK);
       }},
      {"unmap changes nothing", true, false,
       [this](KOLMObjHandleStruct* h) {
         Buffer w = Aligned(16384, 'u');
         ASSERT_EQ(this->Fiber([&] { return this->be_->Write(h, w.get(), 16384, 4096); }), TSK_OK);
         // The second extent spans the whole object and overlaps the first, so an Unmap that
         // discarded data would lose the 'u' bytes written above.
         const std::vector<KOLMExtent> extents = {{4096, 8192}, {0, kObjectBytes}};
         EXPECT_EQ(this->Fiber([&] { return this->be_->Unmap(h, h->object, extents); }), TSK_OK);
         Buffer r = Aligned(16384, 0);
         ASSERT_EQ(this->Fiber([&] { return this->be_->Read(h, r.get(), 16384, 4096); }), TSK_OK);
         EXPECT_EQ(memcmp(r.get(), w.get(), 16384), 0);
         uint64_t id = 0;
         uint64_t size = 0;
         ASSERT_EQ(this->LowerFile(&id, &size), TSK_OK);
         EXPECT_EQ(size, kObjectBytes);
       }},
      {"grow after another writer resized", true, false,
       [this](KOLMObjHandleStruct* h) {
         uint64_t id = 0;
         uint64_t size = 0;
         ASSERT_EQ(this->LowerFile(&id, &size), TSK_OK);
         // Grow adds to the size the lower file has now, not to the handle's: the file goes from
         // 12 to 16 MiB, while the handle, which still had 8, goes to 12.
         ASSERT_EQ(this->SetLowerSize(id, 12 * kMiB), TSK_OK);
         ASSERT_EQ(this->Fiber([&] { return this->be_->Grow(h, 4 * kMiB); }), TSK_OK);
         ASSERT_EQ(this->LowerFile(&id, &size), TSK_OK);
         EXPECT_EQ(size, 16 * kMiB);
         EXPECT_EQ(h->size, 12 * kMiB);
         LogCapture log;
         // Adding the largest 64-bit value to 16 MiB would wrap round to 16 MiB - 1, a smaller
         // size, so it has to be refused.
         EXPECT_EQ(this->Fiber([&] { return this->be_->Grow(h, ~uint64_t{0}); }), TSK_BAD_PARAM);
         EXPECT_TRUE(LogCapture::Contains("LAYEREDBE: Failed to grow layered backend " +
                                          this->name_ + ": overflow in new size = "));
       }},
      {"truncated lower file reads as an error", true, false,
       [this](KOLMObjHandleStruct* h) {
         Buffer w = Aligned(8192, 'd');
         ASSERT_EQ(this->Fiber([&] { return this->be_->Write(h, w.get(), 8192, 0); }), TSK_OK);
         uint64_t id = 0;
         uint64_t size = 0;
         ASSERT_EQ(this->LowerFile(&id, &size), TSK_OK);
         // Half of the written 8192 bytes remain. A read of 8192 at 0 can get only 4096, and one
         // at 4096 gets nothing; both must be errors, not zeros passed off as data. The first 4096
         // bytes stay readable.
         ASSERT_EQ(this->SetLowerSize(id, 4096), TSK_OK);
         LogCapture log;
         Buffer r = Aligned(8192, 0);
         EXPECT_EQ(this->Fiber([&] { return this->be_->Read(h, r.get(), 8192, 0); }), TSK_IO_ERROR);
         EXPECT_EQ(this->Fiber([&] { return this->be_->Read(h, r.get(), 4096, 4096); }),
                   TSK_IO_ERROR);
         EXPECT_TRUE(LogCapture::Contains("LAYEREDBE: Short read of " + this->name_));
         ASSERT_EQ(this->Fiber([&] { return this->be_->Read(h, r.get(), 4096, 0); }), TSK_OK);
         EXPECT_EQ(memcmp(r.get(), w.get(), 4096), 0);
       }},
      {"read-only refuses only Write", true, true,
       [this](KOLMObjHandleStruct* h) {
         Buffer b = Aligned(4096, 'r');
         EXPECT_EQ(this->Fiber([&] { return this->be_->Write(h, b.get(), 4096, 0); }),
                   TSK_READ_ONLY);
         EXPECT_EQ(this->Fiber([&] { return this->be_->Read(h, b.get(), 4096, 0); }), TSK_OK);
         // The buffer held 'r' before the read, so a zero shows both that the read filled it and
         // that the refused write never reached the file.
         EXPECT_EQ(b.get()[0], 0);
         EXPECT_EQ(this->Fiber([&] { return this->be_->Grow(h, kMiB); }), TSK_OK);
         EXPECT_EQ(this->Fiber([&] {
           return this->be_->Unmap(h, h->object, {{0, 4096}});
         }),
                   TSK_OK);
         EXPECT_EQ(this->Fiber([&] { return this->be_->Sync(h); }), TSK_OK);
       }},
      {"batched extents go through the lower, synced", true, false,
       [this](KOLMObjHandleStruct* h) {
         Buffer a = Aligned(8192, 'a');
         Buffer b = Aligned(4096, 'b');
         EXPECT_EQ(this->Fiber([&] {
           KOLMFiberAIO batch(2, 8);
           KOLMFileIOInfo io;
           io.buffer = a.get();
           this->be_->AIODescAddExtent(&batch, h, 0, 8192, true, io);
           io.buffer = b.get();
           // The two extents are far apart (0 to 8191 and 65536 to 69631) and count as two
           // submissions, but SetDataSync adds one sync for the whole batch.
           this->be_->AIODescAddExtent(&batch, h, 65536, 4096, true, io);
           batch.SetDataSync(true);
           return this->be_->AIODescSubmit(&batch, -1);
         }),
                   TSK_OK);
         EXPECT_EQ(h->submissions.load(), 2u);
         EXPECT_EQ(h->syncs.load(), 1u);
         // Nothing written since: no second sync of the lower.
         EXPECT_EQ(this->Fiber([&] { return this->be_->SyncAlways(h); }), TSK_OK);
         EXPECT_EQ(h->syncs.load(), 1u);
         Buffer r = Aligned(8192, 0);
         Buffer s = Aligned(4096, 0);
         EXPECT_EQ(this->Fiber([&] {
           KOLMFiberAIO batch(2, 8);
           KOLMFileIOInfo io;
           io.buffer = r.get();
           this->be_->AIODescAddExtent(&batch, h, 0, 8192, false, io);
           io.buffer = s.get();
           this->be_->AIODescAddExtent(&batch, h, 65536, 4096, false, io);
           return this->be_->AIODescSubmit(&batch, -1);
         }),
                   TSK_OK);
         EXPECT_EQ(memcmp(r.get(), a.get(), 8192), 0);
         EXPECT_EQ(memcmp(s.get(), b.get(), 4096), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Start(), because BackendInit checks the mark, and set in every round, because the
    // server outlives the cases.
    server()->param_.isLowerFileSys = c.marked;
    {
      // The inner block ends this capture before the case runs, since some cases make their own.
      LogCapture log;
      const TSK_ReturnStatus init = Start(c.readOnly);
      if (!c.marked) {
        EXPECT_EQ(init, TSK_BAD_PARAM);
        EXPECT_TRUE(LogCapture::Contains(
            "LAYEREDBE: error: Layered backend not on a file system marked as lowerFileSys " +
            name_));
        // A refused init must not leave the lower volume open.
        EXPECT_FALSE(be_->volume().IsOpen());
        End();
        continue;
      }
      ASSERT_EQ(init, TSK_OK);
    }
    ZARNUUID object;
    ASSERT_EQ(Fiber([&] { return be_->Create(kObjectBytes, false, nullptr, &object); }), TSK_OK);
    EXPECT_EQ(object, server()->GetUUID());
    KOLMObjHandleStruct* h = nullptr;
    ASSERT_EQ(Fiber([&] { return be_->Open(object, 0, &h); }), TSK_OK);
    c.run(h);
    // Close also sets the caller's pointer to null.
    EXPECT_EQ(be_->Close(&h), TSK_OK);
    EXPECT_EQ(h, nullptr);
    uint64_t id = 0;
    uint64_t size = 0;
    // The unaligned-read case has already deleted the file, so Delete is called only when the
    // lookup still finds it.
    if (LowerFile(&id, &size) == TSK_OK) {
      EXPECT_EQ(Fiber([&] { return be_->Delete(ZARNUUID()); }), TSK_OK);
    }
    EXPECT_EQ(LowerFile(&id, &size), TSK_NOT_FOUND);
    End();
  }
  KOLMObjHandleStruct* none = nullptr;
  // Closing a null handle succeeds even on a back end that was never initialised.
  LayeredBE idle(false, server(), nullptr);
  EXPECT_EQ(idle.Close(&none), TSK_OK);
}

// Create makes the file first and sets its size second, so a refused size has to take the new file
// away again; otherwise the name would stay taken and a later Create would fail.
TEST_F(LayeredBackendTest, FailedCreateLeavesNoFile) {
  server()->param_.isLowerFileSys = true;
  ASSERT_EQ(Start(false), TSK_OK);
  ZARNUUID object;
  LogCapture log;
  // No file can be that long: the size is refused after the file was made.
  const TSK_ReturnStatus st =
      Fiber([&] { return be_->Create(~uint64_t{0}, false, nullptr, &object); });
  EXPECT_NE(st, TSK_OK);
  EXPECT_EQ(object, server()->GetUUID());
  EXPECT_TRUE(LogCapture::Contains("LAYEREDBE: Failed to SetAttr '" + name_ + "'"));
  uint64_t id = 0;
  uint64_t size = 0;
  EXPECT_EQ(LowerFile(&id, &size), TSK_NOT_FOUND);
  // The name is free again.
  EXPECT_EQ(Fiber([&] { return be_->Create(kObjectBytes, false, nullptr, &object); }), TSK_OK);
  ASSERT_EQ(LowerFile(&id, &size), TSK_OK);
  EXPECT_EQ(size, kObjectBytes);
  EXPECT_EQ(Fiber([&] { return be_->Delete(object); }), TSK_OK);
  End();
}

}  // namespace
