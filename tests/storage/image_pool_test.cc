// The image pool of the physical log: images given back are handed out again, no more than its
// limit is kept, and images of another size are never kept or handed out.
#include "kolm/storage/image_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kolm/runtime/memory.h"

namespace {

constexpr uint64_t kBlock = 8192;

// Every image is aligned for direct I/O and can be written whole (ASan sees a short one).
void Fill(const std::vector<uint8_t*>& images, uint64_t bytes) {
  for (uint8_t* image : images) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image) % KOLMAlignedMallocAlignment, 0u);
    memset(image, 0x5a, bytes);
  }
}

TEST(ImagePoolTest, GivenBackImagesAreTakenAgainUpToTheLimit) {
  KOLMImagePool pool(4 * kBlock);
  std::vector<uint8_t*> first;
  pool.Take(kBlock, 6, &first);
  ASSERT_EQ(first.size(), 6u);
  Fill(first, kBlock);
  const std::vector<uint8_t*> given = first;
  pool.Give(kBlock, &first);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(pool.NumKept(), 4u);  // two were freed

  // Appended to what the caller has; the kept ones come first, then new ones.
  std::vector<uint8_t*> second;
  pool.Take(kBlock, 3, &second);
  pool.Take(kBlock, 2, &second);
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(pool.NumKept(), 0u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_NE(std::find(given.begin(), given.begin() + 4, second[i]), given.begin() + 4);
  }
  Fill(second, kBlock);
  pool.Give(kBlock, &second);
  EXPECT_EQ(pool.NumKept(), 4u);
}

TEST(ImagePoolTest, KeptImagesOfAnotherSizeAreFreedNotHandedOut) {
  KOLMImagePool pool;
  std::vector<uint8_t*> small;
  pool.Take(kBlock, 3, &small);
  pool.Give(kBlock, &small);
  ASSERT_EQ(pool.NumKept(), 3u);

  // One taken before the size changed and given back after it is freed, not kept.
  std::vector<uint8_t*> old;
  pool.Take(kBlock, 1, &old);
  std::vector<uint8_t*> large;
  pool.Take(4 * kBlock, 2, &large);
  EXPECT_EQ(pool.NumKept(), 0u);
  pool.Give(kBlock, &old);
  EXPECT_TRUE(old.empty());
  EXPECT_EQ(pool.NumKept(), 0u);
  Fill(large, 4 * kBlock);
  pool.Give(4 * kBlock, &large);
  EXPECT_EQ(pool.NumKept(), 2u);
  std::vector<uint8_t*> again;
  pool.Take(4 * kBlock, 2, &again);
  Fill(again, 4 * kBlock);
  pool.Give(4 * kBlock, &again);
}

}  // namespace
