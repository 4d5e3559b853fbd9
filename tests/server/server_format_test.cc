// The format fields a start takes from the root chunk header: a formatted
// store's header edited in its file, then opened as a start does. A refused
// store leaves every file as it was; an accepted one sets the parameters, the
// feature bits and the management volume's UUID.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk_header.h"
#include "tests/server/server_store_fixture.h"

namespace {

using Block = std::vector<uint8_t>;
using H = KOLMChunkHeaderBlock;

void Put16(Block& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Block& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
// The metadata block shift in the low seven bits at 422, the rest kept.
void PutMetaShift(Block& b, uint8_t shift) {
  const uint16_t word = static_cast<uint16_t>(b[H::kShiftsOffset] | b[H::kShiftsOffset + 1] << 8);
  Put16(b, H::kShiftsOffset, static_cast<uint16_t>((word & ~0x7fu) | (shift & 0x7fu)));
}

class ServerFormatTest : public ServerStoreTest {
 protected:
  void SetUp() override {
    ServerStoreTest::SetUp();
    CreateStore();
    if (HasFatalFailure()) {
      return;
    }
    mgmt_ = server()->GetMgmtVolUUID();
    ASSERT_FALSE(mgmt_.IsNone());
    (void)RootPath();
    // At rest: the journal checkpointed, every block home.
    StopServer();
    ASSERT_EQ(stopStatus_, TSK_OK);
  }

  ZARNUUID mgmt_;
};

// Headers the formatter never writes are refused before anything is taken
// from them, and nothing of the store changes.
TEST_F(ServerFormatTest, RefusedHeadersChangeNothing) {
  const std::string name = KOLMUUIDToString(uuid_);
  struct Case {
    const char* what;
    std::function<void(Block&)> edit;
    bool withLog;
    TSK_ReturnStatus status;
    std::string warning;
  };
  const Case cases[] = {
      {"version 3", [](Block& b) { Put16(b, KOLMHeader::kVersionOffset, 3); }, false,
       TSK_INCOMPATIBLE_VERSION,
       "SERVER: " + name + ": incompatible on-disk format: 3 vs expected 4\n"},
      // With the physical log, the journal's own open refuses the version first.
      {"version 3, log opened", [](Block& b) { Put16(b, KOLMHeader::kVersionOffset, 3); }, true,
       TSK_INCOMPATIBLE_FEATURES, "GENCHUNK: incompatible on-disk format: 3 vs expected 4\n"},
      {"read-only word 1", [](Block& b) { Put32(b, H::kFeatureROCompatOffset, 1); }, true,
       TSK_INCOMPATIBLE_FEATURES,
       "SERVER: " + name + ": incompatible on-disk read only features: 1 vs expected 0\n"},
      {"compatible word 2", [](Block& b) { Put32(b, H::kFeatureCompatOffset, 2); }, true,
       TSK_INCOMPATIBLE_FEATURES,
       "SERVER: " + name + ": incompatible on-disk feature: 2 vs expected 0\n"},
      {"metadata shift 0", [](Block& b) { PutMetaShift(b, 0); }, true, TSK_INCOMPATIBLE_VERSION,
       "SERVER: " + name + ": incompatible on-disk metaBlkShift: 0\n"},
      {"metadata shift 70", [](Block& b) { PutMetaShift(b, 70); }, true, TSK_INCOMPATIBLE_VERSION,
       "SERVER: " + name + ": incompatible on-disk metaBlkShift: 70\n"},
      {"maxDCSShift 64", [](Block& b) { b[H::kMaxDCSSizeShiftOffset] = 64; }, true,
       TSK_INCOMPATIBLE_VERSION, "SERVER: " + name + ": incompatible on-disk maxDCSShift: 64\n"},
      {"maxDCSShift 0", [](Block& b) { b[H::kMaxDCSSizeShiftOffset] = 0; }, true,
       TSK_INCOMPATIBLE_VERSION, "SERVER: " + name + ": incompatible on-disk maxDCSShift: 0\n"},
      {"data store type", [](Block& b) { b[H::kCsTypeOffset] = KOLM_CS_TYPE_DCS; }, true,
       TSK_INCOMPATIBLE_VERSION, "SERVER: " + name + ": incompatible on-disk csType: 4\n"},
  };
  const Block original = ReadHeaderBlock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block edited = original;
    c.edit(edited);
    WriteHeaderBlock(edited);
    const std::map<std::string, std::string> before = StoreFiles();
    LogCapture log;
    EXPECT_EQ(OpenFormatFields(c.withLog), c.status);
    EXPECT_EQ(CountLogLines(c.warning), 1) << c.warning;
    EXPECT_EQ(CountLogLines("mgmtVolUUID"), 0);
    // Nothing taken from the refused header.
    EXPECT_EQ(opened_->param_.metaBlkShift, param_.metaBlkShift);
    EXPECT_EQ(opened_->param_.maxDCSShift, param_.maxDCSShift);
    EXPECT_EQ(opened_->GetFeatureBits(), 0u);
    CloseOpened();
    EXPECT_TRUE(StoreFiles() == before) << "a refused store was written";
  }
}

// Compatible words with bit 0, and none at all (the store needs the upgrade),
// are taken with the block shifts and the management volume's UUID.
TEST_F(ServerFormatTest, AcceptedHeadersSetTheFormatFields) {
  const std::string prefix = "SERVER: " + KOLMUUIDToString(uuid_) + ": ";
  struct Case {
    uint32_t word;
    bool upgradeWarning;
  };
  const Case cases[] = {{1, false}, {3, false}, {0, true}};
  const Block original = ReadHeaderBlock();
  for (const Case& c : cases) {
    SCOPED_TRACE("featureCompat " + std::to_string(c.word));
    Block edited = original;
    Put32(edited, H::kFeatureCompatOffset, c.word);
    WriteHeaderBlock(edited);
    LogCapture log;
    // The header's fields replace the server's.
    const KOLMParam kept = param_;
    param_.maxDCSShift = 40;
    param_.oneGcs = false;
    EXPECT_EQ(OpenFormatFields(true), TSK_OK);
    param_ = kept;
    EXPECT_EQ(opened_->GetFeatureBits(), c.word);
    EXPECT_EQ(opened_->param_.metaBlkShift, param_.metaBlkShift);
    EXPECT_EQ(opened_->param_.dataBlkShift, param_.dataBlkShift);
    EXPECT_EQ(opened_->param_.maxDCSShift, KOLMMaxDCSSizeShift);
    EXPECT_TRUE(opened_->param_.oneGcs);
    EXPECT_FALSE(opened_->param_.hasLowerFileSys);
    EXPECT_FALSE(opened_->param_.isLowerFileSys);
    EXPECT_EQ(opened_->GetMgmtVolUUID(), mgmt_);
    EXPECT_EQ(CountLogLines(prefix + "featureCompat: 0x0 needs upgrade\n"), c.upgradeWarning);
    char line[160];
    snprintf(line, sizeof line,
             "metaBlkShift: %lu dataBlkShift: %lu maxDCSShift: 46 compat feature: 0x%x "
             "read-only-feature: 0x0\n",
             param_.metaBlkShift, param_.dataBlkShift, c.word);
    EXPECT_EQ(CountLogLines(prefix + line), 1) << line;
    EXPECT_EQ(CountLogLines(prefix + "mgmtVolUUID: " + KOLMUUIDToString(mgmt_) + ".\n"), 1);
    CloseOpened();
  }
}

// The layering bits come from bits 14 and 15 of the shift word.
TEST_F(ServerFormatTest, LayeringBitsComeFromTheShiftWord) {
  struct Case {
    uint16_t bits;
    bool isLower;
    bool hasLower;
  };
  const Block original = ReadHeaderBlock();
  for (const Case& c : {Case{1u << 14, true, false}, Case{1u << 15, false, true}}) {
    Block edited = original;
    edited[H::kShiftsOffset + 1] |= static_cast<uint8_t>(c.bits >> 8);
    WriteHeaderBlock(edited);
    ASSERT_EQ(OpenFormatFields(false), TSK_OK);
    EXPECT_EQ(opened_->param_.isLowerFileSys, c.isLower);
    EXPECT_EQ(opened_->param_.hasLowerFileSys, c.hasLower);
    CloseOpened();
  }
}

}  // namespace
