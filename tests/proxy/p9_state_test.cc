// The proxy connection's fid shadow (descriptors built from request/reply
// pairs, the vetting of requests before they are sent, the printed and
// dumped forms) and its server-tag space (allocation, freeing, claims, the
// map of outstanding requests).
#include "kolm/proxy/p9_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/platform/log.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using FramePtr = std::unique_ptr<KOLM9PFrame>;
using Fill = std::function<void(P9CmdDesc*)>;

// A frame holding the wire form of one message; `decode` also gives it its
// decoded form, as the request path leaves the frames it forwards.
FramePtr Msg(uint8_t type, uint16_t tag, const Fill& fill, bool decode = false) {
  // Some bodies, such as twalk, tsymlink and treadx, are reached through a pointer in the
  // descriptor, and the fill functions write through it without allocating. The holder must
  // therefore live until Serialize has copied the message into the frame.
  P9CmdDescHolder h(type, tag);
  if (fill) fill(h.get());
  auto f = std::make_unique<KOLM9PFrame>();
  f->Alloc(16384);
  // A failed Serialize is reported but does not stop the helper, so the caller still gets a frame
  // and the test goes on to its own checks.
  EXPECT_EQ(f->Serialize(h.get()), TSK_OK) << P9Cmd_TypeName(type);
  if (decode) {
    EXPECT_EQ(f->Deserialize(), TSK_OK);
  }
  return f;
}

// The two volume words are chosen so that their bytes in little-endian memory run 00, 01, 02 up to
// 0f, which makes a swapped byte show up in the dumped text. The snapshot number is ten times the
// object number, so the two cannot be mixed up unseen: Gid(2) is dumped as
// 00010203-0405-0607-0809-0a0b0c0d0e0f~20:2.
KOLMGlobalId Gid(uint64_t n) {
  KOLMGlobalId g;
  g.volumeId.words[0] = 0x0706050403020100ull;
  g.volumeId.words[1] = 0x0f0e0d0c0b0a0908ull;
  g.snapId = n * 10;
  g.objId = n;
  return g;
}

// No length is checked here: the string and its terminating zero must fit the destination field of
// the descriptor.
void SetStr(char* dst, const char* s) { strcpy(dst, s); }

// Requests.
FramePtr TAttach(uint32_t fid, const char* aname, const char* uname = "root",
                 uint32_t n_uname = 0) {
  // The request tag is fixed at 1, yet the shadow is expected to record P9_NOTAG for an attached
  // fid, so a 1 showing up in a descriptor's tag would mean it was taken from this frame. The
  // lambda copies the pointers and not the strings, which is enough because Msg runs it before
  // returning.
  return Msg(TATTACH, 1, [=](P9CmdDesc* d) {
    d->body.tattach.fid = fid;
    d->body.tattach.afid = KOLM9PUtil::kNoFid;
    SetStr(d->body.tattach.uname, uname);
    SetStr(d->body.tattach.aname, aname);
    d->body.tattach.n_uname = n_uname;
  });
}
// TWALK and TWALKX share the twalk body, so one builder serves both. One name is walked, which
// matches the single qid that RWalkX reports.
FramePtr TWalk(uint8_t type, uint16_t tag, uint32_t fid, uint32_t newfid) {
  return Msg(type, tag, [=](P9CmdDesc* d) {
    d->body.twalk->fid = fid;
    d->body.twalk->newfid = newfid;
    d->body.twalk->nwname = 1;
    SetStr(d->body.twalk->wnames[0], "dir");
  });
}
// The fixed tag 3 is what the vetting test expects to read as "w/ tag 0x3" in the logged line.
FramePtr TXAttrWalk(uint32_t fid, uint32_t newfid, const char* name) {
  return Msg(TXATTRWALK, 3, [=](P9CmdDesc* d) {
    d->body.txattrwalk.fid = fid;
    d->body.txattrwalk.newfid = newfid;
    SetStr(d->body.txattrwalk.name, name);
  });
}
// ExpectDescs compares the stored size with 12, so a row of the shadow table whose xattrcreate
// succeeds has to pass 12 here.
FramePtr TXAttrCreate(uint32_t fid, const char* name, uint64_t size) {
  return Msg(TXATTRCREATE, 4, [=](P9CmdDesc* d) {
    d->body.txattrcreate.fid = fid;
    SetStr(d->body.txattrcreate.name, name);
    d->body.txattrcreate.attr_size = size;
  });
}
FramePtr TLCreate(uint8_t type, uint32_t fid) {
  return Msg(type, 5, [=](P9CmdDesc* d) {
    d->body.tlcreate.fid = fid;
    SetStr(d->body.tlcreate.name, "new");
  });
}
FramePtr TFid(uint8_t type, uint16_t tag, uint32_t fid) {
  return Msg(type, tag, [=](P9CmdDesc* d) {
    // Every single-fid body used here starts with its fid.
    switch (type) {
      // For this type and the two below, the body holds a pointer to the message. The fid has to
      // be written through it, because the raw copy in the default branch would overwrite the
      // pointer itself.
      case TSYMLINK:
        d->body.tsymlink->fid = fid;
        break;
      case TREADX:
      // TWRITEX is filled through the treadx member as well, which relies on the fid having the
      // same place in both messages.
      case TWRITEX:
        d->body.treadx->fid = fid;
        break;
      default: {
        // The copy puts the fid into the first four bytes of the body, so a type may reach this
        // branch only if its body is stored in place and begins with the fid. Other fields keep
        // what the holder gave them.
        uint32_t v = fid;
        memcpy(d->body.raw, &v, sizeof v);
      }
    }
  });
}
// A type other than TLINK is filled in as a TRENAMEAT. The order of the two fids matters to the
// vetting test, which expects the first one to be judged before the second.
FramePtr TTwoFids(uint8_t type, uint16_t tag, uint32_t first, uint32_t second) {
  return Msg(type, tag, [=](P9CmdDesc* d) {
    if (type == TLINK) {
      d->body.tlink.fid = first;
      d->body.tlink.dfid = second;
      SetStr(d->body.tlink.name, "l");
    } else {
      d->body.trenameat.olddirfid = first;
      d->body.trenameat.newdirfid = second;
      SetStr(d->body.trenameat.oldname, "a");
      SetStr(d->body.trenameat.newname, "b");
    }
  });
}

// Replies.
FramePtr RLError(uint32_t ecode) {
  // Replies carry tag 1 whatever the request's tag was. That works because UpdateOnRecv is handed
  // request and reply as a pair, and it lets the tests see that a walked descriptor takes its tag
  // from the request.
  return Msg(RLERROR, 1, [=](P9CmdDesc* d) { d->body.rlerror.ecode = ecode; });
}
// The null fill becomes an empty std::function, which Msg skips, so the body goes out as the
// holder set it up.
FramePtr RPlain(uint8_t type) { return Msg(type, 1, nullptr); }
FramePtr RWalkX(const KOLMGlobalId& g) {
  return Msg(RWALKX, 1, [=](P9CmdDesc* d) {
    d->body.rwalkx.nwqid = 1;
    P9SetGlobalId(d->body.rwalkx.globalId, g);
  });
}
FramePtr RLCreateX(const KOLMGlobalId& g) {
  return Msg(RLCREATEX, 1, [=](P9CmdDesc* d) { P9SetGlobalId(d->body.rlcreatex.globalId, g); });
}

// ---------------------------------------------------------------------------
// (request, reply) -> descriptors

struct Step {
  // Factories are stored instead of frames because a FramePtr cannot be copied out of an
  // initializer list, and because a step needs fresh frames when the table is run again.
  std::function<FramePtr()> request;
  std::function<FramePtr()> reply;
};

// What one descriptor must hold; 0 in gid means the zero global id.
struct Want {
  // This must equal both the key in fidDescMap and the fid stored inside the descriptor. The
  // attach fid that follows names the attach the descriptor descends from and survives walks:
  // attach 1, walk 1 to 2 and walk 2 to 3 leave fid 3 with attach fid 1.
  uint32_t fid;
  uint32_t attachFid;
  uint16_t tag;
  uint8_t isAttach, isWalk, isXAttrWalk, isXAttrCreate, isValid;
  uint64_t gid;
  // Request copies: -1 none, else the fid they carry (xattrwalk: fid and newfid).
  int64_t attachReqFid;
  // One number stands for both fids because the stored copy is rewritten to the descriptor's own
  // fid. A TXATTRWALK from fid 1 to fid 4 is kept under fid 4 with fid and newfid both 4.
  int64_t xattrWalkFid;
  int64_t xattrCreateFid;
};

// The expected fids are held in 64 bits so that -1 cannot equal a real 32-bit fid, the no-fid
// value included.
constexpr int64_t kNone = -1;
constexpr uint16_t kNT = P9_NOTAG;

// The returned factory runs long after this call has ended, so the fid must be captured by value.
// The name "vol" is what ExpectDescs looks for in a stored attach request.
std::function<FramePtr()> Attach(uint32_t fid) {
  return [=] { return TAttach(fid, "vol"); };
}
std::function<FramePtr()> Walk(uint32_t fid, uint32_t newfid, uint16_t tag = 0x10,
                               uint8_t type = TWALKX) {
  return [=] { return TWalk(type, tag, fid, newfid); };
}
// The number given here comes back in the gid column of the expected descriptor: WalkReply(7) must
// leave Gid(7) there.
std::function<FramePtr()> WalkReply(uint64_t n) {
  return [=] { return RWalkX(Gid(n)); };
}
std::function<FramePtr()> Reply(uint8_t type) {
  return [=] { return RPlain(type); };
}
std::function<FramePtr()> Error(uint32_t e) {
  return [=] { return RLError(e); };
}

// The steps of a case run in order against one state, and the expected list describes that state
// after the last step. The logged text leaves out the "PROXY: conn-1: " that the test puts in
// front of it.
struct ShadowCase {
  const char* what;
  std::vector<Step> steps;
  std::vector<Want> want;  // every descriptor, by fid
  const char* logged;      // a line that must appear, or null
};

// A Want row reads fid, attach fid, tag, the flags attach, walk, xattrwalk, xattrcreate and valid,
// then the gid and the three request copies. So {2, 1, 0x21, 0, 1, 0, 0, 1, 7, kNone, kNone,
// kNone} is fid 2, descended from attach fid 1, walked with tag 0x21, valid, holding Gid(7) and no
// copies.
std::vector<ShadowCase> ShadowCases() {
  auto attachReply = Reply(RATTACH);
  // A walk clears the attach flag, drops the attach copy and sets tag and gid, but carries the
  // xattr copies along. An xattrwalk to a new fid instead keeps the attach or walk nature of its
  // source. Attach 1, xattrwalk 1 to 4 and walk 4 to 6 therefore leave fid 4 with an attach copy
  // and fid 6 without one, while both hold the xattrwalk copy under their own fid.
  return {
      {"attach",
       {{Attach(1), attachReply}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone}},
       "attaching fid 1 aname='vol' for 'root' (0x0)"},
      {"attach refused", {{Attach(1), Error(EPERM)}}, {}, nullptr},
      {"walk copies the attach descriptor as a walked one",
       {{Attach(1), attachReply}, {Walk(1, 2, 0x21), WalkReply(7)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {2, 1, 0x21, 0, 1, 0, 0, 1, 7, kNone, kNone, kNone}},
       nullptr},
      {"walk with newfid equal to fid replaces it",
       {{Attach(1), attachReply}, {Walk(1, 1, 0x22), WalkReply(8)}},
       {{1, 1, 0x22, 0, 1, 0, 0, 1, 8, kNone, kNone, kNone}},
       nullptr},
      {"walk of a walked fid keeps its attach fid",
       {{Attach(1), attachReply}, {Walk(1, 2), WalkReply(7)}, {Walk(2, 3, 0x30), WalkReply(9)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {2, 1, 0x10, 0, 1, 0, 0, 1, 7, kNone, kNone, kNone},
        {3, 1, 0x30, 0, 1, 0, 0, 1, 9, kNone, kNone, kNone}},
       nullptr},
      {"a TWALK answered by RWALKX is a walk",
       {{Attach(1), attachReply}, {Walk(1, 2, 0x11, TWALK), WalkReply(7)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {2, 1, 0x11, 0, 1, 0, 0, 1, 7, kNone, kNone, kNone}},
       nullptr},
      {"RLERROR to a walk leaves newfid without descriptor",
       {{Attach(1), attachReply}, {Walk(1, 2), Error(ENOENT)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone}},
       nullptr},
      {"walk replaces a descriptor already under newfid",
       {{Attach(1), attachReply}, {Attach(2), attachReply}, {Walk(1, 2, 0x12), WalkReply(5)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {2, 1, 0x12, 0, 1, 0, 0, 1, 5, kNone, kNone, kNone}},
       nullptr},
      {"clunk removes the descriptor",
       {{Attach(1), attachReply}, {[] { return TFid(TCLUNK, 2, 1); }, Reply(RCLUNK)}},
       {},
       nullptr},
      {"RLERROR to a clunk removes it too",
       {{Attach(1), attachReply}, {[] { return TFid(TCLUNK, 2, 1); }, Error(EBADF)}},
       {},
       nullptr},
      {"a clunk whose reply does not decode removes it too",
       {{Attach(1), attachReply},
        {[] { return TFid(TCLUNK, 2, 1); },
         [] {
           FramePtr f = RLError(EBADF);
           // An RLERROR frame is 11 bytes: four of size, one of type, two of tag and four of error
           // code. Cutting it to 8 leaves one byte of the code while the size field still says 11,
           // so decoding fails, and the clunk must drop the descriptor all the same.
           f->len = 8;
           return f;
         }}},
       {},
       nullptr},
      {"clunk of an unknown fid changes nothing",
       {{Attach(1), attachReply}, {[] { return TFid(TCLUNK, 2, 9); }, Reply(RCLUNK)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone}},
       nullptr},
      {"xattrwalk to a new fid copies an attach descriptor with its attach request",
       {{Attach(1), attachReply}, {[] { return TXAttrWalk(1, 4, "user.a"); }, Reply(RXATTRWALK)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone}, {4, 1, kNT, 1, 0, 1, 0, 1, 0, 4, 4, kNone}},
       nullptr},
      {"xattrwalk of a walked fid onto a new fid: the copy has tag NOTAG",
       {{Attach(1), attachReply},
        {Walk(1, 2, 0x40), WalkReply(7)},
        {[] { return TXAttrWalk(2, 5, "user.b"); }, Reply(RXATTRWALK)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {2, 1, 0x40, 0, 1, 0, 0, 1, 7, kNone, kNone, kNone},
        {5, 1, kNT, 0, 1, 1, 0, 1, 7, kNone, 5, kNone}},
       nullptr},
      {"xattrwalk onto the same fid changes the descriptor itself",
       {{Attach(1), attachReply},
        {Walk(1, 2, 0x40), WalkReply(7)},
        {[] { return TXAttrWalk(2, 2, "user.b"); }, Reply(RXATTRWALK)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {2, 1, 0x40, 0, 1, 1, 0, 1, 7, kNone, 2, kNone}},
       nullptr},
      {"walk of an xattr-walked fid moves the xattrwalk copy to newfid",
       {{Attach(1), attachReply},
        {[] { return TXAttrWalk(1, 4, "user.a"); }, Reply(RXATTRWALK)},
        {Walk(4, 6, 0x41), WalkReply(3)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {4, 1, kNT, 1, 0, 1, 0, 1, 0, 4, 4, kNone},
        {6, 1, 0x41, 0, 1, 1, 0, 1, 3, kNone, 6, kNone}},
       nullptr},
      {"xattrcreate marks the fid; a walk moves its copy to newfid",
       {{Attach(1), attachReply},
        {Walk(1, 2, 0x40), WalkReply(7)},
        {[] { return TXAttrCreate(2, "user.c", 12); }, Reply(RXATTRCREATE)},
        {Walk(2, 3, 0x42), WalkReply(4)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {2, 1, 0x40, 0, 1, 0, 1, 1, 7, kNone, kNone, 2},
        {3, 1, 0x42, 0, 1, 0, 1, 1, 4, kNone, kNone, 3}},
       nullptr},
      {"a fid with both xattr copies: walks and xattr walks keep both on the new fid",
       {{Attach(1), attachReply},
        {Walk(1, 2, 0x40), WalkReply(7)},
        {[] { return TXAttrCreate(2, "user.c", 12); }, Reply(RXATTRCREATE)},
        {[] { return TXAttrWalk(2, 5, "user.b"); }, Reply(RXATTRWALK)},
        {Walk(5, 6, 0x44), WalkReply(8)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {2, 1, 0x40, 0, 1, 0, 1, 1, 7, kNone, kNone, 2},
        {5, 1, kNT, 0, 1, 1, 1, 1, 7, kNone, 5, 5},
        {6, 1, 0x44, 0, 1, 1, 1, 1, 8, kNone, 6, 6}},
       nullptr},
      {"xattrcreate refused changes nothing",
       {{Attach(1), attachReply}, {[] { return TXAttrCreate(1, "user.c", 12); }, Error(ENOSPC)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone}},
       nullptr},
      {"lcreatex turns an attach fid into the created file",
       {{Attach(1), attachReply},
        {[] { return TLCreate(TLCREATEX, 1); }, [] { return RLCreateX(Gid(11)); }}},
       {{1, 1, kNT, 0, 1, 0, 0, 1, 11, kNone, kNone, kNone}},
       nullptr},
      {"a TLCREATE answered by RLCREATEX is a create",
       {{Attach(1), attachReply},
        {Walk(1, 2, 0x40), WalkReply(7)},
        {[] { return TLCreate(TLCREATE, 2); }, [] { return RLCreateX(Gid(12)); }}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone},
        {2, 1, 0x40, 0, 1, 0, 0, 1, 12, kNone, kNone, kNone}},
       nullptr},
      {"reads and writes change nothing",
       {{Attach(1), attachReply},
        {[] { return TFid(TREAD, 6, 1); }, Reply(RREAD)},
        {[] { return TFid(TWRITEX, 6, 1); }, Reply(RWRITEX)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone}},
       nullptr},
      {"a reply of the wrong type changes nothing",
       {{Attach(1), attachReply}, {Walk(1, 2), Reply(RATTACH)}},
       {{1, 1, kNT, 1, 0, 0, 0, 1, 0, 1, kNone, kNone}},
       "TWALKX w/ tag 0x10 answered by RATTACH: fid shadow unchanged"},
      {"walk whose source was clunked in flight: newfid recorded invalid",
       {{Walk(9, 10, 0x43), WalkReply(6)}},
       {{10, KOLM9PUtil::kNoFid, 0x43, 0, 1, 0, 0, 0, 6, kNone, kNone, kNone}},
       "TWALKX w/ tag 0x43: fid 9 clunked in flight: fid 10 recorded invalid"},
      {"xattrwalk whose source was clunked in flight passes unchanged",
       {{[] { return TXAttrWalk(9, 10, "user.a"); }, Reply(RXATTRWALK)}},
       {},
       "TXATTRWALK: fid 9 clunked in flight: reply passed unchanged"},
      {"xattrcreate whose fid was clunked in flight passes unchanged",
       {{[] { return TXAttrCreate(9, "user.a", 1); }, Reply(RXATTRCREATE)}},
       {},
       "TXATTRCREATE: fid 9 clunked in flight: reply passed unchanged"},
      {"lcreatex whose fid was clunked in flight passes unchanged",
       {{[] { return TLCreate(TLCREATEX, 9); }, [] { return RLCreateX(Gid(1)); }}},
       {},
       "TLCREATEX: fid 9 clunked in flight: reply passed unchanged"},
  };
}

void ExpectDescs(const KOLM9PState& s, const std::vector<Want>& want, const std::string& what) {
  // With equal sizes, finding each wanted fid below also proves that no other descriptor exists,
  // provided the fids in a row list are distinct.
  EXPECT_EQ(s.fidDescMap.size(), want.size()) << what;
  for (const Want& w : want) {
    auto it = s.fidDescMap.find(w.fid);
    // A fatal assertion in a helper leaves just the helper, so the caller still goes on to its
    // check of the logged line.
    ASSERT_NE(it, s.fidDescMap.end()) << what << ": fid " << w.fid;
    const KOLMFidRecoveryDesc& d = *it->second;
    std::string at = what + ": fid " + std::to_string(w.fid);
    EXPECT_EQ(d.fid, w.fid) << at;
    EXPECT_EQ(d.attachFid, w.attachFid) << at;
    EXPECT_EQ(d.tag, w.tag) << at;
    EXPECT_EQ(d.isAttach, w.isAttach) << at;
    EXPECT_EQ(d.isWalk, w.isWalk) << at;
    EXPECT_EQ(d.isXAttrWalk, w.isXAttrWalk) << at;
    EXPECT_EQ(d.isXAttrCreate, w.isXAttrCreate) << at;
    EXPECT_EQ(d.isValid, w.isValid) << at;
    // A gid of 0 has to be compared with a default-constructed id, because Gid(0) would still
    // carry the volume words and differ from it.
    EXPECT_EQ(d.globalId, w.gid == 0 ? KOLMGlobalId() : Gid(w.gid)) << at;
    // Presence is compared first without stopping, and the null test that follows keeps a missing
    // copy from being dereferenced. A wrong presence is thus reported once and the remaining
    // fields are still checked.
    EXPECT_EQ(d.attachReq != nullptr, w.attachReqFid != kNone) << at;
    if (d.attachReq && w.attachReqFid != kNone) {
      EXPECT_EQ(uint32_t{d.attachReq->fid}, uint32_t(w.attachReqFid)) << at;
      EXPECT_STREQ(d.attachReq->aname, "vol") << at;
    }
    EXPECT_EQ(d.xattrWalkReq != nullptr, w.xattrWalkFid != kNone) << at;
    if (d.xattrWalkReq && w.xattrWalkFid != kNone) {
      EXPECT_EQ(uint32_t{d.xattrWalkReq->fid}, uint32_t(w.xattrWalkFid)) << at;
      EXPECT_EQ(uint32_t{d.xattrWalkReq->newfid}, uint32_t(w.xattrWalkFid)) << at;
    }
    EXPECT_EQ(d.xattrCreateReq != nullptr, w.xattrCreateFid != kNone) << at;
    if (d.xattrCreateReq && w.xattrCreateFid != kNone) {
      EXPECT_EQ(uint32_t{d.xattrCreateReq->fid}, uint32_t(w.xattrCreateFid)) << at;
      EXPECT_EQ(uint64_t{d.xattrCreateReq->attr_size}, 12u) << at;
    }
  }
}

// UpdateOnRecv has to give the same descriptors whether it finds a decoded request or must decode
// the bytes itself, so the whole table runs once in each form.
TEST(P9StateTest, RequestReplyPairsBuildTheDescriptors) {
  // Both with requests the request path has decoded and with bare wire bytes.
  for (bool decodeRequests : {true, false}) {
    for (const ShadowCase& c : ShadowCases()) {
      LogCapture log;
      KOLM9PState s;
      s.name = "conn-1";
      std::string what = std::string(c.what) + (decodeRequests ? " (decoded)" : " (wire)");
      for (const Step& step : c.steps) {
        FramePtr q = step.request();
        if (decodeRequests) {
          ASSERT_EQ(q->Deserialize(), TSK_OK);
        }
        FramePtr r = step.reply();
        // The result is 0 in every row, including refused requests, replies of the wrong type and
        // the reply that does not decode: these change what is recorded, not the return value.
        EXPECT_EQ(s.UpdateOnRecv(*q, *r), 0) << what;
      }
      ExpectDescs(s, c.want, what);
      if (c.logged != nullptr) {
        EXPECT_TRUE(LogCapture::Contains(std::string("PROXY: conn-1: ") + c.logged))
            << what << ": no line '" << c.logged << "'";
      }
    }
  }
}

TEST(P9StateTest, CopiesAreOwnedAndIndependent) {
  KOLM9PState s;
  s.name = "c";
  // Both frames are temporaries that are destroyed at the end of this statement. What the state
  // keeps must be its own copy, or the reads further down would touch freed memory.
  s.UpdateOnRecv(*TAttach(1, "vol"), *RPlain(RATTACH));
  s.UpdateOnRecv(*TXAttrWalk(1, 4, "user.a"), *RPlain(RXATTRWALK));
  ASSERT_NE(s.LookupFidDesc(1), nullptr);
  ASSERT_NE(s.LookupFidDesc(4), nullptr);
  EXPECT_NE(s.LookupFidDesc(1)->attachReq.get(), s.LookupFidDesc(4)->attachReq.get());
  // The copy made for fid 4 has its fid rewritten to 4. Fid 1 still reading 1 shows that the
  // rewrite did not reach the original through shared memory.
  EXPECT_EQ(uint32_t{s.LookupFidDesc(1)->attachReq->fid}, 1u);
  EXPECT_EQ(s.LookupFidDesc(1)->xattrWalkReq, nullptr);
  EXPECT_STREQ(s.LookupFidDesc(4)->xattrWalkReq->name, "user.a");
  bool exists = false;
  // The return value says whether the fid may be used, and the out parameter says whether it is
  // known at all. Valid gives true and true, unknown gives false and false, and known but marked
  // invalid gives false and true. The vetting tells the last two apart as EBADF and EINVAL.
  EXPECT_TRUE(s.ValidateFid(4, &exists));
  EXPECT_TRUE(exists);
  EXPECT_FALSE(s.ValidateFid(5, &exists));
  EXPECT_FALSE(exists);
  s.LookupFidDesc(4)->isValid = 0;
  EXPECT_FALSE(s.ValidateFid(4, &exists));
  EXPECT_TRUE(exists);

  // These fields are given values other than their defaults first, so that the checks after Reset
  // can tell clearing from never having been set.
  s.versionMsize = 65536;
  strcpy(s.version, "9P2000.X");
  s.rootObj.words[0] = 5;
  s.Reset();
  EXPECT_TRUE(s.fidDescMap.empty());
  EXPECT_EQ(s.versionMsize, 0u);
  EXPECT_STREQ(s.version, "");
  EXPECT_TRUE(s.rootObj.IsNone());
}

// ---------------------------------------------------------------------------
// (type, fid state) -> pass or the reply the proxy fakes

TEST(P9StateTest, ValidateServerFrameVetsTheFidsOfARequest) {
  // fid 1: valid attach; fid 2: known, invalid server-side; fid 3: valid walk.
  auto prepare = [](KOLM9PState* s) {
    s->name = "conn-2";
    s->UpdateOnRecv(*TAttach(1, "vol"), *RPlain(RATTACH));
    s->UpdateOnRecv(*TAttach(2, "vol"), *RPlain(RATTACH));
    // The flag is cleared by hand after an ordinary attach, which gives a fid the proxy knows but
    // must not forward requests for.
    s->LookupFidDesc(2)->isValid = 0;
    s->UpdateOnRecv(*TWalk(TWALKX, 0x10, 1, 3), *RWalkX(Gid(3)));
  };
  struct Case {
    const char* what;
    std::function<FramePtr()> request;
    bool pass;
    // An error of 0 does not mean the frame passed. A refused frame with 0 is a clunk to be
    // answered with RCLUNK, and a refused frame with another value gets that errno, so the caller
    // must look at the return value first.
    int err;
    const char* logged;
  };
  // A request fid equal to this value means no fid was given and is skipped by the vetting. The
  // rows using it show that the other fid of the request is still checked: a walk from it to fid
  // 3, which is in use, fails with EIO.
  const uint32_t NF = KOLM9PUtil::kNoFid;
  // Several rows break two rules at once to pin down the order of the checks. A walk from 7 to 3
  // has an unknown source and a target in use, and EBADF for the source wins. A target counts as
  // in use even if its descriptor is invalid, as fid 2 shows, but a walk from 3 onto 3 itself is
  // allowed.
  const std::vector<Case> cases = {
      {"valid fid", [] { return TFid(TGETATTR, 0x2a, 1); }, true, 0, nullptr},
      {"unknown fid", [] { return TFid(TGETATTR, 0x2a, 7); }, false, EBADF,
       "cmd TGETATTR w/ tag 0x2a uses unknown fid=7"},
      {"invalid fid", [] { return TFid(TGETATTR, 0x2a, 2); }, false, EINVAL,
       "cmd TGETATTR w/ tag 0x2a uses fid=2 invalid server-side"},
      {"clunk of an invalid fid becomes RCLUNK", [] { return TFid(TCLUNK, 0x2b, 2); }, false, 0,
       "cmd TCLUNK w/ tag 0x2b uses fid=2 invalid server-side"},
      {"clunk of an unknown fid", [] { return TFid(TCLUNK, 0x2b, 8); }, false, EBADF,
       "cmd TCLUNK w/ tag 0x2b uses unknown fid=8"},
      {"lopen", [] { return TFid(TLOPEN, 1, 7); }, false, EBADF,
       "cmd TLOPEN w/ tag 0x1 uses unknown fid=7"},
      {"mkdir dfid", [] { return TFid(TMKDIR, 1, 2); }, false, EINVAL,
       "cmd TMKDIR w/ tag 0x1 uses fid=2 invalid server-side"},
      {"unlinkat dirfid", [] { return TFid(TUNLINKAT, 1, 3); }, true, 0, nullptr},
      {"xattrset", [] { return TFid(TXATTRSET, 1, 7); }, false, EBADF,
       "cmd TXATTRSET w/ tag 0x1 uses unknown fid=7"},
      {"symlink", [] { return TFid(TSYMLINK, 1, 2); }, false, EINVAL,
       "cmd TSYMLINK w/ tag 0x1 uses fid=2 invalid server-side"},
      {"readx", [] { return TFid(TREADX, 1, 7); }, false, EBADF,
       "cmd TREADX w/ tag 0x1 uses unknown fid=7"},
      {"writex valid", [] { return TFid(TWRITEX, 1, 3); }, true, 0, nullptr},
      {"walk to a fresh fid", [] { return TWalk(TWALKX, 5, 1, 9); }, true, 0, nullptr},
      {"walk onto itself", [] { return TWalk(TWALKX, 5, 3, 3); }, true, 0, nullptr},
      {"walk to a fid in use", [] { return TWalk(TWALKX, 5, 1, 3); }, false, EIO,
       "cmd TWALKX w/ tag 0x5 expects fid 3 to be invalid"},
      {"walk from an unknown fid", [] { return TWalk(TWALK, 5, 7, 3); }, false, EBADF,
       "cmd TWALK w/ tag 0x5 uses unknown fid=7"},
      {"walk from NOFID only checks newfid", [=] { return TWalk(TWALK, 5, NF, 3); }, false, EIO,
       "cmd TWALK w/ tag 0x5 expects fid 3 to be invalid"},
      {"walk from NOFID to a fresh fid", [=] { return TWalk(TWALK, 5, NF, 9); }, true, 0, nullptr},
      {"xattrwalk to a fid in use", [] { return TXAttrWalk(1, 2, "user.a"); }, false, EIO,
       "cmd TXATTRWALK w/ tag 0x3 expects fid 2 to be invalid"},
      {"link: fid first", [] { return TTwoFids(TLINK, 6, 7, 2); }, false, EBADF,
       "cmd TLINK w/ tag 0x6 uses unknown fid=7"},
      {"link: then dfid", [] { return TTwoFids(TLINK, 6, 1, 2); }, false, EINVAL,
       "cmd TLINK w/ tag 0x6 uses fid=2 invalid server-side"},
      {"link valid", [] { return TTwoFids(TLINK, 6, 1, 3); }, true, 0, nullptr},
      {"renameat: newdirfid", [] { return TTwoFids(TRENAMEAT, 6, 1, 7); }, false, EBADF,
       "cmd TRENAMEAT w/ tag 0x6 uses unknown fid=7"},
      {"renameat: NOFID is not checked", [=] { return TTwoFids(TRENAMEAT, 6, NF, 3); }, true, 0,
       nullptr},
      {"statfs is not checked", [] { return TFid(TSTATFS, 1, 7); }, true, 0, nullptr},
      {"fsync is not checked", [] { return TFid(TFSYNC, 1, 7); }, true, 0, nullptr},
      {"getlock is not checked", [] { return TFid(TGETLOCK, 1, 7); }, true, 0, nullptr},
      {"a cut frame does not decode",
       [] {
         FramePtr f = TFid(TGETATTR, 0x2c, 1);
         // Nine bytes hold the 7-byte header and half of the 4-byte fid. The body cannot be
         // decoded, but type and tag are still there for the log line to name.
         f->len = 9;
         return f;
       },
       false, EINVAL, "cmd TGETATTR w/ tag 0x2c does not decode"},
      {"a frame without bytes or decoded form passes",
       [] { return std::make_unique<KOLM9PFrame>(); }, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    // As bare wire bytes and, where they decode, with the decoded form too.
    for (bool decode : {false, true}) {
      KOLM9PState s;
      prepare(&s);
      FramePtr f = c.request();
      // The empty frame has no buffer and the cut one is shorter than its size field says. Neither
      // can be decoded, so their second pass repeats the first with the bare frame.
      if (decode && f->buf != nullptr && f->len == f->SizeField()) {
        ASSERT_EQ(f->Deserialize(), TSK_OK) << c.what;
      }
      // The capture starts after prepare, because the attaches made there log lines of their own
      // and would break the check that a passing frame logs nothing.
      LogCapture log;
      // Starting from -1 shows that the vetting writes the error in every case, since even a frame
      // that passes must leave 0 here.
      int err = -1;
      EXPECT_EQ(s.ValidateServerFrame(*f, &err), c.pass) << c.what;
      EXPECT_EQ(err, c.err) << c.what;
      if (c.logged != nullptr) {
        EXPECT_TRUE(LogCapture::Contains(std::string("PROXY: conn-2: ") + c.logged))
            << c.what << ": no line '" << c.logged << "'";
      } else {
        // The streamed message is evaluated only when the check fails, so the first line is read
        // only if there is one.
        EXPECT_TRUE(LogCapture::Lines().empty()) << c.what << ": " << LogCapture::Lines()[0];
      }
      if (c.err == EIO) {
        // The request by the message logger, then the descriptor in the way.
        EXPECT_TRUE(LogCapture::Contains("PROXY: T")) << c.what;
        EXPECT_TRUE(LogCapture::Contains("PROXY: conn-2: fid=")) << c.what;
      }
    }
  }
}

// The RCLUNK made by the proxy goes through UpdateOnRecv just as a server's reply would, and the
// descriptor is expected to be gone after that step. The server is not needed for a fid it no
// longer holds valid.
TEST(P9StateTest, AClunkOfAnInvalidFidIsAnsweredLocallyAndTheDescriptorGoes) {
  KOLM9PState s;
  s.name = "c";
  s.UpdateOnRecv(*TAttach(4, "vol"), *RPlain(RATTACH));
  s.LookupFidDesc(4)->isValid = 0;
  FramePtr clunk = TFid(TCLUNK, 9, 4);
  int err = -1;
  LogCapture log;
  EXPECT_FALSE(s.ValidateServerFrame(*clunk, &err));
  EXPECT_EQ(err, 0);
  // The connection answers RCLUNK itself and applies it as the reply.
  s.UpdateOnRecv(*clunk, *RPlain(RCLUNK));
  EXPECT_EQ(s.LookupFidDesc(4), nullptr);
}

// ---------------------------------------------------------------------------
// Printed and dumped forms; client strings escaped

TEST(P9StateTest, PrintFidDescLinesByKind) {
  KOLM9PState s;
  s.name = "conn-3";
  s.UpdateOnRecv(*TAttach(1, "vol", "alice", 7), *RPlain(RATTACH));
  s.UpdateOnRecv(*TWalk(TWALKX, 0x10, 1, 2), *RWalkX(Gid(2)));
  // Fid 3 is walked from fid 1 and not from fid 2, so that it carries no xattrcreate copy; a walk
  // from a marked fid would bring the copy along and add a line to its printout.
  s.UpdateOnRecv(*TWalk(TWALKX, 0x11, 1, 3), *RWalkX(Gid(3)));
  s.UpdateOnRecv(*TXAttrCreate(2, "user.c", 12), *RPlain(RXATTRCREATE));
  // Source and target are the same fid, so the descriptor is changed in place and keeps its walk
  // tag and global id, which the expected line for fid 3 needs.
  s.UpdateOnRecv(*TXAttrWalk(3, 3, "user.w"), *RPlain(RXATTRWALK));
  const std::string g2 = Gid(2).ToString();
  const std::string g3 = Gid(3).ToString();
  struct Case {
    uint32_t fid;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {9, {"PROXY: conn-3: fid=9 does not exist\n"}},
      {1, {"PROXY: conn-3: fid=1 valid=1 -- attach: aname='vol' for 'alice' (0x7)\n"}},
      {2,
       {"PROXY: conn-3: fid=2 aFid=1 valid=1 -- walk: " + g2 + " XAttrCreate\n",
        "PROXY: conn-3: fid=2 xattrcreate: name='user.c' attrSize=12\n"}},
      {3,
       {"PROXY: conn-3: fid=3 aFid=1 valid=1 -- walk: " + g3 + " XAttrWalk\n",
        "PROXY: conn-3: fid=3 xattrwalk: name='user.w'\n"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    s.PrintFidDesc(c.fid);
    // The complete list of lines is compared, newlines included, so an extra line fails the test
    // as surely as a missing one.
    EXPECT_EQ(LogCapture::Lines(), c.lines) << "fid " << c.fid;
  }
  // A plain walk has no kind word.
  s.UpdateOnRecv(*TWalk(TWALKX, 0x12, 1, 5), *RWalkX(Gid(5)));
  LogCapture log;
  s.PrintFidDesc(5);
  // The space before the newline belongs to the format: it is printed ahead of the kind word even
  // when that word is empty.
  EXPECT_EQ(LogCapture::Lines(),
            std::vector<std::string>{
                "PROXY: conn-3: fid=5 aFid=1 valid=1 -- walk: " + Gid(5).ToString() + " \n"});
}

TEST(P9StateTest, ClientStringsAreLoggedEscaped) {
  KOLM9PState s;
  s.name = "conn-4";
  LogCapture log;
  // The backslash is escaped too, as \x5c, so that text a client sends which merely looks like an
  // escape cannot be mistaken for one: the two characters \x come out as \x5cx.
  s.UpdateOnRecv(*TAttach(1, "vol\x01\x1b[2J\\x", "u\x7f"), *RPlain(RATTACH));
  s.PrintFidDesc(1);
  s.UpdateOnRecv(*TXAttrWalk(1, 1, "user.\n"), *RPlain(RXATTRWALK));
  // The walk carries the xattrwalk copy from fid 1 to fid 2, so printing fid 2 runs the attribute
  // name, with its newline, through a second descriptor.
  s.UpdateOnRecv(*TWalk(TWALKX, 0x10, 1, 2), *RWalkX(Gid(2)));
  s.PrintFidDesc(2);
  EXPECT_TRUE(LogCapture::Contains(
      "PROXY: conn-4: attaching fid 1 aname='vol\\x01\\x1b[2J\\x5cx' for 'u\\x7f' (0x0)"));
  EXPECT_TRUE(LogCapture::Contains("attach: aname='vol\\x01\\x1b[2J\\x5cx' for 'u\\x7f'"));
  EXPECT_TRUE(LogCapture::Contains("PROXY: conn-4: fid=2 xattrwalk: name='user.\\x0a'"));
  for (const std::string& line : LogCapture::Lines()) {
    std::string body = line.substr(0, line.size() - 1);  // its own newline
    for (char ch : body) {
      // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative
      // and count as a control character.
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << line;
    }
  }
}

TEST(P9StateTest, DumpFidDescsWritesTheHeaderAndTwoLinesPerDescriptor) {
  KOLM9PState s;
  s.name = "conn-5 client: 10.0.0.1 fd=9";
  s.UpdateOnRecv(*TAttach(1, "vol"), *RPlain(RATTACH));
  s.UpdateOnRecv(*TWalk(TWALKX, 0x10, 1, 2), *RWalkX(Gid(2)));
  s.UpdateOnRecv(*TXAttrCreate(2, "user.c", 12), *RPlain(RXATTRCREATE));
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  s.DumpFidDescs(out, 5);
  // The stream must be closed before the text is read, since open_memstream sets pointer and size
  // only on a flush or close. The buffer then belongs to the caller, which copies it and frees it.
  fclose(out);
  std::string dump(text, size);
  free(text);
  const std::string head = "ProxyConn: conn-5 client: 10.0.0.1 fd=9, id=5\n";
  const std::string e1 =
      "  globalId:00000000-0000-0000-0000-000000000000~0:0 fid=1 attachFid=1 \n"
      "    isAttach=1 isWalk=0 isXAttrWalk=0 isXAttrCreate=0 isValid=1\n";
  const std::string e2 =
      "  globalId:00010203-0405-0607-0809-0a0b0c0d0e0f~20:2 fid=2 attachFid=1 \n"
      "    isAttach=0 isWalk=1 isXAttrWalk=0 isXAttrCreate=1 isValid=1\n";
  // Entries follow the map's order.
  std::string want = head;
  for (const auto& [fid, d] : s.fidDescMap) {
    // The state holds just the fids 1 and 2, so whatever is not fid 1 must be the second entry.
    want += fid == 1 ? e1 : e2;
  }
  EXPECT_EQ(dump, want);
}

// ---------------------------------------------------------------------------
// Server tags

void DropOutput(int, const char*) {}

TEST(P9ServerStateTest, AllTagsInUseGivesNotagAndLeavesTheBitmap) {
  KOLM9PServerState t(512);
  EXPECT_EQ(t.NumTags(), 512u);
  EXPECT_EQ(t.numFreeTags, 512u);
  for (uint32_t i = 0; i < 512; i++) {
    // Tags come out from the lowest upwards, so the i-th allocation has to return i.
    ASSERT_EQ(t.AllocTag(), i);
  }
  EXPECT_EQ(t.numFreeTags, 0u);
  // The bitmap words are copied, because comparing through the live pointer after the failed
  // allocations would compare the bitmap with itself. The count must stay at 0 as well: a
  // decrement on failure would wrap the unsigned value and make the space look almost empty.
  std::vector<uint64_t> before(t.tagBitmap->words, t.tagBitmap->words + t.tagBitmap->numWords);
  EXPECT_EQ(t.AllocTag(), P9_NOTAG);
  EXPECT_EQ(t.AllocTag(), P9_NOTAG);
  std::vector<uint64_t> after(t.tagBitmap->words, t.tagBitmap->words + t.tagBitmap->numWords);
  EXPECT_EQ(before, after);
  EXPECT_EQ(t.numFreeTags, 0u);
  // The lowest freed tag comes back first.
  EXPECT_TRUE(t.FreeTag(300));
  EXPECT_TRUE(t.FreeTag(7));
  EXPECT_EQ(t.AllocTag(), 7);
  EXPECT_EQ(t.AllocTag(), 300);
}

TEST(P9ServerStateTest, FreeingAFreeOrOutOfRangeTagIsRefused) {
  struct Case {
    uint16_t tag;
    const char* logged;
  };
  // Tag 5 is in range but was not handed out. With 512 tags the highest is 511, so 512 is the
  // first one out of range, and P9_NOTAG must be refused like other numbers beyond the end.
  const Case cases[] = {
      {5, "PROXY: refusing to free server tag 0x5: not in use"},
      {600, "PROXY: refusing to free server tag 0x258: out of range"},
      {512, "PROXY: refusing to free server tag 0x200: out of range"},
      {P9_NOTAG, "PROXY: refusing to free server tag 0xffff: out of range"},
  };
  for (const Case& c : cases) {
    KOLM9PServerState t(512);
    for (int i = 0; i < 3; i++) t.AllocTag();  // 0, 1, 2 in use
    LogCapture log;
    EXPECT_FALSE(t.FreeTag(c.tag));
    // Three of 512 tags are in use, which leaves 509. The count and the bitmap are checked
    // separately because a refused free must change neither.
    EXPECT_EQ(t.numFreeTags, 509u);
    EXPECT_EQ(BitVector_CountSet(t.tagBitmap), 3u);
    EXPECT_EQ(LogCapture::Lines().size(), 1u);
    EXPECT_TRUE(LogCapture::Contains(c.logged)) << c.tag;
    // Had the count been raised, the allocator would hand out NOTAG early.
    for (uint32_t i = 3; i < 512; i++) ASSERT_EQ(t.AllocTag(), i);
    EXPECT_EQ(t.AllocTag(), P9_NOTAG);
  }
}

FramePtr TClaimTags(const std::vector<uint16_t>& tags) {
  // The list can be captured by reference because Msg calls the function before it returns. The
  // tag 0x33 is the one the expected log lines name.
  return Msg(TCLAIMTAGS, 0x33, [&](P9CmdDesc* d) {
    d->body.tclaimtags->numtags = static_cast<uint32_t>(tags.size());
    for (size_t i = 0; i < tags.size(); i++) d->body.tclaimtags->tags[i] = tags[i];
  });
}

TEST(P9ServerStateTest, FreeFrameTagsFreesOnlyListedTagsInUse) {
  struct Case {
    const char* what;
    std::function<FramePtr()> frame;
    uint32_t freed;
    std::set<uint16_t> stillUsed;  // of 0..9 in use before
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"all in use",
       [] {
         return TClaimTags({1, 2, 9});
       },
       3,
       {0, 3, 4, 5, 6, 7, 8},
       nullptr},
      {"empty list", [] { return TClaimTags({}); }, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, nullptr},
      {"out of range, free and repeated tags refused",
       [] {
         // Going through the list, 1 is freed, 600 is out of range, 20 is not in use, the second 1
         // has just been freed, and 512 is out of range. That makes one freed and four refused,
         // with 600, or 0x258, as the first refused.
         return TClaimTags({1, 600, 20, 1, 512});
       },
       1,
       {0, 2, 3, 4, 5, 6, 7, 8, 9},
       "PROXY: TCLAIMTAGS w/ tag 0x33: refused 4 of 5 tags out of range or not in use (first "
       "0x258)"},
      {"not a TCLAIMTAGS",
       [] { return TFid(TCLUNK, 0x34, 1); },
       0,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "PROXY: TCLUNK w/ tag 0x34: not a decodable TCLAIMTAGS"},
      {"cut",
       [] {
         FramePtr f = TClaimTags({1, 2, 3});
         // Losing the last two bytes makes the whole request undecodable. Nothing may be freed
         // then, not even the tags 1 and 2 that are still complete in the buffer.
         f->len -= 2;
         return f;
       },
       0,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "TCLAIMTAGS w/ tag 0x33: not a decodable TCLAIMTAGS"},
  };
  for (const Case& c : cases) {
    KOLM9PServerState t(512);
    for (int i = 0; i < 10; i++) t.AllocTag();
    FramePtr f = c.frame();
    LogCapture log;
    EXPECT_EQ(t.FreeFrameTags(f.get()), c.freed) << c.what;
    std::set<uint16_t> used;
    for (uint16_t i = 0; i < 512; i++) {
      if (t.TagInUse(i)) used.insert(i);
    }
    EXPECT_EQ(used, c.stillUsed) << c.what;
    EXPECT_EQ(t.numFreeTags, 512u - used.size()) << c.what;
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(c.logged)) << c.what;
      // One line for the request, however many tags were refused.
      size_t proxyLines = 0;
      // Counting by prefix leaves room for other log lines, for instance from decoding a cut
      // frame, while still holding the tag space itself to one.
      for (const auto& l : LogCapture::Lines()) proxyLines += l.rfind("PROXY: ", 0) == 0;
      EXPECT_EQ(proxyLines, 1u) << c.what;
    } else {
      EXPECT_TRUE(LogCapture::Lines().empty()) << c.what;
    }
  }
}

// A seeded random run of allocations, frees and claims against a set of the
// tags in use: after every step the free count equals the clear bits and both
// agree with the model.
TEST(P9ServerStateTest, ModelRunKeepsFreeCountEqualToClearBits) {
  const uint32_t seed = 20261231;
  // The seed is fixed and the raw generator output is reduced with a modulus. The standard defines
  // the sequence of mt19937 exactly, so the seed and step in a failure message are enough to
  // replay it.
  std::mt19937 rng(seed);
  // The many refused frees and claims would flood the output, so log lines are dropped until
  // Log_Exit at the end of the run.
  Log_InitWithCustomInt(&DropOutput);
  KOLM9PServerState t(512);
  std::set<uint16_t> used;
  for (int step = 0; step < 100000; step++) {
    // Of the eight values, four allocate, three free one tag and one claims a list. Allocations
    // outnumber single frees, and about a fifth of those frees aim beyond the range, so the space
    // tends to fill up and the case of no free tag gets reached.
    uint32_t op = rng() % 8;
    if (op < 4) {
      uint16_t got = t.AllocTag();
      uint16_t want = P9_NOTAG;
      for (uint16_t i = 0; i < 512; i++) {
        if (!used.count(i)) {
          want = i;
          break;
        }
      }
      ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
      if (got != P9_NOTAG) used.insert(got);
    } else if (op < 7) {
      // Mostly tags in range, some in use, some not, some beyond.
      uint16_t tag = static_cast<uint16_t>(rng() % 640);
      // The expected result is taken from the model before the tag is erased from it. Tags from
      // 512 to 639 are never in the set, so out-of-range frees are expected to fail without a case
      // of their own.
      bool want = used.count(tag) != 0;
      ASSERT_EQ(t.FreeTag(tag), want) << "seed " << seed << " step " << step;
      used.erase(tag);
    } else {
      // The list has 0 to 11 entries drawn independently, so empty lists, repeated tags and tags
      // beyond 511 all can occur.
      std::vector<uint16_t> list(rng() % 12);
      for (auto& tag : list) tag = static_cast<uint16_t>(rng() % 600);
      FramePtr f = TClaimTags(list);
      uint32_t want = 0;
      // Erasing returns 1 for a tag in the set and 0 otherwise, so a repeated tag counts once,
      // just as FreeFrameTags must count it.
      for (uint16_t tag : list) want += used.erase(tag);
      ASSERT_EQ(t.FreeFrameTags(f.get()), want) << "seed " << seed << " step " << step;
    }
    uint32_t clear = t.NumTags() - BitVector_CountSet(t.tagBitmap);
    ASSERT_EQ(t.numFreeTags, clear) << "seed " << seed << " step " << step;
    ASSERT_EQ(clear, 512u - used.size()) << "seed " << seed << " step " << step;
  }
  Log_Exit();
}

TEST(P9ServerStateTest, TagMapEntries) {
  // The map is declared before the frames, so they are destroyed first, while entries still point
  // to them. The map only borrows its frames and must neither free nor read them when it goes
  // away.
  KOLM9PServerState t(512);
  FramePtr walk = TWalk(TWALKX, 1, 1, 2);
  auto decodedOnly = std::make_unique<KOLM9PFrame>();
  // This gives the frame a decoded form but no wire bytes, so the lookup has to take the type from
  // there. The bare frame below has neither and is reported with type 255.
  decodedOnly->InitForOp(TLOPEN);
  auto bare = std::make_unique<KOLM9PFrame>();
  t.T2FMapInsert(10, 0x100, 1, walk.get());
  t.T2FMapInsert(11, 0x101, 2, decodedOnly.get());
  t.T2FMapInsert(12, 0x102, 3, bare.get());
  // An existing entry stays as it is.
  t.T2FMapInsert(10, 0x999, 99, bare.get());
  EXPECT_EQ(t.t2fMap.size(), 3u);

  struct Case {
    uint16_t clientTag;
    bool found;
    uint16_t serverTag;
    uint8_t type;
  };
  const Case cases[] = {
      {0x100, true, 10, TWALKX},  // from the wire buffer
      {0x101, true, 11, TLOPEN},  // from the decoded form
      {0x102, true, 12, 255},     // neither
      {0x999, false, 0, 0},
  };
  for (const Case& c : cases) {
    uint16_t serverTag = 0;
    uint8_t type = 0;
    EXPECT_EQ(t.T2FMapLookupServerTag(c.clientTag, &serverTag, &type), c.found) << c.clientTag;
    if (c.found) {
      EXPECT_EQ(serverTag, c.serverTag);
      EXPECT_EQ(type, c.type);
    }
  }
  uint64_t seq = 0;
  EXPECT_TRUE(t.T2FMapLookupSeqNum(10, &seq));
  // The sequence number is still 1 and not 99, which shows that the second insert under server tag
  // 10 left the first entry alone.
  EXPECT_EQ(seq, 1u);
  EXPECT_FALSE(t.T2FMapLookupSeqNum(13, &seq));

  // Two outstanding requests with one client tag: the first in map order.
  t.T2FMapInsert(20, 0x100, 4, bare.get());
  // Server tags 10 and 20 now share client tag 0x100. Which of them comes first depends on the
  // map's iteration order, so the expected tag is found by walking the map instead of being
  // written down.
  uint16_t first = 0;
  for (const auto& [tag, e] : t.t2fMap) {
    if (e.clientTag == 0x100) {
      first = tag;
      break;
    }
  }
  uint16_t serverTag = 0;
  uint8_t type = 0;
  ASSERT_TRUE(t.T2FMapLookupServerTag(0x100, &serverTag, &type));
  EXPECT_EQ(serverTag, first);

  uint16_t clientTag = 0;
  KOLM9PFrame* frame = nullptr;
  // The entry is removed and its client tag, sequence number and frame pointer are handed back, so
  // the caller can finish the request. A second call for the same server tag finds nothing, which
  // keeps a repeated reply from being matched twice.
  EXPECT_TRUE(t.T2FMapLookupAndDelete(11, &clientTag, &seq, &frame));
  EXPECT_EQ(clientTag, 0x101);
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(frame, decodedOnly.get());
  EXPECT_FALSE(t.T2FMapLookupAndDelete(11, &clientTag, &seq, &frame));
  // Four entries were made, under server tags 10, 11, 12 and 20. Only 11 was removed, and the
  // failed second removal took no other entry.
  EXPECT_EQ(t.t2fMap.size(), 3u);
}

}  // namespace
