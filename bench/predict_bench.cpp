// Prediction from raw row-major values (score_row_major), on the calling
// thread: 100 depth-3 trees fitted on 1M rows x 50 features of standard normal
// values with correlated, heavy-tailed and missing columns, scored on 1M
// fresh rows of the same kind. Reports the time to code the rows (per row and
// read axis), the time to score the coded rows (per row and tree) and the
// total. Scoring time is the extra time of the same model with every tree
// listed twice (same axes, same cuts, so the same coding); coding time is
// the rest.
//
//   predict_bench [rows] [features] [trees] [reps]
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "bench_timer.h"
#include "boost/boost.h"
#include "data/dataset.h"
#include "loss/squared_error_loss.h"
#include "model/scoring.h"

using namespace tq;

namespace {

// n_rows x n_features row-major values and a noisy target over them.
struct RawData {
  std::vector<float> x;
  std::vector<float> y;
};

RawData make_raw(size_t n_rows, size_t n_features, uint64_t seed) {
  RawData d;
  d.x.resize(n_rows * n_features);
  d.y.resize(n_rows);
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto at = [&](size_t r, size_t j) -> float& { return d.x[r * n_features + j]; };
  const auto col = [&](size_t r, size_t j) { return j < n_features ? at(r, j) : 0.0f; };
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t j = 0; j < n_features; ++j) at(r, j) = normal(rng);
    // A few correlated columns and a few heavy-tailed ones.
    for (size_t j = 10; j < std::min<size_t>(n_features, 15); ++j) at(r, j) += 0.6f * at(r, j - 10);
    for (size_t j = 20; j < std::min<size_t>(n_features, 25); ++j) at(r, j) = std::exp(at(r, j));
    float sum11 = 0.0f;
    for (size_t j = 11; j < std::min<size_t>(n_features, 20); ++j) sum11 += at(r, j);
    const float eta = 0.8f * col(r, 0) - 0.5f * col(r, 1) + 0.4f * std::sin(2.0f * col(r, 2)) +
                      0.6f * col(r, 3) * col(r, 4) + 0.5f * (col(r, 5) > 0.3f ? col(r, 6) : 0.0f) +
                      0.3f * col(r, 7) * col(r, 8) * (col(r, 9) < 0.0f ? -1.0f : 1.0f) + 0.2f * std::log1p(col(r, 20)) +
                      0.1f * sum11 / 3.0f;
    // Missing values in about 5% of the cells of every fifth column.
    for (size_t j = 0; j < n_features; j += 5) {
      if (unit(rng) < 0.05f) at(r, j) = std::nanf("");
    }
    d.y[r] = eta + 0.5f * normal(rng);
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const uint32_t n_trees = argc > 3 ? static_cast<uint32_t>(std::atol(argv[3])) : 100;
  const int reps = argc > 4 ? std::atoi(argv[4]) : 5;

  const RawData train = make_raw(n_rows, n_features, 1);
  const RawData test = make_raw(n_rows, n_features, 2);
  BinningConfig cfg;
  cfg.max_bin = 254;
  Model m;
  {
    // Fitting is set-up only: a few threads keep it short.
    tbb::task_arena arena(3);
    arena.execute([&] {
      const BinnedMatrix x = build_train_dataset_row_major(train.x.data(), n_rows, n_features, std::nullopt, cfg, 7);
      BoostParams p;
      p.n_trees = n_trees;
      p.learning_rate = 0.1f;
      p.lambda = 1.0f;
      const SquaredErrorLoss se;
      FitSpec s;
      s.loss = &se;
      m = fit_model_unchecked(p, x, train.y, s);
    });
  }
  if (!row_major_scoring_supported(m)) {
    std::printf("predict_bench: the fitted model cannot be scored row-major\n");
    return 1;
  }
  // The twin: every tree twice, so it reads the same axes at the same cuts.
  Model twin = m;
  twin.trees.insert(twin.trees.end(), m.trees.begin(), m.trees.end());

  std::vector<std::set<uint8_t>> cuts(n_features);
  for (const auto& [alpha, tree] : m.trees) {
    for (const Split& s : tree.splits) cuts[s.axis].insert(s.bin_le);
  }
  size_t read = 0, counted = 0, max_cuts = 0;
  for (const auto& c : cuts) {
    if (c.empty()) continue;
    ++read;
    counted += c.size() <= 24 ? 1 : 0;
    max_cuts = std::max(max_cuts, c.size());
  }

  std::vector<float> out(n_rows), out_twin(n_rows);
  const double t_total = best_seconds(reps, [&] { score_row_major(m, test.x.data(), n_rows, n_features, out); });
  const double t_twin = best_seconds(reps, [&] { score_row_major(twin, test.x.data(), n_rows, n_features, out_twin); });
  const double t_score = t_twin - t_total;
  // The floor set by memory: one load per 64-byte line of the rows.
  volatile float sink = 0.0f;
  const double t_stream = best_seconds(reps, [&] {
    float s = 0.0f;
    const size_t n = test.x.size();
    for (size_t i = 0; i < n; i += 16) s += test.x[i];
    sink = s;
  });
  const double t_code = t_total - t_score;
  double checksum = 0;
  for (float v : out) checksum += static_cast<double>(v);
  uint64_t hash = 0;
  for (float v : out) hash = hash * 1000003u + std::bit_cast<uint32_t>(v);

  const double rows = static_cast<double>(n_rows);
  const double n_t = static_cast<double>(m.trees.size());
  std::printf("predict_bench: %zu rows x %zu features, %zu depth-3 trees, 1 thread, best of %d\n", n_rows, n_features,
              m.trees.size(), reps);
  std::printf("  read axes %zu (%zu counted at <= 24 cuts, the most cuts %zu); cuts per axis:", read, counted,
              max_cuts);
  for (const auto& c : cuts) {
    if (!c.empty()) std::printf(" %zu", c.size());
  }
  std::printf("\n");
  std::printf("  one read of every row's cache lines %8.4f s\n", t_stream);
  std::printf("  total      %8.4f s   %6.3f ns per (row, tree)\n", t_total, t_total * 1e9 / (rows * n_t));
  std::printf("  coding     %8.4f s   %6.3f ns per (row, read axis)\n", t_code,
              t_code * 1e9 / (rows * static_cast<double>(read)));
  std::printf("  scoring    %8.4f s   %6.3f ns per (row, tree)\n", t_score, t_score * 1e9 / (rows * n_t));
  std::printf("  coding / scoring %.2f\n", t_code / t_score);
  std::printf("  checksum %.6f  bits %016llx\n", checksum, static_cast<unsigned long long>(hash));
  return 0;
}
