// The model soup: scaled alphas, dropped zero-alpha trees, the weighted
// intercept, and every refusal with its exact text.
#include "boost/model_soup.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::model_over;
using testing::tree_of;

// A model on two axes with one depth-1 tree per alpha.
Model member(float f0, std::vector<float> alphas) {
  Model m = model_over({grid_of({0.5f, 1.5f, 2.5f}), grid_of({1.0f})});
  m.f0 = f0;
  for (size_t i = 0; i < alphas.size(); ++i) {
    const float v = static_cast<float>(i + 1);
    // Tree i splits axis i % 2 at bin 1 and carries leaf 0 = i + 1, so a leaf value in the soup
    // tells which member tree it came from.
    m.trees.emplace_back(alphas[i], tree_of({{static_cast<uint32_t>(i % 2), 1, false}}, {v, -v, 0, 0, 0, 0, 0, 0}));
  }
  return m;
}

// Member a carries a zero-alpha tree and a correction bank, and member c has weight 0, so the test
// sees which parts survive the merge.
TEST(ModelSoup, ScalesAlphasAveragesInterceptsAndDropsZeroTrees) {
  Model a = member(1.0f, {0.1f, 0.0f, 0.3f});
  a.correction = CorrectionBank{};
  const Model b = member(4.0f, {0.7f});
  // Its large intercept and alpha would show up in the soup if a zero weight were not skipped.
  const Model c = member(100.0f, {0.9f});  // weight 0: nothing of it enters
  const std::vector<SoupMember> members = {{a, 0.75}, {b, 0.25}, {c, 0.0}};
  const Model soup = model_soup(members);

  // The intercept is the weighted sum in double, rounded once to f32: 0.75 * 1 + 0.25 * 4 = 1.75.
  EXPECT_EQ(soup.f0, static_cast<float>(0.75 * 1.0 + 0.25 * 4.0));
  ASSERT_EQ(soup.trees.size(), 3u);  // a's zero-alpha tree and all of c's are left out
  // Each alpha is the member's f32 alpha widened to double, times the member weight, then rounded
  // to f32; line below compares bit patterns, so a different rounding path would fail.
  const float expected[] = {static_cast<float>(double{0.1f} * 0.75), static_cast<float>(double{0.3f} * 0.75),
                            static_cast<float>(double{0.7f} * 0.25)};
  // Leaf 0 values 1, 3, 1 are a's first tree, a's third tree and b's first tree, in member order.
  const float first_leaf[] = {1.0f, 3.0f, 1.0f};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(soup.trees[i].first), std::bit_cast<uint32_t>(expected[i])) << i;
    EXPECT_EQ(soup.trees[i].second.leaves[0], first_leaf[i]) << i;
  }
  // The soup drops the correction even though member a had one.
  EXPECT_FALSE(soup.correction.has_value());
  EXPECT_TRUE(soup.mode.is_exact());
  EXPECT_EQ(soup.grids.size(), 2u);
}

TEST(ModelSoup, AcceptsWeightsWithinTheSumTolerance) {
  const Model a = member(0.0f, {0.5f});
  // 0.9999995 passes the sum check, while 0.99999 in the refusal cases fails, which brackets the
  // tolerance.
  const std::vector<SoupMember> near_one = {{a, 0.9999995}};
  EXPECT_EQ(model_soup(near_one).trees.size(), 1u);
  // Negative zero passes the ">= 0" test and, like any zero weight, adds no trees.
  const std::vector<SoupMember> negative_zero = {{a, 1.0}, {a, -0.0}};
  EXPECT_EQ(model_soup(negative_zero).trees.size(), 1u);
}

TEST(ModelSoup, Refusals) {
  const Model good = member(0.0f, {0.5f});
  Model approximate = good;
  approximate.mode = ExactnessMode{ExactnessMode::Tag::Approximate, "binned"};
  Model other_grid = good;
  // Moving one border of axis 0 is enough to break grid equality.
  other_grid.grids[0].borders[1] = 1.75f;
  Model other_loss = good;
  other_loss.schema.objective.loss = LossKind::Poisson;
  Model huge_f0 = good;
  // With weights 0.5 and 0.5000001 the alpha sum is within tolerance, but the weighted intercept
  // then exceeds the largest f32.
  huge_f0.f0 = std::numeric_limits<float>::max();

  struct Case {
    const char* label;
    std::vector<SoupMember> members;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no member", {}, ErrorKind::InvalidConfig, "invalid config: model soup requires at least one member"},
      {"negative alpha",
       {{good, 1.0}, {good, -0.25}},
       ErrorKind::InvalidConfig,
       "invalid config: model soup member 1 alpha must be finite and >= 0"},
      {"NaN alpha",
       {{good, std::nan("")}},
       ErrorKind::InvalidConfig,
       "invalid config: model soup member 0 alpha must be finite and >= 0"},
      {"approximate member",
       {{good, 0.5}, {approximate, 0.5}},
       ErrorKind::ExactnessFirewall,
       "exactness firewall: model soup accepts only Exact members"},
      {"grid mismatch",
       {{good, 0.5}, {other_grid, 0.5}},
       ErrorKind::ShapeMismatch,
       "shape mismatch: model soup members must share grids, provenance, link, objective, and schema version"},
      {"objective mismatch",
       {{good, 0.5}, {other_loss, 0.5}},
       ErrorKind::ShapeMismatch,
       "shape mismatch: model soup members must share grids, provenance, link, objective, and schema version"},
      {"sum 0.99999",
       {{good, 0.99999}},
       ErrorKind::InvalidConfig,
       "invalid config: model soup alphas must sum to 1.0, got 0.99999"},
      {"intercept beyond f32",
       {{huge_f0, 0.5}, {huge_f0, 0.5000001}},
       ErrorKind::InvalidInput,
       "invalid input: model soup intercept is not representable as f32"},
  };
  for (const Case& c : cases) {
    // The case label is passed along so a failure names which refusal broke.
    expect_core_error([&] { model_soup(c.members); }, c.kind, c.text, c.label);
  }
}

}  // namespace
}  // namespace tq
