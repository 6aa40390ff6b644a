#include "split/split_find.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "hist/histogram.h"
#include "split/grow_config.h"
#include "split/newton.h"
#include "util/core_error.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace tq {

namespace {

// A level has at most 4 parent leaves (the last level of a depth-3 tree).
constexpr size_t kMaxParents = 4;

// Least scan work of one task, in (border, parent leaf) pairs.
constexpr size_t kMinScanWork = 256;

// The best candidate of a range of axes and its rank.
struct RangeBest {
  std::optional<BestSplit> best;
  double rank = 0.0;
};

struct Minima {
  bool set = false;
  uint64_t count = 0;
  double hess = 0.0;
  double weight = 0.0;
};

size_t checked_cells(const NodeHistogram& hist) {
  size_t n = 0;
  if (__builtin_mul_overflow(hist.n_leaves, hist.n_axes, &n) || __builtin_mul_overflow(n, hist.max_bins, &n)) {
    throw_internal("scan offset");
  }
  return n;
}

}  // namespace

double random_strength_noise(uint64_t seed, uint64_t level, double random_strength, uint32_t round, uint32_t axis,
                             uint64_t bin_le, uint8_t missing_left) {
  constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
  constexpr uint64_t kMixA = 0x94D049BB133111EBULL;
  constexpr uint64_t kMixB = 0xBF58476D1CE4E5B9ULL;
  const uint64_t r = round;
  const uint64_t a = axis;
  const uint64_t x = seed ^ kPurposeSplitNoise ^ (r * kGolden) ^ (a * kGolden) ^ (a * kMixA) ^ (bin_le * kMixB) ^
                     (level * kMixA) ^ static_cast<uint64_t>(missing_left);
  const double u = unit_closed0(mix64(x));
  return (2.0 * u - 1.0) * random_strength / std::sqrt(static_cast<double>(r) + 1.0);
}

bool monotone_ok(std::span<const double> values, uint64_t levels, std::span<const uint8_t> signs) {
  if (levels >= 64 || values.size() != (uint64_t{1} << levels) || signs.size() != levels) {
    throw_internal("monotone candidate shape mismatch");
  }
  for (uint64_t i = 0; i < levels; ++i) {
    const uint8_t sign = signs[i];
    if (sign > 1) continue;
    const uint64_t bit = uint64_t{1} << i;
    for (uint64_t j = 0; j < values.size(); ++j) {
      if (j & bit) continue;
      // values[j + bit] took the split bit: the lower codes. NaN fails both.
      const bool holds = sign == 0 ? values[j] >= values[j + bit] : values[j] <= values[j + bit];
      if (!holds) return false;
    }
  }
  return true;
}

std::optional<BestSplit> split_find(const NodeHistogram& hist, std::span<const uint32_t> axes,
                                    std::span<const uint64_t> n_data_bins, const GrowConfig& config,
                                    const std::optional<MonotoneInputs>& monotone, uint64_t level,
                                    std::optional<std::span<const double>> penalty) {
  const NewtonParams newton(config.lambda, config.l1_leaf, config.max_delta_step);
  const CredibilityFloor& floor = config.credibility;
  Minima mins;
  mins.count = floor.min_data_in_leaf;
  mins.hess = static_cast<double>(floor.min_sum_hessian_in_leaf);
  mins.weight = static_cast<double>(floor.min_weight_sum_in_leaf);
  mins.set = mins.count > 0 || mins.hess > 0.0 || mins.weight > 0.0;
  const bool noisy = config.random_strength > 0.0;

  const size_t n_leaves = hist.n_leaves;
  const size_t n_axes = hist.n_axes;
  const size_t max_bins = hist.max_bins;
  if (n_leaves > kMaxParents) throw_internal("total_g");
  const size_t n_cells = checked_cells(hist);
  if (hist.g.size() < n_cells) throw_internal("scan g");
  if (hist.h.size() < n_cells) throw_internal("scan h");
  if (mins.set && hist.count.size() < n_cells) throw_internal("scan count");
  if (mins.set && hist.wsum.size() < n_cells) throw_internal("scan wsum");

  // Monotone values are written for 2^(level+1) leaves; the levels above
  // supply one sign each.
  NewtonParams mono_newton;
  size_t n_values = 0;
  if (monotone) {
    if (level > 2 || (size_t{1} << level) < n_leaves) throw_internal("monotone high value");
    mono_newton = NewtonParams(config.lambda, monotone->l1_leaf, monotone->max_delta_step);
    n_values = size_t{2} << level;
  }
  const size_t half = size_t{1} << (monotone ? level : 0);

  const double* g = hist.g.data();
  const double* h = hist.h.data();
  const uint32_t* cnt = hist.count.data();
  const double* ws = hist.wsum.data();

  // The axes of [p0, p1) in scan order; `Score` is the Newton score of the
  // option set (the same arithmetic, without the branches a plain set never
  // takes).
  auto scan = [&]<class Score>(size_t p0, size_t p1, Score score) -> RangeBest {
    RangeBest out;
    std::optional<BestSplit>& best = out.best;
    double& best_rank = out.rank;
    for (size_t p = p0; p < p1; ++p) {
      if (p >= axes.size()) throw_internal("axis index");
      if (p >= n_data_bins.size()) throw_internal("n_data_bins index");
      const uint64_t nb = n_data_bins[p];
      if (nb < 2) continue;
      // Every border read below is a code of the histogram.
      if (nb - 1 >= max_bins) throw_internal("prefix offset");
      const uint32_t axis = axes[p];

      std::array<size_t, kMaxParents> base{};
      std::array<double, kMaxParents> tot_g{}, tot_h{}, miss_g{}, miss_h{}, tot_w{}, miss_w{};
      std::array<uint64_t, kMaxParents> tot_c{}, miss_c{};
      double parent = 0.0;
      for (size_t k = 0; k < n_leaves; ++k) {
        const size_t b0 = (k * n_axes + p) * max_bins;
        base[k] = b0;
        double sg = 0.0;
        double sh = 0.0;
        uint64_t sc = 0;
        double sw = 0.0;
        for (size_t c = 0; c < max_bins; ++c) {
          sg += g[b0 + c];
          sh += h[b0 + c];
          if (mins.set) {
            sc += cnt[b0 + c];
            sw += ws[b0 + c];
          }
        }
        tot_g[k] = sg;
        tot_h[k] = sh;
        miss_g[k] = g[b0];
        miss_h[k] = h[b0];
        if (mins.set) {
          tot_c[k] = sc;
          tot_w[k] = sw;
          miss_c[k] = cnt[b0];
          miss_w[k] = ws[b0];
        }
        parent += score(sg, sh);
      }
      // With an empty missing bin in every parent leaf, sending code 0 left
      // changes no sum, so that candidate repeats the one before it with an
      // equal rank and can never replace it; without noise it is skipped.
      bool missing_empty = !noisy;
      for (size_t k = 0; k < n_leaves && missing_empty; ++k) {
        missing_empty = miss_g[k] == 0.0 && miss_h[k] == 0.0 && (!mins.set || (miss_c[k] == 0 && miss_w[k] == 0.0));
      }
      const int n_sides = missing_empty ? 1 : 2;

      std::array<double, kMaxParents> dl_g{}, dl_h{}, dl_w{};
      std::array<uint64_t, kMaxParents> dl_c{};
      for (uint64_t b = 1; b < nb; ++b) {
        for (size_t k = 0; k < n_leaves; ++k) {
          dl_g[k] += g[base[k] + b];
          dl_h[k] += h[base[k] + b];
          if (mins.set) {
            dl_c[k] += cnt[base[k] + b];
            dl_w[k] += ws[base[k] + b];
          }
        }
        for (int m = 0; m < n_sides; ++m) {
          std::array<double, kMaxParents> gl{}, hl{}, gr{}, hr{};
          double s = 0.0;
          bool ok = true;
          for (size_t k = 0; k < n_leaves; ++k) {
            gl[k] = m ? dl_g[k] + miss_g[k] : dl_g[k];
            hl[k] = m ? dl_h[k] + miss_h[k] : dl_h[k];
            gr[k] = tot_g[k] - gl[k];
            hr[k] = tot_h[k] - hl[k];
            s = s + (score(gl[k], hl[k]) + score(gr[k], hr[k]));
            if (mins.set && ok) {
              const uint64_t cl = m ? dl_c[k] + miss_c[k] : dl_c[k];
              const double wl = m ? dl_w[k] + miss_w[k] : dl_w[k];
              const uint64_t cr = tot_c[k] >= cl ? tot_c[k] - cl : 0;
              const double wr = tot_w[k] - wl;
              ok = !(cl < mins.count || cr < mins.count || hl[k] < mins.hess || hr[k] < mins.hess || wl < mins.weight ||
                     wr < mins.weight);
            }
          }
          const double gain = (s - parent) * 0.5;
          if (!(gain > config.min_split_gain) || !std::isfinite(gain) || (mins.set && !ok)) continue;

          if (monotone) {
            const size_t n_levels = monotone->level_signs.size();
            if (p >= monotone->candidate_signs.size()) throw_internal("monotone candidate sign");
            std::array<uint8_t, 4> signs{};
            if (n_levels + 1 > signs.size()) throw_internal("monotone candidate shape mismatch");
            for (size_t i = 0; i < n_levels; ++i) signs[i] = monotone->level_signs[i];
            signs[n_levels] = monotone->candidate_signs[p];
            std::array<double, 8> values{};
            for (size_t k = 0; k < n_leaves; ++k) {
              values[k + half] = newton_value(gl[k], hl[k], mono_newton) * monotone->learning_rate;
              values[k] = newton_value(gr[k], hr[k], mono_newton) * monotone->learning_rate;
            }
            if (!monotone_ok(std::span<const double>(values.data(), n_values), level + 1,
                             std::span<const uint8_t>(signs.data(), n_levels + 1))) {
              continue;
            }
          }

          double pen = 1.0;
          if (penalty) {
            if (p >= penalty->size()) throw_internal("ranking penalty index");
            pen = (*penalty)[p];
          }
          const double noise = noisy ? random_strength_noise(config.seed, level, config.random_strength, config.round,
                                                             axis, b, static_cast<uint8_t>(m))
                                     : 0.0;
          const double rank = (gain > 0.0 ? gain : 0.0) * pen + noise;
          if (!best || rank > best_rank) {
            if (b > 255) throw_internal("bin_le exceeded u8");
            best = BestSplit{gain, axis, static_cast<uint8_t>(b), m != 0};
            best_rank = rank;
          }
        }
      }
    }
    return out;
  };
  auto scan_range = [&](size_t p0, size_t p1) {
    if (newton.l1 > 0.0 || newton.has_max_delta) {
      return scan(p0, p1, [&](double sg, double sh) { return newton_score(sg, sh, newton); });
    }
    return scan(p0, p1, [lambda = newton.lambda](double sg, double sh) { return plain_newton_score(sg, sh, lambda); });
  };

  // Axes are scanned in parallel ranges once the level has enough borders;
  // the ranges' bests are taken in axis order and a later one replaces an
  // earlier one only when it ranks strictly higher, as in one serial scan.
  size_t work = 0;
  for (size_t p = 0; p < n_axes && p < n_data_bins.size(); ++p) work += static_cast<size_t>(n_data_bins[p]) * n_leaves;
  const size_t conc = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const size_t n_tasks = std::min({n_axes, conc, work / kMinScanWork});
  if (n_tasks <= 1) return scan_range(0, n_axes).best;
  std::vector<RangeBest> parts(n_tasks);
  tbb::this_task_arena::isolate([&] {
    parallel_tasks(n_tasks, [&](size_t t) { parts[t] = scan_range(t * n_axes / n_tasks, (t + 1) * n_axes / n_tasks); });
  });
  std::optional<BestSplit> best;
  double best_rank = 0.0;
  for (const RangeBest& r : parts) {
    if (r.best && (!best || r.rank > best_rank)) {
      best = r.best;
      best_rank = r.rank;
    }
  }
  return best;
}

}  // namespace tq
