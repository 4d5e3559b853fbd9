// The scripted RPC servers' side of a proxy connection: one TRPC read from a
// socket, one RRPC written back.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "kolm/p9/wire/p9_types.h"

namespace proxytest {

inline bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline void PutLE32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    out->push_back(static_cast<char>(v >> (8 * i)));
  }
}

// Reads one TRPC: its request text, and its tag's two bytes. False at the
// end of the stream or on a frame that is no TRPC's size.
inline bool ReadTrpc(int fd, std::string* text, uint8_t tag[2]) {
  uint8_t hdr[7];
  if (!ReadAll(fd, hdr, sizeof hdr)) {
    return false;
  }
  const uint32_t size = hdr[0] | hdr[1] << 8 | hdr[2] << 16 | static_cast<uint32_t>(hdr[3]) << 24;
  if (size < 11 || size > 1 << 20) {
    return false;
  }
  std::string body(size - 7, '\0');
  if (!ReadAll(fd, body.data(), body.size())) {
    return false;
  }
  *text = body.substr(4);
  tag[0] = hdr[5];
  tag[1] = hdr[6];
  return true;
}

// Writes the RRPC of `tag` carrying `reply`; false when it was not written whole.
inline bool WriteRrpc(int fd, const uint8_t tag[2], const std::string& reply) {
  std::string frame;
  PutLE32(&frame, static_cast<uint32_t>(11 + reply.size()));
  frame.push_back(static_cast<char>(RRPC));
  frame.push_back(static_cast<char>(tag[0]));
  frame.push_back(static_cast<char>(tag[1]));
  PutLE32(&frame, static_cast<uint32_t>(reply.size()));
  frame += reply;
  return write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

}  // namespace proxytest
