// The frame builders: every builder's frame decodes back to the message its
// arguments describe, with the wire length the catalogue gives; names over
// 255 bytes are refused; the tag rule of the proxy over every byte value;
// the attach-name helpers (root required, the rebuilt TATTACH sized for its
// longer aname, a foreign root refused with the output left alone).

#include "kolm/p9/wire/p9_frame_builders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kolm/p9/p9_aname.h"
#include "kolm/p9/wire/p9_codec.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using KOLM9PUtil::FramePtr;

// A copy of a member of a packed record, which assertions may bind to.
template <typename T>
T Val(T v) {
  return v;
}

// A fresh decode of the frame's bytes, as a receiver sees them.
struct Decoded {
  // Copies only the first f.len bytes into a frame of its own, so a builder that reports too short
  // a length loses its tail here and fails to decode. The status is stored, not asserted, because
  // gtest's ASSERT macros can't be used in a constructor; callers check it before they read desc.
  explicit Decoded(const KOLM9PFrame& f) {
    frame.Alloc(f.len);
    std::memcpy(frame.buf, f.buf, f.len);
    frame.len = f.len;
    status = frame.Deserialize();
  }
  KOLM9PFrame frame;
  TSK_ReturnStatus status;
};

// The 36-character text form of this UUID is what the attach cases expect at the start of their
// names.
const ZARNUUID kRoot = [] {
  ZARNUUID u;
  EXPECT_TRUE(KOLMUUIDParse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", &u));
  return u;
}();

TEST(P9FrameBuildersTest, EveryBuilderEncodesItsMessage) {
  const std::string name = "entry";
  const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  P9CmdTVersion tv{};
  // Twice the 65536 that the RVersion case expects back, so that case shows the builder lowering
  // the offered msize and not echoing it.
  tv.msize = 131072;
  std::strcpy(tv.version, "9P2000.X");
  struct Case {
    const char* label;
    std::function<FramePtr()> build;
    uint8_t type;
    uint16_t tag;
    // Seven bytes of each length are the header: size 4, type 1, tag 2. A string takes a 2-byte
    // count and then its bytes without a terminator, so TXAttrCreate with "user.a" gives 7 + 4 + 2
    // + 6 + 8 + 4 = 31.
    uint32_t len;  // wire length
    // Null for messages that are a bare 7-byte header, where type, tag and length already say
    // everything.
    std::function<void(const P9CmdDesc&)> check;
  };
  const std::vector<Case> cases = {
      {"TXAttrCreate",
       [&] { return KOLM9PUtil::GenerateTXAttrCreate(1, 2, 99, true, true, "user.a"); },
       TXATTRCREATE, 1, 7 + 4 + 2 + 6 + 8 + 4,
       [](const P9CmdDesc& d) {
         EXPECT_EQ(Val(d.body.txattrcreate.fid), 2u);
         EXPECT_STREQ(d.body.txattrcreate.name, "user.a");
         EXPECT_EQ(Val(d.body.txattrcreate.attr_size), 99u);
         // The two true arguments come out as flags 3, one bit for each.
         EXPECT_EQ(Val(d.body.txattrcreate.flags), 3u);
       }},
      {"TXAttrWalk", [&] { return KOLM9PUtil::GenerateTXAttrWalk(3, 4, 5, "user.b"); }, TXATTRWALK,
       3, 7 + 8 + 2 + 6,
       [](const P9CmdDesc& d) {
         // The arguments 3, 4, 5 are tag, fid and newfid; distinct numbers in every position make
         // a swapped pair show up.
         EXPECT_EQ(Val(d.body.txattrwalk.newfid), 5u);
         EXPECT_STREQ(d.body.txattrwalk.name, "user.b");
       }},
      {"TReadlink", [] { return KOLM9PUtil::GenerateTReadlink(6, 7); }, TREADLINK, 6, 11,
       [](const P9CmdDesc& d) { EXPECT_EQ(Val(d.body.treadlink.fid), 7u); }},
      {"TReadDir", [] { return KOLM9PUtil::GenerateTReadDir(8, 9, 10, 11); }, TREADDIR, 8, 23,
       [](const P9CmdDesc& d) {
         // Here the tag is the first argument, 8, followed by fid, offset and count. The length is
         // 7 + 4 + 8 + 4 = 23.
         EXPECT_EQ(Val(d.body.treaddir.offset), 10u);
         EXPECT_EQ(Val(d.body.treaddir.count), 11u);
       }},
      {"TRead", [] { return KOLM9PUtil::GenerateTRead(12, 13, 14, 15); }, TREAD, 13, 23,
       [](const P9CmdDesc& d) {
         // Unlike GenerateTReadDir, this builder takes the fid first and the tag second: 12 is the
         // fid and 13 the tag. GenerateTWrite also has its tag second.
         EXPECT_EQ(Val(d.body.tread.fid), 12u);
         EXPECT_EQ(Val(d.body.tread.offset), 14u);
       }},
      {"TWrite", [&] { return KOLM9PUtil::GenerateTWrite(16, 17, 18, 5, data); }, TWRITE, 17, 28,
       [](const P9CmdDesc& d) {
         // The count must hold before the next line reads five bytes through data. On the wire
         // they follow a 23-byte fixed part, hence 28.
         ASSERT_EQ(Val(d.body.twrite.count), 5u);
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.body.twrite.data), 5), "hello");
       }},
      {"TAttach", [] { return KOLM9PUtil::GenerateTAttach(kRoot, 19, false); }, TATTACH, P9_NOTAG,
       7 + 8 + 2 + 2 + 44 + 4,
       [](const P9CmdDesc& d) {
         EXPECT_EQ(Val(d.body.tattach.fid), 19u);
         // All ones is 9P's "no fid" value: the attach carries no authentication fid.
         EXPECT_EQ(Val(d.body.tattach.afid), 0xFFFFFFFFu);
         EXPECT_STREQ(d.body.tattach.uname, "");
         // The name is 36 characters of UUID, a colon and the 7 of "default", which makes the 44
         // in the expected length.
         EXPECT_STREQ(d.body.tattach.aname, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0:default");
         EXPECT_EQ(Val(d.body.tattach.n_uname), 0u);
       }},
      {"TAttach management", [] { return KOLM9PUtil::GenerateTAttach(kRoot, 1, true); }, TATTACH,
       P9_NOTAG, 7 + 8 + 2 + 2 + 47 + 4,
       [](const P9CmdDesc& d) {
         // The last argument picks the volume name. "management" is three characters longer than
         // "default", so the name takes 47 bytes and not 44.
         EXPECT_STREQ(d.body.tattach.aname, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0:management");
       }},
      {"TMkdir", [&] { return KOLM9PUtil::GenerateTMkdir(20, 21, name.c_str()); }, TMKDIR, 20,
       7 + 4 + 2 + 5 + 8,
       [](const P9CmdDesc& d) {
         EXPECT_EQ(Val(d.body.tmkdir.dfid), 21u);
         // 0x41ED is octal 040755, a directory with rwxr-xr-x. The mode and gid, 4 bytes each, are
         // the final 8 of the length.
         EXPECT_EQ(Val(d.body.tmkdir.mode), 0x41EDu);
         EXPECT_EQ(Val(d.body.tmkdir.gid), 0u);
       }},
      {"TWalk one name", [&] { return KOLM9PUtil::GenerateTWalk(22, 23, 24, name.c_str()); }, TWALK,
       22, 17 + 2 + 5,
       [](const P9CmdDesc& d) {
         // Checked first because wnames[0] exists only when a name was sent. An empty name, as in
         // the next case, encodes as zero names, which in 9P clones the fid, and leaves the
         // 17-byte fixed part alone.
         ASSERT_EQ(Val(d.body.twalk->nwname), 1u);
         EXPECT_STREQ(d.body.twalk->wnames[0], "entry");
       }},
      {"TWalk clone", [] { return KOLM9PUtil::GenerateTWalk(22, 23, 24, ""); }, TWALK, 22, 17,
       [](const P9CmdDesc& d) { EXPECT_EQ(Val(d.body.twalk->nwname), 0u); }},
      {"TVersion unknown", [] { return KOLM9PUtil::GenerateTVersion(7, 8192); }, TVERSION, P9_NOTAG,
       7 + 4 + 2 + 19,
       [](const P9CmdDesc& d) {
         EXPECT_EQ(Val(d.body.tversion.msize), 8192u);
         // The first argument selects the version string: 7 yields this 19-character one, while 3
         // in the next case yields "9P2000.XRS".
         EXPECT_STREQ(d.body.tversion.version, "unknown-9p-protocol");
       }},
      {"TVersion XRS", [] { return KOLM9PUtil::GenerateTVersion(3, 65536); }, TVERSION, P9_NOTAG,
       7 + 4 + 2 + 10,
       [](const P9CmdDesc& d) { EXPECT_STREQ(d.body.tversion.version, "9P2000.XRS"); }},
      {"RVersion", [&] { return KOLM9PUtil::GenerateRVersion(tv, 25); }, RVERSION, 25,
       7 + 4 + 2 + 8,
       [](const P9CmdDesc& d) {
         // The reply is read through the tversion member, as both directions share one layout. The
         // offer of 131072 in tv has come down to 65536, while the version string is kept.
         EXPECT_EQ(Val(d.body.tversion.msize), 65536u);
         EXPECT_STREQ(d.body.tversion.version, "9P2000.X");
       }},
      {"RSetRootMCS", [] { return KOLM9PUtil::GenerateRSetRootMCS(26); }, RSETROOTMCSUUID, 26, 7,
       nullptr},
      {"RShmMap", [] { return KOLM9PUtil::GenerateRShmMap(27); }, RSHMMAP, 27, 7, nullptr},
      {"RShmUnmap", [] { return KOLM9PUtil::GenerateRShmUnmap(28); }, RSHMUNMAP, 28, 7, nullptr},
      {"RFlush", [] { return KOLM9PUtil::GenerateRFlush(29); }, RFLUSH, 29, 7, nullptr},
      {"TFSync", [] { return KOLM9PUtil::GenerateTFSync(30, 31); }, TFSYNC, 30, 11,
       [](const P9CmdDesc& d) { EXPECT_EQ(Val(d.body.tfsync.fid), 31u); }},
      {"RLError", [] { return KOLM9PUtil::GenerateRLError(32, 116); }, RLERROR, 32, 11,
       [](const P9CmdDesc& d) { EXPECT_EQ(Val(d.body.rlerror.ecode), 116u); }},
      {"TFlush", [] { return KOLM9PUtil::GenerateTFlush(33, 34); }, TFLUSH, 33, 9,
       [](const P9CmdDesc& d) { EXPECT_EQ(Val(d.body.tflush.oldtag), 34u); }},
      {"TClaimTags",
       [] {
         // Deliberately unsorted: tags[0] must come back as 5, so the builder keeps the caller's
         // order. Three 2-byte tags after a 4-byte count give 7 + 4 + 6 = 17.
         return KOLM9PUtil::GenerateTClaimTags({5, 1, 9});
       },
       TCLAIMTAGS, P9_NOTAG, 7 + 4 + 6,
       [](const P9CmdDesc& d) {
         ASSERT_EQ(Val(d.body.tclaimtags->numtags), 3u);
         EXPECT_EQ(Val(d.body.tclaimtags->tags[0]), 5u);
         EXPECT_EQ(Val(d.body.tclaimtags->tags[2]), 9u);
       }},
      {"TUnlink rmdir", [&] { return KOLM9PUtil::GenerateTUnlink(35, true, name.c_str()); },
       TUNLINKAT, P9_NOTAG, 7 + 4 + 2 + 5 + 4,
       [](const P9CmdDesc& d) {
         EXPECT_EQ(Val(d.body.tunlinkat.dirfid), 35u);
         // 0x200 is Linux's AT_REMOVEDIR, set when the second argument is true. The file case
         // below expects 0.
         EXPECT_EQ(Val(d.body.tunlinkat.flags), 0x200u);
       }},
      {"TUnlink file", [&] { return KOLM9PUtil::GenerateTUnlink(35, false, name.c_str()); },
       TUNLINKAT, P9_NOTAG, 7 + 4 + 2 + 5 + 4,
       [](const P9CmdDesc& d) { EXPECT_EQ(Val(d.body.tunlinkat.flags), 0u); }},
      {"TLCreate", [&] { return KOLM9PUtil::GenerateTLCreate(36, name.c_str()); }, TLCREATE,
       P9_NOTAG, 7 + 4 + 2 + 5 + 12,
       [](const P9CmdDesc& d) {
         EXPECT_EQ(Val(d.body.tlcreate.fid), 36u);
         // 0x81ED is octal 0100755, a regular file with rwxr-xr-x. The 12 bytes after the name are
         // flags, mode and gid.
         EXPECT_EQ(Val(d.body.tlcreate.mode), 0x81EDu);
         EXPECT_STREQ(d.body.tlcreate.name, "entry");
       }},
      {"TClunk", [] { return KOLM9PUtil::GenerateTClunk(37, 38); }, TCLUNK, 37, 11,
       [](const P9CmdDesc& d) { EXPECT_EQ(Val(d.body.tclunk.fid), 38u); }},
      {"RClunk", [] { return KOLM9PUtil::GenerateRClunk(39); }, RCLUNK, 39, 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FramePtr frame = c.build();
    // A builder can return null, as it does for a name that is too long, and everything below
    // dereferences the frame.
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->decoded);
    EXPECT_NE(frame->rcvTime, 0);
    EXPECT_EQ(frame->len, c.len);
    // The length kept beside the buffer and the size written in the frame must agree, since a
    // receiver has only the latter.
    EXPECT_EQ(frame->SizeField(), c.len);
    EXPECT_LE(frame->len, frame->capacity);
    // The checks run on this second decode, not on frame->desc, so they test the encoded bytes and
    // not the fields the builder filled in.
    Decoded d(*frame);
    ASSERT_EQ(d.status, TSK_OK);
    EXPECT_EQ(d.frame.desc.type, c.type);
    EXPECT_EQ(d.frame.desc.tag, c.tag);
    // Calling an empty std::function throws. A failed ASSERT inside a check leaves only that
    // lambda, and the loop goes on to the next case.
    if (c.check) {
      c.check(d.frame.desc);
    }
  }
}

TEST(P9FrameBuildersTest, LongNamesAreRefusedNotCut) {
  // The two sides of the limit: 255 bytes must pass whole and 256 must give no frame.
  const std::string longest(255, 'n');
  const std::string over(256, 'n');
  const std::vector<std::pair<const char*, std::function<FramePtr(const char*)>>> builders = {
      {"TXAttrCreate",
       [](const char* n) { return KOLM9PUtil::GenerateTXAttrCreate(1, 1, 0, true, false, n); }},
      {"TXAttrWalk", [](const char* n) { return KOLM9PUtil::GenerateTXAttrWalk(1, 1, 2, n); }},
      {"TMkdir", [](const char* n) { return KOLM9PUtil::GenerateTMkdir(1, 1, n); }},
      {"TWalk", [](const char* n) { return KOLM9PUtil::GenerateTWalk(1, 1, 2, n); }},
      {"TUnlink", [](const char* n) { return KOLM9PUtil::GenerateTUnlink(1, false, n); }},
      {"TLCreate", [](const char* n) { return KOLM9PUtil::GenerateTLCreate(1, n); }},
  };
  for (const auto& [label, build] : builders) {
    SCOPED_TRACE(label);
    FramePtr whole = build(longest.c_str());
    ASSERT_NE(whole, nullptr);
    Decoded d(*whole);
    ASSERT_EQ(d.status, TSK_OK);
    // Searching the raw bytes for all 255 characters shows that the name was not shortened on its
    // way into the frame.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(whole->buf), whole->len).find(longest),
              std::string::npos);
    EXPECT_EQ(build(over.c_str()), nullptr);
  }
}

TEST(P9FrameBuildersTest, OpNeedsClaimTagsHoldsBackExactlyTheChangingRequests) {
  // The types for which OpNeedsClaimTags must answer false. Any other byte value, including
  // replies and values that name no message, must answer true, so a new request type is held back
  // until it is added here and in the function.
  const std::set<int> released = {TSTATFS, TLOPEN,     TREADLINK, TGETATTR, TXATTRWALK, TREADDIR,
                                  TWALKX,  TCLAIMTAGS, TREADX,    TWRITEX,  TVERSION,   TATTACH,
                                  TFLUSH,  TWALK,      TREAD,     TWRITE,   TCLUNK};
  // A set drops duplicates, so this fails if two of the constants share a value or one is listed
  // twice.
  ASSERT_EQ(released.size(), 17u);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int type = 0; type < 256; type++) {
    EXPECT_EQ(KOLM9PUtil::OpNeedsClaimTags(static_cast<uint8_t>(type)), released.count(type) == 0)
        << P9Cmd_TypeName(static_cast<uint8_t>(type)) << " (" << type << ")";
  }
}

// A decoded TATTACH as a client sends it.
FramePtr ClientAttach(const std::string& aname, uint32_t fid = 7) {
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TATTACH);
  frame->desc.tag = 0x44;
  // Clears the whole body first, so that no field or string tail is left undefined before the
  // members are set.
  std::memset(&frame->desc.body.tattach, 0, sizeof frame->desc.body.tattach);
  frame->desc.body.tattach.fid = fid;
  frame->desc.body.tattach.afid = 0xFFFFFFFF;
  std::strcpy(frame->desc.body.tattach.uname, "someone");
  std::strcpy(frame->desc.body.tattach.aname, aname.c_str());
  frame->desc.body.tattach.n_uname = 1000;
  // A client's frame holds its message and nothing more.
  frame->Alloc(static_cast<unsigned>(P9Cmd_SerializeSize(&frame->desc)));
  // The buffer was sized by P9Cmd_SerializeSize just above, so this also fails if that size falls
  // short of what is written. For a 44-character aname and "someone" it is 7 + 8 + 9 + 46 + 4 = 74
  // bytes.
  EXPECT_EQ(frame->Serialize(nullptr), TSK_OK);
  return frame;
}

TEST(P9FrameBuildersTest, ParseAnameNeedsARootUUID) {
  const std::string root = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  struct Case {
    std::string aname;
    TSK_ReturnStatus status;
  };
  // A root without a volume part is accepted. A well-formed but all-zero root is refused just like
  // text that is no UUID at all.
  const std::vector<Case> cases = {
      {root + ":default", TSK_OK},
      {root, TSK_OK},
      {root + ":management~2", TSK_OK},
      {"00000000-0000-0000-0000-000000000000:default", TSK_FAILURE},
      {"not an aname", TSK_FAILURE},
      {"", TSK_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aname);
    // Made before the call so that the message logged by ParseAname is caught.
    LogCapture logs;
    KOLMVolLocator locator;
    EXPECT_EQ(KOLM9PUtil::ParseAname(*ClientAttach(c.aname), &locator), c.status);
    // Tests both directions: the message must appear, quoting the aname, when parsing fails and
    // must be absent when it succeeds.
    EXPECT_EQ(LogCapture::Contains("PROXY: ParseAname: no root MCS in aname '" + c.aname + "'"),
              c.status != TSK_OK);
  }
}

TEST(P9FrameBuildersTest, GenerateTAttachFrameRebuildsForTheOwningServer) {
  const std::string root = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string aname;
    std::string rebuilt;
  };
  // Only the root changes, to the zero UUID; the volume and the part after "~" carry over. With
  // the bare root the aname grows from 36 to 47 bytes and the frame from 66 to 77, so a buffer of
  // the client frame's size would be too small.
  const std::vector<Case> cases = {
      {root + ":default", zero + ":default"},
      // Longer than the client's: the root alone names the management volume.
      {root, zero + ":management"},
      {root + ":11223344-5566-7788-99aa-bbccddeeff00~3",
       zero + ":11223344-5566-7788-99aa-bbccddeeff00~3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aname);
    FramePtr client = ClientAttach(c.aname);
    FramePtr out;
    ASSERT_EQ(KOLM9PUtil::GenerateTAttachFrame(kRoot, *client, &out), TSK_OK);
    ASSERT_NE(out, nullptr);
    Decoded d(*out);
    ASSERT_EQ(d.status, TSK_OK);
    // Refers into d, so d has to outlive these checks.
    const P9CmdTAttach& a = d.frame.desc.body.tattach;
    // Tag, fid, uname and n_uname must be the client's own.
    EXPECT_EQ(d.frame.desc.tag, 0x44);
    EXPECT_EQ(a.fid, 7u);
    EXPECT_EQ(a.afid, 0xFFFFFFFFu);
    EXPECT_STREQ(a.uname, "someone");
    EXPECT_EQ(a.n_uname, 1000u);
    EXPECT_STREQ(a.aname, c.rebuilt.c_str());
  }

  // Another store's root: refused, and what out held stays.
  ZARNUUID other;
  ASSERT_TRUE(KOLMUUIDParse("11223344-5566-7788-99aa-bbccddeeff00", &other));
  LogCapture logs;
  // Any existing frame will do; it gives out something to lose if a refused call were to touch it.
  FramePtr out = KOLM9PUtil::GenerateRFlush(1);
  // Kept only to compare addresses; out still owns the frame.
  KOLM9PFrame* held = out.get();
  EXPECT_EQ(KOLM9PUtil::GenerateTAttachFrame(other, *ClientAttach(root + ":default"), &out),
            TSK_FAILURE);
  EXPECT_EQ(out.get(), held);
  // The message gives the root from the client's aname first, then the one passed as argument.
  EXPECT_TRUE(LogCapture::Contains("PROXY: GenerateTAttachFrame: connect " + root + " but " +
                                   "11223344-5566-7788-99aa-bbccddeeff00"));
  // The zero root is refused as input even though rebuilt frames carry it, so a frame made by this
  // function can't be passed through it again.
  EXPECT_EQ(KOLM9PUtil::GenerateTAttachFrame(kRoot, *ClientAttach(zero + ":default"), &out),
            TSK_FAILURE);
  EXPECT_EQ(out.get(), held);
}

}  // namespace
