// The stock 9P2000.L clients (diodls, diodcat, diodload) against kolmd
// started by the start script on a fresh directory: files kolmtool wrote are
// listed and read through the proxy's TCP port with the commands the script
// printed, diodload's reads and writes land, and a capture of diodls's
// connection shows its TAUTH answered RLERROR 2. Skips, saying so, without
// the tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"

namespace {

using namespace e2e;

// The head of "zero" that diodload writes to "null": msize less the 24
// bytes it keeps for the I/O header.
constexpr size_t kDiodloadBytes = 65536 - 24;

class DiodToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"diodls", "diodcat", "diodload"}) {
      if (!HaveProgram(p)) {
        GTEST_SKIP() << p << " is not installed (scripts/install-deps.sh installs it)";
      }
    }
    socket_ = dir_.path() + "/sock";
    kolmd_ = std::make_unique<Kolmd>(
        Kolmd::ScriptArgs(dir_.path(), {"-s", socket_, "--port9pext", "0", "--port9pint", "0"}),
        dir_.path() + "/kolmd.log");
    port_ = kolmd_->ProxyPort();
    ASSERT_GT(port_, 0) << kolmd_->Log();
    store_ = StoreOf(dir_.path());
    ASSERT_EQ(store_.size(), 36u);
    ASSERT_TRUE(kolmd_->WaitUntilServed(socket_, store_)) << kolmd_->Log();

    payload_ = PayloadL();
    lpath_ = dir_.path() + "/L";
    WriteWholeFile(lpath_, payload_);
    headPath_ = dir_.path() + "/L-head";
    WriteWholeFile(headPath_, payload_.substr(0, kDiodloadBytes));
    std::string out;
    ASSERT_EQ(Tool(socket_,
                   {"touch f1", "write -inputFile=" + lpath_ + " f1", "touch zero",
                    "write -inputFile=" + lpath_ + " zero", "touch null"},
                   &out),
              0)
        << out;
  }
  void TearDown() override {
    if (kolmd_ != nullptr) {
      EXPECT_EQ(kolmd_->Stop(), 0) << kolmd_->Log();
    }
  }

  std::string Server() const { return "-s 127.0.0.1:" + std::to_string(port_); }
  std::string Aname() const { return "-a " + store_ + ":default"; }

  ScratchDir dir_;
  std::string socket_;
  std::unique_ptr<Kolmd> kolmd_;
  std::string store_;
  int port_ = 0;
  std::string payload_;
  std::string lpath_;
  std::string headPath_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  return lines;
}

// The name (last word) of each line of a long listing, with its size (the
// fifth word).
std::vector<std::pair<std::string, std::string>> LongEntries(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& l : Lines(text)) {
    std::istringstream words(l);
    std::vector<std::string> w;
    for (std::string x; words >> x;) {
      w.push_back(x);
    }
    if (w.size() >= 6) {
      entries.emplace_back(w.back(), w[4]);
    }
  }
  return entries;
}

// The command the start script printed after `label`, its PORT (port 0: the
// proxy takes a free one) replaced by the port the proxy logged.
std::string Printed(const std::string& log, const std::string& label, int port) {
  const size_t at = log.find("\n" + label);
  if (at == std::string::npos) {
    return "";
  }
  std::string cmd = log.substr(at + 1 + label.size());
  cmd = cmd.substr(cmd.find_first_not_of(' '));
  cmd = cmd.substr(0, cmd.find('\n'));
  const size_t p = cmd.find("127.0.0.1:PORT ");
  return p == std::string::npos ? cmd
                                : cmd.replace(p, 15, "127.0.0.1:" + std::to_string(port) + " ");
}

TEST_F(DiodToolsTest, ListingAndCatShowWhatTheToolWrote) {
  const std::string log = kolmd_->Log();
  EXPECT_TRUE(std::regex_search(log, std::regex("PROXY: external 9P server up on tcp port " +
                                                std::to_string(port_) + " w/ fd=[0-9]+\n")))
      << log;
  // The commands the start script printed.
  const std::string list = Printed(log, "list:", port_);
  EXPECT_EQ(list, "diodls " + Server() + " " + Aname()) << log;
  std::string out;
  ASSERT_EQ(Stock(list, &out, false), 0) << out;
  const std::vector<std::string> names = Lines(out);
  for (const char* want : {"f1", "zero", "null"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want << "\n" << out;
  }

  ASSERT_EQ(Stock("diodls -l " + Server() + " " + Aname(), &out, false), 0) << out;
  const auto entries = LongEntries(out);
  auto sizeOf = [&](const std::string& name) -> std::string {
    for (const auto& [n, size] : entries) {
      if (n == name) {
        return size;
      }
    }
    return "absent";
  };
  EXPECT_NE(sizeOf("."), "absent") << out;
  EXPECT_NE(sizeOf(".."), "absent") << out;
  EXPECT_EQ(sizeOf("f1"), "65536") << out;
  EXPECT_EQ(sizeOf("null"), "0") << out;

  const std::string read = Printed(log, "read:", port_);
  EXPECT_EQ(read, "diodcat " + Server() + " " + Aname() + " f1") << log;
  ASSERT_EQ(Stock(read, &out, false), 0);
  EXPECT_TRUE(out == payload_) << "diodcat printed " << out.size() << " bytes";
}

TEST_F(DiodToolsTest, DiodloadReadsZeroAndWritesItsHeadToNull) {
  // diodload attaches "ctl": a name without a store takes the default store.
  const std::regex line(R"(diodload: (\d+) ops/s, [0-9.]+ rMB/s, [0-9.]+ wMB/s\n)");
  for (const char* mode : {"-r 5", "-g -r 5"}) {
    SCOPED_TRACE(mode);
    std::string out;
    EXPECT_EQ(Stock("diodload " + Server() + " " + mode, &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    EXPECT_GT(std::stol(m[1]), 0) << out;

    ASSERT_EQ(Stock("diodcat " + Server() + " " + Aname() + " null", &out, false), 0);
    EXPECT_TRUE(out == payload_.substr(0, kDiodloadBytes))
        << "null holds " << out.size() << " bytes";
    ASSERT_EQ(Tool(socket_, {"read -expectedFile=" + headPath_ + " null"}, &out), 0) << out;
  }
}

TEST_F(DiodToolsTest, TauthOfDiodlsIsAnsweredRlerror2) {
  if (!HaveProgram("tshark") || !HaveProgram("dumpcap")) {
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
  }
  LoCapture cap(dir_.path(), "tcp port " + std::to_string(port_), 256, port_);
  if (!cap.Started()) {
    GTEST_SKIP() << "no capture on lo here: " << cap.Output();
  }
  std::string out;
  ASSERT_EQ(Stock("diodls " + Server() + " " + Aname(), &out, false), 0) << out;
  // Each 9P frame: its type, tag and the TCP segment's bytes, once the
  // attach's reply is in.
  out = cap.ReadUntil("-d tcp.port==" + std::to_string(port_) +
                          ",9p -Y 9p -T fields -E separator='|' -e 9p.msgtype -e 9p.tag "
                          "-e tcp.payload",
                      [](const std::string& o) { return o.find("\n105|") != std::string::npos; });
  EXPECT_EQ(cap.Stop(), 0) << cap.Output();
  const std::vector<std::string> rows = Lines(out);
  auto typeAt = [&](size_t i) { return rows[i].substr(0, rows[i].find('|')); };
  size_t auth = rows.size();
  for (size_t i = 0; i < rows.size(); i++) {
    if (typeAt(i) == "102") {
      auth = i;
      break;
    }
  }
  ASSERT_LT(auth + 1, rows.size()) << out << cap.Output();
  const std::string tag = rows[auth].substr(4, rows[auth].find('|', 4) - 4);
  // The next frame of that tag: RLERROR with errno 2 (size 11, type 7, the
  // tag, ecode 2 little-endian).
  size_t reply = auth + 1;
  while (reply < rows.size() && rows[reply].find("|" + tag + "|") == std::string::npos) {
    reply++;
  }
  ASSERT_LT(reply, rows.size()) << out;
  EXPECT_EQ(typeAt(reply), "7") << out;
  const std::string payload = rows[reply].substr(rows[reply].rfind('|') + 1);
  ASSERT_GE(payload.size(), 22u) << out;
  EXPECT_EQ(payload.substr(0, 10), "0b00000007") << out;
  EXPECT_EQ(payload.substr(14, 8), "02000000") << out;
  // diodls attaches after it.
  bool attached = false;
  for (size_t i = reply; i < rows.size(); i++) {
    attached = attached || typeAt(i) == "105";
  }
  EXPECT_TRUE(attached) << out;
}

}  // namespace
