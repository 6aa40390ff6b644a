#pragma once
// How the existing trees enter a round under DART (dropout of earlier
// trees) and under accelerated boosting (momentum on the trees' alphas).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/model.h"

namespace tq {

using TreeList = std::vector<std::pair<float, ObliviousTree>>;

// One entry per tree: 1 when the tree is dropped in round t, else 0. Empty
// when drop_rate is absent.
std::vector<uint8_t> dart_tree_mask(std::optional<float> drop_rate, uint64_t seed, uint32_t t, size_t n_trees);

// The raw scores without the dropped trees, summed in f64 per row.
std::vector<float> dart_dropout_raw(std::span<const float> raw, const BinnedMatrix& matrix, const TreeList& trees,
                                    std::span<const uint8_t> mask);

// With normalisation and k > 0 dropped trees: scales each dropped alpha by
// k / (k + 1) and returns the new tree's alpha 1 / (k + 1); otherwise 1.
float dart_normalize_alphas(TreeList& trees, std::span<const uint8_t> mask, bool normalize);

// The trees' alphas in order; each must be finite.
std::vector<float> collect_agbm_alphas(const TreeList& trees);

// cur * (1 + theta) - prev * theta per tree, prev taken as 0 past its end.
std::vector<float> agbm_combine_alphas(std::span<const float> cur, std::span<const float> prev, float theta);

// Stores `alphas` as the trees' alphas, in order.
void check_agbm_alphas(TreeList& trees, std::span<const float> alphas);

}  // namespace tq
