#pragma once
// Leakage-free training encodings of a categorical column: every row is
// encoded from the other rows of its level that the scheme allows (its "rest"
// statistic), never from its own target. Levels are given as one level id per
// row (0 .. n_levels-1), one id per mapped label.
#include <cstdint>
#include <span>
#include <vector>

namespace tq {

// A row's contribution to its level's statistic: sum(a) / sum(b).
struct RowTerm {
  double a = 0.0;
  double b = 0.0;
};

// Rest = all other rows of the level.
std::vector<float> leave_one_out_encodings(std::span<const uint32_t> row_level, size_t n_levels,
                                           std::span<const RowTerm> terms, float base, float m);

// Rest = the level's rows in the other folds; a row's fold is a per-row
// draw of (seed, row), the same in every column and fit with that seed.
std::vector<float> kfold_encodings(std::span<const uint32_t> row_level, size_t n_levels, std::span<const RowTerm> terms,
                                   float base, float m, uint64_t seed, uint32_t k);

// Rest = the level's rows before this one in a random permutation; the mean
// over n_perms permutations.
std::vector<float> ordered_encodings(std::span<const uint32_t> row_level, size_t n_levels,
                                     std::span<const RowTerm> terms, float base, float m, uint64_t seed,
                                     uint32_t n_perms);

}  // namespace tq
