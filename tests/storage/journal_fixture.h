// Fixture of the journal tests: a store laid out in the test's directory whose PLog sub-chunk
// (the full 16383 blocks and its two header blocks) holds the journal under test.
#pragma once

#include <cstdint>
#include <vector>

#include "kolm/runtime/layout.h"
#include "kolm/storage/journal.h"
#include "tests/storage/backend_fixture.h"
#include "tests/storage/store_layout.h"

class JournalFixture : public BackendTest {
 public:
  using Payloads = std::vector<std::vector<uint8_t>>;

 protected:

  void SetUp() override {
    BackendTest::SetUp();
    server_ = MakeServer(false);
    StoreLayoutOptions options;
    options.plogBlocks = KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks;
    OnFiber([&] { ASSERT_EQ(LayOutStore(server_, options, &layout_), TSK_OK); });
    plog_ = layout_.subChunks[KOLMSubChunkType_PLog];
    bs_ = layout_.blockSize;
  }

  // Collects what a replay hands over in replayed_; ended_ counts the final (null, 0).
  KOLMJournalNS::RecoveryFn Recorder() {
    return [this](const uint8_t* payload, uint64_t length) {
      if (payload == nullptr) {
        EXPECT_EQ(length, 0u);
        ended_++;
      } else {
        replayed_.emplace_back(payload, payload + length);
      }
      return TSK_OK;
    };
  }

  KOLMServer* server_ = nullptr;
  StoreLayout layout_;
  KOLMExtent plog_ = {};
  uint64_t bs_ = 0;
  Payloads replayed_;  // what the replay handed over
  int ended_ = 0;      // the replay's end calls
};
