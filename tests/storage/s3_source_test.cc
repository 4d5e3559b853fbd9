// The S3 source: configuration texts, URL encoding, the listing-reply
// parsers, the object reader, and connection refusals, without a server.
#include "kolm/storage/s3_source.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/storage/s3_reply.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using KOLMS3BackendNS::Backend;
using KOLMS3BackendNS::Config;
using KOLMS3BackendNS::ObjectPage;
using KOLMS3BackendNS::ObjectReader;
using KOLMS3BackendNS::S3Conn;

struct DecodeCase {
  const char* text;
  bool verifyBefore;
  TSK_ReturnStatus status;
  const char* id;
  const char* secret;
  bool verifyAfter;
};

TEST(S3ConfigTest, DecodeTable) {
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
  Config config;
  EXPECT_EQ(Backend::DecodeConfig(nullptr, &config), TSK_BAD_PARAM);
}

TEST(S3ConfigTest, DefaultsAndHostConfig) {
  const Config config;
  EXPECT_EQ(config.scheme, "HTTPS");
  EXPECT_EQ(config.connectTimeoutMs, 40000u);
  EXPECT_EQ(config.requestTimeoutMs, 40000u);
  EXPECT_TRUE(config.verifyCertificates);
  Backend backend;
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

struct EncodeCase {
  size_t idLength;
  size_t secretLength;
  TSK_ReturnStatus status;
  const char* line;
};

TEST(S3ConfigTest, EncodeTable) {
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
    config.verifyCertificates = false;
    char out[512];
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

TEST(S3ConfigTest, MaskedTextHidesTheSecret) {
  EXPECT_EQ(Backend::MaskConfigText("AKID,topsecret,true"), "AKID,****");
  EXPECT_EQ(Backend::MaskConfigText("AKID,topsecret"), "AKID,****");
  EXPECT_EQ(Backend::MaskConfigText("topsecret"), "****");
  EXPECT_EQ(Backend::MaskConfigText(nullptr), "****");
}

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
  ~RefusingPort() { close(fd_); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct ConnectCase {
  const char* region;
  const char* scheme;
  const char* line;
};

// Refusals come before any request: the connection has no client, so a
// listing fails as not connected rather than on the (refusing) endpoint.
TEST(S3ConnectTest, RefusedRegionsAndSchemes) {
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
  host.endpoint = port.Endpoint();
  backend.SetHostSettings(host);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " " + c.scheme);
    Config config;
    config.accessKeyId = "AKID";
    config.secretAccessKey = "topsecret";
    config.scheme = c.scheme;
    S3Conn conn;
    LogCapture log;
    EXPECT_EQ(backend.Connect(c.region, config, &conn), TSK_BAD_PARAM);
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
  ASSERT_EQ(backend.Connect("us-east-1", config, &conn), TSK_OK);
  LogCapture log;
  std::vector<std::string> names = {"kept"};
  EXPECT_EQ(conn.ListBuckets(&names), TSK_READ_ERROR);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  EXPECT_EQ(conn.ListObjects("bucket", &names), TSK_READ_ERROR);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  ObjectReader reader;
  EXPECT_EQ(conn.GetObject({"bucket", "key"}, &reader), TSK_READ_ERROR);
  EXPECT_FALSE(reader.Succeeded());
  uint64_t n = 99;
  char buf[16];
  EXPECT_EQ(reader.Read(buf, sizeof(buf), &n), TSK_FAILURE);
  EXPECT_EQ(n, 0u);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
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
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  enum { kBefore, kPending, kDone };
  std::atomic<int> state{kBefore};
  bool sawPending = false;
  TSK_ReturnStatus status = TSK_OK;
  LogCapture log;
  RunOnMain([&] {
    KOLMFiber* closer = KOLMFiber_CreateOn(
        0,
        [&] {
          while (state.load() == kBefore) {
            KOLMFiber::Yield();
          }
          sawPending = state.load() == kPending;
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
    state = kPending;
    status = conn.ListBuckets(&names);
    state = kDone;
    closer->Join();
  });
  close(listener);
  EXPECT_TRUE(sawPending);
  EXPECT_EQ(status, TSK_READ_ERROR);
  EXPECT_TRUE(log.Contains("S3BACKEND: ERROR while listing buckets: NETWORK_CONNECTION: "));
}

TEST(S3ReaderTest, EndOfObjectIsRetry) {
  FILE* body = tmpfile();
  ASSERT_NE(body, nullptr);
  std::vector<char> data(1000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
  }
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), body), data.size());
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
  EXPECT_EQ(reader.Read(buf.data(), 4096, nullptr), TSK_RETRY);

  ObjectReader whole;
  FILE* again = tmpfile();
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), again), data.size());
  rewind(again);
  whole.SetBody(again, true, "");
  EXPECT_EQ(whole.Read(buf.data(), 4096, &n), TSK_RETRY);
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(whole.Read(buf.data(), 4096, &n), TSK_RETRY);
  EXPECT_EQ(n, 0u);

  ObjectReader empty;
  EXPECT_EQ(empty.Read(buf.data(), 1, &n), TSK_FAILURE);
  EXPECT_EQ(n, 0u);
}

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

constexpr const char* kBucketReply =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<Owner><ID>test:tester</ID><DisplayName>test:tester</DisplayName></Owner>"
    "<Buckets><Bucket><Name>zeta</Name><CreationDate>2009-02-03T16:45:09.000Z</CreationDate>"
    "</Bucket><Bucket><Name>alpha</Name></Bucket><Bucket><Name>a&amp;b</Name></Bucket>"
    "</Buckets></ListAllMyBucketsResult>";

TEST(S3ReplyTest, BucketList) {
  std::vector<std::string> names = {"old"};
  ASSERT_EQ(KOLMS3BackendNS::ParseBucketList(kBucketReply, &names), TSK_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "a&b"}));
  EXPECT_EQ(KOLMS3BackendNS::ParseBucketList(
                "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>", &names),
            TSK_OK);
  EXPECT_TRUE(names.empty());
}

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
  EXPECT_EQ(page.keys, std::vector<std::string>{"k3"});
  EXPECT_FALSE(page.truncated);
  EXPECT_TRUE(page.nextToken.empty());
  EXPECT_EQ(page.nextMarker, "k3");
}

TEST(S3ReplyTest, RefusedTextsLeaveResultsAlone) {
  const std::string deep = std::string(40 * 3, '<') + "";
  std::string nested;
  for (int i = 0; i < 40; ++i) {
    nested += "<a>";
  }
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
  code = "c";
  EXPECT_FALSE(KOLMS3BackendNS::ParseErrorReply(kBucketReply, &code, &message));
  EXPECT_FALSE(KOLMS3BackendNS::ParseErrorReply("<Error>", &code, &message));
  EXPECT_EQ(code, "c");
}

}  // namespace
