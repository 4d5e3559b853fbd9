// ferrix: relays byte streams between the endpoint pairs given on the command
// line (TCP, vsock, Unix-domain) until a signal, or the end of its self-test,
// writes to the exit pipe.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/runtime/thread.h"
#include "kolm/runtime/util.h"
#include "relay/ferrix.h"

namespace {

const char kUsage[] =
    "Ferrix: vsock/tcp relay.\nOptions:\n"
    "    -d, --dst (vsock|tcp|unix):[port|path][:cid|addr]  destination endpoint\n"
    "    -s, --src (vsock|tcp|unix):[port|path]             source endpoint\n"
    "    -m, --map src1,dst1;src2,dst2;...                  endpoint mappings\n"
    "    -h, --help                                         this help message\n"
    "    --unittest                                         run unit test\n";
const char kUsageMaxConns[] =
    "    --maxconns N                                       connections relayed at once (256)\n";

constexpr uint32_t kMaxConnsLimit = 65536;
// One above the largest value of an unsigned char, so getopt_long's result for --maxconns cannot
// be mistaken for a short option letter.
constexpr int kOptMaxConns = 256;

// Read end [0] is the relay's exit descriptor; a byte on it asks everything to
// stop. Both ends are non-blocking, so a signal storm cannot block the handler.
int gExitPipe[2] = {-1, -1};
// Companion of the exit pipe: the byte wakes whoever polls the descriptor, while the self-test
// receiver checks this flag between its waits and reads.
std::atomic<bool> gExitRequested{false};
// The flag is stored from a signal handler. An atomic built on a lock could deadlock there if the
// interrupted thread held that lock.
static_assert(std::atomic<bool>::is_always_lock_free);

// Shared by the signal handler, the receiver after a passed test, and main after a failed accept
// loop. Repeated calls do no harm: when the pipe is full the write fails, but unread bytes already
// carry the request, and the flag is set in either case.
void RequestExit() {
  const char one = 1;
  ssize_t n = write(gExitPipe[1], &one, 1);
  if (n != 1) {
    int err = errno;
    printf("Failed to signal exit: %d -- %s\n", err, strerror(err));
  }
  gExitRequested.store(true);
}

void FerrixSignalHandler(int sig, siginfo_t* info, void*) {
  // The handler can interrupt code between a failing call and its look at errno, and write may
  // change errno, so the value is put back before returning.
  int savedErrno = errno;
  RequestExit();
  // These signals report a failure of the process itself, not a wish to stop it, so they end in
  // Panic after the exit request instead of returning to the interrupted code.
  if (sig == SIGILL || sig == SIGABRT || sig == SIGBUS || sig == SIGFPE) {
    psiginfo(info, "");
    Panic("Unhandled signal %d\n", sig);
  }
  errno = savedErrno;
}

// --- Self-test: random bytes sent to the chosen mapping's source port must
// arrive unchanged at a listener on its destination port. ---

struct RelayTest {
  bool enabled = false;
  // Tells main whether there are threads to join; it stays false when the self-test was not asked
  // for.
  bool threadsStarted = false;
  // The default is replaced by a random size in StartRelayTest.
  uint32_t testSize = 0x4000;
  size_t mapIndex = 0;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  // Filled before either thread starts and cleared after both are joined, so the threads read it
  // without the mutex.
  std::vector<uint8_t> buffer;
  std::unique_ptr<KOLMThread> sender;
  std::unique_ptr<KOLMThread> receiver;
  std::mutex mutex;
  std::condition_variable cond;
  bool receiverListening = false;  // guarded by mutex
};

// The do/while wrapper makes the check one statement, usable in an unbraced if. The function name
// in the message is fixed text, so the macro suits RelayTestRecv alone.
#define RELAY_TEST_CHECK(cond)                                                                 \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      Panic("KOLM TEST FAILURE: %s:%u -- '%s' is false.\n", "RelayTestRecv", __LINE__, #cond); \
    }                                                                                          \
  } while (0)

void RelayTestRecv(RelayTest* test) {
  std::vector<uint8_t> received(2 * static_cast<size_t>(test->testSize), 0);
  uint16_t port = test->dstPort;
  int listenFd = -1;
  TSK_ReturnStatus status = KOLMSockServerPosixInit(false, &port, &listenFd);
  RELAY_TEST_CHECK(status == TSK_OK);
  {
    std::lock_guard<std::mutex> guard(test->mutex);
    test->dstPort = port;  // the port picked for a destination of port 0
    test->receiverListening = true;
  }
  test->cond.notify_one();

  Warning("Accepting incoming socket on server socket fd=%d\n", listenFd);
  // Waits in rounds, so that an exit requested before the test connection
  // arrives does not leave this thread in accept for ever.
  struct pollfd pfd = {listenFd, POLLIN, 0};
  while (!gExitRequested.load() && poll(&pfd, 1, 1000) <= 0) {
  }
  if (gExitRequested.load() && (pfd.revents & POLLIN) == 0) {
    Warning("Exit requested before the test connection arrived.\n");
    close(listenFd);
    return;
  }
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Warning("Failed to accept: errno: %d -- %s\n", err, strerror(err));
    exit(1);
  }
  Warning("accepted fd=%d\n", fd);

  uint32_t total = 0;
  while (!gExitRequested.load()) {
    ssize_t n = read(fd, received.data() + total, received.size() - total);
    if (n > 0) {
      Warning("read %8zd -- total: %u\n", n, total);
      total += static_cast<uint32_t>(n);
      RELAY_TEST_CHECK(total <= test->testSize);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      Warning("Read error: res: %zd -- errno: %d -- %s\n", n, err, strerror(err));
      exit(1);
    }
  }
  Warning("Read %u bytes.\n", total);
  RELAY_TEST_CHECK(total == test->testSize);
  bool error = false;
  for (uint32_t i = 0; i < test->testSize; i++) {
    if (received[i] != test->buffer[i]) {
      Warning("Buf differ at idx=%u -- 0x%x vs 0x%x\n", i, test->buffer[i], received[i]);
      error = true;
    }
  }
  RELAY_TEST_CHECK(!error);
  close(fd);
  close(listenFd);
  RequestExit();
}

void RelayTestSend(RelayTest* test) {
  Warning("Connecting to 127.0.0.1:%d\n", test->srcPort);
  int fd = -1;
  // Up to ten tries with 10 ms after each failure, about 100 ms of waiting in all. The thread is
  // started before main enters AcceptLoop, so the relay may not be ready at the first try.
  for (int attempt = 0; attempt < 10 && fd < 0; attempt++) {
    if (KOLMSockPosixConnect("127.0.0.1", test->srcPort, &fd) != TSK_OK) {
      usleep(10 * 1000);
    }
  }
  if (fd < 0) {
    Panic("KOLM TEST FAILURE: %s:%u -- '%s' is false.\n", "RelayTestSend", __LINE__, "fd >= 0");
  }
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A short or failed
  // send is just logged here; it is the receiver's size check that fails the test.
  ssize_t n = send(fd, test->buffer.data(), test->testSize, MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(test->testSize)) {
    Warning("Sent %zd bytes\n", n);
  } else {
    Warning("Wrote %zd vs %u -- errno=%d\n", n, test->testSize, errno);
  }
  // Closing marks the end of the stream, which the receiver waits for before it compares.
  close(fd);
}

// With port 0 on either side the test runs on the ports the system picked:
// the relay's listener has written its port back into the mapping, and the
// receiver's port becomes the mapping's destination before the accept loop
// starts.
void StartRelayTest(RelayTest* test, Ferrix* relay) {
  KOLMRandomInit();
  test->testSize = KOLMRandomRange(1, 0x40000);
  test->mapIndex = KOLMRandomRange(0, static_cast<uint32_t>(relay->maps.size() - 1));
  ServerPortMap& m = relay->maps[test->mapIndex];
  test->srcPort = static_cast<uint16_t>(m.src.port);
  test->dstPort = static_cast<uint16_t>(m.dst.port);
  Warning("Running unit tests with testSize: %u, portMap: %s\n", test->testSize,
          m.ToString().c_str());
  test->buffer.resize(test->testSize);
  KOLMRandomizeBuffer(test->testSize, test->buffer.data());

  test->receiver = std::make_unique<KOLMThread>([test] { RelayTestRecv(test); });
  {
    std::unique_lock<std::mutex> lock(test->mutex);
    test->cond.wait(lock, [test] { return test->receiverListening; });
  }
  if (m.dst.IsTcpAddr() && m.dst.port == 0) {
    m.dst.port = test->dstPort;
    Warning("Test receiver listening on port %u\n", static_cast<unsigned>(test->dstPort));
  }
  test->sender = std::make_unique<KOLMThread>([test] { RelayTestSend(test); });
  test->threadsStarted = true;
}

// --- Command line ---

enum class ParseResult { kRun, kUsage, kFail };

// Splits at semicolons and appends one mapping per piece: in "a,b;c,d" the semicolon is at index
// 3, so the first piece is "a,b" and the next starts at 4. A trailing semicolon yields an empty
// last piece, which is parsed like the others.
ParseResult ParseMaps(const char* arg, Ferrix* relay) {
  std::string text = arg;
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    std::string piece = text.substr(start, semi == std::string::npos ? semi : semi - start);
    Log("Handle map: %s\n", piece.c_str());
    // The entry is added before it is parsed, so a failed piece stays in the list; the caller must
    // give up on kFail and not use the maps.
    relay->maps.emplace_back();
    if (relay->maps.back().FromString(piece) != TSK_OK) {
      Warning("Failed to parse port mapping: %s\n", piece.c_str());
      printf("Failed to parse port map descriptors: %s\n", arg);
      return ParseResult::kFail;
    }
    if (semi == std::string::npos) {
      return ParseResult::kRun;
    }
    start = semi + 1;
  }
}

bool ParseMaxConns(const char* arg, uint32_t* maxConns) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(arg, &end, 10);
  // The first-digit test refuses the leading blanks and signs that strtoul accepts, and an empty
  // argument. For "12x" the parse stops at x, so *end is not zero. Overflow shows in errno, which
  // is why it was cleared before the call. On failure *maxConns is unchanged.
  if (arg[0] < '0' || arg[0] > '9' || *end != '\0' || errno != 0 || value == 0 ||
      value > kMaxConnsLimit) {
    printf("Invalid --maxconns value '%s': expected a number from 1 to %u.\n", arg, kMaxConnsLimit);
    return false;
  }
  *maxConns = static_cast<uint32_t>(value);
  return true;
}

// Mappings from each -m are added as they are met; the pair from -s and -d is held back until all
// options are read, because the two can come in either order, and is appended last.
ParseResult ParseOptions(int argc, char** argv, Ferrix* relay, RelayTest* test) {
  static const struct option kLongOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"src", required_argument, nullptr, 's'},
      {"dst", required_argument, nullptr, 'd'},
      {"map", required_argument, nullptr, 'm'},
      {"unittest", no_argument, nullptr, 't'},
      {"maxconns", required_argument, nullptr, kOptMaxConns},
      {nullptr, 0, nullptr, 0},
  };
  PortDesc src;
  PortDesc dst;
  bool haveSrc = false;
  bool haveDst = false;
  int opt;
  while ((opt = getopt_long(argc, argv, "d:hm:s:t", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'd':
        if (dst.FromString(optarg) != TSK_OK) {
          printf("Failed to parse dst port descriptor.\n");
          return ParseResult::kFail;
        }
        haveDst = true;
        break;
      case 's':
        if (src.FromString(optarg) != TSK_OK) {
          printf("Failed to parse src port descriptor.\n");
          return ParseResult::kFail;
        }
        haveSrc = true;
        break;
      case 'm':
        if (ParseMaps(optarg, relay) != ParseResult::kRun) {
          return ParseResult::kFail;
        }
        break;
      case 't':
        test->enabled = true;
        break;
      case kOptMaxConns:
        if (!ParseMaxConns(optarg, &relay->maxConns)) {
          return ParseResult::kFail;
        }
        break;
      // Takes -h as well as options that getopt_long does not recognize; main turns kUsage into
      // exit status 0.
      default:
        fputs(kUsage, stdout);
        fputs(kUsageMaxConns, stdout);
        return ParseResult::kUsage;
    }
  }
  if (haveSrc != haveDst) {
    Warning("The options -s and -d must be both specified.\n");
    return ParseResult::kFail;
  }
  if (haveSrc) {
    ServerPortMap m;
    m.src = src;
    m.dst = dst;
    relay->maps.push_back(std::move(m));
  }
  if (relay->maps.empty()) {
    Warning("No valid mapping found in cmd line args.\n");
    return ParseResult::kFail;
  }
  return ParseResult::kRun;
}

// Each descriptor is set to -1 once closed, so a second call cannot close an unrelated file that
// has since been given the same number.
void ClosePipe() {
  for (int& fd : gExitPipe) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (pipe2(gExitPipe, O_CLOEXEC) != 0) {
    printf("Failed to create the exit pipe: %s\n", strerror(errno));
    return 1;
  }
  if (KOLMSockSetNonBlock(gExitPipe[0]) != TSK_OK || KOLMSockSetNonBlock(gExitPipe[1]) != TSK_OK) {
    ClosePipe();
    return 1;
  }
  auto relay = std::make_unique<Ferrix>(gExitPipe[0]);
  if (KOLMRegisterSignalHandler(&FerrixSignalHandler) != TSK_OK) {
    relay.reset();
    ClosePipe();
    return 1;
  }
  KOLMUpdateProcessName("ferrix");
  if (KOLMLog_Init("ferrix", "", false) != TSK_OK) {
    printf("Failed to set up logging.\n");
    relay.reset();
    ClosePipe();
    return 1;
  }
  auto finish = [&relay](int exitStatus) {
    relay.reset();
    KOLMLog_Exit();
    ClosePipe();
    return exitStatus;
  };

  RelayTest test;
  switch (ParseOptions(argc, argv, relay.get(), &test)) {
    case ParseResult::kUsage:
      return finish(0);
    case ParseResult::kFail:
      return finish(1);
    case ParseResult::kRun:
      break;
  }
  if (relay->Init() != TSK_OK) {
    return finish(1);
  }
  Log("Initialization done.\n");
  if (test.enabled) {
    StartRelayTest(&test, relay.get());
  }

  TSK_ReturnStatus status = relay->AcceptLoop();
  if (status == TSK_OK) {
    Log("Exit requested.\n");
  } else {
    // Ends the connections and the self-test as a signal would.
    RequestExit();
  }
  if (test.threadsStarted) {
    Warning("Quiescing test threads.\n");
    test.sender->Join();
    test.receiver->Join();
    test.buffer.clear();
    Warning("Quiescing test threads done.\n");
  }
  for (const auto* t : {test.sender.get(), test.receiver.get()}) {
    if (t != nullptr && t->Joinable()) {
      Panic("A test thread is still running at exit.\n");
    }
  }
  relay->Exit();
  return finish(status == TSK_OK ? 0 : 1);
}
