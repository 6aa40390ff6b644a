/*
 * Tests how node and axis histograms are built from binned columns, per-row gradient/hessian
 * values and a leaf map. Full-precision and quantized histograms must match the reference level
 * sums bit for bit, for both ascending and gathered row lists. The tests also check that the
 * summation order shows in the bits, that thread count does not change them, and how empty axis
 * and row lists behave. Quantized sums must be scaled by a reciprocal, and broken shapes must
 * raise internal-bug errors with fixed texts.
 */
#include "hist/histogram.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <string>
#include <vector>

#include "error_capture.h"
#include "hist_fixture.h"
#include "util/core_error.h"

namespace tq {
namespace {

using test::expect_same_histogram;
using test::make_level_data;
using test::reference_level;
using test::same_bits;

HistRows hist_rows(const test::LevelData& d, const std::vector<uint32_t>& rows, size_t n_leaves, bool unweighted) {
  // Fields in order: rows, the leaf map, the leaf count, the weights, and whether weights are
  // ignored.
  return HistRows{rows, d.leaf_of_row, n_leaves, d.w, unweighted};
}

// Every cell is summed in the fixed order: serially below 32768 rows, else in
// ordered 8192-row chunks (40000 rows: four full chunks and one of 7232).
TEST(Histogram, MatchesReferenceSummationOrder) {
  // Rows read in place when they are one ascending run, gathered otherwise.
  struct Case {
    uint32_t n_rows;
    double keep;
    bool in_order;
    size_t n_leaves;
    bool unweighted;
  };
  // 32767 and 32768 sit on either side of the serial limit. 40000 and 60000 leave a shorter last
  // chunk, and the 0-row case tests empty input.
  const Case cases[] = {
      {0, 1.0, true, 1, false},      {1000, 0.7, false, 2, false}, {32767, 1.0, true, 1, false},
      {32767, 1.0, false, 1, true},  {32768, 1.0, true, 4, true},  {40000, 0.9, true, 4, false},
      {40000, 1.0, false, 1, false}, {60000, 0.8, false, 2, true},
  };
  // Each axis has its own bin count, from 2 up to the 255-bin maximum.
  const std::vector<uint16_t> bins = {5, 9, 255, 3, 64, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << c.n_rows << " leaves " << c.n_leaves << " in order " << c.in_order);
    const auto d = make_level_data(c.n_rows, bins, c.n_leaves, c.n_rows + 11);
    const auto rows = test::sample_rows(c.n_rows, c.keep, c.n_rows + 5, c.in_order);
    // The axes are given out of order and axis 3 is left out. The reference gets the same list.
    const std::vector<uint32_t> axes = {2, 0, 1, 4, 5};
    const HistRows in = hist_rows(d, rows, c.n_leaves, c.unweighted);

    expect_same_histogram(assemble_node_histogram(d.m, d.gh, in, axes),
                          reference_level(d, rows, c.n_leaves, axes, c.unweighted));
    const QuantGradHess q = quantize_grad_hess(d.gh, 3, 1);
    expect_same_histogram(assemble_node_quant_histogram(d.m, q, in, axes),
                          reference_level(d, rows, c.n_leaves, axes, c.unweighted, &q));

    // Single-axis forms: the same sums at the axis's own width (full) or the
    // requested width (quantized, raw integer sums).
    const NodeHistogram ref = reference_level(d, rows, c.n_leaves, {1}, c.unweighted);
    // The full single-axis form has axis 1's own 9 bins per leaf. The quantized form has the
    // requested 12 bins per leaf, and only its first 9 are compared.
    const AxisHistogram ax = build_axis_histogram(d.m, d.gh, in, 1);
    const AxisQuantHistogram aq = build_axis_quant_histogram(d.m, q, in, 1, 12);
    ASSERT_EQ(ax.ghc.size(), c.n_leaves * 9);
    ASSERT_EQ(aq.g.size(), c.n_leaves * 12);
    for (size_t leaf = 0; leaf < c.n_leaves; ++leaf) {
      for (size_t code = 0; code < 9; ++code) {
        // The reference was built from the list {1} alone, so axis 1 is index 0 in it.
        const size_t t = ref.cell(leaf, 0, code);
        const GhcCell& cell = ax.ghc[leaf * 9 + code];
        EXPECT_TRUE(same_bits({cell.g, cell.h, ax.wsum[leaf * 9 + code]}, {ref.g[t], ref.h[t], ref.wsum[t]}));
        EXPECT_EQ(cell.count, ref.count[t]);
        EXPECT_EQ(aq.count[leaf * 12 + code], ref.count[t]);
      }
    }
  }
}

// The reference above only has teeth if summation order shows in the bits.
TEST(Histogram, FixtureOrderIsVisible) {
  const auto d = make_level_data(40000, {4}, 1, 7);
  const auto rows = test::sample_rows(40000, 1.0, 3);
  // The last argument switches the reference to plain serial summation, while the default call
  // sums in chunks.
  const NodeHistogram chunked = reference_level(d, rows, 1, {0}, false);
  const NodeHistogram serial = reference_level(d, rows, 1, {0}, false, nullptr, false);
  // At least one of the three sums must differ between the two orders, or the reference comparison
  // above could not tell them apart.
  EXPECT_FALSE(same_bits(chunked.g, serial.g) && same_bits(chunked.h, serial.h) &&
               same_bits(chunked.wsum, serial.wsum));
}

// Many axes run one block of axes per task; few axes also spread chunks
// over threads. Both give the reference's bits on 1, 2 and 8 threads.
TEST(Histogram, BitIdenticalForAnyThreadCount) {
  struct Case {
    std::vector<uint16_t> bins;
    size_t n_leaves;
    bool unweighted;
  };
  // 21 wide axes take the many-axes path, while 3 axes and 1 axis also split the rows across
  // threads.
  const Case cases[] = {
      {std::vector<uint16_t>(21, 255), 4, false},
      {{255, 17, 200}, 2, false},
      {{255}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "axes " << c.bins.size());
    const auto d = make_level_data(110000, c.bins, c.n_leaves, 42);
    // The single-leaf case uses every row in order. The others keep 90% of the rows in a gathered
    // list.
    const auto rows = test::sample_rows(110000, c.n_leaves == 1 ? 1.0 : 0.9, 9, c.n_leaves == 1);
    std::vector<uint32_t> axes;
    for (uint32_t a = 0; a < c.bins.size(); ++a) axes.push_back(a);
    const HistRows in = hist_rows(d, rows, c.n_leaves, c.unweighted);
    const QuantGradHess q = quantize_grad_hess(d.gh, 1, 2);
    const NodeHistogram want = reference_level(d, rows, c.n_leaves, axes, c.unweighted);
    const NodeHistogram want_q = reference_level(d, rows, c.n_leaves, axes, c.unweighted, &q);
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads);
      // The arena caps how many threads the histogram code may use inside execute.
      tbb::task_arena arena(threads);
      arena.execute([&] {
        expect_same_histogram(assemble_node_histogram(d.m, d.gh, in, axes), want);
        expect_same_histogram(assemble_node_quant_histogram(d.m, q, in, axes), want_q);
      });
    }
  }
}

TEST(Histogram, ShapesAndEmptyInputs) {
  const auto d = make_level_data(300, {5, 9}, 2, 1);
  std::vector<uint32_t> rows(300);
  for (uint32_t r = 0; r < 300; ++r) rows[r] = r;
  // Unweighted: the weights are never read, so they may be absent.
  const HistRows in{rows, d.leaf_of_row, 2, {}, true};
  const std::vector<uint32_t> axes = {0, 1};
  const NodeHistogram h = assemble_node_histogram(d.m, d.gh, in, axes);
  // Cells are laid out as leaf, axis and then code, with max_bins set by the widest axis (9). That
  // gives 2 × 2 × 9 = 36 cells.
  EXPECT_EQ(h.max_bins, 9u);
  ASSERT_EQ(h.g.size(), 2u * 2u * 9u);
  uint64_t total = 0;
  for (size_t leaf = 0; leaf < 2; ++leaf) {
    for (size_t code = 0; code < 9; ++code) {
      const size_t t = h.cell(leaf, 0, code);
      // Axis 0 has only 5 bins, so its codes from 5 to 8 are padding and stay zero.
      if (code >= 5) {
        EXPECT_EQ(h.count[t], 0u);
        EXPECT_EQ(h.g[t], 0.0);
      }
      total += h.count[t];
    }
  }
  EXPECT_EQ(total, 300u);
  // When unweighted, each row adds 1 to the weight sum, so wsum equals count in every cell.
  for (size_t t = 0; t < h.count.size(); ++t) EXPECT_EQ(h.wsum[t], static_cast<double>(h.count[t]));

  // With no axes, max_bins is 0 and every array is empty.
  const NodeHistogram none = assemble_node_histogram(d.m, d.gh, in, {});
  EXPECT_EQ(none.max_bins, 0u);
  EXPECT_TRUE(none.g.empty() && none.count.empty());

  const NodeHistogram no_rows = assemble_node_histogram(d.m, d.gh, {{}, d.leaf_of_row, 2, {}, true}, axes);
  EXPECT_EQ(no_rows.count, std::vector<uint32_t>(36, 0));
  EXPECT_EQ(no_rows.wsum, std::vector<double>(36, 0.0));
}

// Integer sums go back to gradient units by one multiplication with the f64
// reciprocal of the scale, not a division.
TEST(Histogram, QuantizedSumsUseTheReciprocal) {
  BinnedMatrix m;
  m.n_rows = 3;
  m.grids = {BorderGrid{{0.5f}, 3, 0}};
  m.provenance = {{0, AxisKind::numeric()}};
  // Rows 0 and 1 fall in bin 1, and row 2 falls in bin 2.
  m.data = {{1, 1, 2}};
  const QuantGradHess q{{3, 4, 2}, {2, 3, 7}, 2.0f, 3.0f};
  const std::vector<uint32_t> rows = {0, 1, 2};
  const std::vector<uint8_t> leaves = {0, 0, 0};
  const NodeHistogram h = assemble_node_quant_histogram(m, q, {rows, leaves, 1, {}, true}, std::vector<uint32_t>{0});
  // Bin 1's gradient is (3 + 4) × (1/2) = 3.5.
  EXPECT_EQ(h.g[1], 3.5);
  // Checks first that the two forms really differ in the last bit, so the next check can tell them
  // apart.
  ASSERT_NE(5.0 * (1.0 / 3.0), 5.0 / 3.0);
  // Bin 1's hessian is (2 + 3) × (1/3), not 5/3.
  EXPECT_EQ(h.h[1], 5.0 * (1.0 / 3.0));
  EXPECT_EQ(h.count[1], 2u);
  // Bin 2's gradient is 2 × (1/2) = 1.
  EXPECT_EQ(h.g[2], 1.0);
}

TEST(Histogram, BrokenShapesAreInternalErrors) {
  const auto base = make_level_data(50, {5}, 2, 3);
  const std::vector<uint32_t> rows = {0, 1, 2, 3, 4};
  const std::vector<uint32_t> axis0 = {0};
  struct Case {
    const char* text;
    bool quantized;
    void (*mutate)(test::LevelData&, std::vector<uint32_t>&, std::vector<uint32_t>&);
  };
  // Each case breaks one shape: a code beyond the 5 bins, a leaf id equal to the leaf count, a
  // leaf map, column or weight vector too short for the rows, an axis or column that does not
  // exist, or a hessian vector that is too short.
  const Case cases[] = {
      {"leaf or bin id out of histogram range", false,
       [](test::LevelData& d, std::vector<uint32_t>&, std::vector<uint32_t>&) { d.m.data[0][3] = 5; }},
      {"leaf or bin id out of quant histogram range", true,
       [](test::LevelData& d, std::vector<uint32_t>&, std::vector<uint32_t>&) { d.m.data[0][3] = 200; }},
      {"leaf or bin id out of histogram range", false,
       [](test::LevelData& d, std::vector<uint32_t>&, std::vector<uint32_t>&) { d.leaf_of_row[2] = 2; }},
      {"row out of leaf map", false,
       [](test::LevelData& d, std::vector<uint32_t>&, std::vector<uint32_t>&) { d.leaf_of_row.resize(3); }},
      {"row out of column", false,
       [](test::LevelData& d, std::vector<uint32_t>&, std::vector<uint32_t>&) { d.m.data[0].resize(4); }},
      {"quant row out of column", true,
       [](test::LevelData& d, std::vector<uint32_t>&, std::vector<uint32_t>&) { d.m.data[0].resize(4); }},
      {"weight", false, [](test::LevelData& d, std::vector<uint32_t>&, std::vector<uint32_t>&) { d.w.resize(2); }},
      {"axis has no grid", false,
       [](test::LevelData&, std::vector<uint32_t>&, std::vector<uint32_t>& axes) { axes = {1}; }},
      {"axis has no column", false,
       [](test::LevelData& d, std::vector<uint32_t>&, std::vector<uint32_t>&) { d.m.data.clear(); }},
      {"gh.h", false, [](test::LevelData& d, std::vector<uint32_t>&, std::vector<uint32_t>&) { d.gh.h.resize(1); }},
  };
  // A bad code far into a long list (a later chunk) is caught as well.
  for (bool unweighted : {false, true}) {
    auto d = make_level_data(40000, {5}, 1, 4);
    // With 40000 rows summed in chunks, row 39000 falls in the last chunk, so the range check must
    // cover later chunks too.
    d.m.data[0][39000] = 7;
    const auto all_rows = test::sample_rows(40000, 1.0, 2);
    const CoreError e = error_of([&] {
      assemble_node_histogram(d.m, d.gh, {all_rows, d.leaf_of_row, 1, d.w, unweighted}, axis0);
    });
    EXPECT_EQ(e.text(), "leaf or bin id out of histogram range");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::LevelData d = base;
    std::vector<uint32_t> r = rows;
    std::vector<uint32_t> axes = axis0;
    c.mutate(d, r, axes);
    // With weights in use, the shortened weight vector is read and its check is reached.
    const HistRows in{r, d.leaf_of_row, 2, d.w, false};
    const CoreError e = error_of([&] {
      if (c.quantized) {
        // The quantized values come from the unchanged base data, so the quantized cases fail only
        // because of the broken column.
        const QuantGradHess q = quantize_grad_hess(base.gh, 0, 0);
        assemble_node_quant_histogram(d.m, q, in, axes);
      } else {
        assemble_node_histogram(d.m, d.gh, in, axes);
      }
    });
    EXPECT_EQ(e.kind(), ErrorKind::InternalBug);
    EXPECT_EQ(e.text(), c.text);
  }
}

}  // namespace
}  // namespace tq
