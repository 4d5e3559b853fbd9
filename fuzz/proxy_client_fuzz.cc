// Client frames from the input through a proxy connection's request path,
// with the server side faked: every request queued for the server is
// answered (an RLERROR, an RCLUNK, an RCLAIMTAGS for the proxy's claims, or
// bytes from the input under its tag) and the reply path runs. After each
// step the tag space is consistent: free tags plus tags in the map plus
// unclaimed tags never exceed the space, and every map entry's frame is in
// the server send list.
//
// Input: a dialect byte, then frames: a length byte (n) and n + 7 bytes,
// whose size field is rewritten to the length; a first byte with bit 7 set
// makes the next frame a server answer instead.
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

using proxyfuzz::FuzzConn;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "proxy_client_fuzz: %s\n", what);
    abort();
  }
}

void CheckTags(FuzzConn& c) {
  const KOLM9PServerState& s = c.serverState;
  Check(s.numFreeTags + s.t2fMap.size() + s.unclaimedTags.size() <= s.NumTags(),
        "more tags accounted for than exist");
  for (const auto& [tag, e] : s.t2fMap) {
    Check(s.TagInUse(tag), "a mapped tag is free");
    Check(e.frame != nullptr && e.frame->link.is_linked(), "a mapped frame is in no list");
  }
}

// Answers every unsent request of the server send list.
void AnswerServer(FuzzConn& c, const uint8_t* raw, size_t rawLen) {
  for (KOLM9PFrame& f : c.server.sendList) {
    if (f.proxyFlags[kProxyFlagSent] != 0) {
      continue;
    }
    f.proxyFlags[kProxyFlagSent] = 1;
    const uint16_t tag = f.Tag();
    const uint8_t type = f.buf[P9_TYPE_OFFSET];
    std::unique_ptr<KOLM9PFrame> reply;
    if (raw != nullptr) {
      reply = proxyfuzz::WireFrame(raw, rawLen);
      if (reply != nullptr) {
        P9PutLE32(reply->buf, reply->len);
        reply->buf[5] = static_cast<uint8_t>(tag);
        reply->buf[6] = static_cast<uint8_t>(tag >> 8);
      }
      raw = nullptr;
    }
    if (reply == nullptr) {
      if (type == TCLAIMTAGS) {
        reply = std::make_unique<KOLM9PFrame>();
        reply->Alloc(7);
        reply->InitForOp(RCLAIMTAGS);
        reply->desc.tag = tag;
        reply->Serialize(nullptr);
        reply->decoded = false;
      } else if (type == TCLUNK) {
        reply = KOLM9PUtil::GenerateRClunk(tag);
      } else {
        reply = KOLM9PUtil::GenerateRLError(tag, EIO);
      }
    }
    c.server.recvList.push_back(*reply.release());
    c.server.numRecv++;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Log_InitWithCustomInt(&proxyfuzz::Quiet);
  if (size == 0) {
    return 0;
  }
  static proxyfuzz::NullHost host;
  FuzzConn c(&host);
  KOLMMutexGuard g(c.mutex);
  c.dialect = data[0] % 5;
  c.attached = data[0] & 0x80 ? 0 : 1;
  c.serverIsRemote = data[0] & 0x40 ? 1 : 0;
  c.server.fd = 0x7FFFFFFF;  // a connected server: the normal send pass runs
  size_t pos = 1;
  while (pos < size && c.exitRequested == 0) {
    const bool answer = (data[pos] & 0x80) != 0;
    const size_t n = static_cast<size_t>(data[pos] & 0x7F) + 7;
    pos++;
    const size_t take = n < size - pos ? n : size - pos;
    const uint8_t* bytes = data + pos;
    pos += take;
    if (answer) {
      AnswerServer(c, bytes, take);
    } else if (auto f = proxyfuzz::WireFrame(bytes, take)) {
      P9PutLE32(f->buf, f->len);
      c.client.recvList.push_back(*f.release());
      c.client.numRecv++;
      c.numOutstanding++;
    }
    c.ProcessClientFramesReceived();
    // The fake server marks frames sent itself: no socket is written.
    AnswerServer(c, nullptr, 0);
    c.ProcessServerFramesReceived();
    c.SendClientFrames();
    CheckTags(c);
  }
  c.exitRequested = 1;
  return 0;
}
