// A classic capture file written from the bytes a test sent and received
// (Ethernet, IPv4, TCP between 127.0.0.1 ports, the server's 564), for
// tshark's 9P dissector to read back; and running tshark on it. Writing the
// capture ourselves needs no capture privileges.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace p9test {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kServerPort = 564;
constexpr uint16_t kClientPort = 40564;

inline bool HaveTshark() { return system("tshark --version >/dev/null 2>&1") == 0; }

inline void Put16be(Bytes* b, uint16_t v) {
  b->push_back(uint8_t(v >> 8));
  b->push_back(uint8_t(v));
}
inline void Put32be(Bytes* b, uint32_t v) {
  Put16be(b, uint16_t(v >> 16));
  Put16be(b, uint16_t(v));
}
inline void Put32le(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; i++) b->push_back(uint8_t(v >> (8 * i)));
}
inline void Put16le(Bytes* b, uint16_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}

inline uint16_t IpChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// TCP segments between 127.0.0.1 ports.
class CaptureWriter {
 public:
  CaptureWriter() {
    Put32le(&file_, 0xa1b2c3d4);
    Put16le(&file_, 2);
    Put16le(&file_, 4);
    Put32le(&file_, 0);
    Put32le(&file_, 0);
    Put32le(&file_, 262144);
    Put32le(&file_, 1);  // Ethernet
  }

  void Segment(bool fromClient, const Bytes& payload) {
    Bytes pkt;
    for (int i = 0; i < 12; i++) pkt.push_back(0);  // both MAC addresses zero
    Put16be(&pkt, 0x0800);
    size_t ip = pkt.size();
    pkt.push_back(0x45);
    pkt.push_back(0);
    Put16be(&pkt, uint16_t(20 + 20 + payload.size()));
    Put16be(&pkt, ipId_++);
    Put16be(&pkt, 0x4000);
    pkt.push_back(64);
    pkt.push_back(6);
    Put16be(&pkt, 0);
    Put32be(&pkt, 0x7f000001);
    Put32be(&pkt, 0x7f000001);
    uint16_t ck = IpChecksum(pkt.data() + ip, 20);
    pkt[ip + 10] = uint8_t(ck >> 8);
    pkt[ip + 11] = uint8_t(ck);
    uint32_t& seq = fromClient ? clientSeq_ : serverSeq_;
    uint32_t ack = fromClient ? serverSeq_ : clientSeq_;
    Put16be(&pkt, fromClient ? kClientPort : kServerPort);
    Put16be(&pkt, fromClient ? kServerPort : kClientPort);
    Put32be(&pkt, seq);
    Put32be(&pkt, ack);
    pkt.push_back(0x50);
    pkt.push_back(0x18);  // PSH, ACK
    Put16be(&pkt, 65535);
    Put16be(&pkt, 0);  // checksum not computed; tshark does not check it by default
    Put16be(&pkt, 0);
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    seq += static_cast<uint32_t>(payload.size());

    Put32le(&file_, 1700000000 + count_);
    Put32le(&file_, 0);
    Put32le(&file_, static_cast<uint32_t>(pkt.size()));
    Put32le(&file_, static_cast<uint32_t>(pkt.size()));
    file_.insert(file_.end(), pkt.begin(), pkt.end());
    count_++;
  }

  void Segment(bool fromClient, const std::string& payload) {
    Segment(fromClient, Bytes(payload.begin(), payload.end()));
  }

  bool Write(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file_.data()), static_cast<long>(file_.size()));
    return out.good();
  }

 private:
  Bytes file_;
  uint32_t clientSeq_ = 1000;
  uint32_t serverSeq_ = 5000;
  uint16_t ipId_ = 1;
  uint32_t count_ = 0;
};

// The standard output of `cmd`.
inline std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace p9test
