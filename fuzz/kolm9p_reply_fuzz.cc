// Arbitrary bytes as the server's side of a volume of the 9P client module.
// After a scripted version exchange, a fixed sequence runs (getattr, a
// 100000-byte read into a guarded buffer, readdir, readlink, an attribute
// read, a walk) while a loopback server answers each request it receives
// with the next record of the input; with no request within a moment it
// sends the next record anyway, and at the end of the input it closes the
// connection. Every call must return, the guard bytes stay whole, and
// removing the volume gives back every byte it took.
//
// Input: records of {flags u8, length u16 little-endian, bytes}. Flag bit 0
// writes the record's length into its size field, bit 1 the request's tag
// into its tag field (records of 7 bytes or more).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm9p/builders.h"

namespace {

constexpr int kQuietMs = 5;
constexpr size_t kReadBytes = 100000;
constexpr size_t kGuard = 64;

struct Record {
  uint8_t flags;
  std::string bytes;
};

std::vector<Record> Parse(const uint8_t* data, size_t size) {
  std::vector<Record> out;
  size_t at = 0;
  while (at + 3 <= size) {
    Record r;
    r.flags = data[at];
    size_t n = data[at + 1] | size_t{data[at + 2]} << 8;
    at += 3;
    n = std::min(n, size - at);
    r.bytes.assign(reinterpret_cast<const char*>(data + at), n);
    at += n;
    out.push_back(std::move(r));
  }
  return out;
}

bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n != 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) {
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One request's tag; -1 when the connection ended.
int ReadRequest(int fd) {
  uint8_t header[7];
  if (!ReadAll(fd, header, sizeof(header))) {
    return -1;
  }
  uint32_t size = P9GetLE32(header);
  std::string rest(size > 7 ? size - 7 : 0, '\0');
  if (!rest.empty() && !ReadAll(fd, rest.data(), rest.size())) {
    return -1;
  }
  return P9GetLE16(header + 5);
}

void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void Serve(int listenFd, std::vector<Record> records) {
  int fd = accept(listenFd, nullptr, nullptr);
  if (fd < 0) {
    return;
  }
  // The version exchange, scripted.
  int tag = ReadRequest(fd);
  if (tag >= 0) {
    P9CmdDescHolder d(RVERSION, static_cast<uint16_t>(tag));
    d->body.tversion.msize = 65536;
    std::snprintf(d->body.tversion.version, sizeof(d->body.tversion.version), "9P2000.X");
    std::string buf(256, '\0');
    P9Buff b;
    b.data = reinterpret_cast<uint8_t*>(buf.data());
    b.capacity = buf.size();
    if (P9Cmd_Serialize(d.get(), &b) == TSK_OK) {
      buf.resize(b.pos);
      P9PutLE32(reinterpret_cast<uint8_t*>(buf.data()), static_cast<uint32_t>(buf.size()));
      SendAll(fd, buf);
    }
  }
  int lastTag = 0;
  for (Record& r : records) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kQuietMs) > 0) {
      int t = ReadRequest(fd);
      if (t < 0) {
        break;
      }
      lastTag = t;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(r.bytes.data());
    if ((r.flags & 1) != 0 && r.bytes.size() >= 4) {
      P9PutLE32(bytes, static_cast<uint32_t>(r.bytes.size()));
    }
    if ((r.flags & 2) != 0 && r.bytes.size() >= 7) {
      bytes[5] = static_cast<uint8_t>(lastTag);
      bytes[6] = static_cast<uint8_t>(lastTag >> 8);
    }
    SendAll(fd, r.bytes);
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void RunSequence(KOLM9PVolume* volume) {
  P9ObjectAttr attr;
  KOLM9PQid qid;
  KOLM9PVolumeSendGetAttr(volume, 0, &attr, &qid);

  std::vector<uint8_t> buf(kReadBytes + 2 * kGuard, 0xee);
  struct {
    KOLM9PSgArray header;
    KOLM9PSgElem elem;
  } sg = {{KOLM9P_SG_VIRT_ADDR, 1, 1, 0},
          {0, reinterpret_cast<uintptr_t>(buf.data() + kGuard), kReadBytes, 0}};
  uint64_t done = 0;
  if (KOLM9PVolumeSendRW(volume, 0, true, &sg.header, &done) == TSK_OK && done > kReadBytes) {
    abort();
  }
  for (size_t i = 0; i < kGuard; i++) {
    if (buf[i] != 0xee || buf[kGuard + kReadBytes + i] != 0xee) {
      abort();
    }
  }

  KOLM9PCmdFrame* reply = nullptr;
  if (KOLM9PVolumeSendReaddir(volume, 0, 0, &reply) == TSK_OK) {
    const P9CmdRReaddir* r = reply->desc.type == RREADDIR ? reply->desc.body.rreaddir : nullptr;
    for (uint32_t i = 0; r != nullptr && i < r->numEntries && i < P9_MAX_DIR_ENTRIES; i++) {
      if (strnlen(r->entries[i].name, P9_NAME_SIZE) == P9_NAME_SIZE) {
        abort();
      }
    }
  }
  KOLM9PFrameFree(reply);

  char target[64 + kGuard];
  std::memset(target, 0x5a, sizeof(target));
  KOLM9PVolumeSendReadlink(volume, 0, target, 64);
  for (size_t i = 64; i < sizeof(target); i++) {
    if (static_cast<uint8_t>(target[i]) != 0x5a) {
      abort();
    }
  }

  char value[80 + kGuard];
  std::memset(value, 0x5a, sizeof(value));
  size_t valueSize = 0;
  if (KOLM9PVolumeGetFileXattr(volume, 0, "user.x", value, 80, &valueSize) == TSK_OK &&
      valueSize > 80) {
    abort();
  }
  for (size_t i = 80; i < sizeof(value); i++) {
    if (static_cast<uint8_t>(value[i]) != 0x5a) {
      abort();
    }
  }

  KOLMGlobalId id;
  KOLM9PVolumeSendWalk(volume, 0, 7, "name", &qid, &id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = [] {
    KOLMFuzzQuietLog();
    return init_module() == 0;
  }();
  if (!loaded || size > 200000) {
    return 0;
  }
  int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(in);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 ||
      listen(listenFd, 1) != 0 ||
      getsockname(listenFd, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    close(listenFd);
    return 0;
  }
  std::thread server(Serve, listenFd, Parse(data, size));

  uint64_t before = tsk_HeapLiveBytes(kolm9p.heapID);
  KOLM9PVolLocator locator;
  KOLM9PParseVolLocator("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", &locator);
  KOLM9PVolume* volume = nullptr;
  if (KOLM9PVolumeCreate("127.0.0.1", ntohs(in.sin_port), "fuzz", locator, &volume) == TSK_OK) {
    if (KOLM9PVolumeSendAndValidateVersion(volume) == TSK_OK) {
      RunSequence(volume);
    }
    KOLM9PVolumeCleanup(volume);
    KOLM9PVolumeFree(volume);
  }
  // Unblocks an accept that never came.
  shutdown(listenFd, SHUT_RDWR);
  server.join();
  close(listenFd);
  if (tsk_HeapLiveBytes(kolm9p.heapID) != before) {
    abort();
  }
  return 0;
}
