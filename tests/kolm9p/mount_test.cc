// Mounting, unmounting and the file-system switch operations of the module
// against a kolmd on a scratch directory, driven through an in-process
// switch: the mount string and the "mount" node with their refusals, the
// busy check and its unmounting mark, and the operation tables.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kolm9p/fs_ops.h"
#include "tests/kolm9p/kolm9p_fixture.h"
#include "tests/kolm9p/kolmd_fixture.h"
#include "tests/kolm9p/test_switch.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

namespace {

using kolm_test::Daemon;
using kolm_test::ReadWholeFile;
using kolm_test::ScratchDir;

// Stores the pointer of the caller's string and makes no copy. The string must outlive the
// parameter, which is why the case tables below use named strings and not temporaries.
JEK_Param Str(const std::string& s) {
  JEK_Param p{};
  p.type = JEK_PARAM_STRING;
  p.stringValue = s.c_str();
  return p;
}
JEK_Param Int(int64_t v) {
  JEK_Param p{};
  p.type = JEK_PARAM_INT;
  p.intValue = v;
  return p;
}
JEK_ParamList List(std::initializer_list<JEK_Param> params) {
  JEK_ParamList list{};
  for (const JEK_Param& p : params) {
    list.params[list.count++] = p;
  }
  return list;
}

// Views the switch's opaque identifier as the module's own layout by copying the bytes, which
// avoids a pointer cast between unrelated types.
KOLM9PObjectID Oid(const FSS_ObjectID& id) {
  KOLM9PObjectID oid;
  std::memcpy(&oid, &id, sizeof(oid));
  return oid;
}

// The identifier is packed: its fields are read by value.
uint64_t QidPathOf(const FSS_ObjectID& id) {
  uint64_t v = Oid(id).qidPath;
  return v;
}
uint32_t KindOf(const FSS_ObjectID& id) {
  uint32_t v = Oid(id).kind;
  return v;
}
uint16_t FsTypeOf(const FSS_ObjectID& id) {
  uint16_t v = Oid(id).fsType;
  return v;
}
uint16_t DataLengthOf(const FSS_ObjectID& id) {
  uint16_t v = Oid(id).dataLength;
  return v;
}

// Counts the set bits of the volume's fid pool under the volume lock. Tests take the count before
// and after an operation: an equal number means that the operation gave back the fids it took.
uint32_t FidsInUse(KOLM9PVolume* volume) {
  uint32_t n = 0;
  tsk_SpinlockLock(volume->lock);
  for (uint32_t b = tsk_BitVectorNextBit(volume->fidPool, 0, true); b != BITVECTOR_NONE;
       b = tsk_BitVectorNextBit(volume->fidPool, b + 1, true)) {
    n++;
  }
  tsk_SpinlockUnlock(volume->lock);
  return n;
}

// All tests of the suite share one kolmd, held in static members, while each test has its own
// switch_ and mounts for itself. Tests should use the labels "m1" and "m2", since TearDown
// unmounts no others.
class KOLM9PMountTest : public KOLM9PModuleTest {
 protected:
  static void SetUpTestSuite() {
    kolmd_.Start();
    dir_ = kolmd_.dir;
    daemon_ = kolmd_.daemon;
    store_ = kolmd_.store;
    port_ = kolmd_.port;
  }
  static void TearDownTestSuite() {
    kolmd_.Stop();
    daemon_ = nullptr;
    dir_ = nullptr;
  }

  // Runs the leak checks common to all tests: preemption is enabled again, no switch entry is
  // still held, and the volume list ends up empty. A volume left mounted is unmounted here, and
  // that unmount must succeed, so an object still in use fails the test.
  void TearDown() override {
    EXPECT_EQ(CpuSched_PreemptionDepth(), 0);
    EXPECT_EQ(switch_.HeldEntries(), 0);
    for (const std::string& label : {std::string("m1"), std::string("m2")}) {
      if (Volume(label) != nullptr) {
        EXPECT_EQ(Umount(label), TSK_OK) << label;
      }
    }
    EXPECT_EQ(kolm9p.volumes.next, &kolm9p.volumes);
    // The base class comes last, because the checks above still use the loaded module and its
    // volume list.
    KOLM9PModuleTest::TearDown();
  }

  // Takes the module lock for the lookup alone. The pointer is good only while nothing removes the
  // volume, so tests call this when no other thread can be unmounting it.
  static KOLM9PVolume* Volume(const std::string& label) {
    tsk_SpinlockLock(kolm9p.lock);
    KOLM9PVolume* v = KOLM9PVolumeLookupByLabel(label.c_str());
    tsk_SpinlockUnlock(kolm9p.lock);
    return v;
  }

  // Calls the handler of the "mount" node directly with a parameter list, as a write to the node
  // would. The preemption check also covers refusals, so an early return that leaves preemption
  // disabled is caught.
  TSK_ReturnStatus NodeMount(const JEK_ParamList& params) {
    TSK_ReturnStatus status = kolm9pVSINodes[0].set(&kolm9pVSINodes[0], 0, &params);
    EXPECT_EQ(CpuSched_PreemptionDepth(), 0);
    return status;
  }
  // The node expects four parameters in this order: IP address, port, volume locator, label.
  TSK_ReturnStatus Mount(const std::string& label = "m1") {
    std::string addr = "127.0.0.1";
    return NodeMount(List({Str(addr), Int(port_), Str(store_), Str(label)}));
  }
  // The second node takes just the label. The status goes back unchecked, as callers also use this
  // to provoke TSK_BUSY and TSK_NOT_FOUND.
  TSK_ReturnStatus Umount(const std::string& label) {
    JEK_ParamList params = List({Str(label)});
    TSK_ReturnStatus status = kolm9pVSINodes[1].set(&kolm9pVSINodes[1], 0, &params);
    EXPECT_EQ(CpuSched_PreemptionDepth(), 0);
    return status;
  }

  // The returned object carries one use, which the caller gives back with switch_.Put. A missing
  // Put makes the next unmount busy.
  FSS_Object* Get(const FSS_ObjectID& oid) {
    TSK_ReturnStatus status;
    FSS_Object* o = switch_.Get(oid, &status);
    EXPECT_EQ(status, TSK_OK);
    EXPECT_EQ(CpuSched_PreemptionDepth(), 0);
    return o;
  }
  // Checks the status against `want`. When a failure is expected, the returned identifier means
  // nothing and is dropped by the callers.
  FSS_ObjectID Lookup(FSS_Object* dir, const char* name, TSK_ReturnStatus want = TSK_OK) {
    FSS_ObjectID out{};
    EXPECT_EQ(KOLM9PLookup(dir, name, &out), want) << name;
    EXPECT_EQ(CpuSched_PreemptionDepth(), 0);
    return out;
  }
  // The mounted volume's root directory object; one use.
  FSS_Object* Root(const std::string& label = "m1") {
    // The volume object answers any name with the root directory, so the name passed here does not
    // matter. The volume object is put back at once, as the root's identifier is enough to get the
    // root.
    FSS_Object* vol = Get(switch_.VolumeOID(label));
    FSS_ObjectID root = Lookup(vol, "anything");
    switch_.Put(vol);
    return Get(root);
  }
  // The default volume's UUID, from the "volumes/default" link.
  std::string DefaultVolume() {
    FSS_Object* root = Root();
    FSS_Object* volumes = Get(Lookup(root, "volumes"));
    FSS_Object* link = Get(Lookup(volumes, "default"));
    char target[256];
    size_t length = 0;
    EXPECT_EQ(KOLM9PReadlink(link, target, sizeof(target), &length), TSK_OK);
    switch_.Put(link);
    switch_.Put(volumes);
    switch_.Put(root);
    // The link's target begins with the volume's UUID, whose text form is 36 characters long; the
    // rest is cut off.
    return std::string(target, length).substr(0, 36);
  }

  static KOLM9PSuiteKolmd kolmd_;
  static ScratchDir* dir_;
  static Daemon* daemon_;
  static std::string store_;
  static uint16_t port_;
  KOLM9PTestSwitch switch_;
};

KOLM9PSuiteKolmd KOLM9PMountTest::kolmd_;
ScratchDir* KOLM9PMountTest::dir_ = nullptr;
Daemon* KOLM9PMountTest::daemon_ = nullptr;
std::string KOLM9PMountTest::store_;
uint16_t KOLM9PMountTest::port_ = 0;

// One good mount comes first, to learn the UUID of a volume that exists. It is unmounted again so
// that the list is empty at the start, and the checks after each refusal can demand that it still
// is.
TEST_F(KOLM9PMountTest, NodeMountRefusalsLeaveNothingBehind) {
  ASSERT_EQ(Mount(), TSK_OK);
  std::string volume = DefaultVolume();
  ASSERT_EQ(volume.size(), 36u);
  ASSERT_EQ(Umount("m1"), TSK_OK);
  EXPECT_EQ(switch_.Mounted(), 0u);

  std::string ip = "127.0.0.1";
  std::string localhost = "localhost";
  std::string label = "m1";
  std::string abc = "abc";
  // The live volume by name: attached, then refused by the global-id set-up.
  std::string named = store_ + ":" + volume;
  struct Case {
    JEK_ParamList params;
    const char* line;
    TSK_ReturnStatus status;
  };
  // A status of 0 stands for "any failure", used where the connection is refused. The case with
  // the named volume appears twice with the same parameters, because one refusal logs two lines
  // and each case looks for one.
  const Case cases[] = {
      {List({Str(localhost), Int(port_), Str(store_), Str(label)}),
       "Failed to parse IP address 'localhost'", TSK_BAD_PARAM},
      {List({Str(ip), Int(70000), Str(store_), Str(label)}), "Invalid port number 70000",
       TSK_BAD_PARAM},
      {List({Str(ip), Int(-1), Str(store_), Str(label)}), "Invalid port number -1", TSK_BAD_PARAM},
      {List({Str(ip), Int(port_), Str(named), Str(label)}), "failed to use globalId.",
       TSK_BAD_PARAM},
      {List({Str(ip), Int(port_), Str(named), Str(label)}), "Failed to add volume 'm1' for",
       TSK_BAD_PARAM},
      {List({Str(ip), Int(port_), Str(abc), Str(label)}), "Failed to parse vol locator 'abc'",
       TSK_BAD_PARAM},
      {List({Str(ip), Int(KOLM9PDeadPort()), Str(store_), Str(label)}), "Failed to connect socket", 0},
      {List({Str(ip), Int(port_), Str(store_)}), "count: 3", TSK_BAD_PARAM},
      {List({Int(1), Int(port_), Str(store_), Str(label)}), "Failed to get ipStr",
       JEK_STATUS_BAD_TYPE},
      {List({Str(ip), Str(ip), Str(store_), Str(label)}), "Failed to get port",
       JEK_STATUS_BAD_TYPE},
      {List({Str(ip), Int(port_), Int(2), Str(label)}), "Failed to get volLocStr",
       JEK_STATUS_BAD_TYPE},
      {List({Str(ip), Int(port_), Str(store_), Int(3)}), "Failed to get labelStr",
       JEK_STATUS_BAD_TYPE},
  };
  for (const Case& c : cases) {
    KOLM9PLogCapture::Clear();
    TSK_ReturnStatus status = NodeMount(c.params);
    if (c.status == 0) {
      EXPECT_NE(status, TSK_OK) << c.line;
    } else {
      EXPECT_EQ(status, c.status) << c.line;
    }
    EXPECT_TRUE(KOLM9PLogCapture::Contains(c.line)) << c.line;
    // A refused mount may leave neither a volume in the module's list nor an entry in the switch,
    // even when it failed after attaching to the server.
    EXPECT_EQ(kolm9p.volumes.next, &kolm9p.volumes) << c.line;
    EXPECT_EQ(switch_.Mounted(), 0u) << c.line;
  }
}

TEST_F(KOLM9PMountTest, MountStringMountsOnceAndUnmountCleanRemoves) {
  std::string p = std::to_string(port_);
  struct Case {
    std::string text;
    const char* line;  // null: no message
  };
  // The text has to be "9P", locator, address, port and label. A different protocol word or a
  // missing label is refused without a log line, as such a string may be meant for another file
  // system; a well-formed string with a bad port or locator does get one.
  const Case refused[] = {
      {"9p " + store_ + " 127.0.0.1 " + p + " m1", nullptr},
      {"9P2000 " + store_ + " 127.0.0.1 " + p + " m1", nullptr},
      {"9P " + store_ + " 127.0.0.1 " + p, nullptr},
      {"9P " + store_ + " 127.0.0.1 70000 m1", "Invalid port number 70000"},
      {"9P abc 127.0.0.1 " + p + " m1", "Failed to parse vol locator 'abc'"},
  };
  for (const Case& c : refused) {
    KOLM9PLogCapture::Clear();
    EXPECT_EQ(KOLM9PMountInit(c.text.c_str(), nullptr), TSK_BAD_PARAM) << c.text;
    EXPECT_EQ(CpuSched_PreemptionDepth(), 0);
    if (c.line != nullptr) {
      EXPECT_TRUE(KOLM9PLogCapture::Contains(c.line)) << c.text;
    } else {
      EXPECT_TRUE(KOLM9PLogCapture::Starting("kolm_9p").empty()) << c.text;
    }
    EXPECT_EQ(kolm9p.volumes.next, &kolm9p.volumes);
  }

  std::string good = "9P " + store_ + " 127.0.0.1 " + p + " m1";
  FSS_ObjectID oid{};
  ASSERT_EQ(KOLM9PMountInit(good.c_str(), &oid), TSK_OK);
  FSS_ObjectID cached = switch_.VolumeOID("m1");
  // The identifier returned by the mount must match the cached one byte for byte, as it is what
  // the unmount below looks up.
  EXPECT_EQ(std::memcmp(&oid, &cached, sizeof(oid)), 0);
  EXPECT_EQ(KindOf(oid), uint32_t{KOLM9P_OBJ_VOL});
  EXPECT_EQ(FsTypeOf(oid), KOLM9P_FS_ID);
  EXPECT_EQ(DataLengthOf(oid), 84);
  // The volume object is no file on the server, so its qid path is all ones and not a real number.
  EXPECT_EQ(QidPathOf(oid), ~uint64_t{0});
  EXPECT_TRUE(KOLM9PLogCapture::Contains("Mounting FSS_Probe 'kolm_9p:" + store_));

  // The same string again finds the volume complete and reports TSK_EXISTS; the first mount stays
  // as it was.
  EXPECT_EQ(KOLM9PMountInit(good.c_str(), nullptr), TSK_EXISTS);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("volume already mounted"));

  ASSERT_EQ(KOLM9PUmountClean(&oid), TSK_OK);
  EXPECT_EQ(Volume("m1"), nullptr);
  EXPECT_EQ(switch_.Mounted(), 0u);
  // The identifier still has its old bytes, but no volume belongs to it any more, so a second
  // unmount is an ordinary "not found".
  EXPECT_EQ(KOLM9PUmountClean(&oid), TSK_NOT_FOUND);
  EXPECT_TRUE(
      KOLM9PLogCapture::Contains("Failed to find kolm_9p volume for unmounting, OID 9b9b 84"));
  EXPECT_EQ(CpuSched_PreemptionDepth(), 0);

  // A probe that enters nothing: the mount string fails and removes the
  // volume; the node's mount stays added, and the mount string then finds
  // it not completely mounted.
  switch_.enterProbed = false;
  EXPECT_EQ(KOLM9PMountInit(good.c_str(), nullptr), TSK_NOT_FOUND);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("Failed to find m1 from volume cache."));
  EXPECT_EQ(Volume("m1"), nullptr);
  ASSERT_EQ(Mount(), TSK_OK);
  EXPECT_EQ(KOLM9PMountInit(good.c_str(), nullptr), TSK_BUSY);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("volume not completely mounted"));
  EXPECT_EQ(Umount("m1"), TSK_NOT_FOUND);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("Volume 'm1' is not found in vcfs"));
  // The node's unmount cannot clear this state, since the switch knows no such volume. The volume
  // is therefore taken out directly; otherwise TearDown would find "m1" and fail to unmount it.
  KOLM9PVolumeRemove(Volume("m1"));
  EXPECT_EQ(Umount("m1"), TSK_NOT_FOUND);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("Volume 'm1' not found"));
}

TEST_F(KOLM9PMountTest, BusyCheckMarksTheVolumeAndAFailedUnmountClearsTheMark) {
  ASSERT_EQ(Mount(), TSK_OK);
  // The label is new but the locator is the same, and a volume can be mounted only once.
  ASSERT_EQ(Mount("m2"), TSK_EXISTS);
  std::string device = std::string("kolm_9p:") + Volume("m1")->locatorText;

  FSS_Object opened{};
  ASSERT_EQ(KOLM9POpen(device.c_str(), 0, &opened), TSK_OK);
  EXPECT_EQ(Umount("m1"), TSK_BUSY);
  // The count is 2 with a single open, so a mounted volume that nobody has opened counts 1, and
  // the busy check has to allow for that.
  EXPECT_TRUE(KOLM9PLogCapture::Contains("m1: volume is busy (refCount: 2)"));
  EXPECT_EQ(KOLM9PClose(&opened, 0), TSK_OK);
  // Close clears privateData, so the object keeps no pointer to the volume after giving up its
  // reference.
  EXPECT_EQ(opened.privateData, nullptr);

  // Between the busy check and the unmount, opens are refused.
  int refusedOpens = 0;
  // The hook runs inside Umount, when the switch is asked for the device. Both ways to reach the
  // volume, opening by name and asking for its object, have to be refused at that point for the
  // count to rise.
  switch_.onFindByDevice = [&] {
    FSS_Object o{};
    if (KOLM9POpen(device.c_str(), 0, &o) == KOLM9P_STATUS_NO_VOLUME &&
        KOLM9PGetVolumeObject(Volume("m1")->locator, &o) == KOLM9P_STATUS_NO_VOLUME) {
      refusedOpens++;
    }
  };
  // Makes the unmount fail after the mark has been set, the path on which the module must take the
  // mark back. If it stayed, the opens further down would be refused for good.
  tsk_TestFailCall("VC_UnmountVolume", TSK_IO_ERROR);
  EXPECT_EQ(Umount("m1"), TSK_IO_ERROR);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("VC_UnmountVolume failed"));
  EXPECT_EQ(refusedOpens, 1);
  // The hook refers to local variables and would run again in the unmounts below, so it is taken
  // out first.
  switch_.onFindByDevice = nullptr;

  // The mark is gone again.
  ASSERT_EQ(KOLM9POpen(device.c_str(), 0, &opened), TSK_OK);
  EXPECT_EQ(KOLM9PClose(&opened, 0), TSK_OK);

  // Openers racing an unmount: it succeeds only once none holds the volume,
  // and no open succeeds after it.
  std::atomic<bool> unmounted{false};
  std::atomic<int> lateOpens{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 4; t++) {
    openers.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        // The flag is read before the open. An open that succeeds counts as late only if the
        // unmount had already returned when it began; one that overlaps the unmount is allowed to
        // win.
        bool before = unmounted.load();
        FSS_Object o{};
        if (KOLM9POpen(device.c_str(), 0, &o) == TSK_OK) {
          if (before) {
            lateOpens++;
          }
          KOLM9PClose(&o, 0);
        }
        EXPECT_EQ(CpuSched_PreemptionDepth(), 0);
      }
    });
  }
  TSK_ReturnStatus status;
  // TSK_BUSY is expected while an opener holds the volume, so the unmount is tried again until it
  // gets another status.
  while ((status = Umount("m1")) == TSK_BUSY) {
    std::this_thread::yield();
  }
  EXPECT_EQ(status, TSK_OK);
  // Set only after Umount has returned, otherwise a thread could see the flag while opens may
  // still succeed.
  unmounted = true;
  for (std::thread& t : openers) {
    t.join();
  }
  EXPECT_EQ(lateOpens.load(), 0);
  EXPECT_EQ(Volume("m1"), nullptr);
}

// A time of exactly 0 s and 0 ns asks for the server's own clock and sets just the attribute bit,
// 0x10 or 0x20. Any other time adds a second bit: atime 1000 gives 0x10 | 0x80 = 0x90, and mtime
// -7 gives 0x20 | 0x100 = 0x120. A nanosecond part alone is enough, as the 0 s, 5 ns case shows.
TEST_F(KOLM9PMountTest, SetAttrMasksAsMended) {
  struct Case {
    uint32_t mask;
    int32_t seconds;
    int32_t nanos;
    uint32_t valid;
  };
  const Case cases[] = {
      {FSS_SET_ATTR_HWVERSION, 0, 0, 0},
      {FSS_SET_ATTR_ATIME, 0, 0, 0x10},
      {FSS_SET_ATTR_ATIME, 1000, 0, 0x90},
      {FSS_SET_ATTR_ATIME, 0, 5, 0x90},
      {FSS_SET_ATTR_MTIME, 0, 0, 0x20},
      {FSS_SET_ATTR_MTIME, -7, 0, 0x120},
      {FSS_SET_ATTR_SIZE | FSS_SET_ATTR_MODE | FSS_SET_ATTR_UID | FSS_SET_ATTR_GID, 0, 0, 0xf},
  };
  for (const Case& c : cases) {
    FSS_FileAttr attrs{};
    attrs.atime = attrs.mtime = c.seconds;
    attrs.atimeNs = attrs.mtimeNs = c.nanos;
    P9ObjectAttr out;
    EXPECT_EQ(KOLM9PSetAttrValid(c.mask, attrs, &out), c.valid) << std::hex << c.mask;
    // The wire record is packed: its fields are read by value.
    uint64_t atime = out.atime_sec;
    uint64_t mtime = out.mtime_sec;
    uint64_t sent = (c.mask & FSS_SET_ATTR_ATIME) != 0 ? atime : mtime;
    // 0x180 covers the two "use the given time" bits, 0x80 and 0x100. Without them no seconds may
    // be sent.
    if ((c.valid & 0x180) != 0) {
      // The seconds are sign-extended before they become unsigned, so -7 is sent as 2^64 - 7 and
      // not as 2^32 - 7.
      EXPECT_EQ(sent, static_cast<uint64_t>(static_cast<int64_t>(c.seconds)));
    } else {
      EXPECT_EQ(atime, 0u);
      EXPECT_EQ(mtime, 0u);
    }
  }
}

// Works through the life of one volume in a single test: walk to a directory, create, read and
// write, list, remove and unmount. Later parts use the files and counts of earlier ones, so the
// order of the blocks matters, and each Get needs its Put before the final unmount.
TEST_F(KOLM9PMountTest, OperationsOnTheVolume) {
  ASSERT_EQ(Mount(), TSK_OK);
  KOLM9PVolume* volume = Volume("m1");
  FSS_Object* vol = Get(switch_.VolumeOID("m1"));
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol->type, 1u);
  EXPECT_EQ(vol->ops, &p9FSOps);

  // Any name on the volume object is the root; ".." on the root is the
  // mount point, without a request.
  FSS_ObjectID rootId = Lookup(vol, "whatever");
  EXPECT_EQ(KindOf(rootId), uint32_t{KOLM9P_OBJ_DIR});
  EXPECT_EQ(QidPathOf(rootId), volume->rootQidPath);
  FSS_Object* root = Get(rootId);
  EXPECT_EQ(root->type, 2u);
  EXPECT_EQ(root->ops, &p9DirOps);
  FSS_ObjectID up = Lookup(root, "..");
  FSS_ObjectID mp = KOLM9PTestSwitch::MountPointOID();
  EXPECT_EQ(std::memcmp(&up, &mp, sizeof(up)), 0);
  FSS_FSAttr fsattrs;
  ASSERT_EQ(KOLM9PGetAttributes(vol, &fsattrs), TSK_OK);
  EXPECT_STREQ(fsattrs.fsType, "9P");
  EXPECT_STREQ(fsattrs.label, "m1");
  EXPECT_STREQ(fsattrs.extentKind, "notDCS");
  EXPECT_EQ(std::memcmp(&fsattrs.rootOID, &rootId, sizeof(rootId)), 0);

  // The default volume's directory.
  FSS_Object* volumes = Get(Lookup(root, "volumes"));
  FSS_Object* link = Get(Lookup(volumes, "default"));
  EXPECT_EQ(link->ops, &p9SymlinkOps);
  char target[256];
  size_t length = 0;
  ASSERT_EQ(KOLM9PReadlink(link, target, sizeof(target), &length), TSK_OK);
  std::string vname(target, length);
  // The first 36 characters of the link's target are also the name of the volume's directory under
  // "volumes".
  FSS_Object* vdir = Get(Lookup(volumes, vname.substr(0, 36).c_str()));
  FSS_Object* dir = Get(Lookup(vdir, "default"));

  // A missing name's lookup keeps no fid; a looked-up name neither.
  uint32_t fids = FidsInUse(volume);
  Lookup(dir, "missing", TSK_NOT_FOUND);
  Lookup(dir, std::string(256, 'n').c_str(), KOLM9P_STATUS_NAME_TOO_LONG);
  EXPECT_EQ(FidsInUse(volume), fids);

  struct CreateCase {
    std::string name;
    uint32_t type;
    TSK_ReturnStatus status;
    uint32_t kind;
  };
  const CreateCase creates[] = {
      {"f", FSS_TYPE_REGULAR, TSK_OK, KOLM9P_OBJ_FILE},
      {"d", FSS_TYPE_DIRECTORY, TSK_OK, KOLM9P_OBJ_DIR},
      {"p", FSS_TYPE_FIFO, TSK_OK, KOLM9P_OBJ_TMP},
      {"b", FSS_TYPE_BLOCKDEV, TSK_NOT_SUPPORTED, 0},
      {"s", FSS_TYPE_SOCKET, TSK_NOT_SUPPORTED, 0},
      {std::string(256, 'x'), FSS_TYPE_REGULAR, KOLM9P_STATUS_NAME_TOO_LONG, 0},
  };
  FSS_ObjectID fileId{};
  for (const CreateCase& c : creates) {
    FSS_CreateArgs args{c.type, c.type == FSS_TYPE_DIRECTORY ? 0755u : 0644u, 0, 0, 0};
    if (c.type == FSS_TYPE_FIFO) {
      // Sets the FIFO file-type bit in the mode next to the permission bits; the other types here
      // are passed with permissions alone.
      args.mode |= 0010000;
    }
    FSS_ObjectID out{};
    EXPECT_EQ(KOLM9PCreateFileObject(dir, c.name.c_str(), &args, &out), c.status) << c.name;
    if (c.status == TSK_OK) {
      EXPECT_EQ(FsTypeOf(out), KOLM9P_FS_ID);
      EXPECT_EQ(KindOf(out), c.kind) << c.name;
      // Looking the new name up again has to give the same qid path, so the identifier from the
      // creation and the one from a lookup mean the same file.
      FSS_ObjectID again = Lookup(dir, c.name.c_str());
      EXPECT_EQ(QidPathOf(again), QidPathOf(out)) << c.name;
    }
    if (c.name == "f") {
      fileId = out;
    }
  }
  EXPECT_EQ(FidsInUse(volume), fids);

  // The object's fid: walked by global id once, then from the qid map.
  int gets = switch_.GetObjectCalls();
  FSS_Object* file = Get(fileId);
  FSS_Object* same = Get(fileId);
  EXPECT_EQ(file, same);
  EXPECT_EQ(switch_.GetObjectCalls(), gets + 1);
  uint32_t fid1 = KOLM9P_NO_FID;
  uint32_t fid2 = KOLM9P_NO_FID;
  ASSERT_EQ(KOLM9PGetObjectFid(volume, Oid(fileId), &fid1), TSK_OK);
  ASSERT_EQ(KOLM9PGetObjectFid(volume, Oid(fileId), &fid2), TSK_OK);
  EXPECT_EQ(fid1, fid2);
  switch_.Put(same);

  // Writes and reads.
  ASSERT_EQ(KOLM9POpenFile(file), TSK_OK);
  std::string data = "contents of f";
  // The element has to lie directly behind the header, because the I/O calls get a pointer to the
  // header alone. The buffer's address is stored as a number, so the string must stay in place
  // during the call.
  struct {
    KOLM9PSgArray header;
    KOLM9PSgElem elem;
  } sg = {{KOLM9P_SG_VIRT_ADDR, 1, 1, 0},
          {0, reinterpret_cast<uint64_t>(data.data()), static_cast<uint32_t>(data.size()), 0}};
  uint64_t done = 0;
  // Flag 0x1 is refused as not implemented. In the calls below 0 writes and 0x8 reads.
  EXPECT_EQ(KOLM9PFileIO(file, &sg.header, 0x1, &done), TSK_NOT_IMPLEMENTED);
  ASSERT_EQ(KOLM9PFileIO(file, &sg.header, 0, &done), TSK_OK);
  EXPECT_EQ(done, data.size());
  std::string back(data.size(), '\0');
  // Points the same element at an empty buffer of equal length, so the comparison cannot pass on
  // the data that was written from.
  sg.elem.addr = reinterpret_cast<uint64_t>(back.data());
  ASSERT_EQ(KOLM9PFileIO(file, &sg.header, 0x8, &done), TSK_OK);
  EXPECT_EQ(back, data);
  EXPECT_EQ(KOLM9PCloseFile(file), TSK_OK);

  // Attributes; a given time is kept, "now" is the server's.
  FSS_FileAttr attrs;
  ASSERT_EQ(KOLM9PGetFileAttributes(file, &attrs), TSK_OK);
  EXPECT_EQ(attrs.size, data.size());
  EXPECT_EQ(attrs.fileType, uint32_t{FSS_TYPE_REGULAR});
  EXPECT_EQ(attrs.uniqueId, QidPathOf(fileId));
  EXPECT_EQ(attrs.flags & FSS_ATTR_REMOTE, FSS_ATTR_REMOTE);
  FSS_FileAttr set{};
  // A non-zero time, so this value is sent and kept, nanoseconds included, instead of the server's
  // clock.
  set.mtime = 1000000000;
  set.mtimeNs = 5;
  set.mode = 0600;
  ASSERT_EQ(KOLM9PSetFileAttributes(file, FSS_SET_ATTR_MTIME | FSS_SET_ATTR_MODE, &set), TSK_OK);
  ASSERT_EQ(KOLM9PGetFileAttributes(file, &attrs), TSK_OK);
  EXPECT_EQ(attrs.mtime, 1000000000);
  EXPECT_EQ(attrs.mtimeNs, 5);
  EXPECT_EQ(attrs.mode & 07777, 0600u);
  // All fields are zero again, so the same mtime request now means "now". The server's clock must
  // be later than the old value of 1000000000 for the check to hold.
  set = FSS_FileAttr{};
  ASSERT_EQ(KOLM9PSetFileAttributes(file, FSS_SET_ATTR_MTIME, &set), TSK_OK);
  ASSERT_EQ(KOLM9PGetFileAttributes(file, &attrs), TSK_OK);
  EXPECT_GT(attrs.mtime, 1000000000);
  EXPECT_EQ(KOLM9PSetFileAttributes(file, FSS_SET_ATTR_HWVERSION, &set), TSK_OK);

  // Extended attributes.
  const char value[] = "v1";
  // The length 2 leaves out the string's terminator, and the read must return the same two bytes.
  ASSERT_EQ(KOLM9PSetFileXattribute(file, "user.k", value, 2, 0), TSK_OK);
  char got[16] = {};
  size_t size = 0;
  ASSERT_EQ(KOLM9PGetFileXattribute(file, "user.k", got, sizeof(got), &size), TSK_OK);
  EXPECT_EQ(std::string(got, size), "v1");
  EXPECT_EQ(KOLM9PGetFileXattribute(file, nullptr, got, sizeof(got), &size), TSK_BAD_PARAM);
  EXPECT_EQ(KOLM9PSetFileXattribute(file, std::string(256, 'k').c_str(), value, 2, 0),
            KOLM9P_STATUS_NAME_TOO_LONG);
  switch_.Put(file);

  // Links: a 1000-byte target reads whole; only the caller's buffer cuts.
  uint32_t dfid = KOLM9P_NO_FID;
  // The request below is built by hand and needs the directory's fid, which the qid map already
  // holds because the directory object is in use.
  ASSERT_EQ(KOLM9PVolumeQidMapLookup(volume, QidPathOf(dir->oid), &dfid, nullptr), TSK_OK);
  std::string longTarget(1000, 't');
  // KOLM9PSymlink refuses a target of this length, as checked below, so the long link is made with
  // a raw TSYMLINK message. The test owns both the request and the reply frame and frees them.
  KOLM9PCmdFrame* request = KOLM9PFrameAllocWithOp(2048, TSYMLINK);
  ASSERT_NE(request, nullptr);
  request->desc.body.tsymlink->fid = dfid;
  std::snprintf(request->desc.body.tsymlink->name, P9_NAME_SIZE, "long");
  std::snprintf(request->desc.body.tsymlink->symtgt, P9_SYMTGT_SIZE, "%s", longTarget.c_str());
  request->desc.body.tsymlink->gid = 0;
  KOLM9PCmdFrame* reply = nullptr;
  EXPECT_EQ(KOLM9PCmdSerializeAndSend(volume, request, &reply), TSK_OK);
  KOLM9PFrameFree(request);
  KOLM9PFrameFree(reply);
  FSS_CreateArgs linkArgs{FSS_TYPE_SYMLINK, 0777, 0, 0, 0};
  EXPECT_EQ(KOLM9PSymlink(dir, "l2", &linkArgs, longTarget.c_str()), KOLM9P_STATUS_NAME_TOO_LONG);
  ASSERT_EQ(KOLM9PSymlink(dir, "short", &linkArgs, "f"), TSK_OK);
  FSS_Object* longLink = Get(Lookup(dir, "long"));
  struct ReadlinkCase {
    size_t buffer;
    size_t length;
  };
  // A 100-byte buffer gets 100 bytes of target: no room is kept for a terminator, and the length
  // is what was copied, not the full 1000.
  for (const ReadlinkCase& c : {ReadlinkCase{4096, 1000}, ReadlinkCase{100, 100}}) {
    std::vector<char> buf(c.buffer);
    ASSERT_EQ(KOLM9PReadlink(longLink, buf.data(), buf.size(), &length), TSK_OK);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(std::string(buf.data(), length), longTarget.substr(0, c.length));
  }
  switch_.Put(longLink);

  // Directory listing, rename, unlink and rmdir.
  std::vector<FSS_DirEntry> entries(64);
  FSS_DirResult result{};
  ASSERT_EQ(KOLM9PReaddir(dir, 64, 0, 77, entries.data(), &result), TSK_OK);
  // The caller's cookie comes back unchanged.
  EXPECT_EQ(result.cookie, 77u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < result.count; i++) {
    names.emplace_back(entries[i].name);
  }
  for (const char* n : {"f", "d", "p", "long", "short"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  // Going on from the offset of the last entry gives an empty result with the end mark, and that
  // is not an error.
  ASSERT_EQ(
      KOLM9PReaddir(dir, 64, entries[result.count - 1].nextOffset, 0, entries.data(), &result),
      TSK_OK);
  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(result.eof, 1);
  // The kernel's maximum cuts the listing; it goes on from the last offset.
  ASSERT_EQ(KOLM9PReaddir(dir, 2, 0, 0, entries.data(), &result), TSK_OK);
  ASSERT_EQ(result.count, 2u);
  EXPECT_EQ(result.eof, 0);
  // The full listing read before supplies the expected third name, so the check relies on the
  // server keeping its order between two reads.
  std::string third = names.size() > 2 ? names[2] : "";
  ASSERT_EQ(KOLM9PReaddir(dir, 1, entries[1].nextOffset, 0, entries.data(), &result), TSK_OK);
  ASSERT_EQ(result.count, 1u);
  EXPECT_EQ(std::string(entries[0].name), third);

  // An identifier whose global id names nothing: no object, no record, and
  // the reserved volume object goes back.
  KOLMGlobalId nothing = volume->rootGlobalId;
  nothing.objId = 0x7fffffff;
  KOLM9PObjectID bogus = KOLM9POidMake(volume->locator, KOLM9P_OBJ_FILE, 0x12345, nothing);
  FSS_ObjectID bogusId;
  std::memcpy(&bogusId, &bogus, sizeof(bogusId));
  TSK_ReturnStatus status;
  // Calls the switch directly, because the fixture's Get would report the expected failure as an
  // error.
  EXPECT_EQ(switch_.Get(bogusId, &status), nullptr);
  EXPECT_NE(status, TSK_OK);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("GetFileObject failed: FILE    qid: 0x12345"));
  EXPECT_EQ(CpuSched_PreemptionDepth(), 0);

  // Statistics with more free blocks than blocks count none used.
  P9FSAttr stats{};
  // With 10 blocks and 20 free, an unsigned subtraction would wrap to a huge number; the used
  // count has to be 0.
  stats.blocks = 10;
  stats.bfree = 20;
  KOLM9PFillFSStat(volume, vol, stats, &fsattrs);
  EXPECT_EQ(fsattrs.usedBlocks, 0u);
  EXPECT_TRUE(KOLM9PLogCapture::Contains("Found total block count less than free block count"));

  EXPECT_EQ(KOLM9PRenameFile(dir, "short", dir, "short2"), TSK_OK);
  Lookup(dir, "short", TSK_NOT_FOUND);
  for (const char* n : {"short2", "long", "p", "f"}) {
    EXPECT_EQ(KOLM9PUnlink(dir, n), TSK_OK) << n;
  }
  EXPECT_EQ(KOLM9PRmdir(dir, "d"), TSK_OK);
  // The directory is gone, so a second rmdir has to fail.
  EXPECT_NE(KOLM9PRmdir(dir, "d"), TSK_OK);

  // Stubs.
  EXPECT_EQ(KOLM9PSlotAs<TSK_ReturnStatus (*)()>(p9FSOps.slots[0])(), TSK_NOT_IMPLEMENTED);
  EXPECT_EQ(KOLM9PSlotAs<TSK_ReturnStatus (*)()>(p9FSOps.slots[6])(), TSK_NOT_SUPPORTED);
  EXPECT_EQ(KOLM9PSlotAs<TSK_ReturnStatus (*)()>(p9DirOps.slots[2])(), TSK_NOT_SUPPORTED);
  EXPECT_EQ(KOLM9PSetAttribute("x", 0, 0), TSK_NOT_SUPPORTED);

  // An unmount with objects in use is busy; once unused they are evicted,
  // their fids go back, and the root's and global-id directory's stay.
  switch_.Put(vol);
  // Only the volume object has been put back so far; the objects below it still count as uses and
  // keep the volume busy.
  EXPECT_EQ(Umount("m1"), TSK_BUSY);
  switch_.Put(dir);
  switch_.Put(vdir);
  switch_.Put(link);
  switch_.Put(volumes);
  switch_.Put(root);
  // Objects without users stay cached and keep their fids until they are evicted, so the cache is
  // emptied before the qid map is counted.
  OC_ClearAllCachesInt(0);
  EXPECT_EQ(switch_.CachedObjects(), 0u);
  EXPECT_EQ(tsk_HashCount(volume->qidMap), 2u);
  EXPECT_EQ(Umount("m1"), TSK_OK);
  EXPECT_EQ(Volume("m1"), nullptr);
}

TEST_F(KOLM9PMountTest, FileTypesAndIdentifiers) {
  struct Case {
    uint32_t dtype;
    uint32_t type;
  };
  // Each pair is the type in a directory entry and the switch's file type. An entry type without a
  // counterpart, 3 here, gives 0 and a log line, so a listing can go on.
  for (const Case& c : {Case{1, 7}, Case{2, 4}, Case{4, 2}, Case{6, 3}, Case{8, 1}, Case{10, 5},
                        Case{12, 6}, Case{3, 0}}) {
    EXPECT_EQ(KOLM9PDTypeToFSFileType(c.dtype), c.type) << c.dtype;
  }
  EXPECT_TRUE(KOLM9PLogCapture::Contains("Unhandled type: 0x3"));
  EXPECT_EQ(KOLM9PQidTypeToKind(0x80), uint32_t{KOLM9P_OBJ_DIR});
  EXPECT_EQ(KOLM9PQidTypeToKind(0x02), uint32_t{KOLM9P_OBJ_SYMLINK});
  EXPECT_EQ(KOLM9PQidTypeToKind(0x00), uint32_t{KOLM9P_OBJ_FILE});
  EXPECT_EQ(KOLM9PQidTypeToKind(0x40), uint32_t{KOLM9P_OBJ_TMP});

  KOLM9PVolLocator locator;
  ASSERT_EQ(KOLM9PParseVolLocator(store_.c_str(), &locator), TSK_OK);
  KOLMGlobalId id;
  id.objId = 42;
  FSS_ObjectID file;
  // An identifier can be built from a locator alone, so this part needs no mounted volume.
  KOLM9PObjectID made = KOLM9POidMake(locator, KOLM9P_OBJ_FILE, 7, id);
  std::memcpy(&file, &made, sizeof(file));
  FSS_ObjectID vol;
  ASSERT_EQ(KOLM9PGetVolumeOID(&file, &vol), TSK_OK);
  EXPECT_EQ(KindOf(vol), uint32_t{KOLM9P_OBJ_VOL});
  EXPECT_EQ(QidPathOf(vol), ~uint64_t{0});
  // The volume's identifier keeps the file's locator and replaces the rest: the kind becomes
  // KOLM9P_OBJ_VOL, the qid path all ones, and the global id the default one.
  EXPECT_EQ(std::memcmp(Oid(vol).locator, made.locator, sizeof(made.locator)), 0);
  EXPECT_EQ(KOLM9POidGlobalId(Oid(vol)), KOLMGlobalId{});
  EXPECT_EQ(KOLM9POidGlobalId(made), id);
  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_EQ(KOLM9PGetFileSystemIdentifier(&file, &a), TSK_OK);
  ASSERT_EQ(KOLM9PGetFileSystemIdentifier(&vol, &b), TSK_OK);
  // A file and its volume have to report the same file-system identifier, so it cannot depend on
  // the kind, qid path or global id, which differ between the two.
  EXPECT_EQ(a, b);

  // Nothing mounted: an open of any device name is refused.
  FSS_Object o{};
  // A foreign prefix, a locator that does not parse and a good locator without a mount all give
  // the same status, so a caller cannot tell them apart by it.
  for (const std::string& path :
       {std::string("other:") + store_, std::string("kolm_9p:abc"), "kolm_9p:" + store_}) {
    EXPECT_EQ(KOLM9POpen(path.c_str(), 0, &o), KOLM9P_STATUS_NO_VOLUME) << path;
  }
  EXPECT_EQ(CpuSched_PreemptionDepth(), 0);
}

}  // namespace
