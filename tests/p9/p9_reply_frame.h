// A decoded 9P reply frame for the handler tests; RREAD and RRPC data point
// into its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kolm/p9/p9_conn.h"
#include "kolm/p9/wire/p9_codec.h"

namespace p9replytest {

struct Reply {
  explicit Reply(std::string frame) : bytes(std::make_unique<std::string>(std::move(frame))) {
    const std::string& f = *bytes;
    desc = std::make_unique<P9CmdDescHolder>(
        f.size() > P9_TYPE_OFFSET ? static_cast<uint8_t>(f[P9_TYPE_OFFSET]) : 0);
    if (f.size() < P9_HEADER_SIZE ||
        P9GetLE32(reinterpret_cast<const uint8_t*>(f.data())) != f.size()) {
      return;
    }
    P9Buff b{reinterpret_cast<uint8_t*>(bytes->data()) + P9_TYPE_OFFSET, f.size() - P9_TYPE_OFFSET,
             0};
    decoded = P9Cmd_Deserialize(&b, d()) == TSK_OK;
  }
  P9CmdDesc* d() { return desc->get(); }
  uint8_t type() { return d()->type; }
  // 0 unless RLERROR.
  uint32_t ecode() { return d()->type == RLERROR ? d()->body.rlerror.ecode : 0; }
  // An RREAD's data.
  std::string data() {
    return std::string(reinterpret_cast<const char*>(d()->body.rread.data), d()->body.rread.count);
  }
  // An RRPC's text.
  std::string rpcText() {
    return std::string(reinterpret_cast<const char*>(d()->body.rpc.data), d()->body.rpc.count);
  }

  std::unique_ptr<std::string> bytes;
  std::unique_ptr<P9CmdDescHolder> desc;
  bool decoded = false;
};

}  // namespace p9replytest
