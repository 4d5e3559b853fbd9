// Golden command scripts (tests/server/cmd/*.txt), each run through the
// manager's HandleCmd in daemon mode on a fresh store: every output line of
// every command must match the script.
//
// Script lines: "# ..." is a comment; "> line" runs a command (with {name}
// replaced by a value captured before; {root} is the server's UUID); every
// other line is the next expected output line of that command, in which
// \e is the escape character and these placeholders stand for what changes
// from run to run:
//   {UUID}       any UUID text
//   {UUID:name}  a UUID, captured as name (or equal to it when captured)
//   {TIME}       a date and time
//   {ANY}        any text
// A command's output has exactly the lines the script gives it. With
// KOLM_GOLDEN_DUMP set, each command's actual output is printed as script
// lines (values captured so far, other UUIDs and times as placeholders), a
// start for a new script: on standard output when it is "1", else added to
// the file it names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/cmd_fixture.h"

namespace {

std::filesystem::path ScriptDir() { return std::filesystem::path(__FILE__).parent_path() / "cmd"; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string RegexQuote(const std::string& text) {
  static const std::string special = "\\^$.|?*+()[]{}";
  std::string out;
  for (const char c : text) {
    if (special.find(c) != std::string::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

class CmdGoldenTest : public CmdStoreTest {
 protected:
  // Replaces {name} with the captured value.
  std::string Substitute(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size();) {
      const size_t close = line[i] == '{' ? line.find('}', i) : std::string::npos;
      if (close != std::string::npos && vars_.count(line.substr(i + 1, close - i - 1)) != 0) {
        out += vars_[line.substr(i + 1, close - i - 1)];
        i = close + 1;
      } else {
        out += line[i++];
      }
    }
    return out;
  }

  // Whether `actual` matches the expected line; captures what it names.
  bool Matches(const std::string& expected, const std::string& actual) {
    std::string pattern;
    std::vector<std::string> captures;
    for (size_t i = 0; i < expected.size();) {
      if (expected.compare(i, 2, "\\e") == 0) {
        pattern += "\x1b";
        i += 2;
        continue;
      }
      const size_t close = expected[i] == '{' ? expected.find('}', i) : std::string::npos;
      if (close == std::string::npos) {
        pattern += RegexQuote(std::string(1, expected[i++]));
        continue;
      }
      const std::string name = expected.substr(i + 1, close - i - 1);
      i = close + 1;
      if (name == "UUID") {
        pattern += "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
      } else if (name.rfind("UUID:", 0) == 0) {
        const std::string var = name.substr(5);
        if (vars_.count(var) != 0) {
          pattern += RegexQuote(vars_[var]);
        } else {
          pattern += "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";
          captures.push_back(var);
        }
      } else if (name == "TIME") {
        pattern += "[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}[0-9.]*Z?";
      } else if (name == "ANY") {
        pattern += ".*";
      } else if (vars_.count(name) != 0) {
        pattern += RegexQuote(vars_[name]);
      } else {
        pattern += RegexQuote("{" + name + "}");
      }
    }
    std::smatch m;
    if (!std::regex_match(actual, m, std::regex(pattern))) {
      return false;
    }
    for (size_t c = 0; c < captures.size(); c++) {
      vars_[captures[c]] = m[c + 1].str();
    }
    return true;
  }

  void RunScript(const std::string& name) {
    std::ifstream in(ScriptDir() / (name + ".txt"));
    ASSERT_TRUE(in.good()) << "no script " << name;
    vars_["root"] = KOLMUUIDToString(server()->GetUUID());
    vars_["dir"] = server()->param_.dir;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    size_t i = 0;
    while (i < lines.size()) {
      if (lines[i].empty() || lines[i][0] == '#') {
        i++;
        continue;
      }
      ASSERT_EQ(lines[i].rfind("> ", 0), 0u) << name << ":" << i + 1 << ": not a command";
      const std::string command = Substitute(lines[i].substr(2));
      const size_t at = i + 1;
      i++;
      std::vector<std::string> expected;
      while (i < lines.size() && lines[i].rfind("> ", 0) != 0) {
        if (lines[i].empty() || lines[i][0] != '#') {
          expected.push_back(lines[i]);
        }
        i++;
      }
      const std::vector<std::string> actual = SplitLines(Run(command).output);
      SCOPED_TRACE(name + ":" + std::to_string(at) + ": " + command);
      for (size_t k = 0; k < std::max(expected.size(), actual.size()); k++) {
        const std::string e = k < expected.size() ? expected[k] : "<nothing>";
        const std::string a = k < actual.size() ? actual[k] : "<nothing>";
        EXPECT_TRUE(k < expected.size() && k < actual.size() && Matches(e, a))
            << "line " << k + 1 << "\n  expected: " << e << "\n  actual:   " << a;
      }
      if (const char* dump = getenv("KOLM_GOLDEN_DUMP"); dump != nullptr) {
        // "1" prints; any other value names a file the lines are added to.
        FILE* to = strcmp(dump, "1") == 0 ? stdout : fopen(dump, "a");
        if (to == nullptr) {
          to = stdout;
        }
        fprintf(to, "> %s\n", lines[at - 1].substr(2).c_str());
        for (std::string a : actual) {
          for (const auto& [k, v] : vars_) {
            for (size_t p = a.find(v); !v.empty() && p != std::string::npos; p = a.find(v)) {
              a.replace(p, v.size(), "{" + k + "}");
            }
          }
          static const std::regex uuid(
              "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
          std::smatch m;
          while (std::regex_search(a, m, uuid)) {
            const std::string n = "u" + std::to_string(vars_.size());
            vars_[n] = m.str();
            a.replace(m.position(), m.length(), "{UUID:" + n + "}");
          }
          a = std::regex_replace(
              a, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"), "{TIME}");
          a = std::regex_replace(a, std::regex("\x1b"), "\\e");
          fprintf(to, "%s\n", a.c_str());
        }
        if (to != stdout) {
          fclose(to);
        }
      }
    }
  }

  std::map<std::string, std::string> vars_;
};

TEST_F(CmdGoldenTest, Volumes) { RunScript("volumes"); }

TEST_F(CmdGoldenTest, Errors) { RunScript("errors"); }

TEST_F(CmdGoldenTest, Files) { RunScript("files"); }

// Local files under the work directory: 200 KiB of a pattern, its last
// 72 KiB, and a link that leads out of the directory.
TEST_F(CmdGoldenTest, Data) {
  const std::filesystem::path local = std::filesystem::path(server()->param_.dir) / "local";
  std::filesystem::create_directories(local);
  std::string pattern(200 * 1024, '\0');
  for (size_t i = 0; i < pattern.size(); i++) {
    pattern[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  std::ofstream(local / "in200k", std::ios::binary) << pattern;
  std::ofstream(local / "tail", std::ios::binary) << pattern.substr(128 * 1024);
  std::filesystem::create_directory_symlink("/tmp", local / "escape");
  RunScript("data");
  std::error_code ec;
  std::stringstream out;
  out << std::ifstream(local / "out", std::ios::binary).rdbuf();
  EXPECT_EQ(out.str(), pattern);
  // The 1 TiB read left a hole, not a buffer's worth of writes.
  EXPECT_EQ(std::filesystem::file_size(local / "sparse", ec), uint64_t{1} << 40);
}

}  // namespace

TEST_F(CmdGoldenTest, Fsck) { RunScript("fsck"); }

TEST_F(CmdGoldenTest, StorePrintDump) { RunScript("storeprint_dump"); }

// The store printing words on a one-store layout.
TEST_F(CmdGoldenTest, StorePrintOneStore) { RunScript("storeprint_one"); }

// The same scripts on a store of root, metadata and data chunk stores.
class CmdGoldenThreeStoreTest : public CmdGoldenTest {
 protected:
  void SetUp() override {
    LLogTest::SetUp();
    KOLMParam param = SmallParam();
    param.oneGcs = false;
    CreateStore(param);
    if (HasFatalFailure()) {
      return;
    }
    Reboot();
    manager_->mode = KOLMProcessContext::kModeDaemon;
  }
};

TEST_F(CmdGoldenThreeStoreTest, StorePrint) { RunScript("storeprint_three"); }
