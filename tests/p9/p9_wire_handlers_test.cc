// The attach, walk and namespace handlers over a server connection's socket,
// with requests from the frame builders (and the codec for TWALKX): attach
// "<root>:default", 16 names walked, 17 refused by the server, mkdir, rmdir
// and clunk, every reply under its request's tag.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame_builders.h"
#include "tests/p9/p9_handler_fixture.h"

namespace p9handlertest {
namespace {

class P9WireHandlersTest : public P9HandlerTest {
 protected:
  // Sends the frame's bytes and decodes the next frame that comes back.
  std::unique_ptr<KOLM9PFrame> RoundTrip(const std::string& bytes) {
    peer1_.Send(bytes);
    const std::string got = peer1_.ReadFrame();
    auto frame = std::make_unique<KOLM9PFrame>();
    EXPECT_GE(got.size(), P9_HEADER_SIZE);
    if (got.size() < P9_HEADER_SIZE) {
      return frame;
    }
    frame->Alloc(static_cast<unsigned>(got.size()));
    std::memcpy(frame->buf, got.data(), got.size());
    frame->len = static_cast<uint32_t>(got.size());
    EXPECT_EQ(frame->Deserialize(), TSK_OK);
    return frame;
  }
  std::unique_ptr<KOLM9PFrame> RoundTrip(const KOLM9PUtil::FramePtr& request) {
    EXPECT_NE(request, nullptr);
    return RoundTrip(std::string(reinterpret_cast<const char*>(request->buf), request->len));
  }
  std::string Encode(P9CmdDescHolder& desc) {
    KOLM9PFrame frame;
    frame.Alloc(8192);
    EXPECT_EQ(frame.Serialize(desc.get()), TSK_OK);
    return std::string(reinterpret_cast<const char*>(frame.buf), frame.len);
  }
};

TEST_F(P9WireHandlersTest, BuiltRequestsAreServed) {
  ZARNUUID root;
  ASSERT_TRUE(KOLMUUIDParse(kRootText, &root));
  std::unique_ptr<KOLM9PFrame> r = RoundTrip(KOLM9PUtil::GenerateTAttach(root, 1, false));
  ASSERT_EQ(r->desc.type, RATTACH);
  EXPECT_EQ(r->desc.tag, P9_NOTAG);
  P9FidDesc desc;
  ASSERT_TRUE(Desc(c1_, 1, &desc));
  EXPECT_EQ(desc.volHandle.Volume(), vol_);

  r = RoundTrip(KOLM9PUtil::GenerateTMkdir(0x21, 1, "dir"));
  ASSERT_EQ(r->desc.type, RMKDIR);
  EXPECT_EQ(r->desc.tag, 0x21);

  P9CmdDescHolder walk(TWALKX, 0x22);
  walk->body.twalk->fid = 1;
  walk->body.twalk->newfid = 2;
  walk->body.twalk->nwname = 16;
  for (int i = 0; i < 16; i++) {
    std::strcpy(walk->body.twalk->wnames[i], i % 2 == 0 ? "dir" : "..");
  }
  std::strcpy(walk->body.twalk->wnames[15], ".");
  r = RoundTrip(Encode(walk));
  ASSERT_EQ(r->desc.type, RWALKX);
  EXPECT_EQ(r->desc.tag, 0x22);
  EXPECT_EQ(Val(r->desc.body.rwalkx.nwqid), 16);
  ASSERT_TRUE(Desc(c1_, 2, &desc));
  const KOLMGlobalId walked = P9GetGlobalId(r->desc.body.rwalkx.globalId);
  EXPECT_EQ(walked, (KOLMGlobalId{vol_, 0, desc.objId}));
  OnFiber([&] { desc = P9FidDesc{}; });

  // 17 names: the server refuses the frame, no fid is made.
  std::string body = LE32(1) + LE32(3) + LE16(17);
  for (int i = 0; i < 17; i++) {
    body += LE16(3) + "dir";
  }
  r = RoundTrip(RawFrame(TWALKX, 0x23, body));
  ASSERT_EQ(r->desc.type, RLERROR);
  EXPECT_EQ(r->desc.tag, 0x23);
  EXPECT_EQ(Val(r->desc.body.rlerror.ecode), static_cast<uint32_t>(EINVAL));
  EXPECT_FALSE(Desc(c1_, 3, &desc));

  r = RoundTrip(KOLM9PUtil::GenerateTUnlink(1, false, "dir"));
  ASSERT_EQ(r->desc.type, RLERROR);
  EXPECT_EQ(Val(r->desc.body.rlerror.ecode), static_cast<uint32_t>(EISDIR));
  r = RoundTrip(KOLM9PUtil::GenerateTClunk(0x24, 2));
  ASSERT_EQ(r->desc.type, RCLUNK);
  EXPECT_EQ(r->desc.tag, 0x24);
  r = RoundTrip(KOLM9PUtil::GenerateTUnlink(1, true, "dir"));
  ASSERT_EQ(r->desc.type, RUNLINKAT);
  r = RoundTrip(KOLM9PUtil::GenerateTWalk(0x25, 1, 4, "dir"));
  // Plain TWALK is the proxy's to rewrite.
  ASSERT_EQ(r->desc.type, RLERROR);
  EXPECT_EQ(Val(r->desc.body.rlerror.ecode), static_cast<uint32_t>(EINVAL));
  r = RoundTrip(KOLM9PUtil::GenerateTClunk(0x26, 1));
  ASSERT_EQ(r->desc.type, RCLUNK);
  EXPECT_EQ(NumFids(c1_), 0u);
}

}  // namespace
}  // namespace p9handlertest
