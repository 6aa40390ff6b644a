/*
 * Refits every leaf value of an oblivious-tree ensemble jointly, treating each row's raw score as
 * f0 plus offset plus, per tree, alpha times the value of the leaf the row falls in.
 * build_membership records each row's leaf in every tree once. Each iteration then forms dense
 * ridge normal equations from the loss's gradients and Hessians, solves them by Cholesky with
 * rising diagonal jitter, and halves a step toward that solution until the deviance does not rise.
 * Accepted values are written into the trees and raw, and a final monotone clamp may rewrite both.
 * The matrix helpers check bounds and offset overflow on each access.
 */
#include "boost/ridge_refit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "loss/loss.h"
#include "model/scoring.h"
#include "split/leaf_values.h"
#include "util/alloc.h"
#include "util/core_error.h"
#include "util/stop_blocks.h"

namespace tq {

namespace {

using TreeList = std::vector<std::pair<float, ObliviousTree>>;

// The largest finite float; a double beyond it would become infinite when narrowed.
constexpr double kMaxF32 = static_cast<double>(std::numeric_limits<float>::max());
constexpr size_t kLeafBlock = 4096;
// The first try is unjittered. Later tries add jitter times the largest diagonal entry (at least
// 1); e.g. a diagonal peak of 5e4 adds 5e-8, then 5e-6, then 5e-4.
constexpr std::array<double, 4> kJitters = {0.0, 1e-12, 1e-10, 1e-8};
// The step fractions 1, 1/2, ..., 2^-31 are tried before the iteration gives up.
constexpr int kLineSearchTrials = 32;

bool storable_as_f32(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxF32; }
bool good_pivot(double v) { return std::isfinite(v) && v > 0.0; }

// Builds a row-major n_rows x n_trees byte matrix whose entry (r, q) is the leaf of row r in tree
// q. Rows go in blocks of 4096, so one scorer per tree fills a small stack buffer, which is then
// scattered with stride n_trees.
std::vector<uint8_t> build_membership(const BinnedMatrix& matrix, const TreeList& trees) {
  const size_t n_rows = matrix.n_rows;
  const size_t n_trees = trees.size();
  size_t cells = 0;
  if (__builtin_mul_overflow(n_rows, n_trees, &cells)) throw_internal("leaf membership shape overflow");
  std::vector<uint8_t> membership;
  try {
    membership.assign(cells, 0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("leaf membership");
  }
  std::vector<TreeScorer> scorers;
  scorers.reserve(n_trees);
  for (const auto& [alpha, tree] : trees) scorers.push_back(tree_scorer_columns(tree, matrix.data));
  std::array<uint8_t, kLeafBlock> block{};
  StopCounter stop;
  for (size_t begin = 0; begin < n_rows; begin += kLeafBlock) {
    const size_t len = std::min(kLeafBlock, n_rows - begin);
    for (size_t q = 0; q < n_trees; ++q) {
      stop.count(len);
      tree_leaf_indices(trees[q].second, scorers[q], begin, std::span<uint8_t>(block.data(), len));
      for (size_t k = 0; k < len; ++k) {
        const size_t off = (begin + k) * n_trees + q;
        if (off >= cells) throw_internal("leaf membership offset escaped");
        membership[off] = block[k];
      }
    }
  }
  return membership;
}

// Raw scores of the thetas into `out` (one entry per membership row).
void apply_thetas_into(std::span<float> out, std::optional<std::span<const float>> offset, float f0,
                       const TreeList& trees, std::span<const uint8_t> membership, std::span<const double> theta) {
  const size_t n_trees = trees.size();
  // The row count is recovered from the membership size, so out must have been sized for those
  // same rows.
  const size_t n_rows = n_trees == 0 ? 0 : membership.size() / n_trees;
  if (out.size() != n_rows) throw_internal("refit raw length changed");
  std::vector<double> alphas(n_trees);
  for (size_t q = 0; q < n_trees; ++q) alphas[q] = static_cast<double>(trees[q].first);
  StopCounter stop;
  for (size_t r = 0; r < n_rows; ++r) {
    stop.count(n_trees);
    double h = static_cast<double>(f0);
    if (offset) {
      if (r >= offset->size()) throw_internal("refit offset row escaped");
      h = static_cast<double>((*offset)[r]) + h;
    }
    const uint8_t* row = membership.data() + r * n_trees;
    for (size_t q = 0; q < n_trees; ++q) {
      // Tree q owns columns 8q..8q+7; a row in leaf 3 of tree 0 and leaf 5 of tree 1 reads
      // theta[3] and theta[13].
      const size_t idx = 8 * q + row[q];
      if (idx >= theta.size()) throw_internal("refit theta lookup escaped");
      h += alphas[q] * theta[idx];
    }
    // A raw score that would overflow float is refused as invalid input rather than stored as
    // infinity.
    if (!storable_as_f32(h)) throw_invalid_input("refit raw score is not finite/representable as f32");
    out[r] = static_cast<float>(h);
  }
}

// dst must already hold at least src.size() entries; every caller here passes two n_cols^2
// buffers.
void copy_into(std::vector<double>& dst, const std::vector<double>& src) {
  std::copy(src.begin(), src.end(), dst.begin());
}

}  // namespace

bool cholesky_solve(std::vector<double>& m, size_t n, std::span<const double> b, std::vector<double>& fwd,
                    std::vector<double>& x) {
  StopCounter stop;
  for (size_t i = 0; i < n; ++i) {
    // Row i of the factor costs about i(i+1)/2 products; the +1 keeps row 0 counted.
    stop.count(i * (i + 1) / 2 + 1);
    // The factor overwrites the lower triangle row by row: entry (i, j) becomes L[i][j], computed
    // from the original value minus the dot product of rows i and j up to column j. Entries above
    // the diagonal keep their old values and are never read.
    double* li = m.data() + i * n;
    for (size_t j = 0; j <= i; ++j) {
      const double* lj = m.data() + j * n;
      double s = li[j];
      for (size_t k = 0; k < j; ++k) s -= li[k] * lj[k];
      if (j == i) {
        if (!good_pivot(s)) return false;
        li[i] = std::sqrt(s);
      } else {
        if (!good_pivot(lj[j])) return false;
        li[j] = s / lj[j];
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    stop.count(i + 1);
    const double* li = m.data() + i * n;
    double s = b[i];
    for (size_t k = 0; k < i; ++k) s -= li[k] * fwd[k];
    if (!good_pivot(li[i])) return false;
    fwd[i] = s / li[i];
  }
  // The back solve uses L^T, read as column ii of L below the diagonal (m[k * n + ii]); the ii-- >
  // 0 form counts down from n-1 to 0 without unsigned wraparound.
  for (size_t ii = n; ii-- > 0;) {
    stop.count(n - ii);
    double s = fwd[ii];
    for (size_t k = ii + 1; k < n; ++k) s -= m[k * n + ii] * x[k];
    const double d = m[ii * n + ii];
    if (!good_pivot(d)) return false;
    x[ii] = s / d;
  }
  return true;
}

size_t matrix_offset(size_t n, size_t row, size_t column) {
  if (row >= n || column >= n) throw_internal("matrix coordinate out of range");
  size_t off = 0;
  if (__builtin_mul_overflow(row, n, &off) || __builtin_add_overflow(off, column, &off)) {
    throw_internal("matrix offset overflow");
  }
  return off;
}

double matrix_get(std::span<const double> data, size_t n, size_t row, size_t column) {
  const size_t off = matrix_offset(n, row, column);
  if (off >= data.size()) throw_internal("matrix lookup escaped");
  return data[off];
}

void matrix_set(std::span<double> data, size_t n, size_t row, size_t column, double value) {
  const size_t off = matrix_offset(n, row, column);
  if (off >= data.size()) throw_internal("matrix write escaped");
  data[off] = value;
}

void matrix_add(std::span<double> data, size_t n, size_t row, size_t column, double value) {
  const size_t off = matrix_offset(n, row, column);
  if (off >= data.size()) throw_internal("matrix add escaped");
  data[off] += value;
}

uint8_t leaf_membership_lookup(std::span<const uint8_t> membership, size_t row, size_t tree, size_t n_trees) {
  size_t off = 0;
  if (__builtin_mul_overflow(row, n_trees, &off) || __builtin_add_overflow(off, tree, &off)) {
    throw_internal("leaf membership offset overflow");
  }
  if (off >= membership.size()) throw_internal("leaf membership lookup escaped");
  return membership[off];
}

// Each tree adds its 8 leaves in tree order, so n_cols must be 8 times the tree count or the
// length check throws.
std::vector<double> collect_refit_theta(const TreeList& trees, size_t n_cols) {
  std::vector<double> theta;
  try {
    theta.reserve(n_cols);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("refit theta");
  }
  for (const auto& [alpha, tree] : trees) {
    for (const float v : tree.leaves) theta.push_back(static_cast<double>(v));
  }
  if (theta.size() != n_cols) throw_internal("refit theta length mismatch");
  return theta;
}

std::vector<float> apply_refit_thetas(std::optional<std::span<const float>> offset, float f0, const TreeList& trees,
                                      std::span<const uint8_t> membership, std::span<const double> theta) {
  const size_t n_rows = trees.empty() ? 0 : membership.size() / trees.size();
  std::vector<float> out = alloc_buffer<float>(n_rows, "refit raw");
  apply_thetas_into(out, offset, f0, trees, membership, theta);
  return out;
}

void ridge_refit_leaf_values(const std::optional<RidgeRefit>& refit, const FitSpec& spec, const BinnedMatrix& matrix,
                             std::span<const float> y, std::span<const float> weight,
                             std::optional<std::span<const float>> offset,
                             std::optional<std::span<const uint8_t>> monotone, float f0, TreeList& trees,
                             std::span<float> raw) {
  if (!refit) return;
  // Every formula below is per tree; an empty ensemble has nothing to refit.
  if (trees.empty()) return;
  if (spec.loss == nullptr) throw_internal("refit fit spec has no loss");
  const Loss& loss = *spec.loss;

  const std::vector<uint8_t> membership = build_membership(matrix, trees);
  const size_t n_trees = trees.size();
  // The number of rows the membership covers; rows of raw are looked up against this count.
  const size_t n_member_rows = membership.size() / n_trees;
  size_t n_cols = 0;
  size_t n_cells = 0;
  if (__builtin_mul_overflow(n_trees, size_t{8}, &n_cols)) throw_internal("refit column offset overflow");

  GradHess gh;
  std::vector<float> raw_t = alloc_buffer<float>(n_member_rows, "refit raw");
  std::vector<double> alphas(n_trees);
  std::vector<size_t> cols(n_trees);
  const double l2 = static_cast<double>(refit->l2);

  uint8_t iter = 0;
  // With max_iter 0 no solve runs, and only the monotone pass below can still change the leaves.
  while (iter < refit->max_iter) {
    // Gradients and Hessians are taken at the current raw, which already includes the leaf values
    // accepted in earlier iterations.
    loss.grad_hess(y, raw, weight, gh);
    if (gh.g.size() != raw.size() || gh.h.size() != raw.size()) {
      throw_shape("refit GradHess length does not match raw");
    }
    if (__builtin_mul_overflow(n_cols, n_cols, &n_cells)) throw_internal("refit normal matrix shape overflow");
    std::vector<double> a = alloc_buffer<double>(n_cells, "refit normal matrix");
    std::vector<double> b = alloc_buffer<double>(n_cols, "refit rhs");
    ++iter;

    // Normal equations of the weighted least-squares Newton step, one pass
    // over the rows in order. A row adds n_trees^2 products, so the stop
    // request is looked at per block of products, between rows.
    bool alphas_checked = false;
    StopCounter stop;
    for (size_t i = 0; i < raw.size(); ++i) {
      stop.count(n_trees * n_trees);
      const double g = static_cast<double>(gh.g[i]);
      const double h = static_cast<double>(gh.h[i]);
      if (!std::isfinite(g) || !std::isfinite(h)) throw_invalid_input("refit gradients must be finite");
      // Rows with a non-positive Hessian add nothing to either the matrix or the right-hand side.
      if (h <= 0.0) continue;
      double base = static_cast<double>(f0);
      if (offset) {
        if (i >= offset->size()) throw_internal("refit offset row escaped");
        base = base + static_cast<double>((*offset)[i]);
      }
      // The Newton target raw - g/h minus the fixed part f0 + offset is what the weighted tree sum
      // should reach. The solve therefore yields the new leaf values themselves, not a change to
      // them.
      const double z = (static_cast<double>(raw[i]) - g / h) - base;
      // Tree alphas are read and checked only once, at the first row that contributes.
      if (!alphas_checked) {
        for (size_t q = 0; q < n_trees; ++q) {
          if (!std::isfinite(trees[q].first)) throw_invalid_input("refit tree alpha must be finite");
          alphas[q] = static_cast<double>(trees[q].first);
        }
        alphas_checked = true;
      }
      if (i >= n_member_rows) throw_internal("leaf membership lookup escaped");
      const uint8_t* leaves = membership.data() + i * n_trees;
      // Each row has one active column per tree, holding alpha_q. Its h-weighted outer product
      // adds alpha_p * alpha_q * h at (cols[q], cols[p]), and b gains alpha_q * h * z at cols[q].
      for (size_t q = 0; q < n_trees; ++q) {
        if (leaves[q] > 7) throw_internal("leaf membership value escaped 0..8");
        cols[q] = 8 * q + leaves[q];
      }
      for (size_t q = 0; q < n_trees; ++q) {
        const double w = alphas[q] * h;
        b[cols[q]] += z * w;
        double* arow = a.data() + cols[q] * n_cols;
        for (size_t p = 0; p < n_trees; ++p) arow[cols[p]] += alphas[p] * w;
      }
    }
    // The l2 penalty on every leaf value makes the positive semidefinite sum positive definite
    // when l2 > 0, including columns of leaves that no row reaches.
    for (size_t j = 0; j < n_cols; ++j) matrix_add(a, n_cols, j, j, l2);
    if (b.size() != n_cols) throw_shape("refit rhs length mismatch");
    if (a.size() != n_cells) throw_shape("refit normal matrix length mismatch");

    double scale = 1.0;
    // scale is at least 1 so the jitter stays meaningful when every diagonal entry is tiny.
    for (size_t j = 0; j < n_cols; ++j) scale = std::max(scale, std::fabs(a[j * n_cols + j]));

    std::vector<double> m = alloc_buffer<double>(n_cells, "refit solve matrix");
    std::vector<double> fwd = alloc_buffer<double>(n_cols, "Cholesky forward solve");
    std::vector<double> x = alloc_buffer<double>(n_cols, "Cholesky back solve");
    bool solved = false;
    for (const double jitter : kJitters) {
      // The factorisation destroys m, so each jitter try starts from a fresh copy of a.
      copy_into(m, a);
      if (jitter > 0.0) {
        for (size_t j = 0; j < n_cols; ++j) m[j * n_cols + j] += jitter * scale;
      }
      if (cholesky_solve(m, n_cols, b, fwd, x)) {
        solved = true;
        break;
      }
    }
    if (!solved) throw_invalid_input("refit normal equations are not positive definite");
    // Both n_cols^2 buffers are released before the line search allocates more.
    m = {};
    a = {};

    const std::vector<double> theta_old = collect_refit_theta(trees, n_cols);
    const double l0 = static_cast<double>(loss.deviance(y, raw, weight));
    // A relative tolerance, e.g. l0 = 1000 gives about 1.0e-7. It allows rounding-sized increases
    // and also serves as the convergence test below.
    const double tol = (std::fabs(l0) + 1.0) * 1e-10;

    std::vector<double> theta_t = alloc_buffer<double>(n_cols, "refit theta interpolation");
    double t = 1.0;
    bool accepted = false;
    double lt = 0.0;
    for (int trial = 0; trial < kLineSearchTrials; ++trial, t *= 0.5) {
      if (theta_old.size() != x.size()) throw_shape("refit theta interpolation length mismatch");
      // theta_t = theta_old + t (x - theta_old); t = 1 takes the full solution, and each rejected
      // trial halves the step toward it.
      for (size_t k = 0; k < n_cols; ++k) theta_t[k] = (x[k] - theta_old[k]) * t + theta_old[k];
      apply_thetas_into(raw_t, offset, f0, trees, membership, theta_t);
      lt = static_cast<double>(loss.deviance(y, raw_t, weight));
      if (std::isfinite(lt) && lt <= l0 + tol) {
        accepted = true;
        break;
      }
    }
    // No fraction kept the deviance within tolerance, so the trees and raw keep the last accepted
    // values and iteration stops.
    if (!accepted) break;

    for (size_t q = 0; q < n_trees; ++q) {
      for (size_t l = 0; l < 8; ++l) {
        const size_t idx = 8 * q + l;
        if (idx >= theta_t.size()) throw_internal("refit theta write lookup escaped");
        const double v = theta_t[idx];
        if (!storable_as_f32(v)) throw_invalid_input("refit leaf value is not finite/representable as f32");
        trees[q].second.leaves[l] = static_cast<float>(v);
      }
    }
    if (raw_t.size() != raw.size()) throw_internal("refit raw length changed");
    std::copy(raw_t.begin(), raw_t.end(), raw.begin());
    // Stops once an accepted step moves the deviance by no more than tol.
    if (std::fabs(l0 - lt) <= tol) break;
  }

  // The monotone constraints are enforced on each tree's leaves after the refit, and raw is
  // rebuilt from the clamped leaves only when some leaf moved.
  if (monotone) {
    bool changed = false;
    for (auto& [alpha, tree] : trees) {
      const std::array<float, 8> before = tree.leaves;
      enforce_monotone_leaves(tree.leaves, tree.splits, tree.depth, monotone);
      for (size_t l = 0; l < 8; ++l) {
        // Written as !(a == b) so that a NaN leaf also counts as changed.
        if (!(before[l] == tree.leaves[l])) changed = true;
      }
    }
    if (changed) {
      const std::vector<double> theta = collect_refit_theta(trees, n_cols);
      apply_thetas_into(raw_t, offset, f0, trees, membership, theta);
      if (raw_t.size() != raw.size()) throw_internal("refit raw length changed after monotone clamp");
      std::copy(raw_t.begin(), raw_t.end(), raw.begin());
    }
  }
}

}  // namespace tq
