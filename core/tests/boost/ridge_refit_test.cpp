// Ridge refit of all leaf values against an independently solved ridge
// system, its jitter ladder, monotone repair and failure texts.
#include "boost/ridge_refit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "boost/boost_params.h"
#include "forwarding_loss.h"
#include "loss/squared_error_loss.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::tree_of;
using TreeList = std::vector<std::pair<float, ObliviousTree>>;

// Squared error whose gradients and hessians can be overridden per row, and
// which counts its gradient calls.
class ScriptedLoss final : public testing::ForwardingLoss {
 public:
  std::function<void(GradHess&)> edit;
  mutable int grad_calls = 0;

  void grad_hess(FloatView y, FloatView raw, FloatView w, GradHess& out) const override {
    ++grad_calls;
    inner_.grad_hess(y, raw, w, out);
    if (edit) edit(out);
  }
};

struct Fixture {
  Model m = testing::model_over({grid_of({0.5f, 1.5f}), grid_of({0.5f, 1.5f, 2.5f})});
  BinnedMatrix x = testing::matrix_for(m, {{1, 2, 1, 2, 1, 2, 0, 1}, {1, 1, 2, 3, 3, 2, 1, 0}});
  std::vector<float> y = {1.5f, 3, 2, 4.5f, 2.5f, 3.5f, 1, 0.5f};
  std::vector<float> w = {1, 2, 1, 0.5f, 1, 1, 3, 1};
  float f0 = 0.25f;
  TreeList trees;
  FitSpec spec;
  SquaredErrorLoss se;
  Fixture() {
    trees.emplace_back(1.0f, tree_of({{0, 1, true}}, {0, 0, 5, 5, 5, 5, 5, 5}));
    trees.emplace_back(0.5f, tree_of({{1, 2, false}}, {0, 0, 0, 0, 0, 0, 0, 0}));
    spec.loss = &se;
  }
  // Raw scores from the trees, in f64 per row. The refit itself sums the
  // unrounded f64 leaf values, so its raw scores agree to f32 rounding.
  std::vector<float> raw() const {
    std::vector<float> out;
    for (size_t r = 0; r < y.size(); ++r) {
      double s = f0;
      for (const auto& [a, t] : trees) {
        const ObliviousTree& tr = t;
        unsigned leaf = 0;
        for (size_t d = 0; d < tr.splits.size(); ++d) {
          const uint8_t c = x.data[tr.splits[d].axis][r];
          const bool bit = c != 0 ? c <= tr.splits[d].bin_le : tr.splits[d].missing_left;
          leaf |= static_cast<unsigned>(bit) << d;
        }
        s += static_cast<double>(a) * tr.leaves[leaf];
      }
      out.push_back(static_cast<float>(s));
    }
    return out;
  }
  void expect_raw_consistent(const std::vector<float>& raw) const {
    const std::vector<float> want = this->raw();
    ASSERT_EQ(raw.size(), want.size());
    for (size_t r = 0; r < raw.size(); ++r) EXPECT_NEAR(raw[r], want[r], 1e-6) << r;
  }
};

// Solves A x = b by Gaussian elimination with partial pivoting.
std::vector<double> solve_dense(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    }
    std::swap(a[c], a[p]);
    std::swap(b[c], b[p]);
    for (size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> out(n);
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t k = i + 1; k < n; ++k) s -= a[i][k] * out[k];
    out[i] = s / a[i][i];
  }
  return out;
}

TEST(RidgeRefit, OneIterationSolvesTheRidgeSystem) {
  Fixture f;
  std::vector<float> raw = f.raw();
  const float l2 = 0.5f;
  // Design: column 8q + leaf holds alpha_q for the row's leaf in tree q;
  // squared error gives h = w and working response z = y - f0.
  const size_t n_cols = 16;
  std::vector<std::vector<double>> a(n_cols, std::vector<double>(n_cols, 0.0));
  std::vector<double> b(n_cols, 0.0);
  const unsigned leaf0[] = {1, 0, 1, 0, 1, 0, 1, 1};
  const unsigned leaf1[] = {1, 1, 1, 0, 0, 1, 1, 0};
  for (size_t r = 0; r < 8; ++r) {
    const size_t c[2] = {leaf0[r], 8 + leaf1[r]};
    const double al[2] = {1.0, 0.5};
    for (int q = 0; q < 2; ++q) {
      b[c[q]] += al[q] * f.w[r] * (f.y[r] - f.f0);
      for (int p = 0; p < 2; ++p) a[c[q]][c[p]] += al[q] * al[p] * f.w[r];
    }
  }
  for (size_t j = 0; j < n_cols; ++j) a[j][j] += l2;
  const std::vector<double> expect = solve_dense(a, b);

  ridge_refit_leaf_values(RidgeRefit{l2, 1, {}}, f.spec, f.x, f.y, f.w, std::nullopt, std::nullopt, f.f0, f.trees, raw);
  for (size_t q = 0; q < 2; ++q) {
    for (size_t l = 0; l < 8; ++l) {
      EXPECT_NEAR(f.trees[q].second.leaves[l], expect[8 * q + l], 1e-6) << q << " " << l;
    }
  }
  EXPECT_EQ(f.trees[0].second.leaves[5], 0.0f) << "an unreached leaf is shrunk to 0";
  f.expect_raw_consistent(raw);
  EXPECT_EQ(f.trees[1].first, 0.5f) << "alphas are kept";
}

TEST(RidgeRefit, ZeroPenaltyUsesJitterAndConverges) {
  Fixture f;
  ScriptedLoss loss;
  f.spec.loss = &loss;
  std::vector<float> raw = f.raw();
  const float dev0 = loss.deviance(f.y, raw, f.w);
  ridge_refit_leaf_values(RidgeRefit{0.0f, 5, {}}, f.spec, f.x, f.y, f.w, std::nullopt, std::nullopt, f.f0, f.trees,
                          raw);
  EXPECT_EQ(f.trees[0].second.leaves[4], 0.0f) << "unreached leaves solve to 0 once jitter makes the pivot positive";
  EXPECT_LT(loss.deviance(f.y, raw, f.w), dev0);
  f.expect_raw_consistent(raw);
  // Squared error is solved exactly by the first step; the second confirms it.
  EXPECT_EQ(loss.grad_calls, 2);
}

TEST(RidgeRefit, MonotoneRepairAfterTheSolve) {
  Fixture f;
  // Unconstrained, tree 0's leaf 0 (high side of axis 0) fits well above
  // leaf 1; a decreasing constraint pools them.
  std::vector<float> raw = f.raw();
  const std::vector<uint8_t> decreasing = {1, 3};
  ridge_refit_leaf_values(RidgeRefit{0.1f, 3, {}}, f.spec, f.x, f.y, f.w, std::nullopt, decreasing, f.f0, f.trees, raw);
  EXPECT_EQ(f.trees[0].second.leaves[0], f.trees[0].second.leaves[1]);
  f.expect_raw_consistent(raw);
}

TEST(RidgeRefit, NothingToDo) {
  Fixture f;
  std::vector<float> raw = f.raw();
  const TreeList before = f.trees;
  ridge_refit_leaf_values(std::nullopt, f.spec, f.x, f.y, f.w, std::nullopt, std::nullopt, f.f0, f.trees, raw);
  EXPECT_EQ(f.trees[0].second.leaves, before[0].second.leaves);
  TreeList none;
  std::vector<float> flat(8, 1.0f);
  ridge_refit_leaf_values(RidgeRefit{1, 1, {}}, f.spec, f.x, f.y, f.w, std::nullopt, std::nullopt, f.f0, none, flat);
  EXPECT_EQ(flat, std::vector<float>(8, 1.0f));
}

TEST(RidgeRefit, Failures) {
  Fixture f;
  ScriptedLoss loss;
  f.spec.loss = &loss;
  std::vector<float> raw = f.raw();
  auto run = [&] {
    ridge_refit_leaf_values(RidgeRefit{0.0f, 1, {}}, f.spec, f.x, f.y, f.w, std::nullopt, std::nullopt, f.f0, f.trees,
                            raw);
  };
  // A NaN gradient fails even where the hessian is 0 (such rows are skipped).
  loss.edit = [](GradHess& gh) { gh.g[2] = std::nanf(""), gh.h[2] = 0.0f; };
  expect_core_error(run, ErrorKind::InvalidInput, "invalid input: refit gradients must be finite");
  loss.edit = nullptr;
  // A penalty that makes the diagonal negative (refused by option
  // validation) leaves no good pivot at any jitter.
  expect_core_error(
      [&] {
    ridge_refit_leaf_values(RidgeRefit{-1e6f, 1, {}}, f.spec, f.x, f.y, f.w, std::nullopt, std::nullopt, f.f0, f.trees,
                            raw);
      },
      ErrorKind::InvalidInput, "invalid input: refit normal equations are not positive definite");
  f.trees[1].first = std::nanf("");
  expect_core_error(run, ErrorKind::InvalidInput, "invalid input: refit tree alpha must be finite");
}

TEST(RidgeRefit, DenseMatrixHelpers) {
  std::vector<double> m(4, 0.0);
  matrix_set(m, 2, 1, 0, 3.0);
  matrix_add(m, 2, 1, 0, 1.5);
  EXPECT_EQ(matrix_get(m, 2, 1, 0), 4.5);
  expect_core_error([&] { matrix_get(m, 2, 2, 0); }, ErrorKind::InternalBug,
                    "internal bug: matrix coordinate out of range");
  expect_core_error([&] { matrix_get(std::span<const double>(m.data(), 3), 2, 1, 1); }, ErrorKind::InternalBug,
                    "internal bug: matrix lookup escaped");
  const std::vector<uint8_t> membership = {1, 2, 3, 4};
  EXPECT_EQ(leaf_membership_lookup(membership, 1, 1, 2), 4);
  expect_core_error([&] { leaf_membership_lookup(membership, 2, 0, 2); }, ErrorKind::InternalBug,
                    "internal bug: leaf membership lookup escaped");
}

}  // namespace
}  // namespace tq
