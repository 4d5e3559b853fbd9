// The 9P frame: buffer and size field, the type and tag that log lines name,
// bodies prepared for a message, flush waiters, list membership, and the
// admitted memory a frame gives back when it goes.
#include <cstring>
#include <memory>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/resource_manager.h"
#include "tests/p9/codec_samples.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

TEST(P9FrameTest, NewFrameIsEmptyAndInNoList) {
  KOLM9PFrame f;
  EXPECT_FALSE(f.link.is_linked());
  EXPECT_EQ(f.capacity, 0u);
  EXPECT_EQ(f.claimedMem, 0u);
  EXPECT_EQ(f.claimOwner, nullptr);
  EXPECT_FALSE(f.decoded);
  EXPECT_EQ(f.len, 0u);
  EXPECT_EQ(f.buf, nullptr);
  EXPECT_EQ(f.desc.bodyAlloc, nullptr);
  EXPECT_EQ(f.warnCount, 0u);
  EXPECT_EQ(f.flushWaiters, nullptr);
  EXPECT_EQ(f.rcvTime, 0);
  EXPECT_STREQ(f.TypeName(), "unknown P9 cmd");
}

TEST(P9FrameTest, SizeFieldIsPatchedLittleEndianAndGrowKeepsTheBytes) {
  KOLM9PFrame f;
  f.Alloc(16);
  EXPECT_EQ(f.capacity, 16u);
  const uint8_t header[] = {0, 0, 0, 0, TCLUNK, 0x34, 0x12, 1, 2, 3, 4};
  memcpy(f.buf, header, sizeof header);
  f.len = sizeof header;
  f.PatchLen();
  EXPECT_EQ(f.buf[0], 11);
  EXPECT_EQ(f.buf[1], 0);
  EXPECT_EQ(f.SizeField(), 11u);
  f.Grow(70000);
  EXPECT_EQ(f.capacity, 70000u);
  EXPECT_EQ(memcmp(f.buf + 4, header + 4, sizeof header - 4), 0);
  EXPECT_EQ(f.SizeField(), 11u);
}

TEST(P9FrameTest, TypeAndTagComeFromTheBufferElseTheDescriptor) {
  KOLM9PFrame f;
  f.InitForOp(TVERSION);
  f.desc.tag = 0x55;
  // No buffer: the prepared descriptor names the frame.
  EXPECT_STREQ(f.TypeName(), "TVERSION");
  EXPECT_EQ(f.Tag(), 0x55);
  f.Alloc(32);
  const uint8_t header[] = {7, 0, 0, 0, RCLUNK, 0x22, 0x11};
  memcpy(f.buf, header, sizeof header);
  f.len = 7;
  EXPECT_STREQ(f.TypeName(), "RCLUNK");
  EXPECT_EQ(f.Tag(), 0x1122);
}

TEST(P9FrameTest, InitForOpAllocatesTheTypesBody) {
  struct Case {
    uint8_t type;
    uint64_t bodySize;
  } cases[] = {{RREADDIR, 35592}, {RCLUNK, 0}, {TWALK, 4106}, {TREADX, 8216}, {TCLUNK, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(P9Cmd_TypeName(c.type));
    KOLM9PFrame f;
    f.InitForOp(c.type);
    EXPECT_TRUE(f.decoded);
    EXPECT_EQ(f.desc.type, c.type);
    EXPECT_EQ(f.desc.tag, P9_NOTAG);
    EXPECT_EQ(f.desc.bodyAllocSize, c.bodySize);
    EXPECT_EQ(f.desc.bodyAlloc != nullptr, c.bodySize != 0);
    // Preparing again replaces the body instead of leaking it.
    f.InitForOp(c.type);
    EXPECT_EQ(f.desc.bodyAllocSize, c.bodySize);
  }
}

TEST(P9FrameTest, FlushWaitersQueueInOrderAndListsLinkFrames) {
  KOLM9PFrame f;
  KOLM9PFlushWaiter a;
  KOLM9PFlushWaiter b;
  f.AddFlushWaiter(&a);
  f.AddFlushWaiter(&b);
  KOLM9PFlushWaiter* w = f.TakeFlushWaiters();
  EXPECT_EQ(w, &a);
  EXPECT_EQ(w->next, &b);
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(f.flushWaiters, nullptr);

  KOLM9PFrameList list;
  KOLM9PFrame g;
  list.push_back(f);
  list.push_back(g);
  EXPECT_TRUE(f.link.is_linked());
  EXPECT_EQ(&list.front(), &f);
  list.pop_front();
  EXPECT_FALSE(f.link.is_linked());
  list.clear();
}

// A received frame holding `bytes`.
std::unique_ptr<KOLM9PFrame> Received(const std::vector<uint8_t>& bytes,
                                      uint32_t capacity = 1 << 17) {
  auto f = std::make_unique<KOLM9PFrame>();
  f->Alloc(capacity);
  memcpy(f->buf, bytes.data(), bytes.size());
  f->len = static_cast<uint32_t>(bytes.size());
  return f;
}

TEST(P9FrameCodecTest, EveryServedTypeDecodesAndEncodesBackByteForByte) {
  int served = 0;
  for (int type = 0; type < MAX_CMD_ID; type++) {
    if (!P9Cmd_IsServed(static_cast<uint8_t>(type))) {
      continue;
    }
    SCOPED_TRACE(P9Cmd_TypeName(static_cast<uint8_t>(type)));
    served++;
    std::vector<uint8_t> bytes = p9test::SampleFrame(static_cast<uint8_t>(type));
    ASSERT_FALSE(bytes.empty());
    std::unique_ptr<KOLM9PFrame> in = Received(bytes);
    ASSERT_EQ(in->Deserialize(), TSK_OK);
    EXPECT_TRUE(in->decoded);
    EXPECT_EQ(in->desc.type, type);
    EXPECT_EQ(in->desc.bodyAllocSize, P9Cmd_GetDescAllocSize(static_cast<uint8_t>(type)));
    KOLM9PFrame out;
    out.Alloc(1 << 17);
    ASSERT_EQ(out.Serialize(&in->desc), TSK_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.buf, out.buf + out.len), bytes);
  }
  EXPECT_EQ(served, 77);
}

TEST(P9FrameCodecTest, HeaderOnlyReplyDecodesWithAnEmptyBody) {
  std::unique_ptr<KOLM9PFrame> f = Received({7, 0, 0, 0, RCLUNK, 9, 0});
  ASSERT_EQ(f->Deserialize(), TSK_OK);
  EXPECT_EQ(f->desc.type, RCLUNK);
  EXPECT_EQ(f->desc.tag, 9);
  EXPECT_EQ(f->desc.bodyAlloc, nullptr);
  // Decoding again does nothing.
  f->desc.tag = 77;
  EXPECT_EQ(f->Deserialize(), TSK_OK);
  EXPECT_EQ(f->desc.tag, 77);
}

TEST(P9FrameCodecTest, ABodyThatDoesNotFitItsTypeFailsAndIsLoggedEachTime) {
  LogCapture log;
  // A TWALK (out-of-line body) cut in the middle of its first name.
  std::vector<uint8_t> bytes = p9test::SampleFrame(TWALK);
  bytes.resize(bytes.size() - 3);
  std::unique_ptr<KOLM9PFrame> f = Received(bytes);
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(f->Deserialize(), TSK_BAD_PARAM);
    EXPECT_FALSE(f->decoded);
    EXPECT_EQ(f->desc.bodyAllocSize, 4106u);
  }
  char tag[16];
  snprintf(tag, sizeof tag, "0x%x", 0x1234 + TWALK);
  std::string line =
      std::string("9PFRAME: Failed to deserialize frame: op: TWALK tag: ") + tag + ": ";
  size_t n = 0;
  for (const auto& l : LogCapture::Lines()) {
    n += l.find(line) != std::string::npos;
  }
  EXPECT_EQ(n, 2u);
}

TEST(P9FrameCodecTest, PreparedClunkSerializesToElevenBytes) {
  KOLM9PFrame f;
  f.Alloc(64);
  f.InitForOp(TCLUNK);
  f.desc.tag = 3;
  f.desc.body.tclunk.fid = 0x01020304;
  ASSERT_EQ(f.Serialize(nullptr), TSK_OK);
  EXPECT_EQ(f.len, 11u);
  const uint8_t want[] = {0x0b, 0, 0, 0, TCLUNK, 3, 0, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(f.buf, want, sizeof want), 0);
  EXPECT_EQ(f.Deserialize(), TSK_OK);  // prepared frames are never decoded

  // A frame too small for the message keeps its length and size field.
  KOLM9PFrame small;
  small.Alloc(9);
  small.InitForOp(TCLUNK);
  small.len = 5;
  memset(small.buf, 0xEE, 9);
  EXPECT_EQ(small.Serialize(nullptr), TSK_BAD_PARAM);
  EXPECT_EQ(small.len, 5u);
  EXPECT_EQ(small.buf[0], 0xEE);
}

using P9FrameAdmissionTest = FiberRuntimeTest;

TEST_F(P9FrameAdmissionTest, DestructionGivesBackExactlyTheAdmittedMemory) {
  RunOnMain([] {
    KOLMResourceManager rm("9PAdmCtrlMgr", KOLMStat_AdmCtrlBlocked9PReqCount,
                           KOLMStat_AdmCtrlBlocked9PReqTime);
    rm.SetIdleIntervalMs(3600 * 1000);
    rm.Init(10000, 0, {}, true);
    KOLMSetMemoryManager(&rm);
    void* owner = rm.NewRequesterId();
    ASSERT_TRUE(rm.ClaimMemory(owner, 4096, true));
    uint64_t before = rm.memSystem().globalAvailable();
    {
      KOLM9PFrame unadmitted;
      unadmitted.Alloc(64);
    }
    EXPECT_EQ(rm.memSystem().globalAvailable(), before);
    {
      auto f = std::make_unique<KOLM9PFrame>();
      f->claimedMem = 4096;
      f->claimOwner = owner;
    }
    // globalOnly: what comes back goes straight to the global pool.
    EXPECT_EQ(rm.memSystem().globalAvailable(), before + 4096);
    KOLMSetMemoryManager(nullptr);
    rm.Exit();
  });
}

}  // namespace
