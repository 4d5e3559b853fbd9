// A volume tiered on a host directory, through kolmd and the stock 9P
// clients: the source's tree appears on first listing, files read back as
// the source holds them, what is not a regular file or directory is skipped
// with a line, and once inflated nothing reads the source again. Skips,
// saying so, without the tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"

namespace {

using namespace e2e;

// Each byte depends on the seed and its index alone, so files with different seeds hold different
// data and a repeated call gives the same bytes.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Splits at any white space, so a name containing a space would fall apart into two words; the
// source tree has no such name.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  return words;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

// Each test has its own source directory, store and kolmd, and volume_ is created over source_.
// files_ keeps the names and bytes written to the source, so the content can still be compared
// after the source is deleted.
class StubVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"diodls", "diodcat"}) {
      if (!HaveProgram(p)) {
        GTEST_SKIP() << p << " is not installed (scripts/install-deps.sh installs it)";
      }
    }
    source_ = dir_.path() + "/source";
    std::filesystem::create_directories(source_ + "/a/b");
    // The sizes cover no data at all, a length that is not a multiple of 4 KiB (5000), 8 MiB, and
    // a file two directories down.
    files_ = {{"empty", ""},
              {"mid", Pattern(5000, 1)},
              {"big", Pattern(8 << 20, 2)},
              {"a/b/deep", Pattern(100000, 3)}};
    for (const auto& [name, bytes] : files_) {
      WriteWholeFile(source_ + "/" + name, bytes);
    }
    ASSERT_EQ(mkfifo((source_ + "/fifo").c_str(), 0600), 0);
    // The link leads to a regular file, so an implementation that followed links would list
    // "passwd" as a file.
    std::filesystem::create_symlink("/etc/passwd", source_ + "/passwd");

    socket_ = dir_.path() + "/sock";
    kolmd_ = std::make_unique<Kolmd>(
        Kolmd::ScriptArgs(dir_.path() + "/store",
                          {"-s", socket_, "--port9pext", "0", "--port9pint", "0"}),
        dir_.path() + "/kolmd.log");
    port_ = kolmd_->ProxyPort();
    ASSERT_GT(port_, 0) << kolmd_->Log();
    store_ = StoreOf(dir_.path() + "/store");
    ASSERT_EQ(store_.size(), 36u);
    ASSERT_TRUE(kolmd_->WaitUntilServed(socket_, store_)) << kolmd_->Log();
    std::string out;
    ASSERT_EQ(Tool(socket_, {"createvolume -n=tiered -b=dir -c=" + source_}, &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("New volume .*([0-9a-f-]{36})"))) << out;
    volume_ = m[1];
  }
  // kolmd_ is null when SetUp skipped the test before starting it.
  void TearDown() override {
    if (kolmd_ != nullptr) {
      EXPECT_EQ(kolmd_->Stop(), 0) << kolmd_->Log();
    }
  }

  std::string Client(const std::string& tool) const {
    return tool + " -s 127.0.0.1:" + std::to_string(port_) + " -a " + store_ + ":" + volume_;
  }
  // At most the last 4000 characters: a log of 5000 is cut to start at 1000, a shorter one is
  // returned whole.
  std::string LogTail() const {
    const std::string log = kolmd_->Log();
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  std::string Cat(const std::string& path) {
    std::string out;
    EXPECT_EQ(Stock(Client("diodcat") + " " + path, &out, false), 0) << path;
    return out;
  }

  // Declared first and so destroyed last, after kolmd_, whose store and log lie in this directory.
  ScratchDir dir_;
  std::string source_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::string socket_;
  std::unique_ptr<Kolmd> kolmd_;
  std::string store_;
  std::string volume_;
  int port_ = 0;
};

TEST_F(StubVolumeTest, TheSourceTreeAppearsOnFirstUseAndStaysWithoutIt) {
  std::string out;
  ASSERT_EQ(Stock(Client("diodls"), &out, false), 0) << out << LogTail();
  std::vector<std::string> names = Words(out);
  // binary_search below needs sorted names, and diodls gives no promise about their order.
  std::sort(names.begin(), names.end());
  for (const char* want : {"a", "big", "empty", "mid"}) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), want)) << want << "\n" << out;
  }
  for (const char* skipped : {"fifo", "passwd"}) {
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), skipped)) << out;
    // The line is matched literally, including the double slash that stands before entries of the
    // source's top directory.
    EXPECT_TRUE(kolmd_->WaitForLine("STUBBACKEND: skipping '" + source_ + "//" + skipped + "'"))
        << skipped;
  }
  ASSERT_EQ(Stock(Client("diodls") + " a/b", &out, false), 0) << out;
  EXPECT_NE(out.find("deep"), std::string::npos) << out;

  // Reading every file to its end inflates them all, which the second half of the test depends on.
  for (const auto& [name, bytes] : files_) {
    EXPECT_TRUE(Cat(name) == bytes) << name;
  }
  ASSERT_EQ(Stock(Client("diodls") + " -l", &out, false), 0) << out;
  // [^\n]* keeps the size and the name on one line, so a 5000 belonging to another file cannot
  // match.
  EXPECT_TRUE(std::regex_search(out, std::regex(" 5000 [^\n]* mid\n"))) << out;

  // Inflated: listings and reads no longer reach the source, which may go.
  const size_t before = Count(kolmd_->Log(), "STUBBACKEND: vol ");
  ASSERT_EQ(Stock(Client("diodls"), &out, false), 0) << out;
  ASSERT_EQ(Stock(Client("diodls") + " a/b", &out, false), 0) << out;
  // From here on the bytes can come only from the volume, as the source no longer exists.
  std::filesystem::remove_all(source_);
  for (const auto& [name, bytes] : files_) {
    EXPECT_TRUE(Cat(name) == bytes) << name;
  }
  EXPECT_EQ(Count(kolmd_->Log(), "STUBBACKEND: vol "), before);
}

}  // namespace
