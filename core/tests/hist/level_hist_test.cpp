#include "hist/level_hist.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <string>
#include <vector>

#include "error_capture.h"
#include "hist_fixture.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {
namespace {

using test::expect_same_histogram;
using test::make_level_data;
using test::same_bits;

// Splits every sample row on `axis` at `bin_le` (missing to the left), as
// tree growth does after level `depth`.
void route(test::LevelData& d, const std::vector<uint32_t>& rows, uint32_t axis, uint8_t bin_le, uint32_t depth) {
  for (uint32_t r : rows) {
    const uint8_t c = d.m.data[axis][r];
    const bool bit = c == 0 || c <= bin_le;
    d.leaf_of_row[r] = static_cast<uint8_t>(d.leaf_of_row[r] | (bit ? 1u << depth : 0u));
  }
}

void expect_close(const NodeHistogram& a, const NodeHistogram& b) {
  ASSERT_EQ(a.g.size(), b.g.size());
  EXPECT_EQ(a.count, b.count);
  double scale = 1.0;
  for (size_t t = 0; t < a.g.size(); ++t) scale = std::max({scale, std::abs(a.g[t]), std::abs(a.h[t]), a.wsum[t]});
  for (size_t t = 0; t < a.g.size(); ++t) {
    EXPECT_NEAR(a.g[t], b.g[t], 1e-9 * scale);
    EXPECT_NEAR(a.h[t], b.h[t], 1e-9 * scale);
    EXPECT_NEAR(a.wsum[t], b.wsum[t], 1e-9 * scale);
  }
}

// Three levels of one tree, each below the root built by subtraction from the
// previous level, against direct builds over all sample rows; the last level
// drops an axis of the parent's list. Bits also hold on any thread count.
TEST(LevelHistograms, SubtractionMatchesDirectBuild) {
  for (bool quantized : {false, true}) {
    for (bool unweighted : {false, true}) {
      SCOPED_TRACE(testing::Message() << "quantized " << quantized << " unweighted " << unweighted);
      auto d = make_level_data(50000, {255, 17, 40, 6, 255}, 1, 21);
      std::fill(d.leaf_of_row.begin(), d.leaf_of_row.end(), 0);
      const auto rows = test::sample_rows(50000, 0.85, 4);
      const QuantGradHess q = quantize_grad_hess(d.gh, 5, 0);
      LevelBuild cfg;
      cfg.quantized = quantized;
      cfg.unweighted = unweighted;
      LevelBuild direct = cfg;
      direct.subtraction = false;
      const QuantGradHess* qp = quantized ? &q : nullptr;

      const std::vector<std::vector<uint32_t>> level_axes = {{0, 1, 2, 3, 4}, {4, 1, 2, 3}, {4, 2, 3}};
      NodeHistogram parent;
      for (uint32_t depth = 0; depth < 3; ++depth) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        const auto& axes = level_axes[depth];
        const LevelParent lp = depth == 0 ? LevelParent{} : LevelParent{&parent, level_axes[depth - 1]};
        const NodeHistogram got = level_histograms(cfg, depth, lp, d.m, d.gh, qp, rows, d.leaf_of_row, axes, d.w);
        const NodeHistogram want = level_histograms(direct, depth, lp, d.m, d.gh, qp, rows, d.leaf_of_row, axes, d.w);
        if (depth == 0) {
          expect_same_histogram(got, want);
        } else {
          expect_close(got, want);
        }
        tbb::task_arena one(1);
        one.execute([&] {
          expect_same_histogram(level_histograms(cfg, depth, lp, d.m, d.gh, qp, rows, d.leaf_of_row, axes, d.w), got);
        });
        parent = got;
        route(d, rows, depth == 0 ? 0 : 1, depth == 0 ? 100 : 5, depth);
      }
    }
  }
}

// Which child of each pair is built from rows: the one with fewer sample
// rows, the one without the split bit on a tie. A parent whose g is 1000
// everywhere shows it: built cells hold real sums, derived ones 1000 - sum.
TEST(LevelHistograms, BuildsTheSmallerChild) {
  struct Case {
    uint32_t rows_i;
    uint32_t rows_j;
    bool built_i;
  };
  const Case cases[] = {{10, 10, true}, {10, 9, false}, {9, 10, true}, {0, 7, true}, {7, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows_i << " vs " << c.rows_j);
    const uint32_t n = c.rows_i + c.rows_j;
    auto d = make_level_data(n, {4}, 1, 8);
    std::vector<uint32_t> rows(n);
    for (uint32_t r = 0; r < n; ++r) {
      rows[r] = r;
      d.leaf_of_row[r] = r < c.rows_i ? 0 : 1;
    }
    NodeHistogram parent = new_node_histogram(1, 1, 4);
    std::fill(parent.g.begin(), parent.g.end(), 1000.0);
    std::fill(parent.count.begin(), parent.count.end(), 100u);
    const std::vector<uint32_t> axes = {0};
    LevelBuild cfg;
    const NodeHistogram got =
        level_histograms(cfg, 1, {&parent, axes}, d.m, d.gh, nullptr, rows, d.leaf_of_row, axes, d.w);
    LevelBuild direct = cfg;
    direct.subtraction = false;
    const NodeHistogram full = level_histograms(direct, 1, {}, d.m, d.gh, nullptr, rows, d.leaf_of_row, axes, d.w);
    const size_t built = c.built_i ? 0 : 1;
    const size_t derived = 1 - built;
    for (size_t code = 0; code < 4; ++code) {
      EXPECT_EQ(got.g[got.cell(built, 0, code)], full.g[full.cell(built, 0, code)]);
      EXPECT_EQ(got.count[got.cell(built, 0, code)], full.count[full.cell(built, 0, code)]);
      EXPECT_EQ(got.g[got.cell(derived, 0, code)], 1000.0 - full.g[full.cell(built, 0, code)]);
    }
  }
}

// An empty smaller child leaves the larger one with the parent's cells,
// bit for bit.
TEST(LevelHistograms, EmptyChildTakesParentExactly) {
  auto d = make_level_data(40000, {255, 30}, 1, 2);
  std::fill(d.leaf_of_row.begin(), d.leaf_of_row.end(), 0);
  const auto rows = test::sample_rows(40000, 1.0, 1);
  const std::vector<uint32_t> axes = {0, 1};
  LevelBuild cfg;
  const NodeHistogram root = level_histograms(cfg, 0, {}, d.m, d.gh, nullptr, rows, d.leaf_of_row, axes, d.w);
  route(d, rows, 0, 255, 0);  // every row takes the split bit: child 0 is empty
  const NodeHistogram lvl = level_histograms(cfg, 1, {&root, axes}, d.m, d.gh, nullptr, rows, d.leaf_of_row, axes, d.w);
  const size_t half = lvl.g.size() / 2;
  EXPECT_EQ(std::vector<uint32_t>(lvl.count.begin(), lvl.count.begin() + half), std::vector<uint32_t>(half, 0));
  EXPECT_TRUE(same_bits(std::vector<double>(lvl.g.begin() + half, lvl.g.end()), root.g));
  EXPECT_TRUE(same_bits(std::vector<double>(lvl.wsum.begin() + half, lvl.wsum.end()), root.wsum));
  EXPECT_EQ(std::vector<uint32_t>(lvl.count.begin() + half, lvl.count.end()), root.count);
}

// A run's kept memory never shows through: levels built with a scratch whose
// handed-back histograms are full of NaN, and with the routing's child counts,
// equal fresh builds bit for bit (cells past an axis's own codes included),
// on 1 and 8 threads. Counts that do not fit the rows are refused.
TEST(LevelHistograms, KeptMemoryAndRoutedCountsChangeNothing) {
  auto d = make_level_data(60000, {255, 17, 40, 6, 255}, 1, 23);
  std::fill(d.leaf_of_row.begin(), d.leaf_of_row.end(), 0);
  const auto rows = test::sample_rows(60000, 0.9, 6);
  const std::vector<std::vector<uint32_t>> level_axes = {{0, 1, 2, 3, 4}, {4, 1, 2, 3}, {4, 2, 3}};
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto dd = d;
      HistScratch scratch;
      LevelBuild kept;
      kept.scratch = &scratch;
      const LevelBuild fresh;
      NodeHistogram parent;
      for (uint32_t depth = 0; depth < 3; ++depth) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        NodeHistogram junk = new_node_histogram(8, 6, 256);
        std::fill(junk.g.begin(), junk.g.end(), std::nan(""));
        std::fill(junk.h.begin(), junk.h.end(), std::nan(""));
        std::fill(junk.wsum.begin(), junk.wsum.end(), std::nan(""));
        std::fill(junk.count.begin(), junk.count.end(), 7u);
        recycle_node_histogram(&scratch, std::move(junk));
        const auto& axes = level_axes[depth];
        // Rows per chunk of the sample and leaf, as the routing counts them.
        const size_t n_leaves = size_t{1} << depth;
        std::vector<uint64_t> counts(chunk_count(rows.size(), kLevelCountChunk) * n_leaves, 0);
        for (size_t i = 0; i < rows.size(); ++i) ++counts[i / kLevelCountChunk * n_leaves + dd.leaf_of_row[rows[i]]];
        LevelParent lp = depth == 0 ? LevelParent{} : LevelParent{&parent, level_axes[depth - 1]};
        const NodeHistogram want =
            level_histograms(fresh, depth, lp, dd.m, dd.gh, nullptr, rows, dd.leaf_of_row, axes, dd.w);
        if (depth > 0) lp.chunk_counts = counts;
        const NodeHistogram got =
            level_histograms(kept, depth, lp, dd.m, dd.gh, nullptr, rows, dd.leaf_of_row, axes, dd.w);
        expect_same_histogram(got, want);
        if (depth > 0) {
          for (size_t leaf = 0; leaf < n_leaves; ++leaf) ++counts[leaf];
          lp.chunk_counts = counts;
          EXPECT_EQ(error_of([&] {
                      level_histograms(kept, depth, lp, dd.m, dd.gh, nullptr, rows, dd.leaf_of_row, axes, dd.w);
                    }).text(),
                    "subtraction chunk counts");
        }
        parent = want;
        route(dd, rows, depth == 0 ? 0 : 1, depth == 0 ? 100 : 5, depth);
      }
    });
  }
}

TEST(LevelHistograms, Errors) {
  auto d = make_level_data(20, {4, 4}, 4, 3);
  std::vector<uint32_t> rows(20);
  for (uint32_t r = 0; r < 20; ++r) rows[r] = r;
  const std::vector<uint32_t> axes = {0, 1};
  const std::vector<uint32_t> only0 = {0};
  const NodeHistogram one_leaf = new_node_histogram(1, 2, 4);
  const NodeHistogram two_leaves = new_node_histogram(2, 1, 4);
  LevelBuild cfg;
  LevelBuild quant = cfg;
  quant.quantized = true;
  struct Case {
    const LevelBuild* cfg;
    uint32_t depth;
    LevelParent parent;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {&cfg,
       2,
       {&one_leaf, axes},
       ErrorKind::ShapeMismatch,
       "subtract_sibling_into: child n_leaves 4 != 2\u00b7parent 1"},
      {&cfg, 2, {&two_leaves, only0}, ErrorKind::InternalBug, "subtraction axis absent from parent admissible"},
      {&quant, 0, {}, ErrorKind::InternalBug, "QHIST qgh missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CoreError e = error_of(
        [&] { level_histograms(*c.cfg, c.depth, c.parent, d.m, d.gh, nullptr, rows, d.leaf_of_row, axes, d.w); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), c.text);
  }
  // Counts below the smaller child's are a broken parent, not a negative count.
  NodeHistogram child = new_node_histogram(2, 1, 4);
  child.count[1] = 3;
  const NodeHistogram parent = new_node_histogram(1, 1, 4);
  const SiblingTriple tr{0, 0, 1};
  const size_t map[] = {0};
  EXPECT_EQ(error_of([&] {
              subtract_sibling_into(child, parent, {&tr, 1}, map);
            }).text(),
            "subtract_sibling count underflow");
}

}  // namespace
}  // namespace tq
