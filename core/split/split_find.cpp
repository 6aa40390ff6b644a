#include "split/split_find.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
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

// The divisor of the ranking noise of a round.
double noise_root(uint32_t round) { return std::sqrt(static_cast<double>(round) + 1.0); }

double noise_with_root(uint64_t seed, uint64_t level, double random_strength, uint32_t round, uint32_t axis,
                       uint64_t bin_le, uint8_t missing_left, double root) {
  constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
  constexpr uint64_t kMixA = 0x94D049BB133111EBULL;
  constexpr uint64_t kMixB = 0xBF58476D1CE4E5B9ULL;
  const uint64_t r = round;
  const uint64_t a = axis;
  const uint64_t x = seed ^ kPurposeSplitNoise ^ (r * kGolden) ^ (a * kGolden) ^ (a * kMixA) ^ (bin_le * kMixB) ^
                     (level * kMixA) ^ static_cast<uint64_t>(missing_left);
  const double u = unit_closed0(mix64(x));
  return (2.0 * u - 1.0) * random_strength / root;
}

}  // namespace

double random_strength_noise(uint64_t seed, uint64_t level, double random_strength, uint32_t round, uint32_t axis,
                             uint64_t bin_le, uint8_t missing_left) {
  return noise_with_root(seed, level, random_strength, round, axis, bin_le, missing_left, noise_root(round));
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

namespace {

// Two f64 lanes: two borders scored at once. Each lane does what the scalar
// code does, in the same order, so it gives the same bits.
using F64x2 = double __attribute__((vector_size(16)));
using Bits64x2 = long long __attribute__((vector_size(16)));

// Borders handled per block: their running sums and gains sit on the stack.
constexpr size_t kBlock = 64;
// Cells per leaf and per side in a block, with room for the spare lane of
// the last step of an odd block.
constexpr size_t kStride = kBlock + 2;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The Newton score of the plain option set (no L1, no max delta step):
// plain_newton_score's operations in its order; lanes with !(hp > 0) or
// !(s > 0) (NaN included) give +0.
struct PlainScore {
  double lambda;
  double one(double g, double h) const { return plain_newton_score(g, h, lambda); }
  F64x2 two(F64x2 g, F64x2 h) const {
    const F64x2 zero = {0.0, 0.0};
    const F64x2 hp = h + lambda;
    const F64x2 v = -g / hp;
    const F64x2 s = -2.0 * g * v - hp * v * v;
    return (hp > zero && s > zero) ? s : zero;
  }
};

// Any other option set: newton_step's score, its operations in its order.
// std::max(a, 0) is (a < 0) ? 0 : a and std::clamp(v, lo, hi) is
// min(max(v, lo), hi), written out; fabs and copysign act on the sign bit.
struct GeneralScore {
  NewtonParams newton;
  double one(double g, double h) const { return newton_score(g, h, newton); }
  F64x2 two(F64x2 g, F64x2 h) const {
    const F64x2 zero = {0.0, 0.0};
    const Bits64x2 sign = {std::numeric_limits<long long>::min(), std::numeric_limits<long long>::min()};
    const F64x2 hp = h + newton.lambda;
    F64x2 gp = g;
    if (newton.l1 > 0.0) {
      const F64x2 a = reinterpret_cast<F64x2>(reinterpret_cast<Bits64x2>(g) & ~sign) - newton.l1;
      const F64x2 mx = a < zero ? zero : a;
      gp = reinterpret_cast<F64x2>((reinterpret_cast<Bits64x2>(mx) & ~sign) | (reinterpret_cast<Bits64x2>(g) & sign));
    }
    F64x2 v = -gp / hp;
    if (newton.has_max_delta) {
      const F64x2 lo = zero + -newton.max_delta;
      const F64x2 hi = zero + newton.max_delta;
      v = v < lo ? lo : v;
      v = hi < v ? hi : v;
    }
    const F64x2 s = -2.0 * gp * v - hp * v * v;
    return (hp > zero && s > zero) ? s : zero;
  }
};

// The scan of one level: the inputs of split_find and what it derives from
// the options once.
struct Scan {
  const NodeHistogram& hist;
  std::span<const uint32_t> axes;
  std::span<const uint64_t> n_data_bins;
  const GrowConfig& config;
  const std::optional<MonotoneInputs>& monotone;
  uint64_t level;
  std::optional<std::span<const double>> penalty;
  Minima mins;
  bool noisy = false;
  double noise_div = 1.0;  // noise_root(config.round)
  NewtonParams mono_newton;
  size_t n_values = 0;
  size_t half = 1;

  // The g and h totals of axes p .. p + G - 1 (N leaves each), each one
  // summed in code order from 0; the G * N sums run side by side.
  template <size_t N, size_t G, size_t M>
  void group_totals(size_t p, std::array<double, M>& tot_g, std::array<double, M>& tot_h) const {
    const size_t n_axes = hist.n_axes;
    const size_t max_bins = hist.max_bins;
    const double* g = hist.g.data();
    const double* h = hist.h.data();
    std::array<double, G * N> sg{}, sh{};
    for (size_t c = 0; c < max_bins; ++c) {
#pragma GCC unroll 4
      for (size_t q = 0; q < G; ++q) {
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) {
          const size_t cell = (k * n_axes + p + q) * max_bins + c;
          sg[q * N + k] += g[cell];
          sh[q * N + k] += h[cell];
        }
      }
    }
    for (size_t i = 0; i < G * N; ++i) {
      tot_g[i] = sg[i];
      tot_h[i] = sh[i];
    }
  }

  // The axes of [p0, p1) in scan order, for levels of N parent leaves. Per
  // block of borders: the running sums per leaf (added border by border, as
  // one serial pass would), the gains of two borders at a time (per side,
  // the leaves' score pairs added in leaf order), then the ranking of the
  // block's candidates in border order, missing side inner.
  template <size_t N, class Score>
  RangeBest run(size_t p0, size_t p1, const Score& score) const {
    RangeBest out;
    std::optional<BestSplit>& best = out.best;
    double& best_rank = out.rank;
    const size_t n_axes = hist.n_axes;
    const size_t max_bins = hist.max_bins;
    const double* g = hist.g.data();
    const double* h = hist.h.data();
    const uint32_t* cnt = hist.count.data();
    const double* ws = hist.wsum.data();
    // The running sums of a block, leaf k at k * kStride (counts and weights
    // only under minima), and its gains, side m at m * kStride.
    std::array<double, N * kStride> pre_g, pre_h, pre_w;
    std::array<uint64_t, N * kStride> pre_c;
    std::array<double, 2 * kStride> gains;

    // The g and h totals of the axes [group_p0, group_end) (kGroup of them,
    // or one at the end of the range), leaf k of axis group_p0 + q at q * N + k.
    constexpr size_t kGroup = N == 0 || N > 2 ? 1 : 4 / N;
    std::array<double, kGroup * N> group_g{}, group_h{};
    size_t group_p0 = p0;
    size_t group_end = p0;

    for (size_t p = p0; p < p1; ++p) {
      if (p >= axes.size()) throw_internal("axis index");
      if (p >= n_data_bins.size()) throw_internal("n_data_bins index");
      const uint64_t nb = n_data_bins[p];
      if (nb < 2) continue;
      // Every border read below is a code of the histogram.
      if (nb - 1 >= max_bins) throw_internal("prefix offset");
      const uint32_t axis = axes[p];

      if (p >= group_end) {
        group_p0 = p;
        if (p1 - p >= kGroup) {
          group_totals<N, kGroup>(p, group_g, group_h);
          group_end = p + kGroup;
        } else {
          group_totals<N, 1>(p, group_g, group_h);
          group_end = p + 1;
        }
      }
      std::array<size_t, N> base{};
      std::array<double, N> tot_g{}, tot_h{}, miss_g{}, miss_h{}, tot_w{}, miss_w{};
      std::array<uint64_t, N> tot_c{}, miss_c{};
#pragma GCC unroll 4
      for (size_t k = 0; k < N; ++k) {
        base[k] = (k * n_axes + p) * max_bins;
        tot_g[k] = group_g[(p - group_p0) * N + k];
        tot_h[k] = group_h[(p - group_p0) * N + k];
      }
      if (mins.set) {
        for (size_t c = 0; c < max_bins; ++c) {
#pragma GCC unroll 4
          for (size_t k = 0; k < N; ++k) {
            tot_c[k] += cnt[base[k] + c];
            tot_w[k] += ws[base[k] + c];
          }
        }
      }
      double parent = 0.0;
#pragma GCC unroll 4
      for (size_t k = 0; k < N; ++k) {
        miss_g[k] = g[base[k]];
        miss_h[k] = h[base[k]];
        if (mins.set) {
          miss_c[k] = cnt[base[k]];
          miss_w[k] = ws[base[k]];
        }
        parent += score.one(tot_g[k], tot_h[k]);
      }
      // With an empty missing bin in every parent leaf, sending code 0 left
      // changes no sum, so that candidate repeats the one before it with an
      // equal rank and can never replace it; without noise it is skipped.
      bool missing_empty = !noisy;
      for (size_t k = 0; k < N && missing_empty; ++k) {
        missing_empty = miss_g[k] == 0.0 && miss_h[k] == 0.0 && (!mins.set || (miss_c[k] == 0 && miss_w[k] == 0.0));
      }
      const int n_sides = missing_empty ? 1 : 2;
      // An axis whose penalty index is out of range takes the full ranking,
      // which fails on its first qualifying candidate as the check demands.
      const bool quick = !mins.set && !monotone && !noisy && (!penalty || p < penalty->size());
      const double min_gain = config.min_split_gain;
      const double pen = quick && penalty ? (*penalty)[p] : 1.0;

      std::array<double, N> dl_g{}, dl_h{}, dl_w{};
      std::array<uint64_t, N> dl_c{};
      for (uint64_t b0 = 1; b0 < nb; b0 += kBlock) {
        const uint64_t b1 = std::min<uint64_t>(nb, b0 + kBlock);
        const size_t n = b1 - b0;
        // The running sums, border by border; the spare lane of an odd block
        // repeats the last sum.
        for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
          for (size_t k = 0; k < N; ++k) {
            dl_g[k] += g[base[k] + b0 + i];
            dl_h[k] += h[base[k] + b0 + i];
            pre_g[k * kStride + i] = dl_g[k];
            pre_h[k * kStride + i] = dl_h[k];
          }
        }
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) {
          for (size_t i = n; i < kStride; ++i) {
            pre_g[k * kStride + i] = dl_g[k];
            pre_h[k * kStride + i] = dl_h[k];
          }
        }
        if (mins.set) {
          for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
            for (size_t k = 0; k < N; ++k) {
              dl_c[k] += cnt[base[k] + b0 + i];
              dl_w[k] += ws[base[k] + b0 + i];
              pre_c[k * kStride + i] = dl_c[k];
              pre_w[k * kStride + i] = dl_w[k];
            }
          }
        }
        // Per side, each border's sum over the leaves in leaf order, from 0.
        // For the quick ranking, the highest rank of the block's qualifying
        // candidates (-inf for none; a NaN rank never counts).
        F64x2 top = {-kInf, -kInf};
        for (int m = 0; m < n_sides; ++m) {
          for (size_t i = 0; i < n; i += 2) {
            F64x2 sum = {0.0, 0.0};
#pragma GCC unroll 4
            for (size_t k = 0; k < N; ++k) {
              F64x2 lg;
              F64x2 lh;
              std::memcpy(&lg, &pre_g[k * kStride + i], sizeof lg);
              std::memcpy(&lh, &pre_h[k * kStride + i], sizeof lh);
              if (m) {
                lg = lg + miss_g[k];
                lh = lh + miss_h[k];
              }
              sum = sum + (score.two(lg, lh) + score.two(tot_g[k] - lg, tot_h[k] - lh));
            }
            const F64x2 gain = (sum - parent) * 0.5;
            std::memcpy(&gains[m * kStride + i], &gain, sizeof gain);
            if (quick) {
              const F64x2 zero = {0.0, 0.0};
              const F64x2 rank = (gain > zero ? gain : zero) * pen + 0.0;
              const F64x2 qualified = gain > min_gain && gain < kInf && gain > -kInf ? rank : zero - kInf;
              top = qualified > top ? qualified : top;
            }
          }
        }

        if (quick) {
          // Without minima, monotone checks or noise a candidate qualifies on
          // its gain alone and the penalty is the axis's. Once there is a
          // best, a block whose top rank does not beat it is passed over: a
          // candidate replaces the best only by ranking strictly higher.
          if (best && !((top[0] > top[1] ? top[0] : top[1]) > best_rank)) continue;
          for (uint64_t b = b0; b < b1; ++b) {
            const size_t i = b - b0;
            for (int m = 0; m < n_sides; ++m) {
              const double gain = gains[m * kStride + i];
              const double rank = (gain > 0.0 ? gain : 0.0) * pen + 0.0;
              if (gain > min_gain && std::isfinite(gain) && (!best || rank > best_rank)) {
                if (b > 255) throw_internal("bin_le exceeded u8");
                best = BestSplit{gain, axis, static_cast<uint8_t>(b), m != 0};
                best_rank = rank;
              }
            }
          }
          continue;
        }
        for (uint64_t b = b0; b < b1; ++b) {
          const size_t i = b - b0;
          for (int m = 0; m < n_sides; ++m) {
            const double gain = gains[m * kStride + i];
            if (!(gain > config.min_split_gain) || !std::isfinite(gain)) continue;
            if (mins.set) {
              bool ok = true;
              for (size_t k = 0; k < N && ok; ++k) {
                const size_t j = k * kStride + i;
                const double hl = m ? pre_h[j] + miss_h[k] : pre_h[j];
                const double hr = tot_h[k] - hl;
                const uint64_t cl = m ? pre_c[j] + miss_c[k] : pre_c[j];
                const double wl = m ? pre_w[j] + miss_w[k] : pre_w[j];
                const uint64_t cr = tot_c[k] >= cl ? tot_c[k] - cl : 0;
                const double wr = tot_w[k] - wl;
                ok = !(cl < mins.count || cr < mins.count || hl < mins.hess || hr < mins.hess || wl < mins.weight ||
                       wr < mins.weight);
              }
              if (!ok) continue;
            }

            if (monotone) {
              const size_t n_levels = monotone->level_signs.size();
              if (p >= monotone->candidate_signs.size()) throw_internal("monotone candidate sign");
              std::array<uint8_t, 4> signs{};
              if (n_levels + 1 > signs.size()) throw_internal("monotone candidate shape mismatch");
              for (size_t l = 0; l < n_levels; ++l) signs[l] = monotone->level_signs[l];
              signs[n_levels] = monotone->candidate_signs[p];
              std::array<double, 8> values{};
#pragma GCC unroll 4
              for (size_t k = 0; k < N; ++k) {
                const size_t j = k * kStride + i;
                const double gl = m ? pre_g[j] + miss_g[k] : pre_g[j];
                const double hl = m ? pre_h[j] + miss_h[k] : pre_h[j];
                values[k + half] = newton_value(gl, hl, mono_newton) * monotone->learning_rate;
                values[k] = newton_value(tot_g[k] - gl, tot_h[k] - hl, mono_newton) * monotone->learning_rate;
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
            const double noise = noisy ? noise_with_root(config.seed, level, config.random_strength, config.round, axis,
                                                         b, static_cast<uint8_t>(m), noise_div)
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
    }
    return out;
  }
};

}  // namespace

std::optional<BestSplit> split_find(const NodeHistogram& hist, std::span<const uint32_t> axes,
                                    std::span<const uint64_t> n_data_bins, const GrowConfig& config,
                                    const std::optional<MonotoneInputs>& monotone, uint64_t level,
                                    std::optional<std::span<const double>> penalty) {
  const NewtonParams newton(config.lambda, config.l1_leaf, config.max_delta_step);
  const CredibilityFloor& floor = config.credibility;
  Scan sc{hist, axes, n_data_bins, config, monotone, level, penalty, Minima{}, false, 1.0, NewtonParams(), 0, 1};
  sc.mins.count = floor.min_data_in_leaf;
  sc.mins.hess = static_cast<double>(floor.min_sum_hessian_in_leaf);
  sc.mins.weight = static_cast<double>(floor.min_weight_sum_in_leaf);
  sc.mins.set = sc.mins.count > 0 || sc.mins.hess > 0.0 || sc.mins.weight > 0.0;
  sc.noisy = config.random_strength > 0.0;
  if (sc.noisy) sc.noise_div = noise_root(config.round);

  const size_t n_leaves = hist.n_leaves;
  const size_t n_axes = hist.n_axes;
  if (n_leaves > kMaxParents) throw_internal("total_g");
  const size_t n_cells = checked_cells(hist);
  if (hist.g.size() < n_cells) throw_internal("scan g");
  if (hist.h.size() < n_cells) throw_internal("scan h");
  if (sc.mins.set && hist.count.size() < n_cells) throw_internal("scan count");
  if (sc.mins.set && hist.wsum.size() < n_cells) throw_internal("scan wsum");

  // Monotone values are written for 2^(level+1) leaves; the levels above
  // supply one sign each.
  if (monotone) {
    if (level > 2 || (size_t{1} << level) < n_leaves) throw_internal("monotone high value");
    sc.mono_newton = NewtonParams(config.lambda, monotone->l1_leaf, monotone->max_delta_step);
    sc.n_values = size_t{2} << level;
  }
  sc.half = size_t{1} << (monotone ? level : 0);

  // Either option family scores two borders per vector; the plain one
  // leaves out the L1 and clamp steps it never takes.
  const bool plain = !(newton.l1 > 0.0 || newton.has_max_delta);
  auto by_leaves = [&]<class Score>(size_t p0, size_t p1, const Score& score) -> RangeBest {
    switch (n_leaves) {
      case 0: return sc.run<0>(p0, p1, score);
      case 1: return sc.run<1>(p0, p1, score);
      case 2: return sc.run<2>(p0, p1, score);
      case 3: return sc.run<3>(p0, p1, score);
      default: return sc.run<4>(p0, p1, score);
    }
  };
  auto scan_range = [&](size_t p0, size_t p1) {
    if (plain) return by_leaves(p0, p1, PlainScore{newton.lambda});
    return by_leaves(p0, p1, GeneralScore{newton});
  };

  // Axes are scanned in parallel ranges once the level has enough borders;
  // the ranges' bests are taken in axis order and a later one replaces an
  // earlier one only when it ranks strictly higher, as in one serial scan.
  size_t work = 0;
  for (size_t p = 0; p < n_axes && p < n_data_bins.size(); ++p) work += static_cast<size_t>(n_data_bins[p]) * n_leaves;
  const size_t conc = static_cast<size_t>(pool_concurrency());
  const size_t n_tasks = std::min({n_axes, conc, work / kMinScanWork});
  if (n_tasks <= 1) return scan_range(0, n_axes).best;
  std::vector<RangeBest> parts(n_tasks);
  run_isolated([&] {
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
