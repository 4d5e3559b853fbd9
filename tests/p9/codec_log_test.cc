// Log lines of decoded messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kolm/p9/wire/p9_log.h"
#include "kolm/p9/wire/p9_types.h"
#include "tests/p9/codec_samples.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Renders into a buffer of the size the logger uses and checks that the returned length leaves out
// the terminating NUL. The text is copied into the string before the buffer goes away.
std::string Format(const P9CmdDesc* d, const char* prefix = "") {
  char buf[P9_LOG_LINE_SIZE];
  size_t n = P9CmdFormat(d, prefix, buf, sizeof(buf));
  EXPECT_EQ(n, std::strlen(buf));
  return buf;
}

// Expected lines are compared whole, so the padding after each type name counts too. The setters
// capture nothing, which lets them convert to plain function pointers.
TEST(P9Log, LinesByType) {
  struct Case {
    uint8_t type;
    void (*set)(P9CmdDesc*);
    const char* line;
  } cases[] = {
      {TCLUNK, [](P9CmdDesc* d) { d->tag = 5, d->body.tclunk.fid = 3; },
       "PROXY: TCLUNK:       0x5 fid=3"},
      {RGETATTR,
       [](P9CmdDesc* d) {
         d->tag = 1;
         // 0x80 prints as DIR, while 0x82 in the next case prints as unknown although it contains
         // the same bit: the type is matched as a whole value, not bit by bit.
         d->body.rgetattr.qid.type = 0x80;
         d->body.rgetattr.qid.version = 4;
         d->body.rgetattr.qid.path = 0xabc;
       },
       "PROXY: RGETATTR:     0x1 valid=0x0 qid: { DIR, 4, 0xabc } mode: 0x0 nlink: 0 rdev: 0x0 "
       "size: 0 nblocks: 0 blkSize: 0"},
      {RGETATTR, [](P9CmdDesc* d) { d->body.rgetattr.qid.type = 0x82; },
       "PROXY: RGETATTR:     0x0 valid=0x0 qid: { Unknown qid type, 0, 0x0 } mode: 0x0 nlink: 0 "
       "rdev: 0x0 size: 0 nblocks: 0 blkSize: 0"},
      {TSETCLIENTUUID,
       [](P9CmdDesc* d) {
         // Bytes 0 to 15 hold their own index, so the expected text shows that they print in array
         // order, with dashes after bytes 4, 6, 8 and 10.
         for (uint8_t i = 0; i < 16; i++) d->body.tsetclientuuid.clientUUID[i] = i;
       },
       "PROXY: TSETCLIENTUUID: 0x0 clientUUID=00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {TWALK,
       [](P9CmdDesc* d) {
         d->tag = 2;
         d->body.twalk->fid = 1;
         d->body.twalk->newfid = 7;
       },
       "PROXY: TWALK:       0x2 fid=1 nfid=7 nwname=0 -- ''"},
      {TWALKX,
       [](P9CmdDesc* d) {
         // TWALKX uses the same body member as TWALK. The count says 2 but only the first name is
         // filled in.
         d->body.twalk->nwname = 2;
         std::strcpy(d->body.twalk->wnames[0], "usr");
       },
       "PROXY: TWALKX:       0x0 fid=0 nfid=0 nwname=2 -- 'usr'"},
      {RWALK, [](P9CmdDesc* d) { d->tag = 3; },
       "PROXY: RWALK:        0x3 n=0 qid: { ?, 0, 0x0 } ..."},
      {RREADDIR, [](P9CmdDesc* d) { d->tag = 4; },
       "PROXY: RREADDIR:     0x4 numEntries=0 count=0 --"},
      {TGETLOCK, [](P9CmdDesc*) {}, "PROXY: P9CmdFormat: unhandled cmd TGETLOCK (54)"},
      {TSHMMAP, [](P9CmdDesc*) {}, "PROXY: P9CmdFormat: unhandled cmd TSHMMAP (128)"},
      {10, [](P9CmdDesc*) {}, "PROXY: P9CmdFormat: unhandled cmd unknown P9 cmd (10)"},
      {TLCREATEX,
       [](P9CmdDesc* d) {
         d->tag = 0x10;
         d->body.tlcreate.fid = 2;
         std::strcpy(d->body.tlcreate.name, "f");
         // The mode prints in hexadecimal: octal 0644 is 0x1a4.
         d->body.tlcreate.mode = 0644;
       },
       "PROXY: TLCREATEX:    0x10 fid=2 name='f' flags=0x0 mode=0x1a4 gid=0"},
      {TLOCK,
       [](P9CmdDesc* d) {
         d->body.tlock.type = 1;
         d->body.tlock.start = 5;
         std::strcpy(d->body.tlock.client_id, "c");
       },
       "PROXY: TLOCK:        0x0 fid=0 WLOCK  -- flags=0x0 start=5 length=0 pid=0 cid='c'"},
      {RLOCK, [](P9CmdDesc* d) { d->body.rlock.status = 3; },
       "PROXY: RLOCK:        0x0 status=GRACE (0x3)"},
      {RLOCK, [](P9CmdDesc* d) { d->body.rlock.status = 9; },
       "PROXY: RLOCK:        0x0 status=? (0x9)"},
      {TWRITE,
       [](P9CmdDesc* d) {
         d->body.twrite.count = 3;
         // Only the count and a fixed marker reach the line, never the bytes pointed to.
         d->body.twrite.data = reinterpret_cast<const uint8_t*>("abc");
       },
       "PROXY: TWRITE:       0x0 fid=0 off=0 size=3 <data>"},
      {TVERSION,
       [](P9CmdDesc* d) {
         d->body.tversion.msize = 8192;
         std::strcpy(d->body.tversion.version, "9P2000.X");
       },
       "PROXY: TVERSION:     0x0 msize=8192 protocol='9P2000.X'"},
  };
  for (const Case& c : cases) {
    // The holder allocates an out-of-line body before the setter runs; the TWALK setters write
    // through that pointer. Fields a setter leaves alone are expected to print as zero.
    P9CmdDescHolder d(c.type, 0);
    c.set(d.get());
    EXPECT_EQ(Format(d.get(), "PROXY: "), c.line);
  }
}

TEST(P9Log, ErrorShowsTheSystemText) {
  P9CmdDescHolder d(RLERROR, 0x21);
  d->body.rlerror.ecode = 2;
  // The prefix goes in front as it is, with no separator added, hence "REPLY:RLERROR". The error
  // text comes from strerror at run time because it differs between C libraries.
  EXPECT_EQ(Format(d.get(), "REPLY:"),
            std::string("REPLY:RLERROR:      0x21 error=2 (") + strerror(2) + ")");
}

TEST(P9Log, ClientNamesAreEscaped) {
  P9CmdDescHolder d(TLCREATE, 1);
  // A raw newline in a name would start what looks like a separate log line. Newline, escape
  // character and backslash become \x0a, \x1b and \x5c; escaping the backslash keeps a literal
  // "\x" in a name distinct from an escape.
  std::strcpy(d->body.tlcreate.name, "evil\nSERVER: fake\x1b[31m\\x");
  EXPECT_EQ(Format(d.get()),
            "TLCREATE:    0x1 fid=0 name='evil\\x0aSERVER: fake\\x1b[31m\\x5cx' flags=0x0 "
            "mode=0x0 gid=0");

  P9CmdDescHolder r(RREADDIR, 2);
  r->body.rreaddir->numEntries = 1;
  std::strcpy(r->body.rreaddir->entries[0].name, "a\tb\x7f");
  EXPECT_EQ(Format(r.get()),
            "RREADDIR:     0x2 numEntries=1 count=0 --\n"
            "RREADDIR[0]: { FILE, 0, 0x0 } type: 0x0 0x0 'a\\x09b\\x7f'\n");

  // An escape is never cut in the middle.
  char out[6];
  // "ab", a four-character escape and the NUL need 7 bytes but only 6 are there, so the whole
  // escape is dropped.
  P9EscapeName("ab\n", 3, out, sizeof(out));
  EXPECT_STREQ(out, "ab");
}

TEST(P9Log, DirectoryListingStopsAtTheLineBuffer) {
  P9CmdDescHolder d(RREADDIR, 7);
  P9CmdRReaddir* r = d->body.rreaddir;
  // 128 entries need more text than one line buffer holds, so the output has to end at the buffer
  // size less the NUL.
  r->numEntries = P9_MAX_DIR_ENTRIES;
  for (uint32_t i = 0; i < P9_MAX_DIR_ENTRIES; i++) {
    r->entries[i].offset = i + 1;
    std::snprintf(r->entries[i].name, sizeof(r->entries[i].name), "entry-%u", i);
  }
  std::string line = Format(d.get(), "SERVER_WARN: ");
  EXPECT_EQ(line.size(), P9_LOG_LINE_SIZE - 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(line.rfind("SERVER_WARN: RREADDIR:     0x7 numEntries=128 count=0 --\n", 0), 0u);
  // Each entry line repeats the prefix. The 0x1 is the offset of entry 0, set to i + 1 above.
  EXPECT_NE(line.find("SERVER_WARN: RREADDIR[0]: { FILE, 0, 0x0 } type: 0x0 0x1 'entry-0'\n"),
            std::string::npos);
  EXPECT_EQ(line.find("entry-127"), std::string::npos);
}

TEST(P9Log, LogWritesOneMessage) {
  // The capture has to exist before the call that logs, or the line would not be collected.
  LogCapture logs;
  P9CmdDescHolder d(TCLUNK, 5);
  d->body.tclunk.fid = 3;
  P9Cmd_Log(d.get(), "PROXY: ");
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  // The newline is added by P9Cmd_Log; the formatter's own line for this type ends without one.
  EXPECT_EQ(LogCapture::Lines()[0], "PROXY: TCLUNK:       0x5 fid=3\n");
}

TEST(P9Log, EverySampleFormatsWithoutByteData) {
  // Covers every possible type byte, including those without a message. The searched text is the
  // tail of the sample bytes that RREAD and TWRITE point to, so finding it would mean that file
  // data had reached the log.
  for (unsigned t = 0; t < 256; t++) {
    P9CmdDescHolder d(static_cast<uint8_t>(t), 1);
    p9test::FillSample(d.get());
    std::string line = Format(d.get(), "X: ");
    EXPECT_EQ(line.rfind("X: ", 0), 0u) << t;
    EXPECT_EQ(line.find("payload-bytes"), std::string::npos) << t;
  }
}

}  // namespace
