// A virtual machine's memory context in kolmd: the machine process hands its
// memory (a memfd) over with "crossfd" on the text socket, and a 9P
// connection that names the same context id with TSETVMCONTEXTID binds to it.
// Context ids that are not a number, or 0, are refused.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "kolm/manager/manager.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"
#include "tests/runtime/fd_passing.h"

namespace {

using kolm_test::Daemon;
using kolm_test::GatewayPort;
using kolm_test::ReadWholeFile;
using kolm_test::ScratchDir;

int ConnectUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

using kolm_test::SendDescriptor;

// "crossfd" with the 11 id bytes and then the descriptor, as a machine
// process sends them; the connection, kept open (-1 on failure).
int CrossFd(const std::string& socket, const std::string& id, int memfd) {
  EXPECT_EQ(id.size(), 11u);
  const int fd = ConnectUnix(socket);
  if (fd < 0) {
    return -1;
  }
  const std::string word = "crossfd\n" + id;
  if (send(fd, word.data(), word.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(word.size()) ||
      !SendDescriptor(fd, memfd)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string LE32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A frame of `type` with `body`, tag 1.
std::string Frame(uint8_t type, const std::string& body) {
  return LE32(static_cast<uint32_t>(7 + body.size())) + std::string(1, static_cast<char>(type)) +
         std::string("\x01\x00", 2) + body;
}

bool ReadAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) {
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// Sends a frame and reads the reply: its type and body.
bool Exchange(int fd, const std::string& frame, uint8_t* type, std::string* body) {
  if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
    return false;
  }
  char header[7];
  if (!ReadAll(fd, header, sizeof header)) {
    return false;
  }
  uint32_t size = 0;
  memcpy(&size, header, 4);
  if (size < 7 || size > 65536) {
    return false;
  }
  *type = static_cast<uint8_t>(header[4]);
  body->assign(size - 7, '\0');
  return ReadAll(fd, body->data(), body->size());
}

// A 9P connection to the gateway, handed to the server of `root`, binding
// to context `wexad`: RSETVMCONTEXTID's handle (0: not bound).
uint64_t BindOverGateway(uint16_t port, const std::string& root, uint32_t wexad) {
  int fd = -1;
  if (KOLMSockPosixConnect("127.0.0.1", port, &fd) != TSK_OK) {
    ADD_FAILURE() << "no connection to the gateway";
    return 0;
  }
  ZARNUUID uuid;
  EXPECT_TRUE(KOLMUUIDParse(root.c_str(), &uuid));
  uint8_t type = 0;
  std::string body;
  uint64_t handle = 0;
  const std::string version = "9P2000.X";
  if (!Exchange(fd, Frame(TSETROOTMCSUUID, std::string(reinterpret_cast<const char*>(&uuid), 16)),
                &type, &body) ||
      type != TSETROOTMCSUUID + 1) {
    ADD_FAILURE() << "TSETROOTMCSUUID answered " << int{type};
  } else if (!Exchange(fd,
                       Frame(TVERSION, LE32(65536) + std::string(1, version.size()) +
                                           std::string(1, '\0') + version),
                       &type, &body) ||
             type != TVERSION + 1) {
    ADD_FAILURE() << "TVERSION answered " << int{type};
  } else if (!Exchange(fd, Frame(TSETVMCONTEXTID, LE32(wexad)), &type, &body) ||
             type != TSETVMCONTEXTID + 1 || body.size() != 8) {
    ADD_FAILURE() << "TSETVMCONTEXTID answered " << int{type};
  } else {
    memcpy(&handle, body.data(), 8);
  }
  close(fd);
  return handle;
}

// Lines of the daemon's own log format (a time stamp, then "|") holding `what`;
// the plain copies that go to standard error are not counted.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(begin, end - begin);
    if (line.find("Z|") != std::string::npos && line.find(what) != std::string::npos) {
      n++;
    }
    begin = end + 1;
  }
  return n;
}

TEST(CrossFdProcessTest, AContextHandedOverByCrossfdBindsA9PConnection) {
  ScratchDir dir;
  Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd.log");
  ASSERT_TRUE(daemon.WaitForLine("MNGR: module init done.")) << daemon.Log();
  std::string store = ReadWholeFile(dir.path() + "/store-uuid");
  while (!store.empty() && store.back() == '\n') {
    store.pop_back();
  }
  ASSERT_EQ(store.size(), 36u) << daemon.Log();
  ASSERT_TRUE(daemon.WaitUntilServed(store)) << daemon.Log();
  const uint16_t gateway = GatewayPort(daemon.Log());
  ASSERT_NE(gateway, 0) << daemon.Log();

  const int memfd = memfd_create("machine-memory", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(ftruncate(memfd, 16 * 4096), 0);

  // Refused ids: no context is made, and the descriptor is not taken.
  struct Case {
    const char* id;
    const char* logged;
  };
  const Case refused[] = {
      {"abc        ", "MNGR: crossfd: 'abc        ' is not a context id"},
      {"0          ", "MNGR: crossfd: '0          ' is not a context id"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.id);
    const int conn = CrossFd(daemon.socket(), c.id, memfd);
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(daemon.WaitForLine(c.logged)) << daemon.Log();
    close(conn);
  }
  EXPECT_EQ(Count(daemon.Log(), "GUX: recvmsg for crossfd got"), 0u);

  // Before any crossfd of its id a connection does not bind.
  EXPECT_EQ(BindOverGateway(gateway, store, 4601), 0u);
  EXPECT_TRUE(daemon.WaitForLine("Failed to find gux context for wexad: 4601")) << daemon.Log();

  // The machine's crossfd (id 4601 in hexadecimal), then a 9P connection
  // with that id binds; no further look-up fails.
  const int first = CrossFd(daemon.socket(), "0x0000011f9", memfd);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(daemon.WaitForLine("GUX: recvmsg for crossfd got '")) << daemon.Log();
  EXPECT_NE(BindOverGateway(gateway, store, 4601), 0u);
  // A second crossfd for the id replaces the descriptor; connections bind still.
  const int second = CrossFd(daemon.socket(), "4601       ", memfd);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(daemon.WaitForLine("is not reset, receiving new crossfd from gux")) << daemon.Log();
  EXPECT_NE(BindOverGateway(gateway, store, 4601), 0u);
  const std::string log = daemon.Log();
  EXPECT_EQ(Count(log, "Failed to find gux context for wexad: 4601"), 1u) << log;
  EXPECT_EQ(Count(log, "GUX: recvmsg for crossfd got '"), 2u) << log;
  close(first);
  close(second);
  close(memfd);

  EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
  EXPECT_NE(daemon.Log().find("GUX: Exit"), std::string::npos);
}

// A 9P2000.L TVERSION and an attach of `aname` on `fd`; true when both are
// answered with their R-types.
bool VersionAndAttach(int fd, const std::string& aname) {
  const std::string version = "9P2000.L";
  const auto str = [](const std::string& s) {
    return std::string(1, static_cast<char>(s.size())) + std::string(1, '\0') + s;
  };
  uint8_t type = 0;
  std::string body;
  if (!Exchange(fd, Frame(TVERSION, LE32(65536) + str(version)), &type, &body) ||
      type != TVERSION + 1) {
    return false;
  }
  const std::string attach = LE32(1) + LE32(~0u) + str("root") + str(aname) + LE32(0);
  return Exchange(fd, Frame(TATTACH, attach), &type, &body) && type == TATTACH + 1;
}

// Off the hypervisor host, machine processes connect on the text socket's
// path + "-vm": a process that registered a context by crossfd has its
// connection bound to that context; another process's connection names none.
TEST(CrossFdProcessTest, TheMachinesUnixSocketBindsTheContextOfTheSendingProcess) {
  ScratchDir dir;
  Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd.log");
  ASSERT_TRUE(daemon.WaitForLine("MNGR: module init done.")) << daemon.Log();
  std::string store = ReadWholeFile(dir.path() + "/store-uuid");
  while (!store.empty() && store.back() == '\n') {
    store.pop_back();
  }
  ASSERT_TRUE(daemon.WaitUntilServed(store)) << daemon.Log();
  const std::string vmSocket = daemon.socket() + "-vm";
  struct stat st = {};
  ASSERT_EQ(stat(vmSocket.c_str(), &st), 0) << daemon.Log();
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A process that did no crossfd: a plain client, context 0.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ConnectUnix(vmSocket);
    _exit(fd >= 0 && VersionAndAttach(fd, store + ":default") ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_TRUE(daemon.WaitForLine("of pid " + std::to_string(child) + ": context id 0"))
      << daemon.Log();

  // This process registers context 4702, then its connection binds to it.
  const int memfd = memfd_create("machine-memory", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(ftruncate(memfd, 16 * 4096), 0);
  const int cross = CrossFd(daemon.socket(), "4702       ", memfd);
  ASSERT_GE(cross, 0);
  ASSERT_TRUE(daemon.WaitForLine("GUX: recvmsg for crossfd got '")) << daemon.Log();
  const int fd = ConnectUnix(vmSocket);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(VersionAndAttach(fd, store + ":default")) << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLine("of pid " + std::to_string(getpid()) + ": context id 4702"))
      << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLine("bound to gux context of wexad 4702")) << daemon.Log();
  EXPECT_EQ(Count(daemon.Log(), "Failed to find gux context for wexad: 4702"), 0u);
  close(fd);
  close(cross);
  close(memfd);

  EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
  // The socket file goes with the daemon.
  EXPECT_NE(stat(vmSocket.c_str(), &st), 0);
}

// The id's 11 bytes: a number in any base strtol takes, padded after it;
// anything else, or 0, is refused before any descriptor is taken.
TEST(CrossFdIdTest, OnlyNonZeroNumbersAreContextIds) {
  struct Case {
    std::string id;
    TSK_ReturnStatus status;
    uint32_t context;
  };
  const Case cases[] = {
      {"abc        ", TSK_BAD_PARAM, 0}, {"0          ", TSK_BAD_PARAM, 0},
      {"00000000000", TSK_BAD_PARAM, 0}, {"0x000000000", TSK_BAD_PARAM, 0},
      {"-5         ", TSK_BAD_PARAM, 0}, {"+5         ", TSK_BAD_PARAM, 0},
      {" 5         ", TSK_BAD_PARAM, 0}, {"12abc      ", TSK_BAD_PARAM, 0},
      {"4294967296 ", TSK_BAD_PARAM, 0}, {"4294967295 ", TSK_OK, 4294967295u},
      {"0x000000101", TSK_OK, 0x101},    {std::string("017\0\0\0\0\0\0\0\0", 11), TSK_OK, 15},
      {"4601       ", TSK_OK, 4601},
  };
  KOLMManager m;
  m.mode = KOLMManager::kModeDaemon;
  for (const Case& c : cases) {
    const std::string& id = c.id;
    SCOPED_TRACE(id.c_str());
    ASSERT_EQ(id.size(), 11u);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], id.data(), id.size()), 11);
    const int memfd = memfd_create("crossfd-id-test", MFD_CLOEXEC);
    ASSERT_GE(memfd, 0);
    ASSERT_TRUE(SendDescriptor(sv[1], memfd));
    close(memfd);
    FILE* out = fdopen(sv[0], "r+");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(m.HandleCmd("crossfd", false, out), c.status);
    if (c.status == TSK_OK) {
      KOLMGuxContext* context = m.FindGuxContext(c.context);
      ASSERT_NE(context, nullptr);
      EXPECT_GE(context->GetCrossFd(), 0);
      EXPECT_EQ(context->wexad, c.context);
    }
    fclose(out);
    close(sv[1]);
  }
  EXPECT_EQ(m.FindGuxContext(0), nullptr);
  EXPECT_EQ(m.FindGuxContext(5), nullptr);
  EXPECT_EQ(m.FindGuxContext(12), nullptr);
}

}  // namespace
