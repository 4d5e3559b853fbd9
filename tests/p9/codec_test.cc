// The codec: round trip of every served type, refusals, golden bytes, limits
// and truncated input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_types.h"
#include "tests/p9/codec_samples.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using p9test::DecodeFrame;
using p9test::EncodeFrame;
using p9test::FillSample;
using p9test::SampleFrame;
using Bytes = std::vector<uint8_t>;

// Returns a copy. The gtest macros take their arguments by reference, and a reference cannot be
// bound to a packed field that may be misaligned.
template <typename T>
T V(T value) {
  return value;
}

// The 77 types with a serialiser.
const std::vector<uint8_t>& ServedTypes() {
  // Holds named types that the codec also encodes and decodes. A name alone is not enough: TLERROR
  // has one and is missing here. A type added to the codec needs an entry here and a case in
  // FillSample if its body is not empty.
  static const std::vector<uint8_t> types = {
      RLERROR,
      RSTATFS,
      TSTATFS,
      TLOPEN,
      RLOPEN,
      TLCREATE,
      RLCREATE,
      TSYMLINK,
      RSYMLINK,
      TMKNOD,
      RMKNOD,
      TREADLINK,
      RREADLINK,
      TGETATTR,
      RGETATTR,
      TSETATTR,
      RSETATTR,
      TXATTRWALK,
      RXATTRWALK,
      TXATTRCREATE,
      RXATTRCREATE,
      TREADDIR,
      RREADDIR,
      TFSYNC,
      RFSYNC,
      TLOCK,
      RLOCK,
      TGETLOCK,
      RGETLOCK,
      TLINK,
      RLINK,
      TMKDIR,
      RMKDIR,
      TRENAMEAT,
      RRENAMEAT,
      TUNLINKAT,
      RUNLINKAT,
      TSETVMCONTEXTID,
      RSETVMCONTEXTID,
      TTLSHANDSHAKE,
      RTLSHANDSHAKE,
      TRPC,
      RRPC,
      TWALKX,
      RWALKX,
      TLCREATEX,
      RLCREATEX,
      TSETCLIENTUUID,
      RSETCLIENTUUID,
      TCLAIMTAGS,
      RCLAIMTAGS,
      TSETROOTMCSUUID,
      RSETROOTMCSUUID,
      TREADX,
      RREADX,
      TWRITEX,
      RWRITEX,
      TVERSION,
      RVERSION,
      TATTACH,
      RATTACH,
      TFLUSH,
      RFLUSH,
      TWALK,
      RWALK,
      TREAD,
      RREAD,
      TWRITE,
      RWRITE,
      TCLUNK,
      RCLUNK,
      TSHMMAP,
      RSHMMAP,
      TSHMUNMAP,
      RSHMUNMAP,
      TXATTRSET,
      RXATTRSET,
  };
  return types;
}

// Body lengths of the samples, worked out by hand from the wire layouts.
struct SampleLen {
  uint8_t type;
  // Counts the whole frame, including the 7 header bytes: 4 of size, 1 of type and 2 of tag.
  size_t frameLen;
};
// Each sum lists the fields in wire order. A string costs 2 bytes of length plus its characters,
// without a NUL: the TWALK sample is 7 + 10 + 5 + 7 + 5 = 34 bytes.
const SampleLen kSampleLens[] = {
    {RLERROR, 11},
    {RSTATFS, 7 + 60},
    {TLCREATE, 7 + 4 + 2 + 12 + 12},
    {TSYMLINK, 7 + 4 + 2 + 4 + 2 + 18 + 4},
    {RGETATTR, 7 + 8 + 13 + 132},
    {TSETATTR, 7 + 60},
    {RREADDIR, 7 + 4 + (24 + 1) + (24 + 2) + (24 + 5) + (24 + 34)},
    {TLOCK, 7 + 4 + 1 + 4 + 8 + 8 + 4 + 2 + 6},
    {RWALKX, 7 + 2 + 2 * 13 + 32},
    {RLCREATEX, 7 + 13 + 4 + 32},
    {TSETCLIENTUUID, 23},
    {TSETROOTMCSUUID, 23},
    {TCLAIMTAGS, 7 + 4 + 3 * 2},
    {TREADX, 7 + 4 + 8 + 4 + 4 + 4 + 3 * 8},
    {TSHMMAP, 7 + 12 + 2 * 8},
    {TVERSION, 7 + 4 + 2 + 8},
    {TATTACH, 7 + 4 + 4 + 2 + 4 + 2 + 5 + 4},
    {TWALK, 7 + 10 + (2 + 3) + (2 + 5) + (2 + 3)},
    {TREAD, 7 + 16},
    {RREAD, 7 + 4 + 33},
    {TWRITE, 7 + 16 + 33},
    {TXATTRSET, 7 + 4 + 2 + 9 + 8 + 4 + 1 + 10},
    {TRPC, 7 + 4 + 20},
    {TCLUNK, 11},
    {RCLUNK, 7},
};

// Every byte is followed by a space, the last one too, so expected strings have to end in a space.
std::string Hex(const Bytes& b) {
  std::string s;
  // Two digits, the space and the NUL.
  char tmp[4];
  for (uint8_t c : b) {
    snprintf(tmp, sizeof(tmp), "%02x ", c);
    s += tmp;
  }
  return s;
}

TEST(P9Codec, TheTableServesExactlyTheSampledTypes) {
  std::set<uint8_t> listed(ServedTypes().begin(), ServedTypes().end());
  // The set drops duplicates, so a type listed twice would make this count fall short.
  EXPECT_EQ(listed.size(), 77u);
  for (unsigned t = 0; t < 256; t++) {
    // Compared in both directions: a listed type that is not served fails, and so does a served
    // type that is not listed.
    EXPECT_EQ(P9Cmd_IsServed(static_cast<uint8_t>(t)), listed.count(static_cast<uint8_t>(t)) == 1)
        << P9Cmd_TypeName(static_cast<uint8_t>(t));
  }
}

// Encode, decode, encode again: the two frames are the same bytes, and the
// decoder consumed exactly the frame.
TEST(P9Codec, RoundTripOfEveryServedTypeIsByteIdentical) {
  for (uint8_t type : ServedTypes()) {
    SCOPED_TRACE(P9Cmd_TypeName(type));
    Bytes first = SampleFrame(type);
    ASSERT_FALSE(first.empty());
    // The size field counts itself, so it equals the full frame length.
    EXPECT_EQ(P9GetLE32(first.data()), first.size());
    EXPECT_EQ(first[4], type);
    EXPECT_EQ(P9GetLE16(first.data() + 5), 0x1234 + type);

    P9CmdDesc d;
    // The decoder is given the frame without its size field.
    P9Buff b{first.data() + 4, first.size() - 4, 0};
    // The order matters: initialising would wipe the type, and allocating needs it.
    P9Cmd_Init(&d);
    d.type = type;
    P9Cmd_AllocBody(&d);
    ASSERT_EQ(P9Cmd_Deserialize(&b, &d), TSK_OK);
    // Four less than the frame, since the position counts from the type byte.
    EXPECT_EQ(b.pos, first.size() - 4);
    EXPECT_EQ(d.type, type);
    EXPECT_EQ(d.tag, 0x1234 + type);
    // Has to happen while `first` is alive and before the body is freed, because decoded byte data
    // still points into `first`.
    Bytes second = EncodeFrame(&d);
    EXPECT_EQ(Hex(second), Hex(first));
    P9Cmd_FreeBody(&d);
    // The fuzz seed corpus is this table: KOLM_P9_WRITE_CORPUS=dir writes it.
    if (const char* dir = getenv("KOLM_P9_WRITE_CORPUS")) {
      // One file per type, named after it. The directory has to exist already, as opening a file
      // does not create it.
      std::string path = std::string(dir) + "/" + P9Cmd_TypeName(type);
      FILE* f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr) << path;
      fwrite(first.data(), 1, first.size(), f);
      fclose(f);
    }
  }
}

TEST(P9Codec, SampleFramesHaveTheirWireLengths) {
  for (const SampleLen& c : kSampleLens) {
    EXPECT_EQ(SampleFrame(c.type).size(), c.frameLen) << P9Cmd_TypeName(c.type);
  }
}

TEST(P9Codec, DecodedFieldsMatchTheSample) {
  {
    P9CmdDescHolder d(0);
    // The temporary frame is gone after this statement. That is fine for this type, which holds
    // plain values and no pointer into the frame.
    ASSERT_EQ(DecodeFrame(SampleFrame(RGETATTR), d.get()), TSK_OK);
    // Packed members are compared by value, never bound to a reference.
    const P9CmdRGetAttr& r = d->body.rgetattr;
    EXPECT_EQ(V(r.valid), 0x7ffu);
    EXPECT_EQ(V(r.qid.type), 0x80);
    EXPECT_EQ(V(r.qid.path), 0x1234u);
    EXPECT_EQ(V(r.attr.size), 123456789u);
    EXPECT_EQ(V(r.attr.data_version), 6u);
    P9Cmd_FreeBody(d.get());
  }
  {
    // Byte data is not copied: it points into the frame.
    Bytes f = SampleFrame(TWRITE);
    P9CmdDescHolder d(0);
    ASSERT_EQ(DecodeFrame(f, d.get()), TSK_OK);
    // 7 header bytes, then fid (4), offset (8) and count (4) come before the data. `f` is a named
    // variable so that the pointer stays valid here.
    EXPECT_EQ(V(d->body.twrite.data), f.data() + 7 + 16);
    EXPECT_EQ(V(d->body.twrite.count), p9test::kSampleBytesCount);
    P9Cmd_FreeBody(d.get());
  }
  {
    Bytes f = SampleFrame(TWALKX);
    P9CmdDescHolder d(0);
    ASSERT_EQ(DecodeFrame(f, d.get()), TSK_OK);
    // The second name is checked as well, since reaching it requires stepping over the length and
    // characters of the first.
    EXPECT_EQ(d->body.twalk->nwname, 3);
    EXPECT_STREQ(d->body.twalk->wnames[1], "share");
    P9Cmd_FreeBody(d.get());
  }
}

TEST(P9Codec, QidTravelsAsTypeVersionPath) {
  Bytes f = SampleFrame(RATTACH);
  ASSERT_EQ(f.size(), 20u);
  // After type 0x80 come version 12 and the path, each with its lowest byte first. Because the
  // struct starts with the path, the record cannot be copied to the wire as one block.
  EXPECT_EQ(Hex(Bytes(f.begin() + 7, f.end())), "80 0c 00 00 00 ef be fe ca ce fa ed fe ");
}

TEST(P9Codec, NamedOnlyTypesAreRefusedWithTheNotHandledLine) {
  for (unsigned t = 0; t < 256; t++) {
    uint8_t type = static_cast<uint8_t>(t);
    if (P9Cmd_IsServed(type)) continue;
    SCOPED_TRACE(t);
    // Decoding.
    LogCapture logs;
    // Nine zero bytes follow the 7-byte header, so the refusal is due to the type and not to a
    // body that ran out.
    Bytes frame = {7, 0, 0, 0, type, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    P9CmdDescHolder d(0);
    P9Buff b{frame.data() + 4, frame.size() - 4, 0};
    // The holder was made for type 0, so the type under test is set by hand for both calls.
    d->type = type;
    EXPECT_EQ(P9Cmd_Deserialize(&b, d.get()), TSK_BAD_PARAM);
    // Encoding.
    Bytes out(64);
    P9Buff e{out.data(), out.size(), 0};
    // Uses the descriptor left by the refused decode, whose type is still the one under test. 64
    // bytes leave plenty of room for a header.
    EXPECT_EQ(P9Cmd_Serialize(d.get(), &e), TSK_BAD_PARAM);
    std::vector<std::string> lines = LogCapture::Lines();
    // From 146 upwards a refusal is silent. Below that each direction writes exactly one line, so
    // two are expected, the decoder's first. The printed lines[0] is evaluated only if the check
    // fails, when the list is not empty.
    if (t >= MAX_CMD_ID) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 2u);
      char want[128];
      // The two wordings differ: the decoder prints the number in decimal and the encoder in
      // hexadecimal. Type 10, for example, shows as (10) and (0xa).
      snprintf(want, sizeof(want), "P9Cmd_Deserialize: Cmd %s (%u) not handled\n",
               P9Cmd_TypeName(type), t);
      EXPECT_EQ(lines[0], want);
      snprintf(want, sizeof(want), "P9Cmd_Serialize: cmd %s (0x%x) not handled\n",
               P9Cmd_TypeName(type), t);
      EXPECT_EQ(lines[1], want);
    }
  }
}

TEST(P9Codec, GoldenErrorFrame) {
  uint8_t buf[16];
  // The fill value shows which bytes were written: byte 11 has to keep it.
  std::memset(buf, 0xEE, sizeof(buf));
  P9Buff b{buf, sizeof(buf), 0};
  ASSERT_TRUE(P9Cmd_SerializeError(0x0102, &b, 22));
  EXPECT_EQ(b.pos, 11u);
  // The size stays zero for the caller to patch. Then come type 7, tag 0x0102 with its low byte
  // first, and 22 as 0x16 in four bytes.
  EXPECT_EQ(Hex(Bytes(buf, buf + 11)), "00 00 00 00 07 02 01 16 00 00 00 ");
  EXPECT_EQ(buf[11], 0xEE);

  // One byte short of the 11 needed; this encoder reports it by returning false and writes no log
  // line.
  P9Buff small{buf, 10, 0};
  LogCapture logs;
  EXPECT_FALSE(P9Cmd_SerializeError(1, &small, 22));
  EXPECT_TRUE(LogCapture::Lines().empty());
}

TEST(P9Codec, ClunkIsElevenBytesAndNeedsThemAll) {
  P9CmdDescHolder d(TCLUNK, 5);
  d->body.tclunk.fid = 3;
  Bytes f = EncodeFrame(d.get());
  // 0x0b is the full length 11, 0x78 the type 120, then tag 5 and fid 3.
  EXPECT_EQ(Hex(f), "0b 00 00 00 78 05 00 03 00 00 00 ");

  // 10 has room for the header but not for the whole fid; 6 and 0 do not even hold the header.
  struct Case {
    size_t capacity;
    TSK_ReturnStatus status;
  } cases[] = {{11, TSK_OK}, {10, TSK_BAD_PARAM}, {6, TSK_BAD_PARAM}, {0, TSK_BAD_PARAM}};
  for (const Case& c : cases) {
    LogCapture logs;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.capacity + 1]);
    P9Buff b{buf.get(), c.capacity, 0};
    EXPECT_EQ(P9Cmd_Serialize(d.get(), &b), c.status) << c.capacity;
    if (c.status == TSK_OK) {
      EXPECT_EQ(b.pos, 11u);
    }
    // Too small for the header: refused without a line.
    if (c.capacity < 7) {
      EXPECT_TRUE(LogCapture::Lines().empty());
    }
  }
}

TEST(P9Codec, SerializeSizeMatchesTheEncoding) {
  P9CmdDescHolder walk(TWALKX);
  walk->body.twalk->nwname = 2;
  std::strcpy(walk->body.twalk->wnames[0], "a");
  std::strcpy(walk->body.twalk->wnames[1], "bc");
  // 7 header bytes, 10 for the two fids and the count, then 2 + 1 and 2 + 2 for the names.
  EXPECT_EQ(P9Cmd_SerializeSize(walk.get()), 24u);
  EXPECT_EQ(EncodeFrame(walk.get()).size(), 24u);

  P9CmdDescHolder plainWalk(TWALK);
  // TWALK has the same body as TWALKX but no size computed in advance, so a caller has to cope
  // with P9_SIZE_UNKNOWN even for a served type.
  EXPECT_EQ(P9Cmd_SerializeSize(plainWalk.get()), P9_SIZE_UNKNOWN);

  P9CmdDescHolder attach(TATTACH);
  // With both strings empty only their length fields remain: 7 + 4 + 4 + 2 + 2 + 4.
  EXPECT_EQ(P9Cmd_SerializeSize(attach.get()), 23u);

  // For these types the size is known before encoding; it has to match the encoder exactly,
  // variable-length strings and data included.
  for (uint8_t type : {TXATTRWALK, TXATTRCREATE, TSETVMCONTEXTID, TCLUNK, TTLSHANDSHAKE, TRPC, RRPC,
                       TWALKX, TSETCLIENTUUID, TSETROOTMCSUUID, TVERSION, TATTACH}) {
    P9CmdDescHolder d(type);
    FillSample(d.get());
    EXPECT_EQ(P9Cmd_SerializeSize(d.get()), EncodeFrame(d.get()).size()) << P9Cmd_TypeName(type);
  }
  // Served types without a size and numbers without a message get the same answer. The casts give
  // all list elements one type, which the braced list in a range loop needs.
  for (unsigned type : {unsigned{TREAD}, unsigned{RREADDIR}, unsigned{TLCREATE}, 146u, 200u}) {
    P9CmdDescHolder d(static_cast<uint8_t>(type));
    EXPECT_EQ(P9Cmd_SerializeSize(d.get()), P9_SIZE_UNKNOWN) << type;
  }
}

// Builds a frame by hand: header, then the given body bytes.
struct FrameBuilder {
  Bytes bytes;
  // The size field stays zero until done() fills it in. The tag goes in low byte first.
  explicit FrameBuilder(uint8_t type, uint16_t tag = 1) {
    bytes = {0, 0, 0, 0, type, uint8_t(tag), uint8_t(tag >> 8)};
  }
  FrameBuilder& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // The wider writers split a value into halves and put the lower one first, so u16(0x0102)
  // appends 02 01 whatever the byte order of the host.
  FrameBuilder& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  FrameBuilder& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  FrameBuilder& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  // Writes a 2-byte length and the characters without a NUL. The length is cut to 16 bits, so a
  // text has to stay below 65536 characters.
  FrameBuilder& str(const std::string& s) {
    u16(static_cast<uint16_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // 13 bytes in wire order, with fixed version 1 and path 2.
  FrameBuilder& qid(uint8_t type) { return u8(type).u32(1).u64(2); }
  FrameBuilder& fill(size_t n, uint8_t v = 0) {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
  // Sets the size to what has been appended so far, trailing filler included, and returns a copy.
  Bytes done() {
    P9PutLE32(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
  }
};

// Decodes into a descriptor the caller has prepared: unlike DecodeFrame it allocates no body, so
// the holder must be created with the frame's type if that type has an out-of-line body. The copy
// is freed on return, so a decoded data pointer must not be followed afterwards. The frame needs
// at least 4 bytes, or the length below would wrap around.
TSK_ReturnStatus Decode(const Bytes& frame, P9CmdDescHolder* holder) {
  // An exact-size copy, so that a read past the frame is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size()]);
  std::memcpy(copy.get(), frame.data(), frame.size());
  P9CmdDesc* d = holder->get();
  P9Buff b{copy.get() + 4, frame.size() - 4, 0};
  return P9Cmd_Deserialize(&b, d);
}

// Each limit is tried at its last accepted and first refused count. The builders append as many
// elements as the count says, so a refusal comes from the limit and not from missing bytes.
TEST(P9Codec, CountedListLimits) {
  auto walk = [](uint16_t n) {
    FrameBuilder f(TWALK);
    f.u32(1).u32(2).u16(n);
    for (uint16_t i = 0; i < n; i++) f.str("n");
    return f.done();
  };
  auto rwalk = [](uint16_t n) {
    FrameBuilder f(RWALK);
    f.u16(n);
    for (uint16_t i = 0; i < n; i++) f.qid(0);
    return f.done();
  };
  auto claim = [](uint32_t n) {
    FrameBuilder f(TCLAIMTAGS);
    f.u32(n);
    for (uint32_t i = 0; i < n; i++) f.u16(uint16_t(i));
    return f.done();
  };
  auto readx = [](uint8_t type, uint32_t n) {
    FrameBuilder f(type);
    // Fid, offset, size, start and page count, 24 bytes in all, followed by 8 bytes per page.
    f.u32(1).u64(0).u32(4096).u32(0).u32(n);
    for (uint32_t i = 0; i < n; i++) f.u64(i);
    return f.done();
  };
  auto shm = [](uint8_t type, uint32_t n) {
    FrameBuilder f(type);
    // Flags, entry size and entry count, followed by 8 bytes per entry.
    f.u32(0).u32(4096).u32(n);
    for (uint32_t i = 0; i < n; i++) f.u64(i);
    return f.done();
  };
  struct Case {
    const char* what;
    uint8_t type;
    Bytes frame;
    TSK_ReturnStatus status;
  } cases[] = {
      {"clone walk", TWALK, walk(0), TSK_OK},
      {"16 names", TWALK, walk(16), TSK_OK},
      {"17 names", TWALK, walk(17), TSK_BAD_PARAM},
      {"16 qids", RWALK, rwalk(16), TSK_OK},
      {"17 qids", RWALK, rwalk(17), TSK_BAD_PARAM},
      {"0 tags", TCLAIMTAGS, claim(0), TSK_OK},
      {"1024 tags", TCLAIMTAGS, claim(1024), TSK_OK},
      {"1025 tags", TCLAIMTAGS, claim(1025), TSK_BAD_PARAM},
      {"1024 pages", TREADX, readx(TREADX, 1024), TSK_OK},
      {"1025 pages", TREADX, readx(TREADX, 1025), TSK_BAD_PARAM},
      {"1025 write pages", TWRITEX, readx(TWRITEX, 1025), TSK_BAD_PARAM},
      {"1024 entries", TSHMMAP, shm(TSHMMAP, 1024), TSK_OK},
      {"1025 entries", TSHMUNMAP, shm(TSHMUNMAP, 1025), TSK_BAD_PARAM},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    P9CmdDescHolder d(c.type);
    EXPECT_EQ(Decode(c.frame, &d), c.status);
    if (c.status != TSK_OK) continue;
    // What decodes encodes to the same bytes.
    EXPECT_EQ(Hex(EncodeFrame(d.get())), Hex(c.frame));
  }
  // With no names left, 7 + 4 + 4 + 2 bytes remain; the empty tag list below is 7 + 4.
  EXPECT_EQ(walk(0).size(), 17u);
  EXPECT_EQ(claim(0).size(), 11u);
}

TEST(P9Codec, EncodingRefusesListsOverTheirLimit) {
  struct Case {
    uint8_t type;
    // `over` picks the first count past the limit; otherwise the setter uses the limit itself,
    // which has to pass.
    void (*set)(P9CmdDesc*, bool over);
  } cases[] = {
      {TWALKX, [](P9CmdDesc* d, bool over) { d->body.twalk->nwname = over ? 17 : 16; }},
      {RWALK, [](P9CmdDesc* d, bool over) { d->body.rwalk.nwqid = over ? 17 : 16; }},
      {RWALKX, [](P9CmdDesc* d, bool over) { d->body.rwalkx.nwqid = over ? 17 : 16; }},
      {TCLAIMTAGS,
       [](P9CmdDesc* d, bool over) { d->body.tclaimtags->numtags = over ? 1025 : 1024; }},
      {TREADX, [](P9CmdDesc* d, bool over) { d->body.treadx->npages = over ? 1025 : 1024; }},
      {TSHMMAP, [](P9CmdDesc* d, bool over) { d->body.tshmmap->numEntries = over ? 1025 : 1024; }},
      {RREADDIR, [](P9CmdDesc* d, bool over) { d->body.rreaddir->numEntries = over ? 129 : 128; }},
  };
  for (const Case& c : cases) {
    for (bool over : {false, true}) {
      SCOPED_TRACE(std::string(P9Cmd_TypeName(c.type)) + (over ? " over" : " at"));
      // Only the count is set. The elements keep the empty values of a new holder, which are valid
      // to encode.
      P9CmdDescHolder d(c.type);
      c.set(d.get(), over);
      LogCapture logs;
      // Far larger than any of these messages, so only the count can be the reason for a refusal.
      Bytes out(1 << 17);
      P9Buff b{out.data(), out.size(), 0};
      EXPECT_EQ(P9Cmd_Serialize(d.get(), &b), over ? TSK_BAD_PARAM : TSK_OK);
      if (over) {
        // This refusal leaves a log line with the type's name, unlike a buffer too small for the
        // header, which is silent.
        EXPECT_TRUE(
            LogCapture::Contains(std::string("Failed to serialize op ") + P9Cmd_TypeName(c.type)));
      }
    }
  }
}

// A string may fill its array except for one byte, kept for the NUL: 63 of 64, 255 of 256, 4095 of
// 4096. One more gives TSK_NAME_TOO_LONG, which tells a complete but oversized string apart from a
// damaged frame, TSK_BAD_PARAM.
TEST(P9Codec, StringLimits) {
  auto version = [](size_t len) {
    return FrameBuilder(TVERSION).u32(8192).str(std::string(len, 'v')).done();
  };
  auto name = [](size_t len) {
    return FrameBuilder(TXATTRWALK).u32(1).u32(2).str(std::string(len, 'n')).done();
  };
  auto target = [](size_t len) {
    return FrameBuilder(RREADLINK).str(std::string(len, 't')).done();
  };
  struct Case {
    const char* what;
    uint8_t type;
    Bytes frame;
    TSK_ReturnStatus status;
  } cases[] = {
      {"63-byte version", TVERSION, version(63), TSK_OK},
      {"64-byte version", TVERSION, version(64), TSK_NAME_TOO_LONG},
      {"255-byte name", TXATTRWALK, name(255), TSK_OK},
      {"256-byte name", TXATTRWALK, name(256), TSK_NAME_TOO_LONG},
      {"empty name", TXATTRWALK, name(0), TSK_OK},
      {"4095-byte target", RREADLINK, target(4095), TSK_OK},
      {"4096-byte target", RREADLINK, target(4096), TSK_NAME_TOO_LONG},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    P9CmdDescHolder d(c.type);
    EXPECT_EQ(Decode(c.frame, &d), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(Hex(EncodeFrame(d.get())), Hex(c.frame));
    }
  }

  // A string longer than the bytes at hand fails and leaves its destination
  // all zeros.
  Bytes shortName = FrameBuilder(TXATTRWALK).u32(1).u32(2).u16(10).fill(4, 'x').done();
  P9CmdDescHolder d(TXATTRWALK);
  // Filled with a letter first, because in a fresh holder zeros would prove nothing. The frame
  // announces 10 characters and has 4; even those must not remain.
  std::memset(d->body.txattrwalk.name, 'q', sizeof(d->body.txattrwalk.name));
  EXPECT_EQ(Decode(shortName, &d), TSK_BAD_PARAM);
  for (char c : d->body.txattrwalk.name) ASSERT_EQ(c, 0);

  // Encoding bounds each string by its array: one without its NUL inside the
  // array is refused, never measured past it.
  P9CmdDescHolder v(TVERSION);
  // All 64 bytes are letters, so there is no NUL inside the array.
  std::memset(v->body.tversion.version, 'v', sizeof(v->body.tversion.version));
  v->body.tversion.msize = 8192;
  EXPECT_TRUE(EncodeFrame(v.get()).empty());
  // With the last byte as NUL the text is 63 long, and 7 + 4 + 2 bytes come before it.
  v->body.tversion.version[63] = '\0';
  EXPECT_EQ(EncodeFrame(v.get()).size(), 13u + 63u);
  P9CmdDescHolder ent(RREADDIR);
  ent->body.rreaddir->numEntries = 1;
  std::memset(ent->body.rreaddir->entries[0].name, 'e', P9_NAME_SIZE);
  EXPECT_TRUE(EncodeFrame(ent.get()).empty());
}

TEST(P9Codec, DirectoryListingDecoding) {
  // An entry is 13 bytes of qid, 8 of offset, 1 of type and 2 of name length, so 24 plus the name.
  auto entry = [](FrameBuilder& f, const std::string& name) { f.qid(0).u64(7).u8(8).str(name); };
  // Three whole entries, and a count that cuts the last one.
  FrameBuilder cut(RREADDIR);
  // The count is in bytes, not entries. The three entries take 78 bytes and the count says 76,
  // which ends inside "ccc". The frame does hold the missing 2 bytes, so the decoder has to stop
  // at the count and not at the frame's end.
  cut.u32(3 * 24 + 1 + 2 + 3 - 2);
  entry(cut, "a");
  entry(cut, "bb");
  entry(cut, "ccc");
  Bytes cutFrame = cut.done();

  FrameBuilder whole(RREADDIR);
  whole.u32(2 * 24 + 1 + 2);
  entry(whole, "a");
  entry(whole, "bb");
  whole.fill(9, 0xAA);  // after the body: ignored
  Bytes wholeFrame = whole.done();

  FrameBuilder tooMany(RREADDIR);
  // One entry more than the array holds, each 24 + 1 bytes, with a correct byte count so that only
  // the entry limit is broken.
  tooMany.u32(129 * 25);
  for (int i = 0; i < 129; i++) entry(tooMany, "x");

  FrameBuilder beyond(RREADDIR);
  // Announces 100 bytes where only 25 follow. The expected 0 entries show that the count is
  // checked before any entry is read.
  beyond.u32(100);
  entry(beyond, "a");

  struct Case {
    const char* what;
    Bytes frame;
    TSK_ReturnStatus status;
    uint32_t numEntries;
  } cases[] = {
      {"empty", FrameBuilder(RREADDIR).u32(0).done(), TSK_OK, 0},
      {"two and trailing bytes", wholeFrame, TSK_OK, 2},
      {"truncated last entry", cutFrame, TSK_BAD_PARAM, 2},
      {"129th entry", tooMany.done(), TSK_BAD_PARAM, 128},
      {"count beyond the frame", beyond.done(), TSK_BAD_PARAM, 0},
      {"no count", FrameBuilder(RREADDIR).u16(0).done(), TSK_BAD_PARAM, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    P9CmdDescHolder d(RREADDIR);
    EXPECT_EQ(Decode(c.frame, &d), c.status);
    // Checked after failures too: the number then tells how many whole entries were stored before
    // the decoder gave up, 2 for the truncated listing and 128 for the overlong one.
    EXPECT_EQ(d->body.rreaddir->numEntries, c.numEntries);
  }
}

// A count is compared with the bytes left in the frame. The xattr length is 64 bits wide, and its
// value 1 << 40 has 32 zero low bits, so narrowing it would turn it into 0 and let the frame pass.
TEST(P9Codec, ByteDataBoundedByTheFrame) {
  struct Case {
    const char* what;
    uint8_t type;
    Bytes frame;
    TSK_ReturnStatus status;
  } cases[] = {
      {"write fits", TWRITE, FrameBuilder(TWRITE).u32(1).u64(0).u32(4).fill(4).done(), TSK_OK},
      {"write beyond", TWRITE, FrameBuilder(TWRITE).u32(1).u64(0).u32(5).fill(4).done(),
       TSK_BAD_PARAM},
      {"huge write count", TWRITE, FrameBuilder(TWRITE).u32(1).u64(0).u32(~0u).done(),
       TSK_BAD_PARAM},
      {"read beyond", RREAD, FrameBuilder(RREAD).u32(1).done(), TSK_BAD_PARAM},
      {"empty rpc", TRPC, FrameBuilder(TRPC).u32(0).done(), TSK_OK},
      {"rpc beyond", RRPC, FrameBuilder(RRPC).u32(3).fill(2).done(), TSK_BAD_PARAM},
      {"xattr value beyond", TXATTRSET,
       FrameBuilder(TXATTRSET).u32(1).str("user.x").u64(1ull << 40).u32(0).u8(0).fill(8).done(),
       TSK_BAD_PARAM},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    P9CmdDescHolder d(c.type);
    EXPECT_EQ(Decode(c.frame, &d), c.status);
  }
  EXPECT_EQ(FrameBuilder(TRPC).u32(0).done().size(), 11u);
}

TEST(P9Codec, EmptyBodiesAndTrailingBytes) {
  // Type 0 is enough here because a clunk reply has no out-of-line body; the decoder takes type
  // and tag from the frame.
  P9CmdDescHolder d(0);
  EXPECT_EQ(Decode(FrameBuilder(RCLUNK, 9).done(), &d), TSK_OK);
  EXPECT_EQ(d->type, RCLUNK);
  EXPECT_EQ(d->tag, 9);

  P9CmdDescHolder c(TCLUNK);
  // The 20 extra bytes are ignored, so a caller that wants an exact match has to compare the final
  // position itself.
  EXPECT_EQ(Decode(FrameBuilder(TCLUNK).u32(4).fill(20, 1).done(), &c), TSK_OK);
  EXPECT_EQ(c->body.tclunk.fid, 4u);

  // Header bytes missing.
  for (size_t n : {0, 1, 2}) {
    // Without the size field the header is 3 bytes, so 0, 1 and 2 all fall short and are refused
    // without a log line.
    uint8_t bytes[3] = {TCLUNK, 1, 0};
    P9Buff b{bytes, n, 0};
    P9CmdDescHolder h(TCLUNK);
    LogCapture logs;
    EXPECT_EQ(P9Cmd_Deserialize(&b, h.get()), TSK_BAD_PARAM);
    EXPECT_TRUE(LogCapture::Lines().empty());
  }
}

TEST(P9Codec, UUIDMessagesAreTwentyThreeBytes) {
  ZARNUUID u;
  // Each word goes out lowest byte first, so these two values produce the bytes 00 to 0f in order.
  u.words[0] = 0x0706050403020100ull;
  u.words[1] = 0x0f0e0d0c0b0a0908ull;
  P9CmdDescHolder d(TSETCLIENTUUID, P9_NOTAG);
  P9SetUUID(d->body.tsetclientuuid.clientUUID, u);
  Bytes f = EncodeFrame(d.get());
  // 0x17 is 23 and ff ff is the tag P9_NOTAG.
  EXPECT_EQ(Hex(f), "17 00 00 00 5a ff ff 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ");
  P9CmdDescHolder back(0);
  ASSERT_EQ(Decode(f, &back), TSK_OK);
  EXPECT_EQ(P9GetUUID(back->body.tsetclientuuid.clientUUID), u);
}

TEST(P9Codec, DialectEdgeCases) {
  // RWALKX with no qid still carries its global id: 34 body bytes.
  P9CmdDescHolder rw(RWALKX, 1);
  Bytes f = EncodeFrame(rw.get());
  // The 34 bytes are a 2-byte count of zero and the 32 bytes of the id.
  EXPECT_EQ(f.size(), 7u + 34u);
  // A full directory reply: 128 entries of 255-byte names round-trip.
  P9CmdDescHolder rd(RREADDIR, 2);
  rd->body.rreaddir->numEntries = P9_MAX_DIR_ENTRIES;
  for (P9DirEntry& e : rd->body.rreaddir->entries) {
    // The last byte of each name is left at zero and serves as the NUL, giving the longest name
    // allowed.
    std::memset(e.name, 'n', P9_NAME_SIZE - 1);
  }
  Bytes full = EncodeFrame(rd.get());
  ASSERT_EQ(full.size(), 7u + 4u + 128u * (24u + 255u));
  P9CmdDescHolder back(RREADDIR);
  ASSERT_EQ(Decode(full, &back), TSK_OK);
  EXPECT_EQ(back->body.rreaddir->numEntries, 128u);
  EXPECT_EQ(Hex(EncodeFrame(back.get())), Hex(full));
  // The size field is not the codec's: a wrong one does not change decoding.
  Bytes clunk = FrameBuilder(TCLUNK).u32(6).done();
  // The largest possible size value; the decoder is bounded by the buffer it is given instead.
  P9PutLE32(clunk.data(), 0xFFFFFFFF);
  P9CmdDescHolder c(TCLUNK);
  EXPECT_EQ(Decode(clunk, &c), TSK_OK);
  EXPECT_EQ(V(c->body.tclunk.fid), 6u);
  // The uninterpreted byte of TXATTRSET travels as it is.
  P9CmdDescHolder x(TXATTRSET);
  FillSample(x.get());
  // Differs from the zero in the sample, so a codec that always wrote zero would fail here.
  x->body.txattrset.reserved = 0x5a;
  Bytes xf = EncodeFrame(x.get());
  P9CmdDescHolder xb(TXATTRSET);
  ASSERT_EQ(Decode(xf, &xb), TSK_OK);
  EXPECT_EQ(V(xb->body.txattrset.reserved), 0x5a);
}

// Every strict prefix of every sample frame fails, reading only its own bytes.
TEST(P9Codec, EveryTruncationOfEverySampleFails) {
  LogCapture logs;
  for (uint8_t type : ServedTypes()) {
    Bytes whole = SampleFrame(type);
    // Starts at 4 because Decode takes off the size field; at that length the decoder gets no
    // bytes at all. The size field still states the full length, so the failure has to come from
    // the bytes running out.
    for (size_t len = 4; len < whole.size(); len++) {
      Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(len));
      // A new holder for each prefix keeps fields decoded from a longer or shorter one out of the
      // next attempt.
      P9CmdDescHolder d(type);
      ASSERT_EQ(Decode(prefix, &d), TSK_BAD_PARAM) << P9Cmd_TypeName(type) << " len " << len;
    }
  }
}

}  // namespace
