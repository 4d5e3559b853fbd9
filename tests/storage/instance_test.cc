// The chunk-store layer on instances the formatter made: the three-store
// layout's object list, its data store's allocations (counted in the root
// store's header) and the deletion of the whole instance.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kolm/server/server.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/chunkstore/chunk_store.h"
#include "tests/fsck/format_fixture.h"

namespace {

class InstanceTest : public FormatTest {};

TEST_F(InstanceTest, ThreeStoresListAllocateAndDelete) {
  KOLMParam param = SmallParam();
  param.oneGcs = false;
  Start(param);
  std::string text;
  ASSERT_EQ(Format(&text), TSK_OK) << text;
  const ZARNUUID root = server_->GetUUID();
  KOLMChunkStore* dcs = nullptr;
  KOLMChunkStore* mcs = nullptr;
  KOLMUUIDSet objects;
  OnFiber([&] {
    ASSERT_EQ(server_->FindDataChunkStore(0, &dcs), TSK_OK);
    ASSERT_EQ(server_->FindMetaChunkStore(&mcs), TSK_OK);
    ASSERT_EQ(KOLMChunkStore::GetZARNObjList(server_, &objects), TSK_OK);
  });
  ASSERT_NE(dcs, nullptr);
  ASSERT_NE(mcs, nullptr);
  EXPECT_EQ(dcs->GetType(), KOLM_CS_TYPE_DCS);
  EXPECT_EQ(mcs->GetType(), KOLM_CS_TYPE_MCS);
  EXPECT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects.count(root) + objects.count(dcs->GetUUID()) + objects.count(mcs->GetUUID()),
            3u);

  // The data store's blocks are counted in the root store's header.
  auto freeCount = [&] {
    Flush();
    return LE64At(PreadObject(server_, root, 8192, 8192), 424);
  };
  const uint64_t before = freeCount();
  KOLMChunk* data = dcs->GetConcatChunk(KOLMConcatChunkType_DataPayload);
  uint64_t start = 0;
  uint64_t got = 0;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return data->AllocDataBlk(txn, 100, 0, &start, &got); }),
            TSK_OK);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(freeCount(), before - 100);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return data->FreeDataBlk(txn, start, got); }),
            TSK_OK);
  EXPECT_EQ(freeCount(), before);

  const ZARNUUID dcsUUID = dcs->GetUUID();
  std::ostringstream out;
  TSK_ReturnStatus status = TSK_FAILURE;
  // The stores go, the logical log closed first: only their UUIDs stay valid.
  CloseLLog();
  OnFiber([&] { status = KOLMChunkStore::DeleteInstance(server_, out); });
  dcs = mcs = nullptr;
  EXPECT_EQ(status, TSK_OK) << out.str();
  const std::string s = out.str();
  const size_t d = s.find("Deleting DCS: " + std::string(KOLMUUIDText(dcsUUID).text));
  const size_t m = s.find("Deleting MCS: ");
  const size_t r = s.find("Deleting rootMCS: " + std::string(KOLMUUIDText(root).text));
  EXPECT_NE(d, std::string::npos) << s;
  EXPECT_LT(d, m);
  EXPECT_LT(m, r);
  EXPECT_TRUE(ObjectFiles().empty());
  EXPECT_EQ(server_->NumChunkStores(), 0u);
  formatted_ = false;
}

}  // namespace
