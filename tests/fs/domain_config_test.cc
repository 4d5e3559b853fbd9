// Domain configuration: the parse of "shard-ip-map" (what invalidates a
// file, which entries are dropped), the placeholder, shard choice and
// junction targets, expansion in the share of the object's own name, loading
// the file from a volume's root, and the file-service root volume.
#include "kolm/fs/domain_config.h"

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/create.h"
#include "kolm/fs/file_io.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Session = KOLMLogical::Session;
using Shares = std::map<std::string, std::map<std::string, std::string>>;

// Targets in these tests are built from this constant rather than from a literal, so they follow
// its value. Its length of 46 is pinned once, in the first test.
const std::string& PH() { return KOLMDomainConfig::KOLM_SHARD_EXPANSION_PLACEHOLDER; }

// Puts configuration files, directories and links on the test volume and reads links back. The
// file-service root volume is static state of KOLMDomainConfig, shared by the whole process, so a
// test that sets it changes how later link reads and directory creations behave until it is
// cleared.
class DomainConfigTest : public FSTest {
 protected:
  void TearDown() override {
    // The zero UUID stands for no root volume. Clearing it here keeps one test's setting out of
    // the next, even when the test ended early on a failed assertion.
    KOLMDomainConfig::SetFileServiceRootVol(ZARNUUID());
    FSTest::TearDown();
  }

  // Every share and shard the object holds for `names`.
  static Shares Contents(const KOLMDomainConfig& config, const std::set<std::string>& names) {
    Shares out;
    for (const std::string& share : names) {
      const KOLMDomainConfig::ShardMap* shards = nullptr;
      // A share the object does not hold is left out, while a share without shards appears with an
      // empty map. The two can therefore be told apart: {} after a refused file, {"sh", {}} after
      // a valid but empty share.
      if (config.GetStaleShardsForShare(share, &shards) == TSK_OK) {
        // The lookup hands out a pointer to a shard map; copying the map lets the result be
        // compared without regard to the object's lifetime.
        out[share] = *shards;
      }
    }
    return out;
  }

  // A regular file `name` in the root holding `content`.
  void WriteRootFile(const std::string& name, const std::string& content) {
    uint64_t id = 0;
    // A failed ASSERT returns from this helper only. The calling test goes on and then fails at
    // its own checks.
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, name, KOLM_OBJ_FILE, 0644, &id), TSK_OK);
    // Empty content leaves a file that exists with size 0, which is a different case from a file
    // that is missing.
    if (content.empty()) {
      return;
    }
    ASSERT_EQ(InSession([&](Session* s) {
                KOLMFileIOInfo io;
                io.offset = 0;
                io.length = content.size();
                // KOLMFileIOInfo describes reads and writes alike, so its buffer pointer is not
                // const and the cast is needed to write from a const string.
                io.buffer = const_cast<char*>(content.data());
                return KOLMWriteWithTxn(server(), s, id, &io, 0, false, nullptr);
              }),
              TSK_OK);
  }

  TSK_ReturnStatus Init(KOLMDomainConfig* config, const std::string& share) {
    return InSession([&](Session* s) { return config->Init(share, server(), s); });
  }

  uint64_t MakeDir(uint64_t parent, const std::string& name) {
    uint64_t id = 0;
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a
    // failure the id is normally still 0, and the test continues with it.
    EXPECT_EQ(MakeObject(parent, name, KOLM_OBJ_DIR, 0755, &id), TSK_OK);
    return id;
  }

  // A read of the link's data from `offset` for `length` bytes (0: its whole size), as the
  // bytes land in the caller's buffer.
  TSK_ReturnStatus ReadLink(uint64_t id, std::string* out, uint64_t offset = 0,
                            uint64_t length = 0) {
    KOLMFileSysTreeValStat st;
    // The size comes from the stat, which gives the length of the stored target. If the stat
    // fails, the function returns before touching `out`.
    TSK_ReturnStatus status = GetStat(id, &st);
    if (status != TSK_OK) {
      return status;
    }
    if (length == 0) {
      // With offset 1 and a stored size of 52 this asks for 51 bytes. The offset must not exceed
      // the size, because the subtraction is unsigned and would wrap.
      length = st.size - offset;
    }
    // The filler is neither zero nor text, so a byte the read leaves alone cannot pass for the
    // zero padding that callers compare against.
    std::string buffer(length, '\xee');
    uint64_t bytes = 0;
    status = InSession([&](Session* s) {
      KOLMFileIOInfo io;
      io.offset = offset;
      io.length = length;
      io.buffer = buffer.data();
      return KOLMReadWithTxn(server(), s, id, &io, &bytes);
    });
    // A successful read reports the full length asked for, even when the expanded link is shorter
    // and the rest is padding. A failed read reports 0.
    EXPECT_EQ(bytes, status == TSK_OK ? length : 0);
    *out = buffer;
    return status;
  }

  // The stored target, as a read off the file-service root volume sees it.
  std::string StoredTarget(uint64_t id) {
    // The current root volume is put aside so that the target comes back with its placeholder,
    // then restored. Callers can expand the same link afterwards without setting the volume again.
    const ZARNUUID root = KOLMDomainConfig::cachedFileServiceRootVol_;
    KOLMDomainConfig::SetFileServiceRootVol(ZARNUUID());
    std::string target;
    // A failed EXPECT does not leave the function, so the root volume is restored below in that
    // case too.
    EXPECT_EQ(InSession([&](Session* s) { return KOLMGetSymlinkTarget(server(), s, id, &target); }),
              TSK_OK);
    KOLMDomainConfig::SetFileServiceRootVol(root);
    return target;
  }

  // Creates the link directly, without the junction path of KOLMCreateDir, so a test can store
  // targets that are malformed or name another share's shard.
  uint64_t MakeLink(uint64_t parent, const std::string& name, const std::string& target) {
    uint64_t id = 0;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLM_SymlinkCreateWithTxn(server(), s, parent, name.c_str(), target.c_str(),
                                                 0, 0, false, &id, nullptr);
              }),
              TSK_OK);
    return id;
  }

  // Besides "sh" the file describes a second share, "plain", whose shard s3 must not be found for
  // objects that belong to "sh".
  static constexpr const char* kShConfig =
      R"({"shard-ip-map": {"sh": {"s1": "10.0.0.1", "s2": "10.0.0.2"},
                          "plain": {"s3": "10.0.0.3"}}})";
  static constexpr const char* kSubConfig = R"({"shard-ip-map": {"sub": {"s9": "fe80::9"}}})";
};

// The name between percent signs takes 17 characters and the other 29 are percent signs. At 46
// characters the placeholder is one longer than the longest textual IPv6 address, 45, so putting
// an address in its place never lengthens a target.
TEST_F(DomainConfigTest, ThePlaceholderIs46Characters) {
  EXPECT_EQ(PH().size(), 46u);
  EXPECT_EQ(PH().rfind("%FS_CONTAINER_IP%", 0), 0u);
  EXPECT_EQ(PH().find_first_not_of('%', 17), std::string::npos);
}

// Faults fall into two groups. A wrong structure, such as a share that is not an object or text
// after the root, refuses the whole file, while a bad shard name or a non-numeric address drops
// that entry and the parse still succeeds.
TEST_F(DomainConfigTest, ParseKeepsValidEntriesAndRefusesMalformedFiles) {
  // 100000 nested arrays, 200000 characters. A parser that recursed once per level could run out
  // of stack here, both when it skips an ignored member and when the array is itself the root.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* what;
    std::string text;
    TSK_ReturnStatus status;
    Shares shares;  // when TSK_OK
  };
  // A refused file leaves nothing behind: in "a share not an object" share "a" is valid and comes
  // first, yet the expected contents are empty. The NUL case passes its length of 22 explicitly,
  // since a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"one share",
       R"({"shard-ip-map": {"sh": {"s1": "10.0.0.1", "s2": "fe80::1"}}})",
       TSK_OK,
       {{"sh", {{"s1", "10.0.0.1"}, {"s2", "fe80::1"}}}}},
      {"blanks around", " \t\r\n{\"shard-ip-map\": {\"sh\": {}}} \n\t", TSK_OK, {{"sh", {}}}},
      {"other members ignored",
       R"({"v": [1, {"x": null}], "shard-ip-map": {"a": {"s": "1.2.3.4"}}})",
       TSK_OK,
       {{"a", {{"s", "1.2.3.4"}}}}},
      {"nesting elsewhere",
       "{\"x\": " + deep + ", \"shard-ip-map\": {\"a\": {}}}",
       TSK_OK,
       {{"a", {}}}},
      {"first shard of a name wins",
       R"({"shard-ip-map": {"a": {"s": "1.1.1.1", "s": "2.2.2.2"}}})",
       TSK_OK,
       {{"a", {{"s", "1.1.1.1"}}}}},
      {"bad names and addresses dropped",
       R"({"shard-ip-map": {"a": {"ok": "192.168.1.1", "x/y": "1.1.1.1", ".": "1.1.1.1",
           "": "1.1.1.1", "host": "files.example", "cidr": "1.2.3.4/8", "zone": "fe80::1%eth0",
           "port": "1.2.3.4:80", "blank": " 1.2.3.4", "nul": "1.2.3.4\u0000", "slash": "/",
           "long": "0000:0000:0000:0000:0000:0000:0000:0000:00000", "v4in6": "::ffff:1.2.3.4",
           "dots": "..."}}})",
       TSK_OK,
       {{"a", {{"ok", "192.168.1.1"}, {"v4in6", "::ffff:1.2.3.4"}}}}},
      {"a 45-character address",
       R"({"shard-ip-map": {"a": {"s": "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"}}})",
       TSK_OK,
       {{"a", {{"s", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"}}}}},
      {"empty", "", TSK_NOT_FOUND, {}},
      {"blanks only", " \n", TSK_NOT_FOUND, {}},
      {"array root", "[]", TSK_NOT_FOUND, {}},
      {"string root", R"("shard-ip-map")", TSK_NOT_FOUND, {}},
      {"no map", R"({"shards": {}})", TSK_NOT_FOUND, {}},
      {"map not an object", R"({"shard-ip-map": [{"a": {}}]})", TSK_NOT_FOUND, {}},
      {"a share not an object",
       R"({"shard-ip-map": {"a": {"s": "1.1.1.1"}, "b": "1.1.1.1"}})",
       TSK_NOT_FOUND,
       {}},
      {"an address not a string", R"({"shard-ip-map": {"a": {"s": 16843009}}})", TSK_NOT_FOUND, {}},
      {"something after the root", R"({"shard-ip-map": {}} {})", TSK_NOT_FOUND, {}},
      {"a NUL after the root", std::string("{\"shard-ip-map\": {}}\0x", 22), TSK_NOT_FOUND, {}},
      {"cut short", R"({"shard-ip-map": {"a": {"s": "1.1.1.1")", TSK_NOT_FOUND, {}},
      {"too deep to matter", deep, TSK_NOT_FOUND, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KOLMDomainConfig config;
    // The share passed in does not filter what is kept: the first case is parsed for "a" and still
    // yields "sh". It matters later, as the share ExpandSymlink looks in.
    EXPECT_EQ(config.ParseConfig("a", c.text.data(), c.text.size(), "test"), c.status);
    // All share names the checked maps can hold are asked for, so an entry that should have been
    // dropped shows up as a difference instead of going unnoticed.
    EXPECT_EQ(Contents(config, {"a", "b", "sh"}), c.shares);
  }
}

TEST_F(DomainConfigTest, DroppedEntriesAreLogged) {
  // The capture has to exist before the parse, since the lines it looks for are written during
  // ParseConfig.
  LogCapture logs;
  KOLMDomainConfig config;
  const std::string text = R"({"shard-ip-map": {"a": {"x/y": "1.1.1.1", "s": "files.example"}}})";
  // The status is TSK_OK although both entries of the share are dropped, so the log is where a
  // mistyped entry can be noticed.
  ASSERT_EQ(config.ParseConfig("a", text.data(), text.size(), "srv"), TSK_OK);
  EXPECT_TRUE(LogCapture::Contains("shard 'x/y' of share 'a' has an invalid name"));
  EXPECT_TRUE(LogCapture::Contains("address 'files.example', not a numeric IP address"));
}

TEST_F(DomainConfigTest, AllocateShardForDirPicksAShardOfTheShare) {
  const std::string text =
      R"({"shard-ip-map": {"sh": {"s2": "10.0.0.2", "s1": "10.0.0.1"}, "none": {}}})";
  KOLMDomainConfig config;
  // The last argument, a name in the other tests, may be null.
  ASSERT_EQ(config.ParseConfig("sh", text.data(), text.size(), nullptr), TSK_OK);
  // A fixed seed makes draws from std::rand repeatable, so the check that both shards turn up does
  // not vary from run to run.
  std::srand(7);
  std::set<std::string> seen;
  // With two shards and even, independent draws, 64 rounds would miss one of them with a chance of
  // 2 in 2^64.
  for (int i = 0; i < 64; i++) {
    std::string shard, target;
    ASSERT_EQ(config.AllocateShardForDir("sh", "d", &shard, &target), TSK_OK);
    EXPECT_TRUE(shard == "s1" || shard == "s2") << shard;
    // The target holds the placeholder and the shard's name but not its address, for example "/" +
    // PH() + "/s1/d". The address is looked up when the link is expanded, so a changed
    // configuration applies to existing links.
    EXPECT_EQ(target, "/" + PH() + "/" + shard + "/d");
    seen.insert(shard);
  }
  EXPECT_EQ(seen.size(), 2u);

  struct Case {
    const char* share;
    const char* dir;
    TSK_ReturnStatus status;
  };
  // A share that is absent or has no shards gives TSK_NOT_FOUND. A directory name that cannot be
  // one path component, being empty, holding a slash or "..", gives TSK_BAD_PARAM.
  const Case refused[] = {
      {"none", "d", TSK_NOT_FOUND}, {"missing", "d", TSK_NOT_FOUND}, {"sh", "", TSK_BAD_PARAM},
      {"sh", "a/b", TSK_BAD_PARAM}, {"sh", "..", TSK_BAD_PARAM},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.share) + " " + c.dir);
    // The outputs start with a known value to show that a refused call writes to neither of them.
    std::string shard = "unchanged", target = "unchanged";
    EXPECT_EQ(config.AllocateShardForDir(c.share, c.dir, &shard, &target), c.status);
    EXPECT_EQ(shard, "unchanged");
    EXPECT_EQ(target, "unchanged");
  }
}

TEST_F(DomainConfigTest, ExpandSymlinkUsesTheShareOfItsName) {
  // The shard "both" is in each share with a different address, so a lookup that ignored the share
  // would give a wrong address rather than an error.
  const std::string text = R"({"shard-ip-map": {
      "sh": {"s1": "10.0.0.1", "s2": "fe80::1", "both": "10.0.0.3"},
      "other": {"s3": "10.9.9.3", "both": "10.9.9.9"}}})";
  struct Case {
    const char* share;  // the object's name
    std::string target;
    TSK_ReturnStatus status;
    std::string expanded;
  };
  // A target expands only in the exact form slash, placeholder, slash, shard, slash, name. One
  // more or one fewer component, a trailing slash, or a placeholder one character too long or too
  // short is refused.
  const Case cases[] = {
      {"sh", "/" + PH() + "/s1/d", TSK_OK, "/10.0.0.1/s1/d"},
      {"sh", "/" + PH() + "/s2/d", TSK_OK, "/fe80::1/s2/d"},
      {"sh", "/" + PH() + "/both/d", TSK_OK, "/10.0.0.3/both/d"},
      {"other", "/" + PH() + "/both/d", TSK_OK, "/10.9.9.9/both/d"},
      {"sh", "/" + PH() + "/s3/d", TSK_NOT_FOUND, ""},  // another share's shard
      {"missing", "/" + PH() + "/s1/d", TSK_NOT_FOUND, ""},
      {"sh", "/" + PH() + "/s1/d/e", TSK_NOT_FOUND, ""},
      {"sh", "/" + PH() + "/s1", TSK_NOT_FOUND, ""},
      {"sh", "/" + PH() + "/s1/d/", TSK_NOT_FOUND, ""},
      {"sh", "//" + PH() + "/s1/d", TSK_NOT_FOUND, ""},
      {"sh", "x/" + PH() + "/s1/d", TSK_NOT_FOUND, ""},
      {"sh", "/%FS_CONTAINER_IP%/s1/d", TSK_NOT_FOUND, ""},
      {"sh", "/" + PH() + "%/s1/d", TSK_NOT_FOUND, ""},
      {"sh", "/" + PH().substr(1) + "/s1/d", TSK_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.share) + " " + c.target);
    KOLMDomainConfig config;
    // ExpandSymlink takes no share argument; it uses the one given here. For "missing" the parse
    // succeeds, as the file is valid, and only the expansion fails.
    ASSERT_EQ(config.ParseConfig(c.share, text.data(), text.size(), nullptr), TSK_OK);
    std::string expanded = "unchanged";
    EXPECT_EQ(config.ExpandSymlink(c.target, &expanded), c.status);
    EXPECT_EQ(expanded, c.status == TSK_OK ? c.expanded : "unchanged");
    EXPECT_LE(expanded.size(), c.target.size());
  }
}

// Init derives the file name from the share, "config_" + share + ".json", and looks for it in the
// root directory. Every failure here, from a missing file to a malformed one, comes back as
// TSK_NOT_FOUND.
TEST_F(DomainConfigTest, InitLoadsTheShareFileOfTheRoot) {
  const std::string valid = R"({"shard-ip-map": {"sh": {"s1": "10.0.0.1"}}})";
  WriteRootFile("config_sh.json", valid);
  WriteRootFile("config_empty.json", "");
  WriteRootFile("config_array.json", "[1, 2]");
  WriteRootFile("config_bad.json", R"({"shard-ip-map": {"sh": "10.0.0.1"}})");
  // Valid JSON padded with blanks past the limit.
  WriteRootFile("config_big.json", valid + std::string((2u << 20) - valid.size(), ' '));
  // Exactly kMaxFileSize bytes are still accepted, so the limit is inclusive. Padding with
  // newlines keeps the JSON valid, leaving size as the only thing under test.
  WriteRootFile("config_limit.json",
                valid + std::string(KOLMDomainConfig::kMaxFileSize - valid.size(), '\n'));
  uint64_t dir = 0;
  // A directory with a matching name must not be taken for a configuration file.
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "config_dir.json", KOLM_OBJ_DIR, 0755, &dir), TSK_OK);
  uint64_t sub = 0;
  ASSERT_EQ(MakeObject(dir, "x", KOLM_OBJ_DIR, 0755, &sub), TSK_OK);
  uint64_t deeper = 0;  // only the root's files count
  ASSERT_EQ(MakeObject(sub, "config_deep.json", KOLM_OBJ_FILE, 0644, &deeper), TSK_OK);

  struct Case {
    const char* share;
    TSK_ReturnStatus status;
    bool hasShard;
  };
  const Case cases[] = {
      {"sh", TSK_OK, true},
      {"limit", TSK_OK, true},
      {"missing", TSK_NOT_FOUND, false},
      {"empty", TSK_NOT_FOUND, false},
      {"array", TSK_NOT_FOUND, false},
      {"bad", TSK_NOT_FOUND, false},
      {"big", TSK_NOT_FOUND, false},
      {"dir", TSK_NOT_FOUND, false},
      {"deep", TSK_NOT_FOUND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    KOLMDomainConfig config;
    EXPECT_EQ(Init(&config, c.share), c.status);
    std::string address;
    // The lookup always names "sh", also for "limit", because that file holds the same JSON.
    // Loading a file does not require that it describe the share it is named after.
    EXPECT_EQ(config.GetStaleIPForShard("sh", "s1", &address), c.hasShard ? TSK_OK : TSK_NOT_FOUND);
    EXPECT_EQ(address, c.hasShard ? "10.0.0.1" : "");
  }
}

TEST_F(DomainConfigTest, AFileOverTheLimitIsRefusedUnread) {
  // Its stat says 2 MiB; no data is there to read.
  uint64_t id = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "config_huge.json", KOLM_OBJ_FILE, 0644, &id), TSK_OK);
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMFSNodeCache::Entry* node = nullptr;
              // The size is written straight into the stat, under exclusive access to the node, so
              // the file claims 2 MiB without having any data records.
              TSK_ReturnStatus st = s->FSGetExcl(id, &node, true);
              if (st == TSK_OK) {
                KOLMStoreLE64(KOLMNodeStat(s, node)->bytes + KOLMFileSysTreeValStat::kSizeOffset,
                              2u << 20);
              }
              return st;
            }),
            TSK_OK);
  LogCapture logs;
  KOLMDomainConfig config;
  EXPECT_EQ(Init(&config, "huge"), TSK_NOT_FOUND);
  // The status alone proves little, since a file read as zeros would be refused as well. The
  // logged line, with 2u << 20 printed as 2097152, shows that the size check ended the load.
  EXPECT_TRUE(LogCapture::Contains("domain config 'config_huge.json' of 2097152 bytes is over"));
}

TEST_F(DomainConfigTest, TheFileServiceRootVolume) {
  EXPECT_FALSE(KOLMDomainConfig::IsFileServiceRootVol(volume_));
  KOLMDomainConfig::SetFileServiceRootVol(volume_);
  EXPECT_TRUE(KOLMDomainConfig::IsFileServiceRootVol(volume_));
  ZARNUUID other = volume_;
  // Flipping one bit in each word in turn shows that both halves of the UUID are compared.
  other.words[1] ^= 1;
  EXPECT_FALSE(KOLMDomainConfig::IsFileServiceRootVol(other));
  other = volume_;
  other.words[0] ^= 1;
  EXPECT_FALSE(KOLMDomainConfig::IsFileServiceRootVol(other));
  KOLMDomainConfig::SetFileServiceRootVol(ZARNUUID());
  EXPECT_FALSE(KOLMDomainConfig::IsFileServiceRootVol(volume_));
}

TEST_F(DomainConfigTest, AJunctionDirectoryInAShareBecomesALinkToOneOfItsShards) {
  KOLMDomainConfig::SetFileServiceRootVol(volume_);
  WriteRootFile("config_sh.json", kShConfig);
  WriteRootFile("config_sub.json", kSubConfig);
  const uint64_t sh = MakeDir(KOLM_ROOT_OBJ_ID, "sh");
  const uint64_t sub = MakeDir(sh, "sub");
  // "plain" is a share of config_sh.json, but has no file of its own.
  const uint64_t plain = MakeDir(sh, "plain");

  struct Case {
    uint64_t parent;
    const char* name;
    TSK_ReturnStatus status;
    const char* link;
    std::map<std::string, std::string> shards;  // shard -> address it may name
  };
  // `plain` fails although config_sh.json lists a share of that name, because no config_plain.json
  // exists. The root directory has no usable configuration either, so a junction there fails too.
  const Case cases[] = {
      {sh, "JUNCTION@d", TSK_OK, "d", {{"s1", "10.0.0.1"}, {"s2", "10.0.0.2"}}},
      {sub, "JUNCTION@e", TSK_OK, "e", {{"s9", "fe80::9"}}},
      {plain, "JUNCTION@f", TSK_NOT_FOUND, "f", {}},
      {KOLM_ROOT_OBJ_ID, "JUNCTION@g", TSK_NOT_FOUND, "g", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t objId = 1, inode = 1;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLMCreateDir(server(), volume_, 0, s, c.parent, c.name, 7, 8, 0755, false,
                                     &objId, &inode);
              }),
              c.status);
    // The name with its prefix must not exist after either outcome, and a failed request must not
    // leave a link or a plain directory behind.
    EXPECT_EQ(Lookup(c.parent, c.name), 0u);
    const uint64_t link = Lookup(c.parent, c.link);
    if (c.status != TSK_OK) {
      EXPECT_EQ(link, 0u);
      continue;
    }
    ASSERT_NE(link, 0u);
    KOLMFileSysTreeValStat st;
    ASSERT_EQ(GetStat(link, &st), TSK_OK);
    EXPECT_EQ(st.mode, KOLM_SYMLINK_MODE);
    EXPECT_EQ(st.uid, 7u);
    EXPECT_EQ(st.gid, 8u);
    const std::string stored = StoredTarget(link);
    std::string shard;
    std::string dirName;
    ASSERT_TRUE(KOLMDomainConfig::IsJunctionTarget(stored, &shard, &dirName)) << stored;
    EXPECT_EQ(dirName, c.link);
    // The shard is picked at random, so the test accepts any shard of the share and derives the
    // expected address from the one found.
    ASSERT_EQ(c.shards.count(shard), 1u) << shard;
    EXPECT_EQ(st.size, stored.size());
    // Read whole, the link names the shard's address, in a buffer of the stored length.
    std::string read;
    ASSERT_EQ(ReadLink(link, &read), TSK_OK);
    std::string want = "/" + c.shards.at(shard) + "/" + shard + "/" + c.link;
    // The size in the stat is that of the stored target, 52 for shard s1, while the expanded text
    // has 14 characters. The remaining 38 bytes are expected to be zero.
    want.resize(stored.size(), '\0');
    EXPECT_EQ(read, want);
  }

  // On any other volume the same request makes a directory of the full name.
  ZARNUUID other = volume_;
  other.words[0] ^= 1;
  KOLMDomainConfig::SetFileServiceRootVol(other);
  uint64_t dir = 0;
  ASSERT_EQ(InSession([&](Session* s) {
              return KOLMCreateDir(server(), volume_, 0, s, sh, "JUNCTION@h", 0, 0, 0755, false,
                                   &dir, nullptr);
            }),
            TSK_OK);
  EXPECT_EQ(Lookup(sh, "JUNCTION@h"), dir);
  KOLMFileSysTreeValStat st;
  ASSERT_EQ(GetStat(dir, &st), TSK_OK);
  // The mask keeps the file type bits of the mode, and 0x4000 is the type of a directory.
  EXPECT_EQ(st.mode & 0xf000, 0x4000u);
  EXPECT_EQ(Lookup(sh, "h"), 0u);
}

// Three outcomes are possible for a whole read: a well-formed junction target is expanded, a
// target of another form is returned as stored, and a well-formed one whose shard cannot be
// resolved fails the read.
TEST_F(DomainConfigTest, OnlyWholeReadsOfJunctionTargetsExpand) {
  KOLMDomainConfig::SetFileServiceRootVol(volume_);
  WriteRootFile("config_sh.json", kShConfig);
  const uint64_t sh = MakeDir(KOLM_ROOT_OBJ_ID, "sh");
  const std::string ph = "/" + PH();
  struct Case {
    uint64_t parent;
    const char* name;
    std::string target;
    TSK_ReturnStatus status;
    std::string read;  // before zero padding; "" for the target as stored
  };
  // "named" shows that the last component need not match the link's own name. "other-share" uses
  // s3, which the file lists under "plain", and "in-root" lies in no share at all.
  const Case cases[] = {
      {sh, "j", ph + "/s2/j", TSK_OK, "/10.0.0.2/s2/j"},
      {sh, "named", ph + "/s1/another", TSK_OK, "/10.0.0.1/s1/another"},
      {sh, "slashes", ph + "/s1/x/j", TSK_OK, ""},
      {sh, "short", ph + "/s1", TSK_OK, ""},
      {sh, "unpadded", "/%FS_CONTAINER_IP%/s1/j", TSK_OK, ""},
      {sh, "relative", PH() + "/s1/j", TSK_OK, ""},
      {sh, "placeholder", ph, TSK_OK, ""},
      {sh, "other-share", ph + "/s3/j", TSK_NOT_FOUND, ""},
      {KOLM_ROOT_OBJ_ID, "in-root", ph + "/s1/j", TSK_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t link = MakeLink(c.parent, c.name, c.target);
    std::string read;
    EXPECT_EQ(ReadLink(link, &read), c.status);
    if (c.status != TSK_OK) {
      continue;
    }
    // When the target is expected as stored, the resize below changes nothing; when it is
    // expanded, it appends the zero padding.
    std::string want = c.read.empty() ? c.target : c.read;
    want.resize(c.target.size(), '\0');
    EXPECT_EQ(read, want);
    // A read that does not take the whole target from offset 0 gets the stored bytes.
    EXPECT_EQ(ReadLink(link, &read, 1), TSK_OK);
    EXPECT_EQ(read, c.target.substr(1));
    EXPECT_EQ(ReadLink(link, &read, 0, c.target.size() - 1), TSK_OK);
    EXPECT_EQ(read, c.target.substr(0, c.target.size() - 1));
  }
  // Off the file-service root volume nothing expands.
  const uint64_t j = Lookup(sh, "j");
  KOLMDomainConfig::SetFileServiceRootVol(ZARNUUID());
  std::string read;
  ASSERT_EQ(ReadLink(j, &read), TSK_OK);
  EXPECT_EQ(read, ph + "/s2/j");
}

}  // namespace
