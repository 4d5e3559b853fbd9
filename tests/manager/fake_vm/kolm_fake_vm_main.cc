// kolm_fake_vm: a file-service virtual machine as kolmd sees one, for the
// process tests of the shared-memory command ring. Its memory is a memfd.
//
//   kolm_fake_vm --socket PATH --aname ANAME [--id N] [--mib N] [--no-crossfd]
//                [--tcp PORT] [--timeout SEC] [--script FILE]
//
// Set-up: "crossfd" with the memfd on the text socket PATH (unless
// --no-crossfd), then on PATH + "-vm" (or 127.0.0.1:PORT with --tcp):
// TVERSION "9P2000.XRS", TSETCLIENTUUID, TSETVMCONTEXTID, TSHMMAP of the ring
// pages (flags 1) and of the slot pages (flags 2), TATTACH of ANAME as fid 1.
// Each step prints "setup <step> ok ..." or "setup <step> rlerror <errno>";
// a failed TSHMMAP or TATTACH ends the program with status 3. (kolmd's proxy
// refuses the two set-up ids before the attach: it sends its own to the
// server, the context id being the one this process registered by crossfd.)
//
// Then one slot command per script line (the file, else standard input),
// each answered by one line, in script order:
//
//   cmd <line> <op> done=<0|1> errno=<e> published=<0|1> [reply fields]
//
// A line ending in " &" is submitted without waiting; "wait" waits for every
// command submitted and prints them. "note TEXT" prints TEXT at once.
// Commands (fids and numbers in decimal, names without spaces):
//
//   statfs FID                     getattr FID [MASK]
//   open FID FLAGS                 clunk FID
//   walk FID NEWFID [NAME...]      create FID NAME FLAGS MODE
//   mkdir FID NAME MODE            renameat OLDFID OLD NEWFID NEW
//   unlinkat FID NAME FLAGS        setattr-size FID SIZE
//   read FID OFF SIZE [out=FILE] [start=N]
//   write FID OFF SIZE in=FILE [start=N]
//   symlink FID NAME TARGET        readlink FID
//   xattrset FID NAME VALUE        xattrget FID NAME
//   readdir FID OFF COUNT          claimtags N
//   raw OP                         (the header only)
//
// "bench SECONDS INFLIGHT COMMAND..." repeats one command (a read's offset
// advancing by its size, wrapping at wrap=BYTES) with INFLIGHT of it
// outstanding for SECONDS and prints "bench <verb> <n> ops/s (<ops> ops in
// <s> s)"; a command that fails ends it with "bench <verb> errno=<e>".
//
// Guest pages: 0-1 the rings (256 entries each, the completion ring at byte
// 4096), 16-527 the 512 command slots, 1024 on the data buffers.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/p9/p9_shm_cmd.h"
#include "kolm/p9/p9_shm_ring.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_types.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kRingPage = 0;
constexpr uint32_t kRingPages = 2;
constexpr uint32_t kRingCapacity = 256;
constexpr uint32_t kCompletionOffset = 4096;
constexpr uint64_t kSlotPage = 16;
constexpr uint32_t kSlots = 512;
// A command takes up to three slots (8500 bytes): each starts at a multiple of 4.
constexpr uint32_t kSlotStride = 4;
constexpr uint64_t kDataPage = 1024;
constexpr uint32_t kMsize = 65536;

struct Options {
  std::string socket;
  std::string aname;
  uint32_t id = 0;
  uint64_t mib = 16;
  bool crossfd = true;
  int tcpPort = 0;
  int timeoutSec = 60;
  std::string script;
};

void Die(const char* what) {
  fprintf(stderr, "kolm_fake_vm: %s: %s\n", what, strerror(errno));
  exit(1);
}

// ---- sockets and frames ----

int ConnectUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die(("connect " + path).c_str());
  }
  return fd;
}

int ConnectTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die("connect tcp");
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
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

// "crossfd", the 11 id bytes and the memfd as SCM_RIGHTS, then a command
// whose status line tells that the daemon has taken the descriptor.
int CrossFd(const std::string& socketPath, uint32_t id, int memfd) {
  const int fd = ConnectUnix(socketPath);
  char text[12];
  snprintf(text, sizeof text, "%-11u", id);
  const std::string word = std::string("crossfd\n") + std::string(text, 11);
  if (!WriteAll(fd, word.data(), word.size())) {
    Die("send crossfd");
  }
  char byte = 'f';
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &memfd, sizeof memfd);
  if (sendmsg(fd, &msg, MSG_NOSIGNAL) != 1) {
    Die("send memfd");
  }
  const std::string probe = "mallinfo\n";
  if (!WriteAll(fd, probe.data(), probe.size())) {
    Die("send probe");
  }
  std::string reply;
  char buf[4096];
  while (reply.find("Server command status:") == std::string::npos) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) {
      Die("read crossfd reply");
    }
    reply.append(buf, static_cast<size_t>(r));
  }
  return fd;
}

// One request and its reply, decoded into *reply (a holder of the reply's
// type). False when the connection fails.
bool Call(int fd, P9CmdDesc* request, std::vector<uint8_t>* replyFrame) {
  std::vector<uint8_t> frame(kMsize);
  P9Buff b;
  b.data = frame.data();
  b.capacity = frame.size();
  if (P9Cmd_Serialize(request, &b) != TSK_OK) {
    fprintf(stderr, "kolm_fake_vm: cannot encode type %u\n", request->type);
    exit(1);
  }
  P9PutLE32(frame.data(), static_cast<uint32_t>(b.pos));
  if (!WriteAll(fd, frame.data(), b.pos)) {
    return false;
  }
  uint8_t size[4];
  if (!ReadAll(fd, size, 4)) {
    return false;
  }
  const uint32_t n = P9GetLE32(size);
  if (n < P9_HEADER_SIZE || n > kMsize) {
    return false;
  }
  replyFrame->assign(n, 0);
  memcpy(replyFrame->data(), size, 4);
  return ReadAll(fd, replyFrame->data() + 4, n - 4);
}

// Prints the outcome of a set-up step; the reply's errno, 0 for its R-type.
uint32_t Step(const char* step, int fd, P9CmdDesc* request, P9CmdDescHolder* out = nullptr) {
  std::vector<uint8_t> frame;
  if (!Call(fd, request, &frame)) {
    printf("setup %s connection-lost\n", step);
    fflush(stdout);
    exit(3);
  }
  const uint8_t type = frame[P9_TYPE_OFFSET];
  if (type == RLERROR) {
    const uint32_t err = frame.size() >= 11 ? P9GetLE32(frame.data() + 7) : 0;
    printf("setup %s rlerror %u\n", step, err);
    return err == 0 ? EIO : err;
  }
  if (type != request->type + 1) {
    printf("setup %s type %u\n", step, type);
    return EPROTO;
  }
  if (out != nullptr) {
    P9Buff b;
    b.data = frame.data() + P9_TYPE_OFFSET;
    b.capacity = frame.size() - P9_TYPE_OFFSET;
    if (P9Cmd_Deserialize(&b, out->get()) != TSK_OK) {
      printf("setup %s undecodable\n", step);
      return EPROTO;
    }
  }
  return 0;
}

// ---- guest memory and rings ----

class Machine {
 public:
  Machine(int memfd, uint64_t bytes) : bytes_(bytes) {
    mem_ =
        static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
    if (mem_ == MAP_FAILED) {
      Die("mmap");
    }
    uint8_t* sub = Page(kRingPage);
    Put32(sub, KOLMShmRingCapacity, kRingCapacity);
    Put32(sub, KOLMShmRingMask, kRingCapacity - 1);
    Put32(sub, KOLMShmRingCompletionOffset, kCompletionOffset);
    Put32(sub + kCompletionOffset, KOLMShmRingCapacity, kRingCapacity);
    Put32(sub + kCompletionOffset, KOLMShmRingMask, kRingCapacity - 1);
    for (uint32_t s = 0; s + kSlotStride <= kSlots; s += kSlotStride) {
      freeSlots_.insert(s);
    }
  }

  uint8_t* Page(uint64_t page) { return mem_ + page * kPage; }
  uint8_t* Slot(uint32_t index) { return Page(kSlotPage + index); }
  uint64_t DataPages() const { return bytes_ / kPage - kDataPage; }

  static void Put32(uint8_t* base, size_t off, uint32_t v) { memcpy(base + off, &v, 4); }
  static std::atomic_ref<uint32_t> Word(uint8_t* base, size_t off) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + off));
  }

  // A free slot, -1 when every one is taken.
  int TakeSlot() {
    if (freeSlots_.empty()) {
      return -1;
    }
    const uint32_t s = *freeSlots_.begin();
    freeSlots_.erase(freeSlots_.begin());
    return static_cast<int>(s);
  }
  void FreeSlot(uint32_t s) { freeSlots_.insert(s); }

  // `n` data pages in a row (from the data area, reset when nothing waits).
  uint64_t TakePages(uint64_t n) {
    if (nextData_ + n > DataPages()) {
      nextData_ = 0;
    }
    const uint64_t first = kDataPage + nextData_;
    nextData_ += n;
    return first;
  }
  void ResetPages() { nextData_ = 0; }

  // Publishes slot `index` on the submission ring (single producer).
  bool Submit(uint32_t index, const std::chrono::steady_clock::time_point& deadline) {
    uint8_t* sub = Page(kRingPage);
    while (subCommit_ - Word(sub, KOLMShmRingConsumerCommit).load() >= kRingCapacity) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    Put32(sub, KOLMShmRingEntries + 4 * (subCommit_ & (kRingCapacity - 1)), index);
    subCommit_++;
    Word(sub, KOLMShmRingProducerReserve).store(subCommit_, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Word(sub, KOLMShmRingProducerCommit).store(subCommit_, std::memory_order_release);
    return true;
  }

  // Takes what the completion ring published and frees its entries.
  void Drain() {
    uint8_t* comp = Page(kRingPage) + kCompletionOffset;
    const uint32_t commit = Word(comp, KOLMShmRingProducerCommit).load(std::memory_order_acquire);
    while (compHead_ != commit) {
      uint32_t index;
      memcpy(&index, comp + KOLMShmRingEntries + 4 * (compHead_ & (kRingCapacity - 1)), 4);
      published_.insert(index);
      compHead_++;
    }
    Word(comp, KOLMShmRingConsumerHead).store(compHead_, std::memory_order_relaxed);
    Word(comp, KOLMShmRingConsumerCommit).store(compHead_, std::memory_order_release);
  }
  bool Published(uint32_t index) { return published_.erase(index) > 0; }
  // The indices published since the last call, in order (the bench's way,
  // which keeps no set).
  void TakePublished(std::vector<uint32_t>* out) {
    uint8_t* comp = Page(kRingPage) + kCompletionOffset;
    const uint32_t commit = Word(comp, KOLMShmRingProducerCommit).load(std::memory_order_acquire);
    for (; compHead_ != commit; compHead_++) {
      uint32_t index;
      memcpy(&index, comp + KOLMShmRingEntries + 4 * (compHead_ & (kRingCapacity - 1)), 4);
      out->push_back(index);
    }
    Word(comp, KOLMShmRingConsumerHead).store(compHead_, std::memory_order_relaxed);
    Word(comp, KOLMShmRingConsumerCommit).store(compHead_, std::memory_order_release);
  }
  uint8_t Done(uint32_t index) {
    return std::atomic_ref<uint8_t>(*Slot(index)).load(std::memory_order_acquire);
  }

 private:
  uint8_t* mem_ = nullptr;
  uint64_t bytes_ = 0;
  std::set<uint32_t> freeSlots_;
  uint64_t nextData_ = 0;
  uint32_t subCommit_ = 0;
  uint32_t compHead_ = 0;
  std::multiset<uint32_t> published_;
};

// ---- slot commands ----

// One command of the script: its bytes (the extent, from offset 0), what to
// print of its reply, and its data buffer.
struct Command {
  int line = 0;
  std::string verb;
  uint8_t op = 0;
  std::vector<uint8_t> bytes;
  uint64_t firstPage = 0;  // the data buffer, when it has one
  uint32_t start = 0;
  uint64_t bufferBytes = 0;
  std::string outFile;
  uint32_t slot = 0;
  uint8_t done = 0;
  bool published = false;
};

void Put(std::vector<uint8_t>* b, size_t off, const void* v, size_t n) {
  memcpy(b->data() + off, v, n);
}
void Put32(std::vector<uint8_t>* b, size_t off, uint32_t v) { Put(b, off, &v, 4); }
void Put64(std::vector<uint8_t>* b, size_t off, uint64_t v) { Put(b, off, &v, 8); }
void PutName(std::vector<uint8_t>* b, size_t off, const std::string& name) {
  memcpy(b->data() + off, name.data(), std::min<size_t>(name.size(), P9_NAME_SIZE - 1));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}
uint64_t Get64(const std::vector<uint8_t>& b, size_t off) {
  uint64_t v;
  memcpy(&v, b.data() + off, 8);
  return v;
}

uint64_t Num(const std::string& s) { return strtoull(s.c_str(), nullptr, 0); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A buffer of `bytes` bytes starting `start` into its first page: the
// page list at `pagesAt` (its count at `npagesAt`, at most `room`).
void Buffer(Machine* vm, Command* c, uint64_t bytes, uint32_t start, size_t startAt,
            size_t npagesAt, size_t pagesAt, uint32_t room) {
  const uint64_t n = std::max<uint64_t>(1, (start + bytes + kPage - 1) / kPage);
  const uint32_t npages = static_cast<uint32_t>(std::min<uint64_t>(n, room));
  c->firstPage = vm->TakePages(npages);
  c->start = start;
  c->bufferBytes = bytes;
  memset(vm->Page(c->firstPage), 0, npages * kPage);
  Put32(&c->bytes, startAt, start);
  Put32(&c->bytes, npagesAt, npages);
  for (uint32_t i = 0; i < npages; i++) {
    Put64(&c->bytes, pagesAt + 8 * i, c->firstPage + i);
  }
}

std::string Opt(const std::vector<std::string>& w, const std::string& key) {
  for (const std::string& s : w) {
    if (s.rfind(key + "=", 0) == 0) {
      return s.substr(key.size() + 1);
    }
  }
  return "";
}

// Fills *c from the words of a script line; false for an unknown or short line.
bool Build(Machine* vm, const std::vector<std::string>& w, Command* c) {
  const std::string& v = w[0];
  auto need = [&](size_t n) { return w.size() >= n; };
  auto sized = [&](uint8_t op, size_t extent) {
    c->op = op;
    c->bytes.assign(extent, 0);
  };
  if (v == "statfs" && need(2)) {
    sized(TSTATFS, 83);
    Put32(&c->bytes, 19, Num(w[1]));
  } else if (v == "open" && need(3)) {
    sized(TLOPEN, 44);
    Put32(&c->bytes, 19, Num(w[1]));
    Put32(&c->bytes, 23, Num(w[2]));
  } else if (v == "getattr" && need(2)) {
    sized(TGETATTR, 31 + sizeof(P9CmdRGetAttr));
    Put32(&c->bytes, 19, Num(w[1]));
    Put64(&c->bytes, 23, need(3) ? Num(w[2]) : 0x3fff);
  } else if (v == "setattr-size" && need(3)) {
    sized(TSETATTR, 19 + sizeof(P9CmdTSetAttr));
    P9CmdTSetAttr req = {};
    req.fid = Num(w[1]);
    req.valid = 0x8;
    req.attr.size = Num(w[2]);
    Put(&c->bytes, 19, &req, sizeof req);
  } else if (v == "mkdir" && need(4)) {
    sized(TMKDIR, 300);
    Put32(&c->bytes, 19, Num(w[1]));
    PutName(&c->bytes, 23, w[2]);
    Put32(&c->bytes, 279, Num(w[3]));
  } else if (v == "renameat" && need(5)) {
    sized(TRENAMEAT, 19 + sizeof(P9CmdTRenameAt));
    Put32(&c->bytes, 19, Num(w[1]));
    PutName(&c->bytes, 23, w[2]);
    Put32(&c->bytes, 279, Num(w[3]));
    PutName(&c->bytes, 283, w[4]);
  } else if (v == "unlinkat" && need(4)) {
    sized(TUNLINKAT, 19 + sizeof(P9CmdTUnlinkAt));
    Put32(&c->bytes, 19, Num(w[1]));
    PutName(&c->bytes, 23, w[2]);
    Put32(&c->bytes, 279, Num(w[3]));
  } else if (v == "walk" && need(3) && w.size() - 3 <= P9_MAX_WALK_ELEMS) {
    sized(TWALKX, 4367);
    Put32(&c->bytes, 19, Num(w[1]));
    Put32(&c->bytes, 23, Num(w[2]));
    const uint16_t n = static_cast<uint16_t>(w.size() - 3);
    Put(&c->bytes, 27, &n, 2);
    for (uint16_t i = 0; i < n; i++) {
      PutName(&c->bytes, 29 + P9_NAME_SIZE * i, w[3 + i]);
    }
  } else if (v == "create" && need(5)) {
    sized(TLCREATEX, 340);
    Put32(&c->bytes, 19, Num(w[1]));
    PutName(&c->bytes, 23, w[2]);
    Put32(&c->bytes, 279, Num(w[3]));
    Put32(&c->bytes, 283, Num(w[4]));
  } else if (v == "claimtags" && need(2)) {
    const uint32_t n = Num(w[1]);
    sized(TCLAIMTAGS, 23 + 2 * n);
    Put32(&c->bytes, 19, n);
    for (uint32_t i = 0; i < n; i++) {
      const uint16_t tag = static_cast<uint16_t>(60000 + i);
      Put(&c->bytes, 23 + 2 * i, &tag, 2);
    }
  } else if ((v == "read" || v == "write") && need(4)) {
    sized(v == "read" ? TREADX : TWRITEX, 8239);
    const uint64_t size = Num(w[3]);
    Put32(&c->bytes, 19, Num(w[1]));
    Put64(&c->bytes, 23, Num(w[2]));
    Put32(&c->bytes, 31, static_cast<uint32_t>(size));
    Buffer(vm, c, size, static_cast<uint32_t>(Num(Opt(w, "start"))), 35, 39, 43, P9_MAX_PAGES);
    c->outFile = Opt(w, "out");
    if (v == "write") {
      const std::string data = ReadFile(Opt(w, "in"));
      memcpy(vm->Page(c->firstPage) + c->start, data.data(), std::min<size_t>(data.size(), size));
    }
  } else if (v == "clunk" && need(2)) {
    sized(TCLUNK, 23);
    Put32(&c->bytes, 19, Num(w[1]));
  } else if (v == "symlink" && need(4)) {
    sized(TSYMLINKX, 8500);
    Put32(&c->bytes, 19, Num(w[1]));
    PutName(&c->bytes, 23, w[2]);
    Put32(&c->bytes, 283, static_cast<uint32_t>(w[3].size()));
    Buffer(vm, c, kPage, 0, 287, 291, 295, P9_MAX_PAGES);
    memcpy(vm->Page(c->firstPage), w[3].data(), std::min<size_t>(w[3].size(), kPage - 1));
  } else if (v == "readlink" && need(2)) {
    sized(TREADLINKX, 35 + 8);
    Put32(&c->bytes, 19, Num(w[1]));
    Put32(&c->bytes, 23, kPage);
    Buffer(vm, c, kPage, 0, 27, 31, 35, 1);
  } else if (v == "xattrset" && need(4)) {
    sized(TXATTRSETX, 8491);
    Put32(&c->bytes, 19, Num(w[1]));
    PutName(&c->bytes, 23, w[2]);
    Put64(&c->bytes, 283, w[3].size());
    Buffer(vm, c, w[3].size(), 0, 291, 295, 299, P9_MAX_PAGES);
    memcpy(vm->Page(c->firstPage), w[3].data(), w[3].size());
  } else if (v == "xattrget" && need(3)) {
    sized(TXATTRGETX, 8495);
    Put32(&c->bytes, 19, Num(w[1]));
    PutName(&c->bytes, 23, w[2]);
    Put64(&c->bytes, 279, kPage);
    Buffer(vm, c, kPage, 0, 287, 291, 295, P9_MAX_PAGES);
    // Untouched by a failed look-up.
    Put64(&c->bytes, 8487, 0xdeadbeef);
  } else if (v == "readdir" && need(4)) {
    sized(TREADDIRX, 2099);
    const uint32_t count = static_cast<uint32_t>(Num(w[3]));
    Put32(&c->bytes, 19, Num(w[1]));
    Put64(&c->bytes, 23, Num(w[2]));
    Put32(&c->bytes, 31, count);
    Buffer(vm, c, count, 0, 35, 39, 43, 256);
  } else if (v == "raw" && need(2)) {
    sized(static_cast<uint8_t>(Num(w[1])), P9_SHM_SLOT_SIZE);
  } else {
    return false;
  }
  c->verb = v;
  c->bytes[2] = c->op;
  const uint16_t tag = static_cast<uint16_t>(c->line);
  Put(&c->bytes, 5, &tag, 2);
  return true;
}

std::string Hex64(uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "%016lx", static_cast<unsigned long>(v));
  return text;
}

uint64_t Fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) {
    h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

// The reply fields of a completed command.
std::string Fields(Machine* vm, Command* c) {
  const std::vector<uint8_t>& b = c->bytes;
  std::ostringstream o;
  auto qid = [&](size_t at) {
    P9Qid q;
    memcpy(&q, b.data() + at, sizeof q);
    o << " qtype=" << unsigned{q.type} << " qpath=" << q.path;
  };
  const uint8_t* data = vm->Page(c->firstPage) + c->start;
  switch (c->op) {
    case TSTATFS: {
      P9FSAttr a;
      memcpy(&a, b.data() + 23, sizeof a);
      o << " bsize=" << a.bsize << " blocks=" << a.blocks << " namelen=" << a.namelen;
      break;
    }
    case TLOPEN:
      qid(27);
      o << " iounit=" << Get32(b, 40);
      break;
    case TGETATTR: {
      P9CmdRGetAttr r;
      memcpy(&r, b.data() + 31, sizeof r);
      o << " qtype=" << unsigned{r.qid.type} << " size=" << r.attr.size << " mode=" << std::oct
        << r.attr.mode << std::dec;
      break;
    }
    case TMKDIR:
      qid(287);
      break;
    case TWALKX: {
      uint16_t n;
      memcpy(&n, b.data() + 4125, 2);
      o << " nwqid=" << n;
      if (n > 0 && n <= P9_MAX_WALK_ELEMS) {
        qid(4127 + sizeof(P9Qid) * (n - 1));
      }
      break;
    }
    case TLCREATEX:
      qid(291);
      break;
    case TREADX:
    case TWRITEX: {
      const uint32_t count = Get32(b, 8235);
      o << " count=" << count;
      if (c->op == TREADX && count <= c->bufferBytes) {
        o << " fnv=" << Hex64(Fnv(data, count));
        if (!c->outFile.empty()) {
          std::ofstream(c->outFile, std::ios::binary)
              .write(reinterpret_cast<const char*>(data), count);
        }
      }
      break;
    }
    case TSYMLINKX:
      qid(8487);
      break;
    case TREADLINKX:
      o << " target="
        << std::string(reinterpret_cast<const char*>(data),
                       strnlen(reinterpret_cast<const char*>(data), kPage));
      break;
    case TXATTRGETX: {
      const uint64_t size = Get64(b, 8487);
      o << " size=" << size;
      if (size <= kPage) {
        o << " value=" << std::string(reinterpret_cast<const char*>(data), size);
      }
      break;
    }
    case TREADDIRX: {
      const uint32_t bytes = Get32(b, 2091);
      const uint32_t entries = Get32(b, 2095);
      o << " bytes=" << bytes << " entries=" << entries << " names=";
      for (uint32_t i = 0; i < entries && (i + 1) * sizeof(P9DirEntry) <= c->bufferBytes; i++) {
        P9DirEntry e;
        memcpy(&e, data + i * sizeof(P9DirEntry), sizeof e);
        e.name[P9_NAME_SIZE - 1] = '\0';
        o << (i > 0 ? "," : "") << e.name;
      }
      break;
    }
    default:
      break;
  }
  return o.str();
}

void Print(Machine* vm, Command* c) {
  uint32_t err;
  memcpy(&err, c->bytes.data() + 7, 4);
  printf("cmd %d %s done=%u errno=%u published=%d%s\n", c->line, c->verb.c_str(), c->done, err,
         c->published ? 1 : 0, c->done != 0 ? Fields(vm, c).c_str() : "");
  fflush(stdout);
}

// Waits for every submitted command (until the deadline), prints them in
// script order and frees their slots.
void WaitAll(Machine* vm, std::vector<Command>* pending, int timeoutSec) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  for (;;) {
    vm->Drain();
    bool all = true;
    for (Command& c : *pending) {
      if (c.done == 0) {
        c.done = vm->Done(c.slot);
      }
      all = all && c.done != 0;
    }
    if (all || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // The index follows the done byte at once; a short grace covers the gap.
  const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (Command& c : *pending) {
    while (c.done != 0 && !(c.published = vm->Published(c.slot)) &&
           std::chrono::steady_clock::now() < grace) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      vm->Drain();
    }
    memcpy(c.bytes.data(), vm->Slot(c.slot), c.bytes.size());
    c.done = c.bytes[0];
    Print(vm, &c);
    vm->FreeSlot(c.slot);
  }
  pending->clear();
  vm->ResetPages();
}

// Keeps `inflight` copies of one command outstanding for `seconds`.
void Bench(Machine* vm, const std::vector<std::string>& w, int timeoutSec) {
  const double seconds = strtod(w[1].c_str(), nullptr);
  const uint32_t inflight = static_cast<uint32_t>(Num(w[2]));
  const std::vector<std::string> words(w.begin() + 3, w.end());
  Command c;
  if (words.empty() || !Build(vm, words, &c) || inflight == 0 || inflight > kSlots / kSlotStride) {
    printf("bench bad-line\n");
    fflush(stdout);
    return;
  }
  const bool rw = c.op == TREADX || c.op == TWRITEX;
  const uint64_t size = rw ? Get32(c.bytes, 31) : 0;
  const uint64_t wrap = Num(Opt(words, "wrap"));
  uint64_t offset = rw ? Get64(c.bytes, 23) : 0;
  auto submit = [&](uint32_t slot) {
    if (rw) {
      memcpy(c.bytes.data() + 23, &offset, 8);
      offset = wrap != 0 && offset + 2 * size > wrap ? 0 : offset + size;
    }
    memcpy(vm->Slot(slot), c.bytes.data(), c.bytes.size());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return vm->Submit(slot, std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec));
  };
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < inflight; i++) {
    slots.push_back(static_cast<uint32_t>(vm->TakeSlot()));
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  uint64_t ops = 0;
  uint32_t outstanding = 0;
  uint32_t err = 0;
  for (uint32_t slot : slots) {
    outstanding += submit(slot) ? 1 : 0;
  }
  std::vector<uint32_t> published;
  auto lastProgress = std::chrono::steady_clock::now();
  while (outstanding > 0) {
    published.clear();
    vm->TakePublished(&published);
    const auto now = std::chrono::steady_clock::now();
    if (published.empty()) {
      if (now - lastProgress > std::chrono::seconds(timeoutSec)) {
        break;
      }
      continue;
    }
    lastProgress = now;
    for (uint32_t slot : published) {
      outstanding--;
      uint32_t e;
      memcpy(&e, vm->Slot(slot) + P9_SHM_ERRNO_AT, 4);
      if (e != 0) {
        err = e;
      }
      ops++;
      if (err == 0 && now < end) {
        outstanding += submit(slot) ? 1 : 0;
      }
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (uint32_t slot : slots) {
    vm->FreeSlot(slot);
  }
  vm->ResetPages();
  if (err != 0 || outstanding != 0) {
    printf("bench %s errno=%u outstanding=%u\n", words[0].c_str(), err, outstanding);
  } else {
    printf("bench %s %.0f ops/s (%llu ops in %.2f s)\n", words[0].c_str(), ops / secs,
           static_cast<unsigned long long>(ops), secs);
  }
  fflush(stdout);
}

void RunScript(Machine* vm, std::istream& in, int timeoutSec) {
  std::vector<Command> pending;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    line++;
    std::istringstream words(text);
    std::vector<std::string> w;
    for (std::string s; words >> s;) {
      w.push_back(s);
    }
    if (w.empty() || w[0][0] == '#') {
      continue;
    }
    if (w[0] == "note") {
      printf("%s\n", text.substr(text.find("note") + 5).c_str());
      fflush(stdout);
      continue;
    }
    if (w[0] == "wait") {
      WaitAll(vm, &pending, timeoutSec);
      continue;
    }
    if (w[0] == "bench" && w.size() >= 4) {
      WaitAll(vm, &pending, timeoutSec);
      Bench(vm, w, timeoutSec);
      continue;
    }
    const bool background = w.back() == "&";
    if (background) {
      w.pop_back();
    }
    Command c;
    c.line = line;
    int slot = -1;
    if (w.empty() || !Build(vm, w, &c) || c.bytes.size() > kSlotStride * P9_SHM_SLOT_SIZE) {
      printf("cmd %d bad-line\n", line);
      fflush(stdout);
      continue;
    }
    while ((slot = vm->TakeSlot()) < 0) {
      WaitAll(vm, &pending, timeoutSec);
    }
    c.slot = static_cast<uint32_t>(slot);
    memcpy(vm->Slot(c.slot), c.bytes.data(), c.bytes.size());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    if (!vm->Submit(c.slot, deadline)) {
      printf("cmd %d %s ring-full\n", line, c.verb.c_str());
      fflush(stdout);
      vm->FreeSlot(c.slot);
      continue;
    }
    pending.push_back(std::move(c));
    if (!background) {
      WaitAll(vm, &pending, timeoutSec);
    }
  }
  WaitAll(vm, &pending, timeoutSec);
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--socket") {
      o->socket = value();
    } else if (a == "--aname") {
      o->aname = value();
    } else if (a == "--id") {
      o->id = static_cast<uint32_t>(Num(value()));
    } else if (a == "--mib") {
      o->mib = Num(value());
    } else if (a == "--no-crossfd") {
      o->crossfd = false;
    } else if (a == "--tcp") {
      o->tcpPort = static_cast<int>(Num(value()));
    } else if (a == "--timeout") {
      o->timeoutSec = static_cast<int>(Num(value()));
    } else if (a == "--script") {
      o->script = value();
    } else {
      return false;
    }
  }
  if (o->id == 0) {
    o->id = static_cast<uint32_t>(getpid());
  }
  return !o->socket.empty() && !o->aname.empty() && o->mib >= 8 && o->mib <= 1024;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    fprintf(stderr,
            "usage: kolm_fake_vm --socket PATH --aname ANAME [--id N] [--mib N] [--no-crossfd]\n"
            "                    [--tcp PORT] [--timeout SEC] [--script FILE]\n");
    return 2;
  }
  const uint64_t bytes = o.mib << 20;
  const int memfd = memfd_create("kolm-fake-vm", MFD_CLOEXEC);
  if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(bytes)) != 0) {
    Die("memfd");
  }
  Machine vm(memfd, bytes);
  int control = -1;
  if (o.crossfd) {
    control = CrossFd(o.socket, o.id, memfd);
    printf("setup crossfd ok id=%u\n", o.id);
  }
  const int fd = o.tcpPort != 0 ? ConnectTcp(o.tcpPort) : ConnectUnix(o.socket + "-vm");

  uint16_t tag = 1;
  {
    P9CmdDescHolder req(TVERSION, P9_NOTAG);
    req->body.tversion.msize = kMsize;
    strcpy(req->body.tversion.version, "9P2000.XRS");
    P9CmdDescHolder reply(RVERSION);
    if (Step("version", fd, req.get(), &reply) != 0) {
      return 3;
    }
    printf("setup version ok %s msize=%u\n", reply->body.tversion.version,
           reply->body.tversion.msize);
  }
  {
    P9CmdDescHolder req(TSETCLIENTUUID, tag++);
    for (size_t i = 0; i < P9_UUID_SIZE; i++) {
      req->body.tsetclientuuid.clientUUID[i] = static_cast<uint8_t>((getpid() >> (i % 4 * 8)) + i);
    }
    if (Step("setclientuuid", fd, req.get()) == 0) {
      printf("setup setclientuuid ok\n");
    }
  }
  {
    P9CmdDescHolder req(TSETVMCONTEXTID, tag++);
    req->body.tsetvmcontextid.wexad = o.id;
    if (Step("setvmcontextid", fd, req.get()) == 0) {
      printf("setup setvmcontextid ok\n");
    }
  }
  struct Region {
    const char* step;
    uint32_t flags;
    uint64_t firstPage;
    uint32_t pages;
  };
  const Region regions[] = {{"shmmap-rings", KOLM_SHM_FLAG_RINGS, kRingPage, kRingPages},
                            {"shmmap-slots", KOLM_SHM_FLAG_COMMON, kSlotPage, kSlots}};
  for (const Region& r : regions) {
    P9CmdDescHolder req(TSHMMAP, tag++);
    P9CmdTShmMap* body = req->body.tshmmap;
    body->flags = r.flags;
    body->entrySize = kPage;
    body->numEntries = r.pages;
    for (uint32_t i = 0; i < r.pages; i++) {
      body->entries[i] = r.firstPage + i;
    }
    const uint32_t err = Step(r.step, fd, req.get());
    if (err != 0) {
      fflush(stdout);
      return 3;
    }
    printf("setup %s ok\n", r.step);
  }
  {
    P9CmdDescHolder req(TATTACH, tag++);
    req->body.tattach.fid = 1;
    req->body.tattach.afid = ~0u;
    strncpy(req->body.tattach.aname, o.aname.c_str(), P9_NAME_SIZE - 1);
    P9CmdDescHolder reply(RATTACH);
    if (Step("attach", fd, req.get(), &reply) != 0) {
      fflush(stdout);
      return 3;
    }
    printf("setup attach ok qtype=%u\n", unsigned{reply->body.rattach.qid.type});
  }
  fflush(stdout);

  if (o.script.empty()) {
    RunScript(&vm, std::cin, o.timeoutSec);
  } else {
    std::ifstream in(o.script);
    if (!in) {
      Die(("open " + o.script).c_str());
    }
    RunScript(&vm, in, o.timeoutSec);
  }
  close(fd);
  if (control >= 0) {
    close(control);
  }
  return 0;
}
