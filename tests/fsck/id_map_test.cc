// The tree checkers' tables against std::map over id sets of several shapes
// (dense runs, sparse and clustered ids, the largest id, repeats): the flat
// hash map keeps the first value per id and finds every id inserted and no
// other; the sorted table answers searches and ascending cursor look-ups
// alike; the radix sort keeps the order of equal ids.
#include "kolm/fsck/id_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using KOLMFsckNS::IdMap;
using KOLMFsckNS::SortById;
using KOLMFsckNS::SortedIdTable;

// One way of making ids. Shapes that need no randomness ignore the generator they are handed.
struct Shape {
  const char* name;
  std::vector<uint64_t> (*ids)(std::mt19937_64* rng);
};

const Shape kShapes[] = {
    {"Dense",
     [](std::mt19937_64*) {
       std::vector<uint64_t> v;
       // Starts at 2, so ids 0 and 1 are missing and the probe for 2 - 1 asks for an absent id
       // right beside the run.
       for (uint64_t i = 2; i < 5000; i++) {
         v.push_back(i);
       }
       return v;
     }},
    {"Sparse",
     [](std::mt19937_64* rng) {
       std::vector<uint64_t> v;
       for (int i = 0; i < 3000; i++) {
         v.push_back((*rng)());
       }
       return v;
     }},
    {"StridedByPowersOfTwo",
     [](std::mt19937_64*) {
       std::vector<uint64_t> v;
       for (uint64_t i = 0; i < 2000; i++) {
         // The low 20 bits of each id are zero, so a hash that picked slots by the low bits alone
         // would send them all to one slot.
         v.push_back(i << 20);
       }
       return v;
     }},
    {"RunsWithGapsAndTheLargestId",
     [](std::mt19937_64* rng) {
       std::vector<uint64_t> v;
       for (int run = 0; run < 40; run++) {
         // The shift clears the top 8 bits, so start + i cannot wrap or meet the largest ids added
         // below.
         const uint64_t start = (*rng)() >> 8;
         for (uint64_t i = 0; i < 50; i++) {
           v.push_back(start + i);
         }
       }
       // The extreme ids are ordinary keys here: a table that reserved 0 or the largest value as
       // its empty mark would fail.
       v.push_back(UINT64_MAX);
       v.push_back(0);
       v.push_back(UINT64_MAX - 1);
       return v;
     }},
    {"RepeatsOfFewIds",
     [](std::mt19937_64* rng) {
       std::vector<uint64_t> v;
       for (int i = 0; i < 4000; i++) {
         // 4000 draws over 37 possible ids, so nearly all insertions are repeats.
         v.push_back((*rng)() % 37);
       }
       return v;
     }},
};

class TableTest : public ::testing::TestWithParam<size_t> {
 protected:
  std::vector<uint64_t> Ids() {
    // The seed depends only on the shape's index (shape 1 gives 7920), so each test sees the same
    // ids on each run.
    std::mt19937_64 rng(GetParam() * 7919 + 1);
    return kShapes[GetParam()].ids(&rng);
  }
  // Ids near those given, present or not.
  static std::vector<uint64_t> Probes(const std::vector<uint64_t>& ids) {
    std::vector<uint64_t> probes;
    for (uint64_t id : ids) {
      // Adding UINT64_MAX wraps round to id - 1. For id 0 that probes the largest id, and the
      // largest id plus 1 probes 0.
      for (uint64_t d : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
        probes.push_back(id + d);
      }
    }
    probes.push_back(0);
    probes.push_back(UINT64_MAX);
    return probes;
  }
};

TEST_P(TableTest, FlatMapKeepsTheFirstValueAndFindsOnlyWhatWasInserted) {
  const std::vector<uint64_t> ids = Ids();
  // Without reserved room the map has to grow while it is filled; the answers must be the same
  // either way.
  for (size_t reserve : {size_t{0}, ids.size()}) {
    SCOPED_TRACE(reserve);
    IdMap<uint64_t> map(reserve);
    std::map<uint64_t, uint64_t> want;
    for (size_t i = 0; i < ids.size(); i++) {
      // The value is the insertion index, so a repeat that overwrote the first value would show up
      // as a larger number.
      const auto [value, fresh] = map.TryEmplace(ids[i], i);
      const bool wantFresh = want.emplace(ids[i], i).second;
      ASSERT_EQ(fresh, wantFresh) << ids[i];
      ASSERT_EQ(*value, want[ids[i]]);
    }
    EXPECT_EQ(map.size(), want.size());
    for (uint64_t p : Probes(ids)) {
      const auto it = want.find(p);
      const uint64_t* got = map.Find(p);
      ASSERT_EQ(got != nullptr, it != want.end()) << p;
      if (got != nullptr) {
        EXPECT_EQ(*got, it->second) << p;
      }
    }
    // operator[] adds to what is there.
    for (uint64_t id : ids) {
      // The id is present by now, so this must reach the stored value and not start a new one. An
      // id first seen at index 5 and listed three times ends at 8.
      map[id] += 1;
      want[id] += 1;
    }
    for (const auto& [id, value] : want) {
      ASSERT_NE(map.Find(id), nullptr);
      EXPECT_EQ(*map.Find(id), value);
    }
  }
}

TEST_P(TableTest, SortedTableSearchesAndCursorsAgreeWithTheMap) {
  std::vector<uint64_t> ids = Ids();
  // Append gets the ids ascending with repeats side by side; a repeat must be reported as not
  // added and leave the first index in place.
  std::sort(ids.begin(), ids.end());
  SortedIdTable<uint64_t> table;
  std::map<uint64_t, uint64_t> want;
  for (size_t i = 0; i < ids.size(); i++) {
    EXPECT_EQ(table.Append(ids[i], i), want.emplace(ids[i], i).second);
  }
  ASSERT_EQ(table.size(), want.size());
  std::vector<uint64_t> probes = Probes(ids);
  for (uint64_t p : probes) {
    const auto it = want.find(p);
    const uint64_t* got = table.Find(p);
    ASSERT_EQ(got != nullptr, it != want.end()) << p;
    if (got != nullptr) {
      EXPECT_EQ(*got, it->second);
    }
  }
  // The cursor is asked in ascending order. Neighbouring ids yield equal probes, so it must also
  // answer the same id several times running.
  std::sort(probes.begin(), probes.end());
  SortedIdTable<uint64_t>::Cursor cursor(&table);
  for (uint64_t p : probes) {
    const uint64_t* got = cursor.Find(p);
    ASSERT_EQ(got != nullptr, want.count(p) != 0) << p;
    if (got != nullptr) {
      EXPECT_EQ(*got, want[p]);
    }
  }
  SortedIdTable<uint64_t> none;
  EXPECT_EQ(none.Find(5), nullptr);
  EXPECT_EQ(SortedIdTable<uint64_t>::Cursor(&none).Find(5), nullptr);
}

TEST_P(TableTest, SortByIdKeepsTheOrderOfEqualIds) {
  const std::vector<uint64_t> ids = Ids();
  std::vector<std::pair<uint64_t, size_t>> items;
  for (size_t i = 0; i < ids.size(); i++) {
    // The second member is the item's original position, so comparing whole pairs below exposes
    // equal ids that changed places.
    items.emplace_back(ids[i], i);
  }
  std::vector<std::pair<uint64_t, size_t>> want = items;
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SortById(&items, [](const std::pair<uint64_t, size_t>& e) { return e.first; });
  EXPECT_EQ(items, want);
}

// The parameter is an index into kShapes, so a shape added to the array is tested without a change
// here.
INSTANTIATE_TEST_SUITE_P(Shapes, TableTest, ::testing::Range(size_t{0}, std::size(kShapes)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kShapes[info.param].name);
                         });

}  // namespace
