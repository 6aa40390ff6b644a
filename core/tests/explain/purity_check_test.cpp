#include "explain/purity_check.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "explain/effect_tensor.h"
#include "util/core_error.h"

namespace tq {
namespace {

// A zero table over `ids` of the given extents; its slices all sum to 0.
RawTable zero_table(std::initializer_list<FeatureId> ids, const std::vector<uint64_t>& extents) {
  RawTable t;
  t.feature_set = FeatureSet::of(ids);
  t.values = new_dense_tensor(extents);
  return t;
}

// What check_purity raises on 1 and on 8 threads (the same on both), as
// "pass", "Decomposability" or the error's text.
std::string purity_outcome(const TableBank& bank, const AxisWeights& w) {
  std::optional<std::string> first;
  for (int threads : {1, 8}) {
    std::string got = "pass";
    tbb::task_arena arena(threads);
    try {
      arena.execute([&] { check_purity(Model{}, bank, w); });
    } catch (const CoreError& e) {
      const bool slice = e.kind() == ErrorKind::InvariantViolated &&
                         e.invariant_kind() == InvariantKind::Decomposability;
      got = slice ? "Decomposability" : e.display();
    }
    if (first) {
      EXPECT_EQ(got, *first) << threads << " threads";
    }
    first = got;
  }
  return *first;
}

// Tables whose rows are summed several at a time with a remainder, and a
// three-axis table checked in one pass or axis by axis: a zero table passes,
// and one cell raised by 1 fails, wherever it sits. A zero weight at the cell's
// coordinate on the other axes hides the cell from their sums, so that only
// the axis under test can see it.
TEST(PurityCheck, EveryKeyIsTested) {
  // 1003 x 300: along the last axis rows eight at a time, then 3 left.
  {
    TableBank bank;
    bank.raw_tables.push_back(zero_table({0, 1}, {1003, 300}));
    AxisWeights w;
    w.weights = {std::vector<double>(1003, 0x1p-10), std::vector<double>(300, 0x1p-9)};
    EXPECT_EQ(purity_outcome(bank, w), "pass");
    for (uint64_t row : {0, 5, 871, 872, 873, 874, 999, 1001, 1002}) {
      SCOPED_TRACE(::testing::Message() << "row " << row);
      TableBank b = bank;
      AxisWeights wr = w;
      wr.weights[0][row] = 0.0;
      EXPECT_EQ(purity_outcome(b, wr), "pass");
      tensor_add_flat(b.raw_tables[0].values, row * 300 + 17, 1.0);
      EXPECT_EQ(purity_outcome(b, wr), "Decomposability");
    }
    for (uint64_t col : {0, 261, 262, 299}) {
      SCOPED_TRACE(::testing::Message() << "column " << col);
      TableBank b = bank;
      AxisWeights wc = w;
      wc.weights[1][col] = 0.0;
      tensor_add_flat(b.raw_tables[0].values, 1002 * 300 + col, 1.0);
      EXPECT_EQ(purity_outcome(b, wc), "Decomposability");
    }
  }
  // 40 x 30 x 300, all three axes in one pass (rows of the last axis eight
  // at a time, six left per plane), or, when the last axis's weights are too
  // short, the first two axes on their own before the last one's bookkeeping
  // error.
  {
    TableBank bank;
    bank.raw_tables.push_back(zero_table({0, 1, 2}, {40, 30, 300}));
    AxisWeights w;
    w.weights = {std::vector<double>(40, 0x1p-6), std::vector<double>(30, 0x1p-5), std::vector<double>(300, 0x1p-9)};
    EXPECT_EQ(purity_outcome(bank, w), "pass");
    struct Nudge {
      uint64_t x, y, z;
      size_t seen_by;  // the only axis whose sums see it
    };
    const std::vector<Nudge> nudges{{0, 0, 0, 0},   {39, 29, 299, 0}, {0, 29, 299, 1}, {29, 7, 299, 1},
                                    {30, 29, 5, 1}, {39, 0, 299, 1},  {0, 0, 0, 2},    {17, 23, 150, 2},
                                    {17, 24, 150, 2}, {39, 29, 299, 2}};
    for (const Nudge& n : nudges) {
      SCOPED_TRACE(::testing::Message() << "cell (" << n.x << ", " << n.y << ", " << n.z << ") axis " << n.seen_by);
      TableBank b = bank;
      AxisWeights wn = w;
      const std::array<uint64_t, 3> c{n.x, n.y, n.z};
      for (size_t a = 0; a < 3; ++a) {
        if (a != n.seen_by) wn.weights[a][c[a]] = 0.0;
      }
      EXPECT_EQ(purity_outcome(b, wn), "pass");
      tensor_add_flat(b.raw_tables[0].values, (n.x * 30 + n.y) * 300 + n.z, 1.0);
      EXPECT_EQ(purity_outcome(b, wn), "Decomposability");
      if (n.seen_by == 2) continue;
      wn.weights[2].resize(299);
      EXPECT_EQ(purity_outcome(b, wn), "Decomposability");
      EXPECT_EQ(purity_outcome(bank, wn), "internal bug: purity cell escaped axis weights");
    }
  }
}

// The first failing (table, axis) in bank and axis order decides: a failing
// key at the end of one table comes before a later table's broken
// bookkeeping, and a broken table before a later failing one.
TEST(PurityCheck, EarliestTableAndAxisDecide) {
  AxisWeights w;
  w.weights = {std::vector<double>(1003, 0x1p-10), std::vector<double>(300, 0x1p-9)};
  RawTable failing = zero_table({0, 1}, {1003, 300});
  tensor_add_flat(failing.values, 1003 * 300 - 1, 1.0);
  const RawTable unweighted = zero_table({2}, {4});
  TableBank bank;
  bank.raw_tables = {failing, unweighted};
  EXPECT_EQ(purity_outcome(bank, w), "Decomposability");
  bank.raw_tables = {unweighted, failing};
  EXPECT_EQ(purity_outcome(bank, w), "internal bug: weight cache missing raw feature 2");
}

}  // namespace
}  // namespace tq
