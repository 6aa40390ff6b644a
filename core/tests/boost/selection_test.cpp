// Greedy selection over a hyper-parameter grid: the mixed-radix candidate
// order and settings, the holdout sizes and split, held-out deviances at the
// predictions plus the exposure offset, greedy_select on hand-made
// predictions, the soup of the chosen members, and independence of the
// thread count.
#include "boost/selection.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "boost/boost.h"
#include "boost/outer_bag.h"
#include "fit_fixture.h"
#include "loss/logistic_loss.h"
#include "loss/poisson_loss.h"
#include "loss/squared_error_loss.h"
#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::expect_same_model;
using testing::FitData;
using testing::make_fit_data;

// The reference formulas below mix seeds and row keys with these three constants. Every check
// compares against grid_candidate and selection_split bit for bit, so the constants must equal the
// values the library mixes with. kK is also the second multiplier of reference_fin.
constexpr uint64_t kC = 0x7EB08EDA39C9CB72ULL;
constexpr uint64_t kPhi = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kK = 0x94D049BB133111EBULL;

// The SplitMix64 finaliser, written out independently of the library's.
uint64_t reference_fin(uint64_t z) {
  // Each round xors the state with a right-shifted copy of itself and then multiplies. Changing
  // any shift or multiplier changes every expected seed, split key and bootstrap row in this file.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * kK;
  return z ^ (z >> 31);
}

// The grid has 2 × 1 × 2 × 1 × 1 × 1 = 4 combinations. max_bin varies fastest, so candidates 0 and
// 1 learn at 0.3 and candidates 2 and 3 at 0.001. A library size above 4 wraps, so candidate 4
// repeats candidate 0's settings.
fit_mode::Selection small_selection(uint16_t library_size, uint16_t bags, uint8_t top_n) {
  fit_mode::Selection sel;
  sel.grid.max_bin = {32, 64};
  sel.grid.lambda = {1.0f};
  sel.grid.learning_rate = {0.3f, 0.001f};
  sel.grid.n_trees = {6};
  sel.grid.max_interaction_order = {2};
  sel.grid.random_strength = {0.0f};
  // The three fields are the library size L (how many candidates are trained), the number of
  // selection bags and seed_top_n, in that order.
  sel.greedy = {library_size, bags, top_n};
  return sel;
}

TEST(Selection, GridCandidatesInMixedRadixOrder) {
  HpGrid g;
  g.max_bin = {10, 20};
  g.lambda = {0.5f, 1.5f, 2.5f};
  g.learning_rate = {0.1f};
  g.n_trees = {3, 4};
  g.max_interaction_order = {1, 2};
  g.random_strength = {0.0f, 0.25f};
  // 2 * 3 * 1 * 2 * 2 * 2 = 48 combinations; 49 wraps onto 1.
  struct Case {
    uint16_t i;
    uint16_t max_bin;
    float lambda;
    uint32_t n_trees;
    uint8_t order;
    float strength;
  };
  // max_bin is the fastest digit, then lambda, learning_rate, n_trees, order and strength. Tracing
  // 6: 6 mod 2 = 0 gives max_bin 10, 3 mod 3 = 0 gives lambda 0.5, the single learning rate leaves
  // 1, and 1 mod 2 = 1 selects n_trees 4. Likewise 12 is the first index with order 2, and 24 the
  // first with strength 0.25.
  const Case cases[] = {
      {0, 10, 0.5f, 3, 1, 0.0f},   {1, 20, 0.5f, 3, 1, 0.0f},   {2, 10, 1.5f, 3, 1, 0.0f},
      {5, 20, 2.5f, 3, 1, 0.0f},   {6, 10, 0.5f, 4, 1, 0.0f},   {12, 10, 0.5f, 3, 2, 0.0f},
      {24, 10, 0.5f, 3, 1, 0.25f}, {47, 20, 2.5f, 4, 2, 0.25f}, {49, 20, 0.5f, 3, 1, 0.0f},
  };
  const uint64_t seed = 0xDEADBEEF12345678ULL;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    const GridCandidate got = grid_candidate(g, c.i, seed);
    EXPECT_EQ(got.max_bin, c.max_bin);
    EXPECT_EQ(got.lambda, c.lambda);
    EXPECT_EQ(got.learning_rate, 0.1f);
    EXPECT_EQ(got.n_trees, c.n_trees);
    EXPECT_EQ(got.max_order, c.order);
    EXPECT_EQ(got.random_strength, c.strength);
    const uint64_t i = c.i;
    // The seed hashes the unwrapped index together with the chosen max_bin. Index 49 therefore
    // reuses index 1's settings but not its seed.
    EXPECT_EQ(got.seed, reference_fin((i * kPhi) ^ (seed ^ kC) ^ ((i + c.max_bin) * kK)));
  }
  EXPECT_NE(grid_candidate(g, 1, seed).seed, grid_candidate(g, 49, seed).seed);
  // Emptying any one of the six lists makes the grid unusable; n_trees stands for all of them.
  g.n_trees.clear();
  expect_core_error([&] { grid_candidate(g, 0, seed); }, ErrorKind::InvalidConfig,
                    "invalid config: HpGrid candidate lists must be non-empty");
}

TEST(Selection, HoldoutSizesAndSplit) {
  // These pairs agree with max(1, n / 5) in integer division: 9 gives 1, 14 gives 2, 15 gives 3,
  // and 2 still holds out one row.
  const std::pair<size_t, size_t> sizes[] = {{2, 1}, {3, 1}, {9, 1}, {10, 2}, {14, 2}, {15, 3}, {1000, 200}};
  for (const auto& [n, hold] : sizes) EXPECT_EQ(selection_holdout_size(n), hold) << n;
  // A split needs at least one held-out row and one training row, so zero and one row raise
  // InvalidInput.
  for (size_t n : {0u, 1u}) {
    expect_core_error([&] { selection_holdout_size(n); }, ErrorKind::InvalidInput,
                      "invalid input: GreedySelect requires at least two rows for a held-out deviance split");
  }
  // The held-out rows are the rows of smallest (key, row), both lists
  // ascending.
  const uint64_t seed = 77;
  for (size_t n : {2u, 10u, 503u}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<uint64_t, uint32_t>> keyed;
    // Row i's key is the finaliser of (seed ^ kC) ^ (i * kK). Sorting the (key, row) pairs breaks
    // equal keys by row index.
    for (uint64_t i = 0; i < n; ++i) keyed.emplace_back(reference_fin((seed ^ kC) ^ (i * kK)), i);
    std::sort(keyed.begin(), keyed.end());
    std::vector<uint32_t> hold, train;
    // The first selection_holdout_size(n) rows in key order are held out. Both lists are then
    // sorted, because the split reports each list in ascending row order.
    for (size_t k = 0; k < n; ++k) (k < selection_holdout_size(n) ? hold : train).push_back(keyed[k].second);
    std::sort(hold.begin(), hold.end());
    std::sort(train.begin(), train.end());
    const SelectionSplit split = selection_split(n, seed);
    EXPECT_EQ(split.hold, hold);
    EXPECT_EQ(split.train, train);
  }
  // Through the fit: one row is refused.
  const FitData d = make_fit_data(1, 2);
  const SquaredErrorLoss se;
  BoostParams p;
  p.mode = small_selection(2, 1, 1);
  FitSpec s;
  s.loss = &se;
  expect_core_error([&] { fit_model_unchecked(p, d.x, d.y, s); }, ErrorKind::InvalidInput,
                    "invalid input: GreedySelect requires at least two rows for a held-out deviance split");
}

// Every candidate is boost_model with its grid settings on the training rows,
// and its held-out deviance is taken at its raw predictions plus
// ln(exposure) of the held-out rows.
TEST(Selection, CandidatesAndHeldOutDevianceWithExposure) {
  // 600 rows give 120 held-out rows and 480 training rows.
  const FitData d = make_fit_data(600, 4);
  std::vector<float> exposure(d.w.size());
  // Exposure varies with the row weight, so ln(exposure) differs across held-out rows and the
  // offset visibly moves the deviance.
  for (size_t r = 0; r < exposure.size(); ++r) exposure[r] = 0.2f + 2.0f * (d.w[r] - 0.5f);
  const PoissonLoss poisson;
  BoostParams p;
  p.mode = small_selection(5, 2, 2);  // the last digit wraps: 4 -> 0 with another seed
  FitSpec s;
  s.loss = &poisson;
  s.weight = d.w;
  s.exposure = exposure;
  s.seed = 21;
  const SelectionLibrary lib = train_selection_library(p, d.x, d.counts, s, {});
  ASSERT_EQ(lib.members.size(), 5u);
  EXPECT_EQ(lib.split.hold.size(), 120u);
  // The training rows are gathered with their weight and exposure, so each candidate can be refit
  // below on exactly the rows the library used.
  const RowSubset train = row_subset(d.x, d.counts, s.weight, s.exposure, lib.split.train);
  std::vector<float> y_hold, w_hold, log_e;
  for (uint32_t r : lib.split.hold) {
    y_hold.push_back(d.counts[r]);
    w_hold.push_back(d.w[r]);
    log_e.push_back(std::log(exposure[r]));
  }
  const fit_mode::Selection& sel = std::get<fit_mode::Selection>(p.mode);
  for (uint16_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const GridCandidate c = grid_candidate(sel.grid, i, s.seed);
    // Each member must be reproducible as a Single-mode fit that carries its grid settings and
    // derived seed, with max_order moved into the interaction spec. Every other setting is
    // inherited from p and s.
    BoostParams cp = p;
    cp.mode = fit_mode::Single{};
    cp.lambda = c.lambda;
    cp.learning_rate = c.learning_rate;
    cp.n_trees = c.n_trees;
    cp.random_strength = c.random_strength;
    FitSpec cs = s;
    cs.interaction.max_order = c.max_order;
    // Weight and exposure must be the training subset's columns, whose lengths match train.y, not
    // the full columns.
    cs.weight = *train.weight;
    cs.exposure = *train.exposure;
    cs.seed = c.seed;
    const LibraryMember& m = lib.members[i];
    expect_same_model(m.model, boost_model(cp, train.matrix, train.y, cs, {}));
    // The grid's only n_trees value is 6.
    EXPECT_EQ(m.model.trees.size(), 6u);

    std::vector<float> raw(d.counts.size());
    // Predicting without an offset and comparing bits shows what the stored member predictions
    // are: raw scores on the held-out rows, in split.hold order, with the exposure offset left
    // out.
    model_predict_raw(m.model, d.x, std::nullopt, raw);
    std::vector<float> at(lib.split.hold.size());
    for (size_t k = 0; k < at.size(); ++k) {
      EXPECT_EQ(std::bit_cast<uint32_t>(m.preds[k]), std::bit_cast<uint32_t>(raw[lib.split.hold[k]])) << k;
      at[k] = raw[lib.split.hold[k]] + log_e[k];
    }
    // The Poisson deviance at raw + ln(exposure) must equal the stored deviance exactly. The
    // deviance without the offset must differ, so an omitted offset would be caught.
    const double direct = static_cast<double>(poisson.deviance(y_hold, at, w_hold));
    EXPECT_EQ(std::bit_cast<uint64_t>(m.deviance), std::bit_cast<uint64_t>(direct));
    EXPECT_NE(m.deviance, static_cast<double>(poisson.deviance(y_hold, m.preds, w_hold))) << "offset left out";
  }
  // Candidates 0 and 1 differ only in max_bin, hence only in their seeds; 4
  // repeats 0's combination with its own seed.
  EXPECT_NE(grid_candidate(sel.grid, 4, s.seed).seed, grid_candidate(sel.grid, 0, s.seed).seed);
}

// Independent greedy selection over hand-made predictions: the bag's
// bootstrap positions, seeding among the top-ranked members, forward steps
// with replacement (ties to the earlier member), counts / L over the bags.
std::vector<double> reference_greedy(const std::vector<std::vector<float>>& preds, const std::vector<double>& dev,
                                     const std::vector<float>& y, const std::vector<float>& w, const Loss& loss,
                                     uint64_t seed, uint16_t bags, size_t top_n) {
  // Members are ranked by stored deviance. For each bag s, h row positions are drawn with
  // replacement: the finaliser of (k * kK) ^ (s * kPhi ^ seed ^ kC), taken modulo h. The best of
  // the top_n ranked members on that bootstrap seeds the bag. Then L − 1 forward steps each add
  // whichever member most lowers the bootstrap deviance of the running mean. Each bag adds its
  // counts / L, and the total is divided by the bag count.
  const size_t n_members = preds.size(), h = y.size();
  std::vector<size_t> rank(n_members);
  for (size_t j = 0; j < n_members; ++j) rank[j] = j;
  // A stable sort keeps equal deviances in index order, so rank[0] is the earliest of the best
  // members.
  std::stable_sort(rank.begin(), rank.end(), [&](size_t a, size_t b) { return dev[a] < dev[b]; });
  std::vector<double> out(n_members, 0.0);
  for (uint64_t s = 0; s < bags; ++s) {
    std::vector<size_t> rows;
    for (uint64_t k = 0; k < h; ++k) rows.push_back(reference_fin((k * kK) ^ ((s * kPhi) ^ seed ^ kC)) % h);
    // A row drawn twice counts twice, because ys, rs and ws follow the drawn positions.
    auto score = [&](const std::vector<float>& raw) {
      std::vector<float> ys, rs, ws;
      for (size_t r : rows) ys.push_back(y[r]), rs.push_back(raw[r]), ws.push_back(w[r]);
      return static_cast<double>(loss.deviance(ys, rs, ws));
    };
    std::vector<uint32_t> counts(n_members, 0);
    size_t first = rank[0];
    // With top_n = 1 the loop is empty, so rank[0] seeds the bag without being scored. A tie in
    // bag deviance goes to the lower member index.
    for (size_t k = 1; k < top_n; ++k) {
      const double a = score(preds[rank[k]]), b = score(preds[first]);
      if (a < b || (a == b && rank[k] < first)) first = rank[k];
    }
    ++counts[first];
    std::vector<float> mix = preds[first];
    // Steps t = 1 to L − 1 plus the seed make exactly L picks per bag, so each bag's counts sum to
    // L.
    for (size_t t = 1; t < n_members; ++t) {
      std::vector<float> best_mix;
      double best = 0.0;
      for (size_t j = 0; j < n_members; ++j) {
        std::vector<float> trial(h);
        for (size_t r = 0; r < h; ++r) {
          // mix is the mean of t picks, so (t · mix + p_j) / (t + 1) is the mean after adding
          // member j. This float arithmetic must match the library's, because the results are
          // compared with EXPECT_EQ.
          trial[r] = (mix[r] * static_cast<float>(t) + preds[j][r]) / static_cast<float>(t + 1);
        }
        const double v = score(trial);
        // Only a strict improvement replaces the best, so the lowest index wins a tie. The
        // variable first is reused to hold the chosen member.
        if (best_mix.empty() || v < best) best = v, best_mix = trial, first = j;
      }
      ++counts[first];
      mix = best_mix;
    }
    // Dividing by L here, and by the bag count below, makes the weights sum to 1.
    for (size_t j = 0; j < n_members; ++j) out[j] += static_cast<double>(counts[j]) / static_cast<double>(n_members);
  }
  for (double& v : out) v /= bags;
  return out;
}

// Each hand-made member has an empty Model and a stored deviance taken at its predictions with no
// offset. That is why the offset case below needs top_n = L.
std::vector<LibraryMember> hand_library(const std::vector<std::vector<float>>& preds, const std::vector<float>& y,
                                        const std::vector<float>& w, const Loss& loss) {
  std::vector<LibraryMember> lib;
  for (const auto& p : preds) lib.push_back({Model{}, p, static_cast<double>(loss.deviance(y, p, w))});
  return lib;
}

TEST(Selection, GreedySelectOnHandMadePredictions) {
  const SquaredErrorLoss se;
  // y = 0: A (+1) and B (-1) tie for the seed, A takes it; B then brings the
  // mix to 0; at t = 2, A and B tie again and A, the earlier, is chosen. C
  // (+3) never is. Counts 2, 1, 0 of L = 3 in every bag.
  {
    const std::vector<float> y(6, 0.0f), w(6, 1.0f);
    const std::vector<LibraryMember> lib = hand_library(
        {std::vector<float>(6, 1.0f), std::vector<float>(6, -1.0f), std::vector<float>(6, 3.0f)}, y, w, se);
    for (uint8_t top : {1, 2, 3}) {
      // The call uses seed 9 and 4 bags. Every top_n gives the same weights, because A and B tie
      // on any bootstrap and C is never better.
      const std::vector<double> got = greedy_select(lib, y, w, std::nullopt, se, 9, 4, top);
      EXPECT_EQ(got, (std::vector<double>{2.0 / 3.0, 1.0 / 3.0, 0.0})) << int{top};
    }
    // Two identical members: the earlier one takes every choice.
    const std::vector<LibraryMember> twins =
        hand_library({std::vector<float>(6, 3.0f), std::vector<float>(6, 0.5f), std::vector<float>(6, 0.5f)}, y, w, se);
    // With y = 0, the 0.5 twin beats 3.0 for the seed. At t = 1, adding it keeps the mix at 0.5,
    // while member 0 would give 1.75. At t = 2 it keeps 0.5, against 4/3 for member 0. The earlier
    // twin takes all 3 picks and gets weight 1.
    EXPECT_EQ(greedy_select(twins, y, w, std::nullopt, se, 9, 3, 3), (std::vector<double>{0.0, 1.0, 0.0}));
  }
  // Hashed predictions and targets over 3 bags: bags choose differently, and
  // the weights are the per-bag counts / L averaged, as written out above.
  {
    const size_t h = 9, n_members = 4;
    std::vector<float> y, w;
    std::vector<std::vector<float>> preds(n_members);
    for (size_t r = 0; r < h; ++r) {
      // Targets and predictions are multiples of 1/25 in [0, 3.96], and weights lie in [0.5, 1.4],
      // so the four members differ row by row.
      y.push_back(static_cast<float>(testing::fixture_hash(1, r) % 100) / 25.0f);
      w.push_back(0.5f + static_cast<float>(testing::fixture_hash(2, r) % 10) / 10.0f);
      for (size_t j = 0; j < n_members; ++j) {
        preds[j].push_back(static_cast<float>(testing::fixture_hash(3 + j, r) % 100) / 25.0f);
      }
    }
    const std::vector<LibraryMember> lib = hand_library(preds, y, w, se);
    std::vector<double> dev;
    for (const LibraryMember& m : lib) dev.push_back(m.deviance);
    for (uint8_t top : {1, 3}) {
      SCOPED_TRACE(int{top});
      const std::vector<double> got = greedy_select(lib, y, w, std::nullopt, se, 123, 3, top);
      EXPECT_EQ(got, reference_greedy(preds, dev, y, w, se, 123, 3, top));
      double sum = 0.0;
      bool mixed_bags = false;
      for (double v : got) {
        sum += v;
        // Alike bags would give whole counts.
        const double count = v * static_cast<double>(n_members);
        mixed_bags |= std::fabs(count - std::round(count)) > 1e-9;
      }
      // Each bag's counts sum to L, so the averaged weights sum to 1 up to rounding.
      EXPECT_NEAR(sum, 1.0, 1e-12);
      EXPECT_TRUE(mixed_bags) << "every bag chose alike; the averaging is not exercised";
    }
  }
  // The offset is added before every deviance: B is right only with it.
  {
    const PoissonLoss poisson;
    const std::vector<float> y = {1, 4, 2, 0, 3, 5}, w(6, 1.0f);
    const std::vector<float> offset = {0.0f, 1.0f, 0.5f, -1.0f, 0.7f, 1.5f};
    std::vector<float> a, b;
    for (size_t r = 0; r < y.size(); ++r) {
      // a = ln(y + 0.5) stays finite even for y = 0. Since b + offset = a on every row, B plus the
      // offset reproduces A's scores.
      a.push_back(std::log(y[r] + 0.5f));
      b.push_back(a.back() - offset[r]);
    }
    // seed_top_n = L: the stored deviances choose no member here.
    const std::vector<LibraryMember> lib = hand_library({a, b}, y, w, poisson);
    // Both calls use seed 5, 2 bags and top_n 2. With the offset, B takes both picks and gets
    // weight 1; without it, A does.
    EXPECT_EQ(greedy_select(lib, y, w, offset, poisson, 5, 2, 2), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(greedy_select(lib, y, w, std::nullopt, poisson, 5, 2, 2), (std::vector<double>{1.0, 0.0}));
  }
  // Refusals.
  const LogisticLoss logistic;
  const std::vector<float> y1(3, 1.0f), w1(3, 1.0f);
  // Under the reference running mean, step t = 1 forms 3e38 + 3e38, which overflows float to
  // infinity. That non-finite mix is refused.
  const std::vector<LibraryMember> huge =
      hand_library({std::vector<float>(3, 3e38f), std::vector<float>(3, 3e38f)}, y1, w1, logistic);
  std::vector<LibraryMember> ragged =
      hand_library({std::vector<float>(3, 1.0f), std::vector<float>(3, 1.0f)}, y1, w1, logistic);
  // Dropping one prediction leaves the second member with 2 values against the first member's 3.
  ragged[1].preds.pop_back();
  struct Refusal {
    std::string label;
    std::function<void()> call;
    ErrorKind kind;
    std::string text;
  };
  // Several cases pass the huge library yet expect a config or holdout error, so those checks come
  // before any mixing. Zero bags, and top_n 3 over only 2 members, are both reported as
  // inconsistent.
  const std::vector<Refusal> refusals = {
      {"non-finite mix", [&] { greedy_select(huge, y1, w1, std::nullopt, logistic, 1, 1, 1); }, ErrorKind::InvalidInput,
       "invalid input: GreedySelect mixed raw score is not finite"},
      {"no member", [&] { greedy_select({}, y1, w1, std::nullopt, logistic, 1, 1, 1); }, ErrorKind::InvalidConfig,
       "invalid config: GreedySelect requires at least one library member"},
      {"no bag", [&] { greedy_select(huge, y1, w1, std::nullopt, logistic, 1, 0, 1); }, ErrorKind::InvalidConfig,
       "invalid config: GreedySelect selection_bags and seed_top_n are inconsistent"},
      {"top 3 of 2", [&] { greedy_select(huge, y1, w1, std::nullopt, logistic, 1, 1, 3); }, ErrorKind::InvalidConfig,
       "invalid config: GreedySelect selection_bags and seed_top_n are inconsistent"},
      {"no held-out row", [&] { greedy_select(huge, {}, {}, std::nullopt, logistic, 1, 1, 1); },
       ErrorKind::InvalidInput, "invalid input: GreedySelect holdout set must be non-empty"},
      {"ragged", [&] { greedy_select(ragged, y1, w1, std::nullopt, logistic, 1, 1, 1); }, ErrorKind::ShapeMismatch,
       "shape mismatch: GreedySelect raw vectors have different lengths"},
  };
  for (const Refusal& r : refusals) expect_core_error(r.call, r.kind, r.text, r.label);
}

// The fit is the soup of the members with weight > 0: its raw scores are the
// weighted sums of theirs, never-chosen members are absent, and a library
// of one returns that member unchanged.
TEST(Selection, SoupOfTheChosenMembers) {
  // 800 rows; the selection config trains 4 candidates over 3 bags with seed_top_n 2.
  const FitData d = make_fit_data(800, 4);
  const SquaredErrorLoss se;
  BoostParams p;
  p.mode = small_selection(4, 3, 2);
  p.mvs = MvsOptions{0.5f, 1};  // candidates 0 and 1 differ by their seeds
  p.colsample_bytree = 0.5f;
  FitSpec s;
  s.loss = &se;
  s.weight = d.w;
  s.seed = 3;
  // fit_model and train_selection_library receive the same p and s. greedy_select is called with
  // s.seed, 3 bags and top_n 2, matching the config, so its weights are those the fit applies. The
  // tree count and predictions below check this.
  const Model soup = fit_model(p, d.x, d.y, s, {});
  const SelectionLibrary lib = train_selection_library(p, d.x, d.y, s, {});
  const std::vector<double> weights =
      greedy_select(lib.members, lib.hold.y, lib.hold_weights, std::nullopt, se, s.seed, 3, 2);
  // Candidates 2 and 3 learn at 0.001 and are never chosen.
  EXPECT_GT(weights[0], 0.0);
  EXPECT_GT(weights[1], 0.0);
  EXPECT_EQ(weights[2], 0.0);
  EXPECT_EQ(weights[3], 0.0);
  size_t n_trees = 0;
  std::vector<double> expect(d.y.size(), 0.0);
  std::vector<float> raw(d.y.size());
  for (size_t j = 0; j < lib.members.size(); ++j) {
    // Members with weight zero add no trees to the soup.
    if (weights[j] == 0.0) continue;
    n_trees += lib.members[j].model.trees.size();
    model_predict_raw(lib.members[j].model, d.x, std::nullopt, raw);
    for (size_t r = 0; r < raw.size(); ++r) expect[r] += weights[j] * static_cast<double>(raw[r]);
  }
  // The soup's trees are the chosen members' trees together, so its tree count is their sum.
  EXPECT_EQ(soup.trees.size(), n_trees);
  model_predict_raw(soup, d.x, std::nullopt, raw);
  // The soup's float scores are compared with a double accumulation of weighted member scores.
  // Hence the tolerance scales with magnitude instead of requiring bitwise equality.
  for (size_t r = 0; r < raw.size(); ++r) ASSERT_NEAR(raw[r], expect[r], 1e-5 * (1.0 + std::fabs(expect[r]))) << r;

  // A library of one gives its member all L = 1 picks in every bag, so its weight is 1 and the fit
  // must be that member unchanged.
  p.mode = small_selection(1, 2, 1);
  const Model one = fit_model_unchecked(p, d.x, d.y, s);
  const SelectionLibrary lib1 = train_selection_library(p, d.x, d.y, s, {});
  expect_same_model(one, lib1.members[0].model);
}

// The arena limits the TBB worker threads used by everything run inside execute, so the same fit
// can be repeated at different thread counts.
Model fit_on_threads(int threads, const BoostParams& p, const BinnedMatrix& x, std::span<const float> y,
                     const FitSpec& s) {
  tbb::task_arena arena(threads);
  return arena.execute([&] { return fit_model_unchecked(p, x, y, s); });
}

// 90,000 rows: 72,000 training rows span two raw-update chunks of 65,536
// rows, the 18,000 held-out rows several loss chunks.
TEST(Selection, ThreadCountDoesNotChangeTheFit) {
  const FitData d = make_fit_data(90000, 4);
  std::vector<float> exposure(d.w.size());
  // Exposure 2w gives a per-row offset. Random strength 0.5 and MVS subsampling add random draws
  // whose results must not depend on scheduling.
  for (size_t r = 0; r < exposure.size(); ++r) exposure[r] = 2.0f * d.w[r];
  const PoissonLoss poisson;
  BoostParams p;
  fit_mode::Selection sel = small_selection(4, 2, 2);
  sel.grid.learning_rate = {0.3f, 0.1f};
  sel.grid.random_strength = {0.5f};
  p.mode = sel;
  p.mvs = MvsOptions{0.5f, 1};
  FitSpec s;
  s.loss = &poisson;
  s.weight = d.w;
  s.exposure = exposure;
  s.seed = 8;
  const Model one = fit_on_threads(1, p, d.x, d.counts, s);
  const Model eight = fit_on_threads(8, p, d.x, d.counts, s);
  // Each member has 6 trees, so more than 6 shows that the soup combines at least two members.
  EXPECT_GT(one.trees.size(), 6u);
  // The models must be identical, not merely close.
  expect_same_model(one, eight);
}

}  // namespace
}  // namespace tq
