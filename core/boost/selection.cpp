/*
 * Fits a model by greedy ensemble selection. selection_split fixes the training and held-out rows
 * from the seed. train_selection_library trains one single-mode boosting model per grid_candidate
 * index on the training rows and stores each model's raw held-out predictions and deviance.
 * greedy_select runs forward selection with replacement over bootstrap bags of the held-out rows
 * and turns the picks into per-member weights. selection_fit passes the members with positive
 * weight to model_soup. Stored predictions exclude the exposure offset, which offset_raw adds only
 * when scoring.
 */
#include "boost/selection.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <variant>

#include "boost/boost.h"
#include "boost/model_soup.h"
#include "boost/sampling.h"
#include "data/dataset.h"
#include "loss/loss.h"
#include "model/scoring.h"
#include "util/alloc.h"
#include "util/core_error.h"
#include "util/rng.h"

namespace tq {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// The span points into v, so it is valid only while v is unchanged.
std::optional<std::span<const float>> view(const std::optional<std::vector<float>>& v) {
  return v ? std::optional<std::span<const float>>(*v) : std::nullopt;
}

// Signed integer whose order is the total order of f64.
int64_t total_order_key(double v) {
  int64_t i = std::bit_cast<int64_t>(v);
  i ^= static_cast<int64_t>(static_cast<uint64_t>(i >> 63) >> 1);
  return i;
}

// raw plus the offset, in f32, into `buf`; raw itself without an offset.
std::span<const float> offset_raw(std::span<const float> raw, std::optional<std::span<const float>> offset,
                                  std::vector<float>& buf) {
  if (!offset) return raw;
  if (offset->size() != raw.size()) throw_shape("GreedySelect raw vectors have different lengths");
  buf.resize(raw.size());
  for (size_t r = 0; r < raw.size(); ++r) buf[r] = raw[r] + (*offset)[r];
  return buf;
}

// The held-out positions of selection bag s, in draw order.
std::vector<size_t> bootstrap_rows(uint64_t seed, uint64_t s, size_t h) {
  if (h > kU32Max) throw_invalid_input("GreedySelect bootstrap supports at most u32::MAX rows");
  std::vector<size_t> rows = alloc_buffer<size_t>(h, "GreedySelect bootstrap");
  // Each draw depends only on the seed, the bag s, the draw index k and the held-out count h.
  for (size_t k = 0; k < h; ++k) rows[k] = static_cast<size_t>(bootstrap_row(seed, s, k, h));
  return rows;
}

}  // namespace

// Example: n = 12 holds out 2 rows; n = 3 and n = 2 hold out 1 (n / 5 is 0 and is raised to 1).
// The training side always keeps at least one row.
size_t selection_holdout_size(size_t n) {
  if (n < 2) throw_invalid_input("GreedySelect requires at least two rows for a held-out deviance split");
  return std::min(n - 1, std::max<size_t>(n / 5, 1));
}

SelectionSplit selection_split(size_t n, uint64_t seed) {
  const size_t n_hold = selection_holdout_size(n);
  if (n > kU32Max) throw_internal("holdout split row exceeded u32");
  struct Keyed {
    uint64_t key;
    uint32_t row;
  };
  SelectionSplit out;
  std::vector<uint8_t> held;
  {
    std::vector<Keyed> keyed;
    // All of the split's allocations happen here, so an allocation failure surfaces as one
    // CoreError before any work is done.
    try {
      keyed.resize(n);
      held.assign(n, 0);
      out.hold.reserve(n_hold);
      out.train.reserve(n - n_hold);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("holdout split");
    }
    // Keys mix the seed with each row index, so the split depends only on n and the seed.
    const uint64_t base = seed ^ kPurposeBags;
    for (size_t i = 0; i < n; ++i) {
      keyed[i] = {mix64(base ^ (static_cast<uint64_t>(i) * kMixDraw)), static_cast<uint32_t>(i)};
    }
    // (key, row) is a strict total order, so the n_hold smallest pairs are
    // one fixed set whatever the selection algorithm.
    auto less = [](const Keyed& a, const Keyed& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; };
    // Leaves the n_hold smallest (key, row) pairs at the front, unordered; only which rows they
    // are is read.
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<ptrdiff_t>(n_hold), keyed.end(), less);
    for (size_t k = 0; k < n_hold; ++k) held[keyed[k].row] = 1;
  }
  // Scanning rows in order makes both hold and train ascending.
  for (size_t r = 0; r < n; ++r) (held[r] ? out.hold : out.train).push_back(static_cast<uint32_t>(r));
  return out;
}

GridCandidate grid_candidate(const HpGrid& grid, uint16_t i, uint64_t seed) {
  if (grid.max_bin.empty() || grid.lambda.empty() || grid.learning_rate.empty() || grid.n_trees.empty() ||
      grid.max_interaction_order.empty() || grid.random_strength.empty()) {
    throw_config("HpGrid candidate lists must be non-empty");
  }
  // Mixed radix, max_bin fastest; the last digit wraps, so a library larger
  // than the grid repeats combinations, each with its own seed.
  size_t q = i;
  // Example: max_bin has 2 entries, lambda has 3 and the other lists 1 each. i = 5 gives
  // max_bin[1] and lambda[2]. i = 7 gives max_bin[1] and lambda[0], the same combination as i = 1,
  // because the last digit takes the leftover quotient modulo its size.
  const size_t d0 = q % grid.max_bin.size();
  q /= grid.max_bin.size();
  const size_t d1 = q % grid.lambda.size();
  q /= grid.lambda.size();
  const size_t d2 = q % grid.learning_rate.size();
  q /= grid.learning_rate.size();
  const size_t d3 = q % grid.n_trees.size();
  q /= grid.n_trees.size();
  const size_t d4 = q % grid.max_interaction_order.size();
  q /= grid.max_interaction_order.size();
  const size_t d5 = q % grid.random_strength.size();

  GridCandidate c;
  c.max_bin = grid.max_bin[d0];
  c.lambda = grid.lambda[d1];
  c.learning_rate = grid.learning_rate[d2];
  c.n_trees = grid.n_trees[d3];
  c.max_order = grid.max_interaction_order[d4];
  c.random_strength = grid.random_strength[d5];
  // max_bin enters the candidate through its seed only: every candidate
  // trains on the matrix as it was binned, so two candidates that differ
  // only in max_bin differ only in their random streams.
  const uint64_t k = i;
  // The index k enters the mix on its own and also with max_bin added, so each library index gets
  // its own seed even where combinations repeat.
  c.seed = mix64((k * kMixGolden) ^ (seed ^ kPurposeBags) ^ ((k + c.max_bin) * kMixDraw));
  return c;
}

SelectionLibrary train_selection_library(const BoostParams& params, const BinnedMatrix& matrix,
                                         std::span<const float> y, const FitSpec& spec,
                                         const CatEncoderStore& cat_encoders) {
  validate_fit_inputs(params, matrix, y.size(), spec);
  const auto* mode = std::get_if<fit_mode::Selection>(&params.mode);
  if (mode == nullptr) throw_internal("selection library needs the Selection fit mode");
  if (spec.loss == nullptr) throw_internal("fit spec has no loss object");
  const Loss& loss = *spec.loss;
  // Each candidate starts from these parameters, with the Single fit mode in place of Selection.
  BoostParams base = params;
  base.mode = fit_mode::Single{};

  SelectionLibrary lib;
  // The rows are split once, so every candidate trains on the same rows and is scored on the same
  // held-out rows.
  lib.split = selection_split(matrix.n_rows, spec.seed);
  const RowSubset train = row_subset(matrix, y, spec.weight, spec.exposure, lib.split.train);
  lib.hold = row_subset(matrix, y, spec.weight, spec.exposure, lib.split.hold);
  const size_t n_hold = lib.hold.y.size();
  // Without weights, every held-out weight is 1.
  if (lib.hold.weight) {
    lib.hold_weights = *lib.hold.weight;
  } else {
    lib.hold_weights = alloc_buffer<float>(n_hold, "GreedySelect held-out weight");
    std::fill(lib.hold_weights.begin(), lib.hold_weights.end(), 1.0f);
  }
  if (lib.hold.exposure) lib.hold_offset = exposure_log_offset(*lib.hold.exposure, n_hold);

  const uint16_t library_size = mode->greedy.library_size;
  try {
    lib.members.reserve(library_size);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("GreedySelect library");
  }
  std::vector<float> eval;
  for (uint16_t i = 0; i < library_size; ++i) {
    const GridCandidate c = grid_candidate(mode->grid, i, spec.seed);
    // Only lambda, learning rate, tree count and random strength are set in the parameters.
    // max_order goes into the fit spec, and max_bin affects only the seed.
    BoostParams cand = base;
    cand.lambda = c.lambda;
    cand.learning_rate = c.learning_rate;
    cand.n_trees = c.n_trees;
    cand.random_strength = c.random_strength;
    validate_boost_params(cand);
    FitSpec cand_spec = spec;
    cand_spec.interaction.max_order = c.max_order;
    // These views borrow train's weight and exposure vectors, which live through the whole loop.
    cand_spec.weight = view(train.weight);
    cand_spec.exposure = view(train.exposure);
    cand_spec.seed = c.seed;

    LibraryMember member;
    member.model = boost_model(cand, train.matrix, train.y, cand_spec, cat_encoders);
    member.preds = alloc_buffer<float>(n_hold, "GreedySelect held-out prediction");
    // No offset is passed, so the stored predictions are raw. The held-out offset is added only
    // for the deviance below.
    model_predict_raw(member.model, lib.hold.matrix, std::nullopt, member.preds);
    const std::span<const float> at = offset_raw(member.preds, view(lib.hold_offset), eval);
    member.deviance = static_cast<double>(loss.deviance(lib.hold.y, at, lib.hold_weights));
    lib.members.push_back(std::move(member));
  }
  return lib;
}

// Returns one weight per member: for each bag, the share of that bag's n_members picks that chose
// the member, averaged over bags. The weights therefore sum to 1, up to rounding. Example: 4
// members and one bag with picks {2, 1, 1, 0} give 0.5, 0.25, 0.25 and 0.
std::vector<double> greedy_select(std::span<const LibraryMember> library, std::span<const float> y,
                                  std::span<const float> weights, std::optional<std::span<const float>> offset,
                                  const Loss& loss, uint64_t seed, uint16_t selection_bags, uint8_t seed_top_n) {
  const size_t n_members = library.size();
  if (n_members == 0) throw_config("GreedySelect requires at least one library member");
  if (selection_bags == 0 || seed_top_n == 0 || seed_top_n > n_members) {
    throw_config("GreedySelect selection_bags and seed_top_n are inconsistent");
  }
  std::vector<size_t> ranking(n_members);
  for (size_t j = 0; j < n_members; ++j) ranking[j] = j;
  // Ranks members by held-out deviance, ascending in the f64 total order, with the index breaking
  // ties. Positive-signed NaN deviances rank last.
  std::sort(ranking.begin(), ranking.end(), [&](size_t a, size_t b) {
    const int64_t ka = total_order_key(library[a].deviance);
    const int64_t kb = total_order_key(library[b].deviance);
    return ka != kb ? ka < kb : a < b;
  });

  const size_t h = y.size();
  std::vector<double> weights_out(n_members, 0.0);
  std::vector<uint32_t> counts;
  std::vector<float> mix;
  std::vector<float> trial;
  std::vector<float> best_trial;
  std::vector<float> eval;
  try {
    counts.resize(n_members);
    mix.resize(h);
    trial.resize(h);
    best_trial.resize(h);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("GreedySelect raw mix");
  }
  for (uint16_t s = 0; s < selection_bags; ++s) {
    // Because selection_bags is at least 1, an empty holdout always throws here, before any bag is
    // drawn.
    if (h == 0) throw_invalid_input("GreedySelect holdout set must be non-empty");
    const std::vector<size_t> rows = bootstrap_rows(seed, s, h);
    // The targets and weights at the bootstrap rows are gathered once per
    // bag; each score gathers only the raw scores.
    HoldoutEvaluator bag(y, weights, rows);
    auto score = [&](std::span<const float> raw) { return bag.deviance(loss, offset_raw(raw, offset, eval)); };
    std::fill(counts.begin(), counts.end(), 0u);

    // Seed: the best of the top-ranked members on this bag.
    size_t seed_member = n_members;
    double seed_dev = 0.0;
    for (size_t k = 0; k < seed_top_n; ++k) {
      const size_t j = ranking[k];
      if (j >= n_members) throw_internal("GreedySelect library index escaped");
      if (library[j].preds.size() != h) throw_shape("GreedySelect raw vectors have different lengths");
      const double dev = score(library[j].preds);
      // The first candidate always seeds. A later one replaces it on a smaller deviance, or on an
      // equal deviance with a smaller index.
      if (seed_member == n_members || dev < seed_dev || (dev == seed_dev && j < seed_member)) {
        seed_member = j;
        seed_dev = dev;
      }
    }
    counts[seed_member] += 1;
    std::copy(library[seed_member].preds.begin(), library[seed_member].preds.end(), mix.begin());

    // Forward steps with replacement: every step adds one member.
    for (size_t t = 1; t < n_members; ++t) {
      const float tf = static_cast<float>(t);
      const float tf1 = static_cast<float>(t + 1);
      size_t winner = n_members;
      double best = 0.0;
      for (size_t j = 0; j < n_members; ++j) {
        const std::vector<float>& pred = library[j].preds;
        if (pred.size() != mix.size()) throw_shape("GreedySelect raw vectors have different lengths");
        for (size_t r = 0; r < h; ++r) {
          const float v = (mix[r] * tf + pred[r]) / tf1;
          if (!std::isfinite(v)) throw_invalid_input("GreedySelect mixed raw score is not finite");
          trial[r] = v;
        }
        const double dev = score(trial);
        // Strictly smaller only: on equal scores the earlier member stays.
        if (winner == n_members || dev < best) {
          winner = j;
          best = dev;
          // The swap keeps the best trial without copying. trial then holds a stale buffer, which
          // the next candidate overwrites in full.
          std::swap(trial, best_trial);
        }
      }
      if (winner >= n_members) throw_internal("GreedySelect candidate escaped counts");
      if (counts[winner] == std::numeric_limits<uint32_t>::max()) throw_internal("GreedySelect count overflow");
      counts[winner] += 1;
      // The winning trial becomes the new mean, and best_trial takes the old buffer.
      std::swap(mix, best_trial);
    }
    const double per_choice = static_cast<double>(n_members);
    // Dividing by n_members, the number of picks per bag, turns each bag's counts into fractions
    // that sum to 1.
    for (size_t j = 0; j < n_members; ++j) weights_out[j] += static_cast<double>(counts[j]) / per_choice;
  }
  for (double& w : weights_out) w /= static_cast<double>(selection_bags);
  return weights_out;
}

namespace {

Model selection_fit(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                    const FitSpec& spec, const CatEncoderStore& cat_encoders) {
  SelectionLibrary lib = train_selection_library(params, matrix, y, spec, cat_encoders);
  const fit_mode::Selection& mode = std::get<fit_mode::Selection>(params.mode);
  const std::vector<double> weights =
      greedy_select(lib.members, lib.hold.y, lib.hold_weights, view(lib.hold_offset), *spec.loss, spec.seed,
                    mode.greedy.selection_bags, mode.greedy.seed_top_n);
  std::vector<SoupMember> members;
  try {
    members.reserve(lib.members.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("GreedySelect soup");
  }
  for (size_t j = 0; j < lib.members.size(); ++j) {
    // Members with zero weight are dropped; the others move their models into the soup along with
    // their weights.
    if (weights[j] > 0.0) members.emplace_back(std::move(lib.members[j].model), weights[j]);
  }
  lib.members.clear();
  return model_soup(members);
}

}  // namespace

Model fit_selection(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                    const FitSpec& spec, const CatEncoderStore& cat_encoders) {
  try {
    // Any std::bad_alloc that reaches this point surfaces as a single allocation CoreError.
    return selection_fit(params, matrix, y, spec, cat_encoders);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("selection buffer");
  }
}

}  // namespace tq
