// Server replies from the input to a stock client's TWALK and TLCREATE,
// which the proxy sent in the X forms: the reply path cuts the global id
// off an RWALKX or RLCREATEX and turns the type back. Whatever the reply's
// bytes, the frame written to the client has a size field equal to its
// length, never longer than the reply, and the request's tag is released.
//
// Input: a byte choosing TWALK (even) or TLCREATE (odd), then the reply's
// bytes (its size field and tag are rewritten).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/proxy_conn_fuzz.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/platform/log.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "proxy_reply_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Log_InitWithCustomInt(&proxyfuzz::Quiet);
  if (size < 8) {
    return 0;
  }
  static proxyfuzz::NullHost host;
  proxyfuzz::FuzzConn c(&host);
  KOLMMutexGuard g(c.mutex);
  c.attached = 1;
  c.dialect = KOLMProxyDialect_L;
  c.serverIsRemote = 1;
  // The client's fid 1, so that the request passes the shadow.
  auto attach = KOLM9PUtil::GenerateTAttach(c.fidState.rootObj, 1, false);
  auto rattach = std::make_unique<KOLM9PFrame>();
  rattach->Alloc(64);
  rattach->InitForOp(RATTACH);
  rattach->Serialize(nullptr);
  c.fidState.UpdateOnRecv(*attach, *rattach);

  const bool walk = (data[0] & 1) == 0;
  auto request = walk ? KOLM9PUtil::GenerateTWalk(5, 1, 2, "a")
                      : KOLM9PUtil::GenerateTLCreate(1, "a");
  request->buf[P9_TAG_OFFSET] = 5;
  request->buf[P9_TAG_OFFSET + 1] = 0;
  request->decoded = false;
  c.client.recvList.push_back(*request.release());
  c.client.numRecv++;
  c.numOutstanding++;
  c.ProcessClientFramesReceived();
  Check(c.server.numSend == 1, "the request was not queued");
  KOLM9PFrame& sent = c.server.sendList.front();
  Check(sent.buf[P9_TYPE_OFFSET] == (walk ? TWALKX : TLCREATEX), "no X form sent");
  const uint16_t tag = sent.Tag();

  auto reply = proxyfuzz::WireFrame(data + 1, size - 1);
  if (reply == nullptr) {
    return 0;
  }
  reply->buf[P9_TAG_OFFSET] = static_cast<uint8_t>(tag);
  reply->buf[P9_TAG_OFFSET + 1] = static_cast<uint8_t>(tag >> 8);
  const uint32_t replyLen = reply->len;
  const uint8_t replyType = reply->buf[P9_TYPE_OFFSET];
  const TSK_ReturnStatus status = c.HandleServerReply(std::move(reply));
  if (status == TSK_OK) {
    Check(c.client.numSend == 1, "no reply for the client");
    const KOLM9PFrame& out = c.client.sendList.back();
    Check(out.len <= replyLen, "the client's reply grew");
    Check(P9GetLE32(out.buf) == out.len, "size field and length differ");
    Check(out.Tag() == 5, "the client's tag was not restored");
    Check(out.buf[P9_TYPE_OFFSET] != (walk ? RWALKX : RLCREATEX),
          "the X reply of the rewrite reached a stock client");
    if (replyType == (walk ? RWALKX : RLCREATEX)) {
      Check(out.len + P9_GLOBAL_ID_SIZE == replyLen, "not exactly the global id cut");
    }
  }
  c.SendClientFrames();
  c.exitRequested = 1;
  return 0;
}
