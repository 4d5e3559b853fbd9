// Hash tables, bit vectors and blocking TCP sockets of the kernel stand-in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "kolm9p/kernel_internal.h"
#include "kolm9p/kernel_services.h"

// The entries live in ordinary C++ memory; `charge` is a block that only makes the table count
// against the module's heap. There is no lock inside, so a call that changes a table must not run
// beside another on it.
struct TSK_Hash {
  TSK_HeapID heap;
  void* charge;
  std::unordered_map<uint64_t, void*> entries;
};

struct TSK_Socket {
  int fd;
};

namespace {

// A socket wait looks this often whether its world was destroyed.
constexpr int kRecvPollMs = 20;

// A connection the peer broke is one status, whichever call met it.
TSK_ReturnStatus ErrnoStatus(int err) {
  // EPIPE comes from a send, ECONNRESET from a send or a receive. Other values keep their number:
  // err 110 becomes TSK_ERRNO_BASE + 110.
  if (err == EPIPE || err == ECONNRESET) {
    return TSK_RPC_CONNECT_FAILED;
  }
  return TSK_ERRNO_BASE + static_cast<uint32_t>(err);
}

}  // namespace

TSK_ReturnStatus tsk_HashAlloc(TSK_HeapID heap, uint32_t sizeHint, TSK_HashTable* table) {
  *table = nullptr;
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("tsk_HashAlloc", &status)) {
    return status;
  }
  // A hint of 100 asks for 64 + 100 * 16 = 1664 bytes. The charge is fixed here and does not grow
  // when more entries than the hint are inserted.
  void* charge = tsk_HeapAlloc(heap, tsk_HashGetAllocSize(sizeHint));
  if (charge == nullptr) {
    return TSK_NO_MEMORY;
  }
  auto* hash = new TSK_Hash{heap, charge, {}};
  hash->entries.reserve(sizeHint);
  *table = hash;
  return TSK_OK;
}

// The stored values are not freed; whoever inserted them still has to release what they point to.
void tsk_HashRelease(TSK_HashTable table) {
  if (table == nullptr) {
    return;
  }
  tsk_HeapFree(table->heap, table->charge);
  delete table;
}

TSK_ReturnStatus tsk_HashKeyInsert(TSK_HashTable table, uint64_t key, void* value) {
  // emplace leaves an existing entry alone, so after TSK_EXISTS the old value is still in the
  // table and the new one was not taken.
  return table->entries.emplace(key, value).second ? TSK_OK : TSK_EXISTS;
}

TSK_ReturnStatus tsk_HashKeyFind(TSK_HashTable table, uint64_t key, void** value) {
  auto it = table->entries.find(key);
  if (it == table->entries.end()) {
    return TSK_NOT_FOUND;
  }
  *value = it->second;
  return TSK_OK;
}

TSK_ReturnStatus tsk_HashKeyDelete(TSK_HashTable table, uint64_t key, void** value) {
  auto it = table->entries.find(key);
  if (it == table->entries.end()) {
    return TSK_NOT_FOUND;
  }
  if (value != nullptr) {
    *value = it->second;
  }
  table->entries.erase(it);
  return TSK_OK;
}

// `fn` settles the fate of each entry by its return value. It must not insert or delete by itself,
// since that could invalidate the iterator held here. The order of the entries is unspecified.
void tsk_HashKeyIterate(TSK_HashTable table, TSK_HashIterFn fn, void* data) {
  for (auto it = table->entries.begin(); it != table->entries.end();) {
    if (fn(it->first, it->second, data) == TSK_HASH_ITER_DELETE) {
      it = table->entries.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t tsk_HashCount(TSK_HashTable table) { return table->entries.size(); }

BitVector* tsk_BitVectorAlloc(TSK_HeapID heap, uint32_t numBits) {
  // Rounds up to whole words: 64 bits need 1 word, 65 need 2, 0 need none. The sum is 64 bits wide
  // because a count near 2^32 plus 63 would wrap in 32.
  uint32_t numWords = static_cast<uint32_t>((uint64_t{numBits} + 63) / 64);
  size_t size = sizeof(BitVector) + size_t{numWords} * sizeof(uint64_t);
  void* mem = tsk_HeapAlloc(heap, size);
  if (mem == nullptr) {
    return nullptr;
  }
  std::memset(mem, 0, size);
  auto* bv = static_cast<BitVector*>(mem);
  bv->numBits = numBits;
  bv->numWords = numWords;
  // The words follow the header in the same block, so tsk_BitVectorFree releases both at once and
  // must be given the same heap.
  bv->words = reinterpret_cast<uint64_t*>(bv + 1);
  return bv;
}

void tsk_BitVectorFree(TSK_HeapID heap, BitVector* bv) { tsk_HeapFree(heap, bv); }

void tsk_BitVectorSet(BitVector* bv, uint32_t n) { BitVector_Set(bv, n); }

void tsk_BitVectorClear(BitVector* bv, uint32_t n) { BitVector_Clear(bv, n); }

bool tsk_BitVectorTest(const BitVector* bv, uint32_t n) { return BitVector_Test(bv, n); }

uint32_t tsk_BitVectorNextBit(const BitVector* bv, uint32_t start, bool set) {
  return BitVector_NextBit(bv, start, set);
}

uint32_t tsk_BitVectorPrevBit(const BitVector* bv, uint32_t start, bool set) {
  return BitVector_PrevBit(bv, start, set);
}

bool tsk_BitVectorIsZero(const BitVector* bv) {
  return BitVector_NextBit(bv, 0, true) == BITVECTOR_NONE;
}

TSK_ReturnStatus tsk_SocketStringToAddr(int family, const char* text, size_t maxLength,
                                        TSK_SocketAddrIn* addr) {
  std::memset(addr, 0, sizeof(*addr));
  if (family != TSK_SOCKET_AF_INET || text == nullptr) {
    return TSK_BAD_PARAM;
  }
  // Looking one byte past the limit tells a text of exactly maxLength from a longer one: with
  // maxLength 15, a 15-character text gives 15 and passes, a longer one gives 16 and is refused.
  size_t n = strnlen(text, maxLength + 1);
  if (n > maxLength) {
    return TSK_BAD_PARAM;
  }
  std::string copy(text, n);
  in_addr in;
  if (inet_pton(AF_INET, copy.c_str(), &in) != 1) {
    return TSK_BAD_PARAM;
  }
  addr->length = sizeof(*addr);
  addr->family = TSK_SOCKET_AF_INET;
  // The address stays in network byte order, as inet_pton wrote it. The port is still 0 from the
  // memset; the caller sets it before connecting.
  std::memcpy(addr->address, &in.s_addr, 4);
  return TSK_OK;
}

TSK_ReturnStatus tsk_SocketCreate(int family, int type, int protocol, TSK_SocketHandle* sock) {
  *sock = nullptr;
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("tsk_SocketCreate", &status)) {
    return status;
  }
  if (family != TSK_SOCKET_AF_INET || type != TSK_SOCKET_STREAM ||
      protocol != TSK_SOCKET_PROTO_TCP) {
    return TSK_BAD_PARAM;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return ErrnoStatus(errno);
  }
  *sock = new TSK_Socket{fd};
  return TSK_OK;
}

TSK_ReturnStatus tsk_SocketConnect(TSK_SocketHandle sock, const TSK_SocketAddrIn* addr) {
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("tsk_SocketConnect", &status)) {
    return status;
  }
  tsk_AssertMaySleep("tsk_SocketConnect");
  sockaddr_in in;
  std::memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  // Copied without conversion, so addr->port must already be in network byte order.
  in.sin_port = addr->port;
  std::memcpy(&in.sin_addr.s_addr, addr->address, 4);
  int rc;
  do {
    rc = connect(sock->fd, reinterpret_cast<sockaddr*>(&in), sizeof(in));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    return errno == ECONNREFUSED ? TSK_CONN_REFUSED : ErrnoStatus(errno);
  }
  return TSK_OK;
}

TSK_ReturnStatus tsk_SocketSetSockOpt(TSK_SocketHandle sock, int level, int option,
                                      const void* value, uint32_t length) {
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("tsk_SocketSetSockOpt", &status)) {
    return status;
  }
  if (setsockopt(sock->fd, level, option, value, length) < 0) {
    return ErrnoStatus(errno);
  }
  return TSK_OK;
}

TSK_ReturnStatus tsk_SocketSendTo(TSK_SocketHandle sock, const void* buf, size_t length,
                                  size_t* sent) {
  *sent = 0;
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("tsk_SocketSendTo", &status)) {
    return status;
  }
  tsk_AssertMaySleep("tsk_SocketSendTo");
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process. The send may take only part of `buf`; the caller goes on
    // from *sent.
    n = send(sock->fd, buf, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return ErrnoStatus(errno);
  }
  *sent = static_cast<size_t>(n);
  return TSK_OK;
}

TSK_ReturnStatus tsk_SocketRecvFrom(TSK_SocketHandle sock, void* buf, size_t length,
                                    size_t* received, TSK_SocketAddrIn* from) {
  *received = 0;
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("tsk_SocketRecvFrom", &status)) {
    return status;
  }
  tsk_AssertMaySleep("tsk_SocketRecvFrom");
  for (;;) {
    // Checked on each turn before the receive, so a destroyed world gets TSK_DRAINED even when
    // bytes are waiting.
    if (KOLM9PKernelWorldDestroyed()) {
      return TSK_DRAINED;
    }
    // Bytes already there are taken at once; otherwise wait for them in
    // slices, so that a destroyed world stops waiting.
    sockaddr_in in;
    socklen_t inLength = sizeof(in);
    ssize_t n =
        recvfrom(sock->fd, buf, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&in), &inLength);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p = {sock->fd, POLLIN, 0};
        // Only a failure of the poll matters: after a timeout, readiness or a signal the loop
        // checks the world again and retries the receive.
        if (poll(&p, 1, kRecvPollMs) < 0 && errno != EINTR) {
          return ErrnoStatus(errno);
        }
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      return ErrnoStatus(errno);
    }
    if (from != nullptr) {
      std::memset(from, 0, sizeof(*from));
      from->length = sizeof(*from);
      from->family = TSK_SOCKET_AF_INET;
      from->port = in.sin_port;
      std::memcpy(from->address, &in.sin_addr.s_addr, 4);
    }
    *received = static_cast<size_t>(n);
    // With a nonzero `length`, TSK_OK and *received 0 mean that the peer has closed its side of
    // the stream.
    return TSK_OK;
  }
}

TSK_ReturnStatus tsk_SocketWaitReadable(TSK_SocketHandle sock, uint32_t timeoutMs) {
  tsk_AssertMaySleep("tsk_SocketWaitReadable");
  // Checked once, before the wait: a world destroyed during the poll is noticed at the next call.
  if (KOLM9PKernelWorldDestroyed()) {
    return TSK_DRAINED;
  }
  pollfd p = {sock->fd, POLLIN, 0};
  int n = poll(&p, 1, static_cast<int>(timeoutMs));
  if (n < 0) {
    return errno == EINTR ? TSK_TIMEOUT : ErrnoStatus(errno);
  }
  // TSK_OK also covers a hangup or a socket error, which poll reports as an event; the receive
  // that follows then meets it.
  return n == 0 ? TSK_TIMEOUT : TSK_OK;
}

void tsk_SocketClose(TSK_SocketHandle sock) {
  if (sock == nullptr) {
    return;
  }
  close(sock->fd);
  delete sock;
}
