// The message catalogue: type names, out-of-line body sizes, descriptor set-up.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "kolm/p9/wire/p9_types.h"

namespace {

// Gaps inside the numbering (0, 5, 10, 28) and values past its end (147, 200, 255) give the same
// placeholder text. 146 has a name of its own although it is the end marker and not a message.
TEST(P9Catalogue, TypeNames) {
  struct Case {
    unsigned type;
    const char* name;
  } cases[] = {
      {0, "unknown P9 cmd"},   {5, "unknown P9 cmd"},   {6, "TLERROR"},
      {7, "RLERROR"},          {10, "unknown P9 cmd"},  {25, "RGETATTR"},
      {28, "unknown P9 cmd"},  {86, "TWALKX"},          {99, "RWRITEX"},
      {100, "TVERSION"},       {121, "RCLUNK"},         {133, "RXATTRSET"},
      {134, "TSYMLINKX"},      {145, "RSHMCMD"},        {146, "MAX_CMD_ID"},
      {147, "unknown P9 cmd"}, {200, "unknown P9 cmd"}, {255, "unknown P9 cmd"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(P9Cmd_TypeName(static_cast<uint8_t>(c.type)), c.name) << c.type;
  }
}

TEST(P9Catalogue, EveryNamedRequestHasItsReplyNamed) {
  // A request has an even number and its reply the next odd one, so stepping by 2 from 6 visits
  // each pair once; the last is 144 and 145, just below MAX_CMD_ID.
  for (unsigned t = 6; t < MAX_CMD_ID; t += 2) {
    std::string req = P9Cmd_TypeName(static_cast<uint8_t>(t));
    std::string rep = P9Cmd_TypeName(static_cast<uint8_t>(t + 1));
    if (req == "unknown P9 cmd") {
      EXPECT_EQ(rep, "unknown P9 cmd") << t;
      continue;
    }
    ASSERT_EQ(req[0], 'T') << t;
    EXPECT_EQ(rep, "R" + req.substr(1)) << t;
  }
}

// A size of 0 means that the body lies inside the descriptor. The others are fixed fields plus a
// full array: RREADDIR is 8 + 128 * 278 = 35592, and TREADX is 24 + 1024 * 8 = 8216.
TEST(P9Catalogue, OutOfLineBodySizes) {
  struct Case {
    unsigned type;
    uint64_t size;
  } cases[] = {
      {TSYMLINK, 4360}, {RREADLINK, 4096},  {RREADDIR, 35592}, {TWALK, 4106},
      {TWALKX, 4106},   {TCLAIMTAGS, 2052}, {TREADX, 8216},    {TWRITEX, 8216},
      {TSHMMAP, 8204},  {TSHMUNMAP, 8204},  {RWALK, 0},        {TREAD, 0},
      {TATTACH, 0},     {RWALKX, 0},        {146, 0},          {200, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P9Cmd_GetDescAllocSize(static_cast<uint8_t>(c.type)), c.size) << c.type;
  }
  for (unsigned t = 146; t < 256; t++) {
    EXPECT_EQ(P9Cmd_GetDescAllocSize(static_cast<uint8_t>(t)), 0u) << t;
  }
}

// These sums hold only without padding: a directory entry is 13 (qid) + 8 + 1 + 256 = 278 bytes.
// The path comes first in memory, unlike on the wire, where the type does.
TEST(P9Catalogue, RecordsLieBackToBack) {
  EXPECT_EQ(sizeof(P9Qid), 13u);
  EXPECT_EQ(offsetof(P9Qid, path), 0u);
  EXPECT_EQ(offsetof(P9Qid, version), 8u);
  EXPECT_EQ(offsetof(P9Qid, type), 12u);
  EXPECT_EQ(sizeof(P9CmdRWalk::wqids), 16 * 13u);
  EXPECT_EQ(sizeof(P9DirEntry), 278u);
  EXPECT_GE(sizeof(P9CmdDesc::Body), sizeof(P9CmdTAttach));
}

TEST(P9Catalogue, InitAndBodyOwnership) {
  P9CmdDesc desc;
  // The garbage fill makes a field that P9Cmd_Init leaves alone show up as 0xAB bytes.
  std::memset(&desc, 0xAB, sizeof(desc));
  P9Cmd_Init(&desc);
  EXPECT_EQ(desc.type, 0);
  EXPECT_EQ(desc.tag, 0);
  EXPECT_EQ(desc.maxReplyBody, 0u);
  EXPECT_EQ(desc.bodyAlloc, nullptr);
  EXPECT_EQ(desc.bodyAllocSize, 0u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(desc.body.raw[i], 0) << i;

  // The type has to be set before P9Cmd_AllocBody, which picks the size from it.
  desc.type = RREADDIR;
  P9Cmd_AllocBody(&desc);
  ASSERT_NE(desc.bodyAlloc, nullptr);
  EXPECT_EQ(desc.bodyAllocSize, 35592u);
  EXPECT_EQ(static_cast<void*>(desc.body.rreaddir), desc.bodyAlloc);
  // An RLERROR written over the start of body does not lose the allocation.
  desc.body.rlerror.ecode = 5;
  P9Cmd_FreeBody(&desc);
  EXPECT_EQ(desc.bodyAlloc, nullptr);

  P9CmdDescHolder clunk(RCLUNK, 9);
  EXPECT_EQ(clunk->bodyAlloc, nullptr);
  EXPECT_EQ(clunk->tag, 9);
}

TEST(P9Catalogue, ProtocolNames) {
  EXPECT_STREQ(P9ProtocolName(P9Protocol::L), "9P2000.L");
  EXPECT_STREQ(P9ProtocolName(P9Protocol::X), "9P2000.X");
  EXPECT_STREQ(P9ProtocolName(P9Protocol::XR), "9P2000.XR");
  EXPECT_STREQ(P9ProtocolName(P9Protocol::XRS), "9P2000.XRS");
  // The unknown protocol yields a null pointer and not a text, so a caller has to test the result
  // before printing it.
  EXPECT_EQ(P9ProtocolName(P9Protocol::UNKNOWN), nullptr);
}

}  // namespace
