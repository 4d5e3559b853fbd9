// A volume tiered on an S3 account, through kolmd and the stock 9P clients,
// against the object store of tests/storage/s3_server.sh with the relay of
// tests/storage/s3_fault_relay.py between them (it notes every request and
// fails object reads on demand). Objects are put by the curl program.
// Skipped when the store's programs or the 9P clients are not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/storage/s3_test_env.h"

namespace {

using namespace e2e;

const std::string kServerScript = std::string(KOLM_SOURCE_DIR) + "/tests/storage/s3_server.sh";
const std::string kRelayScript = std::string(KOLM_SOURCE_DIR) + "/tests/storage/s3_fault_relay.py";
// An S3 listing reply carries at most 1000 keys, so 1500 keys make the listing of one bucket go on
// past its first reply.
constexpr size_t kManyKeys = 1500;

// Byte i depends only on the seed and i, so a test can build the expected content again from the
// same two arguments instead of keeping it. The top byte of the state is taken because the low
// bits of such a generator repeat after a few steps.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 11;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A newline at the end of the text adds no empty line: "a\nb\n" gives two entries. The size of the
// result is therefore the number of names diodls printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  return lines;
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

// The store and the relay run once for the whole suite, while each test gets its own kolmd with a
// new store directory and a new volume. kolmd is pointed at the relay, which passes requests on to
// the store. Curl and Put go to the store directly, so what they send never shows up in Requests.
class StubS3Test : public ::testing::Test {
 protected:
  // A missing program or store is noted in skip_, and SetUp then skips each test with that text. A
  // store that is present but does not start is a failure instead, which is why `unavailable` is
  // looked at before `up`.
  static void SetUpTestSuite() {
    for (const char* p : {"diodls", "diodcat", "curl"}) {
      if (!HaveProgram(p)) {
        skip_ = std::string(p) + " is not installed (scripts/install-deps.sh installs it)";
        return;
      }
    }
    dir_ = new ScratchDir();
    s3test::Server server;
    const bool up = s3test::StartServer(kServerScript, dir_->path() + "/s3", getpid(), &server);
    if (server.unavailable) {
      skip_ = server.output;
      return;
    }
    ASSERT_TRUE(up) << server.output;
    endpoint_ = server.endpoint;
    accessKey_ = server.accessKey;
    secretKey_ = server.secretKey;
    // Set before the buckets are filled: an ASSERT below returns from this function at once, and
    // TearDownTestSuite must still stop the server.
    started_ = true;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the first Curl call reads it.
    std::ofstream(dir_->path() + "/netrc")
        << "machine 127.0.0.1 login " << accessKey_ << " password " << secretKey_ << "\n";

    ASSERT_TRUE(Curl("-X PUT " + endpoint_ + "/many"));
    ASSERT_TRUE(Curl("-X PUT " + endpoint_ + "/odd"));
    ASSERT_TRUE(Curl("-X PUT " + endpoint_ + "/objs"));
    std::vector<std::string> keys;
    for (size_t i = 0; i < kManyKeys; i++) {
      keys.push_back("k" + std::to_string(i));
    }
    ASSERT_TRUE(Put("many", keys, "x"));
    // "a/b" and ".." are legal object keys that cannot be names in a directory. "ok" beside them
    // shows that the rest of the bucket is still listed.
    ASSERT_TRUE(Put("odd", {"a/b", "..", "ok"}, "odd"));
    large_ = Pattern(64 << 20, 9);
    ASSERT_TRUE(Put("objs", {"five"}, Pattern(5000, 1)));
    ASSERT_TRUE(Put("objs", {"large"}, large_));
    ASSERT_TRUE(Put("objs", {"shared"}, Pattern(16 << 20, 2)));
    // One object for each fault mode, named "f-" and the mode, as a file that is inflated once no
    // longer asks the store. "other" is the file read while "f-slow" stalls.
    ASSERT_TRUE(Put("objs", {"f-down", "f-500", "f-cut", "f-length", "f-etag", "f-slow", "other"},
                    Pattern(100000, 3)));

    relay_ = new Child({"python3", kRelayScript, PortOf(endpoint_), dir_->path()},
                       dir_->path() + "/relay.out");
    // Waits for the relay to print its port, for about 5 s (500 rounds of 10 ms). The newline in
    // the pattern keeps a half-written line from matching, which would give the first digits of a
    // port only.
    for (int i = 0; i < 500 && relayPort_.empty(); i++) {
      std::smatch m;
      const std::string text = ReadWholeFile(dir_->path() + "/relay.out");
      if (std::regex_search(text, m, std::regex("port=([0-9]+)\n"))) {
        relayPort_ = m[1];
      }
      usleep(10000);
    }
    ASSERT_FALSE(relayPort_.empty()) << ReadWholeFile(dir_->path() + "/relay.out");
  }

  // The directory goes last, because the stop command is given a path inside it. This also runs
  // after a skipped setup, where relay_ is null and started_ is false.
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
    if (started_) {
      EXPECT_EQ(system((kServerScript + " stop " + dir_->path() + "/s3").c_str()), 0);
    }
    started_ = false;
    delete dir_;
    dir_ = nullptr;
  }

  static std::string PortOf(const std::string& endpoint) {
    return endpoint.substr(endpoint.rfind(':') + 1);
  }
  // `args` reaches the shell as it stands, so callers quote paths themselves. With -f an HTTP
  // error status becomes a non-zero exit, and --path-as-is keeps curl from folding the key ".."
  // out of the URL.
  static bool Curl(const std::string& args) {
    return system(("curl -s -f --path-as-is -o /dev/null --aws-sigv4 aws:amz:us-east-1:s3 "
                   "--netrc-file " +
                   ShellQuote(dir_->path() + "/netrc") +
                   " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + args)
                      .c_str()) == 0;
  }
  // Sends the same data to every key in one curl run, with one URL per key in a config file. Each
  // URL needs its own output line, as an -o option covers a single URL. --data-binary leaves
  // newlines in the data alone, and -X PUT replaces the POST that a data option implies.
  static bool Put(const std::string& bucket, const std::vector<std::string>& keys,
                  const std::string& data) {
    const std::string file = dir_->path() + "/put.data";
    WriteWholeFile(file, data);
    const std::string cfg = dir_->path() + "/put.cfg";
    std::ofstream out(cfg);
    for (const auto& key : keys) {
      std::string path;
      // Percent-encodes all but letters, digits, "-._~" and the slash, so a space becomes %20. The
      // loop variable is unsigned because isalnum is undefined for negative values.
      for (unsigned char c : key) {
        if (isalnum(c) || strchr("-._~/", c) != nullptr) {
          path.push_back(static_cast<char>(c));
        } else {
          char hex[4];
          snprintf(hex, sizeof hex, "%%%02X", c);
          path += hex;
        }
      }
      out << "url = \"" << endpoint_ << "/" << bucket << "/" << path << "\"\n"
          << "output = /dev/null\n";
    }
    // Flushes the config before curl opens it; the stream would otherwise stay open until the
    // function returns.
    out.close();
    return Curl("-X PUT --data-binary @" + ShellQuote(file) + " -K " + ShellQuote(cfg));
  }

  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
    ASSERT_TRUE(started_);
    // The mode file outlives a test, so one that ended early may have left a fault switched on.
    SetMode("pass");
    // Short: the control socket's path is bounded.
    static int stores = 0;
    // A new directory per test (st1, st2 and so on) means that nothing is inflated yet when the
    // test begins.
    const std::string store = dir_->path() + "/st" + std::to_string(++stores);
    std::filesystem::create_directories(store);
    // Written before kolmd starts on this directory. The 3000 ms request time-out is what the
    // stalled-reply test measures.
    std::ofstream(store + "/kolm.settings") << "s3Endpoint=http://127.0.0.1:" << relayPort_
                                            << "\ns3Scheme=HTTP\ns3RequestTimeoutMs=3000\n";
    socket_ = store + "/sock";
    kolmd_ = std::make_unique<Kolmd>(
        Kolmd::ScriptArgs(store, {"-s", socket_, "--port9pext", "0", "--port9pint", "0"}),
        store + "/kolmd.log");
    port_ = kolmd_->ProxyPort();
    ASSERT_GT(port_, 0) << kolmd_->Log();
    store_ = StoreOf(store);
    // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
    ASSERT_EQ(store_.size(), 36u);
    ASSERT_TRUE(kolmd_->WaitUntilServed(socket_, store_)) << kolmd_->Log();
    volume_ = CreateVolume(accessKey_ + "," + secretKey_, &toolOut_);
    ASSERT_EQ(volume_.size(), 36u) << toolOut_;
  }
  // gtest calls this after a skipped SetUp as well, when there is no kolmd. The log is read after
  // Stop, so lines written during the shutdown are searched for the secret too.
  void TearDown() override {
    if (kolmd_ != nullptr) {
      EXPECT_EQ(kolmd_->Stop(), 0) << kolmd_->Log();
      const std::string log = kolmd_->Log();
      const size_t at = log.find(secretKey_);
      EXPECT_EQ(at, std::string::npos)
          << "the secret is in the log: "
          << log.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 400);
    }
  }

  // `config` is the access key, a comma and the secret. Returns an empty string when the tool
  // fails or prints no id, so callers check for a length of 36.
  std::string CreateVolume(const std::string& config, std::string* out) {
    if (Tool(socket_, {"createvolume -b=s3 -c=" + config}, out) != 0) {
      return "";
    }
    std::smatch m;
    return std::regex_search(*out, m, std::regex("New volume .*([0-9a-f-]{36})")) ? m[1].str() : "";
  }
  // kolmtool's commands in the directory us-east-1/objs of the volume.
  std::string InObjs(const std::vector<std::string>& commands) {
    std::vector<std::string> all = {"setvolume " + store_ + ":" + volume_, "cd us-east-1",
                                    "cd objs"};
    all.insert(all.end(), commands.begin(), commands.end());
    std::string out;
    EXPECT_EQ(Tool(socket_, all, &out), 0) << out;
    return out;
  }
  static void SetMode(const std::string& mode) {
    std::ofstream(dir_->path() + "/mode") << mode << "\n";
  }
  // The relay's notes cover the whole suite, so a count means something only as a difference
  // between two calls within a test.
  static size_t Requests(const std::string& what) {
    return Count(ReadWholeFile(dir_->path() + "/requests"), what);
  }
  // Builds the start of a shell command, to which callers append the path. `volume` replaces the
  // fixture's own volume when it is not empty.
  std::string Client(const std::string& tool, const std::string& volume = "") const {
    return tool + " -s 127.0.0.1:" + std::to_string(port_) + " -a " + store_ + ":" +
           (volume.empty() ? volume_ : volume);
  }
  int Run(const std::string& cmd, std::string* out) { return Stock(cmd, out, false); }

  static ScratchDir* dir_;
  static Child* relay_;
  static bool started_;
  static std::string skip_;
  static std::string endpoint_;
  static std::string relayPort_;
  static std::string accessKey_;
  static std::string secretKey_;
  static std::string large_;

  std::string socket_;
  std::unique_ptr<Kolmd> kolmd_;
  std::string store_;
  std::string volume_;
  std::string toolOut_;
  int port_ = 0;
};

ScratchDir* StubS3Test::dir_ = nullptr;
Child* StubS3Test::relay_ = nullptr;
bool StubS3Test::started_ = false;
std::string StubS3Test::skip_;
std::string StubS3Test::endpoint_;
std::string StubS3Test::relayPort_;
std::string StubS3Test::accessKey_;
std::string StubS3Test::secretKey_;
std::string StubS3Test::large_;

TEST_F(StubS3Test, AnAccountAppearsAsRegionsBucketsAndObjects) {
  EXPECT_EQ(toolOut_.find(secretKey_), std::string::npos) << toolOut_;
  std::string out;
  // " /" matches the start of any request path. The count is taken after SetUp created the volume,
  // so requests made by that are left out.
  const size_t before = Requests(" /");
  ASSERT_EQ(Run(Client("diodls"), &out), 0) << out;
  std::vector<std::string> regions = Lines(out);
  regions.erase(std::remove(regions.begin(), regions.end(), ".kolm"), regions.end());
  std::sort(regions.begin(), regions.end());
  std::vector<std::string> want = {"us-east-1",      "us-west-1",      "us-west-2",
                                   "eu-west-1",      "eu-central-1",   "ap-southeast-1",
                                   "ap-southeast-2", "ap-northeast-1", "ap-northeast-2",
                                   "sa-east-1",      "ap-south-1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(regions, want) << out;
  EXPECT_EQ(Requests(" /"), before) << "the root needs no request";

  ASSERT_EQ(Run(Client("diodls") + " us-east-1", &out), 0) << out;
  const std::vector<std::string> buckets = Lines(out);
  // Checks only that the three buckets are there; other entries in the listing do not fail the
  // test.
  for (const char* bucket : {"many", "odd", "objs"}) {
    EXPECT_NE(std::find(buckets.begin(), buckets.end(), bucket), buckets.end()) << bucket << out;
  }
  ASSERT_EQ(Run(Client("diodls") + " us-east-1/many", &out), 0);
  EXPECT_EQ(Lines(out).size(), kManyKeys);

  ASSERT_EQ(Run(Client("diodls") + " us-east-1/odd", &out), 0) << out;
  EXPECT_EQ(Lines(out), std::vector<std::string>{"ok"}) << out;
  EXPECT_TRUE(kolmd_->WaitForLine("STUBBACKEND: skipping 'a/b': not a valid file name"));
  EXPECT_TRUE(kolmd_->WaitForLine("STUBBACKEND: skipping '..': not a valid file name"));

  ASSERT_EQ(Run(Client("diodls") + " -l us-east-1/objs/five", &out), 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(" 5000 "))) << out;
  ASSERT_EQ(Run(Client("diodcat") + " us-east-1/objs/five", &out), 0);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print the whole content.
  EXPECT_TRUE(out == Pattern(5000, 1));
  out = InObjs({"stat five", "getxattr -name=user.fscaching.state five"});
  // Blocks in 512-byte units: two data blocks of 4 KiB.
  EXPECT_TRUE(std::regex_search(out, std::regex("Size: 5000 +Blocks: 16 +IO Block: 4096"))) << out;
  EXPECT_NE(out.find("-> 'inflated'"), std::string::npos) << out;
  ASSERT_EQ(Run(Client("diodcat") + " us-east-1/objs/large", &out), 0);
  EXPECT_TRUE(out == large_) << out.size() << " bytes";
}

TEST_F(StubS3Test, TwoClientsOnOneStubMakeOneRead) {
  std::string out;
  ASSERT_EQ(Run(Client("diodls") + " us-east-1/objs", &out), 0) << out;
  // The count must rise by one whichever way the two readers meet. If they overlap, the second has
  // to share the running read; if not, it finds the file already inflated.
  const size_t before = Requests("GET /objs/shared");
  const std::string cmd = Client("diodcat") + " us-east-1/objs/shared";
  std::string a;
  std::string b;
  std::thread other([&] { Run(cmd, &b); });
  Run(cmd, &a);
  other.join();
  const std::string want = Pattern(16 << 20, 2);
  EXPECT_TRUE(a == want) << a.size() << " bytes";
  EXPECT_TRUE(b == want) << b.size() << " bytes";
  EXPECT_EQ(Requests("GET /objs/shared"), before + 1);
}

TEST_F(StubS3Test, AFailedReadServesNothingKeepsTheStubAndTheNextReadInflates) {
  std::string out;
  ASSERT_EQ(Run(Client("diodls") + " us-east-1/objs", &out), 0) << out;
  const std::string content = Pattern(100000, 3);
  const struct {
    const char* mode;
    const char* line;
  } cases[] = {
      {"down", "S3BACKEND: ERROR while reading object: "},
      {"500", "S3BACKEND: ERROR while reading object: InternalError: "},
      {"cut", "S3BACKEND: ERROR while reading object: "},
      {"length", "S3BACKEND: ERROR while reading object: "},
      {"etag", "STUBBACKEND: ERROR: object objs/f-etag: MD5 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = std::string("us-east-1/objs/f-") + c.mode;
    SetMode(c.mode);
    // Several cases expect the same text, so only the log written from here on may satisfy
    // WaitForLine.
    const size_t from = kolmd_->LogSize();
    // The exit status is left unchecked; what matters is that not one byte of a failed read
    // reaches the client.
    Run(Client("diodcat") + " " + path, &out);
    EXPECT_TRUE(out.empty()) << out.size() << " bytes served";
    EXPECT_TRUE(kolmd_->WaitForLine(c.line, from, 10)) << kolmd_->Log().substr(from);
    // Asked while the fault is still on. The file must stay 'stubbed', as that is what sends the
    // next read to the store again.
    out = InObjs({std::string("getxattr -name=user.fscaching.state f-") + c.mode});
    EXPECT_NE(out.find("-> 'stubbed'"), std::string::npos) << out;
    SetMode("pass");
    ASSERT_EQ(Run(Client("diodcat") + " " + path, &out), 0);
    EXPECT_TRUE(out == content) << out.size() << " bytes";
  }

  // A wrong secret is refused at the first listing that asks the server.
  std::string created;
  // Creating the volume succeeds even with a wrong secret; the refusal shows up only when
  // us-east-1 is listed. The relay is back in "pass" mode, so the refusal is the store's own.
  const std::string wrong = CreateVolume(accessKey_ + ",wrongsecret", &created);
  ASSERT_EQ(wrong.size(), 36u) << created;
  const size_t from = kolmd_->LogSize();
  EXPECT_NE(Run(Client("diodls", wrong) + " us-east-1", &out), 0) << out;
  EXPECT_TRUE(kolmd_->WaitForLine(
      "S3BACKEND: ERROR while listing buckets: SignatureDoesNotMatch: ", from, 10));
}

TEST_F(StubS3Test, AStalledReplyEndsAtTheRequestTimeOutWhileOtherReadsGoOn) {
  std::string out;
  // Inflates "other" while the relay still passes everything, so the reads in the loop below need
  // no object read.
  ASSERT_EQ(Run(Client("diodcat") + " us-east-1/objs/other", &out), 0);
  SetMode("slow");
  const auto start = std::chrono::steady_clock::now();
  std::string stalled;
  std::thread slow([&] { Run(Client("diodcat") + " us-east-1/objs/f-slow", &stalled); });
  // Reads of an inflated file are not held up meanwhile.
  int reads = 0;
  for (int i = 0; i < 3; i++) {
    if (Run(Client("diodcat") + " us-east-1/objs/other", &out) == 0 && out == Pattern(100000, 3)) {
      reads++;
    }
  }
  slow.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SetMode("pass");
  EXPECT_EQ(reads, 3);
  EXPECT_TRUE(stalled.empty());
  // Generous: the relay holds the body back for 30 s.
  EXPECT_LT(seconds, 20.0);
  EXPECT_TRUE(kolmd_->WaitForLine("S3BACKEND: ERROR while reading object: ", 0, 10));
}

}  // namespace
