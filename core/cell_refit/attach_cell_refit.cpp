/*
 * Attaches correction tables to a trained model. Newton residuals are taken at each row's
 * out-of-bag mean, plus the exposure log offset when there is one. Rows are split between fitting
 * and guarding by a multiplicative hash of the row index. cell_refit solves the tables over the
 * single axes and axis pairs the trees share. The correction is then scaled by the guard factor
 * with the smallest held-out deviance, or removed. Large buffers are released as soon as their
 * step is done, and profiling output appears only when TALQUORN_PROFILE is set.
 */
#include "cell_refit/attach_cell_refit.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "data/dataset.h"
#include "loss/grad_hess.h"
#include "model/scoring.h"
#include "model/validate.h"
#include "util/alloc.h"
#include "util/core_error.h"
#include "util/profile.h"
#include "util/rng.h"

namespace tq {

namespace {

// role_hash takes the top 7 bits, so it ranges over 0..127; 19 of those 128 values mark guard rows
// and the other 109 mark fit rows.
constexpr uint64_t kGuardTop = 18;  // role hashes 0..18 are guard rows
constexpr float kGuardFactors[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};

// The product wraps modulo 2^64 and only its top 7 bits are kept, so the role of a row depends on
// its index alone.
uint64_t role_hash(size_t row) { return (static_cast<uint64_t>(row) * kMixGolden) >> 57; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every single axis, ascending, then every pair (smaller, larger) of axes
// that one tree splits on, ascending.
std::vector<std::vector<uint32_t>> tree_supports(const Model& model) {
  // The std::set containers remove duplicates across trees and keep a sorted order, so the support
  // list comes out the same for the same trees.
  std::set<uint32_t> singles;
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  for (const auto& entry : model.trees) {
    std::vector<uint32_t> axes;
    for (const Split& s : entry.second.splits) axes.push_back(s.axis);
    std::sort(axes.begin(), axes.end());
    // Each tree's axes are deduplicated first, so a tree that splits twice on one axis adds no
    // pair (a, a) and each pair appears once per tree.
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    for (size_t i = 0; i < axes.size(); ++i) {
      singles.insert(axes[i]);
      for (size_t j = i + 1; j < axes.size(); ++j) pairs.emplace(axes[i], axes[j]);
    }
  }
  std::vector<std::vector<uint32_t>> out;
  out.reserve(singles.size() + pairs.size());
  for (uint32_t a : singles) out.push_back({a});
  for (const auto& [a, b] : pairs) out.push_back({a, b});
  return out;
}

Model attach(Model model, const CellRefitInputs& in, const CellRefitConfig& config) {
  const size_t n = in.matrix.n_rows;
  if (in.oob_mean.size() != n || in.oob_count.size() != n) {
    throw_internal("cell-refit out-of-bag rows differ from the training rows");
  }
  // Only whether the variable is present matters; its value is never read.
  const bool profiled = std::getenv("TALQUORN_PROFILE") != nullptr;
  std::vector<float> ones;
  std::span<const float> weight;
  if (in.weight) {
    weight = *in.weight;
  } else {
    // ones is declared at function scope, so the span in weight stays valid for the whole
    // function.
    ones.assign(n, 1.0f);
    weight = ones;
  }
  std::optional<std::vector<float>> offset;
  if (in.exposure) offset = exposure_log_offset(*in.exposure, n);
  // The losses see the scores the targets were drawn at: with the offset.
  auto scored = [&](size_t i, float raw) { return offset ? (*offset)[i] + raw : raw; };

  // 1-2. Newton residuals and weights of the fit rows.
  std::vector<float> raw = alloc_buffer<float>(n, "cell-refit raw score");
  // The residuals are taken at the out-of-bag prediction plus the offset, which is the score the
  // loss sees.
  for (size_t i = 0; i < n; ++i) raw[i] = scored(i, in.oob_mean[i]);
  GradHess gh;
  in.loss.grad_hess(in.y, raw, weight, gh);
  // Assigning an empty vector frees the score buffer before the residual and weight buffers are
  // allocated, which lowers peak memory.
  raw = {};
  std::vector<double> r = alloc_buffer<double>(n, "cell-refit residual");
  std::vector<double> w = alloc_buffer<double>(n, "cell-refit weight");
  size_t n_fit = 0;
  for (size_t i = 0; i < n; ++i) {
    // Rows no bag left out have no out-of-bag prediction, and guard rows are kept out of the fit,
    // so neither gets a residual here.
    if (in.oob_count[i] == 0 || role_hash(i) <= kGuardTop) continue;
    // The hessian is floored at 1e-12 to avoid division by zero. For example, g = 0.5 and h = 0.25
    // give r = -2 with weight 0.25.
    const double h = std::max(static_cast<double>(gh.h[i]), 1e-12);
    r[i] = -static_cast<double>(gh.g[i]) / h;
    w[i] = h;
    ++n_fit;
  }
  gh = {};

  // 3-4. Supports.
  const std::vector<std::vector<uint32_t>> supports = tree_supports(model);
  // With no supports, the model is returned without a correction.
  if (supports.empty()) return model;
  if (profiled) {
    const size_t rows = std::min<size_t>(n_fit, config.max_rows);
    // Estimates 2 bytes per u16 design entry. For example, 100 supports and 1,000,000 fit rows
    // give 200 MB.
    const double mb = 2.0 * static_cast<double>(supports.size()) * static_cast<double>(rows) / 1e6;
    profile_write(fmt("[mem] cell_refit design: active ~{} MB ({} supports x {} fit rows, u16)\n", fixed_text(mb, 0),
                      supports.size(), rows));
  }

  // 5-6. The tables.
  const auto solve_start = std::chrono::steady_clock::now();
  // The correction must be attached before the guard loop, because correction_for_row reads it
  // from the model.
  model.correction = cell_refit(model, in.matrix.data, r, w, supports, config);
  const double solve_seconds = seconds_since(solve_start);
  r = {};
  w = {};

  // 7-8. The held-out guard.
  const auto guard_start = std::chrono::steady_clock::now();
  std::vector<float> gy, gmean, gweight, gcorr, goffset;
  // row holds one code per axis and is refilled for each guard row.
  std::vector<uint8_t> row(in.matrix.data.size());
  for (size_t i = 0; i < n; ++i) {
    if (in.oob_count[i] == 0 || role_hash(i) > kGuardTop) continue;
    for (size_t a = 0; a < row.size(); ++a) {
      if (i >= in.matrix.data[a].size()) throw_internal("cell-refit guard row escaped binned column");
      row[a] = in.matrix.data[a][i];
    }
    gy.push_back(in.y[i]);
    gmean.push_back(in.oob_mean[i]);
    gweight.push_back(weight[i]);
    // Stores the unscaled correction, so every trial factor below reuses it without recomputing.
    gcorr.push_back(static_cast<float>(correction_for_row(model, row)));
    if (offset) goffset.push_back((*offset)[i]);
  }
  // Guard rows that weigh nothing judge nothing: a guard whose weights sum
  // to 0 counts as no guard row. (The weights were checked >= 0 with the
  // gradients, so the sum is positive exactly when one weight is.)
  double guard_weight = 0.0;
  for (const float gw : gweight) guard_weight += static_cast<double>(gw);
  // If no guard row has weight, the factor stays 1 and the correction is kept whole.
  float factor = 1.0f;
  if (guard_weight > 0.0) {
    float best = std::numeric_limits<float>::infinity();
    factor = 0.0f;
    std::vector<float> pred(gy.size());
    // The factors rise and a later one must be strictly better to win, so ties go to the smaller
    // factor. If every deviance is NaN, factor stays 0.
    for (const float lambda : kGuardFactors) {
      for (size_t k = 0; k < gy.size(); ++k) {
        pred[k] = gcorr[k] * lambda + gmean[k];
        if (offset) pred[k] = goffset[k] + pred[k];
      }
      const float dev = in.loss.deviance(gy, pred, gweight);
      if (dev < best) {
        best = dev;
        factor = lambda;
      }
    }
  }
  // 9. The factor.
  if (factor <= 0.0f) {
    // A factor of 0 drops the whole correction from the model.
    model.correction = std::nullopt;
  } else if (factor < 1.0f) {
    // Scales the stored values of every table, so serving sees the shrunk correction.
    for (CorrectionTable& t : model.correction->tables) {
      for (double& v : t.values) v *= static_cast<double>(factor);
    }
  }
  const double guard_seconds = seconds_since(guard_start);
  if (profiled) {
    profile_write(fmt("[cell_refit] solve(design+CG) {}s | guard(held-out \xCE\xBB={}) {}s | {} supports\n",
                      fixed_text(solve_seconds, 2), factor, fixed_text(guard_seconds, 2), supports.size()));
  }
  // Validation runs after scaling, so it checks the model exactly as it is returned.
  validate_model(model);
  return model;
}

}  // namespace

// Reports allocation failures from any stage as a CoreError with a fixed description.
Model attach_cell_refit(Model model, const CellRefitInputs& in, const CellRefitConfig& config) {
  try {
    return attach(std::move(model), in, config);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("cell-refit buffer");
  }
}

}  // namespace tq
