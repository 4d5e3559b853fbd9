// The tool's control client against scripted daemons on plain threads: what
// goes out for a command, replies cut anywhere, a fake status line, a
// daemon that closes early, paths and listeners it refuses.
#include "kolm/manager/control_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using ControlClientTest = FiberRuntimeTest;

// Runs `fn` as a fiber on the manager with this index and joins it before returning, which is why
// callers can hand in lambdas that capture their locals by reference.
template <typename F>
void OnManager(int index, F fn) {
  KOLMFiber_CreateOn(index, std::move(fn), "test")->Join();
}

int Listen(const std::string& path) {
  int fd = -1;
  EXPECT_EQ(KOLMSockServerUnixInit(path, &fd), TSK_OK);
  return fd;
}

// Reads one command (up to and with its NUL) from `fd`.
std::string ReadCommand(int fd) {
  std::string cmd;
  char c;
  // Reading one byte at a time keeps anything sent after the NUL in the socket for the next call.
  // On end of file or an error the loop stops too, and what came so far is returned without a NUL.
  while (read(fd, &c, 1) == 1) {
    cmd.push_back(c);
    if (c == '\0') {
      break;
    }
  }
  return cmd;
}

// One connection serves all the cases in turn, so bytes left over from one reply would turn up in
// the next one's. In the fake case, stopping at the line that starts with a blank would lose
// "more\n" and the true status line. The case that closes has to stay last, since the daemon
// accepts once and leaves its loop there.
TEST_F(ControlClientTest, RepliesEndOnlyAtTheirLastStatusLine) {
  TempDir dir;
  const std::string path = dir.File("ctl");
  int listener = Listen(path);
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> chunks;  // written one by one
    bool closeAfter;
    TSK_ReturnStatus status;
  };
  const std::string status = "Server command status: 0x0 -- Success\n";
  const std::string longOutput(600, 'o');
  const std::vector<Case> cases = {
      {"output and status line", "status", {"line\n", status}, false, TSK_OK},
      {"a fake status line with its blank",
       "fake",
       {"a\n Server command status: 0x0 -- fake\n", "more\n", status},
       false,
       TSK_OK},
      {"a status line cut in two",
       "split",
       {"x\nServer command status: 0x0 -- Succ", "ess\n"},
       false,
       TSK_OK},
      {"a reply longer than the buffer", "long", {longOutput + "\n", status}, false, TSK_OK},
      {"a daemon that closes before its status line", "close", {"partial\n"}, true, TSK_RETRY},
  };
  std::vector<std::string> received;
  // The listener exists before this thread starts, so the client may connect before accept is
  // reached. `received` belongs to the thread until the join below.
  std::thread daemon([&] {
    int fd = accept(listener, nullptr, nullptr);
    for (const Case& c : cases) {
      received.push_back(ReadCommand(fd));
      for (const std::string& chunk : c.chunks) {
        (void)!write(fd, chunk.data(), chunk.size());
        usleep(1000);  // gives the client a chance to see the cut; not needed for the outcome
      }
      if (c.closeAfter) {
        break;
      }
    }
    close(fd);
  });
  OnManager(1, [&] {
    KOLMControlClient client;
    ASSERT_EQ(client.Init(path), TSK_OK);
    ASSERT_EQ(client.Connect(), TSK_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(client.Send(c.command), TSK_OK);
      std::string reply;
      // No case expects this value, so the check after Recv also fails if the callback was never
      // run.
      TSK_ReturnStatus readStatus = TSK_FAILURE;
      // The callback hands its status back, and Recv is expected to return the same one.
      EXPECT_EQ(client.Recv([&](TSK_ReturnStatus s, const char* d, size_t n) {
        readStatus = s;
        reply.assign(d, n);
        return s;
      }),
                c.status);
      EXPECT_EQ(readStatus, c.status);
      std::string all;
      for (const std::string& chunk : c.chunks) {
        all += chunk;
      }
      // The reply holds the status line as well, and for the daemon that closes early the partial
      // output still arrives, with TSK_RETRY.
      EXPECT_EQ(reply, all);
      EXPECT_EQ(client.connected(), c.status == TSK_OK);
    }
  });
  daemon.join();
  close(listener);
  ASSERT_EQ(received.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(received[i], cases[i].command + std::string(1, '\0'));
  }
  // Six letters of "status" and the NUL.
  EXPECT_EQ(received[0].size(), 7u);
}

TEST_F(ControlClientTest, PathsAndMissingDaemons) {
  std::string defaultPath;
  KOLMSockGetDefaultControlSockPath(&defaultPath, "");
  // The five characters of "/tmp/" make up for the 5 taken off, so the path is exactly
  // KOLM_SOCK_UNIX_PATH_MAX long; the last case goes one over.
  const std::string longest = "/tmp/" + std::string(KOLM_SOCK_UNIX_PATH_MAX - 5, 'a');
  struct Case {
    const char* name;
    std::string path;
    std::string resolved;
    bool badParam;
  };
  const Case cases[] = {
      {"default", "default", defaultPath, false},
      {"a path as it stands", "/tmp/kolm-no-such-dir/ctl", "/tmp/kolm-no-such-dir/ctl", false},
      {"107 characters", longest, longest, false},
      {"108 characters", longest + "b", longest + "b", true},
  };
  OnManager(1, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      KOLMControlClient client;
      // Init accepts even the path that is too long; it is Connect that refuses it.
      ASSERT_EQ(client.Init(c.path), TSK_OK);
      EXPECT_EQ(client.path(), c.resolved);
      if (c.path == "default" && access(c.resolved.c_str(), F_OK) == 0) {
        continue;  // a daemon of this user may be running
      }
      TSK_ReturnStatus s = client.Connect();
      EXPECT_NE(s, TSK_OK);
      // Checked both ways: the long path must give TSK_BAD_PARAM, and a path that merely has no
      // daemon must fail with something else.
      EXPECT_EQ(s == TSK_BAD_PARAM, c.badParam) << TSK_ReturnStatusToString(s);
      EXPECT_FALSE(client.connected());
      EXPECT_EQ(client.lastStatus(), s);
    }
  });
}

TEST_F(ControlClientTest, ListenerOfAnotherUserIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to listen as another user";
  }
  TempDir dir;
  // The child binds its socket here after giving up root, so it needs write access to the
  // directory.
  chmod(dir.path().c_str(), 0777);
  const std::string path = dir.File("ctl");
  int ready[2];
  // `ready` tells the parent that the child listens; `hold` keeps the child alive until the parent
  // closes its end.
  int hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // With its own copy of the write end open, the child would never see end of file on `hold`.
    close(hold[1]);
    // The group goes first, because after setuid the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(2);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(fd, 10) != 0) {
      _exit(3);
    }
    (void)!write(ready[1], "r", 1);
    char b;
    (void)!read(hold[0], &b, 1);  // until the parent is done
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(0);
  }
  // Without this a child that exits early would leave the read below waiting; now it returns 0 and
  // the assertion fails.
  close(ready[1]);
  close(hold[0]);
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  OnManager(1, [&] {
    KOLMControlClient client;
    ASSERT_EQ(client.Init(path), TSK_OK);
    EXPECT_EQ(client.Connect(), TSK_NO_PERMISSION);
    EXPECT_FALSE(client.connected());
  });
  close(hold[1]);
  close(ready[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // Exit code 2 means the change of user failed, 3 that the socket could not be set up.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
