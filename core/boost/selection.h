#pragma once
// Greedy ensemble selection over a hyper-parameter grid. A hashed fifth of
// the rows is held out; a library of candidates, one per grid combination in
// mixed-radix order (max_bin fastest), is trained on the other rows and
// scored on the held-out ones; bootstrap resamples of the held-out rows then
// choose members greedily, with replacement, and the members chosen at least
// once are merged by the model soup, weighted by how often they were chosen.
//
// Candidates train with the ln(exposure) offset, so every held-out deviance
// (candidate ranking, seeding and the greedy mix) is taken at the held-out
// predictions plus the held-out rows' offset. The stored predictions and the
// models themselves carry no offset.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/boost_params.h"
#include "boost/outer_bag.h"
#include "model/model.h"

namespace tq {

class Loss;

// The held-out and training rows of the selection split, each ascending.
struct SelectionSplit {
  std::vector<uint32_t> train;
  std::vector<uint32_t> hold;
};

// min(n - 1, max(floor(n / 5), 1)); fewer than two rows is InvalidInput.
size_t selection_holdout_size(size_t n);

// Rows ordered by fin((seed ^ kPurposeBags) ^ i * kMixDraw),
// then by row; the first selection_holdout_size(n) are held out.
SelectionSplit selection_split(size_t n, uint64_t seed);

// The settings of candidate i: its digits in mixed radix over the grid's
// lists (max_bin fastest, the last digit wrapping) and its seed.
struct GridCandidate {
  uint16_t max_bin = 0;
  float lambda = 0.0f;
  float learning_rate = 0.0f;
  uint32_t n_trees = 0;
  uint8_t max_order = 0;
  float random_strength = 0.0f;
  uint64_t seed = 0;
};

GridCandidate grid_candidate(const HpGrid& grid, uint16_t i, uint64_t seed);

// A trained candidate: its model, its raw predictions on the held-out rows
// (no offset) and its held-out deviance (at those predictions plus the
// held-out offset).
struct LibraryMember {
  Model model;
  std::vector<float> preds;
  double deviance = 0.0;
};

// The split, the held-out data and the library of a selection fit.
struct SelectionLibrary {
  SelectionSplit split;
  RowSubset hold;
  std::vector<float> hold_weights;                // 1 per row without weights
  std::optional<std::vector<float>> hold_offset;  // ln(exposure) of the held-out rows
  std::vector<LibraryMember> members;             // library_size, in candidate order
};

// Validates the inputs, splits the rows and trains the candidates one after
// another (each fit uses the pool for its own loops). params' mode must be
// Selection.
SelectionLibrary train_selection_library(const BoostParams& params, const BinnedMatrix& matrix,
                                         std::span<const float> y, const FitSpec& spec,
                                         const CatEncoderStore& cat_encoders);

// The selection weights, one per member: over selection_bags bootstrap
// resamples of the held-out rows, each bag seeds with the best of the
// seed_top_n best-ranked members and adds L - 1 members greedily (ties to the
// earlier member); a member's weight is its count / L averaged over the bags.
// `offset` (absent: none) is added to every mix before its deviance.
std::vector<double> greedy_select(std::span<const LibraryMember> library, std::span<const float> y,
                                  std::span<const float> weights, std::optional<std::span<const float>> offset,
                                  const Loss& loss, uint64_t seed, uint16_t selection_bags, uint8_t seed_top_n);

// The selection fit: the library, greedy_select, then the model soup of the
// members with weight > 0, in library order.
Model fit_selection(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                    const FitSpec& spec, const CatEncoderStore& cat_encoders);

}  // namespace tq
