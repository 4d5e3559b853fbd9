/*
 * Checks KOLMParam from the outside: the values a fresh record starts with, the directory it picks
 * up, copying, two growth sizes computed from its block shifts, and the text it dumps to the log.
 * Each test builds its own records, so no record passes between them. The working directory is
 * shared by the whole process, though, and the test that changes it has to change it back.
 */
#include "kolm/storage/param.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/runtime/runtime_fixture.h"

namespace {

TEST(ParamTest, Defaults) {
  const KOLMParam p;
  struct Case {
    const char* field;
    // Flags arrive here as 0 or 1, while strings, maps and UUIDs are entered as the result of an
    // emptiness test, so one integer comparison serves every row.
    uint64_t value;
    uint64_t expected;
  };
  const Case cases[] = {
      {"maxNumExtentsToUnmap", p.maxNumExtentsToUnmap, 3576},
      {"metaBlkShift", p.metaBlkShift, 13},
      {"dataBlkShift", p.dataBlkShift, 12},
      {"maxDCSShift", p.maxDCSShift, 46},
      {"oneGcs", p.oneGcs, true},
      {"useFixedMemSize", p.useFixedMemSize, false},
      {"listenOnAllInterfaces", p.listenOnAllInterfaces, false},
      {"useMoreCpus", p.useMoreCpus, false},
      {"pollManager", p.pollManager, false},
      {"enableAVScan", p.enableAVScan, false},
      {"enableFaultInj", p.enableFaultInj, false},
      {"enableLayeredFs", p.enableLayeredFs, false},
      {"enableFileClone", p.enableFileClone, false},
      {"enableStub", p.enableStub, false},
      {"skipLLogDeadlineFiber", p.skipLLogDeadlineFiber, false},
      {"debugInstrumentationA", p.debugInstrumentationA, false},
      {"debugInstrumentationB", p.debugInstrumentationB, false},
      {"readOnly", p.readOnly, false},
      {"skipPlog", p.skipPlog, false},
      {"skipLlog", p.skipLlog, false},
      {"oneChunkNumBytes", p.oneChunkNumBytes, 0x3fc0000000},
      {"metaStoreNumBytes", p.metaStoreNumBytes, 0x100000000},
      {"dcsMetaStoreNumBytes", p.dcsMetaStoreNumBytes, 0x100000000},
      {"dataStoreNumBytes", p.dataStoreNumBytes, 0x100000000},
      {"rootMcsUuid", p.rootMcsUuid.IsNone(), true},
      {"reservedSpaceForPrivUser", p.reservedSpaceForPrivUser, 100 << 20},
      {"blockCacheNumBlks", p.blockCacheNumBlks, 32768},
      {"dataCacheNumBlks", p.dataCacheNumBlks, 0},
      {"fsNodeCacheNumEntries", p.fsNodeCacheNumEntries, 32768},
      {"blockCacheNumShards", p.blockCacheNumShards, 1},
      {"crashPoint", p.crashPoint, 0},
      {"crashPointTicks", p.crashPointTicks, 0},
      {"checkCacheKeys", p.checkCacheKeys, false},
      {"socket", p.socket.empty(), true},
      {"port9pint", p.port9pint, 1564},
      {"port9pext", p.port9pext, 1565},
      {"prtJnlPlog", p.prtJnlPlog, false},
      {"prtJnlLlog", p.prtJnlLlog, false},
      {"prtJnlMaxLines", p.prtJnlMaxLines, 10000},
      {"prtJnlMeta", p.prtJnlMeta, false},
      {"prtJnlVerbose", p.prtJnlVerbose, false},
      {"ctlServerInProxy", p.ctlServerInProxy, false},
      {"policies", p.policies.empty(), true},
      {"dataPolicy", p.dataPolicy, 10},
      {"metaPolicy", p.metaPolicy, 10},
      {"atimeUpdateMode", static_cast<uint64_t>(p.atimeUpdateMode), 2},
      {"domainRoot", p.domainRoot, false},
      {"isLowerFileSys", p.isLowerFileSys, false},
      {"hasLowerFileSys", p.hasLowerFileSys, false},
      {"lowerFileSysUuid", p.lowerFileSysUuid.IsNone(), true},
      {"maxTraceFiles", p.maxTraceFiles, 8},
      {"maxTraceFileSizeMB", p.maxTraceFileSizeMB, 16},
      {"numBytesReserved", p.numBytesReserved, 0x32000000},
      {"maxATimeInterval", p.maxATimeInterval, 86400},
      {"mtimeInterval", p.mtimeInterval, 1},
      {"maxKolmServers", p.maxKolmServers, 100},
      {"maxUnclaimedTags", p.maxUnclaimedTags, 64},
      {"proxyConnQueueDepth", p.proxyConnQueueDepth, 256},
      {"quotaNumBytes", p.quotaNumBytes, 0},
      {"verifyVmContextId", p.verifyVmContextId, false},
      {"unsafeDelInterval", p.unsafeDelInterval, 300},
      {"gcInterval", p.gcInterval, 120},
      {"gcMaxQueueSize", p.gcMaxQueueSize, 2048},
      {"enableTLS", p.enableTLS, 3},
      {"reserveRootManager", p.reserveRootManager, true},
  };
  for (const Case& c : cases) {
    // A non-fatal check lets the remaining rows run after a mismatch. The field name is streamed
    // because every row fails at this same source line.
    EXPECT_EQ(c.value, c.expected) << c.field;
  }
}

TEST(ParamTest, WorkDirDefaultsToCwd) {
  TempDir tmp;
  // With a null buffer glibc allocates the result, which this test then owns and frees at the end.
  char* old = getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // Read back from the system instead of reusing tmp.path(), which may differ in spelling, for
  // example when it runs through a symbolic link.
  const std::string cwd = std::filesystem::current_path().string();
  // Must be constructed after the chdir, since the default directory is taken from the process's
  // state at that moment.
  const KOLMParam p;
  EXPECT_EQ(p.dir, cwd);

  // A removed cwd leaves the record usable.
  ASSERT_EQ(rmdir(tmp.path().c_str()), 0);
  // The current directory no longer has a name, so looking it up fails. Only a non-empty result is
  // required here, not a particular fallback.
  const KOLMParam orphan;
  EXPECT_FALSE(orphan.dir.empty());

  // Later tests in this process would otherwise start in a directory that has been removed.
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

TEST(ParamTest, CopyIsIndependent) {
  KOLMParam original;
  original.dir = "/var/kolm";
  original.socket = "ctl";
  original.policies[10] = "mirror";

  KOLMParam copy = original;
  EXPECT_EQ(copy.dir, "/var/kolm");
  EXPECT_EQ(copy.socket, "ctl");
  EXPECT_EQ(copy.policies.at(10), "mirror");

  copy.dir = "/other";
  copy.socket = "default";
  // Overwriting key 10 and adding key 11 catch a shared map in two ways: a changed value, or a
  // size of 2 in the original.
  copy.policies[10] = "stripe";
  copy.policies[11] = "raid";
  EXPECT_EQ(original.dir, "/var/kolm");
  EXPECT_EQ(original.socket, "ctl");
  ASSERT_EQ(original.policies.size(), 1u);
  EXPECT_EQ(original.policies.at(10), "mirror");
}

TEST(ParamTest, GrowOnlineSizes) {
  KOLMParam p;
  // 98 reference-count blocks of 8192 bytes, 48-byte head, 8-byte entries.
  EXPECT_EQ(p.NumBytesMetaGrowOnline(), 98u * (8192 - 48) / 8);
  // Only the metadata shift matters here: 8 KiB blocks hold 1018 entries each, 99764 in total, and
  // 64 KiB blocks hold 8186, 802228 in total.
  KOLMParam big;
  big.metaBlkShift = 16;
  EXPECT_EQ(big.NumBytesMetaGrowOnline(), 98u * (65536 - 48) / 8);

  // 0x1fe0000000 bytes rounded up to whole bitmap spans (a span is the data
  // one bitmap block tracks: (metadata block - 64) * 8 data blocks), then to
  // whole metadata blocks; in data blocks. Each pair of block sizes has its
  // own value, whichever pair is asked first.
  struct Case {
    uint64_t metaShift;
    uint64_t dataShift;
    uint64_t spans;
  };
  // The pairs alternate so that a result remembered without regard to the shifts fails on a later
  // row.
  const Case cases[] = {{16, 13, 32}, {13, 12, 515}, {16, 13, 32}, {13, 12, 515}};
  for (const Case& c : cases) {
    SCOPED_TRACE("block shifts " + std::to_string(c.metaShift) + "/" + std::to_string(c.dataShift));
    KOLMParam q;
    q.metaBlkShift = c.metaShift;
    q.dataBlkShift = c.dataShift;
    const uint64_t meta = 1ull << c.metaShift;
    const uint64_t data = 1ull << c.dataShift;
    const uint64_t span = (meta - 64) * 8 * data;
    // Confirms the table's span count by rounding up: for shifts 13/12 a span is 266338304 bytes,
    // and 514 of them fall 4 MiB short, hence 515.
    ASSERT_EQ((0x1fe0000000ull + span - 1) / span, c.spans);
    // In both pairs a span is already a multiple of the metadata block, so this rounding adds
    // nothing. The results are 16760832 data blocks for 16/13 and 33487360 for 13/12.
    const uint64_t bytes = (c.spans * span + meta - 1) / meta * meta;
    EXPECT_EQ(q.NumBytesDataGrowOnline(), bytes / data);
  }
  // Block sizes no store has give no growth step.
  KOLMParam bad;
  // The metadata shift keeps its default of 13, so this one assignment makes the pair invalid.
  bad.dataBlkShift = 14;  // above the metadata shift
  EXPECT_EQ(bad.NumBytesDataGrowOnline(), 0u);
}

TEST(ParamTest, DumpGlobalParams) {
  LogCapture capture;
  KOLMParam p;
  // Differs from the default of 3576, so a match shows that the dump reads this record.
  p.maxNumExtentsToUnmap = 17;
  p.DumpGlobalParams();
  // The expected text spans a line break, which also fixes the order of the two entries and that
  // nothing comes between them.
  EXPECT_TRUE(LogCapture::Contains(
      " -- metaChunkLLogUsableNumBytes: 4194304\n -- maxNumExtentsToUnmap: 17\n"));
}

}  // namespace
