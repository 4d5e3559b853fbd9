// The 9P socket over TLS: the handshake passes through to the underlying
// socket, and frames of every size are cut from the decrypted stream as from
// a plain one.
#include <cstdlib>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_socket.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/settings.h"
#include "tests/p9/socket_peer.h"

namespace {

using P9SocketTlsTest = FiberRuntimeTest;

// A self-signed certificate and key in `dir`, named by the TLS settings.
bool MakeCertificate(const TempDir& dir) {
  // With -nodes the key is written without a passphrase, so it can be loaded unattended. The
  // output is thrown away because the exit status alone tells whether the tool worked.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kolm-test -keyout '" +
      dir.File("key.pem") + "' -out '" + dir.File("cert.pem") + "' >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) {
    return false;
  }
  // LoadCertKeyPair takes no paths, so both settings must be in place before the test calls it.
  KOLMSettings_Get()->Set("kolmTLSCert", dir.File("cert.pem"));
  KOLMSettings_Get()->Set("kolmTLSPkey", dir.File("key.pem"));
  return true;
}

TEST_F(P9SocketTlsTest, FramesAreCutFromTheDecryptedStream) {
  TempDir dir;
  if (!MakeCertificate(dir)) {
    GTEST_SKIP() << "the openssl tool cannot make a certificate here";
  }
  RunOnMain([] {
    TcpPair pair;
    KOLM9PSocket server;
    KOLM9PSocket client;
    ASSERT_EQ(server.InitFromFD(pair.ours, 2), TSK_OK);
    ASSERT_EQ(client.InitFromFD(pair.peer, 1), TSK_OK);
    pair.peer = -1;  // the client socket closes it
    ASSERT_EQ(server.LoadCertKeyPair(), 0);
    KOLMBaton accepted;
    TSK_ReturnStatus serverStatus = TSK_FAILURE;
    // The two sides of the handshake wait for each other, so the accept runs on a fiber of its own
    // while the connect starts below. It is not joined: the baton marks its end, and serverStatus
    // may be read after that wait.
    KOLMFiber_CreateOn(
        2,
        [&] {
          serverStatus = server.TLSAccept(std::chrono::seconds(10), false);
          accepted.Post();
        },
        "tls-accept", true);
    TSK_ReturnStatus clientStatus = TSK_FAILURE;
    KOLMFiber_CreateOn(
        1, [&] { clientStatus = client.TLSConnect(std::chrono::seconds(10), false); },
        "tls-connect")
        ->Join();
    accepted.Wait();
    ASSERT_EQ(serverStatus, TSK_OK);
    ASSERT_EQ(clientStatus, TSK_OK);
    std::string version;
    EXPECT_TRUE(server.IsEncrypted(&version, nullptr));
    EXPECT_FALSE(version.empty());

    server.maxFrameSize = 8192;
    FrameCollector got;
    got.SetHook([&server](const KOLM9PFrame& f) {
      // Byte 4 is the message type, behind the four-byte length. Raising the limit while TVERSION
      // is handled lets the 60000-byte frame after it pass a limit that began at 8192.
      if (f.buf[4] == TVERSION) {
        server.maxFrameSize = 65536;
      }
    });
    got.Install(&server);
    server.StartReading();
    std::vector<std::string> frames;
    // Bodies run from 0 bytes (i = 0) to 4904 (i = 8), so these frames fit the first limit of
    // 8192.
    for (int i = 0; i < 30; i++) {
      frames.push_back(RawFrame(TCLUNK, static_cast<uint16_t>(i),
                                std::string((static_cast<size_t>(i) * 613) % 5000, 'c')));
    }
    frames.push_back(RawFrame(TVERSION, 0xFFFF, LE32(65536) + LE16(8) + "9P2000.X"));
    // With its 7 header bytes this frame is 60000 bytes long. A TLS record carries at most 16384,
    // so the frame has to be put together from several.
    frames.push_back(RawFrame(TWRITE, 40, std::string(60000 - 7, 'w')));
    frames.push_back(RawFrame(RCLUNK, 41, ""));
    for (const std::string& bytes : frames) {
      KOLM9PFrame f;
      f.Alloc(static_cast<unsigned>(bytes.size()));
      memcpy(f.buf, bytes.data(), bytes.size());
      f.len = static_cast<uint32_t>(bytes.size());
      ASSERT_EQ(client.WriteFrameSync(&f), TSK_OK);
    }
    ASSERT_TRUE(got.WaitForFrames(frames.size()));
    EXPECT_EQ(got.frames(), frames);
    EXPECT_TRUE(got.errors().empty());
    // Closing the client ends the server's read with an error, which is awaited before the server
    // closes too.
    client.Close(false);
    ASSERT_TRUE(got.WaitForErrors(1));
    server.Close(false);
  });
}

}  // namespace
