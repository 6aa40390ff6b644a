#include "cat/leakage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cat/ts_encoder.h"
#include "error_capture.h"
#include "util/core_error.h"
#include "util/rng.h"

namespace tq {
namespace {

float rest_enc(double a, double b, float base, float m) {
  return b > 0 ? shrink_level_encoding(a, b, base, Smooth{Smooth::Tag::Fixed, m}) : base;
}

// Integer targets and weights keep every sum exact, so the plain per-row
// references below must agree bit for bit whatever order they add in.
struct Column {
  std::vector<uint32_t> level;
  size_t n_levels;
  std::vector<RowTerm> terms;
};

Column random_column(size_t n, size_t n_levels, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<size_t> lv(0, n_levels - 1);
  std::uniform_int_distribution<int> yv(0, 9), wv(0, 3);
  Column c{{}, n_levels, {}};
  for (size_t i = 0; i < n; ++i) {
    const double w = wv(gen);
    c.level.push_back(static_cast<uint32_t>(lv(gen)));
    c.terms.push_back({w * yv(gen), w});
  }
  return c;
}

TEST(Leakage, LeaveOneOutByHand) {
  // Level 0: y = 1 and y = 3; level 1: one row; level 2: a zero-weight row
  // between two others, which changes nobody's rest.
  const std::vector<uint32_t> level{0, 0, 1, 2, 2, 2};
  const std::vector<RowTerm> terms{{1, 1}, {3, 1}, {7, 1}, {1, 1}, {0, 0}, {3, 1}};
  EXPECT_EQ(leave_one_out_encodings(level, 3, terms, 9.0f, 0.0f), (std::vector<float>{3, 1, 9, 3, 2, 1}));
}

// The per-row draw of pass `p`, written out plainly.
uint64_t row_key(uint64_t seed, uint32_t p, size_t row) {
  return mix64((uint64_t(p) * 0x9E3779B97F4A7C15ULL) ^ seed ^ 0xBCB9652190787C9DULL ^
               (uint64_t(row) * 0x94D049BB133111EBULL));
}

uint32_t fold_of(uint64_t seed, size_t i, uint32_t k) { return static_cast<uint32_t>(row_key(seed, 0, i) % k); }

// Every row is encoded from its level's rows in the other folds, for a small
// k and for a k far beyond the number of rows (most cells empty).
TEST(Leakage, KFoldMatchesPerRowReference) {
  const Column c = random_column(400, 7, 1);
  const float base = 4.5f, m = 0.5f;
  for (uint32_t k : {2u, 5u, 1000000007u, 4294967295u}) {
    const std::vector<float> got = kfold_encodings(c.level, c.n_levels, c.terms, base, m, 77, k);
    for (size_t i = 0; i < c.level.size(); ++i) {
      double a = 0, b = 0;
      for (size_t j = 0; j < c.level.size(); ++j) {
        if (c.level[j] == c.level[i] && fold_of(77, j, k) != fold_of(77, i, k)) {
          a += c.terms[j].a;
          b += c.terms[j].b;
        }
      }
      ASSERT_EQ(got[i], rest_enc(a, b, base, m)) << "k=" << k << " row " << i;
    }
  }
  EXPECT_EQ(error_text([&] { kfold_encodings(c.level, c.n_levels, c.terms, base, m, 0, 1); }),
            "invalid config: KFold target statistics require k >= 2, got 1");
}

// A huge k with many levels would need k x levels cells if laid out densely
// (about 10^14 here, so a dense table fails to allocate); only the occupied
// cells are formed. Each row still gets its level's total minus its own
// (level, fold) cell; the reference keeps one entry per occupied cell.
TEST(Leakage, KFoldHugeKStaysBounded) {
  const Column c = random_column(20000, 20000, 2);
  const uint32_t k = 4294967295u;
  const uint64_t seed = 3;
  const std::vector<float> got = kfold_encodings(c.level, c.n_levels, c.terms, 1.0f, 1.0f, seed, k);
  ASSERT_EQ(got.size(), c.level.size());
  std::vector<RowTerm> total(c.n_levels);
  std::map<std::pair<uint32_t, uint32_t>, RowTerm> cell;
  for (size_t i = 0; i < c.level.size(); ++i) {
    total[c.level[i]].a += c.terms[i].a;
    total[c.level[i]].b += c.terms[i].b;
    RowTerm& t = cell[{c.level[i], fold_of(seed, i, k)}];
    t.a += c.terms[i].a;
    t.b += c.terms[i].b;
  }
  size_t shared_cells = 0;
  for (const auto& [key, t] : cell) shared_cells += t.b > 0 && t.b < total[key.first].b;
  for (size_t i = 0; i < c.level.size(); ++i) {
    const RowTerm& own = cell.at({c.level[i], fold_of(seed, i, k)});
    const RowTerm& all = total[c.level[i]];
    ASSERT_EQ(got[i], rest_enc(all.a - own.a, all.b - own.b, 1.0f, 1.0f)) << "row " << i;
  }
  // Most levels hold rows in more than one fold, so the rest is rarely empty.
  EXPECT_GT(shared_cells, 1000u);
}

// In each permutation a row sees only the rows of its level placed before
// it; the result is the mean over the permutations.
TEST(Leakage, OrderedMatchesPerRowReference) {
  const Column c = random_column(300, 5, 3);
  const float base = 2.0f, m = 1.5f;
  const uint64_t seed = 12345;
  for (uint32_t n_perms : {1u, 4u}) {
    const std::vector<float> got = ordered_encodings(c.level, c.n_levels, c.terms, base, m, seed, n_perms);
    for (size_t i = 0; i < c.level.size(); ++i) {
      double acc = 0;
      for (uint32_t p = 0; p < n_perms; ++p) {
        const auto key = [&](size_t r) { return row_key(seed, p, r); };
        double a = 0, b = 0;
        for (size_t j = 0; j < c.level.size(); ++j) {
          const bool before = key(j) < key(i) || (key(j) == key(i) && j < i);
          if (c.level[j] == c.level[i] && before) {
            a += c.terms[j].a;
            b += c.terms[j].b;
          }
        }
        acc += rest_enc(a, b, base, m);
      }
      ASSERT_EQ(got[i], static_cast<float>(acc * (1.0 / n_perms))) << "n_perms=" << n_perms << " row " << i;
    }
  }
  EXPECT_EQ(error_text([&] { ordered_encodings(c.level, c.n_levels, c.terms, base, m, seed, 0); }),
            "invalid config: Ordered target statistics require n_perms > 0");
}

// Enough rows that some keys share their high 32 bits: the permutation must
// still follow the full 64-bit key. Checked against a plain comparison sort.
TEST(Leakage, OrderedFollowsFullKeyOnLargeColumns) {
  const size_t n = 200000;
  const Column c = random_column(n, 2, 4);
  const uint64_t seed = 5;
  const float base = 4.0f, m = 1.0f;
  std::vector<std::pair<uint64_t, uint32_t>> perm(n);
  for (size_t i = 0; i < n; ++i) perm[i] = {row_key(seed, 0, i), uint32_t(i)};
  std::sort(perm.begin(), perm.end());
  // The fixture is only useful if two rows of one level share a high half
  // with the higher row first by full key.
  size_t telling = 0;
  for (size_t j = 1; j < n; ++j) {
    const auto [k0, r0] = perm[j - 1];
    const auto [k1, r1] = perm[j];
    telling += (k0 >> 32) == (k1 >> 32) && r0 > r1 && c.level[r0] == c.level[r1];
  }
  ASSERT_GT(telling, 0u);
  std::vector<float> want(n);
  std::vector<RowTerm> running(2);
  for (const auto& [key, row] : perm) {
    RowTerm& r = running[c.level[row]];
    want[row] = rest_enc(r.a, r.b, base, m);
    r.a += c.terms[row].a;
    r.b += c.terms[row].b;
  }
  EXPECT_EQ(ordered_encodings(c.level, c.n_levels, c.terms, base, m, seed, 1), want);
}

// The scheme named in the configuration produces the training encodings.
TEST(Leakage, FitUsesConfiguredScheme) {
  const std::vector<std::string> labels{"a", "b", "a", "a", "b"};
  const std::vector<float> y{1, 2, 3, 5, 8};
  TsConfig cfg;
  cfg.smooth = Smooth{Smooth::Tag::Fixed, 1.0f};
  cfg.min_data_per_group = 0;
  const std::vector<uint32_t> level{0, 1, 0, 0, 1};
  const std::vector<RowTerm> terms{{1, 1}, {2, 1}, {3, 1}, {5, 1}, {8, 1}};
  const float base = static_cast<float>(19.0 / 5.0);
  cfg.leakage = {LeakageScheme::Tag::KFold, 1, 3};
  EXPECT_EQ(fit_cat_encoder(labels, y, std::nullopt, std::nullopt, cfg, 9, 0, 0).train_encodings,
            kfold_encodings(level, 2, terms, base, 1.0f, 9, 3));
  cfg.leakage = {LeakageScheme::Tag::Ordered, 2, 5};
  EXPECT_EQ(fit_cat_encoder(labels, y, std::nullopt, std::nullopt, cfg, 9, 0, 0).train_encodings,
            ordered_encodings(level, 2, terms, base, 1.0f, 9, 2));
}

}  // namespace
}  // namespace tq
