/*
 * Tests FeatureSet ordering, construction and text form. Sets compare id by id, and a prefix sorts
 * before its extensions. Construction sorts ids, drops duplicates and refuses more than three ids.
 */
#include "explain/feature_set.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model_fixtures.h"
#include "util/fmt.h"

namespace tq {
namespace {

TEST(FeatureSet, OrdersPositionwiseWithPrefixFirst) {
  const std::vector<FeatureSet> sorted = {FeatureSet::of({0}),    FeatureSet::of({0, 1}), FeatureSet::of({0, 1, 2}),
                                          FeatureSet::of({0, 2}), FeatureSet::of({1}),    FeatureSet::of({1, 2})};
  // Every pair is checked, each set against itself included, so the listed order is strict. For
  // example, {0, 1, 2} sorts before {0, 2} because 1 < 2 at the second position.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      EXPECT_EQ(sorted[i] < sorted[j], i < j) << i << " " << j;
      EXPECT_EQ(sorted[i] == sorted[j], i == j) << i << " " << j;
    }
  }
  // Unsigned comparison: a large id sorts last.
  EXPECT_TRUE(FeatureSet::of({2}) < FeatureSet::of({4000000000u}));
}

TEST(FeatureSet, SortsAndDeduplicatesItsIds) {
  // The duplicate 0 leaves three distinct ids, so the size limit counts ids after deduplication.
  const FeatureSet s = FeatureSet::of({5, 0, 2, 0});
  EXPECT_EQ(std::vector<FeatureId>(s.begin(), s.end()), (std::vector<FeatureId>{0, 2, 5}));
  EXPECT_TRUE(s.contains(2));
  EXPECT_FALSE(s.contains(1));
  testing::expect_core_error(
      [] {
    FeatureSet::of({0, 1, 2, 3});
      },
      ErrorKind::InternalBug, "internal bug: feature set holds more than 3 raw features");
}

TEST(FeatureSet, RendersInMessages) {
  EXPECT_EQ(fmt("{}", FeatureSet::of({0, 2, 5})), "FeatureSet([0, 2, 5])");
  EXPECT_EQ(fmt("{}", FeatureSet::of({3})), "FeatureSet([3])");
  // U32ListText renders the same bracketed list, without the FeatureSet wrapper.
  EXPECT_EQ(fmt("{}", U32ListText{std::vector<uint32_t>{3, 4}}), "[3, 4]");
}

}  // namespace
}  // namespace tq
