// The S3 source: configuration texts, URL encoding, the listing-reply
// parsers, the object reader, and connection refusals, without a server.
#include "kolm/storage/s3_source.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kolm/storage/s3_reply.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/s3_test_env.h"

namespace {

using KOLMS3BackendNS::Backend;
using KOLMS3BackendNS::Config;
using KOLMS3BackendNS::ObjectPage;
using KOLMS3BackendNS::ObjectReader;
using KOLMS3BackendNS::S3Conn;

// One row of the decode table. The last three fields are what Config must hold afterwards, so on
// refusal rows they repeat the values seeded before the call.
struct DecodeCase {
  const char* text;
  bool verifyBefore;
  TSK_ReturnStatus status;
  const char* id;
  const char* secret;
  bool verifyAfter;
};

TEST(S3ConfigTest, DecodeTable) {
  // The third field is optional: when it is absent the flag keeps its earlier value, as the first
  // two rows show by differing only in verifyBefore. When present it must be exactly "true" or
  // "false", so "ture", "TRUE" and an empty field after a trailing comma are all refused. An empty
  // id or secret is accepted here, although EncodeConfig refuses both.
  const DecodeCase cases[] = {
      {"AKID,SECRET", false, TSK_OK, "AKID", "SECRET", false},
      {"AKID,SECRET", true, TSK_OK, "AKID", "SECRET", true},
      {"AKID,SECRET,false", true, TSK_OK, "AKID", "SECRET", false},
      {"AKID,SECRET,true", false, TSK_OK, "AKID", "SECRET", true},
      {",SECRET", true, TSK_OK, "", "SECRET", true},
      {"AKID,", true, TSK_OK, "AKID", "", true},
      {"AKID,SECRET,ture", true, TSK_BAD_PARAM, "old", "oldsecret", true},
      {"AKID,SECRET,TRUE", false, TSK_BAD_PARAM, "old", "oldsecret", false},
      {"AKID,SECRET,", false, TSK_BAD_PARAM, "old", "oldsecret", false},
      {"AKID", true, TSK_BAD_PARAM, "old", "oldsecret", true},
      {"", true, TSK_BAD_PARAM, "old", "oldsecret", true},
      {"a,b,true,x", true, TSK_BAD_PARAM, "old", "oldsecret", true},
      {",,,", false, TSK_BAD_PARAM, "old", "oldsecret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    // The seeded values differ from the defaults ("HTTPS", 40000), so a decoder that reset the
    // whole Config, or wrote part of it before refusing the text, would be caught below.
    config.accessKeyId = "old";
    config.secretAccessKey = "oldsecret";
    config.scheme = "HTTP";
    config.connectTimeoutMs = 7;
    config.verifyCertificates = c.verifyBefore;
    EXPECT_EQ(Backend::DecodeConfig(c.text, &config), c.status);
    EXPECT_EQ(config.accessKeyId, c.id);
    EXPECT_EQ(config.secretAccessKey, c.secret);
    EXPECT_EQ(config.verifyCertificates, c.verifyAfter);
    // Never part of the text.
    EXPECT_EQ(config.scheme, "HTTP");
    EXPECT_EQ(config.connectTimeoutMs, 7u);
  }
  // A null text is refused with a status like any malformed text.
  Config config;
  EXPECT_EQ(Backend::DecodeConfig(nullptr, &config), TSK_BAD_PARAM);
}

// Checks the defaults of a fresh Config and that HostConfig copies scheme and timeouts from the
// host settings while leaving the credentials for the caller to fill in.
TEST(S3ConfigTest, DefaultsAndHostConfig) {
  const Config config;
  EXPECT_EQ(config.scheme, "HTTPS");
  EXPECT_EQ(config.connectTimeoutMs, 40000u);
  EXPECT_EQ(config.requestTimeoutMs, 40000u);
  EXPECT_TRUE(config.verifyCertificates);
  Backend backend;
  // The certificate path has a value before SetHostSettings is ever called.
  EXPECT_EQ(backend.GetHostSettings().caPath, "/etc/ssl/certs");
  KOLMS3BackendNS::HostSettings host;
  host.scheme = "HTTP";
  host.connectTimeoutMs = 100;
  host.requestTimeoutMs = 200;
  backend.SetHostSettings(host);
  const Config fromHost = backend.HostConfig();
  EXPECT_EQ(fromHost.scheme, "HTTP");
  EXPECT_EQ(fromHost.connectTimeoutMs, 100u);
  EXPECT_EQ(fromHost.requestTimeoutMs, 200u);
  EXPECT_TRUE(fromHost.accessKeyId.empty());
}

// One row of the encode table, giving lengths instead of texts because the limit depends only on
// length. A null line means that nothing may be logged.
struct EncodeCase {
  size_t idLength;
  size_t secretLength;
  TSK_ReturnStatus status;
  const char* line;
};

TEST(S3ConfigTest, EncodeTable) {
  // The limit follows from the 512-byte output buffer: 255 + 1 + 255 = 511 characters plus the
  // terminator fill it exactly, while 255 + 1 + 256 = 512 characters leave no room for the
  // terminator. The last two rows show that an empty id or an empty secret is refused as invalid.
  const EncodeCase cases[] = {
      {4, 6, TSK_OK, nullptr},
      {255, 255, TSK_OK, nullptr},  // 511 with the comma
      {255, 256, TSK_LIMIT_EXCEEDED, "S3BACKEND: ERROR: Encoded configuration too long\n"},
      {0, 6, TSK_BAD_PARAM, "S3BACKEND: ERROR: Invalid configuration\n"},
      {4, 0, TSK_BAD_PARAM, "S3BACKEND: ERROR: Invalid configuration\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idLength + c.secretLength);
    Config config;
    config.accessKeyId.assign(c.idLength, 'k');
    config.secretAccessKey.assign(c.secretLength, 's');
    // The encoded text has only two fields, so this flag is not carried. A decoder given that text
    // leaves the flag at whatever its own Config already holds.
    config.verifyCertificates = false;
    char out[512];
    // The fill makes a write visible: on refusal the first byte must still be 'x', so a caller
    // never finds the start of a truncated text in its buffer.
    memset(out, 'x', sizeof(out));
    LogCapture log;
    EXPECT_EQ(Backend::EncodeConfig(config, out), c.status);
    if (c.status == TSK_OK) {
      const std::string expected = config.accessKeyId + "," + config.secretAccessKey;
      EXPECT_EQ(std::string(out), expected);
      // The text decodes back to the same credentials.
      Config back;
      EXPECT_EQ(Backend::DecodeConfig(out, &back), TSK_OK);
      EXPECT_EQ(back.accessKeyId, config.accessKeyId);
      EXPECT_EQ(back.secretAccessKey, config.secretAccessKey);
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_EQ(out[0], 'x');
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    }
  }
}

// Only the part before the first comma is shown, and the mask has a fixed width, so it does not
// reveal the secret's length. The verify flag is dropped too. Without a comma nothing marks the
// text as an id, so it is masked whole.
TEST(S3ConfigTest, MaskedTextHidesTheSecret) {
  EXPECT_EQ(Backend::MaskConfigText("AKID,topsecret,true"), "AKID,****");
  EXPECT_EQ(Backend::MaskConfigText("AKID,topsecret"), "AKID,****");
  EXPECT_EQ(Backend::MaskConfigText("topsecret"), "****");
  EXPECT_EQ(Backend::MaskConfigText(nullptr), "****");
}

// The comparison covers order as well as content, so adding or moving a region in the source needs
// the same change here.
TEST(S3ConnectTest, RegionsInOrder) {
  const std::vector<std::string> expected = {"us-east-1",      "us-west-1",      "us-west-2",
                                             "eu-west-1",      "eu-central-1",   "ap-southeast-1",
                                             "ap-southeast-2", "ap-northeast-1", "ap-northeast-2",
                                             "sa-east-1",      "ap-south-1"};
  EXPECT_EQ(Backend().Regions(), expected);
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // The zeroed address asks for port 0, which makes the kernel pick a free one; getsockname then
  // tells which. Without a call to listen, a connect to that port is refused at once instead of
  // timing out.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Holding the socket open until here keeps the port reserved, so no other process can start
  // listening on it while a test still relies on the refusal.
  ~RefusingPort() { close(fd_); }
  // The text carries no scheme, so the scheme in Config decides between HTTP and HTTPS.
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One refused pair of region and scheme, with the single log line that Connect must write for it.
struct ConnectCase {
  const char* region;
  const char* scheme;
  const char* line;
};

// Refusals come before any request: the connection has no client, so a
// listing fails as not connected rather than on the (refusing) endpoint.
TEST(S3ConnectTest, RefusedRegionsAndSchemes) {
  // Each row has one bad value beside a good one, so the logged line shows which check refused it.
  // Both checks are case-sensitive: "US-EAST-1" and "https" fail although "us-east-1" and "HTTPS"
  // are accepted. An empty region is refused and does not stand for a default.
  const ConnectCase cases[] = {
      {"us-east-3", "HTTPS", "S3BACKEND: ERROR: Invalid S3 backend region, us-east-3\n"},
      {"US-EAST-1", "HTTPS", "S3BACKEND: ERROR: Invalid S3 backend region, US-EAST-1\n"},
      {"", "HTTPS", "S3BACKEND: ERROR: Invalid S3 backend region, \n"},
      {"us-east-1", "https", "S3BACKEND: ERROR: Invalid S3 backend scheme, https\n"},
      {"eu-west-1", "FTP", "S3BACKEND: ERROR: Invalid S3 backend scheme, FTP\n"},
  };
  RefusingPort port;
  Backend backend;
  KOLMS3BackendNS::HostSettings host;
  // Setting an endpoint does not bypass the region check, even though the endpoint replaces the
  // host name that would be built from the region.
  host.endpoint = port.Endpoint();
  backend.SetHostSettings(host);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " " + c.scheme);
    Config config;
    config.accessKeyId = "AKID";
    config.secretAccessKey = "topsecret";
    config.scheme = c.scheme;
    // A fresh connection per row, so the listing below cannot succeed or fail because of a client
    // left by an earlier row.
    S3Conn conn;
    LogCapture log;
    EXPECT_EQ(backend.Connect(c.region, config, &conn), TSK_BAD_PARAM);
    // This exact comparison has to come before ListBuckets, which logs a line of its own.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    std::vector<std::string> names = {"kept"};
    EXPECT_EQ(conn.ListBuckets(&names), TSK_READ_ERROR);
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
    EXPECT_TRUE(log.Contains(
        "S3BACKEND: ERROR while listing buckets: NotConnected: the connection has no client\n"));
  }
}

// Every request on an endpoint that refuses connections fails with the
// request's line and leaves the caller's data alone.
TEST(S3ConnectTest, UnreachableEndpointFailsEachRequest) {
  RefusingPort port;
  Backend backend;
  KOLMS3BackendNS::HostSettings host;
  host.endpoint = port.Endpoint();
  backend.SetHostSettings(host);
  Config config = backend.HostConfig();
  config.accessKeyId = "AKID";
  config.secretAccessKey = "topsecret";
  config.scheme = "HTTP";
  S3Conn conn;
  // Connect succeeds although nothing listens on the port: it only prepares the client, and the
  // network is first used by a request.
  ASSERT_EQ(backend.Connect("us-east-1", config, &conn), TSK_OK);
  // Capturing starts after Connect, so the three lines counted below belong to the three requests.
  LogCapture log;
  std::vector<std::string> names = {"kept"};
  EXPECT_EQ(conn.ListBuckets(&names), TSK_READ_ERROR);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  EXPECT_EQ(conn.ListObjects("bucket", &names), TSK_READ_ERROR);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  ObjectReader reader;
  EXPECT_EQ(conn.GetObject({"bucket", "key"}, &reader), TSK_READ_ERROR);
  EXPECT_FALSE(reader.Succeeded());
  // Starting from 99 shows that a failed read sets the count to 0. After a failed GetObject the
  // reader behaves like one that never had a body: TSK_FAILURE, not the TSK_RETRY that marks the
  // end of an object.
  uint64_t n = 99;
  char buf[16];
  EXPECT_EQ(reader.Read(buf, sizeof(buf), &n), TSK_FAILURE);
  EXPECT_EQ(n, 0u);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Calling rfind with position 0 tests for a prefix. The text after the prefix comes from the
  // transport and may vary, so it is not compared.
  EXPECT_EQ(lines[0].rfind("S3BACKEND: ERROR while listing buckets: NETWORK_CONNECTION: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("S3BACKEND: ERROR while listing objects: NETWORK_CONNECTION: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("S3BACKEND: ERROR while reading object: NETWORK_CONNECTION: ", 0), 0u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
  }
}

// A request from a fiber runs off its manager: a second fiber of the same
// manager runs while the request is pending and ends it by closing the one
// connection without a reply. Were the request on the manager's thread, that
// fiber could only run after it.
class S3FiberTest : public FiberRuntimeTest {};

TEST_F(S3FiberTest, ManagerRunsDuringARequest) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes connections into the backlog before anyone calls accept, so the request
  // can connect and then wait for a reply while the closer fiber has yet to run.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // The endpoint names its own scheme here, which takes precedence over the Config's default of
  // HTTPS.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The requesting fiber moves the state forward around its call. If the closer first sees kDone,
  // the request held the manager throughout and sawPending stays false.
  enum { kBefore, kPending, kDone };
  std::atomic<int> state{kBefore};
  bool sawPending = false;
  TSK_ReturnStatus status = TSK_OK;
  LogCapture log;
  RunOnMain([&] {
    KOLMFiber* closer = KOLMFiber_CreateOn(
        0,
        [&] {
          // The loop must yield: both fibers share a manager, so spinning without it would keep
          // the requesting fiber from ever reaching kPending.
          while (state.load() == kBefore) {
            KOLMFiber::Yield();
          }
          sawPending = state.load() == kPending;
          // Accept is tried only while the request is pending. It may block this manager's thread
          // until the connection arrives, which is harmless because the request makes progress on
          // another thread. Once the request is over, nothing new would connect to wake it.
          if (sawPending) {
            const int conn = accept(listener, nullptr, nullptr);
            if (conn >= 0) {
              close(conn);
            }
          }
        },
        "closer");
    Backend backend;
    KOLMS3BackendNS::HostSettings host;
    host.endpoint = endpoint;
    backend.SetHostSettings(host);
    Config config;
    config.accessKeyId = "AKID";
    config.secretAccessKey = "topsecret";
    // Bounds the wait should the request hold the manager.
    config.requestTimeoutMs = 1000;
    S3Conn conn;
    EXPECT_EQ(backend.Connect("ap-south-1", config, &conn), TSK_OK);
    std::vector<std::string> names;
    // Set directly before the call and changed directly after it, so that kPending covers the
    // request and little else.
    state = kPending;
    status = conn.ListBuckets(&names);
    state = kDone;
    // The closer uses locals of this test by reference, so it has to finish before they go out of
    // scope and before the listener is closed.
    closer->Join();
  });
  close(listener);
  EXPECT_TRUE(sawPending);
  EXPECT_EQ(status, TSK_READ_ERROR);
  EXPECT_TRUE(log.Contains("S3BACKEND: ERROR while listing buckets: NETWORK_CONNECTION: "));
}

// A loopback HTTP server that answers each connection with the next of its
// canned replies and keeps every request's head.
class CannedServer {
 public:
  // One canned answer. The body is sent with its exact size, so it may hold NUL bytes.
  struct Reply {
    int status;
    std::string body;
  };

  // The thread is started last, in the constructor body, because Serve uses the listener, the
  // mutex and the head list. The mutex and the list are declared after thread_, so starting the
  // thread in the initializer list would run Serve before they exist.
  explicit CannedServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters. Shutdown wakes an accept that is still waiting when a test made fewer
  // requests than there are replies; join then lets Serve finish; only after that is the
  // descriptor closed, so its number cannot be reused while Serve still holds it.
  ~CannedServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request heads, once the server has answered them all.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> g(mu_);
    return heads_;
  }
  // Cuts each head at its first CRLF, which leaves method, target and version. A head without a
  // CRLF is returned whole, since substr then receives npos.
  std::vector<std::string> RequestLines() {
    std::vector<std::string> lines;
    for (const auto& head : Heads()) {
      lines.push_back(head.substr(0, head.find("\r\n")));
    }
    return lines;
  }

 private:
  // Handles one connection per reply, in order, on the server's thread. "Connection: close" makes
  // the client open a new connection for its next request, which keeps replies and requests
  // paired.
  void Serve() {
    for (const auto& reply : replies_) {
      const int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) {
        return;
      }
      std::string head;
      char buf[4096];
      // A head may arrive in several pieces, so reading goes on until the blank line that ends it.
      // If the client closes early or the read fails, the partial head is still recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof(buf));
        if (n <= 0) {
          break;
        }
        head.append(buf, static_cast<size_t>(n));
      }
      {
        // The head is stored before the reply is written, so once a client call has returned with
        // its reply, Heads already includes that request.
        std::lock_guard<std::mutex> g(mu_);
        heads_.push_back(head);
      }
      const std::string out =
          "HTTP/1.1 " + std::to_string(reply.status) +
          " X\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.body.size()) +
          "\r\n\r\n" + reply.body;
      EXPECT_EQ(write(conn, out.data(), out.size()), static_cast<ssize_t>(out.size()));
      close(conn);
    }
  }

  std::vector<Reply> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Builds a listing reply. Keys are inserted as they are, so a key containing "&" or "<" would have
// to be escaped by the caller. The tail supplies the paging elements, and an empty key list gives
// a page without any Contents.
std::string Page(const std::vector<std::string>& keys, const char* tail) {
  std::string xml = "<?xml version='1.0' encoding='UTF-8'?>\n<ListBucketResult>";
  for (const auto& key : keys) {
    xml += "<Contents><Key>" + key + "</Key></Contents>";
  }
  return xml + tail + "</ListBucketResult>";
}

class S3CannedTest : public ::testing::Test {
 protected:
  // Connects to `server` as path-style HTTP in ap-south-1.
  void Connect(const CannedServer& server) {
    KOLMS3BackendNS::HostSettings host;
    // Connect takes no endpoint argument, so the host settings must be in place before it is
    // called. Tests may call this helper repeatedly: every new server has its own port, and conn_
    // is then connected again.
    host.endpoint = server.Endpoint();
    backend_.SetHostSettings(host);
    Config config;
    config.accessKeyId = "AKID";
    config.secretAccessKey = "topsecret";
    config.scheme = "HTTP";
    // A fatal assertion in a helper returns only from the helper, so the test body would go on
    // after a failure here.
    ASSERT_EQ(backend_.Connect("ap-south-1", config, &conn_), TSK_OK);
  }

  Backend backend_;
  S3Conn conn_;
};

// The second form pages by the last key when the reply has no NextMarker,
// and by NextMarker when it has one; tokens are encoded whole.
TEST_F(S3CannedTest, ListingFollowsEveryPage) {
  // Reply 1 is truncated but names no successor, so the next request uses marker "a b", the last
  // key. Reply 2 names "m/4", which wins over its last key "k3". Reply 3 carries a continuation
  // token, so the fourth request returns to the list-type=2 form. Reply 4 is not truncated and
  // ends the listing.
  CannedServer server({
      {200, Page({"k1", "a b"}, "<IsTruncated>true</IsTruncated>")},
      {200, Page({"k3"}, "<IsTruncated>true</IsTruncated><NextMarker>m/4</NextMarker>")},
      {200,
       Page({"k5"},
            "<IsTruncated>true</IsTruncated><NextContinuationToken>t/+=</NextContinuationToken>")},
      {200, Page({"k6"}, "<IsTruncated>false</IsTruncated>")},
  });
  Connect(server);
  std::vector<std::string> keys;
  ASSERT_EQ(conn_.ListObjects("buck", &keys), TSK_OK);
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "a b", "k3", "k5", "k6"}));
  // In the last request continuation-token precedes list-type because request signing expects
  // query parameters sorted by name.
  EXPECT_EQ(
      server.RequestLines(),
      (std::vector<std::string>{"GET /buck?list-type=2 HTTP/1.1", "GET /buck?marker=a%20b HTTP/1.1",
                                "GET /buck?marker=m%2F4 HTTP/1.1",
                                "GET /buck?continuation-token=t%2F%2B%3D&list-type=2 HTTP/1.1"}));
  for (const auto& head : server.Heads()) {
    // The credential scope in the signature must name the access key id and the region given to
    // Connect, even though the endpoint is a loopback address.
    EXPECT_NE(head.find("Credential=AKID/"), std::string::npos) << head;
    EXPECT_NE(head.find("/ap-south-1/s3/aws4_request"), std::string::npos) << head;
    EXPECT_NE(head.find("x-amz-content-sha256: "
                        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("topsecret"), std::string::npos) << head;
  }
}

// A reply that must fail the listing, with the exact log line expected for it.
struct RefusedReply {
  int status;
  std::string body;
  const char* line;
};

TEST_F(S3CannedTest, RefusedRepliesLeaveKeysAlone) {
  // The first row claims more pages but gives no key, marker or token to continue from; going on
  // would repeat the same request forever. The 500 row has no error document, so the HTTP status
  // takes the place of the code. In the last row the line break in the message becomes a space,
  // which keeps the log entry on one line.
  const RefusedReply cases[] = {
      {200, Page({}, "<IsTruncated>true</IsTruncated>"),
       "S3BACKEND: ERROR while listing objects: MalformedReply: the object listing does not "
       "advance\n"},
      {200, "not a listing",
       "S3BACKEND: ERROR while listing objects: MalformedReply: the object listing is not a "
       "listing\n"},
      {500, "",
       "S3BACKEND: ERROR while listing objects: HTTP 500: the reply carries no error text\n"},
      {403, "<Error><Code>AccessDenied</Code><Message>two\nlines</Message></Error>",
       "S3BACKEND: ERROR while listing objects: AccessDenied: two lines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new server per row, with a single reply, so a retry or a further page request would find
    // no answer.
    CannedServer server({{c.status, c.body}});
    Connect(server);
    LogCapture log;
    std::vector<std::string> keys = {"kept"};
    EXPECT_EQ(conn_.ListObjects("buck", &keys), TSK_READ_ERROR);
    EXPECT_EQ(keys, std::vector<std::string>{"kept"});
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

// A listing stops at the first failed page: the caller's keys stay as they were.
TEST_F(S3CannedTest, FailedLaterPage) {
  // The first page succeeds with "k1", yet that key must not reach the caller either: results
  // become visible only once the last page has been read.
  CannedServer server({{200, Page({"k1"}, "<IsTruncated>true</IsTruncated>")},
                       {503, "<Error><Code>SlowDown</Code><Message>later</Message></Error>"}});
  Connect(server);
  LogCapture log;
  std::vector<std::string> keys = {"kept"};
  EXPECT_EQ(conn_.ListObjects("buck", &keys), TSK_READ_ERROR);
  EXPECT_EQ(keys, std::vector<std::string>{"kept"});
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"S3BACKEND: ERROR while listing objects: SlowDown: later\n"});
}

// Object keys go into the path in the canonical encoding, "/" kept.
TEST_F(S3CannedTest, ObjectPathIsEncoded) {
  // The second body is three NUL bytes, which shows that content is measured by length and not by
  // a terminator.
  CannedServer server({{200, "body"}, {200, std::string(3, '\0')}});
  Connect(server);
  ObjectReader reader;
  // Traced through the encoder, the space becomes %20, "+" becomes %2B and the two bytes of the
  // accented letter become %C3%A9, while "/" and "~" stay as they are.
  ASSERT_EQ(conn_.GetObject({"buck", "dir/a b+c\xc3\xa9~"}, &reader), TSK_OK);
  char buf[16];
  uint64_t n = 0;
  // The buffer holds 16 bytes and the body has 4, so this read both delivers data and reports the
  // end. TSK_RETRY therefore does not mean that nothing was read; callers must use n.
  EXPECT_EQ(reader.Read(buf, sizeof(buf), &n), TSK_RETRY);
  EXPECT_EQ(std::string(buf, n), "body");
  // A second object replaces the first in the reader.
  ASSERT_EQ(conn_.GetObject({"buck", "k"}, &reader), TSK_OK);
  EXPECT_EQ(reader.Read(buf, sizeof(buf), &n), TSK_RETRY);
  EXPECT_EQ(std::string(buf, n), std::string(3, '\0'));
  EXPECT_EQ(server.RequestLines(),
            (std::vector<std::string>{"GET /buck/dir/a%20b%2Bc%C3%A9~ HTTP/1.1",
                                      "GET /buck/k HTTP/1.1"}));
}

// A read that fills the requested size returns TSK_OK, and one that comes up short returns
// TSK_RETRY with the bytes it did get. With 1000 bytes, reading 10 gives TSK_OK, the next read
// returns the remaining 990 with TSK_RETRY, and later reads return 0 with TSK_RETRY.
TEST(S3ReaderTest, EndOfObjectIsRetry) {
  FILE* body = tmpfile();
  ASSERT_NE(body, nullptr);
  std::vector<char> data(1000);
  for (size_t i = 0; i < data.size(); ++i) {
    // The bytes step by 7 modulo 256 and neighbours differ, so data placed at a shifted offset
    // would not compare equal.
    data[i] = static_cast<char>(i * 7);
  }
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), body), data.size());
  // Writing leaves the position at the end of the file. Going back to the start is also what C
  // requires before a stream switches from writing to reading.
  rewind(body);
  ObjectReader reader;
  reader.SetBody(body, true, "");
  std::vector<char> buf(4096);
  uint64_t n = 0;
  EXPECT_EQ(reader.Read(buf.data(), 10, &n), TSK_OK);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(reader.Read(buf.data() + 10, 4096, &n), TSK_RETRY);
  EXPECT_EQ(n, 990u);
  EXPECT_EQ(std::vector<char>(buf.begin(), buf.begin() + 1000), data);
  EXPECT_EQ(reader.Read(buf.data(), 4096, &n), TSK_RETRY);
  EXPECT_EQ(n, 0u);
  // The count pointer is optional.
  EXPECT_EQ(reader.Read(buf.data(), 4096, nullptr), TSK_RETRY);

  // The whole object can also arrive in the first read, which is then already the short one.
  ObjectReader whole;
  FILE* again = tmpfile();
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), again), data.size());
  rewind(again);
  whole.SetBody(again, true, "");
  EXPECT_EQ(whole.Read(buf.data(), 4096, &n), TSK_RETRY);
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(whole.Read(buf.data(), 4096, &n), TSK_RETRY);
  EXPECT_EQ(n, 0u);

  // A reader without a body reports TSK_FAILURE, which lets callers tell it apart from an object
  // that has ended.
  ObjectReader empty;
  EXPECT_EQ(empty.Read(buf.data(), 1, &n), TSK_FAILURE);
  EXPECT_EQ(n, 0u);
}

// Letters, digits, "-", "_", "." and "~" pass through; other bytes become "%" and two uppercase
// hex digits, one byte at a time. "/" passes only with keepSlash, as paths need and query values
// do not. Since "%" itself becomes %25, a text must be encoded exactly once.
TEST(S3EncodeTest, CanonicalUriParts) {
  struct Case {
    std::string in;
    bool keepSlash;
    std::string out;
  };
  const Case cases[] = {
      {"plain-Key_1.txt~", true, "plain-Key_1.txt~"},
      {"a b", true, "a%20b"},
      {"a+b", true, "a%2Bb"},
      {"dir/sub/x", true, "dir/sub/x"},
      {"dir/sub/x", false, "dir%2Fsub%2Fx"},
      {"caf\xc3\xa9", true, "caf%C3%A9"},
      {"*?#&=%", true, "%2A%3F%23%26%3D%25"},
      {std::string("a\0b", 3), true, "a%00b"},
      {"azA5OTk=", false, "azA5OTk%3D"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KOLMS3BackendNS::EncodeUriPart(c.in, c.keepSlash), c.out) << c.in;
  }
}

// Without an endpoint the bucket becomes part of the host name; with one it becomes the first path
// segment.
TEST(S3EncodeTest, RequestUrls) {
  struct Case {
    const char* endpoint;
    const char* scheme;
    const char* bucket;
    const char* key;
    const char* query;
    const char* url;
  };
  const Case cases[] = {
      {"", "HTTPS", "", "", "", "https://s3.eu-west-1.amazonaws.com/"},
      {"", "HTTPS", "buck", "", "list-type=2",
       "https://buck.s3.eu-west-1.amazonaws.com/?list-type=2"},
      {"", "HTTP", "buck", "a b/c", "", "http://buck.s3.eu-west-1.amazonaws.com/a%20b/c"},
      {"127.0.0.1:9000", "HTTP", "", "", "", "http://127.0.0.1:9000/"},
      {"127.0.0.1:9000", "HTTPS", "buck", "", "list-type=2",
       "https://127.0.0.1:9000/buck?list-type=2"},
      {"http://h:1/", "HTTPS", "buck", "k+1", "", "http://h:1/buck/k%2B1"},
      {"http://h:1//", "HTTPS", "b c", "/lead", "", "http://h:1/b%20c//lead"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        KOLMS3BackendNS::RequestUrl(c.endpoint, c.scheme, "eu-west-1", c.bucket, c.key, c.query),
        c.url);
  }
}

// The names are deliberately out of alphabetical order, one contains an entity, and only the first
// bucket has a creation date. ErrorReply reuses this text as a well-formed document that is not an
// error.
constexpr const char* kBucketReply =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<Owner><ID>test:tester</ID><DisplayName>test:tester</DisplayName></Owner>"
    "<Buckets><Bucket><Name>zeta</Name><CreationDate>2009-02-03T16:45:09.000Z</CreationDate>"
    "</Bucket><Bucket><Name>alpha</Name></Bucket><Bucket><Name>a&amp;b</Name></Bucket>"
    "</Buckets></ListAllMyBucketsResult>";

// Success replaces the caller's list instead of adding to it, and the names keep the order of the
// reply. An empty Buckets element is a valid answer that clears the list, unlike a refused text,
// which leaves it alone.
TEST(S3ReplyTest, BucketList) {
  std::vector<std::string> names = {"old"};
  ASSERT_EQ(KOLMS3BackendNS::ParseBucketList(kBucketReply, &names), TSK_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "a&b"}));
  EXPECT_EQ(KOLMS3BackendNS::ParseBucketList(
                "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>", &names),
            TSK_OK);
  EXPECT_TRUE(names.empty());
}

// Elements the page does not need, such as Prefix and MaxKeys, are skipped. The leading space of a
// key is significant and must survive, since a trimmed key would name a different object.
TEST(S3ReplyTest, ObjectPages) {
  ObjectPage page;
  ASSERT_EQ(KOLMS3BackendNS::ParseObjectPage(
                "<?xml version='1.0' encoding='UTF-8'?>\n"
                "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                "<Name>many</Name><Prefix/><NextContinuationToken>azA5OTk=</NextContinuationToken>"
                "<KeyCount>2</KeyCount><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>"
                "<Contents><Key> lead space</Key><Size>0</Size></Contents>"
                "<Contents><Key>caf\xc3\xa9 &lt;1&gt;</Key></Contents></ListBucketResult>",
                &page),
            TSK_OK);
  EXPECT_EQ(page.keys, (std::vector<std::string>{" lead space", "caf\xc3\xa9 <1>"}));
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.nextToken, "azA5OTk=");
  EXPECT_TRUE(page.nextMarker.empty());

  // The first form's last page.
  ASSERT_EQ(KOLMS3BackendNS::ParseObjectPage(
                "<ListBucketResult><Marker>k1</Marker><NextMarker>k3</NextMarker>"
                "<IsTruncated>false</IsTruncated><Contents><Key>k3</Key></Contents>"
                "</ListBucketResult>",
                &page),
            TSK_OK);
  // The same page object was filled by the earlier parse, so these checks also show that its keys,
  // truncated flag and token do not linger. A NextMarker is kept even on a final page, which means
  // that a paging loop has to stop on the truncated flag and not on an empty marker.
  EXPECT_EQ(page.keys, std::vector<std::string>{"k3"});
  EXPECT_FALSE(page.truncated);
  EXPECT_TRUE(page.nextToken.empty());
  EXPECT_EQ(page.nextMarker, "k3");
}

// Both parsers get every text and must refuse it, for different reasons in some rows: a Bucket
// without a Name fails the bucket parser for the missing name and the page parser for its root
// element.
TEST(S3ReplyTest, RefusedTextsLeaveResultsAlone) {
  const std::string deep = std::string(40 * 3, '<') + "";
  // Nesting that only a scan of the tags as the parser reads them counts.
  std::string nested;
  std::string textClose = "<ListBucketResult>";
  std::string quotedClose = "<ListBucketResult>";
  std::string commentClose = "<ListBucketResult>";
  // Each round opens one more element that stays open, so 40 rounds nest 40 deep below the root.
  // The closing marks sit in plain text, in quoted attribute values, or in comments and CDATA.
  // Counting "<a>" as +1 and a bare "/>" as -1 would find textClose back at the root after each
  // round.
  for (int i = 0; i < 40; ++i) {
    nested += "<a>";
    textClose += "<a>/>";
    quotedClose += "<a x='/>' y=\"</\">";
    commentClose += "<a><!--</a>--><![CDATA[</a>]]>";
  }
  // The array borrows c_str() pointers from the strings above, which must not change until the
  // loop is done.
  const char* texts[] = {
      "",
      "not xml",
      "<ListBucketResult><Contents><Key>k</Key></Contents>",  // unclosed
      "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
      "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>",
      "<Error><Code>AccessDenied</Code></Error>",
      "<ListAllMyBucketsResult><Buckets><Bucket/></Buckets></ListAllMyBucketsResult>",
      nested.c_str(),
      deep.c_str(),
      textClose.c_str(),
      quotedClose.c_str(),
      commentClose.c_str(),
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::vector<std::string> names = {"old"};
    EXPECT_EQ(KOLMS3BackendNS::ParseBucketList(text, &names), TSK_BAD_PARAM);
    EXPECT_EQ(names, std::vector<std::string>{"old"});
    ObjectPage page;
    page.keys = {"old"};
    EXPECT_EQ(KOLMS3BackendNS::ParseObjectPage(text, &page), TSK_BAD_PARAM);
    EXPECT_EQ(page.keys, std::vector<std::string>{"old"});
  }
}

// The return value tells whether the text is an error document. Code and Message are extracted and
// RequestId is ignored.
TEST(S3ReplyTest, ErrorReply) {
  std::string code = "c";
  std::string message = "m";
  EXPECT_TRUE(KOLMS3BackendNS::ParseErrorReply(
      "<?xml version='1.0' encoding='UTF-8'?>\n<Error><Code>SignatureDoesNotMatch</Code>"
      "<Message>The request signature we calculated does not match</Message>"
      "<RequestId>tx1</RequestId></Error>",
      &code, &message));
  EXPECT_EQ(code, "SignatureDoesNotMatch");
  EXPECT_EQ(message, "The request signature we calculated does not match");
  // Resetting the code makes a write by the refused calls visible. The first is well formed with
  // another root element, and the second has the right root but is never closed.
  code = "c";
  EXPECT_FALSE(KOLMS3BackendNS::ParseErrorReply(kBucketReply, &code, &message));
  EXPECT_FALSE(KOLMS3BackendNS::ParseErrorReply("<Error>", &code, &message));
  EXPECT_EQ(code, "c");
}

}  // namespace
