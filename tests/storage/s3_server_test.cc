// The S3 source against a real object store with an S3 interface, started on
// loopback by tests/storage/s3_server.sh. Objects are put by the curl
// program, never by the code under test. Skipped when the store's programs
// are not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kolm/storage/s3_source.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/s3_test_env.h"

namespace {

using KOLMS3BackendNS::Backend;
using KOLMS3BackendNS::Config;
using KOLMS3BackendNS::ObjectReader;
using KOLMS3BackendNS::S3Conn;

// Anchored at KOLM_SOURCE_DIR, so the tests find the script from whatever directory they run in.
const std::string kScript = std::string(KOLM_SOURCE_DIR) + "/tests/storage/s3_server.sh";

// The test's own encoding of a key for curl's URL, which curl signs as it
// is: every byte but letters, digits, "-._~" and "/" as %XX (the server
// checks the signature over that canonical form).
std::string UrlPath(const std::string& key) {
  // For example "a b" becomes "a%20b" and "pct%41" becomes "pct%2541". The loop variable is
  // unsigned because a negative char is not valid for isalnum and would print as more than two hex
  // digits.
  std::string out;
  for (unsigned char c : key) {
    // strchr also matches the terminating NUL of its string, so without the test for 0 a NUL byte
    // would be copied unescaped.
    if (isalnum(c) || (c != 0 && strchr("-._~/", c) != nullptr)) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Adds quotes for the shell but escapes nothing, so `s` must not contain a single quote itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// One server and one directory serve the whole suite, so buckets outlive the test that made them
// and each test uses bucket names of its own.
class S3ServerTest : public ::testing::Test {
 protected:
  // Ends in one of three states: skip_ set (every test skips), neither skip_ nor started_ set
  // (SetUp fails every test), or started_ set with the endpoint and keys filled in.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    s3test::Server server;
    const bool up = s3test::StartServer(kScript, dir_->path() + "/store", getpid(), &server);
    // Checked before `up`, so that missing programs lead to a skip and not to a failure.
    if (server.unavailable) {
      skip_ = server.output;
      return;
    }
    ASSERT_TRUE(up) << server.output;
    endpoint_ = server.endpoint;
    accessKey_ = server.accessKey;
    secretKey_ = server.secretKey;
    started_ = true;
    std::ofstream netrc(dir_->File("netrc"));
    // curl picks the login by host name, so the endpoint has to name this same machine. The stream
    // closes when the function returns, before the first test runs curl.
    netrc << "machine 127.0.0.1 login " << accessKey_ << " password " << secretKey_ << "\n";
  }

  static void TearDownTestSuite() {
    // The stop command takes its path from dir_, so it has to run before dir_ is deleted.
    if (started_) {
      EXPECT_EQ(system((kScript + " stop " + dir_->path() + "/store").c_str()), 0);
    }
    started_ = false;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
    ASSERT_TRUE(started_);
    KOLMS3BackendNS::HostSettings host;
    host.endpoint = endpoint_;
    backend_.SetHostSettings(host);
  }

  // The access key is the server's own whatever `secret` is, so a wrong secret fails on the
  // signature and not on an unknown user. Call it after SetUp, which gives backend_ its endpoint.
  Config Credentials(const std::string& secret) const {
    Config config = backend_.HostConfig();
    config.accessKeyId = accessKey_;
    config.secretAccessKey = secret;
    config.scheme = "HTTP";
    return config;
  }

  // Runs curl with signing and `args`; true when it exits 0.
  static bool Curl(const std::string& args) {
    // With -f an HTTP error status becomes a nonzero exit, which is what the result rests on. The
    // unsigned payload header keeps the body out of the signature. `args` goes through the shell,
    // so callers quote their paths and URLs.
    const std::string cmd =
        "curl -s -f -o /dev/null --aws-sigv4 aws:amz:us-east-1:s3 --netrc-file " +
        Quote(dir_->File("netrc")) + " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + args;
    return system(cmd.c_str()) == 0;
  }

  static bool MakeBucket(const std::string& bucket) {
    return Curl("-X PUT " + Quote(endpoint_ + "/" + bucket));
  }

  // Puts every key of `keys` with the content of the file `data`, over one
  // connection.
  static bool PutObjects(const std::string& bucket, const std::vector<std::string>& keys,
                         const std::string& data) {
    const std::string cfg = dir_->File("put.cfg");
    std::ofstream out(cfg);
    for (const auto& key : keys) {
      // An output option covers a single URL, hence one per key here. UrlPath also escapes double
      // quotes and backslashes, which would otherwise break the quoted value.
      out << "url = \"" << endpoint_ << "/" << bucket << "/" << UrlPath(key) << "\"\n"
          << "output = /dev/null\n";
    }
    // Flushes the list to disk before curl opens it.
    out.close();
    return Curl("-X PUT --data-binary @" + Quote(data) + " -K " + Quote(cfg));
  }

  static std::string WriteFile(const std::string& name, const std::vector<char>& bytes) {
    const std::string path = dir_->File(name);
    // The stream is closed on return, so the file is complete when the caller gets its path. Empty
    // `bytes` still create the file.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Reads the whole object through `reader`, `chunk` bytes at a time.
  static TSK_ReturnStatus ReadAll(ObjectReader* reader, size_t chunk, std::vector<char>* out) {
    // Appends to `out` and returns the first status that is not TSK_OK; for an object read to its
    // end the tests expect TSK_RETRY.
    std::vector<char> buf(chunk);
    for (;;) {
      uint64_t n = 0;
      const TSK_ReturnStatus status = reader->Read(buf.data(), chunk, &n);
      // Appended before the status is looked at, so bytes that come together with the final status
      // are kept.
      out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      if (status != TSK_OK) {
        return status;
      }
    }
  }

  static TempDir* dir_;
  static bool started_;
  static std::string skip_;
  static std::string endpoint_;
  static std::string accessKey_;
  static std::string secretKey_;
  Backend backend_;
};

TempDir* S3ServerTest::dir_ = nullptr;
bool S3ServerTest::started_ = false;
std::string S3ServerTest::skip_;
std::string S3ServerTest::endpoint_;
std::string S3ServerTest::accessKey_;
std::string S3ServerTest::secretKey_;

TEST_F(S3ServerTest, WrongSecretIsRefused) {
  ASSERT_TRUE(MakeBucket("refused"));
  S3Conn conn;
  // Connecting succeeds even with the wrong secret; the refusal shows only in the requests below.
  ASSERT_EQ(backend_.Connect("us-east-1", Credentials("wrongsecret"), &conn), TSK_OK);
  LogCapture log;
  // A failed listing must leave the caller's vector as it was, which this entry makes visible.
  std::vector<std::string> names = {"kept"};
  EXPECT_EQ(conn.ListBuckets(&names), 0x0bad000bu);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  EXPECT_EQ(conn.ListObjects("refused", &names), 0x0bad000bu);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("S3BACKEND: ERROR while listing buckets: SignatureDoesNotMatch: ", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("S3BACKEND: ERROR while listing objects: SignatureDoesNotMatch: ", 0),
            0u)
      << lines[1];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("wrongsecret"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
    // The first newline is also the last character, so each error is exactly one log line,
    // whatever text the server sent.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// Buckets, then a bucket of more keys than one listing page holds, among
// them keys with spaces, "+", unicode and "/".
TEST_F(S3ServerTest, ListsBucketsAndEveryKey) {
  ASSERT_TRUE(MakeBucket("ls-beta"));
  ASSERT_TRUE(MakeBucket("ls-alpha"));
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; ++i) {
    char key[16];
    snprintf(key, sizeof(key), "k%04d", i);
    keys.push_back(key);
  }
  // Each catches a decoding slip: "+" read as a space, "pct%41" unescaped once too often to
  // "pctA", or "&lt;" turned into "<" by decoding the XML reply twice.
  const std::vector<std::string> odd = {"a b",          " lead",   "plus+sign", "caf\xc3\xa9",
                                        "dir/sub/file", "amp&lt;", "pct%41",    "tilde~x"};
  keys.insert(keys.end(), odd.begin(), odd.end());
  ASSERT_TRUE(PutObjects("ls-alpha", keys, WriteFile("empty", {})));

  S3Conn conn;
  ASSERT_EQ(backend_.Connect("us-east-1", Credentials(secretKey_), &conn), TSK_OK);
  std::vector<std::string> names;
  ASSERT_EQ(conn.ListBuckets(&names), TSK_OK);
  // In the reply's (sorted) order; the suite's other tests add buckets too.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> mine;
  std::copy_if(names.begin(), names.end(), std::back_inserter(mine),
               [](const std::string& n) { return n.rfind("ls-", 0) == 0; });
  EXPECT_EQ(mine, (std::vector<std::string>{"ls-alpha", "ls-beta"}));

  // A successful listing replaces the old content, unlike a failed one. The empty bucket below
  // checks the same with 1508 names left over.
  std::vector<std::string> listed = {"old"};
  ASSERT_EQ(conn.ListObjects("ls-alpha", &listed), TSK_OK);
  // std::string compares bytes as unsigned, which is the UTF-8 byte order S3 lists keys in.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(listed, keys);

  ASSERT_EQ(conn.ListObjects("ls-beta", &listed), TSK_OK);
  EXPECT_TRUE(listed.empty());

  LogCapture log;
  listed = {"kept"};
  EXPECT_EQ(conn.ListObjects("nosuchbucket", &listed), 0x0bad000bu);
  EXPECT_EQ(listed, std::vector<std::string>{"kept"});
  EXPECT_TRUE(log.Contains("S3BACKEND: ERROR while listing objects: NoSuchBucket: "));
}

TEST_F(S3ServerTest, ReadsObjectsWhole) {
  ASSERT_TRUE(MakeBucket("data"));
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  std::vector<char> small(5000);
  std::vector<char> large(8 << 20);
  for (auto* v : {&small, &large}) {
    for (auto& c : *v) {
      c = static_cast<char>(rng());
    }
  }
  const std::vector<std::string> smallKeys = {"small", "with space", "plus+and=eq",
                                              "\xe6\x97\xa5\xe6\x9c\xac/x y"};
  ASSERT_TRUE(PutObjects("data", smallKeys, WriteFile("small", small)));
  ASSERT_TRUE(PutObjects("data", {"large"}, WriteFile("large", large)));

  S3Conn conn;
  ASSERT_EQ(backend_.Connect("us-east-1", Credentials(secretKey_), &conn), TSK_OK);
  for (const auto& key : smallKeys) {
    SCOPED_TRACE(key);
    ObjectReader reader;
    ASSERT_EQ(conn.GetObject({"data", key}, &reader), TSK_OK);
    std::vector<char> got;
    // 5000 bytes do not fit one 4096-byte read, so even the small objects take several calls.
    EXPECT_EQ(ReadAll(&reader, 4096, &got), TSK_RETRY);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary content.
    EXPECT_TRUE(got == small);
  }
  ObjectReader reader;
  ASSERT_EQ(conn.GetObject({"data", "large"}, &reader), TSK_OK);
  std::vector<char> got;
  EXPECT_EQ(ReadAll(&reader, 1 << 20, &got), TSK_RETRY);
  EXPECT_EQ(got.size(), large.size());
  EXPECT_TRUE(got == large);
  // The reply's headers and what the body turned out to be agree: a
  // single-part upload's ETag is its MD5.
  EXPECT_EQ(reader.ContentLength(), static_cast<int64_t>(large.size()));
  EXPECT_EQ(reader.BodyBytes(), large.size());
  // 32 hex digits; without this check two empty strings would pass the comparison below.
  EXPECT_EQ(reader.BodyMd5().size(), 32u);
  EXPECT_EQ(reader.ETag(), reader.BodyMd5());

  LogCapture log;
  ObjectReader missing;
  EXPECT_EQ(conn.GetObject({"data", "nosuchkey"}, &missing), 0x0bad000bu);
  EXPECT_TRUE(log.Contains("S3BACKEND: ERROR while reading object: NoSuchKey: "));
  char buf[8];
  // Starts at 1 to show that the failing Read itself sets the count to 0.
  uint64_t n = 1;
  EXPECT_EQ(missing.Read(buf, sizeof(buf), &n), TSK_FAILURE);
  EXPECT_EQ(n, 0u);
}

}  // namespace
