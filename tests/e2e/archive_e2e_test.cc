// Clone-difference archives through the built kolmd, started by the start
// script (own sockets and free ports), checked with stock 9P2000.L clients.
// Between two stores: a tree of every kind of entry made between snapshots
// s1 (the fresh volume) and s2 of store A's volume is exported, copied out
// with diodcat, written into a second volume of store B with kolmtool and
// imported into B's default volume, which then lists (diodls -l) and reads
// (diodcat, readlink and attributes over 9P) as A's ".kolm/snapshot/s2"; an
// increment s2 -> s3 and a chain of ten small ones follow, each checked; the
// offline store check is clean on both stores. In one store: a clone of s1
// with the archive imported reads as s2 on s2's physical blocks, a write to
// it changes neither s2 nor the archive, and the archive, s2 and the clone
// deleted in two orders leave the store check clean after each step. Skips,
// saying so, without diod's tools.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"

namespace {

using namespace e2e;

// The text commands' output without its colour escapes.
std::string Plain(const std::string& text) {
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, escape, "");
}
std::string Tail(const std::string& text, size_t keep = 6000) {
  return text.size() > keep ? "..." + text.substr(text.size() - keep) : text;
}
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  return lines;
}

// Bytes that differ from seed to seed and within a block.
std::string Bytes(size_t len, uint64_t seed) {
  std::string s(len, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 7;
  for (size_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>('!' + x % 90);
  }
  return s;
}

// One kolmd on a scratch directory of its own, formatted by the start
// script on its first start.
class Store {
 public:
  explicit Store(const std::string& tag) : tag_(tag) { socket_ = dir_.path() + "/sock"; }
  ~Store() { kolmd_.reset(); }

  void Start() {
    ASSERT_EQ(kolmd_, nullptr);
    kolmd_ = std::make_unique<Kolmd>(
        Kolmd::ScriptArgs(dir_.path(), {"-s", socket_, "--port9pext", "0", "--port9pint", "0"}),
        dir_.path() + "/kolmd-" + std::to_string(++starts_) + ".log");
    port_ = kolmd_->ProxyPort();
    ASSERT_GT(port_, 0) << Tail(kolmd_->Log());
    store_ = StoreOf(dir_.path());
    ASSERT_EQ(store_.size(), 36u);
    ASSERT_TRUE(kolmd_->WaitUntilServed(socket_, store_)) << Tail(kolmd_->Log());
  }
  void Stop() {
    ASSERT_NE(kolmd_, nullptr);
    EXPECT_EQ(kolmd_->Stop(), 0) << Tail(kolmd_->Log());
    kolmd_.reset();
  }
  // The offline store check of the stopped store; then started again.
  void CheckAndRestart(const std::string& when) {
    ASSERT_NO_FATAL_FAILURE(Stop());
    std::string out;
    const int rc = RunProgram(
        ToolPath(), {"-d", dir_.path(), "--log", dir_.path() + "/fsck.log", "-c", "fsck"}, &out);
    std::string last;
    for (const std::string& l : Lines(out)) {
      last = l.empty() ? last : l;
    }
    EXPECT_EQ(last, "FSCK completed with status: Success") << tag_ << ", " << when << ":\n"
                                                           << Tail(out);
    EXPECT_EQ(rc, 0) << tag_ << ", " << when;
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  int Cmd(const std::vector<std::string>& commands, std::string* out) {
    std::string raw;
    const int rc = Tool(socket_, commands, &raw);
    *out = Plain(raw);
    return rc;
  }
  void Run(const std::vector<std::string>& commands, std::string* out = nullptr) {
    std::string text;
    ASSERT_EQ(Cmd(commands, &text), 0) << tag_ << ":\n"
                                       << Tail(text) << "\nits log:\n"
                                       << Tail(kolmd_->Log(), 3000);
    if (out != nullptr) {
      *out = text;
    }
  }
  // The UUID the output names after `label`.
  static std::string UuidAfter(const std::string& out, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(label + " *([0-9a-f-]{36})"))) {
      return "";
    }
    return m[1];
  }
  void CreateVolume(const std::string& name, std::string* uuid) {
    std::string out;
    ASSERT_NO_FATAL_FAILURE(Run({"createvolume -n=" + name}, &out));
    *uuid = UuidAfter(out, "New volume");
    ASSERT_EQ(uuid->size(), 36u) << out;
  }
  // A snapshot of the live volume `name`; its id.
  void Snapshot(const std::string& name, const std::string& snap, uint64_t* id) {
    std::string out;
    ASSERT_NO_FATAL_FAILURE(Run({"setvolume -n=" + name, "snapshotvolume -n=" + snap}, &out));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("New snapshot is: +[0-9a-f-]{36}~([0-9]+)")))
        << out;
    *id = std::stoull(m[1]);
  }
  // Waits for the summary line of the deletion of volume~snap past `from`.
  void WaitForDeletion(const std::string& volume, uint64_t snap, size_t from) {
    ASSERT_TRUE(kolmd_->WaitForLine(volume + "~" + std::to_string(snap) + ": took ", from, 300))
        << Tail(kolmd_->Log());
  }

  std::string Server() const { return "-s 127.0.0.1:" + std::to_string(port_); }
  std::string Aname(const std::string& volume) const { return store_ + ":" + volume; }
  // A file of the store's directory, where kolmtool's -inputFile may read.
  std::string Local(const std::string& name) const { return dir_.path() + "/" + name; }
  size_t LogSize() const { return kolmd_->LogSize(); }
  int port() const { return port_; }

 private:
  std::string tag_;
  ScratchDir dir_;
  std::string socket_;
  std::string store_;
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<Kolmd> kolmd_;
};

// What a client sees of a tree: per path (from the tree's top) the long
// listing's line less its name, the link target or file bytes, and the
// attributes user.a and user.b.
struct Seen {
  std::map<std::string, std::string> lines;
  std::map<std::string, std::string> links;
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> xattrs;
};

std::string Diff(const Seen& a, const Seen& b) {
  std::ostringstream os;
  auto side = [&](const char* what, const std::map<std::string, std::string>& x,
                  const std::map<std::string, std::string>& y) {
    for (const auto& [k, v] : x) {
      auto it = y.find(k);
      if (it == y.end()) {
        os << what << " " << k << ": only in the first\n";
      } else if (it->second != v) {
        os << what << " " << k << ": '" << v.substr(0, 80) << "' (" << v.size() << ") vs '"
           << it->second.substr(0, 80) << "' (" << it->second.size() << ")\n";
      }
    }
    for (const auto& [k, v] : y) {
      if (x.count(k) == 0) {
        os << what << " " << k << ": only in the second\n";
      }
    }
  };
  side("entry", a.lines, b.lines);
  side("link", a.links, b.links);
  side("data", a.data, b.data);
  side("xattr", a.xattrs, b.xattrs);
  std::string text = os.str();
  return text.size() > 4000 ? text.substr(0, 4000) + "...\n" : text;
}

// 9P requests the stock tools do not make (readlink, attribute reads) on
// one blocking connection, one request at a time.
class Probe {
 public:
  Probe(int port, const std::string& aname) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{kWaitSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = "connect";
      return;
    }
    std::string r;
    ok_ = Call(kTversion, U32(65536) + Str("9P2000.L"), &r) &&
          Call(kTattach, U32(1) + U32(0xFFFFFFFF) + Str("root") + Str(aname) + U32(0), &r);
  }
  ~Probe() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The target of the link at `path`, or "!" and the error.
  std::string Readlink(const std::vector<std::string>& path) {
    if (!Walk(2, path)) {
      return "!walk " + error_;
    }
    std::string r;
    std::string out = "!" + error_;
    if (Call(kTreadlink, U32(2), &r)) {
      out = r.size() >= 2 ? r.substr(2, Get(r, 0, 2)) : "!short";
    } else {
      out = "!" + error_;
    }
    Clunk(2);
    return out;
  }
  // The value of attribute `name` of `path`, or "!" and the error.
  std::string Xattr(const std::vector<std::string>& path, const std::string& name) {
    if (!Walk(3, path)) {
      return "!walk " + error_;
    }
    std::string r;
    std::string out;
    if (!Call(kTxattrwalk, U32(3) + U32(4) + Str(name), &r)) {
      out = "!" + error_;
    } else {
      const uint64_t size = r.size() >= 8 ? Get(r, 0, 8) : 0;
      if (size > 0 &&
          Call(kTread, U32(4) + U32(0) + U32(0) + U32(static_cast<uint32_t>(size)), &r)) {
        out = r.size() >= 4 ? r.substr(4, Get(r, 0, 4)) : "!short";
      } else if (size > 0) {
        out = "!read " + error_;
      }
      Clunk(4);
    }
    Clunk(3);
    return out;
  }

 private:
  enum : uint8_t {
    kRlerror = 7,
    kTreadlink = 22,
    kTxattrwalk = 30,
    kTversion = 100,
    kTattach = 104,
    kTwalk = 110,
    kTread = 116,
    kTclunk = 120,
  };
  static std::string U16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
  static std::string U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v)) + U16(static_cast<uint16_t>(v >> 16));
  }
  static std::string Str(const std::string& s) { return U16(static_cast<uint16_t>(s.size())) + s; }
  static uint64_t Get(const std::string& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) {
      v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    }
    return v;
  }
  bool Walk(uint32_t newfid, const std::vector<std::string>& names) {
    std::string b = U32(1) + U32(newfid) + U16(static_cast<uint16_t>(names.size()));
    for (const std::string& n : names) {
      b += Str(n);
    }
    std::string r;
    if (!Call(kTwalk, b, &r)) {
      return false;
    }
    if (r.size() < 2 || Get(r, 0, 2) != names.size()) {
      Clunk(newfid);
      error_ = "partial walk";
      return false;
    }
    return true;
  }
  void Clunk(uint32_t fid) {
    std::string r;
    Call(kTclunk, U32(fid), &r);
  }
  bool Recv(char* p, size_t len) {
    for (size_t done = 0; done < len;) {
      const ssize_t n = recv(fd_, p + done, len - done, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        error_ = "recv";
        return false;
      }
      done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return true;
  }
  bool Call(uint8_t type, const std::string& body, std::string* reply) {
    const std::string f = U32(static_cast<uint32_t>(7 + body.size())) +
                          std::string(1, static_cast<char>(type)) + U16(1) + body;
    if (send(fd_, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
      error_ = "send";
      return false;
    }
    char head[7];
    if (!Recv(head, sizeof head)) {
      return false;
    }
    const uint64_t size = Get(std::string(head, sizeof head), 0, 4);
    if (size < 7 || size > (1u << 20)) {
      error_ = "bad reply size";
      return false;
    }
    reply->assign(size - 7, '\0');
    if (!Recv(reply->data(), reply->size())) {
      return false;
    }
    if (static_cast<uint8_t>(head[4]) == kRlerror) {
      error_ = "RLERROR " + std::to_string(reply->size() >= 4 ? Get(*reply, 0, 4) : 0);
      return false;
    }
    if (static_cast<uint8_t>(head[4]) != type + 1) {
      error_ = "reply type " + std::to_string(static_cast<uint8_t>(head[4]));
      return false;
    }
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string error_;
};

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::istringstream in(path);
  for (std::string p; std::getline(in, p, '/');) {
    if (!p.empty()) {
      parts.push_back(p);
    }
  }
  return parts;
}

// The tree under `top` ("" the root) of volume `volume` of `store`.
void Look(Store& store, const std::string& volume, const std::string& top, Seen* seen) {
  const std::string base = store.Server() + " -a " + store.Aname(volume);
  Probe probe(store.port(), store.Aname(volume));
  ASSERT_TRUE(probe.ok()) << probe.error();
  std::vector<std::string> dirs = {""};
  std::vector<std::string> files;
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    const std::string at = top.empty() ? dir : (dir.empty() ? top : top + "/" + dir);
    std::string out;
    ASSERT_EQ(Stock("diodls -l " + base + (at.empty() ? "" : " " + ShellQuote(at)), &out, false), 0)
        << at << ": " << out;
    for (const std::string& l : Lines(out)) {
      // mode nlink uid gid size month day time name
      std::istringstream words(l);
      std::vector<std::string> w;
      for (std::string x; words >> x;) {
        w.push_back(x);
      }
      ASSERT_GE(w.size(), 9u) << l;
      const std::string name = w.back();
      if (name == "." || name == "..") {
        continue;
      }
      const std::string path = dir.empty() ? name : dir + "/" + name;
      const std::string full = at.empty() ? name : at + "/" + name;
      std::string line;
      for (size_t i = 0; i + 1 < w.size(); i++) {
        line += w[i] + " ";
      }
      seen->lines[path] = line;
      if (w[0][0] == 'd') {
        dirs.push_back(path);
        continue;
      }
      const std::string link = probe.Readlink(Split(full));
      if (link.rfind("!RLERROR", 0) != 0) {
        seen->links[path] = link;
        continue;
      }
      files.push_back(path);
      for (const char* x : {"user.a", "user.b"}) {
        seen->xattrs[path + " " + x] = probe.Xattr(Split(full), x);
      }
    }
  }
  // Every file's bytes in one diodcat, cut by the listed sizes.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    return;
  }
  std::string cmd = "diodcat " + base;
  for (const std::string& f : files) {
    cmd += " " + ShellQuote(top.empty() ? f : top + "/" + f);
  }
  std::string all;
  ASSERT_EQ(Stock(cmd, &all, false), 0) << Tail(all);
  size_t at = 0;
  for (const std::string& f : files) {
    std::istringstream words(seen->lines[f]);
    std::string w;
    for (int i = 0; i < 5; i++) {
      words >> w;
    }
    const size_t size = std::stoull(w);
    ASSERT_LE(at + size, all.size()) << f;
    seen->data[f] = all.substr(at, size);
    at += size;
  }
  EXPECT_EQ(at, all.size());
}

class ArchiveE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"diodls", "diodcat"}) {
      if (!HaveProgram(p)) {
        GTEST_SKIP() << p << " is not installed (scripts/install-deps.sh installs it)";
      }
    }
  }

  // The payload files the writes read, in `store`'s directory.
  static void Payloads(Store& s) {
    for (int i = 0; i < 4; i++) {
      WriteWholeFile(s.Local("blk" + std::to_string(i)), Bytes(4096, 100 + i));
      WriteWholeFile(s.Local("big" + std::to_string(i)), Bytes(65536 + 123 * i, 200 + i));
    }
  }

  // The tree: directories d0..d<n-1>, each with 24 files of six kinds
  // (embedded, one extent, three extents with holes, a hole then a tail,
  // empty, one extent with two attributes), a hard link, two symbolic links
  // and a subdirectory with three files.
  static void MakeTree(Store& s, const std::string& volume, int dirs) {
    for (int d = 0; d < dirs; d++) {
      const std::string dn = "d" + std::to_string(d);
      std::vector<std::string> c = {"setvolume -n=" + volume, "mkdir " + dn, "cd " + dn};
      for (int i = 0; i < 24; i++) {
        const std::string f = "f" + std::to_string(i);
        const std::string k = std::to_string((d + i) % 4);
        c.push_back("touch " + f);
        switch (i % 6) {
          case 0:
            c.push_back("write -inputStr=small-" + dn + "-" + f + " " + f);
            break;
          case 1:
            c.push_back("write -inputFile=" + s.Local("big" + k) + " -q " + f);
            break;
          case 2:
            for (int b : {0, 3, 7}) {
              c.push_back("write -off=" + std::to_string(b * 4096) + " -inputFile=" +
                          s.Local("blk" + std::to_string((b + i) % 4)) + " -q " + f);
            }
            break;
          case 3:
            c.push_back("write -off=1048576 -inputStr=tail-" + dn + "-" + f + " " + f);
            break;
          case 4:
            break;
          default:
            c.push_back("write -inputFile=" + s.Local("big" + k) + " -q " + f);
            c.push_back("setxattr -name=user.a -val=va-" + dn + f + " " + f);
            c.push_back("setxattr -name=user.b -val=vb " + f);
            break;
        }
      }
      c.push_back("ln f1 hard");
      c.push_back("ln -s f0 sym");
      c.push_back("ln -s ../d0/f2 up");
      c.push_back("mkdir sub");
      c.push_back("cd sub");
      for (int i = 0; i < 3; i++) {
        c.push_back("touch g" + std::to_string(i));
        c.push_back("write -inputStr=sub-" + dn + "-" + std::to_string(i) + " g" +
                    std::to_string(i));
      }
      ASSERT_NO_FATAL_FAILURE(s.Run(c));
    }
  }

  // default~from -> default~to of A exported into `name` of A's volume
  // "arch" (`aArch`); copied out; written into B's volume "arch" and
  // imported from there into B's default volume.
  static void Carry(Store& a, const std::string& aArch, Store& b, const std::string& name,
                    uint64_t from, uint64_t to) {
    std::string out;
    ASSERT_NO_FATAL_FAILURE(
        a.Run({"setvolume -n=arch", "export " + name +
                                        " -parentVol=default -parentSnap=" + std::to_string(from) +
                                        " -childVol=default -childSnap=" + std::to_string(to)},
              &out));
    EXPECT_NE(out.find("~" + std::to_string(to) + " exported successfully."), std::string::npos)
        << out;
    ASSERT_EQ(Stock("diodcat " + a.Server() + " -a " + a.Aname(aArch) + " " + name + " > " +
                        ShellQuote(b.Local(name)),
                    &out),
              0)
        << out;
    ASSERT_NO_FATAL_FAILURE(b.Run(
        {"setvolume -n=arch", "touch " + name, "write -inputFile=" + b.Local(name) + " -q " + name,
         "import " + name + " -Vol=default -Snap=0"},
        &out));
    EXPECT_NE(out.find("Imported " + name + " into Snapshot "), std::string::npos) << out;
  }
  // B's default volume as A's snapshot `snap`.
  static void ExpectSame(Store& a, Store& b, const std::string& snap) {
    Seen want;
    Seen got;
    ASSERT_NO_FATAL_FAILURE(Look(a, "default", ".kolm/snapshot/" + snap, &want));
    ASSERT_NO_FATAL_FAILURE(Look(b, "default", "", &got));
    ASSERT_FALSE(want.lines.empty());
    EXPECT_EQ(Diff(want, got), "") << "B's volume against A's " << snap;
  }

  // Two stores, store A's tree of 8 directories carried whole to store B as
  // snapshot s2 (s1 is the empty volume); *s2 its id and *aArch, *bArch the
  // archive volumes.
  static void CarryFullTree(Store& a, Store& b, std::string* aArch, std::string* bArch,
                            uint64_t* s2) {
    ASSERT_NO_FATAL_FAILURE(a.Start());
    ASSERT_NO_FATAL_FAILURE(b.Start());
    Payloads(a);
    ASSERT_NO_FATAL_FAILURE(a.CreateVolume("arch", aArch));
    ASSERT_NO_FATAL_FAILURE(b.CreateVolume("arch", bArch));
    uint64_t s1 = 0;
    ASSERT_NO_FATAL_FAILURE(a.Snapshot("default", "s1", &s1));
    ASSERT_NO_FATAL_FAILURE(MakeTree(a, "default", 8));
    ASSERT_NO_FATAL_FAILURE(a.Snapshot("default", "s2", s2));
    ASSERT_NO_FATAL_FAILURE(Carry(a, *aArch, b, "full", s1, *s2));
    ASSERT_NO_FATAL_FAILURE(ExpectSame(a, b, "s2"));
  }
};

TEST_F(ArchiveE2ETest, ATreeAndAnIncrementTravelBetweenStores) {
  Store a("store A");
  Store b("store B");
  std::string aArch;
  std::string bArch;
  uint64_t s2 = 0;
  ASSERT_NO_FATAL_FAILURE(CarryFullTree(a, b, &aArch, &bArch, &s2));
  ASSERT_NO_FATAL_FAILURE(a.CheckAndRestart("after the export"));
  ASSERT_NO_FATAL_FAILURE(b.CheckAndRestart("after the import"));

  // s2 -> s3: overwrites, truncations, removals, renames, a new tree.
  std::vector<std::string> c = {"setvolume -n=default",
                                "cd d1",
                                "write -off=4096 -inputFile=" + a.Local("blk2") + " -q f1",
                                "write -off=100 -inputStr=changed f0",
                                "truncate f7 5000",
                                "truncate f9 0",
                                "truncate f8 2000000",
                                "rm f4 f10",
                                "mv f11 renamed",
                                "rm sym",
                                "cd ..",
                                "cd d2",
                                "rm hard",
                                "setxattr -name=user.a -val=changed f5",
                                "delxattr -name=user.b f5",
                                "cd sub",
                                "rm g0 g1 g2",
                                "cd ..",
                                "rmdir sub",
                                "cd ..",
                                "mkdir new",
                                "cd new",
                                "mkdir x",
                                "touch top",
                                "write -inputFile=" + a.Local("big3") + " -q top",
                                "cd x",
                                "mkdir y",
                                "touch in-x",
                                "write -inputStr=in-x in-x",
                                "cd y",
                                "touch in-y",
                                "write -off=8192 -inputFile=" + a.Local("blk1") + " -q in-y",
                                "ln -s ../../top tolink"};
  ASSERT_NO_FATAL_FAILURE(a.Run(c));
  uint64_t s3 = 0;
  ASSERT_NO_FATAL_FAILURE(a.Snapshot("default", "s3", &s3));
  ASSERT_NO_FATAL_FAILURE(Carry(a, aArch, b, "inc3", s2, s3));
  ASSERT_NO_FATAL_FAILURE(ExpectSame(a, b, "s3"));
  ASSERT_NO_FATAL_FAILURE(a.CheckAndRestart("after the increment"));
  ASSERT_NO_FATAL_FAILURE(b.CheckAndRestart("after the increment"));
  ASSERT_NO_FATAL_FAILURE(a.Stop());
  ASSERT_NO_FATAL_FAILURE(b.Stop());
}

// Small increments in a chain after the whole tree, increments [first,
// first + 5) of ten, each checked; two tests of five keep each well inside
// the test time limit in the sanitizer builds.
class ArchiveChainE2ETest : public ArchiveE2ETest, public ::testing::WithParamInterface<int> {};

TEST_P(ArchiveChainE2ETest, AChainOfSmallIncrementsTravelsBetweenStores) {
  const int first = GetParam();
  Store a("store A");
  Store b("store B");
  std::string aArch;
  std::string bArch;
  uint64_t s2 = 0;
  ASSERT_NO_FATAL_FAILURE(CarryFullTree(a, b, &aArch, &bArch, &s2));
  uint64_t prev = s2;
  for (int k = first; k < first + 5; k++) {
    SCOPED_TRACE("increment " + std::to_string(k));
    const std::string n = std::to_string(k);
    std::vector<std::string> step = {"setvolume -n=default", "cd d" + std::to_string(k % 8),
                                     "touch chain" + n, "write -inputStr=chain-" + n + " chain" + n,
                                     "write -off=" + std::to_string(4096 * k) + " -inputFile=" +
                                         a.Local("blk" + std::to_string(k % 4)) + " -q f13"};
    if (k > first) {
      step.push_back("cd ..");
      step.push_back("cd d" + std::to_string((k - 1) % 8));
      step.push_back("rm chain" + std::to_string(k - 1));
    }
    ASSERT_NO_FATAL_FAILURE(a.Run(step));
    uint64_t next = 0;
    ASSERT_NO_FATAL_FAILURE(a.Snapshot("default", "c" + n, &next));
    ASSERT_NO_FATAL_FAILURE(Carry(a, aArch, b, "chain" + n, prev, next));
    ASSERT_NO_FATAL_FAILURE(ExpectSame(a, b, "c" + n));
    prev = next;
  }
  ASSERT_NO_FATAL_FAILURE(a.CheckAndRestart("after the chain"));
  ASSERT_NO_FATAL_FAILURE(b.CheckAndRestart("after the chain"));
  ASSERT_NO_FATAL_FAILURE(a.Stop());
  ASSERT_NO_FATAL_FAILURE(b.Stop());
}

INSTANTIATE_TEST_SUITE_P(FirstIncrement, ArchiveChainE2ETest, ::testing::Values(0, 5));

// The physical blocks of each extent fileextinfo lists for `file` of the
// working directory.
std::vector<std::string> Extents(Store& s, const std::vector<std::string>& select,
                                 const std::string& file) {
  std::string out;
  std::vector<std::string> cmds = select;
  cmds.push_back("fileextinfo " + file);
  EXPECT_EQ(s.Cmd(cmds, &out), 0) << out;
  std::vector<std::string> rows;
  bool in = false;
  for (const std::string& l : Lines(out)) {
    if (l.rfind("Logical Physical", 0) == 0) {
      in = true;
      continue;
    }
    if (in && l.rfind("stat.blocks=", 0) == 0) {
      break;
    }
    std::istringstream words(l);
    std::string logical;
    std::string physical;
    std::string n;
    if (in && words >> logical >> physical >> n) {
      rows.push_back(logical + ":" + physical + "+" + n);
    }
  }
  return rows;
}

TEST_F(ArchiveE2ETest, AnImportIntoACloneInTheSameStoreSharesAndDeletesCleanly) {
  // The deletions' orders.
  enum What { kArchive, kSnapshot, kClone };
  const std::vector<std::vector<What>> orders = {{kArchive, kSnapshot, kClone},
                                                 {kClone, kSnapshot, kArchive}};
  Store a("store A");
  ASSERT_NO_FATAL_FAILURE(a.Start());
  Payloads(a);
  for (size_t o = 0; o < orders.size(); o++) {
    SCOPED_TRACE("order " + std::to_string(o));
    const std::string v = "v" + std::to_string(o);
    const std::string cn = "c" + std::to_string(o);
    std::string vol;
    ASSERT_NO_FATAL_FAILURE(a.CreateVolume(v, &vol));
    uint64_t s1 = 0;
    uint64_t s2 = 0;
    ASSERT_NO_FATAL_FAILURE(a.Snapshot(v, "s1", &s1));
    ASSERT_NO_FATAL_FAILURE(MakeTree(a, v, 3));
    ASSERT_NO_FATAL_FAILURE(a.Snapshot(v, "s2", &s2));
    std::string out;
    ASSERT_NO_FATAL_FAILURE(
        a.Run({"setvolume -n=" + v,
               "export arch -parentVol=" + v + " -parentSnap=" + std::to_string(s1) +
                   " -childVol=" + v + " -childSnap=" + std::to_string(s2),
               "clonevolume " + a.Aname(vol) + "~" + std::to_string(s1) + " -n=" + cn,
               "import arch -Vol=" + cn + " -Snap=0"},
              &out));
    EXPECT_NE(out.find("Imported arch into Snapshot "), std::string::npos) << out;
    const std::string clone = Store::UuidAfter(out, "New volume is:");
    ASSERT_EQ(clone.size(), 36u) << out;

    Seen want;
    Seen got;
    ASSERT_NO_FATAL_FAILURE(Look(a, vol, ".kolm/snapshot/s2", &want));
    ASSERT_NO_FATAL_FAILURE(Look(a, clone, "", &got));
    EXPECT_EQ(Diff(want, got), "");

    // The clone's extents lie on s2's blocks.
    const std::vector<std::string> atSnap = {"setvolume " + a.Aname(vol) + "~" + std::to_string(s2),
                                             "cd d1"};
    const std::vector<std::string> atClone = {"setvolume " + a.Aname(clone), "cd d1"};
    for (const char* f : {"f1", "f2", "f5"}) {
      SCOPED_TRACE(f);
      const std::vector<std::string> snapRows = Extents(a, atSnap, f);
      EXPECT_FALSE(snapRows.empty());
      EXPECT_EQ(Extents(a, atClone, f), snapRows);
    }

    // A write to the clone copies: s2 and the archive keep their bytes.
    std::string archiveBefore;
    ASSERT_EQ(
        Stock("diodcat " + a.Server() + " -a " + a.Aname(vol) + " arch", &archiveBefore, false), 0);
    ASSERT_NO_FATAL_FAILURE(a.Run({"setvolume " + a.Aname(clone), "cd d1",
                                   "write -inputFile=" + a.Local("big0") + " -q f1",
                                   "write -off=4096 -inputFile=" + a.Local("blk3") + " -q f2"}));
    Seen after;
    ASSERT_NO_FATAL_FAILURE(Look(a, vol, ".kolm/snapshot/s2", &after));
    EXPECT_EQ(Diff(want, after), "");
    std::string archiveAfter;
    ASSERT_EQ(
        Stock("diodcat " + a.Server() + " -a " + a.Aname(vol) + " arch", &archiveAfter, false), 0);
    EXPECT_TRUE(archiveAfter == archiveBefore) << "the archive changed";
    ASSERT_NO_FATAL_FAILURE(a.CheckAndRestart("after the write to the clone"));

    for (What w : orders[o]) {
      const size_t from = a.LogSize();
      switch (w) {
        case kArchive:
          ASSERT_NO_FATAL_FAILURE(a.Run({"setvolume -n=" + v, "rm arch"}));
          break;
        case kSnapshot:
          ASSERT_NO_FATAL_FAILURE(
              a.Run({"deletesnapshot " + a.Aname(vol) + "~" + std::to_string(s2)}));
          ASSERT_NO_FATAL_FAILURE(a.WaitForDeletion(vol, s2, from));
          break;
        case kClone:
          ASSERT_NO_FATAL_FAILURE(a.Run({"deletevolume -n=" + cn}));
          ASSERT_NO_FATAL_FAILURE(a.WaitForDeletion(clone, 0, from));
          break;
      }
      ASSERT_NO_FATAL_FAILURE(a.CheckAndRestart("after deletion step " + std::to_string(w)));
    }
  }
  ASSERT_NO_FATAL_FAILURE(a.Stop());
}

}  // namespace
