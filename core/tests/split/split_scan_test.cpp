/*
 * Each Level from LevelMaker is a random histogram plus axes, border counts and options, all drawn
 * from one seeded generator, so a seed always rebuilds the same levels. outcome runs a finder on a
 * Level and turns its result or CoreError into text. expect_same_as_reference compares the text
 * from reference_split_find with the text from split_find run inside TBB arenas of one and eight
 * threads. The reference scan has two parts: the outer function checks sizes and options, and the
 * scan lambda walks axes, borders, missing sides and parent leaves in a fixed order.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hist/histogram.h"
#include "split/grow_config.h"
#include "split/newton.h"
#include "split/split_find.h"
#include "util/core_error.h"

// The scan of split_find checked against a plain scalar scan of the same
// arithmetic: one candidate at a time, in scan order, every score evaluated on
// its own. Random level histograms cover 1 to 4 parent leaves, empty bins,
// zero and negative hessians, sums that overflow to inf or turn NaN, exact
// ties, and each option family; the chosen candidate, its gain bits and any
// error must agree, on one thread and on eight.
namespace tq {
namespace {

// Fixes the size of the per-parent-leaf arrays in the reference; a level with more leaves makes it
// throw before any scan.
constexpr size_t kMaxParents = 4;

// The best candidate found over a range of axes, with the rank it won by; rank means something
// only while best is set.
struct RangeBest {
  std::optional<BestSplit> best;
  double rank = 0.0;
};

// The leaf floors from the config, widened to 64-bit and double; set is true when any floor is
// positive, and only then are count and wsum read.
struct Minima {
  bool set = false;
  uint64_t count = 0;
  double hess = 0.0;
  double weight = 0.0;
};

// Multiplies leaves, axes and bins with overflow checks and throws "scan offset" instead of
// wrapping; for example 4 x 130 x 255 gives 132600 cells.
size_t checked_cells(const NodeHistogram& hist) {
  size_t n = 0;
  if (__builtin_mul_overflow(hist.n_leaves, hist.n_axes, &n) || __builtin_mul_overflow(n, hist.max_bins, &n)) {
    throw_internal("scan offset");
  }
  return n;
}

// The reference: one serial scan over every axis, border, missing side and
// parent leaf, with the scalar Newton score of each child.
std::optional<BestSplit> reference_split_find(const NodeHistogram& hist, std::span<const uint32_t> axes,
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
  // Row counts and weights are size-checked only when a floor is set, because only then does the
  // scan read them.
  if (mins.set && hist.count.size() < n_cells) throw_internal("scan count");
  if (mins.set && hist.wsum.size() < n_cells) throw_internal("scan wsum");

  // Monotone values are written for 2^(level+1) leaves; the levels above
  // supply one sign each.
  NewtonParams mono_newton;
  size_t n_values = 0;
  if (monotone) {
    // Level 2 needs 2^3 = 8 values, the capacity of the values array below. 2^level must also
    // cover the parent leaves: level 1 with 3 leaves throws.
    if (level > 2 || (size_t{1} << level) < n_leaves) throw_internal("monotone high value");
    mono_newton = NewtonParams(config.lambda, monotone->l1_leaf, monotone->max_delta_step);
    n_values = size_t{2} << level;
  }
  // Offset of the left children in the monotone value array. At level 1 with 2 leaves the array is
  // [right0, right1, left0, left1].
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
      // Fewer than two data bins leave no border to split at, so the axis adds no candidate.
      if (nb < 2) continue;
      // Every border read below is a code of the histogram.
      if (nb - 1 >= max_bins) throw_internal("prefix offset");
      const uint32_t axis = axes[p];

      std::array<size_t, kMaxParents> base{};
      std::array<double, kMaxParents> tot_g{}, tot_h{}, miss_g{}, miss_h{}, tot_w{}, miss_w{};
      std::array<uint64_t, kMaxParents> tot_c{}, miss_c{};
      double parent = 0.0;
      // Per parent leaf: totals over every code, code 0 included, and the missing-bin sums taken
      // from code 0; parent adds up the unsplit score of each leaf.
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
      // Noise is drawn per missing side, so with noise both sides stay even when the missing bins
      // are empty.
      for (size_t k = 0; k < n_leaves && missing_empty; ++k) {
        missing_empty = miss_g[k] == 0.0 && miss_h[k] == 0.0 && (!mins.set || (miss_c[k] == 0 && miss_w[k] == 0.0));
      }
      const int n_sides = missing_empty ? 1 : 2;

      std::array<double, kMaxParents> dl_g{}, dl_h{}, dl_w{};
      std::array<uint64_t, kMaxParents> dl_c{};
      // Border b sends codes 1..b left through the running dl sums; code 0 joins the left side
      // only when m is 1. In the worked histogram, b = 1 gives left G -8, H 4.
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
            // Each leaf's left and right scores are added in leaf order; that order of additions
            // fixes the gain's bits, which the comparison checks.
            s = s + (score(gl[k], hl[k]) + score(gr[k], hr[k]));
            if (mins.set && ok) {
              const uint64_t cl = m ? dl_c[k] + miss_c[k] : dl_c[k];
              const double wl = m ? dl_w[k] + miss_w[k] : dl_w[k];
              // Clamped at zero so the unsigned subtraction cannot wrap.
              const uint64_t cr = tot_c[k] >= cl ? tot_c[k] - cl : 0;
              const double wr = tot_w[k] - wl;
              // Any child below any floor rejects the candidate. The hessian floor compares raw H.
              // A NaN hessian or weight compares false and so fails no floor.
              ok = !(cl < mins.count || cr < mins.count || hl[k] < mins.hess || hr[k] < mins.hess || wl < mins.weight ||
                     wr < mins.weight);
            }
          }
          const double gain = (s - parent) * 0.5;
          // The gain must beat the threshold strictly. NaN fails the first test, and infinite
          // gains are dropped by isfinite.
          if (!(gain > config.min_split_gain) || !std::isfinite(gain) || (mins.set && !ok)) continue;

          if (monotone) {
            const size_t n_levels = monotone->level_signs.size();
            if (p >= monotone->candidate_signs.size()) throw_internal("monotone candidate sign");
            std::array<uint8_t, 4> signs{};
            // signs holds up to three tree levels plus the candidate's own sign.
            if (n_levels + 1 > signs.size()) throw_internal("monotone candidate shape mismatch");
            for (size_t i = 0; i < n_levels; ++i) signs[i] = monotone->level_signs[i];
            signs[n_levels] = monotone->candidate_signs[p];
            std::array<double, 8> values{};
            for (size_t k = 0; k < n_leaves; ++k) {
              // Child values use the monotone options' own l1 and max delta step and are scaled by
              // the learning rate; right children fill the low half, left children the high half.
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
          // A negative gain, which only a negative threshold lets through, ranks as 0 before the
          // penalty; noise is added after it. A gain of 2.14 with penalty 0.1 ranks 0.214.
          const double rank = (gain > 0.0 ? gain : 0.0) * pen + noise;
          // Strict > keeps the first of equal ranks: the earlier axis, then the smaller border,
          // then missing-right before missing-left.
          if (!best || rank > best_rank) {
            // bin_le is stored in 8 bits; a border above 255 throws only once it would become the
            // best.
            if (b > 255) throw_internal("bin_le exceeded u8");
            best = BestSplit{gain, axis, static_cast<uint8_t>(b), m != 0};
            best_rank = rank;
          }
        }
      }
    }
    return out;
  };
  // Any l1 or max delta step uses the full newton_score; otherwise the plain score with lambda
  // alone.
  if (newton.l1 > 0.0 || newton.has_max_delta) {
    return scan(0, n_axes, [&](double sg, double sh) { return newton_score(sg, sh, newton); }).best;
  }
  return scan(0, n_axes, [lambda = newton.lambda](double sg, double sh) { return plain_newton_score(sg, sh, lambda); })
      .best;
}

// One random level and the options it is scanned with.
struct Level {
  NodeHistogram hist;
  std::vector<uint32_t> axes;
  std::vector<uint64_t> n_data_bins;
  GrowConfig config;
  uint64_t level = 0;
  std::optional<std::vector<double>> penalty;
  bool monotone = false;
  std::vector<uint8_t> level_signs;
  std::vector<uint8_t> candidate_signs;
  std::optional<double> mono_max_delta;
  double mono_l1 = 0.0;
};

class LevelMaker {
 public:
  explicit LevelMaker(uint64_t seed) : rng_(seed) {}

  // `big`: enough borders for the scan to run in several parallel ranges,
  // with many copies of a few axes so that ties cross range boundaries.
  Level make(bool big) {
    Level lv;
    // Small levels have 1 to 4 parent leaves, 1 to 6 axes and 3 to 256 bins; big ones always have
    // 4 leaves and 255 bins.
    const size_t n_leaves = big ? 4 : 1 + below(4);
    const size_t n_axes = big ? 130 + below(20) : 1 + below(6);
    const size_t max_bins = big ? 255 : 3 + below(254);
    lv.hist = new_node_histogram(n_leaves, n_axes, max_bins);
    // One palette per level, shared by gradient() and hessian(), so a level mixes values of one
    // kind.
    palette_ = below(4);  // 0 small integers (exact ties), 1 mixed, 2 extreme, 3 sparse integers
    for (size_t p = 0; p < n_axes; ++p) {
      // A third of the axes keep their position as id; the rest draw from 50 shared ids, so ids
      // repeat.
      lv.axes.push_back(static_cast<uint32_t>(below(3) == 0 ? p : 1000 + below(50)));
      uint64_t nb = max_bins;
      if (!big || below(4) == 0) {
        const size_t r = below(10);
        // One draw in ten gives 0 or 1 data bins (no candidate), two give max_bins, the rest 2 to
        // max_bins.
        nb = r == 0 ? below(2) : r < 3 ? max_bins : 2 + below(max_bins - 1);
      }
      lv.n_data_bins.push_back(nb);
      // A copy of an earlier axis (every leaf), or fresh cells.
      if (p > 0 && below(big ? 2 : 4) == 0) {
        const size_t src = below(p);
        for (size_t k = 0; k < n_leaves; ++k) copy_axis(lv.hist, k, src, p);
        lv.n_data_bins[p] = lv.n_data_bins[src];
        continue;
      }
      const bool no_missing = below(2) == 0;
      for (size_t k = 0; k < n_leaves; ++k) {
        // A leaf whose missing bin alone is empty, or one that is all empty.
        const bool empty_leaf = below(12) == 0;
        for (size_t c = 0; c < max_bins; ++c) {
          // Skipped cells stay zero: every cell of an empty leaf, the missing bin most of the time
          // on a no-missing axis, and a third of the others.
          if (empty_leaf || (c == 0 && no_missing && below(8) != 0) || below(3) == 0) continue;
          fill_cell(lv.hist, lv.hist.cell(k, p, c));
        }
      }
    }
    // Parent leaves that repeat an earlier one.
    for (size_t k = 1; k < n_leaves; ++k) {
      if (below(6) != 0) continue;
      const size_t src = below(k);
      for (size_t p = 0; p < n_axes; ++p) {
        for (size_t c = 0; c < max_bins; ++c) copy_cell(lv.hist, lv.hist.cell(src, p, c), lv.hist.cell(k, p, c));
      }
    }
    pick_options(lv, n_leaves, n_axes);
    return lv;
  }

 private:
  // Uniform over [0, n); n must be at least 1.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  template <size_t N>
  double pick(const double (&v)[N]) {
    return v[below(N)];
  }

  double gradient() {
    const double ints[] = {-4, -3, -2, -1, 0, 1, 2, 3, 4, -0.0};
    const double extreme[] = {1e300,
                              -1e300,
                              1.7e308,
                              -1.7e308,
                              1e-310,
                              -1e-310,
                              1e154,
                              -1e154,
                              -0.0,
                              0.0,
                              3.0,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    switch (palette_) {
      case 0:
      case 3: return pick(ints);
      case 1: return below(4) == 0 ? pick(ints) : std::normal_distribution<double>(0.0, 5.0)(rng_);
      default: return below(3) == 0 ? pick(extreme) : std::normal_distribution<double>(0.0, 1e3)(rng_);
    }
  }
  double hessian() {
    const double ints[] = {0, 1, 1, 2, 3, -1, 0.5, 4};
    const double extreme[] = {1e300,
                              1.7e308,
                              1e-310,
                              0.0,
                              -0.0,
                              -1.0,
                              -1e300,
                              2.0,
                              std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    switch (palette_) {
      case 0:
      case 3: return pick(ints);
      case 1: return below(6) == 0 ? -unit() : 4.0 * unit();
      default: return below(3) == 0 ? pick(extreme) : 100.0 * unit();
    }
  }
  void fill_cell(NodeHistogram& h, size_t i) {
    h.g[i] = gradient();
    h.h[i] = hessian();
    h.count[i] = static_cast<uint32_t>(below(6));
    // The weight usually equals the row count, but one time in four it is a fraction with no link
    // to it.
    h.wsum[i] = below(4) == 0 ? unit() * 3.0 : static_cast<double>(h.count[i]);
  }
  static void copy_cell(NodeHistogram& h, size_t from, size_t to) {
    h.g[to] = h.g[from];
    h.h[to] = h.h[from];
    h.count[to] = h.count[from];
    h.wsum[to] = h.wsum[from];
  }
  static void copy_axis(NodeHistogram& h, size_t k, size_t from, size_t to) {
    for (size_t c = 0; c < h.max_bins; ++c) copy_cell(h, h.cell(k, from, c), h.cell(k, to, c));
  }

  void pick_options(Level& lv, size_t n_leaves, size_t n_axes) {
    GrowConfig& c = lv.config;
    // -0.0 tests whether a negative-zero lambda is treated the same by both scans.
    const double lambdas[] = {0.0, 1.0, 0.25, 3.0, -0.0};
    c.lambda = pick(lambdas);
    const double l1s[] = {0.0, 0.0, 0.0, 0.5, 2.0};
    c.l1_leaf = pick(l1s);
    const size_t md = below(5);
    c.max_delta_step = md == 0 ? std::optional<double>(0.3) : md == 1 ? std::optional<double>(5.0) : std::nullopt;
    // A negative threshold lets negative gains through, which then rank as zero.
    const double gains[] = {0.0, 0.0, 0.0, -1.0, 0.5, 1e-12};
    c.min_split_gain = pick(gains);
    if (below(3) == 0) {
      c.credibility.min_data_in_leaf = static_cast<uint32_t>(below(7));
      c.credibility.min_sum_hessian_in_leaf = below(2) ? 0.0f : static_cast<float>(3.0 * unit());
      c.credibility.min_weight_sum_in_leaf = below(2) ? 0.0f : static_cast<float>(3.0 * unit());
    }
    if (below(3) == 0) {
      const double rs[] = {0.05, 1.0, 1e3};
      c.random_strength = pick(rs);
      c.seed = rng_();
      c.round = static_cast<uint32_t>(below(50));
    }
    // The lowest level that holds the parent leaves, or one above it.
    lv.level = n_leaves == 1 ? 0 : n_leaves == 2 ? 1 : 2;
    if (lv.level < 2 && below(3) == 0) ++lv.level;
    if (below(2) == 0) {
      const double pens[] = {1.0, 0.5, 0.0, 0.999, 1.0};
      std::vector<double> pen(n_axes);
      for (double& x : pen) x = below(2) ? pick(pens) : unit();
      // Rarely one short: the index guard fires once a candidate qualifies.
      if (below(40) == 0) pen.pop_back();
      lv.penalty = std::move(pen);
    }
    if (below(4) == 0) {
      lv.monotone = true;
      // One sign for each level already in the tree.
      for (uint64_t i = 0; i < lv.level; ++i) lv.level_signs.push_back(static_cast<uint8_t>(pick_sign()));
      for (size_t p = 0; p < n_axes; ++p) lv.candidate_signs.push_back(static_cast<uint8_t>(pick_sign()));
      // One candidate sign short makes the "monotone candidate sign" guard fire once that axis has
      // a candidate that passes.
      if (below(40) == 0) lv.candidate_signs.pop_back();
      lv.mono_max_delta = below(2) ? std::optional<double>(0.4) : std::nullopt;
      lv.mono_l1 = below(2) ? 0.0 : 0.5;
    }
  }
  int pick_sign() {
    const int signs[] = {kMonotoneIncreasing, kMonotoneDecreasing, kMonotoneNone};
    return signs[below(3)];
  }

  std::mt19937_64 rng_;
  size_t palette_ = 0;
};

// The outcome of a scan as text: the chosen candidate with the bits of its
// gain, "none", or the error it throws.
template <class Find>
std::string outcome(const Level& lv, Find find) {
  // Both finders get the same MonotoneInputs, with learning rate 0.1.
  std::optional<MonotoneInputs> mono;
  if (lv.monotone) {
    mono = MonotoneInputs{lv.mono_max_delta, lv.level_signs, lv.candidate_signs, lv.level, 0.1, lv.mono_l1};
  }
  std::optional<std::span<const double>> pen;
  if (lv.penalty) pen = std::span<const double>(*lv.penalty);
  try {
    const std::optional<BestSplit> best = find(lv.hist, lv.axes, lv.n_data_bins, lv.config, mono, lv.level, pen);
    if (!best) return "none";
    // The gain is printed as its raw bit pattern, so the strings agree only on identical bits,
    // -0.0 against 0.0 included.
    return "axis " + std::to_string(best->axis) + " bin_le " + std::to_string(best->bin_le) + " missing_left " +
           std::to_string(best->missing_left) + " gain bits " + std::to_string(std::bit_cast<uint64_t>(best->gain));
  } catch (const CoreError& e) {
    return "error " + e.display();
  }
}

void expect_same_as_reference(const Level& lv, const std::string& what) {
  SCOPED_TRACE(what);
  const std::string want = outcome(lv, reference_split_find);
  // Both thread counts must match the same serial reference, so the parallel split of ranges
  // cannot change which tie wins.
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    const std::string got = arena.execute([&] { return outcome(lv, split_find); });
    EXPECT_EQ(got, want) << threads << " threads";
  }
}

TEST(SplitScan, SameAsScalarReferenceOnRandomLevels) {
  LevelMaker maker(20240611);
  size_t found = 0;
  // Stops at the first failing level so one mismatch does not flood the log.
  for (int i = 0; i < 6000; ++i) {
    const Level lv = maker.make(false);
    expect_same_as_reference(lv, "small level " + std::to_string(i));
    // Counts the levels where the reference chose a candidate; errors and "none" do not count.
    found += outcome(lv, reference_split_find).starts_with("axis");
    if (HasFailure()) break;
  }
  // Most levels offer a candidate, so the comparisons are not of empty results.
  EXPECT_GT(found, 3000u);
}

TEST(SplitScan, SameAsScalarReferenceAcrossParallelRanges) {
  LevelMaker maker(77);
  for (int i = 0; i < 24; ++i) {
    // Big levels have more than 130 axes, each with up to 254 borders, so split_find splits them
    // into several parallel ranges, and copied axes put equal candidates on both sides of a range
    // boundary.
    expect_same_as_reference(maker.make(true), "big level " + std::to_string(i));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tq
