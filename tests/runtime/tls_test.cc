// TLS on KOLM sockets, against each other and against the openssl tools: the
// TLS 1.2 floor, the thumbprint allow-list, the library's own verdict on
// expiry, certificate loading, and the settings and allow-list files.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/cert_thumbprints.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/server_socket.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/socket.h"
#include "kolm/runtime/socket_helpers.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/runtime/socket_reader.h"

// POSIX leaves it to the program to declare environ. It is handed to posix_spawnp so that the
// child gets the environment of the test.
extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

template <typename F>
void OnManager(int index, F fn) {
  // Waits for the fiber, so a handshake result that fn stores in a captured local is final when
  // this returns.
  KOLMFiber_CreateOn(index, std::move(fn), "test")->Join();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The stream is closed at the end of the function, which flushes the text before a caller has
  // the file read.
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// A plain descriptor, closed at the end of the scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// The thumbprint as the openssl tool prints it, after "sha1 Fingerprint=".
std::string OpensslThumbprint(const std::string& certPath) {
  std::string cmd = "openssl x509 -noout -fingerprint -sha1 -in '" + certPath + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return "";
  }
  char line[256] = {};
  // One line is enough, and a tool that fails to print leaves the string empty. The empty result
  // is then caught by the length check in MakeCert.
  std::string out = fgets(line, sizeof line, p) != nullptr ? line : "";
  pclose(p);
  // Searching for the label skips the digest name in front of it: "sha1 Fingerprint=9A:78:...\n"
  // becomes "9A:78:..." once the line end is cut off below.
  size_t eq = out.find("Fingerprint=");
  if (eq == std::string::npos) {
    return "";
  }
  out = out.substr(eq + strlen("Fingerprint="));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

// The paths point into the TempDir given to MakeCert, so the files last only as long as that
// directory.
struct CertFiles {
  std::string cert;
  std::string key;
  std::string thumbprint;
};

// A self-signed RSA 2048 certificate valid from `fromDays` to `toDays` days
// from now, made like `openssl req -x509` makes one.
CertFiles MakeCert(const TempDir& dir, const std::string& name, long fromDays, long toDays) {
  static std::atomic<long> serial{1};
  CertFiles files{dir.File(name + ".crt"), dir.File(name + ".key"), ""};
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  X509* x = X509_new();
  // Version numbers start at zero, so 2 means X.509 v3, which the extensions added below require.
  X509_set_version(x, 2);
  // The counter tells the certificates of one process apart and the process id those of test
  // processes running side by side: process 1234 gives 1234001, then 1234002 if it began at 1.
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++ + getpid() * 1000L);
  // The offset is in seconds from now and may be negative: fromDays = -1 starts the validity 86400
  // seconds ago.
  X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer and subject are the same name and the certificate is signed with its own key, so it can
  // serve as its own CA in the -CAfile arguments below.
  X509_set_issuer_name(x, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. The "hash" identifier is computed from the
  // subject's public key, so the key must have been set before this loop.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension still has to be freed here; -1 appends it at
    // the end.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions, so it comes after the last change to the
  // certificate.
  EXPECT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
  FILE* f = fopen(files.cert.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(files.key.c_str(), "w");
  // Without a cipher the key is written unencrypted, so it can be loaded with no passphrase.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
  files.thumbprint = OpensslThumbprint(files.cert);
  // The 20 bytes of a SHA-1 digest as hex pairs with colons between them make 40 + 19 = 59
  // characters.
  EXPECT_EQ(files.thumbprint.size(), KOLM_CERT_THUMBPRINT_LEN) << files.thumbprint;
  return files;
}

// An openssl tool as a child process, its standard error merged into its
// output; killed at the end of the scope whatever happened.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; dup2 clears the flag on its
    // copies 0, 1 and 2. If the child held a copy of the writing end of its own standard input,
    // CloseStdin would not give it an end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) {
      // The pointers refer to the strings in args, which outlive the spawn call; posix_spawnp
      // merely asks for non-const pointers.
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << args[0];
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. With out[1] still open here, reading stdout_ would not
    // come to an end after the child has exited.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Peer() { Stop(); }

  void Send(const std::string& text) {
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseStdin() {
    close(stdin_);
    stdin_ = -1;
  }
  // Reads output until `text` shows up, the output ends or 20 s pass.
  bool WaitForOutput(const std::string& text) {
    // output_ keeps what was read before, so text that has already arrived is found at once. The
    // reads go in slices of 100 ms so that a silent tool cannot outlast the deadline.
    auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!ReadSome(100)) {
        break;
      }
    }
    return output_.find(text) != std::string::npos;
  }
  // Exit code, or -1 when it has not ended within 20 s (then it is killed).
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped and its number may be used again, so Stop must no longer
        // signal it. A second Wait therefore returns -1.
        pid_ = -1;
        // A tool ended by a signal gives 128 plus the signal number, as a shell reports it:
        // SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // The output is drained while waiting, because a child that fills the pipe would block in
      // its write and not get to exit.
      ReadSome(10);
    }
    Stop();
    return -1;
  }
  const std::string& output() const { return output_; }

 private:
  // False at the end of the output.
  bool ReadSome(int timeoutMs) {
    struct pollfd p = {stdout_, POLLIN, 0};
    if (stdout_ < 0 || poll(&p, 1, timeoutMs) <= 0) {
      // A quiet interval is not the end of the output: true is returned as long as the pipe is
      // open, and the caller's deadline decides when to give up.
      return stdout_ >= 0;
    }
    char buf[4096];
    ssize_t n = read(stdout_, buf, sizeof buf);
    if (n <= 0) {
      close(stdout_);
      stdout_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void Stop() {
    // The test for a positive number matters, as kill with -1 would signal all processes the user
    // may signal. The waitpid afterwards reaps the child, which would otherwise remain as a
    // zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    for (int* fd : {&stdin_, &stdout_}) {
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// What a socket delivers to its reader.
using Reader = SocketReader;

int AcceptWithin(int listenFd) {
  struct pollfd p = {listenFd, POLLIN, 0};
  // Waiting with poll puts a limit of 20 s on a client that does not come; a plain accept would
  // hang the test. Callers get -1 then.
  if (poll(&p, 1, 20000) != 1) {
    return -1;
  }
  // Close-on-exec keeps the accepted connection out of tools started later, whose copies would
  // hold it open after the test has closed its own.
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// ---------------------------------------------------------------------------
// Settings and the allow-list file

TEST(Settings, LoadsKeyValueLines) {
  struct Case {
    const char* name;
    const char* text;
    TSK_ReturnStatus status;
    std::map<std::string, std::string> expected;  // when the load succeeds
  };
  // The first row covers the line format: blanks around key and value are dropped, the last repeat
  // wins (x is "2"), and only the first '=' splits, so "with=equals=sign" gives the value
  // "equals=sign".
  const Case cases[] = {
      {"blanks, comments and repeats",
       "# TLS\n  kolmTLSCert = /etc/k/cert.pem \n\nkolmTLSPkey=/etc/k/key.pem\nx=1\nx = 2\n"
       "empty=\nwith=equals=sign\n",
       TSK_OK,
       {{"kolmTLSCert", "/etc/k/cert.pem"},
        {"kolmTLSPkey", "/etc/k/key.pem"},
        {"x", "2"},
        {"empty", ""},
        {"with", "equals=sign"}}},
      {"a line without '='", "good=1\nbad line\n", TSK_BAD_PARAM, {}},
      {"an empty key", "=value\n", TSK_BAD_PARAM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("settings"), c.text);
    KOLMSettings settings;
    // Set before the load to show which way it goes: a successful load replaces the whole set, so
    // "kept" disappears, while a failed one leaves it alone.
    settings.Set("kept", "yes");
    EXPECT_EQ(settings.LoadFile(dir.File("settings")), c.status);
    if (c.status != TSK_OK) {
      // A failed load leaves what was there.
      EXPECT_EQ(settings.GetString("kept", ""), "yes");
      continue;
    }
    EXPECT_EQ(settings.GetString("kept", "gone"), "gone");
    for (const auto& [key, value] : c.expected) {
      std::string got;
      // This form reports presence apart from the value, which the key "empty" needs: it is there,
      // with an empty string.
      EXPECT_TRUE(settings.GetString(key, &got)) << key;
      EXPECT_EQ(got, value) << key;
    }
  }
  KOLMSettings settings;
  EXPECT_EQ(settings.LoadFile("/nonexistent/settings"), TSK_NOT_FOUND);
  settings.Set("n", "-42");
  settings.Set("junk", "12abc");
  int64_t v = 0;
  EXPECT_TRUE(settings.GetInt64("n", &v));
  EXPECT_EQ(v, -42);
  // The whole string must be a number, so the leading 12 of "12abc" is not accepted.
  EXPECT_FALSE(settings.GetInt64("junk", &v));
  EXPECT_FALSE(settings.GetInt64("missing", &v));
}

TEST(CertThumbprints, KeepsWellFormedLinesOnly) {
  const std::string good = "9A:78:8B:CB:72:32:06:82:A2:3E:2A:B5:36:AC:B1:E3:75:E2:53:A4";
  struct Case {
    std::string line;
    bool kept;
  };
  // Most rows spoil the good line in one way. substr(3) drops the first pair with its colon,
  // leaving 19 pairs, and "9A-78" replaces the first five characters, so the length stays right
  // and only the separator is wrong. A trailing carriage return counts as blank space.
  const Case cases[] = {
      {good, true},
      {"  " + good + " \r", true},
      {"9a:78:8b:cb:72:32:06:82:a2:3e:2a:b5:36:ac:b1:e3:75:e2:53:a4", true},
      {"# " + good, false},
      {good.substr(3), false},              // too short
      {good + ":00", false},                // a longer digest
      {"9A-78" + good.substr(5), false},    // wrong separator
      {"ZZ" + good.substr(2), false},       // not hex
      {"sha1 Fingerprint=" + good, false},  // the tool's whole line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::set<std::string> set = KOLMCertThumbprints::Parse(c.line + "\n", "test");
    EXPECT_EQ(set.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      // The lower-case row must come out equal to the upper-case text too, so parsed entries can
      // be compared as plain strings.
      EXPECT_EQ(*set.begin(), good);
    }
  }
}

TEST(CertThumbprints, QueryReadsTheFileAgainOnAMiss) {
  TempDir dir;
  const std::string a = "11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44";
  const std::string b = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD";
  KOLMCertThumbprints list(dir.File("allow"));
  // With no file yet, the refresh reports it and the query, whose own re-read also finds nothing,
  // answers no.
  EXPECT_EQ(list.Refresh(), TSK_NOT_FOUND);
  EXPECT_FALSE(list.Query(a));

  WriteFile(dir.File("allow"), "# cluster hosts\n" + a + "\n");
  EXPECT_EQ(list.Refresh(), TSK_OK);
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_TRUE(list.Query(a));
  EXPECT_FALSE(list.Query(b));
  EXPECT_FALSE(list.Query("not a thumbprint"));

  // A host added to the file is found by the re-read on the miss; the cached
  // set changes only with Refresh.
  WriteFile(dir.File("allow"), a + "\n" + b + "\n");
  EXPECT_TRUE(list.Query(b));
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_EQ(list.Refresh(), TSK_OK);
  EXPECT_EQ(list.Size(), 2u);

  // A file that cannot be read keeps the cached set.
  unlink(dir.File("allow").c_str());
  EXPECT_EQ(list.Refresh(), TSK_NOT_FOUND);
  EXPECT_TRUE(list.Query(a));
  // Well formed but not in the list, so this is a miss that tries the missing file again. It has
  // to answer no rather than fall back to a match.
  EXPECT_FALSE(list.Query("00" + a.substr(2)));
}

TEST(CertThumbprints, ComputedLikeTheOpensslTool) {
  TempDir dir;
  for (const char* name : {"one", "two"}) {
    CertFiles files = MakeCert(dir, name, -1, 2);
    FILE* f = fopen(files.cert.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(x, nullptr);
    std::string thumbprint;
    // The value is computed in-process from the parsed certificate, while files.thumbprint came
    // from the command-line tool, so the two results are independent.
    EXPECT_TRUE(KOLMCertThumbprints::ComputeCertThumbprint(x, &thumbprint));
    X509_free(x);
    EXPECT_EQ(thumbprint.size(), KOLM_CERT_THUMBPRINT_LEN);
    EXPECT_EQ(thumbprint, files.thumbprint);
  }
}

// ---------------------------------------------------------------------------
// Sockets

class TlsTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a peer tool that died must not end the test
    FiberRuntimeTest::SetUp();
  }
  void TearDown() override {
    // The allow-list and the settings are shared by the whole process. Without the reset, the next
    // test would start with this one's peers and key paths.
    KOLMCertThumbprints_Set(nullptr);
    KOLMSettings_Get()->Clear();
    FiberRuntimeTest::TearDown();
  }

  // Certificates by name: "expired" ended yesterday, "future" starts tomorrow,
  // any other is valid now.
  const CertFiles& Cert(const std::string& name) {
    // A certificate is made on first use and kept for the rest of the test, so the same name gives
    // the same thumbprint in Allow and the same files in UseCert.
    auto it = certs_.find(name);
    if (it == certs_.end()) {
      // Relative to now in days, expired runs from -3 to -1, future from 1 to 3 and the others
      // from -1 to 3. A full day on either side keeps small clock differences from changing the
      // outcome.
      long from = name == "future" ? 1 : name == "expired" ? -3 : -1;
      long to = name == "expired" ? -1 : 3;
      it = certs_.emplace(name, MakeCert(dir_, name, from, to)).first;
    }
    // References into a std::map stay valid when more entries are added, so a caller may hold one
    // certificate while asking for another.
    return it->second;
  }
  // Publishes an allow-list file with the thumbprints of `names`.
  void Allow(const std::vector<std::string>& names) {
    std::string text = "# peers\n";
    for (const std::string& n : names) {
      text += Cert(n).thumbprint + "\n";
    }
    WriteFile(dir_.File("thumbprints"), text);
    auto list = std::make_shared<KOLMCertThumbprints>(dir_.File("thumbprints"));
    // The refresh fills the cached set and proves the file readable before the list is published
    // to the sockets.
    ASSERT_EQ(list->Refresh(), TSK_OK);
    KOLMCertThumbprints_Set(list);
  }
  void UseCert(const std::string& name) {
    // Only the paths are stored, in settings the whole process shares. LoadCertKeyPair must follow
    // before another UseCert names a different pair.
    KOLMSettings_Get()->Set("kolmTLSCert", Cert(name).cert);
    KOLMSettings_Get()->Set("kolmTLSPkey", Cert(name).key);
  }

  TempDir dir_;
  std::map<std::string, CertFiles> certs_;
};

TEST_F(TlsTest, TwoKolmSocketsHandshakeAndExchangeData) {
  struct Case {
    const char* name;
    const char* serverCert;
    const char* clientCert;
    bool verify;  // both sides
    bool serverOk;
    int clientOk;  // -1: either (TLS 1.3 clients finish before the server judges them)
    const char* log;
  };
  // In the second row the client turns the server down, and the server's handshake fails with it.
  // In the last row both sides are strangers, which shows that the allow-list counts only when
  // verification is asked for.
  const Case cases[] = {
      {"both allow-listed", "server", "client", true, true, 1, nullptr},
      {"server not allow-listed", "stranger", "client", true, false, 0,
       "failed to locate peer's certificate thumbprint"},
      {"client not allow-listed", "server", "stranger", true, false, -1,
       "failed to locate peer's certificate thumbprint"},
      {"no verification asked", "stranger", "stranger", false, true, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Cert(c.serverCert);  // made here, before the fibers read the table of files
    Cert(c.clientCert);
    Allow({"server", "client"});
    uint16_t port = 0;
    int listenFd = -1;
    ASSERT_EQ(KOLMSockServerPosixInit(true, &port, &listenFd), TSK_OK);

    KOLMServerSocket listener;
    KOLMSocket served;
    KOLMBaton loaded;
    KOLMBaton handshook;
    TSK_ReturnStatus serverStatus = TSK_FAILURE;
    OnManager(1, [&] {
      ASSERT_EQ(listener.Init(listenFd), TSK_OK);
      listener.SetAcceptCB(
          [&](int fd, const struct sockaddr*, socklen_t) {
            // The handshake waits, so it runs on a fiber, not in the callback.
            KOLMFiber_CreateOn(
                1,
                [&, fd] {
                  EXPECT_EQ(served.InitFromFD(fd, 1), TSK_OK);
                  UseCert(c.serverCert);
                  EXPECT_EQ(served.LoadCertKeyPair(), 0);
                  // Posted between loading and handshake: the main thread may now point the
                  // settings at the client's pair, and it has to, because TLSAccept cannot finish
                  // until the client begins.
                  loaded.Post();
                  serverStatus = served.TLSAccept(seconds(10), c.verify);
                  handshook.Post();
                },
                "tls-server", true);
          },
          nullptr);
      ASSERT_EQ(listener.StartAccepting(), TSK_OK);
    });

    KOLMSocket client;
    ASSERT_EQ(client.Connect(2, "127.0.0.1", port, 5000), TSK_OK);
    loaded.Wait();  // the settings name one pair at a time
    TSK_ReturnStatus clientStatus = TSK_FAILURE;
    // The client handshakes on its own manager while the server's fiber runs on manager 1, so the
    // two can wait for each other.
    OnManager(2, [&] {
      UseCert(c.clientCert);
      ASSERT_EQ(client.LoadCertKeyPair(), 0);
      clientStatus = client.TLSConnect(seconds(10), c.verify);
    });
    // After this wait serverStatus is final, since the fiber posts the baton after storing it.
    handshook.Wait();
    EXPECT_EQ(serverStatus == TSK_OK, c.serverOk) << TSK_ReturnStatusToString(serverStatus);
    if (c.clientOk >= 0) {
      EXPECT_EQ(clientStatus == TSK_OK, c.clientOk == 1) << TSK_ReturnStatusToString(clientStatus);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(c.log)) << c.log;
    }
    if (c.serverOk && c.clientOk == 1) {
      std::string version;
      std::string cipher;
      EXPECT_TRUE(client.IsEncrypted(&version, &cipher));
      EXPECT_EQ(version, "TLSv1.3");
      EXPECT_FALSE(cipher.empty());
      EXPECT_TRUE(served.IsEncrypted(nullptr, nullptr));
      Reader servedReader(&served);
      Reader clientReader(&client);
      served.StartReading();
      client.StartReading();
      EXPECT_EQ(client.WriteSync("ping", 4), TSK_OK);
      EXPECT_TRUE(servedReader.WaitForText("ping"));
      // Decrypted data that arrives while paused waits for the resume.
      served.PauseReading();
      EXPECT_EQ(client.WriteSync("held", 4), TSK_OK);
      KOLMFiber_Usleep(100 * 1000);
      EXPECT_EQ(servedReader.data(), "ping");
      served.ResumeReading();
      // Compares against all the data so far, so the held bytes must follow "ping" directly,
      // neither lost nor delivered twice.
      EXPECT_TRUE(servedReader.WaitForText("pingheld"));
      // A TLS record carries at most 16384 bytes of data, so 300000 bytes take at least 19
      // records.
      std::string big(300000, 'q');  // several TLS records
      EXPECT_EQ(served.WriteSync(big.data(), big.size()), TSK_OK);
      EXPECT_TRUE(clientReader.WaitForText(big));
      client.Exit();
      EXPECT_TRUE(servedReader.WaitForErrors(1));
      // The end of an encrypted stream looks to the reader just like that of a plain one: a single
      // TSK_RETRY.
      EXPECT_EQ(servedReader.errors(), std::vector<TSK_ReturnStatus>{TSK_RETRY});
    }
    client.Exit();
    served.Exit();
    listener.Exit();
  }
}

TEST_F(TlsTest, KolmServerWithOpensslClient) {
  struct Case {
    const char* name;
    const char* clientCert;  // null: none presented
    std::vector<std::string> args;
    bool accepted;
    const char* version;  // when accepted, else the reason in our log
  };
  const Case cases[] = {
      {"allow-listed client", "client", {}, true, "TLSv1.3"},
      {"TLS 1.2 client", "client", {"-tls1_2"}, true, "TLSv1.2"},
      {"client not allow-listed",
       "stranger",
       {},
       false,
       "failed to locate peer's certificate thumbprint"},
      {"no client certificate", nullptr, {}, false, "peer did not return a certificate"},
      {"allow-listed but expired", "expired", {}, false, "certificate has expired"},
      {"allow-listed but not yet valid", "future", {}, false, "certificate is not yet valid"},
      // The client would settle for TLS 1.1 even at the weakest security level.
      {"TLS 1.1 client",
       "client",
       {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
       false,
       "unsupported protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    // The expired and future certificates are on the list as well, so the dates are the only thing
    // left to refuse them for.
    Allow({"client", "expired", "future"});
    uint16_t port = 0;
    Fd listener;
    ASSERT_EQ(KOLMSockServerPosixInit(true, &port, &listener.fd), TSK_OK);
    // The server's certificate is self-signed, so -CAfile names the certificate itself. By default
    // s_client carries on after a failed verification; -verify_return_error makes it give up.
    std::vector<std::string> args = {"openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-CAfile",
                                     Cert("server").cert,
                                     "-verify_return_error"};
    if (c.clientCert != nullptr) {
      args.insert(args.end(), {"-cert", Cert(c.clientCert).cert, "-key", Cert(c.clientCert).key});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The listener is already open, so the tool can connect at once and wait in the backlog until
    // it is accepted.
    Peer peer(args);
    int fd = AcceptWithin(listener.fd);
    ASSERT_GE(fd, 0) << peer.output();

    KOLMSocket s;
    ASSERT_EQ(s.InitFromFD(fd, 1), TSK_OK);
    UseCert("server");
    ASSERT_EQ(s.LoadCertKeyPair(), 0);
    TSK_ReturnStatus status = s.TLSAccept(seconds(10), true);
    if (!c.accepted) {
      EXPECT_NE(status, TSK_OK);
      char line[100];
      snprintf(line, sizeof line, "KOLMSKT: fd=%d: sslAccept failed: ", fd);
      EXPECT_TRUE(LogCapture::Contains(line));
      // For a refused row the version field holds the text expected in the log.
      EXPECT_TRUE(LogCapture::Contains(c.version)) << c.version;
      s.Exit();
      // Of the refused rows only the TLS 1.1 one has extra arguments. The others negotiate TLS
      // 1.3, where the client may finish its side before the server judges the certificate, so the
      // tool's exit code is left unchecked.
      if (!c.args.empty()) {
        EXPECT_NE(peer.Wait(), 0) << peer.output();  // the tool fails too
      }
      continue;
    }
    ASSERT_EQ(status, TSK_OK);
    std::string version;
    std::string cipher;
    EXPECT_TRUE(s.IsEncrypted(&version, &cipher));
    EXPECT_EQ(version, c.version);
    EXPECT_FALSE(cipher.empty());
    Reader reader(&s);
    s.StartReading();
    peer.Send("ping from s_client\n");
    EXPECT_TRUE(reader.WaitForText("ping from s_client\n"));
    EXPECT_EQ(s.WriteSync("hello from kolm\n", 16), TSK_OK);
    EXPECT_TRUE(peer.WaitForOutput("hello from kolm\n")) << peer.output();
    peer.CloseStdin();  // the tool ends the session and exits
    EXPECT_TRUE(reader.WaitForErrors(1));
    EXPECT_EQ(reader.errors(), std::vector<TSK_ReturnStatus>{TSK_RETRY});
    // An exit code of 0 shows that the tool, too, saw the session end in order.
    EXPECT_EQ(peer.Wait(), 0) << peer.output();
    s.Exit();
  }
}

TEST_F(TlsTest, KolmClientWithOpensslServer) {
  struct Case {
    const char* name;
    const char* serverCert;
    std::vector<std::string> args;
    bool verify;
    bool accepted;
    const char* log;  // the reason in our log when refused
  };
  const Case cases[] = {
      {"allow-listed server", "server", {}, true, true, nullptr},
      {"server not allow-listed",
       "stranger",
       {},
       true,
       false,
       "failed to locate peer's certificate thumbprint"},
      {"server not allow-listed, verification not asked", "stranger", {}, false, true, nullptr},
      {"allow-listed but expired", "expired", {}, true, false, "certificate has expired"},
      {"TLS 1.1 server",
       "server",
       {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
       true,
       false,
       "protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Allow({"server", "expired"});
    // Port 0 lets the tool pick a free port, -naccept 1 makes it serve one connection, and -Verify
    // with a capital V demands a client certificate where -verify would only ask for one.
    std::vector<std::string> args = {
        "openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert",
        Cert(c.serverCert).cert, "-key", Cert(c.serverCert).key,
        // It asks for our certificate and checks it against the client's own.
        "-Verify", "1", "-CAfile", Cert("client").cert, "-verify_return_error"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Peer peer(args);
    ASSERT_TRUE(peer.WaitForOutput("ACCEPT")) << peer.output();
    ASSERT_TRUE(peer.WaitForOutput("\n"));
    std::string out = peer.output();
    size_t line = out.find("ACCEPT");
    size_t colon = out.rfind(':', out.find('\n', line));
    uint16_t port = static_cast<uint16_t>(atoi(out.c_str() + colon + 1));
    ASSERT_NE(port, 0) << out;

    KOLMSocket s;
    TSK_ReturnStatus status = TSK_FAILURE;
    OnManager(2, [&] {
      ASSERT_EQ(s.Connect(2, "127.0.0.1", port, 5000), TSK_OK);
      UseCert("client");
      ASSERT_EQ(s.LoadCertKeyPair(), 0);
      // Connecting, loading the pair and the handshake run in this order in one fiber: loading
      // needs an existing connection, and the handshake presents what was loaded.
      status = s.TLSConnect(seconds(10), c.verify);
    });
    if (!c.accepted) {
      EXPECT_NE(status, TSK_OK);
      EXPECT_TRUE(LogCapture::Contains("KOLMSKT: TLSConnect: sslConn failed: "));
      EXPECT_TRUE(LogCapture::Contains(c.log)) << c.log;
      s.Exit();
      continue;
    }
    ASSERT_EQ(status, TSK_OK);
    // Null arguments are allowed when only the answer is wanted, not the version and cipher.
    EXPECT_TRUE(s.IsEncrypted(nullptr, nullptr));
    Reader reader(&s);
    s.StartReading();
    peer.Send("hello from s_server\n");
    EXPECT_TRUE(reader.WaitForText("hello from s_server\n"));
    EXPECT_EQ(s.WriteSync("ping from kolm\n", 15), TSK_OK);
    EXPECT_TRUE(peer.WaitForOutput("ping from kolm\n")) << peer.output();
    s.Exit();
  }
}

TEST_F(TlsTest, HandshakeTimesOut) {
  struct Case {
    const char* name;
    bool server;
  };
  const Case cases[] = {{"accepting", true}, {"connecting", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain peer never says a word.
    uint16_t port = 0;
    Fd listener;
    ASSERT_EQ(KOLMSockServerPosixInit(true, &port, &listener.fd), TSK_OK);
    KOLMSocket s;
    // Holds the silent end open until the case is over. If it were closed, the handshake would end
    // with a lost connection instead of running into its time limit.
    Fd silent;
    if (c.server) {
      ASSERT_EQ(KOLMSockPosixConnect("127.0.0.1", port, &silent.fd), TSK_OK);
      // The connection is already waiting in the backlog, so connecting first and accepting second
      // on one thread does not block.
      ASSERT_EQ(s.InitFromFD(AcceptWithin(listener.fd), 3), TSK_OK);
    } else {
      ASSERT_EQ(s.Connect(3, "127.0.0.1", port, 5000), TSK_OK);
      silent.fd = AcceptWithin(listener.fd);
    }
    UseCert("server");
    ASSERT_EQ(s.LoadCertKeyPair(), 0);
    // The limit is 200 ms, far below the 10 s used elsewhere, as this test has to sit through it
    // in both directions.
    TSK_ReturnStatus status =
        c.server ? s.TLSAccept(milliseconds(200), true) : s.TLSConnect(milliseconds(200), true);
    EXPECT_EQ(status, TSK_TIMEOUT);
    // A handshake that timed out must not leave the socket counting as encrypted.
    EXPECT_FALSE(s.IsEncrypted(nullptr, nullptr));
    s.Exit();
  }
}

TEST_F(TlsTest, LoadCertKeyPairNeverLogsTheKey) {
  struct Case {
    const char* name;
    std::string cert;  // empty: setting not set
    std::string key;
    int result;
    const char* log;
  };
  // The failing rows tell the two files apart. A key file holds no certificate, so naming it as
  // one is blamed on the certificate file; a key that does not belong to the certificate is blamed
  // on the key file.
  const Case cases[] = {
      {"no settings", "", "", ENOKEY, "must name the certificate and key files"},
      {"missing certificate file", dir_.File("missing.crt"), Cert("server").key, ENOKEY,
       "certificate file"},
      {"key file named as the certificate", Cert("server").key, Cert("server").key, ENOKEY,
       "certificate file"},
      {"key of another certificate", Cert("server").cert, Cert("stranger").key, ENOKEY,
       "private key file"},
      {"matching pair", Cert("server").cert, Cert("server").key, 0, nullptr},
  };
  std::vector<std::string> keyLines;  // the body lines of both keys
  for (const char* name : {"server", "stranger"}) {
    std::ifstream in(Cert(name).key);
    for (std::string l; std::getline(in, l);) {
      // The BEGIN and END lines are left out because they are the same for any key; the search for
      // "PRIVATE KEY" below covers them.
      if (l.find("-----") == std::string::npos) {
        keyLines.push_back(l);
      }
    }
  }
  // Without key text to search for, the checks below would pass without testing anything.
  ASSERT_GT(keyLines.size(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    // Removes the pair set by the row before, so that the first row, and any with an empty path,
    // really runs without settings.
    KOLMSettings_Get()->Clear();
    if (!c.cert.empty()) {
      KOLMSettings_Get()->Set("kolmTLSCert", c.cert);
      KOLMSettings_Get()->Set("kolmTLSPkey", c.key);
    }
    uint16_t port = 0;
    Fd listener;
    ASSERT_EQ(KOLMSockServerPosixInit(true, &port, &listener.fd), TSK_OK);
    KOLMSocket s;
    // LoadCertKeyPair needs a connection, though not a handshake. Nobody accepts this one; it
    // stays in the listener's backlog.
    ASSERT_EQ(s.Connect(4, "127.0.0.1", port, 5000), TSK_OK);
    EXPECT_EQ(s.LoadCertKeyPair(), c.result);
    if (c.log != nullptr) {
      EXPECT_TRUE(
          LogCapture::Contains("KOLMSKT: LoadCertKeyPair: Exception trying to load "
                               "certificate: "));
      EXPECT_TRUE(LogCapture::Contains(c.log)) << c.log;
    }
    for (const std::string& l : LogCapture::Lines()) {
      EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos) << l;
      for (const std::string& k : keyLines) {
        // The first 24 characters of a key line are enough to recognise it, so a line that was cut
        // short in the log is found as well.
        EXPECT_EQ(l.find(k.substr(0, 24)), std::string::npos) << l;
      }
    }
    s.Exit();
  }
}

TEST_F(TlsTest, TlsNeedsATransport) {
  LogCapture capture;
  KOLMSocket s;
  // Initialised but not connected, so there is nothing yet that a handshake or a certificate could
  // apply to.
  s.Init();
  struct Case {
    const char* name;
    // The four calls report failure in different types (a status, an errno value, a bool), so each
    // row turns its own into "was refused".
    std::function<bool()> refused;
    const char* log;
  };
  const Case cases[] = {
      {"TLSAccept", [&] { return s.TLSAccept(seconds(1), true) == TSK_INVALID_STATE; },
       "KOLMSKT: TLSAccept: KOLMSocket does not have an underlying AsyncSSLSocket"},
      {"TLSConnect", [&] { return s.TLSConnect(seconds(1), true) == TSK_INVALID_STATE; },
       "KOLMSKT: fd=-1: KOLMSocket does not have an underlying AsyncSSLSocket"},
      {"LoadCertKeyPair", [&] { return s.LoadCertKeyPair() == EINVAL; },
       "KOLMSKT: LoadCertKeyPair: KOLMSocket does not have an underlying AsyncSSLSocket"},
      {"IsEncrypted", [&] { return !s.IsEncrypted(nullptr, nullptr); },
       "KOLMSKT: IsEncrypted: KOLMSocket does not have an underlying AsyncSSLSocket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused());
    // The rows share one capture, but each message begins with its own prefix, so a row cannot be
    // satisfied by the line of another.
    EXPECT_TRUE(LogCapture::Contains(c.log));
  }
  // A plain connection is not encrypted.
  uint16_t port = 0;
  Fd listener;
  ASSERT_EQ(KOLMSockServerPosixInit(true, &port, &listener.fd), TSK_OK);
  KOLMSocket plain;
  ASSERT_EQ(plain.Connect(5, "127.0.0.1", port, 5000), TSK_OK);
  // Here there is a connection but no handshake has run, so the answer is no for a different
  // reason than in the rows above.
  EXPECT_FALSE(plain.IsEncrypted(nullptr, nullptr));
  plain.Exit();
}

}  // namespace
