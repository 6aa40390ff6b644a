// Scoring speed: depth-3 oblivious trees over a binned matrix, on the calling
// thread. Reports nanoseconds per (row, tree) for score_trees and for
// score_trees_rows over every third row.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>

#include "bench_timer.h"
#include "model/scoring.h"
#include "model/validate.h"

namespace {

using namespace tq;

// Builds a model of numeric axes whose borders sit at 0, 1, ..., 252 with 255 bins. Each tree
// splits three different axes at random bins with a random missing direction, has eight leaves in
// [-1, 1) and a weight of 0.1.
Model make_model(std::mt19937_64& rng, size_t n_axes, size_t n_trees) {
  Model m;
  for (size_t j = 0; j < n_axes; ++j) {
    BorderGrid g;
    g.borders.resize(253);
    std::iota(g.borders.begin(), g.borders.end(), 0.0f);
    g.n_bins = 255;
    m.grids.push_back(g);
    m.provenance.push_back({static_cast<FeatureId>(j), AxisKind::numeric()});
    m.schema.feature_names.push_back("f");
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  std::uniform_real_distribution<float> val(-1, 1);
  m.f0 = 0.25f;
  for (size_t t = 0; t < n_trees; ++t) {
    // Shuffling all axes and taking the first three means a tree never splits the same axis twice;
    // this needs n_axes of at least 3.
    std::vector<uint32_t> axes(n_axes);
    std::iota(axes.begin(), axes.end(), 0u);
    std::shuffle(axes.begin(), axes.end(), rng);
    std::vector<Split> splits;
    // rng() % 255 gives cuts from 0 to 254.
    for (unsigned d = 0; d < 3; ++d) splits.push_back({axes[d], static_cast<uint8_t>(rng() % 255), (rng() & 1) != 0});
    std::array<float, 8> leaves;
    for (float& l : leaves) l = val(rng);
    m.trees.push_back({0.1f, new_oblivious_tree(splits, leaves, m.provenance)});
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t n_trees = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  const size_t n_axes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50;
  std::mt19937_64 rng(1);
  const Model m = make_model(rng, n_axes, n_trees);
  validate_model(m);
  // The matrix reuses the model's grids and provenance, so its codes are read against the same
  // borders; codes are random in 0 to 254.
  BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.n_rows = static_cast<uint32_t>(n_rows);
  for (size_t j = 0; j < n_axes; ++j) {
    std::vector<uint8_t> col(n_rows);
    for (auto& c : col) c = static_cast<uint8_t>(rng() % 255);
    x.data.push_back(std::move(col));
  }
  std::vector<float> out(n_rows);
  const double work = static_cast<double>(n_rows) * static_cast<double>(n_trees);

  const double t_full = best_seconds(3, [&] { score_trees(m, x, std::nullopt, out); });
  double checksum = 0;
  // The checksum is taken from the full scoring before out is reused.
  for (float v : out) checksum += v;

  std::vector<uint32_t> rows;
  // Rows 0, 3, 6, ...; for 1,000,000 rows that is 333,334 rows.
  for (uint32_t r = 0; r < n_rows; r += 3) rows.push_back(r);
  const double t_rows = best_seconds(3, [&] { score_trees_rows(m, x, rows, out); });
  // Times the check that the matrix fits the model, reported per code.
  const double t_check = best_seconds(3, [&] { validate_matrix_for_model(m, x); });

  // The same rows as raw row-major values (border k sits at k, so value
  // code - 1.5 has the matrix's code; NaN for code 0), scored in place.
  std::vector<float> raw(n_rows * n_axes);
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t j = 0; j < n_axes; ++j) {
      const uint8_t c = x.data[j][r];
      // For example, code 5 becomes 3.5 and code 0 becomes NaN.
      raw[r * n_axes + j] = c == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(c) - 1.5f;
    }
  }
  std::vector<float> out_raw(n_rows);
  const double t_raw = best_seconds(3, [&] { score_row_major(m, raw.data(), n_rows, n_axes, out_raw); });
  // out was overwritten during the score_trees_rows timing, so it is scored again in full before
  // the comparison.
  score_trees(m, x, std::nullopt, out);
  // Comparing bit patterns counts a NaN or a sign-of-zero difference as a mismatch, which float
  // equality would not.
  const bool same = std::equal(out.begin(), out.end(), out_raw.begin(), [](float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  });

  std::printf("score_bench: %zu rows x %zu depth-3 trees, %zu axes, 1 thread\n", n_rows, n_trees, n_axes);
  std::printf("  score_trees           %8.3f s   %6.3f ns per (row, tree)\n", t_full, t_full * 1e9 / work);
  std::printf("  score_trees_rows 1/3  %8.3f s   %6.3f ns per (row, tree)\n", t_rows,
              t_rows * 1e9 / (static_cast<double>(rows.size()) * static_cast<double>(n_trees)));
  std::printf("  validate_matrix       %8.3f s   %6.3f ns per code\n", t_check,
              t_check * 1e9 / (static_cast<double>(n_rows) * static_cast<double>(n_axes)));
  // The binning share is the time score_row_major takes beyond score_trees on the same rows, so it
  // can come out negative when timings are noisy.
  std::printf("  score_row_major       %8.3f s   %6.3f ns per (row, tree); binning share %.3f s (%s)\n", t_raw,
              t_raw * 1e9 / work, t_raw - t_full, same ? "same bits" : "DIFFERENT BITS");
  std::printf("  checksum %.6f\n", checksum);
  return 0;
}
