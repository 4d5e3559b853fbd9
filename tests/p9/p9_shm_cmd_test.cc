// Tests of the shared-memory command path: commands written into slots of a
// fake machine's common region, run through HandleShmCmd and compared with
// the frame path; hostile slot indices, extents and ring words; the slot
// identity of tagged commands; the VM-handle entry and Exit's wait.

#include "kolm/p9/p9_shm_cmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "tests/p9/p9_shm_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace p9shmtest {
namespace {

// Directory bit of a 9P qid's type byte. A plain file's type is 0, as the create below checks.
constexpr uint8_t kQidDir = 0x80;
constexpr uint64_t kAllAttrs = 0x3FFF;

// Helpers that each fill one slot, run it and return its errno, 0 on success. Arguments go in at
// fixed byte offsets from the slot's start: the command's own fields begin at 19, after the
// header, and the reply lies behind the request's last field. An optional out pointer receives the
// reply even when the command failed, so callers look at the errno first.
class P9ShmCmdTest : public P9ShmTest {
 protected:
  // TGETATTR of `fid` in slot `index`: the errno and the reply.
  uint32_t Getattr(uint32_t index, uint32_t fid, P9CmdRGetAttr* reply = nullptr) {
    // The fid takes 4 bytes at 19 and the mask 8 bytes at 23, so the reply record begins at 23 + 8
    // = 31.
    NewCmd(index, TGETATTR);
    Put32(index, 19, fid);
    Put64(index, 23, kAllAttrs);
    const uint32_t err = RunAndCheck(index);
    if (reply != nullptr) {
      *reply = GetRecord<P9CmdRGetAttr>(index, 31);
    }
    return err;
  }
  // The names lie in fixed fields of P9_NAME_SIZE (256) bytes from 29 on. The reply's place does
  // not move with the number of names: 29 + 16 * 256 = 4125. More than 16 names would therefore
  // run into the reply. With no names the walk clones `fid` as `newfid`.
  uint32_t WalkX(uint32_t index, uint32_t fid, uint32_t newfid,
                 const std::vector<std::string>& names, P9CmdRWalkX* reply = nullptr) {
    NewCmd(index, TWALKX);
    Put32(index, 19, fid);
    Put32(index, 23, newfid);
    Put16(index, 27, static_cast<uint16_t>(names.size()));
    for (size_t i = 0; i < names.size(); i++) {
      PutName(index, 29 + P9_NAME_SIZE * i, names[i]);
    }
    const uint32_t err = RunAndCheck(index);
    if (reply != nullptr) {
      *reply = GetRecord<P9CmdRWalkX>(index, 4125);
    }
    return err;
  }
  // The name's 256 bytes run from 23 to 278, the mode stands at 279, and the 4 bytes at 283 stay
  // as NewCmd left them, which puts the reply's qid at 287.
  uint32_t MkdirSlot(uint32_t index, uint32_t dfid, const std::string& name, uint16_t tag,
                     P9Qid* qid = nullptr) {
    NewCmd(index, TMKDIR, tag);
    Put32(index, 19, dfid);
    PutName(index, 23, name);
    Put32(index, 279, 040755);
    const uint32_t err = RunAndCheck(index);
    if (qid != nullptr) {
      *qid = GetRecord<P9Qid>(index, 287);
    }
    return err;
  }
  uint32_t OneFid(uint32_t index, uint8_t op, uint32_t fid) {
    NewCmd(index, op);
    Put32(index, 19, fid);
    return RunAndCheck(index);
  }
  // Takes counts the server must refuse as well, so `numtags` is written as given while the number
  // of tags stored is bounded.
  uint32_t ClaimTagsSlot(uint32_t index, uint32_t numtags, uint16_t firstTag = 1) {
    NewCmd(index, TCLAIMTAGS);
    Put32(index, 19, numtags);
    // The bound keeps the writes inside three pages: the last tag written is i = 6131, which ends
    // at 23 + 12262 + 2 = 12287. Without it a count of 0xFFFFFFFF would run off the machine's
    // memory.
    for (uint32_t i = 0; i < numtags && 23 + 2 * i + 2 <= 3 * 4096; i++) {
      Put16(index, 23 + 2 * i, static_cast<uint16_t>(firstTag + i));
    }
    // An errno the server must overwrite.
    Put32(index, P9_SHM_ERRNO_AT, 0xEEEE);
    return RunAndCheck(index);
  }
  // Whether the guest pages around the common region still hold what
  // MarkOutside wrote.
  void MarkOutside() {
    // The two pages get different patterns, so that a copy from one to the other would show too. A
    // test that calls this must not use data page 0 before OutsideUntouched has looked at it.
    std::memset(vm_ + (kCommonFirst - 1) * 4096, 0xA5, 4096);  // the ring region's last page
    std::memset(Data(0), 0x5A, 4096);
  }
  bool OutsideUntouched() {
    // The completion ring lies in the first ring page only.
    static_assert(kCompletionOffset + KOLMShmRingBytes(kCompCapacity) <= 4096);
    for (size_t i = 0; i < 4096; i++) {
      if (vm_[(kCommonFirst - 1) * 4096 + i] != 0xA5 || Data(0)[i] != 0x5A) {
        return false;
      }
    }
    return true;
  }
};

TEST_F(P9ShmCmdTest, GetattrOfTheRootIsADirectoryAndIsCounted) {
  // Both counters are compared as differences, so commands served earlier on this connection do
  // not matter.
  const uint64_t rcvd = c1_->stats.numRcvd;
  const uint64_t count = c1_->stats.ops[TGETATTR].count;
  P9CmdRGetAttr reply{};
  ASSERT_EQ(Getattr(0, kRootFid, &reply), 0u);
  EXPECT_EQ(Val(reply.qid.type), kQidDir);
  EXPECT_NE(Val(reply.valid), 0u);
  EXPECT_EQ(Val(reply.attr.mode) & 0170000, 040000u);
  EXPECT_EQ(c1_->stats.numRcvd, rcvd + 1);
  EXPECT_EQ(c1_->stats.ops[TGETATTR].count, count + 1);
}

TEST_F(P9ShmCmdTest, WalkOpenAndClunkAFid) {
  ASSERT_EQ(Mkdir(c1_, kRootFid, "d"), 0u);
  P9CmdRWalkX walk{};
  ASSERT_EQ(WalkX(1, kRootFid, 5, {"d"}, &walk), 0u);
  ASSERT_EQ(Val(walk.nwqid), 1);
  EXPECT_EQ(Val(walk.wqids[0].type), kQidDir);

  // TLOPEN's reply begins at 27 with the qid, 13 bytes on the wire (type 1, version 4, path 8), so
  // the iounit stands at 27 + 13 = 40. Its starting value is not 0, or a reply that never wrote it
  // would pass.
  NewCmd(2, TLOPEN);
  Put32(2, 19, 5);
  Put32(2, 27 + 13, 0xFFFF);  // iounit, which the reply sets to 0
  ASSERT_EQ(RunAndCheck(2), 0u);
  const P9Qid opened = GetRecord<P9Qid>(2, 27);
  EXPECT_EQ(Val(opened.path), Val(walk.wqids[0].path));
  EXPECT_EQ(Val(opened.type), kQidDir);
  EXPECT_EQ(Get32(2, 40), 0u);

  // The clunk gives up fid 5, so opening it and clunking it again both find no such fid.
  EXPECT_EQ(OneFid(3, TCLUNK, 5), 0u);
  EXPECT_EQ(OneFid(3, TLOPEN, 5), static_cast<uint32_t>(EBADF));
  EXPECT_EQ(OneFid(3, TCLUNK, 5), static_cast<uint32_t>(EBADF));
}

// Each change is made through a slot and then looked at through frames on the same connection, so
// both paths must work on the same fids and the same store. The frame walks each take a fid number
// of their own, because a walk that succeeds leaves its new fid bound.
TEST_F(P9ShmCmdTest, NamespaceChangesAgreeWithTheFramePath) {
  P9Qid qid{};
  ASSERT_EQ(MkdirSlot(0, kRootFid, "a", 31, &qid), 0u);
  EXPECT_EQ(Val(qid.type), kQidDir);
  ASSERT_EQ(Walk(c1_, kRootFid, 20, {"a"}).err, 0u);
  EXPECT_EQ(Walk(c1_, kRootFid, 23, {"a"}).qids.at(0).path, Val(qid.path));
  EXPECT_EQ(MkdirSlot(0, kRootFid, "a", 32), static_cast<uint32_t>(EEXIST));

  // Rename a to b.
  NewCmd(1, TRENAMEAT, 33);
  // The old directory and name come first, then the new pair: 23 + 256 = 279 for the second
  // directory fid, 279 + 4 = 283 for the second name.
  Put32(1, 19, kRootFid);
  PutName(1, 23, "a");
  Put32(1, 279, kRootFid);
  PutName(1, 283, "b");
  ASSERT_EQ(RunAndCheck(1), 0u);
  EXPECT_EQ(Walk(c1_, kRootFid, 21, {"a"}).err, static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(Walk(c1_, kRootFid, 22, {"b"}).err, 0u);

  // A file made through a clone of the root, then sized.
  ASSERT_EQ(WalkX(2, kRootFid, 6, {}), 0u);
  // The create turns fid 6 from a clone of the root into the new file, which is why it does not
  // use kRootFid itself: the later steps still need that as a directory.
  NewCmd(3, TLCREATEX, 34);
  Put32(3, 19, 6);
  PutName(3, 23, "f");
  Put32(3, 279, 0);
  Put32(3, 283, 0100644);
  ASSERT_EQ(RunAndCheck(3), 0u);
  const P9Qid created = GetRecord<P9Qid>(3, 291);
  EXPECT_EQ(Val(created.type), 0u);

  NewCmd(4, TSETATTR);
  // Only the size is marked valid; the rest of the record is zero and must not be applied.
  P9CmdTSetAttr set{};
  set.fid = 6;
  set.valid = KOLM_SETATTR_SIZE;
  set.attr.size = 12345;
  PutRecord(4, set);
  ASSERT_EQ(RunAndCheck(4), 0u);
  // Read back by a frame: the size shows that the slot's change arrived, and the equal qid path
  // that fid 6 is the file the create reported.
  P9CmdDescHolder getattr(TGETATTR, 40);
  getattr->body.tgetattr.fid = 6;
  getattr->body.tgetattr.request_mask = kAllAttrs;
  p9handlertest::Reply framed = Run(c1_, getattr);
  ASSERT_EQ(framed.err, 0u);
  EXPECT_EQ(Val(framed.desc.body.rgetattr.attr.size), 12345u);
  EXPECT_EQ(Val(framed.desc.body.rgetattr.qid.path), Val(created.path));

  // Statfs of the root: as the frame path answers it.
  ASSERT_EQ(OneFid(5, TSTATFS, kRootFid), 0u);
  const P9FSAttr slotFs = GetRecord<P9FSAttr>(5, 23);
  P9CmdDescHolder statfs(TSTATFS, 41);
  statfs->body.tstatfs.fid = kRootFid;
  framed = Run(c1_, statfs);
  ASSERT_EQ(framed.err, 0u);
  const P9FSAttr frameFs = framed.desc.body.rstatfs;
  EXPECT_EQ(Val(slotFs.type), Val(frameFs.type));
  EXPECT_EQ(Val(slotFs.bsize), Val(frameFs.bsize));
  // The counts follow the store's free space, which moves.
  EXPECT_NE(Val(slotFs.blocks), 0u);
  EXPECT_GE(Val(slotFs.blocks), Val(slotFs.bfree));
  EXPECT_EQ(Val(slotFs.fsid), Val(frameFs.fsid));
  EXPECT_EQ(Val(slotFs.namelen), Val(frameFs.namelen));

  // Unlink: the file goes; a directory without AT_REMOVEDIR is the worker's errno.
  NewCmd(6, TUNLINKAT, 35);
  Put32(6, 19, kRootFid);
  PutName(6, 23, "f");
  ASSERT_EQ(RunAndCheck(6), 0u);
  EXPECT_EQ(Walk(c1_, kRootFid, 24, {"f"}).err, static_cast<uint32_t>(ENOENT));
  // Here the parent is at fault: fid 6 was bound to the file by the create above and cannot hold
  // entries. Only failure is asserted, not which errno.
  NewCmd(6, TUNLINKAT, 36);
  Put32(6, 19, 6);  // a file, not a directory
  PutName(6, 23, "x");
  EXPECT_NE(RunAndCheck(6), 0u);
}

TEST_F(P9ShmCmdTest, RefusedCommandsCompleteWithTheirErrno) {
  struct Case {
    const char* what;
    uint8_t op;
    uint32_t fid;
    uint32_t err;
  };
  // The first two are refused by their type alone, so they carry a good fid; the others are known
  // commands on fid 99, which was never bound.
  const Case cases[] = {
      {"an R-type", RSTATFS, kRootFid, EINVAL},
      {"an unknown number", 200, kRootFid, EINVAL},
      {"statfs of an absent fid", TSTATFS, 99, EBADF},
      {"open of an absent fid", TLOPEN, 99, EBADF},
      {"getattr of an absent fid", TGETATTR, 99, EBADF},
      {"clunk of an absent fid", TCLUNK, 99, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The tag 0x1234 is 4660 in decimal, the form in which both log lines print it.
    NewCmd(4, c.op, 0x1234);
    Put32(4, 19, c.fid);
    EXPECT_EQ(RunAndCheck(4), c.err);
    // A command number without a handler logs a line of its own, besides the result line that each
    // refused command gets.
    if (c.err == EINVAL) {
      EXPECT_TRUE(LogCapture::Contains("unhandled cmd:" + std::to_string(c.op) + " tag:4660\n"));
    }
    EXPECT_TRUE(LogCapture::Contains("op = " + std::to_string(c.op) +
                                     " tag = 4660 err = " + std::to_string(c.err) + " \n"));
  }
}

TEST_F(P9ShmCmdTest, NamesMustEndWithinTheirField) {
  // As long as the field itself, so no terminating NUL fits. In TMKDIR it fills bytes 23 to 278,
  // and a reader looking for the end would run on into the mode at 279.
  const std::string full(P9_NAME_SIZE, 'n');
  struct Case {
    uint8_t op;
    size_t nameAt;
  };
  for (const Case& c : {Case{TMKDIR, 23}, Case{TLCREATEX, 23}, Case{TUNLINKAT, 23},
                        Case{TRENAMEAT, 23}, Case{TRENAMEAT, 283}, Case{TWALKX, 29}}) {
    SCOPED_TRACE(c.op);
    NewCmd(0, c.op);
    Put32(0, 19, kRootFid);
    // The other arguments are made good first, so that the unended name is the only reason to
    // refuse. For TRENAMEAT one of the two good names is then overwritten, which tests each field
    // by itself.
    if (c.op == TWALKX) {
      Put32(0, 23, 9);
      Put16(0, 27, 1);
    } else if (c.op == TRENAMEAT) {
      PutName(0, 23, "a");
      Put32(0, 279, kRootFid);
      PutName(0, 283, "b");
    }
    PutBytes(0, c.nameAt, full.data(), full.size());
    EXPECT_EQ(RunAndCheck(0), static_cast<uint32_t>(EINVAL));
  }
  // Only the root is bound: the refused TWALKX did not leave its new fid 9 behind.
  EXPECT_EQ(NumFids(c1_), 1u);
}

TEST_F(P9ShmCmdTest, ClaimTagsWritesItsErrnoAlwaysAndRefusesTooMany) {
  // No working volume to claim in: the registry's failure.
  EXPECT_EQ(ClaimTagsSlot(0, 3), static_cast<uint32_t>(KOLMWrapStatus(TSK_INVALID_HANDLE)));
  server()->SetCurrentVolume(vol_, 0);
  EXPECT_EQ(ClaimTagsSlot(0, 3), 0u);
  EXPECT_EQ(ClaimTagsSlot(0, 0), 0u);
  // 1024 is the largest count accepted. The refusals that follow must come from the count alone,
  // before the tags are read.
  EXPECT_EQ(ClaimTagsSlot(0, 1024), 0u);
  EXPECT_EQ(ClaimTagsSlot(0, 1025), static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(ClaimTagsSlot(0, 0xFFFFFFFF), static_cast<uint32_t>(EINVAL));
  // A count over the limit takes only the fixed part: refused even in the last slot.
  NewCmd(kSlots - 1, TCLAIMTAGS, 1, 1);
  // 2037 tags would end at 23 + 2 * 2037 = 4097, one byte past the last slot's single page. Were
  // the extent worked out from this count before the limit is applied, the command would be
  // dropped without completion instead of ending with EINVAL.
  Put32(kSlots - 1, 19, 2037);
  RunSlot(kSlots - 1);
  EXPECT_EQ(Done(kSlots - 1), 1u);
  EXPECT_EQ(Errno(kSlots - 1), static_cast<uint32_t>(EINVAL));
}

TEST_F(P9ShmCmdTest, SlotCommandsRecordTagsApartFromFrames) {
  // A client UUID has to be set for tagged outcomes to be told apart by client; this one is 0x11
  // in each byte, as the check at the end spells out.
  ASSERT_EQ(SetClient(c1_, 0x11), 0u);
  // The same tag and name: a frame does not find the slot's outcome as its own.
  ASSERT_EQ(MkdirSlot(0, kRootFid, "t", 77), 0u);
  // EEXIST means the mkdir really ran. Had the slot's record been found under the frame's
  // identity, the saved success would have come back as 0.
  EXPECT_EQ(Mkdir(c1_, kRootFid, "t", 77), static_cast<uint32_t>(EEXIST));
  // And the other way round.
  ASSERT_EQ(Mkdir(c1_, kRootFid, "u", 78), 0u);
  EXPECT_EQ(MkdirSlot(0, kRootFid, "u", 78), static_cast<uint32_t>(EEXIST));
  // A slot repeat is a replay under the slot identity, until a slot claim
  // releases the tag: a frame claim does not.
  EXPECT_EQ(MkdirSlot(0, kRootFid, "t", 77), 0u);
  server()->SetCurrentVolume(vol_, 0);
  // The frame's claim succeeds, but under the client's own identity, so the slot's record of tag
  // 77 stays and the next repeat still gets 0 although "t" exists.
  ASSERT_EQ(ClaimTags(c1_, {77}), 0u);
  EXPECT_EQ(MkdirSlot(0, kRootFid, "t", 77), 0u);
  ASSERT_EQ(ClaimTagsSlot(1, 1, 77), 0u);
  EXPECT_EQ(MkdirSlot(0, kRootFid, "t", 77), static_cast<uint32_t>(EEXIST));
  // Off a slot command the identity is the client's own.
  EXPECT_EQ(c1_->GetClientUUID(), [] {
    ZARNUUID u;
    std::memset(&u, 0x11, sizeof u);
    return u;
  }());
}

TEST_F(P9ShmCmdTest, StatisticsCountTheSizeOfReadsAndWrites) {
  // The requested size is counted when the command is taken, whether or not the read succeeds:
  // this one fails and still adds 4096.
  const uint64_t readBytes = c1_->stats.treadxBytes;
  NewCmd(0, TREADX);
  Put32(0, 19, kRootFid);  // a directory: refused
  Put32(0, 31, 4096);
  Put32(0, 39, 1);
  PutPages(0, 43, 0, 1);
  // A marker behind the page list, which begins at 43 and has room for 1024 entries of 8 bytes: 43
  // + 8192 = 8235. A refused read must leave it as it is.
  Put32(0, 8235, 0xC0C0);
  EXPECT_EQ(RunAndCheck(0), static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(Get32(0, 8235), 0xC0C0u);
  EXPECT_EQ(c1_->stats.treadxBytes, readBytes + 4096);
}

// ---- hostile slots and rings ----

enum class Hostile {
  IndexPastRegion,
  IndexWrapping,
  ExtentOverEnd,
  ReadlinkPagesOverEnd,
  ConsumerAheadOfReserve,
  FullRing,
  CountersNearWrap,
  RewritingThread,
};

// The name becomes the suffix of the test's name, so it must be unique and made of letters and
// digits only.
struct HostileCase {
  const char* name;
  Hostile kind;
};

class P9ShmHostileTest : public P9ShmCmdTest, public ::testing::WithParamInterface<HostileCase> {};

// Each case damages one thing, checks what the server did with it, and then falls through to two
// common checks: the marked pages are unchanged, and an ordinary command is served on the same
// connection and ring.
TEST_P(P9ShmHostileTest, NothingOutsideIsTouchedAndTheNextCommandIsServed) {
  MarkOutside();
  const uint32_t before = Completed();
  switch (GetParam().kind) {
    case Hostile::IndexPastRegion:
    case Hostile::IndexWrapping: {
      // 2^20 x 4096 is 0 in 32 bits: slot 0 would be touched.
      NewCmd(0, TCLUNK);
      // Clunking the root makes a wrong hit visible twice: slot 0 would be marked done, and the
      // getattr at the end would find its fid gone.
      Put32(0, 19, kRootFid);
      LogCapture log;
      RunSlot(GetParam().kind == Hostile::IndexPastRegion ? kSlots : 1u << 20);
      EXPECT_EQ(Done(0), 0u);
      EXPECT_EQ(Completed(), before);
      EXPECT_TRUE(LogCapture::Contains("outside the common region"));
      break;
    }
    case Hostile::ExtentOverEnd: {
      // TWALKX has its reply at 4125, but the last slot has only 4096 bytes before the region
      // ends. The command is dropped whole: not run, not marked done and not put on the ring,
      // since even its errno may not be written for a command that does not fit.
      NewCmd(kSlots - 1, TWALKX, 1, 1);
      Put32(kSlots - 1, 19, kRootFid);
      Put32(kSlots - 1, 23, 9);
      RunSlot(kSlots - 1);
      EXPECT_EQ(Done(kSlots - 1), 0u);
      EXPECT_EQ(Completed(), before);
      EXPECT_EQ(NumFids(c1_), 1u);
      break;
    }
    case Hostile::ReadlinkPagesOverEnd: {
      NewCmd(kSlots - 1, TREADLINKX, 1, 1);
      Put32(kSlots - 1, 19, kRootFid);
      Put32(kSlots - 1, 31, 1000);
      RunSlot(kSlots - 1);
      EXPECT_EQ(Done(kSlots - 1), 0u);
      EXPECT_EQ(Completed(), before);
      break;
    }
    case Hostile::ConsumerAheadOfReserve:
    case Hostile::FullRing: {
      // Full means that the producer is exactly kCompCapacity entries ahead of the consumer; the
      // other value claims 100 entries that were never produced. The subtraction may wrap below 0,
      // which is fine because only the difference counts.
      const uint32_t consumed =
          GetParam().kind == Hostile::FullRing ? before - kCompCapacity : before + 100;
      SetCompWord(KOLMShmRingConsumerCommit, consumed);
      NewCmd(3, TSTATFS);
      Put32(3, 19, kRootFid);
      RunSlot(3);
      // The command itself is served and its slot is complete; only the ring entry is left out.
      // Reserve must stay at its old value along with commit, or a reserved entry that nobody
      // fills would block the ring.
      EXPECT_EQ(Done(3), 1u);
      EXPECT_EQ(Errno(3), 0u);
      EXPECT_EQ(Completed(), before);
      EXPECT_EQ(CompWord(KOLMShmRingProducerReserve), before);
      // Brings the consumer back in step, as the good command at the end goes through the same
      // ring.
      ConsumeAll();
      break;
    }
    case Hostile::CountersNearWrap: {
      // Three below the wrap: the six commands leave the commit counter at 0xFFFFFFFE, 0xFFFFFFFF,
      // 0, 1, 2 and 3.
      const uint32_t start = 0xFFFFFFFDu;
      for (size_t at : {KOLMShmRingProducerReserve, KOLMShmRingProducerCommit,
                        KOLMShmRingConsumerHead, KOLMShmRingConsumerCommit}) {
        SetCompWord(at, start);
      }
      // The ring is taken from the mapping again, now with the new counters. The four words must
      // be equal, which is an empty ring.
      ASSERT_EQ(KOLMShmRingCheck(ringMapping_, kRingPages * 4096, &ring_), TSK_OK);
      for (uint32_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Getattr(i, kRootFid), 0u);
        EXPECT_EQ(Completed(), start + i + 1);
        // Counters run freely and are masked only to find an entry, so the capacity must be a
        // power of two. The third command uses the ring's last entry (0xFFFFFFFF masked), the
        // fourth entry 0.
        EXPECT_EQ(CompWord(KOLMShmRingEntries + 4 * ((start + i) & (kCompCapacity - 1))), i);
      }
      break;
    }
    case Hostile::RewritingThread: {
      // The machine rewrites the header, the count and the reply fields of
      // slot 2 while its commands run: each is served from its copy.
      std::atomic<bool> stop{false};
      std::thread machine([&] {
        // A fixed seed repeats the same values in each run; how they interleave with the server
        // still varies.
        std::mt19937 rng(7);
        const uint8_t ops[] = {TCLAIMTAGS, TREADLINKX, TSTATFS, 9, TGETATTR};
        uint8_t* slot = Slot(2);
        while (!stop.load(std::memory_order_relaxed)) {
          std::atomic_ref<uint8_t>(slot[P9_SHM_OP_AT]).store(ops[rng() % 5]);
          // Two counts within the tag limit and two over it, so a server that checked one value
          // and then read the word again could pass the check with 3 and go on with 0xFFFFFFFF.
          // The bytes are stored singly, so mixed values can be seen as well.
          const uint32_t counts[] = {3, 1024, 1025, 0xFFFFFFFF};
          for (size_t at : {size_t{19}, size_t{31}}) {
            const uint32_t v = counts[rng() % 4];
            for (int b = 0; b < 4; b++) {
              std::atomic_ref<uint8_t>(slot[at + b]).store(static_cast<uint8_t>(v >> (8 * b)));
            }
          }
          std::atomic_ref<uint8_t>(slot[P9_SHM_ERRNO_AT]).store(static_cast<uint8_t>(rng()));
        }
      });
      // Whatever the command turned out to be, each run must publish exactly one entry, and it
      // must name slot 2. The errno cannot be foretold and is not checked. An ASSERT in this loop
      // would return with the thread still joinable, which ends the process.
      for (int i = 0; i < 200; i++) {
        const uint32_t was = Completed();
        RunSlot(2);
        EXPECT_EQ(Completed(), was + 1);
        EXPECT_EQ(LastCompleted(), 2u);
        // Emptied after each run, because a full ring gets no entry and the next count would be
        // off.
        ConsumeAll();
      }
      stop = true;
      machine.join();
      EXPECT_EQ(NumFids(c1_), 1u);
      break;
    }
  }
  EXPECT_TRUE(OutsideUntouched());
  // The next good command is served.
  P9CmdRGetAttr reply{};
  ASSERT_EQ(Getattr(1, kRootFid, &reply), 0u);
  EXPECT_EQ(Val(reply.qid.type), kQidDir);
}

// A new Hostile value runs only once it is listed here as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, P9ShmHostileTest,
    ::testing::Values(HostileCase{"IndexPastRegion", Hostile::IndexPastRegion},
                      HostileCase{"IndexWrapping", Hostile::IndexWrapping},
                      HostileCase{"ExtentOverEnd", Hostile::ExtentOverEnd},
                      HostileCase{"ReadlinkPagesOverEnd", Hostile::ReadlinkPagesOverEnd},
                      HostileCase{"ConsumerAheadOfReserve", Hostile::ConsumerAheadOfReserve},
                      HostileCase{"FullRing", Hostile::FullRing},
                      HostileCase{"CountersNearWrap", Hostile::CountersNearWrap},
                      HostileCase{"RewritingThread", Hostile::RewritingThread}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// ---- the VM-handle entry, unserved completion and Exit ----

TEST_F(P9ShmCmdTest, RunForVMHandleServesOnlyKnownHandles) {
  // One command is offered twice: under a handle nobody was given it must stay untouched, so that
  // the second offer can still serve it.
  NewCmd(0, TSTATFS);
  Put32(0, 19, kRootFid);
  bool ran = false;
  OnConnFiber(c1_, [&] { ran = P9Conn::RunShmCmdForVMHandle(vmHandle_ + 1000, ring_, 0); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(Done(0), 0u);
  OnConnFiber(c1_, [&] { ran = P9Conn::RunShmCmdForVMHandle(vmHandle_, ring_, 0); });
  EXPECT_TRUE(ran);
  EXPECT_EQ(Done(0), 1u);
  EXPECT_EQ(Errno(0), 0u);
  EXPECT_EQ(LastCompleted(), 0u);
}

TEST_F(P9ShmCmdTest, CompleteUnservedWritesEIOAndPublishes) {
  NewCmd(5, TSTATFS);
  Put32(5, 19, kRootFid);
  const uint32_t before = Completed();
  // The TSTATFS in the slot would succeed if it were run, so EIO shows that the slot was only
  // completed.
  OnConnFiber(c1_, [&] { P9ShmCompleteUnserved(&context_, ring_, 5, EIO); });
  EXPECT_EQ(Done(5), 1u);
  EXPECT_EQ(Errno(5), static_cast<uint32_t>(EIO));
  EXPECT_EQ(Completed(), before + 1);
  EXPECT_EQ(LastCompleted(), 5u);
  // A slot outside the region is left alone.
  OnConnFiber(c1_, [&] { P9ShmCompleteUnserved(&context_, ring_, kSlots, EIO); });
  EXPECT_EQ(Completed(), before + 1);
}

TEST_F(P9ShmCmdTest, ARunningCommandKeepsTheSlotsItWasTakenFrom) {
  KOLMBaton entered;
  KOLMBaton release;
  // The hook stops the command midway: it reports that it got there, then waits until the test
  // lets it go on. It refers to this test's batons, so it must be cleared before they go out of
  // scope.
  c1_->SetShmTestHook([&](P9ShmCmd*) {
    entered.Post();
    release.Wait();
  });
  NewCmd(0, TGETATTR);
  Put32(0, 19, kRootFid);
  Put64(0, 23, 0x3fff);
  KOLMFiber* command = KOLMFiber_CreateOn(
      c1_->managerIdx, [&] { EXPECT_TRUE(P9Conn::RunShmCmdForVMHandle(vmHandle_, ring_, 0)); },
      "p9-test-shm");
  // Without this wait the unmapping could come first, and the command would find no slots at all.
  entered.Wait();
  // The machine unmaps its slots while the command runs: the command still
  // writes its reply there (the mapping goes after it), a new one finds none.
  const uint64_t commonPage = kCommonFirst;
  ASSERT_EQ(
      context_.UnmapSharedMem(&commonPage, 1, kSlots * 4096, KOLM_SHM_FLAG_COMMON, commonMapping_),
      TSK_OK);
  // The running command keeps its own hold on the old mapping, yet a new hold is refused at once.
  EXPECT_FALSE(context_.HoldCommon());
  release.Post();
  command->Join();
  c1_->SetShmTestHook(nullptr);
  EXPECT_EQ(Done(0), 1u);
  EXPECT_EQ(Errno(0), 0u);
  EXPECT_EQ(Completed(), 1u);
  const auto attr = GetRecord<P9CmdRGetAttr>(0, 31);
  EXPECT_EQ(attr.qid.type, 0x80);
}

TEST_F(P9ShmCmdTest, ExitWaitsForARunningSlotCommand) {
  KOLMBaton entered;
  KOLMBaton release;
  // Atomic because the exiting fiber sets it while the test's thread reads it.
  std::atomic<bool> exited{false};
  bool exitedBeforeRelease = true;
  c1_->SetShmTestHook([&](P9ShmCmd*) {
    entered.Post();
    release.Wait();
  });
  NewCmd(0, TSTATFS);
  Put32(0, 19, kRootFid);
  KOLMFiber* command = KOLMFiber_CreateOn(
      c1_->managerIdx, [&] { EXPECT_TRUE(P9Conn::RunShmCmdForVMHandle(vmHandle_, ring_, 0)); },
      "p9-test-shm");
  entered.Wait();
  // Exit runs on the same manager as the held command, so the command's wait must give the manager
  // up for Exit to get as far as dropping the handle.
  KOLMFiber* exiting = KOLMFiber_CreateOn(
      c1_->managerIdx,
      [&] {
        c1_->Exit();
        exited = true;
      },
      "p9-test-exit");
  // Exit has dropped the handle: nothing new reaches the connection.
  while (P9Conn::WithConnForVMHandle(vmHandle_, [](P9Conn*) {})) {
    std::this_thread::yield();
  }
  // Read while the command is still held in the hook and Exit has already begun: false here means
  // that Exit is waiting for the command.
  exitedBeforeRelease = exited.load();
  release.Post();
  command->Join();
  exiting->Join();
  EXPECT_FALSE(exitedBeforeRelease);
  EXPECT_TRUE(exited.load());
  EXPECT_EQ(Done(0), 1u);
  c1_->SetShmTestHook(nullptr);
}

}  // namespace
}  // namespace p9shmtest
