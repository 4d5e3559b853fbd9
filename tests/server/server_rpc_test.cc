// The server's JSON RPC requests through KOLMServer::HandleRpc on a started
// store with one volume: every refusal of the dispatcher and the commands,
// each command's members, numbers that are not plain decimals, and the
// small-file pages that must each fit one reply and together list every
// file once.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/server/server.h"
#include "kolm/volume/volume.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/server/cmd_fixture.h"

namespace {

using boost::property_tree::ptree;

// This is the status the three versioned requests return for version "2"; in a reply's
// "status_code" it reads 195887136, since the member is decimal text.
constexpr TSK_ReturnStatus kVersionRefused = 0x0bad0020;

struct Reply {
  TSK_ReturnStatus status = TSK_OK;
  std::string text;
  ptree tree;
  // A vector rather than a set, because the tests compare the order of the members as well as
  // their presence.
  std::vector<std::string> keys;  // top-level members in order

  std::string Get(const std::string& key) const {
    return tree.get<std::string>(ptree::path_type(key, '\0'), "<none>");
  }
  // True for a member that is present but empty, which Get alone would show as an empty text.
  bool Has(const std::string& key) const {
    return tree.get_child_optional(ptree::path_type(key, '\0')).has_value();
  }
};

class ServerRpcTest : public CmdStoreTest {
 protected:
  void SetUp() override {
    CmdStoreTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // commands below would run on a store that did not start.
    if (HasFatalFailure()) {
      return;
    }
    // The order matters: the volume must exist before the file, and the file before its bytes. The
    // tests rely on the result, a file "f" holding "abc".
    for (const char* line : {"createvolume -n=v1", "pwd", "touch f", "write -inputStr=abc f"}) {
      ASSERT_EQ(Run(line).status, TSK_OK) << line;
    }
    root_ = KOLMUUIDToString(server()->GetUUID());
    // An ASSERT inside the lambda leaves only the lambda; on failure volume_ stays empty and the
    // test is marked as failed.
    OnFiber([&] {
      ZARNUUID volume;
      uint64_t snapId = 0;
      ASSERT_EQ(KOLMVolume::GetDefault(server(), &volume, &snapId), TSK_OK);
      volume_ = KOLMUUIDToString(volume);
    });
  }

  // The request text with "rootmcs_uuid" of this store and `members`
  // (JSON text after a comma, or empty).
  std::string Req(const std::string& name, const std::string& members = "") const {
    // Nothing is escaped here, so callers pass names and members that are already valid JSON text.
    // Req("getquota") gives an object with just the two members, and `members` is appended after
    // them, which lets a test add "volume_uuid" or "version".
    return "{\"request\": \"" + name + "\", \"rootmcs_uuid\": \"" + root_ + "\"" +
           (members.empty() ? "" : ", " + members) + "}";
  }

  // One request through HandleRpc; the reply's form is checked on the way.
  Reply Rpc(const std::string& text) {
    Reply r;
    // The lambda writes into r by reference and r is read on the next line, so this depends on
    // OnFiber returning only after the lambda has finished.
    OnFiber([&] { r.status = server()->HandleRpc(text, &r.text, room_); });
    EXPECT_FALSE(r.text.empty());
    EXPECT_LE(r.text.size(), room_);
    // The first 0x1e found must also be the last byte, so the reply holds exactly one terminator
    // and none inside the JSON. For an empty reply both sides are npos and this passes; the check
    // for empty text above catches that case.
    EXPECT_EQ(r.text.find('\x1e'), r.text.size() - 1) << r.text;
    std::istringstream in(r.text.substr(0, r.text.size() - 1));
    try {
      // The parser gets the text without its terminator. A parse error is recorded as a failure
      // with the text, and the method still returns, with no keys.
      boost::property_tree::read_json(in, r.tree);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << r.text;
    }
    for (const auto& m : r.tree) {
      r.keys.push_back(m.first);
    }
    EXPECT_FALSE(r.keys.empty());
    // back() on an empty vector is undefined, so a reply that did not parse must skip this check.
    if (!r.keys.empty()) {
      EXPECT_EQ(r.keys.back(), "status_code") << r.text;
    }
    // The status returned by HandleRpc and the decimal "status_code" in the text must agree, so
    // the tests may check either one.
    EXPECT_EQ(r.Get("status_code"), std::to_string(r.status)) << r.text;
    return r;
  }

  // Reads the quota as text through a full request, so values up to the u64 maximum compare
  // exactly.
  std::string Quota() { return Rpc(Req("getquota")).Get("quota"); }

  // The reply room of the connection the requests come on.
  size_t room_ = KOLMServer::kRpcReplyRoom;

  // A file of the default volume, made (or replaced) with `data`.
  void MakeFile(const std::string& dir, const std::string& name, const std::string& data) {
    Make(dir, name, false, data);
  }
  void MakeDir(const std::string& dir, const std::string& name) { Make(dir, name, true, ""); }
  // Shared body of MakeFile and MakeDir: it resolves the parent, creates the entry in it, then
  // writes the data if there is some. All of it runs in one fiber call, and a failed step ends the
  // lambda and skips the rest.
  void Make(const std::string& dir, const std::string& name, bool isDir, const std::string& data) {
    OnFiber([&] {
      VolHandle vh;
      ASSERT_EQ(server()->GetVolumeHandle(volume_, &vh), TSK_OK);
      // An empty `dir` creates the entry directly in directory 2, which is also where the lookup
      // of a non-empty path starts.
      uint64_t dirId = 2;
      if (!dir.empty()) {
        // LookupByPath takes a pointer to the path, so it gets a copy and the caller's const
        // string stays untouched.
        std::string path = dir;
        ASSERT_EQ(vh.LookupByPath(2, &path, &dirId), TSK_OK);
      }
      uint64_t objId = 0;
      uint64_t inode = 0;
      ASSERT_EQ(isDir ? vh.CreateDir(dirId, name.c_str(), 0, 0, 0755, ZARNUUID(), false, 0xffff,
                                     &objId, &inode)
                      : vh.CreateFile(dirId, name.c_str(), 0, 0, 0644, ZARNUUID(), false, 0xffff,
                                      &objId, &inode),
                TSK_OK)
          << name;
      // Without data no write is issued and the file keeps length zero; directories always come
      // this way, since MakeDir passes an empty text.
      if (!data.empty()) {
        // The copy provides a non-const buffer and lives until Write has returned.
        std::string copy = data;
        KOLMFileIOInfo io;
        io.offset = 0;
        io.length = copy.size();
        io.buffer = copy.data();
        ASSERT_EQ(vh.Write(objId, &io, false, false), TSK_OK);
      }
    });
  }

  // Every page of "listsmallfile" on `dir`: the files with their bytes,
  // the large files, and the number of pages.
  struct Listing {
    std::map<std::string, std::string> files;
    // Kept as a list so that a name reported twice stays visible; a test compares its size with
    // that of the set.
    std::vector<std::string> large;
    int pages = 0;
    // Counts names met again after their first appearance, which the map would hide by
    // overwriting.
    int smallTwice = 0;
  };
  // Starts without an offset and sends each "next_offset" back unchanged until a reply has none.
  // The directory and the offset go into the request text unescaped, so both must be plain JSON
  // string content.
  Listing ListAll(const std::string& dir) {
    Listing all;
    std::string offset;
    for (;;) {
      const Reply r =
          Rpc(Req("listsmallfile", "\"version\": \"1\", \"dir_path\": \"" + dir + "\"" +
                                       (offset.empty() ? "" : ", \"offset\": \"" + offset + "\"")));
      EXPECT_EQ(r.status, TSK_OK) << r.text;
      all.pages++;
      // The page limit ends the loop if the server keeps handing out offsets: the 101st reply
      // stops it before its files are collected.
      if (r.status != TSK_OK || all.pages > 100) {
        break;
      }
      // Both lists are optional members, as a page may hold only small files, only large ones or
      // neither.
      if (const auto files = r.tree.get_child_optional("file_list")) {
        for (const auto& f : *files) {
          // The count must come before the assignment: it is 0 for a new name and 1 for a repeated
          // one, but would be 1 every time after it.
          all.smallTwice += all.files.count(f.first);
          all.files[f.first] = f.second.data();
        }
      }
      if (const auto large = r.tree.get_child_optional("large_file_list")) {
        for (const auto& f : *large) {
          // This list is a JSON array, whose elements have empty keys in a ptree, so the name is
          // the element's data; in "file_list" the name is the key and the data are the file's
          // bytes.
          all.large.push_back(f.second.data());
        }
      }
      if (!r.Has("next_offset")) {
        break;
      }
      // Catches an offset that repeats at once; a longer cycle shows up in smallTwice or runs into
      // the page limit.
      EXPECT_NE(r.Get("next_offset"), offset) << "no progress";
      offset = r.Get("next_offset");
    }
    return all;
  }

  std::string root_;
  std::string volume_;
};

// Every refusal: the members the reply holds and its status.
TEST_F(ServerRpcTest, RefusalsOfTheFailureTable) {
  // A well-formed UUID that is neither this store's nor its volume's, so the cases using it get
  // past parsing and fail on the identity itself.
  const std::string other = "00000000-1111-2222-3333-444444444444";
  struct Case {
    const char* name;
    std::string text;
    TSK_ReturnStatus status;
    // The expected order differs by source: the dispatcher's refusals begin with "status", while
    // those of setxattr and delxattr put "reason" or "error_list" before it.
    std::vector<std::string> keys;
    std::string reason;  // "*" prefix match of the text after it
  };
  // Each row changes one thing in an otherwise acceptable request. The 200 brackets are balanced,
  // so that row is refused for depth and not for syntax. In the long-name row the prefix takes 18
  // characters and 237 of the 400 letters remain, so the reason is cut at 255 characters. An empty
  // reason in a row means the text is not compared.
  const Case cases[] = {
      {"not JSON",
       "{\"request\": ",
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "Malformed json request"},
      {"two objects",
       "{} {}",
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "Malformed json request"},
      {"nested too deep",
       std::string(200, '[') + std::string(200, ']'),
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "Malformed json request"},
      {"no request",
       "{\"rootmcs_uuid\": \"" + root_ + "\"}",
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "Missing required param 'request'"},
      {"no root",
       "{\"request\": \"getquota\"}",
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "Missing required param 'rootmcs_uuid'"},
      {"bad root",
       "{\"request\": \"getquota\", \"rootmcs_uuid\": \"xyz\"}",
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "Invalid UUID value for rootmcs_uuid xyz"},
      {"another store's root",
       "{\"request\": \"getquota\", \"rootmcs_uuid\": \"" + other + "\"}",
       TSK_BAD_PARAM,
       {"status", "status_code"},
       ""},
      {"unknown request",
       Req("nosuch"),
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "Invalid request : nosuch"},
      {"long unknown name",
       Req(std::string(400, 'n')),
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "Invalid request : " + std::string(237, 'n')},
      {"exception: setquota without quota",
       Req("setquota"),
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "*Exception : "},
      {"exception: getvolstatv2 without version",
       Req("getvolstatv2"),
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "*Exception : "},
      {"exception: listxattr without file_path",
       Req("listxattr"),
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "*Exception : "},
      {"exception: listsmallfile without dir_path",
       Req("listsmallfile", "\"version\": \"1\""),
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "*Exception : "},
      {"exception: get_snapshot_space without name",
       Req("get_snapshot_space", "\"version\": \"1\""),
       TSK_BAD_PARAM,
       {"status", "reason", "status_code"},
       "*Exception : "},
      {"getvolstatv2 version 2",
       Req("getvolstatv2", "\"version\": \"2\""),
       kVersionRefused,
       {"status_code"},
       ""},
      {"get_snapshot_space version 2",
       Req("get_snapshot_space", "\"version\": \"2\", \"snapshot_name\": \"s\""),
       kVersionRefused,
       {"status_code"},
       ""},
      {"listsmallfile version 2",
       Req("listsmallfile", "\"version\": \"2\", \"dir_path\": \"/\""),
       kVersionRefused,
       {"status", "status_code"},
       ""},
      {"volume text not a UUID",
       Req("getquota", "\"volume_uuid\": \"abc\""),
       TSK_FAILURE,
       {"status", "status_code"},
       ""},
      {"unknown volume",
       Req("getquota", "\"volume_uuid\": \"" + other + "\""),
       TSK_NOT_FOUND,
       {"status", "status_code"},
       ""},
      {"listsmallfile on a file",
       Req("listsmallfile", "\"version\": \"1\", \"dir_path\": \"f\""),
       TSK_NOT_A_DIRECTORY,
       {"status", "status_code"},
       ""},
      {"listsmallfile on a missing path",
       Req("listsmallfile", "\"version\": \"1\", \"dir_path\": \"nosuch\""),
       TSK_NOT_FOUND,
       {"status", "status_code"},
       ""},
      {"setxattr without file_path",
       Req("setxattr", "\"xattr_list\": {\"user.a\": \"1\"}"),
       TSK_BAD_PARAM,
       {"reason", "status", "status_code"},
       "Missing required param 'file_path'"},
      {"delxattr without xattr_list",
       Req("delxattr", "\"file_path\": \"f\""),
       TSK_BAD_PARAM,
       {"reason", "status", "status_code"},
       "Missing required param 'xattr_list'"},
      {"setxattr with an empty name",
       Req("setxattr", "\"file_path\": \"f\", \"xattr_list\": {\"\": \"1\"}"),
       TSK_FAILURE,
       {"error_list", "status", "status_code"},
       ""},
  };
  // Taken before the loop and compared after it, to show that no refused request, setquota without
  // a value included, changed the quota.
  const std::string quota = Quota();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Rpc(c.text);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.keys, c.keys) << r.text;
    if (!c.reason.empty() && c.reason[0] == '*') {
      // rfind with position 0 can match only at the start, so this is a prefix test. The text
      // after "Exception : " is left unchecked.
      EXPECT_EQ(r.Get("reason").rfind(c.reason.substr(1), 0), 0u) << r.text;
    } else if (!c.reason.empty()) {
      EXPECT_EQ(r.Get("reason"), c.reason);
    }
    // The version refusals of getvolstatv2 and get_snapshot_space have no "status" member; where
    // there is one, it must be the name of the expected code.
    if (r.Has("status") && c.status != TSK_OK) {
      EXPECT_EQ(r.Get("status"), TSK_ReturnStatusToString(c.status));
    }
  }
  EXPECT_EQ(Quota(), quota);
  // Malformed and refused input must leave the server running.
  EXPECT_EQ(server()->GetState(), KOLMServer::RUNNING);
}

// Numbers are decimal digits with blanks around them, within u64: anything
// else is the exception reply and leaves the quota as it was.
TEST_F(ServerRpcTest, QuotaTakesOnlyPlainDecimals) {
  // This value is the baseline that the refused rows below must leave in place.
  const Reply set = Rpc(Req("setquota", "\"quota\": \"1048576\""));
  EXPECT_EQ(set.status, TSK_OK) << set.text;
  EXPECT_EQ(set.keys, (std::vector<std::string>{"status", "status_code"}));
  EXPECT_EQ(set.Get("status_code"), "0");
  const Reply get = Rpc(Req("getquota"));
  EXPECT_EQ(get.keys, (std::vector<std::string>{"quota", "status", "status_code"}));
  EXPECT_EQ(get.Get("quota"), "1048576");
  // The command line must see the value set through the RPC; the newline in the pattern ensures
  // that the whole number matches and not just its first digits.
  EXPECT_EQ(Run("getquota").output.rfind("1048576\n", 0), 0u);
  struct Case {
    // The quotes are part of the text, so a row can pass a string, a bare number or an object.
    const char* quota;  // JSON text of the member
    TSK_ReturnStatus status;
    const char* after;
  };
  // The order of the rows counts, because the quota carries over: all refused rows come first and
  // expect the baseline, then each accepted row expects its own value. 18446744073709551616 is
  // 2^64, one past the u64 range, while 18446744073709551615 is the largest value that fits.
  const Case cases[] = {
      {"\"-5\"", TSK_BAD_PARAM, "1048576"},
      {"\"12abc\"", TSK_BAD_PARAM, "1048576"},
      {"\"\"", TSK_BAD_PARAM, "1048576"},
      {"\" \"", TSK_BAD_PARAM, "1048576"},
      {"\"+5\"", TSK_BAD_PARAM, "1048576"},
      {"\"1 2\"", TSK_BAD_PARAM, "1048576"},
      {"\"0x10\"", TSK_BAD_PARAM, "1048576"},
      {"\"18446744073709551616\"", TSK_BAD_PARAM, "1048576"},
      {"{\"a\": \"1\"}", TSK_BAD_PARAM, "1048576"},
      {"\" 2097152 \"", TSK_OK, "2097152"},
      {"4194304", TSK_OK, "4194304"},
      {"\"18446744073709551615\"", TSK_OK, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota);
    const Reply r = Rpc(Req("setquota", std::string("\"quota\": ") + c.quota));
    EXPECT_EQ(r.status, c.status) << r.text;
    if (c.status == TSK_BAD_PARAM) {
      EXPECT_EQ(r.Get("reason").rfind("Exception : ", 0), 0u) << r.text;
    }
    EXPECT_EQ(Quota(), c.after);
  }
  // Without a quota the reply is the exception's, and nothing changes.
  EXPECT_EQ(Rpc(Req("setquota")).status, TSK_BAD_PARAM);
  // Still the value of the last accepted row.
  EXPECT_EQ(Quota(), "18446744073709551615");
}

TEST_F(ServerRpcTest, StatisticsSpaceAndObjects) {
  const Reply v1 = Rpc(Req("getvolstat"));
  EXPECT_EQ(v1.status, TSK_OK) << v1.text;
  EXPECT_EQ(v1.keys, (std::vector<std::string>{"rootmcs_uuid", "statfs", "status", "status_code"}));
  EXPECT_EQ(v1.Get("rootmcs_uuid"), root_);
  // The path is split at '/', which does not occur in the UUID text, so it leads to the object
  // under "statfs" that is named after this store.
  const auto figures = v1.tree.get_child_optional(ptree::path_type("statfs/" + root_, '/'));
  // Must be an ASSERT, since the loop below dereferences the optional.
  ASSERT_TRUE(figures.has_value()) << v1.text;
  std::vector<std::string> keys;
  for (const auto& m : *figures) {
    keys.push_back(m.first);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"readOpTotal", "readLatency", "readRequested",
                                            "readTransferred", "writeOpTotal", "writeLatency",
                                            "writeRequested", "writeTransferred"}));

  const Reply v2 = Rpc(Req("getvolstatv2", "\"version\": \"1\""));
  EXPECT_EQ(v2.status, TSK_OK) << v2.text;
  const auto two = v2.tree.get_child_optional(ptree::path_type("statfs/" + root_, '/'));
  ASSERT_TRUE(two.has_value()) << v2.text;
  // Only the presence of these two members is checked, not their contents.
  EXPECT_TRUE(two->get_child_optional("numConnection").has_value()) << v2.text;
  EXPECT_TRUE(two->get_child_optional("opStats").has_value()) << v2.text;

  // The counts may move while the store settles: the reply's lie between a
  // read before and one after it; the fixed members are equal.
  auto statFS = [&] {
    // Zeroed first, so a failed call in the lambda leaves defined values to compare.
    P9FSAttr fs = {};
    OnFiber([&] {
      VolHandle vh;
      ASSERT_EQ(server()->GetVolumeHandle(volume_, &vh), TSK_OK);
      ASSERT_EQ(vh.StatFS(false, &fs), TSK_OK);
    });
    // The keys are the reply's own member names, so one key serves both the map and the lookup in
    // the reply.
    return std::map<std::string, uint64_t>{
        {"bsize", fs.bsize}, {"blocks", fs.blocks}, {"bfree", fs.bfree}, {"bavail", fs.bavail},
        {"files", fs.files}, {"ffree", fs.ffree},   {"fsid", fs.fsid},   {"namelen", fs.namelen}};
  };
  const std::map<std::string, uint64_t> before = statFS();
  const Reply space = Rpc(Req("get_space_stats"));
  const std::map<std::string, uint64_t> after = statFS();
  EXPECT_EQ(space.status, TSK_OK) << space.text;
  EXPECT_EQ(space.keys, (std::vector<std::string>{"rootmcs_uuid", "volume_uuid", "quota", "statfs",
                                                  "status", "status_code"}));
  EXPECT_EQ(space.Get("volume_uuid"), volume_);
  std::vector<std::string> statKeys;
  for (const auto& m : space.tree.get_child("statfs")) {
    statKeys.push_back(m.first);
  }
  // The order is compared through a vector, as the map above sorts its keys.
  EXPECT_EQ(statKeys, (std::vector<std::string>{"bsize", "blocks", "bfree", "bavail", "files",
                                                "ffree", "fsid", "namelen"}));
  for (const auto& [key, first] : before) {
    const uint64_t got =
        std::stoull(space.tree.get<std::string>(ptree::path_type("statfs/" + key, '/'), "0"));
    // min and max allow a count to move either way. If bfree reads 100 before and 98 after, a
    // reply from 98 to 100 is accepted.
    EXPECT_GE(got, std::min(first, after.at(key))) << key;
    EXPECT_LE(got, std::max(first, after.at(key))) << key;
    // For these members the two reads must be equal, so the bounds above become an exact match.
    if (key == "bsize" || key == "fsid" || key == "namelen") {
      EXPECT_EQ(first, after.at(key)) << key;
    }
  }

  const Reply objects = Rpc(Req("get_zarn_object_list"));
  EXPECT_EQ(objects.status, TSK_OK) << objects.text;
  KOLMUUIDSet expected;
  // The chunk store's own list gives the expected number of objects.
  OnFiber([&] { ASSERT_EQ(KOLMChunkStore::GetZARNObjList(server(), &expected), TSK_OK); });
  std::vector<std::string> listed;
  std::set<std::string> unique;
  for (const auto& e : objects.tree.get_child("object_list")) {
    EXPECT_EQ(e.first, "");
    listed.push_back(e.second.data());
    unique.insert(e.second.data());
  }
  // The set drops repeats, so equal sizes mean that no object was listed twice.
  EXPECT_EQ(unique.size(), listed.size());
  EXPECT_EQ(listed.size(), expected.size());
  EXPECT_TRUE(unique.count(root_)) << objects.text;
  // Each object is a file of the store.
  std::string names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(server()->param_.dir)) {
    // The newline keeps neighbouring file names apart, so that an object's UUID cannot match
    // across the end of one and the start of the next.
    names += e.path().filename().string() + "\n";
  }
  for (const std::string& o : listed) {
    EXPECT_NE(names.find(o), std::string::npos) << o;
  }
}

TEST_F(ServerRpcTest, ExtendedAttributes) {
  // Without `values` the flag is left out of the request altogether and the reply lists names
  // only.
  auto list = [&](bool values) {
    return Rpc(Req("listxattr", std::string("\"file_path\": \"f\"") +
                                    (values ? ", \"get_xattr_value\": \"true\"" : "")));
  };
  const Reply bare = list(false);
  EXPECT_EQ(bare.status, TSK_OK) << bare.text;
  // A file without attributes gets no "xattr_list" member at all, rather than an empty one.
  EXPECT_EQ(bare.keys, (std::vector<std::string>{"status", "status_code"}));

  const Reply set = Rpc(Req(
      "setxattr", "\"file_path\": \"f\", \"xattr_list\": {\"user.a\":\"1\",\"user.b.c\":\"2\"}"));
  EXPECT_EQ(set.status, TSK_OK) << set.text;
  EXPECT_EQ(set.keys, (std::vector<std::string>{"status", "status_code"}));

  const Reply names = list(false);
  std::vector<std::string> got;
  for (const auto& e : names.tree.get_child("xattr_list")) {
    EXPECT_EQ(e.first, "");
    got.push_back(e.second.data());
  }
  // Sorted because the test does not depend on the order in which the names are listed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"user.a", "user.b.c"})) << names.text;
  // Values: one member per attribute, the dots inside one key.
  for (const char* word : {"true", "1"}) {
    // The path here is "/f" while the other requests use "f"; both must reach the same file.
    const Reply withValues = Rpc(Req(
        "listxattr", std::string("\"file_path\": \"/f\", \"get_xattr_value\": \"") + word + "\""));
    std::map<std::string, std::string> pairs;
    for (const auto& e : withValues.tree.get_child("xattr_list")) {
      // Iterating takes the key as it is, so "user.b.c" is not split at its dots.
      pairs[e.first] = e.second.data();
    }
    EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"user.a", "1"}, {"user.b.c", "2"}}))
        << withValues.text;
  }
  // Only 0, 1, false and true are flags: anything else lists names.
  const Reply odd = Rpc(Req("listxattr", "\"file_path\": \"f\", \"get_xattr_value\": \"yes\""));
  // An empty first key means array elements, the names form; with values the first key would be an
  // attribute's name.
  EXPECT_EQ(odd.tree.get_child("xattr_list").begin()->first, "") << odd.text;

  // An empty value removes an existing attribute and makes a missing one.
  const Reply empty = Rpc(
      Req("setxattr", "\"file_path\": \"f\", \"xattr_list\": {\"user.b.c\":\"\",\"user.e\":\"\"}"));
  EXPECT_EQ(empty.status, TSK_OK) << empty.text;
  // Values are needed here, to show that "user.e" exists with an empty text and "user.b.c" is
  // gone.
  const Reply after = list(true);
  std::map<std::string, std::string> pairs;
  for (const auto& e : after.tree.get_child("xattr_list")) {
    pairs[e.first] = e.second.data();
  }
  EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"user.a", "1"}, {"user.e", ""}}))
      << after.text;

  // A missing name fails alone: the others are still deleted.
  const Reply del =
      Rpc(Req("delxattr", "\"file_path\": \"f\", \"xattr_list\": [\"user.a\",\"user.none\"]"));
  EXPECT_EQ(del.status, TSK_FAILURE) << del.text;
  EXPECT_EQ(del.keys, (std::vector<std::string>{"error_list", "status", "status_code"}));
  // TSK_FAILURE in decimal, 0x0bad0001; written out so that the number on the wire is fixed as
  // well as the constant.
  EXPECT_EQ(del.Get("status_code"), "195887105");
  const auto errors = del.tree.get_child("error_list");
  ASSERT_EQ(errors.size(), 1u) << del.text;
  // The error list is keyed by attribute name and holds only the one that failed.
  EXPECT_EQ(errors.begin()->first, "user.none");
  const Reply last = list(false);
  got.clear();
  for (const auto& e : last.tree.get_child("xattr_list")) {
    got.push_back(e.second.data());
  }
  // "user.a" was deleted although its request reported a failure.
  EXPECT_EQ(got, std::vector<std::string>{"user.e"}) << last.text;
  // An empty list succeeds.
  EXPECT_EQ(Rpc(Req("delxattr", "\"file_path\": \"f\", \"xattr_list\": []")).status, TSK_OK);
}

// Pages of one reply each, whatever the bytes: together every regular file
// once with its bytes, never a directory, and the files no reply can carry
// as text in "large_file_list".
TEST_F(ServerRpcTest, SmallFilePagesFitAndProgress) {
  MakeDir("", "d");
  std::map<std::string, std::string> want;
  // 70 files of 1000 bytes are more than one reply holds, which forces a second page. The letters
  // repeat after 26 files, so s00 and s26 have equal contents and only the name tells them apart.
  for (int i = 0; i < 70; i++) {
    char name[16];
    snprintf(name, sizeof name, "s%02d", i);
    want[name] = std::string(1000, static_cast<char>('a' + i % 26));
    MakeFile("d", name, want[name]);
  }
  // An empty file must still be listed, with an empty text.
  MakeFile("d", "empty", "");
  want["empty"] = "";
  // The directory is not added to `want`, so listing it would break the comparison of the maps.
  MakeDir("d", "sub");
  {
    const Reply first = Rpc(Req("listsmallfile", "\"version\": \"1\", \"dir_path\": \"d\""));
    EXPECT_EQ(first.status, TSK_OK);
    // The offset must be there because files remain; on failure the size of the reply is printed
    // instead of its long text.
    EXPECT_TRUE(first.Has("next_offset")) << first.text.size();
    EXPECT_GT(first.tree.get_child("file_list").size(), 50u);
    // Counted at their written size, the files fill the frame.
    EXPECT_GT(first.text.size(), KOLMServer::kRpcReplyRoom - 1100);
    EXPECT_FALSE(first.Has("large_file_list"));
  }
  // Starts again from the first page, so the pages are counted independently of the single request
  // above.
  Listing all = ListAll("d");
  EXPECT_EQ(all.pages, 2);
  EXPECT_EQ(all.files, want);
  EXPECT_EQ(all.smallTwice, 0);
  EXPECT_TRUE(all.large.empty());
  // On a connection of a smaller message size the pages are cut to it.
  room_ = 8192 - 11;
  all = ListAll("d");
  // A reply of 8181 bytes has room for at most eight files of 1000 bytes, so the 70 files need at
  // least nine pages.
  EXPECT_GE(all.pages, 9);
  EXPECT_EQ(all.files, want);
  EXPECT_EQ(all.smallTwice, 0);
  EXPECT_TRUE(all.large.empty());
  // ListAll uses room_ for its requests, so the full size must be back before the next directory
  // is listed.
  room_ = KOLMServer::kRpcReplyRoom;

  // Bytes that grow when escaped, bytes that are not UTF-8 and files past
  // the small size.
  MakeDir("", "e");
  std::set<std::string> wantLarge = {"big", "high"};
  MakeFile("e", "big", std::string(100 * 1024, 'x'));
  std::string high;
  // The counter is an int because an unsigned char could never exceed 0xff and the loop would not
  // end. The 128 bytes start with a continuation byte, so they are not valid UTF-8.
  for (int c = 0x80; c <= 0xff; c++) {
    high.push_back(static_cast<char>(c));
  }
  MakeFile("e", "high", high);
  for (int i = 0; i < 20; i++) {
    const std::string name = "ctl" + std::to_string(i);
    // JSON writes the byte 0x01 as six characters, so 60000 bytes grow to 360000. These files
    // count as large because of their escaped size, although each is shorter than "big".
    MakeFile("e", name, std::string(60000, '\x01'));
    wantLarge.insert(name);
  }
  // The newline, the quotes, the slash and the two-byte letter must all come back unchanged after
  // escaping and parsing.
  MakeFile("e", "text", "line\n\"quoted\"/é");
  all = ListAll("e");
  EXPECT_EQ(all.files, (std::map<std::string, std::string>{{"text", "line\n\"quoted\"/é"}}));
  EXPECT_EQ(std::set<std::string>(all.large.begin(), all.large.end()), wantLarge);
  // Together with the set comparison above, equal sizes show that no large file was reported
  // twice.
  EXPECT_EQ(all.large.size(), wantLarge.size());

  // The snapshot directory (its own reader) holds directories only; the
  // root lists f.
  ASSERT_EQ(Run("snapshotvolume -n=s1").status, TSK_OK);
  const Listing snaps = ListAll(".kolm/snapshot");
  EXPECT_TRUE(snaps.files.empty());
  EXPECT_TRUE(snaps.large.empty());
  // The exact match also shows that "d" and "e", created above in the same directory, are not
  // listed.
  EXPECT_EQ(ListAll("/").files, (std::map<std::string, std::string>{{"f", "abc"}}));
}

TEST_F(ServerRpcTest, SnapshotSpace) {
  ASSERT_EQ(Run("snapshotvolume -n=s1").status, TSK_OK);
  // Created before the request, so that the lines logged while it is handled are captured.
  LogCapture log;
  const Reply r = Rpc(Req("get_snapshot_space", "\"version\": \"1\", \"snapshot_name\": \"s1\""));
  EXPECT_EQ(r.status, TSK_OK) << r.text;
  EXPECT_EQ(r.keys,
            (std::vector<std::string>{"rootmcs_uuid", "volume_uuid", "snapshot_name", "block_size",
                                      "blocks_shared", "total_blocks", "status", "status_code"}));
  EXPECT_EQ(r.Get("block_size"), "4096");
  EXPECT_EQ(r.Get("snapshot_name"), "s1");
  EXPECT_EQ(r.Get("volume_uuid"), volume_);
  EXPECT_TRUE(LogCapture::Contains(std::string(server()->GetName()) + ": snap: ")) << r.text;
  // Ties the reply to the log: "blocks_shared" must be the logged sharedBlks and "total_blocks"
  // the logged ownedBlocks.
  EXPECT_TRUE(LogCapture::Contains("sharedBlks=" + r.Get("blocks_shared") +
                                   " ownedBlocks=" + r.Get("total_blocks")));

  const Reply unknown =
      Rpc(Req("get_snapshot_space", "\"version\": \"1\", \"snapshot_name\": \"nosuch\""));
  // The test fixes no particular code, only that the request fails; the reply then carries no
  // figures and no reason.
  EXPECT_NE(unknown.status, TSK_OK) << unknown.text;
  EXPECT_EQ(unknown.keys, (std::vector<std::string>{"status", "status_code"})) << unknown.text;
}

}  // namespace
