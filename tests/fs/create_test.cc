// Creating objects: duplicates and request-tag replay of the tagged forms,
// link counts of directories, the refused parents (reserved directories and
// non-directories) with their log lines, stored modes and entry types, name
// and link-target limits, and the junction request on and off the
// file-service root volume.
#include "kolm/fs/create.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kolm/fs/domain_config.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/remove.h"
#include "tests/fs/file_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Session = KOLMLogical::Session;

ZARNUUID Client(uint64_t n) {
  ZARNUUID c;
  c.words[0] = 0xc11e47;
  c.words[1] = n;
  return c;
}

// One create request of the public forms.
struct Request {
  uint32_t mode = 0644;
  uint64_t rdev = 0;
  std::string target = "t";
  uint64_t linkTo = 0;  // a link: the object linked
  bool tagged = false;
  uint16_t tag = 0;
  ZARNUUID client = Client(1);
};

class CreateTest : public FileTest {
 protected:
  // The kinds of object the public forms make.
  enum Kind { kFile, kDir, kDevNode, kSymlink, kLink };
  static const char* KindName(Kind k) {
    static const char* const kNames[] = {"file", "dir", "devnode", "symlink", "link"};
    return kNames[k];
  }

  // Makes `name` of `kind` in `parent` through its public form (a directory in a session of
  // the test's own, as its callers do).
  TSK_ReturnStatus Create(Kind kind, uint64_t parent, const std::string& name,
                          const Request& r = Request(), uint64_t* id = nullptr,
                          uint64_t* inode = nullptr) {
    uint64_t ignored = 0;
    id = id != nullptr ? id : &ignored;
    if (kind == kDir) {
      return InSession([&](Session* s) {
        return KOLMCreateDir(server(), volume_, 0, s, parent, name.c_str(), 0, 0, r.mode, false, id,
                             inode);
      });
    }
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      switch (kind) {
        case kFile:
          status = KOLMCreateFile(server(), volume_, 0, parent, name.c_str(), 11, 12, r.mode,
                                  r.client, r.tagged, r.tag, false, id, inode);
          break;
        case kDevNode:
          status = KOLMMakeDevNode(server(), volume_, 0, parent, name.c_str(), 11, 12, r.mode,
                                   r.rdev, r.client, r.tagged, r.tag, false, id, inode);
          break;
        case kSymlink:
          status = KOLM_SymlinkCreate(server(), volume_, 0, parent, name.c_str(), r.target.c_str(),
                                      11, 12, r.client, r.tagged, r.tag, false, id, inode);
          break;
        case kLink:
          status = KOLMLink(server(), volume_, 0, parent, name.c_str(), r.linkTo, r.client,
                            r.tagged, r.tag, false);
          break;
        default:
          status = TSK_BAD_PARAM;
      }
    });
    return status;
  }

  KOLMFileSysTreeValStat Stat(uint64_t id) {
    KOLMFileSysTreeValStat st;
    EXPECT_EQ(GetStat(id, &st), TSK_OK) << "object " << id;
    return st;
  }
  uint64_t NumObjs() {
    uint64_t objs = 0, next = 0;
    SnapCounters(0, &objs, &next);
    return objs;
  }
  // The qid type the entry `name` of `dir` gives.
  uint32_t EntryQid(uint64_t dir, const std::string& name) {
    uint32_t qid = 0xff;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), false, nullptr,
                                           nullptr, &qid);
              }),
              TSK_OK);
    return qid;
  }
  std::string SymlinkTarget(uint64_t id) {
    std::string target;
    EXPECT_EQ(InSession([&](Session* s) { return KOLMGetSymlinkTarget(server(), s, id, &target); }),
              TSK_OK);
    return target;
  }
};

// A second create of a name fails with TSK_EXISTS; the same request again (client and tag)
// gets the first outcome, another tag or client does not, and a replay creates nothing.
TEST_F(CreateTest, ADuplicateExistsUnlessTheSameTaggedRequestComesAgain) {
  for (Kind kind : {kFile, kDevNode, kSymlink}) {
    SCOPED_TRACE(KindName(kind));
    const std::string name = std::string("dup-") + KindName(kind);
    Request tagged;
    tagged.tagged = true;
    tagged.tag = static_cast<uint16_t>(40 + kind);
    tagged.mode = kind == kDevNode ? 0x1000 | 0644 : 0644;
    uint64_t id = 0, inode = 0;
    ASSERT_EQ(Create(kind, KOLM_ROOT_OBJ_ID, name, tagged, &id, &inode), TSK_OK);
    EXPECT_GE(id, KOLM_FIRST_USER_OBJ_ID);
    EXPECT_EQ(inode, KOLMComputeInode(volume_, 0, id));
    const uint64_t objs = NumObjs();

    uint64_t again = 1, againInode = 1;
    EXPECT_EQ(Create(kind, KOLM_ROOT_OBJ_ID, name, Request(), &again, &againInode), TSK_EXISTS);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(againInode, 0u);

    EXPECT_EQ(Create(kind, KOLM_ROOT_OBJ_ID, name, tagged, &again, &againInode), TSK_OK);
    EXPECT_EQ(again, id);
    EXPECT_EQ(againInode, inode);

    Request otherTag = tagged;
    otherTag.tag++;
    EXPECT_EQ(Create(kind, KOLM_ROOT_OBJ_ID, name, otherTag), TSK_EXISTS);
    Request otherClient = tagged;
    otherClient.client = Client(2);
    EXPECT_EQ(Create(kind, KOLM_ROOT_OBJ_ID, name, otherClient), TSK_EXISTS);
    EXPECT_EQ(NumObjs(), objs);
    EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, name), id);
  }
}

// A failed tagged request keeps no outcome: once the cause is gone, the same tag runs.
TEST_F(CreateTest, AFailedTaggedRequestIsNotReplayed) {
  uint64_t first = 0;
  ASSERT_EQ(Create(kFile, KOLM_ROOT_OBJ_ID, "taken", Request(), &first), TSK_OK);
  Request r;
  r.tagged = true;
  r.tag = 9;
  EXPECT_EQ(Create(kFile, KOLM_ROOT_OBJ_ID, "taken", r), TSK_EXISTS);
  ASSERT_EQ(Unlink(KOLM_ROOT_OBJ_ID, "taken"), TSK_OK);
  uint64_t id = 0;
  EXPECT_EQ(Create(kFile, KOLM_ROOT_OBJ_ID, "taken", r, &id), TSK_OK);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, first);
}

// A directory's nlink is 1 plus its entries; each create touches the parent's times.
TEST_F(CreateTest, ADirectoryCountsItsEntries) {
  uint64_t dir = 0;
  ASSERT_EQ(Create(kDir, KOLM_ROOT_OBJ_ID, "d", Request(), &dir), TSK_OK);
  KOLMFileSysTreeValStat st = Stat(dir);
  EXPECT_EQ(st.nlink, 1u);
  const KOLMTimeStamp made = st.mtime;
  ASSERT_EQ(Create(kFile, dir, "a"), TSK_OK);
  ASSERT_EQ(Create(kFile, dir, "b"), TSK_OK);
  st = Stat(dir);
  EXPECT_EQ(st.nlink, 3u);
  auto nanos = [](const KOLMTimeStamp& t) {
    return KOLMTimeStampSeconds(t) * 1000000000ull + t.nsec;
  };
  EXPECT_GT(nanos(st.mtime), nanos(made));
  EXPECT_EQ(nanos(st.mtime), nanos(st.ctime));
}

// Refused parents: the reserved directories by kind, and any object that is no directory.
TEST_F(CreateTest, RefusedParents) {
  uint64_t file = 0;
  ASSERT_EQ(Create(kFile, KOLM_ROOT_OBJ_ID, "plain", Request(), &file), TSK_OK);
  uint64_t target = 0;
  ASSERT_EQ(Create(kFile, KOLM_ROOT_OBJ_ID, "linked", Request(), &target), TSK_OK);
  struct Case {
    Kind kind;
    uint64_t parent;  // 0: the plain file
    TSK_ReturnStatus status;
    const char* logged;  // the line's text before the name, null for none
  };
  static const Case kCases[] = {
      {kDevNode, KOLM_UNLINKED_DIR_OBJ_ID, TSK_OK, nullptr},
      {kDevNode, KOLM_KOLM_DIR_OBJ_ID, TSK_NO_PERMISSION, "FS: Cannot mknod inside .kolm name:'"},
      {kDevNode, KOLM_SNAPSHOT_DIR_OBJ_ID, TSK_NO_PERMISSION,
       "FS: Cannot mknod inside .kolm name:'"},
      {kFile, KOLM_KOLM_DIR_OBJ_ID, TSK_RESERVED_DIR,
       "FS: refusing file creation under .kolm or it's subdirectories name: '"},
      {kFile, KOLM_UNLINKED_DIR_OBJ_ID, TSK_RESERVED_DIR,
       "FS: refusing file creation under .kolm or it's subdirectories name: '"},
      {kFile, KOLM_SNAPSHOT_DIR_OBJ_ID, TSK_RESERVED_DIR,
       "FS: refusing file creation under .kolm or it's subdirectories name: '"},
      {kDir, KOLM_KOLM_DIR_OBJ_ID, TSK_NO_PERMISSION,
       "FS: refusing directory creation under .kolm name:'"},
      {kDir, KOLM_UNLINKED_DIR_OBJ_ID, TSK_NO_PERMISSION,
       "FS: refusing directory creation under .kolm name:'"},
      {kDir, KOLM_SNAPSHOT_DIR_OBJ_ID, TSK_NO_PERMISSION,
       "FS: refusing directory creation under .kolm name:'"},
      {kFile, 0, TSK_NOT_A_DIRECTORY, nullptr},
      {kDir, 0, TSK_NOT_A_DIRECTORY, nullptr},
      {kDevNode, 0, TSK_NOT_A_DIRECTORY, nullptr},
      {kSymlink, 0, TSK_NOT_A_DIRECTORY, nullptr},
      {kLink, 0, TSK_NOT_A_DIRECTORY, nullptr},
  };
  int n = 0;
  for (const Case& c : kCases) {
    const uint64_t parent = c.parent != 0 ? c.parent : file;
    const std::string name = "x" + std::to_string(n++);
    SCOPED_TRACE(std::string(KindName(c.kind)) + " under " + std::to_string(parent));
    const uint64_t objs = NumObjs();
    Request r;
    r.mode = c.kind == kDevNode ? 0x1000 | 0644 : 0644;
    r.linkTo = target;
    LogCapture logs;
    EXPECT_EQ(Create(c.kind, parent, name, r), c.status);
    if (c.logged != nullptr) {
      const std::vector<std::string> lines = LogCapture::Lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.logged + name + "'\n"), 1)
          << "log lines: " << ::testing::PrintToString(lines);
    }
    if (c.status == TSK_OK) {
      EXPECT_NE(Lookup(parent, name), 0u);
      EXPECT_EQ(NumObjs(), objs + 1);
    } else {
      EXPECT_EQ(NumObjs(), objs);
      EXPECT_EQ(Lookup(parent, name), 0u);
    }
  }
  EXPECT_EQ(Stat(target).nlink, 1u);
  EXPECT_EQ(Stat(file).nlink, 1u);
}

// What each kind stores: the mode with the type's file-type bits (a device node's as given,
// a link's 0120777 whatever is asked), owner, rdev, nlink 1, and the entry's type.
TEST_F(CreateTest, StoredModesAndEntryTypes) {
  struct Case {
    Kind kind;
    uint32_t mode;
    uint64_t rdev;
    uint32_t stored;
    uint8_t type;
    uint32_t qid;
  };
  static const Case kCases[] = {
      {kFile, 0640, 0, 0x81a0, KOLM_OBJ_FILE, KOLM_QID_FILE},
      {kFile, 0x4000 | 0755, 0, 0x81ed, KOLM_OBJ_FILE, KOLM_QID_FILE},
      {kDir, 0700, 0, 0x41c0, KOLM_OBJ_DIR, KOLM_QID_DIR},
      {kDir, 0x8000 | 0755, 0, 0x41ed, KOLM_OBJ_DIR, KOLM_QID_DIR},
      {kDevNode, 0x2000 | 0600, 0x0801, 0x2180, KOLM_OBJ_DEVNODE, KOLM_QID_OTHER},
      {kDevNode, 0x1000 | 0644, 0, 0x11a4, KOLM_OBJ_DEVNODE, KOLM_QID_OTHER},
      {kSymlink, 0600, 0, 0xa1ff, KOLM_OBJ_SYMLINK, KOLM_QID_SYMLINK},
  };
  int n = 0;
  for (const Case& c : kCases) {
    const std::string name = "m" + std::to_string(n++);
    SCOPED_TRACE(name);
    Request r;
    r.mode = c.mode;
    r.rdev = c.rdev;
    uint64_t id = 0;
    ASSERT_EQ(Create(c.kind, KOLM_ROOT_OBJ_ID, name, r, &id), TSK_OK);
    const KOLMFileSysTreeValStat st = Stat(id);
    EXPECT_EQ(st.mode, c.stored);
    EXPECT_EQ(st.type, c.type);
    EXPECT_EQ(st.nlink, 1u);
    EXPECT_EQ(st.rdev, c.rdev);
    EXPECT_EQ(st.blocks, 0u);
    if (c.kind != kDir) {
      EXPECT_EQ(st.uid, 11u);
      EXPECT_EQ(st.gid, 12u);
    }
    EXPECT_EQ(EntryQid(KOLM_ROOT_OBJ_ID, name), c.qid);
  }
}

// A link's target is its data and its size, up to 4096 bytes; a longer one is refused whole.
TEST_F(CreateTest, SymlinkTargets) {
  struct Case {
    size_t length;
    TSK_ReturnStatus status;
  };
  static const Case kCases[] = {
      {1, TSK_OK}, {407, TSK_OK}, {408, TSK_OK}, {4096, TSK_OK}, {4097, TSK_NAME_TOO_LONG},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    const std::string name = "l" + std::to_string(c.length);
    Request r;
    r.target.clear();
    for (size_t i = 0; i < c.length; i++) {
      r.target.push_back(static_cast<char>('a' + i % 26));
    }
    const uint64_t objs = NumObjs();
    uint64_t id = 0;
    EXPECT_EQ(Create(kSymlink, KOLM_ROOT_OBJ_ID, name, r, &id), c.status);
    if (c.status != TSK_OK) {
      EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, name), 0u);
      EXPECT_EQ(NumObjs(), objs);
      continue;
    }
    const KOLMFileSysTreeValStat st = Stat(id);
    EXPECT_EQ(st.mode, 0xa1ffu);
    EXPECT_EQ(st.size, c.length);
    const std::string got = SymlinkTarget(id);
    EXPECT_EQ(got.size(), r.target.size());
    EXPECT_TRUE(got == r.target) << "the target read differs";
  }
}

// Names the rule refuses are TSK_BAD_PARAM for every kind, and nothing is made.
TEST_F(CreateTest, InvalidNamesAreRefused) {
  uint64_t target = 0;
  ASSERT_EQ(Create(kFile, KOLM_ROOT_OBJ_ID, "t", Request(), &target), TSK_OK);
  const std::string names[] = {"", ".", "..", "a/b", std::string(256, 'n')};
  for (Kind kind : {kFile, kDir, kDevNode, kSymlink, kLink}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(KindName(kind)) + " '" + name.substr(0, 8) + "'");
      Request r;
      r.linkTo = target;
      const uint64_t objs = NumObjs();
      EXPECT_EQ(Create(kind, KOLM_ROOT_OBJ_ID, name, r), TSK_BAD_PARAM);
      EXPECT_EQ(NumObjs(), objs);
    }
  }
  Request r;
  r.linkTo = target;
  EXPECT_EQ(Create(kFile, KOLM_ROOT_OBJ_ID, std::string(255, 'n'), r), TSK_OK);
  EXPECT_EQ(Stat(target).nlink, 1u);
}

// Off the file-service root volume a "JUNCTION@" name is an ordinary directory.
TEST_F(CreateTest, AJunctionNameOnAnotherVolumeMakesADirectory) {
  uint64_t share = 0;
  ASSERT_EQ(Create(kDir, KOLM_ROOT_OBJ_ID, "share", Request(), &share), TSK_OK);
  uint64_t id = 0;
  ASSERT_EQ(Create(kDir, share, "JUNCTION@d", Request(), &id), TSK_OK);
  EXPECT_EQ(Stat(id).type, KOLM_OBJ_DIR);
  EXPECT_EQ(Lookup(share, "JUNCTION@d"), id);
  EXPECT_EQ(Lookup(share, "d"), 0u);
}

// On the file-service root volume a "JUNCTION@" directory in a share's directory becomes a
// link into one of the share's shards; the share is the one named like that directory.
TEST_F(CreateTest, AJunctionOnTheRootVolumeLinksIntoAShard) {
  struct RootVolume {
    explicit RootVolume(const ZARNUUID& v) { KOLMDomainConfig::SetFileServiceRootVol(v); }
    ~RootVolume() { KOLMDomainConfig::SetFileServiceRootVol(ZARNUUID{}); }
  };
  auto config = [&](const std::string& share, const std::string& json) {
    uint64_t id = 0;
    ASSERT_EQ(Create(kFile, KOLM_ROOT_OBJ_ID, "config_" + share + ".json", Request(), &id), TSK_OK);
    ASSERT_EQ(Write(id, 0, json), TSK_OK);
  };
  config("share", R"({"shard-ip-map": {"share": {"s1": "10.0.0.1", "s2": "10.0.0.2"}}})");
  config("deep", R"({"shard-ip-map": {"deep": {"s3": "10.0.0.3"}}})");
  uint64_t share = 0, sub = 0, deep = 0;
  ASSERT_EQ(Create(kDir, KOLM_ROOT_OBJ_ID, "share", Request(), &share), TSK_OK);
  ASSERT_EQ(Create(kDir, share, "sub", Request(), &sub), TSK_OK);
  ASSERT_EQ(Create(kDir, share, "deep", Request(), &deep), TSK_OK);
  const std::string ph = KOLMDomainConfig::KOLM_SHARD_EXPANSION_PLACEHOLDER;
  struct Case {
    uint64_t parent;
    const char* name;
    TSK_ReturnStatus status;
    std::vector<std::string> targets;  // one of them
  };
  const Case kCases[] = {
      {share, "JUNCTION@d", TSK_OK, {"/" + ph + "/s1/d", "/" + ph + "/s2/d"}},
      {deep, "JUNCTION@f", TSK_OK, {"/" + ph + "/s3/f"}},
      {KOLM_ROOT_OBJ_ID, "JUNCTION@r", TSK_NOT_FOUND, {}},
      {sub, "JUNCTION@e", TSK_NOT_FOUND, {}},
      {share, "JUNCTION@", TSK_BAD_PARAM, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.parent) + "/" + c.name);
    const std::string link = std::string(c.name).substr(9);
    const uint64_t objs = NumObjs();
    {
      RootVolume root(volume_);
      uint64_t id = 1;
      EXPECT_EQ(Create(kDir, c.parent, c.name, Request(), &id), c.status);
      EXPECT_EQ(id, 0u);  // a junction reports no id
    }
    EXPECT_EQ(Lookup(c.parent, c.name), 0u);
    if (c.status != TSK_OK) {
      EXPECT_EQ(NumObjs(), objs);
      continue;
    }
    const uint64_t id = Lookup(c.parent, link);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Stat(id).mode, 0xa1ffu);
    EXPECT_EQ(EntryQid(c.parent, link), KOLM_QID_SYMLINK);
    const std::string target = SymlinkTarget(id);
    EXPECT_NE(std::find(c.targets.begin(), c.targets.end(), target), c.targets.end()) << target;
    EXPECT_EQ(NumObjs(), objs + 1);
  }
}

}  // namespace
