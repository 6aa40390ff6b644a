/*
 * Refines the leaf values of a grown oblivious tree by repeated Newton steps, each with a halving
 * line search. refine_leaves first fixes each listed row's leaf and then takes one of two paths.
 * For squared error it reduces the rows to per-leaf sums and scores each candidate in closed form,
 * while it keeps a full raw-score array current for the loss's gradient aggregation. For any other
 * loss it gathers y, weight and base raw of the listed rows into contiguous vectors and scores
 * candidates by deviance. Both paths share refine_steps.
 */
#include "boost/leaf_refine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "loss/loss.h"
#include "model/scoring.h"
#include "split/grow_config.h"
#include "split/leaf_values.h"
#include "util/core_error.h"
#include "util/profile.h"

namespace tq {

namespace {

constexpr double kMaxF32 = static_cast<double>(std::numeric_limits<float>::max());
// When every leaf's step is no larger than this in magnitude, refinement ends.
constexpr float kMinStep = 1e-7f;

bool storable_as_f32(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxF32; }

using Leaves = std::array<float, 8>;

// Closed-form half squared error of leaf values v over the rows: per leaf,
// Q + v S + v^2 W / 2, summed in f64 and rounded to f32.
double se_objective(const Leaves& v, const std::array<double, 8>& s, const std::array<double, 8>& w,
                    const std::array<double, 8>& q, uint32_t n_leaves) {
  double acc = 0.0;
  // Per leaf with d = base - y, the sum of w (d + v)^2 / 2 expands to Q + v S + v^2 W / 2.
  const uint32_t n = std::min<uint32_t>(n_leaves, 8);
  for (uint32_t l = 0; l < n; ++l) {
    const double vl = static_cast<double>(v[l]);
    acc += q[l] + vl * s[l] + (vl * 0.5 * vl) * w[l];
  }
  // The total is rounded through f32, so the strict-decrease test below ignores gains smaller than
  // f32 resolution.
  return static_cast<double>(static_cast<float>(acc));
}

// The shared Newton-step-and-line-search driver. `sums` fills G and H for
// the current leaves (its argument is the 0-based step), `score` evaluates a
// candidate, `accept` records an accepted one.
template <class Sums, class Score, class Accept>
void refine_steps(uint8_t steps, uint8_t backtracks, double loss_now, ObliviousTree& tree, uint32_t n_leaves,
                  std::optional<std::span<const uint8_t>> monotone, const GrowConfig& cfg, const char* g_escape,
                  Sums&& sums, Score&& score, Accept&& accept) {
  // c counts the steps started and goes to sums, which lets the deviance path reuse the gradients
  // it computed with the initial loss on step 0.
  uint8_t c = 0;
  while (c < steps) {
    std::array<double, 8> g{};
    std::array<double, 8> h{};
    sums(c, g, h);
    ++c;
    Leaves step{};
    bool any = false;
    for (uint32_t l = 0; l < n_leaves; ++l) {
      if (l >= 8) throw_internal(g_escape);
      step[l] = refine_leaf_step(g[l], h[l], cfg.lambda, cfg.l1_leaf, cfg.max_delta_step, cfg.learning_rate);
      if (std::fabs(step[l]) > kMinStep) any = true;
    }
    // Stops when no leaf would move by more than kMinStep, or when no line search is allowed.
    if (!any) return;
    if (backtracks == 0) return;
    // The line search tries t = 1, 1/2, 1/4, ... and makes at most `backtracks` tries, e.g. 4
    // backtracks try down to 0.125.
    float t = 1.0f;
    bool accepted = false;
    for (uint8_t k = 0; k < backtracks; ++k) {
      std::array<double, 8> wide{};
      for (size_t j = 0; j < 8; ++j) {
        // All eight slots are stepped; slots at or past n_leaves have step 0, so they keep their
        // values.
        wide[j] = static_cast<double>(t * step[j]) + static_cast<double>(tree.leaves[j]);
        if (!storable_as_f32(wide[j])) throw_invalid_input("leaf refinement value is not finite/representable");
      }
      Leaves cand{};
      for (size_t j = 0; j < 8; ++j) cand[j] = static_cast<float>(wide[j]);
      // The monotone adjustment comes before scoring, so the leaves scored are the leaves stored.
      enforce_monotone_leaves(cand, tree.splits, tree.depth, monotone);
      double loss_new;
      {
        ProfileSpan span("refine.backtrack_eval");
        loss_new = score(cand);
      }
      // Only a strict drop is accepted, and loss_now moves with it, so the next step must beat the
      // new loss.
      if (loss_new < loss_now) {
        tree.leaves = cand;
        loss_now = loss_new;
        accept(cand);
        accepted = true;
        break;
      }
      t *= 0.5f;
    }
    // A step whose every try fails ends refinement, and the tree keeps its last accepted leaves.
    if (!accepted) return;
  }
}

}  // namespace

// Soft-thresholds g by l1, divides by h + lambda, clamps, then scales. Example: g 3, h 1, lambda
// 1, l1 1, rate 0.1 gives num 2, step -1, result -0.1; with max_delta_step 0.5 the step clamps to
// -0.5 and the result is -0.05.
float refine_leaf_step(double g, double h, double lambda, double l1, std::optional<double> max_delta_step,
                       double learning_rate) {
  const double den = h + lambda;
  const double num = l1 <= 0.0 ? g : std::copysign(std::max(std::fabs(g) - l1, 0.0), g);
  // A non-positive denominator yields no step, rather than a division by zero or a reversed
  // direction.
  double step = den > 0.0 ? -num / den : 0.0;
  if (max_delta_step) step = std::clamp(step, -*max_delta_step, *max_delta_step);
  step = step * learning_rate;
  if (!storable_as_f32(step)) throw_invalid_input("leaf refinement step is not finite/representable");
  return static_cast<float>(step);
}

std::vector<uint8_t> gather_leaf_membership(std::optional<std::span<const uint8_t>> leaf_ids,
                                            std::span<const uint32_t> rows, const BinnedMatrix& matrix,
                                            const ObliviousTree& tree, uint32_t n_leaves) {
  std::vector<uint8_t> out;
  try {
    out.reserve(rows.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("leaf refinement membership gather");
  }
  // Precomputed ids are indexed by matrix row; without them each row is scored through the tree.
  // Either way each leaf must be below n_leaves.
  if (leaf_ids) {
    const std::span<const uint8_t> ids = *leaf_ids;
    for (const uint32_t r : rows) {
      if (r >= ids.size()) throw_internal("leaf refinement precomputed membership row escaped");
      if (ids[r] >= n_leaves) throw_internal("leaf refinement precomputed membership escaped depth");
      out.push_back(ids[r]);
    }
    return out;
  }
  const TreeScorer scorer = tree_scorer_columns(tree, matrix.data);
  for (const uint32_t r : rows) {
    const uint32_t leaf = tree_leaf_index(tree, scorer, r);
    if (leaf >= n_leaves) throw_internal("leaf refinement membership escaped depth");
    if (leaf > 255) throw_internal("leaf refinement membership exceeded u8");
    out.push_back(static_cast<uint8_t>(leaf));
  }
  return out;
}

// Adds into the caller's arrays without clearing them. Entry i of g and h is the subset's i-th
// row, not matrix row i.
void aggregate_leaf_grad_hess(std::span<const uint8_t> membership, std::span<const float> g, std::span<const float> h,
                              std::array<double, 8>& g_sum, std::array<double, 8>& h_sum) {
  for (size_t i = 0; i < membership.size(); ++i) {
    if (i >= g.size()) throw_internal("leaf refinement gradient row escaped");
    if (i >= h.size()) throw_internal("leaf refinement hessian row escaped");
    const uint8_t leaf = membership[i];
    if (leaf > 7) throw_internal("leaf refinement g leaf escaped");
    g_sum[leaf] += static_cast<double>(g[i]);
    h_sum[leaf] += static_cast<double>(h[i]);
  }
}

std::vector<float> gather_refine_subset(std::span<const float> values, std::span<const uint32_t> rows) {
  std::vector<float> out;
  try {
    out.reserve(rows.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("leaf refinement subset gather");
  }
  for (const uint32_t r : rows) {
    if (r >= values.size()) throw_internal("leaf refinement subset gather row escaped");
    out.push_back(values[r]);
  }
  return out;
}

void fill_subset_raw(std::span<float> raw_sub, std::span<const float> base_sub, std::span<const uint8_t> membership,
                     const Leaves& leaves) {
  if (raw_sub.size() != base_sub.size() || raw_sub.size() != membership.size()) {
    throw_internal("leaf refinement contiguous fill length mismatch");
  }
  for (size_t i = 0; i < raw_sub.size(); ++i) {
    const uint8_t leaf = membership[i];
    if (leaf >= 8) throw_internal("leaf refinement membership leaf escaped");
    const double s = static_cast<double>(leaves[leaf]) + static_cast<double>(base_sub[i]);
    if (!storable_as_f32(s)) throw_invalid_input("leaf refinement raw is not finite/representable");
    raw_sub[i] = static_cast<float>(s);
  }
}

// Only the listed rows are rewritten; every other entry of raw keeps what it held.
void refined_raw_from_base(std::span<float> raw, std::span<const float> base_raw, std::span<const uint32_t> rows,
                           std::span<const uint8_t> membership, const Leaves& leaves) {
  const size_t n = std::min(membership.size(), rows.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rows[i];
    if (r >= base_raw.size()) throw_internal("leaf refinement base_raw row escaped");
    const uint8_t leaf = membership[i];
    if (leaf > 7) throw_internal("leaf refinement membership leaf escaped");
    const double s = static_cast<double>(base_raw[r]) + static_cast<double>(leaves[leaf]);
    if (!storable_as_f32(s)) throw_invalid_input("leaf refinement raw is not finite/representable");
    if (r >= raw.size()) throw_internal("leaf refinement out row escaped");
    raw[r] = static_cast<float>(s);
  }
}

void refine_leaves(uint8_t steps, uint8_t backtracks, const Loss& loss, std::span<const float> y,
                   std::span<const float> weight, std::span<const float> base_raw, const BinnedMatrix& matrix,
                   std::span<const uint32_t> rows, std::optional<std::span<const uint8_t>> monotone,
                   ObliviousTree& tree, const GrowConfig& config, std::optional<std::span<const uint8_t>> leaf_ids) {
  // With no steps or no rows the tree is left untouched.
  if (steps == 0 || rows.empty()) return;
  if (base_raw.size() != matrix.n_rows) {
    throw_shape("leaf refinement base_raw len {} != n_rows {}", base_raw.size(), matrix.n_rows);
  }
  // Depth d gives 2^d leaves, e.g. depth 3 gives 8.
  const uint32_t n_leaves = tree.depth >= 8 ? 256u : (1u << tree.depth);
  std::vector<uint8_t> membership;
  {
    ProfileSpan span("refine.members");
    membership = gather_leaf_membership(leaf_ids, rows, matrix, tree, n_leaves);
  }

  if (loss.objective_tag().loss == LossKind::SquaredError) {
    std::array<double, 8> s{}, w{}, q{};
    const size_t n = std::min(membership.size(), rows.size());
    for (size_t i = 0; i < n; ++i) {
      const uint32_t r = rows[i];
      if (r >= weight.size()) throw_internal("se refine weight row escaped");
      if (r >= base_raw.size()) throw_internal("se refine base row escaped");
      if (r >= y.size()) throw_internal("se refine y row escaped");
      const uint8_t leaf = membership[i];
      if (leaf >= 8) throw_internal("se refine B leaf escaped");
      // Accumulates S = sum w d, W = sum w and Q = sum w d^2 / 2 per leaf, which se_objective
      // combines for any candidate v.
      const double d = static_cast<double>(base_raw[r]) - static_cast<double>(y[r]);
      const double wr = static_cast<double>(weight[r]);
      s[leaf] += d * wr;
      w[leaf] += wr;
      q[leaf] += wr * 0.5 * d * d;
    }
    // This array is what grad_hess_aggregate reads: unlisted rows keep base raw, and listed rows
    // get base plus their current leaf.
    std::vector<float> raw;
    try {
      raw.assign(base_raw.begin(), base_raw.end());
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("leaf refinement raw");
    }
    refined_raw_from_base(raw, base_raw, rows, membership, tree.leaves);
    double loss_now;
    {
      ProfileSpan span("refine.init_dev");
      loss_now = se_objective(tree.leaves, s, w, q, n_leaves);
    }
    GradHess scratch;
    refine_steps(
        steps, backtracks, loss_now, tree, n_leaves, monotone, config, "se refine g lookup escaped",
        [&](uint8_t, std::array<double, 8>& g, std::array<double, 8>& h) {
      ProfileSpan span("refine.grad_hess");
      // This path ignores the step counter and recomputes the gradients every step, including step
      // 0, from raw.
      const LeafSums sums = loss.grad_hess_aggregate(y, raw, weight, rows, membership, scratch);
      g = sums.g;
      h = sums.h;
        },
        [&](const Leaves& cand) { return se_objective(cand, s, w, q, n_leaves); },
        [&](const Leaves& accepted) { refined_raw_from_base(raw, base_raw, rows, membership, accepted); });
    return;
  }

  const std::vector<float> y_sub = gather_refine_subset(y, rows);
  const std::vector<float> w_sub = gather_refine_subset(weight, rows);
  const std::vector<float> base_sub = gather_refine_subset(base_raw, rows);
  // Only the listed rows are copied, so later fills and deviance calls cost O(rows) rather than
  // O(n_rows).
  std::vector<float> raw_sub = base_sub;
  fill_subset_raw(raw_sub, base_sub, membership, tree.leaves);
  GradHess gh;
  double loss_now;
  {
    ProfileSpan span("refine.init_dev");
    // Gradients and the initial deviance come from one call, and step 0 reuses these gradients.
    loss_now = static_cast<double>(loss.grad_hess_and_deviance(y_sub, raw_sub, w_sub, gh));
  }
  refine_steps(
      steps, backtracks, loss_now, tree, n_leaves, monotone, config, "leaf refinement g lookup escaped",
      [&](uint8_t c, std::array<double, 8>& g, std::array<double, 8>& h) {
    // raw_sub holds the accepted leaves here: a search breaks right after scoring the candidate it
    // accepts, and a failed search returns before this point.
    if (c > 0) {
      ProfileSpan span("refine.grad_hess");
      loss.grad_hess(y_sub, raw_sub, w_sub, gh);
    }
    ProfileSpan span("refine.aggregate");
    g.fill(0.0);
    h.fill(0.0);
    aggregate_leaf_grad_hess(membership, gh.g, gh.h, g, h);
      },
      [&](const Leaves& cand) {
    fill_subset_raw(raw_sub, base_sub, membership, cand);
    return static_cast<double>(loss.deviance(y_sub, raw_sub, w_sub));
  },
      [](const Leaves&) {});
}

}  // namespace tq
